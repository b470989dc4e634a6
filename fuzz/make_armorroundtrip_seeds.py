#!/usr/bin/env python3
"""Writes the seed corpus of the armor round-trip fuzz target: content behind
the choice byte the target reads first. Even bytes armor the content (2: a
SIGNATURE label, 4 and 12: numbered parts of one and three lines, the high
bits: the reading piece size), with the content's front up to a NUL as the
Comment (one of 600 characters among them); odd bytes clear-sign it, with
the hard cases of clear-signed text: control octets and NUL, CRs alone and
at line ends, dash-started and "From " lines, trailing white space, no
final line end, lines longer than the reader's line buffer."""
import os, sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "armorroundtrip")
os.makedirs(out, exist_ok=True)
binary = bytes(range(256)) * 3
seeds = {
    "armor-message": b"\x00" + b"short comment\0" + binary,
    "armor-signature": b"\x22" + binary,
    "armor-parts-one-line": b"\x04" + b"\0" + binary,
    "armor-parts-three-lines": b"\x1c" + b"parts\0" + binary[:500],
    "armor-long-comment": b"\xf0" + b"c" * 600 + b"\0" + binary[:100],
    "armor-refused-comment": b"\x10" + b"-----BEGIN PGP MESSAGE-----\0" + binary[:64],
    "armor-empty": b"\x00",
    "clear-plain": b"\x01plain line\nsecond line\n",
    "clear-no-final-end": b"\x01no final line end",
    "clear-empty": b"\x01",
    "clear-white": b"\x01trailing spaces   \ntabs\t\t\nmixed \t \nlast \t",
    "clear-dashes": b"\x01- dash\n-\n--\n-----BEGIN PGP SIGNATURE-----\nFrom the start\nFrom\n>From x\n",
    "clear-nul": b"\x01nul\0in\0line\n\0\n trailing NULs\0 \0\n",
    "clear-control": b"\x01ctl \x01\x02\x07\x08\x0b\x0c\x1b[0m\x7f\n\x0b\n\x0c\x80\xff",
    "clear-lone-cr": b"\x01lone\rCR\rinside\n\rleading\n\rx\r-----BEGIN PGP SIGNATURE-----\n",
    "clear-cr-ends": b"\x01CR LF\r\nline\r\ndoubled\r\r\nwhite  \r\t\r\n \r \ntripled\r\r\r\nend\r\r",
    "clear-long-lines": b"\x01" + b"a" * 1000 + b"\n-" + b"b" * 300 + b"  \n" + b"a" * 254 + b"\r\n-dash\n"
                        + b"c" * 255 + b"\r-----BEGIN PGP SIGNATURE-----\n",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
