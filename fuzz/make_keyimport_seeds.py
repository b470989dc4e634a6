#!/usr/bin/env python3
# Writes the armored seed of the keyimport fuzz target: a public key ring
# from the key tests in an armor block (base64 and CRC-24 as RFC 4880 puts
# them) with text before and after it, and a copy of GnuPG's export led by
# an Ed25519 key (tests/keys/data/import_mixed.gpg), and a version 6 key
# block with a direct-key signature and two certified user IDs, kept as read
# in its order (tests/keys/data/v6_direct.gpg). The other binary seeds
# are the keyring target's gnupg_public (written with it by
# make_keyring_seeds.py) and a copy of its marker_then_key.
import os, shutil, sys
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', 'scripts'))
from openpgp_armor import armor
data = open(os.path.join(here, '..', 'tests', 'keys', 'data', 'keyedit_carol_public.gpg'), 'rb').read()

text = "Some text first.\n" + armor(data, 'PUBLIC KEY BLOCK') + "trailing text\n"
open(os.path.join(here, 'corpus', 'keyimport', 'armored_with_text'), 'w').write(text)
shutil.copyfile(os.path.join(here, '..', 'tests', 'keys', 'data', 'import_mixed.gpg'),
                os.path.join(here, 'corpus', 'keyimport', 'ed25519_first'))
shutil.copyfile(os.path.join(here, '..', 'tests', 'keys', 'data', 'v6_direct.gpg'),
                os.path.join(here, 'corpus', 'keyimport', 'v6_direct_two_uids'))
