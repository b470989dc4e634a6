#!/bin/bash
# Makes the fixtures of keyretired_test.cpp with GnuPG:
#   retired_secret.gpg / retired.gpg   an RSA key for signing and encryption,
#                       revoked with gpg's key editor (secret and public
#                       export, unprotected)
#   retired_msg.gpg     a message encrypted to it before it was revoked
#   expired_secret.gpg / expired.gpg   an RSA key made three days back that
#                       expired after one day, with an encryption and a
#                       signing subkey of no expiry of their own
#   expired_msg.gpg     a message encrypted to it while it was valid
#   expired.colons      gpg --with-colons listing of expired.gpg
#   ed_then_rsa.gpg     an Ed25519 key with a Curve25519 subkey, then the
#                       revoked RSA key's public export
#   ed_then_rsa.colons  gpg --with-colons listing of it
#   retired.txt         the plaintext of both messages
# Run from anywhere; writes beside this script. Needs gpg 2.2.
. "$(dirname "$0")/gpg_temp_home.sh"
printf 'Retired keys open nothing\n' >"$out/retired.txt"

g --quick-gen-key 'Retired Rsa <retired@example.org>' rsa1024 sign,encr never
RET=$(fpr retired@example.org)
g -r "$RET" -o "$out/retired_msg.gpg" --encrypt "$out/retired.txt"
# Revoked through gpg's own key editor (no reason given), so no file of
# gpg's is edited on the way.
printf 'revkey\ny\n0\n\ny\nsave\n' | g --command-fd 0 --edit-key "$RET" >/dev/null
g --export "$RET" >"$out/retired.gpg"
g --export-secret-keys "$RET" >"$out/retired_secret.gpg"

T0=$(( $(date +%s) - 3*86400 ))
gp() { g --faked-system-time "$T0" "$@"; }
gp --quick-gen-key 'Expired Rsa <expired@example.org>' rsa1024 sign,cert 1d
EXP=$(fpr expired@example.org)
gp --quick-add-key "$EXP" rsa1024 encr never
gp --quick-add-key "$EXP" rsa1024 sign never
gp -r "$EXP" -o "$out/expired_msg.gpg" --encrypt "$out/retired.txt"
g --export "$EXP" >"$out/expired.gpg"
g --export-secret-keys "$EXP" >"$out/expired_secret.gpg"
g --with-colons --fixed-list-mode --with-fingerprint --with-subkey-fingerprint --list-keys "$EXP" \
  >"$out/expired.colons"

g --quick-gen-key 'Edwards <ed@example.org>' ed25519 sign,cert never
ED=$(fpr '<ed@example.org>')
g --quick-add-key "$ED" cv25519 encr never
{ g --export "$ED"; cat "$out/retired.gpg"; } >"$out/ed_then_rsa.gpg"
g --with-colons --fixed-list-mode --with-fingerprint --with-subkey-fingerprint --list-keys "$ED" "$RET" \
  >"$out/ed_then_rsa.colons"
