// A lock for registries that every public call consults: held for a few
// dozen instructions, where a mutex's two atomic operations and calls cost
// more than the work under it. A holder that was descheduled is waited for by
// yielding, not by spinning on.
#pragma once

#include <atomic>
#include <sched.h>

class QELSpinLock {
public:
    void lock() noexcept
    {
        for (unsigned spins = 0; held_.exchange(true, std::memory_order_acquire);) {
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins < 64)
                    relax();
                else
                    sched_yield();
            }
        }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    static void relax() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<bool> held_{false};
};
