#!/usr/bin/env python3
"""Makes the fixtures of revocation_test.cpp: keys revoked, or not, in every
way a ring can say it, each with a message it signed before, and gpg's own
verdicts on them.

GnuPG 2.2 makes the keys, the revocations and the messages (its clock set
back: keys made on T0, messages signed on T1, revocations on T2). What gpg
will not make is made by packet surgery (python cryptography signs with the
RSA secret gpg exported unprotected):
  selfrev    a key revoked by itself (0x20, "key compromised")
  subrev     a key whose signing subkey its owner revoked (0x28,
             "key compromised"); the message is signed by that subkey
  desig      a key revoked by its designated revoker "revoker" (held in the
             ring beside it)
  nondesig   a key carrying a revocation by "revoker", which it never
             designated (its direct-key signature naming the revoker left
             out of the block)
  damaged    a key carrying its own revocation with one octet of the
             signature flipped
  bindexp    a key whose signing subkey's only binding carries a signature
             expiration time of 60 seconds (with gpg's back-signature); the
             message is signed by the subkey 17 minutes after the binding
  revoker    the designated revoker of desig (good, signs nothing here)
Every key but bindexp has an encryption subkey.
Files:
  public.gpg    every key as gpg exports it (no trust packets)
  secret.gpg    every secret key, unprotected, with the same signatures
  NAME.msg      the one-pass signed message of key NAME
  NAME.asc      the same text clear-signed by it
  NAME.sig      its detached signature over signed.txt
  NAME.nest     the text signed by revoker and by NAME in one message: two
                nested one-pass signatures, revoker's outermost
  verdicts.txt  per key, what gpg says with public.gpg in a fresh home:
                "NAME STATUS PUB SUBS USE": STATUS the first of GOODSIG,
                REVKEYSIG, EXPKEYSIG, BADSIG, ERRSIG on verifying NAME.msg
                (the same on NAME.asc and NAME.sig, and for NAME's
                signature in NAME.nest, beside revoker's GOODSIG);
                PUB the validity letter of the key in --with-colons
                (r revoked, e expired, - or u otherwise); SUBS those of its
                subkeys in order, comma-separated ("." when gpg lists none);
                USE the roles gpg will use the key for: S signing, E
                encrypting to it ("-" for none)
Run from anywhere; writes beside this file."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..', '..', '..')
sys.path.insert(0, os.path.join(ROOT, 'scripts'))
from openpgp_packet import packet, packets  # noqa: E402
from openpgp_sign import rsa_secret, sign_binding, split_sig  # noqa: E402

T0 = '20240101T000000'
T1 = '20240201T000000'
T1_SECONDS = 1706745600
T2 = '20240301T000000'
NAMES = ['selfrev', 'subrev', 'desig', 'nondesig', 'damaged', 'bindexp', 'revoker']
TEXT = b'Signed before anything was revoked.\n'


def gpg(home, *args, data=None, when=T0, check=True, batch=True):
    g = ['gpg', '--homedir', home] + (['--batch'] if batch else ['--no-tty']) + ['--yes', '--pinentry-mode', 'loopback', '--passphrase', '',
         '--faked-system-time', when, '--no-auto-check-trustdb', '--trust-model', 'always']
    r = subprocess.run(g + list(args), input=data, capture_output=True)
    if check and r.returncode != 0:
        sys.exit(' '.join(args) + ': ' + r.stderr.decode())
    return r.stdout


def fpr(home, name):
    out = gpg(home, '--list-keys', '--with-colons', f'<{name}@example.org>').decode()
    return [line.split(':')[9] for line in out.splitlines() if line.startswith('fpr')][0]


def edit(home, key, commands, when=T2):
    gpg(home, '--command-fd', '0', '--edit-key', key, data=('\n'.join(commands) + '\n').encode(), when=when)


def blocks(data):
    """The packets of a ring cut into key blocks."""
    out = []
    for tag, body in packets(data):
        if tag in (5, 6):
            out.append([])
        out[-1].append((tag, body))
    return out


def join(block):
    return b''.join(packet(t, b) for t, b in block)


def sig_type(body):
    return body[1] if body[0] == 4 else body[2]


def gpg_statuses(home, *args, data=None):
    """The verdict words gpg gives on a verification, one a signature."""
    r = subprocess.run(['gpg', '--homedir', home, '--batch', '--status-fd', '1', '--trust-model', 'always',
                        '--verify'] + list(args), input=data, capture_output=True)
    words = []
    for line in r.stdout.decode().splitlines():
        word = line.split()[1] if line.startswith('[GNUPG:] ') else ''
        if word in ('GOODSIG', 'REVKEYSIG', 'EXPKEYSIG', 'BADSIG', 'ERRSIG'):
            words.append(word)
    return words


def gpg_status(home, *args, data=None):
    """The first verdict word gpg gives on a verification."""
    return (gpg_statuses(home, *args, data=data) or ['-'])[0]


def gpg_listing(home, name):
    """The key's --with-colons pub fields (None when gpg lists no such key),
    its subkeys' validity letters ("." for none) and the roles gpg uses it
    for (S, E, "-")."""
    listing = subprocess.run(['gpg', '--homedir', home, '--batch', '--with-colons', '--list-keys',
                              f'<{name}@example.org>'], capture_output=True).stdout.decode()
    pubs = [line.split(':') for line in listing.splitlines() if line.startswith('pub')]
    subs = [line.split(':')[1] for line in listing.splitlines() if line.startswith('sub')]
    usable = (''.join(c for c in pubs[0][11] if c in 'SE') or '-') if pubs else '-'
    return (pubs[0] if pubs else None), (','.join(subs) if subs else '.'), usable


def gpg_verdict(ring, name, message, clear, detached, nested):
    """gpg's line for the key (see verdicts.txt above); its four messages
    must get the same verdict."""
    with tempfile.TemporaryDirectory() as home:
        gpg(home, '--import', data=ring, when='20240401T000000', check=False)
        status = gpg_status(home, data=message)
        assert gpg_status(home, data=clear) == status, name
        assert sorted(gpg_statuses(home, data=nested)) == sorted([status, 'GOODSIG']), name
        with open(os.path.join(home, 'signed.txt'), 'wb') as f:
            f.write(TEXT)
        with open(os.path.join(home, 'signed.sig'), 'wb') as f:
            f.write(detached)
        assert gpg_status(home, os.path.join(home, 'signed.sig'), os.path.join(home, 'signed.txt')) == status, name
        pub, subs, usable = gpg_listing(home, name)
        return f'{name} {status} {pub[1]} {subs} {usable}'


def main():
    with tempfile.TemporaryDirectory() as home:
        for name in NAMES:
            usage = 'cert' if name in ('subrev', 'bindexp') else 'sign,cert'
            gpg(home, '--quick-gen-key', f'{name} <{name}@example.org>', 'rsa2048', usage, 'never')
            fp = fpr(home, name)
            if name in ('subrev', 'bindexp'):
                gpg(home, '--quick-add-key', fp, 'rsa2048', 'sign', 'never')
            if name != 'bindexp':
                gpg(home, '--quick-add-key', fp, 'rsa2048', 'encr', 'never')
        fp = {name: fpr(home, name) for name in NAMES}
        # Both name the revoker; nondesig's naming is left out of its block.
        for name in ('desig', 'nondesig'):
            edit(home, fp[name], ['addrevoker', fp['revoker'], 'y', 'save'], when=T0)
        msgs, clear, detached, nested = {}, {}, {}, {}
        for name in NAMES[:-1]:
            when = T1 if name != 'bindexp' else str(T1_SECONDS + 17 * 60)
            msgs[name] = gpg(home, '--sign', '-z', '0', '-u', fp[name], data=TEXT, when=when)
            clear[name] = gpg(home, '--clearsign', '-u', fp[name], data=TEXT, when=when)
            detached[name] = gpg(home, '--detach-sign', '-u', fp[name], data=TEXT, when=when)
            nested[name] = gpg(home, '--sign', '-z', '0', '-u', fp['revoker'], '-u', fp[name], data=TEXT,
                               when=when)
        # Revoked as compromised (reason 1 in gpg's key editor).
        for name in ('selfrev', 'damaged'):
            edit(home, fp[name], ['revkey', 'y', '1', '', 'y', 'save'])
        edit(home, fp['subrev'], ['key 1', 'revkey', 'y', '1', '', 'y', 'save'])
        for name in ('desig', 'nondesig'):
            cert = gpg(home, '--command-fd', '0', '--desig-revoke', fp[name],
                       data=b'y\n1\n\ny\n', when=T2, batch=False)
            gpg(home, '--import', data=cert, when=T2)
        public = gpg(home, '--export', *[fp[n] for n in NAMES])
        secret = gpg(home, '--export-secret-keys', *[fp[n] for n in NAMES])

    def surgery(ring):
        out = []
        for block in blocks(ring):
            key_body = block[0][1]
            uid = next(b for t, b in block if t == 13)
            name = uid.split(b' ')[0].decode()
            if name == 'nondesig':
                # the direct-key signature naming the revoker goes
                block = [(t, b) for t, b in block if not (t == 2 and sig_type(b) == 0x1F)]
            elif name == 'damaged':
                block = [(t, b[:-5] + bytes([b[-5] ^ 0x01]) + b[-4:]) if t == 2 and sig_type(b) == 0x20 else (t, b)
                         for t, b in block]
            elif name == 'bindexp':
                block = rebind(block)
            out.append(join(block))
        return b''.join(out)

    secret_blocks = {next(b for t, b in blk if t == 13).split(b' ')[0].decode(): blk for blk in blocks(secret)}
    key_public, owner_key = rsa_secret(secret_blocks['bindexp'][0][1])

    def rebind(block):
        """The subkey's binding signed anew with a signature expiration time
        of 60 seconds, created on T1 (a minute before the message's 17)."""
        at = next(i for i, (t, _) in enumerate(block) if t in (7, 14))
        sub = block[at][1]
        if block[at][0] == 7:  # a secret subkey: its public part leads it
            sub = rsa_secret(sub)[0]
        binding = block[at + 1][1]
        _, kind, algorithm, hash_id, hashed, unhashed = (None,) + split_sig(binding)
        assert kind == 0x18
        hashed = [s for s in hashed if s[0] & 0x7F != 2]
        hashed = [bytes([2]) + T1_SECONDS.to_bytes(4, 'big'), bytes([3]) + (60).to_bytes(4, 'big')] + hashed
        new = sign_binding(owner_key, key_public, sub, kind, algorithm, hash_id, hashed, unhashed)
        return block[:at + 1] + [(2, new)] + block[at + 2:]

    files = {'public.gpg': surgery(public), 'secret.gpg': surgery(secret)}
    for name, message in msgs.items():
        files[name + '.msg'] = message
        files[name + '.asc'] = clear[name]
        files[name + '.sig'] = detached[name]
        files[name + '.nest'] = nested[name]
    files['signed.txt'] = TEXT
    lines = [gpg_verdict(files['public.gpg'], name, msgs[name], clear[name], detached[name], nested[name])
             for name in NAMES[:-1]]
    files['verdicts.txt'] = ('\n'.join(lines) + '\n').encode()
    for name, data in files.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
