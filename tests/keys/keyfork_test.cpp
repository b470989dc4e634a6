// A child forked while other threads of its parent read keys, look them up
// by user ID, use the passphrase cache or run the housekeeping pass can do
// the same at once: the key-object handle map, the user-ID index, the
// database lock and the API mutex are held across the fork. The threads
// share one context and one database that no thread changes, as the
// threading rule allows. Each child does its calls and leaves; one that
// does not come back is a hang.
#include "keys_fixture.h"

#include "qelHelpers.h"

#include "qelKeyDB.h"
#include "qelKeyFilter.h"
#include "qelKeyIter.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelPassCach.h"
#include "qelPassCachInternal.h"
#include "qelSDKInternal.h"
#include "qelTestFork.h"

#include <atomic>
#include <string>
#include <vector>

using namespace keystest;

namespace {

constexpr int kChildren = 100;

// One lookup through the public API: the filter, the filtered set, its
// first key; true when it finds the key it should.
bool findsByUserID(QELContext *ctx, QELKeyDB *db, const std::string &userID, QELKeyObject *expected)
{
    QELKeyFilter *rawFilter = nullptr;
    if (qelKeyFilterNewDataProperty(ctx, QELProperty_UserIDName, userID.data(), userID.size(),
                                    QELMatchCriterion_Equal, &rawFilter) != QELError_NoErr)
        return false;
    const qel::Owned<QELKeyFilter, qelKeyFilterRelease> filter(rawFilter);
    QELKeySet *rawSet = nullptr;
    if (qelKeyDBNewFilteredSet(db, filter.get(), &rawSet) != QELError_NoErr)
        return false;
    const qel::Owned<QELKeySet, qelKeySetRelease> set(rawSet);
    QELKeyIter *rawIter = nullptr;
    if (qelKeyIterNewOnSet(set.get(), &rawIter) != QELError_NoErr)
        return false;
    const qel::Owned<QELKeyIter, qelKeyIterFree> iter(rawIter);
    QELKeyObject *key = nullptr;
    return qelKeyIterNext(iter.get(), QELKeyIterLevel_Key, &key) == QELError_NoErr && key == expected;
}

// Every key's creation time and primary user ID: true when all read.
bool readsEveryKey(const std::vector<QELKeyObject *> &keys)
{
    for (QELKeyObject *k : keys) {
        std::uint32_t created = 0;
        char name[256];
        std::size_t length = 0;
        if (qelKeyObjGetTimeProperty(k, QELProperty_Creation, &created) != QELError_NoErr ||
            qelKeyGetPrimaryUserIDName(k, name, sizeof name, &length) != QELError_NoErr)
            return false;
    }
    return true;
}

// A store and a lookup in the cache under the API mutex, then the counts
// through the public call; true when the store is found again.
bool usesThePassCache(QELContext *ctx, std::uint8_t which)
{
    const QELPassCacheKeyRef key{17, {9, 9, 9, 9, 9, 9, 9, which}};
    qelSDKAPIMutexLock();
    const bool stored = qelPassCacheAdd(ctx, "secret", 6, 60, 0, key) == QELError_NoErr;
    const QELPassCacheEntry *entry = qelPassCacheFind(ctx, key);
    const bool found = stored && entry != nullptr && entry->length == 6;
    qelSDKAPIMutexUnlock();
    std::int32_t own = 0;
    return found && qelPassCacheGetCounts(ctx, &own, nullptr, nullptr) == QELError_NoErr && own > 0;
}

// What the parent's threads do while the children are forked.
enum class Job { ReadKeyObjects, LookUpByUserID, UsePassCache, RunHousekeeping };

class KeyFork : public ContextTest, public ::testing::WithParamInterface<Job> {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        db = openOwned(readFile(dataPath("keyedit_secret.gpg")));
        ASSERT_NE(db, nullptr);
        keys = liveKeys(db);
        alice = keyWithUserID(db, "Alice");
        ASSERT_NE(alice, nullptr);
        std::size_t length = 0;
        char name[256];
        ASSERT_EQ(qelKeyGetPrimaryUserIDName(alice, name, sizeof name, &length), QELError_NoErr);
        aliceName.assign(name, length);
        ASSERT_TRUE(findsByUserID(ctx, db, aliceName, alice));
        ASSERT_TRUE(readsEveryKey(keys));
        ASSERT_TRUE(usesThePassCache(ctx, 0));
        // The housekeeping thread too: it takes the context list, the API
        // mutex and the database lock once a second.
        startedHousekeeping = !qelHousekeepingIsRunning();
        ASSERT_EQ(qelHousekeepingStart(), QELError_NoErr);
    }
    void TearDown() override
    {
        if (startedHousekeeping)
            qelHousekeepingStop();
        static_cast<void>(qelPassCachePurge(ctx));
        ContextTest::TearDown();
    }

    // Threads that read keys, look them up by user ID, use the passphrase
    // cache and run the housekeeping pass's work, all at once.
    void busy(int thread, const std::atomic<bool> &stop)
    {
        while (!stop.load()) {
            switch (GetParam()) {
            case Job::ReadKeyObjects: static_cast<void>(readsEveryKey(keys)); break;
            case Job::LookUpByUserID: static_cast<void>(findsByUserID(ctx, db, aliceName, alice)); break;
            case Job::UsePassCache: static_cast<void>(usesThePassCache(ctx, static_cast<std::uint8_t>(1 + thread))); break;
            case Job::RunHousekeeping:
                qelPassCacheExpire(ctx);
                qelKeyDBCloseExpired(ctx);
                break;
            }
        }
    }
    // Two threads at the job (sharing the context and the database).
    qeltest::ForkOutcome forkBeside()
    {
        return qeltest::forkBesideThreads(
            2, [this](int t, const std::atomic<bool> &stop) { busy(t, stop); }, kChildren,
            [this] {
                if (!readsEveryKey(keys))
                    return 1;
                if (!findsByUserID(ctx, db, aliceName, alice))
                    return 2;
                if (!usesThePassCache(ctx, 200))
                    return 3;
                // A database of the child's own: the database lock.
                QELKeyDB *own = openBuffer(readFile(dataPath("keyedit_secret.gpg")));
                if (own == nullptr || qelKeyDBReleaseLocal(own) != QELError_NoErr)
                    return 4;
                return 0;
            });
    }

    QELKeyDB *db = nullptr;
    std::vector<QELKeyObject *> keys;
    QELKeyObject *alice = nullptr;
    std::string aliceName;
    bool startedHousekeeping = false;
};

TEST_P(KeyFork, EveryChildForkedBesideTheThreadsComesBack)
{
    if (const char *why = qeltest::forkBesideThreadsUnsupported())
        GTEST_SKIP() << why;
    const qeltest::ForkOutcome outcome = forkBeside();
    EXPECT_EQ(outcome.passed, kChildren) << outcome;
}

std::string jobName(const ::testing::TestParamInfo<Job> &info)
{
    constexpr const char *names[] = {"ReadingKeyObjects", "LookingKeysUpByUserID", "UsingThePassphraseCache",
                                     "RunningHousekeeping"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Beside, KeyFork,
                         ::testing::Values(Job::ReadKeyObjects, Job::LookUpByUserID, Job::UsePassCache,
                                           Job::RunHousekeeping),
                         jobName);

} // namespace
