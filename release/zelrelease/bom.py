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

from .commands import Failed

LICENCES = Path(__file__).resolve().parent.parent / "licences"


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
                          "supplier": {"name": supplier}, "licenses": [{"license": {"id": "MIT"}}]},
        },
        "components": components,
        "dependencies": dependencies,
    }
    document["serialNumber"] = serial_of(document)
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode()
