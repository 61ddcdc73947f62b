"""A Linux tarball of zel's, of a few bytes, laid out as release/run makes
one, for the tests of the packages made from it (tests/rpm_test.py,
tests/pacman_test.py); and the tarballs that each maker must refuse, with
the one test of a refusal: status 1, one line, nothing made.
"""

import gzip
import io
import tarfile

EPOCH = 1700000000  # Tue Nov 14 22:13:20 2023 UTC
TOP = "zel-1.0-Linux-x86_64"
RULE = "=" * 72
# The notices' summary names the source package of each part, from which the licence is made; the
# copyright files below it are not read for them.
NOTICES = f"""Third-party notices for zel

1. The GNU C Library (Debian package libc6-dev, source glibc).
2. libstdc++ and libgcc (Debian packages libstdc++-12-dev and
   libgcc-12-dev, source gcc-12).


{RULE}
Debian package libc6-dev: its copyright file
{RULE}

Parts of it come from elsewhere (the BSD libc, source bsd).
"""
# The licence that release/licences gives the program of those notices.
LICENSED = "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"
FILES = {
    "bin/zel": b"\x7fELF not really a program\0" * 40,
    "share/man/man1/zel.1": b".TH ZEL 1\n",
    "share/doc/zel/README.md": b"# zel\n",
    "share/doc/zel/LICENSE": b"MIT License\n",
    "share/doc/zel/THIRD-PARTY-NOTICES.txt": NOTICES.encode(),
}


def write_tarball(path, files, top=TOP, extra=()):
    """FILES ({name: bytes}) under the folder TOP, then the EXTRA entries (TarInfo), into the tarball
    PATH. Dated 0 in gzip's header too: the same tarball, the same package."""
    with open(path, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as packed, \
            tarfile.open(fileobj=packed, mode="w") as archive:
        for name, data in files.items():
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
        for info in extra:
            archive.addfile(info)


def tarball_of(folder, machine):
    """The tarball of the processor MACHINE (uname -m's name), in a folder of its own in FOLDER: its path."""
    top = f"zel-1.0-Linux-{machine}"
    path = folder / machine / f"{top}.tar.gz"
    path.parent.mkdir()
    write_tarball(path, FILES, top=top)
    return path


def _link():
    link = tarfile.TarInfo(f"{TOP}/share/doc/zel/evil")
    link.type, link.linkname = tarfile.SYMTYPE, "/etc/passwd"
    return link


# The tarballs that every maker refuses: what | the processor | the tarball (its name, its files, or
# bytes, or None where there is none; its top folder; its extra entries) | the environment's changes |
# words of the one line it says.
REFUSED = [
    ("a tarball not named as the release's", "x86_64", ("zel.tar.gz", FILES, TOP, ()), None, "is not named as"),
    ("a file missing", "x86_64",
     (f"{TOP}.tar.gz", {name: data for name, data in FILES.items() if name != "share/doc/zel/LICENSE"}, TOP, ()),
     None, "has no share/doc/zel/LICENSE"),
    ("a link in the tarball", "x86_64", (f"{TOP}.tar.gz", FILES, TOP, (_link(),)), None, "is not a file or folder"),
    ("a name that climbs out", "x86_64", (f"{TOP}.tar.gz", FILES, TOP, (tarfile.TarInfo(f"{TOP}/../../escaped"),)),
     None, "is not a file or folder"),
    ("another top folder", "x86_64", (f"{TOP}.tar.gz", FILES, "zel-0.9", ()), None, "is not a file or folder"),
    ("no tarball there", "x86_64", (f"{TOP}.tar.gz", None, TOP, ()), None, "No such file or directory"),
    ("a tarball that is not gzip", "x86_64", (f"{TOP}.tar.gz", b"not gzip", TOP, ()), None, "cannot read"),
]


def assert_refused(test, cases, environ):
    """Each of CASES (as REFUSED's rows) refused by TEST.make(output, arch, tarball, env), in a folder of
    its own under TEST.work, with ENVIRON and the case's changes: status 1, one line that holds its words,
    nothing in the output folder, and nothing written outside it."""
    for what, arch, tarball, env, reason in cases:
        with test.subTest(what):
            case = test.work / what.replace(" ", "-").replace("'", "")
            out = case / "out"
            out.mkdir(parents=True)
            path = test.tarball
            if tarball:
                name, files, top, extra = tarball
                path = case / name
                if isinstance(files, bytes):
                    path.write_bytes(files)
                elif files is not None:
                    write_tarball(path, files, top, extra)
            status, said = test.make(out, arch, path, env=dict(environ, **(env or {})))
            test.assertEqual(status, 1)
            test.assertIn(reason, said)
            test.assertEqual(said.count("\n"), 1, said)
            test.assertEqual(list(out.iterdir()), [])
            test.assertFalse((test.work.parent / "escaped").exists())
