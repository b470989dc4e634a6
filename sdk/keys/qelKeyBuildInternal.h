// Key objects from packets: the builders, merging and the key-tree rebuild.
#pragma once

#include "qelKeyObjInternal.h"
#include "qelX509ServicesInternal.h"

#include <cstddef>
#include <cstdint>

// ---- nodes from packets ----------------------------------------------------------------------
QELKeyObject *qelKeyObjAlloc(QELKeyDB *db, std::size_t infoSize);
void qelKeyObjLinkChild(QELKeyObject *node, QELKeyObject *parent);
bool qelKeyObjSamePacket(QELKeyObject *node, const std::uint8_t *packet, std::size_t length);
// Whether two key nodes (of one database or two) hold the same key: the
// same public key, whatever the packets (public or secret, version 2 or 3).
bool qelKeyObjSameKey(QELKeyObject *a, QELKeyObject *b);
// The first child whose packet equals the given one (tag and body).
QELKeyObject *qelKeyObjFindChildPacket(QELKeyObject *parent, const std::uint8_t *packet,
                                       std::size_t length);
// The same among the children whose flags hold all of `flags`.
QELKeyObject *qelKeyObjFindChildWith(QELKeyObject *parent, const std::uint8_t *packet, std::size_t length,
                                     std::uint32_t flags);
// The node for a packet (header included) under parent (null for a key);
// the status is written only when memory runs out.
QELKeyObject *qelKeyDBAddPacket(const std::uint8_t *packet, std::size_t length, QELKeyDB *db,
                                QELKeyObject *parent, bool versionMarking, QELStatus *outStatus);
// The builders by kind (tags 2; 5, 6, 7, 14; 13, 17; 60; any other), each
// with the same contract as qelKeyDBAddPacket.
QELKeyObject *qelKeyDBAddSignaturePacket(int tag, const std::uint8_t *packet, std::size_t length, QELKeyDB *db,
                                         QELKeyObject *parent, QELStatus *outStatus);
QELKeyObject *qelKeyDBAddKeyPacket(int tag, const std::uint8_t *packet, std::size_t length, QELKeyDB *db,
                                   QELKeyObject *parent, bool versionMarking, QELStatus *outStatus);
QELKeyObject *qelKeyDBAddUserIDPacket(int tag, const std::uint8_t *packet, std::size_t length, QELKeyDB *db,
                                      QELKeyObject *parent, QELStatus *outStatus);
QELKeyObject *qelKeyDBAddCRLPacket(int tag, const std::uint8_t *packet, std::size_t length, QELKeyDB *db,
                                   QELKeyObject *parent, QELStatus *outStatus);
// A CRL packet (tag 60) whose X.509 CRL's times the caller already holds:
// as qelKeyDBAddPacket takes it, without decoding the CRL again (the
// records of one of 200,000 entries take tens of megabytes).
QELKeyObject *qelKeyDBAddCRLPacketWithTimes(const std::uint8_t *packet, std::size_t length, QELKeyDB *db,
                                            QELKeyObject *parent, const QELX509CRLTimes &times,
                                            QELStatus *outStatus);
QELKeyObject *qelKeyDBAddOtherPacket(int tag, const std::uint8_t *packet, std::size_t length, QELKeyDB *db,
                                     QELKeyObject *parent, QELStatus *outStatus);
// The signatures a key or subkey just taken out made, filed as a fresh
// open of what is left files them: under the key of their signer's ID it
// finds (a version 3 key made to that ID), their check taken back, so that
// the next check judges them with that key. Nothing moves where no other
// key of the ID is held. False when memory ran out (the step's take-back
// puts right what was moved).
[[nodiscard]] bool qelKeyDBRefileSignaturesOf(QELKeyDB *db, QELKeyObject *gone);
// Keeps a packet the builders cannot use as an opaque node: under parent
// (appended after its other children; under a kept parent, whose children
// stay in the order read, right after `after` when that is one of them,
// first when it is the parent itself), or
// without one at the top level, a key packet as a key that is listed but
// serves no operation, any other packet as a node no walk visits. Under a
// known parent a child with the same packet (and origin) is returned instead
// of a second one. Null with QELError_OutOfMemory in the status.
QELKeyObject *qelKeyDBAddOpaquePacket(QELKeyDB *db, QELKeyObject *parent, const std::uint8_t *packet,
                                      std::size_t length, bool fromSecretRing, QELStatus *outStatus,
                                      QELKeyObject *after = nullptr);
bool qelKeyPacketSamePublic(const std::uint8_t *publicPacket, std::size_t publicLength,
                            const std::uint8_t *secretPacket, std::size_t secretLength,
                            bool *outVersion2);
QELStatus qelKeySigX509IDs(QELKeyDB *db, const std::uint8_t *packet, std::size_t length,
                           bool *outHasDistPoint, std::uint8_t outIssuer[8],
                           std::uint8_t outSubject[8]);
// Marks every certificate's signature of a database the caller has just
// read from a key ring it built from X.509 certificates itself as made from
// a certificate (qelSigMadeFromCertificate), which need not be asked again.
// A database of the service is left as it is.
void qelKeyDBMarkMadeFromCertificates(QELKeyDB *db);
// What checks and trust found of a node copied from another database joins
// its copy's; false when memory ran out (the undo of a step under way
// could not keep the copy's state first, or a signer's fingerprint could
// not be made), which the step's take-back then puts right.
[[nodiscard]] bool qelKeyObjMergeState(QELKeyObject *source, QELKeyObject *target);
// Rebuilds nodes from the service's flattened key tree; the array holds
// `words` 64-bit words (its byte length / 8) and is never read past them.
QELStatus qelKeyDBMergeKeyTree(QELKeyDB *db, QELKeyObject *parent, const std::uint64_t *array,
                               std::size_t words, std::uint32_t count, bool allNew,
                               bool refresh);
// Appends a key to the database's top-level list / unlinks it again.
void qelKeyDBAppendKey(QELKeyDB *db, QELKeyObject *key);
void qelKeyDBUnlinkKey(QELKeyDB *db, QELKeyObject *key);

