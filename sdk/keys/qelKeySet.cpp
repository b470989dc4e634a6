// Key sets: the record, reference counting, root and union behaviours,
// in-place union and removal of members from the database.
#include "qelKeySetInternal.h"

#include "qelKeyHandlesInternal.h"

#include "qelContextInternal.h"
#include "qelEnumeratedSetInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIterInternal.h"
#include "qelKeyListInternal.h"
#include "qelKeyObjInternal.h"

#include <mutex>

namespace {

constexpr const char *kGate = "qelKeySet";

bool rootIsMember(QELKeySet *set, QELKeyObject *o) { return qelKeyObjKeyDB(o) == set->db; }
bool rootIsEmpty(QELKeySet *set)
{
    for (QELKeyObject *k = set->db->firstKey; k; k = k->next)
        if (qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key)
            return false;
    return true;
}
QELStatus rootUnite(QELKeySet *set, QELKeySet *, QELKeySet **out)
{
    qelKeySetAddRefInternal(set);
    *out = set;
    return QELError_NoErr;
}
void rootDestroy(QELKeySet *, bool) {}

struct UnionData {
    QELKeySet *a;
    QELKeySet *b;
};
bool unionIsMember(QELKeySet *set, QELKeyObject *o)
{
    auto *u = static_cast<UnionData *>(set->priv);
    return u->a->ops.isMember(u->a, o) || u->b->ops.isMember(u->b, o);
}
bool unionIsEmpty(QELKeySet *set)
{
    auto *u = static_cast<UnionData *>(set->priv);
    return u->a->ops.isEmpty(u->a) && u->b->ops.isEmpty(u->b);
}
void unionDestroy(QELKeySet *set, bool forced)
{
    auto *u = static_cast<UnionData *>(set->priv);
    if (u == nullptr)
        return;
    QELContext *context = qelKeySetContext(set);
    // A forced release frees every set of the database anyway.
    if (!forced) {
        qelKeySetUnhold(u->a);
        qelKeySetUnhold(u->b);
    }
    static_cast<void>(qelContextMemFree(context, u)); // our record
    set->priv = nullptr;
}

constexpr QELKeySetOps kRootOps = {rootIsMember, rootIsEmpty, rootUnite, rootDestroy, nullptr};
constexpr QELKeySetOps kUnionOps = {unionIsMember, unionIsEmpty, nullptr, unionDestroy, nullptr};

} // namespace

QELStatus qelKeySetNewInternal(QELKeyDB *db, QELKeySet **outSet, std::size_t extra)
{
    *outSet = nullptr;
    auto *set =
        static_cast<QELKeySet *>(qelContextRecordAlloc(db->context, sizeof(QELKeySet) + extra, QELMemFlag_Clear));
    if (set == nullptr)
        return QELError_OutOfMemory;
    set->magic = QELKeySetMagic;
    if (!qelKeyHandlesAddSet(set)) {
        static_cast<void>(qelMemFreeRecord(set)); // our record
        return QELError_OutOfMemory;
    }
    set->refCount = 1;
    set->holds = 0;
    set->db = db;
    {
        // Threads reading one database make sets on it at once.
        const std::lock_guard lock(qelKeyDBLock());
        qelKeyDBHold(db);
        set->next = db->sets;
        if (db->sets != nullptr)
            db->sets->prev = set;
        db->sets = set;
    }
    *outSet = set;
    return QELError_NoErr;
}

QELKeySet *qelKeyDBNewRootSet(QELKeyDB *db)
{
    QELKeySet *set = nullptr;
    if (qelKeySetNewInternal(db, &set) != QELError_NoErr)
        return nullptr;
    set->ops = kRootOps;
    return set;
}

QELStatus qelKeySetNewUnion(QELKeySet *a, QELKeySet *b, QELKeySet **outSet)
{
    *outSet = nullptr;
    auto *u = static_cast<UnionData *>(qelContextMemAlloc(a->db->context, sizeof(UnionData), QELMemFlag_Clear));
    if (u == nullptr)
        return QELError_OutOfMemory;
    QELKeySet *set = nullptr;
    if (qelKeySetNewInternal(a->db, &set) != QELError_NoErr) {
        static_cast<void>(qelContextMemFree(a->db->context, u)); // our record
        return QELError_OutOfMemory;
    }
    u->a = a;
    u->b = b;
    qelKeySetHold(a);
    qelKeySetHold(b);
    set->priv = u;
    set->ops = kUnionOps;
    *outSet = set;
    return QELError_NoErr;
}

namespace {

// Lists and iterators hold the set, so none is left on a set freed without
// force; a forced release detaches whatever remains.
void destroySet(QELKeySet *set, bool forced)
{
    qelKeyListDetachAll(set);
    if (set->ops.destroy != nullptr)
        set->ops.destroy(set, forced);
    set->magic = 0;
    qelKeyHandlesRetireSet(set);
    QELKeyDB *db = set->db;
    bool root = false;
    {
        const std::lock_guard lock(qelKeyDBLock());
        if (set->prev != nullptr)
            set->prev->next = set->next;
        else
            db->sets = set->next;
        if (set->next != nullptr)
            set->next->prev = set->prev;
        root = db->rootSet == set;
        if (root)
            db->rootSet = nullptr;
    }
    static_cast<void>(qelMemFreeRecord(set)); // our record
    if (!root)
        qelKeyDBUnhold(db); // may free a closed database's record
}

bool isRoot(const QELKeySet *set) { return set == set->db->rootSet; }
bool unused(const QELKeySet *set) { return set->refCount <= 0 && set->holds <= 0; }

} // namespace

// A set's counts, and its list of key lists, change under the lock of the
// key databases: threads reading one database make lists and iterators on
// the same set (its root set, above all) and release them at once.
void qelKeySetAddRefInternal(QELKeySet *set)
{
    const std::lock_guard lock(qelKeyDBLock());
    if (!isRoot(set))
        ++set->refCount;
}

void qelKeySetReleaseInternal(QELKeySet *set, bool forced)
{
    const std::lock_guard lock(qelKeyDBLock());
    if (!isRoot(set) && set->refCount > 0)
        --set->refCount;
    if (forced || (!isRoot(set) && unused(set)))
        destroySet(set, forced);
}

void qelKeySetHold(QELKeySet *set)
{
    const std::lock_guard lock(qelKeyDBLock());
    if (!isRoot(set))
        ++set->holds;
}

void qelKeySetUnhold(QELKeySet *set)
{
    const std::lock_guard lock(qelKeyDBLock());
    if (isRoot(set))
        return;
    if (set->holds > 0)
        --set->holds;
    if (unused(set))
        destroySet(set, false);
}

bool qelKeySetHas(QELKeyObject *o, QELKeySet *set)
{
    return qelKeyObjIsLive(o) && set->ops.isMember(set, o);
}

bool qelKeySetIsEmpty(QELKeySet *set) { return set->ops.isEmpty(set); }

QELKeyObject *qelKeySetNextKey(QELKeySet *set, QELKeyObject *after)
{
    if (set->ops.nextKey != nullptr)
        return set->ops.nextKey(set, after);
    return after != nullptr ? after->next : set->db->firstKey;
}

QELKeyObject *qelKeySetFirstKey(QELKeySet *set)
{
    for (QELKeyObject *k = qelKeySetNextKey(set, nullptr); k; k = qelKeySetNextKey(set, k))
        if (qelKeyObjType(k) == QELObjectType_Key && qelKeySetHas(k, set))
            return k;
    return nullptr;
}

// A set is known to the handle registry before its record is read: the root
// set of a released database answers without being read.
bool qelKeySetIsValid(const void *set)
{
    return qelKeySetCheckHandle(static_cast<const QELKeySet *>(set)) == QELError_NoErr;
}

QELStatus qelKeySetCheck(const QELKeySet *set)
{
    if (QELStatus s = qelKeySetCheckHandle(set); s != QELError_NoErr)
        return s;
    // A live set keeps its database's record (the root set dies with it).
    return set->db->closed ? QELError_NoKeyDB : QELError_NoErr;
}

QELKeyDB *qelKeySetKeyDB(const QELKeySet *set) { return qelKeySetIsValid(set) ? set->db : nullptr; }
QELContext *qelKeySetContext(const QELKeySet *set) { return qelKeySetIsValid(set) ? set->db->context : nullptr; }

std::uint32_t qelKeySetCountInternal(QELKeySet *set)
{
    std::uint32_t n = 0;
    for (QELKeyObject *k = qelKeySetNextKey(set, nullptr); k; k = qelKeySetNextKey(set, k))
        if (qelKeyObjType(k) == QELObjectType_Key && qelKeySetHas(k, set))
            ++n;
    return n;
}

// ---- public operations ------------------------------------------------------------------

QELStatus qelKeyDBNewKeySet(QELKeyDB *db, QELKeySet **outSet)
{
    QEL_ENTER(outSet);
    if (!qelKeyDBIsOpen(db) || outSet == nullptr)
        return QELError_BadParams;
    *outSet = qelKeyDBNewRootSet(db);
    return *outSet != nullptr ? QELError_NoErr : QELError_OutOfMemory;
}

QELStatus qelKeySetAddRef(QELKeySet *set)
{
    QEL_ENTER();
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    qelKeySetAddRefInternal(set);
    return QELError_NoErr;
}

QELStatus qelKeySetRelease(QELKeySet *set)
{
    QEL_ENTER();
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    // Only the caller's own references are given up: one more release
    // leaves the holds of lists, iterators and sets built on it alone.
    const std::lock_guard lock(qelKeyDBLock());
    if (!isRoot(set) && set->refCount <= 0)
        return QELError_BadParams;
    qelKeySetReleaseInternal(set, false);
    return QELError_NoErr;
}

QELStatus qelKeySetCount(QELKeySet *set, std::uint32_t *outCount)
{
    QEL_ENTER(outCount);
    if (outCount == nullptr)
        return QELError_BadParams;
    if (QELStatus s = qelKeySetCheck(set); s != QELError_NoErr)
        return s;
    *outCount = qelKeySetCountInternal(set);
    return QELError_NoErr;
}

std::uint8_t qelKeySetIsMember(QELKeyObject *object, QELKeySet *set)
{
    if (qelAPIGate(kGate, __LINE__) != 0 || qelKeyObjCheckHandle(object) != QELError_NoErr ||
        qelKeySetCheck(set) != QELError_NoErr)
        return 0;
    return qelKeySetHas(object, set);
}

QELStatus qelKeySetAddSet(QELKeySet *source, QELKeySet *target)
{
    if (!qelKeySetIsValid(source) || !qelKeySetIsValid(target))
        return QELError_BadParams;
    QEL_ENTER();
    if (!qelKeyDBIsOpen(source->db) || !qelKeyDBIsOpen(target->db))
        return QELError_NoKeyDB;
    if (source->db != target->db)
        return QELError_KeyDBMismatch;
    QELKeyDB *db = target->db;
    if (target == db->rootSet)
        return QELError_NoErr;
    {
        const std::lock_guard lock(qelKeyDBLock());
        if (target->refCount + target->holds != 1)
            return QELError_BadParams;
    }
    // Move the target's contents into a fresh set T', unite T' with the
    // source, then give the result's contents back to the target.
    QELKeySet *moved = nullptr;
    if (qelKeySetNewInternal(db, &moved) != QELError_NoErr)
        return QELError_OutOfMemory;
    moved->priv = target->priv;
    moved->flag = target->flag;
    moved->ops = target->ops;
    QELStatus s;
    QELKeySet *result = nullptr;
    if (moved->ops.unite != nullptr && moved->ops.unite == source->ops.unite)
        s = moved->ops.unite(source, moved, &result);
    else
        s = qelKeySetNewUnion(source, moved, &result);
    if (s != QELError_NoErr) {
        moved->priv = nullptr;
        moved->ops.destroy = nullptr;
        qelKeySetReleaseInternal(moved, false);
        return s;
    }
    target->priv = nullptr; // now owned by T'
    qelKeySetReleaseInternal(moved, false);
    target->priv = result->priv;
    target->flag = result->flag;
    target->ops = result->ops;
    result->priv = nullptr;
    result->ops.destroy = nullptr;
    qelKeySetReleaseInternal(result, false);
    qelKeyListsOfSetStale(target);
    return QELError_NoErr;
}

QELStatus qelKeySetAddObject(QELKeyObject *object, QELKeySet *set)
{
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    if (!qelKeyObjIsValid(object) || !qelKeySetIsValid(set))
        return QELError_BadParams;
    if (!qelKeyDBIsOpen(set->db))
        return QELError_NoKeyDB;
    if (qelKeyObjKeyDB(object) != set->db)
        return QELError_KeyDBMismatch;
    QEL_ENTER();
    if (set == set->db->rootSet)
        return QELError_NoErr;
    QELKeySet *single = nullptr;
    QELStatus s = qelEnumeratedSetFromObject(object, &single);
    if (s != QELError_NoErr)
        return s;
    s = qelKeySetAddSet(single, set);
    qelKeySetReleaseInternal(single, false);
    return s;
}

QELStatus qelKeySetRemoveFromDB(QELKeySet *set)
{
    QEL_ENTER();
    if (QELStatus s = qelKeySetCheck(set); s != QELError_NoErr)
        return s;
    // Collect the members first: removing a key takes its children out of
    // every set, so the walk must not depend on membership while it runs.
    QELKeyDB *db = set->db;
    QELStatus s = QELError_NoErr;
    for (QELKeyObject *k = db->firstKey; k && s == 0; k = k->next) {
        if (qelKeyObjType(k) != QELObjectType_Key)
            continue;
        if (qelKeySetHas(k, set)) {
            s = qelKeyObjMarkDeleted(k);
            continue;
        }
        for (QELKeyObject *c = k->firstChild; c && s == 0; c = c->next) {
            if (qelKeySetHas(c, set)) {
                s = qelKeyObjMarkDeleted(c);
                continue;
            }
            for (QELKeyObject *g = c->firstChild; g && s == 0; g = g->next)
                if (qelKeySetHas(g, set))
                    s = qelKeyObjMarkDeleted(g);
        }
    }
    qelKeyDBMarkChanged(db, true);
    return s;
}
