#!/usr/bin/env python3
"""Makes the fixtures of KeyIDOnlyBeside (keyidonlybeside_test.cpp): I's
block of sharedtsig.held (its user ID and self-signature) with one word of
O, the owner's key, on that user ID, naming O by key ID alone (an unhashed
issuer subpacket, no issuer fingerprint), as older tools make them:
  kidonlycert.I  O's certification (0x10) of I
  kidonlytsig.I  O's trust signature (0x10, depth 1, amount 120) on I
  kidonlybare.I  I's block without any word of O (for the database that
                 holds O while the other holds I with O's word)
  kidonlyv3.S    S, a version 3 RSA key made with its secret to O's key ID
                 (make_v3stranger.py's way; its secret held, so that it may
                 be a database's owner), its user ID bound by its own
                 certification (0x13, naming S by key ID): a look-alike
                 that can vouch (gpg 2.2 skips version 3 keys)
With gpg on the path, writes kidonly.txt: what gpg 2.2 reads of I and T
(--trust-model pgp, O ultimately trusted, marginals 2, completes 1, depth
4) over O's block, each I block and T's block (I certifies T), one line
each: fixture, key, validity letter. Run from anywhere; writes beside this
file."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', '..', 'scripts'))
from openpgp_packet import packet, packets  # noqa: E402
from openpgp_sign import key_material, mpi, rsa_secret, sign_over, uid_material, issuer_of  # noqa: E402
from make_v3stranger import stranger_of  # noqa: E402

SIGNED = 1704067200 + 2 * 86400   # after the web's keys and their words
CHECKED = '20240601T000000'        # when the web's verdicts were read


def v3_secret(body, private):
    """The unprotected secret key packet body of the version 3 RSA key
    (RFC 4880 5.5.3: d, p, q, u with p < q, and their checksum)."""
    n = private.private_numbers()
    p, q = sorted((n.p, n.q))
    raw = lambda v: v.to_bytes((v.bit_length() + 7) // 8, 'big')
    secret = b''.join(mpi(raw(v)) for v in (n.d, p, q, pow(p, -1, q)))
    return body + b'\0' + secret + (sum(secret) % 65536).to_bytes(2, 'big')


def blocks(held):
    """The key blocks of the ring, by the user ID's name, as packet lists."""
    out, current = {}, None
    for t, b in held:
        if t in (5, 6):
            current = [(t, b)]
        elif current is not None:
            current.append((t, b))
            if t == 13:
                out.setdefault(b.split(b' ')[0].decode(), current)
    return out


def gpg_reads(o_block, blocks):
    """What gpg 2.2 reads of I and T (--trust-model pgp, marginals 2,
    completes 1, depth 4) over O's block, O ultimately trusted, and then
    `blocks`: (key letter, validity letter) of each of their user IDs."""
    with tempfile.TemporaryDirectory() as home:
        run = lambda *a, data=None: subprocess.run(
            ['gpg', '--homedir', home, '--batch', '--with-colons', '--faked-system-time', CHECKED,
             '--trust-model', 'pgp', '--marginals-needed', '2', '--completes-needed', '1',
             '--max-cert-depth', '4'] + list(a), input=data, capture_output=True)
        run('--import', data=o_block)
        fpr = [line.split(':')[9] for line in run('--list-keys').stdout.decode().splitlines()
               if line.startswith('fpr:')][0]
        run('--import-ownertrust', data=(fpr + ':6:\n').encode())
        run('--import', data=blocks)
        run('--check-trustdb')
        return [(line.split(':')[9][0], line.split(':')[1]) for line in run('--list-keys').stdout.decode().splitlines()
                if line.startswith('uid:') and line.split(':')[9][:2] in ('I ', 'T ')]


def main():
    held = blocks(packets(open(os.path.join(HERE, 'sharedtsig.held'), 'rb').read()))
    o_public, o_private = rsa_secret(held['O'][0][1])
    kid = issuer_of(o_public)[1][0][1:]
    i_key, i_uid, i_self = held['I'][0][1], held['I'][1][1], held['I'][2][1]
    when = bytes([2]) + SIGNED.to_bytes(4, 'big')
    made = {}
    body, private, _ = stranger_of(kid)
    s_uid = b'Stranger <stranger@example.org>'
    bound = sign_over(private, key_material(body) + uid_material(s_uid), 0x13, 1, 8, [when], [bytes([16]) + kid])
    with open(os.path.join(HERE, 'kidonlyv3.S'), 'wb') as f:
        f.write(packet(5, v3_secret(body, private)) + packet(13, s_uid) + packet(2, bound))
    with open(os.path.join(HERE, 'kidonlybare.I'), 'wb') as f:
        f.write(packet(6, i_key) + packet(13, i_uid) + packet(2, i_self))
    for name, hashed in (('kidonlycert.I', [when]), ('kidonlytsig.I', [when, bytes([5, 1, 120])])):
        word = sign_over(o_private, key_material(i_key) + uid_material(i_uid), 0x10, 1, 8, hashed,
                         [bytes([16]) + kid])
        made[name] = packet(6, i_key) + packet(13, i_uid) + packet(2, i_self) + packet(2, word)
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(made[name])
    if shutil.which('gpg') is None:
        return
    o_block = b''.join(packet(t, b) for t, b in held['O'])
    t_block = b''.join(packet(t, b) for t, b in held['T'])
    lines = ['%s %s %s\n' % (name, k, v) for name, i_block in made.items()
             for k, v in gpg_reads(o_block, i_block + t_block)]
    with open(os.path.join(HERE, 'kidonly.txt'), 'w') as f:
        f.writelines(lines)


if __name__ == '__main__':
    main()
