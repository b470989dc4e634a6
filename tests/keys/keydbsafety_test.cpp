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
#include "qelTestSanitizers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <csignal>
#include <cstdio>
#include <set>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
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

// Ring commits under file faults: every call of the file layer that a
// commit (add, delete, edit; a pair of rings or a public ring alone) makes
// fails alone and in pairs, and the commit is then given up and the
// database released, or committed again. Whatever the commit answered, the
// keys in memory keep the edit, and the rings as the next open reads them
// hold either the keys from before (any failure but
// QELError_CommitNotDurable) or the edited keys (0 and
// QELError_CommitNotDurable): never a key lost, never a mix. Only the rings
// and their ".qelnew" and ".qelold" files are left beside them, none of
// them after a commit that answered 0, and none once a later commit went
// through.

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
    static bool fail()
    {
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

class KeyDBCommitFaults : public KeyDBSafety {
protected:
    void SetUp() override
    {
        KeyDBSafety::SetUp();
        // One thread: the thread sanitizer has nothing to look at here, and
        // the plain and address-sanitizer builds run the sweeps.
        if (qeltest::kThreadSanitizer)
            GTEST_SKIP() << "single-threaded sweeps run in the other builds";
        source = openOwned(readFile(dataPath("fresh_secret.gpg")));
        ASSERT_NE(source, nullptr);
    }
    void TearDown() override
    {
        qelFileSetSyncLayerForTesting(nullptr);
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
    QELKeyDB *openRings()
    {
        QELStatus s = 0;
        QELKeyDB *db = qelKeyDBOpenRingFiles(ctx, pubSpec, paired ? secSpec : nullptr, QELKeyDBOpen_Writable, &s);
        EXPECT_EQ(s, 0);
        return db;
    }
    void apply(Edit e, QELKeyDB *db)
    {
        switch (e) {
        case Edit::Add:
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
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
    // The keys the rings hold as an open reads them (which settles a commit
    // left half way), and the names beside the rings.
    Keys onDisk()
    {
        QELKeyDB *db = openRings();
        if (db == nullptr)
            return {};
        Keys keys = keysOf(db, paired);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        return keys;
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

    // One commit with the calls `failing` failing, then (with `retry`) a
    // commit that goes through, else Discard; then the release, and the
    // checks. Answers the number of file calls the commit made.
    int run(Edit e, const std::set<int> &failing, bool retry, Tally &tally)
    {
        SCOPED_TRACE(testing::Message() << name(e) << (paired ? ", pair" : ", public ring") << ", failing calls "
                                        << testing::PrintToString(failing) << (retry ? ", then commit" : ", then discard"));
        freshRings();
        QELKeyDB *db = openRings();
        if (db == nullptr)
            return 0;
        apply(e, db);
        QELStatus s = 0;
        int calls = 0;
        {
            const Faults faults(failing);
            s = qelKeyDBCommit(db);
            calls = Faults::calls;
        }
        ++tally.runs;
        EXPECT_EQ(keysOf(db, paired), memoryAfter) << "the edit stays in memory";
        EXPECT_TRUE(onlyNamedLeftovers()) << testing::PrintToString(entries());
        if (s == 0) {
            EXPECT_EQ(entries(), rings()) << "a commit that answered 0 leaves only the rings";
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
        const Keys disk = onDisk();
        EXPECT_EQ(disk, written || retry ? diskAfter : diskBefore) << "status " << s;
        EXPECT_TRUE(onlyNamedLeftovers()) << testing::PrintToString(entries());
        std::string end = s == 0 ? "0" : std::to_string(s);
        end += written ? " (edited rings)" : " (rings as before)";
        ++tally.ends[end];
        return calls;
    }

    // The reference: the keys before, and after a commit without faults.
    int reference(Edit e)
    {
        freshRings();
        diskBefore = onDisk();
        QELKeyDB *db = openRings();
        if (db == nullptr)
            return 0;
        apply(e, db);
        int calls = 0;
        {
            const Faults faults({});
            EXPECT_EQ(qelKeyDBCommit(db), 0);
            calls = Faults::calls;
        }
        memoryAfter = keysOf(db, paired);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        diskAfter = onDisk();
        EXPECT_EQ(diskAfter, memoryAfter);
        EXPECT_NE(diskAfter, diskBefore) << name(e);
        return calls;
    }

    // Every call failing alone (then given up, and again then committed),
    // and, with `pairs`, every second call of such a run failing with it.
    // Under a sanitizer, where a commit costs ten times as much, the pairs
    // are a fixed subset: every pair whose first failure is a folder sync
    // (what starts a take-back), every pair of calls at most three apart,
    // and every fifth of the others.
    void sweep(bool pairs, Tally &tally)
    {
        for (const Edit e : {Edit::Add, Edit::Delete, Edit::Trust}) {
            const int calls = reference(e);
            ASSERT_GT(calls, 0);
            const std::vector<int> syncs = Faults::folderSyncs;
            for (int i = 1; i <= calls; ++i) {
                const int made = run(e, {i}, false, tally);
                static_cast<void>(run(e, {i}, true, tally));
                const bool takeBack = std::find(syncs.begin(), syncs.end(), i) != syncs.end();
                for (int j = i + 1; pairs && j <= made; ++j)
                    if (!kSanitized || takeBack || j - i <= 3 || (i + j) % 5 == 0)
                        static_cast<void>(run(e, {i, j}, false, tally));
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

    QELKeyDB *source = nullptr;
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
        ASSERT_GT(reference(e), 0);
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
                const Keys disk = onDisk();
                EXPECT_TRUE(disk == diskBefore || disk == diskAfter) << testing::PrintToString(disk);
                ++tally.ends[code != 86 ? "ended" : disk == diskAfter ? "crashed, edited rings" : "crashed, rings as before"];
                EXPECT_EQ(keyIDs(dir + "/pubring.pkr"), keyIDs(dir + "/secring.skr"));
                EXPECT_TRUE(onlyNamedLeftovers()) << testing::PrintToString(entries());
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

} // namespace
