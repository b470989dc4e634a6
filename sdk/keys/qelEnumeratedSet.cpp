// Enumerated key sets: explicit members in groups per key, with a key index
// sorted by key ID so that a key's membership is a binary search.
#include "qelEnumeratedSetInternal.h"

#include "qelContextInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySetInternal.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// One slot of the flat layout. A key's slot counts the subgroup slots that follow it, a subgroup's
// slot counts the grandchild slots that follow it, and a grandchild has count 0. A count of -1
// means the object together with what lies below it, and no slots follow. Example: key K with
// child S1 whole and child S2 holding G1 and G2 is laid out as [K,2][S1,-1][S2,2][G1,0][G2,0].
struct Entry {
    QELKeyObject *object;
    std::int32_t count; // -1: whole
};

// The set's private block; it, entries and keyIndex are three context allocations, all freed by
// freeData. findKeyEntry's binary search needs keyIndex sorted by key ID.
struct EnumData {
    Entry *entries;
    std::uint32_t *keyIndex; // entry positions of the key entries, in key-ID order
    std::uint32_t keyCount;
    std::uint32_t entryCount;
};

// A decoded group of one key.
struct Sub {
    // whole means the child and the objects directly below it belong; grand is then left empty and
    // is read only when whole is false.
    QELKeyObject *child;
    bool whole;
    std::vector<QELKeyObject *> grand;
};
struct Group {
    // When whole is set, encode and mergeGroups ignore subs.
    QELKeyObject *key;
    bool whole;
    std::vector<Sub> subs;
};

// The status of qelKeyObjGetKeyID is not looked at; every ordering and search in this file goes by
// these IDs.
QELKeyID idOf(QELKeyObject *key)
{
    QELKeyID id{};
    qelKeyObjGetKeyID(key, nullptr, &id);
    return id;
}

bool idLess(QELKeyObject *a, QELKeyObject *b)
{
    return qelKeyIDCompareInternal(idOf(a), idOf(b)) < 0;
}

EnumData *dataOf(const QELKeySet *set) { return static_cast<EnumData *>(set->priv); }

// The key entry of a key, or null.
const Entry *findKeyEntry(const EnumData *d, QELKeyObject *key, std::uint32_t *outPos)
{
    QELKeyID id = idOf(key);
    std::uint32_t lo = 0, hi = d->keyCount;
    // Binary search over keyIndex. Several keys can share one ID, so a match on the ID only places
    // the search among them, and the object itself is then matched by pointer.
    while (lo < hi) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        int c = qelKeyIDCompareInternal(idOf(d->entries[d->keyIndex[mid]].object), id);
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            hi = mid;
        } else {
            // Equal IDs lie side by side: look both ways.
            for (std::uint32_t i = mid + 1; i-- > 0;) {
                // i counts down from mid to 0; the test i-- > 0 keeps the unsigned index from
                // wrapping below zero. The second loop goes on upward from mid + 1.
                if (qelKeyIDCompareInternal(idOf(d->entries[d->keyIndex[i]].object), id) != 0)
                    break;
                if (d->entries[d->keyIndex[i]].object == key) {
                    *outPos = d->keyIndex[i];
                    return &d->entries[*outPos];
                }
            }
            for (std::uint32_t i = mid + 1; i < d->keyCount; ++i) {
                if (qelKeyIDCompareInternal(idOf(d->entries[d->keyIndex[i]].object), id) != 0)
                    break;
                if (d->entries[d->keyIndex[i]].object == key) {
                    *outPos = d->keyIndex[i];
                    return &d->entries[*outPos];
                }
            }
            // The ID is present, but not for this object.
            return nullptr;
        }
    }
    return nullptr;
}

bool enumIsMember(QELKeySet *set, QELKeyObject *o)
{
    const EnumData *d = dataOf(set);
    // Objects of another database are never members, whatever their ID.
    if (d == nullptr || qelKeyObjKeyDB(o) != set->db)
        return false;
    QELKeyObject *key = qelKeyObjTopKey(o);
    if (key == nullptr)
        return false;
    std::uint32_t pos = 0;
    const Entry *ke = findKeyEntry(d, key, &pos);
    if (ke == nullptr)
        return false;
    // A key is a member whenever it has a slot, even when only some of its subgroups are listed.
    if (o == key || ke->count < 0)
        return true;
    // Walks the key's subgroups in their flat order, with i kept on the next unread slot; the i <
    // entryCount tests bound the walk to the array.
    std::uint32_t i = pos + 1;
    for (std::int32_t g = 0; g < ke->count && i < d->entryCount; ++g) {
        const Entry &sub = d->entries[i++];
        if (sub.object == o)
            return true;
        // A whole subgroup has no slots after it, so i is not advanced. It covers its own object,
        // checked above, and the objects whose parent it is.
        if (sub.count < 0) {
            if (sub.object == o->parent)
                return true;
            continue;
        }
        // A listed subgroup is followed by exactly count grandchild slots, each compared by
        // pointer.
        for (std::int32_t k = 0; k < sub.count && i < d->entryCount; ++k, ++i)
            if (d->entries[i].object == o)
                return true;
    }
    return false;
}

// A set with no data block, or one that lists no key, is empty.
bool enumIsEmpty(QELKeySet *set) { return dataOf(set) == nullptr || dataOf(set)->keyCount == 0; }

void freeData(QELContext *context, EnumData *d)
{
    if (d == nullptr)
        return;
    // entries and keyIndex are null when encode failed to allocate them, because the block was
    // cleared when it was allocated.
    if (d->entries) static_cast<void>(qelContextMemFree(context, d->entries)); // ours
    if (d->keyIndex) static_cast<void>(qelContextMemFree(context, d->keyIndex)); // ours
    static_cast<void>(qelContextMemFree(context, d)); // ours
}

// The bool argument is not used; priv is cleared so the set no longer reaches the freed block.
void enumDestroy(QELKeySet *set, bool)
{
    freeData(set->db->context, dataOf(set));
    set->priv = nullptr;
}

// Expands the flat layout back into groups. Keys are visited through keyIndex, so the groups come
// out in key-ID order; whole groups and whole subgroups read no following slots.
std::vector<Group> decode(const EnumData *d)
{
    std::vector<Group> groups;
    if (d == nullptr)
        return groups;
    for (std::uint32_t k = 0; k < d->keyCount; ++k) {
        std::uint32_t i = d->keyIndex[k];
        const Entry &ke = d->entries[i++];
        Group g{ke.object, ke.count < 0, {}};
        for (std::int32_t s = 0; !g.whole && s < ke.count && i < d->entryCount; ++s) {
            const Entry &se = d->entries[i++];
            Sub sub{se.object, se.count < 0, {}};
            for (std::int32_t m = 0; !sub.whole && m < se.count && i < d->entryCount; ++m)
                sub.grand.push_back(d->entries[i++].object);
            g.subs.push_back(std::move(sub));
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

QELStatus unite(QELKeySet *a, QELKeySet *b, QELKeySet **out);
// Every set made by encode gets this table, and qelKeySetIsEnumerated recognises such a set by its
// isMember pointer.
constexpr QELKeySetOps kEnumOps = {enumIsMember, enumIsEmpty, unite, enumDestroy, nullptr};

// Makes a set from groups already in key-ID order.
QELStatus encode(QELKeyDB *db, const std::vector<Group> &groups, QELKeySet **outSet)
{
    *outSet = nullptr;
    // Counts the slots first: one per key and, for a partly listed key, one per subgroup plus its
    // grandchildren unless the subgroup is whole. Example: K with S1 whole and S2 holding G1 and
    // G2 needs 1 + 1 + (1 + 2) = 5.
    std::size_t entries = 0;
    for (const Group &g : groups) {
        ++entries;
        if (!g.whole)
            for (const Sub &s : g.subs)
                entries += 1 + (s.whole ? 0 : s.grand.size());
    }
    QELContext *context = db->context;
    // The block is cleared so that freeData sees null arrays and zero counts if a later step
    // fails.
    auto *d = static_cast<EnumData *>(qelContextMemAlloc(context, sizeof(EnumData), QELMemFlag_Clear));
    if (d == nullptr)
        return QELError_OutOfMemory;
    // At least one element is always requested, so an empty set still gets real blocks and a null
    // result can only mean failure.
    d->entries = static_cast<Entry *>(qelContextMemAlloc(context, (entries ? entries : 1) * sizeof(Entry), 0));
    d->keyIndex = static_cast<std::uint32_t *>(
        qelContextMemAlloc(context, (groups.empty() ? 1 : groups.size()) * sizeof(std::uint32_t), 0));
    QELKeySet *set = nullptr;
    // Any failure here, including one from qelKeySetNewInternal, frees what was made and reports
    // QELError_OutOfMemory.
    if (d->entries == nullptr || d->keyIndex == nullptr || qelKeySetNewInternal(db, &set) != 0) {
        freeData(context, d);
        return QELError_OutOfMemory;
    }
    std::uint32_t n = 0;
    for (const Group &g : groups) {
        // keyIndex records the groups in the order given, so the caller's key-ID order becomes the
        // order of the search.
        d->keyIndex[d->keyCount++] = n;
        d->entries[n++] = {g.key, g.whole ? -1 : std::int32_t(g.subs.size())};
        if (g.whole)
            continue;
        for (const Sub &s : g.subs) {
            d->entries[n++] = {s.child, s.whole ? -1 : std::int32_t(s.grand.size())};
            if (!s.whole)
                for (QELKeyObject *o : s.grand)
                    d->entries[n++] = {o, 0};
        }
    }
    // n ends equal to the count computed above, because both passes walk the groups the same way.
    d->entryCount = n;
    set->priv = d;
    set->ops = kEnumOps;
    *outSet = set;
    return QELError_NoErr;
}

// A whole group on either side absorbs the other. Otherwise a's subgroups keep their order, and
// each is widened by b's subgroup for the same child: whole wins, or else b's grandchildren not
// yet present are appended. b's subgroups for children a lacks follow. Example: a {S1:[G1]} and b
// {S1:[G2], S2 whole} give {S1:[G1,G2], S2 whole}.
Group mergeGroups(const Group &a, const Group &b)
{
    if (a.whole)
        return a;
    if (b.whole)
        return b;
    Group out{a.key, false, {}};
    for (const Sub &sa : a.subs) {
        Sub merged = sa;
        for (const Sub &sb : b.subs) {
            if (sb.child != sa.child)
                continue;
            if (sb.whole) {
                merged.whole = true;
                merged.grand.clear();
            } else if (!merged.whole) {
                for (QELKeyObject *o : sb.grand)
                    if (std::find(merged.grand.begin(), merged.grand.end(), o) == merged.grand.end())
                        merged.grand.push_back(o);
            }
        }
        out.subs.push_back(std::move(merged));
    }
    for (const Sub &sb : b.subs) {
        bool present = false;
        for (const Sub &sa : a.subs)
            present = present || sa.child == sb.child;
        if (!present)
            out.subs.push_back(sb);
    }
    return out;
}

// Merges the two ID-ordered group lists the way a merge sort does, pairing groups only when both
// sides hold the same key pointer. The result belongs to a's database, and any exception from the
// vectors becomes QELError_OutOfMemory.
QELStatus unite(QELKeySet *a, QELKeySet *b, QELKeySet **out)
{
    *out = nullptr;
    try {
        std::vector<Group> ga = decode(dataOf(a)), gb = decode(dataOf(b)), result;
        std::size_t i = 0, j = 0;
        while (i < ga.size() || j < gb.size()) {
            if (i == ga.size()) {
                result.push_back(gb[j++]);
            } else if (j == gb.size()) {
                result.push_back(ga[i++]);
            } else if (ga[i].key == gb[j].key) {
                result.push_back(mergeGroups(ga[i++], gb[j++]));
            } else if (!idLess(gb[j].key, ga[i].key)) {
                result.push_back(ga[i++]);
            } else {
                result.push_back(gb[j++]);
            }
        }
        return encode(a->db, result, out);
    } catch (...) {
        return QELError_OutOfMemory;
    }
}

} // namespace

bool qelKeySetIsEnumerated(const QELKeySet *set) { return set->ops.isMember == enumIsMember; }

// Lists every key that has a slot, in key-ID order, whether it is whole or partly listed. For a
// set of another kind it returns false and leaves out empty.
bool qelEnumeratedSetKeys(const QELKeySet *set, std::vector<QELKeyObject *> &out)
{
    out.clear();
    if (!qelKeySetIsEnumerated(set))
        return false;
    const EnumData *d = dataOf(set);
    for (std::uint32_t k = 0; d != nullptr && k < d->keyCount; ++k)
        out.push_back(d->entries[d->keyIndex[k]].object);
    return true;
}

// Every key is taken whole. Each key is checked to be a key object before anything is built, so a
// bad one gives QELError_BadParams and no set; a key given twice gets two groups.
QELStatus qelEnumeratedSetFromKeys(QELKeyDB *db, QELKeyObject *const *keys, std::uint32_t count,
                                   QELKeySet **outSet)
{
    if (outSet == nullptr)
        return QELError_BadParams;
    *outSet = nullptr;
    if (!qelKeyDBIsValid(db) || (keys == nullptr && count != 0))
        return QELError_BadParams;
    try {
        std::vector<Group> groups;
        groups.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!qelKeyObjIsValid(keys[i]) || qelKeyObjType(keys[i]) != QELObjectType_Key)
                return QELError_BadParams;
            groups.push_back({keys[i], true, {}});
        }
        // Any input order: the index must be in key-ID order.
        std::stable_sort(groups.begin(), groups.end(),
                         [](const Group &x, const Group &y) { return idLess(x.key, y.key); });
        return encode(db, groups, outSet);
    } catch (...) {
        return QELError_OutOfMemory;
    }
}

// Builds the smallest set holding o: a key as a whole group, a direct child of the key as a whole
// subgroup, and anything lower as its parent's subgroup listing o alone. outSet must not be null,
// because it is written before any check.
QELStatus qelEnumeratedSetFromSingle(QELKeyObject *o, QELKeySet **outSet)
{
    *outSet = nullptr;
    QELKeyObject *key = qelKeyObjTopKey(o);
    if (key == nullptr)
        return QELError_BadParams;
    try {
        Group g{key, o == key, {}};
        if (o != key) {
            auto *parent = static_cast<QELKeyObject *>(o->parent);
            if (parent == key)
                g.subs.push_back({o, true, {}});
            else
                g.subs.push_back({parent, false, {o}});
        }
        return encode(qelKeyObjKeyDB(o), {g}, outSet);
    } catch (...) {
        return QELError_OutOfMemory;
    }
}

// The empty set has keyCount 0, so enumIsEmpty answers true and every membership test finds no
// key.
QELStatus qelEnumeratedSetNewEmpty(QELKeyDB *db, QELKeySet **outSet)
{
    QEL_ENTER(outSet);
    if (outSet == nullptr || !qelKeyDBIsOpen(db))
        return QELError_BadParams;
    try {
        return encode(db, {}, outSet);
    } catch (...) {
        return QELError_OutOfMemory;
    }
}

// Beyond the object's own set, a signature on a user ID adds every live subkey of its key, and a
// subkey or anything below one adds every live user ID. A key, a user ID, or something placed
// directly on the key adds nothing.
QELStatus qelEnumeratedSetFromObject(QELKeyObject *object, QELKeySet **outSet)
{
    QEL_ENTER(outSet);
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    if (outSet == nullptr || !qelKeyObjIsValid(object) || qelKeyObjKeyDB(object) == nullptr)
        return QELError_BadParams;
    QELKeySet *result = nullptr;
    QELStatus s = qelEnumeratedSetFromSingle(object, &result);
    if (s != 0)
        return s;
    // Walk up to where the set's companions are decided.
    QELKeyObject *at = object;
    // Stops at the key, at a subkey, or at a user ID above the object. The object's own type does
    // not stop the walk, so a user ID walks on up to its key.
    for (;;) {
        int t = qelKeyObjType(at);
        if (t == QELObjectType_Key || t == QELObjectType_SubKey)
            break;
        if (t == QELObjectType_UserID && at != object)
            break;
        at = static_cast<QELKeyObject *>(at->parent);
    }
    int endType = qelKeyObjType(at);
    if (endType == QELObjectType_UserID || endType == QELObjectType_SubKey) {
        int want = endType == QELObjectType_UserID ? QELObjectType_SubKey : QELObjectType_UserID;
        QELKeyObject *key = qelKeyObjTopKey(at);
        // Each companion is made as a one-object set, passed with result to qelKeySetAddSet, and
        // then released. The loop stops at the first failure, and result is then released as well.
        for (QELKeyObject *c = key->firstChild; c && s == 0; c = c->next) {
            if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != want)
                continue;
            QELKeySet *one = nullptr;
            s = qelEnumeratedSetFromSingle(c, &one);
            if (s == 0) {
                s = qelKeySetAddSet(one, result);
                qelKeySetReleaseInternal(one, false);
            }
        }
    }
    if (s != 0) {
        qelKeySetReleaseInternal(result, false);
        return s;
    }
    *outSet = result;
    return QELError_NoErr;
}

namespace {

// A key's group being gathered: its subgroups found by their child, the
// grandchildren of each once, and which companions the objects ask for.
struct GroupBuilder {
    Group group;
    // subAt maps a child to the position of its subgroup. grandSeen runs parallel to group.subs
    // and keeps each subgroup's grandchildren once.
    std::unordered_map<QELKeyObject *, std::size_t> subAt;
    std::vector<std::unordered_set<QELKeyObject *>> grandSeen;
    bool wantSubKeys = false, wantUserIDs = false;

    // Finds the child's subgroup or appends it. Asking for it whole upgrades it and drops its
    // grandchildren; asking for it not whole never downgrades it.
    Sub &sub(QELKeyObject *child, bool whole)
    {
        const auto [at, added] = subAt.try_emplace(child, group.subs.size());
        if (added) {
            group.subs.push_back({child, whole, {}});
            grandSeen.emplace_back();
        }
        Sub &s = group.subs[at->second];
        if (whole && !s.whole) {
            s.whole = true;
            s.grand.clear();
        }
        return s;
    }
    void grand(QELKeyObject *parent, QELKeyObject *object)
    {
        Sub &s = sub(parent, false);
        // A grandchild is listed only while its parent's subgroup is not whole; the seen-set keeps
        // repeats out without scanning grand.
        if (!s.whole && grandSeen[subAt[parent]].insert(object).second)
            s.grand.push_back(object);
    }
};

} // namespace

// Gathers each object into its top key's group, with groups in first-seen order, then adds the
// companions and sorts by key ID. An object that is not valid or not in db gives
// QELError_BadParams and no set.
QELStatus qelEnumeratedSetFromObjects(QELKeyDB *db, std::span<QELKeyObject *const> objects, QELKeySet **outSet)
{
    if (outSet == nullptr)
        return QELError_BadParams;
    *outSet = nullptr;
    if (!qelKeyDBIsOpen(db))
        return QELError_BadParams;
    try {
        std::unordered_map<QELKeyObject *, std::size_t> groupAt;
        std::vector<GroupBuilder> builders;
        for (QELKeyObject *o : objects) {
            QELKeyObject *key = qelKeyObjIsValid(o) && qelKeyObjKeyDB(o) == db ? qelKeyObjTopKey(o) : nullptr;
            if (key == nullptr)
                return QELError_BadParams;
            const auto [at, added] = groupAt.try_emplace(key, builders.size());
            if (added)
                builders.push_back({Group{key, false, {}}, {}, {}});
            GroupBuilder &b = builders[at->second];
            // The key itself makes its group whole, and encode then leaves out the subgroups
            // gathered for it.
            if (o == key) {
                b.group.whole = true;
                continue;
            }
            auto *parent = static_cast<QELKeyObject *>(o->parent);
            if (parent == key)
                b.sub(o, true);
            else
                b.grand(parent, o);
            // The companions qelEnumeratedSetFromObject adds: a subkey (or a
            // signature on one) brings the user IDs, a signature on a user
            // ID the subkeys.
            const int type = qelKeyObjType(o);
            // above is the type of the object's parent, or Key for a direct child of the key, so a
            // user ID given by itself asks for neither companion.
            const int above = parent != key ? qelKeyObjType(parent) : QELObjectType_Key;
            if (type == QELObjectType_SubKey || above == QELObjectType_SubKey)
                b.wantUserIDs = true;
            else if (above == QELObjectType_UserID)
                b.wantSubKeys = true;
        }
        std::vector<Group> groups;
        groups.reserve(builders.size());
        for (GroupBuilder &b : builders) {
            // A whole group already covers every child, so companions are added only to partial
            // groups, as whole subgroups for each live child of a wanted type.
            if (!b.group.whole && (b.wantSubKeys || b.wantUserIDs))
                for (QELKeyObject *c = b.group.key->firstChild; c != nullptr; c = c->next) {
                    const int type = qelKeyObjIsLive(c) ? qelKeyObjType(c) : -1;
                    if ((b.wantSubKeys && type == QELObjectType_SubKey) ||
                        (b.wantUserIDs && type == QELObjectType_UserID))
                        b.sub(c, true);
                }
            groups.push_back(std::move(b.group));
        }
        // Keys of equal IDs stay in the order they came, as uniting one at a
        // time leaves them.
        std::stable_sort(groups.begin(), groups.end(), [](const Group &x, const Group &y) { return idLess(x.key, y.key); });
        return encode(db, groups, outSet);
    } catch (...) {
        return QELError_OutOfMemory;
    }
}
