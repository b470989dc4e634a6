#!/usr/bin/env python3
"""Makes the fixtures of ValidityTest.AnOwnKeyTheClockExpiresIsAxiomaticAgain
OnceItsExpiryIsLifted (validity_clock_test.cpp): the owner's key O (its secret
held) whose self-signature states a key expiry of 30 days (2024-01-31), and
T, whom O certifies.
  ownexp.held    O's secret block, then T's block
  ownexp.step    O's public block with a newer self-signature (made on T2)
                 stating a key expiry of ten years: O's expiry lifted
  ownexp.T.msg   a message T signed (one-pass, binary) on T1
  ownlapse.held  as ownexp.held, but O's self-signature states no key
                 expiry and a signature expiration of 20 days (2024-01-21):
                 from then on nothing binds O
Keys and signatures are made here as make_validity.py makes them. With gpg
on the path, prints what gpg 2.2 says of O and T with O ultimately trusted,
held and after the step, on 2024-02-10 (O expired, then renewed): held, O
'e' and T not valid; after, O 'u' and T 'f'. Run from anywhere; writes
beside this file."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_validity import DAY, T0, T1, T2, TEXT, Person, key_expiry, key_flags, message, uid_sig  # noqa: E402


def main():
    o, t = Person('O'), Person('T')
    o.selfsig = uid_sig(o.key, o.uid, T0 + 60, extra=[key_flags(0x03), key_expiry(30 * DAY)])
    t.certified_by(o)
    held = o.block(secret=True) + t.block()
    o.certs.insert(0, uid_sig(o.key, o.uid, T2, extra=[key_flags(0x03), key_expiry(3650 * DAY)]))
    step = o.block()
    o.selfsig = uid_sig(o.key, o.uid, T0 + 60, extra=[key_flags(0x03), bytes([3]) + (20 * DAY).to_bytes(4, 'big')])
    o.certs.pop(0)
    lapse = o.block(secret=True) + t.block()
    for name, data in (('ownexp.held', held), ('ownexp.step', step), ('ownexp.T.msg', message(t.key, TEXT, T1)),
                       ('ownlapse.held', lapse)):
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)
    if shutil.which('gpg') is None:
        return
    for phase, ring in (('held', held), ('after', held + step)):
        with tempfile.TemporaryDirectory() as home:
            def gpg(*args, data=None):
                return subprocess.run(['gpg', '--homedir', home, '--batch', '--yes', '--faked-system-time',
                                       '20240210T000000', '--trust-model', 'pgp'] + list(args),
                                      input=data, capture_output=True)
            gpg('--import', data=ring)
            gpg('--import-ownertrust', data=(o.key.fpr.hex().upper() + ':6:\n').encode())
            gpg('--check-trustdb')
            for who in ('o', 't'):
                out = gpg('--with-colons', '--list-keys', f'<{who}@example.org>').stdout.decode()
                pub = [line.split(':') for line in out.splitlines() if line.startswith('pub')]
                print(phase, who.upper(), pub[0][1] if pub else '.')


if __name__ == '__main__':
    main()
