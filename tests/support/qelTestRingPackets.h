// Packets of synthetic key rings for tests and benchmarks that build webs of
// keys whose signatures are not checked, only taken as valid: old-format
// packets, version 4 RSA keys whose modulus is noise, and version 4
// certifications that name their issuer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace qeltest {

using RingBytes = std::vector<std::uint8_t>;

inline void ringBE16(RingBytes &b, std::size_t v)
{
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

inline void ringBE32(RingBytes &b, std::uint32_t v)
{
    ringBE16(b, v >> 16);
    ringBE16(b, v & 0xFFFF);
}

// An old-format packet with a two-octet length.
inline void ringPacket(RingBytes &ring, std::uint8_t tag, const RingBytes &body)
{
    ring.push_back(std::uint8_t(0x80 | (tag << 2) | 1));
    ringBE16(ring, body.size());
    ring.insert(ring.end(), body.begin(), body.end());
}

// A version 4 RSA-1024 key body created at `created`, its modulus drawn from
// rng (top and bottom bits set), exponent 65537.
inline RingBytes noiseRSAKeyBody(std::mt19937 &rng, std::uint32_t created)
{
    RingBytes b{4};
    ringBE32(b, created);
    b.push_back(1);
    ringBE16(b, 1024);
    for (int k = 0; k < 128; ++k)
        b.push_back(std::uint8_t(k == 0 ? 0x80 | rng() : k == 127 ? rng() | 1 : rng()));
    ringBE16(b, 17);
    b.insert(b.end(), {0x01, 0x00, 0x01});
    return b;
}

// A version 4 certification of the given type and digest by the issuer
// (its eight-octet key ID in an unhashed Issuer subpacket), with a creation
// time and a one-octet stand-in for the signature.
inline RingBytes noiseCertificationBody(const std::uint8_t issuer[8], std::uint32_t created, std::uint8_t type,
                                        std::uint8_t hash)
{
    RingBytes b{4, type, 1, hash};
    ringBE16(b, 6);
    b.insert(b.end(), {5, 2});
    ringBE32(b, created);
    ringBE16(b, 10);
    b.insert(b.end(), {9, 16});
    b.insert(b.end(), issuer, issuer + 8);
    b.insert(b.end(), {0xAB, 0xCD, 0x00, 0x08, 0xFF});
    return b;
}

} // namespace qeltest
