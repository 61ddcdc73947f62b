"""release/sign: a release set signed in place, by its publisher's keys or,
for release/check, with the signatures of a downloaded set.

One path makes a signed set from an unsigned one, whichever source gives the
signatures (PublisherKeys, DownloadedSignatures):
- zel.exe, taken out of the zip, gets its Authenticode signature; the zip is
  written again around it (write_zip) and the installer made again from that
  zip; the installer gets its own signature;
- each RPM package gets its OpenPGP signature (rpmsignature), and each
  package for pacman its detached signature beside it, <package>.sig;
- the bill of materials, the record and SHA256SUMS are written again for the
  signed files; the record also names the Debian packages of the tools that
  write signed bytes (signing_packages);
- SHA256SUMS.asc: a detached, armored OpenPGP signature over SHA256SUMS.

The set is read once into a copy beside it (DIR.signing), checked there as
a whole set, and signed there; the copy replaces DIR only when whole: a
step that fails, or a signal, leaves DIR as it was and no copy. No key is
ever printed or kept: each is used from a scratch folder that goes with the
command, however it ends.
"""

import os
import shutil
import signal
import sys
import zipfile
from pathlib import Path

from . import authenticode, bom, cli, download, msi, names, needs, openpgp, record, releaseset, rpmsignature, \
    runner, sums, toolchain, updates
from .runner import Failed

DESCRIPTION = """\
Signs the release set in DIR in place, with the publisher's keys:
Authenticode on zel.exe (in the zip and the installer) and on the
installer, an OpenPGP signature in each RPM package, a detached one beside
each package for pacman (<package>.sig), and SHA256SUMS.asc, a detached
OpenPGP signature over SHA256SUMS; then the bill of materials, the record
and SHA256SUMS describe the signed files.

  --openpgp-key KEY            an armored OpenPGP secret key, without passphrase
  --authenticode-key KEY.pem   the code-signing private key, unencrypted PEM
  --authenticode-cert CERT.pem the code-signing certificate, PEM, with the
                               intermediate certificates its authority gave
  --timestamp-url URL          an RFC 3161 timestamping authority, whose
                               timestamp keeps the Authenticode signatures
                               valid after the certificate expires

Each signature's time is the commit's (the record's SOURCE_DATE_EPOCH), or
the key's start where the key is younger: the same keys and set give the
same bytes, but for a timestamp, which is the authority's time. DIR is
replaced only when every file is signed; a step that fails leaves it as it
was. Keys are never printed, nor kept.

release/check runs `release/sign --attach-from FOLDER DIR` on the set it
built: each signature is taken from FOLDER's file of the same name (zel.exe's
from the zip, else from the installer) and attached to DIR's. A signed file
whose signature FOLDER lacks is left out of DIR, and the record, the bill of
materials and SHA256SUMS describe it as FOLDER's record does.

Status: 0 signed; 1 a step failed; 2 the command line, or a Debian package it
needs is missing (the line says how to install it); 3 (--attach-from) a
signature that does not fit the file built here.
"""
USAGE = ("release/sign --openpgp-key KEY --authenticode-key KEY.pem --authenticode-cert CERT.pem"
         " [--timestamp-url URL] DIR\n       release/sign --attach-from FOLDER DIR")
MISFIT = 3
# The programs whose work is in a signed set's bytes: they sign, or write the
# files that are signed again (the zip and the installer).
SIGNING_TOOLS = ("osslsigncode", "rpmsign", "gpg", "gpg-agent", "wixl", "msibuild")
# What msiextract may write, taking zel.exe out of a downloaded installer: a cabinet can name
# one large folder of zeros thousands of times.
EXTRACT_FILE_BYTES, EXTRACT_FOLDER_BYTES, EXTRACT_ENTRIES, EXTRACT_SECONDS = 64 << 20, 128 << 20, 100, 120


class Misfit(Failed):
    """A downloaded signature that does not fit the file built here."""


class Unavailable(Exception):
    """A signature that the download does not hold, as its file was not downloaded."""


def _tool_env(scratch):
    """The tools' environment: the caller's, less GnuPG's settings, with a home and a TMPDIR of the
    signing's own, times in UTC."""
    env = {name: value for name, value in os.environ.items() if not name.startswith(("GNUPG", "GPG_"))}
    env.update(HOME=str(scratch), TMPDIR=str(scratch), TZ="UTC", LC_ALL="C")
    return env


def write_zip(unsigned, program, output):
    """The zip UNSIGNED again, its zel.exe's bytes PROGRAM: every member's
    name, order, time, modes and extra fields as they were, each compressed
    again by zlib at level 9, so the same bytes for any builder with the
    same zlib (which the record names)."""
    with zipfile.ZipFile(unsigned) as source, zipfile.ZipFile(output, "w") as target:
        member = releaseset.program_member(source)
        for info in source.infolist():
            copy = zipfile.ZipInfo(info.filename, info.date_time)
            for field in ("compress_type", "comment", "extra", "create_system", "create_version",
                          "extract_version", "flag_bits", "volume", "internal_attr", "external_attr"):
                setattr(copy, field, getattr(info, field))
            copy.flag_bits &= ~0x08  # sizes in the local header, no data descriptor
            data = program if info.filename == member.filename else source.read(info)
            target.writestr(copy, data, compresslevel=9 if info.compress_type == zipfile.ZIP_DEFLATED else None)


# -- the sources of signatures

class PublisherKeys:
    """Signatures made with the publisher's keys, each at its pinned time (start). The keys are read
    first, before the set: a key that cannot sign, or that not every user can verify, is refused before
    anything is written."""

    def __init__(self, options, scratch):
        for what, path in (("--openpgp-key", options.openpgp_key), ("--authenticode-key", options.authenticode_key),
                           ("--authenticode-cert", options.authenticode_cert)):
            if not os.path.isfile(path):
                raise Failed(f"{what}: {path} is not a file")
        self.env = _tool_env(scratch)
        self.key, self.cert = options.authenticode_key, options.authenticode_cert
        self.timestamp_url = options.timestamp_url
        authenticode.check_key(self.cert, self.key, self.env)
        self.certificate_start = authenticode.start_of(self.cert, self.env)
        self.openpgp = openpgp.SecretKey(options.openpgp_key, scratch, publisher=True)
        self.epoch = self.authenticode_time = None

    def start(self, made):
        """Signatures for the set whose record is MADE: at its commit's time, or the key's start."""
        self.epoch = made.source_date_epoch
        self.authenticode_time = max(self.epoch, self.certificate_start)

    def authenticode(self, name, unsigned, signed):
        authenticode.sign(self.cert, self.key, self.authenticode_time, unsigned, signed, self.timestamp_url, self.env)

    def rpm(self, name, path):
        rpmsignature.sign(path, self.openpgp, self.epoch)

    def detached(self, data, signature):
        self.openpgp.sign(data, signature, self.epoch)

    def pacman(self, name, path, signature):
        self.openpgp.sign(path, signature, self.epoch, binary=True)

    def close(self):
        self.openpgp.close()


class DownloadedSignatures:
    """Signatures taken from the files of a download (FOLDER, copies that release/check made, each of a
    bounded size) and attached to those built here; Misfit where one is not in the form that zel's
    signing makes, or cannot be attached."""

    def __init__(self, folder, scratch):
        self.folder = Path(folder)
        self.names = None
        self.scratch = Path(scratch)
        self.env = _tool_env(self.scratch)

    def start(self, made):
        self.names = names.Names(made.version, ())

    def _downloaded(self, name):
        path = self.folder / name
        return path if path.is_file() else None

    def _read(self, name):
        path = self._downloaded(name)
        if path is None:
            raise Unavailable(name)
        with open(path, "rb") as file:
            return file.read(releaseset.FILE_LIMIT)

    def authenticode(self, name, unsigned, signed):
        source = self._downloaded(name) if name != names.PROGRAM else self._downloaded_program()
        if source is None:
            raise Unavailable(name)
        misfit = f"{name}: the download's signature cannot be attached to the file built here"
        try:
            signature = authenticode.extract(source, self.scratch, self.env)
        except authenticode.Unsigned as error:
            raise Misfit(f"{name}: the download's {error}") from None
        except authenticode.Malformed as error:
            raise Misfit(f"{misfit}: {error}") from None
        try:
            authenticode.attach(signature, unsigned, signed, self.scratch, self.env)
        except authenticode.Malformed as error:
            raise Misfit(f"{misfit}: {error}") from None
        _same_as_downloaded(misfit, signed, source)

    def rpm(self, name, path):
        misfit = f"{name}: the download's signature header does not fit the package built here"
        try:
            packet = rpmsignature.signature_of(self._read(name))
            rpmsignature.put_around(path, packet, self.scratch, self.env)
        except (rpmsignature.Malformed, openpgp.Malformed) as error:
            raise Misfit(f"{misfit}: {error}") from None
        _same_as_downloaded(misfit, path, self._downloaded(name))

    def _downloaded_program(self):
        """zel.exe as the download holds it: from the zip, else from the installer; None where neither
        was downloaded. A download that no tool can read is the download's fault: not the release's."""
        zipped, installer = self._downloaded(self.names.zip), self._downloaded(self.names.msi)
        try:
            if zipped is not None:
                program = self.scratch / "downloaded-zel.exe"
                program.write_bytes(releaseset.program_of_zip(zipped))
                return program
            if installer is not None:
                return self._program_of_installer(installer)
        except Misfit:
            raise
        except Failed as failure:
            raise Misfit(str(failure)) from None
        return None

    def _program_of_installer(self, installer):
        out = self.scratch / "installer-files"
        out.mkdir()
        result = runner.run(["msiextract", "--directory", out, installer], env=self.env, timeout=EXTRACT_SECONDS,
                            budget=runner.Budget(str(out), EXTRACT_FILE_BYTES, EXTRACT_FOLDER_BYTES, EXTRACT_ENTRIES))
        stopped = (f"wrote {result.over_budget}" if result.over_budget else
                   f"ran for more than {EXTRACT_SECONDS} seconds" if result.timed_out else
                   f"wrote a file past {EXTRACT_FILE_BYTES >> 20} MiB" if result.status == -signal.SIGXFSZ else None)
        if stopped:
            raise Misfit(f"{installer.name}: msiextract was stopped as it {stopped}: not an installer of zel's")
        found = [path for path in out.rglob(names.PROGRAM) if path.is_file() and not path.is_symlink()]
        if result.status != 0 or len(found) != 1:
            raise Misfit(f"{installer.name}: holds no one {names.PROGRAM} that msiextract can take out")
        return found[0]

    def pacman(self, name, path, signature):
        """The download's NAME.sig, pacman's detached signature of the package: one packet."""
        try:
            packet = openpgp.binary_signature_of(self._read(name + names.DETACHED))
        except openpgp.Malformed as error:
            raise Misfit(f"{name}{names.DETACHED}: the download's: {error}") from None
        with open(signature, "xb") as out:
            out.write(packet)

    def detached(self, data, signature):
        try:
            packet = openpgp.signature_of(self._read(names.SUMS_SIGNATURE))
        except openpgp.Malformed as error:
            raise Misfit(f"{names.SUMS_SIGNATURE}: the download's: {error}") from None
        with open(signature, "xb") as out:
            out.write(openpgp.armor(packet))

    def claimed(self, name):
        """The sums of NAME that the download's record gives, for a file whose signature was not downloaded:
        the record and SHA256SUMS made here then hold what the download says of it, which is not confirmed."""
        try:
            listed = {f.name: f for f in record.read(self._read(self.names.record)).files}
        except (Unavailable, record.Malformed):
            listed = {}
        if name not in listed:
            raise Misfit(f"{name}: its signature was not downloaded, and no record that reads gives its sums")
        return listed[name]

    def claimed_program(self, name):
        """zel.exe's SHA-256 in the package NAME, as the download's bill of materials gives it; Unavailable
        where the bill of materials was not downloaded either."""
        found = bom.program_sum(self._read(self.names.bom), name)
        if found is None:
            raise Misfit(f"{name}: zel.exe's signature was not downloaded, and the bill of materials downloaded does"
                         " not read, or gives no sum of it")
        return found

    def close(self):
        pass


def _same_as_downloaded(misfit, made, downloaded):
    """Misfit unless the file MADE here with the download's signature is the file DOWNLOADED byte for
    byte: a signature fits only the file it was made over, and brings nothing else with it."""
    if releaseset.sha256_of(made) != releaseset.sha256_of(downloaded):
        raise Misfit(f"{misfit}: with it, the file built here is not the file downloaded (the signature was"
                     " made over another file, or comes with bytes that zel's signing never writes)")


# -- the steps

def signing_packages():
    """The Debian packages whose programs write a signed set's bytes: the
    signing tools, the installer's makers, Python (the zip's zlib), and the
    shared libraries they load, as the record names them."""
    tools = [shutil.which(name) or name for name in SIGNING_TOOLS]  # each there: needs.SIGN was checked
    programs = tools + [os.path.realpath(sys.executable)]
    owners = toolchain.packages_of(programs + toolchain.shared_libraries(programs))
    packages = sorted({package for found in owners.values() for package in found})
    host = ":" + runner.checked(["dpkg", "--print-architecture"]).strip()
    rows = toolchain.package_fields(packages, ["binary:Package", "Version"])
    return {(name[: -len(host)] if name.endswith(host) else name): version for name, version in rows}


def read_unsigned(folder, staging):
    """The set in FOLDER, read once into STAGING and checked there: its record. Failed where it is not a
    whole set that release/run made, or is signed already."""
    try:
        files = download.copy_set(folder, staging, releaseset.FILE_LIMIT, releaseset.SET_LIMIT)
    except download.CannotRead as error:
        raise Failed(str(error)) from None
    try:
        found = releaseset.whole(files, lambda name: (staging / name).read_bytes())
    except releaseset.NotWhole as error:
        raise Failed(f"{folder}: {error}: not a release set that release/run made") from None
    if found.signed:
        raise Failed(f"{folder} is signed already ({names.SUMS_SIGNATURE}): sign the set that release/run made")
    return found.record


def sign_windows(staging, made, source, scratch, say, misfits):
    """zel.exe in the zip signed, the installer made again from that zip and signed: zel.exe's SHA-256,
    and the files whose signatures the source does not hold. A signature that does not fit is added to
    MISFITS, and what needs it is not made."""
    set_names = names.Names(made.version, ())
    zipped, installer = staging / set_names.zip, staging / set_names.msi
    if not zipped.exists():
        if installer.exists():
            raise Failed(f"{set_names.msi} without {set_names.zip}: the installer is made from the zip")
        return None, set()
    unsigned_exe, signed_exe = scratch / "zel.exe", scratch / "zel-signed.exe"
    unsigned_exe.write_bytes(releaseset.program_of_zip(zipped))
    try:
        source.authenticode(names.PROGRAM, unsigned_exe, signed_exe)
    except Unavailable:
        left_out = {path.name for path in (zipped, installer) if path.exists()}
        try:
            return source.claimed_program(zipped.name), left_out
        except Unavailable:
            # Nor the bill of materials, which gives the signed zel.exe's sum: it is left out too.
            return None, left_out | {set_names.bom}
    except Misfit as misfit:
        misfits.append(str(misfit))
        return None, set()
    program = signed_exe.read_bytes()
    write_zip(zipped, program, scratch / zipped.name)
    os.replace(scratch / zipped.name, zipped)
    say(f"{zipped.name}: zel.exe signed")
    unavailable = set()
    if installer.exists():
        unsigned_msi = scratch / installer.name
        try:
            msi.make_msi(zipped, unsigned_msi, version=made.version, commit=made.git_commit,
                         epoch=made.source_date_epoch)
        except Failed as failure:
            raise Failed(f"the installer, made again from the signed zip: {failure}") from None
        try:
            source.authenticode(installer.name, unsigned_msi, scratch / (installer.name + ".signed"))
        except Unavailable:
            unavailable.add(installer.name)
        except Misfit as misfit:
            misfits.append(str(misfit))
        else:
            os.replace(scratch / (installer.name + ".signed"), installer)
            say(f"{installer.name}: made again from the signed zip, and signed")
    return releaseset.sha256_of(signed_exe), unavailable


def sign_rpms(staging, source, say, misfits):
    """Each RPM package signed: the packages whose signatures the source does not hold."""
    unavailable = set()
    for package in sorted(staging.glob("*.rpm")):
        try:
            source.rpm(package.name, package)
        except Unavailable:
            unavailable.add(package.name)
        except Misfit as misfit:
            misfits.append(str(misfit))
        else:
            say(f"{package.name}: signed")
    return unavailable


def sign_pacman_packages(staging, source, say, misfits):
    """Each package for pacman given its detached signature, NAME.sig beside it: the signatures made,
    and those the source does not hold."""
    made, unavailable = [], set()
    for package in sorted(staging.glob("*.pkg.tar.zst")):
        signature = package.name + names.DETACHED
        try:
            source.pacman(package.name, package, staging / signature)
        except Unavailable:
            unavailable.add(signature)
        except Misfit as misfit:
            misfits.append(str(misfit))
        else:
            made.append(signature)
            say(f"{signature}: {package.name} signed")
    return made, unavailable


def describe(staging, made, program_sum, claimed, packages, signatures=()):
    """The bill of materials, the record and SHA256SUMS written again for the signed files in STAGING and
    the SIGNATURES made beside them (names), those CLAIMED ({name: record.FileSums}) as the download
    describes them; the record names PACKAGES ({name: version}) too."""
    set_names = names.Names(made.version, ())
    described = [f.name for f in made.files if f.name != set_names.bom] + list(signatures)
    files = tuple(sorted((claimed[name] if name in claimed else record.sums_of(name, (staging / name).read_bytes())
                          for name in described), key=lambda f: f.name))
    bom_path = staging / set_names.bom
    if set_names.bom in claimed:
        files = tuple(sorted(files + (claimed[set_names.bom],), key=lambda f: f.name))
    elif bom_path.exists():
        file_sums = {f.name: f.sha256 for f in files}
        programs = {names.PROGRAM: program_sum} if program_sum else {}
        bom_path.write_bytes(bom.with_sums(bom_path.read_bytes(), file_sums, programs))
        files = tuple(sorted(files + (record.sums_of(set_names.bom, bom_path.read_bytes()),), key=lambda f: f.name))
    depends = dict(made.installed_build_depends)
    depends.update(packages)
    record_bytes = record.write(made._replace(
        files=files, installed_build_depends=tuple(record.Package(*p) for p in sorted(depends.items()))))
    (staging / set_names.record).write_bytes(record_bytes)
    lines = [sums.Line(f.sha256, f.name) for f in files] + [sums.line_of(set_names.record, record_bytes)]
    (staging / names.SUMS).write_bytes(sums.write(lines))


def sign_set(folder, source_of, say=print, check_packages=True):
    """Signs the set in FOLDER with the signatures that source_of(scratch) gives, its keys read before
    anything is written."""
    folder = Path(folder).absolute()
    staging = folder.with_name(folder.name + ".signing")
    try:
        with cli.scratch_folder("zel-sign-") as scratch:
            source = source_of(scratch)
            try:
                shutil.rmtree(staging, ignore_errors=True)
                made = read_unsigned(folder, staging)
                source.start(made)
                # Each signature that does not fit is said, not the first alone.
                misfits = []
                program_sum, unavailable = sign_windows(staging, made, source, scratch, say, misfits)
                unavailable |= sign_rpms(staging, source, say, misfits)
                signatures, unsigned = sign_pacman_packages(staging, source, say, misfits)
                unavailable |= unsigned
                if misfits:
                    raise Misfit("\n".join(misfits))
                claimed = {name: source.claimed(name) for name in sorted(unavailable)}
                packages = signing_packages()
                problems = updates.problems(sorted(packages))
                if problems and check_packages:
                    raise Failed("the signing tools' Debian packages, which the record names:\n" + problems)
                describe(staging, made, program_sum, claimed, packages, signatures + sorted(unsigned))
                try:
                    source.detached(staging / names.SUMS, staging / names.SUMS_SIGNATURE)
                    say(f"{names.SUMS_SIGNATURE}: SHA256SUMS signed")
                except Unavailable:
                    say(f"{names.SUMS_SIGNATURE}: not downloaded")
            finally:
                source.close()
        for name in sorted(unavailable):
            (staging / name).unlink(missing_ok=True)
            why = ("it gives the signed zel.exe's sum, and neither it nor zel.exe's signature was downloaded"
                   if name.endswith(".cdx.json") else "its signature was not downloaded")
            say(f"{name}: {why}: left out, its sums the download's record's")
        for path in staging.iterdir():
            os.chmod(path, 0o644)
        os.chmod(staging, 0o755)
        cli.replace_folder(staging, folder)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise


# -- the command

def parser():
    command = cli.Parser("release/sign", USAGE, DESCRIPTION)
    command.add_argument("--openpgp-key", metavar="KEY")
    command.add_argument("--authenticode-key", metavar="KEY.pem")
    command.add_argument("--authenticode-cert", metavar="CERT.pem")
    command.add_argument("--timestamp-url", metavar="URL")
    command.add_argument("--attach-from", metavar="FOLDER")
    command.add_argument("folder", metavar="DIR")
    return command


def main(argv):
    command = parser()

    def body(options):
        keys = ("openpgp_key", "authenticode_key", "authenticode_cert", "timestamp_url")
        given = [key for key in keys if getattr(options, key) is not None]
        if options.attach_from is not None:
            if given:
                command.error("--attach-from takes no keys")

            def source_of(scratch):
                return DownloadedSignatures(options.attach_from, scratch)
        else:
            missing = [key for key in keys[:3] if key not in given]
            if missing:
                command.error("name every key: " + " ".join("--" + key.replace("_", "-") for key in missing))

            def source_of(scratch):
                return PublisherKeys(options, scratch)
        needs.check(needs.SIGN)
        os.umask(0o022)
        # Attached from a download, the set is the check's, built on the checker's own system.
        sign_set(options.folder, source_of, say=lambda line: print(line, flush=True),
                 check_packages=options.attach_from is None)
        return 0

    def said(failure):
        """A misfit a line, each named; any other failure as every command says one."""
        if isinstance(failure, Misfit):
            return [f"release/sign: {line}" for line in str(failure).splitlines()]
        return f"release/sign: {failure}".splitlines()

    return cli.main(command, argv, body, failures=((Misfit, MISFIT), (needs.Missing, 2), (Failed, 1)), say=said)
