#!/usr/bin/env python3
"""Seeds for sigview_fuzz: signature bodies whose subpacket areas use each
length form and each way an area can break, and one-pass bodies around the
one accepted shape. The valid bodies of the
sigpacket corpus are copied alongside."""
import os
import shutil
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'corpus', 'sigview')
os.makedirs(out, exist_ok=True)


def v4(hashed, unhashed, tail=b'\xab\xcd\x00\x08\xc5'):
    return (bytes([4, 0x13, 1, 8]) + struct.pack('>H', len(hashed)) + hashed +
            struct.pack('>H', len(unhashed)) + unhashed + tail)


created = b'\x05\x02\x5f\x00\x00\x01'
issuer = b'\x09\x10' + bytes(range(1, 9))
seeds = {
    'v4_two_octet_length': v4(created + bytes([192, 10, 20]) + b'\x00' * 201, issuer),
    'v4_five_octet_length': v4(created + b'\xff\x00\x00\x00\x03\x1b\x03\x00', issuer),
    'v4_zero_length': v4(created + b'\x00', issuer),
    'v4_past_area': v4(created + b'\x09\x1b\x03', issuer),
    'v4_one_octet_left': v4(created + b'\x01', issuer),
    'v4_critical_unhashed': v4(created, b'\x02\x9e\x00' + issuer),
    'v4_no_prefix': v4(created, issuer, b'\xab'),
    'v3_block': bytes([3, 5, 0x00, 0x5f, 0, 0, 1]) + bytes(range(1, 9)) + b'\x01\x08\xab\xcd\x00\x08\xc5',
    'v3_short': bytes([3, 5, 0x00, 0x5f, 0, 0, 1, 1, 2]),
    'v3_cut_block': bytes([3, 9, 0x00, 0x5f, 0, 0, 1, 1]),
    'v3_cut_creation': bytes([3, 9, 0x00, 0x5f, 0]),
    'v3_rsa_bad_top_past_end': bytes([3, 5, 0x00, 0x5f, 0, 0, 1]) + bytes(range(1, 9)) + b'\x01\x08\xab\xcd\x00\x10\x7f',
    'v3_rsa_bad_top': bytes([3, 5, 0x00, 0x5f, 0, 0, 1]) + bytes(range(1, 9)) + b'\x01\x08\xab\xcd\x00\x08\x7f',
    # The issuer rule: a hashed Issuer Fingerprint over a hashed and an
    # unhashed Issuer, and an unhashed Issuer alone.
    'v4_issuer_fingerprint': v4(created + b'\x16\x21\x04' + bytes(12) + bytes(range(1, 9)) + issuer,
                                b'\x09\x10' + bytes(range(9, 17))),
    'v4_unhashed_issuer_only': v4(created, b'\x09\x10' + bytes(range(9, 17)) + issuer),
    'onepass_nested': bytes([3, 0x00, 8, 1]) + bytes(range(1, 9)) + b'\x00',
    'onepass_version_4': bytes([4, 0x00, 8, 1]) + bytes(range(1, 9)) + b'\x01',
    'onepass_long': bytes([3, 0x00, 8, 1]) + bytes(range(1, 9)) + b'\x01\x00',
}
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
for name in sorted(os.listdir(os.path.join(here, 'corpus', 'sigpacket'))):
    shutil.copyfile(os.path.join(here, 'corpus', 'sigpacket', name), os.path.join(out, 'sigpacket_' + name))
sys.exit(0)
