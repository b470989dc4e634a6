#!/usr/bin/env python3
"""Makes the fixtures of backsig_test.cpp: a key whose signing subkey has a
valid back-signature (a primary-key binding, type 0x19, embedded in the
subkey binding), keys whose binding lost it or carries a damaged one, and a
second key that binds the first key's signing subkey without one.

GnuPG 2.2 makes the key, the second key and the signed message; it always
embeds a back-signature, so the other variants are made here by packet
surgery: the subkey binding is signed anew with the key's own
RSA secret (python cryptography), over the key, the subkey and the changed
hashed subpackets (RFC 4880 section 5.2.4), one second after gpg's.
  valid.gpg    the key as gpg exported it (the back-signature unhashed)
  hashed.gpg   its subkey binding with the back-signature hashed
  none.gpg     its subkey binding without the embedded back-signature
  damaged.gpg  its back-signature with one octet of its signature flipped
  stale.gpg    gpg's binding, then a newer one without the back-signature
  foreign.gpg  the second key, then the first key's signing subkey bound to
               it by a binding of its own, with no back-signature
  signed.gpg   a message gpg signed with the first key's signing subkey
  signed.txt   the signed text
fuzz/make_decode_seeds.sh makes decode seeds of them.
Each key block is checked against gpg: it verifies the message with
valid.gpg or hashed.gpg alone and refuses it with each of the others.
Run from anywhere; writes beside this file."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..', '..', '..')
sys.path.insert(0, os.path.join(ROOT, 'scripts'))
from openpgp_packet import packet, packets  # noqa: E402
from openpgp_sign import issuer_of, rsa_secret, sign_binding, split_sig  # noqa: E402

T0 = '20240101T000000'


def with_creation(hashed, seconds):
    """The hashed subpackets with the creation time moved on."""
    out = []
    for s in hashed:
        if s[0] & 0x7F == 2:
            s = s[:1] + (int.from_bytes(s[1:5], 'big') + seconds).to_bytes(4, 'big')
        out.append(s)
    return out


def gpg_run(home, *args, data=None):
    g = ['gpg', '--homedir', home, '--batch', '--yes', '--pinentry-mode', 'loopback', '--passphrase', '',
         '--faked-system-time', T0, '--no-auto-check-trustdb', '--trust-model', 'always']
    r = subprocess.run(g + list(args), input=data, capture_output=True)
    if r.returncode != 0:
        sys.exit(r.stderr.decode())
    return r.stdout


def gpg_verifies(key_block, message):
    with tempfile.TemporaryDirectory() as home:
        gpg_run(home, '--import', data=key_block)
        r = subprocess.run(['gpg', '--homedir', home, '--batch', '--status-fd', '1', '--trust-model', 'always',
                            '--verify'], input=message, capture_output=True)
        return r.returncode == 0 and b'[GNUPG:] GOODSIG' in r.stdout


def main():
    with tempfile.TemporaryDirectory() as home:
        gpg_run(home, '--quick-gen-key', 'Owner <owner@example.org>', 'rsa2048', 'cert', 'never')
        fp = gpg_run(home, '--list-keys', '--with-colons', 'owner@example.org').decode()
        fp = [line.split(':')[9] for line in fp.splitlines() if line.startswith('fpr')][0]
        gpg_run(home, '--quick-add-key', fp, 'rsa2048', 'sign', 'never')
        gpg_run(home, '--quick-gen-key', 'Other <other@example.org>', 'rsa2048', 'cert', 'never')
        text = b'Signed by the owner\'s signing subkey.\n'
        signed = gpg_run(home, '--sign', '-z', '0', '-u', 'owner@example.org', data=text)
        valid = gpg_run(home, '--export', 'owner@example.org')
        owner_secret = packets(gpg_run(home, '--export-secret-keys', 'owner@example.org'))
        other_secret = packets(gpg_run(home, '--export-secret-keys', 'other@example.org'))

    owner = packets(valid)
    assert [t for t, _ in owner] == [6, 13, 2, 14, 2]
    key_public, owner_key = rsa_secret(owner_secret[0][1])
    sub_public = owner[3][1]
    _, sig_type, algorithm, hash_id, hashed, unhashed = (None,) + split_sig(owner[4][1])

    def binding(new_hashed, new_unhashed):
        return packet(2, sign_binding(owner_key, key_public, sub_public, sig_type, algorithm, hash_id,
                                      new_hashed, new_unhashed))

    def owner_block(bindings):
        return b''.join(packet(t, b) for t, b in owner[:4]) + b''.join(bindings)

    def is_back(s):
        return s[0] & 0x7F == 32

    def damage(s):
        # an octet inside the back-signature's S value
        return s[:-5] + bytes([s[-5] ^ 0x01]) + s[-4:] if is_back(s) else s

    # gpg puts the back-signature in the unhashed area
    assert any(map(is_back, unhashed)) and not any(map(is_back, hashed))
    moved = with_creation(hashed, 1)
    no_back = binding(moved, [s for s in unhashed if not is_back(s)])
    damaged = binding(moved, [damage(s) for s in unhashed])
    in_hashed = binding(moved + [s for s in unhashed if is_back(s)], [s for s in unhashed if not is_back(s)])
    other_public, other_key = rsa_secret(other_secret[0][1])
    other_uid, other_selfsig = other_secret[1][1], other_secret[2][1]
    foreign_hashed, foreign_unhashed = issuer_of(other_public)
    flags = [s for s in hashed if s[0] & 0x7F == 27]
    foreign_binding = sign_binding(other_key, other_public, sub_public, sig_type, algorithm, hash_id,
                                   [s for s in hashed if s[0] & 0x7F == 2] + flags + foreign_hashed,
                                   foreign_unhashed)

    files = {
        'valid.gpg': valid,
        'hashed.gpg': owner_block([in_hashed]),
        'none.gpg': owner_block([no_back]),
        'damaged.gpg': owner_block([damaged]),
        'stale.gpg': owner_block([packet(2, owner[4][1]), no_back]),
        'foreign.gpg': packet(6, other_public) + packet(13, other_uid) + packet(2, other_selfsig) +
        packet(14, sub_public) + packet(2, foreign_binding),
        'signed.gpg': signed,
        'signed.txt': text,
    }
    for name, block in files.items():
        if name.endswith('.gpg') and name != 'signed.gpg':
            assert gpg_verifies(block, signed) == (name in ('valid.gpg', 'hashed.gpg')), name
    for name, data in files.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
