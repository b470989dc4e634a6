// A chunked bump allocator with marks. Chunks come from a context's memory
// manager, are 256 KiB unless one request needs more, and are wiped when
// released. A mark is a plain copy of the pool record.
#pragma once

#include "qelErrors.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct QELContext;
struct QELMemoryMgr;

using QELMemPoolOutOfMemoryProc = QELStatus (*)(void *userValue);
// Told of every chunk the pool takes (held) and gives back (before it is
// wiped and freed). False for a chunk taken: the watcher could not note it
// (memory ran out), and the pool gives it back and fails the allocation.
using QELMemPoolChunkProc = bool (*)(void *userValue, const void *chunk, std::uint32_t size, bool held);

constexpr std::uint32_t QELMemPoolChunkSize = 0x40000;

struct QELMemPool {
    QELContext *context;
    void *chunks;          // newest chunk first
    unsigned char *cursor; // next free byte in the newest chunk
    std::uint32_t bytesLeft;
    std::uint32_t chunkSize;
    std::uint32_t total;   // sum of the sizes of all chunks held (saturates)
    QELMemPoolOutOfMemoryProc outOfMemory;
    void *outOfMemoryUserValue;
    QELMemPoolChunkProc chunkWatcher;
    void *chunkWatcherUserValue;
    // Where the pool's manager started blocks in the newest chunk (one bit
    // per QELMemPoolBlockAlign bytes from the chunk's start); null until the
    // manager hands out its first block there. Owned by the chunk's record.
    std::atomic<std::uint64_t> *blockStarts;
};

// Blocks of a pool's manager start at this alignment from their chunk's start.
constexpr std::uint32_t QELMemPoolBlockAlign = 32;

void qelMemPoolInit(QELContext *context, QELMemPool *pool);
void qelMemPoolSetOutOfMemoryCallback(QELMemPool *pool, QELMemPoolOutOfMemoryProc callback,
                                      void *userValue);
void qelMemPoolSetChunkWatcher(QELMemPool *pool, QELMemPoolChunkProc watcher, void *userValue);
// alignment: a power of two (0 counts as 1), counted from the chunk's start.
// Null when no chunk can be had, for a bad alignment, or for a size whose
// chunk would not fit 32 bits.
void *qelMemPoolAlloc(QELMemPool *pool, std::uint32_t size, std::uint32_t alignment);
// Frees (after wiping) every chunk made since the mark and restores the mark.
// When the mark's newest chunk is no longer held (marks released out of
// order, or everything freed since), every chunk is freed and the pool is
// left empty instead.
void qelMemPoolRelease(QELMemPool *pool, const QELMemPool *mark);
void qelMemPoolFreeAll(QELMemPool *pool);
// True when `block` is where a pool's manager started a block that has not
// been freed since, in a chunk some pool holds now: nothing else there is
// read as a block.
bool qelMemPoolHoldsBlock(const void *block);
// The same, and the block is claimed: of two frees racing for it, one only
// gets true.
bool qelMemPoolTakeBlock(const void *block);
// A manager whose blocks come from the pool; its record lives in the pool.
QELMemoryMgr *qelMemPoolMemoryMgr(QELMemPool *pool);
