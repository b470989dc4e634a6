// One-pass signature packet bodies (RFC 4880 section 5.4): the one writer
// and the one reader of the thirteen octets that stand in front of signed
// data and announce the signature that closes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::packet {

// Version 3 is the only one-pass body there is; every field is one octet
// but the signer's key ID.
inline constexpr std::uint8_t kOnePassVersion = 3;
inline constexpr std::size_t kOnePassBodyLength = 13;

struct OnePassBody {
    std::uint8_t version = kOnePassVersion;
    std::uint8_t type = 0;
    std::uint8_t hashAlgorithm = 0;
    std::uint8_t publicKeyAlgorithm = 0;
    std::array<std::uint8_t, 8> keyID{};
    // 0 when another one-pass packet follows that belongs to the same data;
    // anything else ends the run of one-pass packets.
    std::uint8_t nested = 0;
};

// Reads a one-pass body: true only for exactly thirteen octets of version 3.
// out is left as given when false.
[[nodiscard]] bool readOnePass(std::span<const std::uint8_t> body, OnePassBody *out);

// Writes the thirteen octets of a body; returns kOnePassBodyLength.
std::size_t writeOnePass(const OnePassBody &body, std::span<std::uint8_t, kOnePassBodyLength> out);

} // namespace qel::packet
