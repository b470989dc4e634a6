// Flooded keys: one RSA-2048 key F carrying N certifications on its one user
// ID, or N user IDs each with its self-certification (N = 5,000, 20,000,
// 50,000), in a ring beside ten certifier keys, all with real signatures
// (bench/make_flooded_ring.py, run once per ring, makes them in the working
// directory as flooded_KIND_N.gpg with the owner trust and a message signed
// by F beside). Four jobs through the public calls, each beside gpg's in the
// same run:
//  - import: qelImportKeys from the ring file, against `gpg --import` into an
//    empty home (gpg keeps a key ring file of the old format throughout: its
//    default key box would keep F with its self-signatures only);
//  - open: the ring file read, opened (qelKeyDBOpenFromBuffer) and F found by
//    its key ID, against `gpg --list-keys F` in a home holding the ring;
//  - verify: the ring opened as above and a one-pass message signed by F
//    checked with qelDecode against it (one good signature asserted), against
//    `gpg --verify`;
//  - trust check: the ring opened, the owner trust set (C0 axiomatic, the
//    other certifiers complete introducers), every signature checked again
//    (qelKeySigCheckKeySet with recheck) and the trust propagated, against
//    `gpg --no-sig-cache --check-trustdb` over the same owner trust (its
//    trust database rebuilt before each run, not timed).
// Processor time (ours: this process around the calls; gpg: its process and
// its agent's time where one runs), best of QEL_FLOODED_RUNS runs (3); run
// it under `taskset -c N` for one core. Printed per column: the times, our
// time over gpg's, and the growth exponent from the smallest N to the
// largest (log of the time ratio over log of the size ratio).
//
// QEL_FLOODED_SIZES ("5000,20000,50000"), QEL_FLOODED_KINDS ("certs,uids")
// and QEL_FLOODED_COLUMNS ("import,open,verify,trust") choose what is
// measured; QEL_FLOODED_NO_GPG=1 runs ours alone (for a profiler). Not run in CI: making the 50,000 signatures takes minutes.
#include "bench_peer.h"
#include "gpg_timing.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContextInternal.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelFIPS.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyID.h"
#include "qelKeyObj.h"
#include "qelKeyObjInternal.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelSDK.h"
#include "qelTrustProp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
QELContext *g_context = nullptr;
constexpr int kKeys = 11; // F and ten certifiers

const char *const kColumns[] = {"import", "open", "verify", "trust check"};
constexpr int kColumnCount = 4;

struct Ring {
    std::string kind;
    int n = 0;
    std::string path;
    QELKeyID flooded{};
    std::string floodedText; // "0x" and 16 hex digits, for gpg
    double ours[kColumnCount] = {};
    double gpg[kColumnCount] = {};
};

std::vector<int> listOfInts(const char *text, std::vector<int> fallback)
{
    if (text == nullptr)
        return fallback;
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(std::atoi(item.c_str()));
    return out;
}

std::vector<std::string> listOfWords(const char *text, std::vector<std::string> fallback)
{
    if (text == nullptr)
        return fallback;
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

// The whole file in one read, as a program loading a ring would.
Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamsize size = in ? std::streamsize(in.tellg()) : 0;
    Bytes bytes(std::size_t(size > 0 ? size : 0));
    in.seekg(0);
    if (size <= 0 || !in.read(reinterpret_cast<char *>(bytes.data()), size))
        bytes.clear();
    return bytes;
}

bool ensureRing(Ring &ring)
{
    ring.path = "flooded_" + ring.kind + "_" + std::to_string(ring.n) + ".gpg";
    // The ring and the files beside it are made together.
    if (!std::filesystem::exists(ring.path + ".msg") || !std::filesystem::exists(ring.path + ".ownertrust"))
        std::filesystem::remove(ring.path);
    if (!std::filesystem::exists(ring.path)) {
        std::printf("making %s (once; minutes for the largest)...\n", ring.path.c_str());
        std::fflush(stdout);
        const std::string command = std::string("python3 '") + QEL_BENCH_DIR + "/make_flooded_ring.py' " + ring.path +
                                    " " + ring.kind + " " + std::to_string(ring.n);
        if (std::system(command.c_str()) != 0)
            return false;
    }
    const Bytes bytes = readFile(ring.path);
    QELKeyDB *db = nullptr;
    if (bytes.empty() || qelKeyDBOpenFromBuffer(g_context, bytes.data(), bytes.size(), &db) != 0)
        return false;
    const bool ok = db->firstKey != nullptr && qelKeyIDFromKey(db->firstKey, &ring.flooded) == 0;
    char text[QELKeyIDTextSize] = {};
    const bool formatted = ok && qelKeyIDFormat(ring.flooded, QELKeyIDFormat_Full, text) == 0;
    ring.floodedText = text;
    static_cast<void>(qelKeyDBRelease(db));
    return formatted;
}

// ---- ours ---------------------------------------------------------------------------

// The ring file read and opened, F found; null on failure.
QELKeyDB *openRing(const Ring &ring)
{
    const Bytes bytes = readFile(ring.path);
    QELKeyDB *db = nullptr;
    if (bytes.empty() || qelKeyDBOpenFromBuffer(g_context, bytes.data(), bytes.size(), &db) != 0)
        return nullptr;
    QELKeyObject *key = nullptr;
    if (qelKeyDBFindKey(db, &ring.flooded, &key) != 0 || key == nullptr) {
        static_cast<void>(qelKeyDBRelease(db));
        return nullptr;
    }
    return db;
}

bool oursImport(const Ring &ring)
{
    QELFileSpec *spec = nullptr;
    if (qelFileSpecNewFromPath(qelContextGetMemoryMgr(g_context), ring.path.c_str(), &spec) != 0)
        return false;
    QELKeyDB *db = nullptr;
    const QELStatus s = qelImportKeys(g_context, &db, qelOptionInputFile(g_context, spec), qelOptionLastOption(g_context));
    int keys = 0;
    for (QELKeyObject *k = db != nullptr ? db->firstKey : nullptr; k != nullptr; k = k->next)
        keys += qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key;
    if (db != nullptr)
        static_cast<void>(qelKeyDBRelease(db));
    static_cast<void>(qelFileSpecFree(spec));
    return s == 0 && keys == kKeys;
}

bool oursOpen(const Ring &ring)
{
    QELKeyDB *db = openRing(ring);
    if (db != nullptr)
        static_cast<void>(qelKeyDBRelease(db));
    return db != nullptr;
}

std::int32_t onEvent(QELContext *, QELEvent *event, void *user)
{
    if (event->kind == QELEvent_Signature && event->data.signature.key != nullptr &&
        event->data.signature.checked && event->data.signature.verified)
        ++*static_cast<int *>(user);
    return 0;
}

bool oursVerify(const Ring &ring)
{
    QELKeyDB *db = openRing(ring);
    if (db == nullptr)
        return false;
    QELFileSpec *input = nullptr;
    int good = 0;
    QELStatus s = qelNewFileSpecFromFullPath(g_context, (ring.path + ".msg").c_str(), &input);
    if (s == 0)
        s = qelDecode(g_context, qelOptionInputFile(g_context, input), qelOptionTargetKeyDB(g_context, db),
                      qelOptionEventHandler(g_context, onEvent, &good), qelOptionDiscardOutput(g_context, 1),
                      qelOptionLastOption(g_context));
    if (input != nullptr)
        static_cast<void>(qelFreeFileSpec(input));
    static_cast<void>(qelKeyDBRelease(db));
    return s == 0 && good == 1;
}

// The owner trust GnuPG is given: the first certifier axiomatic (its secret
// part taken as present), the others complete introducers.
void setOwnerTrust(QELKeyDB *db)
{
    int index = 0;
    for (QELKeyObject *k = db->firstKey; k; k = k->next, ++index) {
        if (index == 0)
            continue; // F
        QELKeyInfo *ki = qelKeyObjKeyInfo(k);
        if (index == 1) {
            ki->infoFlags |= QELKeyInfo_SecretInRing;
            ki->trust = 0x87;
        }
        for (QELKeyObject *u = k->firstChild; u; u = u->next)
            if (qelKeyObjType(u) == QELObjectType_UserID)
                qelKeyObjUserIDInfo(u)->ownerTrust = index == 1 ? 255 : 120;
    }
}

bool oursTrust(const Ring &ring)
{
    QELKeyDB *db = openRing(ring);
    if (db == nullptr)
        return false;
    setOwnerTrust(db);
    QELKeySet *root = qelKeyDBGetRootSet(db);
    bool ok = qelKeySigCheckKeySet(root, nullptr, 1, nullptr, nullptr) == 0 &&
              qelKeySetPropagateTrust(root, nullptr) == 0;
    // C0 certified F's first user ID: it is fully valid.
    QELKeyObject *uid = db->firstKey->firstChild;
    while (uid != nullptr && qelKeyObjType(uid) != QELObjectType_UserID)
        uid = uid->next;
    ok = ok && uid != nullptr && (qelKeyObjUserIDInfo(uid)->nameTrust & QELNameTrust_Mask) == 3;
    static_cast<void>(qelKeyDBRelease(db));
    return ok;
}

// ---- gpg ------------------------------------------------------------------------------

// A temporary GnuPG home whose keys go to a key ring file of the old format
// (an empty pubring.gpg, there before gpg first runs): its default key box
// refuses a key block of more than a few megabytes, which F is, and keeps F
// with its self-signatures only.
class FloodHome {
public:
    FloodHome()
    {
        char dir[] = "/tmp/qelfloodXXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return;
        path_ = dir;
        FILE *ring = std::fopen((path_ + "/pubring.gpg").c_str(), "w");
        FILE *conf = std::fopen((path_ + "/gpg.conf").c_str(), "w");
        if (conf != nullptr)
            std::fputs("trust-model pgp\nmarginals-needed 2\ncompletes-needed 1\nmax-cert-depth 4\n", conf);
        ok_ = ring != nullptr && conf != nullptr;
        if (ring != nullptr)
            std::fclose(ring);
        if (conf != nullptr)
            std::fclose(conf);
    }
    ~FloodHome()
    {
        if (path_.empty())
            return;
        static_cast<void>(std::system(("gpgconf --homedir " + path_ + " --kill all >/dev/null 2>&1").c_str()));
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    FloodHome(const FloodHome &) = delete;
    FloodHome &operator=(const FloodHome &) = delete;
    bool ready() const { return ok_; }
    const std::string &path() const { return path_; }
    std::string gpg() const { return "gpg --homedir " + path_ + " --batch"; }
    std::string importCommand(const Ring &ring) const
    {
        return gpg() + " --quiet --import " + std::filesystem::absolute(ring.path).string() + " >/dev/null 2>&1";
    }

private:
    std::string path_;
    bool ok_ = false;
};

double gpgImport(const Ring &ring)
{
    const FloodHome home;
    if (!home.ready())
        return -1;
    const BenchPeerClock clock(home.path());
    const bool ok = std::system(home.importCommand(ring).c_str()) == 0;
    const double seconds = clock.elapsed();
    return ok ? seconds : -1;
}

double gpgTimed(const FloodHome &home, const std::string &args, const std::string &before = "")
{
    if (!before.empty() && std::system(before.c_str()) != 0)
        return -1;
    const BenchPeerClock clock(home.path());
    const bool ok = std::system((home.gpg() + " " + args + " >/dev/null 2>&1").c_str()) == 0;
    const double seconds = clock.elapsed();
    return ok ? seconds : -1;
}

// ---- the table --------------------------------------------------------------------------

double best(int runs, const std::function<double()> &once)
{
    double kept = 0;
    for (int i = 0; i < runs; ++i) {
        const double t = once();
        if (t < 0)
            return -1;
        benchKeepBest(kept, t);
    }
    return kept;
}

double oursBest(int runs, bool (*job)(const Ring &), const Ring &ring)
{
    return best(runs, [&] {
        const double start = benchProcessSeconds();
        const bool ok = job(ring);
        const double t = benchProcessSeconds() - start;
        return ok ? t : -1;
    });
}

// QEL_FLOODED_COLUMNS ("import,open,verify,trust"): the columns measured.
bool wanted(int column)
{
    static const std::vector<std::string> names =
        listOfWords(std::getenv("QEL_FLOODED_COLUMNS"), {"import", "open", "verify", "trust"});
    const char *const keys[kColumnCount] = {"import", "open", "verify", "trust"};
    for (const std::string &n : names)
        if (n == keys[column])
            return true;
    return false;
}

void measure(Ring &ring, int runs, bool withGnuPG)
{
    bool (*const ours[kColumnCount])(const Ring &) = {oursImport, oursOpen, oursVerify, oursTrust};
    for (int c = 0; c < kColumnCount; ++c)
        ring.ours[c] = wanted(c) ? oursBest(runs, ours[c], ring) : 0;
    if (!withGnuPG)
        return;
    const FloodHome home;
    if (!home.ready() || std::system(home.importCommand(ring).c_str()) != 0) {
        for (double &g : ring.gpg)
            g = -1;
        return;
    }
    const std::string ring_ = std::filesystem::absolute(ring.path).string();
    if (wanted(0))
        ring.gpg[0] = best(runs, [&] { return gpgImport(ring); });
    if (wanted(1))
        ring.gpg[1] = best(runs, [&] {
            return gpgTimed(home, "--no-auto-check-trustdb --list-keys " + ring.floodedText);
        });
    if (wanted(2))
        ring.gpg[2] = best(runs, [&] { return gpgTimed(home, "--no-auto-check-trustdb --verify " + ring_ + ".msg"); });
    const std::string reset = "rm -f " + home.path() + "/trustdb.gpg && " + home.gpg() + " --import-ownertrust " +
                              ring_ + ".ownertrust >/dev/null 2>&1";
    if (wanted(3))
        ring.gpg[3] = best(runs, [&] { return gpgTimed(home, "--no-sig-cache --check-trustdb", reset); });
}

void printLoad(const char *when)
{
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

double exponent(double small, double large, int nSmall, int nLarge)
{
    if (small <= 0 || large <= 0 || nSmall <= 0 || nLarge <= nSmall)
        return NAN;
    return std::log(large / small) / std::log(double(nLarge) / double(nSmall));
}

void printKind(const std::vector<Ring> &rings, const std::string &kind, bool withGnuPG)
{
    std::vector<const Ring *> of;
    for (const Ring &r : rings)
        if (r.kind == kind)
            of.push_back(&r);
    if (of.empty())
        return;
    std::printf("\nF with N %s (processor seconds, best run; ours / gpg = ratio)\n",
                kind == "certs" ? "certifications on one user ID" : "user IDs");
    std::printf("%8s", "N");
    for (const char *column : kColumns)
        std::printf(" | %-28s", column);
    std::printf("\n");
    for (const Ring *r : of) {
        std::printf("%8d", r->n);
        for (int c = 0; c < kColumnCount; ++c) {
            char cell[64];
            if (r->ours[c] < 0)
                std::snprintf(cell, sizeof cell, "FAILED");
            else if (!withGnuPG || r->gpg[c] <= 0)
                std::snprintf(cell, sizeof cell, "%.3f", r->ours[c]);
            else
                std::snprintf(cell, sizeof cell, "%.3f / %.3f = %.2fx", r->ours[c], r->gpg[c], r->ours[c] / r->gpg[c]);
            std::printf(" | %-28s", cell);
        }
        std::printf("\n");
    }
    if (of.size() < 2)
        return;
    const Ring &a = *of.front(), &b = *of.back();
    std::printf("growth exponent %d -> %d", a.n, b.n);
    for (int c = 0; c < kColumnCount; ++c) {
        char cell[64];
        const double ours = exponent(a.ours[c], b.ours[c], a.n, b.n);
        if (withGnuPG)
            std::snprintf(cell, sizeof cell, "%.2f (gpg %.2f)", ours, exponent(a.gpg[c], b.gpg[c], a.n, b.n));
        else
            std::snprintf(cell, sizeof cell, "%.2f", ours);
        std::printf(" | %-28s", cell);
    }
    std::printf("\n");
}

} // namespace

int main()
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    const std::vector<int> sizes = listOfInts(std::getenv("QEL_FLOODED_SIZES"), {5000, 20000, 50000});
    const std::vector<std::string> kinds = listOfWords(std::getenv("QEL_FLOODED_KINDS"), {"certs", "uids"});
    const char *runsText = std::getenv("QEL_FLOODED_RUNS");
    const int runs = runsText != nullptr && std::atoi(runsText) > 0 ? std::atoi(runsText) : 3;
    const char *noGnuPG = std::getenv("QEL_FLOODED_NO_GPG");
    const bool withGnuPG = (noGnuPG == nullptr || std::string(noGnuPG) != "1") && benchHaveGnuPG();
    printLoad("at the start");
    std::vector<Ring> rings;
    int status = 0;
    for (const std::string &kind : kinds)
        for (int n : sizes) {
            Ring ring;
            ring.kind = kind;
            ring.n = n;
            if (!ensureRing(ring)) {
                std::printf("cannot make or open %s (python3 with cryptography missing?)\n", ring.path.c_str());
                status = 1;
                continue;
            }
            measure(ring, runs, withGnuPG);
            std::printf("%s %d:", kind.c_str(), n);
            for (int c = 0; c < kColumnCount; ++c)
                std::printf(" %s %.3f s%s", kColumns[c], ring.ours[c],
                            withGnuPG ? (" (gpg " + std::to_string(ring.gpg[c]) + " s)").c_str() : "");
            std::printf("\n");
            std::fflush(stdout);
            for (double t : ring.ours)
                status |= t < 0;
            rings.push_back(std::move(ring));
        }
    for (const std::string &kind : kinds)
        printKind(rings, kind, withGnuPG);
    printLoad("at the end");
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return status;
}
