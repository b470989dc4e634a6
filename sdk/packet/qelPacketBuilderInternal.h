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

// The header of the modification detection code packet (RFC 4880 section
// 5.14), which only ever holds a SHA-1 digest: its two octets are hashed
// before the digest is known, and a reader checks them.
inline constexpr std::size_t kMdcDigestSize = 20;
inline constexpr std::uint8_t kMdcHeader[2] = {newFormatOctet(Tag::ModificationDetectionCode), kMdcDigestSize};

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
    // A builder over the caller's buffer, which it never outgrows: it takes
    // no memory of its own, and a call that needs more room than the buffer
    // has fails. The caller keeps (and wipes) the buffer.
    explicit PacketBuilder(std::span<std::uint8_t> fixed)
        : mgr_(nullptr), secure_(false), bytes_(fixed.data()), capacity_(fixed.size()), fixed_(true)
    {
    }

    // The octets a whole packet of that body takes behind that tag octet;
    // 0 when no header can carry it (what a fixed buffer for packet() needs).
    static std::size_t packetSize(std::uint8_t first, std::uint64_t body);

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
    // place: write's status, QELError_PacketTooLarge for a body no header can
    // carry, or QELError_OutOfMemory (QELError_BufferTooSmall for a fixed
    // buffer) without room. As the length is known from the start, the body
    // is written where it stays and close() moves nothing.
    template <typename Write>
    [[nodiscard]] QELStatus packet(std::uint8_t first, std::size_t size, Write &&write)
    {
        const std::size_t total = packetSize(first, size);
        if (total == 0)
            return QELError_PacketTooLarge;
        const std::size_t header = total - size;
        std::uint8_t *body = nullptr;
        if (!openWithRoom(first, header) || (body = extend(size)) == nullptr)
            return fixed_ ? QELError_BufferTooSmall : QELError_OutOfMemory;
        if (QELStatus s = write(body); s != QELError_NoErr)
            return s;
        return close() ? QELError_NoErr : QELError_PacketTooLarge;
    }

    // The packets closed so far.
    const std::uint8_t *data() const { return bytes_; }
    std::size_t size() const { return open_ ? start_ : used_; }
    std::span<const std::uint8_t> packets() const { return {bytes_, size()}; }

private:
    bool makeRoom(std::size_t octets);
    bool openWithRoom(std::uint8_t first, std::size_t room);

    QELMemoryMgr *mgr_;
    bool secure_;
    WipedBuffer<std::uint8_t> owned_; // unused over a fixed buffer
    std::uint8_t *bytes_ = nullptr;
    std::size_t capacity_ = 0;
    bool fixed_ = false;
    std::size_t used_ = 0;
    std::size_t start_ = 0; // the open packet's first octet
    std::size_t room_ = 0;  // octets left in front of its body for the header
    std::uint8_t first_ = 0;
    bool open_ = false;
};

} // namespace qel::packet
