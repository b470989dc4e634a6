// Live handles: one hash map per kind, cut into shards by address so that
// threads allocating memory blocks at once rarely meet on a lock.
#include "qelHandleRegistryInternal.h"

#include <array>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

constexpr std::size_t kShards = 64;
constexpr std::size_t kKinds = static_cast<std::size_t>(QELHandleKind::Count);

struct Shard {
    std::mutex lock;
    std::unordered_map<const void *, const void *> owners;
};

struct Registry {
    std::array<std::array<Shard, kShards>, kKinds> kinds;
};

// Lives as long as the process: handles are checked during static
// destruction too.
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

Shard &shardOf(QELHandleKind kind, const void *handle)
{
    // Heap addresses share their low bits; the bits above them spread.
    auto a = reinterpret_cast<std::uintptr_t>(handle);
    a ^= a >> 17;
    a *= 0x9E3779B97F4A7C15ull;
    return registry().kinds[static_cast<std::size_t>(kind)][(a >> 40) % kShards];
}

} // namespace

bool qelHandleAdd(QELHandleKind kind, const void *handle, const void *owner) noexcept
{
    if (handle == nullptr)
        return false;
    Shard &s = shardOf(kind, handle);
    std::lock_guard guard(s.lock);
    try {
        s.owners.insert_or_assign(handle, owner);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

namespace {

// Runs fn on the handle's entry (end() when it is not live) under its
// shard's lock.
template <typename Fn>
auto withEntry(QELHandleKind kind, const void *handle, Fn fn)
{
    Shard &s = shardOf(kind, handle);
    std::lock_guard guard(s.lock);
    return fn(s.owners, s.owners.find(handle));
}

} // namespace

bool qelHandleRemove(QELHandleKind kind, const void *handle) noexcept
{
    const void *owner = nullptr;
    return qelHandleTake(kind, handle, &owner);
}

bool qelHandleTake(QELHandleKind kind, const void *handle, const void **outOwner) noexcept
{
    *outOwner = nullptr;
    return handle != nullptr && withEntry(kind, handle, [outOwner](auto &owners, auto it) {
               if (it == owners.end())
                   return false;
               *outOwner = it->second;
               owners.erase(it);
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
    return handle != nullptr && withEntry(kind, handle, [outOwner](auto &owners, auto it) {
               if (it == owners.end())
                   return false;
               *outOwner = it->second;
               return true;
           });
}

std::size_t qelHandleCountOwned(QELHandleKind kind, const void *owner) noexcept
{
    std::size_t n = 0;
    for (Shard &s : registry().kinds[static_cast<std::size_t>(kind)]) {
        std::lock_guard guard(s.lock);
        for (const auto &[handle, o] : s.owners)
            n += o == owner ? 1 : 0;
    }
    return n;
}
