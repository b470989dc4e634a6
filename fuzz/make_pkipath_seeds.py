#!/usr/bin/env python3
"""Seeds of the path builder target (fuzz/pkipath_fuzz.cpp): one per case of
the path table (tests/pki/data/paths/cases.txt), the target first, then the
trusted certificates, the untrusted ones and the CRLs, with the case's
options in the first octet; one per case of the name and DER table
(tests/pki/data/canonical/cases.txt, seeds named canonical_<case>); and two
per case of the revocation table (tests/pki/data/revocation/cases.txt:
several CRLs of one issuer, deltas, CRLs of another key of the CA, indirect
CRLs with inherited certificateIssuer entries, partitions by distribution
point (full and relative names) and by reasons, CRLs whose scope leaves the
certificate out, refused CRLs beside usable ones, CRLs that are not DER,
carry octets after them or name no certificate's subject, a mesh of
cross-certified CAs), one where every CRL verifies and one
with a CRL octet that lets every other CRL verify only with some keys. The
target reads at most 16 entries: a longer case keeps its last untrusted
certificates. Run from the source root:
    python3 fuzz/make_pkipath_seeds.py"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus", "pkipath")
MOST = 16
os.makedirs(OUT, exist_ok=True)


def seeds(table, prefix, crl_octets, has_options=True):
    """The seeds of one table; has_options: its sixth field holds options."""
    folder = os.path.join(ROOT, "tests", "pki", "data", table)
    for line in open(os.path.join(folder, "cases.txt")):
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
        room = MOST - 1 - len(files(trusted)) - len(files(crls))
        kept = files(untrusted)[max(len(files(untrusted)) - room, 0):]
        chosen = [target] + files(trusted) + kept + files(crls)
        body = b""
        for file in chosen:
            der = open(os.path.join(folder, "cases", name, file), "rb").read()
            body += len(der).to_bytes(3, "big") + der
        for suffix, octet in crl_octets:
            head = bytes([flags]) if octet is None else bytes([flags | 128, octet])
            open(os.path.join(OUT, prefix + name + suffix), "wb").write(head + body)


seeds("paths", "", [("", None)])
seeds("canonical", "canonical_", [("", None)], has_options=False)
seeds("revocation", "revocation_", [("", None), ("_some_keys", 0x55)])
