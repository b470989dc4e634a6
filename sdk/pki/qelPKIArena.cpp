#include "qelPKIArenaInternal.h"

#include "qelCheckWatchInternal.h"

#include <cstring>

namespace qel::pki {

namespace {

constexpr std::size_t kAlign = 16;
constexpr std::size_t kChunkRoom = std::size_t(1) << 16;
// A block larger than this has a chunk of its own, which is given back
// when the block is freed or outgrown (the codec's arrays grow by doubling).
constexpr std::size_t kOwnChunk = kChunkRoom / 4;

std::size_t rounded(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Before each block: its size.
struct Header {
    std::size_t size;
    std::size_t own; // 1 when the block has its chunk to itself
};
static_assert(sizeof(Header) % kAlign == 0);

} // namespace

// Six words: the blocks after it start aligned.
struct Arena::Chunk {
    Chunk *prev;
    Chunk *next;
    std::size_t room;
    std::size_t used;
    std::size_t pad;
    std::size_t pad2;
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(this + 1); }
};

Arena::Arena(QELMemoryMgr *mgr) : allocator_{this, allocSlot, reallocSlot, freeSlot}, mgr_(mgr) {}

Arena::~Arena()
{
    for (Chunk *c = chunks_; c != nullptr;) {
        Chunk *next = c->next;
        static_cast<void>(qelMemFree(c)); // a block we had from the manager
        c = next;
    }
}

Arena::Chunk *Arena::newChunk(std::size_t room)
{
    auto *c = static_cast<Chunk *>(qelMemAlloc(mgr_, sizeof(Chunk) + room, 0));
    if (c == nullptr)
        return nullptr;
    *c = Chunk{nullptr, nullptr, room, 0, 0, 0};
    return c;
}

void *Arena::take(std::uint64_t size)
{
    if (size > SIZE_MAX / 2)
        return nullptr;
    const std::size_t need = sizeof(Header) + rounded(static_cast<std::size_t>(size));
    Chunk *c = chunks_;
    const bool own = need > kOwnChunk;
    if (own || c == nullptr || c->room - c->used < need) {
        Chunk *fresh = newChunk(own ? need : kChunkRoom);
        if (fresh == nullptr) {
            // Many of the codec's callers read a record they could not make
            // as one that is not there: the call's watch hears of it.
            qelCheckWatchNote(QELError_OutOfMemory);
            return nullptr;
        }
        // A chunk of one block goes behind the one carved from.
        if (own && c != nullptr) {
            fresh->prev = c;
            fresh->next = c->next;
            if (c->next != nullptr)
                c->next->prev = fresh;
            c->next = fresh;
        } else {
            fresh->next = c;
            if (c != nullptr)
                c->prev = fresh;
            chunks_ = fresh;
        }
        c = fresh;
    }
    auto *h = reinterpret_cast<Header *>(c->bytes() + c->used);
    *h = Header{static_cast<std::size_t>(size), own ? 1u : 0u};
    c->used += need;
    return h + 1;
}

void Arena::give(void *block)
{
    if (block == nullptr)
        return;
    Header *h = static_cast<Header *>(block) - 1;
    if (h->own != 0) {
        Chunk *c = reinterpret_cast<Chunk *>(h) - 1;
        if (c->prev != nullptr)
            c->prev->next = c->next;
        else
            chunks_ = c->next;
        if (c->next != nullptr)
            c->next->prev = c->prev;
        static_cast<void>(qelMemFree(c)); // a block we had from the manager
        return;
    }
    // The last block carved is given back to its chunk; the others stay
    // until the arena ends.
    Chunk *c = chunks_;
    const std::size_t need = sizeof(Header) + rounded(h->size);
    if (c != nullptr && reinterpret_cast<unsigned char *>(h) + need == c->bytes() + c->used)
        c->used -= need;
}

std::int32_t Arena::grow(void **block, std::uint64_t size)
{
    if (*block == nullptr) {
        void *p = take(size);
        if (p == nullptr)
            return ASN1Error_OutOfMemory;
        *block = p;
        return 0;
    }
    Header *h = static_cast<Header *>(*block) - 1;
    if (size <= h->size)
        return 0;
    // The last block carved grows where it is when its chunk has room.
    Chunk *c = chunks_;
    const std::size_t had = sizeof(Header) + rounded(h->size);
    if (h->own == 0 && c != nullptr && size <= SIZE_MAX / 2 &&
        reinterpret_cast<unsigned char *>(h) + had == c->bytes() + c->used) {
        const std::size_t need = sizeof(Header) + rounded(static_cast<std::size_t>(size));
        if (need <= kOwnChunk && c->used - had + need <= c->room) {
            c->used = c->used - had + need;
            h->size = static_cast<std::size_t>(size);
            return 0;
        }
    }
    void *fresh = take(size);
    if (fresh == nullptr)
        return ASN1Error_OutOfMemory;
    std::memcpy(fresh, *block, h->size);
    give(*block);
    *block = fresh;
    return 0;
}

void *Arena::allocSlot(ASN1Allocator *self, std::uint64_t size)
{
    return static_cast<Arena *>(self->userData)->take(size);
}

std::int32_t Arena::reallocSlot(ASN1Allocator *self, void **block, std::uint64_t size)
{
    return static_cast<Arena *>(self->userData)->grow(block, size);
}

std::int32_t Arena::freeSlot(ASN1Allocator *self, void *block)
{
    static_cast<Arena *>(self->userData)->give(block);
    return 0;
}

} // namespace qel::pki
