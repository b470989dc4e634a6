// The body of the key database's own CRL packet (private tag 60): version 4,
// a kind octet, for kind 2 the distribution point the CRL covers behind a
// four-octet length, then the X.509 CRL as received. The writer and the
// reader stand side by side; the reader goes through a bounded cursor and
// hands out spans of the body it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::packet {

// Kind 1: a CRL alone; kind 2: a CRL behind its distribution point.
inline constexpr std::uint8_t kCRLBodyVersion = 4;
inline constexpr std::uint8_t kCRLBodyPlain = 1;
inline constexpr std::uint8_t kCRLBodyWithPoint = 2;

// Octets of a body carrying pointLength octets of distribution point (none
// when 0, kind 1) and derLength octets of CRL.
constexpr std::size_t crlBodySize(std::size_t pointLength, std::size_t derLength)
{
    return 2 + (pointLength == 0 ? 0 : 4 + pointLength) + derLength;
}

// Writes a body into out, which holds exactly crlBodySize octets: kind 2
// when there is a distribution point, else kind 1. false, with nothing
// written, for a point too long for its four octets or another size.
[[nodiscard]] bool writeCRLBody(std::span<std::uint8_t> out, std::span<const std::uint8_t> point,
                                std::span<const std::uint8_t> der);
// Appends a body as writeCRLBody writes it; false, with nothing appended,
// for a point too long for its four octets.
[[nodiscard]] bool appendCRLBody(std::vector<std::uint8_t> &out, std::span<const std::uint8_t> point,
                                 std::span<const std::uint8_t> der);

// A body taken apart. Fields past the point where reading stopped stay
// empty / 0.
struct CRLBodyView {
    std::uint8_t version = 0;
    std::uint8_t kind = 0;
    std::span<const std::uint8_t> distributionPoint; // kind 2 only
    std::span<const std::uint8_t> der;               // the rest of the body
};

enum class CRLBodyRead : std::uint8_t {
    Ok,
    Short,          // fewer than the version and kind octets
    OtherVersion,   // version and kind set
    UnknownKind,    // neither 1 nor 2; version and kind set
    PointPastEnd,   // kind 2 whose point's length or point runs past the body
};
CRLBodyRead readCRLBody(std::span<const std::uint8_t> body, CRLBodyView *out);

// ---- over a whole packet (header included) --------------------------------------
// The CRL of a version 4 packet of kind 1 or 2, or null.
const std::uint8_t *qelCRLPacketDER(const std::uint8_t *packet, std::size_t length, std::size_t *outLength);
// The distribution point of a version 4 packet of kind 2, or null.
const std::uint8_t *qelCRLPacketDistPoint(const std::uint8_t *packet, std::size_t length,
                                          std::size_t *outLength);

} // namespace qel::packet
