"""Whether the Debian packages a release records are the archive's own and
up to date, read offline from apt's lists.

A release records the Debian packages it was built with, and a user who
checks it builds with theirs: a release built with packages that Debian has
since updated links what the user's system no longer has, and one built
with a version that no configured archive offers (a backport installed by
hand, a local build) links what no user can install. `apt-cache policy`
reads the lists that the last `apt-get update` fetched: it needs neither the
network nor root, and says for each package the version installed, the one
apt would install (the candidate) and where each version comes from.
"""

import os

from .runner import checked

# Where apt says a version comes from when only the installed package holds it.
_STATUS_FILE = "/var/lib/dpkg/status"


def policy(packages):
    """`apt-cache policy` of PACKAGES (names as the record writes them, with :arch where foreign)."""
    return checked(["apt-cache", "policy", *packages], env=dict(os.environ, LC_ALL="C.UTF-8"))


def problems(packages):
    """Why the packages PACKAGES (names as the record writes them, with :arch where foreign) are not the
    archive's, up to date, as the lines of a message: empty where they are."""
    if not packages:
        return ""
    found = parse_policy(policy(packages))
    # A version that an update replaced has left the archive's lists: waiting, not unoffered.
    waiting = [f"{name}: {installed} installed, {candidate} waiting" for name, installed, candidate, _ in found
               if candidate != installed]
    unoffered = [f"{name}: {installed} installed (apt-cache policy {name})" for name, installed, candidate, offered
                 in found if candidate == installed and not offered]
    lines = []
    if waiting:
        lines += [f"{len(waiting)} of the Debian packages the release records have updates waiting in apt's lists:",
                  *waiting, "update them first: apt-get update && apt-get upgrade"]
    if unoffered:
        lines += [f"{len(unoffered)} of the Debian packages the release records are at a version that no archive"
                  " apt knows offers (a backport or a package installed by hand), which no user can install:",
                  *unoffered, "install the archive's version first: apt-get install --allow-downgrades NAME=VERSION,"
                  " with a VERSION that apt-cache policy NAME lists from an archive"]
    return "\n".join(lines)


def parse_policy(text):
    """(name, installed, candidate, offered) of each installed package of `apt-cache policy`'s TEXT, where
    offered says whether an archive offers the installed version, not only the installed package itself; a
    package whose candidate apt knows none of ((none)) has its installed version as candidate."""
    found = []
    name = installed = candidate = None
    sources = {}
    version = None

    def finish():
        if name is not None and installed not in (None, "(none)"):
            where = sources.get(installed, [])
            offered = any(source != _STATUS_FILE for source in where)
            found.append((name, installed, installed if candidate in (None, "(none)") else candidate, offered))

    for line in text.splitlines():
        if line and not line.startswith(" ") and line.endswith(":"):
            finish()
            name, installed, candidate, sources, version = line[:-1], None, None, {}, None
        elif line.startswith("  Installed: "):
            installed = line[len("  Installed: "):]
        elif line.startswith("  Candidate: "):
            candidate = line[len("  Candidate: "):]
        elif line.startswith("        ") and version is not None:
            # A source of the version above: its priority, then the archive or the status file.
            words = line.split()
            sources[version].append(words[1] if len(words) > 1 else "")
        elif line.startswith("     ") or line.startswith(" *** "):
            version = line[5:].split()[0]
            sources.setdefault(version, [])
    finish()
    return found
