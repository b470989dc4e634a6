// The Montgomery rows on MULX, ADCX and ADOX: two independent carry chains
// (one for the product words, one for the accumulator) roughly double the
// throughput of the inner loop. Inline assembly, so the rest of the SDK
// keeps the baseline flags; callers take these only when qelCryptoUseMULX()
// says so, and the portable rows stay beside them.
#include "qelBigNumKernelInternal.h"

#if defined(QEL_BIGNUM_ADX)

#include <cstring>

namespace qel::limbs {

// One limb of the row: r8 = low(s[off] * w) + carryIn + d[off] into d[off],
// the high half of the product into highOut (the next limb's carryIn).
#define QEL_ADX_LIMB(off, carryIn, highOut)                                      \
    "mulxq " #off "(%[s]), %%r8, " highOut "\n\t"                               \
    "adcxq " carryIn ", %%r8\n\t"                                               \
    "adoxq " #off "(%[d]), %%r8\n\t"                                            \
    "movq %%r8, " #off "(%[d])\n\t"

// d[0..limbs*blocks-1] += s * w + carry, blocks >= 1, limbs per block as the
// body handles them (bytes apart = 8 * limbs); leaves the carry limb in carry.
#define QEL_ADX_ROW(body, bytes)                                                 \
    const u64 zero = 0;                                                          \
    __asm__ volatile("xorl %%r8d, %%r8d\n\t" /* clears CF and OF */              \
                     "1:\n\t" body                                               \
                     /* Fold both carries into the top word; clears CF, OF. */   \
                     "adcxq %[z], %[c]\n\t"                                      \
                     "adoxq %[z], %[c]\n\t"                                      \
                     "leaq " #bytes "(%[s]), %[s]\n\t"                          \
                     "leaq " #bytes "(%[d]), %[d]\n\t"                          \
                     "decq %[n]\n\t"                                             \
                     "jnz 1b\n\t"                                                \
                     : [c] "+&r"(carry), [s] "+r"(s), [d] "+r"(d), [n] "+r"(blocks) \
                     : "d"(w), [z] "r"(zero)                                     \
                     : "r8", "r9", "r10", "cc", "memory")

// d[0..8*blocks-1] += s * w + carry, blocks >= 1; returns the carry limb.
u64 limbsMulAddAdx8(u64 *d, const u64 *s, std::size_t blocks, u64 w, u64 carry)
{
    QEL_ADX_ROW(QEL_ADX_LIMB(0, "%[c]", "%%r9") QEL_ADX_LIMB(8, "%%r9", "%%r10")
                QEL_ADX_LIMB(16, "%%r10", "%%r9") QEL_ADX_LIMB(24, "%%r9", "%%r10")
                QEL_ADX_LIMB(32, "%%r10", "%%r9") QEL_ADX_LIMB(40, "%%r9", "%%r10")
                QEL_ADX_LIMB(48, "%%r10", "%%r9") QEL_ADX_LIMB(56, "%%r9", "%[c]"),
                64);
    return carry;
}

// d[0..4*blocks-1] += s * w + carry, blocks >= 1; returns the carry limb.
u64 limbsMulAddAdx4(u64 *d, const u64 *s, std::size_t blocks, u64 w, u64 carry)
{
    QEL_ADX_ROW(QEL_ADX_LIMB(0, "%[c]", "%%r9") QEL_ADX_LIMB(8, "%%r9", "%%r10")
                QEL_ADX_LIMB(16, "%%r10", "%%r9") QEL_ADX_LIMB(24, "%%r9", "%[c]"),
                32);
    return carry;
}

#undef QEL_ADX_ROW
#undef QEL_ADX_LIMB

// Montgomery reduction and products on MULX/ADX for the unrolled sizes:
// rows that are straight runs of MULX with two independent carry chains
// (ADCX joins the product halves, ADOX adds them to the sum). No branch and
// no address depends on the values.
// One product of a row: t[off] += low(s[off] w) + the previous high half,
// the high half into hn.
#define QEL_MONT_P1(off, hp, hn)                                                 \
    "mulxq " #off "(%[a]), %%r8, %%" hn "\n\t"                                  \
    "adcxq %%" hp ", %%r8\n\t"                                                   \
    "adoxq " #off "(%[t]), %%r8\n\t"                                             \
    "movq %%r8, " #off "(%[t])\n\t"
#define QEL_MONT_G8(P, B)                                                        \
    P(B+0, "r10", "r9") P(B+8, "r9", "r10") P(B+16, "r10", "r9") P(B+24, "r9", "r10") \
    P(B+32, "r10", "r9") P(B+40, "r9", "r10") P(B+48, "r10", "r9") P(B+56, "r9", "r10")

template <std::size_t N> void limbsMulAdxWindow(u64 *t, const u64 *a, const u64 *b);
template <std::size_t N> void limbsRedcAdxWindow(u64 *r, u64 *t, const u64 *m, u64 mPrime);

// r = a b / 2^(64N) mod m; scratch holds 2N limbs: the product and then the
// reduction, each with its running window in registers.
template <std::size_t N>
void limbsMontMulAdx(u64 *r, const u64 *a, const u64 *b, const u64 *m, u64 mPrime, u64 *scratch)
{
    limbsMulAdxWindow<N>(scratch, a, b);
    limbsRedcAdxWindow<N>(r, scratch, m, mPrime);
}

// r = t / 2^(64N) mod m for t (2N limbs, destroyed) below m 2^(64N): N
// rows of t += m u 2^(64i), each a straight MULX run with both carry chains,
// the row's carry limb added above it with the carry that runs along the
// top. The whole loop is one block: the next row's factor is made from the
// row's second limb while it is still in a register (not reloaded after
// its store), and the row's first limb, which becomes zero, is not stored.
// (For 32 limbs; 16 go by the window below.)
#define QEL_MONT_G2(P, B) P(B, "r10", "r9") P(B+8, "r9", "r10")
#define QEL_MONT_TAIL32(P)                                                       \
    QEL_MONT_G2(P, 16) QEL_MONT_G2(P, 32) QEL_MONT_G2(P, 48) QEL_MONT_G8(P, 64)  \
    QEL_MONT_G8(P, 128) QEL_MONT_G8(P, 192)
template <std::size_t N>
void limbsRedcAdx(u64 *r, u64 *t, const u64 *m, u64 mPrime)
{
    static_assert(N == 32);
    const u64 zero = 0;
    u64 hi = 0, u = t[0] * mPrime, rows = N;
    u64 *tp = t;
#define QEL_REDC_LOOP(TAIL, top)                                                 \
    __asm__ volatile("1:\n\t"                                                    \
                     "movq %[u], %%rdx\n\t"                                      \
                     "xorl %%r10d, %%r10d\n\t"                                   \
                     "mulxq (%[a]), %%r8, %%r9\n\t"                              \
                     "adoxq (%[t]), %%r8\n\t"                                    \
                     "mulxq 8(%[a]), %%r8, %%r10\n\t"                            \
                     "adcxq %%r9, %%r8\n\t"                                      \
                     "adoxq 8(%[t]), %%r8\n\t"                                   \
                     "movq %%r8, 8(%[t])\n\t"                                    \
                     "movq %%r8, %[u]\n\t" TAIL(QEL_MONT_P1)                      \
                     "adcxq %[z], %%r10\n\t"                                     \
                     "adoxq %[z], %%r10\n\t"                                     \
                     /* t[i+N] += carry limb + hi; the new hi is 0 or 1 */     \
                     "movq " #top "(%[t]), %%r9\n\t"                             \
                     "addq %%r10, %%r9\n\t"                                      \
                     "movl $0, %%r10d\n\t"                                       \
                     "adcq $0, %%r10\n\t"                                        \
                     "addq %[hi], %%r9\n\t"                                      \
                     "adcq $0, %%r10\n\t"                                        \
                     "movq %%r9, " #top "(%[t])\n\t"                             \
                     "movq %%r10, %[hi]\n\t"                                     \
                     "imulq %[mp], %[u]\n\t"                                     \
                     "leaq 8(%[t]), %[t]\n\t"                                    \
                     "decq %[n]\n\t"                                             \
                     "jnz 1b\n\t"                                                \
                     : [t] "+&r"(tp), [u] "+&r"(u), [hi] "+&r"(hi), [n] "+&r"(rows) \
                     : [a] "r"(m), [mp] "r"(mPrime), [z] "r"(zero)              \
                     : "rdx", "r8", "r9", "r10", "cc", "memory")
    QEL_REDC_LOOP(QEL_MONT_TAIL32, 256);
#undef QEL_REDC_LOOP
    limbsFinalSubtract(r, t + N, m, N, hi, t);
}

// The same for 16 limbs with the running window in registers: the rows
// of each group of eight factors u go over the modulus in two halves; the
// window of eight limbs (r8..r15, renamed by one limb per row) takes each
// row's products, its lowest limb leaving when the row is done (zero in the
// first half, stored in the second) and its new top limb taking the row's
// carries, which cannot overflow it. Between the halves and after the second
// the next eight limbs of t come in by one ADC chain; the carry out of the
// group's top goes into the next group's top limbs. The factors are kept
// over the limbs of t they were made from (spent by then). No branch and no
// address depends on the values.
#define QEL_RW_P(mo, wl, wh)                                                     \
    "mulxq " #mo "(%[m]), %%rax, %%rbx\n\t"                                     \
    "adcxq %%rax, %%" wl "\n\t"                                                  \
    "adoxq %%rbx, %%" wh "\n\t"
#define QEL_RW_REST(mo, w0, w1, w2, w3, w4, w5, w6, w7)                          \
    QEL_RW_P(mo+8, w1, w2) QEL_RW_P(mo+16, w2, w3) QEL_RW_P(mo+24, w3, w4)      \
    QEL_RW_P(mo+32, w4, w5) QEL_RW_P(mo+40, w5, w6) QEL_RW_P(mo+48, w6, w7)     \
    QEL_RW_P(mo+56, w7, w0)                                                     \
    "movl $0, %%eax\n\t"                                                        \
    "adcxq %%rax, %%" w0 "\n\t"
// First half: u = w0 mp, kept at t[j]; w0 becomes zero and the new top.
#define QEL_RW_ROW_LOW(j, w0, w1, w2, w3, w4, w5, w6, w7)                        \
    "movq %%" w0 ", %%rdx\n\t"                                                   \
    "movq %[mp], %%rax\n\t"                                                      \
    "imulq %%rax, %%rdx\n\t"                                                     \
    "movq %%rdx, " #j "(%[t])\n\t"                                               \
    "xorl %%eax, %%eax\n\t" QEL_RW_P(0, w0, w1)                                  \
    QEL_RW_REST(0, w0, w1, w2, w3, w4, w5, w6, w7)
// A row with a kept factor (at byte j from src, "t" or "b") over the half
// of the operand at byte mo: w0 is final, stored at byte mo + j of t, then
// it is the new top.
#define QEL_RW_ROW_STORE(src, mo, j, w0, w1, w2, w3, w4, w5, w6, w7)            \
    "movq " #j "(%[" src "]), %%rdx\n\t"                                          \
    "xorl %%eax, %%eax\n\t" QEL_RW_P(mo, w0, w1)                                 \
    "movq %%" w0 ", " #mo "+" #j "(%[t])\n\t"                                     \
    "movl $0, %%" w0 "d\n\t" QEL_RW_REST(mo, w0, w1, w2, w3, w4, w5, w6, w7)
#define QEL_RW_REDC_HIGH64(j, ...) QEL_RW_ROW_STORE("t", 64, j, __VA_ARGS__)
#define QEL_RW_REDC_HIGH128(j, ...) QEL_RW_ROW_STORE("t", 128, j, __VA_ARGS__)
#define QEL_RW_REDC_HIGH192(j, ...) QEL_RW_ROW_STORE("t", 192, j, __VA_ARGS__)
#define QEL_RW_REDC_HIGH256(j, ...) QEL_RW_ROW_STORE("t", 256, j, __VA_ARGS__)
#define QEL_RW_REDC_HIGH320(j, ...) QEL_RW_ROW_STORE("t", 320, j, __VA_ARGS__)
#define QEL_RW_PROD_LOW(j, ...) QEL_RW_ROW_STORE("b", 0, j, __VA_ARGS__)
#define QEL_RW_PROD_HIGH64(j, ...) QEL_RW_ROW_STORE("b", 64, j, __VA_ARGS__)
#define QEL_RW_PROD_HIGH128(j, ...) QEL_RW_ROW_STORE("b", 128, j, __VA_ARGS__)
#define QEL_RW_PROD_HIGH192(j, ...) QEL_RW_ROW_STORE("b", 192, j, __VA_ARGS__)
#define QEL_RW_PROD_HIGH256(j, ...) QEL_RW_ROW_STORE("b", 256, j, __VA_ARGS__)
#define QEL_RW_PROD_HIGH320(j, ...) QEL_RW_ROW_STORE("b", 320, j, __VA_ARGS__)
#define QEL_RW_HALF(ROW) ROW(0, "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15") ROW(8, "r9", "r10", "r11", "r12", "r13", "r14", "r15", "r8") ROW(16, "r10", "r11", "r12", "r13", "r14", "r15", "r8", "r9") ROW(24, "r11", "r12", "r13", "r14", "r15", "r8", "r9", "r10") ROW(32, "r12", "r13", "r14", "r15", "r8", "r9", "r10", "r11") ROW(40, "r13", "r14", "r15", "r8", "r9", "r10", "r11", "r12") ROW(48, "r14", "r15", "r8", "r9", "r10", "r11", "r12", "r13") ROW(56, "r15", "r8", "r9", "r10", "r11", "r12", "r13", "r14")
// The window plus t at byte offset off (eight limbs), carry in CF.
#define QEL_RW_ADD(op, off)                                                      \
    op " " #off "(%[t]), %%r8\n\t"                                               \
    "adcq " #off "+8(%[t]), %%r9\n\t"                                            \
    "adcq " #off "+16(%[t]), %%r10\n\t"                                          \
    "adcq " #off "+24(%[t]), %%r11\n\t"                                          \
    "adcq " #off "+32(%[t]), %%r12\n\t"                                          \
    "adcq " #off "+40(%[t]), %%r13\n\t"                                          \
    "adcq " #off "+48(%[t]), %%r14\n\t"                                          \
    "adcq " #off "+56(%[t]), %%r15\n\t"
// The pieces of the loop over the groups of eight rows: the window loaded,
// the limbs of t after the first quarter or half (no carry in), after the
// others (the carry kept in c), and the close: the carry of the previous
// group added at the top, the window stored, t (and the factors, when
// next moves b) one group on.
#define QEL_RW_LOAD                                                                 \
    "movq 0(%[t]), %%r8\n\t"                                                        \
    "movq 8(%[t]), %%r9\n\t"                                                        \
    "movq 16(%[t]), %%r10\n\t"                                                      \
    "movq 24(%[t]), %%r11\n\t"                                                      \
    "movq 32(%[t]), %%r12\n\t"                                                      \
    "movq 40(%[t]), %%r13\n\t"                                                      \
    "movq 48(%[t]), %%r14\n\t"                                                      \
    "movq 56(%[t]), %%r15\n\t"
#define QEL_RW_FIRST_NEXT                                                           \
    QEL_RW_ADD("addq", 64)                                                          \
    "movl $0, %%eax\n\t"                                                            \
    "adcq $0, %%rax\n\t"                                                            \
    "movq %%rax, %[c]\n\t"
#define QEL_RW_NEXT(off)                                                            \
    "movq %[c], %%rax\n\t"                                                          \
    "addq $-1, %%rax\n\t"                                                           \
    QEL_RW_ADD("adcq", off)                                                         \
    "movl $0, %%eax\n\t"                                                            \
    "adcq $0, %%rax\n\t"                                                            \
    "movq %%rax, %[c]\n\t"
#define QEL_RW_CLOSE(off, next)                                                     \
    "movq %[top], %%rbx\n\t" /* rax still holds c */                                \
    "addq %%rbx, %%r8\n\t"                                                          \
    "adcq $0, %%r9\n\t"                                                             \
    "adcq $0, %%r10\n\t"                                                            \
    "adcq $0, %%r11\n\t"                                                            \
    "adcq $0, %%r12\n\t"                                                            \
    "adcq $0, %%r13\n\t"                                                            \
    "adcq $0, %%r14\n\t"                                                            \
    "adcq $0, %%r15\n\t"                                                            \
    "adcq $0, %%rax\n\t"                                                            \
    "movq %%rax, %[top]\n\t"                                                        \
    "movq %%r8, " #off "+0(%[t])\n\t"                                               \
    "movq %%r9, " #off "+8(%[t])\n\t"                                               \
    "movq %%r10, " #off "+16(%[t])\n\t"                                             \
    "movq %%r11, " #off "+24(%[t])\n\t"                                             \
    "movq %%r12, " #off "+32(%[t])\n\t"                                             \
    "movq %%r13, " #off "+40(%[t])\n\t"                                             \
    "movq %%r14, " #off "+48(%[t])\n\t"                                             \
    "movq %%r15, " #off "+56(%[t])\n\t"                                             \
    "leaq 64(%[t]), %[t]\n\t" next                                                  \
    "movq %[g], %%rax\n\t"                                                          \
    "decq %%rax\n\t"                                                                \
    "movq %%rax, %[g]\n\t"                                                          \
    "jnz 1b\n\t"
#define QEL_RW_LOOP16(LOW, HIGH, next)                                          \
    "1:\n\t" QEL_RW_LOAD QEL_RW_HALF(LOW) QEL_RW_FIRST_NEXT QEL_RW_HALF(HIGH##64) QEL_RW_NEXT(128) \
    QEL_RW_CLOSE(128, next)
#define QEL_RW_LOOP32(LOW, HIGH, next)                                          \
    "1:\n\t" QEL_RW_LOAD QEL_RW_HALF(LOW) QEL_RW_FIRST_NEXT QEL_RW_HALF(HIGH##64) QEL_RW_NEXT(128) \
    QEL_RW_HALF(HIGH##128) QEL_RW_NEXT(192) QEL_RW_HALF(HIGH##192) QEL_RW_NEXT(256) QEL_RW_CLOSE(256, next)
#define QEL_RW_LOOP48(LOW, HIGH, next)                                          \
    "1:\n\t" QEL_RW_LOAD QEL_RW_HALF(LOW) QEL_RW_FIRST_NEXT QEL_RW_HALF(HIGH##64) QEL_RW_NEXT(128) \
    QEL_RW_HALF(HIGH##128) QEL_RW_NEXT(192) QEL_RW_HALF(HIGH##192) QEL_RW_NEXT(256) QEL_RW_HALF(HIGH##256) \
    QEL_RW_NEXT(320) QEL_RW_HALF(HIGH##320) QEL_RW_NEXT(384) QEL_RW_CLOSE(384, next)
// The loop over the groups: with Reduce, the factors are made from t and x
// is the modulus (b unused); else they are the limbs of b, x the other
// factor. Returns the carry out of the top. The loop's counter, carries and
// mp live in vector registers: the general ones are all taken, and a
// sanitizer build has none left to address memory operands with.
template <std::size_t N, bool Reduce>
u64 limbsWindowRows(u64 *t, const u64 *x, const u64 *b, u64 mPrime)
{
    static_assert(N == 16 || N == 32 || N == 48);
    u64 *tp = t;
    u64 groups = N / 8, carry = 0, top = 0;
#define QEL_RW_ASM(LOOP, LOW, HIGH, next)                                        \
    __asm__ volatile(LOOP(LOW, HIGH, next)                                      \
                     : [t] "+&r"(tp), [b] "+&r"(b), [g] "+x"(groups), [c] "+x"(carry), [top] "+x"(top) \
                     : [m] "r"(x), [mp] "x"(mPrime)                              \
                     : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory")
#define QEL_RW_B_NEXT "leaq 64(%[b]), %[b]\n\t"
    if constexpr (Reduce && N == 16)
        QEL_RW_ASM(QEL_RW_LOOP16, QEL_RW_ROW_LOW, QEL_RW_REDC_HIGH, "");
    else if constexpr (Reduce && N == 32)
        QEL_RW_ASM(QEL_RW_LOOP32, QEL_RW_ROW_LOW, QEL_RW_REDC_HIGH, "");
    else if constexpr (Reduce)
        QEL_RW_ASM(QEL_RW_LOOP48, QEL_RW_ROW_LOW, QEL_RW_REDC_HIGH, "");
    else if constexpr (N == 16)
        QEL_RW_ASM(QEL_RW_LOOP16, QEL_RW_PROD_LOW, QEL_RW_PROD_HIGH, QEL_RW_B_NEXT);
    else if constexpr (N == 32)
        QEL_RW_ASM(QEL_RW_LOOP32, QEL_RW_PROD_LOW, QEL_RW_PROD_HIGH, QEL_RW_B_NEXT);
    else
        QEL_RW_ASM(QEL_RW_LOOP48, QEL_RW_PROD_LOW, QEL_RW_PROD_HIGH, QEL_RW_B_NEXT);
#undef QEL_RW_B_NEXT
#undef QEL_RW_ASM
    return top;
}

template <std::size_t N>
void limbsRedcAdxWindow(u64 *r, u64 *t, const u64 *m, u64 mPrime)
{
    const u64 top = limbsWindowRows<N, true>(t, m, nullptr, mPrime);
    limbsFinalSubtract(r, t + N, m, N, top, t);
}

// t[0..2N-1] = a b, by the same rows with the limbs of b as the factors (t
// is cleared first; the product leaves no carry above it).
template <std::size_t N>
void limbsMulAdxWindow(u64 *t, const u64 *a, const u64 *b)
{
    std::memset(t, 0, 2 * N * sizeof(u64));
    limbsWindowRows<N, false>(t, a, b, 0);
}
#undef QEL_RW_LOOP48
#undef QEL_RW_LOOP32
#undef QEL_RW_LOOP16
#undef QEL_RW_CLOSE
#undef QEL_RW_NEXT
#undef QEL_RW_FIRST_NEXT
#undef QEL_RW_LOAD
#undef QEL_RW_ADD
#undef QEL_RW_HALF
#undef QEL_RW_PROD_HIGH320
#undef QEL_RW_PROD_HIGH256
#undef QEL_RW_PROD_HIGH192
#undef QEL_RW_PROD_HIGH128
#undef QEL_RW_PROD_HIGH64
#undef QEL_RW_PROD_LOW
#undef QEL_RW_REDC_HIGH320
#undef QEL_RW_REDC_HIGH256
#undef QEL_RW_REDC_HIGH192
#undef QEL_RW_REDC_HIGH128
#undef QEL_RW_REDC_HIGH64
#undef QEL_RW_ROW_STORE
#undef QEL_RW_ROW_LOW
#undef QEL_RW_REST
#undef QEL_RW_P

// t[0..2N-1] = a^2 for N limbs: the cross products a[i] a[j] (i < j) by
// rows, row i being a[i] times a[i+1..N-1] added at limb 2i+1 as a straight
// MULX run with both carry chains (row 0 writes, the others add; the top
// limb of row i is new, so it is written), then one pass that doubles the
// sum (ADCX along the limbs) and adds the squares a[i]^2 (ADOX). Half the
// products of a plain multiplication, each at the cost of a product row,
// which runs faster than the column sums. No branch and no address depends
// on the values.
// Product k of row i: t[2i+1+k] += low(a[i+1+k] a[i]) + the previous high.
#define QEL_SQ_ADD(i, k, hp, hn)                                                 \
    "mulxq 8*(" #i "+1+" #k ")(%[a]), %%r8, %%" hn "\n\t"                        \
    "adcxq %%" hp ", %%r8\n\t"                                                   \
    "adoxq 8*(2*(" #i ")+1+" #k ")(%[t]), %%r8\n\t"                              \
    "movq %%r8, 8*(2*(" #i ")+1+" #k ")(%[t])\n\t"
#define QEL_SQ_SET(i, k, hp, hn)                                                 \
    "mulxq 8*(" #i "+1+" #k ")(%[a]), %%r8, %%" hn "\n\t"                        \
    "adcxq %%" hp ", %%r8\n\t"                                                   \
    "movq %%r8, 8*(2*(" #i ")+1+" #k ")(%[t])\n\t"
// The first k+1 products of a row (the highs alternate between r9, r10).
#define QEL_SQ_K0(P, i) P(i, 0, "r10", "r9")
#define QEL_SQ_K1(P, i) QEL_SQ_K0(P, i) P(i, 1, "r9", "r10")
#define QEL_SQ_K2(P, i) QEL_SQ_K1(P, i) P(i, 2, "r10", "r9")
#define QEL_SQ_K3(P, i) QEL_SQ_K2(P, i) P(i, 3, "r9", "r10")
#define QEL_SQ_K4(P, i) QEL_SQ_K3(P, i) P(i, 4, "r10", "r9")
#define QEL_SQ_K5(P, i) QEL_SQ_K4(P, i) P(i, 5, "r9", "r10")
#define QEL_SQ_K6(P, i) QEL_SQ_K5(P, i) P(i, 6, "r10", "r9")
#define QEL_SQ_K7(P, i) QEL_SQ_K6(P, i) P(i, 7, "r9", "r10")
#define QEL_SQ_K8(P, i) QEL_SQ_K7(P, i) P(i, 8, "r10", "r9")
#define QEL_SQ_K9(P, i) QEL_SQ_K8(P, i) P(i, 9, "r9", "r10")
#define QEL_SQ_K10(P, i) QEL_SQ_K9(P, i) P(i, 10, "r10", "r9")
#define QEL_SQ_K11(P, i) QEL_SQ_K10(P, i) P(i, 11, "r9", "r10")
#define QEL_SQ_K12(P, i) QEL_SQ_K11(P, i) P(i, 12, "r10", "r9")
#define QEL_SQ_K13(P, i) QEL_SQ_K12(P, i) P(i, 13, "r9", "r10")
#define QEL_SQ_K14(P, i) QEL_SQ_K13(P, i) P(i, 14, "r10", "r9")
#define QEL_SQ_K15(P, i) QEL_SQ_K14(P, i) P(i, 15, "r9", "r10")
#define QEL_SQ_K16(P, i) QEL_SQ_K15(P, i) P(i, 16, "r10", "r9")
#define QEL_SQ_K17(P, i) QEL_SQ_K16(P, i) P(i, 17, "r9", "r10")
#define QEL_SQ_K18(P, i) QEL_SQ_K17(P, i) P(i, 18, "r10", "r9")
#define QEL_SQ_K19(P, i) QEL_SQ_K18(P, i) P(i, 19, "r9", "r10")
#define QEL_SQ_K20(P, i) QEL_SQ_K19(P, i) P(i, 20, "r10", "r9")
#define QEL_SQ_K21(P, i) QEL_SQ_K20(P, i) P(i, 21, "r9", "r10")
#define QEL_SQ_K22(P, i) QEL_SQ_K21(P, i) P(i, 22, "r10", "r9")
#define QEL_SQ_K23(P, i) QEL_SQ_K22(P, i) P(i, 23, "r9", "r10")
#define QEL_SQ_K24(P, i) QEL_SQ_K23(P, i) P(i, 24, "r10", "r9")
#define QEL_SQ_K25(P, i) QEL_SQ_K24(P, i) P(i, 25, "r9", "r10")
#define QEL_SQ_K26(P, i) QEL_SQ_K25(P, i) P(i, 26, "r10", "r9")
#define QEL_SQ_K27(P, i) QEL_SQ_K26(P, i) P(i, 27, "r9", "r10")
#define QEL_SQ_K28(P, i) QEL_SQ_K27(P, i) P(i, 28, "r10", "r9")
#define QEL_SQ_K29(P, i) QEL_SQ_K28(P, i) P(i, 29, "r9", "r10")
#define QEL_SQ_K30(P, i) QEL_SQ_K29(P, i) P(i, 30, "r10", "r9")
#define QEL_SQ_K31(P, i) QEL_SQ_K30(P, i) P(i, 31, "r9", "r10")
#define QEL_SQ_K32(P, i) QEL_SQ_K31(P, i) P(i, 32, "r10", "r9")
#define QEL_SQ_K33(P, i) QEL_SQ_K32(P, i) P(i, 33, "r9", "r10")
#define QEL_SQ_K34(P, i) QEL_SQ_K33(P, i) P(i, 34, "r10", "r9")
#define QEL_SQ_K35(P, i) QEL_SQ_K34(P, i) P(i, 35, "r9", "r10")
#define QEL_SQ_K36(P, i) QEL_SQ_K35(P, i) P(i, 36, "r10", "r9")
#define QEL_SQ_K37(P, i) QEL_SQ_K36(P, i) P(i, 37, "r9", "r10")
#define QEL_SQ_K38(P, i) QEL_SQ_K37(P, i) P(i, 38, "r10", "r9")
#define QEL_SQ_K39(P, i) QEL_SQ_K38(P, i) P(i, 39, "r9", "r10")
#define QEL_SQ_K40(P, i) QEL_SQ_K39(P, i) P(i, 40, "r10", "r9")
#define QEL_SQ_K41(P, i) QEL_SQ_K40(P, i) P(i, 41, "r9", "r10")
#define QEL_SQ_K42(P, i) QEL_SQ_K41(P, i) P(i, 42, "r10", "r9")
#define QEL_SQ_K43(P, i) QEL_SQ_K42(P, i) P(i, 43, "r9", "r10")
#define QEL_SQ_K44(P, i) QEL_SQ_K43(P, i) P(i, 44, "r10", "r9")
#define QEL_SQ_K45(P, i) QEL_SQ_K44(P, i) P(i, 45, "r9", "r10")
#define QEL_SQ_K46(P, i) QEL_SQ_K45(P, i) P(i, 46, "r10", "r9")
// Row i of N - 1 - i products (K names the last), its top limb t[i+N] the
// last high half with both carries.
#define QEL_SQ_ROW(P, N, i, K, last)                                             \
    "movq 8*(" #i ")(%[a]), %%rdx\n\t"                                           \
    "xorl %%r10d, %%r10d\n\t" K(P, i)                                            \
    "adcxq %[z], %%" last "\n\t"                                                 \
    "adoxq %[z], %%" last "\n\t"                                                 \
    "movq %%" last ", 8*(" #i "+" #N ")(%[t])\n\t"
// Doubling and square of limbs 2i and 2i+1, CF and OF running on.
#define QEL_SQ_DIAG(i)                                                           \
    "movq 8*(" #i ")(%[a]), %%rdx\n\t"                                           \
    "mulxq %%rdx, %%rax, %%rbx\n\t"                                              \
    "movq 16*(" #i ")(%[t]), %%r8\n\t"                                           \
    "movq 16*(" #i ")+8(%[t]), %%r9\n\t"                                         \
    "adcxq %%r8, %%r8\n\t"                                                       \
    "adcxq %%r9, %%r9\n\t"                                                       \
    "adoxq %%rax, %%r8\n\t"                                                      \
    "adoxq %%rbx, %%r9\n\t"                                                      \
    "movq %%r8, 16*(" #i ")(%[t])\n\t"                                           \
    "movq %%r9, 16*(" #i ")+8(%[t])\n\t"
// Rows i and i + 1, whose last products K (odd) and K2 (even) leave their
// high halves in r10 and r9.
#define QEL_SQ_ROW2(N, i, K, K2)                                                 \
    QEL_SQ_ROW(QEL_SQ_ADD, N, i, K, "r10") QEL_SQ_ROW(QEL_SQ_ADD, N, i + 1, K2, "r9")
// Rows b+1 .. b+14 of N (the last fourteen when b = N - 16).
#define QEL_SQ_ROWS14(N, b)                                                      \
    QEL_SQ_ROW2(N, b + 1, QEL_SQ_K13, QEL_SQ_K12) QEL_SQ_ROW2(N, b + 3, QEL_SQ_K11, QEL_SQ_K10) \
    QEL_SQ_ROW2(N, b + 5, QEL_SQ_K9, QEL_SQ_K8) QEL_SQ_ROW2(N, b + 7, QEL_SQ_K7, QEL_SQ_K6)     \
    QEL_SQ_ROW2(N, b + 9, QEL_SQ_K5, QEL_SQ_K4) QEL_SQ_ROW2(N, b + 11, QEL_SQ_K3, QEL_SQ_K2)    \
    QEL_SQ_ROW2(N, b + 13, QEL_SQ_K1, QEL_SQ_K0)
// The doubling and squares of limbs 2b .. 2b+31.
#define QEL_SQ_DIAG16(b)                                                         \
    QEL_SQ_DIAG(b + 0) QEL_SQ_DIAG(b + 1) QEL_SQ_DIAG(b + 2) QEL_SQ_DIAG(b + 3)  \
    QEL_SQ_DIAG(b + 4) QEL_SQ_DIAG(b + 5) QEL_SQ_DIAG(b + 6) QEL_SQ_DIAG(b + 7)  \
    QEL_SQ_DIAG(b + 8) QEL_SQ_DIAG(b + 9) QEL_SQ_DIAG(b + 10) QEL_SQ_DIAG(b + 11) \
    QEL_SQ_DIAG(b + 12) QEL_SQ_DIAG(b + 13) QEL_SQ_DIAG(b + 14) QEL_SQ_DIAG(b + 15)
template <std::size_t N>
void limbsSqrAdxRows(u64 *t, const u64 *a)
{
    static_assert(N == 16 || N == 32 || N == 48);
    const u64 zero = 0;
    t[0] = 0;
    t[2 * N - 1] = 0;
#define QEL_SQ_ASM(ROWS, DIAGS)                                                  \
    __asm__ volatile(ROWS "xorl %%eax, %%eax\n\t" DIAGS                         \
                     :                                                           \
                     : [t] "r"(t), [a] "r"(a), [z] "r"(zero)                     \
                     : "rax", "rbx", "rdx", "r8", "r9", "r10", "cc", "memory")
    if constexpr (N == 16)
        QEL_SQ_ASM(QEL_SQ_ROW(QEL_SQ_SET, 16, 0, QEL_SQ_K14, "r9") QEL_SQ_ROWS14(16, 0), QEL_SQ_DIAG16(0));
    else if constexpr (N == 32)
        QEL_SQ_ASM(QEL_SQ_ROW(QEL_SQ_SET, 32, 0, QEL_SQ_K30, "r9")
                   QEL_SQ_ROW2(32, 1, QEL_SQ_K29, QEL_SQ_K28) QEL_SQ_ROW2(32, 3, QEL_SQ_K27, QEL_SQ_K26)
                   QEL_SQ_ROW2(32, 5, QEL_SQ_K25, QEL_SQ_K24) QEL_SQ_ROW2(32, 7, QEL_SQ_K23, QEL_SQ_K22)
                   QEL_SQ_ROW2(32, 9, QEL_SQ_K21, QEL_SQ_K20) QEL_SQ_ROW2(32, 11, QEL_SQ_K19, QEL_SQ_K18)
                   QEL_SQ_ROW2(32, 13, QEL_SQ_K17, QEL_SQ_K16) QEL_SQ_ROW2(32, 15, QEL_SQ_K15, QEL_SQ_K14)
                   QEL_SQ_ROWS14(32, 16),
                   QEL_SQ_DIAG16(0) QEL_SQ_DIAG16(16));
    else
        QEL_SQ_ASM(QEL_SQ_ROW(QEL_SQ_SET, 48, 0, QEL_SQ_K46, "r9")
                   QEL_SQ_ROW2(48, 1, QEL_SQ_K45, QEL_SQ_K44) QEL_SQ_ROW2(48, 3, QEL_SQ_K43, QEL_SQ_K42)
                   QEL_SQ_ROW2(48, 5, QEL_SQ_K41, QEL_SQ_K40) QEL_SQ_ROW2(48, 7, QEL_SQ_K39, QEL_SQ_K38)
                   QEL_SQ_ROW2(48, 9, QEL_SQ_K37, QEL_SQ_K36) QEL_SQ_ROW2(48, 11, QEL_SQ_K35, QEL_SQ_K34)
                   QEL_SQ_ROW2(48, 13, QEL_SQ_K33, QEL_SQ_K32) QEL_SQ_ROW2(48, 15, QEL_SQ_K31, QEL_SQ_K30)
                   QEL_SQ_ROW2(48, 17, QEL_SQ_K29, QEL_SQ_K28) QEL_SQ_ROW2(48, 19, QEL_SQ_K27, QEL_SQ_K26)
                   QEL_SQ_ROW2(48, 21, QEL_SQ_K25, QEL_SQ_K24) QEL_SQ_ROW2(48, 23, QEL_SQ_K23, QEL_SQ_K22)
                   QEL_SQ_ROW2(48, 25, QEL_SQ_K21, QEL_SQ_K20) QEL_SQ_ROW2(48, 27, QEL_SQ_K19, QEL_SQ_K18)
                   QEL_SQ_ROW2(48, 29, QEL_SQ_K17, QEL_SQ_K16) QEL_SQ_ROW2(48, 31, QEL_SQ_K15, QEL_SQ_K14)
                   QEL_SQ_ROWS14(48, 32),
                   QEL_SQ_DIAG16(0) QEL_SQ_DIAG16(16) QEL_SQ_DIAG16(32));
#undef QEL_SQ_ASM
}
#undef QEL_SQ_DIAG16
#undef QEL_SQ_ROWS14
#undef QEL_SQ_ROW2
#undef QEL_SQ_DIAG
#undef QEL_SQ_ROW
#undef QEL_SQ_K46
#undef QEL_SQ_K45
#undef QEL_SQ_K44
#undef QEL_SQ_K43
#undef QEL_SQ_K42
#undef QEL_SQ_K41
#undef QEL_SQ_K40
#undef QEL_SQ_K39
#undef QEL_SQ_K38
#undef QEL_SQ_K37
#undef QEL_SQ_K36
#undef QEL_SQ_K35
#undef QEL_SQ_K34
#undef QEL_SQ_K33
#undef QEL_SQ_K32
#undef QEL_SQ_K31
#undef QEL_SQ_K30
#undef QEL_SQ_K29
#undef QEL_SQ_K28
#undef QEL_SQ_K27
#undef QEL_SQ_K26
#undef QEL_SQ_K25
#undef QEL_SQ_K24
#undef QEL_SQ_K23
#undef QEL_SQ_K22
#undef QEL_SQ_K21
#undef QEL_SQ_K20
#undef QEL_SQ_K19
#undef QEL_SQ_K18
#undef QEL_SQ_K17
#undef QEL_SQ_K16
#undef QEL_SQ_K15
#undef QEL_SQ_K14
#undef QEL_SQ_K13
#undef QEL_SQ_K12
#undef QEL_SQ_K11
#undef QEL_SQ_K10
#undef QEL_SQ_K9
#undef QEL_SQ_K8
#undef QEL_SQ_K7
#undef QEL_SQ_K6
#undef QEL_SQ_K5
#undef QEL_SQ_K4
#undef QEL_SQ_K3
#undef QEL_SQ_K2
#undef QEL_SQ_K1
#undef QEL_SQ_K0
#undef QEL_SQ_SET
#undef QEL_SQ_ADD

#undef QEL_MONT_TAIL32
#undef QEL_MONT_G2
#undef QEL_MONT_G8
#undef QEL_MONT_P1

// r = a^2 / 2^(64N) mod m on MULX/ADX: the square by rows (each cross
// product once, then doubled), then the reduction by rows, both faster
// than column sums.
template <std::size_t N>
void limbsMontSqrAdx(u64 *r, const u64 *a, const u64 *m, u64 mPrime, u64 *t)
{
    limbsSqrAdxRows<N>(t, a);
    // 32 limbs keep the plain rows here: after the square they measured
    // faster than the windowed reduction (which wins in the product).
    if constexpr (N == 32)
        limbsRedcAdx<N>(r, t, m, mPrime);
    else
        limbsRedcAdxWindow<N>(r, t, m, mPrime);
}

template void limbsMontMulAdx<16>(u64 *, const u64 *, const u64 *, const u64 *, u64, u64 *);
template void limbsMontMulAdx<32>(u64 *, const u64 *, const u64 *, const u64 *, u64, u64 *);
template void limbsMontSqrAdx<16>(u64 *, const u64 *, const u64 *, u64, u64 *);
template void limbsMontSqrAdx<32>(u64 *, const u64 *, const u64 *, u64, u64 *);
template void limbsMontMulAdx<48>(u64 *, const u64 *, const u64 *, const u64 *, u64, u64 *);
template void limbsMontSqrAdx<48>(u64 *, const u64 *, const u64 *, u64, u64 *);

} // namespace qel::limbs

#endif
