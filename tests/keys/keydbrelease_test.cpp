// What a key database's last steps keep: a release, a free or a close never
// fails and never throws, whichever allocation of the context's memory
// manager or of C++ (operator new, replaced for this test program:
// qelTestNewFaults.h) is refused on the way; a commit never loses a secret
// key (a ring as gpg --export-secret-keys writes it, opened as the public
// ring, with and without a secret ring); reading commits nothing; and the
// take-back of a half-finished commit renames, removes and opens only what
// a commit of ours leaves beside the rings.
#include "keys_fixture.h"

#include "qelKeyDBChange.h"
#include "qelKeyIter.h"
#include "qelKeyList.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelTestMemory.h"
#include "qelTestNewFaults.h"

#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

enum class Memory { Context, Cxx };
const char *nameOf(Memory m) { return m == Memory::Context ? "context memory" : "C++ memory"; }

// Whatever is beside the rings of a folder but the rings themselves and
// the files a test put there.
std::set<std::string> namesIn(const std::string &dir)
{
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// ---- releases that memory fails ------------------------------------------------------------

class ReleaseFaults : public keystest::RingDirTest {
protected:
    void TearDown() override
    {
        refuse(Memory::Context, 0);
        refuse(Memory::Cxx, 0);
        RingDirTest::TearDown();
    }
    // A context of its own over the test heap.
    QELContext *newContext()
    {
        QELContextParams params{QELSDKVersion, heap.make()};
        QELContext *own = nullptr;
        EXPECT_EQ(qelContextNewCustom(&params, &own), QELError_NoErr);
        return own;
    }
    void refuse(Memory memory, long n)
    {
        memory == Memory::Context ? void(heap.countdown = n) : qeltest::g_newCountdown.store(n);
    }
    // Whether the allocation counted down to was asked for (and refused).
    bool refused(Memory memory) const
    {
        return memory == Memory::Context ? heap.countdown == 0 : qeltest::g_newCountdown.load() == 0;
    }
    // Runs `step` with the n-th allocation refused, for n = 1, 2, ... until
    // a run asks for fewer; `step` tells what it found wrong. The number
    // of runs that met a refusal.
    template <typename Step>
    long sweep(Memory memory, Step step)
    {
        for (long n = 1;; ++n) {
            bool wasRefused = false;
            const std::string wrong = step([&] { refuse(memory, n); }, [&] {
                wasRefused = refused(memory);
                refuse(memory, 0);
            });
            if (!wrong.empty()) {
                ADD_FAILURE() << nameOf(memory) << ", allocation " << n << " refused: " << wrong;
                return n;
            }
            if (!wasRefused || n > 5000)
                return n - 1;
        }
    }

    qeltest::TestHeap heap;
};

TEST_F(ReleaseFaults, ALastReleaseIsWholeOrNothingAndNeverThrows)
{
    // The rings as gpg exports them and a key of another ring added; the
    // last release commits it, or (committed before) has nothing left to
    // write. Whatever memory it is refused, it answers 0 with the database
    // closed and the rings holding the edit, or (only where its commit
    // failed) a status, the database open with its edit and the rings as
    // they were, and a release after it closes it.
    const Bytes pub = keystest::readFile(keystest::dataPath("public.gpg"));
    const Bytes sec = keystest::readFile(keystest::dataPath("secret.gpg"));
    const Bytes other = keystest::readFile(keystest::dataPath("fresh_public.gpg"));
    for (const bool committed : {true, false})
        for (const Memory memory : {Memory::Context, Memory::Cxx}) {
            Bytes pubEdited, secEdited;
            const auto step = [&](auto refuseNow, auto stop) -> std::string {
                QELContext *own = newContext();
                QELFileSpec *pubSpec = spec("pub.pgp", pub), *secSpec = spec("sec.pgp", sec);
                QELKeyDB *db = nullptr, *source = nullptr;
                std::string wrong;
                if (qelKeyDBOpenFiles(own, QELKeyDBOpen_Writable, pubSpec, secSpec, &db) != 0 ||
                    qelKeyDBOpenFromBuffer(own, other.data(), other.size(), &source) != 0 ||
                    qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr) != 0 ||
                    (committed && qelKeyDBCommit(db) != 0))
                    wrong = "the set-up failed";
                if (source != nullptr && qelKeyDBRelease(source) != 0)
                    wrong = "the source's release failed";
                const Bytes pubBefore = keystest::readFile(dir + "/pub.pgp"),
                            secBefore = keystest::readFile(dir + "/sec.pgp");
                if (wrong.empty()) {
                    refuseNow();
                    const QELStatus s = qelKeyDBRelease(db);
                    stop();
                    const bool open = qelKeyDBAddRef(db) == QELError_NoErr;
                    if (open)
                        static_cast<void>(qelKeyDBRelease(db)); // the reference just taken
                    const Bytes pubNow = keystest::readFile(dir + "/pub.pgp"),
                                secNow = keystest::readFile(dir + "/sec.pgp");
                    if (s == QELError_NoErr) {
                        if (open)
                            wrong = "the release answered 0 and the database is still open";
                        else if (!pubEdited.empty() && (keystest::withoutRingClock(pubNow) != pubEdited ||
                                                        secNow != secEdited))
                            wrong = "the rings do not hold the edit";
                    } else if (committed) {
                        wrong = "a release with nothing to write answered " + std::to_string(s);
                    } else if (!open) {
                        wrong = "the release answered " + std::to_string(s) + " and closed the database";
                    } else if (pubNow != pubBefore || secNow != secBefore) {
                        wrong = "the release answered " + std::to_string(s) + " and the rings changed";
                    } else if (const QELStatus again = qelKeyDBRelease(db); again != QELError_NoErr) {
                        wrong = "the release after a failed one answered " + std::to_string(again);
                    }
                }
                if (!wrong.empty() && db != nullptr && qelKeyDBIsOpen(db)) {
                    static_cast<void>(qelKeyDBDiscardChanges(db));
                    static_cast<void>(qelKeyDBRelease(db));
                }
                if (wrong.empty() && namesIn(dir) != std::set<std::string>{"pub.pgp", "sec.pgp"})
                    wrong = "something was left beside the rings";
                if (qelContextFree(own) != QELError_NoErr && wrong.empty())
                    wrong = "the context could not go";
                return wrong;
            };
            // What the rings hold after a release that was refused nothing.
            ASSERT_EQ(step([] {}, [] {}), "");
            // (The public ring records the clock the edit's trust was
            // worked out at, which the machine's clock moves between runs.)
            pubEdited = keystest::withoutRingClock(keystest::readFile(dir + "/pub.pgp"));
            secEdited = keystest::readFile(dir + "/sec.pgp");
            const long runs = sweep(memory, step);
            // A release that commits asks for memory; one with nothing to
            // write asks for little or none.
            if (!committed) {
                EXPECT_GT(runs, 10) << nameOf(memory);
            }
        }
}

TEST_F(ReleaseFaults, ReleasingWhatANewDatabaseMadeNeverFails)
{
    // A database on new, empty rings (and one in memory): a key set, a key
    // list and an iterator made on it, then each released, and the
    // database, with one allocation refused.
    for (const bool onRings : {true, false})
        for (const Memory memory : {Memory::Context, Memory::Cxx})
            sweep(memory, [&](auto refuseNow, auto stop) -> std::string {
                QELContext *own = newContext();
                QELKeyDB *db = nullptr;
                QELStatus s = onRings ? qelKeyDBOpenFiles(own, QELKeyDBOpen_Writable | QELKeyDBOpen_Create,
                                                          spec("empty.pub", {}), spec("empty.sec", {}), &db)
                                      : qelKeyDBNewInMemory(own, &db);
                QELKeySet *set = nullptr;
                QELKeyList *list = nullptr;
                QELKeyIter *iter = nullptr, *onList = nullptr;
                if (s == 0)
                    s = qelKeyDBNewKeySet(db, &set);
                if (s == 0)
                    s = qelKeyListNew(set, 4, 0, &list);
                if (s == 0)
                    s = qelKeyIterNewOnSet(set, &iter);
                if (s == 0)
                    s = qelKeyIterNewOnList(list, &onList);
                if (s != 0)
                    return "the set-up answered " + std::to_string(s);
                std::string wrong;
                refuseNow();
                const QELStatus released[] = {qelKeyIterFree(onList), qelKeyIterFree(iter), qelKeyListRelease(list),
                                              qelKeySetRelease(set), qelKeyDBRelease(db)};
                stop();
                for (const QELStatus r : released)
                    if (r != QELError_NoErr)
                        wrong += " a release answered " + std::to_string(r);
                if (qelContextFree(own) != QELError_NoErr)
                    wrong += " the context could not go";
                return wrong.empty() ? wrong : (onRings ? "on rings:" : "in memory:") + wrong;
            });
}

TEST_F(ReleaseFaults, TheFirstReleasesOfAProcessAllocateNothingThatMayFail)
{
    // In a process of its own (the test program run again for this test
    // alone), the first key set, key list, iterator and database it
    // releases, with the first or second allocation refused from there on:
    // no release may meet memory made at its first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Memory memory : {Memory::Context, Memory::Cxx})
        for (const long n : {1L, 2L}) {
            SCOPED_TRACE(std::string(nameOf(memory)) + ", allocation " + std::to_string(n));
            EXPECT_EXIT(
                {
                    QELContext *own = newContext();
                    int failed = 0;
                    for (const bool onRings : {true, false}) {
                        QELKeyDB *db = nullptr;
                        QELKeySet *set = nullptr;
                        QELKeyList *list = nullptr;
                        QELKeyIter *iter = nullptr;
                        const std::string name = onRings ? "first" : "";
                        if ((onRings ? qelKeyDBOpenFiles(own, QELKeyDBOpen_Writable, spec(name + ".pub", {}),
                                                         spec(name + ".sec", {}), &db)
                                     : qelKeyDBNewInMemory(own, &db)) != 0 ||
                            qelKeyDBNewKeySet(db, &set) != 0 || qelKeyListNew(set, 4, 0, &list) != 0 ||
                            qelKeyIterNewOnSet(set, &iter) != 0)
                            std::_Exit(2);
                        refuse(memory, n);
                        failed += qelKeyIterFree(iter) != 0;
                        failed += qelKeyListRelease(list) != 0;
                        failed += qelKeySetRelease(set) != 0;
                        failed += qelKeyDBRelease(db) != 0;
                        refuse(memory, 0);
                    }
                    std::_Exit(failed == 0 && qelContextFree(own) == 0 ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }
}

// ---- secret keys in the ring a database reads as its public ring -------------------------------

// The secret-key packets (keys and subkeys) of a ring, whole.
std::vector<Bytes> secretPackets(const Bytes &ring)
{
    std::vector<Bytes> out;
    for (const Bytes &p : keystest::packetsOf(ring)) {
        const int tag = qel::packet::tagOf(p[0]);
        if (tag == 5 || tag == 7)
            out.push_back(p);
    }
    return out;
}

// The keys of a gpg listing: "<record>:<field 15> <fingerprint>" a line, of
// its secret keys (sec, ssb) or of its public keys (pub, sub).
std::string keysListed(const std::vector<std::vector<std::string>> &records, bool secretKeys)
{
    const char *key = secretKeys ? "sec" : "pub", *subkey = secretKeys ? "ssb" : "sub";
    std::string out;
    bool open = false;
    for (const auto &r : records)
        if (!r.empty() && (r[0] == key || r[0] == subkey))
            open = true, out += r[0] + ":" + (r.size() > 14 ? r[14] : "") + " ";
        else if (!r.empty() && r[0] == "fpr" && open && r.size() > 9)
            out += r[9] + "\n", open = false;
    return out;
}

// What gpg lists of a ring it imports, its secret keys or its public keys
// (empty when gpg is not there to ask).
std::string gpgKeys(const Bytes &ring, const std::string &scratch, bool secretKeys = true)
{
    if (std::system("gpg --version >/dev/null 2>&1") != 0)
        return {};
    const std::string home = scratch + "/gnupg", file = scratch + "/ring.gpg", listing = scratch + "/listing";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(ring.data()), std::streamsize(ring.size()));
    const std::string gpg = "gpg --homedir " + home + " --batch --pinentry-mode loopback --passphrase '' ";
    const int rc = std::system((gpg + "--import " + file + " >/dev/null 2>&1 && " + gpg +
                                "--with-colons --fixed-list-mode --with-fingerprint --with-subkey-fingerprint " +
                                (secretKeys ? "--list-secret-keys > " : "--list-keys > ") + listing +
                                " 2>/dev/null; gpgconf --homedir " + home + " --kill all >/dev/null 2>&1")
                                   .c_str());
    std::string out;
    if (rc == 0)
        out = keysListed(keystest::colonRecords(std::string(std::istreambuf_iterator<char>(std::ifstream(listing).rdbuf()), {})),
                         secretKeys);
    fs::remove_all(home);
    return out;
}

// gpg's own listing of the fixture's secret keys, read from its colons file.
std::string listedSecretKeys(const std::string &colonsName)
{
    return keysListed(keystest::colons(colonsName), true);
}

// The fingerprints of a listing as keysListed gives it.
std::set<std::string> fingerprintsOf(const std::string &listing)
{
    std::set<std::string> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        out.insert(line.substr(line.find(' ') + 1));
    return out;
}

struct SecretRingCase {
    const char *ring;    // gpg --export-secret-keys
    const char *colons;  // gpg's listing of its secret keys
};
const SecretRingCase kSecretRings[] = {{"secret.gpg", "secret.colons"},
                                       {"protected_secret.gpg", "protected_secret.colons"}};

class SecretRingCommit : public keystest::RingDirTest {
protected:
    // Every key's validity and standing asked, as a reader would.
    void readEverything(QELKeyDB *db)
    {
        for (QELKeyObject *k : keystest::liveKeys(db)) {
            std::int32_t validity = 0;
            std::uint8_t revoked = 0;
            EXPECT_EQ(qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity), 0);
            EXPECT_EQ(qelKeyObjGetBoolProperty(k, QELProperty_IsRevoked, &revoked), 0);
        }
    }
    // The ring's bytes as the public ring of a writable database, with a
    // new, empty secret ring where asked.
    QELKeyDB *openAsPublicRing(const std::string &name, const Bytes &ring, bool withSecretRing)
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, spec(name, ring),
                                    withSecretRing ? spec(name + ".sec", {}) : nullptr, &db),
                  0);
        return db;
    }
    // A key of another ring added: an edit to commit.
    void edit(QELKeyDB *db)
    {
        const Bytes other = keystest::readFile(keystest::dataPath("fresh_public.gpg"));
        QELKeyDB *source = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, other.data(), other.size(), &source), 0);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
        EXPECT_EQ(qelKeyDBRelease(source), 0);
    }
};

TEST_F(SecretRingCommit, AReaderOfASecretRingOpenedWritableWritesNothing)
{
    // A ring gpg exported has no trust packets: its validities are worked
    // out when first asked, which is no edit, and the release writes
    // nothing (the secret packets were once written back in their public
    // form here).
    for (const SecretRingCase &c : kSecretRings) {
        SCOPED_TRACE(c.ring);
        const Bytes ring = keystest::readFile(keystest::dataPath(c.ring));
        QELKeyDB *db = openAsPublicRing(std::string("read-") + c.ring, ring, false);
        ASSERT_NE(db, nullptr);
        readEverything(db);
        EXPECT_EQ(qelKeyDBCommit(db), 0);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        EXPECT_EQ(keystest::readFile(dir + "/read-" + c.ring), ring);
    }
}

TEST_F(SecretRingCommit, ACommitWithoutASecretRingWritesSecretKeysBackWhole)
{
    // Edited and committed, the ring keeps every secret packet it held,
    // byte for byte, and gpg finds the same secret keys in it.
    for (const SecretRingCase &c : kSecretRings) {
        SCOPED_TRACE(c.ring);
        const Bytes ring = keystest::readFile(keystest::dataPath(c.ring));
        const std::string name = std::string("alone-") + c.ring;
        QELKeyDB *db = openAsPublicRing(name, ring, false);
        ASSERT_NE(db, nullptr);
        readEverything(db);
        edit(db);
        EXPECT_EQ(qelKeyDBCommit(db), 0);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        const Bytes written = keystest::readFile(dir + "/" + name);
        EXPECT_EQ(secretPackets(written), secretPackets(ring));
        EXPECT_GT(written.size(), ring.size()); // and the key added
        if (const std::string listed = gpgKeys(written, dir); !listed.empty()) {
            EXPECT_EQ(listed, listedSecretKeys(c.colons));
        }
        // Opened again, each key is secret.
        QELKeyDB *again = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, spec(name + ".again", written), nullptr, &again), 0);
        std::size_t secretKeys = 0;
        for (QELKeyObject *k : keystest::liveKeys(again))
            secretKeys += qelKeyObjIsSecret(k) ? 1 : 0;
        EXPECT_EQ(secretKeys, 2u + (std::string(c.ring) == "secret.gpg" ? 2u : 0u));
        EXPECT_EQ(qelKeyDBRelease(again), 0);
    }
}

TEST_F(SecretRingCommit, WithASecretRingTheSecretPacketsMoveThereWhole)
{
    // Every secret packet goes whole into the secret ring and only its
    // public form into the public ring: the keys this SDK parses and the
    // key block it keeps as read (the passphrase-protected Ed25519 key's,
    // once written whole into the public ring). gpg finds the fixture's
    // secret keys in the secret ring, the same keys in the public ring, and
    // no secret key there.
    for (const SecretRingCase &c : kSecretRings) {
        SCOPED_TRACE(c.ring);
        const Bytes ring = keystest::readFile(keystest::dataPath(c.ring));
        const std::string name = std::string("pair-") + c.ring;
        QELKeyDB *db = openAsPublicRing(name, ring, true);
        ASSERT_NE(db, nullptr);
        edit(db);
        EXPECT_EQ(qelKeyDBCommit(db), 0);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        const Bytes secretRing = keystest::readFile(dir + "/" + name + ".sec"),
                    publicRing = keystest::readFile(dir + "/" + name);
        std::vector<Bytes> inSecret = secretPackets(secretRing), expected = secretPackets(ring);
        EXPECT_TRUE(secretPackets(publicRing).empty());
        std::sort(inSecret.begin(), inSecret.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(inSecret, expected);
        const std::string listed = listedSecretKeys(c.colons);
        if (const std::string fromSecret = gpgKeys(secretRing, dir); !fromSecret.empty()) {
            EXPECT_EQ(fromSecret, listed);
            EXPECT_EQ(gpgKeys(publicRing, dir), "");
            const std::set<std::string> mine = fingerprintsOf(listed),
                                        inPublic = fingerprintsOf(gpgKeys(publicRing, dir, false));
            EXPECT_TRUE(std::includes(inPublic.begin(), inPublic.end(), mine.begin(), mine.end()))
                << gpgKeys(publicRing, dir, false);
        }
    }
}

TEST_F(SecretRingCommit, ASecretKeyFromElsewhereWithoutASecretRingIsRefused)
{
    // Secret keys added to a database of a public ring alone have no ring
    // to go to: the commit refuses, says why, and the ring keeps its bytes;
    // the edits stay until they are given up.
    const Bytes ring = keystest::readFile(keystest::dataPath("public.gpg"));
    const Bytes secret = keystest::readFile(keystest::dataPath("protected_secret.gpg"));
    QELKeyDB *db = nullptr, *source = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, spec("pub.pgp", ring), nullptr, &db), 0);
    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, secret.data(), secret.size(), &source), 0);
    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
    EXPECT_EQ(qelKeyDBRelease(source), 0);
    EXPECT_EQ(qelKeyDBCommit(db), QELError_SecretKeyWithoutRing);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_SecretKeyWithoutRing);
    QELStatus last = 0;
    EXPECT_EQ(qelKeyDBGetLastError(db, &last), 0);
    EXPECT_EQ(last, QELError_SecretKeyWithoutRing);
    EXPECT_EQ(keystest::readFile(dir + "/pub.pgp"), ring);
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"pub.pgp"});
    EXPECT_EQ(qelKeyDBDiscardChanges(db), 0);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    EXPECT_EQ(keystest::readFile(dir + "/pub.pgp"), ring);
}

// ---- the take-back of a half-finished commit --------------------------------------------------

class TakeBack : public keystest::RingDirTest {};

TEST_F(TakeBack, OnlyWhatACommitOfOursLeavesIsRenamedOrOpened)
{
    // Beside a pair of rings, the names of a commit that stopped between
    // its renames (the old secret ring's second name with the new public
    // ring's staging name beside it: the old pair counts and is put back),
    // one of them planted as something no commit of ours leaves. Each
    // planted row leaves every file where and as it was and names it;
    // taken away, the next writable open settles the rest.
    const Bytes pub = keystest::readFile(keystest::dataPath("public.gpg"));
    const Bytes sec = keystest::readFile(keystest::dataPath("secret.gpg"));
    const Bytes oldSec = keystest::readFile(keystest::dataPath("fresh_secret.gpg"));
    const Bytes junk{'j', 'u', 'n', 'k'};
    enum class Plant { Nothing, Link, Folder, OtherOwner };
    struct Row {
        const char *what;
        const char *name; // the name planted
        Plant plant;
        bool readerRefuses; // a reader, who reads the old pair, meets it
    };
    const Row rows[] = {
        {"the old secret ring's second name, as a commit leaves it", "sec.pgp.qelold", Plant::Nothing, false},
        {"the old secret ring's second name a link", "sec.pgp.qelold", Plant::Link, true},
        {"the old secret ring's second name a folder", "sec.pgp.qelold", Plant::Folder, true},
        {"the old secret ring's second name another user's file", "sec.pgp.qelold", Plant::OtherOwner, true},
        {"the old public ring's second name a link", "pub.pgp.qelold", Plant::Link, true},
        {"the new public ring's staging name (the mark) a link", "pub.pgp.qelnew", Plant::Link, true},
        {"the new public ring's staging name another user's file", "pub.pgp.qelnew", Plant::OtherOwner, true},
        {"the new secret ring's staging name a link", "sec.pgp.qelnew", Plant::Link, false},
    };
    const bool root = ::geteuid() == 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.plant == Plant::OtherOwner && !root)
            continue; // only root can give a file away
        const std::string folder = dir + "/" + std::to_string(&row - rows);
        fs::create_directory(folder);
        const auto put = [&](const std::string &name, const Bytes &bytes) {
            std::ofstream(folder + "/" + name, std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        };
        put("pub.pgp", pub);
        put("sec.pgp", sec);
        put("victim", junk);
        // The state of a commit that stopped between its renames.
        put("sec.pgp.qelold", oldSec);
        put("pub.pgp.qelnew", pub);
        const std::string planted = folder + "/" + row.name;
        switch (row.plant) {
        case Plant::Nothing: break;
        case Plant::Link:
            fs::remove(planted);
            fs::create_symlink(folder + "/victim", planted);
            break;
        case Plant::Folder:
            fs::remove(planted);
            fs::create_directory(planted);
            break;
        case Plant::OtherOwner: ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0); break;
        }
        const std::set<std::string> before = namesIn(folder);
        QELFileSpec *pubSpec = nullptr, *secSpec = nullptr;
        ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (folder + "/pub.pgp").c_str(), &pubSpec), 0);
        ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (folder + "/sec.pgp").c_str(), &secSpec), 0);
        specs.push_back(pubSpec);
        specs.push_back(secSpec);
        for (const std::uint32_t flags : {std::uint32_t(QELKeyDBOpen_ReadOnly), std::uint32_t(QELKeyDBOpen_Writable)}) {
            QELKeyDB *db = nullptr;
            const QELStatus s = qelKeyDBOpenFiles(ctx, flags, pubSpec, secSpec, &db);
            if (row.plant == Plant::Nothing || (flags == QELKeyDBOpen_ReadOnly && !row.readerRefuses)) {
                EXPECT_EQ(s, 0) << flags;
            } else {
                EXPECT_EQ(s, QELError_RingLeftoverForeign) << flags;
            }
            if (db != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(db), 0);
            }
        }
        if (row.plant == Plant::Nothing) {
            // Put back: the old secret ring at its name, nothing beside.
            EXPECT_EQ(keystest::readFile(folder + "/sec.pgp"), oldSec);
            EXPECT_EQ(namesIn(folder), (std::set<std::string>{"pub.pgp", "sec.pgp", "victim"}));
            continue;
        }
        EXPECT_EQ(namesIn(folder), before);
        EXPECT_EQ(keystest::readFile(folder + "/pub.pgp"), pub);
        EXPECT_EQ(keystest::readFile(folder + "/sec.pgp"), sec);
        EXPECT_EQ(keystest::readFile(folder + "/victim"), junk);
        struct stat st {};
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), row.plant == Plant::Link);
        // The planted name taken away, the open settles what is left.
        fs::remove_all(planted);
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pubSpec, secSpec, &db), 0);
        if (db != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(db), 0);
        }
        EXPECT_EQ(namesIn(folder), (std::set<std::string>{"pub.pgp", "sec.pgp", "victim"}));
    }
}

} // namespace
