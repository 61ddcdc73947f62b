#!/usr/bin/python3 -IB
"""CI's shared shell helpers (.ci/lib.sh), as a check script uses them:
release_version on folders of records, each way a folder is not one set's;
fail, which stops the script with its one line; expect_ran on a build folder
of a few tests, run by ctest, each way a test that CI must run may not have;
and skip_reasons, why the last run's tests skipped, from ctest's log.

    python3 -I -B tests/ci_lib_test.py    (CTest runs it as CiLib)
"""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# As a check script starts, then what it does after the version.
SCRIPT = """set -euo pipefail
shopt -s inherit_errexit
source .ci/lib.sh
version=$(release_version "$1")
echo "version $version"
"""
RECORD = "Format: 1.0\nSource: zel\nVersion: %s\nArchitecture: source\n"


def scratch_folder(test, name):
    """A folder NAME for TEST alone, removed after it, whose path holds a space, as a clone's may."""
    scratch = tempfile.TemporaryDirectory(prefix="zel-ci-lib-")
    test.addCleanup(scratch.cleanup)
    folder = os.path.join(scratch.name, name)
    os.mkdir(folder)
    return folder


def run(script, *args):
    done = subprocess.run(["bash", "-c", script, "bash", *args], cwd=ROOT, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


class ReleaseVersion(unittest.TestCase):
    def setUp(self):
        self.dist = scratch_folder(self, "my dist")

    def write(self, name, text):
        with open(os.path.join(self.dist, name), "w", encoding="utf-8") as file:
            file.write(text)

    def test_the_version_of_the_one_record(self):
        self.write("zel-1.0~rc1+b.buildinfo", RECORD % "1.0~rc1+b")
        self.write("zel-1.0~rc1+b.cdx.json", "{}")
        self.assertEqual(run(SCRIPT, self.dist), (0, "version 1.0~rc1+b\n", ""))

    def test_each_folder_that_is_not_a_sets(self):
        dist = self.dist
        cases = [
            ("no record", {}, f"{dist} holds no single zel-<version>.buildinfo"),
            ("two records", {"zel-1.0.buildinfo": RECORD % "1.0", "zel-1.1.buildinfo": RECORD % "1.1"},
             f"{dist} holds no single zel-<version>.buildinfo"),
            ("a record that is a folder", {"zel-1.0.buildinfo/": None},
             f"{dist} holds no single zel-<version>.buildinfo"),
            ("no Version field", {"zel-1.0.buildinfo": "Format: 1.0\n"},
             f"{dist}/zel-1.0.buildinfo: its Version field does not name it"),
            ("another version than its name's", {"zel-1.0.buildinfo": RECORD % "1.1"},
             f"{dist}/zel-1.0.buildinfo: its Version field does not name it"),
            ("two Version fields", {"zel-1.0.buildinfo": RECORD % "1.0" + "Version: 1.0\n"},
             f"{dist}/zel-1.0.buildinfo: its Version field does not name it"),
            ("a version that would change a path", {"zel-..buildinfo": RECORD % "."},
             f"{dist}/zel-..buildinfo: its Version field does not name it"),
        ]
        for what, files, said in cases:
            with self.subTest(what):
                for name in os.listdir(dist):
                    path = os.path.join(dist, name)
                    os.rmdir(path) if os.path.isdir(path) else os.unlink(path)
                for name, text in files.items():
                    if text is None:
                        os.mkdir(os.path.join(dist, name))
                    else:
                        self.write(name, text)
                # Stopped at once: nothing of what follows ran.
                self.assertEqual(run(SCRIPT, dist), (1, "", said + "\n"))


class Fail(unittest.TestCase):
    def test_one_line_on_standard_error_and_status_1(self):
        script = "set -euo pipefail\nsource .ci/lib.sh\nfail \"$1:\" 'why'\necho after\n"
        self.assertEqual(run(script, "what"), (1, "", "what: why\n"))


# A build folder's tests, as CTest reads them: one that passes, one that skips by its status where SKIP
# is 77, as a Python test does without what it needs, and one that skips by its words, as GoogleTest's do.
TESTS = r"""add_test(Passes "true")
add_test(SkipsByStatus "sh" "-c" "exit \${SKIP:-0}")
set_tests_properties(SkipsByStatus PROPERTIES SKIP_RETURN_CODE 77)
add_test(SkipsByWords "printf" "words.cpp:3: Skipped\\nneeds strace\\n[  SKIPPED ] 1 test\\n")
set_tests_properties(SkipsByWords PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
"""


class BuildFolder(unittest.TestCase):
    def setUp(self):
        self.build = scratch_folder(self, "my build")
        with open(os.path.join(self.build, "CTestTestfile.cmake"), "w", encoding="utf-8") as file:
            file.write(TESTS)

    def ctest(self, *args, skip=""):
        subprocess.run(["ctest", "--test-dir", self.build, *args], env=dict(os.environ, SKIP=skip),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


class ExpectRan(BuildFolder):
    def expect_ran(self, regex):
        return run("set -euo pipefail\nsource .ci/lib.sh\nexpect_ran \"$1\" \"$2\"\necho after\n",
                   self.build, regex)

    def test_the_tests_named_ran(self):
        self.ctest()
        self.assertEqual(self.expect_ran("^Pass|Status$"),
                         (0, f"{self.build}: each of the 2 tests that CI must run ran, none skipped\nafter\n", ""))

    def test_each_way_a_test_did_not_run(self):
        build = self.build
        # what | the ctest runs before, each its arguments and SKIP | the tests named | what it says
        cases = [
            ("no run", [], "^Passes$", f"{build}: Passes, which CI must run, did not run"),
            ("skipped by its status", [((), "77")], "Status", f"{build}: SkipsByStatus, which CI must run, did not run"),
            ("skipped by its words", [((), "")], "Words", f"{build}: SkipsByWords, which CI must run, did not run"),
            ("run, then skipped in the last run", [((), ""), ((), "77")], "Status",
             f"{build}: SkipsByStatus, which CI must run, was skipped"),
            ("skipped, then not in the last run", [((), "77"), (("-R", "Passes"), "")], "Status",
             f"{build}: SkipsByStatus, which CI must run, did not run"),
            ("not in the last run, which skipped it", [((), ""), (("-R", "Status"), "77")], "Status",
             f"{build}: SkipsByStatus, which CI must run, was skipped"),
            ("a name of no test", [((), "")], "^Nothing$", f"{build}: no test is named by ^Nothing$"),
        ]
        for what, runs, regex, said in cases:
            with self.subTest(what):
                shutil.rmtree(os.path.join(build, "Testing"), ignore_errors=True)
                for args, skip in runs:
                    self.ctest(*args, skip=skip)
                self.assertEqual(self.expect_ran(regex), (1, "", said + "\n"))


class SkipReasons(BuildFolder):
    def skip_reasons(self, then=""):
        return run(f"set -euo pipefail\nsource .ci/lib.sh\n{then}skip_reasons \"$1\"\necho after\n", self.build)

    def test_why_the_last_runs_tests_skipped(self):
        self.ctest()
        self.assertEqual(self.skip_reasons(), (0, "words.cpp:3: Skipped\nneeds strace\nafter\n", ""))

    def test_none_said_why(self):
        # what | the ctest run before | what runs before skip_reasons
        cases = [
            ("none skipped in the last run", ("-R", "Passes"), ""),
            ("skipped, then expect_ran's ctest", (), "expect_ran \"$1\" Passes >/dev/null\n"),
        ]
        for what, args, then in cases:
            with self.subTest(what):
                self.ctest(*args)
                self.assertEqual(self.skip_reasons(then), (1, "", ""))


if __name__ == "__main__":
    unittest.main()
