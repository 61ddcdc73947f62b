#!/usr/bin/python3
"""Tests of the pacman package maker (release/zelrelease/pacman.py, run alone
as release/pacman.py) on a small tarball of its own: what the package holds
and says, the program's bytes unchanged, the same bytes from another folder,
time zone, umask, configuration and user and when built again, each
processor that pacman names and a new row of the table, a failing build
step, a package that does not hold the tarball's bytes, and each input it
must refuse. Needs makepkg, libarchive-tools and zstd.
Run: tests/pacman_test.py"""

import io
import os
import pwd
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MAKER = ROOT / "release" / "pacman.py"
sys.path.insert(0, str(ROOT / "release"))
from zelrelease import openpgp, pacman, targets  # noqa: E402
from zelrelease.runner import Failed  # noqa: E402
sys.path.insert(0, str(ROOT / "tests"))
from full_folder import full_folder, left  # noqa: E402
from linux_tarball import (EPOCH, FILES, LICENSED, REFUSED, TOP, assert_refused, tarball_of,  # noqa: E402
                           write_tarball)

PACKAGE = "zel-1.0-1-x86_64.pkg.tar.zst"
# The tests' folders, away from the maker's own build folder in /tmp.
WORK_PARENT = "/var/tmp"


def gzip_n(data):
    return subprocess.run(["gzip", "-9n"], input=data, stdout=subprocess.PIPE, check=True).stdout


def members(package):
    """{name: (TarInfo, bytes or None)} of a package."""
    data = subprocess.run(["zstd", "-dc", str(package)], stdout=subprocess.PIPE, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return {info.name: (info, archive.extractfile(info).read() if info.isfile() else None) for info in archive}


def fields(text):
    """The key = value lines of .PKGINFO or .BUILDINFO, each key's values in order."""
    found = {}
    for line in text.decode().splitlines():
        if not line.startswith("#"):
            key, _, value = line.partition(" = ")
            found.setdefault(key, []).append(value)
    return found


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def make_work(test, prefix):
    work = Path(tempfile.mkdtemp(prefix=prefix, dir=WORK_PARENT))
    # makepkg runs as nobody when root runs the tests: it reads the fakes here.
    work.chmod(0o755)
    test.addCleanup(shutil.rmtree, work)
    return work


def run_maker(tarball, arch, output, env=None, user=None):
    """Runs release/pacman.py as the release would: its status and standard error."""
    argv = [sys.executable, str(MAKER), str(tarball), arch, str(output), "--epoch", str(EPOCH)]
    if user is not None:
        argv = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"] + argv
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    return done.returncode, done.stderr


# One package that several tests read, made once: the maker's status and
# standard error, and the package.
BUILT = {}


def setUpModule():
    BUILT["folder"] = Path(tempfile.mkdtemp(prefix="zel-pacman-test.", dir=WORK_PARENT))
    write_tarball(BUILT["folder"] / f"{TOP}.tar.gz", FILES)
    BUILT["status"] = run_maker(BUILT["folder"] / f"{TOP}.tar.gz", "x86_64", BUILT["folder"])
    BUILT["package"] = BUILT["folder"] / PACKAGE


def tearDownModule():
    shutil.rmtree(BUILT["folder"])


class Maker(unittest.TestCase):
    def setUp(self):
        self.status, self.package = BUILT["status"], BUILT["package"]
        self.work = make_work(self, "zel-pacman-test.")
        self.tarball = self.work / f"{TOP}.tar.gz"
        write_tarball(self.tarball, FILES)

    def make(self, output, arch="x86_64", tarball=None, env=None):
        return run_maker(tarball or self.tarball, arch, output, env)

    def test_holds_the_tarballs_files_in_archs_places(self):
        self.assertEqual(self.status, (0, ""))
        held = members(self.package)
        listed = sorted(f"{info.mode:o} {info.uname}:{info.gname} {info.uid}:{info.gid} {info.mtime} {name}"
                        for name, (info, _) in held.items())
        self.assertEqual(listed, sorted(f"{mode} root:root 0:0 {EPOCH} {name}" for mode, name in [
            ("644", ".BUILDINFO"), ("644", ".MTREE"), ("644", ".PKGINFO"),
            ("755", "usr"), ("755", "usr/bin"), ("755", "usr/bin/zel"), ("755", "usr/share"),
            ("755", "usr/share/doc"), ("755", "usr/share/doc/zel"), ("644", "usr/share/doc/zel/README.md"),
            ("755", "usr/share/licenses"), ("755", "usr/share/licenses/zel"),
            ("644", "usr/share/licenses/zel/LICENSE"), ("644", "usr/share/licenses/zel/THIRD-PARTY-NOTICES.txt"),
            ("755", "usr/share/man"), ("755", "usr/share/man/man1"), ("644", "usr/share/man/man1/zel.1.gz")]))
        # The program's bytes are the tarball's: makepkg neither stripped nor changed them.
        self.assertEqual(held["usr/bin/zel"][1], FILES["bin/zel"])
        # The manual page as gzip -9n writes it, as the Debian and RPM packages have it.
        self.assertEqual(held["usr/share/man/man1/zel.1.gz"][1], gzip_n(FILES["share/man/man1/zel.1"]))
        for name in ("LICENSE", "THIRD-PARTY-NOTICES.txt"):
            self.assertEqual(held[f"usr/share/licenses/zel/{name}"][1], FILES[f"share/doc/zel/{name}"])

        info = fields(held[".PKGINFO"][1])
        self.assertEqual({key: info[key] for key in ("pkgname", "pkgver", "arch", "builddate", "packager", "license",
                                                     "size")},
                         {"pkgname": ["zel"], "pkgver": ["1.0-1"], "arch": ["x86_64"], "builddate": [str(EPOCH)],
                          "packager": ["the zel authors"], "license": [LICENSED],
                          "size": [str(sum(len(data) for name, data in FILES.items() if name != "share/man/man1/zel.1")
                                       + len(gzip_n(FILES["share/man/man1/zel.1"])))]})
        # A static program: nothing to depend on.
        self.assertNotIn("depend", info)
        build = fields(held[".BUILDINFO"][1])
        # Nothing of the builder's machine: the build's own folders, and its empty database.
        self.assertEqual({key: build[key] for key in ("pkgarch", "packager", "builddate", "builddir", "startdir",
                                                      "buildtool")},
                         {"pkgarch": ["x86_64"], "packager": ["the zel authors"], "builddate": [str(EPOCH)],
                          "builddir": [f"{pacman.PLACE}/build"], "startdir": [pacman.PLACE],
                          "buildtool": ["makepkg"]})
        self.assertNotIn("installed", build)
        self.assertIn("!strip", build["options"])

    def test_same_bytes_from_another_builder(self):
        # Another folder, time zone, locale and umask, a folder whose path
        # the shell would misread unquoted, and makepkg's own settings and
        # configuration files asking for other bytes: none of them count.
        second = self.work / "second dir 'quoted' $HOME"
        second.mkdir()
        home = self.work / "home"
        (home / ".config/pacman").mkdir(parents=True)
        for config in (home / ".makepkg.conf", home / ".config/pacman/makepkg.conf"):
            config.write_text("PKGEXT='.pkg.tar.xz'\nPACKAGER='someone <someone@example.invalid>'\n"
                              "OPTIONS=(strip)\n")
        env = dict(os.environ, TZ="XYZ-13:45", LC_ALL="C.UTF-8", TMPDIR=str(second), HOME=str(home),
                   PACKAGER="someone", PKGEXT=".pkg.tar.gz", BUILDDIR=str(self.work), CARCH="aarch64",
                   SOURCE_DATE_EPOCH="1", BUILDTOOL="other", ZSTD_CLEVEL="1", MAKEPKG_CONF=str(home / ".makepkg.conf"))
        old_umask = os.umask(0o077)
        try:
            self.assertEqual(self.make(second, env=env), (0, ""))
        finally:
            os.umask(old_umask)
        self.assertEqual((second / PACKAGE).read_bytes(), self.package.read_bytes())
        # Nothing left in the temporary folder, nothing written in the home.
        self.assertEqual(sorted(path.name for path in second.iterdir()), [PACKAGE])
        self.assertEqual(sorted(str(path.relative_to(home)) for path in home.rglob("*")),
                         [".config", ".config/pacman", ".config/pacman/makepkg.conf", ".makepkg.conf"])

    def test_same_bytes_from_an_ordinary_user(self):
        # Root's build runs makepkg as nobody; anyone else's, as itself: the
        # same bytes either way.
        if os.geteuid() != 0:
            self.skipTest("only root can run the maker as both")
        user = pwd.getpwnam("nobody")
        release = self.work / "release"
        shutil.copytree(ROOT / "release", release, ignore=shutil.ignore_patterns("__pycache__"))
        for folder in ("out", "tmp"):
            (self.work / folder).mkdir()
            os.chown(self.work / folder, user.pw_uid, user.pw_gid)
        self.tarball.chmod(0o644)
        env = dict(os.environ, TMPDIR=str(self.work / "tmp"), HOME="/nonexistent")
        done = subprocess.run(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--",
                               sys.executable, str(release / "pacman.py"), str(self.tarball), "x86_64",
                               str(self.work / "out"), "--epoch", str(EPOCH)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual((self.work / "out" / PACKAGE).read_bytes(), self.package.read_bytes())
        self.assertEqual(list((self.work / "tmp").iterdir()), [])

    def test_each_processor_by_pacmans_name(self):
        rows = [row for row in targets.load(ROOT / "release/linux-targets") if row.pacman_arch is not None]
        self.assertEqual([row.pacman_arch for row in rows], pacman.pacman_names())
        for row in rows[1:]:
            with self.subTest(row.pacman_arch):
                tarball = tarball_of(self.work, row.machine)
                self.assertEqual(self.make(tarball.parent, row.pacman_arch, tarball), (0, ""))
                made = tarball.parent / f"zel-1.0-1-{row.pacman_arch}.pkg.tar.zst"
                held = members(made)
                self.assertEqual(fields(held[".PKGINFO"][1])["arch"], [row.pacman_arch])
                self.assertEqual(held["usr/bin/zel"][1], FILES["bin/zel"])

    def test_a_new_row_of_the_table_is_a_processor_pacman_builds_for(self):
        # A new processor is its row: pacman's name comes from the table alone.
        table = (ROOT / "release/linux-targets").read_text() + \
            "riscv64 riscv64 riscv64-linux-gnu qemu-riscv64 release-linux-riscv64 riscv64 riscv64\n" + \
            "s390x s390x s390x-linux-gnu qemu-s390x release-linux-s390x s390x -\n"
        path = self.work / "linux-targets"
        path.write_text(table)
        self.assertEqual(pacman.pacman_names(path)[-1], "riscv64")
        row = pacman.row_for("riscv64", path)
        tarball = tarball_of(self.work, "riscv64")
        made = pacman.make_package(tarball, row, tarball.parent, EPOCH)
        self.assertEqual(made.name, "zel-1.0-1-riscv64.pkg.tar.zst")
        self.assertEqual(fields(members(made)[".PKGINFO"][1])["arch"], ["riscv64"])
        # A row without a name is no package, and the release's table knows no riscv64.
        s390x = [row for row in targets.load(path) if row.arch == "s390x"][0]
        with self.assertRaisesRegex(Failed, "^pacman has no name for s390x in release/linux-targets$"):
            pacman.make_package(tarball, s390x, tarball.parent, EPOCH)
        with self.assertRaisesRegex(Failed, "^riscv64 is not one of pacman's names"):
            pacman.row_for("riscv64")

    def test_a_failing_build_step(self):
        # install fails in package(): makepkg's reason, and nothing left.
        fakes = self.work / "fakes"
        fakes.mkdir(mode=0o755)
        (fakes / "install").write_text("#!/bin/sh\necho 'install: cannot create regular file' >&2\nexit 1\n")
        (fakes / "install").chmod(0o755)
        scratch = self.work / "tmp"
        scratch.mkdir()
        out = self.work / "out"
        out.mkdir()
        status, said = self.make(out, env=dict(os.environ, PATH=f"{fakes}:{os.environ['PATH']}", TMPDIR=str(scratch)))
        self.assertEqual(status, 1, said)
        self.assertRegex(said, r"^release/pacman.py: (setpriv .* )?makepkg .* exited with status 4:\n")
        self.assertIn("install: cannot create regular file", said)
        self.assertIn("A failure occurred in package()", said)
        self.assertNotIn("Traceback", said)
        self.assertEqual(list(scratch.iterdir()), [])
        self.assertEqual(list(out.iterdir()), [])
        self.assertFalse(os.path.lexists(pacman.PLACE))

    def test_a_package_that_does_not_hold_the_tarballs_bytes_is_refused(self):
        # makepkg's gzip (gzip -9 -n -f, for the manual page) writes other
        # bytes: the maker reads its package back and refuses it.
        fakes = self.work / "fakes"
        fakes.mkdir(mode=0o755)
        (fakes / "gzip").write_text('#!/bin/sh\ncase "$1 $2 $3" in\n"-9 -n -f") echo other >"$4.gz"; rm "$4" ;;\n'
                                    '*) exec /bin/gzip "$@" ;;\nesac\n')
        (fakes / "gzip").chmod(0o755)
        out = self.work / "out"
        out.mkdir()
        status, said = self.make(out, env=dict(os.environ, PATH=f"{fakes}:{os.environ['PATH']}"))
        self.assertEqual((status, said), (1, f"release/pacman.py: makepkg's {PACKAGE} does not hold the tarball's "
                                             "files as they are: usr/share/man/man1/zel.1.gz: other bytes than the "
                                             "tarball's\n"))
        self.assertEqual(list(out.iterdir()), [])

    def test_refusals_leave_nothing(self):
        no_makepkg = self.work / "bin"
        no_makepkg.mkdir()
        assert_refused(self, REFUSED + [
            ("a processor not in the table", "sparc64", None, None, "sparc64 is not one of pacman's names"),
            ("rpm's name, not pacman's", "armv7hl", None, None, "armv7hl is not one of pacman's names"),
            ("another processor's tarball", "aarch64", None, None,
             f"{TOP}.tar.gz is not the tarball of aarch64, the processor that pacman names aarch64"),
            ("no makepkg", "x86_64", None, {"PATH": str(no_makepkg)},
             "makepkg is missing: install makepkg as root: apt-get update && apt-get install"
             " --no-install-recommends makepkg"),
        ], os.environ)

    def test_the_folder_makepkg_builds_in(self):
        # One path everywhere, made and removed by the maker: one left by a
        # build that was killed is emptied and taken; builds of one user take
        # turns; anything else there is refused, left as it was, and named.
        place = Path(pacman.PLACE)
        out = self.work / "out"
        out.mkdir()
        place.mkdir(mode=0o700)
        (place / "build").mkdir()
        (place / "build" / "left").write_text("by a build that was killed")
        self.assertEqual(self.make(out), (0, ""))
        self.assertEqual((out / PACKAGE).read_bytes(), self.package.read_bytes())
        self.assertFalse(os.path.lexists(place))

        both = [self.work / "first", self.work / "second"]
        for folder in both:
            folder.mkdir()
        makers = [subprocess.Popen([sys.executable, str(MAKER), str(self.tarball), "x86_64", str(folder), "--epoch",
                                    str(EPOCH)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                  for folder in both]
        self.assertEqual([(maker.wait(), maker.stderr.read()) for maker in makers], [(0, ""), (0, "")])
        for maker in makers:
            maker.stderr.close()
        self.assertEqual({(folder / PACKAGE).read_bytes() for folder in both}, {self.package.read_bytes()})

        def another_users(place):
            place.mkdir()
            os.chown(place, 4242, 4242)

        cases = [
            ("a file", lambda place: place.write_text("mine"), "is not a folder (Not a directory): remove it"),
            ("a link to a folder", lambda place: place.symlink_to(self.work), "is not a folder"),
        ]
        if os.geteuid() == 0:
            cases.append(("another user's folder", another_users,
                          "is user 4242's: a build of theirs holds it, or left it"))
        for what, make, reason in cases:
            with self.subTest(what):
                make(place)
                self.addCleanup(lambda: shutil.rmtree(place) if place.is_dir() and not place.is_symlink()
                                else place.unlink(missing_ok=True))
                before = place.lstat()
                status, said = self.make(out)
                self.assertEqual(status, 1, said)
                self.assertEqual(said, f"release/pacman.py: {pacman.PLACE}, where makepkg builds, {reason}"
                                 + said.split(reason, 1)[1])
                self.assertEqual(said.count("\n"), 1, said)
                self.assertEqual((place.lstat().st_ino, place.lstat().st_mode), (before.st_ino, before.st_mode))
                (shutil.rmtree if place.is_dir() and not place.is_symlink() else os.unlink)(place)

    def test_in_a_chroot_where_user_namespaces_are_refused(self):
        # A plain chroot, as a user checks in one: the kernel refuses a user
        # namespace there, and the maker needs none, as root or as nobody.
        if os.geteuid() != 0:
            self.skipTest("only root can enter a chroot")
        root = self.work / "root"
        root.mkdir()
        out = self.work / "out"
        out.mkdir()
        out.chmod(0o777)  # for nobody's package
        script = ('root=$1 && shift && mount --rbind / "$root" && mount --make-rslave "$root" && '
                  'exec chroot "$root" sh -c \'unshare --user true 2>/dev/null && exit 99; exec "$@"\' sh "$@"')
        for who in ([], ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]):
            with self.subTest("nobody" if who else "root"):
                (out / PACKAGE).unlink(missing_ok=True)
                done = subprocess.run(["unshare", "--mount", "--", "sh", "-c", script, "sh", str(root), *who,
                                       sys.executable, str(MAKER), str(self.tarball), "x86_64", str(out), "--epoch",
                                       str(EPOCH)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertNotEqual(done.returncode, 99, "a user namespace was not refused in the chroot")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual((out / PACKAGE).read_bytes(), self.package.read_bytes())

    def test_a_full_temporary_folder(self):
        # The tarball's copy does not fit: one line that names the file, and
        # nothing left in the temporary folder or the output.
        small = full_folder(self, self.work / "small", 64 << 10, 4 << 10)
        tarball = self.work / "big" / f"{TOP}.tar.gz"
        tarball.parent.mkdir()
        write_tarball(tarball, dict(FILES, **{"bin/zel": os.urandom(64 * 1024)}))
        status, said = self.make(tarball.parent, tarball=tarball, env=dict(os.environ, TMPDIR=str(small)))
        self.assertEqual(status, 1, said)
        self.assertRegex(said,
                         r"^release/pacman.py: cannot write \S*/zel-pacman-[^/\s]+/.*: No space left on device\n$")
        self.assertEqual((left(small), list(tarball.parent.glob("*.zst*"))), ([], []))

    def test_an_output_folder_that_is_not_one(self):
        blocker = self.work / "file"
        blocker.write_text("mine")
        status, said = self.make(blocker)
        self.assertEqual((status, said), (1, f"release/pacman.py: {blocker} is not a folder\n"))
        self.assertEqual(blocker.read_text(), "mine")

    def test_the_command_line(self):
        done = subprocess.run([sys.executable, str(MAKER), "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("--epoch SECONDS", done.stdout)
        done = subprocess.run([sys.executable, str(MAKER), "--bad"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertEqual(done.stderr, "release/pacman.py: unknown option --bad (release/pacman.py --help says more)\n")


class Comparison(unittest.TestCase):
    """The maker's reading of what makepkg made, on packages made here: each
    way a package may differ from the tarball's files is refused."""

    def setUp(self):
        self.expected = {name: (mode, FILES[source]) for name, (source, mode) in pacman.FILES.items()}
        self.expected[pacman.MANUAL[0]] = (0o644, gzip_n(FILES[pacman.MANUAL[1]]))

    def package(self, change=lambda entries: entries):
        """A package as makepkg makes it, its entries (name, type, mode, data)
        changed by CHANGE; bytes."""
        entries = [(name, tarfile.REGTYPE, 0o644, b"meta\n") for name in pacman.METADATA]
        folders = sorted({"/".join(name.split("/")[:depth]) for name in self.expected
                          for depth in range(1, name.count("/") + 1)})
        entries += [(name, tarfile.DIRTYPE, 0o755, None) for name in folders]
        entries += [(name, tarfile.REGTYPE, mode, data) for name, (mode, data) in sorted(self.expected.items())]
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as archive:
            for name, kind, mode, data in change(entries):
                info = tarfile.TarInfo(name)
                info.type, info.mode, info.mtime, info.uname, info.gname = kind, mode, EPOCH, "root", "root"
                if isinstance(data, tuple):  # (uid, gid, mtime)
                    info.uid, info.gid, info.mtime = data
                    data = b""
                if kind == tarfile.SYMTYPE:
                    info.linkname, data = data.decode(), None
                info.size = len(data) if data is not None else 0
                archive.addfile(info, io.BytesIO(data) if data is not None else None)
        return zstd(buffer.getvalue())

    def refused(self, made, reason):
        with self.assertRaises(Failed) as raised:
            pacman._compare(PACKAGE, made, self.expected, EPOCH)
        self.assertIn(reason, str(raised.exception))

    def test_the_package_as_made_is_taken(self):
        pacman._compare(PACKAGE, self.package(), self.expected, EPOCH)

    def test_each_difference_is_refused(self):
        def replace(name, kind=None, mode=None, data=None):
            def change(entries):
                return [(n, kind if kind is not None else k, mode if mode is not None else m,
                         data if data is not None else d) if n == name else (n, k, m, d) for n, k, m, d in entries]
            return change
        cases = [
            ("a file more", lambda e: e + [("usr/bin/other", tarfile.REGTYPE, 0o755, b"x")],
             "usr/bin/other: not one of its files"),
            ("a file less", lambda e: [entry for entry in e if entry[0] != "usr/share/licenses/zel/LICENSE"],
             "usr/share/licenses/zel/LICENSE: missing"),
            ("the program's other bytes", replace("usr/bin/zel", data=b"\x7fELF stripped"),
             "usr/bin/zel: other bytes than the tarball's"),
            ("the program not run", replace("usr/bin/zel", mode=0o644), "usr/bin/zel: a file of mode 755 expected"),
            ("a notice that runs", replace("usr/share/licenses/zel/LICENSE", mode=0o755), "a file of mode 644"),
            ("a folder others write", replace("usr/bin", mode=0o777), "usr/bin: a folder of mode 755 expected"),
            ("the program a link", replace("usr/bin/zel", kind=tarfile.SYMTYPE, data=b"/bin/sh"),
             "usr/bin/zel: a file of mode 755 expected"),
            ("a file owned by another", replace("usr/bin/zel", data=(1000, 1000, EPOCH)),
             "usr/bin/zel: owned by 1000:1000"),
            ("a file of another time", replace(".PKGINFO", data=(0, 0, EPOCH + 1)), f"dated {EPOCH + 1}"),
            ("a file twice", lambda e: e + [e[-1]], "holds usr/share/man/man1/zel.1.gz twice"),
        ]
        for what, change, reason in cases:
            with self.subTest(what):
                self.refused(self.package(change), reason)

    def test_what_is_not_a_package_is_refused(self):
        self.refused(b"not zstd", f"{PACKAGE} is not a zstd stream")
        self.refused(zstd(b"not a tar archive" * 100), f"{PACKAGE} is not a tar archive")
        # A few kilobytes that unpack past the bound: stopped there.
        bound = pacman.CONTENT_LIMIT
        self.addCleanup(setattr, pacman, "CONTENT_LIMIT", bound)
        pacman.CONTENT_LIMIT = 1 << 20
        self.refused(zstd(b"\0" * (2 << 20)), f"{PACKAGE} unpacks to more than {1 << 20} bytes")



class Signer:
    """A throwaway publisher's key (tests/throwaway-keys), held as release/sign
    holds one (openpgp.SecretKey); sign() is write_repository's, a binary
    detached signature dated the key's creation, so the same file gets the
    same signature."""

    def __init__(self, work, name):
        keys = work / f"{name}-keys"
        subprocess.run([str(ROOT / "tests" / "throwaway-keys"), str(keys), f"zel {name}"], check=True,
                       stdout=subprocess.DEVNULL)
        self.certificate = keys / "openpgp-cert.asc"
        scratch = work / f"{name}-key"
        scratch.mkdir(mode=0o700)
        self.key = openpgp.SecretKey(str(keys / "openpgp-secret.asc"), str(scratch))
        self.fingerprint = self.key.fingerprint

    def sign(self, path, signature):
        self.key.sign(path, signature, 0, binary=True)

    def close(self):
        self.key.close()


class Repository(unittest.TestCase):
    """The pacman repository: what pacman installs from it with SigLevel =
    Required and a keyring that trusts the publisher's key, the same bytes
    each time, and each change to it that pacman must refuse."""

    @classmethod
    def setUpClass(cls):
        cls.keys = Path(tempfile.mkdtemp(prefix="zel-pacman-keys.", dir=WORK_PARENT))
        cls.publisher = Signer(cls.keys, "publisher")
        cls.other = Signer(cls.keys, "other")

    @classmethod
    def tearDownClass(cls):
        cls.publisher.close()
        cls.other.close()
        shutil.rmtree(cls.keys)

    def setUp(self):
        self.work = make_work(self, "zel-pacman-repository-test.")
        self.package = BUILT["package"]
        self.site = self.work / "site"
        self.site.mkdir()

    def write(self, site=None, packages=None, sign=None):
        return pacman.write_repository(site or self.site, packages or [self.package], sign or self.publisher.sign)

    def pacman(self, site, *args):
        """pacman ARGS on an empty root of its own, whose pacman.conf is the
        site's section and whose keyring trusts the publisher's key, as a user
        sets it up: its status, standard error and root."""
        root = Path(tempfile.mkdtemp(prefix="root.", dir=self.work))
        for folder in ("db", "cache"):
            (root / folder).mkdir()
        gnupg = root / "gnupg"
        keyring = [["--init"], ["--add", str(self.publisher.certificate)], ["--lsign-key", self.publisher.fingerprint]]
        for argv in keyring:
            subprocess.run(["pacman-key", "--gpgdir", str(gnupg), *argv], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.addCleanup(subprocess.run, ["gpgconf", "--homedir", str(gnupg), "--kill", "all"], check=False)
        # The keyring alone decides: no key is looked for on a key server.
        (gnupg / "dirmngr.conf").write_text("disable-http\ndisable-ldap\n")
        (root / "pacman.conf").write_text("[options]\nArchitecture = x86_64\n\n" + pacman.pacman_conf(site.as_uri()))
        done = subprocess.run(["pacman", "--config", str(root / "pacman.conf"), "--root", str(root), "--dbpath",
                               str(root / "db"), "--cachedir", str(root / "cache"), "--gpgdir", str(gnupg),
                               "--hookdir", str(root / "hooks"), "--logfile", str(root / "pacman.log"),
                               "--noconfirm", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stderr, root

    def test_pacman_installs_zel_from_it(self):
        written = self.write()
        self.assertEqual([path.as_posix() for path in written], [
            f"arch/x86_64/{PACKAGE}", f"arch/x86_64/{PACKAGE}.sig", "arch/x86_64/zel.db", "arch/x86_64/zel.db.sig",
            "arch/x86_64/zel.files", "arch/x86_64/zel.files.sig"])
        self.assertEqual(sorted(str(path.relative_to(self.site)) for path in self.site.rglob("*") if path.is_file()),
                         sorted(path.as_posix() for path in written))
        self.assertEqual((self.site / "arch/x86_64" / PACKAGE).read_bytes(), self.package.read_bytes())
        self.assertEqual(pacman.pacman_conf("https://example.invalid/zel"),
                         "[zel]\nSigLevel = Required\nServer = https://example.invalid/zel/arch/$arch\n")
        status, said, root = self.pacman(self.site, "-Sy", "zel")
        self.assertEqual(status, 0, said)
        self.assertEqual((root / "usr/bin/zel").read_bytes(), FILES["bin/zel"])
        self.assertTrue((root / "usr/share/licenses/zel/THIRD-PARTY-NOTICES.txt").is_file())
        # The files database, as pacman -F reads it.
        status, said, root = self.pacman(self.site, "-Fy")
        self.assertEqual(status, 0, said)

    def test_same_bytes_from_another_folder_time_zone_and_umask(self):
        self.write()
        second = self.work / "second site"
        second.mkdir()
        old = {name: os.environ.get(name) for name in ("TZ", "TMPDIR")}
        scratch = self.work / "tmp 'quoted'"
        scratch.mkdir()
        os.environ.update(TZ="XYZ-13:45", TMPDIR=str(scratch))
        old_umask = os.umask(0o077)
        try:
            tempfile.tempdir = None
            self.write(second)
        finally:
            os.umask(old_umask)
            for name, value in old.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
            tempfile.tempdir = None
        first = {path.relative_to(self.site): path.read_bytes() for path in self.site.rglob("*") if path.is_file()}
        again = {path.relative_to(second): path.read_bytes() for path in second.rglob("*") if path.is_file()}
        self.assertEqual(first, again)
        self.assertEqual(list(scratch.iterdir()), [])

    def test_pacman_refuses_each_change(self):
        # Each a change to the site as an attacker or a careless publisher
        # would make it: pacman installs nothing from any of them.
        folder = "arch/x86_64"

        def flip(name, offset=100):
            def change(site):
                path = site / folder / name
                data = bytearray(path.read_bytes())
                data[offset] ^= 1
                path.write_bytes(data)
            return change

        def resign(name, signer):
            def change(site):
                (site / folder / f"{name}.sig").unlink()
                signer.sign(site / folder / name, site / folder / f"{name}.sig")
            return change

        def package_signed_by_other(site):
            # The database signed by the publisher, the package (whose
            # signature the database carries) by another key.
            shutil.rmtree(site / "arch")
            self.write(site, sign=lambda path, signature: (
                self.other if path.name.endswith(".pkg.tar.zst") else self.publisher).sign(path, signature))

        cases = [
            ("a changed byte of the database", flip("zel.db"), "invalid or corrupted database (PGP signature)"),
            ("the database's signature missing", lambda site: (site / folder / "zel.db.sig").unlink(),
             "failed retrieving file 'zel.db.sig'"),
            ("the database signed by another key", resign("zel.db", self.other),
             "invalid or corrupted database (PGP signature)"),
            ("the whole repository signed by another key",
             lambda site: (shutil.rmtree(site / "arch"), self.write(site, sign=self.other.sign)),
             "invalid or corrupted database (PGP signature)"),
            # The databases intact, the package they list changed under them.
            ("a changed byte of the package", flip(PACKAGE, len(self.package.read_bytes()) // 2),
             "invalid or corrupted package"),
            ("the package signed by another key", package_signed_by_other, "required key missing from keyring"),
        ]
        for what, change, reason in cases:
            with self.subTest(what):
                site = self.work / what.replace(" ", "-").replace("'", "")
                site.mkdir()
                self.write(site)
                change(site)
                status, said, root = self.pacman(site, "-Sy", "zel")
                self.assertNotEqual(status, 0, said)
                self.assertIn(reason, said)
                self.assertFalse((root / "usr/bin/zel").exists())

    def test_refusals_leave_nothing(self):
        other = self.work / "zel-1.0-1-x86_64 copy" / PACKAGE
        other.parent.mkdir()
        shutil.copyfile(self.package, other)
        renamed = self.work / "zel-1.0-x86_64.pkg.tar.zst"
        shutil.copyfile(self.package, renamed)

        def failing_sign(path, signature):
            if path.name == "zel.files":
                raise Failed("gpg exited with status 2")
            self.publisher.sign(path, signature)

        cases = [
            ("two packages for one processor", [self.package, other], None,
             f"{PACKAGE} and {PACKAGE} are for one processor"),
            ("a name not a package's", [renamed], None, "zel-1.0-x86_64.pkg.tar.zst is not named as zel's package"),
            ("no package", [], None, "no package for the pacman repository"),
            ("a package not there", [self.work / PACKAGE], None, "No such file or directory"),
            ("a signature that fails", [self.package], failing_sign, "gpg exited with status 2"),
        ]
        for what, packages, sign, reason in cases:
            with self.subTest(what):
                site = self.work / what.replace(" ", "-").replace("'", "")
                site.mkdir()
                with self.assertRaises(Failed) as raised:
                    pacman.write_repository(site, packages, sign or self.publisher.sign)
                self.assertIn(reason, str(raised.exception))
                self.assertEqual(list(site.iterdir()), [])
        # A folder that has a repository already is left as it is.
        (self.site / "arch").mkdir()
        (self.site / "arch" / "mine").write_text("mine")
        with self.assertRaisesRegex(Failed, f"^{self.site}/arch is there already$"):
            self.write()
        self.assertEqual([path.name for path in (self.site / "arch").iterdir()], ["mine"])


if __name__ == "__main__":
    unittest.main()
