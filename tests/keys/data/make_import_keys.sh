#!/bin/bash
# Makes the fixtures of the whole-import tests with GnuPG:
#   import_mixed.gpg     one export: an Ed25519 key with a Curve25519 subkey
#                        first (as GnuPG makes them by default), then two RSA
#                        keys, one of them with an RSA encryption subkey
#   import_mixed.colons  gpg --with-colons listing of the three keys
# Run from anywhere; writes beside this script. Needs gpg 2.2.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)"
home="$(mktemp -d)"
trap 'gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
chmod 700 "$home"
g() { gpg --homedir "$home" --batch --pinentry-mode loopback --passphrase '' --yes "$@"; }
echo allow-weak-key-signatures >"$home/gpg.conf"
fpr() { g --with-colons --list-keys "$1" | awk -F: '/^fpr/ {print $10; exit}'; }

g --quick-gen-key 'Edwards First <edfirst@example.org>' ed25519 sign,cert never
ED=$(fpr edfirst@example.org)
g --quick-add-key "$ED" cv25519 encr never
g --quick-gen-key 'Rsa Second <rsasecond@example.org>' rsa1024 sign,cert never
R2=$(fpr rsasecond@example.org)
g --quick-add-key "$R2" rsa1024 encr never
g --quick-gen-key 'Rsa Third <rsathird@example.org>' rsa1024 sign,cert,encr never
R3=$(fpr rsathird@example.org)

g --export "$ED" "$R2" "$R3" >"$out/import_mixed.gpg"
g --with-colons --fixed-list-mode --with-fingerprint --with-subkey-fingerprint \
  --list-keys "$ED" "$R2" "$R3" >"$out/import_mixed.colons"
