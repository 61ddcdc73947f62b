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
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
COMMAND = ROOT / "release" / "repository"
# Beside the clone, as CI has them; ZEL_WINGET_SCHEMAS names another folder.
SCHEMAS = Path(os.environ.get("ZEL_WINGET_SCHEMAS", ROOT.parent / "shared" / "winget-schemas"))
URL = "https://downloads.zel.invalid/zel"
SET = KEYS = None

_loader = importlib.machinery.SourceFileLoader("signed_set", str(ROOT / "tests" / "signed-set"))
signed_set = importlib.util.module_from_spec(importlib.util.spec_from_loader("signed_set", _loader))
_loader.exec_module(signed_set)


def tree(folder):
    """Every file and folder under FOLDER, by relative path: its bytes, or None for a folder."""
    return {path.relative_to(folder).as_posix(): None if path.is_dir() else path.read_bytes()
            for path in sorted(folder.rglob("*"))}


class Work(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="zel-repository-test."))
        self.addCleanup(shutil.rmtree, self.work)
        self.key = KEYS / "openpgp-secret.asc"

    def repository(self, out, *sets, url=URL, key=None, env=None, cwd=None):
        """Runs release/repository: its status, standard output and standard error."""
        done = subprocess.run([str(COMMAND), "--openpgp-key", str(key or self.key), "--url", url, str(out),
                               *map(str, sets)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env, cwd=cwd, check=False)
        return done.returncode, done.stdout, done.stderr

    def copy_set(self, name="set"):
        """A copy of the set whose files can be changed one by one (linked, so cheap)."""
        copy = self.work / name
        shutil.copytree(SET, copy, copy_function=os.link)
        return copy

    def signer(self, key):
        scratch = Path(tempfile.mkdtemp(prefix="signer.", dir=self.work))
        signer = signed_set.Signer(key, scratch)
        self.addCleanup(subprocess.run, ["gpgconf", "--homedir", str(signer.home), "--kill", "all"])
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
        for line in (f"baseurl={URL}/rpm", "gpgcheck=1", "repo_gpgcheck=1", f"gpgkey={URL}/zel.asc"):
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
        self.assertEqual({name: data for name, data in local_site.items() if name.startswith(("deb/", "rpm/"))},
                         {name: data for name, data in self.site.items() if name.startswith(("deb/", "rpm/"))})
        self.assertIn(f"baseurl={local.as_uri()}/rpm", local_site["zel.repo"].decode().splitlines())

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
        self.assertEqual(manifests["defaultLocale"]["Publisher"], properties["Manufacturer"])
        self.assertTrue(manifests["defaultLocale"]["License"].startswith("MIT AND "))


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
        """SHA256SUMS made again for FOLDER's files as they are now, signed by SIGNER."""
        (folder / "SHA256SUMS.asc").unlink()
        lines = [signed_set.sums.line_of(path.name, path.read_bytes()) for path in sorted(folder.iterdir())
                 if path.name != "SHA256SUMS"]
        (folder / "SHA256SUMS").unlink()
        (folder / "SHA256SUMS").write_bytes(signed_set.sums.write(lines))
        signer.gpg("--local-user", signer.fingerprint, "--detach-sign", "--armor", "--output",
                   folder / "SHA256SUMS.asc", folder / "SHA256SUMS")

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
            subprocess.run(["rpmsign", "--addsign", "--define", "__gpg /usr/bin/gpg", "--define",
                            f"_gpg_path {other.home}", "--define", f"_gpg_name {other.fingerprint}", str(package)],
                           stdout=subprocess.DEVNULL, check=True)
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
            "signed, but the newest set lacks its installer": (no_installer, "lacks a Debian or RPM package"),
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


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: tests/repository_test.py SET KEYS [unittest arguments]")
    SET, KEYS = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
