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
#include "qelKeyPacketInternal.h"
#include "qelMemoryInternal.h"
#include "qelPKIAccessInternal.h"
#include "qelPKICRLInternal.h"
#include "qelPKIChainInternal.h"
#include "qelPKIEnrolNameInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPkAlgInternal.h"
#include "qelTrustPropInternal.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509.h"

using namespace qel::x509;

namespace {

bool nameEqual(const ASN1Key_Name *name, const ASN1Key_Name *other)
{
    const ASN1Key_RDNSequence *a = rdns(name), *b = rdns(other);
    if (a == nullptr || b == nullptr || a->count != b->count)
        return false;
    auto same = [](const ASN1_OctetString &x, const ASN1_OctetString &y) {
        return x.length == y.length && (x.length == 0 || std::memcmp(x.data, y.data, x.length) == 0);
    };
    for (std::int64_t i = 0; i < a->count; ++i) {
        const ASN1Key_RelativeDistinguishedName *r = a->elements[i], *s = b->elements[i];
        if (r == nullptr || s == nullptr || r->count != s->count)
            return false;
        for (std::int64_t j = 0; j < r->count; ++j)
            if (!same(r->elements[j]->type, s->elements[j]->type) || !same(r->elements[j]->value, s->elements[j]->value))
                return false;
    }
    return true;
}

// One entry of a certificate list.
struct ListEntry {
    const u8 *der = nullptr;
    std::size_t length = 0;
};

std::uint32_t read24(const u8 *p) { return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]; }

// The entries of a list held in length octets; false when the list or one
// of its entries runs past its length.
bool listEntries(const u8 *list, std::uint64_t length, std::vector<ListEntry> &out)
{
    out.clear();
    if (list == nullptr)
        return length == 0;
    qel::ByteCursor whole(list, static_cast<std::size_t>(length));
    u8 t[3];
    if (!whole.u8(t[0]) || !whole.u8(t[1]) || !whole.u8(t[2]) || read24(t) > whole.remaining())
        return false;
    qel::ByteCursor c(whole.current(), read24(t));
    while (!c.empty()) {
        u8 h[3];
        if (!c.u8(h[0]) || !c.u8(h[1]) || !c.u8(h[2]))
            return false;
        const std::size_t n = read24(h);
        const u8 *der = c.current();
        if (!c.skip(n))
            return false;
        out.push_back(ListEntry{der, n});
    }
    return true;
}

// The first entry whose subject equals the name, decoded; -11984 when none.
QELStatus findIssuer(ASN1Context *codec, const std::vector<ListEntry> &entries, const ASN1Key_Name *name,
                     CertRecord &outCert, std::size_t &outIndex)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        outCert.reset();
        if (QELStatus s = decodeCertificate(codec, entries[i].der, entries[i].length, outCert.out());
            s != QELError_NoErr)
            return s;
        if (nameEqual(&outCert->tbsCertificate.subject, name)) {
            outIndex = i;
            return QELError_NoErr;
        }
    }
    outCert.reset();
    return QELError_ItemNotFound;
}

// The path rules run on the toolkit's records, in a toolkit context over the
// caller's memory manager.
struct PKIContextFree {
    void operator()(QELPKIContext *c) const { static_cast<void>(qelPKIContextFree(c)); }
};
using PKIContextOwner = std::unique_ptr<QELPKIContext, PKIContextFree>;

struct PathCertificate {
    QELPKICertificate *object = nullptr;
    QELPKIContext *context = nullptr;
    PathCertificate() = default;
    PathCertificate(const PathCertificate &) = delete;
    PathCertificate &operator=(const PathCertificate &) = delete;
    ~PathCertificate() { qelPKICertificateFree(object, context); }
};

struct PathCRL {
    ListEntry entry;
    ASN1_CertificateList *crl = nullptr;
};

// A toolkit refusal of a path rule as the SDK's status.
QELStatus pathStatus(std::int32_t toolkit)
{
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
    default: return QELError_BadDER;
    }
}

// Whether a CRL of the certificate's issuer, signed with the issuer's key,
// lists the certificate.
QELStatus revoked(QELContext *context, QELPublicKeyObject *issuerKey, const QELPKICertificate *object,
                  const std::vector<PathCRL> &crls, QELPKIContext *pki)
{
    const ASN1_TBSCertificate &tbs = object->certificate->tbsCertificate;
    for (const PathCRL &c : crls) {
        if (qelPKINameCompare(&c.crl->tbsCertList.issuer, &tbs.issuer, pki) == 0)
            continue;
        const ASN1_RevokedCertificates *list = c.crl->tbsCertList.revokedCertificates;
        bool listed = false;
        for (std::int64_t i = 0; list != nullptr && i < list->count && !listed; ++i)
            listed = qelPKISerialNumberEqual(&list->elements[i]->userCertificate, &tbs.serialNumber) != 0;
        if (!listed)
            continue;
        const QELStatus s = qelX509VerifySignature(context, issuerKey, c.entry.der, c.entry.length);
        if (s == QELError_OutOfMemory)
            return s;
        if (s == QELError_NoErr)
            return QELError_CertificateRevoked;
    }
    return QELError_NoErr;
}

// The checks of one link of the path: the current certificate's own rules
// and signature with its issuer's key, its revocation, then the issuer's
// rules as the signer of a certificate.
QELStatus checkLink(QELContext *context, ASN1Context *codec, const ListEntry &currentEntry,
                    const QELPKICertificate *current, const CertRecord &issuer, const ListEntry &issuerEntry,
                    bool issuerTrusted, std::int32_t intermediatesBelow, const std::vector<PathCRL> &crls,
                    QELPKIContext *pki)
{
    if (QELStatus s = pathStatus(qelPKISignatureAlgorithmsEqual(current)); s != QELError_NoErr)
        return s;
    QELKeyDB *ringDB = nullptr;
    if (QELStatus r = qelX509CertToKeyRing(context, codec, issuer.get(), issuerEntry.der, issuerEntry.length, nullptr,
                                           &ringDB);
        r != QELError_NoErr)
        return r;
    QELKeyObject *key = nullptr;
    for (QELKeyObject *o = ringDB->firstKey; o != nullptr && key == nullptr; o = o->next)
        if (qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_Key)
            key = o;
    QELPublicKeyObject *ops = key != nullptr ? qelKeyObjPublicOps(key, QELKeyRole_Sign) : nullptr;
    QELStatus r = QELError_NoErr;
    if (ops == nullptr) {
        r = qelKeyDBGetLastError(ringDB);
        if (r == QELError_NoErr)
            r = QELError_KeyUnusableForSignature;
    } else {
        r = qelX509VerifySignature(context, ops, currentEntry.der, currentEntry.length);
        if (r == QELError_NoErr)
            r = pathStatus(qelPKICertificateValidAt(current, static_cast<std::int64_t>(std::time(nullptr))));
        if (r == QELError_NoErr)
            r = revoked(context, ops, current, crls, pki);
        static_cast<void>(ops->destroy(ops)); // our own operation object
    }
    static_cast<void>(qelKeyDBRelease(ringDB)); // our own reference
    if (r != QELError_NoErr)
        return r;
    if (QELStatus s = pathStatus(qelPKIExtensionsCheck(current->certificate->tbsCertificate.extensions,
                                                       const_cast<QELPKICertificate *>(current), pki));
        s != QELError_NoErr)
        return s;
    // The issuer's rules read its extensions through the toolkit's record.
    PathCertificate issuerObject;
    issuerObject.context = pki;
    if (qelPKICertificateDecode(&issuerObject.object, issuerEntry.der, issuerEntry.length, pki) != 0)
        return QELError_BadDER;
    return pathStatus(qelPKIIssuerRules(issuerObject.object, intermediatesBelow, issuerTrusted ? 1 : 0, pki));
}

} // namespace

QELStatus qelX509VerifyCertificateList(QELContext *context, const std::uint8_t *certificateList,
                                       std::uint64_t certificateListLength, const std::uint8_t *trustedList,
                                       std::uint64_t trustedListLength, const std::uint8_t *revocationLists,
                                       std::uint64_t revocationListsLength)
{
    QEL_ENTER();
    if (context == nullptr || certificateList == nullptr)
        return QELError_BadParams;
    return qel::noThrow([&]() -> QELStatus {
        std::vector<ListEntry> peer, trusted, crlEntries;
        if (!listEntries(certificateList, certificateListLength, peer) ||
            !listEntries(trustedList, trustedListLength, trusted) ||
            !listEntries(revocationLists, revocationListsLength, crlEntries))
            return QELError_BadDER;
        if (peer.empty())
            return QELError_CertificateNotFound;
        QELX509Codec codec(contextMgr(context));
        ASN1Allocator allocator{};
        qelPKISDKAllocatorInit(&allocator, contextMgr(context));
        QELPKIContext *made = nullptr;
        if (qelPKIContextNew(&made, &allocator, nullptr, nullptr, nullptr, nullptr) != 0)
            return QELError_OutOfMemory;
        PKIContextOwner pki(made);
        std::vector<PathCRL> crls;
        struct CRLsFree {
            std::vector<PathCRL> &list;
            QELPKIContext *pki;
            ~CRLsFree()
            {
                for (PathCRL &c : list)
                    qelPKICRLFree(c.crl, pki);
            }
        } crlsFree{crls, pki.get()};
        for (const ListEntry &e : crlEntries) {
            PathCRL c{e, nullptr};
            if (qelPKICRLDecode(&c.crl, e.der, e.length, pki.get()) != 0 || c.crl == nullptr)
                return QELError_BadDER;
            crls.push_back(c);
        }
        auto current = std::make_unique<CertRecord>(codec.get());
        ListEntry currentEntry = peer[0];
        if (QELStatus s = decodeCertificate(codec.get(), currentEntry.der, currentEntry.length, current->out());
            s != QELError_NoErr)
            return s;
        // Each certificate of the peer's list is left at most once: issuers
        // that issue each other end the walk instead of keeping it going.
        std::vector<bool> visited(peer.size(), false);
        visited[0] = true;
        // Non-self-issued certificates between the first one and the issuer
        // being checked: what the issuer's pathLenConstraint bounds.
        std::int32_t intermediatesBelow = 0;
        for (bool first = true;; first = false) {
            if (!first && !nameEqual(&(*current)->tbsCertificate.issuer, &(*current)->tbsCertificate.subject))
                ++intermediatesBelow;
            auto issuer = std::make_unique<CertRecord>(codec.get());
            std::size_t index = 0;
            bool fromTrusted = true;
            QELStatus s = findIssuer(codec.get(), trusted, &(*current)->tbsCertificate.issuer, *issuer, index);
            if (s == QELError_ItemNotFound) {
                fromTrusted = false;
                s = findIssuer(codec.get(), peer, &(*current)->tbsCertificate.issuer, *issuer, index);
            }
            if (s == QELError_ItemNotFound)
                return QELError_CertificateNotFound;
            if (s != QELError_NoErr)
                return s;
            const ListEntry issuerEntry = fromTrusted ? trusted[index] : peer[index];
            PathCertificate currentObject;
            currentObject.context = pki.get();
            if (qelPKICertificateDecode(&currentObject.object, currentEntry.der, currentEntry.length, pki.get()) != 0)
                return QELError_BadDER;
            if (QELStatus r = checkLink(context, codec.get(), currentEntry, currentObject.object, *issuer, issuerEntry,
                                        fromTrusted, intermediatesBelow, crls, pki.get());
                r != QELError_NoErr)
                return r;
            if (nameEqual(&(*current)->tbsCertificate.issuer, &(*current)->tbsCertificate.subject))
                return QELError_CertificateMismatch;
            if (fromTrusted)
                return QELError_NoErr;
            if (visited[index])
                return QELError_CertificateNotFound;
            visited[index] = true;
            current = std::move(issuer);
            currentEntry = issuerEntry;
        }
    });
}
