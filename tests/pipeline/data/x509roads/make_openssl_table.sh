#!/bin/sh
# Records what `openssl verify` says of every certificate of the sets of
# roadsdiff_x509_test's CI seeds, for its test ASampleAgreesWithOpenSSL,
# and of its fixed cases of rules, for TheRulesOfEveryRoadAgreeWithOpenSSL.
# The test binary writes the sets (they are made in process, octet for
# octet the same on every machine); run from this folder with the path of
# the release build's pipeline_tests, and again whenever the generator
# (roadsdiff_x509_gen.h) changes:
#   sh make_openssl_table.sh ../../../../build/release/tests/pipeline_tests
# openssl.txt, one line per certificate: seed|index|verdict|message|delta,
# where verdict is "ok" or OpenSSL's error number, and delta the verdict
# with delta CRLs applied (-use_deltas). The checks: the root trusted,
# every other certificate of the set untrusted, all the set's CRLs, the
# leaf's CRL asked for (-crl_check), CRLs of another key of the CA and of a
# separate CRL signer read (-extended_crl); not -x509_strict, which refuses
# every certificate without an authorityKeyIdentifier before its path.
# rules.txt, one line per case: index|verdict|message (the same checks).
# deltas.txt, one line per case of the delta CRL rule: index|verdict|
# reversed, the verdicts with delta CRLs applied (-use_deltas), the CRLs
# given oldest first and newest first (OpenSSL applies the first delta of
# a base it reads, in the order given).
set -eu
binary=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QEL_X509ROADS_DUMP=$work "$binary" --gtest_filter='X509Roads.WritesTheSampleForOpenSSL' >/dev/null
# The verdict of one check: "ok|OK" or "error|message".
verdict() {
  out=$(openssl verify -crl_check -extended_crl "$@" 2>&1 || true)
  if echo "$out" | grep -q ': OK$'; then
    echo "ok|OK"
  else
    error=$(echo "$out" | grep -m1 '^error ' | sed -e 's/^error \([0-9]*\) at .*/\1/')
    message=$(echo "$out" | grep -m1 '^error ' | sed -e 's/^error [0-9]* at [^:]*: //')
    echo "$error|$message"
  fi
}
: > openssl.txt
for dir in $(ls "$work" | grep -v -e rules -e deltas | sort -n); do
  count=$(cat "$work/$dir/count")
  i=0
  while [ "$i" -lt "$count" ]; do
    set -- -CAfile "$work/$dir/root.pem" -untrusted "$work/$dir/untrusted.pem" -CRLfile "$work/$dir/crls.pem"
    plain=$(verdict "$@" "$work/$dir/cert$i.pem")
    delta=$(verdict -use_deltas "$@" "$work/$dir/cert$i.pem" | cut -d'|' -f1)
    echo "$dir|$i|$plain|$delta" >> openssl.txt
    i=$((i + 1))
  done
done
: > rules.txt
for dir in $(ls "$work/rules" | sort -n); do
  set -- -CAfile "$work/rules/$dir/root.pem" -untrusted "$work/rules/$dir/untrusted.pem"
  if [ -s "$work/rules/$dir/crls.pem" ]; then
    set -- "$@" -CRLfile "$work/rules/$dir/crls.pem"
  fi
  echo "$dir|$(verdict "$@" "$work/rules/$dir/target.pem")" >> rules.txt
done
: > deltas.txt
for dir in $(ls "$work/deltas" | sort -n); do
  set -- -use_deltas -CAfile "$work/deltas/$dir/root.pem" -untrusted "$work/deltas/$dir/untrusted.pem"
  target="$work/deltas/$dir/target.pem"
  listed=$(verdict "$@" -CRLfile "$work/deltas/$dir/crls.pem" "$target" | cut -d'|' -f1)
  reversed=$(verdict "$@" -CRLfile "$work/deltas/$dir/reversed.pem" "$target" | cut -d'|' -f1)
  echo "$dir|$listed|$reversed" >> deltas.txt
done
