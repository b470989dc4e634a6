// Signing with a protected key through the encode job (qelEncode), each run
// from a purged passphrase cache, so that the job's one unlock (GnuPG's
// string-to-key count; see make_unlock_ring.sh) is in every run. Processor
// time of the whole process (every thread).
//
//   2 KiB   qelEncode signing 2 KiB (memory in and out, no compression, an
//           RSA-2048 signature over SHA-256) against its floor measured in
//           the same run: one unlock of the key (qelKeyPassphraseIsValid),
//           one signature on a private-key context that signed before, and
//           SHA-256 of the 2 KiB through qelHash. Limit 1.1x.
//   64 MiB  qelEncode signing a 64 MiB file into a file, against gpg --sign
//           of the same file with the same key, hash and no compression, in
//           a GnuPG home of its own whose agent caches no passphrase (so
//           each run unlocks the key as ours does): gpg's processor time as
//           the shell's child plus the agent's (it unlocks the key and makes
//           the signature), read from /proc/PID/stat around each run; the
//           mean of the runs on both sides (the agent's figure comes in
//           clock ticks). Limit 1.0x.
#include "bench_ratio.h"
#include "gpg_timing.h"

#include "qelAlgorithms.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContext.h"
#include "qelEncode.h"
#include "qelFileSpec.h"
#include "qelFileSpecInternal.h"
#include "qelHash.h"
#include "qelKeyDB.h"
#include "qelKeyID.h"
#include "qelKeyObj.h"
#include "qelMemory.h"
#include "qelOptionList.h"
#include "qelPassCach.h"
#include "qelPkAlg.h"
#include "qelPublicKey.h"
#include "qelSDK.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

QELContext *gContext = nullptr;
QELKeyDB *gDB = nullptr;
QELKeyObject *gKey = nullptr; // the RSA-2048 key
std::string gPass, gKeyID, gDir;
Bytes gSmall;
constexpr std::uint64_t kBigBytes = 64u << 20;

double gEncodeSmall = 0, gUnlock = 0, gSign = 0, gHash = 0;
// The 64 MiB runs: sums over the runs (the agent's clock ticks are coarse).
double gEncodeBig = 0, gGpgBigProcess = 0, gGpgBigAgent = 0;
int gEncodeBigRuns = 0, gGpgBigRuns = 0;

std::string path(const std::string &name) { return gDir + "/" + name; }

Bytes readAll(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Processor time of the whole process, every thread, to the nanosecond.
double processSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Processor time of the process around `run`, the best kept; false when it fails.
template <typename Run>
bool timed(double &best, Run run)
{
    const double start = processSeconds();
    const bool ok = run();
    benchKeepBest(best, processSeconds() - start);
    return ok;
}

bool encodeSmall()
{
    void *out = nullptr;
    std::uint64_t size = 0;
    const QELStatus s =
        qelEncode(gContext, qelOptionInputBuffer(gContext, gSmall.data(), gSmall.size()),
                  qelOptionOutputAllocatedBuffer(gContext, &out, 1 << 20, &size), qelOptionCompress(gContext, 0),
                  qelOptionHashAlgorithm(gContext, QELHashAlgorithm_SHA256),
                  qelOptionSignWithKey(gContext, gKey, qelOptionPassphrase(gContext, gPass.c_str()),
                                       qelOptionLastOption(gContext)),
                  qelOptionLastOption(gContext));
    if (out != nullptr)
        static_cast<void>(qelMemFree(out));
    return s == QELError_NoErr && size > gSmall.size();
}

void BM_EncodeSigned2K_qel(benchmark::State &state)
{
    for (auto _ : state) {
        if (qelPassCachePurge(gContext) != QELError_NoErr || !timed(gEncodeSmall, encodeSmall)) {
            state.SkipWithError("encode failed");
            break;
        }
    }
}
BENCHMARK(BM_EncodeSigned2K_qel)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Unlock_qel(benchmark::State &state)
{
    for (auto _ : state) {
        if (!timed(gUnlock, [] {
                return qelKeyPassphraseIsValid(gKey, qelOptionPassphrase(gContext, gPass.c_str()),
                                               qelOptionLastOption(gContext)) == 1;
            })) {
            state.SkipWithError("unlock failed");
            break;
        }
    }
}
BENCHMARK(BM_Unlock_qel)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SignDigest_qel(benchmark::State &state)
{
    QELPrivateKeyContext *c = nullptr;
    const std::uint8_t digest[32] = {7};
    std::uint8_t signature[600];
    std::uint64_t length = 0;
    if (qelPrivateKeyContextNew(gKey, QELPkFormat_Raw, &c, qelOptionPassphrase(gContext, gPass.c_str()),
                                qelOptionLastOption(gContext)) != QELError_NoErr ||
        qelPrivateKeySign(c, digest, sizeof digest, signature, &length) != QELError_NoErr) {
        state.SkipWithError("context failed");
        return;
    }
    for (auto _ : state)
        if (!timed(gSign, [&] { return qelPrivateKeySign(c, digest, sizeof digest, signature, &length) == 0; })) {
            state.SkipWithError("signature failed");
            break;
        }
    static_cast<void>(qelPrivateKeyContextFree(c));
}
BENCHMARK(BM_SignDigest_qel)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_Hash2K_qel(benchmark::State &state)
{
    for (auto _ : state)
        timed(gHash, [] {
            QELHashContext *h = nullptr;
            std::uint8_t digest[32];
            const bool ok = qelHashNew(gContext, QELHashAlgorithm_SHA256, &h) == 0 &&
                            qelHashUpdate(h, gSmall.data(), gSmall.size()) == 0 && qelHashFinal(h, digest) == 0;
            if (h != nullptr)
                static_cast<void>(qelHashFree(h));
            return ok;
        });
}
BENCHMARK(BM_Hash2K_qel)->Iterations(200)->Unit(benchmark::kMicrosecond);

// ---- 64 MiB against gpg and its agent

BenchGnuPGHome &gpgHome()
{
    static BenchGnuPGHome home;
    return home;
}
long gAgentPid = 0;

// The processor time of a process, every thread it has had included (user
// and system time of /proc/PID/stat, in clock ticks); -1 when it cannot be
// read. Ticks are coarse: the runs are averaged, not the best taken.
double runSeconds(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the name: state is the 3rd field; utime and stime the 14th and 15th.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = -1, stime = -1;
    for (int n = 3; fields >> field && n <= 15; ++n) {
        if (n == 14)
            utime = std::strtod(field.c_str(), nullptr);
        if (n == 15)
            stime = std::strtod(field.c_str(), nullptr);
    }
    if (utime < 0 || stime < 0)
        return -1;
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string gpgSignCommand()
{
    return gpgHome().gpg() + " --yes --pinentry-mode loopback --passphrase '" + gPass + "' -u " + gKeyID +
           " --digest-algo SHA256 -z 0 --sign -o '" + path("big.gpg") + "' '" + path("big") + "' >/dev/null 2>&1";
}

// A home holding the key, whose agent keeps no passphrase; the agent's
// process ID once it runs. False when gpg is missing or the key does not go
// in.
bool gpgReady()
{
    BenchGnuPGHome &home = gpgHome();
    if (gAgentPid != 0)
        return true;
    if (!benchHaveGnuPG())
        return false;
    static_cast<void>(home.import("/dev/null")); // makes the home; there is nothing to import
    if (!home.ready())
        return false;
    {
        std::ofstream conf(home.path() + "/gpg-agent.conf");
        conf << "default-cache-ttl 0\nmax-cache-ttl 0\nallow-loopback-pinentry\n";
    }
    const std::string ring = std::string(QEL_BENCH_DIR) + "/data/unlock-secret.gpg";
    if (std::system((home.gpg() + " --pinentry-mode loopback --passphrase '" + gPass + "' --import '" + ring +
                     "' >/dev/null 2>&1")
                        .c_str()) != 0 ||
        std::system(gpgSignCommand().c_str()) != 0)
        return false;
    FILE *p = ::popen(("gpg-connect-agent --homedir " + home.path() + " 'getinfo pid' /bye 2>/dev/null").c_str(), "r");
    char line[128] = {};
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
        if (line[0] == 'D' && line[1] == ' ')
            gAgentPid = std::strtol(line + 2, nullptr, 10);
    if (p != nullptr)
        ::pclose(p);
    return gAgentPid > 0 && runSeconds(gAgentPid) >= 0;
}

bool makeBigFile()
{
    std::ofstream out(path("big"), std::ios::binary);
    std::mt19937_64 rng(64);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::uint64_t done = 0; done < kBigBytes; done += block.size() * sizeof(std::uint64_t)) {
        for (auto &w : block)
            w = rng();
        out.write(reinterpret_cast<const char *>(block.data()), std::streamsize(block.size() * sizeof(std::uint64_t)));
    }
    return bool(out);
}

bool encodeBig()
{
    QELFileSpec *in = nullptr, *out = nullptr;
    QELStatus s = qelFileSpecNewFromPath(qelContextGetMemoryMgr(gContext), path("big").c_str(), &in);
    if (s == 0)
        s = qelFileSpecNewFromPath(qelContextGetMemoryMgr(gContext), path("big.qel").c_str(), &out);
    if (s == 0)
        s = qelEncode(gContext, qelOptionInputFile(gContext, in), qelOptionOutputFile(gContext, out),
                      qelOptionCompress(gContext, 0), qelOptionHashAlgorithm(gContext, QELHashAlgorithm_SHA256),
                      qelOptionSignWithKey(gContext, gKey, qelOptionPassphrase(gContext, gPass.c_str()),
                                           qelOptionLastOption(gContext)),
                      qelOptionLastOption(gContext));
    if (in != nullptr)
        static_cast<void>(qelFileSpecFree(in));
    if (out != nullptr)
        static_cast<void>(qelFileSpecFree(out));
    return s == QELError_NoErr;
}

void BM_Sign64MiB_qel(benchmark::State &state)
{
    for (auto _ : state) {
        const double start = processSeconds();
        if (qelPassCachePurge(gContext) != QELError_NoErr || !encodeBig()) {
            state.SkipWithError("encode failed");
            break;
        }
        gEncodeBig += processSeconds() - start;
        ++gEncodeBigRuns;
    }
}
BENCHMARK(BM_Sign64MiB_qel)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_Sign64MiB_gpg(benchmark::State &state)
{
    if (!gpgReady()) {
        state.SkipWithError("gpg is not installed or does not take the key");
        return;
    }
    const std::string command = gpgSignCommand();
    for (auto _ : state) {
        const double agentBefore = runSeconds(gAgentPid);
        double wall = 0, cpu = 0;
        benchTimeCommand(command, &wall, &cpu);
        const double agent = runSeconds(gAgentPid) - agentBefore;
        if (agentBefore < 0 || agent < 0) {
            state.SkipWithError("the agent went away");
            break;
        }
        gGpgBigProcess += cpu;
        gGpgBigAgent += agent;
        ++gGpgBigRuns;
    }
}
BENCHMARK(BM_Sign64MiB_gpg)->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/qelsignbenchXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    gDir = dir;
    setenv("QELPATH", dir, 1);
    setenv("HOME", dir, 1);
    if (qelSDKInit(QELSDKInit_NoService) != 0 || qelContextNew(QELSDKVersion, &gContext) != 0) {
        std::fprintf(stderr, "SDK start-up failed\n");
        return 1;
    }
    const std::string data = std::string(QEL_BENCH_DIR) + "/data/";
    std::ifstream ids(data + "unlock.txt");
    std::string word, rest;
    while (ids >> word && std::getline(ids, rest)) {
        if (word == "pass")
            gPass = rest.substr(1);
        else if (word == "rsa")
            gKeyID = rest.substr(1);
    }
    const Bytes ring = readAll(data + "unlock-secret.gpg");
    QELKeyID id{};
    if (qelKeyDBOpenFromBuffer(gContext, ring.data(), ring.size(), &gDB) != 0 ||
        qelKeyIDFromText(gKeyID.c_str(), 1, &id) != 0 || qelKeyDBFindKey(gDB, &id, &gKey) != 0 || !makeBigFile()) {
        std::fprintf(stderr, "cannot load the key or write the input\n");
        return 1;
    }
    gSmall.resize(2048);
    for (std::size_t i = 0; i < gSmall.size(); ++i)
        gSmall[i] = std::uint8_t(i * 131 + 7);
    std::vector<char *> args = benchArgsWithDefaults(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("\nload average %.2f %.2f %.2f (a loaded machine makes these figures indicative only)\n", load[0],
                    load[1], load[2]);
    std::printf("Processor time (the 2 KiB figures the best of the runs):\n");
    const double floor = gUnlock + gSign + gHash;
    if (gEncodeSmall > 0 && gUnlock > 0 && gSign > 0 && gHash > 0) {
        const double ratio = gEncodeSmall / floor;
        std::printf("encode, 2 KiB signed by a protected key: %.2f ms; one unlock %.2f ms + signature %.3f ms + "
                    "SHA-256 %.4f ms = %.2f ms; ratio %.2fx (limit 1.1, %s)\n",
                    gEncodeSmall * 1e3, gUnlock * 1e3, gSign * 1e3, gHash * 1e3, floor * 1e3, ratio,
                    ratio <= 1.1 ? "within limit" : "ABOVE LIMIT");
    }
    if (gEncodeBigRuns > 0 && gGpgBigRuns > 0) {
        const double ours = gEncodeBig / gEncodeBigRuns, process = gGpgBigProcess / gGpgBigRuns,
                     agent = gGpgBigAgent / gGpgBigRuns, ratio = ours / (process + agent);
        std::printf("signing 64 MiB, mean of the runs: ours %.1f ms; gpg %.1f ms (process %.1f + agent %.1f); "
                    "ratio %.2fx (limit 1.0, %s)\n",
                    ours * 1e3, (process + agent) * 1e3, process * 1e3, agent * 1e3, ratio,
                    ratio <= 1.0 ? "within limit" : "ABOVE LIMIT");
    }
    gpgHome().remove();
    static_cast<void>(qelKeyDBRelease(gDB));
    static_cast<void>(qelContextFree(gContext));
    std::filesystem::remove_all(gDir);
    benchmark::Shutdown();
    return 0;
}
