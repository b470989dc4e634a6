#!/bin/sh
# Makes the GnuPG fixtures of armorheader_test.cpp: armor whose header holds
# a 500-character Comment line, exactly as GnuPG writes it (one header line,
# however long), each armored file beside GnuPG's own dearmoring (.gpg).
# The symmetric message opens with the passphrase "pw". Beside them, text
# of odd octets (control octets and NUL, CRs alone and at line ends, dash and
# "From " lines, trailing white space, a line longer than 255 octets, no
# final line end) clear-signed by a new RSA key, public.asc, for the decode
# job's seeds and the check that this reader verifies gpg's signature.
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
$G --passphrase '' --quick-gen-key 'Header Fixture <header@example.org>' rsa2048 sign never
$G --armor --export header@example.org > "$out/public.asc"
printf 'lone\rCR\tand NUL\0 mid\0\n- dash\nFrom here\nwhite \t\r \r\n\001\033\177\n' > odd.txt
head -c 300 /dev/zero | tr '\0' 'x' >> odd.txt
printf '\r-----BEGIN PGP SIGNATURE-----\nend\r' >> odd.txt
cp odd.txt "$out/odd.txt"
$G --passphrase '' -u header@example.org --clearsign -o "$out/clearsigned-odd.asc" odd.txt
