#!/usr/bin/env python3
"""Makes the version 6 key blocks of keptorder_test.cpp: blocks this SDK
keeps as read, whose signatures must stay under the packets they follow.
GnuPG 2.2 makes no version 6 keys, so they are built here in RFC 9580's
formats with python cryptography: an Ed25519 key (algorithm 27), its
self-signatures version 6 with a 16-octet salt over SHA-256 (RFC 9580
sections 5.2.3 and 5.2.4), and an X25519 subkey (algorithm 25) bound to it.
Each signature is checked here against the key after it is made.
  v6_uids.gpg    key, user ID 1, its certification, user ID 2, its
                 certification, subkey, binding
  v6_direct.gpg  key, a direct-key signature, then the same user IDs,
                 certifications, subkey and binding
  v6_more.gpg    v6_uids.gpg with a second, newer certification of user ID
                 1 after its first
The keys come from fixed seeds, so the key material is the same each run;
the signatures' salts are random (the files share their
signatures). v6_direct.gpg is also written as the
keyimport fuzz seed by fuzz/make_keyimport_seeds.py.
Run from anywhere; writes beside this file."""
import hashlib
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'scripts'))
from openpgp_packet import packet  # noqa: E402

CREATED = 1720000000
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def key_body(algorithm, material):
    return bytes([6]) + CREATED.to_bytes(4, 'big') + bytes([algorithm]) + len(material).to_bytes(4, 'big') + material


def subpacket(kind, data):
    return bytes([len(data) + 1, kind]) + data


def signature(signer, signer_body, sig_type, hashed_for, hashed, unhashed):
    """A version 6 signature by the Ed25519 signer: the salt, then what it
    covers (already framed), then the trailer, hashed with SHA-256."""
    salt = os.urandom(16)
    head = bytes([6, sig_type, 27, 8]) + len(hashed).to_bytes(4, 'big') + hashed
    h = hashlib.sha256(salt + hashed_for + head + b'\x06\xff' + len(head).to_bytes(4, 'big'))
    digest = h.digest()
    sig = signer.sign(digest)
    signer.public_key().verify(sig, digest)
    assert signer_body[5] == 27
    return packet(2, head + len(unhashed).to_bytes(4, 'big') + unhashed + digest[:2] + bytes([16]) + salt + sig)


def framed_key(body):
    return b'\x9b' + len(body).to_bytes(4, 'big') + body


def fingerprint(body):
    return hashlib.sha256(framed_key(body)).digest()


def main():
    primary = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b'v6 primary').digest())
    sub = X25519PrivateKey.from_private_bytes(hashlib.sha256(b'v6 subkey').digest())
    key = key_body(27, primary.public_key().public_bytes(*RAW))
    subkey = key_body(25, sub.public_key().public_bytes(*RAW))
    fpr = fingerprint(key)
    when = subpacket(2, CREATED.to_bytes(4, 'big'))
    issuer = subpacket(33, bytes([6]) + fpr)

    def certification(uid, at=when):
        hashed = at + issuer + subpacket(27, b'\x03') + (subpacket(25, b'\x01') if uid.startswith(b'Six') else b'')
        return signature(primary, key, 0x13, framed_key(key) + b'\xb4' + len(uid).to_bytes(4, 'big') + uid, hashed, b'')

    six, sechs = b'Six <six@example.org>', b'Sechs <sechs@example.org>'
    first, second = packet(13, six) + certification(six), packet(13, sechs) + certification(sechs)
    again = certification(six, subpacket(2, (CREATED + 60).to_bytes(4, 'big')))
    uids = first + second
    binding = packet(14, subkey) + signature(primary, key, 0x18, framed_key(key) + framed_key(subkey),
                                             when + issuer + subpacket(27, b'\x0c'), b'')
    direct = signature(primary, key, 0x1F, framed_key(key), when + issuer + subpacket(27, b'\x03'), b'')
    files = {
        'v6_uids.gpg': packet(6, key) + uids + binding,
        'v6_direct.gpg': packet(6, key) + direct + uids + binding,
        'v6_more.gpg': packet(6, key) + first + again + second + binding,
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
