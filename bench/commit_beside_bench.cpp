// The commit of a key database after a check beside a second database,
// beside the same commit after a check of the database alone: what a
// client pays to write one edit while what it found beside a keyserver's
// database (or a colleague's) stands in the run.
//
// A web of n keys on ring files opened writable (n = 1,000 and 10,000;
// each key a user ID, its self-certification and ten certifications by keys
// chosen at random, a third complete introducers, a third marginal, key 0
// axiomatic; the certifications carry no real signatures and are taken as
// checked and valid, as in trust_bench), and a second database in memory
// holding copies of the first 100 keys. Each iteration, untimed: one
// introducer's owner trust set (the edit), its validity asked (trust
// brought up to date), and the check of every key, beside the second
// database or alone; timed: the commit that writes the edit. The commit
// writes the rings whole either way; beside the second database it also
// works out what the database alone answers, which should cost what the
// check beside it moved, not a propagation over every key and a copy of
// every node. The ratio of the two commits is printed per size.
#include "bench_ratio.h"
#include "bench_trust_web.h"
#include "qelContext.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelKeyMan.h"
#include "qelKeyObjInternal.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelSDK.h"
#include "qelTestRingPackets.h"
#include "qelTrustProp.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
QELContext *g_context = nullptr;
constexpr std::uint32_t kCreation = 1700000000;
constexpr int kCertsPerKey = 10;
constexpr int kCopies = 100;

Bytes userID(int i) { return benchWebUserID(i); }

Bytes noiseKey(int i) { return benchWebNoiseKey(i, kCreation); }

std::vector<std::array<std::uint8_t, 8>> keyIDs(int n)
{
    Bytes ring;
    for (int i = 0; i < n; ++i) {
        qeltest::ringPacket(ring, 6, noiseKey(i));
        qeltest::ringPacket(ring, 13, userID(i));
    }
    std::vector<std::array<std::uint8_t, 8>> ids;
    QELKeyDB *bare = nullptr;
    if (qelKeyDBOpenFromBuffer(g_context, ring.data(), ring.size(), &bare) != 0)
        return ids;
    for (QELKeyObject *k = bare->firstKey; k; k = k->next) {
        std::array<std::uint8_t, 8> id{};
        std::memcpy(id.data(), qelKeyObjKeyInfo(k)->keyID, 8);
        ids.push_back(id);
    }
    static_cast<void>(qelKeyDBRelease(bare)); // read only for the key IDs
    return ids;
}

// The first `count` keys of the web of n keys, in memory, the
// certifications taken as checked and valid, owner trust as the web's.
QELKeyDB *web(int n, int count)
{
    const std::vector<std::array<std::uint8_t, 8>> ids = keyIDs(n);
    if (int(ids.size()) != n)
        return nullptr;
    std::mt19937 rng(12345);
    Bytes ring;
    for (int i = 0; i < n; ++i) {
        std::vector<int> signers;
        while (int(signers.size()) < std::min(kCertsPerKey, n - 1)) {
            const int j = int(rng() % std::uint32_t(n));
            if (j != i && std::find(signers.begin(), signers.end(), j) == signers.end())
                signers.push_back(j);
        }
        if (i >= count)
            continue;
        qeltest::ringPacket(ring, 6, noiseKey(i));
        qeltest::ringPacket(ring, 13, userID(i));
        qeltest::ringPacket(ring, 2, qeltest::noiseCertificationBody(ids[std::size_t(i)].data(), kCreation + 1, 0x13, 2));
        for (int j : signers)
            qeltest::ringPacket(ring, 2, qeltest::noiseCertificationBody(ids[std::size_t(j)].data(), kCreation + 2, 0x10, 2));
    }
    QELKeyDB *db = nullptr;
    if (qelKeyDBOpenFromBuffer(g_context, ring.data(), ring.size(), &db) != 0)
        return nullptr;
    int index = 0;
    for (QELKeyObject *k = db->firstKey; k; k = k->next) {
        benchSetWebOwnerTrust(k, index++);
        for (QELKeyObject *u = k->firstChild; u; u = u->next)
            if (qelKeyObjType(u) == QELObjectType_UserID)
                for (QELKeyObject *sig = u->firstChild; sig; sig = sig->next)
                    qelKeyObjSigInfo(sig)->state = QELSigState_Checked | QELSigState_Valid;
    }
    if (qelKeySetPropagateTrust(qelKeyDBGetRootSet(db), nullptr) != 0) {
        static_cast<void>(qelKeyDBRelease(db));
        return nullptr;
    }
    return db;
}

// The web of n keys written to rings in `folder` and opened writable.
QELKeyDB *webOnRings(int n, const std::string &folder, QELFileSpec **pubSpec, QELFileSpec **secSpec)
{
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(g_context);
    if (qelFileSpecNewFromPath(mgr, (folder + "/pubring.pkr").c_str(), pubSpec) != 0 ||
        qelFileSpecNewFromPath(mgr, (folder + "/secring.skr").c_str(), secSpec) != 0)
        return nullptr;
    QELKeyDB *whole = web(n, n), *db = nullptr;
    bool ok = whole != nullptr &&
              qelKeyDBOpenFiles(g_context, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, *pubSpec, *secSpec, &db) == 0 &&
              qelKeyDBAddKeySet(qelKeyDBGetRootSet(whole), db, nullptr) == 0 && qelKeyDBCommit(db) == 0;
    if (db != nullptr)
        ok = qelKeyDBRelease(db) == 0 && ok;
    if (whole != nullptr)
        static_cast<void>(qelKeyDBRelease(whole)); // in memory
    db = nullptr;
    if (!ok || qelKeyDBOpenFiles(g_context, QELKeyDBOpen_Writable, *pubSpec, *secSpec, &db) != 0)
        return nullptr;
    return db;
}

// The introducers whose owner trust the edits move (not key 0).
std::vector<QELKeyObject *> introducers(QELKeyDB *db)
{
    std::vector<QELKeyObject *> out;
    int index = 0;
    for (QELKeyObject *k = db->firstKey; k != nullptr && out.size() < 16; k = k->next, ++index)
        if (index > 0 && index % 3 == 0 && qelKeyObjType(k) == QELObjectType_Key)
            out.push_back(k);
    return out;
}

void commitAfterCheck(benchmark::State &state)
{
    const bool beside = state.range(0) != 0;
    const int n = int(state.range(1));
    const std::string folder =
        "/tmp/qelcommitbeside-" + std::to_string(::getpid()) + "-" + std::to_string(n) + (beside ? "b" : "a");
    QELFileSpec *pubSpec = nullptr, *secSpec = nullptr;
    QELKeyDB *db = webOnRings(n, folder, &pubSpec, &secSpec);
    QELKeyDB *second = beside ? web(n, kCopies) : nullptr;
    const std::vector<QELKeyObject *> edited = db != nullptr ? introducers(db) : std::vector<QELKeyObject *>{};
    bool ok = db != nullptr && (!beside || second != nullptr) && !edited.empty();
    std::size_t step = 0;
    for (auto _ : state) {
        if (!ok)
            break;
        state.PauseTiming();
        QELKeyObject *key = edited[step % edited.size()];
        std::int32_t validity = 0;
        ok = qelKeySetOwnerTrust(key, step % 2 == 0 ? 5 : 6) == 0 &&
             qelKeyObjGetNumberProperty(key, QELProperty_Validity, &validity) == 0 &&
             qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), second, 0, nullptr, nullptr) == 0;
        ++step;
        state.ResumeTiming();
        ok = ok && qelKeyDBCommit(db) == 0;
    }
    if (second != nullptr)
        static_cast<void>(qelKeyDBRelease(second));
    if (db != nullptr)
        ok = qelKeyDBRelease(db) == 0 && ok;
    static_cast<void>(qelFileSpecFree(pubSpec));
    static_cast<void>(qelFileSpecFree(secSpec));
    std::filesystem::remove_all(folder);
    if (!ok)
        state.SkipWithError("an edit, its check or its commit failed");
}

} // namespace

BENCHMARK(commitAfterCheck)
    ->ArgNames({"beside", "keys"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

int main(int argc, char **argv)
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    std::vector<char *> args = benchArgsWithDefaults(argc, argv);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *keys : {"1000", "10000"})
        printRatio(reporter, std::string("commitAfterCheck/beside:1/keys:") + keys,
                   std::string("commitAfterCheck/beside:0/keys:") + keys,
                   (std::string("commit beside / alone, ") + keys + " keys").c_str(), 0);
    benchmark::Shutdown();
    static_cast<void>(qelContextFree(g_context));
    return 0;
}
