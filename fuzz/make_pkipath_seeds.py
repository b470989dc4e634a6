#!/usr/bin/env python3
"""Seeds of the path builder target (fuzz/pkipath_fuzz.cpp): one per case of
the path table (tests/pki/data/paths/cases.txt), the target first, then the
trusted certificates, the untrusted ones and the CRLs, with the case's
options in the first octet. Run from the source root:
    python3 fuzz/make_pkipath_seeds.py"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, "tests", "pki", "data", "paths")
OUT = os.path.join(ROOT, "fuzz", "corpus", "pkipath")
os.makedirs(OUT, exist_ok=True)
for line in open(os.path.join(TABLE, "cases.txt")):
    f = line.rstrip("\n").split("|")
    if len(f) < 9:
        continue
    name, target, untrusted, trusted, crls, options = f[0], f[1], f[2], f[3], f[4], f[5]
    files = lambda field: [] if field == "-" else field.split(" ")
    flags = min(len(files(trusted)), 7)
    if "explicit_policy" in options:
        flags |= 8
    if "purpose=serverAuth" in options:
        flags |= 16
    out = bytes([flags])
    for file in [target] + files(trusted) + files(untrusted) + files(crls):
        der = open(os.path.join(TABLE, "cases", name, file), "rb").read()
        out += len(der).to_bytes(3, "big") + der
    open(os.path.join(OUT, name), "wb").write(out)
