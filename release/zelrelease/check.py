"""release/check: checks a downloaded release set against the set built here
from the commit that the user chooses. The threat model, and what each
status vouches for, are in release/README.md, "Checking a release".
"""

import hashlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback

from . import cache, clone, download, names, processes, record, signatures, sums
from .terminal import said, shown, shown_name

SAME = 0  # every file a user runs or installs is the one built here, and the record and SHA256SUMS agree
DIFFERS = 1  # the folder is not the release that the chosen commit makes, or not all of it could be compared
CANNOT = 2  # the check could not run: usage, the clone, the tag, the cache, the build
TOOLCHAIN = 3  # files differ, and the record names other Debian packages, which may explain it: nothing is vouched for

# Where the record's Debian packages differ from those used here: the lines that name each, at most.
PACKAGE_LINES = 8
# The section of release/README.md that says how to build with the record's packages, away from your own.
CHROOT_HOWTO = 'release/README.md, "A chroot of the record\'s packages"'

USAGE = """\
usage: release/check [--commit COMMIT] [--no-cache] [--openpgp-cert CERT] [--authenticode-ca CA.pem] DIR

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
                   be made by it; its fingerprint is printed
  --authenticode-ca CA.pem
                   the certificate authority, PEM, that you trust to vouch
                   for the publisher's code-signing certificate: zel.exe's
                   and the installer's signatures must chain to it; the
                   certificate's subject is printed

A signed set is built here too: the chosen commit's release/sign attaches
each of the download's signatures to the file built here, and the bytes are
compared as ever; a signature that does not fit its file is status 1.
Without --openpgp-cert and --authenticode-ca nothing says who signed: the
check says so, under "not done". With them, a signature by any other key is
status 1. Only the certificate and authority you name are trusted, never
one that the download brings.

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
  2  the check could not run (usage, the clone, the tag, the cache, the build)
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

# A download this much larger than the file built here is not read, nor handed to diffoscope.
def far_larger(size, built_size):
    return size > 2 * built_size + 65536


DIFFOSCOPE_SECONDS = 120
# What diffoscope may write, beyond the copies of the two files it compares: a small download can
# unpack, layer in layer, to terabytes. Each file stops at DIFFOSCOPE_FILE_BYTES (RLIMIT_FSIZE), and
# the folder it works in is ended past DIFFOSCOPE_FOLDER_BYTES or DIFFOSCOPE_ENTRIES.
DIFFOSCOPE_FILE_BYTES = 256 << 20
DIFFOSCOPE_FOLDER_BYTES = 256 << 20
DIFFOSCOPE_ENTRIES = 10000
SUMMARY_LINES = 20


class Stopped(BaseException):
    """A signal that ends the check."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class CannotCheck(Exception):
    """The check cannot run; str() says why."""


class Options:
    def __init__(self):
        self.commit = None
        self.cache = True
        self.folder = None
        self.openpgp_cert = None
        self.authenticode_ca = None


def parse(argv):
    """Options from ARGV, None for --help; CannotCheck for a wrong command line."""
    options = Options()
    positional = []
    arguments = list(argv)
    while arguments:
        argument = arguments.pop(0)
        if argument in ("-h", "--help"):
            return None
        if argument == "--":
            positional.extend(arguments)
            break
        if argument == "--commit" or argument.startswith("--commit="):
            if "=" in argument:
                options.commit = argument.split("=", 1)[1]
            elif arguments:
                options.commit = arguments.pop(0)
            else:
                raise CannotCheck("--commit needs a commit")
            if not options.commit:
                raise CannotCheck("--commit needs a commit")
        elif argument == "--no-cache":
            options.cache = False
        elif argument.split("=", 1)[0] in ("--openpgp-cert", "--authenticode-ca"):
            name = argument.split("=", 1)[0]
            if "=" in argument:
                value = argument.split("=", 1)[1]
            elif arguments:
                value = arguments.pop(0)
            else:
                raise CannotCheck("%s needs a file" % name)
            if not os.path.isfile(value):
                raise CannotCheck("%s %s: not a file" % (name, shown(value)))
            setattr(options, name[2:].replace("-", "_"), os.path.abspath(value))
        elif argument.startswith("-") and argument != "-":
            raise CannotCheck("unknown option %s" % shown(argument))
        else:
            positional.append(argument)
    if len(positional) != 1:
        raise CannotCheck("name one folder, DIR")
    options.folder = positional[0]
    return options


class Report:
    """What the check says, and the failures it has found."""

    def __init__(self):
        self.failures = []  # (reason, whether the Debian packages here could explain it)
        self.not_done = []

    @staticmethod
    def say(line=""):
        print(line, flush=True)

    def section(self, title):
        self.say("== " + title)

    def fail(self, line, reason, packages_may_explain=False):
        self.say(line)
        self.failures.append((reason, packages_may_explain))

    def skipped(self, line):
        self.not_done.append(line)


class Scratch:
    """The check's temporary folder, made when first needed and removed at the end."""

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

    def remove(self):
        if self._path is None:
            return

        def writable_again(function, path, _):
            os.chmod(os.path.dirname(path), 0o700)
            function(path)

        shutil.rmtree(self._path, onerror=writable_again)
        self._path = None


def installed_packages():
    """name (with :arch where foreign) -> version of every Debian package installed here."""
    env = clone.user_environment()
    arch = processes.run(["dpkg", "--print-architecture"], env=env).output.decode().strip()
    result = processes.run(["dpkg-query", "--show", "--showformat=${db:Status-Abbrev}\t${binary:Package}\t${Version}\n"],
                           env=env)
    if result.status != 0:
        raise CannotCheck("dpkg-query cannot list the Debian packages installed here: %s" % shown(result.errors.strip()))
    return installed_from(result.output.decode("utf-8", "replace"), arch)


def installed_from(listing, arch):
    """name (with :arch where foreign) -> version of each package that LISTING, lines of dpkg-query's
    db:Status-Abbrev, binary:Package and Version, gives as installed: its status letter, the second,
    is i, whatever is wanted of it (ii, or hi for a package on hold)."""
    installed = {}
    for line in listing.splitlines():
        status, name, version = line.split("\t")
        if status[1:2] == "i":
            installed[name[: -len(":" + arch)] if name.endswith(":" + arch) else name] = version
    return installed


def changed_since(depends):
    """The first package of DEPENDS (Package) whose version installed here is another, as a line; or None."""
    installed = installed_packages()
    for name, version in depends:
        if installed.get(name) != version:
            return "%s: %s now, %s then" % (name, installed.get(name, "not installed"), version)
    return None


def package_differences(here, there):
    """The names of the packages whose versions differ between HERE and THERE (name -> version), and lines
    that say how, at most PACKAGE_LINES of them: a record can name thousands, and a few lines tell enough."""
    differ = [name for name in sorted(set(here) | set(there)) if here.get(name) != there.get(name)]
    shown_lines = differ if len(differ) <= PACKAGE_LINES else differ[:PACKAGE_LINES - 1]
    lines = ["%s: %s here, %s in the record" % (
        shown(name), shown(here.get(name, "not used")), shown(there.get(name, "not named"))) for name in shown_lines]
    if len(shown_lines) < len(differ):
        rest = differ[len(shown_lines):]
        lines.append("... and %d more: %s" % (len(rest), names_in_short(rest)))
    return differ, lines


def counted(number, thing):
    return "%d %s%s" % (number, thing, "" if number == 1 else "s")


def names_in_short(names_, most=40):
    """NAMES_, escaped, one space between each, the first MOST of them."""
    text = " ".join(shown(name) for name in names_[:most])
    return text + (" ..." if len(names_) > most else "")


def sha256_of(file, limit):
    """The SHA-256 of FILE's first LIMIT bytes."""
    digest = hashlib.sha256()
    bounded = download.Bounded(file, limit)
    for block in iter(lambda: bounded.read(1 << 20), b""):
        digest.update(block)
    return digest.hexdigest()


class Check:
    def __init__(self, options, clone_path):
        self.options = options
        self.clone_path = clone_path
        self.report = Report()
        self.scratch = Scratch()
        self.folder = None
        self.files = {}  # name (bytes) -> download.Entry, the folder's regular files
        self.record = None  # the folder's record, where it reads
        self.sums = None  # the folder's SHA256SUMS lines, where it reads
        self.built = None  # the set built here, a cache.KeptSet
        self.built_record_name = None
        self.built_record = None
        self.packages_differ = []  # the names of the packages whose versions here and in the record differ
        self.record_sha256 = None  # the SHA-256 of the folder's record, as read in section 2
        self.downloaded = {}  # name -> record.FileSums of each file of the release downloaded
        self.signed = None  # the folder of the set built here with the download's signatures attached
        self.left_out = []  # signed files of the release that could not be built here, their signatures not downloaded
        self.signers = None  # the OpenPGP key's fingerprint and the code-signing subjects, where verified
        self.same = []
        self.differ = []

    # -- the steps

    def run(self):
        report = self.report
        folder = self.folder = download.Folder(self.options.folder)
        shown_folder = shown(os.path.abspath(self.options.folder))
        report.say("release/check: checking the folder %s" % shown_folder)

        report.section("1. the folder's entries: only regular files are opened")
        try:
            entries = folder.entries()
        except download.TooManyEntries as error:
            report.fail("%s: not read further" % error, "far more entries than any release")
            return self.verdict(None)
        self.files = {entry.name: entry for entry in entries if entry.regular}
        for entry in entries:
            if not entry.regular:
                report.fail("%s: %s, not a regular file: not opened" % (shown_name(entry.name), entry.kind),
                            "entries that are not regular files")
                report.skipped("%s: not opened, as %s" % (shown_name(entry.name), entry.kind))
        report.say("%d regular file%s" % (len(self.files), "" if len(self.files) == 1 else "s"))

        report.section("2. its record and SHA256SUMS, each read by its one strict reader")
        self.record, version = self.read_record()
        self.sums = self.read_sums()

        report.section("3. the commit to build: yours, never the download's")
        the_clone = clone.Clone(self.clone_path)
        if self.options.commit is not None:
            chosen = the_clone.named(self.options.commit)
        elif version is not None:
            chosen = the_clone.tagged(version)
        else:
            report.fail("no version to find the tag by, as the folder holds no one record: name the commit you"
                        " trust with --commit", "no commit to build")
            return self.verdict(None)
        report.say("commit %s: %s" % (chosen, chosen.how))
        if chosen.signature_not_verified:
            report.skipped("the signature of the tag: not verified, as the key is not held here or gpg cannot run")
        if self.record is not None:
            named = self.record.git_commit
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
                            " never built" % (named, where, chosen),
                            "the record names another commit than the one chosen")

        report.section("4. the set built here from commit %s" % chosen.oid)
        self.built = self.built_set(the_clone, chosen)
        self.built_record = record.read(self.built.read(self.built_record_name))
        options = self.options
        signed = signatures.is_signed(self.files, self.record)
        if signed:
            report.section("4a. the download's signatures, attached to the files built here")
            self.attach_signatures(the_clone, chosen)
        elif options.openpgp_cert or options.authenticode_ca:
            report.fail("the folder holds no signed set: no signature to verify against the keys you named",
                        "no signatures to verify")

        report.section("5. the Debian packages that the build here used, against those the record names")
        if self.record is None:
            report.say("no record to compare them with")
        else:
            # The record's word on how it was built: a difference is shown, and is no failure in itself;
            # the files say whether it changed their bytes (section 6).
            self.packages_differ, lines = package_differences(dict(self.built_record.installed_build_depends),
                                                              dict(self.record.installed_build_depends))
            if self.packages_differ:
                report.say("the record names %d of its %d Debian packages otherwise than the build here used:" % (
                    len(self.packages_differ), len(self.record.installed_build_depends)))
            for line in lines:
                report.say("    " + line)
            if not self.packages_differ:
                report.say("every one of the %d packages as in the record" % len(self.built_record.installed_build_depends))

        report.section("6. each file in the folder against the one built here, byte for byte")
        self.compare_files()

        report.section("7. each line of SHA256SUMS against the files built here, downloaded or not")
        self.compare_sums()
        if signed:
            self.verify_signatures()
        return self.verdict(chosen)

    def attach_signatures(self, the_clone, chosen):
        """The set built here, signed with the download's signatures by the chosen commit's release/sign."""
        base = self.scratch.path
        env = clone.build_environment(os.path.join(base, "home"), os.path.join(base, "tmp"))
        where = os.path.join(base, "zel")
        if not os.path.isdir(where):  # the set came from the cache: a checkout, for its release/sign
            the_clone.scratch(chosen.oid, where, env)
        signed = signatures.attach(self.report, self.folder, self.files, self.built, base, where, env,
                                   lambda size: 2 * size + 65536)
        if signed is not None:
            # Signed files whose signatures were not downloaded cannot be built here.
            self.left_out = sorted(set(self.built.files) - set(signed.files))
            self.built = signed
            self.built_record = record.read(signed.read(self.built_record_name))
            self.signed = signed.where

    def verify_signatures(self):
        report = self.report
        options = self.options
        if self.signed is None:
            report.skipped("the signatures: not verified, as they could not be attached to the files built here")
            return
        if not (options.openpgp_cert or options.authenticode_ca):
            report.skipped("the signatures: not verified against any key, so nothing says who signed; name the"
                           " publisher's with --openpgp-cert and --authenticode-ca (release/README.md, \"Signatures\")")
            return
        report.section("8. the signatures, against the certificate and the authority you named")
        env = clone.build_environment(os.path.join(self.scratch.path, "home"), os.path.join(self.scratch.path, "tmp"))
        downloaded_sums = None
        if b"SHA256SUMS" in self.files and self.sums is not None:
            downloaded_sums = self.folder.read(self.files[b"SHA256SUMS"], sums.LIMIT)
        self.signers = signatures.verify(report, self.signed, self.scratch.path, env, options.openpgp_cert,
                                         options.authenticode_ca, downloaded_sums)
        for option, what in ((options.openpgp_cert, "the OpenPGP signatures"),
                             (options.authenticode_ca, "the Authenticode signatures")):
            if option is None:
                report.skipped("%s: not verified against any key (%s not given)" % (
                    what, "--openpgp-cert" if "OpenPGP" in what else "--authenticode-ca"))

    def read_record(self):
        report = self.report
        found = [entry for name, entry in self.files.items() if record.version_of_file_name(name)]
        if not found:
            report.fail("no record, zel-<version>.buildinfo, among the regular files: download it with the others",
                        "no record")
            return None, None
        if len(found) > 1:
            report.fail("%d records: %s; a release has one" % (len(found), ", ".join(shown_name(e.name) for e in found)),
                        "more than one record")
            return None, None
        entry = found[0]
        version = record.version_of_file_name(entry.name)
        name = entry.name.decode("ascii")
        try:
            data = self.folder.read(entry, record.LIMIT)
            self.record_sha256 = hashlib.sha256(data).hexdigest()
            downloaded = record.read(data)
        except (download.CannotRead, record.Malformed) as error:
            report.fail("%s: not a record that release/run writes: %s" % (name, said(str(error))),
                        "a record that does not read")
            return None, version
        report.say("%s: reads: version %s, commit %s, %d files, %d Debian packages" % (
            name, downloaded.version, downloaded.git_commit, len(downloaded.files),
            len(downloaded.installed_build_depends)))
        if downloaded.version != version:
            report.fail("%s: says Version %s, not the version its name gives" % (name, downloaded.version),
                        "a record whose version is not its name's")
        return downloaded, version

    def read_sums(self):
        report = self.report
        entry = self.files.get(b"SHA256SUMS")
        if entry is None:
            report.fail("no SHA256SUMS among the regular files: download it with the others", "no SHA256SUMS")
            return None
        try:
            lines = sums.read(self.folder.read(entry, sums.LIMIT))
        except (download.CannotRead, sums.Malformed) as error:
            report.fail("SHA256SUMS: not as sha256sum writes it for a release: %s" % said(str(error)),
                        "a SHA256SUMS that does not read")
            return None
        report.say("SHA256SUMS: reads: %d lines" % len(lines))
        return lines

    def built_set(self, the_clone, chosen):
        """The set built here from CHOSEN: kept in the cache, or built now (and kept)."""
        report = self.report
        kept_cache = None
        if self.options.cache:
            root = cache.root()
            try:
                kept_cache = cache.Cache(root)
                kept_cache.tidy()
            except cache.Refused:
                raise
            except OSError as error:
                report.say("the cache folder %s cannot be used (%s): the set built here is not kept" % (
                    shown(root), shown(error.strerror or str(error))))
                kept_cache = None
        if kept_cache is not None:
            kept = kept_cache.kept(chosen.oid)
            if kept is not None:
                where = shown(kept.where)
                why = cache.whole(kept, chosen.oid)
                if why is None:
                    kept_record = record.read(kept.read(self._record_name(kept)))
                    changed = changed_since(kept_record.installed_build_depends)
                    if changed is None:
                        report.say("the set that an earlier check built from it, kept in %s: the Debian packages"
                                   " it was built with are those installed now" % where)
                        self.built_record_name = self._record_name(kept)
                        return kept
                    report.say("the set kept in %s was built with other Debian packages than those installed"
                               " now (%s): building again" % (where, changed))
                else:
                    report.say("the set kept in %s does not hold together (%s): building again" % (where, shown(why)))
                kept.close()
        built = self.build(the_clone, chosen)
        if kept_cache is not None:
            try:
                report.say("kept in %s, for later checks of this commit" % shown(kept_cache.store(chosen.oid, built)))
            except OSError as error:
                report.say("not kept in %s: %s" % (shown(kept_cache.path), shown(str(error))))
        return built

    @staticmethod
    def _record_name(kept):
        return next(name for name in kept.files if record.version_of_file_name(name))

    def build(self, the_clone, chosen):
        report = self.report
        base = self.scratch.path
        where = os.path.join(base, "zel")
        env = clone.build_environment(os.path.join(base, "home"), os.path.join(base, "tmp"))
        the_clone.scratch(chosen.oid, where, env)
        report.say("building in %s, without the tests: release/run --no-tests, as commit %s has it" % (
            shown(where), chosen.oid))
        log_path = os.path.join(base, "build.log")
        with open(log_path, "wb") as log:
            result = processes.run([os.path.join(where, "release", "run"), "--no-tests"], env=env, cwd=where,
                                   stdout=log, stderr=subprocess.STDOUT)
        if result.status != 0:
            with open(log_path, "rb") as log:
                tail = log.read().splitlines()[-30:]
            for line in tail:
                report.say("    " + shown(line))
            raise CannotCheck("the build of commit %s failed (above, the last lines of its log)" % chosen.oid)
        dist = os.path.join(where, "dist")
        fd = os.open(dist, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            built = cache.read_set(fd, dist)
        except cache.Refused as error:
            os.close(fd)
            raise CannotCheck("the set built here is not one release/check can read: %s" % error) from None
        why = cache.whole(built, chosen.oid)
        if why is not None:
            raise CannotCheck("the set built here does not hold together: %s" % why)
        self.built_record_name = self._record_name(built)
        report.say("built: %d files" % len(built.files))
        return built

    # -- the comparisons

    # The record's fields as the record names them, but for Git-Commit, which section 3 compares.
    _FIELD_NAMES = (("format", "Format"), ("source", "Source"), ("binary", "Binary"), ("version", "Version"),
                    ("architectures", "Architecture"), ("build_architecture", "Build-Architecture"),
                    ("source_date_epoch", "SOURCE_DATE_EPOCH"))

    def compare_record_fields(self):
        """The record's fields but its packages and sums (which the packages here may explain) against
        those of the record built here, and the files it lists: each difference a failure that the
        packages cannot explain."""
        for attribute, field in self._FIELD_NAMES:
            mine, built = getattr(self.record, attribute), getattr(self.built_record, attribute)
            if mine != built:
                show = " ".join if isinstance(mine, tuple) else str
                self.report.fail("    its %s is %s, where the record built here has %s" % (
                    field, shown(show(mine)), shown(show(built))), "a record that differs in more than its packages and sums")
        listed = [f.name for f in self.record.files]
        built_listed = [f.name for f in self.built_record.files]
        unlisted = [name for name in built_listed if name not in listed]
        not_built = [name for name in listed if name not in built_listed]
        if unlisted:
            self.report.fail("    it does not list %s, which the record built here lists" % " ".join(unlisted),
                             "a record that lists other files than the release's")
        if not_built:
            self.report.fail("    it lists %s, which were not built here" % " ".join(not_built),
                             "a record that lists other files than the release's")

    def compare_files(self):
        report = self.report
        built = self.built
        in_sums = {line.name: line.sha256 for line in self.sums or ()}
        in_record = {f.name: f for f in (self.record.files if self.record else ())}
        record_entry = None
        for name, entry in sorted(self.files.items()):
            plain = name.decode("ascii") if names.is_plain(name) else None
            if plain == signatures.SUMS_SIGNATURE and self.signed is not None:
                report.say("%s: the download's signature over SHA256SUMS, taken as it is: %s" % (
                    plain, "verified below" if self.options.openpgp_cert else "not verified against any key"))
                continue
            if plain in self.left_out:
                report.fail("%s: no signature could be taken from it (far larger than built here, or unreadable), so"
                            " it cannot be built here: not compared" % plain, "files that could not be read")
                report.skipped("%s: not compared, as its signature could not be taken from it" % plain)
                continue
            if plain not in built.files:
                self.not_of_the_release(entry)
                continue
            built_size = built.files[plain]
            if far_larger(entry.size, built_size):
                report.fail("%s: differs: %d bytes, far more than the %d built here: not read, nor handed to"
                            " diffoscope" % (plain, entry.size, built_size), "files far larger than built here")
                report.skipped("%s: not read, as it is far larger than the file built here" % plain)
                self.differ.append(plain)
                continue
            try:
                same, (md5, sha1, sha256) = self.same_bytes(entry, plain)
            except download.CannotRead as error:
                report.fail("%s: %s: not compared" % (plain, error), "files that could not be read")
                report.skipped("%s: not compared, as it %s" % (plain, error))
                continue
            self.downloaded[plain] = record.FileSums(plain, entry.size, md5, sha1, sha256)
            if plain == self.built_record_name:
                record_entry = (entry, same)  # once every other file's sums are known
                continue
            consistent = True
            if plain == "SHA256SUMS" and not same:
                # Where the record is another, so is its line: SHA256SUMS must be the one built here
                # with that line holding the downloaded record's sum.
                expected = sums.write(self.expected_sums())
                if sha256 == hashlib.sha256(expected).hexdigest():
                    report.say("SHA256SUMS: the one built here, but for its line for the record, which holds the sum"
                               " of the record downloaded (section 7)")
                    self.differ.append(plain)
                    continue
                # Only sums may differ in a SHA256SUMS that the Debian packages could explain.
                consistent = [line.name for line in self.sums or ()] == [line.name for line in self.expected_sums()]
            if same:
                report.say("%s: same" % plain)
                self.same.append(plain)
                continue
            self.differ.append(plain)
            # Whether it is the file that the download's own sums describe: where it is not, the
            # Debian packages here cannot explain the difference.
            if plain in in_sums and in_sums[plain] != sha256:
                consistent = False
            listed = in_record.get(plain)
            if listed is not None and (listed.size, listed.md5, listed.sha1, listed.sha256) != (entry.size, md5, sha1, sha256):
                consistent = False
            detail = "%d bytes, %d built here" % (entry.size, built_size) if entry.size != built_size else "same size"
            if consistent:
                report.fail("%s: differs (%s)" % (plain, detail), "files that differ", packages_may_explain=True)
            else:
                report.fail("%s: differs (%s), and does not have the sum that the folder's own SHA256SUMS or record"
                            " gives it" % (plain, detail), "files that differ from their own sums")
            self.summary(entry, plain)
        if record_entry is not None:
            self.compare_record(*record_entry)

    def expected_sums(self):
        """The lines of SHA256SUMS that the check expects: those built here, but for the line for the
        record, which must hold the sum of the record downloaded, where there is one."""
        lines = sums.read(self.built.read("SHA256SUMS"))
        if self.record_sha256 is None:
            return lines
        return [sums.Line(self.record_sha256, line.name) if line.name == self.built_record_name else line
                for line in lines]

    def compare_record(self, entry, same):
        """The record, the publisher's word on the files: where it is not the record built here, it may
        differ in the Debian packages it names (section 5) and in the sums of files that differ, and in
        nothing else."""
        report = self.report
        name = self.built_record_name
        if same:
            report.say("%s: same" % name)
            self.same.append(name)
            return
        self.differ.append(name)
        if self.record is None:
            report.say("%s: differs, and does not read (section 2)" % name)
            return
        report.say("%s: differs from the one built here:" % name)
        failures = len(report.failures)
        self.compare_record_fields()
        built_sums = {f.name: f for f in self.built_record.files}
        in_sums = {line.name: line.sha256 for line in self.sums or ()}
        other_sums = []
        for listed in self.record.files:
            if listed.name in in_sums and in_sums[listed.name] != listed.sha256:
                report.fail("    its sum for %s is not the one SHA256SUMS gives" % listed.name,
                            "a record and a SHA256SUMS that give other sums")
            if listed.name not in built_sums or listed == built_sums[listed.name]:
                continue
            downloaded = self.downloaded.get(listed.name)
            if downloaded is None:
                report.fail("    its sums for %s, not downloaded, are not those of the file built here" % listed.name,
                            "a record whose sums are not those of the files built here", packages_may_explain=True)
            elif downloaded != listed:
                report.fail("    its sums for %s are neither those of the file downloaded nor of the one built here"
                            % listed.name, "a record whose sums are not those of the files")
            else:
                other_sums.append(listed.name)
        if self.packages_differ:
            report.say("    in the Debian packages it names (section 5)")
        if other_sums:
            report.say("    in the sums of %s, which are those of the files downloaded, which differ (above)"
                       % " ".join(other_sums))
        if len(report.failures) == failures:
            report.say("    and in nothing else")

    def not_of_the_release(self, entry):
        report = self.report
        built = self.built
        report.fail("%s: not a file of the release built here, whose files are: %s" % (
            shown_name(entry.name), " ".join(sorted(built.files))), "files that are not the release's")
        matching = [name for name in sorted(built.files) if built.files[name] == entry.size]
        if matching:
            try:
                with self.folder.open(entry) as file:
                    sha256 = sha256_of(file, entry.size)
            except download.CannotRead:
                return
            for name in matching:
                if built.sha256[name] == sha256:
                    report.say("    its bytes are those of %s: renamed, it would be the same" % name)

    def same_bytes(self, entry, name):
        """Whether ENTRY's bytes are those of the built file NAME, and ENTRY's md5, sha1 and sha256."""
        hashes = [hashlib.md5(), hashlib.sha1(), hashlib.sha256()]
        same = entry.size == self.built.files[name]
        count = 0
        with self.folder.open(entry) as mine, os.fdopen(self.built.open(name), "rb") as theirs:
            while True:
                block = mine.read(1 << 20)
                if not block:
                    break
                count += len(block)
                if count > entry.size:
                    raise download.CannotRead("grew while it was read")
                for h in hashes:
                    h.update(block)
                if same and theirs.read(len(block)) != block:
                    same = False
            if same and theirs.read(1):
                same = False
        if count != entry.size:
            raise download.CannotRead("changed size while it was read")
        return same, [h.hexdigest() for h in hashes]

    def summary(self, entry, name):
        """diffoscope's summary of how ENTRY differs from the built file NAME, escaped, within its time limit."""
        report = self.report
        if shutil.which("diffoscope", path=processes.PATH) is None:
            if not any("diffoscope" in line for line in report.not_done):
                report.skipped("a summary of each difference: diffoscope is not installed (apt-get install"
                               " diffoscope-minimal libarchive-tools)")
            return
        # diffoscope's own folder, its home and TMPDIR in it, so that all it writes is in the budget.
        base = os.path.join(self.scratch.path, "compare")
        shutil.rmtree(base, ignore_errors=True)
        for side in ("download", "built", "home", "tmp"):
            os.makedirs(os.path.join(base, side), mode=0o700)
        with self.folder.open(entry) as source, open(os.path.join(base, "download", name), "xb") as target:
            shutil.copyfileobj(download.Bounded(source, entry.size), target)
        with os.fdopen(self.built.open(name), "rb") as source, open(os.path.join(base, "built", name), "xb") as target:
            shutil.copyfileobj(source, target)
        copies = sum(os.lstat(os.path.join(base, side, name)).st_blocks * 512 for side in ("download", "built"))
        budget = processes.Budget(base, DIFFOSCOPE_FILE_BYTES, DIFFOSCOPE_FOLDER_BYTES, DIFFOSCOPE_ENTRIES, copies)
        env = clone.build_environment(os.path.join(base, "home"), os.path.join(base, "tmp"))
        result = processes.run(
            ["diffoscope", "--no-progress", "--timeout", str(DIFFOSCOPE_SECONDS - 20), "--max-text-report-size",
             "65536", "--text", "-", "download/" + name, "built/" + name],
            env=env, cwd=base, timeout=DIFFOSCOPE_SECONDS, budget=budget)
        shutil.rmtree(base, ignore_errors=True)
        if result.over_budget is not None:
            report.say("    diffoscope wrote %s, unpacking them: stopped" % result.over_budget)
            report.skipped("%s: diffoscope's summary, stopped as it wrote %s" % (name, result.over_budget))
        elif result.timed_out:
            report.say("    diffoscope had not finished after %d seconds: stopped" % DIFFOSCOPE_SECONDS)
            report.skipped("%s: diffoscope's summary, stopped after %d seconds" % (name, DIFFOSCOPE_SECONDS))
        elif result.status == 1:
            lines = result.output.splitlines()
            for line in lines[:SUMMARY_LINES]:
                report.say("    " + shown(line))
            if len(lines) > SUMMARY_LINES:
                report.say("    ... (diffoscope's summary goes on for %d lines)" % len(lines))
        else:
            said = (result.errors or result.output).strip().splitlines()
            report.say("    diffoscope could not compare them: %s" % (shown(said[-1]) if said else "no reason given"))

    def compare_sums(self):
        report = self.report
        built = self.built
        if self.sums is None:
            report.say("no SHA256SUMS that reads (section 2), so none of its lines is confirmed")
            report.skipped("SHA256SUMS: none of its lines confirmed, as it does not read")
            return
        for line in self.sums:
            where = "downloaded" if line.name.encode() in self.files else "not downloaded"
            if line.name in self.left_out:
                report.fail("%s: signed, and not downloaded: without its signature it cannot be built here, so its"
                            " line is not confirmed" % line.name, "signed files not downloaded, so not compared")
                report.skipped("%s: its line in SHA256SUMS and the record, not confirmed: download it to compare it"
                               % line.name)
            elif line.name not in built.files or line.name == "SHA256SUMS":
                report.fail("%s: SHA256SUMS names a file not built here: not confirmed" % line.name,
                            "SHA256SUMS lines for files not built here")
                report.skipped("%s: its line in SHA256SUMS, not confirmed: no such file was built here" % line.name)
            elif line.name == self.built_record_name and self.record_sha256 is not None:
                # The record is the publisher's, and another where its Debian packages were (section 6).
                if line.sha256 != self.record_sha256:
                    report.fail("%s: not the sum of the record downloaded" % line.name,
                                "a SHA256SUMS whose line for the record is not its sum")
                elif line.sha256 == built.sha256[line.name]:
                    report.say("%s: the sum of the file built here (downloaded)" % line.name)
                else:
                    report.say("%s: the sum of the record downloaded" % line.name)
            elif built.sha256[line.name] == line.sha256:
                report.say("%s: the sum of the file built here (%s)" % (line.name, where))
            else:
                report.fail("%s: not the sum of the file built here (%s)" % (line.name, where),
                            "SHA256SUMS lines that are not the sums of the files built here", packages_may_explain=True)
        listed = {line.name for line in self.sums}
        for name in sorted(built.files):
            if name not in ("SHA256SUMS", signatures.SUMS_SIGNATURE) and name not in listed:
                report.fail("%s: built here, and SHA256SUMS has no line for it" % name,
                            "SHA256SUMS lacks lines for files of the release")
        for name in sorted(built.files):
            if name.encode() not in self.files:
                report.skipped("%s: not compared, as not downloaded" % name)

    # -- the verdict

    def verdict(self, chosen):
        report = self.report
        if report.not_done:
            report.section("not done")
            for line in report.not_done:
                report.say(line)
        folder = shown(os.path.abspath(self.options.folder))
        failures = report.failures
        if not failures:
            missing = sorted(name for name in self.built.files if name.encode() not in self.files)
            records = {"SHA256SUMS", self.built_record_name}
            installed = [name for name in self.same if name not in records]
            line = ("release/check: status 0: each of the %d files in %s that a user runs or installs is byte for"
                    " byte the one built here from commit %s (%s); the record names that commit, its form and sums"
                    " agree, and each of the %d lines of SHA256SUMS holds the sum of a file built here, or the"
                    " record's" % (len(installed), folder, chosen.oid, chosen.how, len(self.sums)))
            if missing:
                line += "; %d of the release's files were not downloaded, so not compared, their sums confirmed: %s" % (
                    len(missing), " ".join(missing))
            if self.signers is not None:
                fingerprint, subjects = self.signers
                line += "; every signature verified: %s" % ", ".join(
                    ([] if fingerprint is None else ["the OpenPGP key %s" % fingerprint])
                    + ["the code-signing certificate %s" % shown(subject) for subject in subjects])
            elif self.signed is not None:
                line += "; its signatures are the download's, not verified against any key (not done)"
            if self.packages_differ:
                line += ("; the record names %s otherwise than the build here used (%s: section 5), no failure"
                         " where every file is the same" % (counted(len(self.packages_differ), "Debian package"),
                                                            names_in_short(self.packages_differ, 5)))
            report.say(line)
            return SAME
        reasons = []
        for reason, _ in failures:
            if reason not in reasons:
                reasons.append(reason)
        if self.packages_differ and all(explained for _, explained in failures):
            # Never advise installing what the record names: it is the download's word, not the user's.
            report.say("release/check: status 3: %d of the %d files in %s differ from those built here (section 6),"
                       " %d are the same, and the record names %s otherwise than the build here used"
                       " (section 5), which may explain it; nothing else failed, and the check vouches for nothing."
                       " Keep your own system's packages as they are: to check the files with the record's versions,"
                       " build them in a throwaway chroot (%s)." % (
                           len(self.differ), len(self.files), folder, len(self.same),
                           counted(len(self.packages_differ), "Debian package"), CHROOT_HOWTO))
            return TOOLCHAIN
        against = "commit %s" % chosen.oid if chosen else "any commit"
        report.say("release/check: status 1: %s is not the release that %s makes: %s" % (
            folder, against, "; ".join(reasons)))
        return DIFFERS


# ^C, ^\, kill's default, and the terminal's hanging up: each ends the check, its folder removed.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)


def _on_signal(signum, _frame):
    raise Stopped(signum)


def main(argv, clone_path):
    try:
        sys.stdout.reconfigure(errors="backslashreplace", line_buffering=True)
        sys.stderr.reconfigure(errors="backslashreplace")
    except AttributeError:
        pass
    try:
        options = parse(argv)
    except CannotCheck as error:
        print("release/check: %s\n%s\n(release/check --help says more)" % (error, USAGE.splitlines()[0]),
              file=sys.stderr)
        return CANNOT
    if options is None:
        print(USAGE, end="")
        return SAME
    for signum in STOPPING_SIGNALS:
        signal.signal(signum, _on_signal)
    processes.become_subreaper()
    os.umask(os.umask(0o077) | 0o022)  # nothing the check writes is writable by others
    check = Check(options, clone_path)
    stopped = None
    try:
        try:
            return check.run()
        except (CannotCheck, clone.CannotRun, cache.Refused, download.CannotRead, signatures.CannotAttach) as error:
            lines = str(error).splitlines() or ["no reason given"]
            print("release/check: cannot check: " + shown(lines[0]), file=sys.stderr)
            for line in lines[1:]:
                print("    " + shown(line), file=sys.stderr)
            sys.stderr.flush()
            return CANNOT
        except BrokenPipeError:  # the output's reader has gone: say nothing more
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return CANNOT
        except Exception as error:  # a fault of the check's own: never a verdict on the download
            print("release/check: cannot check: a fault of release/check's own: " + shown(repr(error)), file=sys.stderr)
            for line in traceback.format_exc().splitlines():
                print("    " + shown(line), file=sys.stderr)
            return CANNOT
        except Stopped as signal_received:
            stopped = signal_received.signum
            print("release/check: stopped by signal %d" % stopped, file=sys.stderr, flush=True)
            return CANNOT
    finally:
        processes.stop_all()
        for signum in STOPPING_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        check.scratch.remove()
        if stopped is not None:
            # Ended by the signal, as the caller asked, but with no core file (^\ would write one).
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            signal.signal(stopped, signal.SIG_DFL)
            os.kill(os.getpid(), stopped)
