#!/usr/bin/python3
"""release/run's failures, and its readers of what a build shows.

The failure cases run release/run --no-tests in a scratch clone of this
clone's commit, with a command that fails put first on PATH: release/run
must stop with status 1, name the command and why, and leave no dist/.
They stop before the first build, so each takes seconds. The readers are
tried on small fixtures. Run: tests/release_run_test.py"""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "release"))
from zelrelease import make, record, toolchain, updates  # noqa: E402
from zelrelease.commands import Failed  # noqa: E402


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="zel-release-run-test."))
        cls.clone = cls.work / "zel"
        subprocess.run(["git", "clone", "--quiet", "--shared", str(ROOT), str(cls.clone)], check=True,
                       stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def release_with(self, name, script):
        """release/run --no-tests with a command NAME on PATH ahead of the
        system's, which runs SCRIPT (sh): its status and standard error."""
        fakes = self.work / f"fake-{self._testMethodName}"
        fakes.mkdir()
        fake = fakes / name
        fake.write_text("#!/bin/sh\n" + textwrap.dedent(script))
        fake.chmod(0o755)
        env = dict(os.environ, PATH=f"{fakes}:{os.environ['PATH']}")
        done = subprocess.run([str(self.clone / "release/run"), "--no-tests"], cwd=self.clone, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if os.environ.get("ZEL_TEST_VERBOSE"):
            print(done.stdout[-2000:], done.stderr, sep="\n")
        return done.returncode, done.stderr

    def expect_stopped(self, status, said, *lines):
        self.assertEqual(status, 1, said)
        # What the failing command itself said may come first, as it ran.
        self.assertIn("\nrelease/run: ", "\n" + said)
        for line in lines:
            self.assertIn(line, said)
        self.assertNotIn("Traceback", said)
        self.assertFalse((self.clone / "dist").exists())
        self.assertFalse((self.clone / "dist.partial").exists())

    def test_a_failing_lookup_of_the_files_packages(self):
        # What the shell release/run went on from, with an empty list.
        status, said = self.release_with("dpkg-query", """\
            case $1 in --search) echo 'dpkg-query: error: the database is locked' >&2; exit 2 ;; esac
            exec /usr/bin/dpkg-query "$@"
            """)
        self.expect_stopped(status, said, "dpkg-query --search exited with status 2",
                            "dpkg-query: error: the database is locked")

    def test_a_lookup_that_finds_nothing(self):
        status, said = self.release_with("dpkg-query", """\
            case $1 in --search) exit 0 ;; esac
            exec /usr/bin/dpkg-query "$@"
            """)
        self.expect_stopped(status, said, "no Debian package has these files, which go into the release")

    def test_a_failing_query_of_the_installed_libraries(self):
        status, said = self.release_with("dpkg-query", """\
            case $1 in --show) echo 'dpkg-query: error: out of memory' >&2; exit 2 ;; esac
            exec /usr/bin/dpkg-query "$@"
            """)
        self.expect_stopped(status, said, "exited with status 2", "out of memory")

    def test_a_failing_configure(self):
        status, said = self.release_with("cmake", """\
            case $1 in --preset) echo 'CMake Error: no compiler' >&2; exit 1 ;; esac
            exec /usr/bin/cmake "$@"
            """)
        self.expect_stopped(status, said, "cmake --preset release-linux --fresh", "exited with status 1")


class Readers(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="zel-release-readers."))
        self.addCleanup(shutil.rmtree, self.work)

    def test_linked_files_and_members_from_a_map(self):
        build = self.work / "build dir"
        build.mkdir()
        link_map = build / "zel.map"
        link_map.write_text(textwrap.dedent("""\
            Archive member included to satisfy reference by file (symbol)

            libzel_core.a(run.cpp.o)      CMakeFiles/zel.dir/zel.cpp.o (zel::run())
            /usr/lib/x86_64-linux-gnu/libc.a(printf.o)
                                          libzel_core.a(run.cpp.o) (printf)

            Discarded input sections

            LOAD /usr/lib/gcc/x86_64-linux-gnu/12/../../../x86_64-linux-gnu/rcrt1.o
            LOAD CMakeFiles/zel.dir/zel.cpp.o
            LOAD libzel_core.a
            LOAD /usr/lib/x86_64-linux-gnu/libc.a
            """))
        self.assertEqual(toolchain.linked_files(link_map, build),
                         ["/usr/lib/x86_64-linux-gnu/rcrt1.o", "/usr/lib/x86_64-linux-gnu/libc.a"])
        self.assertEqual(toolchain.archive_members(link_map),
                         ["libzel_core.a(run.cpp.o)", "/usr/lib/x86_64-linux-gnu/libc.a(printf.o)"])

    def test_a_map_that_loaded_nothing_is_refused(self):
        link_map = self.work / "zel.map"
        link_map.write_text("Memory Configuration\n")
        with self.assertRaises(Failed):
            toolchain.linked_files(link_map, self.work)

    def test_make_prerequisites_with_spaces_and_continuations(self):
        deps = self.work / "zel.cpp.o.d"
        deps.write_text("CMakeFiles/zel.dir/zel.cpp.o: /home/me/my\\ clone/zel.cpp \\\n"
                        " /usr/include/stdio.h /usr/include/c++/12/cstdio\n")
        self.assertEqual(toolchain.make_prerequisites([deps]),
                         ["/home/me/my clone/zel.cpp", "/usr/include/stdio.h", "/usr/include/c++/12/cstdio"])

    def test_packages_of_a_file_no_package_has(self):
        stray = self.work / "stray.h"
        stray.write_text("")
        with self.assertRaises(Failed) as raised:
            toolchain.packages_of(["/usr/include/stdio.h", str(stray)])
        self.assertIn(str(stray), str(raised.exception))
        owners = toolchain.packages_of(["/usr/include/stdio.h"])["/usr/include/stdio.h"]
        self.assertTrue(owners and all(owner.startswith("libc6-dev") for owner in owners), owners)

    def test_updates_waiting_in_apt_cache_policy(self):
        # apt-cache policy's answer for: one with an update waiting, a foreign one up to date, one
        # installed from no list apt knows, one not installed, and one pinned below the version installed.
        policy = textwrap.dedent("""\
            base-files:
              Installed: 12.4+deb12u11
              Candidate: 12.4+deb12u15
              Version table:
                 12.4+deb12u15 500
                    500 http://deb.debian.org/debian bookworm/main amd64 Packages
             *** 12.4+deb12u11 100
                    100 /var/lib/dpkg/status
            libc6-dev:arm64:
              Installed: 2.36-9+deb12u15
              Candidate: 2.36-9+deb12u15
              Version table:
             *** 2.36-9+deb12u15 500
                    500 http://deb.debian.org/debian-security bookworm-security/main arm64 Packages
            local-tool:
              Installed: 1.0
              Candidate: (none)
              Version table:
            not-here:
              Installed: (none)
              Candidate: 2.0
            pinned:
              Installed: 3.0
              Candidate: 2.9
            """)
        self.assertEqual(updates.parse_policy(policy),
                         [("base-files", "12.4+deb12u11", "12.4+deb12u15"), ("pinned", "3.0", "2.9")])
        self.assertEqual(updates.pending([]), [])

    def with_apt_cache(self, script):
        """PATH with an apt-cache first that runs SCRIPT (sh), for the rest of the test."""
        fakes = self.work / "fakes"
        fakes.mkdir()
        (fakes / "apt-cache").write_text("#!/bin/sh\n" + textwrap.dedent(script))
        (fakes / "apt-cache").chmod(0o755)
        self.addCleanup(os.environ.__setitem__, "PATH", os.environ["PATH"])
        os.environ["PATH"] = f"{fakes}:{os.environ['PATH']}"

    def test_a_failing_apt_cache_stops_the_release(self):
        self.with_apt_cache("echo 'E: the lists cannot be read' >&2\nexit 100\n")
        with self.assertRaises(Failed) as raised:
            updates.pending(["base-files"])
        self.assertIn("apt-cache policy base-files exited with status 100", str(raised.exception))
        self.assertIn("the lists cannot be read", str(raised.exception))

    def test_a_release_refuses_packages_with_updates_waiting_and_a_trial_warns(self):
        # base-files has an update waiting; every other package is up to date.
        self.with_apt_cache("""\
            [ "$1" = policy ] || exit 100
            shift
            for package; do
                case $package in
                base-files) printf 'base-files:\\n  Installed: 12.4+deb12u11\\n  Candidate: 12.4+deb12u15\\n' ;;
                *) printf '%s:\\n  Installed: 1.0\\n  Candidate: 1.0\\n' "$package" ;;
                esac
            done
            """)
        depends = (record.Package("base-files", "12.4+deb12u11"), record.Package("libc6-dev:arm64", "2.36-9+deb12u15"))
        with self.assertRaises(Failed) as raised:
            make.Release(ROOT, tests=True).check_up_to_date(depends)
        self.assertEqual(str(raised.exception).splitlines(), [
            "1 of the Debian packages the release records have updates waiting in apt's lists:",
            "base-files: 12.4+deb12u11 installed, 12.4+deb12u15 waiting",
            "update them first: apt-get update && apt-get upgrade"])
        with contextlib.redirect_stdout(io.StringIO()) as said:
            make.Release(ROOT, tests=False).check_up_to_date(depends)
        self.assertIn("release/run: warning: 1 of the Debian packages", said.getvalue())
        make.Release(ROOT, tests=True).check_up_to_date(depends[1:])  # nothing waiting: no refusal

    def test_package_fields_of_nothing_is_refused(self):
        with self.assertRaises(Failed):
            toolchain.package_fields([], ["Version"])


if __name__ == "__main__":
    unittest.main()
