// Euclid's gcd over word arrays, and the modular inverse: binary steps on
// 64-bit approximations for an odd modulus, the alternating-sign cofactors
// of Euclid otherwise.
#include "qelBigNumWordInternal.h"

#include "qelBigNumKernelInternal.h"
#include "qelHelpers.h"
#include "qelWipe.h"

#include <cstring>

using namespace qel::limbs;

int qelWordsGCD(u32 *a, u32 na, u32 *b, u32 nb, u32 *outLen)
{
    na = qelWordsSignificantLength(a, na);
    nb = qelWordsSignificantLength(b, nb);
    for (;;) {
        if (nb == 0) {
            *outLen = na;
            return 0;
        }
        // a = a mod b; the quotient goes over a's consumed top words.
        if (na >= nb) {
            qelWordsDivide(a + nb, a, na, b, nb);
            qelWordsZero(a + nb, na - nb);
            na = qelWordsSignificantLength(a, nb);
        }
        if (na == 0) {
            *outLen = nb;
            return 1;
        }
        if (nb >= na) {
            qelWordsDivide(b + na, b, nb, a, na);
            qelWordsZero(b + na, nb - na);
            nb = qelWordsSignificantLength(b, na);
        }
    }
}

namespace {

using i64 = std::int64_t;
using i128 = __int128;

u32 limbsBitLength(const u64 *a, std::size_t n)
{
    for (std::size_t i = n; i-- > 0;)
        if (a[i])
            return (u32)(64 * i + 64 - (u32)__builtin_clzll(a[i]));
    return 0;
}

// 64 bits of a starting at bit pos (bits past the top are zeros).
u64 limbsBitsAt(const u64 *a, std::size_t n, u32 pos)
{
    const std::size_t i = pos / 64;
    const unsigned sh = pos % 64;
    u64 lo = i < n ? a[i] >> sh : 0;
    if (sh && i + 1 < n)
        lo |= a[i + 1] << (64 - sh);
    return lo;
}

// r = (a f + b g) / 2^31 over n limbs, the sum being a multiple of 2^31;
// returns true when it came out negative (r then holds its magnitude).
bool limbsCombine(u64 *r, const u64 *a, const u64 *b, std::size_t n, i64 f, i64 g)
{
    i128 carry = 0;
    u64 prev = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const i128 t = (i128)a[i] * f + (i128)b[i] * g + carry;
        const u64 lo = (u64)t;
        carry = t >> 64;
        if (i > 0)
            r[i - 1] = (prev >> 31) | (lo << 33);
        prev = lo;
    }
    // The top limb: prev and the signed carry above it.
    r[n - 1] = (prev >> 31) | ((u64)carry << 33);
    if (carry >= 0)
        return false;
    // Negate the n-limb two's complement value.
    u64 c = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const u64 x = ~r[i] + c;
        c = (x == 0 && c) ? 1 : 0;
        r[i] = x;
    }
    return true;
}

// r = (u f + v g) / 2^31 mod m for u, v < m; m odd, mInv31 = -m^-1 mod 2^31;
// t has n + 1 limbs of room.
void limbsCombineMod(u64 *r, const u64 *u, const u64 *v, const u64 *m, std::size_t n, i64 f, i64 g, u64 mInv31,
                     u64 *t)
{
    // t = u f + v g, signed, n + 1 limbs.
    i128 carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const i128 x = (i128)u[i] * f + (i128)v[i] * g + carry;
        t[i] = (u64)x;
        carry = x >> 64;
    }
    t[n] = (u64)carry;
    // t += k m with t + k m = 0 mod 2^31, then an exact division by 2^31.
    const u64 k = (t[0] * mInv31) & 0x7FFFFFFFu;
    u64 c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const u128 x = (u128)m[i] * k + t[i] + c;
        t[i] = (u64)x;
        c = (u64)(x >> 64);
    }
    t[n] += c;
    const bool negative = (i64)t[n] < 0;
    for (std::size_t i = 0; i < n; ++i)
        r[i] = (t[i] >> 31) | (t[i + 1] << 33);
    i64 top = (i64)t[n] >> 31; // the limb above r, signed
    // The value lies in (-2m, 2m): bring it into [0, m).
    if (negative) {
        while (top < 0) {
            u64 cc = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const u128 x = (u128)r[i] + m[i] + cc;
                r[i] = (u64)x;
                cc = (u64)(x >> 64);
            }
            top += (i64)cc;
        }
    }
    while (top > 0 || compareWords(r, m, n) >= 0)
        top -= (i64)limbsSub(r, r, m, n);
}

// Binary extended gcd for an odd modulus, 31 steps at a time on 64-bit
// approximations of the two values (their top 33 and low 31 bits), whose
// update factors are then applied to the full values (T. Pornin, "Optimized
// Binary GCD for Modular Inversion", 2020). a (n32 words, below m) becomes
// its inverse: 0, 1 when there is none, -1 when memory fails, 2 when the
// steps did not finish (the caller then takes the slow way).
int inverseOdd(u32 *a32, const u32 *m32, u32 n32, QELMemoryMgr *mgr, bool secure)
{
    const std::size_t n = (n32 + 1) / 2;
    qel::WipedBuffer<u64> buf;
    if (!buf.reset(mgr, 7 * (n + 1) * sizeof(u64), secure))
        return -1;
    u64 *a = buf.get(), *b = a + (n + 1), *u = b + (n + 1), *v = u + (n + 1), *m = v + (n + 1);
    u64 *t = m + (n + 1), *tmp = t + (n + 1);
    packLimbs(a, n, a32, n32);
    packLimbs(m, n, m32, n32);
    std::memcpy(b, m, n * sizeof(u64));
    std::memset(u, 0, n * sizeof(u64));
    std::memset(v, 0, n * sizeof(u64));
    u[0] = 1;
    const u64 mInv31 = (u64)limbMontgomeryConstant(m[0]) & 0x7FFFFFFFu;

    const u32 bits = limbsBitLength(m, n);
    // Each round takes 31 of the at most 2 bits - 1 steps; the margin is
    // only for safety.
    const u32 rounds = (2 * bits + 30) / 31 + 4;
    u32 round = 0;
    for (; round < rounds && limbsBitLength(a, n) != 0; ++round) {
        u32 len = limbsBitLength(a, n);
        const u32 lb = limbsBitLength(b, n);
        len = len > lb ? len : lb;
        len = len > 64 ? len : 64;
        u64 ab = (a[0] & 0x7FFFFFFFu) | (limbsBitsAt(a, n, len - 33) << 31);
        u64 bb = (b[0] & 0x7FFFFFFFu) | (limbsBitsAt(b, n, len - 33) << 31);
        i64 f0 = 1, g0 = 0, f1 = 0, g1 = 1;
        for (int j = 0; j < 31; ++j) {
            if (ab & 1) {
                if (ab < bb) {
                    std::swap(ab, bb);
                    std::swap(f0, f1);
                    std::swap(g0, g1);
                }
                ab -= bb;
                f0 -= f1;
                g0 -= g1;
            }
            ab >>= 1;
            f1 <<= 1;
            g1 <<= 1;
        }
        const bool aNeg = limbsCombine(t, a, b, n, f0, g0);
        const bool bNeg = limbsCombine(tmp, a, b, n, f1, g1);
        std::memcpy(a, t, n * sizeof(u64));
        std::memcpy(b, tmp, n * sizeof(u64));
        if (aNeg) {
            f0 = -f0;
            g0 = -g0;
        }
        if (bNeg) {
            f1 = -f1;
            g1 = -g1;
        }
        limbsCombineMod(tmp, u, v, m, n, f0, g0, mInv31, t);
        limbsCombineMod(v, u, v, m, n, f1, g1, mInv31, t);
        std::memcpy(u, tmp, n * sizeof(u64));
    }
    if (limbsBitLength(a, n) != 0)
        return 2;
    // b holds the gcd.
    if (limbsBitLength(b, n) != 1)
        return 1;
    unpackLimbs(a32, n32, v);
    return 0;
}

} // namespace

int qelWordsInverse(u32 *a, const u32 *m, u32 n, QELMemoryMgr *mgr, bool secure)
{
    if (n >= 2 && (m[0] & 1) != 0 && qelWordsSignificantLength(a, n) != 0) {
        const int rc = inverseOdd(a, m, n, mgr, secure);
        if (rc != 2)
            return rc;
    }
    u32 la = qelWordsSignificantLength(a, n);
    if (la == 0)
        return 1;
    if (la == 1 && a[0] == 1) {
        qelWordsZero(a, n);
        a[0] = 1;
        return (n == 1 && m[0] == 1) ? 1 : 0;
    }
    Scratch s(mgr, secure);
    u32 *q = s.get<u32>(n + 1);
    u32 *r = s.get<u32>(n + 1);
    u32 *u = s.get<u32>(n + 1);
    u32 *v = s.get<u32>(n + 1);
    u32 *t = s.get<u32>(n + 1);
    u32 *prod = s.get<u32>(2 * n + 2);
    if (!q || !r || !u || !v || !t || !prod)
        return -1;
    qelWordsZero(u, n + 1);
    qelWordsZero(v, n + 1);
    qelWordsZero(t, n + 1);
    u[0] = 1;

    // x = x mod y with quotient into quot; returns the remainder's length.
    auto divmod = [&](u32 *x, u32 nx, u32 *y, u32 ny, u32 *quot) -> u32 {
        qelWordsZero(quot, n + 1);
        nx = qelWordsSignificantLength(x, nx);
        ny = qelWordsSignificantLength(y, ny);
        if (nx < ny)
            return nx;
        qelWordsCopy(r, x, nx);
        u32 top = qelWordsDivide(quot, r, nx, y, ny);
        quot[nx - ny] = top;
        qelWordsCopy(x, r, ny);
        qelWordsZero(x + ny, nx - ny);
        return qelWordsSignificantLength(x, ny);
    };
    // acc += quot * other (values stay below m).
    auto mulAdd = [&](u32 *acc, const u32 *quot, const u32 *other) {
        u32 lq = qelWordsSignificantLength(quot, n + 1);
        u32 lo = qelWordsSignificantLength(other, n + 1);
        if (lq == 0 || lo == 0)
            return;
        qelWordsMultiply(prod, quot, lq, other, lo);
        u32 lp = qelWordsSignificantLength(prod, lq + lo);
        if (lp > n + 1)
            lp = n + 1;
        u32 c = qelWordsAdd(acc, prod, lp);
        if (lp < n + 1)
            qelWordsAddWord(acc + lp, n + 1 - lp, c);
    };

    // q = m mod a, v = m div a.
    qelWordsCopy(q, m, n);
    q[n] = 0;
    u32 lq = divmod(q, n, a, la, v);
    u32 *aa = a;
    for (;;) {
        if (lq == 1 && q[0] == 1) {
            // inverse = m - v
            qelWordsCopy(t, m, n);
            qelWordsSubtract(t, v, n);
            qelWordsCopy(a, t, n);
            return 0;
        }
        if (lq == 0)
            return 1;
        la = divmod(aa, la, q, lq, t);
        if (la == 0)
            return 1;
        mulAdd(u, t, v);
        if (la == 1 && aa[0] == 1) {
            qelWordsCopy(a, u, n);
            return 0;
        }
        lq = divmod(q, lq, aa, la, t);
        if (lq == 0)
            return 1;
        mulAdd(v, t, u);
    }
}
