#!/bin/bash
# Makes issue_keys.gpg, the secret ring of the algorithm tests: an RSA-2048
# and a DSA-2048 (q of 224 bits) signing key, without passphrases, so that
# what is issued with them meets OpenSSL's security level 2.
# Run from anywhere; writes beside this script. Needs gpg 2.2.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)"
home="$(mktemp -d)"
trap 'gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
chmod 700 "$home"
g() { gpg --homedir "$home" --batch --pinentry-mode loopback --passphrase '' --yes "$@"; }
g --quick-gen-key 'Rsa Issuer <rsa2048@example.org>' rsa2048 sign,cert never
g --quick-gen-key 'Dsa Issuer <dsa2048@example.org>' dsa2048 sign,cert never
g --export-secret-keys >"$out/issue_keys.gpg"
g --with-colons --list-secret-keys >"$out/issue_keys.colons"
