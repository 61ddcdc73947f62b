"""The record of the build, zel-<version>.buildinfo: its one writer and its
one strict reader.

The record is one deb822 paragraph in the shape of Debian's .buildinfo
(man deb-buildinfo), with these fields, in this order, each once:

    Format: 1.0
    Source: zel
    Binary: zel
    Version: 1.0
    Git-Commit: <the commit, 40 hexadecimal digits>
    Architecture: source amd64 ... win64
    Build-Architecture: amd64
    Checksums-Md5:
     <md5> <size> <name>            one line for every other file of the set,
    Checksums-Sha1:                 the same files in the same order in all
     <sha1> <size> <name>           three, sorted by name
    Checksums-Sha256:
     <sha256> <size> <name>
    Installed-Build-Depends:
     <package> (= <version>),       sorted; the last line without its comma
     <package> (= <version>)
    Environment:
     SOURCE_DATE_EPOCH="<seconds>"

write() makes these bytes from a Record, and read() takes only bytes that
write() would make: ASCII without control characters or tabs, every line
ending in a line feed, no blank line, no comment, no field that the list
above does not name, each value of its form. So there is one way to read a
record, whatever parser reads it: a carriage return, which some deb822
parsers take for a line end, is refused, as is everything else.
"""

import collections
import hashlib
import re

from . import names
from .lines import numbered

# The largest record read: a release's record is a few kilobytes.
LIMIT = 1 << 20

FIELDS = (
    "Format", "Source", "Binary", "Version", "Git-Commit", "Architecture", "Build-Architecture",
    "Checksums-Md5", "Checksums-Sha1", "Checksums-Sha256", "Installed-Build-Depends", "Environment",
)
_MULTILINE = {"Checksums-Md5", "Checksums-Sha1", "Checksums-Sha256", "Installed-Build-Depends", "Environment"}

# CMake's project(VERSION): one to four numbers without leading zeros.
VERSION = re.compile(r"(0|[1-9][0-9]{0,8})(\.(0|[1-9][0-9]{0,8})){0,3}")
COMMIT = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")
_FORMAT = re.compile(r"[0-9]+\.[0-9]+")
_PACKAGE = re.compile(r"[a-z0-9][a-z0-9+.-]+")
_ARCHITECTURE = re.compile(r"[a-z0-9][a-z0-9-]*")
# Debian's: [epoch:]upstream[-revision], the upstream part starting with a digit.
_DEBIAN_VERSION = re.compile(r"(?:(?:0|[1-9][0-9]*):)?[0-9][A-Za-z0-9.+~-]*(?<!-)")
_DEPENDS_LINE = re.compile(r"(?P<name>[^ :]+)(?::(?P<arch>[^ ]+))? \(= (?P<version>[^ ]+)\)(?P<comma>,?)")
_SIZE = re.compile(r"0|[1-9][0-9]{0,15}")
_EPOCH_LINE = re.compile(r'SOURCE_DATE_EPOCH="(0|[1-9][0-9]{0,18})"')
_HASHES = (("Checksums-Md5", "md5", 32), ("Checksums-Sha1", "sha1", 40), ("Checksums-Sha256", "sha256", 64))
_HEX = {length: re.compile(r"[0-9a-f]{%d}" % length) for _, _, length in _HASHES}

FileSums = collections.namedtuple("FileSums", "name size md5 sha1 sha256")
FileSums.__doc__ = "A file of the set as the record lists it: name, size in bytes, three sums in hexadecimal."

Package = collections.namedtuple("Package", "name version")
Package.__doc__ = "A Debian package of Installed-Build-Depends: name (with :arch where foreign) and version."

Record = collections.namedtuple(
    "Record",
    "version git_commit architectures build_architecture files installed_build_depends source_date_epoch"
    " format source binary",
    defaults=("1.0", "zel", "zel"),
)
Record.__doc__ = """The record's fields: version (str), git_commit (hex str),
architectures (tuple of str), build_architecture (str), files (tuple of
FileSums, sorted by name), installed_build_depends (tuple of Package,
sorted), source_date_epoch (int), format, source and binary."""


class Malformed(ValueError):
    """Bytes that are not a record; line is the first line at fault (1 on), or None."""

    def __init__(self, line, reason):
        super().__init__("line %d: %s" % (line, reason) if line else reason)
        self.line = line
        self.reason = reason


def file_name(version):
    """The record's name in a release of VERSION."""
    return "zel-%s.buildinfo" % version


def version_of_file_name(name):
    """The version that a record's file name NAME (str or bytes) gives, or None."""
    if isinstance(name, bytes):
        try:
            name = name.decode("ascii")
        except UnicodeDecodeError:
            return None
    match = re.fullmatch(r"zel-(.*)\.buildinfo", name)
    return match.group(1) if match and VERSION.fullmatch(match.group(1)) else None


def sums_of(name, data):
    """The FileSums of a file NAME whose bytes are DATA."""
    return FileSums(name, len(data), hashlib.md5(data).hexdigest(), hashlib.sha1(data).hexdigest(),
                    hashlib.sha256(data).hexdigest())


def write(record):
    """The record's bytes, as release/run writes them."""
    lines = [
        "Format: " + record.format,
        "Source: " + record.source,
        "Binary: " + record.binary,
        "Version: " + record.version,
        "Git-Commit: " + record.git_commit,
        "Architecture: " + " ".join(record.architectures),
        "Build-Architecture: " + record.build_architecture,
    ]
    for field, attribute, _ in _HASHES:
        lines.append(field + ":")
        lines.extend(" %s %d %s" % (getattr(f, attribute), f.size, f.name) for f in record.files)
    lines.append("Installed-Build-Depends:")
    depends = [" %s (= %s)" % package for package in record.installed_build_depends]
    lines.extend(line + "," for line in depends[:-1])
    lines.extend(depends[-1:])
    lines.append("Environment:")
    lines.append(' SOURCE_DATE_EPOCH="%d"' % record.source_date_epoch)
    return "".join(line + "\n" for line in lines).encode("ascii")


def _lines(data):
    """DATA's lines, each with its number, once every byte is in the record's alphabet."""
    return numbered(data, LIMIT, "record", Malformed)


def _paragraph(data):
    """The fields of DATA in order: [(name, value, [(number, continuation line)], number)]."""
    fields = []
    for number, line in _lines(data):
        if line == "":
            raise Malformed(number, "a blank line: a record is one paragraph")
        if line.endswith(" "):
            raise Malformed(number, "a space at the end of the line")
        if line.startswith(" "):
            if not fields:
                raise Malformed(number, "a continuation line before any field")
            if line.startswith("  ") or line == " .":
                raise Malformed(number, "not a continuation line of the form release/run writes")
            fields[-1][2].append((number, line[1:]))
            continue
        match = re.fullmatch(r"([A-Za-z][A-Za-z0-9-]*):(?: (.+))?", line)
        if not match:
            if line.startswith("#"):
                raise Malformed(number, "a comment, which a record does not hold")
            if line.startswith("-----BEGIN"):
                raise Malformed(number, "a signature's armour, which a record does not hold")
            raise Malformed(number, "neither a field nor a continuation line")
        fields.append((match.group(1), match.group(2) or "", [], number))
    return fields


def _expect(number, form, value, what):
    if not form.fullmatch(value):
        raise Malformed(number, "not %s: %r" % (what, value))


def read(data):
    """The Record in DATA (bytes); Malformed unless DATA is exactly what write() makes."""
    fields = _paragraph(data)
    seen = {}
    for name, value, continuation, number in fields:
        if name not in FIELDS:
            raise Malformed(number, "a field that release/run does not write: %s" % name)
        if name in seen:
            raise Malformed(number, "a second %s field (the first on line %d)" % (name, seen[name]))
        expected = FIELDS[len(seen)]
        if name != expected:
            raise Malformed(number, "%s where release/run writes %s" % (name, expected))
        seen[name] = number
        if name in _MULTILINE:
            if value:
                raise Malformed(number, "%s has a value on its own line; release/run writes its lines below it" % name)
            if not continuation:
                raise Malformed(number, "%s has no lines" % name)
        elif continuation:
            raise Malformed(continuation[0][0], "%s is a field of one line" % name)
        elif not value:
            raise Malformed(number, "%s has no value" % name)
    if len(seen) < len(FIELDS):
        raise Malformed(None, "no %s field" % FIELDS[len(seen)])
    by_name = {name: (value, continuation, number) for name, value, continuation, number in fields}

    def single(name, form, what):
        value, _, number = by_name[name]
        _expect(number, form, value, what)
        return value

    record_format = single("Format", _FORMAT, "a format version")
    source = single("Source", _PACKAGE, "a Debian source package name")
    binary = single("Binary", _PACKAGE, "a Debian package name")
    version = single("Version", VERSION, "a version of one to four numbers")
    commit = single("Git-Commit", COMMIT, "a commit (40 or 64 lowercase hexadecimal digits)")
    architectures_value, _, number = by_name["Architecture"]
    architectures = tuple(architectures_value.split(" "))
    for architecture in architectures:
        _expect(number, _ARCHITECTURE, architecture, "a list of architectures, one space between each")
    if len(set(architectures)) != len(architectures):
        raise Malformed(number, "an architecture named twice")
    build_architecture = single("Build-Architecture", _ARCHITECTURE, "an architecture")

    files = None
    for field, attribute, length in _HASHES:
        listed = []
        for number, line in by_name[field][1]:
            parts = line.split(" ")
            if len(parts) != 3:
                raise Malformed(number, "not a sum, a size and a file name, one space between each")
            digest, size, name = parts
            _expect(number, _HEX[length], digest, "a sum of %d lowercase hexadecimal digits" % length)
            _expect(number, _SIZE, size, "a size in bytes")
            if not names.is_plain(name):
                raise Malformed(number, "not a plain file name: %r" % name)
            if name == "SHA256SUMS" or version_of_file_name(name) is not None:
                raise Malformed(number, "%s, which the record does not list: it lists every other file" % name)
            if listed and name <= listed[-1][0]:
                raise Malformed(number, "%s, out of order or twice: release/run sorts the names" % name)
            listed.append((name, int(size), digest, number))
        if files is None:
            files = [{"name": name, "size": size, attribute: digest} for name, size, digest, _ in listed]
            continue
        if len(listed) != len(files):
            raise Malformed(by_name[field][2], "%s lists %d files, Checksums-Md5 %d" % (field, len(listed), len(files)))
        for entry, (name, size, digest, number) in zip(files, listed):
            if (name, size) != (entry["name"], entry["size"]):
                raise Malformed(number, "%s %d, where Checksums-Md5 has %s %d" % (name, size, entry["name"], entry["size"]))
            entry[attribute] = digest
    files = tuple(FileSums(**entry) for entry in files)

    depends = []
    depend_lines = by_name["Installed-Build-Depends"][1]
    for index, (number, line) in enumerate(depend_lines):
        match = _DEPENDS_LINE.fullmatch(line)
        if not match:
            raise Malformed(number, "not a package and its exact version, as in 'name (= version),'")
        _expect(number, _PACKAGE, match.group("name"), "a Debian package name")
        if match.group("arch") is not None:
            _expect(number, _ARCHITECTURE, match.group("arch"), "an architecture")
        _expect(number, _DEBIAN_VERSION, match.group("version"), "a Debian version")
        last = index == len(depend_lines) - 1
        if last == bool(match.group("comma")):
            raise Malformed(number, "a comma after the last package" if last else "no comma after the package")
        name = match.group("name") + (":" + match.group("arch") if match.group("arch") else "")
        package = Package(name, match.group("version"))
        if depends and " %s (= %s)" % package <= " %s (= %s)" % depends[-1]:
            raise Malformed(number, "%s, out of order or twice: release/run sorts the packages" % name)
        if any(earlier.name == name for earlier in depends):
            raise Malformed(number, "%s a second time" % name)
        depends.append(package)

    environment = by_name["Environment"][1]
    match = _EPOCH_LINE.fullmatch(environment[0][1])
    if len(environment) != 1 or not match:
        raise Malformed(environment[0][0], 'the environment is one line, SOURCE_DATE_EPOCH="<seconds>"')

    record = Record(version, commit, architectures, build_architecture, files, tuple(depends),
                    int(match.group(1)), record_format, source, binary)
    if write(record) != data:  # What release/run writes, and nothing else: a guard on the rules above.
        raise Malformed(None, "not in the form that release/run writes")
    return record
