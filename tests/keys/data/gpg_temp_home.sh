# Sourced by the fixture scripts beside it: $out, this folder; a temporary
# GnuPG home removed on exit; g, gpg in batch mode with no passphrase and
# every key trusted; fpr, the fingerprint of the first key gpg finds for a
# name. Needs gpg 2.2.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)"
home="$(mktemp -d)"
trap 'gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
chmod 700 "$home"
g() { gpg --homedir "$home" --batch --pinentry-mode loopback --passphrase '' --yes --trust-model always "$@"; }
fpr() { g --with-colons --list-keys "$1" | awk -F: '/^fpr/ {print $10; exit}'; }
