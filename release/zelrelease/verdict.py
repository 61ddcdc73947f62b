"""The check's last step: its status, from the failures the report holds
and what was compared, and the one line that says it.

Status 0 only where nothing failed; 3 where files differ and each failure
is one the Debian packages that the record names may explain; otherwise 1.
The line says what status 0 vouches for, and nothing more.
"""

from .compare import names_in_short
from .terminal import shown

SAME = 0  # every file a user runs or installs is the one built here, and the record and SHA256SUMS agree
DIFFERS = 1  # the folder is not the release that the chosen commit makes, or not all of it could be compared
CANNOT = 2  # the check could not run: usage, the clone, the tag, the cache, the build
TOOLCHAIN = 3  # files differ, and the record names other Debian packages, which may explain it: nothing is vouched for

# The section of release/README.md that says how to build with the record's packages, away from your own.
CHROOT_HOWTO = 'release/README.md, "A chroot of the record\'s packages"'


def counted(number, thing):
    return "%d %s%s" % (number, thing, "" if number == 1 else "s")


def _signatures(anchors, signers, signed):
    """What the status-0 line says of the signatures: who made them, where the user named a key."""
    if not signed:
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


def status(report, found, built, comparison, chosen, folder, anchors, signers, signed):
    """The check's status, with its lines: what it did not do, then the verdict."""
    if report.not_done:
        report.section("not done")
        for line in report.not_done:
            report.say(line)
    failures = report.failures
    if not failures:
        missing = sorted(name for name in built.files if not found.has(name))
        installed = [name for name in comparison.same if name not in ("SHA256SUMS", built.record_name)]
        line = ("release/check: status 0: each of the %d files in %s that a user runs or installs is byte for"
                " byte the one built here from commit %s (%s); the record names that commit, its form and sums"
                " agree, and each of the %d lines of SHA256SUMS holds the sum of a file built here, or the"
                " record's" % (len(installed), folder, chosen.oid, chosen.how, len(found.sums)))
        if missing:
            line += "; %d of the release's files were not downloaded, so not compared, their sums confirmed: %s" % (
                len(missing), " ".join(missing))
        line += _signatures(anchors, signers, signed)
        if comparison.packages_differ:
            line += ("; the record names %s otherwise than the build here used (%s: section 5), no failure"
                     " where every file is the same" % (counted(len(comparison.packages_differ), "Debian package"),
                                                        names_in_short(comparison.packages_differ, 5)))
        report.say(line)
        return SAME
    reasons = []
    for reason, _ in failures:
        if reason not in reasons:
            reasons.append(reason)
    if comparison is not None and comparison.packages_differ and all(explained for _, explained in failures):
        # Never advise installing what the record names: it is the download's word, not the user's.
        report.say("release/check: status 3: %d of the %d files in %s differ from those built here (section 6),"
                   " %d are the same, and the record names %s otherwise than the build here used"
                   " (section 5), which may explain it; nothing else failed, and the check vouches for nothing."
                   " Keep your own system's packages as they are: to check the files with the record's versions,"
                   " build them in a throwaway chroot (%s)." % (
                       len(comparison.differ), len(found.files), folder, len(comparison.same),
                       counted(len(comparison.packages_differ), "Debian package"), CHROOT_HOWTO))
        return TOOLCHAIN
    against = "commit %s" % chosen.oid if chosen else "any commit"
    report.say("release/check: status 1: %s is not the release that %s makes: %s" % (folder, against, "; ".join(reasons)))
    return DIFFERS
