#!/bin/bash
# Makes the fixture of the secret-ring commits in keydbrelease_test.cpp with
# GnuPG: a ring as gpg --export-secret-keys writes it, which a user may well
# open as the public ring of a database:
#   protected_secret.gpg   an Ed25519 key with a Curve25519 encryption
#                          subkey, protected by the passphrase "ring-pass",
#                          then an RSA key with an RSA encryption subkey,
#                          unprotected; the Ed25519 key certifies the RSA key
#   protected_secret.colons   gpg --with-colons listing of its secret keys
# Run from anywhere; writes beside this script. Needs gpg 2.2.
. "$(dirname "$0")/gpg_temp_home.sh"

g --passphrase ring-pass --quick-gen-key 'Ring Ed <ring-ed@example.org>' ed25519 sign,cert never
ED=$(fpr ring-ed@example.org)
g --passphrase ring-pass --quick-add-key "$ED" cv25519 encr never
g --quick-gen-key 'Ring Rsa <ring-rsa@example.org>' rsa1024 sign,cert never
RSA=$(fpr ring-rsa@example.org)
g --quick-add-key "$RSA" rsa1024 encr never
g --passphrase ring-pass -u "$ED" --quick-sign-key "$RSA"
g --passphrase ring-pass --export-secret-keys "$ED" "$RSA" >"$out/protected_secret.gpg"
g --with-colons --fixed-list-mode --with-fingerprint --with-subkey-fingerprint \
  --list-secret-keys "$ED" "$RSA" >"$out/protected_secret.colons"
echo "fixtures written to $out"
