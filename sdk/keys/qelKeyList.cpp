// Key lists: a sorted array of the live member keys of a set, in one of ten
// orders, sorted again at the first use after the database changed.
#include "qelKeyListInternal.h"

#include "qelHandleRegistryInternal.h"

#include "qelContextInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyIterInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeySelfSigInternal.h"
#include "qelKeySetInternal.h"
#include "qelPacketHeaderInternal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char *kGate = "qelKeyList";

bool validOrder(std::int32_t order) { return order >= 1 && order <= 10; }

int lowerOf(unsigned char c) { return std::tolower(c); }
bool isAlnum(unsigned char c) { return std::isalnum(c) != 0; }

int compareNamesInternal(const char *a, const char *b)
{
    auto p = reinterpret_cast<const unsigned char *>(a);
    auto q = reinterpret_cast<const unsigned char *>(b);
    for (;;) {
        while (*p != 0 && lowerOf(*p) == lowerOf(*q)) {
            ++p;
            ++q;
        }
        if (*p != 0)
            while (*p != 0 && !isAlnum(*p))
                ++p;
        while (*q != 0 && !isAlnum(*q))
            ++q;
        if (*p == 0)
            return -lowerOf(*q);
        int d = lowerOf(*p) - lowerOf(*q);
        if (d != 0)
            return d;
        ++p;
        ++q;
    }
}

// The primary user ID of a key (the one its validity is read from), chosen
// as the key's properties choose it, whatever order its user IDs are in; its
// text in a 256-byte buffer (first 255 bytes).
QELKeyObject *primaryUserID(QELKeyObject *key) { return qelKeyObjPrimaryUserID(key, 0); }

void nameOf(QELKeyObject *key, char out[256])
{
    out[0] = 0;
    QELKeyObject *u = primaryUserID(key);
    if (u == nullptr)
        return;
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(u, &length);
    if (packet == nullptr)
        return;
    std::size_t h = qel::packet::qelPacketHeaderSize(packet, length);
    if (h > length)
        h = length;
    std::size_t n = length - h < 255 ? length - h : 255;
    std::memcpy(out, packet + h, n);
    out[n] = 0;
}

int cmpU(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int compareIDs(QELKeyObject *a, QELKeyObject *b, bool shortForm)
{
    QELKeyID x{}, y{};
    if (shortForm) {
        qelKeyObjGetShortKeyID(a, nullptr, &x);
        qelKeyObjGetShortKeyID(b, nullptr, &y);
    } else {
        qelKeyObjGetKeyID(a, nullptr, &x);
        qelKeyObjGetKeyID(b, nullptr, &y);
    }
    return qelKeyIDCompareInternal(x, y);
}

std::uint32_t encryptBits(QELKeyObject *key)
{
    QELKeyObject *sub = nullptr;
    if (qelKeyObjFirstSubKey(key, &sub) == QELError_NoErr)
        return qelKeyObjBits(sub);
    return qelKeyObjBits(key);
}

int forward(QELKeyObject *a, QELKeyObject *b, std::int32_t order)
{
    int r = 0;
    switch (order) {
    case 2: {
        char na[256], nb[256];
        nameOf(a, na);
        nameOf(b, nb);
        r = compareNamesInternal(na, nb);
        break;
    }
    case 3: return compareIDs(a, b, false);
    case 4: {
        QELKeyObject *ua = primaryUserID(a), *ub = primaryUserID(b);
        r = cmpU(ua ? qelKeyObjUserIDInfo(ua)->validity : 0, ub ? qelKeyObjUserIDInfo(ub)->validity : 0);
        break;
    }
    case 5: r = cmpU(qelKeyObjKeyInfo(a)->trust & 7, qelKeyObjKeyInfo(b)->trust & 7); break;
    case 6: r = cmpU(encryptBits(a), encryptBits(b)); break;
    case 7: r = cmpU(qelKeyObjBits(a), qelKeyObjBits(b)); break;
    case 8: r = cmpU(qelKeyObjCreation(a), qelKeyObjCreation(b)); break;
    case 9: {
        std::uint32_t ea = qelKeyObjExpiration(a), eb = qelKeyObjExpiration(b);
        if (ea == eb)
            return compareIDs(a, b, false);
        if (ea == 0) return 1;
        if (eb == 0) return -1;
        return ea < eb ? -1 : 1;
    }
    case 10: return compareIDs(a, b, true);
    default: return 0;
    }
    return r != 0 ? r : compareIDs(a, b, true);
}

thread_local std::int32_t gSortOrder = 1;
thread_local bool gSortReverse = false;

int sortCompare(const void *x, const void *y)
{
    auto a = *static_cast<QELKeyObject *const *>(x);
    auto b = *static_cast<QELKeyObject *const *>(y);
    int r = forward(a, b, gSortOrder);
    return gSortReverse ? -r : r;
}

// What the orders read (validity, trust and primary marks, expiry) is read
// under the verdict lock, with the trust up to date: another reader's
// check may write it meanwhile, or leave trust to propagate again.
QELStatus sortList(QELKeyList *list)
{
    if (list->order == 1 || list->count < 2)
        return QELError_NoErr;
    QELStandingRead standing;
    if (QELStatus s = standing.take(list->set->db); s != QELError_NoErr)
        return s;
    gSortOrder = list->order;
    gSortReverse = list->reverse != 0;
    // Each key's expiry as its self-signatures held state it, chosen once
    // before the sort reads it.
    if (list->order == 9)
        for (std::uint32_t i = 0; i < list->count; ++i)
            static_cast<void>(qelKeyPartExpiration(list->keys[i]));
    std::qsort(list->keys, list->count, sizeof(QELKeyObject *), sortCompare);
    return QELError_NoErr;
}

void fill(QELKeyList *list)
{
    std::uint32_t n = 0;
    for (QELKeyObject *k = qelKeySetNextKey(list->set, nullptr); k && n < list->count;
         k = qelKeySetNextKey(list->set, k))
        if (qelKeyObjType(k) == QELObjectType_Key && qelKeySetHas(k, list->set))
            list->keys[n++] = k;
    list->count = n;
}

// Sorted again by the set's members as they are now.
QELStatus resort(QELKeyList *list, std::uint64_t generation)
{
    std::uint32_t n = qelKeySetCountInternal(list->set);
    void *keys = list->keys;
    QELStatus s = qelContextMemRealloc(list->set->db->context, &keys, (n ? n : 1) * sizeof(QELKeyObject *), 0);
    if (s != 0)
        return s;
    list->keys = static_cast<QELKeyObject **>(keys);
    list->count = n;
    fill(list);
    if (QELStatus sorted = sortList(list); sorted != QELError_NoErr)
        return sorted; // sorted again at the next use
    list->generation = generation;
    return QELError_NoErr;
}

} // namespace

QELStatus qelKeyListCheck(QELKeyList *list)
{
    if (!qelKeyListIsValid(list) || list->set == nullptr)
        return QELError_BadParams;
    QELKeyDB *db = list->set->db;
    if (!qelKeyDBIsOpen(db))
        return QELError_NoKeyDB;
    // Sorted only by this list's thread, and never beside another reader's
    // propagation of the trust the orders read.
    if (QELStatus s = qelKeyDBTrustUpToDate(db); s != QELError_NoErr)
        return s;
    const std::uint64_t now = db->listGeneration.load(std::memory_order_acquire);
    return list->generation == now ? QELError_NoErr : resort(list, now);
}

// A set's chain of lists changes under the lock of the key databases:
// threads make and release lists of one set at once (each list itself is
// its own thread's).
void qelKeyListsOfSetStale(QELKeySet *set)
{
    const std::lock_guard lock(qelKeyDBLock());
    // A count the database never reaches.
    for (QELKeyList *l = set->lists; l; l = l->next)
        l->generation = UINT64_MAX;
}

void qelKeyListDetachAll(QELKeySet *set)
{
    const std::lock_guard lock(qelKeyDBLock());
    for (QELKeyList *l = set->lists; l; l = l->next)
        l->set = nullptr;
    set->lists = nullptr;
}

// Known to the handle registry before a byte of it is read: a released
// list answers QELError_BadParams instead of being a use after free.
bool qelKeyListIsValid(const void *list)
{
    return qelHandleLive(QELHandleKind::KeyList, list) &&
           *static_cast<const std::uint32_t *>(list) == QELKeyListMagic;
}

QELContext *qelKeyListContext(const QELKeyList *list)
{
    return qelKeyListIsValid(list) && list->set ? list->set->db->context : nullptr;
}

QELStatus qelKeyListNew(QELKeySet *set, std::int32_t order, std::uint8_t reverse, QELKeyList **outList)
{
    QEL_ENTER(outList);
    if (outList == nullptr || !validOrder(order))
        return QELError_BadParams;
    if (QELStatus s = qelKeySetCheck(set); s != QELError_NoErr)
        return s; // a set of a released database: QELError_NoKeyDB
    if (QELStatus s = qelKeyDBTrustUpToDate(set->db); s != QELError_NoErr)
        return s;
    QELContext *context = set->db->context;
    auto *list = static_cast<QELKeyList *>(qelContextMemAlloc(context, sizeof(QELKeyList), QELMemFlag_Clear));
    if (list == nullptr)
        return QELError_OutOfMemory;
    list->count = qelKeySetCountInternal(set);
    list->keys = static_cast<QELKeyObject **>(
        qelContextMemAlloc(context, (list->count ? list->count : 1) * sizeof(QELKeyObject *), 0));
    if (list->keys == nullptr || !qelHandleAdd(QELHandleKind::KeyList, list)) {
        if (list->keys != nullptr)
            static_cast<void>(qelContextMemFree(context, list->keys)); // ours
        static_cast<void>(qelContextMemFree(context, list)); // ours
        return QELError_OutOfMemory;
    }
    list->magic = QELKeyListMagic;
    list->refCount = 1;
    list->holds = 0;
    list->set = set;
    list->order = order;
    list->reverse = reverse != 0;
    {
        const std::lock_guard lock(qelKeyDBLock());
        list->next = set->lists;
        if (set->lists)
            set->lists->prev = list;
        set->lists = list;
        qelKeySetHold(set);
        qelKeyDBHold(set->db);
    }
    list->generation = set->db->listGeneration.load(std::memory_order_acquire);
    fill(list);
    if (QELStatus sorted = sortList(list); sorted != QELError_NoErr) {
        static_cast<void>(qelKeyListRelease(list)); // ours, seen by nobody
        return sorted;
    }
    *outList = list;
    return QELError_NoErr;
}

QELStatus qelKeyListAddRef(QELKeyList *list)
{
    QEL_ENTER();
    if (!qelKeyListIsValid(list))
        return QELError_BadParams;
    ++list->refCount;
    return QELError_NoErr;
}

namespace {

void destroyList(QELKeyList *list)
{
    list->magic = ~QELKeyListMagic;
    static_cast<void>(qelHandleRemove(QELHandleKind::KeyList, list));
    // The lock keeps the set's chain whole beside other threads' lists and
    // beside the release of the set (which detaches its lists), and keeps
    // the set itself until the list has let it go.
    const std::lock_guard lock(qelKeyDBLock());
    QELKeySet *set = list->set;
    QELContext *context = set ? set->db->context : nullptr;
    if (set != nullptr) {
        if (list->prev) list->prev->next = list->next;
        else set->lists = list->next;
        if (list->next) list->next->prev = list->prev;
    }
    for (QELKeyIter *it = list->iters; it; it = it->next)
        it->list = nullptr;
    if (context != nullptr) {
        QELKeyDB *db = set->db;
        static_cast<void>(qelContextMemFree(context, list->keys)); // ours
        qelKeySetUnhold(set);
        static_cast<void>(qelContextMemFree(context, list)); // ours
        qelKeyDBUnhold(db); // may free a closed database's record
    } else {
        // The set went with its database; the blocks are guarded ones.
        static_cast<void>(qelMemFree(list->keys));
        static_cast<void>(qelMemFree(list));
    }
}

bool unused(const QELKeyList *list) { return list->refCount <= 0 && list->holds <= 0; }

} // namespace

void qelKeyListUnhold(QELKeyList *list)
{
    if (list->holds > 0)
        --list->holds;
    if (unused(list))
        destroyList(list);
}

QELStatus qelKeyListRelease(QELKeyList *list)
{
    QEL_ENTER();
    // Only the caller's own references are given up: one more release
    // leaves the iterators' holds alone.
    if (!qelKeyListIsValid(list) || list->refCount <= 0)
        return QELError_BadParams;
    --list->refCount;
    if (unused(list))
        destroyList(list);
    return QELError_NoErr;
}

std::int32_t qelKeyListCompareKeys(QELKeyObject *a, QELKeyObject *b, std::int32_t order)
{
    // Both handles are checked before either is read.
    if (qelAPIGate(kGate, __LINE__) != 0 || qelKeyObjCheckHandle(a) != QELError_NoErr ||
        qelKeyObjCheckHandle(b) != QELError_NoErr || !qelKeyObjIsKey(a) || !qelKeyObjIsKey(b) || !validOrder(order))
        return 0;
    // The orders read validity, trust and primary marks, which a reader
    // propagating stale trust writes: the propagation comes first (one that
    // cannot run leaves nothing to compare).
    QELStandingRead standing;
    if (standing.take(a) != QELError_NoErr || standing.take(b) != QELError_NoErr)
        return 0;
    return forward(a, b, order);
}

std::int32_t qelKeyListCompareNames(const char *a, const char *b)
{
    if (qelAPIGate(kGate, __LINE__) != 0 || a == nullptr || b == nullptr)
        return 0;
    return compareNamesInternal(a, b);
}
