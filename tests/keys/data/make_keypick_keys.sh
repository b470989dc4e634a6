#!/bin/bash
# Makes the fixtures of the key-choice tests with GnuPG:
#   keypick.gpg     exported public keys (below)
#   keypick.txt     first line: the time GnuPG made its choices (seconds);
#                   then per key: primary fingerprint, the key ID gpg
#                   encrypts to (-r) and the key ID gpg signs data with (-u),
#                   "none" where gpg refuses
# Keys are small (1024 bits): size is not the point of these tests.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)"
home="$(mktemp -d)"
trap 'gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
chmod 700 "$home"
g() { gpg --homedir "$home" --batch --pinentry-mode loopback --passphrase '' --yes "$@"; }
echo allow-weak-key-signatures >"$home/gpg.conf"
NOW=$(date +%s)
at() { g --faked-system-time "$(( NOW - $1 * 86400 ))" "${@:2}"; }
fpr() { g --with-colons --list-keys "$1" | awk -F: '/^fpr/ {print $10; exit}'; }

# Flagged for signing only: signs, is never encrypted to.
at 20 --quick-gen-key 'Sign Only <pick-sign@example.org>' rsa1024 sign,cert never
SIGN=$(fpr pick-sign@example.org)
# Flagged for encryption only (and certification): encrypted to, never signs data.
at 20 --quick-gen-key 'Encrypt Only <pick-encr@example.org>' rsa1024 cert,encr never
ENCR=$(fpr pick-encr@example.org)
# Able to do both, but expired three days ago.
at 10 --quick-gen-key 'Expired <pick-expired@example.org>' rsa1024 sign,cert,encr 7d
EXPIRED=$(fpr pick-expired@example.org)
# Able to do both, but revoked.
at 20 --quick-gen-key 'Revoked <pick-revoked@example.org>' rsa1024 sign,cert,encr never
REVOKED=$(fpr pick-revoked@example.org)
# Revoked through gpg's own key editor (no reason given), so no file of
# gpg's is edited on the way.
printf 'revkey\ny\n0\n\ny\nsave\n' | g --command-fd 0 --edit-key "$REVOKED" >/dev/null
# Three encryption subkeys: the oldest good, a newer one expired, the
# newest revoked; the primary signs only.
at 20 --quick-gen-key 'Subkeys <pick-subs@example.org>' rsa1024 sign,cert never
SUBS=$(fpr pick-subs@example.org)
at 15 --quick-add-key "$SUBS" rsa1024 encr never
at 10 --quick-add-key "$SUBS" rsa1024 encr 2d
at 5 --quick-add-key "$SUBS" rsa1024 encr never
printf 'key 3\nrevkey\ny\n0\n\ny\nsave\n' |
  gpg --homedir "$home" --batch --pinentry-mode loopback --passphrase '' --command-fd 0 \
      --edit-key "$SUBS" >/dev/null 2>&1

KEYS="$SIGN $ENCR $EXPIRED $REVOKED $SUBS"
g --export $KEYS >"$out/keypick.gpg"

encryptsTo() {
  if echo x | g --trust-model always -e -r "$1" -o "$home/m.gpg" 2>/dev/null; then
    { g --list-packets "$home/m.gpg" 2>/dev/null || true; } | awk '/^:pubkey enc packet:/ {print $NF; exit}'
  else
    echo none
  fi
}
signsWith() {
  if echo x | g -s -u "$1!" -o "$home/s.gpg" 2>/dev/null; then
    { g --list-packets "$home/s.gpg" 2>/dev/null || true; } | awk '/^:signature packet:/ {print $NF; exit}'
  else
    echo none
  fi
}
echo "$NOW" >"$out/keypick.txt"
for k in $KEYS; do echo "$k $(encryptsTo "$k") $(signsWith "$k")" >>"$out/keypick.txt"; done
