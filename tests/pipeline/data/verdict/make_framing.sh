#!/bin/sh
# Makes the fixtures of verdict_test.cpp on how a message is framed: one
# literal per message, the optional armor checksum, and the order of
# closing signatures. From GnuPG's output (keys of tests/keys/data/
# make_rings.sh, signers plain@example.org and main@example.org):
#   zip-two-literals.gpg      a compressed packet (ZIP) holding gpg's literal
#                             of plain.txt and gpg's literal of mallory.txt
#   onepass-zip-two-literals.gpg  plain's one-pass packet and signature from
#                             gpg -s -z 0 over plain.txt and mallory.txt
#                             joined (so the signature is good over both
#                             literals' content), around that compressed
#                             packet
#   signed-two-literals.gpg   the same one-pass signed message (both
#                             literals) inside a compressed packet, as gpg -s
#                             frames its message
#   detached.asc              gpg -b -a by plain over plain.txt
#   detached-nocrc.asc        it without its checksum line (=XXXX), as
#                             RFC 9580 writers leave it out
#   detached-badcrc.asc       it with the checksum line present and wrong
#   signed-nocrc.asc          gpg -s -a -z 0 by plain over plain.txt, without
#                             its checksum line (gpg 2.2 finds the end of a
#                             block without one only when its radix-64 ends
#                             in padding; uncompressed, both blocks keep
#                             their lengths from one run to the next)
#   onepass-swapped.gpg       gpg -s -z 0 -u main -u plain over plain.txt
#                             (main's one-pass packet with the nested flag
#                             0, then plain's) with its two closing
#                             signatures in the other order
#   onepass-nested-swapped.gpg  the same with main's nested flag 1: main's
#                             one-pass packet around plain's whole one-pass
#                             signed message, whose closing signature is
#                             main's, plain's behind it
#   onepass-swapped-cut.gpg   onepass-swapped.gpg with main's signature cut
#                             to the first ten octets of its body (it cannot
#                             be read; main's one-pass packet is the one
#                             left without a signature)
# Packets are moved whole; only framing (compressed packets, the nested
# flag, which no signature covers) and the checksum lines are ours. gpg's
# verdict on each is checked here; the script stops when gpg says
# otherwise.
# Usage: make_framing.sh (writes beside itself). Needs gpg 2.2 and python3.
set -eu
. "$(dirname "$0")/../fixture_lib.sh"
fixture_setup "$(dirname "$0")"
G="gpg --batch --yes --pinentry-mode loopback --no-auto-check-trustdb --trust-model always"
$G --import "$out/../../../keys/data/secret.gpg" 2>/dev/null
cp "$out/plain.txt" plain.txt
cp "$out/mallory.txt" mallory.txt
cat plain.txt mallory.txt > both.txt
$G --store -z 0 -o plain-literal.gpg plain.txt
$G --store -z 0 -o mallory-literal.gpg mallory.txt
$G --sign -z 0 -u plain@example.org -o both-onepass.gpg both.txt
$G --detach-sign --armor -u plain@example.org -o "$out/detached.asc" plain.txt
$G --sign --armor -z 0 -u plain@example.org -o signed.asc plain.txt
$G --sign -z 0 -u main@example.org -u plain@example.org -o two-onepass.gpg plain.txt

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
    """The raw packets of a stream of packets with one-octet lengths (new
    format) or one-, two- or four-octet lengths (old format)."""
    out, at = [], 0
    while at < len(data):
        b = data[at]
        if b & 0x40:
            c = data[at + 1]
            assert c < 192, 'short packets only'
            hl, n = 2, c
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

# Two literals where one message has room for one.
literals = read('plain-literal.gpg') + read('mallory-literal.gpg')
ops, _, sig = packets(read('both-onepass.gpg'))
assert (tag(ops), tag(sig)) == (4, 2)
write('zip-two-literals.gpg', zipped(literals))
write('onepass-zip-two-literals.gpg', ops + zipped(literals) + sig)
write('signed-two-literals.gpg', zipped(ops + literals + sig))

# The checksum line left out, or wrong.
def without_checksum(text):
    lines = text.split('\n')
    kept = [l for l in lines if not (len(l) == 5 and l[0] == '=')]
    assert len(kept) == len(lines) - 1, 'one checksum line'
    return '\n'.join(kept)
detached = read(f'{out}/detached.asc').decode()
for text in (detached, read('signed.asc').decode()):
    lines = text.split('\n')
    at = next(i for i, l in enumerate(lines) if len(l) == 5 and l[0] == '=')
    assert lines[at - 1].endswith('='), 'radix-64 ends in padding'

write('detached-nocrc.asc', without_checksum(detached).encode())
write('signed-nocrc.asc', without_checksum(read('signed.asc').decode()).encode())
lines = detached.split('\n')
at = next(i for i, l in enumerate(lines) if len(l) == 5 and l[0] == '=')
lines[at] = '=' + ('A' if lines[at][1] != 'A' else 'B') + lines[at][2:]
write('detached-badcrc.asc', '\n'.join(lines).encode())

# gpg's two one-pass packets, the literal and the two signatures, told
# apart by public-key algorithm (main's key is DSA, plain's RSA): main's
# one-pass packet first with the nested flag 0, plain's with 1, then the
# literal, and plain's signature before main's, as gpg writes them when it
# takes main first; then the closing signatures swapped.
two = packets(read('two-onepass.gpg'))
assert [tag(p) for p in two] == [4, 4, 11, 2, 2]
DSA, RSA = 17, 1
by = {(tag(p), p[2 + (3 if tag(p) == 4 else 2)]): p for p in two if tag(p) != 11}
mops, pops, psig, msig = by[4, DSA], by[4, RSA], by[2, RSA], by[2, DSA]
literal = two[2]
mops, pops = mops[:-1] + b'\x00', pops[:-1] + b'\x01'
write('onepass-swapped.gpg', mops + pops + literal + msig + psig)
write('onepass-nested-swapped.gpg', mops[:-1] + b'\x01' + pops + literal + msig + psig)
assert msig[0] == 0x88, 'an old-format header with a one-octet length'
write('onepass-swapped-cut.gpg', mops + pops + literal + bytes([0x88, 10]) + msig[2:12] + psig)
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
fails() { # FILE (read whole)
    if $G -d -o /dev/null "$1" 2>/dev/null; then
        echo "gpg reads $1 without a failure" >&2
        exit 1
    fi
}
key() { $G --with-colons --list-keys "$1" | awk -F: '/^pub/ {print $5; exit}'; }
plain=$(key plain@example.org)
main=$(key main@example.org)
for f in zip-two-literals onepass-zip-two-literals signed-two-literals; do
    fails "$out/$f.gpg"
done
for f in detached detached-nocrc; do
    expect 1 "GOODSIG $plain" "$out/$f.asc" "$out/plain.txt"
    expect 0 EXIT "$out/$f.asc" "$out/plain.txt"
done
expect 0 GOODSIG "$out/detached-badcrc.asc" "$out/plain.txt"
expect 1 EXIT "$out/detached-badcrc.asc" "$out/plain.txt"
expect 1 "GOODSIG $plain" "$out/signed-nocrc.asc"
expect 0 EXIT "$out/signed-nocrc.asc"
expect 1 "GOODSIG $plain" "$out/onepass-swapped-cut.gpg"
expect 1 "ERRSIG" "$out/onepass-swapped-cut.gpg"
for f in onepass-swapped onepass-nested-swapped; do
    expect 1 "GOODSIG $plain" "$out/$f.gpg"
    expect 1 "GOODSIG $main" "$out/$f.gpg"
    expect 0 EXIT "$out/$f.gpg"
done
