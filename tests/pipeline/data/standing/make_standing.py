#!/usr/bin/env python3
"""Makes the fixtures of standing_test.cpp: keys whose standing (revoked,
expired, usable at all) depends on where the signatures that say so stand,
each with a message it signed before, and gpg's own verdicts on them.

GnuPG 2.2 makes the keys and messages (its clock set back: keys made on T0,
messages signed on T1, revocations on T2); what it will not make is made by
packet surgery (python cryptography signs with the RSA secret gpg exported
unprotected):
  alone        held without its revocation; alone.rev is its owner's
               revocation certificate as `gpg --gen-revoke` writes it (one
               bare 0x20 packet), to arrive on its own
  desig        revoked by its designated revoker "revoker"; stranger.gpg is
               a version 3 RSA key whose modulus ends in revoker's key ID,
               to be held before or after revoker
  revexp       revoked by itself with a signature expiration time of 60
               seconds, long passed
  revahead     revoked by itself with a revocation dated in 2099
  dkonly       its direct-key signature (0x1F) sets a key expiry (30 days
               from T0, long passed); its user ID's self-signature none
  uidonly      its user ID's self-signature sets that expiry; no 0x1F
  both         0x1F sets an expiry 20 days from T0, the user ID's
               self-signature one 3650 days from T0
  bothlate     the other way round: 0x1F 3650 days, the user ID 20 days
  newerdk      the user ID's self-signature sets the 30-day expiry; a newer
               0x1F sets none
  stripped     its user ID's self-signature (the only one, which carried
               its expiry) removed
  nouid        no user ID at all
  thirdonly    its user ID carries only revoker's certification
  unhashedrev  revoked by itself; the revocation carries a creation time in
               its unhashed area too
  unhashedexp  its user ID's self-signature sets the 30-day expiry and
               carries a creation time in its unhashed area
  liar         revoked by itself; a trust packet after the revocation says
               "checked, not valid"
  revoker      the designated revoker of desig (good); revoker.sig is its
               detached signature over signed.txt naming it by key ID alone
Every key has an encryption subkey.
Files:
  public.gpg    every key (alone without its revocation, stranger apart)
  secret.gpg    the secret keys of alone and revoker, unprotected
  alone.rev     alone's revocation certificate (binary)
  stranger.gpg  the version 3 key with revoker's key ID
  NAME.msg      the one-pass signed message of key NAME
  revoker.sig   see above
  verdicts.txt  per key, what gpg says with stranger.gpg and public.gpg
                imported into a fresh home, then alone.rev (and a line
                "alone:before" with alone.rev imported first):
                "NAME STATUS PUB EXPIRES SUBS USE": STATUS the first of
                GOODSIG, REVKEYSIG, EXPKEYSIG, BADSIG, ERRSIG on NAME.msg;
                PUB the key's validity letter in --with-colons (r revoked,
                e expired, - or u otherwise; "." when gpg lists no such
                key); EXPIRES its expiry ("-" for none); SUBS its subkeys'
                letters; USE the roles gpg will use it for (S, E, "-")
Run from anywhere; writes beside this file."""
import hashlib
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..', '..', '..')
sys.path.insert(0, os.path.join(ROOT, 'scripts'))
sys.path.insert(0, os.path.join(HERE, '..', 'revocation'))
from openpgp_packet import packet, packets  # noqa: E402
from openpgp_sign import key_material, mpi, rsa_secret, sign_over, split_sig, uid_material  # noqa: E402
from make_revocation import T0, T1, T2, blocks, edit, fpr, gpg, gpg_listing, gpg_status, join, sig_type  # noqa: E402

T0_SECONDS = 1704067200
T2_SECONDS = 1709251200
DAY = 86400
NAMES = ['alone', 'desig', 'revexp', 'revahead', 'dkonly', 'uidonly', 'both', 'bothlate', 'newerdk', 'stripped', 'nouid',
         'thirdonly', 'unhashedrev', 'unhashedexp', 'liar', 'revoker']
TEXT = b'Signed before anything was revoked.\n'


def be32(value):
    return value.to_bytes(4, 'big')


def fingerprint(body):
    return hashlib.sha1(key_material(body)).digest()


def self_sig(key, signed, kind, hashed, unhashed=()):
    """A self-signature by the key (RSA secret, public body) over `signed`,
    with the creation time and issuer fingerprint first."""
    secret, body = key
    fp = fingerprint(body)
    head = [bytes([33, 4]) + fp] + list(hashed)
    return sign_over(secret, signed, kind, 1, 8, head, [bytes([16]) + fp[-8:]] + list(unhashed))


def strip_types(subs, *types):
    return [s for s in subs if s[0] & 0x7F not in types]


def stranger_key(key_id):
    """A version 3 RSA key whose modulus ends in the key ID, with a user ID
    (RFC 4880 5.5.2: the key ID of a version 3 key is the modulus's low 64
    bits). It need be no key anyone holds the secret of."""
    low = int.from_bytes(key_id, 'big')
    assert low & 1, 'an RSA modulus is odd'
    n = (int.from_bytes(hashlib.sha512(b'stranger').digest() * 4, 'big') >> 64 << 64) | low
    n |= 1 << 2047
    body = bytes([3]) + be32(T0_SECONDS) + (0).to_bytes(2, 'big') + bytes([1]) + mpi(n.to_bytes(256, 'big')) + \
        mpi((65537).to_bytes(3, 'big'))
    return packet(6, body) + packet(13, b'stranger <stranger@example.org>')


def gpg_verdict(imports, name, message, label=None):
    """gpg's line for the key after each of the imports in turn."""
    with tempfile.TemporaryDirectory() as home:
        for ring in imports:
            gpg(home, '--import', data=ring, when='20240401T000000', check=False)
        status = gpg_status(home, data=message)
        pub, subs, usable = gpg_listing(home, name)
        name = label or name
        if pub is None:
            return f'{name} {status} . - . -'
        return f'{name} {status} {pub[1]} {pub[6] or "-"} {subs} {usable}'


def main():
    with tempfile.TemporaryDirectory() as home:
        for name in NAMES:
            while True:
                gpg(home, '--quick-gen-key', f'{name} <{name}@example.org>', 'rsa2048', 'sign,cert', 'never')
                fp = fpr(home, name)
                # The stranger's modulus must end in revoker's key ID: odd.
                if name != 'revoker' or int(fp[-1], 16) & 1:
                    break
                gpg(home, '--delete-secret-and-public-key', fp)
            gpg(home, '--quick-add-key', fp, 'rsa2048', 'encr', 'never')
        fp = {name: fpr(home, name) for name in NAMES}
        edit(home, fp['desig'], ['addrevoker', fp['revoker'], 'y', 'save'], when=T0)
        msgs = {name: gpg(home, '--sign', '-z', '0', '-u', fp[name], data=TEXT, when=T1) for name in NAMES}
        for name in ('unhashedrev', 'liar'):
            edit(home, fp[name], ['revkey', 'y', '1', '', 'y', 'save'])
        cert = gpg(home, '--command-fd', '0', '--desig-revoke', fp['desig'], data=b'y\n1\n\ny\n', when=T2,
                   batch=False)
        gpg(home, '--import', data=cert, when=T2)
        revocation = gpg(home, '--command-fd', '0', '--gen-revoke', fp['alone'], data=b'y\n1\n\ny\n', when=T2,
                         batch=False)
        public = gpg(home, '--export', *[fp[n] for n in NAMES])
        secret = gpg(home, '--export-secret-keys', *[fp[n] for n in NAMES])
        alone_rev = gpg(home, '--dearmor', data=revocation)

    secrets = {}
    for blk in blocks(secret):
        name = next(b for t, b in blk if t == 13).split(b' ')[0].decode()
        body, key = rsa_secret(blk[0][1])
        secrets[name] = (key, body)
    revoker_body = secrets['revoker'][1]

    def surgery(block, name):
        key = secrets[name]
        km = key_material(key[1])
        uid_at = next(i for i, (t, _) in enumerate(block) if t == 13)
        uid = block[uid_at][1]
        selfsig = block[uid_at + 1][1]
        _, _, _, _, hashed, _ = (None,) + split_sig(selfsig)
        base = strip_types(hashed, 2, 9, 33)

        def uid_sig(expiry, created=T0_SECONDS + 60, unhashed=()):
            extra = [bytes([9]) + be32(expiry)] if expiry else []
            return self_sig(key, km + uid_material(uid), 0x13, [bytes([2]) + be32(created)] + base + extra,
                            unhashed)

        def direct(expiry, created):
            extra = [bytes([9]) + be32(expiry)] if expiry else []
            return self_sig(key, km, 0x1F, [bytes([2]) + be32(created)] + extra)

        def revoke(created, expires=None):
            extra = [bytes([3]) + be32(expires)] if expires else []
            return self_sig(key, km, 0x20, [bytes([2]) + be32(created)] + extra + [bytes([29, 1])])

        def with_uid_sig(sig):
            return block[:uid_at + 1] + [(2, sig)] + block[uid_at + 2:]

        month = 30 * DAY
        if name == 'revexp':
            return block[:1] + [(2, revoke(T2_SECONDS, 60))] + block[1:]
        if name == 'revahead':
            return block[:1] + [(2, revoke(4070908800))] + block[1:]
        if name == 'dkonly':
            return block[:1] + [(2, direct(month, T0_SECONDS + 60))] + block[1:]
        if name == 'uidonly':
            return with_uid_sig(uid_sig(month))
        if name == 'both':
            return block[:1] + [(2, direct(20 * DAY, T0_SECONDS + 60))] + with_uid_sig(uid_sig(3650 * DAY))[1:]
        if name == 'bothlate':
            return block[:1] + [(2, direct(3650 * DAY, T0_SECONDS + 60))] + with_uid_sig(uid_sig(20 * DAY))[1:]
        if name == 'newerdk':
            return block[:1] + [(2, direct(0, T0_SECONDS + 120))] + with_uid_sig(uid_sig(month))[1:]
        if name == 'stripped':
            return block[:uid_at + 1] + block[uid_at + 2:]
        if name == 'nouid':
            return block[:uid_at] + block[uid_at + 2:]
        if name == 'thirdonly':
            rfp = fingerprint(revoker_body)
            cert = sign_over(secrets['revoker'][0], km + uid_material(uid), 0x10, 1, 8,
                             [bytes([33, 4]) + rfp, bytes([2]) + be32(T0_SECONDS + 60)], [bytes([16]) + rfp[-8:]])
            return block[:uid_at + 1] + [(2, cert)] + block[uid_at + 2:]
        if name == 'unhashedrev':
            # Six octets anyone can add: a creation-time subpacket, unhashed.
            out = []
            for t, b in block:
                if t == 2 and sig_type(b) == 0x20:
                    v, kind, alg, h, hashed_subs, unhashed_subs = 4, *split_sig(b)
                    hl = int.from_bytes(b[4:6], 'big')
                    ul = int.from_bytes(b[6 + hl:8 + hl], 'big')
                    tail = b[8 + hl + ul:]
                    area = b[8 + hl:8 + hl + ul] + bytes([5, 2]) + be32(T2_SECONDS)
                    b = b[:6 + hl] + len(area).to_bytes(2, 'big') + area + tail
                out.append((t, b))
            return out
        if name == 'unhashedexp':
            return with_uid_sig(uid_sig(month, unhashed=[bytes([2]) + be32(T0_SECONDS + 60)]))
        return block

    out, liar_at = [], None
    for blk in blocks(public):
        name = next((b for t, b in blk if t == 13), b'').split(b' ')[0].decode()
        blk = surgery(blk, name)
        data = join(blk)
        if name == 'liar':
            # The trust packet a ring keeps after the revocation, lying.
            at = next(i for i, (t, b) in enumerate(blk) if t == 2 and sig_type(b) == 0x20)
            data = join(blk[:at + 1]) + bytes([0xB0, 1, 0x20]) + join(blk[at + 1:])
        out.append(data)
    files = {'public.gpg': b''.join(out), 'alone.rev': alone_rev, 'stranger.gpg': stranger_key(bytes.fromhex(
        fp['revoker'][-16:]))}
    files['secret.gpg'] = b''.join(join(blk) for blk in blocks(secret)
                                   if next(b for t, b in blk if t == 13).split(b' ')[0] in (b'alone', b'revoker'))
    for name, message in msgs.items():
        files[name + '.msg'] = message
    # revoker's detached signature naming its signer by key ID alone.
    rfp = fingerprint(revoker_body)
    files['revoker.sig'] = packet(2, sign_over(secrets['revoker'][0], TEXT, 0x00, 1, 8,
                                               [bytes([2]) + be32(T0_SECONDS + 3600)], [bytes([16]) + rfp[-8:]]))
    files['signed.txt'] = TEXT
    # The certificate imported on its own after the ring (as it travels),
    # and before it ("alone:before": it then finds no key to revoke).
    imports = [files['stranger.gpg'] + files['public.gpg'], files['alone.rev']]
    lines = [gpg_verdict(imports, name, msgs[name]) for name in NAMES]
    lines.append(gpg_verdict(imports[::-1], 'alone', msgs['alone'], 'alone:before'))
    files['verdicts.txt'] = ('\n'.join(lines) + '\n').encode()
    for name, data in files.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
