// Flooded keys: one RSA-2048 key F carrying N certifications on its one user
// ID, N user IDs each with its self-certification, N key revocations by
// keys it never designated (which leave it good), N subkeys each with its
// binding, N subkeys each bound and revoked by F, N key revocations by its
// designated revokers, or N certifications by one certifier beside N / 10
// keys that share its key ID (whose written ring names the certifier after
// each one's state: its read settles them all) (N = 5,000, 20,000, 50,000),
// in a ring beside ten certifier keys, all with real signatures
// (bench/make_flooded_ring.py, run once per ring, makes them in the working
// directory as flooded_KIND_N.gpg with the owner trust and a message signed
// by F beside). Every path a key takes through the public calls, each beside
// gpg's in the same run where gpg does the same:
//  - import: qelImportKeys from the ring file, against `gpg --import` into an
//    empty home (gpg keeps a key ring file of the old format throughout: its
//    default key box would keep F with its self-signatures only);
//  - import into 1,000: the same import added (qelKeyDBAddKeySet) to a
//    database of 1,000 other keys (bench/make_keydb_ring.py), against
//    `gpg --import` into a home whose ring holds them;
//  - merge: the same import added to a database holding an older copy of the
//    ring (F with the first half of its packets), against `gpg --import`
//    over that copy;
//  - copy: the ring's keys added from one database into an empty one (gpg
//    has no such step);
//  - reimport: the import added to a database opened from the ring itself
//    after F was removed from it (qelKeyObjRemove, not timed), as a
//    long-lived process refreshes a key: every packet of F comes back to a
//    deleted node; against `gpg --import` into a home holding the ring after
//    `gpg --delete-keys F` (not timed);
//  - open, verify, encrypt, trust check: the ring read (qelKeyDBOpenFromBuffer,
//    which ignores trust packets) and F found; a one-pass message signed by F
//    checked with qelDecode against it; a short text encrypted to F
//    (qelEncode), its part chosen among all of F's subkeys; the owner trust set (C0 axiomatic,
//    the other certifiers complete introducers), every signature checked
//    again (qelKeySigCheckKeySet with recheck) and the trust propagated;
//    against `gpg --list-keys F`, `gpg --verify`, `gpg --encrypt -r F` and
//    `gpg --no-sig-cache --check-trustdb` over the same owner trust (its
//    trust database rebuilt before each run, not timed);
//  - written open, verify, export, sig check, trust: the same on the ring the
//    SDK wrote after checking it (a commit, made once, not timed, with the
//    trust packets that say which signatures are good), opened as a ring
//    file (qelKeyDBOpenFiles) so that its trust packets are read; export is
//    qelExportKeys of every key, against `gpg --export`; sig check is
//    qelKeySigCheckKeySet with recheck alone, against
//    `gpg --no-sig-cache --check-sigs F`.
// Processor time (ours: this process around the calls, the setup of a
// database to add to left out; gpg: its process and its agent's time where
// one runs), best of QEL_FLOODED_RUNS runs (3); run it under `taskset -c N`
// for one core. Printed per path: the times, our time over gpg's, and the
// growth exponent from the smallest N to the largest (log of the time ratio
// over log of the size ratio).
//
// QEL_FLOODED_SIZES ("5000,20000,50000"), QEL_FLOODED_KINDS
// ("certs,uids,revs,subkeys,subrevs,desigrevs,lookalikes")
// and QEL_FLOODED_PATHS (all: "import,import1000,merge,copy,open,verify,encrypt,
// trust,wopen,wverify,wexport,wsigcheck,wtrust") choose what is measured;
// QEL_FLOODED_NO_GPG=1 runs ours alone (for a profiler). Not run in CI:
// making the 50,000 signatures takes minutes.
#include "bench_peer.h"
#include "gpg_timing.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContextInternal.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelEvent.h"
#include "qelFIPS.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelKeyID.h"
#include "qelKeyMan.h"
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
constexpr int kOthers = 1000; // the keys of the ring F is imported into

// The paths measured, by the names QEL_FLOODED_PATHS takes.
enum Path {
    Import, Import1000, Merge, Copy, Reimport, Open, Verify, Encrypt, Trust, WOpen, WVerify, WExport, WSigCheck,
    WTrust, kPaths
};
const char *const kPathNames[kPaths] = {"import",  "import1000", "merge",     "copy",  "reimport",
                                         "open",    "verify",     "encrypt",   "trust", "wopen",
                                         "wverify", "wexport",    "wsigcheck", "wtrust"};
const char *const kPathTitles[kPaths] = {"import",          "import into 1,000",  "merge over older",
                                         "copy",            "removed, again",     "open",
                                         "verify",          "encrypt to it",      "trust check",
                                         "written: open",   "written: verify",    "written: export",
                                         "written: sig check", "written: trust"};

struct Ring {
    std::string kind;
    int n = 0;
    std::string path;    // as gpg made it: no trust packets
    std::string older;   // F with the first half of its packets, and the certifiers
    std::string written; // as the SDK wrote it after checking it
    QELKeyID flooded{};
    std::string floodedText; // "0x" and 16 hex digits, for gpg
    double ours[kPaths] = {};
    double gpg[kPaths] = {};
};

std::string g_othersPath; // the ring of 1,000 keys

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

bool writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// The length of the packet at `at` (header and body), 0 when it does not
// hold together. The rings here have no partial lengths.
std::size_t packetLength(const Bytes &ring, std::size_t at)
{
    if (at >= ring.size() || (ring[at] & 0x80) == 0)
        return 0;
    const std::uint8_t first = ring[at];
    std::size_t header = 0, body = 0;
    if (first & 0x40) {
        if (at + 1 >= ring.size())
            return 0;
        const std::uint8_t o = ring[at + 1];
        if (o < 192) {
            header = 2, body = o;
        } else if (o < 224 && at + 2 < ring.size()) {
            header = 3, body = (std::size_t(o - 192) << 8) + ring[at + 2] + 192;
        } else if (o == 255 && at + 5 < ring.size()) {
            header = 6;
            for (int k = 2; k < 6; ++k)
                body = (body << 8) | ring[at + std::size_t(k)];
        } else {
            return 0;
        }
    } else {
        const int octets = (first & 3) == 0 ? 1 : (first & 3) == 1 ? 2 : 4;
        if ((first & 3) == 3 || at + std::size_t(octets) >= ring.size())
            return 0;
        header = 1 + std::size_t(octets);
        for (int k = 1; k <= octets; ++k)
            body = (body << 8) | ring[at + std::size_t(k)];
    }
    return at + header + body <= ring.size() ? header + body : 0;
}

bool isKeyPacket(std::uint8_t first)
{
    const int tag = (first & 0x40) ? (first & 0x3F) : ((first >> 2) & 0x0F);
    return tag == 6 || tag == 5;
}

// The older copy: F's block (the first) cut after half of its packets, the
// other blocks whole.
bool makeOlder(const std::string &from, const std::string &to)
{
    const Bytes ring = readFile(from);
    std::vector<std::size_t> starts;
    std::size_t secondKey = 0;
    for (std::size_t at = 0; at < ring.size();) {
        const std::size_t n = packetLength(ring, at);
        if (n == 0)
            return false;
        if (at != 0 && secondKey == 0 && isKeyPacket(ring[at]))
            secondKey = at;
        if (secondKey == 0)
            starts.push_back(at);
        at += n;
    }
    if (secondKey == 0 || starts.size() < 4)
        return false;
    Bytes older(ring.begin(), ring.begin() + std::ptrdiff_t(starts[starts.size() / 2]));
    older.insert(older.end(), ring.begin() + std::ptrdiff_t(secondKey), ring.end());
    return writeFile(to, older);
}

QELKeyDB *openBuffer(const std::string &path)
{
    const Bytes bytes = readFile(path);
    QELKeyDB *db = nullptr;
    if (bytes.empty() || qelKeyDBOpenFromBuffer(g_context, bytes.data(), bytes.size(), &db) != 0)
        return nullptr;
    return db;
}

// A ring file's database (trust packets read), or null; writable ones are
// made when missing.
QELKeyDB *openFile(const std::string &path, std::uint32_t flags)
{
    QELFileSpec *spec = nullptr;
    if (qelNewFileSpecFromFullPath(g_context, std::filesystem::absolute(path).c_str(), &spec) != 0)
        return nullptr;
    QELKeyDB *db = nullptr;
    const QELStatus s = qelKeyDBOpenFiles(g_context, flags, spec, nullptr, &db);
    static_cast<void>(qelFreeFileSpec(spec));
    return s == 0 ? db : nullptr;
}

void release(QELKeyDB *db)
{
    static_cast<void>(qelKeyDBRelease(db));
    static_cast<void>(qelKeyDBCloseUnreferenced(g_context));
}

// The ring as the SDK writes it after checking it: every key added to a new
// ring file and committed (which checks every signature first).
bool makeWritten(const Ring &ring)
{
    std::filesystem::remove(ring.written);
    QELKeyDB *source = openBuffer(ring.path);
    QELKeyDB *target = source != nullptr ? openFile(ring.written, QELKeyDBOpen_Writable | QELKeyDBOpen_Create) : nullptr;
    bool ok = target != nullptr && qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), target, nullptr) == 0 &&
              qelKeyDBCommit(target) == 0;
    if (target != nullptr)
        ok = qelKeyDBRelease(target) == 0 && ok;
    if (source != nullptr)
        release(source);
    static_cast<void>(qelKeyDBCloseUnreferenced(g_context));
    return ok;
}

bool ensureRing(Ring &ring)
{
    ring.path = "flooded_" + ring.kind + "_" + std::to_string(ring.n) + ".gpg";
    ring.older = ring.path + ".older";
    ring.written = ring.path + ".sdk";
    // The ring and the files beside it are made together.
    if (!std::filesystem::exists(ring.path + ".msg") || !std::filesystem::exists(ring.path + ".ownertrust"))
        std::filesystem::remove(ring.path);
    if (!std::filesystem::exists(ring.path)) {
        std::filesystem::remove(ring.written);
        std::printf("making %s (once; minutes for the largest)...\n", ring.path.c_str());
        std::fflush(stdout);
        const std::string command = std::string("python3 '") + QEL_BENCH_DIR + "/make_flooded_ring.py' " + ring.path +
                                    " " + ring.kind + " " + std::to_string(ring.n);
        if (std::system(command.c_str()) != 0)
            return false;
    }
    QELKeyDB *db = openBuffer(ring.path);
    if (db == nullptr)
        return false;
    const bool ok = db->firstKey != nullptr && qelKeyIDFromKey(db->firstKey, &ring.flooded) == 0;
    char text[QELKeyIDTextSize] = {};
    const bool formatted = ok && qelKeyIDFormat(ring.flooded, QELKeyIDFormat_Full, text) == 0;
    ring.floodedText = text;
    release(db);
    if (!formatted || !makeOlder(ring.path, ring.older))
        return false;
    // Made anew each run: the writer under test is this build's.
    return makeWritten(ring);
}

bool ensureOthers()
{
    g_othersPath = "flooded_others_" + std::to_string(kOthers) + ".gpg";
    if (std::filesystem::exists(g_othersPath))
        return true;
    const std::string command = std::string("python3 '") + QEL_BENCH_DIR + "/make_keydb_ring.py' " + g_othersPath +
                                " " + std::to_string(kOthers);
    return std::system(command.c_str()) == 0 && std::filesystem::exists(g_othersPath);
}

// ---- ours ---------------------------------------------------------------------------
// Each job returns the processor seconds of its timed part, or -1 on failure.

class Clock {
public:
    Clock() : start_(benchProcessSeconds()) {}
    double elapsed(bool ok) const { return ok ? benchProcessSeconds() - start_ : -1; }

private:
    double start_;
};

bool hasFlooded(QELKeyDB *db, const Ring &ring)
{
    QELKeyObject *key = nullptr;
    return db != nullptr && qelKeyDBFindKey(db, &ring.flooded, &key) == 0 && key != nullptr;
}

int liveKeyCount(QELKeyDB *db)
{
    int keys = 0;
    for (QELKeyObject *k = db != nullptr ? db->firstKey : nullptr; k != nullptr; k = k->next)
        keys += qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key;
    return keys;
}

QELKeyDB *importRing(const Ring &ring)
{
    QELFileSpec *spec = nullptr;
    if (qelFileSpecNewFromPath(qelContextGetMemoryMgr(g_context), ring.path.c_str(), &spec) != 0)
        return nullptr;
    QELKeyDB *db = nullptr;
    const QELStatus s = qelImportKeys(g_context, &db, qelOptionInputFile(g_context, spec), qelOptionLastOption(g_context));
    static_cast<void>(qelFileSpecFree(spec));
    if (s != 0 && db != nullptr) {
        release(db);
        db = nullptr;
    }
    return db;
}

// The keys a ring holds: F, the certifiers and, for lookalikes, the N / 10
// keys that share C0's key ID.
int keysOf(const Ring &ring) { return kKeys + (ring.kind == "lookalikes" ? ring.n / 10 : 0); }

double oursImport(const Ring &ring)
{
    const Clock clock;
    QELKeyDB *db = importRing(ring);
    const bool ok = liveKeyCount(db) == keysOf(ring);
    if (db != nullptr)
        release(db);
    return clock.elapsed(ok);
}

// The import added to a database opened from `base` (not timed): `keys`
// live keys are expected in it after.
double oursImportInto(const Ring &ring, const std::string &base, int keys)
{
    QELKeyDB *target = openBuffer(base);
    if (target == nullptr)
        return -1;
    const Clock clock;
    QELKeyDB *db = importRing(ring);
    QELKeySet *added = nullptr;
    bool ok = db != nullptr && qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), target, &added) == 0 && added != nullptr;
    if (added != nullptr)
        static_cast<void>(qelKeySetRelease(added));
    if (db != nullptr)
        release(db);
    const double t = clock.elapsed(ok && liveKeyCount(target) == keys && hasFlooded(target, ring));
    release(target);
    return t;
}

double oursImport1000(const Ring &ring) { return oursImportInto(ring, g_othersPath, kOthers + keysOf(ring)); }
double oursMerge(const Ring &ring) { return oursImportInto(ring, ring.older, keysOf(ring)); }

double oursReimport(const Ring &ring)
{
    QELKeyDB *target = openBuffer(ring.path);
    QELKeyObject *flooded = nullptr;
    const bool removed = target != nullptr && qelKeyDBFindKey(target, &ring.flooded, &flooded) == 0 &&
                         qelKeyObjRemove(flooded) == 0 && liveKeyCount(target) == keysOf(ring) - 1;
    if (!removed) {
        if (target != nullptr)
            release(target);
        return -1;
    }
    const Clock clock;
    QELKeyDB *db = importRing(ring);
    const bool ok = db != nullptr && qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), target, nullptr) == 0;
    if (db != nullptr)
        release(db);
    const double t = clock.elapsed(ok && liveKeyCount(target) == keysOf(ring) && hasFlooded(target, ring));
    release(target);
    return t;
}

double oursCopy(const Ring &ring)
{
    QELKeyDB *source = openBuffer(ring.path);
    QELKeyDB *target = nullptr;
    if (source == nullptr || qelKeyDBNewInMemory(g_context, &target) != 0) {
        if (source != nullptr)
            release(source);
        return -1;
    }
    const Clock clock;
    const bool ok = qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), target, nullptr) == 0;
    const double t = clock.elapsed(ok && liveKeyCount(target) == keysOf(ring));
    release(target);
    release(source);
    return t;
}

// The ring opened (from the file as gpg made it, or as the SDK wrote it) and
// F found; null on failure.
QELKeyDB *openRing(const Ring &ring, bool written)
{
    QELKeyDB *db = written ? openFile(ring.written, QELKeyDBOpen_ReadOnly) : openBuffer(ring.path);
    if (db != nullptr && !hasFlooded(db, ring)) {
        release(db);
        return nullptr;
    }
    return db;
}

double openJob(const Ring &ring, bool written)
{
    const Clock clock;
    QELKeyDB *db = openRing(ring, written);
    if (db != nullptr)
        release(db);
    return clock.elapsed(db != nullptr);
}

std::int32_t onEvent(QELContext *, QELEvent *event, void *user)
{
    if (event->kind == QELEvent_Signature && event->data.signature.key != nullptr &&
        event->data.signature.checked && event->data.signature.verified)
        ++*static_cast<int *>(user);
    return 0;
}

double verifyJob(const Ring &ring, bool written)
{
    const Clock clock;
    QELKeyDB *db = openRing(ring, written);
    if (db == nullptr)
        return -1;
    QELFileSpec *input = nullptr;
    int good = 0;
    QELStatus s = qelNewFileSpecFromFullPath(g_context, (ring.path + ".msg").c_str(), &input);
    if (s == 0)
        s = qelDecode(g_context, qelOptionInputFile(g_context, input), qelOptionTargetKeyDB(g_context, db),
                      qelOptionEventHandler(g_context, onEvent, &good), qelOptionDiscardOutput(g_context, 1),
                      qelOptionLastOption(g_context));
    if (input != nullptr)
        static_cast<void>(qelFreeFileSpec(input));
    release(db);
    return clock.elapsed(s == 0 && good == 1);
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

double trustJob(const Ring &ring, bool written)
{
    const Clock clock;
    QELKeyDB *db = openRing(ring, written);
    if (db == nullptr)
        return -1;
    setOwnerTrust(db);
    QELKeySet *root = qelKeyDBGetRootSet(db);
    bool ok = qelKeySigCheckKeySet(root, nullptr, 1, nullptr, nullptr) == 0 &&
              qelKeySetPropagateTrust(root, nullptr) == 0;
    // C0 certified F's first user ID: it is fully valid, unless F's
    // designated revokers revoked it.
    QELKeyObject *uid = db->firstKey->firstChild;
    while (uid != nullptr && qelKeyObjType(uid) != QELObjectType_UserID)
        uid = uid->next;
    if (ring.kind == "desigrevs")
        ok = ok && (qelKeyObjKeyInfo(db->firstKey)->trust & QELKeyTrust_Revoked) != 0;
    else
        ok = ok && uid != nullptr && (qelKeyObjUserIDInfo(uid)->nameTrust & QELNameTrust_Mask) == 3;
    release(db);
    return clock.elapsed(ok);
}

// A short text encrypted to F: the part it goes to is chosen among all its
// subkeys. F revoked by its designated revokers (desigrevs) is refused, as
// gpg refuses it; the time is that of the refusal.
double oursEncrypt(const Ring &ring)
{
    const Clock clock;
    QELKeyDB *db = openRing(ring, false);
    if (db == nullptr)
        return -1;
    static const char text[] = "A message encrypted to the flooded key.\n";
    void *out = nullptr;
    std::uint64_t size = 0;
    const QELStatus s =
        qelEncode(g_context, qelOptionInputBuffer(g_context, text, sizeof text - 1),
                  qelOptionEncryptToKey(g_context, db->firstKey),
                  qelOptionOutputAllocatedBuffer(g_context, &out, 1 << 20, &size), qelOptionLastOption(g_context));
    if (out != nullptr)
        static_cast<void>(qelMemFree(out));
    release(db);
    return clock.elapsed((s == 0) == (ring.kind != "desigrevs"));
}

double oursOpen(const Ring &ring) { return openJob(ring, false); }
double oursVerify(const Ring &ring) { return verifyJob(ring, false); }
double oursTrust(const Ring &ring) { return trustJob(ring, false); }
double oursWOpen(const Ring &ring) { return openJob(ring, true); }
double oursWVerify(const Ring &ring) { return verifyJob(ring, true); }
double oursWTrust(const Ring &ring) { return trustJob(ring, true); }

double oursWExport(const Ring &ring)
{
    const Clock clock;
    QELKeyDB *db = openRing(ring, true);
    if (db == nullptr)
        return -1;
    void *out = nullptr;
    std::uint64_t size = 0;
    const QELStatus s = qelExportKeys(g_context, qelOptionExportKeySet(g_context, qelKeyDBGetRootSet(db)),
                                      qelOptionArmorOutput(g_context, 0),
                                      qelOptionOutputAllocatedBuffer(g_context, &out, std::uint64_t(1) << 32, &size),
                                      qelOptionLastOption(g_context));
    // Certifications superseded by a newer one of their signer stay out: the
    // ring of N certifications by ten signers goes out with ten of them.
    const bool ok = s == 0 && out != nullptr && size > 1024;
    if (out != nullptr)
        static_cast<void>(qelMemFree(out));
    release(db);
    return clock.elapsed(ok);
}

double oursWSigCheck(const Ring &ring)
{
    const Clock clock;
    QELKeyDB *db = openRing(ring, true);
    if (db == nullptr)
        return -1;
    const bool ok = qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 1, nullptr, nullptr) == 0;
    release(db);
    return clock.elapsed(ok);
}

// ---- gpg ------------------------------------------------------------------------------

// A temporary GnuPG home whose keys go to a key ring file of the old format
// (a pubring.gpg there before gpg first runs, empty or holding the keys of
// `base`): its default key box refuses a key block of more than a few
// megabytes, which F is, and keeps F with its self-signatures only.
class FloodHome {
public:
    explicit FloodHome(const std::string &base = "")
    {
        char dir[] = "/tmp/qelfloodXXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return;
        path_ = dir;
        const bool ring = writeFile(path_ + "/pubring.gpg", base.empty() ? Bytes() : readFile(base));
        FILE *conf = std::fopen((path_ + "/gpg.conf").c_str(), "w");
        if (conf != nullptr)
            std::fputs("trust-model pgp\nmarginals-needed 2\ncompletes-needed 1\nmax-cert-depth 4\n", conf);
        ok_ = ring && conf != nullptr;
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

// gpg's import of the ring into a new home holding `base`'s keys.
double gpgImport(const Ring &ring, const std::string &base = "")
{
    const FloodHome home(base);
    if (!home.ready())
        return -1;
    const BenchPeerClock clock(home.path());
    const bool ok = std::system(home.importCommand(ring).c_str()) == 0;
    const double seconds = clock.elapsed();
    return ok ? seconds : -1;
}

// gpg's import of the ring into a home holding it, F deleted first (not timed).
double gpgReimport(const Ring &ring)
{
    const FloodHome home(ring.path);
    if (!home.ready() ||
        std::system((home.gpg() + " --yes --delete-keys " + ring.floodedText + " >/dev/null 2>&1").c_str()) != 0)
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

// QEL_FLOODED_PATHS (all by default): the paths measured.
bool wanted(int path)
{
    static const std::vector<std::string> names =
        listOfWords(std::getenv("QEL_FLOODED_PATHS"), std::vector<std::string>(kPathNames, kPathNames + kPaths));
    for (const std::string &n : names)
        if (n == kPathNames[path])
            return true;
    return false;
}

void measure(Ring &ring, int runs, bool withGnuPG)
{
    double (*const ours[kPaths])(const Ring &) = {oursImport,  oursImport1000, oursMerge,   oursCopy,
                                                  oursReimport, oursOpen,      oursVerify,  oursEncrypt,
                                                  oursTrust,   oursWOpen,      oursWVerify, oursWExport,
                                                  oursWSigCheck, oursWTrust};
    for (int p = 0; p < kPaths; ++p)
        ring.ours[p] = wanted(p) ? best(runs, [&] { return ours[p](ring); }) : 0;
    if (!withGnuPG)
        return;
    const FloodHome home;
    if (!home.ready() || std::system(home.importCommand(ring).c_str()) != 0) {
        for (double &g : ring.gpg)
            g = -1;
        return;
    }
    const std::string ring_ = std::filesystem::absolute(ring.path).string();
    const std::string f = " " + ring.floodedText;
    const std::string list = "--no-auto-check-trustdb --list-keys" + f;
    const std::string verify = "--no-auto-check-trustdb --verify " + ring_ + ".msg";
    const std::string reset = "rm -f " + home.path() + "/trustdb.gpg && " + home.gpg() + " --import-ownertrust " +
                              ring_ + ".ownertrust >/dev/null 2>&1";
    auto timed = [&](const std::string &args, const std::string &before = "") {
        return best(runs, [&] { return gpgTimed(home, args, before); });
    };
    // gpg's ring is the same for the written paths: it keeps no state of
    // its own check in it.
    const std::pair<int, std::function<double()>> jobs[] = {
        {Import, [&] { return best(runs, [&] { return gpgImport(ring); }); }},
        {Import1000, [&] { return best(runs, [&] { return gpgImport(ring, g_othersPath); }); }},
        {Merge, [&] { return best(runs, [&] { return gpgImport(ring, ring.older); }); }},
        {Reimport, [&] { return best(runs, [&] { return gpgReimport(ring); }); }},
        {Open, [&] { return timed(list); }},
        {Verify, [&] { return timed(verify); }},
        {Encrypt, [&] { return timed("--trust-model always --batch --yes -o /dev/null --encrypt -r" + f + " " + ring_ + ".msg"); }},
        {Trust, [&] { return timed("--no-sig-cache --check-trustdb", reset); }},
        {WOpen, [&] { return timed(list); }},
        {WVerify, [&] { return timed(verify); }},
        {WExport, [&] { return timed("--export" + f); }},
        {WSigCheck, [&] { return timed("--no-auto-check-trustdb --no-sig-cache --check-sigs" + f); }},
        {WTrust, [&] { return timed("--no-sig-cache --check-trustdb", reset); }},
    };
    for (const auto &[path, job] : jobs)
        if (wanted(path))
            ring.gpg[path] = job();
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

// One table per kind: a row per path, a column per N, then the exponents.
void printKind(const std::vector<Ring> &rings, const std::string &kind, bool withGnuPG)
{
    std::vector<const Ring *> of;
    for (const Ring &r : rings)
        if (r.kind == kind)
            of.push_back(&r);
    if (of.empty())
        return;
    const char *what = kind == "certs"       ? "certifications on one user ID"
                       : kind == "revs"      ? "key revocations by keys it never designated"
                       : kind == "subkeys"   ? "subkeys, each bound"
                       : kind == "subrevs"   ? "subkeys, each bound and revoked by its owner"
                       : kind == "desigrevs" ? "key revocations by its designated revokers"
                       : kind == "lookalikes" ? "certifications by C0, beside N / 10 keys of C0's key ID"
                                             : "user IDs";
    std::printf("\nF with N %s (processor seconds, best run; ours / gpg = ratio)\n", what);
    std::printf("%-20s", "N");
    for (const Ring *r : of)
        std::printf(" | %-26d", r->n);
    if (of.size() >= 2)
        std::printf(" | growth exponent %d -> %d", of.front()->n, of.back()->n);
    std::printf("\n");
    for (int p = 0; p < kPaths; ++p) {
        if (!wanted(p))
            continue;
        std::printf("%-20s", kPathTitles[p]);
        for (const Ring *r : of) {
            char cell[64];
            if (r->ours[p] < 0)
                std::snprintf(cell, sizeof cell, "FAILED");
            else if (!withGnuPG || r->gpg[p] <= 0)
                std::snprintf(cell, sizeof cell, "%.3f", r->ours[p]);
            else
                std::snprintf(cell, sizeof cell, "%.3f / %.3f = %.2fx", r->ours[p], r->gpg[p], r->ours[p] / r->gpg[p]);
            std::printf(" | %-26s", cell);
        }
        if (of.size() >= 2) {
            const Ring &a = *of.front(), &b = *of.back();
            const double ours = exponent(a.ours[p], b.ours[p], a.n, b.n);
            if (withGnuPG && a.gpg[p] > 0 && b.gpg[p] > 0)
                std::printf(" | %.2f (gpg %.2f)", ours, exponent(a.gpg[p], b.gpg[p], a.n, b.n));
            else
                std::printf(" | %.2f", ours);
        }
        std::printf("\n");
    }
}

} // namespace

int main()
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    const std::vector<int> sizes = listOfInts(std::getenv("QEL_FLOODED_SIZES"), {5000, 20000, 50000});
    const std::vector<std::string> kinds = listOfWords(std::getenv("QEL_FLOODED_KINDS"),
                                                            {"certs", "uids", "revs", "subkeys", "subrevs", "desigrevs",
                                                        "lookalikes"});
    const char *runsText = std::getenv("QEL_FLOODED_RUNS");
    const int runs = runsText != nullptr && std::atoi(runsText) > 0 ? std::atoi(runsText) : 3;
    const char *noGnuPG = std::getenv("QEL_FLOODED_NO_GPG");
    const bool withGnuPG = (noGnuPG == nullptr || std::string(noGnuPG) != "1") && benchHaveGnuPG();
    printLoad("at the start");
    if (!ensureOthers()) {
        std::printf("cannot make %s (python3 missing?)\n", g_othersPath.c_str());
        return 1;
    }
    std::vector<Ring> rings;
    int status = 0;
    for (const std::string &kind : kinds)
        for (int n : sizes) {
            Ring ring;
            ring.kind = kind;
            ring.n = n;
            if (!ensureRing(ring)) {
                std::printf("cannot make, open or write %s (python3 with cryptography missing?)\n", ring.path.c_str());
                status = 1;
                continue;
            }
            measure(ring, runs, withGnuPG);
            std::printf("%s %d:", kind.c_str(), n);
            for (int p = 0; p < kPaths; ++p)
                if (wanted(p))
                    std::printf(" %s %.3f s%s", kPathNames[p], ring.ours[p],
                                withGnuPG ? (" (gpg " + std::to_string(ring.gpg[p]) + " s)").c_str() : "");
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
