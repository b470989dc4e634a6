#!/usr/bin/env python3
"""Makes the fixtures of SharedIDBeside.AStrangerOfTheOwnersIDIntroducesNothing
(sharedidbeside_test.cpp): S, a version 3 RSA key made with its secret to
the key ID of O, the owner's key of sharedtsig.held (a version 3 key ID is
the low 64 bits of the modulus: p is a random prime, q a prime of the class
id * p^-1 mod 2^64), certifies T's user ID; D holds S and T's block, not I.
  v3strangerkid.held  S, then T's block with S's certification (0x10)
                      naming its issuer by key ID alone (hashed)
  v3strangerfpr.held  as above, the certification also stating S's own
                      fingerprint (a version 3 one: MD5 of n and e) hashed
The certifications are SHA-256 version 4 signatures. With gpg on the path,
prints what gpg 2.2 reads of T with O ultimately trusted beside each file
(gpg skips version 3 keys, so neither certification verifies for it).
Run from anywhere; writes beside this file."""
import hashlib
import os
import secrets
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', '..', 'scripts'))
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

from openpgp_packet import packet, packets  # noqa: E402
from openpgp_sign import key_material, mpi, read_mpi, sign_over, uid_material  # noqa: E402
from primes import is_probable_prime  # noqa: E402

CREATED = 1704067200 - 86400   # a day before the web's keys
SIGNED = 1704067200 + 86400    # a day after them
CHECKED = '20240601T000000'    # when the web's verdicts were read
RNG = secrets.SystemRandom()


def prime_of(bits, low=None):
    """A prime of `bits` bits; with `low`, one congruent to it mod 2^64."""
    while True:
        c = secrets.randbits(bits) | (3 << (bits - 2))
        c = c - (c % (1 << 64)) + low if low is not None else c | 1
        if c.bit_length() == bits and is_probable_prime(c, RNG) and (c - 1) % 65537 != 0:
            return c


def stranger_of(kid):
    """A version 3 RSA key whose modulus ends in the key ID, its secret."""
    want = int.from_bytes(kid, 'big')
    assert want % 2 == 1, 'an RSA modulus is odd'
    p = prime_of(1024)
    q = prime_of(1024, want * pow(p, -1, 1 << 64) % (1 << 64))
    n, e = p * q, 65537
    assert n % (1 << 64) == want
    d = pow(e, -1, (p - 1) * (q - 1))
    private = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                    rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n)).private_key()
    raw = lambda v: v.to_bytes((v.bit_length() + 7) // 8, 'big')
    body = bytes([3]) + CREATED.to_bytes(4, 'big') + b'\0\0' + bytes([1]) + mpi(raw(n)) + mpi(raw(e))
    return body, private, hashlib.md5(raw(n) + raw(e)).digest()


def v4_fingerprint(body):
    return hashlib.sha1(key_material(body)).digest()


def main():
    held = packets(open(os.path.join(HERE, 'sharedtsig.held'), 'rb').read())
    owner = next(b for t, b in held if t == 5)
    kid = v4_fingerprint(owner[:read_mpi(owner, read_mpi(owner, 6)[1])[1]])[-8:]
    t_at = next(i for i, (t, b) in enumerate(held) if t == 6 and b[0] == 4 and
                held[i + 1] == (13, b'T <t@example.org>'))
    t_key, t_uid = held[t_at][1], held[t_at + 1][1]
    body, private, md5 = stranger_of(kid)
    stranger = packet(6, body) + packet(13, b'Stranger <stranger@example.org>')
    when = bytes([2]) + SIGNED.to_bytes(4, 'big')
    for name, hashed in (('v3strangerkid.held', [when, bytes([16]) + kid]),
                         ('v3strangerfpr.held', [when, bytes([33, 3]) + md5, bytes([16]) + kid])):
        cert = sign_over(private, key_material(t_key) + uid_material(t_uid), 0x10, 1, 8, hashed, [])
        out = stranger + b''.join(packet(t, b) for t, b in held[t_at:t_at + 2])
        rest = held[t_at + 2:]
        out += b''.join(packet(t, b) for t, b in rest) + packet(2, cert)
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(out)
        ask_gpg(name, held)


def ask_gpg(name, held):
    if shutil.which('gpg') is None:
        return
    o_block = b''
    for t, b in held[held.index(next(p for p in held if p[0] == 5)):]:
        if t in (5, 6, 14) and o_block and t != 14:
            break
        o_block += packet(t, b)
    with tempfile.TemporaryDirectory() as home:
        run = lambda *a, data=None: subprocess.run(['gpg', '--homedir', home, '--batch', '--with-colons',
                                                    '--faked-system-time', CHECKED, '--trust-model', 'pgp'] + list(a),
                                                   input=data, capture_output=True)
        run('--import', data=o_block)
        fpr = [line.split(':')[9] for line in run('--list-keys').stdout.decode().splitlines()
               if line.startswith('fpr:')][0]
        run('--import-ownertrust', data=(fpr + ':6:\n').encode())
        imported = run('--import', data=open(os.path.join(HERE, name), 'rb').read())
        run('--check-trustdb')
        for line in run('--list-keys').stdout.decode().splitlines():
            if line.startswith('uid:'):
                print(name, line.split(':')[9][0], line.split(':')[1])
        print(name, 'gpg on import:', ' '.join(l for l in imported.stderr.decode().splitlines() if 'v3' in l.lower()
                                                or 'skip' in l.lower()))


if __name__ == '__main__':
    main()
