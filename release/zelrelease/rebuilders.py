"""The steps of release/check --rebuilders: a download checked in seconds,
with no build, by the attestations of rebuilders the user chose
(attestations).

After the download as read (downloaded): each downloaded file against the
sum its SHA256SUMS gives (sums_of_files), the rebuilders counted
(rebuilders), and the publisher's signatures against the keys the user
names, where the user names them (publisher): only once enough rebuilders
vouch for SHA256SUMS, so that no tool parses a file that nobody vouched
for. The verdict (verdict.vouched) is 0 where every file has its sum, every
signature asked for verifies and at least REQUIRE distinct rebuilders of
the keyring sign that very SHA256SUMS; otherwise 1, saying how many of
REQUIRE agreed and why each other attestation did not count. It trusts the
user's choice of rebuilders and of REQUIRE, and this system's gpgv; it
needs neither a clone nor a compiler.

Each file is read once: SHA256SUMS when the download is read, and each
other file as its sum is taken, into the check's scratch where the
publisher's signatures are to be verified; so the signatures and the
attestations are verified over the very bytes whose sums were checked,
whatever the folder holds by then.
"""

import hashlib
import os

from . import attach, attestations, download, names, openpgp, releaseset, rpmsignature
from .findings import Findings
from .terminal import shown


def sums_of_files(found, keep=None):
    """Each regular file of the download against its line of SHA256SUMS: ({name: sha256} of those that
    have it, each written into the folder KEEP as it is read, where KEEP is given; Findings). A file that
    is not listed, or has another sum, fails; a line whose file was not downloaded is not done."""
    findings = Findings()
    listed = {line.name: line.sha256 for line in found.sums or ()}
    verified = {}
    for name, entry in sorted(found.files.items()):
        plain = name.decode("ascii") if names.is_plain(name) else None
        if plain in (names.SUMS, names.SUMS_SIGNATURE) or (plain and attestations.is_named(plain)):
            continue
        if plain not in listed:
            findings.fail("%s: not listed in SHA256SUMS: not a file of the release" % (plain or shown(name)),
                          "files that SHA256SUMS does not list")
            continue
        if entry.size > releaseset.FILE_LIMIT:
            findings.fail("%s: %d bytes, far more than any file of a release: not read" % (plain, entry.size),
                          "files that do not have their sums")
            continue
        try:
            with found.folder.open(entry) as file, \
                    open(os.path.join(keep, plain) if keep else os.devnull, "xb" if keep else "wb") as copy:
                digest = hashlib.sha256()
                bounded = download.Bounded(file, entry.size)
                for block in iter(lambda: bounded.read(1 << 20), b""):
                    digest.update(block)
                    copy.write(block)
                if bounded.left or file.read(1):
                    raise download.CannotRead("changed size while it was read")
        except download.CannotRead as error:
            findings.fail("%s: %s: not compared" % (plain, error), "files that could not be read")
            continue
        if digest.hexdigest() != listed[plain]:
            findings.fail("%s: does not have the sum that SHA256SUMS gives it" % plain,
                          "files that do not have their sums")
        else:
            findings.say("%s: its sum" % plain)
            verified[plain] = listed[plain]
    for name in sorted(listed):
        if not found.has(name):
            findings.skipped("%s: not downloaded, so not checked" % name)
    return verified, findings


def _read(path):
    with open(path, "rb") as file:
        return file.read(openpgp.SIGNATURE_LIMIT + 1)


def publisher(found, verified, copies, scratch, env, anchors):
    """The publisher's signatures of the downloaded files, against ANCHORS, each verified over the copy
    in COPIES of the file whose sum was checked: (attach.Signers, Findings)."""
    signers, findings = attach.Signers(), Findings()
    home = os.path.join(scratch, "verify")
    os.mkdir(home, 0o700)
    if anchors.certificates is not None:
        keyring = anchors.certificates.write_keyring(os.path.join(home, "certificates.gpg"))
        checks = []
        if found.has(names.SUMS_SIGNATURE) and found.sums_data is not None:
            sums_path = found.sums_written(home)
            checks.append((names.SUMS_SIGNATURE, lambda: openpgp.verify(
                keyring, found.read(names.SUMS_SIGNATURE, openpgp.SIGNATURE_LIMIT), sums_path, home, env)))
        elif found.sums_data is not None:
            findings.fail("%s: not in the folder, and --openpgp-cert asks for it" % names.SUMS_SIGNATURE,
                          attach.REASON)
        checks += [(name, lambda name=name: rpmsignature.verify(os.path.join(copies, name), keyring, home, env))
                   for name in sorted(verified) if name.endswith(".rpm")]
        checks += [(name, lambda name=name: openpgp.verify(keyring, _read(os.path.join(copies, name)),
                                                           os.path.join(copies, name[:-len(names.DETACHED)]), home,
                                                           env, armored=False))
                   for name in sorted(verified) if name.endswith(names.DETACHED)
                   and name[:-len(names.DETACHED)] in verified]
        for name, check in checks:
            try:
                verdict = check()
            except download.CannotRead as error:
                findings.fail("%s: %s: not verified" % (name, error), attach.REASON)
                continue
            findings += attach.openpgp_verdict(name, verdict, signers)
    if anchors.authority is not None:
        for name in sorted(verified):
            if name.endswith(".msi") or name.endswith(".zip"):
                path = os.path.join(copies, name)
                if name.endswith(".zip"):
                    path = os.path.join(home, names.PROGRAM)
                    try:
                        program = releaseset.program_of_zip(os.path.join(copies, name))
                    except releaseset.Failed as error:
                        findings.fail("%s: not verified: %s" % (name, error), attach.REASON)
                        continue
                    with open(path, "wb") as out:
                        out.write(program)
                findings += attach.verify_authenticode(name, path, anchors, home, env, signers)
    return signers, findings


def rebuilders(found, options, scratch, env, anchors, sections):
    """The distinct rebuilders of the keyring whose attestations verify over the download's SHA256SUMS,
    the publisher's keys (of ANCHORS) not among them: (attestations.Counted, or None where there is no
    SHA256SUMS to attest; Findings)."""
    findings = Findings()
    if found.sums is None:
        findings.say("no SHA256SUMS that reads (section %s), so no attestation of it" % sections["record and sums"])
        return None, findings
    home = os.path.join(scratch, "rebuilders")
    os.mkdir(home, 0o700)
    sums_path = found.sums_written(home)
    keyring = options.rebuilders.write_keyring(os.path.join(home, "rebuilders.gpg"))
    try:
        gathered = attestations.gather(found.folder, options.attestations, site=found.attestations)
    except attestations.TooMany as error:
        findings.fail("%s: not read further" % error, "far more attestations than any release")
        return None, findings
    except download.CannotRead as error:
        findings.fail("%s: not read" % error, "attestations that could not be read")
        return None, findings
    try:
        signature = found.read(names.SUMS_SIGNATURE, openpgp.SIGNATURE_LIMIT) if found.has(names.SUMS_SIGNATURE) \
            else None
    except download.CannotRead:
        signature = None
    publisher = attestations.publisher_of(signature, options.rebuilders, anchors.certificates)
    counted = attestations.count(gathered, options.rebuilders, keyring, sums_path, home, env, publisher)
    for fingerprint, name in counted.agree:
        findings.say("%s: the rebuilder %s attests it" % (shown(name), fingerprint))
    for name, why in counted.refused:
        findings.say("%s: does not count: %s" % (shown(name), why))
    return counted, findings
