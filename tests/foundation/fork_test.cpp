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
#include <cstdlib>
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

// A manager of the application's own whose callbacks do as qelMemory.h
// asks: they keep lock-free counts, call nothing of the SDK and never fork.
// The SDK calls them on busy threads, often with locks of its own held (a
// context's random contexts are made under one); a fork from another thread
// waits for those and the child allocates through the same manager.
std::atomic<std::uint64_t> g_customCalls{0};

void *customAlloc(QELMemoryMgr *, void *, std::size_t size, std::uint32_t)
{
    g_customCalls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
QELStatus customRealloc(QELMemoryMgr *, void *, void **inOutPtr, std::size_t newSize, std::uint32_t, std::size_t)
{
    g_customCalls.fetch_add(1, std::memory_order_relaxed);
    void *p = std::realloc(*inOutPtr, newSize);
    if (p == nullptr)
        return QELError_OutOfMemory;
    *inOutPtr = p;
    return QELError_NoErr;
}
QELStatus customFree(QELMemoryMgr *, void *, void *ptr, std::size_t)
{
    g_customCalls.fetch_add(1, std::memory_order_relaxed);
    std::free(ptr);
    return QELError_NoErr;
}
void *customSecureAlloc(QELMemoryMgr *mgr, void *user, std::size_t size, std::uint32_t flags, std::uint8_t *outLocked)
{
    *outLocked = 0;
    return customAlloc(mgr, user, size, flags);
}
QELStatus customSecureFree(QELMemoryMgr *mgr, void *user, void *ptr, std::size_t size, std::uint8_t)
{
    return customFree(mgr, user, ptr, size);
}

// A context over a new manager of those callbacks; null when refused.
QELContext *customContext()
{
    QELMemoryMgrCallbacks callbacks{};
    callbacks.blockSize = sizeof callbacks;
    callbacks.alloc = customAlloc;
    callbacks.realloc = customRealloc;
    callbacks.free = customFree;
    callbacks.secureAlloc = customSecureAlloc;
    callbacks.secureFree = customSecureFree;
    QELMemoryMgr *mgr = nullptr;
    if (qelMemMgrNew(&callbacks, &mgr) != QELError_NoErr)
        return nullptr;
    const QELContextParams params{QELSDKVersion, mgr};
    QELContext *context = nullptr;
    if (qelContextNewCustom(&params, &context) != QELError_NoErr)
        static_cast<void>(qelMemMgrFree(mgr)); // still ours when refused
    return context;
}

TEST_F(ForkBesideThreads, ACustomManagersCallbacksServeThreadsAndTheChild)
{
    if (const char *why = qeltest::forkBesideThreadsUnsupported())
        GTEST_SKIP() << why;
    QELContext *custom = customContext();
    ASSERT_NE(custom, nullptr);
    const auto busy = [custom](int which, const std::atomic<bool> &stop) {
        while (!stop.load()) {
            if (which == 0) {
                static_cast<void>(allocateAndFree(custom));
            } else if (QELContext *own = customContext()) {
                // A new context makes its random contexts on first use,
                // under a lock of the SDK, through its manager.
                std::uint8_t bytes[16];
                static_cast<void>(qelContextGetRandomBytes(own, bytes, sizeof bytes));
                static_cast<void>(qelContextFree(own));
            }
        }
    };
    const auto child = [custom] {
        const std::uint64_t before = g_customCalls.load();
        if (!allocateAndFree(custom) || g_customCalls.load() == before)
            return 1;
        return qelContextFree(custom) == QELError_NoErr ? 0 : 2;
    };
    const qeltest::ForkOutcome outcome = qeltest::forkBesideThreads(2, busy, kChildren / 2, child);
    EXPECT_EQ(outcome.passed, kChildren / 2) << outcome;
    EXPECT_EQ(outcome.hung, 0) << outcome;
    EXPECT_EQ(qelContextFree(custom), QELError_NoErr);
}

} // namespace
