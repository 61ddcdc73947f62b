"""A full file system for the tests of the makers' failures, mounted where a
test asks: a tmpfs of SIZE bytes, filled but for ROOM bytes, unmounted after
the test. Mounting needs root, as CI has; elsewhere the test is skipped, and
says why."""

import os
import shutil
import subprocess
from pathlib import Path

FILLER = "filler"


def full_folder(test, where, size, room):
    """WHERE (a new folder, made here) as a file system of SIZE bytes with ROOM of them free, for the
    unittest.TestCase TEST, which it skips where it cannot be mounted."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        test.skipTest("mounting a small file system needs root")
    where = Path(where)
    where.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", str(where)],
                      stderr=subprocess.DEVNULL).returncode != 0:
        test.skipTest("cannot mount a tmpfs here")
    test.addCleanup(subprocess.run, ["umount", str(where)], check=True)
    (where / FILLER).write_bytes(bytes(size - room))
    return where


def left(where):
    """What the full folder WHERE holds, but its filler: what a failing maker left in it."""
    return sorted(path.name for path in Path(where).iterdir() if path.name != FILLER)
