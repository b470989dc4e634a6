// The interpreter behind every generated type: one decoder, one sizer, one
// encoder and one release routine that walk a type's descriptor. Records
// are the real C structs of the schema headers; descriptors give each
// member's offset, type, tag code and presence.
#include <algorithm>
#include <cstring>

#include "asn1EngineInternal.h"
#include "asn1RuntimeDetail.h"
#include "asn1RuntimeInternal.h"

namespace qel::asn1 {

using namespace detail;

// Defines one constant descriptor named desc followed by NAME, stringised NAME included, with
// Kind::Primitive, the given Prim, codes, check and the record type's size.
#define ASN1_PRIM_DESC(NAME, PRIM, CODE, SEG, CHECK, EXACT, RECORD)                                       \
    const TypeDesc desc##NAME = {#NAME, Kind::Primitive, Prim::PRIM, CODE, SEG, Check::CHECK, EXACT, false, \
                                 sizeof(RECORD), nullptr, 0, nullptr, 0};
// CODE is the universal tag number of each type, for example 4 for OCTET STRING and 2 for INTEGER.
// Every string and time type shares the ASN1_OctetString record. NumericString and PrintableString
// are the only ones with a character check. Any has no fixed tag and uses ASN1_TAG_ANY.
ASN1_PRIM_DESC(OctetString, OctetLike, 4, 0x04, None, false, ASN1_OctetString)
ASN1_PRIM_DESC(UTF8String, OctetLike, 12, 0x04, None, false, ASN1_OctetString)
ASN1_PRIM_DESC(UniversalString, OctetLike, 28, 0x04, None, false, ASN1_OctetString)
ASN1_PRIM_DESC(BMPString, OctetLike, 30, 0x04, None, false, ASN1_OctetString)
ASN1_PRIM_DESC(VisibleString, OctetLike, 26, 0x1A, None, false, ASN1_OctetString)
ASN1_PRIM_DESC(T61String, OctetLike, 20, 0x14, None, false, ASN1_OctetString)
ASN1_PRIM_DESC(IA5String, OctetLike, 22, 0x16, None, false, ASN1_OctetString)
ASN1_PRIM_DESC(NumericString, OctetLike, 18, 0x12, Numeric, false, ASN1_OctetString)
ASN1_PRIM_DESC(PrintableString, OctetLike, 19, 0x13, Printable, false, ASN1_OctetString)
ASN1_PRIM_DESC(UTCTime, OctetLike, 23, 0x17, None, false, ASN1_OctetString)
ASN1_PRIM_DESC(GeneralizedTime, OctetLike, 24, 0x18, None, false, ASN1_OctetString)
ASN1_PRIM_DESC(Integer, Integer, 2, 0x02, None, true, ASN1_Integer)
ASN1_PRIM_DESC(ObjectIdentifier, ObjectIdentifier, 6, 0x06, None, true, ASN1_ObjectIdentifier)
ASN1_PRIM_DESC(BitString, BitString, 3, 0x03, None, false, ASN1_BitString)
ASN1_PRIM_DESC(Boolean, Boolean, 1, 0x01, None, true, ASN1_Boolean)
ASN1_PRIM_DESC(Null, Null, 5, 0x05, None, true, ASN1_Null)
ASN1_PRIM_DESC(Any, Any, ASN1_TAG_ANY, 0, None, false, ASN1_Any)
#undef ASN1_PRIM_DESC

namespace {

// True when a and b differ at most in bit 0x20, the constructed flag of an identifier octet; 0x30
// and 0x10 match, 0x30 and 0x31 do not.
constexpr bool masked(std::uint8_t a, std::uint8_t b)
{
    return ((a ^ b) & 0xDF) == 0;
}

// True when an end-of-contents pair 00 00 starts at offset c with both octets before end. c must
// not exceed end, or the unsigned subtraction wraps.
bool atEndOfContents(const std::uint8_t *in, std::uint64_t c, std::uint64_t end)
{
    return end - c >= 2 && in[c] == 0 && in[c + 1] == 0;
}

// The alternative whose listed octets hold id exactly (decoding, sizing,
// releasing), or whose octets match id up to the constructed bit (encoding).
const AltDesc *findAlt(const TypeDesc &t, std::uint8_t id, bool formFree)
{
    // Scans alternatives in table order and each one's select octets, so the first alternative
    // listing a matching octet wins.
    for (std::uint32_t i = 0; i < t.altCount; ++i) {
        const AltDesc &a = t.alts[i];
        for (std::uint8_t s = 0; s < a.selectCount; ++s)
            if (formFree ? masked(a.select[s], id) : a.select[s] == id)
                return &a;
    }
    // No alternative lists the octet; callers treat this as no choice made.
    return nullptr;
}

// Declared ahead because freeTree and freeRecordTree call each other for nested records.
void freeTree(const TypeDesc &t, ASN1Context *ctx, void *record, bool sensitive);

// Releases a separately allocated record: first everything it owns, then the block itself. A null
// record is a no-op, which lets absent optional members and empty list slots go through unchanged.
void freeRecordTree(const TypeDesc &t, ASN1Context *ctx, void *record, bool sensitive)
{
    if (record == nullptr)
        return;
    // Sensitivity is inherited, so once any enclosing type is sensitive every record and buffer
    // below it is wiped as well.
    sensitive = sensitive || t.sensitive;
    freeTree(t, ctx, record, sensitive);
    // The record's own t.size octets are wiped only after its children are gone, because freeTree
    // still reads the pointers held in it.
    if (sensitive)
        wipe(record, t.size);
    // The block goes back to the context's allocator whether or not it was wiped.
    releaseBlock(ctx, record);
}

// Releases what a record owns but keeps the record, resetting pointers and counts so it reads as
// empty and can be decoded into again.
void freeTree(const TypeDesc &t, ASN1Context *ctx, void *record, bool sensitive)
{
    sensitive = sensitive || t.sensitive;
    auto *base = static_cast<std::uint8_t *>(record);
    switch (t.kind) {
    case Kind::Primitive:
        switch (t.prim) {
        case Prim::BitString: {
            auto *b = static_cast<ASN1_BitString *>(record);
            // The bit string's length and data are viewed as an ASN1_OctetString so that
            // releaseBytes can free and, if needed, wipe them.
            ASN1_OctetString bytes{b->length, b->data};
            releaseBytes(ctx, &bytes, sensitive);
            b->data = nullptr;
            b->length = 0;
            b->unusedBits = 0;
            break;
        }
        // These records own no buffers, so nothing is released.
        case Prim::Boolean:
        case Prim::Null:
        case Prim::None:
            break;
        // Integer, ObjectIdentifier, the string and time types and Any all reach this branch and
        // are treated as an ASN1_OctetString.
        default:
            releaseBytes(ctx, static_cast<ASN1_OctetString *>(record), sensitive);
            break;
        }
        break;
    case Kind::Sequence:
        for (std::uint32_t i = 0; i < t.memberCount; ++i) {
            const MemberDesc &m = t.members[i];
            void *field = base + m.offset;
            // Optional members are stored as a pointer to their own record; mandatory ones are
            // embedded at m.offset and only their contents are released.
            if (m.flags & kOptional) {
                auto **slot = static_cast<void **>(field);
                freeRecordTree(*m.type, ctx, *slot, sensitive);
                *slot = nullptr;
            } else {
                freeTree(*m.type, ctx, field, sensitive);
            }
        }
        break;
    case Kind::SequenceOf:
    case Kind::SetOf: {
        auto *list = static_cast<ASN1_SequenceOf *>(record);
        // The element type of a list is always members[0], and each element is a separate record
        // in the elements array.
        for (std::int64_t i = 0; i < list->count; ++i)
            freeRecordTree(*t.members[0].type, ctx, list->elements[i], sensitive);
        // After the elements, the pointer array itself is released, and the list is left empty.
        releaseBlock(ctx, list->elements);
        list->elements = nullptr;
        list->count = 0;
        break;
    }
    case Kind::Choice: {
        auto *choice = static_cast<ASN1_Choice *>(record);
        // The stored identifier picks the alternative's descriptor by exact octet. Only when one
        // matches is the alternative released and the choice cleared.
        if (const AltDesc *alt = findAlt(t, choice->identifier, false); alt != nullptr) {
            freeRecordTree(*alt->type, ctx, choice->alternative, sensitive);
            choice->alternative = nullptr;
            choice->identifier = 0;
        }
        break;
    }
    }
}

// ---- decoding ---------------------------------------------------------------------

std::uint64_t unpackPrimitive(const TypeDesc &t, ASN1Context *ctx, void *record, const std::uint8_t *in,
                              std::uint64_t len, std::uint8_t tag, std::int32_t *err)
{
    // Bit strings, booleans, nulls and Any have their own readers. Every other primitive is read
    // as octets, with its segment tag and character check passed along.
    switch (t.prim) {
    case Prim::BitString:
        return unpackBits(ctx, static_cast<ASN1_BitString *>(record), in, len, tag, err);
    case Prim::Boolean:
        return unpackBoolean(ctx, static_cast<ASN1_Boolean *>(record), in, len, tag, err);
    case Prim::Null:
        return unpackNull(ctx, static_cast<ASN1_Null *>(record), in, len, tag, err);
    case Prim::Any:
        return unpackAny(ctx, static_cast<ASN1_Any *>(record), in, len, err);
    default:
        return unpackBytes(ctx, tag, t.segmentTag, t.check, static_cast<ASN1_OctetString *>(record), in, len, err);
    }
}

// Common head of the constructed decoders: argument checks, identifier and
// length. Returns false when the caller is to return (absent or failed).
bool constructedHead(ASN1Context *ctx, void *record, const std::uint8_t *in, std::uint64_t len, std::uint8_t tag,
                     std::int32_t *err, Header &h, std::uint64_t &end)
{
    // Shared by SEQUENCE, SEQUENCE OF and SET OF. It returns false both for absence and for
    // failure, and callers tell them apart by *err.
    if (!entryChecks(ctx, record, in, err, true))
        return false;
    // An empty input or another identifier, ignoring the constructed bit, means absent: false with
    // *err left as it was.
    if (len == 0 || !masked(in[0], tag))
        return false;
    // The right tag in primitive form cannot hold a constructed value, so it is a bad tag rather
    // than an absence.
    if ((in[0] & 0x20) == 0) {
        fail(err, ASN1Error_BadTag);
        return false;
    }
    if (std::int32_t rc = readHeader(in, len, h, true); rc != 0) {
        fail(err, rc);
        return false;
    }
    // end is an offset from in. For indefinite length it is the whole input, and the
    // end-of-contents is looked for inside it. For header 30 03 the size is 2, the length 3, and
    // end is 5.
    end = h.indefinite ? len : h.size + h.length;
    return true;
}

// The end of a constructed value: end-of-contents or nothing left over.
std::uint64_t constructedTail(const Header &h, const std::uint8_t *in, std::uint64_t c, std::uint64_t end,
                              std::int32_t *err)
{
    // Indefinite values must close with 00 00, which is consumed and counted in the returned
    // offset.
    if (h.indefinite) {
        if (end - c < 2) {
            fail(err, ASN1Error_Truncated);
            return c;
        }
        if (in[c] != 0 || in[c + 1] != 0) {
            fail(err, ASN1Error_BadTag);
            return c;
        }
        return c + 2;
    }
    // Definite values must be filled exactly by their members; leftover octets fail with Unparsed.
    if (c < end)
        fail(err, ASN1Error_Unparsed);
    return c;
}

// Decodes one member without its explicit wrapper and reports in present whether a value was
// found.
std::uint64_t decodeInner(const MemberDesc &m, ASN1Context *ctx, void *field, const std::uint8_t *p,
                          std::uint64_t avail, std::int32_t *err, bool &present)
{
    std::uint64_t n = 0;
    void *value = field;
    // An optional member first drops any record left from an earlier decode, then gets a fresh one
    // from unpackAlloc. When the member is absent the slot stays null.
    if (m.flags & kOptional) {
        auto **slot = static_cast<void **>(field);
        freeRecordTree(*m.type, ctx, *slot, false);
        *slot = nullptr;
        n = unpackAlloc(*m.type, ctx, slot, p, avail, m.code, err);
        value = *slot;
        present = value != nullptr;
    } else {
        // A mandatory member is decoded in place; it counts as present only if octets were
        // consumed.
        n = unpackContents(*m.type, ctx, field, p, avail, m.code, err);
        present = n != 0;
    }
    // Members marked kCount are INTEGER counts. A first content octet with its top bit set, such
    // as FF for minus one, makes the value negative and fails it.
    if (*err == 0 && present && (m.flags & kCount)) {
        const auto *v = static_cast<const ASN1_Integer *>(value);
        if (v->length != 0 && (v->data[0] & 0x80) != 0)
            fail(err, ASN1Error_NegativeCount);
    }
    return n;
}

// An explicitly tagged member must begin with exactly the wrapper octet; any other octet means
// absent with no error.
std::uint64_t decodeMember(const MemberDesc &m, ASN1Context *ctx, void *field, const std::uint8_t *p,
                           std::uint64_t avail, std::int32_t *err, bool &present)
{
    present = false;
    if (m.wrapper == 0)
        return decodeInner(m, ctx, field, p, avail, err, present);
    if (avail == 0 || p[0] != m.wrapper)
        return 0;
    Header w;
    if (std::int32_t rc = readHeader(p, avail, w, true); rc != 0) {
        fail(err, rc);
        return 0;
    }
    std::uint64_t pos = w.size;
    // An empty definite wrapper, such as A0 00, consumes its two octets but leaves present false.
    // A mandatory member then fails in unpackSequence.
    if (!w.indefinite && w.length == 0)
        return pos;
    // The inner value is confined to the wrapper's length, or to the rest of the input when the
    // wrapper has indefinite length.
    const std::uint64_t inner = w.indefinite ? avail - pos : w.length;
    const std::uint64_t n = decodeInner(m, ctx, field, p + pos, inner, err, present);
    pos += n;
    // The inner value's own failure stands (running out of memory is not
    // malformed input); the wrapper's checks judge a value that decoded.
    if (*err != 0)
        return pos;
    // An indefinite wrapper must be closed by its own 00 00 after the inner value.
    if (w.indefinite) {
        if (avail - pos < 2)
            fail(err, ASN1Error_Truncated);
        else if (p[pos] != 0 || p[pos + 1] != 0)
            fail(err, ASN1Error_BadTag);
        else
            pos += 2;
    } else if (n != w.length) {
        // A definite wrapper must be filled exactly by the inner value; an inner value that is
        // absent also lands here when the wrapper is not empty.
        fail(err, ASN1Error_LengthMismatch);
    }
    return pos;
}

// Decodes members in descriptor order, one pass, each from the offset where the previous one
// stopped.
std::uint64_t unpackSequence(const TypeDesc &t, ASN1Context *ctx, void *record, const std::uint8_t *in,
                             std::uint64_t len, std::uint8_t tag, std::int32_t *err)
{
    *err = 0;
    Header h;
    std::uint64_t end = 0;
    if (!constructedHead(ctx, record, in, len, tag, err, h, end))
        return 0;
    auto *base = static_cast<std::uint8_t *>(record);
    std::uint64_t c = h.size;
    for (std::uint32_t i = 0; i < t.memberCount; ++i) {
        const MemberDesc &m = t.members[i];
        // The end is reached either at end-of-contents, for indefinite length, or when the offset
        // equals end.
        const bool atEnd = h.indefinite ? atEndOfContents(in, c, end) : c == end;
        // A kTrailing member found at the end closes the sequence at once, consuming the 00 00
        // when there is one. Members after it are then not looked at.
        if ((m.flags & kTrailing) && atEnd)
            return h.indefinite ? c + 2 : c;
        bool present = false;
        // At the end nothing is decoded, so present stays false and the check below decides.
        if (!atEnd) {
            c += decodeMember(m, ctx, base + m.offset, in + c, end - c, err, present);
            // A member that read past end is reported as truncated, unless it already set its own
            // error.
            if (c > end && *err == 0)
                fail(err, ASN1Error_Truncated);
            if (*err != 0)
                return c;
        }
        // A mandatory member that is not there fails the value, so that no
        // reader finds an empty record where the type promises one.
        if (!present && (m.flags & (kOptional | kMayBeAbsent)) == 0) {
            // Neither optional nor allowed to be absent, yet not found.
            fail(err, ASN1Error_Unparsed);
            return c;
        }
    }
    return constructedTail(h, in, c, end, err);
}

// Decodes SEQUENCE OF and SET OF alike into an array of element records. DER order of SET OF
// elements is not checked here.
std::uint64_t unpackList(const TypeDesc &t, ASN1Context *ctx, void *record, const std::uint8_t *in,
                         std::uint64_t len, std::uint8_t tag, std::int32_t *err)
{
    *err = 0;
    Header h;
    std::uint64_t end = 0;
    if (!constructedHead(ctx, record, in, len, tag, err, h, end))
        return 0;
    const MemberDesc &element = t.members[0];
    auto *list = static_cast<ASN1_SequenceOf *>(record);
    std::uint64_t c = h.size;
    // capacity is local and starts at zero, so the first element always allocates an array.
    std::uint64_t capacity = 0;
    bool closed = false;
    while (c < end) {
        // For indefinite length the loop ends at 00 00, which is consumed here.
        if (h.indefinite && atEndOfContents(in, c, end)) {
            c += 2;
            closed = true;
            break;
        }
        // The array grows geometrically, so long lists cost linear time.
        if (static_cast<std::uint64_t>(list->count) == capacity) {
            // Capacities run 4, 8, 16 and so on.
            const std::uint64_t grown = capacity == 0 ? 4 : capacity * 2;
            void *array = list->elements;
            // realloc reports through array. On failure list->elements still points to the old
            // array, and the elements decoded so far stay owned by the list.
            if (ctx->allocator->realloc(ctx->allocator, &array, grown * sizeof(void *)) != 0 || array == nullptr) {
                fail(err, ASN1Error_OutOfMemory);
                return c;
            }
            list->elements = static_cast<void **>(array);
            capacity = grown;
        }
        // Each element is stored and counted before it is decoded, so a failed element is released
        // with the list.
        void *item = newRecord(*element.type, ctx);
        if (item == nullptr) {
            fail(err, ASN1Error_OutOfMemory);
            return c;
        }
        list->elements[list->count++] = item;
        const std::uint64_t n = unpackContents(*element.type, ctx, item, in + c, end - c, element.code, err);
        c += n;
        if (*err != 0)
            return c;
        // An element with another tag ends the loop. The octets left before end then make
        // constructedTail fail.
        if (n == 0)
            break;
    }
    // Once end-of-contents has been consumed, constructedTail must not look for it again.
    if (closed) {
        if (c > end)
            fail(err, ASN1Error_Truncated);
        return c;
    }
    if (c > end) {
        fail(err, ASN1Error_Truncated);
        return c;
    }
    return constructedTail(h, in, c, end, err);
}

// The choice's own identifier is not checked; the first octet alone selects the alternative.
std::uint64_t unpackChoice(const TypeDesc &t, ASN1Context *ctx, void *record, const std::uint8_t *in,
                           std::uint64_t len, std::int32_t *err)
{
    if (!entryChecks(ctx, record, in, err, true) || len == 0)
        return 0;
    auto *choice = static_cast<ASN1_Choice *>(record);
    // Alternatives are selected by exact octet here, so the primitive and constructed forms are
    // told apart.
    const AltDesc *alt = findAlt(t, in[0], false);
    if (alt == nullptr) {
        fail(err, ASN1Error_NoChoice);
        return 0;
    }
    // A previously decoded alternative is released under its own stored identifier before the new
    // one replaces it.
    if (choice->alternative != nullptr) {
        if (const AltDesc *old = findAlt(t, choice->identifier, false); old != nullptr)
            freeRecordTree(*old->type, ctx, choice->alternative, false);
        choice->alternative = nullptr;
    }
    choice->identifier = in[0];
    // An explicitly tagged alternative is a wrapper whose contents hold a value with the
    // alternative's own code.
    if (alt->explicitWrapper != 0) {
        Header w;
        if (std::int32_t rc = readHeader(in, len, w, true); rc != 0) {
            fail(err, rc);
            return 0;
        }
        // The inner value is bounded by the wrapper's length, or by the rest of the input when the
        // length is indefinite.
        const std::uint64_t inner = w.indefinite ? len - w.size : w.length;
        const std::uint64_t n =
            unpackAlloc(*alt->type, ctx, &choice->alternative, in + w.size, inner, alt->code, err);
        if (*err != 0)
            return 0;
        // A wrapper that holds no value of the alternative's type is refused
        // rather than leaving a chosen alternative without a record.
        if (choice->alternative == nullptr) {
            fail(err, w.indefinite ? ASN1Error_BadTag : ASN1Error_LengthMismatch);
            return 0;
        }
        std::uint64_t pos = w.size + n;
        if (w.indefinite) {
            if (len - pos < 2) {
                fail(err, ASN1Error_Truncated);
                return 0;
            }
            if (in[pos] != 0 || in[pos + 1] != 0) {
                fail(err, ASN1Error_BadTag);
                return 0;
            }
            pos += 2;
        } else if (n != w.length) {
            fail(err, ASN1Error_LengthMismatch);
            return 0;
        }
        return pos;
    }
    // Without a wrapper, the alternative is decoded from the same octets, starting at the
    // identifier just matched.
    void *value = newRecord(*alt->type, ctx);
    if (value == nullptr) {
        fail(err, ASN1Error_OutOfMemory);
        return 0;
    }
    choice->alternative = value;
    const std::uint64_t n = unpackContents(*alt->type, ctx, value, in, len, alt->code, err);
    // Consuming nothing without an error means the alternative's type did not accept the octets.
    if (*err == 0 && n == 0)
        fail(err, ASN1Error_BadTag);
    return n;
}

// ---- encoding (back to front, so every header follows its contents) -----------

struct Writer {
    // base is the buffer's first octet. pos starts past the end and moves toward base, so every
    // write lands in front of the previous one.
    std::uint8_t *base;
    std::uint8_t *pos;
    ASN1Context *ctx;
    std::int32_t *err;
    // Set by the first write that does not fit. Later writes are dropped, and packContents reports
    // the overflow.
    bool overflow = false;

    // Encoding stops after either an overflow or a recorded error.
    bool stopped() const { return overflow || *err != 0; }
    // The octets written since mark, which lies after pos because writing moves backward.
    std::uint64_t since(const std::uint8_t *mark) const { return static_cast<std::uint64_t>(mark - pos); }
    bool room(std::uint64_t n)
    {
        // The room left is pos minus base.
        if (static_cast<std::uint64_t>(pos - base) < n) {
            overflow = true;
            return false;
        }
        return true;
    }
    void put(const std::uint8_t *p, std::uint64_t n)
    {
        if (n == 0 || !room(n))
            return;
        // Contents are prepended: pos moves back by n and the octets are copied there.
        pos -= n;
        std::memcpy(pos, p, n);
    }
    void header(std::uint8_t id, std::uint64_t length)
    {
        // Lengths above 32 bits are refused before the header is built in the six-octet buffer.
        if (length > 0xFFFFFFFFu) {
            fail(err, ASN1Error_BadLength);
            return;
        }
        std::uint8_t h[6];
        put(h, asn1EncodeHeader(h, id, length));
    }
};

// Declared ahead because element and member writers recurse into it.
void writeNode(const TypeDesc &t, void *record, std::uint8_t tag, Writer &w);

void writePrimitive(const TypeDesc &t, void *record, std::uint8_t tag, Writer &w)
{
    switch (t.prim) {
    case Prim::Boolean: {
        // A true value is always written as FF and false as 00, the only forms DER allows.
        const std::uint8_t b[3] = {tag, 1, static_cast<std::uint8_t>(
                                               static_cast<ASN1_Boolean *>(record)->value != 0 ? 0xFF : 0x00)};
        w.put(b, 3);
        return;
    }
    case Prim::Null: {
        const std::uint8_t b[2] = {tag, 0};
        w.put(b, 2);
        return;
    }
    case Prim::Any: {
        auto *a = static_cast<ASN1_Any *>(record);
        // An empty Any writes nothing at all, not even a header.
        if (a->length == 0 || a->data == nullptr)
            return;
        w.put(a->data, a->length);
        // Any holds a complete encoding. When the caller supplies a tag, it replaces the first
        // copied octet, which re-tags the value implicitly.
        if (!w.overflow && tag != ASN1_TAG_ANY)
            w.pos[0] = tag;
        return;
    }
    case Prim::BitString: {
        auto *b = static_cast<ASN1_BitString *>(record);
        // Unused bits must be in 0 to 7; anything else is refused before any octet is written.
        if (b->unusedBits < 0 || b->unusedBits > 7) {
            fail(w.err, ASN1Error_BadBitString);
            return;
        }
        const std::uint64_t n = b->data != nullptr ? b->length : 0;
        w.put(b->data, n);
        if (w.overflow)
            return;
        // The padding bits are cleared in the written copy only. With 3 unused bits the last octet
        // is masked with F8.
        if (n != 0 && b->unusedBits != 0)
            w.pos[n - 1] &= static_cast<std::uint8_t>(0xFF << b->unusedBits);
        // An empty bit string always carries an unused count of 0, whatever the record says.
        const std::uint8_t unused = n == 0 ? 0 : static_cast<std::uint8_t>(b->unusedBits);
        w.put(&unused, 1);
        // The length counts the unused-bits octet plus the data octets.
        w.header(tag, n + 1);
        return;
    }
    default: {
        auto *s = static_cast<ASN1_OctetString *>(record);
        // An Integer's record goes through asn1NormalizeInteger before its octets are checked and
        // copied.
        if (t.prim == Prim::Integer)
            asn1NormalizeInteger(s);
        // The character check refuses, for example, a PrintableString holding a character outside
        // its set; the error stops the whole encoding.
        if (std::int32_t rc = checkCharacters(t.check, s); rc != 0) {
            fail(w.err, rc);
            return;
        }
        const std::uint64_t n = s->data != nullptr ? s->length : 0;
        w.put(s->data, n);
        w.header(tag, n);
        return;
    }
    }
}

// Elements are written last to first, so they lie in index order in the buffer. Null slots are
// skipped.
void writeElements(const TypeDesc &t, ASN1_SequenceOf *list, Writer &w)
{
    const MemberDesc &element = t.members[0];
    for (std::int64_t i = list->count - 1; i >= 0 && !w.stopped(); --i)
        if (list->elements[i] != nullptr)
            writeNode(*element.type, list->elements[i], element.code, w);
}

// SET OF in DER order: the elements are written in place, then put in the
// order of their encodings (the shorter one compared as if padded with zero
// octets). Equal elements are kept: X.690 allows them.
void writeSet(const TypeDesc &t, ASN1_SequenceOf *list, Writer &w)
{
    // One table slot per element, each pointing at that element's encoding in the output buffer.
    const MemberDesc &element = t.members[0];
    const auto count = static_cast<std::uint64_t>(list->count);
    auto *table = static_cast<ASN1_OctetString *>(allocBlock(w.ctx, count * sizeof(ASN1_OctetString)));
    if (table == nullptr) {
        fail(w.err, ASN1Error_OutOfMemory);
        return;
    }
    std::uint64_t used = 0;
    // Because writing goes backward, the encodings lie contiguously from the final w.pos, and the
    // table holds them in buffer order.
    for (std::int64_t i = list->count - 1; i >= 0 && !w.stopped(); --i) {
        if (list->elements[i] == nullptr)
            continue;
        std::uint8_t *mark = w.pos;
        writeNode(*element.type, list->elements[i], element.code, w);
        // Each slot gets the span from the new pos to the mark taken before that element.
        table[used++] = ASN1_OctetString{w.since(mark), w.pos};
    }
    // A set with fewer than two written elements needs no reordering.
    if (!w.stopped() && used > 1) {
        std::sort(table, table + used, [](const ASN1_OctetString &a, const ASN1_OctetString &b) {
            return asn1CompareEncodings(&a, &b) < 0;
        });
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < used; ++i)
            total += table[i].length;
        // The spans are reordered through a scratch copy because they overlap the region they are
        // written back to.
        auto *scratch = static_cast<std::uint8_t *>(allocBlock(w.ctx, total));
        if (scratch == nullptr) {
            fail(w.err, ASN1Error_OutOfMemory);
        } else {
            std::uint64_t at = 0;
            for (std::uint64_t i = 0; i < used; ++i) {
                std::memcpy(scratch + at, table[i].data, table[i].length);
                at += table[i].length;
            }
            // The sorted encodings overwrite the same region, which starts at w.pos and has the
            // same total length.
            std::memcpy(w.pos, scratch, total);
            releaseBlock(w.ctx, scratch);
        }
    }
    releaseBlock(w.ctx, table);
}

// Writes a record and its header in front of pos. start marks where this node's encoding ends,
// after its contents.
void writeNode(const TypeDesc &t, void *record, std::uint8_t tag, Writer &w)
{
    if (w.stopped())
        return;
    std::uint8_t *start = w.pos;
    switch (t.kind) {
    case Kind::Primitive:
        writePrimitive(t, record, tag, w);
        return;
    case Kind::Sequence: {
        auto *base = static_cast<std::uint8_t *>(record);
        // Members are written last to first so they come out in descriptor order; absent optional
        // members are skipped.
        for (std::uint32_t i = t.memberCount; i-- > 0 && !w.stopped();) {
            const MemberDesc &m = t.members[i];
            void *value = base + m.offset;
            if (m.flags & kOptional) {
                value = *static_cast<void **>(value);
                if (value == nullptr)
                    continue;
            }
            std::uint8_t *mark = w.pos;
            writeNode(*m.type, value, m.code, w);
            // An explicit wrapper header is put in front of the member's own encoding, with the
            // member's length.
            if (m.wrapper != 0 && !w.stopped())
                w.header(m.wrapper, w.since(mark));
        }
        break;
    }
    case Kind::SequenceOf:
        writeElements(t, static_cast<ASN1_SequenceOf *>(record), w);
        break;
    case Kind::SetOf: {
        auto *list = static_cast<ASN1_SequenceOf *>(record);
        if (list->count <= 1)
            writeElements(t, list, w);
        else
            writeSet(t, list, w);
        break;
    }
    case Kind::Choice: {
        auto *choice = static_cast<ASN1_Choice *>(record);
        // The identifier is matched with the constructed bit cleared, so a stored 30 finds an
        // alternative listed as 10.
        const AltDesc *alt = findAlt(t, static_cast<std::uint8_t>(choice->identifier & 0xDF), true);
        if (alt == nullptr || choice->alternative == nullptr) {
            fail(w.err, ASN1Error_NoChoice);
            return;
        }
        writeNode(*alt->type, choice->alternative, alt->code, w);
        // A choice has no header of its own; only an explicit alternative gets a wrapper, and the
        // function returns early.
        if (alt->explicitWrapper != 0 && !w.stopped())
            w.header(alt->explicitWrapper, w.since(start));
        return;
    }
    }
    // Constructed nodes get their tag with bit 0x20 set, so a tag of 10 is written as 30.
    if (!w.stopped())
        w.header(static_cast<std::uint8_t>(tag | 0x20), w.since(start));
}

// Adds an identifier octet and length octets around total when withTag is 1, then another layer
// for an explicit wrapper when withWrapper is 1.
std::uint64_t finishHeader(std::uint64_t total, std::int32_t withTag, std::int32_t withWrapper)
{
    if (withTag == 1)
        total = 1 + asn1LengthOfLength(total) + total;
    if (withWrapper == 1)
        total = 1 + asn1LengthOfLength(total) + total;
    return total;
}

} // namespace

// ---- entry points -------------------------------------------------------------------

void *newRecord(const TypeDesc &t, ASN1Context *ctx)
{
    // Returns a zeroed record of t.size octets, or null without a context or when allocation
    // fails.
    if (ctx == nullptr)
        return nullptr;
    void *record = ctx->allocator->alloc(ctx->allocator, t.size);
    if (record != nullptr)
        std::memset(record, 0, t.size);
    return record;
}

// Releases the record and all it owns; a null record is a no-op.
void freeRecord(const TypeDesc &t, ASN1Context *ctx, void *record)
{
    if (ctx == nullptr)
        return;
    freeRecordTree(t, ctx, record, false);
}

// Releases what the record owns but keeps the record itself.
void freeContents(const TypeDesc &t, ASN1Context *ctx, void *record)
{
    if (ctx == nullptr || record == nullptr)
        return;
    freeTree(t, ctx, record, false);
}

// The dispatch point for every decoder. Without an error slot nothing is decoded.
std::uint64_t unpackContents(const TypeDesc &t, ASN1Context *ctx, void *record, const std::uint8_t *in,
                             std::uint64_t len, std::uint8_t tag, std::int32_t *err)
{
    if (err == nullptr)
        return 0;
    switch (t.kind) {
    case Kind::Primitive:
        return unpackPrimitive(t, ctx, record, in, len, tag, err);
    case Kind::Sequence:
        return unpackSequence(t, ctx, record, in, len, tag, err);
    case Kind::SequenceOf:
    case Kind::SetOf:
        return unpackList(t, ctx, record, in, len, tag, err);
    case Kind::Choice:
        return unpackChoice(t, ctx, record, in, len, err);
    }
    return 0;
}

// Decodes into a newly allocated record and sets *out only on success. Absence returns 0 with *err
// 0 and *out null.
std::uint64_t unpackAlloc(const TypeDesc &t, ASN1Context *ctx, void **out, const std::uint8_t *in,
                          std::uint64_t len, std::uint8_t tag, std::int32_t *err)
{
    if (err == nullptr)
        return 0;
    *err = 0;
    if (ctx == nullptr) {
        fail(err, ASN1Error_NoContext);
        return 0;
    }
    if (out == nullptr) {
        fail(err, ASN1Error_NullOutput);
        return 0;
    }
    *out = nullptr;
    // An empty input means absent, not an error.
    if (len == 0)
        return 0;
    if (in == nullptr) {
        fail(err, ASN1Error_NullInput);
        return 0;
    }
    // Choices and Any check their identifier themselves. Primitives marked exactAlloc must match
    // the tag octet exactly; other types match up to the constructed bit.
    if (t.kind != Kind::Choice && !(t.kind == Kind::Primitive && t.prim == Prim::Any)) {
        const bool exact = t.kind == Kind::Primitive && t.exactAlloc;
        if (exact ? in[0] != tag : !masked(in[0], tag))
            return 0;
    }
    void *record = newRecord(t, ctx);
    if (record == nullptr) {
        fail(err, ASN1Error_OutOfMemory);
        return 0;
    }
    const std::uint64_t n = unpackContents(t, ctx, record, in, len, tag, err);
    // Success needs both no error and at least one octet consumed.
    if (*err == 0 && n != 0) {
        *out = record;
        return n;
    }
    // For an optional choice, no matching alternative is absence, not failure.
    if (t.kind == Kind::Choice && *err == ASN1Error_NoChoice)
        *err = 0;
    // On failure or absence the partly filled record is released and *out stays null.
    freeRecord(t, ctx, record);
    return 0;
}

// Top-level decode under the type's own code. Here absence is turned into Unparsed, because a
// whole value was expected.
std::uint64_t unpack(const TypeDesc &t, ASN1Context *ctx, void **out, const std::uint8_t *in, std::uint64_t len,
                     std::int32_t *err)
{
    if (err == nullptr)
        return 0;
    const std::uint64_t n = unpackAlloc(t, ctx, out, in, len, t.ownCode, err);
    if (n == 0 && *err == 0)
        fail(err, ASN1Error_Unparsed);
    return n;
}

// Predicts the encoded length. withTag adds the identifier and length octets, and withWrapper adds
// an explicit wrapper around that.
std::uint64_t sizeContents(const TypeDesc &t, void *record, std::int32_t withTag, std::int32_t withWrapper)
{
    if (record == nullptr)
        return 0;
    std::uint64_t total = 0;
    switch (t.kind) {
    case Kind::Primitive:
        switch (t.prim) {
        case Prim::Integer:
            return asn1SizeContents_Integer(static_cast<ASN1_Integer *>(record), withTag, withWrapper);
        case Prim::BitString:
            return asn1SizeContents_BitString(static_cast<ASN1_BitString *>(record), withTag, withWrapper);
        case Prim::Boolean:
            return asn1SizeContents_Boolean(static_cast<ASN1_Boolean *>(record), withTag, withWrapper);
        case Prim::Null:
            return asn1SizeContents_Null(static_cast<ASN1_Null *>(record), withTag, withWrapper);
        case Prim::Any:
            return asn1SizeContents_Any(static_cast<ASN1_Any *>(record), withTag, withWrapper);
        default:
            return asn1SizeContents_OctetString(static_cast<ASN1_OctetString *>(record), withTag, withWrapper);
        }
    case Kind::Sequence: {
        auto *base = static_cast<std::uint8_t *>(record);
        for (std::uint32_t i = 0; i < t.memberCount; ++i) {
            const MemberDesc &m = t.members[i];
            void *value = base + m.offset;
            // An absent optional member gives a null record and so adds 0.
            if (m.flags & kOptional)
                value = *static_cast<void **>(value);
            // Every member is sized with its own header, plus a wrapper layer when it has one.
            total += sizeContents(*m.type, value, 1, m.wrapper != 0 ? 1 : 0);
        }
        break;
    }
    case Kind::SequenceOf:
    case Kind::SetOf: {
        auto *list = static_cast<ASN1_SequenceOf *>(record);
        for (std::int64_t i = 0; i < list->count; ++i)
            total += sizeContents(*t.members[0].type, list->elements[i], 1, 0);
        break;
    }
    case Kind::Choice: {
        auto *choice = static_cast<ASN1_Choice *>(record);
        const AltDesc *alt = findAlt(t, choice->identifier, false);
        if (alt == nullptr)
            return 0;
        // An explicit alternative is sized with its own header and its wrapper, whatever the
        // caller asked for. Otherwise the caller's flags pass through.
        if (alt->explicitWrapper != 0)
            return sizeContents(*alt->type, choice->alternative, 1, 1);
        return sizeContents(*alt->type, choice->alternative, withTag, withWrapper);
    }
    }
    // The choice and every primitive have already returned; only sequences and lists get their
    // header added here.
    return finishHeader(total, withTag, withWrapper);
}

// Encodes into out and returns the octets written.
std::uint64_t packContents(const TypeDesc &t, ASN1Context *ctx, std::uint8_t *out, std::uint64_t outLen,
                           void *record, std::uint8_t tag, std::int32_t *err)
{
    if (err == nullptr)
        return 0;
    if (ctx == nullptr) {
        fail(err, ASN1Error_NoContext);
        return 0;
    }
    if (record == nullptr)
        return 0;
    // The size is computed first so the writer can start exactly total octets into out and fill
    // backward to out.
    const std::uint64_t total = sizeContents(t, record, 1, 0);
    // A short buffer is reported before a null buffer is noticed.
    if (outLen < total) {
        fail(err, ASN1Error_BufferTooSmall);
        return 0;
    }
    if (out == nullptr) {
        fail(err, ASN1Error_NoOutputBuffer);
        return 0;
    }
    Writer w{out, out + total, ctx, err};
    writeNode(t, record, tag, w);
    if (*err != 0)
        return 0;
    // On overflow, total is returned together with the error.
    if (w.overflow) {
        fail(err, ASN1Error_Overflow);
        return total;
    }
    const std::uint64_t written = w.since(out + total);
    // Writing fewer octets than sized would leave a gap before the encoding, so that case is
    // reported as an error.
    if (written < total)
        fail(err, ASN1Error_General);
    return written;
}

} // namespace qel::asn1
