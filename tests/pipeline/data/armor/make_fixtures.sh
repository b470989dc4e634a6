#!/bin/sh
# Makes the GnuPG fixtures of armor_test.cpp: armored keys, messages,
# signatures, clear-signed text and RFC 3156 mail exactly as GnuPG writes
# them, each armored file beside GnuPG's own dearmoring of it (.gpg).
# The key is RSA without a passphrase; encrypted files open with the key,
# or with the passphrase "pw".
# Usage: make_fixtures.sh OUTDIR
set -eu
. "$(cd "$(dirname "$0")" && pwd)/../fixture_lib.sh"
fixture_setup "${1:-.}"
G="gpg --batch --yes --pinentry-mode loopback --no-auto-check-trustdb --trust-model always"
$G --passphrase '' --quick-gen-key 'Armor Fixture <armor@example.org>' rsa2048 sign,encr never
# Clear-signed text: dash-escaped lines, a "From " line, trailing spaces and
# tabs (hashed without them, RFC 4880 section 7.1, kept in the text).
printf -- '- leading dash\n-----five dashes\nFrom the start\ntrailing spaces   \ntabs\t\t\nmixed \t \nlast line\n' > text.txt
cp text.txt "$out/text.txt"
armored() { # name gpg-arguments...: NAME.asc as GnuPG writes it, NAME.gpg its dearmoring
    name=$1
    shift
    $G -o - "$@" > "$out/$name.asc"
    $G --dearmor < "$out/$name.asc" > "$out/$name.gpg"
}
armored public --armor --export armor@example.org
armored secret --armor --export-secret-keys armor@example.org
armored signed --armor --sign -u armor@example.org text.txt
armored detached --armor --detach-sign -u armor@example.org text.txt
armored encrypted --armor --encrypt -r armor@example.org text.txt
armored symmetric --armor --passphrase pw --symmetric --cipher-algo AES text.txt
$G --clearsign -u armor@example.org -o "$out/clearsigned.asc" text.txt
sed -n '/^-----BEGIN PGP SIGNATURE-----$/,$p' "$out/clearsigned.asc" | $G --dearmor > "$out/clearsigned.gpg"
# RFC 3156 multipart/signed mail (../mime_signed.sh).
printf 'Content-Type: text/plain; charset=us-ascii\r\n\r\nMIME body line\r\n- dashed line\r\nFrom the start\r\nlast line' > part.txt
$G --armor --detach-sign --textmode --digest-algo SHA256 -u armor@example.org -o part.sig part.txt
{
    printf 'From: armor@example.org\nSubject: signed\nMIME-Version: 1.0\n'
    mime_signed part.txt part.sig
} > "$out/mime-signed.eml"
# RFC 3156 multipart/encrypted around GnuPG's armored message.
$G --armor --encrypt -r armor@example.org -o part.asc text.txt
{
    printf 'From: armor@example.org\n'
    printf 'Subject: encrypted\n'
    printf 'MIME-Version: 1.0\n'
    printf 'Content-Type: multipart/encrypted; protocol="application/pgp-encrypted";\n'
    printf ' boundary="=-=3ncrypt3d=-="\n\n'
    printf 'This is an OpenPGP/MIME encrypted message (RFC 3156).\n'
    printf -- '--=-=3ncrypt3d=-=\n'
    printf 'Content-Type: application/pgp-encrypted\n\nVersion: 1\n\n'
    printf -- '--=-=3ncrypt3d=-=\n'
    printf 'Content-Type: application/octet-stream\n\n'
    cat part.asc
    printf '\n--=-=3ncrypt3d=-=--\n'
} > "$out/mime-encrypted.eml"
