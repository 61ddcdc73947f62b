#!/usr/bin/python3 -IB
"""The release tools' strict readers (release/zelrelease) on their fixtures.

tests/release-readers/ holds a record and a SHA256SUMS as release/run wrote
them (at commit 6c54f9a), and a table of Linux targets. Each table below
changes a fixture one way that it may be malformed, and names the line that
the reader must blame (None for the whole) and words of its reason. The
well-formed fixtures must read, and the writers must give their bytes back.
Then release/check's smaller parts on fixtures of their own: the escaping of
text for the terminal, the bound on what a program given the download may
write, the cache's lock, and which Debian packages count as installed.

    python3 -I -B tests/release_readers_test.py    (CTest runs it as ReleaseReaders)
"""

import os
import shutil
import sys
import tempfile
import unittest
import unittest.mock
import zipfile

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "release"))

from zelrelease import cache, names, needs, record, releaseset, runner, sums, targets, terminal  # noqa: E402


def fixture(name):
    with open(os.path.join(HERE, "release-readers", name), "rb") as file:
        return file.read()


RECORD = fixture("record.buildinfo")
SUMS = fixture("SHA256SUMS")
TARGETS = fixture("linux-targets").decode()
LIBC = b" libc6-dev (= 2.36-9+deb12u15),"
ZIP_MD5 = b" 40a2410eb41e0d145d4a53100c153c2b 123942 zel-1.0-win64.zip"
CDX_MD5 = b" 789dc58d704f9f667e7cd4a539d1ce90 21961 zel-1.0.cdx.json"
ZIP_SHA256 = b" abf0e69ce5e0e76eabaa81a70729da8f482470684c9ca23ad67efa4a8284308b 123942 zel-1.0-win64.zip"


def line_of(text, data=RECORD):
    """The number of the line of DATA that starts with TEXT."""
    return data[: data.index(text)].count(b"\n") + 1


def replaced(old, new):
    def change(data):
        assert data.count(old) == 1, old
        return data.replace(old, new)
    return change


# What is changed | how | the line to blame (None: the whole) | words of the reason
MALFORMED_RECORDS = [
    ("empty", lambda d: b"", None, "empty"),
    ("larger than any record", lambda d: d + b"#" * record.LIMIT, None, "more than any record"),
    ("a carriage return inside a line", replaced(b"zlib1g (= 1:1.2.13.dfsg-1)\n",
                                                 b"zlib1g (= 1:1.2.13.dfsg-1)\rGit-Commit: " + b"0" * 40 + b"\n"),
     line_of(b" zlib1g"), "carriage return"),
    ("CRLF line ends", lambda d: d.replace(b"\n", b"\r\n"), 1, "carriage return"),
    ("an escape sequence", replaced(b"Version: 1.0\n", b"Version: 1.0\x1b[2J\n"), 4, "control character (\\x1b)"),
    ("a tab", replaced(b"Binary: zel", b"Binary:\tzel"), 3, "control character (\\x09)"),
    ("a NUL", replaced(b"Source: zel", b"Source: zel\x00"), 2, "control character (\\x00)"),
    ("a byte that is not ASCII", replaced(b"Source: zel", b"Source: z\xc3\xa9l"), 2, "not ASCII"),
    ("no line end at the end", lambda d: d[:-1], line_of(b' SOURCE_DATE_EPOCH'), "no line end"),
    ("a blank line between fields", replaced(b"Binary: zel\n", b"Binary: zel\n\n"), 4, "blank line"),
    ("a blank line at the end", lambda d: d + b"\n", line_of(b' SOURCE_DATE_EPOCH') + 1, "blank line"),
    ("a space at a line's end", replaced(b"Binary: zel\n", b"Binary: zel \n"), 3, "space at the end"),
    ("a comment", lambda d: b"# made by hand\n" + d, 1, "comment"),
    ("a signature's armour", lambda d: b"-----BEGIN PGP SIGNED MESSAGE-----\n" + d, 1, "armour"),
    ("a field release/run does not write", replaced(b"Build-Architecture: amd64\n",
                                                     b"Build-Architecture: amd64\nBuild-Date: today\n"),
     8, "does not write: Build-Date"),
    ("a field name in another case", replaced(b"Git-Commit:", b"git-commit:"), 5, "does not write: git-commit"),
    ("a field missing", replaced(b"Binary: zel\n", b""), 3, "Version where release/run writes Binary"),
    ("the last field missing", lambda d: d[: d.index(b"Environment:")], None, "no Environment field"),
    ("a second Git-Commit", replaced(b"Version: 1.0\n", b"Version: 1.0\nGit-Commit: " + b"0" * 40 + b"\n"),
     6, "a second Git-Commit field (the first on line 5)"),
    ("fields out of order", replaced(b"Source: zel\nBinary: zel\n", b"Binary: zel\nSource: zel\n"),
     2, "Binary where release/run writes Source"),
    ("a field without a value", replaced(b"Version: 1.0", b"Version:"), 4, "Version has no value"),
    ("a field of one line continued", replaced(b"Version: 1.0\n", b"Version: 1.0\n 1\n"), 5, "field of one line"),
    ("a value beside a multiline field's name", replaced(b"Checksums-Md5:\n", b"Checksums-Md5: x\n"),
     line_of(b"Checksums-Md5"), "on its own line"),
    ("a continuation line with two spaces", replaced(ZIP_MD5, b" " + ZIP_MD5), line_of(ZIP_MD5), "continuation"),
    ("a version with letters", replaced(b"Version: 1.0", b"Version: 1.0-rc1"), 4, "not a version"),
    ("a version with a leading zero", replaced(b"Version: 1.0", b"Version: 01.0"), 4, "not a version"),
    ("a commit in upper case", replaced(b"Git-Commit: 6c54f9a", b"Git-Commit: 6C54F9A"), 5, "not a commit"),
    ("a short commit", replaced(b"Git-Commit: 6c54f9a243fd2e5dc61e362827239b7218dd29a5",
                                b"Git-Commit: 6c54f9a"), 5, "not a commit"),
    ("two spaces between architectures", replaced(b"source amd64", b"source  amd64"), 6, "list of architectures"),
    ("an architecture twice", replaced(b"source amd64", b"source amd64 amd64"), 6, "architecture named twice"),
    ("a sum in upper case", replaced(ZIP_MD5, ZIP_MD5.upper().replace(b"ZEL-1.0-WIN64.ZIP", b"zel-1.0-win64.zip")),
     line_of(ZIP_MD5), "lowercase hexadecimal"),
    ("a sum of another length", replaced(ZIP_MD5, ZIP_MD5.replace(b"40a2410e", b"40a2410")), line_of(ZIP_MD5),
     "a sum of 32"),
    ("a size with a leading zero", replaced(ZIP_MD5, ZIP_MD5.replace(b" 123942 ", b" 0123942 ")), line_of(ZIP_MD5),
     "not a size"),
    ("a name with a path", replaced(ZIP_MD5, ZIP_MD5.replace(b"zel-1.0-win64.zip", b"../zel-1.0-win64.zip")),
     line_of(ZIP_MD5), "not a plain file name"),
    ("a name with a space", replaced(ZIP_MD5, ZIP_MD5 + b" (1)"), line_of(ZIP_MD5), "a sum, a size and a file name"),
    ("SHA256SUMS among the files", replaced(ZIP_MD5, ZIP_MD5.replace(b"zel-1.0-win64.zip", b"SHA256SUMS")),
     line_of(ZIP_MD5), "lists every other file"),
    ("names out of order", replaced(ZIP_MD5 + b"\n" + CDX_MD5, CDX_MD5 + b"\n" + ZIP_MD5), line_of(ZIP_MD5) + 1,
     "out of order or twice"),
    ("the sums of fewer files in one field", replaced(ZIP_SHA256 + b"\n", b""), line_of(b"Checksums-Sha256"),
     "lists 12 files"),
    ("another size in another field", replaced(ZIP_SHA256, ZIP_SHA256.replace(b" 123942 ", b" 123943 ")),
     line_of(ZIP_SHA256), "where Checksums-Md5 has"),
    ("a package without its comma", replaced(LIBC, LIBC[:-1]), line_of(LIBC), "no comma"),
    ("a comma after the last package", replaced(b" zlib1g (= 1:1.2.13.dfsg-1)\n", b" zlib1g (= 1:1.2.13.dfsg-1),\n"),
     line_of(b" zlib1g"), "comma after the last"),
    ("a bogus version", replaced(LIBC, b" libc6-dev (= 2.36-9+deb12u15 or any),"), line_of(LIBC), "exact version"),
    ("a version of another form", replaced(LIBC, b" libc6-dev (= 2.36_9),"), line_of(LIBC), "not a Debian version"),
    ("another relation than =", replaced(LIBC, b" libc6-dev (>= 2.36-9+deb12u15),"), line_of(LIBC), "exact version"),
    ("a package name in upper case", replaced(LIBC, b" Libc6-dev (= 2.36-9+deb12u15),"), line_of(LIBC),
     "not a Debian package name"),
    ("an invented package out of order", replaced(LIBC, LIBC + b"\n aaa (= 1.0),"), line_of(LIBC) + 1,
     "out of order or twice"),
    ("a package twice", replaced(LIBC, LIBC + b"\n libc6-dev (= 2.36-9+deb12u16),"), line_of(LIBC) + 1,
     "libc6-dev a second time"),
    ("another variable in the environment", replaced(b' SOURCE_DATE_EPOCH="1797238886"', b' TZ="UTC"'),
     line_of(b' SOURCE_DATE_EPOCH'), "SOURCE_DATE_EPOCH"),
    ("two lines of environment", lambda d: d + b' TZ="UTC"\n', line_of(b' SOURCE_DATE_EPOCH'), "one line"),
    ("a time that is not a number", replaced(b'"1797238886"', b'"$(date)"'), line_of(b' SOURCE_DATE_EPOCH'),
     "SOURCE_DATE_EPOCH"),
]

LINE = b"abf0e69ce5e0e76eabaa81a70729da8f482470684c9ca23ad67efa4a8284308b  zel-1.0-win64.zip"

# What is changed | how | the line to blame | words of the reason
MALFORMED_SUMS = [
    ("empty", lambda d: b"", None, "empty"),
    ("larger than any", lambda d: d + LINE * (sums.LIMIT // len(LINE) + 1), None, "more than any"),
    ("a sum marked binary", replaced(LINE, LINE.replace(b"  ", b" *")), 6, "marked binary"),
    ("one space", replaced(LINE, LINE.replace(b"  ", b" ")), 6, "one space"),
    ("a sum in upper case", replaced(LINE, LINE[:64].upper() + LINE[64:]), 6, "upper case"),
    ("a short sum", replaced(LINE, LINE[1:]), 6, "not a SHA-256 sum"),
    ("a name that sha256sum escaped", replaced(LINE, b"\\" + LINE + b"\\nx"), 6, "escaped"),
    ("a name with ../", replaced(LINE, LINE.replace(b"  zel", b"  ../zel")), 6, "not a plain file name"),
    ("an absolute name", replaced(LINE, LINE.replace(b"  zel", b"  /tmp/zel")), 6, "not a plain file name"),
    ("a name in a subfolder", replaced(LINE, LINE.replace(b"  zel", b"  extra/zel")), 6, "not a plain file name"),
    ("a name with a space", replaced(LINE, LINE + b" (1)"), 6, "not a plain file name"),
    ("a name twice", lambda d: d + LINE + b"\n", 15, "a second time (first on line 6)"),
    ("a carriage return", replaced(LINE, LINE + b"\r"), 6, "carriage return"),
    ("an escape sequence", replaced(LINE, LINE + b"\x1b[2J"), 6, "control character (\\x1b)"),
    ("a byte that is not ASCII", replaced(LINE, LINE + b"\xe2\x80\xae"), 6, "not ASCII"),
    ("a blank line", replaced(LINE, LINE + b"\n"), 7, "blank line"),
    ("a comment", lambda d: b"# sums\n" + d, 1, "comment"),
    ("no line end at the end", lambda d: d[:-1], 14, "no line end"),
]

# What is changed | how | words of the reason
MALFORMED_TARGETS = [
    ("no rows", lambda t: "# nothing\n", "no rows"),
    ("a field missing", lambda t: t.replace("qemu-aarch64  release-linux-arm64", "release-linux-arm64"), "6 fields"),
    ("a pacman name missing", lambda t: t.replace("armv7hl   armv7h", "armv7hl"), "6 fields"),
    ("an emulator of another kind", lambda t: t.replace("qemu-arm ", "wine     "), "not a emulator"),
    ("a processor twice", lambda t: t + "arm64 aarch64 aarch64-linux-gnu qemu-aarch64 release-linux-arm64 aarch64 -\n",
     "a second row for arm64"),
    ("a pacman name twice", lambda t: t.replace("ppc64le   powerpc64le", "ppc64le   armv7h"), "a second row for armv7h"),
    ("a pacman name of another form", lambda t: t.replace("armv7hl   armv7h", "armv7hl   armv7-h"),
     "not a pacman architecture"),
]


def expect_each_refused(test, cases, reader, good):
    """Each case of the table, (what, change, line, reason), applied to the
    good bytes, is refused by reader.read on that line, for that reason."""
    for what, change, line, reason in cases:
        with test.subTest(what):
            with test.assertRaises(reader.Malformed) as refused:
                reader.read(change(good))
            test.assertEqual(refused.exception.line, line, str(refused.exception))
            test.assertIn(reason, refused.exception.reason)


class Record(unittest.TestCase):
    def test_the_record_that_release_run_wrote_reads(self):
        read = record.read(RECORD)
        self.assertEqual(read.version, "1.0")
        self.assertEqual(read.git_commit, "6c54f9a243fd2e5dc61e362827239b7218dd29a5")
        self.assertEqual(read.architectures, ("source", "amd64", "arm64", "armhf", "i386", "ppc64el", "win64"))
        self.assertEqual(len(read.files), 13)
        self.assertEqual(read.files[5], record.FileSums(
            "zel-1.0-win64.zip", 123942, "40a2410eb41e0d145d4a53100c153c2b", "13b0b8aab3a3bde25d4caf739083ff3b7163c633",
            "abf0e69ce5e0e76eabaa81a70729da8f482470684c9ca23ad67efa4a8284308b"))
        self.assertIn(record.Package("libc6-dev:arm64", "2.36-9+deb12u15"), read.installed_build_depends)
        self.assertEqual(read.source_date_epoch, 1797238886)

    def test_the_writer_gives_the_same_bytes(self):
        self.assertEqual(record.write(record.read(RECORD)), RECORD)

    def test_the_writer_writes_what_the_reader_reads(self):
        made = record.Record("2.3.4", "a" * 40, ("source", "win64"), "amd64",
                             (record.sums_of("a.zip", b"a"), record.sums_of("b.deb", b"")),
                             (record.Package("gcc-12", "12.2.0-14"),), 0)
        self.assertEqual(record.read(record.write(made)), made)

    def test_each_malformed_record_is_refused_on_its_line(self):
        expect_each_refused(self, MALFORMED_RECORDS, record, RECORD)

    def test_the_name_gives_the_version(self):
        for name, version in (("zel-1.0.buildinfo", "1.0"), (b"zel-1.2.3.4.buildinfo", "1.2.3.4"),
                              ("zel-1.0-rc1.buildinfo", None), ("zel-.buildinfo", None),
                              ("zel-1.0.buildinfo.part", None), (b"zel-1.0\xff.buildinfo", None)):
            with self.subTest(name):
                self.assertEqual(record.version_of_file_name(name), version)


class PackageDifferences(unittest.TestCase):
    """How release/check names the Debian packages the record names otherwise than the build here used."""

    def test_each_difference_named_in_a_few_lines(self):
        from zelrelease.compare import PACKAGE_LINES, package_differences
        here = dict(record.read(RECORD).installed_build_depends)
        many = {"lib%03d" % n: "1.%d" % n for n in range(200)}
        # what | the record's packages | the names that differ | the lines
        cases = [
            ("the same", dict(here), [], []),
            ("one at another version, one invented, one left out",
             dict({k: v for k, v in here.items() if k != "zlib1g"}, **{"base-files": "12.4+deb12u10",
                                                                         "libzel-helper": "1.0-1"}),
             ["base-files", "libzel-helper", "zlib1g"],
             ["base-files: %s here, 12.4+deb12u10 in the record" % here["base-files"],
              "libzel-helper: not used here, 1.0-1 in the record",
              "zlib1g: %s here, not named in the record" % here["zlib1g"]]),
            ("an escape sequence in a name", dict(here, **{"lib\x1b[2J": "1"}), ["lib\x1b[2J"],
             ["lib\\x1b[2J: not used here, 1 in the record"]),
        ]
        for what, there, differ, lines in cases:
            with self.subTest(what):
                self.assertEqual(package_differences(here, there), (differ, lines))
        # Two hundred invented packages: a few lines, the first with versions, then the names.
        differ, lines = package_differences(here, dict(here, **many))
        self.assertEqual(len(differ), 200)
        self.assertEqual(len(lines), PACKAGE_LINES)
        self.assertEqual(lines[0], "lib000: not used here, 1.0 in the record")
        self.assertTrue(lines[-1].startswith("... and %d more: lib%03d lib%03d " % (
            201 - PACKAGE_LINES, PACKAGE_LINES - 1, PACKAGE_LINES)), lines[-1])
        self.assertTrue(lines[-1].endswith(" ..."), lines[-1])
        self.assertLess(len(lines[-1]), 500)


class Sums(unittest.TestCase):
    def test_the_sums_that_release_run_wrote_read(self):
        lines = sums.read(SUMS)
        self.assertEqual(len(lines), 14)
        self.assertEqual(lines[5], sums.Line(LINE[:64].decode(), "zel-1.0-win64.zip"))
        self.assertEqual(lines[-1].name, "zel-1.0.buildinfo")

    def test_the_writer_gives_the_same_bytes(self):
        self.assertEqual(sums.write(sums.read(SUMS)), SUMS)
        self.assertEqual(sums.write([sums.line_of("a", b"")]),
                         b"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  a\n")

    def test_each_malformed_sums_is_refused_on_its_line(self):
        expect_each_refused(self, MALFORMED_SUMS, sums, SUMS)


class Targets(unittest.TestCase):
    def test_the_table_reads(self):
        rows = targets.read(TARGETS)
        self.assertEqual([row.arch for row in rows], ["amd64", "arm64", "armhf", "i386", "ppc64el"])
        self.assertIsNone(rows[0].emulator)
        self.assertEqual(rows[1], targets.Target("arm64", "aarch64", "aarch64-linux-gnu", "qemu-aarch64",
                                                 "release-linux-arm64", "aarch64", "aarch64"))
        self.assertEqual([row.pacman_arch for row in rows], ["x86_64", "aarch64", "armv7h", "i686", "powerpc64le"])

    def test_a_processor_that_pacman_has_no_name_for(self):
        # Any number of rows without one: - is no name, not a name twice.
        rows = targets.read(TARGETS.replace("i686      i686", "i686      -").replace("armv7hl   armv7h", "armv7hl   -"))
        self.assertEqual([row.pacman_arch for row in rows], ["x86_64", "aarch64", None, None, "powerpc64le"])

    def test_each_malformed_table_is_refused(self):
        for what, change, reason in MALFORMED_TARGETS:
            with self.subTest(what):
                with self.assertRaisesRegex(targets.Malformed, reason):
                    targets.read(change(TARGETS))

    def test_the_release_table_reads(self):
        targets.load(os.path.join(os.path.dirname(HERE), "release", "linux-targets"))


class Terminal(unittest.TestCase):
    def test_names_and_text_reach_the_terminal_escaped(self):
        for text, expected in (
                (b"zel_1.0_amd64.deb", "zel_1.0_amd64.deb"),
                (b"zel\x1b[2J\x1b[H.deb", "zel\\x1b[2J\\x1b[H.deb"),
                (b"a\rb\nc\x00", "a\\x0db\\x0ac\\x00"),
                (b"back\\slash", "back\\\\slash"),
                (b"\xff\xfe", "\\xff\\xfe"),
                ("\u202eevil".encode(), "\\u202eevil"),
                ("v0.9\u009b2J".encode(), "v0.9\\x9b2J"),
                ("caf\u00e9".encode(), "caf\u00e9"),
                # Characters that print as nothing, or as a blank that is not a space.
                ("v\u3164\u115f\u1160\uffa0x", "v\\u3164\\u115f\\u1160\\uffa0x"),
                ("a\u2800b\U0001d159c", "a\\u2800b\\U0001d159c"),
                ("a\u034fb\u200bc\u00add\u2060e\ufeff", "a\\u034fb\\u200bc\\xadd\\u2060e\\ufeff"),
                ("v1.0\ufe0f\U000e0100\U000e0041", "v1.0\\ufe0f\\U000e0100\\U000e0041"),
                ("\u061c\u2066\u2069\u180e", "\\u061c\\u2066\\u2069\\u180e"),
                # A combining mark on a letter or digit stays; alone, or stacked high, it is escaped.
                ("cafe\u0301 \u0915\u093f\u0902", "cafe\u0301 \u0915\u093f\u0902"),
                ("\u0301a b \u20dd (\u0338)", "\\u0301a b \\u20dd (\\u0338)"),
                ("e\u0301\u0302\u0303\u0304\u0305", "e\u0301\u0302\u0303\\u0304\\u0305"),
                ("\x1b\u0301", "\\x1b\\u0301")):
            with self.subTest(text):
                self.assertEqual(terminal.shown(text), expected)

    def test_plain_names(self):
        for name, plain in (("zel_1.0_amd64.deb", True), ("zel-1.0-win64.msi", True), ("SHA256SUMS", True),
                            ("../x", False), (".hidden", False), ("a b", False), ("a/b", False), ("", False),
                            (b"\xc3\xa9", False), ("x" * 256, False)):
            with self.subTest(name):
                self.assertEqual(names.is_plain(name), plain)
        self.assertEqual(terminal.shown_name(b'zel "1".deb'), '"zel \\"1\\".deb"')
        self.assertEqual(terminal.said("line 3: a carriage return (\\x0d)"), "line 3: a carriage return (\\x0d)")
        self.assertEqual(terminal.said("a\x1b[2J"), "a\\x1b[2J")


class Scratch(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="release-readers-")
        self.addCleanup(shutil.rmtree, self.folder)


class ProgramOfZip(Scratch):
    """zel.exe out of the Windows zip, where the zip is a release's: zipfile reads a zip's whole central
    directory into objects first, so one far larger than a release's is refused before it does."""

    def zip(self, name, members=(("zel-1.0/zel.exe", b"MZ the program"),), after=b""):
        path = os.path.join(self.folder, name)
        with zipfile.ZipFile(path, "w") as archive:
            for member, data in members:
                archive.writestr(member, data)
        with open(path, "ab") as file:
            file.write(after)
        return path

    def test_the_program_is_taken_out(self):
        self.assertEqual(releaseset.program_of_zip(self.zip("zel.zip")), b"MZ the program")

    def test_what_it_refuses(self):
        many = [("zel-1.0/%05d" % number, b"") for number in range(2000)]
        with open(self.zip("big.zip", many), "rb") as file:
            data = file.read()
        end = data.rindex(b"PK\x05\x06")
        locator = b"PK\x06\x07" + bytes(16)
        zip64 = os.path.join(self.folder, "zip64.zip")
        with open(zip64, "wb") as file:
            file.write(data[:end] + locator + data[end:])
        # what | the zip | words of the refusal
        cases = [
            ("a central directory of 2,000 members", os.path.join(self.folder, "big.zip"),
             "a central directory of 118000 bytes, far more than zel's zip has"),
            ("a Zip64 locator", zip64, "a Zip64 archive"),
            ("no zel.exe", self.zip("none.zip", [("zel-1.0/README.txt", b"")]), "the zip holds no one zel.exe"),
            ("two", self.zip("two.zip", [("a/zel.exe", b""), ("b/zel.exe", b"")]), "the zip holds no one zel.exe"),
            ("not a zip", self.text("text.zip"), "not a zip that zel.exe can be taken from"),
        ]
        for what, path, words in cases:
            with self.subTest(what), self.assertRaises(runner.Failed) as raised:
                releaseset.program_of_zip(path)
            self.assertIn(words, str(raised.exception))

    def text(self, name):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as file:
            file.write(b"not a zip at all\n")
        return path


class Budget(Scratch):
    def test_a_program_writes_within_its_budget_or_is_ended(self):
        # (what the program does, how it is ended for its writing (None: it is not), the largest file it leaves)
        for script, over, largest in (
                ("for i in range(3): open('f%d' % i, 'wb').write(bytes(1 << 20))", None, 1 << 20),
                # one file past its size: stopped there (EFBIG), the program told so
                ("open('big', 'wb').write(bytes(8 << 20))", None, 2 << 20),
                # many files, each within its size, past the folder's bytes
                ("[open('f%d' % i, 'wb').write(bytes(1 << 20)) for i in range(64)]; import time; time.sleep(60)",
                 "more than 16 MiB", 2 << 20),
                # many small files, past the folder's entries
                ("[open('e%d' % i, 'wb').close() for i in range(5000)]; import time; time.sleep(60)", "more than 1000 files", 0)):
            with self.subTest(script):
                where = tempfile.mkdtemp(dir=self.folder)
                budget = runner.Budget(where, 2 << 20, 16 << 20, 1000)
                result = runner.run(["python3", "-c", script], env={}, cwd=where, timeout=60, budget=budget)
                self.assertEqual(result.over_budget, over)
                self.assertFalse(result.timed_out)
                if over is None:
                    self.assertEqual(result.status, 1 if largest > 1 << 20 else 0, result.errors)
                sizes = [os.lstat(os.path.join(where, name)).st_size for name in os.listdir(where)]
                self.assertLessEqual(max(sizes), largest)

    def test_a_folder_that_cannot_be_looked_into_is_past_the_budget(self):
        # Mode 000 stops no root, so the refusal is made as a user's would be.
        os.mkdir(os.path.join(self.folder, "shut"))
        scandir = os.scandir

        def refused(path):
            if path.endswith("shut"):
                raise PermissionError(13, "Permission denied", path)
            return scandir(path)
        budget = runner.Budget(self.folder, 1 << 20, 1 << 20, 100)
        self.assertIsNone(budget.exceeded())
        with unittest.mock.patch.object(runner.os, "scandir", refused):
            self.assertEqual(budget.exceeded(), "a folder that cannot be looked into")


class CacheLock(Scratch):
    def test_a_check_tidies_only_what_no_running_check_writes(self):
        first = cache.Cache(self.folder)
        first.tidy()
        half_written = os.path.join(first.path, ".new-0123456789abcdef")
        os.mkdir(half_written)
        second = cache.Cache(self.folder)
        second.tidy()  # the first still runs: its set stays
        self.assertTrue(os.path.isdir(half_written))
        first.close()
        second.close()
        third = cache.Cache(self.folder)  # the first has ended without storing it: left over
        third.tidy()
        self.assertFalse(os.path.exists(half_written))
        third.close()

    def test_a_lock_file_that_is_not_a_file_is_refused(self):
        os.makedirs(os.path.join(self.folder, cache.FOLDER, cache.LOCK))
        with self.assertRaisesRegex(cache.Refused, r"\.lock is a folder, not a file of release/check's"):
            cache.Cache(self.folder)


class Installed(unittest.TestCase):
    def test_a_package_counts_as_installed_by_its_status_letter(self):
        listing = ("ii \tgit\t1:2.39.5-0+deb12u2\n"
                   "hi \tlibc6-dev\t2.36-9+deb12u15\n"  # on hold
                   "ii \tlibc6-dev:arm64\t2.36-9+deb12u15\n"
                   "rc \tgcc-11\t11.3.0-12\n"  # removed, its configuration kept
                   "iU \tcmake\t3.25.1-1\n"  # unpacked, not configured
                   "un \tzel\t\n")
        self.assertEqual(needs.installed_from(listing, "amd64"), {
            "git": "1:2.39.5-0+deb12u2", "libc6-dev": "2.36-9+deb12u15", "libc6-dev:arm64": "2.36-9+deb12u15"})


if __name__ == "__main__":
    unittest.main()
