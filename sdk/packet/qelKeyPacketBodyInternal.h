// RFC 4880 key packet bodies (section 5.5.2: version, creation time, the
// validity days of versions 2 and 3, algorithm, the algorithm's MPIs) and
// the fingerprints and key IDs made from them (section 12.2: MD5 for
// version 3, SHA-1 for version 4). The readers and the writer of the fixed
// fields stand side by side; every reader is pure and goes through a bounded
// cursor.
#pragma once

#include "qelErrors.h"
#include "qelHelpers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

struct QELContext;

namespace qel::packet {

// Reads one MPI's bit count and checks its top octet against it.
enum class MPIRead : std::uint8_t { Ok, BadTopOctet, PastEnd, NoCount };
// Which fault a number shows when its top octet disagrees with its bit count
// and it also runs past the end. Key material names the top octet; a
// signature's numbers name the end, and a bad top octet only of a number
// that fits (the cursor is then past it, and outValue set).
enum class MPIFault : std::uint8_t { TopOctetFirst, PastEndFirst };
MPIRead readMPI(ByteCursor &c, std::uint32_t *outBits, std::span<const std::uint8_t> *outValue,
                MPIFault first = MPIFault::TopOctetFirst);

// The version octet of a key body; 0 for an empty one.
std::uint8_t keyBodyVersion(std::span<const std::uint8_t> body);

// Octets of the fixed fields in front of the key material: 6 for version 4,
// 8 for versions 2 and 3 (their validity days).
constexpr std::size_t keyFieldsLength(std::uint8_t version) { return version == 4 ? 6 : 8; }
// Writes the fixed fields of a key body; returns keyFieldsLength(version).
std::size_t writeKeyFields(std::uint8_t *out, std::uint8_t version, std::uint32_t creation,
                           std::uint16_t validityDays, std::uint8_t algorithm);

// The leading fields of a key body the key parser refused, as far as they
// can be read. Unlike keyFieldsLength, only versions 2 and 3 carry validity
// days here: a version 5 body, or one of any version this SDK does not know,
// is read with the version 4 layout, its algorithm the sixth octet.
struct OpaqueKeyFields {
    std::uint8_t version = 0;
    std::uint32_t creation = 0;
    std::optional<std::uint8_t> algorithm; // when the body reaches it
};
// false, with out untouched, for a body of fewer than six octets.
[[nodiscard]] bool readOpaqueKeyFields(std::span<const std::uint8_t> body, OpaqueKeyFields &out);

// Versions 5 and 6 (the version 5 draft, RFC 9580) put a four-octet count
// of the public material after the algorithm octet, so the public part of
// their public and secret packets is known without reading the algorithm's
// numbers: its length (10 + the count), or 0 for another version or a body
// that ends before it.
[[nodiscard]] std::size_t wideKeyPublicLength(std::span<const std::uint8_t> body);
// The length of the public part of a key body this SDK may not parse (a
// kept key's, public or secret): for versions 5 and 6 as above; for
// versions 2 to 4 the fixed fields and the public numbers of an algorithm
// this SDK knows, or of the elliptic-curve algorithms of RFC 6637 and RFC
// 9580 (curve, point, and ECDH's key derivation fields); 0 for another
// algorithm or a body that ends before its public part does.
[[nodiscard]] std::size_t keptKeyPublicLength(std::span<const std::uint8_t> body);
// The 32-octet fingerprint of a version 5 or 6 key body: SHA-256 over 0x9A
// (version 5) or 0x9B (version 6), the public part's length in four octets
// and the public part. Its first eight octets are the key ID. false, with out
// untouched, where wideKeyPublicLength is 0.
[[nodiscard]] bool wideKeyFingerprint(std::span<const std::uint8_t> body, std::uint8_t out[32]);

// The first out.size() numbers of a key body's material, each as the span
// of its value octets, found by their bit counts alone: for bodies the key
// parser already took, whose numbers it checked. Versions 2 and 3 carry
// validity days; any other version is read with the version 4 layout.
// false when the body ends before the last number does; outVersion is set
// only on success.
[[nodiscard]] bool readKeyNumbers(std::span<const std::uint8_t> body, std::span<std::span<const std::uint8_t>> out,
                                  std::uint8_t *outVersion);

struct KeyPacketInfo {
    std::uint8_t algorithm = 0;
    std::uint8_t keyID[8] = {};
    std::uint8_t materialDigest[20] = {};
    std::uint16_t bits = 0;
    std::uint32_t creation = 0;
    std::uint16_t validityDays = 0;
    std::uint8_t oldFormat = 0;
    std::uint8_t version = 0;
};

QELStatus qelKeyPacketParse(QELContext *context, const std::uint8_t *packet, std::size_t length,
                            KeyPacketInfo *out, bool secret);
// Octets from the first packet octet to the end of the public material, 0
// when it cannot be measured.
std::size_t qelKeyPacketPublicLength(const std::uint8_t *packet, std::size_t length);
// Where the algorithm octet sits in a key packet body: after the version and
// creation time, and the validity days of versions 2 and 3.
inline std::size_t keyAlgorithmOffset(std::uint8_t version)
{
    return keyFieldsLength(version) - 1;
}
const std::uint8_t *qelKeyPacketMaterial(const std::uint8_t *packet, std::size_t length,
                                         std::size_t *outLength);
QELStatus qelKeyFingerprintV3(QELContext *context, const std::uint8_t *packet,
                              std::size_t length, std::uint8_t out[16]);
// SHA-1 over 0x99, the two-octet length and the bytes (their first octet,
// the version, taken as `version` where that is not negative).
void qelKeyFingerprintV4(const std::uint8_t *bytes, std::size_t length, std::uint8_t out[20], int version = -1);

} // namespace qel::packet
