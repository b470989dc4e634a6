#!/bin/bash
# Makes the fixtures of keyretired_test.cpp on old mail with GnuPG: messages
# encrypted while a key was good, to a part of it that has since retired.
#   subexpired_secret.gpg  an RSA key (signing, no expiry) made three days
#                       back with an encryption subkey that expired after
#                       one day (secret export, unprotected)
#   subexpired_msg.gpg  a message encrypted to it while the subkey was good
#   subrevoked_secret.gpg  an RSA key (signing) with an encryption subkey,
#                       the subkey revoked with gpg's key editor after
#   subrevoked_msg.gpg  was encrypted to it
#   fresh_secret.gpg    an RSA key for signing and encryption, good (the
#                       tests revoke and remove it themselves)
#   edpair_public.gpg / edpair_secret.gpg  an Ed25519 key with a Curve25519
#                       subkey (algorithms this SDK keeps as read), public
#                       and secret export, for a public and a secret ring
#   subretired.colons   gpg --with-colons listing of the first two keys
#   subretired.txt      the plaintext of both messages
# The message to a key whose primary expired is expired_msg.gpg of
# make_retired_keys.sh. Run from anywhere; writes beside this script. Needs
# gpg 2.2.
. "$(dirname "$0")/gpg_temp_home.sh"
printf 'Old mail still opens\n' >"$out/subretired.txt"

T0=$(( $(date +%s) - 3*86400 ))
gp() { g --faked-system-time "$T0" "$@"; }
gp --quick-gen-key 'Subkey Expired <subexpired@example.org>' rsa1024 sign,cert never
SX=$(fpr subexpired@example.org)
gp --quick-add-key "$SX" rsa1024 encr 1d
gp -r "$SX" -o "$out/subexpired_msg.gpg" --encrypt "$out/subretired.txt"
g --export-secret-keys "$SX" >"$out/subexpired_secret.gpg"

g --quick-gen-key 'Subkey Revoked <subrevoked@example.org>' rsa1024 sign,cert never
SR=$(fpr subrevoked@example.org)
g --quick-add-key "$SR" rsa1024 encr never
g -r "$SR" -o "$out/subrevoked_msg.gpg" --encrypt "$out/subretired.txt"
# The subkey revoked through gpg's own key editor (no reason given).
printf 'key 1\nrevkey\ny\n0\n\ny\nsave\n' | g --command-fd 0 --edit-key "$SR" >/dev/null
g --export-secret-keys "$SR" >"$out/subrevoked_secret.gpg"
g --with-colons --fixed-list-mode --with-subkey-fingerprint --list-keys "$SX" "$SR" >"$out/subretired.colons"

g --quick-gen-key 'Fresh Rsa <fresh@example.org>' rsa1024 sign,encr never
g --export-secret-keys "$(fpr fresh@example.org)" >"$out/fresh_secret.gpg"

g --quick-gen-key 'Edwards Pair <edpair@example.org>' ed25519 sign,cert never
EDP=$(fpr edpair@example.org)
g --quick-add-key "$EDP" cv25519 encr never
g --export "$EDP" >"$out/edpair_public.gpg"
g --export-secret-keys "$EDP" >"$out/edpair_secret.gpg"
