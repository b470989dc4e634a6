/*
 * Checks the SDK's start-up and clean-up: reference-counted starts and clean-ups, a forced
 * clean-up, flags that choose the housekeeping thread and the service, start-up failures that must
 * leave nothing behind, how clean-up treats memory managers the application registered, the key
 * database change hook, and a race check with contexts. The fixture asserts that each test begins
 * with the SDK down and no global manager. Its teardown restores the thread-create hook, forces
 * clean-up and frees every registered manager, so the next test's SetUp finds that same state.
 */
#include "qelContextInternal.h"
#include "qelMemoryInternal.h"
#include "qelRPCClientInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// Made during static initialization, before any test body runs.
const auto *const g_env = qeltest::addHomeEnvironment("qelsdk");

// True for any file at the path, whatever its type; the missing-service test skips then, since its
// expected failure rests on the socket being absent.
bool serviceSocketExists()
{
    struct stat st;
    return stat("/var/.qelsdksock", &st) == 0;
}

// Matches pthread_create's signature but creates nothing and reports EAGAIN; start-up must turn
// that into QELError_Unavailable.
int failingThreadCreate(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

// Every test leaves the process as it found it: SDK down, no manager list.
class SDKTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qelSDKIsInitialized());
        ASSERT_EQ(qelMemMgrGetGlobal(), nullptr);
    }
    void TearDown() override
    {
        // The hook goes first so a later start-up in this process uses the real thread creation
        // again.
        qelSDKSetThreadCreateForTesting(nullptr);
        // The result is ignored: in most tests the SDK is already down, and then this returns
        // QELError_BadParams.
        static_cast<void>(qelSDKForceCleanup());
        // Drops managers a test registered itself, which SetUp's null check would otherwise trip
        // over in the next test.
        qelMemMgrFreeAll();
    }
};

TEST_F(SDKTest, ReferenceCountedStartAndCleanup)
{
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    // Two starts make a count of two, so the first clean-up below only lowers it and keeps the
    // same global manager.
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    QELMemoryMgr *global = qelMemMgrGetGlobal();
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(qelMemMgrIsValid(global), QELError_NoErr);

    EXPECT_EQ(qelSDKCleanup(), QELError_NoErr);
    EXPECT_TRUE(qelSDKIsInitialized());
    EXPECT_EQ(qelMemMgrGetGlobal(), global);

    EXPECT_EQ(qelSDKCleanup(), QELError_NoErr);
    EXPECT_FALSE(qelSDKIsInitialized());
    EXPECT_FALSE(qelHousekeepingIsRunning());
    // The default manager that start-up made is gone again.
    EXPECT_EQ(qelMemMgrGetGlobal(), nullptr);

    // A clean-up past zero is refused rather than wrapping the count.
    EXPECT_EQ(qelSDKCleanup(), QELError_BadParams);
}

TEST_F(SDKTest, ForceCleanupEndsEveryStartUp)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    // One forced clean-up ends all three starts; a second finds nothing running.
    EXPECT_EQ(qelSDKForceCleanup(), QELError_NoErr);
    EXPECT_FALSE(qelSDKIsInitialized());
    EXPECT_EQ(qelSDKForceCleanup(), QELError_BadParams);
}

TEST_F(SDKTest, FlagsSelectThreadAndService)
{
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    EXPECT_TRUE(qelHousekeepingIsRunning());
    EXPECT_EQ(qelRPCEnabled(), 0);
    ASSERT_EQ(qelSDKCleanup(), QELError_NoErr);
    EXPECT_FALSE(qelHousekeepingIsRunning());

    // With these flags no housekeeping thread runs, and in neither start is RPC enabled.
    ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), QELError_NoErr);
    EXPECT_FALSE(qelHousekeepingIsRunning());
    EXPECT_EQ(qelRPCEnabled(), 0);
    ASSERT_EQ(qelSDKCleanup(), QELError_NoErr);
}

TEST_F(SDKTest, MissingServiceFailsStartUpCleanlyAndRetryWorks)
{
    if (serviceSocketExists())
        GTEST_SKIP() << "a local SDK service is running";
    // Flags of 0 ask for the service; without it start-up fails and undoes everything it did: no
    // thread, no manager, no RPC.
    EXPECT_EQ(qelSDKInit(0), QELError_NotInitialized);
    EXPECT_FALSE(qelSDKIsInitialized());
    EXPECT_FALSE(qelHousekeepingIsRunning());
    EXPECT_EQ(qelMemMgrGetGlobal(), nullptr);
    EXPECT_EQ(qelRPCEnabled(), 0);
    EXPECT_EQ(qelSDKCleanup(), QELError_BadParams);

    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    EXPECT_TRUE(qelHousekeepingIsRunning());
    EXPECT_EQ(qelSDKCleanup(), QELError_NoErr);
}

TEST_F(SDKTest, FailedThreadCreationFailsStartUpCleanly)
{
    // Every thread creation now fails, so a start that wants the housekeeping thread fails too.
    qelSDKSetThreadCreateForTesting(failingThreadCreate);
    EXPECT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_Unavailable);
    EXPECT_FALSE(qelSDKIsInitialized());
    EXPECT_FALSE(qelHousekeepingIsRunning());
    EXPECT_EQ(qelMemMgrGetGlobal(), nullptr);

    // Without the thread nothing needs creating.
    ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), QELError_NoErr);
    ASSERT_EQ(qelSDKCleanup(), QELError_NoErr);

    qelSDKSetThreadCreateForTesting(nullptr);
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    EXPECT_TRUE(qelHousekeepingIsRunning());
    EXPECT_EQ(qelSDKCleanup(), QELError_NoErr);
}

TEST_F(SDKTest, CleanupLeavesApplicationManagersAlone)
{
    // Registered before start-up: start-up registers none of its own.
    QELMemoryMgr *before = nullptr;
    // Registered before start-up, this manager becomes the global one and start-up makes none.
    ASSERT_EQ(qelMemMgrNewHeap(&before), QELError_NoErr);
    ASSERT_EQ(qelMemMgrRegister(before), QELError_NoErr);
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    EXPECT_EQ(qelMemMgrGetGlobal(), before);
    ASSERT_EQ(qelSDKCleanup(), QELError_NoErr);
    EXPECT_EQ(qelMemMgrIsValid(before), QELError_NoErr);
    EXPECT_EQ(qelMemMgrGetGlobal(), before);
    // Clears the list so the second part starts with no manager registered.
    qelMemMgrFreeAll();

    // Registered while the SDK runs on the manager start-up made: only that
    // one goes at clean-up, the application's stays usable.
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    QELMemoryMgr *made = qelMemMgrGetGlobal();
    ASSERT_NE(made, nullptr);
    QELMemoryMgr *during = nullptr;
    ASSERT_EQ(qelMemMgrNewHeap(&during), QELError_NoErr);
    ASSERT_EQ(qelMemMgrRegister(during), QELError_NoErr);
    // Clean-up frees only the manager start-up made, leaving the one registered later as global.
    ASSERT_EQ(qelSDKCleanup(), QELError_NoErr);
    EXPECT_EQ(qelMemMgrIsValid(during), QELError_NoErr);
    EXPECT_EQ(qelMemMgrGetGlobal(), during);
    void *block = qelMemAlloc(during, 16, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(qelMemFree(block), QELError_NoErr);

    // A later start-up finds the application's manager and makes none.
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    EXPECT_EQ(qelMemMgrGetGlobal(), during);
    ASSERT_EQ(qelSDKCleanup(), QELError_NoErr);
    EXPECT_EQ(qelMemMgrIsValid(during), QELError_NoErr);
}

// Records the callback's call count and its last arguments.
struct ChangeRecord {
    int calls = 0;
    std::uint32_t a = 0, b = 0, c = 0;
};

QELStatus recordChange(void *user, std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    auto *r = static_cast<ChangeRecord *>(user);
    ++r->calls;
    r->a = a;
    r->b = b;
    r->c = c;
    // A distinctive status, so the test can see that qelNotifyKeyDBChange returns the callback's
    // result.
    return QELError_ItemNotFound;
}

TEST_F(SDKTest, KeyDBChangeHookForwardsToTheCallback)
{
    // With no callback set the notification succeeds and does nothing.
    EXPECT_EQ(qelNotifyKeyDBChange(1, 2, 3), QELError_NoErr);
    ChangeRecord record;
    ASSERT_EQ(qelSetKeyDBChangeCallback(recordChange, &record), QELError_NoErr);
    EXPECT_EQ(qelNotifyKeyDBChange(7, 8, 9), QELError_ItemNotFound);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.a, 7u);
    EXPECT_EQ(record.b, 8u);
    EXPECT_EQ(record.c, 9u);
    // Clearing the callback returns notifications to the no-op case, and the record is not called
    // again.
    ASSERT_EQ(qelSetKeyDBChangeCallback(nullptr, nullptr), QELError_NoErr);
    EXPECT_EQ(qelNotifyKeyDBChange(1, 2, 3), QELError_NoErr);
    EXPECT_EQ(record.calls, 1);
}

// Contexts come and go on this thread while the housekeeping thread walks
// the list; run under ThreadSanitizer this checks the list's locking and
// that clean-up joins the thread before the state it walks goes away.
TEST_F(SDKTest, HousekeepingPassesRaceFreeWithContextChurn)
{
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
    // Just over a second of churn, so creates and frees overlap the housekeeping thread's work.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    int made = 0;
    while (std::chrono::steady_clock::now() < until) {
        QELContext *a = nullptr, *b = nullptr;
        ASSERT_EQ(qelContextNew(QELSDKVersion, &a), QELError_NoErr);
        ASSERT_EQ(qelContextNew(QELSDKVersion, &b), QELError_NoErr);
        // Results are discarded; only the race matters here.
        static_cast<void>(qelContextFree(a));
        static_cast<void>(qelContextFree(b));
        made += 2;
    }
    EXPECT_GT(made, 0);
    // Held across clean-up to check that clean-up does not free application contexts.
    QELContext *left = nullptr;
    ASSERT_EQ(qelContextNew(QELSDKVersion, &left), QELError_NoErr);
    EXPECT_EQ(qelSDKCleanup(), QELError_NoErr);
    EXPECT_FALSE(qelHousekeepingIsRunning());
    // A context the application still holds outlives clean-up untouched.
    EXPECT_TRUE(qelContextIsValid(left));
    // The SDK is started again, without the housekeeping thread, before the held context is freed,
    // and cleaned up afterwards.
    ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), QELError_NoErr);
    static_cast<void>(qelContextFree(left));
    ASSERT_EQ(qelSDKCleanup(), QELError_NoErr);
}

} // namespace
