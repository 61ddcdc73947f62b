#!/usr/bin/python3 -IBS
"""Makes zel's Windows Installer package from the release's zip, alone:
release/msi.py --help. release/run makes it with the same function
(zelrelease/msi.py, which says what the package does); the tests and CI
make older packages with this."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from zelrelease import cli, msi  # noqa: E402

USAGE = "release/msi.py ZIP OUTPUT --version VERSION --commit COMMIT --epoch SECONDS"
DESCRIPTION = """\
Makes OUTPUT, zel's Windows Installer package (zel-<version>-win64.msi),
from ZIP, the release's zel-<version>-win64.zip.

  --version VERSION  the product version, major.minor[.build]
  --commit COMMIT    the commit the zip was made from
  --epoch SECONDS    the commit's time, seconds since 1970
"""


def main(argv):
    parser = cli.Parser("release/msi.py", USAGE, DESCRIPTION)
    parser.add_argument("zip")
    parser.add_argument("output")
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--epoch", required=True, type=int)

    def body(args):
        msi.make_msi(args.zip, args.output, args.version, args.commit, args.epoch)
        return 0

    return cli.main(parser, argv, body)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
