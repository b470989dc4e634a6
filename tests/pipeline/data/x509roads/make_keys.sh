#!/bin/sh
# The RSA keys that the generated X.509 sets of roadsdiff_x509_test sign
# with: made once here, so that a seed makes the same certificates and CRLs
# octet for octet on every machine (RSA PKCS #1 v1.5 signatures are
# deterministic) and the test needs no key generation. Run from this folder.
set -eu
: > keys.pem
i=0
while [ $i -lt 24 ]; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 >> keys.pem 2>/dev/null
  i=$((i + 1))
done
