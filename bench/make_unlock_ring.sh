#!/bin/bash
# Makes the secret keys of the unlock benchmark with GnuPG, protected as
# GnuPG protects them (its own string-to-key count):
#   data/unlock-secret.gpg  RSA-2048 and DSA-2048 secret keys, both under the
#                           pass phrase below
#   data/unlock.txt         the pass phrase and the key IDs (name id per line)
# Run from anywhere; writes beside this script. Needs gpg 2.2.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/data"
mkdir -p "$out"
home="$(mktemp -d)"
trap 'gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
chmod 700 "$home"
pass='unlock bench pass phrase'
T0=1700000000
g() { gpg --homedir "$home" --batch --pinentry-mode loopback --yes --faked-system-time "$T0" "$@"; }
keyid() { gpg --homedir "$home" --batch --with-colons --list-keys "$1" | awk -F: '/^pub/ {print $5; exit}'; }

g --passphrase "$pass" --quick-gen-key 'RSA Bench <rsa@bench.example>' rsa2048 sign,cert never
g --passphrase "$pass" --quick-gen-key 'DSA Bench <dsa@bench.example>' dsa2048 sign,cert never
g --passphrase "$pass" --export-secret-keys rsa@bench.example dsa@bench.example >"$out/unlock-secret.gpg"
{
    echo "pass $pass"
    for n in rsa@bench.example dsa@bench.example; do echo "${n%%@*} $(keyid "$n")"; done
} >"$out/unlock.txt"
