"""OpenPGP packet framing as RFC 4880 section 4.2 writes it, for the scripts
that make test fixtures: a new-format packet around a body, and the packets
of a key block or message read back."""


def packet(tag, body):
    """A new-format packet with a one-, two- or five-octet length."""
    n = len(body)
    if n < 192: head = bytes([n])
    elif n < 8384: head = bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    else: head = b'\xff' + n.to_bytes(4, 'big')
    return bytes([0xC0 | tag]) + head + body


def packets(data):
    """(tag, body) of each packet, old or new format, with definite lengths."""
    out, i = [], 0
    while i < len(data):
        ctb = data[i]
        i += 1
        if ctb & 0x40:
            tag = ctb & 0x3F
            first = data[i]
            if first < 192:
                n, i = first, i + 1
            elif first < 224:
                n, i = ((first - 192) << 8) + data[i + 1] + 192, i + 2
            elif first == 255:
                n, i = int.from_bytes(data[i + 1:i + 5], 'big'), i + 5
            else:
                raise ValueError('partial lengths are not read here')
        else:
            tag = (ctb >> 2) & 0xF
            size = [1, 2, 4][ctb & 3]
            n, i = int.from_bytes(data[i:i + size], 'big'), i + size
        out.append((tag, data[i:i + n]))
        i += n
    return out
