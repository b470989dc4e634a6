#!/usr/bin/env python3
"""Writes what the key-step benchmark brings beside a web of trust, with real
signatures (RSA-1024, SHA-256, PKCS #1 v1.5) that GnuPG and the SDK both find
good, into the folder OUTPUT:

 - members.gpg: the web's keys that take part in the steps, each with its
   user ID and self-certification: introducers R0..R9 (key indexes 3, 6,
   ..., 30, complete owner trust) and the signer S (index 31), whom every
   introducer certifies;
 - new-NN.gpg: ten keys the web does not hold, each with a user ID and its
   self-certification (a step that brings one key);
 - revoke-NN.gpg: the revocation certificate of introducer RNN alone (a
   step that brings one revocation);
 - message.gpg: a one-pass signed message by S whose signature names its
   issuer by key ID only (the verdict after the step); many.gpg: one
   message signed that way 20,000 times;
 - ca.der, leaf-NN.der and crl-NN.der: an X.509 CA, ten leaves it issued,
   and ten successive complete CRLs of it, CRL NN listing leaves 0..NN (a
   step that brings one CRL, which revokes one more leaf);
 - web.gpg and web.gpg.ownertrust: for GnuPG, a web of KEYS keys (default
   10,000) in the benchmark's shape, with real signatures: each key carries
   a user ID, its self-certification and certifications by ten others
   chosen at random; key 0 certifies every introducer and every introducer
   certifies S. Owner trust in GnuPG's export form: key 0 ultimate, then
   complete, marginal and undefined in turn (index modulo 3 = 0, 1, 2).

The SDK's webs are built in the benchmark itself (certifications without
real signatures, marked good) with the members in the same places.

Usage: make_trust_step.py OUTPUT [KEYS]
"""
import datetime
import hashlib
import os
import random
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from ring_common import key_prefix, packet, rsa_key_body, rsa_signature, uid_prefix

CREATED = 1700000000
INTRODUCERS = [3 * (i + 1) for i in range(10)]
SIGNER = 31


def new_key():
    private = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    numbers = private.public_key().public_numbers()
    body = rsa_key_body(numbers.n, numbers.e, CREATED)
    fingerprint = hashlib.sha1(key_prefix(body)).digest()
    return private, body, fingerprint


def uid_of(i):
    return ("Trust Step %06d <step%06d@example.org>" % (i, i)).encode()


def self_certified(key, uid):
    private, body, fingerprint = key
    signed = key_prefix(body) + uid_prefix(uid)
    return packet(6, body) + packet(13, uid) + rsa_signature(private, fingerprint[-8:], 0x13, CREATED + 1, signed)


def one_pass_message(key, text, count=1):
    """COUNT one-pass signatures by the key over the literal data, each
    naming its issuer by key ID only (the last one-pass packet nests)."""
    private, _, fingerprint = key
    one_pass = b"".join(packet(4, bytes([3, 0x00, 8, 1]) + fingerprint[-8:] + bytes([1 if i == count - 1 else 0]))
                        for i in range(count))
    literal = packet(11, b"b" + bytes([0]) + struct.pack(">I", CREATED + 5) + text)
    signatures = b"".join(rsa_signature(private, fingerprint[-8:], 0x00, CREATED + 5 + i, text) for i in range(count))
    return one_pass + literal + signatures


def write_x509(out):
    start = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    end = datetime.datetime(2049, 12, 31, tzinfo=datetime.timezone.utc)
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Trust Step CA")])
    identifier = x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key())
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(1).not_valid_before(start).not_valid_after(end)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    open(os.path.join(out, "ca.der"), "wb").write(ca.public_bytes(serialization.Encoding.DER))
    for n in range(10):
        leaf_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Trust Step Leaf %02d" % n)])
        leaf = (x509.CertificateBuilder().subject_name(name).issuer_name(ca_name).public_key(leaf_key.public_key())
                .serial_number(100 + n).not_valid_before(start).not_valid_after(end)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(identifier, critical=False)
                .sign(ca_key, hashes.SHA256()))
        open(os.path.join(out, "leaf-%02d.der" % n), "wb").write(leaf.public_bytes(serialization.Encoding.DER))
        when = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(days=n)
        crl = (x509.CertificateRevocationListBuilder().issuer_name(ca_name).last_update(when).next_update(end)
               .add_extension(identifier, critical=False).add_extension(x509.CRLNumber(n + 1), critical=False))
        for k in range(n + 1):
            crl = crl.add_revoked_certificate(
                x509.RevokedCertificateBuilder().serial_number(100 + k).revocation_date(when).build())
        open(os.path.join(out, "crl-%02d.der" % n), "wb").write(
            crl.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def main():
    final = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    out = final + ".part"
    os.makedirs(out, exist_ok=True)
    write_x509(out)
    rng = random.Random(20261214)
    keys = [new_key() for _ in range(count)]
    special = set(INTRODUCERS) | {SIGNER}
    with open(os.path.join(out, "members.gpg"), "wb") as f:
        for i in sorted(special):
            f.write(self_certified(keys[i], uid_of(i)))
    for n in range(10):
        with open(os.path.join(out, "new-%02d.gpg" % n), "wb") as f:
            f.write(self_certified(new_key(), ("New Step Key %02d <new%02d@example.org>" % (n, n)).encode()))
    for n, i in enumerate(INTRODUCERS):
        private, body, fingerprint = keys[i]
        reason = bytes([2, 29, 0])  # no reason given
        with open(os.path.join(out, "revoke-%02d.gpg" % n), "wb") as f:
            f.write(rsa_signature(private, fingerprint[-8:], 0x20, CREATED + 10, key_prefix(body), reason))
    with open(os.path.join(out, "message.gpg"), "wb") as f:
        f.write(one_pass_message(keys[SIGNER], b"A message after a key step.\n"))
    with open(os.path.join(out, "many.gpg"), "wb") as f:
        f.write(one_pass_message(keys[SIGNER], b"A message signed many times.\n", 20000))
    with open(os.path.join(out, "web.gpg"), "wb") as f:
        for i, (private, body, fingerprint) in enumerate(keys):
            uid = uid_of(i)
            signed = key_prefix(body) + uid_prefix(uid)
            f.write(self_certified(keys[i], uid))
            signers = set()
            while len(signers) < min(10, count - 1):
                j = rng.randrange(count)
                if j != i:
                    signers.add(j)
            if i in INTRODUCERS:
                signers.add(0)
            if i == SIGNER:
                signers |= set(INTRODUCERS)
            for j in sorted(signers):
                signer, _, signer_fingerprint = keys[j]
                f.write(rsa_signature(signer, signer_fingerprint[-8:], 0x10, CREATED + 2, signed))
    with open(os.path.join(out, "web.gpg.ownertrust"), "w") as f:
        for i, (_, _, fingerprint) in enumerate(keys):
            level = 6 if i == 0 else (5, 4, 2)[i % 3]
            f.write("%s:%d:\n" % (fingerprint.hex().upper(), level))
    os.rename(out, final)


if __name__ == "__main__":
    main()
