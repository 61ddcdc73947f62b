#!/usr/bin/python3
"""Tests of release/sign on copies of a release set that release/run made:
the same keys give the same bytes, a download's signatures attached to the
unsigned set give the signed set exactly, and each way it must refuse leaves
the set as it was. Keys are made by tests/throwaway-keys. Needs osslsigncode,
rpm, gpg, wixl and msitools. Run: tests/sign_test.py DIST"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "release"))
from zelrelease import record, rpmsignature, sums  # noqa: E402
sys.path.insert(0, str(ROOT / "tests"))
import release_steps_test  # noqa: E402
import timestamping  # noqa: E402

SIGN = ROOT / "release" / "sign"
DIST = None  # the set, from the command line


def tree(folder):
    """Each file of FOLDER and its SHA-256."""
    return {path.name: hashlib.sha256(path.read_bytes()).hexdigest() for path in sorted(Path(folder).iterdir())}


class Signing(unittest.TestCase):
    maxDiff = None
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="zel-sign-test."))
        cls.keys = cls.work / "publisher"
        cls.other = cls.work / "other"
        for folder, name in ((cls.keys, "zel throwaway"), (cls.other, "zel other")):
            subprocess.run([str(ROOT / "tests/throwaway-keys"), str(folder), name], check=True)
        cls.version = next(record.version_of_file_name(n) for n in os.listdir(DIST) if record.version_of_file_name(n))
        cls.signed = cls.copy("signed")
        status, said = cls.sign(cls.signed)
        assert status == 0, said

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    @classmethod
    def copy(cls, name, source=None):
        target = cls.work / name
        shutil.copytree(source or DIST, target)
        return target

    @classmethod
    def sign(cls, folder, keys=None, **changed):
        keys = keys or cls.keys
        options = {"--openpgp-key": keys / "openpgp-secret.asc", "--authenticode-key": keys / "codesign-key.pem",
                   "--authenticode-cert": keys / "codesign-cert.pem"}
        options.update(changed)
        argv = [str(SIGN)]
        for option, value in options.items():
            if value is not None:
                argv += [option, str(value)]
        return cls.run_sign(argv + [str(folder)])

    @staticmethod
    def run_sign(argv):
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        return done.returncode, done.stdout

    def test_the_same_keys_and_set_give_the_same_bytes(self):
        again = self.copy("signed again")
        status, said = self.sign(again)
        self.assertEqual(status, 0, said)
        self.assertEqual(tree(again), tree(self.signed))

    def test_an_ed25519_key_signs_the_same_bytes_and_its_signatures_attach(self):
        keys = self.work / "ed25519"
        subprocess.run([str(ROOT / "tests/throwaway-keys"), str(keys), "zel ed25519", "ed25519"], check=True)
        signed, again, attached = self.copy("ed25519 signed"), self.copy("ed25519 again"), self.copy("ed25519 attached")
        for folder in (signed, again):
            status, said = self.sign(folder, keys)
            self.assertEqual(status, 0, said)
        self.assertEqual(tree(again), tree(signed))
        status, said = self.run_sign([str(SIGN), "--attach-from", str(signed), str(attached)])
        self.assertEqual(status, 0, said)
        self.assertEqual(tree(attached), tree(signed))
        for package in signed.glob("*.rpm"):
            self.assertEqual(set(rpmsignature.Package(package.read_bytes()).signature_packets()),
                             {rpmsignature.DSAHEADER}, package.name)

    def test_a_downloads_signatures_attached_give_the_signed_set(self):
        attached = self.copy("attached")
        status, said = self.run_sign([str(SIGN), "--attach-from", str(self.signed), str(attached)])
        self.assertEqual(status, 0, said)
        self.assertEqual(tree(attached), tree(self.signed))

    def test_a_partial_downloads_signatures(self):
        """Each signed file not downloaded is left out, and described as the download's record does;
        zel.exe's signature comes from the installer where the zip was not downloaded."""
        version, signed = self.version, tree(self.signed)
        zip_, msi, rpm = f"zel-{version}-win64.zip", f"zel-{version}-win64.msi", f"zel-{version}-1.x86_64.rpm"
        bom = f"zel-{version}.cdx.json"
        for number, (removed, left_out) in enumerate([
                ({zip_}, set()), ({rpm}, {rpm}), ({zip_, msi}, {zip_, msi}), ({"SHA256SUMS.asc"}, {"SHA256SUMS.asc"}),
                # Nor the bill of materials, which gives the signed zel.exe's sum: left out too.
                ({zip_, msi, bom}, {zip_, msi, bom})]):
            with self.subTest(removed=removed):
                download = self.copy(f"partial {number}", self.signed)
                for name in removed:
                    os.unlink(download / name)
                attached = self.copy(f"attached {number}")
                status, said = self.run_sign([str(SIGN), "--attach-from", str(download), str(attached)])
                self.assertEqual(status, 0, said)
                self.assertEqual(tree(attached), {n: d for n, d in signed.items() if n not in left_out})

    def test_ended_by_a_signal_it_leaves_the_set_as_it_was(self):
        """Ended while it signs the RPM packages, by an rpmsign that never ends: nothing of the run is left."""
        folder = self.copy("stopped")
        before = tree(folder)
        stuck = self.work / "stuck"
        stuck.mkdir()
        started = self.work / "rpmsign started"
        (stuck / "rpmsign").write_text(f"#!/bin/sh\necho $$ >'{started}'\nexec sleep 600\n")
        (stuck / "rpmsign").chmod(0o755)
        keys = self.keys
        process = subprocess.Popen([str(SIGN), "--openpgp-key", str(keys / "openpgp-secret.asc"), "--authenticode-key",
                                    str(keys / "codesign-key.pem"), "--authenticode-cert",
                                    str(keys / "codesign-cert.pem"), str(folder)],
                                   env=dict(os.environ, PATH=f"{stuck}:{os.environ['PATH']}"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        while not started.exists() or not started.read_text().endswith("\n"):
            if process.poll() is not None:
                self.fail("ended before it ran rpmsign: " + process.stdout.read())
            time.sleep(0.05)
        rpmsign = int(started.read_text())
        process.terminate()
        said = process.stdout.read()
        self.assertEqual(process.wait(timeout=60), -15, said)  # ended, as asked, when all is as it was
        self.assertFalse(os.path.exists(f"/proc/{rpmsign}"), "the tool it started is still running")
        self.assertIn("stopped by signal 15", said)
        self.assertEqual(tree(folder), before)
        self.assertEqual(sorted(p.name for p in self.work.iterdir() if p.name.startswith("stopped")), ["stopped"])

    def test_each_chain_a_publisher_is_given_is_attached_again(self):
        """The code-signing certificate alone, and with its root, as well as with its intermediate: the
        download's signatures attach, whatever certificates they carry."""
        for certificate in ("codesign-alone.pem", "codesign-with-root.pem"):
            with self.subTest(certificate):
                signed = self.copy("signed with " + certificate)
                status, said = self.sign(signed, **{"--authenticode-cert": self.keys / certificate})
                self.assertEqual(status, 0, said)
                attached = self.copy("attached with " + certificate)
                status, said = self.run_sign([str(SIGN), "--attach-from", str(signed), str(attached)])
                self.assertEqual(status, 0, said)
                self.assertEqual(tree(attached), tree(signed))

    def test_a_timestamp_keeps_the_signatures_valid_after_the_certificate_expires(self):
        stamped = self.copy("timestamped")
        with timestamping.TimestampingAuthority(self.keys) as authority:
            status, said = self.sign(stamped, **{"--timestamp-url": authority.url})
            self.assertEqual(status, 0, said)
            self.assertEqual(authority.asked, 2)  # zel.exe, and the installer
        later = str(int(time.time()) + 20 * 365 * 86400)  # past the throwaway certificate's ten years
        installer = stamped / f"zel-{self.version}-win64.msi"
        for path, timestamped in ((installer, True), (self.signed / installer.name, False)):
            verified = subprocess.run(["osslsigncode", "verify", "-CAfile", self.keys / "ca.pem", "-TSA-CAfile",
                                       self.keys / "ca.pem", "-time", later, "-in", path],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(verified.returncode == 0, timestamped, verified.stdout)
        # The check takes each timestamp with its signature.
        attached = self.copy("attached timestamped")
        status, said = self.run_sign([str(SIGN), "--attach-from", str(stamped), str(attached)])
        self.assertEqual(status, 0, said)
        self.assertEqual(tree(attached), tree(stamped))

    def test_the_signed_set_describes_itself(self):
        unsigned, signed = tree(DIST), tree(self.signed)
        changed = {name for name in unsigned if unsigned[name] != signed[name]}
        self.assertEqual(changed, {f"zel-{self.version}-win64.zip", f"zel-{self.version}-win64.msi",
                                   f"zel-{self.version}.cdx.json", f"zel-{self.version}.buildinfo", "SHA256SUMS"}
                         | {name for name in unsigned if name.endswith(".rpm")})
        # SHA256SUMS covers every file but itself and its signature, each with its sum; the record every other.
        lines = sums.read((self.signed / "SHA256SUMS").read_bytes())
        self.assertEqual({line.name: line.sha256 for line in lines},
                         {name: digest for name, digest in signed.items() if name not in ("SHA256SUMS", "SHA256SUMS.asc")})
        made = record.read((self.signed / f"zel-{self.version}.buildinfo").read_bytes())
        self.assertEqual({f.name: f.sha256 for f in made.files},
                         {name: digest for name, digest in signed.items()
                          if name not in ("SHA256SUMS", "SHA256SUMS.asc", f"zel-{self.version}.buildinfo")})
        self.assertTrue({"osslsigncode", "gpg", "librpmsign9"} <= {p.name for p in made.installed_build_depends})
        bom = (self.signed / f"zel-{self.version}.cdx.json").read_text()
        for name in (f"zel-{self.version}-win64.zip", f"zel-{self.version}-1.x86_64.rpm"):
            self.assertIn(signed[name], bom)
            self.assertNotIn(unsigned[name], bom)

    def test_each_failure_leaves_the_set_as_it_was(self):
        version = self.version
        rpm = f"zel-{version}-1.x86_64.rpm"

        def misfit_rpm(download):
            # Another package's signature header in front of this one's header and payload.
            other = (download / f"zel-{version}-1.aarch64.rpm").read_bytes()
            mine = (download / rpm).read_bytes()
            (download / rpm).write_bytes(other[:rpmsignature.Package(other).header_start]
                                         + mine[rpmsignature.Package(mine).header_start:])

        def misfit_msi(download):
            # The installer signed as made from the unsigned zip: a good signature, of another file.
            shutil.copy(DIST / f"zel-{version}-win64.msi", self.work / "unsigned.msi")
            subprocess.run(["osslsigncode", "sign", "-certs", self.keys / "codesign-cert.pem", "-key",
                            self.keys / "codesign-key.pem", "-in", self.work / "unsigned.msi", "-out",
                            download / f"zel-{version}-win64.msi.new"], check=True, stdout=subprocess.DEVNULL)
            os.replace(download / f"zel-{version}-win64.msi.new", download / f"zel-{version}-win64.msi")

        def msi_nested(download):
            # A second signature, by the attacker's own authority, nested in the publisher's.
            installer = download / f"zel-{version}-win64.msi"
            subprocess.run(["osslsigncode", "sign", "-nest", "-certs", other / "codesign-cert.pem", "-key",
                            other / "codesign-key.pem", "-h", "sha256", "-in", installer, "-out",
                            f"{installer}.new"], check=True, stdout=subprocess.DEVNULL)
            os.replace(f"{installer}.new", installer)

        def rpm_payload_size(download):
            # The signature header's PAYLOADSIZE set to 1 GiB: rpm -qp then shows it as ARCHIVESIZE.
            package = download / rpm
            package.write_bytes(release_steps_test.signature_header_changed(package.read_bytes(), 1007, 1 << 30))

        def rpm_file_signatures(download):
            # IMA file signatures added to the signature header, as a tag of its own.
            package = download / rpm
            package.write_bytes(release_steps_test.signature_header_changed(package.read_bytes(), 274, b"\3" * 64))

        def sums_signature_with_a_comment(download):
            signature = download / "SHA256SUMS.asc"
            signature.write_bytes(signature.read_bytes().replace(b"-----\n\n", b"-----\nComment: verified\n\n", 1))

        def sums_signature_bomb(download):
            (download / "SHA256SUMS.asc").write_bytes(
                release_steps_test.openpgp.armor(release_steps_test.compressed_bomb()))

        def unsigned_download(download):
            shutil.copy(DIST / f"zel-{version}-win64.zip", download)

        def a_file_changed(folder):
            with open(folder / f"zel_{version}_amd64.deb", "r+b") as file:
                file.seek(100)
                file.write(b"\0")

        keys, other = self.keys, self.other
        kinds = "; zel's signatures are made with RSA of 3072 bits or more, or Ed25519, which every user's tools verify"
        cases = [
            # name, options (None: with the keys), change to the set, change to the download, status, words
            ("a key file missing", {"--openpgp-key": self.work / "no such key"}, None, None, 1,
             "--openpgp-key: "),
            ("a DSA key", {"--openpgp-key": release_steps_test.secret_key_of(self.work, "dsa2048")}, None, None, 1,
             "is DSA of 2048 bits" + kinds),
            ("an RSA key of 2048 bits", {"--openpgp-key": release_steps_test.secret_key_of(self.work, "rsa2048")},
             None, None, 1, "is RSA of 2048 bits" + kinds),
            ("a folder that is not a release set", {}, lambda f: os.unlink(f / f"zel-{version}.buildinfo"), None, 1,
             "holds no one record zel-<version>.buildinfo: not a release set"),
            ("an OpenPGP certificate in place of the secret key", {"--openpgp-key": keys / "openpgp-cert.asc"},
             None, None, 1, "holds 0 secret keys, not one"),
            ("a code-signing key that is not the certificate's", {"--authenticode-key": other / "codesign-key.pem"},
             None, None, 1, "is not the private key of --authenticode-cert"),
            ("no code-signing certificate named", {"--authenticode-cert": None}, None, None, 2,
             "name every key: --authenticode-cert"),
            ("a set signed already", {}, lambda f: shutil.copy(self.signed / "SHA256SUMS.asc", f), None, 1,
             "is signed already"),
            ("a file that does not have its sum", {}, a_file_changed, None, 1,
             f"zel_{version}_amd64.deb does not have the sum that SHA256SUMS gives it"),
            ("a download's RPM signature header of another package", "attach", None, misfit_rpm, 3,
             f"{rpm}: the download's signature header does not fit"),
            ("a download's installer signed as another installer", "attach", None, misfit_msi, 3,
             f"zel-{version}-win64.msi: the download's signature cannot be attached"),
            ("a download's installer with a second, nested signature", "attach", None, msi_nested, 3,
             f"zel-{version}-win64.msi: the download's signature cannot be attached to the file built here: it holds"
             " a second, nested signature"),
            ("a download's RPM whose signature header says a payload of 1 GiB", "attach", None, rpm_payload_size, 3,
             f"{rpm}: the download's signature header does not fit the package built here: with it, the file built"
             " here is not the file downloaded"),
            ("a download's RPM with file signatures added to its signature header", "attach", None,
             rpm_file_signatures, 3, f"{rpm}: the download's signature header does not fit the package built here"),
            ("a download's SHA256SUMS.asc with a header of its own", "attach", None, sums_signature_with_a_comment, 3,
             "SHA256SUMS.asc: the download's: armored otherwise than zel armors a signature"),
            ("a download's SHA256SUMS.asc of compressed packets that inflate to gigabytes", "attach", None,
             sums_signature_bomb, 3, "SHA256SUMS.asc: the download's: holds a packet of tag 8"),
            ("a download's zip whose zel.exe is not signed", "attach", None, unsigned_download, 3,
             "zel.exe: the download's holds no Authenticode signature"),
            ("a download whose zip is not a zip", "attach", None,
             lambda d: (d / f"zel-{version}-win64.zip").write_bytes(b"PK not a zip"), 3,
             f"zel-{version}-win64.zip: not a zip that zel.exe can be taken from"),
            ("a download without an RPM package, nor a record to describe it", "attach", None,
             lambda d: [os.unlink(d / rpm), os.unlink(d / f"zel-{version}.buildinfo")], 3,
             f"{rpm}: its signature was not downloaded, and no record that reads gives its sums"),
        ]
        secrets = [line for path in (keys / "openpgp-secret.asc", keys / "codesign-key.pem")
                   for line in path.read_text().splitlines()[3:6]]
        for number, (name, options, change_set, change_download, status, words) in enumerate(cases):
            with self.subTest(name):
                folder = self.copy(f"case {number}")
                if change_set:
                    change_set(folder)
                before = tree(folder)
                if options == "attach":
                    download = self.copy(f"download {number}", self.signed)
                    change_download(download)
                    given, said = self.run_sign([str(SIGN), "--attach-from", str(download), str(folder)])
                else:
                    given, said = self.sign(folder, **options)
                self.assertEqual(given, status, said)
                self.assertIn(words, said)
                self.assertEqual(tree(folder), before)
                self.assertEqual(sorted(p.name for p in self.work.iterdir() if p.name.startswith(f"case {number}")),
                                 [f"case {number}"], "a copy left beside the set")
                for secret in secrets:
                    self.assertNotIn(secret, said)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: tests/sign_test.py DIST [unittest options]")
    DIST = Path(sys.argv.pop(1)).resolve()
    unittest.main()
