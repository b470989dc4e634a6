#!/bin/sh
# Makes the fixtures of packetskip_test.cpp from GnuPG messages, with the
# committed keys of tests/keys/data/make_rings.sh:
#   base-*.gpg        what gpg wrote (passphrase "pw"; recipients and
#                     signers plain@example.org and main@example.org)
#   <base>-<where>-<packet>.gpg   the same message with one packet put in:
#                     a marker packet (RFC 4880 section 5.8) in the new or
#                     old header format, or a packet of an unknown tag (60,
#                     private range; also old-format tag 15 and one with
#                     partial body lengths)
#   only-*.gpg        input holding nothing but such packets
#   retry-*.gpg       session-key packets of one message put in front of
#                     another's (passphrases pw1 and pw2), so the first
#                     candidate tried is the wrong one
#   s2k-*.gpg         string-to-key work: one packet with MD2 (id 5) and
#                     count byte 255, and a hundred SHA-1 packets with the
#                     largest count (passphrase "pw")
#   keys-then-*.gpg   plain@example.org's exported public key followed by
#                     a signed message or by a detached signature over
#                     plain.txt: the signature is no key material
#   detached-unknown.gpg  a detached signature over plain.txt followed by
#                     an unknown packet
#   attr-front.gpg    a user attribute packet (tag 17) in front of base-sym
#   plain.txt         the plaintext of every message
# Usage: make_packetskip.sh (writes beside itself). Needs gpg 2.2, python3.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
keys="$out/../../../keys/data/secret.gpg"
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
G="gpg --batch --yes --pinentry-mode loopback --no-auto-check-trustdb --trust-model always"
$G --import "$keys" 2>/dev/null
cd "$GNUPGHOME"
printf 'Packets a reader skips\nsecond line\n' > "$out/plain.txt"
cp "$out/plain.txt" plain.txt
$G --passphrase pw --symmetric --cipher-algo AES -o "$out/base-sym.gpg" plain.txt
$G --encrypt -r plain@example.org -r main@example.org -o "$out/base-pk.gpg" plain.txt
$G --sign -z 0 -u plain@example.org -u main@example.org -o "$out/base-signed.gpg" plain.txt
$G --export plain@example.org > key.gpg
$G --detach-sign -u plain@example.org -o detached.sig plain.txt
cat key.gpg "$out/base-signed.gpg" > "$out/keys-then-signed.gpg"
cat key.gpg detached.sig > "$out/keys-then-detached.gpg"
$G --passphrase pw1 -c -e -r plain@example.org -o one.gpg plain.txt
$G --passphrase pw2 -c -e -r main@example.org -o two.gpg plain.txt
$G --passphrase pw --symmetric --cipher-algo AES --s2k-digest-algo SHA1 --s2k-count 65011712 -o sha1.gpg plain.txt
python3 - "$out" <<'PY'
import sys
out = sys.argv[1]

def packets(data):
    """Top-level packets as (tag, raw bytes), partial lengths included."""
    at, result = 0, []
    while at < len(data):
        start, b = at, data[at]
        at += 1
        if b & 0x40:
            tag = b & 0x3F
            while True:
                c = data[at]; at += 1
                if c < 192: at += c; break
                if c < 224: at += ((c - 192) << 8) + data[at] + 192 + 1; break
                if c == 255: at += int.from_bytes(data[at:at + 4], 'big') + 4; break
                at += 1 << (c & 0x1F)
        else:
            tag, kind = (b >> 2) & 15, b & 3
            n = (1, 2, 4)[kind]
            at += n + int.from_bytes(data[at:at + n], 'big')
        result.append((tag, data[start:at]))
    return result

def read(name):
    return packets(open(name, 'rb').read())

def write(name, parts):
    open(f'{out}/{name}.gpg', 'wb').write(b''.join(parts))

marker_new = bytes([0xCA, 3]) + b'PGP'
marker_old = bytes([0xA8, 3]) + b'PGP'
unknown = bytes([0xFC, 8]) + b'unknown!'
unknown_old = bytes([0xBC, 4]) + b'tag!'
unknown_partial = bytes([0xFC, 0xE1]) + b'ab' + bytes([3]) + b'cde'
inserted = {'marker-new': marker_new, 'marker-old': marker_old, 'unknown': unknown}

base = {b: [raw for _, raw in read(f'{out}/base-{b}.gpg')] for b in ('sym', 'pk', 'signed')}
for b, raws in base.items():
    for what, packet in inserted.items():
        write(f'{b}-front-{what}', [packet] + raws)
sym, pk, signed = base['sym'], base['pk'], base['signed']
write('sym-front-unknown-old', [unknown_old] + sym)
write('sym-data-unknown', sym[:-1] + [unknown, sym[-1]])
write('sym-data-marker-new', sym[:-1] + [marker_new, sym[-1]])
write('pk-front-unknown-partial', [unknown_partial] + pk)
write('pk-keys-unknown', pk[:1] + [unknown] + pk[1:])
write('pk-data-unknown', pk[:-1] + [unknown, pk[-1]])
write('pk-data-marker-old', pk[:-1] + [marker_old, pk[-1]])
# one-pass, one-pass, literal, signature, signature
write('signed-onepass-unknown', signed[:1] + [unknown] + signed[1:])
write('signed-literal-unknown', signed[:2] + [unknown] + signed[2:])
write('signed-literal-marker-new', signed[:2] + [marker_new] + signed[2:])
write('signed-after-unknown', signed + [unknown])
write('detached-unknown', [raw for _, raw in read('detached.sig')] + [unknown])
write('attr-front', [bytes([0xD1, 6, 5, 1]) + b'abcd'] + sym)
write('only-marker-new', [marker_new])
write('only-marker-old', [marker_old])
write('only-unknown', [unknown, unknown_partial, unknown_old])

# pk-esk, sk-esk, encrypted data of each message
one, two = [raw for _, raw in read('one.gpg')], [raw for _, raw in read('two.gpg')]
assert [t for t, _ in read('one.gpg')] == [1, 3, 18] and [t for t, _ in read('two.gpg')] == [1, 3, 18]
write('retry-mixed', [one[0], one[1], two[0], two[1], two[2]])

# string-to-key work: gpg's packet with MD2 and count 255 put in, and a
# hundred copies of a SHA-1 packet with count 255
sha1 = read('sha1.gpg')
assert [t for t, _ in sha1] == [3, 18]
skesk = bytearray(sha1[0][1])
hdr = 2  # new format, one-octet length
assert skesk[hdr] == 4 and skesk[hdr + 2] == 3 and skesk[hdr + 3] == 2 and skesk[hdr + 12] == 255
md2 = bytearray(skesk)
md2[hdr + 3] = 5
write('s2k-md2', [bytes(md2), sha1[1][1]])
write('s2k-sha1x100', [bytes(skesk)] * 100 + [sha1[1][1]])
PY
