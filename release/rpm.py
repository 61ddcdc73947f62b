#!/usr/bin/python3 -IBS
"""Makes zel's RPM package for one Linux processor from its release tarball.

    release/rpm.py TARBALL ARCH OUTPUT_DIR --epoch SECONDS

ARCH is rpm's name for the tarball's processor, the last column of
release/linux-targets; every time in the package is SECONDS. The work is
release/zelrelease/rpm.py's, which release/run calls; this command runs it
alone, and prints the package's path.
"""

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from zelrelease import rpm  # noqa: E402
from zelrelease.commands import Failed  # noqa: E402


def main():
    parser = argparse.ArgumentParser(prog="release/rpm.py", description=__doc__.splitlines()[0])
    parser.add_argument("tarball", type=Path)
    parser.add_argument("arch", help="rpm's name for the processor, as release/linux-targets gives it")
    parser.add_argument("output_dir", type=Path)
    parser.add_argument("--epoch", type=int, required=True, help="every time in the package, in seconds")
    args = parser.parse_args()
    try:
        print(rpm.make_rpm(args.tarball, args.arch, args.output_dir, args.epoch))
    except Failed as failure:
        print(f"release/rpm.py: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
