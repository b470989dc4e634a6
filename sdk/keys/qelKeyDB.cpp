// Key databases: records and their life, ring files, keep-alive and closing
// by the housekeeping thread, and commit. Commit writes every ring to a new
// file beside it, flushes it to disk and renames it over the old one, so a
// failure at any step leaves the old rings whole (qelKeyRingFiles.cpp).
//
// Counts, holds, keep-alive state and the context's list of databases change
// under qelKeyDBLock(), which the housekeeping pass takes too; it closes only
// databases that nobody references or holds.
#include "qelKeyChildIndexInternal.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyHandlesInternal.h"

#include "qelContextInternal.h"
#include "qelFileObjectInternal.h"
#include "qelFileOpenInternal.h"
#include "qelFileSpecInternal.h"
#include "qelHandleRegistryInternal.h"
#include "qelHelpers.h"
#include "qelIOInternal.h"
#include "qelEnumeratedSetInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelMemoryInternal.h"
#include "qelPacketBuilderInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelPassCachInternal.h"
#include "qelKeySigInternal.h"
#include "qelTimeDate.h"
#include "qelTimeDateInternal.h"
#include "qelTrustPropInternal.h"
#include "qelTrustStaleInternal.h"
#include "qelWipe.h"
#include "qelKeptTwinIndexInternal.h"
#include "qelKeyMaterialIndexInternal.h"
#include "qelKeyRingWriteInternal.h"
#include "qelX509FactsInternal.h"
#include "qelUserIDIndexInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::Tag;

namespace {

constexpr const char *kGate = "qelKeyDB";
using u8 = std::uint8_t;
using Lock = std::lock_guard<QELRecursiveLock>;

QELStatus initTrees(QELKeyDB *db)
{
    QELMemoryMgr *poolMgr = qelMemPoolMemoryMgr(&db->objectPool);
    if (poolMgr == nullptr || qelAVLCreate(poolMgr, &db->objectIDMap) != 0)
        return QELError_OutOfMemory;
    return QELError_NoErr;
}

void closeFile(QELFileObject *&file)
{
    if (file != nullptr)
        static_cast<void>(file->close(file)); // nothing to flush on a read object
    file = nullptr;
}

void unlinkFromContext(QELKeyDB *db)
{
    QELContext *context = db->context;
    QELKeyDB *head = qelContextGetKeyDBList(context);
    if (head == db) {
        qelContextSetKeyDBList(context, db->next);
    } else {
        for (QELKeyDB *p = head; p != nullptr; p = p->next)
            if (p->next == db) {
                p->next = db->next;
                break;
            }
    }
    db->next = nullptr;
}

// A ring goes: out of the registry, its lock released.
void letRingGo(QELKeyDB *db, QELFileObject *&file, QELRingIdentity &id)
{
    qelRingRegistryRemove(id, db);
    id = {};
    closeFile(file);
}

// The rings go.
void letRingsGo(QELKeyDB *db)
{
    letRingGo(db, db->publicFile, db->publicRing);
    letRingGo(db, db->secretFile, db->secretRing);
}

// The record itself, once closed and held by nobody.
void freeRecord(QELKeyDB *db)
{
    if (db->rootSet != nullptr)
        qelKeySetReleaseInternal(db->rootSet, true);
    db->rootSet = nullptr;
    db->magic = 0;
    static_cast<void>(qelHandleRemove(QELHandleKind::KeyDB, db));
    static_cast<void>(qelContextMemFree(db->context, db)); // the record we made
}

// Closes the database (the caller holds the lock): the rings, the keys and
// the pools go; key sets, lists, iterators and operation contexts still made
// on it keep the record and answer QELError_NoKeyDB.
void closeDB(QELKeyDB *db)
{
    qelPassCacheDropUnlockedOf(db->context, db);
    letRingsGo(db);
    if (db->publicSpec) static_cast<void>(qelFileSpecFree(db->publicSpec)); // our copy
    if (db->secretSpec) static_cast<void>(qelFileSpecFree(db->secretSpec)); // our copy
    db->publicSpec = db->secretSpec = nullptr;
    qelKeyDBFreeClientRecords(db); // their sets, before the objects go
    qelKeyDBFreeSigRegexes(db);
    qelKeyIDIndexFree(db);
    qelUserIDIndexFree(db);
    qelKeptTwinIndexFree(db);
    qelKeyMaterialIndexFree(db);
    qelChildIndexFree(db);
    qelX509FactsForget(db);
    qelTrustRecordForget(db);
    qelMemPoolFreeAll(&db->objectPool);
    qelMemPoolFreeAll(&db->pool2);
    qelMemPoolFreeAll(&db->trustPool);
    qelMemPoolFreeAll(&db->pool4);
    db->firstKey = db->lastKey = nullptr;
    std::memset(db->copyCache, 0, sizeof db->copyCache);
    db->objectIDMap = nullptr; // lived in the object pool
    unlinkFromContext(db);
    db->closed = 1;
    db->writable = 0;
    if (db->holds <= 0)
        freeRecord(db);
}

bool timeBefore(std::uint32_t a, std::uint32_t b) { return a < b; }

// The commit that closing a database needs first (none when it cannot be
// written or is unchanged).
QELStatus commitBeforeClose(QELKeyDB *db)
{
    return db->writable && db->serviceRef == 0 ? qelKeyDBFlush(db) : QELError_NoErr;
}

} // namespace

// ---- records --------------------------------------------------------------------------

QELStatus qelKeyDBInit(QELContext *context, QELKeyDB *db)
{
    db->magic = QELKeyDBMagic;
    db->context = context;
    db->refCount = 1;
    db->sdkRefs = 0;
    qelMemPoolInit(context, &db->objectPool);
    qelKeyHandlesWatchDB(db);
    qelMemPoolInit(context, &db->pool2);
    qelMemPoolInit(context, &db->trustPool);
    qelMemPoolInit(context, &db->pool4);
    QELStatus s = initTrees(db);
    if (s != 0) {
        qelMemPoolFreeAll(&db->objectPool);
        return s;
    }
    // Its root set not made is memory that ran out, and says so: a call
    // that needed the database fails as out of memory, not as unavailable.
    db->rootSet = qelKeyDBNewRootSet(db);
    if (db->rootSet == nullptr) {
        qelMemPoolFreeAll(&db->objectPool);
        return QELError_OutOfMemory;
    }
    // The root set belongs to the record: it holds nothing.
    db->holds = 0;
    // Entered with its context, which is not freed while the record lives.
    if (!qelHandleAdd(QELHandleKind::KeyDB, db, context)) {
        qelKeySetReleaseInternal(db->rootSet, true);
        db->rootSet = nullptr;
        qelMemPoolFreeAll(&db->objectPool);
        return QELError_OutOfMemory;
    }
    Lock lock(qelKeyDBLock());
    db->next = qelContextGetKeyDBList(context);
    qelContextSetKeyDBList(context, db);
    return QELError_NoErr;
}

namespace {
QELKeyDB *newRecord(QELContext *context, QELStatus *outStatus)
{
    auto *db = static_cast<QELKeyDB *>(qelContextMemAlloc(context, sizeof(QELKeyDB), QELMemFlag_Clear));
    if (db == nullptr) {
        *outStatus = QELError_OutOfMemory;
        return nullptr;
    }
    QELStatus s = qelKeyDBInit(context, db);
    if (s != 0) {
        static_cast<void>(qelContextMemFree(context, db)); // never linked
        *outStatus = s;
        return nullptr;
    }
    *outStatus = QELError_NoErr;
    return db;
}

// A database that failed while it was being made: nobody has seen it.
void discard(QELKeyDB *db)
{
    Lock lock(qelKeyDBLock());
    closeDB(db);
}
} // namespace

QELStatus qelKeyDBNewInMemoryLocal(QELContext *context, QELKeyDB **outDB)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    QELStatus s = 0;
    *outDB = newRecord(context, &s);
    return s;
}

namespace {

// A new database read from `file` (null when there was no memory for it),
// which stays the database's ring file object when `keep` is set and is
// closed otherwise.
QELKeyDB *readRing(QELContext *context, QELFileObject *file, bool keep, const QELKeyRingPassed *passed,
                   QELStatus &status)
{
    if (file == nullptr) {
        status = QELError_OutOfMemory;
        return nullptr;
    }
    QELKeyDB *db = newRecord(context, &status);
    if (db == nullptr) {
        static_cast<void>(file->close(file)); // read only: nothing to flush
        return nullptr;
    }
    if (keep)
        db->publicFile = file; // closed with the database from here on
    status = qelKeyRingRead(db, file, false, passed);
    if (!keep)
        static_cast<void>(file->close(file)); // read only: nothing to flush
    // Bytes carry no trust packets: what revokes a key is found out now,
    // not when something happens to check it.
    if (status == 0)
        status = qelKeyDBSettleRevocations(db, nullptr);
    if (status != 0) {
        discard(db);
        return nullptr;
    }
    // Nor, without trust packets, their validities: the first asked are.
    // Those the packets gave stand until the clock moves them.
    db->trustStale.store(db->readWithoutTrust, std::memory_order_release);
    if (!db->readWithoutTrust)
        qelTrustClockStart(db, qelTrustNow());
    return db;
}

} // namespace

QELKeyDB *qelKeyDBReadBuffer(QELContext *context, const void *bytes, std::size_t length,
                             QELStatus *outStatus)
{
    QELStatus local = 0;
    QELStatus &status = outStatus != nullptr ? *outStatus : local;
    if (!qelContextIsValid(context) || (bytes == nullptr && length != 0)) {
        status = QELError_BadParams;
        return nullptr;
    }
    // The database keeps its own copy of the bytes as its ring file object.
    return readRing(context, qelFileObjOpenMemory(context, bytes, length), true, nullptr, status);
}

QELKeyDB *qelKeyDBReadTakenBuffer(QELContext *context, void *bytes, std::size_t length, std::size_t size,
                                  QELStatus *outStatus)
{
    // The caller's block (it may hold secret keys) is read where it is, not
    // copied, and wiped behind the read as the pool fills, its pages given
    // back as it goes: the block and the keys made of it are never held at
    // full size together. What is left goes on every way out.
    struct Taken {
        void *bytes;
        std::size_t size;
        std::size_t wiped = 0;
        static void passed(void *self, std::int64_t offset)
        {
            auto *t = static_cast<Taken *>(self);
            // A system call per 64 KiB read at most, and per sixteenth of
            // the block: each gives pages back at the cost of flushing the
            // address translations of every processor the process ran on,
            // which a large ring would otherwise pay a few hundred times.
            const std::size_t step = std::max(std::size_t(64) << 10, t->size / 16);
            const auto upTo = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, std::int64_t(t->size)));
            if (upTo >= t->wiped + step)
                t->wiped = qelMemWipeFront(t->bytes, t->wiped, upTo);
        }
        ~Taken()
        {
            if (bytes == nullptr)
                return;
            qelSecureWipe(static_cast<unsigned char *>(bytes) + wiped, size - wiped);
            static_cast<void>(qelMemFree(bytes));
        }
    } taken{bytes, size};
    QELStatus local = 0;
    QELStatus &status = outStatus != nullptr ? *outStatus : local;
    if (!qelContextIsValid(context) || (bytes == nullptr && length != 0) || length > size) {
        status = QELError_BadParams;
        return nullptr;
    }
    // A database of a block that is gone keeps no ring file object.
    const QELKeyRingPassed passed{&Taken::passed, &taken};
    return readRing(context, qelFileObjOpenMemoryView(context, bytes, length), false, &passed, status);
}

namespace {

struct OpenedRing {
    std::FILE *stream = nullptr;
    bool writable = false;
    QELRingIdentity id{};
    ~OpenedRing()
    {
        if (stream != nullptr)
            std::fclose(stream);
    }
};

// Opens one ring (unlocked: the registry is asked first) with its fallbacks;
// `at`, when not empty, is the second name the ring stands under for a
// reader while a take-back is unfinished (qelRingView), opened for reading.
// A read-only open creates no ring.
QELStatus qelKeyDBOpenRingFile(const QELFileSpec *spec, const std::string &at, int kind, std::uint32_t flags,
                               OpenedRing &out)
{
    bool readOnly = (flags & QELKeyDBOpen_ReadOnly) && !(flags & QELKeyDBOpen_Writable);
    if (!at.empty()) {
        const int fd = qelOpenFile(at.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return errno == EACCES || errno == EROFS ? QELError_FilePermissions
                   : errno == ENOENT                ? QELError_FileNotFound
                                                    : QELError_CantOpenFile;
        out.stream = ::fdopen(fd, "rb");
        if (out.stream == nullptr) {
            ::close(fd);
            return QELError_OutOfMemory;
        }
        out.writable = false;
        return qelRingIdentityOf(out.stream, &out.id);
    }
    std::uint16_t mode = std::uint16_t(readOnly ? QELOpen_Read : QELOpen_Read | QELOpen_Write);
    QELStatus s = qelFileSpecOpenFile(spec, mode, kind, &out.stream);
    if (s == QELError_FileNotFound && (flags & QELKeyDBOpen_Create) && !readOnly) {
        s = qelFileSpecCreateExclusive(spec, kind);
        if (s != 0)
            return s;
        s = qelFileSpecOpenFile(spec, mode, kind, &out.stream);
    }
    if (s == QELError_FilePermissions && !(flags & QELKeyDBOpen_Writable) && !readOnly) {
        mode = QELOpen_Read;
        s = qelFileSpecOpenFile(spec, mode, kind, &out.stream);
    }
    if (s != 0)
        return s;
    out.writable = (mode & QELOpen_Write) != 0;
    return qelRingIdentityOf(out.stream, &out.id);
}

// Validities read from a ring's trust packets were worked out at the clock
// the ring records (QELKeyDB::trustClock, which a propagation since moves):
// a key or signature that expired between it and now makes them stale, and
// so does a clock that reads earlier (an expiry they took in may not be
// reached yet, and a commit at the earlier clock writes nothing, a clock
// being no edit). A ring that records none (written before rings recorded
// it) is taken as worked out now, but for the expiries since the file was
// last written.
bool staleByTheClock(QELKeyDB *db, const OpenedRing &pub)
{
    const QELTime now = qelTrustNow();
    if (const QELTime at = db->trustClock.load(std::memory_order_acquire); at != 0)
        return now < at || qelKeyDBAnyExpiryWithin(db, at, now);
    return qelKeyDBAnyExpiryWithin(db, qelTimeDateFromPlatform(pub.id.mtimeSeconds), now);
}

// The open database of these rings, if any: one of this context over the
// same pair is shared; one of another context, or over only one of them,
// refuses the open, so that no ring is ever locked twice.
QELStatus findOpen(QELContext *context, const OpenedRing &pub, const OpenedRing *sec, QELKeyDB **outDB)
{
    *outDB = nullptr;
    QELKeyDB *owner = nullptr;
    for (const OpenedRing *r : {&pub, sec}) {
        if (r == nullptr)
            continue;
        QELContext *ownerContext = nullptr;
        QELKeyDB *db = qelRingRegistryFind(r->id, &ownerContext);
        if (db == nullptr)
            continue;
        if (ownerContext != context || (owner != nullptr && owner != db))
            return QELError_FileLocked;
        owner = db;
    }
    if (owner == nullptr)
        return QELError_NoErr;
    const bool samePair = qelRingSameFile(owner->publicRing, pub.id) &&
                          (sec != nullptr ? qelRingSameFile(owner->secretRing, sec->id)
                                          : owner->secretSpec == nullptr);
    if (!samePair)
        return QELError_FileLocked;
    *outDB = owner;
    return QELError_NoErr;
}

} // namespace

QELKeyDB *qelKeyDBOpenRingFiles(QELContext *context, const QELFileSpec *publicSpec,
                                const QELFileSpec *secretSpec, std::uint32_t flags,
                                QELStatus *outStatus)
{
    QELStatus local = 0;
    QELStatus &status = outStatus ? *outStatus : local;
    if (!qelContextIsValid(context) || !qelFileSpecIsValid(publicSpec) ||
        (secretSpec != nullptr && !qelFileSpecIsValid(secretSpec))) {
        status = QELError_BadParams;
        return nullptr;
    }
    // All of the open, the reading and bringing a new database up to date
    // included, runs under the lock: no other open hands the database out
    // before it is whole.
    Lock lock(qelKeyDBLock());
    // A commit that stopped between its renames is settled before anything
    // reads the rings, by an open that may write them; any other open reads
    // the pair where settling would leave it, and changes no name.
    std::string publicAt, secretAt;
    status = (flags & QELKeyDBOpen_Writable) ? qelRingRecover(publicSpec, secretSpec)
                                             : qelRingView(publicSpec, secretSpec, &publicAt, &secretAt);
    if (status != QELError_NoErr)
        return nullptr;
    OpenedRing pub, sec;
    if (secretSpec != nullptr &&
        (status = qelKeyDBOpenRingFile(secretSpec, secretAt, QELFileClass_SecretRing, flags, sec)) != 0)
        return nullptr;
    if ((status = qelKeyDBOpenRingFile(publicSpec, publicAt, QELFileClass_PublicRing, flags, pub)) != 0)
        return nullptr;
    QELKeyDB *shared = nullptr;
    if ((status = findOpen(context, pub, secretSpec ? &sec : nullptr, &shared)) != QELError_NoErr)
        return nullptr;
    if (shared != nullptr) {
        // Readers of a database in use read its standing without a lock
        // once it is up to date: the open leaves it as they find it. One
        // that nobody holds (kept alive past its last release) is brought
        // up to date as a new one is, by the first reader of it.
        if (shared->refCount <= 0 && shared->holds <= 0 && staleByTheClock(shared, pub))
            qelKeyDBMarkTrustStale(shared);
        ++shared->refCount;
        if (shared->refCount < 1)
            shared->refCount = 1;
        if (flags & QELKeyDBOpen_Writable)
            shared->writable = 1;
        return shared;
    }
    for (OpenedRing *r : {&sec, &pub})
        if (r->stream != nullptr && (status = qelRingLock(r->stream, r->writable)) != QELError_NoErr)
            return nullptr;

    QELKeyDB *db = newRecord(context, &status);
    if (db == nullptr)
        return nullptr;
    auto fail = [&](QELStatus s) -> QELKeyDB * {
        discard(db);
        status = s;
        return nullptr;
    };
    if (qelFileSpecCopy(publicSpec, &db->publicSpec) != 0 ||
        (secretSpec != nullptr && qelFileSpecCopy(secretSpec, &db->secretSpec) != 0))
        return fail(QELError_OutOfMemory);
    db->openFlags = flags;
    struct Ring { OpenedRing *opened; QELFileObject **file; QELRingIdentity *id; };
    const Ring rings[2] = {{&sec, &db->secretFile, &db->secretRing}, {&pub, &db->publicFile, &db->publicRing}};
    for (const Ring &r : rings) {
        if (r.opened->stream == nullptr)
            continue;
        *r.file = qelFileObjOpenRead(context, r.opened->stream);
        if (*r.file == nullptr)
            return fail(QELError_OutOfMemory);
        r.opened->stream = nullptr; // the file object owns it now
        *r.id = r.opened->id;
        if (QELStatus s = qelRingRegistryAdd(*r.id, db, context); s != QELError_NoErr)
            return fail(s);
    }
    for (const Ring &r : rings) {
        if (*r.file == nullptr)
            continue;
        QELStatus s = qelKeyRingRead(db, *r.file, true);
        if (s != 0)
            return fail(s);
    }
    // Asked before the trust signatures' pass, which lifts the mark as the
    // clock has it but leaves what the key introduced as read.
    const QELTime now = qelTrustNow();
    const bool lifted = qelKeyDBAnyAxiomaticMarkDue(db, now);
    QELStatus s = qelKeyDBApplyTrustSigs(db);
    if (s != 0)
        return fail(s);
    // A ring's trust packets may say nothing of a revocation (a ring as gpg
    // exports it has none), or may be older than it: the marks are made
    // again from the revocations, and validities follow a mark that moved.
    bool moved = false;
    if ((s = qelKeyDBSettleRevocations(db, &moved)) != 0 ||
        (moved && (s = qelTrustPropagateLocal(db->rootSet, nullptr, now, nullptr)) != 0))
        return fail(s);
    // A ring without the trust packets that give its validities (as gpg
    // writes one) has them worked out when first asked; the validities of
    // a ring this SDK wrote stand as read, until the clock moves them.
    db->trustStale.store(db->readWithoutTrust, std::memory_order_release);
    if (!db->readWithoutTrust)
        qelTrustClockStart(db, now);
    // Validities that an expiry since the ring's trust was worked out, or a
    // clock set back before it, made stale are brought up to date before
    // anyone reads them; so are those of an own
    // key whose axiomatic mark the ring keeps and that may start paths now
    // (the clock no longer reaching the expiry the ring says).
    if (staleByTheClock(db, pub) || lifted) {
        qelKeyDBMarkTrustStale(db);
        if ((s = qelKeyDBTrustUpToDate(db)) != 0)
            return fail(s);
    }
    if (flags & QELKeyDBOpen_Writable)
        db->writable = 1;
    status = QELError_NoErr;
    return db;
}

QELStatus qelKeyDBSetKeepAliveLocal(QELKeyDB *db, std::uint32_t seconds)
{
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    Lock lock(qelKeyDBLock());
    db->keepAlive = 1;
    std::uint64_t deadline = std::uint64_t(qelTimeDateNow()) + seconds;
    db->keepAliveDeadline = deadline > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(deadline);
    return QELError_NoErr;
}

// Only the last reference commits, and it commits under the lock, which
// keeps every open (and AddRef) from handing the database out meanwhile: a
// release that leaves other references drops its own and writes nothing,
// so no holder still in a call ever meets a commit of its database (the
// edits stay with the database for the last of them). A last release whose
// commit fails does not happen: the caller keeps its reference and the
// database its edits, to be committed and released again (or given up with
// qelKeyDBDiscardChanges), however often it fails.
QELStatus qelKeyDBReleaseLocal(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db) || db->closed)
        return QELError_BadParams;
    Lock lock(qelKeyDBLock());
    if (db->refCount > 1) {
        --db->refCount;
        return QELError_NoErr;
    }
    const QELStatus commit = commitBeforeClose(db);
    if (db->keepAlive && timeBefore(qelTimeDateNow(), db->keepAliveDeadline)) {
        // Kept alive with a failed commit: the housekeeping pass commits it
        // before it closes it, and keeps it while that fails; the failure
        // stays with the database (qelKeyDBGetLastError), and the context
        // and the SDK refuse to go while it lasts.
        --db->refCount;
        return QELError_NoErr;
    }
    if (commit != QELError_NoErr)
        return commit;
    closeDB(db);
    return QELError_NoErr;
}

QELStatus qelKeyDBDiscardChangesLocal(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db) || db->closed)
        return QELError_BadParams;
    Lock lock(qelKeyDBLock());
    db->changed = 0;
    db->commitError = QELError_NoErr; // nothing is left unwritten
    return QELError_NoErr;
}

void qelKeyDBReleaseQuietly(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db) || db->closed)
        return;
    Lock lock(qelKeyDBLock());
    if (db->sdkRefs > 0)
        --db->sdkRefs;
    if (db->refCount > 1) {
        --db->refCount;
        return;
    }
    const QELStatus commit = commitBeforeClose(db);
    // Nobody to tell of a failed commit: the database stays with its edits
    // (and the failure), unreferenced, and the housekeeping pass (or a
    // close of unreferenced databases) commits it later.
    if (commit != QELError_NoErr || (db->keepAlive && timeBefore(qelTimeDateNow(), db->keepAliveDeadline)))
        --db->refCount;
    else
        closeDB(db);
}

// Every commit of edits goes through here, whoever asks: a failure to write
// them stays with the database for as long as they do.
QELStatus qelKeyDBFlush(QELKeyDB *db)
{
    const bool pending = db->changed != 0;
    const QELStatus s = db->serviceRef != 0 ? qelKeysService().keyDBCommit(db) : qelKeyDBCommitLocal(db, nullptr);
    if (pending)
        db->commitError = s;
    return s;
}

// ---- commit ------------------------------------------------------------------------------

namespace {

// A new ring made ready to be held: its stream, locked since it was made,
// in a read file object, its identity known and entered in the registry.
// Until it is handed over (it has then taken the ring's name) it is let go
// again; made and let go under qelKeyDBLock().
class ReadyRing {
public:
    ReadyRing() = default;
    ReadyRing(const ReadyRing &) = delete;
    ReadyRing &operator=(const ReadyRing &) = delete;
    ~ReadyRing()
    {
        if (entered_)
            qelRingRegistryRemove(id_, db_);
        closeFile(file_);
    }
    [[nodiscard]] QELStatus make(QELKeyDB *db, QELNewRing &ring)
    {
        db_ = db;
        std::FILE *stream = ring.takeStream();
        QELStatus s = qelRingIdentityOf(stream, &id_);
        if (s == QELError_NoErr && (file_ = qelFileObjOpenRead(db->context, stream)) == nullptr)
            s = QELError_OutOfMemory;
        if (file_ == nullptr) {
            if (stream != nullptr)
                std::fclose(stream); // read only from here on: nothing to flush
            return s;
        }
        if ((s = qelRingRegistryAdd(id_, db, db->context)) == QELError_NoErr)
            entered_ = true;
        return s;
    }
    void handOver(QELFileObject **file, QELRingIdentity *id)
    {
        *file = file_;
        *id = id_;
        file_ = nullptr;
        entered_ = false;
    }

private:
    QELKeyDB *db_ = nullptr;
    QELFileObject *file_ = nullptr;
    QELRingIdentity id_{};
    bool entered_ = false;
};

// What a commit writes is what the database alone answers, as a fresh open
// of its rings reads it. A check or propagation beside a second database
// leaves in the nodes what rests on that database (validities and trust
// through its keys, a certificate its keys judged, a revoked mark its CRLs
// set or a newer CRL of it lifted); within the run the database answers so,
// as the check beside the other was asked for. For the writing, the
// signatures take the states this database's own objects give them and its
// trust is brought up to date alone; once the rings are written, every
// node, the trust record and the marks are put back. Where the trust held
// rests on a propagation of this database alone (the record kept what a
// propagation beside the other moved), that costs what the findings
// beside it touched: the nodes that propagation moved take back what this
// database gave them, the signatures the checks beside it found take their
// own states, and the trust is propagated from their keys and from what
// changed since (qelTrustPropagateChanges); else over every key.
class WrittenAsOwn {
public:
    WrittenAsOwn() = default;
    WrittenAsOwn(const WrittenAsOwn &) = delete;
    WrittenAsOwn &operator=(const WrittenAsOwn &) = delete;
    // Put back as the run reads it.
    ~WrittenAsOwn()
    {
        if (db_ == nullptr)
            return;
        QELTrustRecord *r = qelTrustRecordFind(db_);
        const bool kept = base_.has_value() && r != nullptr && !qelTrustLastChangeFigures().everyKey;
        if (kept)
            r->passes = base_->passes; // the take-back finds no propagation since
        undo_.restore(db_);
        db_->trustBeside = beside_;
        db_->trustClock.store(clock_, std::memory_order_release);
        if (r == nullptr)
            return;
        if (kept && r->based) {
            // The nodes are as they were, and the base with them: what the
            // propagation from the keys named moved of the record goes back.
            r->at = base_->at;
            r->sameName.swap(base_->sameName);
            r->clock.swap(base_->clock);
            r->due.swap(base_->due);
            r->beside = base_->beside;
            return;
        }
        // What the propagation over this database alone left to start from
        // does not describe the trust put back (a record it made included).
        ++r->passes;
        r->based = false;
        qelTrustOwnForget(*r);
    }

    [[nodiscard]] QELStatus take(QELKeyDB *db)
    {
        if (!db->trustBeside && !qelKeyDBHoldsBesideFindings(db))
            return QELError_NoErr;
        // Under the verdict lock, as any propagation that brings the
        // database's trust up to date.
        verdicts_ = std::unique_lock<QELRecursiveLock>(qelKeyVerdictLock());
        if (QELStatus s = undo_.take(db); s != QELError_NoErr)
            return s;
        db_ = db;
        beside_ = db->trustBeside;
        clock_ = db->trustClock.load(std::memory_order_acquire);
        if (QELTrustRecord *r = qelTrustRecordFind(db);
            r != nullptr && r->based && !r->everything && r->beside == (db->trustBeside != 0))
            return fromBase(db, *r);
        if (QELStatus s = qelKeyDBUndoKeepAll(db); s != QELError_NoErr)
            return s;
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            for (QELKeyObject *c = qelKeyObjIsLive(k) ? k->firstChild : nullptr; c != nullptr; c = c->next) {
                held(c);
                for (QELKeyObject *g = qelKeyObjIsLive(c) ? c->firstChild : nullptr; g != nullptr; g = g->next)
                    held(g);
            }
        return qelTrustPropagateLocal(db->rootSet, nullptr, qelTrustNow(), nullptr);
    }

private:
    static void held(QELKeyObject *o)
    {
        if (!qelKeyObjIsLiveSignature(o))
            return;
        QELSigInfo *si = qelKeyObjSigInfo(o);
        si->state = qelSigHeldState(o);
    }

    // Under the undo taken: each node kept before it changes, and what the
    // propagation moves of the record, to be put back.
    QELStatus fromBase(QELKeyDB *db, QELTrustRecord &r)
    {
        try {
            base_.emplace(SavedBase{r.passes, r.at, r.sameName, r.clock, r.due, r.beside});
        } catch (const std::bad_alloc &) {
            return QELError_OutOfMemory;
        }
        if (!qelTrustOwnPutBack(db))
            return QELError_OutOfMemory;
        r.beside = false;
        std::vector<QELKeyObject *> found;
        try {
            qelKeyDBBesideFindingSigs(db, found);
        } catch (const std::bad_alloc &) {
            return QELError_OutOfMemory;
        }
        for (QELKeyObject *sig : found) {
            if (!qelKeyObjIsLiveSignature(sig) || qelSigHeldState(sig) == qelKeyObjSigInfo(sig)->state)
                continue;
            if (!qelKeyDBUndoKeep(sig))
                return QELError_OutOfMemory;
            held(sig);
            qelTrustRecordNote(db, sig);
        }
        return qelTrustPropagateChanges(db, qelTrustNow());
    }

    // What a propagation from the keys named moves of the record, besides
    // what the take-back puts back.
    struct SavedBase {
        std::uint64_t passes;
        QELTime at;
        std::unordered_set<QELKeyObject *> sameName;
        std::vector<std::pair<QELTime, QELKeyObject *>> clock;
        std::unordered_map<QELKeyObject *, QELTime> due;
        bool beside;
    };

    std::unique_lock<QELRecursiveLock> verdicts_;
    QELKeyDBAddUndo undo_;
    QELKeyDB *db_ = nullptr;
    std::uint8_t beside_ = 0;
    QELTime clock_ = 0;
    std::optional<SavedBase> base_;
};

// Every live key of the database into `changed` (the client fetches each
// again with all it holds), in one pass.
QELStatus nameEveryKey(QELKeyDB *db, QELKeySet *changed)
{
    QELKeySet *every = nullptr;
    QELStatus s = QELError_NoErr;
    try {
        std::vector<QELKeyObject *> keys;
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            if (qelKeyObjIsLive(k))
                keys.push_back(k);
        s = qelEnumeratedSetFromObjects(db, keys, &every);
    } catch (const std::bad_alloc &) {
        s = QELError_OutOfMemory;
    }
    if (s == QELError_NoErr)
        s = qelKeySetAddSet(every, changed);
    if (every != nullptr)
        qelKeySetReleaseInternal(every, false);
    return s;
}

} // namespace

QELStatus qelKeyDBCommitLocal(QELKeyDB *db, QELKeySet *changed)
{
    if (!qelKeyDBIsValid(db) || db->closed)
        return QELError_BadParams;
    if (!db->writable || db->publicSpec == nullptr)
        return QELError_KeyDBNotWritable;
    // One commit of a database at a time, and no open hands it out while
    // its rings are being replaced: all of it under the lock.
    Lock whole(qelKeyDBLock());
    if (!db->changed)
        return QELError_NoErr;
    // Trust is brought up to date from what the edits changed (over every
    // key only where nothing rests on an earlier propagation over every
    // key): trust already up to date is written as it stands. A signature
    // nobody weighed yet is written unchecked, and checked where it is
    // first weighed, as one read from a ring without trust packets is: a
    // walk checking every signature would cost what the database holds, not
    // what the edits changed. The service's commit, which tells its client
    // every object that moved, checks and propagates over every key; but
    // where the database holds what a check beside a second database found,
    // that would put in the nodes what this database alone answers, which
    // the client would then read within the run: there it brings trust up
    // to date as a commit in process does (the rings still get what this
    // database alone answers, below), and names every key, whose standing
    // the propagation from the keys the edits named may have moved.
    const bool besideHeld = changed != nullptr && (db->trustBeside || qelKeyDBHoldsBesideFindings(db));
    QELStatus s = changed == nullptr || besideHeld
                      ? qelKeyDBTrustUpToDate(db)
                      : qelKeySigCheckSetWithProgress(db->rootSet, nullptr, false, nullptr, nullptr, changed);
    if (s == 0 && changed != nullptr && !besideHeld)
        s = qelTrustPropagateLocal(db->rootSet, nullptr, qelTrustNow(), changed);
    if (s == 0 && besideHeld)
        s = nameEveryKey(db, changed);
    if (s != 0)
        return s;

    // A take-back that stopped half way (a failed commit of this database)
    // is finished, and what an earlier failure left goes, before anything
    // is written beside the rings: the names of such a state are what
    // tells the old rings from the new. The staging rings are made under
    // the same lock, so that a writable open of these rings, which removes
    // staging rings nobody holds, never takes one for a leftover before its
    // commit has locked it.
    QELRingPaths paths;
    if ((s = paths.get(db->publicSpec, db->secretSpec)) != QELError_NoErr)
        return s;
    QELNewRing secret, pub;
    QELNewRing *secretRing = db->secretSpec != nullptr ? &secret : nullptr;
    // A commit that failed after this point names what it could not remove
    // beside the rings: its status then says that something was left.
    auto failed = [&](QELStatus status) {
        const bool removed = pub.removeStaging() && (secretRing == nullptr || secret.removeStaging());
        return !removed || paths.leftBeside() ? QELError_OutputLeftBehind : status;
    };
    {
        Lock lock(qelKeyDBLock());
        if ((s = qelRingRecover(db->publicSpec, db->secretSpec)) != QELError_NoErr ||
            (secretRing != nullptr && (s = secret.open(db->context, db->secretSpec)) != QELError_NoErr) ||
            (s = pub.open(db->context, db->publicSpec)) != QELError_NoErr)
            return failed(s);
    }
    // Write both rings completely before either replaces its old file.
    {
        // On every road: the service's commit too, which keeps what a
        // check beside a second database found as the commit in process
        // does (above); the nodes put back are those the objects it
        // reported to its client describe.
        WrittenAsOwn own;
        s = own.take(db);
        // The clock the trust written was worked out at, which the open of
        // the rings compares its clock with: none where it was read from
        // rings that record none and nothing worked it out again since.
        if (s == 0)
            s = qelKeyDBWriteRings(db, secretRing, pub, db->trustClock.load(std::memory_order_acquire));
    }
    if (s != 0 || (secretRing != nullptr && (s = secret.flush()) != 0) || (s = pub.flush()) != 0)
        return failed(s);
    // A ring the edits left byte for byte as it was (the secret ring, mostly,
    // when keys of others come and go) stays as it is: it was made durable
    // when it was written, and the new pair is it with the new public ring
    // (both, when neither changed: nothing is replaced). Its folder is
    // synced all the same, with the public ring's: a commit that could not
    // make its renames durable may have left it in place.
    const bool secretKept = secretRing != nullptr && secret.sameAsRing(db->secretRing) && secret.abandon();
    if (secretKept)
        secretRing = nullptr;
    if (secretRing == nullptr && pub.sameAsRing(db->publicRing) && pub.abandon()) {
        if (qelRingSyncFolders(paths.pub, paths.sec) != QELError_NoErr)
            return QELError_CommitNotDurable;
        db->changed = 0;
        return QELError_NoErr;
    }
    if ((secretRing != nullptr && (s = secret.sync()) != 0) || (s = pub.sync()) != 0)
        return failed(s);
    Lock lock(qelKeyDBLock());
    // All the database needs to hold the new rings is made before they take
    // the rings' names: once either has, nothing is left that may fail.
    ReadyRing readySecret, readyPub;
    if ((secretRing != nullptr && (s = readySecret.make(db, secret)) != QELError_NoErr) ||
        (s = readyPub.make(db, pub)) != QELError_NoErr)
        return failed(s);
    bool inPlace = false;
    const QELStatus replaced = qelRingReplace(secretRing, pub, &db->secretRing, db->publicRing,
                                              secretKept ? paths.sec : nullptr, &inPlace);
    // The old rings stand (or stand again, once the next writable open or
    // commit has settled them): the edits stay to be written.
    if (!inPlace)
        return failed(replaced);
    // The new files are the rings now, locked since they were made: hold
    // them instead of the old ones.
    letRingGo(db, db->publicFile, db->publicRing);
    readyPub.handOver(&db->publicFile, &db->publicRing);
    if (secretRing != nullptr) {
        letRingGo(db, db->secretFile, db->secretRing);
        readySecret.handOver(&db->secretFile, &db->secretRing);
    }
    // Written but not yet durable, or an old ring left beside them: the
    // edits stay pending, and the next commit writes them again.
    if (replaced != QELError_NoErr)
        return replaced;
    db->changed = 0;
    return QELError_NoErr;
}

// ---- closing -------------------------------------------------------------------------------

namespace {

// Closes the unreferenced databases of the context that `due` picks; one
// whose commit fails stays open with its edits (the status stays with it and
// is returned) and is tried again on the next pass.
template <typename Due>
QELStatus closeUnreferenced(QELContext *context, Due due)
{
    Lock lock(qelKeyDBLock());
    QELStatus first = QELError_NoErr;
    QELKeyDB *db = qelContextGetKeyDBList(context);
    while (db != nullptr) {
        QELKeyDB *next = db->next;
        if (db->refCount <= 0 && db->holds <= 0 && due(db)) {
            const QELStatus s = commitBeforeClose(db);
            if (s == QELError_NoErr)
                closeDB(db);
            else if (first == QELError_NoErr)
                first = s;
        }
        db = next;
    }
    return first;
}

} // namespace

QELStatus qelKeyDBCloseUnreferencedLocal(QELContext *context)
{
    return closeUnreferenced(context, [](QELKeyDB *db) {
        db->keepAlive = 0;
        return true;
    });
}

void qelKeyDBCloseExpired(QELContext *context)
{
    const std::uint32_t now = qelTimeDateNow();
    // A failed commit stays with the database and is tried again on the
    // next pass.
    static_cast<void>(closeUnreferenced(context, [now](QELKeyDB *db) {
        return !db->keepAlive || !timeBefore(now, db->keepAliveDeadline);
    }));
}

void qelKeyDBLetRingsGo(QELContext *context)
{
    Lock lock(qelKeyDBLock());
    for (QELKeyDB *db = qelContextGetKeyDBList(context); db != nullptr; db = db->next)
        letRingsGo(db);
}

QELStatus qelKeyDBCommitUnwritten(QELContext *context)
{
    Lock lock(qelKeyDBLock());
    QELStatus first = QELError_NoErr;
    for (QELKeyDB *db = qelContextGetKeyDBList(context); db != nullptr; db = db->next) {
        if (db->closed || !db->changed)
            continue;
        if (const QELStatus s = commitBeforeClose(db); s != QELError_NoErr && first == QELError_NoErr)
            first = s;
    }
    return first;
}

QELStatus qelKeyDBContextGone(QELContext *context)
{
    Lock lock(qelKeyDBLock());
    static_cast<void>(qelKeyDBCloseUnreferencedLocal(context));
    // Open, kept with edits it could not write, or closed but held by a key
    // set, list or iterator: each record is the context's memory.
    return qelHandleCountOwned(QELHandleKind::KeyDB, context) != 0 ? QELError_ContextInUse : QELError_NoErr;
}

void qelKeyDBMarkChanged(QELKeyDB *db, bool refreshLists)
{
    db->changed = 1;
    qelKeyDBTreeChanged(db);
    if (refreshLists)
        qelKeyDBListsStale(db);
}

void qelKeyDBListsStale(QELKeyDB *db)
{
    db->listGeneration.fetch_add(1, std::memory_order_release);
}

void qelKeyDBTrustChanged(QELKeyDB *db)
{
    // Trust follows from what is held: brought up to date (by a reader
    // above all) it is no edit, and the rings are written only for edits
    // (a commit brings it up to date first).
    qelKeyDBListsStale(db);
}

void qelKeyDBAddRefInternal(QELKeyDB *db)
{
    Lock lock(qelKeyDBLock());
    ++db->refCount;
}

void qelKeyDBRetain(QELKeyDB *db)
{
    Lock lock(qelKeyDBLock());
    ++db->refCount;
    ++db->sdkRefs;
}

namespace {

bool callerHolds(QELKeyDB *db)
{
    Lock lock(qelKeyDBLock());
    return db->refCount - db->sdkRefs > 0;
}

} // namespace

void qelKeyDBHold(QELKeyDB *db)
{
    if (db == nullptr)
        return;
    Lock lock(qelKeyDBLock());
    ++db->holds;
}

void qelKeyDBUnhold(QELKeyDB *db)
{
    if (db == nullptr)
        return;
    Lock lock(qelKeyDBLock());
    if (--db->holds <= 0 && db->closed)
        freeRecord(db);
}

bool qelKeyDBIsOpen(const QELKeyDB *db) { return qelKeyDBIsValid(db) && !db->closed; }

QELKeyDB *qelKeyDBNext(QELKeyDB *db) { return db ? db->next : nullptr; }
bool qelKeyDBIsValid(const void *db)
{
    return qelHandleLive(QELHandleKind::KeyDB, db) && *static_cast<const std::uint32_t *>(db) == QELKeyDBMagic;
}
QELKeySet *qelKeyDBRootSet(QELKeyDB *db) { return qelKeyDBIsValid(db) ? db->rootSet : nullptr; }
bool qelKeyDBIsRemote(const QELKeyDB *db) { return db->serviceRef != 0; }
bool qelKeyDBIsChanged(const QELKeyDB *db) { return db->changed != 0; }
bool qelKeyDBHasPublicRing(const QELKeyDB *db) { return db->publicFile != nullptr; }
QELStatus qelKeyDBGetLastError(const QELKeyDB *db) { return db->lastError; }
void qelKeyDBSetLastError(QELKeyDB *db, QELStatus status) { db->lastError = status; }
QELContext *qelKeyDBContext(const QELKeyDB *db) { return qelKeyDBIsValid(db) ? db->context : nullptr; }

// ---- public operations ----------------------------------------------------------------------
QELStatus qelKeyDBNewInMemory(QELContext *context, QELKeyDB **outDB)
{
    QEL_ENTER(outDB);
    if (outDB == nullptr || !qelContextIsValid(context))
        return QELError_BadParams;
    if (qelServiceConnected())
        return qelKeysService().keyDBNewInMemory(context, outDB);
    return qelKeyDBNewInMemoryLocal(context, outDB);
}

QELStatus qelKeyDBAddRef(QELKeyDB *db)
{
    QEL_ENTER();
    if (!qelKeyDBIsOpen(db))
        return QELError_BadParams;
    qelKeyDBAddRefInternal(db);
    return QELError_NoErr;
}

QELStatus qelKeyDBRelease(QELKeyDB *db)
{
    QEL_ENTER();
    // Only the caller's own references are given up: one more release
    // leaves the references of options naming the database alone.
    if (!qelKeyDBIsOpen(db) || !callerHolds(db))
        return QELError_BadParams;
    if (db->serviceRef != 0)
        return qelKeysService().keyDBRelease(db);
    return qelKeyDBReleaseLocal(db);
}

QELStatus qelKeyDBDiscardChanges(QELKeyDB *db)
{
    QEL_ENTER();
    if (!qelKeyDBIsOpen(db))
        return QELError_BadParams;
    // The service keeps its databases' edits itself; it has no call to
    // give them up.
    if (db->serviceRef != 0)
        return QELError_FeatureNotAvailable;
    return qelKeyDBDiscardChangesLocal(db);
}

QELKeySet *qelKeyDBGetRootSet(QELKeyDB *db)
{
    if (qelAPIGate(kGate, __LINE__) != 0 || !qelKeyDBIsOpen(db))
        return nullptr;
    return db->rootSet;
}

std::uint8_t qelKeyDBIsWritable(QELKeyDB *db)
{
    if (qelAPIGate(kGate, __LINE__) != 0 || !qelKeyDBIsOpen(db))
        return 0;
    return db->writable;
}

QELStatus qelKeyDBCountKeys(QELKeyDB *db, std::uint32_t *outCount)
{
    QEL_ENTER(outCount);
    if (!qelKeyDBIsOpen(db) || outCount == nullptr)
        return QELError_BadParams;
    std::uint32_t n = 0;
    for (QELKeyObject *k = db->firstKey; k; k = k->next)
        if (qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key)
            ++n;
    *outCount = n;
    return QELError_NoErr;
}

QELStatus qelKeyDBSetKeepAlive(QELKeyDB *db, std::uint32_t seconds)
{
    QEL_ENTER();
    if (!qelKeyDBIsOpen(db))
        return QELError_BadParams;
    if (qelServiceConnected())
        return qelKeysService().keyDBSetKeepAlive(db, seconds);
    return qelKeyDBSetKeepAliveLocal(db, seconds);
}

QELStatus qelKeyDBCommit(QELKeyDB *db)
{
    QEL_ENTER();
    if (!qelKeyDBIsOpen(db))
        return QELError_BadParams;
    return qelKeyDBFlush(db);
}

QELStatus qelKeyDBGetLastError(QELKeyDB *db, QELStatus *outError)
{
    QEL_ENTER(outError);
    if (!qelKeyDBIsOpen(db) || outError == nullptr)
        return QELError_BadParams;
    Lock lock(qelKeyDBLock()); // the housekeeping pass may be committing it
    *outError = db->commitError;
    return QELError_NoErr;
}

QELStatus qelKeyDBCloseUnreferenced(QELContext *context)
{
    QEL_ENTER();
    if (!qelContextIsValid(context))
        return QELError_BadParams;
    if (qelServiceConnected())
        return qelKeysService().keyDBCloseUnreferenced(context);
    return qelKeyDBCloseUnreferencedLocal(context);
}

QELStatus qelKeyDBNewFilteredSet(QELKeyDB *db, QELKeyFilter *filter, QELKeySet **outSet)
{
    QEL_ENTER(outSet);
    if (!qelKeyDBIsOpen(db) || outSet == nullptr)
        return QELError_BadParams;
    return qelFilteredSetMake(db->rootSet, filter, outSet); // the root set of an open database
}
