// The dispatchers of the key-side operations. Each names the database and
// objects of its call by handle: in process the objects themselves, through
// the service the service's references, which a mirrored database keeps in
// its nodes. Through the service the reply is brought back into the mirror:
// a key tree installed, objects whose information changed fetched again on
// their next use, new objects found by their references.
#include "qelRPCDispatchInternal.h"

#include "qelAVLTreeInternal.h"
#include "qelContextInternal.h"
#include "qelEnumeratedSet.h"
#include "qelEnumeratedSetInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyGenInternal.h"
#include "qelKeyIter.h"
#include "qelKeyIterInternal.h"
#include "qelKeyManInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelMemoryInternal.h"
#include "qelOptionList.h"
#include "qelOptionListInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelRPCCallsInternal.h"
#include "qelRPCClientInternal.h"
#include "qelWipe.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The reply items of one call, released on every path.
template <std::size_t N> struct Reply {
    std::array<QELRPCItem, N> items{};
    ~Reply() { qelRPCItemsRelease(items); }
    QELRPCItem &operator[](std::size_t i) { return items[i]; }
};

// True only for a valid database that is also marked remote, that is, a mirror of a database the
// service holds. A null or invalid database counts as held in this process, so every helper below
// treats it that way.
bool remoteDB(const QELKeyDB *db) { return qelKeyDBIsValid(db) && qelKeyDBIsRemote(db); }

// Gives the database an object belongs to, or null for an invalid or null object. Callers then
// treat that object as not mirrored, and editCall refuses it outright.
QELKeyDB *dbOfObject(const QELKeyObject *o) { return qelKeyObjIsValid(o) ? qelKeyObjKeyDB(o) : nullptr; }

// The handle of a database: the service's reference of a mirror.
u64 handleOf(QELKeyDB *db)
{
    // A null database is named by 0, the same value that objectIn reads back as no object.
    if (db == nullptr)
        return 0;
    // A mirror is named by the reference stored when it was built (qelKeyDBNewInMemoryDispatch,
    // openedDB). A database of this process is named by its own handle.
    return remoteDB(db) ? db->serviceRef : qelRPCHandleOf(db);
}

// The handle of an object: a mirrored node's service reference (held in its
// info field until the block is fetched, then in the block's first word).
u64 handleOf(QELKeyObject *o)
{
    if (o == nullptr)
        return 0;
    // Objects of a database held here, and objects with no valid database, are named by their own
    // in-process handle.
    if (!remoteDB(dbOfObject(o)))
        return qelRPCHandleOf(o);
    if (o->flags & QELKeyObjFlag_NotLoaded)
        return qelRPCHandleOf(o->info);
    // The reference is read with memcpy because the block's first word need not be aligned for a
    // u64. qelKeyObjFetchInfoDispatch writes the reference back into that word after it fills the
    // block, which keeps this read valid once the node is loaded.
    u64 ref;
    std::memcpy(&ref, o->info, sizeof ref);
    return ref;
}

// Returns null for an invalid object, so qelRPCInvoke then receives a null context, the same value
// qelTokenSetConfigStringDispatch passes.
QELContext *contextOf(QELKeyObject *o) { return qelKeyObjIsValid(o) ? qelKeyObjContext(o) : nullptr; }
QELContext *contextOf(QELKeyDB *db) { return qelKeyDBContext(db); }

// The object of the database that a returned handle names.
QELKeyObject *objectIn(QELKeyDB *db, u64 handle)
{
    // A handle of 0 is never looked up. A reply slot left at 0 therefore yields null in both the
    // in-process case and the mirrored case.
    if (handle == 0)
        return nullptr;
    // In process, the handle converts straight back to the object it was made from.
    if (!remoteDB(db))
        return qelRPCObjectOf<QELKeyObject>(handle);
    void *found = nullptr;
    // A mirror maps service references to its nodes in objectIDMap, keyed by the handle's bits
    // read as a signed 64-bit value. A reference the mirror does not hold yields null rather than
    // an error, and callers decide what that means.
    if (qelAVLFind(db->objectIDMap, std::int64_t(handle), &found) != QELError_NoErr)
        return nullptr;
    return static_cast<QELKeyObject *>(found);
}

// A call on the objects of a database. A mirrored database names its
// objects by the service's references, which mean nothing in this process:
// without the service connection its calls are refused.
QELStatus invokeOn(QELKeyDB *db, std::uint32_t call, std::span<const QELRPCItem> in, std::span<QELRPCItem> out)
{
    if (remoteDB(db) && qelRPCEnabled() == 0)
        return QELError_NotInitialized;
    return qelRPCInvoke(contextOf(db), call, in, out);
}

// Follows the same rule as the database overload, using the object's own database and context. An
// invalid object has no database and so is never refused at this point; qelRPCInvoke gets a null
// context for it.
QELStatus invokeOn(QELKeyObject *object, std::uint32_t call, std::span<const QELRPCItem> in,
                   std::span<QELRPCItem> out)
{
    if (remoteDB(dbOfObject(object)) && qelRPCEnabled() == 0)
        return QELError_NotInitialized;
    return qelRPCInvoke(contextOf(object), call, in, out);
}

// A key tree of the reply into the mirror (a database held here already
// holds what the tree names). A tree whose first entry is not a key goes
// under that entry's parent: the mirror's when it knows the entry, else
// `parent` (the key of a new subkey).
QELStatus install(QELKeyDB *db, const QELRPCItem &tree, u32 count, bool refetch, QELKeyObject *parent = nullptr)
{
    // For a database of this process nothing is installed, because the call already changed the
    // objects in place.
    if (!remoteDB(db))
        return QELError_NoErr;
    // The tree is a run of 64-bit words. Copying it into a vector aligns the words, and trailing
    // bytes short of a full word are dropped: a 44-byte item gives 5 words and ignores the last 4
    // bytes.
    std::vector<u64> words(std::size_t(tree.length / 8));
    if (!words.empty())
        std::memcpy(words.data(), tree.block, words.size() * 8);
    // The parent is looked up only for a single-entry tree of at least two words. With several
    // entries, or a one-word tree, `parent` is used exactly as the caller gave it.
    if (words.size() >= 2 && count == 1) {
        if (QELKeyObject *known = objectIn(db, words[0])) {
            // When the mirror already knows the first entry, that entry's current parent replaces
            // `parent`. An invalid parent becomes null, which merges the tree at the top level.
            auto *above = static_cast<QELKeyObject *>(qelKeyObjParent(known));
            parent = qelKeyObjIsValid(above) ? above : nullptr;
        }
    }
    // The refetch flag comes from the caller. editCall and qelKeyDBFetchAllKeysDispatch pass true,
    // while the generation, copy and change-taking paths pass false.
    return qelKeyDBMergeKeyTree(db, parent, words.data(), words.size(), count, false, refetch);
}

// Objects whose information changed are fetched again on their next use,
// with what they hold: the service names a key for what changed under it
// too (the validity of its user IDs, the state of their signatures).
void refetch(QELKeyDB *db, const QELRPCItem &ids)
{
    // A database of this process already holds current information, so nothing is marked.
    if (!remoteDB(db))
        return;
    // Only whole 8-byte handles are read. A 20-byte item yields two handles, at offsets 0 and 8,
    // and its last 4 bytes are ignored. Handles the mirror does not know are skipped without
    // error.
    for (std::size_t i = 0; i + 8 <= ids.length; i += 8) {
        u64 handle;
        std::memcpy(&handle, static_cast<const u8 *>(ids.block) + i, 8);
        if (QELKeyObject *o = objectIn(db, handle))
            qelKeyObjMarkNotLoaded(o, true);
    }
    // The database is marked once after the loop, even when the item was empty and no object was
    // marked.
    qelKeyDBMarkChanged(db, false);
}

// The handles of a set's keys, in the set's database's terms.
QELStatus handlesOfSet(QELKeySet *set, std::vector<u64> &out)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    try {
        // Only the database's top-level key list is walked, so only keys of the set are named,
        // never the user IDs, subkeys or signatures it may also hold. Dead keys are skipped.
        // Handles are appended to whatever `out` already holds.
        for (QELKeyObject *k = set->db->firstKey; k != nullptr; k = k->next)
            if (qelKeyObjIsLive(k) && qelKeySetHas(k, set))
                out.push_back(handleOf(k));
    } catch (const std::bad_alloc &) {
        // A failed growth of `out` becomes a status, so no exception leaves the dispatcher.
        return QELError_OutOfMemory;
    }
    return QELError_NoErr;
}

// Whether a set holds every live object under `o` (a key or one of its
// user IDs, subkeys or signatures).
bool holdsAllUnder(QELKeyObject *o, QELKeySet *set)
{
    // The check is recursive: a child counts only if the set holds it and everything live beneath
    // it. Dead children are ignored. An object with no live children holds everything, so a lone
    // signature gives true.
    for (QELKeyObject *c = o->firstChild; c != nullptr; c = c->next)
        if (qelKeyObjIsLive(c) && (!qelKeySetHas(c, set) || !holdsAllUnder(c, set)))
            return false;
    return true;
}

// The handles naming to the service the objects a set holds, each as
// coarse as the set allows: the service takes a key's handle for the whole
// key and a user ID's or subkey's for it with all it holds, an object under
// one for it and what holds it. A set holding part of a key (one object
// added, with its enumerated set) names the parts, not the key: named by
// its key, what the set left out (other user IDs, certifications no one
// asked for) would come too.
QELStatus handlesOfMembers(QELKeySet *set, std::vector<u64> &out)
{
    // Example: key K has user IDs U1 (with signatures S1 and S2) and U2, and the set holds K, U1
    // and S1. K is not held whole, since U2 and S2 are missing. S1 goes into `out`; U1 does not,
    // because `out` grew; U2 is skipped as not held. The result is [S1], which the service takes
    // as S1 with U1 and K.
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    try {
        for (QELKeyObject *k = set->db->firstKey; k != nullptr; k = k->next) {
            if (!qelKeyObjIsLive(k) || !qelKeySetHas(k, set))
                continue;
            // A key held whole is named by its handle alone, and its children are not visited.
            if (holdsAllUnder(k, set)) {
                out.push_back(handleOf(k));
                continue;
            }
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
                if (!qelKeyObjIsLive(c) || !qelKeySetHas(c, set))
                    continue;
                const std::size_t before = out.size();
                // Only grandchildren are named when a child is partly held; deeper levels are not
                // walked here. A child held whole is named by its own handle through the size
                // check below.
                if (!holdsAllUnder(c, set))
                    for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                        if (qelKeyObjIsLive(g) && qelKeySetHas(g, set))
                            out.push_back(handleOf(g));
                if (out.size() == before) // whole, or held without anything under it
                    out.push_back(handleOf(c));
            }
        }
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    return QELError_NoErr;
}

// A set of the mirror's objects that the reply's handles name.
QELStatus setFromHandles(QELKeyDB *db, const QELRPCItem &ids, QELKeySet **outSet)
{
    *outSet = nullptr;
    // Collects pointers first, then hands them to the set constructor in one call.
    std::vector<QELKeyObject *> keys;
    try {
        for (std::size_t i = 0; i + 8 <= ids.length; i += 8) {
            u64 handle;
            std::memcpy(&handle, static_cast<const u8 *>(ids.block) + i, 8);
            // Only top-level keys go into the set. Handles of user IDs, subkeys or signatures, and
            // references the database does not hold, are dropped.
            if (QELKeyObject *o = objectIn(db, handle); o != nullptr && qelKeyObjType(o) == QELObjectType_Key)
                keys.push_back(o);
        }
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    // An empty result still produces a set, an empty one, so a successful return always leaves a
    // set in *outSet.
    return keys.empty() ? qelEnumeratedSetNewEmpty(db, outSet)
                        : qelEnumeratedSetFromKeys(db, keys.data(), u32(keys.size()), outSet);
}

// Each output may be null and is then left alone. The buffer dispatchers call this before they
// check the outputs, so a call rejected for a null output still leaves the other output cleared.
void clearBuffer(u8 **outBuffer, std::size_t *outLength)
{
    if (outBuffer != nullptr)
        *outBuffer = nullptr;
    if (outLength != nullptr)
        *outLength = 0;
}

// A reply byte string handed to the caller as a block of the context.
QELStatus blockOut(QELContext *context, QELRPCItem &item, u8 **outBuffer, std::size_t *outLength)
{
    // An empty reply yields a null buffer and length 0, without any allocation.
    if (item.length == 0) {
        clearBuffer(outBuffer, outLength);
        return QELError_NoErr;
    }
    // The copy is made in the context's memory and belongs to the caller. The reply's own block
    // stays in the Reply and is released with it. Both outputs are written unchecked, so callers
    // test them for null first.
    void *copy = qelContextMemAlloc(context, std::size_t(item.length), 0);
    if (copy == nullptr)
        return QELError_OutOfMemory;
    std::memcpy(copy, item.block, std::size_t(item.length));
    *outBuffer = static_cast<u8 *>(copy);
    *outLength = std::size_t(item.length);
    return QELError_NoErr;
}

// A passphrase group of four request items.
void passItems(QELRPCItem *items, const void *passphrase, std::size_t length, u8 isPasskey, u32 cacheTime,
               u8 cacheFlag)
{
    // The group's order is fixed: passphrase bytes, passkey flag, cache time, then cache flag.
    // Callers start the group at item 1, 2, 3, 4 or 8 of their request and fill the items around
    // it themselves.
    items[0] = qelRPCBytes(passphrase, length);
    items[1] = qelRPCValue(isPasskey);
    items[2] = qelRPCValue(cacheTime);
    items[3] = qelRPCValue(cacheFlag);
}

void passItems(QELRPCItem *items, const QELPassArgs &pass)
{
    // The option-list form: cacheForAll fills the fourth item of the group.
    passItems(items, pass.passphrase, pass.length, pass.isPasskey, pass.cacheTime, pass.cacheForAll);
}

// After a step of this client on a database the service holds, what the
// step moved beyond the tree its reply carried (keys whose standing the
// propagation after it moved), which the service noted for every client of
// the database, this one too.
QELStatus takeStepChanges(QELKeyDB *db)
{
    // Only a mirror has changes to take. For a null database, or one of this process, the step's
    // own success stands unchanged.
    return db != nullptr && remoteDB(db) ? qelKeyDBTakeClientChangesDispatch(db, nullptr) : QELError_NoErr;
}

// An edit that returns the changed key as a tree: installed into the
// mirror; the keys whose standing the edit moved (the service brought
// trust up to date after it) fetched again on their next use.
template <std::size_t N>
QELStatus editCall(QELKeyObject *object, std::uint32_t call, std::array<QELRPCItem, N> &in)
{
    // An object without a database, whether null or invalid, is refused before any call is made.
    QELKeyDB *db = dbOfObject(object);
    if (db == nullptr)
        return QELError_BadParams;
    Reply<1> out;
    // The reply is a single item, the changed key's tree, which is installed with refetch set so
    // the nodes it names are fetched again on their next use.
    QELStatus s = invokeOn(object, call, in, out.items);
    if (s == QELError_NoErr)
        s = install(db, out[0], 1, true);
    // Changes are taken only after a successful install. An error from either the call or the
    // install is returned as is, and takeStepChanges is skipped.
    return s == QELError_NoErr ? takeStepChanges(db) : s;
}

} // namespace

// ---- passphrase cache ----------------------------------------------------------------------

QELStatus qelPassCacheGetCountsDispatch(QELContext *context, std::int32_t *outOwn, std::int32_t *outNamed,
                                        std::int32_t *outOthers)
{
    // Three reply items hold the own, named and other counts, in that order.
    Reply<3> out;
    QELStatus s = qelRPCInvoke(context, QELRPCCall_PassCacheGetCounts, {}, out.items);
    if (s != QELError_NoErr)
        return s;
    // Each output is optional, and a null one is skipped. When the call fails, all outputs stay
    // untouched.
    std::int32_t *outs[3] = {outOwn, outNamed, outOthers};
    for (int i = 0; i < 3; ++i)
        if (outs[i] != nullptr)
            *outs[i] = std::int32_t(out[i].value);
    return QELError_NoErr;
}

QELStatus qelPassCachePurgeDispatch(QELContext *context)
{
    // The call has no request items and no reply items.
    return qelRPCInvoke(context, QELRPCCall_PassCachePurge, {}, {});
}

// ---- tokens ------------------------------------------------------------------------------

QELStatus qelTokenCountDispatch(QELContext *context, std::int32_t *outCount)
{
    // A null output is refused. The count is then set to 0 first, so a failed call leaves 0 rather
    // than the caller's old value.
    if (outCount == nullptr)
        return QELError_BadParams;
    *outCount = 0;
    Reply<1> out;
    QELStatus s = qelRPCInvoke(context, QELRPCCall_TokenCount, {}, out.items);
    if (s == QELError_NoErr)
        *outCount = std::int32_t(out[0].value);
    return s;
}

QELStatus qelTokenGetInfoDispatch(QELContext *context, std::int32_t tokenIndex, u8 *outInfo)
{
    if (outInfo == nullptr)
        return QELError_BadParams;
    // The first 4 bytes of the caller's block are an input: they are read before the block is
    // cleared and sent as the second request item. The block must hold at least 96 bytes, because
    // all 96 are zeroed before the call.
    u32 first;
    std::memcpy(&first, outInfo, 4);
    std::memset(outInfo, 0, 96);
    const std::array<QELRPCItem, 2> in{qelRPCValue(u32(tokenIndex)), qelRPCValue(first)};
    // The eleven reply items are placed as follows. Item 0 goes to offset 0 and item 1 to the byte
    // at 68. Items 2 to 5 go to offsets 72, 76, 80 and 84. Items 6 to 8 are the three texts. Item
    // 9 goes to offset 92 and item 10 to 88.
    Reply<11> out;
    QELStatus s = qelRPCInvoke(context, QELRPCCall_TokenGetInfo, in, out.items);
    if (s != QELError_NoErr)
        return s;
    // Each numeric reply is cut to its low 32 bits before it is stored.
    auto put = [&](std::size_t offset, u64 value) {
        const u32 v = u32(value);
        std::memcpy(outInfo + offset, &v, 4);
    };
    put(0, out[0].value);
    outInfo[68] = u8(out[1].value);
    for (int i = 0; i < 4; ++i)
        put(72 + 4 * std::size_t(i), out[2 + i].value);
    // Texts longer than their fields are cut to them.
    const std::size_t texts[3][2] = {{4, 32}, {36, 16}, {52, 16}};
    for (int i = 0; i < 3; ++i) {
        const QELRPCItem &t = out[6 + i];
        // Example: a 40-byte reply for the 32-byte field at offset 4 copies 32 bytes. A 10-byte
        // reply copies 10 bytes, and the rest of the field stays zero from the earlier memset.
        const std::size_t n = t.length < texts[i][1] ? std::size_t(t.length) : texts[i][1];
        if (n != 0)
            std::memcpy(outInfo + texts[i][0], t.block, n);
        // Bytes behind a NUL within the field become NULs.
        const void *nul = std::memchr(outInfo + texts[i][0], 0, n);
        // Only the n copied bytes are searched. With n = 10 and a NUL at byte 3 of the field,
        // bytes 3 to 9 become zero. Without a NUL in those bytes nothing changes.
        if (nul != nullptr)
            std::memset(const_cast<void *>(nul), 0, outInfo + texts[i][0] + n - static_cast<const u8 *>(nul));
    }
    put(92, out[9].value);
    put(88, out[10].value);
    return QELError_NoErr;
}

namespace {
// Submitting and setting a token secret: the token's index and the secret.
template <QELRPCCall call>
QELStatus tokenSecretDispatch(QELContext *context, std::int32_t tokenIndex, const void *secret, std::size_t length)
{
    // The index goes as its 32-bit pattern, a negative index included. The secret goes as bytes of
    // the given length, and no reply is read.
    const std::array<QELRPCItem, 2> in{qelRPCValue(u32(tokenIndex)), qelRPCBytes(secret, length)};
    return qelRPCInvoke(context, call, in, {});
}
} // namespace

QELStatus qelTokenReplaceSecretDispatch(QELContext *context, std::int32_t tokenIndex, const void *oldSecret,
                                        std::size_t oldLength, const void *newSecret, std::size_t newLength)
{
    // The old secret precedes the new one in the request, and no reply items are read.
    const std::array<QELRPCItem, 3> in{qelRPCValue(u32(tokenIndex)), qelRPCBytes(oldSecret, oldLength),
                                       qelRPCBytes(newSecret, newLength)};
    return qelRPCInvoke(context, QELRPCCall_TokenReplaceSecret, in, {});
}

QELStatus qelTokenSetConfigStringDispatch(const char *config)
{
    // The string is sent with its terminating NUL, and a null string goes as zero bytes.
    // qelRPCInvoke gets a null context for this call.
    const std::array<QELRPCItem, 1> in{qelRPCBytes(config, config != nullptr ? std::strlen(config) + 1 : 0)};
    return qelRPCInvoke(nullptr, QELRPCCall_TokenSetConfigString, in, {});
}

QELStatus qelTokenCopyKeyDispatch(QELContext *context, QELKeyObject *object, std::int32_t tokenIndex,
                                  const void *secret, std::size_t length)
{
    if (!qelKeyObjIsValid(object))
        return QELError_BadParams;
    u8 algorithm = 0;
    QELKeyID id{};
    qelKeyObjGetKeyID(object, &algorithm, &id);
    // The key is sent by its database's handle and its key ID, not by its own handle. The
    // algorithm that qelKeyObjGetKeyID fills in is not sent.
    const std::array<QELRPCItem, 4> in{qelRPCValue(handleOf(dbOfObject(object))), qelRPCBytes(&id, sizeof id),
                                       qelRPCValue(u32(tokenIndex)), qelRPCBytes(secret, length)};
    return qelRPCInvoke(context, QELRPCCall_TokenCopyKey, in, {});
}

QELStatus qelTokenKeyCommandDispatch(QELKeyObject *key, std::int32_t tokenIndex, bool flag, const void *secret,
                                     std::size_t length)
{
    // Only the handle, index, flag and secret vary. The last four items always go as zero or as
    // empty bytes.
    const std::array<QELRPCItem, 8> in{qelRPCValue(handleOf(key)), qelRPCValue(u32(tokenIndex)),
                                       qelRPCValue(flag ? 1 : 0),  qelRPCBytes(secret, length),
                                       qelRPCValue(0),             qelRPCBytes(nullptr, 0),
                                       qelRPCValue(0),             qelRPCValue(0)};
    // Sent through invokeOn, so a key of a mirror is refused while the service is not enabled.
    return invokeOn(key, QELRPCCall_TokenKeyCommand, in, {});
}

QELStatus qelTokenPutCertificateDispatch(QELContext *context, const std::int32_t *reference, const void *first,
                                         std::size_t firstLength, const void *second, std::size_t secondLength,
                                         const void *third, std::size_t thirdLength)
{
    if (reference == nullptr)
        return QELError_BadParams;
    // Both values of `reference` are sent, so it must point at two entries. The byte strings go in
    // the order first, third, second.
    const std::array<QELRPCItem, 5> in{qelRPCValue(u32(reference[0])), qelRPCValue(u32(reference[1])),
                                       qelRPCBytes(first, firstLength), qelRPCBytes(third, thirdLength),
                                       qelRPCBytes(second, secondLength)};
    return qelRPCInvoke(context, QELRPCCall_TokenPutCertificate, in, {});
}

QELStatus qelTokenPutDataDispatch(QELContext *context, const std::int32_t *reference, const void *first,
                                  std::size_t firstLength, const void *second, std::size_t secondLength)
{
    if (reference == nullptr)
        return QELError_BadParams;
    // The second byte string is sent before the first.
    const std::array<QELRPCItem, 4> in{qelRPCValue(u32(reference[0])), qelRPCValue(u32(reference[1])),
                                       qelRPCBytes(second, secondLength), qelRPCBytes(first, firstLength)};
    return qelRPCInvoke(context, QELRPCCall_TokenPutData, in, {});
}

QELStatus qelTokenGetDataDispatch(QELContext *context, const std::int32_t *reference, const void *secret,
                                  std::size_t secretLength, void **outData, std::size_t *outLength)
{
    // Outputs are cleared before the null check, so a call rejected for one null output still
    // leaves the others null and 0.
    if (outData != nullptr)
        *outData = nullptr;
    if (outLength != nullptr)
        *outLength = 0;
    if (reference == nullptr || outData == nullptr || outLength == nullptr)
        return QELError_BadParams;
    const std::array<QELRPCItem, 3> in{qelRPCValue(u32(reference[0])), qelRPCValue(u32(reference[1])),
                                       qelRPCBytes(secret, secretLength)};
    Reply<1> out;
    QELStatus s = qelRPCInvoke(context, QELRPCCall_TokenGetData, in, out.items);
    if (s != QELError_NoErr)
        return s;
    *outData = out[0].block;
    *outLength = std::size_t(out[0].length);
    // The caller takes the reply block itself, not a copy. Clearing the item's pointer keeps that
    // block out of what the Reply's destructor passes to qelRPCItemsRelease.
    out[0].block = nullptr;
    return QELError_NoErr;
}

// ---- key management --------------------------------------------------------------------------

QELStatus qelKeySetOwnerTrustDispatch(QELKeyObject *key, std::int32_t level)
{
    // The level goes as its 32-bit pattern. No reply items are read, and the mirror is not updated
    // here.
    const std::array<QELRPCItem, 2> in{qelRPCValue(handleOf(key)), qelRPCValue(u32(level))};
    return invokeOn(key, QELRPCCall_KeySetOwnerTrust, in, {});
}

QELStatus qelKeySetEnabledDispatch(QELKeyObject *key, std::int32_t enable)
{
    // Any nonzero enable becomes 1.
    const std::array<QELRPCItem, 2> in{qelRPCValue(handleOf(key)), qelRPCValue(enable != 0 ? 1 : 0)};
    return invokeOn(key, QELRPCCall_KeySetEnabled, in, {});
}

QELStatus qelKeyPassphraseToPasskeyDispatch(QELKeyObject *object, const void *passphrase, std::size_t length,
                                            u8 *outPasskey)
{
    // The number of bytes written to outPasskey is the reply's length, as the service returns it.
    // An empty reply writes nothing and still returns the call's status.
    if (outPasskey == nullptr)
        return QELError_BadParams;
    const std::array<QELRPCItem, 2> in{qelRPCValue(handleOf(object)), qelRPCBytes(passphrase, length)};
    Reply<1> out;
    QELStatus s = invokeOn(object, QELRPCCall_KeyPassphraseToPasskey, in, out.items);
    if (s == QELError_NoErr && out[0].length != 0) {
        std::memcpy(outPasskey, out[0].block, std::size_t(out[0].length));
        // The reply's copy of the passkey is wiped before the Reply releases it.
        qelSecureWipe(out[0].block, std::size_t(out[0].length));
    }
    return s;
}

QELStatus qelKeySetAxiomaticDispatch(QELKeyObject *key, bool set, const void *passphrase, std::size_t length,
                                     u8 isPasskey)
{
    // Item 2 tells whether a passphrase was given at all. The group after it carries a cache time
    // and cache flag of 0.
    std::array<QELRPCItem, 7> in{qelRPCValue(handleOf(key)), qelRPCValue(set ? 1 : 0),
                                 qelRPCValue(passphrase != nullptr ? 1 : 0)};
    passItems(&in[3], passphrase, length, isPasskey, 0, 0);
    return invokeOn(key, QELRPCCall_KeySetAxiomatic, in, {});
}

QELStatus qelKeyPassphraseIsValidDispatch(QELKeyObject *key, const void *passphrase, std::size_t length,
                                          u8 isPasskey, bool *outValid)
{
    if (outValid == nullptr)
        return QELError_BadParams;
    *outValid = false;
    std::array<QELRPCItem, 5> in{qelRPCValue(handleOf(key))};
    passItems(&in[1], passphrase, length, isPasskey, 0, 0);
    Reply<1> out;
    QELStatus s = invokeOn(key, QELRPCCall_KeyPassphraseIsValid, in, out.items);
    if (s == QELError_NoErr)
        *outValid = out[0].value != 0;
    return s;
}

namespace {
// The edits whose request is the object and a passphrase group.
QELStatus passEdit(QELKeyObject *object, std::uint32_t call, QELOptionList *options)
{
    QELPassArgs pass;
    // The options are read before any call. A failure there returns without contacting the
    // service.
    if (QELStatus s = qelOptionListReadPassArgs(options, pass); s != QELError_NoErr)
        return s;
    // The object handle is item 0 and the passphrase group fills items 1 to 4. editCall installs
    // the returned tree and takes the step's changes.
    std::array<QELRPCItem, 5> in{qelRPCValue(handleOf(object))};
    passItems(&in[1], pass);
    return editCall(object, call, in);
}
} // namespace

QELStatus qelSigRevokeDispatch(QELKeyObject *sig, QELOptionList *options)
{
    // Uses the same request shape as the key revocation and primary user ID forms below; only the
    // call differs.
    return passEdit(sig, QELRPCCall_SigRevoke, options);
}

QELStatus qelKeyRevokeDispatch(QELKeyObject *object, QELOptionList *options)
{
    return passEdit(object, QELRPCCall_KeyRevoke, options);
}

QELStatus qelUserIDSetPrimaryDispatch(QELKeyObject *userID, QELOptionList *options)
{
    return passEdit(userID, QELRPCCall_UserIDSetPrimary, options);
}

QELStatus qelUserIDCertifyDispatch(QELKeyObject *userID, QELKeyObject *signer, QELOptionList *options)
{
    QELPassArgs pass;
    QELStatus s = qelOptionListReadPassArgs(options, pass);
    QELCertifyOptions o;
    // The certification options are read only after the passphrase read succeeds. Whichever read
    // fails first ends the call with its status.
    if (s == QELError_NoErr)
        s = qelCertifyOptionsRead(options, o);
    if (s != QELError_NoErr)
        return s;
    const u32 creation = o.creation;
    const std::int32_t days = o.days, exportable = o.exportable, depth = o.depth, level = o.level;
    void *const regex = o.regex;
    const char *text = static_cast<const char *>(regex);
    // Two handles, the user ID and the signing key, come first. The passphrase group follows at
    // items 2 to 5.
    std::array<QELRPCItem, 12> in{qelRPCValue(handleOf(userID)), qelRPCValue(handleOf(signer))};
    passItems(&in[2], pass);
    in[6] = qelRPCValue(exportable != 0 ? 1 : 0);
    in[7] = qelRPCValue(creation);
    // A validity of 0 days or fewer goes as 0. A positive count goes converted by
    // qelDaysToSeconds.
    in[8] = qelRPCValue(days > 0 ? qelDaysToSeconds(u32(days)) : 0);
    // Depth and level are cut to 8 bits each.
    in[9] = qelRPCValue(u8(depth));
    in[10] = qelRPCValue(u8(level));
    // The expression is sent with its terminating NUL. A null pointer sends no bytes.
    in[11] = qelRPCBytes(text, text != nullptr ? std::strlen(text) + 1 : 0);
    return editCall(userID, QELRPCCall_UserIDCertify, in);
}

QELStatus qelKeyAddUserIDDispatch(QELKeyObject *key, bool attribute, u8 attributeType, const void *bytes,
                                  std::size_t length, QELOptionList *options)
{
    QELPassArgs pass;
    if (QELStatus s = qelOptionListReadPassArgs(options, pass); s != QELError_NoErr)
        return s;
    // attribute becomes 0 or 1. The user ID or attribute bytes follow its type, and the passphrase
    // group fills items 4 to 7.
    std::array<QELRPCItem, 8> in{qelRPCValue(handleOf(key)), qelRPCValue(attribute ? 1 : 0),
                                 qelRPCValue(attributeType), qelRPCBytes(bytes, length)};
    passItems(&in[4], pass);
    return editCall(key, QELRPCCall_KeyAddUserID, in);
}

QELStatus qelKeyChangePassphraseDispatch(QELKeyObject *object, QELOptionList *options)
{
    if (!qelKeyObjIsValid(object))
        return QELError_BadParams;
    const void *oldSecret = nullptr, *newSecret = nullptr;
    std::uint64_t oldLength = 0, newLength = 0;
    u8 newIsPasskey = 0;
    // The status of the passphrase read is discarded. Secrets it does not supply go as null
    // pointers with length 0.
    static_cast<void>(qelOptionListGetPassphrases(options, &oldSecret, &oldLength, nullptr, &newSecret, &newLength,
                                                  &newIsPasskey));
    std::int32_t cacheTime = 0;
    u8 cacheForAll = 0;
    // Unlike the passphrase read, a failed read of the caching option ends the call before
    // anything is sent.
    QELStatus s = qelOptionListGetValues(options, QELOption_CachePassphrase, false, "%d%b", &cacheTime, &cacheForAll);
    if (s != QELError_NoErr)
        return s;
    QELKeyObject *key = qelKeyObjTopKey(object);
    // The request names the database, the top key and, for an object below that key, the object
    // itself. For the top key, item 2 is 0.
    const std::array<QELRPCItem, 8> in{
        qelRPCValue(handleOf(dbOfObject(object))), qelRPCValue(handleOf(key)),
        qelRPCValue(object == key ? 0 : handleOf(object)), qelRPCBytes(oldSecret, oldLength),
        qelRPCBytes(newSecret, newLength), qelRPCValue(newIsPasskey),
        qelRPCValue(u32(cacheTime)), qelRPCValue(cacheForAll)};
    // No tree comes back. What the change moved reaches the mirror only through takeStepChanges,
    // and only when the call succeeded.
    s = invokeOn(object, QELRPCCall_KeyChangePassphrase, in, {});
    return s == QELError_NoErr ? takeStepChanges(dbOfObject(object)) : s;
}

QELStatus qelKeySetPreferencesDispatch(QELKeyObject *key, QELOptionList *options)
{
    QELPassArgs pass;
    QELStatus s = qelOptionListReadPassArgs(options, pass);
    QELPreferenceOptions o;
    // The preference options are read only after the passphrase read succeeds. The first failure
    // is returned.
    if (s == QELError_NoErr)
        s = qelPreferenceOptionsRead(options, o);
    if (s != QELError_NoErr)
        return s;
    std::array<QELRPCItem, 11> in{qelRPCValue(handleOf(key))};
    passItems(&in[1], pass);
    // The byte strings come first. Flags and prefs then each go next to their present marker, at
    // items 7 to 10.
    in[5] = qelRPCBytes(o.ciphers, o.cipherBytes);
    in[6] = qelRPCBytes(o.server, o.serverLength);
    in[7] = qelRPCValue(u32(o.flags));
    in[8] = qelRPCValue(o.flagsPresent);
    in[9] = qelRPCValue(u32(o.prefs));
    in[10] = qelRPCValue(o.prefsPresent);
    return editCall(key, QELRPCCall_KeySetPreferences, in);
}

QELStatus qelKeyAddRevokersDispatch(QELKeyObject *key, QELOptionList *options)
{
    QELPassArgs pass;
    QELStatus s = qelOptionListReadPassArgs(options, pass);
    void *set = nullptr;
    std::int32_t keyClass = 0;
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_RevocationKeys, true, "%p%d", &set, &keyClass);
    std::vector<u64> revokers;
    if (s == QELError_NoErr)
        s = handlesOfSet(static_cast<QELKeySet *>(set), revokers);
    if (s != QELError_NoErr)
        return s;
    std::array<QELRPCItem, 7> in{qelRPCValue(handleOf(key))};
    passItems(&in[1], pass);
    // The handles go as one byte string, 8 bytes per key. The class is cut to 8 bits.
    in[5] = qelRPCBytes(revokers.data(), revokers.size() * 8);
    in[6] = qelRPCValue(u8(keyClass));
    return editCall(key, QELRPCCall_KeyAddRevokers, in);
}

// ---- key generation -------------------------------------------------------------------------

QELStatus qelKeyGenerateDispatch(const QELKeyGenJob &job, QELKeyObject **outObject)
{
    if (outObject == nullptr)
        return QELError_BadParams;
    *outObject = nullptr;
    const QELKeyGenRequest &r = job.request;
    // The additional and revoker sets are optional. Each one given is converted to top-level key
    // handles before the request is built, and the first failure ends the call.
    std::vector<u64> additional, revokers;
    QELStatus s = QELError_NoErr;
    if (job.additional != nullptr)
        s = handlesOfSet(job.additional, additional);
    if (s == QELError_NoErr && job.revokers != nullptr)
        s = handlesOfSet(job.revokers, revokers);
    if (s != QELError_NoErr)
        return s;
    // Thirty items sit in fixed positions. The caching values come from pass; of masterPass, only
    // the passphrase bytes are sent. The handler pointer travels as a plain integer, and the user
    // value as a handle.
    std::array<QELRPCItem, 30> in{
        qelRPCValue(handleOf(job.db)),
        qelRPCValue(handleOf(job.master)),
        qelRPCValue(r.algorithm),
        qelRPCValue(r.bits),
        qelRPCValue(r.subgroupBits),
        qelRPCValue(r.creationGiven ? r.creation : 0),
        qelRPCValue(r.validityDays),
        qelRPCBytes(job.userID, job.userIDLength),
        qelRPCBytes(job.pass.passphrase, job.pass.length),
        qelRPCValue(job.pass.isPasskey),
        qelRPCBytes(job.masterPass.passphrase, job.masterPass.length),
        qelRPCValue(job.pass.cacheTime),
        qelRPCValue(job.pass.cacheForAll),
        qelRPCValue(u64(reinterpret_cast<std::uintptr_t>(job.handler))),
        qelRPCValue(qelRPCHandleOf(job.userValue)),
        qelRPCValue(r.fastGeneration),
        qelRPCValue(r.entropyCheck ? 1 : 0), // set when the check is not turned off
        qelRPCValue(job.tokenPresent ? 1 : 0),
        qelRPCValue(job.tokenNumber),
        qelRPCBytes(additional.data(), additional.size() * 8),
        qelRPCValue(job.additionalClass),
        qelRPCBytes(revokers.data(), revokers.size() * 8),
        qelRPCValue(job.revokerClass),
        qelRPCBytes(r.preferredCiphers, r.preferredCiphersBytes),
        qelRPCBytes(r.preferredCompression, r.preferredCompressionBytes),
        qelRPCBytes(r.keyServer, r.keyServerLength),
        qelRPCValue(r.keyFlags),
        qelRPCValue(r.keyFlagsPresent ? 1 : 0),
        qelRPCValue(r.keyServerPrefs),
        qelRPCValue(r.keyServerPrefsPresent ? 1 : 0),
    };
    // With a master, the call goes to the master's database; otherwise it goes to job.db. That
    // same database receives the returned tree.
    QELKeyDB *db = job.master != nullptr ? dbOfObject(job.master) : job.db;
    Reply<2> out;
    s = invokeOn(db, QELRPCCall_KeyGenerate, in, out.items);
    if (s == QELError_NoErr)
        s = install(db, out[0], 1, false, job.master);
    if (s == QELError_NoErr)
        *outObject = objectIn(db, out[1].value);
    return s == QELError_NoErr ? takeStepChanges(db) : s;
}

namespace {
QELStatus generatedOut(QELKeyDB *db, QELRPCItem *out, QELKeyObject **outObject, QELKeyObject *master = nullptr)
{
    // This is the shared tail of the two generated-key calls: reply item 0 is the tree, and item 1
    // is the new object's handle.
    QELStatus s = install(db, out[0], 1, false, master);
    if (s == QELError_NoErr)
        *outObject = objectIn(db, out[1].value);
    if (s == QELError_NoErr && *outObject == nullptr)
        s = QELError_ItemNotFound;
    return s == QELError_NoErr ? takeStepChanges(db) : s;
}
} // namespace

QELStatus qelKeyDBAddGeneratedKeyDispatch(QELKeyDB *db, const u8 *secret, std::size_t secretLength,
                                          const u8 *flatParams, std::size_t flatLength, const void *userID,
                                          std::size_t userIDLength, QELKeySet *subpacket10Keys,
                                          u8 subpacket10Class, QELKeySet *revokers, u8 revokerClass,
                                          const QELPassArgs &pass, QELKeyObject **outKey)
{
    if (outKey == nullptr)
        return QELError_BadParams;
    *outKey = nullptr;
    std::vector<u64> additional, named;
    QELStatus s = QELError_NoErr;
    // The handles of subpacket10Keys go into `additional` and those of the revokers into `named`.
    // Both sets are optional, and the first failure ends the call.
    if (subpacket10Keys != nullptr)
        s = handlesOfSet(subpacket10Keys, additional);
    if (s == QELError_NoErr && revokers != nullptr)
        s = handlesOfSet(revokers, named);
    if (s != QELError_NoErr)
        return s;
    // Eight items are given here. The passphrase group fills items 8 to 11.
    std::array<QELRPCItem, 12> in{qelRPCValue(handleOf(db)),
                                  qelRPCBytes(secret, secretLength),
                                  qelRPCBytes(flatParams, flatLength),
                                  qelRPCBytes(userID, userIDLength),
                                  qelRPCBytes(additional.data(), additional.size() * 8),
                                  qelRPCValue(subpacket10Class),
                                  qelRPCBytes(named.data(), named.size() * 8),
                                  qelRPCValue(revokerClass)};
    passItems(&in[8], pass);
    Reply<2> out;
    s = invokeOn(db, QELRPCCall_KeyDBAddGeneratedKey, in, out.items);
    return s != QELError_NoErr ? s : generatedOut(db, out.items.data(), outKey);
}

QELStatus qelKeyDBAddGeneratedSubKeyDispatch(QELKeyObject *master, const u8 *secret, std::size_t secretLength,
                                             const u8 *flatParams, std::size_t flatLength,
                                             const QELPassArgs &pass, QELKeyObject **outSubKey)
{
    if (outSubKey == nullptr)
        return QELError_BadParams;
    *outSubKey = nullptr;
    std::array<QELRPCItem, 7> in{qelRPCValue(handleOf(master)), qelRPCBytes(secret, secretLength),
                                 qelRPCBytes(flatParams, flatLength)};
    passItems(&in[3], pass);
    Reply<2> out;
    QELStatus s = invokeOn(master, QELRPCCall_KeyDBAddGeneratedSubKey, in, out.items);
    // The master's database receives the tree, with master as the parent for an entry the mirror
    // does not know yet.
    return s != QELError_NoErr ? s : generatedOut(dbOfObject(master), out.items.data(), outSubKey, master);
}

// ---- key databases ----------------------------------------------------------------------------

QELStatus qelKeyDBNewInMemoryDispatch(QELContext *context, QELKeyDB **outDB)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    Reply<1> out;
    QELStatus s = qelRPCInvoke(context, QELRPCCall_KeyDBNewInMemory, {}, out.items);
    if (s != QELError_NoErr)
        return s;
    // Without the service, the reply handle is the new database itself.
    if (qelRPCEnabled() == 0) {
        *outDB = qelRPCObjectOf<QELKeyDB>(out[0].value);
        return QELError_NoErr;
    }
    // The service's database, mirrored here: empty, like the original.
    QELKeyDB *mirror = nullptr;
    // With the service, the caller gets a local database that stands for the service's one and
    // carries its reference.
    s = qelKeyDBNewInMemoryLocal(context, &mirror);
    if (s != QELError_NoErr) {
        const std::array<QELRPCItem, 1> release{qelRPCValue(out[0].value)};
        // If the mirror cannot be made, the service's database is released so it is not left open
        // with no mirror naming it. That release's status is dropped, and the mirror's failure is
        // returned.
        static_cast<void>(qelRPCInvoke(context, QELRPCCall_KeyDBRelease, release, {}));
        return s;
    }
    mirror->serviceRef = out[0].value;
    *outDB = mirror;
    return QELError_NoErr;
}

namespace {

// A database the service opened: in process the database itself; through
// the service a mirror built from the tree of all its keys (released again,
// here and there, when that fails).
QELStatus openedDB(QELContext *context, QELRPCItem *out, std::size_t treeIndex, QELKeyDB **outDB)
{
    // Reply item 0 is the database handle, item 1 the tree's entry count, and item treeIndex the
    // tree itself. Without the service, the handle is the database.
    if (qelRPCEnabled() == 0) {
        *outDB = qelRPCObjectOf<QELKeyDB>(out[0].value);
        return QELError_NoErr;
    }
    QELKeyDB *mirror = nullptr;
    QELStatus s = qelKeyDBNewInMemoryLocal(context, &mirror);
    if (s == QELError_NoErr) {
        mirror->serviceRef = out[0].value;
        // The words are copied for alignment, as in install, and short trailing bytes are dropped.
        std::vector<u64> words(std::size_t(out[treeIndex].length / 8));
        if (!words.empty())
            std::memcpy(words.data(), out[treeIndex].block, words.size() * 8);
        // The tree is merged into the still-empty mirror with no parent. The flags go as true then
        // false, rather than install's false and refetch.
        s = qelKeyDBMergeKeyTree(mirror, nullptr, words.data(), words.size(), u32(out[1].value), true, false);
        if (s != QELError_NoErr) {
            // The reference is cleared before the mirror goes, so the mirror no longer names the
            // service's database, which is released separately below.
            mirror->serviceRef = 0;
            static_cast<void>(qelKeyDBReleaseLocal(mirror));
        }
    }
    if (s != QELError_NoErr) {
        const std::array<QELRPCItem, 1> release{qelRPCValue(out[0].value)};
        static_cast<void>(qelRPCInvoke(context, QELRPCCall_KeyDBRelease, release, {}));
        return s;
    }
    *outDB = mirror;
    return QELError_NoErr;
}

} // namespace

QELStatus qelKeyDBOpenFilesDispatch(QELContext *context, std::uint32_t flags, const QELFileSpec *spec,
                                    const QELFileSpec *secondSpec, QELKeyDB **outDB)
{
    if (outDB == nullptr || spec == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    std::array<QELRPCItem, 3> in{qelRPCValue(flags)};
    // The file specs travel in the items' spec field, not as byte strings.
    in[1].spec = spec;
    in[2].spec = secondSpec; // none goes as an empty string
    Reply<3> out;
    QELStatus s = qelRPCInvoke(context, QELRPCCall_KeyDBOpenFiles, in, out.items);
    // The reply has three items, with the tree at index 2.
    return s != QELError_NoErr ? s : openedDB(context, out.items.data(), 2, outDB);
}

QELStatus qelKeyDBOpenFromBufferDispatch(QELContext *context, const void *bytes, std::size_t length,
                                         QELKeyDB **outDB)
{
    // Null bytes are accepted only with length 0, which sends an empty buffer.
    if (outDB == nullptr || (bytes == nullptr && length != 0))
        return QELError_BadParams;
    *outDB = nullptr;
    const std::array<QELRPCItem, 1> in{qelRPCBytes(bytes, length)};
    Reply<4> out;
    QELStatus s = qelRPCInvoke(context, QELRPCCall_KeyDBOpenFromBuffer, in, out.items);
    // The reply has four items here, with the tree at index 3.
    return s != QELError_NoErr ? s : openedDB(context, out.items.data(), 3, outDB);
}

QELStatus qelKeyDBReleaseDispatch(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    const std::array<QELRPCItem, 1> in{qelRPCValue(handleOf(db))};
    // The service is asked to release first, for a database of this process as well. For such a
    // database, this call's status is what is returned.
    QELStatus s = invokeOn(db, QELRPCCall_KeyDBRelease, in, {});
    if (!remoteDB(db))
        return s;
    // The service's result is not the caller's concern; the mirror goes.
    return qelKeyDBReleaseLocal(db);
}

QELStatus qelKeyDBCommitDispatch(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    const std::array<QELRPCItem, 1> in{qelRPCValue(handleOf(db))};
    Reply<1> out;
    QELStatus s = invokeOn(db, QELRPCCall_KeyDBCommit, in, out.items);
    // A successful commit returns the handles of the objects whose information changed, and those
    // objects are marked for fetching again.
    if (s == QELError_NoErr)
        refetch(db, out[0]);
    return s;
}

QELStatus qelKeyDBSetKeepAliveDispatch(QELKeyDB *db, std::uint32_t seconds)
{
    const std::array<QELRPCItem, 2> in{qelRPCValue(handleOf(db)), qelRPCValue(seconds)};
    // No reply items are read, and the mirror is not changed.
    return invokeOn(db, QELRPCCall_KeyDBSetKeepAlive, in, {});
}

QELStatus qelKeyDBCloseUnreferencedDispatch(QELContext *context)
{
    return qelRPCInvoke(context, QELRPCCall_KeyDBCloseUnreferenced, {}, {});
}

QELStatus qelKeyDBFindKeyByIDDispatch(QELKeyDB *db, const QELKeyID *id, bool includePlaceholders,
                                      bool includeDeleted, QELKeyObject **outKey)
{
    if (outKey == nullptr || id == nullptr)
        return QELError_BadParams;
    *outKey = nullptr;
    // The flags go as 0 or 1. The key ID goes as the bytes of the QELKeyID structure.
    const std::array<QELRPCItem, 4> in{qelRPCValue(handleOf(db)), qelRPCBytes(id, sizeof *id),
                                       qelRPCValue(includePlaceholders ? 1 : 0), qelRPCValue(includeDeleted ? 1 : 0)};
    Reply<1> out;
    QELStatus s = invokeOn(db, QELRPCCall_KeyDBFindKeyByID, in, out.items);
    if (s != QELError_NoErr)
        return s;
    *outKey = objectIn(db, out[0].value);
    // A reply of 0, or a handle the database does not hold, becomes QELError_ItemNotFound even
    // though the service succeeded.
    return *outKey != nullptr ? QELError_NoErr : QELError_ItemNotFound;
}

QELStatus qelKeyDBRemoveObjectDispatch(QELKeyDB *db, QELKeyObject *object)
{
    const std::array<QELRPCItem, 2> in{qelRPCValue(handleOf(db)), qelRPCValue(handleOf(object))};
    QELStatus s = invokeOn(db, QELRPCCall_KeyDBRemoveObject, in, {});
    // The mirror is touched only after the service succeeds and only for an object still live
    // there; a dead object skips both steps below.
    if (s == QELError_NoErr && remoteDB(db) && qelKeyObjIsLive(object)) {
        // The mirror follows the service; what the removal moved in the
        // keys left (the validity they had through the object, certificates
        // judged again, marks of CRLs that went) is what the service noted
        // the step moved: those keys are fetched again on their next use.
        s = qelKeyObjMarkDeleted(object);
        // Changes are taken only when marking the object deleted succeeded.
        if (s == QELError_NoErr)
            s = qelKeyDBTakeClientChangesDispatch(db, nullptr);
    }
    return s;
}

QELStatus qelKeyDBCopyObjectDispatch(QELKeyDB *db, QELKeyObject *object, QELKeyObject **outCopy)
{
    if (outCopy == nullptr)
        return QELError_BadParams;
    *outCopy = nullptr;
    const std::array<QELRPCItem, 2> in{qelRPCValue(handleOf(db)), qelRPCValue(handleOf(object))};
    Reply<2> out;
    QELStatus s = invokeOn(db, QELRPCCall_KeyDBCopyObject, in, out.items);
    // The copy's tree is installed without refetch, and reply item 1 names the copy.
    if (s == QELError_NoErr)
        s = install(db, out[0], 1, false);
    if (s == QELError_NoErr)
        *outCopy = objectIn(db, out[1].value);
    return s == QELError_NoErr ? takeStepChanges(db) : s;
}

namespace {

// The packets of a set's objects, in the order a ring holds them (each key
// followed by its user IDs, subkeys and their signatures), into `out`: a
// block wiped when it goes, of secure memory where secret keys are among
// them.
QELStatus packetsOfSet(QELKeySet *set, qel::WipedBuffer<u8> &out, std::size_t &length)
{
    length = 0;
    bool secret = false;
    QELStatus s = QELError_NoErr;
    // The set is walked in two passes. The first only measures and learns whether secret packets
    // are present, then sizes the buffer; the second copies. Example: packets of 100, 20 and 50
    // bytes give 170 in pass 0, and pass 1 copies them to offsets 0, 100 and 120.
    for (int pass = 0; pass < 2 && s == QELError_NoErr; ++pass) {
        QELKeyIter *iter = nullptr;
        // Each pass uses a fresh iterator. A failure to create one ends both passes with its
        // status.
        s = qelKeyIterNewOnSet(set, &iter);
        std::size_t at = 0;
        while (s == QELError_NoErr) {
            QELKeyObject *object = nullptr;
            s = qelKeyIterNextObject(iter, &object);
            // A null object returned with success also ends the pass.
            if (s != QELError_NoErr || object == nullptr)
                break;
            std::size_t n = 0;
            const u8 *packet = qelKeyObjRawPacket(object, &n);
            if (packet == nullptr || n == 0) {
                s = QELError_BadParams; // nothing the service could read it from
                break;
            }
            if (pass == 1 && n > out.size() - at) {
                s = QELError_BadParams; // the set grew between the passes
                break;
            }
            if (pass == 1)
                std::memcpy(out.data() + at, packet, n);
            // The secret flag is used only once pass 0 has seen every packet.
            secret = secret || qel::packet::hasTag(packet[0], qel::packet::Tag::SecretKey) ||
                     qel::packet::hasTag(packet[0], qel::packet::Tag::SecretSubkey);
            at += n;
        }
        // End of iteration is the normal end of a pass, not an error.
        if (s == QELError_EndOfIteration)
            s = QELError_NoErr;
        if (iter != nullptr)
            static_cast<void>(qelKeyIterFree(iter)); // our own iterator
        // After pass 0 the buffer is sized from the set's context memory manager, as secure memory
        // when a secret key or subkey packet was seen.
        if (s == QELError_NoErr && pass == 0 && !out.reset(qelContextGetMemoryMgr(qelKeySetContext(set)), at, secret))
            s = QELError_OutOfMemory;
        // After pass 1, length is the number of bytes actually copied.
        length = at;
    }
    return s;
}

// A set of a database of this process added to one the service holds. The
// service cannot read this process's objects: their packets go to it as
// the bytes of a database it opens for the step, whose keys are then added
// as any set of its own is, and which goes again after.
QELStatus addSetHeldHere(QELKeySet *set, QELKeyDB *db, QELKeySet **outSet)
{
    // The service is required, because the carrier database is opened through it.
    if (qelRPCEnabled() == 0)
        return QELError_NotInitialized;
    QELKeyDB *carrier = nullptr;
    {
        // The packet buffer lives only to the end of this block, so it is wiped as soon as the
        // service has the bytes and before the add runs.
        qel::WipedBuffer<u8> packets;
        std::size_t length = 0;
        if (QELStatus s = packetsOfSet(set, packets, length); s != QELError_NoErr)
            return s;
        if (QELStatus s = qelKeyDBOpenFromBufferDispatch(contextOf(db), packets.data(), length, &carrier);
            s != QELError_NoErr)
            return s;
    }
    // The carrier is a mirror, so this nested call takes the handle path below, with the carrier's
    // root set as the source.
    QELStatus s = qelKeyDBAddKeySetDispatch(qelKeyDBRootSet(carrier), db, outSet);
    static_cast<void>(qelKeyDBReleaseDispatch(carrier)); // the step stands whatever its release answers
    return s;
}

} // namespace

QELStatus qelKeyDBAddKeySetDispatch(QELKeySet *set, QELKeyDB *db, QELKeySet **outSet)
{
    // outSet is cleared before any check, so every failure leaves it null.
    if (outSet != nullptr)
        *outSet = nullptr;
    if (!qelKeySetIsValid(set) || !qelKeyDBIsValid(db))
        return QELError_BadParams;
    // Only the combination of a mirrored target and a source held here needs the carrier. Every
    // other combination names the members by handle.
    if (remoteDB(db) && !remoteDB(set->db))
        return addSetHeldHere(set, db, outSet);
    std::vector<u64> handles;
    if (QELStatus s = handlesOfMembers(set, handles); s != QELError_NoErr)
        return s;
    // The last item asks the service to report the added keys only when the caller wants a set
    // back.
    const std::array<QELRPCItem, 4> in{qelRPCValue(handleOf(set->db)), qelRPCValue(handleOf(db)),
                                       qelRPCBytes(handles.data(), handles.size() * 8),
                                       qelRPCValue(outSet != nullptr ? 1 : 0)};
    Reply<1> out;
    QELStatus s = invokeOn(db, QELRPCCall_KeyDBAddKeySet, in, out.items);
    // The keys the step added or changed into the mirror, and those whose
    // standing it moved fetched again on their next use: what the service
    // noted the step moved, not every key.
    if (s == QELError_NoErr && remoteDB(db))
        s = qelKeyDBTakeClientChangesDispatch(db, nullptr);
    // out[0] is read only when outSet was requested. Its keys become a set of the target
    // database's objects.
    if (s == QELError_NoErr && outSet != nullptr)
        s = setFromHandles(db, out[0], outSet);
    return s;
}

QELStatus qelKeyDBTakeClientChangesDispatch(QELKeyDB *db, u8 *outChanged)
{
    if (outChanged != nullptr)
        *outChanged = 0;
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    const std::array<QELRPCItem, 1> in{qelRPCValue(handleOf(db))};
    Reply<3> out;
    QELStatus s = invokeOn(db, QELRPCCall_KeyDBTakeClientChanges, in, out.items);
    if (s != QELError_NoErr)
        return s;
    // Reply item 0 is the tree's entry count, item 1 the tree, and item 2 the handles to fetch
    // again. Nothing changed when both byte items are empty.
    const bool changed = out[1].length != 0 || out[2].length != 0;
    if (changed) {
        // refetch runs after install whatever install returned. Install's status is the one kept.
        s = install(db, out[1], u32(out[0].value), false);
        refetch(db, out[2]);
    }
    // outChanged is set only on success. On failure it stays 0.
    if (s == QELError_NoErr && outChanged != nullptr)
        *outChanged = changed ? 1 : 0;
    return s;
}

QELStatus qelKeyDBFetchAllKeysDispatch(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    const std::array<QELRPCItem, 1> in{qelRPCValue(handleOf(db))};
    Reply<2> out;
    QELStatus s = invokeOn(db, QELRPCCall_KeyDBFetchAllKeys, in, out.items);
    // Item 0 counts the tree's entries. The tree is installed with refetch set.
    if (s == QELError_NoErr)
        s = install(db, out[1], u32(out[0].value), true);
    return s;
}

// ---- key objects --------------------------------------------------------------------------------

namespace {

// Pointer fields of an info block name objects of the side that filled it.
void dropForeignPointers(int type, u8 *block, std::size_t size)
{
    // These are offsets per object type. Keys and subkeys use one list, signatures another, and
    // any other type only offset 8. A field is zeroed only when a whole pointer fits within size:
    // with a 60-byte key block and 8-byte pointers, 32 is zeroed but 56 and beyond are not.
    static constexpr std::size_t keyFields[] = {32, 56, 72, 80, 88, 104};
    static constexpr std::size_t sigFields[] = {8, 40, 48, 56, 64};
    static constexpr std::size_t packetOnly[] = {8};
    std::span<const std::size_t> fields = packetOnly;
    if (type == QELObjectType_Key || type == QELObjectType_SubKey)
        fields = keyFields;
    else if (type == QELObjectType_Signature)
        fields = sigFields;
    for (std::size_t offset : fields)
        if (offset + sizeof(void *) <= size)
            std::memset(block + offset, 0, sizeof(void *));
}

} // namespace

QELStatus qelKeyObjFetchInfoDispatch(QELKeyObject *object, void *block, std::size_t size)
{
    // The block must hold at least the 8-byte reference in its first word.
    if (!qelKeyObjIsValid(object) || block == nullptr || size < 8)
        return QELError_BadParams;
    QELKeyDB *db = dbOfObject(object);
    u64 ref;
    // The reference is taken from the block's first word, not from handleOf, and is sent unchanged
    // in both requests below.
    std::memcpy(&ref, block, 8);
    const std::array<QELRPCItem, 1> in{qelRPCValue(ref)};
    Reply<1> out;
    QELStatus s = invokeOn(object, QELRPCCall_KeyObjFetchInfo, in, out.items);
    if (s != QELError_NoErr)
        return s;
    // The reply is cut to size. A shorter reply leaves the rest of the block as it was.
    const std::size_t n = out[0].length < size ? std::size_t(out[0].length) : size;
    if (n != 0)
        std::memcpy(block, out[0].block, n);
    // The reference is put back because the copy overwrote the first word; handleOf reads it there
    // once the object counts as loaded.
    std::memcpy(block, &ref, 8);
    const int type = qelKeyObjType(object);
    auto *bytes = static_cast<u8 *>(block);
    // Any pointer fields from the service's side are zeroed before the block is used in this
    // process.
    dropForeignPointers(type, bytes, size);
    // The packet itself comes along, into the mirror's own pool.
    Reply<1> packet;
    // This is a second call with the same request item. Its failure is returned with the block
    // already filled.
    s = invokeOn(object, QELRPCCall_KeyObjRawPacket, in, packet.items);
    // An empty packet, or an object without a database, ends with success and with the packet
    // field as dropForeignPointers left it.
    if (s != QELError_NoErr || packet[0].length == 0 || db == nullptr)
        return s;
    QELRawPacket *raw =
        qelKeyDBNewRawPacket(db, static_cast<const u8 *>(packet[0].block), std::size_t(packet[0].length));
    if (raw == nullptr)
        return QELError_OutOfMemory;
    // The packet pointer goes into one of the fields just cleared: offset 32 for keys and subkeys,
    // 8 for other types, and only if it fits within size.
    const std::size_t slot = (type == QELObjectType_Key || type == QELObjectType_SubKey) ? 32 : 8;
    if (slot + sizeof raw <= size)
        std::memcpy(bytes + slot, &raw, sizeof raw);
    return QELError_NoErr;
}

QELStatus qelKeyObjLockingInfoDispatch(QELKeyObject *key, u8 *outNeedsPassphrase, u8 *outTokenProtected,
                                       u32 *outCipher, u32 *outKeyBits)
{
    const std::array<QELRPCItem, 1> in{qelRPCValue(handleOf(key))};
    Reply<4> out;
    QELStatus s = invokeOn(key, QELRPCCall_KeyObjLockingInfo, in, out.items);
    if (s != QELError_NoErr)
        return s;
    // Each output is optional. The two flags become 0 or 1, and the other two values are cut to 32
    // bits.
    if (outNeedsPassphrase != nullptr)
        *outNeedsPassphrase = out[0].value != 0 ? 1 : 0;
    if (outTokenProtected != nullptr)
        *outTokenProtected = out[1].value != 0 ? 1 : 0;
    if (outCipher != nullptr)
        *outCipher = u32(out[2].value);
    if (outKeyBits != nullptr)
        *outKeyBits = u32(out[3].value);
    return QELError_NoErr;
}

QELStatus qelKeyObjUnlockDispatch(QELKeyObject *key, const void *passphrase, std::size_t length, u8 isPasskey,
                                  u32 cachePeriod, u8 selector)
{
    std::array<QELRPCItem, 5> in{qelRPCValue(handleOf(key))};
    passItems(&in[1], passphrase, length, isPasskey, cachePeriod, selector);
    Reply<1> out;
    QELStatus s = invokeOn(key, QELRPCCall_KeyObjUnlock, in, out.items);
    if (s != QELError_NoErr)
        return s;
    // A successful call with a zero reply means the passphrase did not unlock the key.
    return out[0].value != 0 ? QELError_NoErr : QELError_BadPassphrase;
}

QELStatus qelKeyObjDecryptDispatch(QELKeyObject *key, const void *passphrase, std::size_t length, u8 isPasskey,
                                   u32 cachePeriod, u8 selector, const u8 *input, std::size_t inLength,
                                   std::int32_t format, u8 **outBuffer, std::size_t *outLength)
{
    // Outputs are cleared first, so any failure leaves them null and 0.
    clearBuffer(outBuffer, outLength);
    if (outBuffer == nullptr || outLength == nullptr)
        return QELError_BadParams;
    std::array<QELRPCItem, 7> in{qelRPCValue(handleOf(key))};
    passItems(&in[1], passphrase, length, isPasskey, cachePeriod, selector);
    in[5] = qelRPCBytes(input, inLength);
    in[6] = qelRPCValue(u32(format));
    Reply<1> out;
    QELStatus s = invokeOn(key, QELRPCCall_KeyObjDecrypt, in, out.items);
    if (s == QELError_NoErr)
        s = blockOut(contextOf(key), out[0], outBuffer, outLength);
    // The plaintext in the reply is wiped on every path where a block came back, including when
    // copying it out failed.
    if (out[0].block != nullptr)
        qelSecureWipe(out[0].block, std::size_t(out[0].length));
    return s;
}

QELStatus qelKeyObjSignDispatch(QELKeyObject *key, const void *passphrase, std::size_t length, u8 isPasskey,
                                u32 cachePeriod, u8 selector, std::int32_t hashAlgorithm, const u8 *hash,
                                std::size_t hashLength, std::int32_t format, u8 **outBuffer, std::size_t *outLength)
{
    clearBuffer(outBuffer, outLength);
    if (outBuffer == nullptr || outLength == nullptr)
        return QELError_BadParams;
    std::array<QELRPCItem, 8> in{qelRPCValue(handleOf(key))};
    passItems(&in[1], passphrase, length, isPasskey, cachePeriod, selector);
    in[5] = qelRPCValue(u32(hashAlgorithm));
    in[6] = qelRPCBytes(hash, hashLength);
    in[7] = qelRPCValue(u32(format));
    Reply<1> out;
    QELStatus s = invokeOn(key, QELRPCCall_KeyObjSign, in, out.items);
    // The signature is handed out as a context block copied by blockOut.
    return s != QELError_NoErr ? s : blockOut(contextOf(key), out[0], outBuffer, outLength);
}

QELStatus qelKeyObjVerifyDispatch(QELKeyObject *key, const u8 *signature, std::size_t signatureLength,
                                  std::int32_t hashAlgorithm, const u8 *hash, std::size_t hashLength,
                                  std::int32_t format)
{
    if (hash == nullptr || signature == nullptr)
        return QELError_BadParams;
    // The hash is sent before the algorithm, and both come before the signature.
    const std::array<QELRPCItem, 5> in{qelRPCValue(handleOf(key)), qelRPCBytes(hash, hashLength),
                                       qelRPCValue(u32(hashAlgorithm)), qelRPCBytes(signature, signatureLength),
                                       qelRPCValue(u32(format))};
    Reply<1> out;
    QELStatus s = invokeOn(key, QELRPCCall_KeyObjVerify, in, out.items);
    // Reply item 0 is itself a status, the verification result, and it becomes the call's result.
    return s != QELError_NoErr ? s : QELStatus(std::int32_t(out[0].value));
}

QELStatus qelKeyObjEncryptDispatch(QELKeyObject *key, const u8 *input, std::size_t length, std::int32_t format,
                                   u8 **outBuffer, std::size_t *outLength)
{
    clearBuffer(outBuffer, outLength);
    if (outBuffer == nullptr || outLength == nullptr)
        return QELError_BadParams;
    const std::array<QELRPCItem, 3> in{qelRPCValue(handleOf(key)), qelRPCBytes(input, length),
                                       qelRPCValue(u32(format))};
    Reply<1> out;
    QELStatus s = invokeOn(key, QELRPCCall_KeyObjEncrypt, in, out.items);
    return s != QELError_NoErr ? s : blockOut(contextOf(key), out[0], outBuffer, outLength);
}

QELStatus qelKeyObjOpSizesDispatch(QELKeyObject *key, std::int32_t *outEncrypted, std::int32_t *outPlaintext,
                                   std::int32_t *outSignature, std::int32_t format)
{
    std::int32_t *outs[3] = {outEncrypted, outPlaintext, outSignature};
    for (std::int32_t *o : outs)
        if (o != nullptr)
            *o = 0;
    // Outputs are zeroed first. The request tells the service which of the three sizes are wanted,
    // as 0 or 1 per output.
    const std::array<QELRPCItem, 5> in{qelRPCValue(handleOf(key)), qelRPCValue(outEncrypted != nullptr ? 1 : 0),
                                       qelRPCValue(outPlaintext != nullptr ? 1 : 0),
                                       qelRPCValue(outSignature != nullptr ? 1 : 0), qelRPCValue(u32(format))};
    Reply<3> out;
    QELStatus s = invokeOn(key, QELRPCCall_KeyObjOpSizes, in, out.items);
    if (s != QELError_NoErr)
        return s;
    // Null outputs are skipped, and each value is cut to 32 bits.
    for (int i = 0; i < 3; ++i)
        if (outs[i] != nullptr)
            *outs[i] = std::int32_t(out[i].value);
    return QELError_NoErr;
}

// ---- signatures and trust -------------------------------------------------------------------------

namespace {
// Calls 17 and 18: a set checked where its database lives; the objects
// whose information changed are fetched again.
QELStatus setCall(std::uint32_t call, QELKeySet *set, QELKeyDB *second, u64 last)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    std::vector<u64> handles;
    if (QELStatus s = handlesOfSet(set, handles); s != QELError_NoErr)
        return s;
    // `last` carries recheck for the signature check and `now` for trust propagation.
    const std::array<QELRPCItem, 4> in{qelRPCValue(handleOf(set->db)),
                                       qelRPCBytes(handles.data(), handles.size() * 8),
                                       qelRPCValue(handleOf(second)), qelRPCValue(last)};
    Reply<1> out;
    QELStatus s = invokeOn(set->db, call, in, out.items);
    // Objects whose information changed are marked for fetching again in the set's database.
    if (s == QELError_NoErr)
        refetch(set->db, out[0]);
    return s;
}
} // namespace

QELStatus qelKeySigCheckSetWithProgressDispatch(QELKeySet *set, QELKeyDB *second, bool recheck,
                                                QELEventHandler handler, void *userValue)
{
    // Without a handler, or for a set held in this process, the whole check runs as a single call
    // through setCall.
    if (handler == nullptr || !qelKeySetIsValid(set) || !remoteDB(set->db))
        return setCall(QELRPCCall_KeySigCheckSetWithProgress, set, second, recheck ? 1 : 0);
    // The handler lives in this process and the service cannot call it: the
    // service counts the signatures and checks the CRLs (call 19), then each
    // signature is checked through the service one by one (call 20) and the
    // handler told after each. What changed is fetched again.
    std::vector<u64> handles;
    if (QELStatus s = handlesOfSet(set, handles); s != QELError_NoErr)
        return s;
    const std::array<QELRPCItem, 4> in{qelRPCValue(handleOf(set->db)),
                                       qelRPCBytes(handles.data(), handles.size() * 8),
                                       qelRPCValue(handleOf(second)), qelRPCValue(recheck ? 1 : 0)};
    Reply<2> out;
    // Reply item 0 is the signature total used for progress. Item 1 holds the handles of the keys
    // whose information changed, which are made into a set.
    QELStatus s = invokeOn(set->db, QELRPCCall_KeySigCountAndCheckCRLs, in, out.items);
    QELKeySet *changed = nullptr;
    if (s == QELError_NoErr)
        s = setFromHandles(set->db, out[1], &changed);
    if (s != QELError_NoErr)
        return s;
    // Progress starts at 0 out of out[0].value signatures.
    QELKeySigProgress progress{qelKeySetContext(set), handler, userValue, 0, out[0].value};
    s = qelKeySigCheckSet(set, second, recheck, false, true, qelKeySigProgress, &progress, changed);
    // The changed set is marked and released whatever the check returned.
    qelKeySetMarkNotLoadedAndRelease(changed);
    return s;
}

QELStatus qelKeySigCheckOneDispatch(QELKeyDB *db, QELKeyObject *sig, QELKeyDB *second, bool recheck,
                                     bool revocationsOnly, u8 *outFound, u8 *outChanged, u8 *outValid)
{
    // All three outputs are required. They are written only on success, each as 0 or 1.
    if (outFound == nullptr || outChanged == nullptr || outValid == nullptr)
        return QELError_BadParams;
    const std::array<QELRPCItem, 5> in{qelRPCValue(handleOf(db)), qelRPCValue(handleOf(sig)),
                                       qelRPCValue(handleOf(second)), qelRPCValue(recheck ? 1 : 0),
                                       qelRPCValue(revocationsOnly ? 1 : 0)};
    Reply<3> out;
    QELStatus s = invokeOn(db, QELRPCCall_KeySigCheckOne, in, out.items);
    if (s != QELError_NoErr)
        return s;
    *outFound = out[0].value != 0 ? 1 : 0;
    *outChanged = out[1].value != 0 ? 1 : 0;
    *outValid = out[2].value != 0 ? 1 : 0;
    return QELError_NoErr;
}

QELStatus qelTrustPropagateDispatch(QELKeySet *set, QELKeyDB *second, std::uint32_t now)
{
    // The set's top-level keys go by handle. The objects named in the reply are then marked for
    // fetching again.
    return setCall(QELRPCCall_TrustPropagate, set, second, now);
}

void qelKeyDispatchInstall()
{
    // The table has static storage, so it outlives this call; the installer receives only its
    // address.
    static constexpr QELKeysServiceSeams kSeams{
        .passCacheGetCounts = qelPassCacheGetCountsDispatch,
        .passCachePurge = qelPassCachePurgeDispatch,
        .tokenCount = qelTokenCountDispatch,
        .tokenGetInfo = qelTokenGetInfoDispatch,
        .tokenSubmitSecret = tokenSecretDispatch<QELRPCCall_TokenSubmitSecret>,
        .tokenSetSecret = tokenSecretDispatch<QELRPCCall_TokenSetSecret>,
        .tokenReplaceSecret = qelTokenReplaceSecretDispatch,
        .tokenSetConfigString = qelTokenSetConfigStringDispatch,
        .tokenCopyKey = qelTokenCopyKeyDispatch,
        .tokenKeyCommand = qelTokenKeyCommandDispatch,
        .keySetOwnerTrust = qelKeySetOwnerTrustDispatch,
        .keySetEnabled = qelKeySetEnabledDispatch,
        .keyPassphraseToPasskey = qelKeyPassphraseToPasskeyDispatch,
        .keySetAxiomatic = qelKeySetAxiomaticDispatch,
        .keyPassphraseIsValid = qelKeyPassphraseIsValidDispatch,
        .sigRevoke = qelSigRevokeDispatch,
        .keyRevoke = qelKeyRevokeDispatch,
        .userIDCertify = qelUserIDCertifyDispatch,
        .userIDSetPrimary = qelUserIDSetPrimaryDispatch,
        .keyAddUserID = qelKeyAddUserIDDispatch,
        .keyChangePassphrase = qelKeyChangePassphraseDispatch,
        .keySetPreferences = qelKeySetPreferencesDispatch,
        .keyAddRevokers = qelKeyAddRevokersDispatch,
        .keyGenerate = qelKeyGenerateDispatch,
        .keyDBAddGeneratedKey = qelKeyDBAddGeneratedKeyDispatch,
        .keyDBAddGeneratedSubKey = qelKeyDBAddGeneratedSubKeyDispatch,
        .keyDBNewInMemory = qelKeyDBNewInMemoryDispatch,
        .keyDBOpenFiles = qelKeyDBOpenFilesDispatch,
        .keyDBOpenFromBuffer = qelKeyDBOpenFromBufferDispatch,
        .keyDBRelease = qelKeyDBReleaseDispatch,
        .keyDBCommit = qelKeyDBCommitDispatch,
        .keyDBSetKeepAlive = qelKeyDBSetKeepAliveDispatch,
        .keyDBCloseUnreferenced = qelKeyDBCloseUnreferencedDispatch,
        .keyDBFindKeyByID = qelKeyDBFindKeyByIDDispatch,
        .keyDBRemoveObject = qelKeyDBRemoveObjectDispatch,
        .keyDBCopyObject = qelKeyDBCopyObjectDispatch,
        .keyDBAddKeySet = qelKeyDBAddKeySetDispatch,
        .keyDBTakeClientChanges = qelKeyDBTakeClientChangesDispatch,
        .keyDBFetchAllKeys = qelKeyDBFetchAllKeysDispatch,
        .keyObjFetchInfo = qelKeyObjFetchInfoDispatch,
        .keyObjLockingInfo = qelKeyObjLockingInfoDispatch,
        .keyObjUnlock = qelKeyObjUnlockDispatch,
        .keyObjDecrypt = qelKeyObjDecryptDispatch,
        .keyObjSign = qelKeyObjSignDispatch,
        .keyObjVerify = qelKeyObjVerifyDispatch,
        .keyObjEncrypt = qelKeyObjEncryptDispatch,
        .keyObjOpSizes = qelKeyObjOpSizesDispatch,
        .keySigCheckSetWithProgress = qelKeySigCheckSetWithProgressDispatch,
        .keySigCheckOne = qelKeySigCheckOneDispatch,
        .trustPropagate = qelTrustPropagateDispatch,
    };
    qelKeysServiceSeamsInstall(&kSeams);
}
