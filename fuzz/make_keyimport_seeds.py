#!/usr/bin/env python3
# Writes the armored seed of the keyimport fuzz target: a public key ring
# from the key tests in an armor block (base64 and CRC-24 as RFC 4880 puts
# them) with text before and after it, and a copy of GnuPG's export led by
# an Ed25519 key (tests/keys/data/import_mixed.gpg). The other binary seeds
# are the keyring target's gnupg_public (written with it by
# make_keyring_seeds.py) and a copy of its marker_then_key.
import base64, os, shutil
here = os.path.dirname(os.path.abspath(__file__))
data = open(os.path.join(here, '..', 'tests', 'keys', 'data', 'keyedit_carol_public.gpg'), 'rb').read()

def crc24(d):
    crc = 0xB704CE
    for b in d:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF

b64 = base64.b64encode(data).decode()
lines = '\n'.join(b64[i:i + 64] for i in range(0, len(b64), 64))
crc = base64.b64encode(crc24(data).to_bytes(3, 'big')).decode()
text = ("Some text first.\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + lines + "\n=" + crc +
        "\n-----END PGP PUBLIC KEY BLOCK-----\ntrailing text\n")
open(os.path.join(here, 'corpus', 'keyimport', 'armored_with_text'), 'w').write(text)
shutil.copyfile(os.path.join(here, '..', 'tests', 'keys', 'data', 'import_mixed.gpg'),
                os.path.join(here, 'corpus', 'keyimport', 'ed25519_first'))
