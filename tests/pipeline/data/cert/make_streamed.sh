#!/bin/sh
# Makes degen-streamed.p7: degen.p7 (make_certs.sh) as a streaming encoder
# writes it, in BER with the ContentInfo, its [0] content and the SignedData
# of indefinite length, each closed by two zero octets; checked with OpenSSL,
# which must list the same certificates from both. Run it in this directory.
set -e
python3 - <<'PY'
der = open('degen.p7', 'rb').read()

def element(data, at):
    """(header length, content length) of the element at `at`."""
    first = data[at + 1]
    if first < 0x80:
        return 2, first
    n = first & 0x7F
    return 2 + n, int.from_bytes(data[at + 2:at + 2 + n], 'big')

def streamed(data, at, depth):
    """The element at `at`, its outer `depth` constructed levels made indefinite."""
    header, length = element(data, at)
    content = data[at + header:at + header + length]
    if depth == 0:
        return data[at:at + header + length]
    # the last child holds the next level; the ones before it stay as they are
    children, pos = [], 0
    while pos < len(content):
        h, n = element(content, pos)
        children.append((pos, h + n))
        pos += h + n
    last = children[-1][0]
    return bytes([data[at], 0x80]) + content[:last] + streamed(content, last, depth - 1) + b'\0\0'

open('degen-streamed.p7', 'wb').write(streamed(der, 0, 3))
PY
openssl pkcs7 -inform DER -in degen.p7 -print_certs -noout > degen.list
openssl pkcs7 -inform DER -in degen-streamed.p7 -print_certs -noout > streamed.list
trap 'rm -f degen.list streamed.list' EXIT
cmp degen.list streamed.list
grep -q subject degen.list
