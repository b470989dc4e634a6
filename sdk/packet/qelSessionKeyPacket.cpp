/*
 * Reads and writes the bodies of the public-key and symmetric-key session-key packets. Each reader
 * parses into a local body and copies it to out only on success. Its spans point into the given
 * body, so that body must outlive them. Each writer first checks that out can hold the whole size,
 * and writes nothing otherwise.
 */
#include "qelSessionKeyPacketInternal.h"

#include "qelHelpers.h"
#include "qelStringToKeyInternal.h"
#include "qelSymmetricCipherInternal.h"

#include <algorithm>

namespace qel::packet {

QELStatus readPublicKeyESK(std::span<const std::uint8_t> body, PublicKeyESKBody *out)
{
    qel::ByteCursor c(body);
    PublicKeyESKBody read;
    if (!c.u8(read.version))
        return QELError_MalformedESK;
    if (read.version < kPublicKeyESKOldestVersion || read.version > kPublicKeyESKNewestVersion)
        return QELError_UnknownPacketVersion;
    // The key ID takes 8 octets and the algorithm 1; whatever remains, possibly nothing, is the
    // encrypted part.
    if (!c.copy(read.keyID) || !c.u8(read.algorithm))
        return QELError_MalformedESK;
    read.encrypted = c.rest();
    *out = read;
    return 0;
}

std::size_t writePublicKeyESK(const PublicKeyESKBody &body, std::span<std::uint8_t> out)
{
    const std::size_t size = publicKeyESKSize(body.encrypted.size());
    if (out.size() < size)
        return 0;
    out[0] = body.version;
    // The key ID fills offsets 1 to 8, the algorithm offset 9, and the encrypted part starts at
    // 10; for example, 256 encrypted octets give a size of 266.
    std::copy(body.keyID.begin(), body.keyID.end(), out.begin() + 1);
    out[9] = body.algorithm;
    std::copy(body.encrypted.begin(), body.encrypted.end(), out.begin() + kPublicKeyESKHeader);
    return size;
}

QELStatus readSymKeyESK(std::span<const std::uint8_t> body, SymKeyESKBody *out)
{
    qel::ByteCursor c(body);
    SymKeyESKBody read;
    // Bodies shorter than the minimum are refused before any field is read.
    if (body.size() < kSymKeyESKMinimum || !c.u8(read.version) || !c.u8(read.cipher))
        return QELError_MalformedESK;
    if (read.version != kSymKeyESKVersion)
        return QELError_UnknownPacketVersion;
    if (qelCipherDescriptorFind(read.cipher) == nullptr)
        return QELError_UnknownESKAlgorithm;
    // The S2K code alone knows how long each type of specifier is.
    const std::span<const std::uint8_t> rest = c.rest();
    // The return value is taken as the specifier's length; a negative one is passed back
    // unchanged.
    const QELStatus measured = qelS2KParse(nullptr, nullptr, rest.data(), rest.size());
    if (measured < 0)
        return measured;
    // A length of zero, or one longer than what is left, is treated as an unknown specifier.
    if (measured == 0 || !c.bytes(static_cast<std::size_t>(measured), read.specifier))
        return QELError_UnknownESKAlgorithm;
    read.sealedKey = c.rest();
    *out = read;
    return 0;
}

std::size_t writeSymKeyESK(const SymKeyESKBody &body, std::span<std::uint8_t> out)
{
    const std::size_t size = symKeyESKSize(body.specifier.size(), body.sealedKey.size());
    if (out.size() < size)
        return 0;
    out[0] = body.version;
    out[1] = body.cipher;
    // The specifier starts at offset 2, and the sealed key follows it directly.
    auto next = std::copy(body.specifier.begin(), body.specifier.end(), out.begin() + kSymKeyESKHeader);
    std::copy(body.sealedKey.begin(), body.sealedKey.end(), next);
    return size;
}

} // namespace qel::packet
