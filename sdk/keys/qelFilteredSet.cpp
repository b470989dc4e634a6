// Filtered key sets: the members of another set that match a key filter,
// computed on every question. A filter that asks for an exact user ID or
// e-mail address takes its candidate keys from the database's user-ID index
// and asks its question of those alone.
#include "qelEnumeratedSetInternal.h"

#include "qelContextInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeyFilterInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySetInternal.h"
#include "qelUserIDIndexInternal.h"

#include <algorithm>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace {

using Candidate = std::pair<std::uint32_t, QELKeyObject *>; // (position in the database, key)

// The keys a filter can match, from the user-ID index, for one generation
// of the database's tree.
struct Candidates {
    std::uint64_t generation = 0;
    bool known = false;                 // computed for `generation`
    bool indexed = false;               // the filter narrows to `keys`
    std::vector<Candidate> keys;        // by position
    std::vector<QELKeyObject *> byAddress;
};

struct FilterData {
    QELKeySet *inner;
    QELKeyFilter *filter;
    Candidates *candidates; // ours; null when memory ran out (every key is asked)
};

FilterData *dataOf(QELKeySet *set) { return static_cast<FilterData *>(set->priv); }

// The keys a filter can match, by position, into `out`; false when the
// filter does not narrow them through the index. Only an exact user ID or
// address does, and what holds for every operand of AND, or for both of OR.
bool narrow(QELKeyDB *db, const QELKeyFilter *f, std::vector<Candidate> &out)
{
    switch (f->kind) {
    case QELKeyFilterType_UserIDData:
        return f->criterion == QELMatchCriterion_Equal &&
               qelUserIDIndexLookup(db, f->first.property,
                                    std::span<const std::uint8_t>(f->second.data, std::size_t(f->dataLength)), out);
    case QELKeyFilterType_And: {
        std::vector<Candidate> other;
        const bool a = narrow(db, f->first.operand, out);
        if (!narrow(db, f->second.operand, a ? other : out))
            return a;
        if (a) {
            std::vector<Candidate> both;
            std::set_intersection(out.begin(), out.end(), other.begin(), other.end(), std::back_inserter(both));
            out.swap(both);
        }
        return true;
    }
    case QELKeyFilterType_Or: {
        std::vector<Candidate> other, either;
        if (!narrow(db, f->first.operand, out) || !narrow(db, f->second.operand, other))
            return false;
        std::set_union(out.begin(), out.end(), other.begin(), other.end(), std::back_inserter(either));
        out.swap(either);
        return true;
    }
    default: return false;
    }
}

// The set's candidates for the tree as it is now; null when the filter does
// not narrow them.
const Candidates *candidatesOf(QELKeySet *set)
{
    Candidates *c = dataOf(set)->candidates;
    if (c == nullptr)
        return nullptr;
    const std::uint64_t now = qelUserIDIndexGeneration(set->db);
    if (!c->known || c->generation != now) {
        try {
            c->indexed = narrow(set->db, dataOf(set)->filter, c->keys);
            c->byAddress.clear();
            for (const Candidate &k : c->keys)
                c->byAddress.push_back(k.second);
            std::sort(c->byAddress.begin(), c->byAddress.end());
        } catch (const std::bad_alloc &) {
            c->indexed = false;
        }
        c->known = true;
        c->generation = now;
    }
    return c->indexed ? c : nullptr;
}

bool filteredIsMember(QELKeySet *set, QELKeyObject *o)
{
    FilterData *d = dataOf(set);
    if (const Candidates *c = candidatesOf(set);
        c != nullptr && !std::binary_search(c->byAddress.begin(), c->byAddress.end(), qelKeyObjTopKey(o)))
        return false;
    // Each question about a key starts a new pass: a cached result only ever
    // answers for the descendants of the key asked about last.
    if (qelKeyObjType(o) == QELObjectType_Key)
        qelKeyFilterClearCache(d->filter);
    return d->inner->ops.isMember(d->inner, o) && qelKeyFilterMatch(d->filter, o);
}

QELKeyObject *filteredNextKey(QELKeySet *set, QELKeyObject *after)
{
    const Candidates *c = candidatesOf(set);
    std::uint32_t at = 0;
    if (c == nullptr || (after != nullptr && !qelUserIDIndexPosition(set->db, after, &at)))
        return qelKeySetNextKey(dataOf(set)->inner, after);
    const auto next =
        after == nullptr ? c->keys.begin()
                         : std::upper_bound(c->keys.begin(), c->keys.end(), Candidate(at, nullptr),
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
        qelKeySetReleaseInternal(d->inner, false);
    static_cast<void>(qelKeyFilterRelease(d->filter)); // the set's own reference
    std::unique_ptr<Candidates>(d->candidates).reset();
    static_cast<void>(qelContextMemFree(set->db->context, d)); // ours
    set->priv = nullptr;
}

constexpr QELKeySetOps kFilteredOps = {filteredIsMember, filteredIsEmpty, nullptr, filteredDestroy, filteredNextKey};

} // namespace

QELStatus qelFilteredSetNew(QELKeySet *set, QELKeyFilter *filter, QELKeySet **outSet)
{
    QEL_ENTER(outSet);
    if (outSet == nullptr || !qelKeySetIsValid(set) || !qelKeyFilterIsValid(filter))
        return QELError_BadParams;
    if (!qelKeyDBIsOpen(set->db))
        return QELError_NoKeyDB;
    QELContext *context = set->db->context;
    auto *d = static_cast<FilterData *>(qelContextMemAlloc(context, sizeof(FilterData), QELMemFlag_Clear));
    QELKeySet *made = nullptr;
    if (d == nullptr || qelKeySetNewInternal(set->db, &made) != 0) {
        if (d) static_cast<void>(qelContextMemFree(context, d)); // ours
        return QELError_OutOfMemory;
    }
    d->inner = set;
    d->filter = filter;
    try {
        d->candidates = std::make_unique<Candidates>().release(); // freed with the set
    } catch (const std::bad_alloc &) {
        d->candidates = nullptr; // every key is asked
    }
    qelKeySetAddRefInternal(set);
    static_cast<void>(qelKeyFilterAddRef(filter)); // a valid filter, checked above
    made->priv = d;
    made->ops = kFilteredOps;
    *outSet = made;
    return QELError_NoErr;
}
