"""The table of Linux targets, release/linux-targets.

One row per Linux processor that zel is released for: its Debian
architecture, its machine name (uname -m), the triplet of Debian's cross
compiler, the qemu-user emulator that runs its programs here (- for none),
its release preset, rpm's name for it, and pacman's (- where no Arch Linux
port builds for it). Lines that start with # and blank lines are not rows.
"""

import collections
import re

Target = collections.namedtuple("Target", "arch machine triplet emulator preset rpm_arch pacman_arch")
Target.__doc__ = ("A row of the table; emulator is None where the processor is this machine's, and\n"
                  "pacman_arch where pacman has no name for it.")

_FORMS = (
    ("Debian architecture", re.compile(r"[a-z0-9][a-z0-9-]*")),
    ("machine", re.compile(r"[a-z0-9_]+")),
    ("triplet", re.compile(r"[a-z0-9_]+(-[a-z0-9_]+){2,3}")),
    ("emulator", re.compile(r"-|qemu-[a-z0-9_]+")),
    ("preset", re.compile(r"release-linux(-[a-z0-9]+)?")),
    ("rpm architecture", re.compile(r"[a-z0-9_]+")),
    ("pacman architecture", re.compile(r"-|[a-z0-9_]+")),
)


class Malformed(ValueError):
    """The table is not in its form; str() says where and why."""


def read(text):
    """The rows of the table TEXT (str), in order: a list of Target."""
    rows = []
    for number, line in enumerate(text.split("\n"), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != len(_FORMS):
            raise Malformed("line %d: %d fields, not %d" % (number, len(fields), len(_FORMS)))
        for (what, form), field in zip(_FORMS, fields):
            if not form.fullmatch(field):
                raise Malformed("line %d: not a %s: %r" % (number, what, field))
        target = Target(*[None if what in ("emulator", "pacman architecture") and field == "-" else field
                          for (what, _), field in zip(_FORMS, fields)])
        for earlier in rows:
            for what in ("arch", "machine", "preset", "rpm_arch", "pacman_arch"):
                if getattr(target, what) is not None and getattr(earlier, what) == getattr(target, what):
                    raise Malformed("line %d: a second row for %s" % (number, getattr(target, what)))
        rows.append(target)
    if not rows:
        raise Malformed("no rows")
    return rows


def load(path):
    """The rows of the table in the file PATH."""
    with open(path, encoding="utf-8") as table:
        return read(table.read())
