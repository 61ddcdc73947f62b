"""An RPM package's OpenPGP signature: made by rpmsign with the publisher's
key, taken out of one package and put around another's header, and
verified by gpgv.

An RPM package is a lead, a signature header, the header and the payload;
zel's signing (rpmsign --addsign) adds one tag to the signature header, the
header's OpenPGP signature (RSAHEADER), and shrinks the reserved space so
that the package keeps its size. A package from outside gives its
signature packet alone (signature_of); put_around() then has rpmsign make
the lead and signature header around that packet for the package built
here, exactly as the publisher's signing made them. So nothing else of the
downloaded lead and signature header is taken: a tag added there, or one
changed, makes other bytes, and the comparison fails.

The signature covers the header, whose digests cover the payload; verify()
hands gpgv the header and the signature, as any detached signature.
"""

import os
import shlex
import struct

from . import openpgp, runner

LEAD = 96
_LEAD_MAGIC = b"\xed\xab\xee\xdb"
_HEADER_MAGIC = b"\x8e\xad\xe8\x01\x00\x00\x00\x00"
RSAHEADER = 268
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
    header's, RSAHEADER); Malformed otherwise."""
    found = Package(data).signature_packets()
    if not found:
        raise Malformed("it is not signed")
    if set(found) != {RSAHEADER}:
        raise Malformed("it carries %s, where zel's signing makes one RSAHEADER" % " and ".join(
            _SIGNATURE_TAGS[tag] for tag in sorted(found)))
    try:
        return openpgp.binary_signature_of(found[RSAHEADER])
    except openpgp.Malformed as error:
        raise Malformed("its RSAHEADER is not one signature as zel's signing makes one: %s" % error) from None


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
    """gpgv's verdict (openpgp.Verdict) on the signature of the package at PATH over its header, against
    the KEYRING file, in the GnuPG home HOME; its signature must be zel's signing's alone."""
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
    return openpgp.verify(keyring, packet, signed, home, env, armored=False)


def _last(errors):
    lines = [line for line in errors.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1].strip() if lines else "no reason given"
