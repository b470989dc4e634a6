// A key step beside a settled web of trust, and the verdict after it: what a
// mail client pays when each message brings a key. The webs hold 1,000,
// 10,000 and 100,000 keys in the shape of trust_bench (each key a user ID,
// its self-certification and ten certifications by keys chosen at random;
// a third complete introducers, a third marginal, key 0 axiomatic), built
// as packets whose certifications are taken as checked and valid, with the
// keys that take part in the steps (bench/make_trust_step.py, made once
// into trust_step_data in the working directory) real: ten introducers
// that key 0 certifies and a signer every introducer certifies. The trust
// is propagated once before the first step. Each step is one decode run
// with QELOption_KeyDB, then the verdict on a message the signer made
// (its signature naming the issuer by key ID only), timed together:
//  - key: the run brings a key the web does not hold;
//  - revocation: the run brings one introducer's revocation certificate
//    alone, which revokes it (its certifications stop counting);
//  - crl: the run brings one CRL of an X.509 CA the database holds, which
//    revokes one more of its leaves.
// And an edit in place of the run, timed with the validity asked after it
// and the verdict:
//  - ownertrust: qelKeySetOwnerTrust makes one introducer marginal;
//  - removal: qelKeyObjRemove takes out one introducer's certification of
//    the signer;
//  - disable: qelKeySetEnabled disables one key of the web;
//  - deletion: qelKeyObjRemove takes out one introducer's key.
// The key and revocation steps again beside the web held on ring files
// opened writable (the run lets the database go as it ends; nothing is
// written until the commit after it, timed apart beside a plain synced
// rewrite of the same rings).
// Ten steps of each kind, each on another key, introducer or CRL; the
// median is printed per size, with the growth from 1,000 to 100,000 keys,
// and what the propagation after the last step did (over every key, or the
// keys it started from and searched again; the signer keys and user IDs
// whose facts its search gathered). Peers in the same run: gpg
// beside the same shape of web of 10,000 keys with real signatures
// (gpg --import, --check-trustdb, --verify, its whole job, processor time
// of gpg and its agent; for the owner-trust edit, --import-ownertrust of
// the introducer's new level in place of the import; for the deletion,
// --delete-key of the introducer), and OpenSSL reading and verifying each
// CRL and looking the leaf up in it.
// Also: one message signed 20,000 times by the signer, each signature
// naming its issuer by key ID only (one check of each, the signer chosen
// among the keys of its ID by the check that gives the verdict), beside
// gpg --verify of it.
// Processor time of the process on the one core the caller pins the
// program to (taskset -c N). The data takes about two minutes to make (the
// 10,000 RSA keys of gpg's web), gpg's import of its web a few more.
#include "bench_peer.h"
#include "bench_ratio.h"
#include "bench_trust_web.h"
#include "gpg_timing.h"
#include "qelClientEncode.h"
#include "qelContext.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelFileSpecInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelSDK.h"
#include "qelTestRingPackets.h"
#include "qelTrustProp.h"
#include "qelTrustPropInternal.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
QELContext *g_context = nullptr;
const std::string kData = "trust_step_data";
constexpr std::uint32_t kCreation = 1700000000;
constexpr int kCertsPerKey = 10;
constexpr int kSteps = 10;
constexpr int kSigner = 31;
bool isIntroducer(int i) { return i >= 3 && i <= 30 && i % 3 == 0; }

Bytes readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string numbered(const char *stem, int n, const char *suffix)
{
    char name[64];
    std::snprintf(name, sizeof name, "/%s-%02d%s", stem, n, suffix);
    return kData + name;
}

bool ensureData()
{
    return benchEnsureRing(kData, "make_trust_step.py");
}

// The old-format packets of a file (as ring_common.packet writes them).
std::vector<std::pair<int, Bytes>> packetsOf(const Bytes &file)
{
    std::vector<std::pair<int, Bytes>> out;
    for (std::size_t at = 0; at < file.size();) {
        const std::uint8_t head = file[at];
        const int tag = (head >> 2) & 15;
        std::size_t length = 0, header = 0;
        if ((head & 3) == 0) {
            length = file[at + 1];
            header = 2;
        } else {
            length = std::size_t(file[at + 1]) << 8 | file[at + 2];
            header = 3;
        }
        out.emplace_back(tag, Bytes(file.begin() + long(at + header), file.begin() + long(at + header + length)));
        at += header + length;
    }
    return out;
}

Bytes userID(int i) { return benchWebUserID(i); }

Bytes noiseKey(int i) { return benchWebNoiseKey(i, kCreation); }

// The members' packets (key, user ID, self-certification) by web index.
std::map<int, std::vector<std::pair<int, Bytes>>> members()
{
    std::map<int, std::vector<std::pair<int, Bytes>>> out;
    const auto packets = packetsOf(readAll(kData + "/members.gpg"));
    int index = 0;
    std::vector<int> order;
    for (int i = 0; i <= kSigner; ++i)
        if (isIntroducer(i) || i == kSigner)
            order.push_back(i);
    for (const auto &p : packets) {
        if (p.first == 6)
            index = order[out.size()];
        out[index].push_back(p);
    }
    return out;
}

// Owner trust by web index (the database lists a key first where a
// certification named it first).
void setOwnerTrust(QELKeyDB *db, const std::vector<std::array<std::uint8_t, 8>> &ids)
{
    std::map<std::array<std::uint8_t, 8>, int> indexOf;
    for (std::size_t i = 0; i < ids.size(); ++i)
        indexOf.emplace(ids[i], int(i));
    for (QELKeyObject *k = db->firstKey; k; k = k->next) {
        std::array<std::uint8_t, 8> id{};
        std::memcpy(id.data(), qelKeyObjKeyInfo(k)->keyID, 8);
        const auto at = indexOf.find(id);
        if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key || at == indexOf.end())
            continue;
        benchSetWebOwnerTrust(k, at->second);
    }
}

// The web of n keys, its trust propagated; released by the caller. The
// key IDs by web index go to `outIDs` when given.
QELKeyDB *makeWeb(int n, std::vector<std::array<std::uint8_t, 8>> *outIDs = nullptr)
{
    const auto real = members();
    auto keyPackets = [&](Bytes &ring, int i) {
        if (const auto m = real.find(i); m != real.end()) {
            for (const auto &[tag, body] : m->second)
                qeltest::ringPacket(ring, std::uint8_t(tag), body);
            return;
        }
        qeltest::ringPacket(ring, 6, noiseKey(i));
        qeltest::ringPacket(ring, 13, userID(i));
    };
    Bytes ring;
    for (int i = 0; i < n; ++i)
        keyPackets(ring, i);
    QELKeyDB *bare = nullptr;
    if (qelKeyDBOpenFromBuffer(g_context, ring.data(), ring.size(), &bare) != 0)
        return nullptr;
    std::vector<std::array<std::uint8_t, 8>> ids;
    for (QELKeyObject *k = bare->firstKey; k; k = k->next) {
        std::array<std::uint8_t, 8> id{};
        std::memcpy(id.data(), qelKeyObjKeyInfo(k)->keyID, 8);
        ids.push_back(id);
    }
    static_cast<void>(qelKeyDBRelease(bare)); // read only for the key IDs
    if (int(ids.size()) != n)
        return nullptr;

    std::mt19937 rng(12345);
    ring.clear();
    for (int i = 0; i < n; ++i) {
        keyPackets(ring, i);
        if (real.find(i) == real.end())
            qeltest::ringPacket(ring, 2, qeltest::noiseCertificationBody(ids[std::size_t(i)].data(), kCreation + 1, 0x13, 2));
        std::vector<int> signers;
        while (int(signers.size()) < std::min(kCertsPerKey, n - 1)) {
            const int j = int(rng() % std::uint32_t(n));
            if (j != i && std::find(signers.begin(), signers.end(), j) == signers.end())
                signers.push_back(j);
        }
        if (isIntroducer(i))
            signers.push_back(0);
        if (i == kSigner)
            for (int r = 3; r <= 30; r += 3)
                signers.push_back(r);
        for (int j : signers)
            qeltest::ringPacket(ring, 2, qeltest::noiseCertificationBody(ids[std::size_t(j)].data(), kCreation + 2, 0x10, 2));
    }
    QELKeyDB *db = nullptr;
    if (qelKeyDBOpenFromBuffer(g_context, ring.data(), ring.size(), &db) != 0)
        return nullptr;
    setOwnerTrust(db, ids);
    // The synthetic certifications carry no real signatures: taken as checked.
    for (QELKeyObject *k = db->firstKey; k; k = k->next)
        for (QELKeyObject *u = k->firstChild; u; u = u->next)
            if (qelKeyObjType(u) == QELObjectType_UserID)
                for (QELKeyObject *sig = u->firstChild; sig; sig = sig->next)
                    qelKeyObjSigInfo(sig)->state = QELSigState_Checked | QELSigState_Valid;
    if (qelKeySetPropagateTrust(qelKeyDBGetRootSet(db), nullptr) != 0) {
        static_cast<void>(qelKeyDBRelease(db));
        return nullptr;
    }
    if (outIDs != nullptr)
        *outIDs = ids;
    return db;
}

// The live key of the web index.
QELKeyObject *webKey(QELKeyDB *db, const std::vector<std::array<std::uint8_t, 8>> &ids, int index)
{
    for (QELKeyObject *k = db->firstKey; k; k = k->next)
        if (qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key &&
            std::memcmp(qelKeyObjKeyInfo(k)->keyID, ids[std::size_t(index)].data(), 8) == 0)
            return k;
    return nullptr;
}

bool decodeInto(QELKeyDB *db, const Bytes &input, bool x509)
{
    return qelDecode(g_context, qelOptionInputBuffer(g_context, input.data(), input.size()),
                     x509 ? qelOptionInputFormat(g_context, 10000) : qelOptionNull(g_context),
                     qelOptionKeyDB(g_context, db), qelOptionDiscardOutput(g_context, 1),
                     qelOptionLastOption(g_context)) == 0;
}

struct Verdict {
    int signatures = 0;
    int verified = 0;
    std::int32_t validity = -1;
};

std::int32_t onEvent(QELContext *, QELEvent *event, void *user)
{
    auto *v = static_cast<Verdict *>(user);
    if (event->kind == QELEvent_Signature) {
        ++v->signatures;
        v->verified += event->data.signature.verified;
        v->validity = event->data.signature.validity;
    }
    return 0;
}

bool verdict(QELKeyDB *db, const Bytes &message)
{
    Verdict v;
    const bool ok = qelDecode(g_context, qelOptionInputBuffer(g_context, message.data(), message.size()),
                              qelOptionTargetKeyDB(g_context, db), qelOptionEventHandler(g_context, onEvent, &v),
                              qelOptionDiscardOutput(g_context, 1), qelOptionLastOption(g_context)) == 0;
    return ok && v.signatures == 1 && v.verified == 1;
}

enum class Kind { Key, Revocation, CRL, OwnerTrust, Removal, Disable, Deletion, Count };
const char *const kKindNames[] = {"key", "revocation", "crl", "ownertrust", "removal", "disable", "deletion"};
static_assert(std::size(kKindNames) == std::size_t(Kind::Count));
bool isEdit(Kind kind) { return kind >= Kind::OwnerTrust; }

// The edit of step i: the introducer it makes marginal, whose
// certification of the signer it takes out or whose key it takes out, or
// the key it disables.
bool edit(QELKeyDB *db, const std::vector<std::array<std::uint8_t, 8>> &ids, Kind kind, int i)
{
    const int introducer = 3 * (i + 1);
    switch (kind) {
    case Kind::OwnerTrust: {
        QELKeyObject *k = webKey(db, ids, introducer);
        return k != nullptr && qelKeySetOwnerTrust(k, 5) == 0;
    }
    case Kind::Removal: {
        QELKeyObject *signer = webKey(db, ids, kSigner), *by = webKey(db, ids, introducer);
        if (signer == nullptr || by == nullptr)
            return false;
        for (QELKeyObject *u = signer->firstChild; u; u = u->next)
            if (qelKeyObjIsLive(u) && qelKeyObjType(u) == QELObjectType_UserID)
                for (QELKeyObject *sig = u->firstChild; sig; sig = sig->next)
                    if (qelKeyObjIsLive(sig) && qelKeyObjSigInfo(sig)->signer == by)
                        return qelKeyObjRemove(sig) == 0;
        return false;
    }
    case Kind::Deletion: {
        QELKeyObject *k = webKey(db, ids, introducer);
        return k != nullptr && qelKeyObjRemove(k) == 0;
    }
    default: {
        QELKeyObject *k = webKey(db, ids, 100 + i);
        return k != nullptr && qelKeySetEnabled(k, 0) == 0;
    }
    }
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::map<std::pair<int, int>, double> g_ours; // (kind, keys) -> median seconds
std::map<int, double> g_peer;                 // kind -> median seconds
std::map<int, double> g_build;                // keys -> seconds to build and settle the web
// (kind, keys) -> what the last step's propagation did
std::map<std::pair<int, int>, std::pair<QELTrustChangeFigures, QELTrustSearchFigures>> g_work;

void BM_KeyStep(benchmark::State &state)
{
    const Kind kind = Kind(state.range(0));
    const int n = int(state.range(1));
    if (!ensureData()) {
        state.SkipWithError("cannot make the data (python3 with cryptography missing?)");
        return;
    }
    for (auto _ : state) {
        const double built = benchProcessSeconds();
        std::vector<std::array<std::uint8_t, 8>> ids;
        QELKeyDB *db = makeWeb(n, &ids);
        if (db == nullptr) {
            state.SkipWithError("the web could not be built");
            return;
        }
        g_build[n] = benchProcessSeconds() - built;
        const Bytes message = readAll(kData + "/message.gpg");
        bool ok = true;
        if (kind == Kind::CRL) {
            ok = decodeInto(db, readAll(kData + "/ca.der"), true);
            for (int i = 0; i < kSteps && ok; ++i)
                ok = decodeInto(db, readAll(numbered("leaf", i, ".der")), true);
        }
        ok = ok && verdict(db, message); // settles what the set-up brought
        std::vector<double> times;
        for (int i = 0; i < kSteps && ok; ++i) {
            const Bytes input = isEdit(kind)                ? Bytes{}
                                : readAll(kind == Kind::Key ? numbered("new", i, ".gpg")
                                          : kind == Kind::Revocation ? numbered("revoke", i, ".gpg")
                                                                     : numbered("crl", i, ".der"));
            const double start = benchProcessSeconds();
            // The first validity asked after the step brings the trust up
            // to date (what it did is noted), then the verdict.
            std::int32_t validity = 0;
            ok = (isEdit(kind) ? edit(db, ids, kind, i) : decodeInto(db, input, kind == Kind::CRL)) &&
                 qelKeyObjGetNumberProperty(db->firstKey, QELProperty_Validity, &validity) == 0;
            g_work[{int(kind), n}] = {qelTrustLastChangeFigures(), qelTrustLastSearchFigures()};
            ok = ok && verdict(db, message);
            times.push_back(benchProcessSeconds() - start);
        }
        static_cast<void>(qelKeyDBRelease(db));
        if (!ok) {
            state.SkipWithError("a step or its verdict failed");
            return;
        }
        g_ours[{int(kind), n}] = median(times);
        state.SetIterationTime(median(times));
    }
}

void keyStepRuns(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"kind", "keys"});
    for (int kind = 0; kind < int(Kind::Count); ++kind)
        for (int n : {1000, 10000, 100000})
            b->Args({kind, n});
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1)->UseManualTime();
}
BENCHMARK(BM_KeyStep)->Apply(keyStepRuns);

// The same steps beside the web held on ring files, opened writable: a
// decode run names the database (QELOption_KeyDB) and lets it go when it
// ends, and the verdict follows; then the commit of what the step brought,
// timed apart (wall time: it syncs), beside the floor of any safe rewrite
// of the same rings (their bytes written to a new file, synced and renamed
// over, as keydb_bench's copy). The first step after the open is timed
// apart too: nothing rests yet on a propagation over every key, so it
// runs one.
std::map<std::pair<int, int>, double> g_ringRun, g_ringCommit, g_ringFirst; // (kind, keys) -> median seconds
std::map<int, double> g_ringCopy;                                             // keys -> seconds

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The floor: the rings' bytes written anew, synced and renamed over.
double copyWithFsync(const std::vector<std::string> &rings)
{
    double total = 0;
    for (const std::string &ring : rings) {
        const Bytes bytes = readAll(ring);
        const std::string tmp = ring + ".copy";
        const double start = wallSeconds();
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        ok = ok && std::rename(tmp.c_str(), (ring + ".copied").c_str()) == 0;
        total += wallSeconds() - start;
        std::filesystem::remove(ring + ".copied");
        if (!ok)
            return 0;
    }
    return total;
}

void BM_RingKeyStep(benchmark::State &state)
{
    const Kind kind = Kind(state.range(0));
    const int n = int(state.range(1));
    if (!ensureData()) {
        state.SkipWithError("cannot make the data (python3 with cryptography missing?)");
        return;
    }
    const std::string folder = kData + "/rings-" + std::to_string(n);
    for (auto _ : state) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::string pubPath = folder + "/pubring.pkr", secPath = folder + "/secring.skr";
        QELFileSpec *pubSpec = nullptr, *secSpec = nullptr;
        QELMemoryMgr *mgr = qelContextGetMemoryMgr(g_context);
        if (qelFileSpecNewFromPath(mgr, pubPath.c_str(), &pubSpec) != 0 ||
            qelFileSpecNewFromPath(mgr, secPath.c_str(), &secSpec) != 0) {
            state.SkipWithError("no file specs");
            return;
        }
        // The web written to the rings once (trust packets and all), not timed.
        QELKeyDB *web = makeWeb(n), *db = nullptr;
        bool ok = web != nullptr &&
                  qelKeyDBOpenFiles(g_context, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, pubSpec, secSpec, &db) == 0 &&
                  qelKeyDBAddKeySet(qelKeyDBGetRootSet(web), db, nullptr) == 0 && qelKeyDBCommit(db) == 0;
        if (db != nullptr)
            ok = qelKeyDBRelease(db) == 0 && ok;
        if (web != nullptr)
            static_cast<void>(qelKeyDBRelease(web)); // in memory
        db = nullptr;
        ok = ok && qelKeyDBOpenFiles(g_context, QELKeyDBOpen_Writable, pubSpec, secSpec, &db) == 0;
        const Bytes message = readAll(kData + "/message.gpg");
        std::vector<double> runs, commits;
        for (int i = 0; i <= kSteps && ok; ++i) {
            // Step 0 is the first after the open; the others are each the
            // run that brings another key (or revocation).
            const Bytes input = readAll(kind == Kind::Key ? numbered("new", i % kSteps, ".gpg")
                                                          : numbered("revoke", i % kSteps, ".gpg"));
            const double start = benchProcessSeconds();
            std::int32_t validity = 0;
            ok = decodeInto(db, input, false) &&
                 qelKeyObjGetNumberProperty(db->firstKey, QELProperty_Validity, &validity) == 0 && verdict(db, message);
            const double ran = benchProcessSeconds() - start;
            const double committing = wallSeconds();
            ok = ok && qelKeyDBCommit(db) == 0;
            const double committed = wallSeconds() - committing;
            if (i == 0) {
                g_ringFirst[{int(kind), n}] = ran + committed;
                continue;
            }
            runs.push_back(ran);
            commits.push_back(committed);
        }
        if (db != nullptr)
            ok = qelKeyDBRelease(db) == 0 && ok;
        static_cast<void>(qelFileSpecFree(pubSpec));
        static_cast<void>(qelFileSpecFree(secSpec));
        if (!ok) {
            state.SkipWithError("a step on the rings, its verdict or its commit failed");
            return;
        }
        std::vector<double> copies;
        for (int i = 0; i < 5; ++i)
            copies.push_back(copyWithFsync({pubPath, secPath}));
        g_ringCopy[n] = median(copies);
        g_ringRun[{int(kind), n}] = median(runs);
        g_ringCommit[{int(kind), n}] = median(commits);
        state.SetIterationTime(median(runs) + median(commits));
        std::filesystem::remove_all(folder);
    }
}

void ringStepRuns(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"kind", "keys"});
    for (const Kind kind : {Kind::Key, Kind::Revocation})
        for (int n : {1000, 10000, 100000})
            b->Args({int(kind), n});
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1)->UseManualTime();
}
BENCHMARK(BM_RingKeyStep)->Apply(ringStepRuns);

BenchGnuPGHome g_home;

bool ensureGnuPGHome()
{
    if (g_home.ready())
        return true;
    if (!ensureData() ||
        !g_home.import(kData + "/web.gpg", "trust-model pgp\nmarginals-needed 2\ncompletes-needed 1\nmax-cert-depth 4\n"))
        return false;
    const std::string settle = g_home.gpg() + " --import-ownertrust " +
                               std::filesystem::absolute(kData + "/web.gpg.ownertrust").string() + " >/dev/null 2>&1 && " +
                               g_home.gpg() + " --check-trustdb >/dev/null 2>&1";
    return std::system(settle.c_str()) == 0;
}

void BM_GnuPGKeyStep(benchmark::State &state)
{
    const Kind kind = Kind(state.range(0));
    if (!ensureGnuPGHome()) {
        state.SkipWithError("gpg is not installed or the import failed");
        return;
    }
    for (auto _ : state) {
        std::vector<double> times;
        for (int i = 0; i < kSteps; ++i) {
            std::string first;
            if (kind == Kind::OwnerTrust || kind == Kind::Deletion) {
                // The introducer's line of the web's owner trust (its
                // fingerprint): at marginal (gpg's 4), or its key deleted.
                std::ifstream lines(kData + "/web.gpg.ownertrust");
                std::string line;
                for (int at = 0; at <= 3 * (i + 1) && std::getline(lines, line); ++at) {
                }
                const std::string fingerprint = line.substr(0, line.find(':'));
                const std::string file = g_home.path() + "/ownertrust-step";
                std::ofstream(file) << fingerprint << ":4:\n";
                first = kind == Kind::OwnerTrust ? g_home.gpg() + " --import-ownertrust " + file
                                                 : g_home.gpg() + " --batch --yes --delete-key " + fingerprint;
            } else {
                first = g_home.gpg() + " --quiet --import " +
                        std::filesystem::absolute(kind == Kind::Key ? numbered("new", i, ".gpg")
                                                                    : numbered("revoke", i, ".gpg"))
                            .string();
            }
            const std::string step = first + " >/dev/null 2>&1 && " + g_home.gpg() +
                                     " --check-trustdb >/dev/null 2>&1 && " + g_home.gpg() + " --verify " +
                                     std::filesystem::absolute(kData + "/message.gpg").string() + " >/dev/null 2>&1";
            const BenchPeerClock clock(g_home.path());
            if (std::system(step.c_str()) != 0) {
                state.SkipWithError("gpg failed a step");
                return;
            }
            times.push_back(clock.elapsed());
        }
        g_peer[int(kind)] = median(times);
        state.SetIterationTime(median(times));
    }
}
BENCHMARK(BM_GnuPGKeyStep)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(int(Kind::OwnerTrust))
    ->Arg(int(Kind::Deletion))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime();

// One message signed 20,000 times by the signer, each signature naming its
// issuer by key ID only: one check each (the signer chosen among the keys
// of the ID by the same check that gives the verdict). Beside the web of
// 1,000 keys; gpg --verify beside its web of 10,000.
double g_many = 0, g_manyPeer = 0;

std::int32_t countGood(QELContext *, QELEvent *event, void *user)
{
    if (event->kind == QELEvent_Signature && event->data.signature.verified)
        ++*static_cast<int *>(user);
    return 0;
}

void BM_ManySignatures(benchmark::State &state)
{
    if (!ensureData()) {
        state.SkipWithError("cannot make the data");
        return;
    }
    QELKeyDB *db = makeWeb(1000);
    const Bytes message = readAll(kData + "/many.gpg");
    for (auto _ : state) {
        int good = 0;
        const double start = benchProcessSeconds();
        const bool ok = qelDecode(g_context, qelOptionInputBuffer(g_context, message.data(), message.size()),
                                  qelOptionTargetKeyDB(g_context, db), qelOptionEventHandler(g_context, countGood, &good),
                                  qelOptionDiscardOutput(g_context, 1), qelOptionLastOption(g_context)) == 0;
        const double seconds = benchProcessSeconds() - start;
        state.SetIterationTime(seconds);
        benchKeepBest(g_many, seconds);
        if (!ok || good != 20000) {
            state.SkipWithError("the signatures were not all found good");
            break;
        }
    }
    static_cast<void>(qelKeyDBRelease(db));
}
BENCHMARK(BM_ManySignatures)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_GnuPGManySignatures(benchmark::State &state)
{
    if (!ensureGnuPGHome()) {
        state.SkipWithError("gpg is not installed or the import failed");
        return;
    }
    const std::string verify = g_home.gpg() + " --verify " +
                               std::filesystem::absolute(kData + "/many.gpg").string() + " >/dev/null 2>&1";
    for (auto _ : state) {
        const BenchPeerClock clock(g_home.path());
        if (std::system(verify.c_str()) != 0) {
            state.SkipWithError("gpg --verify failed");
            break;
        }
        state.SetIterationTime(clock.elapsed());
        benchKeepBest(g_manyPeer, clock.elapsed());
    }
}
BENCHMARK(BM_GnuPGManySignatures)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

// OpenSSL with each CRL: read, verified with the CA's key, the leaf looked up.
void BM_OpenSSLCRLStep(benchmark::State &state)
{
    if (!ensureData()) {
        state.SkipWithError("cannot make the data");
        return;
    }
    const Bytes caBytes = readAll(kData + "/ca.der");
    const unsigned char *p = caBytes.data();
    X509 *ca = d2i_X509(nullptr, &p, long(caBytes.size()));
    EVP_PKEY *key = ca != nullptr ? X509_get0_pubkey(ca) : nullptr;
    for (auto _ : state) {
        std::vector<double> times;
        for (int i = 0; i < kSteps && key != nullptr; ++i) {
            const Bytes leafBytes = readAll(numbered("leaf", i, ".der"));
            const Bytes crlBytes = readAll(numbered("crl", i, ".der"));
            const double start = benchProcessSeconds();
            const unsigned char *l = leafBytes.data(), *c = crlBytes.data();
            X509 *leaf = d2i_X509(nullptr, &l, long(leafBytes.size()));
            X509_CRL *crl = d2i_X509_CRL(nullptr, &c, long(crlBytes.size()));
            X509_REVOKED *entry = nullptr;
            const bool listed = leaf != nullptr && crl != nullptr && X509_CRL_verify(crl, key) == 1 &&
                                X509_CRL_get0_by_serial(crl, &entry, X509_get_serialNumber(leaf)) == 1;
            times.push_back(benchProcessSeconds() - start);
            X509_CRL_free(crl);
            X509_free(leaf);
            if (!listed) {
                state.SkipWithError("OpenSSL did not find the leaf revoked");
                break;
            }
        }
        g_peer[int(Kind::CRL)] = median(times);
        state.SetIterationTime(median(times));
    }
    X509_free(ca);
}
BENCHMARK(BM_OpenSSLCRLStep)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nA key step and the verdict after it, median of %d, processor time (ms):\n", kSteps);
    std::printf("%-12s %10s %10s %10s %12s %14s\n", "step", "1,000", "10,000", "100,000", "100k / 1k",
                "10k / peer");
    for (int kind = 0; kind < int(Kind::Count); ++kind) {
        const double a = g_ours[{kind, 1000}], b = g_ours[{kind, 10000}], c = g_ours[{kind, 100000}];
        const double peer = g_peer[kind];
        std::printf("%-12s %10.3f %10.3f %10.3f %11.2fx %13.3gx%s\n", kKindNames[kind], a * 1e3, b * 1e3, c * 1e3,
                    a > 0 ? c / a : 0.0, peer > 0 ? b / peer : 0.0,
                    a <= 0 || c <= 0 ? "" : c / a <= 10 ? "  (growth within 10x)" : "  (GROWTH ABOVE 10x)");
    }
    std::printf("peers: gpg beside 10,000 keys (import, --check-trustdb, --verify) key %.3f ms, revocation %.3f ms, "
                "owner trust (--import-ownertrust in place of the import) %.3f ms, deletion (--delete-key) %.3f ms; "
                "OpenSSL per CRL %.3f ms\n",
                g_peer[0] * 1e3, g_peer[1] * 1e3, g_peer[int(Kind::OwnerTrust)] * 1e3,
                g_peer[int(Kind::Deletion)] * 1e3, g_peer[2] * 1e3);
    if (g_many > 0 && g_manyPeer > 0)
        std::printf("one message signed 20,000 times (issuer by key ID): %.1f ms, gpg --verify %.1f ms (%.3gx)\n",
                    g_many * 1e3, g_manyPeer * 1e3, g_many / g_manyPeer);
    std::printf("what the last step of each propagated: over every key, or keys changed / settled / searched "
                "again; search steps; signer keys / user IDs whose facts the search gathered\n");
    for (const auto &[at, work] : g_work) {
        const auto &[change, search] = work;
        std::printf("  %-10s %7d keys: ", kKindNames[at.first], at.second);
        if (change.everyKey)
            std::printf("over every key, %llu search steps", static_cast<unsigned long long>(search.steps));
        else
            std::printf("%zu / %zu / %zu keys, %llu search steps", change.changed, change.settled, change.searched,
                        static_cast<unsigned long long>(search.steps));
        std::printf(", %llu / %llu gathered\n", static_cast<unsigned long long>(search.keysGathered),
                    static_cast<unsigned long long>(search.userIDsGathered));
    }
    if (!g_ringRun.empty()) {
        std::printf("\nThe same steps beside the web on ring files opened writable, median of %d (ms): the run "
                    "(processor time: the decode run naming the database, which it lets go as it ends, and the "
                    "verdict), the commit of what it brought after it (wall time), the floor of a safe rewrite of "
                    "the same rings (written, synced, renamed), and the first step after the open with its commit:\n",
                    kSteps);
        std::printf("%-12s %8s %10s %10s %10s %14s %12s %14s\n", "step", "keys", "run", "commit", "floor",
                    "commit/floor", "first", "run / gpg");
        for (const auto &[at, run] : g_ringRun) {
            const double commit = g_ringCommit[at], floor = g_ringCopy[at.second], peer = g_peer[at.first];
            std::printf("%-12s %8d %10.3f %10.3f %10.3f %13.2fx %12.3f %13.3gx\n", kKindNames[at.first], at.second,
                        run * 1e3, commit * 1e3, floor * 1e3, floor > 0 ? commit / floor : 0.0,
                        g_ringFirst[at] * 1e3, peer > 0 ? run / peer : 0.0);
        }
        std::printf("(run / gpg: beside gpg's import, --check-trustdb and --verify of the same step in its web of "
                    "10,000 keys)\n");
    }
    for (const auto &[n, seconds] : g_build)
        std::printf("web of %d keys built and settled once in %.2f s (not timed in the steps)\n", n, seconds);
    benchmark::Shutdown();
    g_home.remove();
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return 0;
}
