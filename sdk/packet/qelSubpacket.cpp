/*
 * Decodes and encodes the subpacket length form shared by signature areas and user attribute
 * bodies. readSubpacket reads one length, splits the type octet into type and critical bit and
 * takes the remaining octets as data, advancing the cursor past the subpacket.
 * writeSubpacketLength chooses one, two or five length octets, and appendSubpacket uses it to
 * build a whole subpacket.
 */
#include "qelSubpacketInternal.h"

namespace qel::packet {

bool readSubpacket(qel::ByteCursor &area, Subpacket &out)
{
    std::uint8_t first = 0;
    if (area.remaining() < 2 || !area.u8(first))
        return false;
    std::uint64_t length = 0;
    if (first < 192) {
        length = first;
    } else if (first < 255) {
        std::uint8_t second = 0;
        if (!area.u8(second))
            return false;
        // Example: first 193 and second 10 give ((193 - 192) << 8) + 10 + 192 = 458.
        length = (std::uint64_t(first - 192) << 8) + second + 192;
    } else if (!area.beN(length, 4)) {
        return false;
    }
    std::uint8_t type = 0;
    std::span<const std::uint8_t> data;
    // The length counts the type octet, so zero leaves no type octet and the data takes length - 1
    // octets.
    if (length == 0 || length > area.remaining() || !area.u8(type) || !area.bytes(std::size_t(length - 1), data))
        return false;
    out.type = type & std::uint8_t(~kSubpacketCritical);
    out.critical = (type & kSubpacketCritical) != 0;
    out.data = data;
    return true;
}

std::size_t writeSubpacketLength(std::uint8_t *out, std::uint32_t length, SubpacketLengthForm form)
{
    const std::size_t size = form == SubpacketLengthForm::FiveOctets ? 5 : subpacketLengthSize(length);
    switch (size) {
    case 1:
        out[0] = std::uint8_t(length);
        break;
    case 2:
        // Inverse of the read: 458 minus 192 is 266, giving octets 193 and 10.
        out[0] = std::uint8_t(((length - 192) >> 8) + 192);
        out[1] = std::uint8_t((length - 192) & 0xFF);
        break;
    default:
        out[0] = 0xFF;
        for (int i = 0; i < 4; ++i)
            out[1 + i] = std::uint8_t(length >> (24 - 8 * i));
        break;
    }
    return size;
}

void appendSubpacketLength(std::vector<std::uint8_t> &out, std::uint32_t length)
{
    std::uint8_t octets[5];
    const std::size_t n = writeSubpacketLength(octets, length);
    out.insert(out.end(), octets, octets + n);
}

bool appendSubpacket(std::vector<std::uint8_t> &out, std::uint8_t type, bool critical,
                     std::span<const std::uint8_t> data)
{
    // The length written is the data size plus one for the type octet, and it must fit in 32 bits.
    if (data.size() >= 0xFFFFFFFFu)
        return false;
    appendSubpacketLength(out, std::uint32_t(data.size() + 1));
    out.push_back(std::uint8_t(type | (critical ? kSubpacketCritical : 0)));
    out.insert(out.end(), data.begin(), data.end());
    return true;
}

} // namespace qel::packet
