# Sourced by the fixture scripts one folder below this one: the output
# folder $out (the script's first argument, made absolute), a temporary
# GnuPG home removed on exit and entered (fixture_lib.sh), and $G, gpg in
# batch mode with the passphrase "pw" and every key trusted.
set -eu
. "$(dirname "$0")/../fixture_lib.sh"
fixture_setup "${1:-.}"
G="gpg --batch --yes --pinentry-mode loopback --passphrase pw --no-auto-check-trustdb --trust-model always"
