/*
 * Tests the per-context passphrase cache: replacing entries, expiry measured by an injected clock,
 * scoping by client and selector, purging, counting, watchers, failed allocations, the
 * housekeeping thread, and unlocking a real secret key through the cache. Every fixture routes the
 * cache's time through testClock, so a test moves time only by changing g_now. Entries are
 * addressed by a QELPassCacheKeyRef, built here from 17 and an eight-byte ID whose last byte
 * varies. The helpers hold the SDK API mutex around qelPassCacheAdd and qelPassCacheFind, and the
 * tests that call those directly take the mutex themselves.
 */
#include "qelContextInternal.h"
#include "qelPassCachInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"
#include "qelTestMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Shared fake time, in seconds. It is atomic because the housekeeping thread may read it through
// testClock while the test thread advances it.
std::atomic<std::uint32_t> g_now{1'000'000};
std::uint32_t testClock() { return g_now.load(); }

// Two refs differ only in their last byte, so keyRef(1) and keyRef(2) name separate entries, while
// equal n names the same entry.
QELPassCacheKeyRef keyRef(std::uint8_t n)
{
    return {17, {1, 2, 3, 4, 5, 6, 7, n}};
}

std::string dataOf(const QELPassCacheEntry *e)
{
    return e ? std::string(reinterpret_cast<const char *>(e->data), e->length) : "<none>";
}

// Fields start at -1 so that a count the call failed to write stands out in a comparison. The
// defaulted == needs C++20.
struct Counts {
    std::int32_t own = -1, named = -1, others = -1;
    bool operator==(const Counts &) const = default;
};
// Prints own/named/others, so gtest failure messages show all three counts.
std::ostream &operator<<(std::ostream &os, const Counts &c)
{
    return os << c.own << "/" << c.named << "/" << c.others;
}

class PassCacheTest : public qeltest::SDKHomeTest {
protected:
    PassCacheTest() : SDKHomeTest("qelpasscache") {}
    // g_now is global and tests advance it, so each test starts again from the same second.
    void SetUp() override
    {
        SDKHomeTest::SetUp();
        g_now = 1'000'000;
        qelPassCacheSetClockForTesting(testClock);
    }
    // Clears the hook before the base teardown, so code that runs after this fixture gets the real
    // clock back.
    void TearDown() override
    {
        qelPassCacheSetClockForTesting(nullptr);
        SDKHomeTest::TearDown();
    }

    // A selector of 0 scopes an entry to the client record and 1 to the client's name, as
    // ClientsAndNamesScopeTheEntries shows.
    QELStatus add(const std::string &data, std::uint32_t period, std::uint8_t selector,
                  std::uint8_t key)
    {
        qelSDKAPIMutexLock();
        const QELStatus status =
            qelPassCacheAdd(context_, data.data(), data.size(), period, selector, keyRef(key));
        qelSDKAPIMutexUnlock();
        return status;
    }
    std::string find(std::uint8_t key)
    {
        qelSDKAPIMutexLock();
        const std::string s = dataOf(qelPassCacheFind(context_, keyRef(key)));
        qelSDKAPIMutexUnlock();
        return s;
    }
    Counts counts()
    {
        Counts c;
        EXPECT_EQ(qelPassCacheGetCounts(context_, &c.own, &c.named, &c.others), QELError_NoErr);
        return c;
    }
};

// Three stores under two keys leave two entries: the second store to key 1 replaces the data
// instead of adding an entry. Counts read as 0/0/0 even before any cache exists.
TEST_F(PassCacheTest, StoringTwiceKeepsOneEntryWithTheNewData)
{
    EXPECT_EQ(counts(), (Counts{0, 0, 0})) << "no cache yet";
    EXPECT_FALSE(qelPassCacheHasEntries(context_));
    ASSERT_EQ(add("first", 60, 0, 1), QELError_NoErr);
    ASSERT_EQ(add("second", 60, 0, 1), QELError_NoErr);
    ASSERT_EQ(add("other key", 60, 0, 2), QELError_NoErr);
    EXPECT_EQ(find(1), "second");
    EXPECT_EQ(find(2), "other key");
    EXPECT_EQ(find(3), "<none>");
    EXPECT_EQ(qelContextGetPassCache(context_)->count, 2);
    EXPECT_EQ(counts(), (Counts{2, 0, 0}));
    EXPECT_TRUE(qelPassCacheHasEntries(context_));
}

// Stored at 1,000,000 with period 60, the entry expires at 1,000,060. An expire pass at exactly
// 1,000,060 keeps it. At 1,000,061 a lookup misses, but the entry stays in the cache until the
// next expire pass.
TEST_F(PassCacheTest, EntriesExpireAPeriodAfterTheirLastStore)
{
    ASSERT_EQ(add("pk", 60, 0, 1), QELError_NoErr);
    g_now += 60;
    qelPassCacheExpire(context_);
    EXPECT_EQ(find(1), "pk") << "an entry expiring exactly now survives";
    g_now += 1;
    EXPECT_EQ(find(1), "<none>") << "a lookup never hands out an expired entry";
    EXPECT_TRUE(qelPassCacheHasEntries(context_));
    qelPassCacheExpire(context_);
    EXPECT_FALSE(qelPassCacheHasEntries(context_));
    EXPECT_EQ(qelContextGetPassCache(context_)->count, 0);

    // A re-store restarts the period.
    ASSERT_EQ(add("pk", 60, 0, 1), QELError_NoErr);
    // Clock is 1,000,061 here, so the first store expires at 1,000,121. The re-store at 1,000,111
    // moves expiry to 1,000,171, so the pass at 1,000,161 keeps it.
    g_now += 50;
    ASSERT_EQ(add("pk", 60, 0, 1), QELError_NoErr);
    g_now += 50;
    qelPassCacheExpire(context_);
    EXPECT_EQ(find(1), "pk");
}

TEST_F(PassCacheTest, PeriodsBeyondTheEndOfTimeNeverExpire)
{
    // 0xFFFFFF00 plus 0x1000 overflows 32 bits. The expiry is clamped to 0xFFFFFFFF instead of
    // wrapping to a small value, so even at the last second the entry survives.
    g_now = 0xFFFFFF00u;
    ASSERT_EQ(add("pk", 0x1000, 0, 1), QELError_NoErr);
    EXPECT_EQ(qelContextGetPassCache(context_)->handleList->expiry, 0xFFFFFFFFu);
    g_now = 0xFFFFFFFFu;
    qelPassCacheExpire(context_);
    EXPECT_EQ(find(1), "pk");
}

TEST_F(PassCacheTest, ClientsAndNamesScopeTheEntries)
{
    // alice and alice2 are separate records with the same name, which lets record-scoped entries
    // (selector 0) be told apart from name-scoped ones (selector 1).
    QELServiceClientHead alice{nullptr, "alice"}, alice2{nullptr, "alice"}, bob{nullptr, "bob"};
    qelContextSetClient(context_, &alice);
    ASSERT_EQ(add("alice handle", 60, 0, 1), QELError_NoErr);
    ASSERT_EQ(add("alice name", 60, 1, 2), QELError_NoErr);
    qelContextSetClient(context_, &bob);
    ASSERT_EQ(add("bob handle", 60, 0, 3), QELError_NoErr);
    ASSERT_EQ(add("bob name", 60, 1, 4), QELError_NoErr);
    EXPECT_EQ(counts(), (Counts{1, 1, 1}));
    EXPECT_EQ(find(1), "<none>") << "another client's handle entry";
    EXPECT_EQ(find(2), "<none>") << "another client's name";
    EXPECT_EQ(find(3), "bob handle");
    EXPECT_EQ(find(4), "bob name");

    // A second record under the same name shares the name entries only.
    qelContextSetClient(context_, &alice2);
    // alice2 owns no record-scoped entry, yet it sees alice's name entry through the shared name.
    EXPECT_EQ(counts(), (Counts{0, 1, 2}));
    EXPECT_EQ(find(2), "alice name");
    EXPECT_EQ(find(1), "<none>");
    // Without a client every name entry is visible.
    qelContextSetClient(context_, nullptr);
    EXPECT_EQ(counts(), (Counts{0, 2, 2}));
    EXPECT_EQ(find(4), "bob name");
}

// A purge drops the whole cache object, not just its entries, and the next store creates a new
// cache whose count starts at 1.
TEST_F(PassCacheTest, PurgeFreesEverythingAndTheNextStoreStartsAgain)
{
    ASSERT_EQ(add("a", 60, 0, 1), QELError_NoErr);
    ASSERT_EQ(add("b", 60, 1, 2), QELError_NoErr);
    EXPECT_EQ(qelPassCachePurge(context_), QELError_NoErr);
    EXPECT_EQ(qelContextGetPassCache(context_), nullptr);
    EXPECT_EQ(counts(), (Counts{0, 0, 0}));
    EXPECT_EQ(find(1), "<none>");
    ASSERT_EQ(add("c", 60, 0, 1), QELError_NoErr);
    EXPECT_EQ(find(1), "c");
    EXPECT_EQ(qelContextGetPassCache(context_)->count, 1);
}

TEST_F(PassCacheTest, PublicOperationsCheckTheirContext)
{
    // Starts at 5 so a write through it would be visible. The call is expected to reject the null
    // context first.
    std::int32_t own = 5;
    EXPECT_EQ(qelPassCacheGetCounts(nullptr, &own, nullptr, nullptr), QELError_BadParams);
    EXPECT_EQ(qelPassCachePurge(nullptr), QELError_BadParams);
    EXPECT_EQ(qelPassCacheGetCounts(context_, nullptr, nullptr, nullptr), QELError_NoErr);
}

TEST_F(PassCacheTest, WatchersRegisterOnceAndGoWithTheRegistry)
{
    // Registering 7 twice keeps one registration. Removing 11, which was never added, and removing
    // after the registry is freed are both expected to be harmless.
    EXPECT_EQ(qelPassCacheWatcherAdd(nullptr, 7), QELError_NoErr);
    EXPECT_EQ(qelPassCacheWatcherAdd(nullptr, 7), QELError_NoErr);
    EXPECT_EQ(qelPassCacheWatcherAdd(nullptr, 9), QELError_NoErr);
    ASSERT_EQ(add("a", 60, 0, 1), QELError_NoErr); // visits both
    qelPassCacheWatcherRemove(9);
    qelPassCacheWatcherRemove(11);
    qelPassCacheWatcherRemove(0); // frees the registry
    qelPassCacheWatcherRemove(7); // nothing left to remove from
    EXPECT_EQ(qelPassCachePurge(context_), QELError_NoErr);
}

// A store that cannot get memory reports it and keeps the earlier data.
TEST(PassCacheMemory, FailedStoresKeepTheEarlierData)
{
    qeltest::TempDir home("qelpasscachemem");
    home.becomeHome();
    ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), QELError_NoErr);
    // The test heap counts live blocks and fails every allocation while refuse is set.
    qeltest::TestHeap heap;
    QELContextParams cp{QELSDKVersion, heap.make()};
    QELContext *context = nullptr;
    ASSERT_EQ(qelContextNewCustom(&cp, &context), QELError_NoErr);
    const QELPassCacheKeyRef key = keyRef(1);
    qelSDKAPIMutexLock();
    heap.refuse = true;
    // With refuse set, even the cache itself cannot be allocated, so the very first store fails.
    EXPECT_EQ(qelPassCacheAdd(context, "x", 1, 60, 0, key), QELError_OutOfMemory) << "no cache";
    heap.refuse = false;
    ASSERT_EQ(qelPassCacheAdd(context, "old", 3, 60, 0, key), QELError_NoErr);
    // Recorded so the check after the failed stores proves they freed whatever they had allocated
    // before failing.
    const long live = heap.live;
    heap.refuse = true;
    // Both a replacement of an existing key and a store under a new key fail without touching
    // "old" or the entry count.
    EXPECT_EQ(qelPassCacheAdd(context, "new", 3, 60, 0, key), QELError_OutOfMemory);
    EXPECT_EQ(qelPassCacheAdd(context, "other", 5, 60, 0, keyRef(2)), QELError_OutOfMemory);
    heap.refuse = false;
    EXPECT_EQ(heap.live, live);
    EXPECT_EQ(dataOf(qelPassCacheFind(context, key)), "old");
    EXPECT_EQ(qelContextGetPassCache(context)->count, 1);
    qelSDKAPIMutexUnlock();
    static_cast<void>(qelContextFree(context)); // wipes and frees the cache
    static_cast<void>(qelSDKCleanup());
}

// The housekeeping thread drops expired entries on its own.
TEST(PassCacheHousekeeping, TheThreadExpiresEntries)
{
    qeltest::TempDir home("qelpasscachehk");
    home.becomeHome();
    g_now = 2'000'000;
    // Installed before SDK init, so the time the housekeeping thread uses is the test clock from
    // the start.
    qelPassCacheSetClockForTesting(testClock);
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    // Other suites of this program may have started the SDK without the
    // thread; then this test runs it for its own span only.
    const bool ownThread = !qelHousekeepingIsRunning();
    if (ownThread) {
        ASSERT_EQ(qelHousekeepingStart(), QELError_NoErr);
    }
    ASSERT_TRUE(qelHousekeepingIsRunning());
    QELContext *context = nullptr;
    ASSERT_EQ(qelContextNew(QELSDKVersion, &context), QELError_NoErr);
    qelSDKAPIMutexLock();
    // Periods of 30 and 3000 seconds. After advancing 31 seconds, only the first entry is past its
    // expiry.
    ASSERT_EQ(qelPassCacheAdd(context, "pk", 2, 30, 0, keyRef(1)), QELError_NoErr);
    ASSERT_EQ(qelPassCacheAdd(context, "pk", 2, 3000, 0, keyRef(2)), QELError_NoErr);
    qelSDKAPIMutexUnlock();
    g_now += 31;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Takes the mutex because the housekeeping thread changes the cache concurrently. The loop
    // polls for up to 10 real seconds because the thread runs on its own schedule.
    auto count = [context] {
        qelSDKAPIMutexLock();
        const std::int32_t n = qelContextGetPassCache(context)->count;
        qelSDKAPIMutexUnlock();
        return n;
    };
    while (count() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qelSDKAPIMutexLock();
    EXPECT_EQ(qelContextGetPassCache(context)->count, 1);
    EXPECT_EQ(dataOf(qelPassCacheFind(context, keyRef(1))), "<none>");
    EXPECT_EQ(dataOf(qelPassCacheFind(context, keyRef(2))), "pk");
    qelSDKAPIMutexUnlock();
    static_cast<void>(qelContextFree(context));
    // Stops the thread only if this test started it, so a thread started by another suite keeps
    // running.
    if (ownThread)
        qelHousekeepingStop();
    static_cast<void>(qelSDKCleanup());
    qelPassCacheSetClockForTesting(nullptr);
}

// ---- unlocking real keys through the cache --------------------------------------

#include "qelDSASelfTestKey.inc"

// Loads the included self-test secret key and gives it a fixed ID, so qelPassCacheKeyRefOf yields
// the same cache ref in every test. The key must start out locked.
class PassCacheUnlockTest : public PassCacheTest {
protected:
    void SetUp() override
    {
        PassCacheTest::SetUp();
        QELStatus status = -1;
        key_ = qelSecretKeyObjectFromData(context_, 17, kSelfTestSecretKey, sizeof kSelfTestSecretKey, 0,
                                          nullptr, &status);
        ASSERT_NE(key_, nullptr) << status;
        const std::uint8_t id[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
        key_->setKeyID(key_, id);
        ASSERT_EQ(key_->isLocked(key_), 1u);
    }
    void TearDown() override
    {
        if (key_ != nullptr) {
            EXPECT_EQ(key_->destroy(key_), QELError_NoErr);
        }
        PassCacheTest::TearDown();
    }
    void relock() { ASSERT_EQ(key_->lock(key_), QELError_NoErr); }
    // A null secret passes length 0, which asks the cache for the secret. A period of 0 unlocks
    // without caching. isPasskey 1 marks the secret as derived key bytes rather than a passphrase.
    QELStatus unlock(const char *secret, std::uint32_t period, std::uint8_t isPasskey = 0)
    {
        return qelPassCacheUnlockKey(key_, secret, secret ? std::strlen(secret) : 0, isPasskey, period, 0);
    }
    // Asks protectionCipher for the key size, then derives the protection key from the self-test
    // passphrase with the context's settings. These bytes are what the cache must hold.
    std::string passkey()
    {
        std::uint64_t size = 0;
        EXPECT_EQ(key_->protectionCipher(key_, nullptr, &size), QELError_NoErr);
        std::string out(size, '\0');
        EXPECT_EQ(key_->deriveProtectionKey(key_, qelContextGetSettings(context_), kSelfTestPassphrase, 20,
                                            reinterpret_cast<std::uint8_t *>(out.data())),
                  QELError_NoErr);
        return out;
    }
    std::string cached()
    {
        qelSDKAPIMutexLock();
        const std::string s = dataOf(qelPassCacheFind(context_, qelPassCacheKeyRefOf(key_)));
        qelSDKAPIMutexUnlock();
        return s;
    }

    QELSecretKeyObject *key_ = nullptr;
};

// Unlocked at T with period 60. At T+50, a cache unlock succeeds and pushes expiry to T+110. The
// pass at T+100 keeps the entry and that use pushes expiry to T+160, so the pass at T+161 removes
// it.
TEST_F(PassCacheUnlockTest, ACachedPasskeyUnlocksUntilItExpiresUnused)
{
    ASSERT_EQ(unlock(kSelfTestPassphrase, 60), QELError_NoErr);
    EXPECT_EQ(key_->isLocked(key_), 0u);
    EXPECT_EQ(cached(), passkey()) << "the cache holds the passkey, not the passphrase";

    relock();
    g_now += 50;
    ASSERT_EQ(unlock(nullptr, 0), QELError_NoErr);
    EXPECT_EQ(key_->isLocked(key_), 0u);
    // That use moved the expiry to 60 seconds after it.
    relock();
    g_now += 50;
    qelPassCacheExpire(context_);
    ASSERT_EQ(unlock(nullptr, 0), QELError_NoErr);

    relock();
    g_now += 61;
    qelPassCacheExpire(context_);
    EXPECT_FALSE(qelPassCacheHasEntries(context_));
    EXPECT_EQ(unlock(nullptr, 0), QELError_BadPassphrase);
    EXPECT_EQ(key_->isLocked(key_), 1u);
}

TEST_F(PassCacheUnlockTest, RefusalsAndPeriodZeroCacheNothing)
{
    // A failed unlock caches nothing, so the cache-only unlock that follows is also refused.
    EXPECT_EQ(unlock("wrong passphrase", 60), QELError_BadPassphrase);
    EXPECT_EQ(unlock(nullptr, 60), QELError_BadPassphrase) << "nothing cached";
    ASSERT_EQ(unlock(kSelfTestPassphrase, 0), QELError_NoErr);
    EXPECT_EQ(key_->isLocked(key_), 0u);
    EXPECT_EQ(counts(), (Counts{0, 0, 0}));
    // A key that is not locked: no secret is fine, a secret is refused.
    EXPECT_EQ(unlock(nullptr, 60), QELError_NoErr);
    EXPECT_EQ(unlock(kSelfTestPassphrase, 60), QELError_BadPassphrase);
    // A zero length counts as no secret.
    relock();
    EXPECT_EQ(qelPassCacheUnlockKey(key_, kSelfTestPassphrase, 0, 0, 60, 0), QELError_BadPassphrase);
}

TEST_F(PassCacheUnlockTest, StoresForAKeyTakePassphrasesAndPasskeys)
{
    // A null secret or a zero length stores nothing, yet both calls report success.
    EXPECT_EQ(qelPassCacheAddForKey(key_, nullptr, 5, 0, 60, 0), QELError_NoErr);
    EXPECT_EQ(qelPassCacheAddForKey(key_, kSelfTestPassphrase, 0, 0, 60, 0), QELError_NoErr);
    EXPECT_FALSE(qelPassCacheHasEntries(context_));

    // The last argument of 1 files the entry among the named ones, as the counts show. The
    // passphrase is stored as its derived passkey.
    ASSERT_EQ(qelPassCacheAddForKey(key_, kSelfTestPassphrase, 20, 0, 60, 1), QELError_NoErr);
    EXPECT_EQ(cached(), passkey());
    EXPECT_EQ(counts(), (Counts{0, 1, 0}));
    ASSERT_EQ(unlock(nullptr, 0), QELError_NoErr);

    ASSERT_EQ(qelPassCachePurge(context_), QELError_NoErr);
    relock();
    const std::string pk = passkey();
    // Given isPasskey 1, the bytes are cached exactly as passed.
    ASSERT_EQ(qelPassCacheAddForKey(key_, pk.data(), pk.size(), 1, 60, 0), QELError_NoErr);
    EXPECT_EQ(cached(), pk);
    ASSERT_EQ(unlock(nullptr, 0), QELError_NoErr);
    // An unlock by passkey caches the passkey unchanged.
    ASSERT_EQ(qelPassCachePurge(context_), QELError_NoErr);
    relock();
    ASSERT_EQ(qelPassCacheUnlockKey(key_, pk.data(), pk.size(), 1, 60, 0), QELError_NoErr);
    EXPECT_EQ(cached(), pk);
}

} // namespace
