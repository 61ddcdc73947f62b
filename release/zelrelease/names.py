"""The names of a release's files: what a plain name is, and each file's
name in a set, made from the version and the targets' table.

A release's files are named with letters, digits and . _ + ~ -, starting with
a letter or digit: no path, no space, nothing a shell or a terminal reads in
a special way. Every name that the record or SHA256SUMS gives must be one,
and release/check keeps only such names in its cache.
"""

import re

# At most 255 bytes, as a file system allows.
_PLAIN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+~-]{0,254}")

SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.asc"
PROGRAM = "zel.exe"
# pacman's detached signature of a package, beside it: NAME.sig.
DETACHED = ".sig"
# The download site's folder of a version's rebuilders' attestations, in the version's folder.
ATTESTATIONS = "attestations"


def is_plain(name):
    """Whether NAME (str or bytes) is a plain file name of a release."""
    if isinstance(name, bytes):
        try:
            name = name.decode("ascii")
        except UnicodeDecodeError:
            return False
    return _PLAIN.fullmatch(name) is not None


class Names:
    """The names of the files of a release of VERSION for the Linux targets TABLE (rows of
    release/linux-targets)."""

    def __init__(self, version, table):
        self.version = version
        self.table = list(table)
        self.source = f"zel-{version}.tar.gz"
        self.zip = f"zel-{version}-win64.zip"
        self.msi = f"zel-{version}-win64.msi"
        self.bom = f"zel-{version}.cdx.json"
        self.record = f"zel-{version}.buildinfo"

    def tarball(self, row):
        return f"zel-{self.version}-Linux-{row.machine}.tar.gz"

    def deb(self, row):
        return f"zel_{self.version}_{row.arch}.deb"

    def rpm(self, row):
        return f"zel-{self.version}-1.{row.rpm_arch}.rpm"

    def pacman(self, row):
        """The package for pacman of ROW; None where pacman names no such processor."""
        return f"zel-{self.version}-1-{row.pacman_arch}.pkg.tar.zst" if row.pacman_arch else None

    @property
    def debs(self):
        return [self.deb(row) for row in self.table]

    @property
    def rpms(self):
        return [self.rpm(row) for row in self.table]

    @property
    def pacmans(self):
        return [self.pacman(row) for row in self.table if row.pacman_arch]

    def packages(self):
        """Every file a user installs or unpacks, and the source: all but the record, the bill of
        materials and SHA256SUMS."""
        return ([self.source, self.zip, self.msi] + [self.tarball(row) for row in self.table]
                + self.debs + self.rpms + self.pacmans)

    def unsigned_set(self):
        """Every file of the set that release/run makes, sorted."""
        return sorted(self.packages() + [self.bom, self.record, SUMS])
