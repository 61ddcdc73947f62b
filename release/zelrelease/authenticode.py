"""Authenticode for the release tools: zel.exe's and the installer's
signatures made with the publisher's certificate, taken out of a file,
attached to another, and the one reading of who signed one.

A signature is a PKCS#7 SignedData. zel's signing makes exactly one
SignerInfo, whose only unsigned attribute may be a timestamp, and carries
the certificates of one chain; a signature from outside is taken only in
that form (one_signature), read here from its DER, as no tool's printed
layout is stable between versions. Whatever in a SignedData its signer did
not sign, anyone can add without the key: a second, nested signature,
another unsigned attribute, a certificate off the signer's chain, a
certificate revocation list, a "timestamp" that is not one of this
signature, parameters in an algorithm's name. Each is refused before a tool
sees it. Who signed is then decided from what is stable: the exit status
of `osslsigncode verify` against the authority the user names, the
certificate the SignerInfo points at, taken out of the signature, its chain
verified by openssl to that authority, and its subject as openssl prints it.

A timestamp is taken only where an authority the user trusts for
timestamps vouches for it (`openssl ts -verify`): the code-signing
authority named, with the system's trusted roots, or the one named for
timestamps alone. Then its time stands for the signature's: once the
code-signing certificate has expired, a signature whose timestamp falls
within the certificate's validity is still the publisher's, its chain
verified at that time; one without, or with a timestamp that no one the
user trusts vouches for, is not.

Attaching is about bytes: osslsigncode writes the file with the signature
attached, and then verifies the chain against the certificates the
signature carries, which fails for a certificate given without its root;
so attach() takes the file it wrote where the signature taken back out of
it is the one given, whatever that verification said, and trust is left to
verify() with the authority the user names.
"""

import base64
import binascii
import contextlib
import calendar
import hashlib
import os
import re
import time

from . import runner

# osslsigncode signs, takes out and attaches a signature of a file of a few hundred kilobytes in a second.
SECONDS = 120
SIGNATURE_LIMIT = 1 << 20
_SIGNED_DATA = "1.2.840.113549.1.7.2"
_NESTED = "1.3.6.1.4.1.311.2.4.1"
# The unsigned attributes that a timestamp adds: RFC 3161's token, or the older countersignature.
_RFC3161, _COUNTERSIGNATURE = "1.3.6.1.4.1.311.3.3.1", "1.2.840.113549.1.9.6"
_TIMESTAMPS = {_RFC3161: "an RFC 3161 timestamp", _COUNTERSIGNATURE: "a countersignature"}
_TST_INFO = "1.2.840.113549.1.9.16.1.4"
_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
_DIGESTS = {"1.3.14.3.2.26": "sha1", "2.16.840.1.101.3.4.2.1": "sha256", "2.16.840.1.101.3.4.2.2": "sha384",
            "2.16.840.1.101.3.4.2.3": "sha512"}
_CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
_EXTENDED_KEY_USAGE = "2.5.29.37"


class Malformed(ValueError):
    """A signature that is not in the form zel's signing makes; str() says why."""


class Unsigned(Malformed):
    """A file that holds no signature at all."""


class _Unreadable(Malformed):
    """DER that does not read as the part expected; _reading says which part."""


# -- DER, as far as a signature needs it

class _Element:
    """A DER element of DATA, within its first LIMIT bytes (its parent's end): its tag, where it begins
    (its tag), where its content starts and ends."""

    def __init__(self, data, at=0, limit=None):
        limit = len(data) if limit is None else limit
        if at + 2 > limit:
            raise _Unreadable("DER cut short")
        self.data, self.begin, self.tag = data, at, data[at]
        if self.tag & 0x1F == 0x1F:
            raise _Unreadable("a DER tag of more than one byte")
        length, at = data[at + 1], at + 2
        if length & 0x80:
            count = length & 0x7F
            if count == 0 or count > 4 or at + count > limit:
                raise _Unreadable("a DER length that does not read")
            length, at = int.from_bytes(data[at:at + count], "big"), at + count
        if at + length > limit:
            raise _Unreadable("a DER element longer than the bytes that hold it")
        self.start, self.end = at, at + length

    @property
    def content(self):
        return self.data[self.start:self.end]

    @property
    def whole(self):
        return self.data[self.begin:self.end]

    def children(self):
        if not self.tag & 0x20:
            raise _Unreadable("a DER element with no elements inside where one with them belongs")
        found, at = [], self.start
        while at < self.end:
            found.append(_Element(self.data, at, self.end))
            at = found[-1].end
        return found

    def oid(self):
        content = self.content
        if self.tag != 0x06 or not content or content[-1] & 0x80:
            raise _Unreadable("an object identifier expected")
        parts, value = [], 0
        for byte in content:
            value = (value << 7) | (byte & 0x7F)
            if not byte & 0x80:
                parts.append(value)
                value = 0
        first = min(parts[0] // 40, 2)
        return ".".join(str(part) for part in [first, parts[0] - 40 * first] + parts[1:])


def _whole(data):
    """The one DER element that DATA is, with nothing after it."""
    element = _Element(data)
    if element.end != len(data):
        raise _Unreadable("bytes after a DER element")
    return element


_OPTIONAL = 0x100
_ANY_TIME = 0x200  # in a shape: a UTCTime or a GeneralizedTime


def _fields(element, shape, what):
    """ELEMENT's elements by SHAPE, a tuple of tags in their order, where a tag | _OPTIONAL may be left out
    (None in its place); Malformed, saying not WHAT, where they are any others."""
    children, found = element.children(), []
    for tag in shape:
        if children and (children[0].tag == tag & 0xFF or tag & _ANY_TIME and children[0].tag in _TIME_FORMS):
            found.append(children.pop(0))
        elif tag & _OPTIONAL:
            found.append(None)
        else:
            raise _Unreadable("not " + what)
    if children:
        raise _Unreadable("not " + what)
    return found


@contextlib.contextmanager
def _reading(why):
    """Outside bytes are read within: where they do not read as the part expected, Malformed saying WHY,
    whatever went wrong; a Malformed that says what the part holds, as it said."""
    try:
        yield
    except _Unreadable:
        raise Malformed(why) from None
    except Malformed:
        raise
    except (IndexError, ValueError, TypeError):
        raise Malformed(why) from None


def _algorithm(element):
    """The OID of the AlgorithmIdentifier ELEMENT, which an algorithm zel's signing uses names with
    no parameters, or NULL ones: any other would be bytes that no one signed."""
    kind, *parameters = element.children()
    if [each.whole for each in parameters] not in ([], [b"\x05\x00"]):
        raise Malformed("it names an algorithm with parameters, which zel's signing never writes")
    return kind.oid()


def _digest(algorithm, data):
    if algorithm not in _DIGESTS:
        raise Malformed("a digest algorithm %s, which zel's signing never uses" % algorithm)
    return hashlib.new(_DIGESTS[algorithm], data).digest()


_TIME_FORMS = {0x17: (re.compile(rb"(\d{12})Z"), "%y%m%d%H%M%S"),
               0x18: (re.compile(rb"(\d{14})(?:\.\d*[1-9])?Z"), "%Y%m%d%H%M%S")}


def _time(element):
    """The UTCTime or GeneralizedTime ELEMENT, in UTC as DER has it, as seconds since the epoch."""
    form = _TIME_FORMS.get(element.tag)
    match = form and form[0].fullmatch(element.content)
    if not match:
        raise _Unreadable("a time that does not read")
    return calendar.timegm(time.strptime(match.group(1).decode("ascii"), form[1]))


class _Certificate:
    """An X.509 certificate's DER, and the DER of its serial, issuer, subject and its extensions ([3],
    or None); when it is valid, from START to END (seconds since the epoch)."""

    def __init__(self, element):
        tbs, _, _ = _fields(element, (0x30, 0x30, 0x03), "a certificate")
        fields = tbs.children()
        fields = fields[1:] if fields and fields[0].tag == 0xA0 else fields
        if len(fields) < 6 or [field.tag for field in fields[:6]] != [0x02, 0x30, 0x30, 0x30, 0x30, 0x30]:
            raise _Unreadable("a certificate that does not read")
        self.der = element.whole
        self.serial, self.issuer, self.subject = fields[0].whole, fields[2].whole, fields[4].whole
        self.extensions = next((field for field in fields[6:] if field.tag == 0xA3), None)
        self.start, self.end = (_time(each) for each in _fields(fields[3], (_ANY_TIME, _ANY_TIME), "a validity"))


class _SignerInfo:
    """A SignerInfo: the issuer and serial of the certificate it names, its digest algorithm, signed
    attributes ([0], or None), signature value, and its unsigned attributes: (OID, [values])."""

    def __init__(self, element):
        what = "a PKCS#7 SignerInfo"
        version, names, digest, self.signed, algorithm, value, unsigned = _fields(
            element, (0x02, 0x30, 0x30, 0xA0 | _OPTIONAL, 0x30, 0x04, 0xA1 | _OPTIONAL), what)
        issuer, serial = _fields(names, (0x30, 0x02), what)
        if version.content != b"\x01":  # of a signer named by issuer and serial
            raise _Unreadable("not " + what)
        self.issuer, self.serial = issuer.whole, serial.whole
        self.digest = _algorithm(digest)
        _algorithm(algorithm)
        self.value = value.content
        self.unsigned = [_attribute(attribute) for attribute in unsigned.children()] if unsigned else []

    def signed_attribute(self, oid):
        values = [values for kind, values in map(_attribute, self.signed.children() if self.signed else [])
                  if kind == oid]
        if len(values) != 1 or len(values[0]) != 1:
            raise _Unreadable("not a PKCS#7 SignerInfo")
        return values[0][0]


def _attribute(element):
    kind, values = _fields(element, (0x06, 0x31), "an attribute")
    return kind.oid(), values.children()


class _SignedData:
    """A ContentInfo of PKCS#7 SignedData: the type and content ([0], or None) of what it signs, the
    certificates it carries (each read), its revocation lists ([1], or None), and its SignerInfos."""

    def __init__(self, element):
        what = "a PKCS#7 SignedData"
        kind, explicit = _fields(element, (0x06, 0xA0), what)
        if kind.oid() != _SIGNED_DATA:
            raise _Unreadable("not " + what)
        body, = _fields(explicit, (0x30,), what)
        version, algorithms, content, certificates, self.crls, signers = _fields(
            body, (0x02, 0x31, 0x30, 0xA0 | _OPTIONAL, 0xA1 | _OPTIONAL, 0x31), what)
        if version.content not in (b"\x01", b"\x03"):
            raise _Unreadable("not " + what)
        kind, self.content = _fields(content, (0x06, 0xA0 | _OPTIONAL), what)
        self.kind = kind.oid()
        self.certificates = [_Certificate(each) for each in certificates.children()] if certificates else []
        self.signers = [_SignerInfo(each) for each in signers.children()]
        # The digest algorithms: those its signers use, once each, and nothing else.
        if sorted(_algorithm(each) for each in algorithms.children()) != sorted(
                {signer.digest for signer in self.signers}):
            raise Malformed("it lists digest algorithms other than its signer's, which zel's signing never does")


# -- the form zel's signing makes

def _one_chain(certificates, signers, who, repeats=False):
    """Malformed unless CERTIFICATES are the chains from SIGNERS ((issuer, serial) each) and nothing
    more: the certificate a signer names, then the one whose subject is its issuer, and so on, to one
    that is its own issuer or whose issuer is not carried; each subject once. REPEATS: the same bytes
    may come again (a timestamping authority may send its own certificate twice). WHO: it, or its
    timestamp."""
    if repeats:
        certificates = list({certificate.der: certificate for certificate in certificates}.values())
    if len({certificate.subject for certificate in certificates}) != len(certificates):
        raise Malformed(f"{who} carries two certificates of one subject")
    on = set()
    for issuer, serial in signers:
        named = [each for each in certificates if (each.issuer, each.serial) == (issuer, serial)]
        if len(named) != 1:
            raise Malformed(f"{who} carries two certificates its signer names" if named else
                            f"{who} does not carry the certificate of its signer")
        certificate = named[0]
        while certificate is not None and certificate.der not in on:
            on.add(certificate.der)
            certificate = next((each for each in certificates if each.subject == certificate.issuer), None)
    if len(on) != len(certificates):
        raise Malformed(f"{who} carries a certificate off its signer's chain")


class Timestamp:
    """A signature's timestamp, read: its KIND (the unsigned attribute's OID), the DER of its TOKEN (an RFC
    3161 token's SignedData; None for a countersignature), IMPRINT (the digest of the signature's value it
    stamps, hex), its TIME (an RFC 3161 token's, seconds since the epoch; None for a countersignature),
    SIGNER (the issuer and serial of the certificate of its authority: a countersignature's rides with
    the signature's own certificates) and the CERTIFICATES (read) that an RFC 3161 token carries itself."""

    def __init__(self, kind, token, imprint, when, signer, certificates):
        self.kind, self.token, self.imprint, self.time = kind, token, imprint, when
        self.signer, self.certificates = signer, certificates

    @property
    def countersignature(self):
        return self.kind == _COUNTERSIGNATURE

    def authority(self):
        """The certificate (read) of the authority that signed an RFC 3161 token."""
        return next(each for each in self.certificates if (each.issuer, each.serial) == self.signer)


def _timestamp(kind, value, signer):
    """The Timestamp of VALUE (of the unsigned attribute KIND) of SIGNER; Malformed unless it reads as that
    kind and is a timestamp of SIGNER's signature value, with nothing in it that its authority did not
    sign."""
    token = None
    with _reading("its timestamp does not read as %s" % _TIMESTAMPS[kind]):
        if kind == _COUNTERSIGNATURE:
            counter = _SignerInfo(value)
            stamped, imprint, inner, when = counter.digest, counter.signed_attribute(_MESSAGE_DIGEST), counter, None
        else:
            token = _SignedData(value)
            if token.kind != _TST_INFO or token.content is None or len(token.signers) != 1:
                raise _Unreadable("not a timestamp")
            octets, = _fields(token.content, (0x04,), "a timestamp")
            info = _whole(octets.content).children()  # TSTInfo: version, policy, messageImprint, serial, genTime
            if len(info) < 5 or info[0].tag != 0x02 or not info[1].oid() or info[3].tag != 0x02 \
                    or info[4].tag != 0x18:
                raise _Unreadable("not a timestamp")
            algorithm, imprint = _fields(info[2], (0x30, 0x04), "a timestamp")
            stamped, inner, when = _algorithm(algorithm), token.signers[0], _time(info[4])
        if imprint.tag != 0x04:
            raise _Unreadable("not a timestamp")
        digest = _digest(stamped, signer.value)
        matches = digest == imprint.content
    if not matches:
        raise Malformed("its timestamp is not a timestamp of its signature")
    if inner.unsigned:
        raise Malformed("its timestamp carries an unsigned attribute, which zel's signing never adds")
    if kind == _COUNTERSIGNATURE:  # its certificates ride with the signature's own
        return Timestamp(kind, None, digest.hex(), None, (inner.issuer, inner.serial), [])
    if token.crls is not None:
        raise Malformed("its timestamp carries a certificate revocation list, which zel's signing never adds")
    _one_chain(token.certificates, [(inner.issuer, inner.serial)], "its timestamp", repeats=True)
    return Timestamp(kind, value.whole, digest.hex(), when, (inner.issuer, inner.serial), token.certificates)


def _for_code_signing(certificate):
    """Whether CERTIFICATE (read) has an extended key usage that names code signing."""
    if certificate.extensions is None:
        return False
    extensions, = _fields(certificate.extensions, (0x30,), "a certificate's extensions")
    for extension in extensions.children():
        parts = extension.children()
        if parts[0].oid() == _EXTENDED_KEY_USAGE:
            if parts[-1].tag != 0x04:
                raise _Unreadable("an extension that does not read")
            return _CODE_SIGNING in [usage.oid() for usage in _whole(parts[-1].content).children()]
    return False


class Signature:
    """A signature in the form zel's signing makes, read from its DER (one_signature): the certificates
    it carries (DER each, and carried: read), the issuer and serial its one signer names and that
    signer's certificate (read), whether that certificate is for code signing, its unsigned attributes
    (OID and number of values), its timestamp (a Timestamp, or None) and the certificates its timestamp
    carries (read)."""

    def __init__(self, der):
        self.der = der
        with _reading("not a signature's DER"):
            data = _SignedData(_whole(der))
        if len(data.signers) != 1:
            raise Malformed("%d signers, where zel's signing makes one" % len(data.signers))
        signer = data.signers[0]
        self.issuer, self.serial = signer.issuer, signer.serial
        self.certificates = [certificate.der for certificate in data.certificates]
        self.unsigned = [(kind, len(values)) for kind, values in signer.unsigned]
        for kind, count in self.unsigned:
            if kind == _NESTED:
                raise Malformed("it holds a second, nested signature, where zel's signing makes one")
            if kind not in _TIMESTAMPS:
                raise Malformed("it carries an unsigned attribute %s, which zel's signing never adds" % kind)
            if count != 1:
                raise Malformed("%s of %d values" % (_TIMESTAMPS[kind], count))
        if len(self.unsigned) > 1:
            raise Malformed("it holds %d timestamps, where zel's signing asks for one" % len(self.unsigned))
        if data.crls is not None:
            raise Malformed("it carries a certificate revocation list, which zel's signing never adds")
        signers, self.timestamp_certificates, self.timestamp = [(signer.issuer, signer.serial)], [], None
        for kind, (value,) in signer.unsigned:
            self.timestamp = _timestamp(kind, value, signer)
            self.timestamp_certificates = self.timestamp.certificates
            signers += [self.timestamp.signer] if self.timestamp.countersignature else []
        _one_chain(data.certificates, signers, "it")
        self.signer = next(certificate for certificate in data.certificates
                           if (certificate.issuer, certificate.serial) == signers[0])
        self.carried = data.certificates
        with _reading("its signer's certificate does not read"):
            self.for_code_signing = _for_code_signing(self.signer)


def one_signature(der):
    """The Signature of DER where it is the form zel's signing makes: one signer, whose only unsigned
    attribute is at most one timestamp of its signature, and the certificates of its chain (and its
    timestamp's) and nothing else; Malformed otherwise, saying what else it holds."""
    return Signature(der)


_PEM_CERTIFICATE = re.compile(rb"-----BEGIN (CERTIFICATE|X509 CERTIFICATE|TRUSTED CERTIFICATE)-----"
                              rb"([^-]*)-----END \1-----")


def read_authority(path):
    """The certificates (read) of the PEM file PATH, as openssl takes them from -CAfile: Malformed where
    one does not read, or it holds none."""
    with open(path, "rb") as file:
        text = file.read(16 << 20)
    found = []
    with _reading("the authority named does not read as PEM certificates"):
        for _, body in _PEM_CERTIFICATE.findall(text):
            der = base64.b64decode(b"".join(body.split()), validate=True)
            found.append(_Certificate(_Element(der)))  # a trusted one has its trust settings after it
    if not found:
        raise Malformed("the authority named holds no PEM certificate")
    return found


# -- the tools

def _pem(der, kind="PKCS7"):
    text = base64.b64encode(der).decode("ascii")
    return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (
        kind, "\n".join(text[i:i + 64] for i in range(0, len(text), 64)), kind)).encode("ascii")


def _der_of_pem(data):
    lines = data.decode("ascii", "replace").strip().splitlines()
    if len(lines) < 3 or not lines[0].startswith("-----BEGIN ") or not lines[-1].startswith("-----END "):
        raise Malformed("osslsigncode did not write a PEM signature")
    try:
        return base64.b64decode("".join(lines[1:-1]), validate=True)
    except binascii.Error:
        raise Malformed("osslsigncode did not write a PEM signature") from None


def _tool(argv, scratch, env):
    """A tool handed a file from outside: bounded in time and in what it writes, in SCRATCH."""
    return runner.run(argv, env=env, timeout=SECONDS, budget=runner.Budget(str(scratch), 64 << 20, 256 << 20, 1000))


def check_key(certificate, key, env=None):
    """Failed unless the private KEY is the one of CERTIFICATE's public key (both PEM files)."""
    public = []
    for argv in (["openssl", "x509", "-noout", "-pubkey", "-in", certificate],
                 ["openssl", "pkey", "-pubout", "-in", key]):
        result = runner.run(argv, env=env, timeout=SECONDS)
        public.append(result.output if result.status == 0 else None)
    if None in public or public[0] != public[1]:
        raise runner.Failed(f"--authenticode-key {key} is not the private key of --authenticode-cert {certificate}"
                            " (or one of them is not PEM)")


def start_of(certificate, env=None):
    """CERTIFICATE's notBefore (a PEM file), as seconds since the epoch."""
    start = runner.checked(["openssl", "x509", "-noout", "-startdate", "-in", certificate], env=env).strip()
    try:
        return calendar.timegm(time.strptime(start, "notBefore=%b %d %H:%M:%S %Y GMT"))
    except ValueError:
        raise runner.Failed(f"--authenticode-cert: openssl gives no start date for {certificate}") from None


def sign(certificate, key, when, unsigned, signed, timestamp_url=None, env=None):
    """Signs UNSIGNED into SIGNED with the certificate chain CERTIFICATE and its KEY: SHA-256, the
    signing time WHEN, and where TIMESTAMP_URL is given, an RFC 3161 timestamp from that authority."""
    argv = ["osslsigncode", "sign", "-certs", certificate, "-key", key, "-h", "sha256", "-time", when]
    if timestamp_url:
        argv += ["-ts", timestamp_url]
    runner.checked(argv + ["-in", unsigned, "-out", signed], env=env, timeout=SECONDS)


def extract(path, scratch, env=None):
    """The DER of the one signature of the file PATH (from outside), as zel's signing makes one;
    Malformed where it holds none, or another form."""
    pem = os.path.join(scratch, os.path.basename(path) + ".signature.pem")
    if os.path.exists(pem):
        os.unlink(pem)
    # PEM: older osslsigncode writes a PE file's DER signature with its WIN_CERTIFICATE header.
    result = _tool(["osslsigncode", "extract-signature", "-pem", "-in", path, "-out", pem], scratch, env)
    if result.status != 0 or not os.path.isfile(pem):
        raise Unsigned("holds no Authenticode signature that osslsigncode can take out")
    with open(pem, "rb") as file:
        data = file.read(2 * SIGNATURE_LIMIT)
    der = _der_of_pem(data)
    one_signature(der)
    return der


def attach(der, unsigned, signed, scratch, env=None):
    """SIGNED: the file UNSIGNED with the signature DER attached, as osslsigncode attaches it;
    Malformed where it cannot be (another file's kind, another file's signature)."""
    sigin = os.path.join(scratch, os.path.basename(signed) + ".attached.pem")
    with open(sigin, "wb") as out:
        out.write(_pem(der))
    carried = os.path.join(scratch, os.path.basename(signed) + ".carried.pem")
    with open(carried, "wb") as out:
        for certificate in Signature(der).certificates:
            out.write(_pem(certificate, "CERTIFICATE"))
    # Its status says whether the chain verified against the certificates carried: not ours to ask.
    _tool(["osslsigncode", "attach-signature", "-sigin", sigin, "-CAfile", carried, "-in", unsigned,
           "-out", signed], scratch, env)
    if not os.path.isfile(signed):
        raise Malformed("osslsigncode could not attach it to the file built here")
    try:
        attached = extract(signed, scratch, env)
    except Malformed:
        attached = None
    if attached != der:
        raise Malformed("osslsigncode could not attach it to the file built here whole")


class Verdict:
    """Who signed: subject (openssl's form, /CN=.../O=...) of a certificate that chains to the authority
    named, and TIMESTAMP, (its authority's subject, its time in seconds since the epoch) where one that
    the user trusts vouches for it, else None; or subject None and why not."""

    def __init__(self, subject, why=None, timestamp=None):
        self.subject = subject
        self.why = why
        self.timestamp = timestamp

    def __bool__(self):
        return self.subject is not None


# The system's trusted roots (Debian's ca-certificates), which vouch for timestamps with the authority
# named: a publisher's timestamping authority is most often a public one.
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def timestamp_anchors(authority, timestamp_authority, scratch):
    """The certificates that vouch for a timestamp: TIMESTAMP_AUTHORITY's alone where the user names one
    (a PEM file), else AUTHORITY's and the system's trusted roots; written as one PEM file in SCRATCH,
    whose path is given, with them read. Malformed where a file named does not read."""
    named = [timestamp_authority] if timestamp_authority else [authority]
    found = [certificate for path in named for certificate in read_authority(path)]
    if not timestamp_authority and os.path.isfile(SYSTEM_ROOTS):
        try:
            found += read_authority(SYSTEM_ROOTS)
        except Malformed:
            pass  # a trusted root that does not read here vouches for nothing here
    path = os.path.join(scratch, "timestamp-anchors.pem")
    with open(path, "wb") as out:
        for certificate in found:
            out.write(_pem(certificate.der, "CERTIFICATE"))
    return path, found


def date(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def _subject(der, scratch, env):
    """The subject of the certificate DER, as openssl prints it (/CN=.../O=...)."""
    path = os.path.join(scratch, "subject.pem")
    with open(path, "wb") as out:
        out.write(_pem(der, "CERTIFICATE"))
    subject = runner.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "compat", "-in", path],
                         env=env, timeout=SECONDS).output.decode("utf-8", "replace").strip()
    return subject[len("subject="):] if subject.startswith("subject=") else subject


def _not_vouched(stamp, anchors, scratch, env):
    """Why no certificate of the file ANCHORS vouches for the Timestamp STAMP at its time, or None:
    openssl verifies the token's signature, its imprint of the signature and its authority's chain."""
    if stamp.countersignature:
        return ("its timestamp is a countersignature, the older form, which zel's signing never makes and whose"
                " authority the check cannot verify")
    with open(os.path.join(scratch, "timestamp.der"), "wb") as out:
        out.write(stamp.token)
    # Named from SCRATCH, its folder: openssl ts takes a path for its untrusted certificates to be a list
    # of them, cut at each space.
    argv = ["openssl", "ts", "-verify", "-token_in", "-in", "timestamp.der", "-digest", stamp.imprint, "-CAfile",
            os.path.relpath(anchors, scratch), "-attime", str(stamp.time)]
    if stamp.certificates:
        with open(os.path.join(scratch, "timestamp-carried.pem"), "wb") as out:
            for certificate in stamp.certificates:
                out.write(_pem(certificate.der, "CERTIFICATE"))
        argv += ["-untrusted", "timestamp-carried.pem"]
    if runner.run(argv, env=env, cwd=scratch, timeout=SECONDS).status == 0:
        return None
    return ("no authority you trust for timestamps vouches for its timestamp, %s by %s (name one with"
            " --timestamp-ca)" % (date(stamp.time), _subject(stamp.authority().der, scratch, env)))


def verify(path, authority, scratch, env=None, timestamp_authority=None, now=None):
    """Whether the file PATH's one signature verifies over it and was made by a code-signing certificate
    that chains to AUTHORITY (a PEM file of the certificates the user trusts), at NOW (seconds since the
    epoch; the clock's where not given), or where its certificate is not valid then, at the time of a
    timestamp within its validity that an authority of timestamp_anchors() vouches for: a Verdict. A
    timestamp that none vouches for fails it, whatever the time."""
    now = int(time.time() if now is None else now)
    # In UTC: osslsigncode 2.5 reads a certificate's times in the local time zone.
    env = dict(os.environ if env is None else env, TZ="UTC")
    try:
        signature = one_signature(extract(path, scratch, env))
        trusted = read_authority(authority)
        anchors, stamp_trusted = timestamp_anchors(authority, timestamp_authority, scratch)
    except Malformed as error:
        return Verdict(None, str(error))
    except OSError as error:
        return Verdict(None, "the authority named cannot be read: %s" % (error.strerror or error))
    if not signature.for_code_signing:
        return Verdict(None, "its signer's certificate is not for code signing")
    # openssl takes a certificate of a trusted subject from the authority, never the signature's:
    # a carried one of that subject would be examined by no one, unless it is the authority's own.
    subjects = {}
    for certificate in trusted + stamp_trusted:
        subjects.setdefault(certificate.subject, set()).add(certificate.der)
    for certificate in signature.carried + signature.timestamp_certificates:
        if certificate.der not in subjects.get(certificate.subject, {certificate.der}):
            return Verdict(None, "it carries a certificate in the name of the authority named, other than the"
                                 " authority's")
    stamp = signature.timestamp
    why = stamp and _not_vouched(stamp, anchors, scratch, env)
    if why:
        return Verdict(None, why)
    certificate = signature.signer
    at = now
    if not certificate.start <= now <= certificate.end:
        lapsed = ("expired on %s" % date(certificate.end) if now > certificate.end
                  else "is valid only from %s" % date(certificate.start))
        if stamp is None:
            return Verdict(None, "its code-signing certificate %s, and the signature has no timestamp to show it"
                                 " was made before" % lapsed)
        if not certificate.start <= stamp.time <= certificate.end:
            return Verdict(None, "its code-signing certificate %s, and its timestamp, %s, is outside the"
                                 " certificate's validity" % (lapsed, date(stamp.time)))
        at = stamp.time
    checked = _tool(["osslsigncode", "verify", "-CAfile", authority, "-TSA-CAfile", anchors, "-time", str(now),
                     "-in", path], scratch, env)
    if checked.status != 0:
        return Verdict(None, "it does not verify over the file with a chain to the authority named"
                             " (osslsigncode verify)")
    signer_pem = os.path.join(scratch, "signer.pem")
    carried = os.path.join(scratch, "carried.pem")
    with open(signer_pem, "wb") as out:
        out.write(_pem(certificate.der, "CERTIFICATE"))
    with open(carried, "wb") as out:
        for each in signature.certificates:
            out.write(_pem(each, "CERTIFICATE"))
    # The chain again, by openssl alone, at the time the signature stands for. The certificates carried
    # are one chain from the signer, each the only one of its subject, and none of a trusted subject but
    # the trusted one: the chain that verifies from the signer takes each.
    chained = runner.run(["openssl", "verify", "-attime", str(at), "-CAfile", authority, "-untrusted", carried,
                          signer_pem], env=env, timeout=SECONDS)
    if chained.status != 0:
        return Verdict(None, "its signer's certificate does not chain to the authority named (openssl verify)")
    timestamp = (_subject(stamp.authority().der, scratch, env), stamp.time) if stamp else None
    return Verdict(_subject(certificate.der, scratch, env), timestamp=timestamp)
