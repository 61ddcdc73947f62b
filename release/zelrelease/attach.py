"""The check's steps for a signed set: the download's signatures attached
to the set built here (attach), and verified against the keys the user
names (verify).

A rebuild cannot make the publisher's signatures, so the check takes each
from the download and attaches it to the file built here, with the chosen
commit's own release/sign (--attach-from): the same code that signed the
publisher's set, so the publisher's bytes and the check's come from the same
code, and the check runs no code of any other commit. A signature is taken
only in the form that zel's signing makes, and only where, attached, it
gives the downloaded file byte for byte; anything else is status 1. The
download's files are never handed to a tool where they are: each file that
carries a signature is copied first, opened as the check opens every
downloaded file, and no larger than the file built here allows.

Which key made a signature the download cannot say: only the certificates
and the authority that the user names (Anchors) are trusted, never one that
the download brings. With a key named, its signatures must be there.
"""

import os
import shutil

from . import authenticode, cache, compare, download, names, openpgp, releaseset, rpmsignature, runner
from .built import Built
from .findings import Findings
from .terminal import shown

SIGN_SECONDS = 600
# What release/sign may write while it attaches: the set built here, signed, is a few megabytes.
SIGN_FILE_BYTES, SIGN_FOLDER_BYTES, SIGN_ENTRIES = 64 << 20, 512 << 20, 5000
# The files that carry signatures, and those whose lines describe a file whose signature was not downloaded.
TAKEN_KINDS = (".zip", ".msi", ".rpm", ".buildinfo", ".cdx.json")
REASON = "signatures not made with the keys you named"


class CannotAttach(Exception):
    """release/sign could not run, or a key named cannot be read; str() says why, and FINDINGS what the
    step said before it stopped."""

    def __init__(self, why, findings=None):
        super().__init__(why)
        self.findings = findings or Findings()


class Anchors:
    """What the user trusts to say who signed: CERTIFICATES (openpgp.Certificates of --openpgp-cert, or
    None), AUTHORITY (the path of --authenticode-ca, or None) and TIMESTAMP_AUTHORITY (the path of
    --timestamp-ca, or None: then the code-signing authority and the system's trusted roots vouch for a
    timestamp)."""

    def __init__(self, certificate_paths, authority, timestamp_authority=None):
        self.authority = authority
        self.timestamp_authority = timestamp_authority
        self.certificates = None
        if certificate_paths:
            try:
                self.certificates = openpgp.Certificates.read(certificate_paths)
            except openpgp.Malformed as error:
                raise CannotAttach("--openpgp-cert %s" % shown(str(error))) from None
        for option, path in (("--authenticode-ca", authority), ("--timestamp-ca", timestamp_authority)):
            if path is not None:
                try:
                    authenticode.read_authority(path)
                except (OSError, authenticode.Malformed) as error:
                    raise CannotAttach("%s %s: %s" % (option, shown(path), shown(str(error)))) from None

    def __bool__(self):
        return self.certificates is not None or self.authority is not None


class Signers:
    """Who signed, where verified: the OpenPGP certificates' fingerprints, the code-signing subjects."""

    def __init__(self):
        self.fingerprints = []
        self.subjects = []

    def add(self, fingerprint=None, subject=None):
        for found, signer in ((self.fingerprints, fingerprint), (self.subjects, subject)):
            if signer is not None and signer not in found:
                found.append(signer)


def attach(found, built, the_clone, chosen, scratch, env):
    """The set BUILT with the download's signatures attached by the release/sign of CHOSEN, the commit
    built, in SCRATCH: (a built.Built, or None where they could not be, each reason a failure; Findings).
    A signed file whose signature was not downloaded is left out of it (its LEFT_OUT), and described as
    the download's record describes it. A downloaded file far larger than built here is not read: the
    comparison fails it."""
    findings = Findings()
    clone_where = os.path.join(scratch, "zel")
    if not os.path.isdir(clone_where):  # the set came from the cache: a checkout, for its release/sign
        the_clone.scratch(chosen.oid, clone_where, env)
    sign = os.path.join(clone_where, "release", "sign")
    if not os.path.isfile(sign):
        findings.fail("the download is signed, and the commit chosen has no release/sign to attach its signatures"
                    " with: its signed files cannot be built here", "a signed download, and a commit that cannot sign")
        return None, findings
    work = os.path.join(scratch, "attach")
    signed, taken, tmp = (os.path.join(work, sub) for sub in ("signed", "signatures", "tmp"))
    for folder in (work, signed, taken, tmp):
        os.mkdir(folder, 0o700)
    for name in sorted(built.files):
        with os.fdopen(built.set.open(name), "rb") as source, open(os.path.join(signed, name), "xb") as target:
            shutil.copyfileobj(source, target)
    for name, entry in sorted(found.files.items()):
        if not names.is_plain(name):
            continue
        plain = name.decode("ascii")
        if plain == names.SUMS_SIGNATURE or (plain.endswith(names.DETACHED)
                                             and plain[:-len(names.DETACHED)] in built.files):
            limit = openpgp.SIGNATURE_LIMIT
        elif plain in built.files and plain.endswith(TAKEN_KINDS):
            limit = compare.most_read(built.files[plain])
        else:
            continue
        if entry.size > limit:
            continue  # far larger than it can be: compared, and failed, with the other files
        try:
            with found.folder.open(entry) as source, open(os.path.join(taken, plain), "xb") as out:
                shutil.copyfileobj(download.Bounded(source, limit), out)
        except download.CannotRead as error:
            findings.fail("%s: %s: its signature not taken" % (plain, error), "files that could not be read")
    budget = runner.Budget(work, SIGN_FILE_BYTES, SIGN_FOLDER_BYTES, SIGN_ENTRIES, present=_taken(work))
    result = runner.run([sign, "--attach-from", taken, signed], env=dict(env, TMPDIR=tmp), cwd=clone_where,
                        timeout=SIGN_SECONDS, budget=budget)
    said = [shown(line) for line in (result.errors + result.output).decode("utf-8", "replace").splitlines()]
    if result.status == 3:
        for line in said:
            if line.startswith("release/sign: "):
                findings.fail("    " + line[len("release/sign: "):], "signatures that do not fit the files built here")
        return None, findings
    if result.status != 0:
        for line in said[-20:]:
            findings.say("    " + line)
        how = ("was stopped as it wrote " + result.over_budget if result.over_budget else
               "was stopped after %d seconds" % SIGN_SECONDS if result.timed_out else "status %s" % result.status)
        raise CannotAttach("the chosen commit's release/sign could not attach the download's signatures (%s,"
                           " above)" % how, findings)
    for line in said:
        findings.say("    " + line)
    fd = os.open(signed, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    kept = cache.read_set(fd, signed)
    return Built(kept, left_out=sorted(set(built.files) - set(kept.files))), findings


def _taken(folder):
    return sum(os.lstat(os.path.join(where, name)).st_blocks * 512
               for where, _, files in os.walk(folder) for name in files)


def verify(signed, found, scratch, env, anchors):
    """Each signature of the set SIGNED (a built.Built: the download's signatures on the files built here,
    or None where they could not be attached) against ANCHORS; each that does not verify, and each that a
    key named asks for and the download lacks, fails; what was not verified, under "not done".
    SHA256SUMS.asc is verified over the download's SHA256SUMS, which the check compares line by line.
    (Signers, Findings)."""
    signers, findings = Signers(), Findings()
    if signed is None:
        findings.skipped("the signatures: not verified, as they could not be attached to the files built here")
        return signers, findings
    if not anchors:
        findings.skipped("the signatures: not verified against any key, so nothing says who signed; name the"
                         " publisher's with --openpgp-cert and --authenticode-ca (release/README.md, \"Signatures\")")
        return signers, findings
    home = os.path.join(scratch, "verify")
    os.mkdir(home, 0o700)
    folder = signed.set.where
    files = sorted(signed.files)
    if anchors.certificates is not None:
        keyring = anchors.certificates.write_keyring(os.path.join(home, "certificates.gpg"))
        findings += _verify_sums(found, home, env, keyring, signers)
        for name in files:
            if name.endswith(".rpm"):
                verdict = rpmsignature.verify(os.path.join(folder, name), keyring, home, env)
            elif name.endswith(names.DETACHED):
                with open(os.path.join(folder, name), "rb") as file:
                    signature = file.read(openpgp.SIGNATURE_LIMIT + 1)
                verdict = openpgp.verify(keyring, signature, os.path.join(folder, name[:-len(names.DETACHED)]),
                                         home, env, armored=False)
            else:
                continue
            findings += openpgp_verdict(name, verdict, signers)
    if anchors.authority is not None:
        for name in files:
            if name.endswith(".zip"):
                program = os.path.join(home, names.PROGRAM)
                with open(program, "wb") as out:
                    out.write(releaseset.program_of_zip(os.path.join(folder, name)))
                findings += verify_authenticode("zel.exe in " + name, program, anchors, home, env, signers)
            elif name.endswith(".msi"):
                findings += verify_authenticode(name, os.path.join(folder, name), anchors, home, env, signers)
    if anchors.certificates is None:
        findings.skipped("the OpenPGP signatures: not verified against any key (--openpgp-cert not given)")
    if anchors.authority is None:
        findings.skipped("the Authenticode signatures: not verified against any key (--authenticode-ca not given)")
    return signers, findings


def openpgp_verdict(name, verdict, signers):
    """gpgv's or rpmkeys' VERDICT on the file NAME, its signer added to SIGNERS: Findings."""
    findings = Findings()
    if verdict:
        signers.add(fingerprint=verdict.signer)
        findings.say("%s: signed by the OpenPGP certificate %s" % (name, verdict.signer))
    else:
        findings.fail("%s: not signed by the OpenPGP certificate you named (%s)" % (name, verdict.why), REASON)
    return findings


def _verify_sums(found, home, env, keyring, signers):
    findings = Findings()
    if not found.has(names.SUMS_SIGNATURE):
        findings.fail("SHA256SUMS.asc: not in the folder, and --openpgp-cert asks for the publisher's signature"
                      " over SHA256SUMS: download it with the others", REASON)
        return findings
    if found.sums is None:
        return findings  # a SHA256SUMS that does not read has failed already
    try:
        signature = found.read(names.SUMS_SIGNATURE, openpgp.SIGNATURE_LIMIT)
    except download.CannotRead as error:
        findings.fail("SHA256SUMS.asc: %s" % error, REASON)
        return findings
    verdict = openpgp.verify(keyring, signature, found.sums_written(home), home, env)
    if verdict:
        signers.add(fingerprint=verdict.signer)
        findings.say("SHA256SUMS.asc: a good signature over SHA256SUMS, by the OpenPGP key %s" % verdict.signer)
    else:
        findings.fail("SHA256SUMS.asc: not a good signature by the OpenPGP certificate you named (%s)"
                      % verdict.why, REASON)
    return findings


def verify_authenticode(what, path, anchors, home, env, signers):
    """The Authenticode signature of the file PATH (WHAT, in the report's words) against ANCHORS: who signed
    added to SIGNERS, and whether and by whom it is timestamped, said; else a failure that says why.
    Findings."""
    findings = Findings()
    verdict = authenticode.verify(path, anchors.authority, home, env, anchors.timestamp_authority)
    if verdict:
        signers.add(subject=verdict.subject)
        stamp = ("timestamped %s by %s" % (authenticode.date(verdict.timestamp[1]), shown(verdict.timestamp[0]))
                 if verdict.timestamp else "not timestamped, so it holds only while its certificate is valid")
        findings.say("%s: Authenticode, signed by %s, whose chain ends at the authority you named; %s" % (
            what, shown(verdict.subject), stamp))
    else:
        findings.fail("%s: not signed by a certificate of the authority you named (%s)" % (
            what, shown(verdict.why)), REASON)
    return findings
