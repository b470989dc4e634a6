// The registry of handle memory: address ranges (object-pool chunks of open
// databases, key-set records) that are live, and a bounded memory of those
// that were given back, so that a stale handle is told apart from a live one
// without reading it.
#include "qelKeyHandlesInternal.h"

#include "qelHandleRegistryInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySetInternal.h"
#include "qelMemPoolInternal.h"
#include "qelSpinLock.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <new>

namespace {

enum class Kind : std::uint8_t { Objects, Set };

struct Range {
    std::uintptr_t end;
    Kind kind;
    bool live;
    std::uint64_t retiredAt = 0; // the retirement that gave it back last
};

struct Retirement {
    std::uintptr_t start;
    Kind kind;
    std::uint64_t stamp;
};

// Ranges given back are remembered, the latest this many at least and
// twice as many at most (forgotten in batches); an older stale handle reads
// as no handle at all (QELError_BadParams), still without being read.
constexpr std::size_t kRetiredKept = 1 << 14;

// Every call on a key set or key object checks its handle here. Object
// chunks are ranges, found by the nearest start below. A set is only ever
// asked about at its start: sets are the process's handle registry's, where
// a check takes no lock, entered with an owner that says live, or which
// retirement gave the set back. Changes to either go under the lock here.
struct Registry {
    QELSpinLock lock;
    std::map<std::uintptr_t, Range> ranges; // object chunks, by start
    std::deque<Retirement> retired;         // oldest first
    std::uint64_t retirements = 0;
};

const void *liveSet() { return reinterpret_cast<const void *>(std::uintptr_t(1)); }
const void *retiredSet(std::uint64_t stamp) { return reinterpret_cast<const void *>(std::uintptr_t(stamp << 1)); }
const void *setAt(std::uintptr_t start) { return reinterpret_cast<const void *>(start); }

Registry &registry()
{
    static Registry &r = *new Registry; // outlives every static destructor
    return r;
}

// Drops every range that overlaps [start, end): memory handed out again.
void dropOverlapping(Registry &r, std::uintptr_t start, std::uintptr_t end)
{
    auto it = r.ranges.upper_bound(start);
    if (it != r.ranges.begin() && std::prev(it)->second.end > start)
        --it;
    while (it != r.ranges.end() && it->first < end)
        it = r.ranges.erase(it);
}

// Forgets what a retirement gave back, unless the start has been held (or
// given back) again since: a set's address comes back with the next set.
void forget(Registry &r, const Retirement &old)
{
    if (old.kind == Kind::Set) {
        // Most starts are live again by now: seen without a lock.
        if (const void *owner = nullptr;
            qelHandleOwner(QELHandleKind::KeySet, setAt(old.start), &owner) && owner == retiredSet(old.stamp))
            static_cast<void>(qelHandleRemoveIfOwner(QELHandleKind::KeySet, setAt(old.start), owner));
        return;
    }
    if (auto it = r.ranges.find(old.start); it != r.ranges.end() && !it->second.live &&
                                            it->second.kind == old.kind && it->second.retiredAt == old.stamp)
        r.ranges.erase(it);
}

void hold(std::uintptr_t start, std::size_t size, Kind kind)
{
    if (kind == Kind::Set) {
        // Key sets come and go at the addresses the heap gives out again:
        // the entry of the one that was there is revived. Unrecorded, the
        // handle reads as unknown: refused, never read.
        static_cast<void>(qelHandleAdd(QELHandleKind::KeySet, setAt(start), liveSet()));
        return;
    }
    Registry &r = registry();
    const std::lock_guard guard(r.lock);
    try {
        dropOverlapping(r, start, start + size);
        r.ranges.emplace(start, Range{start + size, kind, true, 0});
    } catch (const std::bad_alloc &) {
        // Unrecorded, the handle reads as unknown: refused, never read.
    }
}

void retire(std::uintptr_t start, Kind kind)
{
    Registry &r = registry();
    const std::lock_guard guard(r.lock);
    const Retirement now{start, kind, ++r.retirements};
    if (kind == Kind::Set) {
        // Entered already: the owner is replaced, which takes no memory.
        if (const void *owner = nullptr; !qelHandleOwner(QELHandleKind::KeySet, setAt(start), &owner) ||
                                         !qelHandleAdd(QELHandleKind::KeySet, setAt(start), retiredSet(now.stamp)))
            return;
    } else {
        auto it = r.ranges.find(start);
        if (it == r.ranges.end())
            return;
        it->second.live = false;
        it->second.retiredAt = now.stamp;
    }
    try {
        r.retired.push_back(now);
    } catch (const std::bad_alloc &) {
        forget(r, now);
        return;
    }
    // Sets come and go with every lookup through a filter: forgotten in
    // batches, the retirements of starts since reused cost a read each.
    if (r.retired.size() >= 2 * kRetiredKept)
        while (r.retired.size() > kRetiredKept) {
            forget(r, r.retired.front());
            r.retired.pop_front();
        }
}

void watchChunk(void *, const void *chunk, std::uint32_t size, bool held)
{
    const auto start = reinterpret_cast<std::uintptr_t>(chunk);
    if (held)
        hold(start, size, Kind::Objects);
    else
        retire(start, Kind::Objects);
}

// What the registry says of the memory at p: live, given back, or unknown.
enum class State { Live, Retired, Unknown };

State stateOf(const void *p, std::size_t size, Kind kind)
{
    if (kind == Kind::Set) {
        const void *owner = nullptr;
        if (!qelHandleOwner(QELHandleKind::KeySet, p, &owner))
            return State::Unknown;
        return owner == liveSet() ? State::Live : State::Retired;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    Registry &r = registry();
    const std::lock_guard guard(r.lock);
    auto it = r.ranges.upper_bound(at);
    if (it == r.ranges.begin())
        return State::Unknown;
    --it;
    if (it->second.kind != kind || at + size > it->second.end)
        return State::Unknown;
    return it->second.live ? State::Live : State::Retired;
}

} // namespace

void qelKeyHandlesWatchDB(QELKeyDB *db) { qelMemPoolSetChunkWatcher(&db->objectPool, watchChunk, nullptr); }

void qelKeyHandlesAddSet(const QELKeySet *set)
{
    hold(reinterpret_cast<std::uintptr_t>(set), sizeof(QELKeySet), Kind::Set);
}

void qelKeyHandlesRetireSet(const QELKeySet *set) { retire(reinterpret_cast<std::uintptr_t>(set), Kind::Set); }

QELStatus qelKeyObjCheckHandle(const QELKeyObject *object)
{
    if (object == nullptr)
        return QELError_BadParams;
    switch (stateOf(object, sizeof(QELKeyObject), Kind::Objects)) {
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
    switch (stateOf(set, sizeof(QELKeySet), Kind::Set)) {
    case State::Live: return set->magic == QELKeySetMagic ? QELError_NoErr : QELError_BadParams;
    case State::Retired: return QELError_NoKeyDB;
    case State::Unknown: break;
    }
    return QELError_BadParams;
}
