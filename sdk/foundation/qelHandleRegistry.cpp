// Live handles: one hash table per kind, cut into shards by address so that
// threads allocating memory blocks at once rarely meet on a lock.
#include "qelHandleRegistryInternal.h"

#include "qelSpinLock.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <vector>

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
class Table {
public:
    struct Slot {
        const void *handle = nullptr;
        const void *owner = nullptr;
    };

    // Null when absent.
    Slot *find(const void *handle)
    {
        if (slots_.empty())
            return nullptr;
        for (std::size_t i = home(handle);; i = (i + 1) & mask()) {
            if (slots_[i].handle == handle)
                return &slots_[i];
            if (slots_[i].handle == nullptr)
                return nullptr;
        }
    }
    // May throw std::bad_alloc (growing).
    void put(const void *handle, const void *owner)
    {
        if (Slot *s = find(handle)) {
            s->owner = owner;
            return;
        }
        if ((used_ + 1) * 4 > slots_.size() * 3)
            grow();
        place({handle, owner});
    }
    void erase(Slot *slot)
    {
        std::size_t i = static_cast<std::size_t>(slot - slots_.data());
        for (std::size_t j = (i + 1) & mask(); slots_[j].handle != nullptr; j = (j + 1) & mask()) {
            // An entry whose home lies cyclically in (i, j] stays where it is.
            const std::size_t k = home(slots_[j].handle);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = {};
        --used_;
    }
    template <typename Fn>
    void forEach(Fn fn) const
    {
        for (const Slot &s : slots_)
            if (s.handle != nullptr)
                fn(s);
    }

private:
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(const void *handle) const { return static_cast<std::size_t>(mix(handle) >> 7) & mask(); }
    void place(const Slot &slot)
    {
        std::size_t i = home(slot.handle);
        while (slots_[i].handle != nullptr)
            i = (i + 1) & mask();
        slots_[i] = slot;
        ++used_;
    }
    void grow()
    {
        std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
        old.swap(slots_);
        used_ = 0;
        for (const Slot &s : old)
            if (s.handle != nullptr)
                place(s);
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Every public call checks a handle or two, and every memory block comes and
// goes through here. A spin lock also lets a fork take every shard of every
// kind at once (hundreds of locks), more than ThreadSanitizer's deadlock
// detector lets one thread hold as mutexes.
struct Shard {
    alignas(64) QELSpinLock lock;
    Table table;
};

struct Registry {
    std::array<std::array<Shard, kShards>, kKinds> kinds;
};

template <typename Fn>
void forEachShard(Registry &r, Fn fn)
{
    for (auto &kind : r.kinds)
        for (Shard &shard : kind)
            fn(shard);
}

// Lives as long as the process: handles are checked during static
// destruction too. A fork while another thread holds a shard would leave
// the child a lock nobody releases: every shard is taken around it.
Registry &registry()
{
    static Registry *r = [] {
        auto *made = new Registry;
        pthread_atfork([] { forEachShard(registry(), [](Shard &s) { s.lock.lock(); }); },
                       [] { forEachShard(registry(), [](Shard &s) { s.lock.unlock(); }); },
                       [] { forEachShard(registry(), [](Shard &s) { s.lock.unlock(); }); });
        return made;
    }();
    return *r;
}

Shard &shardOf(QELHandleKind kind, const void *handle)
{
    return registry().kinds[static_cast<std::size_t>(kind)][mix(handle) >> 58];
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
    try {
        s.table.put(handle, owner);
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
    return handle != nullptr && withSlot(kind, handle, [outOwner](Table &table, Table::Slot *slot) {
               if (slot == nullptr)
                   return false;
               *outOwner = slot->owner;
               table.erase(slot);
               return true;
           });
}

bool qelHandleLive(QELHandleKind kind, const void *handle) noexcept
{
    const void *owner = nullptr;
    return qelHandleOwner(kind, handle, &owner);
}

bool qelHandleOwner(QELHandleKind kind, const void *handle, const void **outOwner) noexcept
{
    *outOwner = nullptr;
    return handle != nullptr && withSlot(kind, handle, [outOwner](Table &, Table::Slot *slot) {
               if (slot == nullptr)
                   return false;
               *outOwner = slot->owner;
               return true;
           });
}

std::size_t qelHandleCountOwned(QELHandleKind kind, const void *owner) noexcept
{
    std::size_t n = 0;
    for (Shard &s : registry().kinds[static_cast<std::size_t>(kind)]) {
        std::lock_guard guard(s.lock);
        s.table.forEach([&](const Table::Slot &slot) { n += slot.owner == owner ? 1 : 0; });
    }
    return n;
}
