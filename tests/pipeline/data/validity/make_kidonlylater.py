#!/usr/bin/env python3
"""Makes the fixtures of KeyIDOnlyRevoked's later word
(keyidonlyrevoked_test.cpp): J, a key of two user IDs that O (the owner's
key of sharedtsig.held) speaks of by key ID alone (an unhashed issuer
subpacket, no issuer fingerprint), and T of sharedtsig.held certified by J:
  kidonlylater.J1    J's key, its first user ID and self-signature
  kidonlylater.J2    J's second user ID, its self-signature and O's
                     certification (0x10) of it, made two days after O's
                     trust signature
  kidonlylater.tsig  O's trust signature (0x10, depth 1, amount 120) on
                     J's first user ID
  kidonlylater.rev   O's revocation (0x30) of J's first user ID, a day
                     after the trust signature: it withdraws that word,
                     not O's later one on the second user ID
  kidonlylater.T     T's block, certified by J (0x10)
J is made fresh (RSA 2048) each run; run from anywhere; writes beside this
file."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', '..', 'scripts'))
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

from openpgp_packet import packet, packets  # noqa: E402
from openpgp_sign import issuer_of, key_material, mpi, rsa_secret, sign_over, uid_material  # noqa: E402
from make_kidonly import SIGNED, blocks  # noqa: E402

MADE = 1704067200          # with the web's keys
REVOKED = SIGNED + 86400   # a day after the trust signature
LATER = SIGNED + 2 * 86400  # O's word on the second user ID


def main():
    held = blocks(packets(open(os.path.join(HERE, 'sharedtsig.held'), 'rb').read()))
    o_public, o_private = rsa_secret(held['O'][0][1])
    kid = issuer_of(o_public)[1][0][1:]
    j_private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    n = j_private.public_key().public_numbers()
    raw = lambda v: v.to_bytes((v.bit_length() + 7) // 8, 'big')
    j_key = bytes([4]) + MADE.to_bytes(4, 'big') + bytes([1]) + mpi(raw(n.n)) + mpi(raw(n.e))
    j_hashed, j_unhashed = issuer_of(j_key)
    at = lambda t: bytes([2]) + t.to_bytes(4, 'big')
    uids = [b'J <j@example.org>', b'J Other <j@example.net>']
    selfs = [sign_over(j_private, key_material(j_key) + uid_material(u), 0x13, 1, 8, [at(MADE)] + j_hashed,
                       j_unhashed) for u in uids]
    by_o = lambda uid, sig_type, hashed: sign_over(o_private, key_material(j_key) + uid_material(uid), sig_type, 1, 8,
                                                   hashed, [bytes([16]) + kid])
    t_key, t_uid, t_self = held['T'][0][1], held['T'][1][1], held['T'][2][1]
    j_on_t = sign_over(j_private, key_material(t_key) + uid_material(t_uid), 0x10, 1, 8, [at(SIGNED)] + j_hashed,
                       j_unhashed)
    files = {
        'kidonlylater.J1': packet(6, j_key) + packet(13, uids[0]) + packet(2, selfs[0]),
        'kidonlylater.J2': packet(13, uids[1]) + packet(2, selfs[1]) + packet(2, by_o(uids[1], 0x10, [at(LATER)])),
        'kidonlylater.tsig': packet(2, by_o(uids[0], 0x10, [at(SIGNED), bytes([5, 1, 120])])),
        'kidonlylater.rev': packet(2, by_o(uids[0], 0x30, [at(REVOKED)])),
        'kidonlylater.T': packet(6, t_key) + packet(13, t_uid) + packet(2, t_self) + packet(2, j_on_t),
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
