// The decode job's signature verdicts: the signer of each signature the
// reader checked, sought in the databases of the run, and its standing.
#include "qelDecodeJobStateInternal.h"

#include "qelCheckWatchInternal.h"
#include "qelEventInternal.h"
#include "qelJobIOInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyPropertyInternal.h"
#include "qelOptionListInternal.h"
#include "qelSigItemInternal.h"

#include "qelKeyID.h"
#include "qelKeyObj.h"
#include "qelKeyProperty.h"

#include <cstring>

namespace qel::decode {
namespace {

// The signer in a database; a subkey only when its key binds it. A subkey
// that has since expired or been revoked still made the signature: its state
// goes beside the verdict, as for a key. `consenting` asks for a signer that
// may be credited (a key, or a subkey with its back-signature) among all
// keys of the ID; otherwise the first key of the ID is taken.
QELKeyObject *findSigner(QELKeyDB *db, const QELKeyID &id, bool consenting)
{
    if (db == nullptr)
        return nullptr;
    if (consenting)
        return qelKeyDBFindConsentingSigner(db, &id);
    QELKeyObject *key = nullptr;
    if (qelKeyDBFindKey(db, &id, &key) != 0 || key == nullptr)
        return nullptr;
    if (qelKeyObjTopKey(key) != key && !qelKeyObjIsUsableSubKey(key, false, true))
        return nullptr;
    return key;
}

// The signer in the databases a signature is checked against, in their
// order: the search database, the one the handler offered, then the keys
// read earlier in this input (`fromInput`). Another key may bind someone
// else's subkey without its consent, and its copy must not hide the owner's
// in any of them, so a signer that may be credited is sought in all of them
// first; only when there is none does the first key of the ID answer (and
// the subkey's missing consent is then reported).
QELKeyObject *locateSigner(const DecodeJob &job, QELKeyDB *db, const QELKeyID &id, bool &fromInput)
{
    for (const bool consenting : {true, false}) {
        QELKeyObject *key = findSigner(db, id, consenting);
        if (key == nullptr && db != job.offeredDB)
            key = findSigner(job.offeredDB, id, consenting);
        fromInput = false;
        if (key == nullptr) {
            key = findSigner(job.staged, id, consenting);
            fromInput = key != nullptr;
        }
        if (key != nullptr)
            return key;
    }
    return nullptr;
}

// A key or subkey that may be credited with a signature: a key its own
// self-signature binds, or a subkey its key binds with the subkey's consent.
bool mayBeCredited(QELKeyObject *k)
{
    QELKeyObject *top = qelKeyObjTopKey(k);
    if (top == nullptr || (top != k && !(qelKeyObjIsUsableSubKey(k, false, true) && qelKeyObjSubKeyMaySign(k))))
        return false;
    return qelKeyHasValidSelfSig(top);
}

// The key or subkey of `in` with the fingerprint (another copy of the same
// key) for which `wanted` holds, skipping `other`; null when none.
template <typename Wanted>
QELKeyObject *copyWithFingerprint(QELKeyDB *in, const std::uint8_t *fp, QELKeyObject *other, Wanted &&wanted)
{
    if (in == nullptr)
        return nullptr;
    for (QELKeyObject *k = qelKeyDBNextWithID(in, fp + 12, nullptr); k != nullptr;
         k = qelKeyDBNextWithID(in, fp + 12, k)) {
        std::uint8_t mine[20];
        if (k != other && qelKeyObjIsLive(k) && !qelKeyObjIsX509NameEntry(k) && qelKeyObjIsKeyOrSubKey(k) &&
            qelKeyObjFingerprint(k, mine) == 20 && std::memcmp(mine, fp, 20) == 0 && wanted(k))
            return k;
    }
    return nullptr;
}

// The signer a signature's issuer fingerprint names, in the databases a
// signature is checked against, in their order: a copy that may be credited
// (another key may bind someone else's subkey); null when none holds one,
// and the search by key ID then says why.
QELKeyObject *signerNamed(const DecodeJob &job, QELKeyDB *db, const QELSigItem *item, bool &fromInput)
{
    const qel::packet::SigView view = qelSigItemView(item);
    if (view.issuerFingerprint.size() != 20)
        return nullptr;
    for (QELKeyDB *in : {db, job.offeredDB, job.staged})
        if (QELKeyObject *k = copyWithFingerprint(in, view.issuerFingerprint.data(), nullptr, mayBeCredited)) {
            fromInput = in == job.staged && in != db && in != job.offeredDB;
            return k;
        }
    return nullptr;
}

// A key read from the input that may not be credited, where a database of
// the run holds the same key bound by its owner: the copy the run made to
// carry a revocation certificate that came alone (or a key block stripped of
// its self-signatures) stands for the key held, which the key step merges
// it into. Option 33's database is read from here on under the run's undo,
// so that a run that fails takes back the checks made there.
QELStatus heldInstead(DecodeJob &job, QELKeyDB *db, QELKeyObject *&key, bool &fromInput)
{
    std::uint8_t fp[20];
    if (!fromInput || mayBeCredited(key) || qelKeyObjFingerprint(key, fp) != 20)
        return 0;
    for (QELKeyDB *in : {db, job.offeredDB, job.importDB}) {
        if (in != nullptr && in == job.importDB && !job.undoTaken) {
            if (QELStatus s = job.undo.take(in); s != 0)
                return s;
            job.undoTaken = true;
        }
        if (QELKeyObject *held = copyWithFingerprint(in, fp, nullptr, mayBeCredited)) {
            fromInput = false;
            key = held;
            return 0;
        }
    }
    return 0;
}

// A signature that names no fingerprint and fails with the first key of its
// ID may have been made by another key of the ID: each that may be
// credited is tried, and the one it verifies with is the signer (found
// good); `first` when none.
QELKeyObject *verifyingKeyOfTheID(QELKeyObject *first, const QELSigItem *item, const std::uint8_t *digest)
{
    QELKeyDB *db = qelKeyObjKeyDB(first);
    const std::uint8_t *id = qelKeyObjKeyInfo(first)->keyID;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k)) {
        if (k == first || !qelKeyObjIsLive(k) || qelKeyObjIsX509NameEntry(k) || !qelKeyObjIsKeyOrSubKey(k) ||
            !mayBeCredited(k))
            continue;
        if (qelSigItemVerify(item, k, digest) == 1)
            return k;
    }
    return first;
}

} // namespace

// The signer's standing for a Signature event: its validity and flags, and
// whether it is good enough against the job's minimum validity.
void signerStanding(QELKeyObject *key, QELKeyDB *staged, std::int32_t minimum, QELEventSignature &verdict)
{
    QELKeyObject *top = qelKeyObjTopKey(key);
    std::uint8_t revoked = 0, disabled = 0, expired = 0;
    if (qelKeyObjNumberPropertyLocal(top, QELProperty_Validity, &verdict.validity) != 0)
        verdict.validity = 0;
    // The state of the signing part: a subkey is revoked or expired with its
    // key, and on its own.
    for (QELKeyObject *part : {top, key}) {
        std::uint8_t value = 0;
        if (qelKeyObjBoolPropertyLocal(part, QELProperty_IsRevoked, &value) == 0 && value)
            revoked = 1;
        if (qelKeyObjBoolPropertyLocal(part, QELProperty_IsExpired, &value) == 0 && value)
            expired = 1;
        // A revocation the run read earlier in its input joins the key only
        // at the key step, but counts from where it was read: the input is
        // read in order, as if each key block were imported as it comes.
        std::uint8_t fp[20];
        if (staged != nullptr && qelKeyObjFingerprint(part, fp) == 20 &&
            copyWithFingerprint(staged, fp, part, [](QELKeyObject *copy) {
                std::uint8_t revokedCopy = 0;
                return qelKeyObjBoolPropertyLocal(copy, QELProperty_IsRevoked, &revokedCopy) == 0 && revokedCopy;
            }) != nullptr)
            revoked = 1;
    }
    (void)qelKeyObjBoolPropertyLocal(top, QELProperty_IsDisabled, &disabled);
    verdict.key = key;
    verdict.keyRevoked = revoked;
    verdict.keyDisabled = disabled;
    verdict.keyExpired = expired;
    verdict.keyValidEnough = !revoked && !disabled && !expired && verdict.validity >= minimum;
}

namespace {

// A verdict goes to the handler only when every question it was made of
// could be answered: a check or propagation memory failed (the watch saw
// it) fails the run instead.
QELStatus sendVerdict(DecodeJob &job, const QELEventSignature &verdict, const QELCheckWatch &watch)
{
    if (watch.failure() != 0)
        return watch.failure();
    const QELStatus s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendSignature(job.context, r, job.handler, job.userValue, verdict);
    });
    if (s != 0 && job.verdictRefused == 0)
        job.verdictRefused = s;
    return s;
}

} // namespace

QELStatus signatureResult(void *data, const QELSigItem *item, const std::uint8_t *digest)
{
    auto &job = *static_cast<DecodeJob *>(data);
    job.delivered = true;
    if (job.handler == nullptr)
        return 0;
    const QELCheckWatch watch;
    QELKeyID id{};
    if (qelSigItemSignerKeyID(item, &id) != 0) {
        // A signature that cannot be read is a bad one, reported under the
        // key ID it names as far as it reads.
        id = qelSigItemStatedKeyID(item);
        digest = nullptr;
    }
    std::int32_t minimum = 0;
    QELStatus s = qelJobIntOption(job.options, QELOption_MinKeySize, 0, &minimum);
    if (s == 0)
        s = applyKeysReadSoFar(job);
    if (s != 0)
        return s;
    QELKeyDB *tried = nullptr;
    QELKeyDB *db = job.searchDB;
    for (;;) {
        QELEventSignature verdict{};
        static_assert(sizeof verdict.signerKeyID == sizeof id);
        std::memcpy(verdict.signerKeyID, &id, sizeof id);
        verdict.creationTime = qelSigItemCreationTime(item);
        // Keys read earlier in this input are checked against what follows
        // them, but a message cannot vouch for itself: such a signer is
        // reported as one from the input, never valid enough, whatever
        // validity the staging database would give it.
        bool fromInput = false;
        QELKeyObject *key = signerNamed(job, db, item, fromInput);
        const bool named = key != nullptr;
        if (key == nullptr)
            key = locateSigner(job, db, id, fromInput);
        if (key != nullptr && (s = heldInstead(job, db, key, fromInput)) != 0)
            return s;
        // A signature that names no fingerprint is tried with the first key
        // of its ID, then with the others; what the trial said of the key
        // chosen is the verdict's check (one check per signature).
        QELKeyObject *checkedWith = nullptr;
        std::int32_t checkedAs = 0;
        if (key != nullptr && !named && digest != nullptr) {
            checkedWith = key;
            checkedAs = qelSigItemVerify(item, key, digest);
            if (checkedAs == 0) {
                key = verifyingKeyOfTheID(key, item, digest);
                if (key != checkedWith) {
                    checkedWith = key;
                    checkedAs = 1;
                }
            }
        }
        // A key the run itself brought is one from the input, wherever
        // it is found now.
        fromInput = fromInput || broughtByTheRun(job, key);
        if (key != nullptr) {
            signerStanding(key, job.staged, minimum, verdict);
            // A key no valid self-signature binds signs nothing valid: its
            // owner never said it is theirs (or the statement was
            // stripped, with the expiry it carried).
            if (!qelKeyHasValidSelfSig(qelKeyObjTopKey(key))) {
                if (watch.failure() != 0)
                    return watch.failure();
                if ((s = event(job, [&](QELEventReplyOut r) {
                         return qelEventSendWarning(job.context, r, job.handler, job.userValue,
                                                    QELError_KeyNotSelfSigned, qelKeyObjTopKey(key));
                     })) != 0)
                    return s;
                verdict.keyValidEnough = 0;
                verdict.validity = 0;
                verdict.keyFromInput = fromInput ? 1 : 0;
                return sendVerdict(job, verdict, watch);
            }
            if (fromInput) {
                verdict.keyFromInput = 1;
                verdict.keyValidEnough = 0;
                verdict.validity = 0;
            }
            // A subkey's signature speaks for its key only with the
            // subkey's consent (its back-signature), the rule its own
            // signing follows: the handler hears why, and the signature is
            // a failed check.
            if (qelKeyObjTopKey(key) != key && !qelKeyObjSubKeyMaySign(key)) {
                if (watch.failure() != 0)
                    return watch.failure();
                if ((s = event(job, [&](QELEventReplyOut r) {
                         return qelEventSendWarning(job.context, r, job.handler, job.userValue,
                                                    QELError_KeyUnusableForSignature, key);
                     })) != 0)
                    return s;
                verdict.keyValidEnough = 0;
                digest = nullptr;
            }
            // No digest: the signed data could not be hashed, which is a
            // failed check, never a good one.
            const std::int32_t checked = digest == nullptr     ? 0
                                         : key == checkedWith ? checkedAs
                                                              : qelSigItemVerify(item, key, digest);
            if (checked == 1 || checked == 0) {
                verdict.checked = 1;
                verdict.verified = checked == 1 ? 1 : 0;
            } else if (checked != QELError_KeyUnusableForSignature) {
                return checked;
            }
            return sendVerdict(job, verdict, watch);
        }
        if ((s = sendVerdict(job, verdict, watch)) != 0)
            return s;
        void *offered = nullptr;
        if ((s = qelOptionListGetValues(job.reply, QELOption_TargetKeyDB, false, "%p", &offered)) != 0)
            return s;
        if (offered == nullptr || offered == tried || offered == job.searchDB)
            return 0;
        tried = static_cast<QELKeyDB *>(offered);
        job.offeredDB = tried;
        db = tried;
    }
}

} // namespace qel::decode
