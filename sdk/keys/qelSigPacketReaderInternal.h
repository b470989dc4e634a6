// The readers of the signature packets the key database keeps: their
// subpackets (and the same subpacket format in user attributes) and the
// facts a signature states; packet headers, key bodies and the signature
// view come from the packet layer.
// Every reader here is pure: it changes nothing but its outputs.
#pragma once

#include "qelErrors.h"
#include "qelHelpers.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelSubpacketInternal.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct QELSigSpec;

// ---- signature structure and subpackets -------------------------------------------
// The view of a stored signature packet's body (after its header).
bool qelSigViewOf(const std::uint8_t *packet, std::size_t length, qel::packet::SigView *out);

const std::uint8_t *qelSigSubpacketFind(const std::uint8_t *packet, std::size_t length,
                                        std::uint32_t type, std::uint32_t index,
                                        std::uint32_t *outLength, std::uint8_t *outCritical,
                                        std::uint8_t *outFound, std::uint32_t *outCreation,
                                        std::uint32_t *outCount);
const std::uint8_t *qelSigPrivateSubpacketFind(const std::uint8_t *packet, std::size_t length,
                                               std::uint8_t value, std::uint32_t index,
                                               std::uint32_t *outLength,
                                               std::uint8_t *outCritical, std::uint8_t *outFound,
                                               std::uint32_t *outCreation,
                                               std::uint32_t *outCount);
std::uint32_t qelUserAttributeCount(const std::uint8_t *packet, std::size_t length);
const std::uint8_t *qelUserAttributeGet(const std::uint8_t *packet, std::size_t length,
                                        std::uint32_t index, std::uint8_t *outType,
                                        std::uint32_t *outLength);

// ---- signature packets -----------------------------------------------------------
// The parser fills the packet layer's QELSigPacketInfo.
// Which facts the caller takes (the parser refuses some critical subpackets
// unless the caller takes their value, and an issuerless signature only when
// the caller asks for the key ID).
inline constexpr std::uint32_t QELSigWant_KeyID = 1;
inline constexpr std::uint32_t QELSigWant_Creation = 2;
inline constexpr std::uint32_t QELSigWant_Expiration = 4;
inline constexpr std::uint32_t QELSigWant_HashedLength = 8;
inline constexpr std::uint32_t QELSigWant_X509 = 16;
inline constexpr std::uint32_t QELSigWant_All = 31;

QELStatus qelSigPacketParse(const std::uint8_t *packet, std::size_t length, bool noHeader,
                            std::uint32_t want, qel::packet::QELSigPacketInfo *out);
// The creation time and the signer's key ID of a version 4 body, each with
// the status qelSigPacketParse gives when asked for that fact alone
// (QELSigWant_Creation, QELSigWant_KeyID), from one walk of the body's view
// (fits: whether sigViewOfBody read the body whole). A fact is zero when
// its status is not QELError_NoErr.
struct QELSigV4Facts {
    QELStatus creationStatus = QELError_NoErr;
    std::uint32_t creation = 0;
    QELStatus signerStatus = QELError_NoErr;
    std::uint8_t keyID[8] = {};
};
QELSigV4Facts qelSigV4Facts(std::span<const std::uint8_t> body, const qel::packet::SigView &view, bool fits);
const std::uint8_t *qelSigPacketHashedPart(const std::uint8_t *packet, std::size_t length,
                                           std::size_t *outLength);
// Copies every subpacket of a version 4 signature packet into the
// specification through its setters (area and critical bit as flags; the
// creation time into the field, the issuer not at all, unknown types as raw
// items). QELError_MalformedSubpacket for an area that does not parse, a
// critical unhashed subpacket or a wrong length of a fixed-size type.
QELStatus qelSigSpecFromSubpackets(QELSigSpec *spec, const std::uint8_t *packet,
                                   std::size_t length);
