#!/bin/bash
# Makes the certificates whose key-ring signature packets x509keys_test
# compares octet for octet: ca.der (basic constraints with a path length and
# a key usage, so the trust and key-flags subpackets are written) and
# plain.der (no extensions, so neither is). Run from anywhere; writes beside
# this script. The .hex files beside them are the signature packets the
# SDK wrote for these certificates before its subpacket and signature-body
# writers moved into the packet layer (printed by the test when they differ).
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
  -subj '/O=Org/CN=Sig CA/emailAddress=ca@example.org' \
  -addext 'basicConstraints=critical,CA:TRUE,pathlen:2' \
  -addext 'keyUsage=keyCertSign,cRLSign,digitalSignature'
openssl x509 -in ca.pem -outform DER -out "$out/ca.der"
printf '[req]\ndistinguished_name = dn\n[dn]\n' >bare.cnf
openssl req -x509 -newkey rsa:1024 -nodes -keyout plain.key -out plain.pem -days 400 -sha1 \
  -subj '/CN=Plain' -config bare.cnf
openssl x509 -in plain.pem -outform DER -out "$out/plain.der"
