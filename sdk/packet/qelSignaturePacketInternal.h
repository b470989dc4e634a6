// Signature packet bodies (RFC 4880 section 5.2): one view of a body, taken
// apart once through a bounded cursor, and what a signature hashes after the
// signed data. Every reader of signature bodies above this layer reads the
// fields from the view rather than from offsets of its own.
#pragma once

#include "qelPacketTypesInternal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::packet {

// A signature body taken apart. Versions 4 and up have the layout of
// version 4 (two subpacket areas); versions below 4 the layout of version 3
// (a hashed block behind its length octet, then the key ID and the
// algorithms). Fields past the point where the body ends stay empty / 0.
struct SigView {
    std::uint8_t version = 0;
    std::uint8_t type = 0;               // below version 4: 0 when the hashed block is empty
    std::uint8_t publicKeyAlgorithm = 0;
    std::uint8_t hashAlgorithm = 0;
    // Version 4 and up: the hashed area's length as the body states it, also
    // when the area runs past the body.
    std::uint16_t statedHashedLength = 0;
    std::span<const std::uint8_t> body;
    std::span<const std::uint8_t> hashedArea;    // version 4 and up
    std::span<const std::uint8_t> unhashedArea;  // version 4 and up
    // What the signature hashes after the data (before the trailer): for
    // version 4 the body up to the end of the hashed area, below 4 the
    // hashed block.
    std::span<const std::uint8_t> hashedPart;
    // Everything after the areas (version 4) or after the hashed block.
    std::span<const std::uint8_t> trailer;
    std::span<const std::uint8_t> keyID;         // below version 4: the eight octets after the block
    std::span<const std::uint8_t> digestPrefix;  // the two leading octets of the digest
    std::span<const std::uint8_t> mpis;          // from after the prefix to the end of the body
    // Below version 4: from a hashed block of more than four octets. Version
    // 4: the last hashed creation-time subpacket of four octets.
    std::uint32_t creation = 0;
    // Version 4: the signer's key ID, by the one rule every reader of a
    // signature's issuer follows: the key ID of the hashed Issuer
    // Fingerprint subpacket when there is one, else the hashed Issuer, else
    // the unhashed Issuer, which anyone can add or change and so is only a
    // hint of where to look (issuerHashed false). Empty when there is none
    // or an area does not walk.
    std::span<const std::uint8_t> issuer;
    bool issuerHashed = false;
    // Version 4: the version 4 fingerprint (20 octets) an Issuer Fingerprint
    // subpacket names, the hashed one first; empty when there is none.
    // Unhashed it is a hint of where to look, as the unhashed Issuer is.
    std::span<const std::uint8_t> issuerFingerprint;
    bool areasWalk = false;                       // version 4: both areas hold whole subpackets
};

// What a signature means to the key database, as the signature parser of
// the keys layer reads it from the view (the sibling of KeyPacketInfo).
struct QELSigPacketInfo {
    std::uint8_t algorithm = 0;
    std::uint8_t keyID[8] = {};
    std::uint32_t creation = 0;
    std::uint32_t expiration = 0;
    std::uint8_t type = 255;
    std::uint8_t hashAlgorithm = 255;
    std::uint64_t hashedLength = 0;
    std::uint8_t version = 0;
    std::uint8_t exportable = 1;
    std::uint8_t revocable = 1;
    std::uint8_t trustLevel = 0;
    std::uint8_t trustAmount = 0;
    std::uint8_t hasRegExp = 0;
    std::uint8_t isX509 = 0;
    std::uint8_t primaryUserID = 0;
    // A hashed revocation key (subpacket 12) of the sensitive-or-not class
    // 0x80 names a designated revoker.
    std::uint8_t namesRevoker = 0;
};

// false when the body is empty or its areas (version 4 and up) or hashed
// block (below 4) do not fit; the fields read so far are set either way.
bool sigViewOfBody(std::span<const std::uint8_t> body, SigView *out);

// What a body below version 4 whose hashed block runs past its end (so that
// sigViewOfBody refuses it) still states at the block's start: its
// length octet, the type, and the creation time of a block stated longer
// than four octets. Each is there only when the body holds all its octets.
struct SigCutBlock {
    std::optional<std::uint8_t> statedLength;
    std::optional<std::uint8_t> type;
    std::optional<std::uint32_t> creation;
};
SigCutBlock sigCutBlockOfBody(std::span<const std::uint8_t> body);

// The octets a signature of `version` hashes after its hashed part, given
// that part's length: for version 4 the version, 0xFF and the length in
// four octets big-endian; below 4 nothing (the hashed block alone closes
// the hash). Returns the count written into out.
std::size_t sigHashTrailer(std::uint8_t version, std::uint64_t hashedLength, std::uint8_t out[6]);

// What a packet body is when a signature over it hashes it.
enum class HashedObject : std::uint8_t {
    Key,           // key or subkey, public form: 0x99 and a two-octet length
    UserID,        // version 4: 0xB4 and a four-octet length
    UserAttribute, // version 4: 0xD1 and a four-octet length
};

// The octets a signature hashes in front of a key, user ID or user
// attribute body of `length` octets; returns the count written into out (0
// for a user ID or attribute under a signature below version 4, which hashes
// the body alone). The caller keeps the length within what the prefix
// states: 16 bits for a key, 32 bits for the others.
std::size_t hashedObjectPrefix(HashedObject kind, bool version4, std::uint64_t length,
                               std::uint8_t out[5]);

// ---- writing version 4 bodies -----------------------------------------------
// Both areas of a version 4 body stand behind a two-octet length.
inline constexpr std::size_t kSigMaxArea = 0xFFFF;

// Appends a subpacket area behind its two-octet length; false, with nothing
// appended, when the area is longer than kSigMaxArea.
[[nodiscard]] bool appendSigArea(std::vector<std::uint8_t> &out, std::span<const std::uint8_t> area);

// Appends the start of a version 4 body up to the end of its hashed area
// (version, type, public-key and hash algorithms, hashed area): the part the
// signature hashes ahead of its trailer. false, with nothing appended, when
// the area is too long.
[[nodiscard]] bool appendSigV4Hashed(std::vector<std::uint8_t> &out, std::uint8_t type,
                                     std::uint8_t publicKeyAlgorithm, std::uint8_t hashAlgorithm,
                                     std::span<const std::uint8_t> hashedArea);

} // namespace qel::packet
