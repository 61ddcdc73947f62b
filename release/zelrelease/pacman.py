"""zel's package for pacman on one Linux processor, made from its release tarball.

The package, zel-<version>-1-<arch>.pkg.tar.zst, where arch is pacman's name
for the processor in release/linux-targets, is made by makepkg from
release/arch/PKGBUILD. It holds the tarball's program byte for byte (static,
so one package serves Arch Linux and its derivatives on that processor), the
manual page gzipped as gzip -9n writes it, the README, and the licence and
the notices in /usr/share/licenses/zel/; the maker reads the package back
and refuses it unless it holds exactly those bytes.

The same tarball and epoch give the same bytes, whoever builds it, where
and when. makepkg reads release/arch/makepkg.conf and nothing of the
builder's (no /etc/makepkg.conf, no ~/.makepkg.conf, an environment of the
maker's making), and .BUILDINFO records nothing of the builder's machine:
makepkg builds in PLACE, one folder of the same path on every system, so
builddir and startdir are the same everywhere, and the packages it lists as
installed are those of an empty pacman database of the build's own. No
namespace is asked for, which a chroot or a container may refuse: the
maker makes PLACE itself, holds it alone while it builds (a lock on the
folder, so builds of one user take turns), and removes it after. In /tmp,
whose sticky bit lets no one else change a folder of the maker's, a PLACE
that another user holds is refused, never used.

makepkg refuses to run as root. Run by root, the maker runs it as nobody,
in folders of the build that nobody may write, and then trusts nothing it
made but what it reads back and compares; run by another user, as that
user.
"""

import contextlib
import errno
import fcntl
import hashlib
import io
import os
import pwd
import re
import shutil
import stat
import tarfile
import tempfile
import time
from pathlib import Path

from . import bom, cli, needs, tarball, targets
from .runner import Failed, checked, pipeline, run

RELEASE = Path(__file__).resolve().parent.parent
TABLE = RELEASE / "linux-targets"
ARCH = RELEASE / "arch"
# Where makepkg builds: the same path on every system, whatever the
# builder's TMPDIR, in the one folder that every system lets anyone write.
PLACE = "/tmp/zel-pacman-build"
# How long a build waits for another build of the same user to leave PLACE.
TURN_SECONDS = 600
# The folders of the build that makepkg writes, and where its package is.
WRITTEN = ("build", "out", "sources", "home", "tmp")
# An SPDX expression, as the PKGBUILD's single quotes hold it.
LICENCE_FORM = re.compile(r"[A-Za-z0-9.+() -]+")
# Bounds on what is read back of the build: the package, and its contents.
PACKAGE_LIMIT = 64 << 20
CONTENT_LIMIT = 256 << 20

# The package's files: the tarball's file each is, and its mode.
FILES = {
    "usr/bin/zel": ("bin/zel", 0o755),
    "usr/share/doc/zel/README.md": ("share/doc/zel/README.md", 0o644),
    "usr/share/licenses/zel/LICENSE": ("share/doc/zel/LICENSE", 0o644),
    "usr/share/licenses/zel/THIRD-PARTY-NOTICES.txt": ("share/doc/zel/THIRD-PARTY-NOTICES.txt", 0o644),
}
MANUAL = ("usr/share/man/man1/zel.1.gz", "share/man/man1/zel.1")
# What makepkg writes of the package itself, beside its files.
METADATA = (".BUILDINFO", ".MTREE", ".PKGINFO")

# pacman for .BUILDINFO's list of what is installed: the build's own
# database, empty, not the builder's.
WRAPPER = f"""#!/bin/sh
exec pacman --config /dev/null --dbpath {PLACE}/pacman-db "$@"
"""
# The database version pacman 6 writes; without it pacman takes the folder
# for an old database and reads nothing.
DB_VERSION = "9\n"


def pacman_names(table=TABLE):
    """pacman's names for zel's processors, in the table's order: the rows that have one."""
    return [row.pacman_arch for row in _rows(table) if row.pacman_arch is not None]


def row_for(pacman_arch, table=TABLE):
    """The row of the targets' table that pacman names PACMAN_ARCH."""
    for row in _rows(table):
        if row.pacman_arch is not None and row.pacman_arch == pacman_arch:
            return row
    raise Failed(f"{pacman_arch} is not one of pacman's names for zel's processors in release/linux-targets: "
                 + ", ".join(pacman_names(table)))


def _rows(table):
    try:
        return targets.load(table)
    except OSError as error:
        raise Failed(f"cannot read {table}: {error.strerror}") from None
    except targets.Malformed as error:
        raise Failed(f"{table}: {error}") from None


def _needs(*programs):
    """Failed, saying how to install it, where a (program, package) of PROGRAMS is not on PATH."""
    for program, package in programs:
        if shutil.which(program) is None:
            raise Failed(f"{program} is missing: install {package} as root: {needs.install_line([package])}")


def make_package(tarball_path, row, output_dir, epoch):
    """Writes zel-<version>-1-<arch>.pkg.tar.zst into output_dir and returns its path.

    ROW is the tarball's processor's row of the targets' table (a
    targets.Target); arch is its pacman_arch. Every time in the package is
    EPOCH."""
    tarball_path, output_dir = Path(tarball_path), Path(output_dir)
    if row.pacman_arch is None:
        raise Failed(f"pacman has no name for {row.arch} in release/linux-targets")
    version = tarball.version(tarball_path)
    if tarball_path.name != f"zel-{version}-Linux-{row.machine}.tar.gz":
        raise Failed(f"{tarball_path.name} is not the tarball of {row.machine}, the processor that pacman names "
                     f"{row.pacman_arch}")
    if not output_dir.is_dir():
        raise Failed(f"{output_dir} is not a folder")
    _needs(("makepkg", "makepkg"), ("bsdtar", "libarchive-tools"), ("zstd", "zstd"))
    try:
        with tempfile.TemporaryDirectory(prefix="zel-pacman-") as scratch:
            return _make(Path(scratch), tarball_path, version, row, output_dir, epoch)
    except OSError as error:
        # A full or unwritable TMPDIR, or output folder: the file, and why.
        raise Failed(f"cannot write {error.filename2 or error.filename or 'in ' + tempfile.gettempdir()}: "
                     f"{error.strerror}") from None


def _make(scratch, tarball_path, version, row, output_dir, epoch):
    # The tarball is read once: its copy is checked, and the copy is built.
    copy = scratch / tarball_path.name
    try:
        with open(tarball_path, "rb") as source:
            data = source.read()
    except OSError as error:
        raise Failed(f"cannot read {tarball_path}: {error.strerror}") from None
    try:
        copy.write_bytes(data)
    except OSError as error:
        raise Failed(f"cannot write {copy}: {error.strerror}") from None
    _, top = tarball.unpack(copy, scratch / "tarball")
    expected = _expected(top)
    try:
        notices = (top / "share/doc/zel/THIRD-PARTY-NOTICES.txt").read_bytes().decode()
    except UnicodeDecodeError:
        raise Failed("the tarball's THIRD-PARTY-NOTICES.txt is not UTF-8 text") from None
    licence = bom.program_licence(notices, bom.Licences())
    if not LICENCE_FORM.fullmatch(licence):
        raise Failed(f"the licence {licence!r} has a character that the PKGBUILD's quotes cannot hold")

    name = f"zel-{version}-1-{row.pacman_arch}.pkg.tar.zst"
    with held_place() as place:
        _fill_place(copy.name, data, version, row, licence)
        _run_makepkg(row, epoch)
        made = _read_made(place, ("out", name))
    _compare(name, made, expected, epoch)
    target = output_dir / name
    cli.write_whole(target, lambda path: Path(path).write_bytes(made))
    return target


def cannot_build():
    """Why makepkg cannot build here, before any build begins, or None: root has no user nobody to run it
    as, or PLACE is there and not this user's folder."""
    if os.geteuid() == 0:
        try:
            _nobody()
        except Failed as failure:
            return str(failure)
    try:
        status = os.stat(PLACE, follow_symlinks=False)
    except FileNotFoundError:
        return None
    except OSError as error:
        return f"cannot look at {PLACE}, where makepkg builds: {error.strerror}"
    if not stat.S_ISDIR(status.st_mode):
        return f"{PLACE}, where makepkg builds, is not a folder: remove it"
    if status.st_uid != os.geteuid():
        return _anothers(status.st_uid)
    return None


def _anothers(owner):
    try:
        name = pwd.getpwuid(owner).pw_name
    except KeyError:
        name = f"user {owner}"
    return (f"{PLACE}, where makepkg builds, is {name}'s: a build of theirs holds it, or left it (they, or root,"
            " may remove it)")


@contextlib.contextmanager
def held_place(wait=TURN_SECONDS):
    """PLACE, made here, empty and this build's alone while the block runs: a descriptor of the folder,
    which holds the lock on it; removed after, however the block ends. Failed where PLACE is not a
    folder of this user's, or another build of this user's holds it for longer than WAIT seconds."""
    deadline = time.monotonic() + wait
    while True:
        try:
            os.mkdir(PLACE, 0o700)
        except FileExistsError:
            pass
        except OSError as error:
            raise Failed(f"cannot make {PLACE}, where makepkg builds: {error.strerror}") from None
        try:
            fd = os.open(PLACE, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            continue  # removed by the build that held it, just now
        except OSError as error:
            raise Failed(f"{PLACE}, where makepkg builds, is not a folder ({error.strerror}): remove it") from None
        try:
            _take_turn(fd, deadline)
            # Still the folder at PLACE, not one that the build before removed while this one waited.
            if os.stat(PLACE, follow_symlinks=False).st_ino != os.fstat(fd).st_ino:
                os.close(fd)
                continue
        except FileNotFoundError:
            os.close(fd)
            continue
        except BaseException:
            os.close(fd)
            raise
        break
    try:
        _empty(fd)  # what a build that was killed left
        os.chmod(fd, 0o755 if os.geteuid() == 0 else 0o700)  # nobody, root's makepkg, finds its folders
        yield fd
    finally:
        try:
            _empty(fd)
            os.rmdir(PLACE)
        finally:
            os.close(fd)


def _take_turn(fd, deadline):
    """The lock on the folder FD, once another build of this user's leaves it; Failed where the
    folder is another user's, or the turn does not come by DEADLINE."""
    owner = os.fstat(fd).st_uid
    if owner != os.geteuid():
        raise Failed(_anothers(owner))
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except OSError as error:
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise
        if time.monotonic() > deadline:
            raise Failed(f"{PLACE}, where makepkg builds, is held by another build for more than "
                         f"{TURN_SECONDS} seconds")
        time.sleep(0.2)


def _empty(fd):
    """Removes all that the folder FD holds, through no link."""
    for name in os.listdir(fd):
        if stat.S_ISDIR(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
            cli.remove_tree(os.path.join(PLACE, name))
        else:
            os.unlink(name, dir_fd=fd)


def _fill_place(tarball_name, data, version, row, licence):
    """What makepkg builds from, in PLACE: the tarball, the PKGBUILD filled in, makepkg.conf, and an
    empty pacman database of its own; the folders it writes, nobody's where root runs it."""
    place = Path(PLACE)
    for folder in WRITTEN:
        (place / folder).mkdir()
    (place / "pacman-db/local").mkdir(parents=True)
    (place / "pacman-db/local/ALPM_DB_VERSION").write_text(DB_VERSION)
    (place / "sources" / tarball_name).write_bytes(data)
    # Every value is of a form that the shell takes as it is: the version
    # as tarball.version reads it, the names as the table's reader does.
    pkgbuild = (ARCH / "PKGBUILD").read_text()
    for key, value in (("@VERSION@", version), ("@ARCH@", row.pacman_arch), ("@MACHINE@", row.machine),
                       ("@SHA256@", hashlib.sha256(data).hexdigest()), ("@LICENSE@", licence)):
        pkgbuild = pkgbuild.replace(key, value)
    (place / "PKGBUILD").write_text(pkgbuild)
    shutil.copyfile(ARCH / "makepkg.conf", place / "makepkg.conf")
    (place / "pacman").write_text(WRAPPER)
    # Readable by the builder whatever the umask; writable only where makepkg writes.
    for folder, _, names in os.walk(place):
        os.chmod(folder, 0o755)
        for name in names:
            os.chmod(Path(folder) / name, 0o755 if name == "pacman" else 0o644)
    if os.geteuid() == 0:
        nobody = _nobody()
        for folder in WRITTEN:
            os.chown(place / folder, nobody.pw_uid, nobody.pw_gid)


def _nobody():
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        raise Failed("there is no user nobody to run makepkg as (it refuses to run as root)") from None


def _run_makepkg(row, epoch):
    """makepkg run in PLACE, never as root: run by root, as nobody, with no way back."""
    command = ["makepkg", "--config", f"{PLACE}/makepkg.conf", "--nodeps", "--nocolor"]
    if os.geteuid() == 0:
        nobody = _nobody()
        command = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                   "--no-new-privs", "--", *command]
    env = {
        "PATH": os.environ.get("PATH", os.defpath),
        "HOME": f"{PLACE}/home",
        "TMPDIR": f"{PLACE}/tmp",
        "LC_ALL": "C",
        "TZ": "UTC",
        "SOURCE_DATE_EPOCH": str(epoch),
        "CARCH": row.pacman_arch,
        "PACMAN": f"{PLACE}/pacman",
        "BUILDDIR": f"{PLACE}/build",
        "PKGDEST": f"{PLACE}/out",
        "SRCDEST": f"{PLACE}/sources",
    }
    checked(command, cwd=PLACE, env=env)


def _expected(top):
    """What the package must hold: {name: (mode, bytes)}, from the unpacked tarball."""
    expected = {}
    for name, (source, mode) in FILES.items():
        if not (top / source).is_file():
            raise Failed(f"the tarball has no {source}")
        expected[name] = (mode, (top / source).read_bytes())
    if not (top / MANUAL[1]).is_file():
        raise Failed(f"the tarball has no {MANUAL[1]}")
    tarball.gzip_n(top / MANUAL[1], top.parent / "zel.1.gz")
    expected[MANUAL[0]] = (0o644, (top.parent / "zel.1.gz").read_bytes())
    return expected


def _read_made(place, parts):
    """The bytes of the file PARTS of the folder PLACE (a descriptor), read once, through no link and
    no folder of another's making that could point elsewhere."""
    *folders, name = parts
    fds = [place]
    try:
        for folder in folders:
            fds.append(os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fds[-1]))
        fds.append(os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=fds[-1]))
        status = os.fstat(fds[-1])
        if not stat.S_ISREG(status.st_mode) or status.st_size > PACKAGE_LIMIT:
            raise Failed(f"makepkg made a {name} that is not a file of at most {PACKAGE_LIMIT} bytes")
        with os.fdopen(os.dup(fds[-1]), "rb") as made:
            data = made.read(PACKAGE_LIMIT + 1)
    except FileNotFoundError:
        raise Failed(f"makepkg made no {name}") from None
    except OSError as error:
        raise Failed(f"cannot read {name}, which makepkg made: {error.strerror}") from None
    finally:
        for fd in fds[1:]:
            os.close(fd)
    if len(data) > PACKAGE_LIMIT:
        raise Failed(f"makepkg made a {name} of more than {PACKAGE_LIMIT} bytes")
    return data


def _compare(name, made, expected, epoch):
    """Refuses the package unless it holds exactly the expected files, owned
    by root, dated EPOCH, with their modes, and makepkg's own files."""
    folders = {"/".join(path.split("/")[:depth]) for path in expected for depth in range(1, path.count("/") + 1)}
    members = {}
    try:
        with tarfile.open(fileobj=io.BytesIO(_unzstd(name, made)), mode="r:") as archive:
            for member in archive:
                if member.name in members:
                    raise Failed(f"{name} holds {member.name} twice")
                data = archive.extractfile(member).read() if member.isfile() else None
                members[member.name] = (member, data)
    except tarfile.TarError as error:
        raise Failed(f"{name} is not a tar archive: {error}") from None

    def wrong(path, why):
        return Failed(f"makepkg's {name} does not hold the tarball's files as they are: {path}: {why}")

    names = {*expected, *folders, *METADATA}
    for path in sorted(set(members) - names):
        raise wrong(path, "not one of its files")
    for path in sorted(names - set(members)):
        raise wrong(path, "missing")
    for path, (member, data) in members.items():
        if (member.uid, member.gid, member.mtime) != (0, 0, epoch):
            raise wrong(path, f"owned by {member.uid}:{member.gid}, dated {member.mtime}, not root's and {epoch}")
        if path in folders:
            mode, kind = 0o755, member.isdir()
        else:
            mode, kind = expected[path][0] if path in expected else 0o644, member.isfile()
        if not kind or member.mode != mode:
            raise wrong(path, f"a {'folder' if path in folders else 'file'} of mode {mode:o} expected")
        if path in expected and data != expected[path][1]:
            raise wrong(path, "other bytes than the tarball's")


def _unzstd(name, data):
    """DATA unpacked by zstd, refused past CONTENT_LIMIT bytes."""
    result = run(["zstd", "-dcq"], input=data, output_limit=CONTENT_LIMIT)
    if result.truncated:
        raise Failed(f"{name} unpacks to more than {CONTENT_LIMIT} bytes")
    if result.status != 0:
        raise Failed(f"{name} is not a zstd stream: zstd -dcq exited with status {result.status}")
    return result.output


# zel's pacman repository: the name pacman.conf gives it, and its packages'.
REPOSITORY = "zel"
_PACKAGE_NAME = re.compile(r"zel-([0-9][0-9A-Za-z.+~]*)-1-([a-z0-9_]+)\.pkg\.tar\.zst")


def pacman_conf(url):
    """The section of pacman.conf that installs zel from the site at URL (no
    trailing slash): its databases and packages signed, by a key that the
    user's pacman keyring trusts (pacman-key --add, then --lsign-key)."""
    return (f"[{REPOSITORY}]\n"
            "SigLevel = Required\n"
            f"Server = {url}/arch/$arch\n")


def write_repository(folder, packages, sign):
    """Writes FOLDER/arch/<arch>/, a pacman repository for each of PACKAGES,
    the paths of zel's packages, one a processor; returns the files written,
    relative to FOLDER, in order.

    Each folder holds the package and its signature, and the databases in
    repo-add's layout, zel.db and zel.files, each with its signature.
    SIGN(path, signature_path) writes a detached binary OpenPGP signature of
    the file at path. The package's signature is in the database too, as
    repo-add puts it there. The same packages and signatures give the same
    bytes: the databases are repo-add's, dated the package's build date and
    owned by root. A failure leaves no FOLDER/arch."""
    folder = Path(folder)
    chosen = {}
    for package in map(Path, packages):
        match = _PACKAGE_NAME.fullmatch(package.name)
        if not match:
            raise Failed(f"{package.name} is not named as zel's package for pacman, "
                         "zel-<version>-1-<arch>.pkg.tar.zst")
        if match.group(2) in chosen:
            raise Failed(f"{chosen[match.group(2)].name} and {package.name} are for one processor: "
                         "a pacman repository holds one version of a package")
        chosen[match.group(2)] = package
    if not chosen:
        raise Failed("no package for the pacman repository")
    _needs(("repo-add", "pacman-package-manager"), ("bsdtar", "libarchive-tools"))
    top = folder / "arch"
    try:
        top.mkdir()
    except FileExistsError:
        raise Failed(f"{top} is there already") from None
    except OSError as error:
        raise Failed(f"cannot write {top}: {error.strerror}") from None
    written = []
    try:
        with tempfile.TemporaryDirectory(prefix="zel-pacman-repository-") as scratch:
            for arch, package in sorted(chosen.items()):
                names = _write_arch(Path(scratch) / arch, package, arch, sign, top / arch)
                written += [Path("arch", arch, name) for name in names]
    except OSError as error:
        shutil.rmtree(top, ignore_errors=True)
        raise Failed(f"cannot write {error.filename2 or error.filename or 'in ' + tempfile.gettempdir()}: "
                     f"{error.strerror}") from None
    except BaseException:
        shutil.rmtree(top, ignore_errors=True)
        raise
    return written


def _write_arch(work, package, arch, sign, target):
    """One processor's repository, made in WORK and copied to TARGET; the names of its files."""
    work.mkdir()
    # Read once: the copy is signed, listed and published.
    try:
        with open(package, "rb") as source:
            data = source.read(PACKAGE_LIMIT + 1)
    except OSError as error:
        raise Failed(f"cannot read {package}: {error.strerror}") from None
    if len(data) > PACKAGE_LIMIT:
        raise Failed(f"{package} is larger than {PACKAGE_LIMIT} bytes")
    copy = work / package.name
    copy.write_bytes(data)
    sign(copy, work / (copy.name + ".sig"))
    env = {"PATH": os.environ.get("PATH", os.defpath), "LC_ALL": "C", "TZ": "UTC", "TMPDIR": str(work)}
    checked(["repo-add", "--quiet", "--nocolor", work / f"{REPOSITORY}.db.tar.gz", copy], env=env)
    names = [copy.name, copy.name + ".sig"]
    for kind in ("db", "files"):
        entries = work / kind
        entries.mkdir()
        checked(["bsdtar", "-xf", work / f"{REPOSITORY}.{kind}.tar.gz", "-C", entries], env=env)
        desc = _desc(entries, package.name, arch)
        # repo-add dates its entries now, owned by whoever runs it: they are
        # the package's build date and root's, in the order of their names.
        epoch = int(desc["BUILDDATE"])
        listed = sorted(path.relative_to(entries).as_posix() for path in entries.rglob("*"))
        for name in listed:
            os.chmod(entries / name, 0o755 if (entries / name).is_dir() else 0o644)
            os.utime(entries / name, (epoch, epoch))
        database = work / f"{REPOSITORY}.{kind}"
        # As repo-add writes it: bsdtar's archive, gzip -c -f -n.
        pipeline(["bsdtar", "--uid", "0", "--gid", "0", "--uname", "root", "--gname", "root", "-cnf", "-", *listed],
                 ["gzip", "-c", "-f", "-n"], database, cwd=entries, env=env)
        sign(database, work / (database.name + ".sig"))
        names += [database.name, database.name + ".sig"]
    target.mkdir()
    for name in names:
        shutil.copyfile(work / name, target / name)
        os.chmod(target / name, 0o644)
    return names


def _desc(entries, package_name, arch):
    """The fields of the one entry's desc that repo-add wrote, checked to be the package's."""
    found = [path for path in entries.iterdir()]
    if len(found) != 1 or not (found[0] / "desc").is_file():
        raise Failed(f"repo-add made a database of {len(found)} entries, not one for {package_name}")
    fields, key = {}, None
    for line in (found[0] / "desc").read_text().splitlines():
        if line.startswith("%") and line.endswith("%"):
            key = line.strip("%")
        elif line and key:
            fields.setdefault(key, line)
    expected = {"FILENAME": package_name, "NAME": "zel", "ARCH": arch}
    for key, value in expected.items():
        if fields.get(key) != value:
            raise Failed(f"{package_name}: repo-add reads its {key.lower()} as {fields.get(key)!r}, not {value!r}")
    if not fields.get("BUILDDATE", "").isdigit():
        raise Failed(f"{package_name}: repo-add reads no build date")
    return fields
