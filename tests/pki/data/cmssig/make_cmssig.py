#!/usr/bin/env python3
"""Rebuilds the table of signed messages whose signer info names another
algorithm than the one that signed. Run from this folder: python3 make_cmssig.py

An RSA signer and a DSA signer (self-signed certificates OpenSSL makes)
sign one message with `openssl cms -sign` (with signed attributes and
with -noattr) and `openssl smime -sign`, over SHA-256. Each case takes one
of these and rewrites, in the signer info, the signature algorithm
(digestEncryptionAlgorithm) or the digest algorithm (also in the
SignedData's list of digests), so that only the labels differ from a good
message. OpenSSL's verdict: `openssl cms -verify -noverify` (the signature
alone; the certificate path is not asked).

cases.txt: name|signer|message|peer|expect|differs
  signer    the signer's certificate (DER)
  peer      OpenSSL's "ok" or "fail"
  expect    valid or invalid
  differs   empty where OpenSSL's verdict is ours, otherwise why not
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from fixture_tools import oid_octets, read, write  # noqa: E402

WORK = tempfile.mkdtemp()
ROWS = []


NULL = [0x05, b""]
RSA = "1.2.840.113549.1.1.1"
SHA1_RSA = "1.2.840.113549.1.1.5"
SHA256_RSA = "1.2.840.113549.1.1.11"
SHA512_RSA = "1.2.840.113549.1.1.13"
PSS = "1.2.840.113549.1.1.10"
ID_DSA = "1.2.840.10040.4.1"
DSA_SHA1 = "1.2.840.10040.4.3"
OIW_DSA_SHA1 = "1.3.14.3.2.27"
DSA_SHA224 = "2.16.840.1.101.3.4.3.1"
DSA_SHA256 = "2.16.840.1.101.3.4.3.2"
ECDSA_SHA256 = "1.2.840.10045.4.3.2"
SHA1 = "1.3.14.3.2.26"
SHA224 = "2.16.840.1.101.3.4.2.4"
SHA512 = "2.16.840.1.101.3.4.2.3"
# The RSA family is written with NULL parameters, the others without.
WITH_NULL = {RSA, SHA1_RSA, SHA256_RSA, SHA512_RSA}


def algorithm(text):
    return [0x30, [[0x06, oid_octets(text)]] + ([NULL] if text in WITH_NULL else [])]


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, cwd=WORK, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def signed_data(tree):
    """The SignedData SEQUENCE of a ContentInfo tree."""
    return tree[1][1][1][0]


def relabel(der, signature=None, digest=None):
    """The message with its (first) signer info's signature algorithm and
    digest algorithm replaced; a digest also in the SignedData's list."""
    tree, _ = read(der)
    sd = signed_data(tree)
    info = sd[1][-1][1][0]
    fields = info[1]
    if digest is not None:
        sd[1][1] = [0x31, [algorithm(digest)]]
        fields[2] = algorithm(digest)
    if signature is not None:
        at = 4 if fields[3][0] == 0xA0 else 3
        fields[at] = algorithm(signature)
    return write(tree)


def verdict(name, signer):
    r = subprocess.run("openssl cms -verify -noverify -binary -inform DER -in %s -certfile %s -out /dev/null"
                       % (os.path.join(HERE, name), os.path.join(HERE, signer)),
                       shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return "ok" if r.returncode == 0 else "fail"


def case(name, signer, der, expect, differs=""):
    f = name + ".der"
    open(os.path.join(HERE, f), "wb").write(der)
    peer = verdict(f, signer)
    assert ((peer == "ok") == (expect == "valid")) != bool(differs), (name, peer)
    ROWS.append("|".join([name, signer, f, peer, expect, differs]))


def main():
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 10950 -subj /CN=RSASigner")
    sh("openssl dsaparam -out dsap.pem 2048")
    sh("openssl req -x509 -newkey dsa:dsap.pem -sha256 -nodes -keyout dsa.key -out dsa.pem -days 10950 "
       "-subj /CN=DSASigner")
    for k in ("rsa", "dsa"):
        sh("openssl x509 -in %s.pem -outform DER -out %s" % (k, os.path.join(HERE, "signer_%s.der" % k)))
    open(os.path.join(WORK, "m.txt"), "wb").write(b"a message signed once\n")
    made = {}
    for k in ("rsa", "dsa"):
        for form, cmd in (("attr", "cms -sign"), ("noattr", "cms -sign -noattr"), ("pkcs7", "smime -sign")):
            out = "%s_%s.der" % (k, form)
            sh("openssl %s -nodetach -binary -md sha256 -in m.txt -signer %s.pem -inkey %s.key -outform DER "
               "-out %s" % (cmd, k, k, out))
            made[k, form] = open(os.path.join(WORK, out), "rb").read()
    sh("openssl cms -sign -nodetach -binary -md sha256 -in m.txt -signer rsa.pem -inkey rsa.key "
       "-keyopt rsa_padding_mode:pss -outform DER -out pss.der")
    pss = open(os.path.join(WORK, "pss.der"), "rb").read()

    lenient = "OpenSSL reads only the key kind of an RSA label, not the digest it names"
    blind = "OpenSSL reads no signature algorithm of a DSA signer"
    for form in ("attr", "noattr", "pkcs7"):
        r, d = made["rsa", form], made["dsa", form]
        rs, ds = "signer_rsa.der", "signer_dsa.der"
        case("rsa_%s_good" % form, rs, r, "valid")
        case("dsa_%s_good" % form, ds, d, "valid")
        case("rsa_%s_labelled_rsa_encryption" % form, rs, relabel(r, RSA), "valid")
        case("rsa_%s_labelled_sha256_rsa" % form, rs, relabel(r, SHA256_RSA), "valid")
        case("rsa_%s_labelled_sha1_rsa" % form, rs, relabel(r, SHA1_RSA), "invalid", lenient)
        case("rsa_%s_labelled_dsa_sha256" % form, rs, relabel(r, DSA_SHA256), "invalid")
        case("rsa_%s_labelled_id_dsa" % form, rs, relabel(r, ID_DSA), "invalid")
        case("rsa_%s_labelled_ecdsa" % form, rs, relabel(r, ECDSA_SHA256), "invalid")
        case("rsa_%s_labelled_pss" % form, rs, relabel(r, PSS), "invalid")
        case("rsa_%s_digest_sha1" % form, rs, relabel(r, digest=SHA1), "invalid")
        case("rsa_%s_digest_sha512_label_too" % form, rs, relabel(r, SHA512_RSA, SHA512), "invalid")
        case("dsa_%s_labelled_id_dsa" % form, ds, relabel(d, ID_DSA), "valid")
        case("dsa_%s_labelled_dsa_sha1" % form, ds, relabel(d, DSA_SHA1), "invalid", blind)
        case("dsa_%s_labelled_oiw_dsa_sha1" % form, ds, relabel(d, OIW_DSA_SHA1), "invalid", blind)
        case("dsa_%s_labelled_rsa_encryption" % form, ds, relabel(d, RSA), "invalid", blind)
        case("dsa_%s_labelled_sha256_rsa" % form, ds, relabel(d, SHA256_RSA), "invalid", blind)
        case("dsa_%s_digest_sha224_label_too" % form, ds, relabel(d, DSA_SHA224, SHA224), "invalid")
    case("rsa_pss_signed", "signer_rsa.der", pss, "invalid", "RSASSA-PSS is not verified here")
    case("rsa_pss_signed_labelled_rsa_encryption", "signer_rsa.der", relabel(pss, RSA), "invalid")
    open(os.path.join(HERE, "cases.txt"), "w").write("\n".join(ROWS) + "\n")
    shutil.rmtree(WORK)


if __name__ == "__main__":
    main()
