#!/usr/bin/env python3
"""Writes the flooded-key benchmark's ring: one version-4 RSA-2048 key F
flooded in one of two ways, beside ten RSA-1024 certifier keys C0-C9 (each
with a user ID and its self-certification):
  certs  F has one user ID with its self-certification and COUNT
         certifications by C0-C9 in turn, each a second newer than the last
         (so that every one is a packet of its own);
  uids   F has COUNT user IDs, each with its self-certification; C0
         certifies the first;
  revs   F has one user ID with its self-certification and C0's
         certification, and COUNT key revocations (type 0x20) by C0-C9 in
         turn, none of which F designated: F stays good;
  subkeys  F has one user ID with its self-certification and C0's
         certification, and COUNT encryption subkeys, each with its binding
         (the subkeys share one RSA-1024 key, each made a second after the
         last, so that each has a key ID of its own);
  subrevs  the same, each subkey also revoked by F (type 0x28);
  desigrevs  F has one user ID with its self-certification and C0's
         certification, a direct-key signature naming C0-C9 as its
         designated revokers, and COUNT key revocations (type 0x20) by C0-C9
         in turn: F is revoked;
  lookalikes  F has one user ID with its self-certification and COUNT
         certifications by C0 (naming it by key ID alone), each a second
         newer than the last, and COUNT / 10 version 3 keys follow C0 in
         the ring whose key ID is C0's (anyone can make as many: a version
         3 key ID is the low 64 bits of its modulus), so that a ring written
         after a check names C0 after each certification's state.
Every signature is a real SHA-256 PKCS #1 v1.5 one that GnuPG and the SDK
both find good. Beside the ring: OUTPUT.ownertrust (GnuPG's export form: C0
ultimate, C1-C9 complete, F undefined) and OUTPUT.msg, a one-pass signed
message by F (binary, 64 octets of text). Keys come from a seeded generator
of primes, so the same ring comes out every time; the signing runs on every
processor.

Usage: make_flooded_ring.py OUTPUT certs|uids|revs|subkeys|subrevs|desigrevs|lookalikes COUNT
"""
import hashlib
import multiprocessing
import os
import random
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from ring_common import key_prefix, mpi, packet, rsa_key_body, rsa_signature, uid_prefix

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts'))
from primes import is_probable_prime  # noqa: E402

KINDS = ("certs", "uids", "revs", "subkeys", "subrevs", "desigrevs", "lookalikes")

CREATED = 1700000000
CERTIFIERS = 10


def seeded_rsa(bits, seed):
    """An RSA key from seeded primes: the ring is the same on every run."""
    rng = random.Random(seed)
    e = 65537

    def prime():
        while True:
            p = rng.getrandbits(bits // 2) | (3 << (bits // 2 - 2)) | 1
            if (p - 1) % e != 0 and is_probable_prime(p, rng):
                return p

    while True:
        p, q = prime(), prime()
        if p != q and (p * q).bit_length() == bits:
            break
    if p < q:
        p, q = q, p
    n = p * q
    d = pow(e, -1, (p - 1) * (q - 1))
    numbers = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                                    rsa.RSAPublicNumbers(e, n))
    return numbers.private_key()


_keys = {}


def _init(pems):
    for name, pem in pems.items():
        _keys[name] = serialization.load_der_private_key(pem, password=None)


def _sign(job):
    signer, issuer, sig_type, created, signed = job[:5]
    return rsa_signature(_keys[signer], issuer, sig_type, created, signed, *job[5:])


def keypair(bits, seed):
    private = seeded_rsa(bits, seed)
    numbers = private.public_key().public_numbers()
    body = rsa_key_body(numbers.n, numbers.e, CREATED)
    return private, body, hashlib.sha1(key_prefix(body)).digest()


def lookalikes(key_id, count):
    """Version 3 RSA key bodies whose key ID (the low 64 bits of the
    modulus) is key_id: moduli of 1024 bits, from a seeded generator (the
    same every run; no one holds their secrets, nor needs to)."""
    rng = random.Random(3)
    low = int.from_bytes(key_id, "big")
    bodies = []
    for i in range(count):
        n = (rng.getrandbits(1024 - 64) | (1 << (1024 - 65))) << 64 | low
        bodies.append(bytes([3]) + struct.pack(">IH", CREATED + i, 0) + bytes([1]) + mpi(n) + mpi(65537))
    return bodies


def main():
    out, kind, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind not in KINDS:
        raise SystemExit("kind is one of " + ", ".join(KINDS))
    flooded = keypair(2048, 1)
    certifiers = [keypair(1024, 100 + i) for i in range(CERTIFIERS)]
    names = {"F": flooded[0]}
    names.update({"C%d" % i: c[0] for i, c in enumerate(certifiers)})
    der = {k: v.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()) for k, v in names.items()}
    _, f_body, f_fpr = flooded

    def uid(i):
        return ("Flooded Key %06d <flooded%06d@example.org>" % (i, i)).encode()

    uids = [uid(i) for i in range(count)] if kind == "uids" else [uid(0)]
    # Each job: the user ID it goes under and the signature to make.
    jobs = []
    for i, u in enumerate(uids):
        jobs.append((i, ("F", f_fpr[-8:], 0x13, CREATED + 1, key_prefix(f_body) + uid_prefix(u))))
    signed0 = key_prefix(f_body) + uid_prefix(uids[0])
    certs = count if kind in ("certs", "lookalikes") else 1
    for i in range(certs):
        c = i % CERTIFIERS if kind == "certs" else 0
        jobs.append((0, ("C%d" % c, certifiers[c][2][-8:], 0x10, CREATED + 2 + i, signed0)))
    if kind == "desigrevs":
        # C0-C9 named as revokers, in a direct-key signature made before
        # any of their revocations.
        named = b"".join(bytes([23, 12, 0x80, 1]) + c[2] for c in certifiers)
        jobs.append(("key", ("F", f_fpr[-8:], 0x1F, CREATED + 1, key_prefix(f_body), named)))
    for i in range(count if kind in ("revs", "desigrevs") else 0):
        c = i % CERTIFIERS
        jobs.append(("key", ("C%d" % c, certifiers[c][2][-8:], 0x20, CREATED + 2 + i, key_prefix(f_body))))
    # Subkeys: one shared RSA-1024 key, a second apart; each bound for
    # encryption (key flags 0x0C, hashed), and revoked in subrevs.
    sub_numbers = seeded_rsa(1024, 7).public_key().public_numbers()
    subkeys = [rsa_key_body(sub_numbers.n, sub_numbers.e, CREATED + 10 + i)
               for i in range(count if kind in ("subkeys", "subrevs") else 0)]
    for i, sub in enumerate(subkeys):
        signed = key_prefix(f_body) + key_prefix(sub)
        jobs.append(("sub%d" % i, ("F", f_fpr[-8:], 0x18, CREATED + 10 + i, signed, bytes([2, 27, 0x0C]))))
        if kind == "subrevs":
            jobs.append(("sub%d" % i, ("F", f_fpr[-8:], 0x28, CREATED + 20 + i, signed)))
    for i, (_, body, fpr) in enumerate(certifiers):
        u = ("Certifier %d <certifier%d@example.org>" % (i, i)).encode()
        jobs.append((-1 - i, ("C%d" % i, fpr[-8:], 0x13, CREATED + 1, key_prefix(body) + uid_prefix(u))))
    message = b"A message signed by the flooded key, to be verified against it.\n"
    literal = bytes([ord("b"), 0]) + struct.pack(">I", CREATED) + message
    jobs.append((-100, ("F", f_fpr[-8:], 0x00, CREATED + 5, message)))
    with multiprocessing.Pool(initializer=_init, initargs=(der,)) as pool:
        sigs = pool.map(_sign, [j for _, j in jobs], chunksize=256)
    under = {}
    for (where, _), sig in zip(jobs, sigs):
        under.setdefault(where, []).append(sig)
    with open(out, "wb") as f:
        f.write(packet(6, f_body))
        f.write(b"".join(under.get("key", [])))
        for i, u in enumerate(uids):
            f.write(packet(13, u))
            f.write(b"".join(under[i]))
        for i, sub in enumerate(subkeys):
            f.write(packet(14, sub))
            f.write(b"".join(under["sub%d" % i]))
        for i, (_, body, _) in enumerate(certifiers):
            f.write(packet(6, body))
            f.write(packet(13, ("Certifier %d <certifier%d@example.org>" % (i, i)).encode()))
            f.write(b"".join(under[-1 - i]))
            if i == 0 and kind == "lookalikes":
                f.write(b"".join(packet(6, body) for body in lookalikes(certifiers[0][2][-8:], count // 10)))
    with open(out + ".ownertrust", "w") as f:
        for i, (_, _, fpr) in enumerate(certifiers):
            f.write("%s:%d:\n" % (fpr.hex().upper(), 6 if i == 0 else 5))
    one_pass = bytes([3, 0x00, 8, 1]) + f_fpr[-8:] + bytes([1])
    with open(out + ".msg", "wb") as f:
        f.write(packet(4, one_pass) + packet(11, literal) + under[-100][0])


if __name__ == "__main__":
    main()
