// A CA's name flooded with keys: anyone can make a key, certify it in the
// CA's name (self-signed, naming no key) and bring it, and a certificate
// issued under the name that names no key (no authorityKeyIdentifier) may
// have been made by any key of the name, so a check tries them until one
// verifies it.
//  - Steps: S CA certificates issued under the name by a key nobody holds
//    (each its own key; no key of the name verifies them, so they stay
//    unchecked, then refused), imported first; then N keys of the name
//    (each self-signed), one import (a step) each, N = 50, 100, 200. Each
//    step brings one key that may verify the S certificates: it is the one
//    to try on them, not every key held before it. The whole must grow as
//    N * S does, plus the name's own certificates (each tried with the
//    keys before it until its own: their square over four at worst).
//  - Fresh check: the same N keys of the name and N such certificates
//    exported, opened again from the export (every state unchecked) and
//    checked whole, N = 100, 200, 400. Each certificate no key verifies is
//    tried with each key of the name once: with keys of one algorithm and
//    size nothing tells the key that made an RSA signature without its
//    verification, so the floor is the pairs themselves, (N + N) x N / 2
//    and more; it must cost no more than that.
//  - Fresh check of one key pair: N keys of the name that are one key pair
//    (one RSA key certified in the name on N days, so N keys of one public
//    number) and N certificates under the name by a key nobody holds,
//    opened from an export and checked whole, N = 50, 200, 1000. Every
//    key of the name is tried on every certificate as before, but keys of
//    one public number verify alike: the check verifies each certificate
//    with the pair once, as a cache of what it found decides the rest, and
//    decodes each certificate and each key once. It must grow as N does.
// The peer for the first two: OpenSSL verifying each certificate of the
// run with each key of the name once (X509_verify), the same number of keys
// and certificates: the work of trying every pair once, which our run must
// follow as N grows (the ratio must not grow with N). For the one pair:
// OpenSSL verifying each of the 2N certificates once with the pair.
// Processor time of the process, the best of the repetitions. The keys and
// certificates are made here with libcrypto (into
// x509_name_flood_bench_data in the working directory, reused on later
// runs).
#include "bench_peer.h"
#include "bench_ratio.h"
#include "x509_bench_make.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContext.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelMemory.h"
#include "qelSDK.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kMostKeys = 400;  // keys of the name
constexpr int kMostCAs = 400;   // certificates under it no key of it verifies
constexpr int kStepCAs = 50;    // of those, imported before the steps
constexpr int kMostPair = 1000; // keys of one key pair, and certificates beside them
const std::string kData = "x509_name_flood_bench_data";
QELContext *g_context = nullptr;

// A CA certificate without key identifiers, each made on its own day: keys
// made from the certificates differ by their creation time too.
Bytes caCertificate(const std::string &subject, EVP_PKEY *key, const std::string &issuer, EVP_PKEY *issuerKey,
                    long serial)
{
    return benchCertificate(subject, key, issuer, issuerKey, serial, true, 1577836800 + 86400 * serial);
}

std::string keyOf(int i) { return kData + "/key" + std::to_string(i) + ".der"; }
std::string caOf(int i) { return kData + "/ca" + std::to_string(i) + ".der"; }
std::string pairKeyOf(int i) { return kData + "/pairkey" + std::to_string(i) + ".der"; }
std::string pairCAOf(int i) { return kData + "/pairca" + std::to_string(i) + ".der"; }

// The keys of one key pair in the name (each day a self-signed certificate
// of the one key) and certificates issued under the name by a key not kept
// (their own keys alike: one key pair too, under names of their own). Each
// made on its own day, all before the certificates' end.
bool ensurePairData()
{
    if (std::filesystem::exists(pairCAOf(kMostPair - 1)))
        return true;
    std::filesystem::create_directories(kData);
    EVP_PKEY *pair = benchNewRSAKey(512), *absent = benchNewRSAKey(512), *sub = benchNewRSAKey(512);
    const bool ok = pair != nullptr && absent != nullptr && sub != nullptr;
    for (int i = 0; i < kMostPair && ok; ++i) {
        benchWriteAll(pairKeyOf(i), caCertificate("One Pair CA", pair, "One Pair CA", pair, 1 + i));
        benchWriteAll(pairCAOf(i), caCertificate("One Pair sub CA " + std::to_string(i), sub, "One Pair CA", absent,
                                                 kMostPair + 1 + i));
    }
    EVP_PKEY_free(pair);
    EVP_PKEY_free(absent);
    EVP_PKEY_free(sub);
    return ok;
}

// The name's keys (each self-signed) and the CA certificates issued under
// the name by a key not kept.
bool ensureData()
{
    if (std::filesystem::exists(caOf(kMostCAs - 1)))
        return true;
    std::filesystem::create_directories(kData);
    EVP_PKEY *absent = benchNewRSAKey(512);
    if (absent == nullptr)
        return false;
    bool ok = true;
    for (int i = 0; i < kMostKeys && ok; ++i) {
        EVP_PKEY *key = benchNewRSAKey(512);
        ok = key != nullptr;
        if (ok)
            benchWriteAll(keyOf(i), caCertificate("Flooded CA", key, "Flooded CA", key, 1 + i));
        EVP_PKEY_free(key);
    }
    for (int i = 0; i < kMostCAs && ok; ++i) {
        EVP_PKEY *key = benchNewRSAKey(512);
        ok = key != nullptr;
        if (ok)
            benchWriteAll(caOf(i), caCertificate("Flooded sub CA " + std::to_string(i), key, "Flooded CA", absent,
                                            10000 + i));
        EVP_PKEY_free(key);
    }
    EVP_PKEY_free(absent);
    return ok;
}

std::vector<Bytes> readMany(std::string (*path)(int), int n)
{
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i)
        out.push_back(benchReadAll(path(i)));
    return out;
}

// ---- our side ----

bool importInto(QELKeyDB *db, const Bytes &der) { return benchImportDER(g_context, db, der); }

// The S certificates, then the N keys of the name one step each; the steps
// timed.
void oursSteps(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    if (!ensureData()) {
        state.SkipWithError("cannot make the data");
        return;
    }
    const std::vector<Bytes> cas = readMany(caOf, kStepCAs), keys = readMany(keyOf, n);
    for (auto _ : state) {
        QELKeyDB *db = nullptr;
        bool ok = qelKeyDBNewInMemory(g_context, &db) == 0;
        for (const Bytes &c : cas)
            ok = ok && importInto(db, c);
        const double start = benchProcessSeconds();
        for (const Bytes &k : keys)
            ok = ok && importInto(db, k);
        state.SetIterationTime(benchProcessSeconds() - start);
        if (db != nullptr)
            static_cast<void>(qelKeyDBRelease(db));
        if (!ok)
            state.SkipWithError("a certificate did not go in");
    }
}

// The N keys and N certificates exported from a database that holds them.
Bytes exported(std::string (*cas)(int), std::string (*keys)(int), int n)
{
    QELKeyDB *db = nullptr;
    bool ok = qelKeyDBNewInMemory(g_context, &db) == 0;
    for (const Bytes &c : readMany(cas, n))
        ok = ok && importInto(db, c);
    for (const Bytes &k : readMany(keys, n))
        ok = ok && importInto(db, k);
    void *out = nullptr;
    std::uint64_t size = 0;
    ok = ok && qelExportKeys(g_context, qelOptionExportKeySet(g_context, qelKeyDBGetRootSet(db)),
                             qelOptionArmorOutput(g_context, 0),
                             qelOptionOutputAllocatedBuffer(g_context, &out, std::uint64_t(1) << 30, &size),
                             qelOptionLastOption(g_context)) == 0;
    Bytes ring;
    if (ok && out != nullptr)
        ring.assign(static_cast<const std::uint8_t *>(out), static_cast<const std::uint8_t *>(out) + size);
    if (out != nullptr)
        static_cast<void>(qelMemFree(out));
    if (db != nullptr)
        static_cast<void>(qelKeyDBRelease(db));
    return ring;
}

void freshCheck(benchmark::State &state, bool onePair)
{
    const int n = static_cast<int>(state.range(0));
    if (!(onePair ? ensurePairData() : ensureData())) {
        state.SkipWithError("cannot make the data");
        return;
    }
    const Bytes ring = onePair ? exported(pairCAOf, pairKeyOf, n) : exported(caOf, keyOf, n);
    if (ring.empty()) {
        state.SkipWithError("cannot export the keys");
        return;
    }
    for (auto _ : state) {
        const double start = benchProcessSeconds();
        QELKeyDB *db = nullptr;
        std::uint32_t keys = 0;
        bool ok = qelKeyDBOpenFromBuffer(g_context, ring.data(), ring.size(), &db) == 0 &&
                  qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr) == 0;
        state.SetIterationTime(benchProcessSeconds() - start);
        ok = ok && qelKeySetCount(qelKeyDBGetRootSet(db), &keys) == 0 && keys == std::uint32_t(2 * n);
        if (db != nullptr)
            static_cast<void>(qelKeyDBRelease(db));
        if (!ok)
            state.SkipWithError("the check failed");
    }
}

void oursFreshCheck(benchmark::State &state) { freshCheck(state, false); }
void oursFreshOnePair(benchmark::State &state) { freshCheck(state, true); }

// ---- OpenSSL's side: each certificate verified with each key once ----

void peerPairs(benchmark::State &state, int keysOf, int certsOf)
{
    if (!ensureData()) {
        state.SkipWithError("cannot make the data");
        return;
    }
    std::vector<X509 *> keys, certs;
    for (const Bytes &b : readMany(keyOf, keysOf)) {
        const unsigned char *p = b.data();
        keys.push_back(d2i_X509(nullptr, &p, static_cast<long>(b.size())));
    }
    for (const Bytes &b : readMany(caOf, certsOf)) {
        const unsigned char *p = b.data();
        certs.push_back(d2i_X509(nullptr, &p, static_cast<long>(b.size())));
    }
    for (auto _ : state) {
        const double start = benchProcessSeconds();
        int good = 0;
        for (X509 *c : certs)
            for (X509 *k : keys)
                good += X509_verify(c, X509_get0_pubkey(k)) == 1;
        for (X509 *c : keys)
            for (X509 *k : keys)
                good += X509_verify(c, X509_get0_pubkey(k)) == 1;
        state.SetIterationTime(benchProcessSeconds() - start);
        if (good != keysOf)
            state.SkipWithError("OpenSSL verified another number of pairs");
    }
    for (X509 *x : keys)
        X509_free(x);
    for (X509 *x : certs)
        X509_free(x);
}

// Each certificate of the one key pair's run verified once with the pair.
void peerOnePair(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    if (!ensurePairData()) {
        state.SkipWithError("cannot make the data");
        return;
    }
    std::vector<X509 *> certs;
    for (std::string (*path)(int) : {pairKeyOf, pairCAOf})
        for (const Bytes &b : readMany(path, n)) {
            const unsigned char *p = b.data();
            certs.push_back(d2i_X509(nullptr, &p, static_cast<long>(b.size())));
        }
    EVP_PKEY *pair = X509_get0_pubkey(certs.front());
    for (auto _ : state) {
        const double start = benchProcessSeconds();
        int good = 0;
        for (X509 *c : certs)
            good += X509_verify(c, pair) == 1;
        state.SetIterationTime(benchProcessSeconds() - start);
        if (good != n)
            state.SkipWithError("OpenSSL verified another number of certificates");
    }
    for (X509 *x : certs)
        X509_free(x);
}

} // namespace

int main(int argc, char **argv)
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OursSteps", oursSteps)->Arg(50)->Arg(100)->Arg(200));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OpenSSLStepPairs",
                                         [](benchmark::State &s) { peerPairs(s, int(s.range(0)), kStepCAs); })
                ->Arg(50)
                ->Arg(100)
                ->Arg(200));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OursFreshCheck", oursFreshCheck)->Arg(100)->Arg(200)->Arg(400));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OpenSSLFreshPairs",
                                         [](benchmark::State &s) { peerPairs(s, int(s.range(0)), int(s.range(0))); })
                ->Arg(100)
                ->Arg(200)
                ->Arg(400));
    benchOncePerRepetition(
        benchmark::RegisterBenchmark("BM_OursFreshOnePair", oursFreshOnePair)->Arg(50)->Arg(200)->Arg(1000));
    benchOncePerRepetition(
        benchmark::RegisterBenchmark("BM_OpenSSLOnePair", peerOnePair)->Arg(50)->Arg(200)->Arg(1000));
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatio(reporter, "BM_OursSteps/50", "BM_OpenSSLStepPairs/50", "steps, 50 keys of the name", 0);
    printRatio(reporter, "BM_OursSteps/200", "BM_OpenSSLStepPairs/200", "steps, 200 keys of the name", 0);
    printRatio(reporter, "BM_OursSteps/200", "BM_OursSteps/50",
               "... 200 keys / 50 (pairs: 12; at most 20.0)", 20.0);
    printRatio(reporter, "BM_OpenSSLStepPairs/200", "BM_OpenSSLStepPairs/50", "... OpenSSL's pairs, 200 / 50", 0);
    printRatio(reporter, "BM_OursFreshCheck/100", "BM_OpenSSLFreshPairs/100", "fresh check, 100 keys, 100 CAs", 0);
    printRatio(reporter, "BM_OursFreshCheck/400", "BM_OpenSSLFreshPairs/400", "fresh check, 400 keys, 400 CAs", 0);
    printRatio(reporter, "BM_OursFreshCheck/400", "BM_OursFreshCheck/100",
               "... 400 / 100 (pairs: 16; at most 20.0)", 20.0);
    for (const char *n : {"50", "200", "1000"})
        printRatio(reporter, std::string("BM_OursFreshOnePair/") + n, std::string("BM_OpenSSLOnePair/") + n,
                   (std::string("fresh check, one key pair, ") + n + " keys").c_str(), 0);
    printRatio(reporter, "BM_OursFreshOnePair/1000", "BM_OursFreshOnePair/50",
               "... 1000 / 50 (linear: 20; at most 40.0)", 40.0);
    benchmark::Shutdown();
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return 0;
}
