// The registry of handle memory: address ranges (object-pool chunks of open
// databases) and key-set records that are live, and a bounded memory of those
// that were given back, so that a stale handle is told apart from a live one
// without reading it.
#include "qelKeyHandlesInternal.h"

#include "qelHandleRegistryInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySetInternal.h"
#include "qelMemPoolInternal.h"
#include "qelForkInternal.h"
#include "qelLock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>

namespace {

struct Range {
    std::uintptr_t end;
    bool live;
};

// Ranges given back are remembered up to this many; an older stale handle
// reads as no handle at all (QELError_BadParams), still without being read.
constexpr std::size_t kRetiredKept = 1 << 14;

// Every call on a key object checks its handle here. A chunk given back
// (as a database closes) costs no allocation: its start goes into a ring
// of fixed size, and the oldest start there is forgotten.
struct Registry {
    QELLock lock; // held across a fork
    std::map<std::uintptr_t, Range> ranges; // object chunks, by start
    std::array<std::uintptr_t, kRetiredKept> retired{}; // starts given back
    std::size_t retiredNext = 0;  // where the next start goes (the oldest, once full)
    std::size_t retiredCount = 0;
};

// Key sets come and go with every lookup through a filter, at the addresses
// the heap gives out again: a live one is in the process's handle registry
// (a check takes no lock there), and the latest sets given back are in a
// ring written without a lock, read only to tell a stale set from a foreign
// pointer.
struct RetiredSets {
    std::atomic<std::uint64_t> next{0};
    std::array<std::atomic<std::uintptr_t>, kRetiredKept> starts{};
};

// Trivially destructible and made at compile time: a set given back never
// allocates it.
constinit RetiredSets g_retiredSets;
RetiredSets &retiredSets()
{
    return g_retiredSets;
}

bool wasRetired(const void *set)
{
    const auto start = reinterpret_cast<std::uintptr_t>(set);
    for (const auto &s : retiredSets().starts)
        if (s.load(std::memory_order_relaxed) == start)
            return true;
    return false;
}

Registry &registry()
{
    static Registry &r = *new Registry; // outlives every static destructor
    return r;
}
// Made as the program starts, not at its first use, which may be a release
// (that must not fail).
[[maybe_unused]] const bool kRegistryMade = (registry(), true);
[[maybe_unused]] const bool kForkSafe = qelForkRegister(
    QELForkRank::KeyHandles,
    {[] { registry().lock.lock(); }, [] { registry().lock.unlock(); }, [] { registry().lock.unlock(); }});

// Drops every range that overlaps [start, end): memory handed out again.
void dropOverlapping(Registry &r, std::uintptr_t start, std::uintptr_t end)
{
    auto it = r.ranges.upper_bound(start);
    if (it != r.ranges.begin() && std::prev(it)->second.end > start)
        --it;
    while (it != r.ranges.end() && it->first < end)
        it = r.ranges.erase(it);
}

// False when memory ran out: unrecorded, the chunk's handles would read as
// unknown (refused, never read), and the pool does not take it.
bool hold(std::uintptr_t start, std::size_t size)
{
    Registry &r = registry();
    const std::lock_guard guard(r.lock);
    try {
        dropOverlapping(r, start, start + size);
        r.ranges.emplace(start, Range{start + size, true});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void retire(std::uintptr_t start)
{
    Registry &r = registry();
    const std::lock_guard guard(r.lock);
    auto it = r.ranges.find(start);
    if (it == r.ranges.end())
        return;
    it->second.live = false;
    if (r.retiredCount == kRetiredKept) {
        auto old = r.ranges.find(r.retired[r.retiredNext]);
        if (old != r.ranges.end() && !old->second.live)
            r.ranges.erase(old);
    } else {
        ++r.retiredCount;
    }
    r.retired[r.retiredNext] = start;
    r.retiredNext = (r.retiredNext + 1) % kRetiredKept;
}

bool watchChunk(void *, const void *chunk, std::uint32_t size, bool held)
{
    const auto start = reinterpret_cast<std::uintptr_t>(chunk);
    if (held)
        return hold(start, size);
    retire(start);
    return true;
}

// What the registry says of the memory at p: live, given back, or unknown.
enum class State { Live, Retired, Unknown };

State stateOf(const void *p, std::size_t size)
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    Registry &r = registry();
    const std::lock_guard guard(r.lock);
    auto it = r.ranges.upper_bound(at);
    if (it == r.ranges.begin())
        return State::Unknown;
    --it;
    if (at + size > it->second.end)
        return State::Unknown;
    return it->second.live ? State::Live : State::Retired;
}

} // namespace

void qelKeyHandlesWatchDB(QELKeyDB *db) { qelMemPoolSetChunkWatcher(&db->objectPool, watchChunk, nullptr); }

bool qelKeyHandlesAddSet(const QELKeySet *set) { return qelHandleAdd(QELHandleKind::KeySet, set); }

void qelKeyHandlesRetireSet(const QELKeySet *set)
{
    // Remembered first: a check meanwhile finds it one way or the other.
    RetiredSets &r = retiredSets();
    r.starts[r.next.fetch_add(1, std::memory_order_relaxed) % kRetiredKept].store(
        reinterpret_cast<std::uintptr_t>(set), std::memory_order_relaxed);
    static_cast<void>(qelHandleRemove(QELHandleKind::KeySet, set));
}

QELStatus qelKeyObjCheckHandle(const QELKeyObject *object)
{
    if (object == nullptr)
        return QELError_BadParams;
    switch (stateOf(object, sizeof(QELKeyObject))) {
    case State::Live: return qelKeyObjIsValid(object) ? QELError_NoErr : QELError_BadParams;
    case State::Retired: return QELError_NoKeyDB;
    case State::Unknown: break;
    }
    return QELError_BadParams;
}

QELStatus qelKeySetCheckHandle(const QELKeySet *set)
{
    if (set == nullptr)
        return QELError_BadParams;
    if (qelHandleLive(QELHandleKind::KeySet, set))
        return set->magic == QELKeySetMagic ? QELError_NoErr : QELError_BadParams;
    return wasRetired(set) ? QELError_NoKeyDB : QELError_BadParams;
}
