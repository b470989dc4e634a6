// The locks of the key databases are taken in one order on every path: the
// rank order of qelForkInternal.h, in which a fork takes them all. Two paths
// that take two of them in opposite orders deadlock when they meet on two
// threads, or when one of them meets a fork. Under ThreadSanitizer (which
// the SDK's locks tell when they are taken and let go) each test forks once,
// so that the sanitizer learns the rank order, and runs its paths: any path
// that takes two locks against it is reported. In every build the paths
// also run on threads at once, watched: a deadlock fails the test at the
// bound instead of hanging it.
#include "changeover_fixture.h"

#include "qelEnumeratedSet.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelKeySigInternal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using keystest::liveKeys;

// A child forked with no other thread running, that leaves at once: the
// fork's preparation takes every lock of the SDK in its rank order, which
// ThreadSanitizer then holds every path to.
void forkOnce()
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs each path on a thread of its own, `rounds` times, all at once; a
// run that has not ended at the bound (a deadlock: each round takes
// milliseconds) fails the test and ends the process, whose threads cannot
// be joined.
void runBeside(const std::vector<std::function<bool()>> &paths, int rounds)
{
    std::mutex m;
    std::condition_variable cv;
    int running = int(paths.size());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (const auto &path : paths)
        threads.emplace_back([&, path] {
            ready.fetch_add(1);
            while (ready.load() < int(paths.size()))
                std::this_thread::yield();
            for (int r = 0; r < rounds; ++r)
                if (!path())
                    wrong.fetch_add(1);
            const std::lock_guard hold(m);
            --running;
            cv.notify_all();
        });
    {
        std::unique_lock hold(m);
        if (!cv.wait_for(hold, std::chrono::seconds(120), [&] { return running == 0; })) {
            std::fprintf(stderr, "paths beside each other still running after 120 s: deadlocked\n");
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

class KeyLocks : public keystest::ContextTest {
protected:
    QELKeyDB *certificates(bool withCRLs) { return keystest::changeoverRing(ctx, withCRLs); }
    // The keys' standing asked of a database read from the bytes: its
    // certificates' signatures, which no check has judged and no mark says
    // the database made, are checked under the verdict lock.
    bool standingOfFreshCopy(const Bytes &ring)
    {
        QELKeyDB *db = nullptr;
        if (qelKeyDBOpenFromBuffer(ctx, ring.data(), ring.size(), &db) != QELError_NoErr)
            return false;
        bool ok = true;
        for (QELKeyObject *k : liveKeys(db)) {
            std::int32_t validity = 0;
            std::uint8_t encrypts = 0;
            ok = ok && qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity) == QELError_NoErr &&
                 qelKeyObjGetBoolProperty(k, QELProperty_CanEncrypt, &encrypts) == QELError_NoErr;
        }
        return qelKeyDBRelease(db) == QELError_NoErr && ok;
    }
};

// A verdict on a key that a certificate binds checks the certificate with
// the keys of its issuer's name, which the X.509 facts find, under the
// verdict lock; a CRL run holds the facts and verifies each CRL with its
// CA's key, whose public object is made under the verdict lock. Two locks
// would be taken the two ways round, and a run on one database and a
// verdict on another, each on its own thread, could wait for each other
// for ever: the facts are kept under the verdict lock itself.
TEST_F(KeyLocks, AVerdictCheckingACertificateAndACRLRunTakeTheirLocksInOneOrder)
{
    forkOnce();
    QELKeyDB *withCRLs = certificates(true);
    QELKeyDB *plain = certificates(false);
    const Bytes ring = keystest::ringBytes(plain);
    ASSERT_EQ(qelKeyDBRelease(plain), QELError_NoErr);
    const auto crlRun = [&] {
        return qelKeySigCheckKeySet(qelKeyDBRootSet(withCRLs), nullptr, 1, nullptr, nullptr) == QELError_NoErr;
    };
    const auto verdict = [&] { return standingOfFreshCopy(ring); };
    EXPECT_TRUE(crlRun());
    EXPECT_TRUE(verdict());
    runBeside({crlRun, verdict}, 40);
    EXPECT_EQ(qelKeyDBRelease(withCRLs), QELError_NoErr);
}

// A CRL check that reports the keys whose marks moved (the service's
// branch of the checks) added them to the caller's set while it held the
// X.509 facts (the verdict lock), and a set is made under the databases'
// lock, which a database's release holds while it lets its facts go.
TEST_F(KeyLocks, ACRLCheckNamesTheKeysItChangedAfterLettingTheFactsGo)
{
    forkOnce();
    // Read from a ring no check judged (a step marks at once what it
    // brings), so that the first check moves the leaf's mark.
    QELKeyDB *checked = nullptr;
    {
        QELKeyDB *made = certificates(true);
        const Bytes ring = keystest::ringBytes(made);
        ASSERT_EQ(qelKeyDBRelease(made), QELError_NoErr);
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, ring.data(), ring.size(), &checked), QELError_NoErr);
    }
    const auto namesChanged = [&] {
        QELKeySet *changed = nullptr;
        if (qelEnumeratedSetNewEmpty(checked, &changed) != QELError_NoErr)
            return false;
        const bool ran = qelKeySigCheckCRLs(qelKeyDBRootSet(checked), true, nullptr, changed) == QELError_NoErr;
        std::uint32_t count = 0;
        const bool named = qelKeySetCount(changed, &count) == QELError_NoErr;
        return qelKeySetRelease(changed) == QELError_NoErr && ran && named;
    };
    // Databases with facts of their own, released.
    const auto released = [&] {
        QELKeyDB *db = certificates(true);
        const bool ran = qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 0, nullptr, nullptr) == QELError_NoErr;
        return qelKeyDBRelease(db) == QELError_NoErr && ran;
    };
    // The first check moves the leaf's mark: the key is named.
    QELKeySet *changed = nullptr;
    ASSERT_EQ(qelEnumeratedSetNewEmpty(checked, &changed), QELError_NoErr);
    EXPECT_EQ(qelKeySigCheckCRLs(qelKeyDBRootSet(checked), true, nullptr, changed), QELError_NoErr);
    std::uint32_t count = 0;
    EXPECT_EQ(qelKeySetCount(changed, &count), QELError_NoErr);
    EXPECT_GE(count, 1u);
    EXPECT_EQ(qelKeySetRelease(changed), QELError_NoErr);
    EXPECT_TRUE(released());
    runBeside({namesChanged, released}, 20);
    EXPECT_EQ(qelKeyDBRelease(checked), QELError_NoErr);
}

} // namespace
