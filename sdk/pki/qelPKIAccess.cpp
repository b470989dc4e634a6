// Certificate accessors and the name, byte-string and time comparisons that
// issuer search, duplicate detection and CRL selection rely on.
#include "qelPKIAccessInternal.h"

#include "qelPKIConvertInternal.h"
#include "qelX509NameEqualInternal.h"

namespace {

using namespace qel::pki;

// The six characters the C locale counts as white space, tested directly so the result never
// depends on the current locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Copies n octets into a new block of the context's memory, and sets *length to n only on success.
// When copyBytes gives null, *length keeps whatever the caller set before.
int32_t copyOut(uint8_t **data, uint64_t *length, const std::uint8_t *from, std::uint64_t n, QELPKIContext *context)
{
    *data = copyBytes(context, from, n);
    if (*data == nullptr)
        return QELPKIError_OutOfMemory;
    *length = n;
    return 0;
}

} // namespace

extern "C" {

int32_t qelPKICertificateGetSignature(uint8_t **data, uint64_t *length, int32_t *unusedBits,
                                      const QELPKICertificate *object, QELPKIContext *context)
{
    if (data == nullptr || length == nullptr || unusedBits == nullptr || object == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *data = nullptr, *length = 0, *unusedBits = 0;
    const ASN1_BitString &s = object->signedForm->signatureValue;
    // The signature's unusedBits is written only after the copy succeeds. A failed call therefore
    // leaves all three outputs at null, 0 and 0.
    const int32_t status = copyOut(data, length, s.data, s.length, context);
    if (status == 0)
        *unusedBits = s.unusedBits;
    return status;
}

int32_t qelPKICertificateGetSignatureAlgorithm(uint8_t **data, uint64_t *length, const QELPKICertificate *object,
                                               QELPKIContext *context)
{
    if (data == nullptr || length == nullptr || object == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *data = nullptr, *length = 0;
    // Only the algorithm OID's octets are copied. The signature algorithm's parameters are not
    // part of this result.
    const ASN1_ObjectIdentifier &oid = object->signedForm->signatureAlgorithm.algorithm;
    return copyOut(data, length, oid.data, oid.length, context);
}

int32_t qelPKICertificateGetPublicKey(uint8_t **data, uint64_t *length, int32_t *unusedBits,
                                      const QELPKICertificate *object, QELPKIContext *context)
{
    if (data == nullptr || length == nullptr || unusedBits == nullptr || object == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *data = nullptr, *length = 0, *unusedBits = 0;
    const ASN1_BitString &k = object->certificate->tbsCertificate.subjectPublicKeyInfo.subjectPublicKey;
    const int32_t status = copyOut(data, length, k.data, k.length, context);
    if (status == 0)
        *unusedBits = k.unusedBits;
    return status;
}

int32_t qelPKICertificateGetKeyParameters(uint8_t **data, uint64_t *length, const QELPKICertificate *object,
                                          QELPKIContext *context)
{
    if (data == nullptr || length == nullptr || object == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *data = nullptr, *length = 0;
    const ASN1_Any *p = object->certificate->tbsCertificate.subjectPublicKeyInfo.algorithm.parameters;
    // Absent key parameters are a success with null data and length 0, not an error.
    if (p == nullptr)
        return 0;
    return copyOut(data, length, p->data, p->length, context);
}

int32_t qelPKICertificateGetSerialNumber(uint8_t **data, uint64_t *length, const QELPKICertificate *object,
                                         QELPKIContext *context)
{
    if (data == nullptr || length == nullptr || object == nullptr)
        return QELPKIError_InvalidArguments;
    *data = nullptr, *length = 0;
    // The context is checked only after the outputs are cleared, so even this refusal leaves them
    // at null and 0.
    if (context == nullptr)
        return QELPKIError_InvalidArguments;
    const ASN1_Integer &s = object->certificate->tbsCertificate.serialNumber;
    return copyOut(data, length, s.data, s.length, context);
}

int32_t qelPKICertificateGetVersion(int32_t *version, const QELPKICertificate *object, QELPKIContext *context)
{
    if (version == nullptr || object == nullptr)
        return QELPKIError_InvalidArguments;
    *version = 0;
    ASN1_Integer *v = object->certificate->tbsCertificate.version;
    // An absent version field yields 0 and success. The stored integer is v1 to v3 as 0 to 2, so a
    // v3 certificate holding 2 gives *version 2. A value the codec cannot read, or one above 2,
    // also leaves 0 and still succeeds.
    if (v == nullptr)
        return 0;
    std::int32_t err = 0;
    const std::uint64_t value = asn1GetIntegerValue(context != nullptr ? context->codec : nullptr, v, &err);
    if (err == 0 && value <= 2)
        *version = static_cast<int32_t>(value);
    return 0;
}

int32_t qelPKINameCompare(const ASN1_Name *a, const ASN1_Name *b, QELPKIContext *)
{
    // The result has three values: -1 for a null name, 1 when equal, 0 when not. Callers must test
    // for 1, not for nonzero.
    if (a == nullptr || b == nullptr)
        return -1;
    return qelX509NameEqual(a, b) ? 1 : 0;
}

int32_t qelPKINameWithin(const ASN1_Name *name, const ASN1_Name *subtree, QELPKIContext *)
{
    if (name == nullptr || subtree == nullptr)
        return -1;
    return qel::x509::nameWithin(name, subtree) ? 1 : 0;
}

int32_t qelPKIByteStringEqual(const ASN1_OctetString *a, const ASN1_OctetString *b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    return sameBytes(a->data, a->length, b->data, b->length) ? 1 : 0;
}

int32_t qelPKISerialNumberEqual(const ASN1_OctetString *a, const ASN1_OctetString *b)
{
    // Serial numbers are compared as raw octets, so 00 01 and 01 are unequal.
    return qelPKIByteStringEqual(a, b);
}

int32_t qelPKITimeCompare(const ASN1_Time *a, const ASN1_Time *b, QELPKIContext *)
{
    // An unreadable time sorts before every readable one.
    int64_t x = 0, y = 0;
    const bool hasX = qelPKITimeSeconds(a, &x) == 0, hasY = qelPKITimeSeconds(b, &y) == 0;
    // Readable beats unreadable regardless of value. For example, a readable a against an
    // unreadable b gives 1, before either value is looked at.
    if (hasX != hasY)
        return hasX ? 1 : -1;
    return x > y ? 1 : x == y ? 0 : -1;
}

void qelPKICollapseWhitespace(char *text)
{
    if (text == nullptr)
        return;
    std::size_t out = 0;
    // The test out > 0 is false only at i = 0, since the first character is always kept, so text[i
    // - 1] is never read out of range. Every write lands at an index no higher than i - 1, and
    // earlier writes sit below it. Each read therefore sees the original character. For example,
    // "a \t b" becomes "a b".
    for (std::size_t i = 0; text[i] != 0; ++i)
        if (!(isSpace(text[i]) && out > 0 && isSpace(text[i - 1])))
            text[out++] = text[i];
    // The terminator moves down to the new end, because out never exceeds i.
    text[out] = 0;
}

} // extern "C"
