#!/usr/bin/python3
"""Tests of the RPM maker (release/zelrelease/rpm.py, run alone as
release/rpm.py) on a small tarball and a targets' table of its own (the
real table's rows, and riscv64's where it has none): what the package holds
and says, its licence from release/licences, the same bytes from every
builder, a processor that is a new row of the table, and each way it must
refuse. Needs rpm (rpmbuild). Run: tests/rpm_test.py"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MAKER = ROOT / "release" / "rpm.py"
sys.path.insert(0, str(ROOT / "release"))
from zelrelease import bom, changelog, rpm, targets  # noqa: E402
from zelrelease.runner import Failed  # noqa: E402
sys.path.insert(0, str(ROOT / "tests"))
from full_folder import full_folder, left  # noqa: E402
from linux_tarball import (EPOCH, FILES, LICENSED, NOTICES, REFUSED, RULE, TOP, assert_refused,  # noqa: E402
                           tarball_of, write_tarball)

RISCV64 = "riscv64 riscv64 riscv64-linux-gnu qemu-riscv64 release-linux-riscv64 riscv64 riscv64\n"


def table_text(rows):
    return "".join(" ".join(field or "-" for field in row) + "\n" for row in rows)


def query(package, query_format):
    return subprocess.run(["rpm", "-qp", "--queryformat", query_format, str(package)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, check=True).stdout


class Maker(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="zel-rpm-test."))
        self.addCleanup(shutil.rmtree, self.work)
        self.tarball = self.work / f"{TOP}.tar.gz"
        write_tarball(self.tarball, FILES)
        # The real table's rows, and a processor that is not one of them
        # (riscv64), whether the real table has it or not.
        rows = [row for row in targets.load(ROOT / "release/linux-targets") if row.arch != "riscv64"]
        self.without_riscv64 = self.work / "linux-targets-without-riscv64"
        self.without_riscv64.write_text(table_text(rows))
        self.table = self.work / "linux-targets"
        self.table.write_text(table_text(rows) + RISCV64)

    def make(self, output, arch="x86_64", tarball=None, env=None):
        """Runs the maker as the release does, on the test's table: its status and standard error."""
        done = subprocess.run([sys.executable, str(MAKER), str(tarball or self.tarball), arch, str(output),
                               "--epoch", str(EPOCH), "--table", str(self.table)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
        return done.returncode, done.stderr

    def test_holds_the_tarballs_files_as_rpm_names_them(self):
        status, said = self.make(self.work)
        self.assertEqual((status, said), (0, ""))
        package = self.work / "zel-1.0-1.x86_64.rpm"
        listed = query(package, "[%{FILEMODES:perms} %{FILEUSERNAME} %{FILEGROUPNAME} %{FILEFLAGS:fflags} "
                                "%{FILENAMES}\n]").splitlines()
        self.assertEqual(sorted(listed), [
            "-rw-r--r-- root root d /usr/share/doc/zel/README.md",
            "-rw-r--r-- root root d /usr/share/man/man1/zel.1.gz",
            "-rw-r--r-- root root l /usr/share/licenses/zel/LICENSE",
            "-rw-r--r-- root root l /usr/share/licenses/zel/THIRD-PARTY-NOTICES.txt",
            "-rwxr-xr-x root root  /usr/bin/zel",
            "drwxr-xr-x root root  /usr/share/doc/zel",
            "drwxr-xr-x root root  /usr/share/licenses/zel",
        ])
        self.assertEqual(query(package, "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{BUILDTIME} %{BUILDHOST}|%{LICENSE}"),
                         f"zel 1.0 1 x86_64 {EPOCH} reproducible|{LICENSED}")
        # No dependencies: the program is static, and nothing rpm would find is asked for.
        requires = query(package, "[%{REQUIRENAME}\n]").splitlines()
        self.assertTrue(all(name.startswith("rpmlib(") for name in requires), requires)
        # The program's bytes are the tarball's: rpmbuild neither stripped nor changed them.
        unpacked = self.work / "unpacked"
        unpacked.mkdir()
        cpio = subprocess.run(["rpm2cpio", str(package)], stdout=subprocess.PIPE, check=True).stdout
        subprocess.run(["cpio", "-idm", "--quiet"], input=cpio, cwd=unpacked, check=True)
        self.assertEqual((unpacked / "usr/bin/zel").read_bytes(), FILES["bin/zel"])
        # The manual page as gzip -9n writes it, as the Debian package has it: no name, no time.
        self.assertEqual((unpacked / "usr/share/man/man1/zel.1.gz").read_bytes(),
                         subprocess.run(["gzip", "-9n"], input=FILES["share/man/man1/zel.1"], stdout=subprocess.PIPE,
                                        check=True).stdout)
        # Every entry of CHANGELOG.md, the newest this version's.
        entries = changelog.load("1.0")
        logged = query(package, "[%{CHANGELOGNAME}\n]").splitlines()
        self.assertEqual(logged, [f"the zel authors - {entry.version}-1" for entry in entries])

    def test_the_notices_install_where_documents_are_left_out(self):
        # As dnf does with tsflags=nodocs, in every Fedora and UBI container.
        self.assertEqual(self.make(self.work), (0, ""))
        root = self.work / "root"
        for argv in (["--initdb"], ["--install", "--excludedocs", "--nodeps", "--noscripts",
                                    str(self.work / "zel-1.0-1.x86_64.rpm")]):
            subprocess.run(["rpm", "--root", str(root), "--dbpath", "/var/lib/rpm", *argv], check=True,
                           stderr=subprocess.PIPE)
        self.assertEqual((root / "usr/share/licenses/zel/THIRD-PARTY-NOTICES.txt").read_bytes(),
                         FILES["share/doc/zel/THIRD-PARTY-NOTICES.txt"])
        self.assertTrue((root / "usr/share/licenses/zel/LICENSE").is_file())
        self.assertFalse((root / "usr/share/doc/zel/README.md").exists())

    def test_same_bytes_from_another_builder(self):
        first = self.work / "first"
        # A scratch folder whose path the shell would misread unquoted.
        second = self.work / "second dir 'quoted'"
        first.mkdir()
        second.mkdir()
        self.assertEqual(self.make(first)[0], 0)
        env = dict(os.environ, TZ="XYZ-13:45", LC_ALL="C.UTF-8", TMPDIR=str(second))
        old_umask = os.umask(0o077)
        try:
            self.assertEqual(self.make(second, env=env)[0], 0)
        finally:
            os.umask(old_umask)
        self.assertEqual((first / "zel-1.0-1.x86_64.rpm").read_bytes(),
                         (second / "zel-1.0-1.x86_64.rpm").read_bytes())

    def test_each_processor_by_rpms_name(self):
        # Every row of the test's table but x86_64's, which the others make.
        for row in [row for row in targets.load(self.table) if row.rpm_arch != "x86_64"]:
            with self.subTest(row.rpm_arch):
                tarball = tarball_of(self.work, row.machine)
                self.assertEqual(self.make(tarball.parent, row.rpm_arch, tarball), (0, ""))
                self.assertEqual(query(tarball.parent / f"zel-1.0-1.{row.rpm_arch}.rpm", "%{ARCH}"), row.rpm_arch)

    def test_a_new_row_of_the_table_is_a_processor_rpm_builds_for(self):
        # A new processor is its row: rpm's name comes from the table alone.
        names = rpm.rpm_names(self.table)
        self.assertEqual(names[-1], "riscv64")
        tarball = tarball_of(self.work, "riscv64")
        made = rpm.make_rpm(tarball, "riscv64", tarball.parent, EPOCH, names)
        self.assertEqual(query(made, "%{ARCH}"), "riscv64")
        self.assertEqual(rpm.make_rpm(tarball, "riscv64", tarball.parent, EPOCH, table=self.table), made)
        with self.assertRaises(Failed) as raised:
            rpm.make_rpm(tarball, "riscv64", tarball.parent, EPOCH, table=self.without_riscv64)
        self.assertIn(f"riscv64 is not one of rpm's names for zel's processors in {self.without_riscv64}: x86_64",
                      str(raised.exception))
        # Without a table, the release's.
        self.assertEqual(rpm.rpm_names(), [row.rpm_arch for row in targets.load(ROOT / "release/linux-targets")])

    def test_the_licence_is_release_licences_for_the_parts_the_notices_name(self):
        licences = self.work / "licences"
        licences.write_text("glibc LGPL-2.1-or-later AND BSD-3-Clause\ngcc-[0-9]+ GPL-3.0-or-later WITH "
                            "GCC-exception-3.1\nmusl MIT\nsame LGPL-2.1-or-later AND BSD-3-Clause\n")
        made = rpm.make_rpm(self.tarball, "x86_64", self.work, EPOCH, table=self.table, licences=licences)
        self.assertEqual(query(made, "%{LICENSE}"),
                         "MIT AND LGPL-2.1-or-later AND BSD-3-Clause AND GPL-3.0-or-later WITH GCC-exception-3.1")
        # What the release's own file gives the notices: the bill of materials' licence for each part.
        release = bom.Licences()
        self.assertEqual(bom.program_licence(NOTICES, release), " AND ".join(
            [bom.OWN_LICENCE, release.of("glibc", []), release.of("gcc-12", [])]))
        self.assertEqual(bom.program_licence(NOTICES, release), LICENSED)
        cases = [
            ("a part's licence, once", "(source glibc).\n(source same).\n",
             "MIT AND LGPL-2.1-or-later AND BSD-3-Clause"),
            ("zel's own, once", "(source musl).\n", "MIT"),
            ("a source in a copyright file", f"(source musl).\n{RULE}\n(source glibc).\n", "MIT"),
        ]
        read = bom.Licences(licences)
        for what, notices, expected in cases:
            with self.subTest(what):
                self.assertEqual(bom.program_licence(notices, read), expected)

    def test_the_spec_is_its_template_filled_in(self):
        template = rpm.SPEC.read_text()
        self.assertEqual(sorted(set(rpm.PLACEHOLDER.findall(template))), ["AUTHORS", "LICENSE", "STAGE", "VERSION"])
        self.assertTrue(template.endswith("\n%changelog\n"))
        filled = rpm.spec("A: @VERSION@ @LICENSE@ @VERSION@", {"VERSION": "1.0", "LICENSE": "@VERSION@"})
        self.assertEqual(filled, "A: 1.0 @VERSION@ 1.0")
        for what, text, values, reason in [
                ("a placeholder the maker does not fill", "@VERSION@ @URL@", {"VERSION": "1"},
                 "zel.spec.in has @URL@, which the RPM maker does not fill in"),
                ("a value without its placeholder", "@VERSION@", {"VERSION": "1", "LICENSE": "MIT"},
                 "zel.spec.in has no @LICENSE@"),
        ]:
            with self.subTest(what):
                with self.assertRaises(Failed) as raised:
                    rpm.spec(text, values)
                self.assertEqual(str(raised.exception), reason)

    def test_a_table_that_cannot_be_read(self):
        malformed = self.work / "malformed"
        malformed.write_text(RISCV64 + RISCV64)
        for what, table, reason in [
                ("no table there", self.work / "missing", f"cannot read {self.work / 'missing'}: No such file"),
                ("a malformed table", malformed, f"{malformed}: line 2: a second row for riscv64"),
        ]:
            with self.subTest(what):
                self.table = table
                status, said = self.make(self.work)
                self.assertEqual(status, 1)
                self.assertEqual(said.count("\n"), 1, said)
                self.assertIn(reason, said)
                self.assertEqual(list(self.work.glob("*.rpm*")), [])

    def test_a_full_temporary_folder(self):
        # A file system of 64 KiB, full before the package is made: one
        # line that names the file, and nothing left in it or the output.
        small = full_folder(self, self.work / "small", 64 << 10, 4 << 10)
        big = dict(FILES, **{"bin/zel": os.urandom(64 * 1024)})
        tarball = self.work / "big" / f"{TOP}.tar.gz"
        tarball.parent.mkdir()
        write_tarball(tarball, big)
        status, said = self.make(tarball.parent, tarball=tarball, env=dict(os.environ, TMPDIR=str(small)))
        self.assertEqual(status, 1, said)
        self.assertRegex(said, r"^release/rpm.py: cannot write \S*/zel-rpm-[^/\s]+/.*: No space left on device\n$")
        self.assertEqual(left(small), [])
        self.assertEqual(list(tarball.parent.glob("*.rpm*")), [])

    def test_a_failing_build_step_leaves_its_script_in_the_scratch_folder(self):
        # rpmbuild's own default is /var/tmp, where a failed or stopped build leaves its script.
        fakes = self.work / "fakes"
        fakes.mkdir()
        (fakes / "cp").write_text("#!/bin/sh\necho 'cp: cannot stat' >&2\nexit 1\n")
        (fakes / "cp").chmod(0o755)
        scratch = self.work / "tmp"
        scratch.mkdir()
        status, said = self.make(self.work, env=dict(os.environ, PATH=f"{fakes}:{os.environ['PATH']}",
                                                     TMPDIR=str(scratch)))
        self.assertEqual(status, 1, said)
        self.assertIn("rpmbuild -bb", said)
        self.assertIn("Bad exit status from /proc/self/cwd/tmp/rpm-tmp.", said)
        self.assertNotIn("Traceback", said)
        self.assertEqual(list(scratch.iterdir()), [])
        self.assertEqual(list(self.work.glob("*.rpm*")), [])

    def test_refusals_leave_nothing(self):
        notices = "share/doc/zel/THIRD-PARTY-NOTICES.txt"
        unnamed = dict(FILES, **{notices: b"Third-party notices for zel\n"})
        unknown = dict(FILES, **{notices: NOTICES.replace("source glibc", "source musl").encode()})
        undecodable = dict(FILES, **{notices: b"\xff\xfe notices\n"})
        assert_refused(self, REFUSED + [
            ("a processor not in the table", "sparc64", None, None, "sparc64 is not one of rpm's names"),
            ("notices that name no part", "x86_64", (f"{TOP}.tar.gz", unnamed, TOP, ()), None,
             "THIRD-PARTY-NOTICES.txt names no Debian source package of a part of the program"),
            ("a part that release/licences does not know", "x86_64", (f"{TOP}.tar.gz", unknown, TOP, ()), None,
             "release/licences gives no licence for the Debian source package musl"),
            ("notices that are not text", "x86_64", (f"{TOP}.tar.gz", undecodable, TOP, ()), None,
             "the tarball's THIRD-PARTY-NOTICES.txt is not UTF-8 text"),
        ], os.environ)

    def test_a_temporary_folder_that_rpm_would_misread(self):
        for name in ("100%{_topdir}", "$HOME", "back`quote`", 'double"quote', "back\\slash"):
            with self.subTest(name):
                scratch = self.work / name
                scratch.mkdir()
                status, said = self.make(self.work, env=dict(os.environ, TMPDIR=str(scratch)))
                self.assertEqual(status, 1)
                self.assertIn("has a character that rpmbuild misreads", said)
                self.assertEqual(list(scratch.iterdir()), [])
                self.assertFalse((self.work / "zel-1.0-1.x86_64.rpm").exists())

    def test_nothing_written_in_the_builders_home(self):
        home = self.work / "home"
        home.mkdir()
        self.assertEqual(self.make(self.work, env=dict(os.environ, HOME=str(home))), (0, ""))
        self.assertEqual(list(home.iterdir()), [])

    def test_an_output_folder_that_is_not_one(self):
        blocker = self.work / "file"
        blocker.write_text("mine")
        status, said = self.make(blocker)
        self.assertEqual(status, 1)
        self.assertIn("is not a folder", said)
        self.assertEqual(blocker.read_text(), "mine")


if __name__ == "__main__":
    unittest.main()
