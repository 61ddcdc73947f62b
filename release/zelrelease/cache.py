"""The user's cache of sets built here: $XDG_CACHE_HOME/zel-release-check,
else ~/.cache/zel-release-check.

The check makes the folder, with mode 0700, and refuses it when another user
owns it or others can write it. It holds one folder per commit, named by
the commit, holding the plain names of the set built from it and nothing
else: no link, no folder, no file of another's. A set is stored whole or
not at all: its files are written, each under a temporary name and renamed,
into a new folder of its own, which then takes the commit's name. Every
step is taken through a descriptor of the folder it is in, never by a path
that a link could turn elsewhere.

Checks may run at once, each holding a shared lock (flock) on the folder's
file .lock for as long as it uses the cache; only a check that can take the
lock alone tidies what an interrupted check left, so that none removes the
set that another is writing.

A set is kept for what it is: the check uses it only where its own record
and SHA256SUMS read, every file has the sum they give, it was built from the
commit asked for, and the Debian packages installed now are those it was
built with; otherwise it builds again.
"""

import fcntl
import os
import secrets
import shutil
import stat

from . import names, releaseset

FOLDER = "zel-release-check"
LOCK = ".lock"


class Refused(Exception):
    """A cache that the check will not use; str() says why and what to do."""


def root(environ=None):
    """The user's cache folder: $XDG_CACHE_HOME where it is an absolute path, else ~/.cache."""
    environ = os.environ if environ is None else environ
    configured = environ.get("XDG_CACHE_HOME", "")
    if os.path.isabs(configured):
        return configured
    home = environ.get("HOME") or os.path.expanduser("~")
    return os.path.join(home, ".cache")


def _refuse_unless_own(status, where, what="folder"):
    if status.st_uid != os.geteuid():
        raise Refused("%s is owned by another user (uid %d): release/check keeps its sets only in a %s of"
                      " your own" % (where, status.st_uid, what))
    if status.st_mode & 0o022:
        raise Refused("others can write %s (mode %04o): remove it, and release/check makes it again,"
                      " writable by you alone" % (where, stat.S_IMODE(status.st_mode)))


def _kind(mode):
    for test, kind in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISREG, "a file")):
        if test(mode):
            return kind
    return "something that is not a file"


class KeptSet:
    """A set in the cache or just built, read through a descriptor of its folder."""

    def __init__(self, fd, where, files, sha256):
        self.fd = fd
        self.where = where
        self.files = files  # name -> size
        self.sha256 = sha256  # name -> hex

    def open(self, name):
        return os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.fd)

    def read(self, name):
        fd = self.open(name)
        with os.fdopen(fd, "rb") as file:
            return file.read()

    def close(self):
        os.close(self.fd)


def read_set(fd, where, own=True):
    """The set in the folder FD (at WHERE, for messages): a KeptSet, or Refused where the folder holds
    anything but plain regular files of the user's, or where its SHA256SUMS and record do not hold."""
    files = {}
    for name in sorted(os.listdir(fd)):
        status = os.stat(name, dir_fd=fd, follow_symlinks=False)
        path = os.path.join(where, name)
        if not stat.S_ISREG(status.st_mode) or not names.is_plain(name):
            raise Refused("%s: %s, which release/check never keeps: remove %s" % (
                path, _kind(status.st_mode) if names.is_plain(name) else "not a plain name", where))
        if own:
            _refuse_unless_own(status, path, "file")
            if status.st_nlink != 1:
                raise Refused("%s has other links to it, which release/check never makes: remove %s" % (path, where))
        files[name] = status.st_size
    kept = KeptSet(fd, where, files, {})
    for name in files:
        with os.fdopen(kept.open(name), "rb") as file:
            kept.sha256[name] = releaseset.sha256_of(file)
    return kept


class Cache:
    """The user's cache, opened and checked; Refused where it is not the user's alone."""

    def __init__(self, path):
        self.path = os.path.join(path, FOLDER)
        os.makedirs(path, mode=0o700, exist_ok=True)
        parent = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            try:
                os.mkdir(FOLDER, 0o700, dir_fd=parent)
                made = True
            except FileExistsError:
                made = False
            try:
                self.fd = os.open(FOLDER, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent)
            except OSError:
                status = os.stat(FOLDER, dir_fd=parent, follow_symlinks=False)
                raise Refused("%s is %s, not a folder of release/check's: remove it" % (
                    self.path, _kind(status.st_mode))) from None
        finally:
            os.close(parent)
        if made:
            os.fchmod(self.fd, 0o700)
        try:
            _refuse_unless_own(os.fstat(self.fd), self.path)
            self.lock = self._lock_file()
        except BaseException:
            os.close(self.fd)
            raise

    def _lock_file(self):
        where = os.path.join(self.path, LOCK)
        try:
            fd = os.open(LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600,
                         dir_fd=self.fd)
        except OSError:
            status = self._entry(LOCK)
            if status is None or stat.S_ISREG(status.st_mode):
                raise
            raise Refused("%s is %s, not a file of release/check's: remove it" % (
                where, _kind(status.st_mode))) from None
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            os.close(fd)
            raise Refused("%s is %s, not a file of release/check's: remove it" % (where, _kind(status.st_mode)))
        try:
            _refuse_unless_own(status, where, "file")
        except Refused:
            os.close(fd)
            raise
        return fd

    def close(self):
        os.close(self.lock)  # and with it, the lock
        os.close(self.fd)

    def _entry(self, name):
        try:
            return os.stat(name, dir_fd=self.fd, follow_symlinks=False)
        except FileNotFoundError:
            return None

    def tidy(self):
        """Takes the shared lock that the check holds while it uses the cache; and where no other check
        holds it, first removes what an interrupted check left: its own temporary folders."""
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:  # another check is using the cache: what it writes is not left over
            fcntl.flock(self.lock, fcntl.LOCK_SH)
            return
        try:
            self._remove_left_over()
        finally:
            fcntl.flock(self.lock, fcntl.LOCK_SH)

    def _remove_left_over(self):
        for name in os.listdir(self.fd):
            if name.startswith((".new-", ".old-")):
                status = self._entry(name)
                if status and stat.S_ISDIR(status.st_mode) and status.st_uid == os.geteuid():
                    shutil.rmtree(name, dir_fd=self.fd)

    def kept(self, commit):
        """The set kept for COMMIT, as a KeptSet, or None; Refused where it is not one the check made."""
        status = self._entry(commit)
        if status is None:
            return None
        where = os.path.join(self.path, commit)
        if not stat.S_ISDIR(status.st_mode):
            raise Refused("%s is %s, not a folder of release/check's: remove it" % (where, _kind(status.st_mode)))
        _refuse_unless_own(status, where)
        fd = os.open(commit, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.fd)
        try:
            return read_set(fd, where)
        except BaseException:
            os.close(fd)
            raise

    def store(self, commit, built):
        """Keeps the set BUILT (a KeptSet) as COMMIT's, replacing any kept before."""
        new = ".new-" + secrets.token_hex(8)
        os.mkdir(new, 0o700, dir_fd=self.fd)
        new_fd = os.open(new, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.fd)
        try:
            for name in sorted(built.files):
                part = ".part-" + name
                with os.fdopen(built.open(name), "rb") as source, \
                        os.fdopen(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                          0o600, dir_fd=new_fd), "wb") as target:
                    shutil.copyfileobj(source, target, 1 << 20)
                    target.flush()
                    os.fsync(target.fileno())
                os.rename(part, name, src_dir_fd=new_fd, dst_dir_fd=new_fd)
            os.fsync(new_fd)
        finally:
            os.close(new_fd)
        old = None
        if self._entry(commit) is not None:
            old = ".old-" + secrets.token_hex(8)
            os.rename(commit, old, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        os.rename(new, commit, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        os.fsync(self.fd)
        if old:
            shutil.rmtree(old, dir_fd=self.fd)
        return os.path.join(self.path, commit)


def whole(kept, commit):
    """Why the set KEPT, built from COMMIT, does not hold together, or None where it does: a whole set
    (releaseset.whole), unsigned, whose record names COMMIT."""
    try:
        found = releaseset.whole({name: (size, kept.sha256[name]) for name, size in kept.files.items()}, kept.read)
    except releaseset.NotWhole as error:
        return str(error)
    if found.signed:
        return "it is signed, where the check keeps the sets it built"
    if found.record.git_commit != commit:
        return "its record names commit %s" % found.record.git_commit
    return None
