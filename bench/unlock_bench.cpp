// Signing through the public API, as an application does it: a private-key
// context on a key of a key database, then signatures. RSA-2048 and DSA-2048
// keys made and protected by GnuPG (its own string-to-key count; see
// make_unlock_ring.sh), and the same keys with their protection removed,
// side by side with OpenSSL signing with the same keys.
//
//   first   a new context, its first signature and the context's release,
//           with the passphrase cache purged beforehand: for a protected key
//           the one unlock with the string-to-key is in it;
//   repeat  further signatures on a context: protected (given the passphrase
//           and a cache time) and unprotected;
//   openssl EVP_PKEY_sign with the same key and padding;
//   unlock  the string-to-key and the key's decryption and check, once
//           (qelKeyPassphraseIsValid), the floor of the first signature.
//
// Times are the thread's processor time per signature, the best of the
// repetitions; the ratios "repeat / openssl" are the ones with a limit
// (1.1x).
#include "bench_peer.h"
#include "bench_ratio.h"

#include "qelAlgorithms.h"
#include "qelClientEncode.h"
#include "qelContext.h"
#include "qelContextInternal.h"
#include "qelClientKeyDB.h"
#include "qelKeyDB.h"
#include "qelKeyDBInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyID.h"
#include "qelKeyObj.h"
#include "qelKeyOpsInternal.h"
#include "qelOptionList.h"
#include "qelPassCach.h"
#include "qelPkAlg.h"
#include "qelPkAlgInternal.h"
#include "qelPublicKey.h"
#include "qelSDK.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

QELContext *gContext = nullptr;
QELKeyDB *gDB = nullptr;
std::string gPass;

struct BenchKey {
    const char *name;
    std::uint32_t algorithm;
    QELKeyObject *key = nullptr;
    EVP_PKEY *ossl = nullptr;
};

// The protected keys, then the same keys without protection (a copy of the
// database with the protection removed).
BenchKey gKeys[] = {{"rsa", 1}, {"dsa", 17}, {"rsa", 1}, {"dsa", 17}};
constexpr int kProtected = 2;
QELKeyDB *gClearDB = nullptr;

const std::uint8_t kDigest[32] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                  0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                  0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};

Bytes readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The key's values as big-endian bytes, read through the key layer (the
// benchmark needs them only to give OpenSSL the same key).
std::vector<Bytes> keyValues(QELKeyObject *key)
{
    std::vector<Bytes> out;
    QELSecretKeyObject *secret = qelKeyObjSecretOps(key, QELKeyRole_Sign);
    if (secret == nullptr || secret->unlock(secret, gPass.data(), gPass.size(), 0) != 1)
        return out;
    QELPublicKeyObject *pub = secret->publicObject(secret);
    QELBigNum values[6];
    QELBigNum *slots[6];
    for (int i = 0; i < 6; ++i) {
        qelBigNumBegin(&values[i], qelContextGetMemoryMgr(gContext), 1);
        slots[i] = &values[i];
    }
    const int publicCount = key == gKeys[0].key ? 2 : 4;
    const int secretCount = key == gKeys[0].key ? 4 : 1;
    if (pub->getParameters(pub, slots) == 0 && secret->getSecretParameters(secret, slots + publicCount) == 0)
        for (int i = 0; i < publicCount + secretCount; ++i) {
            const std::uint32_t bytes = (QELBigNumOps.qelBigNumBitLength(&values[i]) + 7) / 8;
            Bytes b(bytes);
            QELBigNumOps.qelBigNumToBytesBE(&values[i], b.data(), 0, bytes);
            out.push_back(b);
        }
    for (QELBigNum &v : values)
        QELBigNumOps.qelBigNumFree(&v);
    static_cast<void>(pub->destroy(pub));
    static_cast<void>(secret->destroy(secret));
    return out;
}

BIGNUM *bn(const Bytes &b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

// OpenSSL's key from the same values (RSA n, e, d, p, q, u; DSA p, q, g, y, x).
EVP_PKEY *opensslKey(const BenchKey &k)
{
    const std::vector<Bytes> v = keyValues(k.key);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM *> owned;
    auto push = [&](const char *name, BIGNUM *value) {
        owned.push_back(value);
        OSSL_PARAM_BLD_push_BN(bld, name, value);
    };
    const char *type = k.algorithm == 1 ? "RSA" : "DSA";
    if (k.algorithm == 1 && v.size() == 6) {
        BN_CTX *ctx = BN_CTX_new();
        BIGNUM *d = bn(v[2]), *p = bn(v[3]), *q = bn(v[4]);
        BIGNUM *p1 = BN_new(), *q1 = BN_new(), *dp = BN_new(), *dq = BN_new();
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_mod(dp, d, p1, ctx);
        BN_mod(dq, d, q1, ctx);
        BIGNUM *qinv = BN_mod_inverse(nullptr, q, p, ctx);
        push(OSSL_PKEY_PARAM_RSA_N, bn(v[0]));
        push(OSSL_PKEY_PARAM_RSA_E, bn(v[1]));
        push(OSSL_PKEY_PARAM_RSA_D, d);
        push(OSSL_PKEY_PARAM_RSA_FACTOR1, p);
        push(OSSL_PKEY_PARAM_RSA_FACTOR2, q);
        push(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
        push(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
        push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
        BN_free(p1);
        BN_free(q1);
        BN_CTX_free(ctx);
    } else if (k.algorithm == 17 && v.size() == 5) {
        push(OSSL_PKEY_PARAM_FFC_P, bn(v[0]));
        push(OSSL_PKEY_PARAM_FFC_Q, bn(v[1]));
        push(OSSL_PKEY_PARAM_FFC_G, bn(v[2]));
        push(OSSL_PKEY_PARAM_PUB_KEY, bn(v[3]));
        push(OSSL_PKEY_PARAM_PRIV_KEY, bn(v[4]));
    } else {
        OSSL_PARAM_BLD_free(bld);
        return nullptr;
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *b : owned)
        BN_free(b);
    return key;
}

// A protected key's context gets the passphrase and a cache time; an
// unprotected key's, nothing.
QELPrivateKeyContext *newContext(int which)
{
    QELPrivateKeyContext *c = nullptr;
    QELKeyObject *key = gKeys[which].key;
    const QELStatus s =
        which < kProtected
            ? qelPrivateKeyContextNew(key, QELPkFormat_Raw, &c, qelOptionPassphrase(gContext, gPass.c_str()),
                                      qelOptionCachePassphrase(gContext, 3600, 0), qelOptionLastOption(gContext))
            : qelPrivateKeyContextNew(key, QELPkFormat_Raw, &c, qelOptionLastOption(gContext));
    return s == QELError_NoErr ? c : nullptr;
}

bool signOnce(QELPrivateKeyContext *c)
{
    std::uint8_t signature[600];
    std::uint64_t length = 0;
    return qelPrivateKeySign(c, kDigest, sizeof kDigest, signature, &length) == QELError_NoErr;
}

// A context, its first signature and its release, from a purged cache.
void BM_First_qel(benchmark::State &state)
{
    const int which = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (qelPassCachePurge(gContext) != QELError_NoErr) {
            state.SkipWithError("purge failed");
            break;
        }
        const double start = benchThreadSeconds();
        QELPrivateKeyContext *c = newContext(which);
        const bool ok = c != nullptr && signOnce(c);
        if (c != nullptr)
            static_cast<void>(qelPrivateKeyContextFree(c));
        state.SetIterationTime(benchThreadSeconds() - start);
        if (!ok) {
            state.SkipWithError("first signature failed");
            break;
        }
    }
}

void BM_Repeat_qel(benchmark::State &state)
{
    QELPrivateKeyContext *c = newContext(static_cast<int>(state.range(0)));
    if (c == nullptr || !signOnce(c)) {
        state.SkipWithError("context failed");
        return;
    }
    for (auto _ : state) {
        const double start = benchThreadSeconds();
        const bool ok = signOnce(c);
        state.SetIterationTime(benchThreadSeconds() - start);
        if (!ok) {
            state.SkipWithError("signature failed");
            break;
        }
    }
    static_cast<void>(qelPrivateKeyContextFree(c));
}

void BM_Sign_openssl(benchmark::State &state)
{
    const BenchKey &k = gKeys[state.range(0)];
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.ossl, nullptr);
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
        (k.algorithm == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1)) {
        state.SkipWithError("OpenSSL set-up failed");
        EVP_PKEY_CTX_free(ctx);
        return;
    }
    std::uint8_t signature[600];
    for (auto _ : state) {
        const double start = benchThreadSeconds();
        std::size_t length = sizeof signature;
        const bool ok = EVP_PKEY_sign(ctx, signature, &length, kDigest, sizeof kDigest) == 1;
        state.SetIterationTime(benchThreadSeconds() - start);
        if (!ok) {
            state.SkipWithError("OpenSSL signature failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(ctx);
}

// One unlock of a protected key: the string-to-key, the decryption and the
// key's check.
void BM_Unlock_qel(benchmark::State &state)
{
    QELKeyObject *key = gKeys[state.range(0)].key;
    for (auto _ : state) {
        const double start = benchThreadSeconds();
        const bool ok = qelKeyPassphraseIsValid(key, qelOptionPassphrase(gContext, gPass.c_str()),
                                                qelOptionLastOption(gContext)) == 1;
        state.SetIterationTime(benchThreadSeconds() - start);
        if (!ok) {
            state.SkipWithError("unlock failed");
            break;
        }
    }
}

BENCHMARK(BM_First_qel)->DenseRange(0, 3)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unlock_qel)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Repeat_qel)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_openssl)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    char home[] = "/tmp/qelbenchXXXXXX";
    if (mkdtemp(home) != nullptr) {
        setenv("QELPATH", home, 1);
        setenv("HOME", home, 1);
    }
    if (qelSDKInit(QELSDKInit_NoService) != 0 || qelContextNew(QELSDKVersion, &gContext) != 0) {
        std::fprintf(stderr, "SDK start-up failed\n");
        return 1;
    }
    const std::string dir = std::string(QEL_BENCH_DIR) + "/data/";
    std::ifstream ids(dir + "unlock.txt");
    std::string word, rest;
    std::vector<std::pair<std::string, std::string>> lines;
    while (ids >> word && std::getline(ids, rest))
        lines.emplace_back(word, rest.substr(1));
    const Bytes ring = readAll(dir + "unlock-secret.gpg");
    const QELStatus status = qelKeyDBOpenFromBuffer(gContext, ring.data(), ring.size(), &gDB);
    for (const auto &[name, value] : lines) {
        if (name == "pass")
            gPass = value;
        for (BenchKey &k : gKeys) {
            QELKeyID id{};
            if (name == k.name && gDB != nullptr && qelKeyIDFromText(value.c_str(), k.algorithm, &id) == 0 &&
                qelKeyDBFindKey(gDB, &id, &k.key) != 0)
                k.key = nullptr;
        }
    }
    for (int i = 0; i < kProtected; ++i) {
        BenchKey &k = gKeys[i];
        if (k.key == nullptr || (k.ossl = opensslKey(k)) == nullptr) {
            std::fprintf(stderr, "cannot load the %s key (status %d)\n", k.name, status);
            return 1;
        }
    }
    // The same keys without protection, in a database of their own.
    QELStatus clear = QELError_NoErr;
    gClearDB = qelKeyDBReadBuffer(gContext, ring.data(), ring.size(), &clear);
    for (int i = kProtected; i < 4; ++i) {
        QELKeyID id{};
        BenchKey &k = gKeys[i];
        if (gClearDB == nullptr || qelKeyIDFromKey(gKeys[i - kProtected].key, &id) != 0 ||
            qelKeyDBFindKey(gClearDB, &id, &k.key) != 0 ||
            qelKeyChangePassphraseLocal(gClearDB, k.key, nullptr, gPass.data(), gPass.size(), "", 0, 0, 0, 0) != 0) {
            std::fprintf(stderr, "cannot remove the %s key's protection (status %d)\n", k.name, clear);
            return 1;
        }
        k.ossl = gKeys[i - kProtected].ossl;
    }
    std::vector<char *> args = benchArgsWithDefaults(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("\nload average %.2f %.2f %.2f (a loaded machine makes these figures indicative only)",
                    load[0], load[1], load[2]);
    std::printf("\nRatios (ours / OpenSSL, processor time, best of the repetitions, lower is better):\n");
    const char *labels[] = {"RSA-2048", "DSA-2048"};
    for (int i = 0; i < 4; ++i) {
        const std::string arg = std::to_string(i), peer = std::to_string(i % kProtected);
        const std::string label = std::string(labels[i % kProtected]) + (i < kProtected ? " protected" : " unprotected");
        printRatio(reporter, "BM_Repeat_qel/" + arg, "BM_Sign_openssl/" + peer,
                   (label + " sign, after the first").c_str(), 1.1);
    }
    for (int i = 0; i < 4; ++i) {
        const std::string label = std::string(labels[i % kProtected]) + (i < kProtected ? " protected" : " unprotected");
        const auto first = reporter.times.find("BM_First_qel/" + std::to_string(i));
        const auto unlock = reporter.times.find("BM_Unlock_qel/" + std::to_string(i % kProtected));
        if (first == reporter.times.end())
            continue;
        std::printf("%-44s %6.2f ms (context, unlock, signature)", (label + " first signature").c_str(),
                    first->second);
        if (i < kProtected && unlock != reporter.times.end())
            std::printf("; one unlock %.2f ms", unlock->second);
        std::printf("\n");
    }
    static_cast<void>(qelKeyDBRelease(gDB));
    if (gClearDB != nullptr)
        static_cast<void>(qelKeyDBReleaseLocal(gClearDB));
    static_cast<void>(qelContextFree(gContext));
    benchmark::Shutdown();
    return 0;
}
