# Sourced by the fixture scripts of this folder: the output folder $out
# (the script's first argument, made absolute), a temporary GnuPG home
# removed on exit and entered, and $G, gpg in batch mode with the passphrase
# "pw" and every key trusted.
set -eu
out=${1:-.}
mkdir -p "$out"
out=$(cd "$out" && pwd)
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
G="gpg --batch --yes --pinentry-mode loopback --passphrase pw --no-auto-check-trustdb --trust-model always"
cd "$GNUPGHOME"
