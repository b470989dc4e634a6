#!/usr/bin/env python3
"""Rebuilds the certification path table and records beside each case the
verdict of `openssl verify -x509_strict` (with -crl_check, -crl_check_all,
-policy_check, -explicit_policy, -purpose or -partial_chain where a case
needs them). Run from this folder: python3 make_paths.py

Certificates and CRLs are made with Python's cryptography (Debian's
python3-cryptography); extensions it has no class for are written as DER.
Each case is a folder under cases/ holding DER files; cases.txt has one line
per case:

  name|target|untrusted|trusted|crls|options|openssl|message|expect|differs

untrusted, trusted and crls are space-separated file names (or -);
options are comma-separated (crl_check, crl_check_all, policy_check,
explicit_policy, purpose=serverAuth|clientAuth, partial_chain, lax: without
-x509_strict); policy_check runs OpenSSL with -policy anyPolicy, RFC 5280's
initial policy set;
openssl is "ok" or OpenSSL's error number; expect is what our verifiers give
("ok" or the kind of refusal); differs is empty when our verdict and
OpenSSL's agree, otherwise why they may not."""
import datetime
import ipaddress
import os
import shutil
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, ObjectIdentifier

ANY = "2.5.29.32.0"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from fixture_tools import END, NOW, START, UTC, case_files, oid_octets, openssl_verdict, pem_file as write_pem  # noqa: E402
WORK = tempfile.mkdtemp()

_keys = {}


def key(name, kind="rsa"):
    if name not in _keys:
        _keys[name] = (ec.generate_private_key(ec.SECP256R1()) if kind == "ec"
                       else rsa.generate_private_key(public_exponent=65537, key_size=2048))
    return _keys[name]


def name(*parts):
    """name("O=Good Org", "CN=leaf") -> x509.Name"""
    oids = {"CN": NameOID.COMMON_NAME, "O": NameOID.ORGANIZATION_NAME, "OU": NameOID.ORGANIZATIONAL_UNIT_NAME,
            "C": NameOID.COUNTRY_NAME, "E": NameOID.EMAIL_ADDRESS}
    return x509.Name([x509.NameAttribute(oids[p.split("=", 1)[0]], p.split("=", 1)[1]) for p in parts])


_serial = [0x1000]


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


def der_oid(dotted):
    return der(0x06, oid_octets(dotted))


def policy_mappings(pairs):
    return der(0x30, b"".join(der(0x30, der_oid(a) + der_oid(b)) for a, b in pairs))


class Cert:
    def __init__(self, subject, signer=None, key_name=None, ca=False, pathlen=None, ku=None, start=START,
                 end=END, extensions=(), aki=True, ski=True, kind="rsa", san=None, san_critical=False):
        """signer: the issuing Cert, or None for self-signed."""
        self.subject = subject
        self.key = key(key_name or str(subject), kind)
        issuer_name = signer.subject if signer else subject
        issuer_key = signer.key if signer else self.key
        _serial[0] += 1
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
             .public_key(self.key.public_key()).serial_number(_serial[0])
             .not_valid_before(start).not_valid_after(end))
        if ca:
            b = b.add_extension(x509.BasicConstraints(ca=True, path_length=pathlen), critical=True)
            usage = ku if ku is not None else {"key_cert_sign", "crl_sign"}
        else:
            b = b.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            usage = ku if ku is not None else {"digital_signature", "key_encipherment"}
        flags = {f: f in usage for f in ("digital_signature", "content_commitment", "key_encipherment",
                                         "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign")}
        b = b.add_extension(x509.KeyUsage(encipher_only=False, decipher_only=False, **flags), critical=True)
        if ski:
            b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()), critical=False)
        if aki:
            b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                                critical=False)
        if san:
            b = b.add_extension(x509.SubjectAlternativeName(san), critical=san_critical)
        for ext, critical in extensions:
            b = b.add_extension(ext, critical=critical)
        self.cert = b.sign(issuer_key, hashes.SHA256())
        self.der = self.cert.public_bytes(serialization.Encoding.DER)
        self.pem = self.cert.public_bytes(serialization.Encoding.PEM)


class CRL:
    def __init__(self, signer, revoked=(), this_update=None, next_update=None, extensions=(), entry_extensions=()):
        b = (x509.CertificateRevocationListBuilder().issuer_name(signer.subject)
             .last_update(this_update or NOW - datetime.timedelta(days=1))
             .next_update(next_update or NOW + datetime.timedelta(days=3650)))
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.key.public_key()),
                            critical=False)
        b = b.add_extension(x509.CRLNumber(1), critical=False)
        for ext, critical in extensions:
            b = b.add_extension(ext, critical=critical)
        for c in revoked:
            r = (x509.RevokedCertificateBuilder().serial_number(c.cert.serial_number)
                 .revocation_date(NOW - datetime.timedelta(days=2)))
            for ext, critical in entry_extensions:
                r = r.add_extension(ext, critical=critical)
            b = b.add_revoked_certificate(r.build())
        self.crl = b.sign(signer.key, hashes.SHA256())
        self.der = self.crl.public_bytes(serialization.Encoding.DER)
        self.pem = self.crl.public_bytes(serialization.Encoding.PEM)


lines = []
if os.path.isdir(os.path.join(HERE, "cases")):
    shutil.rmtree(os.path.join(HERE, "cases"))


def case(case_name, target, untrusted=(), trusted=(), crls=(), options=(), expect="ok", differs=""):
    target_file, untrusted_files, trusted_files, crl_files = case_files(
        os.path.join(HERE, "cases", case_name), target, untrusted, trusted, crls)

    def pem_file(stem, objs):
        return write_pem(os.path.join(WORK, stem), objs)

    args = ["openssl", "verify", "-x509_strict"]
    if "lax" in options:
        args = ["openssl", "verify"]
    args += ["-CAfile", pem_file("trusted.pem", trusted)]
    if untrusted:
        args += ["-untrusted", pem_file("untrusted.pem", untrusted)]
    if crls:
        args += ["-CRLfile", pem_file("crls.pem", crls)]
    for o in options:
        if o in ("crl_check", "crl_check_all", "explicit_policy", "partial_chain"):
            args.append("-" + o)
        elif o == "policy_check":
            # RFC 5280's user-initial-policy-set is any-policy; OpenSSL's
            # is empty unless given.
            args += ["-policy_check", "-policy", ANY]
        elif o.startswith("purpose="):
            args += ["-purpose", {"serverAuth": "sslserver", "clientAuth": "sslclient"}[o.split("=")[1]]]
    args.append(pem_file("target.pem", [target]))
    verdict, message = openssl_verdict(args)
    lines.append("|".join([case_name, target_file, " ".join(untrusted_files) or "-", " ".join(trusted_files) or "-",
                           " ".join(crl_files) or "-", ",".join(options) or "-", verdict, message, expect, differs]))


# ---- a plain chain: root -> intermediate -> leaf ----
root = Cert(name("CN=Path Root"), ca=True)
ica = Cert(name("CN=Path CA"), root, ca=True)


def leaf(subject=None, signer=None, **kw):
    return Cert(subject if subject is not None else name("CN=leaf"), signer or ica, key_name="leaf", **kw)


case("plain", leaf(), [ica], [root])


# ---- name constraints, one CA per form, a conforming and a violating leaf ----
def nc(permitted=None, excluded=None):
    return [(x509.NameConstraints(permitted_subtrees=permitted, excluded_subtrees=excluded), True)]


def constrained(label, permitted=None, excluded=None):
    return Cert(name("CN=NC " + label), root, ca=True, extensions=nc(permitted, excluded))


c = constrained("dns", [x509.DNSName("example.com")])
case("nc_dns_ok", leaf(signer=c, san=[x509.DNSName("www.example.com")]), [c], [root])
case("nc_dns_bad", leaf(signer=c, san=[x509.DNSName("www.example.org")]), [c], [root], expect="name")
c = constrained("dns excluded", None, [x509.DNSName("bad.example.com")])
case("nc_dns_excluded_ok", leaf(signer=c, san=[x509.DNSName("good.example.com")]), [c], [root])
case("nc_dns_excluded_bad", leaf(signer=c, san=[x509.DNSName("x.bad.example.com")]), [c], [root], expect="name")
c = constrained("email", [x509.RFC822Name("example.com")])
case("nc_email_ok", leaf(signer=c, san=[x509.RFC822Name("alice@example.com")]), [c], [root])
case("nc_email_bad", leaf(signer=c, san=[x509.RFC822Name("alice@example.org")]), [c], [root], expect="name")
case("nc_email_subject_bad", leaf(name("CN=alice", "E=alice@example.org"), signer=c), [c], [root], expect="name")
case("nc_email_subject_ok", leaf(name("CN=alice", "E=alice@example.com"), signer=c), [c], [root])
c = constrained("dirname", [x509.DirectoryName(name("O=Good Org"))])
case("nc_dirname_ok", leaf(name("O=Good Org", "CN=leaf"), signer=c), [c], [root])
case("nc_dirname_bad", leaf(name("O=Bad Org", "CN=leaf"), signer=c), [c], [root], expect="name")
c = constrained("ip", [x509.IPAddress(ipaddress.ip_network("192.168.0.0/16"))])
case("nc_ip_ok", leaf(signer=c, san=[x509.IPAddress(ipaddress.ip_address("192.168.1.5"))]), [c], [root])
case("nc_ip_bad", leaf(signer=c, san=[x509.IPAddress(ipaddress.ip_address("10.0.0.1"))]), [c], [root],
     expect="name")
c = constrained("uri", [x509.UniformResourceIdentifier(".example.com")])
case("nc_uri_ok", leaf(signer=c, san=[x509.UniformResourceIdentifier("https://www.example.com/a")]), [c], [root])
case("nc_uri_bad", leaf(signer=c, san=[x509.UniformResourceIdentifier("https://www.example.org/a")]), [c],
     [root], expect="name")
c = constrained("rid", [x509.RegisteredID(ObjectIdentifier("1.3.6.1.4.1.99999.1"))])
case("nc_unchecked_form", leaf(signer=c, san=[x509.DNSName("www.example.com")]), [c], [root], expect="name",
     differs="a critical constraint of a form we do not check refuses the path; OpenSSL only refuses a "
             "certificate that carries a name of that form")
# The root's constraints bind the whole path, an intermediate's too.
croot = Cert(name("CN=NC Root"), ca=True, extensions=nc([x509.DNSName("example.com")]))
cica = Cert(name("CN=NC Mid"), croot, ca=True)
case("nc_from_root_bad", leaf(signer=cica, san=[x509.DNSName("www.example.org")]), [cica], [croot],
     expect="name")

# ---- path building ----
old_root = Cert(name("CN=Rollover Root"), key_name="rollover old", ca=True)
new_root = Cert(name("CN=Rollover Root"), key_name="rollover new", ca=True)
rica = Cert(name("CN=Rollover CA"), new_root, ca=True)
case("rollover_two_root_keys", leaf(signer=rica), [rica], [old_root, new_root])
expired_ica = Cert(name("CN=Path CA"), root, ca=True, start=datetime.datetime(2001, 1, 1, tzinfo=UTC),
                   end=datetime.datetime(2010, 1, 1, tzinfo=UTC))
case("reissued_intermediate", leaf(), [expired_ica, ica], [root])
other_root = Cert(name("CN=Other Root"), ca=True)
xica = Cert(name("CN=Cross CA"), other_root, ca=True)
cross = Cert(name("CN=Other Root"), root, key_name=str(name("CN=Other Root")), ca=True)
case("cross_certificate", leaf(signer=xica), [xica, cross], [root])
case("cross_certificate_beside_its_root", leaf(signer=xica), [xica, other_root, cross], [root],
     differs="the search leaves the untrusted self-signed root for the cross-certificate; OpenSSL stops at the "
             "root it meets first")
loop_a = Cert(name("CN=Loop A"), ca=True)  # placeholder key holder
loop_b = Cert(name("CN=Loop B"), loop_a, ca=True)
loop_a2 = Cert(name("CN=Loop A"), loop_b, key_name=str(name("CN=Loop A")), ca=True)
case("loop", leaf(signer=loop_b), [loop_b, loop_a2], [root], expect="notfound")
case("duplicates", leaf(), [ica, ica, ica], [root, root])
# Two intermediates of one name and no key identifiers: the first candidate
# has the wrong key.
wrong_ica = Cert(name("CN=Twin CA"), root, key_name="twin wrong", ca=True, ski=False)
right_ica = Cert(name("CN=Twin CA"), root, key_name="twin right", ca=True, ski=False)
case("second_candidate", leaf(signer=right_ica, aki=False), [wrong_ica, right_ica], [root], options=("lax",),
     differs="every candidate issuer is tried; OpenSSL takes the first one of the name when no key identifier "
             "tells them apart")
# A trusted certificate ends the path, self-signed or not.
selfsigned = Cert(name("CN=Self Signed"), ca=True)
case("trusted_self_signed_target", selfsigned, [], [selfsigned])
case("trusted_intermediate", leaf(), [], [ica], options=("partial_chain",))
case("untrusted_root_only", leaf(), [ica, root], [other_root], expect="mismatch")

# ---- revocation ----
case("crl_good", leaf(), [ica], [root], [CRL(ica)], ("crl_check",))
lf = leaf()
case("crl_revoked", lf, [ica], [root], [CRL(ica, [lf])], ("crl_check",), expect="revoked")
unknown_ext = x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.99999.9"), b"\x05\x00")
lf = leaf()
case("crl_unknown_critical_revoked", lf, [ica], [root], [CRL(ica, [lf], extensions=[(unknown_ext, True)])],
     ("crl_check",), expect="unknown")
case("crl_unknown_critical", leaf(), [ica], [root], [CRL(ica, extensions=[(unknown_ext, True)])],
     ("crl_check",), expect="unknown")
case("crl_unknown_noncritical", leaf(), [ica], [root], [CRL(ica, extensions=[(unknown_ext, False)])],
     ("crl_check",))
lf = leaf()
case("crl_entry_unknown_critical", lf, [ica], [root], [CRL(ica, [lf], entry_extensions=[(unknown_ext, True)])],
     ("crl_check",), expect="unknown")
case("crl_delta", leaf(), [ica], [root], [CRL(ica, extensions=[(x509.DeltaCRLIndicator(1), True)])],
     ("crl_check",), expect="unknown",
     differs="a delta CRL without its base CRL cannot tell; OpenSSL without -use_deltas takes it as complete")
idp = x509.IssuingDistributionPoint(full_name=None, relative_name=None, only_contains_user_certs=False,
                                    only_contains_ca_certs=False, only_some_reasons=None, indirect_crl=True,
                                    only_contains_attribute_certs=False)
case("crl_indirect", leaf(), [ica], [root], [CRL(ica, extensions=[(idp, True)])], ("crl_check",),
     expect="unknown")
case("crl_expired", leaf(), [ica], [root],
     [CRL(ica, this_update=NOW - datetime.timedelta(days=30), next_update=NOW - datetime.timedelta(days=1))],
     ("crl_check",), expect="unknown")
case("crl_not_yet_issued", leaf(), [ica], [root],
     [CRL(ica, this_update=NOW + datetime.timedelta(days=30), next_update=NOW + datetime.timedelta(days=60))],
     ("crl_check",), expect="unknown")
nocrlsign = Cert(name("CN=No CRLSign CA"), root, ca=True, ku={"key_cert_sign"})
case("crl_signer_without_crlsign", leaf(signer=nocrlsign), [nocrlsign], [root], [CRL(nocrlsign)],
     ("crl_check",), expect="unknown")
case("crl_all_intermediate_revoked", leaf(), [ica], [root], [CRL(ica), CRL(root, [ica])], ("crl_check_all",),
     expect="revoked")

# ---- times ----
case("time_1950_to_2050", leaf(start=datetime.datetime(1950, 1, 1, tzinfo=UTC),
                               end=datetime.datetime(2050, 1, 1, tzinfo=UTC)), [ica], [root])
case("time_1950_to_9999", leaf(start=datetime.datetime(1950, 1, 1, tzinfo=UTC),
                               end=datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC)), [ica], [root])
case("time_1950_to_1960", leaf(start=datetime.datetime(1950, 1, 1, tzinfo=UTC),
                               end=datetime.datetime(1960, 1, 1, tzinfo=UTC)), [ica], [root], expect="expired")
case("time_from_2050", leaf(start=datetime.datetime(2050, 1, 1, tzinfo=UTC),
                            end=datetime.datetime(2060, 1, 1, tzinfo=UTC)), [ica], [root], expect="notyetvalid")


# ---- policies ----
def policies(*oids, critical=True):
    return (x509.CertificatePolicies([x509.PolicyInformation(ObjectIdentifier(o), None) for o in oids]), critical)


P1, P2 = "1.3.6.1.4.1.99999.2.1", "1.3.6.1.4.1.99999.2.2"
require = (x509.PolicyConstraints(require_explicit_policy=0, inhibit_policy_mapping=None), True)
pica = Cert(name("CN=Policy CA"), root, ca=True, extensions=[policies(P1)])
case("policy_critical", leaf(signer=pica, extensions=[policies(P1)]), [pica], [root], options=("policy_check",))
rica = Cert(name("CN=Policy Required CA"), root, ca=True, extensions=[policies(P1), require])
case("policy_required_present", leaf(signer=rica, extensions=[policies(P1)]), [rica], [root],
     options=("policy_check",))
case("policy_required_absent", leaf(signer=rica), [rica], [root], options=("policy_check",), expect="policy")
case("policy_required_other", leaf(signer=rica, extensions=[policies(P2)]), [rica], [root],
     options=("policy_check",), expect="policy")
aica = Cert(name("CN=Policy Any CA"), root, ca=True,
            extensions=[policies(ANY), require, (x509.InhibitAnyPolicy(0), True)])
case("policy_inhibit_any", leaf(signer=aica, extensions=[policies(ANY)]), [aica], [root],
     options=("policy_check",), expect="policy")
mica = Cert(name("CN=Policy Mapping CA"), root, ca=True,
            extensions=[policies(P1), require,
                        (x509.UnrecognizedExtension(ObjectIdentifier("2.5.29.33"), policy_mappings([(P1, P2)])),
                         True)])
case("policy_mapped", leaf(signer=mica, extensions=[policies(P2)]), [mica], [root], options=("policy_check",))
case("policy_mapped_unmapped", leaf(signer=mica, extensions=[policies(P1)]), [mica], [root],
     options=("policy_check",), expect="policy")
case("policy_explicit_by_caller_absent", leaf(), [ica], [root], options=("policy_check", "explicit_policy"),
     expect="policy")
case("policy_explicit_by_caller_present", leaf(signer=pica, extensions=[policies(P1)]), [pica], [root],
     options=("policy_check", "explicit_policy"))

# ---- extended key usage ----
server = (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), True)
client = (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), True)
case("eku_critical_no_purpose", leaf(extensions=[server]), [ica], [root])
case("eku_purpose_allowed", leaf(extensions=[server]), [ica], [root], options=("purpose=serverAuth",))
case("eku_purpose_refused", leaf(extensions=[client]), [ica], [root], options=("purpose=serverAuth",),
     expect="purpose")

# ---- subjectAltName with an empty subject ----
case("empty_subject_critical_san", leaf(x509.Name([]), san=[x509.DNSName("leaf.example.com")], san_critical=True),
     [ica], [root])

# ---- algorithms the key database lacks ----
eca = Cert(name("CN=EC CA"), root, ca=True, kind="ec")
case("ecdsa_issuer", leaf(signer=eca), [eca], [root], expect="unsupported",
     differs="ECDSA signatures are not verified here")

open(os.path.join(HERE, "cases.txt"), "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
shutil.rmtree(WORK)
