#!/usr/bin/python3
"""release/run's failures, and its readers of what a build shows.

The failure cases run release/run --no-tests in a scratch clone of this
clone's commit, with a command that fails put first on PATH: release/run
must stop with status 1, name the command and why, and leave no dist/.
They stop before the first build, so each takes seconds. The source step
is tried alone, in clones whose git settings would change what git archive
writes, and the packages' time and changelogs on small fixtures. The readers
are tried on small fixtures. Run: tests/release_run_test.py"""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import unittest
from pathlib import Path
from unittest import mock

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "release"))
from zelrelease import changelog, deb, record, run, toolchain, updates  # noqa: E402
from zelrelease import clone as clone_module  # noqa: E402
from zelrelease.runner import Failed  # noqa: E402
sys.path.insert(0, str(ROOT / "tests"))
from full_folder import full_folder, left  # noqa: E402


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
        # A lookup that fails stops the release; it is not an empty list.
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


class Source(unittest.TestCase):
    """The source tarball is the commit's tree whatever the builder's git
    settings say, so it is the same bytes from every builder."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="zel-release-source."))
        self.addCleanup(shutil.rmtree, self.work)

    def source(self, name, prepare=lambda clone, home: {}):
        """The source tarball that release/run makes in a new clone, after
        PREPARE(clone, home) changed its settings; PREPARE returns variables
        to set."""
        clone, home, dist = self.work / name, self.work / f"{name}-home", self.work / f"{name}-dist"
        subprocess.run(["git", "clone", "--quiet", "--shared", str(ROOT), str(clone)], check=True,
                       stderr=subprocess.DEVNULL)
        home.mkdir()
        dist.mkdir()
        variables = prepare(clone, home)
        with mock.patch.dict(os.environ, dict(HOME=str(home), **variables)):
            env = clone_module.without_redirections(os.environ)
            run.source_tarball(clone, run.git(clone, env, "rev-parse", "HEAD"), "1.0", dist, env)
        return (dist / "zel-1.0.tar.gz").read_bytes()

    def test_the_builders_git_settings_change_no_byte(self):
        def write(path, text):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
            return {}

        other = self.work / "other.git"
        subprocess.run(["git", "init", "--quiet", "--bare", str(other)], check=True)
        cases = [
            ("the clone's info/attributes", lambda c, h: write(c / ".git/info/attributes", "LICENSE export-ignore\n")),
            ("the user's attributes file", lambda c, h: write(h / ".config/git/attributes",
                                                               "LICENSE export-ignore\n")),
            ("the user's attributes file by XDG_CONFIG_HOME",
             lambda c, h: dict(write(h / "xdg/git/attributes", "* export-ignore\n"), XDG_CONFIG_HOME=str(h / "xdg"))),
            ("line ends and a umask in the user's settings",
             lambda c, h: write(h / ".gitconfig", "[core]\n\tautocrlf = true\n\teol = crlf\n"
                                                  "[tar]\n\tumask = 0077\n")),
            ("an attributes file and a filter named in the user's settings",
             lambda c, h: (write(h / "attributes", "*.md filter=upper\n"),
                           write(h / ".gitconfig", f"[core]\n\tattributesFile = {h}/attributes\n"
                                                   "[filter \"upper\"]\n\tsmudge = tr a-z A-Z\n"))[1]),
            ("GIT_DIR naming another repository", lambda c, h: {"GIT_DIR": str(other)}),
        ]
        plain = self.source("plain")
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD^{tree}"], stdout=subprocess.PIPE,
                                text=True, check=True).stdout.strip()
        unpacked = self.work / "unpacked"
        unpacked.mkdir()
        subprocess.run(["tar", "-xzf", "-", "-C", str(unpacked)], input=plain, check=True)
        tree = subprocess.run("git init --quiet && git add --all && git write-tree", shell=True,
                              cwd=unpacked / "zel-1.0", stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        self.assertEqual(tree, commit, "the plain clone's source tarball is not the commit's tree")
        for what, prepare in cases:
            with self.subTest(what):
                self.assertTrue(self.source(what.replace(" ", "-").replace("'", ""), prepare) == plain,
                                f"{what}: another source tarball")


class PackageEpoch(unittest.TestCase):
    """release/package-epoch.cmake: the packages' time is the source's commit's."""

    def test_the_time_of_the_source_folders_commit(self):
        work = Path(tempfile.mkdtemp(prefix="zel-package-epoch."))
        self.addCleanup(shutil.rmtree, work)
        show = work / "show.cmake"
        show.write_text(f'include("{ROOT}/release/package-epoch.cmake")\nmessage("epoch $ENV{{SOURCE_DATE_EPOCH}}")\n')
        # A tarball's tree unpacked, untracked, inside an unrelated repository with a commit of its own.
        unrelated = work / "unrelated"
        subprocess.run(["git", "init", "--quiet", str(unrelated)], check=True)
        (unrelated / "notes").write_text("mine\n")
        env = dict(os.environ, GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@a", GIT_COMMITTER_NAME="a",
                   GIT_COMMITTER_EMAIL="a@a", GIT_COMMITTER_DATE="@1234567890 +0000")
        subprocess.run(["git", "-C", str(unrelated), "add", "notes"], check=True)
        subprocess.run(["git", "-C", str(unrelated), "commit", "--quiet", "-m", "mine"], check=True, env=env)
        unpacked = unrelated / "zel-1.0"
        shutil.copytree(ROOT / "release", unpacked / "release")
        (work / "plain").mkdir()
        ours = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct", "--", "."],
                              stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        without = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
        cases = [
            ("a clone", ROOT, without, 0, f"epoch {ours}"),
            ("a tarball unpacked in another repository", unpacked, without, 1, "needs SOURCE_DATE_EPOCH"),
            ("that repository's own folder", unrelated, without, 0, "epoch 1234567890"),
            ("a folder outside any repository", work / "plain", dict(without, GIT_CEILING_DIRECTORIES=str(work)),
             1, "needs SOURCE_DATE_EPOCH"),
            ("SOURCE_DATE_EPOCH given", unpacked, dict(without, SOURCE_DATE_EPOCH="42"), 0, "epoch 42"),
        ]
        for what, source, env, status, said in cases:
            with self.subTest(what):
                done = subprocess.run(["cmake", f"-DCPACK_ZEL_SOURCE_DIR={source}", "-P", str(show)], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(done.returncode, status, done.stdout)
                self.assertIn(said, done.stdout)


class Changelogs(unittest.TestCase):
    """The Debian and RPM changelogs carry every entry of CHANGELOG.md."""

    TEXT = textwrap.dedent("""\
        # Changes

        What changed.

        ## 1.1 - 2027-02-03

        - A second release, with 100% of
          a change on two lines.

        ## 1.0 - 2026-12-14

        - First release.
        - Another change.
        """)

    def test_every_entry_in_both_changelogs(self):
        entries = changelog.read(self.TEXT)
        self.assertEqual(changelog.debian(entries), textwrap.dedent("""\
            zel (1.1) bookworm; urgency=medium

              * A second release, with 100% of
                a change on two lines.

             -- the zel authors <>  Wed, 03 Feb 2027 00:00:00 +0000

            zel (1.0) bookworm; urgency=medium

              * First release.
              * Another change.

             -- the zel authors <>  Mon, 14 Dec 2026 00:00:00 +0000
            """))
        self.assertEqual(changelog.rpm(entries), textwrap.dedent("""\
            * Wed Feb 03 2027 the zel authors - 1.1-1
            - A second release, with 100%% of
              a change on two lines.

            * Mon Dec 14 2026 the zel authors - 1.0-1
            - First release.
            - Another change.
            """))

    def test_the_projects_changelog_reads_with_an_entry_for_its_version(self):
        version = next(line.split()[2] for line in (ROOT / "CMakeLists.txt").read_text().splitlines()
                       if line.startswith("project(zel VERSION "))
        entries = changelog.load(version, ROOT / "CHANGELOG.md")
        made = changelog.debian(entries) + changelog.rpm(entries)
        for entry in entries:
            self.assertEqual(made.count(f"{entry.version})") + made.count(f"{entry.version}-1\n"), 2)

    def test_what_is_refused(self):
        head = "# Changes\n\n"
        cases = [
            ("no title", "## 1.0 - 2026-12-14\n\n- x\n", "line 1 is not the title"),
            ("no entry", head, "no entry"),
            ("a heading without a date", head + "## 1.0\n\n- x\n", "line 3: not a heading"),
            ("a date that is none", head + "## 1.0 - 2026-02-30\n\n- x\n", "line 3: not a date"),
            ("an entry without a change", head + "## 1.1 - 2027-01-01\n\n## 1.0 - 2026-12-14\n\n- x\n",
             "the entry for 1.1 above has no change"),
            ("the last entry without a change", head + "## 1.0 - 2026-12-14\n", "has no change"),
            ("older first", head + "## 1.0 - 2026-12-14\n\n- x\n\n## 1.1 - 2027-01-01\n\n- y\n",
             "newer than the entry above"),
            ("a version twice", head + "## 1.0 - 2026-12-14\n\n- x\n\n## 1.0 - 2026-12-13\n\n- y\n",
             "a second entry"),
            ("a stray paragraph", head + "## 1.0 - 2026-12-14\n\nSome words.\n", "neither a change"),
            ("a line after a blank one", head + "## 1.0 - 2026-12-14\n\n- x\n\n  y\n", "neither a change"),
            ("a control character", head + "## 1.0 - 2026-12-14\n\n- x\x1b[2J\n", "a control character"),
            ("no last line end", head + "## 1.0 - 2026-12-14\n\n- x", "no line end"),
        ]
        for what, text, reason in cases:
            with self.subTest(what):
                with self.assertRaises(Failed) as raised:
                    changelog.read(text)
                self.assertIn(reason, str(raised.exception))
        changelog_file = Path(tempfile.mkdtemp(prefix="zel-changelog.")) / "CHANGELOG.md"
        self.addCleanup(shutil.rmtree, changelog_file.parent)
        changelog_file.write_text(self.TEXT)
        with self.assertRaises(Failed) as raised:
            changelog.load("1.2", changelog_file)
        self.assertIn("its newest entry is for 1.1, not 1.2", str(raised.exception))


class DebianMaker(unittest.TestCase):
    def test_a_full_temporary_folder(self):
        # A file system with room for the tarball's program unpacked, but
        # not for its copy in the package's tree: one line that names the
        # file, and nothing left in it or the output folder.
        work = Path(tempfile.mkdtemp(prefix="zel-deb-full."))
        self.addCleanup(shutil.rmtree, work)
        small, out = full_folder(self, work / "small", 256 << 10, 100 << 10), work / "out"
        out.mkdir()
        package = work / "zel-1.0-Linux-x86_64.tar.gz"
        with tarfile.open(package, "w:gz") as archive:
            info = tarfile.TarInfo("zel-1.0-Linux-x86_64/bin/zel")
            data = os.urandom(64 * 1024)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
        with mock.patch.object(tempfile, "tempdir", str(small)), self.assertRaises(Failed) as raised:
            deb.make_deb(package, "amd64", "glibc (= 2.36-9)", out, 1700000000)
        self.assertRegex(str(raised.exception),
                         r"^cannot write \S*/zel-deb-[^/\s]+/root/usr/bin/zel: No space left on device$")
        self.assertEqual(left(small), [])
        self.assertEqual(list(out.iterdir()), [])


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
        self.assertEqual(updates.parse_policy(policy), [
            ("base-files", "12.4+deb12u11", "12.4+deb12u15", False),
            ("libc6-dev:arm64", "2.36-9+deb12u15", "2.36-9+deb12u15", True),
            ("local-tool", "1.0", "1.0", False),
            ("pinned", "3.0", "2.9", False)])
        self.assertEqual(updates.problems([]), "")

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
            updates.problems(["base-files"])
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
                backport) printf 'backport:\\n  Installed: 2.9~bpo\\n  Candidate: 2.9~bpo\\n  Version table:\\n *** 2.9~bpo 100\\n        100 /var/lib/dpkg/status\\n     2.5 500\\n        500 http://deb.debian.org/debian bookworm/main amd64 Packages\\n' ;;
                *) printf '%s:\\n  Installed: 1.0\\n  Candidate: 1.0\\n  Version table:\\n *** 1.0 500\\n        500 http://deb.debian.org/debian bookworm/main amd64 Packages\\n        100 /var/lib/dpkg/status\\n' "$package" ;;
                esac
            done
            """)
        depends = (record.Package("base-files", "12.4+deb12u11"), record.Package("libc6-dev:arm64", "2.36-9+deb12u15"))
        with self.assertRaises(Failed) as raised:
            run.check_up_to_date(depends, tests=True)
        self.assertEqual(str(raised.exception).splitlines(), [
            "1 of the Debian packages the release records have updates waiting in apt's lists:",
            "base-files: 12.4+deb12u11 installed, 12.4+deb12u15 waiting",
            "update them first: apt-get update && apt-get upgrade"])
        with contextlib.redirect_stdout(io.StringIO()) as said:
            run.check_up_to_date(depends, tests=False)
        self.assertIn("release/run: warning: 1 of the Debian packages", said.getvalue())
        run.check_up_to_date(depends[1:], tests=True)  # nothing waiting: no refusal
        # A backport, installed by hand from no archive apt knows: no user can install it.
        with self.assertRaises(Failed) as raised:
            run.check_up_to_date(depends[1:] + (record.Package("backport", "2.9~bpo"),), tests=True)
        self.assertEqual(str(raised.exception).splitlines()[:2], [
            "1 of the Debian packages the release records are at a version that no archive apt knows offers"
            " (a backport or a package installed by hand), which no user can install:",
            "backport: 2.9~bpo installed (apt-cache policy backport)"])

    def test_package_fields_of_nothing_is_refused(self):
        with self.assertRaises(Failed):
            toolchain.package_fields([], ["Version"])


if __name__ == "__main__":
    unittest.main()
