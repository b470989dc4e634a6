#include "qelLock.h"
#include "qelLocksInternal.h"
#include "qelTestHooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A thread that runs the steps it is given one after another, so a test can
// make several threads take and release a lock in a chosen order.
class Actor {
public:
    Actor() : thread_([this] { loop(); }) {}
    ~Actor()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> step)
    {
        {
            std::lock_guard<std::mutex> g(m_);
            steps_.push_back(std::move(step));
            ++posted_;
        }
        cv_.notify_all();
    }
    // Runs a step and waits until it has finished.
    void run(std::function<void()> step)
    {
        post(std::move(step));
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return completed_ == posted_; });
    }
    bool idle()
    {
        std::lock_guard<std::mutex> g(m_);
        return completed_ == posted_;
    }
    void waitIdle()
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return completed_ == posted_; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [this] { return stop_ || !steps_.empty(); });
            if (steps_.empty())
                return;
            auto step = std::move(steps_.front());
            steps_.pop_front();
            l.unlock();
            step();
            l.lock();
            ++completed_;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> steps_;
    int posted_ = 0;
    int completed_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

struct Counters {
    int activeReaders, waitingReaders, writerActive, waitingWriters;
};

class RWLockTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        qelRWLockForceStandIn(GetParam());
        ASSERT_EQ(qelRWLockInit(&lock), 0);
        qelRWLockForceStandIn(false);
        ASSERT_EQ(lock.usesStandIn != 0, GetParam());
    }
    void TearDown() override { qelRWLockDestroy(&lock); }

    Counters counters()
    {
        pthread_mutex_lock(&lock.mutex);
        const Counters c{lock.activeReaders, lock.waitingReaders, lock.writerActive,
                         lock.waitingWriters};
        pthread_mutex_unlock(&lock.mutex);
        return c;
    }
    // Waits (bounded) until the lock's counters satisfy pred.
    template <typename Pred> bool waitUntil(Pred pred)
    {
        for (int i = 0; i < 5000; ++i) {
            if (pred(counters()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void note(const std::string &s)
    {
        std::lock_guard<std::mutex> g(logMutex);
        log.push_back(s);
    }
    std::function<void()> readLock(const std::string &who)
    {
        return [this, who] {
            EXPECT_EQ(qelRWLockReadLock(&lock), 0);
            note(who);
        };
    }
    std::function<void()> writeLock(const std::string &who)
    {
        return [this, who] {
            EXPECT_EQ(qelRWLockWriteLock(&lock), 0);
            note(who);
        };
    }
    std::function<void()> readUnlock()
    {
        return [this] { EXPECT_EQ(qelRWLockReadUnlock(&lock), 0); };
    }
    std::function<void()> writeUnlock()
    {
        return [this] { EXPECT_EQ(qelRWLockWriteUnlock(&lock), 0); };
    }

    QELRWLock lock;
    std::mutex logMutex;
    std::vector<std::string> log;
};

} // namespace

TEST(ThreadSpecific, UnsetKeyYieldsNull)
{
    QELThreadKey key;
    ASSERT_EQ(qelThreadKeyCreate(&key, nullptr), 0);
    void *v = &v;
    EXPECT_EQ(qelThreadGetSpecific(key, &v), -1);
    EXPECT_EQ(v, nullptr);
    int x = 0;
    EXPECT_EQ(qelThreadSetSpecific(key, &x), 0);
    EXPECT_EQ(qelThreadGetSpecific(key, &v), 0);
    EXPECT_EQ(v, &x);
    EXPECT_EQ(qelThreadKeyDelete(key), 0);
}

TEST(Semaphore, PostWaitAndTryWait)
{
    const QELSemaphoreParams params{1, 0};
    int id = -1;
    ASSERT_EQ(qelSemaphoreCreate(&id, &params), 0);
    EXPECT_EQ(qelSemaphoreTryWait(id), -1); // starts at 0
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(qelSemaphorePost(id), 0);
    EXPECT_EQ(qelSemaphoreTryWait(id), 0);
    EXPECT_EQ(qelSemaphorePost(id), 0);
    EXPECT_EQ(qelSemaphoreWait(id), 0);
    EXPECT_EQ(qelSemaphoreRemove(id), 0);
    EXPECT_EQ(qelSemaphorePost(id), -1); // gone
}

TEST(MutexAndThreads, WrappersPassThrough)
{
    QELMutex m;
    ASSERT_EQ(qelMutexInit(&m, nullptr), 0);
    EXPECT_EQ(qelMutexLock(&m), 0);
    EXPECT_EQ(qelMutexUnlock(&m), 0);
    EXPECT_EQ(qelMutexTryLock(&m), 0);
    EXPECT_EQ(qelMutexUnlock(&m), 0);
    EXPECT_EQ(qelMutexDestroy(&m), 0);

    QELThreadAttr attr;
    ASSERT_EQ(qelThreadAttrInit(&attr), 0);
    int state = -1;
    EXPECT_EQ(qelThreadAttrSetDetachState(&attr, PTHREAD_CREATE_JOINABLE), 0);
    EXPECT_EQ(qelThreadAttrGetDetachState(&attr, &state), 0);
    EXPECT_EQ(state, PTHREAD_CREATE_JOINABLE);
    QELThread t;
    int ran = 0;
    ASSERT_EQ(qelThreadCreate(&t, &attr, [](void *arg) -> void * {
        *static_cast<int *>(arg) = 1;
        qelThreadNoOp();
        qelThreadExit();
    }, &ran), 0);
    EXPECT_EQ(qelThreadJoin(t, nullptr), 0);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(qelThreadAttrDestroy(&attr), 0);
}

TEST_P(RWLockTest, OneThreadRecursionAndUpgrade)
{
    EXPECT_EQ(qelRWLockReadLock(&lock), 0);
    EXPECT_EQ(qelRWLockReadLock(&lock), 0);
    EXPECT_TRUE(qelRWLockHoldsRead(&lock));
    // Asking to write gives the read lock up completely.
    EXPECT_EQ(qelRWLockWriteLock(&lock), 0);
    EXPECT_TRUE(qelRWLockHoldsWrite(&lock));
    EXPECT_FALSE(qelRWLockHoldsRead(&lock));
    EXPECT_EQ(qelRWLockWriteLock(&lock), 0);
    EXPECT_EQ(qelRWLockWriteUnlock(&lock), 0);
    EXPECT_TRUE(qelRWLockHoldsWrite(&lock));
    EXPECT_EQ(qelRWLockWriteUnlock(&lock), 0);
    EXPECT_FALSE(qelRWLockHoldsWrite(&lock));
    // Releases of a lock not held are ignored.
    EXPECT_EQ(qelRWLockReadUnlock(&lock), 0);
    EXPECT_EQ(qelRWLockWriteUnlock(&lock), 0);
    const Counters c = counters();
    EXPECT_EQ(c.activeReaders, 0);
    EXPECT_EQ(c.writerActive, 0);
    // The lock is free again for another thread's writer.
    Actor other;
    other.run(writeLock("W"));
    other.run(writeUnlock());
    EXPECT_EQ(qelRWLockReadLock(nullptr), QELError_BadParams);
    // Nobody had to wait: no semaphore set was made to outlive the process.
    EXPECT_LT(lock.readerSemaphore, 0);
    EXPECT_LT(lock.writerSemaphore, 0);
}

TEST_P(RWLockTest, LastReaderHandsOverToWaitingWriter)
{
    Actor r1, r2, r3, w;
    r1.run(readLock("R1"));
    r2.run(readLock("R2"));
    w.post(writeLock("W"));
    ASSERT_TRUE(waitUntil([](Counters c) { return c.waitingWriters == 1; }));
    // The first wait made the sets, where semaphores are used.
    EXPECT_EQ(lock.writerSemaphore >= 0, !GetParam());
    // A new reader queues behind the waiting writer.
    r3.post(readLock("R3"));
    ASSERT_TRUE(waitUntil([](Counters c) { return c.waitingReaders == 1; }));
    r1.run(readUnlock());
    EXPECT_FALSE(w.idle());
    r2.run(readUnlock());
    w.waitIdle();
    EXPECT_FALSE(r3.idle());
    w.run(writeUnlock());
    r3.waitIdle();
    r3.run(readUnlock());
    EXPECT_EQ(log, (std::vector<std::string>{"R1", "R2", "W", "R3"}));
    const Counters c = counters();
    EXPECT_EQ(c.activeReaders + c.waitingReaders + c.writerActive + c.waitingWriters, 0);
}

TEST_P(RWLockTest, DepartingWriterPrefersWaitingReaders)
{
    Actor w1, r1, r2, w2;
    w1.run(writeLock("W1"));
    r1.post(readLock("R1"));
    ASSERT_TRUE(waitUntil([](Counters c) { return c.waitingReaders == 1; }));
    w2.post(writeLock("W2"));
    ASSERT_TRUE(waitUntil([](Counters c) { return c.waitingWriters == 1; }));
    r2.post(readLock("R2"));
    ASSERT_TRUE(waitUntil([](Counters c) { return c.waitingReaders == 2; }));
    w1.run(writeUnlock());
    // All waiting readers are admitted together.
    r1.waitIdle();
    r2.waitIdle();
    EXPECT_FALSE(w2.idle());
    r1.run(readUnlock());
    EXPECT_FALSE(w2.idle());
    r2.run(readUnlock());
    w2.waitIdle();
    w2.run(writeUnlock());
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "W1");
    EXPECT_EQ(log[3], "W2");
}

TEST_P(RWLockTest, ExcludesWritersUnderContention)
{
    long shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, &shared, t] {
            for (int i = 0; i < 200; ++i) {
                if ((i + t) % 3 == 0) {
                    static_cast<void>(qelRWLockWriteLock(&lock));
                    static_cast<void>(qelRWLockWriteLock(&lock)); // recursion
                    const long before = shared;
                    shared = before + 1;
                    static_cast<void>(qelRWLockWriteUnlock(&lock));
                    static_cast<void>(qelRWLockWriteUnlock(&lock));
                } else {
                    static_cast<void>(qelRWLockReadLock(&lock));
                    static_cast<void>(qelRWLockReadLock(&lock));
                    [[maybe_unused]] volatile long seen = shared;
                    static_cast<void>(qelRWLockReadUnlock(&lock));
                    static_cast<void>(qelRWLockReadUnlock(&lock));
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    long expected = 0;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 200; ++i)
            expected += (i + t) % 3 == 0;
    EXPECT_EQ(shared, expected);
    const Counters c = counters();
    EXPECT_EQ(c.activeReaders + c.waitingReaders + c.writerActive + c.waitingWriters, 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, RWLockTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "StandIn" : "Semaphores"; });

namespace {
bool semaphoreExists(int id)
{
    semid_ds ds{};
    return semctl(id, 0, IPC_STAT, &ds) == 0;
}
} // namespace

TEST(Semaphore, SetsLeftAtExitAreRemovedOnlyByTheirProcess)
{
    // The parent's set survives a child that exits.
    const QELSemaphoreParams params{1, 0};
    int parentSet = -1;
    ASSERT_EQ(qelSemaphoreCreate(&parentSet, &params), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A set the child never removes.
        int id = -1;
        if (qelSemaphoreCreate(&id, &params) != 0)
            id = -1;
        (void)!write(fds[1], &id, sizeof id);
        std::exit(0);
    }
    close(fds[1]);
    int id = -1;
    ASSERT_EQ(read(fds[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GE(id, 0);
    EXPECT_FALSE(semaphoreExists(id));
    EXPECT_TRUE(semaphoreExists(parentSet));
    EXPECT_EQ(qelSemaphoreRemove(parentSet), 0);
}

TEST_P(RWLockTest, AChildForkedWhileTheWriteLockIsHeldGetsAFreshLock)
{
    // A reader of the parent waits for the write lock held across the fork.
    ASSERT_EQ(qelRWLockWriteLock(&lock), 0);
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        ASSERT_EQ(qelRWLockReadLock(&lock), 0);
        readerIn = true;
        EXPECT_EQ(qelRWLockReadUnlock(&lock), 0);
    });
    if (!waitUntil([](const Counters &c) { return c.waitingReaders == 1; })) {
        EXPECT_EQ(qelRWLockWriteUnlock(&lock), 0);
        reader.join();
        FAIL() << "the reader never queued";
    }
    const int parentReaders = lock.readerSemaphore;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nobody waits here, and nothing posted here reaches the parent.
        qelRWLockForkChild(&lock);
        const bool fresh = lock.waitingReaders == 0 && !qelRWLockHoldsWrite(&lock) &&
                           (lock.usesStandIn || lock.readerSemaphore != parentReaders);
        const bool usable = qelRWLockWriteLock(&lock) == 0 && qelRWLockWriteUnlock(&lock) == 0 &&
                            qelRWLockReadLock(&lock) == 0 && qelRWLockReadUnlock(&lock) == 0;
        // A child that ends with _exit removes nothing: one that never had
        // to wait has no set of its own to leave behind.
        const bool noSets = lock.readerSemaphore < 0 && lock.writerSemaphore < 0;
        _exit(fresh && usable && noSets ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(readerIn.load()) << "the child's unlock reached the parent's reader";
    EXPECT_EQ(lock.readerSemaphore, parentReaders);
    ASSERT_EQ(qelRWLockWriteUnlock(&lock), 0);
    reader.join();
    EXPECT_TRUE(readerIn.load());
}

// ---- the SDK's own locks ------------------------------------------------------

TEST(QELLock, ExcludesUnderContentionAndRecursesForItsHolder)
{
    QELLock plain;
    QELRecursiveLock recursive;
    long plainCount = 0;
    long recursiveCount = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                {
                    std::lock_guard guard(plain);
                    ++plainCount;
                }
                std::lock_guard outer(recursive);
                std::lock_guard inner(recursive);
                ++recursiveCount;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(plainCount, 4 * 20000);
    EXPECT_EQ(recursiveCount, 4 * 20000);
    EXPECT_TRUE(plain.try_lock());
    EXPECT_FALSE(plain.try_lock());
    plain.unlock();
}

namespace {

// The first processor this process may run on, or -1.
int firstAllowedCPU()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            return c;
    return -1;
}

bool pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

} // namespace

// A real-time thread that wants a lock which a thread of lower priority on
// the same processor holds: the holder cannot run while the waiter does, so
// a waiter that only spun (or yielded, which never lets a lower priority
// run) would wait for ever. A waiter that sleeps lets the holder finish at
// once. The holder is a real-time thread too, of the lowest priority: no
// load of normal threads, however heavy, then stands between it and the
// processor, so the bound holds on a machine loaded far beyond its cores
// (the holder runs about 50 microseconds; the kernel's throttle of
// real-time threads may add its pause of some tens of milliseconds once).
// A waiter stuck past a few seconds is let go (made a normal thread, so
// that the holder runs) and the test fails.
TEST(QELLock, ARealTimeWaiterOnTheHoldersProcessorWaitsBriefly)
{
    const int cpu = firstAllowedCPU();
    ASSERT_GE(cpu, 0);
    const int lowest = sched_get_priority_min(SCHED_FIFO);
    QELLock lock;
    std::atomic<bool> stop{false};
    // 0 while the waiter sets itself up, 1 once it runs at its priority,
    // -1 when it could not.
    std::atomic<int> waiterReady{0};
    std::atomic<bool> holderPinned{false};
    // Likewise for the holder: 1 real-time, -1 not.
    std::atomic<int> holderRealTime{0};
    std::thread holder([&] {
        holderPinned = pinTo(cpu);
        // Real-time only once the waiter runs above it: before that, the
        // holder's loop would keep the waiter from being set up at all.
        while (waiterReady.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const sched_param param{lowest};
        holderRealTime =
            waiterReady.load() == 1 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 1 : -1;
        while (!stop.load()) {
            std::lock_guard guard(lock);
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        const sched_param normal{0};
        static_cast<void>(pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal));
    });
    std::chrono::steady_clock::duration worst{};
    std::string skipped;
    std::atomic<bool> waiterDone{false};
    std::thread waiter([&] {
        struct Done {
            std::atomic<bool> &done;
            ~Done() { done = true; }
        } done{waiterDone};
        if (!pinTo(cpu)) {
            skipped = "cannot pin a thread to a processor";
            waiterReady = -1;
            return;
        }
        const sched_param param{lowest + 1};
        if (const int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); e != 0) {
            skipped = std::string("SCHED_FIFO is not permitted here: ") + std::strerror(e);
            waiterReady = -1;
            return;
        }
        waiterReady = 1;
        // Until the holder runs at its priority, the waits would measure
        // the load of normal threads rather than the lock.
        while (holderRealTime.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 300 && holderRealTime.load() == 1 && !stop.load(); ++i) {
            // Sleeping lets the holder take the lock again; waking preempts it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto before = std::chrono::steady_clock::now();
            lock.lock();
            worst = std::max(worst, std::chrono::steady_clock::now() - before);
            lock.unlock();
        }
    });
    // A waiter that never lets the holder run is made a normal thread after
    // a while, so that the test ends (and fails) instead of hanging.
    bool stuck = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waiterDone.load() && !stuck) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stuck = std::chrono::steady_clock::now() > deadline;
    }
    if (stuck) {
        stop = true;
        const sched_param normal{0};
        static_cast<void>(pthread_setschedparam(waiter.native_handle(), SCHED_OTHER, &normal));
    }
    waiter.join();
    stop = true;
    holder.join();
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    ASSERT_TRUE(holderPinned.load());
    ASSERT_EQ(holderRealTime.load(), 1) << "the holder could not run as a real-time thread";
    EXPECT_FALSE(stuck) << "the waiter never let the holder run";
    EXPECT_LT(worst, std::chrono::milliseconds(250))
        << "worst wait " << std::chrono::duration_cast<std::chrono::microseconds>(worst).count() << " us";
}
