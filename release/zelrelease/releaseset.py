"""A release set as a whole: whether a folder's files make one (whole(),
the one validator, for release/sign, release/repository and the check's
cache), a file's SHA-256, and zel.exe out of the Windows zip.

A whole set is one that release/run made, or release/sign signed: its
SHA256SUMS reads and lists every file but itself and its signature, each
with its sum, and nothing that is not there; among them one record, which
reads, whose version is its name's, and which gives every file but itself,
SHA256SUMS and its signature their sizes and sums.
"""

import collections
import hashlib
import os
import struct
import zipfile

from . import names, record, sums
from .runner import Failed

# Far larger than any file of a release, whose largest is half a megabyte, and than all its files
# together, about ten megabytes: a folder of more is not read, nor copied.
FILE_LIMIT = 64 << 20
SET_LIMIT = 256 << 20
DIRECTORY_LIMIT = 64 << 10
_END, _END_SIZE = b"PK\x05\x06", 22
_ZIP64_LOCATOR, _LOCATOR_SIZE = b"PK\x06\x07", 20

Whole = collections.namedtuple("Whole", "record lines signed")
Whole.__doc__ = "A whole set's record (record.Record), SHA256SUMS lines, and whether SHA256SUMS.asc is among its files."


class NotWhole(Failed):
    """Files that are not a whole release set; str() says why."""


def sha256_of(file, limit=FILE_LIMIT):
    """The SHA-256 (hex) of the binary file object or path FILE, read in blocks, at most LIMIT bytes."""
    if not hasattr(file, "read"):
        with open(file, "rb") as opened:
            return sha256_of(opened, limit)
    digest = hashlib.sha256()
    left = limit
    while left > 0:
        block = file.read(min(1 << 20, left))
        if not block:
            break
        digest.update(block)
        left -= len(block)
    return digest.hexdigest()


def whole(files, read):
    """The Whole of the set whose files are FILES ({name: (size, sha256)}), READ(name) giving a file's
    bytes (its record and SHA256SUMS); NotWhole saying why where they are not one."""
    if len([name for name in files if record.version_of_file_name(name)]) != 1:
        raise NotWhole("holds no one record zel-<version>.buildinfo")
    if names.SUMS not in files:
        raise NotWhole("it has no SHA256SUMS")
    try:
        lines = sums.read(read(names.SUMS))
    except sums.Malformed as error:
        raise NotWhole(f"its SHA256SUMS does not read: {error}") from None
    listed = {line.name: line.sha256 for line in lines}
    unlisted = sorted(set(files) - set(listed) - {names.SUMS, names.SUMS_SIGNATURE})
    if unlisted:
        raise NotWhole(f"{', '.join(unlisted)}: not listed in SHA256SUMS, so not signed")
    missing = sorted(set(listed) - set(files))
    if missing:
        raise NotWhole(f"SHA256SUMS lists {', '.join(missing)}, which the set does not hold")
    for name, digest in sorted(listed.items()):
        if files[name][1] != digest:
            raise NotWhole(f"{name} does not have the sum that SHA256SUMS gives it")
    records = [name for name in listed if record.version_of_file_name(name)]
    if len(records) != 1:
        raise NotWhole(f"SHA256SUMS lists {len(records)} records of the build (zel-<version>.buildinfo), not one")
    try:
        made = record.read(read(records[0]))
    except record.Malformed as error:
        raise NotWhole(f"{records[0]} does not read: {error}") from None
    if made.version != record.version_of_file_name(records[0]):
        raise NotWhole(f"{records[0]} gives the version {made.version}")
    described = {f.name: (f.size, f.sha256) for f in made.files}
    if set(described) != set(listed) - {records[0]}:
        raise NotWhole(f"{records[0]} does not give the files that SHA256SUMS lists")
    for name, (size, digest) in sorted(described.items()):
        if files[name] != (size, digest):
            raise NotWhole(f"{name} does not have the size and sum that {records[0]} gives")
    return Whole(made, lines, names.SUMS_SIGNATURE in files)


def program_member(archive):
    """The zip ARCHIVE's one member that is zel.exe."""
    found = [info for info in archive.infolist() if info.filename.endswith("/" + names.PROGRAM)]
    if len(found) != 1:
        raise Failed(f"the zip holds no one {names.PROGRAM}")
    return found[0]


def _directory_bounded(path):
    """Failed unless the zip at PATH has a central directory of at most DIRECTORY_LIMIT bytes, which
    zipfile reads whole into objects before anything else: a release's is a few hundred."""
    with open(path, "rb") as file:
        size = file.seek(0, os.SEEK_END)
        file.seek(max(0, size - _END_SIZE - 0xFFFF - _LOCATOR_SIZE))
        tail = file.read()
    at = tail.rfind(_END)
    if at < 0 or at + _END_SIZE > len(tail):
        raise zipfile.BadZipFile("no end of its central directory")
    if tail[max(0, at - _LOCATOR_SIZE):at].startswith(_ZIP64_LOCATOR):
        raise zipfile.BadZipFile("a Zip64 archive, which zel's zip is not")
    (directory_size,) = struct.unpack_from("<I", tail, at + 12)
    if directory_size > DIRECTORY_LIMIT:
        raise zipfile.BadZipFile("a central directory of %d bytes, far more than zel's zip has" % directory_size)


def program_of_zip(path, limit=FILE_LIMIT):
    """zel.exe's bytes, from the zip at PATH, at most LIMIT of them; Failed where it cannot be taken."""
    try:
        _directory_bounded(path)
        with zipfile.ZipFile(path) as archive:
            member = program_member(archive)
            if member.file_size > limit:
                raise Failed(f"{path.name if hasattr(path, 'name') else path}: its {names.PROGRAM} is far larger"
                             f" than any {names.PROGRAM}")
            with archive.open(member) as program:
                return program.read(limit + 1)[:limit]
    except (OSError, zipfile.BadZipFile, RuntimeError, ValueError, EOFError) as error:
        raise Failed(f"{getattr(path, 'name', path)}: not a zip that {names.PROGRAM} can be taken from: {error}") from None
