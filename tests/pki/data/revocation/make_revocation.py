#!/usr/bin/env python3
"""Rebuilds the revocation and path-search table and records beside each
case the verdict of `openssl verify -x509_strict` (with -crl_check, and
-extended_crl or -use_deltas where a case needs them). Run from this folder:
python3 make_revocation.py

Certificates and CRLs are made with Python's cryptography (Debian's
python3-cryptography) over 1024-bit RSA keys. cases.txt has the layout of
tests/pki/data/paths/cases.txt, one line per case:

  name|target|untrusted|trusted|crls|options|openssl|message|expect|differs

options are comma-separated OpenSSL switches (crl_check, extended_crl,
use_deltas) that our verifiers need no word for: they always read CRLs
signed by another key of the CA, indirect CRLs and deltas as far as they
can. openssl is "ok" or OpenSSL's error number; expect is what our
verifiers give; differs is empty when our verdict (accepted or refused)
agrees with OpenSSL's, otherwise why it may not.

A CRL that cannot be used (its signature broken or of an algorithm not
verified here, not DER, under a name no certificate holds) still claims
the certificates of its issuer's name or key: their status is unknown
whether it lists them or not. So is the status of a certificate that the
scope of every CRL claiming it (only user, CA or attribute certificates)
leaves out. Where the scope or the encoding makes the difference, a CRL
that lists the certificate and one that does not are both in the table.

Where we refuse and OpenSSL accepts:
- changeover_new_key_lists, changeover_old_key_lists: a CA's changeover
  (RFC 5280 section 5.2.1) leaves two keys signing its CRLs; the newer CRL,
  by the key that did not issue the leaf, lists it. OpenSSL takes the CRL
  whose authorityKeyIdentifier names the leaf's issuer key and reads no
  other.

Where both refuse for another reason:
- crl_rsa_pss: RSA-PSS signatures are not verified here, so the CRL that
  lists the leaf leaves its status unknown (OpenSSL: revoked).
- crl_base_plus_delta: a delta CRL is never applied, so it leaves the status
  unknown (OpenSSL with -use_deltas: revoked).
- crl_non_der_lists_leaf, crl_empty_enumerated_lists_leaf: a CRL that is not
  DER is refused where it is read (the certificate-list check, the toolkit's
  import); the toolkit's chain check then gives the status unknown
  (OpenSSL: revoked)."""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from fixture_tools import read, unloaded, write  # noqa: E402
WORK = tempfile.mkdtemp()
UTC = datetime.timezone.utc
NOW = datetime.datetime.now(UTC).replace(microsecond=0)
START = datetime.datetime(2020, 1, 1, tzinfo=UTC)
END = datetime.datetime(2049, 12, 31, 23, 59, 59, tzinfo=UTC)

_keys = {}


def key(label):
    if label not in _keys:
        _keys[label] = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    return _keys[label]


def cn(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


_serial = [0x2000]


class Cert:
    """A certificate of subject (CN) under key_label, signed by signer (a
    Cert, or None: self-signed)."""

    def __init__(self, subject, key_label, signer=None, ca=True, issuer_name=None, issuer_key=None,
                 crl_issuer=None, points=None):
        self.subject = cn(subject)
        self.key = key(key_label)
        issuer_name = issuer_name or (signer.subject if signer else self.subject)
        issuer_key = issuer_key or (signer.key if signer else self.key)
        _serial[0] += 1
        usage = {"key_cert_sign", "crl_sign"} if ca else {"digital_signature", "key_encipherment"}
        flags = {f: f in usage for f in ("digital_signature", "content_commitment", "key_encipherment",
                                         "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign")}
        b = (x509.CertificateBuilder().subject_name(self.subject).issuer_name(issuer_name)
             .public_key(self.key.public_key()).serial_number(_serial[0])
             .not_valid_before(START).not_valid_after(END)
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
             .add_extension(x509.KeyUsage(encipher_only=False, decipher_only=False, **flags), critical=True)
             .add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()), critical=False)
             .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                            critical=False))
        if crl_issuer is not None:
            # Its CRLs come from crl_issuer, an indirect CRL issuer.
            dp = x509.DistributionPoint(full_name=None, relative_name=None, reasons=None,
                                        crl_issuer=[x509.DirectoryName(crl_issuer.subject)])
            b = b.add_extension(x509.CRLDistributionPoints([dp]), critical=False)
        if points is not None:
            b = b.add_extension(x509.CRLDistributionPoints(points), critical=False)
        self.cert = b.sign(issuer_key, hashes.SHA256())
        self.der = self.cert.public_bytes(serialization.Encoding.DER)
        self.pem = self.cert.public_bytes(serialization.Encoding.PEM)


class CRL:
    """A CRL under issuer (a Cert whose name it carries) signed by
    signing_key (default: the issuer's), issued age days ago."""

    def __init__(self, issuer, revoked=(), signing_key=None, age=1, number=1, extensions=(), entry_issuer=None,
                 pss=False, flip=False, issuer_name=None, change=None, entries=(), suffix=b"", as_pem=False,
                 next_update=3650, entry_extensions=(), named_key=None):
        """named_key: the key its authorityKeyIdentifier names, when not
        the signing key; entries: more entries as (certificate, certificateIssuer general
        names or None); entry_extensions: (extension, critical) pairs that
        the entries of revoked carry; suffix: octets written after the CRL; as_pem: the
        file holds the CRL as PEM text; next_update: days from now (below 0:
        stale);
        issuer_name: the name to write when it is not the issuer's;
        change(top): changes the CRL's DER tree by hand, which is then
        signed again with the signing key."""
        signing_key = signing_key or issuer.key
        b = (x509.CertificateRevocationListBuilder().issuer_name(issuer_name or issuer.subject)
             .last_update(NOW - datetime.timedelta(days=age))
             .next_update(NOW + datetime.timedelta(days=next_update))
             .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key((named_key or signing_key).public_key()),
                            critical=False)
             .add_extension(x509.CRLNumber(number), critical=False))
        for ext, critical in extensions:
            b = b.add_extension(ext, critical=critical)
        for c in revoked:
            r = (x509.RevokedCertificateBuilder().serial_number(c.cert.serial_number)
                 .revocation_date(NOW - datetime.timedelta(days=age + 1)))
            if entry_issuer is not None:
                r = r.add_extension(x509.CertificateIssuer([x509.DirectoryName(entry_issuer.subject)]),
                                    critical=True)
            for ext, critical in entry_extensions:
                r = r.add_extension(ext, critical=critical)
            b = b.add_revoked_certificate(r.build())
        for c, names in entries:
            r = (x509.RevokedCertificateBuilder().serial_number(c.cert.serial_number)
                 .revocation_date(NOW - datetime.timedelta(days=age + 1)))
            if names is not None:
                r = r.add_extension(x509.CertificateIssuer(names), critical=True)
            b = b.add_revoked_certificate(r.build())
        if pss:
            pad = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
            crl = b.sign(signing_key, hashes.SHA256(), rsa_padding=pad)
        else:
            crl = b.sign(signing_key, hashes.SHA256())
        self.der = crl.public_bytes(serialization.Encoding.DER)
        if change is not None:
            top, _ = read(self.der)
            change(top)
            top[1][2] = [0x03, b"\x00" + signing_key.sign(write(top[1][0]), padding.PKCS1v15(), hashes.SHA256())]
            self.der = write(top)
        if flip:
            self.der = self.der[:-1] + bytes([self.der[-1] ^ 1])
        self.pem = pem(self.der, "X509 CRL")
        self.plain = self.der
        # What OpenSSL reads is the CRL itself; the file ours read is as given.
        if as_pem:
            self.der = self.pem
        self.der += suffix


def tlv(tag, contents):
    n = len(contents)
    length = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
        (n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + contents


def degenerate_pkcs7(crls):
    """A PKCS #7 SignedData without signers that carries the CRLs (RFC 5652
    section 5.1), their SET OF in DER order."""
    signed_data = tlv(0x30, tlv(0x02, b"\x01") + tlv(0x31, b"") +
                      tlv(0x30, tlv(0x06, bytes.fromhex("2a864886f70d010701"))) +
                      tlv(0xA1, b"".join(sorted(crls))) + tlv(0x31, b""))
    return tlv(0x30, tlv(0x06, bytes.fromhex("2a864886f70d010702")) + tlv(0xA0, signed_data))


def pem(der, label):
    import base64
    b = base64.b64encode(der).decode()
    return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (
        label, "\n".join(b[i:i + 64] for i in range(0, len(b), 64)), label)).encode()


def crl_number_long_length(top):
    """The CRLNumber's INTEGER inside its extension value with its length in
    the long form: BER, not DER."""
    for e in top[1][0][1][-1][1][0][1]:
        if e[1][0][1] == b"\x55\x1d\x14":
            e[1][-1][1] = b"\x02\x81\x01" + e[1][-1][1][2:]
            return
    raise KeyError("CRLNumber")


def empty_enumerated_parameters(top):
    """An empty ENUMERATED, 0A 00, as the parameters of both signature
    algorithm fields: not even BER (its contents are an INTEGER's, at least
    one octet)."""
    for algorithm in (top[1][0][1][1], top[1][1]):
        algorithm[1][1:] = [[0x0A, b""]]


lines = []
if os.path.isdir(os.path.join(HERE, "cases")):
    shutil.rmtree(os.path.join(HERE, "cases"))


def case(case_name, target, untrusted=(), trusted=(), crls=(), options=(), expect="ok", differs="", removed=(),
         removed_ca=None, second=()):
    """removed: CRLs the key database held before and then removed
    (x0.der ...); removed_ca: a CA certificate it held before and then
    removed, with its key and the CRLs under it (xu.der); second: CRLs a
    second database held, whose mark the key database's own CRLs must
    account for (g0.der ...). What OpenSSL judges is the state after:
    target, untrusted, trusted and crls."""
    folder = os.path.join(HERE, "cases", case_name)
    os.makedirs(folder)
    for i, c in enumerate(removed):
        open(os.path.join(folder, "x%d.der" % i), "wb").write(c.der)
    if removed_ca is not None:
        open(os.path.join(folder, "xu.der"), "wb").write(removed_ca.der)
    for i, c in enumerate(second):
        open(os.path.join(folder, "g%d.der" % i), "wb").write(c.der)

    def put(obj, stem):
        open(os.path.join(folder, stem + ".der"), "wb").write(obj.der)
        return stem + ".der"

    def pem_file(stem, objs):
        p = os.path.join(WORK, stem)
        open(p, "wb").write(b"".join(o.pem for o in objs))
        return p

    files = [put(target, "target"), [put(c, "u%d" % i) for i, c in enumerate(untrusted)],
             [put(c, "t%d" % i) for i, c in enumerate(trusted)], [put(c, "c%d" % i) for i, c in enumerate(crls)]]
    # The case's CRLs together in one degenerate PKCS #7 (crls.p7), for
    # the key database's roads that take PKCS #7.
    if crls:
        open(os.path.join(folder, "crls.p7"), "wb").write(degenerate_pkcs7([c.plain for c in crls]))
    # ... and with those it held and removed (held.p7).
    if removed:
        open(os.path.join(folder, "held.p7"), "wb").write(degenerate_pkcs7([c.plain for c in list(crls) + list(removed)]))
    args = ["openssl", "verify", "-x509_strict", "-CAfile", pem_file("trusted.pem", trusted)]
    if untrusted:
        args += ["-untrusted", pem_file("untrusted.pem", untrusted)]
    if crls:
        args += ["-CRLfile", pem_file("crls.pem", crls)]
    args += ["-" + o for o in options]
    args.append(pem_file("target.pem", [target]))
    r = subprocess.run(args, capture_output=True, text=True)
    said = r.stdout + r.stderr
    verdict, message = ("ok", "OK") if r.returncode == 0 else ("refused", said.strip().splitlines()[-1])
    for line in said.splitlines() if r.returncode != 0 else []:
        if line.startswith("error ") and " at " in line:
            verdict, message = line.split()[1], line.split(": ", 1)[-1]
            break
    if verdict == "refused":
        message = unloaded(message)
    lines.append("|".join([case_name, files[0], " ".join(files[1]) or "-", " ".join(files[2]) or "-",
                           " ".join(files[3]) or "-", ",".join(options) or "-", verdict, message, expect, differs]))


root = Cert("Revocation Root", "root")
ica = Cert("Revocation CA", "ca", root)


def leaf(signer=None, label="leaf", **kw):
    return Cert(label, label, signer or ica, ca=False, **kw)


# ---- CRLs that cannot be used refuse the path ----
lf = leaf()
case("crl_signature_flipped", lf, [ica], [root], [CRL(ica, [lf], flip=True)], ("crl_check",), expect="unknown")
lf = leaf()
case("crl_rsa_pss", lf, [ica], [root], [CRL(ica, [lf], pss=True)], ("crl_check",), expect="unknown")

# ---- key rollover: the CA's old key A issued the leaf, its new key B the newer CRL ----
ica_old = Cert("Rollover CA", "rollover A", root)
ica_new = Cert("Rollover CA", "rollover B", root)
lf = leaf(ica_old, "rollover leaf")
revoked_by_old = CRL(ica_old, [lf], age=3)
empty_by_new = CRL(ica_new, signing_key=ica_new.key, age=1, number=2)
case("rollover_old_crl_first", lf, [ica_old, ica_new], [root], [revoked_by_old, empty_by_new], ("crl_check",),
     expect="revoked")
case("rollover_new_crl_first", lf, [ica_old, ica_new], [root], [empty_by_new, revoked_by_old], ("crl_check",),
     expect="revoked")
case("crl_from_new_key", lf, [ica_old, ica_new], [root], [CRL(ica_new, [lf], number=3)],
     ("crl_check", "extended_crl"), expect="revoked")
# A changeover (RFC 5280 section 5.2.1): each key signs CRLs of the CA's
# name; the newer CRL decides for its key, whichever key issued the leaf.
CHANGEOVER = ("the CA's newer CRL, signed by its other key (RFC 5280 section 5.2.1), lists the leaf; OpenSSL "
              "takes the CRL whose authorityKeyIdentifier names the leaf's issuer key and reads no other")
case("changeover_new_key_lists", lf, [ica_old, ica_new], [root],
     [CRL(ica_old, age=3, number=5), CRL(ica_new, [lf], age=1, number=6)], ("crl_check", "extended_crl"),
     expect="revoked", differs=CHANGEOVER)
lf_new = leaf(ica_new, "changeover leaf")
case("changeover_old_key_lists", lf_new, [ica_new, ica_old], [root],
     [CRL(ica_new, age=3, number=7), CRL(ica_old, [lf_new], age=1, number=8)], ("crl_check", "extended_crl"),
     expect="revoked", differs=CHANGEOVER)
# The key database's steps: what it held and removed, and a second
# database's mark, end where these CRLs alone would.
case("removed_newer_listing_crl", lf, [ica_old, ica_new], [root], [CRL(ica_old, age=5, number=9)],
     ("crl_check", "extended_crl"), removed=[CRL(ica_old, [lf], age=1, number=10)])
case("removed_ca_of_listing_crl", lf, [ica_old], [root], [CRL(ica_old, age=3, number=11)],
     ("crl_check", "extended_crl"), removed=[CRL(ica_new, [lf], age=1, number=12)], removed_ca=ica_new)
marking = CRL(ica_new, [lf], age=5, number=13)
case("second_db_mark_lifted", lf, [ica_old, ica_new], [root], [marking, CRL(ica_new, age=1, number=14)],
     ("crl_check", "extended_crl"), second=[marking])
# The new key's certificate leads to another root: not the CA's for this path.
other_root = Cert("Other Root", "other root")
ica_elsewhere = Cert("Rollover CA", "rollover C", other_root)
case("crl_from_key_of_other_anchor", lf, [ica_old, ica_elsewhere], [root, other_root],
     [CRL(ica_elsewhere, [lf], number=4)], ("crl_check", "extended_crl"), expect="unknown")
case("crl_from_unknown_key", lf, [ica_old], [root], [CRL(ica_old, [lf], signing_key=key("stranger"))],
     ("crl_check", "extended_crl"), expect="unknown")
# ... beside an older CRL of the CA's own key: one answer on every road of
# the key database, whichever comes with it.
case("crl_from_unknown_key_beside_own", lf, [ica_old], [root],
     [CRL(ica_old, age=3, number=15), CRL(ica_old, [lf], signing_key=key("stranger"), age=1, number=16)],
     ("crl_check", "extended_crl"))

# A CRL of the CA signed by the CA's key whose authorityKeyIdentifier names
# the root's key: signed by no key it names, it gives way to a usable CRL of
# the CA (also when it is the newer), and says nothing of the certificate
# the root's key issued (the CA's own), on every door.
case("crl_naming_the_roots_key_beside_own", lf, [ica_old], [root],
     [CRL(ica_old, [lf], named_key=root.key, age=1, number=17), CRL(ica_old, age=3, number=18)], ("crl_check",))

# ---- a delta CRL on its base ----
lf = leaf()
base = CRL(ica, number=1, age=2)
delta = CRL(ica, [lf], number=2, extensions=[(x509.DeltaCRLIndicator(1), True)])
case("crl_base_plus_delta", lf, [ica], [root], [base, delta], ("crl_check", "use_deltas"), expect="unknown")

# ---- two CRLs of one key: the newest decides ----
lf = leaf()
case("crl_two_of_one_key", lf, [ica], [root], [CRL(ica, [lf], age=5, number=1), CRL(ica, age=1, number=2)],
     ("crl_check",))

# ---- a CA's CRLs split by kind: one of user certificates, one of CA
# certificates; the latter leaves the leaf out ----
def only(user):
    return [(x509.IssuingDistributionPoint(full_name=None, relative_name=None, only_contains_user_certs=user,
                                           only_contains_ca_certs=not user, only_some_reasons=None,
                                           indirect_crl=False, only_contains_attribute_certs=False), True)]


case("crl_split_user_and_ca", leaf(), [ica], [root], [CRL(ica, extensions=only(True)), CRL(ica, extensions=only(False))],
     ("crl_check",))


# ---- a CRL whose scope leaves the certificate out tells nothing of it:
# alone it leaves the status unknown, whatever it lists ----
def scope(user=False, ca=False, attribute=False):
    return [(x509.IssuingDistributionPoint(full_name=None, relative_name=None, only_contains_user_certs=user,
                                           only_contains_ca_certs=ca, only_some_reasons=None, indirect_crl=False,
                                           only_contains_attribute_certs=attribute), True)]


lf = leaf()
case("crl_scope_ca_only_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], extensions=scope(ca=True))], ("crl_check",),
     expect="unknown")
case("crl_scope_ca_only_leaf_unlisted", lf, [ica], [root], [CRL(ica, extensions=scope(ca=True))], ("crl_check",),
     expect="unknown")
case("crl_scope_attribute_only_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], extensions=scope(attribute=True))],
     ("crl_check",), expect="unknown")
case("crl_scope_attribute_only_leaf_unlisted", lf, [ica], [root], [CRL(ica, extensions=scope(attribute=True))],
     ("crl_check",), expect="unknown")
# Beside a complete CRL of the CA, which decides.
case("crl_scope_attribute_only_beside_complete", lf, [ica], [root],
     [CRL(ica, [lf], extensions=scope(attribute=True)), CRL(ica, number=2)], ("crl_check",))
# The root's CRL of user certificates, judging the intermediate; the CA's
# own CRL calls the leaf good.
case("crl_scope_user_only_lists_ca", lf, [ica], [root], [CRL(root, [ica], extensions=scope(user=True)), CRL(ica)],
     ("crl_check_all",), expect="unknown")
case("crl_scope_user_only_ca_unlisted", lf, [ica], [root], [CRL(root, extensions=scope(user=True)), CRL(ica)],
     ("crl_check_all",), expect="unknown")

# ---- CRLs that cannot be used, listing the leaf and not ----
not_verified = "RSA-PSS signatures are not verified here, so a CRL of the issuer leaves the status unknown"
case("crl_rsa_pss_leaf_unlisted", lf, [ica], [root], [CRL(ica, pss=True)], ("crl_check",), expect="unknown",
     differs=not_verified)
not_der = ("a CRL is DER (RFC 5280 section 5); OpenSSL's reader takes BER, and a CRL that cannot be read leaves "
           "the status unknown where it is not refused")
case("crl_non_der_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], change=crl_number_long_length)], ("crl_check",),
     expect="der")
case("crl_non_der_leaf_unlisted", lf, [ica], [root], [CRL(ica, change=crl_number_long_length)], ("crl_check",),
     expect="der", differs=not_der)
case("crl_empty_enumerated_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], change=empty_enumerated_parameters)],
     ("crl_check",), expect="der")
# Under a name no certificate holds, signed by the CA's key and naming it
# by its key identifier.
other_name = cn("Revocation CB")
case("crl_other_name_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], issuer_name=other_name)], ("crl_check",),
     expect="unknown")
case("crl_other_name_leaf_unlisted", lf, [ica], [root], [CRL(ica, issuer_name=other_name)], ("crl_check",),
     expect="unknown")

# ---- an indirect CRL whose entry names the CA ----
crl_issuer = Cert("Revocation CRL Issuer", "crl issuer", root)
lf = leaf(crl_issuer=crl_issuer)
idp = x509.IssuingDistributionPoint(full_name=None, relative_name=None, only_contains_user_certs=False,
                                    only_contains_ca_certs=False, only_some_reasons=None, indirect_crl=True,
                                    only_contains_attribute_certs=False)
case("crl_indirect_names_ca", lf, [ica, crl_issuer], [root],
     [CRL(crl_issuer, [lf], extensions=[(idp, True)], entry_issuer=ica)], ("crl_check", "extended_crl"),
     expect="revoked")

# ---- CRLs as CAs publish them: partitions by distribution point ----
def uri(text):
    return x509.UniformResourceIdentifier(text)


def idp_of(full=None, relative=None, reasons=None, indirect=False):
    return [(x509.IssuingDistributionPoint(full_name=full, relative_name=relative, only_contains_user_certs=False,
                                           only_contains_ca_certs=False, only_some_reasons=reasons,
                                           indirect_crl=indirect, only_contains_attribute_certs=False), True)]


def point(full=None, relative=None, reasons=None, crl_issuer=None):
    return x509.DistributionPoint(full_name=full, relative_name=relative, reasons=reasons, crl_issuer=crl_issuer)


PART_A, PART_B, PART_A2 = "http://crl.example/a.crl", "http://crl.example/b.crl", "ldap://crl.example/a"
lf = leaf(points=[point([uri(PART_A)])])
case("part_own_present", lf, [ica], [root], [CRL(ica, extensions=idp_of([uri(PART_A)]))],
     ("crl_check", "extended_crl"))
case("part_own_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], extensions=idp_of([uri(PART_A)]))],
     ("crl_check", "extended_crl"), expect="revoked")
case("part_only_other_present", lf, [ica], [root], [CRL(ica, extensions=idp_of([uri(PART_B)]))],
     ("crl_check", "extended_crl"), expect="unknown")
case("part_only_other_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], extensions=idp_of([uri(PART_B)]))],
     ("crl_check", "extended_crl"), expect="unknown")
case("part_both_present", lf, [ica], [root],
     [CRL(ica, [lf], extensions=idp_of([uri(PART_B)]), number=2), CRL(ica, extensions=idp_of([uri(PART_A)]))],
     ("crl_check", "extended_crl"))
case("part_without_points_in_leaf", leaf(), [ica], [root], [CRL(ica, extensions=idp_of([uri(PART_A)]))],
     ("crl_check", "extended_crl"), expect="unknown")
lf = leaf(points=[point([uri(PART_A), uri(PART_A2)])])
case("part_two_names", lf, [ica], [root], [CRL(ica, extensions=idp_of([uri(PART_A2)]))],
     ("crl_check", "extended_crl"))
lf = leaf(points=[point([uri(PART_B)]), point([uri(PART_A)])])
case("part_two_points", lf, [ica], [root], [CRL(ica, extensions=idp_of([uri(PART_A)]))],
     ("crl_check", "extended_crl"))
case("part_two_points_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], extensions=idp_of([uri(PART_A)]))],
     ("crl_check", "extended_crl"), expect="revoked")
rdn = x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COMMON_NAME, "Partition 1")])
full_dn = x509.DirectoryName(x509.Name(list(ica.subject.rdns) + [rdn]))
lf = leaf(points=[point(relative=rdn)])
case("part_relative_both", lf, [ica], [root], [CRL(ica, extensions=idp_of(relative=rdn))],
     ("crl_check", "extended_crl"))
case("part_relative_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], extensions=idp_of(relative=rdn))],
     ("crl_check", "extended_crl"), expect="revoked")
case("part_relative_against_full", lf, [ica], [root], [CRL(ica, extensions=idp_of([full_dn]))],
     ("crl_check", "extended_crl"))
lf = leaf(points=[point([full_dn])])
case("part_full_against_relative", lf, [ica], [root], [CRL(ica, extensions=idp_of(relative=rdn))],
     ("crl_check", "extended_crl"))

# ---- reason partitions ----
F = x509.ReasonFlags
SOME = frozenset([F.key_compromise, F.ca_compromise])
REST = frozenset([F.affiliation_changed, F.superseded, F.cessation_of_operation, F.certificate_hold,
                  F.privilege_withdrawn, F.aa_compromise])
lf = leaf()
case("reasons_together_all", lf, [ica], [root],
     [CRL(ica, extensions=idp_of(reasons=SOME)), CRL(ica, extensions=idp_of(reasons=REST), number=2)],
     ("crl_check", "extended_crl"))
case("reasons_one_part_only", lf, [ica], [root], [CRL(ica, extensions=idp_of(reasons=SOME))],
     ("crl_check", "extended_crl"), expect="unknown")
case("reasons_part_lists_leaf", lf, [ica], [root],
     [CRL(ica, extensions=idp_of(reasons=SOME)), CRL(ica, [lf], extensions=idp_of(reasons=REST), number=2)],
     ("crl_check", "extended_crl"), expect="revoked")

# ---- indirect CRLs of an authority the leaf names ----
authority = Cert("Revocation CRL Authority", "crl authority", root)
by_authority = [point(crl_issuer=[x509.DirectoryName(authority.subject)])]
lf = leaf(points=by_authority)
other = leaf(label="other leaf")
ca_name = [x509.DirectoryName(ica.subject)]
case("indirect_inherited_issuer", lf, [ica, authority], [root],
     [CRL(authority, entries=[(other, ca_name), (lf, None)], extensions=idp_of(indirect=True))],
     ("crl_check", "extended_crl"), expect="revoked")
case("indirect_uri_and_directory", lf, [ica, authority], [root],
     [CRL(authority, entries=[(lf, [uri("http://ca.example/"), ca_name[0]])], extensions=idp_of(indirect=True))],
     ("crl_check", "extended_crl"), expect="revoked")
case("indirect_leaf_unlisted", lf, [ica, authority], [root],
     [CRL(authority, entries=[(other, [x509.DirectoryName(root.subject)])], extensions=idp_of(indirect=True))],
     ("crl_check", "extended_crl"))
case("indirect_flag_missing", lf, [ica, authority], [root], [CRL(authority, entries=[(lf, ca_name)])],
     ("crl_check", "extended_crl"), expect="unknown")
# The authority's indirect CRL of one partition lists the leaf under its
# CA, but the leaf names no CRL issuer for that point, names another point,
# or names none: the CRL does not cover it (RFC 5280 section 6.3.3 (b)),
# yet it lists it, so the status is unknown, never good.
for label, points in (("same_point", [point([uri(PART_A)])]), ("other_point", [point([uri(PART_B)])]),
                      ("no_points", None)):
    lf = leaf(points=points)
    case("indirect_partition_lists_leaf_" + label, lf, [ica, authority], [root],
         [CRL(authority, entries=[(lf, ca_name)], extensions=idp_of([uri(PART_A)], indirect=True))],
         ("crl_check", "extended_crl"), expect="unknown")
# A certificate without distribution points is judged as if its issuer's
# name were its one point (RFC 5280 section 6.3.3): its CA's CRL whose
# issuingDistributionPoint names the CA covers it.
lf = leaf()
case("issuer_named_point_lists_leaf", lf, [ica], [root],
     [CRL(ica, [lf], extensions=idp_of([x509.DirectoryName(ica.subject)]))], ("crl_check", "extended_crl"),
     expect="revoked")
# The CA's own indirect CRL lists the leaf's serial under another CA.
lf = leaf()
case("own_indirect_other_issuer", lf, [ica], [root],
     [CRL(ica, entries=[(lf, [x509.DirectoryName(root.subject)])], extensions=idp_of(indirect=True))],
     ("crl_check", "extended_crl"), expect="unknown",
     differs="an indirect CRL calls good only the certificates that name its issuer in a distribution point")

# ---- refused CRLs beside usable ones, in both orders ----
lf = leaf()
newer_flipped = CRL(ica, [lf], age=1, number=2, flip=True)
older_valid = CRL(ica, age=3, number=1)
forged_time = ("a CRL whose signature fails cannot say when it was made, so it never outranks a usable CRL "
               "(RFC 5280 section 6.3.3 (f)); OpenSSL takes the newest CRL before checking its signature")
case("bad_signature_then_valid", lf, [ica], [root], [newer_flipped, older_valid], ("crl_check",),
     differs=forged_time)
case("valid_then_bad_signature", lf, [ica], [root], [older_valid, newer_flipped], ("crl_check",),
     differs=forged_time)
older_pss = CRL(ica, [lf], age=3, number=1, pss=True)
newer_valid = CRL(ica, age=1, number=2)
case("older_pss_then_newer_valid", lf, [ica], [root], [older_pss, newer_valid], ("crl_check",))
case("newer_valid_then_older_pss", lf, [ica], [root], [newer_valid, older_pss], ("crl_check",))
newer_pss = CRL(ica, [lf], age=1, number=2, pss=True)
case("newer_pss_beside_older_valid", lf, [ica], [root], [older_valid, newer_pss], ("crl_check",),
     expect="unknown")

# ---- a newer CRL of the same issuer and scope drops the entry ----
# Whatever the order they arrive in, and whether they are checked together
# or one at a time, the newer decides; beside a CRL of another scope the
# older one still does.
lf = leaf(points=[point([uri(PART_A)])])
case("part_newer_drops_leaf", lf, [ica], [root],
     [CRL(ica, [lf], extensions=idp_of([uri(PART_A)]), age=5, number=1),
      CRL(ica, extensions=idp_of([uri(PART_A)]), age=1, number=2)], ("crl_check", "extended_crl"))
lf = leaf()
case("complete_older_lists_beside_newer_reasons", lf, [ica], [root],
     [CRL(ica, [lf], age=5, number=1), CRL(ica, extensions=idp_of(reasons=SOME), age=1, number=2)],
     ("crl_check", "extended_crl"), expect="revoked")
lf = leaf(points=by_authority)
case("indirect_newer_drops_leaf", lf, [ica, authority], [root],
     [CRL(authority, entries=[(lf, ca_name)], extensions=idp_of(indirect=True), age=5, number=1),
      CRL(authority, entries=[(other, ca_name)], extensions=idp_of(indirect=True), age=1, number=2)],
     ("crl_check", "extended_crl"))
# A stale CRL (its nextUpdate passed) that lists the leaf beside a fresh,
# newer one that does not.
lf = leaf()
case("stale_older_beside_fresh", lf, [ica], [root],
     [CRL(ica, age=3, number=2), CRL(ica, [lf], age=40, number=1, next_update=-10)], ("crl_check",))

# ==== the key database's rows: a CRL replaces an older one of its issuer
# and scope, and so lifts its marks, only when it could itself decide; a
# delta's entries mark; a certificate without distribution points is
# covered by a CRL whose point is its issuer's name. The database knows no
# "unknown": where the chain checks cannot tell, it keeps the older CRL's
# mark (the test names these rows). RFC 5280 sections 5.2, 5.3 and 6.3.3:
# a newer CRL with an unknown critical CRL or entry extension, or
# certificateIssuer entries without indirectCRL, must not be used; one not
# yet issued or past its nextUpdate cannot tell; either way the status is
# undetermined, while the older CRL still says revoked. The certificate
# without distribution points and the three successive CRLs are revoked. ====
UNKNOWN_OID = x509.ObjectIdentifier("1.3.6.1.4.1.55555.1")


def unknown_critical():
    return [(x509.UnrecognizedExtension(UNKNOWN_OID, b"\x05\x00"), True)]


lf = leaf()
kd_other = leaf(label="keydb other leaf")
kd_older = CRL(ica, [lf], age=5, number=1)
case("keydb_newer_unknown_critical", lf, [ica], [root],
     [kd_older, CRL(ica, age=1, number=2, extensions=unknown_critical())], ("crl_check",), expect="unknown")
case("keydb_newer_entry_unknown_critical", lf, [ica], [root],
     [kd_older, CRL(ica, [lf], age=1, number=2, entry_extensions=unknown_critical())], ("crl_check",),
     expect="unknown")
case("keydb_newer_issuer_entries_not_indirect", lf, [ica], [root],
     [kd_older, CRL(ica, entries=[(kd_other, [x509.DirectoryName(ica.subject)])], age=1, number=2)],
     ("crl_check",), expect="unknown",
     differs="certificateIssuer entries outside an indirect CRL make it unusable (RFC 5280 section 5.3.3), and "
             "as the newest it leaves the status unknown; OpenSSL reads the CRL's other entries")
case("keydb_newer_not_yet_issued", lf, [ica], [root], [kd_older, CRL(ica, age=-2, number=2)], ("crl_check",),
     expect="unknown")
case("keydb_newer_long_expired", lf, [ica], [root],
     [CRL(ica, [lf], age=60, number=1), CRL(ica, age=30, number=2, next_update=-10)], ("crl_check",),
     expect="unknown")
lf = leaf(points=[point([uri(PART_A)])])
case("keydb_part_newer_unknown_critical", lf, [ica], [root],
     [CRL(ica, [lf], extensions=idp_of([uri(PART_A)]), age=5, number=1),
      CRL(ica, extensions=idp_of([uri(PART_A)]) + unknown_critical(), age=1, number=2)],
     ("crl_check", "extended_crl"), expect="unknown")
lf = leaf(points=by_authority)
case("keydb_indirect_newer_unknown_critical", lf, [ica, authority], [root],
     [CRL(authority, entries=[(lf, ca_name)], extensions=idp_of(indirect=True), age=5, number=1),
      CRL(authority, entries=[(kd_other, ca_name)], extensions=idp_of(indirect=True) + unknown_critical(), age=1,
          number=2)], ("crl_check", "extended_crl"), expect="unknown")
# A delta's entry that takes the leaf off its base marks nothing, and lifts
# nothing its base set.
lf = leaf()
remove = [(x509.CRLReason(x509.ReasonFlags.remove_from_crl), False)]
delta_of_1 = [(x509.DeltaCRLIndicator(1), True)]
case("keydb_delta_removes_unlisted", lf, [ica], [root],
     [CRL(ica, number=1, age=2), CRL(ica, [lf], number=2, extensions=delta_of_1, entry_extensions=remove)],
     ("crl_check", "use_deltas"), expect="unknown",
     differs="a delta CRL is never applied, so it leaves the status unknown (OpenSSL with -use_deltas: the "
             "base calls the leaf good)")
case("keydb_delta_removes_base_entry", lf, [ica], [root],
     [CRL(ica, [lf], number=1, age=2), CRL(ica, [lf], number=2, extensions=delta_of_1, entry_extensions=remove)],
     ("crl_check", "use_deltas"), expect="revoked",
     differs="a delta CRL is never applied, so the base that lists the leaf decides (OpenSSL with -use_deltas "
             "applies the delta's removeFromCRL)")
# Listed, dropped, listed again: the newest decides.
lf = leaf()
case("keydb_listed_dropped_listed", lf, [ica], [root],
     [CRL(ica, [lf], age=5, number=1), CRL(ica, age=3, number=2), CRL(ica, [lf], age=1, number=3)], ("crl_check",),
     expect="revoked")
# The newer CRL writes its issuer's name as a PrintableString, the CA's
# subject is a UTF8String: one name all the same, so it replaces the older
# one that listed the leaf.
lf = leaf()
printable_ca = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Revocation CA", _type=_ASN1Type.PrintableString)])
case("keydb_newer_issuer_printable", lf, [ica], [root],
     [CRL(ica, [lf], age=5, number=1), CRL(ica, age=1, number=2, issuer_name=printable_ca)], ("crl_check",))
# ==== end of the key database's rows ====

# ---- a CRL file with octets after the CRL, and one written as PEM ----
lf = leaf()
case("crl_trailing_newline_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], suffix=b"\n")], ("crl_check",),
     expect="der")
case("crl_trailing_zero_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], suffix=b"\x00")], ("crl_check",),
     expect="der")
case("crl_pem_lists_leaf", lf, [ica], [root], [CRL(ica, [lf], as_pem=True)], ("crl_check",), expect="der")

# ---- path search ----
# 30 CAs, each cross-certified by the next three; one of them also
# certified by the root, last in the list.
mesh = [Cert("Mesh CA %02d" % i, "mesh %d" % i, root) for i in range(30)]
cross = [Cert("Mesh CA %02d" % i, "mesh %d" % i, mesh[(i + k) % 30]) for i in range(30) for k in (1, 2, 3)]
direct = Cert("Mesh CA 05", "mesh 5", root)
case("mesh_direct_route", leaf(direct, "mesh leaf"), cross + [direct], [root])
# A self-issued link: the root's new key certified by its old one.
link_old = Cert("Link Root", "link A")
link = Cert("Link Root", "link B", issuer_name=link_old.subject, issuer_key=link_old.key)
link_ca = Cert("Link CA", "link ca", link)
case("self_issued_rollover_link", leaf(link_ca, "link leaf"), [link_ca, link], [link_old])

open(os.path.join(HERE, "cases.txt"), "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
shutil.rmtree(WORK)
