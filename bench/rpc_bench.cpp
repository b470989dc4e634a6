// A small service call (the random pool's status: no request items, five
// reply words) through the client and the test service, against the bare
// floor of any such exchange: a 64-byte request and a 64-byte reply over a
// Unix-domain socket pair to an echoing thread, in the same run.
//
// A single key step on a database the service holds (one key added, its
// validity and a held key's read, the key removed, the held key read
// again), on databases of 500 and 4,000 keys (bench/make_keydb_ring.py,
// made once in the working directory), against the same steps in process
// in the same run: a step costs what it changes, so the service adds to
// the step in process the cost of a few exchanges, whatever the database
// holds (it grew with the database's size when an add fetched every key
// again and a removal marked every key to be).
#include "bench_ratio.h"
#include "gpg_timing.h"

#include "qelClientKeyDB.h"
#include "qelContext.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIter.h"
#include "qelKeyObjInternal.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelRPCClientInternal.h"
#include "qelRandomDispatchInternal.h"
#include "qelSDK.h"
#include "qelTestHooks.h"
#include "qelTestService.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

bool transfer(int fd, unsigned char *p, std::size_t n, bool sending)
{
    while (n != 0) {
        ssize_t r = sending ? send(fd, p, n, MSG_NOSIGNAL) : read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

void BM_PingPong64(benchmark::State &state)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo([fd = fds[1]] {
        unsigned char buffer[64];
        while (transfer(fd, buffer, sizeof buffer, false) && transfer(fd, buffer, sizeof buffer, true)) {
        }
    });
    unsigned char buffer[64] = {1};
    for (auto _ : state) {
        if (!transfer(fds[0], buffer, sizeof buffer, true) || !transfer(fds[0], buffer, sizeof buffer, false))
            state.SkipWithError("echo failed");
    }
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_PingPong64)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly(false);

void BM_ServiceCall(benchmark::State &state)
{
    char dir[] = "/tmp/qelrpcbenchXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no directory");
        return;
    }
    const std::string path = std::string(dir) + "/service";
    {
        qeltest::TestService service(path);
        qelRPCSetSocketPathForTesting(path.c_str());
        qelRPCResetForTesting();
        if (qelSDKInit(QELSDKInit_NoService | QELSDKInit_NoHousekeeping) != 0 || qelRPCConnect(1) != 0) {
            state.SkipWithError("no service");
        } else {
            for (auto _ : state) {
                std::int32_t entropy = 0;
                std::uint32_t size = 0;
                if (qelRandomPoolGetStatusDispatch(&entropy, &size, nullptr, nullptr, nullptr) != 0 || size == 0)
                    state.SkipWithError("call failed");
            }
        }
        static_cast<void>(qelSDKForceCleanup());
        qelRPCResetForTesting();
        qelRPCSetSocketPathForTesting(nullptr);
    }
    rmdir(dir);
}
BENCHMARK(BM_ServiceCall)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly(false);

// The benchmark ring of `count` keys (made once), as bytes; empty when it
// cannot be made.
std::vector<unsigned char> ringOf(int count)
{
    const std::string name = "rpc_bench_ring" + std::to_string(count) + ".gpg";
    if (!std::filesystem::exists(name))
        static_cast<void>(benchEnsureRing(name + " " + std::to_string(count), "make_keydb_ring.py"));
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int32_t validityOf(QELKeyObject *key)
{
    std::int32_t v = -1;
    return qelKeyObjGetNumberProperty(key, QELProperty_Validity, &v) == QELError_NoErr ? v : -1;
}

// Copies every object under `first` (and its siblings) into `db`, one
// object at a time, each with what holds it; the first key's copy in `key`.
bool copyEach(QELKeyDB *db, QELKeyObject *first, QELKeyObject *&key)
{
    for (QELKeyObject *o = first; o != nullptr; o = o->next) {
        if (!qelKeyObjIsLive(o))
            continue;
        QELKeyObject *copy = nullptr;
        if (qelKeyDBCopyObject(db, o, &copy) != 0)
            return false;
        if (key == nullptr)
            key = copy;
        if (!copyEach(db, o->firstChild, key))
            return false;
    }
    return true;
}

// One step pair on the database of `count` keys: a key it does not hold
// (the ring of count + 1 keys is the ring of count keys and that key's
// block after it) added (as a set, or copied one object at a time), read,
// removed; a held key read after each.
void keySteps(benchmark::State &state, bool service, bool copied = false)
{
    const int count = int(state.range(0));
    const std::vector<unsigned char> held = ringOf(count), more = ringOf(count + 1);
    if (held.empty() || more.size() <= held.size()) {
        state.SkipWithError("cannot make the rings (python3 missing?)");
        return;
    }
    char dir[] = "/tmp/qelrpcbenchXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no directory");
        return;
    }
    const std::string path = std::string(dir) + "/service";
    {
        std::unique_ptr<qeltest::TestService> child;
        qelRPCResetForTesting();
        if (service) {
            child = std::make_unique<qeltest::TestService>(qeltest::TestService::InChild{}, path);
            qelRPCSetSocketPathForTesting(path.c_str());
        }
        QELContext *context = nullptr;
        QELKeyDB *db = nullptr, *carrier = nullptr;
        if (qelSDKInit(QELSDKInit_NoService | QELSDKInit_NoHousekeeping) != 0 ||
            (service && qelRPCConnect(1) != 0) || qelContextNew(QELSDKVersion, &context) != 0 ||
            qelKeyDBOpenFromBuffer(context, held.data(), held.size(), &db) != 0 ||
            qelKeyDBOpenFromBuffer(context, more.data() + held.size(), more.size() - held.size(), &carrier) != 0 ||
            qelKeyDBIsRemote(db) != service) {
            state.SkipWithError("no database");
        } else {
            QELKeyIter *iter = nullptr;
            QELKeyObject *first = nullptr;
            if (qelKeyIterNewOnDB(db, &iter) != 0 || qelKeyIterMove(iter, 1, &first) != 0)
                state.SkipWithError("no key");
            static_cast<void>(qelKeyIterFree(iter));
            static_cast<void>(validityOf(first)); // the client has fetched what it reads
            // The step pair once untimed: what the first step reads of the
            // database once (its keys' blocks, fetched as the removal
            // weighs them) is not a step's cost.
            const auto steps = [&]() {
                QELKeySet *added = nullptr;
                QELKeyObject *key = nullptr;
                if (copied) {
                    if (!copyEach(db, carrier->firstKey, key) || key == nullptr)
                        return false;
                } else {
                    if (qelKeyDBAddKeySet(qelKeyDBGetRootSet(carrier), db, &added) != 0 ||
                        qelKeyIterNewOnSet(added, &iter) != 0 || qelKeyIterMove(iter, 1, &key) != 0)
                        return false;
                    static_cast<void>(qelKeyIterFree(iter));
                    static_cast<void>(qelKeySetRelease(added));
                }
                benchmark::DoNotOptimize(validityOf(key) + validityOf(first));
                if (qelKeyObjRemove(key) != 0)
                    return false;
                benchmark::DoNotOptimize(validityOf(first));
                return true;
            };
            if (!steps())
                state.SkipWithError("step failed");
            for (auto _ : state) {
                if (!steps()) {
                    state.SkipWithError("step failed");
                    break;
                }
            }
        }
        if (carrier != nullptr)
            static_cast<void>(qelKeyDBRelease(carrier));
        if (db != nullptr)
            static_cast<void>(qelKeyDBRelease(db));
        static_cast<void>(qelContextFree(context));
        static_cast<void>(qelSDKForceCleanup());
        qelRPCResetForTesting();
        qelRPCSetSocketPathForTesting(nullptr);
    }
    std::filesystem::remove_all(dir);
}

void BM_KeyStepService(benchmark::State &state) { keySteps(state, true); }
void BM_KeyStepInProcess(benchmark::State &state) { keySteps(state, false); }
BENCHMARK(BM_KeyStepService)->Arg(500)->Arg(4000)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly(false);
BENCHMARK(BM_KeyStepInProcess)->Arg(500)->Arg(4000)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly(false);
void BM_CopyStepService(benchmark::State &state) { keySteps(state, true, true); }
void BM_CopyStepInProcess(benchmark::State &state) { keySteps(state, false, true); }
BENCHMARK(BM_CopyStepService)->Arg(500)->Arg(4000)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly(false);
BENCHMARK(BM_CopyStepInProcess)->Arg(500)->Arg(4000)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly(false);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatio(reporter, "BM_ServiceCall/", "BM_PingPong64/",
               "small service call vs 64-byte ping-pong", 2.0);
    // The same step pair, through the service against in process, at each
    // size; and each road at 4,000 keys against 500: the service's step
    // grows no more than the step in process does (which walks the
    // database's keys itself), where it grew with every key fetched again.
    printRatio(reporter, "BM_KeyStepService/500", "BM_KeyStepInProcess/500",
               "key step, service vs in process, 500 keys", 0);
    printRatio(reporter, "BM_KeyStepService/4000", "BM_KeyStepInProcess/4000",
               "key step, service vs in process, 4000 keys", 0);
    printRatio(reporter, "BM_KeyStepService/4000", "BM_KeyStepService/500",
               "key step through the service, 4000 vs 500 keys", 0);
    printRatio(reporter, "BM_KeyStepInProcess/4000", "BM_KeyStepInProcess/500",
               "key step in process, 4000 vs 500 keys", 0);
    // The same with the key copied one object at a time (each copy a
    // watched step of its own).
    printRatio(reporter, "BM_CopyStepService/4000", "BM_CopyStepService/500",
               "copy step through the service, 4000 vs 500 keys", 0);
    printRatio(reporter, "BM_CopyStepInProcess/4000", "BM_CopyStepInProcess/500",
               "copy step in process, 4000 vs 500 keys", 0);
    benchmark::Shutdown();
    return 0;
}
