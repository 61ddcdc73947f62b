"""A folder from outside (a download, a set to sign or to publish): read,
never written, never trusted.

Its entries are listed once, each by its name (bytes, whatever they are) and
kind, without following a link. Only a regular file is ever opened, and it
is opened without following a link, without blocking (so that a FIFO put in
its place cannot hang the check) and without becoming a terminal; then it
must still be the file that was listed, and a regular file, or it is not
read. Nothing is read past a limit that the caller sets.

copy_set() reads a whole folder so, once, into scratch of the caller's: the
caller then checks, signs and publishes that copy alone, whatever becomes
of the folder meanwhile (a link renamed into place, bytes changed after
they were read).
"""

import hashlib
import os
import stat

from . import names
from .runner import Failed
from .terminal import shown

# More entries than any release set: such a folder is not read further.
MOST_ENTRIES = 1000

_KINDS = (
    (stat.S_ISREG, "a regular file"), (stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a symbolic link"),
    (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


class CannotRead(Failed):
    """The folder, or a file of it, cannot be read; str() says why."""


class TooManyEntries(CannotRead):
    """The folder holds far more entries than any release: a verdict on the folder, not a failure to read it."""


class Entry:
    """An entry of the folder: its name (bytes), kind (words), size and identity."""

    def __init__(self, name, status):
        self.name = name
        self.kind = next((kind for test, kind in _KINDS if test(status.st_mode)), "an entry of unknown kind")
        self.regular = stat.S_ISREG(status.st_mode)
        self.size = status.st_size
        self.identity = (status.st_dev, status.st_ino)


class Folder:
    def __init__(self, path, parent=None):
        """The folder PATH; with PARENT (a Folder), PATH is a subfolder of it, not a link."""
        self.path = path if parent is None else os.path.join(parent.path, path)
        try:
            self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC |
                              (0 if parent is None else os.O_NOFOLLOW), dir_fd=None if parent is None else parent.fd)
        except OSError as error:
            raise CannotRead("%s is not a folder that can be read: %s" % (self.path, error.strerror)) from None

    def close(self):
        os.close(self.fd)

    def is_folder(self, other):
        """Whether OTHER (a Folder) is this very folder, by another path."""
        mine, theirs = os.fstat(self.fd), os.fstat(other.fd)
        return (mine.st_dev, mine.st_ino) == (theirs.st_dev, theirs.st_ino)

    def entries(self):
        """Every entry directly in the folder, sorted by name."""
        found = []
        with os.scandir(self.fd) as listing:
            for item in listing:
                name = os.fsencode(item.name)
                try:
                    status = os.stat(item.name, dir_fd=self.fd, follow_symlinks=False)
                except OSError as error:
                    raise CannotRead("%r cannot be examined: %s" % (name, error.strerror)) from None
                found.append(Entry(name, status))
                if len(found) > MOST_ENTRIES:
                    raise TooManyEntries("the folder holds more than %d entries, far more than any release"
                                         % MOST_ENTRIES)
        return sorted(found, key=lambda entry: entry.name)

    def open(self, entry):
        """A binary file object of ENTRY, a regular file, if it still is the one listed."""
        try:
            fd = os.open(entry.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,
                         dir_fd=self.fd)
        except OSError as error:
            raise CannotRead("cannot be opened: %s" % error.strerror) from None
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode) or (status.st_dev, status.st_ino) != entry.identity:
            os.close(fd)
            raise CannotRead("changed since the folder was listed")
        return os.fdopen(fd, "rb")

    def read(self, entry, limit):
        """ENTRY's bytes, at most LIMIT + 1 of them (more than LIMIT tells a file too large)."""
        with self.open(entry) as file:
            return file.read(limit + 1)


class Bounded:
    """A file object that reads at most LIMIT bytes of FILE."""

    def __init__(self, file, limit):
        self.file = file
        self.left = limit

    def read(self, size=-1):
        if self.left <= 0:
            return b""
        size = self.left if size is None or size < 0 else min(size, self.left)
        block = self.file.read(size)
        self.left -= len(block)
        return block


def copy_set(path, into, limit, total):
    """Every file of the folder PATH, read once into the new folder INTO: {name: (size, sha256)}.
    CannotRead where the folder holds anything but regular files of plain names, a file larger than
    LIMIT bytes or files of more than TOTAL together (so nothing is copied), or one that changes
    while it is read."""
    folder = Folder(path)
    try:
        entries = folder.entries()
        for entry in entries:
            if not entry.regular or not names.is_plain(entry.name):
                raise CannotRead("%s: '%s' is not a regular file of a release's name (%s); a set holds those alone"
                                 % (shown(path), shown(entry.name), entry.kind))
            if entry.size > limit:
                raise CannotRead("%s: %s is %d bytes, far larger than any file of a release" % (
                    shown(path), entry.name.decode("ascii"), entry.size))
        size = sum(entry.size for entry in entries)
        if size > total:
            raise CannotRead("%s: its files hold %d bytes together, far more than any release" % (shown(path), size))
        os.mkdir(into, 0o700)
        copied = {}
        for entry in entries:
            name = entry.name.decode("ascii")
            digest = hashlib.sha256()
            size = 0
            try:
                source = folder.open(entry)
            except CannotRead as error:
                raise CannotRead("%s: %s %s" % (shown(path), name, error)) from None
            with source, open(os.path.join(into, name), "xb") as target:
                for block in iter(lambda: source.read(1 << 20), b""):
                    size += len(block)
                    if size > entry.size:
                        break
                    digest.update(block)
                    target.write(block)
            if size != entry.size:
                raise CannotRead("%s: %s changed while it was read" % (shown(path), name))
            copied[name] = (size, digest.hexdigest())
        return copied
    except CannotRead:
        raise
    except OSError as error:
        raise CannotRead("%s: cannot be read: %s" % (shown(path), error.strerror)) from None
    finally:
        folder.close()
