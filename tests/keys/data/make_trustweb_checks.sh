#!/bin/sh
# Writes trustweb.checks: GnuPG's verdict on every signature of trustweb.gpg
# (made by make_trust_web.sh; Alice's secret key first, which a keyring given
# as it is may not hold, so the ring is imported into a new home), with its
# signature cache off: gpg --with-colons --check-sigs. The trust web's signers each
# made many certifications, so the listing checks that a signer's key set up
# once answers for all of them.
#
# Usage: make_trustweb_checks.sh [DIR]   (DIR holds trustweb.gpg; default: here)
set -eu
out="${1:-$(dirname "$0")}"
chk="$(mktemp -d)"
chmod 700 "$chk"
trap 'gpgconf --homedir "$chk" --kill all >/dev/null 2>&1 || true; rm -rf "$chk"' EXIT
gpg --homedir "$chk" --batch --pinentry-mode loopback --passphrase '' --import-options import-local-sigs --import "$out/trustweb.gpg" >/dev/null 2>&1 || true
gpg --homedir "$chk" --batch --with-colons --fixed-list-mode --no-sig-cache --check-sigs \
  >"$out/trustweb.checks" 2>/dev/null || true
