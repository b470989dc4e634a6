#!/bin/sh
# Makes the seed corpus of derelement_fuzz. The first octet of a seed picks
# the rules (0 certificates, 1 PBES2 parameters, 2 one name value in the
# minimal form, 3 streamed PKCS #7), the rest is read element after element:
# a certificate and a streamed (indefinite-length) PKCS #7 signature made by
# OpenSSL, and hand-made headers at the edges of each rule.
set -e
out=$(cd "$(dirname "$0")" && pwd)/corpus/derelement
mkdir -p "$out"
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
cd "$w"
openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -out c.pem -days 3 -subj '/CN=DER seed' 2>/dev/null
openssl x509 -in c.pem -outform DER -out c.der
printf 'streamed' > m.txt
openssl cms -sign -stream -binary -in m.txt -signer c.pem -inkey k.pem -outform DER -out s.der
{ printf '\000'; cat c.der; } > "$out/cert-lenient"
{ printf '\002'; cat c.der; } > "$out/cert-minimal"
{ printf '\003'; cat s.der; } > "$out/pkcs7-streamed"
{ printf '\003'; cat c.der c.der; } > "$out/two-certs-streamed"
printf '\000\060\200\002\001\005' > "$out/empty-long-form"
printf '\000\037\001\252' > "$out/high-tag"
printf '\000\060\210\377\377\377\377\377\377\377\360\000' > "$out/huge-length"
printf '\001\004\204\000\000\000\001\252\004\205\000\000\000\000\001\252' > "$out/four-and-five-octets"
printf '\002\004\201\001\252' > "$out/non-minimal"
printf '\002\004\202\000\201\252' > "$out/leading-zero"
printf '\003\060\200\240\200\004\000\000\000\000\000' > "$out/nested-indefinite"
printf '\003\060\200\002\001\005\000' > "$out/unclosed"
printf '\003\004\200\000\000' > "$out/indefinite-primitive"
