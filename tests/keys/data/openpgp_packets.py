# The packets of an OpenPGP byte string, for the fixture scripts beside it
# (PYTHONPATH set to this folder): a list of (tag, whole packet bytes).
def packets(b):
    i, out = 0, []
    while i < len(b):
        h = b[i]
        if h & 0x40:
            tag = h & 0x3f; l = b[i+1]
            if l < 192: n, hl = l, 2
            elif l < 224: n, hl = ((l - 192) << 8) + b[i+2] + 192, 3
            else: n, hl = int.from_bytes(b[i+2:i+6], 'big'), 6
        else:
            tag = (h >> 2) & 15; hl = 1 + (1, 2, 4)[h & 3]; n = int.from_bytes(b[i+1:i+hl], 'big')
        out.append((tag, b[i:i+hl+n])); i += hl + n
    return out
