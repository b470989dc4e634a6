// Issuer search and chain verification over the context's certificate
// store. Signatures are checked by the caller's callback; the walk up the
// chain is a bounded loop that refuses to revisit a certificate.
#include "qelPKIChainInternal.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "qelPKIAccessInternal.h"
#include "qelPKICRLInternal.h"
#include "qelPKICertificateInternal.h"
#include "qelPKIConvertInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPKIPathInternal.h"
#include "qelX509KeysInternal.h"

using namespace qel::pki;

namespace {

const ASN1_TBSCertificate &tbsOf(const QELPKICertificate *object)
{
    return object->certificate->tbsCertificate;
}

bool usable(const QELPKICertificate *object)
{
    return object != nullptr && object->certificate != nullptr && object->signedForm != nullptr;
}

bool sameOctets(const std::uint8_t *a, std::uint64_t aLength, const std::uint8_t *b, std::uint64_t bLength)
{
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

constexpr std::uint8_t kBasicConstraintsOID[] = {0x55, 0x1D, 0x13};
constexpr std::uint8_t kKeyUsageOID[] = {0x55, 0x1D, 0x0F};
constexpr std::uint32_t kKeyCertSign = 1u << 5;

// A decoded extension record of the context's allocator, released on scope exit.
class ExtensionValue {
public:
    explicit ExtensionValue(QELPKIContext *context) : context_(context) {}
    ExtensionValue(const ExtensionValue &) = delete;
    ExtensionValue &operator=(const ExtensionValue &) = delete;
    ~ExtensionValue() { release(context_, value_); }
    void **out() { return &value_; }
    template <typename T> const T *as() const { return static_cast<const T *>(value_); }

private:
    QELPKIContext *context_;
    void *value_ = nullptr;
};

// Reads one known extension of an issuer: 0 with the record, NotFound when
// the certificate lacks it, Extension when its value does not decode.
int32_t issuerExtension(ExtensionValue &value, const ASN1_TBSCertificate &tbs, const std::uint8_t *oid,
                        std::uint64_t oidLength, QELPKIContext *context)
{
    if (tbs.extensions == nullptr)
        return QELPKIError_NotFound;
    int32_t critical = 0;
    const int32_t status = qelPKIExtensionDecode(value.out(), &critical, oid, oidLength, tbs.extensions, context);
    return status == QELPKIError_NotFound || status == 0 ? status : QELPKIError_Extension;
}

} // namespace

namespace qel::pki {

int32_t verifyWithKey(const std::uint8_t *signedData, std::uint64_t signedLength, const ASN1_AlgorithmIdentifier &algorithm,
                      const ASN1_BitString &signature, const QELPKICertificate &signer, QELPKIContext *context)
{
    // The algorithm outside the signed part is the one the signer signed,
    // octet for octet: a label changed after signing leaves nothing said.
    const ASN1_Any *labelled = algorithm.parameters;
    if (!qelX509TBSSignatureIs(signedData, static_cast<std::size_t>(signedLength), algorithm.algorithm.data,
                               static_cast<std::size_t>(algorithm.algorithm.length),
                               labelled != nullptr ? labelled->data : nullptr,
                               labelled != nullptr ? static_cast<std::size_t>(labelled->length) : 0))
        return QELPKIError_InvalidSignature;
    const ASN1_SubjectPublicKeyInfo &key = tbsOf(&signer).subjectPublicKeyInfo;
    const ASN1_Any *parameters = key.algorithm.parameters;
    const int verdict = context->verify(signedData, signedLength, algorithm.algorithm.data, algorithm.algorithm.length,
                                        parameters != nullptr ? parameters->data : nullptr,
                                        parameters != nullptr ? parameters->length : 0, signature.data,
                                        signature.length, key.subjectPublicKey.data, key.subjectPublicKey.length,
                                        const_cast<QELPKICertificate *>(&signer), context->userData, context);
    if (verdict == 0)
        return 0;
    // A signature of an algorithm the callback lacks is not known to be bad.
    return verdict == QELPKIError_UnsupportedAlgorithm ? QELPKIError_UnsupportedAlgorithm
                                                       : QELPKIError_InvalidSignature;
}

} // namespace qel::pki

namespace {

// A root of the store: a self-issued certificate that its own key signed.
// One whose key identifiers name another key (a CA's new key certified by
// its old one, RFC 5280 asks both identifiers of such a link) is a link of
// a path. Without identifiers only its signature tells the two apart: a
// link its own key does not verify is nobody's anchor. One whose signature
// cannot be checked here stays a root, refused as the path's anchor.
bool selfSigned(const QELPKICertificate *object, QELPKIContext *context)
{
    if (qelPKICertificateIsSelfIssued(object, context) != 1)
        return false;
    const int ids = keyIdentifiersMatch(*object, *object, context);
    if (ids >= 0 || context->verify == nullptr)
        return ids != 0;
    const ASN1_Signed &s = *object->signedForm;
    return verifyWithKey(s.toBeSigned.data, s.toBeSigned.length, s.signatureAlgorithm, s.signatureValue, *object,
                         context) != QELPKIError_InvalidSignature;
}

// The store as the path search sees it: its self-signed certificates are
// its roots, its CRLs held and the claims of those refused its CRLs, each
// refused with the reason it cannot be used. A self-signed certificate
// checked is a root only as the store holds it (the same certificate, or
// one a root's key verifies): one with a root's name alone is nobody's
// anchor. Lives where it is made: the hooks point into it.
class StoreView {
public:
    StoreView(QELPKIContext *context, int32_t flags)
    {
        for (const QELPKICertificateNode *n = context->certificates; n != nullptr; n = n->next)
            pool.push_back(PathCandidate{n->certificate, selfSigned(n->certificate, context)});
        for (const QELPKICRLNode *list : {context->revocationLists, context->refusedLists})
            for (const QELPKICRLNode *n = list; n != nullptr; n = n->next) {
                crls_.push_back(n->crl);
                refusals_.push_back(n->refused);
                signers_.push_back(n->signer);
                entries_.push_back(n->entries);
            }
        options.now = static_cast<std::int64_t>(std::time(nullptr));
        options.checkValidity = (flags & QELPKIVerify_NoValidity) == 0;
        options.requireCRL = (flags & QELPKIVerify_RequireCRL) != 0;
        options.anchorSignature = true;
        options.crls = crls_;
        options.crlEntries = entries_;
        hooks.verifyCertificate = [context](const QELPKICertificate &child, const QELPKICertificate &issuer) {
            const ASN1_Signed &s = *child.signedForm;
            return verifyWithKey(s.toBeSigned.data, s.toBeSigned.length, s.signatureAlgorithm, s.signatureValue,
                                 issuer, context);
        };
        hooks.verifyCRL = [this, context](std::size_t index, const QELPKICertificate &issuer) {
            if (refusals_[index] != 0)
                return refusals_[index];
            // The store verified it with this certificate's key when it took it.
            if (signers_[index] == &issuer)
                return 0;
            ASN1_CertificateList *crl = crls_[index];
            CodecBlock tbs(context->codec);
            if (const int32_t status = qelPKICRLEncodeTBS(&tbs.data, &tbs.length, crl, context); status != 0)
                return status;
            return verifyWithKey(tbs.data, tbs.length, crl->signatureAlgorithm, crl->signatureValue, issuer, context);
        };
    }
    StoreView(const StoreView &) = delete;
    StoreView &operator=(const StoreView &) = delete;

    std::vector<PathCandidate> pool;
    PathOptions options;
    PathHooks hooks;

private:
    std::vector<ASN1_CertificateList *> crls_;
    std::vector<int32_t> refusals_;
    std::vector<const QELPKICertificate *> signers_;
    std::vector<const CRLEntries *> entries_;
};

} // namespace

namespace qel::pki {

bool storeSignerSpeaks(const QELPKICertificate &signer, const QELPKICertificate &object, QELPKIContext *context)
{
    const StoreView store(context, 0);
    const auto made = [&](const QELPKICertificate &by) {
        return qelPKISignatureAlgorithmsEqual(&object) == 0 && store.hooks.verifyCertificate(object, by) == 0;
    };
    // A key speaks for its own certificate only where it made it (one
    // signed by itself): a CA's key certified by another key of the CA (a
    // self-issued link) stands by that certificate, which no CRL of its own
    // can clear or cloud, as the chain check finds it.
    if (sameKey(signer, object))
        return made(signer);
    // The key that made it speaks for it; another key of its issuer's name
    // (which a certificate that names no key may seem to come from) only
    // as below, by its own path.
    if (mayHaveIssued(signer, object, context) && made(signer))
        return true;
    // The store's certificates whose key issued object.
    std::vector<QELPKICertificate *> issuers;
    for (const PathCandidate &c : store.pool)
        if (mayHaveIssued(*c.object, object, context) && made(*c.object))
            issuers.push_back(c.object);
    if (issuers.empty())
        return false;
    // The signer's key speaks through any certificate of it under its name:
    // the one the store verified the CRL with may be a cross-certificate
    // with no path, beside another that the root made.
    std::vector<QELPKICertificate *> own;
    for (const PathCandidate &c : store.pool)
        if (sameKey(*c.object, signer) &&
            qelPKINameCompare(&c.object->certificate->tbsCertificate.subject,
                              &signer.certificate->tbsCertificate.subject, context) == 1)
            own.push_back(c.object);
    for (const PathCandidate &root : store.pool) {
        if (!root.trusted)
            continue;
        const bool signerThere = std::any_of(own.begin(), own.end(), [&](QELPKICertificate *o) {
            return pathTo(o, *root.object, store.pool, store.options, store.hooks, context) == 0;
        });
        if (!signerThere)
            continue;
        // The issuer's path as the chain check finds it above the
        // certificate; the signer's as it finds a CRL signer's.
        for (QELPKICertificate *issuer : issuers)
            if (pathTo(issuer, *root.object, store.pool, store.options, store.hooks, context, false) == 0)
                return true;
    }
    return false;
}

} // namespace qel::pki

namespace {

// The signature of a certificate by its issuer: a self-issued one's own key
// (where its key identifiers do not name another), or the key of any stored
// certificate that may have issued it (a CA that rolled its key over has two
// of its name, and a certificate that names no key may be of either). Tried in the certificates' own order; the answer is
// 0 when one verifies, else the refusal of the first.
int32_t issuerSignature(QELPKICertificate &object, QELPKIContext *context)
{
    std::vector<QELPKICertificate *> issuers;
    if (selfSigned(&object, context))
        issuers.push_back(&object);
    for (QELPKICertificateNode *n = context->certificates; n != nullptr; n = n->next)
        if (n->certificate != &object && mayHaveIssued(*n->certificate, object, context))
            issuers.push_back(n->certificate);
    std::sort(issuers.begin(), issuers.end(), [](const QELPKICertificate *a, const QELPKICertificate *b) {
        return certificateOrder(*a, *b) < 0;
    });
    const ASN1_Signed &s = *object.signedForm;
    int32_t first = QELPKIError_IssuerMissing;
    for (std::size_t i = 0; i < issuers.size(); ++i) {
        const int32_t status =
            verifyWithKey(s.toBeSigned.data, s.toBeSigned.length, s.signatureAlgorithm, s.signatureValue, *issuers[i],
                          context);
        if (status == 0 || status == QELPKIError_OutOfMemory)
            return status;
        if (i == 0)
            first = status;
    }
    return first;
}

} // namespace

extern "C" {

int32_t qelPKICertificateStoreAdd(QELPKICertificate *object, QELPKIContext *context)
{
    if (!usable(object) || context == nullptr)
        return QELPKIError_InvalidArguments;
    for (const QELPKICertificateNode *n = context->certificates; n != nullptr; n = n->next) {
        if (qelPKISerialNumberEqual(&tbsOf(n->certificate).serialNumber, &tbsOf(object).serialNumber) != 0 &&
            qelPKINameCompare(&tbsOf(n->certificate).issuer, &tbsOf(object).issuer, context) == 1)
            return 0;
    }
    auto *node = make<QELPKICertificateNode>(context);
    if (node == nullptr)
        return QELPKIError_OutOfMemory;
    node->certificate = object;
    node->next = context->certificates;
    context->certificates = node;
    return 0;
}

int32_t qelPKICertificateImport(const uint8_t *der, uint64_t derLength, QELPKIContext *context)
{
    if (context == nullptr)
        return QELPKIError_InvalidArguments;
    QELPKICertificate *object = nullptr;
    int32_t status = qelPKICertificateDecode(&object, der, derLength, context);
    if (status != 0)
        return status;
    const QELPKICertificateNode *head = context->certificates;
    status = qelPKICertificateStoreAdd(object, context);
    if (status != 0 || context->certificates == head)
        qelPKICertificateFree(object, context);
    return status;
}

int32_t qelPKIFindCertificateBySubject(QELPKICertificate **object, const ASN1_Name *name, QELPKIContext *context)
{
    if (object == nullptr || name == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *object = nullptr;
    for (QELPKICertificateNode *n = context->certificates; n != nullptr; n = n->next) {
        if (qelPKINameCompare(&tbsOf(n->certificate).subject, name, context) != 0) {
            *object = n->certificate;
            return 0;
        }
    }
    return QELPKIError_NotFound;
}

int32_t qelPKICertificateIsSelfIssued(const QELPKICertificate *object, QELPKIContext *context)
{
    if (!usable(object))
        return -1;
    return qelPKINameCompare(&tbsOf(object).subject, &tbsOf(object).issuer, context) == 1 ? 1 : 0;
}

int32_t qelPKIFindIssuer(QELPKICertificate **issuer, QELPKICertificate *object, QELPKIContext *context)
{
    if (issuer == nullptr || !usable(object) || context == nullptr)
        return QELPKIError_InvalidArguments;
    *issuer = nullptr;
    // A self-issued certificate is its own issuer unless its key identifiers
    // name another key of its CA (a link from the CA's old key to its new).
    if (qelPKICertificateIsSelfIssued(object, context) == 1 && keyIdentifiersMatch(*object, *object, context) != 0) {
        *issuer = object;
        return 0;
    }
    // The newest certificate that may have issued it: by name, and by key
    // identifier where both carry one.
    for (QELPKICertificateNode *n = context->certificates; n != nullptr; n = n->next)
        if (n->certificate != object && mayHaveIssued(*n->certificate, *object, context)) {
            *issuer = n->certificate;
            return 0;
        }
    return QELPKIError_IssuerMissing;
}

int32_t qelPKICertificateCheck(QELPKICertificate *object, int32_t flags, QELPKIContext *context)
{
    if (context == nullptr || !usable(object) || context->verify == nullptr)
        return QELPKIError_InvalidArguments;
    QELPKICertificate *issuer = nullptr;
    int32_t status = qelPKIFindIssuer(&issuer, object, context);
    if (status != 0)
        return status;
    status = qelPKISignatureAlgorithmsEqual(object);
    if (status != 0)
        return status;
    try {
        status = issuerSignature(*object, context);
    } catch (const std::bad_alloc &) {
        return QELPKIError_OutOfMemory;
    }
    if (status != 0)
        return status;
    if ((flags & QELPKIVerify_NoValidity) == 0) {
        status = qelPKICertificateValidAt(object, static_cast<std::int64_t>(std::time(nullptr)));
        if (status != 0)
            return status;
    }
    return qelPKICheckRevocation(context, object, flags);
}

int32_t qelPKICertificateValidAt(const QELPKICertificate *object, int64_t when)
{
    if (!usable(object))
        return QELPKIError_InvalidArguments;
    std::int64_t notBefore = 0, notAfter = 0;
    if (qelPKITimeSeconds(&tbsOf(object).validity.notBefore, &notBefore) != 0 || when < notBefore)
        return QELPKIError_NotYetValid;
    if (qelPKITimeSeconds(&tbsOf(object).validity.notAfter, &notAfter) != 0 || when > notAfter)
        return QELPKIError_InvalidData;
    return 0;
}

int32_t qelPKISignatureAlgorithmsEqual(const QELPKICertificate *object)
{
    if (!usable(object))
        return QELPKIError_InvalidArguments;
    const ASN1_AlgorithmIdentifier &inner = tbsOf(object).signature;
    const ASN1_AlgorithmIdentifier &outer = object->certificate->signatureAlgorithm;
    const bool same =
        sameOctets(inner.algorithm.data, inner.algorithm.length, outer.algorithm.data, outer.algorithm.length) &&
        (inner.parameters == nullptr) == (outer.parameters == nullptr) &&
        (inner.parameters == nullptr || sameOctets(inner.parameters->data, inner.parameters->length,
                                                   outer.parameters->data, outer.parameters->length));
    return same ? 0 : QELPKIError_SignatureOIDMismatch;
}

int32_t qelPKIIssuerRules(const QELPKICertificate *issuer, int32_t intermediatesBelow, int32_t trustAnchor,
                          QELPKIContext *context)
{
    if (!usable(issuer) || context == nullptr || intermediatesBelow < 0)
        return QELPKIError_InvalidArguments;
    const ASN1_TBSCertificate &tbs = tbsOf(issuer);
    ExtensionValue basic(context);
    int32_t status = issuerExtension(basic, tbs, kBasicConstraintsOID, sizeof kBasicConstraintsOID, context);
    if (status != 0 && status != QELPKIError_NotFound)
        return status;
    const QELPKIBasicConstraints *bc = status == 0 ? basic.as<QELPKIBasicConstraints>() : nullptr;
    // The trust anchor is taken as a CA by being trusted; its path length
    // still binds the certificates below it.
    if (trustAnchor == 0) {
        if (bc == nullptr || bc->cA == 0)
            return QELPKIError_NotCA;
        ExtensionValue usage(context);
        status = issuerExtension(usage, tbs, kKeyUsageOID, sizeof kKeyUsageOID, context);
        if (status == 0 && (usage.as<QELPKIKeyUsage>()->bits & kKeyCertSign) == 0)
            return QELPKIError_NoKeyCertSign;
        if (status != 0 && status != QELPKIError_NotFound)
            return status;
    }
    if (bc != nullptr && bc->cA != 0 && bc->pathLenConstraint >= 0 && intermediatesBelow > bc->pathLenConstraint)
        return QELPKIError_PathLength;
    return 0;
}

int32_t qelPKICertificateVerifyChain(QELPKICertificate *object, int32_t flags, QELPKIContext *context)
{
    if (context == nullptr || !usable(object) || context->verify == nullptr)
        return QELPKIError_InvalidArguments;
    try {
        const StoreView store(context, flags);
        return buildPath(object, store.pool, store.options, store.hooks, context);
    } catch (const std::bad_alloc &) {
        return QELPKIError_OutOfMemory;
    }
}

} // extern "C"
