"""Text from outside, as it may reach the terminal.

Everything that release/check prints from the download (names, lines of the
record and of SHA256SUMS) or from another program (git, diffoscope, the
build's log) passes through shown(): printable characters stay, a backslash
is doubled, and every other character (control characters, escape
sequences, a carriage return, Unicode's invisible and direction-changing
format characters, bytes that are not UTF-8) is written as an escape, so
that nothing but the check's own line ends reaches the terminal.
"""

from . import names


def _escaped(char):
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8 (surrogateescape)
        return "\\x%02x" % (code - 0xDC00)
    if code < 0x100:
        return "\\x%02x" % code
    if code < 0x10000:
        return "\\u%04x" % code
    return "\\U%08x" % code


def shown(text):
    """TEXT (str or bytes) with every character that is not printable escaped."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for char in text:
        if char == "\\":
            out.append("\\\\")
        elif char.isprintable():
            out.append(char)
        else:
            out.append(_escaped(char))
    return "".join(out)


def shown_name(name):
    """A file name as printed: a plain name as it is, any other quoted and escaped."""
    if names.is_plain(name):
        return name.decode("ascii") if isinstance(name, bytes) else name
    return '"' + shown(name).replace('"', '\\"') + '"'


def said(text):
    """TEXT as it is where it is printable ASCII already (such as a reader's reason, which
    escapes what it quotes), else shown()."""
    if all(" " <= char <= "~" for char in text):
        return text
    return shown(text)
