#!/usr/bin/env python3
"""Seeds for crlbody_fuzz: CRL packet bodies of both kinds, with and without
a CRL, and each way a body can break. The CRL is one made by OpenSSL for the
x509keys corpus; the body of the keypacket corpus's CRL packet is copied
alongside."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'corpus', 'crlbody')
os.makedirs(out, exist_ok=True)

with open(os.path.join(here, 'corpus', 'x509keys', 'crl'), 'rb') as f:
    crl = f.read()
with open(os.path.join(here, 'corpus', 'keypacket', 'crl_type2'), 'rb') as f:
    packet = f.read()
point = bytes([0x30, 0x0F, 0x86, 0x0D]) + b'http://ca/crl'


def with_point(p, der, length=None):
    return bytes([4, 2]) + struct.pack('>I', len(p) if length is None else length) + p + der


seeds = {
    'plain': bytes([4, 1]) + crl,
    'plain_empty': bytes([4, 1]),
    'point': with_point(point, crl),
    'point_empty': with_point(b'', crl),
    'point_no_crl': with_point(point, b''),
    'point_past_end': with_point(point, b'', len(point) + 1),
    'point_length_wraps': with_point(b'a', b'', 0xFFFFFFFF),
    'point_length_short': bytes([4, 2, 0, 0]),
    'version_3': bytes([3, 1]) + crl,
    'kind_3': bytes([4, 3]) + crl,
    'one_octet': bytes([4]),
    'keypacket_crl_type2': packet[2:],
}
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
sys.exit(0)
