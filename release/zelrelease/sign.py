"""release/sign: a release set signed in place, by its publisher's keys or,
for release/check, with the signatures of a downloaded set.

One path makes a signed set from an unsigned one, whichever source gives the
signatures:
- zel.exe, taken out of the zip, gets its Authenticode signature; the zip is
  written again around it (write_zip) and the installer made again from that
  zip; the installer gets its own signature;
- each RPM package gets its OpenPGP signature header;
- the bill of materials, the record and SHA256SUMS are written again for the
  signed files; the record also names the Debian packages of the tools that
  write signed bytes (signing_packages);
- SHA256SUMS.asc: a detached, armored OpenPGP signature over SHA256SUMS.

With keys (Keys), each signature's time is pinned: the commit's
(SOURCE_DATE_EPOCH of the record), or the key's own start where the key is
younger, as no tool takes a signature older than its key. RSA signs the same
bytes the same way, so the same keys and set give the same signed set.
From a download (Download, which release/check uses), each signature is
taken from the downloaded file and attached to the file built here: the
bytes that result are what the publisher's signing made, if the download is
the release that the commit makes.

The set is signed in a copy beside it (DIR.signing), which replaces DIR only
when whole: a step that fails leaves DIR as it was and no copy. No key is
ever printed or kept.
"""

import calendar
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

from . import bom, msi, record, sums, toolchain
from .commands import Failed, run

USAGE = """\
usage: release/sign --openpgp-key KEY --authenticode-key KEY.pem --authenticode-cert CERT.pem DIR

Signs the release set in DIR in place, with the publisher's keys:
Authenticode on zel.exe (in the zip and the installer) and on the
installer, an OpenPGP signature header in each RPM package, and
SHA256SUMS.asc, a detached OpenPGP signature over SHA256SUMS; then the bill
of materials, the record and SHA256SUMS describe the signed files.

  --openpgp-key KEY            an armored OpenPGP secret key, without passphrase
  --authenticode-key KEY.pem   the code-signing private key, unencrypted PEM
  --authenticode-cert CERT.pem the code-signing certificate, with its chain, PEM

Each signature's time is the commit's (the record's SOURCE_DATE_EPOCH), or
the key's start where the key is younger: the same keys and set give the
same bytes. DIR is replaced only when every file is signed; a step that
fails leaves it as it was. Keys are never printed, nor kept.

release/check runs `release/sign --attach-from FOLDER DIR` on the set it
built: each signature is taken from FOLDER's file of the same name (zel.exe's
from the zip, else from the installer) and attached to DIR's. A signed file
whose signature FOLDER lacks is left out of DIR, and the record, the bill of
materials and SHA256SUMS describe it as FOLDER's record does.

Status: 0 signed; 1 a step failed; 2 the command line; 3 (--attach-from) a
signature that does not fit the file built here.
"""

SUMS_SIGNATURE = "SHA256SUMS.asc"
# The largest file taken from a download to have its signature taken: far
# larger than any file of a release.
DOWNLOAD_LIMIT = 64 << 20
# The programs whose work is in a signed set's bytes: they sign, or write the
# files that are signed again (the zip and the installer).
SIGNING_TOOLS = ("osslsigncode", "rpmsign", "gpg", "gpg-agent", "wixl", "msibuild")


class Misfit(Failed):
    """A downloaded signature that does not fit the file built here."""


class Unavailable(Exception):
    """A signature that the download does not hold, as its file was not downloaded."""


def _tool_env(scratch):
    """The tools' environment: the caller's, with a home and a TMPDIR of the signing's own, times in UTC."""
    env = {name: value for name, value in os.environ.items() if not name.startswith(("GNUPG", "GPG_"))}
    env.update(HOME=str(scratch), TMPDIR=str(scratch), TZ="UTC", LC_ALL="C")
    return env


# -- the files of a set

def version_of(folder):
    """The version of the set in FOLDER, by its record's name; Failed unless it has one record."""
    try:
        found = [name for name in os.listdir(folder) if record.version_of_file_name(name)]
    except OSError as error:
        raise Failed(f"{folder}: {error.strerror}") from None
    if len(found) != 1:
        raise Failed(f"{folder} holds no one record zel-<version>.buildinfo: not a release set")
    return record.version_of_file_name(found[0])


def read_set(folder):
    """The record of the set in FOLDER, once its record and SHA256SUMS read and every file has their sums."""
    folder = Path(folder)
    version = version_of(folder)
    record_name = record.file_name(version)
    try:
        made = record.read((folder / record_name).read_bytes())
        lines = sums.read((folder / "SHA256SUMS").read_bytes())
    except (OSError, record.Malformed, sums.Malformed) as error:
        raise Failed(f"{folder}: not a set that release/run made: {error}") from None
    if (folder / SUMS_SIGNATURE).exists():
        raise Failed(f"{folder} is signed already ({SUMS_SIGNATURE}): sign the set that release/run made")
    listed = {f.name for f in made.files} | {record_name, "SHA256SUMS"}
    present = set(os.listdir(folder))
    if present != listed:
        raise Failed(f"{folder}: its files are not those its record lists: "
                     + " ".join(sorted(present ^ listed)))
    for line in lines:
        if hashlib.sha256((folder / line.name).read_bytes()).hexdigest() != line.sha256:
            raise Failed(f"{folder}/{line.name} does not have its sum in SHA256SUMS")
    return made


def zip_name(version):
    return f"zel-{version}-win64.zip"


def msi_name(version):
    return f"zel-{version}-win64.msi"


def _program_member(archive):
    found = [info for info in archive.infolist() if info.filename.endswith("/zel.exe")]
    if len(found) != 1:
        raise Failed("the zip holds no one zel.exe")
    return found[0]


def program_of_zip(path, limit=DOWNLOAD_LIMIT):
    """zel.exe's bytes, from the zip at PATH, at most LIMIT of them."""
    try:
        with zipfile.ZipFile(path) as archive:
            member = _program_member(archive)
            if member.file_size > limit:
                raise Failed(f"{path.name}: its zel.exe is far larger than any zel.exe")
            with archive.open(member) as program:
                return program.read(limit + 1)[:limit]
    except (OSError, zipfile.BadZipFile, RuntimeError, ValueError) as error:
        raise Failed(f"{path.name}: not a zip that zel.exe can be taken from: {error}") from None


def write_zip(unsigned, program, output):
    """The zip UNSIGNED again, its zel.exe's bytes PROGRAM: every member's
    name, order, time, modes and extra fields as they were, each compressed
    again by zlib at level 9, so the same bytes for any builder with the
    same zlib (which the record names)."""
    with zipfile.ZipFile(unsigned) as source, zipfile.ZipFile(output, "w") as target:
        member = _program_member(source)
        for info in source.infolist():
            copy = zipfile.ZipInfo(info.filename, info.date_time)
            for field in ("compress_type", "comment", "extra", "create_system", "create_version",
                          "extract_version", "flag_bits", "volume", "internal_attr", "external_attr"):
                setattr(copy, field, getattr(info, field))
            copy.flag_bits &= ~0x08  # sizes in the local header, no data descriptor
            data = program if info.filename == member.filename else source.read(info)
            target.writestr(copy, data, compresslevel=9 if info.compress_type == zipfile.ZIP_DEFLATED else None)


# The RPM lead and its signature header: where the header that the package's
# digests cover starts.
RPM_LEAD = 96
RPM_HEADER_MAGIC = b"\x8e\xad\xe8\x01\x00\x00\x00\x00"


def rpm_signature_end(data, name):
    """The offset in DATA, an RPM package, where its signature header and padding end."""
    if len(data) < RPM_LEAD + 16 or data[:4] != b"\xed\xab\xee\xdb" or data[RPM_LEAD:RPM_LEAD + 8] != RPM_HEADER_MAGIC:
        raise Misfit(f"{name}: not an RPM package with a signature header")
    entries, size = struct.unpack_from(">II", data, RPM_LEAD + 8)
    if entries > 1000 or size > 1 << 20:
        raise Misfit(f"{name}: its signature header is far larger than rpm writes")
    end = RPM_LEAD + 16 + 16 * entries + size
    end += -end % 8
    if end + 8 > len(data) or data[end:end + 8] != RPM_HEADER_MAGIC:
        raise Misfit(f"{name}: no header after its signature header")
    return end


# -- the sources of signatures

class Keys:
    """Signatures made with the publisher's keys."""

    def __init__(self, openpgp_key, authenticode_key, authenticode_cert, epoch, scratch):
        for what, path in (("--openpgp-key", openpgp_key), ("--authenticode-key", authenticode_key),
                           ("--authenticode-cert", authenticode_cert)):
            if not os.path.isfile(path):
                raise Failed(f"{what}: {path} is not a file")
        self.key, self.cert = authenticode_key, authenticode_cert
        self.scratch = Path(scratch)
        self.env = _tool_env(self.scratch)
        self.home = self.scratch / "gnupg"
        self.home.mkdir(mode=0o700)
        self.gpg = ["gpg", "--homedir", self.home, "--batch", "--no-tty", "--quiet"]
        run(self.gpg + ["--import", openpgp_key], env=self.env)
        listed = run(self.gpg + ["--with-colons", "--list-secret-keys"], env=self.env)
        rows = [line.split(":") for line in listed.splitlines()]
        keys = [row for row in rows if row[0] == "sec"]
        if len(keys) != 1:
            raise Failed(f"--openpgp-key: {openpgp_key} holds {len(keys)} secret keys, not one")
        self.fingerprint = next(row[9] for row in rows if row[0] == "fpr")
        # The youngest of its keys and subkeys: no signature is older than the key that makes it.
        created = max(int(row[5]) for row in rows if row[0] in ("sec", "ssb"))
        self.openpgp_time = max(epoch, created)
        start = run(["openssl", "x509", "-noout", "-startdate", "-in", authenticode_cert], env=self.env).strip()
        try:
            not_before = calendar.timegm(time.strptime(start, "notBefore=%b %d %H:%M:%S %Y GMT"))
        except ValueError:
            raise Failed(f"--authenticode-cert: openssl gives no start date for {authenticode_cert}") from None
        self.authenticode_time = max(epoch, not_before)

    def authenticode(self, name, unsigned, signed):
        run(["osslsigncode", "sign", "-certs", self.cert, "-key", self.key, "-h", "sha256",
             "-time", self.authenticode_time, "-in", unsigned, "-out", signed], env=self.env)

    def rpm(self, name, path):
        gpg_args = "--batch --no-tty --faked-system-time %d!" % self.openpgp_time
        run(["rpmsign", "--define", "__gpg /usr/bin/gpg", "--define", f"_gpg_path {self.home}",
             "--define", f"_gpg_name {self.fingerprint}", "--define", "_gpg_digest_algo sha256",
             "--define", f"_gpg_sign_cmd_extra_args {gpg_args}", "--addsign", path],
            env=self.env, stdin=subprocess.DEVNULL)

    def detached(self, data, signature):
        run(self.gpg + ["--faked-system-time", "%d!" % self.openpgp_time, "--digest-algo", "SHA256",
                        "--local-user", self.fingerprint, "--armor", "--output", signature,
                        "--detach-sign", data], env=self.env)

    def close(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "all"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


class Download:
    """Signatures taken from the files of a download (FOLDER, copies that
    release/check made, each of a bounded size) and attached to those built
    here. Each must fit: an Authenticode signature must verify on the file
    built here against the certificates it carries, an RPM's signature
    header must hold the digests of the header and payload built here;
    else Misfit."""

    def __init__(self, folder, version, scratch):
        self.folder = Path(folder)
        self.version = version
        self.scratch = Path(scratch)
        self.env = _tool_env(self.scratch)

    def _downloaded(self, name):
        path = self.folder / name
        return path if path.is_file() else None

    def authenticode(self, name, unsigned, signed):
        source = None
        if name == "zel.exe":
            zipped, installer = self._downloaded(zip_name(self.version)), self._downloaded(msi_name(self.version))
            # A download that no tool can read is the download's fault: its file is not the release's.
            try:
                if zipped is not None:
                    source = self.scratch / "downloaded-zel.exe"
                    source.write_bytes(program_of_zip(zipped))
                elif installer is not None:
                    source = self._program_of_installer(installer)
            except Misfit:
                raise
            except Failed as failure:
                raise Misfit(str(failure)) from None
            if source is None:
                raise Unavailable("zel.exe")
        else:
            source = self._downloaded(name)
            if source is None:
                raise Unavailable(name)
        # PEM: older osslsigncode writes a PE file's DER signature with its WIN_CERTIFICATE header.
        signature = self.scratch / (name + ".signature.pem")
        try:
            run(["osslsigncode", "extract-signature", "-pem", "-in", source, "-out", signature], env=self.env)
        except Failed:
            raise Misfit(f"{name}: the download's holds no Authenticode signature that osslsigncode can take out") from None
        # osslsigncode attaches only a signature that it verifies: against the certificates that the
        # signature carries, which is whether it fits, not whom it is from (release/check's
        # --authenticode-ca says that).
        carried = self.scratch / (name + ".certificates.pem")
        try:
            run(["openssl", "pkcs7", "-inform", "PEM", "-in", signature, "-print_certs", "-out", carried],
                env=self.env)
            run(["osslsigncode", "attach-signature", "-sigin", signature, "-CAfile", carried, "-in", unsigned,
                 "-out", signed], env=self.env)
        except Failed as failure:
            raise Misfit(f"{name}: the download's signature cannot be attached to the file built here: "
                         f"{failure}") from None

    def _program_of_installer(self, installer):
        out = self.scratch / "installer-files"
        out.mkdir()
        run(["msiextract", "--directory", out, installer], env=self.env)
        found = [path for path in out.rglob("zel.exe") if path.is_file() and not path.is_symlink()]
        if len(found) != 1 or found[0].stat().st_size > DOWNLOAD_LIMIT:
            raise Misfit(f"{installer.name}: holds no one zel.exe")
        return found[0]

    def rpm(self, name, path):
        source = self._downloaded(name)
        if source is None:
            raise Unavailable(name)
        downloaded = source.read_bytes()
        built = path.read_bytes()
        head = rpm_signature_end(downloaded, name)
        rest = rpm_signature_end(built, name)
        path.write_bytes(downloaded[:head] + built[rest:])
        # The digests in the download's signature header must be those of the header and payload built here.
        checked = subprocess.run(["rpmkeys", "--dbpath", str(self.scratch / "no-keys"), "--checksig", "--nosignature",
                                  str(path)], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        if checked.returncode != 0:
            raise Misfit(f"{name}: the download's signature header does not fit the package built here: its digests"
                         " are another package's")

    def detached(self, data, signature):
        source = self._downloaded(SUMS_SIGNATURE)
        if source is None:
            raise Unavailable(SUMS_SIGNATURE)
        shutil.copyfile(source, signature)

    def claimed(self, name):
        """The sums of NAME that the download's record gives, for a file whose signature was not downloaded:
        the record and SHA256SUMS made here then hold what the download says of it, which is not confirmed."""
        path = self._downloaded(record.file_name(self.version))
        try:
            listed = {f.name: f for f in record.read(path.read_bytes()).files} if path else {}
        except record.Malformed:
            listed = {}
        if name not in listed:
            raise Misfit(f"{name}: its signature was not downloaded, and no record that reads gives its sums")
        return listed[name]

    def claimed_program(self, name):
        """zel.exe's SHA-256 in the package NAME, as the download's bill of materials gives it."""
        path = self._downloaded(f"zel-{self.version}.cdx.json")
        try:
            document = json.loads(path.read_bytes()) if path else {}
            found = [inside["hashes"][0]["content"] for component in document.get("components", ())
                     if component.get("name") == name for inside in component.get("components", ())]
        except (ValueError, KeyError, IndexError, TypeError, AttributeError):
            found = []
        if len(found) != 1 or not isinstance(found[0], str) or not re.fullmatch(r"[0-9a-f]{64}", found[0]):
            raise Misfit(f"{name}: zel.exe's signature was not downloaded, and no bill of materials that reads gives"
                         " its sum")
        return found[0]

    def close(self):
        pass


# -- the signed set

def signing_packages():
    """The Debian packages whose programs write a signed set's bytes: the
    signing tools, the installer's makers, Python (the zip's zlib), and the
    shared libraries they load, as the record names them."""
    tools = [shutil.which(name) for name in SIGNING_TOOLS]
    missing = [name for name, path in zip(SIGNING_TOOLS, tools) if path is None]
    if missing:
        raise Failed("missing " + " ".join(missing) + ": apt-get install osslsigncode rpm gpg gpg-agent wixl msitools")
    programs = tools + [os.path.realpath(sys.executable)]
    paths = programs + toolchain.shared_libraries(programs)
    owners = toolchain.packages_of(paths)
    packages = sorted({package for found in owners.values() for package in found})
    host = ":" + run(["dpkg", "--print-architecture"]).strip()
    rows = toolchain.package_fields(packages, ["binary:Package", "Version"])
    return {(name[: -len(host)] if name.endswith(host) else name): version for name, version in rows}


def sign_set(folder, source_of, say=print):
    """Signs the set in FOLDER with the signatures that source_of(version, epoch, scratch) gives."""
    folder = Path(folder).resolve()
    made = read_set(folder)
    version = made.version
    staging = folder.with_name(folder.name + ".signing")
    shutil.rmtree(staging, ignore_errors=True)
    scratch = Path(tempfile.mkdtemp(prefix="zel-sign-"))
    source = None
    try:
        shutil.copytree(folder, staging)
        source = source_of(version, made.source_date_epoch, scratch)
        bom_name = f"zel-{version}.cdx.json"
        signed_programs = {}
        # Files whose signatures a download does not hold: left out of the set made here, and described
        # in its record, bill of materials and SHA256SUMS as the download describes them.
        unavailable = set()

        zipped = staging / zip_name(version)
        installer = staging / msi_name(version)
        if zipped.exists():
            unsigned_exe, signed_exe = scratch / "zel.exe", scratch / "zel-signed.exe"
            unsigned_exe.write_bytes(program_of_zip(zipped))
            try:
                source.authenticode("zel.exe", unsigned_exe, signed_exe)
            except Unavailable:
                unavailable.update(path.name for path in (zipped, installer) if path.exists())
                signed_programs["zel.exe"] = source.claimed_program(zipped.name)
            else:
                program = signed_exe.read_bytes()
                write_zip(zipped, program, scratch / zipped.name)
                os.replace(scratch / zipped.name, zipped)
                signed_programs["zel.exe"] = hashlib.sha256(program).hexdigest()
                say(f"{zipped.name}: zel.exe signed")
            if installer.exists() and installer.name not in unavailable:
                unsigned_msi = scratch / installer.name
                try:
                    msi.make_msi(zipped, unsigned_msi, version=version, commit=made.git_commit,
                                 epoch=made.source_date_epoch)
                except Failed as failure:
                    raise Failed(f"the installer, made again from the signed zip: {failure}") from None
                try:
                    source.authenticode(installer.name, unsigned_msi, scratch / (installer.name + ".signed"))
                except Unavailable:
                    unavailable.add(installer.name)
                else:
                    os.replace(scratch / (installer.name + ".signed"), installer)
                    say(f"{installer.name}: made again from the signed zip, and signed")
        elif installer.exists():
            raise Failed(f"{msi_name(version)} without {zip_name(version)}: the installer is made from the zip")

        for package in sorted(staging.glob("*.rpm")):
            try:
                source.rpm(package.name, package)
            except Unavailable:
                unavailable.add(package.name)
            else:
                say(f"{package.name}: signed")
        claimed = {name: source.claimed(name) for name in sorted(unavailable)}

        # The bill of materials: each file's sum, and zel.exe's in the zip and the installer.
        bom_path = staging / bom_name
        document = json.loads(bom_path.read_bytes())
        for component in document["components"]:
            if component.get("type") != "file":
                continue
            name = component["name"]
            digest = claimed[name].sha256 if name in claimed else hashlib.sha256((staging / name).read_bytes()).hexdigest()
            component["hashes"] = [{"alg": "SHA-256", "content": digest}]
            for inside in component.get("components", ()):
                if inside["name"].split("/")[-1] in signed_programs:
                    inside["hashes"] = [{"alg": "SHA-256", "content": signed_programs[inside["name"].split("/")[-1]]}]
        document["serialNumber"] = bom.serial_of(document)
        bom_path.write_bytes((json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode())

        record_name = record.file_name(version)
        depends = dict(made.installed_build_depends)
        depends.update(signing_packages())
        files = tuple(claimed[f.name] if f.name in claimed else record.sums_of(f.name, (staging / f.name).read_bytes())
                      for f in made.files)
        record_bytes = record.write(made._replace(
            files=files, installed_build_depends=tuple(record.Package(*p) for p in sorted(depends.items()))))
        (staging / record_name).write_bytes(record_bytes)
        lines = [sums.Line(f.sha256, f.name) for f in files] + [sums.line_of(record_name, record_bytes)]
        (staging / "SHA256SUMS").write_bytes(sums.write(lines))
        try:
            source.detached(staging / "SHA256SUMS", staging / SUMS_SIGNATURE)
            say(f"{SUMS_SIGNATURE}: SHA256SUMS signed")
        except Unavailable:
            say(f"{SUMS_SIGNATURE}: not downloaded")
        for name in sorted(unavailable):
            (staging / name).unlink()
            say(f"{name}: its signature was not downloaded: left out, its sums the download's record's")
        for path in staging.iterdir():
            os.chmod(path, 0o644)

        old = folder.with_name(folder.name + ".unsigned")
        shutil.rmtree(old, ignore_errors=True)
        os.rename(folder, old)
        os.rename(staging, folder)
        shutil.rmtree(old)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    finally:
        if source is not None:
            source.close()
        shutil.rmtree(scratch, ignore_errors=True)


def end_children():
    """Ends every child of this process still running: a signal that stops the signing while a tool
    starts leaves it running, as the start is cut short before it can be waited for."""
    me = os.getpid()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", "rb") as status:
                parent = int(status.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if parent == me:
            try:
                os.kill(int(pid), signal.SIGKILL)
                os.waitpid(int(pid), 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def parse(argv):
    """{option: value} and DIR from ARGV; None for --help; Failed for a wrong command line."""
    options, positional = {}, []
    arguments = list(argv)
    known = ("--openpgp-key", "--authenticode-key", "--authenticode-cert", "--attach-from")
    while arguments:
        argument = arguments.pop(0)
        if argument in ("-h", "--help"):
            return None
        name, equals, value = argument.partition("=")
        if name in known:
            if not equals:
                if not arguments:
                    raise Failed(f"{name} needs a file")
                value = arguments.pop(0)
            options[name] = value
        elif argument.startswith("-"):
            raise Failed(f"unknown option {argument}")
        else:
            positional.append(argument)
    if len(positional) != 1:
        raise Failed("name one folder, DIR")
    keys = {"--openpgp-key", "--authenticode-key", "--authenticode-cert"}
    if "--attach-from" in options and keys & options.keys():
        raise Failed("--attach-from takes no keys")
    if "--attach-from" not in options and keys - options.keys():
        raise Failed("name every key: " + " ".join(sorted(keys - options.keys())))
    return options, positional[0]


def main(argv):
    try:
        parsed = parse(argv)
    except Failed as failure:
        print(f"release/sign: {failure}\n{USAGE.splitlines()[0]}", file=sys.stderr)
        return 2
    if parsed is None:
        print(USAGE, end="")
        return 0
    options, folder = parsed
    os.umask(0o022)

    def stopped(signum, _frame):
        raise Failed(f"stopped by signal {signum}: {folder} is as it was")

    # Ended by a signal, the copy is removed as for any failure.
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, stopped)
    if "--attach-from" in options:
        def source_of(version, epoch, scratch):
            return Download(options["--attach-from"], version, scratch)
    else:
        def source_of(version, epoch, scratch):
            return Keys(options["--openpgp-key"], options["--authenticode-key"], options["--authenticode-cert"],
                        epoch, scratch)
    try:
        sign_set(folder, source_of, say=lambda line: print(line, flush=True))
    except Misfit as misfit:
        print(f"release/sign: {misfit}", file=sys.stderr)
        return 3
    except Failed as failure:
        end_children()
        print(f"release/sign: {failure}", file=sys.stderr)
        return 1
    return 0
