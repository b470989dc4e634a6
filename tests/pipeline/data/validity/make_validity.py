#!/usr/bin/env python3
"""Makes the fixtures of validity_*test.cpp: small webs of trust held in a
database, a key step that brings a key block or a signature changing what
they vouch for, and gpg 2.2's own answers before and after the step.

Every key is an RSA key made here (python cryptography) on T0, every
signature made here too, so that any signature may be placed anywhere. The
web: O is the owner's key (its secret held, ultimately trusted); unless a
case says otherwise O certifies I, whom O trusts fully, and I certifies T.
Cases (HELD: the ring held; STEP: what the key step brings):
  uidexp     STEP: I's block with a newer user-ID self-signature whose key
             expiry (30 days) has passed
  dkexp      STEP: I's block with a newer direct-key signature doing so
  certrev    STEP: I's block with O's revocation (0x30) of its
             certification of I
  introrev   STEP: T's block with I's revocation of its certification of T
  chain      O -> I1 -> I2 -> I3 -> T, each trusted fully; STEP: I3's block
             with a newer self-signature whose key expiry has passed
  marginal   O certifies M1 and M2, trusted marginally, who both certify T;
             STEP: M1's block with a newer expired self-signature
  tsigrev    O's trust signature (depth 1, full) on I instead of owner
             trust; STEP: I's block with O's revocation of it
  tsignoself HELD: I, whose only self-signature is taken out, certifies T;
             STEP: I's block with O's trust signature (depth 1, full)
  uidrev     STEP: I's block with I's revocation (0x30) of its only user ID
  uidswap    O certifies K; STEP: K's block with K's revocation of that
             user ID and a new user ID, self-signed, which nobody certified
  keyrev     STEP: I's block with I's key revocation (0x20)
  lonerev    STEP: I's key revocation alone, as a revocation certificate
  lonerevfirst STEP: the same revocation certificate, then I's block
  noselfsig  HELD: I's only self-signature taken out (O's certification
             kept); no step
  forged     HELD: X, whose only self-signature (which stated a key expiry,
             passed) is taken out and replaced by a forged signature packet:
             version 4, class 0x10, a hashed subpacket 100 whose first
             octet is 1 (this SDK's mark of a signature made from an X.509
             certificate), issuer all zeros, a junk MPI, made by no key
  lonesubrev A with a signing subkey S1 and an encryption subkey S2;
             STEP: A's revocation of S1 (0x28) alone
  latedk     A as above; STEP: A's direct-key signature stating a key
             expiry (30 days) that has passed, alone
  trustweb   HELD: the project's trust web (tests/keys/data/trustweb.gpg,
             GnuPG's), Rita's revocation and her only self-signature taken
             out (Alice's certification of her kept): Alice certifies Rita,
             whom she trusts fully, Rita certifies Sam; no step
  sharedid   HELD: T, whose certification by I names I by key ID alone,
             then S, a version 3 key whose key ID is I's, then I; no step
  sharedidstep HELD as sharedid; STEP: I's block with a newer user-ID
             self-signature whose key expiry has passed
  sharedtsig HELD: S, a version 3 key with O's key ID, read before O; O
             certifies I, I certifies T, and no owner trust is given to I;
             STEP: I's block with O's trust signature (depth 1, full) on
             I, naming O by key ID alone
  desigrev   K designates R as its revoker (a direct-key signature with a
             revocation key, class 0x80); O certifies K, whom O trusts
             fully, K certifies T; R held; STEP: R's revocation of K,
             alone. gpg 2.2 refuses a lone revocation made by another key
             than the one it revokes ("invalid revocation certificate"):
             its answers after the step are those of R's revocation as
             gpg --desig-revoke writes it, after K's key packet (K.whole)
  desiglate  I carries R's revocation (0x20) of I, but not the direct-key
             signature designating R; R held; STEP: a copy of I's block
             with the designation (and without the revocation)
  desigsplit I designates R; STEP: a copy of I's block with R's
             revocation and without the designation
  designorev I designates R and carries R's revocation; R not held; STEP:
             R's block
  lapsedself K's self-signature states a key expiry (30 days) that has
             passed; O certifies K, whom O trusts fully, K certifies T;
             STEP: K's block with a newer self-signature stating a key
             expiry of ten years, whose own signature expiration (20 days)
             has passed
  liftexp    as lapsedself, but the newer self-signature's signature
             expiration (ten years) has not passed: K's expiry lifted
  certrevsame STEP: I's block with O's revocation of its certification of
             I, made in the same second as the certification
  certexp    HELD: I, whom nobody certified, certifies T; STEP: I's block
             with O's certification of I, whose signature expiration (5
             days) passed before the messages were signed
  tsig1full, tsig1part, tsig2full, tsig2part
             HELD: I certifies T, nobody certifies I; STEP: I's block with
             O's trust signature of depth 1 or 2, amount 120 (full) or 60
             (partial)
  tsigchain* O's trust signature on I1, I1's on I2, I2 certifies T; STEP: I1's
             block with O's trust signature. full: depth 2 and 1, both 120;
             part: O's amount 60; parttail: I1's 60; partboth: both 60;
             shallow: both of depth 1, 120
  tsigregex  as tsig1full, O's trust signature restricted to
             "<[^>]+[@.]example\.org>$"; tsigregexout: to example\.com
  tsigregexchain as tsigchainfull, O's restricted to example\.com (no key
             of the web); tsigregexpart: O's of amount 60, restricted to
             example\.org
  tsigtwopart O's trust signature (depth 2, 60) on I1 and on I2, who both
             certify T; STEP: I2's block with O's (I1's held)
gpg imports HELD then STEP (for lonesubrev and latedk, whose signature gpg
takes only inside the key's block, where it moves it into place, HELD and
STEP as one input) with the owner trust above, marginals-needed 2,
completes-needed 1 and max-cert-depth 4 (this SDK's defaults).
Files:
  CASE.held, CASE.step   the rings (the step's absent when there is none)
  CASE.whole             what the step leaves as one ring, where that is
                         not CASE.held then CASE.step (a revocation
                         certificate read after its key's block)
  CASE.NAME.msg          a message NAME signed (one-pass, binary) on T1
  trust.txt              "CASE NAME LEVEL": the owner trust of a key
                         (ultimate, full, marginal); others undefined
  verdicts.txt           "CASE PHASE NAME LETTER EXPIRES STATUS TRUST":
                         PHASE held or after (the step); LETTER the key's
                         validity letter in gpg --with-colons ("." when gpg
                         lists no such key); EXPIRES its expiry ("-" for
                         none); STATUS and TRUST the verdict and trust
                         words of verifying CASE.NAME.msg ("-" without one)
Every key is named by its first user ID, "NAME <name@example.org>".
Run from anywhere; writes beside this file. With case names as arguments,
only those cases are made again (their files, and their lines of
trust.txt and verdicts.txt); the others stay as they are."""
import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', '..', 'scripts'))
from openpgp_keys import (Key, binding, certify, direct_sig, key_expiry, key_flags, key_revocation,  # noqa: E402
                          message, public_key, public_subkey, regex, secret_key, sig_packet, sign,
                          subkey_revocation, trust, uid_packet, uid_sig)
from openpgp_packet import packet, packets  # noqa: E402
from openpgp_sign import mpi, sign_over, subpackets, uid_material  # noqa: E402

T0 = 1704067200          # 2024-01-01: keys and their first signatures
DAY = 86400
T1 = T0 + 10 * DAY       # messages
T2 = T0 + 20 * DAY       # what the steps bring
CHECKED = '20240601T000000'
TEXT = b'Signed while everyone was valid.\n'


def uid(name):
    return f'{name} <{name.lower()}@example.org>'.encode()


class Person:
    def __init__(self, name):
        self.name = name
        self.key = Key(T0)
        self.uid = uid(name)
        self.certs = []     # signature bodies on the first user ID by others
        self.extra = []     # packets after the first user ID's signatures
        self.selfsig = uid_sig(self.key, self.uid, T0 + 60, extra=[key_flags(0x03)])
        self.direct = []

    def block(self, secret=False, selfsig=True):
        out = (secret_key if secret else public_key)(self.key)
        out += b''.join(sig_packet(d) for d in self.direct)
        out += uid_packet(self.uid)
        if selfsig:
            out += sig_packet(self.selfsig)
        out += b''.join(sig_packet(c) for c in self.certs)
        return out + b''.join(self.extra)

    def certified_by(self, other, when=T0 + 120, extra=()):
        sig = certify(other.key, self.key, self.uid, when, extra=extra)
        self.certs.append(sig)
        return sig

    def expired_selfsig(self):
        """A newer self-signature stating a key expiry already passed."""
        return uid_sig(self.key, self.uid, T2, extra=[key_flags(0x03), key_expiry(30 * DAY)])


def certify_by_id(signer, person, when=T0 + 120, extra=()):
    """A certification that names its signer by key ID alone (no issuer
    fingerprint), as older tools make them."""
    hashed = [bytes([2]) + when.to_bytes(4, 'big')] + list(extra)
    return sign_over(signer.key.private, person.key.material() + uid_material(person.uid), 0x10, 1, 8, hashed,
                     [bytes([16]) + signer.key.kid])


def stranger(kid):
    """A version 3 RSA key whose key ID (the low 64 bits of its modulus) is
    `kid`, with one user ID; gpg 2.2 skips version 3 keys."""
    modulus = bytearray(os.urandom(128))
    modulus[0] |= 0x80
    modulus[-8:] = kid
    body = bytes([3]) + T0.to_bytes(4, 'big') + bytes([0, 0, 1]) + mpi(bytes(modulus)) + mpi(b'\x01\x00\x01')
    return packet(6, body) + uid_packet(b'Stranger <stranger@example.org>')


def revoke_cert(signer, person, when=T2):
    return certify(signer.key, person.key, person.uid, when, kind=0x30)


def web(*names):
    people = {n: Person(n) for n in ('O',) + names}
    return people


def held(people, *order, selfsig=None):
    out = people['O'].block(secret=True)
    for n in order:
        out += people[n].block(selfsig=selfsig != n)
    return out


CASES = []


def case(name, people, held_ring, step, trusts, messages, concat=False, whole=None):
    CASES.append(dict(name=name, people=people, held=held_ring, step=step, trusts=trusts,
                      messages=messages, concat=concat, whole=whole))


def basic():
    p = web('I', 'T')
    p['I'].certified_by(p['O'])
    p['T'].certified_by(p['I'])
    return p


def make_cases():
    trusts = {'O': 'ultimate', 'I': 'full'}
    # The introducer's key expires by a newer user-ID self-signature.
    p = basic()
    ring = held(p, 'I', 'T')
    p['I'].certs.insert(0, p['I'].expired_selfsig())
    case('uidexp', p, ring, p['I'].block(), trusts, ['T'])
    # ...by a newer direct-key signature.
    p = basic()
    ring = held(p, 'I', 'T')
    p['I'].direct.append(direct_sig(p['I'].key, T2, [key_expiry(30 * DAY)]))
    case('dkexp', p, ring, p['I'].block(), trusts, ['T'])
    # The owner revokes its certification of the introducer.
    p = basic()
    ring = held(p, 'I', 'T')
    p['I'].certs.append(revoke_cert(p['O'], p['I']))
    case('certrev', p, ring, p['I'].block(), trusts, ['T'])
    # The introducer revokes its certification of the target.
    p = basic()
    ring = held(p, 'I', 'T')
    p['T'].certs.append(revoke_cert(p['I'], p['T']))
    case('introrev', p, ring, p['T'].block(), trusts, ['T'])
    # The last introducer of a chain of three expires.
    p = web('I1', 'I2', 'I3', 'T')
    p['I1'].certified_by(p['O'])
    p['I2'].certified_by(p['I1'])
    p['I3'].certified_by(p['I2'])
    p['T'].certified_by(p['I3'])
    ring = held(p, 'I1', 'I2', 'I3', 'T')
    p['I3'].certs.insert(0, p['I3'].expired_selfsig())
    case('chain', p, ring, p['I3'].block(), {'O': 'ultimate', 'I1': 'full', 'I2': 'full', 'I3': 'full'},
         ['T'])
    # One of two marginal introducers expires.
    p = web('M1', 'M2', 'T')
    for m in ('M1', 'M2'):
        p[m].certified_by(p['O'])
        p['T'].certified_by(p[m])
    ring = held(p, 'M1', 'M2', 'T')
    p['M1'].certs.insert(0, p['M1'].expired_selfsig())
    case('marginal', p, ring, p['M1'].block(), {'O': 'ultimate', 'M1': 'marginal', 'M2': 'marginal'}, ['T'])
    # The owner revokes its trust signature on the introducer.
    p = web('I', 'T')
    p['I'].certified_by(p['O'], extra=[trust(1, 120)])
    p['T'].certified_by(p['I'])
    ring = held(p, 'I', 'T')
    p['I'].certs.append(revoke_cert(p['O'], p['I']))
    case('tsigrev', p, ring, p['I'].block(), {'O': 'ultimate'}, ['T'])
    # The owner's trust signature on an introducer no self-signature binds:
    # it vouches for nothing.
    p = web('I', 'T')
    p['T'].certified_by(p['I'])
    ring = held(p, 'I', 'T', selfsig='I')
    p['I'].certified_by(p['O'], extra=[trust(1, 120)])
    case('tsignoself', p, ring, p['I'].block(selfsig=False), {'O': 'ultimate'}, ['T'])
    # The introducer revokes its only user ID.
    p = basic()
    ring = held(p, 'I', 'T')
    p['I'].certs.append(uid_sig(p['I'].key, p['I'].uid, T2, kind=0x30))
    case('uidrev', p, ring, p['I'].block(), trusts, ['T'])
    # A key revokes the user ID the owner certified and adds another.
    p = web('K')
    p['K'].certified_by(p['O'])
    ring = held(p, 'K')
    k = p['K']
    k.certs.append(uid_sig(k.key, k.uid, T2, kind=0x30))
    other = b'K <k@example.net>'
    k.extra = [uid_packet(other), sig_packet(uid_sig(k.key, other, T2, extra=[key_flags(0x03)]))]
    case('uidswap', p, ring, k.block(), {'O': 'ultimate'}, ['K'])
    # The introducer's key revoked, in its block and alone.
    p = basic()
    ring = held(p, 'I', 'T')
    revocation = key_revocation(p['I'].key, T2)
    p['I'].direct.append(revocation)
    case('keyrev', p, ring, p['I'].block(), trusts, ['T'])
    p = basic()
    revocation = sig_packet(key_revocation(p['I'].key, T2))
    case('lonerev', p, held(p, 'I', 'T'), revocation, trusts, ['T'],
         whole=p['O'].block(secret=True) + p['I'].block() + revocation + p['T'].block())
    # The revocation certificate followed by the introducer's block in one
    # step: gpg applies it to the key its keyring holds, whatever follows.
    p = basic()
    revocation = sig_packet(key_revocation(p['I'].key, T2))
    case('lonerevfirst', p, held(p, 'I', 'T'), revocation + p['I'].block(), trusts, ['T'],
         whole=p['O'].block(secret=True) + p['I'].block() + revocation + p['T'].block())
    # An introducer no self-signature binds.
    p = basic()
    case('noselfsig', p, held(p, 'I', 'T', selfsig='I'), None, trusts, ['T'])
    # A forged X.509 mark in place of a stripped, expiring self-signature.
    p = web('X')
    x = p['X']
    x.selfsig = uid_sig(x.key, x.uid, T0 + 60, extra=[key_flags(0x03), key_expiry(30 * DAY)])
    hashed = bytes([2, 2]) + (T0 + 60).to_bytes(4, 'big') + bytes([5, 100, 1, 1, 4, 0x30])
    forged = bytes([4, 0x10, 1, 8]) + len(hashed).to_bytes(2, 'big') + hashed + bytes([0, 10, 9, 16]) + \
        bytes(8) + bytes([0xAB, 0xCD, 0, 8, 0xA5])
    x.certs.append(forged)
    ring = p['O'].block(secret=True) + x.block(selfsig=False)
    case('forged', p, ring, None, {'O': 'ultimate'}, ['X'])
    # The trust web's Rita, bound by no self-signature.
    web_ring = open(os.path.join(HERE, '..', '..', '..', 'keys', 'data', 'trustweb.gpg'), 'rb').read()
    web_blocks = []
    for tag, body in packets(web_ring):
        if tag in (5, 6):
            web_blocks.append([])
        web_blocks[-1].append((tag, body))
    kept = []
    for blk in web_blocks:
        if any(t == 13 and b'<rita@example.org>' in b for t, b in blk):
            body = blk[0][1]
            at = 6
            for _ in range(2):
                bits = int.from_bytes(body[at:at + 2], 'big')
                at += 2 + (bits + 7) // 8
            rita_id = hashlib.sha1(b'\x99' + at.to_bytes(2, 'big') + body[:at]).digest()[-8:]
            # Her revocation and her self-signature go; Alice's
            # certification stays.
            blk = [(t, b) for t, b in blk
                   if not (t == 2 and (b[1] == 0x20 or 0x10 <= b[1] <= 0x13) and issuer(b) == rita_id)]
        kept += blk
    people = {}
    for name in ('Alice', 'Rita', 'Sam'):
        people[name] = None
    case('trustweb', people, b''.join(packet(t, b) for t, b in kept), None,
         {'Alice': 'ultimate', 'Rita': 'full'}, [])
    # A stranger holding the introducer's key ID, read before it; the
    # introducer names itself by key ID alone.
    for name in ('sharedid', 'sharedidstep'):
        p = web('I', 'T')
        p['I'].certified_by(p['O'])
        p['T'].certs.append(certify_by_id(p['I'], p['T']))
        ring = p['O'].block(secret=True) + p['T'].block() + stranger(p['I'].key.kid) + p['I'].block()
        if name == 'sharedid':
            case(name, p, ring, None, trusts, ['T'])
        else:
            p['I'].certs.insert(0, p['I'].expired_selfsig())
            case(name, p, ring, p['I'].block(), trusts, ['T'])
    # A stranger holding the owner's key ID; the owner's trust signature on
    # the introducer names the owner by key ID alone.
    p = web('I', 'T')
    p['I'].certified_by(p['O'])
    p['T'].certified_by(p['I'])
    ring = stranger(p['O'].key.kid) + p['O'].block(secret=True) + p['I'].block() + p['T'].block()
    p['I'].certs.append(certify_by_id(p['O'], p['I'], when=T2, extra=[trust(1, 120)]))
    case('sharedtsig', p, ring, p['I'].block(), {'O': 'ultimate'}, ['T'])
    # A designated revoker's revocation certificate, alone.
    p = web('K', 'R', 'T')
    k, r = p['K'], p['R']
    k.direct.append(direct_sig(k.key, T0 + 30, [bytes([12, 0x80, 1]) + r.key.fpr]))
    k.certified_by(p['O'])
    p['T'].certified_by(k)
    revocation = sig_packet(key_revocation(k.key, T2, signer=r.key))
    case('desigrev', p, held(p, 'K', 'R', 'T'), revocation, {'O': 'ultimate', 'K': 'full'}, ['K', 'T'],
         whole=p['O'].block(secret=True) + public_key(k.key) + revocation + k.block()[len(public_key(k.key)):] +
         r.block() + p['T'].block())
    # A designated revoker's revocation and the designation in separate
    # copies of the key's block, in either order; the revoker held last.
    for name in ('desiglate', 'desigsplit', 'designorev'):
        p = basic()
        p['R'] = Person('R')
        i, r = p['I'], p['R']
        designation = direct_sig(i.key, T0 + 30, [bytes([12, 0x80, 1]) + r.key.fpr])
        revocation = key_revocation(i.key, T2, signer=r.key)
        if name == 'desiglate':
            i.direct = [revocation]
            ring = held(p, 'I', 'R', 'T')
            i.direct = [designation]
            step = i.block()
        elif name == 'desigsplit':
            i.direct = [designation]
            ring = held(p, 'I', 'R', 'T')
            i.direct = [revocation]
            step = i.block()
        else:
            i.direct = [designation, revocation]
            ring = held(p, 'I', 'T')
            step = r.block()
        case(name, p, ring, step, trusts, ['T'])
    # A newer self-signature whose signature expiration has passed, and one
    # whose has not, over an expiry that has.
    for name in ('lapsedself', 'liftexp'):
        p = web('K', 'T')
        k = p['K']
        k.selfsig = uid_sig(k.key, k.uid, T0 + 60, extra=[key_flags(0x03), key_expiry(30 * DAY)])
        k.certified_by(p['O'])
        p['T'].certified_by(k)
        ring = held(p, 'K', 'T')
        lapse = 20 * DAY if name == 'lapsedself' else 3650 * DAY
        k.certs.insert(0, uid_sig(k.key, k.uid, T2, extra=[key_flags(0x03), key_expiry(3650 * DAY),
                                                           bytes([3]) + lapse.to_bytes(4, 'big')]))
        case(name, p, ring, k.block(), {'O': 'ultimate', 'K': 'full'}, ['T'])
    # A certification revoked in the second it was made.
    p = basic()
    ring = held(p, 'I', 'T')
    p['I'].certs.append(revoke_cert(p['O'], p['I'], when=T0 + 120))
    case('certrevsame', p, ring, p['I'].block(), trusts, ['T'])
    # The owner's certification of the introducer, expired: it vouches for
    # nothing.
    p = web('I', 'T')
    p['T'].certified_by(p['I'])
    ring = held(p, 'I', 'T')
    p['I'].certified_by(p['O'], extra=[bytes([3]) + (5 * DAY).to_bytes(4, 'big')])
    case('certexp', p, ring, p['I'].block(), trusts, ['T'])
    for name in ('lonesubrev', 'latedk'):
        p = web('A')
        a = p['A']
        a.s1, a.s2 = Key(T0), Key(T0)
        a.extra = [public_subkey(a.s1), sig_packet(binding(a.key, a.s1, T0 + 60, 0x02)),
                   public_subkey(a.s2), sig_packet(binding(a.key, a.s2, T0 + 60, 0x0C))]
        ring = held(p, 'A')
        if name == 'lonesubrev':
            step = sig_packet(subkey_revocation(a.key, a.s1, T2))
        else:
            step = sig_packet(direct_sig(a.key, T2, [key_expiry(30 * DAY)]))
        case(name, p, ring, step, {'O': 'ultimate'}, ['A', 'S1'], concat=True)
    # Trust signatures of depth 1 and 2, full (120) and partial (60), from
    # the owner alone and down chains of two introducers: the owner's on the
    # first of them is what the step brings.
    for name, links in TRUST_CHAINS:
        names = [f'I{n + 1}' for n in range(len(links))] if len(links) > 1 else ['I']
        p = web(*names, 'T')
        for signer, (n, (depth, amount, expression)) in zip(['O'] + names, zip(names, links)):
            if signer == 'O':
                continue
            extra = [trust(depth, amount)] + ([regex(expression)] if expression else [])
            p[n].certified_by(p[signer], extra=extra)
        p['T'].certified_by(p[names[-1]])
        ring = held(p, *names, 'T')
        depth, amount, expression = links[0]
        extra = [trust(depth, amount)] + ([regex(expression)] if expression else [])
        p[names[0]].certified_by(p['O'], extra=extra)
        case(name, p, ring, p[names[0]].block(), {'O': 'ultimate'}, ['T'])
    # Two partial introducers, each trust-signed by the owner at depth 2: the
    # first held, the second's brought by the step.
    p = web('I1', 'I2', 'T')
    for n in ('I1', 'I2'):
        p['T'].certified_by(p[n])
    p['I1'].certified_by(p['O'], extra=[trust(2, 60)])
    ring = held(p, 'I1', 'I2', 'T')
    p['I2'].certified_by(p['O'], extra=[trust(2, 60)])
    case('tsigtwopart', p, ring, p['I2'].block(), {'O': 'ultimate'}, ['T'])


# The trust signatures of the chain cases, the owner's first: (depth,
# amount, regular expression or None) each; the last introducer certifies T.
ORG, COM = r'<[^>]+[@.]example\.org>$', r'<[^>]+[@.]example\.com>$'
TRUST_CHAINS = [
    ('tsig1full', [(1, 120, None)]),
    ('tsig1part', [(1, 60, None)]),
    ('tsig2full', [(2, 120, None)]),
    ('tsig2part', [(2, 60, None)]),
    ('tsigchainfull', [(2, 120, None), (1, 120, None)]),
    ('tsigchainpart', [(2, 60, None), (1, 120, None)]),
    ('tsigchainparttail', [(2, 120, None), (1, 60, None)]),
    ('tsigchainpartboth', [(2, 60, None), (1, 60, None)]),
    ('tsigchainshallow', [(1, 120, None), (1, 120, None)]),
    ('tsigregex', [(1, 120, ORG)]),
    ('tsigregexout', [(1, 120, COM)]),
    ('tsigregexchain', [(2, 120, COM), (1, 120, None)]),
    ('tsigregexpart', [(2, 60, ORG), (1, 120, None)]),
]


def issuer(body):
    """The issuer key ID a version 4 signature names (subpacket 16)."""
    hl = int.from_bytes(body[4:6], 'big')
    ul = int.from_bytes(body[6 + hl:8 + hl], 'big')
    for area in (body[6:6 + hl], body[8 + hl:8 + hl + ul]):
        for sub in subpackets(area):
            if sub and sub[0] & 0x7F == 16:
                return sub[1:9]
    return None


def gpg(home, *args, data=None):
    base = ['gpg', '--homedir', home, '--batch', '--yes', '--faked-system-time', CHECKED, '--trust-model', 'pgp',
            '--marginals-needed', '2', '--completes-needed', '1', '--max-cert-depth', '4', '--status-fd', '2']
    return subprocess.run(base + list(args), input=data, capture_output=True)


def public_only(ring):
    """The ring with its secret-key packets in their public form."""
    out, i = b'', 0
    from openpgp_packet import packets
    for tag, body in packets(ring):
        if tag == 5:
            # An unprotected version 4 RSA secret key: the public part ends
            # after e.
            at = 6
            for _ in range(2):
                bits = int.from_bytes(body[at:at + 2], 'big')
                at += 2 + (bits + 7) // 8
            out += packet(6, body[:at])
        else:
            out += packet(tag, body)
    return out


def verdict(home, data):
    words = [line.split()[1] for line in gpg(home, '--verify', data=data).stderr.decode().splitlines()
             if line.startswith('[GNUPG:] ')]
    status = next((w for w in words if w in ('GOODSIG', 'EXPKEYSIG', 'REVKEYSIG', 'BADSIG', 'ERRSIG')), '-')
    level = next((w for w in words if w.startswith('TRUST_')), '-')
    return status, level


def listing(home, email):
    out = gpg(home, '--with-colons', '--list-keys', f'<{email}>').stdout.decode()
    pubs = [line.split(':') for line in out.splitlines() if line.startswith('pub')]
    if not pubs:
        return '.', '-'
    return pubs[0][1], pubs[0][6] or '-'


def fpr_of(home, name):
    out = gpg(home, '--with-colons', '--list-keys', f'<{name.lower()}@example.org>').stdout.decode()
    return next((line.split(':')[9] for line in out.splitlines() if line.startswith('fpr')), '')


def answers(c, phase, imports):
    lines = []
    with tempfile.TemporaryDirectory() as home:
        for ring in imports:
            gpg(home, '--import', data=public_only(ring))
        fprs = {n: p.key.fpr.hex().upper() if p is not None else fpr_of(home, n) for n, p in c['people'].items()}
        levels = {'ultimate': 6, 'full': 5, 'marginal': 4}
        owner = ''.join(f'{fprs[n]}:{levels[t]}:\n' for n, t in c['trusts'].items() if fprs[n])
        gpg(home, '--import-ownertrust', data=owner.encode())
        gpg(home, '--check-trustdb')
        names = list(c['people'])
        if 'S1' in c['messages']:
            names.append('S1')
        for n in names:
            email = f'{n.lower()}@example.org' if n != 'S1' else 'a@example.org'
            letter, expires = listing(home, email)
            status, level = verdict(home, c['msgs'][n]) if n in c['msgs'] else ('-', '-')
            lines.append(f"{c['name']} {phase} {n} {letter} {expires} {status} {level}")
    return lines


def main():
    make_cases()
    only = set(sys.argv[1:])
    unknown = only - {c['name'] for c in CASES}
    if unknown:
        sys.exit(f'no such case: {" ".join(sorted(unknown))}')
    trust_lines, verdict_lines = [], []
    kept = {}
    if only:
        for name in ('trust.txt', 'verdicts.txt'):
            with open(os.path.join(HERE, name)) as f:
                kept[name] = [line for line in f.read().splitlines() if line.split()[0] not in only]
    for c in CASES:
        if only and c['name'] not in only:
            continue
        people = c['people']
        c['msgs'] = {}
        for n in c['messages']:
            signer = people['A'].s1 if n == 'S1' else people[n].key
            if signer is None:
                continue
            c['msgs'][n] = message(signer, TEXT, T1)
            with open(os.path.join(HERE, f"{c['name']}.{n}.msg"), 'wb') as f:
                f.write(c['msgs'][n])
        with open(os.path.join(HERE, f"{c['name']}.held"), 'wb') as f:
            f.write(c['held'])
        if c['step'] is not None:
            with open(os.path.join(HERE, f"{c['name']}.step"), 'wb') as f:
                f.write(c['step'])
        if c['whole'] is not None:
            with open(os.path.join(HERE, f"{c['name']}.whole"), 'wb') as f:
                f.write(c['whole'])
        trust_lines += [f"{c['name']} {n} {t}" for n, t in c['trusts'].items()]
        verdict_lines += answers(c, 'held', [c['held']])
        if c['step'] is not None:
            after = [c['held'] + c['step']] if c['concat'] else [c['held'], c['step']]
            if c['name'] == 'desigrev':
                after = [c['held'], public_key(people['K'].key) + c['step']]
            verdict_lines += answers(c, 'after', after)
    if only:
        order = [c['name'] for c in CASES]
        rank = lambda line: order.index(line.split()[0])  # noqa: E731
        trust_lines = sorted(kept['trust.txt'] + trust_lines, key=rank)
        verdict_lines = sorted(kept['verdicts.txt'] + verdict_lines, key=rank)
    with open(os.path.join(HERE, 'trust.txt'), 'w') as f:
        f.write('\n'.join(trust_lines) + '\n')
    with open(os.path.join(HERE, 'verdicts.txt'), 'w') as f:
        f.write('\n'.join(verdict_lines) + '\n')


if __name__ == '__main__':
    main()
