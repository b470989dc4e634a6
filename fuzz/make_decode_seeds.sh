#!/bin/sh
# Seeds of the decode fuzz target: GnuPG messages of the message parser's
# fixtures behind a choice byte (0: answers into a buffer, 1: discard, 2: stop
# at signed sections), and two DER elements read as certificates (4); and
# seeds of both the decode and the message parser targets from the fixtures
# with markers and unknown packets put in (tests/pipeline/data/packetskip).
# Usage: make_decode_seeds.sh (from the source root)
set -eu
in=tests/pipeline/data/msgparser
out=fuzz/corpus/decode
mkdir -p "$out"
seed() { printf "\\$(printf '%03o' "$1")" > "$out/$3"; cat "$2" >> "$out/$3"; }
seed 0 "$in/pk-rsa.gpg" pk-rsa
seed 1 "$in/sym-AES-zip.gpg" sym-zip
seed 2 "$in/sign-two.gpg" sign-two
seed 0 "$in/armored-sym.asc" armored-sym
seed 1 "$in/clearsigned.asc" clearsigned
seed 0 "$in/detached-bin.sig" detached
printf '\004\060\001\005\060\000' > "$out/der-two"
# Markers, unknown packets, retried session keys and string-to-key work.
skip=tests/pipeline/data/packetskip
for name in sym-front-marker-new pk-keys-unknown signed-onepass-unknown signed-literal-marker-new \
    signed-after-unknown only-unknown retry-mixed s2k-md2; do
    seed 0 "$skip/$name.gpg" "$name"
    # the message parser target: the choice byte picks the piece size and
    # replies; 5 cuts the input into pieces of 1656 octets
    printf '\005' > "fuzz/corpus/msgparser/$name"
    cat "$skip/$name.gpg" >> "fuzz/corpus/msgparser/$name"
done
# Damaged and hostile input (tests/pipeline/data/robust): key material with a
# stray octet or a damaged second block imported into a database (choice 8),
# damaged signatures, a decoy session-key packet, hidden recipients, markers
# with other bodies.
robust=tests/pipeline/data/robust
for name in keys-stray-between.gpg keys-stray-inside.asc keys-cut.gpg keys-two-armored.asc keys.asc; do
    seed 8 "$robust/$name" "robust-$name"
done
for name in sigbad-hashed-ffff.gpg sigbad-subpacket-past-area.gpg sigbad-mpi-bits-past-body.gpg \
    sigbad-mpi-missing.gpg sigbad-short-v3.gpg detached-bad-first.sig decoy-sym.gpg anon-seven.gpg \
    marker-xyz-signed.gpg marker-empty-sym.gpg; do
    seed 0 "$robust/$name" "robust-$name"
done
# A message signed by a subkey behind a key block that binds it with a
# back-signature, without one, and by another key (tests/pipeline/data/backsig),
# the keys imported (choice 8) and the signature checked against them.
backsig=tests/pipeline/data/backsig
for name in valid none foreign; do
    seed 8 "$backsig/$name.gpg" "backsig-$name"
    cat "$backsig/signed.gpg" >> "$out/backsig-$name"
done
# Streamed (indefinite-length) PKCS #7 read as certificates.
{ printf '\004'; cat tests/pipeline/data/cert/degen-streamed.p7; } > "$out/degen-streamed"
# Armor under GnuPG's 500-character Comment line, and GnuPG's clear-signed
# text of odd octets (CRs alone, NUL, long lines): the armor reader's long
# header lines and clear-signed line ends.
hdr=tests/pipeline/data/armorheader
seed 0 "$hdr/comment500-symmetric.asc" comment500-symmetric
seed 1 "$hdr/comment500-stored.asc" comment500-stored
seed 0 "$hdr/clearsigned-odd.asc" clearsigned-odd
# What a verdict covers (tests/pipeline/data/verdict): signed messages and a
# signature with a literal given as the detached signature of other data,
# and detached signatures over their data, behind choice 16 and the
# signature input's length (two bytes, big endian); content behind signed
# and encrypted messages and inside encrypted or compressed data, and a
# signed armor block beside an unsigned one, into event outputs (0) and one
# output of the options (32); damaged signatures.
verdict=tests/pipeline/data/verdict
detached() {
    n=$(wc -c < "$verdict/$1")
    printf "\\020\\$(printf '%03o' $((n >> 8)))\\$(printf '%03o' $((n & 255)))" > "$out/verdict-$1-$2"
    cat "$verdict/$1" "$verdict/$2" >> "$out/verdict-$1-$2"
}
for name in onepass.gpg clear.asc sig-literal.gpg; do
    detached "$name" mallory.txt
done
for name in detached.sig detached-badclass.sig detached-badclass-first.sig; do
    detached "$name" plain.txt
done
for name in onepass-then-literal.gpg onepass-then-text.gpg onepass-then-zero.gpg onepass-two-literals.gpg \
    onepass-then-literal.asc mdc-junk.gpg zip-junk.gpg zip-sig-junk.gpg signed-then-armored.asc; do
    seed 0 "$verdict/$name" "verdict-$name"
    seed 32 "$verdict/$name" "verdict-shared-$name"
done
for name in clear-badmpi.asc onepass-otherkey.gpg; do
    seed 0 "$verdict/$name" "verdict-$name"
done
# Several blocks of armored detached signatures over the caller's data, one
# signer unknown; a signed armor block beside an empty one, into event
# outputs and one output of the options; one-pass signatures around a whole
# one-pass signed message (either nested flag) or compressed data.
for name in detached-two.asc detached-unknown-first.asc detached-unknown-second.asc; do
    detached "$name" plain.txt
done
seed 0 "$verdict/signed-then-empty.asc" verdict-signed-then-empty.asc
seed 32 "$verdict/signed-then-empty.asc" verdict-shared-signed-then-empty.asc
seed 32 "$verdict/onepass-nested-literal.gpg" verdict-shared-onepass-nested-literal.gpg
for name in onepass-nested1.gpg onepass-nested0.gpg onepass-nested-zip.gpg onepass-zip.gpg \
    onepass-nested-literal.gpg; do
    seed 0 "$verdict/$name" "verdict-$name"
    printf '\005' > "fuzz/corpus/msgparser/verdict-$name"
    cat "$verdict/$name" >> "fuzz/corpus/msgparser/verdict-$name"
done
# One literal in a message's compressed or signed content, armor without its
# checksum line or with a wrong one, and closing signatures in the other
# order than their one-pass packets (data/verdict/make_framing.sh).
for name in zip-two-literals.gpg onepass-zip-two-literals.gpg signed-two-literals.gpg signed-nocrc.asc \
    onepass-swapped.gpg onepass-nested-swapped.gpg onepass-swapped-cut.gpg; do
    seed 0 "$verdict/$name" "verdict-$name"
    printf '\005' > "fuzz/corpus/msgparser/verdict-$name"
    cat "$verdict/$name" >> "fuzz/corpus/msgparser/verdict-$name"
done
for name in detached-nocrc.asc detached-badcrc.asc; do
    detached "$name" plain.txt
done
# Output files (choice 64; appended to with 128): the pieces of the input
# into an existing file, a second name of it (a hard link) and a new file,
# in turn; with key material for a database (8) before them.
seedcat() {
    choice=$1 name=$2
    shift 2
    printf "\\$(printf '%03o' "$choice")" > "$out/$name"
    cat "$@" >> "$out/$name"
}
pieces="$verdict/signed-then-armored.asc tests/pipeline/data/msgparser/armored-clear.asc"
seedcat 64 files-three-pieces $pieces
seedcat 192 files-three-pieces-appended $pieces
seedcat 72 files-keys-three-pieces "$robust/keys.asc" $pieces
seedcat 200 files-keys-three-pieces-appended "$robust/keys.asc" $pieces
seedcat 64 files-second-piece-cut "$verdict/signed-then-armored.asc" "$robust/keys-cut.gpg"
