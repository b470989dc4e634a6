// Certification requests. A request whose attributes cannot be copied for
// want of memory is an error, never a request signed without them.
#include "qelPKIRequestInternal.h"

#include <ctime>

#include "asn1DERProfileInternal.h"
#include "qelPKICertificateInternal.h"
#include "qelPKIConvertInternal.h"
#include "qelPKINameInternal.h"

using namespace qel::pki;

namespace {

// Used only by qelPKIAttributesAddSigningTime, as the type of the attribute it appends.
constexpr std::uint8_t kSigningTime[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};

using RequestHeld = Held<ASN1_CertificationRequest, asn1Free_CertificationRequest>;
using AttributeHeld = Held<ASN1_Attribute, asn1Free_Attribute>;

// A new attribute of one type and one value (a complete element).
int32_t appendAttribute(ASN1_Attributes *set, const std::uint8_t *oid, std::uint64_t oidLength,
                        const std::uint8_t *value, std::uint64_t valueLength, ASN1Context *codec)
{
    // The holder frees the attribute, and whatever is already attached to it, on every early
    // return below; only release() at the end keeps it alive.
    AttributeHeld attribute(codec, asn1New_Attribute(codec));
    if (attribute.get() == nullptr || asn1SetOctetString(codec, &attribute->type, oid, oidLength) != 0)
        return QELPKIError_OutOfMemory;
    // Held bare until it is appended, so each failure path before that must free it by hand.
    ASN1_Any *any = asn1New_OctetString(codec);
    if (any == nullptr)
        return QELPKIError_OutOfMemory;
    if (asn1SetOctetString(codec, any, value, valueLength) != 0 ||
        asn1AppendElement(codec, any, &attribute->values) != 0) {
        // Reached before the value is owned by the attribute, whether the copy or the append
        // failed, so freeing it here cannot free it twice.
        asn1Free_OctetString(codec, any);
        return QELPKIError_OutOfMemory;
    }
    // If appending to the set fails, the holder still owns the attribute and frees it together
    // with its value.
    if (asn1AppendElement(codec, attribute.get(), set) != 0)
        return QELPKIError_OutOfMemory;
    // The set now owns the attribute; releasing before the append succeeds would leak it on that
    // failure.
    attribute.release();
    return 0;
}

} // namespace

extern "C" {

int32_t qelPKIRequestCreate(ASN1_CertificationRequest **out, int32_t version, const uint8_t *signatureOID,
                            uint64_t signatureOIDLength, const uint8_t *signatureParameters,
                            uint64_t signatureParametersLength, const ASN1_Name *subject, const uint8_t *keyOID,
                            uint64_t keyOIDLength, const uint8_t *publicKey, uint64_t publicKeyLength,
                            const uint8_t *keyParameters, uint64_t keyParametersLength,
                            const ASN1_Attributes *attributes, QELPKIContext *context)
{
    // Cleared first so that a caller who checks *out after any invalid-argument return sees null,
    // not a stale pointer.
    if (out != nullptr)
        *out = nullptr;
    if (out == nullptr || context == nullptr || context->sign == nullptr || subject == nullptr)
        return QELPKIError_InvalidArguments;
    ASN1Context *codec = context->codec;
    ASN1_CertificationRequest *request = asn1New_CertificationRequest(codec);
    if (request == nullptr)
        return QELPKIError_OutOfMemory;
    // From here on the partly filled request goes to the caller also on failure.
    *out = request;
    // Negative versions wrap to large unsigned values and are refused too: -1 becomes 4294967295,
    // which is greater than 2.
    if (static_cast<uint32_t>(version) > 2)
        return QELPKIError_InvalidArguments;
    ASN1_CertificationRequestInfo &info = request->certificationRequestInfo;
    if (asn1SetIntegerValue(codec, &info.version, version) != 0)
        return QELPKIError_OutOfMemory;
    // A failing copy may report success yet leave the name null, so both the status and the
    // pointer are checked.
    ASN1_Name *name = nullptr;
    int32_t status = qelPKINameCopy(&name, subject, context);
    if (status != 0)
        return status;
    if (name == nullptr)
        return QELPKIError_OutOfMemory;
    info.subject = *name;
    release(context, name);
    status = qelPKISetAlgorithmIdentifier(&info.subjectPKInfo.algorithm, keyOID, keyOIDLength, keyParameters,
                                          keyParametersLength, context);
    if (status != 0)
        return status;
    if (asn1SetBitString(codec, &info.subjectPKInfo.subjectPublicKey, publicKey, publicKeyLength, 0) != 0)
        return QELPKIError_OutOfMemory;
    // Only the first value of each attribute is copied. Entries that are null or have no value are
    // skipped rather than failing, so a request may carry fewer attributes than were passed.
    for (std::int64_t i = 0; attributes != nullptr && i < attributes->count; ++i) {
        const ASN1_Attribute *a = attributes->elements[i];
        if (a == nullptr || a->values.count < 1 || a->values.elements[0] == nullptr)
            continue;
        status = appendAttribute(&info.attributes, a->type.data, a->type.length, a->values.elements[0]->data,
                                 a->values.elements[0]->length, codec);
        if (status != 0)
            return status;
    }
    // The DER of the request info, not of the whole request, is what the signer signs and what
    // qelPKIRequestVerify rebuilds to check.
    CodecBlock der(codec);
    status = packRecord(&der.data, &der.length, &info, codec, asn1Sizeof_CertificationRequestInfo,
                        asn1Pack_CertificationRequestInfo);
    if (status != 0)
        return status;
    CodecBlock signature(codec);
    // Any nonzero return from the callback becomes QELPKIError_SignFailed, whatever its own code
    // was.
    if (context->sign(&signature.data, &signature.length, der.data, der.length, signatureOID, signatureOIDLength,
                      context->signData, context) != 0)
        return QELPKIError_SignFailed;
    // Written only after signing succeeds, so a request that failed to sign keeps an empty
    // signature algorithm.
    status = qelPKISetAlgorithmIdentifier(&request->signatureAlgorithm, signatureOID, signatureOIDLength,
                                          signatureParameters, signatureParametersLength, context);
    if (status != 0)
        return status;
    // The signature is stored as a bit string with no unused bits.
    if (asn1SetBitString(codec, &request->signature, signature.data, signature.length, 0) != 0)
        return QELPKIError_OutOfMemory;
    return 0;
}

int32_t qelPKIRequestEncode(uint8_t **buffer, uint64_t *length, ASN1_CertificationRequest *request,
                            QELPKIContext *context)
{
    if (buffer == nullptr || length == nullptr || request == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    return packRecord(buffer, length, request, context->codec, asn1Sizeof_CertificationRequest,
                      asn1Pack_CertificationRequest);
}

int32_t qelPKIRequestDecode(ASN1_CertificationRequest **out, const uint8_t *der, uint64_t length,
                            QELPKIContext *context)
{
    // *out is left untouched on these errors and set to null on every later failure.
    if (out == nullptr || der == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *out = nullptr;
    // Requests are DER (RFC 2986); the generic reader would take BER.
    if (const std::int32_t strict = asn1DERProfileCertificationRequest(der, length); strict != 0)
        return qelPKIErrorFromASN1(strict);
    RequestHeld request(context->codec);
    std::int32_t err = 0;
    // The holder frees a partly decoded request on every failure return below.
    const std::uint64_t used = asn1Unpack_CertificationRequest(context->codec, request.out(), der, length, &err);
    if (err != 0)
        return qelPKIErrorFromASN1(err);
    // Trailing bytes are refused: a 10-byte buffer that holds an 8-byte request gives used 8 and
    // fails here.
    if (used != length || request.get() == nullptr)
        return QELPKIError_ASN1Parse;
    *out = request.release();
    return 0;
}

int32_t qelPKIRequestVerify(ASN1_CertificationRequest *request, QELPKIContext *context)
{
    if (request == nullptr || context == nullptr || context->verify == nullptr)
        return QELPKIError_InvalidArguments;
    ASN1_CertificationRequestInfo &info = request->certificationRequestInfo;
    CodecBlock der(context->codec);
    // The info is encoded again rather than kept from decoding; this matches the signed bytes
    // because decoding accepted DER only.
    const int32_t status = packRecord(&der.data, &der.length, &info, context->codec,
                                      asn1Sizeof_CertificationRequestInfo, asn1Pack_CertificationRequestInfo);
    if (status != 0)
        return status;
    const ASN1_Any *parameters = info.subjectPKInfo.algorithm.parameters;
    // Any nonzero return from the callback reads as a bad signature. The subject's own public key
    // is what the signature is checked against.
    if (context->verify(der.data, der.length, request->signatureAlgorithm.algorithm.data,
                        request->signatureAlgorithm.algorithm.length,
                        parameters != nullptr ? parameters->data : nullptr,
                        parameters != nullptr ? parameters->length : 0, request->signature.data,
                        request->signature.length, info.subjectPKInfo.subjectPublicKey.data,
                        info.subjectPKInfo.subjectPublicKey.length, nullptr, context->userData, context) != 0)
        return QELPKIError_InvalidSignature;
    return 0;
}

int32_t qelPKIRequestGetAttribute(uint8_t **octets, uint64_t *length, const ASN1_CertificationRequest *request,
                                  const uint8_t *oid, uint64_t oidLength, QELPKIContext *context)
{
    if (octets == nullptr || length == nullptr || oid == nullptr || request == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *octets = nullptr;
    *length = 0;
    const ASN1_Attributes &set = request->certificationRequestInfo.attributes;
    // The first attribute whose type matches decides; later ones of the same type are never looked
    // at.
    for (std::int64_t i = 0; i < set.count; ++i) {
        const ASN1_Attribute *a = set.elements[i];
        if (a == nullptr || !sameBytes(a->type.data, a->type.length, oid, oidLength))
            continue;
        // A matching attribute with no usable value reports NotFound rather than moving on to a
        // later match.
        if (a->values.count < 1 || a->values.elements[0] == nullptr)
            return QELPKIError_NotFound;
        const ASN1_Any *value = a->values.elements[0];
        *octets = copyBytes(context, value->data, value->length);
        // A zero-length value may come back as a null buffer with length 0, and that counts as
        // success.
        if (*octets == nullptr && value->length != 0)
            return QELPKIError_OutOfMemory;
        *length = value->length;
        return 0;
    }
    return QELPKIError_NotFound;
}

void qelPKIRequestFree(ASN1_CertificationRequest *request, QELPKIContext *context)
{
    // Does nothing without a request or a context, so freeing a null result of qelPKIRequestCreate
    // is harmless.
    if (request != nullptr && context != nullptr)
        asn1Free_CertificationRequest(context->codec, request);
}

int32_t qelPKIAttributesNew(ASN1_Attributes **out, QELPKIContext *context)
{
    if (out == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *out = asn1New_Attributes(context->codec);
    // On failure *out is null, so the set may be handed to qelPKIAttributesFree either way.
    return *out != nullptr ? 0 : QELPKIError_OutOfMemory;
}

int32_t qelPKIAttributesAdd(ASN1_Attributes *set, const uint8_t *oid, uint64_t oidLength, const uint8_t *value,
                            uint64_t valueLength, QELPKIContext *context)
{
    // A null value is refused even when valueLength is 0.
    if (set == nullptr || oid == nullptr || value == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    return appendAttribute(set, oid, oidLength, value, valueLength, context->codec);
}

int32_t qelPKIAttributesAddSigningTime(ASN1_Attributes *set, QELPKIContext *context)
{
    if (set == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    ASN1_OctetString *raw = nullptr;
    // Takes the current wall-clock time from std::time, in whole seconds.
    int32_t status = qelPKIUTCTimeFromSeconds(&raw, static_cast<std::int64_t>(std::time(nullptr)), context);
    if (status != 0)
        return status;
    // Frees the time record on every return, including when packing fails.
    Held<ASN1_OctetString, asn1Free_OctetString> text(context->codec, raw);
    CodecBlock der(context->codec);
    // The time is packed as a complete UTCTime element, and those bytes become the attribute's
    // value.
    status = packRecord(&der.data, &der.length, text.get(), context->codec, asn1Sizeof_OctetString,
                        asn1Pack_UTCTime);
    if (status != 0)
        return status;
    // The attribute type is the byte array declared at the top, given with its full length.
    return appendAttribute(set, kSigningTime, sizeof kSigningTime, der.data, der.length, context->codec);
}

void qelPKIAttributesFree(ASN1_Attributes *set, QELPKIContext *context)
{
    if (set != nullptr && context != nullptr)
        asn1Free_Attributes(context->codec, set);
}

} // extern "C"
