"""SHA256SUMS: its one writer and its one strict reader.

Each line is what `sha256sum FILE` prints for a file of the set: 64
lowercase hexadecimal digits, two spaces (text mode, as sha256sum writes by
default) and a plain file name (names.is_plain), then a line feed. release/run
lists every other file of the set, the record last. read() takes only that:
no blank line, no comment, no `*` (binary mode), no backslash-escaped name,
no path, no carriage return, no name twice.
"""

import collections
import hashlib
import re

from . import names
from .lines import numbered

# The largest SHA256SUMS read: a release's is about a kilobyte.
LIMIT = 1 << 20

_LINE = re.compile(r"(?P<sum>[0-9a-f]{64})  (?P<name>.*)")

Line = collections.namedtuple("Line", "sha256 name")
Line.__doc__ = "A line of SHA256SUMS: the file's SHA-256 in lowercase hexadecimal, and its name."


class Malformed(ValueError):
    """Bytes that are not a SHA256SUMS; line is the first line at fault (1 on), or None."""

    def __init__(self, line, reason):
        super().__init__("line %d: %s" % (line, reason) if line else reason)
        self.line = line
        self.reason = reason


def line_of(name, data):
    """The Line of a file NAME whose bytes are DATA."""
    return Line(hashlib.sha256(data).hexdigest(), name)


def write(lines):
    """The bytes of a SHA256SUMS that holds LINES (Line), in their order."""
    return "".join("%s  %s\n" % line for line in lines).encode("ascii")


def _why_not(text):
    """Why a line TEXT (without its line end) is not one that sha256sum writes for a plain name."""
    if text == "":
        return "a blank line"
    if text.startswith("\\"):
        return "a name that sha256sum escaped (a backslash or a line end in it)"
    if text.startswith("#"):
        return "a comment"
    if re.fullmatch(r"[0-9a-fA-F]{64} \*.*", text):
        return "a sum marked binary (' *'): release/run writes text mode, two spaces"
    if re.fullmatch(r"[0-9a-f]{64} [^ ].*", text):
        return "one space between the sum and the name, where sha256sum writes two"
    if re.fullmatch(r"[0-9a-fA-F]{64}  .*", text):
        return "a sum in upper case"
    if re.fullmatch(r"[0-9a-fA-F]+ .*", text):
        return "not a SHA-256 sum (64 hexadecimal digits)"
    return "not a sum, two spaces and a file name"


def read(data):
    """The Lines of DATA (bytes), in order; Malformed unless it is what write() makes."""
    found = []
    seen = {}
    for number, text in numbered(data, LIMIT, "SHA256SUMS", Malformed):
        match = _LINE.fullmatch(text)
        if not match:
            raise Malformed(number, _why_not(text))
        name = match.group("name")
        if not names.is_plain(name):
            raise Malformed(number, "not a plain file name of this folder: %r" % name)
        if name in seen:
            raise Malformed(number, "%s a second time (first on line %d)" % (name, seen[name]))
        seen[name] = number
        found.append(Line(match.group("sum"), name))
    if write(found) != data:  # a guard on the rules above
        raise Malformed(None, "not in the form that sha256sum writes")
    return found
