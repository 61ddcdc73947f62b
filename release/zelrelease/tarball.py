"""What the Debian and RPM makers share: a Linux release tarball's version,
read from its name, its files unpacked, and documents gzipped one way."""

import re
import tarfile
from pathlib import Path

from .runner import Failed, checked

_NAME = re.compile(r"zel-([0-9][0-9A-Za-z.+~]*)-Linux-[a-z0-9_]+\.tar\.gz")


def version(tarball):
    """The version that a release tarball's name gives, zel-<version>-Linux-<machine>.tar.gz."""
    match = _NAME.fullmatch(Path(tarball).name)
    if not match:
        raise Failed(f"{Path(tarball).name} is not named as a release tarball, zel-<version>-Linux-<machine>.tar.gz")
    return match.group(1)


def unpack(tarball, into):
    """Unpacks a release tarball into the folder INTO: its version and top folder.

    Only files and folders under the top folder that its name gives: no link,
    device or name that could write outside INTO."""
    tarball = Path(tarball)
    found = version(tarball)
    top = tarball.name[: -len(".tar.gz")]
    try:
        archive = tarfile.open(tarball, "r:gz")
        members = archive.getmembers()
    except (OSError, tarfile.TarError, EOFError) as error:
        raise Failed(f"cannot read {tarball}: {getattr(error, 'strerror', None) or error}") from None
    with archive:
        for member in members:
            parts = Path(member.name).parts
            if not (member.isfile() or member.isdir()) or not parts or parts[0] != top or ".." in parts:
                raise Failed(f"{tarball.name}: {member.name} is not a file or folder under {top}/")
        try:
            archive.extractall(into, members=members)
        except (OSError, tarfile.TarError, EOFError) as error:
            raise Failed(f"cannot write {getattr(error, 'filename', None) or into}, unpacking {tarball.name}: "
                         f"{getattr(error, 'strerror', None) or error}") from None
    return found, Path(into) / top


def gzip_n(source, target):
    """SOURCE gzipped into TARGET as Debian's tools and rpm's brp-compress do
    it, gzip -9n: the best compression, no name and no time in the header."""
    try:
        with open(source, "rb") as data, open(target, "wb") as packed:
            checked(["gzip", "-9n"], stdin=data, stdout=packed, text=False)
    except OSError as error:
        raise Failed(f"cannot gzip {source} into {target}: {error.strerror}") from None
