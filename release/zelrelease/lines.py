"""The lines of the release's strict text files, the record and SHA256SUMS:
printable ASCII and line feeds only, every line ended, and no larger than
the file ever is. One alphabet, so that every parser reads the same lines."""


def numbered(data, limit, what, malformed):
    """DATA's lines (str), each with its number from 1; malformed(line, reason)
    is raised for the first byte or line out of form. WHAT names the file."""
    if len(data) > limit:
        raise malformed(None, "%d bytes, more than any %s (at most %d)" % (len(data), what, limit))
    if not data:
        raise malformed(None, "empty")
    for offset, byte in enumerate(data):
        if byte == 0x0A or 0x20 <= byte <= 0x7E:
            continue
        line = data.count(b"\n", 0, offset) + 1
        if byte == 0x0D:
            raise malformed(line, "a carriage return (\\x0d), which some parsers take for a line end")
        if byte < 0x20 or byte == 0x7F:
            raise malformed(line, "a control character (\\x%02x)" % byte)
        raise malformed(line, "a byte that is not ASCII (\\x%02x)" % byte)
    if not data.endswith(b"\n"):
        raise malformed(data.count(b"\n") + 1, "the last line has no line end")
    return list(enumerate(data[:-1].decode("ascii").split("\n"), 1))
