"""Whether Debian packages have updates waiting, read offline from apt's lists.

A release records the Debian packages it was built with, and a user who
checks it builds with theirs: a release built with packages that Debian has
since updated links what the user's system no longer has. `apt-cache policy`
reads the lists that the last `apt-get update` fetched: it needs neither the
network nor root, and says for each package the version installed and the
one apt would install (the candidate).
"""

import os

from .commands import run


def pending(packages):
    """(name, installed, candidate) for each of PACKAGES (names as the record writes them, with :arch
    where foreign) whose candidate in apt's lists is not the version installed."""
    if not packages:
        return []
    return parse_policy(run(["apt-cache", "policy", *packages], env=dict(os.environ, LC_ALL="C.UTF-8")))


def parse_policy(text):
    """The packages of `apt-cache policy`'s TEXT whose candidate is not the version installed, as
    (name, installed, candidate); a package apt knows no candidate of ((none)) has nothing waiting."""
    found = []
    name = installed = None
    for line in text.splitlines():
        if line and not line.startswith(" ") and line.endswith(":"):
            name, installed = line[:-1], None
        elif line.startswith("  Installed: "):
            installed = line[len("  Installed: "):]
        elif line.startswith("  Candidate: ") and name is not None:
            candidate = line[len("  Candidate: "):]
            if "(none)" not in (installed, candidate) and installed is not None and candidate != installed:
                found.append((name, installed, candidate))
    return found
