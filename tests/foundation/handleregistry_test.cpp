// The registry of live handles against a plain set: entries added, taken
// and looked up in a random order stay exactly the live ones, with their
// owners, through the growth and the shifts of the tables; readers that
// take no lock see the same while other threads change the tables.
#include "qelHandleRegistryInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(HandleRegistry, AgreesWithAPlainMapThroughGrowthAndRemovals)
{
    // Addresses of one block, as heap handles share their low bits.
    static char arena[1 << 16];
    std::mt19937 rng(51);
    std::map<const void *, const void *> live;
    const void *owners[3] = {&live, &rng, nullptr};
    for (int step = 0; step < 40000; ++step) {
        const void *h = arena + 16 * (rng() % (sizeof arena / 16));
        const void *owner = owners[rng() % 3];
        if (rng() % 3 != 0) {
            ASSERT_TRUE(qelHandleAdd(QELHandleKind::KeyList, h, owner));
            live[h] = owner;
        } else {
            const void *taken = nullptr;
            const bool was = live.erase(h) != 0;
            ASSERT_EQ(qelHandleTake(QELHandleKind::KeyList, h, &taken), was);
        }
        if (step % 997 == 0) {
            for (const auto &[handle, o] : live) {
                const void *found = nullptr;
                ASSERT_TRUE(qelHandleOwner(QELHandleKind::KeyList, handle, &found));
                EXPECT_EQ(found, o);
            }
            for (const void *o : owners)
                EXPECT_EQ(qelHandleCountOwned(QELHandleKind::KeyList, o),
                          std::size_t(std::count_if(live.begin(), live.end(), [o](auto &e) { return e.second == o; })));
        }
    }
    // Another kind does not see them; taking each leaves none.
    EXPECT_FALSE(qelHandleLive(QELHandleKind::KeyIter, live.empty() ? arena : live.begin()->first));
    for (const auto &[handle, o] : live)
        EXPECT_TRUE(qelHandleRemove(QELHandleKind::KeyList, handle));
    for (std::size_t i = 0; i < sizeof arena; i += 16)
        EXPECT_FALSE(qelHandleLive(QELHandleKind::KeyList, arena + i));
    EXPECT_FALSE(qelHandleAdd(QELHandleKind::KeyList, nullptr));
    EXPECT_FALSE(qelHandleRemove(QELHandleKind::KeyList, nullptr));
}

// Handles that stay live the whole time are found by every check, and with
// their owners, while writers grow the tables and shift entries past them
// with removals; handles never entered are never found; an owner replaced
// is read whole, old or new.
TEST(HandleRegistry, ReadersSeeEveryLiveHandleWhileOthersChangeTheTables)
{
    static char arena[1 << 16];
    constexpr std::size_t kSlots = sizeof arena / 16;
    const auto at = [](std::size_t i) -> const void * { return arena + 16 * i; };
    // Every fourth address stays live (owner: its own address or the one
    // after, swapped by a writer); the next is never entered; the writers
    // churn the rest, so that probes over the steady ones keep moving.
    const auto steady = [](std::size_t i) { return i % 4 == 0; };
    const auto absent = [](std::size_t i) { return i % 4 == 1; };
    for (std::size_t i = 0; i < kSlots; ++i)
        if (steady(i)) {
            ASSERT_TRUE(qelHandleAdd(QELHandleKind::Hash, at(i), at(i)));
        }
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, checks{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            std::mt19937 rng(53 + w);
            while (!stop.load()) {
                const std::size_t i = rng() % kSlots;
                if (steady(i)) {
                    static_cast<void>(qelHandleAdd(QELHandleKind::Hash, at(i), at(rng() % 2 ? i : i + 1)));
                } else if (!absent(i) && i % 2 == std::size_t(w)) {
                    static_cast<void>(rng() % 2 ? qelHandleAdd(QELHandleKind::Hash, at(i))
                                                : qelHandleRemove(QELHandleKind::Hash, at(i)));
                }
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            std::mt19937 rng(59 + r);
            for (long n = 0; n < 400000; ++n) {
                const std::size_t i = rng() % kSlots;
                const void *owner = nullptr;
                const bool found = qelHandleOwner(QELHandleKind::Hash, at(i), &owner);
                if (steady(i) && (!found || (owner != at(i) && owner != at(i + 1))))
                    ++wrong;
                if (absent(i) && found)
                    ++wrong;
                ++checks;
            }
        });
    for (std::size_t t = 2; t < threads.size(); ++t)
        threads[t].join();
    stop.store(true);
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(wrong.load(), 0) << "of " << checks.load() << " checks";
    for (std::size_t i = 0; i < kSlots; ++i)
        static_cast<void>(qelHandleRemove(QELHandleKind::Hash, at(i)));
}

} // namespace
