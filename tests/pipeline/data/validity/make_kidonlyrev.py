#!/usr/bin/env python3
"""Makes the revocations of KeyIDOnlyRevoked (keyidonlyrevoked_test.cpp),
to go after the words of make_kidonly.py on I's user ID (kidonlycert.I,
kidonlytsig.I), each a certification revocation (0x30) of I's user ID made
a day after the words, naming its issuer by key ID alone (an unhashed
issuer subpacket, no issuer fingerprint), as older tools make them:
  kidonlyrevo.sig  O's revocation: it withdraws O's word
  kidonlyrevs.sig  the same made by S, the version 3 key of O's key ID
                   (kidonlyv3.S, with its secret): it withdraws nothing of O
Each file holds the signature packet alone. With gpg on the path, writes
kidonlyrev.txt: what gpg 2.2 reads of I and T (--trust-model pgp, O
ultimately trusted, marginals 2, completes 1, depth 4) over O's block,
I's block with each word and each revocation after it, and T's block (I
certifies T), one line each: word fixture, revocation, key, validity
letter. gpg skips version 3 keys, so S's revocation verifies for it as
for nobody. Deterministic (RSA PKCS #1 v1.5): run from anywhere; writes
beside this file."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', '..', 'scripts'))
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

from openpgp_packet import packet, packets  # noqa: E402
from openpgp_sign import issuer_of, key_material, read_mpi, rsa_secret, sign_over, uid_material  # noqa: E402
from make_kidonly import SIGNED, CHECKED, blocks, gpg_reads  # noqa: E402

REVOKED = SIGNED + 86400   # a day after the words


def v3_secret(body):
    """The RSA private key of an unprotected version 3 RSA secret key
    packet (RFC 4880 5.5.3: d, p, q, u after n and e)."""
    assert body[0] == 3 and body[7] == 1
    n, at = read_mpi(body, 8)
    e, at = read_mpi(body, at)
    assert body[at] == 0, 'the key must be unprotected'
    d, at = read_mpi(body, at + 1)
    p, at = read_mpi(body, at)
    q, at = read_mpi(body, at)
    return rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                 rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n)).private_key()


def main():
    held = blocks(packets(open(os.path.join(HERE, 'sharedtsig.held'), 'rb').read()))
    o_public, o_private = rsa_secret(held['O'][0][1])
    kid = issuer_of(o_public)[1][0][1:]
    s_private = v3_secret(packets(open(os.path.join(HERE, 'kidonlyv3.S'), 'rb').read())[0][1])
    assert s_private.public_key().public_numbers().n % (1 << 64) == int.from_bytes(kid, 'big')
    i_key, i_uid = held['I'][0][1], held['I'][1][1]
    when = bytes([2]) + REVOKED.to_bytes(4, 'big')
    made = {}
    for name, signer in (('kidonlyrevo.sig', o_private), ('kidonlyrevs.sig', s_private)):
        revocation = sign_over(signer, key_material(i_key) + uid_material(i_uid), 0x30, 1, 8, [when],
                               [bytes([16]) + kid])
        made[name] = packet(2, revocation)
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(made[name])
    if shutil.which('gpg') is None:
        return
    o_block = b''.join(packet(t, b) for t, b in held['O'])
    t_block = b''.join(packet(t, b) for t, b in held['T'])
    lines = []
    for word in ('kidonlycert.I', 'kidonlytsig.I'):
        i_block = open(os.path.join(HERE, word), 'rb').read()
        for name, revocation in made.items():
            lines += ['%s %s %s %s\n' % (word, name, k, v) for k, v in gpg_reads(o_block, i_block + revocation + t_block)]
    with open(os.path.join(HERE, 'kidonlyrev.txt'), 'w') as f:
        f.writelines(lines)


if __name__ == '__main__':
    main()
