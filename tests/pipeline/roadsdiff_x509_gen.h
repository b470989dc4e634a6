// The X.509 sets of the differential test of roads (roadsdiff_x509_test),
// made from a seed in process with libcrypto over the fixed RSA keys of
// tests/pipeline/data/x509roads/keys.pem: a seed makes the same
// certificates and CRLs octet for octet on every machine (fixed times,
// deterministic PKCS #1 v1.5 signatures).
//
// A set: a root; one or two CAs, each with two or three keys under its one
// name (certified by the root, or only through a self-issued link from
// another key of the CA), sometimes a key of the CA known only by a
// cross-certificate it made of another key (its own certificate absent),
// sometimes a separate CRL signer of the CA's name (certified by the root
// or by a key of the CA); leaves of every key (serial numbers unique under
// the CA's name), some with distribution points; the CA's CRLs, each signed
// by one of its keys or its CRL signer, complete or a partition, now and
// then a delta, now and then one whose authorityKeyIdentifier names another
// key of the CA than the one that signed it; now and then a pair of
// complete CRLs of one key, newer than its others, where the newer has
// lapsed or omits an entry of the older; a root CRL that may revoke a
// CA's certificate; and CRLs that also travel in an OpenPGP key block
// (packet 60) under a key of the CA, not always the one that signed them.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../pki/pki_libcrypto_callbacks.h"

namespace x509gen {

using Bytes = std::vector<std::uint8_t>;

// The fixed keys, read once.
class KeyPool {
public:
    static const KeyPool &get()
    {
        static const KeyPool pool(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/x509roads/keys.pem");
        return pool;
    }
    EVP_PKEY *key(std::size_t i) const { return keys_.at(i % keys_.size()); }
    std::size_t size() const { return keys_.size(); }
    ~KeyPool()
    {
        for (EVP_PKEY *k : keys_)
            EVP_PKEY_free(k);
    }

private:
    explicit KeyPool(const std::string &path)
    {
        std::FILE *f = std::fopen(path.c_str(), "r");
        if (f == nullptr)
            throw std::runtime_error("no key pool at " + path);
        while (EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr))
            keys_.push_back(k);
        std::fclose(f);
    }
    std::vector<EVP_PKEY *> keys_;
};

// The SHA-1 of a key's subjectPublicKey bits: its key identifier.
inline Bytes keyID(EVP_PKEY *key)
{
    X509_PUBKEY *pub = nullptr;
    X509_PUBKEY_set(&pub, key);
    const unsigned char *bits = nullptr;
    int length = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, pub);
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(bits, static_cast<std::size_t>(length), out.data());
    X509_PUBKEY_free(pub);
    return out;
}

inline X509_NAME *nameOf(const std::string &cn)
{
    X509_NAME *name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Roads Test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                               0);
    return name;
}

// 2020-01-01 and on: every certificate runs to 2049, every CRL is current
// to 2049.
constexpr std::time_t kStart = 1577836800;
constexpr std::time_t kEnd = 2524607999;
constexpr std::time_t kFirstCRL = 1735689600; // 2025-01-01

inline ASN1_OCTET_STRING *octets(const Bytes &b)
{
    ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, b.data(), static_cast<int>(b.size()));
    return s;
}

inline AUTHORITY_KEYID *authority(const Bytes &id)
{
    AUTHORITY_KEYID *a = AUTHORITY_KEYID_new();
    a->keyid = octets(id);
    return a;
}

inline GENERAL_NAMES *uriNames(const std::string &uri)
{
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME *n = GENERAL_NAME_new();
    ASN1_IA5STRING *text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, uri.data(), static_cast<int>(uri.size()));
    GENERAL_NAME_set0_value(n, GEN_URI, text);
    sk_GENERAL_NAME_push(names, n);
    return names;
}

template <typename T, typename F>
Bytes der(T *object, F i2d)
{
    const int n = i2d(object, nullptr);
    Bytes out(static_cast<std::size_t>(n > 0 ? n : 0));
    unsigned char *p = out.data();
    i2d(object, &p);
    return out;
}

using pkicb::tlv;

// Where the element at `at` of DER octets starts its contents, and where
// it ends (definite lengths only, as DER has them).
inline std::pair<std::size_t, std::size_t> element(const Bytes &d, std::size_t at)
{
    std::size_t n = d.at(at + 1), start = at + 2;
    if (n & 0x80) {
        const std::size_t octets = n & 0x7F;
        n = 0;
        for (std::size_t i = 0; i < octets; ++i)
            n = (n << 8) | d.at(start + i);
        start += octets;
    }
    return {start, start + n};
}

// How a certificate's or CRL's signature algorithm was relabelled: not at
// all; the label outside its signed part names another digest of the same kind of
// key (sha384WithRSAEncryption) than the one inside
// (sha256WithRSAEncryption), the signature made as the outer label says;
// or both labels name another kind of key (dsa-with-sha256) than the
// issuer's RSA key that signed it with SHA-256.
enum class Relabel { None, OuterDigest, OtherKeyKind };

// Signed DER (a certificate or a CRL: its signed part, an
// AlgorithmIdentifier, the signature) made again with the signed part's
// algorithm `inner`, the outer one `outer`, signed by `key` over `digest`
// (RSA PKCS #1 v1.5, so the same octets on every machine).
inline Bytes resigned(const Bytes &signedDER, const Bytes &inner, const Bytes &outer, EVP_PKEY *key,
                      const EVP_MD *digest)
{
    const auto [tbsStart, tbsEnd] = element(signedDER, element(signedDER, 0).first);
    // The signed part's signature field: its first SEQUENCE (after a
    // certificate's [0] version and serial number, a CRL's version).
    std::size_t at = tbsStart;
    while (signedDER.at(at) != 0x30)
        at = element(signedDER, at).second;
    Bytes tbs(signedDER.begin() + static_cast<std::ptrdiff_t>(tbsStart), signedDER.begin() + static_cast<std::ptrdiff_t>(at));
    tbs.insert(tbs.end(), inner.begin(), inner.end());
    tbs.insert(tbs.end(), signedDER.begin() + static_cast<std::ptrdiff_t>(element(signedDER, at).second),
               signedDER.begin() + static_cast<std::ptrdiff_t>(tbsEnd));
    tbs = tlv(0x30, tbs);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(md, nullptr, digest, nullptr, key);
    EVP_DigestSign(md, nullptr, &length, tbs.data(), tbs.size());
    Bytes signature(length + 1, 0); // (no unused bits)
    EVP_DigestSign(md, signature.data() + 1, &length, tbs.data(), tbs.size());
    EVP_MD_CTX_free(md);
    signature.resize(length + 1);
    Bytes out = tbs;
    out.insert(out.end(), outer.begin(), outer.end());
    const Bytes bits = tlv(0x03, signature);
    out.insert(out.end(), bits.begin(), bits.end());
    return tlv(0x30, out);
}

inline Bytes relabelled(const Bytes &signedDER, Relabel how, EVP_PKEY *key)
{
    // (DER AlgorithmIdentifiers: RSA ones with NULL parameters, DSA's
    // without.)
    const Bytes sha256RSA = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    const Bytes sha384RSA = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C, 0x05, 0x00};
    const Bytes dsaSHA256 = {0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02};
    switch (how) {
    case Relabel::OuterDigest:
        return resigned(signedDER, sha256RSA, sha384RSA, key, EVP_sha384());
    case Relabel::OtherKeyKind:
        return resigned(signedDER, dsaSHA256, dsaSHA256, key, EVP_sha256());
    case Relabel::None:
        break;
    }
    return signedDER;
}

// The key usages a certificate states: those of its kind (a CA's
// keyCertSign and cRLSign, a leaf's digitalSignature and keyEncipherment),
// digitalSignature alone, or no keyUsage extension at all.
enum class Usage { OfItsKind, SignOnly, None };

struct CertSpec {
    std::string subject, issuer;
    std::size_t key = 0, issuerKey = 0;
    std::uint64_t serial = 0;
    bool ca = true;
    bool crlSignOnly = false;
    std::string point; // a CRL distribution point URI, or none
    bool aki = true;   // it names its issuer's key (authorityKeyIdentifier)
    std::time_t notBefore = kStart, notAfter = kEnd;
    Usage usage = Usage::OfItsKind;
    bool damaged = false; // one bit of its signature flipped
    Relabel relabel = Relabel::None;
};

inline Bytes makeCert(const CertSpec &s);

// The certificate of the subject's key by the issuer's, as the other
// fields default.
inline CertSpec certSpec(const std::string &subject, const std::string &issuer, std::size_t key, std::size_t issuerKey,
                         std::uint64_t serial, bool ca = true)
{
    CertSpec s;
    s.subject = subject;
    s.issuer = issuer;
    s.key = key;
    s.issuerKey = issuerKey;
    s.serial = serial;
    s.ca = ca;
    return s;
}

inline Bytes makeCert(const std::string &subject, const std::string &issuer, std::size_t key, std::size_t issuerKey,
                      std::uint64_t serial, bool ca = true, bool crlSignOnly = false, const std::string &point = {})
{
    CertSpec s = certSpec(subject, issuer, key, issuerKey, serial, ca);
    s.crlSignOnly = crlSignOnly;
    s.point = point;
    return makeCert(s);
}

inline Bytes makeCert(const CertSpec &s)
{
    const KeyPool &pool = KeyPool::get();
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), s.serial);
    X509_NAME *subject = nameOf(s.subject), *issuer = nameOf(s.issuer);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    ASN1_TIME_set(X509_getm_notBefore(x), s.notBefore);
    ASN1_TIME_set(X509_getm_notAfter(x), s.notAfter);
    X509_set_pubkey(x, pool.key(s.key));
    BASIC_CONSTRAINTS *bc = BASIC_CONSTRAINTS_new();
    bc->ca = s.ca ? 0xFF : 0;
    X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, 0);
    BASIC_CONSTRAINTS_free(bc);
    if (s.usage != Usage::None) {
        ASN1_BIT_STRING *usage = ASN1_BIT_STRING_new();
        if (s.usage == Usage::SignOnly) {
            ASN1_BIT_STRING_set_bit(usage, 0, 1); // digitalSignature
        } else if (s.ca) {
            if (!s.crlSignOnly)
                ASN1_BIT_STRING_set_bit(usage, 5, 1); // keyCertSign
            ASN1_BIT_STRING_set_bit(usage, 6, 1);     // cRLSign
        } else {
            ASN1_BIT_STRING_set_bit(usage, 0, 1); // digitalSignature
            ASN1_BIT_STRING_set_bit(usage, 2, 1); // keyEncipherment
        }
        X509_add1_ext_i2d(x, NID_key_usage, usage, 1, 0);
        ASN1_BIT_STRING_free(usage);
    }
    ASN1_OCTET_STRING *ski = octets(keyID(pool.key(s.key)));
    X509_add1_ext_i2d(x, NID_subject_key_identifier, ski, 0, 0);
    ASN1_OCTET_STRING_free(ski);
    if (s.aki) {
        AUTHORITY_KEYID *aki = authority(keyID(pool.key(s.issuerKey)));
        X509_add1_ext_i2d(x, NID_authority_key_identifier, aki, 0, 0);
        AUTHORITY_KEYID_free(aki);
    }
    if (!s.point.empty()) {
        CRL_DIST_POINTS *points = sk_DIST_POINT_new_null();
        DIST_POINT *dp = DIST_POINT_new();
        dp->distpoint = DIST_POINT_NAME_new();
        dp->distpoint->type = 0;
        dp->distpoint->name.fullname = uriNames(s.point);
        sk_DIST_POINT_push(points, dp);
        X509_add1_ext_i2d(x, NID_crl_distribution_points, points, 0, 0);
        sk_DIST_POINT_pop_free(points, DIST_POINT_free);
    }
    X509_sign(x, pool.key(s.issuerKey), EVP_sha256());
    Bytes out = der(x, i2d_X509);
    X509_free(x);
    // The signature BIT STRING ends the certificate: its last octet is
    // signature value, whatever the lengths before it.
    if (s.damaged)
        out.back() ^= 0x01;
    return relabelled(out, s.relabel, pool.key(s.issuerKey));
}

struct CRLSpec {
    std::string issuer;
    std::size_t key = 0;      // signs it
    std::size_t akiKey = 0;   // its authorityKeyIdentifier names this key
    std::time_t thisUpdate = kFirstCRL;
    std::vector<std::uint64_t> serials;
    std::string point;        // its issuingDistributionPoint's full name, or none
    int number = 1;
    int deltaOf = -1;         // a delta CRL on this base CRL number
    bool aki = true;          // it names a key (authorityKeyIdentifier)
    std::time_t nextUpdate = kEnd - 86400;
    std::string freshest;     // its freshestCRL's full name (where its deltas are), or none
    Relabel relabel = Relabel::None;
};

inline Bytes makeCRL(const CRLSpec &s)
{
    const KeyPool &pool = KeyPool::get();
    X509_CRL *crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_NAME *issuer = nameOf(s.issuer);
    X509_CRL_set_issuer_name(crl, issuer);
    X509_NAME_free(issuer);
    ASN1_TIME *t = ASN1_TIME_set(nullptr, s.thisUpdate);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_set(t, s.nextUpdate);
    X509_CRL_set1_nextUpdate(crl, t);
    for (const std::uint64_t serial : s.serials) {
        X509_REVOKED *r = X509_REVOKED_new();
        ASN1_INTEGER *n = ASN1_INTEGER_new();
        ASN1_INTEGER_set_uint64(n, serial);
        X509_REVOKED_set_serialNumber(r, n);
        ASN1_INTEGER_free(n);
        ASN1_TIME_set(t, s.thisUpdate - 3600);
        X509_REVOKED_set_revocationDate(r, t);
        X509_CRL_add0_revoked(crl, r);
    }
    ASN1_TIME_free(t);
    if (s.aki) {
        AUTHORITY_KEYID *aki = authority(keyID(pool.key(s.akiKey)));
        X509_CRL_add1_ext_i2d(crl, NID_authority_key_identifier, aki, 0, 0);
        AUTHORITY_KEYID_free(aki);
    }
    ASN1_INTEGER *number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, s.number);
    X509_CRL_add1_ext_i2d(crl, NID_crl_number, number, 0, 0);
    if (s.deltaOf >= 0) {
        ASN1_INTEGER_set(number, s.deltaOf);
        X509_CRL_add1_ext_i2d(crl, NID_delta_crl, number, 1, 0);
    }
    ASN1_INTEGER_free(number);
    if (!s.point.empty()) {
        ISSUING_DIST_POINT *idp = ISSUING_DIST_POINT_new();
        idp->distpoint = DIST_POINT_NAME_new();
        idp->distpoint->type = 0;
        idp->distpoint->name.fullname = uriNames(s.point);
        X509_CRL_add1_ext_i2d(crl, NID_issuing_distribution_point, idp, 1, 0);
        ISSUING_DIST_POINT_free(idp);
    }
    if (!s.freshest.empty()) {
        // (A peer that reads delta CRLs only for a base that says where they
        // are, OpenSSL, reads them for this one.)
        CRL_DIST_POINTS *points = sk_DIST_POINT_new_null();
        DIST_POINT *point = DIST_POINT_new();
        point->distpoint = DIST_POINT_NAME_new();
        point->distpoint->type = 0;
        point->distpoint->name.fullname = uriNames(s.freshest);
        sk_DIST_POINT_push(points, point);
        X509_CRL_add1_ext_i2d(crl, NID_freshest_crl, points, 0, 0);
        CRL_DIST_POINTS_free(points);
    }
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, pool.key(s.key), EVP_sha256());
    Bytes out = der(crl, i2d_X509_CRL);
    X509_CRL_free(crl);
    return relabelled(out, s.relabel, pool.key(s.key));
}

// The CRL of day `day` (its thisUpdate that many days after kFirstCRL, its
// number day + 1) that key `key` of `issuer` signs and its
// authorityKeyIdentifier names, listing `serials`; a delta CRL on base CRL
// number `deltaOf` unless that is -1.
inline Bytes crlOfDay(const std::string &issuer, std::size_t key, int day, std::vector<std::uint64_t> serials,
                      int deltaOf = -1)
{
    CRLSpec s;
    s.issuer = issuer;
    s.key = s.akiKey = key;
    s.thisUpdate = kFirstCRL + 86400 * day;
    s.serials = std::move(serials);
    s.number = day + 1;
    s.deltaOf = deltaOf;
    return makeCRL(s);
}

// An OpenPGP version 4 public key packet of a pool key, made at `created`:
// the same numbers as its certificates carry.
inline Bytes v4KeyPacket(std::size_t key, std::uint32_t created)
{
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(KeyPool::get().key(key), "n", &n);
    EVP_PKEY_get_bn_param(KeyPool::get().key(key), "e", &e);
    Bytes body = {4, std::uint8_t(created >> 24), std::uint8_t(created >> 16), std::uint8_t(created >> 8),
                  std::uint8_t(created), 1};
    for (const BIGNUM *v : {n, e}) {
        const int bits = BN_num_bits(v);
        body.push_back(std::uint8_t(bits >> 8));
        body.push_back(std::uint8_t(bits));
        Bytes magnitude(static_cast<std::size_t>(BN_num_bytes(v)));
        BN_bn2bin(v, magnitude.data());
        body.insert(body.end(), magnitude.begin(), magnitude.end());
    }
    BN_free(n);
    BN_free(e);
    Bytes out = {0x99, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ---- a set from a seed ----

// Outsider: a self-signed root of a held name (the root's or a CA's) that
// no key of the set certified; OutsiderLeaf: a leaf it issued under that
// name; Unverifiable: a leaf under a CA's name signed by a key of which
// the set holds no certificate.
enum class CertKind { Root, CAKey, Link, Cross, Signer, Leaf, Outsider, OutsiderLeaf, Unverifiable };
inline const char *kindName(CertKind k)
{
    static const char *const names[] = {"root",    "CA key",        "link",        "cross-certificate", "CRL signer",
                                        "leaf",    "outsider root", "outsider's leaf", "unverifiable"};
    return names[static_cast<int>(k)];
}

struct GenCert {
    std::string label;
    CertKind kind = CertKind::Root;
    // A leaf whose issuing key only a key of its CA certified (through a
    // self-issued link), not the root.
    bool issuerInDoubt = false;
    int ca = -1;          // the CA it belongs to or was issued by
    std::size_t key = 0;  // its key in the pool
    std::size_t issuerKey = 0;
    std::uint64_t serial = 0;
    std::string subject, issuer;
    bool noAKI = false, expired = false, notYetValid = false, damaged = false;
    Relabel relabel = Relabel::None; // its signature algorithm relabelled
    std::time_t notBefore = 0; // (its key's creation time in a key database)
    Usage usage = Usage::OfItsKind;
    // No key of the set verifies it (damaged, or signed by a key the set
    // certifies nowhere): it never reads valid, and lends nothing.
    bool neverValid = false;
    // No path from the root reaches it: its key never reads more than
    // marginal validity, whatever else is held.
    bool outsideTheRoot = false;
    Bytes der;
};

struct GenCRL {
    std::string label;
    int ca = -1; // -1: the root's
    std::size_t key = 0, akiKey = 0; // signs it; its key identifier names
    bool delta = false, mismatched = false, partition = false;
    bool noAKI = false, expired = false, notYetValid = false, early = false;
    // One of a pair by one key (addPair below).
    bool paired = false;
    Relabel relabel = Relabel::None; // its signature algorithm relabelled
    std::string point; // its issuingDistributionPoint's URI, or none
    std::vector<std::uint64_t> serials; // its entries
    std::time_t thisUpdate = 0;
    // Signed by a key whose own standing the chain checks must judge by
    // CRLs before it speaks for the CA: one (of the CA or its separate CRL
    // signer) that only a key of the CA certified, not the root; or one
    // whose certificate the root's CRL revokes.
    bool signerInDoubt = false;
    // Carried in a key block under the key of certs[blockCert] (-1: never).
    int blockCert = -1;
    int base = -1; // a delta's base CRL (an index of the set's CRLs)
    std::string issuer;
    Bytes der;
};

struct World {
    std::uint64_t seed = 0;
    std::size_t rootKey = 0; // the root's key in the pool (its PKCS #8 comes with the set)
    std::vector<GenCert> certs;
    std::vector<GenCRL> crls;
    // The steps draw from the certificates and CRLs before these indexes;
    // those after them (drawn apart, later) come in by draws of their own.
    std::size_t drawnCerts = 0, drawnCRLs = 0;
    std::string describe() const
    {
        std::string out = "set of seed " + std::to_string(seed) + ":";
        for (std::size_t i = 0; i < certs.size(); ++i)
            out += "\n  cert " + std::to_string(i) + " " + certs[i].label;
        for (std::size_t i = 0; i < crls.size(); ++i)
            out += "\n  crl " + std::to_string(i) + " " + crls[i].label;
        return out;
    }
};

// The PKCS #8 PrivateKeyInfo of a pool key, unencrypted DER.
inline Bytes pkcs8(std::size_t key)
{
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(KeyPool::get().key(key));
    Bytes out = der(info, i2d_PKCS8_PRIV_KEY_INFO);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

constexpr std::time_t kLapsed = 1640995200;   // 2022-01-01: an expired certificate's or CRL's end
constexpr std::time_t kRenewed = 1609459200;  // 2021-01-01: a renewed key's start
constexpr std::time_t kEarlier = 1546300800;  // 2019-01-01: a stray key's start before its pair's
constexpr std::time_t kOnceMore = 2208988800; // 2040-01-01: a not-yet-valid one's start

// Now and then a pair of complete CRLs by one key of a CA, a month and
// two after its other CRLs (the newest of the key's): the older current,
// listing a leaf of the key that no other CRL of the CA lists; the newer
// either lapsed a week after it was issued, or current and omitting that
// leaf; and where the key has another leaf, the newer lists it (and the
// older too beside a current newer). The older's entry must keep marking
// beside a newer lapsed CRL, which replaces nothing, and the lapsed one's
// too; beside a newer current CRL that omits it, it must stop. Beside a
// newer current one, now and then (drawn from `deltas`) a delta CRL on the
// older lists its leaf again: a second database given the delta (and so
// its base, the older) marks the leaf by two CRLs, and a database that
// then holds the older (which the newer replaces) and not the delta must
// keep that mark until it holds both.
inline void addPair(World &w, std::mt19937_64 &rng, std::mt19937_64 &deltas, int ca, const std::string &name,
                    const std::vector<std::size_t> &keys, const std::vector<bool> &rootedKeys,
                    const std::vector<std::vector<std::uint64_t>> &currentLeaves)
{
    const int what = static_cast<int>(rng() % 100);
    if (what >= 24)
        return;
    const bool lapsed = what < 12;
    std::size_t k = static_cast<std::size_t>(rng() % keys.size());
    for (std::size_t i = 0; i < keys.size() && currentLeaves[k].empty(); ++i)
        k = (k + 1) % keys.size();
    if (currentLeaves[k].empty())
        return;
    std::vector<std::uint64_t> unlisted;
    for (const std::uint64_t serial : currentLeaves[k])
        if (std::none_of(w.crls.begin(), w.crls.end(), [&](const GenCRL &c) {
                return c.ca == ca && std::count(c.serials.begin(), c.serials.end(), serial);
            }))
            unlisted.push_back(serial);
    const std::vector<std::uint64_t> &from = unlisted.empty() ? currentLeaves[k] : unlisted;
    const std::uint64_t first = from[rng() % from.size()];
    CRLSpec older;
    older.issuer = name;
    older.key = older.akiKey = keys[k];
    older.thisUpdate = kFirstCRL + 86400 * (30 + ca);
    older.number = 10;
    older.serials = {first};
    CRLSpec newer = older;
    newer.thisUpdate = older.thisUpdate + 86400 * 30;
    newer.number = 11;
    newer.serials = {};
    if (lapsed)
        newer.nextUpdate = newer.thisUpdate + 86400 * 7;
    for (const std::uint64_t serial : currentLeaves[k])
        if (serial != first && newer.serials.empty()) {
            newer.serials = {serial};
            if (!lapsed)
                older.serials.push_back(serial);
        }
    const auto add = [&](const CRLSpec &spec, const std::string &how) {
        GenCRL c;
        c.ca = ca;
        c.issuer = name;
        c.key = c.akiKey = spec.key;
        c.signerInDoubt = !rootedKeys[k];
        c.paired = true;
        c.expired = spec.nextUpdate < kEnd - 86400 * 365;
        c.serials = spec.serials;
        c.thisUpdate = spec.thisUpdate;
        c.delta = spec.deltaOf >= 0;
        c.label = name + " CRL " + std::to_string(spec.number) + " by key " + std::to_string(k) + " " + how + ", " +
                  std::to_string(spec.serials.size()) + " entries";
        c.der = makeCRL(spec);
        w.crls.push_back(std::move(c));
    };
    add(older, "(the older of a pair)");
    const int olderAt = static_cast<int>(w.crls.size()) - 1;
    add(newer, lapsed ? "(the newer of a pair, lapsed)" : "(the newer of a pair, omitting an entry of the older)");
    if (!lapsed && deltas() % 100 < 60) {
        CRLSpec delta = older;
        delta.thisUpdate = older.thisUpdate + 86400 * 10;
        delta.number = 12;
        delta.deltaOf = older.number;
        delta.serials = {first};
        add(delta, "(delta on the older of a pair, listing its entry the newer omits)");
        w.crls.back().base = olderAt;
    }
}

inline World makeWorld(std::uint64_t seed)
{
    World w;
    w.seed = seed;
    std::mt19937_64 rng(seed);
    const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    // The pairs of CRLs came later, drawn apart so that the rest of a
    // seed's set stays what it was.
    std::mt19937_64 pairs(seed * 6700417 + 13);
    // And the deltas beside some of those pairs, later still.
    std::mt19937_64 deltas(seed * 1000003 + 29);
    // And a stray key of a key pair from an earlier start than its pair's
    // other keys, later still.
    std::mt19937_64 earlier(seed * 2246822519u + 31);
    // And a leaf whose signature algorithm was relabelled, later still.
    std::mt19937_64 relabels(seed * 4294967291u + 43);
    std::vector<std::vector<std::size_t>> caKeys; // each CA's keys
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // The keys of this set, distinct, drawn from the pool.
    std::vector<std::size_t> order(KeyPool::get().size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t nextKey = 0;
    const auto newKey = [&]() { return order.at(nextKey++); };

    const std::string rootName = "Roads Root";
    const std::size_t rootKey = w.rootKey = newKey();
    std::uint64_t rootSerial = 1;
    // A certificate of the set: what it is, and how it is made.
    const auto add = [&](const std::string &label, GenCert c, CertSpec spec) {
        c.label = label;
        c.subject = spec.subject;
        c.issuer = spec.issuer;
        c.key = spec.key;
        c.issuerKey = spec.issuerKey;
        c.serial = spec.serial;
        c.noAKI = !spec.aki;
        c.expired = spec.notAfter < kStart + 10 * 365 * 86400;
        c.notYetValid = spec.notBefore > kEnd - 20 * 365 * 86400;
        c.damaged = spec.damaged;
        c.relabel = spec.relabel;
        c.notBefore = spec.notBefore;
        c.usage = spec.usage;
        c.neverValid = c.neverValid || spec.damaged || spec.relabel != Relabel::None;
        c.der = makeCert(spec);
        w.certs.push_back(std::move(c));
        return static_cast<int>(w.certs.size() - 1);
    };
    const auto kind = [](CertKind k, int ca) {
        GenCert c;
        c.kind = k;
        c.ca = ca;
        return c;
    };
    add("root", kind(CertKind::Root, -1), certSpec(rootName, rootName, rootKey, rootKey, rootSerial));
    const int cas = 1 + static_cast<int>(rng() % 2);
    std::vector<int> rootIssued; // the CA certificates the root issued
    std::vector<std::string> names = {rootName};
    for (int ca = 0; ca < cas; ++ca) {
        const std::string name = "Roads CA " + std::to_string(ca);
        names.push_back(name);
        std::uint64_t serial = 100 * (ca + 1);
        const int keyCount = 2 + static_cast<int>(rng() % 2);
        std::vector<std::size_t> keys;
        std::vector<bool> rootedKeys; // whether the root certified each
        std::vector<int> keyCerts; // a certificate of each key (its first)
        for (int k = 0; k < keyCount; ++k) {
            const std::size_t key = newKey();
            keys.push_back(key);
            const std::string label = name + " key " + std::to_string(k);
            // The first key by the root; a later one by the root, or only
            // through a self-issued link from the key before it, or both;
            // now and then without naming the key that signed it.
            const int how = k == 0 ? 0 : static_cast<int>(rng() % 4); // 0, 1 root; 2 link; 3 both
            rootedKeys.push_back(how != 2);
            int first = -1;
            if (how != 2) {
                CertSpec s = certSpec(name, rootName, key, rootKey, ++rootSerial);
                s.aki = !chance(25);
                first = add(label + " by the root" + (s.aki ? "" : " (no key identifier)"), kind(CertKind::CAKey, ca), s);
                rootIssued.push_back(first);
            }
            if (how >= 2) {
                CertSpec s = certSpec(name, name, key, keys[static_cast<std::size_t>(k - 1)], ++serial);
                s.aki = !chance(25);
                const int link = add(label + " linked from key " + std::to_string(k - 1) +
                                         (s.aki ? "" : " (no key identifier)"),
                                     kind(CertKind::Link, ca), s);
                if (first < 0)
                    first = link;
            }
            keyCerts.push_back(first);
        }
        caKeys.push_back(keys);
        // A key of the CA whose own certificate is not held: only its
        // cross-certificate of another key of the CA (now and then from a
        // later start, or an earlier one, which makes a second key of that
        // key pair: the earlier the stray one, which a database meets first
        // among the pair's keys).
        if (chance(30)) {
            const std::size_t stray = newKey();
            const std::size_t of = pick(keys.size());
            CertSpec s = certSpec(name, name, keys[of], stray, ++serial);
            const bool later = chance(50), before = !later && earlier() % 2 == 0;
            if (later)
                s.notBefore = kRenewed;
            if (before)
                s.notBefore = kEarlier;
            GenCert c = kind(CertKind::Cross, ca);
            c.neverValid = true;
            add(name + " key " + std::to_string(of) + " cross-certified by a stray key" +
                    (later ? ", from a later start" : before ? ", from an earlier start" : ""),
                c, s);
        }
        // A key of the CA renewed by the root: its key pair certified again
        // from a later start, a second key of the same pair.
        if (chance(30)) {
            const std::size_t of = pick(keys.size());
            CertSpec s = certSpec(name, rootName, keys[of], rootKey, ++rootSerial);
            s.notBefore = kRenewed;
            rootIssued.push_back(add(name + " key " + std::to_string(of) + " renewed by the root, from a later start",
                                     kind(CertKind::CAKey, ca), s));
        }
        // A separate CRL signer under the CA's name.
        std::size_t signerKey = 0;
        bool signer = chance(40), signerByRoot = false;
        if (signer) {
            signerKey = newKey();
            const bool byRoot = signerByRoot = chance(50);
            const std::size_t by = byRoot ? rootKey : keys[pick(keys.size())];
            CertSpec s = certSpec(name, byRoot ? rootName : name, signerKey, by, byRoot ? ++rootSerial : ++serial);
            s.crlSignOnly = true;
            add(name + " CRL signer " + (byRoot ? "by the root" : "by a key of the CA"), kind(CertKind::Signer, ca), s);
        }
        // Leaves of each key; with partitions, each names one of two points.
        // Now and then one names no key, has lapsed or is not valid yet, or
        // states digitalSignature alone (a key another certificate, one no
        // key verifies, names again without keyUsage).
        const bool partitions = chance(30);
        std::vector<std::uint64_t> leafSerials;
        std::vector<std::string> leafPoints;
        std::vector<std::vector<std::uint64_t>> currentLeaves(keys.size()); // of each key
        std::vector<int> signOnly;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const int leaves = 1 + static_cast<int>(rng() % 2);
            for (int l = 0; l < leaves; ++l) {
                const std::string point =
                    partitions ? "http://roads.test/ca" + std::to_string(ca) + "/p" + std::to_string(rng() % 2) : "";
                const std::string subject = "Roads leaf " + std::to_string(ca) + "." + std::to_string(k) + "." +
                                            std::to_string(l);
                CertSpec s = certSpec(subject, name, newKey(), keys[k], ++serial, false);
                s.point = point;
                std::string how;
                if (chance(20)) {
                    s.aki = false;
                    how += ", no key identifier";
                }
                if (const int when = static_cast<int>(rng() % 100); when < 10) {
                    s.notAfter = kLapsed;
                    how += ", expired";
                } else if (when < 18) {
                    s.notBefore = kOnceMore;
                    how += ", not valid yet";
                }
                if (chance(20)) {
                    s.usage = Usage::SignOnly;
                    how += ", digitalSignature only";
                }
                GenCert c = kind(CertKind::Leaf, ca);
                c.issuerInDoubt = !rootedKeys[k];
                const int leaf = add(subject + " of key " + std::to_string(k) + (point.empty() ? "" : " at " + point) + how,
                                     c, s);
                if (s.usage == Usage::SignOnly)
                    signOnly.push_back(leaf);
                leafSerials.push_back(s.serial);
                leafPoints.push_back(point);
                if (s.notAfter == kEnd && s.notBefore == kStart)
                    currentLeaves[k].push_back(s.serial);
            }
        }
        // A leaf whose signature was damaged on the way.
        if (chance(30)) {
            const std::size_t k = pick(keys.size());
            CertSpec s = certSpec("Roads damaged leaf " + std::to_string(ca), name, newKey(), keys[k], ++serial, false);
            s.damaged = true;
            add(s.subject + " of key " + std::to_string(k) + ", its signature damaged", kind(CertKind::Leaf, ca), s);
        }
        // A leaf under the CA's name that no key of the set verifies: of a
        // new key, or of the key of a leaf that states digitalSignature
        // alone, without keyUsage (it must lift no limit).
        if (chance(45)) {
            const std::size_t stray = newKey();
            const bool again = !signOnly.empty() && chance(60);
            const GenCert *of = again ? &w.certs[static_cast<std::size_t>(signOnly[pick(signOnly.size())])] : nullptr;
            CertSpec s = certSpec(again ? of->subject : "Roads unverifiable leaf " + std::to_string(ca), name,
                              again ? of->key : newKey(), stray, ++serial, false);
            s.usage = Usage::None;
            s.aki = chance(50);
            if (again)
                s.notBefore = of->notBefore; // the same key (one creation time)
            GenCert c = kind(CertKind::Unverifiable, ca);
            c.neverValid = true;
            c.outsideTheRoot = !again;
            add(s.subject + " by a key nowhere certified" + (again ? ", again of its key without keyUsage" : "") +
                    (s.aki ? "" : ", no key identifier"),
                c, s);
        }
        // The CA's CRLs, newer one after another; now and then one names no
        // key, has lapsed, or is not valid yet.
        const int crls = 1 + static_cast<int>(rng() % 4);
        std::vector<std::size_t> signers = keys;
        if (signer)
            signers.push_back(signerKey);
        for (int c = 0; c < crls; ++c) {
            CRLSpec spec;
            spec.issuer = name;
            const std::size_t by = pick(signers.size());
            spec.key = signers[by];
            spec.akiKey = spec.key;
            GenCRL crl;
            crl.ca = ca;
            crl.issuer = name;
            crl.key = spec.key;
            crl.signerInDoubt = by < keys.size() ? !rootedKeys[by] : !signerByRoot;
            if (chance(8) && signers.size() > 1) {
                spec.akiKey = signers[(by + 1) % signers.size()];
                crl.mismatched = true;
            } else if (chance(20)) {
                spec.aki = false;
                crl.noAKI = true;
            }
            spec.thisUpdate = kFirstCRL + 3600 * static_cast<std::time_t>(c + 1) + 86400 * ca;
            if (const int when = static_cast<int>(rng() % 100); when < 8) {
                spec.thisUpdate = kLapsed - 86400 * 30 + 3600 * c;
                spec.nextUpdate = kLapsed;
                crl.expired = true;
            } else if (when < 18) {
                spec.thisUpdate = kOnceMore + 3600 * c;
                crl.notYetValid = true;
            } else if (when < 28) {
                // Issued early and current still: a lapsed CRL of the CA is
                // newer than it.
                spec.thisUpdate = kStart + 86400 * 30 + 3600 * c;
                crl.early = true;
            }
            spec.number = c + 1;
            if (partitions && chance(60)) {
                spec.point = "http://roads.test/ca" + std::to_string(ca) + "/p" + std::to_string(rng() % 2);
                crl.partition = true;
                crl.point = spec.point;
            }
            if (c > 0 && chance(15)) {
                spec.deltaOf = c;
                crl.delta = true;
                crl.base = static_cast<int>(w.crls.size()) - 1;
            }
            for (std::size_t i = 0; i < leafSerials.size(); ++i)
                if (chance(35) && (spec.point.empty() || spec.point == leafPoints[i]))
                    spec.serials.push_back(leafSerials[i]);
            crl.label = name + " CRL " + std::to_string(c) + " by key " +
                        (by < keys.size() ? std::to_string(by) : std::string("of the CRL signer")) +
                        (crl.mismatched ? " naming another key" : "") + (crl.noAKI ? " naming no key" : "") +
                        (crl.partition ? " for " + spec.point : "") + (crl.delta ? " (delta)" : "") +
                        (crl.expired ? " (lapsed)" : "") + (crl.notYetValid ? " (not valid yet)" : "") +
                        (crl.early ? " (early, current)" : "") + ", " +
                        std::to_string(spec.serials.size()) + " entries";
            crl.der = makeCRL(spec);
            crl.serials = spec.serials;
            crl.thisUpdate = spec.thisUpdate;
            crl.akiKey = spec.akiKey;
            // Carried in a key block too, under one of the CA's keys (not
            // always the one that signed it).
            if (chance(25)) {
                crl.blockCert = keyCerts[pick(keyCerts.size())];
                crl.label += ", in a key block under " + w.certs[static_cast<std::size_t>(crl.blockCert)].label;
            }
            w.crls.push_back(std::move(crl));
        }
        addPair(w, pairs, deltas, ca, name, keys, rootedKeys, currentLeaves);
    }
    // An outsider's self-signed root of a held name, and a leaf it issued
    // under that name (naming its key or no key).
    if (chance(60)) {
        const std::string &name = names[pick(names.size())];
        const std::size_t outsider = newKey();
        CertSpec s = certSpec(name, name, outsider, outsider, 9000);
        s.aki = chance(50);
        GenCert root = kind(CertKind::Outsider, -1);
        root.outsideTheRoot = true;
        add("an outsider's root of the name " + name + (s.aki ? "" : ", no key identifier"), root, s);
        CertSpec l = certSpec("Roads outsider's leaf", name, newKey(), outsider, 9001, false);
        l.aki = chance(50);
        GenCert leaf = kind(CertKind::OutsiderLeaf, -1);
        leaf.outsideTheRoot = true;
        add("the outsider's leaf under " + name + (l.aki ? "" : ", no key identifier"), leaf, l);
    }
    // The root's CRL, which may revoke a CA's certificate.
    if (chance(30)) {
        CRLSpec spec;
        spec.issuer = rootName;
        spec.key = spec.akiKey = rootKey;
        spec.thisUpdate = kFirstCRL + 600;
        if (!rootIssued.empty() && chance(50)) {
            const GenCert &revoked = w.certs[static_cast<std::size_t>(rootIssued[pick(rootIssued.size())])];
            spec.serials.push_back(revoked.serial);
            for (GenCRL &c : w.crls)
                if (c.key == revoked.key)
                    c.signerInDoubt = true;
        }
        GenCRL crl;
        crl.key = crl.akiKey = rootKey;
        crl.issuer = rootName;
        crl.serials = spec.serials;
        crl.thisUpdate = spec.thisUpdate;
        crl.label = "root CRL, " + std::to_string(spec.serials.size()) + " entries";
        crl.der = makeCRL(spec);
        w.crls.push_back(std::move(crl));
    }
    // Now and then a leaf of a CA's key whose signature algorithm was
    // relabelled (its key one the set's draws never reach: from the end of
    // the shuffled pool).
    w.drawnCerts = w.certs.size();
    for (int ca = 0; ca < cas; ++ca) {
        if (relabels() % 100 >= 20 || nextKey + static_cast<std::size_t>(ca) + 1 >= order.size())
            continue;
        const std::vector<std::size_t> &keys = caKeys[static_cast<std::size_t>(ca)];
        const std::size_t k = static_cast<std::size_t>(relabels() % keys.size());
        const std::string name = "Roads CA " + std::to_string(ca);
        CertSpec s = certSpec("Roads relabelled leaf " + std::to_string(ca), name,
                              order[order.size() - 1 - static_cast<std::size_t>(ca)], keys[k],
                              100 * static_cast<std::uint64_t>(ca + 1) + 50, false);
        s.relabel = relabels() % 2 == 0 ? Relabel::OuterDigest : Relabel::OtherKeyKind;
        add(s.subject + " of key " + std::to_string(k) +
                (s.relabel == Relabel::OuterDigest
                     ? ", signed with SHA-384 and so labelled outside, SHA-256 inside"
                     : ", labelled dsa-with-sha256 inside and out, an RSA signature"),
            kind(CertKind::Leaf, ca), s);
    }
    // And now and then a CRL of a CA's key whose signature algorithm was
    // relabelled, newer than the CA's others and listing the leaves of that
    // key: taken, it would mark them.
    std::mt19937_64 relabelledCRLs(seed * 4294967231u + 53);
    w.drawnCRLs = w.crls.size();
    for (int ca = 0; ca < cas; ++ca) {
        if (relabelledCRLs() % 100 >= 20)
            continue;
        const std::vector<std::size_t> &keys = caKeys[static_cast<std::size_t>(ca)];
        const std::size_t k = static_cast<std::size_t>(relabelledCRLs() % keys.size());
        CRLSpec spec;
        spec.issuer = "Roads CA " + std::to_string(ca);
        spec.key = spec.akiKey = keys[k];
        spec.thisUpdate = kFirstCRL + 3600 * 6 + 86400 * static_cast<std::time_t>(ca);
        spec.number = 6;
        for (const GenCert &c : w.certs)
            if (c.kind == CertKind::Leaf && c.ca == ca && c.issuer == spec.issuer && c.issuerKey == keys[k])
                spec.serials.push_back(c.serial);
        spec.relabel = relabelledCRLs() % 2 == 0 ? Relabel::OuterDigest : Relabel::OtherKeyKind;
        GenCRL crl;
        crl.ca = ca;
        crl.issuer = spec.issuer;
        crl.key = crl.akiKey = spec.key;
        crl.serials = spec.serials;
        crl.thisUpdate = spec.thisUpdate;
        crl.relabel = spec.relabel;
        crl.label = spec.issuer + " relabelled CRL by key " + std::to_string(k) +
                    (spec.relabel == Relabel::OuterDigest
                         ? ", signed with SHA-384 and so labelled outside, SHA-256 inside"
                         : ", labelled dsa-with-sha256 inside and out, an RSA signature") +
                    ", " + std::to_string(spec.serials.size()) + " entries";
        crl.der = makeCRL(spec);
        w.crls.push_back(std::move(crl));
    }
    return w;
}

// ---- fixed cases of rules that hold on every road ----

// A case of the table beside OpenSSL: certificates (the first the trusted
// root), CRLs, and the certificate asked about.
struct RuleCase {
    std::string name;
    std::vector<Bytes> certs, crls;
    std::size_t target = 0;
};

// The rules the four doors, the key database and OpenSSL hold alike: an
// outsider's self-signed root of a held CA's name lends its leaf nothing
// (naming its key, and naming none); a certificate no held key verifies is
// not good (naming a key, and none); a CRL whose key identifier names the
// root's key lists the leaf, and a newer good empty CRL of the CA follows.
inline std::vector<RuleCase> ruleCases()
{
    const std::string root = "Rules Root", ca = "Rules CA";
    const Bytes rootCert = makeCert(root, root, 40, 40, 1), caCert = makeCert(ca, root, 41, 40, 2);
    const auto leaf = [&](const std::string &subject, std::size_t key, std::size_t by, std::uint64_t serial,
                          bool aki) {
        CertSpec s = certSpec(subject, ca, key, by, serial, false);
        s.aki = aki;
        return makeCert(s);
    };
    // A good empty CRL of the CA, so that a peer that asks for the leaf's
    // CRL first (OpenSSL) goes on to judge its path.
    CRLSpec empty;
    empty.issuer = ca;
    empty.key = empty.akiKey = 41;
    const Bytes emptyCRL = makeCRL(empty);
    std::vector<RuleCase> out;
    for (const bool aki : {true, false}) {
        const std::string how = aki ? "naming its key" : "naming no key";
        CertSpec outsider = certSpec(ca, ca, 42, 42, 7);
        outsider.aki = aki;
        out.push_back({"outsider's leaf, " + how,
                       {rootCert, caCert, makeCert(outsider), leaf("Rules outsider leaf", 43, 42, 8, aki)},
                       {emptyCRL},
                       3});
        out.push_back(
            {"unverifiable leaf, " + how, {rootCert, caCert, leaf("Rules stray leaf", 44, 45, 9, aki)}, {emptyCRL}, 2});
    }
    CRLSpec named;
    named.issuer = ca;
    named.key = 41;
    named.akiKey = 40;
    named.serials = {10};
    named.number = 1;
    CRLSpec good = named;
    good.akiKey = 41;
    good.serials = {};
    good.number = 2;
    good.thisUpdate = named.thisUpdate + 3600;
    out.push_back({"CRL naming the root's key lists the leaf, then a good empty CRL",
                   {rootCert, caCert, leaf("Rules listed leaf", 46, 41, 10, true)},
                   {makeCRL(named), makeCRL(good)},
                   2});
    out.push_back({"CRL naming the root's key lists the leaf alone",
                   {rootCert, caCert, leaf("Rules listed leaf", 46, 41, 10, true)},
                   {makeCRL(named)},
                   2});
    return out;
}

// The cases of the delta CRL rule beside OpenSSL: a base CRL of the CA
// (saying where its deltas are) and delta CRLs on it, listed oldest first;
// the leaf asked about. A newer delta replaces the older deltas of its key
// and scope: the older lists the leaf and the newer not, and the other way
// round; and, to show the deltas are read at all, one delta listing the
// leaf, and a base listing it whose newer delta does not (a delta adds to
// its base).
inline std::vector<RuleCase> deltaCases()
{
    const std::string root = "Deltas Root", ca = "Deltas CA";
    const Bytes rootCert = makeCert(root, root, 40, 40, 1), caCert = makeCert(ca, root, 41, 40, 2);
    const Bytes leaf = makeCert(certSpec("Deltas leaf", ca, 47, 41, 11, false));
    const auto crl = [&](int day, std::vector<std::uint64_t> serials, bool delta) {
        CRLSpec s;
        s.issuer = ca;
        s.key = s.akiKey = 41;
        s.thisUpdate = kFirstCRL + 86400 * day;
        s.serials = std::move(serials);
        s.number = day + 1;
        if (delta)
            s.deltaOf = 1;
        else
            s.freshest = "http://deltas.example/delta.crl";
        return makeCRL(s);
    };
    const Bytes base = crl(0, {}, false);
    const auto one = [&](const std::string &name, std::vector<Bytes> crls) {
        return RuleCase{name, {rootCert, caCert, leaf}, std::move(crls), 2};
    };
    return {
        one("the older delta lists the leaf, the newer not", {base, crl(1, {11}, true), crl(2, {}, true)}),
        one("the older delta lists nothing, the newer the leaf", {base, crl(1, {}, true), crl(2, {11}, true)}),
        one("one delta lists the leaf", {base, crl(1, {11}, true)}),
        one("the base lists the leaf, its newer delta not", {crl(0, {11}, false), crl(1, {}, true)}),
    };
}

// ---- wrappings ----

// A PKCS #7 SignedData without signers (RFC 5652 section 5.1) carrying the
// certificates and CRLs, each SET OF in DER order.
inline Bytes degeneratePKCS7(std::vector<Bytes> certs, std::vector<Bytes> crls)
{
    std::sort(certs.begin(), certs.end());
    std::sort(crls.begin(), crls.end());
    const auto join = [](const std::vector<Bytes> &parts) {
        Bytes all;
        for (const Bytes &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Bytes dataOID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes signedOID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    Bytes body = {0x02, 0x01, 0x01, 0x31, 0x00};
    const Bytes content = tlv(0x30, dataOID);
    body.insert(body.end(), content.begin(), content.end());
    if (!certs.empty()) {
        const Bytes c = tlv(0xA0, join(certs));
        body.insert(body.end(), c.begin(), c.end());
    }
    if (!crls.empty()) {
        const Bytes c = tlv(0xA1, join(crls));
        body.insert(body.end(), c.begin(), c.end());
    }
    body.push_back(0x31);
    body.push_back(0x00);
    Bytes outer = signedOID;
    const Bytes wrapped = tlv(0xA0, tlv(0x30, body));
    outer.insert(outer.end(), wrapped.begin(), wrapped.end());
    return tlv(0x30, outer);
}

inline std::string pem(const Bytes &der, const char *label)
{
    std::string b64;
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(der[i]) << 16) | (i + 1 < der.size() ? std::uint32_t(der[i + 1]) << 8 : 0) |
                                (i + 2 < der.size() ? der[i + 2] : 0);
        b64 += kAlphabet[(v >> 18) & 63];
        b64 += kAlphabet[(v >> 12) & 63];
        b64 += i + 1 < der.size() ? kAlphabet[(v >> 6) & 63] : '=';
        b64 += i + 2 < der.size() ? kAlphabet[v & 63] : '=';
    }
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// The CRL packet (tag 60) of a key ring as the key database writes it:
// version 4, kind 1 and the CRL, or for a CRL of a distribution point kind
// 2, the point's DER GeneralNames behind four length octets, then the CRL.
inline Bytes crlPacket(const GenCRL &c)
{
    Bytes body = {4, static_cast<std::uint8_t>(c.point.empty() ? 1 : 2)};
    if (!c.point.empty()) {
        GENERAL_NAMES *names = uriNames(c.point);
        const Bytes point = der(names, i2d_GENERAL_NAMES);
        GENERAL_NAMES_free(names);
        for (int s = 24; s >= 0; s -= 8)
            body.push_back(static_cast<std::uint8_t>(point.size() >> s));
        body.insert(body.end(), point.begin(), point.end());
    }
    body.insert(body.end(), c.der.begin(), c.der.end());
    Bytes out = {0xFC};
    const std::size_t n = body.size();
    if (n < 192) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 8384) {
        out.push_back(static_cast<std::uint8_t>(((n - 192) >> 8) + 192));
        out.push_back(static_cast<std::uint8_t>(n - 192));
    } else {
        out.push_back(0xFF);
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<std::uint8_t>(n >> s));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace x509gen
