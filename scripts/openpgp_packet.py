"""OpenPGP packet framing as RFC 4880 section 4.2 writes it, for the scripts
that make test fixtures: a new-format packet around a body."""


def packet(tag, body):
    """A new-format packet with a one-, two- or five-octet length."""
    n = len(body)
    if n < 192: head = bytes([n])
    elif n < 8384: head = bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    else: head = b'\xff' + n.to_bytes(4, 'big')
    return bytes([0xC0 | tag]) + head + body
