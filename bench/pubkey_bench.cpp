// Public-key speed side by side with OpenSSL's EVP interface, single thread:
// RSA-2048 and RSA-4096 signing (CRT, blinded) and verification, DSA-2048/256
// signing and verification, and RSA-2048 key generation (median of 20).
// Ratios (ours / OpenSSL) are printed after the benchmark table.
//
// The program runs itself three times, one configuration each, so that every
// path of the SDK is set against OpenSSL's matching one:
//   (a) the SDK's best path (AVX-512 IFMA where the processor has it)
//       against OpenSSL as it comes;
//   (b) the SDK's MULX/ADX rows, the IFMA kernels turned off, against OpenSSL
//       with AVX-512 and IFMA masked (OPENSSL_ia32cap=:~0x210000);
//   (c) the SDK's portable code (QEL_TEST_PORTABLE_CRYPTO=1, no MULX/ADX)
//       against OpenSSL with BMI2/ADX, AVX2, AVX-512 and IFMA masked
//       (OPENSSL_ia32cap=:~0x290120).
// QEL_BENCH_CONFIG=a, b or c runs one of them only (so does a run with
// QEL_TEST_PORTABLE_CRYPTO or OPENSSL_ia32cap set by hand, as given).
#include "bench_paths.h"
#include "bench_ratio.h"

#include "qelAlgorithms.h"
#include "qelBigNumWordInternal.h"
#include "qelContextInternal.h"
#include "qelCryptoCPU.h"
#include "qelHashInternal.h"
#include "qelPkAlgInternal.h"
#include "qelRandomContextInternal.h"
#include "qelSDKInternal.h"
#include "qelTestKeyMaterial.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>


namespace {

using qeltest::Bytes;
using qeltest::material;

// The SDK context that every key object and generated key in this file is made under. It is set
// once in main, after qelSDKInit, so rsaKey and dsaKey must not run before main has set it.
QELContext *gContext = nullptr;

// The SDK's signing and key generation draw their randomness through this from OpenSSL's
// RAND_bytes. The context pointer and the last argument are ignored. Any result of RAND_bytes
// other than 1 is reported as QELError_OutOfEntropy.
QELStatus randomGet(void *, void *buf, std::uint32_t len, std::uint32_t)
{
    return RAND_bytes((unsigned char *)buf, (int)len) == 1 ? QELError_NoErr : QELError_OutOfEntropy;
}
// Adding and stirring do nothing, because OpenSSL's generator keeps its own state and the SDK's
// calls have nothing here to feed.
void randomAdd(void *, const void *, std::uint32_t) {}
void randomStir(void *) {}
// gRandom wraps this descriptor with its other fields null. It is passed by address to every SDK
// sign and generate call below.
const QELRandomDescriptor kRandom{"bench", randomAdd, randomGet, randomStir};
QELRandomContext gRandom{nullptr, &kRandom, nullptr, nullptr};

// Reads one big-number parameter of an OpenSSL key as big-endian bytes with no leading zero bytes,
// which is the form material() is given below. The BIGNUM is freed once it has been copied out.
Bytes bnParam(EVP_PKEY *k, const char *name)
{
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Holds one key as both libraries see it: the OpenSSL key, the SDK secret key built from the same
// numbers, and the SDK public object taken from that secret key. Both sides therefore sign and
// verify with an identical key. None of these objects is ever freed.
struct KeyPair {
    EVP_PKEY *ossl = nullptr;
    QELSecretKeyObject *secret = nullptr;
    QELPublicKeyObject *pub = nullptr;
};

// Makes the RSA key of a given size on first use and caches it in a function-local map. The SDK
// and OpenSSL benchmarks of that size then share one key. A KeyPair whose ossl is already set is
// returned untouched.
KeyPair &rsaKey(int bits)
{
    static std::map<int, KeyPair> keys;
    KeyPair &k = keys[bits];
    if (k.ossl)
        return k;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
    EVP_PKEY_keygen(ctx, &k.ossl);
    EVP_PKEY_CTX_free(ctx);
    // The primes are put in ascending order before u is computed, so u is the inverse of the
    // smaller prime modulo the larger. For example, p=11 and q=7 swap to p=7 and q=11, and u = 7⁻¹
    // mod 11 = 8, since 7·8 = 56 = 5·11 + 1.
    Bytes p = bnParam(k.ossl, OSSL_PKEY_PARAM_RSA_FACTOR1), q = bnParam(k.ossl, OSSL_PKEY_PARAM_RSA_FACTOR2);
    BIGNUM *bp = BN_bin2bn(p.data(), (int)p.size(), nullptr), *bq = BN_bin2bn(q.data(), (int)q.size(), nullptr);
    if (BN_cmp(bp, bq) > 0) {
        std::swap(p, q);
        std::swap(bp, bq);
    }
    BN_CTX *bctx = BN_CTX_new();
    BIGNUM *u = BN_mod_inverse(nullptr, bp, bq, bctx);
    Bytes ub(BN_num_bytes(u));
    BN_bn2bin(u, ub.data());
    const Bytes n = bnParam(k.ossl, OSSL_PKEY_PARAM_RSA_N), e = bnParam(k.ossl, OSSL_PKEY_PARAM_RSA_E);
    // The public numbers n and e go in the first list. The secret numbers d, p, q and u go in the
    // second, in that order.
    const Bytes m = material({n, e}, {bnParam(k.ossl, OSSL_PKEY_PARAM_RSA_D), p, q, ub});
    QELStatus status = 0;
    // The status is not read here. The SDK public object is derived from the SDK secret key rather
    // than from OpenSSL's public key.
    k.secret = qelSecretKeyObjectFromData(gContext, 1, m.data(), m.size(), 0, nullptr, &status);
    k.pub = k.secret->publicObject(k.secret);
    // These BIGNUMs were needed only to order the primes and compute u. Their bytes already sit in
    // m, and m has been handed to the SDK.
    BN_free(u);
    BN_free(bp);
    BN_free(bq);
    BN_CTX_free(bctx);
    return k;
}

// Generates DSA domain parameters (2048-bit p, 256-bit q) first, then a key pair on them. The
// result is static, so generation happens once for both libraries' DSA benchmarks.
KeyPair &dsaKey()
{
    static KeyPair k;
    if (k.ossl)
        return k;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY *params = nullptr;
    EVP_PKEY_paramgen_init(pctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 2048);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 256);
    EVP_PKEY_paramgen(pctx, &params);
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &k.ossl);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(pctx);
    // The public list is p, q, g and the public value y. The secret list holds only the private
    // value x.
    const Bytes m = material({bnParam(k.ossl, OSSL_PKEY_PARAM_FFC_P), bnParam(k.ossl, OSSL_PKEY_PARAM_FFC_Q),
                              bnParam(k.ossl, OSSL_PKEY_PARAM_FFC_G), bnParam(k.ossl, OSSL_PKEY_PARAM_PUB_KEY)},
                             {bnParam(k.ossl, OSSL_PKEY_PARAM_PRIV_KEY)});
    QELStatus status = 0;
    k.secret = qelSecretKeyObjectFromData(gContext, 17, m.data(), m.size(), 0, nullptr, &status);
    k.pub = k.secret->publicObject(k.secret);
    return k;
}

// Both libraries sign and verify these 32 bytes as a SHA-256 digest, so nothing is hashed in any
// timed loop.
const Bytes kDigest(32, 0x5A);

// ---- ours

void BM_RSASign_qel(benchmark::State &state)
{
    // range(0) is the modulus size from Arg(2048) or Arg(4096). The key is fetched before the
    // loop, so its one-time generation is never timed.
    KeyPair &k = rsaKey((int)state.range(0));
    const QELHashDescriptor *sha256 = qelHashDescriptorFind(QELHashAlgorithm_SHA256);
    // 600 bytes is enough for a 4096-bit signature, which is 512 bytes long.
    Bytes sig(600);
    for (auto _ : state) {
        std::size_t len = 0;
        // The SDK's sign reports success as 0. len is reset on each pass so every signature starts
        // from the same state.
        if (k.secret->sign(k.secret, sha256, kDigest.data(), 32, sig.data(), &len, &gRandom, QELPkFormat_Raw) != 0)
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(len);
    }
}

void BM_RSAVerify_qel(benchmark::State &state)
{
    KeyPair &k = rsaKey((int)state.range(0));
    const QELHashDescriptor *sha256 = qelHashDescriptorFind(QELHashAlgorithm_SHA256);
    Bytes sig(600);
    std::size_t len = 0;
    // One signature is made untimed before the loop, and the loop verifies that same signature on
    // every pass.
    k.secret->sign(k.secret, sha256, kDigest.data(), 32, sig.data(), &len, &gRandom, QELPkFormat_Raw);
    for (auto _ : state) {
        // verify reports a good signature as 1, unlike sign, which reports success as 0.
        if (k.pub->verify(k.pub, sig.data(), len, sha256, kDigest.data(), 32, QELPkFormat_Raw) != 1)
            state.SkipWithError("verify failed");
    }
}

void BM_DSASign_qel(benchmark::State &state)
{
    KeyPair &k = dsaKey();
    Bytes sig(100);
    for (auto _ : state) {
        std::size_t len = 0;
        // DSA is signed with no hash descriptor. The 32 bytes match the 256-bit q.
        if (k.secret->sign(k.secret, nullptr, kDigest.data(), 32, sig.data(), &len, &gRandom, QELPkFormat_Raw) != 0)
            state.SkipWithError("sign failed");
    }
}

void BM_DSAVerify_qel(benchmark::State &state)
{
    KeyPair &k = dsaKey();
    Bytes sig(100);
    std::size_t len = 0;
    k.secret->sign(k.secret, nullptr, kDigest.data(), 32, sig.data(), &len, &gRandom, QELPkFormat_Raw);
    for (auto _ : state) {
        if (k.pub->verify(k.pub, sig.data(), len, nullptr, kDigest.data(), 32, QELPkFormat_Raw) != 1)
            state.SkipWithError("verify failed");
    }
}

void BM_RSAKeyGen2048_qel(benchmark::State &state)
{
    for (auto _ : state) {
        QELStatus status = 0;
        // Each iteration generates a whole 2048-bit key and destroys it. The registration runs one
        // iteration per repetition, so each repetition times exactly one generation.
        QELSecretKeyObject *key = qelPkAlgGenerateKey(gContext, qelPkAlgFind(1), 2048, 0, 0, 0, &gRandom, nullptr,
                                                      nullptr, nullptr, nullptr, 0, 1, &status);
        if (key == nullptr)
            state.SkipWithError("generation failed");
        else
            static_cast<void>(key->destroy(key));
    }
}

// ---- OpenSSL

void osslSignLoop(benchmark::State &state, EVP_PKEY *key, bool rsa)
{
    // One context is set up outside the loop and reused. For RSA it is set to PKCS#1 v1.5 padding
    // with SHA-256 as the signature's digest. DSA keeps OpenSSL's defaults.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    if (rsa) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    }
    Bytes sig(600);
    for (auto _ : state) {
        // len is reset to the buffer's size on every pass. EVP_PKEY_sign reads it as the room
        // available and writes back the signature's length.
        std::size_t len = sig.size();
        if (EVP_PKEY_sign(ctx, sig.data(), &len, kDigest.data(), kDigest.size()) != 1)
            state.SkipWithError("sign failed");
    }
    EVP_PKEY_CTX_free(ctx);
}

void osslVerifyLoop(benchmark::State &state, EVP_PKEY *key, bool rsa)
{
    // A signature is made on a throwaway sign context, and that context is freed. A verify context
    // configured the same way is then reused for every timed verification.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    if (rsa) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    }
    Bytes sig(600);
    std::size_t len = sig.size();
    EVP_PKEY_sign(ctx, sig.data(), &len, kDigest.data(), kDigest.size());
    EVP_PKEY_CTX_free(ctx);
    ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_verify_init(ctx);
    if (rsa) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    }
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, sig.data(), len, kDigest.data(), kDigest.size()) != 1)
            state.SkipWithError("verify failed");
    }
    EVP_PKEY_CTX_free(ctx);
}

// Each wrapper fetches the same cached key its SDK counterpart uses, so both sides work on
// identical numbers.
void BM_RSASign_openssl(benchmark::State &state) { osslSignLoop(state, rsaKey((int)state.range(0)).ossl, true); }
void BM_RSAVerify_openssl(benchmark::State &state) { osslVerifyLoop(state, rsaKey((int)state.range(0)).ossl, true); }
void BM_DSASign_openssl(benchmark::State &state) { osslSignLoop(state, dsaKey().ossl, false); }
void BM_DSAVerify_openssl(benchmark::State &state) { osslVerifyLoop(state, dsaKey().ossl, false); }

void BM_RSAKeyGen2048_openssl(benchmark::State &state)
{
    for (auto _ : state) {
        // Context creation and setup sit inside the loop, so they are counted in each timed
        // generation.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY *key = nullptr;
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
        if (EVP_PKEY_keygen(ctx, &key) != 1)
            state.SkipWithError("generation failed");
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(ctx);
    }
}

// Each SDK benchmark is registered beside OpenSSL's. Key generation runs one iteration per
// repetition, 20 repetitions, and reports only the aggregates, from which main reads the median.
BENCHMARK(BM_RSASign_qel)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSASign_openssl)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSAVerify_qel)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSAVerify_openssl)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DSASign_qel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DSASign_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DSAVerify_qel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DSAVerify_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSAKeyGen2048_qel)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RSAKeyGen2048_openssl)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // With none of these three variables set, the process reruns itself once per configuration
    // through benchRunEachPathConfiguration and returns that result. If any one is set, this
    // process is a single run.
    const char *config = std::getenv("QEL_BENCH_CONFIG");
    if (config == nullptr && std::getenv("OPENSSL_ia32cap") == nullptr &&
        std::getenv("QEL_TEST_PORTABLE_CRYPTO") == nullptr)
        return benchRunEachPathConfiguration(argv);
    // Only configuration b is acted on here, by switching the paired kernel off. Configuration c
    // relies on QEL_TEST_PORTABLE_CRYPTO and OPENSSL_ia32cap already being in the environment.
    if (config != nullptr && std::strcmp(config, "b") == 0)
        qelTestBigNumPairKernelOff(true);
    // A private home for the seed file.
    char home[] = "/tmp/qelbenchXXXXXX";
    // If mkdtemp fails, QELPATH and HOME are left as they were.
    if (mkdtemp(home) != nullptr) {
        setenv("QELPATH", home, 1);
        setenv("HOME", home, 1);
    }
    // The context must exist before any benchmark runs, because rsaKey, dsaKey and the
    // key-generation benchmark all use gContext.
    if (qelSDKInit(QELSDKInit_NoService | QELSDKInit_NoHousekeeping) != 0 ||
        qelContextNew(QELSDKVersion, &gContext) != 0) {
        std::fprintf(stderr, "SDK start-up failed\n");
        return 1;
    }
    // Unless told otherwise: five repetitions of each, ours and OpenSSL's
    // interleaved, the best one counting.
    std::vector<char *> args = benchArgsWithDefaults(argc, argv);
    // benchmark::Initialize may take its own flags out of the list, so the count is passed by
    // pointer.
    int count = (int)args.size();
    benchmark::Initialize(&count, args.data());
    // The reporter keeps each benchmark's results so that printRatio can pair SDK and OpenSSL
    // figures after the run.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("\nload average %.2f %.2f %.2f", load[0], load[1], load[2]);
    // The SDK's path (QEL_TEST_PORTABLE_CRYPTO=1 forces the portable one), and
    // OpenSSL's features as masked by OPENSSL_ia32cap (for a like-for-like
    // reading of the portable path, mask MULX/ADX/AVX-512 there too).
    const char *cap = std::getenv("OPENSSL_ia32cap");
    // The label is chosen in order: IFMA when a 2048-bit paired exponentiation fits, otherwise
    // MULX/ADX when the SDK uses it, otherwise portable.
    std::printf("\nSDK big-number path: %s; OPENSSL_ia32cap: %s",
                qelWordsPairedExpModFits(2048) ? "AVX-512 IFMA (RSA private halves, RSA verification to 2048 "
                                                 "bits), MULX/ADX elsewhere"
                : qelCryptoUseMULX()           ? "MULX/ADX"
                                               : "portable",
                cap != nullptr ? cap : "(unset)");
    std::printf("\nRatios (ours / OpenSSL, best of the repetitions, lower is better):\n");
    // The last argument of each printRatio is the target ratio. At 2048 bits the target is 1.0 for
    // both sign and verify. At 4096 bits it is 2.0 for sign and 1.5 for verify.
    for (const char *bits : {"2048", "4096"}) {
        const std::string b = bits;
        // The targets: RSA-2048 and DSA-2048 at most OpenSSL's time.
        const bool target = b == "2048";
        printRatio(reporter, "BM_RSASign_qel/" + b, "BM_RSASign_openssl/" + b,
                   ("RSA-" + b + " sign (CRT, blinded)").c_str(), target ? 1.0 : 2.0);
        printRatio(reporter, "BM_RSAVerify_qel/" + b, "BM_RSAVerify_openssl/" + b, ("RSA-" + b + " verify").c_str(),
                   target ? 1.0 : 1.5);
    }
    printRatio(reporter, "BM_DSASign_qel/", "BM_DSASign_openssl/", "DSA-2048/256 sign", 1.0);
    printRatio(reporter, "BM_DSAVerify_qel/", "BM_DSAVerify_openssl/", "DSA-2048/256 verify", 1.5);
    // Key generation is compared on its median, with a target ratio of 1.5.
    printRatio(reporter, "BM_RSAKeyGen2048_qel/", "BM_RSAKeyGen2048_openssl/", "RSA-2048 key generation (median)",
               1.5);
    benchmark::Shutdown();
    return 0;
}
