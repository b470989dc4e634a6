// Key database changes inside the SDK: removing, copying and adding objects,
// the object-ID arrays of the service protocol, and the local side of change
// tracking for databases mirrored from the SDK service.
#pragma once

#include "qelKeyDBChange.h"
#include "qelTrustStaleInternal.h"
#include "qelX509SignerInternal.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// A step that adds objects to a database of this process, checks what they
// bring and propagates trust, taken back when it fails: new nodes are
// deleted, nodes revived or marked get their flags back, and what checks
// and trust changed in them (a signature's or CRL's state with the revoked
// marks, a key's trust byte, validity and what it leads on as, a user ID's trust and validity,
// another object's trust, a signature's signer, the certificate an X.509
// name entry stands for) is put back, as are the
// database's changed and trust-stale marks, so that the database holds
// what it held, with the keys named for the next propagation (a
// propagation run meanwhile leaves the next one over every key). Taking the
// undo costs nothing
// per node the database holds: from take() on, the database keeps a
// journal of each node before it first changes (qelKeyDBUndoKeep) and of
// each node made (qelKeyDBUndoBorn); a pass that may change any node (trust
// propagation) keeps all of them first (qelKeyDBUndoKeepAll). Undos nest:
// one taken within another keeps its changes for the outer one when it
// ends without restore(). A database of the SDK service keeps its nodes
// there: restore() leaves it as it is.
class QELKeyDBAddUndo {
public:
    QELKeyDBAddUndo() = default;
    QELKeyDBAddUndo(const QELKeyDBAddUndo &) = delete;
    QELKeyDBAddUndo &operator=(const QELKeyDBAddUndo &) = delete;
    ~QELKeyDBAddUndo();
    [[nodiscard]] QELStatus take(QELKeyDB *db);
    void restore(QELKeyDB *db);
    // Whether a node kept since take() was revived, deleted or otherwise
    // moved in its flags (what checks and trust change is not counted).
    bool flagsMoved() const;

    // A node's flags and the state its checks and trust change.
    struct Node {
        QELKeyObject *object;
        std::uint32_t flags;
        std::uint32_t validitySeconds;
        std::uint16_t validityDays;
        std::uint16_t confidence;
        std::uint8_t state[4];
        // A signature's signer (a check may find another key of its ID made
        // it); an X.509 name entry's certificate.
        void *link;
        bool operator<(const Node &other) const { return object < other.object; }
    };

private:
    QELKeyDB *db_ = nullptr;
    std::size_t start_ = 0;
    std::uint8_t changed_ = 0;
    std::uint8_t trustStale_ = 0;
    QELTrustRecordKept trustKept_;
};

// The journal of the step under way in the node's database (each does
// nothing when none is): the node as it is, before it first changes; a node
// just made, which a take-back deletes; every node, before a pass that may
// change any. False (or QELError_OutOfMemory) when memory ran out: the
// change must then not be made.
[[nodiscard]] bool qelKeyDBUndoKeep(QELKeyObject *object);
[[nodiscard]] bool qelKeyDBUndoBorn(QELKeyDB *db, QELKeyObject *object);
[[nodiscard]] QELStatus qelKeyDBUndoKeepAll(QELKeyDB *db);
// Signatures moved from one signer's chain to another's (their signers
// kept first): a take-back makes the chains again.
[[nodiscard]] bool qelKeyDBUndoRechain(QELKeyDB *db);

// Marks the object and its live descendants deleted. A key's last user ID
// cannot go (QELError_BadParams), nor a user ID's last unrevoked
// self-certification (QELError_LastSelfCertification).
[[nodiscard]] QELStatus qelKeyDBRemoveObject(QELKeyDB *db, QELKeyObject *object);
[[nodiscard]] QELStatus qelKeyDBRemoveObjectLocal(QELKeyDB *db, QELKeyObject *object);
// Copies an object of another database with its ancestors; identical objects
// already there are found (and revived) rather than duplicated. One call is
// one step, settled as a set's add is after its last copy, wherever the
// database lives; qelKeyDBCopyObjectLocal is one copy of a step a caller
// settles; `outCarried` tells whether the copy, an OpenPGP signature that
// read not valid, is one its source found valid.
[[nodiscard]] QELStatus qelKeyDBCopyObject(QELKeyDB *db, QELKeyObject *object, QELKeyObject **outCopy);
[[nodiscard]] QELStatus qelKeyDBCopyObjectLocal(QELKeyDB *db, QELKeyObject *object, QELKeyObject **outCopy,
                                                bool *outCarried = nullptr);
// What copies into a database leave to settle once the last of them is in,
// as a fresh open of what it then holds would find: subkey revocations that
// came where they were not made go where they were, certificates copied are
// judged by this database's keys and CRLs, and the CRL marks of what came
// are settled again, and an OpenPGP signature its source found valid
// stands found valid under the key of this database with the fingerprint
// of the key that verified it there (a key of its ID that came before that
// key, or after it, does not take it), or, where none is held, reads
// unchecked. Each copy is noted as it is made (trust goes stale from
// its key at once); settle() then costs what the copies brought.
class QELCopiesToSettle {
public:
    // `carriedFrom`: the source whose verdict the copy takes, else null.
    [[nodiscard]] QELStatus note(QELKeyDB *db, QELKeyObject *copy, QELKeyObject *carriedFrom = nullptr);
    [[nodiscard]] QELStatus settle(QELKeyDB *db);

private:
    // Keys that gained a subkey or a subkey revocation.
    std::vector<QELKeyObject *> placing_;
    // Certificates copied, and every certificate or CRL copied.
    std::vector<QELKeyObject *> certificates_, marked_;
    bool marksMayMove_ = false;
    // Signatures that take a verdict, with the key that verified them there.
    QELX509SignerNotes verifiers_;
};
// One copy (qelKeyDBCopyObjectLocal) as a step of its own: settled as the
// last copy of a set is, and taken back whole when any of it fails.
[[nodiscard]] QELStatus qelKeyDBCopyObjectSettledLocal(QELKeyDB *db, QELKeyObject *object, QELKeyObject **outCopy);
[[nodiscard]] QELStatus qelKeyDBAddKeySetLocal(QELKeySet *set, QELKeyDB *db, QELKeySet **outSet);
// Adds every key of `from` to `to`, for a caller that releases `from` next:
// as qelKeyDBAddKeySet of its root set, or, when `from` is an in-memory
// database of this process that nothing else holds on to and `to` (in
// memory or behind rings) holds no node yet, by handing the keys over whole
// (nothing is copied, and `from` is left empty), so that what is added is
// held once, not twice.
[[nodiscard]] QELStatus qelKeyDBMoveKeys(QELKeyDB *from, QELKeyDB *to);

// True when the set holds every live descendant of every key it holds (a
// null set counts as true).
bool qelKeySetWholeKeys(QELKeySet *set);
// The IDs of the set's keys (a local database: sorted by key ID) in a new
// block of the context; a null set gives null and 0.
[[nodiscard]] QELStatus qelKeySetToObjectIDs(QELKeySet *set, std::uint64_t **outArray, std::size_t *outBytes);
[[nodiscard]] QELStatus qelKeySetToObjectIDsAndRelease(QELKeySet *set, std::uint64_t **outArray,
                                                       std::size_t *outBytes);
// An enumerated set of the objects the IDs name (the array stays the
// caller's); IDs that name no live object of the database are passed over.
[[nodiscard]] QELStatus qelKeySetBuildFromObjectIDs(QELKeyDB *db, const std::uint64_t *array, std::size_t bytes,
                                                    QELKeySet **outSet);
// The same, then the array (a block of the database's context) is freed.
[[nodiscard]] QELStatus qelKeySetFromObjectIDs(QELKeyDB *db, std::uint64_t *array, std::size_t bytes,
                                               QELKeySet **outSet);
void qelKeySetMarkNotLoadedAndRelease(QELKeySet *set);
[[nodiscard]] QELStatus qelKeyDBRefetchAll(QELKeyDB *db);

// Change notifications of the SDK service.
void qelKeyDBNoteRemoteChange();
void qelKeyDBApplyRemoteChanges();
// Service side: each client of a database has a record of its pending
// changes, made when the client comes to the database (a second add for the
// same client does nothing) and freed with the database. Taking hands the
// serving client's (the context's current client's) pending sets over and
// starts new ones; noting adds to the sets of every other client. Without
// records both do nothing.
[[nodiscard]] QELStatus qelKeyDBAddClientRecord(QELKeyDB *db, void *client);
void qelKeyDBFreeClientRecords(QELKeyDB *db);
[[nodiscard]] QELStatus qelKeyDBTakeClientChanges(QELKeyDB *db, QELKeySet *changedKeys, QELKeySet *refetch);
[[nodiscard]] QELStatus qelKeyDBNoteChangeForOtherClients(QELKeySet *refetchSet, QELKeyObject *refetchObject,
                                                          QELKeySet *changedSet, QELKeyObject *changedKey);
// Noting for every client, the one served too: what a step of the served
// client moved beyond the tree its reply carries, which that client takes
// (qelKeyDBTakeClientChanges) to bring its mirror up to date.
[[nodiscard]] QELStatus qelKeyDBNoteChangeForEveryClient(QELKeySet *refetchSet, QELKeySet *changedSet);
// Every key of the database for every client, at its next take: what a
// step moved could not be told key by key (memory ran out). Allocates
// nothing, so that it cannot fail.
void qelKeyDBNoteEveryKeyForEveryClient(QELKeyDB *db);
