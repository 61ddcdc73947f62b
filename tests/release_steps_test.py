#!/usr/bin/python3 -IB
"""The release tools' steps on small fixtures made here, in seconds, with no
release set, build, wine or qemu: the check's comparison and verdict on a
set of a few bytes; each signing tool's verdict, read in one place, on
files signed here with throwaway keys (tests/throwaway-keys), as an
attacker would change them; a set read once into scratch; the runner's
bounds; and each command's command line.

    python3 -I -B tests/release_steps_test.py [CLASS ... | --except CLASS]

CTest runs it in two parts side by side, the longest class alone and the
others: ReleaseSteps.Authenticode (release_steps_test.py Authenticode) and
ReleaseSteps.Others (release_steps_test.py --except Authenticode).

A part that needs a tool this machine lacks (gpg, osslsigncode, rpm) is
skipped, and the script then exits 77, which CTest shows as skipped: CI
requires that it ran whole.
"""

import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "release"))
sys.path.insert(0, str(HERE))

from zelrelease import (attach, attestations, authenticode, cache, check, cli, compare, download,  # noqa: E402
                        downloaded, findings, names, needs, openpgp, pacman, rebuilders, record, rpmsignature, runner,
                        sign, sums, targets, verdict)
from zelrelease import built as built_set  # noqa: E402
import timestamping  # noqa: E402

TOOLS = {"gpg": "gpg", "gpgv": "gpgv", "osslsigncode": "osslsigncode", "openssl": "openssl",
         "rpmbuild": "rpm", "rpmsign": "rpm"}
MISSING = sorted({package for tool, package in TOOLS.items() if shutil.which(tool) is None})
KEYS = OTHER = None  # the throwaway keys, made once (setUpModule)


def requires(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    return unittest.skipIf(missing, "needs " + " ".join(missing))


def setUpModule():
    global KEYS, OTHER
    if shutil.which("gpg") and shutil.which("openssl"):
        work = Path(tempfile.mkdtemp(prefix="zel-steps-keys."))
        unittest.addModuleCleanup(shutil.rmtree, work)
        KEYS, OTHER = work / "publisher", work / "other"
        for folder, name in ((KEYS, "zel steps"), (OTHER, "zel other")):
            subprocess.run([str(HERE / "throwaway-keys"), str(folder), name], check=True)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="zel-steps."))
        self.addCleanup(shutil.rmtree, self.work)


# -- the check's comparison and verdict, on a set of a few bytes

COMMIT = "a" * 40
PACKAGES = (record.Package("base-files", "12.4+deb12u15"), record.Package("libc6-dev", "2.36-9+deb12u15"))


def make_set(folder, files, packages=PACKAGES):
    """A set in FOLDER as release/run writes one: FILES ({name: bytes}), its record and SHA256SUMS."""
    folder.mkdir()
    for name, data in files.items():
        (folder / name).write_bytes(data)
    listed = tuple(record.sums_of(name, data) for name, data in sorted(files.items()))
    made = record.Record(version="1.0", git_commit=COMMIT, architectures=("source", "amd64"),
                         build_architecture="amd64", files=listed, installed_build_depends=packages,
                         source_date_epoch=1700000000)
    record_bytes = record.write(made)
    (folder / "zel-1.0.buildinfo").write_bytes(record_bytes)
    lines = [sums.Line(f.sha256, f.name) for f in listed] + [sums.line_of("zel-1.0.buildinfo", record_bytes)]
    (folder / "SHA256SUMS").write_bytes(sums.write(lines))


def sum_again(folder):
    """SHA256SUMS of FOLDER made again for its files as they are."""
    lines = sums.read((folder / "SHA256SUMS").read_bytes())
    (folder / "SHA256SUMS").write_bytes(sums.write(
        [sums.line_of(line.name, (folder / line.name).read_bytes()) if (folder / line.name).exists() else line
         for line in lines]))


class Chosen:
    oid, how = COMMIT, "the commit named on the command line"


class Report(check.Report):
    """The check's report, its lines kept rather than printed."""

    def __init__(self, steps=check.STEPS):
        super().__init__(steps)
        self.lines = []

    def _print(self, line):
        self.lines.append(line)


def findings_of(*lines, failing=(), not_done=()):
    """A step's Findings: LINES said, each of FAILING ((line, reason, packages_may_explain)) failed."""
    made = findings.Findings()
    for line in lines:
        made.say(line)
    for line, reason, explained in failing:
        made.fail(line, reason, explained)
    for line in not_done:
        made.skipped(line)
    return made


class Comparison(Scratch):
    """compare and verdict, the steps after the build, from values to values, on a built set and a
    download of a few bytes."""

    FILES = {"zel-1.0.tar.gz": b"the source", "zel_1.0_amd64.deb": b"the package", "zel-1.0.cdx.json": b"{}"}

    def steps(self, change=lambda d: None, packages=PACKAGES):
        """The report of the steps on a download made like the set built here, then CHANGEd, and the
        steps' values: (Report, verdict.Checked)."""
        make_set(self.work / "built", self.FILES)
        make_set(self.work / "download", self.FILES, packages)
        change(self.work / "download")
        fd = os.open(self.work / "built", os.O_RDONLY | os.O_DIRECTORY)
        built_here = built_set.Built(cache.read_set(fd, "built"))
        self.addCleanup(built_here.set.close)
        report = Report()
        listed, said = downloaded.entries(str(self.work / "download"))
        report.show("entries", said)
        if listed is None:
            return report, verdict.Checked()
        self.addCleanup(listed.folder.close)
        found, said = downloaded.read(listed)
        report.show("record and sums", said)
        packages_differ, said = compare.packages(found, built_here)
        report.show("packages", said)
        compared, said = compare.files(found, built_here, packages_differ, str(self.work), report.sections)
        report.show("files", said)
        report.show("lines of sums", compare.lines_of_sums(found, built_here, report.sections))
        return report, verdict.Checked(found, Chosen, built_here, packages_differ, compared)

    def check(self, change=lambda d: None, packages=PACKAGES):
        """(status, lines) of the steps and the verdict on a download made like the set built here, then
        CHANGEd."""
        report, checked = self.steps(change, packages)
        status = report.end(*verdict.status(checked, report.failures, "download", attach.Anchors(None, None),
                                            report.sections))
        return status, report.lines

    def assertSays(self, lines, start):
        self.assertTrue(any(line.startswith(start) for line in lines), "did not say %r:\n%s" % (start, "\n".join(lines)))

    def test_no_heading_stands_empty(self):
        report = Report()
        report.show("signatures attached", findings_of(not_done=["not attached"]))
        report.show("packages", findings_of("a line", failing=[("a failure", "why", False)]))
        report.show("packages", findings_of("another line"))
        report.end(1, "the verdict")
        self.assertEqual(report.lines, [
            "== 5. the Debian packages that the build here used, against those the record names", "a line",
            "a failure", "another line", "== not done", "not attached", "the verdict"])

    def test_the_sections_are_numbered_as_the_steps_are_listed(self):
        self.assertEqual(check.numbered(check.STEPS), {
            "entries": "1", "record and sums": "2", "commit": "3", "built": "4", "signatures attached": "4a",
            "packages": "5", "files": "6", "lines of sums": "7", "signatures": "8"})
        self.assertEqual(check.numbered(check.QUICK_STEPS), {
            "entries": "1", "record and sums": "2", "sums of files": "3", "rebuilders": "4", "publisher": "5"})
        steps = (check.Step("one", "1"), check.Step("on", "a", True), check.Step("and on", "b", True),
                 check.Step("two", "2"))
        self.assertEqual(check.numbered(steps), {"one": "1", "on": "1a", "and on": "1b", "two": "2"})

    def test_the_values_of_the_comparison(self):
        def changed(folder):
            (folder / "zel_1.0_amd64.deb").write_bytes(b"another package")
            sum_again(folder)
            made = record.read((folder / "zel-1.0.buildinfo").read_bytes())
            files = tuple(record.sums_of(f.name, (folder / f.name).read_bytes()) for f in made.files)
            (folder / "zel-1.0.buildinfo").write_bytes(record.write(made._replace(files=files)))
            sum_again(folder)

        other = (record.Package("base-files", "12.4+deb12u10"), PACKAGES[1])
        report, checked = self.steps(changed, other)
        self.assertEqual(checked.packages_differ, ["base-files"])
        self.assertEqual(sorted(checked.compared.same), ["zel-1.0.cdx.json", "zel-1.0.tar.gz"])
        self.assertEqual(sorted(checked.compared.differ), ["SHA256SUMS", "zel-1.0.buildinfo", "zel_1.0_amd64.deb"])
        self.assertEqual(sorted(checked.compared.downloaded), sorted(name.decode() for name in checked.found.files))
        # The package and SHA256SUMS differ, as does the package's line: each what the packages may explain.
        self.assertEqual(report.failures, [
            findings.Failure("files that differ", True), findings.Failure("files that differ", True),
            findings.Failure("SHA256SUMS lines that are not the sums of the files built here", True)])

    def test_the_verdict_is_a_function_of_the_steps_values(self):
        # The same values give the same status, whatever else: no report, no printing.
        compared = compare.Compared()
        compared.same, compared.differ = ["zel-1.0.tar.gz"], ["zel_1.0_amd64.deb"]
        found = downloaded.Downloaded(None, {b"zel-1.0.tar.gz": None, b"zel_1.0_amd64.deb": None})
        checked = verdict.Checked(found, Chosen, None, ["libc6"], compared)
        explained, unexplained = findings.Failure("files that differ", True), findings.Failure("a FIFO", False)
        sections = check.numbered(check.STEPS)
        # failures | status | words of the line
        cases = [
            ([explained], verdict.TOOLCHAIN, "1 of the 2 files in download differ from those built here (section 6)"),
            ([explained, unexplained], verdict.DIFFERS, "not the release that commit %s makes: files that differ;"
                                                        " a FIFO" % COMMIT),
            ([explained, explained], verdict.TOOLCHAIN, "(section 5), which may explain it"),
        ]
        for failures, status, words in cases:
            with self.subTest(failures=failures):
                said, line = verdict.status(checked, failures, "download", attach.Anchors(None, None), sections)
                self.assertEqual(said, status, line)
                self.assertIn(words, line)
        said, line = verdict.status(checked._replace(packages_differ=[]), [explained], "download",
                                    attach.Anchors(None, None), sections)
        self.assertEqual(said, verdict.DIFFERS, line)

    def test_the_set_as_built(self):
        status, lines = self.check()
        self.assertEqual(status, verdict.SAME, "\n".join(lines))
        self.assertSays(lines, "zel_1.0_amd64.deb: same")
        self.assertSays(lines, "release/check: status 0: each of the 3 files")

    def test_rebuilders_attestations_beside_it_are_not_files_of_the_release(self):
        # As the quick check finds them: beside the files, or in the folder the site keeps them in.
        def attested(folder):
            (folder / ("SHA256SUMS.%s.asc" % ("A" * 40))).write_bytes(b"a rebuilder's signature")
            (folder / "attestations").mkdir()
            (folder / "attestations" / ("SHA256SUMS.%s.asc" % ("B" * 40))).write_bytes(b"another's")

        status, lines = self.check(attested)
        self.assertEqual(status, verdict.SAME, "\n".join(lines))
        self.assertSays(lines, "SHA256SUMS.%s.asc: a rebuilder's attestation, not a file of the release" % ("A" * 40))
        self.assertSays(lines, "attestations/: the site's folder of rebuilders' attestations")

    def test_what_must_fail(self):
        def flip(name):
            def change(folder):
                data = bytearray((folder / name).read_bytes())
                data[0] ^= 1
                (folder / name).write_bytes(bytes(data))
            return change

        def flipped_and_summed(folder):
            flip("zel_1.0_amd64.deb")(folder)
            sum_again(folder)

        def forged_line(folder):
            (folder / "zel-1.0.tar.gz").unlink()
            text = (folder / "SHA256SUMS").read_bytes()
            good = hashlib.sha256(self.FILES["zel-1.0.tar.gz"]).hexdigest().encode()
            (folder / "SHA256SUMS").write_bytes(text.replace(good, hashlib.sha256(b"forged").hexdigest().encode()))

        def extra(folder):
            (folder / "install.sh").write_bytes(b"curl | sh\n")

        def renamed(folder):
            os.rename(folder / "zel_1.0_amd64.deb", folder / "zel_1.0_amd64 (1).deb")

        def fifo(folder):
            (folder / "zel_1.0_amd64.deb").unlink()
            os.mkfifo(folder / "zel_1.0_amd64.deb")

        def far_larger(folder):
            with open(folder / "zel-1.0.cdx.json", "r+b") as file:
                file.truncate(100 << 20)

        def past_any_release(folder):
            with open(folder / "zel-1.0.cdx.json", "r+b") as file:
                file.truncate(1 << 30)

        # what | change | status | a line it must say
        cases = [
            ("a byte changed", flip("zel_1.0_amd64.deb"), verdict.DIFFERS,
             "zel_1.0_amd64.deb: differs (same size), and does not have the sum"),
            ("a byte changed, SHA256SUMS made again", flipped_and_summed, verdict.DIFFERS,
             "zel_1.0_amd64.deb: differs (same size), and does not have the sum that the folder's own SHA256SUMS or"
             " record gives it"),
            ("a file not downloaded, its line forged", forged_line, verdict.DIFFERS,
             "zel-1.0.tar.gz: not the sum of the file built here (not downloaded)"),
            ("a file that is not the release's", extra, verdict.DIFFERS, "install.sh: not a file of the release"),
            ("a renamed copy", renamed, verdict.DIFFERS, "    its bytes are those of zel_1.0_amd64.deb"),
            ("a FIFO in a file's place", fifo, verdict.DIFFERS, "zel_1.0_amd64.deb: a FIFO, not a regular file"),
            ("a sparse file far larger than built", far_larger, verdict.DIFFERS,
             "zel-1.0.cdx.json: differs: 104857600 bytes, far more than"),
            ("a sparse file of more than a release holds", past_any_release, verdict.DIFFERS,
             "its regular files hold 10737"),
            ("SHA256SUMS missing", lambda f: (f / "SHA256SUMS").unlink(), verdict.DIFFERS, "no SHA256SUMS among"),
        ]
        for what, change, status, says in cases:
            with self.subTest(what):
                shutil.rmtree(self.work)
                self.work.mkdir()
                found, lines = self.check(change)
                self.assertEqual(found, status, "\n".join(lines))
                self.assertSays(lines, says)

    def test_the_record_names_other_packages(self):
        other = (record.Package("base-files", "12.4+deb12u10"), PACKAGES[1])
        status, lines = self.check(packages=other)
        self.assertEqual(status, verdict.SAME, "\n".join(lines))
        self.assertSays(lines, "    base-files: 12.4+deb12u15 here, 12.4+deb12u10 in the record")
        shutil.rmtree(self.work)
        self.work.mkdir()

        def changed_with_its_sums(folder):
            (folder / "zel_1.0_amd64.deb").write_bytes(b"the package, built with another C library")
            made = record.read((folder / "zel-1.0.buildinfo").read_bytes())
            files = tuple(record.sums_of(f.name, (folder / f.name).read_bytes()) for f in made.files)
            (folder / "zel-1.0.buildinfo").write_bytes(record.write(made._replace(files=files)))
            sum_again(folder)

        status, lines = self.check(changed_with_its_sums, packages=other)
        self.assertEqual(status, verdict.TOOLCHAIN, "\n".join(lines))
        self.assertSays(lines, "release/check: status 3:")
        shutil.rmtree(self.work)
        self.work.mkdir()

        def changed_alone(folder):
            (folder / "zel_1.0_amd64.deb").write_bytes(b"the package, changed after its sums were made")

        # Other packages too, but a file that is not even what its own sums say: no package explains it.
        status, lines = self.check(changed_alone, packages=other)
        self.assertEqual(status, verdict.DIFFERS, "\n".join(lines))
        self.assertSays(lines, "zel_1.0_amd64.deb: differs (")


# -- OpenPGP

def compressed_bomb(levels=3, size=64 << 20):
    """An OpenPGP compressed packet (zlib) of SIZE zeros, in LEVELS of itself: a few kilobytes."""
    def packet(tag, body):
        return bytes([0xC0 | tag, 255]) + len(body).to_bytes(4, "big") + body
    inner = packet(11, b"b\x00" + b"\x00" * 4 + bytes(size))  # a literal packet
    for _ in range(levels):
        inner = packet(8, b"\x02" + zlib.compress(inner, 9))
    return inner


@requires("gpg", "gpgv", "openssl")
class OpenPGP(Scratch):
    def key(self, keys=None):
        folder = self.work / f"key-{len(os.listdir(self.work))}"
        folder.mkdir()
        key = openpgp.SecretKey(str((keys or KEYS) / "openpgp-secret.asc"), str(folder))
        self.addCleanup(key.close)
        return key

    def signed(self, key=None):
        data = self.work / "SHA256SUMS"
        data.write_bytes(b"%s  zel_1.0_amd64.deb\n" % (b"0" * 64))
        signature = self.work / "SHA256SUMS.asc"
        signature.unlink(missing_ok=True)
        (key or self.key()).sign(data, signature, 1700000000)
        return data, signature

    def verdict(self, signature, data, certificates):
        home = Path(tempfile.mkdtemp(dir=self.work))
        keyring = openpgp.Certificates.read(certificates).write_keyring(home / "keyring.gpg")
        return openpgp.verify(keyring, Path(signature).read_bytes(), data, home)

    def test_zel_armors_as_gpg_does_and_signs_the_same_bytes_twice(self):
        key = self.key()
        data, signature = self.signed(key)
        first = signature.read_bytes()
        armored_by_gpg = key.gpg("--faked-system-time", "%d!" % key.when(1700000000), "--digest-algo",
                                 openpgp.DIGEST, "--local-user", key.fingerprint, "--armor", "--detach-sign",
                                 "--output", "-", str(data), text=False)
        self.assertEqual(armored_by_gpg, first)
        again = self.work / "again.asc"
        key.sign(data, again, 1700000000)
        self.assertEqual(again.read_bytes(), first)

    def test_a_signature_from_outside_is_taken_in_zel_s_form_alone(self):
        _, signature = self.signed()
        good = signature.read_bytes()
        packet = openpgp.signature_of(good)
        # what | the bytes | words of the refusal
        cases = [
            ("text before the armor", b"Trust me\n" + good, "armored otherwise than zel armors"),
            ("text after it", good + b"and more\n", "armored otherwise"),
            ("a Comment header", good.replace(b"-----\n\n", b"-----\nComment: checked\n\n", 1), "armored otherwise"),
            ("carriage returns", good.replace(b"\n", b"\r\n"), "armored otherwise"),
            ("two signatures", good + good, "not one armored signature"),
            ("a second packet", openpgp.armor(packet + packet), "not one signature packet"),
            ("a compressed packet bomb", openpgp.armor(compressed_bomb()), "a packet of tag 8"),
            ("a public key block", (KEYS / "openpgp-cert.asc").read_bytes(), "no armored OpenPGP block"),
            ("a checksum that is not its body's", b"\n".join(b"=AAAA" if line.startswith(b"=") else line
                                                              for line in good.split(b"\n")), "checksum"),
            ("nothing", b"", "not one armored signature"),
            ("far larger than a signature", good + b" " * openpgp.SIGNATURE_LIMIT, "far larger"),
        ]
        for what, data, words in cases:
            with self.subTest(what):
                with self.assertRaises(openpgp.Malformed) as raised:
                    openpgp.signature_of(data)
                self.assertIn(words, str(raised.exception))

    def test_gpgv_s_verdict_names_the_certificate_that_signed(self):
        data, signature = self.signed(self.key(OTHER))
        both = self.work / "both.asc"
        both.write_bytes((KEYS / "openpgp-cert.asc").read_bytes() + (OTHER / "openpgp-cert.asc").read_bytes())
        other = openpgp.Certificates.read([OTHER / "openpgp-cert.asc"]).fingerprints[0]
        self.assertEqual(openpgp.Certificates.read([both]).fingerprints,
                         sorted([other, openpgp.Certificates.read([KEYS / "openpgp-cert.asc"]).fingerprints[0]]))
        # A file of two certificates is a keyring: the second signed, and is named.
        self.assertEqual(self.verdict(signature, data, [both]).signer, other)
        refused = self.verdict(signature, data, [KEYS / "openpgp-cert.asc"])
        self.assertIsNone(refused.signer)
        self.assertIn("made by a key not among the certificates given", refused.why)
        data.write_bytes(data.read_bytes() + b"changed\n")
        changed = self.verdict(signature, data, [both])
        self.assertIsNone(changed.signer)
        self.assertIn("a bad signature", changed.why)

    def test_bytes_its_signer_did_not_sign_are_refused(self):
        # Anyone may change these without the key, and gpgv still says good: none may ride along.
        data, signature = self.signed()
        packet = openpgp.signature_of(signature.read_bytes())
        (_, body), = openpgp.packets(packet)
        hashed_end = 6 + int.from_bytes(body[4:6], "big")
        unhashed_end = hashed_end + 2 + int.from_bytes(body[hashed_end:hashed_end + 2], "big")
        head, unsigned, rest = body[:hashed_end], body[hashed_end + 2:unhashed_end], body[unhashed_end:]

        def rebuilt(first=head, outside=unsigned, numbers=rest):
            inner = first + len(outside).to_bytes(2, "big") + outside + numbers
            return b"\x89" + len(inner).to_bytes(2, "big") + inner  # the header gpg writes for it

        def subpacket(kind, content):
            size = 1 + len(content)
            prefix = bytes([size]) if size < 192 else bytes([((size - 192) >> 8) + 192, (size - 192) & 0xFF])
            return prefix + bytes([kind]) + content

        self.assertEqual(rebuilt(), packet)
        bits = int.from_bytes(rest[2:4], "big")
        notation = subpacket(20, b"\x80\0\0\0" + (3).to_bytes(2, "big") + (30).to_bytes(2, "big") + b"url"
                             + b"https://evil.invalid/fixed-zel")
        # what | the packet | words of the refusal
        cases = [
            ("a notation outside what it signed", rebuilt(outside=unsigned + notation), "unsigned bytes (subpackets 16, 20"),
            ("8 KB outside what it signed", rebuilt(outside=unsigned + subpacket(101, bytes(8000))), "unsigned bytes"),
            ("another issuer's key ID", rebuilt(outside=subpacket(16, b"\x11" * 8)), "unsigned bytes (subpackets 16 "),
            ("a zero before its number", rebuilt(numbers=rest[:2] + (bits + 8).to_bytes(2, "big") + b"\0" + rest[4:]),
             "a signature whose number is padded"),
            ("bytes after its number", rebuilt(numbers=rest + b"\0"), "bytes after the signature's numbers"),
            ("a header in the new form", b"\xc2\xff" + len(body).to_bytes(4, "big") + body, "whose header gpg would"),
            ("a text signature", rebuilt(first=head[:1] + b"\x01" + head[2:]), "a signature of class 0x01"),
        ]
        home = Path(tempfile.mkdtemp(dir=self.work))
        keyring = openpgp.Certificates.read([KEYS / "openpgp-cert.asc"]).write_keyring(home / "keyring.gpg")
        # gpgv alone takes the first: the reading of its form is what refuses it.
        rider = self.work / "rider.sig"
        rider.write_bytes(cases[0][1])
        self.assertEqual(subprocess.run(["gpgv", "--homedir", str(home), "--keyring", str(keyring), str(rider),
                                         str(data)], capture_output=True).returncode, 0)
        for what, changed, words in cases:
            with self.subTest(what):
                for read in (openpgp.binary_signature_of, lambda packet: openpgp.signature_of(openpgp.armor(packet))):
                    with self.assertRaises(openpgp.Malformed) as raised:
                        read(changed)
                    self.assertIn(words, str(raised.exception))
                verdict = openpgp.verify(keyring, openpgp.armor(changed), data, home)
                self.assertIsNone(verdict.signer)
                self.assertIn("not one signature as zel's signing makes one", verdict.why)
                self.assertIn(words, verdict.why)

    def test_a_key_revoked_or_expired_is_no_signer(self):
        home = self.work / "gnupg"
        home.mkdir(mode=0o700)

        def gpg(*args, given=None):
            return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--quiet", "--pinentry-mode", "loopback",
                                   "--passphrase", "", *args], input=given, capture_output=True, check=True).stdout

        def fingerprint(name):
            rows = [line.split(":") for line in gpg("--with-colons", "--list-keys", name).decode().splitlines()]
            return next(row[9] for row in rows if row[0] == "fpr")

        data = self.work / "SHA256SUMS"
        data.write_bytes(b"%s  zel_1.0_amd64.deb\n" % (b"3" * 64))
        # One key made two years ago that expired a day later, and signed within that day.
        then = int(time.time()) - 2 * 365 * 86400
        gpg("--faked-system-time", "%d!" % then, "--quick-generate-key", "expired <e@zel.invalid>", "ed25519", "sign",
            "1d")
        expired = gpg("--faked-system-time", "%d!" % (then + 3600), "--local-user", fingerprint("expired"),
                      "--detach-sign", "--output", "-", str(data))
        # One that signed, and was revoked after.
        gpg("--quick-generate-key", "revoked <r@zel.invalid>", "ed25519", "sign", "never")
        revoked_key = fingerprint("revoked")
        revoked = gpg("--local-user", revoked_key, "--detach-sign", "--output", "-", str(data))
        certificates = self.work / "certificates.asc"
        certificates.write_bytes(gpg("--armor", "--export"))
        (self.work / "revoked.asc").write_bytes(openpgp.armor(revoked))
        self.assertEqual(self.verdict(self.work / "revoked.asc", data, [certificates]).signer, revoked_key)
        revocation = (home / "openpgp-revocs.d" / (revoked_key + ".rev")).read_bytes()
        gpg("--import", given=revocation.replace(b":-----BEGIN", b"-----BEGIN"))
        certificates.write_bytes(gpg("--armor", "--export"))
        for what, packet, words in (("revoked", revoked, "made by a key that its owner has revoked"),
                                    ("expired", expired, "made by a key that has expired")):
            with self.subTest(what):
                (self.work / "signature.asc").write_bytes(openpgp.armor(packet))
                verdict = self.verdict(self.work / "signature.asc", data, [certificates])
                self.assertIsNone(verdict.signer)
                self.assertIn(words, verdict.why)

    def test_a_key_in_a_deep_scratch_folder_signs(self):
        # Where the user has no /run/user folder (nobody, in CI), gpg-agent's sockets are made in the
        # home, and a socket's path holds at most 107 bytes.
        deep = self.work / ("a folder of a long name " * 4).strip()
        deep.mkdir()
        key = openpgp.SecretKey(str(KEYS / "openpgp-secret.asc"), str(deep))
        link = key.home
        self.assertLessEqual(len(link) + len("/S.gpg-agent.browser"), 107)
        self.assertEqual(os.path.realpath(link), str(deep / "gnupg"))
        data, signature = self.signed(key)
        self.assertTrue(self.verdict(signature, data, [KEYS / "openpgp-cert.asc"]))
        key.close()
        self.assertFalse(os.path.lexists(link))

    def test_a_secret_key_file_must_hold_one_key(self):
        for path, words in ((KEYS / "openpgp-cert.asc", "holds 0 secret keys, not one"),
                            (self.work / "no such key", "cannot read")):
            with self.subTest(path.name), self.assertRaises(runner.Failed) as raised:
                self.key_from(path)
            self.assertIn(words, str(raised.exception))

    def key_from(self, path, publisher=False):
        folder = Path(tempfile.mkdtemp(dir=self.work))
        openpgp.SecretKey(str(path), str(folder), publisher=publisher).close()

    def test_a_publisher_s_key_is_one_every_verifier_reads(self):
        # kind (gpg's name), a subkey that signs, and where it is refused the words that say why
        cases = [("ed25519", None, None), ("rsa3072", None, None), ("rsa2048", None, "is RSA of 2048 bits"),
                 ("dsa2048", None, "is DSA of 2048 bits"), ("nistp256", None, "is ECDSA on nistp256"),
                 ("ed25519", "dsa2048", "is DSA of 2048 bits")]
        for kind, subkey, words in cases:
            with self.subTest(kind=kind, subkey=subkey):
                path = secret_key_of(self.work, kind, subkey)
                self.key_from(path)  # anyone's key, as a rebuilder's
                if words is None:
                    self.key_from(path, publisher=True)
                    continue
                with self.assertRaises(runner.Failed) as raised:
                    self.key_from(path, publisher=True)
                self.assertIn(words + "; zel's signatures are made with RSA of 3072 bits or more, or Ed25519",
                              str(raised.exception))
                self.assertEqual(str(raised.exception).count("\n"), 0)

    def test_an_ed25519_key_signs_as_zel_signs(self):
        path = secret_key_of(self.work, "ed25519")
        key = self.key(path.parent)
        data, signature = self.signed(key)
        first = signature.read_bytes()
        self.assertEqual(openpgp.algorithm_of(openpgp.signature_of(first)), openpgp.EDDSA)
        again = self.work / "again.asc"
        key.sign(data, again, 1700000000)
        self.assertEqual(again.read_bytes(), first)
        (path.parent / "openpgp-cert.asc").write_bytes(key.certificate)
        self.assertEqual(self.verdict(signature, data, [path.parent / "openpgp-cert.asc"]).signer, key.fingerprint)


def twin_keys(work):
    """One Ed25519 key made into two certificates, at two creation times, as gpg --generate-key with
    Key-Grip makes the second: two folders, each with openpgp-secret.asc and openpgp-cert.asc."""
    home = Path(tempfile.mkdtemp(prefix="twin-", dir=work)) / "gnupg"
    home.mkdir(mode=0o700)

    def gpg(*args, given=None):
        return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--quiet", "--pinentry-mode", "loopback",
                               "--passphrase", "", *args], input=given, capture_output=True, check=True).stdout

    gpg("--quick-generate-key", "one <one@zel.invalid>", "ed25519", "sign", "never")
    grip = next(line.split(":")[9] for line in gpg("--with-colons", "--with-keygrip", "--list-secret-keys").decode()
                .splitlines() if line.startswith("grp:"))
    gpg("--generate-key", given=("Key-Type: eddsa\nKey-Grip: %s\nKey-Usage: sign\nName-Real: two\n"
                                 "Name-Email: two@zel.invalid\nCreation-Date: 20260101T000000\n%%no-protection\n"
                                 "%%commit\n" % grip).encode())
    folders = []
    for name in ("one", "two"):
        folder = home.parent / name
        folder.mkdir()
        (folder / "openpgp-secret.asc").write_bytes(gpg("--armor", "--export-secret-keys", name + "@zel.invalid"))
        (folder / "openpgp-cert.asc").write_bytes(gpg("--armor", "--export", name + "@zel.invalid"))
        folders.append(folder)
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], check=False)
    return folders


def secret_key_of(work, kind, subkey=None):
    """A new OpenPGP secret key of KIND (gpg's name: ed25519, rsa3072, dsa2048), with a signing SUBKEY of
    that kind where given: the path of its armored secret key, openpgp-secret.asc, in a folder of its own."""
    folder = Path(tempfile.mkdtemp(prefix="key-", dir=work))
    home = folder / "gnupg"
    home.mkdir(mode=0o700)

    def gpg(*args):
        return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--quiet", "--pinentry-mode", "loopback",
                               "--passphrase", "", *args], capture_output=True, check=True).stdout

    gpg("--quick-generate-key", "%s <%s@zel.invalid>" % (kind, kind), kind, "sign", "never")
    if subkey:
        fingerprint = next(line.split(":")[9] for line in gpg("--with-colons", "--list-keys").decode().splitlines()
                           if line.startswith("fpr:"))
        gpg("--quick-add-key", fingerprint, subkey, "sign", "never")
    (folder / "openpgp-secret.asc").write_bytes(gpg("--armor", "--export-secret-keys"))
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], check=False)
    return folder / "openpgp-secret.asc"


# -- rebuilders' attestations

@requires("gpg", "gpgv", "openssl")
class Attestations(Scratch):
    """Counting rebuilders: each distinct rebuilder of the keyring whose signature verifies over the
    download's SHA256SUMS, and why each other attestation does not count."""

    def setUp(self):
        super().setUp()
        self.sums = self.work / "SHA256SUMS"
        self.sums.write_bytes(b"%s  zel_1.0_amd64.deb\n" % (b"1" * 64))
        self.other_sums = self.work / "other-SHA256SUMS"
        self.other_sums.write_bytes(b"%s  zel_0.9_amd64.deb\n" % (b"2" * 64))

    def attestation(self, keys, sums=None):
        folder = Path(tempfile.mkdtemp(dir=self.work))
        key = openpgp.SecretKey(str(keys / "openpgp-secret.asc"), str(folder))
        self.addCleanup(key.close)
        out = folder / attestations.file_name(key.fingerprint)
        attestations.make(key, sums or self.sums, out, 1700000000)
        return key.fingerprint, out.name, out.read_bytes()

    def counted(self, found, trusted, publisher=frozenset()):
        home = Path(tempfile.mkdtemp(dir=self.work))
        certificates = openpgp.Certificates.read([keys / "openpgp-cert.asc" for keys in trusted])
        keyring = certificates.write_keyring(home / "keyring.gpg")
        return attestations.count(found, certificates, str(keyring), str(self.sums), str(home), publisher=publisher)

    def test_one_key_made_into_two_certificates_is_one_rebuilder(self):
        one, two = twin_keys(self.work)
        first, first_name, first_data = self.attestation(one)
        second, second_name, second_data = self.attestation(two)
        self.assertNotEqual(first, second)
        counted = self.counted([(first_name, first_data), (second_name, second_data)], [one, two])
        self.assertEqual(counted.agree, [(first, first_name)])
        (name, why), = counted.refused
        shared = openpgp.Certificates.read([two / "openpgp-cert.asc"]).fingerprints[0]
        self.assertEqual((name, why), (second_name, "the same rebuilder as %s: its certificate %s and theirs, %s, hold"
                                                    " one key, %s: one holder of keys, counted once"
                                       % (first_name, second, first, shared)))
        # The publisher's key, whatever certificate it was made into, is no rebuilder's.
        publisher = openpgp.Certificates.read([one / "openpgp-cert.asc"])
        counted = self.counted([(second_name, second_data)], [two], attestations.publisher_of(None, publisher,
                                                                                               publisher))
        self.assertEqual(counted.agree, [])
        self.assertIn("made by the publisher's key " + second, counted.refused[0][1])

    def test_distinct_rebuilders_are_counted_and_each_other_is_said_why_not(self):
        first, first_name, first_data = self.attestation(KEYS)
        second, second_name, second_data = self.attestation(OTHER)
        _, _, over_another = self.attestation(KEYS, self.other_sums)
        _, _, good = self.attestation(KEYS)
        counted = self.counted([(first_name, first_data), (second_name, second_data),
                                ("another version's", over_another), ("again", good),
                                ("a comment", good.replace(b"-----\n\n", b"-----\nComment: 3 of 3\n\n", 1)),
                                ("a bomb", openpgp.armor(compressed_bomb())),
                                ("unreadable", download.CannotRead("cannot be opened: a FIFO"))], [KEYS, OTHER])
        self.assertEqual(counted.agree, [(first, first_name), (second, second_name)])
        self.assertEqual([name for name, _ in counted.refused],
                         ["another version's", "again", "a comment", "a bomb", "unreadable"])
        for (name, why), words in zip(counted.refused, (
                "a bad signature over this SHA256SUMS", "the same rebuilder as " + first_name,
                "not one signature as zel's signing makes one", "a packet of tag 8", "cannot be read")):
            self.assertIn(words, why, name)
        # Not in the keyring: does not count, whoever signed.
        alone = self.counted([(second_name, second_data)], [KEYS])
        self.assertEqual(alone.agree, [])
        self.assertIn("made by a key not in the keyring", alone.refused[0][1])

    def test_the_same_key_and_sums_give_the_same_attestation(self):
        self.assertEqual(self.attestation(KEYS)[2], self.attestation(KEYS)[2])

    def test_what_is_gathered_is_bounded(self):
        folder = self.work / "download"
        folder.mkdir()
        for number in range(attestations.MOST + 1):
            (folder / attestations.file_name("%040X" % number)).write_bytes(b"x")
        (folder / "SHA256SUMS.asc").write_bytes(b"the publisher's, never counted")
        found = download.Folder(str(folder))
        self.addCleanup(found.close)
        with self.assertRaises(attestations.TooMany):
            attestations.gather(found)
        os.unlink(folder / attestations.file_name("%040X" % 0))
        self.assertEqual(len(attestations.gather(found)), attestations.MOST)


@requires("gpg", "gpgv", "openssl")
class QuickCheck(Scratch):
    """release/check --rebuilders on a set of a few bytes: SHA256SUMS read once, and the attestations
    and the publisher's signature verified over the very bytes whose lines were checked."""

    def setUp(self):
        super().setUp()
        self.download = self.work / "download"
        make_set(self.download, Comparison.FILES)
        self.given = self.work / "attestations"
        self.given.mkdir()
        self.rebuilder = self.sign(OTHER, self.download / "SHA256SUMS", self.given)
        self.publisher = self.sign(KEYS, self.download / "SHA256SUMS", self.download, "SHA256SUMS.asc")

    def sign(self, keys, sums, folder, name=None):
        home = Path(tempfile.mkdtemp(dir=self.work))
        with openpgp.SecretKey(str(keys / "openpgp-secret.asc"), str(home)) as key:
            attestations.make(key, sums, folder / (name or attestations.file_name(key.fingerprint)), 1700000000)
            return key.fingerprint

    def quick(self, require=1, trusted=(), certificate=False, folder=None):
        options = argparse.Namespace(
            folder=str(self.download), require=require, attestations=str(folder or self.given), authenticode_ca=None,
            timestamp_ca=None,
            rebuilders=openpgp.Certificates.read([keys / "openpgp-cert.asc" for keys in (OTHER,) + trusted]),
            openpgp_cert=[str(KEYS / "openpgp-cert.asc")] if certificate else None)
        scratch = check.Scratch()
        self.addCleanup(scratch.remove)
        report = Report(check.QUICK_STEPS)
        return check.quick_check(options, scratch, report), report.lines

    def assertSays(self, lines, words):
        self.assertTrue(any(words in line for line in lines), "did not say %r:\n%s" % (words, "\n".join(lines)))

    def test_as_attested(self):
        status, lines = self.quick(certificate=True)
        self.assertEqual(status, verdict.SAME, "\n".join(lines))
        self.assertSays(lines, "SHA256SUMS.asc: signed by the OpenPGP certificate " + self.publisher)

    def test_sha256sums_put_back_after_it_was_read(self):
        # The files forged, SHA256SUMS made for them; once read, the one the rebuilders signed is put back.
        genuine = (self.download / "SHA256SUMS").read_bytes()
        (self.download / "zel_1.0_amd64.deb").write_bytes(b"the attacker's package")
        sum_again(self.download)
        taking_sums = rebuilders.sums_of_files

        def put_back(*args):
            with open(self.download / "SHA256SUMS", "r+b") as file:
                file.write(genuine)
                file.truncate()
            return taking_sums(*args)

        with unittest.mock.patch.object(rebuilders, "sums_of_files", put_back):
            status, lines = self.quick(certificate=True)
        self.assertEqual(status, verdict.DIFFERS, "\n".join(lines))
        self.assertSays(lines, "does not count: a bad signature over this SHA256SUMS")
        self.assertSays(lines, "the publisher's signatures: not verified, as the files are not vouched for")

    def test_the_site_s_folder_of_attestations_mirrored_with_the_version(self):
        site = self.download / names.ATTESTATIONS
        shutil.copytree(self.given, site)
        for folder in (self.work / "elsewhere", site):
            with self.subTest(folder.name):
                folder.mkdir(exist_ok=True)
                status, lines = self.quick(folder=folder)
                self.assertEqual(status, verdict.SAME, "\n".join(lines))
                self.assertFalse([line for line in lines if "counted once" in line], "\n".join(lines))

    def test_a_folder_s_attestations_count_whatever_their_names(self):
        # A rebuilder names their file as they like; one that does not count is said, escaped, never skipped.
        (self.given / attestations.file_name(self.rebuilder)).rename(self.given / "rebuilder one's.asc")
        (self.given / "a stranger's\x1b]0;x\x07.asc").write_bytes(b"not a signature")
        status, lines = self.quick()
        self.assertEqual(status, verdict.SAME, "\n".join(lines))
        self.assertSays(lines, "rebuilder one's.asc: the rebuilder ")
        self.assertSays(lines, "a stranger's\\x1b]0;x\\x07.asc: does not count: ")
        self.assertFalse([line for line in lines if "\x1b" in line], "\n".join(lines))

    def test_an_authority_that_is_no_certificate_is_a_wrong_command_line(self):
        # Status 2 from the check, before any file is read: not a verdict on the download.
        text = self.work / "ca.pem"
        text.write_text("my authority\n")
        with self.assertRaises(attach.CannotAttach) as raised:
            attach.Anchors(None, str(text))
        self.assertIn("--authenticode-ca", str(raised.exception))
        self.assertIn("holds no PEM certificate", str(raised.exception))

    def test_the_publisher_is_no_rebuilder(self):
        # With the publisher's certificate, or without it: the key that made the download's SHA256SUMS.asc.
        shutil.copy(self.download / "SHA256SUMS.asc", self.download / attestations.file_name(self.publisher))
        for certificate in (True, False):
            with self.subTest(certificate=certificate):
                status, lines = self.quick(require=2, trusted=(KEYS,), certificate=certificate)
                self.assertEqual(status, verdict.DIFFERS, "\n".join(lines))
                self.assertSays(lines, "does not count: made by the publisher's key " + self.publisher)
                self.assertSays(lines, "1 of the 2 rebuilders asked for attest this SHA256SUMS")

    def test_the_publisher_s_signature_in_another_form(self):
        signature = self.download / "SHA256SUMS.asc"
        signature.write_bytes(signature.read_bytes().replace(b"-----\n\n", b"-----\nComment: fine\n\n", 1))
        status, lines = self.quick(certificate=True)
        self.assertEqual(status, verdict.DIFFERS, "\n".join(lines))
        self.assertSays(lines, "SHA256SUMS.asc: not signed by the OpenPGP certificate you named (not one signature as"
                               " zel's signing makes one: armored otherwise")


# -- RPM packages

SPEC = """\
Name: zel
Version: 1.0
Release: 1
Summary: a test package
License: MIT
BuildArch: noarch
%description -n zel
A test package.
%install
mkdir -p %{buildroot}/usr/share/zel
echo zel > %{buildroot}/usr/share/zel/file
%files
/usr/share/zel/file
"""


def signature_header_changed(data, tag, value):
    """DATA (an RPM package) with its signature header's TAG, an INT32, set to VALUE (an int); or where
    the header has no such tag, the tag added, of type BIN, holding VALUE (bytes)."""
    package = rpmsignature.Package(data)
    if tag in package.signature_index:
        _, offset, _ = package.signature_index[tag]
        return data[:offset] + struct.pack(">I", value) + data[offset + 4:]
    entries, size = struct.unpack_from(">II", data, rpmsignature.LEAD + 8)
    store = rpmsignature.LEAD + 16 + 16 * entries
    header = (data[rpmsignature.LEAD:rpmsignature.LEAD + 8] + struct.pack(">II", entries + 1, size + len(value))
              + data[rpmsignature.LEAD + 16:store] + struct.pack(">IIII", tag, 7, size, len(value))
              + data[store:store + size] + value)
    return data[:rpmsignature.LEAD] + header + bytes(-(rpmsignature.LEAD + len(header)) % 8) + \
        data[package.header_start:]


@requires("gpg", "gpgv", "rpmbuild", "rpmsign", "rpmkeys")
class RpmSignatures(Scratch):
    def setUp(self):
        super().setUp()
        top = self.work / "top"
        (self.work / "zel.spec").write_text(SPEC)
        subprocess.run(["rpmbuild", "--quiet", "-bb", "--define", f"_topdir {top}", "--define",
                        "_buildhost zel", "--define", "use_source_date_epoch_as_buildtime 1",
                        str(self.work / "zel.spec")], env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.unsigned = next(top.glob("RPMS/noarch/*.rpm"))
        folder = self.work / "key"
        folder.mkdir()
        self.key = openpgp.SecretKey(str(KEYS / "openpgp-secret.asc"), str(folder))
        self.addCleanup(self.key.close)
        self.signed = self.work / "signed.rpm"
        shutil.copy(self.unsigned, self.signed)
        rpmsignature.sign(self.signed, self.key, 1700000000)
        self.keyring = openpgp.Certificates.read([KEYS / "openpgp-cert.asc"]).write_keyring(self.work / "k.gpg")

    def attached(self, download):
        """The package built here (the unsigned one) with the signature of DOWNLOAD, as the check puts
        it: its status (3 where it does not fit) and what release/sign said."""
        folder = self.work / f"download-{len(list(self.work.glob('download-*')))}"
        folder.mkdir()
        (folder / "zel-1.0-1.noarch.rpm").write_bytes(download)
        built = self.work / ("built-%s.rpm" % folder.name)
        shutil.copy(self.unsigned, built)
        scratch = Path(tempfile.mkdtemp(dir=self.work))
        try:
            sign.DownloadedSignatures(folder, scratch).rpm("zel-1.0-1.noarch.rpm", built)
        except sign.Misfit as misfit:
            return 3, str(misfit)
        return 0, built.read_bytes()

    def test_the_signature_put_around_the_package_built_here_gives_the_signed_package(self):
        status, made = self.attached(self.signed.read_bytes())
        self.assertEqual(status, 0, made)
        self.assertEqual(made, self.signed.read_bytes())
        home = Path(tempfile.mkdtemp(dir=self.work))
        verdict_here = rpmsignature.verify(self.signed, self.keyring, home)
        self.assertEqual(verdict_here.signer, self.key.fingerprint)

    def test_what_a_download_s_lead_and_signature_header_must_not_carry(self):
        good = self.signed.read_bytes()
        payload_size = 1007
        cases = [
            ("a payload size of 1 GiB", signature_header_changed(good, payload_size, 1 << 30),
             "the file built here is not the file downloaded"),
            ("a file signature (IMA) added", signature_header_changed(good, 274, b"\x03" * 24),
             "the file built here is not the file downloaded"),
            ("another lead", good[:10] + b"X" + good[11:], "the file built here is not the file downloaded"),
            ("not signed", self.unsigned.read_bytes(), "it is not signed"),
            ("not an RPM package", b"\xed\xab\xee\xdb" + bytes(200), "no signature header"),
        ]
        for what, changed, words in cases:
            with self.subTest(what):
                status, said = self.attached(changed)
                self.assertEqual(status, 3, said)
                self.assertIn("does not fit the package built here", said)
                self.assertIn(words, said)

    def test_gpgv_s_verdict_on_a_package(self):
        home = Path(tempfile.mkdtemp(dir=self.work))
        other = openpgp.Certificates.read([OTHER / "openpgp-cert.asc"]).write_keyring(self.work / "other.gpg")
        self.assertIn("made by a key not among", rpmsignature.verify(self.signed, other, home).why)
        self.assertEqual(rpmsignature.verify(self.unsigned, self.keyring, home).why, "it is not signed")

    def test_the_verdict_covers_the_payload(self):
        # A byte of the payload changed: the header's signature still holds, rpm's digests do not.
        changed = self.work / "changed.rpm"
        data = bytearray(self.signed.read_bytes())
        data[-20] ^= 0xFF
        changed.write_bytes(data)
        home = Path(tempfile.mkdtemp(dir=self.work))
        header = home / "header"
        header.write_bytes(rpmsignature.Package(bytes(data)).header)
        packet = rpmsignature.signature_of(bytes(data))
        self.assertEqual(openpgp.verify(self.keyring, packet, header, home, armored=False).signer, self.key.fingerprint)
        verdict = rpmsignature.verify(changed, self.keyring, home)
        self.assertIsNone(verdict.signer)
        self.assertEqual(verdict.why, "rpm's own check of its digests and signature fails (rpmkeys --checksig: DIGESTS"
                                      " SIGNATURES NOT OK)")
        self.assertEqual(rpmsignature.verify(self.signed, self.keyring, home).signer, self.key.fingerprint)

    def test_an_ed25519_key_signs_its_header_in_dsaheader(self):
        folder = self.work / "ed25519"
        folder.mkdir()
        key = openpgp.SecretKey(str(secret_key_of(self.work, "ed25519")), str(folder), publisher=True)
        self.addCleanup(key.close)
        signed = self.work / "ed25519.rpm"
        shutil.copy(self.unsigned, signed)
        rpmsignature.sign(signed, key, 1700000000)
        data = signed.read_bytes()
        self.assertEqual(set(rpmsignature.Package(data).signature_packets()), {rpmsignature.DSAHEADER})
        self.assertEqual(self.attached(data), (0, data))
        (folder / "cert.asc").write_bytes(key.certificate)
        keyring = openpgp.Certificates.read([folder / "cert.asc"]).write_keyring(self.work / "ed25519.gpg")
        self.assertEqual(rpmsignature.verify(signed, keyring, Path(tempfile.mkdtemp(dir=self.work))).signer,
                         key.fingerprint)
        # Each signature in the tag that rpmsign gives its algorithm, and no other.
        swapped = []
        for package, tag in ((data, rpmsignature.DSAHEADER), (self.signed.read_bytes(), rpmsignature.RSAHEADER)):
            index = rpmsignature.Package(package).signature_index
            at = rpmsignature.LEAD + 16 + 16 * list(index).index(tag)
            other = rpmsignature.RSAHEADER + rpmsignature.DSAHEADER - tag
            swapped.append(package[:at] + struct.pack(">I", other) + package[at + 4:])
        for package in swapped:
            with self.assertRaisesRegex(rpmsignature.Malformed, "holds a signature that rpmsign puts elsewhere"):
                rpmsignature.signature_of(package)


# -- Authenticode

def tiny_program():
    """The least PE32+ program that osslsigncode signs: headers, and one section that returns."""
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 60, 64)
    coff = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 240, 0x22)
    optional = bytearray(240)
    struct.pack_into("<HBBIIIII", optional, 0, 0x20B, 14, 0, 0x200, 0, 0, 0x1000, 0x1000)
    struct.pack_into("<Q", optional, 24, 0x140000000)
    struct.pack_into("<II", optional, 32, 0x1000, 0x200)
    struct.pack_into("<HHHHHH", optional, 40, 6, 0, 0, 0, 6, 0)
    struct.pack_into("<III", optional, 56, 0x2000, 0x200, 0)
    struct.pack_into("<HH", optional, 68, 3, 0x8160)
    struct.pack_into("<QQQQ", optional, 72, 0x100000, 0x1000, 0x100000, 0x1000)
    struct.pack_into("<II", optional, 104, 0, 16)
    section = struct.pack("<8sIIIIIIHHI", b".text", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    head = bytes(dos) + b"PE\0\0" + coff + bytes(optional) + section
    return head + bytes(0x200 - len(head)) + b"\xc3" + bytes(0x1FF)


def der(tag, content):
    """A DER element of TAG around CONTENT."""
    size = len(content)
    if size < 0x80:
        return bytes([tag, size]) + content
    count = (size.bit_length() + 7) // 8
    return bytes([tag, 0x80 | count]) + size.to_bytes(count, "big") + content


def der_oid(dotted):
    first, second, *rest = (int(part) for part in dotted.split("."))
    encoded = b""
    for value in [40 * first + second] + rest:
        chunk = [value & 0x7F]
        while value > 0x7F:
            value >>= 7
            chunk.insert(0, 0x80 | (value & 0x7F))
        encoded += bytes(chunk)
    return der(0x06, encoded)


def der_elements(data):
    """The (tag, content) of each DER element in DATA, in turn."""
    found = []
    while data:
        size, at = data[1], 2
        if size & 0x80:
            at += size & 0x7F
            size = int.from_bytes(data[2:at], "big")
        found.append((data[0], data[at:at + size]))
        data = data[at + size:]
    return found


def der_inside(data, path):
    """The (tag, content) of each element inside the one at PATH (indexes, from the element DATA down)."""
    (_, content), = der_elements(data)
    return der_elements(content) if not path else der_inside(der(*der_elements(content)[path[0]]), path[1:])


def der_long(data, path):
    """The element DATA with the length of the element at PATH (indexes, from DATA down) in the long form,
    a byte longer than it needs, as BER allows and DER does not; each element around it made again."""
    (tag, content), = der_elements(data)
    if not path:
        count = (len(content).bit_length() + 7) // 8 + 1
        return bytes([tag, 0x80 | count]) + len(content).to_bytes(count, "big") + content
    inside = [der(*each) for each in der_elements(content)]
    inside[path[0]] = der_long(inside[path[0]], path[1:])
    return der(tag, b"".join(inside))


def der_changed(data, path, change):
    """The element DATA with what is inside the one at PATH changed: CHANGE takes the list of (tag,
    content) inside and gives the new one; each element around it is made again around it."""
    (tag, content), = der_elements(data)
    inside = der_elements(content)
    if path:
        inside[path[0]] = der_elements(der_changed(der(*inside[path[0]]), path[1:], change))[0]
    else:
        inside = change(inside)
    return der(tag, b"".join(der(*each) for each in inside))


# Where a signature's parts are: its ContentInfo's SignedData, the certificates in it, its one SignerInfo,
# and the SignedData of the RFC 3161 timestamp that is the SignerInfo's last part, its unsigned attributes.
SIGNED_DATA = (1, 0)
CERTIFICATES = SIGNED_DATA + (3,)
SIGNER = SIGNED_DATA + (-1, 0)
TOKEN = SIGNER + (-1, 0, 1, 0, 1, 0)
RFC3161, COUNTERSIGNATURE = "1.3.6.1.4.1.311.3.3.1", "1.2.840.113549.1.9.6"
TEXT = b"This is no timestamp. Visit https://zel.invalid/ for the real zel. " * 60


def attribute(oid, value):
    return 0xA1, der(0x30, der_oid(oid) + der(0x31, value))


def pem_der(path):
    """The DER of the first PEM block of the file PATH."""
    return subprocess.run(["openssl", "x509", "-outform", "DER", "-in", str(path)], check=True,
                          stdout=subprocess.PIPE).stdout


def openssl(*argv, work):
    subprocess.run(["openssl", *map(str, argv)], check=True, cwd=work, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


@requires("osslsigncode", "openssl")
class Authenticode(Scratch):
    def setUp(self):
        super().setUp()
        self.unsigned = self.work / "zel.exe"
        self.unsigned.write_bytes(tiny_program())

    def signed(self, certificate="codesign-cert.pem", keys=None, extra=(), source=None, timestamp=None):
        keys = keys or KEYS
        out = self.work / f"signed-{len(list(self.work.glob('signed-*')))}.exe"
        if extra:
            subprocess.run(["osslsigncode", "sign", "-certs", str(keys / certificate), "-key",
                            str(keys / "codesign-key.pem"), "-h", "sha256", *extra, "-in", str(source or self.unsigned),
                            "-out", str(out)], check=True, stdout=subprocess.DEVNULL)
        else:
            authenticode.sign(keys / certificate, keys / "codesign-key.pem", 1800000000, source or self.unsigned,
                              out, timestamp)
        return out

    def verdict(self, path, authority):
        # A path with a space, as a TMPDIR may have: openssl ts cuts one into a list.
        return authenticode.verify(path, authority, Path(tempfile.mkdtemp(prefix="a scratch ", dir=self.work)))

    def test_each_chain_a_publisher_is_given_attaches_and_verifies(self):
        # the certificate alone, with its intermediate, with its root | the authority the user names
        for certificate, authority in (("codesign-alone.pem", "authorities.pem"),
                                       ("codesign-cert.pem", "ca.pem"), ("codesign-with-root.pem", "ca.pem")):
            with self.subTest(certificate):
                signed = self.signed(certificate)
                scratch = Path(tempfile.mkdtemp(dir=self.work))
                attached = self.work / ("attached-" + certificate + ".exe")
                authenticode.attach(authenticode.extract(signed, scratch), self.unsigned, attached, scratch)
                self.assertEqual(attached.read_bytes(), signed.read_bytes())
                self.assertEqual(self.verdict(signed, KEYS / authority).subject,
                                 "/CN=zel steps code signing/O=the zel authors")
                self.assertIn("does not verify", self.verdict(signed, OTHER / "ca.pem").why)

    def test_a_signature_in_another_form_than_zel_s_signing_makes(self):
        first = self.signed()
        cases = [
            ("a second, nested signature by another authority",
             self.signed(keys=OTHER, extra=["-nest"], source=first), "a second, nested signature"),
            ("an unsigned blob riding along", self.signed(extra=["-addUnauthenticatedBlob"]),
             "which zel's signing never adds"),
            ("no signature", self.unsigned, "holds no Authenticode signature"),
        ]
        for what, path, words in cases:
            with self.subTest(what):
                with self.assertRaises(authenticode.Malformed) as raised:
                    authenticode.extract(path, Path(tempfile.mkdtemp(dir=self.work)))
                self.assertIn(words, str(raised.exception))
                # osslsigncode itself passes the nested one: its primary signature verifies.
                self.assertIsNone(self.verdict(path, KEYS / "ca.pem").subject)

    def test_a_timestamp_keeps_a_signature_valid_after_its_certificate_expires(self):
        with timestamping.TimestampingAuthority(KEYS) as authority:
            stamped = self.signed(timestamp=authority.url)
            self.assertEqual(authority.asked, 1)
        plain = self.signed()
        later = str(int(time.time()) + 20 * 365 * 86400)  # past the throwaway certificate's ten years
        for path, status in ((stamped, 0), (plain, 1)):
            verified = subprocess.run(["osslsigncode", "verify", "-CAfile", str(KEYS / "ca.pem"), "-TSA-CAfile",
                                       str(KEYS / "ca.pem"), "-time", later, "-in", str(path)],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(verified.returncode, status, verified.stdout)
        # The check takes the timestamp with the signature: attached, it gives the signed file.
        scratch = Path(tempfile.mkdtemp(dir=self.work))
        attached = self.work / "attached.exe"
        authenticode.attach(authenticode.extract(stamped, scratch), self.unsigned, attached, scratch)
        self.assertEqual(attached.read_bytes(), stamped.read_bytes())
        self.assertEqual(self.verdict(stamped, KEYS / "ca.pem").subject, "/CN=zel steps code signing/O=the zel authors")

    def test_once_the_certificate_expired_a_signature_holds_by_a_timestamp_that_is_vouched_for(self):
        with timestamping.TimestampingAuthority(KEYS) as authority:
            stamped = self.signed(timestamp=authority.url)
        with timestamping.TimestampingAuthority(OTHER) as authority:
            stranger = self.signed(timestamp=authority.url)
        plain = self.signed()
        certificate = authenticode.read_authority(KEYS / "codesign-alone.pem")[0]
        expired = certificate.end + 86400
        tsa = "/CN=zel steps timestamping authority"
        # the file, the time, the authority for timestamps | who signed, or the words of why not
        cases = [
            ("timestamped, checked now", stamped, None, None, ("signed", tsa)),
            ("timestamped, after expiry", stamped, expired, None, ("signed", tsa)),
            ("not timestamped, checked now", plain, None, None, ("signed", None)),
            ("not timestamped, after expiry", plain, expired, None,
             "its code-signing certificate expired on %s, and the signature has no timestamp" %
             authenticode.date(certificate.end)),
            ("before it is valid", plain, certificate.start - 86400, None, "its code-signing certificate is valid only"
             " from %s" % authenticode.date(certificate.start)),
            ("timestamped by an authority no one named, checked now", stranger, None, None,
             "no authority you trust for timestamps vouches for its timestamp"),
            ("timestamped by an authority no one named, after expiry", stranger, expired, None,
             "no authority you trust for timestamps vouches for its timestamp"),
            ("timestamped by the authority named for timestamps, after expiry", stranger, expired, OTHER / "ca.pem",
             ("signed", "/CN=zel other timestamping authority")),
            ("the authority named for timestamps in place of the code-signing one", stamped, expired, OTHER / "ca.pem",
             "no authority you trust for timestamps vouches for its timestamp"),
        ]
        for what, path, now, timestamps, expected in cases:
            with self.subTest(what):
                verdict = authenticode.verify(path, KEYS / "ca.pem", Path(tempfile.mkdtemp(prefix="a scratch ",
                                                                                            dir=self.work)),
                                              timestamp_authority=timestamps, now=now)
                if isinstance(expected, tuple):
                    self.assertEqual(verdict.subject, "/CN=zel steps code signing/O=the zel authors", verdict.why)
                    self.assertEqual(verdict.timestamp and verdict.timestamp[0], expected[1])
                else:
                    self.assertIsNone(verdict.subject)
                    self.assertIn(expected, verdict.why)

    @requires("faketime")
    def test_a_timestamp_within_a_brief_validity_in_any_time_zone(self):
        # A certificate valid for twenty minutes, an hour ago, and a timestamp within them: taken
        # whatever the user's time zone, far from UTC too, where osslsigncode alone would not.
        start, _ = map(int, (KEYS / "brief-valid").read_text().split())
        with timestamping.TimestampingAuthority(KEYS, at=start + 600) as authority:
            stamped = self.signed("codesign-brief.pem", timestamp=authority.url)
        for zone in ("UTC", "XYZ-13:45", "ABC+11"):
            with self.subTest(zone):
                verdict = authenticode.verify(stamped, KEYS / "ca.pem", Path(tempfile.mkdtemp(dir=self.work)),
                                              env=dict(os.environ, TZ=zone))
                self.assertEqual(verdict.subject, "/CN=zel steps code signing/O=the zel authors", verdict.why)
                self.assertTrue(start + 600 <= verdict.timestamp[1] < start + 660, verdict.timestamp)

    def with_signature(self, signature):
        """The program with the signature SIGNATURE (DER) attached, as anyone can attach one."""
        count = len(list(self.work.glob("changed-*.exe")))
        pem, out = self.work / f"changed-{count}.pem", self.work / f"changed-{count}.exe"
        pem.write_bytes(authenticode._pem(signature))
        # Its status says whether the chain verified with the certificates the signature carries.
        subprocess.run(["osslsigncode", "attach-signature", "-sigin", str(pem), "-in", str(self.unsigned),
                        "-out", str(out)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(out.is_file(), "osslsigncode did not attach it")
        return out

    def attached_from(self, download):
        """release/sign --attach-from's step for the installer DOWNLOAD: 3 and what it said where the
        signature does not fit the program built here, else 0."""
        folder = Path(tempfile.mkdtemp(dir=self.work))
        shutil.copy(download, folder / "zel-1.0-win64.msi")
        scratch = Path(tempfile.mkdtemp(dir=self.work))
        try:
            sign.DownloadedSignatures(folder, scratch).authenticode(
                "zel-1.0-win64.msi", self.unsigned, scratch / "made.exe")
        except sign.Misfit as misfit:
            return 3, str(misfit)
        return 0, ""

    def riders(self):
        """What anyone can make without the publisher's key: a stranger authority's certificate, its
        revocation list, a certificate with the subject of the publisher's root but another key, one
        with the publisher's certificate's issuer and serial and an INTEGER among its usages."""
        work = Path(tempfile.mkdtemp(dir=self.work))
        (work / "index.txt").write_text("")
        (work / "crlnumber").write_text("01\n")
        (work / "ca.cnf").write_text("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                                     "default_md = sha256\ndefault_crl_days = 30\n")
        openssl("ca", "-gencrl", "-config", "ca.cnf", "-keyfile", OTHER / "tsa-key.pem", "-cert",
                OTHER / "tsa-cert.pem", "-out", "crl.pem", work=work)
        openssl("crl", "-in", "crl.pem", "-outform", "DER", "-out", "crl.der", work=work)
        for name, subject in (("root", "/CN=zel steps certificate authority"),
                              ("issuer", "/CN=zel steps intermediate authority")):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                    subject, "-keyout", f"{name}-key.pem", "-out", f"{name}.pem", "-days", "30", work=work)
        serial = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", str(KEYS / "codesign-alone.pem")],
                                check=True, stdout=subprocess.PIPE, text=True).stdout.strip().split("=")[1]
        (work / "usage.ext").write_text("extendedKeyUsage = DER:3003020101\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=anyone",
                "-keyout", "anyone-key.pem", "-out", "anyone.csr", work=work)
        openssl("x509", "-req", "-in", "anyone.csr", "-CA", "issuer.pem", "-CAkey", "issuer-key.pem", "-set_serial",
                "0x" + serial, "-extfile", "usage.ext", "-days", "30", "-out", "anyone.pem", work=work)
        return (pem_der(OTHER / "ca.pem"), (work / "crl.der").read_bytes(), pem_der(work / "root.pem"),
                pem_der(work / "anyone.pem"))

    def countersignature(self, over, keys):
        """A countersignature over the bytes OVER by the timestamping authority of KEYS, as a PKCS#7
        SignerInfo whose signed messageDigest is their digest."""
        work = Path(tempfile.mkdtemp(dir=self.work))
        (work / "value").write_bytes(over)
        openssl("cms", "-sign", "-binary", "-nosmimecap", "-nocerts", "-md", "sha256", "-signer",
                keys / "tsa-cert.pem", "-inkey", keys / "tsa-key.pem", "-in", "value", "-outform", "DER",
                "-out", "signed.der", work=work)
        return der(*der_inside((work / "signed.der").read_bytes(), SIGNED_DATA + (-1,))[0])

    def test_what_anyone_can_add_without_the_key_is_refused(self):
        stranger, crl, lookalike, bad_usage = self.riders()
        signature = authenticode.extract(self.signed(), self.work)
        with_root = authenticode.extract(self.signed("codesign-with-root.pem"), self.work)
        with timestamping.TimestampingAuthority(KEYS) as authority:
            stamped = authenticode.extract(self.signed(timestamp=authority.url), self.work)
        with timestamping.TimestampingAuthority(KEYS) as authority:  # another signature's, at another time
            other = authenticode.extract(self.signed(extra=["-ts", authority.url, "-time", "1800000001"]),
                                         self.work)
        value = der_elements(der(*der_inside(signature, SIGNER)[5]))[0][1]
        tsa = der_elements(pem_der(KEYS / "tsa-cert.pem"))

        def countersigned(over):
            return der_changed(der_changed(signature, SIGNER, lambda parts: parts + [
                attribute(COUNTERSIGNATURE, self.countersignature(over, KEYS))]), CERTIFICATES, lambda c: c + tsa)

        # what, the signature, what extract, release/sign --attach-from and verify say (None: taken)
        refused = [
            ("a stranger authority's certificate",
             der_changed(signature, CERTIFICATES, lambda c: c + der_elements(stranger)),
             "it carries a certificate off its signer's chain"),
            ("a certificate revocation list",
             der_changed(signature, SIGNED_DATA, lambda fields: fields[:4] + [(0xA1, crl)] + fields[4:]),
             "it carries a certificate revocation list, which zel's signing never adds"),
            ("text under the RFC 3161 timestamp's identifier",
             der_changed(signature, SIGNER, lambda parts: parts + [attribute(RFC3161, der(0x04, TEXT))]),
             "its timestamp does not read as an RFC 3161 timestamp"),
            ("the timestamp of another signature",
             der_changed(stamped, SIGNER, lambda parts: parts[:-1] + der_inside(other, SIGNER)[-1:]),
             "its timestamp is not a timestamp of its signature"),
            ("a stranger's certificate in the timestamp",
             der_changed(stamped, TOKEN + (3,), lambda c: c + der_elements(stranger)),
             "its timestamp carries a certificate off its signer's chain"),
            ("a revocation list in the timestamp",
             der_changed(stamped, TOKEN, lambda fields: fields[:4] + [(0xA1, crl)] + fields[4:]),
             "its timestamp carries a certificate revocation list, which zel's signing never adds"),
            ("a countersignature of other bytes", countersigned(b"another signature"),
             "its timestamp is not a timestamp of its signature"),
            ("text as the parameters of its signature's algorithm",
             der_changed(signature, SIGNER + (4,), lambda algorithm: algorithm[:1] + [(0x04, TEXT)]),
             "it names an algorithm with parameters, which zel's signing never writes"),
            ("a second certificate with its signer's issuer and serial, first",
             der_changed(signature, CERTIFICATES, lambda c: der_elements(bad_usage) + c),
             "it carries two certificates its signer names"),
            ("its signer's certificate with an INTEGER among its usages",
             der_changed(signature, CERTIFICATES, lambda c: der_elements(bad_usage) + c[1:]),
             "its signer's certificate does not read"),
        ]
        for what, changed, words in refused:
            with self.subTest(what):
                download = self.with_signature(changed)
                with self.assertRaises(authenticode.Malformed) as raised:
                    authenticode.extract(download, Path(tempfile.mkdtemp(dir=self.work)))
                self.assertEqual(str(raised.exception), words)
                status, said = self.attached_from(download)
                self.assertEqual(status, 3, said)
                self.assertIn("the download's signature cannot be attached to the file built here: " + words, said)
                self.assertEqual(self.verdict(download, KEYS / "ca.pem").why, words)
        # Taken, each the form of a signing: a timestamp as the older countersignature, whose authority's
        # certificate rides with the signer's; the root's subject on another key, which only the
        # authority the user names tells from the root.
        lookalike_root = der_changed(with_root, CERTIFICATES, lambda c: c[:2] + der_elements(lookalike))
        for what, changed, why in (
                ("a countersignature of its signature", countersigned(value), "its timestamp is a countersignature,"
                 " the older form, which zel's signing never makes and whose authority the check cannot verify"),
                ("another certificate of its root's subject", lookalike_root,
                 "it carries a certificate in the name of the authority named, other than the authority's")):
            with self.subTest(what):
                download = self.with_signature(changed)
                self.assertEqual(authenticode.extract(download, Path(tempfile.mkdtemp(dir=self.work))), changed)
                self.assertEqual(self.attached_from(download), (0, ""))
                if why:
                    self.assertEqual(self.verdict(download, KEYS / "ca.pem").why, why)
                    self.assertEqual(self.verdict(download, KEYS / "authorities.pem").why, why)

    def test_a_length_in_another_form_than_der_s_is_refused(self):
        # BER allows a length in more bytes than it needs; DER does not, and a reader that takes it may
        # read other bytes than the tools that verify.
        with timestamping.TimestampingAuthority(KEYS) as authority:
            signature = authenticode.extract(self.signed(timestamp=authority.url), self.work)
        # what | where | whether osslsigncode keeps it as given when it attaches it (else it writes it again
        # as DER, and the file holds DER)
        for what, path, kept in (("the signature's own", (), False), ("its signer's version", SIGNER + (0,), False),
                                 ("its timestamp's TSTInfo, inside an OCTET STRING", TOKEN + (2, 1, 0), True)):
            with self.subTest(what):
                changed = der_long(signature, path)
                self.assertNotEqual(changed, signature)
                with self.assertRaises(authenticode.Malformed) as raised:
                    authenticode.one_signature(changed)
                self.assertEqual(str(raised.exception), "not a signature's DER")
                download = self.with_signature(changed)
                if kept:
                    self.assertEqual(self.attached_from(download)[0], 3)
                    self.assertEqual(self.verdict(download, KEYS / "ca.pem").why, "not a signature's DER")
                else:
                    self.assertEqual(authenticode.extract(download, Path(tempfile.mkdtemp(dir=self.work))),
                                     signature)

    def test_an_authority_file_that_holds_no_certificate_verifies_nothing(self):
        signed = self.signed()
        text, cut = self.work / "text.pem", self.work / "cut.pem"
        text.write_text("zel steps certificate authority\n")
        cut.write_bytes((KEYS / "ca.pem").read_bytes()[:-200] + b"\n-----END CERTIFICATE-----\n")
        for authority, why in ((text, "the authority named holds no PEM certificate"),
                               (cut, "the authority named does not read as PEM certificates"),
                               (self.work / "missing.pem",
                                "the authority named cannot be read: No such file or directory")):
            with self.subTest(authority.name):
                self.assertEqual(self.verdict(signed, authority).why, why)

    def test_whatever_its_bytes_a_signature_reads_or_is_malformed(self):
        with timestamping.TimestampingAuthority(KEYS) as authority:
            signature = authenticode.extract(self.signed(timestamp=authority.url), self.work)
        changed = [signature[:size] for size in range(len(signature))]
        changed += [signature[:at] + bytes([byte]) + signature[at + 1:] for at in range(len(signature))
                    for byte in (0x00, 0x80, 0xFF) if signature[at] != byte]
        for each in changed:
            try:
                authenticode.one_signature(each)
            except authenticode.Malformed:
                pass

    def test_a_key_that_is_not_the_certificate_s_is_one_line_naming_both(self):
        with self.assertRaises(runner.Failed) as raised:
            authenticode.check_key(KEYS / "codesign-cert.pem", OTHER / "codesign-key.pem")
        self.assertEqual(str(raised.exception).count("\n"), 0)
        self.assertIn("is not the private key of --authenticode-cert", str(raised.exception))


# -- a set read once, and the runner

class ReadOnce(Scratch):
    def test_a_file_swapped_for_a_link_after_the_listing_is_never_read(self):
        source = self.work / "set"
        source.mkdir()
        (source / "zel_1.0_amd64.deb").write_bytes(b"the package")
        (self.work / "attacker's").write_bytes(b"another package")
        listed = download.Folder.entries

        def swap_after_listing(folder):
            entries = listed(folder)
            os.unlink(source / "zel_1.0_amd64.deb")
            os.symlink(self.work / "attacker's", source / "zel_1.0_amd64.deb")
            return entries

        with unittest.mock.patch.object(download.Folder, "entries", swap_after_listing), \
                self.assertRaises(download.CannotRead) as raised:
            download.copy_set(str(source), str(self.work / "copy"), 1 << 20, 1 << 20)
        self.assertIn("zel_1.0_amd64.deb cannot be opened", str(raised.exception))

    def test_what_a_set_must_not_hold(self):
        def link(folder):
            os.symlink("/etc/passwd", folder / "zel_1.0_amd64.deb")

        def sparse(folder):
            with open(folder / "zel_1.0_amd64.deb", "wb") as file:
                file.truncate(10 << 30)

        def sparse_many(folder):
            # Each below a file's bound, and together past the set's: nothing is copied, as the
            # copies, unlike the sparse files, would take the space.
            for number in range(5):
                with open(folder / ("zel_1.%d_amd64.deb" % number), "wb") as file:
                    file.truncate(60 << 20)

        cases = [("a link", link, "'zel_1.0_amd64.deb' is not a regular file of a release's name (a symbolic link)"),
                 ("a subfolder", lambda f: (f / "sub").mkdir(), "'sub' is not a regular file"),
                 ("an escape in a name", lambda f: (f / "zel\x1b]0;pwned\x07.deb").write_bytes(b""),
                  "'zel\\x1b]0;pwned\\x07.deb' is not a regular file"),
                 ("a 10 GiB sparse file", sparse, "zel_1.0_amd64.deb is 10737418240 bytes, far larger"),
                 ("five sparse files of 60 MiB", sparse_many,
                  "its files hold 314572800 bytes together, far more than any release")]
        for what, change, words in cases:
            with self.subTest(what):
                folder = self.work / what.replace(" ", "-")
                folder.mkdir()
                change(folder)
                started = time.monotonic()
                with self.assertRaises(download.CannotRead) as raised:
                    download.copy_set(str(folder), str(self.work / (folder.name + "-copy")), 64 << 20, 256 << 20)
                self.assertIn(words, str(raised.exception))
                self.assertFalse((self.work / (folder.name + "-copy")).exists())
                self.assertLess(time.monotonic() - started, 10)


class Replacing(Scratch):
    """A folder put in another's place whole, release/sign's and release/repository's last step: a
    signal meanwhile waits until it is done."""

    # A command whose replacing gets SIGTERM as its first rename starts: the worst moment.
    COMMAND = """
import os, signal, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from zelrelease import cli
renaming = Path.rename
def rename(self, target):
    os.kill(os.getpid(), signal.SIGTERM)
    return renaming(self, target)
Path.rename = rename
sys.exit(cli.main(cli.Parser("release/test", "release/test", ""), [],
                  lambda options: cli.replace_folder(sys.argv[2], sys.argv[3]) or 0))
"""

    def test_a_signal_while_replacing_waits_until_it_is_done(self):
        for there in (True, False):
            with self.subTest("over a folder" if there else "where there is none"):
                shutil.rmtree(self.work)
                self.work.mkdir()
                new, old = self.work / "new", self.work / "old"
                new.mkdir()
                (new / "file").write_text("new")
                if there:
                    old.mkdir()
                    (old / "file").write_text("old")
                result = subprocess.run([sys.executable, "-I", "-c", self.COMMAND, str(ROOT / "release"), str(new),
                                         str(old)], capture_output=True, text=True, stdin=subprocess.DEVNULL)
                self.assertEqual((result.returncode, result.stderr), (-15, "release/test: stopped by signal 15\n"))
                self.assertEqual((old / "file").read_text(), "new")
                self.assertEqual(os.listdir(self.work), ["old"])

    def test_a_folder_that_cannot_take_the_place_leaves_it_as_it_was(self):
        old = self.work / "old"
        old.mkdir()
        (old / "file").write_text("old")
        with self.assertRaises(OSError):
            cli.replace_folder(self.work / "no such folder", old)
        self.assertEqual(((old / "file").read_text(), os.listdir(self.work)), ("old", ["old"]))


class Runner(unittest.TestCase):
    def test_a_program_that_prints_past_its_bound_is_ended(self):
        # yes prints for ever: the limit ends it, and what it printed up to then is kept.
        started = time.monotonic()
        result = runner.run(["yes"], output_limit=1 << 20)
        self.assertEqual((result.status, len(result.output), result.truncated, result.timed_out),
                         (None, 1 << 20, True, False))
        self.assertLess(time.monotonic() - started, 10)
        with self.assertRaisesRegex(runner.Failed, "printed more than 16 MiB"):
            runner.checked(["head", "-c", "40000000", "/dev/zero"])

    def test_a_program_past_its_time_is_ended_with_its_group(self):
        started = time.monotonic()
        result = runner.run(["sh", "-c", "sleep 60 & sleep 60"], timeout=1)
        self.assertTrue(result.timed_out)
        self.assertLess(time.monotonic() - started, 10)
        with self.assertRaisesRegex(runner.Failed, "was stopped after 1 seconds"):
            runner.checked(["sleep", "60"], timeout=1)

    def test_a_failure_names_the_command_and_its_last_errors(self):
        with self.assertRaises(runner.Failed) as raised:
            runner.checked(["sh", "-c", "echo 'no space left' >&2; exit 3"])
        self.assertEqual(str(raised.exception), "sh -c 'echo '\"'\"'no space left'\"'\"' >&2; exit 3' exited with"
                                                " status 3:\nno space left")


# -- each command's command line

# A command run as its launcher runs it, with the Debian packages named in its second argument taken
# for not installed.
LACKING = """\
import json, sys
sys.path.insert(0, sys.argv[1])
from zelrelease import needs
lacking = set(json.loads(sys.argv[2]))
have = {name: version for name, version in needs.installed().items() if name not in lacking}
needs.installed = lambda: have
from zelrelease import check, repository, run, sign
command = sys.argv[3]
main = {"check": lambda argv: check.main(argv, sys.argv[4]), "run": lambda argv: run.main(argv, sys.argv[4]),
        "sign": sign.main, "repository": lambda argv: repository.main(argv, sys.argv[1])}[command]
sys.exit(main(sys.argv[5:]))
"""


class Needs(Scratch):
    """What each command needs of Debian 12, checked before any work: what is missing, one line that
    installs it, status 2; the line is the one needs.install_line writes."""

    def lacking(self, packages, command, *argv):
        done = subprocess.run([sys.executable, "-I", "-B", "-c", LACKING, str(ROOT / "release"), json.dumps(packages),
                               command, str(ROOT), *map(str, argv)], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, cwd=self.work)
        return done.returncode, done.stdout, done.stderr

    def test_the_line_that_installs_what_is_missing(self):
        self.assertEqual(needs.install_line(["make"]), "apt-get update && apt-get install --no-install-recommends make")
        self.assertEqual(needs.install_line(["libc6-dev:arm64", "libc6-dev:i386", "make"]),
                         "dpkg --add-architecture arm64 && dpkg --add-architecture i386 && apt-get update && "
                         "apt-get install --no-install-recommends libc6-dev:arm64 libc6-dev:i386 make")

    def test_each_of_release_check_s_packages_missing_in_turn(self):
        folder = self.work / "download"
        folder.mkdir()
        table = targets.load(ROOT / "release/linux-targets")
        installed = needs.installed()
        for package in needs.checking(table):
            with self.subTest(package):
                if package not in installed:
                    self.fail("%s is not installed here, which release/check needs" % package)
                status, out, err = self.lacking([package], "check", folder)
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(err, "release/check: cannot check: missing %s; install it as root: %s\n"
                                 % (package, needs.install_line([package])))

    def test_each_command_says_all_it_lacks_on_one_line(self):
        keys = ["--openpgp-key", KEYS / "openpgp-secret.asc"] if KEYS else ["--openpgp-key", "k"]
        sign_keys = keys + ["--authenticode-key", "k.pem", "--authenticode-cert", "c.pem"]
        site = ["--url", "https://zel.invalid", self.work / "site", self.work]
        cert = ["--openpgp-cert", KEYS / "openpgp-cert.asc"] if KEYS else []
        quick = ["--rebuilders", KEYS / "openpgp-cert.asc", "--require", "1"] if KEYS else None
        # command | its arguments | what it is made to lack | what it says it lacks, in order
        cases = [
            ("run", ["--no-tests"], ["zstd", "make", "libc6-dev:arm64", "wine"], "libc6-dev:arm64 make zstd"),
            ("run", [], ["wine", "make"], "make wine"),
            ("sign", sign_keys + [self.work], ["gpg", "wixl", "make"], "gpg wixl"),
            ("repository", keys + site, ["apt-utils", "createrepo-c", "pacman-package-manager", "rsync"],
             "apt-utils createrepo-c pacman-package-manager"),
        ]
        if quick:
            cases += [
                ("check", quick + [self.work], ["python3", "gpgv", "rpm", "osslsigncode"], "gpgv python3"),
                ("check", quick + cert + [self.work], ["rpm", "osslsigncode"], "rpm"),
                ("check", quick + ["--authenticode-ca", KEYS / "ca.pem", self.work], ["rpm", "openssl"], "openssl"),
            ]
        for command, argv, lacking, said in cases:
            with self.subTest(command=command, lacking=lacking):
                status, out, err = self.lacking(lacking, command, *argv)
                self.assertEqual((status, out), (2, ""), err)
                prefix = "release/check: cannot check: " if command == "check" else "release/%s: " % command
                packages = said.split()
                self.assertEqual(err, "%smissing %s; install %s as root: %s\n" % (
                    prefix, said, "it" if len(packages) == 1 else "them", needs.install_line(packages)))
        self.assertEqual(sorted(os.listdir(self.work)), [])

    def test_a_build_folder_that_is_not_the_user_s_is_found_before_any_build(self):
        place = self.work / "zel-pacman-build"
        place.write_text("a file of the user's")
        with unittest.mock.patch.object(pacman, "PLACE", str(place)):
            self.assertEqual(pacman.cannot_build(), f"{place}, where makepkg builds, is not a folder: remove it")
            place.unlink()
            self.assertIsNone(pacman.cannot_build())
            place.mkdir()
            self.assertIsNone(pacman.cannot_build())
            if os.geteuid() == 0:
                os.chown(place, 4242, 4242)
                self.assertEqual(pacman.cannot_build(), f"{place}, where makepkg builds, is user 4242's: a build of"
                                 " theirs holds it, or left it (they, or root, may remove it)")


class CommandLines(unittest.TestCase):
    COMMANDS = ("run", "check", "sign", "repository", "rpm.py", "msi.py", "pacman.py")

    def test_a_wrong_option_is_one_line_and_status_2_and_help_is_0(self):
        for command in self.COMMANDS:
            with self.subTest(command):
                wrong = subprocess.run([str(ROOT / "release" / command), "--bogus"], capture_output=True, text=True,
                                       stdin=subprocess.DEVNULL)
                self.assertEqual((wrong.returncode, wrong.stdout), (2, ""))
                self.assertEqual(wrong.stderr, f"release/{command}: unknown option --bogus (release/{command} --help"
                                               " says more)\n")
                helped = subprocess.run([str(ROOT / "release" / command), "--help"], capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual((helped.returncode, helped.stderr), (0, ""))
                self.assertTrue(helped.stdout.startswith(f"usage: release/{command} "), helped.stdout)


def without(name):
    """Every test of this module but those of the class NAME."""
    suite = unittest.TestSuite()
    for case in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]):
        suite.addTests(test for test in case if type(test).__name__ != name)
    return suite


if __name__ == "__main__":
    if sys.argv[1:2] == ["--except"]:
        if len(sys.argv) != 3 or not isinstance(globals().get(sys.argv[2]), type):
            sys.exit("usage: release_steps_test.py [CLASS ... | --except CLASS]")
        result = unittest.TextTestRunner(verbosity=1).run(without(sys.argv[2]))
    else:
        result = unittest.main(exit=False, verbosity=1).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        print("release_steps_test.py: skipped, as tools are missing (apt-get install %s): %s" % (
            " ".join(MISSING), "; ".join(sorted({reason for _, reason in result.skipped}))))
        sys.exit(77)
