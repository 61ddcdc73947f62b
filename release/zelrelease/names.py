"""The plain names of a release's files.

A release's files are named with letters, digits and . _ + ~ -, starting with
a letter or digit: no path, no space, nothing a shell or a terminal reads in
a special way. Every name that the record or SHA256SUMS gives must be one,
and release/check keeps only such names in its cache.
"""

import re

# At most 255 bytes, as a file system allows.
_PLAIN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+~-]{0,254}")


def is_plain(name):
    """Whether NAME (str or bytes) is a plain file name of a release."""
    if isinstance(name, bytes):
        try:
            name = name.decode("ascii")
        except UnicodeDecodeError:
            return False
    return _PLAIN.fullmatch(name) is not None
