// Keys out as X.509 and PKCS #8: the chain of certificates above an X.509
// signature, and an unlocked RSA secret key as a PKCS #8 PrivateKeyInfo.
#include "qelX509ExportInternal.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qelConstantTimeInternal.h"
#include "qelContext.h"
#include "qelContextInternal.h"
#include "qelDERElementInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyMan.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelMemoryInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPKICRLInternal.h"
#include "qelPKIEnrolNameInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPkAlgInternal.h"
#include "qelTrustPropInternal.h"
#include "qelWipe.h"
#include "qelX509.h"
#include "qelX509KeyServicesInternal.h"
#include "qelX509KeysInternal.h"

using namespace qel::x509;

// ---- certificate chains out -----------------------------------------------------------------------
QELStatus qelX509EncodeCertChain(QELContext *context, QELKeyObject *sig, std::uint8_t **outBlock,
                                 std::size_t *outLength)
{
    if (outBlock == nullptr || outLength == nullptr)
        return QELError_BadParams;
    *outBlock = nullptr;
    *outLength = 0;
    return qel::noThrow([&]() -> QELStatus {
        // The certificates as received, from the signature up through its
        // issuers; a signature met a second time (issuers that issue each
        // other) ends the walk.
        std::vector<QELKeyObject *> seen;
        std::vector<std::pair<const u8 *, std::size_t>> certs;
        for (QELKeyObject *at = sig; at != nullptr;) {
            if (std::find(seen.begin(), seen.end(), at) != seen.end())
                break;
            seen.push_back(at);
            std::size_t length = 0;
            const u8 *der = qelKeyObjSigX509Data(at, &length);
            if (der == nullptr)
                return certs.empty() ? QELError_CertificateNotFound : QELError_NoErr;
            certs.emplace_back(der, length);
            QELKeyObject *next = nullptr;
            const QELStatus s = qelKeyFindIssuerCertificate(at, nullptr, &next);
            // An issuer that no open database holds ends the chain here.
            if (s == QELError_ItemNotFound || s == QELError_CertificateNotFound)
                break;
            if (s != QELError_NoErr)
                return s;
            at = next;
        }
        // DER SET OF: elements in the order of their encodings; two equal
        // certificates cannot both be in a set.
        std::sort(certs.begin(), certs.end(), [](const auto &a, const auto &b) {
            const int c = std::memcmp(a.first, b.first, std::min(a.second, b.second));
            return c != 0 ? c < 0 : a.second < b.second;
        });
        std::size_t content = 0;
        for (std::size_t i = 0; i < certs.size(); ++i) {
            if (i > 0 && certs[i].second == certs[i - 1].second &&
                std::memcmp(certs[i].first, certs[i - 1].first, certs[i].second) == 0)
                return QELError_CodecFailed;
            content += certs[i].second;
        }
        std::vector<u8> out = {0x31};
        if (content < 0x80) {
            out.push_back(static_cast<u8>(content));
        } else {
            int octets = 0;
            for (std::size_t v = content; v != 0; v >>= 8)
                ++octets;
            out.push_back(static_cast<u8>(0x80 | octets));
            for (int i = octets - 1; i >= 0; --i)
                out.push_back(static_cast<u8>(content >> (8 * i)));
        }
        for (const auto &[der, length] : certs)
            out.insert(out.end(), der, der + length);
        auto *block = static_cast<u8 *>(qelMemAlloc(contextMgr(context), out.size(), 0));
        if (block == nullptr)
            return QELError_OutOfMemory;
        std::memcpy(block, out.data(), out.size());
        *outBlock = block;
        *outLength = out.size();
        return QELError_NoErr;
    });
}

// ---- RSA secret keys as PKCS #8 --------------------------------------------------------------------
namespace {

// A begun big number released (and, for a secure one, wiped) on every exit.
struct BigNumber {
    QELBigNum n{};
    BigNumber(QELMemoryMgr *mgr, bool secure) { qelBigNumBegin(&n, mgr, secure ? 1 : 0); }
    BigNumber(const BigNumber &) = delete;
    BigNumber &operator=(const BigNumber &) = delete;
    ~BigNumber() { QELBigNumOps.qelBigNumFree(&n); }
};

// The codec keeps integer contents in ordinary blocks: the secret ones are
// wiped before the record lets them go.
void wipeIntegers(ASN1Key_RSAPrivateKey *key)
{
    for (ASN1_Integer *i : {&key->privateExponent, &key->prime1, &key->prime2, &key->exponent1, &key->exponent2,
                            &key->coefficient})
        if (i->data != nullptr)
            qelSecureWipe(i->data, static_cast<std::size_t>(i->length));
}

void freeRSAPrivateKey(ASN1Context *codec, ASN1Key_RSAPrivateKey *key)
{
    wipeIntegers(key);
    asn1KeyFree_RSAPrivateKey(codec, key);
}

void freePrivateKeyInfo(ASN1Context *codec, ASN1Key_PrivateKeyInfo *info)
{
    if (info->privateKey.data != nullptr)
        qelSecureWipe(info->privateKey.data, static_cast<std::size_t>(info->privateKey.length));
    asn1KeyFree_PrivateKeyInfo(codec, info);
}

// The DER contents of a non-negative INTEGER: floor(bits / 8) + 1 octets,
// big-endian, which brings the leading zero octet with it exactly when the
// top bit of a whole octet is set. That count is all the encoding shows of
// the value, and the only part of it handed over as public; the octets are
// written at that length without a branch on them.
QELStatus integerContents(QELMemoryMgr *mgr, const QELBigNum &n, qel::WipedBuffer<u8> &out)
{
    const std::uint32_t octets = qelCTDeclassifyValue(QELBigNumOps.qelBigNumBitLength(&n) / 8 + 1);
    if (!out.reset(mgr, octets))
        return QELError_OutOfMemory;
    QELBigNumOps.qelBigNumToBytesBE(&n, out.get(), 0, octets);
    return QELError_NoErr;
}

// DER of a record into a new secure block of exactly its size.
template <typename T>
QELStatus encodeSecure(ASN1Context *codec, QELMemoryMgr *mgr,
                       std::uint64_t (*sizeFn)(ASN1Context *, T *, std::int32_t),
                       std::uint64_t (*packFn)(ASN1Context *, u8 *, std::uint64_t, T *, std::int32_t *), T *record,
                       qel::WipedBuffer<u8> &out)
{
    const std::uint64_t size = sizeFn(codec, record, 1);
    if (size == 0)
        return QELError_CodecFailed;
    if (!out.reset(mgr, static_cast<std::size_t>(size)))
        return QELError_OutOfMemory;
    std::int32_t err = 0;
    if (packFn(codec, out.get(), size, record, &err) != size || err != 0)
        return qelX509MapCodecStatus(err != 0 ? err : -1);
    return QELError_NoErr;
}

} // namespace

QELStatus qelX509RSAPrivateKeyIntegers(QELSecretKeyObject *key, QELX509RSAIntegers *out)
{
    if (key == nullptr || out == nullptr)
        return QELError_BadParams;
    if (key->algorithm < 1 || key->algorithm > 3)
        return QELError_AlgorithmCannotDoThis;
    return qel::noThrow([&]() -> QELStatus {
        QELMemoryMgr *mgr = contextMgr(key->context);
        // The secret numbers come in secure numbers, which keep the public
        // word counts of the key's own; every step below keeps to them.
        BigNumber n(mgr, false), e(mgr, false), d(mgr, true), p(mgr, true), q(mgr, true), u(mgr, true),
            dp(mgr, true), dq(mgr, true), less(mgr, true);
        QELPublicKeyObject *pub = key->publicObject(key);
        if (pub == nullptr)
            return QELError_OutOfMemory;
        QELBigNum *const publicValues[] = {&n.n, &e.n};
        QELStatus s = pub->getParameters(pub, publicValues);
        static_cast<void>(pub->destroy(pub)); // our own object
        if (s != QELError_NoErr)
            return s;
        QELBigNum *const secretValues[] = {&d.n, &p.n, &q.n, &u.n};
        if ((s = key->getSecretParameters(key, secretValues)) != QELError_NoErr)
            return s;
        // RFC 4880 keeps p < q with u = p^-1 mod q; PKCS #1 names q its
        // first prime, so that u is its coefficient. d mod (prime - 1) by
        // the constant-time reduction (the prime is odd: no borrow).
        auto reduce = [&](QELBigNum *result, const QELBigNum &prime) {
            return QELBigNumOps.qelBigNumCopy(&less.n, &prime) == 0 &&
                   QELBigNumOps.qelBigNumSubtractWord(&less.n, 1) == 0 &&
                   QELBigNumOps.qelBigNumMod(result, &d.n, &less.n) == 0;
        };
        if (!reduce(&dp.n, q.n) || !reduce(&dq.n, p.n))
            return QELError_OutOfMemory;
        const QELBigNum *const values[] = {&n.n, &e.n, &d.n, &q.n, &p.n, &dp.n, &dq.n, &u.n};
        for (std::size_t i = 0; i < std::size(values); ++i)
            if ((s = integerContents(mgr, *values[i], out->contents[i])) != QELError_NoErr)
                return s;
        return QELError_NoErr;
    });
}

QELStatus qelX509ExportRSAPrivateKey(QELSecretKeyObject *key, std::uint8_t **outBlock, std::size_t *outLength)
{
    if (outBlock == nullptr || outLength == nullptr)
        return QELError_BadParams;
    *outBlock = nullptr;
    *outLength = 0;
    if (key == nullptr)
        return QELError_BadParams;
    QELX509RSAIntegers integers;
    if (QELStatus s = qelX509RSAPrivateKeyIntegers(key, &integers); s != QELError_NoErr)
        return s;
    return qel::noThrow([&]() -> QELStatus {
        QELMemoryMgr *mgr = contextMgr(key->context);
        QELStatus s = QELError_NoErr;
        QELX509Codec owned(mgr);
        ASN1Context *codec = owned.get();
        Record<ASN1Key_RSAPrivateKey, freeRSAPrivateKey> rsa(codec);
        *rsa.out() = asn1KeyNew_RSAPrivateKey(codec);
        if (!rsa || asn1SetIntegerValue(codec, &rsa->version, 0) != 0)
            return QELError_OutOfMemory;
        ASN1_Integer *const fields[] = {&rsa->modulus, &rsa->publicExponent, &rsa->privateExponent,
                                        &rsa->prime1,  &rsa->prime2,         &rsa->exponent1,
                                        &rsa->exponent2, &rsa->coefficient};
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            const qel::WipedBuffer<u8> &contents = integers.contents[i];
            if (asn1SetOctetString(codec, fields[i], contents.get(), contents.size()) != 0)
                return QELError_OutOfMemory;
        }
        qel::WipedBuffer<u8> rsaDER;
        if ((s = encodeSecure(codec, mgr, asn1KeySizeof_RSAPrivateKey, asn1KeyPack_RSAPrivateKey, rsa.get(),
                              rsaDER)) != QELError_NoErr)
            return s;
        rsa.reset();

        Record<ASN1Key_PrivateKeyInfo, freePrivateKeyInfo> info(codec);
        *info.out() = asn1KeyNew_PrivateKeyInfo(codec);
        static constexpr u8 kNull[] = {0x05, 0x00};
        if (!info || asn1SetIntegerValue(codec, &info->version, 0) != 0 ||
            asn1SetOctetString(codec, &info->privateKeyAlgorithm.algorithm, kRSAEncryption,
                               sizeof kRSAEncryption) != 0 ||
            (info->privateKeyAlgorithm.parameters = asn1New_OctetString(codec)) == nullptr ||
            asn1SetOctetString(codec, info->privateKeyAlgorithm.parameters, kNull, sizeof kNull) != 0 ||
            asn1SetOctetString(codec, &info->privateKey, rsaDER.get(), rsaDER.size()) != 0)
            return QELError_OutOfMemory;
        qel::WipedBuffer<u8> infoDER;
        if ((s = encodeSecure(codec, mgr, asn1KeySizeof_PrivateKeyInfo, asn1KeyPack_PrivateKeyInfo, info.get(),
                              infoDER)) != QELError_NoErr)
            return s;
        // The result is a block of its own, secure, that the caller frees.
        void *block = qelMemAllocSecure(mgr, infoDER.size(), 0);
        if (block == nullptr)
            return QELError_OutOfMemory;
        std::memcpy(block, infoDER.get(), infoDER.size());
        *outBlock = static_cast<std::uint8_t *>(block);
        *outLength = infoDER.size();
        return QELError_NoErr;
    });
}
