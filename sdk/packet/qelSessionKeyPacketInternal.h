// Session-key packet bodies: the public-key one (RFC 4880 section 5.1, tag
// 1), which names the key that opens it, and the symmetric-key one (section
// 5.3, tag 3), which names how a passphrase becomes a key. Each has one
// writer and one reader of its fixed fields; the readers go through a
// bounded cursor and hand out spans of the body they were given.
#pragma once

#include "qelErrors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::packet {

// ---- public-key encrypted session key -------------------------------------------
// Version 3 is the one written; 2 and 4 are read as its layout too.
inline constexpr std::uint8_t kPublicKeyESKVersion = 3;
inline constexpr std::uint8_t kPublicKeyESKOldestVersion = 2;
inline constexpr std::uint8_t kPublicKeyESKNewestVersion = 4;
// Version, key ID and algorithm: the octets in front of the encrypted key.
inline constexpr std::size_t kPublicKeyESKHeader = 10;

struct PublicKeyESKBody {
    std::uint8_t version = kPublicKeyESKVersion;
    std::array<std::uint8_t, 8> keyID{}; // all zero when the sender hid the recipient
    std::uint8_t algorithm = 0;
    // The rest of the body: the algorithm's numbers, not looked into here.
    std::span<const std::uint8_t> encrypted;
};

constexpr std::size_t publicKeyESKSize(std::size_t encryptedLength)
{
    return kPublicKeyESKHeader + encryptedLength;
}

// Reads a body: QELError_MalformedESK for one that ends before its algorithm
// octet, QELError_UnknownPacketVersion for a version outside 2..4 (the
// version is looked at before the length of the rest). out is left as given
// on failure.
[[nodiscard]] QELStatus readPublicKeyESK(std::span<const std::uint8_t> body, PublicKeyESKBody *out);

// Writes the fixed fields and the encrypted key behind them; returns
// publicKeyESKSize(body.encrypted.size()), or 0 with nothing written when
// out is shorter than that.
std::size_t writePublicKeyESK(const PublicKeyESKBody &body, std::span<std::uint8_t> out);

// ---- symmetric-key encrypted session key ----------------------------------------
inline constexpr std::uint8_t kSymKeyESKVersion = 4;
// Version and cipher: the octets in front of the S2K specifier.
inline constexpr std::size_t kSymKeyESKHeader = 2;
// The shortest body there can be: the fixed fields and a specifier's type.
inline constexpr std::size_t kSymKeyESKMinimum = kSymKeyESKHeader + 1;

struct SymKeyESKBody {
    std::uint8_t version = kSymKeyESKVersion;
    std::uint8_t cipher = 0;
    std::span<const std::uint8_t> specifier;
    // The session key sealed with the passphrase's key; empty when the
    // passphrase's key is itself the session key.
    std::span<const std::uint8_t> sealedKey;
};

constexpr std::size_t symKeyESKSize(std::size_t specifierLength, std::size_t sealedLength)
{
    return kSymKeyESKHeader + specifierLength + sealedLength;
}

// Reads a body, in this order: QELError_MalformedESK for fewer than
// kSymKeyESKMinimum octets, QELError_UnknownPacketVersion for a version other
// than 4, QELError_UnknownESKAlgorithm for a cipher the SDK does not have,
// then the S2K code's own status for a specifier it cannot measure (its
// type, its hash, its length). The cipher is judged before the specifier so
// that a body naming neither a known cipher nor a known specifier reads as
// the former. out is left as given on failure.
[[nodiscard]] QELStatus readSymKeyESK(std::span<const std::uint8_t> body, SymKeyESKBody *out);

// Writes the fixed fields, the specifier and the sealed key; returns
// symKeyESKSize(...) of the two spans, or 0 with nothing written when
// out is shorter than that.
std::size_t writeSymKeyESK(const SymKeyESKBody &body, std::span<std::uint8_t> out);

} // namespace qel::packet
