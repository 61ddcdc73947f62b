#!/usr/bin/python3 -IBS
"""Makes zel's RPM package for one Linux processor from its release tarball,
alone: release/rpm.py --help. The work is release/zelrelease/rpm.py's,
which release/run calls."""

import os
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from zelrelease import cli, rpm  # noqa: E402

USAGE = "release/rpm.py TARBALL ARCH OUTPUT_DIR --epoch SECONDS [--table FILE]"
DESCRIPTION = """\
Makes zel's RPM package for the processor ARCH from TARBALL, its release
tarball, in OUTPUT_DIR, and prints the package's path.

  ARCH             rpm's name for the tarball's processor, as the targets'
                   table gives it
  --epoch SECONDS  every time in the package, in seconds since 1970
  --table FILE     the targets' table that names the processors (default:
                   release/linux-targets)
"""


def main(argv):
    parser = cli.Parser("release/rpm.py", USAGE, DESCRIPTION)
    parser.add_argument("tarball", type=Path)
    parser.add_argument("arch")
    parser.add_argument("output_dir", type=Path)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--table", type=Path, default=rpm.TABLE)

    def body(args):
        print(rpm.make_rpm(args.tarball, args.arch, args.output_dir, args.epoch, table=args.table))
        return 0

    return cli.main(parser, argv, body)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
