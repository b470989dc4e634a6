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
import hashlib
import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..', '..', '..')
sys.path.insert(0, os.path.join(ROOT, 'scripts'))
from openpgp_packet import packet, packets  # noqa: E402

T0 = '20240101T000000'


def mpi(value):
    value = value.lstrip(b'\0')
    return (((len(value) - 1) * 8 + value[0].bit_length()).to_bytes(2, 'big') if value else b'\0\0') + value


def read_mpi(body, at):
    bits = int.from_bytes(body[at:at + 2], 'big')
    end = at + 2 + (bits + 7) // 8
    return int.from_bytes(body[at + 2:end], 'big'), end


def rsa_secret(body):
    """The public body and the RSA private key of an unprotected version 4
    RSA secret key packet (RFC 4880 5.5.3: d, p, q, u after n and e)."""
    assert body[0] == 4 and body[5] == 1
    n, at = read_mpi(body, 6)
    e, at = read_mpi(body, at)
    public = body[:at]
    assert body[at] == 0, 'the key must be unprotected'
    d, at = read_mpi(body, at + 1)
    p, at = read_mpi(body, at)
    q, at = read_mpi(body, at)
    numbers = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                    rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n))
    return public, numbers.private_key()


def subpackets(area):
    out, i = [], 0
    while i < len(area):
        first = area[i]
        if first < 192:
            n, i = first, i + 1
        elif first < 255:
            n, i = ((first - 192) << 8) + area[i + 1] + 192, i + 2
        else:
            n, i = int.from_bytes(area[i + 1:i + 5], 'big'), i + 5
        out.append(area[i:i + n])
        i += n
    return out


def subpacket(body):
    n = len(body)
    head = bytes([n]) if n < 192 else bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    return head + body


def split_sig(body):
    """version, type, algorithm, hash, hashed subpackets, unhashed ones."""
    assert body[0] == 4
    hl = int.from_bytes(body[4:6], 'big')
    hashed = body[6:6 + hl]
    ul = int.from_bytes(body[6 + hl:8 + hl], 'big')
    unhashed = body[8 + hl:8 + hl + ul]
    return body[1], body[2], body[3], subpackets(hashed), subpackets(unhashed)


HASHES = {8: ('sha256', hashes.SHA256), 10: ('sha512', hashes.SHA512)}


def sign_binding(signer, key_public, sub_public, sig_type, algorithm, hash_id, hashed, unhashed):
    """A version 4 signature over a key and subkey (RFC 4880 5.2.4), made
    with the RSA signer (PKCS #1 v1.5) over the hash gpg chose."""
    area = b''.join(subpacket(s) for s in hashed)
    head = bytes([4, sig_type, algorithm, hash_id]) + len(area).to_bytes(2, 'big') + area
    name, kind = HASHES[hash_id]
    h = hashlib.new(name)
    for body in (key_public, sub_public):
        h.update(b'\x99' + len(body).to_bytes(2, 'big') + body)
    h.update(head + b'\x04\xff' + len(head).to_bytes(4, 'big'))
    digest = h.digest()
    sig = signer.sign(digest, padding.PKCS1v15(), utils.Prehashed(kind()))
    unarea = b''.join(subpacket(s) for s in unhashed)
    return head + len(unarea).to_bytes(2, 'big') + unarea + digest[:2] + mpi(sig)


def with_creation(hashed, seconds):
    """The hashed subpackets with the creation time moved on."""
    out = []
    for s in hashed:
        if s[0] & 0x7F == 2:
            s = s[:1] + (int.from_bytes(s[1:5], 'big') + seconds).to_bytes(4, 'big')
        out.append(s)
    return out


def issuer_of(key_public):
    fpr = hashlib.sha1(b'\x99' + len(key_public).to_bytes(2, 'big') + key_public).digest()
    return [bytes([33, 4]) + fpr], [bytes([16]) + fpr[-8:]]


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
