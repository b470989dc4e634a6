// One key database on its ring files read by many threads at once, as
// qelContext.h allows: verdicts on signed messages, property getters,
// filters, key lists and iterators on its root set, opens of the same files
// again, imports with it as their target, encryption to its keys, and key
// steps and CRL checks of the threads' own databases that read it as their
// second database. The rings carry no trust packets (as
// gpg writes them) and nothing has been checked: the readers check what
// they meet and the first of them propagates trust. Every reader must find
// what one reader alone finds in a database opened fresh, and none may
// read a byte another writes (the suite runs under ThreadSanitizer); the
// whole run is watched, so that a deadlock fails it at a bound a load of
// four times the cores keeps far from.
#include "roads_fixture.h"

#include "../keys/changeover_fixture.h"
#include "qelKeyIter.h"
#include "qelKeyList.h"
#include "qelKeyObj.h"
#include "qelKeySig.h"
#include "qelTestEnv.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using roadstest::Bytes;

Bytes fixture(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/revocation/" + name);
}

const char *const kSigners[] = {"selfrev", "subrev", "desig", "nondesig", "damaged", "bindexp"};

std::string fingerprintOf(QELKeyObject *k)
{
    if (k == nullptr)
        return "-";
    std::uint8_t fp[20];
    return qelKeyObjFingerprint(k, fp) == 20 ? keystest::hex(fp, 20) : "?";
}

// Runs f(i) on `threads` threads at once and joins them; a run still going
// at the bound (each thread's work takes a second or two, ten times that
// under the sanitizer) is a deadlock: the test fails and the process ends,
// since its threads cannot be joined.
void watched(int threads, const std::function<void(int)> &f)
{
    std::mutex m;
    std::condition_variable cv;
    int running = threads;
    std::vector<std::thread> all;
    for (int i = 0; i < threads; ++i)
        all.emplace_back([&, i] {
            f(i);
            const std::lock_guard hold(m);
            --running;
            cv.notify_all();
        });
    {
        std::unique_lock hold(m);
        if (!cv.wait_for(hold, std::chrono::seconds(300), [&] { return running == 0; })) {
            std::fprintf(stderr, "readers of one database still running after 300 s: deadlocked\n");
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
    for (std::thread &t : all)
        t.join();
}

// Runs f(t, wrong) on `threads` threads started together, watched; each
// thread adds what it found wrong to its own list, reported at the end.
void together(int threads, const std::function<void(int, std::vector<std::string> &)> &f)
{
    std::atomic<int> ready{0};
    std::vector<std::vector<std::string>> wrong(static_cast<std::size_t>(threads));
    watched(threads, [&](int t) {
        ready.fetch_add(1);
        while (ready.load() < threads)
            std::this_thread::yield();
        f(t, wrong[std::size_t(t)]);
    });
    for (const auto &w : wrong)
        for (const std::string &what : w)
            ADD_FAILURE() << what;
}

class KeyDBThreads : public roadstest::RoadsTest {
protected:
    // The verdicts on every signer's one-pass, clear-signed and nested
    // messages, by the signing key's fingerprint.
    std::string verdicts(QELKeyDB *db)
    {
        std::ostringstream out;
        for (const char *name : kSigners)
            for (const char *kind : {".msg", ".asc", ".nest"}) {
                roadstest::Verdict v;
                const Bytes message = fixture(std::string(name) + kind);
                const QELStatus s = qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                                              qelOptionTargetKeyDB(ctx, db), qelOptionEventHandler(ctx, roadstest::onEvent, &v),
                                              qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx));
                out << name << kind << " " << s;
                for (const QELEventSignature &sig : v.signatures)
                    out << " [" << fingerprintOf(sig.key) << " " << int(sig.checked) << int(sig.verified)
                        << int(sig.keyRevoked) << int(sig.keyExpired) << " " << sig.validity << "]";
                out << "\n";
            }
        return out.str();
    }
    // Each key's standing as the getters give it, by fingerprint.
    std::string getters(QELKeyDB *db)
    {
        std::ostringstream out;
        for (QELKeyObject *k : keystest::liveKeys(db)) {
            std::int32_t validity = -1, keyValidity = -1;
            std::uint8_t revoked = 9, expired = 9, encrypts = 9, signs = 9;
            std::uint32_t revokers = 99;
            char name[256] = {};
            std::size_t length = 0;
            out << fingerprintOf(k) << " " << qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity) << " "
                << qelKeyObjGetBoolProperty(k, QELProperty_IsRevoked, &revoked) << " "
                << qelKeyObjGetBoolProperty(k, QELProperty_IsExpired, &expired) << " "
                << qelKeyObjGetBoolProperty(k, QELProperty_CanEncrypt, &encrypts) << " "
                << qelKeyObjGetBoolProperty(k, QELProperty_CanSign, &signs) << " "
                << qelKeyGetValidity(k, &keyValidity) << " " << qelKeyCountRevokers(k, &revokers) << " "
                << qelKeyGetPrimaryUserIDName(k, name, sizeof name - 1, &length) << ": " << validity << " "
                << int(revoked) << int(expired) << int(encrypts) << int(signs) << " " << keyValidity << " "
                << revokers << " " << std::string(name, std::min(length, sizeof name - 1)) << "\n";
        }
        return out.str();
    }
    // The keys a filter of revoked keys lets through, walked by an
    // iterator on the filtered set, and the root set's keys in a list
    // sorted by validity, by expiry and by name, walked by an iterator.
    std::string walks(QELKeyDB *db)
    {
        std::ostringstream out;
        QELKeyFilter *filter = nullptr;
        QELKeySet *revoked = nullptr;
        if (qelKeyFilterNewBoolProperty(ctx, QELProperty_IsRevoked, 1, &filter) != 0 ||
            qelKeyDBNewFilteredSet(db, filter, &revoked) != 0)
            return "no filter";
        const auto walk = [&](QELKeyIter *it) {
            QELKeyObject *k = nullptr;
            while (qelKeyIterNext(it, QELKeyIterLevel_Key, &k) == 0)
                out << " " << fingerprintOf(k).substr(0, 8);
            out << "\n";
            static_cast<void>(qelKeyIterFree(it));
        };
        QELKeyIter *it = nullptr;
        out << "revoked:";
        if (qelKeyIterNewOnSet(revoked, &it) == 0)
            walk(it);
        for (const std::int32_t order : {4, 9, 2}) {
            QELKeyList *list = nullptr;
            out << "order " << order << ":";
            if (qelKeyListNew(qelKeyDBGetRootSet(db), order, 0, &list) != 0) {
                out << " no list\n";
                continue;
            }
            if (qelKeyIterNewOnList(list, &it) == 0)
                walk(it);
            static_cast<void>(qelKeyListRelease(list));
        }
        static_cast<void>(qelKeySetRelease(revoked));
        static_cast<void>(qelKeyFilterRelease(filter));
        return out.str();
    }
    // The CRL marks of a database of the changeover's certificates alone,
    // checked beside the database (which holds its CRLs) as its second.
    std::string checkedBeside(QELKeyDB *second)
    {
        QELKeyDB *own = keystest::changeoverRing(ctx, false);
        std::ostringstream out;
        out << qelKeySigCheckKeySet(qelKeyDBRootSet(own), second, 0, nullptr, nullptr);
        for (QELKeyObject *k : keystest::liveKeys(own))
            for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                for (QELKeyObject *sig : keystest::liveChildren(u, QELObjectType_Signature))
                    out << " " << int(qelSigIsRevokedByCRL(sig));
        EXPECT_EQ(qelKeyDBRelease(own), 0);
        return out.str();
    }
    // A key step of a database of the thread's own: a decode run bringing
    // the revoker's key block into it, with the shared database to look
    // signers up in; what it then holds.
    std::string keyStepBeside(QELKeyDB *search, const Bytes &block)
    {
        QELKeyDB *own = nullptr;
        EXPECT_EQ(qelKeyDBNewInMemory(ctx, &own), 0);
        std::ostringstream out;
        out << qelDecode(ctx, qelOptionInputBuffer(ctx, block.data(), block.size()), qelOptionKeyDB(ctx, own),
                         qelOptionTargetKeyDB(ctx, search), qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx));
        out << " " << getters(own);
        EXPECT_EQ(qelKeyDBRelease(own), 0);
        return out.str();
    }
    // Imports of the revoker's key block and of the changeover's leaf with
    // the database as their target (which they read, never change), and
    // encryption to each key the database holds: what each answers.
    std::string importsAndEncryption(QELKeyDB *target, const Bytes &block, const Bytes &leaf)
    {
        std::ostringstream out;
        for (const Bytes *input : {&block, &leaf}) {
            QELKeyDB *got = nullptr;
            out << qelImportKeys(ctx, &got, qelOptionInputBuffer(ctx, input->data(), input->size()),
                                 qelOptionTargetKeyDB(ctx, target), qelOptionLastOption(ctx));
            if (got != nullptr) {
                for (QELKeyObject *k : keystest::liveKeys(got))
                    out << " " << fingerprintOf(k).substr(0, 8);
                EXPECT_EQ(qelKeyDBRelease(got), 0);
            }
            out << "\n";
        }
        for (QELKeyObject *k : keystest::liveKeys(target))
            out << encodes(qelOptionEncryptToKey(ctx, k));
        return out.str();
    }
};

TEST_F(KeyDBThreads, ReadersOfOneDatabaseFindWhatOneReaderFinds)
{
    // The signers' keys as gpg exports them, with the
    // changeover's certificates and CRLs beside them.
    QELKeyDB *certs = keystest::changeoverRing(ctx, true);
    Bytes pub = fixture("public.gpg");
    const Bytes x509 = keystest::ringBytes(certs);
    pub.insert(pub.end(), x509.begin(), x509.end());
    EXPECT_EQ(qelKeyDBRelease(certs), 0);
    QELFileSpec *pubSpec = spec("pubring.pkr", pub);
    QELKeyDB *revokers = open(roadstest::Road::Buffer, "revoker", fixture("public.gpg"));
    ASSERT_NE(revokers, nullptr);
    const Bytes revokerBlock = keystest::keyBlocksBytes({keystest::keyWithUserID(revokers, "revoker@example.org")});
    const Bytes leaf = keystest::readFile(keystest::kChangeoverRow + "target.der");

    // What one reader finds in the same bytes opened fresh.
    QELKeyDB *fresh = nullptr;
    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, pub.data(), pub.size(), &fresh), 0);
    const std::string verdictsAlone = verdicts(fresh), gettersAlone = getters(fresh), walksAlone = walks(fresh),
                      besideAlone = checkedBeside(fresh), stepAlone = keyStepBeside(fresh, revokerBlock),
                      importsAlone = importsAndEncryption(fresh, revokerBlock, leaf);
    EXPECT_EQ(qelKeyDBRelease(fresh), 0);

    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pubSpec, nullptr, &db), 0);
    constexpr int kRoles = 7, kThreads = 2 * kRoles, kRounds = 2;
    together(kThreads, [&](int t, std::vector<std::string> &wrong) {
        for (int round = 0; round < kRounds; ++round) {
            // Each thread starts with another of the roles.
            for (int r = 0; r < kRoles; ++r) {
                const int role = (t + r) % kRoles;
                std::string got, expected;
                switch (role) {
                case 0: got = verdicts(db), expected = verdictsAlone; break;
                case 1: got = getters(db), expected = gettersAlone; break;
                case 2: got = walks(db), expected = walksAlone; break;
                case 3: got = checkedBeside(db), expected = besideAlone; break;
                case 4: got = keyStepBeside(db, revokerBlock), expected = stepAlone; break;
                case 6: got = importsAndEncryption(db, revokerBlock, leaf), expected = importsAlone; break;
                case 5: {
                    // The same files opened again: the same database.
                    for (const std::uint32_t flags : {std::uint32_t(QELKeyDBOpen_ReadOnly), std::uint32_t(0)}) {
                        QELKeyDB *same = nullptr;
                        const QELStatus s = qelKeyDBOpenFiles(ctx, flags, pubSpec, nullptr, &same);
                        got += std::to_string(s) + (same == db ? " same" : " other");
                        if (same != nullptr && qelKeyDBRelease(same) != 0)
                            got += " release failed";
                        expected += "0 same";
                    }
                    break;
                }
                }
                if (got != expected)
                    wrong.push_back("role " + std::to_string(role) + ":\n" + got + "\nexpected:\n" + expected);
            }
        }
    });
    EXPECT_EQ(qelKeyDBRelease(db), 0);
}

// Readers sharing one writable database (each thread opens the same rings
// with QELKeyDBOpen_Writable, reads and releases; nobody edits): the first
// reader's trust brought up to date is no edit, so no release commits, no
// open or release is refused, and the rings keep their bytes.
TEST_F(KeyDBThreads, ReadersOfOneWritableDatabaseCommitNothing)
{
    const Bytes pub = fixture("public.gpg"), sec = fixture("secret.gpg");
    QELFileSpec *pubSpec = spec("pubring.pkr", pub), *secSpec = spec("secring.skr", sec);
    QELKeyDB *fresh = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pubSpec, secSpec, &fresh), 0);
    const std::string verdictsAlone = verdicts(fresh), gettersAlone = getters(fresh);
    EXPECT_EQ(qelKeyDBRelease(fresh), 0);

    constexpr int kThreads = 6, kRounds = 4;
    together(kThreads, [&](int t, std::vector<std::string> &wrong) {
        for (int round = 0; round < kRounds; ++round) {
            QELKeyDB *db = nullptr;
            const QELStatus opened = qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pubSpec, secSpec, &db);
            if (opened != 0) {
                wrong.push_back("open answered " + std::to_string(opened));
                continue;
            }
            const bool verdictRound = (t + round) % 2 == 0;
            const std::string got = verdictRound ? verdicts(db) : getters(db);
            if (got != (verdictRound ? verdictsAlone : gettersAlone))
                wrong.push_back("read:\n" + got);
            if (const QELStatus released = qelKeyDBRelease(db); released != 0)
                wrong.push_back("release answered " + std::to_string(released));
        }
    });
    EXPECT_EQ(keystest::readFile(dir + "/pubring.pkr"), pub);
    EXPECT_EQ(keystest::readFile(dir + "/secring.skr"), sec);
    std::size_t names = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
        ++names;
    EXPECT_EQ(names, 2u);
}

// A decode run names a database on ring files (QELOption_KeyDB, and as
// QELOption_TargetKeyDB for the verdict): a run that changed nothing
// commits nothing when it ends, nor does the release after it; one that
// brings a key writes nothing while the caller still holds the database,
// and the caller's last release writes it once.
TEST_F(KeyDBThreads, ADecodeRunNamingAnUnchangedDatabaseCommitsNothing)
{
    const Bytes pub = fixture("public.gpg"), sec = fixture("secret.gpg");
    QELFileSpec *pubSpec = spec("pubring.pkr", pub), *secSpec = spec("secring.skr", sec);
    const Bytes message = fixture("selfrev.msg");
    const Bytes other = keystest::readFile(keystest::dataPath("fresh_public.gpg"));
    const auto run = [&](QELKeyDB *db, const Bytes &input) {
        roadstest::Verdict v;
        return qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, db),
                         qelOptionTargetKeyDB(ctx, db), qelOptionEventHandler(ctx, roadstest::onEvent, &v),
                         qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx));
    };
    // A commit puts new files in the rings' place.
    const auto inodes = [&] {
        struct stat a {}, b {};
        EXPECT_EQ(::stat((dir + "/pubring.pkr").c_str(), &a), 0);
        EXPECT_EQ(::stat((dir + "/secring.skr").c_str(), &b), 0);
        return std::make_pair(a.st_ino, b.st_ino);
    };
    const auto unchanged = [&](const char *when) {
        EXPECT_EQ(keystest::readFile(dir + "/pubring.pkr"), pub) << when;
        EXPECT_EQ(keystest::readFile(dir + "/secring.skr"), sec) << when;
    };
    const auto first = inodes();
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pubSpec, secSpec, &db), 0);
    EXPECT_EQ(run(db, message), 0);
    unchanged("after a run verifying a message");
    EXPECT_EQ(inodes(), first);
    EXPECT_EQ(run(db, other), 0);
    unchanged("after a run that brought a key, the database still held");
    EXPECT_EQ(inodes(), first);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    const Bytes written = keystest::readFile(dir + "/pubring.pkr");
    EXPECT_GT(written.size(), pub.size());
    const auto second = inodes();
    // Opened again, a run verifying and one bringing what the rings hold
    // change nothing, and nothing is written.
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pubSpec, secSpec, &db), 0);
    EXPECT_EQ(run(db, message), 0);
    EXPECT_EQ(run(db, other), 0);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    EXPECT_EQ(keystest::readFile(dir + "/pubring.pkr"), written);
    EXPECT_EQ(inodes(), second);
}

} // namespace
