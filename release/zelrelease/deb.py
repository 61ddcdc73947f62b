"""zel's Debian binary package, made from a Linux release tarball.

The package, zel_<version>_<arch>.deb, holds the tarball's stripped program,
so the two agree byte for byte, with Debian's layout: the manual page and
documents gzipped as `gzip -9n` does (dh_compress's way), a machine-readable
copyright, the changelog made from CHANGELOG.md, and lintian's overrides. It is the same bytes from every
builder: every time is the epoch, every owner root, every mode fixed, and
dpkg-deb sorts the members. The files it is made from are in
release/debian/.
"""

import hashlib
import os
import shutil
import tempfile
from pathlib import Path

from . import changelog, tarball
from .runner import Failed, checked

DEBIAN = Path(__file__).resolve().parent.parent / "debian"


def _elf_type(path):
    """ET_EXEC (2) or ET_DYN (3), from the ELF header."""
    header = Path(path).read_bytes()[:18]
    if header[:4] != b"\x7fELF":
        raise Failed(f"{path} is not a program")
    return int.from_bytes(header[16:18], "little" if header[5] == 1 else "big")


def make_deb(tarball_path, arch, built_using, output_dir, epoch):
    """Writes zel_<version>_<arch>.deb of the tarball into output_dir; returns its path.

    built_using names the source packages linked into the program, as the
    control field has them."""
    entries = changelog.load(tarball.version(tarball_path))
    try:
        with tempfile.TemporaryDirectory(prefix="zel-deb-") as scratch:
            return _make(Path(scratch), tarball_path, arch, built_using, output_dir, epoch, entries)
    except OSError as error:
        # A full or unwritable TMPDIR, or output folder: the file, and why.
        raise Failed(f"cannot write {error.filename2 or error.filename or 'in ' + tempfile.gettempdir()}: "
                     f"{error.strerror}") from None


def _make(scratch, tarball_path, arch, built_using, output_dir, epoch, entries):
    version, unpacked = tarball.unpack(tarball_path, scratch)
    root = scratch / "root"
    doc = root / "usr/share/doc/zel"
    for folder in ("DEBIAN", "usr/bin", "usr/share/man/man1", "usr/share/doc/zel", "usr/share/lintian/overrides"):
        (root / folder).mkdir(parents=True)
    shutil.copyfile(unpacked / "bin/zel", root / "usr/bin/zel")
    tarball.gzip_n(unpacked / "share/man/man1/zel.1", root / "usr/share/man/man1/zel.1.gz")
    tarball.gzip_n(unpacked / "share/doc/zel/README.md", doc / "README.md.gz")
    tarball.gzip_n(unpacked / "share/doc/zel/THIRD-PARTY-NOTICES.txt", doc / "THIRD-PARTY-NOTICES.txt.gz")
    # Every entry of CHANGELOG.md, the newest this release's.
    (scratch / "changelog").write_text(changelog.debian(entries))
    tarball.gzip_n(scratch / "changelog", doc / "changelog.gz")
    (doc / "copyright").write_text((DEBIAN / "copyright").read_text().replace("@VERSION@", version))
    # lintian takes a static-pie program (ELF type DYN) for a shared
    # library, and a plain static one (EXEC) for what it is: each has its
    # own override.
    linked = {2: "static", 3: "static-pie"}.get(_elf_type(unpacked / "bin/zel"))
    if linked is None:
        raise Failed(f"{unpacked / 'bin/zel'} is not a program")
    (root / "usr/share/lintian/overrides/zel").write_bytes(
        (DEBIAN / "lintian-overrides").read_bytes() + (DEBIAN / f"lintian-overrides-{linked}").read_bytes())

    # As dpkg counts it: each file's size in KiB, rounded up, and 1 for each folder.
    installed_size = 0
    files = []
    for folder, folders, names in os.walk(root / "usr"):
        installed_size += 1
        for name in names:
            path = Path(folder) / name
            installed_size += (path.stat().st_size + 1023) // 1024
            files.append(path.relative_to(root).as_posix())
    md5sums = "".join(f"{hashlib.md5((root / name).read_bytes()).hexdigest()}  {name}\n"
                      for name in sorted(files))
    (root / "DEBIAN/md5sums").write_text(md5sums)
    control = (DEBIAN / "control").read_text()
    for key, value in (("@VERSION@", version), ("@ARCH@", arch), ("@INSTALLED_SIZE@", str(installed_size)),
                       ("@BUILT_USING@", built_using)):
        control = control.replace(key, value)
    (root / "DEBIAN/control").write_text(control)

    # Every mode fixed and every time the epoch, whatever the umask and the clock.
    for folder, folders, names in os.walk(root):
        os.chmod(folder, 0o755)
        os.utime(folder, (epoch, epoch))
        for name in names:
            path = Path(folder) / name
            os.chmod(path, 0o755 if path == root / "usr/bin/zel" else 0o644)
            os.utime(path, (epoch, epoch))

    package = Path(output_dir) / f"zel_{version}_{arch}.deb"
    # dpkg-deb dates the archive's members by SOURCE_DATE_EPOCH.
    checked(["dpkg-deb", "--root-owner-group", "-Zxz", "--threads-max=1", "--build", root, package],
        env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    return package
