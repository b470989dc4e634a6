"""Version 4 RSA keys, user IDs, signatures and one-pass signed messages
built from scratch (RFC 4880 5.2, 5.4, 5.5, 5.9, 5.11), for the scripts that
make fixtures whose shapes gpg will not make: any signature by any key, at
any time, placed anywhere. The RSA secrets are python cryptography's."""
import hashlib

from cryptography.hazmat.primitives.asymmetric import rsa

from openpgp_packet import packet
from openpgp_sign import key_material, mpi, sign_over, uid_material


def be32(value):
    return value.to_bytes(4, 'big')


def _num(value):
    return mpi(value.to_bytes((value.bit_length() + 7) // 8 or 1, 'big'))


class Key:
    """An RSA key or subkey made at `created`, with its version 4 bodies."""

    def __init__(self, created, bits=1024, private=None):
        self.private = private or rsa.generate_private_key(public_exponent=65537, key_size=bits)
        self.created = created
        numbers = self.private.private_numbers()
        n, e = numbers.public_numbers.n, numbers.public_numbers.e
        self.body = bytes([4]) + be32(created) + bytes([1]) + _num(n) + _num(e)
        p, q = sorted((numbers.p, numbers.q))
        secret = _num(numbers.d) + _num(p) + _num(q) + _num(pow(p, -1, q))
        self.secret_body = self.body + bytes([0]) + secret + (sum(secret) & 0xFFFF).to_bytes(2, 'big')
        self.fpr = hashlib.sha1(key_material(self.body)).digest()
        self.kid = self.fpr[-8:]

    def material(self):
        return key_material(self.body)


def sign(signer, signed, kind, created, extra=(), unhashed=()):
    """A version 4 signature by `signer` over `signed` (key material as
    key_material and uid_material frame it), SHA-256, with its creation
    time and issuer fingerprint hashed and its issuer key ID unhashed."""
    hashed = [bytes([2]) + be32(created), bytes([33, 4]) + signer.fpr] + list(extra)
    return sign_over(signer.private, signed, kind, 1, 8, hashed, [bytes([16]) + signer.kid] + list(unhashed))


def key_expiry(seconds):
    return bytes([9]) + be32(seconds)


def key_flags(flags):
    return bytes([27, flags])


def trust(depth, amount):
    return bytes([5, depth, amount])


def regex(expression):
    return bytes([6]) + expression.encode() + b'\0'


def uid_sig(key, uid, created, kind=0x13, extra=()):
    return sign(key, key.material() + uid_material(uid), kind, created, extra)


def certify(signer, key, uid, created, kind=0x10, extra=()):
    return sign(signer, key.material() + uid_material(uid), kind, created, extra)


def direct_sig(key, created, extra=()):
    return sign(key, key.material(), 0x1F, created, extra)


def key_revocation(key, created, signer=None):
    return sign(signer or key, key.material(), 0x20, created, [bytes([29, 0])])


def binding(key, sub, created, flags, back=True):
    """A subkey binding; a signing subkey's carries its back-signature."""
    extra = [key_flags(flags)]
    if back and flags & 0x02:
        extra.append(bytes([32]) + sign(sub, key.material() + sub.material(), 0x19, created))
    return sign(key, key.material() + sub.material(), 0x18, created, extra)


def subkey_revocation(key, sub, created):
    return sign(key, key.material() + sub.material(), 0x28, created, [bytes([29, 0])])


def public_key(key):
    return packet(6, key.body)


def secret_key(key):
    return packet(5, key.secret_body)


def public_subkey(sub):
    return packet(14, sub.body)


def uid_packet(uid):
    return packet(13, uid)


def sig_packet(body):
    return packet(2, body)


def message(signer, text, created, name=b'msg.txt'):
    """A one-pass signed binary message by the key or subkey."""
    literal = bytes([0x62, len(name)]) + name + be32(created) + text
    one_pass = bytes([3, 0x00, 8, 1]) + signer.kid + bytes([1])
    sig = sign(signer, text, 0x00, created)
    return packet(4, one_pass) + packet(11, literal) + packet(2, sig)
