#!/usr/bin/env python3
"""Writes the seed corpus of the armor parser fuzz target: armored blocks in
the forms the parser reads (plain, CRLF, quoted, multi-part, clear-signed,
binary, PEM), with the header lines of RFC 4880 and the ones earlier builds
wrote, and GnuPG's own armored files and RFC 3156 mail; each is prefixed
with the piece-size byte the target reads first."""
import base64, os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts'))
from openpgp_armor import crc24

def block(data, label="MESSAGE", suffix="", headers="Version: x\n", eol="\n", prefix="", word="PGP", crc=True):
    lines = [prefix + "-----BEGIN %s %s%s-----" % (word, label, suffix)]
    lines += [prefix + h for h in headers.splitlines()] + [prefix]
    enc = base64.b64encode(data).decode()
    lines += [prefix + enc[i:i + 64] for i in range(0, len(enc), 64)]
    c = crc24(data) if crc is True else crc
    if c is not None:
        lines.append(prefix + "=" + base64.b64encode(bytes([c >> 16, (c >> 8) & 255, c & 255])).decode())
    lines.append(prefix + "-----END %s %s%s-----" % (word, label, suffix))
    return eol.join(lines) + eol

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "armor")
os.makedirs(out, exist_ok=True)
data = bytes(range(256)) * 2
seeds = {
    "plain": block(data),
    "crlf": block(data, eol="\r\n"),
    "quoted": "text\n" + block(data, prefix="> "),
    "multipart": block(data[:200], suffix=", PART 02/02", headers="MessageID: m\n")
                 + "between\n" + block(data[:100], suffix=", PART 01/02", headers="MessageID: m\n"),
    "clearsigned": "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\n\n- -dash\nline\n" + block(b"sig", "SIGNATURE"),
    "earlier-words": block(data, "PUBLIC KEY BLOCK", word="QEL") + "-----BEGIN QEL SIGNED MESSAGE-----\n\n- -dash\n"
                     + block(b"sig", "SIGNATURE", word="QEL"),
    "pem": "-----BEGIN CERTIFICATE-----\n" + base64.b64encode(data).decode() + "\n-----END CERTIFICATE-----\n",
    "partzero": block(b"x", suffix=", PART 00/02"),
    # the checksum line left out (RFC 9580 writers), or wrong
    "nocrc": block(data, crc=None),
    "nocrc-quoted": "text\n" + block(data[:100], prefix="> ", crc=None),
    "nocrc-multipart": block(data[:200], suffix=", PART 02/02", headers="MessageID: m\n", crc=None)
                       + block(data[:100], suffix=", PART 01/02", headers="MessageID: m\n", crc=None),
    "wrongcrc": block(data, crc=crc24(data) ^ 1),
}
for name, text in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\x01" + text.encode())
with open(os.path.join(out, "binary"), "wb") as f:
    f.write(b"\x05" + b"\xa8\x03PGP" + data)

# GnuPG's armored files as GnuPG wrote them (tests/pipeline/data/msgparser
# and tests/pipeline/data/armor, each made by its make_fixtures.sh): mail and
# clear-signed text for the armor target, and armored input for the message
# parser target, which puts the armor parser in front of text (its first
# byte is the reply choice).
data_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pipeline", "data")
def fixture(folder, name):
    with open(os.path.join(data_dir, folder, name), "rb") as f:
        return f.read()
with open(os.path.join(out, "boundarylines"), "wb") as f:
    f.write(b"\x03" + ("--xyz\nX-Header: v\n\nbody\n--xyz\nContent-Type: application/pgp-signature\n\n"
                       + block(b"sig", "SIGNATURE") + "--xyz--\n-- \nnot a part\n").encode())
with open(os.path.join(out, "mime"), "wb") as f:
    f.write(b"\x02" + fixture("msgparser", "armored-mime.eml"))
for name, piece, source in (("gnupg-mime-signed", 7, "mime-signed.eml"), ("gnupg-mime-encrypted", 64, "mime-encrypted.eml"),
                            ("gnupg-clearsigned", 1, "clearsigned.asc"), ("gnupg-public", 255, "public.asc")):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([piece]) + fixture("armor", source))
# Header lines longer than the line buffer, and clear-signed text whose CRs
# alone are text (tests/pipeline/data/armorheader/make_fixtures.sh).
for name, piece, source in (("gnupg-comment500", 0, "comment500-stored.asc"), ("gnupg-comment500-pieces", 3,
                             "comment500-symmetric.asc"), ("gnupg-clearsigned-odd", 2, "clearsigned-odd.asc")):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([piece]) + fixture("armorheader", source))
parser = os.path.join(os.path.dirname(out), "msgparser")
for name, choice, source in (("armored-sign", 3, "armored-sign.asc"), ("armored-clear", 0, "armored-clear.asc"),
                             ("armored-mime", 0x21, "armored-mime.eml")):
    with open(os.path.join(parser, name), "wb") as f:
        f.write(bytes([choice]) + fixture("msgparser", source))
# GnuPG's armored signatures without their checksum line and with a wrong
# one (tests/pipeline/data/verdict/make_framing.sh).
for name, piece, source in (("gnupg-nocrc", 5, "detached-nocrc.asc"), ("gnupg-badcrc", 0, "detached-badcrc.asc"),
                            ("gnupg-signed-nocrc", 1, "signed-nocrc.asc")):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([piece]) + fixture("verdict", source))
