#!/bin/sh
# Makes the PKCS #7 bundles of runfaults_test.cpp with the OpenSSL command
# line: a degenerate PKCS #7 of the chain table's "revoked" case (its root,
# CA and leaf certificates, and the CA's CRL that revokes the leaf), as DER
# (bundle.p7) and as PEM (bundle.p7.pem). Run it in this directory.
set -e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case=../../../pki/data/chains/cases/revoked
for n in 0 1 2; do
    openssl x509 -inform DER -in "$case/$n.der" -out "$work/$n.pem"
done
openssl crl -inform DER -in "$case/crl.der" -out "$work/crl.pem"
openssl crl2pkcs7 -in "$work/crl.pem" -certfile "$work/2.pem" -certfile "$work/1.pem" -certfile "$work/0.pem" \
    -outform DER -out bundle.p7
openssl pkcs7 -inform DER -in bundle.p7 -outform PEM -out bundle.p7.pem
