// The streamed packet builder. A piece's body sits behind two octets of
// room, so that its length -- one partial-length octet, or a definite one
// of one or two octets -- goes right in front of it and the piece leaves in
// one run.
#include "qelPacketBuilderStreamInternal.h"

#include "qelWipe.h"

#include <algorithm>
#include <cstring>

namespace qel::packet {

namespace {
using u8 = std::uint8_t;

constexpr u8 kMaxTag = 63;
constexpr u8 kMaxOldTag = 15;
constexpr std::uint64_t kMaxBody = 0xFFFFFFFF;
} // namespace

bool StreamPacketBuilder::openPartial(u8 tag)
{
    if (tag > kMaxTag)
        return false;
    *this = StreamPacketBuilder{};
    header_[0] = newFormatOctet(tag);
    headerEnd_ = 1;
    lengthSet_ = true; // each piece says its own
    startPiece();
    return true;
}

bool StreamPacketBuilder::openDefinite(u8 tag, u8 lengthType)
{
    const auto indeterminate = std::uint8_t(OldLength::Indeterminate);
    if (tag > kMaxTag || lengthType > indeterminate || (tag > kMaxOldTag && lengthType == indeterminate))
        return false;
    *this = StreamPacketBuilder{};
    first_ = tag > kMaxOldTag ? newFormatOctet(tag) : oldFormatOctet(tag, lengthType);
    state_ = State::Done; // no pieces: the body goes out by itself
    if (lengthType == indeterminate) {
        header_[0] = first_; // the body runs to the end of the input
        headerEnd_ = 1;
        lengthSet_ = true;
    }
    return true;
}

QELStatus StreamPacketBuilder::setLength(std::uint64_t total)
{
    if (total > kMaxBody)
        return QELError_PacketTooLarge;
    headerEnd_ = static_cast<u8>(qelPacketWriteHeader(header_, first_, total));
    headerSent_ = 0;
    lengthSet_ = true;
    return QELError_NoErr;
}

void StreamPacketBuilder::startPiece()
{
    // The piece held plaintext on its way through.
    qelSecureWipe(piece_, sizeof piece_);
    fill_ = 0;
    pieceSent_ = kRoom;
    state_ = State::Filling;
}

std::size_t StreamPacketBuilder::add(std::span<const u8> body)
{
    if (state_ != State::Filling || closing_)
        return 0;
    const std::size_t k = std::min(kPiece - fill_, body.size());
    if (k != 0)
        std::memcpy(piece_ + kRoom + fill_, body.data(), k);
    fill_ = static_cast<std::uint16_t>(fill_ + k);
    if (fill_ == kPiece) {
        piece_[kRoom - 1] = partialLengthOctet(kPieceLog2);
        pieceSent_ = kRoom - 1;
        state_ = State::Full;
    }
    return k;
}

void StreamPacketBuilder::makeLast()
{
    u8 length[5];
    const std::size_t octets = writeNewLength(length, fill_); // one or two octets, as fill_ <= kPiece
    pieceSent_ = static_cast<std::uint16_t>(kRoom - octets);
    std::memcpy(piece_ + pieceSent_, length, octets);
    state_ = State::Last;
}

void StreamPacketBuilder::pieceSent(std::size_t n)
{
    pieceSent_ = static_cast<std::uint16_t>(pieceSent_ + n);
    if (!piece().empty())
        return;
    const bool last = state_ == State::Last;
    startPiece();
    if (last) {
        state_ = State::Done;
    } else if (closing_) {
        closing_ = false;
        makeLast(); // an empty last piece behind the full one
    }
}

void StreamPacketBuilder::close()
{
    if (closed())
        return;
    if (state_ == State::Filling) {
        if (headerSent_ == 0 && fill_ == 0) {
            headerEnd_ = 0; // nothing was given out: no packet at all
            state_ = State::Done;
            return;
        }
        makeLast();
    } else if (pieceSent_ == kRoom - 1) {
        // A full piece none of which went out: it becomes the last one,
        // behind a definite length of kPiece.
        makeLast();
    } else {
        closing_ = true; // it goes out as it is; an empty last piece follows
    }
}

} // namespace qel::packet
