// A builder of whole packets: a packet is opened with its tag octet, takes
// its body, and on close gets the header for the length the body came to.
// Callers outside this layer never write a header octet of their own.
#pragma once

#include "qelErrors.h"
#include "qelHelpers.h"
#include "qelPacketHeaderInternal.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::packet {

// The tag octet a key ring's packet is written with: user IDs and trust
// packets in the old format with a one-octet length, user attributes and
// CRLs in the new format, keys and signatures in the old format with a
// two-octet length (an old-format length is widened as the body needs).
constexpr std::uint8_t keyRingOctet(Tag tag)
{
    switch (tag) {
    case Tag::UserID:
    case Tag::Trust:
        return oldFormatOctet(tag, OldLength::OneOctet);
    case Tag::UserAttribute:
    case Tag::PrivateCRL:
        return newFormatOctet(tag);
    default:
        return oldFormatOctet(tag, OldLength::TwoOctets);
    }
}

// The marker packet (RFC 4880 section 5.8), whose octets never vary: an
// old-format header of a one-octet length, then "PGP".
inline constexpr std::uint8_t kMarkerPacket[5] = {oldFormatOctet(Tag::Marker, OldLength::OneOctet), 3, 'P', 'G', 'P'};

// Packets are built one after another into one buffer, which holds them as
// they go into a key ring or a file. Room for the longest header is left in
// front of each body while it is written; close() writes the header that
// the body's length needs and moves the body up behind it.
class PacketBuilder {
public:
    // The longest header: a tag octet and a five-octet length (or an
    // old-format four-octet one).
    static constexpr std::size_t kMaxHeader = 6;

    // The buffer comes from mgr, from the secure heap when secure (a packet
    // that carries secret numbers); it is wiped whenever it is let go.
    PacketBuilder(QELMemoryMgr *mgr, bool secure) : mgr_(mgr), secure_(secure) {}

    // Room for this many octets more, so that the calls after it need no new
    // memory; false without memory.
    [[nodiscard]] bool reserve(std::size_t octets);
    // Opens a packet. An old-format tag octet names the shortest length type
    // the header may take (it is widened when the body needs it; the
    // indeterminate type is refused at close). False while a packet is open,
    // or without memory.
    [[nodiscard]] bool open(std::uint8_t first);
    // Appends octets: to the open packet's body, or, between packets, a
    // whole packet taken as it is.
    [[nodiscard]] bool add(std::span<const std::uint8_t> octets);
    // n octets appended (zeroed) for the caller to fill in place; null
    // without memory. The pointer holds until the next call.
    [[nodiscard]] std::uint8_t *extend(std::size_t n);
    // Gives the open packet its header; false when none is open or its body
    // cannot be given a definite length.
    [[nodiscard]] bool close();

    // One packet whose body of exactly size octets write(body) fills in
    // place: write's status, QELError_OutOfMemory without memory, or
    // QELError_PacketTooLarge for a body no header can carry.
    template <typename Write>
    [[nodiscard]] QELStatus packet(std::uint8_t first, std::size_t size, Write &&write)
    {
        if (!open(first))
            return QELError_OutOfMemory;
        std::uint8_t *body = extend(size);
        if (body == nullptr)
            return QELError_OutOfMemory;
        if (QELStatus s = write(body); s != QELError_NoErr)
            return s;
        return close() ? QELError_NoErr : QELError_PacketTooLarge;
    }

    // The packets closed so far.
    const std::uint8_t *data() const { return buffer_.get(); }
    std::size_t size() const { return open_ ? start_ : used_; }
    std::span<const std::uint8_t> packets() const { return {buffer_.get(), size()}; }

private:
    bool makeRoom(std::size_t octets);

    QELMemoryMgr *mgr_;
    bool secure_;
    WipedBuffer<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::size_t start_ = 0; // the open packet's first octet
    std::uint8_t first_ = 0;
    bool open_ = false;
};

} // namespace qel::packet
