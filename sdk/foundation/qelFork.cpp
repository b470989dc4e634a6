// One set of fork handlers for every process-wide lock of the SDK, run in
// the fixed order of QELForkRank.
#include "qelForkInternal.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <pthread.h>

namespace {

constexpr std::size_t kRanks = static_cast<std::size_t>(QELForkRank::Count);

// Constant-initialised: modules enter their handlers from static
// initialisers of their own, in whatever order those run.
struct Entry {
    std::atomic<void (*)()> prepare{nullptr};
    std::atomic<void (*)()> parent{nullptr};
    std::atomic<void (*)()> child{nullptr};
    std::atomic<bool> ready{false};
};
std::array<Entry, kRanks> g_entries;
std::atomic<bool> g_hooked{false};

// The ranks the running fork prepared: only those are given back, whatever
// is entered meanwhile. Written and read by the forking thread alone (a
// second fork of another thread waits in fork() for the first).
std::array<bool, kRanks> g_prepared{};

void prepareAll()
{
    for (std::size_t r = 0; r < kRanks; ++r) {
        g_prepared[r] = g_entries[r].ready.load(std::memory_order_acquire);
        if (g_prepared[r])
            g_entries[r].prepare.load(std::memory_order_relaxed)();
    }
}

template <std::atomic<void (*)()> Entry::*which>
void releaseAll()
{
    for (std::size_t r = kRanks; r-- > 0;)
        if (g_prepared[r])
            (g_entries[r].*which).load(std::memory_order_relaxed)();
}

} // namespace

bool qelForkRegister(QELForkRank rank, const QELForkHandlers &handlers) noexcept
{
    Entry &e = g_entries[static_cast<std::size_t>(rank)];
    e.prepare.store(handlers.prepare, std::memory_order_relaxed);
    e.parent.store(handlers.parent, std::memory_order_relaxed);
    e.child.store(handlers.child, std::memory_order_relaxed);
    e.ready.store(true, std::memory_order_release);
    if (!g_hooked.exchange(true))
        static_cast<void>(pthread_atfork(prepareAll, releaseAll<&Entry::parent>, releaseAll<&Entry::child>));
    return true;
}
