#!/usr/bin/python3 -IB
"""CI's shared shell helpers (.ci/lib.sh), as a check script uses them:
release_version on folders of records, each way a folder is not one set's,
and fail, which stops the script with its one line.

    python3 -I -B tests/ci_lib_test.py    (CTest runs it as CiLib)
"""

import os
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


def run(script, *args):
    done = subprocess.run(["bash", "-c", script, "bash", *args], cwd=ROOT, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


class ReleaseVersion(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="zel-ci-lib-")
        self.addCleanup(scratch.cleanup)
        # A path with a space, as a clone may have.
        self.dist = os.path.join(scratch.name, "my dist")
        os.mkdir(self.dist)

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


if __name__ == "__main__":
    unittest.main()
