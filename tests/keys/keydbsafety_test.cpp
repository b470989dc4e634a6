// Key databases that never lose a key: one lock per ring across contexts
// and processes, commits that refuse a ring someone else wrote, recovery of
// a commit cut short between its renames, commits without hard links,
// commits under every one or two failing file calls and crashes in them,
// releases that keep unsaved edits, handles that outlive their database,
// and the housekeeping pass under one lock with the callers.
#include "keys_fixture.h"

#include "qelEnumeratedSet.h"
#include "qelKeyDBChange.h"
#include "qelKeyMan.h"
#include "qelFileSpecInternal.h"
#include "qelKeyIter.h"
#include "qelKeyList.h"
#include "qelKeySet.h"
#include "qelPkAlg.h"
#include "qelPublicKey.h"
#include "qelTestHooks.h"
#include "qelTestMemory.h"
#include "qelTestSanitizers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <csignal>
#include <cstdio>
#include <set>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace keystest;
namespace fs = std::filesystem;

namespace {
// Makes hard links fail as on a file system that has none (FAT, some
// network and FUSE file systems).
std::atomic<bool> g_noHardLinks{false};
} // namespace

// Every link(2) of this program comes here.
extern "C" int link(const char *from, const char *to)
{
    if (g_noHardLinks.load()) {
        errno = EPERM;
        return -1;
    }
    return int(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

// And every linkat(2), the file layer's.
extern "C" int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    if (g_noHardLinks.load()) {
        errno = EPERM;
        return -1;
    }
    return int(::syscall(SYS_linkat, fromDir, from, toDir, to, flags));
}

namespace {

class KeyDBSafety : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        char tmpl[] = "/tmp/qelkeysafeXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::copy_file(dataPath("public.gpg"), dir + "/pubring.pkr");
        fs::copy_file(dataPath("secret.gpg"), dir + "/secring.skr");
        pubSpec = spec(dir + "/pubring.pkr");
        secSpec = spec(dir + "/secring.skr");
    }
    void TearDown() override
    {
        qelKeyDBFailRingRenameForTesting(0);
        g_noHardLinks = false;
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(ctx));
        for (QELFileSpec *s : specs_)
            static_cast<void>(qelFileSpecFree(s));
        ContextTest::TearDown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    QELFileSpec *spec(const std::string &path, QELContext *c = nullptr)
    {
        QELFileSpec *s = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(c ? c : ctx), path.c_str(), &s), 0);
        if (c == nullptr)
            specs_.push_back(s);
        return s;
    }
    QELKeyDB *open(std::uint32_t flags, QELStatus *status = nullptr, QELContext *c = nullptr,
                   QELFileSpec *p = nullptr, QELFileSpec *s = nullptr)
    {
        QELStatus st = 0;
        QELKeyDB *db = qelKeyDBOpenRingFiles(c ? c : ctx, p ? p : pubSpec, s ? s : secSpec, flags, &st);
        if (status) *status = st;
        return db;
    }
    // The failure the database keeps from its last commit, as a caller reads it.
    static QELStatus commitError(QELKeyDB *db)
    {
        QELStatus error = 1;
        EXPECT_EQ(qelKeyDBGetLastError(db, &error), QELError_NoErr);
        return error;
    }
    // Removes the first key and marks the database changed.
    static void removeAKey(QELKeyDB *db)
    {
        ASSERT_EQ(qelKeyObjMarkDeleted(liveKeys(db).at(0)), 0);
        qelKeyDBMarkChanged(db, true);
    }
    // The rings opened writable in a context of its own; the specs go
    // before the context.
    struct Own {
        QELContext *context = nullptr;
        QELFileSpec *pub = nullptr;
        QELFileSpec *sec = nullptr;
        QELKeyDB *db = nullptr;
        void freeSpecs()
        {
            static_cast<void>(qelFileSpecFree(pub));
            static_cast<void>(qelFileSpecFree(sec));
        }
    };
    Own openInOwnContext()
    {
        Own own;
        EXPECT_EQ(qelContextNew(QELSDKVersion, &own.context), QELError_NoErr);
        own.pub = spec(dir + "/pubring.pkr", own.context);
        own.sec = spec(dir + "/secring.skr", own.context);
        own.db = open(QELKeyDBOpen_Writable, nullptr, own.context, own.pub, own.sec);
        return own;
    }
    std::vector<std::uint8_t> pub() { return readFile(dir + "/pubring.pkr"); }
    std::vector<std::uint8_t> sec() { return readFile(dir + "/secring.skr"); }
    // The key IDs a ring file holds.
    std::set<std::string> keyIDs(const std::string &path)
    {
        std::set<std::string> ids;
        QELKeyDB *db = openBuffer(readFile(path));
        EXPECT_NE(db, nullptr) << path;
        if (db == nullptr)
            return ids;
        for (QELKeyObject *k : liveKeys(db))
            ids.insert(keyIDHex(k));
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        return ids;
    }
    std::set<std::string> entries()
    {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.insert(e.path().filename().string());
        return names;
    }
    const std::set<std::string> kRingsOnly{"pubring.pkr", "secring.skr"};

    std::string dir;
    QELFileSpec *pubSpec = nullptr;
    QELFileSpec *secSpec = nullptr;

private:
    std::vector<QELFileSpec *> specs_;
};

// Runs fn in a child process and returns its exit status.
template <typename Fn>
int inChild(Fn fn)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(KeyDBSafety, OneRingIsOneDatabaseInAProcess)
{
    QELKeyDB *db = open(QELKeyDBOpen_Writable);
    ASSERT_NE(db, nullptr);
    // Another context is refused instead of locking the ring a second time.
    QELContext *other = nullptr;
    ASSERT_EQ(qelContextNew(QELSDKVersion, &other), 0);
    QELFileSpec *otherPub = spec(dir + "/pubring.pkr", other), *otherSec = spec(dir + "/secring.skr", other);
    QELStatus s = 0;
    EXPECT_EQ(open(QELKeyDBOpen_Writable, &s, other, otherPub, otherSec), nullptr);
    EXPECT_EQ(s, QELError_FileLocked);
    EXPECT_EQ(open(0, &s, other, otherPub, nullptr), nullptr);
    EXPECT_EQ(s, QELError_FileLocked);
    // So is the public ring paired with another secret ring.
    fs::copy_file(dataPath("secret.gpg"), dir + "/other.skr");
    EXPECT_EQ(open(0, &s, nullptr, nullptr, spec(dir + "/other.skr")), nullptr);
    EXPECT_EQ(s, QELError_FileLocked);
    // The same files under other names are the same database.
    fs::create_symlink(dir + "/pubring.pkr", dir + "/link.pkr");
    EXPECT_EQ(open(0, &s, nullptr, spec(dir + "/link.pkr")), db);
    EXPECT_EQ(db->refCount, 2);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    // Once it is closed, the other context may have it.
    QELKeyDB *theirs = open(QELKeyDBOpen_Writable, &s, other, otherPub, otherSec);
    EXPECT_NE(theirs, nullptr);
    EXPECT_EQ(qelKeyDBRelease(theirs), 0);
    static_cast<void>(qelFileSpecFree(otherPub));
    static_cast<void>(qelFileSpecFree(otherSec));
    EXPECT_EQ(qelContextFree(other), 0);
}

TEST_F(KeyDBSafety, AnotherProcessStaysLockedOutAcrossCommits)
{
    QELKeyDB *db = open(QELKeyDBOpen_Writable);
    ASSERT_NE(db, nullptr);
    // Whatever else of this process opens and closes the ring (here a plain
    // read) must not drop the lock.
    ASSERT_FALSE(pub().empty());
    ASSERT_FALSE(sec().empty());
    auto otherOpens = [&] {
        return inChild([&] {
            // The child forgets what it inherited and opens as a process of
            // its own would.
            qelKeyDBLetRingsGo(ctx);
            QELStatus s = 0;
            QELKeyDB *theirs = open(QELKeyDBOpen_Writable, &s);
            return theirs == nullptr && s == QELError_FileLocked ? 0 : 1;
        });
    };
    EXPECT_EQ(otherOpens(), 0);
    // The rings a commit writes are locked before they take the rings' names.
    removeAKey(db);
    ASSERT_EQ(qelKeyDBCommit(db), 0);
    EXPECT_EQ(otherOpens(), 0);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    EXPECT_EQ(inChild([&] {
                  qelKeyDBLetRingsGo(ctx);
                  QELKeyDB *theirs = open(QELKeyDBOpen_Writable);
                  return theirs != nullptr && liveKeys(theirs).size() == 3 ? 0 : 1;
              }),
              0);
}

TEST_F(KeyDBSafety, CommitRefusesARingSomeoneElseWrote)
{
    struct Case {
        const char *what;
        void (*change)(const std::string &ring);
    };
    const Case cases[] = {
        {"replaced", [](const std::string &ring) {
             std::ofstream(ring + ".theirs", std::ios::binary) << std::ifstream(dataPath("keyuse.gpg"), std::ios::binary).rdbuf();
             fs::rename(ring + ".theirs", ring);
         }},
        {"appended", [](const std::string &ring) {
             std::ofstream(ring, std::ios::binary | std::ios::app) << std::ifstream(dataPath("keyuse.gpg"), std::ios::binary).rdbuf();
         }},
    };
    for (const Case &c : cases) {
        for (const char *ring : {"/pubring.pkr", "/secring.skr"}) {
            fs::copy_file(dataPath("public.gpg"), dir + "/pubring.pkr", fs::copy_options::overwrite_existing);
            fs::copy_file(dataPath("secret.gpg"), dir + "/secring.skr", fs::copy_options::overwrite_existing);
            QELKeyDB *db = open(QELKeyDBOpen_Writable);
            ASSERT_NE(db, nullptr);
            removeAKey(db);
            c.change(dir + ring);
            const auto pubTheirs = pub(), secTheirs = sec();
            EXPECT_EQ(qelKeyDBCommit(db), QELError_FileLocked) << c.what << ring;
            EXPECT_EQ(pub(), pubTheirs) << c.what << ring;
            EXPECT_EQ(sec(), secTheirs) << c.what << ring;
            EXPECT_EQ(entries(), kRingsOnly) << c.what << ring;
            // The release says so too, each time, and keeps the database;
            // it goes once its edit is given up.
            EXPECT_EQ(qelKeyDBRelease(db), QELError_FileLocked);
            EXPECT_EQ(qelKeyDBRelease(db), QELError_FileLocked);
            EXPECT_EQ(qelContextGetKeyDBList(ctx), db);
            EXPECT_EQ(qelKeyDBDiscardChanges(db), QELError_NoErr);
            EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
            EXPECT_EQ(qelContextGetKeyDBList(ctx), nullptr);
            EXPECT_EQ(pub(), pubTheirs) << c.what << ring;
        }
    }
}

TEST_F(KeyDBSafety, ACommitCutShortBetweenItsRenamesLeavesAConsistentPair)
{
    const auto before = keyIDs(dir + "/pubring.pkr");
    ASSERT_EQ(before.size(), 4u);
    struct Case {
        bool hardLinks;
        int crashAfter; // rename after which the process ends
        std::size_t keysAfter;
    };
    for (const Case c : {Case{true, 1, 4}, Case{true, 2, 3}, Case{false, 1, 4}, Case{false, 2, 3}}) {
        SCOPED_TRACE(testing::Message() << "hard links " << c.hardLinks << ", crash after rename " << c.crashAfter);
        fs::copy_file(dataPath("public.gpg"), dir + "/pubring.pkr", fs::copy_options::overwrite_existing);
        fs::copy_file(dataPath("secret.gpg"), dir + "/secring.skr", fs::copy_options::overwrite_existing);
        g_noHardLinks = !c.hardLinks;
        EXPECT_EQ(inChild([&] {
                      QELKeyDB *db = open(QELKeyDBOpen_Writable);
                      if (db == nullptr)
                          return 1;
                      removeAKey(db);
                      qelKeyDBCrashAfterRingRenameForTesting(c.crashAfter);
                      static_cast<void>(qelKeyDBCommit(db));
                      return 2; // the crash never came
                  }),
                  86);
        EXPECT_TRUE(fs::exists(dir + "/secring.skr.qelold"));
        QELKeyDB *db = open(QELKeyDBOpen_Writable);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(liveKeys(db).size(), c.keysAfter);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        EXPECT_EQ(entries(), kRingsOnly);
        const auto pubIDs = keyIDs(dir + "/pubring.pkr");
        EXPECT_EQ(pubIDs.size(), c.keysAfter);
        EXPECT_EQ(keyIDs(dir + "/secring.skr"), pubIDs);
    }
}

TEST_F(KeyDBSafety, CommitWorksWithoutHardLinks)
{
    g_noHardLinks = true;
    ::chmod((dir + "/secring.skr").c_str(), 0640);
    QELKeyDB *db = open(QELKeyDBOpen_Writable);
    ASSERT_NE(db, nullptr);
    removeAKey(db);
    ASSERT_EQ(qelKeyDBCommit(db), 0);
    EXPECT_EQ(entries(), kRingsOnly);
    // A failed public rename puts the old secret ring back.
    removeAKey(db);
    const auto pubBefore = pub(), secBefore = sec();
    qelKeyDBFailRingRenameForTesting(2);
    EXPECT_EQ(qelKeyDBCommit(db), QELError_FileOpFailed);
    EXPECT_EQ(pub(), pubBefore);
    EXPECT_EQ(sec(), secBefore);
    EXPECT_EQ(entries(), kRingsOnly);
    ASSERT_EQ(qelKeyDBCommit(db), 0);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    EXPECT_EQ(keyIDs(dir + "/pubring.pkr").size(), 2u);
    EXPECT_EQ(keyIDs(dir + "/secring.skr").size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/secring.skr").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(KeyDBSafety, AReleaseWhoseCommitFailsKeepsTheEditsForARetry)
{
    const auto pubBefore = pub();
    QELKeyDB *db = open(QELKeyDBOpen_Writable);
    ASSERT_NE(db, nullptr);
    removeAKey(db);
    qelKeyDBFailRingRenameForTesting(-1);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_FileOpFailed);
    EXPECT_EQ(pub(), pubBefore);
    // Still open, with the edit.
    std::uint32_t n = 0;
    ASSERT_EQ(qelKeyDBCountKeys(db, &n), 0);
    EXPECT_EQ(n, 3u);
    qelKeyDBFailRingRenameForTesting(0);
    EXPECT_EQ(qelKeyDBCommit(db), 0);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    EXPECT_EQ(qelContextGetKeyDBList(ctx), nullptr);
    EXPECT_EQ(keyIDs(dir + "/pubring.pkr").size(), 3u);
}

// A ring that can no longer grow (the file-size limit below its size):
// every release fails the same way and keeps the reference and the edit,
// however often it is tried; the edit is written once the limit is lifted.
TEST_F(KeyDBSafety, ReleasesUnderAFileSizeLimitKeepTheEditUntilOneSucceeds)
{
    const auto pubBefore = pub();
    QELKeyDB *db = open(QELKeyDBOpen_Writable);
    ASSERT_NE(db, nullptr);
    removeAKey(db);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QELStatus first = QELError_NoErr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const QELStatus s = qelKeyDBRelease(db);
        EXPECT_NE(s, QELError_NoErr);
        if (attempt == 0)
            first = s;
        EXPECT_EQ(s, first); // said the same way each time
        EXPECT_EQ(commitError(db), first);
        std::uint32_t n = 0;
        ASSERT_EQ(qelKeyDBCountKeys(db, &n), QELError_NoErr); // still open
        EXPECT_EQ(n, 3u);                                     // with the edit
        EXPECT_EQ(qelContextGetKeyDBList(ctx), db);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(pub(), pubBefore);
    EXPECT_EQ(qelKeyDBCommit(db), QELError_NoErr);
    EXPECT_EQ(commitError(db), QELError_NoErr); // nothing left unwritten
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    EXPECT_EQ(qelContextGetKeyDBList(ctx), nullptr);
    EXPECT_EQ(keyIDs(dir + "/pubring.pkr").size(), 3u);
    // Released for good: the handle is refused without being read.
    EXPECT_EQ(qelKeyDBRelease(db), QELError_BadParams);
}

// An edit that cannot be written, whether its database was kept alive past
// its last release (the release answers 0, the housekeeping pass would
// retry) or its release failed: freeing the context and cleaning up the SDK
// refuse while it lasts, and the database tells why; once the file-size
// limit is lifted, the clean-up writes the edit. In a child process, whose
// SDK the clean-up ends.
TEST_F(KeyDBSafety, CleanupRefusesWhileAnEditCannotBeWrittenAndWritesItLater)
{
    const auto pubBefore = pub();
    for (const bool keepAlive : {true, false}) {
        SCOPED_TRACE(keepAlive ? "kept alive" : "plain release");
        fs::copy_file(dataPath("public.gpg"), dir + "/pubring.pkr", fs::copy_options::overwrite_existing);
        fs::copy_file(dataPath("secret.gpg"), dir + "/secring.skr", fs::copy_options::overwrite_existing);
        // The exit code names the first check that failed.
        const int failed = inChild([&] {
            Own own = openInOwnContext();
            if (own.db == nullptr || (keepAlive && qelKeyDBSetKeepAlive(own.db, 3600) != QELError_NoErr))
                return 1;
            removeAKey(own.db);
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit saved{};
            if (::getrlimit(RLIMIT_FSIZE, &saved) != 0)
                return 2;
            rlimit small = saved;
            small.rlim_cur = 64;
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
                return 2;
            const QELStatus releaseStatus = qelKeyDBRelease(own.db);
            if ((releaseStatus == QELError_NoErr) != keepAlive)
                return 3;
            QELStatus kept = QELError_NoErr;
            if (qelKeyDBGetLastError(own.db, &kept) != QELError_NoErr || kept == QELError_NoErr ||
                (!keepAlive && kept != releaseStatus))
                return 4;
            if (qelContextFree(own.context) != QELError_ContextInUse)
                return 5;
            // Forced first: other suites of this program may hold starts.
            if (qelSDKForceCleanup() != kept || !qelSDKIsInitialized())
                return 6;
            for (int attempt = 0; attempt < 2; ++attempt)
                if (qelSDKCleanup() != kept || !qelSDKIsInitialized())
                    return 6;
            if (pub() != pubBefore)
                return 7;
            if (::setrlimit(RLIMIT_FSIZE, &saved) != 0)
                return 2;
            if (qelSDKCleanup() != QELError_NoErr || qelSDKIsInitialized())
                return 8;
            return 0;
        });
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(keyIDs(dir + "/pubring.pkr").size(), 3u);
        EXPECT_EQ(keyIDs(dir + "/secring.skr").size(), 3u);
    }
}

// A caller's retry loop: release until it works, giving the edits up
// explicitly when the commit keeps failing. The rings stay as they were.
TEST_F(KeyDBSafety, GivingUpTheEditsIsAnExplicitCall)
{
    const auto pubBefore = pub();
    const auto secBefore = sec();
    QELKeyDB *db = open(QELKeyDBOpen_Writable);
    ASSERT_NE(db, nullptr);
    removeAKey(db);
    qelKeyDBFailRingRenameForTesting(-1);
    int attempts = 0;
    QELStatus s = QELError_NoErr;
    while ((s = qelKeyDBRelease(db)) != QELError_NoErr) {
        ASSERT_EQ(s, QELError_FileOpFailed);
        if (++attempts == 5) {
            ASSERT_EQ(qelKeyDBDiscardChanges(db), QELError_NoErr);
        }
        ASSERT_LE(attempts, 5);
    }
    EXPECT_EQ(attempts, 5);
    qelKeyDBFailRingRenameForTesting(0);
    EXPECT_EQ(qelContextGetKeyDBList(ctx), nullptr);
    EXPECT_EQ(pub(), pubBefore);
    EXPECT_EQ(sec(), secBefore);
    EXPECT_EQ(qelKeyDBDiscardChanges(db), QELError_BadParams);
}

// A context outlives its databases: freeing it first is refused while a
// database of it is referenced, keeps an edit it could not write, or has a
// key set alive; the context stays usable and goes once they have gone.
TEST_F(KeyDBSafety, AContextIsNotFreedBeforeItsDatabases)
{
    Own own = openInOwnContext();
    QELContext *c = own.context;
    QELKeyDB *db = own.db;
    ASSERT_NE(db, nullptr);
    removeAKey(db);
    EXPECT_EQ(qelContextFree(c), QELError_ContextInUse);
    // Still whole: the database, its edit and the context.
    std::uint32_t n = 0;
    ASSERT_EQ(qelKeyDBCountKeys(db, &n), QELError_NoErr);
    EXPECT_EQ(n, 3u);
    void *value = nullptr;
    EXPECT_EQ(qelContextGetUserValue(c, &value), QELError_NoErr);

    // Released with a failed commit: still the context's.
    qelKeyDBFailRingRenameForTesting(-1);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_FileOpFailed);
    EXPECT_EQ(qelContextFree(c), QELError_ContextInUse);
    qelKeyDBFailRingRenameForTesting(0);
    QELKeySet *set = nullptr;
    ASSERT_EQ(qelKeyDBNewKeySet(db, &set), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    EXPECT_EQ(keyIDs(dir + "/pubring.pkr").size(), 3u);
    // Closed, but its key set holds the record.
    EXPECT_EQ(qelContextFree(c), QELError_ContextInUse);
    EXPECT_EQ(qelKeySetRelease(set), QELError_NoErr);
    own.freeSpecs();
    EXPECT_EQ(qelContextFree(c), QELError_NoErr);
    EXPECT_EQ(qelContextFree(c), QELError_BadParams);
}

// A database kept alive past its release is closed, and committed, when its
// context is freed.
TEST_F(KeyDBSafety, FreeingAContextCommitsAndClosesItsKeptDatabases)
{
    Own own = openInOwnContext();
    QELContext *c = own.context;
    QELKeyDB *db = own.db;
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(qelKeyDBSetKeepAlive(db, 3600), QELError_NoErr);
    removeAKey(db);
    qelKeyDBFailRingRenameForTesting(-1);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr); // kept alive, with the edit
    EXPECT_EQ(qelContextFree(c), QELError_ContextInUse);
    qelKeyDBFailRingRenameForTesting(0);
    own.freeSpecs();
    EXPECT_EQ(qelContextFree(c), QELError_NoErr);
    EXPECT_EQ(keyIDs(dir + "/pubring.pkr").size(), 3u);
}

TEST_F(KeyDBSafety, TheHousekeepingPassRetriesAClosingCommitThatFailed)
{
    QELKeyDB *db = open(QELKeyDBOpen_Writable);
    ASSERT_NE(db, nullptr);
    removeAKey(db);
    ASSERT_EQ(qelKeyDBSetKeepAlive(db, 30), 0);
    qelKeyDBFailRingRenameForTesting(-1);
    // Kept alive: the release drops the count, the database keeps the edits
    // and the failure, for the housekeeping pass.
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    EXPECT_EQ(commitError(db), QELError_FileOpFailed);
    ASSERT_EQ(qelKeyDBSetKeepAliveLocal(db, 0), 0); // the deadline is now
    for (int pass = 0; pass < 2; ++pass) {
        qelKeyDBCloseExpired(ctx);
        ASSERT_EQ(qelContextGetKeyDBList(ctx), db) << pass;
        EXPECT_EQ(commitError(db), QELError_FileOpFailed);
    }
    EXPECT_EQ(qelKeyDBCloseUnreferencedLocal(ctx), QELError_FileOpFailed);
    ASSERT_EQ(qelContextGetKeyDBList(ctx), db);
    qelKeyDBFailRingRenameForTesting(0);
    qelKeyDBCloseExpired(ctx);
    EXPECT_EQ(qelContextGetKeyDBList(ctx), nullptr);
    EXPECT_EQ(keyIDs(dir + "/pubring.pkr").size(), 3u);
    EXPECT_EQ(keyIDs(dir + "/secring.skr").size(), 3u);
}

TEST_F(KeyDBSafety, HandlesAnswerAfterTheirDatabaseIsReleased)
{
    QELKeyDB *db = openBuffer(readFile(dataPath("keyuse_secret.gpg")));
    ASSERT_NE(db, nullptr);
    QELKeyObject *signer = keyOrSubKeyByID(db, "A339E8FA7AA93E51");
    ASSERT_NE(signer, nullptr);
    QELKeySet *set = nullptr, *one = nullptr;
    ASSERT_EQ(qelKeyDBNewKeySet(db, &set), 0);
    ASSERT_EQ(qelEnumeratedSetFromObject(signer, &one), 0);
    QELKeyList *list = nullptr;
    ASSERT_EQ(qelKeyListNew(qelKeyDBGetRootSet(db), 2, 0, &list), 0);
    QELKeyIter *overList = nullptr, *overSet = nullptr;
    ASSERT_EQ(qelKeyIterNewOnList(list, &overList), 0);
    ASSERT_EQ(qelKeyIterNewOnSet(one, &overSet), 0);
    QELKeyObject *o = nullptr;
    ASSERT_EQ(qelKeyIterNext(overList, QELKeyIterLevel_Key, &o), 0);
    ASSERT_EQ(qelKeyIterNext(overSet, QELKeyIterLevel_UserID, &o), 0);
    QELPublicKeyContext *pubCtx = nullptr;
    ASSERT_EQ(qelPublicKeyContextNew(signer, QELPkFormat_Raw, &pubCtx), 0);
    QELPrivateKeyContext *privCtx = nullptr;
    ASSERT_EQ(qelPrivateKeyContextNew(signer, QELPkFormat_Raw, &privCtx, qelOptionLastOption(ctx)), 0);

    EXPECT_EQ(qelKeyDBRelease(db), 0);
    EXPECT_EQ(qelContextGetKeyDBList(ctx), nullptr); // closed, not kept

    std::uint32_t n = 7;
    EXPECT_EQ(qelKeySetCount(set, &n), QELError_NoKeyDB);
    EXPECT_EQ(qelKeySetCount(one, &n), QELError_NoKeyDB);
    EXPECT_EQ(qelKeySetAddSet(one, set), QELError_NoKeyDB);
    EXPECT_EQ(qelKeySetRemoveFromDB(one), QELError_NoKeyDB);
    QELKeyList *another = nullptr;
    EXPECT_EQ(qelKeyListNew(set, 3, 0, &another), QELError_NoKeyDB);
    QELKeyIter *it = nullptr;
    EXPECT_EQ(qelKeyIterNewOnSet(set, &it), QELError_NoKeyDB);
    EXPECT_EQ(qelKeyIterNewOnList(list, &it), QELError_NoKeyDB);
    EXPECT_EQ(qelKeyIterCopy(overList, &it), QELError_NoKeyDB);
    for (QELKeyIter *iter : {overList, overSet}) {
        EXPECT_EQ(qelKeyIterNext(iter, QELKeyIterLevel_Key, &o), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyIterNext(iter, QELKeyIterLevel_Signature, &o), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyIterPrev(iter, QELKeyIterLevel_UserID, &o), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyIterCurrent(iter, QELKeyIterLevel_Key, &o), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyIterMove(iter, 1, &o), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyIterRewind(iter, QELKeyIterLevel_Key), QELError_NoKeyDB);
        EXPECT_EQ(o, nullptr);
    }
    std::uint8_t digest[32] = {1}, sig[1024];
    std::uint64_t length = 0, a = 0, b = 0, c = 0;
    EXPECT_EQ(qelPublicKeyVerify(pubCtx, digest, sizeof digest, sig, 64), QELError_NoKeyDB);
    EXPECT_EQ(qelPublicKeyEncrypt(pubCtx, digest, sizeof digest, sig, &length), QELError_NoKeyDB);
    EXPECT_EQ(qelPublicKeyContextGetSizes(pubCtx, &a, &b, &c), QELError_NoKeyDB);
    EXPECT_EQ(qelPrivateKeySign(privCtx, digest, sizeof digest, sig, &length), QELError_NoKeyDB);
    EXPECT_EQ(qelPrivateKeyDecrypt(privCtx, digest, sizeof digest, sig, &length), QELError_NoKeyDB);
    EXPECT_EQ(qelPrivateKeyContextGetSizes(privCtx, &a, &b, &c), QELError_NoKeyDB);

    // Each handle goes when its holder lets it go; the last one takes the
    // database's record with it.
    EXPECT_EQ(qelKeyIterFree(overList), 0);
    EXPECT_EQ(qelKeyIterFree(overSet), 0);
    EXPECT_EQ(qelKeyListRelease(list), 0);
    EXPECT_EQ(qelKeySetRelease(set), 0);
    EXPECT_EQ(qelKeySetRelease(one), 0);
    EXPECT_EQ(qelPublicKeyContextFree(pubCtx), 0);
    EXPECT_EQ(qelPrivateKeyContextFree(privCtx), 0);
}

TEST_F(KeyDBSafety, HousekeepingAndCallersShareOneLock)
{
    // A second thread runs the housekeeping pass over and over while this
    // one opens, keeps alive, releases and reopens the same rings.
    std::atomic<bool> stop{false};
    std::thread housekeeper([&] {
        while (!stop.load()) {
            qelKeyDBCloseExpired(ctx);
            std::this_thread::yield();
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end || rounds < 20) {
        QELKeyDB *db = open(QELKeyDBOpen_Writable);
        ASSERT_NE(db, nullptr);
        QELKeySet *set = nullptr;
        ASSERT_EQ(qelKeyDBNewKeySet(db, &set), 0);
        std::uint32_t n = 0;
        EXPECT_EQ(qelKeySetCount(set, &n), 0);
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(qelKeySetRelease(set), 0);
        ASSERT_EQ(qelKeyDBSetKeepAlive(db, rounds % 2), 0);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        ++rounds;
    }
    stop = true;
    housekeeper.join();
    static_cast<void>(qelKeyDBCloseUnreferencedLocal(ctx));
    EXPECT_EQ(qelContextGetKeyDBList(ctx), nullptr);
}

// Ring commits under faults: every call of the file layer that a commit
// (add, delete, edit; a pair of rings or a public ring alone) makes, and
// every allocation it asks of its context's memory manager, fails alone and
// in pairs, and the commit is then given up and the database released, or
// committed again. Whatever the commit answered, the keys in memory keep
// the edit, and the rings hold either the keys from before (any failure but
// QELError_CommitNotDurable) or the edited keys (0 and
// QELError_CommitNotDurable): never a key lost, never a mix. So they read
// to an open that is not writable, which reads the pair where it stands
// and changes no name, and to the writable open after it, which settles
// the pair and leaves only the rings. Beside the rings, a commit that
// answered 0 or a plain failure leaves nothing; only
// QELError_OutputLeftBehind (rings as before) and QELError_CommitNotDurable
// leave "<ring>.qelnew" or "<ring>.qelold" names.

// The injected file layer: counts every call and fails those whose numbers
// (from 1) are in `failing`, with EIO; with `crashAt` the process ends (exit
// status 86) as that call would begin, as if it had crashed there. A sync
// that is not failed does nothing, so that a sweep of a thousand commits
// costs no disk flushes. The calls that sync a folder are noted, and so
// are those that change a name (link, rename, unlink).
struct Faults {
    static inline int calls = 0;
    static inline std::set<int> failing;
    static inline int crashAt = 0;
    static inline std::vector<int> folderSyncs, nameChanges;
    static bool changeFails()
    {
        nameChanges.push_back(calls + 1);
        return fail();
    }
    // With `allocations`, the count it reads when the first call is made
    // (the allocations made before the commit touched a file).
    static inline const long *allocations = nullptr;
    static inline long allocationsBeforeFirstCall = 0;
    static bool fail()
    {
        if (calls == 0 && allocations != nullptr)
            allocationsBeforeFirstCall = *allocations;
        if (++calls == crashAt)
            ::_exit(86);
        if (failing.count(calls) == 0)
            return false;
        errno = EIO;
        return true;
    }
    Faults(std::set<int> which, int crash = 0)
    {
        calls = 0;
        failing = std::move(which);
        crashAt = crash;
        folderSyncs.clear();
        nameChanges.clear();
        QELFileSyncLayer layer{};
        layer.flush = [](std::FILE *f) { return fail() ? -1 : std::fflush(f) == 0 ? 0 : -1; };
        layer.sync = [](int fd) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
                folderSyncs.push_back(calls + 1);
            return fail() ? -1 : 0;
        };
        layer.rename = [](const char *from, const char *to, unsigned int flags) {
            return changeFails() ? -1 : flags == 0 ? ::rename(from, to) : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
        };
        layer.link = [](const char *from, const char *to) {
            return changeFails() ? -1 : ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
        };
        layer.stat = [](const char *p, struct stat *o) { return fail() ? -1 : ::stat(p, o); };
        layer.lstat = [](const char *p, struct stat *o) { return fail() ? -1 : ::lstat(p, o); };
        layer.fstat = [](int fd, struct stat *o) { return fail() ? -1 : ::fstat(fd, o); };
        layer.unlink = [](const char *p) { return changeFails() ? -1 : ::unlink(p); };
        layer.truncate = [](int fd, std::int64_t n) { return fail() ? -1 : ::ftruncate(fd, n); };
        layer.close = [](std::FILE *f) {
            if (fail()) {
                std::fclose(f); // the descriptor goes whatever close answers
                return -1;
            }
            return std::fclose(f) == 0 ? 0 : -1;
        };
        qelFileSetSyncLayerForTesting(&layer);
    }
    ~Faults() { qelFileSetSyncLayerForTesting(nullptr); }
    Faults(const Faults &) = delete;
    Faults &operator=(const Faults &) = delete;
};

constexpr bool kSanitized = qeltest::kAddressSanitizer || qeltest::kThreadSanitizer;

enum class Edit { Add, Delete, Trust };
const char *name(Edit e) { return e == Edit::Add ? "add" : e == Edit::Delete ? "delete" : "edit"; }

// What the rings or the memory hold: each key by its ID, with its owner
// trust and (`secrets`) whether its secret part is there.
using Keys = std::set<std::string>;
Keys keysOf(QELKeyDB *db, bool secrets)
{
    Keys keys;
    for (QELKeyObject *k : liveKeys(db))
        keys.insert(keyIDHex(k) + ":" + std::to_string(qelKeyObjKeyInfo(k)->trust) +
                    (secrets && qelKeyObjIsSecret(k) ? "s" : ""));
    return keys;
}

// How the runs ended, for the summary printed at the end.
struct Tally {
    int runs = 0;
    std::map<std::string, int> ends;
};

// A name beside the rings as it stands: its inode, size and change time.
using DirState = std::map<std::string, std::tuple<ino_t, off_t, std::int64_t>>;

// What fails in one commit: the file calls and the allocations (numbered
// from 1 within the commit).
struct Fault {
    std::set<int> calls;
    std::set<long> allocs;
};

std::ostream &operator<<(std::ostream &os, const Fault &f)
{
    return os << "failing calls " << testing::PrintToString(f.calls) << ", failing allocations "
              << testing::PrintToString(f.allocs);
}

class KeyDBCommitFaults : public KeyDBSafety {
protected:
    void SetUp() override
    {
        KeyDBSafety::SetUp();
        // One thread: the thread sanitizer has nothing to look at here, and
        // the plain and address-sanitizer builds run the sweeps.
        if (qeltest::kThreadSanitizer)
            GTEST_SKIP() << "single-threaded sweeps run in the other builds";
        // The databases live in a context of a caller's memory manager,
        // which refuses the allocations a run names.
        QELContextParams params{QELSDKVersion, heap.make()};
        ASSERT_EQ(qelContextNewCustom(&params, &heapContext), QELError_NoErr);
        ringPub = spec(dir + "/pubring.pkr", heapContext);
        ringSec = spec(dir + "/secring.skr", heapContext);
        const auto fresh = readFile(dataPath("fresh_secret.gpg"));
        QELStatus s = 0;
        source = qelKeyDBReadBuffer(heapContext, fresh.data(), fresh.size(), &s);
        ASSERT_NE(source, nullptr);
        // A public ring alone takes no secret key from elsewhere (its
        // commit refuses one): it is given the key's public form.
        const auto freshPublic = readFile(dataPath("fresh_public.gpg"));
        publicSource = qelKeyDBReadBuffer(heapContext, freshPublic.data(), freshPublic.size(), &s);
        ASSERT_NE(publicSource, nullptr);
    }
    void TearDown() override
    {
        qelFileSetSyncLayerForTesting(nullptr);
        heap.failRequests.clear();
        if (heapContext != nullptr) {
            for (QELKeyDB *db : {source, publicSource})
                if (db != nullptr) {
                    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
                }
            static_cast<void>(qelKeyDBCloseUnreferencedLocal(heapContext));
            static_cast<void>(qelFileSpecFree(ringPub));
            static_cast<void>(qelFileSpecFree(ringSec));
            EXPECT_EQ(qelContextFree(heapContext), QELError_NoErr);
        }
        KeyDBSafety::TearDown();
    }

    void freshRings()
    {
        for (const auto &e : fs::directory_iterator(dir))
            fs::remove(e.path());
        fs::copy_file(dataPath("public.gpg"), dir + "/pubring.pkr");
        if (paired)
            fs::copy_file(dataPath("secret.gpg"), dir + "/secring.skr");
    }
    QELKeyDB *openRings(std::uint32_t flags = QELKeyDBOpen_Writable)
    {
        QELStatus s = 0;
        QELKeyDB *db = qelKeyDBOpenRingFiles(heapContext, ringPub, paired ? ringSec : nullptr, flags, &s);
        EXPECT_EQ(s, 0) << "open flags " << flags;
        return db;
    }
    void apply(Edit e, QELKeyDB *db)
    {
        switch (e) {
        case Edit::Add:
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(paired ? source : publicSource), db, nullptr), 0);
            break;
        case Edit::Delete:
            ASSERT_EQ(qelKeyObjMarkDeleted(liveKeys(db).at(1)), 0);
            qelKeyDBMarkChanged(db, true);
            break;
        case Edit::Trust:
            ASSERT_EQ(qelKeySetOwnerTrust(liveKeys(db).at(2), 5), 0);
            break;
        }
    }
    // The keys the rings hold as an open with these flags reads them (a
    // writable one settles a commit left half way).
    Keys onDisk(std::uint32_t flags = QELKeyDBOpen_Writable)
    {
        QELKeyDB *db = openRings(flags);
        if (db == nullptr)
            return {};
        Keys keys = keysOf(db, paired);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        return keys;
    }
    DirState dirState()
    {
        DirState state;
        for (const std::string &n : entries()) {
            struct stat st {};
            EXPECT_EQ(::lstat((dir + "/" + n).c_str(), &st), 0) << n;
            state[n] = {st.st_ino, st.st_size, std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
        }
        return state;
    }
    std::set<std::string> rings() const
    {
        return paired ? std::set<std::string>{"pubring.pkr", "secring.skr"} : std::set<std::string>{"pubring.pkr"};
    }
    // Every name beside the rings is one that a failed commit's status
    // names (qelKeyDB.h): "<ring>.qelnew" or "<ring>.qelold".
    bool onlyNamedLeftovers()
    {
        for (const std::string &n : entries()) {
            const bool ring = rings().count(n) != 0;
            const bool named = n.ends_with(".qelnew") || n.ends_with(".qelold");
            if (!ring && !(named && rings().count(n.substr(0, n.size() - 7)) != 0))
                return false;
        }
        return true;
    }

    // What one commit made: its file calls and its allocations, and how
    // many of those came before its first file call.
    struct Made {
        int calls = 0;
        long allocs = 0;
        long allocsBeforeFiles = 0;
    };

    // One commit with `fault`, then (with `retry`) a commit that goes
    // through, else Discard; then the release, and the checks.
    Made run(Edit e, const Fault &fault, bool retry, Tally &tally)
    {
        SCOPED_TRACE(testing::Message() << name(e) << (paired ? ", pair" : ", public ring") << ", " << fault
                                        << (retry ? ", then commit" : ", then discard"));
        freshRings();
        QELKeyDB *db = openRings();
        if (db == nullptr)
            return {};
        apply(e, db);
        QELStatus s = 0;
        Made made;
        {
            const Faults faults(fault.calls);
            heap.requests = 0;
            heap.failRequests = fault.allocs;
            s = qelKeyDBCommit(db);
            heap.failRequests.clear();
            made = {Faults::calls, heap.requests};
        }
        ++tally.runs;
        EXPECT_EQ(keysOf(db, paired), memoryAfter) << "the edit stays in memory";
        EXPECT_TRUE(onlyNamedLeftovers()) << testing::PrintToString(entries());
        // (A look at the names that failed too cannot tell that none is
        // left: that says so as well.)
        if (s == QELError_OutputLeftBehind) {
            EXPECT_TRUE(entries() != rings() || fault.calls.size() + fault.allocs.size() > 1) << "said it left something, and left nothing";
        } else if (s != QELError_CommitNotDurable) {
            EXPECT_EQ(entries(), rings()) << "status " << s << " leaves only the rings";
        }
        const bool written = s == 0 || s == QELError_CommitNotDurable;
        QELStatus lastError = 1;
        EXPECT_EQ(qelKeyDBGetLastError(db, &lastError), 0);
        EXPECT_EQ(lastError, s);
        if (retry && s != 0) {
            EXPECT_EQ(qelKeyDBCommit(db), 0);
            EXPECT_EQ(entries(), rings());
        } else if (s != 0) {
            EXPECT_EQ(qelKeyDBDiscardChanges(db), 0);
        }
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        const Keys expected = written || retry ? diskAfter : diskBefore;
        // Opens that are not writable read the pair where it stands and
        // change nothing; the writable one settles it and removes the rest.
        const DirState before = dirState();
        EXPECT_EQ(onDisk(QELKeyDBOpen_ReadOnly), expected) << "status " << s;
        EXPECT_EQ(onDisk(0), expected) << "status " << s;
        EXPECT_EQ(dirState(), before) << "an open that is not writable changed a name";
        EXPECT_EQ(onDisk(), expected) << "status " << s;
        EXPECT_EQ(entries(), rings()) << "the writable open left a name";
        std::string end = s == 0 ? "0" : std::to_string(s);
        end += written ? " (edited rings)" : " (rings as before)";
        ++tally.ends[end];
        return made;
    }

    // The reference: the keys before, and after a commit without faults.
    Made reference(Edit e)
    {
        freshRings();
        diskBefore = onDisk();
        QELKeyDB *db = openRings();
        if (db == nullptr)
            return {};
        apply(e, db);
        Made made;
        {
            const Faults faults({});
            heap.requests = 0;
            Faults::allocations = &heap.requests;
            EXPECT_EQ(qelKeyDBCommit(db), 0);
            Faults::allocations = nullptr;
            made = {Faults::calls, heap.requests, Faults::allocationsBeforeFirstCall};
        }
        memoryAfter = keysOf(db, paired);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        diskAfter = onDisk();
        EXPECT_EQ(diskAfter, memoryAfter);
        EXPECT_NE(diskAfter, diskBefore) << name(e);
        return made;
    }

    // Every file call and every allocation failing alone (then given up,
    // and again then committed), and with `pairs` two together:
    // - two file calls: every second call of such a run failing with the
    //   first; under a sanitizer, where a commit costs ten times as much, a
    //   fixed subset: every pair whose first failure is a folder sync (what
    //   starts a take-back), every pair at most three calls apart, and
    //   every fifth of the others;
    // - two allocations: each with the three after it, which is where the
    //   way out of the first failure allocates;
    // - an allocation and a file call: each allocation with the first
    //   folder sync failing (a take-back that allocates), and each file call
    //   with the last allocation of the commit.
    // A failed allocation ends the commit, so all pairs of allocations (some
    // fifty thousand runs) would mostly repeat these. The allocations made
    // before the commit touches a file (checking signatures, propagating
    // trust: some three hundred) fail alone, every seventh of them (every
    // thirtieth under a sanitizer) and the last three: a failure there ends
    // the commit before any file is written, the same way each time.
    void sweep(bool pairs, Tally &tally)
    {
        for (const Edit e : {Edit::Add, Edit::Delete, Edit::Trust}) {
            const Made all = reference(e);
            ASSERT_GT(all.calls, 0);
            ASSERT_GT(all.allocs, all.allocsBeforeFiles);
            const std::vector<int> syncs = Faults::folderSyncs;
            ASSERT_FALSE(syncs.empty());
            for (int i = 1; i <= all.calls; ++i) {
                const Made made = run(e, {{i}, {}}, false, tally);
                static_cast<void>(run(e, {{i}, {}}, true, tally));
                const bool takeBack = std::find(syncs.begin(), syncs.end(), i) != syncs.end();
                for (int j = i + 1; pairs && j <= made.calls; ++j)
                    if (!kSanitized || takeBack || j - i <= 3 || (i + j) % 5 == 0)
                        static_cast<void>(run(e, {{i, j}, {}}, false, tally));
                if (pairs)
                    static_cast<void>(run(e, {{i}, {all.allocs}}, false, tally));
            }
            const long stride = kSanitized ? 30 : 7;
            for (long a = 1; a <= all.allocs; ++a) {
                if (a <= all.allocsBeforeFiles - 3 && a % stride != 0)
                    continue;
                const Made made = run(e, {{}, {a}}, false, tally);
                if (a <= all.allocsBeforeFiles)
                    continue;
                static_cast<void>(run(e, {{}, {a}}, true, tally));
                for (long b = a + 1; pairs && b <= std::min(made.allocs, a + 3); ++b)
                    static_cast<void>(run(e, {{}, {a, b}}, false, tally));
                if (pairs)
                    static_cast<void>(run(e, {{syncs.front()}, {a}}, false, tally));
            }
        }
    }
    static void print(const char *what, const Tally &tally)
    {
        std::string line = std::string(what) + ": " + std::to_string(tally.runs) + " runs;";
        for (const auto &[end, n] : tally.ends)
            line += " " + end + " x" + std::to_string(n) + ";";
        std::printf("%s\n", line.c_str());
    }

    qeltest::TestHeap heap;
    QELContext *heapContext = nullptr;
    QELFileSpec *ringPub = nullptr;
    QELFileSpec *ringSec = nullptr;
    QELKeyDB *source = nullptr;
    QELKeyDB *publicSource = nullptr;
    bool paired = true;
    Keys diskBefore, diskAfter, memoryAfter;
};

TEST_F(KeyDBCommitFaults, APairOfRingsLosesNoKeyUnderAnyOneOrTwoFailingCalls)
{
    Tally tally;
    sweep(true, tally);
    print("pair of rings", tally);
}

// A crash as any call that changes a name begins, and after the last call,
// in a commit with no call failing or with its first folder sync failing
// (so that it takes its renames back): the next open finds the keys from
// before or the edited keys, the secret ring holding the same keys as the
// public one.
TEST_F(KeyDBCommitFaults, ACrashInACommitOrItsTakeBackLeavesOnePairOrTheOther)
{
    Tally tally;
    for (const Edit e : {Edit::Add, Edit::Delete, Edit::Trust}) {
        // Under the address sanitizer, where a process costs far more to
        // fork, only the take-back of a deletion crashes at each step.
        if (kSanitized && e != Edit::Delete)
            continue;
        ASSERT_GT(reference(e).calls, 0);
        // The calls of a commit with the faults, made here: where to crash.
        auto crashPoints = [&](const std::set<int> &failing) {
            freshRings();
            QELKeyDB *db = openRings();
            EXPECT_NE(db, nullptr);
            if (db == nullptr)
                return std::vector<int>{};
            apply(e, db);
            std::vector<int> points;
            {
                const Faults faults(failing);
                static_cast<void>(qelKeyDBCommit(db));
                points = Faults::nameChanges;
                points.push_back(Faults::calls + 1);
                if (failing.empty() && !Faults::folderSyncs.empty())
                    points.insert(points.begin(), -Faults::folderSyncs.front()); // the sync to fail next
            }
            EXPECT_EQ(qelKeyDBDiscardChanges(db), 0);
            EXPECT_EQ(qelKeyDBRelease(db), 0);
            return points;
        };
        std::vector<int> clean = crashPoints({});
        ASSERT_GE(clean.size(), 2u);
        ASSERT_LT(clean.front(), 0);
        const std::set<int> syncFails{-clean.front()};
        clean.erase(clean.begin());
        // (Under the address sanitizer, the crashes of a commit without
        // faults, which the other crash tests cover too, are left out.)
        for (const std::set<int> &failing : {std::set<int>{}, syncFails}) {
            if (kSanitized && failing.empty())
                continue;
            for (const int crash : failing.empty() ? clean : crashPoints(failing)) {
                SCOPED_TRACE(testing::Message() << name(e) << ", failing calls " << testing::PrintToString(failing)
                                                << ", crash at call " << crash);
                freshRings();
                const int code = inChild([&] {
                    QELKeyDB *db = openRings();
                    if (db == nullptr)
                        return 1;
                    apply(e, db);
                    const Faults faults(failing, crash);
                    static_cast<void>(qelKeyDBCommit(db));
                    return 2; // past the last call
                });
                EXPECT_TRUE(code == 86 || code == 2) << code;
                ++tally.runs;
                EXPECT_TRUE(onlyNamedLeftovers()) << testing::PrintToString(entries());
                // A reader finds the pair the writable open settles to,
                // and leaves every name as it is.
                const DirState left = dirState();
                const Keys seen = onDisk(QELKeyDBOpen_ReadOnly);
                EXPECT_EQ(dirState(), left);
                const Keys disk = onDisk();
                EXPECT_EQ(seen, disk);
                EXPECT_TRUE(disk == diskBefore || disk == diskAfter) << testing::PrintToString(disk);
                ++tally.ends[code != 86 ? "ended" : disk == diskAfter ? "crashed, edited rings" : "crashed, rings as before"];
                EXPECT_EQ(keyIDs(dir + "/pubring.pkr"), keyIDs(dir + "/secring.skr"));
                EXPECT_EQ(entries(), rings());
            }
        }
    }
    print("crashes", tally);
}

TEST_F(KeyDBCommitFaults, APublicRingAloneLosesNoKeyUnderAnyOneOrTwoFailingCalls)
{
    paired = false;
    Tally tally;
    sweep(true, tally);
    print("public ring alone", tally);
}

// What a child of the next test runs (runInChild takes a plain function).
std::function<int()> g_inChild;

// Every set of names a failed commit of a deletion leaves beside the pair
// (one or two file calls failing, the edit then given up and the database
// released), in a folder its reader cannot write (the folder 0755 and the
// files 0644, root's, the reader another account): opened read-only, and
// opened without flags (writable where allowed, else for reading), the
// rings read as the commit's status says, and no name changes.
TEST_F(KeyDBCommitFaults, AReaderWhoCannotWriteTheFolderReadsThePairBesideEveryLeftover)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to read as another account";
    const Made all = reference(Edit::Delete);
    ASSERT_GT(all.calls, 0);
    std::set<std::set<std::string>> seen;
    for (int i = 1; i <= all.calls; ++i)
        for (int j = i; j <= all.calls; ++j) {
            const Fault fault{j == i ? std::set<int>{i} : std::set<int>{i, j}, {}};
            SCOPED_TRACE(testing::Message() << fault);
            freshRings();
            QELKeyDB *db = openRings();
            ASSERT_NE(db, nullptr);
            apply(Edit::Delete, db);
            QELStatus s = 0;
            {
                const Faults faults(fault.calls);
                s = qelKeyDBCommit(db);
            }
            if (s != 0) {
                EXPECT_EQ(qelKeyDBDiscardChanges(db), 0);
            }
            EXPECT_EQ(qelKeyDBRelease(db), 0);
            const std::set<std::string> names = entries();
            if (names == rings() || !seen.insert(names).second)
                continue;
            const Keys expected = s == 0 || s == QELError_CommitNotDurable ? diskAfter : diskBefore;
            for (const std::string &n : names)
                ASSERT_EQ(::chmod((dir + "/" + n).c_str(), 0644), 0);
            ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
            const DirState before = dirState();
            g_inChild = [&] {
                for (const std::uint32_t flags : {std::uint32_t(QELKeyDBOpen_ReadOnly), std::uint32_t(0)}) {
                    QELStatus st = 0;
                    QELKeyDB *theirs = qelKeyDBOpenRingFiles(heapContext, ringPub, ringSec, flags, &st);
                    if (theirs == nullptr)
                        return st == QELError_FilePermissions ? 3 : 2;
                    const bool same = keysOf(theirs, true) == expected && !qelKeyDBIsWritable(theirs);
                    if (qelKeyDBRelease(theirs) != QELError_NoErr || !same)
                        return 4;
                }
                return 0;
            };
            EXPECT_EQ(qeltest::runInChild([] { return g_inChild(); }, true), 0)
                << "status " << s << ", names " << testing::PrintToString(names);
            EXPECT_EQ(dirState(), before);
            ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        }
    // Staging rings, second names and a take-back left half way.
    EXPECT_GE(seen.size(), 4u) << testing::PrintToString(seen);
}

} // namespace
