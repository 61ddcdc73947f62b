"""The download site: the signed release sets, and the apt, dnf/zypper and
winget repositories made of them, for the publisher to upload to one address.

    release/repository --openpgp-key KEY --url URL OUT SET...

What it trusts: KEY, the publisher's OpenPGP secret key, and the tools of
this system. What it does not: the sets. A set is taken only whole and
signed by KEY: its SHA256SUMS.asc verifies with KEY's certificate, every
file in it is one that SHA256SUMS lists with that sum (and every file listed
is there), and every RPM carries a signature that KEY's certificate
verifies. So the site publishes no byte that the publisher did not sign,
and its own signatures (InRelease, Release.gpg, repomd.xml.asc) vouch only
for such bytes.

OUT is made in a folder beside it and takes its place only when whole; a
failure leaves OUT as it was. The same sets, URL and key give the same bytes:
every time written is the newest set's commit time (its SOURCE_DATE_EPOCH),
or the key's creation time where the key is newer, as a signature cannot
predate its key.
"""

import email.utils
import gzip
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import urllib.parse
from pathlib import Path

from . import names, record, sums, targets
from .commands import Failed, run

SUITE = "stable"
COMPONENT = "main"
# winget's package identifier for zel: Publisher.Package, as its community
# repository names packages. Never change it: winget finds upgrades by it.
WINGET_IDENTIFIER = "zel.zel"
WINGET_MANIFEST_VERSION = "1.10.0"
WINGET_LOCALE = "en-US"
SHORT_DESCRIPTION = "One weighted random choice among three, left as a digit in a file"
# Where zel.sources tells apt to find the certificate: the user saves
# zel.asc there (release/README.md, "The download site").
KEYRING = "/usr/share/keyrings/zel.asc"
SIGNATURES = ("SHA256SUMS", "SHA256SUMS.asc")
# A URL goes into zel.sources, zel.repo and the manifests: printable ASCII
# without spaces, quotes or anything a deb822, ini or YAML reader sees apart,
# nor the $ of dnf's variables.
_URL_CHARACTERS = re.compile(r"[A-Za-z0-9._~:/?#@!&()*+,;=%-]+")


def base_url(url):
    """URL without a trailing slash; Failed unless it is an absolute http,
    https or file URL, which apt, dnf and zypper all read."""
    if not _URL_CHARACTERS.fullmatch(url):
        raise Failed(f"the URL {url!r} is not absolute (scheme://host/path), or has a character that a "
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


class Key:
    """The publisher's key, in a GnuPG home of its own: its fingerprint, its
    certificate, and the time before which it cannot sign."""

    def __init__(self, path, work):
        self.home = work / "gnupg"
        self.home.mkdir(mode=0o700)
        try:
            data = Path(path).read_bytes()
        except OSError as error:
            raise Failed(f"cannot read the key {path}: {error.strerror}") from None
        self.gpg("--import", input_bytes=data, what=f"the key {path} does not import as an OpenPGP key")
        listed = self.gpg("--with-colons", "--list-secret-keys").decode()
        rows = [line.split(":") for line in listed.splitlines()]
        primaries = [row for row in rows if row[0] == "sec"]
        if len(primaries) != 1:
            raise Failed(f"the key {path} holds {len(primaries)} secret keys, not one")
        self.created = max(int(row[5]) for row in rows if row[0] in ("sec", "ssb"))
        fingerprints = [row[9] for row in rows if row[0] == "fpr"]
        self.fingerprint = fingerprints[0]
        self.fingerprints = set(fingerprints)
        self.certificate = self.gpg("--armor", "--export", self.fingerprint)
        self.keyring = work / "certificate.gpg"
        self.keyring.write_bytes(self.gpg("--export", self.fingerprint))
        self.rpmdb = work / "rpmdb"
        self.rpmdb.mkdir()
        (work / "certificate.asc").write_bytes(self.certificate)
        self.rpm("--import", work / "certificate.asc")

    def gpg(self, *args, input_bytes=None, what=None):
        argv = ["gpg", "--homedir", self.home, "--batch", "--no-tty", "--quiet", "--pinentry-mode", "loopback",
                "--passphrase", "", *args]
        try:
            if input_bytes is None:
                return run(argv, text=False)
            return _run_with_input(argv, input_bytes)
        except Failed as failure:
            raise Failed(f"{what}: {failure}" if what else str(failure)) from None

    def rpm(self, *args):
        # A database of its own, holding this certificate alone.
        return run(["rpmkeys", "--define", f"_dbpath {self.rpmdb}", *args])

    def sign(self, source, target, epoch, clear=False):
        """Signs SOURCE into TARGET, armored (InRelease-style when CLEAR),
        at the pinned time."""
        when = max(epoch, self.created)
        self.gpg("--faked-system-time", f"{when}!", "--local-user", self.fingerprint, "--digest-algo", "SHA512",
                 "--clearsign" if clear else "--detach-sign", "--armor", "--output", target, source)

    def verify_sums(self, folder):
        """Whether FOLDER's SHA256SUMS.asc is a signature by this key over its SHA256SUMS."""
        argv = ["gpgv", "--homedir", self.home, "--keyring", self.keyring, "--status-fd", "1",
                folder / "SHA256SUMS.asc", folder / "SHA256SUMS"]
        try:
            status = run(argv)
        except Failed:
            return False
        valid = [line.split() for line in status.splitlines() if line.startswith("[GNUPG:] VALIDSIG ")]
        return any(fields[-1] == self.fingerprint for fields in valid)

    def rpm_signer(self, package):
        """None where PACKAGE carries a signature that this key made; else why not."""
        try:
            said = self.rpm("--checksig", "--verbose", package)
        except Failed as failure:
            return f"its signature does not verify with the key's certificate ({_last_line(str(failure))})"
        ids = re.findall(r"Signature, key ID ([0-9a-f]+): OK", said)
        if not ids:
            return "it is not signed"
        if not all(any(fpr.lower().endswith(key_id) for fpr in self.fingerprints) for key_id in ids):
            return "it is signed by another key"
        return None


def _run_with_input(argv, data):
    with tempfile.TemporaryFile() as stdin:
        stdin.write(data)
        stdin.seek(0)
        return run(argv, stdin=stdin, text=False)


def _last_line(text):
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else text


class ReleaseSet:
    """A signed release set, checked: its version, commit time and files."""

    def __init__(self, folder, key, table, copy):
        """Checks a copy of FOLDER made in COPY, so that what is published is
        what was checked, whatever becomes of FOLDER meanwhile."""
        self.given = folder
        self.folder = copy
        where = str(folder)
        try:
            entries = {entry.name: entry for entry in os.scandir(folder)}
            for name, entry in sorted(entries.items()):
                if not entry.is_file(follow_symlinks=False) or not names.is_plain(name):
                    raise Failed(f"{where}: {name!r} is not a regular file of a release's name; a set holds those "
                                 "alone")
            copy.mkdir()
            for name in entries:
                shutil.copyfile(Path(folder) / name, copy / name, follow_symlinks=False)
        except OSError as error:
            raise Failed(f"{where}: cannot read the set: {error}") from None
        if "SHA256SUMS.asc" not in entries:
            raise Failed(f"{where}: the set is not signed: it has no SHA256SUMS.asc")
        if "SHA256SUMS" not in entries:
            raise Failed(f"{where}: the set is not signed: it has no SHA256SUMS")
        if not key.verify_sums(self.folder):
            raise Failed(f"{where}: SHA256SUMS.asc does not verify with the certificate of the key "
                         f"{key.fingerprint}: the set was signed by another key, or changed since")
        try:
            lines = sums.read((self.folder / "SHA256SUMS").read_bytes())
        except sums.Malformed as error:
            raise Failed(f"{where}: SHA256SUMS: {error}") from None
        listed = {line.name: line.sha256 for line in lines}
        unlisted = sorted(set(entries) - set(listed) - set(SIGNATURES))
        if unlisted:
            raise Failed(f"{where}: {', '.join(unlisted)}: not listed in SHA256SUMS, so not signed")
        missing = sorted(set(listed) - set(entries))
        if missing:
            raise Failed(f"{where}: SHA256SUMS lists {', '.join(missing)}, which the set does not hold")
        for name, expected in sorted(listed.items()):
            if _sha256(self.folder / name) != expected:
                raise Failed(f"{where}: {name} does not have the sum that SHA256SUMS gives it")
        records = [name for name in listed if record.version_of_file_name(name)]
        if len(records) != 1:
            raise Failed(f"{where}: SHA256SUMS lists {len(records)} records of the build (zel-<version>.buildinfo), "
                         "not one")
        try:
            made = record.read((self.folder / records[0]).read_bytes())
        except record.Malformed as error:
            raise Failed(f"{where}: {records[0]}: {error}") from None
        if made.version != record.version_of_file_name(records[0]):
            raise Failed(f"{where}: {records[0]} gives the version {made.version}")
        self.version = made.version
        self.epoch = made.source_date_epoch
        self.files = sorted(listed) + list(SIGNATURES)
        for name in sorted(name for name in listed if name.endswith(".rpm")):
            why = key.rpm_signer(self.folder / name)
            if why:
                raise Failed(f"{where}: {name}: {why}; the sets must be signed by the key {key.fingerprint}")
        version = self.version
        self.debs = [f"zel_{version}_{row.arch}.deb" for row in table if f"zel_{version}_{row.arch}.deb" in listed]
        self.rpms = [f"zel-{version}-1.{row.rpm_arch}.rpm" for row in table
                     if f"zel-{version}-1.{row.rpm_arch}.rpm" in listed]
        self.msi = f"zel-{version}-win64.msi"
        self.bom = f"zel-{version}.cdx.json"
        self.whole = len(self.debs) == len(self.rpms) == len(table) and self.msi in listed and self.bom in listed


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Site:
    """The site's files, written into a scratch folder beside OUT."""

    def __init__(self, root, key, url, sets, table):
        self.root = root
        self.key = key
        self.url = url
        self.sets = sets
        self.table = table
        self.newest = sets[-1]
        self.epoch = self.newest.epoch

    def write(self):
        for release in self.sets:
            folder = self.root / release.version
            folder.mkdir()
            for name in release.files:
                shutil.copyfile(release.folder / name, folder / name)
        (self.root / "zel.asc").write_bytes(self.key.certificate)
        self.apt()
        self.rpm()
        if urllib.parse.urlsplit(self.url).scheme in ("https", "http"):
            self.winget()
        self.pin_times()

    def apt(self):
        deb = self.root / "deb"
        pool = deb / "pool" / COMPONENT / "z" / "zel"
        pool.mkdir(parents=True)
        dists = deb / "dists" / SUITE
        for release in self.sets:
            for name in release.debs:
                shutil.copyfile(release.folder / name, pool / name)
        for row in self.table:
            index = dists / COMPONENT / f"binary-{row.arch}"
            index.mkdir(parents=True)
            # One package at a time, oldest version first: the order of a
            # folder's listing would vary from one file system to another.
            entries = []
            for release in self.sets:
                name = f"zel_{release.version}_{row.arch}.deb"
                if name in release.debs:
                    entries.append(run(["apt-ftparchive", "--arch", row.arch, "packages",
                                        (pool / name).relative_to(deb)], cwd=deb).encode())
            packages = b"".join(entries)
            (index / "Packages").write_bytes(packages)
            with open(index / "Packages.gz", "wb") as raw:
                with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as packed:
                    packed.write(packages)
        release_fields = {
            "Origin": "zel", "Label": "zel", "Suite": SUITE, "Codename": SUITE, "Components": COMPONENT,
            "Architectures": " ".join(row.arch for row in self.table),
            "Description": "zel, from its signed release sets",
            # RFC 1123's form, in English whatever the locale.
            "Date": email.utils.formatdate(self.epoch, usegmt=True),
        }
        options = []
        for field, value in release_fields.items():
            options += ["-o", f"APT::FTPArchive::Release::{field}={value}"]
        (dists / "Release").write_text(run(["apt-ftparchive", *options, "release", "."], cwd=dists))
        self.key.sign(dists / "Release", dists / "InRelease", self.epoch, clear=True)
        self.key.sign(dists / "Release", dists / "Release.gpg", self.epoch)
        (self.root / "zel.sources").write_text(
            "Types: deb\n"
            f"URIs: {self.url}/deb\n"
            f"Suites: {SUITE}\n"
            f"Components: {COMPONENT}\n"
            f"Signed-By: {KEYRING}\n")

    def rpm(self):
        folder = self.root / "rpm"
        folder.mkdir()
        for release in self.sets:
            for name in release.rpms:
                shutil.copyfile(release.folder / name, folder / name)
                # createrepo_c writes each package's time into the metadata.
                os.utime(folder / name, (release.epoch, release.epoch))
        run(["createrepo_c", "--quiet", "--revision", str(self.epoch), "--set-timestamp-to-revision",
             "--no-database", "--workers", "1", "--general-compress-type", "gz", folder])
        self.key.sign(folder / "repodata" / "repomd.xml", folder / "repodata" / "repomd.xml.asc", self.epoch)
        (self.root / "zel.repo").write_text(
            "[zel]\n"
            "name=zel\n"
            "type=rpm-md\n"
            f"baseurl={self.url}/rpm\n"
            "enabled=1\n"
            "gpgcheck=1\n"
            "repo_gpgcheck=1\n"
            f"gpgkey={self.url}/zel.asc\n")

    def winget(self):
        release = self.newest
        msi = release.folder / release.msi
        named = f"{release.given}/{release.msi}"
        rows = run(["msiinfo", "export", msi, "Property"]).splitlines()[3:]
        properties = dict(row.split("\t", 1) for row in rows if "\t" in row)
        for name in ("Manufacturer", "ProductCode", "ProductVersion"):
            if not properties.get(name):
                raise Failed(f"{named}: the installer has no {name} property")
        if properties["ProductVersion"] != release.version:
            raise Failed(f"{named}: the installer's ProductVersion is {properties['ProductVersion']}, "
                         f"not {release.version}")
        folder = self.root / "winget"
        folder.mkdir()
        head = {"PackageIdentifier": WINGET_IDENTIFIER, "PackageVersion": release.version}
        manifests = {
            f"{WINGET_IDENTIFIER}.yaml": ("version", {
                **head, "DefaultLocale": WINGET_LOCALE}),
            f"{WINGET_IDENTIFIER}.locale.{WINGET_LOCALE}.yaml": ("defaultLocale", {
                **head, "PackageLocale": WINGET_LOCALE, "Publisher": properties["Manufacturer"],
                "PackageName": "zel", "Moniker": "zel", "License": windows_licence(release),
                "ShortDescription": SHORT_DESCRIPTION}),
            f"{WINGET_IDENTIFIER}.installer.yaml": ("installer", {
                **head, "InstallerType": "msi", "Scope": "machine", "UpgradeBehavior": "install",
                "Commands": ["zel"], "ProductCode": properties["ProductCode"],
                "Installers": [{
                    "Architecture": "x64",
                    "InstallerUrl": f"{self.url}/{release.version}/{release.msi}",
                    "InstallerSha256": _sha256(msi).upper(),
                }]}),
        }
        for name, (kind, fields) in manifests.items():
            fields = {**fields, "ManifestType": kind, "ManifestVersion": WINGET_MANIFEST_VERSION}
            schema = f"https://aka.ms/winget-manifest.{kind.lower()}.{WINGET_MANIFEST_VERSION}.schema.json"
            text = f"# yaml-language-server: $schema={schema}\n" + yaml_of(fields)
            (folder / name).write_text(text, encoding="utf-8")

    def pin_times(self):
        for path in sorted(self.root.rglob("*"), reverse=True):
            os.chmod(path, 0o755 if path.is_dir() else 0o644)
            os.utime(path, (self.epoch, self.epoch))
        os.chmod(self.root, 0o755)
        os.utime(self.root, (self.epoch, self.epoch))


def windows_licence(release):
    """The licence of the installer's zel.exe, from the set's bill of
    materials: zel's own and each part linked into it, as SPDX expressions."""
    path = release.folder / release.bom
    named = f"{release.given}/{release.bom}"
    try:
        document = json.loads(path.read_bytes())
        expressions = [_licence(document["metadata"]["component"])]
        parts = {component.get("bom-ref"): component for component in document.get("components", [])}
        program = f"{release.msi}:zel.exe"
        for dependency in document["dependencies"]:
            if dependency["ref"] == program:
                expressions += [_licence(parts[ref]) for ref in dependency["dependsOn"]]
                break
        else:
            raise KeyError(program)
    except (OSError, ValueError, KeyError, TypeError, IndexError) as error:
        raise Failed(f"{named}: the bill of materials does not give the installer's licences ({error!r})") from None
    # Each licence once: the expressions here are conjunctions alone.
    terms = []
    for expression in expressions:
        if re.search(r"[()]| OR ", expression):
            raise Failed(f"{named}: a licence expression other than terms joined by AND: {expression}")
        for term in expression.split(" AND "):
            if term not in terms:
                terms.append(term)
    return " AND ".join(terms)


def _licence(component):
    (licence,) = component["licenses"]
    if "expression" in licence:
        return licence["expression"]
    return licence["license"]["id"]


_PLAIN_YAML = re.compile(r"[A-Za-z][A-Za-z0-9 ,._()+-]*(?<! )")
_YAML_WORDS = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"}


def _scalar(value):
    """VALUE as YAML: plain where no reader could take it for anything but
    that string, JSON's double-quoted form (which YAML reads) otherwise."""
    if _PLAIN_YAML.fullmatch(value) and value.lower() not in _YAML_WORDS:
        return value
    return json.dumps(value)


def yaml_of(fields, indent=""):
    """The YAML of a mapping of strings, lists of strings and lists of such mappings."""
    lines = []
    for name, value in fields.items():
        if isinstance(value, str):
            lines.append(f"{indent}{name}: {_scalar(value)}\n")
            continue
        lines.append(f"{indent}{name}:\n")
        for item in value:
            if isinstance(item, str):
                lines.append(f"{indent}- {_scalar(item)}\n")
            else:
                nested = yaml_of(item, indent + "  ")
                lines.append(f"{indent}- {nested[len(indent) + 2:]}")
    return "".join(lines)


def _is_site(path):
    return all((path / name).exists() for name in ("zel.asc", "zel.sources", "zel.repo", "deb", "rpm"))


def make(key_path, url, out, set_folders, table_path):
    """Writes the site for SET_FOLDERS into OUT, whole or not at all; returns
    the sets, oldest first, and the key's fingerprint."""
    url = base_url(url)
    out = Path(out)
    if not set_folders:
        raise Failed("no release set given")
    if out.exists() and not (out.is_dir() and not out.is_symlink() and _is_site(out)):
        raise Failed(f"{out} exists and is not a download site that release/repository wrote; it is left as it is")
    table = targets.load(table_path)
    parent = out.absolute().parent
    if not parent.is_dir():
        raise Failed(f"cannot write {out}: {parent} is not a folder")
    with tempfile.TemporaryDirectory(prefix="zel-repository.") as scratch:
        work = Path(scratch)
        try:
            return _make(key_path, url, out, set_folders, table, parent, work)
        finally:
            # gpg leaves an agent running for its home; it goes with the home.
            if (work / "gnupg").is_dir():
                run(["gpgconf", "--homedir", work / "gnupg", "--kill", "all"])


def _make(key_path, url, out, set_folders, table, parent, work):
    """make(), in the scratch folder WORK."""
    key = Key(key_path, work)
    sets = [ReleaseSet(folder, key, table, work / f"set-{index}") for index, folder in enumerate(set_folders)]
    by_version = {}
    for release in sets:
        if release.version in by_version:
            raise Failed(f"two sets of version {release.version}: {by_version[release.version].given} "
                         f"and {release.given}")
        by_version[release.version] = release
    sets.sort(key=lambda release: version_key(release.version))
    newest = sets[-1]
    if not newest.whole:
        raise Failed(f"{newest.given}: the newest set, {newest.version}, lacks a Debian or RPM package "
                     "of release/linux-targets, the Windows installer or the bill of materials")
    try:
        partial = Path(tempfile.mkdtemp(prefix=f".{out.name}.partial.", dir=parent))
    except OSError as error:
        raise Failed(f"cannot write beside {out}: {error.strerror}") from None
    try:
        Site(partial, key, url, sets, table).write()
        _replace(partial, out)
    except OSError as error:
        shutil.rmtree(partial, ignore_errors=True)
        raise Failed(f"cannot write {out}: {error.strerror}; it is left as it was") from None
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    return sets, key.fingerprint


def _replace(partial, out):
    """Puts the folder PARTIAL in OUT's place; the old OUT goes only once it has."""
    if not out.exists():
        partial.rename(out)
        return
    old = Path(tempfile.mkdtemp(prefix=f".{out.name}.old.", dir=partial.parent))
    os.rmdir(old)
    out.rename(old)
    try:
        partial.rename(out)
    except OSError:
        old.rename(out)
        raise
    shutil.rmtree(old)


USAGE = """usage: release/repository --openpgp-key KEY --url URL OUT SET...

Writes OUT, the download site to upload to URL, from the signed release sets
SET... (each a folder, as release/run and release/sign leave dist/): each set
in OUT/<version>/, the publisher's certificate OUT/zel.asc, an apt repository
OUT/deb/ with OUT/zel.sources, an RPM repository OUT/rpm/ with OUT/zel.repo,
and for an https or http URL the winget manifests of the newest version in
OUT/winget/. KEY is the publisher's OpenPGP secret key, armored, without
passphrase: every set must be signed by it. URL is absolute (https://,
http:// or file:///). OUT is written whole or not at all, and may be a site
written before, which it replaces. Status 0: written; 1: refused or failed,
with the reason, OUT as it was; 2: a wrong command line."""


def main(argv, release_folder):
    args = list(argv)
    if args in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    options = {}
    positional = []
    while args:
        arg = args.pop(0)
        if arg in ("--openpgp-key", "--url") and args:
            options[arg] = args.pop(0)
        elif arg.startswith(("--openpgp-key=", "--url=")):
            name, value = arg.split("=", 1)
            options[name] = value
        elif arg == "--":
            positional += args
            args = []
        elif arg.startswith("-") and arg != "-":
            positional = None
            break
        else:
            positional.append(arg)
    if positional is None or set(options) != {"--openpgp-key", "--url"} or len(positional) < 2:
        print("release/repository: " + USAGE.splitlines()[0], file=sys.stderr)
        return 2
    out, set_folders = positional[0], positional[1:]
    try:
        sets, fingerprint = make(options["--openpgp-key"], options["--url"], out, set_folders,
                                 Path(release_folder) / "linux-targets")
    except Failed as failure:
        print(f"release/repository: {failure}", file=sys.stderr)
        return 1
    except targets.Malformed as error:
        print(f"release/repository: release/linux-targets: {error}", file=sys.stderr)
        return 1
    print(f"{out}: zel {', '.join(release.version for release in sets)}, signed by {fingerprint}")
    return 0
