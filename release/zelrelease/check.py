"""release/check: checks a downloaded release set against the set built here
from the commit that the user chooses. The threat model, and what each
status vouches for, are in release/README.md, "Checking a release".

The check is a pipeline of steps, each from values to a value: the
download as read (downloaded), the commit chosen (choose_commit), the set
built here (built), with the download's signatures attached where it is
signed (attach), the comparisons (compare), the signatures against the
keys the user names (attach.verify), and the verdict (verdict). The report
is the only thing that accumulates; the keys the user trusts are one value,
Anchors, read once.
"""

import argparse
import os
import tempfile
import traceback

from . import (attach, attestations, built, cache, cli, clone, compare, download, downloaded, needs, openpgp, pacman,
               rebuilders, targets, verdict)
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


class Report:
    """What the check says, and the failures it has found. A section's heading is printed with its first
    line, so that no heading stands empty."""

    def __init__(self):
        self.failures = []  # (reason, whether the Debian packages here could explain it)
        self.not_done = []
        self._heading = None

    @staticmethod
    def _print(line):
        print(line, flush=True)

    def say(self, line=""):
        if self._heading is not None:
            heading, self._heading = self._heading, None
            self._print(heading)
        self._print(line)

    def section(self, title):
        self._heading = "== " + title

    def fail(self, line, reason, packages_may_explain=False):
        self.say(line)
        self.failures.append((reason, packages_may_explain))

    def skipped(self, line):
        self.not_done.append(line)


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


def choose_commit(report, found, options, clone_path):
    """Section 3: the commit to build, the user's, never the download's; the record's against it.
    The clone and the commit (clone.Commit), or None where there is none to build."""
    report.section("3. the commit to build: yours, never the download's")
    the_clone = clone.Clone(clone_path)
    if options.commit is not None:
        chosen = the_clone.named(options.commit)
    elif found.version is not None:
        chosen = the_clone.tagged(found.version)
    else:
        report.fail("no version to find the tag by, as the folder holds no one record: name the commit you"
                    " trust with --commit", "no commit to build")
        return the_clone, None
    report.say("commit %s: %s" % (chosen, chosen.how))
    if chosen.signature_not_verified:
        report.skipped("the signature of the tag: not verified, as the key is not held here or gpg cannot run")
    if found.record is not None:
        named = found.record.git_commit
        if named == chosen.oid:
            report.say("the record names it too")
        else:
            described = the_clone.describe(named)
            if described is None:
                where = "not in this clone"
            else:
                where = "%s, %s" % tuple(shown(part) for part in described)  # git's words: a tag's name is anyone's
                if not the_clone.reachable(named):
                    where += ", reachable from no branch or tag of this clone"
            report.fail("the record names commit %s (%s), not the commit chosen, %s: the record's commit is"
                        " never built" % (named, where, chosen), "the record names another commit than the one chosen")
    return the_clone, chosen


def with_signatures(report, found, built_here, the_clone, chosen, scratch):
    """Section 4a: the set built here, signed with the download's signatures by the chosen commit's
    release/sign: (the signed Built, the names of the signed files left out as their signatures were
    not downloaded, the signed set's folder); the set as built and None where they do not fit."""
    report.section("4a. the download's signatures, attached to the files built here")
    where = os.path.join(scratch.path, "zel")
    env = scratch.environment()
    if not os.path.isdir(where):  # the set came from the cache: a checkout, for its release/sign
        the_clone.scratch(chosen.oid, where, env)
    signed = attach.attach(report, found, built_here, scratch.path, where, env, lambda size: 2 * size + 65536)
    if signed is None:
        return built_here, [], None
    return built.Built(signed), sorted(set(built_here.files) - set(signed.files)), signed.where


def verify_signatures(report, signed_folder, found, scratch, anchors):
    """Section 8, where the user named keys; what was not verified, under "not done"."""
    if signed_folder is None:
        report.skipped("the signatures: not verified, as they could not be attached to the files built here")
        return attach.Signers()
    if not anchors:
        report.skipped("the signatures: not verified against any key, so nothing says who signed; name the"
                       " publisher's with --openpgp-cert and --authenticode-ca (release/README.md, \"Signatures\")")
        return attach.Signers()
    report.section("8. the signatures, against the certificates and the authority you named")
    signers = attach.verify(report, signed_folder, found, scratch.path, scratch.environment(), anchors)
    if anchors.certificates is None:
        report.skipped("the OpenPGP signatures: not verified against any key (--openpgp-cert not given)")
    if anchors.authority is None:
        report.skipped("the Authenticode signatures: not verified against any key (--authenticode-ca not given)")
    return signers


def run_check(options, clone_path, scratch, report):
    """The check of the folder OPTIONS.folder, step by step: its status, and the download as read
    (downloaded.Downloaded, or None)."""
    folder = shown(os.path.abspath(options.folder))
    report.say("release/check: checking the folder %s" % folder)
    anchors = attach.Anchors(options.openpgp_cert, options.authenticode_ca, options.timestamp_ca)
    found = downloaded.read(report, options.folder)
    if found is None:
        return verdict.status(report, None, None, None, None, folder, anchors, None, False), None
    the_clone, chosen = choose_commit(report, found, options, clone_path)
    if chosen is None:
        return verdict.status(report, found, None, None, None, folder, anchors, None, False), found
    report.section("4. the set built here from commit %s" % chosen.oid)
    built_here = built.set_built_here(report, the_clone, chosen, scratch.path, options.cache)
    signed = downloaded.is_signed(found)
    left_out, signed_folder = [], None
    if signed:
        built_here, left_out, signed_folder = with_signatures(report, found, built_here, the_clone, chosen, scratch)
    elif anchors:
        report.fail("the folder holds no signed set: no signature to verify against the keys you named",
                    "no signatures to verify")
    comparison = compare.packages(report, found, built_here)
    compare.files(report, found, built_here, comparison, left_out, scratch.path)
    compare.lines_of_sums(report, found, built_here, left_out)
    signers = verify_signatures(report, signed_folder, found, scratch, anchors) if signed else attach.Signers()
    return verdict.status(report, found, built_here, comparison, chosen, folder, anchors, signers, signed), found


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


def attest(report, options, scratch, found):
    """The rebuilder's attestation of the download's SHA256SUMS, where the check answered 0: of the bytes
    the check read (FOUND, downloaded.Downloaded), whatever the folder holds by now."""
    report.section("the attestation of a rebuilder")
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
    report.say("%s: your attestation, as the rebuilder %s, that your build of the record's commit gave this"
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
        report = Report()
        try:
            if options.rebuilders is not None:
                return rebuilders.quick_check(options, report, scratch)
            status, found = run_check(options, clone_path, scratch, report)
            if options.attest is not None:
                if status == verdict.SAME:
                    attest(report, options, scratch, found)
                else:
                    report.say("release/check: no attestation written, as the answer is %d, not 0" % status)
            return status
        finally:
            cli.runner.stop_all()  # nothing the check started may still write in its folder
            scratch.remove()

    return cli.main(command, argv, body, failures=((CANNOT_RUN, verdict.CANNOT), (Exception, verdict.CANNOT)),
                    say=_said)
