// The in-process branch of every call of the service protocol. It takes the
// call's request items and produces its reply items in the same form as the
// service's reply: changed keys as key-tree arrays, changed objects as
// object-handle arrays, data as new blocks. It is also what a service runs
// for each request, so it records which keys and objects a call changed for
// the other clients of a database.
#include "qelRPCCallsInternal.h"

#include "qelContextInternal.h"
#include "qelEnumeratedSet.h"
#include "qelEnumeratedSetInternal.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyGenInternal.h"
#include "qelKeyGenParamsInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyManInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyProperty.h"
#include "qelKeyPropertyInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeySigInternal.h"
#include "qelKeyTreeFlattenInternal.h"
#include "qelMemoryInternal.h"
#include "qelPassCachInternal.h"
#include "qelPkAlgInternal.h"
#include "qelRandomContextInternal.h"
#include "qelRandomPoolInternal.h"
#include "qelRandomSeedFileInternal.h"
#include "qelRandomSourcesInternal.h"
#include "qelTokenInternal.h"
#include "qelTrustPropInternal.h"
#include "qelTrustStaleInternal.h"
#include "qelWipe.h"

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <unordered_set>
#include <vector>

namespace {

using Items = std::span<const QELRPCItem>;
using Outs = std::span<QELRPCItem>;

// Resolves a request item's value to a key object through qelRPCObjectOf; validity is not checked
// here but left to the callers that need it.
QELKeyObject *objectOf(const QELRPCItem &item) { return qelRPCObjectOf<QELKeyObject>(item.value); }
QELKeyDB *dbOf(const QELRPCItem &item) { return qelRPCObjectOf<QELKeyDB>(item.value); }
// Keeps only the low 8 bits, so a value of 0x100 reads as flag 0; intOf and u32Of likewise keep
// the low 32 bits.
std::uint8_t flagOf(const QELRPCItem &item) { return static_cast<std::uint8_t>(item.value); }
std::int32_t intOf(const QELRPCItem &item) { return static_cast<std::int32_t>(item.value); }
std::uint32_t u32Of(const QELRPCItem &item) { return static_cast<std::uint32_t>(item.value); }

// A passphrase group: passphrase, is-passkey flag, cache time, cache flag.
QELPassArgs passAt(Items in, std::size_t i)
{
    // Reads four consecutive items from index i: the passphrase string, then the is-passkey flag,
    // cache time and cache flag. For example, passAt(in, 1) reads items 1 to 4, so the request
    // must reach i + 3.
    QELPassArgs pass;
    pass.passphrase = in[i].data;
    pass.length = std::size_t(in[i].length);
    pass.isPasskey = flagOf(in[i + 1]);
    pass.cacheTime = u32Of(in[i + 2]);
    pass.cacheForAll = flagOf(in[i + 3]);
    return pass;
}

// A context given by the caller wins; otherwise the database's own context is used, and null when
// the database does not pass its validity check.
QELContext *contextFor(QELContext *context, QELKeyDB *db)
{
    if (context != nullptr)
        return context;
    return qelKeyDBIsValid(db) ? qelKeyDBContext(db) : nullptr;
}

QELContext *contextFor(QELContext *context, QELKeyObject *object)
{
    if (context != nullptr)
        return context;
    return qelKeyObjIsValid(object) ? qelKeyObjContext(object) : nullptr;
}

// Reply values, written only when the back end succeeded.
QELStatus valuesOut(QELStatus status, Outs out, std::initializer_list<std::uint64_t> values)
{
    // Values fill reply items 0, 1, 2 and on, in list order; on failure the items stay as
    // qelRPCRunLocal cleared them.
    if (status == QELError_NoErr) {
        std::size_t i = 0;
        for (std::uint64_t value : values)
            out[i++].value = value;
    }
    return status;
}

// A reply byte string: the block handed over with the status.
QELStatus blockOut(QELRPCItem &out, void *block, std::uint64_t length, QELStatus status = QELError_NoErr)
{
    // Records the block whatever the status, so a failing back end's buffer is still held by the
    // reply item for qelRPCRunLocal to release.
    out.block = block;
    out.length = length;
    return status;
}

// A copy of bytes in a new block of the context.
QELStatus copyOut(QELContext *context, const void *bytes, std::size_t length, QELRPCItem &out)
{
    // A zero length still allocates a block, and the copy is skipped so the source may then be
    // null.
    void *block = qelContextMemAlloc(context, length, 0);
    if (block == nullptr)
        return QELError_OutOfMemory;
    if (length != 0)
        std::memcpy(block, bytes, length);
    return blockOut(out, block, length);
}

// The handles of a request byte string, aligned (request items are only
// aligned to four bytes).
std::vector<std::uint64_t> handlesOf(const QELRPCItem &item)
{
    // The count truncates: a 20-byte string gives 2 handles and its last 4 bytes are ignored.
    std::vector<std::uint64_t> handles(std::size_t(item.length / 8));
    if (!handles.empty())
        std::memcpy(handles.data(), item.data, handles.size() * 8);
    return handles;
}

// Clears the output first, so callers that release on failure see null. An empty string builds a
// set from zero handles.
QELStatus setOf(QELKeyDB *db, const QELRPCItem &item, QELKeySet **outSet)
{
    *outSet = nullptr;
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    std::vector<std::uint64_t> handles = handlesOf(item);
    return qelKeySetBuildFromObjectIDs(db, handles.data(), handles.size() * 8, outSet);
}

// Tolerates null so callers can release sets that were never built.
void releaseSet(QELKeySet *set)
{
    if (set != nullptr)
        qelKeySetReleaseInternal(set, false);
}

// The set is handed to the conversion, and callers do not release it after this; on success its
// handle array becomes the reply string, measured in bytes.
QELStatus idsOut(QELKeySet *set, QELRPCItem &out)
{
    std::uint64_t *array = nullptr;
    std::size_t bytes = 0;
    QELStatus s = qelKeySetToObjectIDsAndRelease(set, &array, &bytes);
    if (s != QELError_NoErr)
        return s;
    return blockOut(out, array, bytes);
}

// Flattens count keys from first, limited by filter when it is not null, into one block that
// becomes the reply string.
QELStatus treeOut(QELContext *context, QELKeyObject *first, std::uint32_t count, QELKeySet *filter,
                  QELRPCItem &out)
{
    std::uint64_t *block = nullptr;
    std::uint64_t size = 0;
    QELStatus s = qelKeyTreeFlatten(context, first, count, filter, &block, &size);
    if (s != QELError_NoErr)
        return s;
    return blockOut(out, block, size);
}

// Counts by walking the whole next chain, so the cost grows with the number of keys in the list.
std::uint32_t listLength(QELKeyDB *db)
{
    std::uint32_t n = 0;
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        ++n;
    return n;
}

// Notes one key for the other clients, with the three set arguments left null.
QELStatus noteKey(QELKeyObject *key)
{
    return qelKeyDBNoteChangeForOtherClients(nullptr, nullptr, nullptr, key);
}

// A database with all its keys flattened (calls 11 and 12); the database
// goes again when flattening fails.
// The client served comes to a database it opened or made: from now on its
// record collects what the database's other clients change.
QELStatus joinClient(QELKeyDB *db)
{
    // A context with no client being served (a call run in process) has nothing to record, and
    // that counts as success.
    void *client = qelContextGetClient(qelKeyDBContext(db));
    return client != nullptr ? qelKeyDBAddClientRecord(db, client) : QELError_NoErr;
}

// A null database returns the back end's status, or QELError_BadParams when it claimed success.
// The count is taken before the client joins and before flattening. Any failure after that
// releases the database, so it is never handed out. The tree goes into the item the caller
// chooses: out[2] for files, out[3] for a buffer.
QELStatus openedOut(QELContext *context, QELKeyDB *db, QELStatus status, Outs out, QELRPCItem &tree)
{
    if (db == nullptr)
        return status != QELError_NoErr ? status : QELError_BadParams;
    const std::uint32_t count = listLength(db);
    QELStatus s = joinClient(db);
    if (s == QELError_NoErr)
        s = treeOut(contextFor(context, db), db->firstKey, count, nullptr, tree);
    if (s != QELError_NoErr) {
        static_cast<void>(qelKeyDBReleaseLocal(db));
        return s;
    }
    out[0].value = qelRPCHandleOf(db);
    out[1].value = count;
    return QELError_NoErr;
}

// The information-block sizes by object type.
std::size_t infoSize(QELKeyObject *object)
{
    // The block copied is exactly this size, so each type must map to the info structure its
    // qelKeyObjInfo holds; unlisted types get QELOtherInfo.
    switch (qelKeyObjType(object)) {
    case QELObjectType_Key:
    case QELObjectType_SubKey:
        return sizeof(QELKeyInfo);
    case QELObjectType_UserID:
        return sizeof(QELUserIDInfo);
    case QELObjectType_Signature:
        return sizeof(QELSigInfo);
    case QELObjectType_CRL:
        return sizeof(QELCRLInfo);
    default:
        return sizeof(QELOtherInfo);
    }
}

// Null for an invalid context, a missing random context or one without a descriptor. The random
// calls map null to QELError_BadParams when no context was given and to QELError_Unavailable
// otherwise.
QELRandomContext *randomOf(QELContext *context)
{
    if (!qelContextIsValid(context))
        return nullptr;
    QELRandomContext *random = qelContextGetRandomContext(context);
    return random != nullptr && random->descriptor != nullptr ? random : nullptr;
}

// Key edits that hand back one changed key (calls 22 to 26, 31, 32): the
// back end's status, then the change noted and the tree flattened.
QELStatus editedOut(QELContext *context, QELStatus status, QELKeyObject *noted, QELKeyObject *flattened,
                    QELRPCItem &out)
{
    // A failure returns before any noting or flattening. A null noted skips the note but still
    // flattens a one-key tree from flattened.
    if (status != QELError_NoErr)
        return status;
    if (noted != nullptr)
        static_cast<void>(noteKey(noted));
    return treeOut(contextFor(context, flattened), flattened, 1, nullptr, out);
}

QELKeyObject *parentOf(QELKeyObject *object)
{
    // The parent is returned only if it passes the object validity check, so a signature or user
    // ID with no valid parent yields null.
    void *parent = qelKeyObjParent(object);
    return qelKeyObjIsValid(static_cast<QELKeyObject *>(parent)) ? static_cast<QELKeyObject *>(parent) : nullptr;
}

// Preference ids (32 bits each) from a request string, aligned.
std::vector<std::uint32_t> idsOf(const QELRPCItem &item)
{
    // The count truncates to whole 32-bit ids: a 10-byte string gives 2 ids.
    std::vector<std::uint32_t> ids(std::size_t(item.length / 4));
    if (!ids.empty())
        std::memcpy(ids.data(), item.data, ids.size() * 4);
    return ids;
}

// Calls 48 and 49: the secret-key object and parameter record of a key made
// elsewhere.
struct Generated {
    // Owns the rebuilt key and parameters, so every early return of rebuildGenerated or its
    // callers destroys and frees whichever were made.
    QELSecretKeyObject *key = nullptr;
    QELKeyGenParams *params = nullptr;
    QELContext *context = nullptr;
    ~Generated()
    {
        if (key != nullptr)
            static_cast<void>(key->destroy(key));
        if (params != nullptr)
            qelKeyGenParamsFree(params);
    }
};

// The parameters are unflattened first because the algorithm and packet version come from them; a
// version below 4 passes 1 to the secret-key rebuild. A null result with a success status becomes
// QELError_BadParams. Only a non-null, non-empty passphrase is cached for the key, and a cache
// failure is the result.
QELStatus rebuildGenerated(QELContext *context, const QELRPCItem &secret, const QELRPCItem &flat,
                           const QELPassArgs &pass, Generated &g)
{
    g.context = context;
    QELStatus s = QELError_NoErr;
    g.params = qelKeyGenParamsUnflatten(context, static_cast<const std::uint8_t *>(flat.data), flat.length, &s);
    if (g.params == nullptr)
        return s != QELError_NoErr ? s : QELError_BadParams;
    g.key = qelSecretKeyObjectFromData(context, qelKeyGenParamsAlgorithm(g.params),
                                       static_cast<const std::uint8_t *>(secret.data), std::size_t(secret.length),
                                       qelKeyGenParamsVersion(g.params) < 4 ? 1 : 0, nullptr, &s);
    if (g.key == nullptr)
        return s != QELError_NoErr ? s : QELError_BadParams;
    if (pass.passphrase != nullptr && pass.length != 0)
        return qelPassCacheAddForKey(g.key, pass.passphrase, pass.length, pass.isPasskey, pass.cacheTime,
                                     pass.cacheForAll);
    return QELError_NoErr;
}

// A key or subkey made elsewhere and added (calls 48 and 49): its tree and
// its handle.
QELStatus generatedOut(QELContext *context, QELKeyObject *made, QELKeyObject *noted, QELStatus status, Outs out)
{
    // A null result returns the status, or QELError_BadParams when the status was success.
    // Otherwise noted is noted and made's tree flattened, and the handle is set only if that
    // succeeds.
    if (made == nullptr)
        return status != QELError_NoErr ? status : QELError_BadParams;
    const QELStatus s = editedOut(context, QELError_NoErr, noted, made, out[0]);
    if (s == QELError_NoErr)
        out[1].value = qelRPCHandleOf(made);
    return s;
}

QELStatus runKeyGenerate(QELContext *context, Items in, Outs out)
{
    // Items sit at fixed positions: 0 the database, 1 the master (0 for a new primary key), 2 to 6
    // the algorithm, sizes, creation and validity. Items 7 to 12 are the user ID and passphrases;
    // 13 and 14 the handler and user value; 15 to 18 generation and token flags; 19 to 22 the sets
    // and classes; 23 to 29 preferences, key server and flags.
    QELKeyGenJob job{};
    job.db = dbOf(in[0]);
    job.master = in[1].value != 0 ? objectOf(in[1]) : nullptr;
    if (!qelKeyDBIsValid(job.db) || (job.master != nullptr && !qelKeyObjIsValid(job.master)))
        return QELError_BadParams;
    QELKeyGenRequest &r = job.request;
    r.context = contextFor(context, job.db);
    r.algorithm = static_cast<std::uint8_t>(in[2].value);
    r.bits = u32Of(in[3]);
    r.subgroupBits = u32Of(in[4]);
    r.creation = u32Of(in[5]);
    // A creation time of 0 is taken as not given.
    r.creationGiven = r.creation != 0;
    r.validityDays = static_cast<std::uint16_t>(in[6].value);
    job.userID = in[7].data;
    job.userIDLength = std::size_t(in[7].length);
    job.pass.passphrase = in[8].data;
    job.pass.length = std::size_t(in[8].length);
    job.pass.isPasskey = flagOf(in[9]);
    job.masterPass.passphrase = in[10].data;
    job.masterPass.length = std::size_t(in[10].length);
    // The cache time and cache flag at 11 and 12 join the new key's passphrase group, while item
    // 10 supplies only the master's passphrase.
    job.pass.cacheTime = u32Of(in[11]);
    job.pass.cacheForAll = flagOf(in[12]);
    // The handler is a value of the client's process: only a client in this
    // process can be called back.
    job.handler = reinterpret_cast<QELEventHandler>(static_cast<std::uintptr_t>(in[13].value));
    job.userValue = qelRPCObjectOf<void>(in[14].value);
    r.fastGeneration = flagOf(in[15]);
    r.entropyCheck = flagOf(in[16]) != 0;
    job.tokenPresent = flagOf(in[17]) != 0;
    job.tokenNumber = u32Of(in[18]);
    QELKeySet *additional = nullptr, *revokers = nullptr;
    QELStatus s = QELError_NoErr;
    // Sets are resolved in the master's database when a subkey is generated, and in the target
    // database otherwise.
    QELKeyDB *setDB = job.master != nullptr ? qelKeyObjKeyDB(job.master) : job.db;
    if (in[19].length != 0)
        s = setOf(setDB, in[19], &additional);
    if (s != QELError_NoErr)
        return s;
    job.additional = additional;
    job.additionalClass = flagOf(in[20]);
    if (in[21].length != 0)
        s = setOf(setDB, in[21], &revokers);
    // The additional set, already built, is released when the revoker set fails.
    if (s != QELError_NoErr) {
        releaseSet(additional);
        return s;
    }
    job.revokers = revokers;
    job.revokerClass = flagOf(in[22]);
    // The id vectors must outlive qelKeyGenerateLocal, because the request keeps pointers into
    // them; an empty vector passes null with 0 bytes.
    const std::vector<std::uint32_t> ciphers = idsOf(in[23]);
    r.preferredCiphers = ciphers.empty() ? nullptr : ciphers.data();
    r.preferredCiphersBytes = ciphers.size() * 4;
    const std::vector<std::uint32_t> compression = idsOf(in[24]);
    r.preferredCompression = compression.empty() ? nullptr : compression.data();
    r.preferredCompressionBytes = compression.size() * 4;
    r.keyServer = static_cast<const std::uint8_t *>(in[25].data);
    r.keyServerLength = std::size_t(in[25].length);
    r.keyFlags = u32Of(in[26]);
    r.keyFlagsPresent = flagOf(in[27]) != 0;
    r.keyServerPrefs = u32Of(in[28]);
    r.keyServerPrefsPresent = flagOf(in[29]) != 0;
    QELKeyObject *made = nullptr;
    s = qelKeyGenerateLocal(job, &made);
    // Both sets are released whether generation succeeded or not.
    releaseSet(additional);
    releaseSet(revokers);
    if (s != QELError_NoErr)
        return s;
    s = editedOut(context, s, made, made, out[0]);
    if (s == QELError_NoErr)
        out[1].value = qelRPCHandleOf(made);
    return s;
}

QELStatus runTokenGetInfo(QELContext *context, Items in, Outs out)
{
    // The record's first four bytes come from the second request value; the reply reads fixed
    // offsets of the record the token layer filled.
    QELTokenInfo info{};
    std::memcpy(info.data, &in[1].value, 4);
    QELStatus s = qelTokenGetInfoLocal(context, intOf(in[0]), &info);
    if (s != QELError_NoErr)
        return s;
    auto word = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, info.data + offset, 4);
        return std::uint64_t(v);
    };
    out[0].value = word(0);
    out[1].value = info.data[68];
    for (int i = 0; i < 4; ++i)
        out[2 + i].value = word(72 + 4 * std::size_t(i));
    // Each row is {offset, field size}, and strnlen bounds the copy: a 32-byte field with no NUL
    // is copied whole as 32 bytes. A failed copy returns with earlier texts still held in the
    // reply items.
    const std::size_t texts[3][2] = {{4, 32}, {36, 16}, {52, 16}};
    for (int i = 0; i < 3; ++i) {
        const char *text = reinterpret_cast<const char *>(info.data + texts[i][0]);
        s = copyOut(context, text, strnlen(text, texts[i][1]), out[6 + i]);
        if (s != QELError_NoErr)
            return s;
    }
    // The word at 92 is reply item 9 and the word at 88 is item 10, the reverse of their order in
    // the record.
    out[9].value = word(92);
    out[10].value = word(88);
    return QELError_NoErr;
}

QELStatus runTakeClientChanges(QELContext *context, QELKeyDB *db, Outs out)
{
    QELKeySet *changedKeys = nullptr, *refetch = nullptr;
    // Both sets are made empty in the database for qelKeyDBTakeClientChanges to fill: keys whose
    // trees the client takes, and objects it must fetch again.
    QELStatus s = qelEnumeratedSetNewEmpty(db, &changedKeys);
    if (s == QELError_NoErr)
        s = qelEnumeratedSetNewEmpty(db, &refetch);
    if (s == QELError_NoErr)
        s = qelKeyDBTakeClientChanges(db, changedKeys, refetch);
    std::uint32_t members = 0;
    if (s == QELError_NoErr) {
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            members += qelKeySetHas(k, changedKeys) ? 1 : 0;
        s = treeOut(contextFor(context, db), db->firstKey, listLength(db), changedKeys, out[1]);
    }
    // The changed-key set is released on every path, and the refetch set by idsOut or here on
    // failure.
    releaseSet(changedKeys);
    if (s != QELError_NoErr) {
        releaseSet(refetch);
        return s;
    }
    s = idsOut(refetch, out[2]);
    if (s != QELError_NoErr) {
        // A failure to convert the refetch set releases the tree already placed in reply item 1.
        qelRPCItemsRelease(out.subspan(1, 1));
        return s;
    }
    out[0].value = members;
    return QELError_NoErr;
}

// Calls 13, 17, 18 and 19: a back end that collects changed objects.
template <typename Run>
QELStatus changedOut(QELKeyDB *db, QELKeySet *input, QELRPCItem &out, Run run)
{
    // The input set is released on every path, even when the changed set could not be made. On
    // success the changes are noted for other clients and the set is handed over as the reply's
    // handle array.
    QELKeySet *changed = nullptr;
    QELStatus s = qelEnumeratedSetNewEmpty(db, &changed);
    if (s == QELError_NoErr)
        s = run(changed);
    releaseSet(input);
    if (s != QELError_NoErr) {
        releaseSet(changed);
        return s;
    }
    static_cast<void>(qelKeyDBNoteChangeForOtherClients(changed, nullptr, nullptr, nullptr));
    return idsOut(changed, out);
}

QELStatus runKeyObjRawPacket(QELContext *context, Items in, Outs out)
{
    QELKeyObject *o = objectOf(in[0]);
    if (!qelKeyObjIsValid(o))
        return QELError_BadParams;
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(o, &length);
    // A null raw packet gives an empty reply block rather than a failure.
    return copyOut(contextFor(context, o), packet, packet != nullptr ? length : 0, out[0]);
}

QELStatus runKeyDBFindKeyByID(QELContext *, Items in, Outs out)
{
    QELKeyID id{};
    // The key ID string must match the structure's size exactly; it is copied out because request
    // items are not aligned for it.
    if (in[1].length != sizeof id)
        return QELError_BadParams;
    std::memcpy(&id, in[1].data, sizeof id);
    QELKeyObject *found = nullptr;
    QELStatus s = qelKeyDBFindKeyByIDLocal(dbOf(in[0]), &id, flagOf(in[2]) != 0, flagOf(in[3]) != 0, &found);
    if (s == QELError_NoErr)
        out[0].value = qelRPCHandleOf(found);
    return s;
}

QELStatus runKeyObjEncrypt(QELContext *, Items in, Outs out)
{
    std::uint8_t *buffer = nullptr;
    std::size_t length = 0;
    QELStatus s = qelKeyObjEncryptLocal(objectOf(in[0]), static_cast<const std::uint8_t *>(in[1].data),
                                        std::size_t(in[1].length), intOf(in[2]), &buffer, &length);
    return blockOut(out[0], buffer, length, s);
}

QELStatus runKeyObjDecrypt(QELContext *, Items in, Outs out)
{
    const QELPassArgs p = passAt(in, 1);
    std::uint8_t *buffer = nullptr;
    std::size_t length = 0;
    QELStatus s = qelKeyObjDecryptLocal(objectOf(in[0]), p.passphrase, p.length, p.isPasskey, p.cacheTime,
                                        p.cacheForAll, static_cast<const std::uint8_t *>(in[5].data),
                                        std::size_t(in[5].length), intOf(in[6]), &buffer, &length);
    return blockOut(out[0], buffer, length, s);
}

QELStatus runKeyObjVerify(QELContext *, Items in, Outs out)
{
    QELStatus r = qelKeyObjVerifyLocal(objectOf(in[0]), static_cast<const std::uint8_t *>(in[3].data),
                                       std::size_t(in[3].length), intOf(in[2]),
                                       static_cast<const std::uint8_t *>(in[1].data), std::size_t(in[1].length),
                                       intOf(in[4]));
    // A negative result is the failure; any other value, for example 1, becomes reply value 1 with
    // success.
    if (r < 0)
        return r;
    out[0].value = std::uint32_t(r);
    return QELError_NoErr;
}

QELStatus runKeyObjSign(QELContext *, Items in, Outs out)
{
    const QELPassArgs p = passAt(in, 1);
    std::uint8_t *buffer = nullptr;
    std::size_t length = 0;
    QELStatus s = qelKeyObjSignLocal(objectOf(in[0]), p.passphrase, p.length, p.isPasskey, p.cacheTime,
                                     p.cacheForAll, intOf(in[5]), static_cast<const std::uint8_t *>(in[6].data),
                                     std::size_t(in[6].length), intOf(in[7]), &buffer, &length);
    return blockOut(out[0], buffer, length, s);
}

QELStatus runKeyObjUnlock(QELContext *, Items in, Outs out)
{
    const QELPassArgs p = passAt(in, 1);
    // The unlock result goes back as 1 or 0 while the call itself always succeeds.
    out[0].value = qelKeyObjUnlockLocal(objectOf(in[0]), p.passphrase, p.length, p.isPasskey, p.cacheTime,
                                        p.cacheForAll)
                       ? 1
                       : 0;
    return QELError_NoErr;
}

QELStatus runKeyObjOpSizes(QELContext *, Items in, Outs out)
{
    std::int32_t sizes[3] = {};
    // A size is computed only if its flag (items 1 to 3) asks for it. Sizes not asked for stay 0
    // and are still written on success.
    QELStatus s = qelKeyObjOpSizesLocal(objectOf(in[0]), flagOf(in[1]) ? &sizes[0] : nullptr,
                                        flagOf(in[2]) ? &sizes[1] : nullptr, flagOf(in[3]) ? &sizes[2] : nullptr,
                                        intOf(in[4]));
    for (int i = 0; i < 3 && s == QELError_NoErr; ++i)
        out[i].value = std::uint32_t(sizes[i]);
    return s;
}

QELStatus runKeyObjLockingInfo(QELContext *, Items in, Outs out)
{
    std::uint8_t needs = 0, token = 0;
    std::uint32_t cipher = 0, bits = 0;
    QELStatus s = qelKeyObjLockingInfoLocal(objectOf(in[0]), &needs, &token, &cipher, &bits);
    return valuesOut(s, out, {needs, token, cipher, bits});
}

QELStatus runKeyObjFetchInfo(QELContext *context, Items in, Outs out)
{
    QELKeyObject *o = objectOf(in[0]);
    if (!qelKeyObjIsValid(o))
        return QELError_BadParams;
    // The block is what the client reads the object's standing from: it is
    // read as a reader here reads it, after the propagation from the keys
    // the steps since named (a key added: its validity and what it lends),
    // not as the steps left it.
    QELStandingRead standing;
    // Propagation must succeed before the block is copied; if it fails, no block is returned.
    if (QELStatus s = standing.take(o); s != QELError_NoErr)
        return s;
    return copyOut(contextFor(context, o), qelKeyObjInfo(o), infoSize(o), out[0]);
}

QELStatus runKeyDBOpenFiles(QELContext *context, Items in, Outs out)
{
    QELFileSpec *imported[2] = {};
    const QELFileSpec *specs[2] = {in[1].spec, in[2].spec};
    QELStatus s = QELError_NoErr;
    // Each spec comes either as an object in the item or, failing that, imported from its
    // non-empty bytes; a spec with neither stays null. The loop stops at the first failed import.
    for (int i = 0; i < 2 && s == QELError_NoErr; ++i)
        if (specs[i] == nullptr && in[1 + i].length != 0) {
            s = qelFileSpecImportCtx(context, static_cast<const std::uint8_t *>(in[1 + i].data),
                                     std::uint32_t(in[1 + i].length), &imported[i]);
            specs[i] = imported[i];
        }
    QELKeyDB *db = nullptr;
    if (s == QELError_NoErr)
        db = qelKeyDBOpenRingFiles(context, specs[0], specs[1], u32Of(in[0]), &s);
    // Imported specs are freed after the open whether or not it succeeded.
    for (QELFileSpec *spec : imported)
        if (spec != nullptr)
            static_cast<void>(qelFileSpecFree(spec));
    return openedOut(context, db, s, out, out[2]);
}

QELStatus runKeyDBOpenFromBuffer(QELContext *context, Items in, Outs out)
{
    QELStatus s = QELError_NoErr;
    // The reply tree goes in out[3], leaving out[2] empty for this call.
    QELKeyDB *db = qelKeyDBReadBuffer(context, in[0].data, std::size_t(in[0].length), &s);
    return openedOut(context, db, s, out, out[3]);
}

QELStatus runKeyDBCommit(QELContext *, Items in, Outs out)
{
    QELKeyDB *db = dbOf(in[0]);
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    return changedOut(db, nullptr, out[0], [&](QELKeySet *changed) { return qelKeyDBCommitLocal(db, changed); });
}

QELStatus runKeyDBRelease(QELContext *, Items in, Outs)
{
    return qelKeyDBIsValid(dbOf(in[0])) ? qelKeyDBReleaseLocal(dbOf(in[0])) : QELError_BadParams;
}

QELStatus runKeySetEnabled(QELContext *, Items in, Outs)
{
    // Any nonzero flag enables the key; zero disables it.
    return flagOf(in[1]) != 0 ? qelKeyEnableLocal(objectOf(in[0])) : qelKeyDisableLocal(objectOf(in[0]));
}

QELStatus runKeySetAxiomatic(QELContext *, Items in, Outs)
{
    return qelKeySetAxiomaticLocal(objectOf(in[0]), flagOf(in[1]) != 0, flagOf(in[2]) != 0, passAt(in, 3));
}

// Whether a request's handles name every live key of the database.
bool namesEveryKey(QELKeyDB *db, const QELRPCItem &item)
{
    // True when every live primary key's handle is among the request's handles. Subkeys, dead keys
    // and extra handles don't matter, and an empty key list gives true. An allocation failure
    // answers false, so the caller falls back to a set built from the handles.
    const std::vector<std::uint64_t> handles = handlesOf(item);
    try {
        const std::unordered_set<std::uint64_t> named(handles.begin(), handles.end());
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            if (qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key && named.count(qelRPCHandleOf(k)) == 0)
                return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Calls 17 to 19: a set of a database's keys (and maybe a second database
// to look signers up in) given to a back end that collects changed objects.
// A client's set of every key it holds (its root set) is the database's
// root set here too: a check or propagation over it is one over every key,
// which the trust it leaves stands on as it does in process (a reader does
// not propagate it again, and what it found beside a second database
// stays), where one over some keys leaves the steps' keys to propagate.
template <typename Run> QELStatus changedInSet(Items in, QELRPCItem &out, Run run)
{
    QELKeyDB *db = dbOf(in[0]);
    // The second database is optional: a value of 0 means none.
    QELKeyDB *second = in[2].value != 0 ? dbOf(in[2]) : nullptr;
    if (qelKeyDBIsValid(db) && namesEveryKey(db, in[1])) {
        QELKeySet *root = qelKeyDBRootSet(db);
        // The root set is passed to changedOut as no input, so the database's own set is not
        // released.
        return changedOut(db, nullptr, out, [&](QELKeySet *changed) { return run(root, second, changed); });
    }
    QELKeySet *set = nullptr;
    if (QELStatus s = setOf(db, in[1], &set); s != QELError_NoErr)
        return s;
    return changedOut(db, set, out, [&](QELKeySet *changed) { return run(set, second, changed); });
}

QELStatus runTrustPropagate(QELContext *, Items in, Outs out)
{
    return changedInSet(in, out[0], [&](QELKeySet *set, QELKeyDB *second, QELKeySet *changed) {
        return qelTrustPropagateLocal(set, second, u32Of(in[3]), changed);
    });
}

QELStatus runKeySigCheckSetWithProgress(QELContext *, Items in, Outs out)
{
    return changedInSet(in, out[0], [&](QELKeySet *set, QELKeyDB *second, QELKeySet *changed) {
        // No progress handler is passed in process; only the recheck flag from item 3 reaches the
        // check.
        return qelKeySigCheckSetWithProgress(set, second, flagOf(in[3]) != 0, nullptr, nullptr, changed);
    });
}

QELStatus runKeySigCountAndCheckCRLs(QELContext *, Items in, Outs out)
{
    std::uint32_t count = 0;
    QELStatus s = changedInSet(in, out[1], [&](QELKeySet *set, QELKeyDB *second, QELKeySet *changed) {
        return qelKeySigCountAndCheckCRLs(set, second, flagOf(in[3]) != 0, &count, changed);
    });
    // The count is written only on success, next to the changed objects in out[1].
    if (s == QELError_NoErr)
        out[0].value = count;
    return s;
}

QELStatus runKeySigCheckOne(QELContext *, Items in, Outs out)
{
    std::uint8_t found = 0, changed = 0, valid = 0;
    QELKeyDB *second = in[2].value != 0 ? dbOf(in[2]) : nullptr;
    QELStatus s = qelKeySigCheckOne(dbOf(in[0]), objectOf(in[1]), second, flagOf(in[3]) != 0,
                                    flagOf(in[4]) != 0, &found, &changed, &valid);
    return valuesOut(s, out, {found, changed, valid});
}

QELStatus runKeyAddUserID(QELContext *context, Items in, Outs out)
{
    QELKeyObject *key = objectOf(in[0]);
    QELStatus s = qelKeyAddUserIDLocal(key, flagOf(in[1]) != 0, static_cast<std::uint8_t>(in[2].value),
                                       in[3].data, std::size_t(in[3].length), passAt(in, 4));
    return editedOut(context, s, key, key, out[0]);
}

QELStatus runUserIDCertify(QELContext *context, Items in, Outs out)
{
    QELKeyObject *userID = objectOf(in[0]);
    // The regular expression travels with its NUL; one without is not
    // a string.
    const char *regex = static_cast<const char *>(in[11].data);
    // A string of length 5 whose fifth byte is NUL is accepted. A null pointer passes as no
    // expression, but a non-null one of length 0 is refused.
    if (regex != nullptr && (in[11].length == 0 || regex[in[11].length - 1] != 0))
        return QELError_BadParams;
    QELStatus s = qelUserIDCertifyLocal(userID, objectOf(in[1]), passAt(in, 2), flagOf(in[6]) != 0, u32Of(in[7]),
                                        u32Of(in[8]), flagOf(in[9]), flagOf(in[10]), regex);
    // The top key is noted only on success, and the tree flattened starts from the user ID itself.
    return editedOut(context, s, s == QELError_NoErr ? qelKeyObjTopKey(userID) : nullptr, userID, out[0]);
}

QELStatus runUserIDSetPrimary(QELContext *context, Items in, Outs out)
{
    QELKeyObject *userID = objectOf(in[0]);
    QELStatus s = qelUserIDSetPrimaryLocal(userID, passAt(in, 1));
    // The tree returned is the user ID's parent's, because the change of primary affects the whole
    // key.
    return editedOut(context, s, s == QELError_NoErr ? qelKeyObjTopKey(userID) : nullptr,
                     s == QELError_NoErr ? parentOf(userID) : nullptr, out[0]);
}

QELStatus runSigRevoke(QELContext *context, Items in, Outs out)
{
    QELKeyObject *sig = objectOf(in[0]);
    QELStatus s = qelSigRevokeLocal(contextFor(context, sig), sig, passAt(in, 1));
    return editedOut(context, s, s == QELError_NoErr ? qelKeyObjTopKey(sig) : nullptr,
                     s == QELError_NoErr ? parentOf(sig) : nullptr, out[0]);
}

QELStatus runKeyRevoke(QELContext *context, Items in, Outs out)
{
    QELKeyObject *object = objectOf(in[0]);
    if (!qelKeyObjIsValid(object))
        return QELError_BadParams;
    // A subkey goes to subkey revocation; every other type, valid checked above, to key
    // revocation.
    QELStatus s = qelKeyObjType(object) == QELObjectType_SubKey ? qelSubKeyRevokeLocal(object, passAt(in, 1))
                                                                : qelKeyRevokeLocal(object, passAt(in, 1));
    return editedOut(context, s, s == QELError_NoErr ? qelKeyObjTopKey(object) : nullptr, object, out[0]);
}

QELStatus runKeyChangePassphrase(QELContext *, Items in, Outs)
{
    QELKeyObject *key = objectOf(in[1]);
    // The object changed defaults to the key when item 2 is 0.
    QELKeyObject *object = in[2].value != 0 ? objectOf(in[2]) : key;
    return qelKeyChangePassphraseLocal(dbOf(in[0]), object, key, in[3].data, std::size_t(in[3].length),
                                       in[4].data, std::size_t(in[4].length), flagOf(in[5]), u32Of(in[6]),
                                       flagOf(in[7]));
}

QELStatus runKeyPassphraseIsValid(QELContext *, Items in, Outs out)
{
    bool valid = false;
    QELStatus s = qelKeyPassphraseIsValidLocal(objectOf(in[0]), passAt(in, 1), &valid);
    if (s == QELError_NoErr)
        out[0].value = valid ? 1 : 0;
    return s;
}

QELStatus runKeySetOwnerTrust(QELContext *, Items in, Outs)
{
    return qelKeySetOwnerTrustLocal(objectOf(in[0]), u32Of(in[1]));
}

QELStatus runKeyPassphraseToPasskey(QELContext *context, Items in, Outs out)
{
    QELKeyObject *key = objectOf(in[0]);
    if (!qelKeyObjIsValid(key))
        return QELError_BadParams;
    std::int32_t bits = 0;
    // Subkeys use the subkey locking-bits property and every other type the key property.
    QELStatus s = qelKeyObjNumberPropertyLocal(key,
                                               qelKeyObjType(key) == QELObjectType_SubKey
                                                   ? QELProperty_SubKeyLockingBits
                                                   : QELProperty_LockingBits,
                                               &bits);
    if (s != QELError_NoErr)
        return s;
    // 256 bits give 32 bytes; zero or negative bits give a zero-size block.
    const std::size_t size = bits > 0 ? std::size_t(bits) / 8 : 0;
    QELContext *ctx = contextFor(context, key);
    QELMemoryMgr *mgr = qelContextIsValid(ctx) ? qelContextMemoryMgr(ctx) : nullptr;
    // The passkey is kept in secure memory. An invalid context, a missing manager or a failed
    // allocation all give QELError_OutOfMemory.
    void *block = mgr != nullptr ? qelMemAllocSecure(mgr, size, 0) : nullptr;
    if (block == nullptr)
        return QELError_OutOfMemory;
    s = qelKeyPassphraseToPasskeyLocal(key, in[1].data, std::size_t(in[1].length),
                                       static_cast<std::uint8_t *>(block));
    // A failed derivation wipes the block before freeing it, since it may hold partial key
    // material.
    if (s != QELError_NoErr) {
        qelSecureWipe(block, size);
        static_cast<void>(qelMemFree(block));
        return s;
    }
    return blockOut(out[0], block, size);
}

QELStatus runKeyAddRevokers(QELContext *context, Items in, Outs out)
{
    QELKeyObject *key = objectOf(in[0]);
    if (!qelKeyObjIsValid(key))
        return QELError_BadParams;
    QELKeySet *revokers = nullptr;
    // Revokers are resolved in the key's own database from the handle string at item 5.
    if (QELStatus s = setOf(qelKeyObjKeyDB(key), in[5], &revokers); s != QELError_NoErr)
        return s;
    QELStatus s = qelKeyAddRevokersLocal(key, passAt(in, 1), revokers, flagOf(in[6]));
    releaseSet(revokers);
    return editedOut(context, s, key, key, out[0]);
}

QELStatus runKeySetPreferences(QELContext *context, Items in, Outs out)
{
    QELKeyObject *key = objectOf(in[0]);
    const std::vector<std::uint32_t> ids = idsOf(in[5]);
    QELStatus s = qelKeySetPreferencesLocal(key, passAt(in, 1), ids.empty() ? nullptr : ids.data(), ids.size() * 4,
                                            in[6].data, std::size_t(in[6].length), u32Of(in[7]),
                                            flagOf(in[8]) != 0, u32Of(in[9]), flagOf(in[10]) != 0);
    return editedOut(context, s, key, key, out[0]);
}

QELStatus runKeyDBCopyObject(QELContext *context, Items in, Outs out)
{
    QELKeyObject *copy = nullptr;
    // A client's copy is a step of its own, whose end is a set's end: what
    // an add in process settles after its last copy is settled after it.
    QELStatus s = qelKeyDBCopyObjectSettledLocal(dbOf(in[0]), objectOf(in[1]), &copy);
    if (s != QELError_NoErr)
        return s;
    // The tree sent is the one of the copy's top key, so copying a user ID returns its whole key.
    s = treeOut(contextFor(context, dbOf(in[0])), qelKeyObjTopKey(copy), 1, nullptr, out[0]);
    if (s == QELError_NoErr)
        out[1].value = qelRPCHandleOf(copy);
    return s;
}

QELStatus runKeyDBRemoveObject(QELContext *, Items in, Outs)
{
    QELKeyObject *object = objectOf(in[1]);
    // An invalid or already dead object counts as removed. The top key is noted before removal,
    // while it can still be reached.
    if (!qelKeyObjIsValid(object) || !qelKeyObjIsLive(object))
        return QELError_NoErr;
    static_cast<void>(noteKey(qelKeyObjTopKey(object)));
    return qelKeyObjRemoveLocal(dbOf(in[0]), object);
}

QELStatus runKeyDBNewInMemory(QELContext *context, Items, Outs out)
{
    QELKeyDB *db = nullptr;
    QELStatus s = qelKeyDBNewInMemoryLocal(context, &db);
    // A database the client could not join is released at once rather than returned.
    if (s == QELError_NoErr && (s = joinClient(db)) != QELError_NoErr)
        static_cast<void>(qelKeyDBReleaseLocal(db)); // never handed out
    if (s == QELError_NoErr)
        out[0].value = qelRPCHandleOf(db);
    return s;
}

QELStatus runKeyDBFetchAllKeys(QELContext *context, Items in, Outs out)
{
    QELKeyDB *db = dbOf(in[0]);
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    const std::uint32_t count = listLength(db);
    QELStatus s = treeOut(contextFor(context, db), db->firstKey, count, nullptr, out[1]);
    // A failed flatten releases the database itself, not just the reply.
    if (s != QELError_NoErr) {
        static_cast<void>(qelKeyDBReleaseLocal(db));
        return s;
    }
    QELKeySet *root = qelKeyDBNewRootSet(db);
    // Failing to make a root set undoes the tree already placed and releases the database,
    // reporting QELError_Unavailable.
    if (root == nullptr) {
        qelRPCItemsRelease(out.subspan(1, 1));
        static_cast<void>(qelKeyDBReleaseLocal(db));
        return QELError_Unavailable;
    }
    static_cast<void>(qelKeyDBNoteChangeForOtherClients(nullptr, nullptr, root, nullptr));
    releaseSet(root);
    out[0].value = count;
    return QELError_NoErr;
}

QELStatus runRandomPoolAddEvent(QELContext *, Items in, Outs)
{
    return qelRandomPoolAddEventLocal(flagOf(in[0]), intOf(in[1]), flagOf(in[2]), flagOf(in[3]));
}

QELStatus runRandomPoolGetStatus(QELContext *, Items, Outs out)
{
    std::int32_t entropy = 0;
    std::uint32_t size = 0, minimum = 0;
    std::uint8_t enough = 0, flag = 0;
    QELStatus s = qelRandomPoolGetStatusLocal(&entropy, &size, &minimum, &enough, &flag);
    // All five values are written whatever the status; the entropy figure is reinterpreted as
    // unsigned 32 bits.
    out[0].value = std::uint32_t(entropy);
    out[1].value = size;
    out[2].value = minimum;
    out[3].value = enough;
    out[4].value = flag;
    return s;
}

QELStatus runRandomGetBytes(QELContext *context, Items in, Outs out)
{
    QELRandomContext *random = randomOf(context);
    if (random == nullptr)
        return context == nullptr ? QELError_BadParams : QELError_Unavailable;
    // Item 0 is the byte count and item 1 is passed to the source's get as its last argument.
    const std::uint32_t length = u32Of(in[0]);
    void *block = qelContextMemAlloc(context, length, 0);
    if (block == nullptr)
        return QELError_OutOfMemory;
    if (const QELStatus s = random->descriptor->get(random->state, block, length, u32Of(in[1])); s != 0) {
        static_cast<void>(qelContextMemFree(context, block));   // wiped by the source; its failure is the answer
        return s;
    }
    return blockOut(out[0], block, length);
}

QELStatus runKeyDBTakeClientChanges(QELContext *context, Items in, Outs out)
{
    QELKeyDB *db = dbOf(in[0]);
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    return runTakeClientChanges(context, db, out);
}

QELStatus runRandomAddBytes(QELContext *context, Items in, Outs)
{
    QELRandomContext *random = randomOf(context);
    if (random == nullptr)
        return context == nullptr ? QELError_BadParams : QELError_Unavailable;
    // An empty string skips the source's add entirely.
    if (in[0].length != 0)
        random->descriptor->add(random->state, in[0].data, std::uint32_t(in[0].length));
    return QELError_NoErr;
}

QELStatus runPassCachePurge(QELContext *context, Items, Outs)
{
    return qelPassCachePurgeLocal(context);
}

QELStatus runKeyDBAddKeySet(QELContext *, Items in, Outs out)
{
    // A client's set of every key of its database is that database's root
    // set here too: the signatures it keeps alone (a revocation
    // certificate read before any key) join the keys they were made over,
    // as an add of a root set in process places them.
    QELKeyDB *from = dbOf(in[0]);
    QELKeySet *set = nullptr;
    // A request naming every live key adds the source's root set, so only a partial request builds
    // a set from handles.
    const bool whole = qelKeyDBIsValid(from) && namesEveryKey(from, in[2]);
    if (!whole) {
        if (QELStatus s = setOf(from, in[2], &set); s != QELError_NoErr)
            return s;
    }
    const bool wantNew = flagOf(in[3]) != 0;
    QELKeySet *added = nullptr;
    // New objects are collected only when item 3 asks for them; otherwise the call replies with
    // nothing.
    QELStatus s = qelKeyDBAddKeySetLocal(whole ? qelKeyDBRootSet(from) : set, dbOf(in[1]), wantNew ? &added : nullptr);
    releaseSet(set);
    if (s != QELError_NoErr || !wantNew)
        return s;
    return idsOut(added, out[0]);
}

QELStatus runRandomSeedFileSet(QELContext *, Items in, Outs)
{
    // A spec object is used directly; otherwise the bytes are imported with the global memory
    // manager and freed after use.
    if (in[0].spec != nullptr)
        return qelRandomSeedFileSet(in[0].spec);
    QELFileSpec *spec = nullptr;
    QELStatus s = qelFileSpecImport(qelMemMgrGetGlobal(), static_cast<const std::uint8_t *>(in[0].data),
                                    std::uint32_t(in[0].length), &spec);
    if (s != QELError_NoErr)
        return s;
    s = qelRandomSeedFileSet(spec);
    static_cast<void>(qelFileSpecFree(spec));
    return s;
}

QELStatus runRandomStir(QELContext *context, Items, Outs)
{
    QELRandomContext *random = randomOf(context);
    if (random == nullptr)
        return context == nullptr ? QELError_BadParams : QELError_Unavailable;
    // Stirring has no result of its own, so success is reported once a usable random context is
    // found.
    random->descriptor->stir(random->state);
    return QELError_NoErr;
}

QELStatus runKeyDBAddGeneratedKey(QELContext *context, Items in, Outs out)
{
    QELKeyDB *db = dbOf(in[0]);
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    // Items: 0 database, 1 secret bytes, 2 flattened parameters, 3 user ID, 4 and 5 additional set
    // and class, 6 and 7 revokers and class, 8 to 11 passphrase group.
    const QELPassArgs pass = passAt(in, 8);
    Generated g;
    QELStatus s = rebuildGenerated(contextFor(context, db), in[1], in[2], pass, g);
    QELKeySet *additional = nullptr, *revokers = nullptr;
    // Empty handle strings leave the matching set null rather than empty.
    if (s == QELError_NoErr && in[4].length != 0)
        s = setOf(db, in[4], &additional);
    if (s == QELError_NoErr && in[6].length != 0)
        s = setOf(db, in[6], &revokers);
    QELKeyObject *key = nullptr;
    if (s == QELError_NoErr)
        key = qelKeyDBAddGeneratedKey(db, g.key, g.params, in[3].data, std::size_t(in[3].length), additional,
                                      flagOf(in[5]), revokers, flagOf(in[7]), pass, &s);
    releaseSet(additional);
    releaseSet(revokers);
    return generatedOut(context, key, key, s, out);
}

QELStatus runKeyDBAddGeneratedSubKey(QELContext *context, Items in, Outs out)
{
    QELKeyObject *master = objectOf(in[0]);
    if (!qelKeyObjIsValid(master))
        return QELError_BadParams;
    // The passphrase group is items 3 to 6, after the master, secret bytes and flattened
    // parameters.
    const QELPassArgs pass = passAt(in, 3);
    Generated g;
    QELStatus s = rebuildGenerated(contextFor(context, master), in[1], in[2], pass, g);
    QELKeyObject *sub = nullptr;
    if (s == QELError_NoErr)
        sub = qelKeyDBAddGeneratedSubKey(master, g.key, g.params, pass, &s);
    // The master is the key noted for other clients, while the reply is the new subkey's tree and
    // handle.
    return generatedOut(context, sub, master, s, out);
}

QELStatus runTokenCount(QELContext *context, Items, Outs out)
{
    std::int32_t count = 0;
    QELStatus s = qelTokenCountLocal(context, &count);
    if (s == QELError_NoErr)
        out[0].value = std::uint32_t(count);
    return s;
}

QELStatus runTokenKeyCommand(QELContext *, Items in, Outs)
{
    return qelTokenKeyCommandLocal(objectOf(in[0]), intOf(in[1]), flagOf(in[2]) != 0, in[3].data,
                                   std::size_t(in[3].length), flagOf(in[4]), in[5].data,
                                   std::size_t(in[5].length));
}

QELStatus runTokenCopyKey(QELContext *context, Items in, Outs)
{
    QELKeyID id{};
    if (in[1].length != sizeof id)
        return QELError_BadParams;
    std::memcpy(&id, in[1].data, sizeof id);
    return qelTokenCopyKeyLocal(context, dbOf(in[0]), &id, intOf(in[2]), in[3].data, std::size_t(in[3].length));
}

QELStatus runTokenSetSecret(QELContext *context, Items in, Outs)
{
    return qelTokenSetSecretLocal(context, intOf(in[0]), in[1].data, std::size_t(in[1].length));
}

QELStatus runTokenSubmitSecret(QELContext *context, Items in, Outs)
{
    return qelTokenSubmitSecretLocal(context, intOf(in[0]), in[1].data, std::size_t(in[1].length));
}

QELStatus runTokenPutCertificate(QELContext *context, Items in, Outs)
{
    // No token holds a key here: the reference names none.
    return qelTokenPutCertificateLocal(context, nullptr, in[2].data, std::size_t(in[2].length), in[4].data,
                                       std::size_t(in[4].length), in[3].data, std::size_t(in[3].length));
}

QELStatus runTokenPutData(QELContext *context, Items in, Outs)
{
    return qelTokenPutDataLocal(context, nullptr, in[3].data, std::size_t(in[3].length), in[2].data,
                                std::size_t(in[2].length));
}

QELStatus runTokenGetData(QELContext *context, Items in, Outs out)
{
    void *data = nullptr;
    std::size_t length = 0;
    // The token's data block becomes reply item 0 only on success.
    QELStatus s = qelTokenGetDataLocal(context, nullptr, in[2].data, std::size_t(in[2].length), &data, &length);
    if (s == QELError_NoErr) {
        out[0].block = data;
        out[0].length = length;
    }
    return s;
}

QELStatus runTokenSetConfigString(QELContext *, Items in, Outs)
{
    // The config string is passed with its item length and needs no terminating NUL.
    return qelTokenSetConfigStringLocal(static_cast<const char *>(in[0].data), std::size_t(in[0].length));
}

QELStatus runTokenReplaceSecret(QELContext *context, Items in, Outs)
{
    return qelTokenReplaceSecretLocal(context, intOf(in[0]), in[1].data, std::size_t(in[1].length));
}

QELStatus runKeyDBCloseUnreferenced(QELContext *context, Items, Outs)
{
    return qelKeyDBCloseUnreferencedLocal(context);
}

QELStatus runKeyDBSetKeepAlive(QELContext *, Items in, Outs)
{
    return qelKeyDBIsValid(dbOf(in[0])) ? qelKeyDBSetKeepAliveLocal(dbOf(in[0]), u32Of(in[1]))
                                        : QELError_BadParams;
}

QELStatus runPassCacheGetCounts(QELContext *context, Items, Outs out)
{
    std::int32_t own = 0, named = 0, others = 0;
    QELStatus s = qelPassCacheGetCountsLocal(context, &own, &named, &others);
    return valuesOut(s, out, {std::uint32_t(own), std::uint32_t(named), std::uint32_t(others)});
}

// Reserved call 46 succeeds with no effect and no reply.
QELStatus runReserved46(QELContext *, Items, Outs)
{
    return QELError_NoErr;
}

// The handshake and the client exit are the connection's own.
QELStatus runHandshake(QELContext *, Items, Outs) { return QELError_BadParams; }
// Either call reaching the local runner is refused with QELError_BadParams, so it does nothing
// here.
QELStatus runClientExit(QELContext *, Items, Outs) { return QELError_BadParams; }

using LocalRun = QELStatus (*)(QELContext *, Items, Outs);

// The in-process body of every call, in call-number order, from the one list
// of calls.
struct LocalCall {
    QELRPCCall number;
    LocalRun run;
};
// Built by expanding QEL_RPC_CALLS with a row macro, so each call name needs a run function named
// run plus that name. The two assertions prove one row per call and that row i is call i, which
// lets qelRPCRunLocal index by call number.
constexpr LocalCall kLocalCalls[] = {
#define QEL_RPC_LOCAL_ROW(number, name, request, reply, secure) {QELRPCCall_##name, run##name},
    QEL_RPC_CALLS(QEL_RPC_LOCAL_ROW)
#undef QEL_RPC_LOCAL_ROW
};
static_assert(std::size(kLocalCalls) == QELRPCCallCount);
static_assert([] {
    for (std::uint32_t i = 0; i < QELRPCCallCount; ++i)
        if (kLocalCalls[i].number != i)
            return false;
    return true;
}());

// A step that names `object`: its database.
QELKeyDB *namingStep(QELKeyObject *object, QELKeyObject *&named)
{
    // An invalid object gives no database, and named is left as the caller cleared it.
    if (!qelKeyObjIsValid(object))
        return nullptr;
    named = object;
    return qelKeyObjKeyDB(object);
}

// The database a call changes the keys of, as a step of its client, and
// the object the step names (trust is brought up to date from its key, as
// the edit's caller in process does); null for any other call. A key made
// or copied is named by the step itself, as the add in process names it;
// a subkey made names its master, a passphrase changed the key whose
// secret packets were written anew.
QELKeyDB *steppedDB(std::uint32_t call, Items in, QELKeyObject *&named)
{
    // named is cleared first. Edits take the object from item 0, a passphrase change takes the key
    // from item 1, and generation takes the master if given, else the database. Removal, copy and
    // a generated key name only their database, and a set add names its destination in item 1.
    named = nullptr;
    switch (call) {
    case QELRPCCall_KeySetEnabled: case QELRPCCall_KeySetAxiomatic: case QELRPCCall_KeySetOwnerTrust:
    case QELRPCCall_KeyAddUserID: case QELRPCCall_UserIDCertify: case QELRPCCall_UserIDSetPrimary:
    case QELRPCCall_SigRevoke: case QELRPCCall_KeyRevoke: case QELRPCCall_KeyAddRevokers:
    case QELRPCCall_KeySetPreferences: case QELRPCCall_KeyDBAddGeneratedSubKey:
        return namingStep(objectOf(in[0]), named);
    case QELRPCCall_KeyChangePassphrase:
        return namingStep(objectOf(in[1]), named);
    case QELRPCCall_KeyGenerate:
        return in[1].value != 0 ? namingStep(objectOf(in[1]), named) : dbOf(in[0]);
    case QELRPCCall_KeyDBRemoveObject: case QELRPCCall_KeyDBCopyObject: case QELRPCCall_KeyDBAddGeneratedKey:
        return dbOf(in[0]);
    case QELRPCCall_KeyDBAddKeySet:
        return dbOf(in[1]);
    default:
        return nullptr;
    }
}

// A step of the served client on a database's keys runs under a watch of
// what it moves; trust is then brought up to date from the keys it named,
// as a reader in process would before reading (the propagation a step in
// process is followed by, from those keys over what they reach, not one
// over every key without the second database a check was run beside), and
// what moved is noted for every client of the database, the served one
// too, which takes it (call 40) into its mirror: the keys the step named
// as their trees, every key whose standing moved to fetch again. A step
// costs what it changes, not the database's size (a change that reaches
// every key names every key).
//
// A step made is reported made. Where what follows it fails (memory ran
// out as trust was brought up to date, or as the keys it moved were
// noted), nothing is left to read stale: trust stays stale over every key,
// so the next read propagates again, and every client takes every key
// again at its next take.
template <typename Step> QELStatus watchedStep(QELKeyDB *db, QELKeyObject *named, Step step)
{
    // Without a valid database the step runs bare: no watch, no propagation and no noting.
    if (db == nullptr || !qelKeyDBIsValid(db))
        return step();
    bool everything = false;
    std::vector<QELKeyObject *> keys;
    QELStatus followed = QELError_NoErr;
    {
        // The watch spans the step and the propagation that follows. A failed step returns at once
        // and marks nothing, and the moved keys are taken out before the watch ends.
        QELTrustChangeWatch watch(db);
        if (QELStatus s = step(); s != QELError_NoErr)
            return s;
        if (named != nullptr)
            qelKeyDBMarkTrustStale(db, named);
        QELStandingRead standing;
        followed = standing.take(db);
        everything = watch.everything();
        keys.swap(watch.keys());
    }
    try {
        // Dead keys are dropped. A change reaching everything uses the database's root set, which
        // is not released. An empty key list notes nothing.
        std::erase_if(keys, [](QELKeyObject *k) { return !qelKeyObjIsLive(k); });
        QELKeySet *moved = everything ? qelKeyDBRootSet(db) : nullptr;
        QELStatus noted = everything || keys.empty() ? QELError_NoErr : qelEnumeratedSetFromObjects(db, keys, &moved);
        if (noted == QELError_NoErr && moved != nullptr)
            noted = qelKeyDBNoteChangeForEveryClient(moved, moved);
        if (!everything)
            releaseSet(moved);
        // A propagation failure keeps precedence over a failure to note.
        if (followed == QELError_NoErr)
            followed = noted;
    } catch (const std::bad_alloc &) {
        followed = QELError_OutOfMemory;
    }
    // Either failure falls back to stale trust and every key noted for every client, and the step
    // still reports success.
    if (followed != QELError_NoErr) {
        qelKeyDBMarkTrustStale(db);
        qelKeyDBNoteEveryKeyForEveryClient(db);
    }
    return QELError_NoErr;
}

} // namespace

QELStatus qelRPCRunLocal(QELContext *context, std::uint32_t call, std::span<const QELRPCItem> in,
                         std::span<QELRPCItem> out)
{
    // The call must be known and carry exactly the request and reply item counts its entry lists,
    // else QELError_BadParams.
    const QELRPCCallInfo *info = qelRPCCallFind(call);
    if (info == nullptr || in.size() != info->request.size() || out.size() != info->reply.size())
        return QELError_BadParams;
    // Reply items are cleared before any branch runs, so values and blocks a branch leaves unset
    // read as empty.
    for (QELRPCItem &item : out)
        item = QELRPCItem{};
    try {
        QELKeyObject *named = nullptr;
        QELKeyDB *stepped = steppedDB(call, in, named);
        QELStatus s = watchedStep(stepped, named, [&] { return kLocalCalls[call].run(context, in, out); });
        // A negative status releases every reply item, including blocks a failing branch put
        // there.
        if (s < 0)
            qelRPCItemsRelease(out);
        return s;
    } catch (const std::bad_alloc &) {
        qelRPCItemsRelease(out);
        return QELError_OutOfMemory;
    }
}
