"""Authenticode for the release tools: zel.exe's and the installer's
signatures made with the publisher's certificate, taken out of a file,
attached to another, and the one reading of who signed one.

A signature is a PKCS#7 SignedData. zel's signing makes exactly one
SignerInfo, whose only unsigned attribute may be a timestamp, and carries
the certificates of one chain; a signature from outside is taken only in
that form (one_signature), read from its DER by signeddata, with asn1crypto,
strictly, as no tool's printed layout is stable between versions. Whatever
in a SignedData its signer did not sign, anyone can add without the key: a
second, nested signature, another unsigned attribute, a certificate off the
signer's chain, a certificate revocation list, a "timestamp" that is not one
of this signature, parameters in an algorithm's name. Each is refused before
a tool sees it. Who signed is then decided from what is stable: the exit status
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
import calendar
import os
import time

from . import runner

# osslsigncode signs, takes out and attaches a signature of a file of a few hundred kilobytes in a second.
SECONDS = 120
SIGNATURE_LIMIT = 1 << 20


class Malformed(ValueError):
    """A signature that is not in the form zel's signing makes; str() says why."""


class Unsigned(Malformed):
    """A file that holds no signature at all."""


def _reader():
    """signeddata, the reader of signatures: imported where a signature is read, as it needs asn1crypto."""
    from . import signeddata
    return signeddata


def one_signature(der):
    """The signeddata.Signature of DER where it is the form zel's signing makes: one signer, whose only
    unsigned attribute is at most one timestamp of its signature, and the certificates of its chain (and
    its timestamp's) and nothing else; Malformed otherwise, saying what else it holds."""
    reader = _reader()
    try:
        return reader.Signature(der)
    except reader.Malformed as error:
        raise Malformed(str(error)) from None


def read_authority(path):
    """The certificates (read: signeddata's) of the PEM file PATH, as openssl takes them from -CAfile:
    Malformed where one does not read, or it holds none."""
    reader = _reader()
    try:
        return reader.read_authority(path)
    except reader.Malformed as error:
        raise Malformed(str(error)) from None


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
        for certificate in one_signature(der).certificates:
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
