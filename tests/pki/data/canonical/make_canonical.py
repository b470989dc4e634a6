#!/usr/bin/env python3
"""Rebuilds the table of name matching, common-name constraints and non-DER
certificates, and records beside each case the verdict of
`openssl verify -x509_strict` (with -crl_check where the case gives CRLs).
Run from this folder: python3 make_canonical.py

Certificates and CRLs are made with Python's cryptography (Debian's
python3-cryptography). A non-DER certificate is the DER of a good one read
into a tree, its TBSCertificate changed by hand in one place and signed
again with the issuer's key through cryptography, so that a refusal can
only come from the change. Each case is a folder under cases/; cases.txt has
one line per case:

  name|target|untrusted|trusted|crls|hostile|openssl|message|expect|differs

untrusted, trusted and crls are space-separated file names (or -); hostile
names the one non-DER certificate of the case (or -); openssl is "ok" or
OpenSSL's error number; expect is what our verifiers give ("ok" or the kind
of refusal); differs is empty when our verdict and OpenSSL's agree,
otherwise why they may not."""
import datetime
import os
import shutil
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from fixture_tools import END, NOW, START, case_files, openssl_verdict, pem_file, read, write  # noqa: E402
WORK = tempfile.mkdtemp()
KEYS = {}
SERIAL = [0x2000]


def key(label):
    if label not in KEYS:
        KEYS[label] = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return KEYS[label]


def cn(text, kind=_ASN1Type.UTF8String, more=()):
    """A name of one common name in the string type given, after `more`."""
    return x509.Name(list(more) + [x509.NameAttribute(NameOID.COMMON_NAME, text, _type=kind)])


class Obj:
    """A DER object with its PEM, for the table and for OpenSSL."""

    def __init__(self, der, label):
        self.der = der
        self.label = label

    @property
    def pem(self):
        import base64
        b = base64.b64encode(self.der).decode()
        return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (
            self.label, "\n".join(b[i:i + 64] for i in range(0, len(b), 64)), self.label)).encode()


def cert(subject, signer=None, key_label=None, issuer=None, ca=False, extensions=(), san=None):
    """signer: the issuing certificate's (subject, key), None for self-signed;
    issuer: the issuer name to write when it is not the signer's subject."""
    own = key(key_label or subject.rfc4514_string())
    signer_name, signer_key = signer if signer else (subject, own)
    SERIAL[0] += 1
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer or signer_name)
         .public_key(own.public_key()).serial_number(SERIAL[0]).not_valid_before(START).not_valid_after(END))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    b = b.add_extension(x509.KeyUsage(digital_signature=not ca, content_commitment=False, key_encipherment=not ca,
                                      data_encipherment=False, key_agreement=False, key_cert_sign=ca, crl_sign=ca,
                                      encipher_only=False, decipher_only=False), critical=True)
    b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(own.public_key()), critical=False)
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer_key.public_key()), critical=False)
    if san:
        b = b.add_extension(x509.SubjectAlternativeName(san), critical=False)
    for ext, critical in extensions:
        b = b.add_extension(ext, critical=critical)
    c = b.sign(signer_key, hashes.SHA256())
    o = Obj(c.public_bytes(serialization.Encoding.DER), "CERTIFICATE")
    o.cert, o.name, o.key = c, subject, own
    o.signer = (subject, own)
    return o


def crl(issuer_name, signer_key, revoked=()):
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer_name)
         .last_update(NOW - datetime.timedelta(days=1)).next_update(NOW + datetime.timedelta(days=3650)))
    b = b.add_extension(x509.CRLNumber(1), critical=False)
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer_key.public_key()), critical=False)
    for c in revoked:
        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(c.cert.serial_number)
                                      .revocation_date(NOW - datetime.timedelta(days=2)).build())
    return Obj(b.sign(signer_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER), "X509 CRL")


def resigned(good, change, signer_key):
    """good's TBSCertificate changed by change(tbs) and signed again."""
    top, _ = read(good.der)
    change(top[1][0][1])
    tbs = write(top[1][0])
    signature = signer_key.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
    top[1][2] = [0x03, b"\x00" + signature]
    o = Obj(write(top), "CERTIFICATE")
    o.cert, o.name, o.key, o.signer = good.cert, good.name, good.key, good.signer
    return o


def extension(tbs, oid):
    """The Extension SEQUENCE of the dotted-less OID content octets."""
    for e in tbs[-1][1][0][1]:
        if e[1][0][1] == oid:
            return e
    raise KeyError(oid)


BASIC_CONSTRAINTS = b"\x55\x1d\x13"


def basic_constraints_value(raw):
    """Replaces the basicConstraints extnValue contents with raw octets."""
    def change(tbs):
        extension(tbs, BASIC_CONSTRAINTS)[1][-1][1] = raw
    return change


# ---- the table ----
lines = []
if os.path.isdir(os.path.join(HERE, "cases")):
    shutil.rmtree(os.path.join(HERE, "cases"))


def case(case_name, target, untrusted=(), trusted=(), crls=(), hostile=None, expect="ok", differs=""):
    target_file, untrusted_files, trusted_files, crl_files = case_files(
        os.path.join(HERE, "cases", case_name), target, untrusted, trusted, crls)
    hostile_file = "-"
    if hostile is target:
        hostile_file = target_file
    elif hostile is not None:
        hostile_file = untrusted_files[[id(c) for c in untrusted].index(id(hostile))]
    args = ["openssl", "verify", "-x509_strict", "-CAfile", pem_file(os.path.join(WORK, "trusted.pem"), trusted)]
    if untrusted:
        args += ["-untrusted", pem_file(os.path.join(WORK, "untrusted.pem"), untrusted)]
    if crls:
        args += ["-crl_check", "-CRLfile", pem_file(os.path.join(WORK, "crls.pem"), crls)]
    args.append(pem_file(os.path.join(WORK, "target.pem"), [target]))
    verdict, message = openssl_verdict(args)
    lines.append("|".join([case_name, target_file, " ".join(untrusted_files) or "-", " ".join(trusted_files) or "-",
                           " ".join(crl_files) or "-", hostile_file, verdict, message,
                           expect, differs]))


root = cert(cn("Canon Root"), ca=True)

# ---- issuer names that differ only in string type, case or spacing ----
# The CA's subject is a UTF8String; the CRL names it as a PrintableString.
ca = cert(cn("Canon CA"), root.signer, ca=True)
revoked = cert(cn("revoked leaf"), ca.signer)
case("crl_issuer_printable", revoked, [ca], [root], [crl(cn("Canon CA", _ASN1Type.PrintableString), ca.key,
                                                         [revoked])], expect="revoked")
case("crl_issuer_case_and_spaces", revoked, [ca], [root],
     [crl(cn("  canon   CA ", _ASN1Type.PrintableString), ca.key, [revoked])], expect="revoked")
# A CRL under another name, signed by the CA's key and naming that key in its
# authority key identifier, claims to cover the CA's certificates but is not
# the CA's: the status is unknown (the toolkit's store refuses it at import
# and keeps its claim).
case("crl_issuer_other_name", revoked, [ca], [root], [crl(cn("Canon CB"), ca.key, [revoked])], expect="unknown")
# A certificate naming its CA's UTF8String subject as a PrintableString, or
# in other letter case; a name that differs in a letter finds no issuer.
case("cert_issuer_printable", cert(cn("printable leaf"), ca.signer, issuer=cn("Canon CA", _ASN1Type.PrintableString)),
     [ca], [root])
case("cert_issuer_bmp_lower_case", cert(cn("bmp leaf"), ca.signer, issuer=cn("canon ca", _ASN1Type.BMPString)),
     [ca], [root])
case("cert_issuer_other_name", cert(cn("stray leaf"), ca.signer, issuer=cn("Canon CB")), [ca], [root],
     expect="notfound")


# ---- leaves named by their common name alone under DNS constraints ----
def constrained(label, permitted=None, excluded=None):
    return cert(cn("NC " + label), root.signer, ca=True,
                extensions=[(x509.NameConstraints(permitted_subtrees=permitted, excluded_subtrees=excluded), True)])


excl = constrained("excluded", excluded=[x509.DNSName("bad.example.com")])
perm = constrained("permitted", permitted=[x509.DNSName("example.com")])
case("cn_excluded_host", cert(cn("x.bad.example.com"), excl.signer), [excl], [root], expect="name")
case("cn_excluded_other_host", cert(cn("x.good.example.com"), excl.signer), [excl], [root])
case("cn_excluded_wildcard", cert(cn("*.bad.example.com"), excl.signer), [excl], [root], expect="name",
     differs="a wildcard common name is a host name here, as a TLS client matches it; OpenSSL takes only "
             "letters, digits, hyphens and dots for one")
case("cn_permitted_outside", cert(cn("www.evil.org"), perm.signer), [perm], [root], expect="name")
case("cn_permitted_inside", cert(cn("www.example.com"), perm.signer), [perm], [root])
case("cn_permitted_not_a_host", cert(cn("Jane Doe"), perm.signer), [perm], [root])
case("cn_permitted_printable_outside", cert(cn("www.evil.org", _ASN1Type.PrintableString), perm.signer), [perm],
     [root], expect="name")
case("cn_permitted_dns_san_decides", cert(cn("www.evil.org"), perm.signer, san=[x509.DNSName("www.example.com")]),
     [perm], [root])
case("cn_permitted_email_san_only",
     cert(cn("www.evil.org"), perm.signer, san=[x509.RFC822Name("a@example.com")]), [perm], [root], expect="name")

# ---- non-DER encodings, each in one certificate signed again ----
mid = cert(cn("DER CA"), root.signer, ca=True)
leaf = cert(cn("DER leaf"), mid.signer)
case("der_good_chain", leaf, [mid], [root])
# An intermediate whose basicConstraints value is changed by hand.
for label, raw in (("der_pathlen_negative", b"\x30\x06\x01\x01\xff\x02\x01\xff"),
                   ("der_pathlen_nonminimal", b"\x30\x07\x01\x01\xff\x02\x02\x00\x01"),
                   ("der_boolean_length_2", b"\x30\x04\x01\x02\x00\xff"),
                   ("der_boolean_01", b"\x30\x03\x01\x01\x01"),
                   ("der_extension_value_truncated", b"\x30\x05\x01\x01\xff"),
                   ("der_extension_value_indefinite", b"\x30\x80\x01\x01\xff\x00\x00"),
                   ("der_extension_value_long_length", b"\x30\x81\x03\x01\x01\xff"),
                   ("der_extension_value_trailing_octets", b"\x30\x03\x01\x01\xff\x00")):
    bad = resigned(mid, basic_constraints_value(raw), root.key)
    differs = {
        "der_boolean_01": "DER writes BOOLEAN TRUE as FF (X.690 11.1); OpenSSL reads any other non-zero octet as TRUE",
        "der_extension_value_indefinite": "an extension value is DER (RFC 5280 section 4.1), its lengths "
                                          "definite (X.690 10.1); OpenSSL's reader takes BER",
        "der_extension_value_long_length": "an extension value is DER (RFC 5280 section 4.1), its lengths in the "
                                           "shortest form (X.690 10.1); OpenSSL's reader takes the long form",
        "der_extension_value_trailing_octets": "an extension value is the DER of one value (RFC 5280 section 4.1); "
                                               "OpenSSL's reader leaves octets after it unread",
    }.get(label, "")
    case(label, leaf, [bad], [root], hostile=bad, expect="der", differs=differs)
# The good control: the same value written by hand as DER.
good = resigned(mid, basic_constraints_value(b"\x30\x06\x01\x01\xff\x02\x01\x00"), root.key)
case("der_pathlen_zero_by_hand", leaf, [good], [root])


# An intermediate whose signature algorithm, inside and outside the signed
# part, has an empty ENUMERATED (0A 00) for parameters: not even BER, since
# an ENUMERATED has an INTEGER's contents, one octet at least.
def empty_enumerated_parameters(good, signer_key):
    top, _ = read(good.der)
    for algorithm in (top[1][0][1][2], top[1][1]):
        algorithm[1][1:] = [[0x0A, b""]]
    top[1][2] = [0x03, b"\x00" + signer_key.sign(write(top[1][0]), padding.PKCS1v15(), hashes.SHA256())]
    o = Obj(write(top), "CERTIFICATE")
    o.cert, o.name, o.key, o.signer = good.cert, good.name, good.key, good.signer
    return o


bad = empty_enumerated_parameters(mid, root.key)
case("der_signature_parameters_empty_enumerated", leaf, [bad], [root], hostile=bad, expect="der")


# A leaf whose subject holds one RDN of two attributes, out of DER order.
def unsorted_rdn(tbs):
    subject = tbs[5][1]
    rdn = [0x31, [[0x30, [[0x06, b"\x55\x04\x0a"], [0x0c, b"Example Organisation"]]],
                  [0x30, [[0x06, b"\x55\x04\x03"], [0x0c, b"DER leaf"]]]]]
    assert write(rdn[1][0]) > write(rdn[1][1])
    subject[:] = [rdn]


def sorted_rdn(tbs):
    unsorted_rdn(tbs)
    tbs[5][1][0][1].reverse()


bad = resigned(leaf, unsorted_rdn, mid.key)
case("der_set_of_unsorted", bad, [mid], [root], hostile=bad, expect="der",
     differs="DER sorts the elements of a SET OF (X.690 11.6); OpenSSL reads them in any order")
case("der_set_of_sorted_by_hand", resigned(leaf, sorted_rdn, mid.key), [mid], [root])

open(os.path.join(HERE, "cases.txt"), "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
shutil.rmtree(WORK)
