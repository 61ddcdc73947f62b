"""CHANGELOG.md, the users' changelog, and the package changelogs made from it.

The file is a title, a paragraph, then an entry per version, newest first:

    ## <version> - <YYYY-MM-DD>

    - a change, in one or more lines,
      each further line indented by two spaces

The Debian changelog and the RPM %changelog carry every entry, each with its
version and date, so their history grows with the file; a release's newest
entry must be its version. Anything else in the file is refused, naming the
line, so that no package carries what was not meant as a change.
"""

import collections
import datetime
import re
from pathlib import Path

from .runner import Failed

FILE = Path(__file__).resolve().parent.parent.parent / "CHANGELOG.md"
AUTHORS = "the zel authors"

Entry = collections.namedtuple("Entry", "version date changes")
Entry.__doc__ = "A version's entry: its version, its datetime.date and its changes, each a list of lines."

_HEADING = re.compile(r"## ([0-9][0-9A-Za-z.+~]*) - ([0-9]{4}-[0-9]{2}-[0-9]{2})")
_TEXT = re.compile(r"[^\x00-\x1f\x7f]*\S")


def read(text, name="CHANGELOG.md"):
    """The entries of a changelog's TEXT, newest first."""
    entries = []
    lines = text.split("\n")
    if not lines or lines[0] != "# Changes":
        raise Failed(f"{name}: line 1 is not the title '# Changes'")
    if lines[-1] != "":
        raise Failed(f"{name}: the last line has no line end")
    for number, line in enumerate(lines[1:-1], 2):
        def bad(why):
            return Failed(f"{name}: line {number}: {why}: {line!r}")
        if line.startswith("#"):
            heading = _HEADING.fullmatch(line)
            if not heading:
                raise bad("not a heading '## <version> - <YYYY-MM-DD>'")
            try:
                date = datetime.date.fromisoformat(heading.group(2))
            except ValueError:
                raise bad("not a date") from None
            if entries and not entries[-1].changes:
                raise bad(f"the entry for {entries[-1].version} above has no change")
            if any(entry.version == heading.group(1) for entry in entries):
                raise bad("a second entry for the version")
            if entries and date > entries[-1].date:
                raise bad("newer than the entry above it: the newest entry comes first")
            entries.append(Entry(heading.group(1), date, []))
        elif not line:
            continue
        elif not _TEXT.fullmatch(line) or line != line.rstrip():
            raise bad("a control character, or a space at its end")
        elif not entries:
            continue  # the paragraph under the title
        elif line.startswith("- "):
            entries[-1].changes.append([line[2:]])
        elif line.startswith("  ") and not line.startswith("   ") and entries[-1].changes \
                and lines[number - 2]:
            entries[-1].changes[-1].append(line[2:])
        else:
            raise bad("neither a change '- ...' nor its next line, indented by two spaces")
    if not entries:
        raise Failed(f"{name}: no entry '## <version> - <YYYY-MM-DD>'")
    if not entries[-1].changes:
        raise Failed(f"{name}: the entry for {entries[-1].version} has no change")
    return entries


def load(version, path=FILE):
    """The entries of the changelog file, whose newest must be VERSION's."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise Failed(f"cannot read {path}: {getattr(error, 'strerror', None) or error}") from None
    entries = read(text, path.name)
    if entries[0].version != version:
        raise Failed(f"{path.name}: its newest entry is for {entries[0].version}, not {version}: a release's "
                     f"changes are written first (release/README.md, Making a release)")
    return entries


def debian(entries, distribution="bookworm"):
    """The Debian changelog (man deb-changelog) of ENTRIES: a blank line
    between entries, each change a '  * ' item."""
    blocks = []
    for entry in entries:
        lines = [f"zel ({entry.version}) {distribution}; urgency=medium", ""]
        for change in entry.changes:
            lines += ["  * " + change[0]] + ["    " + more for more in change[1:]]
        when = entry.date.strftime("%a, %d %b %Y") + " 00:00:00 +0000"
        lines += ["", f" -- {AUTHORS} <>  {when}"]
        blocks.append("\n".join(lines) + "\n")
    return "\n".join(blocks)


def rpm(entries, release="1"):
    """The %changelog section's body of ENTRIES, as rpm reads it."""
    blocks = []
    for entry in entries:
        lines = [f"* {entry.date.strftime('%a %b %d %Y')} {AUTHORS} - {entry.version}-{release}"]
        for change in entry.changes:
            lines += ["- " + change[0]] + ["  " + more for more in change[1:]]
        blocks.append("\n".join(lines) + "\n")
    # rpm would take a % for the start of a macro.
    return "\n".join(blocks).replace("%", "%%")
