// PKCS #7 signed and enveloped data. Content and digests are found by
// decoding through the codec (BER: constructed and indefinite-length
// content reads as well as DER), never at fixed offsets.
#include "qelPKIPKCS7Internal.h"

#include <cstring>

#include "asn1RuntimeInternal.h"
#include "qelPKICertificateInternal.h"
#include "qelPKIConvertInternal.h"

using namespace qel::pki;

namespace {

// Dotted OID texts: kData is compared with the content type given to create or read back by
// verify, and kSignedData types the ContentInfo that wraps non-bare output.
constexpr char kData[] = "1.2.840.113549.1.7.1";
constexpr char kSignedData[] = "1.2.840.113549.1.7.2";
// Attribute-type OID octets used both to build the content-type and message-digest authenticated
// attributes and, for the digest one, to find it again by exact byte comparison during
// verification.
constexpr std::uint8_t kContentTypeAttr[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr std::uint8_t kMessageDigestAttr[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};

using SignedDataHeld = Held<ASN1_SignedData, asn1Free_SignedData>;
using OctetsHeld = Held<ASN1_OctetString, asn1Free_OctetString>;

// Returns a block to the codec's allocator; a null block is skipped, so callers can hand over
// fields that may never have been allocated. The free call's result is ignored.
void freeBlock(ASN1Context *codec, void *block)
{
    if (block != nullptr)
        static_cast<void>(codec->allocator->free(codec->allocator, block));
}

// Text from the codec's allocator, freed on every exit.
class CodecText {
public:
    // Takes ownership of text, which may be null (a failed OID-to-text conversion); get() then
    // returns null and the destructor frees nothing.
    CodecText(ASN1Context *codec, char *text) : codec_(codec), text_(text) {}
    // Copying is deleted because two owners would free the same text twice.
    CodecText(const CodecText &) = delete;
    CodecText &operator=(const CodecText &) = delete;
    ~CodecText() { freeBlock(codec_, text_); }
    const char *get() const { return text_; }

private:
    ASN1Context *codec_;
    char *text_;
};

// Copies n bytes into a new block from the codec allocator. It asks for at least one byte, so
// zero-length content still yields a non-null pointer the caller can free; null means the
// allocation failed.
std::uint8_t *copyOut(ASN1Context *codec, const std::uint8_t *data, std::uint64_t n)
{
    auto *block = static_cast<std::uint8_t *>(codec->allocator->alloc(codec->allocator, n != 0 ? n : 1));
    if (block != nullptr && n != 0)
        std::memcpy(block, data, n);
    return block;
}

// Converts dotted text to encoded OID octets and copies them into target; the temporary from
// qelPKIOIDFromText is freed by OctetsHeld. Both a failed conversion and a failed copy are
// reported as out of memory.
int32_t setOIDText(ASN1_ObjectIdentifier &target, const char *text, ASN1Context *codec)
{
    OctetsHeld oid(codec, qelPKIOIDFromText(text, codec));
    if (oid.get() == nullptr)
        return QELPKIError_OutOfMemory;
    return asn1SetOctetString(codec, &target, oid->data, oid->length) == 0 ? 0 : QELPKIError_OutOfMemory;
}

// Fills an AlgorithmIdentifier. Parameters stay absent unless both a pointer and a non-zero length
// are given, so passing length 0 leaves target.parameters untouched.
int32_t setAlgorithm(ASN1_AlgorithmIdentifier &target, const char *oid, const std::uint8_t *parameters,
                     std::uint64_t parametersLength, ASN1Context *codec)
{
    int32_t status = setOIDText(target.algorithm, oid, codec);
    if (status != 0 || parametersLength == 0 || parameters == nullptr)
        return status;
    target.parameters = asn1New_OctetString(codec);
    if (target.parameters == nullptr ||
        asn1SetOctetString(codec, target.parameters, parameters, parametersLength) != 0)
        return QELPKIError_OutOfMemory;
    return 0;
}

// The content octets of one element as read: an OCTET STRING (primitive or
// constructed, any length form) through the codec; any other element
// after its header, up to its end-of-contents octets when indefinite.
int32_t contentOctets(OctetsHeld &out, const ASN1_Any &element, bool data, ASN1Context *codec)
{
    // The data content type is an OCTET STRING, so the codec decodes it and reassembles
    // constructed or indefinite forms; trailing bytes after the element make used differ from
    // length and are rejected.
    if (data) {
        std::int32_t err = 0;
        const std::uint64_t used = asn1Unpack_OctetString(codec, out.out(), element.data, element.length, &err);
        if (err != 0 || used != element.length || out.get() == nullptr)
            return err == ASN1Error_OutOfMemory ? QELPKIError_OutOfMemory : QELPKIError_ASN1Parse;
        return 0;
    }
    // Only a single identifier octet is accepted: low five bits all set mean a high tag number
    // follows, which this path does not parse.
    if (element.length < 2 || (element.data[0] & 0x1F) == 0x1F)
        return QELPKIError_ASN1Parse;
    std::uint64_t n = 0;
    // header counts the length octets, so content starts at 1 + header; n comes back as UINT64_MAX
    // for the indefinite form.
    const std::uint64_t header = asn1DecodeLength(element.data + 1, element.length - 1, &n);
    if (header == 0)
        return QELPKIError_ASN1Parse;
    const std::uint64_t start = 1 + header;
    // Indefinite form: the content runs to the element's end minus the two end-of-contents octets.
    // For 30 80 a b c d 00 00 (length 8), start is 2 and n is 8 - 2 - 2 = 4. Nested
    // end-of-contents octets are not searched for.
    if (n == UINT64_MAX) {
        if (element.length < start + 2)
            return QELPKIError_ASN1Parse;
        n = element.length - start - 2;
    } else if (n != element.length - start) {
        return QELPKIError_ASN1Parse;
    }
    // Unlike the data path, the octets are copied raw; out replaces whatever it held.
    out.reset(asn1New_OctetString(codec));
    if (out.get() == nullptr || asn1SetOctetString(codec, out.get(), element.data + start, n) != 0)
        return QELPKIError_OutOfMemory;
    return 0;
}

// Packs record to DER and stores the bytes as an ANY element in target, taking ownership without a
// second copy.
template <typename R>
int32_t packInto(ASN1_Any *&target, R *record, ASN1Context *codec,
                 std::uint64_t (*size)(ASN1Context *, R *, int32_t),
                 std::uint64_t (*pack)(ASN1Context *, std::uint8_t *, std::uint64_t, R *, int32_t *))
{
    CodecBlock der(codec);
    const int32_t status = packRecord(&der.data, &der.length, record, codec, size, pack);
    if (status != 0)
        return status;
    target = asn1New_OctetString(codec);
    if (target == nullptr)
        return QELPKIError_OutOfMemory;
    // The freshly made octet string's own data block (freed here, null or not) is dropped before
    // the packed bytes take its place, and release() keeps CodecBlock from freeing them.
    freeBlock(codec, target->data);
    target->length = der.length;
    target->data = der.release();
    return 0;
}

// Wraps the borrowed OID octets in a temporary identifier without copying;
// qelPKIAttributesAddValue copies them into the new attribute.
int32_t appendAttribute(ASN1_Attributes *set, const std::uint8_t *oid, std::uint64_t oidLength,
                        const ASN1_Any &value, ASN1Context *codec)
{
    ASN1_ObjectIdentifier type{oidLength, const_cast<std::uint8_t *>(oid)};
    return qelPKIAttributesAddValue(set, &type, &value, codec);
}

} // namespace

extern "C" {

// Builds one Attribute with a single value, both copied from the inputs, and appends it to set.
// Each Held owns its part until appended, so a failure anywhere frees what was built and leaves
// set unchanged.
int32_t qelPKIAttributesAddValue(ASN1_Attributes *set, const ASN1_ObjectIdentifier *oid, const ASN1_Any *value,
                                 ASN1Context *codec)
{
    if (set == nullptr || oid == nullptr || value == nullptr || codec == nullptr)
        return QELPKIError_InvalidArguments;
    Held<ASN1_Attribute, asn1Free_Attribute> attribute(codec, asn1New_Attribute(codec));
    if (attribute.get() == nullptr || asn1SetOctetString(codec, &attribute->type, oid->data, oid->length) != 0)
        return QELPKIError_OutOfMemory;
    OctetsHeld any(codec, asn1New_OctetString(codec));
    if (any.get() == nullptr || asn1SetOctetString(codec, any.get(), value->data, value->length) != 0 ||
        asn1AppendElement(codec, any.get(), &attribute->values) != 0)
        return QELPKIError_OutOfMemory;
    // Once appended, the value belongs to the attribute's list; releasing prevents freeing it
    // twice.
    any.release();
    if (asn1AppendElement(codec, attribute.get(), set) != 0)
        return QELPKIError_OutOfMemory;
    attribute.release();
    return 0;
}

// Deep-copies a Name by packing source to DER and unpacking it afresh, so out shares no memory
// with source. Every failure reports invalid arguments.
int32_t qelPKINameCopyDER(ASN1_Name *out, const ASN1_Name *source, ASN1Context *codec)
{
    if (out == nullptr || source == nullptr || codec == nullptr)
        return QELPKIError_InvalidArguments;
    CodecBlock der(codec);
    if (packRecord(&der.data, &der.length, const_cast<ASN1_Name *>(source), codec, asn1Sizeof_Name,
                   asn1Pack_Name) != 0)
        return QELPKIError_InvalidArguments;
    ASN1_Name *copy = nullptr;
    std::int32_t err = 0;
    if (asn1Unpack_Name(codec, &copy, der.data, der.length, &err) != der.length || err != 0 || copy == nullptr) {
        asn1Free_Name(codec, copy);
        return QELPKIError_InvalidArguments;
    }
    *out = *copy;
    freeBlock(codec, copy);
    return 0;
}

// Copies the certificate's issuer (deep, through qelPKINameCopyDER) and serial number into target,
// which is how signer and recipient records are matched against certificates.
int32_t qelPKIIssuerAndSerialFromCertificate(ASN1_IssuerAndSerialNumber *target, const ASN1_Certificate *certificate,
                                             ASN1Context *codec)
{
    if (target == nullptr || certificate == nullptr || codec == nullptr)
        return QELPKIError_InvalidArguments;
    const ASN1_TBSCertificate &tbs = certificate->tbsCertificate;
    if (qelPKINameCopyDER(&target->issuer, &tbs.issuer, codec) != 0 ||
        asn1SetOctetString(codec, &target->serialNumber, tbs.serialNumber.data, tbs.serialNumber.length) != 0)
        return QELPKIError_InvalidArguments;
    return 0;
}

// Equality is byte equality of both records packed to DER, returning 1 or 0; null arguments or a
// packing failure count as not equal rather than as an error.
int32_t qelPKIIssuerAndSerialEqual(ASN1_IssuerAndSerialNumber *a, ASN1_IssuerAndSerialNumber *b, ASN1Context *codec)
{
    if (a == nullptr || b == nullptr || codec == nullptr)
        return 0;
    CodecBlock x(codec), y(codec);
    if (packRecord(&x.data, &x.length, a, codec, asn1Sizeof_IssuerAndSerialNumber, asn1Pack_IssuerAndSerialNumber) !=
            0 ||
        packRecord(&y.data, &y.length, b, codec, asn1Sizeof_IssuerAndSerialNumber, asn1Pack_IssuerAndSerialNumber) !=
            0)
        return 0;
    return sameBytes(x.data, x.length, y.data, y.length) ? 1 : 0;
}

namespace {

// A signer's authenticated attributes (content type, message digest, then
// the caller's own), packed into the bytes its signature covers.
int32_t authenticatedAttributes(ASN1_SignerInfo &info, ASN1_SignedData &sd, const ASN1_Attributes *extraAttributes,
                                QELPKIDigestCallback digest, const char *digestOID, const std::uint8_t *toDigest,
                                std::uint64_t toDigestLength, void *digestData, ASN1Context *codec,
                                CodecBlock &signedAttrs)
{
    // Attributes are built in order content type, message digest, then the caller's, and that
    // order is kept in the signed bytes.
    int32_t status = 0;
    // The set is attached to info at once, so info's owner frees it on every later error exit.
    ASN1_Attributes *attrs = info.authenticatedAttributes = asn1New_Attributes(codec);
    if (attrs == nullptr)
        return QELPKIError_OutOfMemory;
    CodecBlock typeDER(codec);
    // The content-type value is the DER of the content-type OID, packed with the OID packer.
    status = packRecord(&typeDER.data, &typeDER.length, &sd.contentInfo.contentType, codec,
                        asn1Sizeof_OctetString, asn1Pack_ObjectIdentifier);
    if (status == 0)
        status = appendAttribute(attrs, kContentTypeAttr, sizeof kContentTypeAttr,
                                 ASN1_Any{typeDER.length, typeDER.data}, codec);
    if (status != 0)
        return status;
    OctetsHeld value(codec, asn1New_OctetString(codec));
    if (value.get() == nullptr)
        return QELPKIError_OutOfMemory;
    // The digest callback fills value with the digest of the content octets; its non-zero result
    // is passed back unchanged.
    const int rc = digest(value.get(), digestOID, toDigest, toDigestLength, digestData, codec);
    if (rc != 0)
        return rc;
    CodecBlock digestDER(codec);
    // The digest is stored as the DER of an OCTET STRING holding it, matching what verification
    // unpacks.
    status = packRecord(&digestDER.data, &digestDER.length, value.get(), codec, asn1Sizeof_OctetString,
                        asn1Pack_OctetString);
    if (status == 0)
        status = appendAttribute(attrs, kMessageDigestAttr, sizeof kMessageDigestAttr,
                                 ASN1_Any{digestDER.length, digestDER.data}, codec);
    if (status != 0)
        return status;
    for (std::int64_t i = 0; extraAttributes != nullptr && i < extraAttributes->count; ++i) {
        ASN1_Attribute *a = extraAttributes->elements[i];
        CodecBlock der(codec);
        // Each caller attribute is deep-copied by a pack and unpack round trip so the SignedData
        // owns its own copy; encoding failures report QELPKIError_UnhandledCritical.
        status = packRecord(&der.data, &der.length, a, codec, asn1Sizeof_Attribute, asn1Pack_Attribute);
        if (status != 0)
            return QELPKIError_UnhandledCritical;
        ASN1_Attribute *copy = nullptr;
        std::int32_t err = 0;
        if (asn1Unpack_Attribute(codec, &copy, der.data, der.length, &err) != der.length || err != 0 ||
            copy == nullptr) {
            asn1Free_Attribute(codec, copy);
            return QELPKIError_UnhandledCritical;
        }
        if (asn1AppendElement(codec, copy, attrs) != 0) {
            asn1Free_Attribute(codec, copy);
            return QELPKIError_OutOfMemory;
        }
    }
    // RFC 2315 9.3: the digest covers the set with its universal SET tag.
    if (packRecord(&signedAttrs.data, &signedAttrs.length, attrs, codec, asn1Sizeof_Attributes,
                   asn1Pack_Attributes) != 0)
        return QELPKIError_UnhandledCritical;
    return 0;
}

} // namespace

// Builds SignedData with one signer and a single digest algorithm, then returns DER, either the
// bare SignedData or wrapped in a ContentInfo typed kSignedData. On error out stays null and all
// partly built records are freed by their holders.
int32_t qelPKISignedDataCreate(uint8_t **out, uint64_t *outLength, const uint8_t *content, uint64_t contentLength,
                               int32_t bare, const char *contentType, const char *digestOID,
                               const uint8_t *digestParameters, uint64_t digestParametersLength,
                               const char *signatureOID, const uint8_t *signatureParameters,
                               uint64_t signatureParametersLength, ASN1_Certificate *signer,
                               const ASN1_Attributes *extraAttributes, const QELPKICertificateListNode *certificates,
                               QELPKIDigestCallback digest, void *digestData, QELPKISignerCallback sign,
                               void *signData, ASN1Context *codec)
{
    if (out == nullptr || outLength == nullptr || contentType == nullptr || digestOID == nullptr ||
        signatureOID == nullptr || signer == nullptr || digest == nullptr || sign == nullptr || codec == nullptr ||
        (content == nullptr && contentLength != 0))
        return QELPKIError_InvalidArguments;
    *out = nullptr;
    *outLength = 0;
    // Data content is version 1 and wrapped as an OCTET STRING; any other type is version 3 and
    // must already be one encoded element.
    const bool data = std::strcmp(contentType, kData) == 0;
    SignedDataHeld sd(codec, asn1New_SignedData(codec));
    if (sd.get() == nullptr || asn1SetIntegerValue(codec, &sd->version, data ? 1 : 3) != 0)
        return QELPKIError_OutOfMemory;
    Held<ASN1_AlgorithmIdentifier, asn1Free_AlgorithmIdentifier> algorithm(codec, asn1New_AlgorithmIdentifier(codec));
    if (algorithm.get() == nullptr)
        return QELPKIError_OutOfMemory;
    int32_t status = setAlgorithm(*algorithm.get(), digestOID, digestParameters, digestParametersLength, codec);
    if (status != 0)
        return status;
    if (asn1AppendElement(codec, algorithm.get(), &sd->digestAlgorithms) != 0)
        return QELPKIError_OutOfMemory;
    algorithm.release();

    status = setOIDText(sd->contentInfo.contentType, contentType, codec);
    if (status != 0)
        return status;
    const std::uint8_t *toDigest = content;
    std::uint64_t toDigestLength = contentLength;
    OctetsHeld inner(codec);
    // The data digest covers the raw content bytes, since the OCTET STRING built here holds them
    // as given.
    if (data) {
        ASN1_OctetString wrapped{contentLength, const_cast<std::uint8_t *>(content)};
        if (packInto(sd->contentInfo.content, &wrapped, codec, asn1Sizeof_OctetString, asn1Pack_OctetString) != 0)
            return QELPKIError_FileIO;
    } else {
        // Non-data content is stored as the caller's whole element, and its digest covers only the
        // content octets after its header, as contentOctets reads them.
        sd->contentInfo.content = asn1New_OctetString(codec);
        if (sd->contentInfo.content == nullptr ||
            asn1SetOctetString(codec, sd->contentInfo.content, content, contentLength) != 0)
            return QELPKIError_OutOfMemory;
        status = contentOctets(inner, *sd->contentInfo.content, false, codec);
        if (status != 0)
            return status;
        toDigest = inner->data;
        toDigestLength = inner->length;
    }

    Held<ASN1_SignerInfo, asn1Free_SignerInfo> info(codec, asn1New_SignerInfo(codec));
    if (info.get() == nullptr || asn1SetIntegerValue(codec, &info->version, 1) != 0)
        return QELPKIError_OutOfMemory;
    status = qelPKIIssuerAndSerialFromCertificate(&info->issuerAndSerialNumber, signer, codec);
    if (status == 0)
        status = setAlgorithm(info->digestAlgorithm, digestOID, digestParameters, digestParametersLength, codec);
    if (status != 0)
        return status;

    CodecBlock signedAttrs(codec);
    const std::uint8_t *toSign = content;
    std::uint64_t toSignLength = contentLength;
    // Authenticated attributes are always added for non-data content, and for data only when the
    // caller supplies extras. With them, the signature covers the packed attribute set; without
    // them, the raw content, and the digest callback is never called.
    if (extraAttributes != nullptr || !data) {
        status = authenticatedAttributes(*info.get(), *sd.get(), extraAttributes, digest, digestOID, toDigest,
                                         toDigestLength, digestData, codec, signedAttrs);
        if (status != 0)
            return status;
        toSign = signedAttrs.data;
        toSignLength = signedAttrs.length;
    }
    // The sign callback writes the signature into encryptedDigest; its non-zero result is returned
    // as is.
    const int rc = sign(&info->encryptedDigest, digestOID, signatureOID, signer, toSign, toSignLength, signData, codec);
    if (rc != 0)
        return rc;
    status = setAlgorithm(info->digestEncryptionAlgorithm, signatureOID, signatureParameters,
                          signatureParametersLength, codec);
    if (status != 0)
        return status;
    // After appending, the SignedData owns the signer info; release prevents a double free.
    if (asn1AppendElement(codec, info.get(), &sd->signerInfos) != 0)
        return QELPKIError_OutOfMemory;
    info.release();

    // The certificates set is created only when a list is given, so an empty list leaves the field
    // absent rather than empty.
    if (certificates != nullptr) {
        sd->certificates = asn1New_ExtendedCertificatesAndCertificates(codec);
        if (sd->certificates == nullptr)
            return QELPKIError_OutOfMemory;
    }
    // Each certificate is re-packed and unpacked as the certificate-or-extended-certificate
    // choice, giving the set its own copy.
    for (const QELPKICertificateListNode *n = certificates; n != nullptr; n = n->next) {
        CodecBlock der(codec);
        status = packRecord(&der.data, &der.length, n->certificate, codec, asn1Sizeof_Certificate,
                            asn1Pack_Certificate);
        if (status != 0)
            return status;
        Held<ASN1_ExtendedCertificateOrCertificate, asn1Free_ExtendedCertificateOrCertificate> choice(codec);
        std::int32_t err = 0;
        if (asn1Unpack_ExtendedCertificateOrCertificate(codec, choice.out(), der.data, der.length, &err) !=
                der.length ||
            err != 0 || choice.get() == nullptr)
            return err == ASN1Error_OutOfMemory ? QELPKIError_OutOfMemory : QELPKIError_ASN1Parse;
        if (asn1AppendElement(codec, choice.get(), sd->certificates) != 0)
            return QELPKIError_OutOfMemory;
        choice.release();
    }

    // bare non-zero returns only the SignedData DER, with no ContentInfo wrapper.
    if (bare != 0)
        return packRecord(out, outLength, sd.get(), codec, asn1Sizeof_SignedData, asn1Pack_SignedData);
    Held<ASN1_ContentInfo, asn1Free_ContentInfo> wrapper(codec, asn1New_ContentInfo(codec));
    if (wrapper.get() == nullptr)
        return QELPKIError_OutOfMemory;
    status = setOIDText(wrapper->contentType, kSignedData, codec);
    if (status == 0)
        status = packInto(wrapper->content, sd.get(), codec, asn1Sizeof_SignedData, asn1Pack_SignedData);
    if (status != 0)
        return status;
    return packRecord(out, outLength, wrapper.get(), codec, asn1Sizeof_ContentInfo, asn1Pack_ContentInfo);
}

// Reads the content, finds the signer info matching signer's issuer and serial, checks the
// message-digest attribute when present, then asks verify about the signature. Content is copied
// out even when no signer is given, in which case QELPKIError_NotFound is returned.
int32_t qelPKISignedDataVerify(uint8_t **content, uint64_t *contentLength, ASN1_SignedData *signedData,
                               ASN1_Certificate *signer, QELPKIDigestCallback digest, void *digestData,
                               QELPKIDataVerifyCallback verify, void *verifyData, ASN1Context *codec)
{
    if (content != nullptr)
        *content = nullptr;
    if (contentLength != nullptr)
        *contentLength = 0;
    if (signedData == nullptr || codec == nullptr || (content != nullptr && contentLength == nullptr))
        return QELPKIError_InvalidArguments;
    const ASN1_ContentInfo &ci = signedData->contentInfo;
    CodecText typeText(codec, qelPKIOIDToText(&ci.contentType, codec));
    // A failed OID-to-text conversion makes data false, so such content is read through the
    // header-stripping path.
    const bool data = typeText.get() != nullptr && std::strcmp(typeText.get(), kData) == 0;
    OctetsHeld inner(codec);
    if (ci.content != nullptr) {
        const int32_t status = contentOctets(inner, *ci.content, data, codec);
        if (status != 0)
            return status;
    }
    int32_t result = 0;
    if (signer == nullptr) {
        // No certificate to check against: hand back the content, but never
        // as if a signature had been verified.
        result = QELPKIError_NotFound;
    } else {
        if (digest == nullptr || verify == nullptr)
            return QELPKIError_InvalidArguments;
        Held<ASN1_IssuerAndSerialNumber, asn1Free_IssuerAndSerialNumber> wanted(codec,
                                                                                 asn1New_IssuerAndSerialNumber(codec));
        if (wanted.get() == nullptr || qelPKIIssuerAndSerialFromCertificate(wanted.get(), signer, codec) != 0)
            return QELPKIError_InvalidArguments;
        ASN1_SignerInfo *info = nullptr;
        // The first signer info whose issuer and serial match wins; later duplicates are ignored.
        for (std::int64_t i = 0; info == nullptr && i < signedData->signerInfos.count; ++i)
            if (qelPKIIssuerAndSerialEqual(wanted.get(), &signedData->signerInfos.elements[i]->issuerAndSerialNumber,
                                           codec) == 1)
                info = signedData->signerInfos.elements[i];
        if (info == nullptr)
            return QELPKIError_NotFound;
        // Without authenticated attributes, verify receives the content octets; the null and zero
        // case covers detached content.
        const std::uint8_t *toVerify = inner.get() != nullptr ? inner->data : nullptr;
        std::uint64_t toVerifyLength = inner.get() != nullptr ? inner->length : 0;
        CodecText digestText(codec, qelPKIOIDToText(&info->digestAlgorithm.algorithm, codec));
        CodecText encryptionText(codec, qelPKIOIDToText(&info->digestEncryptionAlgorithm.algorithm, codec));
        if (digestText.get() == nullptr || encryptionText.get() == nullptr)
            return QELPKIError_InvalidArguments;
        CodecBlock attrsDER(codec);
        if (ASN1_Attributes *attrs = info->authenticatedAttributes) {
            const ASN1_Attribute *md = nullptr;
            // Only the first attribute with the message-digest type is checked, and only its first
            // value.
            for (std::int64_t i = 0; md == nullptr && i < attrs->count; ++i)
                if (sameBytes(attrs->elements[i]->type.data, attrs->elements[i]->type.length, kMessageDigestAttr,
                              sizeof kMessageDigestAttr))
                    md = attrs->elements[i];
            if (md == nullptr)
                return QELPKIError_AltSubjectNotCritical;
            OctetsHeld expected(codec);
            std::int32_t err = 0;
            // The value must be exactly one DER OCTET STRING; no values, trailing bytes or a
            // decode error give a parse error.
            if (md->values.count < 1 ||
                asn1Unpack_OctetString(codec, expected.out(), md->values.elements[0]->data,
                                       md->values.elements[0]->length, &err) != md->values.elements[0]->length ||
                err != 0 || expected.get() == nullptr)
                return QELPKIError_ASN1Parse;
            OctetsHeld computed(codec, asn1New_OctetString(codec));
            if (computed.get() == nullptr)
                return QELPKIError_OutOfMemory;
            // The digest is recomputed over the content octets with the signer info's digest
            // algorithm and must match byte for byte before the signature is checked.
            const int rc = digest(computed.get(), digestText.get(), toVerify, toVerifyLength, digestData, codec);
            if (rc != 0)
                return rc;
            if (!sameBytes(computed->data, computed->length, expected->data, expected->length))
                return QELPKIError_AltIssuerNotCritical;
            // With attributes present, verify is handed the packed attribute set instead of the
            // content, mirroring what creation signs.
            if (packRecord(&attrsDER.data, &attrsDER.length, attrs, codec, asn1Sizeof_Attributes,
                           asn1Pack_Attributes) != 0)
                return QELPKIError_InvalidArguments;
            toVerify = attrsDER.data;
            toVerifyLength = attrsDER.length;
        }
        result = verify(toVerify, toVerifyLength, digestText.get(), encryptionText.get(), &info->encryptedDigest,
                        signer, verifyData, codec);
    }
    // For data the caller gets the decoded octets; for other types, the whole stored element
    // including its header, not the stripped octets that were digested.
    if (content != nullptr && ci.content != nullptr) {
        const ASN1_OctetString &src = data ? *inner.get() : *ci.content;
        *content = copyOut(codec, src.data, src.length);
        // An allocation failure here replaces any verification result with out of memory.
        if (*content == nullptr)
            return QELPKIError_OutOfMemory;
        *contentLength = src.length;
    }
    return result;
}

// Picks one recipient info and hands the content and key algorithm texts, encrypted content and
// encrypted key to decrypt, whose result is returned unchanged.
int32_t qelPKIEnvelopedDataDecrypt(uint8_t **out, uint64_t *outLength, ASN1_EnvelopedData *enveloped,
                                   ASN1_Certificate *recipient, QELPKIDecryptCallback decrypt, void *callbackData,
                                   ASN1Context *codec)
{
    if (out == nullptr || outLength == nullptr || enveloped == nullptr || decrypt == nullptr || codec == nullptr)
        return QELPKIError_InvalidArguments;
    *out = nullptr;
    *outLength = 0;
    ASN1_RecipientInfo *chosen = nullptr;
    const ASN1_RecipientInfos &infos = enveloped->recipientInfos;
    // With no recipient certificate the first recipient info is used, and decrypt then receives a
    // null recipient; an empty list gives invalid arguments.
    if (recipient == nullptr) {
        chosen = infos.count > 0 ? infos.elements[0] : nullptr;
    } else {
        Held<ASN1_IssuerAndSerialNumber, asn1Free_IssuerAndSerialNumber> wanted(codec,
                                                                                 asn1New_IssuerAndSerialNumber(codec));
        if (wanted.get() == nullptr || qelPKIIssuerAndSerialFromCertificate(wanted.get(), recipient, codec) != 0)
            return QELPKIError_InvalidArguments;
        // Otherwise the first recipient info whose issuer and serial match the certificate is
        // used.
        for (std::int64_t i = 0; chosen == nullptr && i < infos.count; ++i)
            if (qelPKIIssuerAndSerialEqual(wanted.get(), &infos.elements[i]->issuerAndSerialNumber, codec) == 1)
                chosen = infos.elements[i];
    }
    if (chosen == nullptr)
        return QELPKIError_InvalidArguments;
    ASN1_EncryptedContentInfo &eci = enveloped->encryptedContentInfo;
    CodecText contentAlg(codec, qelPKIOIDToText(&eci.contentEncryptionAlgorithm.algorithm, codec));
    CodecText keyAlg(codec, qelPKIOIDToText(&chosen->keyEncryptionAlgorithm.algorithm, codec));
    if (contentAlg.get() == nullptr || keyAlg.get() == nullptr)
        return QELPKIError_InvalidArguments;
    return decrypt(out, outLength, contentAlg.get(), eci.contentEncryptionAlgorithm.parameters, eci.encryptedContent,
                   keyAlg.get(), &chosen->encryptedKey, recipient, callbackData, codec);
}

} // extern "C"
