// Signature subpackets and user attribute subpackets (RFC 4880 sections
// 5.2.3.1 and 5.12): the one reader of their length encoding and the one
// writer of it. Both areas of a signature and the body of a user attribute
// share the encoding, so every walker goes through readSubpacket.
#pragma once

#include "qelHelpers.h"
#include "qelPacketTypesInternal.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::packet {

// One subpacket: the type without its critical bit, the critical bit, and
// the data after the type octet.
struct Subpacket {
    std::uint8_t type = 0;
    bool critical = false;
    std::span<const std::uint8_t> data;

    bool is(SubpacketType t) const { return type == octet(t); }
    // The type octet as it stands on the wire.
    std::uint8_t typeOctet() const { return std::uint8_t(type | (critical ? kSubpacketCritical : 0)); }
};

// The next subpacket of an area. false, with the cursor somewhere inside the
// area, when the area is malformed there: fewer than two octets left, a
// length of zero (no type octet), or a length that runs past the area. One-,
// two- and five-octet lengths are read.
[[nodiscard]] bool readSubpacket(qel::ByteCursor &area, Subpacket &out);

// Hands every subpacket of an area to fn(const Subpacket &) in order;
// false when the area is malformed (the subpackets before the fault have
// been handed over).
template <typename Fn>
bool walkSubpackets(std::span<const std::uint8_t> area, Fn &&fn)
{
    qel::ByteCursor cursor(area);
    while (!cursor.empty()) {
        Subpacket sp;
        if (!readSubpacket(cursor, sp))
            return false;
        fn(sp);
    }
    return true;
}

// Octets of the length that a subpacket of `length` octets (type octet
// included) takes: 1, 2 or 5.
constexpr std::size_t subpacketLengthSize(std::uint32_t length)
{
    return length < 192 ? 1 : length <= 8383 ? 2 : 5;
}

// The form a writer gives a length: the shortest one, or always the
// five-octet one (0xFF and four octets), which user attribute packets of the
// key database have always been written with.
enum class SubpacketLengthForm : std::uint8_t { Shortest, FiveOctets };

// Writes the length of a subpacket of `length` octets (type octet included)
// into out, which holds at least five octets; returns the octets written.
std::size_t writeSubpacketLength(std::uint8_t *out, std::uint32_t length,
                                 SubpacketLengthForm form = SubpacketLengthForm::Shortest);

// Appends the length of a subpacket of `length` octets (type octet included)
// in the shortest form.
void appendSubpacketLength(std::vector<std::uint8_t> &out, std::uint32_t length);

// Appends a whole subpacket: length, type octet (critical bit from the
// flag), data. false when the data is too long for a four-octet length.
[[nodiscard]] bool appendSubpacket(std::vector<std::uint8_t> &out, std::uint8_t type, bool critical,
                                   std::span<const std::uint8_t> data);

} // namespace qel::packet
