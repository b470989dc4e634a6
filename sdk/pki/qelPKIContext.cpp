// Toolkit context: its lists, the certificate object, the status codes and
// their messages, and the translation of codec statuses.
#include "qelPKIContextInternal.h"

#include <array>
#include <string_view>

#include "asn1DERProfileInternal.h"
#include "asn1PKIXInternal.h"
#include "asn1RuntimeInternal.h"
#include "qelPKICRLInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPKINameInternal.h"

namespace qel::pki {

// The block is zeroed before it is returned, so every record built through make<T> starts with
// null pointers and zero counts. A null context, a zero size or a failed allocation gives null.
void *alloc(QELPKIContext *ctx, std::uint64_t size)
{
    if (ctx == nullptr || size == 0)
        return nullptr;
    void *p = ctx->allocator->alloc(ctx->allocator, size);
    if (p != nullptr)
        std::memset(p, 0, size);
    return p;
}

void release(QELPKIContext *ctx, void *block)
{
    if (ctx != nullptr && block != nullptr)
        static_cast<void>(ctx->allocator->free(ctx->allocator, block));
}

// Asks for at least one octet, so an empty input still gets a non-null block and null means only
// that memory ran out.
std::uint8_t *copyBytes(QELPKIContext *ctx, const std::uint8_t *data, std::uint64_t length)
{
    auto *p = static_cast<std::uint8_t *>(alloc(ctx, length ? length : 1));
    if (p != nullptr && length != 0)
        std::memcpy(p, data, length);
    return p;
}

// One extra octet is allocated, and alloc() has already zeroed it, so the copy is terminated
// without writing the zero. For example, length 3 takes 4 octets and the last one is 0.
char *copyText(QELPKIContext *ctx, const char *text, std::size_t length)
{
    auto *p = static_cast<char *>(alloc(ctx, length + 1));
    if (p != nullptr && length != 0)
        std::memcpy(p, text, length);
    return p;
}

} // namespace qel::pki

namespace {

using namespace qel::pki;

// Entry k is the message for status -(k+1). For example, -1 gives "invalid arguments", -45 gives
// "certificate path length constraint exceeded" and -56 is the last entry. Inserting or removing
// an entry shifts the message of every later code.
constexpr std::array<std::string_view, 56> kMessages = {
    "invalid arguments",
    "ASN.1 parse error",
    "out of memory",
    "issuer certificate is missing",
    "invalid signature",
    "invalid/expired data",
    "error while processing extension",
    "error reading/writing to a file",
    "unhandled critical extension",
    "error parsing distinguished name",
    "certificate not found",
    "alt-subject not critical, and no subject",
    "alt-issuer not critical, and no issuer",
    "certificate revoked",
    "issuer CRL is not present",
    "unable to find PQG values for key",
    "unable to find valid serial number in certificate",
    "unable to sign data",
    "processed Name data is not ascii",
    "CRL's nextDate has expired",
    "unknown error, contact vendor",
    "extension OID supplied not supported",
    "provided string name has too many components",
    "numeric string has disallowed chars",
    "printable string has disallowed chars",
    "provided string type is not allowed",
    "one of notBefore or notAfter must be defined in privateKeyUsagePeriod",
    "general name contains unsupported data type",
    "can not compare general names due to unsupported type",
    "CRL is invalid",
    "CRL is not version 2",
    "CRL is missing the required nextUpdate field",
    "CRL is missing the AuthorityKeyIdentifier extension",
    "CRL is missing the CRLNumber extension",
    "CRL does not match Certificate",
    "GeneralName contains an inavalid URI value",
    "GeneralName contains a malformed iPAddress constraint",
    "GeneralName type does not match GeneralSubtree base",
    "GeneralName contains an unsupported type",
    "name constraints on certificate were not satisfied",
    "certificate is missing required policy extension",
    "certicicate policy does not match acceptable use",
    "certificate is not a CA certificate",
    "CA certificate does not have the keyCertSign bit set",
    "certificate path length constraint exceeded",
    "policy mapping not allowed by prior constraint",
    "initial policy and acceptable policy do not overlap",
    "inner and outer signature OIDs in cert do not match ",
    "v1 cert has extension or unique ID",
    "v2 cert has extension or no unique ID",
    "v3 cert has no extension",
    "v1 cert has version field present",
    "certificate is not yet valid",
    "revocation status of certificate is unknown",
    "certificate purpose not allowed by extended key usage",
    "signature algorithm not supported",
};

// One row of the codec translation: an inclusive range of codec statuses and the toolkit status it
// maps to.
struct Translation {
    std::int32_t low, high, code;
};
// Searched in order; a codec status in [low, high] gives code.
constexpr Translation kTranslation[] = {
    {0, 0, 0},
    {-3, -1, QELPKIError_ASN1Parse},
    {-5, -5, QELPKIError_ASN1Parse},
    {-8, -6, QELPKIError_InvalidArguments},
    {-16, -9, QELPKIError_ASN1Parse},
    {-17, -17, QELPKIError_OutOfMemory},
    {-19, -18, QELPKIError_ASN1Parse},
    {-50, -50, QELPKIError_ASN1Parse},
    {-20, -20, QELPKIError_Unknown},
    {-70, -70, QELPKIError_Unknown},
    {-60, -60, QELPKIError_NumericString},
    {-61, -61, QELPKIError_PrintableString},
};

// These extensions and the ones below are registered with a null handler when a context is
// created.
constexpr std::uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr std::uint8_t kNameConstraints[] = {0x55, 0x1D, 0x1E};
// Chain verification reads keyUsage (keyCertSign of issuers), so a critical
// one is understood; likewise the extensions path validation processes
// (RFC 5280 section 4.2 lists them among those a verifier recognises).
constexpr std::uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};
// Each row is three octets, so sizeof oid in qelPKIContextNew gives 3 for every entry.
constexpr std::uint8_t kPathExtensions[][3] = {
    {0x55, 0x1D, 0x11}, // subjectAltName
    {0x55, 0x1D, 0x20}, // certificatePolicies
    {0x55, 0x1D, 0x21}, // policyMappings
    {0x55, 0x1D, 0x24}, // policyConstraints
    {0x55, 0x1D, 0x25}, // extKeyUsage
    {0x55, 0x1D, 0x36}, // inhibitAnyPolicy
};

} // namespace

extern "C" {

// Takes the first row whose range holds the status, and any status outside every range gives
// Unknown. For example, -12 falls in [-16, -9] and gives ASN1Parse, while -4 matches no row and
// gives Unknown.
int32_t qelPKIErrorFromASN1(int32_t codecStatus)
{
    for (const Translation &t : kTranslation)
        if (codecStatus >= t.low && codecStatus <= t.high)
            return t.code;
    return QELPKIError_Unknown;
}

// Only codes -1 down to -56 have a message. Zero, positive codes and codes below -56 give null.
// For example, -6 reads index 5, "invalid/expired data".
const char *qelPKIErrorMessage(int32_t code)
{
    if (code > -1 || code < -static_cast<int32_t>(kMessages.size()))
        return nullptr;
    return kMessages[static_cast<std::size_t>(-code - 1)].data();
}

int32_t qelPKIContextNew(QELPKIContext **context, ASN1Allocator *allocator, QELPKISignCallback sign, void *signData,
                         QELPKIVerifyCallback verify, void *userData)
{
    if (context == nullptr)
        return QELPKIError_InvalidArguments;
    *context = nullptr;
    // A null allocator means the codec's default allocator, and whichever allocator is used must
    // supply all three functions.
    if (allocator == nullptr)
        allocator = &asn1DefaultAllocator;
    if (allocator->alloc == nullptr || allocator->realloc == nullptr || allocator->free == nullptr)
        return QELPKIError_InvalidArguments;
    auto *ctx = static_cast<QELPKIContext *>(allocator->alloc(allocator, sizeof(QELPKIContext)));
    if (ctx == nullptr)
        return QELPKIError_OutOfMemory;
    // Zeroing the context lets the failure paths below hand a partly built context to
    // qelPKIContextFree, which then meets null lists and a null codec.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->allocator = allocator;
    ctx->sign = sign;
    ctx->signData = signData;
    ctx->verify = verify;
    ctx->userData = userData;
    // make<> allocates through ctx->allocator, so the allocator has to be stored before this call.
    ctx->codec = make<ASN1Context>(ctx);
    if (ctx->codec == nullptr) {
        static_cast<void>(qelPKIContextFree(ctx));
        return QELPKIError_OutOfMemory;
    }
    ctx->codec->allocator = allocator;
    int32_t status = qelPKIDNAttributesLoad(&ctx->dnAttributes, allocator);
    if (status == 0)
        status = qelPKIExtensionRegister(kBasicConstraints, sizeof kBasicConstraints, nullptr, ctx);
    if (status == 0)
        status = qelPKIExtensionRegister(kNameConstraints, sizeof kNameConstraints, nullptr, ctx);
    if (status == 0)
        status = qelPKIExtensionRegister(kKeyUsage, sizeof kKeyUsage, nullptr, ctx);
    // Once one registration fails, the status check skips the rest, and the first failing status
    // is what the caller gets back.
    for (const auto &oid : kPathExtensions)
        if (status == 0)
            status = qelPKIExtensionRegister(oid, sizeof oid, nullptr, ctx);
    // On any failure the context is torn down and *context stays null.
    if (status != 0) {
        static_cast<void>(qelPKIContextFree(ctx));
        return status;
    }
    *context = ctx;
    return 0;
}

// A null context is accepted and returns 0. Teardown runs in this order: certificates, CRL groups
// and lists, extension registry, DN attributes, codec, then the context block itself.
int32_t qelPKIContextFree(QELPKIContext *context)
{
    if (context == nullptr)
        return 0;
    // The head is unlinked before it is freed, so the list never points at a released node.
    while (QELPKICertificateNode *node = context->certificates) {
        context->certificates = node->next;
        qelPKICertificateFree(node->certificate, context);
        release(context, node);
    }
    qelPKICRLGroupsFree(context);
    // Kept CRLs and the claims of refused ones are freed the same way.
    for (QELPKICRLNode **list : {&context->revocationLists, &context->refusedLists})
        while (QELPKICRLNode *node = *list) {
            *list = node->next;
            qelPKICRLNodeFree(node, context);
        }
    qelPKIExtensionRegistryFree(&context->understoodExtensions, context->allocator);
    qelPKIDNAttributesFree(context->dnAttributes, context->allocator);
    context->dnAttributes = nullptr;
    // The codec goes after the certificates because qelPKICertificateFree frees their records
    // through context->codec.
    release(context, context->codec);
    // The allocator is read out first, because the block that holds the pointer is the one being
    // freed.
    ASN1Allocator *allocator = context->allocator;
    static_cast<void>(allocator->free(allocator, context));
    return 0;
}

// The input must pass the strict DER profile first. It is then unpacked twice, once as a
// Certificate and once in its Signed form, and each pass must consume exactly derLength octets
// with no codec error. On any failure the half-built object is freed and *object stays null.
int32_t qelPKICertificateDecode(QELPKICertificate **object, const uint8_t *der, uint64_t derLength,
                                QELPKIContext *context)
{
    if (object == nullptr || derLength == 0 || der == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *object = nullptr;
    // Certificates are DER (RFC 5280); the generic reader would take BER.
    if (const std::int32_t strict = asn1DERProfileCertificate(der, derLength); strict != 0)
        return strict == ASN1Error_OutOfMemory ? QELPKIError_OutOfMemory : QELPKIError_ASN1Parse;
    auto *cert = make<QELPKICertificate>(context);
    if (cert == nullptr)
        return QELPKIError_OutOfMemory;
    std::int32_t err = 0;
    // An unpack that stops short of derLength fails here. For example, a valid certificate
    // followed by trailing octets is a parse error.
    if (asn1Unpack_Certificate(context->codec, &cert->owned, der, derLength, &err) != derLength || err != 0) {
        qelPKICertificateFree(cert, context);
        return QELPKIError_ASN1Parse;
    }
    err = 0;
    if (asn1Unpack_Signed(context->codec, &cert->signedForm, der, derLength, &err) != derLength || err != 0) {
        qelPKICertificateFree(cert, context);
        return QELPKIError_ASN1Parse;
    }
    // certificate aliases the owned record and is released along with it in qelPKICertificateFree.
    cert->certificate = cert->owned;
    *object = cert;
    return 0;
}

// Either argument null makes this a no-op. The context's codec must still exist, since both
// records are freed through it.
void qelPKICertificateFree(QELPKICertificate *object, QELPKIContext *context)
{
    if (object == nullptr || context == nullptr)
        return;
    asn1Free_Signed(context->codec, object->signedForm);
    asn1Free_Certificate(context->codec, object->owned);
    release(context, object);
}

} // extern "C"
