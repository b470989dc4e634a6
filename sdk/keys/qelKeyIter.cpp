// Key iterators: walks over the keys of a list or a set and, below each key,
// its children and grandchildren, counting only live members.
#include "qelKeyIterInternal.h"

#include "qelContextInternal.h"
#include "qelHandleRegistryInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyListInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySetInternal.h"
#include "qelPacketTypesInternal.h"

#include <new>

using qel::packet::octet;
using qel::packet::SigType;

namespace {

// The gate name that the two entry points answering an index rather than a status
// (qelKeyIterIndex, qelKeyIterSeek) pass to qelAPIGate.
constexpr const char *kGate = "qelKeyIter";

// Where an iterator's memory lies: not a live iterator, the room inside its set's record, or its
// own record known to the handle registry.
enum class Where { Nowhere, SetRoom, OwnRecord };

// Known before a byte of it is read: a freed iterator answers
// QELError_BadParams instead of being a use after free. One in its set's
// record is known by the set's handle (the room lies inside the record) and
// the set's word that it is in use; any other by the handle registry.
Where whereIs(const QELKeyIter *it)
{
    if (it == nullptr)
        return Where::Nowhere;
    // Only arithmetic: the set that would hold this iterator in its room. No field of it is read
    // until the registry knows it as a live set.
    const auto *set =
        reinterpret_cast<const QELKeySet *>(reinterpret_cast<std::uintptr_t>(it) - QELKeySetIterRoomOffset);
    // An iterator in a set's room is never registered (allocIter skips qelHandleAdd for it). It is
    // live only while the room is marked in use and its magic is intact. qelKeyIterFree inverts
    // the magic before releasing the room.
    if (qelHandleLive(QELHandleKind::KeySet, set) && set->hasIterRoom)
        return set->iterRoomUsed.load(std::memory_order_acquire) && it->magic == QELKeyIterMagic ? Where::SetRoom
                                                                                                 : Where::Nowhere;
    // Any other iterator must be registered as a KeyIter and still carry the magic.
    return qelHandleLive(QELHandleKind::KeyIter, it) && it->magic == QELKeyIterMagic ? Where::OwnRecord
                                                                                     : Where::Nowhere;
}

bool validIter(const QELKeyIter *it) { return whereIs(it) != Where::Nowhere; }

// A list iterator reaches its set through the list, and has none when the list pointer is null.
QELKeySet *setOf(const QELKeyIter *it) { return it->overList ? (it->list ? it->list->set : nullptr) : it->set; }

// A list iterator counts any live top-level key of its database as a member without asking the
// set. Every other object is decided by the set's isMember operation, and a missing set makes
// nothing a member.
bool member(const QELKeyIter *it, QELKeyObject *o)
{
    if (!qelKeyObjIsLive(o))
        return false;
    if (it->overList && qelKeyObjType(o) == QELObjectType_Key && o->parent == setOf(it)->db)
        return true;
    QELKeySet *set = setOf(it);
    return set != nullptr && set->ops.isMember(set, o);
}

QELKeyObject *parentNode(QELKeyObject *o) { return static_cast<QELKeyObject *>(o->parent); }

// Leaves the caller's output null, so a failed move never hands back a stale object.
QELStatus end(QELKeyObject **out)
{
    if (out) *out = nullptr;
    return QELError_EndOfIteration;
}

// The next object at the iterator's level that may be a member: among the
// keys, the set's next candidate (a set over the user-ID index skips the
// rest).
QELKeyObject *nextSibling(QELKeyIter *it, QELKeyObject *o)
{
    // Only a set iterator at key level asks the set for its next candidate key. Lists and children
    // follow the plain next link.
    if (it->depth == 0 && !it->overList)
        return qelKeySetNextKey(setOf(it), o);
    return o->next;
}

// Within the current level: forward by n members.
QELStatus stepForward(QELKeyIter *it, std::int64_t n)
{
    if (it->pastEnd || it->current == nullptr)
        return QELError_EndOfIteration;
    // n == 0 means "settle on a member". A current object that is a member stays put. One that is
    // not moves to the first member after it.
    if (n == 0 && !member(it, it->current))
        n = 1;
    QELKeyObject *o = it->current;
    std::int64_t passed = 0;
    // Only members are counted. At depth 0, objects that are not keys are passed over even when
    // the set would accept them.
    while (passed < n) {
        QELKeyObject *next = nextSibling(it, o);
        // Running off the level leaves current on the last object visited, which need not be a
        // member. pastEnd is set, so further forward steps answer end until something clears it.
        if (next == nullptr) {
            it->current = o;
            it->pastEnd = 1;
            return QELError_EndOfIteration;
        }
        o = next;
        if (it->depth > 0 || qelKeyObjType(o) == QELObjectType_Key)
            if (member(it, o))
                ++passed;
    }
    it->current = o;
    it->pastEnd = 0;
    return QELError_NoErr;
}

QELKeyObject *firstSibling(QELKeyIter *it)
{
    // Backward steps rescan from here because there is no back link. At key level the scan starts
    // at the database's first key, not the set's first candidate, so the cost grows with the whole
    // level.
    return it->depth == 0 ? setOf(it)->db->firstKey : parentNode(it->current)->firstChild;
}

// Within the current level: backward by n members.
QELStatus stepBackward(QELKeyIter *it, std::int64_t n)
{
    if (it->current == nullptr)
        return QELError_EndOfIteration;
    // Cleared first so that stepForward(it, 0) below may run, since it refuses to move from past
    // the end.
    it->pastEnd = 0;
    // A non-member current is first settled onto the next member, so the count is taken from a
    // member. If none follows, current is left on the last object and the count covers every
    // member before it.
    if (!member(it, it->current) && stepForward(it, 0) != QELError_NoErr) {
        it->pastEnd = 0;
    }
    std::int64_t before = 0;
    QELKeyObject *first = nullptr;
    for (QELKeyObject *o = firstSibling(it); o && o != it->current; o = o->next)
        if ((it->depth > 0 || qelKeyObjType(o) == QELObjectType_Key) && member(it, o)) {
            if (first == nullptr)
                first = o;
            ++before;
        }
    it->pastEnd = 0;
    // Fewer members before than asked: moves to the first member, if there is one, and reports
    // end.
    if (before < n) {
        if (first != nullptr)
            it->current = first;
        return QELError_EndOfIteration;
    }
    // Example: members A, B, C, D with current D and n = 2. Then before = 3, target = 1, and the
    // second scan lands on B.
    std::int64_t target = before - n, i = 0;
    for (QELKeyObject *o = firstSibling(it); o; o = o->next)
        if ((it->depth > 0 || qelKeyObjType(o) == QELObjectType_Key) && member(it, o)) {
            if (i++ == target) {
                it->current = o;
                return QELError_NoErr;
            }
        }
    return QELError_EndOfIteration;
}

// Climbs from a child or signature back to its key. The position is left as it was.
void climbToKey(QELKeyIter *it)
{
    while (it->depth > 0) {
        it->current = parentNode(it->current);
        --it->depth;
    }
    it->pastEnd = 0;
}

QELStatus moveKeys(QELKeyIter *it, std::int32_t count)
{
    if (count == 0)
        return QELError_NoErr;
    if (it->overList) {
        QELKeyList *list = it->list;
        if (list == nullptr)
            return QELError_BadParams;
        // A list iterator moves by index arithmetic. Example: 3 keys, position 2, count 1 gives
        // pos 3. The iterator stays on key 2 with pastEnd set and position 2.
        std::int64_t pos = it->position + count;
        it->depth = 0;
        if (pos >= 0 && pos < std::int64_t(list->count)) {
            it->position = pos;
            it->current = list->keys[pos];
            it->pastEnd = 0;
            return QELError_NoErr;
        }
        // An empty list puts current and depth back to their unstarted values.
        if (list->count == 0) {
            it->current = nullptr;
            it->depth = -1;
            return QELError_EndOfIteration;
        }
        it->position = list->count - 1;
        it->current = list->keys[list->count - 1];
        it->pastEnd = 1;
        return QELError_EndOfIteration;
    }
    QELKeySet *set = setOf(it);
    std::int64_t rest = count;
    // Not started: there is nothing to step back to. Forward, the first key-typed candidate uses
    // up one of the steps. With count 1, rest becomes 0, and stepForward(it, 0) settles onto a
    // member if that candidate is not one.
    if (it->current == nullptr) {
        if (count < 0)
            return QELError_EndOfIteration;
        QELKeyObject *first = qelKeySetNextKey(set, nullptr);
        while (first != nullptr && qelKeyObjType(first) != QELObjectType_Key)
            first = qelKeySetNextKey(set, first);
        if (first == nullptr)
            return QELError_EndOfIteration;
        it->current = first;
        it->depth = 0;
        it->pastEnd = 0;
        --rest;
    } else {
        // From inside a key, the count is taken in keys from that key, so the iterator climbs
        // first.
        climbToKey(it);
    }
    QELStatus s = rest >= 0 ? stepForward(it, rest) : stepBackward(it, -rest);
    // The position changes only on success. A failed step may still have moved current.
    if (s == QELError_NoErr)
        it->position += count;
    return s;
}

// Goes to the first member child one level down. If there is none, it climbs back, so depth and
// current stay as they were and the caller sees end.
QELStatus descend(QELKeyIter *it)
{
    QELKeyObject *c = it->current->firstChild;
    if (c == nullptr)
        return QELError_EndOfIteration;
    it->current = c;
    ++it->depth;
    it->pastEnd = 0;
    if (member(it, c))
        return QELError_NoErr;
    QELStatus s = stepForward(it, 0);
    if (s != QELError_NoErr) {
        it->current = parentNode(c);
        --it->depth;
        it->pastEnd = 0;
    }
    return s;
}

// Level constants map to the object type sought at that level. Key level and -1 both map to keys.
int typeOfLevel(std::int32_t level)
{
    switch (level) {
    case QELKeyIterLevel_SubKey: return QELObjectType_SubKey;
    case QELKeyIterLevel_UserID: return QELObjectType_UserID;
    case QELKeyIterLevel_Signature: return QELObjectType_Signature;
    default: return QELObjectType_Key;
    }
}

// Accepts the four single-bit level values and -1, which qelKeyIterNext takes as a walk over every
// object.
bool knownLevel(std::int32_t level)
{
    return level == 1 || level == 2 || level == 4 || level == 8 || level == -1;
}

// Next child of one type (subkey or user ID) under the current key, starting the walk if needed.
// It never moves on to another key: when the key's children run out, it climbs back to the key and
// answers end.
QELStatus nextChild(QELKeyIter *it, int want)
{
    if (it->current == nullptr) {
        QELStatus s = moveKeys(it, 1);
        if (s != 0)
            return s;
    }
    QELStatus s;
    // From a signature, goes back up to its child and continues after it among the key's children.
    if (it->depth == 2) {
        it->current = parentNode(it->current);
        it->depth = 1;
        it->pastEnd = 0;
        s = stepForward(it, 1);
    } else if (it->depth == 0) {
        s = descend(it);
        if (s != 0)
            return s;
    } else {
        s = stepForward(it, 1);
    }
    // The descend or step above may land on a child of the other type. Such children are passed
    // over until the type matches.
    while (s == 0 && qelKeyObjType(it->current) != want)
        s = stepForward(it, 1);
    if (s != 0) {
        climbToKey(it);
        return QELError_EndOfIteration;
    }
    return QELError_NoErr;
}

bool skippableSig(QELKeyObject *o)
{
    // qelKeyIterNext at signature level passes over certification revocations and anything that is
    // not a signature.
    return qelKeyObjType(o) != QELObjectType_Signature || qelKeyObjSigInfo(o)->type == octet(SigType::CertificationRevocation);
}

QELStatus nextSignature(QELKeyIter *it)
{
    if (it->current == nullptr) {
        QELStatus s = moveKeys(it, 1);
        if (s != 0)
            return s;
    }
    QELStatus s = QELError_NoErr;
    // From a key this descends twice, first to its first member child and then into that child's
    // signatures. Signatures are sought only at depth 2, and the walk never moves on to another
    // child or key.
    if (it->depth == 0 && (s = descend(it)) != 0)
        return s;
    if (it->depth == 1) {
        if ((s = descend(it)) != 0)
            return s;
    } else {
        s = stepForward(it, 1);
    }
    while (s == 0 && skippableSig(it->current))
        s = stepForward(it, 1);
    return s;
}

// The iterator's memory: its own record, or its set's room (the set is still
// held).
void giveBack(QELKeyIter *it, QELKeySet *set)
{
    // A room is given back by clearing its in-use word with release order, pairing with the
    // acquire reads in whereIs and the exchange in allocIter.
    if (it->inSetRoom) {
        if (set != nullptr) // always: the room is its set's
            set->iterRoomUsed.store(0, std::memory_order_release);
    } else {
        static_cast<void>(qelMemFreeRecord(it)); // ours, whether or not its context is still there
    }
}

// A set with room for an iterator in its record lends it to the first.
QELStatus allocIter(QELContext *context, QELKeySet *set, QELKeyIter **out)
{
    // The exchange claims the room atomically. Of two iterators made at once on the same set, only
    // one sees 0 and takes it; the other gets its own record.
    if (set != nullptr && set->hasIterRoom && set->iterRoomUsed.exchange(1, std::memory_order_acq_rel) == 0) {
        *out = new (reinterpret_cast<std::byte *>(set) + QELKeySetIterRoomOffset) QELKeyIter{};
        (*out)->inSetRoom = 1;
    } else {
        *out = static_cast<QELKeyIter *>(qelContextRecordAlloc(context, sizeof(QELKeyIter), QELMemFlag_Clear));
    }
    // The room cannot fail, so only the record allocation reaches this.
    if (*out == nullptr)
        return QELError_OutOfMemory;
    (*out)->magic = QELKeyIterMagic;
    (*out)->position = -1;
    (*out)->depth = -1;
    // Only an iterator in its own record is registered. If registration fails, its record is given
    // back before answering OutOfMemory.
    if (!(*out)->inSetRoom && !qelHandleAdd(QELHandleKind::KeyIter, *out)) {
        giveBack(*out, set);
        *out = nullptr;
        return QELError_OutOfMemory;
    }
    return QELError_NoErr;
}

// QELError_BadParams for a bad handle, QELError_NoKeyDB when the database
// has been closed, the failure of a list's re-sort. The database's record is
// held (by the iterator, or by the set it walks) and is asked directly.
QELStatus check(QELKeyIter *it)
{
    if (!validIter(it) || setOf(it) == nullptr)
        return QELError_BadParams;
    // A closed database is refused even though its record is still held.
    if (setOf(it)->db->closed)
        return QELError_NoKeyDB;
    // A list iterator also takes the list's check, which may re-sort the list or fail with that
    // re-sort's status.
    return it->overList ? qelKeyListCheck(it->list) : QELError_NoErr;
}

// The iterator holds the database's record itself only where nothing else
// does: a set other than the root holds it for as long as it lives, and the
// iterator holds the set.
bool needsOwnHold(const QELKeyIter *it) { return it->overList || it->set == it->set->db->rootSet; }

void holdDB(QELKeyIter *it)
{
    // The decision is stored so that qelKeyIterFree releases exactly the hold taken here.
    it->holdsDB = needsOwnHold(it);
    if (it->holdsDB)
        qelKeyDBHold(setOf(it)->db);
}

void linkToList(QELKeyIter *it)
{
    // Pushed at the front of the list's chain of iterators. prev keeps its cleared value from
    // allocation, since list iterators always get their own record.
    it->next = it->list->iters;
    if (it->list->iters)
        it->list->iters->prev = it;
    it->list->iters = it;
}

} // namespace

// Depth-first walk over every object: a key, then its children, then the children's signatures,
// never deeper than depth 2. Out may be null; qelKeyIterNext passes null.
QELStatus qelKeyIterNextObject(QELKeyIter *it, QELKeyObject **out)
{
    if (out) *out = nullptr;
    if (it->current == nullptr) {
        QELStatus s = moveKeys(it, 1);
        if (s == 0 && out) *out = it->current;
        return s;
    }
    // Descends unless past the end, on a signature, or already at depth 2.
    if (!it->pastEnd && qelKeyObjType(it->current) != QELObjectType_Signature && it->depth < 2 &&
        descend(it) == QELError_NoErr) {
        if (out) *out = it->current;
        return QELError_NoErr;
    }
    for (;;) {
        if (it->depth <= 0) {
            QELStatus s = moveKeys(it, 1);
            if (s == 0 && out) *out = it->current;
            return s;
        }
        if (stepForward(it, 1) == QELError_NoErr) {
            if (out) *out = it->current;
            return QELError_NoErr;
        }
        // A level ran out, so the walk climbs and continues after the parent. It does not descend
        // into the parent again.
        it->current = parentNode(it->current);
        --it->depth;
        it->pastEnd = 0;
    }
}

std::size_t qelKeyIterRecordSize() { return sizeof(QELKeyIter); }

QELContext *qelKeyIterContext(const QELKeyIter *it)
{
    if (!validIter(it))
        return nullptr;
    QELKeySet *set = setOf(it);
    return set ? set->db->context : nullptr;
}

// ---- public operations ----------------------------------------------------------------

QELStatus qelKeyIterNewOnList(QELKeyList *list, QELKeyIter **outIter)
{
    QEL_ENTER(outIter);
    if (outIter == nullptr || !qelKeyListIsValid(list) || list->set == nullptr)
        return QELError_BadParams;
    if (QELStatus s = qelKeyListCheck(list); s != QELError_NoErr)
        return s;
    QELKeyIter *it = nullptr;
    // No set is passed, so a list iterator never borrows a set's room.
    QELStatus s = allocIter(list->set->db->context, nullptr, &it);
    if (s != 0)
        return s;
    // overList must be set before holdDB, since needsOwnHold reads it.
    it->overList = 1;
    it->list = list;
    // Keeps the list alive for the iterator. qelKeyIterFree drops it with qelKeyListUnhold.
    ++list->holds;
    holdDB(it);
    linkToList(it);
    *outIter = it;
    return QELError_NoErr;
}

QELStatus qelKeyIterNewOnSet(QELKeySet *set, QELKeyIter **outIter)
{
    QEL_ENTER(outIter);
    if (outIter == nullptr)
        return QELError_BadParams;
    if (QELStatus s = qelKeySetCheck(set); s != QELError_NoErr)
        return s;
    QELKeyIter *it = nullptr;
    // A set with a free room lends it to this iterator.
    QELStatus s = allocIter(set->db->context, set, &it);
    if (s != 0)
        return s;
    it->set = set;
    qelKeySetHold(set);
    holdDB(it);
    *outIter = it;
    return QELError_NoErr;
}

QELStatus qelKeyIterNewOnDB(QELKeyDB *db, QELKeyIter **outIter)
{
    QEL_ENTER(outIter);
    if (outIter == nullptr || !qelKeyDBIsOpen(db))
        return QELError_BadParams;
    // An iterator over the root set always takes its own database hold, by needsOwnHold.
    return qelKeyIterNewOnSet(db->rootSet, outIter);
}

QELStatus qelKeyIterCopy(QELKeyIter *iter, QELKeyIter **outIter)
{
    QEL_ENTER(outIter);
    if (outIter == nullptr)
        return QELError_BadParams;
    if (QELStatus s = check(iter); s != QELError_NoErr)
        return s;
    QELKeyIter *it = nullptr;
    // The copy takes the same walk state. A copy of a set iterator may get that set's room if the
    // room is free.
    QELStatus s = allocIter(setOf(iter)->db->context, iter->overList ? nullptr : iter->set, &it);
    if (s != 0)
        return s;
    it->overList = iter->overList;
    it->list = iter->list;
    it->set = iter->set;
    it->position = iter->position;
    it->current = iter->current;
    it->depth = iter->depth;
    it->pastEnd = iter->pastEnd;
    if (it->overList) {
        ++it->list->holds;
        linkToList(it);
    } else {
        qelKeySetHold(it->set);
    }
    // Recomputed for the copy, not copied, so each iterator releases only what it took.
    holdDB(it);
    *outIter = it;
    return QELError_NoErr;
}

QELStatus qelKeyIterFree(QELKeyIter *iter)
{
    QEL_ENTER();
    // One in its own record is taken out of the registry in the same step
    // that checks it: of two frees of it, only one goes on.
    const Where where = whereIs(iter);
    const void *owner = nullptr;
    if (where == Where::Nowhere ||
        (where == Where::OwnRecord && !qelHandleTake(QELHandleKind::KeyIter, iter, &owner)))
        return QELError_BadParams;
    // Everything freeing needs is read before the memory goes, since it may be reused.
    QELKeyDB *held = iter->holdsDB && setOf(iter) != nullptr ? setOf(iter)->db : nullptr;
    QELKeySet *set = iter->overList ? nullptr : iter->set;
    // Unlinked from the list's chain before the list's hold is dropped.
    if (iter->overList && iter->list != nullptr) {
        if (iter->prev) iter->prev->next = iter->next;
        else iter->list->iters = iter->next;
        if (iter->next) iter->next->prev = iter->prev;
        qelKeyListUnhold(iter->list);
    }
    // A stale pointer into a set's room then fails whereIs's magic test.
    iter->magic = ~QELKeyIterMagic;
    // The iterator's memory goes before its set's reference: it may lie in
    // the set's record.
    giveBack(iter, set);
    if (set != nullptr)
        qelKeySetUnhold(set);
    if (held != nullptr)
        qelKeyDBUnhold(held); // may free a closed database's record
    return QELError_NoErr;
}

// A position is -1 or more: a status below that cannot be taken for one.
std::int32_t qelKeyIterIndex(QELKeyIter *iter)
{
    if (const QELStatus s = qelAPIGate(kGate, __LINE__); s != QELError_NoErr)
        return s;
    if (const QELStatus s = check(iter); s != QELError_NoErr)
        return s;
    return std::int32_t(iter->position);
}

QELStatus qelKeyIterMove(QELKeyIter *iter, std::int32_t count, QELKeyObject **outKey)
{
    QEL_ENTER(outKey);
    if (outKey == nullptr)
        return QELError_BadParams;
    if (QELStatus c = check(iter); c != QELError_NoErr)
        return c;
    QELStatus s = moveKeys(iter, count);
    // Any failure of the move, a missing list included, is reported as end of iteration with a
    // null output.
    if (s != 0)
        return end(outKey);
    *outKey = iter->current;
    return QELError_NoErr;
}

QELStatus qelKeyIterNext(QELKeyIter *iter, std::int32_t level, QELKeyObject **outObject)
{
    QEL_ENTER(outObject);
    if (outObject == nullptr || !knownLevel(level))
        return QELError_BadParams;
    if (QELStatus c = check(iter); c != QELError_NoErr)
        return c;
    QELStatus s;
    switch (level) {
    case QELKeyIterLevel_Key: s = moveKeys(iter, 1); break;
    case QELKeyIterLevel_SubKey: case QELKeyIterLevel_UserID: s = nextChild(iter, typeOfLevel(level)); break;
    case QELKeyIterLevel_Signature: s = nextSignature(iter); break;
    // Level -1: the next object of any kind in the full walk.
    default: s = qelKeyIterNextObject(iter, nullptr); break;
    }
    if (s != 0)
        return end(outObject);
    *outObject = iter->current;
    return QELError_NoErr;
}

QELStatus qelKeyIterPrev(QELKeyIter *iter, std::int32_t level, QELKeyObject **outObject)
{
    QEL_ENTER(outObject);
    // Level -1 has no backward walk.
    if (outObject == nullptr || !knownLevel(level) || level == -1)
        return QELError_BadParams;
    if (QELStatus c = check(iter); c != QELError_NoErr)
        return c;
    if (level == QELKeyIterLevel_Key) {
        if (moveKeys(iter, -1) != 0)
            return end(outObject);
        *outObject = iter->current;
        return QELError_NoErr;
    }
    int want = typeOfLevel(level);
    std::int8_t levelDepth = level == QELKeyIterLevel_Signature ? 2 : 1;
    // A child level can only be stepped back from at or below its own depth.
    if (iter->current == nullptr || iter->depth < levelDepth)
        return end(outObject);
    // Example: on a signature, asking for a user ID climbs to the signature's child. The loop then
    // steps back from there, so that child itself is never the answer.
    while (iter->depth > levelDepth) {
        iter->current = parentNode(iter->current);
        --iter->depth;
    }
    do {
        if (stepBackward(iter, 1) != 0)
            return end(outObject);
    } while (qelKeyObjType(iter->current) != want);
    *outObject = iter->current;
    return QELError_NoErr;
}

QELStatus qelKeyIterCurrent(QELKeyIter *iter, std::int32_t level, QELKeyObject **outObject)
{
    QEL_ENTER(outObject);
    if (outObject == nullptr || !knownLevel(level) || level == -1)
        return QELError_BadParams;
    if (QELStatus c = check(iter); c != QELError_NoErr)
        return c;
    QELKeyObject *o = iter->current;
    if (o == nullptr)
        return end(outObject);
    QELKeyObject *result = nullptr;
    if (level == QELKeyIterLevel_Key) {
        // At key level, a deeper position still names its key, through qelKeyObjTopKey. A key past
        // the end names nothing.
        result = iter->depth == 0 ? (iter->pastEnd ? nullptr : o) : qelKeyObjTopKey(o);
    } else if (level == QELKeyIterLevel_Signature) {
        result = iter->depth == 2 && !iter->pastEnd ? o : nullptr;
    } else {
        // At depth 2 the child level names the signature's parent. If that parent is of the other
        // type (a subkey when a user ID was asked), the type test below answers end.
        result = iter->depth == 1 ? (iter->pastEnd ? nullptr : o) : iter->depth == 2 ? parentNode(o) : nullptr;
    }
    if (result == nullptr || qelKeyObjType(result) != typeOfLevel(level))
        return end(outObject);
    *outObject = result;
    return QELError_NoErr;
}

// Only a key-level rewind resets the position and goes back to the unstarted state. The others
// only climb and leave the position as it was.
QELStatus qelKeyIterRewind(QELKeyIter *iter, std::int32_t level)
{
    QEL_ENTER();
    if (QELStatus c = check(iter); c != QELError_NoErr)
        return c;
    switch (level) {
    case QELKeyIterLevel_Key:
        iter->position = -1;
        iter->current = nullptr;
        iter->depth = -1;
        iter->pastEnd = 0;
        return QELError_NoErr;
    case QELKeyIterLevel_SubKey: case QELKeyIterLevel_UserID:
        if (iter->depth >= 1)
            climbToKey(iter);
        return QELError_NoErr;
    case QELKeyIterLevel_Signature:
        if (iter->depth == 2) {
            iter->current = parentNode(iter->current);
            iter->depth = 1;
            iter->pastEnd = 0;
        }
        return QELError_NoErr;
    default:
        return QELError_BadParams;
    }
}

// Every failure, including a key not found, answers -1. A set iterator walks forward from the
// start with moveKeys, so the cost is linear in the set's keys. A list is scanned by pointer.
std::int32_t qelKeyIterSeek(QELKeyIter *iter, QELKeyObject *key)
{
    if (qelAPIGate(kGate, __LINE__) != 0 || check(iter) != QELError_NoErr ||
        qelKeyObjCheckHandle(key) != QELError_NoErr || !qelKeyObjIsKey(key))
        return -1;
    iter->position = -1;
    iter->current = nullptr;
    iter->depth = -1;
    iter->pastEnd = 0;
    if (iter->overList) {
        for (std::uint32_t i = 0; i < iter->list->count; ++i)
            if (iter->list->keys[i] == key) {
                iter->position = i;
                iter->current = key;
                iter->depth = 0;
                return std::int32_t(i);
            }
        return -1;
    }
    while (moveKeys(iter, 1) == QELError_NoErr)
        if (iter->current == key)
            return std::int32_t(iter->position);
    // Not found: the iterator is left unstarted, as at the start of the search.
    iter->position = -1;
    iter->current = nullptr;
    iter->depth = -1;
    iter->pastEnd = 0;
    return -1;
}

QELStatus qelKeyFirstSubKey(QELKeyObject *key, QELKeyObject **outSubKey)
{
    QEL_ENTER(outSubKey);
    // Checks run in order: the handle's status, the output pointer, a null key (ItemNotFound),
    // then the key's validity.
    if (QELStatus handle = qelKeyObjCheckHandle(key); handle != QELError_NoErr)
        return handle;
    if (outSubKey == nullptr)
        return QELError_BadParams;
    if (key == nullptr)
        return QELError_ItemNotFound;
    if (!qelKeyObjIsValid(key))
        return QELError_BadParams;
    return qelKeyObjFirstSubKey(key, outSubKey);
}
