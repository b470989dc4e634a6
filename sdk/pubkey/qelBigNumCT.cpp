// Constant-time arithmetic for secret values: reduction and division by
// shift and subtract, the gcd by binary steps of a fixed count, Montgomery
// products and fixed-window exponentiation whose table is read whole.
#include "qelBigNumCTInternal.h"

#include "qelBigNumKernelInternal.h"
#include "qelCryptoCPU.h"
#include "qelHelpers.h"
#include "qelWipe.h"

#include <cstring>

using namespace qel::limbs;

// Everything below runs the same instructions and touches the same memory
// whatever the values of its operands: loop counts come from word counts and
// bit bounds the caller gives (public by contract), selections are masks,
// and a table entry is read by reading every entry.

namespace {

// All ones when x is zero, else zero.
inline u64 maskIfZero64(u64 x) { return 0 - (u64)(((x | (0 - x)) >> 63) ^ 1); }

// r = 2r + in over n32 + 1 words, then r - m in its place when that does
// not borrow (r < m before, so one subtraction is enough); t is scratch of
// n32 + 1 words. Returns all ones when m was taken off, else zero.
inline u32 doubleInReduce(u32 *r, u32 *t, u32 in, const u32 *mod, u32 n32)
{
    for (u32 i = 0; i <= n32; ++i) {
        const u32 next = r[i] >> 31;
        r[i] = (r[i] << 1) | in;
        in = next;
    }
    u64 borrow = 0;
    for (u32 i = 0; i <= n32; ++i) {
        const u64 d = (u64)r[i] - (i < n32 ? mod[i] : 0u) - borrow;
        t[i] = (u32)d;
        borrow = (d >> 32) & 1;
    }
    const u32 keep = (u32)borrow - 1u;
    for (u32 i = 0; i <= n32; ++i)
        r[i] = (t[i] & keep) | (r[i] & ~keep);
    return keep;
}

// Bits pos .. pos + w - 1 of an exponent of expWords words (zeros past it).
inline u32 ctWindowAt(const u32 *e, u32 expWords, u32 pos, unsigned w)
{
    u32 r = 0;
    for (unsigned k = 0; k < w; ++k) {
        const u32 bit = pos + k;
        if (bit / 32 < expWords)   // a public bound
            r |= ((e[bit / 32] >> (bit % 32)) & 1u) << k;
    }
    return r;
}

#if defined(QEL_LIMB_CARRY_INTRINSICS)
// The gather below with 256-bit vectors, for n a multiple of four: sixteen
// limbs at a time in four registers across all the entries, each entry's
// mask made by a vector compare of its number with the index.
__attribute__((target("avx2"))) void ctGatherAVX2(u64 *__restrict out, u64 *const *table, std::size_t entries,
                                                  u32 index, std::size_t n)
{
    const __m256i want = _mm256_set1_epi64x((long long)index);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i acc[4] = {};
        for (std::size_t k = 0; k < entries; ++k) {
            const __m256i mask = _mm256_cmpeq_epi64(_mm256_set1_epi64x((long long)k), want);
            const u64 *e = table[k] + i;
            for (int j = 0; j < 4; ++j)
                acc[j] = _mm256_or_si256(acc[j],
                                         _mm256_and_si256(mask, _mm256_loadu_si256((const __m256i *)(e + 4 * j))));
        }
        for (int j = 0; j < 4; ++j)
            _mm256_storeu_si256((__m256i *)(out + i + 4 * j), acc[j]);
    }
    for (; i < n; i += 4) {
        __m256i acc = _mm256_setzero_si256();
        for (std::size_t k = 0; k < entries; ++k) {
            const __m256i mask = _mm256_cmpeq_epi64(_mm256_set1_epi64x((long long)k), want);
            acc = _mm256_or_si256(acc, _mm256_and_si256(mask, _mm256_loadu_si256((const __m256i *)(table[k] + i))));
        }
        _mm256_storeu_si256((__m256i *)(out + i), acc);
    }
}
#endif

// out = table[index], every one of the entries read under a mask. Eight
// limbs at a time are gathered in registers across all the entries (the
// compiler makes vector code of it), rather than out being read and
// written back once per entry.
void ctGather(u64 *__restrict out, u64 *const *table, std::size_t entries, u32 index, std::size_t n)
{
#if defined(QEL_LIMB_CARRY_INTRINSICS)
    if (n % 4 == 0 && qelCryptoUseAVX2()) {
        ctGatherAVX2(out, table, entries, index, n);
        return;
    }
#endif
    u64 mask[64];
    for (std::size_t k = 0; k < entries; ++k)
        mask[k] = maskIfZero64((u64)k ^ index);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        u64 acc[8] = {};
        for (std::size_t k = 0; k < entries; ++k) {
            const u64 *__restrict e = table[k] + i;
            for (int j = 0; j < 8; ++j)
                acc[j] |= e[j] & mask[k];
        }
        for (int j = 0; j < 8; ++j)
            out[i + j] = acc[j];
    }
    for (; i < n; ++i) {
        u64 acc = 0;
        for (std::size_t k = 0; k < entries; ++k)
            acc |= table[k][i] & mask[k];
        out[i] = acc;
    }
    qelSecureWipe(mask, entries * sizeof(u64));
}

// r = a + b mod m for a, b < m.
void ctModAddLimbs(u64 *r, const u64 *a, const u64 *b, const u64 *m, std::size_t n, u64 *tmp)
{
    const u64 carry = limbsAdd(r, a, b, n);
    const u64 borrow = limbsSub(tmp, r, m, n);
    limbsSelect(r, tmp, r, n, 0 - (carry | (borrow ^ 1)));
}

// One wiped block for everything a constant-time routine needs (a single
// secure allocation per call: secure blocks are locked into memory, which
// costs more than the arithmetic when done block by block).
class CTArena {
public:
    // Over the caller's workspace (qelWordsCTWorkspaceLimbs) when given.
    explicit CTArena(u64 *workspace) : base_(workspace) {}
    bool reset(QELMemoryMgr *mgr, std::size_t limbs, bool secure)
    {
        used_ = 0;
        if (base_ != nullptr)
            return true;
        if (!buf_.reset(mgr, limbs * sizeof(u64), secure))
            return false;
        base_ = buf_.get();
        return true;
    }
    // Callers size the block for everything they take.
    u64 *get(std::size_t limbs)
    {
        u64 *p = base_ + used_;
        used_ += limbs;
        return p;
    }

private:
    u64 *base_;
    qel::WipedBuffer<u64> buf_;
    std::size_t used_ = 0;
};

// Limbs the domain takes from an arena for a modulus of n32 words.
std::size_t ctDomainLimbs(u32 n32) { return montScratchLimbs((n32 + 1) / 2) + 5 * (std::size_t(n32 + 1) / 2); }
std::size_t ctLimbs(u32 n32) { return (n32 + 1) / 2; }

// The Montgomery domain of a modulus with R^2 mod m at hand, for the
// constant-time routines: its scratch comes with it.
struct CTDomain {
    MontDomain d{};
    u64 *r2 = nullptr;   // R^2 mod m
    u64 *one = nullptr;  // the plain value 1
    u64 *t1 = nullptr;   // scratch of n limbs
    u64 *t2 = nullptr;

    void setUp(CTArena &a, const u32 *mod, u32 n32, const u32 *r2Words)
    {
        d.n32 = n32;
        d.n = ctLimbs(n32);
        d.m = a.get(d.n);
        d.t = a.get(montScratchLimbs(d.n));
        r2 = a.get(d.n);
        one = a.get(d.n);
        t1 = a.get(d.n);
        t2 = a.get(d.n);
        packLimbs(d.m, d.n, mod, n32);
        d.mPrime = limbMontgomeryConstant(d.m[0]);
        d.adx = qelCryptoUseMULX();
        d.constantTime = true;
        packLimbs(r2, d.n, r2Words, n32);
        std::memset(one, 0, d.n * sizeof(u64));
        one[0] = 1;
    }
    // out = x R mod m, x of xWords words of any size: Horner's rule over
    // chunks of the limb count, each brought in by a product with R^2.
    void toMont(u64 *out, const u32 *x, u32 xWords)
    {
        const u32 chunkWords = (u32)(2 * d.n);
        const u32 chunks = xWords == 0 ? 1 : (xWords + chunkWords - 1) / chunkWords;
        std::memset(out, 0, d.n * sizeof(u64));
        for (u32 c = chunks; c-- > 0;) {
            const u32 from = c * chunkWords;
            const u32 words = xWords > from ? (xWords - from < chunkWords ? xWords - from : chunkWords) : 0;
            packLimbs(t1, d.n, x + from, words);
            d.mul(t1, t1, r2);          // the chunk, in the domain
            if (c + 1 < chunks)
                d.mul(out, out, r2);    // what came before, times R
            ctModAddLimbs(out, out, t1, d.m, d.n, t2);
        }
    }
    void fromMont(u32 *out, const u64 *a)
    {
        d.mul(t1, a, one);
        unpackLimbs(out, d.n32, t1);
    }
};

unsigned ctWindowBits(u32 expBits)
{
    return expBits > 512 ? 5 : expBits > 128 ? 4 : expBits > 24 ? 3 : 1;
}

} // namespace

int qelWordsCTMod(u32 *out, const u32 *x, u32 xWords, const u32 *mod, u32 n32, QELMemoryMgr *mgr, bool secure)
{
    return qelWordsCTDivide(nullptr, out, x, xWords, mod, n32, mgr, secure);
}

int qelWordsCTDivide(u32 *quotient, u32 *out, const u32 *x, u32 xWords, const u32 *mod, u32 n32, QELMemoryMgr *mgr,
                     bool secure)
{
    // Shift and subtract, one bit of x at a time: r stays below m, so 2r + 1
    // needs one conditional subtraction, which is the quotient's bit.
    if (quotient != nullptr)
        qelWordsZero(quotient, xWords);
    qel::WipedBuffer<u32> buf;
    if (!buf.reset(mgr, 2 * (std::size_t(n32) + 1) * sizeof(u32), secure))
        return -1;
    u32 *r = buf.get(), *t = r + n32 + 1;
    qelWordsZero(r, n32 + 1);
    for (u32 bit = 32 * xWords; bit-- > 0;) {
        const u32 keep = doubleInReduce(r, t, (x[bit / 32] >> (bit % 32)) & 1u, mod, n32);
        if (quotient != nullptr)
            quotient[bit / 32] |= (keep & 1u) << (bit % 32);
    }
    qelWordsCopy(out, r, n32);
    return 0;
}

namespace {

// a shifted right (or left) by a secret s below 32 n: a stage for each bit
// of s, every stage a shift by a public amount taken under a mask.
void ctShift(u32 *a, u32 n, u32 s, bool left, u32 *t)
{
    for (u32 stage = 0; (u64{1} << stage) < u64{32} * n; ++stage) {
        const u32 amount = 1u << stage, words = amount / 32, bits = amount % 32;
        for (u32 i = 0; i < n; ++i) {
            u32 near, far;
            if (left) {
                near = i >= words ? a[i - words] : 0u;
                far = i >= words + 1 ? a[i - words - 1] : 0u;
                t[i] = bits != 0 ? (near << bits) | (far >> (32 - bits)) : near;
            } else {
                near = i + words < n ? a[i + words] : 0u;
                far = i + words + 1 < n ? a[i + words + 1] : 0u;
                t[i] = bits != 0 ? (near >> bits) | (far << (32 - bits)) : near;
            }
        }
        limbsSelect(a, t, a, n, 0u - ((s >> stage) & 1u));
    }
}

} // namespace

int qelWordsCTGCD(u32 *g, const u32 *a, const u32 *b, u32 n, QELMemoryMgr *mgr, bool secure)
{
    qel::WipedBuffer<u32> buf;
    if (!buf.reset(mgr, 4 * std::size_t(n) * sizeof(u32), secure))
        return -1;
    u32 *u = buf.get(), *v = u + n, *d = v + n, *t = d + n;
    qelWordsCopy(u, a, n);
    qelWordsCopy(v, b, n);
    // The common power of two: the trailing zeros of a | b, counted over
    // every bit.
    u32 shift = 0, seen = 0;
    for (u32 bit = 0; bit < 32 * n; ++bit) {
        seen |= ((a[bit / 32] | b[bit / 32]) >> (bit % 32)) & 1u;
        shift += 1u - seen;
    }
    ctShift(u, n, shift, false, t);
    ctShift(v, n, shift, false, t);
    // One of them is odd now: u, after a swap where u is even.
    const u32 even = (u[0] & 1u) - 1u;
    qelWordsCopy(t, u, n);
    limbsSelect(u, v, u, n, even);
    limbsSelect(v, t, v, n, even);
    // Stein's steps with u odd throughout: an odd v becomes |v - u| (u taking
    // the smaller), then v halves. Each step takes a bit off u or v, so 64 n
    // steps leave v = 0 and u the odd part of the gcd.
    for (u32 step = 0; step < 64 * n; ++step) {
        const u32 odd = 0u - (v[0] & 1u);
        u64 borrow = 0;
        for (u32 i = 0; i < n; ++i) {
            const u64 diff = (u64)v[i] - u[i] - borrow;
            d[i] = (u32)diff;
            borrow = (diff >> 32) & 1;
        }
        const u32 less = 0u - (u32)borrow;   // v < u
        // |v - u|: the difference, negated where it borrowed.
        u64 carry = 1;
        for (u32 i = 0; i < n; ++i) {
            const u64 neg = (u64)(u32)~d[i] + carry;
            t[i] = (u32)neg;
            carry = neg >> 32;
        }
        limbsSelect(d, t, d, n, less);
        limbsSelect(u, v, u, n, odd & less);
        limbsSelect(v, d, v, n, odd);
        for (u32 i = 0; i < n; ++i)
            v[i] = (v[i] >> 1) | (i + 1 < n ? v[i + 1] << 31 : 0u);
    }
    ctShift(u, n, shift, true, t);
    qelWordsCopy(g, u, n);
    return 0;
}

int qelWordsCTMontgomeryR2(u32 *r2, const u32 *mod, u32 n32, QELMemoryMgr *mgr, bool secure)
{
    // 2^(2 * 64 * limbs) mod m, by doubling 1 that many times.
    const u32 limbs = (n32 + 1) / 2;
    const u32 doublings = 128 * limbs;
    qel::WipedBuffer<u32> buf;
    if (!buf.reset(mgr, 2 * (std::size_t(n32) + 1) * sizeof(u32), secure))
        return -1;
    u32 *r = buf.get(), *t = r + n32 + 1;
    qelWordsZero(r, n32 + 1);
    r[0] = 1;
    for (u32 step = 0; step < doublings; ++step) {
        static_cast<void>(doubleInReduce(r, t, 0, mod, n32)); // the subtraction is taken under a mask
    }
    qelWordsCopy(r2, r, n32);
    return 0;
}

int qelWordsCTReduce(u32 *out, const u32 *x, u32 xWords, const u32 *mod, u32 n32, const u32 *r2,
                     QELMemoryMgr *mgr, bool secure, u64 *workspace)
{
    CTArena a(workspace);
    if (!a.reset(mgr, ctDomainLimbs(n32) + ctLimbs(n32), secure))
        return -1;
    CTDomain c;
    c.setUp(a, mod, n32, r2);
    u64 *acc = a.get(c.d.n);
    c.toMont(acc, x, xWords);
    c.fromMont(out, acc);
    return 0;
}

namespace {

// a b mod m (montgomery: a b / R mod m, for a and b of at most n32 words).
int ctProduct(u32 *out, const u32 *a, u32 aWords, const u32 *b, u32 bWords, const u32 *mod, u32 n32, const u32 *r2,
              QELMemoryMgr *mgr, bool secure, u64 *workspace, bool montgomery)
{
    CTArena arena(workspace);
    if (!arena.reset(mgr, ctDomainLimbs(n32) + 2 * ctLimbs(n32), secure))
        return -1;
    CTDomain c;
    c.setUp(arena, mod, n32, r2);
    u64 *x = arena.get(c.d.n), *y = arena.get(c.d.n);
    const u32 limbWords = (u32)(2 * c.d.n);
    if (montgomery || (aWords <= limbWords && bWords <= limbWords)) {
        // Both below R: b R mod m (reduced), then a (b R) / R = a b mod m;
        // the Montgomery product skips the first step.
        packLimbs(x, c.d.n, a, aWords);
        packLimbs(y, c.d.n, b, bWords);
        if (!montgomery)
            c.d.mul(y, y, c.r2);
        c.d.mul(x, x, y);
        unpackLimbs(out, n32, x);
        return 0;
    }
    c.toMont(x, a, aWords);
    c.toMont(y, b, bWords);
    c.d.mul(x, x, y);
    c.fromMont(out, x);
    return 0;
}

} // namespace

int qelWordsCTModMul(u32 *out, const u32 *a, u32 aWords, const u32 *b, u32 bWords, const u32 *mod, u32 n32,
                     const u32 *r2, QELMemoryMgr *mgr, bool secure, u64 *workspace)
{
    return ctProduct(out, a, aWords, b, bWords, mod, n32, r2, mgr, secure, workspace, false);
}

int qelWordsCTMontMul(u32 *out, const u32 *a, u32 aWords, const u32 *b, u32 bWords, const u32 *mod, u32 n32,
                      const u32 *r2, QELMemoryMgr *mgr, bool secure, u64 *workspace)
{
    return ctProduct(out, a, aWords, b, bWords, mod, n32, r2, mgr, secure, workspace, true);
}

void qelWordsCTModSub(u32 *out, const u32 *a, const u32 *b, const u32 *mod, u32 n32)
{
    u64 borrow = 0;
    for (u32 i = 0; i < n32; ++i) {
        const u64 d = (u64)a[i] - b[i] - borrow;
        out[i] = (u32)d;
        borrow = (d >> 32) & 1;
    }
    const u32 addBack = 0u - (u32)borrow;
    u64 carry = 0;
    for (u32 i = 0; i < n32; ++i) {
        const u64 v = (u64)out[i] + (mod[i] & addBack) + carry;
        out[i] = (u32)v;
        carry = v >> 32;
    }
}

u32 qelWordsCTAddInto(u32 *a, u32 aWords, const u32 *b, u32 bWords)
{
    u64 carry = 0;
    for (u32 i = 0; i < aWords; ++i) {
        const u64 v = (u64)a[i] + (i < bWords ? b[i] : 0u) + carry;
        a[i] = (u32)v;
        carry = v >> 32;
    }
    return (u32)carry;
}

u32 qelWordsCTEqualMask(const u32 *a, const u32 *b, u32 n)
{
    u32 diff = 0;
    for (u32 i = 0; i < n; ++i)
        diff |= a[i] ^ b[i];
    return (u32)maskIfZero64(diff);
}

int qelWordsExpModPublicExponent(u32 *result, const u32 *base, u32 baseWords, const u32 *exp, u32 expWords,
                                 const u32 *mod, u32 n32, const u32 *r2, QELMemoryMgr *mgr, bool secure,
                                 u64 *workspace)
{
    CTArena a(workspace);
    if (!a.reset(mgr, ctDomainLimbs(n32) + 2 * ctLimbs(n32), secure))
        return -1;
    CTDomain c;
    c.setUp(a, mod, n32, r2);
    const std::size_t n = c.d.n;
    u64 *g = a.get(n), *acc = a.get(n);
    c.toMont(g, base, baseWords);
    const u32 bits = qelWordsBitLength(exp, expWords);
    if (bits == 0) {
        c.d.mul(acc, c.r2, c.one);
    } else {
        std::memcpy(acc, g, n * sizeof(u64));
        // Left to right over the exponent's bits, which are public.
        for (u32 i = bits - 1; i-- > 0;) {
            c.d.sqr(acc, acc);
            if ((exp[i / 32] >> (i % 32)) & 1u)
                c.d.mul(acc, acc, g);
        }
    }
    c.fromMont(result, acc);
    std::memset(g, 0, n * sizeof(u64));
    return 0;
}

std::size_t qelWordsCTWorkspaceLimbs(u32 n32)
{
    return ctDomainLimbs(n32) + 34 * ctLimbs(n32);
}

int qelWordsExpModSecret(u32 *result, const u32 *base, u32 baseWords, const u32 *exp, u32 expWords, u32 expBits,
                         const u32 *mod, u32 n32, const u32 *r2, QELMemoryMgr *mgr, bool secure, u64 *workspace)
{
    const unsigned w = ctWindowBits(expBits);
    const std::size_t entries = std::size_t(1) << w;
    CTArena a(workspace);
    if (!a.reset(mgr, ctDomainLimbs(n32) + (entries + 2) * ctLimbs(n32), secure))
        return -1;
    CTDomain c;
    c.setUp(a, mod, n32, r2);
    const std::size_t n = c.d.n;
    u64 *table[32] = {};
    for (std::size_t k = 0; k < entries; ++k)
        table[k] = a.get(n);
    u64 *acc = a.get(n), *entry = a.get(n);
    // table[k] = base^k in the domain; table[0] = R mod m.
    c.d.mul(table[0], c.r2, c.one);
    c.toMont(table[1], base, baseWords);
    for (std::size_t k = 2; k < entries; ++k)
        c.d.mul(table[k], table[k - 1], table[1]);

    const u32 windows = expBits == 0 ? 1 : (expBits + w - 1) / w;
    ctGather(acc, table, entries, ctWindowAt(exp, expWords, (windows - 1) * w, w), n);
    for (u32 win = windows - 1; win-- > 0;) {
        for (unsigned k = 0; k < w; ++k)
            c.d.sqr(acc, acc);
        ctGather(entry, table, entries, ctWindowAt(exp, expWords, win * w, w), n);
        c.d.mul(acc, acc, entry);
    }
    c.fromMont(result, acc);
    std::memset(entry, 0, n * sizeof(u64));
    return 0;
}
