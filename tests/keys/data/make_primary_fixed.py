#!/usr/bin/env python3
"""Writes primary_fixed.gpg: one RSA key (made here with Python's
cryptography) whose three user IDs each carry one self-certification
flagging it primary:

  0 "Pf Older Fixed <older@example.org>"  non-revocable, at T
  1 "Pf Newer Loose <newer@example.org>"  revocable,     at T + 200
  2 "Pf Later Fixed <later@example.org>"  non-revocable, at T + 100

Non-revocable ones carry a Revocable subpacket (type 7) of value 0 in the
hashed area. primary_fixed.txt is GnuPG's primary user ID for some sets of
them (needs gpg 2.2), one line each: the user ID numbers, a tab, the user
ID. GnuPG reads no revocability into the choice and takes the newest flag.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import hashlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

T = 1600000000
USER_IDS = [
    (b"Pf Older Fixed <older@example.org>", False, T),
    (b"Pf Newer Loose <newer@example.org>", True, T + 200),
    (b"Pf Later Fixed <later@example.org>", False, T + 100),
]
CASES = [[0, 1], [0, 2], [1, 2], [0, 1, 2]]


def packet(tag, body):
    return bytes([0xC0 | tag, 255]) + struct.pack(">I", len(body)) + body


def mpi(n):
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return struct.pack(">H", n.bit_length()) + b


def subpacket(kind, body):
    return bytes([len(body) + 1, kind]) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    from openpgp_packets import packets

    secret = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pub = secret.public_key().public_numbers()
    key_body = bytes([4]) + struct.pack(">I", T) + bytes([1]) + mpi(pub.n) + mpi(pub.e)
    key_hashed = b"\x99" + struct.pack(">H", len(key_body)) + key_body
    fpr = hashlib.sha1(key_hashed).digest()

    ring = packet(6, key_body)
    for uid, revocable, when in USER_IDS:
        hashed = subpacket(2, struct.pack(">I", when)) + subpacket(33, b"\x04" + fpr)
        hashed += subpacket(27, b"\x03") + subpacket(25, b"\x01")
        if not revocable:
            hashed += subpacket(7, b"\x00")
        head = bytes([4, 0x13, 1, 8]) + struct.pack(">H", len(hashed)) + hashed
        data = key_hashed + b"\xb4" + struct.pack(">I", len(uid)) + uid + head
        data += b"\x04\xff" + struct.pack(">I", len(head))
        s = secret.sign(data, padding.PKCS1v15(), hashes.SHA256())
        unhashed = subpacket(16, fpr[-8:])
        body = head + struct.pack(">H", len(unhashed)) + unhashed
        body += hashlib.sha256(data).digest()[:2] + mpi(int.from_bytes(s, "big"))
        ring += packet(13, uid) + packet(2, body)
    open(os.path.join(here, "primary_fixed.gpg"), "wb").write(ring)

    ps = packets(ring)
    blocks = []
    for tag, p in ps[1:]:
        if tag == 13:
            blocks.append(b"")
        blocks[-1] += p
    lines = []
    for case in CASES:
        answers = set()
        for order in (case, case[::-1]):
            home = tempfile.mkdtemp()
            try:
                os.chmod(home, 0o700)
                path = os.path.join(home, "k.gpg")
                open(path, "wb").write(ps[0][1] + b"".join(blocks[i] for i in order))
                subprocess.run(["gpg", "--homedir", home, "--batch", "--quiet", "--import", path],
                               capture_output=True)
                out = subprocess.run(["gpg", "--homedir", home, "--batch", "--with-colons",
                                      "--faked-system-time", "%d!" % (T + 1000), "--edit-key",
                                      fpr.hex(), "list", "quit"],
                                     capture_output=True).stdout.decode()
                subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
            finally:
                shutil.rmtree(home, ignore_errors=True)
            chosen = [f[9] for f in (l.split(":") for l in out.splitlines())
                      if f[0] == "uid" and f[13].endswith(",p")]
            answers.add(chosen[0] if chosen else "(none)")
        assert len(answers) == 1, (case, answers)
        lines.append("".join(map(str, case)) + "\t" + answers.pop() + "\n")
    open(os.path.join(here, "primary_fixed.txt"), "w").write("".join(lines))


if __name__ == "__main__":
    main()
