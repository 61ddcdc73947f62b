"""Rebuilders' attestations: a rebuilder's detached OpenPGP signature over a
release's own SHA256SUMS, the same bytes the publisher signs.

A rebuild that reproduces the set reproduces SHA256SUMS byte for byte, and
its line for the record names the commit; so a rebuilder who signs it says
that their build of that commit gave these files, each with its sum. It
says nothing of the commit's code. release/check --attest makes one, only
where the check answered 0, at the time pinned as the publisher's signatures
are; release/check --rebuilders counts them: the distinct rebuilders, among
the certificates the user chose, whose signature verifies over the
download's SHA256SUMS, a rebuilder being a holder of keys, however many
certificates they were made into, and never the publisher.

An attestation is outside input like any other: at most MOST of them are
read, each at most a signature's size, in the one form zel armors a
signature (openpgp.signature_of), and verified by gpgv alone.
"""

import collections
import re

from . import download, names, openpgp
from .terminal import shown

# More attestations than any release gathers: a folder of more is not read further.
MOST = 100
_NAME = re.compile(r"SHA256SUMS\.([0-9A-F]{40})\.asc")

Counted = collections.namedtuple("Counted", "agree refused")
Counted.__doc__ = """What the attestations say: AGREE, [(fingerprint, name)] of each distinct rebuilder whose
signature verifies, and REFUSED, [(name, why)] of each that does not count."""


class TooMany(Exception):
    """A folder of more attestations than any release gathers; str() says so."""


def file_name(fingerprint):
    """The name of a rebuilder's attestation: SHA256SUMS.<fingerprint>.asc."""
    return "SHA256SUMS.%s.asc" % fingerprint


def is_named(name):
    """Whether NAME (str) is an attestation's, SHA256SUMS.<fingerprint>.asc."""
    return _NAME.fullmatch(name) is not None


def make(key, sums, out, epoch):
    """OUT: KEY's (openpgp.SecretKey) attestation of the file SUMS, at the time pinned to EPOCH."""
    key.sign(sums, out, epoch)


def gather(folder, others=None, site=False):
    """[(name, bytes)] of the attestations beside the download (the download.Folder FOLDER's regular
    files named as attestations), with SITE in its subfolder of the site's (names.ATTESTATIONS), and in
    the folder OTHERS (every regular file of either, a name that is not plain as its bytes), each read
    bounded; more than MOST in all is TooMany."""
    found = []
    sources = [(folder, lambda name: name is not None and is_named(name))]
    opened = []
    try:
        if site:
            opened.append(download.Folder(names.ATTESTATIONS, parent=folder))
        if others is not None:
            given = download.Folder(others)
            if any(each.is_folder(given) for each in opened):
                given.close()  # the site's folder, named again: each attestation is read once
            else:
                opened.append(given)
        # Beside the download, only files named as attestations; in a folder of attestations, every
        # file, whatever its name, so that each is counted or said why not.
        for where, wanted in sources + [(each, lambda name: True) for each in opened]:
            for entry in where.entries():
                plain = entry.name.decode("ascii") if names.is_plain(entry.name) else None
                if not entry.regular or not wanted(plain):
                    continue
                if len(found) == MOST:
                    raise TooMany("more than %d attestations, far more than any release gathers" % MOST)
                try:
                    data = where.read(entry, openpgp.SIGNATURE_LIMIT)
                except download.CannotRead as error:
                    data = error
                found.append((plain or entry.name, data))
    finally:
        for each in opened:
            each.close()
    return found


def count(found, rebuilders, keyring, sums, home, env=None, publisher=frozenset()):
    """The Counted of the attestations FOUND ([(name, bytes or a download.CannotRead)]) over the file SUMS,
    by the certificates REBUILDERS (openpgp.Certificates, written as the KEYRING file), in the GnuPG home
    HOME (a folder of the caller's scratch). One holder of keys is one rebuilder, however many
    certificates those keys were made into (Certificates.holder); a signature by a certificate that holds
    a key of PUBLISHER (key materials, openpgp.material_of) is the publisher's, and a rebuilder is someone
    other than the publisher."""
    agree, refused, seen = [], [], {}
    for name, data in found:
        if isinstance(data, Exception):
            refused.append((name, "cannot be read: %s" % data))
            continue
        verdict = openpgp.verify(keyring, data, sums, home, env)
        if verdict and rebuilders.materials(verdict.signer) & publisher:
            refused.append((name, "made by the publisher's key %s, where a rebuilder is someone other than the"
                                  " publisher" % verdict.signer))
        elif not verdict:
            why = verdict.why
            if why.startswith("made by a key not among"):
                why = "made by a key not in the keyring of rebuilders you trust"
            elif why.startswith("a bad signature"):
                why = "a bad signature over this SHA256SUMS: made over another SHA256SUMS, or changed"
            refused.append((name, why))
        elif rebuilders.holder[verdict.signer] in seen:
            first, signer = seen[rebuilders.holder[verdict.signer]]
            if signer == verdict.signer:
                refused.append((name, "the same rebuilder as %s, counted once" % shown(first)))
            else:
                key = rebuilders.shared(verdict.signer, signer)
                refused.append((name, "the same rebuilder as %s: its certificate %s and theirs, %s, hold %s:"
                                      " one holder of keys, counted once" % (
                                          shown(first), verdict.signer, signer,
                                          "one key, %s" % key if key else "keys of other certificates between them")))
        else:
            seen[rebuilders.holder[verdict.signer]] = (name, verdict.signer)
            agree.append((verdict.signer, name))
    return Counted(agree, refused)


def publisher_of(download_signature, rebuilders, publisher=None):
    """The key materials that are the publisher's: those of PUBLISHER's certificates (the user's
    openpgp.Certificates of the publisher, or None), and those of the certificate of REBUILDERS that
    holds the key that DOWNLOAD_SIGNATURE (the download's SHA256SUMS.asc, bytes, or None) says made it,
    the publisher's signature. Taken on its word: it can only take a rebuilder out of the count."""
    found = set()
    if publisher is not None:
        for certificate in publisher.fingerprints:
            found |= publisher.materials(certificate)
    if download_signature is not None:
        try:
            issuer = openpgp.issuer_of(openpgp.signature_of(download_signature))
        except openpgp.Malformed:
            issuer = None
        certificate = rebuilders.certificate_of(issuer)
        if certificate is not None:
            found |= rebuilders.materials(certificate)
    return found
