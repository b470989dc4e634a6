#!/usr/bin/env python3
"""Rebuilds the table of signatures whose algorithm label does not fit the
key or the signed part: X.509 certificates and CRLs, and OpenPGP key
signatures and a signed message. Run from this folder: python3 make_sigalg.py

X.509: an RSA CA and a DSA CA (Python's cryptography, Debian's
python3-cryptography) issue a leaf each and a CRL that lists it. Each case
takes a good certificate or CRL, writes the signature algorithm inside the
signed part (the TBS `signature` field) and outside it
(`signatureAlgorithm`) as chosen, and signs the TBS again with the CA's key
in the way chosen, so that only the labels differ from a good object.
OpenSSL's verdict: `openssl verify -x509_strict` with the CA trusted for a
certificate, and with `-crl_check` and the case's CRL over the CA's good
leaf for a CRL (a CRL OpenSSL takes says "certificate revoked").

OpenPGP: an RSA key and a DSA key (version 4, made here from cryptography's
numbers) each with a user ID and a good self-signature; each case adds one
signature over a user ID whose public-key or hash algorithm field does not
fit what signed it. GnuPG's verdict (temporary GNUPGHOME) is its
`--check-sigs` letter for that signature ("!" good, "-" bad, "%" error,
"?" no key), or for the message the status of `--verify`.

cases.txt: kind|name|files|peer|expect|what|differs
  kind      cert, crl, pgp or message
  files     the case's files, space-separated (the issuer or ring first)
  peer      OpenSSL's "ok" or error number, or GnuPG's letter or status
            ("none": gpg kept no such signature, or read no message)
  expect    valid, invalid (checked and not valid) or unsupported (not
            valid, its algorithm not verified here)
  differs   empty where the peer's verdict is ours, otherwise why not
"""
import datetime
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, padding, rsa, utils
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "pki", "data"))
from fixture_tools import read, write  # noqa: E402

WORK = tempfile.mkdtemp()
START = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
END = datetime.datetime(2049, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc)
ROWS = []

# ---- algorithm identifiers, as encoded ----
SHA256_RSA = bytes.fromhex("06092A864886F70D01010B")
SHA1_RSA = bytes.fromhex("06092A864886F70D010105")
DSA_SHA256 = bytes.fromhex("060960864801650304030 2".replace(" ", ""))
DSA_SHA1 = bytes.fromhex("06072A8648CE380403")
OIW_DSA_SHA1 = bytes.fromhex("06052B0E03021B")
ECDSA_SHA256 = bytes.fromhex("06082A8648CE3D040302")
NULL = bytes.fromhex("0500")


def alg(oid, params=b""):
    return read(bytes([0x30, len(oid) + len(params)]) + oid + params)[0]


def pss_alg():
    """RSASSA-PSS with SHA-256, MGF1 with SHA-256 and a salt of 32."""
    sha256 = bytes.fromhex("300D06096086480165030402010500")
    mgf1 = bytes.fromhex("301A06092A864886F70D010108") + sha256
    params = (bytes([0xA0, len(sha256)]) + sha256 + bytes([0xA1, len(mgf1)]) + mgf1 + bytes.fromhex("A203020120"))
    oid = bytes.fromhex("06092A864886F70D01010A")
    body = oid + bytes([0x30, len(params)]) + params
    return read(bytes([0x30, len(body)]) + body)[0]


# ---- keys and good objects ----
ca_rsa = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ca_dsa = dsa.generate_private_key(key_size=2048)
leaf_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def ca_cert(key, label):
    b = (x509.CertificateBuilder().subject_name(name(label)).issuer_name(name(label))
         .public_key(key.public_key()).serial_number(1).not_valid_before(START).not_valid_after(END)
         .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
         .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    return b.sign(key, hashes.SHA256())


def leaf_cert(issuer, key, label):
    b = (x509.CertificateBuilder().subject_name(name(label)).issuer_name(issuer.subject)
         .public_key(leaf_key.public_key()).serial_number(0x1234).not_valid_before(START).not_valid_after(END)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(key.public_key()), critical=False)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(leaf_key.public_key()), critical=False))
    return b.sign(key, hashes.SHA256())


def crl_of(issuer, key):
    revoked = (x509.RevokedCertificateBuilder().serial_number(0x1234).revocation_date(START).build())
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject).last_update(START)
         .next_update(END).add_revoked_certificate(revoked)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(key.public_key()), critical=False)
         .add_extension(x509.CRLNumber(1), critical=False))
    return b.sign(key, hashes.SHA256())


CAS = {"rsa": (ca_rsa, ca_cert(ca_rsa, "Label RSA CA")), "dsa": (ca_dsa, ca_cert(ca_dsa, "Label DSA CA"))}
LEAVES = {k: leaf_cert(c, key, "Label leaf of " + k) for k, (key, c) in CAS.items()}
CRLS = {k: crl_of(c, key) for k, (key, c) in CAS.items()}


def put(file, der):
    open(os.path.join(HERE, file), "wb").write(der)
    open(os.path.join(WORK, file), "wb").write(der)


def pem_of(file, label):
    import base64
    der = open(os.path.join(WORK, file), "rb").read()
    b = base64.b64encode(der).decode()
    text = "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (
        label, "\n".join(b[i:i + 64] for i in range(0, len(b), 64)), label)
    path = os.path.join(WORK, file + ".pem")
    open(path, "w").write(text)
    return path


for k, (key, c) in CAS.items():
    put("ca_%s.der" % k, c.public_bytes(serialization.Encoding.DER))
    put("leaf_%s.der" % k, LEAVES[k].public_bytes(serialization.Encoding.DER))


def sign(key, how, data):
    """The signature octets of data under the CA key, made as `how` says."""
    if how == "pkcs1-sha256":
        return key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    if how == "pkcs1-sha1":
        return key.sign(data, padding.PKCS1v15(), hashes.SHA1())
    if how == "pss-sha256":
        return key.sign(data, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
    if how == "dsa-sha256":
        return key.sign(data, hashes.SHA256())
    if how == "dsa-sha1":
        return key.sign(data, hashes.SHA1())
    raise ValueError(how)


def relabel(der, inner, outer, key, how, tbs_field):
    """der with its TBS signature field and outer algorithm replaced, the
    TBS signed again."""
    node = read(der)[0]
    tbs = node[1][0]
    tbs_field(tbs)[:] = inner
    node[1][1] = outer
    node[1][2] = [0x03, b"\x00" + sign(key, how, write(tbs))]
    return write(node)


def cert_field(tbs):
    return tbs[1][2] if tbs[1][0][0] == 0xA0 else tbs[1][1]


def crl_field(tbs):
    return tbs[1][1] if tbs[1][0][0] == 0x02 else tbs[1][0]


def openssl(args):
    r = subprocess.run(args, capture_output=True, text=True, cwd=WORK)
    if r.returncode == 0:
        return "ok"
    for line in (r.stdout + r.stderr).splitlines():
        if line.startswith("error ") and " at " in line:
            return line.split()[1]
    return "refused"


# (name, issuer, inner label, outer label, how signed, expect, what)
R256 = lambda: alg(SHA256_RSA, NULL)  # noqa: E731
X509_CASES = [
    ("rsa_good", "rsa", R256, R256, "pkcs1-sha256", "valid", "sha256WithRSAEncryption as OpenSSL writes it"),
    ("rsa_params_absent", "rsa", lambda: alg(SHA256_RSA), lambda: alg(SHA256_RSA), "pkcs1-sha256", "valid",
     "sha256WithRSAEncryption without its NULL parameters, inside and out"),
    ("dsa_good", "dsa", lambda: alg(DSA_SHA256), lambda: alg(DSA_SHA256), "dsa-sha256", "valid",
     "dsa-with-sha256 as OpenSSL writes it"),
    ("rsa_signed_labelled_dsa", "rsa", lambda: alg(DSA_SHA256), lambda: alg(DSA_SHA256), "pkcs1-sha256", "invalid",
     "an RSA signature labelled dsa-with-sha256 inside and out"),
    ("dsa_signed_labelled_rsa", "dsa", R256, R256, "dsa-sha256", "invalid",
     "a DSA signature labelled sha256WithRSAEncryption inside and out"),
    ("outer_relabelled_dsa", "rsa", R256, lambda: alg(DSA_SHA256), "pkcs1-sha256", "invalid",
     "an RSA signature whose outer label says dsa-with-sha256"),
    ("outer_relabelled_rsa", "dsa", lambda: alg(DSA_SHA256), R256, "dsa-sha256", "invalid",
     "a DSA signature whose outer label says sha256WithRSAEncryption"),
    ("outer_hash_differs", "rsa", lambda: alg(SHA1_RSA, NULL), R256, "pkcs1-sha256", "invalid",
     "signed with SHA-256, sha1WithRSAEncryption inside"),
    ("outer_params_null_inner_absent", "rsa", lambda: alg(SHA256_RSA), R256, "pkcs1-sha256", "invalid",
     "NULL parameters outside, none inside"),
    ("outer_params_absent_inner_null", "rsa", R256, lambda: alg(SHA256_RSA), "pkcs1-sha256", "invalid",
     "no parameters outside, NULL inside"),
    ("outer_oiw_alias", "dsa", lambda: alg(DSA_SHA1), lambda: alg(OIW_DSA_SHA1), "dsa-sha1", "invalid",
     "dsa-with-sha1 inside, the OIW identifier of it outside"),
    ("digest_sha1_labelled_sha256", "rsa", R256, R256, "pkcs1-sha1", "invalid",
     "a SHA-1 DigestInfo under sha256WithRSAEncryption"),
    ("pss_signed_labelled_pkcs1", "rsa", R256, R256, "pss-sha256", "invalid",
     "an RSASSA-PSS signature under sha256WithRSAEncryption"),
    ("pkcs1_signed_labelled_pss", "rsa", pss_alg, pss_alg, "pkcs1-sha256", "unsupported",
     "a PKCS #1 v1.5 signature under RSASSA-PSS"),
    ("pss_good", "rsa", pss_alg, pss_alg, "pss-sha256", "unsupported", "RSASSA-PSS, not verified here"),
    ("rsa_signed_labelled_ecdsa", "rsa", lambda: alg(ECDSA_SHA256), lambda: alg(ECDSA_SHA256), "pkcs1-sha256",
     "unsupported", "an RSA signature labelled ecdsa-with-SHA256"),
]

for stem, issuer, inner, outer, how, expect, what in X509_CASES:
    key, ca = CAS[issuer]
    ca_file = "ca_%s.der" % issuer
    # The certificate.
    cert = relabel(LEAVES[issuer].public_bytes(serialization.Encoding.DER), inner(), outer(), key, how, cert_field)
    put("cert_%s.der" % stem, cert)
    verdict = openssl(["openssl", "verify", "-x509_strict", "-CAfile", pem_of(ca_file, "CERTIFICATE"),
                       pem_of("cert_%s.der" % stem, "CERTIFICATE")])
    ROWS.append(("cert", "cert_" + stem, "%s cert_%s.der" % (ca_file, stem), verdict, expect, what))
    # The CRL.
    crl = relabel(CRLS[issuer].public_bytes(serialization.Encoding.DER), inner(), outer(), key, how, crl_field)
    put("crl_%s.der" % stem, crl)
    verdict = openssl(["openssl", "verify", "-x509_strict", "-crl_check", "-CAfile", pem_of(ca_file, "CERTIFICATE"),
                       "-CRLfile", pem_of("crl_%s.der" % stem, "X509 CRL"),
                       pem_of("leaf_%s.der" % issuer, "CERTIFICATE")])
    # OpenSSL's "certificate revoked" is the CRL taken.
    verdict = "ok" if verdict == "23" else verdict
    ROWS.append(("crl", "crl_" + stem, "%s crl_%s.der" % (ca_file, stem), verdict, expect, what))


# ---- OpenPGP ----
T0 = 1600000000


def mpi(n):
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return struct.pack(">H", n.bit_length()) + b


def packet(tag, body):
    """An old-format packet with a two-octet length."""
    return bytes([0x80 | (tag << 2) | 1]) + struct.pack(">H", len(body)) + body


class PGPKey:
    def __init__(self, private, algorithm, uid):
        self.private, self.algorithm, self.uid = private, algorithm, uid.encode()
        n = private.public_key().public_numbers()
        if algorithm == 1:
            material = mpi(n.n) + mpi(n.e)
        else:
            p = n.parameter_numbers
            material = mpi(p.p) + mpi(p.q) + mpi(p.g) + mpi(n.y)
        self.body = bytes([4]) + struct.pack(">I", T0) + bytes([algorithm]) + material
        self.fingerprint = hashlib.sha1(b"\x99" + struct.pack(">H", len(self.body)) + self.body).digest()
        self.keyid = self.fingerprint[-8:]

    def material(self, version=4):
        """What a certification over the key's user ID hashes first: a
        version 3 one hashes the user ID without its header."""
        uid = (b"\xB4" + struct.pack(">I", len(self.uid)) if version == 4 else b"") + self.uid
        return b"\x99" + struct.pack(">H", len(self.body)) + self.body + uid

    def block(self):
        return packet(6, self.body) + packet(13, self.uid)


HASHES = {2: hashlib.sha1, 8: hashlib.sha256}
PREHASHED = {2: hashes.SHA1(), 8: hashes.SHA256()}


def signature_numbers(signer, digest, hash_id, how):
    """The MPIs of a signature over a digest, made as the signer's key makes
    them (`how` = the hash its DigestInfo names, for RSA)."""
    if signer.algorithm == 1:
        s = signer.private.sign(digest, padding.PKCS1v15(), utils.Prehashed(PREHASHED[how or hash_id]))
        return mpi(int.from_bytes(s, "big"))
    r, s = utils.decode_dss_signature(signer.private.sign(digest, utils.Prehashed(PREHASHED[hash_id])))
    return mpi(r) + mpi(s)


def v4_signature(signer, material, sig_type, created, label=None, hash_id=8, hash_label=None, digest_info=None):
    """A version 4 signature by signer over material(4); label and hash_label
    are the algorithm octets written (the signer's and hash_id by default),
    which the trailer hashes as written."""
    label = signer.algorithm if label is None else label
    hash_label = hash_id if hash_label is None else hash_label
    hashed = (bytes([5, 2]) + struct.pack(">I", created) + bytes([22, 33, 4]) + signer.fingerprint)
    head = bytes([4, sig_type, label, hash_label]) + struct.pack(">H", len(hashed)) + hashed
    trailer = head + b"\x04\xFF" + struct.pack(">I", len(head))
    digest = HASHES[hash_id](material(4) + trailer).digest()
    if digest_info is not None:
        # The key holder's DigestInfo names another hash than the label.
        digest = HASHES[digest_info](material(4) + trailer).digest()
    unhashed = bytes([9, 16]) + signer.keyid
    numbers = signature_numbers(signer, digest, hash_id, digest_info)
    return packet(2, head + struct.pack(">H", len(unhashed)) + unhashed + digest[:2] + numbers)


def v3_signature(signer, material, sig_type, created, label=None, hash_id=8, hash_label=None):
    """A version 3 signature: its algorithm octets are not hashed, so the
    ones written (label, hash_label) can differ from what made it."""
    label = signer.algorithm if label is None else label
    hash_label = hash_id if hash_label is None else hash_label
    digest = HASHES[hash_id](material(3) + bytes([sig_type]) + struct.pack(">I", created)).digest()
    body = (bytes([3, 5, sig_type]) + struct.pack(">I", created) + signer.keyid + bytes([label, hash_label]) +
            digest[:2] + signature_numbers(signer, digest, hash_id, None))
    return packet(2, body)


rsa_pgp = PGPKey(rsa.generate_private_key(public_exponent=65537, key_size=2048), 1, "Label RSA <rsa@example.org>")
dsa_pgp = PGPKey(dsa.generate_private_key(key_size=2048), 17, "Label DSA <dsa@example.org>")
for k in (rsa_pgp, dsa_pgp):
    k.selfsig = v4_signature(k, k.material, 0x13, T0)
CASE_TIME = T0 + 1000

# (name, key certified, signer, signature maker, expect, what)
PGP_CASES = [
    ("pgp_rsa_good", rsa_pgp, rsa_pgp, lambda s, m: v4_signature(s, m, 0x10, CASE_TIME), "valid",
     "a version 4 certification by the RSA key"),
    ("pgp_dsa_good", dsa_pgp, dsa_pgp, lambda s, m: v4_signature(s, m, 0x10, CASE_TIME), "valid",
     "a version 4 certification by the DSA key"),
    ("pgp_v3_rsa_good", rsa_pgp, rsa_pgp, lambda s, m: v3_signature(s, m, 0x10, CASE_TIME), "valid",
     "a version 3 certification by the RSA key"),
    ("pgp_rsa_labelled_dsa", rsa_pgp, rsa_pgp, lambda s, m: v4_signature(s, m, 0x10, CASE_TIME, label=17),
     "invalid", "a version 4 RSA signature whose algorithm octet (hashed) says DSA"),
    ("pgp_dsa_labelled_rsa", dsa_pgp, dsa_pgp, lambda s, m: v4_signature(s, m, 0x10, CASE_TIME, label=1),
     "invalid", "a version 4 DSA signature whose algorithm octet (hashed) says RSA"),
    ("pgp_v3_rsa_relabelled_dsa", rsa_pgp, rsa_pgp, lambda s, m: v3_signature(s, m, 0x10, CASE_TIME, label=17),
     "invalid", "a version 3 RSA signature whose unhashed algorithm octet says DSA"),
    ("pgp_v3_rsa_relabelled_rsa_sign_only", rsa_pgp, rsa_pgp,
     lambda s, m: v3_signature(s, m, 0x10, CASE_TIME, label=3), "valid",
     "a version 3 RSA signature whose algorithm octet says RSA sign-only (an RSA id all the same)"),
    ("pgp_v3_dsa_relabelled_rsa", dsa_pgp, dsa_pgp, lambda s, m: v3_signature(s, m, 0x10, CASE_TIME, label=1),
     "invalid", "a version 3 DSA signature whose unhashed algorithm octet says RSA"),
    ("pgp_v3_hash_relabelled", rsa_pgp, rsa_pgp,
     lambda s, m: v3_signature(s, m, 0x10, CASE_TIME, hash_id=2, hash_label=8), "invalid",
     "a version 3 RSA signature over SHA-1 whose unhashed hash octet says SHA-256"),
    ("pgp_digest_info_sha1_labelled_sha256", rsa_pgp, rsa_pgp,
     lambda s, m: v4_signature(s, m, 0x10, CASE_TIME, digest_info=2), "invalid",
     "a version 4 RSA signature labelled SHA-256 whose DigestInfo is SHA-1's"),
    ("pgp_rsa_labelled_eddsa", rsa_pgp, rsa_pgp, lambda s, m: v4_signature(s, m, 0x10, CASE_TIME, label=22),
     "invalid", "a version 4 RSA signature whose algorithm octet (hashed) says EdDSA, an algorithm not read here"),
    ("pgp_certified_by_rsa_labelled_dsa", dsa_pgp, rsa_pgp,
     lambda s, m: v4_signature(s, m, 0x10, CASE_TIME, label=17), "invalid",
     "the RSA key's certification of the DSA key, its algorithm octet saying DSA"),
]


def gnupg(ring, args, stdin=None):
    home = tempfile.mkdtemp(dir=WORK)
    subprocess.run(["gpg", "--homedir", home, "--batch", "--import"], input=ring, capture_output=True)
    r = subprocess.run(["gpg", "--homedir", home, "--batch"] + args, input=stdin, capture_output=True)
    return r.stdout.decode(errors="replace")


def check_letter(ring, created):
    """gpg's --check-sigs letter for the signature made at `created`."""
    for line in gnupg(ring, ["--with-colons", "--check-sigs"]).splitlines():
        f = line.split(":")
        if f[0] == "sig" and f[5] == str(created):
            return f[1]
    return "none"


for stem, target, signer, make, expect, what in PGP_CASES:
    ring = signer.block() + signer.selfsig if signer is not target else b""
    ring += target.block() + target.selfsig + make(signer, target.material)
    put(stem + ".gpg", ring)
    ROWS.append(("pgp", stem, stem + ".gpg", check_letter(ring, CASE_TIME), expect, what))

# A signed message (one-pass, literal data, signature) by the RSA key,
# named by its fingerprint, whose algorithm octets (the signature's is
# hashed) say DSA; and the same message labelled as made.
TEXT = b"A message whose signature says which key made it.\n"
for stem, label, expect, what in [("message_rsa_good", 1, "valid", "signed by the RSA key"),
                                   ("message_rsa_labelled_dsa", 17, "invalid",
                                    "signed by the RSA key, its algorithm octets saying DSA"),
                                   ("message_rsa_labelled_eddsa", 22, "invalid",
                                    "signed by the RSA key, its algorithm octets saying EdDSA")]:
    literal = packet(11, b"b\x00" + struct.pack(">I", T0) + TEXT)
    sig = v4_signature(rsa_pgp, lambda version: TEXT, 0x00, CASE_TIME, label=label)
    one_pass = packet(4, bytes([3, 0x00, 8, label]) + rsa_pgp.keyid + b"\x01")
    put(stem + ".gpg", one_pass + literal + sig)
    put("message_signer.gpg", rsa_pgp.block() + rsa_pgp.selfsig)
    status = gnupg(rsa_pgp.block() + rsa_pgp.selfsig,
                   ["--status-fd", "1", "--verify", os.path.join(WORK, stem + ".gpg")])
    said = [w for line in status.splitlines() for w in line.split()[1:2]
            if w in ("GOODSIG", "BADSIG", "ERRSIG", "NO_PUBKEY", "NODATA", "UNEXPECTED")]
    ROWS.append(("message", stem, "message_signer.gpg %s.gpg" % stem, said[0] if said else "none", expect, what))

PEER_TAKES = ("ok", "!", "GOODSIG")


def differs(row):
    """Why our verdict is not the peer's, where it is not."""
    kind, stem, _, peer, expect, _ = row
    if (peer in PEER_TAKES) == (expect == "valid"):
        return ""
    if expect == "unsupported":
        return "RSASSA-PSS signatures are not verified here"
    if kind == "crl" and "outer" in stem:
        return ("RFC 5280 section 5.1.1.2 asks a CRL's two signature algorithm fields to be the same; "
                "OpenSSL 3.0 compares them for certificates only")
    raise SystemExit("no reason recorded why %s differs from the peer" % stem)


with open(os.path.join(HERE, "cases.txt"), "w") as out:
    for row in ROWS:
        out.write("|".join(row + (differs(row),)) + "\n")
shutil.rmtree(WORK)
