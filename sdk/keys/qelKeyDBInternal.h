// Key databases inside the SDK: the record, the openers, commit and the
// housekeeping entry points.
#pragma once

#include "qelAVLTreeInternal.h"
#include "qelKeyDB.h"
#include "qelKeyRingFilesInternal.h"
#include "qelMemPoolInternal.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

struct QELFileObject;
struct QELFileSpec;
struct QELKeyObject;
// An open-addressing table of key IDs (qelKeyObj.cpp), one block each.
struct QELKeyIDIndex;

inline constexpr std::uint32_t QELKeyDBMagic = 0x4B594442; // "KYDB"

struct QELKeyDB {
    std::uint32_t magic;
    QELKeyDB *next;                  // context's list of open databases
    QELFileObject *publicFile;
    QELFileObject *secretFile;
    QELFileSpec *publicSpec;
    QELFileSpec *secretSpec;
    std::FILE *publicStream;
    std::FILE *secretStream;
    // Commit is allowed. A second open of the same rings with
    // QELKeyDBOpen_Writable sets it beside readers that ask.
    std::atomic<std::uint8_t> writable;
    // Edits not yet written (key steps, removals, settings of a key): never
    // set by a reader, whose trust brought up to date is no edit.
    std::atomic<std::uint8_t> changed;
    std::uint8_t keepAlive;
    std::uint32_t keepAliveDeadline;
    std::uint32_t openFlags;
    std::int32_t refCount;
    // The part of refCount taken inside the SDK (options naming the
    // database): a caller's release gives up only references of its own.
    std::int32_t sdkRefs;
    QELContext *context;
    QELKeySet *rootSet;
    QELKeySet *sets;
    QELMemPool objectPool;
    QELMemPool pool2;
    QELKeyObject *copyCache[4];
    QELKeyObject *firstKey;
    QELKeyObject *lastKey;
    QELKeyIDIndex *idIndex;          // eight ID bytes -> first key with them
    QELKeyIDIndex *shortIDIndex;     // low four ID bytes -> first key with them
    QELMemPool trustPool;
    void *trustFree[2];
    QELMemPool pool4;
    QELStatus lastError;
    std::uint64_t serviceRef;
    QELAVLTree *objectIDMap;
    void *changeRecords;
    // What each ring was when this database last read or wrote it.
    QELRingIdentity publicRing;
    QELRingIdentity secretRing;
    // Key sets (but the root set), lists, iterators and operation contexts
    // made on the database: each holds the record, which outlives the close
    // of the database until the last of them goes.
    std::int32_t holds;
    // Closed: the keys are gone, the record stays for the holders, which
    // answer QELError_NoKeyDB.
    std::uint8_t closed;
    // Counts the changes to the tree of keys (qelKeyDBTreeChanged); the
    // user-ID index made at one count answers until the next.
    std::uint64_t treeGeneration;
    // A key step added, removed or replaced signatures (of any class) or
    // what they are on since trust was last propagated, or a read left
    // validities unknown: the next property asked propagates it again
    // first (qelKeyDBTrustUpToDate). The record is made cleared.
    std::atomic<std::uint8_t> trustStale;
    // The seconds of the trust clock over which the trust held stands as it
    // was brought up to date, [trustFrom, trustUntil): from the second it
    // was, until the first at which anything it read moves by the clock
    // alone (an expiry, a signature coming into its window or leaving it).
    // A reader outside them brings it up to date first, as it does stale
    // trust. Set under the verdict lock, read without it by a reader that
    // finds nothing to do. An end of 0 is none: nothing held moves by the
    // clock, or (as the record is made) nothing was brought up to date yet.
    std::atomic<std::uint32_t> trustFrom;
    std::atomic<std::uint32_t> trustUntil;
    // A ring read into it held a user ID without the trust packet that
    // says its validity (bytes, or a ring as gpg exports it): its
    // validities are worked out when first asked, not taken as read.
    std::uint8_t readWithoutTrust;
    // The trust clock the trust held (of this database alone) was worked
    // out at: that of the propagation that last moved it, or as the public
    // ring's trust packets record it (the earliest, where they differ) where
    // it was taken as read; 0 where it was read from a ring that records
    // none (written before rings recorded it, or by another writer). A
    // commit records it, and only it: trust nobody worked out again goes
    // back with the clock it came with, whatever the time. Set under the
    // verdict lock, read by a commit without it.
    std::atomic<std::uint32_t> trustClock;
    // A propagation beside a second database gave the trust held (what it
    // found through that database's keys and trust stands in this one's
    // nodes) and none over every key of this one alone came since: a
    // commit writes what this database alone answers (qelKeyDBCommitLocal).
    std::uint8_t trustBeside;
    // The keys those steps changed, and what the last propagation over the
    // whole database left to start from (qelTrustStaleInternal.h); made at
    // the first need, read and written under the verdict lock.
    struct QELTrustRecord *trustRecord;
    // Counts the changes that move keys within the key lists (members,
    // validity, names): each list sorts itself again, in the thread that
    // uses it, at its next use after a change (qelKeyListCheck). A reader
    // propagating stale trust counts one too, and touches no list itself.
    std::atomic<std::uint64_t> listGeneration;
    struct QELUserIDIndex *userIDIndex;
    // While a read runs: the index of the children of its flooded parents
    // (qelKeyChildIndexInternal.h).
    struct QELChildIndex *childIndex;
    // The kept secret keys by packet body (qelKeptTwinIndexInternal.h);
    // made at the first lookup of a twin.
    struct QELKeptTwinIndex *keptTwins;
    // The keys by their public numbers (qelKeyMaterialIndexInternal.h);
    // made at the first lookup.
    struct QELKeyMaterialIndex *materialIndex;
    // What its CRL checks learnt of its CRLs and certificates
    // (qelX509FactsInternal.h); made at the first check.
    class QELX509Facts *x509Facts;
    // While a step that may be taken back runs: what it changed
    // (QELKeyDBAddUndo, qelKeyDBChangeInternal.h).
    struct QELKeyDBJournal *journal;
    // The status of the last commit that failed while the edits it could
    // not write remain (qelKeyDBGetLastError of the public header); 0 once
    // a commit has written them or they were given up. Apart from the last
    // error above, which operations that return an object leave behind.
    QELStatus commitError;
};

// Internal operations.
QELStatus qelKeyDBInit(QELContext *context, QELKeyDB *db);
QELStatus qelKeyDBNewInMemoryLocal(QELContext *context, QELKeyDB **outDB);
QELKeyDB *qelKeyDBReadBuffer(QELContext *context, const void *bytes, std::size_t length,
                             QELStatus *outStatus);
// As qelKeyDBReadBuffer, for bytes in a block of `size` bytes from the SDK's
// memory manager that the read takes over: read in place, without the copy
// (the database keeps no ring file object), wiped as the read passes and
// freed in every case.
QELKeyDB *qelKeyDBReadTakenBuffer(QELContext *context, void *bytes, std::size_t length, std::size_t size,
                                  QELStatus *outStatus);
QELKeyDB *qelKeyDBOpenRingFiles(QELContext *context, const QELFileSpec *publicSpec,
                                const QELFileSpec *secretSpec, std::uint32_t flags,
                                QELStatus *outStatus);
QELStatus qelKeyDBSetKeepAliveLocal(QELKeyDB *db, std::uint32_t seconds);
QELStatus qelKeyDBReleaseLocal(QELKeyDB *db);
QELStatus qelKeyDBDiscardChangesLocal(QELKeyDB *db);
// A release by the SDK itself of a reference it took (qelKeyDBRetain), which
// has nobody to report to: a database
// whose commit fails is left unreferenced with its edits, for the
// housekeeping pass to commit and close.
void qelKeyDBReleaseQuietly(QELKeyDB *db);
QELStatus qelKeyDBFlush(QELKeyDB *db);
QELStatus qelKeyDBCommitLocal(QELKeyDB *db, QELKeySet *changed);
QELStatus qelKeyDBCloseUnreferencedLocal(QELContext *context);
// Before the SDK shuts down: every open database of the context that holds
// edits not yet written is committed (referenced or kept alive alike); the
// status of the first commit that fails, which leaves its edits with the
// database.
QELStatus qelKeyDBCommitUnwritten(QELContext *context);
void qelKeyDBCloseExpired(QELContext *context);
// With refreshLists, every key list sorts itself again at its next use.
void qelKeyDBMarkChanged(QELKeyDB *db, bool refreshLists);
// Every key list of the database sorts itself again at its next use.
void qelKeyDBListsStale(QELKeyDB *db);
// A propagation changed trust values: the lists sort again; the tree of
// keys and its user-ID index stay as they are (they do not follow trust),
// and nothing waits to be written (trust brought up to date is no edit).
void qelKeyDBTrustChanged(QELKeyDB *db);
// A reference of the caller's.
void qelKeyDBAddRefInternal(QELKeyDB *db);
// A reference taken inside the SDK (an option holding the database), given
// up by qelKeyDBReleaseQuietly.
void qelKeyDBRetain(QELKeyDB *db);
// Holds on the record (see QELKeyDB::holds).
void qelKeyDBHold(QELKeyDB *db);
void qelKeyDBUnhold(QELKeyDB *db);
// True while the database is open: its keys may be used.
bool qelKeyDBIsOpen(const QELKeyDB *db);
// The context is going: its databases leave the ring registry and let their
// rings go.
// Before the context is freed: its unreferenced databases are committed
// and closed; QELError_ContextInUse while a database record of it remains.
QELStatus qelKeyDBContextGone(QELContext *context);
// The rings of every database of the context leave the process-wide
// registry and their locks (a forked child that opens them as a process of
// its own would).
void qelKeyDBLetRingsGo(QELContext *context);

QELKeyDB *qelKeyDBNext(QELKeyDB *db);
bool qelKeyDBIsValid(const void *db);
QELKeySet *qelKeyDBRootSet(QELKeyDB *db);
bool qelKeyDBIsRemote(const QELKeyDB *db);
bool qelKeyDBIsChanged(const QELKeyDB *db);
bool qelKeyDBHasPublicRing(const QELKeyDB *db);
QELStatus qelKeyDBGetLastError(const QELKeyDB *db);
void qelKeyDBSetLastError(QELKeyDB *db, QELStatus status);
QELContext *qelKeyDBContext(const QELKeyDB *db);
