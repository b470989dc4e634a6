#!/bin/sh
# Makes the fixtures of verdict_test.cpp with several signatures or pieces
# in one input, from signatures GnuPG made over plain.txt (keys of
# tests/keys/data/make_rings.sh, signers plain@example.org and
# main@example.org, and a key made here that the tests do not have):
#   detached-two.asc            plain's and main's armored detached
#                               signatures, one block after the other (as
#                               `cat a.asc b.asc` makes them)
#   detached-unknown-first.asc  the unknown signer's block, then plain's
#   detached-unknown-second.asc plain's block, then the unknown signer's
#   signed-then-empty.asc       gpg -s -a by plain, then gpg's armored
#                               literal of an empty file
#   onepass-nested1.gpg         main's one-pass packet (nested flag 1) around
#                               plain's whole one-pass signed message, then
#                               main's signature (RFC 4880 section 11.3)
#   onepass-nested0.gpg         the same with main's nested flag 0
#   onepass-zip.gpg             plain's one-pass signed message with its
#                               literal inside a compressed packet (ZIP)
#   onepass-nested-literal.gpg  onepass-nested1.gpg with gpg's literal of
#                               mallory.txt behind plain's inner message,
#                               before main's signature
#   onepass-nested-zip.gpg      main's one-pass packet around gpg -s by plain
#                               (a compressed packet holding the one-pass
#                               signed message, framed with a definite
#                               length), then main's signature
# Each signature covers the content of the literal (RFC 4880 section 5.2.4),
# wherever the literal stands.
# Packets are moved whole; only main's nested flag (outside what any
# signature covers) and the compressed packets' framing are ours. gpg's
# verdict on each is checked here; the script stops when gpg says otherwise.
# Usage: make_several.sh (writes beside itself). Needs gpg 2.2 and python3.
set -eu
. "$(dirname "$0")/../fixture_lib.sh"
fixture_setup "$(dirname "$0")"
G="gpg --batch --yes --pinentry-mode loopback --no-auto-check-trustdb --trust-model always"
$G --import "$out/../../../keys/data/secret.gpg" 2>/dev/null
cp "$out/plain.txt" plain.txt
: > empty.txt
$G --passphrase '' --quick-gen-key 'Stranger <stranger@example.org>' rsa2048 sign never 2>/dev/null
$G --detach-sign --armor -u plain@example.org -o plain.asc plain.txt
$G --detach-sign --armor -u main@example.org -o main.asc plain.txt
$G --detach-sign --armor -u stranger@example.org -o stranger.asc plain.txt
cat plain.asc main.asc > "$out/detached-two.asc"
cat stranger.asc plain.asc > "$out/detached-unknown-first.asc"
cat plain.asc stranger.asc > "$out/detached-unknown-second.asc"
$G --sign --armor -u plain@example.org -o signed.asc plain.txt
$G --store --armor -o empty.asc empty.txt
cat signed.asc empty.asc > "$out/signed-then-empty.asc"
$G --sign -z 0 -u plain@example.org -o plain-onepass.gpg plain.txt
$G --sign -z 0 -u main@example.org -o main-onepass.gpg plain.txt
$G --sign -u plain@example.org -o plain-signed.gpg plain.txt
$G --store -z 0 -o stored.gpg "$out/mallory.txt"

python3 - "$out" "$out/../../../../scripts" <<'PY'
import sys, zlib
out = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from openpgp_packet import packet

def read(name):
    return open(name, 'rb').read()

def write(name, data):
    open(f'{out}/{name}', 'wb').write(data)

def packets(data):
    """The raw packets of a stream of definite-length packets."""
    out, at = [], 0
    while at < len(data):
        b = data[at]
        if b & 0x40:
            c = data[at + 1]
            if c < 192: hl, n = 2, c
            elif c < 224: hl, n = 3, ((c - 192) << 8) + data[at + 2] + 192
            else:
                assert c == 255, 'no partial lengths here'
                hl, n = 6, int.from_bytes(data[at + 2:at + 6], 'big')
        else:
            k = (1, 2, 4)[b & 3]
            hl, n = 1 + k, int.from_bytes(data[at + 1:at + 1 + k], 'big')
        out.append(data[at:at + hl + n])
        at += hl + n
    return out

def tag(raw):
    return raw[0] & 0x3F if raw[0] & 0x40 else (raw[0] >> 2) & 0x0F

def zipped(data):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return packet(8, b'\x01' + z.compress(data) + z.flush())

plain = read('plain-onepass.gpg')
ops, literal, sig = packets(plain)
assert (tag(ops), tag(literal), tag(sig)) == (4, 11, 2)
mops, _, msig = packets(read('main-onepass.gpg'))
assert tag(mops) == 4 and mops[-1] == 1, "gpg's last one-pass packet has the nested flag 1"
write('onepass-nested1.gpg', mops + plain + msig)
write('onepass-nested0.gpg', mops[:-1] + b'\x00' + plain + msig)
write('onepass-nested-literal.gpg', mops + plain + read('stored.gpg') + msig)
write('onepass-zip.gpg', ops + zipped(literal) + sig)
signed = read('plain-signed.gpg')
assert signed[0] == 0xA3, 'gpg writes its compressed packet with an indeterminate length'
write('onepass-nested-zip.gpg', mops + packet(8, signed[1:]) + msig)
PY

# What gpg says of each: its status lines, or a failure.
verdict() { # FILE [DATA]
    $G --status-fd 1 --verify "$@" 2>/dev/null || echo "EXIT $?"
}
expect() { # COUNT PATTERN FILE [DATA]
    count=$1 pattern=$2
    shift 2
    if [ "$(verdict "$@" | grep -c "$pattern")" != "$count" ]; then
        echo "gpg's verdict on $* has not $count lines /$pattern/:" >&2
        verdict "$@" >&2
        exit 1
    fi
}
key() { $G --with-colons --list-keys "$1" | awk -F: '/^pub/ {print $5; exit}'; }
plain=$(key plain@example.org)
main=$(key main@example.org)
stranger=$(key stranger@example.org)
expect 1 "GOODSIG $plain" "$out/detached-two.asc" plain.txt
expect 1 "GOODSIG $main" "$out/detached-two.asc" plain.txt
expect 0 EXIT "$out/detached-two.asc" plain.txt
for f in detached-unknown-first detached-unknown-second; do
    expect 1 "GOODSIG $plain" "$out/$f.asc" plain.txt
    expect 1 "GOODSIG $stranger" "$out/$f.asc" plain.txt
done
$G --status-fd 1 -d -o /dev/null "$out/signed-then-empty.asc" 2>/dev/null | grep -q "GOODSIG $plain"
for f in onepass-nested1 onepass-nested0; do
    expect 1 "GOODSIG $plain" "$out/$f.gpg"
    expect 1 "GOODSIG $main" "$out/$f.gpg"
    expect 0 EXIT "$out/$f.gpg"
done
# gpg reads no packet behind a compressed packet (it takes the compressed
# data to run to the end of its input), so it never meets the signature
# behind one: it judges plain's inner message of onepass-nested-zip.gpg
# alone, and no signature of onepass-zip.gpg. Their signature packets are
# those of plain-onepass.gpg and main-onepass.gpg, which gpg finds good
# over the same literal.
if $G -d -o /dev/null "$out/onepass-nested-literal.gpg" 2>/dev/null; then
    echo "gpg reads onepass-nested-literal.gpg without a failure" >&2
    exit 1
fi
expect 1 "GOODSIG $plain" "$out/onepass-nested-zip.gpg"
expect 1 "GOODSIG $plain" plain-onepass.gpg
expect 1 "GOODSIG $main" main-onepass.gpg
expect 0 EXIT plain-onepass.gpg
