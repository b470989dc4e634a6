#!/usr/bin/env python3
"""Makes the fixtures of keyversions_test.cpp: key blocks of versions this
SDK cannot read. GnuPG 2.2 makes no version 5 keys (it refuses them with
"unknown version 5"), so they are built here by hand, in the layout of the
version 5 draft (draft-ietf-openpgp-rfc4880bis) that RFC 9580 keeps for
version 6: version, creation time, algorithm, a four-octet count of the
public material, the material; a secret packet goes on with its S2K usage
octet (0), a four-octet count of the secret material and that material. The
fingerprint is SHA-256 over 0x9A, the public body's length in four octets and
the public body; the key ID is its first eight octets. The RSA numbers are
made-up bytes of the right shape (no key here signs or decrypts anything),
and the blocks carry no signatures.
  v5_two.gpg      two version 5 public key blocks (key, user ID, subkey)
  v5_then_v4.gpg  a version 5 block, then fresh_secret.gpg's key in public
                  form as gpg exported it (fresh_public.gpg)
  v5_secret.gpg   a version 5 secret key block (key, user ID, secret subkey),
                  then fresh_secret.gpg as gpg exported it
  v9_secret.gpg   a secret key packet of version 9 with a user ID, then
                  fresh_secret.gpg
  v5_keys.txt     per version 5 key and subkey, in file order: its file,
                  fingerprint and whether it is a subkey
and the seed fuzz/corpus/keypacket/v5_secret_key: v5_secret.gpg's first
packet.
Run from anywhere after make_retired_subkeys.sh; writes beside this file."""
import hashlib
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def packet(tag, body):
    """A new-format packet with a definite length (RFC 4880 4.2.2)."""
    n = len(body)
    if n < 192:
        length = bytes([n])
    elif n < 8384:
        length = bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    else:
        length = b'\xff' + n.to_bytes(4, 'big')
    return bytes([0xC0 | tag]) + length + body


def mpi(value_bytes):
    bits = (len(value_bytes) - 1) * 8 + value_bytes[0].bit_length()
    return bits.to_bytes(2, 'big') + value_bytes


def filler(seed, n):
    out = b''
    while len(out) < n:
        out += hashlib.sha256(seed + len(out).to_bytes(4, 'big')).digest()
    out = bytearray(out[:n])
    out[0] |= 0x80
    out[-1] |= 1
    return bytes(out)


def public_body(version, created, seed):
    material = mpi(filler(seed + b'n', 128)) + mpi(b'\x01\x00\x01')
    return bytes([version]) + created.to_bytes(4, 'big') + bytes([1]) + len(material).to_bytes(4, 'big') + material


def secret_body(version, created, seed):
    secret = mpi(filler(seed + b'd', 128)) + mpi(filler(seed + b'p', 64)) + mpi(filler(seed + b'q', 64)) + \
        mpi(filler(seed + b'u', 64))
    return public_body(version, created, seed) + b'\x00' + len(secret).to_bytes(4, 'big') + secret


def fingerprint(body):
    prefix = bytes([0x9A if body[0] == 5 else 0x9B]) + len(body).to_bytes(4, 'big')
    return hashlib.sha256(prefix + body).hexdigest().upper()


def block(name, created, secret, listing, file):
    make = secret_body if secret else public_body
    key = make(5, created, name.encode())
    sub = make(5, created + 60, name.encode() + b'/sub')
    for body, is_sub in ((key, False), (sub, True)):
        pub = public_body(5, created + (60 if is_sub else 0), name.encode() + (b'/sub' if is_sub else b''))
        listing.append(f'{file} {fingerprint(pub)} {"sub" if is_sub else "key"}')
    return (packet(5 if secret else 6, key) + packet(13, f'{name} <{name}@example.org>'.encode()) +
            packet(7 if secret else 14, sub))


def gpg_public(secret_file):
    """fresh_secret.gpg's key in public form, as gpg exports it."""
    with tempfile.TemporaryDirectory() as home:
        g = ['gpg', '--homedir', home, '--batch', '--quiet']
        subprocess.run(g + ['--import', secret_file], check=True, capture_output=True)
        return subprocess.run(g + ['--export'], check=True, capture_output=True).stdout


def main():
    fresh = open(os.path.join(HERE, 'fresh_secret.gpg'), 'rb').read()
    fresh_public = gpg_public(os.path.join(HERE, 'fresh_secret.gpg'))
    listing = []
    files = {
        'fresh_public.gpg': fresh_public,
        'v5_two.gpg': block('Fifth', 1700000000, False, listing, 'v5_two.gpg') +
        block('Quinta', 1700000100, False, listing, 'v5_two.gpg'),
        'v5_then_v4.gpg': block('Fifth', 1700000000, False, listing, 'v5_then_v4.gpg') + fresh_public,
        'v5_secret.gpg': block('Hidden', 1700000200, True, listing, 'v5_secret.gpg') + fresh,
        'v9_secret.gpg': packet(5, b'\x09' + (1700000300).to_bytes(4, 'big') + b'\x01' + filler(b'nine', 40)) +
        packet(13, b'Ninth <ninth@example.org>') + fresh,
        'v5_keys.txt': ('\n'.join(listing) + '\n').encode(),
    }
    files[os.path.join('..', '..', '..', 'fuzz', 'corpus', 'keypacket', 'v5_secret_key')] = \
        packet(5, secret_body(5, 1700000200, b'Hidden'))
    for name, data in files.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
