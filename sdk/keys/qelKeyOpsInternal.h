// Usage, the choice of a key part for a role, the standing that decides it,
// operation objects and the key operations (qelKeyOps.cpp, qelKeyObjOps.cpp).
#pragma once

#include "qelLock.h"

#include "qelKeyObjInternal.h"
#include "qelTrustStaleInternal.h"

#include <cstddef>
#include <cstdint>

// ---- usage and operation objects ---------------------------------------------------------------
enum QELKeyRole : int {
    QELKeyRole_Own = 0,
    QELKeyRole_Sign = 1,
    QELKeyRole_Encrypt = 2,
    QELKeyRole_Refused = 3,
};
// A subkey is usable only with a binding signature by its own key that has
// been checked and found valid; an unchecked binding is checked first.
bool qelKeyObjIsUsableSubKey(QELKeyObject *subKey, bool checkTime, bool allowRevoked);
// The one rule for signing with a subkey and for believing what it signed:
// its binding in force (the newest valid binding by its key, every binding
// checked first) carries its valid back-signature. Without one anyone could
// bind someone else's signing key as a subkey and claim its signatures.
bool qelKeyObjSubKeyMaySign(QELKeyObject *subKey);
QELKeyObject *qelKeyObjNewestUsableSubKey(QELKeyObject *key, QELKeySet *set);
// The one answer to whether a key or subkey is revoked (the key above a
// subkey is asked apart): a key revocation made by the key itself or by one
// of its designated revokers, a subkey revocation made by its key, found
// valid, whatever its own creation and expiration times say. Only those are
// looked at, and one nobody has checked is checked here; a revocation that
// fails its check, or made by anyone else, counts for nothing. A set, when
// given, limits the signatures that count; a check that could not run
// leaves its status in `outFailure`.
bool qelKeyPartIsRevoked(QELKeyObject *part, QELKeySet *set, QELStatus *outFailure);
// The designated revoker whose revocation of the part is in force, or null.
QELKeyObject *qelKeyPartRevokingRevoker(QELKeyObject *part);
// Whether a key or subkey has expired at `now` (the key above a subkey is
// asked apart), its self-signatures checked first where nobody has: by the
// key expiry it states, or, for a subkey, because every valid binding of it
// has passed its own signature expiry.
bool qelKeyPartIsExpired(QELKeyObject *part, std::uint32_t now);
// The second a key or subkey expires (0: never), as its self-signatures held
// state it: those nobody checked are checked first, and the expiry is chosen
// again from the valid ones, whatever was asked of the key before.
std::uint32_t qelKeyPartExpiration(QELKeyObject *part);
// Writes the revoked mark of every key and subkey of the database from
// qelKeyPartIsRevoked, checking the revocations that could count: run on
// every database read, however it was opened. `outChanged` tells whether a
// mark changed; a check that could not run is returned.
[[nodiscard]] QELStatus qelKeyDBSettleRevocations(QELKeyDB *db, bool *outChanged);
// The same for one key and its subkeys (nothing for a key that is not live,
// a placeholder or an X.509 name entry).
[[nodiscard]] QELStatus qelKeySettleRevocations(QELKeyObject *key, bool *outChanged);
// After a key step (a merge, qelKeyDBAddKeySet, a decode's key step, an
// edit, a removal: anything that adds, removes or replaces a signature or
// what it is on) the database's trust is marked stale rather than
// propagated at once: a step costs what it adds, and a run of steps one
// propagation. The next property asked (a validity, a Signature event)
// calls qelKeyDBTrustUpToDate first, which settles the revocation marks and
// propagates trust. What a propagation asks of each
// key and user ID it meets is in qelTrustProp.cpp ("what propagation asks"):
// signatures nobody checked are checked as they are weighed, and only keys
// and user IDs their owner binds (qelKeyMayVouch, qelUserIDIsBound) get or
// lend validity.
//
// The keyed form names the key whose packets the step added, removed or
// replaced, or whose signatures' checks changed (any part of it: its top key
// is meant). The next propagation then starts from the keys named: their
// revocation marks and expiry are settled again, and validity is propagated
// again over the keys whose validity they can reach (see
// qelTrustPropagateChanges), as far as the last propagation over every key
// left something to start from. The unkeyed form (a change without one key
// to name: a database filled whole, settings) marks every key.
void qelKeyDBMarkTrustStale(QELKeyDB *db);
void qelKeyDBMarkTrustStale(QELKeyDB *db, QELKeyObject *changed);
// The lock every verdict, check and propagation of a key database runs
// under, and the CRL checks' facts too (they verify with keys, and a
// verdict checks certificates with the facts): what a reader shares with
// the other readers' checks is read and written under it. Recursive; held
// across a fork.
QELRecursiveLock &qelKeyVerdictLock();
[[nodiscard]] QELStatus qelKeyDBTrustUpToDate(QELKeyDB *db);
// A reader of a database's standing (validity, trust and primary marks,
// revoked and expired marks, signature verdicts and signers) reads it
// holding the verdict lock, stale trust brought up to date first. Readers
// of one database check the signatures nobody has checked as they ask
// about them (a verdict, an expiry, a list sorted), writing their states,
// the expiry and marks that follow and the keys the next propagation
// starts from (which the next reader then runs): a read without the lock
// could meet any of those writes. Held from take() to the end of the scope
// (a database of the service keeps its standing there: nothing is taken).
// What runs under it makes and releases no key set, list or iterator
// (those take qelKeyDBLock(), which ranks before the verdict lock).
class QELStandingRead {
public:
    QELStandingRead() = default;
    QELStandingRead(const QELStandingRead &) = delete;
    QELStandingRead &operator=(const QELStandingRead &) = delete;
    ~QELStandingRead();
    [[nodiscard]] QELStatus take(QELKeyDB *db);
    [[nodiscard]] QELStatus take(QELKeyObject *object) { return take(qelKeyObjKeyDB(object)); }

private:
    bool held_ = false;
};
// A check moved a signature's state or signer. Where the trust held rests
// on a propagation over every key, its key is named as a step's would be
// (the propagation reads what the checks found); trust read from rings, or
// never propagated, stays as it is until a step changes the database.
void qelKeyDBNoteCheckMoved(QELKeyObject *sig);
// What a step that may be taken back keeps of the keys named since the last
// propagation when it starts, and puts back when it is taken back
// (qelTrustStaleInternal.h), under the verdict lock.
[[nodiscard]] QELStatus qelKeyDBKeepTrustChanges(QELKeyDB *db, QELTrustRecordKept &kept);
void qelKeyDBPutBackTrustChanges(QELKeyDB *db, QELTrustRecordKept &kept);
// The key or subkey of a database that may be credited with a signature
// made under the ID: a key, or a subkey its own key validly binds and that
// may sign (qelKeyObjSubKeyMaySign). Anyone can bind someone else's subkey
// to a key of their own, so the first key the index gives is not enough:
// every key of the ID is looked at. Null when none qualifies; a database
// kept by the service offers only the first.
QELKeyObject *qelKeyDBFindConsentingSigner(QELKeyDB *db, const QELKeyID *id);
std::uint32_t qelKeyObjUsage(QELKeyObject *key, bool checkTime, bool allowRevoked);
// Whether a key is bound by a valid self-signature: a valid direct-key
// signature, or a user ID it validly certified (its self-signatures checked
// here where nobody has). A key without one signs nothing valid and is
// never encrypted to; it stays in its database as read. A certificate's
// signature on a user ID binds when the certificate it carries makes the
// key, the user ID and the signature (as an import of it does), whoever
// issued it: its standing is then the certificate path's.
bool qelKeyHasValidSelfSig(QELKeyObject *key);
// Whether the user ID is its key's word: a valid self-certification by its
// key on it that no valid revocation by its key (0x30) as new or newer
// withdrew, or a certificate's signature that binds it (as for
// qelKeyHasValidSelfSig). The key's signatures on it nobody checked are
// checked here. A user ID that is not gets no validity, and certifications
// on it neither make its key valid nor let its key introduce.
bool qelUserIDIsBound(QELKeyObject *userID);
// Whether a key may vouch or be vouched for in the web of trust: bound by a
// valid self-signature (qelKeyHasValidSelfSig, the rule of verdicts and
// encryption), with a valid direct-key signature or a user ID that
// qelUserIDIsBound. Any other key gets no validity and introduces no one.
bool qelKeyMayVouch(QELKeyObject *key);
// Whether a key part may be encrypted to or sign data: neither it nor its
// key revoked or expired, and its key flags, when it has them, allowing the
// role (a part without key flags keeps the algorithm rule alone).
bool qelKeyObjMayServe(QELKeyObject *part, int role);
// Whether the part the role falls to (as the operation objects choose it)
// may serve it: encrypting to the key, or signing data with it.
bool qelKeyObjCanServe(QELKeyObject *object, int role);
// The part that serves the role for public use (encrypting to it, or
// signing data with it), as the operation objects choose it; null with
// QELError_KeyRevoked or QELError_KeyExpired when the key or that part is
// revoked or expired, -11338 when its algorithm or key flags refuse the role,
// -11347 for a key kept as read.
QELKeyObject *qelKeyObjServingPart(QELKeyObject *object, int role, QELStatus *outStatus);
// QELError_KeyRevoked or QELError_KeyExpired when a key or subkey, or the key
// above it, is revoked (its revocations checked here where nobody has) or
// expired: such a key no longer signs or decrypts. 0 otherwise.
[[nodiscard]] QELStatus qelKeyObjRetiredStatus(QELKeyObject *part);
// The key part an operation object of this role is made from (as
// qelKeyObjServingPart and the operation objects choose it); null with the
// status when the role cannot be served.
QELKeyObject *qelKeyObjChoosePart(QELKeyObject *object, int role, bool secret, QELStatus *outStatus);
// Null with the reason in the database's last error. Released through their
// destroy operation. Public operations of role 2 choose only a part that may
// be encrypted to (qelKeyObjMayServe).
QELSecretKeyObject *qelKeyObjSecretOps(QELKeyObject *object, int role);
// The object of the key or subkey itself (role 0) for a change of its
// protection only: it refuses private operations and so skips their set-up.
QELSecretKeyObject *qelKeyObjSecretOpsForProtection(QELKeyObject *object);
QELPublicKeyObject *qelKeyObjPublicOps(QELKeyObject *object, int role);

// ---- the key operations (front end and in-process end) ---------------------------------------
// Output blocks come from the context (qelContextMemAlloc) and are freed
// with qelContextMemFree.
[[nodiscard]] QELStatus qelKeyObjLockingInfo(QELKeyObject *key, std::uint8_t *outNeedsPassphrase,
                                             std::uint8_t *outTokenProtected,
                                             std::uint32_t *outCipher, std::uint32_t *outKeyBits);
[[nodiscard]] QELStatus qelKeyObjLockingInfoLocal(QELKeyObject *key, std::uint8_t *outNeedsPassphrase,
                                                  std::uint8_t *outTokenProtected,
                                                  std::uint32_t *outCipher,
                                                  std::uint32_t *outKeyBits);
// QELError_BadPassphrase only when the passphrase (or the cache) does not
// open the key; material that cannot be read, or memory that runs out, is
// reported as such.
[[nodiscard]] QELStatus qelKeyObjUnlock(QELKeyObject *key, const void *passphrase, std::size_t length,
                                        std::uint8_t isPasskey, std::uint32_t cachePeriod, std::uint8_t selector);
[[nodiscard]] QELStatus qelKeyObjUnlockLocal(QELKeyObject *key, const void *passphrase, std::size_t length,
                                             std::uint8_t isPasskey, std::uint32_t cachePeriod,
                                             std::uint8_t selector);
[[nodiscard]] QELStatus qelKeyObjDecrypt(QELKeyObject *key, const void *passphrase, std::size_t length,
                                         std::uint8_t isPasskey, std::uint32_t cachePeriod,
                                         std::uint8_t selector, const std::uint8_t *in,
                                         std::size_t inLength, std::int32_t format,
                                         std::uint8_t **outBuffer, std::size_t *outLength);
[[nodiscard]] QELStatus qelKeyObjDecryptLocal(QELKeyObject *key, const void *passphrase,
                                              std::size_t length, std::uint8_t isPasskey,
                                              std::uint32_t cachePeriod, std::uint8_t selector,
                                              const std::uint8_t *in, std::size_t inLength,
                                              std::int32_t format, std::uint8_t **outBuffer,
                                              std::size_t *outLength);
[[nodiscard]] QELStatus qelKeyObjSign(QELKeyObject *key, const void *passphrase, std::size_t length,
                                      std::uint8_t isPasskey, std::uint32_t cachePeriod,
                                      std::uint8_t selector, std::int32_t hashAlgorithm,
                                      const std::uint8_t *hash, std::size_t hashLength,
                                      std::int32_t format, std::uint8_t **outBuffer,
                                      std::size_t *outLength);
[[nodiscard]] QELStatus qelKeyObjSignLocal(QELKeyObject *key, const void *passphrase, std::size_t length,
                                           std::uint8_t isPasskey, std::uint32_t cachePeriod,
                                           std::uint8_t selector, std::int32_t hashAlgorithm,
                                           const std::uint8_t *hash, std::size_t hashLength,
                                           std::int32_t format, std::uint8_t **outBuffer,
                                           std::size_t *outLength);
[[nodiscard]] QELStatus qelKeyObjOpSizes(QELKeyObject *key, std::int32_t *outEncrypted,
                                         std::int32_t *outPlaintext, std::int32_t *outSignature,
                                         std::int32_t format);
[[nodiscard]] QELStatus qelKeyObjOpSizesLocal(QELKeyObject *key, std::int32_t *outEncrypted,
                                              std::int32_t *outPlaintext,
                                              std::int32_t *outSignature, std::int32_t format);
// 1 valid, 0 not valid, or a negative status.
[[nodiscard]] QELStatus qelKeyObjVerify(QELKeyObject *key, const std::uint8_t *signature,
                                        std::size_t signatureLength, std::int32_t hashAlgorithm,
                                        const std::uint8_t *hash, std::size_t hashLength,
                                        std::int32_t format);
[[nodiscard]] QELStatus qelKeyObjVerifyLocal(QELKeyObject *key, const std::uint8_t *signature,
                                             std::size_t signatureLength, std::int32_t hashAlgorithm,
                                             const std::uint8_t *hash, std::size_t hashLength,
                                             std::int32_t format);
[[nodiscard]] QELStatus qelKeyObjEncrypt(QELKeyObject *key, const std::uint8_t *in, std::size_t length,
                                         std::int32_t format, std::uint8_t **outBuffer,
                                         std::size_t *outLength);
[[nodiscard]] QELStatus qelKeyObjEncryptLocal(QELKeyObject *key, const std::uint8_t *in,
                                              std::size_t length, std::int32_t format,
                                              std::uint8_t **outBuffer, std::size_t *outLength);

// ---- unlocked parts held for later operations ------------------------------------------------
// An unlocked secret part a holder (a private-key context, a signature
// specification) keeps for the operations that follow, so that each of them
// costs the bare operation: the key is unlocked, checked and set up once.
// Empty when zeroed. The stored packet it was opened from identifies it: an
// edit that replaces the packet (new protection, new material) makes it
// another key.
struct QELHeldSecret {
    QELSecretKeyObject *ops;   // unlocked, or a view of the cache's; null when none
    const std::uint8_t *packet;
};
// Opens the part the role falls to (QELKeyRole_Own: the key or subkey itself)
// with the passphrase or the cache, as qelKeyObjUnlock does, and keeps the
// unlocked object in *held (a former one is dropped). Local keys only.
[[nodiscard]] QELStatus qelKeyObjHoldSecret(QELKeyObject *key, int role, const void *passphrase,
                                            std::size_t length, std::uint8_t isPasskey,
                                            std::uint32_t cachePeriod, std::uint8_t selector,
                                            QELHeldSecret *held);
// The held object when it is still the part the role falls to, else null.
QELSecretKeyObject *qelKeyObjHeldFor(QELKeyObject *key, int role, const QELHeldSecret &held);
// Wipes and frees what is held.
void qelKeyObjDropHeld(QELHeldSecret *held);
// The operations on an opened part (see qelKeyObjSign and qelKeyObjDecrypt).
[[nodiscard]] QELStatus qelKeyObjSignWith(QELSecretKeyObject *ops, std::int32_t hashAlgorithm,
                                          const std::uint8_t *hash, std::size_t hashLength,
                                          std::int32_t format, std::uint8_t **outBuffer,
                                          std::size_t *outLength);
[[nodiscard]] QELStatus qelKeyObjDecryptWith(QELSecretKeyObject *ops, const void *passphrase,
                                             std::size_t length, const std::uint8_t *in,
                                             std::size_t inLength, std::int32_t format,
                                             std::uint8_t **outBuffer, std::size_t *outLength);

// ---- subkeys by role ----------------------------------------------------------------------------
// The newest usable subkey whose algorithm serves the role and whose
// binding's key flags, when it has them, allow it.
QELKeyObject *qelKeyObjNewestUsableSubKeyFor(QELKeyObject *key, QELKeySet *set, int role);

