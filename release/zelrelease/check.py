"""release/check: checks a downloaded release set against the set built here
from the commit that the user chooses. The threat model, and what each
status vouches for, are in release/README.md, "Checking a release".

The check is a pipeline of steps, STEPS (QUICK_STEPS for --rebuilders),
each from values to values and its findings.Findings: the download as read
(downloaded), the commit chosen (clone.choose), the set built here (built),
with the download's signatures attached where it is signed (attach), the
comparisons (compare), the signatures against the keys the user names
(attach.verify), and the verdict (verdict), a function of the steps'
values. Only this command prints: each step's findings as it ends (Report).
The keys the user trusts are one value, Anchors, read once.
"""

import argparse
import collections
import os
import tempfile
import traceback

from . import (attach, attestations, built, cache, cli, clone, compare, download, downloaded, needs, openpgp, pacman,
               rebuilders, targets, verdict)
from .findings import Findings
from .terminal import shown

USAGE = ("release/check [--commit COMMIT] [--no-cache] [--openpgp-cert CERT] [--authenticode-ca CA.pem"
         " [--timestamp-ca TSA.pem]] [--attest KEY [--attestation OUT]] DIR\n"
         "       release/check --rebuilders KEYRING --require N [--attestations FOLDER] [--openpgp-cert CERT]"
         " [--authenticode-ca CA.pem [--timestamp-ca TSA.pem]] DIR")
DESCRIPTION = """\
Builds the release again here, from a commit of this clone that you choose,
and compares every file in the folder DIR with it, byte for byte.

  DIR              the folder of the downloaded files: SHA256SUMS and the
                   record zel-<version>.buildinfo, with all of the release's
                   other files or only those you want
  --commit COMMIT  build COMMIT (a commit, tag or branch of this clone that
                   you trust); without it, the clone's annotated tag
                   v<version>, for the version that the record's name gives
                   (git fetch --tags brings the project's tags)
  --no-cache       build again, and keep nothing; otherwise the set built
                   here is kept in $XDG_CACHE_HOME/zel-release-check (else
                   ~/.cache/zel-release-check), and a later check of the same
                   commit with the same Debian packages installed uses it
  --openpgp-cert CERT
                   the publisher's OpenPGP certificate, armored, as you got
                   it from the publisher (never from the download): every
                   OpenPGP signature (SHA256SUMS.asc, each RPM package's) must
                   be made by it, and SHA256SUMS.asc must be there; a file of
                   several certificates, or the option given again, is a
                   keyring, any of whose certificates may have signed; the
                   fingerprint of the one that did is printed
  --authenticode-ca CA.pem
                   the certificate authority, PEM, that you trust to vouch
                   for the publisher's code-signing certificate, with the
                   intermediate certificates where the signatures do not
                   carry them: zel.exe's and the installer's signatures must
                   chain to it; the certificate's subject is printed, and
                   whether each signature is timestamped, and by whom. A
                   timestamp must be vouched for by this authority or a
                   root the system trusts (ca-certificates); once the
                   certificate has expired, a signature holds only by a
                   timestamp within its validity
  --timestamp-ca TSA.pem
                   the authority, PEM, that you trust to vouch for the
                   timestamps, in place of the code-signing authority and
                   the system's roots

  --attest KEY     where the answer is 0, sign the download's SHA256SUMS with
                   KEY, your OpenPGP secret key as a rebuilder (armored,
                   without passphrase): the attestation that your build of
                   the record's commit gave these files, written to
                   SHA256SUMS.<fingerprint>.asc here, or to OUT with
                   --attestation OUT; any other answer writes nothing. Its
                   time is the commit's, or the key's creation where the key
                   is younger: the same key and set give the same bytes

  --rebuilders KEYRING --require N
                   no build: the download is vouched for by N rebuilders you
                   trust, whose certificates KEYRING holds (armored, one file
                   of several, or the option again): each attestation beside
                   the download (SHA256SUMS.<fingerprint>.asc) and in FOLDER
                   (--attestations FOLDER) must verify over the download's
                   SHA256SUMS, and every downloaded file must have its sum
                   there; with --openpgp-cert and --authenticode-ca, the
                   publisher's signatures too. Status 0 where at least N
                   distinct rebuilders agree, 1 otherwise, saying how many
                   did and why each other attestation does not count

A signed set is built here too: the chosen commit's release/sign attaches
each of the download's signatures to the file built here, and the bytes are
compared as ever; a signature that does not fit its file, or comes in
another form than zel's signing makes (a second signature, tags or text
beside it), is status 1. Without --openpgp-cert and --authenticode-ca
nothing says who signed: the check says so, under "not done". With them, a
signature by any other key is status 1. Only the certificates and authority
you name are trusted, never one that the download brings.

Status:
  0  every file in DIR that a user runs or installs (the packages, the
     source tarball, the bill of materials) is byte for byte the file built
     here, and every line of SHA256SUMS holds the sum of the file built
     here, downloaded or not; the record names the commit, and its form and
     sums are those of the record built here. Where the record names other
     versions of Debian packages than the build here used, the check names
     them: no failure, where every file is the same
  1  DIR is not the release that the commit makes, or holds what a release
     does not (a file not compared, a folder, a link, more than 1,000
     entries, a malformed record or SHA256SUMS, a record that names another
     commit or other sums)
  2  the check could not run (usage, a Debian package it needs, the clone, the
     tag, the cache, the build)
  3  files differ from those built here, and the record names other Debian
     packages, which may explain it; nothing else failed. Nothing is vouched
     for. Never install the record's versions on your own system: check in a
     throwaway chroot of them (release/README.md, "A chroot of the record's
     packages")

Nothing in DIR is trusted: its names, kinds, sizes and bytes, the record
and SHA256SUMS. Only DIR's regular files are opened, and none is written;
every text from it is printed escaped. See release/README.md, "Checking a
release".
"""


class CannotCheck(Exception):
    """The check cannot run; str() says why."""


# Each is the check's failure to run, never a verdict on the download: status 2.
CANNOT_RUN = (CannotCheck, needs.Missing, targets.Malformed, clone.CannotRun, cache.Refused, download.CannotRead,
              attach.CannotAttach, built.CannotBuild, cli.runner.Failed)


# The steps of each check, in the order they run, each the heading of its section of the report.
# Sections are numbered in that order; a step that goes on with the one before it (the signatures
# attached to the set built here) takes its number and the next letter.
Step = collections.namedtuple("Step", "name heading goes_on", defaults=(False,))
READING = (
    Step("entries", "the folder's entries: only regular files are opened"),
    Step("record and sums", "its record and SHA256SUMS, each read by its one strict reader"),
)
STEPS = READING + (
    Step("commit", "the commit to build: yours, never the download's"),
    Step("built", "the set built here from commit {commit}"),
    Step("signatures attached", "the download's signatures, attached to the files built here", goes_on=True),
    Step("packages", "the Debian packages that the build here used, against those the record names"),
    Step("files", "each file in the folder against the one built here, byte for byte"),
    Step("lines of sums", "each line of SHA256SUMS against the files built here, downloaded or not"),
    Step("signatures", "the signatures, against the certificates and the authority you named"),
)
QUICK_STEPS = READING + (
    Step("sums of files", "each file in the folder against the sum that its SHA256SUMS gives"),
    Step("rebuilders", "the rebuilders' attestations of its SHA256SUMS, against the rebuilders you trust"),
    Step("publisher", "the publisher's signatures, against the certificates and the authority you named"),
)


def numbered(steps):
    """{step's name: its section's number}, "1", "2", "2a"."""
    sections, number, letter = {}, 0, ""
    for step in steps:
        if step.goes_on:
            letter = chr(ord(letter) + 1) if letter else "a"
        else:
            number, letter = number + 1, ""
        sections[step.name] = "%d%s" % (number, letter)
    return sections


class Report:
    """What the check prints: each step's findings (findings.Findings) under its section's heading, which
    is printed with the step's first line, so that no heading stands empty; then what was not done, and
    the verdict's line. It keeps the steps' failures and what they did not do, for the verdict."""

    def __init__(self, steps):
        self.sections = numbered(steps)
        self._headings = {step.name: step.heading for step in steps}
        self._shown = None  # the step whose heading was printed last
        self.failures = []
        self.not_done = []

    @staticmethod
    def _print(line):
        print(line, flush=True)

    def say(self, line):
        self._print(line)

    def section(self, title, lines):
        """A section of its own, not a step's: its TITLE, then its LINES, where it has any."""
        if lines:
            self._shown = None
            self._print("== " + title)
            for line in lines:
                self._print(line)

    def show(self, step, findings, **words):
        """The FINDINGS of STEP, its heading made with WORDS where it is the step's first line."""
        if findings.lines and self._shown != step:
            self._print("== %s. %s" % (self.sections[step], self._headings[step].format(**words)))
            self._shown = step
        for line in findings.lines:
            self._print(line)
        self.failures += findings.failures
        self.not_done += findings.not_done

    def end(self, status, line):
        """What was not done, then the verdict's LINE: STATUS."""
        self.section("not done", self.not_done)
        self._print(line)
        return status


class Scratch:
    """The check's temporary folder, with a home and a TMPDIR in it: made when first needed, and
    removed at the end, however the check ends."""

    def __init__(self):
        self._path = None

    @property
    def path(self):
        if self._path is None:
            try:
                # TMPDIR as it is set, never another where it cannot be used (tempfile's fallback).
                self._path = tempfile.mkdtemp(prefix="release-check-", dir=os.environ.get("TMPDIR") or "/tmp")
            except OSError as error:
                raise CannotCheck("cannot make a temporary folder to build in: %s\nSet TMPDIR to a folder you can"
                                  " write, with room for a build." % error) from None
            for sub in ("home", "tmp"):
                os.mkdir(os.path.join(self._path, sub), 0o700)
        return self._path

    def environment(self):
        return clone.build_environment(os.path.join(self.path, "home"), os.path.join(self.path, "tmp"))

    def remove(self):
        if self._path is not None:
            cli.remove_tree(self._path)
            self._path = None


def run_check(options, clone_path, scratch, report):
    """The check of the folder OPTIONS.folder, step by step, its REPORT made with STEPS: its status, and
    the download as read (downloaded.Downloaded, or None)."""
    folder = shown(os.path.abspath(options.folder))
    report.say("release/check: checking the folder %s" % folder)
    anchors = attach.Anchors(options.openpgp_cert, options.authenticode_ca, options.timestamp_ca)

    def verdict_of(checked):
        return report.end(*verdict.status(checked, report.failures, folder, anchors, report.sections))

    listed, findings = downloaded.entries(options.folder)
    report.show("entries", findings)
    if listed is None:
        return verdict_of(verdict.Checked()), None
    found, findings = downloaded.read(listed)
    report.show("record and sums", findings)
    the_clone, chosen, findings = clone.choose(found, options.commit, clone_path)
    report.show("commit", findings)
    if chosen is None:
        return verdict_of(verdict.Checked(found)), found
    built_here = set_built_here(report, the_clone, chosen, scratch, options.cache)
    is_signed, signed = downloaded.is_signed(found), None
    if is_signed:
        signed = with_signatures(report, found, built_here, the_clone, chosen, scratch)
    elif anchors:  # said with the set built here, as there is nothing to attach
        findings = Findings()
        findings.fail("the folder holds no signed set: no signature to verify against the keys you named",
                      "no signatures to verify")
        report.show("built", findings)
    compared_with = signed or built_here
    packages_differ, findings = compare.packages(found, compared_with)
    report.show("packages", findings)
    compared, findings = compare.files(found, compared_with, packages_differ, scratch.path, report.sections)
    report.show("files", findings)
    report.show("lines of sums", compare.lines_of_sums(found, compared_with, report.sections))
    signers = None
    if is_signed:
        signers, findings = attach.verify(signed, found, scratch.path, scratch.environment(), anchors)
        report.show("signatures", findings)
    return verdict_of(verdict.Checked(found, chosen, compared_with, packages_differ, compared, signers)), found


def set_built_here(report, the_clone, chosen, scratch, use_cache):
    """The set built here from CHOSEN: kept in the cache, or built now (and kept); its lines said as it goes,
    as a build takes minutes. A built.Built."""
    def show(findings):
        report.show("built", findings, commit=chosen.oid)

    built_here, kept_cache, findings = built.from_cache(chosen, scratch.path, use_cache)
    show(findings)
    if built_here is not None:
        return built_here
    try:
        built_here, findings = built.build(the_clone, chosen, scratch.path)
    except built.CannotBuild as error:
        show(error.findings)
        raise
    show(findings)
    if kept_cache is not None:
        show(built.keep(kept_cache, chosen, built_here))
    return built_here


def with_signatures(report, found, built_here, the_clone, chosen, scratch):
    """The set built here with the download's signatures attached (built.Built), or None where they do
    not fit."""
    try:
        signed, findings = attach.attach(found, built_here, the_clone, chosen, scratch.path, scratch.environment())
    except attach.CannotAttach as error:
        report.show("signatures attached", error.findings)
        raise
    report.show("signatures attached", findings)
    return signed


def quick_check(options, scratch, report):
    """The check of OPTIONS.folder by the rebuilders' attestations alone, its REPORT made with QUICK_STEPS:
    its status."""
    folder = shown(os.path.abspath(options.folder))
    report.say("release/check: checking the folder %s by the attestations of the rebuilders you trust" % folder)
    anchors = attach.Anchors(options.openpgp_cert, options.authenticode_ca, options.timestamp_ca)
    listed, findings = downloaded.entries(options.folder)
    report.show("entries", findings)
    if listed is None:
        return report.end(*verdict.vouched(report.failures, folder, options.require, None, {}, attach.Signers()))
    found, findings = downloaded.read(listed)
    report.show("record and sums", findings)
    env = scratch.environment()
    copies = None
    if anchors:
        copies = os.path.join(scratch.path, "downloaded")
        os.mkdir(copies, 0o700)
    verified, findings = rebuilders.sums_of_files(found, copies)
    report.show("sums of files", findings)
    counted, findings = rebuilders.rebuilders(found, options, scratch.path, env, anchors, report.sections)
    report.show("rebuilders", findings)
    signers, findings = attach.Signers(), Findings()
    if anchors and not report.failures and counted and len(counted.agree) >= options.require:
        signers, findings = rebuilders.publisher(found, verified, copies, scratch.path, env, anchors)
    elif anchors:
        findings.skipped("the publisher's signatures: not verified, as the files are not vouched for (above)")
    elif downloaded.is_signed(found):
        findings.skipped("the publisher's signatures: not verified against any key (--openpgp-cert and"
                         " --authenticode-ca not given)")
    report.show("publisher", findings)
    return report.end(*verdict.vouched(report.failures, folder, options.require, counted, verified, signers))


def _existing_file(value):
    if not os.path.isfile(value):
        raise argparse.ArgumentTypeError("%s: not a file" % value)
    return os.path.abspath(value)


def _commit(value):
    if not value:
        raise argparse.ArgumentTypeError("needs a commit")
    return value


def parser():
    command = cli.Parser("release/check", USAGE, DESCRIPTION)
    command.add_argument("--commit", type=_commit)
    command.add_argument("--no-cache", dest="cache", action="store_false")
    command.add_argument("--openpgp-cert", type=_existing_file, action="append")
    command.add_argument("--authenticode-ca", type=_existing_file)
    command.add_argument("--timestamp-ca", type=_existing_file)
    command.add_argument("--attest", type=_existing_file)
    command.add_argument("--attestation")
    command.add_argument("--rebuilders", type=_existing_file, action="append")
    command.add_argument("--require", type=_count)
    command.add_argument("--attestations")
    command.add_argument("folder")
    return command


def _count(value):
    if not value.isdigit() or not 1 <= int(value) <= attestations.MOST:
        raise argparse.ArgumentTypeError("%s: not a number of rebuilders from 1 to %d" % (value, attestations.MOST))
    return int(value)


def _options_agree(command, options):
    """What argparse cannot say of the options together: usage, status 2."""
    quick = options.rebuilders is not None
    if quick and options.require is None:
        command.error("--rebuilders needs --require N, the rebuilders who must agree")
    if not quick and (options.require is not None or options.attestations is not None):
        command.error("--require and --attestations count the attestations of --rebuilders KEYRING")
    if quick and (options.attest or options.commit or not options.cache):
        command.error("--rebuilders builds nothing: --attest, --commit and --no-cache are for a check that builds")
    if options.timestamp_ca is not None and options.authenticode_ca is None:
        command.error("--timestamp-ca vouches for the timestamps of the signatures that --authenticode-ca CA.pem"
                      " verifies")
    if options.attestation is not None and options.attest is None:
        command.error("--attestation OUT names where --attest KEY writes")
    written_in = os.path.dirname(os.path.abspath(options.attestation)) if options.attestation else os.getcwd()
    if options.attest is not None and _same_folder(written_in, options.folder):
        command.error("--attest writes the attestation into %s, the folder checked, which it never changes: write"
                      " it elsewhere (--attestation OUT)" % shown(options.folder))
    if quick:
        try:
            options.rebuilders = openpgp.Certificates.read(options.rebuilders)
        except openpgp.Malformed as error:
            command.error("--rebuilders %s" % error)


def _same_folder(one, other):
    try:
        first, second = os.stat(one), os.stat(other)
    except OSError:
        return False
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


def _said(failure):
    """The lines of a failure to check: never a verdict on the download."""
    if isinstance(failure, CANNOT_RUN):
        lines = str(failure).splitlines() or ["no reason given"]
        return ["release/check: cannot check: " + lines[0]] + ["    " + line for line in lines[1:]]
    return ["release/check: cannot check: a fault of release/check's own: " + repr(failure)] + [
        "    " + line for line in traceback.format_exc().splitlines()]


def attest(options, scratch, found):
    """The rebuilder's attestation of the download's SHA256SUMS, where the check answered 0: of the bytes
    the check read (FOUND, downloaded.Downloaded), whatever the folder holds by now. The line that says
    where it is."""
    key = openpgp.SecretKey(options.attest, scratch.path, what="--attest")
    try:
        attested = os.path.join(scratch.path, "attested")
        os.mkdir(attested, 0o700)
        out = options.attestation or attestations.file_name(key.fingerprint)
        made = os.path.join(scratch.path, "attestation.asc")
        attestations.make(key, found.sums_written(attested), made, found.record.source_date_epoch)
    finally:
        key.close()
    try:
        with open(made, "rb") as source, open(out, "xb") as target:
            target.write(source.read())
    except FileExistsError:
        raise CannotCheck("%s is there already: the attestation is not written over it" % out) from None
    except OSError as error:
        raise CannotCheck("cannot write the attestation %s: %s" % (out, error.strerror)) from None
    return ("%s: your attestation, as the rebuilder %s, that your build of the record's commit gave this"
            " SHA256SUMS" % (shown(out), key.fingerprint))


def main(argv, clone_path):
    os.umask(os.umask(0o077) | 0o022)  # nothing the check writes is writable by others
    scratch = Scratch()
    command = parser()

    def body(options):
        _options_agree(command, options)
        if options.rebuilders is not None:
            needs.check(needs.quick_checking(options.authenticode_ca, options.openpgp_cert))
        else:
            table = targets.load(os.path.join(clone_path, "release", "linux-targets"))
            needs.check(needs.checking(table), [pacman.cannot_build])
        try:
            if options.rebuilders is not None:
                return quick_check(options, scratch, Report(QUICK_STEPS))
            report = Report(STEPS)
            status, found = run_check(options, clone_path, scratch, report)
            if options.attest is not None:
                if status == verdict.SAME:
                    report.section("the attestation of a rebuilder", [attest(options, scratch, found)])
                else:
                    report.say("release/check: no attestation written, as the answer is %d, not 0" % status)
            return status
        finally:
            cli.runner.stop_all()  # nothing the check started may still write in its folder
            scratch.remove()

    return cli.main(command, argv, body, failures=((CANNOT_RUN, verdict.CANNOT), (Exception, verdict.CANNOT)),
                    say=_said)
