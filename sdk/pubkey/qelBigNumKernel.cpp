// The limb kernels: schoolbook rows, Montgomery reduction by rows, and
// Montgomery products by columns with the reduction in the same pass (loops
// unrolled whole for 4, 16 and 32 limbs), chosen by size and processor.
#include "qelBigNumKernelInternal.h"

#include <cstring>

namespace qel::limbs {

// t[0..2n-1] = a * b.
void limbsMul(u64 *__restrict t, const u64 *a, const u64 *b, std::size_t n, bool adx)
{
    t[n] = limbsMulSet(t, a, n, b[0]);
    for (std::size_t j = 1; j < n; ++j)
        t[j + n] = limbsMulAdd(t + j, a, n, b[j], adx);
}

// t[0..2n-1] = a^2: cross products once, doubled, plus the diagonal.
void limbsSqr(u64 *__restrict t, const u64 *a, std::size_t n, bool adx)
{
    t[0] = 0;
    t[2 * n - 1] = 0;
    if (n > 1) {
        t[n] = limbsMulSet(t + 1, a + 1, n - 1, a[0]);
        for (std::size_t i = 1; i + 1 < n; ++i)
            t[n + i] = limbsMulAdd(t + 2 * i + 1, a + i + 1, n - 1 - i, a[i], adx);
    }
    u64 top = 0;
    u64 c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        u64 lo = t[2 * i], hi = t[2 * i + 1];
        u64 lo2 = (lo << 1) | top;
        u64 hi2 = (hi << 1) | (lo >> 63);
        top = hi >> 63;
        u128 p = (u128)a[i] * a[i];
        u128 s = (u128)lo2 + (u64)p + c;
        t[2 * i] = (u64)s;
        s = (u128)hi2 + (u64)(p >> 64) + (u64)(s >> 64);
        t[2 * i + 1] = (u64)s;
        c = (u64)(s >> 64);
    }
}

// r = t * 2^(-64n) mod m for t < m * 2^(64n); t (2n limbs) is destroyed.
// With constantTime the final subtraction is chosen by a mask, never by a
// branch (the value may be secret: a secret base, or a secret modulus);
// without it, only for values that are all public, it is skipped when not
// needed.
void limbsRedc(u64 *r, u64 *t, const u64 *m, std::size_t n, u64 mPrime, bool adx, bool constantTime)
{
    u64 hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        u64 u = t[i] * mPrime;
        u64 c = limbsMulAdd(t + i, m, n, u, adx);
        u128 s = (u128)t[i + n] + c + hi;
        t[i + n] = (u64)s;
        hi = (u64)(s >> 64);
    }
    if (!constantTime) {
        if (hi || compareWords(t + n, m, n) >= 0)
            limbsSub(r, t + n, m, n);
        else if (r != t + n)
            std::memcpy(r, t + n, n * sizeof(u64));
        return;
    }
    const u64 borrow = limbsSub(t, t + n, m, n); // the low half is spent
    const u64 keepDifference = 0 - (hi | (borrow ^ 1));
    limbsSelect(r, t, t + n, n, keepDifference);
}

namespace {

// ---------------------------------------------------------------------------
// Montgomery products by columns (product scanning), the reduction in the
// same pass
// ---------------------------------------------------------------------------
//
// Column k of a b + u m gathers every product whose indices add up to k.
// The low and the high halves of the products go to two separate 128-bit
// sums, so no product waits for the carry of the one before it (a row-wise
// multiply-add is one long carry chain); the compiler keeps both sums in
// registers. The reduction factor u[k] is made once column k's other
// products are in; columns n .. 2n-1 are the result, written over r in
// place, which is safe even when r is a or b: column k reads a and b from
// index k-n+1 up and writes index k-n.

// The column sum: three words (c0 the low one). x86-64 adds each product
// with one carry chain (ADD, ADC, ADC) that the compiler will not produce
// from C; elsewhere the low and the high halves go to two 128-bit sums,
// which also leaves no product waiting for the previous one's carry.
#if defined(__x86_64__) && defined(__GNUC__)
// With Mulx (processors that have it) the product goes to any two
// registers, which saves the moves through RAX and RDX.
template <bool Mulx = false> struct ColumnSum {
    u64 c0 = 0, c1 = 0, c2 = 0;
    inline void mac(u64 x, u64 y)
    {
        u64 lo, hi;
        if constexpr (Mulx) {
            __asm__("mulxq %[x], %[lo], %[hi]\n\t"
                    "addq %[lo], %[c0]\n\t"
                    "adcq %[hi], %[c1]\n\t"
                    "adcq $0, %[c2]"
                    : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), [lo] "=&r"(lo), [hi] "=&r"(hi)
                    : [x] "rm"(x), "d"(y)
                    : "cc");
            return;
        }
        __asm__("mulq %[y]\n\t"
                "addq %%rax, %[c0]\n\t"
                "adcq %%rdx, %[c1]\n\t"
                "adcq $0, %[c2]"
                : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "=a"(lo), "=d"(hi)
                : "3"(x), [y] "rm"(y)
                : "cc");
    }
    inline void addWord(u64 w)
    {
        __asm__("addq %[w], %[c0]\n\t"
                "adcq $0, %[c1]\n\t"
                "adcq $0, %[c2]"
                : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2)
                : [w] "rm"(w)
                : "cc");
    }
    inline void add(const ColumnSum<Mulx> &o)
    {
        __asm__("addq %[o0], %[c0]\n\t"
                "adcq %[o1], %[c1]\n\t"
                "adcq %[o2], %[c2]"
                : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2)
                : [o0] "rm"(o.c0), [o1] "rm"(o.c1), [o2] "rm"(o.c2)
                : "cc");
    }
    u64 low() const { return c0; }
    // Drops the low word (the column is done).
    inline void shift()
    {
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    inline void twice()
    {
        c2 = (c2 << 1) | (c1 >> 63);
        c1 = (c1 << 1) | (c0 >> 63);
        c0 <<= 1;
    }
};
#else
template <bool Mulx = false> struct ColumnSum {
    u128 lo = 0, hi = 0; // the sum is lo + hi 2^64
    inline void mac(u64 x, u64 y)
    {
        const u128 p = (u128)x * y;
        lo += (u64)p;
        hi += (u64)(p >> 64);
    }
    inline void addWord(u64 w) { lo += w; }
    inline void add(const ColumnSum<Mulx> &o)
    {
        lo += o.lo;
        hi += o.hi;
    }
    u64 low() const { return (u64)lo; }
    inline void shift()
    {
        lo = (lo >> 64) + hi;
        hi = 0;
    }
    inline void twice()
    {
        lo <<= 1;
        hi <<= 1;
    }
};
#endif

// The general sizes' column loops run partly unrolled: at 48 limbs (3072
// bits) the loop's own count and branch cost about a fifth of the time.
#if defined(__clang__)
#define QEL_UNROLL_INNER _Pragma("unroll 16")
#else
#define QEL_UNROLL_INNER _Pragma("GCC unroll 16")
#endif

// The reduction's share of column k: u[i] m[k-i] for i in [from, to).
inline void columnReduce(ColumnSum<> &c, const u64 *u, const u64 *m, std::size_t from, std::size_t to,
                         std::size_t k)
{
    QEL_UNROLL_INNER
    for (std::size_t i = from; i < to; ++i)
        c.mac(u[i], m[k - i]);
}

// r = a b / 2^(64n) mod m for a b < m 2^(64n); u is n limbs of scratch.
void limbsMontMulAny(u64 *r, const u64 *a, const u64 *b, const u64 *m, std::size_t n, u64 mPrime, u64 *u)
{
    ColumnSum<> c;
    for (std::size_t k = 0; k < n; ++k) {
        QEL_UNROLL_INNER
        for (std::size_t i = 0; i <= k; ++i)
            c.mac(a[i], b[k - i]);
        columnReduce(c, u, m, 0, k, k);
        const u64 uk = c.low() * mPrime;
        u[k] = uk;
        c.mac(uk, m[0]);   // the column's low word is now zero
        c.shift();
    }
    for (std::size_t k = n; k < 2 * n - 1; ++k) {
        QEL_UNROLL_INNER
        for (std::size_t i = k - n + 1; i < n; ++i)
            c.mac(a[i], b[k - i]);
        columnReduce(c, u, m, k - n + 1, n, k);
        r[k - n] = c.low();
        c.shift();
    }
    r[n - 1] = c.low();
    c.shift();
    limbsFinalSubtract(r, r, m, n, c.low(), u);
}

// r = a^2 / 2^(64n) mod m for a < m: each cross product once, doubled.
void limbsMontSqrAny(u64 *r, const u64 *a, const u64 *m, std::size_t n, u64 mPrime, u64 *u)
{
    ColumnSum<> c;
    for (std::size_t k = 0; k < 2 * n - 1; ++k) {
        const std::size_t from = k < n ? 0 : k - n + 1;
        // a[i] a[k-i] for i < k-i, doubled; then the diagonal.
        ColumnSum<> x;
        QEL_UNROLL_INNER
        for (std::size_t i = from; 2 * i < k; ++i)
            x.mac(a[i], a[k - i]);
        x.twice();
        c.add(x);
        if ((k & 1) == 0)   // public: the column's index
            c.mac(a[k / 2], a[k / 2]);
        if (k < n) {
            columnReduce(c, u, m, 0, k, k);
            const u64 uk = c.low() * mPrime;
            u[k] = uk;
            c.mac(uk, m[0]);
        } else {
            columnReduce(c, u, m, from, n, k);
            r[k - n] = c.low();
        }
        c.shift();
    }
    r[n - 1] = c.low();
    c.shift();
    limbsFinalSubtract(r, r, m, n, c.low(), u);
}

// The same for the common sizes, N limbs known when compiled: the loops are
// unrolled whole, so every index is a constant and nothing but the products
// and their sums is left.
#if defined(__clang__)
#define QEL_UNROLL_ALL _Pragma("unroll")
#else
#define QEL_UNROLL_ALL _Pragma("GCC unroll 64")
#endif

template <std::size_t N, bool Mulx>
void limbsMontMulFixed(u64 *r, const u64 *a, const u64 *b, const u64 *m, u64 mPrime, u64 *u)
{
    ColumnSum<Mulx> c;
    QEL_UNROLL_ALL
    for (std::size_t k = 0; k < N; ++k) {
        QEL_UNROLL_ALL
        for (std::size_t i = 0; i <= k; ++i)
            c.mac(a[i], b[k - i]);
        QEL_UNROLL_ALL
        for (std::size_t i = 0; i < k; ++i)
            c.mac(u[i], m[k - i]);
        const u64 uk = c.low() * mPrime;
        u[k] = uk;
        c.mac(uk, m[0]);
        c.shift();
    }
    QEL_UNROLL_ALL
    for (std::size_t k = N; k < 2 * N - 1; ++k) {
        QEL_UNROLL_ALL
        for (std::size_t i = k - N + 1; i < N; ++i)
            c.mac(a[i], b[k - i]);
        QEL_UNROLL_ALL
        for (std::size_t i = k - N + 1; i < N; ++i)
            c.mac(u[i], m[k - i]);
        r[k - N] = c.low();
        c.shift();
    }
    r[N - 1] = c.low();
    c.shift();
    limbsFinalSubtract(r, r, m, N, c.low(), u);
}

// Column k of a^2 into c: the cross products a[i] a[k-i] (i < k-i) once,
// doubled, then the diagonal.
template <std::size_t N, bool Mulx>
__attribute__((always_inline)) inline void squareColumn(ColumnSum<Mulx> &c, const u64 *a, std::size_t k)
{
    const std::size_t from = k < N ? 0 : k - N + 1;
    ColumnSum<Mulx> x;
    QEL_UNROLL_ALL
    for (std::size_t i = from; 2 * i < k; ++i)
        x.mac(a[i], a[k - i]);
    x.twice();
    c.add(x);
    if ((k & 1) == 0)
        c.mac(a[k / 2], a[k / 2]);
}

template <std::size_t N, bool Mulx>
void limbsMontSqrFixed(u64 *r, const u64 *a, const u64 *m, u64 mPrime, u64 *u)
{
    ColumnSum<Mulx> c;
    QEL_UNROLL_ALL
    for (std::size_t k = 0; k < 2 * N - 1; ++k) {
        const std::size_t from = k < N ? 0 : k - N + 1;
        squareColumn<N>(c, a, k);
        QEL_UNROLL_ALL
        for (std::size_t i = from; i < (k < N ? k : N); ++i)
            c.mac(u[i], m[k - i]);
        if (k < N) {
            const u64 uk = c.low() * mPrime;
            u[k] = uk;
            c.mac(uk, m[0]);
        } else {
            r[k - N] = c.low();
        }
        c.shift();
    }
    r[N - 1] = c.low();
    c.shift();
    limbsFinalSubtract(r, r, m, N, c.low(), u);
}

// ---------------------------------------------------------------------------
// The portable products at 48 limbs (3072 bits): the product first, by
// Karatsuba over two halves, then the reduction in strips
// ---------------------------------------------------------------------------
//
// Fused columns at this size either run as loops whose lengths change every
// column (their control costs about a fifth of the time) or, unrolled whole,
// as more code than the instruction cache holds. Split in two, each half
// unrolls into code that fits: three products of 24 limbs (Karatsuba, a
// quarter fewer products than the schoolbook), and a reduction that takes
// its factors S at a time, each strip's long middle one loop of fixed shape.
// Everything runs on masks: the signs of the halves' differences and the
// final subtraction alike. Taken on x86-64, where the column sums are one
// carry chain; the two-sum columns elsewhere did better as loops.

// t[0..2N-1] = a^2 by columns (t apart from a).
template <std::size_t N> void squareColumns(u64 *__restrict t, const u64 *a)
{
    ColumnSum<> c;
    QEL_UNROLL_ALL
    for (std::size_t k = 0; k < 2 * N - 1; ++k) {
        squareColumn<N>(c, a, k);
        t[k] = c.low();
        c.shift();
    }
    t[2 * N - 1] = c.low();
}

// t[0..2N-1] = a b by columns (t apart from a and b).
template <std::size_t N> void mulColumns(u64 *__restrict t, const u64 *a, const u64 *b)
{
    ColumnSum<> c;
    QEL_UNROLL_ALL
    for (std::size_t k = 0; k < 2 * N - 1; ++k) {
        QEL_UNROLL_ALL
        for (std::size_t i = k < N ? 0 : k - N + 1; i <= (k < N ? k : N - 1); ++i)
            c.mac(a[i], b[k - i]);
        t[k] = c.low();
        c.shift();
    }
    t[2 * N - 1] = c.low();
}

// r = a + (b ^ flip) + carry (Subtract: a - b - carry) over N limbs,
// unrolled into one ADC or SBB chain; returns the carry or the borrow.
template <std::size_t N, bool Subtract>
inline u64 carryRunFixed(u64 *r, const u64 *a, const u64 *b, u64 flip = 0, u64 carry = 0)
{
#if defined(QEL_LIMB_CARRY_INTRINSICS)
    unsigned char c = (unsigned char)carry;
    QEL_UNROLL_ALL
    for (std::size_t i = 0; i < N; ++i) {
        unsigned long long v;
        c = Subtract ? _subborrow_u64(c, a[i], b[i] ^ flip, &v) : _addcarry_u64(c, a[i], b[i] ^ flip, &v);
        r[i] = v;
    }
    return c;
#else
    QEL_UNROLL_ALL
    for (std::size_t i = 0; i < N; ++i) {
        const u128 v = Subtract ? (u128)a[i] - (b[i] ^ flip) - carry : (u128)a[i] + (b[i] ^ flip) + carry;
        r[i] = (u64)v;
        carry = (u64)(v >> 64) & 1;
    }
    return carry;
#endif
}

// d = |a - b| over N limbs: the difference, negated under a mask when it
// borrowed; returns the mask (all ones when a < b).
template <std::size_t N> inline u64 absoluteDifference(u64 *__restrict d, const u64 *a, const u64 *b)
{
    const u64 negative = 0 - carryRunFixed<N, true>(d, a, b);
    u64 carry = negative & 1;
    QEL_UNROLL_ALL
    for (std::size_t i = 0; i < N; ++i) {
        const u128 v = (u128)(d[i] ^ negative) + carry;
        d[i] = (u64)v;
        carry = (u64)(v >> 64);
    }
    return negative;
}

// Karatsuba's cross term: with t holding the products of the low and the
// high halves (L = t[0..N-1], H = t[N..2N-1]), adds L + H + d (or L + H - d
// where negative is all ones) into t from limb N/2 up. The sum is never
// negative; e is scratch of N limbs.
template <std::size_t N> void addCrossTerm(u64 *__restrict t, const u64 *__restrict d, u64 negative, u64 *__restrict e)
{
    constexpr std::size_t H = N / 2;
    u64 top = carryRunFixed<N, false>(e, t, t + N);
    // -d in two's complement: its words, flipped, plus one; every word
    // above them is the mask.
    top += carryRunFixed<N, false>(e, e, d, negative, negative & 1) + negative;
    top += carryRunFixed<N, false>(t + H, t + H, e);
    QEL_UNROLL_ALL
    for (std::size_t i = H + N; i < 2 * N; ++i) {
        const u128 v = (u128)t[i] + top;
        t[i] = (u64)v;
        top = (u64)(v >> 64);
    }
}

// t[0..2N-1] = a^2 for even N: a0^2, a1^2 and (a0 - a1)^2, whose difference
// from the first two is the cross term 2 a0 a1. w is scratch of 5N/2 limbs.
template <std::size_t N> void squareKaratsuba(u64 *__restrict t, const u64 *a, u64 *__restrict w)
{
    constexpr std::size_t H = N / 2;
    u64 *d = w, *dd = w + H, *e = w + H + N;
    absoluteDifference<H>(d, a, a + H);
    squareColumns<H>(t, a);
    squareColumns<H>(t + N, a + H);
    squareColumns<H>(dd, d);
    addCrossTerm<N>(t, dd, ~u64(0), e);
}

// t[0..2N-1] = a b for even N: a0 b0, a1 b1 and (a0 - a1)(b1 - b0), whose
// sum is the cross term a0 b1 + a1 b0; the last product is negative where
// exactly one of the differences was. w is scratch of 3N limbs.
template <std::size_t N> void mulKaratsuba(u64 *__restrict t, const u64 *a, const u64 *b, u64 *__restrict w)
{
    constexpr std::size_t H = N / 2;
    u64 *da = w, *db = w + H, *dd = w + N, *e = w + 2 * N;
    const u64 negative = absoluteDifference<H>(da, a, a + H) ^ absoluteDifference<H>(db, b + H, b);
    mulColumns<H>(t, a, b);
    mulColumns<H>(t + N, a + H, b + H);
    mulColumns<H>(dd, da, db);
    addCrossTerm<N>(t, dd, negative, e);
}

// t + U m for the U (N limbs) that clears t's low half, S factors at a time;
// the result is t[N..2N-1] and the returned top bit. Each factor waits for
// the column before it, so a strip's first S columns gather the products of
// the older factors apart (x), while the newest factor is still being made.
template <std::size_t N, std::size_t S>
u64 reduceStrips(u64 *__restrict t, const u64 *__restrict m, u64 mPrime, u64 *__restrict u)
{
    static_assert(N % S == 0 && S < N);
    u64 top = 0;
    for (std::size_t j = 0; j < N; j += S) {
        u64 *tj = t + j;
        ColumnSum<> c;
        QEL_UNROLL_ALL
        for (std::size_t i = 0; i < S; ++i) {
            ColumnSum<> x;
            x.addWord(tj[i]);
            QEL_UNROLL_ALL
            for (std::size_t s = 0; s + 1 < i; ++s)
                x.mac(u[s], m[i - s]);
            c.add(x);
            if (i > 0)
                c.mac(u[i - 1], m[1]);
            u[i] = c.low() * mPrime;
            c.mac(u[i], m[0]); // the column's low word is now zero
            c.shift();
        }
        for (std::size_t i = S; i < N; ++i) {
            c.addWord(tj[i]);
            QEL_UNROLL_ALL
            for (std::size_t s = 0; s < S; ++s)
                c.mac(u[s], m[i - s]);
            tj[i] = c.low();
            c.shift();
        }
        QEL_UNROLL_ALL
        for (std::size_t i = N; i < N + S - 1; ++i) {
            c.addWord(tj[i]);
            QEL_UNROLL_ALL
            for (std::size_t s = i - N + 1; s < S; ++s)
                c.mac(u[s], m[i - s]);
            tj[i] = c.low();
            c.shift();
        }
        // The strip's carry runs up to the top of t, then above it.
        for (std::size_t i = N + S - 1; j + i < 2 * N; ++i) {
            c.addWord(tj[i]);
            tj[i] = c.low();
            c.shift();
        }
        top += c.low();
    }
    return top;
}

// Two strips at 48 limbs: narrower ones measured slower, each strip's first
// columns waiting on its factors one by one.
constexpr std::size_t kReductionStrip = 24;

// r = a b / 2^(64N) mod m and r = a^2 / 2^(64N) mod m for inputs below m;
// w is scratch of 5N limbs.

template <std::size_t N> void limbsMontMulSplit(u64 *r, const u64 *a, const u64 *b, const u64 *m, u64 mPrime, u64 *w)
{
    mulKaratsuba<N>(w, a, b, w + 2 * N);
    const u64 top = reduceStrips<N, kReductionStrip>(w, m, mPrime, w + 2 * N);
    limbsFinalSubtract(r, w + N, m, N, top, w); // the low half is spent
}

template <std::size_t N> void limbsMontSqrSplit(u64 *r, const u64 *a, const u64 *m, u64 mPrime, u64 *w)
{
    squareKaratsuba<N>(w, a, w + 2 * N);
    const u64 top = reduceStrips<N, kReductionStrip>(w, m, mPrime, w + 2 * N);
    limbsFinalSubtract(r, w + N, m, N, top, w);
}

} // namespace

#undef QEL_UNROLL_ALL
#undef QEL_UNROLL_INNER

void limbsMontMul(u64 *r, const u64 *a, const u64 *b, const u64 *m, std::size_t n, u64 mPrime, u64 *u, bool mulx)
{
    switch (n * 2 + mulx) {
    case 8: return limbsMontMulFixed<4, false>(r, a, b, m, mPrime, u);
    case 9: return limbsMontMulFixed<4, true>(r, a, b, m, mPrime, u);
    case 32: return limbsMontMulFixed<16, false>(r, a, b, m, mPrime, u);
#if defined(QEL_BIGNUM_ADX)
    case 33: return limbsMontMulAdx<16>(r, a, b, m, mPrime, u);
    case 65: return limbsMontMulAdx<32>(r, a, b, m, mPrime, u);
    case 97: return limbsMontMulAdx<48>(r, a, b, m, mPrime, u);
#else
    case 33: return limbsMontMulFixed<16, true>(r, a, b, m, mPrime, u);
#endif
    case 64: return limbsMontMulFixed<32, false>(r, a, b, m, mPrime, u);
#if defined(QEL_LIMB_CARRY_INTRINSICS)
    case 96: return limbsMontMulSplit<48>(r, a, b, m, mPrime, u);
#endif
#if !defined(QEL_BIGNUM_ADX)
    case 65: return limbsMontMulFixed<32, true>(r, a, b, m, mPrime, u);
#endif
    default: return limbsMontMulAny(r, a, b, m, n, mPrime, u);
    }
}

void limbsMontSqr(u64 *r, const u64 *a, const u64 *m, std::size_t n, u64 mPrime, u64 *u, bool mulx)
{
    switch (n * 2 + mulx) {
    case 8: return limbsMontSqrFixed<4, false>(r, a, m, mPrime, u);
    case 9: return limbsMontSqrFixed<4, true>(r, a, m, mPrime, u);
    case 32: return limbsMontSqrFixed<16, false>(r, a, m, mPrime, u);
    case 64: return limbsMontSqrFixed<32, false>(r, a, m, mPrime, u);
#if defined(QEL_LIMB_CARRY_INTRINSICS)
    case 96: return limbsMontSqrSplit<48>(r, a, m, mPrime, u);
#endif
#if defined(QEL_BIGNUM_ADX)
    case 33: return limbsMontSqrAdx<16>(r, a, m, mPrime, u);
    case 65: return limbsMontSqrAdx<32>(r, a, m, mPrime, u);
    case 97: return limbsMontSqrAdx<48>(r, a, m, mPrime, u);
#else
    case 33: return limbsMontSqrFixed<16, true>(r, a, m, mPrime, u);
    case 65: return limbsMontSqrFixed<32, true>(r, a, m, mPrime, u);
#endif
    default: return limbsMontSqrAny(r, a, m, n, mPrime, u);
    }
}

// -m0^-1 mod 2^64 by Newton's iteration: m0 is its own inverse to three
// bits, and each of the five steps doubles them; a fixed count, so a secret
// modulus shows nothing.
u64 limbMontgomeryConstant(u64 m0)
{
    u64 y = m0;
    for (int i = 0; i < 5; ++i)
        y *= 2 - m0 * y;
    return 0 - y;
}

void packLimbs(u64 *d, std::size_t limbs, const u32 *s, u32 n)
{
    for (std::size_t i = 0; i < limbs; ++i) {
        u64 lo = 2 * i < n ? s[2 * i] : 0;
        u64 hi = 2 * i + 1 < n ? s[2 * i + 1] : 0;
        d[i] = lo | (hi << 32);
    }
}

void unpackLimbs(u32 *d, u32 n, const u64 *s)
{
    for (u32 i = 0; i < n; ++i)
        d[i] = (u32)(s[i / 2] >> (32 * (i & 1)));
}

} // namespace qel::limbs
