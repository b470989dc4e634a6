// The DER element reader: identifier and length octets by the caller's
// rules, and for an indefinite length a walk over the nested elements to the
// matching end-of-contents octets.
#include "qelDERElementInternal.h"

namespace qel {

namespace {

// Length octets as read: `length` is the short-form value, or the long-form length octets taken
// big-endian; `indefinite` is set only under DERIndefinite::Open.
struct Header {
    std::uint8_t identifier = 0;
    std::uint64_t length = 0;
    bool indefinite = false;
};

bool readHeader(ByteCursor &in, const DERRules &rules, Header &out)
{
    std::uint8_t first = 0;
    if (!in.u8(out.identifier) || !in.u8(first))
        return false;
    // Tag bits all set start a high tag number, whose further octets are not read; the octet is
    // kept as tag 31 only if the rules allow it.
    if ((out.identifier & 0x1F) == 0x1F && !rules.highTagOctet)
        return false;
    out.indefinite = false;
    out.length = first;
    if (first < 0x80)
        return true;
    const std::size_t octets = first & 0x7F;
    if (octets == 0) {
        switch (rules.indefinite) {
        case DERIndefinite::Zero:
            out.length = 0;
            return true;
        case DERIndefinite::Open:
            // Only a constructed element can be closed by end-of-contents.
            out.indefinite = (out.identifier & 0x20) != 0 && rules.maxOpen > 0;
            return out.indefinite;
        case DERIndefinite::Refuse:
            break;
        }
        return false;
    }
    if (octets > rules.maxLengthOctets)
        return false;
    std::uint8_t lead = 0;
    // A leading zero length octet means the length fits in fewer octets, so minimal rules refuse
    // it before reading.
    if (rules.minimalLength && (!in.peekU8(lead) || lead == 0))
        return false;
    if (!in.beN(out.length, octets))
        return false;
    // For example, 0x81 0x7F gives length 127, which fits the short form, so minimal rules refuse
    // it.
    return !rules.minimalLength || out.length >= 0x80;
}

} // namespace

bool readDERElement(ByteCursor &in, const DERRules &rules, DERElement &out)
{
    // Work on a copy; the caller's cursor moves only at the end, so every failure leaves it
    // untouched.
    ByteCursor at = in;
    const std::uint8_t *start = at.current();
    Header header;
    if (!readHeader(at, rules, header))
        return false;
    const std::size_t headerLength = at.offset() - in.offset();
    std::size_t contentsLength = 0;
    if (!header.indefinite) {
        // Compared as 64 bits before narrowing, so an oversized length cannot wrap.
        if (header.length > at.remaining())
            return false;
        contentsLength = static_cast<std::size_t>(header.length);
        static_cast<void>(at.skip(contentsLength));
    } else {
        // Nested definite elements are stepped over whole; nested indefinite
        // ones count towards the limit until their end-of-contents.
        std::uint32_t open = 1;
        while (open > 0) {
            const std::uint8_t *p = at.current();
            // Checked before readHeader, which would otherwise read 00 00 as an empty element with
            // tag 0.
            if (at.remaining() >= 2 && p[0] == 0 && p[1] == 0) {
                static_cast<void>(at.skip(2));
                --open;
                continue;
            }
            Header nested;
            if (!readHeader(at, rules, nested))
                return false;
            if (nested.indefinite) {
                // `open` counts the outermost element too, so maxOpen caps the nesting depth.
                if (open == rules.maxOpen)
                    return false;
                ++open;
                continue;
            }
            if (nested.length > at.remaining())
                return false;
            static_cast<void>(at.skip(static_cast<std::size_t>(nested.length)));
        }
        // Subtract the outermost end-of-contents octets: for 30 80 02 01 05 00 00, the whole is 7
        // octets, the header 2 and the contents 7 - 2 - 2 = 3.
        contentsLength = at.offset() - in.offset() - headerLength - 2;
    }
    const std::size_t wholeLength = at.offset() - in.offset();
    out.identifier = header.identifier;
    out.indefinite = header.indefinite;
    out.contents = std::span<const std::uint8_t>(start + headerLength, contentsLength);
    out.whole = std::span<const std::uint8_t>(start, wholeLength);
    in = at;
    return true;
}

} // namespace qel
