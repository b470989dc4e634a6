/*
 * Reads and writes the thirteen-octet one-pass body in one fixed order: version, type, hash
 * algorithm, key algorithm, the eight-octet key ID at octets 4 to 11, then the nested octet at 12.
 */
#include "qelOnePassPacketInternal.h"

#include "qelHelpers.h"

#include <algorithm>

namespace qel::packet {

bool readOnePass(std::span<const std::uint8_t> body, OnePassBody *out)
{
    qel::ByteCursor c(body);
    // Fields land in a local first, so a rejected body leaves out as it was; the size test comes
    // first, so fourteen octets fail too.
    OnePassBody read;
    if (body.size() != kOnePassBodyLength || !c.u8(read.version) || read.version != kOnePassVersion ||
        !c.u8(read.type) || !c.u8(read.hashAlgorithm) || !c.u8(read.publicKeyAlgorithm) || !c.copy(read.keyID) ||
        !c.u8(read.nested) || !c.empty())
        return false;
    *out = read;
    return true;
}

std::size_t writeOnePass(const OnePassBody &body, std::span<std::uint8_t, kOnePassBodyLength> out)
{
    out[0] = body.version;
    out[1] = body.type;
    out[2] = body.hashAlgorithm;
    out[3] = body.publicKeyAlgorithm;
    std::copy(body.keyID.begin(), body.keyID.end(), out.begin() + 4);
    out[12] = body.nested;
    return kOnePassBodyLength;
}

} // namespace qel::packet
