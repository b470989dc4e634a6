// Key database changes: removing, copying and adding objects, and the local
// side of the change tracking of databases mirrored from the SDK service.
//
// The service branches go through the key-database dispatchers. Object-ID
// arrays are made and read on the service's side, where the objects are its
// own: an object's ID is the object.
#include "qelKeyDBChangeInternal.h"

#include "qelAVLTreeInternal.h"
#include "qelContextInternal.h"
#include "qelEnumeratedSetInternal.h"
#include "qelHelpers.h"
#include "qelKeyBuildInternal.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyCRLSignerInternal.h"
#include "qelKeyChildIndexInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyIterInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelMemPoolInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelPassCachInternal.h"
#include "qelTrustStaleInternal.h"
#include "qelKeptTwinIndexInternal.h"
#include "qelKeyMaterialIndexInternal.h"
#include "qelX509FactsInternal.h"
#include "qelUserIDIndexInternal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <unordered_set>
#include <vector>

using qel::packet::isKeySignatureClass;

namespace {

std::atomic<int> g_pendingContexts{0};

bool keyIDLess(QELKeyObject *a, QELKeyObject *b)
{
    QELKeyID x{}, y{};
    qelKeyObjGetKeyID(qelKeyObjTopKey(a), nullptr, &x);
    qelKeyObjGetKeyID(qelKeyObjTopKey(b), nullptr, &y);
    return qelKeyIDCompareInternal(x, y) < 0;
}

std::uint64_t idOf(QELKeyObject *object) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object)); }

// Live signatures on a user ID by its own key that certify it and are not
// revoked.
bool countsAsSelfCertification(QELKeyObject *sig, QELKeyObject *key, const QELSiblingSigs *siblings = nullptr)
{
    if (!qelKeyObjIsLive(sig) || qelKeyObjType(sig) != QELObjectType_Signature)
        return false;
    const QELSigInfo *si = qelKeyObjSigInfo(sig);
    return si->signer == key && isKeySignatureClass(si->type) &&
           !(siblings != nullptr ? siblings->isRevoked(sig) : qelSigIsRevoked(sig));
}

std::uint32_t liveUserIDCount(QELKeyObject *key)
{
    std::uint32_t n = 0;
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next)
        n += qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_UserID;
    return n;
}

// A kept packet the database already holds in the same place: a kept key
// at the top level, or a kept packet under a kept parent (trust packets
// aside, which may stand twice). Null when there is none.
QELKeyObject *keptCopy(QELKeyDB *db, QELKeyObject *parent, const std::uint8_t *packet, std::size_t length)
{
    if (parent != nullptr &&
        (!qelKeyObjIsOpaque(parent) || qel::packet::tagOf(packet[0]) == qel::packet::octet(qel::packet::Tag::Trust)))
        return nullptr;
    if (parent == nullptr)
        return qelKeptFindTopLevel(db, packet, length);
    for (QELKeyObject *o = parent->firstChild; o != nullptr; o = o->next)
        if (qelKeyObjIsOpaque(o) && qelKeyObjIsLive(o) && qelKeyObjSamePacket(o, packet, length))
            return o;
    return nullptr;
}

// Where a kept packet new to a kept parent goes, so that it stays under the
// packet it followed: after the child copied last under the same parent (a
// block is copied in its order), first when it is the first child of its
// own block, else (null) at the end.
QELKeyObject *keptPlace(QELKeyObject *const *cache, QELKeyObject *parent, QELKeyObject *source)
{
    QELKeyObject *last = cache[1];
    if (last != nullptr && last->parent == parent && qelKeyObjIsLive(last))
        return last;
    QELKeyObject *first = static_cast<QELKeyObject *>(source->parent)->firstChild;
    while (first != nullptr && first != source && !qelKeyObjIsLive(first))
        first = first->next;
    return first == source ? parent : nullptr;
}

template <typename F> void walkNodes(QELKeyObject *first, F &&f)
{
    for (QELKeyObject *o = first; o != nullptr; o = o->next) {
        f(o);
        walkNodes(o->firstChild, f);
    }
}

} // namespace

// ---- taking additions back ------------------------------------------------------------

namespace {

// The marks of a key's packet that a merge of its secret and public
// packets sets.
constexpr std::uint32_t kMergeMarks = QELKeyInfo_SecretInRing | QELKeyInfo_PublicV2 | QELKeyInfo_V3;
static_assert(kMergeMarks <= 0xFF);
constexpr std::uint32_t kLeadsOnMarks = QELKeyInfo_LeadsOn | QELKeyInfo_LeadsBySameName;
static_assert(kLeadsOnMarks >> 8 <= 0xFF && (kLeadsOnMarks & 0xFF) == 0);

// Copies the state of a node that checks and trust change into the saved
// record (save) or back from it, by the node's type.
void exchangeState(QELKeyObject *o, QELKeyDBAddUndo::Node &n, bool save)
{
    const auto move = [save](auto &live, auto &saved) { qelTrustExchangeField(save, live, saved); };
    const auto type = qelKeyObjType(o);
    if (type == QELObjectType_Key || type == QELObjectType_SubKey) {
        QELKeyInfo *k = qelKeyObjKeyInfo(o);
        // The packet too: an X.509 name entry's certificate, or the secret
        // packet a key's public one gave way to (with the marks saying so).
        move(k->packet, n.link);
        if (save) {
            n.state[3] = std::uint8_t(k->infoFlags & kMergeMarks);
        } else {
            k->infoFlags = (k->infoFlags & ~kMergeMarks) | n.state[3];
        }
        // What it led on as at the last propagation (a propagation from
        // the keys a step changed starts from it).
        if (save) {
            n.confidence = std::uint16_t((k->infoFlags & kLeadsOnMarks) >> 8);
        } else {
            k->infoFlags = (k->infoFlags & ~kLeadsOnMarks) | (std::uint32_t(n.confidence) << 8 & kLeadsOnMarks);
        }
    }
    // Trust as a propagation writes it: a key's fields, a user ID's, or
    // another object's trust byte.
    if (qelTrustExchangeWritten(o, n.state, n.validityDays, n.validitySeconds, n.confidence, save))
        return;
    switch (type) {
    case QELObjectType_Signature:
        move(qelKeyObjSigInfo(o)->state, n.state[0]);
        move(qelKeyObjSigInfo(o)->madeFromCertificate, n.state[1]);
        move(qelKeyObjSigInfo(o)->signer, n.link);
        break;
    case QELObjectType_CRL:
        move(qelKeyObjCRLInfo(o)->state, n.state[0]);
        move(qelKeyObjCRLInfo(o)->signer, n.link);
        if (!save && qelKeyObjCRLInfo(o)->signer != nullptr)
            qelCRLSignersRestored(qelKeyObjKeyDB(o));
        break;
    default: break;
    }
}

} // namespace

// The journal of the step under way (QELKeyDBAddUndo).
struct QELKeyDBJournal {
    struct Record {
        QELKeyDBAddUndo::Node node;
        bool born = false;
        // A whole database kept at once: its index in snapshots, plus one.
        std::size_t snapshot = 0;
        bool rechain = false;
    };
    // In blocks, not one array: a step that adds a flooded key keeps a
    // record per node, and an array of them would be copied whole (into
    // fresh pages) at each doubling.
    std::deque<Record> records;
    std::vector<std::vector<QELKeyDBAddUndo::Node>> snapshots;
    int depth = 0;
};

namespace {

QELKeyDBAddUndo::Node keptNode(QELKeyObject *o)
{
    QELKeyDBAddUndo::Node n{o, o->flags, 0, 0, 0, {}, nullptr};
    exchangeState(o, n, true);
    return n;
}

void putBack(const QELKeyDBAddUndo::Node &n)
{
    n.object->flags = n.flags;
    QELKeyDBAddUndo::Node copy = n;
    exchangeState(n.object, copy, false);
}

// Every node as a snapshot kept it; one made since goes.
void restoreSnapshot(QELKeyDB *db, std::vector<QELKeyDBAddUndo::Node> &nodes)
{
    std::sort(nodes.begin(), nodes.end()); // in place: a restore allocates nothing
    walkNodes(db->firstKey, [&](QELKeyObject *o) {
        const auto at = std::lower_bound(nodes.begin(), nodes.end(), QELKeyDBAddUndo::Node{o, 0, 0, 0, 0, {}, nullptr});
        if (at == nodes.end() || at->object != o) {
            o->flags |= QELKeyObjFlag_Deleted;
            return;
        }
        putBack(*at);
    });
}

} // namespace

QELKeyDBAddUndo::~QELKeyDBAddUndo()
{
    if (db_ == nullptr || db_->journal == nullptr)
        return;
    if (--db_->journal->depth == 0) {
        delete db_->journal;
        db_->journal = nullptr;
    }
}

QELStatus QELKeyDBAddUndo::take(QELKeyDB *db)
{
    // A database of the service keeps its nodes there.
    if (qelKeyDBIsRemote(db) || db_ != nullptr)
        return QELError_NoErr;
    if (QELStatus s = qelKeyDBKeepTrustChanges(db, trustKept_); s != QELError_NoErr)
        return s;
    try {
        if (db->journal == nullptr)
            db->journal = new QELKeyDBJournal;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    ++db->journal->depth;
    db_ = db;
    start_ = db->journal->records.size();
    changed_ = db->changed;
    trustStale_ = db->trustStale.load(std::memory_order_acquire);
    return QELError_NoErr;
}

void QELKeyDBAddUndo::restore(QELKeyDB *db)
{
    if (db_ == nullptr || db != db_)
        return;
    QELKeyDBJournal &journal = *db->journal;
    bool rechain = false;
    // Newest first: a node kept twice gets the first state back last.
    for (std::size_t i = journal.records.size(); i-- > start_;) {
        const QELKeyDBJournal::Record &r = journal.records[i];
        if (r.rechain)
            rechain = true;
        else if (r.snapshot != 0)
            restoreSnapshot(db, journal.snapshots[r.snapshot - 1]);
        else if (r.born)
            r.node.object->flags |= QELKeyObjFlag_Deleted;
        else
            putBack(r.node);
    }
    journal.records.resize(start_);
    std::size_t snapshots = 0;
    for (const QELKeyDBJournal::Record &r : journal.records)
        snapshots = std::max(snapshots, r.snapshot);
    journal.snapshots.resize(snapshots);
    if (rechain)
        qelKeyDBRebuildSignerChains(db);
    db->changed = changed_;
    qelKeyDBPutBackTrustChanges(db, trustKept_);
    db->trustStale.store(trustStale_, std::memory_order_release);
    qelKeyDBTreeChanged(db);
    qelX509FactsNoteAll(db); // nodes went and came back
    qelKeptTwinIndexForget(db); // kept keys may be live again
    std::fill(std::begin(db->copyCache), std::end(db->copyCache), nullptr);
    qelKeyDBListsStale(db);
}

bool QELKeyDBAddUndo::flagsMoved() const
{
    if (db_ == nullptr || db_->journal == nullptr)
        return true; // nothing kept to tell by
    const QELKeyDBJournal &journal = *db_->journal;
    for (std::size_t i = start_; i < journal.records.size(); ++i) {
        const QELKeyDBJournal::Record &r = journal.records[i];
        if (r.born || (r.snapshot == 0 && !r.rechain && r.node.object->flags != r.node.flags))
            return true;
    }
    return false;
}

bool qelKeyDBUndoKeep(QELKeyObject *object)
{
    QELKeyDB *db = object != nullptr ? qelKeyObjKeyDB(object) : nullptr;
    if (db == nullptr || db->journal == nullptr)
        return true;
    try {
        db->journal->records.push_back(QELKeyDBJournal::Record{keptNode(object)});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool qelKeyDBUndoBorn(QELKeyDB *db, QELKeyObject *object)
{
    if (db == nullptr || db->journal == nullptr)
        return true;
    try {
        db->journal->records.push_back(QELKeyDBJournal::Record{{object, 0, 0, 0, 0, {}, nullptr}, true});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool qelKeyDBUndoRechain(QELKeyDB *db)
{
    if (db == nullptr || db->journal == nullptr)
        return true;
    try {
        QELKeyDBJournal::Record r{};
        r.rechain = true;
        db->journal->records.push_back(r);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

QELStatus qelKeyDBUndoKeepAll(QELKeyDB *db)
{
    if (db == nullptr || db->journal == nullptr)
        return QELError_NoErr;
    QELKeyDBJournal &journal = *db->journal;
    try {
        std::vector<QELKeyDBAddUndo::Node> nodes;
        walkNodes(db->firstKey, [&](QELKeyObject *o) { nodes.push_back(keptNode(o)); });
        journal.snapshots.push_back(std::move(nodes));
        journal.records.push_back(QELKeyDBJournal::Record{{}, false, journal.snapshots.size()});
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    return QELError_NoErr;
}

// ---- removing --------------------------------------------------------------------------

QELStatus qelKeyDBRemoveObjectLocal(QELKeyDB *db, QELKeyObject *object)
{
    if (!qelKeyDBIsValid(db) || !qelKeyObjIsValid(object) || !qelKeyObjIsLive(object) ||
        qelKeyObjKeyDB(object) != db)
        return QELError_BadParams;
    QELKeyObject *key = qelKeyObjTopKey(object);
    const int type = qelKeyObjType(object);
    if (type == QELObjectType_UserID && liveUserIDCount(key) < 2)
        return QELError_BadParams;
    if (type == QELObjectType_Signature) {
        auto *parent = static_cast<QELKeyObject *>(qelKeyObjParent(object));
        // Only a signature that keeps the user ID certified is guarded: a
        // revoked one or a revocation can go whatever else remains.
        if (qelKeyObjType(parent) == QELObjectType_UserID && countsAsSelfCertification(object, key)) {
            // What the siblings say of one another gathered once: a walk of
            // them for each would cost their square on a flooded user ID.
            std::optional<QELSiblingSigs> siblings;
            try {
                siblings.emplace(parent);
            } catch (const std::bad_alloc &) {
                return QELError_OutOfMemory;
            }
            int count = 0;
            for (QELKeyObject *s = parent->firstChild; s != nullptr && count < 2; s = s->next)
                count += countsAsSelfCertification(s, key, &*siblings);
            if (count < 2)
                return QELError_LastSelfCertification;
        }
    }
    if (QELStatus s = qelKeyObjMarkDeleted(object); s != QELError_NoErr)
        return s;
    // What it made reads at once as a fresh open of what is left reads it,
    // where a key sharing its ID is held (it costs what the key made).
    if (type == QELObjectType_Key || type == QELObjectType_SubKey) {
        bool refiled = qelKeyDBRefileSignaturesOf(db, object);
        for (QELKeyObject *c = type == QELObjectType_Key ? object->firstChild : nullptr; c != nullptr && refiled;
             c = c->next)
            if (qelKeyObjType(c) == QELObjectType_SubKey)
                refiled = qelKeyDBRefileSignaturesOf(db, c);
        if (!refiled)
            return QELError_OutOfMemory;
    }
    qelKeyDBMarkChanged(db, false);
    return QELError_NoErr;
}

QELStatus qelKeyDBRemoveObject(QELKeyDB *db, QELKeyObject *object)
{
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    if (!qelKeyDBIsValid(db) || !qelKeyObjIsValid(object) || !qelKeyObjIsLive(object))
        return QELError_BadParams;
    if (qelKeyDBIsRemote(db))
        return qelKeysService().keyDBRemoveObject(db, object);
    return qelKeyDBRemoveObjectLocal(db, object);
}

// ---- copying ---------------------------------------------------------------------------

namespace {

// Whether the copy the cache holds for `source` is still its copy, under
// `parent`: the cache outlives the step that filled it, and the object it
// was filled from may since have gone with its database, and another taken
// its place in memory (a key of another database, copied alone, would
// otherwise find the copy of the key that went, and what comes under it
// would join that key). An identical packet under the same parent is what
// a copy made anew would find.
bool reusable(QELKeyObject *cached, QELKeyObject *source, QELKeyObject *parent)
{
    if (cached == nullptr || !qelKeyObjIsLive(cached) || qelKeyObjParent(cached) != parent)
        return false;
    std::size_t cachedLength = 0, sourceLength = 0;
    const std::uint8_t *cachedPacket = qelKeyObjRawPacket(cached, &cachedLength);
    const std::uint8_t *sourcePacket = qelKeyObjRawPacket(source, &sourceLength);
    return cachedPacket != nullptr && sourcePacket != nullptr && cachedLength == sourceLength &&
           std::memcmp(cachedPacket, sourcePacket, sourceLength) == 0;
}

} // namespace

QELStatus qelKeyDBCopyObjectLocal(QELKeyDB *db, QELKeyObject *object, QELKeyObject **outCopy, bool *outCarried)
{
    if (outCopy != nullptr)
        *outCopy = nullptr;
    if (outCarried != nullptr)
        *outCarried = false;
    if (!qelKeyDBIsValid(db) || !qelKeyObjIsValid(object))
        return QELError_BadParams;
    QELKeyObject *chain[3];
    int depth = 0;
    for (QELKeyObject *o = object;; o = static_cast<QELKeyObject *>(qelKeyObjParent(o))) {
        if (depth == 3 || !qelKeyObjIsValid(o))
            return QELError_BadParams;
        chain[depth++] = o;
        if (qelKeyObjIsKey(o))
            break;
    }
    std::reverse(chain, chain + depth);
    QELKeyObject *copy = nullptr;
    for (int level = 0; level < depth; ++level) {
        QELKeyObject *source = chain[level];
        QELKeyObject **cache = db->copyCache + 2 * level;
        if (level < 2 && cache[0] == source && reusable(cache[1], source, level == 0 ? nullptr : copy)) {
            copy = cache[1];
            continue;
        }
        std::size_t length = 0;
        const std::uint8_t *packet = qelKeyObjRawPacket(source, &length);
        if (packet == nullptr) {
            QELKeyDB *from = qelKeyObjKeyDB(source);
            return from != nullptr && from->lastError != 0 ? from->lastError : QELError_BadPacketFormat;
        }
        QELStatus status = QELError_NoErr;
        // A packet the builders cannot use (a kept one, or one under a kept
        // parent) is kept in the copy too, as it stands: as the ring reader
        // keeps it.
        const bool opaque = qelKeyObjIsOpaque(source) || qelKeyObjIsOpaque(copy);
        QELKeyObject *added = nullptr;
        if (opaque) {
            added = keptCopy(db, copy, packet, length);
        } else if (qelKeyObjType(source) == QELObjectType_CRL) {
            // The same packet has the same times: the source read them, and
            // a CRL of 200,000 entries is not decoded again for them.
            const QELX509CRLTimes times{qelCRLThisUpdate(source), qelCRLNextUpdate(source)};
            added = qelKeyDBAddCRLPacketWithTimes(packet, length, db, copy, times, &status);
        } else {
            added = qelKeyDBAddPacket(packet, length, db, copy, true, &status);
        }
        if (added == nullptr && status == QELError_NoErr)
            added = qelKeyDBAddOpaquePacket(db, copy, packet, length, qelKeyObjIsFromSecretRing(source), &status,
                                            opaque && level == 1 ? keptPlace(cache, copy, source) : nullptr);
        if (added == nullptr)
            return status != QELError_NoErr ? status
                   : db->lastError != QELError_NoErr ? db->lastError
                                                     : QELError_BadPacketFormat;
        if (outCarried != nullptr && level == depth - 1)
            *outCarried = !opaque && qelKeyObjType(added) == QELObjectType_Signature && !qelKeyObjSigIsX509(added) &&
                          (qelKeyObjSigInfo(added)->state & QELSigState_Valid) == 0 &&
                          (qelSigHeldState(source) & QELSigState_Valid) != 0;
        if (!qelKeyObjIsOpaque(added) && !qelKeyObjMergeState(source, added))
            return QELError_OutOfMemory;
        if (level < 2) {
            cache[0] = source;
            cache[1] = added;
        }
        copy = added;
    }
    qelKeyDBMarkChanged(db, false);
    if (outCopy != nullptr)
        *outCopy = copy;
    return QELError_NoErr;
}

QELStatus qelKeyDBCopyObject(QELKeyDB *db, QELKeyObject *object, QELKeyObject **outCopy)
{
    if (outCopy != nullptr)
        *outCopy = nullptr;
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    if (qelKeyDBIsRemote(db))
        return qelKeysService().keyDBCopyObject(db, object, outCopy);
    // A step of its own here too, settled as the service settles one.
    return qelKeyDBCopyObjectSettledLocal(db, object, outCopy);
}

QELStatus QELCopiesToSettle::note(QELKeyDB *db, QELKeyObject *copy, QELKeyObject *carriedFrom)
{
    // Whatever a key gains (a signature of any class, what a check of its
    // copy's source found, a user ID or subkey to be vouched for) may
    // change any key's validity: trust goes stale from that key.
    qelKeyDBMarkTrustStale(db, copy);
    const int type = qelKeyObjType(copy);
    const bool certificate = type == QELObjectType_Signature && qelKeyObjSigIsX509(copy);
    try {
        if (type == QELObjectType_SubKey ||
            (type == QELObjectType_Signature &&
             qelSigType(copy) == qel::packet::octet(qel::packet::SigType::SubkeyRevocation)))
            placing_.push_back(qelKeyObjTopKey(copy));
        if (type == QELObjectType_CRL || certificate) {
            marksMayMove_ = marksMayMove_ || !certificate || qelSigIsRevokedByCRL(copy) || db->x509Facts != nullptr;
            marked_.push_back(copy);
            if (certificate)
                certificates_.push_back(copy);
        }
        if (carriedFrom != nullptr && !certificate) {
            // The key that verified it there, named by its fingerprint: a
            // key of its ID held here, or one that comes later in the
            // step, may be another (a placeholder it was filed under is
            // filled by the first key of the ID that comes).
            QELX509SignerNote verifier{copy, {}, {}};
            const std::uint8_t held = qelSigHeldState(carriedFrom), here = qelKeyObjSigInfo(copy)->state;
            verifier.state = held > here ? held : here;
            QELKeyObject *signer = qelKeyObjSigInfo(carriedFrom)->signer;
            if (signer != nullptr && qelKeyObjIsLive(signer) && qelKeyObjIsKeyOrSubKey(signer) &&
                !qelKeyObjIsPlaceholder(signer) && !qelKeyObjIsX509NameEntry(signer) &&
                !(signer->flags & QELKeyObjFlag_NotLoaded)) {
                const QELStatus made = qelKeyObjFingerprint(signer, verifier.fingerprint);
                if (made == QELError_OutOfMemory)
                    return made;
                if (made == 20)
                    std::memcpy(verifier.id, qelKeyObjKeyInfo(signer)->keyID, 8);
                else
                    std::memset(verifier.fingerprint, 0, 20); // names no key: read unchecked
            }
            verifiers_.push_back(verifier);
        }
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    return QELError_NoErr;
}

QELStatus QELCopiesToSettle::settle(QELKeyDB *db)
{
    // A subkey revocation that stands where it was not made (brought
    // before its subkey was held, or under another) goes where it was, as
    // a read of the whole key would put it.
    std::sort(placing_.begin(), placing_.end());
    placing_.erase(std::unique(placing_.begin(), placing_.end()), placing_.end());
    QELStatus status = QELError_NoErr;
    for (QELKeyObject *key : placing_)
        if (status == QELError_NoErr)
            status = qelKeyPlaceSubkeyRevocations(key);
    if (status == QELError_NoErr)
        status = qelKeySigSettleVerifiers(verifiers_);
    // Certificates come with what the checks of their source found, by its
    // keys and CRLs. One found valid by a key this database does not hold,
    // one found not valid where this database may hold the key that
    // verifies it, and one a key of its issuer's name that came may
    // verify, are judged with the keys it holds, and the marks of the
    // certificates come from its own CRLs: it answers at once as a fresh
    // database of what it holds, not as the source did until its next
    // check.
    if (status == QELError_NoErr)
        status = qelKeyDBTakeJudgeAgain(db, certificates_);
    if (status == QELError_NoErr)
        status = qelKeySigJudgeCertificatesAgain(db, certificates_);
    if (status == QELError_NoErr && marksMayMove_) {
        // Settled from what came, not over every key of the database.
        QELKeySet *came = nullptr;
        status = qelEnumeratedSetFromObjects(db, marked_, &came);
        if (status == QELError_NoErr)
            status = qelKeySigSettleCRLs(came);
        if (came != nullptr)
            qelKeySetReleaseInternal(came, false);
    }
    return status;
}

QELStatus qelKeyDBCopyObjectSettledLocal(QELKeyDB *db, QELKeyObject *object, QELKeyObject **outCopy)
{
    if (outCopy != nullptr)
        *outCopy = nullptr;
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    QELKeyDBAddUndo undo;
    if (QELStatus s = undo.take(db); s != QELError_NoErr)
        return s;
    QELCopiesToSettle copied;
    QELKeyObject *copy = nullptr;
    bool carried = false;
    QELStatus status = qelKeyDBCopyObjectLocal(db, object, &copy, &carried);
    if (status == QELError_NoErr)
        status = copied.note(db, copy, carried ? object : nullptr);
    if (status == QELError_NoErr)
        status = copied.settle(db);
    if (status != QELError_NoErr) {
        undo.restore(db);
        return status;
    }
    if (outCopy != nullptr)
        *outCopy = copy;
    return QELError_NoErr;
}

// ---- adding sets and objects ----------------------------------------------------------------

namespace {

// The key or subkey of `db` a signature kept alone at the top of another
// database (read before any key: a revocation certificate, a subkey's
// revocation, a direct-key signature) was made over; null for anything else.
QELKeyObject *loneSignatureTarget(QELKeyObject *object, QELKeyDB *db, QELLonePlacement &placement)
{
    if (!qelKeyObjIsOpaque(object) || !qelKeyObjIsPlaceholder(object) || qelKeyObjIsDeleted(object))
        return nullptr;
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(object, &length);
    return packet != nullptr ? qelKeySigLoneSignatureTarget(db, packet, length, placement) : nullptr;
}

} // namespace

QELStatus qelKeyDBAddKeySetLocal(QELKeySet *set, QELKeyDB *db, QELKeySet **outSet)
{
    if (outSet != nullptr)
        *outSet = nullptr;
    if (!qelKeySetIsValid(set) || !qelKeyDBIsValid(db))
        return QELError_BadParams;
    if (qelKeyDBIsRemote(db)) // a mirrored destination takes the set through the service
        return qelKeysService().keyDBAddKeySet(set, db, outSet);
    std::fill(std::begin(db->copyCache), std::end(db->copyCache), nullptr);
    QELKeyDBAddUndo undo;
    if (QELStatus s = undo.take(db); s != QELError_NoErr)
        return s;
    // Each child copied is merged with its new siblings as a read merges
    // it: a flooded key costs a walk of them per child without the index.
    const QELChildIndexScope childIndex(db);
    bool hadKeys = false;
    for (QELKeyObject *k = db->firstKey; k != nullptr && !hadKeys; k = k->next)
        hadKeys = qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key;
    // The copies, for the set of what was added: made in one pass at the
    // end (a set united with each copy in turn costs a pass over it per
    // copy).
    const bool collect = outSet != nullptr && hadKeys;
    std::vector<QELKeyObject *> copies;
    QELCopiesToSettle copied;
    const QELMemPool &pool = db->objectPool;
    const std::uint64_t poolBefore = std::uint64_t(pool.total) - pool.bytesLeft;
    const std::uint8_t changedBefore = db->changed;
    // A signature the set's database holds alone (kept at its top, outside
    // every set but the root set: a revocation certificate, a subkey's
    // revocation, a direct-key signature) joins the key or subkey of this
    // database it was made over, as this database held it before the step,
    // whatever follows the signature in the set's database: gpg applies a
    // revocation certificate to a key of its keyring even when the same
    // file brings that key's block after it. One made over nothing held
    // here before is not copied, nor one over a key only the set brings
    // (read before that key in one ring, it counts for nothing, as gpg's
    // import applies no revocation certificate to a key that follows it).
    // A designated revoker's revocation finds its revoker in either
    // database.
    QELKeyDB *from = qelKeySetKeyDB(set);
    QELStatus status = QELError_NoErr;
    std::vector<std::pair<QELKeyObject *, QELKeyObject *>> lone; // signature, what it joins here
    if (set == qelKeyDBRootSet(from) && from != db) {
        try {
            QELLonePlacement placement(std::vector<QELKeyDB *>{db, from});
            for (QELKeyObject *k = from->firstKey; k != nullptr && status == QELError_NoErr; k = k->next) {
                if (QELKeyObject *target = loneSignatureTarget(k, db, placement))
                    lone.emplace_back(k, target);
                status = placement.failure;
            }
        } catch (const std::bad_alloc &) {
            status = QELError_OutOfMemory;
        }
    }
    QELKeyIter *iter = nullptr;
    if (status == QELError_NoErr)
        status = qelKeyIterNewOnSet(set, &iter);
    while (status == QELError_NoErr) {
        QELKeyObject *object = nullptr;
        status = qelKeyIterNextObject(iter, &object);
        if (status != QELError_NoErr || object == nullptr)
            break;
        QELKeyObject *copy = nullptr;
        // A large set copied fills the pool as a large ring's read does.
        const std::uint64_t held = std::uint64_t(pool.total) - pool.bytesLeft;
        qelKeyDBPoolForLargeStep(db, held > poolBefore ? held - poolBefore : 0);
        bool carried = false;
        status = qelKeyDBCopyObjectLocal(db, object, &copy, &carried);
        if (status == QELError_NoErr)
            status = copied.note(db, copy, carried ? object : nullptr);
        if (status == QELError_NoErr && collect) {
            try {
                copies.push_back(copy);
            } catch (const std::bad_alloc &) {
                status = QELError_OutOfMemory;
            }
        }
    }
    if (status == QELError_EndOfIteration)
        status = QELError_NoErr;
    if (iter != nullptr)
        static_cast<void>(qelKeyIterFree(iter)); // our own iterator
    for (const auto &[sig, target] : lone) {
        if (status != QELError_NoErr)
            break;
        std::size_t length = 0;
        const std::uint8_t *packet = qelKeyObjRawPacket(sig, &length);
        QELKeyObject *copy = packet != nullptr ? qelKeyDBAddPacket(packet, length, db, target, false, &status) : nullptr;
        if (copy == nullptr && status == QELError_NoErr)
            status = QELError_OutOfMemory;
        if (copy != nullptr)
            qelKeyDBMarkTrustStale(db, target);
        if (status == QELError_NoErr && collect) {
            try {
                copies.push_back(qelKeyObjTopKey(target));
            } catch (const std::bad_alloc &) {
                status = QELError_OutOfMemory;
            }
        }
    }
    if (status == QELError_NoErr)
        status = copied.settle(db);
    QELKeySet *collected = nullptr;
    if (status == QELError_NoErr && collect)
        status = qelEnumeratedSetFromObjects(db, copies, &collected);
    if (status != QELError_NoErr) {
        undo.restore(db);
        return status;
    }
    // A set that brought nothing the database did not hold (no node or
    // packet made, none revived) is no edit: it leaves nothing to write.
    qelKeyDBMarkChanged(db, true);
    if (std::uint64_t(pool.total) - pool.bytesLeft == poolBefore && !undo.flagsMoved())
        db->changed = changedBefore;
    if (outSet == nullptr)
        return QELError_NoErr;
    if (collected != nullptr) {
        *outSet = collected;
        return QELError_NoErr;
    }
    *outSet = qelKeyDBNewRootSet(db);
    return *outSet != nullptr ? QELError_NoErr : QELError_OutOfMemory;
}

QELStatus qelKeyDBAddKeySet(QELKeySet *set, QELKeyDB *db, QELKeySet **outSet)
{
    if (!qelKeySetIsValid(set) || !qelKeyDBIsValid(db)) {
        if (outSet != nullptr)
            *outSet = nullptr;
        return QELError_BadParams;
    }
    QEL_ENTER(outSet);
    return qelKeyDBAddKeySetLocal(set, db, outSet);
}

namespace {

// An in-memory database of this process that nothing but its owner holds:
// no ring behind it, no set, list, iterator or operation context made on
// it, no client of the service.
bool isPrivateInMemory(const QELKeyDB *db)
{
    return !qelKeyDBIsRemote(db) && db->publicSpec == nullptr && db->secretSpec == nullptr && !db->writable &&
           db->holds <= 0 && db->changeRecords == nullptr && !db->closed;
}

bool holdsNothing(const QELKeyDB *db)
{
    return db->firstKey == nullptr && db->idIndex == nullptr && db->shortIDIndex == nullptr;
}

// A database of this process that may take another's nodes whole: open, no
// client of the service watching its changes, and no node of its own (a
// ring behind it, or sets and lists made on it, do not matter: the sets
// have no member yet and the lists are sorted again).
bool mayTakeWhole(const QELKeyDB *db)
{
    return !qelKeyDBIsRemote(db) && db->changeRecords == nullptr && !db->closed && holdsNothing(db);
}

// The object-ID map lives in the object pool and speaks for it: each
// database gets a new, empty one (a database of this process keeps none).
void renewObjectIDMap(QELKeyDB *db)
{
    QELMemoryMgr *manager = qelMemPoolMemoryMgr(&db->objectPool);
    if (manager == nullptr || qelAVLCreate(manager, &db->objectIDMap) != QELError_NoErr)
        db->objectIDMap = nullptr; // looked up only for the service's databases
}

} // namespace

QELStatus qelKeyDBMoveKeys(QELKeyDB *from, QELKeyDB *to)
{
    if (!qelKeyDBIsValid(from) || !qelKeyDBIsValid(to) || from == to)
        return QELError_BadParams;
    if (from->context != to->context || !isPrivateInMemory(from) || !mayTakeWhole(to))
        return qelKeyDBAddKeySetLocal(qelKeyDBRootSet(from), to, nullptr);
    // A step under way in `to` takes the nodes away again if it fails.
    if (to->journal != nullptr) {
        bool kept = true;
        walkNodes(from->firstKey, [&](QELKeyObject *o) { kept = kept && qelKeyDBUndoBorn(to, o); });
        if (!kept)
            return QELError_OutOfMemory;
    }
    // The nodes, their pool and the key-ID indexes change hands; every
    // top-level node names its database.
    qelPassCacheDropUnlockedOf(from->context, from);
    qelUserIDIndexFree(from);
    qelUserIDIndexFree(to);
    qelKeptTwinIndexFree(from);
    qelKeptTwinIndexFree(to);
    qelKeyMaterialIndexFree(from);
    qelKeyMaterialIndexFree(to);
    qelX509FactsForget(from);
    qelX509FactsForget(to);
    qelChildIndexFree(from);
    qelChildIndexFree(to);
    std::swap(from->objectPool, to->objectPool);
    std::swap(from->pool2, to->pool2);
    std::swap(from->pool4, to->pool4);
    std::swap(from->firstKey, to->firstKey);
    std::swap(from->lastKey, to->lastKey);
    std::swap(from->idIndex, to->idIndex);
    std::swap(from->shortIDIndex, to->shortIDIndex);
    renewObjectIDMap(from);
    renewObjectIDMap(to);
    for (QELKeyObject *k = to->firstKey; k != nullptr; k = k->next)
        k->parent = to;
    for (QELKeyDB *db : {from, to}) {
        std::fill(std::begin(db->copyCache), std::end(db->copyCache), nullptr);
        qelKeyDBTreeChanged(db);
    }
    qelKeyDBMarkChanged(from, true);
    qelKeyDBMarkChanged(to, true);
    // Every key is new to `to`; `from` holds none (its record named keys
    // that went).
    qelTrustRecordForget(from);
    qelKeyDBMarkTrustStale(to);
    return QELError_NoErr;
}

QELStatus qelKeyDBAddObject(QELKeyObject *object, QELKeyDB *db, QELKeyObject **outKey)
{
    QEL_ENTER(outKey);
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    if (!qelKeyObjIsValid(object) || !qelKeyObjIsLive(object) || !qelKeyDBIsValid(db))
        return QELError_BadParams;
    QELKeySet *one = nullptr;
    if (QELStatus s = qelEnumeratedSetFromObject(object, &one); s != QELError_NoErr)
        return s;
    QELKeySet *result = nullptr;
    QELStatus s = qelKeyDBAddKeySetLocal(one, db, outKey != nullptr ? &result : nullptr);
    qelKeySetReleaseInternal(one, false);
    if (s != QELError_NoErr)
        return s;
    if (result != nullptr) {
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            if (qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key && qelKeySetHas(k, result)) {
                *outKey = k;
                break;
            }
        qelKeySetReleaseInternal(result, false);
    }
    return QELError_NoErr;
}

bool qelKeySetWholeKeys(QELKeySet *set)
{
    if (set == nullptr)
        return true;
    if (!qelKeySetIsValid(set))
        return false;
    for (QELKeyObject *k = set->db->firstKey; k != nullptr; k = k->next) {
        if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key || !qelKeySetHas(k, set))
            continue;
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            if (!qelKeySetHas(c, set))
                return false;
            for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                if (qelKeyObjIsLive(g) && !qelKeySetHas(g, set))
                    return false;
        }
    }
    return true;
}

// ---- object IDs ------------------------------------------------------------------------------

QELStatus qelKeySetToObjectIDs(QELKeySet *set, std::uint64_t **outArray, std::size_t *outBytes)
{
    if (outArray != nullptr)
        *outArray = nullptr;
    if (outBytes != nullptr)
        *outBytes = 0;
    if (outArray == nullptr || outBytes == nullptr)
        return QELError_BadParams;
    if (set == nullptr)
        return QELError_NoErr;
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    QELKeyDB *db = set->db;
    std::vector<QELKeyObject *> keys;
    try {
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            if (qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key && qelKeySetHas(k, set))
                keys.push_back(k);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    std::stable_sort(keys.begin(), keys.end(), keyIDLess);
    if (keys.empty())
        return QELError_NoErr;
    auto *array = static_cast<std::uint64_t *>(qelContextMemAlloc(db->context, keys.size() * 8, 0));
    if (array == nullptr)
        return QELError_OutOfMemory;
    for (std::size_t i = 0; i < keys.size(); ++i)
        array[i] = idOf(keys[i]);
    *outArray = array;
    *outBytes = keys.size() * 8;
    return QELError_NoErr;
}

QELStatus qelKeySetToObjectIDsAndRelease(QELKeySet *set, std::uint64_t **outArray, std::size_t *outBytes)
{
    QELStatus s = qelKeySetToObjectIDs(set, outArray, outBytes);
    if (qelKeySetIsValid(set))
        qelKeySetReleaseInternal(set, false);
    return s;
}

QELStatus qelKeySetBuildFromObjectIDs(QELKeyDB *db, const std::uint64_t *array, std::size_t bytes,
                                      QELKeySet **outSet)
{
    if (outSet != nullptr)
        *outSet = nullptr;
    if (!qelKeyDBIsValid(db) || outSet == nullptr || (array == nullptr && bytes != 0))
        return QELError_BadParams;
    // IDs are the objects themselves; only those this database holds are
    // taken.
    std::vector<QELKeyObject *> keys, others;
    try {
        std::unordered_set<std::uint64_t> wanted(array, array + bytes / 8);
        auto take = [&](QELKeyObject *o) {
            if (qelKeyObjIsLive(o) && wanted.erase(idOf(o)) != 0)
                (qelKeyObjType(o) == QELObjectType_Key ? keys : others).push_back(o);
        };
        for (QELKeyObject *k = db->firstKey; k != nullptr && !wanted.empty(); k = k->next) {
            take(k);
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
                take(c);
                for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                    take(g);
            }
        }
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    QELKeySet *set = nullptr;
    QELStatus s = keys.empty() ? qelEnumeratedSetNewEmpty(db, &set)
                               : qelEnumeratedSetFromKeys(db, keys.data(), std::uint32_t(keys.size()), &set);
    std::stable_sort(others.begin(), others.end(), keyIDLess);
    for (std::size_t i = 0; s == QELError_NoErr && i < others.size(); ++i) {
        QELKeySet *one = nullptr;
        s = qelEnumeratedSetFromSingle(others[i], &one);
        if (s == QELError_NoErr) {
            s = qelKeySetAddSet(one, set);
            qelKeySetReleaseInternal(one, false);
        }
    }
    if (s != QELError_NoErr) {
        if (set != nullptr)
            qelKeySetReleaseInternal(set, false);
        return s;
    }
    *outSet = set;
    return QELError_NoErr;
}

QELStatus qelKeySetFromObjectIDs(QELKeyDB *db, std::uint64_t *array, std::size_t bytes, QELKeySet **outSet)
{
    QELStatus s = qelKeySetBuildFromObjectIDs(db, array, bytes, outSet);
    if (array != nullptr && qelKeyDBIsValid(db))
        static_cast<void>(qelContextMemFree(db->context, array)); // the caller handed it over
    return s;
}

void qelKeySetMarkNotLoadedAndRelease(QELKeySet *set)
{
    if (!qelKeySetIsValid(set))
        return;
    for (QELKeyObject *k = set->db->firstKey; k != nullptr; k = k->next)
        if (qelKeyObjType(k) == QELObjectType_Key && qelKeySetHas(k, set))
            qelKeyObjMarkNotLoaded(k, true);
    qelKeySetReleaseInternal(set, false);
}

// ---- change tracking ---------------------------------------------------------------------------

QELStatus qelKeyDBRefresh(QELKeyDB *db, std::uint8_t *outChanged)
{
    QEL_ENTER(outChanged);
    if (!qelKeyDBIsValid(db) || !qelKeyDBIsRemote(db))
        return QELError_BadParams; // only a mirrored database has changes to take
    return qelKeysService().keyDBTakeClientChanges(db, outChanged);
}

QELStatus qelKeyDBRefetchAll(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db) || !qelKeyDBIsRemote(db))
        return QELError_BadParams;
    return qelKeysService().keyDBFetchAllKeys(db);
}

void qelKeyDBNoteRemoteChange()
{
    qelContextForEach(
        [](QELContext *context, void *) {
            if (qelContextGetPendingNotify(context) == 0) {
                qelContextSetPendingNotify(context, 1);
                g_pendingContexts.fetch_add(1);
            }
        },
        nullptr);
}

void qelKeyDBApplyRemoteChanges()
{
    if (g_pendingContexts.load() <= 0)
        return;
    // Every context with a pending notification is visited (one whose byte
    // is clear does not end the walk, or later ones would wait forever).
    qelContextForEach(
        [](QELContext *context, void *) {
            if (qelContextGetPendingNotify(context) == 0)
                return;
            g_pendingContexts.fetch_sub(1);
            qelContextSetPendingNotify(context, 0);
            // Each database would take its client's changes from the service;
            // without a service client there is nothing to take.
        },
        nullptr);
}

// ---- per-client change records (service side) ------------------------------------------------

struct QELClientChanges {
    QELClientChanges *next;
    void *client;
    QELKeySet *changedKeys; // keys whose trees the client fetches again
    QELKeySet *refetch;     // objects whose information it fetches again
    bool everyKey;          // every key's tree, whatever the sets hold
};

namespace {

QELClientChanges *recordsOf(QELKeyDB *db) { return static_cast<QELClientChanges *>(db->changeRecords); }

QELClientChanges *recordOf(QELKeyDB *db, void *client)
{
    for (QELClientChanges *r = recordsOf(db); r != nullptr; r = r->next)
        if (r->client == client)
            return r;
    return nullptr;
}

// Two fresh pending sets; on failure the record keeps its old ones.
QELStatus freshSets(QELKeyDB *db, QELClientChanges *r)
{
    QELKeySet *changed = nullptr, *refetch = nullptr;
    QELStatus s = qelEnumeratedSetNewEmpty(db, &changed);
    if (s == QELError_NoErr)
        s = qelEnumeratedSetNewEmpty(db, &refetch);
    if (s != QELError_NoErr) {
        if (changed != nullptr)
            qelKeySetReleaseInternal(changed, false);
        return s;
    }
    if (r->changedKeys != nullptr)
        qelKeySetReleaseInternal(r->changedKeys, false);
    if (r->refetch != nullptr)
        qelKeySetReleaseInternal(r->refetch, false);
    r->changedKeys = changed;
    r->refetch = refetch;
    return QELError_NoErr;
}

// The database a note is about: the refetch set's, else the changed set's,
// else the refetch object's, else the changed key's.
QELKeyDB *noteDB(QELKeySet *refetchSet, QELKeyObject *refetchObject, QELKeySet *changedSet,
                 QELKeyObject *changedKey)
{
    if (qelKeySetIsValid(refetchSet))
        return refetchSet->db;
    if (qelKeySetIsValid(changedSet))
        return changedSet->db;
    if (qelKeyObjIsValid(refetchObject))
        return qelKeyObjKeyDB(refetchObject);
    if (qelKeyObjIsValid(changedKey))
        return qelKeyObjKeyDB(changedKey);
    return nullptr;
}

} // namespace

QELStatus qelKeyDBAddClientRecord(QELKeyDB *db, void *client)
{
    if (!qelKeyDBIsValid(db) || client == nullptr)
        return QELError_BadParams;
    if (recordOf(db, client) != nullptr)
        return QELError_NoErr;
    auto *r = static_cast<QELClientChanges *>(
        qelContextMemAlloc(db->context, sizeof(QELClientChanges), QELMemFlag_Clear));
    if (r == nullptr)
        return QELError_OutOfMemory;
    r->client = client;
    if (QELStatus s = freshSets(db, r); s != QELError_NoErr) {
        static_cast<void>(qelContextMemFree(db->context, r)); // never linked
        return s;
    }
    r->next = recordsOf(db);
    db->changeRecords = r;
    return QELError_NoErr;
}

void qelKeyDBFreeClientRecords(QELKeyDB *db)
{
    QELClientChanges *r = recordsOf(db);
    db->changeRecords = nullptr;
    while (r != nullptr) {
        QELClientChanges *next = r->next;
        qelKeySetReleaseInternal(r->changedKeys, true);
        qelKeySetReleaseInternal(r->refetch, true);
        static_cast<void>(qelContextMemFree(db->context, r)); // the record we made
        r = next;
    }
}

QELStatus qelKeyDBTakeClientChanges(QELKeyDB *db, QELKeySet *changedKeys, QELKeySet *refetch)
{
    if (!qelKeyDBIsValid(db) || !qelKeySetIsValid(changedKeys) || !qelKeySetIsValid(refetch))
        return QELError_BadParams;
    QELClientChanges *r = recordOf(db, qelContextGetClient(db->context));
    if (r == nullptr)
        return QELError_NoErr;
    // The pending sets are handed over only when both could be taken and new
    // ones made: a failure leaves the changes pending for the next take.
    QELStatus s = qelKeySetAddSet(r->everyKey ? qelKeyDBRootSet(db) : r->changedKeys, changedKeys);
    if (s == QELError_NoErr)
        s = qelKeySetAddSet(r->everyKey ? qelKeyDBRootSet(db) : r->refetch, refetch);
    if (s == QELError_NoErr)
        s = freshSets(db, r);
    if (s == QELError_NoErr)
        r->everyKey = false;
    return s;
}

namespace {

QELStatus noteForClients(QELKeySet *refetchSet, QELKeyObject *refetchObject, QELKeySet *changedSet,
                         QELKeyObject *changedKey, bool servedToo)
{
    QELKeyDB *db = noteDB(refetchSet, refetchObject, changedSet, changedKey);
    if (db == nullptr)
        return QELError_NoErr;
    void *served = qelContextGetClient(db->context);
    for (QELClientChanges *r = recordsOf(db); r != nullptr; r = r->next) {
        if (r->client == served && !servedToo)
            continue;
        QELStatus s = QELError_NoErr;
        if (qelKeySetIsValid(refetchSet))
            s = qelKeySetAddSet(refetchSet, r->refetch);
        if (s == QELError_NoErr && qelKeyObjIsValid(refetchObject))
            s = qelKeySetAddObject(refetchObject, r->refetch);
        if (s == QELError_NoErr && qelKeySetIsValid(changedSet))
            s = qelKeySetAddSet(changedSet, r->changedKeys);
        if (s == QELError_NoErr && qelKeyObjIsValid(changedKey))
            s = qelKeySetAddObject(changedKey, r->changedKeys);
        if (s != QELError_NoErr)
            return s;
    }
    return QELError_NoErr;
}

} // namespace

QELStatus qelKeyDBNoteChangeForOtherClients(QELKeySet *refetchSet, QELKeyObject *refetchObject,
                                            QELKeySet *changedSet, QELKeyObject *changedKey)
{
    return noteForClients(refetchSet, refetchObject, changedSet, changedKey, false);
}

QELStatus qelKeyDBNoteChangeForEveryClient(QELKeySet *refetchSet, QELKeySet *changedSet)
{
    return noteForClients(refetchSet, nullptr, changedSet, nullptr, true);
}

void qelKeyDBNoteEveryKeyForEveryClient(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db))
        return;
    for (QELClientChanges *r = recordsOf(db); r != nullptr; r = r->next)
        r->everyKey = true;
}
