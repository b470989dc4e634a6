// Distinguished-name matching (RFC 5280 section 7.1). Values are compared
// character by character as they are read, so a comparison allocates
// nothing and cannot fail for want of memory.
#include "qelX509NameEqualInternal.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "qelDERElementInternal.h"
#include "qelHelpers.h"

namespace {

// How the content octets of a string type carry characters.
enum class Charset : std::uint8_t { None, Ascii, Latin1, Utf8, Ucs2, Ucs4 };

Charset charsetOf(std::uint8_t identifier)
{
    switch (identifier) {
    case 0x0C: return Charset::Utf8;   // UTF8String
    case 0x13:                         // PrintableString
    case 0x16:                         // IA5String
    case 0x1A: return Charset::Ascii;  // VisibleString
    case 0x14: return Charset::Latin1; // TeletexString, read as OpenSSL and browsers read it
    case 0x1E: return Charset::Ucs2;   // BMPString
    case 0x1C: return Charset::Ucs4;   // UniversalString
    default: return Charset::None;
    }
}

// White space that RFC 4518 maps to SPACE before insignificant spaces go.
bool isSpace(char32_t c)
{
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Simple case folding (Unicode's CaseFolding, statuses C and S) of the
// letters of Latin-1, Latin Extended-A, modern Greek and Cyrillic; every
// other character stands for itself.
char32_t fold(char32_t c)
{
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    if (c == 0xB5)
        return 0x3BC; // MICRO SIGN folds to GREEK SMALL LETTER MU
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 0x20;
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149)
            return c; // dotted and dotless I, kra and n preceded by apostrophe have no simple fold
        if (c == 0x178)
            return 0xFF;
        if (c == 0x17F)
            return 's';
        const bool evenUpper = c <= 0x137 || (c >= 0x14A && c <= 0x177);
        return (c % 2 == 0) == evenUpper ? c + 1 : c;
    }
    if (c >= 0x386 && c <= 0x3AB) {
        if (c == 0x386)
            return 0x3AC;
        if (c >= 0x388 && c <= 0x38A)
            return c + 37;
        if (c == 0x38C)
            return 0x3CC;
        if (c == 0x38E || c == 0x38F)
            return c + 63;
        if (c >= 0x391 && c != 0x3A2)
            return c + 0x20;
        return c;
    }
    if (c == 0x3C2)
        return 0x3C3; // final sigma
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    if (c >= 0x410 && c <= 0x42F)
        return c + 0x20;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
        return c % 2 == 0 ? c + 1 : c;
    if (c == 0x4C0)
        return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE)
        return c % 2 == 1 ? c + 1 : c;
    if (c >= 0xFF21 && c <= 0xFF3A)
        return c + 0x20; // fullwidth capitals
    return c;
}

// The characters of one string value, decoded as its type encodes them.
class StringChars {
public:
    StringChars(Charset charset, std::span<const std::uint8_t> content) : charset_(charset), in_(content) {}

    // The next character; false at the end or when the content does not
    // decode (bad() tells which).
    bool next(char32_t &out)
    {
        if (bad_ || in_.empty())
            return false;
        switch (charset_) {
        case Charset::Ascii:
        case Charset::Latin1: {
            std::uint8_t o = 0;
            static_cast<void>(in_.u8(o));
            if (charset_ == Charset::Ascii && o >= 0x80)
                return fail();
            out = o;
            return true;
        }
        case Charset::Ucs2: {
            std::uint16_t u = 0;
            if (!in_.be16(u) || (u >= 0xD800 && u <= 0xDFFF))
                return fail();
            out = u;
            return true;
        }
        case Charset::Ucs4: {
            std::uint32_t u = 0;
            if (!in_.be32(u) || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
                return fail();
            out = u;
            return true;
        }
        case Charset::Utf8: return utf8(out);
        default: return fail();
        }
    }
    bool bad() const { return bad_; }

private:
    bool fail()
    {
        bad_ = true;
        return false;
    }

    // One UTF-8 sequence in its shortest form, no surrogate, at most U+10FFFF.
    bool utf8(char32_t &out)
    {
        std::uint8_t lead = 0;
        static_cast<void>(in_.u8(lead));
        int more = 0;
        char32_t c = 0, least = 0;
        if (lead < 0x80) {
            out = lead;
            return true;
        }
        if ((lead & 0xE0) == 0xC0) {
            more = 1, c = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2, c = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3, c = lead & 0x07, least = 0x10000;
        } else {
            return fail();
        }
        for (int i = 0; i < more; ++i) {
            std::uint8_t o = 0;
            if (!in_.u8(o) || (o & 0xC0) != 0x80)
                return fail();
            c = (c << 6) | (o & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return fail();
        out = c;
        return true;
    }

    Charset charset_;
    qel::ByteCursor in_;
    bool bad_ = false;
};

// The characters of one string value as they compare: folded, without
// leading or trailing white space, each inner run of it one space.
class CanonicalText {
public:
    CanonicalText(Charset charset, std::span<const std::uint8_t> content) : chars_(charset, content) {}

    bool next(char32_t &out)
    {
        if (held_) {
            held_ = false;
            out = heldChar_;
            return true;
        }
        char32_t c = 0;
        bool pendingSpace = false;
        while (chars_.next(c)) {
            c = fold(c);
            if (isSpace(c)) {
                pendingSpace = started_;
                continue;
            }
            started_ = true;
            if (pendingSpace) {
                held_ = true;
                heldChar_ = c;
                out = U' ';
            } else {
                out = c;
            }
            return true;
        }
        return false;
    }
    bool bad() const { return chars_.bad(); }

private:
    StringChars chars_;
    bool started_ = false, held_ = false;
    char32_t heldChar_ = 0;
};

// A whole encoded string value: its character set and content octets.
bool stringValue(std::span<const std::uint8_t> encoding, Charset &charset, std::span<const std::uint8_t> &content)
{
    qel::ByteCursor in(encoding);
    qel::DERElement e;
    if (!qel::readDERElement(in, qel::kDERRulesMinimal, e) || !in.empty())
        return false;
    charset = charsetOf(e.identifier);
    content = e.contents;
    return charset != Charset::None;
}

bool sameOctets(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

template <typename AVA>
bool avaEqual(const AVA *x, const AVA *y)
{
    if (x == nullptr || y == nullptr)
        return false;
    return sameOctets({x->type.data, static_cast<std::size_t>(x->type.length)},
                      {y->type.data, static_cast<std::size_t>(y->type.length)}) &&
           qel::x509::attributeValuesEqual({x->value.data, static_cast<std::size_t>(x->value.length)},
                                           {y->value.data, static_cast<std::size_t>(y->value.length)});
}

// Two RDNs hold the same attributes in any order: as attribute equality is
// an equivalence, every attribute occurs as often on either side.
template <typename RDN>
bool rdnEqual(const RDN *x, const RDN *y)
{
    if (x == nullptr || y == nullptr || x->count != y->count)
        return false;
    for (std::int64_t i = 0; i < x->count; ++i) {
        std::int64_t here = 0, there = 0;
        for (std::int64_t j = 0; j < x->count; ++j) {
            here += avaEqual(x->elements[i], x->elements[j]) ? 1 : 0;
            there += avaEqual(x->elements[i], y->elements[j]) ? 1 : 0;
        }
        if (here != there)
            return false;
    }
    return true;
}

template <typename Seq>
const Seq *sequenceOf(const void *alternative)
{
    return static_cast<const Seq *>(alternative);
}

template <typename Seq>
bool leadingEqual(const Seq *x, const Seq *y, std::int64_t count)
{
    for (std::int64_t r = 0; r < count; ++r)
        if (!rdnEqual(x->elements[r], y->elements[r]))
            return false;
    return true;
}

template <typename Seq, typename Name>
bool namesEqual(const Name *a, const Name *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    const Seq *x = sequenceOf<Seq>(a->alternative), *y = sequenceOf<Seq>(b->alternative);
    const std::int64_t n = x != nullptr ? x->count : 0, m = y != nullptr ? y->count : 0;
    return n == m && (n == 0 || leadingEqual(x, y, n));
}

// Mixes a 64-bit value (splitmix64's finaliser): keys that differ in one
// bit differ in about half after it.
std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint64_t octetsKey(std::span<const std::uint8_t> octets, std::uint64_t seed)
{
    std::uint64_t h = mix(seed ^ octets.size());
    for (const std::uint8_t o : octets)
        h = mix(h ^ o);
    return h;
}

// An RDN's key does not depend on the order of its attributes: the sum of
// theirs, each mixed with its type.
template <typename RDN>
std::uint64_t rdnKey(const RDN *rdn)
{
    std::uint64_t sum = 0;
    for (std::int64_t i = 0; rdn != nullptr && i < rdn->count; ++i) {
        const auto *ava = rdn->elements[i];
        if (ava == nullptr)
            continue;
        const std::uint64_t type = octetsKey({ava->type.data, static_cast<std::size_t>(ava->type.length)}, 0x7479);
        sum += mix(type ^ mix(qel::x509::attributeValueKey(
                              {ava->value.data, static_cast<std::size_t>(ava->value.length)})));
    }
    return mix(sum ^ static_cast<std::uint64_t>(rdn != nullptr ? rdn->count : 0));
}

template <typename Seq, typename Name>
std::uint64_t nameKey(const Name *name)
{
    const Seq *x = name != nullptr ? sequenceOf<Seq>(name->alternative) : nullptr;
    const std::int64_t n = x != nullptr ? x->count : 0;
    std::uint64_t h = mix(0x6E616D65ull ^ static_cast<std::uint64_t>(n));
    for (std::int64_t r = 0; r < n; ++r)
        h = mix(h ^ rdnKey(x->elements[r]));
    return h;
}

} // namespace

std::uint64_t qelX509NameKey(const ASN1_Name *name) noexcept
{
    return nameKey<ASN1_RDNSequence>(name);
}

std::uint64_t qelX509NameKey(const ASN1Key_Name *name) noexcept
{
    return nameKey<ASN1Key_RDNSequence>(name);
}

bool qelX509NameEqual(const ASN1_Name *name, const ASN1_Name *otherName) noexcept
{
    return namesEqual<ASN1_RDNSequence>(name, otherName);
}

bool qelX509NameEqual(const ASN1Key_Name *name, const ASN1Key_Name *otherName) noexcept
{
    return namesEqual<ASN1Key_RDNSequence>(name, otherName);
}

namespace qel::x509 {

bool attributeValuesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept
{
    if (sameOctets(a, b))
        return true;
    Charset ca = Charset::None, cb = Charset::None;
    std::span<const std::uint8_t> x, y;
    if (!stringValue(a, ca, x) || !stringValue(b, cb, y))
        return false;
    CanonicalText s(ca, x), t(cb, y);
    for (;;) {
        char32_t c = 0, d = 0;
        const bool more = s.next(c), moreOther = t.next(d);
        if (!more || !moreOther)
            return more == moreOther && !s.bad() && !t.bad();
        if (c != d)
            return false;
    }
}

std::uint64_t attributeValueKey(std::span<const std::uint8_t> value) noexcept
{
    // A string value that decodes is keyed by its characters as they
    // compare; any other by its octets, which alone make it equal.
    Charset charset = Charset::None;
    std::span<const std::uint8_t> content;
    if (stringValue(value, charset, content)) {
        CanonicalText text(charset, content);
        std::uint64_t h = mix(0x73747200ull);
        for (char32_t c = 0; text.next(c);)
            h = mix(h ^ static_cast<std::uint64_t>(c));
        if (!text.bad())
            return h;
    }
    return octetsKey(value, 0x6F6374);
}

bool nameWithin(const ASN1_Name *name, const ASN1_Name *subtree) noexcept
{
    if (name == nullptr || subtree == nullptr)
        return false;
    const auto *x = sequenceOf<ASN1_RDNSequence>(name->alternative);
    const auto *y = sequenceOf<ASN1_RDNSequence>(subtree->alternative);
    const std::int64_t n = x != nullptr ? x->count : 0, m = y != nullptr ? y->count : 0;
    return n >= m && (m == 0 || leadingEqual(x, y, m));
}

bool hostNameOf(std::span<const std::uint8_t> encoding, std::string &out)
{
    out.clear();
    Charset charset = Charset::None;
    std::span<const std::uint8_t> content;
    if (!stringValue(encoding, charset, content))
        return false;
    StringChars chars(charset, content);
    for (char32_t c = 0; chars.next(c);) {
        if (c >= 0x80 || out.size() > 253)
            return false;
        out.push_back(static_cast<char>(c));
    }
    if (chars.bad() || out.empty() || out.size() > 253)
        return false;
    // Labels of letters, digits, hyphens and underscores, no hyphen at either
    // end of one; at least two of them; a wildcard only as the whole first.
    std::size_t labels = 0, start = 0;
    for (std::size_t dot = 0; start <= out.size(); start = dot + 1, ++labels) {
        dot = std::min(out.find('.', start), out.size());
        const std::string_view label(out.data() + start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        if (label == "*" && start == 0)
            continue;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                return false;
    }
    return labels >= 2;
}

} // namespace qel::x509
