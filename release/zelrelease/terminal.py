"""Text from outside, as it may reach the terminal.

Everything that release/check prints from the download (names, lines of the
record and of SHA256SUMS) or from another program (git, diffoscope, the
build's log) passes through shown(): printable characters stay, a backslash
is doubled, and every other character (control characters, escape
sequences, a carriage return, Unicode's invisible and direction-changing
format characters, bytes that are not UTF-8) is written as an escape, so
that nothing but the check's own line ends reaches the terminal. So is every
character that prints as nothing, or as a blank that is not a space:
Unicode's default-ignorable code points (joiners, variation selectors,
fillers, tags), blank symbols, and a combining mark that has no letter or
digit of the text to sit on (which would join the check's own words), or
that stacks on one beyond a few.
"""

import unicodedata

from . import names

# Unicode's Default_Ignorable_Code_Point (DerivedCoreProperties.txt): shown as nothing.
_IGNORABLE = (
    (0x00AD, 0x00AD), (0x034F, 0x034F), (0x061C, 0x061C), (0x115F, 0x1160), (0x17B4, 0x17B5),
    (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F), (0x3164, 0x3164),
    (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8), (0x1BCA0, 0x1BCA3),
    (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF),
)
# Symbols whose glyph is blank.
_BLANK = {0x2800, 0x1D159}
# Combining marks kept on one letter or digit; more are escaped, as they reach into other lines.
MOST_MARKS = 3


def _escaped(char):
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8 (surrogateescape)
        return "\\x%02x" % (code - 0xDC00)
    if code < 0x100:
        return "\\x%02x" % code
    if code < 0x10000:
        return "\\u%04x" % code
    return "\\U%08x" % code


def _invisible(code):
    return code in _BLANK or any(first <= code <= last for first, last in _IGNORABLE)


def shown(text):
    """TEXT (str or bytes) with every character that is not printable, or prints as nothing, escaped."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    marks = None  # combining marks kept on the last character: None where it is no letter or digit
    for char in text:
        category = unicodedata.category(char)
        if char == "\\":
            out.append("\\\\")
            marks = None
        elif not char.isprintable() or _invisible(ord(char)):
            out.append(_escaped(char))
            marks = None
        elif category in ("Mn", "Me"):
            if marks is None or marks >= MOST_MARKS:
                out.append(_escaped(char))
            else:
                out.append(char)
                marks += 1
        else:
            out.append(char)
            marks = 0 if category[0] in "LN" or category == "Mc" else None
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
