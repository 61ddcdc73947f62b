"""OpenPGP for the release tools: the publisher's secret key in a GnuPG home
of its own, certificates read as keyrings, the armor, and the one reading of
gpgv's verdict.

Every OpenPGP signature zel makes is by SecretKey.sign: SHA-512, at a
pinned time (the commit's, or the key's creation where the key is younger,
as no tool takes a signature older than its key), and armored here
(armor), so the same key and bytes give the same signature file. A
signature file from outside is taken only in that form (signature_of): one
signature packet, armored exactly as zel armors it, nothing around it; so
no text, header or compressed packet of anyone's reaches gpgv or the user.

gpgv is the verifier: its --status-fd lines are its documented interface,
and verify() reads them, in one place, for every signature that any command
checks (SHA256SUMS.asc, an RPM package's header signature, an attestation).

A publisher's key is of the kinds that every verifier of zel's signatures
reads, and that sign the same bytes the same way (PUBLISHER_KINDS: RSA of
3072 bits or more, or Ed25519). Certificates know each key's material, its
numbers without its creation time, so that one key made into two
certificates is known for one holder of keys.
"""

import base64
import binascii
import hashlib
import os
import re
import secrets
import tempfile

from . import runner

DIGEST = "SHA512"
# gpgv, given a signature of one packet, answers in well under a second.
VERIFY_SECONDS = 60
# A signature file far larger than any signature: an armored RSA-4096 signature is a kilobyte.
SIGNATURE_LIMIT = 64 << 10
CERTIFICATE_LIMIT = 1 << 20
SIGNATURE_PACKET = 2
_PUBLIC_KEY, _PUBLIC_SUBKEY = 6, 14
_ISSUER, _ISSUER_FINGERPRINT = 16, 33
# A socket's path holds at most 107 bytes: a home of more leaves no room for gpg-agent's, S.gpg-agent.browser.
_LONGEST_HOME = 80
RSA, EDDSA = 1, 22
# The numbers a signature of each public-key algorithm holds: RSA, DSA, ECDSA, EdDSA.
_NUMBERS = {RSA: 1, 17: 2, 19: 2, EDDSA: 2}


class Malformed(ValueError):
    """Bytes that are not what the reader takes; str() says why."""


# -- armor

def _crc24(data):
    crc = 0xB704CE
    for byte in data:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def armor(data, kind="SIGNATURE"):
    """DATA (OpenPGP packets) armored as zel writes it: no header, lines of 64, the checksum."""
    text = base64.b64encode(data).decode("ascii")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    checksum = base64.b64encode(_crc24(data).to_bytes(3, "big")).decode("ascii")
    return ("-----BEGIN PGP %s-----\n\n%s\n=%s\n-----END PGP %s-----\n" % (
        kind, "\n".join(lines), checksum, kind)).encode("ascii")


def dearmor_all(text, kind):
    """The packets of every armored block of KIND (PUBLIC KEY BLOCK, SIGNATURE) in TEXT (bytes), each
    block's checksum checked where it has one; Malformed where there is none, or one does not read."""
    try:
        lines = text.decode("ascii").replace("\r\n", "\n").split("\n")
    except UnicodeDecodeError:
        raise Malformed("not armored OpenPGP (a byte that is not ASCII)") from None
    begin, end = "-----BEGIN PGP %s-----" % kind, "-----END PGP %s-----" % kind
    blocks = []
    index = 0
    while index < len(lines):
        if lines[index].strip() != begin:
            index += 1
            continue
        index += 1
        while index < len(lines) and lines[index].strip():  # the armor's headers
            index += 1
        body, checksum = [], None
        while index < len(lines) and lines[index].strip() != end:
            line = lines[index].strip()
            if line.startswith("=") and len(line) == 5:
                checksum = line[1:]
            elif line:
                body.append(line)
            index += 1
        if index == len(lines):
            raise Malformed("an armored block with no %s line" % end)
        try:
            data = base64.b64decode("".join(body), validate=True)
        except binascii.Error:
            raise Malformed("an armored block whose body is not base64") from None
        if checksum is not None and base64.b64encode(_crc24(data).to_bytes(3, "big")).decode() != checksum:
            raise Malformed("an armored block whose checksum is not its body's")
        blocks.append(data)
        index += 1
    if not blocks:
        raise Malformed("no armored OpenPGP block (%s)" % begin)
    return blocks


# -- packets

def packets(data):
    """DATA's OpenPGP packets as (tag, body), each header read by RFC 4880's rules; Malformed where a
    header or length does not fit."""
    return [(tag, data[start:end]) for tag, _, start, end in _packet_spans(data)]


def _length(data, at, what):
    """The length that starts at AT of DATA in OpenPGP's one-, two- or five-octet form, which a packet's
    header in the new form and a subpacket share (RFC 4880, 4.2.2 and 5.2.3.1), and where it ends;
    Malformed, naming WHAT, where it is cut short."""
    first = data[at]
    size = 1 if first < 192 else 5 if first == 255 else 2
    if at + size > len(data):
        raise Malformed("%s cut short" % what)
    if size == 1:
        return first, at + 1
    if size == 2:
        return ((first - 192) << 8) + data[at + 1] + 192, at + 2
    return int.from_bytes(data[at + 1:at + 5], "big"), at + 5


def _packet_spans(data):
    """Where each packet of DATA is: (tag, where its header starts, where its body starts, its end)."""
    found = []
    at = 0
    while at < len(data):
        begin = at
        first = data[at]
        if not first & 0x80:
            raise Malformed("not an OpenPGP packet at byte %d" % at)
        if first & 0x40:  # the new form
            tag = first & 0x3F
            if at + 2 > len(data):
                raise Malformed("a packet header cut short")
            if 224 <= data[at + 1] < 255:
                raise Malformed("a packet of partial lengths, which no signature or key of zel's has")
            length, at = _length(data, at + 1, "a packet header")
        else:  # the old form
            tag, kind = (first >> 2) & 0x0F, first & 0x03
            if kind == 3:
                raise Malformed("a packet of indeterminate length")
            size = 1 << kind
            if at + 1 + size > len(data):
                raise Malformed("a packet header cut short")
            length, at = int.from_bytes(data[at + 1:at + 1 + size], "big"), at + 1 + size
        if at + length > len(data):
            raise Malformed("a packet longer than the bytes that hold it")
        found.append((tag, begin, at, at + length))
        at += length
    return found


def _subpackets(area):
    """The subpackets of a signature's subpacket AREA, as (type, data), the critical bit left out."""
    found, at = [], 0
    while at < len(area):
        length, at = _length(area, at, "a subpacket")
        if length == 0 or at + length > len(area):
            raise Malformed("a subpacket longer than its area")
        found.append((area[at] & 0x7F, area[at + 1:at + length]))
        at += length
    return found


def _as_signed(body):
    """Malformed unless BODY, a signature packet's, holds no byte that its signer did not sign but what
    gpg writes there itself: version 4, of a file as it is (class 0x00), nothing in the area outside the
    signature but the issuer's key ID (the end of the fingerprint it signed), then its numbers, each
    written in as few bytes as it needs, and nothing after them. All else in it is signed, and gpgv
    says whether the signature holds."""
    if len(body) < 10 or body[0] != 4:
        raise Malformed("a signature of version %s, where zel's signing makes version 4" % (body[0] if body else "none"))
    if body[1] != 0x00:
        raise Malformed("a signature of class 0x%02x, where zel's signing signs a file as it is (0x00)" % body[1])
    algorithm = body[2]
    hashed_end = 6 + int.from_bytes(body[4:6], "big")
    unhashed_end = hashed_end + 2 + int.from_bytes(body[hashed_end:hashed_end + 2], "big")
    if unhashed_end + 2 > len(body):
        raise Malformed("a signature cut short")
    fingerprints = [data[1:] for kind, data in _subpackets(body[6:hashed_end]) if kind == _ISSUER_FINGERPRINT]
    unsigned = _subpackets(body[hashed_end + 2:unhashed_end])
    if unsigned and not (len(unsigned) == 1 and unsigned[0][0] == _ISSUER and len(fingerprints) == 1
                         and unsigned[0][1] == fingerprints[0][-8:]):
        raise Malformed("it carries unsigned bytes (subpackets %s outside what its signer signed), which zel's"
                        " signing never writes" % ", ".join(str(kind) for kind, _ in unsigned))
    if algorithm not in _NUMBERS:
        raise Malformed("a signature of public-key algorithm %d, which no key of zel's has" % algorithm)
    at = unhashed_end + 2  # past the signed hash's first two bytes
    for _ in range(_NUMBERS[algorithm]):
        if at + 2 > len(body):
            raise Malformed("a signature cut short")
        bits = int.from_bytes(body[at:at + 2], "big")
        number, at = body[at + 2:at + 2 + (bits + 7) // 8], at + 2 + (bits + 7) // 8
        if at > len(body):
            raise Malformed("a signature cut short")
        # RSA's number as gpg writes it: its first byte holds its first bit; a zero before it is padding.
        if algorithm == RSA and (not number or number[0].bit_length() != (bits - 1) % 8 + 1):
            raise Malformed("a signature whose number is padded, as gpg never writes it")
    if at != len(body):
        raise Malformed("bytes after the signature's numbers, which gpg never writes")


def issuer_of(signature):
    """Which key the one signature packet SIGNATURE says made it: the fingerprint (hex, upper case) that
    its signed issuer fingerprint names, else the key ID of its issuer, else None. Its own word: only
    gpgv's verdict says whether it is true."""
    body = packets(signature)[0][1]
    hashed_end = 6 + int.from_bytes(body[4:6], "big")
    unhashed_end = hashed_end + 2 + int.from_bytes(body[hashed_end:hashed_end + 2], "big")
    for kind, data in _subpackets(body[6:hashed_end]):
        if kind == _ISSUER_FINGERPRINT and data[:1] == b"\x04":
            return data[1:].hex().upper()
    for kind, data in _subpackets(body[hashed_end + 2:unhashed_end]):
        if kind == _ISSUER:
            return data.hex().upper()
    return None


def algorithm_of(signature):
    """The public-key algorithm of the one signature packet SIGNATURE (as binary_signature_of takes it)."""
    return packets(signature)[0][1][2]


def _old_header(tag, length):
    """A packet's header in the old form, its length in as few bytes as it needs: as gpg writes a signature's."""
    size = 0 if length < 1 << 8 else 1 if length < 1 << 16 else 2
    return bytes([0x80 | tag << 2 | size]) + length.to_bytes(1 << size, "big")


def binary_signature_of(data):
    """DATA, a binary signature file (as pacman reads one), where it is one signature packet as zel's
    signing makes one (_as_signed) and nothing else; Malformed otherwise."""
    if len(data) > SIGNATURE_LIMIT:
        raise Malformed("far larger than a signature (%d bytes)" % len(data))
    found = packets(data)
    if len(found) != 1 or found[0][0] != SIGNATURE_PACKET:
        raise Malformed("holds %s, not one signature packet" % (", ".join(
            "a packet of tag %d" % tag for tag, _ in found) or "no packet"))
    body = found[0][1]
    if data != _old_header(SIGNATURE_PACKET, len(body)) + body:
        raise Malformed("a signature packet whose header gpg would write otherwise")
    _as_signed(body)
    return data


def signature_of(data):
    """The one signature packet (its header and body, bytes) of a signature file DATA, which must be
    armored exactly as zel armors a signature and hold that packet alone; Malformed otherwise."""
    if len(data) > SIGNATURE_LIMIT:
        raise Malformed("far larger than a signature (%d bytes)" % len(data))
    if data.count(b"-----BEGIN ") != 1:
        raise Malformed("not one armored signature")
    block = dearmor_all(data, "SIGNATURE")[0]
    binary_signature_of(block)
    if armor(block) != data:
        raise Malformed("armored otherwise than zel armors a signature (text around it, headers, other"
                        " line lengths): those bytes would be compared with nothing")
    return block


# -- certificates

def fingerprint_of(body):
    """The fingerprint of a version 4 public key or subkey packet's BODY (hex, upper case)."""
    if not body or body[0] != 4:
        raise Malformed("a key of version %s, where zel's keys are version 4" % (body[0] if body else "none"))
    return hashlib.sha1(b"\x99" + len(body).to_bytes(2, "big") + body).hexdigest().upper()


def certificates_of(keyring):
    """The certificates of the binary KEYRING (bytes): each from its primary key's packet up to the next's."""
    found = []
    for tag, begin, _, end in _packet_spans(keyring):
        if tag == _PUBLIC_KEY or not found:
            found.append(b"")
        found[-1] += keyring[begin:end]
    return found


def material_of(body):
    """What a version 4 public key or subkey packet's BODY holds of the key itself: its algorithm and its
    numbers, without the creation time that its fingerprint counts too. One key made into two
    certificates, at two times, has two fingerprints and one material."""
    return hashlib.sha256(body[5:]).hexdigest()


class Certificates:
    """Certificates read from armored files: any of them may have signed. keyring is their packets,
    as gpgv reads a keyring; primary maps each key's and subkey's fingerprint to its certificate's, and
    material to its material_of; holder maps each certificate to the first (by fingerprint) of those
    that share a key's material with it, directly or through others: one holder of keys, however many
    certificates they were made into."""

    def __init__(self, blocks):
        self.keyring = b"".join(blocks)
        self.primary, self.material = {}, {}
        for block in blocks:
            current = None
            for tag, body in packets(block):
                if tag == _PUBLIC_KEY:
                    current = fingerprint_of(body)
                elif tag != _PUBLIC_SUBKEY:
                    continue
                elif current is None:
                    raise Malformed("a subkey before any key")
                key = fingerprint_of(body)
                self.primary[key], self.material[key] = current, material_of(body)
        if not self.primary:
            raise Malformed("no public key in it")
        self._materials, holding = {}, {}
        for key, certificate in self.primary.items():
            self._materials.setdefault(certificate, set()).add(self.material[key])
            holding.setdefault(self.material[key], set()).add(certificate)
        self.holder = {}
        for certificate in self.fingerprints:
            pending = [certificate]
            while pending:
                each = pending.pop()
                if each not in self.holder:
                    self.holder[each] = certificate
                    pending += [other for material in self._materials[each] for other in holding[material]]

    def certificate_of(self, key):
        """The fingerprint of the certificate that holds KEY (a key's fingerprint, or its key ID), or None."""
        return next((certificate for fingerprint, certificate in sorted(self.primary.items())
                     if fingerprint.endswith(key)), None) if key else None

    def materials(self, certificate):
        """The materials of the keys of CERTIFICATE (its fingerprint)."""
        return self._materials.get(certificate, set())

    def shared(self, one, other):
        """The fingerprint of the first key of the certificate ONE whose material the certificate OTHER holds
        too, or None (each certificate named by its fingerprint)."""
        theirs = self.materials(other)
        return next((key for key in sorted(self.primary) if self.primary[key] == one and self.material[key] in theirs),
                    None)

    @classmethod
    def read(cls, paths):
        blocks = []
        for path in paths:
            try:
                with open(path, "rb") as file:
                    data = file.read(CERTIFICATE_LIMIT + 1)
            except OSError as error:
                raise Malformed("%s: %s" % (path, error.strerror)) from None
            if len(data) > CERTIFICATE_LIMIT:
                raise Malformed("%s: far larger than a certificate" % path)
            try:
                blocks += dearmor_all(data, "PUBLIC KEY BLOCK")
            except Malformed as error:
                raise Malformed("%s: %s" % (path, error)) from None
        return cls(blocks)

    @property
    def fingerprints(self):
        """The certificates' own (primary) fingerprints, sorted."""
        return sorted(set(self.primary.values()))

    def write_keyring(self, path):
        with open(path, "xb") as out:
            out.write(self.keyring)
        return path


_VERDICTS = {
    "GOODSIG": "a good signature, and yet gpgv does not take it",
    "EXPSIG": "a signature that has expired",
    "EXPKEYSIG": "made by a key that has expired (its owner extends it, and you take its certificate again)",
    "REVKEYSIG": "made by a key that its owner has revoked",
    "BADSIG": "a bad signature: not over these bytes, or not by the key it names",
    "ERRSIG": "made by a key not among the certificates given",
}


class Verdict:
    """What gpgv said of a signature: signer, the fingerprint of the certificate that made it (None
    where it did not verify), and why not."""

    def __init__(self, signer, why=None):
        self.signer = signer
        self.why = why

    def __bool__(self):
        return self.signer is not None


def verify(keyring, signature, data, home, env=None, armored=True):
    """gpgv's verdict on SIGNATURE, the bytes of a signature file from outside (armored, or with ARMORED
    false one binary packet), over the file DATA, against the KEYRING file, in the GnuPG home HOME (a
    folder of the caller's scratch). Only a signature in the form zel's signing makes reaches gpgv, and
    only a good signature by a key that is neither revoked nor expired counts."""
    try:
        packet = signature_of(signature) if armored else binary_signature_of(signature)
    except Malformed as error:
        return Verdict(None, "not one signature as zel's signing makes one: %s" % error)
    descriptor, path = tempfile.mkstemp(suffix=".sig", dir=home)
    with os.fdopen(descriptor, "wb") as out:
        out.write(packet)
    env = dict(env or {}, PATH=runner.SYSTEM_PATH, GNUPGHOME=str(home), HOME=str(home), LC_ALL="C")
    result = runner.run(["gpgv", "--homedir", home, "--status-fd", "1", "--keyring", keyring, path, data],
                        env=env, timeout=VERIFY_SECONDS,
                        budget=runner.Budget(str(home), 1 << 20, 16 << 20, 100))
    os.unlink(path)
    if result.timed_out or result.over_budget:
        return Verdict(None, "gpgv did not answer within its bounds")
    said = [line.split()[1:] for line in result.output.decode("ascii", "replace").splitlines()
            if line.startswith("[GNUPG:] ")]
    # Of a signature, gpgv says one of GOODSIG, EXPSIG, EXPKEYSIG, REVKEYSIG and BADSIG, or ERRSIG.
    verdicts = [words[0] for words in said if words and words[0] in _VERDICTS]
    valid = [words for words in said if words and words[0] == "VALIDSIG"]
    if result.status == 0 and verdicts == ["GOODSIG"] and len(valid) == 1 \
            and re.fullmatch(r"[0-9A-F]{40}", valid[0][-1]):
        return Verdict(valid[0][-1])
    if len(verdicts) == 1:
        return Verdict(None, _VERDICTS[verdicts[0]])
    return Verdict(None, "gpgv does not take it (status %s)" % result.status)


# -- the publisher's secret key

def _short_link(target):
    """A new link in /tmp to the folder TARGET, by a name short enough for gpg-agent's sockets."""
    while True:
        link = "/tmp/zel-gnupg-" + secrets.token_hex(6)
        try:
            os.symlink(target, link)
            return link
        except FileExistsError:
            continue


# The keys the publisher may sign with: those that every verifier of zel's signatures reads (gpgv,
# sqv, rpm, apt, pacman) and that sign the same bytes the same way. gpg's --with-colons names each
# key's algorithm (1 RSA, 22 EdDSA), its length and its curve.
PUBLISHER_KINDS = "RSA of 3072 bits or more, or Ed25519"
_MOST_RSA_BITS, _LEAST_RSA_BITS = 16384, 3072
_ALGORITHMS = {"1": "RSA", "16": "ElGamal", "17": "DSA", "18": "ECDH", "19": "ECDSA", "20": "ElGamal", "22": "EdDSA"}


def _unverifiable(row):
    """Why the key of ROW (a sec, ssb, pub or sub row of gpg --with-colons) is not one of
    PUBLISHER_KINDS, or None."""
    algorithm, bits, curve = row[3], row[2], row[16] if len(row) > 16 else ""
    if algorithm == "1" and bits.isdigit() and _LEAST_RSA_BITS <= int(bits) <= _MOST_RSA_BITS:
        return None
    if algorithm == "22" and curve == "ed25519":
        return None
    kind = _ALGORITHMS.get(algorithm, "of algorithm " + algorithm)
    return "%s %s" % (kind, ("on %s" % curve) if curve else ("of %s bits" % bits))


class SecretKey:
    """An OpenPGP secret key, in a GnuPG home of its own made in the folder SCRATCH (the caller's, which
    goes with all it holds however the command ends): its fingerprint, creation time and certificate.
    A PUBLISHER's key must be of PUBLISHER_KINDS, its primary key and every key of it that signs.
    close() ends the home's agent."""

    def __init__(self, path, scratch, what="--openpgp-key", publisher=False):
        self.publisher = publisher
        self.home = os.path.join(scratch, "gnupg")
        os.mkdir(self.home, 0o700)
        self.link = None
        if len(os.fsencode(self.home)) > _LONGEST_HOME:
            # gpg-agent makes its sockets in the home where the user has no /run/user folder, and a
            # socket's path is bounded: the home is named by a short link, the key staying in SCRATCH.
            self.link = self.home = _short_link(self.home)
        self.env = dict(os.environ, GNUPGHOME=self.home, LC_ALL="C", TZ="UTC")
        for name in [name for name in self.env if name.startswith("GPG_")]:
            del self.env[name]
        try:
            with open(path, "rb") as file:
                data = file.read(CERTIFICATE_LIMIT + 1)
        except OSError as error:
            raise runner.Failed(f"{what}: cannot read {path}: {error.strerror}") from None
        try:
            self._read(path, data, what)
        except BaseException:
            self.close()
            raise

    def _read(self, path, data, what):
        try:
            self.gpg("--import", input=data)
        except runner.Failed:
            raise runner.Failed(f"{what}: {path} does not import as an OpenPGP key") from None
        rows = [line.split(":") for line in self.gpg("--with-colons", "--list-secret-keys").splitlines()]
        keys = [row for row in rows if row[0] == "sec"]
        if len(keys) != 1:
            raise runner.Failed(f"{what}: {path} holds {len(keys)} secret keys, not one")
        self.fingerprint = next(row[9] for row in rows if row[0] == "fpr")
        if self.publisher:
            for row in rows:
                # The primary key certifies the others; a subkey whose capabilities hold "s" signs.
                if row[0] == "sec" or row[0] == "ssb" and "s" in row[11]:
                    why = _unverifiable(row)
                    if why:
                        raise runner.Failed(f"{what}: {path}: its key {row[4]} is {why}; zel's signatures are made"
                                            f" with {PUBLISHER_KINDS}, which every user's tools verify")
        # The youngest of its keys and subkeys: no signature is older than the key that makes it.
        self.created = max(int(row[5]) for row in rows if row[0] in ("sec", "ssb"))
        self.certificate = self.gpg("--armor", "--export", self.fingerprint, text=False)

    def gpg(self, *args, input=None, text=True):
        return runner.checked(["gpg", "--homedir", self.home, "--batch", "--no-tty", "--quiet", "--pinentry-mode",
                               "loopback", "--passphrase", "", *args], env=self.env, input=input, text=text)

    def when(self, epoch):
        """The time of a signature pinned to EPOCH: EPOCH, or the key's creation where the key is younger."""
        return max(epoch, self.created)

    def sign(self, data, signature, epoch, clear=False, binary=False):
        """Signs the file DATA into the file SIGNATURE at the time pinned to EPOCH: a detached signature,
        armored as zel armors one (armor), or BINARY (its one packet, as pacman reads it), or with CLEAR
        the whole text signed inline, as apt reads it."""
        pinned = ["--faked-system-time", "%d!" % self.when(epoch), "--digest-algo", DIGEST,
                  "--local-user", self.fingerprint]
        if clear:
            self.gpg(*pinned, "--clearsign", "--output", signature, data)
            return
        packet = self.gpg(*pinned, "--detach-sign", "--output", "-", data, text=False)
        with open(signature, "xb") as out:
            out.write(packet if binary else armor(packet))

    def close(self):
        runner.run(["gpgconf", "--homedir", self.home, "--kill", "all"], env=self.env)
        if self.link is not None:
            os.unlink(self.link)
            self.link = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
