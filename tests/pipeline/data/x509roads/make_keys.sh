#!/bin/sh
# The RSA keys that the generated X.509 sets of roadsdiff_x509_test sign
# with: made once here, so that a seed makes the same certificates and CRLs
# octet for octet on every machine (RSA PKCS #1 v1.5 signatures are
# deterministic) and the test needs no key generation. Run from this folder:
# it adds keys to keys.pem until it holds 48, keeping those it holds (a
# set's certificates, and the table beside OpenSSL, stay what they were).
set -eu
touch keys.pem
while [ "$(grep -c 'BEGIN PRIVATE KEY' keys.pem)" -lt 48 ]; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 >> keys.pem 2>/dev/null
done
