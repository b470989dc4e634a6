#!/usr/bin/env python3
"""Seeds of the path builder target (fuzz/pkipath_fuzz.cpp): one per case of
the path table (tests/pki/data/paths/cases.txt) and of the name and DER table
(tests/pki/data/canonical/cases.txt, seeds named canonical_<case>), the
target first, then the trusted certificates, the untrusted ones and the
CRLs, with the case's options in the first octet. Run from the source root:
    python3 fuzz/make_pkipath_seeds.py"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus", "pkipath")
os.makedirs(OUT, exist_ok=True)


def seeds(folder, prefix, has_options):
    """The seeds of one table; has_options: its sixth field holds options."""
    table = os.path.join(ROOT, "tests", "pki", "data", folder)
    for line in open(os.path.join(table, "cases.txt")):
        f = line.rstrip("\n").split("|")
        if len(f) < 9:
            continue
        name, target, untrusted, trusted, crls = f[0], f[1], f[2], f[3], f[4]
        options = f[5] if has_options else ""
        files = lambda field: [] if field == "-" else field.split(" ")
        flags = min(len(files(trusted)), 7)
        if "explicit_policy" in options:
            flags |= 8
        if "purpose=serverAuth" in options:
            flags |= 16
        out = bytes([flags])
        for file in [target] + files(trusted) + files(untrusted) + files(crls):
            der = open(os.path.join(table, "cases", name, file), "rb").read()
            out += len(der).to_bytes(3, "big") + der
        open(os.path.join(OUT, prefix + name), "wb").write(out)


seeds("paths", "", True)
seeds("canonical", "canonical_", False)
