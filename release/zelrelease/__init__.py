"""zel's release tooling: Debian 12's Python 3, its standard library, and its
python3-asn1crypto where an Authenticode signature is read (signeddata).
What each module owns, in one line each.

The commands, each its command's module (release/<command>):
  run         release/run: the release set, made in dist/ as a pipeline of steps
  check       release/check: the check's pipeline, its options and its report
  sign        release/sign: a set signed in place, by keys or from a download
  repository  release/repository: the download site of signed sets

Shared by every command:
  cli         how a command starts and ends: argparse, one-line failures, signals, scratch
  needs       what each command needs of Debian 12, checked before any work, and the line that installs it
  runner      the one runner of every program: bounds, process groups, checked steps
  terminal    how any text from outside reaches the terminal, escaped

The release set and its files:
  names       the names of a set's files, from the version and the targets' table
  targets     the table of Linux targets, release/linux-targets
  record      the record of the build, zel-<version>.buildinfo: its writer and reader
  sums        SHA256SUMS: its writer and reader
  lines       the numbered lines that the strict readers blame
  releaseset  a whole set's one validator, a file's SHA-256, zel.exe out of the zip
  download    a folder from outside, read bounded, once, into scratch
  bom         the bill of materials, written, read and patched; the licence fields

The packages:
  tarball     a Linux tarball's version, strict unpacking, and gzip -9n
  deb         the Debian packages
  rpm         the RPM packages
  pacman      the packages for pacman, and pacman's repository
  msi         the Windows installer
  scoop       Scoop's manifest
  winget      winget's manifests of the newest release
  changelog   CHANGELOG.md, and the Debian and RPM changelogs made from it
  toolchain   what went into the bytes, as the build showed it
  updates     whether the recorded packages are the archive's, up to date

Signatures, each signing tool's verdict read in one place:
  openpgp       keys in a GnuPG home of their own, certificates, armor, gpgv's verdict
  authenticode  Authenticode signatures made, taken out, attached, and verified
  signeddata    an Authenticode signature's SignedData read strictly (asn1crypto), held to zel's form
  rpmsignature  an RPM package's signature made, put around another, verified
  attestations  rebuilders' attestations, made and counted

The check's steps:
  downloaded  the download as read: entries, record, SHA256SUMS
  clone       the user's clone, the commit chosen, the scratch clone
  cache       the user's cache of sets built here
  built       the set built here, kept or built now
  attach      the download's signatures attached to the set built here, and verified
  compare     the packages, files and sums compared with the set built here
  findings    what a step found, as the value it returns: lines, failures, what it did not do
  verdict     the status, and the line that says it, from the steps' values
  rebuilders  the quick check's steps, by rebuilders' attestations, with no build
"""
