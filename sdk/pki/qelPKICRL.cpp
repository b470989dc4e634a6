// Revocation lists. Times are written as RFC 5280 asks (UTCTime up to 2049,
// GeneralizedTime from 2050) and all time arithmetic is 64-bit.
#include "qelPKICRLInternal.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "asn1DERProfileInternal.h"
#include "qelArmorCodecInternal.h"
#include "qelPKIAccessInternal.h"
#include "qelPKICertificateInternal.h"
#include "qelPKIChainInternal.h"
#include "qelPKIConvertInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPKINameInternal.h"
#include "qelPKIPathInternal.h"

using namespace qel::pki;

namespace {

using CRLHeld = Held<ASN1_CertificateList, asn1Free_CertificateList>;

std::int64_t now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

int32_t setVersion2(ASN1_TBSCertList &tbs, ASN1Context *codec)
{
    if (tbs.version != nullptr)
        return 0;
    tbs.version = asn1New_OctetString(codec);
    if (tbs.version == nullptr || asn1SetIntegerValue(codec, tbs.version, 1) != 0)
        return QELPKIError_OutOfMemory;
    return 0;
}

// The nextUpdate check: -1 when absent, 0 when it does not parse.
bool fresh(const ASN1_CertificateList *crl)
{
    const ASN1_Time *next = crl->tbsCertList.nextUpdate;
    const std::int64_t seconds = next != nullptr ? qelPKITimeToSeconds(next) : -1;
    return seconds > now();
}

// A refusal that leaves a CRL's thisUpdate unbelievable: its signature
// fails, or no key of its issuer is held to check it.
bool timeless(int32_t refused)
{
    return refused == QELPKIError_InvalidSignature || refused == QELPKIError_NotFound;
}

// Why a CRL given could not be used, as against a failure of the call.
bool refusal(int32_t status)
{
    return status != 0 && status != QELPKIError_OutOfMemory && status != QELPKIError_InvalidArguments;
}

// The same CRL: one issuer name and one signature.
bool sameCRL(const ASN1_CertificateList &a, const ASN1_CertificateList &b, QELPKIContext *context)
{
    return sameBytes(a.signatureValue.data, a.signatureValue.length, b.signatureValue.data, b.signatureValue.length) &&
           qelPKINameCompare(&a.tbsCertList.issuer, &b.tbsCertList.issuer, context) == 1;
}

} // namespace

namespace qel::pki {

// The kept CRLs by what sameCRLGroup compares exactly (the signer's key,
// the issuingDistributionPoint, delta or not), so that a CRL added meets
// only those of its own group, not all of a CA's thousands of partitions.
class CRLGroups {
public:
    static constexpr std::uint8_t kIssuingDistributionPointOID[] = {0x55, 0x1D, 0x1C};
    static constexpr std::uint8_t kDeltaCRLIndicatorOID[] = {0x55, 0x1D, 0x1B};

    static std::string key(const ASN1_CertificateList &crl, const QELPKICertificate &signer)
    {
        std::string k;
        const auto part = [&k](const std::uint8_t *data, std::uint64_t length) {
            k.append(reinterpret_cast<const char *>(&length), sizeof length);
            if (length != 0)
                k.append(reinterpret_cast<const char *>(data), static_cast<std::size_t>(length));
        };
        const ASN1_BitString &spk = signer.certificate->tbsCertificate.subjectPublicKeyInfo.subjectPublicKey;
        part(spk.data, spk.length);
        const ASN1_Extension *idp = nullptr, *delta = nullptr;
        const ASN1_Extensions *exts = crl.tbsCertList.crlExtensions;
        for (std::int64_t i = 0; exts != nullptr && i < exts->count; ++i) {
            const ASN1_ObjectIdentifier &oid = exts->elements[i]->extnID;
            if (sameBytes(oid.data, oid.length, kIssuingDistributionPointOID, sizeof kIssuingDistributionPointOID))
                idp = idp != nullptr ? idp : exts->elements[i];
            else if (sameBytes(oid.data, oid.length, kDeltaCRLIndicatorOID, sizeof kDeltaCRLIndicatorOID))
                delta = exts->elements[i];
        }
        k.push_back(idp != nullptr ? 'p' : '-');
        if (idp != nullptr)
            part(idp->extnValue.data, idp->extnValue.length);
        k.push_back(delta != nullptr ? 'd' : '-');
        return k;
    }
    std::unordered_multimap<std::string, QELPKICRLNode *> nodes;
};

} // namespace qel::pki

namespace {

// Takes a kept CRL's node out of the index of groups.
void forgetGroup(const QELPKICRLNode &node, QELPKIContext *context)
{
    if (context->crlGroups == nullptr || node.signer == nullptr || node.refused != 0)
        return;
    auto [from, to] = context->crlGroups->nodes.equal_range(CRLGroups::key(*node.crl, *node.signer));
    for (auto it = from; it != to; ++it)
        if (it->second == &node) {
            context->crlGroups->nodes.erase(it);
            return;
        }
}

} // namespace

void qelPKICRLGroupsFree(QELPKIContext *context)
{
    delete context->crlGroups;
    context->crlGroups = nullptr;
}

void qelPKICRLNodeFree(QELPKICRLNode *node, QELPKIContext *context)
{
    delete node->entries;
    if (context->codec != nullptr)
        asn1Free_CertificateList(context->codec, node->crl);
    release(context, node);
}

namespace {

// Drops the claims of crl refused before (it is given again, or now kept).
void dropClaims(const ASN1_CertificateList &crl, QELPKIContext *context)
{
    for (QELPKICRLNode **link = &context->refusedLists; *link != nullptr;) {
        QELPKICRLNode *held = *link;
        if (!sameCRL(*held->crl, crl, context)) {
            link = &held->next;
            continue;
        }
        *link = held->next;
        qelPKICRLNodeFree(held, context);
    }
}

// Keeps the claim of a CRL refused (the context takes crl, also when it
// fails): what the CRL claims to cover cannot be called good while it is
// held, since the CRL might revoke it.
int32_t keepClaim(ASN1_CertificateList *crl, int32_t refused, QELPKIContext *context)
{
    CRLHeld owned(context->codec, crl);
    dropClaims(*crl, context);
    auto *node = make<QELPKICRLNode>(context);
    if (node == nullptr)
        return QELPKIError_OutOfMemory;
    node->crl = owned.release();
    node->signer = nullptr;
    node->refused = refused;
    node->entries = nullptr;
    node->next = context->refusedLists;
    context->refusedLists = node;
    return 0;
}

// A CRL read without the DER rules, for its claim: the first record of
// the octets even as BER, with whatever follows it, or null when there is
// none.
ASN1_CertificateList *readLeniently(const std::uint8_t *der, std::uint64_t length, QELPKIContext *context)
{
    CRLHeld crl(context->codec);
    std::int32_t err = 0;
    const std::uint64_t used = asn1Unpack_CertificateList(context->codec, crl.out(), der, length, &err);
    return err == 0 && used != 0 && used <= length ? crl.release() : nullptr;
}

// The octets of a CRL written as PEM text ("-----BEGIN X509 CRL-----"),
// for its claim: empty when the text is not one.
std::vector<std::uint8_t> pemOctets(const std::uint8_t *text, std::uint64_t length)
{
    const std::string_view all(reinterpret_cast<const char *>(text), static_cast<std::size_t>(length));
    constexpr std::string_view kBegin = "-----BEGIN X509 CRL-----", kEnd = "-----END X509 CRL-----";
    const std::size_t begin = all.find(kBegin);
    const std::size_t end = begin == std::string_view::npos ? begin : all.find(kEnd, begin);
    if (end == std::string_view::npos)
        return {};
    std::string chars;
    for (const char c : all.substr(begin + kBegin.size(), end - begin - kBegin.size()))
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            chars.push_back(c);
    std::vector<std::uint8_t> out(chars.size() / 4 * 3 + 3);
    const std::int64_t n = qelBase64DecodeRun(chars.data(), out.data(), chars.size());
    if (n <= 0)
        return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Keeps a copy of a CRL the caller still owns as the claim of one refused
// for status, and answers status (or that memory ran out).
int32_t refuse(const ASN1_CertificateList &crl, int32_t status, QELPKIContext *context)
{
    CodecBlock der(context->codec);
    if (qelPKICRLEncode(&der.data, &der.length, const_cast<ASN1_CertificateList *>(&crl), context) != 0)
        return status;
    ASN1_CertificateList *copy = readLeniently(der.data, der.length, context);
    if (copy == nullptr)
        return status;
    return keepClaim(copy, status, context) == QELPKIError_OutOfMemory ? QELPKIError_OutOfMemory : status;
}

} // namespace

extern "C" {

int32_t qelPKICRLCreate(ASN1_CertificateList **out, const uint8_t *signatureOID, uint64_t signatureOIDLength,
                        const uint8_t *parameters, uint64_t parametersLength, const ASN1_Name *issuer,
                        int64_t nextUpdate, const ASN1_Extensions *extensions, QELPKIContext *context)
{
    if (out == nullptr || issuer == nullptr || nextUpdate < 0 || context == nullptr)
        return QELPKIError_InvalidArguments;
    CRLHeld crl(context->codec, asn1New_CertificateList(context->codec));
    if (crl.get() == nullptr)
        return QELPKIError_OutOfMemory;
    ASN1_TBSCertList &tbs = crl->tbsCertList;
    int32_t status = extensions != nullptr ? setVersion2(tbs, context->codec) : 0;
    if (status == 0)
        status = qelPKISetAlgorithmIdentifier(&tbs.signature, signatureOID, signatureOIDLength, parameters,
                                              parametersLength, context);
    if (status == 0)
        status = qelPKISetAlgorithmIdentifier(&crl->signatureAlgorithm, signatureOID, signatureOIDLength, parameters,
                                              parametersLength, context);
    if (status != 0)
        return status;
    ASN1_Name *name = nullptr;
    status = qelPKINameCopy(&name, issuer, context);
    if (status != 0)
        return status;
    if (name == nullptr)
        return QELPKIError_OutOfMemory;
    tbs.issuer = *name;
    release(context, name);
    const std::int64_t t = now();
    status = qelPKITimeSet(&tbs.thisUpdate, t, context);
    if (status != 0)
        return status;
    if (nextUpdate != 0) {
        if (nextUpdate <= t)
            return QELPKIError_InvalidData;
        tbs.nextUpdate = asn1New_Time(context->codec);
        if (tbs.nextUpdate == nullptr)
            return QELPKIError_OutOfMemory;
        status = qelPKITimeSet(tbs.nextUpdate, nextUpdate, context);
        if (status != 0)
            return status;
    }
    if (extensions != nullptr) {
        status = qelPKIExtensionsCopy(&tbs.crlExtensions, extensions, context);
        if (status != 0)
            return status;
    }
    *out = crl.release();
    return 0;
}

int32_t qelPKICRLAddEntry(ASN1_CertificateList *crl, const uint8_t *serial, uint64_t serialLength,
                          int64_t revocationTime, const ASN1_Extensions *extensions, QELPKIContext *context)
{
    if (crl == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    ASN1Context *codec = context->codec;
    ASN1_TBSCertList &tbs = crl->tbsCertList;
    if (tbs.revokedCertificates == nullptr) {
        tbs.revokedCertificates = asn1New_RevokedCertificates(codec);
        if (tbs.revokedCertificates == nullptr)
            return QELPKIError_OutOfMemory;
    }
    Held<ASN1_RevokedCertificate, asn1Free_RevokedCertificate> entry(codec, asn1New_RevokedCertificate(codec));
    if (entry.get() == nullptr || asn1SetOctetString(codec, &entry->userCertificate, serial, serialLength) != 0)
        return QELPKIError_OutOfMemory;
    int32_t status = qelPKITimeSet(&entry->revocationDate, revocationTime, context);
    if (status != 0)
        return status;
    if (extensions != nullptr) {
        status = setVersion2(tbs, codec);
        if (status == 0)
            status = qelPKIExtensionsCopy(&entry->crlEntryExtensions, extensions, context);
        if (status != 0)
            return status;
    }
    if (asn1AppendElement(codec, entry.get(), tbs.revokedCertificates) != 0)
        return QELPKIError_OutOfMemory;
    entry.release();
    return 0;
}

int32_t qelPKICRLSetUpdateTimes(ASN1_CertificateList *crl, int32_t days, QELPKIContext *context)
{
    if (crl == nullptr || context == nullptr || days < 0)
        return QELPKIError_InvalidArguments;
    ASN1_TBSCertList &tbs = crl->tbsCertList;
    const std::int64_t t = now();
    int32_t status = qelPKITimeSet(&tbs.thisUpdate, t, context);
    if (status != 0)
        return status;
    if (days == 0) {
        asn1Free_Time(context->codec, tbs.nextUpdate);
        tbs.nextUpdate = nullptr;
        return 0;
    }
    if (tbs.nextUpdate == nullptr) {
        tbs.nextUpdate = asn1New_Time(context->codec);
        if (tbs.nextUpdate == nullptr)
            return QELPKIError_OutOfMemory;
    }
    // 64-bit: days * 86400 past 2038 must not wrap.
    return qelPKITimeSet(tbs.nextUpdate, t + std::int64_t{days} * 86400, context);
}

int32_t qelPKICRLEncodeTBS(uint8_t **buffer, uint64_t *length, ASN1_CertificateList *crl, QELPKIContext *context)
{
    if (buffer == nullptr || length == nullptr || crl == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    return packRecord(buffer, length, &crl->tbsCertList, context->codec, asn1Sizeof_TBSCertList,
                      asn1Pack_TBSCertList);
}

int32_t qelPKICRLEncode(uint8_t **buffer, uint64_t *length, ASN1_CertificateList *crl, QELPKIContext *context)
{
    if (buffer == nullptr || length == nullptr || crl == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    return packRecord(buffer, length, crl, context->codec, asn1Sizeof_CertificateList, asn1Pack_CertificateList);
}

int32_t qelPKICRLSign(ASN1_CertificateList *crl, QELPKIContext *context)
{
    if (crl == nullptr || context == nullptr || context->sign == nullptr)
        return QELPKIError_InvalidArguments;
    CodecBlock tbs(context->codec);
    int32_t status = qelPKICRLEncodeTBS(&tbs.data, &tbs.length, crl, context);
    if (status != 0)
        return status;
    uint8_t *signature = nullptr;
    uint64_t signatureLength = 0;
    const ASN1_ObjectIdentifier &oid = crl->signatureAlgorithm.algorithm;
    if (context->sign(&signature, &signatureLength, tbs.data, tbs.length, oid.data, oid.length, context->signData,
                      context) != 0) {
        release(context, signature);
        return QELPKIError_SignFailed;
    }
    // The list keeps the callback's block as its signature octets.
    release(context, crl->signatureValue.data);
    crl->signatureValue.data = signature;
    crl->signatureValue.length = signatureLength;
    crl->signatureValue.unusedBits = 0;
    return 0;
}

int32_t qelPKICRLDecode(ASN1_CertificateList **out, const uint8_t *der, uint64_t length, QELPKIContext *context)
{
    if (out == nullptr || der == nullptr || length == 0 || context == nullptr)
        return QELPKIError_InvalidArguments;
    *out = nullptr;
    // Revocation lists are DER (RFC 5280); the generic reader would take BER.
    // Every breach of them is a parse error, as for a certificate: the
    // generic translation would call a non-minimal length a caller's error.
    if (const std::int32_t strict = asn1DERProfileCertificateList(der, length); strict != 0)
        return strict == ASN1Error_OutOfMemory ? QELPKIError_OutOfMemory : QELPKIError_ASN1Parse;
    CRLHeld crl(context->codec);
    std::int32_t err = 0;
    const std::uint64_t used = asn1Unpack_CertificateList(context->codec, crl.out(), der, length, &err);
    if (err != 0)
        return qelPKIErrorFromASN1(err);
    if (used != length || crl.get() == nullptr)
        return QELPKIError_ASN1Parse;
    *out = crl.release();
    return 0;
}

void qelPKICRLFree(ASN1_CertificateList *crl, QELPKIContext *context)
{
    if (crl != nullptr && context != nullptr)
        asn1Free_CertificateList(context->codec, crl);
}

int32_t qelPKICRLGetExtensions(ASN1_Extensions **extensions, const ASN1_CertificateList *crl)
{
    if (extensions == nullptr || crl == nullptr)
        return QELPKIError_InvalidArguments;
    *extensions = crl->tbsCertList.crlExtensions;
    return 0;
}

int32_t qelPKICRLGetEntryExtensions(ASN1_Extensions **extensions, const ASN1_CertificateList *crl,
                                    const ASN1_Integer *serial)
{
    if (extensions == nullptr || crl == nullptr || serial == nullptr)
        return QELPKIError_InvalidArguments;
    *extensions = nullptr;
    const ASN1_RevokedCertificates *list = crl->tbsCertList.revokedCertificates;
    for (std::int64_t i = 0; list != nullptr && i < list->count; ++i) {
        if (qelPKISerialNumberEqual(&list->elements[i]->userCertificate, serial) != 0) {
            *extensions = list->elements[i]->crlEntryExtensions;
            break;
        }
    }
    return 0;
}

int32_t qelPKICheckRevocation(QELPKIContext *context, const QELPKICertificate *object, int32_t flags)
{
    if (context == nullptr || object == nullptr || object->certificate == nullptr)
        return QELPKIError_InvalidArguments;
    try {
        std::vector<CRLWitness> witnesses;
        // The store's certificates under a CRL's issuer name.
        std::vector<const QELPKICertificate *> named;
        const auto claim = [&](const ASN1_CertificateList &crl) {
            named.clear();
            for (const QELPKICertificateNode *c = context->certificates; c != nullptr; c = c->next)
                if (qelPKINameCompare(&c->certificate->certificate->tbsCertificate.subject, &crl.tbsCertList.issuer,
                                      context) == 1)
                    named.push_back(c->certificate);
            return crlClaim(crl, *object, nullptr, context, named);
        };
        // A refused CRL's claim has no signer: it cannot tell.
        for (const QELPKICRLNode *n = context->refusedLists; n != nullptr; n = n->next)
            if (claim(*n->crl) != kNoClaim)
                witnesses.push_back(CRLWitness{n->crl, nullptr, timeless(n->refused)});
        // A CA's other key speaks for it as the chain check lets it: where
        // it and the key that issued the certificate have paths to one root
        // of the store. Each signer is asked once.
        std::unordered_map<const QELPKICertificate *, bool> speaks;
        for (const QELPKICRLNode *n = context->revocationLists; n != nullptr; n = n->next) {
            if (claim(*n->crl) == kNoClaim)
                continue;
            bool signs = false;
            if (n->signer != nullptr) {
                const auto [at, fresh] = speaks.try_emplace(n->signer, false);
                if (fresh)
                    at->second = storeSignerSpeaks(*n->signer, *object, context);
                signs = at->second;
            }
            witnesses.push_back(CRLWitness{n->crl, signs ? n->signer : nullptr, true, n->entries});
        }
        const int32_t status =
            revocationStatus(witnesses, *object, now(), (flags & QELPKIVerify_RequireFreshCRL) != 0, context);
        return status == QELPKIError_NoIssuerCRL && (flags & QELPKIVerify_RequireCRL) == 0 ? 0 : status;
    } catch (const std::bad_alloc &) {
        return QELPKIError_OutOfMemory;
    }
}

int32_t qelPKIAddCRL(ASN1_CertificateList *crl, QELPKIContext *context, int32_t flags)
{
    if (crl == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    if ((flags & QELPKIVerify_RequireFreshCRL) != 0 && !fresh(crl))
        return refuse(*crl, QELPKIError_CRLExpired, context);
    if (context->verify == nullptr)
        return QELPKIError_InvalidArguments;
    CodecBlock tbs(context->codec);
    int32_t status = qelPKICRLEncodeTBS(&tbs.data, &tbs.length, crl, context);
    if (status != 0)
        return status;
    // Any stored key of the issuer's name may have signed it (a CA that
    // rolled its key over has two), but not one its authorityKeyIdentifier
    // says is another. What the CRL's extensions and times allow is judged
    // when a certificate is checked against it, so that a CRL this toolkit
    // cannot use makes the check fail rather than vanish.
    // They are tried in the certificates' own order, so that the one that
    // speaks for it (its key usage, its path) and the reason one refused is
    // told never follow the order the store was given them in; of a key
    // certified more than once, a certificate that lets it sign CRLs first.
    std::vector<const QELPKICertificate *> named;
    try {
        for (const QELPKICertificateNode *n = context->certificates; n != nullptr; n = n->next)
            if (qelPKINameCompare(&n->certificate->certificate->tbsCertificate.subject, &crl->tbsCertList.issuer,
                                  context) == 1)
                named.push_back(n->certificate);
    } catch (const std::bad_alloc &) {
        return QELPKIError_OutOfMemory;
    }
    std::sort(named.begin(), named.end(), [](const QELPKICertificate *a, const QELPKICertificate *b) {
        return certificateOrder(*a, *b) < 0;
    });
    std::stable_partition(named.begin(), named.end(),
                          [context](const QELPKICertificate *c) { return maySignCRLs(*c, context); });
    status = QELPKIError_NotFound;
    const QELPKICertificate *signer = nullptr;
    for (const QELPKICertificate *candidate : named) {
        if (crlKeyIdentifiersMatch(*candidate, *crl, context) == 0) {
            // Of its issuer's name, signed by none the identifier allows.
            if (status == QELPKIError_NotFound)
                status = QELPKIError_InvalidSignature;
            continue;
        }
        const int32_t verified =
            verifyWithKey(tbs.data, tbs.length, crl->signatureAlgorithm, crl->signatureValue, *candidate, context);
        if (verified == 0 || verified == QELPKIError_OutOfMemory) {
            status = verified;
            signer = candidate;
            break;
        }
        // The first refusal of a key the identifier allows says why.
        if (status == QELPKIError_NotFound || status == QELPKIError_InvalidSignature)
            status = verified;
    }
    if (refusal(status))
        return refuse(*crl, status, context);
    if (status != 0)
        return status;
    // Its entries by serial number, for every certificate checked against it.
    std::unique_ptr<CRLEntries> entries;
    try {
        entries = std::make_unique<CRLEntries>(*crl, true, context);
    } catch (const std::bad_alloc &) {
        return QELPKIError_OutOfMemory;
    }
    std::string group;
    try {
        group = CRLGroups::key(*crl, *signer);
        if (context->crlGroups == nullptr)
            context->crlGroups = new CRLGroups;
    } catch (const std::bad_alloc &) {
        return QELPKIError_OutOfMemory;
    }
    auto *node = make<QELPKICRLNode>(context);
    if (node == nullptr)
        return QELPKIError_OutOfMemory;
    node->crl = crl;
    node->signer = signer;
    node->refused = 0;
    auto &nodes = context->crlGroups->nodes;
    try {
        nodes.emplace(group, node);
    } catch (const std::bad_alloc &) {
        release(context, node);
        return QELPKIError_OutOfMemory;
    }
    dropClaims(*crl, context);
    // Every CRL is kept but those it makes useless: the older ones of the
    // same issuer, key and scope, whose newest alone decides, and the same
    // CRL held before (the same signature by the same key). Only its own
    // group is read; a CRL it frees is unlinked from the list, where the
    // one it follows was most often added last.
    auto [from, to] = nodes.equal_range(group);
    for (auto it = from; it != to;) {
        QELPKICRLNode *held = it->second;
        if (held == node) {
            ++it;
            continue;
        }
        const int newer = qelPKITimeCompare(&crl->tbsCertList.thisUpdate, &held->crl->tbsCertList.thisUpdate, context);
        const bool same = newer == 0 && sameBytes(crl->signatureValue.data, crl->signatureValue.length,
                                                  held->crl->signatureValue.data, held->crl->signatureValue.length);
        if ((newer == 1 || same) && sameCRLGroup(*crl, *signer, *held->crl, *held->signer, context)) {
            it = nodes.erase(it);
            for (QELPKICRLNode **link = &context->revocationLists; *link != nullptr; link = &(*link)->next)
                if (*link == held) {
                    *link = held->next;
                    break;
                }
            qelPKICRLNodeFree(held, context);
        } else {
            ++it;
        }
    }
    node->entries = entries.release();
    node->next = context->revocationLists;
    context->revocationLists = node;
    return 0;
}

int32_t qelPKIRemoveCRL(const ASN1_Name *issuer, QELPKIContext *context)
{
    if (issuer == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    int32_t status = QELPKIError_NotFound;
    for (QELPKICRLNode **list : {&context->revocationLists, &context->refusedLists})
        for (QELPKICRLNode **link = list; *link != nullptr;) {
            QELPKICRLNode *node = *link;
            if (qelPKINameCompare(&node->crl->tbsCertList.issuer, issuer, context) != 1) {
                link = &node->next;
                continue;
            }
            *link = node->next;
            forgetGroup(*node, context);
            qelPKICRLNodeFree(node, context);
            status = 0;
        }
    return status;
}

int32_t qelPKIImportCRL(const uint8_t *der, uint64_t length, QELPKIContext *context, int32_t flags)
{
    if (der == nullptr || length == 0 || context == nullptr)
        return QELPKIError_InvalidArguments;
    ASN1_CertificateList *crl = nullptr;
    int32_t status = qelPKICRLDecode(&crl, der, length, context);
    if (status != 0) {
        // Not DER, so never used; what it claims to cover is still read,
        // from a CRL followed by other octets or written as PEM text too.
        ASN1_CertificateList *read = nullptr;
        if (refusal(status)) {
            read = readLeniently(der, length, context);
            try {
                if (const std::vector<std::uint8_t> pem = read == nullptr ? pemOctets(der, length)
                                                                           : std::vector<std::uint8_t>{};
                    !pem.empty())
                    read = readLeniently(pem.data(), pem.size(), context);
            } catch (const std::bad_alloc &) {
                return QELPKIError_OutOfMemory;
            }
        }
        if (read != nullptr && keepClaim(read, status, context) == QELPKIError_OutOfMemory)
            return QELPKIError_OutOfMemory;
        return status;
    }
    // A refused CRL leaves its claim as a copy.
    status = qelPKIAddCRL(crl, context, flags);
    if (status != 0)
        asn1Free_CertificateList(context->codec, crl);
    return status;
}

} // extern "C"
