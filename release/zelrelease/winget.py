"""winget's manifests of the newest release, on the download site: the
installer's (its address and SHA-256, its product and upgrade codes, the
entry Programs and Features shows), the version's and the default locale's,
as winget's community repository takes them (manifest 1.10.0), written as
YAML that any reader reads the same way.
"""

import json
import re

from . import bom, releaseset
from .runner import Failed, checked

# winget's package identifier for zel: Publisher.Package, as its community
# repository names packages. Never change it: winget finds upgrades by it.
WINGET_IDENTIFIER = "zel.zel"
WINGET_MANIFEST_VERSION = "1.10.0"
WINGET_LOCALE = "en-US"
SHORT_DESCRIPTION = "One weighted random choice among three, left as a digit in a file"


def write(folder, url, release):
    """The winget manifests of RELEASE (the newest set) in FOLDER, for the site at URL."""
    msi = release.folder / release.msi
    named = f"{release.given}/{release.msi}"
    rows = checked(["msiinfo", "export", msi, "Property"]).splitlines()[3:]
    properties = dict(row.split("\t", 1) for row in rows if "\t" in row)
    for name in ("Manufacturer", "ProductName", "ProductCode", "UpgradeCode", "ProductVersion"):
        if not properties.get(name):
            raise Failed(f"{named}: the installer has no {name} property")
    if properties["ProductVersion"] != release.version:
        raise Failed(f"{named}: the installer's ProductVersion is {properties['ProductVersion']}, "
                     f"not {release.version}")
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
            # Programs and Features' entry as the installer writes it:
            # winget tells an installed zel by it, and by the UpgradeCode
            # that every zel shares, whichever version is installed.
            "AppsAndFeaturesEntries": [{
                "DisplayName": properties["ProductName"], "Publisher": properties["Manufacturer"],
                "ProductCode": properties["ProductCode"], "UpgradeCode": properties["UpgradeCode"],
            }],
            "Installers": [{
                "Architecture": "x64",
                "InstallerUrl": f"{url}/{release.version}/{release.msi}",
                "InstallerSha256": releaseset.sha256_of(msi).upper(),
            }]}),
    }
    for name, (kind, fields) in manifests.items():
        fields = {**fields, "ManifestType": kind, "ManifestVersion": WINGET_MANIFEST_VERSION}
        schema = f"https://aka.ms/winget-manifest.{kind.lower()}.{WINGET_MANIFEST_VERSION}.schema.json"
        text = f"# yaml-language-server: $schema={schema}\n" + yaml_of(fields)
        (folder / name).write_text(text, encoding="utf-8")


def windows_licence(release):
    """The manifest's licence field: that of the installer's zel.exe, from
    the set's bill of materials (zel's own and each part linked into it), by
    the rule of every channel's, bom.licence_field."""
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
    try:
        return bom.licence_field(expressions)
    except Failed as failure:
        raise Failed(f"{named}: {failure}") from None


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
