#!/usr/bin/env python3
"""Writes a key ring of COUNT version-4 RSA keys made from PAIRS key pairs
(key i from pair i mod PAIRS, each made at its own creation time, with a
user ID and a valid self-certification: anyone holding a key pair can make
as many such keys as they like), and the DER certificate of a self-signed
CA whose key is pair 0, to be brought beside them.

Usage: make_shared_pair_ring.py RING CERTIFICATE COUNT PAIRS
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from ring_common import key_id, key_prefix, packet, rsa_key_body, rsa_signature, uid_prefix


def main():
    ring, certificate, count, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    keys = [rsa.generate_private_key(public_exponent=65537, key_size=1024) for _ in range(pairs)]
    with open(ring, "wb") as f:
        for i in range(count):
            key = keys[i % pairs]
            numbers = key.public_key().public_numbers()
            created = 1500000000 + i
            body = rsa_key_body(numbers.n, numbers.e, created)
            uid = ("Shared pair %d key %d <pair%d@example.org>" % (i % pairs, i, i % pairs)).encode()
            f.write(packet(6, body))
            f.write(packet(13, uid))
            f.write(rsa_signature(key, key_id(body), 0x13, created, key_prefix(body) + uid_prefix(uid)))
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Shared Pair CA")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(keys[0].public_key())
            .serial_number(1).not_valid_before(datetime.datetime(2020, 1, 1))
            .not_valid_after(datetime.datetime(2049, 12, 31))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(keys[0], hashes.SHA256()))
    with open(certificate, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))


if __name__ == "__main__":
    main()
