#!/usr/bin/env python3
"""Fixtures for a subkey revocation (0x28) that stands away from its subkey.

gpg 2.2 makes K (an RSA signing key, its user ID and an encryption subkey),
revokes the subkey (0x28) and writes the key's revocation certificate
(0x20), each in a temporary GNUPGHOME. Files:
  held.gpg      K's block as gpg exports it before either revocation
  subrev.sig    the subkey revocation packet alone
  keyrev.sig    the key revocation packet alone
  verdicts.txt  "CASE PUB SUB STEP": how gpg 2.2 reads K's block as a database
                holds it once the case's packets joined it (each where it
                stood: after the key packet, after the user ID's
                certification, or after the subkey's binding), imported
                into an empty GNUPGHOME. PUB is the key's validity letter
                from --with-colons ('r' revoked, else '-'); SUB is 'r' when
                gpg holds the subkey revocation under the subkey (the
                subkey revoked of its own, whatever the key's state), '-'
                when it holds none. STEP is SUB where gpg imports K's block,
                then the case's bytes on their own: it takes no signature
                alone, and none that stands in a copy of the block with no
                subkey before it.
Run from this directory: python3 make_subrev.py
"""
import os
import subprocess
import tempfile


def packets(data):
    """(tag, body, whole packet) of each packet."""
    out, i = [], 0
    while i < len(data):
        h = data[i]
        if h & 0x40:
            tag, first = h & 0x3F, data[i + 1]
            if first < 192:
                hl, n = 2, first
            elif first < 224:
                hl, n = 3, ((first - 192) << 8) + data[i + 2] + 192
            else:
                hl, n = 6, int.from_bytes(data[i + 2:i + 6], 'big')
        else:
            tag, hl = (h >> 2) & 0xF, [2, 3, 5][h & 3]
            n = int.from_bytes(data[i + 1:i + hl], 'big')
        out.append((tag, data[i + hl:i + hl + n], data[i:i + hl + n]))
        i += hl + n
    return out


def sig_class(tag, body):
    return body[1] if tag == 2 and body[0] == 4 else None


def gpg(home, *args, data=None):
    return subprocess.run(['gpg', '--homedir', home, '--batch', '--yes'] + list(args), input=data,
                          capture_output=True, check=False)


def make(home):
    gpg(home, '--passphrase', '', '--quick-gen-key', 'K <k@example.org>', 'rsa2048', 'sign', 'never')
    fpr = next(line.split(':')[9] for line in gpg(home, '--with-colons', '--list-keys').stdout.decode().splitlines()
               if line.startswith('fpr'))
    gpg(home, '--passphrase', '', '--quick-add-key', fpr, 'rsa2048', 'encr', 'never')
    held = gpg(home, '--export', fpr).stdout
    gpg(home, '--pinentry-mode', 'loopback', '--passphrase', '', '--command-fd', '0', '--edit-key', fpr,
        data=b'key 1\nrevkey\ny\n0\n\ny\nsave\n')
    subrev = next(p for tag, body, p in packets(gpg(home, '--export', fpr).stdout) if sig_class(tag, body) == 0x28)
    with open(os.path.join(home, 'openpgp-revocs.d', fpr + '.rev')) as f:
        text = f.read().replace(':-----BEGIN', '-----BEGIN')
    keyrev = packets(gpg(home, '--dearmor', data=text.encode()).stdout)[0][2]
    return held, subrev, keyrev


def reads(imports):
    with tempfile.TemporaryDirectory() as home:
        for data in imports:
            gpg(home, '--import', data=data)
        pub = '-'
        for line in gpg(home, '--with-colons', '--list-keys').stdout.decode().splitlines():
            if line.startswith('pub'):
                pub = 'r' if line.split(':')[1] == 'r' else '-'
        classes = []
        for tag, body, _ in packets(gpg(home, '--export').stdout):
            classes.append('sub' if tag == 14 else sig_class(tag, body))
        sub = 'r' if 'sub' in classes and 0x28 in classes[classes.index('sub'):] else '-'
        return pub, sub


def main():
    with tempfile.TemporaryDirectory() as home:
        held, subrev, keyrev = make(home)
    key, uid, cert, sub, binding = (p for _, _, p in packets(held))
    for name, data in (('held.gpg', held), ('subrev.sig', subrev), ('keyrev.sig', keyrev)):
        with open(name, 'wb') as f:
            f.write(data)
    # Each case: the step's bytes (signatures alone, a copy of K's key
    # packet with signatures after it, or K's whole block with the subkey
    # revocation in one place of it) and where its packets stand in K's
    # block once held.
    block = key + uid + cert + sub + binding
    cases = {
        'alone': (subrev, (b'', b'', subrev)),
        'keyrev-then-alone': (keyrev + subrev, (keyrev, b'', subrev)),
        'alone-then-keyrev': (subrev + keyrev, (keyrev, b'', subrev)),
        'with-key': (key + subrev, (subrev, b'', b'')),
        'with-key-after-keyrev': (key + keyrev + subrev, (keyrev + subrev, b'', b'')),
        'with-key-before-keyrev': (key + subrev + keyrev, (subrev + keyrev, b'', b'')),
        'in-block-after-key': (key + subrev + uid + cert + sub + binding, (subrev, b'', b'')),
        'in-block-after-user-id': (key + uid + cert + subrev + sub + binding, (b'', subrev, b'')),
        'in-block-in-place': (block + subrev, (b'', b'', subrev)),
    }
    lines = []
    for case, (step, (k, u, s)) in cases.items():
        pub, revoked = reads([key + k + uid + cert + u + sub + binding + s])
        _, stepped = reads([held, step])
        lines.append(f'{case} {pub} {revoked} {stepped}\n')
    with open('verdicts.txt', 'w') as f:
        f.writelines(lines)


if __name__ == '__main__':
    main()
