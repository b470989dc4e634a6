#include "qelSubpacketInternal.h"

bool qelSubpacketNext(qel::ByteCursor &area, QELSubpacket &out)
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
        length = (std::uint64_t(first - 192) << 8) + second + 192;
    } else if (!area.beN(length, 4)) {
        return false;
    }
    std::uint8_t type = 0;
    std::span<const std::uint8_t> data;
    if (length == 0 || length > area.remaining() || !area.u8(type) || !area.bytes(std::size_t(length - 1), data))
        return false;
    out.type = type & std::uint8_t(~qel::packet::kSubpacketCritical);
    out.critical = (type & qel::packet::kSubpacketCritical) != 0;
    out.data = data;
    return true;
}

std::size_t qelSubpacketWriteLength(std::uint8_t *out, std::uint32_t length, QELSubpacketLengthForm form)
{
    const std::size_t size = form == QELSubpacketLengthForm::FiveOctets ? 5 : qelSubpacketLengthSize(length);
    switch (size) {
    case 1:
        out[0] = std::uint8_t(length);
        break;
    case 2:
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

void qelSubpacketAppendLength(std::vector<std::uint8_t> &out, std::uint32_t length)
{
    std::uint8_t octets[5];
    const std::size_t n = qelSubpacketWriteLength(octets, length);
    out.insert(out.end(), octets, octets + n);
}

bool qelSubpacketAppend(std::vector<std::uint8_t> &out, std::uint8_t type, bool critical,
                        std::span<const std::uint8_t> data)
{
    if (data.size() >= 0xFFFFFFFFu)
        return false;
    qelSubpacketAppendLength(out, std::uint32_t(data.size() + 1));
    out.push_back(std::uint8_t(type | (critical ? qel::packet::kSubpacketCritical : 0)));
    out.insert(out.end(), data.begin(), data.end());
    return true;
}
