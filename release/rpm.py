#!/usr/bin/python3
"""Makes zel's RPM package for one Linux processor from its release tarball.

    release/rpm.py TARBALL ARCH OUTPUT_DIR --epoch SECONDS

ARCH is rpm's name for the tarball's processor (x86_64, aarch64, armv7hl,
i686, ppc64le). The package, zel-<version>-1.<arch>.rpm, holds the
tarball's program byte for byte (it is static, so one package serves every
RPM-based system on that processor), the manual page, and the README,
licence and notices as its documents. The same tarball and epoch give the
same bytes, whoever builds it and when: every time is the epoch, the build
host is named "reproducible", every owner is root and every mode is fixed,
and rpmbuild changes nothing it is given (no strip, no compression of its
own, no debug package).

Importable: make_rpm() does the work, and raises RpmError with the reason.
"""

import argparse
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

# What the program carries and under which licences, as SPDX says it: zel's
# own code, the GNU C library, and GCC's C++ and support libraries.
LICENSE = "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"
ARCHES = ("x86_64", "aarch64", "armv7hl", "i686", "ppc64le")

SPEC = """\
Name: zel
Version: {version}
Release: 1
Summary: One weighted random choice among three, left as a digit in a file
License: {license}
Group: Applications/System
Packager: the zel authors
AutoReqProv: no

%description
zel makes one weighted random choice among three outcomes, coded 0, 1 and
2 with chances of 64, 20 and 16 in 100, and leaves the chosen code as a
single digit in the file zel.txt in the current directory.

Each run seeds an MT19937 generator afresh from the operating system's
random source; the mapping from generator words to numbers is zel's own,
so one seed gives the same digit on every system. zel prints nothing on
success, and one line with the reason and status 1 on failure. It is
linked statically and needs nothing at run time.

%install
cp -a {stage}/. "$RPM_BUILD_ROOT"

%files
%defattr(0644,root,root,0755)
%attr(0755,root,root) %{{_bindir}}/zel
%{{_mandir}}/man1/zel.1.gz
%dir %{{_docdir}}/zel
%doc %{{_docdir}}/zel/README.md
%doc %{{_docdir}}/zel/THIRD-PARTY-NOTICES.txt
%dir %{{_datadir}}/licenses/zel
%license %{{_datadir}}/licenses/zel/LICENSE

%changelog
* {date} the zel authors - {version}-1
- zel {version}: one package per processor, holding the same program as
  the release's tarball and Debian package for it.
"""

# What rpmbuild is told, so that it writes the same bytes every time and
# leaves the program as the tarball has it.
DEFINES = {
    "_buildhost": "reproducible",
    "use_source_date_epoch_as_buildtime": "1",
    "clamp_mtime_to_source_date_epoch": "1",
    # xz in one thread: the same bytes on every machine.
    "_binary_payload": "w6.xzdio",
    "_binary_filedigest_algorithm": "8",  # SHA-256
    "__os_install_post": "%{nil}",
    "debug_package": "%{nil}",
    "_build_id_links": "none",
    "_prefix": "/usr",
}


class RpmError(Exception):
    """Why the package could not be made, in one line."""


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        output = (done.stderr.strip() or done.stdout.strip()).splitlines()
        raise RpmError(f"{command[0]} exited {done.returncode}: " + (output[-1] if output else "no output"))
    return done.stdout


def unpack(tarball: Path, into: Path) -> tuple[str, Path]:
    """The version and top folder of a release tarball, unpacked into into."""
    match = re.fullmatch(r"zel-([0-9][0-9A-Za-z.+~]*)-Linux-[a-z0-9_]+\.tar\.gz", tarball.name)
    if not match:
        raise RpmError(f"{tarball.name} is not named as a release tarball, zel-<version>-Linux-<machine>.tar.gz")
    top = tarball.name[: -len(".tar.gz")]
    try:
        with tarfile.open(tarball, "r:gz") as archive:
            # Only files and folders under the top folder: nothing that
            # could write outside the scratch folder.
            for member in archive.getmembers():
                parts = Path(member.name).parts
                if not (member.isfile() or member.isdir()) or not parts or parts[0] != top or ".." in parts:
                    raise RpmError(f"{tarball.name}: {member.name} is not a file or folder under {top}/")
            archive.extractall(into)
    except (OSError, tarfile.TarError) as error:
        raise RpmError(f"cannot read {tarball}: {error}") from None
    return match.group(1), into / top


def stage(top: Path, stage_dir: Path, epoch: int):
    """The installed tree: what the tarball holds, in the system's folders."""
    files = {
        "bin/zel": "usr/bin/zel",
        "share/doc/zel/README.md": "usr/share/doc/zel/README.md",
        "share/doc/zel/THIRD-PARTY-NOTICES.txt": "usr/share/doc/zel/THIRD-PARTY-NOTICES.txt",
        "share/doc/zel/LICENSE": "usr/share/licenses/zel/LICENSE",
    }
    for source, target in files.items():
        if not (top / source).is_file():
            raise RpmError(f"the tarball has no {source}")
        (stage_dir / target).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(top / source, stage_dir / target)
    man = top / "share/man/man1/zel.1"
    if not man.is_file():
        raise RpmError("the tarball has no share/man/man1/zel.1")
    (stage_dir / "usr/share/man/man1").mkdir(parents=True)
    # As gzip -9n writes it: no name, the epoch's time, so the same bytes.
    with open(stage_dir / "usr/share/man/man1/zel.1.gz", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=epoch) as packed:
            packed.write(man.read_bytes())


def make_rpm(tarball: Path, arch: str, output_dir: Path, epoch: int) -> Path:
    """Writes zel-<version>-1.<arch>.rpm into output_dir and returns its path."""
    if arch not in ARCHES:
        raise RpmError(f"{arch} is not one of rpm's names for zel's processors: {', '.join(ARCHES)}")
    if not output_dir.is_dir():
        raise RpmError(f"{output_dir} is not a folder")
    if shutil.which("rpmbuild") is None:
        raise RpmError("rpmbuild is missing: install rpm (apt-get install rpm)")
    with tempfile.TemporaryDirectory(prefix="zel-rpm-") as scratch:
        scratch = Path(scratch)
        # rpmbuild expands macros in the paths it is given, and quotes its
        # folders for the shell in double quotes.
        if set(str(scratch)) & set('%$`"\\'):
            raise RpmError(f"the temporary folder {scratch.parent} has a character that rpmbuild misreads in a "
                           'path (% $ ` " \\): set TMPDIR to another folder')
        version, top = unpack(tarball, scratch / "tarball")
        stage(top, scratch / "stage", epoch)
        date = time.strftime("%a %b %d %Y", time.gmtime(epoch))
        spec = scratch / "zel.spec"
        # The scratch folder is in the user's TMPDIR: quoted for the shell.
        stage_dir = shlex.quote(str(scratch / "stage"))
        spec.write_text(SPEC.format(version=version, license=LICENSE, stage=stage_dir, date=date))
        # A database of its own: rpm's default is in the builder's home.
        defines = dict(DEFINES, _topdir=str(scratch / "top"), _dbpath=str(scratch / "rpmdb"))
        command = ["rpmbuild", "-bb", "--quiet", "--target", f"{arch}-linux"]
        for name, value in defines.items():
            command += ["--define", f"{name} {value}"]
        environment = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), TZ="UTC", LC_ALL="C")
        run(command + [str(spec)], env=environment)
        built = scratch / "top/RPMS" / arch / f"zel-{version}-1.{arch}.rpm"
        if not built.is_file():
            raise RpmError(f"rpmbuild made no {built.name}")
        target = output_dir / built.name
        partial = output_dir / (built.name + ".partial")
        try:
            shutil.copyfile(built, partial)
            os.chmod(partial, 0o644)
            os.replace(partial, target)
        except OSError as error:
            partial.unlink(missing_ok=True)
            raise RpmError(f"cannot write {target}: {error.strerror}") from None
        return target


def main():
    parser = argparse.ArgumentParser(prog="release/rpm.py", description=__doc__.splitlines()[0])
    parser.add_argument("tarball", type=Path)
    parser.add_argument("arch", help="rpm's name for the processor: " + ", ".join(ARCHES))
    parser.add_argument("output_dir", type=Path)
    parser.add_argument("--epoch", type=int, required=True, help="every time in the package, in seconds")
    args = parser.parse_args()
    try:
        print(make_rpm(args.tarball, args.arch, args.output_dir, args.epoch))
    except RpmError as error:
        print(f"release/rpm.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
