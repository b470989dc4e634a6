#!/usr/bin/env python3
# Writes the seeds of the packetstream fuzz target. Each octet is a step:
# low two bits 0 add (octet >> 2) * 97 body octets, 1 send what is ready,
# 2 send at most (octet >> 2) + 1 octets of it, 3 end the body; after an end,
# eight octets and a shift/type octet give a definite length.
import os
here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'corpus', 'packetstream')
os.makedirs(out, exist_ok=True)

def add(n97):
    return bytes([n97 << 2])

SEND, END = b'\x01', b'\x03'
def part(n):
    return bytes([(n - 1) << 2 | 2])

seeds = {
    'empty': b'',
    'one_add': add(1) + END,
    # 42 * 97 = 4074 octets: the last piece just short of a full one
    'near_a_piece': add(42) + add(0) + END,
    'piece_and_more': add(63) + add(63) + SEND + END,
    'part_sent_full_piece': add(63) + part(64) + part(3) + END,
    'header_only': SEND + END,
    'many_small_sends': (add(5) + part(1)) * 40 + END,
    # after the end: a 32-bit length for tag 11 with a two-octet type
    'definite_two_octet': add(1) + END + (0x1234).to_bytes(8, 'big') + b'\x01',
    'definite_new_format': END + (100000).to_bytes(8, 'big') + b'\x20',
    'definite_too_long': END + (1 << 40).to_bytes(8, 'big') + b'\x00',
    'indeterminate': END + bytes(8) + b'\x03',
}
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
