#!/usr/bin/python3 -IBS
"""Makes zel's package for pacman for one Linux processor from its release
tarball, alone: release/pacman.py --help. The work is
release/zelrelease/pacman.py's."""

import os
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from zelrelease import cli, pacman  # noqa: E402

USAGE = "release/pacman.py TARBALL ARCH OUTPUT_DIR --epoch SECONDS"
DESCRIPTION = """\
Makes zel's package for pacman for the processor ARCH from TARBALL, its
release tarball, in OUTPUT_DIR, and prints the package's path.

  ARCH             pacman's name for the tarball's processor, the pacman
                   arch column of release/linux-targets
  --epoch SECONDS  every time in the package, in seconds since 1970
"""


def main(argv):
    parser = cli.Parser("release/pacman.py", USAGE, DESCRIPTION)
    parser.add_argument("tarball", type=Path)
    parser.add_argument("arch")
    parser.add_argument("output_dir", type=Path)
    parser.add_argument("--epoch", type=int, required=True)

    def body(args):
        print(pacman.make_package(args.tarball, pacman.row_for(args.arch), args.output_dir, args.epoch))
        return 0

    return cli.main(parser, argv, body)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
