// The 64-bit limb engine under the word arithmetic: numbers packed two words
// to a limb, multiplication, squaring and Montgomery reduction over limbs
// (rows, and columns unrolled for the common sizes), the Montgomery domain
// of one odd modulus, and the wiped scratch the routines above it work in.
// Shared by the exponentiations, the gcd and inverse and the constant-time
// path. On x86-64 the rows run on MULX/ADX where the processor has them
// (qelBigNumADX.cpp); every routine here asks for it by its adx or mulx
// argument, so the test build can send the same process down the portable
// rows too.
#pragma once

#include "qelBigNumWordInternal.h"
#include "qelHelpers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <x86intrin.h>
#define QEL_LIMB_CARRY_INTRINSICS 1
// Processors with MULX, ADCX and ADOX run the row with two independent carry
// chains (one for the product words, one for the accumulator), which roughly
// doubles the throughput of the inner loop. Each exponentiation asks once
// (qelCryptoUseMULX), so the test build can send it down the portable row.
#define QEL_BIGNUM_ADX 1
#endif

struct QELMemoryMgr;

namespace qel::limbs {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using u128 = unsigned __int128;

#if defined(QEL_BIGNUM_ADX)
// ---- the MULX/ADX rows (qelBigNumADX.cpp) ----------------------------------

// d[0..8*blocks-1] += s * w + carry, blocks >= 1; returns the carry limb.
u64 limbsMulAddAdx8(u64 *d, const u64 *s, std::size_t blocks, u64 w, u64 carry);
// d[0..4*blocks-1] += s * w + carry, blocks >= 1; returns the carry limb.
u64 limbsMulAddAdx4(u64 *d, const u64 *s, std::size_t blocks, u64 w, u64 carry);
// r = a b / 2^(64N) mod m for N = 16, 32 or 48; scratch holds 2N limbs.
template <std::size_t N>
void limbsMontMulAdx(u64 *r, const u64 *a, const u64 *b, const u64 *m, u64 mPrime, u64 *scratch);
// r = a^2 / 2^(64N) mod m for N = 16, 32 or 48; t holds 2N limbs.
template <std::size_t N> void limbsMontSqrAdx(u64 *r, const u64 *a, const u64 *m, u64 mPrime, u64 *t);
#endif

// ---- rows and carries ---------------------------------------------------------

// d[0..n-1] += s * w; returns the carry limb.
inline u64 limbsMulAdd(u64 *__restrict d, const u64 *__restrict s, std::size_t n, u64 w, bool adx)
{
    u64 c = 0;
    std::size_t i = 0;
#if defined(QEL_BIGNUM_ADX)
    if (adx) {
        if (n >= 8) {
            c = limbsMulAddAdx8(d, s, n / 8, w, 0);
            i = n & ~std::size_t(7);
        }
        if (n - i >= 4) {
            c = limbsMulAddAdx4(d + i, s + i, 1, w, c);
            i += 4;
        }
    }
#endif
    for (; i < n; ++i) {
        u128 p = (u128)s[i] * w + d[i] + c;
        d[i] = (u64)p;
        c = (u64)(p >> 64);
    }
    return c;
}

// d[0..n-1] = s * w; returns the carry limb.
inline u64 limbsMulSet(u64 *__restrict d, const u64 *__restrict s, std::size_t n, u64 w)
{
    u64 c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        u128 p = (u128)s[i] * w + c;
        d[i] = (u64)p;
        c = (u64)(p >> 64);
    }
    return c;
}

// r = a - b (Subtract) or a + b over n limbs; returns the borrow or the
// carry. No branch on the values. On x86-64 the carry intrinsics make one
// SBB or ADC chain of it (the 128-bit form leaves the compiler moving the
// carry through a register).
template <bool Subtract>
inline u64 limbsCarryRun(u64 *r, const u64 *a, const u64 *b, std::size_t n)
{
#if defined(QEL_LIMB_CARRY_INTRINSICS)
    unsigned char carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned long long v;
        carry = Subtract ? _subborrow_u64(carry, a[i], b[i], &v) : _addcarry_u64(carry, a[i], b[i], &v);
        r[i] = v;
    }
    return carry;
#else
    u64 carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const u128 v = Subtract ? (u128)a[i] - b[i] - carry : (u128)a[i] + b[i] + carry;
        r[i] = (u64)v;
        carry = (u64)(v >> 64) & 1;
    }
    return carry;
#endif
}

inline u64 limbsSub(u64 *r, const u64 *a, const u64 *b, std::size_t n) { return limbsCarryRun<true>(r, a, b, n); }
inline u64 limbsAdd(u64 *r, const u64 *a, const u64 *b, std::size_t n) { return limbsCarryRun<false>(r, a, b, n); }

// r = mask ? a : b for a mask of all ones or zero (r may be a or b), over
// 64-bit limbs or 32-bit words.
template <typename Word>
inline void limbsSelect(Word *r, const Word *a, const Word *b, std::size_t n, std::type_identity_t<Word> mask)
{
    for (std::size_t i = 0; i < n; ++i)
        r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// Compares two numbers of n words (or limbs) each: -1, 0 or 1.
template <typename Word, typename Size>
inline int compareWords(const Word *a, const Word *b, Size n)
{
    for (Size i = n; i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// r = x - m when x (n limbs, and the bit top above them) is not below m,
// else x, chosen by a mask. d takes x - m on the way: n limbs apart from x
// and m (it may be r); r may be x.
inline void limbsFinalSubtract(u64 *r, const u64 *x, const u64 *m, std::size_t n, u64 top, u64 *d)
{
    const u64 borrow = limbsSub(d, x, m, n);
    limbsSelect(r, d, x, n, 0 - (top | (borrow ^ 1)));
}

inline unsigned bitAt(const u32 *e, u32 i) { return (e[i >> 5] >> (i & 31)) & 1u; }

// ---- rows, columns and Montgomery products (qelBigNumKernel.cpp) -------------

// t[0..2n-1] = a * b.
void limbsMul(u64 *__restrict t, const u64 *a, const u64 *b, std::size_t n, bool adx);
// t[0..2n-1] = a^2: cross products once, doubled, plus the diagonal.
void limbsSqr(u64 *__restrict t, const u64 *a, std::size_t n, bool adx);
// r = t * 2^(-64n) mod m for t < m * 2^(64n); t (2n limbs) is destroyed.
// With constantTime the final subtraction is chosen by a mask, never by a
// branch (the value may be secret: a secret base, or a secret modulus);
// without it, only for values that are all public, it is skipped when not
// needed.
void limbsRedc(u64 *r, u64 *t, const u64 *m, std::size_t n, u64 mPrime, bool adx, bool constantTime);

// The sizes with unrolled kernels: columns, or on MULX/ADX for 16 and 32
// limbs straight rows (at the other sizes the general MULX/ADX rows do
// better than columns).
constexpr bool columnsUnrolled(std::size_t n) { return n == 4 || n == 16 || n == 32; }
// ... and on MULX/ADX, 48 limbs (3072 bits) by the windowed rows.
constexpr bool rowsUnrolled(std::size_t n) { return columnsUnrolled(n) || n == 48; }

// r = a b / 2^(64n) mod m and r = a^2 / 2^(64n) mod m for inputs below m;
// u is scratch of montScratchLimbs(n) limbs.
// Scratch of the products: the MULX/ADX rows take 2n limbs, the portable
// 48-limb square (the whole square, then the reduction) 5n.
constexpr std::size_t montScratchLimbs(std::size_t n) { return 5 * n + 1; }
void limbsMontMul(u64 *r, const u64 *a, const u64 *b, const u64 *m, std::size_t n, u64 mPrime, u64 *u, bool mulx);
void limbsMontSqr(u64 *r, const u64 *a, const u64 *m, std::size_t n, u64 mPrime, u64 *u, bool mulx);

// -m0^-1 mod 2^64 by Newton's iteration: m0 is its own inverse to three
// bits, and each of the five steps doubles them; a fixed count, so a secret
// modulus shows nothing.
u64 limbMontgomeryConstant(u64 m0);

// Words to limbs (the words past n read as zero) and back.
void packLimbs(u64 *d, std::size_t limbs, const u32 *s, u32 n);
void unpackLimbs(u32 *d, u32 n, const u64 *s);

// ---------------------------------------------------------------------------
// Scratch bookkeeping: every block is wiped and released on every exit.
// ---------------------------------------------------------------------------

class Scratch {
public:
    Scratch(QELMemoryMgr *mgr, bool secure) : mgr_(mgr), secure_(secure) {}
    template <typename T> T *get(std::size_t elements)
    {
        if (count_ == kMax || !blocks_[count_].reset(mgr_, (elements ? elements : 1) * sizeof(T), secure_))
            return nullptr;
        return reinterpret_cast<T *>(blocks_[count_++].get());
    }
    // Releases the most recent blocks down to the given count.
    void releaseTo(std::size_t keep)
    {
        while (count_ > keep)
            blocks_[--count_].release();
    }
    std::size_t count() const { return count_; }

private:
    static constexpr std::size_t kMax = 160;
    QELMemoryMgr *mgr_;
    bool secure_;
    std::size_t count_ = 0;
    qel::WipedBuffer<std::uint8_t> blocks_[kMax];
};

// Montgomery domain for one odd modulus.
struct MontDomain {
    u32 n32;     // significant words of the modulus
    std::size_t n; // limbs
    u64 *m;      // modulus limbs
    u64 mPrime;
    u64 *t;      // product scratch, montScratchLimbs(n) limbs
    u32 *mCopy;  // modulus words, normalised by divisions
    u32 *div;    // division scratch
    u32 divWords;
    bool adx;
    bool constantTime; // the constant-time routines' domains

    void mul(u64 *r, const u64 *a, const u64 *b)
    {
        if (!adx || rowsUnrolled(n)) {
            limbsMontMul(r, a, b, m, n, mPrime, t, adx);
            return;
        }
        limbsMul(t, a, b, n, adx);
        limbsRedc(r, t, m, n, mPrime, adx, constantTime);
    }
    void sqr(u64 *r, const u64 *a)
    {
        if (!adx || rowsUnrolled(n)) {
            limbsMontSqr(r, a, m, n, mPrime, t, adx);
            return;
        }
        limbsSqr(t, a, n, adx);
        limbsRedc(r, t, m, n, mPrime, adx, constantTime);
    }
    // r = x * R mod m, for any x of xLen words (xLen + 2n <= divWords).
    void toMont(u64 *r, const u32 *x, u32 xLen)
    {
        xLen = qelWordsSignificantLength(x, xLen);
        u32 shift = (u32)(2 * n);
        u32 total = xLen + shift;
        qelWordsZero(div, shift);
        qelWordsCopy(div + shift, x, xLen);
        reduceDiv(total);
        packLimbs(r, n, div, n32);
    }
    // r = 2^p * R mod m.
    void powerOfTwoToMont(u64 *r, u32 p)
    {
        u32 bit = p + (u32)(64 * n);
        u32 total = bit / 32 + 1;
        qelWordsZero(div, total);
        div[bit / 32] = 1u << (bit % 32);
        reduceDiv(total);
        packLimbs(r, n, div, n32);
    }
    // div[0..total-1] mod modulus, remainder left in div[0..n32-1].
    void reduceDiv(u32 total)
    {
        if (total < n32) {
            qelWordsZero(div + total, n32 - total);
            return;
        }
        qelWordsDivide(div + n32, div, total, mCopy, n32);
    }
    void fromMont(u32 *result, const u64 *a)
    {
        std::memcpy(t, a, n * sizeof(u64));
        std::memset(t + n, 0, n * sizeof(u64));
        u64 *r = t + n; // reuse: limbsRedc reads t fully before writing r
        limbsRedc(r, t, m, n, mPrime, adx, constantTime);
        unpackLimbs(result, n32, r);
    }
};

} // namespace qel::limbs
