#!/usr/bin/env python3
# Writes the seeds of the packetheader fuzz target: every length form of
# RFC 4880 section 4.2 (its own examples from 4.2.3 among them), old-format
# length types including the indeterminate one, partial chunks, short and
# refused headers, and a real key ring from the key tests.
import os, shutil
here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'corpus', 'packetheader')
os.makedirs(out, exist_ok=True)

def new(tag, body, length=None):
    n = len(body) if length is None else length
    if n < 192:
        h = bytes([n])
    elif n < 8384:
        h = bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    else:
        h = b'\xff' + n.to_bytes(4, 'big')
    return bytes([0xC0 | tag]) + h + body

def old(tag, body, ltype):
    n = len(body)
    octets = {0: 1, 1: 2, 2: 4, 3: 0}[ltype]
    return bytes([0x80 | tag << 2 | ltype]) + (n.to_bytes(octets, 'big') if octets else b'') + body

seeds = {
    'new_one_octet': new(11, b'b\x00\x00\x00\x00\x00' + b'x' * 94),        # 100 octets
    'new_two_octet': new(11, bytes(1723)),
    # the five-octet form of 100000 (RFC 4880 4.2.3), its body cut short, and
    # one that is not the shortest form but whole
    'new_five_octet': b'\xcb\xff\x00\x01\x86\xa0' + bytes(64),
    'five_octet_small': b'\xcb\xff\x00\x00\x00\x08' + bytes(8) + new(2, bytes(3)),
    # partial chunks of 32, 2 and 16 octets, then a final two-octet 200
    'partial_chunks': b'\xcb\xe5' + bytes(32) + b'\xe1' + bytes(2) + b'\xe4' + bytes(16) +
                      b'\xc0\x08' + bytes(200) + new(11, bytes(3)),
    'old_types': old(6, bytes(5), 0) + old(13, b'Alice', 1) + old(2, bytes(300), 2),
    'old_indeterminate': old(11, b'b\x00\x00\x00\x00\x00rest of the input', 3),
    'zero_length': new(10, b'') + old(12, b'', 0),
    'short_headers': b'\xcb\xc5',
    'not_a_packet': b'\x3f\x01\x02',
    'partial_past_end': b'\xc6' + b'\xfe' * 8,
}
for name, data in seeds.items():
    open(os.path.join(out, name), 'wb').write(data)
shutil.copyfile(os.path.join(here, '..', 'tests', 'keys', 'data', 'keyedit_carol_public.gpg'),
                os.path.join(out, 'key_ring'))
