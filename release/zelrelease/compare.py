"""The check's comparisons: the Debian packages that the build here used
against those the record names, each downloaded file against the one built
here, byte for byte, and each line of SHA256SUMS against the files built
here.

Each step takes the values of the steps before it (the Downloaded, the
Built) and gives its own, with its Findings. SECTIONS, {step: its number}
(check.SECTIONS), is what a line refers the reader to.
"""

import hashlib
import os
import shutil

from . import attestations, clone, download, names, record, runner, sums
from .findings import Findings
from .terminal import shown, shown_name

# Where the record's Debian packages differ from those used here: the lines that name each, at most.
PACKAGE_LINES = 8
DIFFOSCOPE_SECONDS = 120
# What diffoscope may write, beyond the copies of the two files it compares: a small download can
# unpack, layer in layer, to terabytes. Each file stops at DIFFOSCOPE_FILE_BYTES (RLIMIT_FSIZE), and
# the folder it works in is ended past DIFFOSCOPE_FOLDER_BYTES or DIFFOSCOPE_ENTRIES.
DIFFOSCOPE_FILE_BYTES = 256 << 20
DIFFOSCOPE_FOLDER_BYTES = 256 << 20
DIFFOSCOPE_ENTRIES = 10000
SUMMARY_LINES = 20


def most_read(built_size):
    """The most bytes read of a downloaded file whose built size is BUILT_SIZE: a signature adds a few
    kilobytes, and no more."""
    return 2 * built_size + 65536


def far_larger(size, built_size):
    """Whether a download of SIZE is so much larger than the file built here that it is not read."""
    return size > most_read(built_size)


def names_in_short(found, most=40):
    """FOUND (names), escaped, one space between each, the first MOST of them."""
    text = " ".join(shown(name) for name in found[:most])
    return text + (" ..." if len(found) > most else "")


class Compared:
    """What the files' comparison found: the names of the files the SAME and those that DIFFER, and the
    DOWNLOADED sums (record.FileSums) of each file read."""

    def __init__(self):
        self.same = []
        self.differ = []
        self.downloaded = {}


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


def packages(found, built):
    """The record's word on how it was built, against the build here: each difference shown, and no
    failure in itself (the files say whether it changed their bytes). (The names of the packages that
    differ, Findings)."""
    findings = Findings()
    if found.record is None:
        findings.say("no record to compare them with")
        return [], findings
    differ, lines = package_differences(dict(built.record.installed_build_depends),
                                        dict(found.record.installed_build_depends))
    if differ:
        findings.say("the record names %d of its %d Debian packages otherwise than the build here used:" % (
            len(differ), len(found.record.installed_build_depends)))
    for line in lines:
        findings.say("    " + line)
    if not differ:
        findings.say("every one of the %d packages as in the record" % len(built.record.installed_build_depends))
    return differ, findings


def expected_sums(found, built):
    """The lines of SHA256SUMS that the check expects: those built here, but for the line for the
    record, which must hold the sum of the record downloaded, where there is one."""
    lines = sums.read(built.set.read(names.SUMS))
    if found.record_sha256 is None:
        return lines
    return [sums.Line(found.record_sha256, line.name) if line.name == built.record_name else line for line in lines]


def same_bytes(found, entry, built, name):
    """Whether ENTRY's bytes are those of the built file NAME, and ENTRY's md5, sha1 and sha256."""
    hashes = [hashlib.md5(), hashlib.sha1(), hashlib.sha256()]
    same = entry.size == built.files[name]
    count = 0
    with found.folder.open(entry) as mine, os.fdopen(built.set.open(name), "rb") as theirs:
        while True:
            block = mine.read(1 << 20)
            if not block:
                break
            count += len(block)
            if count > entry.size:
                raise download.CannotRead("grew while it was read")
            for digest in hashes:
                digest.update(block)
            if same and theirs.read(len(block)) != block:
                same = False
        if same and theirs.read(1):
            same = False
    if count != entry.size:
        raise download.CannotRead("changed size while it was read")
    return same, [digest.hexdigest() for digest in hashes]


def files(found, built, packages_differ, scratch, sections):
    """Each downloaded file against the one built here, byte for byte; the record last, once every other
    file's sums are known. BUILT's LEFT_OUT names the signed files whose signatures were not taken;
    PACKAGES_DIFFER, the packages that the record names otherwise. (Compared, Findings)."""
    findings, compared = Findings(), Compared()
    summarised = shutil.which("diffoscope", path=runner.SYSTEM_PATH) is not None
    if not summarised:
        not_summarised = ("a summary of each difference: diffoscope is not installed (apt-get install"
                          " diffoscope-minimal libarchive-tools)")
    in_sums = {line.name: line.sha256 for line in found.sums or ()}
    in_record = {f.name: f for f in (found.record.files if found.record else ())}
    record_entry = None
    for name, entry in sorted(found.files.items()):
        plain = name.decode("ascii") if names.is_plain(name) else None
        if plain is not None and attestations.is_named(plain):
            findings.say("%s: a rebuilder's attestation, not a file of the release: not compared" % plain)
            continue
        if plain in built.left_out:
            findings.fail("%s: no signature could be taken from it (far larger than built here, or unreadable), so"
                          " it cannot be built here: not compared" % plain, "files that could not be read")
            findings.skipped("%s: not compared, as its signature could not be taken from it" % plain)
            continue
        if plain not in built.files:
            findings += _not_of_the_release(found, entry, built)
            continue
        built_size = built.files[plain]
        if far_larger(entry.size, built_size):
            findings.fail("%s: differs: %d bytes, far more than the %d built here: not read, nor handed to"
                          " diffoscope" % (plain, entry.size, built_size), "files far larger than built here")
            findings.skipped("%s: not read, as it is far larger than the file built here" % plain)
            compared.differ.append(plain)
            continue
        try:
            same, (md5, sha1, sha256) = same_bytes(found, entry, built, plain)
        except download.CannotRead as error:
            findings.fail("%s: %s: not compared" % (plain, error), "files that could not be read")
            findings.skipped("%s: not compared, as it %s" % (plain, error))
            continue
        compared.downloaded[plain] = record.FileSums(plain, entry.size, md5, sha1, sha256)
        if plain == built.record_name:
            record_entry = same  # once every other file's sums are known
            continue
        consistent = True
        if plain == names.SUMS and not same:
            # Where the record is another, so is its line: SHA256SUMS must be the one built here
            # with that line holding the downloaded record's sum.
            expected = sums.write(expected_sums(found, built))
            if sha256 == hashlib.sha256(expected).hexdigest():
                findings.say("SHA256SUMS: the one built here, but for its line for the record, which holds the sum"
                             " of the record downloaded (section %s)" % sections["lines of sums"])
                compared.differ.append(plain)
                continue
            # Only sums may differ in a SHA256SUMS that the Debian packages could explain.
            consistent = [line.name for line in found.sums or ()] == [line.name for line in expected_sums(found, built)]
        if same:
            findings.say("%s: same" % plain)
            compared.same.append(plain)
            continue
        compared.differ.append(plain)
        # Whether it is the file that the download's own sums describe: where it is not, the
        # Debian packages here cannot explain the difference.
        if plain in in_sums and in_sums[plain] != sha256:
            consistent = False
        listed = in_record.get(plain)
        if listed is not None and (listed.size, listed.md5, listed.sha1, listed.sha256) != (entry.size, md5, sha1,
                                                                                             sha256):
            consistent = False
        detail = "%d bytes, %d built here" % (entry.size, built_size) if entry.size != built_size else "same size"
        if consistent:
            findings.fail("%s: differs (%s)" % (plain, detail), "files that differ", packages_may_explain=True)
        else:
            findings.fail("%s: differs (%s), and does not have the sum that the folder's own SHA256SUMS or record"
                          " gives it" % (plain, detail), "files that differ from their own sums")
        if summarised:
            findings += summary(found, entry, built, plain, scratch)
        elif not_summarised not in findings.not_done:
            findings.skipped(not_summarised)
    if record_entry is not None:
        findings += _compare_record(found, built, compared, packages_differ, record_entry, sections)
    return compared, findings


# The record's fields as the record names them, but for Git-Commit, which the step of the commit compares.
_FIELD_NAMES = (("format", "Format"), ("source", "Source"), ("binary", "Binary"), ("version", "Version"),
                ("architectures", "Architecture"), ("build_architecture", "Build-Architecture"),
                ("source_date_epoch", "SOURCE_DATE_EPOCH"))


def _compare_record_fields(mine, built):
    """The record's fields but its packages and sums (which the packages here may explain) against
    those of the record built here, and the files it lists: each difference a failure that the
    packages cannot explain. Findings."""
    findings = Findings()
    for attribute, field in _FIELD_NAMES:
        here, there = getattr(mine, attribute), getattr(built, attribute)
        if here != there:
            show = " ".join if isinstance(here, tuple) else str
            findings.fail("    its %s is %s, where the record built here has %s" % (
                field, shown(show(here)), shown(show(there))),
                "a record that differs in more than its packages and sums")
    listed = [f.name for f in mine.files]
    built_listed = [f.name for f in built.files]
    unlisted = [name for name in built_listed if name not in listed]
    not_built = [name for name in listed if name not in built_listed]
    if unlisted:
        findings.fail("    it does not list %s, which the record built here lists" % " ".join(unlisted),
                      "a record that lists other files than the release's")
    if not_built:
        findings.fail("    it lists %s, which were not built here" % " ".join(not_built),
                      "a record that lists other files than the release's")
    return findings


def _compare_record(found, built, compared, packages_differ, same, sections):
    """The record, the publisher's word on the files: where it is not the record built here, it may
    differ in the Debian packages it names and in the sums of files that differ, and in nothing else.
    Its name added to COMPARED's; Findings."""
    findings = Findings()
    name = built.record_name
    if same:
        findings.say("%s: same" % name)
        compared.same.append(name)
        return findings
    compared.differ.append(name)
    if found.record is None:
        findings.say("%s: differs, and does not read (section %s)" % (name, sections["record and sums"]))
        return findings
    findings.say("%s: differs from the one built here:" % name)
    findings += _compare_record_fields(found.record, built.record)
    built_sums = {f.name: f for f in built.record.files}
    in_sums = {line.name: line.sha256 for line in found.sums or ()}
    other_sums = []
    for listed in found.record.files:
        if listed.name in in_sums and in_sums[listed.name] != listed.sha256:
            findings.fail("    its sum for %s is not the one SHA256SUMS gives" % listed.name,
                          "a record and a SHA256SUMS that give other sums")
        if listed.name not in built_sums or listed == built_sums[listed.name]:
            continue
        downloaded = compared.downloaded.get(listed.name)
        if downloaded is None:
            findings.fail("    its sums for %s, not downloaded, are not those of the file built here" % listed.name,
                          "a record whose sums are not those of the files built here", packages_may_explain=True)
        elif downloaded != listed:
            findings.fail("    its sums for %s are neither those of the file downloaded nor of the one built here"
                          % listed.name, "a record whose sums are not those of the files")
        else:
            other_sums.append(listed.name)
    if packages_differ:
        findings.say("    in the Debian packages it names (section %s)" % sections["packages"])
    if other_sums:
        findings.say("    in the sums of %s, which are those of the files downloaded, which differ (above)"
                     % " ".join(other_sums))
    if not findings.failures:
        findings.say("    and in nothing else")
    return findings


def _not_of_the_release(found, entry, built):
    findings = Findings()
    findings.fail("%s: not a file of the release built here, whose files are: %s" % (
        shown_name(entry.name), " ".join(sorted(built.files))), "files that are not the release's")
    matching = [name for name in sorted(built.files) if built.files[name] == entry.size]
    if not matching:
        return findings
    try:
        with found.folder.open(entry) as file:
            digest = hashlib.sha256()
            bounded = download.Bounded(file, entry.size)
            for block in iter(lambda: bounded.read(1 << 20), b""):
                digest.update(block)
    except download.CannotRead:
        return findings
    for name in matching:
        if built.sha256[name] == digest.hexdigest():
            findings.say("    its bytes are those of %s: renamed, it would be the same" % name)
    return findings


def summary(found, entry, built, name, scratch):
    """diffoscope's summary of how ENTRY differs from the built file NAME, escaped, within its bounds:
    Findings."""
    findings = Findings()
    # diffoscope's own folder, its home and TMPDIR in it, so that all it writes is in the budget.
    base = os.path.join(scratch, "compare")
    shutil.rmtree(base, ignore_errors=True)
    for side in ("download", "built", "home", "tmp"):
        os.makedirs(os.path.join(base, side), mode=0o700)
    with found.folder.open(entry) as source, open(os.path.join(base, "download", name), "xb") as target:
        shutil.copyfileobj(download.Bounded(source, entry.size), target)
    with os.fdopen(built.set.open(name), "rb") as source, open(os.path.join(base, "built", name), "xb") as target:
        shutil.copyfileobj(source, target)
    copies = sum(os.lstat(os.path.join(base, side, name)).st_blocks * 512 for side in ("download", "built"))
    budget = runner.Budget(base, DIFFOSCOPE_FILE_BYTES, DIFFOSCOPE_FOLDER_BYTES, DIFFOSCOPE_ENTRIES, copies)
    env = clone.build_environment(os.path.join(base, "home"), os.path.join(base, "tmp"))
    result = runner.run(
        ["diffoscope", "--no-progress", "--timeout", str(DIFFOSCOPE_SECONDS - 20), "--max-text-report-size",
         "65536", "--text", "-", "download/" + name, "built/" + name],
        env=env, cwd=base, timeout=DIFFOSCOPE_SECONDS, budget=budget)
    shutil.rmtree(base, ignore_errors=True)
    if result.over_budget is not None:
        findings.say("    diffoscope wrote %s, unpacking them: stopped" % result.over_budget)
        findings.skipped("%s: diffoscope's summary, stopped as it wrote %s" % (name, result.over_budget))
    elif result.timed_out:
        findings.say("    diffoscope had not finished after %d seconds: stopped" % DIFFOSCOPE_SECONDS)
        findings.skipped("%s: diffoscope's summary, stopped after %d seconds" % (name, DIFFOSCOPE_SECONDS))
    elif result.status == 1:
        lines = result.output.splitlines()
        for line in lines[:SUMMARY_LINES]:
            findings.say("    " + shown(line))
        if len(lines) > SUMMARY_LINES:
            findings.say("    ... (diffoscope's summary goes on for %d lines)" % len(lines))
    else:
        said = (result.errors or result.output).strip().splitlines()
        findings.say("    diffoscope could not compare them: %s" % (shown(said[-1]) if said else "no reason given"))
    return findings


def lines_of_sums(found, built, sections):
    """Each line of SHA256SUMS against the file built here, downloaded or not, and its line for the
    record against the record downloaded: Findings."""
    findings = Findings()
    if found.sums is None:
        findings.say("no SHA256SUMS that reads (section %s), so none of its lines is confirmed"
                     % sections["record and sums"])
        findings.skipped("SHA256SUMS: none of its lines confirmed, as it does not read")
        return findings
    for line in found.sums:
        where = "downloaded" if found.has(line.name) else "not downloaded"
        if line.name in built.left_out:
            findings.fail("%s: signed, and not downloaded: without its signature it cannot be built here, so its"
                          " line is not confirmed" % line.name, "signed files not downloaded, so not compared")
            findings.skipped("%s: its line in SHA256SUMS and the record, not confirmed: download it to compare it"
                             % line.name)
        elif line.name not in built.files or line.name == names.SUMS:
            findings.fail("%s: SHA256SUMS names a file not built here: not confirmed" % line.name,
                          "SHA256SUMS lines for files not built here")
            findings.skipped("%s: its line in SHA256SUMS, not confirmed: no such file was built here" % line.name)
        elif line.name == built.record_name and found.record_sha256 is not None:
            # The record is the publisher's, and another where its Debian packages were (compared above).
            if line.sha256 != found.record_sha256:
                findings.fail("%s: not the sum of the record downloaded" % line.name,
                              "a SHA256SUMS whose line for the record is not its sum")
            elif line.sha256 == built.sha256[line.name]:
                findings.say("%s: the sum of the file built here (downloaded)" % line.name)
            else:
                findings.say("%s: the sum of the record downloaded" % line.name)
        elif built.sha256[line.name] == line.sha256:
            findings.say("%s: the sum of the file built here (%s)" % (line.name, where))
        else:
            findings.fail("%s: not the sum of the file built here (%s)" % (line.name, where),
                          "SHA256SUMS lines that are not the sums of the files built here", packages_may_explain=True)
    listed = {line.name for line in found.sums}
    for name in sorted(built.files):
        if name not in (names.SUMS, names.SUMS_SIGNATURE) and name not in listed:
            findings.fail("%s: built here, and SHA256SUMS has no line for it" % name,
                          "SHA256SUMS lacks lines for files of the release")
    for name in sorted(built.files):
        if not found.has(name):
            findings.skipped("%s: not compared, as not downloaded" % name)
    return findings
