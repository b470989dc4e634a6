// The packet builder. A body is written behind room for the longest header
// because its length is known only at the end; the header then goes right
// behind the packet before it, so the buffer holds packets with no gap.
#include "qelPacketBuilderInternal.h"

#include "qelPacketHeaderInternal.h"

namespace qel::packet {

namespace {
using u8 = std::uint8_t;

// The most a definite length can say.
constexpr std::uint64_t kMaxBody = 0xFFFFFFFF;
} // namespace

bool PacketBuilder::makeRoom(std::size_t octets)
{
    if (octets > SIZE_MAX - used_)
        return false;
    const std::size_t need = used_ + octets;
    if (need <= capacity_ && bytes_ != nullptr)
        return true;
    if (fixed_)
        return false;
    std::size_t grown = capacity_ * 2;
    if (grown < need)
        grown = need;
    // A fresh block rather than a reallocation, so that the old one is
    // wiped before it goes back.
    WipedBuffer<u8> larger(mgr_, grown, secure_);
    if (!larger && grown > need)
        larger.reset(mgr_, need, secure_);
    if (!larger)
        return false;
    if (used_ != 0)
        std::memcpy(larger.get(), bytes_, used_);
    owned_ = std::move(larger);
    bytes_ = owned_.get();
    capacity_ = owned_.size();
    return true;
}

std::size_t PacketBuilder::packetSize(u8 first, std::uint64_t body)
{
    const std::size_t header = qelPacketHeaderSizeFor(first, body);
    if (header == 0 || body > kMaxBody || body > SIZE_MAX - header)
        return 0;
    return header + std::size_t(body);
}

bool PacketBuilder::reserve(std::size_t octets)
{
    return makeRoom(octets);
}

bool PacketBuilder::open(u8 first)
{
    return openWithRoom(first, kMaxHeader);
}

bool PacketBuilder::openWithRoom(u8 first, std::size_t room)
{
    if (open_ || !makeRoom(room))
        return false;
    start_ = used_;
    used_ += room;
    room_ = room;
    first_ = first;
    open_ = true;
    return true;
}

bool PacketBuilder::add(std::span<const u8> octets)
{
    u8 *to = extend(octets.size());
    if (to == nullptr)
        return false;
    if (!octets.empty())
        std::memcpy(to, octets.data(), octets.size());
    return true;
}

u8 *PacketBuilder::extend(std::size_t n)
{
    if (!makeRoom(n))
        return nullptr;
    u8 *to = bytes_ + used_;
    std::memset(to, 0, n);
    used_ += n;
    return to;
}

bool PacketBuilder::close()
{
    if (!open_)
        return false;
    const std::size_t body = used_ - start_ - room_;
    const std::size_t header = qelPacketHeaderSizeFor(first_, body);
    if (header == 0 || header > room_ || body > kMaxBody)
        return false;
    u8 *packet = bytes_ + start_;
    if (header < room_) {
        std::memmove(packet + header, packet + room_, body);
        used_ -= room_ - header;
        // The octets the body left behind hold a copy of its tail.
        qelSecureWipe(bytes_ + used_, room_ - header);
    }
    static_cast<void>(qelPacketWriteHeader(packet, first_, body));
    open_ = false;
    return true;
}

} // namespace qel::packet
