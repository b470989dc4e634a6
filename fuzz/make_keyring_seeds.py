#!/usr/bin/env python3
# Writes the seeds taken from GnuPG's public ring of the key tests
# (tests/keys/data/public.gpg, made by make_rings.sh):
#   keyring/gnupg_public, keyimport/binary_ring   its first 1800 octets: the
#       revoked key, the revoker and the DSA key's first packets, the ring
#       ending inside a signature packet
#   keypacket/signature   its second packet, the revoked key's revocation
#       signature, header included
import os

here = os.path.dirname(os.path.abspath(__file__))
ring = open(os.path.join(here, '..', 'tests', 'keys', 'data', 'public.gpg'), 'rb').read()


def packet_end(at):
    """End of the old-format packet at `at` (gpg writes keys so)."""
    ctb = ring[at]
    assert ctb & 0xC0 == 0x80
    width = (1, 2, 4)[ctb & 3]
    return at + 1 + width + int.from_bytes(ring[at + 1:at + 1 + width], 'big')


def write(target, name, data):
    with open(os.path.join(here, 'corpus', target, name), 'wb') as f:
        f.write(data)


first = packet_end(0)
revocation = ring[first:packet_end(first)]
assert revocation[0] >> 2 & 15 == 2 and revocation[2] == 4 and revocation[3] == 0x20
assert len(ring) > 1800 and packet_end(first) < 1800
write('keyring', 'gnupg_public', ring[:1800])
write('keyimport', 'binary_ring', ring[:1800])
write('keypacket', 'signature', revocation)
