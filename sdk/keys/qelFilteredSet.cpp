// Filtered key sets: the members of another set that match a key filter,
// computed on every question. A filter that asks for an exact user ID or
// e-mail address takes its candidate keys from the database's user-ID index
// and asks its question of those alone.
#include "qelEnumeratedSetInternal.h"

#include "qelContextInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeyFilterInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyIterInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySetInternal.h"
#include "qelLock.h"
#include "qelUserIDIndexInternal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory_resource>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace {

using Candidate = std::pair<std::uint32_t, QELKeyObject *>; // (position in the database, key)

// The keys a filter can match, from the user-ID index, for one generation
// of the database's tree.
using CandidateList = std::pmr::vector<Candidate>;

struct Candidates {
    Candidates() {} // the room is not cleared first
    // A lookup's few keys fit here without a call to the heap.
    alignas(Candidate) std::array<std::byte, 256> room;
    std::pmr::monotonic_buffer_resource memory{room.data(), room.size()};
    // The tree generation plus one that the rest was computed for (0: not
    // yet). Threads reading one database may ask one filtered set at once:
    // the first to ask at a generation computes the rest under the verdict
    // lock and publishes it here; nothing changes it until the tree does,
    // which no reader does beside others. (Not under qelKeyDBLock(): a
    // verdict asks whether a subkey or signature is in a set, and holds the
    // verdict lock, which ranks after it.)
    std::atomic<std::uint64_t> ready{0};
    bool indexed = false;               // the filter narrows to `keys`
    bool exact = false;                 // and matches exactly those
    CandidateList keys{&memory};        // by position
    std::vector<std::pair<const QELKeyObject *, std::size_t>> byAddress; // (key, its index in keys), when many
};

struct FilterData {
    QELKeySet *inner = nullptr;
    QELKeyFilter *filter = nullptr;
    Candidates candidates;
};

FilterData *dataOf(QELKeySet *set) { return static_cast<FilterData *>(set->priv); }

// The keys a filter can match, by position, into `out`; false when the
// filter does not narrow them through the index. Only an exact user ID or
// address does, and what holds for every operand of AND, or for both of OR.
// *exact stays true while the keys are exactly those the filter matches (a
// filter asking only of the object's own user ID is asked anyway).
bool narrow(QELKeyDB *db, const QELKeyFilter *f, CandidateList &out, bool *exact)
{
    switch (f->kind) {
    case QELKeyFilterType_UserIDData:
        if (f->ownLevel)
            *exact = false;
        return f->criterion == QELMatchCriterion_Equal &&
               qelUserIDIndexLookup(db, f->first.property,
                                    std::span<const std::uint8_t>(f->second.data, std::size_t(f->dataLength)), out);
    case QELKeyFilterType_And: {
        CandidateList other(out.get_allocator());
        const bool a = narrow(db, f->first.operand, out, exact);
        if (!narrow(db, f->second.operand, a ? other : out, exact)) {
            *exact = false; // the other operand is still to be asked
            return a;
        }
        if (!a) {
            *exact = false;
            return true;
        }
        CandidateList both(out.get_allocator());
        std::set_intersection(out.begin(), out.end(), other.begin(), other.end(), std::back_inserter(both));
        out.swap(both);
        return true;
    }
    case QELKeyFilterType_Or: {
        CandidateList other(out.get_allocator()), either(out.get_allocator());
        if (!narrow(db, f->first.operand, out, exact) || !narrow(db, f->second.operand, other, exact))
            return false;
        std::set_union(out.begin(), out.end(), other.begin(), other.end(), std::back_inserter(either));
        out.swap(either);
        return true;
    }
    default: return false;
    }
}

constexpr std::size_t kScanned = 8; // candidates found by a scan rather than a search

// The set's candidates for the tree as it is now; null when the filter does
// not narrow them.
const Candidates *candidatesOf(QELKeySet *set)
{
    Candidates *c = &dataOf(set)->candidates;
    const std::uint64_t now = qelUserIDIndexGeneration(set->db) + 1;
    if (c->ready.load(std::memory_order_acquire) == now)
        return c->indexed ? c : nullptr;
    const std::lock_guard lock(qelKeyVerdictLock());
    if (c->ready.load(std::memory_order_relaxed) != now) {
        try {
            c->exact = true;
            c->indexed = narrow(set->db, dataOf(set)->filter, c->keys, &c->exact);
            c->byAddress.clear();
            if (c->indexed && c->keys.size() > kScanned) {
                for (std::size_t i = 0; i < c->keys.size(); ++i)
                    c->byAddress.emplace_back(c->keys[i].second, i);
                std::sort(c->byAddress.begin(), c->byAddress.end());
            }
        } catch (const std::bad_alloc &) {
            c->indexed = false;
        }
        c->ready.store(now, std::memory_order_release);
    }
    return c->indexed ? c : nullptr;
}

// Where the key sits among the candidates, or none.
const Candidate *findCandidate(const Candidates &c, const QELKeyObject *key)
{
    if (c.keys.size() <= kScanned) {
        for (const Candidate &k : c.keys)
            if (k.second == key)
                return &k;
        return nullptr;
    }
    const auto at = std::lower_bound(c.byAddress.begin(), c.byAddress.end(), std::make_pair(key, std::size_t(0)));
    return at != c.byAddress.end() && at->first == key ? &c.keys[at->second] : nullptr;
}

bool filteredIsMember(QELKeySet *set, QELKeyObject *o)
{
    FilterData *d = dataOf(set);
    if (const Candidates *c = candidatesOf(set)) {
        if (findCandidate(*c, qelKeyObjTopKey(o)) == nullptr)
            return false;
        // The index answers a filter of exact IDs alone (for every object
        // under a key, as for the key).
        if (c->exact)
            return d->inner->ops.isMember(d->inner, o);
    }
    // Each question about a key starts a new pass: a cached result only ever
    // answers for the descendants of the key asked about last.
    if (qelKeyObjType(o) == QELObjectType_Key)
        qelKeyFilterClearCache(d->filter);
    return d->inner->ops.isMember(d->inner, o) && qelKeyFilterMatch(d->filter, o);
}

QELKeyObject *filteredNextKey(QELKeySet *set, QELKeyObject *after)
{
    const Candidates *c = candidatesOf(set);
    if (c == nullptr)
        return qelKeySetNextKey(dataOf(set)->inner, after);
    if (after == nullptr)
        return c->keys.empty() ? nullptr : c->keys.front().second;
    const Candidate *at = findCandidate(*c, after);
    if (at == nullptr) // a walk that did not start from a candidate goes on as a walk
        return after->next;
    const auto next = std::upper_bound(c->keys.begin(), c->keys.end(), *at,
                                       [](const Candidate &a, const Candidate &b) { return a.first < b.first; });
    return next == c->keys.end() ? nullptr : next->second;
}

bool filteredIsEmpty(QELKeySet *set)
{
    FilterData *d = dataOf(set);
    if (d->inner->ops.isEmpty(d->inner))
        return true;
    qelKeyFilterClearCache(d->filter);
    for (QELKeyObject *k = filteredNextKey(set, nullptr); k; k = filteredNextKey(set, k))
        if (qelKeyObjType(k) == QELObjectType_Key && qelKeySetHas(k, set))
            return false;
    return true;
}

void filteredDestroy(QELKeySet *set, bool forced)
{
    FilterData *d = dataOf(set);
    if (d == nullptr)
        return;
    if (!forced)
        qelKeySetUnhold(d->inner);
    qelKeyFilterUnhold(d->filter);
    d->~FilterData(); // lives in the set's record, freed with it
    set->priv = nullptr;
}

constexpr QELKeySetOps kFilteredOps = {filteredIsMember, filteredIsEmpty, nullptr, filteredDestroy, filteredNextKey};

} // namespace

QELStatus qelFilteredSetMake(QELKeySet *set, QELKeyFilter *filter, QELKeySet **outSet)
{
    if (!qelKeyFilterIsValid(filter))
        return QELError_BadParams;
    // Room for the iterator that walks the set, and the set's data, live
    // after it in the same record: a lookup by user ID makes and drops a
    // filtered set and an iterator each time.
    const std::size_t data = (QELKeySetIterRoomOffset + qelKeyIterRecordSize() + alignof(FilterData) - 1) /
                             alignof(FilterData) * alignof(FilterData);
    static_assert(alignof(FilterData) <= alignof(std::max_align_t));
    QELKeySet *made = nullptr;
    if (qelKeySetNewInternal(set->db, &made, data + sizeof(FilterData) - sizeof(QELKeySet)) != 0)
        return QELError_OutOfMemory;
    auto *d = new (reinterpret_cast<std::byte *>(made) + data) FilterData; // nothing in it throws
    made->hasIterRoom = 1;
    d->inner = set;
    d->filter = filter;
    qelKeySetHold(set);
    qelKeyFilterHold(filter);
    made->priv = d;
    made->ops = kFilteredOps;
    *outSet = made;
    return QELError_NoErr;
}

QELStatus qelFilteredSetNew(QELKeySet *set, QELKeyFilter *filter, QELKeySet **outSet)
{
    QEL_ENTER(outSet);
    if (outSet == nullptr || qelKeySetCheckHandle(set) != QELError_NoErr || !qelKeyFilterIsValid(filter))
        return QELError_BadParams;
    if (set->db->closed) // a live set keeps its database's record
        return QELError_NoKeyDB;
    return qelFilteredSetMake(set, filter, outSet);
}
