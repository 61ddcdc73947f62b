"""The PKCS#7 SignedData of an Authenticode signature, read with asn1crypto,
strictly, and held to the form zel's signing makes.

asn1crypto reads DER, but also what BER allows (a length in more bytes
than it needs, one left open, a string in pieces), which another reader
downstream (osslsigncode, openssl) may read otherwise: every element of a
signature, and of what it holds in an OCTET STRING that is read here, must
be as DER writes it (_strict). On asn1crypto's objects stand zel's own
rules, each once: one signer (Signature), named by issuer and serial; no
parameters in an algorithm's name (_without_parameters); the digest
algorithms its signer's alone (_SignedData); at most one unsigned
attribute, a timestamp of this very signature (_timestamp); no revocation
list; the certificates of one chain from its signer and its timestamp's
and nothing else (_one_chain). Whatever else anyone adds without the key
is Malformed, saying what it is.

Only the commands that read a signature need asn1crypto (Debian 12's
python3-asn1crypto, in needs.py): authenticode imports this module where
it reads one, so that the quick check without --authenticode-ca needs
python3 and gpgv alone.
"""

import base64
import contextlib
import hashlib
import re

from asn1crypto import cms, core, parser, tsp, x509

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


class _Unreadable(Malformed):
    """DER that does not read as the part expected; _reading says which part."""


# -- DER, read by asn1crypto, strictly

def _strict(der):
    """Malformed unless DER is one element written as DER writes it, and so is every element within it:
    its length definite and in the fewest bytes, a string in one piece. asn1crypto reads what BER allows
    too, which another reader downstream (osslsigncode, openssl) may read otherwise."""
    pending = [der]
    while pending:
        part, at = pending.pop(), 0
        while at < len(part):
            class_, method, tag, header, contents, trailer = parser.parse(part[at:] if at else part)
            size = len(header) + len(contents) + len(trailer)
            if trailer or parser.emit(class_, method, tag, contents) != part[at:at + size]:
                raise _Unreadable("a length that DER writes otherwise")
            if method == 1:
                if class_ == 0 and tag not in (16, 17):  # a universal string, in pieces
                    raise _Unreadable("a string in pieces")
                pending.append(contents)
            at += size
            if part is der and at < len(der):
                raise _Unreadable("bytes after a DER element")


def _load(kind, der, within=False):
    """DER, strict, as the asn1crypto type KIND, each part parsed where it is used; WITHIN, where DER is
    an element of DER that _load has read, and so held to DER's form already."""
    if not within:
        _strict(der)
    return kind.load(der, strict=True)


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
    except (IndexError, KeyError, ValueError, TypeError, OverflowError):
        raise Malformed(why) from None


# An algorithm and an attribute, their values read as they are: asn1crypto's own classes would read the
# values as the OID says, and fail on any other, which says less than the rules below.
class _Algorithm(core.Sequence):
    _fields = [("algorithm", core.ObjectIdentifier), ("parameters", core.Any, {"optional": True})]


class _Values(core.SetOf):
    _child_spec = core.Any


class _Attribute(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("values", _Values)]


class _Attributes(core.SetOf):
    _child_spec = _Attribute


def _attributes(attributes):
    """[(OID, [values, as asn1crypto's Any])] of the signed or unsigned ATTRIBUTES of a SignerInfo."""
    if isinstance(attributes, core.Void):
        return []
    return [(each["type"].dotted, list(each["values"])) for each in _Attributes.load(attributes.untag().dump())]


def _without_parameters(algorithm):
    """The OID of the AlgorithmIdentifier ALGORITHM, which an algorithm zel's signing uses names with no
    parameters, or NULL ones: any other would be bytes that no one signed."""
    read = _Algorithm.load(algorithm.dump())
    if read["parameters"].dump() not in (b"", b"\x05\x00"):
        raise Malformed("it names an algorithm with parameters, which zel's signing never writes")
    return read["algorithm"].dotted


def _digest(algorithm, data):
    if algorithm not in _DIGESTS:
        raise Malformed("a digest algorithm %s, which zel's signing never uses" % algorithm)
    return hashlib.new(_DIGESTS[algorithm], data).digest()


class _Certificate:
    """An X.509 certificate (asn1crypto's), with its DER, the DER of its serial, issuer and subject, and
    when it is valid, from START to END (seconds since the epoch)."""

    def __init__(self, certificate):
        tbs = certificate["tbs_certificate"]
        self.value = certificate
        self.der = certificate.dump()
        self.serial, self.issuer, self.subject = (tbs[field].dump() for field in ("serial_number", "issuer",
                                                                                  "subject"))
        validity = tbs["validity"]
        self.start, self.end = (int(validity[field].native.timestamp()) for field in ("not_before", "not_after"))

    def for_code_signing(self):
        """Whether it has an extended key usage that names code signing."""
        for extension in self.value["tbs_certificate"]["extensions"]:
            if extension["extn_id"].dotted == _EXTENDED_KEY_USAGE:
                usages = _load(x509.ExtKeyUsageSyntax, extension["extn_value"].contents)
                return _CODE_SIGNING in [usage.dotted for usage in usages]
        return False


class _SignerInfo:
    """A SignerInfo (asn1crypto's), named by the issuer and serial of its certificate (DER each), its
    digest algorithm, its signature VALUE, and its unsigned attributes: (OID, [values])."""

    def __init__(self, info):
        if info["version"].native != "v1" or info["sid"].name != "issuer_and_serial_number":
            raise _Unreadable("a SignerInfo named otherwise than by its certificate's issuer and serial")
        named = info["sid"].chosen
        self.info = info
        self.issuer, self.serial = named["issuer"].dump(), named["serial_number"].dump()
        self.digest = _without_parameters(info["digest_algorithm"])
        _without_parameters(info["signature_algorithm"])
        self.value = info["signature"].native
        self.unsigned = _attributes(info["unsigned_attrs"])

    def signed_attribute(self, oid):
        """The one value (asn1crypto's Any) of the signed attribute OID."""
        values = [values for kind, values in _attributes(self.info["signed_attrs"]) if kind == oid]
        if len(values) != 1 or len(values[0]) != 1:
            raise _Unreadable("a SignerInfo without its one signed attribute of that kind")
        return values[0][0]


class _SignedData:
    """A ContentInfo of PKCS#7 SignedData (asn1crypto's): the type (OID) and content of what it signs, the
    certificates it carries (each read), whether it carries revocation lists, and its SignerInfos."""

    def __init__(self, der, within=False):
        info = _load(cms.ContentInfo, der, within)
        if info["content_type"].dotted != _SIGNED_DATA:
            raise _Unreadable("not a SignedData")
        data = info["content"]
        if data["version"].native not in ("v1", "v3"):
            raise _Unreadable("a SignedData of another version")
        self.kind = data["encap_content_info"]["content_type"].dotted
        self.content = data["encap_content_info"]["content"]
        carried = data["certificates"]
        if carried and any(each.name != "certificate" for each in carried):
            raise _Unreadable("a certificate of another kind than X.509's")
        self.certificates = [_Certificate(each.chosen) for each in carried] if carried else []
        self.crls = None if isinstance(data["crls"], core.Void) else data["crls"]
        self.signers = [_SignerInfo(each) for each in data["signer_infos"]]
        # The digest algorithms: those its signers use, once each, and nothing else.
        if sorted(_without_parameters(each) for each in data["digest_algorithms"]) != sorted(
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
        raw = value.dump()
        if kind == _COUNTERSIGNATURE:
            inner = _SignerInfo(_load(cms.SignerInfo, raw, within=True))
            imprint = inner.signed_attribute(_MESSAGE_DIGEST).parse(core.OctetString).native
            stamped, when = inner.digest, None
        else:
            token = _SignedData(raw, within=True)
            if token.kind != _TST_INFO or isinstance(token.content, core.Void) or len(token.signers) != 1:
                raise _Unreadable("not a timestamp")
            info = _load(tsp.TSTInfo, token.content.contents)
            if info["version"].native != "v1":
                raise _Unreadable("not a timestamp")
            stamped = _without_parameters(info["message_imprint"]["hash_algorithm"])
            imprint, inner = info["message_imprint"]["hashed_message"].native, token.signers[0]
            when = int(info["gen_time"].native.timestamp())
        digest = _digest(stamped, signer.value)
        matches = digest == imprint
    if not matches:
        raise Malformed("its timestamp is not a timestamp of its signature")
    if inner.unsigned:
        raise Malformed("its timestamp carries an unsigned attribute, which zel's signing never adds")
    if kind == _COUNTERSIGNATURE:  # its certificates ride with the signature's own
        return Timestamp(kind, None, digest.hex(), None, (inner.issuer, inner.serial), [])
    if token.crls is not None:
        raise Malformed("its timestamp carries a certificate revocation list, which zel's signing never adds")
    _one_chain(token.certificates, [(inner.issuer, inner.serial)], "its timestamp", repeats=True)
    return Timestamp(kind, raw, digest.hex(), when, (inner.issuer, inner.serial), token.certificates)


class Signature:
    """A signature in the form zel's signing makes, read from its DER (one_signature): the certificates
    it carries (DER each, and carried: read), the issuer and serial its one signer names and that
    signer's certificate (read), whether that certificate is for code signing, its unsigned attributes
    (OID and number of values), its timestamp (a Timestamp, or None) and the certificates its timestamp
    carries (read)."""

    def __init__(self, der):
        self.der = der
        with _reading("not a signature's DER"):
            data = _SignedData(der)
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
            self.for_code_signing = self.signer.for_code_signing()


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
            # A trusted one has its trust settings after it.
            found.append(_Certificate(_load(x509.Certificate, der[:parser.peek(der)])))
    if not found:
        raise Malformed("the authority named holds no PEM certificate")
    return found
