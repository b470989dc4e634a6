// A ring pair of N kept keys (N = 5,000, 10,000, 20,000): version 4 Ed25519
// keys as GnuPG writes them (algorithm 22, which this SDK keeps as read),
// each with one user ID, in a secret ring and, in public form, a public
// ring; made here from fixed seeds into a temporary folder. Each public
// packet pairs with its secret twin as the pair is read, and each secret key
// goes out in public form through its twin when exported. Paths:
//  - open: the pair opened (qelKeyDBOpenFiles) and closed again, against
//    `gpg --import` of the public ring into an empty home (the keys carry no
//    self-signatures: gpg takes them with --allow-non-selfsigned-uid);
//  - export: every key exported in public form (qelExportKeys) from the
//    opened pair, against `gpg --export` of that home;
//  - copy: every key of the opened pair added (qelKeyDBAddKeySet) to a new
//    database in memory, each kept key looked for there first (gpg has no
//    such step).
// Processor time (ours: this process around the calls; gpg: its process and
// its agent's), best of QEL_KEPT_RUNS runs (3). Printed per path: the times
// per N, our time over gpg's, and the growth exponent from the smallest N to
// the largest (log of the time ratio over log of the size ratio: 1 is
// linear, 2 quadratic).
//
// QEL_KEPT_SIZES ("5000,10000,20000") chooses the sizes; QEL_KEPT_NO_GPG=1
// runs ours alone. Not run in CI.
#include "gpg_timing.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelFIPS.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeySet.h"
#include "qelMemory.h"
#include "qelSDK.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

QELContext *g_context = nullptr;

void append(Bytes &out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

// A new-format packet.
void packet(Bytes &out, int tag, const Bytes &body)
{
    out.push_back(std::uint8_t(0xC0 | tag));
    const std::size_t n = body.size();
    if (n < 192) {
        out.push_back(std::uint8_t(n));
    } else if (n < 8384) {
        append(out, {std::uint8_t(192 + ((n - 192) >> 8)), std::uint8_t(n - 192)});
    } else {
        append(out, {255, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    }
    out.insert(out.end(), body.begin(), body.end());
}

std::uint64_t splitMix(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void randomBytes(Bytes &out, std::size_t n, std::uint64_t &state)
{
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t w = splitMix(state);
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            out.push_back(std::uint8_t(w >> (8 * k)));
    }
}

struct Pair {
    Bytes secretRing, publicRing;
};

// N keys: public body = version, creation, algorithm 22, the Ed25519 OID,
// the point as a 263-bit MPI (0x40 and 32 octets); the secret body follows
// it with S2K usage 0, the secret as an MPI and a checksum.
Pair makePair(int n)
{
    static constexpr std::uint8_t kOid[] = {9, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
    Pair pair;
    std::uint64_t state = 0x6B657074ull;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t created = 1700000000u + std::uint32_t(i);
        Bytes pub{4, std::uint8_t(created >> 24), std::uint8_t(created >> 16), std::uint8_t(created >> 8),
                  std::uint8_t(created), 22};
        pub.insert(pub.end(), std::begin(kOid), std::end(kOid));
        append(pub, {0x01, 0x07, 0x40});
        randomBytes(pub, 32, state);
        Bytes sec = pub;
        append(sec, {0x00, 0x01, 0x00});
        const std::size_t at = sec.size();
        randomBytes(sec, 32, state);
        sec[at] |= 0x80;
        unsigned sum = 0x01 + 0x00;
        for (std::size_t k = at; k < sec.size(); ++k)
            sum += sec[k];
        append(sec, {std::uint8_t(sum >> 8), std::uint8_t(sum)});
        const std::string uid = "Kept " + std::to_string(i) + " <kept" + std::to_string(i) + "@example.org>";
        const Bytes uidBody(uid.begin(), uid.end());
        packet(pair.secretRing, 5, sec);
        packet(pair.secretRing, 13, uidBody);
        packet(pair.publicRing, 6, pub);
        packet(pair.publicRing, 13, uidBody);
    }
    return pair;
}

bool writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

QELKeyDB *openPair(const std::string &dir)
{
    QELFileSpec *pub = nullptr, *sec = nullptr;
    QELKeyDB *db = nullptr;
    if (qelNewFileSpecFromFullPath(g_context, (dir + "/pubring.pkr").c_str(), &pub) == 0 &&
        qelNewFileSpecFromFullPath(g_context, (dir + "/secring.skr").c_str(), &sec) == 0 &&
        qelKeyDBOpenFiles(g_context, 0, pub, sec, &db) != 0)
        db = nullptr;
    if (pub != nullptr)
        static_cast<void>(qelFreeFileSpec(pub));
    if (sec != nullptr)
        static_cast<void>(qelFreeFileSpec(sec));
    return db;
}

void release(QELKeyDB *db)
{
    static_cast<void>(qelKeyDBRelease(db));
    static_cast<void>(qelKeyDBCloseUnreferenced(g_context));
}

// Seconds of processor time, or -1 on failure.
double timeOpen(const std::string &dir, int n)
{
    const BenchSelfClock clock;
    QELKeyDB *db = openPair(dir);
    if (db == nullptr)
        return -1;
    std::uint32_t keys = 0;
    const bool ok = qelKeySetCount(qelKeyDBGetRootSet(db), &keys) == 0 && keys == std::uint32_t(n);
    release(db);
    return ok ? clock.elapsed() : -1;
}

double timeExport(const std::string &dir, std::size_t publicSize)
{
    QELKeyDB *db = openPair(dir);
    if (db == nullptr)
        return -1;
    const BenchSelfClock clock;
    void *out = nullptr;
    std::uint64_t size = 0;
    const QELStatus s = qelExportKeys(g_context, qelOptionExportKeySet(g_context, qelKeyDBGetRootSet(db)),
                                      qelOptionArmorOutput(g_context, 0),
                                      qelOptionOutputAllocatedBuffer(g_context, &out, std::uint64_t(1) << 32, &size),
                                      qelOptionLastOption(g_context));
    const double t = clock.elapsed();
    // The public ring comes back whole (behind a marker packet).
    const bool ok = s == 0 && size >= publicSize;
    if (out != nullptr)
        static_cast<void>(qelMemFree(out));
    release(db);
    return ok ? t : -1;
}

double timeCopy(const std::string &dir, int n)
{
    QELKeyDB *db = openPair(dir);
    QELKeyDB *target = nullptr;
    if (db == nullptr || qelKeyDBNewInMemory(g_context, &target) != 0) {
        if (db != nullptr)
            release(db);
        return -1;
    }
    const BenchSelfClock clock;
    bool ok = qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), target, nullptr) == 0;
    const double t = clock.elapsed();
    std::uint32_t keys = 0;
    ok = ok && qelKeySetCount(qelKeyDBGetRootSet(target), &keys) == 0 && keys == std::uint32_t(n);
    release(target);
    release(db);
    return ok ? t : -1;
}

// gpg's import of the public ring into a new home; the home stays for the
// export when asked.
double timeGnuPGImport(const std::string &ring, std::string *keepHome)
{
    char tmpl[] = "/tmp/qelkeptgpgXXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return -1;
    const std::string home = tmpl;
    std::ofstream(home + "/gpg.conf") << "allow-non-selfsigned-uid\n";
    double wall = 0, cpu = 0;
    benchTimeCommand("gpg --homedir " + home + " --batch --quiet --import " + ring + " >/dev/null 2>&1", &wall,
                     &cpu, home);
    if (keepHome != nullptr && keepHome->empty()) {
        *keepHome = home;
        return cpu;
    }
    static_cast<void>(std::system(("gpgconf --homedir " + home + " --kill all >/dev/null 2>&1").c_str()));
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return cpu;
}

double timeGnuPGExport(const std::string &home)
{
    double wall = 0, cpu = 0;
    benchTimeCommand("gpg --homedir " + home + " --batch --export >/dev/null 2>&1", &wall, &cpu, home);
    return cpu;
}

std::vector<int> sizesFrom(const char *text)
{
    std::vector<int> out;
    if (text != nullptr) {
        std::string s = text;
        for (std::size_t at = 0; at <= s.size();) {
            const std::size_t comma = std::min(s.find(',', at), s.size());
            if (const int v = std::atoi(s.substr(at, comma - at).c_str()); v > 0)
                out.push_back(v);
            at = comma + 1;
        }
    }
    return out.empty() ? std::vector<int>{5000, 10000, 20000} : out;
}

double exponent(double small, double large, int nSmall, int nLarge)
{
    return small > 0 && large > 0 && nLarge > nSmall ? std::log(large / small) / std::log(double(nLarge) / nSmall)
                                                      : 0;
}

struct Row {
    int n;
    double ours[3];
    double gpg[3];
};

} // namespace

int main()
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    const std::vector<int> sizes = sizesFrom(std::getenv("QEL_KEPT_SIZES"));
    const char *runsText = std::getenv("QEL_KEPT_RUNS");
    const int runs = runsText != nullptr && std::atoi(runsText) > 0 ? std::atoi(runsText) : 3;
    const char *noGnuPG = std::getenv("QEL_KEPT_NO_GPG");
    const bool withGnuPG = (noGnuPG == nullptr || std::string(noGnuPG) != "1") && benchHaveGnuPG();
    char tmpl[] = "/tmp/qelkeptpairXXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl;
    std::vector<Row> rows;
    int status = 0;
    for (int n : sizes) {
        const Pair pair = makePair(n);
        if (!writeFile(dir + "/pubring.pkr", pair.publicRing) || !writeFile(dir + "/secring.skr", pair.secretRing))
            return 1;
        Row row{n, {1e30, 1e30, 1e30}, {1e30, 1e30, 0}};
        std::string home;
        for (int r = 0; r < runs; ++r) {
            benchKeepBest(row.ours[0], timeOpen(dir, n));
            benchKeepBest(row.ours[1], timeExport(dir, pair.publicRing.size()));
            benchKeepBest(row.ours[2], timeCopy(dir, n));
            if (withGnuPG) {
                benchKeepBest(row.gpg[0], timeGnuPGImport(dir + "/pubring.pkr", &home));
                benchKeepBest(row.gpg[1], timeGnuPGExport(home));
            }
        }
        if (!home.empty()) {
            static_cast<void>(std::system(("gpgconf --homedir " + home + " --kill all >/dev/null 2>&1").c_str()));
            std::error_code ec;
            std::filesystem::remove_all(home, ec);
        }
        for (double t : row.ours)
            status |= t < 0;
        std::printf("%d kept pairs: open %.3f s, export %.3f s, copy %.3f s", n, row.ours[0], row.ours[1],
                    row.ours[2]);
        if (withGnuPG)
            std::printf(" (gpg import %.3f s, export %.3f s)", row.gpg[0], row.gpg[1]);
        std::printf("\n");
        std::fflush(stdout);
        rows.push_back(row);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    static const char *const kPaths[] = {"open", "export", "copy"};
    for (int p = 0; p < 3; ++p) {
        std::printf("%-7s", kPaths[p]);
        for (const Row &row : rows) {
            std::printf(" | %d: %.3f s", row.n, row.ours[p]);
            if (withGnuPG && row.gpg[p] > 0)
                std::printf(" (%.3gx gpg)", row.gpg[p] > 0 ? row.ours[p] / row.gpg[p] : 0.0);
        }
        if (rows.size() > 1) {
            const Row &a = rows.front(), &b = rows.back();
            std::printf(" | growth exponent %d -> %d: %.2f", a.n, b.n, exponent(a.ours[p], b.ours[p], a.n, b.n));
            if (withGnuPG && a.gpg[p] > 0)
                std::printf(" (gpg %.2f)", exponent(a.gpg[p], b.gpg[p], a.n, b.n));
        }
        std::printf("\n");
    }
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return status;
}
