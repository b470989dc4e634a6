"""Helpers the fixture scripts of this folder share: a small DER tree to
change encodings by hand, the files of a path case, and OpenSSL's verdict
on a certificate path."""
import datetime
import os
import subprocess

# The times of the path tables: now, and a validity that spans it.
UTC = datetime.timezone.utc
NOW = datetime.datetime.now(UTC).replace(microsecond=0)
START = datetime.datetime(2020, 1, 1, tzinfo=UTC)
END = datetime.datetime(2049, 12, 31, 23, 59, 59, tzinfo=UTC)


def oid_octets(dotted):
    """The content octets of an OBJECT IDENTIFIER given as dotted text."""
    arcs = [int(a) for a in dotted.split(".")]
    out = b""
    for v in [arcs[0] * 40 + arcs[1]] + arcs[2:]:
        chunk = [v & 0x7F]
        v >>= 7
        while v:
            chunk.insert(0, 0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(chunk)
    return out


# ---- a small DER tree: [identifier, [children] or bytes] ----
def read(der, at=0):
    """The element at `at` as a tree, and the offset after it."""
    ident = der[at]
    at += 1
    n = der[at]
    at += 1
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(der[at:at + k], "big")
        at += k
    content = der[at:at + n]
    end = at + n
    if ident & 0x20:
        kids, p = [], 0
        while p < len(content):
            kid, p = read(content, p)
            kids.append(kid)
        return [ident, kids], end
    return [ident, bytes(content)], end


def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


class Raw:
    """Content with a length field written as given (non-minimal forms)."""

    def __init__(self, header, content):
        self.header, self.content = header, content


def write(node):
    ident, body = node
    if isinstance(body, list):
        body = b"".join(write(k) for k in body)
    elif isinstance(body, Raw):
        return bytes([ident]) + body.header + body.content
    return bytes([ident]) + length(len(body)) + body


def case_files(folder, target, untrusted, trusted, crls):
    """Writes the DER files of one path case into a new folder as target,
    u<i>, t<i> and c<i>; returns their names in the same four groups."""
    os.makedirs(folder)

    def put(obj, stem):
        f = stem + ".der"
        open(os.path.join(folder, f), "wb").write(obj.der)
        return f

    return (put(target, "target"), [put(c, "u%d" % i) for i, c in enumerate(untrusted)],
            [put(c, "t%d" % i) for i, c in enumerate(trusted)], [put(c, "c%d" % i) for i, c in enumerate(crls)])


def pem_file(path, objs):
    """Writes the PEM of objs, one after another, to path; returns path."""
    open(path, "wb").write(b"".join(o.pem for o in objs))
    return path


def openssl_verdict(args):
    """Runs `openssl verify ...`: ("ok", "OK"), or OpenSSL's error number
    and message for the first certificate it refused."""
    r = subprocess.run(args, capture_output=True, text=True)
    said = r.stdout + r.stderr
    if r.returncode == 0:
        return "ok", "OK"
    verdict, message = "refused", said.strip().splitlines()[-1]
    for line in said.splitlines():
        if line.startswith("error ") and " at " in line:
            return line.split()[1], line.split(": ", 1)[-1]
    return verdict, unloaded(message)


def unloaded(message):
    """OpenSSL's line for a file it could not load, as its library and
    reason, without the thread address and source line that change from
    run to run; any other message as it is."""
    f = message.split(":")
    if len(f) > 5 and f[1] == "error":
        return "file not loaded (%s: %s)" % (f[3], f[5])
    return message


# ---- keys and names of the fixture scripts ----
_keys = {}


def rsa_key(label, size=1024):
    """The RSA key of a label, made once per run."""
    from cryptography.hazmat.primitives.asymmetric import rsa
    if label not in _keys:
        _keys[label] = rsa.generate_private_key(public_exponent=65537, key_size=size)
    return _keys[label]


def common_name(text):
    """A name of one common name."""
    from cryptography import x509
    from cryptography.x509.oid import NameOID
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])
