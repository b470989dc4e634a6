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
//
// Under ThreadSanitizer each tells the sanitizer when it is taken and let
// go, as a mutex of the platform would: the sanitizer then reports two
// paths that take two of them in opposite orders (a deadlock waiting for
// the wrong interleaving, or for a fork whose preparation takes them in
// their rank order), and not only the data races they guard against. A
// lock of which a thread holds more than the sanitizer's deadlock detector
// can follow (the handle registry's shards, all taken around a fork) is
// made unseen.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <type_traits>

#if defined(__SANITIZE_THREAD__)
#define QEL_LOCKS_SEEN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_LOCKS_SEEN 1
#endif
#endif
#ifdef QEL_LOCKS_SEEN
#include <sanitizer/tsan_interface.h>
#endif

// A lock the sanitizer is not told of (see above).
struct QELLockUnseen {};

class QELLock {
public:
    constexpr QELLock() noexcept = default;
    constexpr explicit QELLock(QELLockUnseen) noexcept
#ifdef QEL_LOCKS_SEEN
        : seen_(false)
#endif
    {
    }
    QELLock(const QELLock &) = delete;
    QELLock &operator=(const QELLock &) = delete;

    void lock() noexcept
    {
        before(0);
        if (!take())
            lockContended();
        after(0);
    }
    bool try_lock() noexcept
    {
#ifdef QEL_LOCKS_SEEN
        before(__tsan_mutex_try_lock);
        const bool taken = take();
        after(taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed);
        return taken;
#else
        return take();
#endif
    }
    void unlock() noexcept
    {
#ifdef QEL_LOCKS_SEEN
        if (seen_)
            __tsan_mutex_pre_unlock(this, 0);
#endif
        if (state_.exchange(kFree, std::memory_order_release) == kSleepers)
            wakeOne();
#ifdef QEL_LOCKS_SEEN
        if (seen_)
            __tsan_mutex_post_unlock(this, 0);
#endif
    }

private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;     // held, nobody asleep on it
    static constexpr int kSleepers = 2; // held, and a waiter may be asleep

    bool take() noexcept
    {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lockContended() noexcept;
    void wakeOne() noexcept;

#ifdef QEL_LOCKS_SEEN
    void before(unsigned flags) noexcept
    {
        if (seen_)
            __tsan_mutex_pre_lock(this, flags);
    }
    void after(unsigned flags) noexcept
    {
        if (seen_)
            __tsan_mutex_post_lock(this, flags, 0);
    }
    bool seen_ = true;
#else
    static void before(unsigned) noexcept {}
    static void after(unsigned) noexcept {}
#endif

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
