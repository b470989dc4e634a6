// Word-array arithmetic: the word routines, schoolbook multiplication and
// squaring, Knuth's division, Montgomery reduction, sliding-window
// exponentiation (single, simultaneous and power-of-two) and the byte
// export and import.
//
// Numbers are stored as 32-bit words, but the Montgomery engine behind the
// exponentiations works on 64-bit limbs with 128-bit products: the words are
// packed into limbs on entry and unpacked on exit, which quarters the number
// of multiplications in the inner loops. The Montgomery radix is therefore
// 2^(64 * limbs); since only the exponentiation result leaves the engine, the
// choice of radix is invisible to callers.
#include "qelBigNumWordInternal.h"

#include "qelBigNumKernelInternal.h"
#include "qelCryptoCPU.h"
#include "qelHelpers.h"
#include "qelWipe.h"

#include <cstring>
#include <utility>

using namespace qel::limbs;

namespace {

// Allocates the domain's buffers; divisions need room for a dividend of
// maxInput + 2n words (+2 for the power-of-two entry).
bool setUpDomain(MontDomain &d, Scratch &s, const u32 *mod, u32 n32, u32 maxInput)
{
    d.n32 = n32;
    d.n = (n32 + 1) / 2;
    d.m = s.get<u64>(d.n);
    d.t = s.get<u64>(montScratchLimbs(d.n));
    d.mCopy = s.get<u32>(n32);
    d.divWords = maxInput + (u32)(4 * d.n) + 2;
    d.div = s.get<u32>(d.divWords);
    if (!d.m || !d.t || !d.mCopy || !d.div)
        return false;
    packLimbs(d.m, d.n, mod, n32);
    qelWordsCopy(d.mCopy, mod, n32);
    d.mPrime = limbMontgomeryConstant(d.m[0]);
    d.adx = qelCryptoUseMULX();
    return true;
}

// Sliding-window state of one exponent scanned from the top.
struct WindowScan {
    const u32 *e;
    u32 bits;
    unsigned w;
    long end = -1;   // bit position where the open window ends, -1 none
    u32 index = 0;   // table index of the open window
    // Opens a window at pos when none is open and the bit is set.
    void open(long pos)
    {
        if (end >= 0 || pos >= (long)bits || !bitAt(e, (u32)pos))
            return;
        long low = pos - (long)w;
        if (low < 0)
            low = 0;
        while (!bitAt(e, (u32)low))
            ++low;
        u32 value = 0;
        for (long i = pos; i >= low; --i)
            value = (value << 1) | bitAt(e, (u32)i);
        end = low;
        index = value >> 1;
    }
};

// Allocates table entries 1 .. 2^w - 1 of n limbs each (entry 0 is given);
// on failure the window shrinks to what was obtained.
unsigned buildTableStorage(Scratch &s, u64 **table, unsigned w, std::size_t n)
{
    std::size_t want = std::size_t(1) << w;
    std::size_t keep = s.count();
    std::size_t have = 1;
    for (; have < want; ++have) {
        table[have] = s.get<u64>(n);
        if (table[have] == nullptr)
            break;
    }
    while (have < (std::size_t(1) << w))
        --w;
    // Release the surplus entries beyond 2^w (the most recent blocks).
    std::size_t used = std::size_t(1) << w;
    s.releaseTo(keep + (used - 1));
    return w;
}

// The largest table index any window of the exponent uses.
u32 largestWindowIndex(const u32 *e, u32 bits, unsigned w)
{
    WindowScan scan{e, bits, w};
    u32 largest = 0;
    for (long pos = (long)bits - 1; pos >= 0; --pos) {
        scan.open(pos);
        if (scan.end == pos) {
            largest = scan.index > largest ? scan.index : largest;
            scan.end = -1;
        }
    }
    return largest;
}

// table[j] = g^(2j+1) in Montgomery form for the entries the exponent uses
// (a short exponent such as 65537 needs only g); table[0] already holds g.
void fillTable(MontDomain &d, u64 **table, unsigned w, u64 *g2, const u32 *e, u32 bits)
{
    std::size_t entries = std::size_t(largestWindowIndex(e, bits, w)) + 1;
    if (entries > (std::size_t(1) << w))
        entries = std::size_t(1) << w;
    if (entries > 1)
        d.sqr(g2, table[0]);
    for (std::size_t j = 1; j < entries; ++j)
        d.mul(table[j], table[j - 1], g2);
}

bool isOne(const u32 *m, u32 n) { return n == 1 && m[0] == 1; }

} // namespace

// ---------------------------------------------------------------------------
// Primitive routines
// ---------------------------------------------------------------------------

void qelWordsZero(u32 *a, u32 n)
{
    if (n)
        std::memset(a, 0, n * sizeof(u32));
}

void qelWordsCopy(u32 *d, const u32 *s, u32 n)
{
    if (n && d != s)
        std::memmove(d, s, n * sizeof(u32));
}

void qelWordsNegate(u32 *a, u32 n)
{
    u32 carry = 1;
    for (u32 i = 0; i < n; ++i) {
        u64 v = (u64)(u32)~a[i] + carry;
        a[i] = (u32)v;
        carry = (u32)(v >> 32);
    }
}

u32 qelWordsAddWord(u32 *a, u32 n, u32 w)
{
    u64 c = w;
    for (u32 i = 0; i < n && c; ++i) {
        c += a[i];
        a[i] = (u32)c;
        c >>= 32;
    }
    return (u32)c;
}

u32 qelWordsSubtractWord(u32 *a, u32 n, u32 w)
{
    u32 borrow = w;
    for (u32 i = 0; i < n && borrow; ++i) {
        u32 ai = a[i];
        a[i] = ai - borrow;
        borrow = ai < borrow ? 1 : 0;
    }
    return borrow ? 1 : 0;
}

u32 qelWordsAdd(u32 *a, const u32 *b, u32 n)
{
    u64 c = 0;
    for (u32 i = 0; i < n; ++i) {
        c += (u64)a[i] + b[i];
        a[i] = (u32)c;
        c >>= 32;
    }
    return (u32)c;
}

u32 qelWordsSubtract(u32 *a, const u32 *b, u32 n)
{
    u64 borrow = 0;
    for (u32 i = 0; i < n; ++i) {
        u64 d = (u64)a[i] - b[i] - borrow;
        a[i] = (u32)d;
        borrow = (d >> 32) & 1;
    }
    return (u32)borrow;
}

int qelWordsCompare(const u32 *a, const u32 *b, u32 n)
{
    return compareWords(a, b, n);
}

void qelWordsMultiplyWord(u32 *d, const u32 *s, u32 n, u32 w)
{
    u64 c = 0;
    for (u32 i = 0; i < n; ++i) {
        c += (u64)s[i] * w;
        d[i] = (u32)c;
        c >>= 32;
    }
    d[n] = (u32)c;
}

u32 qelWordsMultiplyAccumulate(u32 *d, const u32 *s, u32 n, u32 w)
{
    u64 c = 0;
    for (u32 i = 0; i < n; ++i) {
        c += (u64)s[i] * w + d[i];
        d[i] = (u32)c;
        c >>= 32;
    }
    return (u32)c;
}

u32 qelWordsMultiplySubtract(u32 *d, const u32 *s, u32 n, u32 w)
{
    u64 borrow = 0;
    for (u32 i = 0; i < n; ++i) {
        u64 p = (u64)s[i] * w + borrow;
        u32 lo = (u32)p;
        borrow = p >> 32;
        if (d[i] < lo)
            ++borrow;
        d[i] -= lo;
    }
    return (u32)borrow;
}

u32 qelWordsShiftLeft(u32 *a, u32 n, unsigned bits)
{
    if (bits == 0 || n == 0)
        return 0;
    u32 out = a[n - 1] >> (32 - bits);
    for (u32 i = n - 1; i > 0; --i)
        a[i] = (a[i] << bits) | (a[i - 1] >> (32 - bits));
    a[0] <<= bits;
    return out;
}

u32 qelWordsShiftLeftOne(u32 *a, u32 n) { return qelWordsShiftLeft(a, n, 1); }

u32 qelWordsShiftRight(u32 *a, u32 n, unsigned bits)
{
    if (bits == 0 || n == 0)
        return 0;
    u32 out = a[0] & ((1u << bits) - 1);
    for (u32 i = 0; i + 1 < n; ++i)
        a[i] = (a[i] >> bits) | (a[i + 1] << (32 - bits));
    a[n - 1] >>= bits;
    return out;
}

u32 qelWordsSignificantLength(const u32 *a, u32 n)
{
    while (n > 0 && a[n - 1] == 0)
        --n;
    return n;
}

u32 qelWordsBitLength(const u32 *a, u32 n)
{
    n = qelWordsSignificantLength(a, n);
    if (n == 0)
        return 0;
    return 32 * (n - 1) + (32 - (u32)__builtin_clz(a[n - 1]));
}

// ---------------------------------------------------------------------------
// Composite routines
// ---------------------------------------------------------------------------

void qelWordsMultiply(u32 *d, const u32 *a, u32 n, const u32 *b, u32 m)
{
    if (n == 0 || m == 0) {
        qelWordsZero(d, n + m);
        return;
    }
    qelWordsMultiplyWord(d, a, n, b[0]);
    for (u32 j = 1; j < m; ++j)
        d[j + n] = qelWordsMultiplyAccumulate(d + j, a, n, b[j]);
}

void qelWordsSquare(u32 *d, const u32 *a, u32 n)
{
    if (n == 0)
        return;
    qelWordsZero(d, 2 * n);
    // Cross products a[i] * a[j], i < j.
    for (u32 i = 0; i + 1 < n; ++i)
        d[n + i] = qelWordsMultiplyAccumulate(d + 2 * i + 1, a + i + 1, n - 1 - i, a[i]);
    qelWordsShiftLeftOne(d, 2 * n);
    u64 c = 0;
    for (u32 i = 0; i < n; ++i) {
        u64 p = (u64)a[i] * a[i];
        c += (u64)d[2 * i] + (u32)p;
        d[2 * i] = (u32)c;
        c >>= 32;
        c += (u64)d[2 * i + 1] + (u32)(p >> 32);
        d[2 * i + 1] = (u32)c;
        c >>= 32;
    }
}

u32 qelWordsDivide(u32 *q, u32 *r, u32 n, u32 *v, u32 k)
{
    if (k == 1) {
        const u64 d = v[0];
        u64 rem = 0;
        u32 top = 0;
        for (u32 j = n; j-- > 0;) {
            u64 cur = (rem << 32) | r[j];
            u32 qw = (u32)(cur / d);
            rem = cur % d;
            if (j == n - 1)
                top = qw;
            else
                q[j] = qw; // overwrites r[j + 1] when q = r + 1: already consumed
        }
        r[0] = (u32)rem;
        return top;
    }

    const unsigned s = (unsigned)__builtin_clz(v[k - 1]);
    qelWordsShiftLeft(v, k, s);
    u32 h = qelWordsShiftLeft(r, n, s);
    const u32 v1 = v[k - 1];
    const u32 v2 = v[k - 2];

    // One quotient word for the remainder window r[j..j+k-1] under top.
    auto step = [&](u32 j, u32 &top) -> u32 {
        u32 u1 = r[j + k - 1];
        u32 u2 = r[j + k - 2];
        u64 qhat, rhat;
        if (top == v1) {
            qhat = 0xFFFFFFFFu;
            rhat = (u64)u1 + v1;
        } else {
            u64 num = ((u64)top << 32) | u1;
            qhat = num / v1;
            rhat = num % v1;
        }
        for (int tries = 0; tries < 2 && rhat <= 0xFFFFFFFFu; ++tries) {
            if (qhat * v2 <= ((rhat << 32) | u2))
                break;
            --qhat;
            rhat += v1;
        }
        u32 borrow = qelWordsMultiplySubtract(r + j, v, k, (u32)qhat);
        if (borrow > top) {
            --qhat;
            qelWordsAdd(r + j, v, k);
        }
        top = 0;
        return (u32)qhat;
    };

    u32 topQuotient = step(n - k, h);
    for (u32 j = n - k; j-- > 0;) {
        u32 qw = step(j, r[j + k]);
        q[j] = qw; // r[j + k] is consumed, so q may be r + k
    }
    qelWordsShiftRight(r, k, s);
    qelWordsShiftRight(v, k, s);
    return topQuotient;
}

u32 qelWordsModWord(const u32 *a, u32 n, u32 d)
{
    if (d == 0)
        return 0;
    u64 rem = 0;
    for (u32 j = n; j-- > 0;)
        rem = ((rem << 32) | a[j]) % d;
    return (u32)rem;
}

u32 qelWordsMontgomeryConstant(u32 m0)
{
    u32 y = m0;
    for (int i = 0; i < 4; ++i)
        y *= 2u - m0 * y;
    return 0u - y;
}

void qelWordsMontgomeryReduce(u32 *t, const u32 *m, u32 n, u32 mPrime)
{
    u32 carries = 0;
    for (u32 i = 0; i < n; ++i) {
        u32 ti = t[i] * mPrime;
        u32 c = qelWordsMultiplyAccumulate(t + i, m, n, ti);
        carries += qelWordsAddWord(t + i + n, n - i, c);
    }
    while (carries) {
        carries -= qelWordsSubtract(t + n, m, n);
    }
    while (qelWordsCompare(t + n, m, n) >= 0)
        qelWordsSubtract(t + n, m, n);
}

unsigned qelWordsWindowBits(u32 bits)
{
    static constexpr u32 thresholds[] = {5, 23, 80, 240, 672, 1792};
    unsigned w = 0;
    for (u32 t : thresholds)
        if (t < bits)
            ++w;
    return w;
}

// Shared body of the single and simultaneous exponentiations.
// r2 (r2Len words, R^2 mod m) or null: with it a base below the modulus enters
// the Montgomery domain through one product instead of a long division.
static int expModCore(u32 *result, const u32 *b1, u32 b1Len, const u32 *e1, u32 e1Bits,
                      const u32 *b2, u32 b2Len, const u32 *e2, u32 e2Bits, const u32 *mod, u32 n32,
                      QELMemoryMgr *mgr, bool secure, const u32 *r2 = nullptr, u32 r2Len = 0)
{
    Scratch s(mgr, secure);
    MontDomain d{};
    u32 maxInput = b1Len > b2Len ? b1Len : b2Len;
    if (!setUpDomain(d, s, mod, n32, maxInput))
        return -1;
    const std::size_t n = d.n;
    u64 *acc = s.get<u64>(n);
    u64 *g2 = s.get<u64>(n);
    u64 *first1 = s.get<u64>(n);
    u64 *first2 = e2Bits ? s.get<u64>(n) : first1;
    u64 *r2Limbs = r2 != nullptr ? s.get<u64>(n) : nullptr;
    if (!acc || !g2 || !first1 || !first2 || (r2 != nullptr && r2Limbs == nullptr))
        return -1;
    if (r2Limbs != nullptr)
        packLimbs(r2Limbs, n, r2, r2Len);
    // g2 doubles as the packed base before the tables are filled.
    auto enter = [&](u64 *out, const u32 *b, u32 bLen) {
        bLen = qelWordsSignificantLength(b, bLen);
        if (r2Limbs != nullptr && (bLen < n32 || (bLen == n32 && qelWordsCompare(b, mod, n32) < 0))) {
            packLimbs(g2, n, b, bLen);
            d.mul(out, g2, r2Limbs);
        } else {
            d.toMont(out, b, bLen);
        }
    };

    u64 *table1[64] = {};
    u64 *table2[64] = {};
    table1[0] = first1;
    table2[0] = first2;
    unsigned w1 = qelWordsWindowBits(e1Bits);
    unsigned w2 = e2Bits ? qelWordsWindowBits(e2Bits) : 0;
    w1 = buildTableStorage(s, table1, w1, n);
    if (e2Bits) {
        if (w2 > w1)
            w2 = w1;
        w2 = buildTableStorage(s, table2, w2, n);
    }

    enter(table1[0], b1, b1Len);
    fillTable(d, table1, w1, g2, e1, e1Bits);
    if (e2Bits) {
        enter(table2[0], b2, b2Len);
        fillTable(d, table2, w2, g2, e2, e2Bits);
    }

    WindowScan s1{e1, e1Bits, w1};
    WindowScan s2{e2, e2Bits, w2};
    bool started = false;
    // Multiplies in the table entry of a window that closes here.
    auto closeWindow = [&](WindowScan &scan, u64 *const *table) {
        if (started)
            d.mul(acc, acc, table[scan.index]);
        else
            std::memcpy(acc, table[scan.index], n * sizeof(u64));
        started = true;
        scan.end = -1;
    };
    for (long pos = (long)e1Bits - 1; pos >= 0; --pos) {
        if (started)
            d.sqr(acc, acc);
        s1.open(pos);
        if (e2Bits)
            s2.open(pos);
        if (s1.end == pos)
            closeWindow(s1, table1);
        if (e2Bits && s2.end == pos)
            closeWindow(s2, table2);
    }
    d.fromMont(result, acc);
    std::memset(g2, 0, n * sizeof(u64));
    return 0;
}

// result = x mod m through a scratch copy (x of any length).
static int reduceInto(u32 *result, const u32 *x, u32 xLen, const u32 *mod, u32 n32, QELMemoryMgr *mgr,
                      bool secure)
{
    xLen = qelWordsSignificantLength(x, xLen);
    if (xLen < n32 || (xLen == n32 && qelWordsCompare(x, mod, n32) < 0)) {
        qelWordsCopy(result, x, xLen);
        qelWordsZero(result + xLen, n32 - xLen);
        return 0;
    }
    Scratch s(mgr, secure);
    u32 *r = s.get<u32>(xLen);
    u32 *v = s.get<u32>(n32);
    if (!r || !v)
        return -1;
    qelWordsCopy(r, x, xLen);
    qelWordsCopy(v, mod, n32);
    qelWordsDivide(r + n32, r, xLen, v, n32);
    qelWordsCopy(result, r, n32);
    return 0;
}

int qelWordsExpMod(u32 *result, const u32 *base, u32 baseLen, const u32 *exp, u32 expLen, const u32 *mod,
                   u32 n, QELMemoryMgr *mgr, bool secure)
{
    return qelWordsExpModR2(result, base, baseLen, exp, expLen, mod, n, nullptr, 0, mgr, secure);
}

int qelWordsMontgomeryR2(u32 *r2, const u32 *mod, u32 n32, QELMemoryMgr *mgr, bool secure)
{
    Scratch s(mgr, secure);
    MontDomain d{};
    if (!setUpDomain(d, s, mod, n32, 0))
        return -1;
    u64 *r = s.get<u64>(d.n);
    if (r == nullptr)
        return -1;
    d.powerOfTwoToMont(r, (u32)(64 * d.n)); // 2^(64n) * R = R^2 mod m
    unpackLimbs(r2, n32, r);
    return 0;
}

int qelWordsExpModR2(u32 *result, const u32 *base, u32 baseLen, const u32 *exp, u32 expLen, const u32 *mod,
                     u32 n, const u32 *r2, u32 r2Len, QELMemoryMgr *mgr, bool secure)
{
    u32 bits = qelWordsBitLength(exp, expLen);
    if (isOne(mod, n)) {
        result[0] = 0;
        return 0;
    }
    if (bits == 0) {
        qelWordsZero(result, n);
        result[0] = 1;
        return 0;
    }
    if (bits == 1)
        return reduceInto(result, base, baseLen, mod, n, mgr, secure);
    return expModCore(result, base, baseLen, exp, bits, nullptr, 0, nullptr, 0, mod, n, mgr, secure, r2, r2Len);
}

int qelWordsDoubleExpMod(u32 *result, const u32 *base1, u32 base1Len, const u32 *exp1, u32 exp1Len,
                         const u32 *base2, u32 base2Len, const u32 *exp2, u32 exp2Len, const u32 *mod,
                         u32 n, QELMemoryMgr *mgr, bool secure)
{
    u32 bits1 = qelWordsBitLength(exp1, exp1Len);
    u32 bits2 = qelWordsBitLength(exp2, exp2Len);
    if (bits1 < bits2) {
        std::swap(base1, base2);
        std::swap(base1Len, base2Len);
        std::swap(exp1, exp2);
        std::swap(bits1, bits2);
    }
    if (bits2 == 0)
        return qelWordsExpMod(result, base1, base1Len, exp1, bits1 ? (bits1 + 31) / 32 : 0, mod, n, mgr,
                              secure);
    if (isOne(mod, n)) {
        result[0] = 0;
        return 0;
    }
    if (bits1 == 1) {
        // Both exponents are 1: one product reduced by plain division.
        Scratch s(mgr, secure);
        u32 l1 = qelWordsSignificantLength(base1, base1Len);
        u32 l2 = qelWordsSignificantLength(base2, base2Len);
        u32 *prod = s.get<u32>(l1 + l2 + 1);
        if (!prod)
            return -1;
        qelWordsMultiply(prod, base1, l1, base2, l2);
        return reduceInto(result, prod, l1 + l2, mod, n, mgr, secure);
    }
    return expModCore(result, base1, base1Len, exp1, bits1, base2, base2Len, exp2, bits2, mod, n, mgr,
                      secure);
}

int qelWordsExpModPair(u32 *result1, const u32 *base1, u32 base1Len, const u32 *exp1, u32 exp1Len,
                       const u32 *mod1, u32 n1, u32 *result2, const u32 *base2, u32 base2Len, const u32 *exp2,
                       u32 exp2Len, const u32 *mod2, u32 n2, QELMemoryMgr *mgr, bool secure)
{
    const u32 bits1 = qelWordsBitLength(mod1, n1), bits2 = qelWordsBitLength(mod2, n2);
    const u32 span = bits1 > bits2 ? bits1 : bits2;
    // The kernel's windows span the moduli's size: longer exponents (this
    // entry takes any) go the other way.
    if (n1 == n2 && bits1 > 1 && bits2 > 1 && qelWordsPairedExpModFits(span) &&
        qelWordsBitLength(exp1, exp1Len) <= span && qelWordsBitLength(exp2, exp2Len) <= span) {
        // The kernel wants the bases below their moduli.
        if (reduceInto(result1, base1, base1Len, mod1, n1, mgr, secure) != 0 ||
            reduceInto(result2, base2, base2Len, mod2, n2, mgr, secure) != 0)
            return -1;
        return qelWordsPairedExpModIFMA(result1, result1, exp1, exp1Len, result2, result2, exp2, exp2Len, mod1, mod2,
                                        n1, span, nullptr, nullptr, mgr, secure);
    }
    if (qelWordsExpMod(result1, base1, base1Len, exp1, exp1Len, mod1, n1, mgr, secure) != 0)
        return -1;
    return qelWordsExpMod(result2, base2, base2Len, exp2, exp2Len, mod2, n2, mgr, secure);
}

int qelWordsPowerOfTwoMod(u32 *result, const u32 *exp, u32 expLen, const u32 *mod, u32 n32,
                          QELMemoryMgr *mgr, bool secure)
{
    u32 ebits = qelWordsBitLength(exp, expLen);
    if (isOne(mod, n32)) {
        result[0] = 0;
        return 0;
    }
    qelWordsZero(result, n32);
    if (ebits < 2) {
        result[0] = ebits ? 2u : 1u;
        return 0;
    }
    const u32 k = qelWordsBitLength(mod, n32);
    // Read the exponent's top bits while the prefix stays below k.
    u32 p = 0;
    long pos = (long)ebits - 1;
    while (pos >= 0) {
        u64 next = ((u64)p << 1) | bitAt(exp, (u32)pos);
        if (next >= k)
            break;
        p = (u32)next;
        --pos;
    }
    if (pos < 0) {
        result[p / 32] = 1u << (p % 32);
        return 0;
    }
    // The prefix that reaches k (still below 2k).
    p = (p << 1) | bitAt(exp, (u32)pos);
    --pos;

    Scratch s(mgr, secure);
    MontDomain d{};
    if (!setUpDomain(d, s, mod, n32, 2 * n32 + 2))
        return -1;
    const std::size_t n = d.n;
    u64 *acc = s.get<u64>(n);
    if (!acc)
        return -1;
    d.powerOfTwoToMont(acc, p);
    for (; pos >= 0; --pos) {
        d.sqr(acc, acc);
        if (bitAt(exp, (u32)pos)) {
            u64 top = acc[n - 1] >> 63;
            for (std::size_t i = n - 1; i > 0; --i)
                acc[i] = (acc[i] << 1) | (acc[i - 1] >> 63);
            acc[0] <<= 1;
            if (top || compareWords(acc, d.m, n) >= 0)
                limbsSub(acc, acc, d.m, n);
        }
    }
    d.fromMont(result, acc);
    return 0;
}

// Where byte i of a run of count bytes at byte position p of the words
// lies, the run being in either byte order.
static inline u64 bytePosition(u32 p, u32 count, u32 i, bool bigEndian)
{
    return bigEndian ? (u64)p + count - 1 - i : (u64)p + i;
}

static void wordsToBytes(const u32 *a, u32 n, std::uint8_t *buf, u32 p, u32 count, bool bigEndian)
{
    for (u32 i = 0; i < count; ++i) {
        u64 pos = bytePosition(p, count, i, bigEndian);
        u64 w = pos / 4;
        buf[i] = w < n ? (std::uint8_t)(a[w] >> (8 * (pos % 4))) : 0;
    }
}

static void wordsFromBytes(u32 *a, const std::uint8_t *buf, u32 p, u32 count, bool bigEndian)
{
    for (u32 i = 0; i < count; ++i) {
        u64 pos = bytePosition(p, count, i, bigEndian);
        u32 shift = 8 * (u32)(pos % 4);
        a[pos / 4] = (a[pos / 4] & ~(0xFFu << shift)) | ((u32)buf[i] << shift);
    }
}

void qelWordsToBytesBE(const u32 *a, u32 n, std::uint8_t *buf, u32 p, u32 count)
{
    wordsToBytes(a, n, buf, p, count, true);
}

void qelWordsToBytesLE(const u32 *a, u32 n, std::uint8_t *buf, u32 p, u32 count)
{
    wordsToBytes(a, n, buf, p, count, false);
}

void qelWordsFromBytesBE(u32 *a, const std::uint8_t *buf, u32 p, u32 count)
{
    wordsFromBytes(a, buf, p, count, true);
}

void qelWordsFromBytesLE(u32 *a, const std::uint8_t *buf, u32 p, u32 count)
{
    wordsFromBytes(a, buf, p, count, false);
}
