// The registry of live handles against a plain set: entries added, taken
// and looked up in a random order stay exactly the live ones, with their
// owners, through the growth and the shifts of the tables.
#include "qelHandleRegistryInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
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

} // namespace
