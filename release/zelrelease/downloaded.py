"""The check's first step: the download as read, once, by the strict
readers, with every name and line of it escaped where it is printed.

Its value, Downloaded, is what the later steps know of the folder: its
regular files (by name, in bytes, unopened), its record and SHA256SUMS
where they read, the record's SHA-256 and the version its name gives. Only
regular files are ever opened (download.Folder); nothing is trusted. A
folder whose files are far larger together than any release is not read.
SHA256SUMS is read once: every later step (its signature, the rebuilders'
attestations) takes the bytes whose lines were read, whatever the folder
holds by then.
"""

import hashlib
import os

from . import download, names, record, releaseset, sums
from .findings import Findings
from .terminal import said, shown_name


class Downloaded:
    """The download as read: FOLDER (a download.Folder), FILES {name (bytes): download.Entry} of its
    regular files, RECORD and SUMS (None where they do not read), SUMS_DATA (the bytes of SHA256SUMS
    whose lines SUMS are), RECORD_SHA256 and VERSION; ATTESTATIONS, whether it holds the site's folder
    of rebuilders' attestations (names.ATTESTATIONS), as a version's folder mirrored from the site does."""

    def __init__(self, folder, files, record=None, record_sha256=None, version=None, sums=None):
        self.folder = folder
        self.files = files
        self.attestations = False
        self.record = record
        self.record_sha256 = record_sha256
        self.version = version
        self.sums = sums
        self.sums_data = None

    def sums_written(self, folder):
        """The path of SHA256SUMS as it was read, written into FOLDER (of the caller's scratch)."""
        path = os.path.join(folder, names.SUMS)
        with open(path, "xb") as out:
            out.write(self.sums_data)
        return path

    def has(self, name):
        return name.encode() in self.files

    def read(self, name, limit):
        return self.folder.read(self.files[name.encode()], limit)


def entries(path):
    """The folder's regular files, each other entry a failure: (Downloaded, or None where it
    holds far more entries or bytes than any release, and Findings)."""
    findings = Findings()
    folder = download.Folder(path)
    try:
        listed = folder.entries()
    except download.TooManyEntries as error:
        findings.fail("%s: not read further" % error, "far more entries than any release")
        return None, findings
    files = {entry.name: entry for entry in listed if entry.regular}
    size = sum(entry.size for entry in files.values())
    if size > releaseset.SET_LIMIT:
        findings.fail("its regular files hold %d bytes together, far more than any release: not read" % size,
                  "far more bytes than any release")
        return None, findings
    found = Downloaded(folder, files)
    for entry in listed:
        if entry.name == names.ATTESTATIONS.encode() and entry.kind == "a folder":
            findings.say("%s/: the site's folder of rebuilders' attestations, not a file of the release"
                     % names.ATTESTATIONS)
            found.attestations = True
        elif not entry.regular:
            findings.fail("%s: %s, not a regular file: not opened" % (shown_name(entry.name), entry.kind),
                      "entries that are not regular files")
            findings.skipped("%s: not opened, as %s" % (shown_name(entry.name), entry.kind))
    findings.say("%d regular file%s" % (len(files), "" if len(files) == 1 else "s"))
    return found, findings


def read(listed):
    """The record and SHA256SUMS of LISTED (the Downloaded of entries()), each read by its
    strict reader: (the Downloaded with them, where they read, and Findings)."""
    findings = Findings()
    found = Downloaded(listed.folder, listed.files)
    found.attestations = listed.attestations
    _read_record(findings, found)
    found.sums, found.sums_data = _read_sums(findings, found)
    return found, findings


def _read_record(findings, found):
    records = [entry for name, entry in found.files.items() if record.version_of_file_name(name)]
    if not records:
        findings.fail("no record, zel-<version>.buildinfo, among the regular files: download it with the others",
                  "no record")
        return
    if len(records) > 1:
        findings.fail("%d records: %s; a release has one" % (
            len(records), ", ".join(shown_name(e.name) for e in records)), "more than one record")
        return
    entry = records[0]
    found.version = record.version_of_file_name(entry.name)
    name = entry.name.decode("ascii")
    try:
        data = found.folder.read(entry, record.LIMIT)
        found.record_sha256 = hashlib.sha256(data).hexdigest()
        downloaded = record.read(data)
    except (download.CannotRead, record.Malformed) as error:
        findings.fail("%s: not a record that release/run writes: %s" % (name, said(str(error))),
                  "a record that does not read")
        return
    findings.say("%s: reads: version %s, commit %s, %d files, %d Debian packages" % (
        name, downloaded.version, downloaded.git_commit, len(downloaded.files),
        len(downloaded.installed_build_depends)))
    if downloaded.version != found.version:
        findings.fail("%s: says Version %s, not the version its name gives" % (name, downloaded.version),
                  "a record whose version is not its name's")
    found.record = downloaded


def _read_sums(findings, found):
    """SHA256SUMS's lines and its bytes, or None and None where it is not there or does not read."""
    if not found.has(names.SUMS):
        findings.fail("no SHA256SUMS among the regular files: download it with the others", "no SHA256SUMS")
        return None, None
    try:
        data = found.read(names.SUMS, sums.LIMIT)
        lines = sums.read(data)
    except (download.CannotRead, sums.Malformed) as error:
        findings.fail("SHA256SUMS: not as sha256sum writes it for a release: %s" % said(str(error)),
                  "a SHA256SUMS that does not read")
        return None, None
    findings.say("SHA256SUMS: reads: %d lines" % len(lines))
    return lines, data


def is_signed(found):
    """Whether the download is a signed set: it holds SHA256SUMS.asc, or its record names the signing tool."""
    return found.has(names.SUMS_SIGNATURE) or (found.record is not None and any(
        package.name == "osslsigncode" for package in found.record.installed_build_depends))
