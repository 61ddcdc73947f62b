"""zel's Scoop manifest: the Windows zip of a release, for Scoop to install
into the user's profile and put on the user's PATH, without administrator
rights.

The manifest names the zip on the download site, <site>/<version>/<zip>, and
its SHA-256, and says where zel.exe is in it; Scoop checks the sum before it
unpacks anything. checkver reads the newest version from the manifest that
the site publishes, scoop/zel.json, and autoupdate makes the next version's
from it, taking the zip's sum from that version's SHA256SUMS, so a bucket
that keeps a copy of this manifest follows zel's releases.
"""

import json
import re
import urllib.parse

from .runner import Failed

# Where the site publishes the manifest, under its address.
PATH = "scoop/zel.json"
DESCRIPTION = "One weighted random choice among three, left as a digit in a file"
_VERSION = re.compile(r"[0-9][0-9A-Za-z.+~]*")
_SHA256 = re.compile(r"[0-9a-f]{64}")
# An address goes into JSON and Scoop's own variables ($version, $baseurl):
# printable ASCII, none of JSON's or Scoop's specials.
_URL = re.compile(r"[A-Za-z0-9._~:/?#@!&()*+,;=%-]+")


def manifest(version, site_url, zip_name, zip_sha256, licence):
    """The manifest of VERSION's Windows zip, ZIP_NAME, whose SHA-256 is
    ZIP_SHA256 (hex), on the site at SITE_URL (https or http, no trailing
    slash); LICENCE, the program's as an SPDX expression. UTF-8 JSON bytes,
    the same for the same arguments."""
    if not _VERSION.fullmatch(version):
        raise Failed(f"{version!r} is not a version of zel")
    if zip_name != f"zel-{version}-win64.zip":
        raise Failed(f"{zip_name} is not the Windows zip of zel {version}, zel-{version}-win64.zip")
    if not _SHA256.fullmatch(zip_sha256):
        raise Failed(f"{zip_sha256!r} is not a SHA-256 in lowercase hex")
    parts = urllib.parse.urlsplit(site_url)
    if (not _URL.fullmatch(site_url) or parts.scheme not in ("https", "http") or not parts.hostname
            or parts.query or parts.fragment or site_url.endswith("/")):
        raise Failed(f"the URL {site_url!r} is not an https or http address without a trailing slash, a query "
                     "or a character that a manifest cannot hold")
    if not isinstance(licence, str) or not licence.strip():
        raise Failed(f"{licence!r} is not an SPDX licence expression")
    # The zip's one folder, zel-<version>-win64, holds zel.exe.
    folder = zip_name[: -len(".zip")]
    fields = {
        "version": version,
        "description": DESCRIPTION,
        "homepage": site_url,
        "license": licence,
        "architecture": {
            "64bit": {
                "url": f"{site_url}/{version}/{zip_name}",
                "hash": zip_sha256,
                "extract_dir": folder,
            },
        },
        "bin": "zel.exe",
        "checkver": {
            "url": f"{site_url}/{PATH}",
            "jsonpath": "$.version",
        },
        "autoupdate": {
            "architecture": {
                "64bit": {
                    "url": f"{site_url}/$version/zel-$version-win64.zip",
                    "extract_dir": "zel-$version-win64",
                },
            },
            # The sum on the line of that version's SHA256SUMS that names the zip.
            "hash": {
                "url": "$baseurl/SHA256SUMS",
                "regex": "$sha256\\s+$basename",
            },
        },
    }
    return (json.dumps(fields, indent=4, ensure_ascii=False) + "\n").encode()
