#!/usr/bin/python3 -IBS
"""Makes zel's Windows Installer package from the release's zip, alone:

    release/msi.py ZIP OUTPUT --version VERSION --commit COMMIT --epoch SECONDS

release/run makes it with the same function (zelrelease/msi.py, which says
what the package does); the tests and CI make older packages with this.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from zelrelease import msi  # noqa: E402
from zelrelease.commands import Failed  # noqa: E402


def main(argv):
    parser = argparse.ArgumentParser(prog="release/msi.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("zip", help="the release's zel-<version>-win64.zip")
    parser.add_argument("output", help="the package to write, zel-<version>-win64.msi")
    parser.add_argument("--version", required=True, help="the product version, major.minor[.build]")
    parser.add_argument("--commit", required=True, help="the commit the zip was made from")
    parser.add_argument("--epoch", required=True, type=int, help="the commit's time, seconds since 1970")
    args = parser.parse_args(argv)
    try:
        msi.make_msi(args.zip, args.output, args.version, args.commit, args.epoch)
    except Failed as failure:
        print(f"release/msi.py: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
