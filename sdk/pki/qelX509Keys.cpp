// The X.509 key code's DER and name helpers: the codec over an SDK memory
// manager, DER walkers, algorithm identifiers and times, the decode and free
// entries, names as text both ways, and the signature check of a signed
// X.509 object.
#include "qelX509KeysInternal.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "asn1DERProfileInternal.h"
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
#include "qelPKIEnrolNameInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPkAlgInternal.h"
#include "qelTimeDateInternal.h"
#include "qelTrustPropInternal.h"
#include "qelX509.h"

using namespace qel::x509;

namespace {

// ---- algorithm identifiers (content octets) -------------------------------------------------
constexpr u8 kSubjectAltName[] = {0x55, 0x1D, 0x11};
constexpr u8 kMD2WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02};
constexpr u8 kMD5WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
constexpr u8 kSHA1WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
constexpr u8 kDSAWithSHA1[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
constexpr u8 kOIWDSAWithSHA1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1B};
// RFC 4055 and RFC 5758.
constexpr u8 kSHA224WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0E};
constexpr u8 kSHA256WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
constexpr u8 kSHA384WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
constexpr u8 kSHA512WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
constexpr u8 kDSAWithSHA224[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x01};
constexpr u8 kDSAWithSHA256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02};

struct AlgorithmRow {
    const u8 *oid;
    std::size_t length;
    std::int32_t publicKey;
    std::int32_t hash;
};
// Lookups scan this table from the top and stop at the first match, so order decides ties: for key
// algorithm 17 with hash 2, qelX509SigAlgorithmFor yields kDSAWithSHA1, not kOIWDSAWithSHA1. Rows
// with hash 0 name a key, not a signature.
constexpr AlgorithmRow kAlgorithms[] = {
    {kRSAEncryption, sizeof kRSAEncryption, 1, 0}, {kMD5WithRSA, sizeof kMD5WithRSA, 1, 1},
    {kMD2WithRSA, sizeof kMD2WithRSA, 1, 5},       {kSHA1WithRSA, sizeof kSHA1WithRSA, 1, 2},
    {kIdDSA, sizeof kIdDSA, 17, 0},                {kDSAWithSHA1, sizeof kDSAWithSHA1, 17, 2},
    {kOIWDSAWithSHA1, sizeof kOIWDSAWithSHA1, 17, 2}, {kElGamal, sizeof kElGamal, 16, 0},
    {kSHA224WithRSA, sizeof kSHA224WithRSA, 1, QELHashAlgorithm_SHA224},
    {kSHA256WithRSA, sizeof kSHA256WithRSA, 1, QELHashAlgorithm_SHA256},
    {kSHA384WithRSA, sizeof kSHA384WithRSA, 1, QELHashAlgorithm_SHA384},
    {kSHA512WithRSA, sizeof kSHA512WithRSA, 1, QELHashAlgorithm_SHA512},
    {kDSAWithSHA224, sizeof kDSAWithSHA224, 17, QELHashAlgorithm_SHA224},
    {kDSAWithSHA256, sizeof kDSAWithSHA256, 17, QELHashAlgorithm_SHA256},
};

// The value text of one attribute (the low octet of each BMP unit), quoted
// and escaped as the key database shows names; raw receives it unquoted.
// QELError_ItemNotFound for a value that is no directory string.
QELStatus qelX509ValueText(ASN1Context *codec, const ASN1_Any &value, std::string &out, std::string &raw)
{
    DirectoryStringRecord ds(codec);
    // Any decode failure other than running out of memory becomes QELError_ItemNotFound, so a
    // caller can drop just this one attribute and keep the rest of the name.
    if (QELStatus s = unpack(codec, asn1KeyUnpack_DirectoryString, asn1KeyFree_DirectoryString, ds.out(),
                             value.data, value.length);
        s != QELError_NoErr || ds->alternative == nullptr)
        return s == QELError_OutOfMemory ? s : QELError_ItemNotFound;
    auto *s = static_cast<ASN1_OctetString *>(ds->alternative);
    raw.clear();
    // 0x1E and 0x3E are the BMPString identifiers, primitive and constructed. The loop keeps every
    // odd-indexed octet, the low octet of each big-endian unit: 00 41 00 42 gives "AB". A trailing
    // odd octet is dropped.
    if (ds->identifier == 0x1E || ds->identifier == 0x3E) {
        for (std::uint64_t i = 1; i < s->length; i += 2)
            raw.push_back(static_cast<char>(s->data[i]));
    } else {
        raw.assign(reinterpret_cast<const char *>(s->data), s->length);
    }
    // A value is quoted if it starts or ends with a space, holds two spaces in a row, or holds any
    // of , = + < > # ; or a carriage return. For example, raw Smith, J becomes "Smith, J" in out.
    bool quote = !raw.empty() && (raw.front() == ' ' || raw.back() == ' ');
    quote = quote || raw.find("  ") != std::string::npos || raw.find_first_of(",=+<>#;\r") != std::string::npos;
    out.clear();
    if (quote)
        out.push_back('"');
    // Backslash and double quote are escaped whether or not the value is quoted, so a"b becomes
    // a\"b.
    for (char c : raw) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    if (quote)
        out.push_back('"');
    return QELError_NoErr;
}

// Returns the label qelX509NameText prints, or null for a type it leaves out of the text.
// kEmailAddress is compared whole; the other labels are the three-octet identifiers that begin
// 0x55 0x04, chosen by their last octet.
const char *shortName(const ASN1_ObjectIdentifier &type)
{
    if (oidIs(type, kEmailAddress))
        return "EMAIL";
    if (type.length != 3 || type.data[0] != 0x55 || type.data[1] != 0x04)
        return nullptr;
    switch (type.data[2]) {
    case 3: return "CN";
    case 6: return "C";
    case 7: return "L";
    case 8: return "ST";
    case 9: return "STREET";
    case 10: return "O";
    case 11: return "OU";
    default: return nullptr;
    }
}

bool isCreationString(const std::string &text)
{
    // The text must be the 17-character prefix plus exactly 8 more characters, 25 in all. Those 8
    // characters are not checked.
    return text.size() == 25 && text.compare(0, 17, "QELKeyCreation=0x") == 0;
}

} // namespace

namespace qel::x509 {

QELStatus decodeCertificate(ASN1Context *codec, const u8 *der, std::size_t length, ASN1Key_Certificate **out)
{
    *out = nullptr;
    // The DER profile check runs before the codec allocates anything, so an encoding that breaks
    // the profile fails with a mapped codec status and *out stays null.
    if (const std::int32_t s = asn1DERProfileCertificate(der, length); s != 0)
        return qelX509MapCodecStatus(s);
    return unpack<ASN1Key_Certificate>(codec, asn1KeyUnpack_Certificate, asn1KeyFree_Certificate, out, der, length);
}

QELStatus unpack(ASN1Context *codec, decltype(&asn1KeyUnpack_CertificateList) fn,
                 decltype(&asn1KeyFree_CertificateList) freeFn, ASN1Key_CertificateList **out, const u8 *in,
                 std::size_t length)
{
    *out = nullptr;
    // This is the CRL form of unpack. Like decodeCertificate, it applies the DER profile check
    // before decoding.
    if (const std::int32_t s = asn1DERProfileCertificateList(in, length); s != 0)
        return qelX509MapCodecStatus(s);
    return unpack<ASN1Key_CertificateList>(codec, fn, freeFn, out, in, length);
}

QELStatus SPKINumbers::read(ASN1Context *codec, const ASN1_ObjectIdentifier &oid, const ASN1_Any *parameters,
                           const ASN1_BitString &key)
{
    // count_ is cleared first, so after any failure no numbers can be read.
    count_ = 0;
    // The shared algorithm table maps the key identifier. Any identifier the table lacks ends here
    // with QELError_UnsupportedAlgorithm. A signature identifier such as kSHA1WithRSA also maps to
    // 1, so it is read as an RSA key.
    if (QELStatus s = qelX509SigAlgorithmToIds(&oid, &algorithm_, nullptr); s != QELError_NoErr)
        return s;
    auto number = [](const ASN1_Integer &i) { return std::span<const u8>(i.data, static_cast<std::size_t>(i.length)); };
    QELStatus s = QELError_NoErr;
    if (algorithm_ == 17 || algorithm_ == 16) {
        // Without parameters the group of the key is unknown.
        if (parameters == nullptr)
            return QELError_BadDER;
        if (algorithm_ == 17)
            s = unpack(codec, asn1KeyUnpack_DssParms, asn1KeyFree_DssParms, dss_.out(), parameters->data,
                       parameters->length);
        else
            s = unpack(codec, asn1KeyUnpack_ElGamalParameters, asn1KeyFree_ElGamalParameters, elgamal_.out(),
                       parameters->data, parameters->length);
        // The public value y is the bit string's content, decoded as an INTEGER. It is decoded
        // only if the group parameters decoded.
        if (s == QELError_NoErr)
            s = unpack(codec, asn1Unpack_Integer, asn1Free_OctetString, y_.out(), key.data, key.length);
        if (s != QELError_NoErr)
            return s;
        if (algorithm_ == 17) {
            // The spans point into the records this object holds, so they stay valid only as long
            // as those records do. The order is p, q, g, y here, and p, g, y for algorithm 16.
            numbers_[0] = number(dss_->p);
            numbers_[1] = number(dss_->q);
            numbers_[2] = number(dss_->g);
            numbers_[3] = number(*y_.get());
            count_ = 4;
        } else {
            numbers_[0] = number(elgamal_->p);
            numbers_[1] = number(elgamal_->g);
            numbers_[2] = number(*y_.get());
            count_ = 3;
        }
        return QELError_NoErr;
    }
    // Every other identifier the table maps is read as an RSAPublicKey, whose numbers come out as
    // modulus, then exponent.
    if ((s = unpack(codec, asn1KeyUnpack_RSAPublicKey, asn1KeyFree_RSAPublicKey, rsa_.out(), key.data, key.length)) !=
        QELError_NoErr)
        return s;
    numbers_[0] = number(rsa_->modulus);
    numbers_[1] = number(rsa_->publicExponent);
    count_ = 2;
    return QELError_NoErr;
}

ASN1Key_RDNSequence *rdns(const ASN1Key_Name *name)
{
    // The RDNSequence is taken to be the Name's only alternative. A null name gives null, so the
    // attribute walkers can be handed either.
    return name != nullptr ? static_cast<ASN1Key_RDNSequence *>(name->alternative) : nullptr;
}

// Scans every subjectAltName extension and copies the first GeneralName whose identifier octet
// equals identifier. The result is QELError_ItemNotFound when none matches.
QELStatus findAltName(ASN1Context *codec, const ASN1Key_Extensions *extensions, u8 identifier, std::vector<u8> &out)
{
    QELStatus status = QELError_ItemNotFound;
    forEachExtension(extensions, [&](const ASN1Key_Extension &e) {
        if (!oidIs(e.extnID, kSubjectAltName))
            return true;
        GeneralNamesRecord names(codec);
        if (QELStatus s = unpack(codec, asn1KeyUnpack_GeneralNames, asn1KeyFree_GeneralNames, names.out(),
                                 e.extnValue.data, e.extnValue.length);
            s != QELError_NoErr) {
            if (s == QELError_OutOfMemory)
                status = s;
            // An extension that fails to decode is skipped and the walk goes on. Only running out
            // of memory stops the walk and becomes the result.
            return s != QELError_OutOfMemory;
        }
        for (std::int64_t i = 0; i < names->count; ++i) {
            ASN1Key_GeneralName *g = names->elements[i];
            if (g != nullptr && g->identifier == identifier && g->alternative != nullptr) {
                auto *s = static_cast<ASN1_OctetString *>(g->alternative);
                out.assign(s->data, s->data + s->length);
                status = QELError_NoErr;
                return false;
            }
        }
        return true;
    });
    return status;
}

// This implements a size query: with a null buffer only the length is reported. If the buffer is
// too small, the call fails and leaves *inOutLength as it was; for example, a 10-byte buffer for
// 20 bytes returns QELError_BufferTooSmall with *inOutLength still 10.
QELStatus copyOut(const void *data, std::size_t n, std::uint8_t *buffer, std::size_t *inOutLength)
{
    if (buffer != nullptr) {
        if (*inOutLength < n)
            return QELError_BufferTooSmall;
        if (n != 0)
            std::memcpy(buffer, data, n);
    }
    *inOutLength = n;
    return QELError_NoErr;
}

QELMemoryMgr *globalMgr() { return qelMemMgrGetGlobal(); }

QELMemoryMgr *contextMgr(QELContext *context)
{
    // Falls back to the global manager when there is no context, or when the context has no
    // manager of its own.
    QELMemoryMgr *mgr = context != nullptr ? qelContextGetMemoryMgr(context) : nullptr;
    return mgr != nullptr ? mgr : globalMgr();
}

} // namespace qel::x509

// ---- allocator slots -----------------------------------------------------------------------
void *qelX509AsnAlloc(ASN1Allocator *self, std::uint64_t size)
{
    // A size the platform's size_t cannot hold can only arise where size_t is narrower than 64
    // bits. It is refused instead of being truncated.
    if (size > SIZE_MAX)
        return nullptr;
    return qelMemAlloc(static_cast<QELMemoryMgr *>(self->userData), static_cast<std::size_t>(size), 0);
}

std::int32_t qelX509AsnRealloc(ASN1Allocator *self, void **block, std::uint64_t newSize)
{
    if (newSize > SIZE_MAX)
        return kCodecOutOfMemory;
    // When the block is null, this is a fresh allocation. If that allocation fails, *block stays
    // null.
    if (*block == nullptr) {
        void *p = qelX509AsnAlloc(self, newSize);
        if (p == nullptr)
            return kCodecOutOfMemory;
        *block = p;
        return 0;
    }
    QELStatus s = qelMemRealloc(static_cast<QELMemoryMgr *>(self->userData), block,
                                static_cast<std::size_t>(newSize), 0);
    return s == QELError_NoErr ? 0 : kCodecOutOfMemory;
}

std::int32_t qelX509AsnFree(ASN1Allocator *, void *block)
{
    // The block is freed through qelMemFree alone, so self is not needed here.
    if (block != nullptr)
        static_cast<void>(qelMemFree(block)); // a block the codec had from us
    return 0;
}

void qelPKISDKAllocatorInit(ASN1Allocator *allocator, QELMemoryMgr *mgr)
{
    *allocator = ASN1Allocator{mgr, qelPKISDKAlloc, qelPKISDKRealloc, qelPKISDKFree};
}
void *qelPKISDKAlloc(ASN1Allocator *self, std::uint64_t size) { return qelX509AsnAlloc(self, size); }
std::int32_t qelPKISDKRealloc(ASN1Allocator *self, void **block, std::uint64_t newSize)
{
    return qelX509AsnRealloc(self, block, newSize);
}
std::int32_t qelPKISDKFree(ASN1Allocator *self, void *block) { return qelX509AsnFree(self, block); }

QELStatus qelX509MapCodecStatus(std::int32_t codecStatus)
{
    if (codecStatus == 0)
        return QELError_NoErr;
    // Only zero is success, and only the codec's out-of-memory code keeps its meaning. Every other
    // codec status becomes QELError_CodecFailed.
    return codecStatus == kCodecOutOfMemory ? QELError_OutOfMemory : QELError_CodecFailed;
}

// ---- raw DER walkers ---------------------------------------------------------------------
int qelX509ReadTagLength(const std::uint8_t **cursor, const std::uint8_t *end, std::uint64_t *outLength)
{
    *outLength = 0;
    const u8 *p = *cursor;
    if (p == nullptr || end == nullptr || end < p)
        return -1;
    // Content that runs past the bytes given is refused here, so that no
    // caller adds a length to a pointer or a size beyond the input.
    qel::ByteCursor in(p, static_cast<std::size_t>(end - p));
    qel::DERElement element;
    // The reader checks that the header and the declared content length both fit inside [p, end).
    if (!qel::readDERElement(in, qel::kDERRulesLenient, element))
        return -1;
    *cursor = element.contents.data();
    *outLength = element.contents.size();
    // On success *cursor points at the contents, not past them, and the result is the tag number
    // alone, such as 16 for SEQUENCE or 3 for BIT STRING. Class bits are dropped, so the context
    // tag [0] also returns 0. A caller skips the element by adding *outLength.
    return element.tagNumber();
}

namespace {

// Takes one element of the wanted tag: its start and total size.
bool takeElement(const u8 *&cursor, const u8 *end, int wanted, const u8 **start, std::size_t *size)
{
    // After the header is read, the cursor is moved past the contents. The reported size covers
    // the header as well: for 30 03 02 01 05 it is 5.
    const u8 *from = cursor;
    std::uint64_t length = 0;
    if (qelX509ReadTagLength(&cursor, end, &length) != wanted)
        return false;
    cursor += length;
    if (start != nullptr)
        *start = from;
    if (size != nullptr)
        *size = static_cast<std::size_t>(cursor - from);
    return true;
}

void clearPair(const u8 **p, std::size_t *n)
{
    if (p != nullptr)
        *p = nullptr;
    if (n != nullptr)
        *n = 0;
}

} // namespace

QELStatus qelX509SplitSigned(const std::uint8_t *der, std::size_t length, const std::uint8_t **tbs,
                             std::size_t *tbsLength, const std::uint8_t **algorithm, std::size_t *algorithmLength,
                             const std::uint8_t **signature, std::size_t *signatureLength)
{
    // All outputs are cleared first, so on any failure each pointer is null and each length is
    // zero.
    clearPair(tbs, tbsLength);
    clearPair(algorithm, algorithmLength);
    clearPair(signature, signatureLength);
    if (der == nullptr)
        return QELError_BadParams;
    const u8 *cursor = der;
    const u8 *end = der + length;
    std::uint64_t outer = 0;
    if (qelX509ReadTagLength(&cursor, end, &outer) != 16)
        return QELError_BadDER;
    // end is narrowed to the outer SEQUENCE's contents so that no inner element can reach past it.
    // Anything after the three parts is not looked at.
    end = cursor + outer;
    const u8 *parts[3];
    std::size_t sizes[3];
    if (!takeElement(cursor, end, 16, &parts[0], &sizes[0]) || !takeElement(cursor, end, 16, &parts[1], &sizes[1]) ||
        !takeElement(cursor, end, 3, &parts[2], &sizes[2]))
        return QELError_BadDER;
    if (tbs) *tbs = parts[0];
    if (tbsLength) *tbsLength = sizes[0];
    if (algorithm) *algorithm = parts[1];
    if (algorithmLength) *algorithmLength = sizes[1];
    if (signature) *signature = parts[2];
    if (signatureLength) *signatureLength = sizes[2];
    return QELError_NoErr;
}

QELStatus qelX509BitStringContents(const std::uint8_t *der, std::size_t length, const std::uint8_t **bits,
                                   std::size_t *bitsLength)
{
    clearPair(bits, bitsLength);
    if (der == nullptr)
        return QELError_BadParams;
    const u8 *cursor = der;
    std::uint64_t n = 0;
    // The first content octet counts the unused bits and must be 0, and an empty BIT STRING is
    // refused. For example, 03 03 00 AB CD yields AB CD with length 2.
    if (qelX509ReadTagLength(&cursor, der + length, &n) != 3 || n < 1 || cursor[0] != 0)
        return QELError_BadDER;
    if (bits) *bits = cursor + 1;
    if (bitsLength) *bitsLength = static_cast<std::size_t>(n - 1);
    return QELError_NoErr;
}

QELStatus qelX509SplitTBSCertificate(const std::uint8_t *der, std::size_t length, QELX509TBSParts *out)
{
    // The output is zeroed on entry and filled only after all six parts are taken.
    if (out != nullptr)
        *out = QELX509TBSParts{};
    if (der == nullptr)
        return QELError_BadParams;
    const u8 *cursor = der;
    const u8 *end = der + length;
    std::uint64_t outer = 0;
    if (qelX509ReadTagLength(&cursor, end, &outer) != 16)
        return QELError_BadDER;
    end = cursor + outer;
    // Low five bits of 0 mean tag number 0, which is the optional [0] version. It is skipped when
    // present; takeElement then insists the tag number really is 0.
    if (cursor < end && (cursor[0] & 0x1F) == 0 && !takeElement(cursor, end, 0, nullptr, nullptr))
        return QELError_BadDER;
    QELX509TBSParts parts{};
    if (!takeElement(cursor, end, 2, &parts.part[0], &parts.length[0]))
        return QELError_BadDER;
    // After the serial INTEGER come five SEQUENCEs, in TBSCertificate order: signature, issuer,
    // validity, subject and subjectPublicKeyInfo.
    for (int i = 1; i < 6; ++i)
        if (!takeElement(cursor, end, 16, &parts.part[i], &parts.length[i]))
            return QELError_BadDER;
    if (out != nullptr)
        *out = parts;
    return QELError_NoErr;
}

std::size_t qelX509DERSequenceLength(const std::uint8_t *der, std::size_t available)
{
    if (der == nullptr || available < 2)
        return 0;
    // A length octet of 0x80 means indefinite length, so the end cannot be known from the header.
    // A SEQUENCE of that kind is taken to run through all the bytes available.
    if (der[1] == 0x80)
        return (der[0] & 0x1F) == 16 ? available : 0;
    const u8 *cursor = der;
    std::uint64_t length = 0;
    if (qelX509ReadTagLength(&cursor, der + available, &length) != 16)
        return 0;
    // The result is the header plus contents, so 30 82 01 00 gives 4 + 256 = 260. It is 0 for
    // anything that is not a well-formed SEQUENCE.
    return static_cast<std::size_t>(cursor - der) + static_cast<std::size_t>(length);
}

bool qelX509FindEncodedElement(const std::uint8_t *element, std::size_t elementLength, const std::uint8_t *data,
                               std::size_t dataLength)
{
    if (element == nullptr || data == nullptr || elementLength == 0)
        return false;
    const u8 *cursor = data;
    const u8 *end = data + dataLength;
    // Walks the top-level elements of data one after another and compares each whole encoding.
    // Constructed elements are not descended into. Any element that fails to parse ends the search
    // with false.
    while (static_cast<std::size_t>(end - cursor) >= elementLength) {
        const u8 *start = cursor;
        std::uint64_t length = 0;
        if (qelX509ReadTagLength(&cursor, end, &length) < 0)
            return false;
        cursor += length;
        const auto size = static_cast<std::size_t>(cursor - start);
        if (size == elementLength && std::memcmp(start, element, elementLength) == 0)
            return true;
    }
    return false;
}

// ---- algorithms and times ---------------------------------------------------------------------
QELStatus qelX509SigAlgorithmToIds(const ASN1_ObjectIdentifier *oid, std::int32_t *outPublicKeyAlgorithm,
                                   std::int32_t *outHashAlgorithm)
{
    // Both outputs are zeroed first, so an unknown identifier leaves 0 in each.
    if (outPublicKeyAlgorithm) *outPublicKeyAlgorithm = 0;
    if (outHashAlgorithm) *outHashAlgorithm = 0;
    if (oid == nullptr || oid->data == nullptr)
        return QELError_BadDER;
    for (const AlgorithmRow &row : kAlgorithms) {
        if (oid->length == row.length && std::memcmp(oid->data, row.oid, row.length) == 0) {
            if (outPublicKeyAlgorithm) *outPublicKeyAlgorithm = row.publicKey;
            // A key-only row, such as kRSAEncryption, leaves the hash at 0.
            if (outHashAlgorithm && row.hash != 0) *outHashAlgorithm = row.hash;
            return QELError_NoErr;
        }
    }
    // A well-formed identifier of an algorithm the key database lacks
    // (ECDSA, RSA-PSS, EdDSA) says nothing against the certificate's form.
    return QELError_UnsupportedAlgorithm;
}

QELStatus qelX509SigAlgorithmFor(std::int32_t publicKeyAlgorithm, std::int32_t hashAlgorithm, const std::uint8_t **outOID,
                                 std::size_t *outLength)
{
    if (outOID == nullptr || outLength == nullptr)
        return QELError_BadParams;
    *outOID = nullptr;
    *outLength = 0;
    // RSA keys of every RFC 4880 kind sign as rsaEncryption keys.
    if (publicKeyAlgorithm == 2 || publicKeyAlgorithm == 3)
        publicKeyAlgorithm = 1;
    for (const AlgorithmRow &row : kAlgorithms) {
        // A hash of 0 never matches, so key-only rows are never returned. For example, (3, SHA256)
        // becomes (1, SHA256) and gives kSHA256WithRSA.
        if (row.publicKey == publicKeyAlgorithm && row.hash == hashAlgorithm && hashAlgorithm != 0) {
            *outOID = row.oid;
            *outLength = row.length;
            return QELError_NoErr;
        }
    }
    return QELError_UnknownHashAlgorithm;
}

QELStatus qelX509TimeTextToSeconds64(const std::uint8_t *text, std::size_t length, bool generalized,
                                     std::int64_t *outSeconds)
{
    if (outSeconds != nullptr)
        *outSeconds = 0;
    if (text == nullptr || outSeconds == nullptr)
        return QELError_BadParams;
    auto digit = [](u8 c) { return c >= '0' && c <= '9'; };
    std::int64_t fields[6] = {};
    std::size_t pos = 0;
    int count = 0;
    // Reads up to six two-digit fields: year, month, day, hour, minute and second. In the
    // generalized form the year takes four digits.
    while (length - pos >= 2 && count < 6) {
        if (!digit(text[pos]) || !digit(text[pos + 1]))
            return QELError_BadDER;
        fields[count] = (text[pos] - '0') * 10 + (text[pos + 1] - '0');
        pos += 2;
        if (generalized && count == 0) {
            // The year has four digits; all of them must be there and be digits.
            if (length - pos < 2 || !digit(text[pos]) || !digit(text[pos + 1]))
                return QELError_BadDER;
            fields[0] = fields[0] * 100 + (text[pos] - '0') * 10 + (text[pos + 1] - '0');
            pos += 2;
        }
        ++count;
    }
    // Exactly one 'Z' must follow the fields, and at least five fields must be present, so seconds
    // are optional. A fraction or an offset is refused.
    if (length - pos != 1 || text[pos] != 'Z' || count < 5)
        return QELError_BadDER;
    std::int64_t year = fields[0];
    if (!generalized)
        year += year >= 50 ? 1900 : 2000;
    const std::int64_t days = qelTimeDateDaysFromYMD(static_cast<std::int32_t>(year),
                                                     static_cast<std::int32_t>(fields[1]),
                                                     static_cast<std::int32_t>(fields[2]));
    // The total is ((days·24 + hours)·60 + minutes)·60 + seconds. A negative total is refused.
    const std::int64_t seconds = ((days * 24 + fields[3]) * 60 + fields[4]) * 60 + fields[5];
    if (seconds < 0)
        return QELError_BadDER;
    *outSeconds = seconds;
    return QELError_NoErr;
}

QELStatus qelX509TimeTextToSeconds(const std::uint8_t *text, std::size_t length, bool generalized,
                                   std::uint32_t *outSeconds)
{
    if (outSeconds != nullptr)
        *outSeconds = 0;
    std::int64_t seconds = 0;
    if (QELStatus s = qelX509TimeTextToSeconds64(text, length, generalized, &seconds); s != QELError_NoErr)
        return s;
    // Outside the SDK's 32-bit calendar a time has no value.
    if (seconds > 0xFFFFFFFFll)
        return QELError_BadDER;
    *outSeconds = static_cast<std::uint32_t>(seconds);
    return QELError_NoErr;
}

int qelX509FormatTime(std::int64_t seconds, char *out)
{
    // The day count must fit the 32-bit argument of qelTimeDateYMDFromDays.
    if (seconds < 0 || seconds / 86400 > 0xFFFFFFFFll)
        return 0;
    std::int16_t year = 0, month = 0, day = 0;
    qelTimeDateYMDFromDays(static_cast<std::uint32_t>(seconds / 86400), &year, &month, &day);
    const int rest = static_cast<int>(seconds % 86400);
    // Only years 1950–9999 can be written. 1950–2049 use the two-digit UTCTime form and later
    // years the four-digit form; 2049-12-31 23:59:59 gives 491231235959Z, 13 characters.
    if (year < 1950 || year > 9999)
        return 0;
    char text[32];
    const int n = year <= 2049 ? std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, month, day,
                                               rest / 3600, rest / 60 % 60, rest % 60)
                               : std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, month, day,
                                               rest / 3600, rest / 60 % 60, rest % 60);
    // out must hold at least 16 bytes: 15 characters plus the NUL, for the four-digit form.
    std::memcpy(out, text, static_cast<std::size_t>(n) + 1);
    return n;
}

void qelX509TimeToSeconds(const ASN1Key_Time *time, std::uint32_t *outSeconds)
{
    if (time == nullptr || outSeconds == nullptr || time->alternative == nullptr)
        return;
    const auto *text = static_cast<const ASN1_OctetString *>(time->alternative);
    // 0x17 and 0x37 are the UTCTime identifiers. Any other identifier is read as GeneralizedTime.
    const bool generalized = time->identifier != 0x17 && time->identifier != 0x37;
    std::uint32_t seconds = 0;
    // On failure *outSeconds keeps whatever value the caller put there.
    if (qelX509TimeTextToSeconds(text->data, text->length, generalized, &seconds) == QELError_NoErr)
        *outSeconds = seconds;
}

// ---- decode and free entries ----------------------------------------------------------------
QELStatus qelX509DecodeCertificate(QELContext *context, const std::uint8_t *der, std::size_t length,
                                   ASN1Key_Certificate **outCertificate)
{
    if (outCertificate == nullptr)
        return QELError_BadParams;
    // Each call builds a codec over the context's manager, or over the global one. The certificate
    // is released with qelX509FreeCertificate.
    QELX509Codec codec(contextMgr(context));
    return decodeCertificate(codec.get(), der, length, outCertificate);
}

QELStatus qelX509FreeCertificate(QELContext *context, ASN1Key_Certificate *certificate)
{
    QELX509Codec codec(contextMgr(context));
    if (certificate != nullptr)
        asn1KeyFree_Certificate(codec.get(), certificate);
    return QELError_NoErr;
}

QELStatus qelX509DecodeCRL(QELContext *context, const std::uint8_t *der, std::size_t length,
                           ASN1Key_CertificateList **outCRL)
{
    if (outCRL == nullptr)
        return QELError_BadParams;
    QELX509Codec codec(contextMgr(context));
    // This goes through the CRL overload of unpack, so the CRL profile check runs first.
    return unpack(codec.get(), asn1KeyUnpack_CertificateList, asn1KeyFree_CertificateList, outCRL, der, length);
}

QELStatus qelX509FreeCRL(QELContext *context, ASN1Key_CertificateList *crl)
{
    QELX509Codec codec(contextMgr(context));
    if (crl != nullptr)
        asn1KeyFree_CertificateList(codec.get(), crl);
    return QELError_NoErr;
}

QELStatus qelX509DecodeTBS(QELContext *context, const std::uint8_t *der, std::size_t length,
                           ASN1Key_RawTBSCertificate **outRawTBS)
{
    if (outRawTBS == nullptr)
        return QELError_BadParams;
    *outRawTBS = nullptr;
    QELX509Codec codec(contextMgr(context));
    SignedRecord outer(codec.get());
    // The outer signed object is decoded only to reach its toBeSigned bytes. The TBS record is
    // then decoded from those bytes.
    if (QELStatus s = unpack(codec.get(), asn1KeyUnpack_Signed, asn1KeyFree_Signed, outer.out(), der, length);
        s != QELError_NoErr)
        return s;
    return unpack(codec.get(), asn1KeyUnpack_RawTBSCertificate, asn1KeyFree_RawTBSCertificate, outRawTBS,
                  outer->toBeSigned.data, outer->toBeSigned.length);
}

QELStatus qelX509FreeTBS(QELContext *context, ASN1Key_RawTBSCertificate *rawTBS)
{
    QELX509Codec codec(contextMgr(context));
    if (rawTBS != nullptr)
        asn1KeyFree_RawTBSCertificate(codec.get(), rawTBS);
    return QELError_NoErr;
}

// ---- name text -----------------------------------------------------------------------------
QELStatus qelX509NameText(ASN1Context *codec, ASN1Key_Name *name, std::uint8_t *buffer, std::size_t *inOutSize)
{
    return qel::noThrow([&]() -> QELStatus {
        // Items other than commonName, then commonName items, each group in
        // reverse order of the name.
        std::vector<std::string> others, commonNames;
        QELStatus status = QELError_NoErr;
        // Returning true from the callback continues the walk; returning false stops it.
        forEachAttribute(name, [&](const ASN1Key_AttributeTypeAndValue &a) {
            const char *label = shortName(a.type);
            std::string value, raw;
            if (label == nullptr)
                return true;
            // A value that is no directory string is left out of the text;
            // memory running out leaves no text at all.
            if (QELStatus s = qelX509ValueText(codec, a.value, value, raw); s != QELError_NoErr) {
                // A non-directory value is skipped with success. Running out of memory stops the
                // walk and becomes the result.
                status = s == QELError_OutOfMemory ? s : QELError_NoErr;
                return s != QELError_OutOfMemory;
            }
            // The key-creation attribute is told by its own characters, before
            // its "=" has the value quoted.
            if ((std::strcmp(label, "OU") == 0) && isCreationString(raw))
                return true;
            std::string item = std::string(label) + "=" + value;
            (std::strcmp(label, "CN") == 0 ? commonNames : others).push_back(std::move(item));
            return true;
        });
        if (status != QELError_NoErr)
            return status;
        // description (2.5.4.13) carries no item of its own: it has no short name.
        std::string text;
        // commonName items come first, then the rest, each group in reverse order. For example,
        // C=US, O=Acme, CN=Bob gives CN=Bob, O=Acme, C=US.
        for (auto *group : {&commonNames, &others})
            for (auto it = group->rbegin(); it != group->rend(); ++it) {
                if (!text.empty())
                    text += ", ";
                text += *it;
            }
        if (text.empty())
            text.assign("(Unknown X509 name)", 20); // its NUL included
        return copyOut(text.data(), text.size(), buffer, inOutSize);
    });
}

// ---- signatures -----------------------------------------------------------------------------
namespace {

// The signature field of a TBSCertificate or TBSCertList as encoded: the
// first SEQUENCE inside it, after the version and serial number a
// certificate puts in front of it (a CRL has at most its version there).
bool tbsSignatureField(const u8 *tbs, std::size_t length, const u8 *&cursor, const u8 *&end)
{
    // On success, [cursor, end) holds the contents of the AlgorithmIdentifier.
    cursor = tbs;
    end = tbs + length;
    std::uint64_t n = 0;
    if (tbs == nullptr || length == 0 || tbs[0] != 0x30 || qelX509ReadTagLength(&cursor, end, &n) != 16)
        return false;
    end = cursor + n;
    // At most two leading INTEGER or [0] elements are skipped before the first SEQUENCE: a
    // certificate's A0 … 02 … 30 skips two, and a v2 CRL's 02 01 01 30 skips one. Any other
    // identifier fails.
    for (int skipped = 0; cursor < end && *cursor != 0x30; ++skipped) {
        if (skipped == 2 || (*cursor != 0x02 && *cursor != 0xA0) || qelX509ReadTagLength(&cursor, end, &n) < 0)
            return false;
        cursor += n;
    }
    if (cursor == end || qelX509ReadTagLength(&cursor, end, &n) != 16)
        return false;
    end = cursor + n;
    return true;
}

// Whether the signed part is a PKCS #10 CertificationRequestInfo (version,
// subject, subjectPKInfo, [0] attributes; RFC 2986), which carries no
// signature algorithm of its own to agree with the one outside.
bool isRequestInfo(const u8 *tbs, std::size_t length)
{
    const u8 *cursor = tbs;
    const u8 *end = tbs + length;
    std::uint64_t n = 0;
    if (tbs == nullptr || length == 0 || tbs[0] != 0x30 || qelX509ReadTagLength(&cursor, end, &n) != 16)
        return false;
    end = cursor + n;
    // Exactly these four identifier octets must appear, in this order, with nothing after them.
    // The [0] attributes therefore have to be present.
    for (const u8 identifier : {u8{0x02}, u8{0x30}, u8{0x30}, u8{0xA0}}) {
        if (cursor == end || *cursor != identifier || qelX509ReadTagLength(&cursor, end, &n) < 0)
            return false;
        cursor += n;
    }
    return cursor == end;
}

} // namespace

bool qelX509TBSSignatureIs(const std::uint8_t *tbs, std::size_t tbsLength, const std::uint8_t *oid,
                            std::size_t oidLength, const std::uint8_t *parameters, std::size_t parametersLength)
{
    const u8 *cursor = nullptr, *end = nullptr;
    std::uint64_t n = 0;
    if (!tbsSignatureField(tbs, tbsLength, cursor, end) || cursor == end || *cursor != 0x06 ||
        qelX509ReadTagLength(&cursor, end, &n) != 6 || n != oidLength || oid == nullptr ||
        std::memcmp(cursor, oid, oidLength) != 0)
        return false;
    cursor += n;
    const auto rest = static_cast<std::size_t>(end - cursor);
    // Whatever follows the OID inside the AlgorithmIdentifier must equal parameters octet for
    // octet. Absent parameters therefore match only when nothing follows, and an encoded NULL on
    // one side does not match absence on the other.
    return rest == parametersLength && (rest == 0 || std::memcmp(cursor, parameters, rest) == 0);
}

bool qelX509SigAlgorithmFitsKey(std::int32_t signatureKeyAlgorithm, std::uint8_t keyAlgorithm)
{
    // The signature's algorithm must fit in a byte. Both sides pass through
    // qelKeyIDNormaliseAlgorithm before they are compared.
    return signatureKeyAlgorithm > 0 && signatureKeyAlgorithm < 256 &&
           qelKeyIDNormaliseAlgorithm(static_cast<u8>(signatureKeyAlgorithm)) ==
               qelKeyIDNormaliseAlgorithm(keyAlgorithm);
}

QELStatus qelX509SignedDigest(QELContext *context, const std::uint8_t *der, std::size_t length,
                              QELX509SignedPart &out)
{
    // Every field is reset, so a reused QELX509SignedPart carries nothing over from an earlier
    // object.
    out.status = QELError_NoErr;
    out.keyAlgorithm = 0;
    out.digestStatus = QELError_NoErr;
    out.descriptor = nullptr;
    out.digest.clear();
    out.signature.clear();
    // What is found before any key is asked is kept in out; only memory
    // running out, which finds nothing, is this call's answer.
    auto found = [&](QELStatus s) -> QELStatus {
        // Out of memory is the only status this call returns itself. Every other finding goes into
        // out.status, for qelX509VerifyDigest to report.
        if (s == QELError_OutOfMemory)
            return s;
        out.status = s;
        return QELError_NoErr;
    };
    if (der == nullptr)
        return found(QELError_BadParams);
    QELX509Codec codec(contextMgr(context));
    SignedRecord object(codec.get());
    if (QELStatus s = unpack(codec.get(), asn1KeyUnpack_Signed, asn1KeyFree_Signed, object.out(), der, length);
        s != QELError_NoErr)
        return found(s);
    // The algorithm outside the signed part is the one the signer signed
    // (RFC 5280 4.1.1.2, 5.1.1.2), octet for octet: a label changed after
    // signing, or two that disagree, leave nothing said of the signature.
    const ASN1_Any *parameters = object->algorithm.parameters;
    // A PKCS #10 request has no inner algorithm field, so it is spared the agreement check. Every
    // other signed object must carry an identical inner field.
    if (!isRequestInfo(object->toBeSigned.data, object->toBeSigned.length) &&
        !qelX509TBSSignatureIs(object->toBeSigned.data, object->toBeSigned.length, object->algorithm.algorithm.data,
                               object->algorithm.algorithm.length, parameters != nullptr ? parameters->data : nullptr,
                               parameters != nullptr ? parameters->length : 0))
        return found(QELError_BadCertificateSignature);
    std::int32_t hashId = 0;
    if (QELStatus a = qelX509SigAlgorithmToIds(&object->algorithm.algorithm, &out.keyAlgorithm, &hashId);
        a != QELError_NoErr)
        return found(a);
    // A hash id of 0, as with a key-only identifier used as a signature algorithm, finds no
    // descriptor.
    const QELHashDescriptor *descriptor = hashId != 0 ? qelHashDescriptorFind(hashId) : nullptr;
    if (descriptor == nullptr) {
        // An unknown hash is held apart in digestStatus, not in status. qelX509VerifyDigest
        // therefore reports a wrong kind of key before it reports the hash.
        out.digestStatus = QELError_UnknownHashAlgorithm;
        return QELError_NoErr;
    }
    return qel::noThrow([&]() -> QELStatus {
        QELHashContext *hash = qelHashCreateForDescriptor(contextMgr(context), descriptor);
        if (hash == nullptr)
            return QELError_OutOfMemory; // the algorithm is known: only its context could not be made
        // The digest is sized to the descriptor's digestSize before qelHashFinal writes into it.
        out.digest.assign(static_cast<std::size_t>(descriptor->digestSize), 0);
        QELStatus s = qelHashUpdate(hash, object->toBeSigned.data, object->toBeSigned.length);
        if (s == QELError_NoErr)
            s = qelHashFinal(hash, out.digest.data());
        // The hash is freed before its status is looked at, so a failed update or final leaks
        // nothing.
        static_cast<void>(qelHashFree(hash)); // our own hash
        if (s == QELError_OutOfMemory)
            return s;
        out.digestStatus = s;
        out.signature.assign(object->signature.data, object->signature.data + object->signature.length);
        out.descriptor = descriptor;
        return QELError_NoErr;
    });
}

QELStatus qelX509VerifyDigest(QELPublicKeyObject *ops, const QELX509SignedPart &part)
{
    // Checks run in a fixed order: the parse and algorithm findings, then key fit, then the hash,
    // then the signature itself.
    if (part.status != QELError_NoErr)
        return part.status;
    // A signature labelled for another kind of key is no signature of this
    // one, whatever its numbers would verify as.
    if (!qelX509SigAlgorithmFitsKey(part.keyAlgorithm, ops->algorithm))
        return QELError_BadCertificateSignature;
    if (part.digestStatus != QELError_NoErr)
        return part.digestStatus;
    const std::int32_t r = ops->verify(ops, part.signature.data(), part.signature.size(), part.descriptor,
                                       part.digest.data(), part.digest.size(), 3);
    // Memory running out decides nothing of the signature: a CRL or
    // certificate refused for it would be passed over in a run reported whole.
    if (r == QELError_OutOfMemory)
        return r;
    // Only 1 from verify counts as valid. Any other value, apart from out of memory, is reported
    // as a bad signature.
    return r == 1 ? QELError_NoErr : QELError_BadCertificateSignature;
}

QELStatus qelX509VerifySignature(QELContext *context, QELPublicKeyObject *ops, const std::uint8_t *der,
                                 std::size_t length)
{
    if (ops == nullptr || der == nullptr)
        return QELError_BadParams;
    QELX509SignedPart part;
    // The work is split in two, so a caller holding several candidate keys can call
    // qelX509SignedDigest once and then qelX509VerifyDigest once per key.
    if (QELStatus s = qelX509SignedDigest(context, der, length, part); s != QELError_NoErr)
        return s;
    return qelX509VerifyDigest(ops, part);
}

namespace {

// Quotes are taken away and what they protected is escaped instead, so the
// DN text reader sees one value. An escaped character inside quotes already
// has its backslash in front of it and is copied as it is: adding another
// would turn "a\,b" into an escaped backslash and a separating comma.
std::string unquoteNameText(const char *text)
{
    std::string out;
    // In the worst case every character gains a backslash, so twice the input length plus one is
    // reserved.
    out.reserve(2 * std::strlen(text) + 1);
    bool quoted = false, escaped = false;
    for (const char *p = text; *p != '\0'; ++p) {
        const char c = *p;
        // A quote that follows a backslash is copied as a literal character; only an unescaped
        // quote opens or closes a quoted run.
        if (c == '"' && !escaped) {
            quoted = !quoted;
            continue;
        }
        if (!quoted) {
            out.push_back(c);
            escaped = c == '\\' && !escaped;
            continue;
        }
        if (escaped) {
            out.push_back(c);
            escaped = false;
        } else if (c == '\\') {
            out.push_back('\\');
            escaped = true;
        } else {
            if (std::strchr(" #+,;<=>", c) != nullptr)
                out.push_back('\\');
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

QELStatus qelX509NameTextToDER(QELContext *context, const char *text, std::uint8_t **outDER, std::uint64_t *outLength)
{
    if (outDER == nullptr || outLength == nullptr)
        return QELError_BadParams;
    *outDER = nullptr;
    *outLength = 0;
    QEL_ENTER();
    if (context == nullptr || text == nullptr)
        return QELError_BadParams;
    return qel::noThrow([&]() -> QELStatus {
        const std::string scratch = unquoteNameText(text);
        return qelDNTextToDER(context, scratch.c_str(), outDER, outLength);
    });
}
