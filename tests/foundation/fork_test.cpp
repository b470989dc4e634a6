// A child forked while other threads of its parent work in the SDK can use
// the SDK at once: every process-wide lock is held across the fork (or made
// fresh in the child), and the housekeeping thread, which the child does not
// have, is not waited for. Each child does its SDK calls and leaves; one
// that does not come back is a hang.
#include "qelContext.h"
#include "qelContextInternal.h"
#include "qelMemPoolInternal.h"
#include "qelMemory.h"
#include "qelMemoryInternal.h"
#include "qelSDK.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestFork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

constexpr int kChildren = 100;

// Guarded, secure and pool blocks, and the manager list: what every public
// call allocates through.
bool allocateAndFree(QELContext *context)
{
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(context);
    void *plain = qelMemAlloc(mgr, 100, 0);
    void *secret = qelMemAllocSecure(mgr, 100, 0);
    QELMemPool pool;
    qelMemPoolInit(context, &pool);
    const bool pooled = qelMemPoolAlloc(&pool, 5000, 8) != nullptr;
    qelMemPoolFreeAll(&pool);
    const bool ok = plain != nullptr && secret != nullptr && pooled && qelMemMgrGetGlobal() != nullptr;
    static_cast<void>(qelMemFree(plain));
    static_cast<void>(qelMemFree(secret));
    return ok;
}

class ForkBesideThreads : public qeltest::HomeTest {
protected:
    ForkBesideThreads() : HomeTest("qelfork") {}
    void SetUp() override
    {
        HomeTest::SetUp();
        // With the housekeeping thread.
        ASSERT_EQ(qelSDKInit(QELSDKInit_NoService), QELError_NoErr);
        ASSERT_TRUE(qelHousekeepingIsRunning());
        ASSERT_EQ(qelContextNew(QELSDKVersion, &context), QELError_NoErr);
        std::uint8_t probe[16];
        randomStatus = qelContextGetRandomBytes(context, probe, sizeof probe);
    }
    void TearDown() override
    {
        static_cast<void>(qelContextFree(context));
        static_cast<void>(qelSDKCleanup());
    }
    QELContext *context = nullptr;
    QELStatus randomStatus = 0;
};

TEST_F(ForkBesideThreads, MemoryRandomBytesContextsAndCleanUpWorkInTheChild)
{
    if (const char *why = qeltest::forkBesideThreadsUnsupported())
        GTEST_SKIP() << why;
    const auto busy = [this](int which, const std::atomic<bool> &stop) {
        while (!stop.load()) {
            if (which == 0) {
                static_cast<void>(allocateAndFree(context));
            } else if (which == 1) {
                // One context serves several threads: its generator too.
                std::uint8_t bytes[32];
                static_cast<void>(qelContextGetRandomBytes(context, bytes, sizeof bytes));
            } else {
                // Contexts come and go, and the list is walked as a
                // housekeeping pass walks it.
                QELContext *own = nullptr;
                if (qelContextNew(QELSDKVersion, &own) == QELError_NoErr)
                    static_cast<void>(qelContextFree(own));
                qelContextForEach([](QELContext *, void *) {}, nullptr);
            }
        }
    };
    const auto child = [this] {
        std::uint8_t bytes[32];
        if (!allocateAndFree(context) || qelContextGetRandomBytes(context, bytes, sizeof bytes) != randomStatus)
            return 1;
        QELContext *own = nullptr;
        if (qelContextNew(QELSDKVersion, &own) != QELError_NoErr || qelContextFree(own) != QELError_NoErr)
            return 2;
        // The last clean-up stops a housekeeping thread the child never had.
        if (qelContextFree(context) != QELError_NoErr || qelSDKCleanup() != QELError_NoErr)
            return 3;
        return qelHousekeepingIsRunning() ? 4 : 0;
    };
    const qeltest::ForkOutcome outcome = qeltest::forkBesideThreads(3, busy, kChildren, child);
    EXPECT_EQ(outcome.passed, kChildren) << outcome;
    EXPECT_EQ(outcome.hung, 0) << outcome;
}

} // namespace
