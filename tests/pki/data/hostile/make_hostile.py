#!/usr/bin/env python3
"""Rebuilds the hostile certificate, CRL and request table from good objects
that OpenSSL makes, and records beside each file the verdict OpenSSL gives
it. Run from this folder: python3 make_hostile.py

Each hostile object changes one thing of a good one and is signed again with
the issuer's key (`openssl dgst -sign`), so that a refusal can only come from
the change. OpenSSL's verdict is `openssl verify -x509_strict` for
certificates (the CA trusted), `openssl verify -crl_check` with the CRL for CRLs, and
`openssl req -verify` for requests; Python's cryptography (Debian's
python3-cryptography) gives a second verdict by loading the object and
reading every field. cases.txt: kind|file|openssl|cryptography|what (each
verdict "ok" or "refused")."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from fixture_tools import Raw, read, write  # noqa: E402
WORK = tempfile.mkdtemp()


def sh(*args, **kw):
    return subprocess.run(args, cwd=WORK, capture_output=True, **kw)


def must(*args):
    r = sh(*args)
    if r.returncode != 0:
        raise SystemExit(" ".join(args) + "\n" + r.stderr.decode())
    return r.stdout


def parse(path):
    der = open(path, "rb").read()
    node, end = read(der)
    assert end == len(der)
    return node


def resign(node, key, md="sha256"):
    """Signs the (changed) first element again and returns the DER."""
    tbs = write(node[1][0])
    open(os.path.join(WORK, "tbs.bin"), "wb").write(tbs)
    sig = must("openssl", "dgst", "-" + md, "-sign", key, "tbs.bin")
    node[1][2] = [0x03, b"\x00" + sig]
    return write(node)


def pem(der, label):
    import base64
    b = base64.b64encode(der).decode()
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (
        label, "\n".join(b[i:i + 64] for i in range(0, len(b), 64)), label)


# ---- the good objects ----
must("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "ca.key")
must("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "leaf.key")
open(os.path.join(WORK, "ext.cnf"), "w").write("""[ca]
basicConstraints = critical, CA:true
keyUsage = keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
authorityKeyIdentifier = keyid
basicConstraints = CA:false
keyUsage = digitalSignature
subjectAltName = DNS:leaf.example.org
[req]
distinguished_name = dn
[dn]
""")
must("openssl", "req", "-x509", "-key", "ca.key", "-subj", "/CN=Hostile CA", "-days", "9000", "-sha256",
     "-config", "ext.cnf", "-extensions", "ca", "-out", "ca.pem")
must("openssl", "req", "-new", "-key", "leaf.key", "-subj", "/O=Example/CN=Hostile leaf", "-config", "ext.cnf",
     "-out", "leaf.csr")
must("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "4660",
     "-days", "8000", "-sha256", "-extfile", "ext.cnf", "-extensions", "leaf", "-out", "leaf.pem")
must("openssl", "x509", "-in", "leaf.pem", "-outform", "DER", "-out", "leaf.der")
must("openssl", "req", "-in", "leaf.csr", "-outform", "DER", "-out", "leaf.csr.der")
os.makedirs(os.path.join(WORK, "db"))
open(os.path.join(WORK, "db", "index.txt"), "w").write(
    "R\t491231235959Z\t240101000000Z\tABCD\tunknown\t/CN=Someone\n")
open(os.path.join(WORK, "db", "crlnumber"), "w").write("01\n")
open(os.path.join(WORK, "crl.cnf"), "w").write("""[ca]
default_ca = here
[here]
database = db/index.txt
crlnumber = db/crlnumber
default_crl_days = 8000
default_md = sha256
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
""")
must("openssl", "ca", "-batch", "-config", "crl.cnf", "-gencrl", "-cert", "ca.pem", "-keyfile", "ca.key",
     "-out", "crl.pem")
must("openssl", "crl", "-in", "crl.pem", "-outform", "DER", "-out", "crl.der")


# ---- the changes, each on a fresh tree ----
def tbs_of(cert):
    return cert[1][0][1]


def validity(cert):
    return tbs_of(cert)[4][1]  # version, serial, signature, issuer, validity


def extensions(cert):
    return tbs_of(cert)[-1][1][0][1]


def spki_algorithm(cert):
    return tbs_of(cert)[6][1][0][1]


def cert_version_99(c):
    tbs_of(c)[0][1][0][1] = b"\x63"


def cert_month_13(c):
    validity(c)[1][1] = validity(c)[1][1][:2] + b"13" + validity(c)[1][1][4:]


def cert_day_31_november(c):
    validity(c)[1][1] = b"491131235959Z"


def cert_time_without_z(c):
    validity(c)[1][1] = validity(c)[1][1][:12]


def cert_generalized_fraction(c):
    validity(c)[1] = [0x18, b"20491231235959.5Z"]


def cert_duplicate_extension(c):
    ku = [e for e in extensions(c) if e[1][0][1] == b"\x55\x1d\x0f"][0]
    extensions(c).append(ku)


def cert_null_with_content(c):
    spki_algorithm(c)[1] = [0x05, b"\x00"]


def cert_nonminimal_serial(c):
    tbs_of(c)[1][1] = b"\x00" + tbs_of(c)[1][1]


def cert_negative_padded_serial(c):
    tbs_of(c)[1][1] = b"\xff\x92"


def cert_oid_padded_arc(c):
    # the commonName attribute type 2.5.4.3 with its last arc padded
    subject = tbs_of(c)[5][1]
    subject[-1][1][0][1][0][1] = b"\x55\x04\x80\x03"


def cert_oid_unterminated(c):
    subject = tbs_of(c)[5][1]
    subject[-1][1][0][1][0][1] = b"\x55\x04\x83"


def cert_extensions_in_v1(c):
    del tbs_of(c)[0]


def cert_boolean_not_ff(c):
    bc = [e for e in extensions(c) if e[1][0][1] == b"\x55\x1d\x13"][0]
    bc[1].insert(1, [0x01, b"\x01"])


def cert_long_form_length(c):
    serial = tbs_of(c)[1][1]
    tbs_of(c)[1][1] = Raw(b"\x81" + bytes([len(serial)]), serial)


def cert_constructed_string(c):
    cn = tbs_of(c)[5][1][-1][1][0][1][1]
    tbs_of(c)[5][1][-1][1][0][1][1] = [0x2C, [[0x0C, cn[1][:3]], [0x0C, cn[1][3:]]]]


def cert_extension_list_empty(c):
    tbs_of(c)[-1][1][0][1] = []


def cert_bitstring_unused_bits(c):
    ku = [e for e in extensions(c) if e[1][0][1] == b"\x55\x1d\x0f"][0]
    # keyUsage value itself is inside the OCTET STRING; change the key bits
    key = tbs_of(c)[6][1][1]
    key[1] = b"\x09" + key[1][1:]


def cert_indefinite_length_in_tbs(c):
    kids = tbs_of(c)[4][1]
    tbs_of(c)[4] = [0x30, Raw(b"\x80", b"".join(write(k) for k in kids) + b"\x00\x00")]


def cert_constructed_serial(c):
    tbs_of(c)[1] = [0x22, [[0x02, tbs_of(c)[1][1]]]]


def cert_signature_unused_bits(c):
    pass  # the signature is written with 7 unused bits once signed


cert_signature_unused_bits.after = lambda node: node[1].__setitem__(2, [0x03, b"\x07" + node[1][2][1][1:]])


def empty_enumerated(*algorithms):
    """An empty ENUMERATED (0A 00) for the parameters of the signature
    algorithm fields chosen (functions of the tree): not even BER, since an
    ENUMERATED holds an INTEGER's contents, one octet at least."""
    def change(node):
        for field in algorithms:
            field(node)[1][1:] = [[0x0A, b""]]
    return change


cert_empty_enumerated = empty_enumerated(lambda c: c[1][0][1][2], lambda c: c[1][1])
crl_empty_enumerated = empty_enumerated(lambda c: c[1][0][1][1], lambda c: c[1][1])
req_empty_enumerated = empty_enumerated(lambda r: r[1][1])


CERT_CASES = [
    ("good", None, "an unchanged certificate"),
    ("version_99", cert_version_99, "version 99"),
    ("month_13", cert_month_13, "notAfter in month 13"),
    ("day_31_november", cert_day_31_november, "notAfter on 31 November"),
    ("time_without_z", cert_time_without_z, "notAfter without Z"),
    ("generalized_fraction", cert_generalized_fraction, "GeneralizedTime with a fraction"),
    ("duplicate_extension", cert_duplicate_extension, "keyUsage twice"),
    ("null_with_content", cert_null_with_content, "NULL parameters with content"),
    ("nonminimal_serial", cert_nonminimal_serial, "serial number with a leading zero"),
    ("negative_padded_serial", cert_negative_padded_serial, "serial number with a leading FF"),
    ("oid_padded_arc", cert_oid_padded_arc, "OID with a padded arc"),
    ("oid_unterminated", cert_oid_unterminated, "OID whose last arc does not end"),
    ("extensions_in_v1", cert_extensions_in_v1, "extensions in a v1 certificate"),
    ("boolean_not_ff", cert_boolean_not_ff, "BOOLEAN TRUE written as 01"),
    ("long_form_length", cert_long_form_length, "a length in a longer form than needed"),
    ("constructed_string", cert_constructed_string, "a constructed UTF8String"),
    ("extension_list_empty", cert_extension_list_empty, "an empty extension list"),
    ("bitstring_unused_bits", cert_bitstring_unused_bits, "BIT STRING with 9 unused bits"),
    ("indefinite_length_in_tbs", cert_indefinite_length_in_tbs, "an indefinite length inside the TBSCertificate"),
    ("constructed_serial", cert_constructed_serial, "a constructed INTEGER serial number"),
    ("signature_unused_bits", cert_signature_unused_bits, "a signature BIT STRING with 7 unused bits"),
    ("empty_enumerated", cert_empty_enumerated, "an empty ENUMERATED for signature parameters"),
]


def crl_version_99(c):
    c[1][0][1][0][1] = b"\x63"


def crl_month_13(c):
    t = c[1][0][1][3]
    t[1] = t[1][:2] + b"13" + t[1][4:]


def crl_duplicate_extension(c):
    exts = c[1][0][1][-1][1][0][1]
    exts.append(exts[0])


def crl_nonminimal_serial(c):
    entry = c[1][0][1][5][1][0]
    entry[1][0][1] = b"\x00" + entry[1][0][1]


CRL_CASES = [
    ("good", None, "an unchanged CRL"),
    ("version_99", crl_version_99, "version 99"),
    ("month_13", crl_month_13, "thisUpdate in month 13"),
    ("duplicate_extension", crl_duplicate_extension, "an extension twice"),
    ("nonminimal_serial", crl_nonminimal_serial, "a revoked serial number with a leading zero"),
    ("empty_enumerated", crl_empty_enumerated, "an empty ENUMERATED for signature parameters"),
]


def req_version_5(r):
    r[1][0][1][0][1] = b"\x05"


def req_null_with_content(r):
    r[1][0][1][2][1][0][1][1] = [0x05, b"\x00"]


REQ_CASES = [
    ("good", None, "an unchanged request"),
    ("version_5", req_version_5, "version 5"),
    ("null_with_content", req_null_with_content, "NULL key parameters with content"),
    ("empty_enumerated", req_empty_enumerated, "an empty ENUMERATED for signature parameters"),
]


def verdict(ok):
    return "ok" if ok else "refused"


def python_verdict(kind, der):
    from cryptography import x509
    try:
        if kind == "certificate":
            c = x509.load_der_x509_certificate(der)
            c.version, c.serial_number, c.issuer, c.subject, c.public_key()
            c.not_valid_before_utc, c.not_valid_after_utc, list(c.extensions)
        elif kind == "crl":
            c = x509.load_der_x509_crl(der)
            c.issuer, c.last_update_utc, c.next_update_utc, list(c.extensions)
            for r in c:
                r.serial_number, r.revocation_date_utc, list(r.extensions)
        else:
            r = x509.load_der_x509_csr(der)
            r.subject, r.public_key(), list(r.extensions)
            if not r.is_signature_valid:
                return "refused"
    except Exception:
        return "refused"
    return "ok"


def openssl_reads(kind, der):
    if kind == "certificate":
        open(os.path.join(WORK, "t.pem"), "w").write(pem(der, "CERTIFICATE"))
        return sh("openssl", "verify", "-x509_strict", "-auth_level", "0", "-CAfile", "ca.pem",
                  "t.pem").returncode == 0
    if kind == "crl":
        open(os.path.join(WORK, "t.crl"), "w").write(pem(der, "X509 CRL"))
        return sh("openssl", "verify", "-auth_level", "0", "-crl_check", "-CRLfile", "t.crl", "-CAfile", "ca.pem",
                  "leaf.pem").returncode == 0
    open(os.path.join(WORK, "t.der"), "wb").write(der)
    r = sh("openssl", "req", "-inform", "DER", "-in", "t.der", "-noout", "-verify")
    return r.returncode == 0 and b"verify OK" in (r.stdout + r.stderr)


lines = []
for kind, prefix, good, key, cases in (("certificate", "cert", "leaf.der", "ca.key", CERT_CASES),
                                       ("crl", "crl", "crl.der", "ca.key", CRL_CASES),
                                       ("request", "req", "leaf.csr.der", "leaf.key", REQ_CASES)):
    for name, change, what in cases:
        original = open(os.path.join(WORK, good), "rb").read()
        der = original
        if change:
            node = parse(os.path.join(WORK, good))
            change(node)
            der = resign(node, key)
            if hasattr(change, "after"):
                change.after(node)
                der = write(node)
        f = "%s_%s.der" % (prefix, name)
        open(os.path.join(HERE, f), "wb").write(der)
        lines.append("%s|%s|%s|%s|%s" % (kind, f, verdict(openssl_reads(kind, der)), python_verdict(kind, der), what))

shutil.copy(os.path.join(WORK, "ca.pem"), os.path.join(HERE, "ca.pem"))
open(os.path.join(HERE, "cases.txt"), "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
shutil.rmtree(WORK)
