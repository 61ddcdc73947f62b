"""release/repository: the download site, the signed release sets and the
apt, dnf/zypper and winget repositories made of them, for the publisher to
upload to one address.

What it trusts: KEY, the publisher's OpenPGP secret key; the clone it runs
in (its tags say which commit each version is); and the tools of this
system. What it does not: the sets. Each set is read once, every file
through a descriptor opened without following a link and no larger than a
release's files, into scratch of its own, and checked and published from
that copy alone (download.copy_set): whatever becomes of the set's folder
meanwhile changes nothing. A set is taken only whole and signed by KEY: its
SHA256SUMS.asc verifies with KEY's certificate, every file is one that
SHA256SUMS lists with that sum (and every file listed is there), every RPM
carries a signature that KEY's certificate verifies, and its record names
the commit of the clone's annotated or signed tag v<version>. So the site
publishes no byte that the publisher did not sign, of no commit that the
publisher did not tag, and its own signatures (InRelease, Release.gpg,
repomd.xml.asc) vouch only for such bytes.

OUT is made in a folder beside it and takes its place only when whole; a
failure, or a signal, leaves OUT as it was, and the scratch that held the
key goes with the command. The same sets, URL and key give the same bytes:
every time written is the newest set's commit time (its SOURCE_DATE_EPOCH),
or the date given (--date, which apt's Valid-Until counts from), or the
key's creation time where the key is newer, as a signature cannot predate
its key. The files' own times are when they were written.
"""

import argparse
import calendar
import collections
import email.utils
import gzip
import os
import re
import shutil
import tempfile
import time
import urllib.parse
from pathlib import Path

from . import attestations, cli, clone, download, names, needs, openpgp, pacman, releaseset, rpmsignature, scoop, \
    targets, winget
from .runner import Failed, checked
from .terminal import shown

SUITE = "stable"
COMPONENT = "main"
# Where zel.sources tells apt to find the certificate: the user saves
# zel.asc there (release/README.md, "The download site").
KEYRING = "/usr/share/keyrings/zel.asc"
SIGNATURES = (names.SUMS, names.SUMS_SIGNATURE)
# Where each version's rebuilders' attestations are, in its folder.
# The section of pacman.conf that installs zel from the site, at the site's root.
PACMAN_CONF = "zel.pacman.conf"
# How long dnf keeps zel.repo's metadata before it fetches it again (dnf's
# own default is 48 hours): a release reaches `dnf upgrade` within this.
METADATA_EXPIRE = "6h"
# A URL goes into zel.sources, zel.repo and the manifests: printable ASCII
# without spaces, quotes or anything a deb822, ini or YAML reader sees apart,
# nor the $ of dnf's variables.
_URL_CHARACTERS = re.compile(r"[A-Za-z0-9._~:/?#@!&()*+,;=%-]+")
# The most days apt's Valid-Until may reach beyond the date given: a site left unrenewed for longer is
# one whose freeze nobody would notice.
MOST_VALID_DAYS = 366
# Far more rebuilders' attestations than a site gathers: a few kilobytes each.
ATTESTATIONS_LIMIT = 16 << 20


def base_url(url):
    """URL without a trailing slash; Failed unless it is an absolute http,
    https or file URL, which apt, dnf and zypper all read."""
    if not _URL_CHARACTERS.fullmatch(url):
        raise Failed(f"the URL {shown(repr(url))} is not absolute (scheme://host/path), or has a character that a "
                     "repository file cannot hold (spaces, quotes, control characters, non-ASCII)")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("https", "http", "file") or parts.query or parts.fragment:
        raise Failed(f"the URL {url!r} is not absolute: not https, http or file, or with a query or fragment")
    if parts.scheme == "file":
        if parts.netloc not in ("", "localhost") or not parts.path.startswith("/"):
            raise Failed(f"the URL {url!r} is not absolute: a file URL is file:///path")
    elif not parts.hostname or not parts.path.startswith("/") and parts.path:
        raise Failed(f"the URL {url!r} is not absolute: it names no host")
    return url.rstrip("/")


def version_key(version):
    """A version's numbers, as the versions of record.VERSION compare."""
    return tuple(int(part) for part in version.split("."))


class Publisher:
    """The publisher's key (openpgp.SecretKey), and what checks a set's signatures with its certificate
    alone: a keyring and a GnuPG home for gpgv."""

    def __init__(self, path, work):
        self.key = openpgp.SecretKey(path, work, what="the key", publisher=True)
        try:
            certificates = openpgp.Certificates(openpgp.dearmor_all(self.key.certificate, "PUBLIC KEY BLOCK"))
            self.keyring = certificates.write_keyring(work / "certificate.gpg")
        except BaseException:
            self.key.close()
            raise
        self.verifying = work / "verify"
        self.verifying.mkdir(mode=0o700)

    @property
    def fingerprint(self):
        return self.key.fingerprint


def _sums_signed(where, copy, files, publisher):
    """Failed unless the set's SHA256SUMS.asc is one signature, as release/sign writes it, by the key."""
    if names.SUMS_SIGNATURE not in files:
        raise Failed(f"{where}: the set is not signed: it has no SHA256SUMS.asc")
    signature = (copy / names.SUMS_SIGNATURE).read_bytes()
    try:
        openpgp.signature_of(signature)
    except openpgp.Malformed as error:
        raise Failed(f"{where}: SHA256SUMS.asc is not one signature as release/sign writes it: {error}") from None
    verdict = openpgp.verify(publisher.keyring, signature, copy / names.SUMS, publisher.verifying)
    if not verdict or verdict.signer != publisher.fingerprint:
        raise Failed(f"{where}: SHA256SUMS.asc does not verify with the certificate of the key "
                     f"{publisher.fingerprint}: the set was signed by another key, or changed since")


def _packages_signed(where, copy, files, publisher):
    """Failed unless every RPM package and package for pacman of the set carries the key's signature."""
    for name in sorted(name for name in files if name.endswith(".rpm")):
        verdict = rpmsignature.verify(copy / name, publisher.keyring, publisher.verifying)
        if not verdict:
            why = verdict.why if verdict.why == "it is not signed" else \
                f"its signature does not verify with the key's certificate ({verdict.why})"
            raise Failed(f"{where}: {name}: {why}; the sets must be signed by the key {publisher.fingerprint}")
    for name in sorted(name for name in files if name.endswith(".pkg.tar.zst")):
        signature = name + names.DETACHED
        verdict = openpgp.Verdict(None, "its signature, " + signature + ", is not in the set")
        if signature in files:
            verdict = openpgp.verify(publisher.keyring, (copy / signature).read_bytes(), copy / name,
                                     publisher.verifying, armored=False)
        if not verdict or verdict.signer != publisher.fingerprint:
            raise Failed(f"{where}: {name}: {verdict.why or 'signed by another key'}; the sets must be signed"
                         f" by the key {publisher.fingerprint}")


class ReleaseSet:
    """A signed release set, read once into COPY and checked there, whole, signed by the publisher's key
    and of the clone's tagged commit (TAGS): its version, commit time, files and names; where it came
    from (GIVEN), for messages."""

    def __init__(self, folder, publisher, table, copy, tags):
        self.given = where = shown(str(folder))
        self.folder = copy
        try:
            files = download.copy_set(folder, copy, releaseset.FILE_LIMIT, releaseset.SET_LIMIT)
        except download.CannotRead as error:
            raise Failed(f"cannot take the set: {error}") from None
        _sums_signed(where, copy, files, publisher)
        try:
            made = releaseset.whole(files, lambda name: (copy / name).read_bytes()).record
        except releaseset.NotWhole as error:
            raise Failed(f"{where}: {error}") from None
        _packages_signed(where, copy, files, publisher)
        tagged = tags(made.version)
        if tagged != made.git_commit:
            raise Failed(f"{where}: its record names commit {made.git_commit}, and this clone's tag"
                         f" v{made.version} {tagged}: publish the set of the tagged commit")
        self.version, self.epoch = made.version, made.source_date_epoch
        self.files = sorted(files)
        self.names = names.Names(self.version, table)
        self.debs = [name for name in self.names.debs if name in files]
        self.rpms = [name for name in self.names.rpms if name in files]
        self.pacmans = [name for name in self.names.pacmans if name in files]
        self.msi, self.bom = self.names.msi, self.names.bom
        self.attestations = {}
        self.whole = (len(self.debs) == len(self.rpms) == len(table) and self.pacmans == self.names.pacmans
                      and self.msi in files and self.names.zip in files and self.bom in files)


Site = collections.namedtuple("Site", "root key url sets table epoch valid_until")
Site.__doc__ = """The site being written: its folder ROOT (a scratch folder beside OUT), the publisher's KEY
(openpgp.SecretKey), its URL, the SETS (oldest first) and the TABLE of targets; every time EPOCH, and
apt's lists valid until VALID_UNTIL where it is given (seconds since the epoch)."""


def write_site(site):
    """Every file of the site: the sets, the certificate, each channel's repository or manifest."""
    for release in site.sets:
        folder = site.root / release.version
        folder.mkdir()
        for name in release.files:
            shutil.copyfile(release.folder / name, folder / name)
        if release.attestations:
            (folder / names.ATTESTATIONS).mkdir()
            for name, data in sorted(release.attestations.items()):
                (folder / names.ATTESTATIONS / name).write_bytes(data)
    (site.root / "zel.asc").write_bytes(site.key.certificate)
    apt(site)
    rpm(site)
    arch(site)
    if urllib.parse.urlsplit(site.url).scheme in ("https", "http"):
        winget.write(site.root / "winget", site.url, site.sets[-1])
        scoop_manifest(site)
    pin_modes(site)


def apt(site):
    """apt's repository, deb/, and zel.sources."""
    deb = site.root / "deb"
    pool = deb / "pool" / COMPONENT / "z" / "zel"
    pool.mkdir(parents=True)
    dists = deb / "dists" / SUITE
    for release in site.sets:
        for name in release.debs:
            shutil.copyfile(release.folder / name, pool / name)
    for row in site.table:
        index = dists / COMPONENT / f"binary-{row.arch}"
        index.mkdir(parents=True)
        # One package at a time, oldest version first: the order of a
        # folder's listing would vary from one file system to another.
        entries = []
        for release in site.sets:
            name = release.names.deb(row)
            if name in release.debs:
                entries.append(checked(["apt-ftparchive", "--arch", row.arch, "packages",
                                        (pool / name).relative_to(deb)], cwd=deb).encode())
        packages = b"".join(entries)
        (index / "Packages").write_bytes(packages)
        with open(index / "Packages.gz", "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as packed:
                packed.write(packages)
    release_fields = {
        "Origin": "zel", "Label": "zel", "Suite": SUITE, "Codename": SUITE, "Components": COMPONENT,
        "Architectures": " ".join(row.arch for row in site.table),
        "Description": "zel, from its signed release sets",
        # RFC 1123's form, in English whatever the locale.
        "Date": email.utils.formatdate(site.epoch, usegmt=True),
    }
    options = []
    for field, value in release_fields.items():
        options += ["-o", f"APT::FTPArchive::Release::{field}={value}"]
    text = checked(["apt-ftparchive", *options, "release", "."], cwd=dists)
    if site.valid_until is not None:
        # apt-ftparchive counts a validity from the clock, not from the date given: written here.
        date = "Date: %s\n" % release_fields["Date"]
        text = text.replace(date, date + "Valid-Until: %s\n" % email.utils.formatdate(site.valid_until, usegmt=True), 1)
    (dists / "Release").write_text(text)
    site.key.sign(dists / "Release", dists / "InRelease", site.epoch, clear=True)
    site.key.sign(dists / "Release", dists / "Release.gpg", site.epoch)
    (site.root / "zel.sources").write_text(
        "Types: deb\n"
        f"URIs: {site.url}/deb\n"
        f"Suites: {SUITE}\n"
        f"Components: {COMPONENT}\n"
        f"Signed-By: {KEYRING}\n")


def rpm(site):
    """The RPM repository, rpm/, and zel.repo, which dnf and zypper read."""
    folder = site.root / "rpm"
    folder.mkdir()
    for release in site.sets:
        for name in release.rpms:
            shutil.copyfile(release.folder / name, folder / name)
            # createrepo_c writes each package's time into the metadata.
            os.utime(folder / name, (release.epoch, release.epoch))
    checked(["createrepo_c", "--quiet", "--revision", str(site.epoch), "--set-timestamp-to-revision",
             "--no-database", "--workers", "1", "--general-compress-type", "gz", folder])
    site.key.sign(folder / "repodata" / "repomd.xml", folder / "repodata" / "repomd.xml.asc", site.epoch)
    (site.root / "zel.repo").write_text(
        "[zel]\n"
        "name=zel\n"
        "type=rpm-md\n"
        f"baseurl={site.url}/rpm\n"
        "enabled=1\n"
        # zypper refreshes the repository before it installs or
        # upgrades, and dnf once its copy is older than METADATA_EXPIRE:
        # otherwise neither would see a new release until a manual refresh.
        "autorefresh=1\n"
        f"metadata_expire={METADATA_EXPIRE}\n"
        "gpgcheck=1\n"
        "repo_gpgcheck=1\n"
        f"gpgkey={site.url}/zel.asc\n")


def arch(site):
    """pacman's repositories, arch/<arch>/, of the newest set: each package with the publisher's
    signature that the set holds, the databases signed with the key; and the section of
    pacman.conf that installs from them."""
    release = site.sets[-1]

    def sign(path, signature):
        if path.name.endswith(".pkg.tar.zst"):
            shutil.copyfile(release.folder / (path.name + names.DETACHED), signature)
        else:
            site.key.sign(path, signature, site.epoch, binary=True)

    pacman.write_repository(site.root, [release.folder / name for name in release.pacmans], sign)
    (site.root / PACMAN_CONF).write_text(pacman.pacman_conf(site.url))


def scoop_manifest(site):
    """Scoop's manifest of the newest set's zip, which a user adds as a bucket or installs from."""
    release = site.sets[-1]
    path = site.root / scoop.PATH
    path.parent.mkdir()
    path.write_bytes(scoop.manifest(release.version, site.url, release.names.zip,
                                    releaseset.sha256_of(release.folder / release.names.zip),
                                    winget.windows_licence(release)))


def pin_modes(site):
    """Modes that any builder gives the same. Each file keeps the time it was written: a web server's
    Last-Modified and rsync's quick check take that time for the file's version, and a time pinned to
    the site's would tell them that an InRelease written again on the same date is the one they have."""
    for path in site.root.rglob("*"):
        os.chmod(path, 0o755 if path.is_dir() else 0o644)
    os.chmod(site.root, 0o755)


def _is_site(path):
    return all((path / name).exists() for name in ("zel.asc", "zel.sources", "zel.repo", "deb", "rpm"))


def tags_of(clone_path):
    """tags(version): the commit of the clone's annotated or signed tag v<version>, or why there is none
    (words), as the check finds a tag."""
    the_clone = clone.Clone(clone_path)

    def tags(version):
        try:
            return the_clone.tagged(version).oid
        except clone.CannotRun as error:
            return "is not one (%s)" % shown(str(error).splitlines()[0])
    return tags


def make(options, table_path, clone_path):
    """Writes the site for OPTIONS.sets into OPTIONS.out, whole or not at all; returns the sets, oldest
    first, and the key's fingerprint."""
    url = base_url(options.url)
    out = Path(options.out)
    if out.exists() and not (out.is_dir() and not out.is_symlink() and _is_site(out)):
        raise Failed(f"{shown(str(out))} exists and is not a download site that release/repository wrote; it is left"
                     " as it is")
    table = targets.load(table_path)
    parent = out.absolute().parent
    if not parent.is_dir():
        raise Failed(f"cannot write {shown(str(out))}: {shown(str(parent))} is not a folder")
    tags = tags_of(clone_path)
    with cli.scratch_folder("zel-repository.") as work:
        publisher = Publisher(options.openpgp_key, work)
        try:
            sets = [ReleaseSet(folder, publisher, table, work / f"set-{index}", tags)
                    for index, folder in enumerate(options.sets)]
            if options.attestations is not None:
                attested(options, sets, work, publisher)
            return _write(options, url, out, sets, table, parent, publisher), publisher.fingerprint
        finally:
            publisher.key.close()


def attested(options, sets, work, publisher):
    """Each attestation of the folder OPTIONS.attestations (and of its subfolders, a version's each, so that
    one rebuilder's attestations of every version can be given at once) given to the set whose SHA256SUMS it
    verifies over, by a rebuilder's certificate of OPTIONS.rebuilder_cert, and named for that rebuilder;
    Failed for any other, as a site holds no attestation it could not verify, and for a certificate of the
    publisher's key among the rebuilders'."""
    if not options.rebuilder_cert:
        raise Failed("--attestations: name the rebuilders whose attestations the site may hold, --rebuilder-cert CERT")
    try:
        rebuilders = openpgp.Certificates.read(options.rebuilder_cert)
        ours = openpgp.Certificates(openpgp.dearmor_all(publisher.key.certificate, "PUBLIC KEY BLOCK"))
    except openpgp.Malformed as error:
        raise Failed(f"--rebuilder-cert {shown(str(error))}") from None
    keyring = rebuilders.write_keyring(work / "rebuilders.gpg")
    publisher_keys = attestations.publisher_of(None, rebuilders, ours)
    for certificate in rebuilders.fingerprints:
        if rebuilders.materials(certificate) & publisher_keys:
            raise Failed(f"--rebuilder-cert: the certificate {certificate} holds the publisher's key"
                         f" {publisher.fingerprint}: a rebuilder is someone other than the publisher")
    home = work / "rebuilders"
    home.mkdir(mode=0o700)
    found = _every_attestation(options.attestations)
    for release in sets:
        release.attestations = {}
    for where, name, data in found:
        counted = None
        for release in sets:
            counted = attestations.count([(name, data)], rebuilders, keyring, release.folder / names.SUMS, home,
                                         publisher=publisher_keys)
            if counted.agree:
                break
        if not counted or not counted.agree:
            why = counted.refused[0][1] if counted and counted.refused else "no set to attest"
            raise Failed(f"{shown(where)}: {shown(name)} does not verify over the SHA256SUMS of any set given, by a"
                         f" rebuilder of --rebuilder-cert ({why})")
        (fingerprint, _), = counted.agree
        if name != attestations.file_name(fingerprint):
            raise Failed(f"{shown(where)}: {shown(name)} is the rebuilder {fingerprint}'s: name it"
                         f" {attestations.file_name(fingerprint)}")
        if release.attestations.get(name, data) != data:
            raise Failed(f"{shown(where)}: {name} is the rebuilder's second attestation of {release.version}, and"
                         " other bytes than the first: give one")
        release.attestations[name] = data


def _every_attestation(where):
    """[(its folder, name, bytes)] of the attestations of the folder WHERE and of its subfolders, each
    file an attestation by its name: at most attestations.MOST a folder, as many folders, and
    ATTESTATIONS_LIMIT bytes in all."""
    found, read = [], 0
    top = download.Folder(where)
    folders = [(where, top)]
    try:
        for entry in top.entries():
            if entry.kind == "a folder":
                if len(folders) > attestations.MOST:
                    raise Failed(f"{shown(where)}: more than {attestations.MOST} folders of attestations")
                folders.append((os.path.join(where, os.fsdecode(entry.name)),
                                download.Folder(os.fsdecode(entry.name), parent=top)))
        for path, folder in folders:
            count = 0
            for entry in folder.entries():
                name = entry.name.decode("ascii") if names.is_plain(entry.name) else None
                if entry.kind == "a folder" and folder is top:
                    continue
                if not entry.regular or name is None or not attestations.is_named(name):
                    raise Failed(f"{shown(path)}: {shown(entry.name)} is not an attestation,"
                                 " SHA256SUMS.<fingerprint>.asc; the folder holds those alone, and folders of them")
                count += 1
                if count > attestations.MOST:
                    raise Failed(f"{shown(path)}: more than {attestations.MOST} attestations")
                data = folder.read(entry, openpgp.SIGNATURE_LIMIT)
                read += len(data)
                if len(data) > openpgp.SIGNATURE_LIMIT or read > ATTESTATIONS_LIMIT:
                    raise Failed(f"{shown(path)}: {name} is far larger than a signature" if len(data) >
                                 openpgp.SIGNATURE_LIMIT else f"{shown(where)}: more than {ATTESTATIONS_LIMIT >> 20}"
                                 " MiB of attestations")
                found.append((path, name, data))
    finally:
        for _, folder in folders:
            folder.close()
    return found


def _write(options, url, out, sets, table, parent, publisher):
    by_version = {}
    for release in sets:
        if release.version in by_version:
            raise Failed(f"two sets of version {release.version}: {by_version[release.version].given} "
                         f"and {release.given}")
        by_version[release.version] = release
    sets.sort(key=lambda release: version_key(release.version))
    newest = sets[-1]
    if not newest.whole:
        raise Failed(f"{newest.given}: the newest set, {newest.version}, lacks a Debian, RPM or pacman package "
                     "of release/linux-targets, the Windows zip or installer, or the bill of materials")
    when = newest.epoch if options.date is None else options.date
    valid_until = None if options.valid_days is None else publisher.key.when(when) + options.valid_days * 86400
    try:
        partial = Path(tempfile.mkdtemp(prefix=f".{out.name}.partial.", dir=parent))
    except OSError as error:
        raise Failed(f"cannot write beside {shown(str(out))}: {error.strerror}") from None
    try:
        write_site(Site(partial, publisher.key, url, sets, table, publisher.key.when(when), valid_until))
        cli.replace_folder(partial, out)
    except OSError as error:
        shutil.rmtree(partial, ignore_errors=True)
        raise Failed(f"cannot write {shown(str(out))}: {error.strerror}; it is left as it was") from None
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    return sets


USAGE = ("release/repository --openpgp-key KEY --url URL [--valid-days N --date DATE]"
         " [--attestations FOLDER --rebuilder-cert CERT] OUT SET...")
DESCRIPTION = """\
Writes OUT, the download site to upload to URL, from the signed release sets
SET... (each a folder, as release/run and release/sign leave dist/): each set
in OUT/<version>/, the publisher's certificate OUT/zel.asc, an apt repository
OUT/deb/ with OUT/zel.sources, an RPM repository OUT/rpm/ with OUT/zel.repo,
pacman's repositories of the newest version OUT/arch/<arch>/ with
OUT/zel.pacman.conf, and for an https or http URL the newest version's
winget manifests in OUT/winget/ and Scoop manifest OUT/scoop/zel.json.

  --openpgp-key KEY  the publisher's OpenPGP secret key, armored, without
                     passphrase: every set must be signed by it
  --url URL          where the site will be: https://, http:// or file:///
  --date DATE        the site's date (YYYY-MM-DD, UTC), for its lists and
                     signatures; without it, the newest set's commit time
  --valid-days N     apt's lists are valid for N days from DATE (at most 366):
                     past then, apt refuses them, so a site frozen or replayed
                     by a mirror is found; the publisher renews it by writing
                     the site again with a later DATE
  --attestations FOLDER --rebuilder-cert CERT
                     rebuilders' attestations (SHA256SUMS.<fingerprint>.asc,
                     release/check --attest), in FOLDER or in folders of it
                     (one a version, as a rebuilder's attestations of two
                     versions have one name), each put in the folder of the
                     version whose SHA256SUMS it verifies over by a
                     certificate of CERT (one file of several, or the option
                     again), OUT/<version>/attestations/; one that verifies
                     over none is refused, and so is a certificate of CERT
                     that holds the publisher's key

Run it in the clone whose annotated or signed tags v<version> name each
set's commit: a set of another commit is refused. OUT is written whole or
not at all, and may be a site written before, which it replaces. Status 0:
written; 1: refused or failed, with the reason, OUT as it was; 2: a wrong
command line, or a Debian package it needs is missing (the line says how to
install it).
"""


def _date(value):
    # OpenPGP's times end in 2106: a site's signatures, and the year after, must fit.
    try:
        parsed = time.strptime(value, "%Y-%m-%d")
    except ValueError:
        parsed = None
    if parsed is None or not 1970 <= parsed.tm_year <= 2099:
        raise argparse.ArgumentTypeError(f"{value!r} is not a date YYYY-MM-DD from 1970 to 2099")
    return calendar.timegm(parsed)


def _days(value):
    if not re.fullmatch(r"[1-9][0-9]{0,2}", value) or int(value) > MOST_VALID_DAYS:
        raise argparse.ArgumentTypeError(f"{value!r} is not a number of days from 1 to {MOST_VALID_DAYS}")
    return int(value)


def parser():
    command = cli.Parser("release/repository", USAGE, DESCRIPTION)
    command.add_argument("--openpgp-key", required=True)
    command.add_argument("--url", required=True)
    command.add_argument("--date", type=_date)
    command.add_argument("--valid-days", type=_days)
    command.add_argument("--attestations")
    command.add_argument("--rebuilder-cert", action="append")
    command.add_argument("out")
    command.add_argument("sets", nargs="+")
    return command


def main(argv, release_folder):
    command = parser()

    def body(options):
        if options.valid_days is not None and options.date is None:
            command.error("--valid-days counts from --date: give the date the site is written for")
        needs.check(needs.REPOSITORY)
        try:
            sets, fingerprint = make(options, Path(release_folder) / "linux-targets",
                                     os.path.dirname(os.path.abspath(release_folder)))
        except targets.Malformed as error:
            raise Failed(f"release/linux-targets: {error}") from None
        except clone.CannotRun as error:
            raise Failed(f"the clone's tags cannot be read: {error}") from None
        print(f"{options.out}: zel {', '.join(release.version for release in sets)}, signed by {fingerprint}")
        return 0

    return cli.main(command, argv, body, failures=((needs.Missing, 2), (Failed, 1)))
