// The key database's certificate services, which it reaches through the
// key layer's X.509 table: the readers of the certificates and revocation
// lists that key packets carry, a key's SubjectPublicKeyInfo, the check of a
// signature that carries a certificate, the search for a certificate by its
// subject, and the revocation checks.
#include "qelX509KeyServicesInternal.h"

#include <algorithm>
#include <optional>
#include <array>
#include <cstdio>
#include <memory>
#include <span>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "qelContext.h"
#include "qelContextInternal.h"
#include "qelDERElementInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyMan.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelMemoryInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPKIArenaInternal.h"
#include "qelPKICRLInternal.h"
#include "qelPKIConvertInternal.h"
#include "qelPKIEnrolNameInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPKIPathInternal.h"
#include "qelPKISDKInternal.h"
#include "qelPkAlgInternal.h"
#include "qelTrustPropInternal.h"
#include "qelX509.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509KeysInternal.h"
#include "qelX509NameEqualInternal.h"

using namespace qel::x509;

namespace {

constexpr u8 kCRLDistributionPoints[] = {0x55, 0x1D, 0x1F};

// The DER GeneralNames of the first distribution point's full name.
bool findDistPoint(ASN1Context *codec, const ASN1Key_Extensions *extensions, std::vector<u8> &out,
                   QELStatus &status)
{
    bool found = false;
    status = QELError_NoErr;
    forEachExtension(extensions, [&](const ASN1Key_Extension &e) {
        if (!oidIs(e.extnID, kCRLDistributionPoints))
            return true;
        DistPointsRecord points(codec);
        if (unpack(codec, asn1KeyUnpack_CRLDistributionPoints, asn1KeyFree_CRLDistributionPoints, points.out(),
                   e.extnValue.data, e.extnValue.length) != QELError_NoErr ||
            points->count < 1 || points->elements[0] == nullptr)
            return true;
        ASN1Key_DistributionPointName *dp = points->elements[0]->distributionPoint;
        if (dp == nullptr || (dp->identifier != 0xA0 && dp->identifier != 0x80) || dp->alternative == nullptr)
            return true;
        auto *names = static_cast<ASN1Key_GeneralNames *>(dp->alternative);
        std::uint64_t size = asn1KeySizeof_GeneralNames(codec, names, 1);
        out.resize(size);
        std::int32_t err = 0;
        std::uint64_t n = asn1KeyPack_GeneralNames(codec, out.data(), size, names, &err);
        if (err != 0 || n != size) {
            status = qelX509MapCodecStatus(err != 0 ? err : -1);
            return false;
        }
        found = true;
        return false;
    });
    return found;
}

// A record's DER into the caller's buffer, or only its size when the buffer
// is null; room is what the buffer holds.
template <typename T>
QELStatus packOut(ASN1Context *codec, std::uint64_t (*sizeFn)(ASN1Context *, T *, std::int32_t),
                  std::uint64_t (*packFn)(ASN1Context *, std::uint8_t *, std::uint64_t, T *, std::int32_t *),
                  T *record, std::uint8_t *buffer, std::size_t room, std::size_t *inOutLength)
{
    const std::uint64_t size = sizeFn(codec, record, 1);
    if (size == 0)
        return QELError_CodecFailed;
    if (buffer != nullptr) {
        if (room < size)
            return QELError_BufferTooSmall;
        std::int32_t err = 0;
        if (packFn(codec, buffer, size, record, &err) != size || err != 0)
            return qelX509MapCodecStatus(err != 0 ? err : -1);
    }
    *inOutLength = static_cast<std::size_t>(size);
    return QELError_NoErr;
}

} // namespace

// ---- the key database's certificate readers --------------------------------------------------
QELStatus qelX509DecodeCRLTimes(QELContext *context, const std::uint8_t *der, std::size_t length,
                                QELX509CRLTimes *outTimes)
{
    if (outTimes == nullptr)
        return QELError_BadParams;
    *outTimes = QELX509CRLTimes{};
    // Every entry of the CRL is decoded: in an arena, not block by block.
    qel::pki::ArenaCodec codec(contextMgr(context));
    CRLRecord crl(codec.get());
    if (QELStatus s = unpack(codec.get(), asn1KeyUnpack_CertificateList, asn1KeyFree_CertificateList, crl.out(),
                             der, length);
        s != QELError_NoErr)
        return s;
    qelX509TimeToSeconds(&crl->tbsCertList.thisUpdate, &outTimes->thisUpdate);
    qelX509TimeToSeconds(crl->tbsCertList.nextUpdate, &outTimes->nextUpdate);
    return QELError_NoErr;
}

QELStatus qelX509DecodeCertNames(QELContext *context, const std::uint8_t *der, std::size_t length,
                                 QELX509CertNames *outNames)
{
    if (outNames == nullptr)
        return QELError_BadParams;
    *outNames = QELX509CertNames{};
    const u8 *tbs = nullptr;
    std::size_t tbsLength = 0;
    if (QELStatus s = qelX509SplitSigned(der, length, &tbs, &tbsLength, nullptr, nullptr, nullptr, nullptr);
        s != QELError_NoErr)
        return s;
    QELX509TBSParts parts{};
    if (QELStatus s = qelX509SplitTBSCertificate(tbs, tbsLength, &parts); s != QELError_NoErr)
        return s;
    DecodedCertificate cert(contextMgr(context));
    if (QELStatus s = cert.decode(der, length); s != QELError_NoErr)
        return s;
    return qel::noThrow([&]() -> QELStatus {
        std::vector<u8> point;
        QELStatus s = QELError_NoErr;
        const bool has = findDistPoint(cert.codec(), cert->tbsCertificate.extensions, point, s);
        outNames->issuer = parts.part[2];
        outNames->issuerLength = parts.length[2];
        outNames->subject = parts.part[4];
        outNames->subjectLength = parts.length[4];
        outNames->hasDistPoint = has ? 1 : 0;
        return QELError_NoErr;
    });
}

QELStatus qelX509GetIssuerAndSerial(const std::uint8_t *der, std::size_t length, std::uint8_t *buffer,
                                    std::size_t *inOutLength)
{
    if (inOutLength == nullptr)
        return QELError_BadParams;
    const std::size_t room = *inOutLength;
    *inOutLength = 0;
    QELX509Codec codec(globalMgr());
    SignedRecord outer(codec.get());
    if (QELStatus s = unpack(codec.get(), asn1KeyUnpack_Signed, asn1KeyFree_Signed, outer.out(), der, length);
        s != QELError_NoErr)
        return s;
    Record<ASN1Key_RawTBSCertificate, asn1KeyFree_RawTBSCertificate> raw(codec.get());
    if (QELStatus s = unpack(codec.get(), asn1KeyUnpack_RawTBSCertificate, asn1KeyFree_RawTBSCertificate, raw.out(),
                             outer->toBeSigned.data, outer->toBeSigned.length);
        s != QELError_NoErr)
        return s;
    // The record borrows the certificate's own octets; it is never freed
    // through the codec.
    ASN1Key_RawIssuerAndSerialNumber ias{raw->issuer, raw->serialNumber};
    return packOut(codec.get(), asn1KeySizeof_RawIssuerAndSerialNumber, asn1KeyPack_RawIssuerAndSerialNumber, &ias,
                   buffer, room, inOutLength);
}

namespace {

// The frame of the getters that fill a caller's buffer from a certificate:
// the length is required, the certificate decodes on a codec of this call,
// and one that does not decode leaves the length 0.
template <typename Get>
QELStatus getFromCertificate(const u8 *der, std::size_t length, std::size_t *inOutLength, Get &&get)
{
    if (inOutLength == nullptr)
        return QELError_BadParams;
    DecodedCertificate cert(globalMgr());
    if (QELStatus s = cert.decode(der, length); s != QELError_NoErr) {
        *inOutLength = 0;
        return s;
    }
    return get(cert.codec(), cert->tbsCertificate);
}

} // namespace

QELStatus qelX509GetNameDER(const std::uint8_t *der, std::size_t length, bool issuer, std::uint8_t *buffer,
                            std::size_t *inOutLength)
{
    return getFromCertificate(der, length, inOutLength,
                              [&](ASN1Context *codec, ASN1Key_TBSCertificate &tbs) -> QELStatus {
        const std::size_t room = *inOutLength;
        *inOutLength = 0;
        return packOut(codec, asn1KeySizeof_Name, asn1KeyPack_Name, issuer ? &tbs.issuer : &tbs.subject, buffer,
                       room, inOutLength);
    });
}

QELStatus qelX509GetNameText(const std::uint8_t *der, std::size_t length, bool issuer, std::uint8_t *buffer,
                             std::size_t *inOutLength)
{
    return getFromCertificate(der, length, inOutLength,
                              [&](ASN1Context *codec, ASN1Key_TBSCertificate &tbs) -> QELStatus {
        return qelX509NameText(codec, issuer ? &tbs.issuer : &tbs.subject, buffer, inOutLength);
    });
}

QELStatus qelX509GetSubjectAltName(const std::uint8_t *der, std::size_t length, int selector, std::uint8_t *buffer,
                                   std::size_t *inOutLength)
{
    return getFromCertificate(der, length, inOutLength,
                              [&](ASN1Context *codec, ASN1Key_TBSCertificate &tbs) -> QELStatus {
        return qel::noThrow([&]() -> QELStatus {
            std::vector<u8> entry;
            if (QELStatus s = findAltName(codec, tbs.extensions, selector == 1 ? 0x87 : 0x82, entry);
                s == QELError_ItemNotFound) {
                *inOutLength = 0;
                return QELError_NoErr;
            } else if (s != QELError_NoErr) {
                return s;
            }
            return copyOut(entry.data(), entry.size(), buffer, inOutLength);
        });
    });
}

QELStatus qelX509GetCRLDistributionPoint(QELContext *context, const std::uint8_t *der, std::size_t length,
                                         std::uint8_t *buffer, std::size_t *inOutLength)
{
    if (inOutLength == nullptr)
        return QELError_BadParams;
    QELX509Codec codec(contextMgr(context));
    SignedRecord outer(codec.get());
    Record<ASN1Key_RawTBSCertificate, asn1KeyFree_RawTBSCertificate> raw(codec.get());
    QELStatus s = unpack(codec.get(), asn1KeyUnpack_Signed, asn1KeyFree_Signed, outer.out(), der, length);
    if (s == QELError_NoErr)
        s = unpack(codec.get(), asn1KeyUnpack_RawTBSCertificate, asn1KeyFree_RawTBSCertificate, raw.out(),
                   outer->toBeSigned.data, outer->toBeSigned.length);
    if (s != QELError_NoErr) {
        *inOutLength = 0;
        return s;
    }
    return qel::noThrow([&]() -> QELStatus {
        std::vector<u8> point;
        QELStatus found = QELError_NoErr;
        if (!findDistPoint(codec.get(), raw->extensions, point, found)) {
            *inOutLength = 0;
            return found;
        }
        return copyOut(point.data(), point.size(), buffer, inOutLength);
    });
}

QELStatus qelX509KeyToSubjectPublicKeyInfo(QELContext *context, QELKeyObject *key, std::uint8_t *buffer,
                                           std::size_t *inOutLength)
{
    if (inOutLength == nullptr)
        return QELError_BadParams;
    QELMemoryMgr *mgr = contextMgr(context);
    QELX509Codec codec(mgr);
    Record<ASN1Key_SubjectPublicKeyInfo, asn1KeyFree_SubjectPublicKeyInfo> spki(codec.get());
    *spki.out() = asn1KeyNew_SubjectPublicKeyInfo(codec.get());
    if (!spki)
        return QELError_OutOfMemory;
    if (QELStatus s = qelX509BuildSubjectPublicKeyInfo(codec.get(), mgr, key, spki.get()); s != QELError_NoErr)
        return s;
    return packOut(codec.get(), asn1KeySizeof_SubjectPublicKeyInfo, asn1KeyPack_SubjectPublicKeyInfo, spki.get(),
                   buffer, *inOutLength, inOutLength);
}

// ---- the key database's check of a signature carrying a certificate ------------------------------
namespace {

template <typename Build>
bool rebuildEquals(std::span<const u8> stored, Build &&build, QELStatus &status)
{
    std::size_t size = 0;
    status = build(nullptr, &size);
    // A stored body without a data pointer is a packet missing or cut short.
    if (status != QELError_NoErr || stored.data() == nullptr || size != stored.size())
        return false;
    std::vector<u8> again(size);
    status = build(again.data(), &size);
    return status == QELError_NoErr && std::memcmp(again.data(), stored.data(), size) == 0;
}

// The key's public numbers after its packet's fixed fields (version,
// creation time, a version 3 key's days): who holds a key is told by its
// numbers, whatever version and creation time its packet carries (a
// certificate's key merged into an OpenPGP key of the same numbers keeps
// that key's).
std::span<const u8> keyNumbers(std::span<const u8> body)
{
    if (body.empty())
        return {};
    const std::size_t at = qel::packet::keyAlgorithmOffset(body[0]);
    return at < body.size() ? body.subspan(at) : std::span<const u8>{};
}

// Whether the certificate a signature carries makes the key it stands on
// (the same numbers), the user ID it is on and the signature packet itself,
// octet for octet, as an import of the certificate makes them.
QELStatus makesItsKey(QELContext *context, DecodedCertificate &cert, QELKeyObject *sig, const u8 *der,
                      std::size_t length, bool *outMade)
{
    *outMade = false;
    QELKeyObject *top = qelKeyObjTopKey(sig);
    auto *userID = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
    // A secret key's packet holds its public part first (a root whose
    // private key came beside its certificate).
    std::span<const u8> keyBody = top != nullptr ? qelKeyObjPacketBody(top) : std::span<const u8>{};
    if (std::size_t packetLength = 0; top != nullptr && !keyBody.empty()) {
        const u8 *packet = qelKeyObjRawPacket(top, &packetLength);
        const std::size_t publicEnd = packet != nullptr ? qel::packet::qelKeyPacketPublicLength(packet, packetLength) : 0;
        const std::size_t header = packetLength - keyBody.size();
        if (publicEnd > header)
            keyBody = keyBody.first(std::min(keyBody.size(), publicEnd - header));
    }
    const std::span<const u8> userBody = userID != nullptr ? qelKeyObjPacketBody(userID) : std::span<const u8>{};
    QELStatus r = QELError_NoErr;
    std::size_t size = 0;
    r = qelX509MakeKeyPacketBody(context, nullptr, cert.codec(), cert.get(), nullptr, nullptr, &size);
    if (r != QELError_NoErr)
        return r == QELError_OutOfMemory ? r : QELError_NoErr;
    std::vector<u8> made(size);
    r = qelX509MakeKeyPacketBody(context, nullptr, cert.codec(), cert.get(), nullptr, made.data(), &size);
    if (r != QELError_NoErr)
        return r == QELError_OutOfMemory ? r : QELError_NoErr;
    const std::span<const u8> held = keyNumbers(keyBody), ours = keyNumbers(made);
    bool equal = !held.empty() && held.size() == ours.size() && std::memcmp(held.data(), ours.data(), held.size()) == 0;
    equal = equal && rebuildEquals(userBody, [&](u8 *out, std::size_t *n) {
        return qelX509UserIDText(cert.codec(), cert.get(), out, n);
    }, r);
    const u8 valueOctet = der[-1];
    equal = equal && rebuildEquals(qelKeyObjPacketBody(sig), [&](u8 *out, std::size_t *n) {
        return qelX509MakeSigPacketBody(context, cert.codec(), cert.get(), der, length, valueOctet, out, n);
    }, r);
    if (r == QELError_OutOfMemory)
        return r;
    *outMade = equal;
    return QELError_NoErr;
}

// The same of the certificate's octets (one that does not decode makes
// nothing).
QELStatus decodedMakesItsKey(QELContext *context, QELKeyObject *sig, const u8 *der, std::size_t length, bool *outMade)
{
    return qel::noThrow([&]() -> QELStatus {
        DecodedCertificate cert(contextMgr(context));
        const QELStatus d = cert.decode(der, length);
        if (d != QELError_NoErr)
            return d == QELError_OutOfMemory ? d : QELError_NoErr;
        return makesItsKey(context, cert, sig, der, length, outMade);
    });
}

} // namespace

QELStatus qelX509CheckKeySignature(QELKeyObject *sig, QELKeyObject *signer, bool *outValid)
{
    QELX509CheckReuse once; // a run of one check
    return qelX509CheckKeySignatureReusing(sig, signer, &once, outValid);
}

QELStatus qelX509CheckKeySignatureReusing(QELKeyObject *sig, QELKeyObject *signer, QELX509CheckReuse *reuse,
                                          bool *outValid)
{
    if (reuse == nullptr)
        return qelX509CheckKeySignature(sig, signer, outValid);
    if (outValid == nullptr)
        return QELError_BadParams;
    *outValid = false;
    std::size_t length = 0;
    const u8 *der = qelKeyObjSigX509Data(sig, &length);
    if (der == nullptr)
        return QELError_NoErr; // nothing carried: checked, not valid
    std::uint64_t kind = 0;
    QELStatus made = QELError_NoErr;
    QELPublicKeyObject *ops = reuse->opsFor(signer, &kind, &made);
    // A key that cannot verify leaves the certificate unchecked; memory
    // running out is no answer about the key.
    if (ops == nullptr)
        return made == QELError_OutOfMemory ? made : QELError_KeyUnusableForSignature;
    QELContext *context = qelKeyObjContext(sig);
    QELX509CheckReuse::Certificate &c = reuse->certificate;
    if (c.sig != sig || c.der != der || c.length != length) {
        c.sig = nullptr;
        c.verdicts.clear();
        c.madeKnown = c.made = false;
        if (QELStatus read = qelX509SignedDigest(context, der, length, c.part); read != QELError_NoErr)
            return read; // nothing kept: asked again, it is read again
        c.sig = sig;
        c.der = der;
        c.length = length;
    }
    // The answer is the key's own check of the signature, both algorithm
    // checks included, kept for its kind: a key of another algorithm or
    // material is another kind and is asked again.
    QELStatus s = QELError_NoErr;
    if (const auto known =
            std::find_if(c.verdicts.begin(), c.verdicts.end(), [&](const auto &v) { return v.first == kind; });
        known != c.verdicts.end()) {
        s = known->second;
    } else {
        s = qelX509VerifyDigest(ops, c.part);
        if (s == QELError_OutOfMemory)
            return s;
        if (QELStatus kept = qel::noThrow([&]() -> QELStatus {
                c.verdicts.emplace_back(kind, s);
                return QELError_NoErr;
            });
            kept != QELError_NoErr)
            return kept;
    }
    // A digest not known here is the caller's to weigh; any other refusal
    // is a verdict.
    if (s == QELError_UnknownHashAlgorithm)
        return s;
    if (s != QELError_NoErr)
        return QELError_NoErr; // a refused or unreadable certificate: checked, not valid
    // The certificate ties itself to the key, the user ID and the signature
    // only when it makes all three.
    if (!c.madeKnown) {
        if (QELStatus m = decodedMakesItsKey(context, sig, der, length, &c.made); m != QELError_NoErr)
            return m;
        c.madeKnown = true;
    }
    *outValid = c.made;
    return QELError_NoErr;
}

QELStatus qelX509CertificateMakesItsKey(QELKeyObject *sig, bool *outMade)
{
    if (outMade == nullptr)
        return QELError_BadParams;
    *outMade = false;
    std::size_t length = 0;
    const u8 *der = qelKeyObjSigX509Data(sig, &length);
    if (der == nullptr)
        return QELError_NoErr;
    return decodedMakesItsKey(qelKeyObjContext(sig), sig, der, length, outMade);
}

// ---- certificates by subject ---------------------------------------------------------------------

QELStatus qelKeyDBCertsBySubject(QELKeyDB *keyDB, const std::uint8_t *nameDER, std::size_t length,
                                  std::vector<QELKeyObject *> &found)
{
    if (!qelKeyDBIsValid(keyDB) || nameDER == nullptr || length == 0)
        return QELError_NoErr;
    return qel::noThrow([&]() -> QELStatus {
        QELX509Codec owned(contextMgr(qelKeyDBContext(keyDB)));
        ASN1Context *codec = owned.get();
        // Names match as path building matches them, not octet for octet:
        // the database's index of certificates by their subject name's key
        // gives the candidates, each compared in full.
        Record<ASN1Key_Name, asn1KeyFree_Name> name(codec);
        if (QELStatus s = unpack(codec, asn1KeyUnpack_Name, asn1KeyFree_Name, name.out(), nameDER, length);
            s != QELError_NoErr)
            return s == QELError_OutOfMemory ? s : QELError_NoErr;
        std::vector<QELKeyObject *> candidates;
        if (QELStatus s = qelKeyDBCertsBySubjectKey(keyDB, qelX509NameKey(name.get()), candidates);
            s != QELError_NoErr)
            return s;
        for (QELKeyObject *g : candidates) {
            std::size_t derLength = 0;
            const u8 *der = qelKeyObjSigX509Data(g, &derLength);
            CertRecord cert(codec);
            if (der == nullptr)
                continue;
            // A certificate held that cannot be read is no candidate, but
            // memory running out is no answer: a CRL's issuer passed over
            // for it would leave the CRL unapplied in a run reported whole.
            if (QELStatus s = decodeCertificate(codec, der, derLength, cert.out()); s == QELError_OutOfMemory)
                return s;
            else if (s != QELError_NoErr)
                continue;
            if (qelX509NameEqual(&cert->tbsCertificate.subject, name.get()))
                found.push_back(g);
        }
        return QELError_NoErr;
    });
}

QELKeyObject *qelKeyDBFindCertBySubject(QELKeyDB *keyDB, const std::uint8_t *nameDER, std::size_t length)
{
    std::vector<QELKeyObject *> found;
    return qelKeyDBCertsBySubject(keyDB, nameDER, length, found) == QELError_NoErr && !found.empty() ? found.front()
                                                                                                     : nullptr;
}

// ---- the key database's revocation checks ---------------------------------------------------------
QELStatus qelX509VerifyWithKey(QELKeyObject *key, const std::uint8_t *der, std::size_t length)
{
    QELPublicKeyObject *ops = qelKeyObjPublicOps(key, QELKeyRole_Sign);
    if (ops == nullptr) {
        const QELStatus s = qelKeyDBGetLastError(qelKeyObjKeyDB(key));
        return s != QELError_NoErr ? s : QELError_KeyUnusableForSignature;
    }
    const QELStatus s = qelX509VerifySignature(qelKeyObjContext(key), ops, der, length);
    static_cast<void>(ops->destroy(ops)); // our own operation object
    return s;
}

namespace {

constexpr u8 kIndirectIDP[] = {0x55, 0x1D, 0x1C};

// A toolkit context for one call that reads CRLs (of hundreds of thousands
// of entries, or thousands of CRLs): its records are carved from chunks of
// the context's manager and given back together when the call ends, so that
// the manager's bookkeeping of live blocks costs nothing per record.
class ArenaToolkit {
public:
    explicit ArenaToolkit(QELContext *context) : arena_(contextMgr(context)), toolkit_(arena_.allocator()) {}
    QELPKIContext *get() const { return toolkit_.get(); }

private:
    qel::pki::Arena arena_; // outlives the context made from it
    QELPKIContextHolder toolkit_;
};

// A CRL in the toolkit's records, for the revocation rules the chain
// checks apply.
struct ToolkitCRL {
    QELPKIContext *toolkit;
    ASN1_CertificateList *crl = nullptr;
    explicit ToolkitCRL(const ArenaToolkit &arena) : toolkit(arena.get()) {}
    ToolkitCRL(const ToolkitCRL &) = delete;
    ToolkitCRL &operator=(const ToolkitCRL &) = delete;
    ~ToolkitCRL()
    {
        if (crl != nullptr)
            qelPKICRLFree(crl, toolkit);
    }
    QELStatus decode(const std::uint8_t *der, std::size_t length)
    {
        if (toolkit == nullptr)
            return QELError_OutOfMemory;
        const std::int32_t s = qelPKICRLDecode(&crl, der, length, toolkit);
        return s == 0 ? QELError_NoErr : s == QELPKIError_OutOfMemory ? QELError_OutOfMemory : QELError_BadDER;
    }
};

bool indirectCRL(const ASN1_CertificateList &crl, QELPKIContext *toolkit)
{
    const ASN1_Extensions *list = crl.tbsCertList.crlExtensions;
    for (std::int64_t i = 0; list != nullptr && i < list->count; ++i) {
        const ASN1_Extension *e = list->elements[i];
        if (e == nullptr || !qel::pki::sameBytes(e->extnID.data, e->extnID.length, kIndirectIDP, sizeof kIndirectIDP))
            continue;
        qel::pki::Held<ASN1_IssuingDistributionPoint, asn1Free_IssuingDistributionPoint> idp(toolkit->codec);
        // One that does not decode might be indirect.
        return qel::pki::unpackValue(idp, e, asn1Unpack_IssuingDistributionPoint, toolkit) != 0 ||
               (idp->indirectCRL != nullptr && idp->indirectCRL->value != 0);
    }
    return false;
}

// Which of the certificates a decoded CRL marks (one that does not decode:
// none).
QELStatus marksOf(const ToolkitCRL &crl, std::span<const std::span<const std::uint8_t>> certs, std::uint8_t *outListed)
{
    for (std::size_t i = 0; i < certs.size(); ++i) {
        QELPKICertificate *object = nullptr;
        const std::int32_t s = qelPKICertificateDecode(&object, certs[i].data(), certs[i].size(), crl.toolkit);
        if (s == QELPKIError_OutOfMemory)
            return QELError_OutOfMemory;
        if (s != 0)
            continue;
        outListed[i] = qel::pki::crlMarks(*crl.crl, *object, crl.toolkit) ? 1 : 0;
        qelPKICertificateFree(object, crl.toolkit);
    }
    return QELError_NoErr;
}

} // namespace

QELStatus qelX509CRLListsCertificates(QELContext *context, const std::uint8_t *crlDER, std::size_t crlLength,
                                      std::span<const std::span<const std::uint8_t>> certs, std::uint8_t *outListed)
{
    if (outListed == nullptr && !certs.empty())
        return QELError_BadParams;
    std::fill_n(outListed, certs.size(), std::uint8_t{0});
    return qel::noThrow([&]() -> QELStatus {
        // The rules of the chain checks: the CRL's scope, its
        // certificateIssuer entries and its extensions decide.
        const ArenaToolkit arena(context);
        ToolkitCRL crl(arena);
        if (QELStatus s = crl.decode(crlDER, crlLength); s != QELError_NoErr)
            return s;
        return marksOf(crl, certs, outListed);
    });
}

namespace {

// A serial number's key: equal octets, equal keys (entries are matched to
// certificates by their octets).
std::uint64_t serialKey(const ASN1_OctetString &serial)
{
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(serial.data), static_cast<std::size_t>(serial.length)));
}

// The DER of a CRL's issuer name, read off its octets.
std::span<const u8> crlIssuerDER(const u8 *der, std::size_t length)
{
    const u8 *tbs = nullptr;
    std::size_t tbsLength = 0;
    if (qelX509SplitSigned(der, length, &tbs, &tbsLength, nullptr, nullptr, nullptr, nullptr) != QELError_NoErr)
        return {};
    const u8 *cursor = tbs, *end = tbs + tbsLength;
    std::uint64_t size = 0;
    if (qelX509ReadTagLength(&cursor, end, &size) != 16)
        return {};
    end = cursor + size;
    const auto skip = [&](int tag) {
        const u8 *at = cursor;
        if (qelX509ReadTagLength(&cursor, end, &size) != tag)
            return std::span<const u8>{};
        cursor += size;
        return std::span<const u8>(at, static_cast<std::size_t>(cursor - at));
    };
    if (cursor < end && cursor[0] == 0x02 && skip(2).empty()) // version
        return {};
    if (skip(16).empty()) // signature algorithm
        return {};
    return skip(16);
}

} // namespace

QELStatus qelX509CRLFacts(QELContext *context, const std::uint8_t *der, std::size_t length,
                          std::span<const std::span<const std::uint8_t>> certs, std::span<const std::uint64_t> serials,
                          std::uint8_t *outListed, QELX509CRLFacts *outFacts)
{
    if (outFacts == nullptr || (outListed == nullptr && !certs.empty()) || serials.size() != certs.size())
        return QELError_BadParams;
    *outFacts = QELX509CRLFacts{};
    std::fill_n(outListed, certs.size(), std::uint8_t{0});
    return qel::noThrow([&]() -> QELStatus {
        const ArenaToolkit arena(context);
        ToolkitCRL crl(arena);
        if (QELStatus s = crl.decode(der, length); s != QELError_NoErr)
            return s;
        const std::span<const u8> issuer = crlIssuerDER(der, length);
        if (issuer.empty())
            return QELError_BadDER;
        QELX509CRLFacts facts;
        const ASN1_TBSCertList &tbs = crl.crl->tbsCertList;
        facts.indirect = indirectCRL(*crl.crl, crl.toolkit);
        facts.dated = qelPKITimeSeconds(&tbs.thisUpdate, &facts.thisUpdate) == 0;
        facts.hasNextUpdate = tbs.nextUpdate != nullptr && qelPKITimeSeconds(tbs.nextUpdate, &facts.nextUpdate) == 0;
        // Past thisUpdate only the nextUpdate limit can change the answer.
        facts.mayDecideWhenIssued = facts.dated && qel::pki::crlMayReplace(*crl.crl, facts.thisUpdate, crl.toolkit);
        facts.scope = qel::pki::crlScopeKey(*crl.crl);
        facts.scopeHash = std::hash<std::string>{}(facts.scope);
        facts.issuer.assign(issuer.begin(), issuer.end());
        facts.issuerKey = qelX509NameKey(&tbs.issuer);
        static_cast<void>(qel::pki::authorityKeyIdOf(tbs.crlExtensions, crl.toolkit, facts.authority));
        const ASN1_RevokedCertificates *revoked = tbs.revokedCertificates;
        const std::int64_t count = revoked != nullptr ? std::max<std::int64_t>(revoked->count, 0) : 0;
        facts.entries = static_cast<std::uint32_t>(std::min<std::int64_t>(count, 0xFFFFFFFF));
        facts.serials.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            facts.serials.push_back(serialKey(revoked->elements[i]->userCertificate));
        std::sort(facts.serials.begin(), facts.serials.end());
        facts.serials.erase(std::unique(facts.serials.begin(), facts.serials.end()), facts.serials.end());
        facts.serials.shrink_to_fit();
        // Only a certificate whose serial number it lists can be marked.
        std::vector<std::span<const u8>> asked;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < certs.size(); ++i)
            if (std::binary_search(facts.serials.begin(), facts.serials.end(), serials[i])) {
                asked.push_back(certs[i]);
                at.push_back(i);
            }
        std::vector<u8> listed(asked.size(), 0);
        if (QELStatus s = marksOf(crl, asked, listed.data()); s != QELError_NoErr)
            return s;
        for (std::size_t k = 0; k < at.size(); ++k)
            outListed[at[k]] = listed[k];
        *outFacts = std::move(facts);
        return QELError_NoErr;
    });
}

QELStatus qelX509CertKeys(QELContext *context, const std::uint8_t *der, std::size_t length, QELX509CertKeys *outKeys)
{
    if (outKeys == nullptr)
        return QELError_BadParams;
    *outKeys = QELX509CertKeys{};
    return qel::noThrow([&]() -> QELStatus {
        const ArenaToolkit arena(context);
        if (arena.get() == nullptr)
            return QELError_OutOfMemory;
        QELPKICertificate *cert = nullptr;
        const std::int32_t s = qelPKICertificateDecode(&cert, der, length, arena.get());
        if (s != 0)
            return s == QELPKIError_OutOfMemory ? QELError_OutOfMemory : QELError_BadDER;
        const ASN1_TBSCertificate &tbs = cert->certificate->tbsCertificate;
        outKeys->serial = serialKey(tbs.serialNumber);
        outKeys->issuer = qelX509NameKey(&tbs.issuer);
        outKeys->subject = qelX509NameKey(&tbs.subject);
        static_cast<void>(qel::pki::subjectKeyIdOf(*cert, arena.get(), outKeys->subjectKeyID));
        static_cast<void>(qel::pki::authorityKeyIdOf(tbs.extensions, arena.get(), outKeys->authority));
        qelPKICertificateFree(cert, arena.get());
        return QELError_NoErr;
    });
}

QELStatus qelX509SameName(QELContext *context, const std::uint8_t *a, std::size_t aLength, const std::uint8_t *b,
                          std::size_t bLength, std::uint8_t *outSame)
{
    if (outSame == nullptr)
        return QELError_BadParams;
    *outSame = 0;
    return qel::noThrow([&]() -> QELStatus {
        const ArenaToolkit arena(context);
        if (arena.get() == nullptr)
            return QELError_OutOfMemory;
        ASN1Context *codec = arena.get()->codec;
        qel::pki::Held<ASN1_Name, asn1Free_Name> x(codec), y(codec);
        std::int32_t err = 0;
        if (asn1Unpack_Name(codec, x.out(), a, aLength, &err) != aLength || err != 0 ||
            asn1Unpack_Name(codec, y.out(), b, bLength, &err) != bLength || err != 0)
            return qelX509MapCodecStatus(err != 0 ? err : -1);
        *outSame = qelPKINameCompare(x.get(), y.get(), arena.get()) == 1 ? 1 : 0;
        return QELError_NoErr;
    });
}
