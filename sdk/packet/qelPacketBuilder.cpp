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
    if (buffer_ && need <= buffer_.size())
        return true;
    std::size_t grown = buffer_.size() * 2;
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
        std::memcpy(larger.get(), buffer_.get(), used_);
    buffer_ = std::move(larger);
    return true;
}

bool PacketBuilder::reserve(std::size_t octets)
{
    return makeRoom(octets);
}

bool PacketBuilder::open(u8 first)
{
    if (open_ || !makeRoom(kMaxHeader))
        return false;
    start_ = used_;
    used_ += kMaxHeader;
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
    u8 *to = buffer_.get() + used_;
    std::memset(to, 0, n);
    used_ += n;
    return to;
}

bool PacketBuilder::close()
{
    if (!open_)
        return false;
    const std::size_t body = used_ - start_ - kMaxHeader;
    const std::size_t header = qelPacketHeaderSizeFor(first_, body);
    if (header == 0 || body > kMaxBody)
        return false;
    u8 *packet = buffer_.get() + start_;
    static_cast<void>(qelPacketWriteHeader(packet, first_, body));
    std::memmove(packet + header, packet + kMaxHeader, body);
    used_ -= kMaxHeader - header;
    // The octets the body left behind hold a copy of its tail.
    qelSecureWipe(buffer_.get() + used_, kMaxHeader - header);
    open_ = false;
    return true;
}

} // namespace qel::packet
