/*
 * Tests a memory manager through its C interface: building managers from callback blocks, default
 * and heap managers, blocks with a 32-byte header in front of the caller's bytes, secure blocks
 * wiped before release, resizing, pattern fill, overlapping copy, size-prefixed plain allocations,
 * the list of registered managers, and the heap manager's large blocks and front wiping. Tally is
 * the counting heap whose callbacks back a manager, and its counters and recorded bytes let a test
 * see what the manager asked of the heap. MemoryTest builds a fresh Tally and manager for each
 * test and frees the manager afterwards.
 */
#include "qelMemoryInternal.h"
#include "qelTestMemory.h"
#include "qelTestSanitizers.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A counting heap that also keeps what the last secure block held, past its
// header, at the moment it was returned.
struct Tally : qeltest::TestHeap {
    // Filled by the onFree hook with the bytes a secure block held when it was freed, so a test
    // can check they were zeroed before release.
    std::vector<unsigned char> lastSecureBytes;
    Tally()
    {
        // Only secure frees are recorded, so a later plain free cannot overwrite the bytes a test
        // is about to check.
        onFree = [this](const std::uint8_t *b, std::size_t n, bool secure) {
            if (secure)
                lastSecureBytes.assign(b, b + n);
        };
    }
    // Copying is forbidden because the hook captures this: a copy's hook would still write into
    // the original's vector.
    Tally(const Tally &) = delete;
};

struct MemoryTest : ::testing::Test {
    Tally tally;
    QELMemoryMgr *mgr = nullptr;
    void SetUp() override
    {
        // The manager is built from this Tally's callbacks, so every allocation it makes shows up
        // in tally's counters.
        const QELMemoryMgrCallbacks cb = tally.callbacks();
        ASSERT_EQ(qelMemMgrNew(&cb, &mgr), 0);
    }
    void TearDown() override
    {
        // If SetUp's assertion failed, mgr is still null and there is no manager to free.
        if (mgr != nullptr) {
            EXPECT_EQ(qelMemMgrFree(mgr), 0);
        }
    }
};

} // namespace

TEST(MemoryMgr, NewRejectsMalformedCallbackBlocks)
{
    Tally t;
    struct Case {
        const char *what;
        void (*spoil)(QELMemoryMgrCallbacks &);
    };
    // Each case spoils a single field of an otherwise valid block, so a rejection can only come
    // from that field.
    const Case cases[] = {
        {"block size 127", [](QELMemoryMgrCallbacks &c) { c.blockSize = 127; }},
        {"reserved pointer set", [](QELMemoryMgrCallbacks &c) { c.reserved = &c; }},
        {"reserved byte set", [](QELMemoryMgrCallbacks &c) { c.reserved2[63] = 1; }},
        {"no alloc", [](QELMemoryMgrCallbacks &c) { c.alloc = nullptr; }},
        {"no realloc", [](QELMemoryMgrCallbacks &c) { c.realloc = nullptr; }},
        {"no free", [](QELMemoryMgrCallbacks &c) { c.free = nullptr; }},
        {"no secure alloc", [](QELMemoryMgrCallbacks &c) { c.secureAlloc = nullptr; }},
        {"no secure free", [](QELMemoryMgrCallbacks &c) { c.secureFree = nullptr; }},
    };
    for (const Case &c : cases) {
        QELMemoryMgrCallbacks cb = t.callbacks();
        c.spoil(cb);
        // The out pointer starts non-null so that finding it null afterwards shows the failing
        // call cleared it.
        QELMemoryMgr *m = reinterpret_cast<QELMemoryMgr *>(0x1);
        EXPECT_EQ(qelMemMgrNew(&cb, &m), QELError_BadParams) << c.what;
        EXPECT_EQ(m, nullptr) << c.what;
    }
    // No case reached the heap, so the checks run before any allocation.
    EXPECT_EQ(t.allocs, 0);
    QELMemoryMgr *m = nullptr;
    EXPECT_EQ(qelMemMgrNew(nullptr, &m), QELError_BadParams);
    const QELMemoryMgrCallbacks cb = t.callbacks();
    EXPECT_EQ(qelMemMgrNew(&cb, nullptr), QELError_BadParams);
    // With a valid block but a refusing heap the result is OutOfMemory, which shows the manager's
    // own record is allocated through the callbacks.
    t.refuse = true;
    EXPECT_EQ(qelMemMgrNew(&cb, &m), QELError_OutOfMemory);
}

TEST(MemoryMgr, UserValueAndDefaultFlag)
{
    QELMemoryMgr *def = nullptr;
    // The default manager accepts only the value 0 for its first argument.
    EXPECT_EQ(qelMemMgrNewDefault(1, &def), QELError_BadParams);
    ASSERT_EQ(qelMemMgrNewDefault(0, &def), 0);
    EXPECT_TRUE(qelMemMgrIsDefault(def));
    // v points at itself beforehand, so the null that follows shows the refused call still wrote
    // its output.
    void *v = &v;
    EXPECT_EQ(qelMemMgrGetUserValue(def, &v), QELError_BadParams);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(qelMemMgrSetUserValue(def, &v), QELError_BadParams);

    QELMemoryMgr *heap = nullptr;
    ASSERT_EQ(qelMemMgrNewHeap(&heap), 0);
    EXPECT_FALSE(qelMemMgrIsDefault(heap));
    int marker = 0;
    EXPECT_EQ(qelMemMgrSetUserValue(heap, &marker), 0);
    EXPECT_EQ(qelMemMgrGetUserValue(heap, &v), 0);
    EXPECT_EQ(v, &marker);

    // A zero-filled manager is refused by validation, and freeing it is refused too.
    QELMemoryMgr foreign{};
    EXPECT_EQ(qelMemMgrIsValid(&foreign), QELError_BadParams);
    EXPECT_EQ(qelMemMgrIsValid(nullptr), QELError_BadParams);
    EXPECT_EQ(qelMemMgrFree(&foreign), QELError_BadParams);
    EXPECT_EQ(qelMemMgrFree(def), 0);
    EXPECT_EQ(qelMemMgrFree(heap), 0);
}

TEST_F(MemoryTest, ZeroByteBlockIsGuarded)
{
    // A zero-byte request still yields a real block that the info call recognises and that goes
    // back to the heap once.
    void *p = qelMemAlloc(mgr, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qelMemBlockInfo(p), 1);
    EXPECT_EQ(qelMemFree(p), 0);
    EXPECT_EQ(tally.frees, 1);
}

TEST_F(MemoryTest, ClearFlagZeroesAndHeaderDescribesBlock)
{
    auto *p = static_cast<unsigned char *>(qelMemAlloc(mgr, 100, QELMemFlag_Clear));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(100, '\0'), std::string(reinterpret_cast<char *>(p), 100));
    // The header sits 32 bytes before the returned pointer; sizeWord holds the size shifted left
    // by two, so 100 bytes gives 400.
    const auto *h = reinterpret_cast<const QELMemBlockHeader *>(p - 32);
    EXPECT_EQ(h->owner, mgr);
    EXPECT_EQ(h->sizeWord, 100u << 2);
    EXPECT_EQ(h->magic, QELMemBlockMagic);
    EXPECT_EQ(qelMemFree(p), 0);
}

TEST_F(MemoryTest, SecureBlockIsWipedBeforeRelease)
{
    auto *p = static_cast<unsigned char *>(qelMemAllocSecure(mgr, 48, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qelMemBlockInfo(p), 3);
    // Filling with 0xA5 means any zero the hook records can only come from the wipe.
    std::memset(p, 0xA5, 48);
    EXPECT_EQ(qelMemFree(p), 0);
    EXPECT_EQ(tally.secureFrees, 1);
    EXPECT_EQ(tally.lastSecureBytes, std::vector<unsigned char>(48, 0));
}

TEST(MemoryHeap, SecureBlocksReportLocking)
{
    QELMemoryMgr *heap = nullptr;
    ASSERT_EQ(qelMemMgrNewHeap(&heap), 0);
    void *p = qelMemAllocSecure(heap, 64, QELMemFlag_Clear);
    ASSERT_NE(p, nullptr);
    const int info = qelMemBlockInfo(p);
    // The test accepts both 3 and 7, so the bit of value 4 may or may not be set for a heap secure
    // block.
    EXPECT_TRUE(info == 3 || info == 7) << info;
    EXPECT_EQ(qelMemRealloc(heap, &p, 4096, QELMemFlag_Clear), 0);
    // After growing to 4096 bytes the block still reports the two low bits of a secure block.
    EXPECT_EQ(qelMemBlockInfo(p) & 3, 3);
    EXPECT_EQ(qelMemFree(p), 0);
    EXPECT_EQ(qelMemMgrFree(heap), 0);
}

TEST_F(MemoryTest, ForeignOrDamagedBlocksAreRefused)
{
    auto *p = static_cast<unsigned char *>(qelMemAlloc(mgr, 16, 0));
    ASSERT_NE(p, nullptr);
    auto *h = reinterpret_cast<QELMemBlockHeader *>(p - 32);
    // Damaging the magic makes free, info and realloc all refuse the block without calling the
    // heap, and q is left as it was.
    h->magic = 0x12345678;
    EXPECT_EQ(qelMemFree(p), QELError_BadParams);
    EXPECT_EQ(qelMemBlockInfo(p), 0);
    void *q = p;
    EXPECT_EQ(qelMemRealloc(mgr, &q, 64, 0), QELError_BadParams);
    EXPECT_EQ(q, p);
    EXPECT_EQ(tally.frees, 0);
    EXPECT_EQ(tally.reallocs, 0);
    // Restoring the magic lets the same block be freed normally at the end.
    h->magic = QELMemBlockMagic;

    // A block may only be resized through the manager that owns it.
    QELMemoryMgr *other = nullptr;
    ASSERT_EQ(qelMemMgrNewHeap(&other), 0);
    // The block's header names mgr as owner, so another manager's realloc refuses it.
    EXPECT_EQ(qelMemRealloc(other, &q, 64, 0), QELError_BadParams);
    EXPECT_EQ(qelMemMgrFree(other), 0);

    EXPECT_EQ(qelMemFree(p), 0);
    EXPECT_EQ(qelMemFree(nullptr), QELError_BadParams);
    EXPECT_EQ(qelMemBlockInfo(nullptr), 0);
}

TEST_F(MemoryTest, SizesTheHeaderCannotHoldAreRefused)
{
    const int allocsBefore = tally.allocs;
    // Past QELMemMaxBlockSize the header cannot hold the size; SIZE_MAX - 31 plus a 32-byte header
    // would wrap to 0.
    for (std::size_t size : {QELMemMaxBlockSize + 1, std::size_t{1} << 32, SIZE_MAX - 31, SIZE_MAX}) {
        EXPECT_EQ(qelMemAlloc(mgr, size, 0), nullptr) << size;
        EXPECT_EQ(qelMemAllocSecure(mgr, size, 0), nullptr) << size;
        void *p = nullptr;
        EXPECT_EQ(qelMemRealloc(mgr, &p, size, 0), QELError_OutOfMemory) << size;
    }
    // None of these refusals reached the heap's allocators.
    EXPECT_EQ(tally.allocs + tally.secureAllocs, allocsBefore);
    void *p = qelMemAlloc(mgr, 8, 0);
    void *q = p;
    // A failed grow leaves the caller's pointer on the old block, which stays valid and is freed
    // below.
    EXPECT_EQ(qelMemRealloc(mgr, &q, QELMemMaxBlockSize + 1, 0), QELError_OutOfMemory);
    EXPECT_EQ(q, p);
    EXPECT_EQ(qelMemFree(p), 0);
}

TEST_F(MemoryTest, ReallocCases)
{
    void *p = nullptr;
    // A null pointer-to-pointer and a null manager are both refused before anything is allocated.
    EXPECT_EQ(qelMemRealloc(mgr, nullptr, 8, 0), QELError_BadParams);
    EXPECT_EQ(qelMemRealloc(nullptr, &p, 8, 0), QELError_BadParams);
    // Null pointer: allocates.
    ASSERT_EQ(qelMemRealloc(mgr, &p, 10, QELMemFlag_Clear), 0);
    ASSERT_NE(p, nullptr);
    std::memset(p, 'x', 10);
    // Growing with the clear flag zeroes the new tail and keeps the old bytes.
    ASSERT_EQ(qelMemRealloc(mgr, &p, 1000, QELMemFlag_Clear), 0);
    auto *b = static_cast<unsigned char *>(p);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 10), std::string(10, 'x'));
    // Growing from 10 to 1000 with the clear flag leaves bytes 10 to 999 zero.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 10), 990), std::string(990, '\0'));
    EXPECT_EQ(qelMemBlockInfo(p), 1);
    // Shrinking to 4 bytes rewrites the header: sizeWord becomes 4 << 2, which is 16.
    ASSERT_EQ(qelMemRealloc(mgr, &p, 4, 0), 0);
    EXPECT_EQ(reinterpret_cast<QELMemBlockHeader *>(static_cast<char *>(p) - 32)->sizeWord, 4u << 2);
    EXPECT_EQ(qelMemFree(p), 0);

    // Secure blocks move to a new secure block and the old one is wiped.
    void *s = qelMemAllocSecure(mgr, 32, 0);
    ASSERT_NE(s, nullptr);
    std::memset(s, 0x5A, 32);
    // Growing a secure block from 32 to 64 frees one secure block whose bytes were zeroed first,
    // while the new block keeps the 32 bytes of 0x5A and has a zero tail.
    ASSERT_EQ(qelMemRealloc(mgr, &s, 64, QELMemFlag_Clear), 0);
    EXPECT_EQ(tally.secureFrees, 1);
    EXPECT_EQ(tally.lastSecureBytes, std::vector<unsigned char>(32, 0));
    EXPECT_EQ(qelMemBlockInfo(s), 3);
    auto *sb = static_cast<unsigned char *>(s);
    EXPECT_EQ(std::vector<unsigned char>(sb, sb + 32), std::vector<unsigned char>(32, 0x5A));
    EXPECT_EQ(std::vector<unsigned char>(sb + 32, sb + 64), std::vector<unsigned char>(32, 0));
    // A failed secure move leaves the block as it was.
    tally.refuse = true;
    void *before = s;
    EXPECT_EQ(qelMemRealloc(mgr, &s, 128, 0), QELError_OutOfMemory);
    EXPECT_EQ(s, before);
    tally.refuse = false;
    EXPECT_EQ(qelMemFree(s), 0);
}

TEST(MemoryFill, PatternCases)
{
    struct Case {
        std::string pattern;
        std::size_t length;
        std::string expected;
    };
    // The pattern repeats and is cut off at the length: "abc" for 10 gives three copies plus "a".
    const Case cases[] = {
        {"ab", 5, "ababa"},
        {"abcdef", 3, "abc"},
        {"x", 7, "xxxxxxx"},
        {"abc", 10, "abcabcabca"},
        {"abc", 0, ""},
    };
    for (const Case &c : cases) {
        // Two extra '#' bytes after the length catch any write past it.
        std::string out(c.length + 2, '#');
        qelMemFillPattern(c.pattern.data(), c.pattern.size(), out.data(), c.length);
        EXPECT_EQ(out, c.expected + "##") << c.pattern << " " << c.length;
    }
    std::string out(4, '#');
    // An empty pattern writes nothing, even for a non-zero length.
    qelMemFillPattern("", 0, out.data(), out.size());
    EXPECT_EQ(out, "####");
}

TEST(MemoryCopy, OverlappingAreas)
{
    char buf[] = "abcdefgh";
    // The arguments are source then destination: copying "abcde" onto buf+2 gives "ababcdeh" with
    // the overlap handled.
    qelMemCopy(buf, buf + 2, 5);
    EXPECT_STREQ(buf, "ababcdeh");
    qelMemCopy(buf + 2, buf, 5);
    EXPECT_STREQ(buf, "abcdedeh");
}

TEST(MemoryPlain, AllocResizeFree)
{
    // A zero-byte request is refused by the non-empty allocator.
    EXPECT_EQ(qelMemPlainAllocNonEmpty(0), nullptr);
    void *p = qelMemPlainResize(nullptr, 5);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "hello", 5);
    std::uint64_t stored;
    // A plain allocation keeps its size in the 8 bytes just before the pointer.
    std::memcpy(&stored, static_cast<char *>(p) - 8, 8);
    EXPECT_EQ(stored, 5u);
    ASSERT_EQ(qelMemPlainRealloc(&p, 4000), 0);
    EXPECT_EQ(std::memcmp(p, "hello", 5), 0);
    std::memcpy(&stored, static_cast<char *>(p) - 8, 8);
    EXPECT_EQ(stored, 4000u);
    p = qelMemPlainResize(p, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "hel", 3), 0);
    EXPECT_EQ(qelMemPlainRealloc(&p, 3), 0);
    EXPECT_EQ(qelMemPlainRealloc(nullptr, 3), QELError_BadParams);
    // A size of SIZE_MAX is refused as out of memory.
    EXPECT_EQ(qelMemPlainRealloc(&p, SIZE_MAX), QELError_OutOfMemory);
    EXPECT_EQ(qelMemPlainResize(p, 0), nullptr);
    qelMemPlainFree(nullptr);
}

TEST(MemoryList, RegisterFreeAndDefaults)
{
    // No manager has been registered in this process yet, so there is no global one.
    EXPECT_EQ(qelMemMgrGetGlobal(), nullptr);
    EXPECT_EQ(qelMemMgrRegister(nullptr), QELError_BadParams);

    Tally appTally;
    const QELMemoryMgrCallbacks cb = appTally.callbacks();
    QELMemoryMgr *app = nullptr;
    ASSERT_EQ(qelMemMgrNew(&cb, &app), 0);
    ASSERT_EQ(qelMemMgrRegister(app), 0);
    ASSERT_EQ(qelMemMgrRegister(app), 0);
    // Registering app twice made one node, so a second registration of the same manager adds
    // nothing.
    EXPECT_EQ(appTally.allocs, 2); // the record and one node
    EXPECT_EQ(qelMemMgrGetGlobal(), app);

    // A failed node allocation leaves the global manager unchanged.
    Tally failTally;
    const QELMemoryMgrCallbacks fcb = failTally.callbacks();
    QELMemoryMgr *failing = nullptr;
    ASSERT_EQ(qelMemMgrNew(&fcb, &failing), 0);
    failTally.refuse = true;
    // The failing heap refuses the node, registration reports OutOfMemory, and app stays global.
    EXPECT_EQ(qelMemMgrRegister(failing), QELError_OutOfMemory);
    EXPECT_EQ(qelMemMgrGetGlobal(), app);
    EXPECT_EQ(qelMemMgrFree(failing), 0);

    QELMemoryMgr *def = nullptr;
    ASSERT_EQ(qelMemMgrNewDefault(0, &def), 0);
    ASSERT_EQ(qelMemMgrRegister(def), 0);
    // The most recently registered manager becomes the global one.
    EXPECT_EQ(qelMemMgrGetGlobal(), def);

    // Freeing the defaults leaves the application's manager registered.
    qelMemMgrFreeDefaults();
    // Freeing the defaults drops def and makes app global again without freeing any of app's
    // memory.
    EXPECT_EQ(qelMemMgrGetGlobal(), app);
    EXPECT_EQ(appTally.frees, 0);

    qelMemMgrFreeAll();
    EXPECT_EQ(qelMemMgrGetGlobal(), nullptr);
    // FreeAll releases app's node and record through app's own callbacks.
    EXPECT_EQ(appTally.frees, 2); // the node and the record

    // The list can be built again after it was emptied.
    QELMemoryMgr *again = nullptr;
    ASSERT_EQ(qelMemMgrNewDefault(0, &again), 0);
    ASSERT_EQ(qelMemMgrRegister(again), 0);
    EXPECT_EQ(qelMemMgrGetGlobal(), again);
    qelMemMgrFreeDefaults();
    EXPECT_EQ(qelMemMgrGetGlobal(), nullptr);
    qelMemMgrFreeAll(); // empty: nothing to do
}

// Secure blocks of every size class and above it, resized across classes
// and used from several threads at once, keep their bytes and report their
// pages; released memory is reused.
TEST(MemoryHeap, SecureBlocksOfEverySizeKeepTheirBytes)
{
    QELMemoryMgr *heap = nullptr;
    ASSERT_EQ(qelMemMgrNewHeap(&heap), 0);
    // Allocates secure blocks on both sides of each size step, grows each to size * 3 + 50 with
    // clearing and checks old bytes and zero tail; for size 100 and seed 2 that is 350 bytes, the
    // first 100 equal to 102.
    auto work = [heap](unsigned seed) {
        std::vector<std::pair<unsigned char *, std::size_t>> blocks;
        for (std::size_t size : {0, 1, 31, 32, 33, 100, 480, 1000, 2016, 4000, 8160, 8161, 20000}) {
            auto *p = static_cast<unsigned char *>(qelMemAllocSecure(heap, size, 0));
            if (p == nullptr)
                return false;
            if ((qelMemBlockInfo(p) & 3) != 3)
                return false;
            // memset keeps only the low byte of seed + size, and the check below truncates the
            // same way through unsigned char.
            std::memset(p, int(seed + size), size);
            blocks.emplace_back(p, size);
        }
        for (auto &[p, size] : blocks) {
            void *q = p;
            const std::size_t grown = size * 3 + 50;
            if (qelMemRealloc(heap, &q, grown, QELMemFlag_Clear) != 0)
                return false;
            p = static_cast<unsigned char *>(q);
            for (std::size_t i = 0; i < grown; ++i)
                if (p[i] != (i < size ? (unsigned char)(seed + size) : 0))
                    return false;
            size = grown;
        }
        for (auto &[p, size] : blocks)
            if (qelMemFree(p) != 0)
                return false;
        return true;
    };
    // Three rounds on one thread, then four threads making 200 calls each with seeds t * 7 + i,
    // all on the same heap.
    for (int round = 0; round < 3; ++round)
        EXPECT_TRUE(work(round));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (!work(t * 7 + i))
                    ++failures;
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(qelMemMgrFree(heap), 0);
}

// Blocks across the size from which the heap manager maps them directly:
// grown and shrunk across it, they keep their bytes.
TEST(MemoryHeap, LargeBlocksKeepTheirBytesAcrossResizes)
{
    QELMemoryMgr *heap = nullptr;
    ASSERT_EQ(qelMemMgrNewHeap(&heap), 0);
    // Larger than QELMemMappedMin, so growing into it crosses the size from which blocks are
    // mapped directly.
    const std::size_t big = QELMemMappedMin + 12345;
    auto *p = static_cast<unsigned char *>(qelMemAlloc(heap, 1000, 0));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 1000);
    void *q = p;
    ASSERT_EQ(qelMemRealloc(heap, &q, big, QELMemFlag_Clear), 0);
    p = static_cast<unsigned char *>(q);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 1000), std::string(1000, '\x5A'));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p) + 1000, big - 1000), std::string(big - 1000, '\0'));
    // Marking the last byte checks that growing to 2 * big copies the whole block, not just the
    // first 1000 bytes.
    p[big - 1] = 7;
    ASSERT_EQ(qelMemRealloc(heap, &q, 2 * big, 0), 0);
    p = static_cast<unsigned char *>(q);
    EXPECT_EQ(p[999], 0x5A);
    EXPECT_EQ(p[big - 1], 7);
    // Shrinking back below the mapped size keeps the first 500 bytes.
    ASSERT_EQ(qelMemRealloc(heap, &q, 500, 0), 0);
    p = static_cast<unsigned char *>(q);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 500), std::string(500, '\x5A'));
    EXPECT_EQ(qelMemFree(q), 0);
    void *r = qelMemAlloc(heap, QELMemMappedMin, QELMemFlag_Clear);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(qelMemBlockInfo(r), 1);
    EXPECT_EQ(qelMemFree(r), 0);
    EXPECT_EQ(qelMemMgrFree(heap), 0);
}

// A block read once from the front: what the reader passed is wiped up to a
// page boundary, never further, and the heap manager's own mapping gives
// those pages back (the address sanitizer's build maps none).
TEST(MemoryHeap, WipeFrontWipesWhatWasPassedAndGivesMappedPagesBack)
{
    QELMemoryMgr *heap = nullptr;
    ASSERT_EQ(qelMemMgrNewHeap(&heap), 0);
    // The block is larger than QELMemMappedMin by three pages, so it is mapped directly outside
    // the sanitizer build.
    const std::size_t page = 4096, size = QELMemMappedMin + 3 * page;
    auto *p = static_cast<unsigned char *>(qelMemAlloc(heap, size, 0));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, size);
    // Start of the page holding p + offset, found by masking off the low bits of the address.
    auto pageOf = [&](std::size_t offset) { return (reinterpret_cast<std::uintptr_t>(p) + offset) & ~(page - 1); };
    // Inside the first page nothing is wiped yet.
    EXPECT_EQ(qelMemWipeFront(p, 0, 100), 0u);
    EXPECT_EQ(p[0], 0x5A);
    const std::size_t upTo = 5 * page + 123;
    // The result is the distance from p to the start of the page holding p + upTo; bytes before it
    // are wiped.
    const std::size_t done = qelMemWipeFront(p, 0, upTo);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) + done, pageOf(upTo));
    if (!qeltest::kAddressSanitizer) {
        // The whole pages passed are no longer resident (until read again);
        // the page the reader stands in is.
        unsigned char resident[5] = {};
        // Checks five pages from the page holding p + page: the first four should be released, the
        // fifth, which holds the reader, should stay resident.
        ASSERT_EQ(mincore(reinterpret_cast<void *>(pageOf(page)), 5 * page, resident), 0);
        EXPECT_EQ(std::count_if(resident, resident + 4, [](unsigned char r) { return (r & 1) != 0; }), 0);
        EXPECT_EQ(resident[4] & 1, 1);
    }
    // Every byte before done is zero and every byte after it still holds 0x5A.
    EXPECT_EQ(std::count(p, p + done, 0), std::ptrdiff_t(done));
    EXPECT_EQ(std::count(p + done, p + size, 0x5A), std::ptrdiff_t(size - done));
    // Further on from where it stood; the end of the block included.
    EXPECT_EQ(qelMemWipeFront(p, done, done + 10), done);
    const std::size_t end = qelMemWipeFront(p, done, size);
    EXPECT_EQ(std::count(p, p + end, 0), std::ptrdiff_t(end));
    EXPECT_EQ(std::count(p + end, p + size, 0x5A), std::ptrdiff_t(size - end));
    EXPECT_EQ(qelMemFree(p), 0);
    EXPECT_EQ(qelMemMgrFree(heap), 0);
}
