"""release/check's side of a signed release: the download's signatures
attached to the set built here, and verified against the keys the user names.

A rebuild cannot make the publisher's signatures, so the check takes each
from the download and attaches it to the file built here, with the chosen
commit's own release/sign (--attach-from): the same code that signed the
publisher's set, so the publisher's bytes and the check's come from the same
code, and the check runs no code of any other commit. The download's files
are never handed to a tool where they are: each file that carries a
signature is copied first, opened as the check opens every downloaded file
(download.py), and no larger than the file built here allows.

Which key made a signature the download cannot say: only the certificate and
the authority that the user names (--openpgp-cert, --authenticode-ca) are
trusted, never one that the download brings.
"""

import base64
import os
import re
import shutil
import zipfile

from . import cache, download, names, processes
from .terminal import shown

SUMS_SIGNATURE = "SHA256SUMS.asc"
# The largest signature over SHA256SUMS taken from a download: an armored signature is a kilobyte.
SUMS_SIGNATURE_LIMIT = 64 << 10
SIGN_SECONDS = 600
# The files that carry signatures, and those whose lines describe a file whose signature was not downloaded.
TAKEN_KINDS = (".zip", ".msi", ".rpm", ".buildinfo", ".cdx.json")


def is_signed(files, downloaded_record):
    """Whether the download is a signed set: it holds SHA256SUMS.asc, or its record names the signing tool."""
    return SUMS_SIGNATURE.encode() in files or (downloaded_record is not None and any(
        package.name == "osslsigncode" for package in downloaded_record.installed_build_depends))


def _bounded_copy(folder, entry, limit, target):
    with folder.open(entry) as source, open(target, "xb") as out:
        shutil.copyfileobj(download.Bounded(source, limit), out)


def attach(report, folder, files, built, scratch, clone_where, env, limit_of):
    """The set BUILT with the download's signatures attached, as a KeptSet in SCRATCH, or None where they
    could not be (each reason a failure of the report's). A signed file whose signature was not downloaded
    is left out of it, and described as the download's record describes it. CLONE_WHERE is a checkout of
    the chosen commit; limit_of(size) is the most bytes read of a downloaded file whose built size is SIZE."""
    sign = os.path.join(clone_where, "release", "sign")
    if not os.path.isfile(sign):
        report.fail("the download is signed, and the commit chosen has no release/sign to attach its signatures"
                    " with: its signed files cannot be built here", "a signed download, and a commit that cannot sign")
        return None
    signed = os.path.join(scratch, "signed")
    taken = os.path.join(scratch, "signatures")
    os.mkdir(signed, 0o700)
    os.mkdir(taken, 0o700)
    for name in sorted(built.files):
        with os.fdopen(built.open(name), "rb") as source, open(os.path.join(signed, name), "xb") as target:
            shutil.copyfileobj(source, target)
    for name, entry in sorted(files.items()):
        if not names.is_plain(name):
            continue
        plain = name.decode("ascii")
        if plain == SUMS_SIGNATURE:
            limit = SUMS_SIGNATURE_LIMIT
        elif plain in built.files and plain.endswith(TAKEN_KINDS):
            limit = limit_of(built.files[plain])
        else:
            continue
        if entry.size > limit:
            continue  # far larger than it can be: compared, and failed, with the other files
        try:
            _bounded_copy(folder, entry, limit, os.path.join(taken, plain))
        except download.CannotRead as error:
            report.fail("%s: %s: its signature not taken" % (plain, error), "files that could not be read")
    result = processes.run([sign, "--attach-from", taken, signed], env=env, cwd=clone_where, timeout=SIGN_SECONDS)
    said = [shown(line) for line in (result.errors + result.output).decode("utf-8", "replace").splitlines()]
    if result.status == 3:
        for line in said:
            if line.startswith("release/sign: "):
                report.fail("    " + line[len("release/sign: "):], "signatures that do not fit the files built here")
        return None
    if result.status != 0:
        for line in said[-20:]:
            report.say("    " + line)
        raise CannotAttach("the chosen commit's release/sign could not attach the download's signatures (status"
                           " %s, above)" % result.status)
    for line in said:
        report.say("    " + line)
    fd = os.open(signed, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    return cache.read_set(fd, signed)


class CannotAttach(Exception):
    """release/sign could not run; str() says why."""



def dearmor(text):
    """The binary OpenPGP packets of an armored block TEXT; ValueError where it is not one."""
    lines = text.replace("\r\n", "\n").split("\n")
    try:
        start = next(i for i, line in enumerate(lines) if line.startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----"))
        blank = next(i for i in range(start + 1, len(lines)) if lines[i].strip() == "")
    except StopIteration:
        raise ValueError("not an armored OpenPGP certificate (-----BEGIN PGP PUBLIC KEY BLOCK-----)") from None
    body = []
    for line in lines[blank + 1:]:
        if line.startswith(("=", "-----END")):
            break
        body.append(line.strip())
    return base64.b64decode("".join(body), validate=True)


def _program_of(zip_path, where):
    with zipfile.ZipFile(zip_path) as archive:
        member = next(info for info in archive.infolist() if info.filename.endswith("/zel.exe"))
        with open(where, "wb") as out:
            out.write(archive.read(member))
    return where


def verify(report, signed, scratch, env, openpgp_cert, authenticode_ca, downloaded_sums):
    """Verifies each signature of the set SIGNED (a folder, the download's signatures on the files built here)
    against the certificate and the authority that the user named; each that does not verify fails.
    SHA256SUMS.asc is verified over DOWNLOADED_SUMS, the download's SHA256SUMS (bytes, or None where it was
    not read), which the check compares line by line: it is the one built here but where the record is
    another. Returns the OpenPGP key's fingerprint and the code-signing certificates' subjects found."""
    reason = "signatures not made with the keys you named"
    fingerprint = None
    subjects = set()
    home = os.path.join(scratch, "verify")
    os.mkdir(home, 0o700)
    env = dict(env, GNUPGHOME=home, HOME=home)
    files = sorted(os.listdir(signed))
    if openpgp_cert is not None:
        try:
            with open(openpgp_cert, encoding="ascii") as cert:
                packets = dearmor(cert.read())
        except (OSError, UnicodeDecodeError, ValueError) as error:
            raise CannotAttach("--openpgp-cert %s: %s" % (shown(openpgp_cert), error)) from None
        keyring = os.path.join(home, "publisher.gpg")
        with open(keyring, "wb") as out:
            out.write(packets)
        if SUMS_SIGNATURE in files and downloaded_sums is not None:
            sums_path = os.path.join(home, "SHA256SUMS")
            with open(sums_path, "xb") as out:
                out.write(downloaded_sums)
            result = processes.run(["gpgv", "--status-fd", "1", "--keyring", keyring,
                                    os.path.join(signed, SUMS_SIGNATURE), sums_path], env=env)
            valid = re.findall(rb"^\[GNUPG:\] VALIDSIG ([0-9A-F]{40,64}) ", result.output, re.M)
            if result.status == 0 and valid:
                fingerprint = valid[0].decode()
                report.say("SHA256SUMS.asc: a good signature over SHA256SUMS, by the OpenPGP key %s" % fingerprint)
            else:
                report.fail("SHA256SUMS.asc: not a good signature by the OpenPGP certificate you named", reason)
        rpmdb = os.path.join(home, "rpmdb")
        imported = processes.run(["rpmkeys", "--dbpath", rpmdb, "--import", openpgp_cert], env=env)
        if imported.status != 0:
            raise CannotAttach("rpmkeys cannot import --openpgp-cert %s: %s" % (
                shown(openpgp_cert), shown(imported.errors.decode("utf-8", "replace").strip())))
        for name in files:
            if not name.endswith(".rpm"):
                continue
            result = processes.run(["rpmkeys", "--dbpath", rpmdb, "--checksig", os.path.join(signed, name)], env=env)
            if result.status == 0 and result.output.rstrip().endswith(b": digests signatures OK"):
                report.say("%s: signed by that key (rpmkeys --checksig)" % name)
            else:
                report.fail("%s: not signed by the OpenPGP certificate you named (rpmkeys --checksig)" % name, reason)
    if authenticode_ca is not None:
        for name in files:
            if name.endswith(".zip"):
                targets = [("zel.exe in " + name, _program_of(os.path.join(signed, name), os.path.join(home, "zel.exe")))]
            elif name.endswith(".msi"):
                targets = [(name, os.path.join(signed, name))]
            else:
                continue
            for what, path in targets:
                result = processes.run(["osslsigncode", "verify", "-CAfile", authenticode_ca, "-in", path], env=env)
                text = result.output.decode("utf-8", "replace")
                subject = re.search(r"Signer's certificate:\s*-+\s*Signer #0:\s*Subject: *(.*)", text)
                if result.status == 0 and re.search(r"^Signature verification: ok$", text, re.M) and subject:
                    subjects.add(subject.group(1).strip())
                    report.say("%s: Authenticode, signed by %s, whose chain ends at the authority you named" % (
                        what, shown(subject.group(1).strip())))
                else:
                    report.fail("%s: not signed by a certificate of the authority you named (osslsigncode verify)" % what,
                                reason)
    return fingerprint, sorted(subjects)
