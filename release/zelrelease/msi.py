"""zel's Windows Installer package, made from the release's zip.

The package installs, per machine, the zip's four files into
Program Files\\zel or the INSTALLDIR given, which it remembers for the next
upgrade; appends that folder to the system PATH and takes it off again on
uninstall; replaces an older zel (one entry in Programs and Features) and
refuses to replace a newer one.

wixl writes the tables it knows; msibuild adds what it lacks: the
Environment table and the actions that apply it, the Upgrade table, the
notices' short name, and RemoveExistingProducts moved inside the install's
transaction. The package is a function of the zip, the version, the commit
and the epoch alone: every code is derived from the version, the commit and
the zip's SHA-256, every time is the epoch, so any builder makes the same
bytes, and a zip rebuilt (signed, say) gives a package of its own codes.

make_msi() does the work; release/msi.py runs it alone. A failure raises
runner.Failed with the reason.
"""

import hashlib
import os
import re
import shutil
import struct
import tempfile
import uuid
import zipfile
from xml.sax.saxutils import quoteattr

from . import changelog, cli
from .runner import Failed, checked

# Every zel package ever made shares it: it is how Windows Installer finds the
# zel to replace. Never change it.
UPGRADE_CODE = uuid.UUID("026b0f03-41fa-4671-9e7e-9010e69e173b")

# The publisher that Programs and Features shows: the authors, as every
# package names them.
MANUFACTURER = changelog.AUTHORS

# The zip's files, in install order: file id, name, and the 8.3 name that
# Windows Installer asks of a long one. zel.exe comes first; the other three
# are documents.
FILES = (
    ("zel.exe", "zel.exe", None),
    ("README.txt", "README.txt", None),
    ("LICENSE.txt", "LICENSE.txt", None),
    ("NOTICES.txt", "THIRD-PARTY-NOTICES.txt", "THIRD-~1.TXT"),
)

# Windows Installer's own numbers for these standard actions.
REMOVE_ENVIRONMENT_SEQUENCE = 3300
WRITE_ENVIRONMENT_SEQUENCE = 5200
# Right after InstallInitialize (1500 in wixl's sequence), before
# ProcessComponents (1600): the older zel is removed inside the install's
# transaction, so a failed upgrade rolls back to it.
REMOVE_EXISTING_PRODUCTS_SEQUENCE = 1501
# Right after CostFinalize (1000), which resolves INSTALLDIR.
SET_INSTALL_LOCATION_SEQUENCE = 1001
# Where the folder chosen is remembered, and when it is read back: after
# AppSearch (50) has read it, before CostFinalize resolves INSTALLDIR;
# an INSTALLDIR given on the command line wins.
REMEMBERED_KEY = "Software\\zel"
REMEMBERED_NAME = "InstallDir"
USE_REMEMBERED_DIR_SEQUENCE = 801
USE_REMEMBERED_DIR_CONDITION = "ZEL_REMEMBERED_DIR AND NOT INSTALLDIR"
# The Upgrade table's attributes: keep the features' states; detect only;
# the upper version is itself in the range.
UPGRADE_MIGRATE = 1
UPGRADE_ONLY_DETECT = 2
UPGRADE_MAX_INCLUSIVE = 512


def guid(kind, *content):
    """A GUID of zel's own, in the form Windows Installer writes it.

    The component codes (kind alone) stay the same from release to release,
    as Windows Installer asks of a component that keeps its path; the
    product and package codes follow the content: the version, the commit
    and the zip's SHA-256, for Windows Installer takes two packages of one
    package code for the same package."""
    name = " ".join((kind, *content))
    return "{%s}" % str(uuid.uuid5(UPGRADE_CODE, name)).upper()


def product_version(version):
    """The version as Windows Installer compares it: major.minor[.build],
    at most 255, 255 and 65535."""
    match = re.fullmatch(r"(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:\.(0|[1-9][0-9]*))?", version)
    if not match:
        raise Failed(f"the version {version!r} is not major.minor or major.minor.build, "
                       "which Windows Installer compares")
    limits = (255, 255, 65535)
    for field, limit in zip(match.groups(), limits):
        if field is not None and int(field) > limit:
            raise Failed(f"the version {version!r} is beyond what Windows Installer compares "
                           "(major and minor at most 255, build at most 65535)")
    return version


def unpack_zip(zip_path, into):
    """The zip's SHA-256, and its files by name, unpacked into the folder
    into. The zip holds them under one folder, and nothing else."""
    try:
        with open(zip_path, "rb") as source:
            sha256 = hashlib.sha256(source.read()).hexdigest()
        with zipfile.ZipFile(zip_path) as archive:
            members = [info for info in archive.infolist() if not info.is_dir()]
            tops = {info.filename.split("/", 1)[0] for info in members}
            names = sorted(info.filename.split("/", 1)[-1] for info in members)
            expected = sorted(name for _, name, _ in FILES)
            if len(tops) != 1 or names != expected:
                raise Failed(f"{zip_path} does not hold the release's files under one folder: "
                             f"{', '.join(expected)}; it holds "
                             f"{', '.join(info.filename for info in members) or 'nothing'}")
            paths = {}
            for info in members:
                name = info.filename.split("/", 1)[-1]
                paths[name] = os.path.join(into, name)
                with archive.open(info) as source, open(paths[name], "wb") as target:
                    shutil.copyfileobj(source, target)
            return sha256, paths
    except (OSError, zipfile.BadZipFile) as error:
        raise Failed(f"cannot read {zip_path}: {error}") from error


def wxs(version, product_code, package_code, paths):
    """The package's description, as wixl reads it; paths are the files',
    relative to the folder wixl runs in (it takes no absolute path)."""
    components = []
    refs = []
    for file_id, name, _ in FILES:
        component = file_id.replace(".", "_")
        components.append(
            f'          <Component Id="{component}" Guid="{guid("component " + file_id)}" Win64="yes">\n'
            f'            <File Id="{file_id}" Name="{name}" Source={quoteattr(paths[name])} KeyPath="yes"/>\n'
            f"          </Component>")
        refs.append(f'      <ComponentRef Id="{component}"/>')
    downgrade = ("A newer zel is installed. To install zel [ProductVersion] instead, first "
                 "uninstall zel in Programs and Features.")
    # Programs and Features' InstallLocation is the folder chosen. The
    # folder is remembered in the registry, and an upgrade that is given no
    # INSTALLDIR takes it from there, in both sequences: with /qn only the
    # execute sequence runs.
    return f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{product_code}" Name="zel" Language="1033" Version="{version}"
           Manufacturer={quoteattr(MANUFACTURER)} UpgradeCode="{{{str(UPGRADE_CODE).upper()}}}">
    <Package Id="{package_code}" InstallerVersion="500" Compressed="yes"
             InstallScope="perMachine" Description="zel {version}" Comments="zel makes one weighted random choice and writes it to zel.txt."/>
    <MajorUpgrade DowngradeErrorMessage={quoteattr(downgrade)}/>
    <Media Id="1" Cabinet="zel.cab" EmbedCab="yes"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <CustomAction Id="SetInstallLocation" Property="ARPINSTALLLOCATION" Value="[INSTALLDIR]"/>
    <InstallExecuteSequence>
      <Custom Action="SetInstallLocation" Sequence="{SET_INSTALL_LOCATION_SEQUENCE}"/>
      <Custom Action="UseRememberedDir" Sequence="{USE_REMEMBERED_DIR_SEQUENCE}">{USE_REMEMBERED_DIR_CONDITION}</Custom>
    </InstallExecuteSequence>
    <InstallUISequence>
      <Custom Action="UseRememberedDir" Sequence="{USE_REMEMBERED_DIR_SEQUENCE}">{USE_REMEMBERED_DIR_CONDITION}</Custom>
    </InstallUISequence>
    <Property Id="ZEL_REMEMBERED_DIR">
      <RegistrySearch Id="RememberedDir" Root="HKLM" Key="{REMEMBERED_KEY}" Name="{REMEMBERED_NAME}" Type="raw" Win64="yes"/>
    </Property>
    <CustomAction Id="UseRememberedDir" Property="INSTALLDIR" Value="[ZEL_REMEMBERED_DIR]"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="zel">
{chr(10).join(components)}
          <Component Id="remembered_dir" Guid="{guid("component remembered INSTALLDIR")}" Win64="yes">
            <RegistryValue Root="HKLM" Key="{REMEMBERED_KEY}" Name="{REMEMBERED_NAME}" Type="string" Value="[INSTALLDIR]" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="zel" Title="zel" Level="1">
{chr(10).join(refs)}
      <ComponentRef Id="remembered_dir"/>
    </Feature>
  </Product>
</Wix>
"""


# The system PATH: "=" sets it on install, "-" takes the part again on
# uninstall, "*" makes it the system's, not the user's; "[~];" appends the
# folder with ";" as its separator, which Windows Installer takes off with
# the folder. (wine leaves the ";": tests/msi-install.)
ENVIRONMENT_IDT = """Environment\tName\tValue\tComponent_
s72\tl255\tL255\ts72
Environment\tEnvironment
PATH\t=-*PATH\t[~];[INSTALLDIR]\tzel_exe
"""


def upgrade_idt(version):
    """The Upgrade table, in place of wixl's: every zel up to this version,
    a build of this version included, is replaced (wixl would install
    another build of the same version beside it); a newer one is only
    detected, and its launch condition refuses the install."""
    code = "{%s}" % str(UPGRADE_CODE).upper()
    return (f"UpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\tRemove\tActionProperty\n"
            f"s38\tS20\tS20\tS255\ti4\tS255\ts72\n"
            f"Upgrade\tUpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\n"
            f"{code}\t\t{version}\t\t{UPGRADE_MIGRATE | UPGRADE_MAX_INCLUSIVE}\t\tWIX_UPGRADE_DETECTED\n"
            f"{code}\t{version}\t\t\t{UPGRADE_ONLY_DETECT}\t\tWIX_DOWNGRADE_DETECTED\n")


def tools_env():
    """The environment wixl and msibuild run in. GLib's fatal warnings stop
    either at its first warning: wixl warns of what it does not know and
    goes on without it, and a package without it must not be made. The
    cabinet's times are the files' (the epoch), written in UTC; the zone is
    set anyway, so that no builder's local time can reach them."""
    return dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8", G_DEBUG="fatal-warnings")


def wixl(description, package, cwd):
    checked(["wixl", "--arch", "x64", "--output", package, description], cwd=cwd, env=tools_env())


def filetime(epoch):
    """Seconds since 1970 as a Windows FILETIME: 100 ns since 1601."""
    return (epoch + 11644473600) * 10_000_000


class CompoundFile:
    """Just enough of the compound file format that an MSI is stored in to
    rewrite bytes of one small stream in place."""

    def __init__(self, data):
        self.data = data
        if data[:8] != bytes.fromhex("d0cf11e0a1b11ae1"):
            raise Failed("the package written is not a compound file")
        self.sector = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        self.mini_sector = 1 << struct.unpack_from("<H", data, 0x20)[0]
        (fat_sectors, first_directory, _, self.cutoff, first_mini_fat, _,
         first_difat, difat_sectors) = struct.unpack_from("<8I", data, 0x2C)
        difat = list(struct.unpack_from("<109I", data, 0x4C))
        next_difat = first_difat
        for _ in range(difat_sectors):
            entries = struct.unpack_from(f"<{self.sector // 4}I", data, self.offset(next_difat))
            difat.extend(entries[:-1])
            next_difat = entries[-1]
        self.fat = []
        for sector in difat[:fat_sectors]:
            self.fat.extend(struct.unpack_from(f"<{self.sector // 4}I", data, self.offset(sector)))
        self.mini_fat = []
        for sector in self.chain(first_mini_fat):
            self.mini_fat.extend(struct.unpack_from(f"<{self.sector // 4}I", data, self.offset(sector)))
        directory = b"".join(data[self.offset(s):self.offset(s) + self.sector]
                             for s in self.chain(first_directory))
        self.entries = {}
        for at in range(0, len(directory), 128):
            length, kind = struct.unpack_from("<HB", directory, at + 64)
            if kind == 0:
                continue
            name = directory[at:at + max(length - 2, 0)].decode("utf-16-le")
            start, size = struct.unpack_from("<IQ", directory, at + 116)
            self.entries[name] = (kind, start, size)
        _, root_start, _ = self.entries["Root Entry"]
        self.mini_stream = [self.offset(s) for s in self.chain(root_start)]

    def offset(self, sector):
        return (sector + 1) * self.sector

    def chain(self, start, table=None):
        table = self.fat if table is None else table
        sectors = []
        while start < 0xFFFFFFFA:
            if start >= len(table) or len(sectors) > len(table):
                raise Failed("the package written has a broken sector chain")
            sectors.append(start)
            start = table[start]
        return sectors

    def stream_offsets(self, name):
        """The file offset of each byte of the stream name."""
        if name not in self.entries:
            raise Failed(f"the package written has no stream {name!r}")
        _, start, size = self.entries[name]
        offsets = []
        if size < self.cutoff:
            for mini in self.chain(start, self.mini_fat):
                at = mini * self.mini_sector
                base = self.mini_stream[at // self.sector] + at % self.sector
                offsets.extend(range(base, base + self.mini_sector))
        else:
            for sector in self.chain(start):
                offsets.extend(range(self.offset(sector), self.offset(sector) + self.sector))
        return offsets[:size]


SUMMARY_STREAM = "\x05SummaryInformation"
VT_FILETIME = 64
PID_CREATE_DTM, PID_LASTSAVE_DTM = 12, 13


def set_summary_times(path, epoch):
    """Sets the summary information's creation and last-saved times, which
    msitools writes as the time of day, to the epoch."""
    with open(path, "rb") as package:
        data = bytearray(package.read())
    offsets = CompoundFile(bytes(data)).stream_offsets(SUMMARY_STREAM)
    stream = bytearray(data[at] for at in offsets)
    section = struct.unpack_from("<I", stream, 44)[0]
    count = struct.unpack_from("<I", stream, section + 4)[0]
    found = set()
    for index in range(count):
        pid, at = struct.unpack_from("<II", stream, section + 8 + 8 * index)
        if pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM):
            if struct.unpack_from("<I", stream, section + at)[0] != VT_FILETIME:
                raise Failed(f"the summary information's property {pid} is not a time")
            struct.pack_into("<Q", stream, section + at + 4, filetime(epoch))
            found.add(pid)
    if found != {PID_CREATE_DTM, PID_LASTSAVE_DTM}:
        raise Failed("the summary information has no creation or last-saved time to set")
    for at, byte in zip(offsets, stream):
        data[at] = byte
    with open(path, "r+b") as package:
        package.write(data)


def msibuild_queries():
    """What msibuild changes in wixl's tables, as SQL."""
    (short_names,) = [f"UPDATE `File` SET `FileName` = '{short}|{name}' WHERE `File` = '{file_id}'"
                      for file_id, name, short in FILES if short]
    return [
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
        f"VALUES ('RemoveEnvironmentStrings', {REMOVE_ENVIRONMENT_SEQUENCE})",
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
        f"VALUES ('WriteEnvironmentStrings', {WRITE_ENVIRONMENT_SEQUENCE})",
        f"UPDATE `InstallExecuteSequence` SET `Sequence` = {REMOVE_EXISTING_PRODUCTS_SEQUENCE} "
        "WHERE `Action` = 'RemoveExistingProducts'",
        short_names,
    ]


def make_msi(zip_path, output, version, commit, epoch):
    """Writes the package for zip_path's files to output."""
    output = os.fspath(output)
    version = product_version(version)
    if not re.fullmatch(r"[0-9a-f]{40}", commit):
        raise Failed(f"the commit {commit!r} is not a full git commit name (40 hex digits)")
    if epoch < 0:
        raise Failed(f"the epoch {epoch} is before 1970")
    with tempfile.TemporaryDirectory(prefix="zel-msi.") as work:
        staged = os.path.join(work, "files")
        os.mkdir(staged)
        sha256, paths = unpack_zip(zip_path, staged)
        product_code = guid("product", version, commit, sha256)
        package_code = guid("package", version, commit, sha256)
        relative = {name: os.path.join("files", name) for name in paths}
        # The cabinet records each file's time and attributes.
        for path in paths.values():
            os.chmod(path, 0o644)
            os.utime(path, (epoch, epoch))
        description = os.path.join(work, "zel.wxs")
        with open(description, "w", encoding="utf-8") as out:
            out.write(wxs(version, product_code, package_code, relative))
        environment = os.path.join(work, "Environment.idt")
        with open(environment, "w", encoding="utf-8", newline="\r\n") as out:
            out.write(ENVIRONMENT_IDT)
        package = os.path.join(work, "zel.msi")
        wixl(description, package, work)
        upgrade = os.path.join(work, "Upgrade.idt")
        with open(upgrade, "w", encoding="utf-8", newline="\r\n") as out:
            out.write(upgrade_idt(version))
        queries = [word for query in msibuild_queries() for word in ("-q", query)]
        checked(["msibuild", package, "-i", environment, "-i", upgrade, *queries,
             "-s", "zel", MANUFACTURER, "x64;1033", package_code], cwd=work, env=tools_env())
        set_summary_times(package, epoch)
        cli.write_whole(output, lambda path: shutil.copyfile(package, path))
