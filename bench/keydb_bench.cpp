// Key database speed and memory on a ring of 10,000 keys: opening it and
// finding every key by its 8-byte and 4-byte key IDs against one gpg process
// given the same 20,000 key IDs to list from the same ring, and a commit
// after one change against copying the ring file with fsync.
//
// On a ring of 1,000 keys, 1,000 lookups by exact user ID through the public
// API (a user-ID filter, the filtered set, its first key), the ring's
// opening included, against (a) the same job with 1,000 lookups by key ID
// (qelKeyDBFindKey), limit 1.25x, and (b) one gpg process given the same
// 1,000 user IDs ("=ID", exact match) to list from the same ring, limit 0.8x.
// Both jobs pay for their index inside the timed job: the key-ID index is
// made while the ring is read, the user-ID index at the first lookup by
// user ID. The lookups alone are timed too (the ring opened and the index
// made beforehand), per lookup.
// Processor time throughout: ours around the calls (RUSAGE_SELF), gpg's as
// the shell's children.
//
// Importing a ring of 10,000 keys (qelImportKeys from the file) against
// `gpg --import` of the same ring into an empty home: the peak resident
// memory of each, both measured alike, as a fresh process of its own program
// doing the import alone (ours: bench/keydb_import_child), started from that
// small program and taken from wait4 when the process ends; and the
// processor time of each, from the same wait4. The import ring's keys carry valid self-signatures
// (made by bench/make_trust_ring.py), so that gpg keeps every key, as we do.
// The same for the whole job `gpg --import` does: import, check the
// signatures, add to the key ring, commit, into a new ring file (ours: the
// decode job gathering the keys into the ring's database, the check, the
// commit, by the same child program), against the same gpg runs; and, for
// information, the job of a caller that keeps its imported database until
// it has added it (qelImportKeys, check, qelKeyDBAddKeySet, release,
// commit), where the ring takes a copy.
//
// The rings are made once by bench/make_keydb_ring.py (python3) as
// keydb_bench_ring.gpg and keydb_bench_ring1k.gpg, and by
// bench/make_trust_ring.py as keydb_import_ring.gpg, in the working
// directory, and reused on later runs.
#include "qelContextInternal.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDBInternal.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelKeyFilter.h"
#include "qelKeyIter.h"
#include "qelKeyObj.h"
#include "qelKeyObjInternal.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelSDK.h"

#include "gpg_timing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kRing = "keydb_bench_ring.gpg";
const std::string kWorkRing = "keydb_bench_work.gpg";
QELContext *g_context = nullptr;
double g_openLookup = 0, g_gpg = 0, g_commit = 0, g_copy = 0;
// Processor time too: on a busy machine wall time mostly measures waiting.
double g_openLookupCPU = 0, g_gpgCPU = 0;

constexpr int kBestOf = 5;

bool ensureRing() { return benchEnsureRing(kRing, "make_keydb_ring.py"); }

const std::string kSmallRing = "keydb_bench_ring1k.gpg";
constexpr int kSmallCount = 1000;

bool ensureSmallRing()
{
    if (std::filesystem::exists(kSmallRing))
        return true;
    // The script takes the count after the ring's name.
    return benchEnsureRing(kSmallRing + " " + std::to_string(kSmallCount), "make_keydb_ring.py") &&
           std::filesystem::exists(kSmallRing);
}

// The user IDs of the small ring, as the ring script writes them.
std::string smallUserID(int i)
{
    char text[64];
    std::snprintf(text, sizeof text, "Bench Key %05d <bench%05d@example.org>", i, i);
    return text;
}

QELFileSpec *specFor(const std::string &path)
{
    QELFileSpec *spec = nullptr;
    if (qelFileSpecNewFromPath(qelContextGetMemoryMgr(g_context), path.c_str(), &spec) != 0)
        return nullptr;
    return spec;
}

// Opens the ring and finds every key by both ID forms; false on a miss.
bool openAndLookUp(const std::string &path)
{
    QELFileSpec *spec = specFor(path);
    QELStatus status = 0;
    QELKeyDB *db = qelKeyDBOpenRingFiles(g_context, spec, nullptr, 0, &status);
    bool ok = db != nullptr;
    for (QELKeyObject *k = ok ? db->firstKey : nullptr; k && ok; k = k->next) {
        QELKeyID full{}, shortID{};
        qelKeyObjGetKeyID(k, nullptr, &full);
        qelKeyObjGetShortKeyID(k, nullptr, &shortID);
        QELKeyObject *a = nullptr, *b = nullptr;
        ok = qelKeyDBFindKeyByIDLocal(db, &full, false, false, &a) == 0 && a == k &&
             qelKeyDBFindKeyByIDLocal(db, &shortID, false, false, &b) == 0 && b != nullptr;
    }
    if (db != nullptr)
        static_cast<void>(qelKeyDBRelease(db)); // read-only: nothing to commit
    static_cast<void>(qelFileSpecFree(spec));
    return ok;
}

void BM_OpenAndLookUpEveryKey(benchmark::State &state)
{
    if (!ensureRing()) {
        state.SkipWithError("cannot make the ring (python3 missing?)");
        return;
    }
    for (auto _ : state)
        if (!openAndLookUp(kRing))
            state.SkipWithError("a key was not found");
    // Best of several: on a shared machine the slower runs measure waiting.
    for (int run = 0; run < kBestOf; ++run) {
        const double start = benchNow();
        const double cpu = benchCpuSeconds(RUSAGE_SELF);
        openAndLookUp(kRing);
        benchKeepBest(g_openLookupCPU, benchCpuSeconds(RUSAGE_SELF) - cpu);
        benchKeepBest(g_openLookup, benchNow() - start);
    }
}
BENCHMARK(BM_OpenAndLookUpEveryKey)->Unit(benchmark::kMillisecond);

// One "gpg ... --list-keys" of a ring given as it is (no import) for the
// names (one a line, written to `file`), its output dropped. The names reach
// gpg through xargs: a command line of them all is too long for the shell.
std::string gpgListCommand(const BenchGnuPGHome &home, const std::string &ring, const std::vector<std::string> &names,
                           const std::string &file)
{
    {
        std::ofstream out(file);
        for (const std::string &n : names)
            out << n << '\n';
    }
    std::string command = "xargs -d '\\n' -s 1500000 ";
    command += home.gpg();
    command += " --no-default-keyring --keyring ";
    command += std::filesystem::absolute(ring).string();
    command += " --trust-model always --with-colons --list-keys < ";
    command += std::filesystem::absolute(file).string();
    command += " >/dev/null 2>&1";
    return command;
}

// An empty GnuPG home of the benchmark's own.
BenchGnuPGHome &gpgHome()
{
    static BenchGnuPGHome home;
    static const bool made = home.import("/dev/null");
    static_cast<void>(made); // an empty import fails harmlessly; the home is there
    return home;
}

// The same lookups as BM_OpenAndLookUpEveryKey, by one gpg process: every
// key's eight-byte and four-byte IDs, listed from the ring.
void BM_GnuPGListEveryKeyByID(benchmark::State &state)
{
    if (!ensureRing() || !benchHaveGnuPG() || !gpgHome().ready()) {
        state.SkipWithError("gpg is not installed");
        return;
    }
    std::vector<std::string> names;
    {
        QELFileSpec *spec = specFor(kRing);
        QELStatus status = 0;
        QELKeyDB *db = qelKeyDBOpenRingFiles(g_context, spec, nullptr, 0, &status);
        for (QELKeyObject *k = db != nullptr ? db->firstKey : nullptr; k; k = k->next) {
            QELKeyID id{};
            qelKeyObjGetKeyID(k, nullptr, &id);
            if (id.length != 8)
                continue;
            char hex[17];
            for (int i = 0; i < 8; ++i)
                std::snprintf(hex + 2 * i, 3, "%02X", id.bytes[i]);
            names.push_back("0x");
            names.back() += hex;
            names.push_back("0x");
            names.back() += hex + 8;
        }
        if (db != nullptr)
            static_cast<void>(qelKeyDBRelease(db));
        static_cast<void>(qelFileSpecFree(spec));
    }
    const std::string command = gpgListCommand(gpgHome(), kRing, names, "keydb_bench_ids.txt");
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(command.c_str()));
    for (int run = 0; run < kBestOf; ++run) {
        double wall = 0, cpu = 0;
        benchTimeCommand(command, &wall, &cpu);
        benchKeepBest(g_gpgCPU, cpu);
        benchKeepBest(g_gpg, wall);
    }
}
BENCHMARK(BM_GnuPGListEveryKeyByID)->Unit(benchmark::kMillisecond);

// ---- 1,000 lookups by user ID and by key ID on the small ring

double g_uidJob = 0, g_keyIDJob = 0, g_gpgUID = 0, g_uidEach = 0, g_keyIDEach = 0;

// One lookup through the public API: the user-ID filter, the database's
// filtered set, the set's first key.
QELKeyObject *findByUserID(QELKeyDB *db, const std::string &userID)
{
    QELKeyFilter *filter = nullptr;
    QELKeySet *set = nullptr;
    QELKeyIter *iter = nullptr;
    QELKeyObject *key = nullptr;
    if (qelKeyFilterNewDataProperty(g_context, QELProperty_UserIDName, userID.data(), userID.size(),
                                    QELMatchCriterion_Equal, &filter) == 0 &&
        qelKeyDBNewFilteredSet(db, filter, &set) == 0 && qelKeyIterNewOnSet(set, &iter) == 0 &&
        qelKeyIterNext(iter, QELKeyIterLevel_Key, &key) != 0)
        key = nullptr;
    if (iter != nullptr)
        static_cast<void>(qelKeyIterFree(iter));
    if (set != nullptr)
        static_cast<void>(qelKeySetRelease(set));
    if (filter != nullptr)
        static_cast<void>(qelKeyFilterRelease(filter));
    return key;
}

QELKeyDB *openSmallRing()
{
    QELFileSpec *spec = specFor(kSmallRing);
    QELStatus status = 0;
    QELKeyDB *db = qelKeyDBOpenRingFiles(g_context, spec, nullptr, 0, &status);
    static_cast<void>(qelFileSpecFree(spec));
    return db;
}

// The key IDs of the small ring's keys, in ring order (the ring is made
// first when a filtered run starts with a benchmark that needs them).
std::vector<QELKeyID> smallRingIDs()
{
    std::vector<QELKeyID> ids;
    if (!ensureSmallRing())
        return ids;
    if (QELKeyDB *db = openSmallRing()) {
        for (QELKeyObject *k = db->firstKey; k; k = k->next) {
            QELKeyID id{};
            qelKeyObjGetKeyID(k, nullptr, &id);
            ids.push_back(id);
        }
        static_cast<void>(qelKeyDBRelease(db));
    }
    return ids;
}

// The small ring's user IDs, made before any timing (as the key IDs are).
const std::vector<std::string> &smallUserIDs()
{
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> all;
        for (int i = 0; i < kSmallCount; ++i)
            all.push_back(smallUserID(i));
        return all;
    }();
    return ids;
}

// 1,000 lookups on an open database, every one found; false on a miss.
bool lookUpUserIDs(QELKeyDB *db)
{
    bool ok = db != nullptr;
    for (const std::string &id : smallUserIDs()) {
        ok = ok && findByUserID(db, id) != nullptr;
        if (!ok)
            break;
    }
    return ok;
}

bool lookUpKeyIDs(QELKeyDB *db, const std::vector<QELKeyID> &ids)
{
    bool ok = db != nullptr && ids.size() == std::size_t(kSmallCount);
    for (std::size_t i = 0; i < ids.size() && ok; ++i) {
        QELKeyObject *key = nullptr;
        ok = qelKeyDBFindKey(db, &ids[i], &key) == 0 && key != nullptr;
    }
    return ok;
}

// The whole job once, processor time: open the ring, 1,000 lookups, release.
template <typename LookUp>
bool runJob(double &best, LookUp lookUp)
{
    const double cpu = benchCpuSeconds(RUSAGE_SELF);
    QELKeyDB *db = openSmallRing();
    const bool ok = lookUp(db);
    if (db != nullptr)
        static_cast<void>(qelKeyDBRelease(db));
    benchKeepBest(best, benchCpuSeconds(RUSAGE_SELF) - cpu);
    return ok;
}

template <typename LookUp>
void timeJob(benchmark::State &state, double &best, LookUp lookUp)
{
    if (!ensureSmallRing()) {
        state.SkipWithError("cannot make the ring (python3 missing?)");
        return;
    }
    for (auto _ : state) {
        if (!runJob(best, lookUp)) {
            state.SkipWithError("a key was not found");
            break;
        }
    }
}

// The lookups alone on a database opened beforehand, per lookup.
template <typename LookUp>
void timeLookups(benchmark::State &state, double &best, LookUp lookUp)
{
    if (!ensureSmallRing()) {
        state.SkipWithError("cannot make the ring (python3 missing?)");
        return;
    }
    QELKeyDB *db = openSmallRing();
    lookUp(db); // the first after the opening makes the index
    for (auto _ : state) {
        const double cpu = benchCpuSeconds(RUSAGE_SELF);
        const bool ok = lookUp(db);
        benchKeepBest(best, (benchCpuSeconds(RUSAGE_SELF) - cpu) / kSmallCount);
        if (!ok) {
            state.SkipWithError("a key was not found");
            break;
        }
    }
    if (db != nullptr)
        static_cast<void>(qelKeyDBRelease(db));
}

void BM_OpenAnd1000UserIDLookups(benchmark::State &state)
{
    smallUserIDs();
    timeJob(state, g_uidJob, lookUpUserIDs);
}
BENCHMARK(BM_OpenAnd1000UserIDLookups)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_OpenAnd1000KeyIDLookups(benchmark::State &state)
{
    const std::vector<QELKeyID> ids = smallRingIDs();
    timeJob(state, g_keyIDJob, [&](QELKeyDB *db) { return lookUpKeyIDs(db, ids); });
}
BENCHMARK(BM_OpenAnd1000KeyIDLookups)->Unit(benchmark::kMillisecond)->Iterations(20);

// Both jobs again, one after the other in each round: a slow spell of a
// shared machine then falls on both sides rather than on one of them.
void BM_OpenAndLookUpBothWaysInTurn(benchmark::State &state)
{
    if (!ensureSmallRing()) {
        state.SkipWithError("cannot make the ring (python3 missing?)");
        return;
    }
    const std::vector<QELKeyID> ids = smallRingIDs();
    smallUserIDs();
    for (auto _ : state) {
        if (!runJob(g_uidJob, lookUpUserIDs) ||
            !runJob(g_keyIDJob, [&](QELKeyDB *db) { return lookUpKeyIDs(db, ids); })) {
            state.SkipWithError("a key was not found");
            break;
        }
    }
}
BENCHMARK(BM_OpenAndLookUpBothWaysInTurn)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_UserIDLookupsAlone(benchmark::State &state) { timeLookups(state, g_uidEach, lookUpUserIDs); }
BENCHMARK(BM_UserIDLookupsAlone)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_KeyIDLookupsAlone(benchmark::State &state)
{
    const std::vector<QELKeyID> ids = smallRingIDs();
    timeLookups(state, g_keyIDEach, [&](QELKeyDB *db) { return lookUpKeyIDs(db, ids); });
}
BENCHMARK(BM_KeyIDLookupsAlone)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_GnuPG1000UserIDLookups(benchmark::State &state)
{
    if (!ensureSmallRing() || !benchHaveGnuPG() || !gpgHome().ready()) {
        state.SkipWithError("gpg is not installed");
        return;
    }
    std::vector<std::string> names;
    for (int i = 0; i < kSmallCount; ++i) {
        names.push_back("=");
        names.back() += smallUserID(i);
    }
    const std::string command = gpgListCommand(gpgHome(), kSmallRing, names, "keydb_bench_uids.txt");
    for (auto _ : state) {
        double wall = 0, cpu = 0;
        benchTimeCommand(command, &wall, &cpu);
        benchKeepBest(g_gpgUID, cpu);
    }
}
BENCHMARK(BM_GnuPG1000UserIDLookups)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CommitAfterOneChange(benchmark::State &state)
{
    if (!ensureRing())
        return;
    std::filesystem::copy_file(kRing, kWorkRing, std::filesystem::copy_options::overwrite_existing);
    QELFileSpec *spec = specFor(kWorkRing);
    QELStatus status = 0;
    QELKeyDB *db = qelKeyDBOpenRingFiles(g_context, spec, nullptr, QELKeyDBOpen_Writable, &status);
    if (db == nullptr) {
        state.SkipWithError("cannot open the ring for writing");
        return;
    }
    QELKeyObject *key = db->firstKey;
    for (auto _ : state) {
        key->flags ^= QELKeyObjFlag_Deleted; // one key comes and goes
        qelKeyDBMarkChanged(db, false);
        auto start = std::chrono::steady_clock::now();
        if (qelKeyDBCommit(db) != 0)
            state.SkipWithError("commit failed");
        benchKeepBest(g_commit, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    key->flags &= ~QELKeyObjFlag_Deleted;
    static_cast<void>(qelKeyDBRelease(db));
    static_cast<void>(qelFileSpecFree(spec));
    std::filesystem::remove(kWorkRing);
}
BENCHMARK(BM_CommitAfterOneChange)->Unit(benchmark::kMillisecond);

// The floor for any safe rewrite: copy the file, fsync it, rename it.
void BM_CopyRingWithFsync(benchmark::State &state)
{
    if (!ensureRing())
        return;
    std::ifstream in(kRing, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int fd = ::open("keydb_bench_copy.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
                  ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        ok = ok && std::rename("keydb_bench_copy.tmp", "keydb_bench_copy.gpg") == 0;
        if (!ok)
            state.SkipWithError("copy failed");
        benchKeepBest(g_copy, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::filesystem::remove("keydb_bench_copy.gpg");
}
BENCHMARK(BM_CopyRingWithFsync)->Unit(benchmark::kMillisecond);

long statusKB(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Peak memory of one open with lookups, above what the process held before.
double peakMemoryRatio()
{
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    long before = statusKB("VmRSS:");
    openAndLookUp(kRing);
    long peak = statusKB("VmHWM:");
    double ringKB = double(std::filesystem::file_size(kRing)) / 1024;
    return before < 0 || peak < 0 ? -1 : double(peak - before) / ringKB;
}

// ---- import of 10,000 keys: peak memory and processor time against gpg --import

const std::string kImportRing = "keydb_import_ring.gpg";
constexpr int kImportCount = 10000;

bool ensureImportRing()
{
    if (std::filesystem::exists(kImportRing))
        return true;
    return benchEnsureRing(kImportRing + " " + std::to_string(kImportCount) + " 0", "make_trust_ring.py") &&
           std::filesystem::exists(kImportRing);
}

// What wait4 says of a program that ran to its end.
struct ChildFigures {
    bool ok = false;
    double cpu = 0;   // seconds, user and system
    long peakKB = 0;  // largest resident set
};

// Runs the program (searched in PATH) under the small measuring program,
// which reports what wait4 gave it.
ChildFigures runChild(const std::vector<std::string> &args)
{
    std::string command = std::string(QEL_IMPORT_CHILD) + " measure";
    for (const std::string &a : args)
        command += " '" + a + "'"; // paths of our own making, without quotes
    ChildFigures f;
    std::FILE *out = popen(command.c_str(), "r");
    if (out == nullptr)
        return f;
    int status = -1;
    const bool read = std::fscanf(out, "%d %lf %ld", &status, &f.cpu, &f.peakKB) == 3;
    f.ok = pclose(out) == 0 && read && status == 0;
    return f;
}

// Ours: a program of its own that imports the ring and does nothing else.
ChildFigures importOurs(const std::string &ring, int keys)
{
    return runChild({QEL_IMPORT_CHILD, "import", ring, std::to_string(keys)});
}

// Ours, the whole job into a new ring file of a directory of its own
// (made and removed outside the measured process).
ChildFigures jobOurs(const std::string &ring, int keys, const char *mode)
{
    char dir[] = "/tmp/qelimportjobXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    const ChildFigures f = runChild({QEL_IMPORT_CHILD, mode, ring, std::string(dir) + "/pubring.gpg", std::to_string(keys)});
    std::filesystem::remove_all(dir);
    return f;
}

// gpg's: one `gpg --import` into a new, empty home (made and removed
// outside the measured process).
ChildFigures importGnuPG(const std::string &ring)
{
    char dir[] = "/tmp/qelgpgimportXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    const ChildFigures f = runChild({"gpg", "--homedir", dir, "--batch", "--quiet", "--import", ring});
    static_cast<void>(std::system(("gpgconf --homedir " + std::string(dir) + " --kill all >/dev/null 2>&1").c_str()));
    std::filesystem::remove_all(dir);
    return f;
}

ChildFigures g_importOurs, g_importGnuPG, g_emptyOurs, g_emptyGnuPG, g_jobOurs, g_jobCopyOurs;

void keepBest(ChildFigures &best, const ChildFigures &f)
{
    if (!f.ok)
        return;
    if (!best.ok || f.cpu < best.cpu)
        best.cpu = f.cpu;
    if (!best.ok || f.peakKB < best.peakKB)
        best.peakKB = f.peakKB;
    best.ok = true;
}

// Both imports in turn, three times (gpg's takes most of a minute), so that
// a slow spell of the machine falls on both, with our whole jobs beside
// them; and each program's import of nothing, the floor its peak stands on.
void BM_ImportPeakMemory(benchmark::State &state)
{
    if (!ensureImportRing() || !benchHaveGnuPG()) {
        state.SkipWithError("cannot make the ring (python3 with cryptography missing?) or gpg is not installed");
        return;
    }
    const std::string ring = std::filesystem::absolute(kImportRing).string();
    for (auto _ : state) {
        for (int run = 0; run < 3; ++run) {
            keepBest(g_importOurs, importOurs(ring, kImportCount));
            keepBest(g_jobOurs, jobOurs(ring, kImportCount, "job"));
            keepBest(g_jobCopyOurs, jobOurs(ring, kImportCount, "job-copy"));
            keepBest(g_importGnuPG, importGnuPG(ring));
        }
        // An import of nothing fails (there is no key), and ends at its floor.
        for (ChildFigures *floor : {&g_emptyOurs, &g_emptyGnuPG}) {
            ChildFigures f = floor == &g_emptyOurs ? importOurs("/dev/null", 0) : importGnuPG("/dev/null");
            f.ok = f.peakKB > 0;
            keepBest(*floor, f);
        }
        if (!g_importOurs.ok || !g_importGnuPG.ok || !g_jobOurs.ok || !g_jobCopyOurs.ok)
            state.SkipWithError("an import failed");
    }
}
BENCHMARK(BM_ImportPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f; times below are the best of several runs\n", load[0], load[1],
                    load[2]);
    if (g_gpg > 0)
        std::printf("open + look up every key by both IDs: %.3f s; gpg listing them: %.3f s; ratio %.3f "
                    "(at most 0.5, goal 0.1)\n",
                    g_openLookup, g_gpg, g_openLookup / g_gpg);
    if (g_gpgCPU > 0)
        std::printf("processor time: ours %.3f s, gpg %.3f s; ratio %.3f\n", g_openLookupCPU, g_gpgCPU,
                    g_openLookupCPU / g_gpgCPU);
    auto verdict = [](double ratio, double limit) { return ratio <= limit ? "within limit" : "ABOVE LIMIT"; };
    if (g_uidJob > 0 && g_keyIDJob > 0)
        std::printf("1,000-key ring, open + 1,000 lookups, processor time (each job makes its index: the key-ID "
                    "index at the opening, the user-ID index at the first lookup): by user ID %.2f ms, by key ID "
                    "%.2f ms; ratio %.2f (at most 1.25, %s)\n",
                    g_uidJob * 1e3, g_keyIDJob * 1e3, g_uidJob / g_keyIDJob, verdict(g_uidJob / g_keyIDJob, 1.25));
    if (g_uidJob > 0 && g_gpgUID > 0)
        std::printf("  against gpg listing the same 1,000 user IDs (whole process): %.2f ms; ratio %.2f "
                    "(at most 0.8, %s)\n",
                    g_gpgUID * 1e3, g_uidJob / g_gpgUID, verdict(g_uidJob / g_gpgUID, 0.8));
    if (g_uidEach > 0 && g_keyIDEach > 0)
        std::printf("  the lookups alone, per lookup: by user ID %.2f us, by key ID %.2f us\n", g_uidEach * 1e6,
                    g_keyIDEach * 1e6);
    if (g_copy > 0)
        std::printf("commit after one change: %.4f s; copy with fsync: %.4f s; ratio %.2f (at most 2)\n",
                    g_commit, g_copy, g_commit / g_copy);
    if (g_importOurs.ok && g_importGnuPG.ok) {
        const double mib = 1.0 / 1024;
        std::printf("import of %d keys, peak resident memory (each a fresh process doing the import alone): "
                    "ours %.1f MiB, gpg --import %.1f MiB; ratio %.2f (at most 3, %s)\n",
                    kImportCount, g_importOurs.peakKB * mib, g_importGnuPG.peakKB * mib,
                    double(g_importOurs.peakKB) / double(g_importGnuPG.peakKB),
                    verdict(double(g_importOurs.peakKB) / double(g_importGnuPG.peakKB), 3));
        if (g_emptyOurs.ok && g_emptyGnuPG.ok)
            std::printf("  above an import of nothing (ours %.1f MiB, gpg %.1f MiB): ours %.1f MiB, gpg %.1f MiB\n",
                        g_emptyOurs.peakKB * mib, g_emptyGnuPG.peakKB * mib,
                        (g_importOurs.peakKB - g_emptyOurs.peakKB) * mib,
                        (g_importGnuPG.peakKB - g_emptyGnuPG.peakKB) * mib);
        std::printf("  processor time: ours %.3f s, gpg %.3f s; ratio %.3f (at most 0.1, %s)\n", g_importOurs.cpu,
                    g_importGnuPG.cpu, g_importOurs.cpu / g_importGnuPG.cpu,
                    verdict(g_importOurs.cpu / g_importGnuPG.cpu, 0.1));
    }
    if (g_jobOurs.ok && g_importGnuPG.ok) {
        const double mib = 1.0 / 1024;
        const double peak = double(g_jobOurs.peakKB) / double(g_importGnuPG.peakKB);
        const double cpu = g_jobOurs.cpu / g_importGnuPG.cpu;
        std::printf("whole import job of %d keys into a new ring (import, signature check, add, commit), peak "
                    "resident memory: ours %.1f MiB, gpg --import %.1f MiB; ratio %.2f (at most 3, %s)\n",
                    kImportCount, g_jobOurs.peakKB * mib, g_importGnuPG.peakKB * mib, peak, verdict(peak, 3));
        std::printf("  processor time: ours %.3f s, gpg %.3f s; ratio %.3f (at most 0.1, %s)\n", g_jobOurs.cpu,
                    g_importGnuPG.cpu, cpu, verdict(cpu, 0.1));
        if (g_jobCopyOurs.ok)
            std::printf("  a caller that keeps its imported database until the add (the ring takes a copy): "
                        "%.1f MiB, %.3f s\n",
                        g_jobCopyOurs.peakKB * mib, g_jobCopyOurs.cpu);
    }
    if (ensureRing())
        std::printf("peak memory of an open: %.2f x the ring's size (at most 4)\n", peakMemoryRatio());
    benchmark::Shutdown();
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return 0;
}
