#!/usr/bin/env python3
"""Makes the CRLs of bench/crl_keydb_bench.cpp into the folder named on the
command line (python3 with Debian's python3-cryptography): a CA (ca.der)
and its leaf (leaf.der, serial 2, naming partition 0 as its CRL
distribution point), 200 successive complete CRLs of the CA
(successive/000.der ... 199.der, a day apart, the first listing the leaf),
1,000 partition CRLs (partition/0000.der ..., partition i with
issuingDistributionPoint http://crl.example/i.crl, partition 0 listing the
leaf) and one CRL of 200,000 entries (big.der, the leaf among them)."""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

out = sys.argv[1]
tmp = out + ".part"
os.makedirs(os.path.join(tmp, "successive"), exist_ok=True)
os.makedirs(os.path.join(tmp, "partition"), exist_ok=True)
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
START = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
END = datetime.datetime(2049, 12, 31, tzinfo=datetime.timezone.utc)
ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
leaf_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "CRL Bench CA")])


def usage(ca):
    return x509.KeyUsage(digital_signature=not ca, content_commitment=False, key_encipherment=not ca,
                         data_encipherment=False, key_agreement=False, key_cert_sign=ca, crl_sign=ca,
                         encipher_only=False, decipher_only=False)


def point(i):
    return "http://crl.example/%d.crl" % i


ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
      .serial_number(1).not_valid_before(START).not_valid_after(END)
      .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
      .add_extension(usage(True), critical=True)
      .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
      .sign(ca_key, hashes.SHA256()))
leaf = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "CRL Bench Leaf")]))
        .issuer_name(ca_name).public_key(leaf_key.public_key()).serial_number(2)
        .not_valid_before(START).not_valid_after(END)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(usage(False), critical=True)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
            [x509.UniformResourceIdentifier(point(0))], None, None, None)]), critical=False)
        .sign(ca_key, hashes.SHA256()))
for name, c in (("ca.der", ca), ("leaf.der", leaf)):
    open(os.path.join(tmp, name), "wb").write(c.public_bytes(serialization.Encoding.DER))


def crl(age_days, number, serials, idp=None):
    b = (x509.CertificateRevocationListBuilder().issuer_name(ca_name)
         .last_update(NOW - datetime.timedelta(days=age_days))
         .next_update(NOW + datetime.timedelta(days=7))
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
         .add_extension(x509.CRLNumber(number), critical=False))
    if idp is not None:
        b = b.add_extension(x509.IssuingDistributionPoint(
            full_name=[x509.UniformResourceIdentifier(idp)], relative_name=None, only_contains_user_certs=False,
            only_contains_ca_certs=False, only_some_reasons=None, indirect_crl=False,
            only_contains_attribute_certs=False), critical=True)
    when = NOW - datetime.timedelta(days=400)
    for s in serials:
        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(s).revocation_date(when).build())
    return b.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


for i in range(365):
    # Each lists a few certificates; the oldest also the leaf.
    serials = [1000 + i * 3 + k for k in range(3)] + ([2] if i == 0 else [])
    open(os.path.join(tmp, "successive", "%03d.der" % i), "wb").write(crl(365 - i, i + 1, serials))
for i in range(5000):
    serials = [100000 + i * 2, 100001 + i * 2] + ([2] if i == 0 else [])
    open(os.path.join(tmp, "partition", "%04d.der" % i), "wb").write(crl(1, i + 1, serials, point(i)))
open(os.path.join(tmp, "big.der"), "wb").write(crl(1, 1, [2] + list(range(10 ** 6, 10 ** 6 + 199999))))
os.rename(tmp, out)
