"""ASCII armor as RFC 4880 section 6 writes it, for the scripts that make
test fixtures and fuzz seeds: the CRC-24 of the data and a whole armor
block with 64-column base64 lines and no header lines."""
import base64


def crc24(data):
    crc = 0xB704CE
    for octet in data:
        crc ^= octet << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def checksum_line(data):
    return '=' + base64.b64encode(crc24(data).to_bytes(3, 'big')).decode()


def armor(data, label):
    text = base64.b64encode(data).decode()
    body = '\n'.join(text[i:i + 64] for i in range(0, len(text), 64))
    return (f'-----BEGIN PGP {label}-----\n\n{body}\n{checksum_line(data)}\n'
            f'-----END PGP {label}-----\n')
