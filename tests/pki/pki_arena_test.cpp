// The allocator of the list verifier's records: blocks carved from chunks of
// the context's memory manager keep their contents through growth (in place
// or moved, small or in a chunk of their own), and the chunks go back to the
// manager when the arena ends, whatever was freed before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../keys/keys_fixture.h"
#include "qelContext.h"
#include "qelPKIArenaInternal.h"

namespace {

class PKIArena : public keystest::ContextTest {};

bool holds(const void *block, std::size_t size, std::uint8_t fill)
{
    const auto *p = static_cast<const std::uint8_t *>(block);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != fill)
            return false;
    return true;
}

TEST_F(PKIArena, BlocksKeepTheirContentsThroughGrowthAndFrees)
{
    qel::pki::Arena arena(qelContextGetMemoryMgr(ctx));
    ASN1Allocator *a = arena.allocator();
    // Small blocks, each filled, then every other one freed.
    std::vector<std::pair<void *, std::size_t>> blocks;
    for (std::size_t i = 0; i < 5000; ++i) {
        const std::size_t size = 1 + (i * 37) % 300;
        void *p = a->alloc(a, size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        std::memset(p, static_cast<int>(i & 0xFF), size);
        blocks.emplace_back(p, size);
    }
    for (std::size_t i = 0; i < blocks.size(); i += 2)
        EXPECT_EQ(a->free(a, blocks[i].first), 0);
    for (std::size_t i = 1; i < blocks.size(); i += 2)
        EXPECT_TRUE(holds(blocks[i].first, blocks[i].second, static_cast<std::uint8_t>(i & 0xFF))) << i;
    // An array grown by doubling from nothing past the size of a chunk, with
    // small blocks taken between its steps: its contents move with it.
    void *array = nullptr;
    std::size_t size = 0;
    for (std::size_t next = 8; next <= (std::size_t(1) << 21); next *= 2) {
        ASSERT_EQ(a->realloc(a, &array, next), 0);
        EXPECT_TRUE(holds(array, size, 0x5A)) << next;
        std::memset(static_cast<std::uint8_t *>(array) + size, 0x5A, next - size);
        size = next;
        void *between = a->alloc(a, 24);
        ASSERT_NE(between, nullptr);
        std::memset(between, 0xC3, 24);
    }
    // The last block grows where it is, and shrinking keeps it.
    void *last = a->alloc(a, 40);
    ASSERT_NE(last, nullptr);
    std::memset(last, 0x11, 40);
    void *grown = last;
    ASSERT_EQ(a->realloc(a, &grown, 200), 0);
    EXPECT_EQ(grown, last);
    EXPECT_TRUE(holds(grown, 40, 0x11));
    ASSERT_EQ(a->realloc(a, &grown, 10), 0);
    EXPECT_EQ(grown, last);
    EXPECT_EQ(a->free(a, array), 0);
    EXPECT_EQ(a->free(a, nullptr), 0);
    for (std::size_t i = 1; i < blocks.size(); i += 2)
        EXPECT_TRUE(holds(blocks[i].first, blocks[i].second, static_cast<std::uint8_t>(i & 0xFF))) << i;
}

// A size no block can have is refused with the codec's error, and the block
// asked to grow stays as it was.
TEST_F(PKIArena, RefusesLargerThanAnyBlock)
{
    qel::pki::Arena arena(qelContextGetMemoryMgr(ctx));
    ASN1Allocator *a = arena.allocator();
    EXPECT_EQ(a->alloc(a, UINT64_MAX), nullptr);
    void *p = a->alloc(a, 16);
    ASSERT_NE(p, nullptr);
    void *q = p;
    EXPECT_EQ(a->realloc(a, &q, UINT64_MAX), ASN1Error_OutOfMemory);
    EXPECT_EQ(q, p);
}

} // namespace
