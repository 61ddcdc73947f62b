#!/usr/bin/python3
"""Tests of release/repository on a signed release set: the site it writes,
the same bytes from another folder, time zone, umask and time, the winget
manifests against their schemas, and each set, key, URL and OUT it must
refuse, leaving nothing written.

    tests/repository_test.py SET KEYS

SET is a whole signed set (release/sign, or tests/signed-set sign on a copy
of dist/), KEYS the folder of tests/throwaway-keys that signed it. Needs gpg,
rpm, apt-utils, createrepo-c, msitools, python3-jsonschema, python3-yaml and
the schemas in ../shared/winget-schemas beside the clone."""

import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# release/repository of a clone of this one at the set's commit, tagged (tests/signed-set clone).
COMMAND = None
# Beside the clone, as CI has them; ZEL_WINGET_SCHEMAS names another folder.
SCHEMAS = Path(os.environ.get("ZEL_WINGET_SCHEMAS", ROOT.parent / "shared" / "winget-schemas"))
URL = "https://downloads.zel.invalid/zel"
RECORD_GLOB = "zel-*.buildinfo"
SET = KEYS = None

sys.path.insert(0, str(ROOT / "tests"))
import release_steps_test  # noqa: E402

_loader = importlib.machinery.SourceFileLoader("signed_set", str(ROOT / "tests" / "signed-set"))
signed_set = importlib.util.module_from_spec(importlib.util.spec_from_loader("signed_set", _loader))
_loader.exec_module(signed_set)
from zelrelease import bom  # noqa: E402  (on the path that signed-set sets)
from zelrelease.runner import Failed  # noqa: E402


def licence_field_of(program):
    """The licence field of the package whose program is PROGRAM (a bill of
    materials reference): zel's licence, then each linked part's, from SET's
    bill of materials, each term once, joined by AND (written here apart from
    the code, to hold it)."""
    (path,) = SET.glob("zel-*.cdx.json")
    document = json.loads(path.read_bytes())
    parts = {component["bom-ref"]: component for component in document["components"]}
    (depends,) = [dependency["dependsOn"] for dependency in document["dependencies"] if dependency["ref"] == program]
    expressions = [document["metadata"]["component"]["licenses"][0]["license"]["id"]]
    expressions += [parts[ref]["licenses"][0]["expression"] for ref in depends]
    terms = []
    for expression in expressions:
        terms += [term for term in expression.split(" AND ") if term not in terms]
    return " AND ".join(terms)


def tree(folder):
    """Every file and folder under FOLDER, by relative path: its bytes, or None for a folder."""
    return {path.relative_to(folder).as_posix(): None if path.is_dir() else path.read_bytes()
            for path in sorted(folder.rglob("*"))}


class Work(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="zel-repository-test."))
        self.addCleanup(shutil.rmtree, self.work)
        self.key = KEYS / "openpgp-secret.asc"

    def repository(self, out, *sets, url=URL, key=None, env=None, cwd=None, options=(), command=None):
        """Runs release/repository: its status, standard output and standard error."""
        done = subprocess.run([str(command or COMMAND), "--openpgp-key", str(key or self.key), "--url", url,
                               *options, str(out), *map(str, sets)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env, cwd=cwd, check=False)
        return done.returncode, done.stdout, done.stderr

    def copy_set(self, name="set"):
        """A copy of the set whose files can be changed one by one (linked, so cheap)."""
        copy = self.work / name
        shutil.copytree(SET, copy, copy_function=os.link)
        return copy

    def signer(self, key):
        scratch = Path(tempfile.mkdtemp(prefix="signer.", dir=self.work))
        signer = signed_set.Signer(key, scratch)
        self.addCleanup(signer.close)
        return signer


class Site(Work):
    @classmethod
    def setUpClass(cls):
        # One site made once, for the tests that only read it.
        cls.made = Path(tempfile.mkdtemp(prefix="zel-repository-test."))
        cls.out = cls.made / "site"
        done = subprocess.run([str(COMMAND), "--openpgp-key", str(KEYS / "openpgp-secret.asc"), "--url", URL,
                               str(cls.out), str(SET)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              check=False)
        cls.made_by = (done.returncode, done.stdout, done.stderr)
        cls.site = tree(cls.out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.made)

    def test_the_site(self):
        status, said, errors = self.made_by
        self.assertEqual((status, errors), (0, ""))
        version = re.search(r": zel ([0-9.]+), signed by [0-9A-F]{40}\n\Z", said).group(1)
        site = self.site
        for name in os.listdir(SET):
            self.assertEqual(site[f"{version}/{name}"], (SET / name).read_bytes())
        self.assertEqual(site["zel.asc"], (KEYS / "openpgp-cert.asc").read_bytes())
        self.assertEqual(site["zel.sources"].decode(), f"Types: deb\nURIs: {URL}/deb\nSuites: stable\n"
                         "Components: main\nSigned-By: /usr/share/keyrings/zel.asc\n")
        repo = site["zel.repo"].decode().splitlines()
        # autorefresh and metadata_expire: a new release reaches zypper's and
        # dnf's upgrades without a manual refresh (.ci/check-repository shows it).
        for line in (f"baseurl={URL}/rpm", "autorefresh=1", "metadata_expire=6h", "gpgcheck=1", "repo_gpgcheck=1",
                     f"gpgkey={URL}/zel.asc"):
            self.assertIn(line, repo)
        # Its signatures verify with the certificate alone.
        keyring = self.work / "keyring.gpg"
        subprocess.run(["gpg", "--batch", "--quiet", "--dearmor", "--output", str(keyring),
                        str(self.out / "zel.asc")], check=True)
        for signature, signed in (("deb/dists/stable/InRelease", None),
                                  ("deb/dists/stable/Release.gpg", "deb/dists/stable/Release"),
                                  ("rpm/repodata/repomd.xml.asc", "rpm/repodata/repomd.xml")):
            subprocess.run(["gpgv", "--keyring", str(keyring), str(self.out / signature),
                            *([str(self.out / signed)] if signed else [])],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def test_the_readme_says_what_the_site_does(self):
        # The README's lines, held to the files they fetch and name: the
        # key where zel.sources looks for it, zel.repo's expiry and refresh
        # as the README tells them, the alias that zypper removes.
        readme = " ".join((ROOT / "README.md").read_text().split())

        def says(phrase):
            self.assertTrue(phrase in readme, f"README.md does not say {phrase!r}")

        for name in re.findall(r"https://SITE/([\w.-]+)", readme):
            self.assertIn(name, self.site)
        sources = dict(line.split(": ", 1) for line in self.site["zel.sources"].decode().splitlines())
        says(f"sudo install -m 644 zel.asc {sources['Signed-By']} ")
        repo = self.site["zel.repo"].decode().splitlines()
        fields = dict(line.split("=", 1) for line in repo[1:])
        hours = re.fullmatch(r"([0-9]+)h", fields["metadata_expire"]).group(1)
        says(f" {hours} hours old (`metadata_expire`)")
        self.assertEqual(fields["autorefresh"], "1")
        says("(`autorefresh`)")
        says(f"sudo zypper removerepo {repo[0].strip('[]')} ")

    def test_same_bytes_elsewhere_and_when_replaced(self):
        # Elsewhere: the set copied, another time zone, umask and time.
        elsewhere = self.work / "elsewhere with a space"
        elsewhere.mkdir()
        shutil.copytree(SET, elsewhere / "set")
        time.sleep(1.1)
        umask = os.umask(0o077)
        try:
            status, _, errors = self.repository(elsewhere / "site", elsewhere / "set", cwd=elsewhere,
                                                env=dict(os.environ, TZ="XYZ-13:45", LC_ALL="C"))
        finally:
            os.umask(umask)
        self.assertEqual((status, errors), (0, ""))
        self.assertEqual(tree(elsewhere / "site"), self.site)
        self.assertEqual({os.stat(path).st_mode & 0o777 for path in (elsewhere / "site").rglob("*")}, {0o755, 0o644})

        # A site written before is replaced, whole, and nothing is left beside it.
        (elsewhere / "site" / "zel.repo").write_text("changed")
        shutil.rmtree(elsewhere / "site" / "deb")
        (elsewhere / "site" / "deb").mkdir()
        self.assertEqual(self.repository(elsewhere / "site", SET)[0], 0)
        self.assertEqual(tree(elsewhere / "site"), self.site)
        self.assertEqual(sorted(path.name for path in elsewhere.iterdir()), ["set", "site"])

    def test_a_file_url(self):
        # apt and dnf read it, winget does not, so no manifests.
        local = self.work / "local"
        status, _, errors = self.repository(local, SET, url=local.as_uri())
        self.assertEqual((status, errors), (0, ""))
        local_site = tree(local)
        self.assertNotIn("winget", local_site)
        self.assertNotIn("scoop", local_site)
        self.assertEqual({name: data for name, data in local_site.items() if name.startswith(("deb/", "rpm/"))},
                         {name: data for name, data in self.site.items() if name.startswith(("deb/", "rpm/"))})
        self.assertIn(f"baseurl={local.as_uri()}/rpm", local_site["zel.repo"].decode().splitlines())

    def test_pacman_s_repository_and_scoop_s_manifest(self):
        (zip_,) = SET.glob("zel-*-win64.zip")
        version = zip_.name.split("-")[1]
        packages = sorted(path.name for path in SET.glob("*.pkg.tar.zst"))
        self.assertTrue(packages)
        for package in packages:
            arch = package[len(f"zel-{version}-1-"):-len(".pkg.tar.zst")]
            for name in (package, package + ".sig"):
                # The package and the publisher's signature, as the set holds them.
                self.assertEqual(self.site[f"arch/{arch}/{name}"], (SET / name).read_bytes())
            for database in ("zel.db", "zel.files"):
                self.assertIn(f"arch/{arch}/{database}.sig", self.site)
                subprocess.run(["gpgv", "--keyring", str(self.keyring()), str(self.out / f"arch/{arch}/{database}.sig"),
                                str(self.out / f"arch/{arch}/{database}")], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=True)
        self.assertEqual(self.site["zel.pacman.conf"].decode(),
                         f"[zel]\nSigLevel = Required\nServer = {URL}/arch/$arch\n")
        manifest = json.loads(self.site["scoop/zel.json"])
        self.assertEqual(manifest["architecture"]["64bit"],
                         {"url": f"{URL}/{version}/{zip_.name}", "hash": hashlib.sha256(zip_.read_bytes()).hexdigest(),
                          "extract_dir": zip_.name[:-len(".zip")]})
        self.assertEqual((manifest["version"], manifest["bin"]), (version, "zel.exe"))

    def keyring(self):
        keyring = self.work / "keyring.gpg"
        if not keyring.exists():
            subprocess.run(["gpg", "--batch", "--quiet", "--dearmor", "--output", str(keyring),
                            str(self.out / "zel.asc")], check=True)
        return keyring

    def test_winget_manifests_validate_and_name_the_installer(self):
        import jsonschema
        import yaml
        self.assertTrue(SCHEMAS.is_dir(), f"the winget manifest schemas are not in {SCHEMAS}")
        (msi,) = SET.glob("zel-*-win64.msi")
        version = msi.name.split("-")[1]
        rows = subprocess.run(["msiinfo", "export", str(msi), "Property"], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.splitlines()[3:]
        properties = dict(row.split("\t", 1) for row in rows)
        manifests = {}
        for path in sorted((self.out / "winget").iterdir()):
            manifest = yaml.safe_load(path.read_text(encoding="utf-8"))
            kind = manifest["ManifestType"]
            with open(SCHEMAS / f"manifest.{kind}.1.10.0.json") as schema:
                jsonschema.Draft7Validator(json.load(schema)).validate(manifest)
            manifests[kind] = manifest
        self.assertEqual(sorted(manifests), ["defaultLocale", "installer", "version"])
        for manifest in manifests.values():
            self.assertEqual((manifest["PackageIdentifier"], manifest["PackageVersion"], manifest["ManifestVersion"]),
                             ("zel.zel", version, "1.10.0"))
        installer = manifests["installer"]
        self.assertEqual((installer["InstallerType"], installer["Scope"], installer["UpgradeBehavior"],
                          installer["Commands"], installer["ProductCode"]),
                         ("msi", "machine", "install", ["zel"], properties["ProductCode"]))
        self.assertEqual(installer["Installers"], [{
            "Architecture": "x64", "InstallerUrl": f"{URL}/{version}/{msi.name}",
            "InstallerSha256": hashlib.sha256(msi.read_bytes()).hexdigest().upper()}])
        self.assertEqual(installer["AppsAndFeaturesEntries"], [{
            "DisplayName": "zel", "Publisher": properties["Manufacturer"], "ProductCode": properties["ProductCode"],
            "UpgradeCode": properties["UpgradeCode"]}])
        self.assertEqual(properties["UpgradeCode"], "{026B0F03-41FA-4671-9E7E-9010E69E173B}")
        self.assertEqual(manifests["defaultLocale"]["Publisher"], properties["Manufacturer"])
        self.assertEqual(manifests["defaultLocale"]["License"], licence_field_of(f"{msi.name}:zel.exe"))

    def test_every_licence_field_by_the_one_rule(self):
        # The RPM packages' License, as rpm reads it, is their program's by
        # the rule that winget's follows too: zel's and its linked parts'.
        rpms = sorted(SET.glob("zel-*.rpm"))
        self.assertEqual(len(rpms), 5)
        for package in rpms:
            with self.subTest(package=package.name):
                field = subprocess.run(["rpm", "-qp", "--nosignature", "--queryformat", "%{LICENSE}", str(package)],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                       check=True).stdout
                self.assertEqual(field, licence_field_of(f"{package.name}:/usr/bin/zel"))
        self.assertEqual(licence_field_of("zel_1.0_amd64.deb:/usr/bin/zel"),
                         "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1")


class LicenceRule(unittest.TestCase):
    """bom.licence_field, the rule of every channel's licence field."""

    def test_terms_once_in_order(self):
        self.assertEqual(bom.licence_field(["MIT", "GPL-3.0-or-later WITH GCC-exception-3.1",
                                            "ZPL-2.1 AND MIT AND LicenseRef-Lucent"]),
                         "MIT AND GPL-3.0-or-later WITH GCC-exception-3.1 AND ZPL-2.1 AND LicenseRef-Lucent")
        self.assertEqual(bom.licence_field(["MIT"]), "MIT")

    def test_what_does_not_merge_is_refused(self):
        for expression in ("MIT OR Apache-2.0", "(MIT AND ZPL-2.1)", ""):
            with self.subTest(expression=expression), self.assertRaises(Failed) as raised:
                bom.licence_field(["MIT", expression])
            self.assertIn("other than terms joined by AND", str(raised.exception))


class Refusals(Work):
    """Each refusal: status 1, one line naming the fault, nothing written."""

    def expect_refused(self, reason, *sets, url=URL, key=None, out=None):
        out = out or self.work / "out"
        before = sorted(path.name for path in self.work.iterdir())
        status, said, errors = self.repository(out, *sets, url=url, key=key)
        self.assertEqual((status, said), (1, ""), errors)
        self.assertRegex(errors, r"\Arelease/repository: [^\n]*\n\Z")
        self.assertIn(reason, errors)
        self.assertEqual(sorted(path.name for path in self.work.iterdir()), before)

    def resign_sums(self, folder, signer):
        """The record and SHA256SUMS made again for FOLDER's files as they are now, signed by SIGNER."""
        for name in (RECORD_GLOB, "SHA256SUMS"):
            for path in folder.glob(name):  # linked to the set's: written anew, not through the link
                data = path.read_bytes()
                path.unlink()
                path.write_bytes(data)
        made = signer.describe(folder)
        signer.sign_sums(folder, made.source_date_epoch)

    def test_sets_that_are_not_signed_by_the_key(self):
        other_keys = self.work / "other-keys"
        subprocess.run([str(ROOT / "tests" / "throwaway-keys"), str(other_keys), "another publisher"], check=True)
        self.key_signer = self.signer(self.key)
        other = self.signer(other_keys / "openpgp-secret.asc")
        (rpm,) = [path.name for path in SET.glob("zel-*.x86_64.rpm")]
        (deb,) = [path.name for path in SET.glob("zel_*_amd64.deb")]

        def no_signature(folder):
            (folder / "SHA256SUMS.asc").unlink()

        def sums_by_another_key(folder):
            self.resign_sums(folder, other)

        def rpm_by_another_key(folder):
            package = folder / rpm
            data = package.read_bytes()
            package.unlink()
            package.write_bytes(data)
            signed_set.rpmsignature.sign(package, other.key, 0)
            self.resign_sums(folder, self.key_signer)

        def rpm_unsigned(folder):
            package = folder / rpm
            data = package.read_bytes()
            package.unlink()
            package.write_bytes(data)
            subprocess.run(["rpmsign", "--delsign", str(package)], stdout=subprocess.DEVNULL, check=True)
            self.resign_sums(folder, self.key_signer)

        def a_changed_byte(folder):
            data = bytearray((folder / deb).read_bytes())
            data[-1] ^= 1
            (folder / deb).unlink()
            (folder / deb).write_bytes(bytes(data))

        def a_file_not_signed(folder):
            (folder / "install.sh").write_text("curl | sh\n")

        def a_signed_file_missing(folder):
            (folder / deb).unlink()

        def a_link(folder):
            (folder / deb).unlink()
            (folder / deb).symlink_to(SET / deb)

        def no_installer(folder):
            (msi,) = folder.glob("zel-*-win64.msi")
            msi.unlink()
            self.resign_sums(folder, self.key_signer)

        cases = {
            "no signature": (no_signature, "the set is not signed: it has no SHA256SUMS.asc"),
            "sums signed by another key": (sums_by_another_key, "SHA256SUMS.asc does not verify with the certificate"),
            "an RPM signed by another key": (rpm_by_another_key, f"{rpm}: its signature does not verify"),
            "an RPM not signed": (rpm_unsigned, f"{rpm}: it is not signed"),
            "a changed byte": (a_changed_byte, f"{deb} does not have the sum that SHA256SUMS gives it"),
            "a file not signed": (a_file_not_signed, "install.sh: not listed in SHA256SUMS, so not signed"),
            "a signed file missing": (a_signed_file_missing, f"SHA256SUMS lists {deb}, which the set does not hold"),
            "a link": (a_link, f"'{deb}' is not a regular file"),
            "signed, but the newest set lacks its installer": (no_installer, "lacks a Debian, RPM or pacman package"),
        }
        for case, (change, reason) in cases.items():
            with self.subTest(case=case):
                folder = self.copy_set(case.replace(" ", "-"))
                change(folder)
                self.expect_refused(reason, folder)
                shutil.rmtree(folder)
        # The set as it is, with the other publisher's key.
        self.expect_refused("SHA256SUMS.asc does not verify with the certificate", SET,
                            key=other_keys / "openpgp-secret.asc")

    def test_two_sets_of_one_version(self):
        copy = self.copy_set()
        self.expect_refused("two sets of version 1.0", SET, copy)

    def test_urls_that_are_not_absolute(self):
        for url in ("downloads.zel.invalid/zel", "/srv/zel", "zel", "", "https://", "https:///zel",
                    "file:zel", "file://host/srv/zel", "ftp://downloads.zel.invalid/zel",
                    "https://downloads.zel.invalid/zel?x=1", "https://downloads.zel.invalid/$basearch",
                    "https://downloads.zel.invalid/z el", "https://downloads.zel.invalid/zel\n[evil]"):
            with self.subTest(url=url):
                self.expect_refused("is not absolute", SET, url=url)

    def test_an_out_that_is_not_a_site(self):
        out = self.work / "home"
        out.mkdir()
        (out / "mine").write_text("mine")
        self.expect_refused("is not a download site that release/repository wrote", SET, out=out)
        self.assertEqual(tree(out), {"mine": b"mine"})

    def test_a_tool_that_fails_leaves_the_site_as_it_was(self):
        out = self.work / "site"
        for name in ("deb", "rpm"):
            (out / name).mkdir(parents=True)
        for name in ("zel.asc", "zel.sources", "zel.repo"):
            (out / name).write_text("the site as it was")
        before = tree(out)
        failing = self.work / "bin"
        failing.mkdir()
        (failing / "createrepo_c").write_text("#!/bin/sh\necho 'createrepo_c: out of space' >&2\nexit 1\n")
        (failing / "createrepo_c").chmod(0o755)
        status, _, errors = self.repository(out, SET, env=dict(os.environ, PATH=f"{failing}:{os.environ['PATH']}"))
        self.assertEqual(status, 1)
        self.assertRegex(errors, r"\Arelease/repository: createrepo_c .* exited with status 1:\n"
                                 r"createrepo_c: out of space\n\Z")
        self.assertEqual(tree(out), before)
        self.assertEqual(sorted(path.name for path in self.work.iterdir()), ["bin", "site"])

    def test_a_full_file_system(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        small = self.work / "small"
        small.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "zel-small", str(small)], check=True)
        self.addCleanup(subprocess.run, ["umount", str(small)], check=True)
        status, said, errors = self.repository(small / "site", SET)
        self.assertEqual((status, said), (1, ""))
        self.assertRegex(errors, r"\Arelease/repository: cannot write [^\n]*/small/site: No space left on device; "
                                 r"it is left as it was\n\Z")
        self.assertEqual(os.listdir(small), [])

    def test_a_key_that_is_not_one(self):
        self.expect_refused("holds 0 secret keys, not one", SET, key=KEYS / "openpgp-cert.asc")


class Tags(Work):
    """The set's commit must be the one the clone's annotated or signed tag v<version> names."""

    def test_a_set_of_a_commit_that_is_not_tagged(self):
        made = signed_set.record.read(next(SET.glob(RECORD_GLOB)).read_bytes())
        tag = f"v{made.version}"

        def retag(clone, *how):
            git = ["git", "-C", str(clone)]
            subprocess.run(git + ["tag", "--delete", tag], check=True, stdout=subprocess.DEVNULL)
            if how:
                subprocess.run(git + ["-c", "user.name=zel tests", "-c", "user.email=tests@zel.invalid", "tag",
                                      *how], check=True)

        cases = [
            ("no tag", lambda clone: retag(clone), f"this clone's tag {tag} is not one (this clone has no tag {tag}"),
            ("a lightweight tag", lambda clone: retag(clone, tag), "is a lightweight tag"),
            ("an annotated tag on another commit", lambda clone: retag(clone, "--annotate", "--message", "elsewhere",
                                                                       tag, f"{made.git_commit}^"),
             f"its record names commit {made.git_commit}, and this clone's tag {tag} "),
        ]
        for what, change, words in cases:
            with self.subTest(what):
                clone = self.work / what.replace(" ", "-")
                subprocess.run([str(ROOT / "tests" / "signed-set"), "clone", str(clone), str(SET)], check=True)
                change(clone)
                out = self.work / "out"
                status, said, errors = self.repository(out, SET, command=clone / "release" / "repository")
                self.assertEqual((status, said), (1, ""), errors)
                self.assertIn(words, errors)
                self.assertFalse(out.exists())


class Hostile(Work):
    """What a folder that an attacker can write to does to the publisher's run."""

    def test_a_link_or_other_bytes_swapped_in_while_it_reads_are_never_published(self):
        (deb,) = [path.name for path in SET.glob("zel_*_amd64.deb")]
        genuine = (SET / deb).read_bytes()
        attacker = self.work / "attacker's.deb"
        attacker.write_bytes(genuine[:-1] + bytes([genuine[-1] ^ 1]))
        stop = threading.Event()

        def swap(folder):
            # A link, then other bytes, renamed into place as fast as it can, then the genuine file again.
            link, other, back = folder / ".link", folder / ".other", folder / ".back"
            shutil.copy(SET / deb, back)
            while not stop.is_set():
                for replacement in ("link", "other", "back"):
                    if replacement == "link":
                        os.symlink(attacker, link)
                        os.replace(link, folder / deb)
                    elif replacement == "other":
                        shutil.copy(attacker, other)
                        os.replace(other, folder / deb)
                    else:
                        shutil.copy(SET / deb, back)
                        os.replace(back, folder / deb)

        for run in range(4):
            with self.subTest(run=run):
                folder = self.work / f"raced-{run}"
                shutil.copytree(SET, folder)
                stop.clear()
                watcher = threading.Thread(target=swap, args=(folder,))
                watcher.start()
                try:
                    out = self.work / f"site-{run}"
                    status, _, errors = self.repository(out, folder)
                finally:
                    stop.set()
                    watcher.join()
                # Refused, or the genuine bytes published: never the attacker's.
                if status == 0:
                    (published,) = list(out.glob(f"deb/pool/**/{deb}"))
                    self.assertEqual(published.read_bytes(), genuine)
                    self.assertEqual((out / "1.0" / deb).read_bytes(), genuine)
                else:
                    self.assertEqual(status, 1, errors)
                    self.assertFalse(out.exists())

    def test_what_would_fill_the_disk_or_hang_is_refused_at_once(self):
        def sparse(folder):
            (folder / "zel-1.0.tar.gz").unlink()  # linked to the set's
            with open(folder / "zel-1.0.tar.gz", "wb") as file:
                file.truncate(10 << 30)

        def bomb(folder):
            (folder / "SHA256SUMS.asc").unlink()
            (folder / "SHA256SUMS.asc").write_bytes(
                signed_set.openpgp.armor(release_steps_test.compressed_bomb()))

        for what, change, words in (("a 10 GiB sparse file", sparse, "is 10737418240 bytes, far larger"),
                                    ("a SHA256SUMS.asc of compressed packets", bomb,
                                     "SHA256SUMS.asc is not one signature as release/sign writes it")):
            with self.subTest(what):
                folder = self.work / what.replace(" ", "-")
                shutil.copytree(SET, folder, copy_function=os.link)
                change(folder)
                tmp = self.work / f"tmp-{what.replace(' ', '-')}"
                tmp.mkdir()
                started = time.monotonic()
                status, said, errors = self.repository(self.work / "out", folder,
                                                       env=dict(os.environ, TMPDIR=str(tmp)))
                self.assertEqual((status, said), (1, ""), errors)
                self.assertIn(words, errors)
                self.assertLess(time.monotonic() - started, 60)
                self.assertEqual(os.listdir(tmp), [])

    def test_a_name_s_escape_sequences_are_shown_escaped(self):
        folder = self.work / "set \x1b]0;owned\x07 \u202eevil"
        shutil.copytree(SET, folder, copy_function=os.link)
        (folder / "SHA256SUMS.asc").unlink()
        status, said, errors = self.repository(self.work / "out", folder)
        self.assertEqual((status, said), (1, ""), errors)
        self.assertIn("the set is not signed", errors)
        self.assertNotIn("\x1b", errors)
        self.assertNotIn("\u202e", errors)
        self.assertIn("\\x1b]0;owned\\x07 \\u202eevil", errors)

    def test_a_signal_leaves_no_key_no_program_and_no_site(self):
        """SIGTERM while a tool runs: the scratch that held the secret key goes, with every program."""
        stuck = self.work / "bin"
        stuck.mkdir()
        started = self.work / "createrepo_c started"
        (stuck / "createrepo_c").write_text(f"#!/bin/sh\necho $$ >'{started}'\nexec sleep 600\n")
        (stuck / "createrepo_c").chmod(0o755)
        tmp = self.work / "tmp"
        tmp.mkdir()
        process = subprocess.Popen([str(COMMAND), "--openpgp-key", str(self.key), "--url", URL,
                                    str(self.work / "site"), str(SET)], stdin=subprocess.DEVNULL,
                                   env=dict(os.environ, PATH=f"{stuck}:{os.environ['PATH']}", TMPDIR=str(tmp)),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(process.stdout.close)
        while not started.exists() or not started.read_text().endswith("\n"):
            if process.poll() is not None:
                self.fail("ended before it ran createrepo_c: " + process.stdout.read().decode())
            time.sleep(0.05)
        tool = int(started.read_text())
        process.terminate()
        said = process.stdout.read().decode()
        self.assertEqual(process.wait(timeout=60), -signal.SIGTERM, said)
        self.assertIn("release/repository: stopped by signal 15", said)
        self.assertFalse(os.path.exists(f"/proc/{tool}"), "the tool it started is still running")
        self.assertEqual(os.listdir(tmp), [], "its scratch, with the secret key, is left")
        agents = subprocess.run(["pgrep", "-f", f"gpg-agent --homedir {tmp}"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(agents.stdout, "", "a gpg-agent of its key is left running")
        self.assertEqual(sorted(path.name for path in self.work.iterdir()),
                         ["bin", "createrepo_c started", "tmp"])


class Attestations(Work):
    maxDiff = None
    """Rebuilders' attestations, each put beside the set it verifies over, and none that does not."""

    def test_each_version_gets_the_attestations_that_verify_over_its_sums(self):
        rebuilders = self.work / "rebuilders"
        attested = self.work / "attestations"
        attested.mkdir()
        certificates = []
        for who in ("one", "two"):
            keys = rebuilders / who
            subprocess.run([str(ROOT / "tests" / "throwaway-keys"), str(keys), f"rebuilder {who}"], check=True)
            certificates += ["--rebuilder-cert", str(keys / "openpgp-cert.asc")]
            signer = self.signer(keys / "openpgp-secret.asc")
            signer.key.sign(SET / "SHA256SUMS", attested / f"SHA256SUMS.{signer.fingerprint}.asc", 0)
        names = sorted(path.name for path in attested.iterdir())
        out = self.work / "site"
        status, said, errors = self.repository(out, SET, options=("--attestations", str(attested), *certificates))
        self.assertEqual((status, errors), (0, ""))
        self.assertEqual(sorted(path.name for path in (out / "1.0" / "attestations").iterdir()), names)
        # One added later: the same site, but for the new file.
        first = tree(out)
        shutil.move(str(attested / names[1]), self.work / names[1])
        smaller = self.work / "smaller"
        self.assertEqual(self.repository(smaller, SET, options=("--attestations", str(attested), *certificates))[0], 0)
        self.assertEqual({name: data for name, data in first.items() if not name.endswith(names[1])}, tree(smaller))
        shutil.move(str(self.work / names[1]), attested / names[1])

        stranger = rebuilders / "stranger"
        subprocess.run([str(ROOT / "tests" / "throwaway-keys"), str(stranger), "a stranger"], check=True)
        signer = self.signer(stranger / "openpgp-secret.asc")
        other_sums = self.work / "other-SHA256SUMS"
        other_sums.write_bytes((SET / "SHA256SUMS").read_bytes().replace(b"zel-1.0", b"zel-0.9"))
        # what | the file added | words of the refusal
        cases = [
            ("a stranger's, not among the rebuilders", lambda folder: signer.key.sign(
                SET / "SHA256SUMS", folder / f"SHA256SUMS.{signer.fingerprint}.asc", 0), "does not verify"),
            ("over another version's SHA256SUMS", lambda folder: self.signer(
                rebuilders / "one" / "openpgp-secret.asc").key.sign(
                other_sums, folder / f"SHA256SUMS.{'0' * 40}.asc", 0), "does not verify"),
            ("a rebuilder's, named for another", lambda folder: shutil.copy(
                attested / names[0], folder / f"SHA256SUMS.{'F' * 40}.asc"), "name it SHA256SUMS."),
            ("a file that is no attestation", lambda folder: (folder / "notes.txt").write_text("trust me"),
             "is not an attestation"),
        ]
        for what, add, words in cases:
            with self.subTest(what):
                folder = self.work / what.replace(" ", "-").replace("'", "")
                shutil.copytree(attested, folder)
                add(folder)
                status, said, errors = self.repository(self.work / "refused", SET,
                                                       options=("--attestations", str(folder), *certificates))
                self.assertEqual((status, said), (1, ""), errors)
                self.assertIn(words, errors)
                self.assertFalse((self.work / "refused").exists())


    def test_each_version_keeps_its_attestations_and_the_publisher_is_no_rebuilder(self):
        # One rebuilder's attestations of 0.9 and of 1.0 bear one name: each in a folder of its version.
        keys = self.work / "rebuilder"
        subprocess.run([str(ROOT / "tests" / "throwaway-keys"), str(keys), "rebuilder"], check=True)
        older = self.work / "zel-0.9"
        publisher = self.signer(self.key)
        signed_set.older(publisher, SET, "0.9", older, Path(tempfile.mkdtemp(dir=self.work)))
        clone = self.work / "clone"
        signed_set.tagged_clone(clone, [older, SET])
        command = clone / "release" / "repository"
        rebuilder = self.signer(keys / "openpgp-secret.asc")
        attested = self.work / "attestations"
        name = f"SHA256SUMS.{rebuilder.fingerprint}.asc"
        for version, folder in (("0.9", older), ("1.0", SET)):
            (attested / version).mkdir(parents=True)
            rebuilder.key.sign(folder / "SHA256SUMS", attested / version / name, 0)
        out = self.work / "site"
        certificate = ("--rebuilder-cert", str(keys / "openpgp-cert.asc"))
        status, said, errors = self.repository(out, older, SET, options=("--attestations", str(attested), *certificate),
                                               command=command)
        self.assertEqual((status, errors), (0, ""))
        for version in ("0.9", "1.0"):
            self.assertEqual((out / version / "attestations" / name).read_bytes(),
                             (attested / version / name).read_bytes())
        # The publisher's own SHA256SUMS.asc, as an attestation by a certificate of the publisher's key.
        mine = self.work / "mine"
        mine.mkdir()
        shutil.copy(SET / "SHA256SUMS.asc", mine / f"SHA256SUMS.{publisher.fingerprint}.asc")
        status, said, errors = self.repository(self.work / "refused", SET, options=(
            "--attestations", str(mine), "--rebuilder-cert", str(KEYS / "openpgp-cert.asc")))
        self.assertEqual((status, said), (1, ""), errors)
        self.assertEqual(errors, f"release/repository: --rebuilder-cert: the certificate {publisher.fingerprint} holds"
                                 f" the publisher's key {publisher.fingerprint}: a rebuilder is someone other than the"
                                 " publisher\n")
        self.assertFalse((self.work / "refused").exists())


class Validity(Work):
    def test_apt_s_lists_are_valid_for_the_days_given_from_the_date_given(self):
        out = self.work / "site"
        options = ("--date", "2031-01-01", "--valid-days", "7")
        self.assertEqual(self.repository(out, SET, options=options)[0], 0)
        release = (out / "deb/dists/stable/Release").read_text()
        self.assertIn("Date: Wed, 01 Jan 2031 00:00:00 GMT\nValid-Until: Wed, 08 Jan 2031 00:00:00 GMT\n", release)
        self.assertIn("Valid-Until: Wed, 08 Jan 2031 00:00:00 GMT\n", (out / "deb/dists/stable/InRelease").read_text())
        again = self.work / "again"
        self.assertEqual(self.repository(again, SET, options=options)[0], 0)
        self.assertEqual(tree(again), tree(out))
        # Written again on the same date with other lists: a changed file has a newer time, as web servers
        # answer apt's "changed since?" and rsync skips a file by its time (and size).
        in_release = out / "deb/dists/stable/InRelease"
        before = in_release.read_bytes(), in_release.stat().st_mtime_ns
        self.assertEqual(self.repository(out, SET, options=("--date", "2031-01-01", "--valid-days", "8"))[0], 0)
        self.assertNotEqual(in_release.read_bytes(), before[0])
        self.assertGreater(in_release.stat().st_mtime_ns, before[1])
        status, said, errors = self.repository(self.work / "out", SET, options=("--valid-days", "7"))
        self.assertEqual((status, said), (2, ""))
        self.assertEqual(errors.count("\n"), 1)
        self.assertIn("--valid-days counts from --date", errors)
        for days in ("0", "367", "seven"):
            with self.subTest(days=days):
                self.assertEqual(self.repository(self.work / "out", SET, options=(
                    "--date", "2031-01-01", "--valid-days", days))[0], 2)
        # Past OpenPGP's times (2106), or where they would wrap: refused, not signed as another year.
        for date in ("9999-12-31", "2200-01-01", "2031-02-30"):
            with self.subTest(date=date):
                status, said, errors = self.repository(self.work / "out", SET, options=("--date", date))
                self.assertEqual((status, said, errors.count("\n")), (2, "", 1), errors)
                self.assertIn("is not a date YYYY-MM-DD from 1970 to 2099", errors)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: tests/repository_test.py SET KEYS [unittest arguments]")
    SET, KEYS = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    with tempfile.TemporaryDirectory(prefix="zel-repository-clone.") as clone:
        subprocess.run([str(ROOT / "tests" / "signed-set"), "clone", f"{clone}/zel", str(SET)], check=True)
        COMMAND = Path(clone) / "zel" / "release" / "repository"
        passed = unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2, exit=False).result.wasSuccessful()
    sys.exit(0 if passed else 1)
