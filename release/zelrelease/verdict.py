"""The check's last step: its status, and the one line that says it, from
the steps' values alone.

Status 0 only where nothing failed; 3 where files differ and each failure
is one the Debian packages that the record names may explain; otherwise 1.
The line says what status 0 vouches for, and nothing more.
"""

import collections

from .compare import names_in_short
from .findings import Failure
from .terminal import shown

SAME = 0  # every file a user runs or installs is the one built here, and the record and SHA256SUMS agree
DIFFERS = 1  # the folder is not the release that the chosen commit makes, or not all of it could be compared
CANNOT = 2  # the check could not run: usage, the clone, the tag, the cache, the build
TOOLCHAIN = 3  # files differ, and the record names other Debian packages, which may explain it: nothing is vouched for

# The section of release/README.md that says how to build with the record's packages, away from your own.
CHROOT_HOWTO = 'release/README.md, "A chroot of the record\'s packages"'

# What the check's steps gave, each None where the check stopped before it: the download as read
# (downloaded.Downloaded), the commit chosen (clone.Commit), the set compared with (built.Built), the
# Debian packages that the record names otherwise (names), the files compared (compare.Compared), and
# who signed (attach.Signers; None where the download is not signed).
Checked = collections.namedtuple("Checked", "found chosen built packages_differ compared signers",
                                 defaults=(None,) * 6)


def counted(number, thing):
    return "%d %s%s" % (number, thing, "" if number == 1 else "s")


def reasons(failures):
    """The reasons of FAILURES (findings.Failure), each once, in order."""
    return list(dict.fromkeys(failure.reason for failure in failures))


def _signatures(anchors, signers):
    """What the status-0 line says of the signatures: who made them, where the user named a key."""
    if signers is None:
        return ""
    openpgp = ", ".join("the OpenPGP key %s" % fingerprint for fingerprint in signers.fingerprints)
    windows = ", ".join("the code-signing certificate %s" % shown(subject) for subject in signers.subjects)
    if anchors.certificates is not None and anchors.authority is not None:
        return "; every signature verified: %s, %s" % (openpgp, windows)
    if anchors.certificates is not None:
        return ("; its OpenPGP signatures verified: %s; its Authenticode signatures not verified against any"
                " authority (not done)" % openpgp)
    if anchors.authority is not None:
        return ("; its Authenticode signatures verified: %s; its OpenPGP signatures not verified against any key"
                " (not done)" % windows)
    return "; its signatures are the download's, not verified against any key (not done)"


def status(checked, failures, folder, anchors, sections):
    """The check's status and its line, from CHECKED (Checked), the steps' FAILURES (findings.Failure),
    the FOLDER's name as shown, the ANCHORS the user named and the SECTIONS' numbers ({step: number})."""
    found, chosen, built, packages_differ, compared = checked[:5]
    if not failures:
        missing = sorted(name for name in built.files if not found.has(name))
        installed = [name for name in compared.same if name not in ("SHA256SUMS", built.record_name)]
        line = ("release/check: status 0: each of the %d files in %s that a user runs or installs is byte for"
                " byte the one built here from commit %s (%s); the record names that commit, its form and sums"
                " agree, and each of the %d lines of SHA256SUMS holds the sum of a file built here, or the"
                " record's" % (len(installed), folder, chosen.oid, chosen.how, len(found.sums)))
        if missing:
            line += "; %d of the release's files were not downloaded, so not compared, their sums confirmed: %s" % (
                len(missing), " ".join(missing))
        line += _signatures(anchors, checked.signers)
        if packages_differ:
            line += ("; the record names %s otherwise than the build here used (%s: section %s), no failure"
                     " where every file is the same" % (counted(len(packages_differ), "Debian package"),
                                                        names_in_short(packages_differ, 5), sections["packages"]))
        return SAME, line
    if compared is not None and packages_differ and all(failure.packages_may_explain for failure in failures):
        # Never advise installing what the record names: it is the download's word, not the user's.
        return TOOLCHAIN, (
            "release/check: status 3: %d of the %d files in %s differ from those built here (section %s), %d are"
            " the same, and the record names %s otherwise than the build here used (section %s), which may"
            " explain it; nothing else failed, and the check vouches for nothing. Keep your own system's packages"
            " as they are: to check the files with the record's versions, build them in a throwaway chroot (%s)."
            % (len(compared.differ), len(found.files), folder, sections["files"], len(compared.same),
               counted(len(packages_differ), "Debian package"), sections["packages"], CHROOT_HOWTO))
    against = "commit %s" % chosen.oid if chosen else "any commit"
    return DIFFERS, "release/check: status 1: %s is not the release that %s makes: %s" % (
        folder, against, "; ".join(reasons(failures)))


def vouched(failures, folder, require, counted_by, verified, signers):
    """The quick check's status and its line: 0 where nothing failed and at least REQUIRE rebuilders agree
    (COUNTED_BY, attestations.Counted, or None where nothing was counted); VERIFIED, the files whose sums
    were checked; SIGNERS, who made the publisher's signatures."""
    agree = len(counted_by.agree) if counted_by else 0
    if agree < require:
        failures = failures + [Failure("%d of the %d rebuilders asked for attest this SHA256SUMS" % (agree, require),
                                       False)]
    if failures:
        return DIFFERS, "release/check: status 1: %s is not vouched for by %d rebuilders you trust: %s" % (
            folder, require, "; ".join(reasons(failures)))
    line = ("release/check: status 0: each of the %d files in %s has the sum that its SHA256SUMS gives it, and %d"
            " rebuilders you trust (%s) attest that their build of the record's commit gave that SHA256SUMS" % (
                len(verified), folder, agree, ", ".join(fingerprint for fingerprint, _ in counted_by.agree)))
    if signers.fingerprints or signers.subjects:
        line += "; the publisher's signatures verified: %s" % ", ".join(
            ["the OpenPGP key %s" % fingerprint for fingerprint in signers.fingerprints]
            + ["the code-signing certificate %s" % shown(subject) for subject in signers.subjects])
    return SAME, line
