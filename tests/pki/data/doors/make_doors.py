#!/usr/bin/env python3
"""Rebuilds the table of the toolkit's four doors (the revocation check, the
certificate check, the chain check and the certificate-list check) and
records beside each case the verdict of `openssl verify` (with -crl_check
where the case has CRLs) on the target, the trusted certificates as -CAfile and the
others as -untrusted in the order listed. Run from this folder:
python3 make_doors.py

Certificates and CRLs are made with Python's cryptography over 1024-bit RSA
keys. cases.txt holds one line per case:

  name|target|untrusted|trusted|crls|openssl|message|revocation|check|chain|list|differs

revocation, check and chain are the toolkit statuses ("any": whichever,
the same in every order) of
qelPKICheckRevocation, qelPKICertificateCheck and
qelPKICertificateVerifyChain over a store of the trusted and untrusted
certificates and the CRLs (the target not in it), list the status of
qelX509VerifyCertificateList; differs is empty where the chain check
accepts exactly where OpenSSL does, else why not. Each must come out the same whatever the
order the certificates and CRLs are given in.

Where we differ from OpenSSL:
- root_key_certified_again: a self-signed certificate that the trusted
  root's own key made (its name and key again, another serial): that key
  is trusted, and it verifies the certificate. OpenSSL trusts a
  self-signed target only where the trusted file holds that very
  certificate (18).
- self_issued_link_without_ids: a CA's new key certified by its old one,
  self-issued and without key identifiers. OpenSSL takes it for a
  self-signed root (19) without asking its own key, which does not verify
  it; we follow the link to the CA's old key and the root.
- two_keys_leaf_without_aki*: a leaf that names no key of its CA's two
  keys; OpenSSL takes the first certificate of the issuer's name in the
  order given, and says 7 (signature failure) where that is the other key.
  We try every key of the name, as the key that verified it decides.
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from fixture_tools import (END, NOW, START, case_files, common_name, openssl_verdict, pem_file,  # noqa: E402
                           rsa_key)

WORK = tempfile.mkdtemp()
_serial = [0x3000]


class Cert:
    """A certificate of subject (CN) under key_label, signed by signer (a
    Cert, or None: self-signed); ids False leaves out both key
    identifiers, aki False the authorityKeyIdentifier alone."""

    def __init__(self, subject, key_label, signer=None, ca=True, ids=True, aki=True, start=START, end=END,
                 crl_sign=True):
        self.subject = common_name(subject)
        self.key = rsa_key(key_label)
        issuer_name = signer.subject if signer else self.subject
        issuer_key = signer.key if signer else self.key
        _serial[0] += 1
        usage = ({"key_cert_sign", "crl_sign"} if crl_sign else {"key_cert_sign"}) if ca else {
            "digital_signature", "key_encipherment"}
        flags = {f: f in usage for f in ("digital_signature", "content_commitment", "key_encipherment",
                                         "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign")}
        b = (x509.CertificateBuilder().subject_name(self.subject).issuer_name(issuer_name)
             .public_key(self.key.public_key()).serial_number(_serial[0])
             .not_valid_before(start).not_valid_after(end)
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
             .add_extension(x509.KeyUsage(encipher_only=False, decipher_only=False, **flags), critical=True))
        if ids:
            b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()), critical=False)
            if aki:
                b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                                    critical=False)
        self.cert = b.sign(issuer_key, hashes.SHA256())
        self.der = self.cert.public_bytes(serialization.Encoding.DER)
        self.pem = self.cert.public_bytes(serialization.Encoding.PEM)


class CRL:
    """A CRL of issuer (a Cert) signed by its key, listing revoked; a delta
    CRL on base CRL number 1 where delta."""

    def __init__(self, issuer, revoked=(), age=1, delta=False):
        b = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject)
             .last_update(NOW - datetime.timedelta(days=age))
             .next_update(NOW + datetime.timedelta(days=3650))
             .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()),
                            critical=False)
             .add_extension(x509.CRLNumber(2 if delta else 1), critical=False))
        if delta:
            b = b.add_extension(x509.DeltaCRLIndicator(1), critical=True)
        for c in revoked:
            b = b.add_revoked_certificate(
                x509.RevokedCertificateBuilder().serial_number(c.cert.serial_number)
                .revocation_date(NOW - datetime.timedelta(days=age + 1)).build())
        crl = b.sign(issuer.key, hashes.SHA256())
        self.der = crl.public_bytes(serialization.Encoding.DER)
        self.pem = crl.public_bytes(serialization.Encoding.PEM)


def openssl(target, untrusted, trusted, crls):
    args = ["openssl", "verify", "-CAfile", pem_file(os.path.join(WORK, "trusted.pem"), trusted)]
    if untrusted:
        args += ["-untrusted", pem_file(os.path.join(WORK, "untrusted.pem"), untrusted)]
    if crls:
        args += ["-crl_check", "-CRLfile", pem_file(os.path.join(WORK, "crls.pem"), crls)]
    return openssl_verdict(args + [pem_file(os.path.join(WORK, "target.pem"), [target])])


# The toolkit's statuses and the SDK's, as the table writes them.
GOOD, ISSUER_MISSING, BAD_SIGNATURE, REVOKED = "0", "-4", "-5", "-14"
LIST_MISMATCH, LIST_BAD_SIGNATURE, LIST_REVOKED = "-11239", "-11238", "-11243"
# Any status, the same in every order (and the two path doors alike).
ANY = "any"


def cases():
    root = Cert("Doors Root", "root")
    out = []
    # An outsider's self-signed root that carries the trusted root's name
    # is nobody's anchor: it names its own key, which no root holds.
    outsider = Cert("Doors Root", "outsider")
    out.append(("outsider_root_of_held_name", outsider, [], [root], [],
                GOOD, GOOD, ISSUER_MISSING, LIST_MISMATCH, ""))
    # The same without key identifiers: the held root's key is tried.
    bare = Cert("Doors Root", "outsider", ids=False)
    out.append(("outsider_root_of_held_name_without_ids", bare, [], [root], [],
                GOOD, GOOD, BAD_SIGNATURE, LIST_BAD_SIGNATURE, ""))
    # The trusted root's key certified again under its name: the root's key
    # verifies it, and that key is trusted.
    again = Cert("Doors Root", "root")
    out.append(("root_key_certified_again", again, [], [root], [], GOOD, GOOD, GOOD, GOOD,
                "the trusted root's key made it; OpenSSL trusts only the very certificate given"))
    # A CA with two keys, both certified by the root; the leaf, by the
    # second, names no key. Every order of the two is tried.
    ca_a = Cert("Doors CA", "ca-a", root)
    ca_b = Cert("Doors CA", "ca-b", root)
    leaf = Cert("Doors Leaf", "leaf", ca_b, ca=False, aki=False)
    other_key = "OpenSSL takes the CA's first key in the order given, which did not make the leaf"
    out.append(("two_keys_leaf_without_aki", leaf, [ca_a, ca_b], [root], [],
                GOOD, GOOD, GOOD, GOOD, other_key))
    # The key that made it lists it: revoked at every door.
    out.append(("two_keys_leaf_without_aki_revoked", leaf, [ca_a, ca_b], [root], [CRL(ca_b, [leaf])],
                REVOKED, REVOKED, REVOKED, LIST_REVOKED, ""))
    # A leaf of neither key: no key of the name verifies it.
    stray = Cert("Doors Leaf", "leaf", Cert("Doors CA", "ca-c", root), ca=False, aki=False)
    out.append(("two_keys_leaf_of_neither", stray, [ca_a, ca_b], [root], [],
                GOOD, BAD_SIGNATURE, BAD_SIGNATURE, LIST_BAD_SIGNATURE, ""))
    # One key pair of a CA certified twice by the root, from two starts:
    # either certificate's key verifies the CRL it made.
    twice_a = Cert("Doors CA", "ca-pair", root)
    twice_b = Cert("Doors CA", "ca-pair", root, start=START + datetime.timedelta(days=366))
    pair_leaf = Cert("Doors Leaf", "leaf", twice_a, ca=False)
    out.append(("ca_key_pair_certified_twice", pair_leaf, [twice_a, twice_b], [root], [CRL(twice_b, [pair_leaf])],
                REVOKED, REVOKED, REVOKED, LIST_REVOKED, ""))
    # A CA's new key certified by its old one in a self-issued link that
    # carries no key identifiers: its own key does not verify it, so it is
    # a link of the path and no root of the store.
    old_key = Cert("Doors Linked CA", "linked-old", root)
    link = Cert("Doors Linked CA", "linked-new", old_key, ids=False)
    linked_leaf = Cert("Doors Leaf", "leaf", link, ca=False, aki=False)
    out.append(("self_issued_link_without_ids", linked_leaf, [link, old_key], [root], [],
                GOOD, GOOD, GOOD, GOOD, "OpenSSL takes a self-issued certificate without key identifiers for a root "
                "whatever its signature says"))
    # A CA key certified twice by the root: the root's CRL revokes one
    # certificate, the other has expired. Both paths fail, each for its
    # own reason; the one told is the same whatever the order.
    either_a = Cert("Doors Twice CA", "twice", root)
    either_b = Cert("Doors Twice CA", "twice", root, end=NOW - datetime.timedelta(days=2))
    either_leaf = Cert("Doors Leaf", "leaf", either_a, ca=False)
    out.append(("ca_key_certified_twice_both_paths_fail", either_leaf, [either_a, either_b], [root],
                [CRL(root, [either_a])], GOOD, GOOD, ANY, ANY, ""))
    # A CA key certified twice by the root, once without cRLSign: the CRL
    # its key made counts by the certificate that allows it.
    # (The one without cRLSign is made first: its serial number, and so its
    # octets, come first in the order certificates are tried in.)
    signs_not = Cert("Doors Signing CA", "signing", root, crl_sign=False)
    signs = Cert("Doors Signing CA", "signing", root)
    signs_leaf = Cert("Doors Leaf", "leaf", signs, ca=False)
    out.append(("ca_key_crl_sign_in_one_certificate", signs_leaf, [signs, signs_not], [root],
                [CRL(signs, [signs_leaf])], REVOKED, REVOKED, REVOKED, LIST_REVOKED, ""))
    # A leaf that names no key, of a key of its CA's name that the set
    # holds no certificate of; the root's CRL revokes the one certificate
    # of that name it holds. That certificate's key does not verify the
    # leaf, so its revocation says nothing of the leaf: no door calls the
    # leaf revoked, whatever it meets above the signature that fails.
    revoked_ca = Cert("Doors Revoked CA", "revoked-ca", root)
    stray_ca = Cert("Doors Revoked CA", "revoked-stray", root)
    stray_leaf = Cert("Doors Leaf", "leaf", stray_ca, ca=False, aki=False)
    # A CA's new key certified by its old one in a self-issued link; the
    # old key's complete CRL lists nothing, and the new key made a delta
    # CRL (which no door applies, and so cannot tell); the store holds the
    # link too, so the delta has its signer. The new key does not speak for
    # the link that certifies it: the old key's CRL decides.
    own_old = Cert("Doors Own CA", "own-old", root)
    own_new = Cert("Doors Own CA", "own-new", own_old)
    out.append(("self_issued_link_with_a_delta_of_its_own_key", own_new, [own_old, own_new], [root],
                [CRL(own_old), CRL(own_new, delta=True)], GOOD, GOOD, GOOD, GOOD, ""))
    # A leaf that names no key, by the first of its CA's two keys; the
    # root's CRL revokes the second key's certificate, whose delta CRL
    # (which no door applies) cannot tell. The second key did not make the
    # leaf and, revoked, does not speak for its CA: the first key's CRL
    # decides.
    key_a = Cert("Doors Changeover CA", "changeover-a", root)
    key_b = Cert("Doors Changeover CA", "changeover-b", root)
    first_leaf = Cert("Doors Leaf", "leaf", key_a, ca=False, aki=False)
    out.append(("leaf_without_aki_beside_a_revoked_key_of_its_ca", first_leaf, [key_a, key_b], [root],
                [CRL(root, [key_b]), CRL(key_a), CRL(key_b, delta=True)], GOOD, GOOD, GOOD, GOOD, ""))
    out.append(("leaf_of_another_key_under_a_revoked_ca", stray_leaf, [revoked_ca], [root],
                [CRL(root, [revoked_ca])], GOOD, BAD_SIGNATURE, BAD_SIGNATURE, LIST_BAD_SIGNATURE, ""))
    return out


def main():
    cases_dir = os.path.join(HERE, "cases")
    shutil.rmtree(cases_dir, ignore_errors=True)
    os.makedirs(cases_dir)
    lines = []
    for name, target, untrusted, trusted, crls, revocation, check, chain, listed, differs in cases():
        t, u, tr, c = case_files(os.path.join(cases_dir, name), target, untrusted, trusted, crls)
        verdict, message = openssl(target, untrusted, trusted, crls)
        lines.append("|".join([name, t, " ".join(u), " ".join(tr), " ".join(c), verdict, message, revocation, check,
                               chain, listed, differs]))
    with open(os.path.join(HERE, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    shutil.rmtree(WORK)


if __name__ == "__main__":
    main()
