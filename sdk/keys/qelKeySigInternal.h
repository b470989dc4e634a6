// Signature checks on keys: hashing key material in RFC 4880 order, checking
// the signatures a key database holds on its keys, subkeys and user IDs, and
// making new signatures over key material.
#pragma once

#include "qelErrors.h"
#include "qelKeySig.h"
#include "qelSignaturePacketInternal.h"
#include "qelX509SignerInternal.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct QELContext;
struct QELHashContext;
struct QELKeyDB;
struct QELKeyObject;
struct QELKeySet;
struct QELSigSigner;
struct QELSecretKeyObject;
class QELSigPublicCache;
struct QELSigSpec;

// Feeds one object's packet body with its prefix. User IDs get no prefix for
// version 2 and 3 signatures. A key body longer than 65535 octets cannot be
// described by the prefix: QELError_BadPacketFormat.
[[nodiscard]] QELStatus qelKeySigHashPacketBody(QELHashContext *hash, qel::packet::HashedObject kind, const std::uint8_t *body,
                                                std::size_t length, bool version4);

// One key, subkey or user ID (a key with a secret part in its public form).
[[nodiscard]] QELStatus qelKeySigHashObject(QELHashContext *hash, QELKeyObject *object, bool version4);
// The objects from the top-level key down to the signed object: key; key and
// user ID; key and subkey.
[[nodiscard]] QELStatus qelKeySigHashKeyMaterial(QELHashContext *hash, QELKeyObject *signedObject, bool version4);

// Whether a signature is to be checked; the signer (null when it is not at
// hand) goes to outSigner when given.
bool qelKeySigNeedsCheck(QELKeyObject *sig, QELKeyDB *extra, bool recheck, bool revocationsOnly,
                         QELKeyObject **outSigner);

// Checks one signature and records the result in its state. The three
// outputs may be null; a run of checks may keep signers' public-key objects
// in a cache.
// Whether the key made the signature (an OpenPGP one), worked out without
// writing anything: for a signature of a database that is only read. A
// status other than 0 (memory ran out) tells nothing of the signature.
[[nodiscard]] QELStatus qelKeySigVerifiesBy(QELKeyObject *sig, QELKeyObject *signer, bool *outValid);
[[nodiscard]] QELStatus qelKeySigCheckOne(QELKeyDB *db, QELKeyObject *sig, QELKeyDB *extra, bool recheck,
                                          bool revocationsOnly, std::uint8_t *outFound, std::uint8_t *outChanged,
                                          std::uint8_t *outValid, QELSigPublicCache *cache = nullptr);

// Certificates (X.509 signatures) of db found valid by a key their
// database does not hold (it went, or they came without it), and those
// found not valid (they came from a database that may not hold the key
// that verifies them here), are judged at once with the keys held now, as
// a fresh database of what is held judges them: one that no held key can
// judge reads not checked. With `all`, every one given is judged again
// (the key they are recorded under may no longer be a key of their
// issuer's name). The keys of those that changed are named for the next
// propagation. Costs what it is given.
[[nodiscard]] QELStatus qelKeySigJudgeCertificatesAgain(QELKeyDB *db, std::span<QELKeyObject *const> sigs,
                                                        bool all = false);

// Checks the part's signatures made by its key that nobody has checked (on a
// key also those on its user IDs), as one run: the key's expiry and primary
// user ID are chosen again once, after the last (a key flooded with user IDs
// would otherwise have them chosen again from all its self-signatures for
// each). The first failure of a check is returned; the others go on.
[[nodiscard]] QELStatus qelKeySigCheckSelfSigs(QELKeyObject *part, QELKeyObject *key);
// Whether a signature names its signer by a fingerprint its database does
// not hold (yet): a failed check of it with another key of the same key ID
// says nothing of it.
bool qelKeySigNamesAbsentSigner(QELKeyObject *sig);
// Whether a check state the signature carries from elsewhere (a ring's
// trust packet, the database it was copied from) may stand for the key it
// is recorded under: the key its fingerprint names, or, for one that names
// its signer by key ID alone, the only key held of the ID (another key of
// the ID may be the one that verified it), and none other is about to be
// (`anotherOfTheID`: a key of the ID is being added). A signer not held
// fits.
bool qelKeySigStateFitsSigner(QELKeyObject *sig, bool anotherOfTheID = false);
// Notes an OpenPGP signature a ring read found valid under the key its
// Issuer Fingerprint names (byName), to be settled once the ring is read
// whole; false where it names none (or memory ran out).
bool qelKeySigNoteNamedSigner(QELKeyObject *sig, QELX509SignerNotes &notes);
// Each noted OpenPGP signature is recorded under the key its trust packet
// (or its Issuer Fingerprint) names, with the state the packet gave it
// (and its key's expiry chosen again where it is a self-signature). One
// whose key the database does not hold reads unchecked, but one noted by
// name whose state still fits the key it is filed under.
[[nodiscard]] QELStatus qelKeySigSettleVerifiers(const QELX509SignerNotes &notes);
// The key or subkey of `holder` a signature packet standing alone was made
// by its owner over: a key revocation certificate (as `gpg --gen-revoke`
// writes it) or a direct-key signature over the key its issuer fingerprint
// names, else over each key of its key ID; a subkey revocation over one of
// that key's subkeys; verified. Null when none (or for another class).
//
// A key revocation made by another key than the one it
// revokes (a designated revoker's revocation certificate) is taken by a
// key of `holder` that names its issuer as a designated revoker (a
// revocation key of class 0x80 in a signature of its own) and over which
// it verifies; the issuer is looked for in the placement's databases. Such
// a revocation names only its revoker: the keys of each database that name
// revokers are gathered by one walk of its keys, at the first revocation
// that asks, for every revocation the placement reads after it.
//
// A holder the service holds is read through its mirror here, which the
// service fills as it is read (its keys and their packets) but which
// indexes no key: a key ID is asked of the service (the first key of it,
// of the signature's algorithm), and only when that key does not take the
// signature are the mirror's keys read, once, for the others of the ID.
struct QELLonePlacement {
    explicit QELLonePlacement(std::vector<QELKeyDB *> holders) : revokerHolders(std::move(holders)) {}
    // Where a revocation's issuer may be held.
    std::vector<QELKeyDB *> revokerHolders;
    // Per database: the keys naming each revoker, by its fingerprint.
    std::unordered_map<QELKeyDB *, std::unordered_multimap<std::string, QELKeyObject *>> designators;
    // Per mirror: its keys by their key ID, read at the first that asks.
    std::unordered_map<QELKeyDB *, std::unordered_map<std::uint64_t, std::vector<QELKeyObject *>>> mirrorKeys;
    // Memory that ran out as a walk gathered or a signature was verified,
    // or a service that did not answer: the revocation is then not placed,
    // and no later one is looked at.
    QELStatus failure = QELError_NoErr;
};
QELKeyObject *qelKeySigLoneSignatureTarget(QELKeyDB *holder, const std::uint8_t *packet, std::size_t length,
                                           QELLonePlacement &placement);
// Whether the signature verifies, with its signer, over another object than
// the one it stands under (a subkey revocation read under the wrong subkey):
// 1 or 0, or QELError_OutOfMemory when memory ran out before it could tell.
std::int32_t qelKeySigVerifiesOver(QELKeyObject *sig, QELKeyObject *signedObject);
// Whether the signature body verifies as made by `signer` over the object
// (and the key and user ID or subkey above it, in RFC 4880 order): 1 or 0,
// or QELError_OutOfMemory when memory ran out before it could tell.
std::int32_t qelKeySigBodyVerifiesOver(std::span<const std::uint8_t> body, const qel::packet::SigView &view,
                                       QELKeyObject *signer, QELKeyObject *signedObject);

// Called after every signature a set check found a signer for; a non-zero
// answer stops the check and is returned.
using QELKeySigProgressFn = std::int32_t (*)(void *progressContext, QELKeyObject *sig, bool valid);

struct QELKeySigProgress {
    QELContext *context;
    QELEventHandler handler;
    void *userData;
    std::uint64_t done;
    std::uint64_t total;
};
std::int32_t qelKeySigProgress(void *progressContext, QELKeyObject *sig, bool valid);

[[nodiscard]] QELStatus qelKeySigCheckSet(QELKeySet *set, QELKeyDB *extra, bool recheck, bool revocationsOnly,
                                          bool throughService, QELKeySigProgressFn progress, void *progressContext,
                                          QELKeySet *changed);
[[nodiscard]] QELStatus qelKeySigCheckSetWithProgress(QELKeySet *set, QELKeyDB *extra, bool recheck,
                                                      QELEventHandler handler, void *userData, QELKeySet *changed);
std::uint32_t qelKeySigCountToCheck(QELKeySet *set, QELKeyDB *extra, bool recheck, bool revocationsOnly);

// Re-derives a version 4 key's (or subkey's) validity from its newest valid
// self-signature: whole days, rounded up, saturating; none when that
// signature carries no key expiration, or when no valid self-signature
// speaks for the key (what one taken out stated goes with it).
void qelKeySigUpdateValidity(QELKeyObject *key);

// True when a subkey binding carries, hashed or not, an embedded
// primary-key binding (0x19) that the subkey made over its key and itself
// and that verifies: the subkey's own consent to sign for the key.
bool qelKeySigHasBackSig(QELKeyObject *binding);
// A subkey signs (and is trusted to have signed) for its key only when its
// binding in force (the newest checked, valid binding by the key) carries a
// valid back-signature. Callers outside the verdict lock ask
// qelKeyObjSubKeyMaySign, which checks the bindings first.
bool qelKeySigSubKeyMaySign(QELKeyObject *subKey);
// Signs, with the new subkey's own (unlocked) object, the primary-key binding
// over its key and itself, and embeds it in the binding being made.
[[nodiscard]] QELStatus qelKeySigAddBackSig(QELKeyObject *subKey, QELSecretKeyObject *secretKey,
                                            QELSigSpec *binding);

// Signs the key material above and including `object` (key; user ID; subkey)
// with the specification's hash, version and subpackets. Returns the body
// length (a block of the specification's context, freed by the caller) or a
// negative status.
[[nodiscard]] std::int64_t qelKeySigSignKeyMaterial(QELKeyObject *object, const QELSigSpec *spec,
                                                    const QELSigSigner &signer, std::uint8_t **outBody);
// The same, signed by the specification's signer key with its passphrase.
[[nodiscard]] std::int64_t qelKeySigSignKeyMaterial(QELKeyObject *object, const QELSigSpec *spec,
                                                    std::uint8_t **outBody);
[[nodiscard]] std::int64_t qelKeyObjMakeSignature(QELKeyObject *object, const QELSigSpec *spec,
                                                  std::uint8_t **outBody);

// True when the object's packet body (public form for a key) differs from the
// given bytes.
bool qelKeyObjPacketDiffers(QELKeyObject *object, const std::uint8_t *bytes, std::size_t length);
