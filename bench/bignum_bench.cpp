// Big-number speed side by side with OpenSSL and GMP: modular exponentiation
// at 1024 to 4096 bits with a public exponent (the big-number interface's
// sliding windows against BN_mod_exp_mont) and with a secret one (fixed
// windows, constant time, against BN_mod_exp_mont_consttime), and the search
// for a 1024-bit prime (median of 20 runs). Processor time, one thread;
// ratios (ours / theirs) are printed after the benchmark table.
//
// The program runs itself once per big-number path, each against OpenSSL's
// matching one (bench_paths.h); QEL_BENCH_CONFIG=a, b or c runs one only.
#include "qelBigNumCTInternal.h"
#include "qelBigNumInternal.h"
#include "qelBigNumWordInternal.h"
#include "qelCryptoCPU.h"
#include "qelMemoryInternal.h"
#include "qelPrimeInternal.h"
#include "qelPkEncodeInternal.h"
#include "qelRandomContextInternal.h"

#include "bench_paths.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#ifdef QEL_HAVE_GMP
#include <gmp.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>


namespace {

// Made on first use and shared by every number in the program; its creation status is ignored and
// it is never freed.
QELMemoryMgr *heapMgr()
{
    static QELMemoryMgr *mgr = [] {
        QELMemoryMgr *m = nullptr;
        static_cast<void>(qelMemMgrNewHeap(&m));
        return m;
    }();
    return mgr;
}

// Random bytes for the operands and the prime-search start values.
QELStatus randomGet(void *, void *buf, std::uint32_t len, std::uint32_t)
{
    // RAND_bytes returns 1 on success; anything else is reported as lack of entropy.
    return RAND_bytes((unsigned char *)buf, (int)len) == 1 ? QELError_NoErr : QELError_OutOfEntropy;
}
// Adding and stirring entropy do nothing, since OpenSSL supplies every byte.
void randomAdd(void *, const void *, std::uint32_t) {}
void randomStir(void *) {}
const QELRandomDescriptor kRandom{"bench", randomAdd, randomGet, randomStir};
// The random source for the prime search's start values.
QELRandomContext gRandom{nullptr, &kRandom, nullptr, nullptr};

// Three big-endian operands of bits / 8 bytes each, for example 256 bytes at 2048 bits.
struct Operands {
    std::vector<unsigned char> m, g, e;
    explicit Operands(int bits)
    {
        m.resize(bits / 8);
        g.resize(bits / 8);
        e.resize(bits / 8);
        RAND_bytes(m.data(), (int)m.size());
        RAND_bytes(g.data(), (int)g.size());
        RAND_bytes(e.data(), (int)e.size());
        // The modulus gets its top bit set, so it has exactly `bits` bits, and its low bit set, so
        // it is odd, as Montgomery reduction requires.
        m[0] |= 0x80;
        m.back() |= 1;
        // With the modulus' top bit set and the base's cleared, the base is always smaller than
        // the modulus.
        g[0] &= 0x7F; // below the modulus
        // The exponent's top bit is set, so its length equals the modulus' and every size does its
        // full count of squarings.
        e[0] |= 0x80;
    }
};

const Operands &operands(int bits)
{
    // Each size is drawn once, so our code, OpenSSL and GMP work on the same numbers for that
    // size; references into the map stay valid as entries are added.
    static std::map<int, Operands> cache;
    auto it = cache.find(bits);
    if (it == cache.end())
        it = cache.emplace(bits, Operands(bits)).first;
    return it->second;
}

void loadQel(QELBigNum *n, const std::vector<unsigned char> &b)
{
    qelBigNumBegin(n, heapMgr(), 0);
    // Big-endian bytes into the SDK's number, on the shared heap manager.
    QELBigNumOps.qelBigNumFromBytesBE(n, b.data(), 0, (std::uint32_t)b.size());
}

void BM_ExpMod_qel(benchmark::State &state)
{
    const Operands &o = operands((int)state.range(0));
    // The result r is reused on every iteration; the four numbers are freed after the loop.
    QELBigNum m, g, e, r;
    loadQel(&m, o.m);
    loadQel(&g, o.g);
    loadQel(&e, o.e);
    qelBigNumBegin(&r, heapMgr(), 0);
    for (auto _ : state) {
        if (QELBigNumOps.qelBigNumExpMod(&r, &g, &e, &m) != 0)
            state.SkipWithError("exponentiation failed");
        benchmark::DoNotOptimize(r.words);
    }
    for (QELBigNum *n : {&m, &g, &e, &r})
        QELBigNumOps.qelBigNumFree(n);
}

// OpenSSL's numbers for the operands of a size.
struct OpenSSLOperands {
    // The context and result are made by the member initializers, and the three operands from the
    // same bytes as the SDK's.
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *m, *g, *e, *r = BN_new();
    explicit OpenSSLOperands(const Operands &o)
        : m(BN_bin2bn(o.m.data(), (int)o.m.size(), nullptr)), g(BN_bin2bn(o.g.data(), (int)o.g.size(), nullptr)),
          e(BN_bin2bn(o.e.data(), (int)o.e.size(), nullptr))
    {
    }
    ~OpenSSLOperands()
    {
        for (BIGNUM *n : {m, g, e, r})
            BN_free(n);
        BN_CTX_free(ctx);
    }
    // No copies, so each number and the context are freed exactly once.
    OpenSSLOperands(const OpenSSLOperands &) = delete;
    OpenSSLOperands &operator=(const OpenSSLOperands &) = delete;
};

void BM_ExpMod_openssl(benchmark::State &state)
{
    OpenSSLOperands x(operands((int)state.range(0)));
    for (auto _ : state) {
        if (BN_mod_exp_mont(x.r, x.g, x.e, x.m, x.ctx, nullptr) != 1)
            state.SkipWithError("BN_mod_exp_mont failed");
        benchmark::DoNotOptimize(x.r);
    }
}

// A secret exponent of the modulus' size, fixed windows (at 1024 bits, one
// half of an RSA-2048 private operation), against OpenSSL's constant-time
// exponentiation.
void BM_ExpModSecret_qel(benchmark::State &state)
{
    const int bits = (int)state.range(0);
    const Operands &o = operands(bits);
    // Words of 32 bits: 2048 bits gives 64 words, and n32 * 4 = 256 bytes are read from each
    // operand.
    const std::uint32_t n32 = (std::uint32_t)bits / 32;
    std::vector<std::uint32_t> m(n32), g(n32), e(n32), r(n32), r2(n32);
    qelWordsFromBytesBE(m.data(), o.m.data(), 0, n32 * 4);
    qelWordsFromBytesBE(g.data(), o.g.data(), 0, n32 * 4);
    qelWordsFromBytesBE(e.data(), o.e.data(), 0, n32 * 4);
    // The workspace is sized and allocated once, outside the timed loop.
    std::vector<std::uint64_t> workspace(qelWordsCTWorkspaceLimbs(n32));
    // R^2 mod m is computed once here and passed into every exponentiation, just as the OpenSSL
    // side builds its Montgomery context outside its loop.
    if (qelWordsMontgomeryR2(r2.data(), m.data(), n32, heapMgr(), false) != 0)
        state.SkipWithError("R^2 failed");
    for (auto _ : state) {
        if (qelWordsExpModSecret(r.data(), g.data(), n32, e.data(), n32, (std::uint32_t)bits, m.data(), n32, r2.data(),
                                 heapMgr(), true, workspace.data()) != 0)
            state.SkipWithError("exponentiation failed");
        benchmark::DoNotOptimize(r.data());
    }
}

void BM_ExpModSecret_openssl(benchmark::State &state)
{
    OpenSSLOperands x(operands((int)state.range(0)));
    BN_MONT_CTX *mont = BN_MONT_CTX_new();
    // Setting up the Montgomery context once keeps that cost out of the timed calls.
    BN_MONT_CTX_set(mont, x.m, x.ctx);
    for (auto _ : state) {
        if (BN_mod_exp_mont_consttime(x.r, x.g, x.e, x.m, x.ctx, mont) != 1)
            state.SkipWithError("BN_mod_exp_mont_consttime failed");
        benchmark::DoNotOptimize(x.r);
    }
    BN_MONT_CTX_free(mont);
}

#ifdef QEL_HAVE_GMP
void BM_ExpMod_gmp(benchmark::State &state)
{
    const Operands &o = operands((int)state.range(0));
    mpz_t m, g, e, r;
    mpz_inits(m, g, e, r, nullptr);
    // Count of bytes, most significant word first, 1-byte words, native endianness, no nail bits:
    // the same big-endian bytes as the other two.
    mpz_import(m, o.m.size(), 1, 1, 0, 0, o.m.data());
    mpz_import(g, o.g.size(), 1, 1, 0, 0, o.g.data());
    mpz_import(e, o.e.size(), 1, 1, 0, 0, o.e.data());
    for (auto _ : state) {
        mpz_powm(r, g, e, m);
        benchmark::DoNotOptimize(r);
    }
    mpz_clears(m, g, e, r, nullptr);
}
#endif

// A 1024-bit prime as RSA key generation looks for one: random start with
// the top two bits set, odd, p - 1 not divisible by 65537.
void BM_PrimeSearch1024_qel(benchmark::State &state)
{
    QELBigNum p;
    qelBigNumBegin(&p, heapMgr(), 1);
    for (auto _ : state) {
        // Every iteration draws a new 1024-bit start, with 0xC0 setting the top two bits as the
        // comment above describes, and searches from it; a result of zero or below counts as
        // failure.
        if (qelBigNumRandom(&p, &gRandom, 1024, 0xC0, 1, 0) != 0 ||
            qelPrimeSearchConstrained(&p, nullptr, nullptr, nullptr, 65537u, 0u) <= 0)
            state.SkipWithError("prime search failed");
    }
    QELBigNumOps.qelBigNumFree(&p);
}

void BM_PrimeSearch1024_openssl(benchmark::State &state)
{
    BIGNUM *p = BN_new();
    for (auto _ : state) {
        // Not a safe prime, with no add or remainder constraint and no callback.
        if (BN_generate_prime_ex(p, 1024, 0, nullptr, nullptr, nullptr) != 1)
            state.SkipWithError("BN_generate_prime_ex failed");
    }
    BN_free(p);
}

BENCHMARK(BM_ExpMod_qel)->Arg(1024)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpMod_openssl)->Arg(1024)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMillisecond);
#ifdef QEL_HAVE_GMP
BENCHMARK(BM_ExpMod_gmp)->Arg(1024)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMillisecond);
#endif
// The secret exponentiation stops at 3072 bits, which is why main skips its ratio at 4096.
BENCHMARK(BM_ExpModSecret_qel)->Arg(1024)->Arg(2048)->Arg(3072)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpModSecret_openssl)->Arg(1024)->Arg(2048)->Arg(3072)->Unit(benchmark::kMillisecond);
// Twenty single-search repetitions reporting aggregates only, so the reporter keeps their median.
BENCHMARK(BM_PrimeSearch1024_qel)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrimeSearch1024_openssl)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    const char *config = std::getenv("QEL_BENCH_CONFIG");
    // Without a configuration the program runs itself once per configuration, each child with
    // QEL_BENCH_CONFIG set, and returns the first failure.
    if (config == nullptr)
        return benchRunEachPathConfiguration(argv);
    if (std::strcmp(config, "b") == 0)
        qelTestBigNumPairKernelOff(true);
    qelBigNumInit();
    // Five interleaved repetitions unless the command line gives a count.
    std::vector<char *> args = benchArgsWithDefaults(argc, argv);
    int count = (int)args.size();
    benchmark::Initialize(&count, args.data());
    // Processor time, since the benchmarks here use no manual timing.
    RatioReporter reporter(true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *cap = std::getenv("OPENSSL_ia32cap");
    // Names the path as IFMA when a 2048-bit paired kernel fits, otherwise MULX/ADX when it is in
    // use, otherwise portable.
    std::printf("\nSDK big-number path: %s; OPENSSL_ia32cap: %s\n",
                qelWordsPairedExpModFits(2048) ? "AVX-512 IFMA where a kernel fits, MULX/ADX elsewhere"
                : qelCryptoUseMULX()           ? "MULX/ADX"
                                               : "portable",
                cap != nullptr ? cap : "(unset)");
    std::printf("Ratios (ours / theirs, processor time, best of the repetitions, lower is better):\n");
    for (const char *bits : {"1024", "2048", "3072", "4096"}) {
        const std::string b = bits;
        // The targets: 2048 and 3072 bits at most OpenSSL's time.
        const double limit = b == "2048" || b == "3072" ? 1.0 : 0;
        printRatio(reporter, "BM_ExpMod_qel/" + b, "BM_ExpMod_openssl/" + b,
                   ("exp mod " + b + " vs OpenSSL BN_mod_exp_mont").c_str(), limit);
        // Without GMP in the build the GMP run is missing, and printRatio then prints nothing.
        printRatio(reporter, "BM_ExpMod_qel/" + b, "BM_ExpMod_gmp/" + b, ("exp mod " + b + " vs GMP mpz_powm").c_str(),
                   0);
        if (b != "4096")
            printRatio(reporter, "BM_ExpModSecret_qel/" + b, "BM_ExpModSecret_openssl/" + b,
                       ("secret exp mod " + b + " vs BN_mod_exp_mont_consttime").c_str(), limit);
    }
    // The prime search may take up to twice OpenSSL's median time and still be within its limit.
    printRatio(reporter, "BM_PrimeSearch1024_qel/", "BM_PrimeSearch1024_openssl/",
               "1024-bit prime search vs BN_generate_prime_ex (median)", 2.0);
    benchmark::Shutdown();
    return 0;
}
