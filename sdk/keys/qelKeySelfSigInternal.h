// Values from self-signatures, primary user IDs, revokers and CRLs.
#pragma once

#include "qelKeyID.h"
#include "qelKeyObjInternal.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- values from self-signatures -------------------------------------------------------------
// A live certification (type 0x10..0x1F) made by the key.
bool qelSigIsSelfCertBy(QELKeyObject *sig, QELKeyObject *key);
// The newest live, valid, unrevoked certification of a user ID or subkey
// made by the key; the first met wins ties. A certificate's signature is
// none (a self-signed root's is valid only once a check found it so, and
// what a certificate says of its key is read from the certificate).
QELKeyObject *qelUserIDNewestSelfCert(QELKeyObject *object, QELKeyObject *key);
// Searches one signature's hashed area, advancing the running count.
const std::uint8_t *qelSigNthSubpacket(QELKeyObject *sig, std::uint32_t type, std::uint32_t index,
                                       std::uint32_t *outLength, std::uint8_t *outCritical,
                                       std::uint8_t *outFound, std::uint32_t *outCreation,
                                       std::uint32_t *runningCount, QELKeyObject **outHolder,
                                       QELStatus *outStatus);
// The index-th subpacket of a type among the self-signatures of a key,
// subkey or user ID (certificates' signatures aside), non-revocable
// signatures first; with outCount the search runs to the end and counts
// them all.
const std::uint8_t *qelKeyObjFindSelfSigSubpacket(QELKeyObject *object, std::uint32_t type,
                                                  std::uint32_t index, std::uint32_t *outLength,
                                                  std::uint8_t *outCritical, std::uint8_t *outFound,
                                                  std::uint32_t *outCreation,
                                                  std::uint32_t *outCount, QELStatus *outStatus);

struct QELRegex;
// The compiled regular expression of a signature (hashed subpacket 6),
// compiled on first use and kept in the signature info; null when the
// signature has none or it does not compile.
QELRegex *qelSigRegex(QELKeyObject *sig);
// Frees the expressions qelSigRegex kept; run when the database goes.
void qelKeyDBFreeSigRegexes(QELKeyDB *db);

// ---- primary user IDs ----------------------------------------------------------------------------
// Selector: 0 plain user IDs; n attributes whose first subpacket has type n;
// -1 every user ID (clearing marks only).
QELKeyObject *qelKeyObjPrimaryUserID(QELKeyObject *key, int selector);
void qelKeyObjClearPrimaryMarks(QELKeyObject *key, int selector);
void qelUserIDSetPrimaryMark(QELKeyObject *userID);
void qelKeyMoveUserIDFirst(QELKeyObject *userID, QELKeyObject *key);

// ---- designated revokers -----------------------------------------------------------------------
// The index-th revocation-key entry (subpacket 12) of the key's
// self-signatures: the revoker when the database holds it under the entry's
// fingerprint, else null; the outs describe the entry. QELError_ItemNotFound
// in the status when there is no such entry.
QELKeyObject *qelKeyObjNthRevoker(QELKeyObject *key, std::uint32_t index, std::uint8_t *outAlgorithm,
                                  QELKeyID *outID, std::uint8_t *outClass, std::uint32_t *outCount,
                                  QELStatus *outStatus);
// The same over subpacket 10.
QELKeyObject *qelKeyObjNthSubpacket10Key(QELKeyObject *key, std::uint32_t index,
                                         std::uint8_t *outAlgorithm, QELKeyID *outID,
                                         std::uint8_t *outClass, std::uint32_t *outCount,
                                         QELStatus *outStatus);
// Every revocation-key entry (subpacket `type`: 12, or 10) of the key's
// self-signatures, in the order qelKeyObjNthRevoker counts them (those too
// short to name a key left out), from one walk of the key's children: a
// key flooded with revocations would cost a walk of them per entry. Stops
// at a self-signature whose packet cannot be had: `out` then holds the
// entries before it, and the status says why. May throw std::bad_alloc.
struct QELRevocationKeyEntry {
    QELKeyObject *revoker; // held under the entry's fingerprint, else null
    std::uint8_t algorithm;
    std::uint8_t cls;
    QELKeyID id;
    std::uint8_t fingerprint[20]; // as the designation names it
};
QELStatus qelKeyObjRevocationKeys(QELKeyObject *key, std::uint32_t type,
                                  std::vector<QELRevocationKeyEntry> &out);

bool qelKeyIsDesignatedRevoker(QELKeyObject *key, QELKeyObject *candidate);
// Whether a revocation by one of the key's designated revokers is in force on
// the key (qelKeyPartRevokingRevoker); the outs describe that revoker.
bool qelKeyObjRevokedByRevoker(QELKeyObject *object, QELKeyObject **outRevoker,
                               std::uint8_t *outAlgorithm, QELKeyID *outID, QELStatus *outStatus);

// ---- revocation lists under a key ----------------------------------------------------------------
const std::uint8_t *qelCRLDistPoint(QELKeyObject *crl, std::size_t *outLength);
// Not past its next update at `time` (when not 0), and not replaced by a
// newer CRL valid for the key it is valid for (or else held under) of the
// same distribution point (false where memory ran out).
bool qelCRLIsCurrent(QELKeyObject *crl, std::uint32_t time);
// The live CRLs valid for the key (qelKeyCRLSignerInternal.h) that no newer
// one valid for it of the same distribution point replaces (appended).
[[nodiscard]] QELStatus qelKeyObjCurrentCRLs(QELKeyObject *key, std::vector<QELKeyObject *> &out);
// Of those, the one of the earliest next update (or thisUpdate); null
// where there is none.
[[nodiscard]] QELStatus qelKeyObjEarliestCRL(QELKeyObject *key, bool byNextUpdate, QELKeyObject **outCRL);
struct QELMemoryMgr;
// The distinct CRL distribution points that belong to the key as an issuer:
// its current valid lists' points, then those named by certificates it
// signed. One block of concatenated DER items and an array of their lengths,
// both from the manager (freed with qelMemFree); on failure nothing is kept.
[[nodiscard]] QELStatus qelKeyCollectCRLDistributionPoints(QELMemoryMgr *mgr, QELKeyObject *key,
                                                           std::uint32_t *outCount, std::uint8_t **outData,
                                                           std::uint64_t **outLengths);
