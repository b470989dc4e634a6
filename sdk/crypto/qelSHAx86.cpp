// SHA-1 and SHA-256 compression with the SHA extensions, SHA-512 with AVX2
// or AVX-512 VL.
//
// Only the functions here are compiled for those instructions; the rest of
// the SDK keeps the baseline flags, and callers ask qelCryptoUseSHA() (or
// qelCryptoUseAVX2(), qelCryptoUseAVX512()) first.
#include "qelCryptoCPU.h"

#if defined(QEL_CRYPTO_X86)

#include <immintrin.h>

#include "qelSHA1NI.h"
#include "qelWipe.h"

#define QEL_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// ---- SHA-1 ------------------------------------------------------------------

// The message words of the block at p. As the SHA-1 hook it reads them early
// in the previous block's rounds, so that the next block's first rounds do
// not wait for its loads and byte swaps.
struct SHA1Words {
    const std::uint8_t *p;
    __m128i reverse, m[4];

    [[gnu::always_inline]] QEL_SHA_TARGET void load()
    {
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), reverse);
    }

    [[gnu::always_inline]] QEL_SHA_TARGET void operator()(int g)
    {
        if (g == 1)
            load();
    }
};

QEL_SHA_TARGET void sha1Blocks(std::uint32_t *h, const std::uint8_t *p, std::size_t count)
{
    if (count == 0)
        return;
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    SHA1Words next{p, qelSHA1NIReverse(), {}};
    next.load();
    for (; count > 1; --count) {
        const __m128i m0 = next.m[0], m1 = next.m[1], m2 = next.m[2], m3 = next.m[3];
        next.p += 64;
        qelSHA1BlockNI(abcd, e, m0, m1, m2, m3, next);
    }
    qelSHA1BlockNI(abcd, e, next.m[0], next.m[1], next.m[2], next.m[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

// ---- SHA-256 ----------------------------------------------------------------
//
// sha256rnds2 wants the state as {A, B, E, F} and {C, D, G, H} (highest lane
// first) and runs two rounds on the two low lanes of W + K.

// Four rounds on message group m (rounds 4g .. 4g+3).
#define QEL_SHA256_FOUR(m, g)                                                          \
    do {                                                                               \
        __m128i wk = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i *>(qelSHA256RoundConstants + 4 * (g)))); \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                  \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));         \
    } while (0)

// W[t..t+3] = msg2(msg1(W[t-16..], W[t-12..]) + W[t-7..t-4], W[t-4..]).
#define QEL_SHA256_EXPAND(m0, m1, m2, m3)                                              \
    m0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3)

QEL_SHA_TARGET void sha256Blocks(std::uint32_t *h, const std::uint8_t *p, std::size_t count)
{
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
    const __m128i badc = _mm_shuffle_epi32(dcba, 0xB1);   // lanes B A D C, low first
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);   // lanes H G F E
    __m128i abef = _mm_alignr_epi8(badc, efgh, 8);        // lanes F E B A
    __m128i cdgh = _mm_blend_epi16(efgh, badc, 0xF0);     // lanes H G D C
    for (; count > 0; --count, p += 64) {
        const __m128i abefIn = abef, cdghIn = cdgh;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), swap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), swap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), swap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), swap);
        QEL_SHA256_FOUR(m0, 0);
        QEL_SHA256_FOUR(m1, 1);
        QEL_SHA256_FOUR(m2, 2);
        QEL_SHA256_FOUR(m3, 3);
        for (int g = 4; g < 16; g += 4) {
            QEL_SHA256_EXPAND(m0, m1, m2, m3);
            QEL_SHA256_FOUR(m0, g);
            QEL_SHA256_EXPAND(m1, m2, m3, m0);
            QEL_SHA256_FOUR(m1, g + 1);
            QEL_SHA256_EXPAND(m2, m3, m0, m1);
            QEL_SHA256_FOUR(m2, g + 2);
            QEL_SHA256_EXPAND(m3, m0, m1, m2);
            QEL_SHA256_FOUR(m3, g + 3);
        }
        abef = _mm_add_epi32(abef, abefIn);
        cdgh = _mm_add_epi32(cdgh, cdghIn);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);   // lanes A B E F
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);   // lanes G H C D
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef QEL_SHA256_EXPAND
#undef QEL_SHA256_FOUR

// ---- SHA-512 ----------------------------------------------------------------
//
// Two copies of one kernel (qelSHA512Wide.inc): plain AVX2, and AVX-512 VL
// on the same 256-bit registers. A four-block schedule in 512-bit registers
// measured slower than either here, and its speed swung by a factor of three
// with where the linker put its code.

#define QEL_SHA512_WIDE_NS sha512avx2
#define QEL_SHA512_WIDE_TARGET __attribute__((target("avx2,bmi2")))
#define QEL_SHA512_WIDE_EVEX 0
#include "qelSHA512Wide.inc"
#undef QEL_SHA512_WIDE_EVEX
#undef QEL_SHA512_WIDE_TARGET
#undef QEL_SHA512_WIDE_NS

#define QEL_SHA512_WIDE_NS sha512evex
#define QEL_SHA512_WIDE_TARGET __attribute__((target("avx2,bmi2,avx512f,avx512vl")))
#define QEL_SHA512_WIDE_EVEX 1
#include "qelSHA512Wide.inc"
#undef QEL_SHA512_WIDE_EVEX
#undef QEL_SHA512_WIDE_TARGET
#undef QEL_SHA512_WIDE_NS

} // namespace

void qelSHA512BlocksAVX2(std::uint64_t *state, const std::uint8_t *p, std::size_t count)
{
    sha512avx2::blocks(state, p, count);
}

void qelSHA512BlocksAVX512(std::uint64_t *state, const std::uint8_t *p, std::size_t count)
{
    sha512evex::blocks(state, p, count);
}

void qelSHA1BlocksSHANI(std::uint32_t *chaining, const std::uint8_t *p, std::size_t count)
{
    sha1Blocks(chaining, p, count);
}

void qelSHA256BlocksSHANI(std::uint32_t *state, const std::uint8_t *p, std::size_t count)
{
    sha256Blocks(state, p, count);
}

#endif
