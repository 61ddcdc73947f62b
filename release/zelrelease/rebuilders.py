"""release/check --rebuilders: a download checked in seconds, with no build,
by the attestations of rebuilders the user chose (attestations).

The steps: the download as read (downloaded), each downloaded file against
the sum its SHA256SUMS gives (sums_of_files), the rebuilders counted
(attestations.count), the publisher's signatures against the keys the user
names, where the user names them (publisher): only once enough rebuilders
vouch for SHA256SUMS, so that no tool parses a file that nobody vouched
for; and the verdict: 0 where every file has its sum, every signature asked for verifies
and at least REQUIRE distinct rebuilders of the keyring sign that very
SHA256SUMS; otherwise 1, saying how many of REQUIRE agreed and why each other
attestation did not count. It trusts the user's choice of rebuilders and of
REQUIRE, and this system's gpgv; it needs neither a clone nor a compiler.

Each file is read once: SHA256SUMS when the download is read, and each
other file as its sum is taken, into the check's scratch where the
publisher's signatures are to be verified; so the signatures and the
attestations are verified over the very bytes whose sums were checked,
whatever the folder holds by then.
"""

import hashlib
import os

from . import attach, attestations, download, downloaded, names, openpgp, releaseset, rpmsignature
from .terminal import shown

DIFFERS, SAME = 1, 0


def sums_of_files(report, found, keep=None):
    """Each regular file of the download against its line of SHA256SUMS: {name: sha256} of those that
    have it, each written into the folder KEEP as it is read, where KEEP is given. A file that is not
    listed, or has another sum, fails; a line whose file was not downloaded is not done."""
    report.section("3. each file in the folder against the sum that its SHA256SUMS gives")
    listed = {line.name: line.sha256 for line in found.sums or ()}
    verified = {}
    for name, entry in sorted(found.files.items()):
        plain = name.decode("ascii") if names.is_plain(name) else None
        if plain in (names.SUMS, names.SUMS_SIGNATURE) or (plain and attestations.is_named(plain)):
            continue
        if plain not in listed:
            report.fail("%s: not listed in SHA256SUMS: not a file of the release" % (plain or shown(name)),
                        "files that SHA256SUMS does not list")
            continue
        if entry.size > releaseset.FILE_LIMIT:
            report.fail("%s: %d bytes, far more than any file of a release: not read" % (plain, entry.size),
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
            report.fail("%s: %s: not compared" % (plain, error), "files that could not be read")
            continue
        if digest.hexdigest() != listed[plain]:
            report.fail("%s: does not have the sum that SHA256SUMS gives it" % plain, "files that do not have their sums")
        else:
            report.say("%s: its sum" % plain)
            verified[plain] = listed[plain]
    for name in sorted(listed):
        if not found.has(name):
            report.skipped("%s: not downloaded, so not checked" % name)
    return verified


def _read(path):
    with open(path, "rb") as file:
        return file.read(openpgp.SIGNATURE_LIMIT + 1)


def publisher(report, found, verified, copies, scratch, env, anchors):
    """The publisher's signatures of the downloaded files, against ANCHORS, each verified over the copy
    in COPIES of the file whose sum was checked: attach.Signers."""
    signers = attach.Signers()
    if not anchors:
        return signers
    report.section("5. the publisher's signatures, against the certificates and the authority you named")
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
            report.fail("%s: not in the folder, and --openpgp-cert asks for it" % names.SUMS_SIGNATURE, attach.REASON)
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
                report.fail("%s: %s: not verified" % (name, error), attach.REASON)
                continue
            if verdict:
                if verdict.signer not in signers.fingerprints:
                    signers.fingerprints.append(verdict.signer)
                report.say("%s: signed by the OpenPGP certificate %s" % (name, verdict.signer))
            else:
                report.fail("%s: not signed by the OpenPGP certificate you named (%s)" % (name, verdict.why),
                            attach.REASON)
    if anchors.authority is not None:
        for name in sorted(verified):
            if name.endswith(".msi") or name.endswith(".zip"):
                path = os.path.join(copies, name)
                if name.endswith(".zip"):
                    path = os.path.join(home, names.PROGRAM)
                    try:
                        program = releaseset.program_of_zip(os.path.join(copies, name))
                    except releaseset.Failed as error:
                        report.fail("%s: not verified: %s" % (name, error), attach.REASON)
                        continue
                    with open(path, "wb") as out:
                        out.write(program)
                attach.verify_authenticode(report, name, path, anchors, home, env, signers)
    return signers


def rebuilders(report, found, options, scratch, env, anchors):
    """Section 5: the distinct rebuilders of the keyring whose attestations verify over the download's
    SHA256SUMS, the publisher's keys (of ANCHORS) not among them: attestations.Counted, or None where
    there is no SHA256SUMS to attest."""
    report.section("4. the rebuilders' attestations of its SHA256SUMS, against the rebuilders you trust")
    if found.sums is None:
        report.say("no SHA256SUMS that reads (section 2), so no attestation of it")
        return None
    home = os.path.join(scratch, "rebuilders")
    os.mkdir(home, 0o700)
    sums_path = found.sums_written(home)
    keyring = options.rebuilders.write_keyring(os.path.join(home, "rebuilders.gpg"))
    try:
        gathered = attestations.gather(found.folder, options.attestations, site=found.attestations)
    except attestations.TooMany as error:
        report.fail("%s: not read further" % error, "far more attestations than any release")
        return None
    except download.CannotRead as error:
        report.fail("%s: not read" % error, "attestations that could not be read")
        return None
    try:
        signature = found.read(names.SUMS_SIGNATURE, openpgp.SIGNATURE_LIMIT) if found.has(names.SUMS_SIGNATURE) \
            else None
    except download.CannotRead:
        signature = None
    publisher = attestations.publisher_of(signature, options.rebuilders, anchors.certificates)
    counted = attestations.count(gathered, options.rebuilders, keyring, sums_path, home, env, publisher)
    for fingerprint, name in counted.agree:
        report.say("%s: the rebuilder %s attests it" % (shown(name), fingerprint))
    for name, why in counted.refused:
        report.say("%s: does not count: %s" % (shown(name), why))
    return counted


def status(report, found, counted, require, folder, signers, verified):
    """The quick check's status and its line."""
    if report.not_done:
        report.section("not done")
        for line in report.not_done:
            report.say(line)
    agree = len(counted.agree) if counted else 0
    if agree < require:
        report.failures.append(("%d of the %d rebuilders asked for attest this SHA256SUMS" % (agree, require), False))
    if report.failures:
        reasons = []
        for reason, _ in report.failures:
            if reason not in reasons:
                reasons.append(reason)
        report.say("release/check: status 1: %s is not vouched for by %d rebuilders you trust: %s" % (
            folder, require, "; ".join(reasons)))
        return DIFFERS
    line = ("release/check: status 0: each of the %d files in %s has the sum that its SHA256SUMS gives it, and %d"
            " rebuilders you trust (%s) attest that their build of the record's commit gave that SHA256SUMS" % (
                len(verified), folder, agree, ", ".join(fingerprint for fingerprint, _ in counted.agree)))
    if signers.fingerprints or signers.subjects:
        line += "; the publisher's signatures verified: %s" % ", ".join(
            ["the OpenPGP key %s" % fingerprint for fingerprint in signers.fingerprints]
            + ["the code-signing certificate %s" % shown(subject) for subject in signers.subjects])
    report.say(line)
    return SAME


def quick_check(options, report, scratch):
    """The check of OPTIONS.folder by the rebuilders' attestations alone: its status."""
    folder = shown(os.path.abspath(options.folder))
    report.say("release/check: checking the folder %s by the attestations of the rebuilders you trust" % folder)
    anchors = attach.Anchors(options.openpgp_cert, options.authenticode_ca, options.timestamp_ca)
    found = downloaded.read(report, options.folder)
    if found is None:
        return status(report, None, None, options.require, folder, attach.Signers(), {})
    env = scratch.environment()
    copies = None
    if anchors:
        copies = os.path.join(scratch.path, "downloaded")
        os.mkdir(copies, 0o700)
    verified = sums_of_files(report, found, copies)
    counted = rebuilders(report, found, options, scratch.path, env, anchors)
    if anchors and not report.failures and counted and len(counted.agree) >= options.require:
        signers = publisher(report, found, verified, copies, scratch.path, env, anchors)
    else:
        signers = attach.Signers()
        if anchors:
            report.skipped("the publisher's signatures: not verified, as the files are not vouched for (above)")
        elif downloaded.is_signed(found):
            report.skipped("the publisher's signatures: not verified against any key (--openpgp-cert and"
                           " --authenticode-ca not given)")
    return status(report, found, counted, options.require, folder, signers, verified)
