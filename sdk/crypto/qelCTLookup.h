// Table reads whose addresses do not depend on the index: every entry is
// loaded and the one asked for kept under a mask. For the ciphers' twins
// that protect stored secret keys, where a few blocks are enciphered under
// a key that is a secret of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qelBitOps.h"

template <typename T>
inline T qelCTLookup(std::span<const T> table, std::uint32_t index)
{
    T r = 0;
    for (std::uint32_t j = 0; j < table.size(); ++j)
        r |= table[j] & static_cast<T>(0 - static_cast<T>(qelCTEqualMask(j, index) & 1u));
    return r;
}

// A set bit of x as 0 or 1 without a branch, for permutations of key bits.
inline std::uint64_t qelCTBit(std::uint64_t x, unsigned position)
{
    return (x >> position) & 1u;
}
