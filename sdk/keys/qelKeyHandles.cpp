// The registry of handle memory: address ranges (object-pool chunks of open
// databases, key-set records) that are live, and a bounded memory of those
// that were given back, so that a stale handle is told apart from a live one
// without reading it.
#include "qelKeyHandlesInternal.h"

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
};

// Ranges given back are remembered up to this many; an older stale handle
// reads as no handle at all (QELError_BadParams), still without being read.
constexpr std::size_t kRetiredKept = 1 << 14;

// Every call on a key set or key object checks its handle here.
struct Registry {
    QELSpinLock lock;
    std::map<std::uintptr_t, Range> ranges; // by start
    std::deque<std::uintptr_t> retired;     // starts, oldest first
};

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

void hold(std::uintptr_t start, std::size_t size, Kind kind)
{
    Registry &r = registry();
    const std::lock_guard guard(r.lock);
    // Key sets come and go at the addresses the heap gives out again: the
    // record of the one that was there is revived in place, no node made.
    if (auto same = r.ranges.find(start);
        same != r.ranges.end() && same->second.end == start + size && same->second.kind == kind) {
        same->second.live = true;
        return;
    }
    try {
        dropOverlapping(r, start, start + size);
        r.ranges.emplace(start, Range{start + size, kind, true});
    } catch (const std::bad_alloc &) {
        // Unrecorded, the handle reads as unknown: refused, never read.
    }
}

void retire(std::uintptr_t start)
{
    Registry &r = registry();
    const std::lock_guard guard(r.lock);
    auto it = r.ranges.find(start);
    if (it == r.ranges.end())
        return;
    it->second.live = false;
    try {
        r.retired.push_back(start);
    } catch (const std::bad_alloc &) {
        r.ranges.erase(it);
        return;
    }
    while (r.retired.size() > kRetiredKept) {
        auto old = r.ranges.find(r.retired.front());
        if (old != r.ranges.end() && !old->second.live)
            r.ranges.erase(old);
        r.retired.pop_front();
    }
}

void watchChunk(void *, const void *chunk, std::uint32_t size, bool held)
{
    const auto start = reinterpret_cast<std::uintptr_t>(chunk);
    if (held)
        hold(start, size, Kind::Objects);
    else
        retire(start);
}

// What the registry says of the memory at p: live, given back, or unknown.
enum class State { Live, Retired, Unknown };

State stateOf(const void *p, std::size_t size, Kind kind)
{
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

void qelKeyHandlesRetireSet(const QELKeySet *set) { retire(reinterpret_cast<std::uintptr_t>(set)); }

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
