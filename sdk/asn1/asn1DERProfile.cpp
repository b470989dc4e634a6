// The DER profile of certificates, revocation lists and requests. The
// generic reader takes BER for every other use; these checks run before a
// certificate, CRL or request is decoded, so that what RFC 5280 forbids
// never reaches a verifier.
#include "asn1DERProfileInternal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "asn1.h"
#include "qelHelpers.h"

namespace {

constexpr int kMaxDepth = 64;

// No exception leaves the codec: memory running out is its own status.
template <typename Fn>
int32_t guarded(Fn &&fn) noexcept
{
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        return ASN1Error_OutOfMemory;
    } catch (...) {
        return ASN1Error_General;
    }
}

enum : std::uint8_t {
    kBoolean = 0x01,
    kInteger = 0x02,
    kBitString = 0x03,
    kOctetString = 0x04,
    kNull = 0x05,
    kOID = 0x06,
    kEnumerated = 0x0A,
    kRelativeOID = 0x0D,
    kUTCTime = 0x17,
    kGeneralizedTime = 0x18,
    kSequence = 0x30,
    kSet = 0x31,
};

struct Element {
    std::uint8_t identifier = 0; // first identifier octet
    std::uint32_t number = 0;    // tag number
    std::span<const std::uint8_t> content;
    std::span<const std::uint8_t> whole;

    bool constructed() const { return (identifier & 0x20) != 0; }
    bool universal() const { return (identifier & 0xC0) == 0; }
};

// One element in DER: a minimal identifier and a definite, minimal length.
int32_t readElement(qel::ByteCursor &c, Element &e)
{
    const std::uint8_t *start = c.current();
    const std::size_t before = c.remaining();
    if (!c.u8(e.identifier))
        return ASN1Error_Truncated;
    e.number = e.identifier & 0x1Fu;
    if (e.number == 0x1F) {
        e.number = 0;
        std::uint8_t o = 0;
        for (int i = 0;; ++i) {
            if (i == 4 || !c.u8(o))
                return ASN1Error_BadTag;
            if (i == 0 && o == 0x80)
                return ASN1Error_BadTag;
            e.number = (e.number << 7) | (o & 0x7Fu);
            if ((o & 0x80) == 0)
                break;
        }
        if (e.number < 0x1F)
            return ASN1Error_BadTag;
    }
    std::uint8_t first = 0;
    if (!c.u8(first))
        return ASN1Error_Truncated;
    std::uint64_t n = first;
    if (first >= 0x80) {
        const std::size_t octets = first & 0x7Fu;
        if (octets == 0 || octets > 8)
            return ASN1Error_BadLength; // indefinite, or beyond any buffer
        std::uint8_t lead = 0;
        if (!c.peekU8(lead) || !c.beN(n, octets))
            return ASN1Error_Truncated;
        if (lead == 0 || n < 0x80)
            return ASN1Error_BadLength; // a longer form than needed
    }
    std::span<const std::uint8_t> content;
    if (n > c.remaining() || !c.bytes(static_cast<std::size_t>(n), content))
        return ASN1Error_Truncated;
    e.content = content;
    e.whole = std::span<const std::uint8_t>(start, before - c.remaining());
    return 0;
}

bool digits(std::span<const std::uint8_t> text, std::size_t at, std::size_t count, int &out)
{
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ naming a real second.
bool validTime(std::span<const std::uint8_t> text, bool generalized)
{
    const std::size_t yearDigits = generalized ? 4 : 2;
    if (text.size() != yearDigits + 11 || text.back() != 'Z')
        return false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, yearDigits, year) || !digits(text, yearDigits, 2, month) ||
        !digits(text, yearDigits + 2, 2, day) || !digits(text, yearDigits + 4, 2, hour) ||
        !digits(text, yearDigits + 6, 2, minute) || !digits(text, yearDigits + 8, 2, second))
        return false;
    if (!generalized)
        year += year < 50 ? 2000 : 1900;
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59)
        return false;
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day >= 1 && day <= last;
}

// An INTEGER's or ENUMERATED's content octets: present and in their
// shortest form.
int32_t checkInteger(std::span<const std::uint8_t> v)
{
    if (v.empty())
        return ASN1Error_LengthMismatch;
    if (v.size() > 1 && ((v[0] == 0x00 && (v[1] & 0x80) == 0) || (v[0] == 0xFF && (v[1] & 0x80) != 0)))
        return ASN1Error_General; // not in its shortest form
    return 0;
}

int32_t checkPrimitive(const Element &e)
{
    const auto &v = e.content;
    switch (e.identifier) {
    case kBoolean:
        return v.size() == 1 && (v[0] == 0x00 || v[0] == 0xFF) ? 0 : ASN1Error_BadBoolean;
    case kInteger:
    case kEnumerated: return checkInteger(v);
    case kNull:
        return v.empty() ? 0 : ASN1Error_BadNull;
    case kOID:
    case kRelativeOID: {
        // At least one arc, the last one ended.
        if (v.empty() || (v.back() & 0x80) != 0)
            return ASN1Error_General;
        bool startOfArc = true;
        for (std::uint8_t o : v) {
            if (startOfArc && o == 0x80)
                return ASN1Error_General; // a padded arc
            startOfArc = (o & 0x80) == 0;
        }
        return 0;
    }
    case kBitString:
        if (v.empty() || v[0] > 7 || (v.size() == 1 && v[0] != 0))
            return ASN1Error_BadBitString;
        if (v.size() > 1 && (v.back() & ((1u << v[0]) - 1)) != 0)
            return ASN1Error_BadBitString; // unused bits that are not zero
        return 0;
    case kUTCTime:
    case kGeneralizedTime:
        return validTime(v, e.identifier == kGeneralizedTime) ? 0 : ASN1Error_General;
    case kSequence & 0x1F:
    case kSet & 0x1F:
        return ASN1Error_BadTag; // SEQUENCE and SET are constructed
    default:
        return 0;
    }
}

// X.690 11.6: the encodings of a SET OF in ascending order, the shorter
// of two compared as if padded with zero octets at its end.
int compareEncodings(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// The DER rules of one element and everything inside it. OCTET STRING
// contents (extension values) are checked where their fields are known.
int32_t checkTree(const Element &e, int depth)
{
    if (depth > kMaxDepth)
        return ASN1Error_NestingTooDeep;
    if (!e.constructed())
        return e.universal() ? checkPrimitive(e) : 0;
    // Strings, times and the other primitive types never come constructed
    // in DER; of the universal types only SEQUENCE and SET do.
    if (e.universal() && e.number != 16 && e.number != 17)
        return ASN1Error_BadTag;
    // Every universal SET of these objects is a SET OF (the attributes of
    // an RDN, an attribute's values).
    const bool setOf = e.identifier == kSet;
    std::span<const std::uint8_t> previous;
    qel::ByteCursor c(e.content);
    while (!c.empty()) {
        Element child;
        if (int32_t s = readElement(c, child); s != 0)
            return s;
        if (int32_t s = checkTree(child, depth + 1); s != 0)
            return s;
        if (setOf && !previous.empty() && compareEncodings(previous, child.whole) > 0)
            return ASN1Error_General; // not in the order DER sorts a SET OF
        previous = child.whole;
    }
    return 0;
}

// The children of a constructed element, read and checked.
int32_t children(const Element &e, std::vector<Element> &out)
{
    out.clear();
    if (!e.constructed())
        return ASN1Error_BadTag;
    qel::ByteCursor c(e.content);
    while (!c.empty()) {
        Element child;
        if (int32_t s = readElement(c, child); s != 0)
            return s;
        out.push_back(child);
    }
    return 0;
}

// The one element of the whole input, DER throughout, with nothing after it.
int32_t whole(const std::uint8_t *der, std::uint64_t length, Element &top)
{
    if (der == nullptr || length == 0)
        return ASN1Error_NullInput;
    qel::ByteCursor c(der, static_cast<std::size_t>(length));
    if (int32_t s = readElement(c, top); s != 0)
        return s;
    if (!c.empty())
        return ASN1Error_Unparsed;
    if (top.identifier != kSequence)
        return ASN1Error_BadTag;
    return checkTree(top, 0);
}

// The small value of a minimal INTEGER; false for one above 255 or negative.
bool smallInteger(const Element &e, int &out)
{
    if (e.identifier != kInteger || e.content.empty() || e.content.size() > 2 || (e.content[0] & 0x80) != 0)
        return false;
    out = e.content.size() == 2 ? e.content[1] : e.content[0];
    return e.content.size() == 1 || e.content[0] == 0;
}

// signed ::= SEQUENCE { body SEQUENCE, AlgorithmIdentifier, BIT STRING }
int32_t signedParts(const Element &top, Element &body)
{
    std::vector<Element> parts;
    if (int32_t s = children(top, parts); s != 0)
        return s;
    if (parts.size() != 3 || parts[0].identifier != kSequence || parts[1].identifier != kSequence ||
        parts[2].identifier != kBitString)
        return ASN1Error_BadTag;
    body = parts[0];
    return 0;
}

// An INTEGER (0..MAX) of an extension, universal or implicitly tagged: in
// its shortest form and not negative.
int32_t checkCount(const Element &e)
{
    if (int32_t s = checkInteger(e.content); s != 0)
        return s;
    return (e.content[0] & 0x80) != 0 ? ASN1Error_NegativeCount : 0;
}

template <std::size_t N>
bool isOID(std::span<const std::uint8_t> oid, const std::uint8_t (&want)[N])
{
    return oid.size() == N && std::memcmp(oid.data(), want, N) == 0;
}

// The counts RFC 5280 bounds below by 0: basicConstraints' pathLenConstraint,
// policyConstraints' SkipCerts ([0] and [1] IMPLICIT) and inhibitAnyPolicy.
// What the value holds otherwise is its decoder's to judge.
int32_t checkCounts(std::span<const std::uint8_t> oid, const Element &value)
{
    constexpr std::uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};
    constexpr std::uint8_t kPolicyConstraints[] = {0x55, 0x1D, 0x24};
    constexpr std::uint8_t kInhibitAnyPolicy[] = {0x55, 0x1D, 0x36};
    if (isOID(oid, kInhibitAnyPolicy))
        return value.identifier == kInteger ? checkCount(value) : 0;
    const bool basic = isOID(oid, kBasicConstraints), policy = isOID(oid, kPolicyConstraints);
    if ((!basic && !policy) || value.identifier != kSequence)
        return 0;
    std::vector<Element> fields;
    if (int32_t s = children(value, fields); s != 0)
        return s;
    for (const Element &f : fields) {
        const bool count = basic ? f.identifier == kInteger : f.identifier == 0x80 || f.identifier == 0x81;
        if (count)
            if (int32_t s = checkCount(f); s != 0)
                return s;
    }
    return 0;
}

// An extension's value is the DER of one ASN.1 value (RFC 5280 section
// 4.1), checked by the rules of everything else here.
int32_t checkExtensionValue(std::span<const std::uint8_t> oid, std::span<const std::uint8_t> value)
{
    qel::ByteCursor c(value);
    Element v;
    if (int32_t s = readElement(c, v); s != 0)
        return s;
    if (!c.empty())
        return ASN1Error_Unparsed;
    if (int32_t s = checkTree(v, 1); s != 0)
        return s;
    return checkCounts(oid, v);
}

// The lists checkExtensions fills, kept by a caller that checks many
// (a CRL's entries) so that each check takes no memory of its own.
struct ExtensionScratch {
    std::vector<Element> items, fields;
    std::vector<std::span<const std::uint8_t>> ids;
};

// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension, no extnID twice.
int32_t checkExtensions(const Element &list, ExtensionScratch &scratch)
{
    std::vector<Element> &items = scratch.items;
    if (list.identifier != kSequence)
        return ASN1Error_BadTag;
    if (int32_t s = children(list, items); s != 0)
        return s;
    if (items.empty())
        return ASN1Error_General;
    std::vector<std::span<const std::uint8_t>> &ids = scratch.ids;
    ids.clear();
    for (const Element &item : items) {
        std::vector<Element> &fields = scratch.fields;
        if (item.identifier != kSequence)
            return ASN1Error_BadTag;
        if (int32_t s = children(item, fields); s != 0)
            return s;
        const bool hasCritical = fields.size() == 3;
        if ((fields.size() != 2 && !hasCritical) || fields[0].identifier != kOID ||
            (hasCritical && fields[1].identifier != kBoolean) || fields.back().identifier != kOctetString)
            return ASN1Error_BadTag;
        for (const auto &id : ids)
            if (id.size() == fields[0].content.size() &&
                std::memcmp(id.data(), fields[0].content.data(), id.size()) == 0)
                return ASN1Error_DuplicateSetElement;
        ids.push_back(fields[0].content);
        if (int32_t s = checkExtensionValue(fields[0].content, fields.back().content); s != 0)
            return s;
    }
    return 0;
}

// The fields of the signed body of a whole DER object: a certificate's
// TBSCertificate, a CRL's TBSCertList or a request's CertificationRequestInfo.
int32_t signedFields(const std::uint8_t *der, std::uint64_t length, std::vector<Element> &fields)
{
    Element top, body;
    if (int32_t s = whole(der, length, top); s != 0)
        return s;
    if (int32_t s = signedParts(top, body); s != 0)
        return s;
    return children(body, fields);
}

bool isTime(const Element &e) { return e.identifier == kUTCTime || e.identifier == kGeneralizedTime; }

// [n] EXPLICIT Extensions: the tag holds the one list.
int32_t checkTaggedExtensions(const Element &tagged)
{
    std::vector<Element> inner;
    if (int32_t s = children(tagged, inner); s != 0)
        return s;
    if (inner.size() != 1)
        return ASN1Error_BadTag;
    ExtensionScratch scratch;
    return checkExtensions(inner[0], scratch);
}

} // namespace

extern "C" {

int32_t asn1DERProfileCertificate(const uint8_t *der, uint64_t length)
{
    return guarded([&]() -> int32_t {
        std::vector<Element> f;
        if (int32_t s = signedFields(der, length, f); s != 0)
            return s;
        std::size_t i = 0;
        int version = 0;
        if (!f.empty() && f[0].identifier == 0xA0) {
            std::vector<Element> inner;
            if (int32_t s = children(f[0], inner); s != 0)
                return s;
            if (inner.size() != 1 || !smallInteger(inner[0], version) || version > 2)
                return ASN1Error_General; // only v1, v2 and v3 exist
            ++i;
        }
        // serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo
        if (f.size() < i + 6 || f[i].identifier != kInteger || f[i + 1].identifier != kSequence ||
            f[i + 2].identifier != kSequence || f[i + 3].identifier != kSequence ||
            f[i + 4].identifier != kSequence || f[i + 5].identifier != kSequence)
            return ASN1Error_BadTag;
        std::vector<Element> validity;
        if (int32_t s = children(f[i + 3], validity); s != 0)
            return s;
        if (validity.size() != 2 || !isTime(validity[0]) || !isTime(validity[1]))
            return ASN1Error_BadTag;
        i += 6;
        // [1] issuerUniqueID, [2] subjectUniqueID and [3] extensions, in that
        // order, each only in the version that introduced it (v2 for the
        // unique identifiers, v3 for extensions), as RFC 5280 requires and
        // OpenSSL's strict checking refuses otherwise.
        std::uint8_t last = 0;
        for (; i < f.size(); ++i) {
            const std::uint8_t id = f[i].identifier;
            if (id <= last)
                return ASN1Error_BadTag;
            last = id;
            if ((id == 0x81 || id == 0x82) && version < 1)
                return ASN1Error_General;
            if (id == 0x81 || id == 0x82)
                continue;
            if (id == 0xA3 && version < 2)
                return ASN1Error_General;
            if (id != 0xA3)
                return ASN1Error_BadTag;
            if (int32_t s = checkTaggedExtensions(f[i]); s != 0)
                return s;
        }
        return 0;
    });
}

int32_t asn1DERProfileCertificateList(const uint8_t *der, uint64_t length)
{
    return guarded([&]() -> int32_t {
        std::vector<Element> f;
        if (int32_t s = signedFields(der, length, f); s != 0)
            return s;
        std::size_t i = 0;
        int version = 0;
        if (!f.empty() && f[0].identifier == kInteger) {
            if (!smallInteger(f[0], version) || version != 1)
                return ASN1Error_General; // the one version a CRL may name is v2
            ++i;
        }
        // signature, issuer, thisUpdate
        if (f.size() < i + 3 || f[i].identifier != kSequence || f[i + 1].identifier != kSequence || !isTime(f[i + 2]))
            return ASN1Error_BadTag;
        i += 3;
        if (i < f.size() && isTime(f[i]))
            ++i;
        if (i < f.size() && f[i].identifier == kSequence) {
            // A CRL may list hundreds of thousands of entries: each is read
            // in its turn, its fields into lists that every entry reuses.
            // Their framing was read whole above, so reading them one at a
            // time finds no error that reading them all first would.
            std::vector<Element> e;
            ExtensionScratch scratch;
            qel::ByteCursor entries(f[i].content);
            while (!entries.empty()) {
                Element entry;
                if (int32_t s = readElement(entries, entry); s != 0)
                    return s;
                if (entry.identifier != kSequence)
                    return ASN1Error_BadTag;
                if (int32_t s = children(entry, e); s != 0)
                    return s;
                if (e.size() < 2 || e.size() > 3 || e[0].identifier != kInteger || !isTime(e[1]))
                    return ASN1Error_BadTag;
                if (e.size() == 3) {
                    if (int32_t s = checkExtensions(e[2], scratch); s != 0)
                        return s;
                }
            }
            ++i;
        }
        if (i < f.size() && f[i].identifier == 0xA0) {
            if (int32_t s = checkTaggedExtensions(f[i]); s != 0)
                return s;
            ++i;
        }
        return i == f.size() ? 0 : ASN1Error_BadTag;
    });
}

int32_t asn1DERProfileCertificationRequest(const uint8_t *der, uint64_t length)
{
    return guarded([&]() -> int32_t {
        std::vector<Element> f;
        if (int32_t s = signedFields(der, length, f); s != 0)
            return s;
        int version = -1;
        // version, subject, subjectPKInfo, [0] attributes
        if (f.size() != 4 || !smallInteger(f[0], version) || f[1].identifier != kSequence ||
            f[2].identifier != kSequence || f[3].identifier != 0xA0)
            return ASN1Error_BadTag;
        return version == 0 ? 0 : ASN1Error_General;
    });
}

} // extern "C"
