"""Version 4 signatures over key material (RFC 4880 5.2.4) made with an RSA
secret that gpg exported unprotected, for the scripts that make test
fixtures by packet surgery: gpg cannot be asked for every variant."""
import hashlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils


def mpi(value):
    value = value.lstrip(b'\0')
    return (((len(value) - 1) * 8 + value[0].bit_length()).to_bytes(2, 'big') if value else b'\0\0') + value


def read_mpi(body, at):
    bits = int.from_bytes(body[at:at + 2], 'big')
    end = at + 2 + (bits + 7) // 8
    return int.from_bytes(body[at + 2:end], 'big'), end


def rsa_secret(body):
    """The public body and the RSA private key of an unprotected version 4
    RSA secret key packet (RFC 4880 5.5.3: d, p, q, u after n and e)."""
    assert body[0] == 4 and body[5] == 1
    n, at = read_mpi(body, 6)
    e, at = read_mpi(body, at)
    public = body[:at]
    assert body[at] == 0, 'the key must be unprotected'
    d, at = read_mpi(body, at + 1)
    p, at = read_mpi(body, at)
    q, at = read_mpi(body, at)
    numbers = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                    rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n))
    return public, numbers.private_key()


def subpackets(area):
    out, i = [], 0
    while i < len(area):
        first = area[i]
        if first < 192:
            n, i = first, i + 1
        elif first < 255:
            n, i = ((first - 192) << 8) + area[i + 1] + 192, i + 2
        else:
            n, i = int.from_bytes(area[i + 1:i + 5], 'big'), i + 5
        out.append(area[i:i + n])
        i += n
    return out


def subpacket(body):
    n = len(body)
    head = bytes([n]) if n < 192 else bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    return head + body


def split_sig(body):
    """version, type, algorithm, hash, hashed subpackets, unhashed ones."""
    assert body[0] == 4
    hl = int.from_bytes(body[4:6], 'big')
    hashed = body[6:6 + hl]
    ul = int.from_bytes(body[6 + hl:8 + hl], 'big')
    unhashed = body[8 + hl:8 + hl + ul]
    return body[1], body[2], body[3], subpackets(hashed), subpackets(unhashed)


HASHES = {8: ('sha256', hashes.SHA256), 10: ('sha512', hashes.SHA512)}


def key_material(body):
    """A key or subkey body as a signature hashes it."""
    return b'\x99' + len(body).to_bytes(2, 'big') + body


def uid_material(uid):
    """A user ID as a version 4 signature hashes it."""
    return b'\xb4' + len(uid).to_bytes(4, 'big') + uid


def sign_binding(signer, key_public, sub_public, sig_type, algorithm, hash_id, hashed, unhashed):
    """A version 4 signature over a key and subkey (RFC 4880 5.2.4), made
    with the RSA signer (PKCS #1 v1.5) over the hash gpg chose."""
    return sign_over(signer, key_material(key_public) + key_material(sub_public), sig_type, algorithm, hash_id,
                     hashed, unhashed)


def sign_over(signer, signed, sig_type, algorithm, hash_id, hashed, unhashed):
    """A version 4 signature over `signed` (key material as key_material and
    uid_material frame it, or a document) made with the RSA signer."""
    area = b''.join(subpacket(s) for s in hashed)
    head = bytes([4, sig_type, algorithm, hash_id]) + len(area).to_bytes(2, 'big') + area
    name, kind = HASHES[hash_id]
    h = hashlib.new(name)
    h.update(signed)
    h.update(head + b'\x04\xff' + len(head).to_bytes(4, 'big'))
    digest = h.digest()
    sig = signer.sign(digest, padding.PKCS1v15(), utils.Prehashed(kind()))
    unarea = b''.join(subpacket(s) for s in unhashed)
    return head + len(unarea).to_bytes(2, 'big') + unarea + digest[:2] + mpi(sig)


def issuer_of(key_public):
    fpr = hashlib.sha1(b'\x99' + len(key_public).to_bytes(2, 'big') + key_public).digest()
    return [bytes([33, 4]) + fpr], [bytes([16]) + fpr[-8:]]
