// The SDK's own locks for process-wide state that public calls and the
// housekeeping thread take: a plain lock and a recursive one over it.
//
// An uncontended lock and unlock cost one atomic operation each. A thread
// that finds the lock held spins a short while (the holder is usually
// running on another core and nearly done) and then sleeps in the kernel
// on a futex until the holder lets go. It never spins or yields on and on:
// a holder that was preempted, or that has a lower priority on the same
// core, gets the processor while its waiters sleep.
//
// Both may be released by the thread that took them in the child of a
// fork (see qelForkInternal.h): they record no kernel thread id.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <type_traits>

class QELLock {
public:
    constexpr QELLock() noexcept = default;
    QELLock(const QELLock &) = delete;
    QELLock &operator=(const QELLock &) = delete;

    void lock() noexcept
    {
        if (!try_lock())
            lockContended();
    }
    bool try_lock() noexcept
    {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept
    {
        if (state_.exchange(kFree, std::memory_order_release) == kSleepers)
            wakeOne();
    }

private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;     // held, nobody asleep on it
    static constexpr int kSleepers = 2; // held, and a waiter may be asleep

    void lockContended() noexcept;
    void wakeOne() noexcept;

    std::atomic<int> state_{kFree};
};

// Recursive for the thread that holds it; the holder is known by its
// pthread_t, which the forking thread keeps in the child.
class QELRecursiveLock {
public:
    constexpr QELRecursiveLock() noexcept = default;
    QELRecursiveLock(const QELRecursiveLock &) = delete;
    QELRecursiveLock &operator=(const QELRecursiveLock &) = delete;

    void lock() noexcept
    {
        const pthread_t self = pthread_self();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        lock_.lock();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() noexcept
    {
        if (--depth_ != 0)
            return;
        owner_.store(pthread_t{}, std::memory_order_relaxed);
        lock_.unlock();
    }

private:
    QELLock lock_;
    // Written only by the holder: another thread reads some other thread's
    // id here (or none), never its own. depth_ is the holder's alone.
    std::atomic<pthread_t> owner_{};
    std::uint32_t depth_ = 0;
};

// Neither has a destructor to run: one may stay in use by a thread still
// running while static objects are torn down.
static_assert(std::is_trivially_destructible_v<QELLock> && std::is_trivially_destructible_v<QELRecursiveLock>);
