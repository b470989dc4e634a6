#!/bin/sh
# Records what `openssl verify` says of every certificate of the sets of
# roadsdiff_x509_test's CI seeds, for its test ASampleAgreesWithOpenSSL.
# The test binary writes the sets (they are made in process, octet for
# octet the same on every machine); run from this folder with the path of
# the release build's pipeline_tests, and again whenever the generator
# (roadsdiff_x509_gen.h) changes:
#   sh make_openssl_table.sh ../../../../build/release/tests/pipeline_tests
# openssl.txt, one line per certificate: seed|index|verdict|message, where
# verdict is "ok" or OpenSSL's error number. The checks: the root trusted,
# every other certificate of the set untrusted, all the set's CRLs, the
# leaf's CRL asked for (-crl_check), CRLs of another key of the CA and of a
# separate CRL signer read (-extended_crl); delta CRLs are not applied.
set -eu
binary=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QEL_X509ROADS_DUMP=$work "$binary" --gtest_filter='X509Roads.WritesTheSampleForOpenSSL' >/dev/null
: > openssl.txt
for dir in $(ls "$work" | sort -n); do
  count=$(cat "$work/$dir/count")
  i=0
  while [ "$i" -lt "$count" ]; do
    out=$(openssl verify -x509_strict -crl_check -extended_crl -CAfile "$work/$dir/root.pem" \
      -untrusted "$work/$dir/untrusted.pem" -CRLfile "$work/$dir/crls.pem" "$work/$dir/cert$i.pem" 2>&1 || true)
    if echo "$out" | grep -q ': OK$'; then
      line="ok|OK"
    else
      error=$(echo "$out" | grep -m1 '^error ' | sed -e 's/^error \([0-9]*\) at .*/\1/')
      message=$(echo "$out" | grep -m1 '^error ' | sed -e 's/^error [0-9]* at [^:]*: //')
      line="$error|$message"
    fi
    echo "$dir|$i|$line" >> openssl.txt
    i=$((i + 1))
  done
done
