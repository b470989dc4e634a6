#include "qelMemPoolInternal.h"

#include "qelContextInternal.h"
#include "qelForkInternal.h"
#include "qelLock.h"
#include "qelMemoryInternal.h"
#include "qelWipe.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Every chunk any pool holds, by address, and where a pool's manager
// started blocks in it: a block of a pool's manager is known by its start
// (see qelMemFree), and nothing else in a chunk (a key object, the inside of
// a block) passes for one.
struct Chunk {
    std::size_t size;
    std::unique_ptr<std::atomic<std::uint64_t>[]> starts; // made at its first block
};

struct ChunkMap {
    QELLock lock;
    std::map<std::uintptr_t, Chunk> extents;
};

// Lives as long as the process.
ChunkMap &chunkMap()
{
    static ChunkMap *m = new ChunkMap;
    return *m;
}

// Held across a fork, so that the child never inherits it locked by
// another thread.
[[maybe_unused]] const bool kChunksForkSafe = qelForkRegister(
    QELForkRank::PoolChunks,
    {[] { chunkMap().lock.lock(); }, [] { chunkMap().lock.unlock(); }, [] { chunkMap().lock.unlock(); }});

bool noteChunk(const void *chunk, std::size_t size)
{
    ChunkMap &m = chunkMap();
    std::lock_guard guard(m.lock);
    try {
        m.extents[reinterpret_cast<std::uintptr_t>(chunk)] = Chunk{size, nullptr};
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void forgetChunk(const void *chunk)
{
    ChunkMap &m = chunkMap();
    std::lock_guard guard(m.lock);
    m.extents.erase(reinterpret_cast<std::uintptr_t>(chunk));
}

std::size_t startWords(std::size_t size)
{
    return (size / QELMemPoolBlockAlign + 63) / 64;
}

// The chunk's map of block starts, made when missing; null without memory.
std::atomic<std::uint64_t> *startsOf(const void *chunk)
{
    ChunkMap &m = chunkMap();
    std::lock_guard guard(m.lock);
    auto it = m.extents.find(reinterpret_cast<std::uintptr_t>(chunk));
    if (it == m.extents.end())
        return nullptr;
    if (it->second.starts == nullptr) {
        try {
            it->second.starts = std::make_unique<std::atomic<std::uint64_t>[]>(startWords(it->second.size));
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    return it->second.starts.get();
}

// The word and bit of a block start, under the map's lock; null when the
// address is no start a manager could have made in a held chunk.
std::atomic<std::uint64_t> *startBit(ChunkMap &m, const void *block, std::uint64_t *outBit)
{
    const auto a = reinterpret_cast<std::uintptr_t>(block);
    auto it = m.extents.upper_bound(a);
    if (it == m.extents.begin())
        return nullptr;
    --it;
    const std::uintptr_t offset = a - it->first;
    if (it->second.starts == nullptr || offset % QELMemPoolBlockAlign != 0 || offset >= it->second.size ||
        it->second.size - offset < QELMemPoolBlockAlign)
        return nullptr;
    const std::size_t granule = offset / QELMemPoolBlockAlign;
    *outBit = std::uint64_t{1} << (granule % 64);
    return &it->second.starts[granule / 64];
}

// Blocks handed out at or after `offset` of the chunk are gone (the pool
// went back to a mark).
void forgetStartsFrom(const void *chunk, std::size_t offset)
{
    ChunkMap &m = chunkMap();
    std::lock_guard guard(m.lock);
    auto it = m.extents.find(reinterpret_cast<std::uintptr_t>(chunk));
    if (it == m.extents.end() || it->second.starts == nullptr)
        return;
    const std::size_t words = startWords(it->second.size);
    std::size_t g = (offset + QELMemPoolBlockAlign - 1) / QELMemPoolBlockAlign;
    if (g % 64 != 0 && g / 64 < words) {
        it->second.starts[g / 64].fetch_and((std::uint64_t{1} << (g % 64)) - 1, std::memory_order_relaxed);
        g += 64 - g % 64;
    }
    for (std::size_t w = g / 64; w < words; ++w)
        it->second.starts[w].store(0, std::memory_order_relaxed);
}

struct ChunkHeader {
    void *next;
    std::uint32_t size;
    // The most of the chunk ever handed out, header included, as far as
    // the pool has noted it: the newest chunk's cursor may be further.
    std::uint32_t used;
};
constexpr std::uint32_t chunkHeaderSize = 16;
static_assert(sizeof(ChunkHeader) == chunkHeaderSize);

ChunkHeader *headerOf(void *chunk) { return static_cast<ChunkHeader *>(chunk); }

// Notes how far the newest chunk was handed out.
void noteUsed(QELMemPool *pool)
{
    if (pool->chunks == nullptr || pool->cursor == nullptr)
        return;
    ChunkHeader *h = headerOf(pool->chunks);
    h->used = std::max(h->used, static_cast<std::uint32_t>(pool->cursor - static_cast<unsigned char *>(pool->chunks)));
}

// Only what was handed out is wiped: the rest of a chunk was never written,
// and touching it would bring in pages the pool never used.
void releaseChunk(QELMemPool *pool, void *chunk)
{
    if (pool->chunkWatcher != nullptr)
        static_cast<void>(pool->chunkWatcher(pool->chunkWatcherUserValue, chunk, headerOf(chunk)->size, false));
    forgetChunk(chunk);
    qelSecureWipe(chunk, headerOf(chunk)->used);
    static_cast<void>(qelContextMemFree(pool->context, chunk));
}

// Frees every chunk and leaves the pool with nothing to hand out.
void freeEverything(QELMemPool *pool)
{
    noteUsed(pool);
    while (pool->chunks != nullptr) {
        void *chunk = pool->chunks;
        pool->chunks = headerOf(chunk)->next;
        releaseChunk(pool, chunk);
    }
    pool->cursor = nullptr;
    pool->bytesLeft = 0;
    pool->total = 0;
    pool->blockStarts = nullptr;
}

// Notes a block the pool's manager starts at `block`, in the newest chunk;
// false when there is no memory to note it (the block is then not handed
// out: unknown, it could never be freed or resized).
bool noteBlock(QELMemPool *pool, const void *block)
{
    if (pool->blockStarts == nullptr && (pool->blockStarts = startsOf(pool->chunks)) == nullptr)
        return false;
    const auto offset = static_cast<std::size_t>(static_cast<const unsigned char *>(block) -
                                                 static_cast<const unsigned char *>(pool->chunks));
    const std::size_t granule = offset / QELMemPoolBlockAlign;
    pool->blockStarts[granule / 64].fetch_or(std::uint64_t{1} << (granule % 64), std::memory_order_relaxed);
    return true;
}

// ---- the pool manager's callbacks ----

void *poolAlloc(QELMemoryMgr *, void *pool, std::size_t size, std::uint32_t)
{
    if (size > UINT32_MAX)
        return nullptr;
    auto *p = static_cast<QELMemPool *>(pool);
    void *block = qelMemPoolAlloc(p, static_cast<std::uint32_t>(size), QELMemPoolBlockAlign);
    return block != nullptr && noteBlock(p, block) ? block : nullptr;
}

void *poolSecureAlloc(QELMemoryMgr *mgr, void *pool, std::size_t size, std::uint32_t flags,
                      std::uint8_t *outLocked)
{
    *outLocked = 0;
    return poolAlloc(mgr, pool, size, flags);
}

QELStatus poolRealloc(QELMemoryMgr *mgr, void *pool, void **inOutPtr, std::size_t newSize,
                      std::uint32_t flags, std::size_t oldSize)
{
    if (newSize <= oldSize)
        return QELError_NoErr;
    void *fresh = poolAlloc(mgr, pool, newSize, flags);
    if (fresh == nullptr)
        return QELError_OutOfMemory;
    std::memcpy(fresh, *inOutPtr, oldSize);
    static_cast<void>(qelMemPoolTakeBlock(*inOutPtr)); // left behind
    *inOutPtr = fresh;
    return QELError_NoErr;
}

// The memory stays with the chunk; the block is no longer one.
QELStatus poolFree(QELMemoryMgr *, void *, void *block, std::size_t)
{
    static_cast<void>(qelMemPoolTakeBlock(block));
    return QELError_NoErr;
}

QELStatus poolSecureFree(QELMemoryMgr *, void *, void *block, std::size_t, std::uint8_t)
{
    static_cast<void>(qelMemPoolTakeBlock(block));
    return QELError_NoErr;
}

} // namespace

void qelMemPoolInit(QELContext *context, QELMemPool *pool)
{
    if (pool == nullptr)
        return;
    *pool = QELMemPool{};
    pool->context = context;
    pool->chunkSize = QELMemPoolChunkSize;
}

void qelMemPoolSetOutOfMemoryCallback(QELMemPool *pool, QELMemPoolOutOfMemoryProc callback,
                                      void *userValue)
{
    if (pool == nullptr)
        return;
    pool->outOfMemory = callback;
    pool->outOfMemoryUserValue = userValue;
}

void qelMemPoolSetChunkWatcher(QELMemPool *pool, QELMemPoolChunkProc watcher, void *userValue)
{
    if (pool == nullptr)
        return;
    pool->chunkWatcher = watcher;
    pool->chunkWatcherUserValue = userValue;
}

void *qelMemPoolAlloc(QELMemPool *pool, std::uint32_t size, std::uint32_t alignment)
{
    if (pool == nullptr)
        return nullptr;
    if (alignment == 0)
        alignment = 1;
    if ((alignment & (alignment - 1)) != 0)
        return nullptr;

    // Serve from the newest chunk; without one there is no cursor to trust,
    // not even for a zero-byte request.
    if (pool->chunks != nullptr && pool->cursor != nullptr) {
        const std::uint64_t fill =
            static_cast<std::uint64_t>(pool->cursor - static_cast<unsigned char *>(pool->chunks));
        const std::uint64_t padding = (alignment - fill % alignment) % alignment;
        if (padding + size <= pool->bytesLeft) {
            unsigned char *p = pool->cursor + padding;
            pool->cursor = p + size;
            pool->bytesLeft -= static_cast<std::uint32_t>(padding + size);
            return p;
        }
    }

    // A new chunk; the rest of the current one is abandoned.
    const std::uint64_t offset = ((static_cast<std::uint64_t>(alignment) - 1) & ~std::uint64_t{0xF}) + 16;
    const std::uint64_t need = static_cast<std::uint64_t>(size) + offset;
    if (need > UINT32_MAX)
        return nullptr;
    std::uint64_t c = std::max<std::uint32_t>(pool->chunkSize, chunkHeaderSize);
    while (c < need)
        c *= 2;
    if (c > UINT32_MAX)
        c = need; // doubling would leave 32 bits: ask for exactly the need

    void *chunk = nullptr;
    for (;;) {
        chunk = qelContextMemAlloc(pool->context, static_cast<std::size_t>(c), 0);
        if (chunk != nullptr)
            break;
        if (pool->outOfMemory != nullptr && pool->outOfMemory(pool->outOfMemoryUserValue) != 0)
            continue;
        if (c == need)
            return nullptr;
        c = std::max(c / 2, need);
    }

    if (!noteChunk(chunk, static_cast<std::size_t>(c))) {
        static_cast<void>(qelContextMemFree(pool->context, chunk)); // never handed out
        return nullptr;
    }
    // A chunk its watcher could not note would hold blocks nobody may use.
    if (pool->chunkWatcher != nullptr &&
        !pool->chunkWatcher(pool->chunkWatcherUserValue, chunk, static_cast<std::uint32_t>(c), true)) {
        forgetChunk(chunk);
        static_cast<void>(qelContextMemFree(pool->context, chunk)); // never handed out
        return nullptr;
    }
    noteUsed(pool); // the newest chunk's rest is abandoned
    auto *start = static_cast<unsigned char *>(chunk);
    ChunkHeader *h = headerOf(chunk);
    h->next = pool->chunks;
    h->size = static_cast<std::uint32_t>(c);
    h->used = chunkHeaderSize;
    pool->chunks = chunk;
    pool->blockStarts = nullptr; // made at the chunk's first block
    const std::uint64_t total = static_cast<std::uint64_t>(pool->total) + c;
    pool->total = total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
    pool->bytesLeft = static_cast<std::uint32_t>(c - need);
    pool->cursor = start + need;
    return start + offset;
}

void qelMemPoolRelease(QELMemPool *pool, const QELMemPool *mark)
{
    if (pool == nullptr || mark == nullptr)
        return;
    // The mark's newest chunk must still be held, with the extent the mark
    // describes (a freed chunk's address may have been handed out again).
    bool held = mark->chunks == nullptr;
    for (void *c = pool->chunks; c != nullptr && !held; c = headerOf(c)->next)
        held = c == mark->chunks && mark->cursor != nullptr &&
               mark->cursor + mark->bytesLeft == static_cast<unsigned char *>(c) + headerOf(c)->size;
    if (!held) {
        // Restoring the mark would leave its cursor in freed memory.
        freeEverything(pool);
        return;
    }
    noteUsed(pool); // the mark's cursor may lie behind what was handed out since
    while (pool->chunks != mark->chunks) {
        void *chunk = pool->chunks;
        pool->chunks = headerOf(chunk)->next;
        releaseChunk(pool, chunk);
    }
    *pool = *mark;
    if (pool->chunks != nullptr && pool->cursor != nullptr)
        forgetStartsFrom(pool->chunks, static_cast<std::size_t>(pool->cursor - static_cast<unsigned char *>(pool->chunks)));
}

void qelMemPoolFreeAll(QELMemPool *pool)
{
    if (pool == nullptr)
        return;
    freeEverything(pool);
}

bool qelMemPoolHoldsBlock(const void *block)
{
    ChunkMap &m = chunkMap();
    std::lock_guard guard(m.lock);
    std::uint64_t bit = 0;
    const std::atomic<std::uint64_t> *word = startBit(m, block, &bit);
    return word != nullptr && (word->load(std::memory_order_relaxed) & bit) != 0;
}

bool qelMemPoolTakeBlock(const void *block)
{
    ChunkMap &m = chunkMap();
    std::lock_guard guard(m.lock);
    std::uint64_t bit = 0;
    std::atomic<std::uint64_t> *word = startBit(m, block, &bit);
    return word != nullptr && (word->fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
}

QELMemoryMgr *qelMemPoolMemoryMgr(QELMemPool *pool)
{
    if (pool == nullptr)
        return nullptr;
    QELMemoryMgrCallbacks cb{};
    cb.blockSize = sizeof(QELMemoryMgrCallbacks);
    cb.alloc = poolAlloc;
    cb.realloc = poolRealloc;
    cb.free = poolFree;
    cb.secureAlloc = poolSecureAlloc;
    cb.secureFree = poolSecureFree;
    cb.userValue = pool;
    QELMemoryMgr *mgr = nullptr;
    if (qelMemMgrNew(&cb, &mgr) != QELError_NoErr)
        return nullptr;
    mgr->isPool = 1;
    return mgr;
}
