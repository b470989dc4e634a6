#!/bin/bash
# Makes the inputs whose key rings x509ring_test compares octet for octet:
# ca.der (a CA certificate whose user ID is "CN <mail>"), ca.p8 (its RSA key
# as an unencrypted PKCS #8 PrivateKeyInfo), crl.der (a CRL the CA signed,
# with an issuing distribution point) and long.der (a self-signed
# certificate whose subject, written out as its user ID, is longer than 255
# octets). Run from anywhere; writes beside this script. rings.txt beside
# them holds the packets the SDK wrote for these inputs before its packet
# headers went through the packet layer's builder (the test prints what it
# gets when they differ).
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
  -subj '/O=Org/CN=Ring CA/emailAddress=ca@example.org' \
  -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=keyCertSign,cRLSign'
openssl x509 -in ca.pem -outform DER -out "$out/ca.der"
openssl pkcs8 -topk8 -nocrypt -in ca.key -outform DER -out "$out/ca.p8"
mkdir db && touch db/index && echo 01 >db/crlnumber
cat >ca.cnf <<'CNF'
[ca]
default_ca = c
[c]
database = db/index
crlnumber = db/crlnumber
default_md = sha256
default_crl_days = 7
crl_extensions = crl_ext
[crl_ext]
issuingDistributionPoint = critical, @idp
[idp]
fullname = URI:http://example.org/ring.crl
CNF
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem
openssl crl -in crl.pem -outform DER -out "$out/crl.der"
printf '[req]\ndistinguished_name = dn\n[dn]\n' >bare.cnf
openssl req -x509 -newkey rsa:1024 -nodes -keyout long.key -out long.pem -days 400 -sha256 -config bare.cnf \
  -subj '/C=NZ/ST=Somewhere Quite Far Away/L=A Town With A Long Name/O=An Organisation Of Considerable Length/OU=The Department Of Long Names And Longer Titles/OU=A Second Unit To Push The Name Past Its Limit/OU=And A Third Unit Well Beyond One Length Octet/CN=A Certificate With A Long Subject'
openssl x509 -in long.pem -outform DER -out "$out/long.der"
