// The streamed form of the packet builder, for a body that is never held
// whole (literal, compressed and encrypted data, which may run to
// gigabytes). It writes every header and length octet of such a packet;
// the caller only moves the octets it hands out.
//
// Two forms:
//  - partial lengths (new format): the body goes into a piece of kPiece
//    octets; a full piece gets a partial length (RFC 4880 section 4.2.2.4)
//    and waits to go out until more body arrives, so that a body that ends
//    on a piece boundary can give its last piece a definite length instead;
//  - one definite length for the whole body: the header is ready once the
//    length is fixed (at once for the old format's indeterminate length),
//    and the body itself does not pass through the builder.
// Octets go out in order: what header() gives, then what piece() gives.
// The caller reports what it sent, so a send that stops part way resumes
// where it stopped.
//
// A plain block of octets: it lives inside a zero-filled pipe module, takes
// no memory of its own and needs no destructor; its owner wipes it.
#pragma once

#include "qelErrors.h"
#include "qelPacketHeaderInternal.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::packet {

class StreamPacketBuilder {
public:
    // The size of a full piece: a power of two, and at least the 512 octets
    // a first partial length needs.
    static constexpr unsigned kPieceLog2 = 12;
    static constexpr std::size_t kPiece = std::size_t(1) << kPieceLog2;

    // A new-format packet in partial lengths; false for a tag above 63.
    [[nodiscard]] bool openPartial(std::uint8_t tag);
    // A packet with one definite length: the old format with at least the
    // given length type (widened as the body needs), the new format for a
    // tag above 15. False for a tag above 63, a type above 3, or the
    // indeterminate type with a tag only the new format can carry.
    [[nodiscard]] bool openDefinite(std::uint8_t tag, std::uint8_t lengthType);
    // Fixes the definite length of the whole body, which makes the header
    // ready; QELError_PacketTooLarge when 32 bits cannot say it.
    [[nodiscard]] QELStatus setLength(std::uint64_t total);
    bool lengthSet() const { return lengthSet_; }

    // Header octets not yet sent.
    std::span<const std::uint8_t> header() const { return {header_ + headerSent_, header_ + headerEnd_}; }
    void headerSent(std::size_t n) { headerSent_ = static_cast<std::uint8_t>(headerSent_ + n); }

    // Partial lengths: body octets taken into the piece being filled; fewer
    // than offered when a full piece has to go out first, none after close().
    std::size_t add(std::span<const std::uint8_t> body);
    // Octets of a piece ready to go out: a full piece behind its partial
    // length or, after close(), the last piece behind its definite length.
    std::span<const std::uint8_t> piece() const
    {
        if (state_ == State::Filling || state_ == State::Done)
            return {};
        return {piece_ + pieceSent_, piece_ + kRoom + fill_};
    }
    void pieceSent(std::size_t n);
    // Partial lengths: the body ends. What is held (or a full piece none of
    // which went out) becomes the last piece, with a definite length (0 when
    // a full piece went out already: the packet still needs its end). No
    // packet at all when neither a body octet nor the tag octet was given
    // out. Closing twice changes nothing.
    void close();
    bool closed() const { return state_ == State::Last || state_ == State::Done || closing_; }

private:
    enum class State : std::uint8_t { Filling, Full, Last, Done };
    // Room in front of a piece's body: a partial length takes one octet, a
    // definite length of at most kPiece two.
    static constexpr std::size_t kRoom = 2;

    void startPiece();
    void makeLast();

    std::uint8_t header_[6];
    std::uint8_t headerSent_;
    std::uint8_t headerEnd_;
    std::uint8_t first_; // the definite form's tag octet
    bool lengthSet_;
    State state_;
    bool closing_; // closed while a full piece was part way out
    std::uint16_t fill_;
    std::uint16_t pieceSent_; // the piece's first octet not yet sent
    std::uint8_t piece_[kRoom + kPiece];
};

} // namespace qel::packet
