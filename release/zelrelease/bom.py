"""The bill of materials of a release set: CycloneDX 1.6 JSON.

Each file of the set is a component with its SHA-256; inside each package,
its program (zel or zel.exe) is a component of its own with its SHA-256, so
that a scanner that finds an installed zel can tie it to this document. The
program depends on the Debian packages whose files were linked into it, each
a component with its purl (its source package as the `upstream` qualifier,
as scanners read it), its pedigree (the source package) and its licence
(release/licences). The compilers are the tools. Nothing in it depends on
who builds, where or when: its time is the commit's, and its serial number
is derived from everything else in it, so it changes whenever the document
does.
"""

import hashlib
import json
import re
import urllib.parse
import uuid
from pathlib import Path

from .runner import Failed

LICENCES = Path(__file__).resolve().parent.parent / "licences"
# zel's own licence, which its LICENSE gives (release/run checks that it does).
OWN_LICENCE = "MIT"


class Licences:
    """release/licences: an SPDX expression for each Debian source package,
    and the licences that linked archive members add to their package's."""

    def __init__(self, path=LICENCES):
        self.by_source = []
        self.by_member = []
        for number, line in enumerate(Path(path).read_text().splitlines(), 1):
            if not line.strip() or line.startswith("#"):
                continue
            words = line.split(None, 2)
            if words[0] == "linked":
                if len(words) != 3:
                    raise Failed(f"{path}, line {number}: 'linked' needs a member pattern and a licence")
                pattern, licence = words[1], words[2]
                source, _, member = pattern.partition(":")
                self.by_member.append((source, re.compile(member), licence.strip()))
            else:
                pattern, _, expression = line.partition(" ")
                self.by_source.append((re.compile(pattern), expression.strip()))

    def of(self, source, members):
        """The licence of source package SOURCE's part of a program that took MEMBERS."""
        for pattern, expression in self.by_source:
            if pattern.fullmatch(source):
                added = sorted({licence for package, member, licence in self.by_member
                                if package == source and any(member.fullmatch(m) for m in members)})
                return " AND ".join([expression] + added)
        raise Failed(f"release/licences gives no licence for the Debian source package {source}")


def licence_field(expressions):
    """What every channel's licence field names (the RPM packages' License,
    winget's License), one rule for all: the licence of the program that the
    package installs, not zel's own alone. EXPRESSIONS are zel's licence
    first, then that of each part linked into the program, as the bill of
    materials gives them; the field is one SPDX expression of their terms,
    each once, in that order, joined by AND. Only such conjunctions merge so:
    any other expression is refused."""
    terms = []
    for expression in expressions:
        if not expression or re.search(r"[()]| OR ", expression):
            raise Failed(f"a licence expression other than terms joined by AND: {expression!r}")
        for term in expression.split(" AND "):
            if term not in terms:
                terms.append(term)
    return " AND ".join(terms)


# The notices' summary names the Debian source package of each part that the
# program carries: "(...; Debian package libc6-dev, source glibc)". The
# copyright files follow it, each under a rule.
NOTICED_SOURCE = re.compile(r"\bsource\s+([a-z0-9][a-z0-9+.-]+)\)")
NOTICES_RULE = "\n" + "=" * 72 + "\n"


def program_licence(notices, licences):
    """The licence field of a package of the program, by the rule of every channel's (licence_field):
    zel's own licence, then that of each part that the program carries, as the notices
    (THIRD-PARTY-NOTICES.txt's text) name their Debian source packages and LICENCES (a Licences of
    release/licences) gives it, as the bill of materials does."""
    sources = NOTICED_SOURCE.findall(notices.split(NOTICES_RULE, 1)[0])
    if not sources:
        raise Failed("the tarball's THIRD-PARTY-NOTICES.txt names no Debian source package of a part of the program")
    return licence_field([OWN_LICENCE] + [licences.of(source, []) for source in sources])


def purl(name, version, arch, distro, upstream=None):
    """A Debian package's purl; qualifiers in the spec's order (by name)."""
    qualifiers = {"arch": arch, "distro": distro}
    if upstream:
        qualifiers["upstream"] = upstream
    query = "&".join(f"{key}={urllib.parse.quote(value, safe='')}" for key, value in sorted(qualifiers.items()))
    return f"pkg:deb/debian/{name}@{urllib.parse.quote(version, safe='')}?{query}"


def upstream_of(package, version, source, source_version):
    """The upstream qualifier: the source package, with its version where it
    is not the binary's."""
    return source if source_version == version else f"{source}@{source_version}"


def serial_of(document):
    """urn:uuid: of a name-based UUID of the document's bytes without its serial."""
    unserialed = {key: value for key, value in document.items() if key != "serialNumber"}
    digest = hashlib.sha256(json.dumps(unserialed, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    return f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, 'sha256:' + digest)}"


def write(*, version, time, supplier, distro, files, programs, parts, tools):
    """The document's bytes.

    files: [(name, sha256)] of the set's files, in order;
    programs: {file name: (path inside, sha256)} of the packages that hold a program;
    parts: {file name: [fields]} of the Debian packages linked into its program,
      each fields a dict of name, version, arch, source, source_version, licence;
    tools: [fields] of the compilers' packages."""
    components = []
    dependencies = []
    libraries = {}
    for name, sha256 in files:
        component = {"type": "file", "bom-ref": name, "name": name, "version": version,
                     "hashes": [{"alg": "SHA-256", "content": sha256}]}
        if name in programs:
            inside, program_sha256 = programs[name]
            program_ref = f"{name}:{inside}"
            component["components"] = [{"type": "file", "bom-ref": program_ref, "name": inside, "version": version,
                                         "hashes": [{"alg": "SHA-256", "content": program_sha256}]}]
            dependencies.append({"ref": name, "dependsOn": [program_ref]})
            refs = []
            for part in parts.get(name, []):
                ref = purl(part["name"], part["version"], part["arch"], distro,
                           upstream_of(part["name"], part["version"], part["source"], part["source_version"]))
                refs.append(ref)
                libraries[ref] = {
                    "type": "library", "bom-ref": ref, "name": part["name"], "version": part["version"], "purl": ref,
                    "licenses": [{"expression": part["licence"]}],
                    "pedigree": {"ancestors": [{"type": "library", "name": part["source"],
                                                "version": part["source_version"],
                                                "purl": purl(part["source"], part["source_version"], "source",
                                                             distro)}]},
                }
            dependencies.append({"ref": program_ref, "dependsOn": sorted(set(refs))})
        components.append(component)
    components.extend(libraries[ref] for ref in sorted(libraries))
    document = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": "",
        "version": 1,
        "metadata": {
            "timestamp": time,
            "tools": {"components": [{"type": "application", "name": tool["name"], "version": tool["version"],
                                      "purl": purl(tool["name"], tool["version"], tool["arch"], distro)}
                                     for tool in tools]},
            "component": {"type": "application", "bom-ref": "zel", "name": "zel", "version": version,
                          "supplier": {"name": supplier}, "licenses": [{"license": {"id": OWN_LICENCE}}]},
        },
        "components": components,
        "dependencies": dependencies,
    }
    document["serialNumber"] = serial_of(document)
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode()


def _dumped(document):
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode()


def with_sums(data, file_sums, program_sums):
    """The document DATA (bytes, as write() made it) with each file's SHA-256 taken from FILE_SUMS
    ({name: sha256}) and each program's inside its package from PROGRAM_SUMS ({program name, such as
    zel.exe: sha256}), and its serial made again: what release/sign writes for a signed set."""
    document = json.loads(data)
    for component in document["components"]:
        if component.get("type") != "file":
            continue
        component["hashes"] = [{"alg": "SHA-256", "content": file_sums[component["name"]]}]
        for inside in component.get("components", ()):
            program = inside["name"].split("/")[-1]
            if program in program_sums:
                inside["hashes"] = [{"alg": "SHA-256", "content": program_sums[program]}]
    document["serialNumber"] = serial_of(document)
    return _dumped(document)


def program_sum(data, package):
    """The SHA-256 that the document DATA (bytes, from outside) gives the program inside the file
    PACKAGE; None where it gives no one such sum."""
    try:
        found = [inside["hashes"][0]["content"] for component in json.loads(data).get("components", ())
                 if component.get("name") == package for inside in component.get("components", ())]
    except (ValueError, KeyError, IndexError, TypeError, AttributeError):
        return None
    if len(found) != 1 or not isinstance(found[0], str) or not re.fullmatch(r"[0-9a-f]{64}", found[0]):
        return None
    return found[0]
