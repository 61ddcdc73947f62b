"""The folder given to release/check: read, never written, never trusted.

Its entries are listed once, each by its name (bytes, whatever they are) and
kind, without following a link. Only a regular file is ever opened, and it
is opened without following a link, without blocking (so that a FIFO put in
its place cannot hang the check) and without becoming a terminal; then it
must still be the file that was listed, and a regular file, or it is not
read. Nothing is read past a limit that the caller sets.
"""

import os
import stat

# More entries than any release set: such a folder is not read further.
MOST_ENTRIES = 1000

_KINDS = (
    (stat.S_ISREG, "a regular file"), (stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a symbolic link"),
    (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


class CannotRead(Exception):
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
    def __init__(self, path):
        self.path = path
        try:
            self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as error:
            raise CannotRead("%s is not a folder that can be read: %s" % (path, error.strerror)) from None

    def close(self):
        os.close(self.fd)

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
