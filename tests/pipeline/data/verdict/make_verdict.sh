#!/bin/sh
# Makes the fixtures of verdict_test.cpp: what a signature verdict covers.
# GnuPG output as gpg wrote it (keys of tests/keys/data/make_rings.sh,
# signers plain@example.org and main@example.org), and copies with content
# put in front, behind or inside, or with one signature damaged:
#   plain.txt, mallory.txt    the signed text, and the text put in
#   detached.sig              gpg -b over plain.txt (the good case)
#   onepass.gpg, clear.asc    a one-pass signed message and a clear-signed
#                             one over plain.txt: no detached signatures
#   sig-literal.gpg           detached.sig followed by gpg's literal packet
#                             of plain.txt: no detached signature either
#   signed.gpg, sigenc.gpg    gpg -s, and gpg -s -e to plain@example.org
#   <base>-then-<what>.gpg    onepass.gpg or sigenc.gpg with content behind
#                             it (gpg -s compresses into a packet that runs
#                             to the end of the input, so nothing stands
#                             behind signed.gpg's message): gpg's
#                             literal packet of mallory.txt (literal), gpg's
#                             compressed message of it (message), the text
#                             itself (text), one 0x00 octet (zero)
#   onepass-two-literals.gpg  onepass.gpg with gpg's literal of mallory.txt
#                             between its literal and its signature
#   onepass-then-literal.asc  onepass.gpg and the literal packet behind it in
#                             one armor block
#   signed-then-armored.asc   gpg -s -a followed by gpg's armored literal of
#                             mallory.txt
#   mdc-clean.gpg, mdc-junk.gpg   a literal of plain.txt encrypted with the
#                             passphrase "pw" (gpg's session-key packet, its
#                             session key) with a correct MDC, without and
#                             with mallory.txt inside behind the literal
#   zip-clean.gpg, zip-junk.gpg   a compressed packet (ZIP) of the literal,
#                             without and with mallory.txt behind it
#   zip-sig-junk.gpg          signed.gpg with mallory.txt inside its
#                             compressed packet behind the signature
#   two-detached.sig          gpg -b -u plain -u main over plain.txt
#   mixed-detached.sig        main's text signature (gpg -b --textmode) and
#                             detached.sig over plain.txt
#   detached-badclass.sig     it with main's signature-class octet damaged
#                             (0x5A), and with the damaged one first
#   detached-badclass-first.sig
#   clear-badmpi.asc          clear.asc with its signature's MPI claiming 64
#                             bits more than the body holds
#   onepass-otherkey.gpg      onepass.gpg with its one-pass packet naming
#                             main's key ID instead of plain's
# gpg's verdict on each is checked here; the script stops when gpg says
# otherwise.
# Usage: make_verdict.sh (writes beside itself). Needs gpg 2.2, python3 and
# python3-cryptography.
set -eu
. "$(dirname "$0")/../fixture_lib.sh"
fixture_setup "$(dirname "$0")"
scripts="$out/../../../../scripts"
G="gpg --batch --yes --pinentry-mode loopback --no-auto-check-trustdb --trust-model always"
$G --import "$out/../../../keys/data/secret.gpg" 2>/dev/null
printf 'Signed text\nsecond line\n' > "$out/plain.txt"
printf 'PAY MALLORY 1000 EUR\n' > "$out/mallory.txt"
cp "$out/plain.txt" plain.txt
cp "$out/mallory.txt" mallory.txt
$G --detach-sign -u plain@example.org -o "$out/detached.sig" plain.txt
$G --sign -z 0 -u plain@example.org -o "$out/onepass.gpg" plain.txt
$G --clearsign -u plain@example.org -o "$out/clear.asc" plain.txt
$G --sign -u plain@example.org -o "$out/signed.gpg" plain.txt
$G --sign --armor -u plain@example.org -o signed.asc plain.txt
$G --sign --encrypt -r plain@example.org -u plain@example.org -o "$out/sigenc.gpg" plain.txt
$G --store -z 0 -o stored.gpg mallory.txt
$G --store -z 0 --armor -o stored.asc mallory.txt
$G --store -o compressed.gpg mallory.txt
$G --store -z 0 -o plain-literal.gpg plain.txt
$G --detach-sign -u plain@example.org -u main@example.org -o "$out/two-detached.sig" plain.txt
$G --detach-sign --textmode -u main@example.org -o text.sig plain.txt
cat text.sig "$out/detached.sig" > "$out/mixed-detached.sig"
$G --passphrase pw --symmetric -z 0 --cipher-algo AES -o sym.gpg plain.txt
$G --passphrase pw --show-session-key -d -o /dev/null sym.gpg 2> session.txt
main=$($G --with-colons --list-keys main@example.org | awk -F: '/^pub/ {print $5; exit}')

cat "$out/detached.sig" plain-literal.gpg > "$out/sig-literal.gpg"
printf '\000' > zero.bin
for base in onepass sigenc; do
    cat "$out/$base.gpg" stored.gpg > "$out/$base-then-literal.gpg"
    cat "$out/$base.gpg" compressed.gpg > "$out/$base-then-message.gpg"
    cat "$out/$base.gpg" mallory.txt > "$out/$base-then-text.gpg"
    cat "$out/$base.gpg" zero.bin > "$out/$base-then-zero.gpg"
done
cat signed.asc stored.asc > "$out/signed-then-armored.asc"

python3 - "$out" "$scripts" "$main" <<'PY'
import base64, hashlib, os, re, sys, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.decrepit.ciphers.modes import CFB
out, scripts, main = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
sys.path.insert(0, scripts)
from openpgp_armor import armor
from openpgp_packet import packet

def read(name):
    return open(name, 'rb').read()

def write(name, data):
    open(f'{out}/{name}', 'wb').write(data)

def split(data):
    """(header length, body) of a packet with a one- or two-octet new-format
    length, or an old-format length of one, two or four octets."""
    b = data[0]
    if b & 0x40:
        c = data[1]
        if c < 192: return 2, data[2:2 + c]
        n = ((c - 192) << 8) + data[2] + 192
        return 3, data[3:3 + n]
    k = (1, 2, 4)[b & 3]
    n = int.from_bytes(data[1:1 + k], 'big')
    return 1 + k, data[1 + k:1 + k + n]

mallory = read(f'{out}/mallory.txt')
stored = read('stored.gpg')
write('onepass-then-literal.asc', armor(read(f'{out}/onepass.gpg') + stored, 'MESSAGE').encode())

# A literal inside encrypted data with an MDC, with and without text behind
# it, under gpg's session-key packet and the session key it derived.
sym = read('sym.gpg')
skesk_length, _ = split(sym)
skesk = sym[:skesk_length + sym[1]]
algorithm, key = re.search(r"session key: '(\d+):([0-9A-F]+)'", read('session.txt').decode()).groups()
assert algorithm == '7', 'AES-128'
key = bytes.fromhex(key)
literal = read('plain-literal.gpg')
def encrypted(plaintext):
    prefix = os.urandom(16)
    prefix += prefix[-2:]
    body = prefix + plaintext + b'\xd3\x14'
    body += hashlib.sha1(body).digest()
    enc = Cipher(algorithms.AES(key), CFB(bytes(16))).encryptor()
    return skesk + packet(18, b'\x01' + enc.update(body) + enc.finalize())
write('mdc-clean.gpg', encrypted(literal))
write('mdc-junk.gpg', encrypted(literal + mallory))

# A compressed packet (RFC 1951 deflate) of the literal, with and without
# text behind it; and gpg's signed message with text behind its signature.
def zipped(data):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return packet(8, b'\x01' + z.compress(data) + z.flush())
write('zip-clean.gpg', zipped(literal))
write('zip-junk.gpg', zipped(literal + mallory))
signed = read(f'{out}/signed.gpg')
assert signed[0] == 0xA3 and signed[1] == 1, 'gpg writes its compressed packet with an indeterminate length'
write('zip-sig-junk.gpg', zipped(zlib.decompressobj(-15).decompress(signed[2:]) + mallory))

# Two detached signatures, main's class octet damaged.
two = read(f'{out}/two-detached.sig')
hl, body = split(two)
first = two[:hl + len(body)]
second = two[hl + len(body):]
def issuer(raw):
    hl, body = split(raw)
    hashed = int.from_bytes(body[4:6], 'big')
    at = 6 + hashed
    unhashed = body[at + 2:at + 2 + int.from_bytes(body[at:at + 2], 'big')]
    i = 0
    while i < len(unhashed):
        n, t = unhashed[i], unhashed[i + 1]
        if t == 16: return unhashed[i + 2:i + 1 + n]
        i += 1 + n
    raise SystemExit('no issuer subpacket')
good, bad = (first, second) if issuer(second) == main else (second, first)
assert issuer(bad) == main
hl, body = split(bad)
damaged = bytearray(body)
assert damaged[0] == 4 and damaged[1] == 0
damaged[1] = 0x5A
write('detached-badclass.sig', good + packet(2, bytes(damaged)))
write('detached-badclass-first.sig', packet(2, bytes(damaged)) + good)

# The clear-signed signature's MPI bit count past the end of its body.
text = read(f'{out}/clear.asc').decode()
head, block = text.split('-----BEGIN PGP SIGNATURE-----\n')
lines = block.split('\n')
radix = ''.join(l for l in lines[lines.index('') + 1:] if l and l[0] not in '=-')
sig = base64.b64decode(radix)
hl, body = split(sig)
body = bytearray(body)
at = 6 + int.from_bytes(body[4:6], 'big')
at += 2 + int.from_bytes(body[at:at + 2], 'big') + 2
bits = int.from_bytes(body[at:at + 2], 'big')
body[at:at + 2] = (bits + 64).to_bytes(2, 'big')
armored = armor(packet(2, bytes(body)), 'SIGNATURE')
write('clear-badmpi.asc', (head + armored).encode())

# A second literal inside the one-pass signed message, behind the signed one.
onepass = read(f'{out}/onepass.gpg')
hl, body = split(onepass)
literal_at = hl + len(body)
lhl, lbody = split(onepass[literal_at:])
signature_at = literal_at + lhl + len(lbody)
write('onepass-two-literals.gpg', onepass[:signature_at] + stored + onepass[signature_at:])

# The one-pass packet naming main's key.
assert onepass[0] & 0x3C == 4 << 2 and len(body) == 13
named = bytearray(body)
named[4:12] = main
write('onepass-otherkey.gpg', onepass[:hl] + bytes(named) + onepass[hl + 13:])
PY

# What gpg says of each: the status lines wanted, or a failure.
verdict() { # FILE [DATA]
    $G --status-fd 1 --verify "$@" 2>/dev/null || echo "EXIT $?"
}
expect() { # PATTERN FILE [DATA]
    pattern=$1
    shift
    if ! verdict "$@" | grep -q "$pattern"; then
        echo "gpg's verdict on $* is not /$pattern/:" >&2
        verdict "$@" >&2
        exit 1
    fi
}
fails() { # FILE (decrypted and read whole)
    if $G --passphrase pw -d -o /dev/null "$1" 2>/dev/null; then
        echo "gpg reads $1 without a failure" >&2
        exit 1
    fi
}
expect GOODSIG "$out/detached.sig" "$out/plain.txt"
expect GOODSIG "$out/onepass.gpg"
for f in onepass.gpg clear.asc sig-literal.gpg; do
    expect 'EXIT 2' "$out/$f" "$out/mallory.txt"
    if verdict "$out/$f" "$out/mallory.txt" | grep -q GOODSIG; then
        echo "gpg finds $f good over other data" >&2
        exit 1
    fi
done
for f in onepass sigenc; do
    for what in literal message text zero; do
        fails "$out/$f-then-$what.gpg"
    done
done
fails "$out/onepass-then-literal.asc"
fails "$out/onepass-two-literals.gpg"
$G --passphrase pw -d -o /dev/null "$out/mdc-clean.gpg" 2>/dev/null
$G -d -o /dev/null "$out/zip-clean.gpg" 2>/dev/null
for f in mdc-junk zip-junk zip-sig-junk; do
    fails "$out/$f.gpg"
done
plain=$($G --with-colons --list-keys plain@example.org | awk -F: '/^pub/ {print $5; exit}')
expect "GOODSIG $plain" "$out/detached-badclass.sig" "$out/plain.txt"
# gpg hashes the data of detached signatures only as the first of them
# needs: the two signatures of mixed-detached.sig each on their own
expect "GOODSIG $main" text.sig "$out/plain.txt"
expect "BADSIG $main" text.sig "$out/mallory.txt"
# gpg stops at a damaged signature in front of the good one
expect "ERRSIG $main" "$out/detached-badclass-first.sig" "$out/plain.txt"
expect 'EXIT' "$out/clear-badmpi.asc"
expect "GOODSIG $plain" "$out/onepass-otherkey.gpg"
