// Trust propagation over webs of keys that each carry one user ID, its
// self-certification and ten certifications by other keys chosen at random;
// a third of the keys are complete introducers, a third marginal, one key is
// axiomatic.
//  - Growth: synthetic webs of 100 and 1,000 keys (10,000 certifications)
//    built as packets without real signatures, every signature marked
//    checked and valid (all propagation looks at); the growth from 100 to
//    1,000 keys is printed beside that of the user IDs and of the steps the
//    path search took.
//  - Peer: the same shape of web with real signatures (1,000 RSA-1024 keys,
//    made once by bench/make_trust_ring.py as trust_bench_ring.gpg in the
//    working directory), against `gpg --check-trustdb` over the same ring and
//    owner trust (trust model pgp, 2 marginals, 1 complete, depth 4; the
//    trust database rebuilt from the owner trust before each run, not
//    timed). Like for like, two ways: gpg with its signature cache off
//    (`--no-sig-cache`, so that it checks the certifications as it walks)
//    against our public calls doing the same: the ring file read and opened
//    (qelKeyDBOpenFromBuffer), every signature checked (qelKeySigCheckKeySet)
//    and the trust propagated (qelKeySetPropagateTrust); and gpg with its
//    cache (the certifications checked at import) against our propagation
//    alone, the signatures checked before. The owner trust is set between,
//    not timed. Processor time (ours: this process, every thread; gpg: its
//    process and its agent's time where one runs), on the one core the
//    caller pins the program to, best of five.
#include "bench_ratio.h"
#include "bench_trust_web.h"
#include "gpg_timing.h"
#include "qelContextInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelKeySigInternal.h"
#include "qelTrustProp.h"
#include "qelSDK.h"
#include "qelTrustPropInternal.h"
#include "qelTestRingPackets.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
QELContext *g_context = nullptr;
constexpr std::uint32_t kCreation = 1700000000;
constexpr int kCertsPerKey = 10;

struct Figures {
    double seconds = 0;
    std::uint64_t paths = 0;
    std::uint64_t steps = 0;
};
std::map<int, Figures> g_figures;

using qeltest::ringPacket;

Bytes keyBody(int i)
{
    std::mt19937 rng(std::uint32_t(i) * 2654435761u + 1);
    return qeltest::noiseRSAKeyBody(rng, kCreation);
}

Bytes userID(int i)
{
    const std::string s = "User " + std::to_string(i) + " <user" + std::to_string(i) + "@example.org>";
    return Bytes(s.begin(), s.end());
}

Bytes certification(const std::uint8_t issuer[8], std::uint32_t creation)
{
    return qeltest::noiseCertificationBody(issuer, creation, 0x13, 2);
}

// Owner trust as the ring's owner-trust file gives GnuPG: key 0 axiomatic
// (its secret part taken as present), then complete, marginal, undefined.
void setOwnerTrust(QELKeyDB *db)
{
    int index = 0;
    for (QELKeyObject *k = db->firstKey; k; k = k->next, ++index)
        benchSetWebOwnerTrust(k, index);
}

// The web of n keys, read and prepared; released by the caller.
QELKeyDB *makeWeb(int n)
{
    Bytes ring;
    for (int i = 0; i < n; ++i) {
        ringPacket(ring, 6, keyBody(i));
        ringPacket(ring, 13, userID(i));
    }
    QELStatus s = 0;
    QELKeyDB *bare = qelKeyDBReadBuffer(g_context, ring.data(), ring.size(), &s);
    if (bare == nullptr)
        return nullptr;
    std::vector<std::array<std::uint8_t, 8>> ids;
    for (QELKeyObject *k = bare->firstKey; k; k = k->next) {
        std::array<std::uint8_t, 8> id{};
        std::memcpy(id.data(), qelKeyObjKeyInfo(k)->keyID, 8);
        ids.push_back(id);
    }
    static_cast<void>(qelKeyDBReleaseLocal(bare)); // read only for the key IDs

    std::mt19937 rng(12345);
    ring.clear();
    for (int i = 0; i < n; ++i) {
        ringPacket(ring, 6, keyBody(i));
        ringPacket(ring, 13, userID(i));
        ringPacket(ring, 2, certification(ids[std::size_t(i)].data(), kCreation + 1));
        std::vector<int> signers;
        while (int(signers.size()) < std::min(kCertsPerKey, n - 1)) {
            int j = int(rng() % std::uint32_t(n));
            if (j != i && std::find(signers.begin(), signers.end(), j) == signers.end())
                signers.push_back(j);
        }
        for (int j : signers)
            ringPacket(ring, 2, certification(ids[std::size_t(j)].data(), kCreation + 2));
    }
    QELKeyDB *db = qelKeyDBReadBuffer(g_context, ring.data(), ring.size(), &s);
    if (db == nullptr)
        return nullptr;
    setOwnerTrust(db);
    // The synthetic certifications carry no real signatures: taken as checked.
    for (QELKeyObject *k = db->firstKey; k; k = k->next)
        for (QELKeyObject *u = k->firstChild; u; u = u->next)
            if (qelKeyObjType(u) == QELObjectType_UserID)
                for (QELKeyObject *sig = u->firstChild; sig; sig = sig->next)
                    qelKeyObjSigInfo(sig)->state = QELSigState_Checked | QELSigState_Valid;
    return db;
}

void BM_Propagate(benchmark::State &state)
{
    const int n = int(state.range(0));
    QELKeyDB *db = makeWeb(n);
    if (db == nullptr) {
        state.SkipWithError("the web could not be built");
        return;
    }
    std::uint64_t certs = 0, valid = 0;
    for (auto _ : state) {
        static_cast<void>(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, kCreation + 3600, nullptr));
    }
    for (QELKeyObject *k = db->firstKey; k; k = k->next)
        for (QELKeyObject *u = k->firstChild; u; u = u->next)
            if (qelKeyObjType(u) == QELObjectType_UserID) {
                valid += qelKeyObjUserIDInfo(u)->validity != 0;
                for (QELKeyObject *sig = u->firstChild; sig; sig = sig->next)
                    certs += qelSigSigner(sig) != k;
            }
    const QELTrustSearchFigures f = qelTrustLastSearchFigures();
    state.counters["certifications"] = double(certs);
    state.counters["valid_uids"] = double(valid);
    state.counters["paths"] = double(f.pathsFound);
    state.counters["records"] = double(f.recordsAllocated);
    state.counters["steps"] = double(f.steps);
    state.counters["cut_short"] = double(f.cutShort);
    g_figures[n].paths = f.pathsFound;
    g_figures[n].steps = f.steps;
    static_cast<void>(qelKeyDBReleaseLocal(db));
}
BENCHMARK(BM_Propagate)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Repetitions(5);

// ---- the web with real signatures, against GnuPG ------------------------------

const std::string kRing = "trust_bench_ring.gpg";
Bytes g_ring;
BenchGnuPGHome g_home;
int g_oursFull = 0, g_oursMarginal = 0;

bool ensureRing()
{
    if (!g_ring.empty())
        return true;
    // The ring and its owner-trust file are made together; one without the
    // other is made again.
    if (!std::filesystem::exists(kRing + ".ownertrust"))
        std::filesystem::remove(kRing);
    if (!benchEnsureRing(kRing, "make_trust_ring.py"))
        return false;
    std::ifstream in(kRing, std::ios::binary);
    g_ring.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !g_ring.empty();
}

void BM_PropagateSignedWeb(benchmark::State &state)
{
    if (!ensureRing()) {
        state.SkipWithError("cannot make the ring (python3 with cryptography missing?)");
        return;
    }
    const bool recheck = state.range(0) != 0;
    for (auto _ : state) {
        // The ring read and opened (timed with the check, as gpg reads its
        // own), the owner trust set (not timed).
        double seconds = 0;
        QELKeyDB *db = nullptr;
        {
            const BenchSelfClock clock;
            std::ifstream in(kRing, std::ios::binary);
            const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            const bool opened = qelKeyDBOpenFromBuffer(g_context, bytes.data(), bytes.size(), &db) == 0;
            if (recheck)
                seconds += clock.elapsed();
            if (!opened) {
                state.SkipWithError("the ring could not be opened");
                break;
            }
        }
        setOwnerTrust(db);
        QELKeySet *root = qelKeyDBGetRootSet(db);
        if (!recheck && qelKeySigCheckKeySet(root, nullptr, 1, nullptr, nullptr) != 0) {
            state.SkipWithError("the signature check failed");
            break;
        }
        const BenchSelfClock clock;
        const bool ok = (!recheck || qelKeySigCheckKeySet(root, nullptr, 1, nullptr, nullptr) == 0) &&
                        qelKeySetPropagateTrust(root, nullptr) == 0;
        seconds += clock.elapsed();
        state.SetIterationTime(seconds);
        if (!ok) {
            state.SkipWithError("the check or the propagation failed");
            static_cast<void>(qelKeyDBRelease(db));
            break;
        }
        g_oursFull = g_oursMarginal = 0;
        for (QELKeyObject *k = db->firstKey; k; k = k->next)
            for (QELKeyObject *u = k->firstChild; u; u = u->next)
                if (qelKeyObjType(u) == QELObjectType_UserID) {
                    const int nameTrust = qelKeyObjUserIDInfo(u)->nameTrust & 3;
                    g_oursFull += nameTrust == 3;
                    g_oursMarginal += nameTrust == 2;
                }
        static_cast<void>(qelKeyDBRelease(db));
    }
}
// Without and with the signatures checked in the timed run; one timed run
// each, five times.
void signedWebRuns(benchmark::internal::Benchmark *b)
{
    b->ArgName("recheck")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseManualTime();
}
BENCHMARK(BM_PropagateSignedWeb)->Apply(signedWebRuns);

bool ensureGnuPGHome()
{
    return ensureRing() &&
           g_home.import(kRing, "trust-model pgp\nmarginals-needed 2\ncompletes-needed 1\nmax-cert-depth 4\n");
}

void BM_GnuPGCheckTrustDB(benchmark::State &state)
{
    if (!ensureGnuPGHome()) {
        state.SkipWithError("gpg is not installed or the import failed");
        return;
    }
    const std::string reset = "rm -f " + g_home.path() + "/trustdb.gpg && " + g_home.gpg() +
                              " --import-ownertrust " + std::filesystem::absolute(kRing).string() +
                              ".ownertrust >/dev/null 2>&1";
    // With the signature cache off, gpg checks every certification it walks.
    const std::string check =
        g_home.gpg() + (state.range(0) != 0 ? " --no-sig-cache" : "") + " --check-trustdb >/dev/null 2>&1";
    for (auto _ : state) {
        state.PauseTiming();
        const bool ready = std::system(reset.c_str()) == 0;
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("the owner trust could not be imported");
            break;
        }
        const BenchPeerClock clock(g_home.path());
        if (std::system(check.c_str()) != 0) {
            state.SkipWithError("gpg --check-trustdb failed");
            break;
        }
        state.SetIterationTime(clock.elapsed());
    }
}
BENCHMARK(BM_GnuPGCheckTrustDB)->Apply(signedWebRuns);

// Keeps the best time of each size's repetitions.
class GrowthReporter : public RatioReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate || r.iterations == 0 || r.run_name.function_name != "BM_Propagate")
                continue;
            const int n = std::stoi(r.run_name.args);
            const double t = r.GetAdjustedRealTime() / 1e3; // milliseconds -> seconds
            Figures &f = g_figures[n];
            if (f.seconds <= 0 || t < f.seconds)
                f.seconds = t;
        }
        RatioReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    GrowthReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const Figures small = g_figures[100], large = g_figures[1000];
    if (small.seconds > 0 && large.seconds > 0) {
        std::printf("propagation: 100 keys %.2f ms, 1,000 keys / 10,000 certifications %.2f ms\n",
                    small.seconds * 1e3, large.seconds * 1e3);
        const double growth = large.seconds / small.seconds;
        const double stepGrowth = double(large.steps) / double(small.steps ? small.steps : 1);
        std::printf("growth from 100 to 1,000 keys: time %.1fx; user IDs 10.0x; paths met %.1fx (%llu -> %llu)\n",
                    growth, double(large.paths) / double(small.paths ? small.paths : 1),
                    static_cast<unsigned long long>(small.paths), static_cast<unsigned long long>(large.paths));
        // What a search may walk per user ID is bounded by the certification
        // depth, not by the size of the web; a small web cuts more walks
        // short (keys already on the path), so the steps per user ID approach
        // that bound from below as the web grows.
        std::printf("search steps (user IDs searched): %llu -> %llu, %.1fx; per user ID %.0f -> %.0f; "
                    "time per step %.0f ns -> %.0f ns (%.2fx)\n",
                    static_cast<unsigned long long>(small.steps), static_cast<unsigned long long>(large.steps),
                    stepGrowth, double(small.steps) / 100.0, double(large.steps) / 1000.0,
                    small.seconds * 1e9 / double(small.steps ? small.steps : 1),
                    large.seconds * 1e9 / double(large.steps ? large.steps : 1), growth / stepGrowth);
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f; times below are the best of five runs\n", load[0], load[1], load[2]);
    std::printf("signed web of 1,000 keys, processor time against gpg --check-trustdb (its whole job):\n");
    printRatio(reporter, "BM_PropagateSignedWeb/recheck:1", "BM_GnuPGCheckTrustDB/recheck:1",
               "from the ring as made, no signature checked before: read, check every signature, propagate "
               "(gpg --no-sig-cache)",
               0);
    printRatio(reporter, "BM_PropagateSignedWeb/recheck:0", "BM_GnuPGCheckTrustDB/recheck:0",
               "propagate, signatures checked before (gpg's cache)", 0);
    std::printf("user IDs of full / marginal validity here: %d / %d (the models differ; see gpg's listing)\n",
                g_oursFull, g_oursMarginal);
    benchmark::Shutdown();
    g_home.remove();
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return 0;
}
