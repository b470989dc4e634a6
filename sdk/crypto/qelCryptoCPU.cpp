// Processor feature detection for the crypto code, decided once.
#include "qelCryptoCPU.h"
#include "qelTestHooks.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Every flag starts false, so any early return from detect leaves the features it has not reached
// turned off, and the build for other architectures answers false to every query.
struct Features {
    bool sha = false;
    bool aes = false;
    bool avx2 = false;
    bool avx512 = false;
    bool vaes = false;
    bool mulx = false;
    bool bmi2 = false;
    bool ifma = false;
};

#if defined(__x86_64__)
// The ymm state must be enabled by the operating system (XCR0 bits 1 and 2)
// before AVX2 may be used.
bool osSavesYmm()
{
    std::uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (eax & 6u) == 6u;
}

// The zmm state and the mask registers too (XCR0 bits 5 to 7).
bool osSavesZmm()
{
    std::uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (eax & 0xE6u) == 0xE6u;
}

// Reads leaf 1 and then leaf 7 subleaf 0; if leaf 7 cannot be read, only aes has been decided. The
// wider flags are built on narrower ones, so avx512 can be true only when avx2 is.
Features detect()
{
    Features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    const bool aesni = (c & (1u << 25)) != 0, osxsave = (c & (1u << 27)) != 0;
    const bool avx = (c & (1u << 28)) != 0;
    f.aes = aesni && ssse3 && sse41;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return f;
    f.sha = (b & (1u << 29)) != 0 && ssse3 && sse41;
    // Besides the processor bit, AVX2 needs the OSXSAVE and AVX bits read from leaf 1 and the
    // operating system saving the ymm state; any one missing turns it off.
    f.avx2 = (b & (1u << 5)) != 0 && avx && osxsave && osSavesYmm();
    f.bmi2 = (b & (1u << 8)) != 0;
    f.mulx = f.bmi2 && (b & (1u << 19)) != 0; // BMI2, ADX
    // AVX512F and VL (the EVEX forms on 256-bit registers), BMI2; the zmm
    // state enabled as for any EVEX instruction.
    f.avx512 = f.avx2 && (b & (1u << 16)) != 0 && (b & (1u << 31)) != 0 && f.bmi2 && osSavesZmm();
    f.vaes = f.aes && f.avx2 && (b & (1u << 16)) != 0 && (c & (1u << 9)) != 0 && osSavesZmm(); // AVX512F, VAES
    f.ifma = (b & (1u << 16)) != 0 && (b & (1u << 21)) != 0 && avx && osxsave && osSavesZmm(); // AVX512F, IFMA
    return f;
}
#else
Features detect()
{
    return {};
}
#endif

const Features &features()
{
    // A function-local static is initialized by the first caller, and concurrent first callers
    // wait for that initialization, so detect runs once per process.
    static const Features f = detect();
    return f;
}

#ifdef QEL_TEST_HOOKS
// Relaxed atomics: each query reads the current flag without ordering any other memory, so a test
// that flips a flag sees it on its own thread's next call.
std::atomic<bool> gPortable{false};
std::atomic<bool> gSHA512AVX2{false};
std::atomic<bool> gForceMULX{false};

inline bool allowed()
{
    return !gPortable.load(std::memory_order_relaxed);
}

inline bool wideAllowed()
{
    return !gSHA512AVX2.load(std::memory_order_relaxed);
}
#else
constexpr bool allowed()
{
    return true;
}

constexpr bool wideAllowed()
{
    return true;
}
#endif

} // namespace

bool qelCryptoUseSHA()
{
    return allowed() && features().sha;
}

bool qelCryptoUseAES()
{
    return allowed() && features().aes;
}

bool qelCryptoUseVAES()
{
    return allowed() && wideAllowed() && features().vaes;
}

bool qelCryptoUseAVX2()
{
    return allowed() && features().avx2;
}

bool qelCryptoUseAVX512()
{
    return allowed() && wideAllowed() && features().avx512;
}

bool qelCryptoUseMULX()
{
#ifdef QEL_TEST_HOOKS
    // With the force flag set, MULX is reported on BMI2 alone, without the other leaf-7 bit that
    // mulx demands; the portable flag still overrides it.
    if (gForceMULX.load(std::memory_order_relaxed))
        return allowed() && features().bmi2;
#endif
    return allowed() && features().mulx;
}

bool qelCryptoUseIFMA()
{
    return allowed() && features().ifma;
}

#ifdef QEL_TEST_HOOKS
void qelTestForcePortableCrypto(bool portable)
{
    gPortable.store(portable, std::memory_order_relaxed);
}

// Reads the flag through allowed(), so it is true exactly when the portable path is forced.
bool qelTestPortableCryptoForced()
{
    return !allowed();
}

void qelTestForceSHA512AVX2(bool avx2)
{
    gSHA512AVX2.store(avx2, std::memory_order_relaxed);
}

bool qelTestSHA512AVX2Forced()
{
    return !wideAllowed();
}

void qelTestForceMULX(bool mulx)
{
    gForceMULX.store(mulx, std::memory_order_relaxed);
}
#endif
