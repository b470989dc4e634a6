#!/bin/sh
# Makes the GnuPG fixtures of armorheader_test.cpp: armor whose header holds
# a 500-character Comment line, exactly as GnuPG writes it (one header line,
# however long), each armored file beside GnuPG's own dearmoring (.gpg).
# The symmetric message opens with the passphrase "pw".
# Usage: make_fixtures.sh OUTDIR
set -eu
. "$(cd "$(dirname "$0")" && pwd)/../fixture_lib.sh"
fixture_setup "${1:-.}"
G="gpg --batch --yes --pinentry-mode loopback --no-auto-check-trustdb"
comment=$(printf 'A comment of five hundred characters, %.0s' 1 2 3 4 5 6 7 8 9 10 11 12 13 14)
comment=$(printf '%s' "$comment" | cut -c1-500)
printf 'Text under a long armor header.\nSecond line.\n' > text.txt
cp text.txt "$out/text.txt"
armored() { # name gpg-arguments...: NAME.asc as GnuPG writes it, NAME.gpg its dearmoring
    name=$1
    shift
    $G --armor --comment "$comment" -o - "$@" > "$out/$name.asc"
    $G --dearmor < "$out/$name.asc" > "$out/$name.gpg"
}
armored comment500-stored --store text.txt
armored comment500-symmetric --passphrase pw --symmetric --cipher-algo AES256 text.txt
