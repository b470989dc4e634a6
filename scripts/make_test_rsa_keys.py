#!/usr/bin/env python3
"""Writes tests/support/qelTestRSAKeys.h: RSA-1024 keys (e = 65537) made by
python cryptography, for the generated tests that sign keys and messages
of their own at run time (the differential test of roads): generating RSA
keys for every seed would cost more than the whole test.
Run from anywhere; writes the header in place."""
import os

from cryptography.hazmat.primitives.asymmetric import rsa

COUNT = 32
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'tests', 'support', 'qelTestRSAKeys.h')


def hexof(value):
    text = format(value, 'x')
    return text if len(text) % 2 == 0 else '0' + text


def main():
    lines = ['// RSA-1024 keys (e = 65537) for the generated tests that sign at run time:',
             '// made once by scripts/make_test_rsa_keys.py (python cryptography), in hex,',
             '// p < q.',
             '#pragma once',
             '',
             'namespace qeltest {',
             '',
             'struct TestRSAKey {',
             '    const char *n, *d, *p, *q;',
             '};',
             '',
             'inline constexpr TestRSAKey kTestRSAKeys[] = {']
    for _ in range(COUNT):
        numbers = rsa.generate_private_key(public_exponent=65537, key_size=1024).private_numbers()
        p, q = sorted((numbers.p, numbers.q))
        fields = [hexof(numbers.public_numbers.n), hexof(numbers.d), hexof(p), hexof(q)]
        lines.append('    {' + ',\n     '.join(f'"{f}"' for f in fields) + '},')
    lines += ['};', '', '} // namespace qeltest', '']
    with open(OUT, 'w') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
