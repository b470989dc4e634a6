#!/bin/sh
# Makes the fixtures of packetskip_test.cpp: GnuPG output as gpg wrote it
# (keys of tests/keys/data/make_rings.sh), and copies with one packet put in,
# cut or damaged:
#   keys.gpg / keys.asc        plain@example.org's and main@example.org's
#                              public keys, binary and armored
#   keys-stray-between.*       a 0x00 octet between the two key blocks
#   keys-stray-inside.*        a 0x00 octet between a key and its user ID
#   keys-cut.gpg               the second key block cut in its last packet
#   keys-two-armored.asc       the two keys in two armored blocks, the
#                              second block's data damaged
#   signed.gpg                 a one-pass signed message by plain@example.org
#   sigbad-<fault>.gpg         the same with its signature packet damaged
#   detached.sig               gpg's detached signature over plain.txt
#   detached-<order>.sig       it with a damaged copy before or after it
#   decoy-sym.gpg              a public-key packet of another message to
#                              plain@example.org in front of a message
#                              encrypted with the passphrase "pw"
#   anon-keys.gpg              seven secret keys (passphrase "pw") made here
#   anon-seven.gpg             seven public-key packets to hidden
#                              recipients: six of a message to anon2..anon7,
#                              then one of a message to anon1 and its data,
#                              so every key is tried on every packet
#   marker-<body>-<msg>.gpg    marker packets with bodies other than "PGP"
#                              in front of a symmetric and a signed message
#   plain.txt                  the plaintext of every message
# Usage: make_robust.sh (writes beside itself). Needs gpg 2.2, python3.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
keys="$out/../../../keys/data/secret.gpg"
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
# Cheap key protection: the test unlocks the seven keys many times over.
echo 's2k-count 65536' > "$GNUPGHOME/gpg-agent.conf"
G="gpg --batch --yes --pinentry-mode loopback --no-auto-check-trustdb --trust-model always"
$G --import "$keys" 2>/dev/null
cd "$GNUPGHOME"
printf 'A message read with care\nsecond line\n' > "$out/plain.txt"
cp "$out/plain.txt" plain.txt
$G --export plain@example.org main@example.org > "$out/keys.gpg"
$G --armor --export plain@example.org main@example.org > "$out/keys.asc"
$G --export plain@example.org > one.gpg
$G --export main@example.org > two.gpg
$G --sign -z 0 -u plain@example.org -o "$out/signed.gpg" plain.txt
$G --detach-sign -u plain@example.org -o "$out/detached.sig" plain.txt
$G --encrypt -r plain@example.org -o other.gpg plain.txt
$G --passphrase pw --symmetric --cipher-algo AES -o sym.gpg plain.txt
for i in 1 2 3 4 5 6 7; do
    $G --passphrase pw --quick-gen-key "Anon $i <anon$i@example.org>" rsa1024 sign,encr never
done
$G --passphrase pw --export-secret-keys anon1 anon2 anon3 anon4 anon5 anon6 anon7 > "$out/anon-keys.gpg"
$G --encrypt --throw-keyids -r anon2 -r anon3 -r anon4 -r anon5 -r anon6 -r anon7 -o anon-six.gpg plain.txt
$G --encrypt --throw-keyids -r anon1 -o anon-one.gpg plain.txt
python3 - "$out" <<'PY'
import base64, subprocess, sys
out = sys.argv[1]

def packets(data):
    """Top-level packets as (tag, header length, raw bytes); no partial lengths."""
    at, result = 0, []
    while at < len(data):
        start, b = at, data[at]
        if b & 0x40:
            tag, c = b & 0x3F, data[at + 1]
            if c < 192: hl, n = 2, c
            elif c < 224: hl, n = 3, ((c - 192) << 8) + data[at + 2] + 192
            else: hl, n = 6, int.from_bytes(data[at + 2:at + 6], 'big')
        else:
            tag, k = (b >> 2) & 15, (1, 2, 4)[b & 3]
            hl, n = 1 + k, int.from_bytes(data[at + 1:at + 1 + k], 'big')
        at += hl + n
        result.append((tag, hl, data[start:at]))
    return result

def read(name):
    return packets(open(name, 'rb').read())

def write(name, parts):
    open(f'{out}/{name}', 'wb').write(b''.join(parts))

def armor(name, data):
    subprocess.run(['gpg', '--enarmor', '-o', f'{out}/{name}', '--yes'], input=data, check=True,
                   capture_output=True)

def newpacket(tag, body):
    n = len(body)
    assert n < 8384
    head = bytes([n]) if n < 192 else bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    return bytes([0xC0 | tag]) + head + body

one, two = open('one.gpg', 'rb').read(), open('two.gpg', 'rb').read()
stray = one + b'\x00' + two
write('keys-stray-between.gpg', [stray])
p1 = read('one.gpg')
inside = p1[0][2] + b'\x00' + b''.join(r for _, _, r in p1[1:]) + two
write('keys-stray-inside.gpg', [inside])
write('keys-cut.gpg', [one + two[:-7]])

# The signature packet damaged: the body of gpg's v4 RSA signature.
sig = read(f'{out}/signed.gpg')
assert [t for t, _, _ in sig] == [4, 11, 2]
tag, hl, raw = sig[2]
body = bytearray(raw[hl:])
assert body[0] == 4
hashed = int.from_bytes(body[4:6], 'big')
u_at = 6 + hashed
unhashed = int.from_bytes(body[u_at:u_at + 2], 'big')
mpi_at = u_at + 2 + unhashed + 2
bits = int.from_bytes(body[mpi_at:mpi_at + 2], 'big')
faults = {}
b = bytearray(body); b[4:6] = b'\xff\xff'; faults['hashed-ffff'] = b
b = bytearray(body); b[u_at:u_at + 2] = b'\xff\xff'; faults['unhashed-ffff'] = b
b = bytearray(body); b[6] = hashed; faults['subpacket-past-area'] = b  # first subpacket's length
b = bytearray(body); b[mpi_at:mpi_at + 2] = (bits + 64).to_bytes(2, 'big'); faults['mpi-bits-past-body'] = b
faults['mpi-truncated'] = body[:mpi_at + 2 + 10]
faults['mpi-missing'] = body[:mpi_at]
faults['short-v4'] = body[:5]
faults['short-v3'] = bytearray([3, 5, 0x00, 1, 2, 3, 4, 1, 2, 3])
for name, damaged in faults.items():
    write(f'sigbad-{name}.gpg', [sig[0][2], sig[1][2], newpacket(2, bytes(damaged))])

det = read(f'{out}/detached.sig')
assert [t for t, _, _ in det] == [2]
good = det[0][2]
bad = newpacket(2, bytes(faults['mpi-bits-past-body']))
write('detached-bad-first.sig', [bad, good])
write('detached-good-first.sig', [good, bad])

# Another message's public-key packet in front of a passphrase message.
other, sym = read('other.gpg'), read('sym.gpg')
assert [t for t, _, _ in other] == [1, 18] and [t for t, _, _ in sym] == [3, 18]
write('decoy-sym.gpg', [other[0][2], sym[0][2], sym[1][2]])

six, mine = read('anon-six.gpg'), read('anon-one.gpg')
assert [t for t, _, _ in six] == [1] * 6 + [18] and [t for t, _, _ in mine] == [1, 18]
write('anon-seven.gpg', [r for _, _, r in six[:6]] + [r for _, _, r in mine])

for what, body in (('xyz', b'XYZ'), ('empty', b''), ('long', b'PGP' * 100)):
    marker = newpacket(10, body)
    write(f'marker-{what}-sym.gpg', [marker] + [r for _, _, r in sym])
    write(f'marker-{what}-signed.gpg', [marker] + [r for _, _, r in sig])
PY
# The stray-octet copies armored as RFC 4880 section 6.2 armors key
# material (gpg armors only keys it can parse, and --enarmor labels its
# output "ARMORED FILE"); gpg reads each back to the same octets.
python3 - "$out" "$out/../../../../scripts" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from openpgp_armor import armor
for name in ('keys-stray-between', 'keys-stray-inside'):
    data = open(f'{sys.argv[1]}/{name}.gpg', 'rb').read()
    with open(f'{sys.argv[1]}/{name}.asc', 'w') as f:
        f.write(armor(data, 'PUBLIC KEY BLOCK'))
PY
for name in keys-stray-between keys-stray-inside; do
  gpg --dearmor < "$out/$name.asc" | cmp - "$out/$name.gpg"
done
# Two armored blocks, the second one's last base64 line damaged (its
# checksum then fails): the first block reads, the second does not.
$G --armor --export plain@example.org > a.asc
$G --armor --export main@example.org > b.asc
cat a.asc > "$out/keys-two-armored.asc"
python3 - b.asc >> "$out/keys-two-armored.asc" <<'PY'
import sys
lines = open(sys.argv[1]).read().split('\n')
end = next(i for i, l in enumerate(lines) if l.startswith('='))
data = end - 1
lines[data] = ('B' if lines[data][0] != 'B' else 'C') + lines[data][1:]
sys.stdout.write('\n'.join(lines))
PY
