// Certificate list verification: the first certificate of a list checked
// up its issuers to a trusted certificate, each link by the path rules, its
// signature and the revocation lists given.
#include "qelX509KeysInternal.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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
#include "qelPKIAccessInternal.h"
#include "qelPKIArenaInternal.h"
#include "qelPKICRLInternal.h"
#include "qelPKIChainInternal.h"
#include "qelPKIEnrolNameInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPKIPathInternal.h"
#include "qelPkAlgInternal.h"
#include "qelTrustPropInternal.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509.h"

using namespace qel::x509;

namespace {

// One entry of a certificate list.
struct ListEntry {
    const u8 *der = nullptr;
    std::size_t length = 0;
};

// Reads three octets as a big-endian 24-bit count, so 01 02 03 gives 0x010203, which is 66051.
std::uint32_t read24(const u8 *p) { return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]; }

// The entries of a list held in length octets; false when the list or one
// of its entries runs past its length.
bool listEntries(const u8 *list, std::uint64_t length, std::vector<ListEntry> &out)
{
    // Cleared first, so a caller never sees entries left over from an earlier list.
    out.clear();
    // A null list is accepted only when its length is 0, which yields an empty list; this lets the
    // trusted and revocation lists be omitted.
    if (list == nullptr)
        return length == 0;
    qel::ByteCursor whole(list, static_cast<std::size_t>(length));
    u8 t[3];
    // The whole list starts with a 3-octet length that must fit in the octets given; any octets
    // after that prefixed length are ignored, because the entry cursor is bounded by the prefix.
    if (!whole.u8(t[0]) || !whole.u8(t[1]) || !whole.u8(t[2]) || read24(t) > whole.remaining())
        return false;
    qel::ByteCursor c(whole.current(), read24(t));
    // Each entry is a 3-octet length and that many DER octets, so 00 00 07 00 00 04 followed by
    // four octets is one 4-octet entry. A zero-length entry is kept here and is rejected only
    // later, when it is decoded.
    while (!c.empty()) {
        u8 h[3];
        if (!c.u8(h[0]) || !c.u8(h[1]) || !c.u8(h[2]))
            return false;
        const std::size_t n = read24(h);
        const u8 *der = c.current();
        // Fails when an entry claims more octets than remain inside the prefixed list length.
        if (!c.skip(n))
            return false;
        // The entry points into the caller's buffer rather than a copy, so it is valid only while
        // that buffer is.
        out.push_back(ListEntry{der, n});
    }
    return true;
}

// The path rules run on the toolkit's records, in a toolkit context over the
// caller's memory manager.
struct PKIContextFree {
    void operator()(QELPKIContext *c) const { static_cast<void>(qelPKIContextFree(c)); }
};
using PKIContextOwner = std::unique_ptr<QELPKIContext, PKIContextFree>;

// Every certificate of both lists decoded once, the trusted ones first.
struct PathCertificates {
    // The pool owns each decoded certificate and frees it on destruction; pool[i] and entries[i]
    // describe the same certificate.
    QELPKIContext *pki;
    std::vector<qel::pki::PathCandidate> pool;
    std::vector<ListEntry> entries; // beside pool
    explicit PathCertificates(QELPKIContext *context) : pki(context) {}
    PathCertificates(const PathCertificates &) = delete;
    PathCertificates &operator=(const PathCertificates &) = delete;
    ~PathCertificates()
    {
        for (const qel::pki::PathCandidate &c : pool)
            qelPKICertificateFree(c.object, pki);
    }
    // The toolkit's strict reading decides for every entry point alike.
    QELStatus add(const ListEntry &e, bool trusted)
    {
        QELPKICertificate *object = nullptr;
        // Any refusal other than running out of memory becomes QELError_BadDER. A certificate is
        // appended only on success, so pool and entries keep the same length.
        const std::int32_t s = qelPKICertificateDecode(&object, e.der, e.length, pki);
        if (s == QELPKIError_OutOfMemory)
            return QELError_OutOfMemory;
        if (s != 0)
            return QELError_BadDER;
        pool.push_back(qel::pki::PathCandidate{object, trusted});
        entries.push_back(e);
        return QELError_NoErr;
    }
    // Matches by object address, not by content, and returns pool.size() when the certificate was
    // not decoded into this pool.
    std::size_t indexOf(const QELPKICertificate &c) const
    {
        for (std::size_t i = 0; i < pool.size(); ++i)
            if (pool[i].object == &c)
                return i;
        return pool.size();
    }
};

// crls[i] and entries[i] are the same CRL; verifyCRL receives that index, so both vectors must
// stay in step.
struct CRLList {
    QELPKIContext *pki;
    std::vector<ASN1_CertificateList *> crls;
    std::vector<ListEntry> entries;
    explicit CRLList(QELPKIContext *context) : pki(context) {}
    CRLList(const CRLList &) = delete;
    CRLList &operator=(const CRLList &) = delete;
    ~CRLList()
    {
        for (ASN1_CertificateList *c : crls)
            qelPKICRLFree(c, pki);
    }
};

// Each issuer's key as the key database verifies with it, made once.
class IssuerKeys {
public:
    // One lazily made key slot per pooled certificate. certs must outlive this object, which keeps
    // only a reference to it.
    IssuerKeys(QELContext *context, ASN1Context *codec, const PathCertificates &certs)
        : context_(context), codec_(codec), certs_(certs), keys_(certs.pool.size())
    {
    }
    IssuerKeys(const IssuerKeys &) = delete;
    IssuerKeys &operator=(const IssuerKeys &) = delete;
    ~IssuerKeys()
    {
        for (Key &k : keys_) {
            if (k.ops != nullptr)
                static_cast<void>(k.ops->destroy(k.ops)); // our own operation object
            if (k.ring != nullptr)
                static_cast<void>(qelKeyDBRelease(k.ring)); // our own reference
        }
    }

    // The key database's verdict on signed octets (a certificate or CRL as
    // received) under the issuer's key.
    std::int32_t verify(const QELPKICertificate &issuer, const u8 *der, std::size_t length)
    {
        const std::size_t i = certs_.indexOf(issuer);
        // An issuer that is not in the pool cannot have a key slot.
        if (i == keys_.size())
            return QELError_BadParams;
        Key &k = keys_[i];
        if (!k.made) {
            // Marked as made before the attempt, so a failed attempt is remembered instead of
            // repeated.
            k.made = true;
            k.status = make(certs_.entries[i], k);
        }
        if (k.status != QELError_NoErr)
            return k.status;
        return qelX509VerifySignature(context_, k.ops, der, length);
    }

private:
    struct Key {
        bool made = false;
        QELStatus status = QELError_NoErr;
        QELKeyDB *ring = nullptr;
        QELPublicKeyObject *ops = nullptr;
    };

    // Decodes the issuer's DER, turns it into a key ring that this object owns, and takes the
    // signing-role public operations of the ring's first live key object. k.ring is kept even when
    // this fails, so the destructor still releases it.
    QELStatus make(const ListEntry &entry, Key &k)
    {
        CertRecord record(codec_);
        if (QELStatus s = decodeCertificate(codec_, entry.der, entry.length, record.out()); s != QELError_NoErr)
            return s;
        if (QELStatus s = qelX509CertToKeyRing(context_, codec_, record.get(), entry.der, entry.length, nullptr,
                                               &k.ring);
            s != QELError_NoErr)
            return s;
        QELKeyObject *key = nullptr;
        for (QELKeyObject *o = k.ring->firstKey; o != nullptr && key == nullptr; o = o->next)
            if (qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_Key)
                key = o;
        k.ops = key != nullptr ? qelKeyObjPublicOps(key, QELKeyRole_Sign) : nullptr;
        if (k.ops != nullptr)
            return QELError_NoErr;
        const QELStatus r = qelKeyDBGetLastError(k.ring);
        // With no usable key, the ring's last error is reported; QELError_KeyUnusableForSignature
        // is used only when the ring recorded none.
        return r != QELError_NoErr ? r : QELError_KeyUnusableForSignature;
    }

    QELContext *context_;
    ASN1Context *codec_;
    const PathCertificates &certs_;
    std::vector<Key> keys_;
};

// A toolkit refusal of a path rule as the SDK's status; the key database's
// own statuses pass unchanged.
QELStatus pathStatus(std::int32_t toolkit)
{
    // Most toolkit codes have a single SDK status, but two pairs fold together: name constraint
    // refusals and missing-issuer-CRL or unknown revocation.
    switch (toolkit) {
    case 0: return QELError_NoErr;
    case QELPKIError_OutOfMemory: return QELError_OutOfMemory;
    case QELPKIError_InvalidData: return QELError_CertificateExpired;
    case QELPKIError_NotYetValid: return QELError_CertificateNotYetValid;
    case QELPKIError_SignatureOIDMismatch: return QELError_SignatureAlgorithmMismatch;
    case QELPKIError_UnhandledCritical: return QELError_UnhandledCriticalExtension;
    case QELPKIError_NotCA: return QELError_IssuerNotCA;
    case QELPKIError_NoKeyCertSign: return QELError_IssuerNoKeyCertSign;
    case QELPKIError_PathLength: return QELError_PathLengthExceeded;
    case QELPKIError_Revoked: return QELError_CertificateRevoked;
    case QELPKIError_IssuerMissing: return QELError_CertificateNotFound;
    case QELPKIError_NameConstraints:
    case QELPKIError_UnsupportedGeneralName: return QELError_NameConstraintViolation;
    case QELPKIError_RevocationUnknown:
    case QELPKIError_NoIssuerCRL: return QELError_RevocationStatusUnknown;
    case QELPKIError_PolicyMissing:
    case QELPKIError_PolicyMappingForbidden: return QELError_CertificatePolicyFailed;
    case QELPKIError_PurposeMismatch: return QELError_CertificatePurposeMismatch;
    // Values below -1000 are taken as SDK statuses and pass unchanged, so -1001 stays -1001. Any
    // other unlisted code, such as -5, becomes QELError_BadDER.
    default: return toolkit < -1000 ? static_cast<QELStatus>(toolkit) : QELError_BadDER;
    }
}

} // namespace

QELStatus qelX509VerifyCertificateList(QELContext *context, const std::uint8_t *certificateList,
                                       std::uint64_t certificateListLength, const std::uint8_t *trustedList,
                                       std::uint64_t trustedListLength, const std::uint8_t *revocationLists,
                                       std::uint64_t revocationListsLength)
{
    QEL_ENTER();
    // Only the peer list is required; the trusted and revocation lists may be null when their
    // lengths are 0.
    if (context == nullptr || certificateList == nullptr)
        return QELError_BadParams;
    return qel::noThrow([&]() -> QELStatus {
        std::vector<ListEntry> peer, trusted, crlEntries;
        if (!listEntries(certificateList, certificateListLength, peer) ||
            !listEntries(trustedList, trustedListLength, trusted) ||
            !listEntries(revocationLists, revocationListsLength, crlEntries))
            return QELError_BadDER;
        // A non-empty peer list also guarantees that pool[trusted.size()] exists further down.
        if (peer.empty())
            return QELError_CertificateNotFound;
        QELX509Codec codec(contextMgr(context));
        // The records of this call (a CRL may hold hundreds of thousands of
        // entries) live until it ends, in chunks of the context's manager.
        qel::pki::Arena arena(contextMgr(context));
        QELPKIContext *made = nullptr;
        // The toolkit context allocates from the arena. It is declared after the arena, so it is
        // freed first; the certificates, CRLs and keys declared after it are freed before it.
        if (qelPKIContextNew(&made, arena.allocator(), nullptr, nullptr, nullptr, nullptr) != 0)
            return QELError_OutOfMemory;
        PKIContextOwner pki(made);
        PathCertificates certs(pki.get());
        // Trusted certificates go in first, then the peer list. This puts the first peer
        // certificate at index trusted.size(), which is where the target is read from.
        for (const ListEntry &e : trusted)
            if (QELStatus s = certs.add(e, true); s != QELError_NoErr)
                return s;
        for (const ListEntry &e : peer)
            if (QELStatus s = certs.add(e, false); s != QELError_NoErr)
                return s;
        CRLList crls(pki.get());
        for (const ListEntry &e : crlEntries) {
            ASN1_CertificateList *crl = nullptr;
            // A CRL decode counts as failed if it returns a null record even with status 0.
            if (const std::int32_t s = qelPKICRLDecode(&crl, e.der, e.length, pki.get()); s != 0 || crl == nullptr)
                return s == QELPKIError_OutOfMemory ? QELError_OutOfMemory : QELError_BadDER;
            crls.crls.push_back(crl);
            crls.entries.push_back(e);
        }
        IssuerKeys keys(context, codec.get(), certs);
        qel::pki::PathHooks hooks;
        hooks.verifyCertificate = [&](const QELPKICertificate &child, const QELPKICertificate &issuer) {
            // The child's signature is checked over its DER exactly as received, not over a
            // re-encoding.
            const ListEntry &e = certs.entries[certs.indexOf(child)];
            return keys.verify(issuer, e.der, e.length);
        };
        hooks.verifyCRL = [&](std::size_t index, const QELPKICertificate &issuer) {
            return keys.verify(issuer, crls.entries[index].der, crls.entries[index].length);
        };
        qel::pki::PathOptions options;
        // Validity and CRL times are judged against the current wall-clock time in seconds.
        options.now = static_cast<std::int64_t>(std::time(nullptr));
        options.crls = crls.crls;
        QELPKICertificate *target = certs.pool[trusted.size()].object;
        bool untrustedRoot = false;
        const QELStatus s =
            pathStatus(qel::pki::buildPath(target, certs.pool, options, hooks, pki.get(), &untrustedRoot));
        // A path that ends in a self-issued certificate nobody trusts.
        return s == QELError_CertificateNotFound && untrustedRoot ? QELError_CertificateMismatch : s;
    });
}
