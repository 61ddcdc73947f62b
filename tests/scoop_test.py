#!/usr/bin/python3
"""Tests of the Scoop manifest writer (release/zelrelease/scoop.py): the
manifest validates against Scoop's schema, names the zip's address and sum,
and says where zel.exe is in the zip; checkver and autoupdate, read as Scoop
reads them, give this version's manifest back from the site; the same
bytes each time; and each argument it must refuse.

    tests/scoop_test.py [SET]

SET is a release set (dist/); without one, a small zip made here stands for
its Windows zip. Needs python3-jsonschema and Scoop's schema in
../shared/scoop-schema beside the clone (ZEL_SCOOP_SCHEMA names another)."""

import hashlib
import io
import json
import os
import re
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "release"))
from zelrelease import scoop, winget  # noqa: E402
from zelrelease.runner import Failed  # noqa: E402

SCHEMA = Path(os.environ.get("ZEL_SCOOP_SCHEMA", ROOT.parent / "shared" / "scoop-schema")) / "schema.json"
SET = Path(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None
URL = "https://zel.example.org/downloads"
LICENCE = "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"


def small_set(folder):
    """A set of a zip, laid out as the release's, and its SHA256SUMS."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name in ("LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt", "zel.exe"):
            archive.writestr(f"zel-1.0-win64/{name}", f"{name}\n")
    zip_bytes = buffer.getvalue()
    (folder / "zel-1.0-win64.zip").write_bytes(zip_bytes)
    (folder / "SHA256SUMS").write_text(
        f"{hashlib.sha256(b'msi').hexdigest()}  zel-1.0-win64.msi\n"
        f"{hashlib.sha256(zip_bytes).hexdigest()}  zel-1.0-win64.zip\n")
    return folder


def scoop_regex(template, basename):
    """A hash regex of Scoop's autoupdate with its variables put in, as
    Scoop puts them: $sha256 a group of 64 hex digits, $basename escaped."""
    return template.replace("$sha256", "([a-fA-F0-9]{64})").replace("$basename", re.escape(basename))


class Manifest(unittest.TestCase):
    def setUp(self):
        folder = SET
        if folder is None:
            scratch = tempfile.TemporaryDirectory(prefix="zel-scoop-test.")
            self.addCleanup(scratch.cleanup)
            folder = small_set(Path(scratch.name))
        (self.zip,) = folder.glob("zel-*-win64.zip")
        self.version = self.zip.name[len("zel-"):-len("-win64.zip")]
        self.sums = (folder / "SHA256SUMS").read_text()
        self.sha256 = hashlib.sha256(self.zip.read_bytes()).hexdigest()
        self.written = scoop.manifest(self.version, URL, self.zip.name, self.sha256, LICENCE)
        self.manifest = json.loads(self.written)

    def test_validates_against_scoops_schema(self):
        import jsonschema
        self.assertTrue(SCHEMA.is_file(), f"Scoop's schema is not at {SCHEMA}")
        schema = json.loads(SCHEMA.read_text())
        jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker()).validate(self.manifest)
        # The schema is a check: a manifest it must refuse is refused.
        for broken in ({**self.manifest, "bin": 7}, {key: value for key, value in self.manifest.items()
                                                     if key != "license"}):
            with self.assertRaises(jsonschema.ValidationError):
                jsonschema.Draft7Validator(schema).validate(broken)

    def test_names_the_zip_its_sum_and_zel_exe_in_it(self):
        self.assertEqual(self.manifest["version"], self.version)
        self.assertEqual(self.manifest["homepage"], URL)
        self.assertEqual(self.manifest["license"], LICENCE)
        self.assertEqual(self.manifest["description"], winget.SHORT_DESCRIPTION)
        self.assertEqual(self.manifest["architecture"], {"64bit": {
            "url": f"{URL}/{self.version}/{self.zip.name}", "hash": self.sha256,
            "extract_dir": f"zel-{self.version}-win64"}})
        # Scoop runs bin from the folder it unpacked, extract_dir's contents.
        with zipfile.ZipFile(self.zip) as archive:
            self.assertIn(f"{self.manifest['architecture']['64bit']['extract_dir']}/{self.manifest['bin']}",
                          archive.namelist())
        self.assertEqual(self.manifest["bin"], "zel.exe")
        # Installed from the site as the user would: the URL and sum are the zip's.
        self.assertIn(f"{self.sha256}  {self.zip.name}", self.sums.splitlines())

    def test_checkver_and_autoupdate_give_this_versions_manifest_back(self):
        checkver = self.manifest["checkver"]
        self.assertEqual(checkver["url"], f"{URL}/{scoop.PATH}")
        # The site's manifest, read at the jsonpath: its version.
        self.assertEqual(checkver["jsonpath"], "$.version")
        self.assertEqual(self.manifest[checkver["jsonpath"][2:]], self.version)
        autoupdate = self.manifest["autoupdate"]
        made = {key: value.replace("$version", self.version)
                for key, value in autoupdate["architecture"]["64bit"].items()}
        self.assertEqual(made, {key: self.manifest["architecture"]["64bit"][key] for key in ("url", "extract_dir")})
        # The sum, from the SHA256SUMS beside the zip ($baseurl: the zip's URL without its name).
        baseurl = made["url"].rsplit("/", 1)[0]
        self.assertEqual(autoupdate["hash"]["url"].replace("$baseurl", baseurl), f"{URL}/{self.version}/SHA256SUMS")
        found = re.search(scoop_regex(autoupdate["hash"]["regex"], self.zip.name), self.sums)
        self.assertEqual(found.group(1), self.sha256)

    def test_same_bytes_each_time(self):
        self.assertEqual(scoop.manifest(self.version, URL, self.zip.name, self.sha256, LICENCE), self.written)
        self.assertTrue(self.written.endswith(b"}\n"))
        self.assertEqual(json.dumps(self.manifest, indent=4).encode() + b"\n", self.written)

    def test_refusals(self):
        good = (self.version, URL, self.zip.name, self.sha256, LICENCE)
        cases = [
            ("a version of another form", 0, "1.0 beta", "is not a version of zel"),
            ("another version's zip", 2, "zel-0.9-win64.zip", "is not the Windows zip of zel"),
            ("the MSI", 2, f"zel-{self.version}-win64.msi", "is not the Windows zip of zel"),
            ("a sum in uppercase", 3, self.sha256.upper(), "is not a SHA-256"),
            ("a sum cut short", 3, self.sha256[:63], "is not a SHA-256"),
            ("an address with a trailing slash", 1, URL + "/", "without a trailing slash"),
            ("a file address", 1, "file:///srv/zel", "is not an https or http address"),
            ("an address without a host", 1, "https:///zel", "is not an https or http address"),
            ("an address with a query", 1, URL + "?a=b", "is not an https or http address"),
            ("an address with a quote", 1, URL + '"', "a character that a manifest cannot hold"),
            ("an address with a space", 1, "https://zel.example.org/a b", "a character that a manifest cannot hold"),
            ("Scoop's own variable", 1, "https://zel.example.org/$version", "a character that a manifest cannot"),
            ("no licence", 4, "", "is not an SPDX licence expression"),
        ]
        for what, index, value, reason in cases:
            with self.subTest(what):
                arguments = list(good)
                arguments[index] = value
                with self.assertRaises(Failed) as raised:
                    scoop.manifest(*arguments)
                self.assertIn(reason, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
