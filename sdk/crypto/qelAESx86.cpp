// AES with AES-NI, over the same round-key words as the table code.
//
// The schedule keeps each round key as four words read big-endian, so a key
// is byte-swapped per word on its way into a register. Decryption runs the
// equivalent inverse cipher, whose middle round keys have been through
// InvMixColumns: exactly the form aesdec expects. The several-block paths
// interleave eight independent blocks so the AES unit's latency is hidden.
#include "qelCryptoCPU.h"

#if defined(QEL_CRYPTO_X86)

#include <immintrin.h>

#include <type_traits>

#define QEL_SHA1NI_TARGET __attribute__((target("aes,sha,sse4.1,ssse3")))
#include "qelSHA1NI.h"
#include "qelWipe.h"

#define QEL_AES_TARGET __attribute__((target("aes,sse4.1,ssse3")))

namespace {

constexpr int kWide = 8;

QEL_AES_TARGET inline __m128i wordSwap()
{
    return _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
}

QEL_AES_TARGET inline __m128i loadKey(const std::uint32_t *words)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(words)), wordSwap());
}

QEL_AES_TARGET inline __m128i load(const std::uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

QEL_AES_TARGET inline void store(std::uint8_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Round keys in the order a pass uses them: encryption from key 0 up,
// decryption from key Nr down.
struct Keys {
    __m128i k[15];
    int nr;

    QEL_AES_TARGET Keys(const std::uint32_t *rk, int rounds, bool decrypt) : nr(rounds)
    {
        for (int r = 0; r <= nr; ++r)
            k[r] = loadKey(rk + 4 * (decrypt ? nr - r : r));
    }
    ~Keys() { qelSecureWipe(k, sizeof k); }
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;
};

template <bool kDecrypt>
QEL_AES_TARGET inline __m128i aesRound(__m128i x, __m128i k)
{
    return kDecrypt ? _mm_aesdec_si128(x, k) : _mm_aesenc_si128(x, k);
}

template <bool kDecrypt>
QEL_AES_TARGET inline __m128i aesLastRound(__m128i x, __m128i k)
{
    return kDecrypt ? _mm_aesdeclast_si128(x, k) : _mm_aesenclast_si128(x, k);
}

template <bool kDecrypt>
QEL_AES_TARGET inline __m128i cryptOne(const Keys &keys, __m128i x)
{
    x = _mm_xor_si128(x, keys.k[0]);
    for (int r = 1; r < keys.nr; ++r)
        x = aesRound<kDecrypt>(x, keys.k[r]);
    return aesLastRound<kDecrypt>(x, keys.k[keys.nr]);
}

// Applies STEP(j) to the eight blocks with constant indices, so that the
// blocks stay in registers.
#define QEL_AES_EACH(STEP) STEP(0) STEP(1) STEP(2) STEP(3) STEP(4) STEP(5) STEP(6) STEP(7)

// kWide blocks side by side, round by round.
template <bool kDecrypt>
QEL_AES_TARGET inline void cryptWide(const Keys &keys, __m128i (&x)[kWide])
{
    static_assert(kWide == 8);
    const __m128i first = keys.k[0];
#define QEL_AES_FIRST(j) x[j] = _mm_xor_si128(x[j], first);
    QEL_AES_EACH(QEL_AES_FIRST)
#undef QEL_AES_FIRST
    for (int r = 1; r < keys.nr; ++r) {
        const __m128i k = keys.k[r];
#define QEL_AES_MIDDLE(j) x[j] = aesRound<kDecrypt>(x[j], k);
        QEL_AES_EACH(QEL_AES_MIDDLE)
#undef QEL_AES_MIDDLE
    }
    const __m128i last = keys.k[keys.nr];
#define QEL_AES_LAST(j) x[j] = aesLastRound<kDecrypt>(x[j], last);
    QEL_AES_EACH(QEL_AES_LAST)
#undef QEL_AES_LAST
}

} // namespace

QEL_AES_TARGET std::uint32_t qelAESSubWordNI(std::uint32_t word)
{
    // aeskeygenassist substitutes the bytes of lane 1 into lane 0; the word's
    // first byte is its most significant one.
    const __m128i x = _mm_set_epi32(0, 0, static_cast<int>(__builtin_bswap32(word)), 0);
    return __builtin_bswap32(static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(x, 0))));
}

QEL_AES_TARGET void qelAESInvMixKeysNI(std::uint32_t *words, std::size_t keys)
{
    for (std::size_t i = 0; i < keys; ++i, words += 4) {
        const __m128i k = _mm_aesimc_si128(loadKey(words));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(words), _mm_shuffle_epi8(k, wordSwap()));
    }
}

QEL_AES_TARGET void qelAESEncryptBlockNI(const std::uint32_t *rk, int nr, const std::uint8_t *in, std::uint8_t *out)
{
    __m128i x = _mm_xor_si128(load(in), loadKey(rk));
    for (int r = 1; r < nr; ++r)
        x = _mm_aesenc_si128(x, loadKey(rk + 4 * r));
    store(out, _mm_aesenclast_si128(x, loadKey(rk + 4 * nr)));
}

QEL_AES_TARGET void qelAESDecryptBlockNI(const std::uint32_t *rk, int nr, const std::uint8_t *in, std::uint8_t *out)
{
    __m128i x = _mm_xor_si128(load(in), loadKey(rk + 4 * nr));
    for (int r = nr - 1; r > 0; --r)
        x = _mm_aesdec_si128(x, loadKey(rk + 4 * r));
    store(out, _mm_aesdeclast_si128(x, loadKey(rk)));
}

QEL_AES_TARGET void qelAESCFBEncryptNI(const std::uint32_t *rk, int nr, const std::uint8_t *iv, const std::uint8_t *in,
                                       std::uint8_t *out, std::size_t blocks)
{
    const Keys keys(rk, nr, false);
    __m128i reg = load(iv);
    for (std::size_t i = 0; i < blocks; ++i) {
        reg = _mm_xor_si128(cryptOne<false>(keys, reg), load(in + 16 * i));
        store(out + 16 * i, reg);
    }
}

QEL_AES_TARGET void qelAESCFBDecryptNI(const std::uint32_t *rk, int nr, const std::uint8_t *iv, const std::uint8_t *in,
                                       std::uint8_t *out, std::size_t blocks)
{
    const Keys keys(rk, nr, false);
    __m128i reg = load(iv);
    std::size_t i = 0;
    for (; i + kWide <= blocks; i += kWide) {
        // Every keystream block comes from ciphertext already at hand.
        __m128i c[kWide], x[kWide];
#define QEL_AES_LOAD(j) c[j] = load(in + 16 * (i + j));
        QEL_AES_EACH(QEL_AES_LOAD)
        x[0] = reg;
#define QEL_AES_FEEDBACK(j) if (j > 0) x[j] = c[j > 0 ? j - 1 : 0];
        QEL_AES_EACH(QEL_AES_FEEDBACK)
#undef QEL_AES_FEEDBACK
        cryptWide<false>(keys, x);
#define QEL_AES_STORE(j) store(out + 16 * (i + j), _mm_xor_si128(x[j], c[j]));
        QEL_AES_EACH(QEL_AES_STORE)
#undef QEL_AES_STORE
        reg = c[kWide - 1];
    }
    for (; i < blocks; ++i) {
        const __m128i c = load(in + 16 * i);
        store(out + 16 * i, _mm_xor_si128(cryptOne<false>(keys, reg), c));
        reg = c;
    }
}

QEL_AES_TARGET void qelAESCBCDecryptNI(const std::uint32_t *rk, int nr, const std::uint8_t *iv, const std::uint8_t *in,
                                       std::uint8_t *out, std::size_t blocks)
{
    const Keys keys(rk, nr, true);
    __m128i chain = load(iv);
    std::size_t i = 0;
    for (; i + kWide <= blocks; i += kWide) {
        __m128i c[kWide], x[kWide];
        QEL_AES_EACH(QEL_AES_LOAD)
#define QEL_AES_COPY(j) x[j] = c[j];
        QEL_AES_EACH(QEL_AES_COPY)
#undef QEL_AES_COPY
        cryptWide<true>(keys, x);
        store(out + 16 * i, _mm_xor_si128(x[0], chain));
#define QEL_AES_STORE(j) if (j > 0) store(out + 16 * (i + j), _mm_xor_si128(x[j], c[j > 0 ? j - 1 : 0]));
        QEL_AES_EACH(QEL_AES_STORE)
#undef QEL_AES_STORE
        chain = c[kWide - 1];
    }
    for (; i < blocks; ++i) {
        const __m128i c = load(in + 16 * i);
        store(out + 16 * i, _mm_xor_si128(cryptOne<true>(keys, c), chain));
        chain = c;
    }
}

#undef QEL_AES_LOAD
#undef QEL_AES_EACH

// CBC decryption with VAES: four blocks to a 512-bit register, sixteen
// blocks (four registers) side by side. Each block's chaining value is the
// ciphertext block before it: the register of blocks j-1 .. j+2, made from
// two loaded registers with one lane move, the last block of the previous
// group riding in the top lane of `chain`. Everything of a group is loaded
// before any of it is stored, so in == out works. (The zero-masked forms
// with every lane selected are the plain instructions; the plain intrinsics
// start from an "undefined" register that g++ 12 warns about.)
#define QEL_VAES_TARGET __attribute__((target("vaes,avx512f,aes,sse4.1,ssse3")))

namespace {

template <int kRegs>
QEL_VAES_TARGET inline void vaesDecryptGroup(const __m512i *k, int nr, const std::uint8_t *in, std::uint8_t *out,
                                             __m512i &chain)
{
    __m512i c[kRegs], x[kRegs];
    for (int j = 0; j < kRegs; ++j) {
        c[j] = _mm512_loadu_si512(in + 64 * j);
        x[j] = _mm512_xor_si512(c[j], k[0]);
    }
    for (int r = 1; r < nr; ++r) {
        for (int j = 0; j < kRegs; ++j)
            x[j] = _mm512_aesdec_epi128(x[j], k[r]);
    }
    for (int j = 0; j < kRegs; ++j) {
        const __m512i previous = _mm512_maskz_alignr_epi64(0xFF, c[j], j == 0 ? chain : c[j - 1], 6);
        _mm512_storeu_si512(out + 64 * j, _mm512_xor_si512(_mm512_aesdeclast_epi128(x[j], k[nr]), previous));
    }
    chain = c[kRegs - 1];
}

} // namespace

QEL_VAES_TARGET void qelAESCBCDecryptVAES(const std::uint32_t *rk, int nr, const std::uint8_t *iv,
                                          const std::uint8_t *in, std::uint8_t *out, std::size_t blocks)
{
    __m512i k[15];
    for (int r = 0; r <= nr; ++r)
        k[r] = _mm512_maskz_broadcast_i32x4(0xFFFF, loadKey(rk + 4 * (nr - r)));
    __m512i chain = _mm512_inserti32x4(_mm512_setzero_si512(), load(iv), 3);
    std::size_t i = 0;
    for (; i + 16 <= blocks; i += 16)
        vaesDecryptGroup<4>(k, nr, in + 16 * i, out + 16 * i, chain);
    for (; i + 4 <= blocks; i += 4)
        vaesDecryptGroup<1>(k, nr, in + 16 * i, out + 16 * i, chain);
    if (i < blocks) {
        alignas(16) std::uint8_t last[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(last), _mm512_maskz_extracti32x4_epi32(0xF, chain, 3));
        qelAESCBCDecryptNI(rk, nr, last, in + 16 * i, out + 16 * i, blocks - i);
        qelSecureWipe(last, sizeof last);
    }
    qelSecureWipe(k, sizeof k);
}

// The five SHA-1 chaining words to and from the registers the SHA
// instructions work on.
[[gnu::always_inline]] QEL_SHA1NI_TARGET static inline void sha1Load(const std::uint32_t *h, __m128i &abcd, __m128i &e)
{
    abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1B);
    e = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
}

[[gnu::always_inline]] QEL_SHA1NI_TARGET static inline void sha1Store(std::uint32_t *h, __m128i abcd, __m128i e)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

// CFB decryption and SHA-1 of the plaintext in one loop: SHA-1 is a single
// chain of dependent rounds that leaves most of the vector units idle, and
// the four blocks of decryption per 64-byte unit do not depend on it. The
// loop runs one unit apart: while unit u is hashed, unit u+1 is decrypted,
// one AES round of its four blocks beside each group of SHA-1 rounds. Left to
// the processor, a whole block of waiting SHA-1 instructions would fill the
// scheduler ahead of the AES work. The plaintext goes to the hash from
// registers.
namespace {

// Calls f with the round count (10, 12 or 14) as a compile-time constant, so
// that a kernel's rounds unroll and can be placed between other work.
template <class F>
QEL_AES_TARGET void withRounds(int nr, F &&f)
{
    if (nr == 10)
        f(std::integral_constant<int, 10>());
    else if (nr == 12)
        f(std::integral_constant<int, 12>());
    else
        f(std::integral_constant<int, 14>());
}

QEL_AES_TARGET inline void storeUnit(std::uint8_t *p, __m128i b0, __m128i b1, __m128i b2, __m128i b3)
{
    store(p, b0);
    store(p + 16, b1);
    store(p + 32, b2);
    store(p + 48, b3);
}

template <int kNr>
struct DecryptUnit {
    const Keys &keys;
    __m128i c0, c1, c2, c3, x0, x1, x2, x3;

    // Loads the unit at `in` whose register block before it is reg.
    [[gnu::always_inline]] QEL_SHA1NI_TARGET DecryptUnit(const Keys &k, const std::uint8_t *in, __m128i reg)
        : keys(k), c0(load(in)), c1(load(in + 16)), c2(load(in + 32)), c3(load(in + 48)), x0(reg), x1(c0), x2(c1),
          x3(c2)
    {
    }

    // The SHA-1 hook: round g at the start of round group g, so that the
    // plaintext is ready early for the next unit's hash.
    [[gnu::always_inline]] QEL_SHA1NI_TARGET void operator()(int g)
    {
        if (g <= kNr)
            round(g);
    }

    // AES round r (0..kNr) of the four blocks.
    [[gnu::always_inline]] QEL_SHA1NI_TARGET void round(int r)
    {
        if (r == 0) {
            const __m128i k = keys.k[0];
            x0 = _mm_xor_si128(x0, k);
            x1 = _mm_xor_si128(x1, k);
            x2 = _mm_xor_si128(x2, k);
            x3 = _mm_xor_si128(x3, k);
        } else if (r < kNr) {
            const __m128i k = keys.k[r];
            x0 = _mm_aesenc_si128(x0, k);
            x1 = _mm_aesenc_si128(x1, k);
            x2 = _mm_aesenc_si128(x2, k);
            x3 = _mm_aesenc_si128(x3, k);
        } else {
            const __m128i k = keys.k[kNr];
            x0 = _mm_xor_si128(_mm_aesenclast_si128(x0, k), c0);
            x1 = _mm_xor_si128(_mm_aesenclast_si128(x1, k), c1);
            x2 = _mm_xor_si128(_mm_aesenclast_si128(x2, k), c2);
            x3 = _mm_xor_si128(_mm_aesenclast_si128(x3, k), c3);
        }
    }

    // The whole unit without a hash beside it; afterwards x0..x3 hold the plaintext.
    [[gnu::always_inline]] QEL_SHA1NI_TARGET void run()
    {
        for (int r = 0; r <= kNr; ++r)
            round(r);
    }
};

template <int kNr>
__attribute__((target("aes,sha,sse4.1,ssse3"))) void
cfbDecryptSHA1(const Keys &keys, __m128i reg, const std::uint8_t *in, std::uint8_t *out, std::size_t units,
               std::uint32_t *h, std::size_t hashUnits)
{
    static_assert(kNr >= 10 && kNr < 20, "the rounds must fit between the SHA-1 groups");
    const __m128i reverse = qelSHA1NIReverse();
    __m128i abcd, e;
    sha1Load(h, abcd, e);
    if (hashUnits > units)
        hashUnits = units;
    std::size_t u = 0;
    if (hashUnits > 0) {
        DecryptUnit<kNr> first(keys, in, reg);
        first.run();
        __m128i p0 = first.x0, p1 = first.x1, p2 = first.x2, p3 = first.x3;
        reg = first.c3;
        for (;; ++u) {
            const std::size_t at = 64 * u;
            storeUnit(out + at, p0, p1, p2, p3);
            const __m128i m0 = _mm_shuffle_epi8(p0, reverse), m1 = _mm_shuffle_epi8(p1, reverse);
            const __m128i m2 = _mm_shuffle_epi8(p2, reverse), m3 = _mm_shuffle_epi8(p3, reverse);
            if (u + 1 == units) {
                qelSHA1BlockNI(abcd, e, m0, m1, m2, m3);
                ++u;
                break;
            }
            DecryptUnit<kNr> next(keys, in + at + 64, reg);
            qelSHA1BlockNI(abcd, e, m0, m1, m2, m3, next);
            p0 = next.x0, p1 = next.x1, p2 = next.x2, p3 = next.x3;
            reg = next.c3;
            if (u + 1 == hashUnits) {
                // Unit u+1 is decrypted but not hashed.
                storeUnit(out + at + 64, p0, p1, p2, p3);
                u += 2;
                break;
            }
        }
    }
    for (; u < units; ++u) {
        DecryptUnit<kNr> unit(keys, in + 64 * u, reg);
        unit.run();
        storeUnit(out + 64 * u, unit.x0, unit.x1, unit.x2, unit.x3);
        reg = unit.c3;
    }
    sha1Store(h, abcd, e);
}

} // namespace

__attribute__((target("aes,sha,sse4.1,ssse3"))) void
qelAESCFBDecryptSHA1NI(const std::uint32_t *rk, int nr, const std::uint8_t *iv, const std::uint8_t *in,
                       std::uint8_t *out, std::size_t units, std::uint32_t *h, std::size_t hashUnits)
{
    const Keys keys(rk, nr, false);
    withRounds(nr, [&](auto rounds) { cfbDecryptSHA1<rounds()>(keys, load(iv), in, out, units, h, hashUnits); });
}

// CFB encryption and SHA-1 of the plaintext in one loop: each ciphertext
// block waits on the one before it, a chain of dependent AES rounds, and the
// hash of the same unit does not depend on it. The chain's rounds are spread
// evenly between the SHA-1 round groups, so that the two chains share the
// processor instead of one queueing behind the other.
namespace {

template <int kNr>
struct EncryptUnit {
    static constexpr int kSteps = 4 * (kNr + 1);
    const Keys &keys;
    std::uint8_t *out;
    __m128i p[4];
    __m128i reg, x;

    // The SHA-1 hook: step s runs after group s * 20 / kSteps.
    [[gnu::always_inline]] QEL_SHA1NI_TARGET void operator()(int g)
    {
        // g is a constant once inlined; unrolled, the loop folds to its steps.
#pragma GCC unroll 64
        for (int step = 0; step < kSteps; ++step)
            if (step * 20 / kSteps == g)
                round(step / (kNr + 1), step % (kNr + 1));
    }

    // AES round r of block b, which follows on the register block.
    [[gnu::always_inline]] QEL_SHA1NI_TARGET void round(int b, int r)
    {
        if (r == 0) {
            x = _mm_xor_si128(reg, keys.k[0]);
        } else if (r < kNr) {
            x = _mm_aesenc_si128(x, keys.k[r]);
        } else {
            reg = _mm_xor_si128(_mm_aesenclast_si128(x, keys.k[kNr]), p[b]);
            store(out + 16 * b, reg);
        }
    }
};

template <int kNr>
__attribute__((target("aes,sha,sse4.1,ssse3"))) void cfbEncryptSHA1(const std::uint32_t *rk, __m128i reg,
                                                                     const std::uint8_t *in, std::uint8_t *out,
                                                                     std::size_t units, std::uint32_t *h)
{
    // The keys live here rather than in the caller, so that the compiler
    // knows the stores to `out` between the rounds leave them alone and need
    // not reload them. (The decryption kernel stores once per unit, and
    // measures faster with its keys read from the caller's memory.)
    const Keys keys(rk, kNr, false);
    const __m128i reverse = qelSHA1NIReverse();
    __m128i abcd, e;
    sha1Load(h, abcd, e);
    for (std::size_t u = 0; u < units; ++u, in += 64, out += 64) {
        EncryptUnit<kNr> unit{keys, out, {load(in), load(in + 16), load(in + 32), load(in + 48)}, reg, reg};
        qelSHA1BlockNI(abcd, e, _mm_shuffle_epi8(unit.p[0], reverse), _mm_shuffle_epi8(unit.p[1], reverse),
                       _mm_shuffle_epi8(unit.p[2], reverse), _mm_shuffle_epi8(unit.p[3], reverse), unit);
        reg = unit.reg;
    }
    sha1Store(h, abcd, e);
}

} // namespace

__attribute__((target("aes,sha,sse4.1,ssse3"))) void
qelAESCFBEncryptSHA1NI(const std::uint32_t *rk, int nr, const std::uint8_t *iv, const std::uint8_t *in,
                       std::uint8_t *out, std::size_t units, std::uint32_t *h)
{
    withRounds(nr, [&](auto rounds) { cfbEncryptSHA1<rounds()>(rk, load(iv), in, out, units, h); });
}

#endif
