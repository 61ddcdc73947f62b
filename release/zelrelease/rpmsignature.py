"""An RPM package's OpenPGP signature: made by rpmsign with the publisher's
key, taken out of one package and put around another's header, and
verified.

An RPM package is a lead, a signature header, the header and the payload;
zel's signing (rpmsign --addsign) adds one tag to the signature header, the
header's OpenPGP signature, and shrinks the reserved space so that the
package keeps its size. The tag is the one rpmsign gives the key's
algorithm: RSAHEADER for RSA, DSAHEADER for any other (EdDSA, as an Ed25519
key signs). A package from outside gives its signature packet alone
(signature_of); put_around() then has rpmsign make the lead and signature
header around that packet for the package built here, exactly as the
publisher's signing made them. So nothing else of the downloaded lead and
signature header is taken: a tag added there, or one changed, makes other
bytes, and the comparison fails.

The verdict (verify) is whole: gpgv says which certificate signed the
header, and rpm itself (rpmkeys --checksig, in a database of the
certificates given and no others) that the header's and the payload's
digests hold, the payload's bytes checked against the header that the
signature covers.
"""

import hashlib
import os
import shlex
import struct

from . import openpgp, runner

LEAD = 96
_LEAD_MAGIC = b"\xed\xab\xee\xdb"
_HEADER_MAGIC = b"\x8e\xad\xe8\x01\x00\x00\x00\x00"
DSAHEADER, RSAHEADER = 267, 268
# The tag that rpmsign puts a header's signature in, by the signature's public-key algorithm.
_TAG_OF = {openpgp.RSA: RSAHEADER, openpgp.EDDSA: DSAHEADER}
# Every tag that holds an OpenPGP signature: of the header (RSA, DSA), of the header and payload (PGP, GPG).
_SIGNATURE_TAGS = {267: "DSAHEADER", 268: "RSAHEADER", 1002: "PGP", 1005: "GPG"}
# Far larger than any signature header rpm writes: it holds digests, sizes and one signature.
_MOST_ENTRIES, _MOST_BYTES = 1000, 1 << 20
SECONDS = 120


class Malformed(ValueError):
    """Not an RPM package with the signature zel's signing makes; str() says why."""


def _header_at(data, at, what):
    """The index entries of the header at AT of DATA and where it ends (unpadded)."""
    if data[at:at + 8] != _HEADER_MAGIC or at + 16 > len(data):
        raise Malformed("no %s where an RPM package has one" % what)
    entries, size = struct.unpack_from(">II", data, at + 8)
    if entries > _MOST_ENTRIES or size > _MOST_BYTES:
        raise Malformed("its %s is far larger than rpm writes" % what)
    store = at + 16 + 16 * entries
    end = store + size
    if end > len(data):
        raise Malformed("its %s is cut short" % what)
    index = {}
    for number in range(entries):
        tag, kind, offset, count = struct.unpack_from(">IIII", data, at + 16 + 16 * number)
        index[tag] = (kind, store + offset, count)
    return index, store, end


class Package:
    """An RPM package's parts, read from DATA: the signature header's index, where the header starts
    (after the signature header's padding) and ends."""

    def __init__(self, data):
        if len(data) < LEAD + 16 or data[:4] != _LEAD_MAGIC:
            raise Malformed("not an RPM package")
        self.data = data
        self.signature_index, store, end = _header_at(data, LEAD, "signature header")
        self.header_start = end + (-end % 8)
        _, _, self.header_end = _header_at(data, self.header_start, "header")
        self.signature_store = store

    def signature_packets(self):
        """{tag: the signature packet} of every OpenPGP signature tag in the signature header."""
        found = {}
        for tag, (kind, offset, count) in self.signature_index.items():
            if tag in _SIGNATURE_TAGS:
                if kind != 7 or offset + count > self.header_start:  # BIN
                    raise Malformed("its %s is not a signature rpm writes" % _SIGNATURE_TAGS[tag])
                found[tag] = self.data[offset:offset + count]
        return found

    @property
    def header(self):
        return self.data[self.header_start:self.header_end]


def signature_of(data):
    """The one signature packet of the package DATA, where it carries zel's signing's alone (the
    header's, in the tag that rpmsign gives its algorithm); Malformed otherwise."""
    found = Package(data).signature_packets()
    if not found:
        raise Malformed("it is not signed")
    if len(found) != 1:
        raise Malformed("it carries %s, where zel's signing makes one signature of its header" % " and ".join(
            _SIGNATURE_TAGS[tag] for tag in sorted(found)))
    (tag, packet), = found.items()
    try:
        signature = openpgp.binary_signature_of(packet)
    except openpgp.Malformed as error:
        raise Malformed("its %s is not one signature as zel's signing makes one: %s" % (_SIGNATURE_TAGS[tag], error)) \
            from None
    if _TAG_OF.get(openpgp.algorithm_of(signature)) != tag:
        raise Malformed("its %s holds a signature that rpmsign puts elsewhere" % _SIGNATURE_TAGS[tag])
    return signature


def sign(path, key, epoch):
    """Signs the package at PATH in place with KEY (openpgp.SecretKey), at the time pinned to EPOCH."""
    gpg_args = "--batch --no-tty --faked-system-time %d!" % key.when(epoch)
    runner.checked(["rpmsign", "--define", "__gpg /usr/bin/gpg", "--define", f"_gpg_path {key.home}",
                    "--define", f"_gpg_name {key.fingerprint}", "--define",
                    f"_gpg_digest_algo {openpgp.DIGEST.lower()}", "--define", f"_gpg_sign_cmd_extra_args {gpg_args}",
                    "--addsign", path], env=key.env, timeout=SECONDS)


def put_around(path, packet, scratch, env=None):
    """Puts the signature PACKET into the package at PATH, built here: rpmsign writes its lead and
    signature header as it does when it signs, the packet standing for what gpg would make."""
    name = os.path.basename(path)
    given = os.path.join(scratch, name + ".signature")
    with open(given, "xb") as out:
        out.write(packet)
    # rpmsign runs its signing command with the header on standard input and the file to write as
    # its argument: this one writes the packet given, and signs nothing.
    script = os.path.join(scratch, name + ".put-signature")
    with open(script, "x") as out:
        out.write("#!/bin/sh\ncat >/dev/null\nexec cat -- %s >\"$1\"\n" % shlex.quote(given))
    os.chmod(script, 0o700)
    macros = os.path.join(scratch, name + ".macros")
    with open(macros, "x") as out:
        out.write("%%_gpg_name zel\n%%__gpg_sign_cmd %%{shescape:%s} put-signature %%{shescape:%%{__signature_filename}}\n"
                  % script)
    result = runner.run(["rpmsign", "--load", macros, "--addsign", path], env=env, timeout=SECONDS,
                        budget=runner.Budget(str(scratch), 64 << 20, 128 << 20, 1000))
    if result.status != 0:
        raise Malformed("rpmsign does not take its signature packet: %s" % _last(result.errors))


def verify(path, keyring, home, env=None, limit=64 << 20):
    """The verdict (openpgp.Verdict) on the package at PATH, against the certificates of the KEYRING file,
    in the folder HOME (of the caller's scratch): its signature must be zel's signing's alone, made by
    one of them over its header (gpgv's verdict names which), and rpm must find the header's and the
    payload's digests and that signature good (rpmkeys, in a database of those certificates alone)."""
    with open(path, "rb") as file:
        data = file.read(limit)
    try:
        packet = signature_of(data)
        header = Package(data).header
    except (Malformed, openpgp.Malformed) as error:
        return openpgp.Verdict(None, str(error))
    signed = os.path.join(home, os.path.basename(path) + ".header")
    with open(signed, "wb") as out:
        out.write(header)
    verdict = openpgp.verify(keyring, packet, signed, home, env, armored=False)
    if verdict:
        why = _rpm_says(path, keyring, home)
        if why:
            return openpgp.Verdict(None, why)
    return verdict


def _rpm_says(path, keyring, home):
    """Why rpmkeys --checksig does not take the package at PATH with the certificates of KEYRING alone,
    or None: its status is the verdict, its last line the reason shown."""
    with open(keyring, "rb") as file:
        certificates = file.read()
    database = os.path.join(home, "rpmdb-" + hashlib.sha256(certificates).hexdigest()[:16])
    env = {"PATH": runner.SYSTEM_PATH, "HOME": str(home), "LC_ALL": "C", "TMPDIR": str(home)}
    rpmkeys = ["rpmkeys", "--dbpath", database]
    if not os.path.isdir(database):
        os.mkdir(database, 0o700)
        armored = os.path.join(database, "certificates.asc")
        with open(armored, "xb") as out:
            for certificate in openpgp.certificates_of(certificates):
                out.write(openpgp.armor(certificate, "PUBLIC KEY BLOCK"))
        imported = runner.run(rpmkeys + ["--import", armored], env=env, timeout=SECONDS)
        if imported.status != 0:
            return "rpmkeys cannot take the certificates given (%s)" % _last(imported.errors)
    checked = runner.run(rpmkeys + ["--checksig", "--", path], env=env, timeout=SECONDS,
                         budget=runner.Budget(str(home), 64 << 20, 128 << 20, 1000))
    if checked.status == 0:
        return None
    said = _last(checked.output) if checked.output.strip() else _last(checked.errors)
    return "rpm's own check of its digests and signature fails (rpmkeys --checksig: %s)" % said.rsplit(": ", 1)[-1]


def _last(errors):
    lines = [line for line in errors.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1].strip() if lines else "no reason given"
