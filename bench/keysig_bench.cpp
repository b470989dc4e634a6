// Signature checks on keys: reading a ring of 250 RSA-2048 keys with 5,000
// signatures (self-certifications, bindings, certifications by other keys)
// and checking every one through the public calls (the file read into
// memory, qelKeyDBOpenFromBuffer, qelKeySigCheckKeySet on the root set with
// recheck), against `gpg --check-sigs --no-sig-cache` on the same keys
// imported into a temporary GnuPG home (import not timed). Like for like:
// processor time (ours: this process, every thread, around the calls; gpg:
// its process, and its agent's time where one runs), on the one core the
// caller pins the program to, best of three. The ring is made once by
// bench/make_keysig_ring.py (python3 with `cryptography`) as
// keysig_bench_ring.gpg in the working directory and reused on later runs.
#include "bench_ratio.h"
#include "qelContextInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelKeySigInternal.h"
#include "qelSDK.h"

#include "gpg_timing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kRing = "keysig_bench_ring.gpg";
QELContext *g_context = nullptr;
BenchGnuPGHome g_home;
std::vector<std::uint8_t> g_bytes;
int g_valid = 0, g_total = 0;

bool ensureRing()
{
    if (!g_bytes.empty())
        return true;
    if (!benchEnsureRing(kRing, "make_keysig_ring.py"))
        return false;
    std::ifstream in(kRing, std::ios::binary);
    g_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !g_bytes.empty();
}

// The whole job through the public calls: the ring file read, opened from
// memory, every signature checked; 0 when all went well.
int openAndCheck()
{
    std::ifstream in(kRing, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    QELKeyDB *db = nullptr;
    if (bytes.empty() || qelKeyDBOpenFromBuffer(g_context, bytes.data(), bytes.size(), &db) != 0)
        return -1;
    const QELStatus status = qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 1, nullptr, nullptr);
    static_cast<void>(qelKeyDBRelease(db)); // read from memory: nothing to commit
    return status == 0 ? 0 : -1;
}

// The signatures found valid after a check, counted (untimed).
void countValid()
{
    QELStatus status = 0;
    QELKeyDB *db = qelKeyDBReadBuffer(g_context, g_bytes.data(), g_bytes.size(), &status);
    if (db == nullptr || qelKeySigCheckSetWithProgress(qelKeyDBRootSet(db), nullptr, true, nullptr, nullptr, nullptr) != 0)
        return;
    for (QELKeyObject *k = db->firstKey; k; k = k->next)
        for (QELKeyObject *c = k->firstChild; c; c = c->next)
            for (QELKeyObject *sig = c->firstChild; sig; sig = sig->next)
                if (qelKeyObjType(sig) == QELObjectType_Signature) {
                    ++g_total;
                    g_valid += (qelKeyObjSigInfo(sig)->state & QELSigState_Valid) != 0;
                }
    static_cast<void>(qelKeyDBRelease(db));
}

void BM_OpenAndCheckEverySignature(benchmark::State &state)
{
    if (!ensureRing()) {
        state.SkipWithError("cannot make the ring (python3 with cryptography missing?)");
        return;
    }
    for (auto _ : state) {
        const BenchSelfClock clock;
        if (openAndCheck() != 0)
            state.SkipWithError("the check failed");
        state.SetIterationTime(clock.elapsed());
    }
}
BENCHMARK(BM_OpenAndCheckEverySignature)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_GnuPGCheckSigs(benchmark::State &state)
{
    if (!ensureRing() || !g_home.import(kRing)) {
        state.SkipWithError("gpg is not installed or the import failed");
        return;
    }
    const std::string command = g_home.gpg() + " --no-sig-cache --check-sigs >/dev/null 2>&1";
    for (auto _ : state) {
        const BenchPeerClock clock(g_home.path());
        benchmark::DoNotOptimize(std::system(command.c_str()));
        state.SetIterationTime(clock.elapsed());
    }
}
BENCHMARK(BM_GnuPGCheckSigs)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    countValid();
    std::printf("signatures: %d, found valid: %d\n", g_total, g_valid);
    printRatio(reporter, "BM_OpenAndCheckEverySignature/", "BM_GnuPGCheckSigs/",
               "read + check every signature vs gpg --check-sigs, processor time (at most 1.0, goal 0.3)", 1.0);
    benchmark::Shutdown();
    g_home.remove();
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return 0;
}
