// An OpenPGP armor block made plainly, line by line, for tests that feed
// armored input built from binary fixtures.
#pragma once

#include "qelArmorCodecInternal.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

namespace qeltest {

// The block of the given kind ("MESSAGE", "PUBLIC KEY BLOCK", ...): 64
// characters a line and the CRC-24 checksum line.
inline std::string armorBlock(const char *kind, std::span<const std::uint8_t> data)
{
    std::string out = std::string("-----BEGIN PGP ") + kind + "-----\n\n";
    for (std::size_t at = 0; at < data.size(); at += 48) {
        char line[65];
        const std::size_t n = std::min<std::size_t>(48, data.size() - at);
        out.append(line, qelBase64Encode(data.data() + at, n, line));
        out += '\n';
    }
    const std::uint32_t crc = qelArmorCrc24(QELArmorCrc24Init, data.data(), data.size());
    const std::uint8_t crcBytes[3] = {std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
    char crcText[4];
    qelBase64Encode(crcBytes, 3, crcText);
    return out + "=" + std::string(crcText, 4) + "\n-----END PGP " + kind + "-----\n";
}

} // namespace qeltest
