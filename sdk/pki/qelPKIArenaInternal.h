// An allocator for the records of one call that decodes many of them (a
// certificate list with CRLs of hundreds of thousands of entries): blocks
// carved from chunks that the context's memory manager gives, all given
// back together when the call ends. One block of the manager per chunk
// rather than per record, so the manager's own bookkeeping of every live
// block costs nothing per record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1.h"
#include "qelMemory.h"

namespace qel::pki {

class Arena {
public:
    explicit Arena(QELMemoryMgr *mgr);
    ~Arena();
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // The codec's interface; lives as long as the arena.
    ASN1Allocator *allocator() { return &allocator_; }

private:
    struct Chunk;

    void *take(std::uint64_t size);
    std::int32_t grow(void **block, std::uint64_t size);
    void give(void *block);
    Chunk *newChunk(std::size_t room);

    static void *allocSlot(ASN1Allocator *self, std::uint64_t size);
    static std::int32_t reallocSlot(ASN1Allocator *self, void **block, std::uint64_t size);
    static std::int32_t freeSlot(ASN1Allocator *self, void *block);

    ASN1Allocator allocator_;
    QELMemoryMgr *mgr_;
    Chunk *chunks_ = nullptr; // every chunk, the one carved from first
};

// A codec whose records live in an arena of their own, for one call.
class ArenaCodec {
public:
    explicit ArenaCodec(QELMemoryMgr *mgr) : arena_(mgr), context_{0, arena_.allocator()} {}
    ArenaCodec(const ArenaCodec &) = delete;
    ArenaCodec &operator=(const ArenaCodec &) = delete;
    ASN1Context *get() { return &context_; }

private:
    Arena arena_;
    ASN1Context context_;
};

} // namespace qel::pki
