// Live handles: one hash table per kind, cut into shards by address so that
// threads allocating memory blocks at once rarely meet on a lock.
#include "qelHandleRegistryInternal.h"

#include "qelForkInternal.h"
#include "qelLock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// Built for ThreadSanitizer (g++ says so one way, clang another).
#if defined(__SANITIZE_THREAD__)
#define QEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_UNDER_TSAN 1
#endif
#endif
#ifndef QEL_UNDER_TSAN
#define QEL_UNDER_TSAN 0
#endif

namespace {

constexpr std::size_t kShards = 64;
constexpr std::size_t kKinds = static_cast<std::size_t>(QELHandleKind::Count);

std::uint64_t mix(const void *handle)
{
    // Heap addresses share their low bits; the bits above them spread.
    auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    a ^= a >> 17;
    a *= 0x9E3779B97F4A7C15ull;
    return a ^ (a >> 29);
}

// An open-addressing map of handles to owners with linear probing; a
// removal shifts the entries after it back, so no tombstones pile up.
// Memory blocks come and go all the time: a node per entry would cost an
// allocation of its own.
//
// Every public call checks a handle or two here, most of them only reading:
// a reader takes no lock. Writers (under the shard's lock) make the shard's
// sequence odd while they change it, and a reader that saw it odd, or
// changed, reads again. A table outgrown is kept, never freed, so a reader
// still probing it reads memory that is there (the tables only double, so
// the old ones together are never larger than the one in use).
class Table {
public:
    struct Slot {
        std::atomic<const void *> handle{nullptr};
        std::atomic<const void *> owner{nullptr};
    };

    // The owner of a live handle, or false; without the lock, unless
    // writers keep changing the table under the reader: then under the
    // writers' lock, which sleeps until a writer that was descheduled (or
    // has a lower priority on this core) is done.
    template <typename Lock>
    bool read(const void *handle, const void **outOwner, Lock &writers) const
    {
        for (unsigned tries = 0; tries < 64; ++tries) {
            const std::uint64_t before = seq_.load(std::memory_order_acquire);
            if ((before & 1) == 0) {
                const void *owner = nullptr;
                const bool found = probe(handle, &owner);
                if (sequenceAfterReads() == before) {
                    *outOwner = owner;
                    return found;
                }
            }
        }
        const std::lock_guard guard(writers);
        return probe(handle, outOwner);
    }

    // The rest under the shard's lock.
    Slot *find(const void *handle)
    {
        Array *a = array_.load(std::memory_order_relaxed);
        if (a == nullptr)
            return nullptr;
        for (std::size_t i = home(handle, a->mask);; i = (i + 1) & a->mask) {
            const void *h = a->slots[i].handle.load(std::memory_order_relaxed);
            if (h == handle)
                return &a->slots[i];
            if (h == nullptr)
                return nullptr;
        }
    }
    // May throw std::bad_alloc (growing).
    void put(const void *handle, const void *owner)
    {
        if (Slot *s = find(handle)) {
            Writing w(*this);
            s->owner.store(owner, std::memory_order_relaxed);
            return;
        }
        Array *a = array_.load(std::memory_order_relaxed);
        if (a == nullptr || (used_ + 1) * 4 > (a->mask + 1) * 3)
            grow();
        Writing w(*this);
        place(handle, owner);
    }
    void erase(Slot *slot)
    {
        Writing w(*this);
        Array *a = array_.load(std::memory_order_relaxed);
        std::size_t i = static_cast<std::size_t>(slot - a->slots.get());
        for (std::size_t j = (i + 1) & a->mask;; j = (j + 1) & a->mask) {
            const void *h = a->slots[j].handle.load(std::memory_order_relaxed);
            if (h == nullptr)
                break;
            // An entry whose home lies cyclically in (i, j] stays where it is.
            const std::size_t k = home(h, a->mask);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                a->slots[i].owner.store(a->slots[j].owner.load(std::memory_order_relaxed), std::memory_order_relaxed);
                a->slots[i].handle.store(h, std::memory_order_relaxed);
                i = j;
            }
        }
        a->slots[i].handle.store(nullptr, std::memory_order_relaxed);
        a->slots[i].owner.store(nullptr, std::memory_order_relaxed);
        --used_;
    }
    template <typename Fn>
    void forEach(Fn fn) const
    {
        const Array *a = array_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; a != nullptr && i <= a->mask; ++i)
            if (const void *h = a->slots[i].handle.load(std::memory_order_relaxed))
                fn(h, a->slots[i].owner.load(std::memory_order_relaxed));
    }

private:
    struct Array {
        std::size_t mask;
        std::unique_ptr<Slot[]> slots;
    };

    // Makes the sequence odd for the writer's change, even again after it.
    class Writing {
    public:
        explicit Writing(Table &t) : t_(t)
        {
#if QEL_UNDER_TSAN
            t_.seq_.fetch_add(1, std::memory_order_acq_rel);
#else
            t_.seq_.store(t_.seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
#endif
        }
        ~Writing() { t_.seq_.store(t_.seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
        Writing(const Writing &) = delete;
        Writing &operator=(const Writing &) = delete;

    private:
        Table &t_;
    };

    // The sequence again once a reader's probe is done, its reads kept
    // before it. ThreadSanitizer does not follow fences: under it the same
    // order comes from a read-modify-write (which would make every reader
    // write the shard's line in a real build). The writer's side likewise.
    std::uint64_t sequenceAfterReads() const
    {
#if QEL_UNDER_TSAN
        return seq_.fetch_add(0, std::memory_order_acq_rel);
#else
        std::atomic_thread_fence(std::memory_order_acquire);
        return seq_.load(std::memory_order_relaxed);
#endif
    }

    static std::size_t home(const void *handle, std::size_t mask)
    {
        return static_cast<std::size_t>(mix(handle) >> 7) & mask;
    }
    // A reader's probe: bounded, since a table changing under it may look
    // like anything (the sequence then sends it round again).
    bool probe(const void *handle, const void **outOwner) const
    {
        const Array *a = array_.load(std::memory_order_acquire);
        if (a == nullptr)
            return false;
        std::size_t i = home(handle, a->mask);
        for (std::size_t n = 0; n <= a->mask; ++n, i = (i + 1) & a->mask) {
            const void *h = a->slots[i].handle.load(std::memory_order_relaxed);
            if (h == handle) {
                *outOwner = a->slots[i].owner.load(std::memory_order_relaxed);
                return true;
            }
            if (h == nullptr)
                return false;
        }
        return false;
    }
    void place(const void *handle, const void *owner) { placeIn(*array_.load(std::memory_order_relaxed), handle, owner); }
    void placeIn(Array &a, const void *handle, const void *owner)
    {
        std::size_t i = home(handle, a.mask);
        while (a.slots[i].handle.load(std::memory_order_relaxed) != nullptr)
            i = (i + 1) & a.mask;
        a.slots[i].owner.store(owner, std::memory_order_relaxed);
        a.slots[i].handle.store(handle, std::memory_order_relaxed);
        ++used_;
    }
    void grow()
    {
        const Array *old = array_.load(std::memory_order_relaxed);
        const std::size_t size = old == nullptr ? 16 : 2 * (old->mask + 1);
        auto fresh = std::make_unique<Array>(Array{size - 1, std::make_unique<Slot[]>(size)});
        arrays_.reserve(arrays_.size() + 1);
        // Filled before readers are sent to it; the old one stays readable.
        used_ = 0;
        for (std::size_t i = 0; old != nullptr && i <= old->mask; ++i)
            if (const void *h = old->slots[i].handle.load(std::memory_order_relaxed))
                placeIn(*fresh, h, old->slots[i].owner.load(std::memory_order_relaxed));
        array_.store(fresh.get(), std::memory_order_release);
        arrays_.push_back(std::move(fresh)); // room reserved above
    }

    mutable std::atomic<std::uint64_t> seq_{0};
    std::atomic<Array *> array_{nullptr};
    std::vector<std::unique_ptr<Array>> arrays_; // every table made, the one in use last
    std::size_t used_ = 0;
};

// Every public call checks a handle or two, and every memory block comes and
// goes through here. The SDK's own lock also lets a fork take every shard
// of every kind at once (hundreds of locks), more than ThreadSanitizer's
// deadlock detector lets one thread hold as mutexes: the sanitizer is not
// told of them (qelLock.h). Readers take no lock.
struct Shard {
    alignas(64) QELLock lock{QELLockUnseen{}};
    Table table;
};

// One table per kind, and one more of every object's address (every kind
// but managers and blocks) with the number of kinds it is live as, so that
// the memory calls learn with one look whether a block is an object.
// A kind's shard is taken before a shard of the objects' table, and the
// fork takes them in that order too.
constexpr std::size_t kObjects = kKinds;

struct Registry {
    std::array<std::array<Shard, kShards>, kKinds + 1> kinds;
};

bool isObjectKind(QELHandleKind kind)
{
    return kind != QELHandleKind::MemoryMgr && kind != QELHandleKind::MemoryBlock;
}

template <typename Fn>
void forEachShard(Registry &r, Fn fn)
{
    for (auto &kind : r.kinds)
        for (Shard &shard : kind)
            fn(shard);
}

// Lives as long as the process: handles are checked during static
// destruction too.
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

// A fork while another thread holds a shard would leave the child a lock
// nobody releases: every shard is taken around it.
void unlockAll() { forEachShard(registry(), [](Shard &s) { s.lock.unlock(); }); }
[[maybe_unused]] const bool kForkSafe = qelForkRegister(
    QELForkRank::Handles, {[] { forEachShard(registry(), [](Shard &s) { s.lock.lock(); }); }, unlockAll, unlockAll});

Shard &shardAt(std::size_t table, const void *handle)
{
    return registry().kinds[table][mix(handle) >> 58];
}

Shard &shardOf(QELHandleKind kind, const void *handle)
{
    return shardAt(static_cast<std::size_t>(kind), handle);
}

// The objects' table counts in the owner field how many kinds the address
// is live as. Called with the kind's shard held; may throw std::bad_alloc
// when counting up.
std::uintptr_t objectCount(const Table::Slot *slot)
{
    return slot == nullptr ? 0 : reinterpret_cast<std::uintptr_t>(slot->owner.load(std::memory_order_relaxed));
}
void countObject(const void *handle, bool up)
{
    Shard &s = shardAt(kObjects, handle);
    std::lock_guard guard(s.lock);
    Table::Slot *slot = s.table.find(handle);
    const std::uintptr_t n = objectCount(slot);
    if (up)
        s.table.put(handle, reinterpret_cast<const void *>(n + 1));
    else if (n > 1)
        s.table.put(handle, reinterpret_cast<const void *>(n - 1)); // present: does not grow
    else if (n == 1)
        s.table.erase(slot);
}

// Runs fn on the handle's slot (null when it is not live) under its
// shard's lock.
template <typename Fn>
auto withSlot(QELHandleKind kind, const void *handle, Fn fn)
{
    Shard &s = shardOf(kind, handle);
    std::lock_guard guard(s.lock);
    return fn(s.table, s.table.find(handle));
}

} // namespace

bool qelHandleAdd(QELHandleKind kind, const void *handle, const void *owner) noexcept
{
    if (handle == nullptr)
        return false;
    Shard &s = shardOf(kind, handle);
    std::lock_guard guard(s.lock);
    const bool counts = isObjectKind(kind) && s.table.find(handle) == nullptr;
    try {
        if (counts)
            countObject(handle, true);
        try {
            s.table.put(handle, owner);
        } catch (const std::bad_alloc &) {
            if (counts)
                countObject(handle, false);
            throw;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool qelHandleRemove(QELHandleKind kind, const void *handle) noexcept
{
    const void *owner = nullptr;
    return qelHandleTake(kind, handle, &owner);
}

bool qelHandleTake(QELHandleKind kind, const void *handle, const void **outOwner) noexcept
{
    *outOwner = nullptr;
    return handle != nullptr && withSlot(kind, handle, [kind, handle, outOwner](Table &table, Table::Slot *slot) {
               if (slot == nullptr)
                   return false;
               *outOwner = slot->owner.load(std::memory_order_relaxed);
               table.erase(slot);
               if (isObjectKind(kind))
                   countObject(handle, false);
               return true;
           });
}

bool qelHandleIsObject(const void *handle) noexcept
{
    if (handle == nullptr)
        return false;
    Shard &s = shardAt(kObjects, handle);
    const void *count = nullptr;
    return s.table.read(handle, &count, s.lock);
}

bool qelHandleLive(QELHandleKind kind, const void *handle) noexcept
{
    const void *owner = nullptr;
    return qelHandleOwner(kind, handle, &owner);
}

bool qelHandleOwner(QELHandleKind kind, const void *handle, const void **outOwner) noexcept
{
    *outOwner = nullptr;
    if (handle == nullptr)
        return false;
    Shard &s = shardOf(kind, handle);
    return s.table.read(handle, outOwner, s.lock);
}

std::size_t qelHandleCountOwned(QELHandleKind kind, const void *owner) noexcept
{
    std::size_t n = 0;
    for (Shard &s : registry().kinds[static_cast<std::size_t>(kind)]) {
        std::lock_guard guard(s.lock);
        s.table.forEach([&](const void *, const void *slotOwner) { n += slotOwner == owner ? 1 : 0; });
    }
    return n;
}
