"""zel's RPM package for one Linux processor, made from its release tarball.

The package, zel-<version>-1.<arch>.rpm, where arch is rpm's name for the
processor in release/linux-targets, holds the tarball's program byte for
byte (it is static, so one package serves every RPM-based system on that
processor), the manual page, the README as a document, and the licence and
the notices as licence files, which rpm installs even where documents are
left out. The same tarball and epoch give the same bytes, whoever builds it
and when: every time is the epoch, the build host is named "reproducible",
every owner is root and every mode is fixed, and rpmbuild changes nothing
it is given (no strip, no compression of its own, no debug package). The
spec is release/zel.spec.in, beside the Debian package's files; its licence
is made from release/licences, as the bill of materials' is.
"""

import os
import re
import shlex
import shutil
import tempfile
from pathlib import Path

from . import bom, changelog, cli, needs, tarball, targets
from .runner import Failed, checked

RELEASE = Path(__file__).resolve().parent.parent
TABLE = RELEASE / "linux-targets"
# The spec, with @VERSION@, @LICENSE@ and @STAGE@ to fill in; the changelog follows it.
SPEC = RELEASE / "zel.spec.in"
PLACEHOLDER = re.compile(r"@([A-Z]+)@")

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

# Where each file of the tarball goes: the system's folders.
FILES = {
    "bin/zel": "usr/bin/zel",
    "share/doc/zel/README.md": "usr/share/doc/zel/README.md",
    "share/doc/zel/THIRD-PARTY-NOTICES.txt": "usr/share/licenses/zel/THIRD-PARTY-NOTICES.txt",
    "share/doc/zel/LICENSE": "usr/share/licenses/zel/LICENSE",
}
MANUAL = "share/man/man1/zel.1"


def spec(template, values):
    """The spec: TEMPLATE with each @NAME@ replaced by VALUES[NAME], each of
    which it must use."""
    unused = set(values)

    def value(match):
        if match.group(1) not in values:
            raise Failed(f"{SPEC.name} has @{match.group(1)}@, which the RPM maker does not fill in")
        unused.discard(match.group(1))
        return values[match.group(1)]

    text = PLACEHOLDER.sub(value, template)
    if unused:
        raise Failed(f"{SPEC.name} has no " + ", ".join(f"@{name}@" for name in sorted(unused)))
    return text


def rpm_names(table=TABLE):
    """rpm's names for zel's processors: the rpm arch column of the targets' table."""
    try:
        return [target.rpm_arch for target in targets.load(table)]
    except OSError as error:
        raise Failed(f"cannot read {table}: {error.strerror}") from None
    except targets.Malformed as error:
        raise Failed(f"{table}: {error}") from None


def _stage(top, stage_dir):
    """The installed tree: what the tarball holds, in the system's folders."""
    for source, target in FILES.items():
        if not (top / source).is_file():
            raise Failed(f"the tarball has no {source}")
        (stage_dir / target).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(top / source, stage_dir / target)
    if not (top / MANUAL).is_file():
        raise Failed(f"the tarball has no {MANUAL}")
    (stage_dir / "usr/share/man/man1").mkdir(parents=True)
    tarball.gzip_n(top / MANUAL, stage_dir / "usr/share/man/man1/zel.1.gz")


def make_rpm(tarball_path, arch, output_dir, epoch, names=None, changes=changelog.FILE, table=TABLE,
             licences=bom.LICENCES):
    """Writes zel-<version>-1.<arch>.rpm into output_dir and returns its path.

    ARCH must be one of NAMES, rpm's names for the processors (by default
    those of the targets' table TABLE); its changelog is made from CHANGES,
    its licence from the LICENCES file (release/licences)."""
    tarball_path, output_dir = Path(tarball_path), Path(output_dir)
    names = rpm_names(table) if names is None else names
    if arch not in names:
        where = "release/linux-targets" if Path(table) == TABLE else table
        raise Failed(f"{arch} is not one of rpm's names for zel's processors in {where}: " + ", ".join(names))
    if not output_dir.is_dir():
        raise Failed(f"{output_dir} is not a folder")
    if shutil.which("rpmbuild") is None:
        raise Failed("rpmbuild is missing: install rpm as root: " + needs.install_line(["rpm"]))
    version = tarball.version(tarball_path)
    entries = changelog.load(version, changes)
    try:
        template = SPEC.read_text(encoding="utf-8")
    except OSError as error:
        raise Failed(f"cannot read {SPEC}: {error.strerror}") from None
    try:
        licences = bom.Licences(licences)
    except OSError as error:
        raise Failed(f"cannot read {licences}: {error.strerror}") from None
    try:
        with tempfile.TemporaryDirectory(prefix="zel-rpm-") as scratch:
            return _build(Path(scratch), tarball_path, arch, output_dir, epoch, entries, template, licences)
    except OSError as error:
        # A full or unwritable TMPDIR, or output folder: the file, and why.
        raise Failed(f"cannot write {error.filename2 or error.filename or 'in ' + tempfile.gettempdir()}: "
                     f"{error.strerror}") from None


def _build(scratch, tarball_path, arch, output_dir, epoch, entries, template, licences):
    # rpmbuild expands macros in the paths it is given, and quotes its
    # folders for the shell in double quotes.
    if set(str(scratch)) & set('%$`"\\'):
        raise Failed(f"the temporary folder {scratch.parent} has a character that rpmbuild misreads in a "
                     'path (% $ ` " \\): set TMPDIR to another folder')
    version, top = tarball.unpack(tarball_path, scratch / "tarball")
    _stage(top, scratch / "stage")
    try:
        notices = (top / "share/doc/zel/THIRD-PARTY-NOTICES.txt").read_bytes().decode()
    except UnicodeDecodeError:
        raise Failed("the tarball's THIRD-PARTY-NOTICES.txt is not UTF-8 text") from None
    spec_file = scratch / "zel.spec"
    # The scratch folder is in the user's TMPDIR: quoted for the shell.
    stage_dir = shlex.quote(str(scratch / "stage"))
    spec_file.write_text(spec(template, {"VERSION": version, "LICENSE": bom.program_licence(notices, licences),
                                         "AUTHORS": changelog.AUTHORS, "STAGE": stage_dir})
                         + changelog.rpm(entries))
    # A database and a folder for its scripts of its own: rpm's defaults are
    # in the builder's home and /var/tmp, where a stopped build would leave
    # them. rpm splits the command that runs a script at spaces, and the
    # user's TMPDIR may hold one: the scripts' folder is named through the
    # working folder, the scratch folder, where rpmbuild and its shell run.
    (scratch / "tmp").mkdir()
    defines = dict(DEFINES, _topdir=str(scratch / "top"), _dbpath=str(scratch / "rpmdb"),
                   _tmppath="/proc/self/cwd/tmp")
    command = ["rpmbuild", "-bb", "--quiet", "--target", f"{arch}-linux"]
    for name, value in defines.items():
        command += ["--define", f"{name} {value}"]
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), TZ="UTC", LC_ALL="C")
    checked(command + [spec_file], cwd=scratch, env=environment)
    built = scratch / "top/RPMS" / arch / f"zel-{version}-1.{arch}.rpm"
    if not built.is_file():
        raise Failed(f"rpmbuild made no {built.name}")
    target = output_dir / built.name
    cli.write_whole(target, lambda path: shutil.copyfile(built, path))
    return target
