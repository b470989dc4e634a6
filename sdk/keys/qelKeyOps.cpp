// Keys' standing: which key part serves a role (usable subkeys, key flags,
// self-signatures, revocation and expiry), the revocation marks settled from
// it, the trust left stale by key steps, and the verdict lock their readers
// hold. The operations on a part's material are in qelKeyObjOps.cpp.
#include "qelKeyObjInternal.h"

#include "qelCheckWatchInternal.h"
#include "qelForkInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIDIndexInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeySelfSigInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelLock.h"
#include "qelPacketTypesInternal.h"
#include "qelPkAlgInternal.h"
#include "qelRegexInternal.h"
#include "qelSHA1Internal.h"
#include "qelSigPacketReaderInternal.h"
#include "qelTestHooks.h"
#include "qelTimeDate.h"
#include "qelTimeDateInternal.h"
#include "qelTrustPropInternal.h"
#include "qelX509ServicesInternal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::SubpacketType;

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

} // namespace

// ---- usage and subkeys ------------------------------------------------------------------------

namespace {

// Threads may read one database at once, and the first of them to ask
// whether a part may serve checks the signatures nobody has checked yet: it
// writes their verdicts, and the expiry and marks that follow from them,
// into objects the others read. Every question that may check a signature
// asks it, and reads the answer, under this lock. Recursive: the questions
// ask each other. The CRL checks keep their facts under it too
// (qelX509FactsLock): they verify with keys, and a verdict checks
// certificates with the facts.
constinit QELRecursiveLock g_verdictLock; // held across a fork
[[maybe_unused]] const bool kVerdictsForkSafe =
    qelForkRegister(QELForkRank::KeyVerdicts, qelForkHeldLock<g_verdictLock>());

using VerdictHold = std::lock_guard<QELRecursiveLock>;

} // namespace

QELRecursiveLock &qelKeyVerdictLock() { return g_verdictLock; }

namespace {

u32 algorithmUsage(QELKeyObject *key)
{
    return qelPkAlgGetUsage(qelPkAlgFind(qelKeyObjKeyInfo(key)->algorithm));
}

// A binding by the subkey's own key counts only once it has been checked and
// found valid; an unchecked one is checked now. Whether one is good needs
// only the first valid one; which one is in force needs them all checked.
bool checkBindings(QELKeyObject *subKey, bool all)
{
    QELKeyObject *key = qelKeyObjTopKey(subKey);
    bool good = false;
    for (QELKeyObject *c = subKey->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_Signature ||
            qelSigType(c) != octet(SigType::SubkeyBinding) || qelSigSigner(c) != key || key == nullptr)
            continue;
        if (!qelSigIsChecked(c))
            static_cast<void>(qelKeySigCheckOne(qelKeyObjKeyDB(c), c, nullptr, false, false, nullptr,
                                                nullptr, nullptr)); // the state tells
        good = good || (qelSigIsChecked(c) && qelSigIsValid(c));
        if (good && !all)
            return true;
    }
    return good;
}

bool bindingIsGood(QELKeyObject *subKey)
{
    return checkBindings(subKey, false);
}

std::atomic<QELClockProc> g_keyUseClock{nullptr};

// The time against which expiry decides whether a part may still serve.
u32 keyUseNow()
{
    if (QELClockProc clock = g_keyUseClock.load())
        return clock();
    return qelTimeDateNow();
}

} // namespace

#ifdef QEL_TEST_HOOKS
void qelKeyUseSetClockForTesting(QELClockProc now)
{
    g_keyUseClock.store(now);
}
#endif

bool qelKeyObjIsUsableSubKey(QELKeyObject *subKey, bool checkTime, bool allowRevoked)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyObjIsSubKey(subKey))
        return false;
    QELKeyInfo *info = qelKeyObjKeyInfo(subKey);
    if (!allowRevoked && qelKeyObjIsRevoked(subKey))
        return false;
    if (checkTime) {
        u64 now = keyUseNow();
        // The expiry its binding states now, not the mark a propagation
        // (or a ring's trust packet) left.
        if (qelKeyPartIsExpired(subKey, u32(now)) || now + 86400 < info->creation)
            return false;
    }
    return bindingIsGood(subKey);
}

bool qelKeyObjSubKeyMaySign(QELKeyObject *subKey)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyObjIsSubKey(subKey))
        return false;
    static_cast<void>(checkBindings(subKey, true));
    return qelKeySigSubKeyMaySign(subKey);
}

namespace {

// Whether a key rests on certificates alone: nothing of its own could bind
// it (no signature on the key itself, no subkey, no user ID that carries
// anything but certificates, or nothing at all).
bool restsOnCertificatesAlone(QELKeyObject *key)
{
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c))
            continue;
        const int type = qelKeyObjType(c);
        if (type == QELObjectType_Signature || type == QELObjectType_SubKey)
            return false;
        if (type != QELObjectType_UserID)
            continue;
        bool certified = false;
        for (QELKeyObject *s = c->firstChild; s != nullptr; s = s->next) {
            if (!qelKeyObjIsLiveSignature(s))
                continue;
            if (!qelKeyObjSigIsX509(s))
                return false;
            certified = true;
        }
        if (!certified)
            return false;
    }
    return true;
}

// A certificate that a check found valid (its issuer's key verified it).
bool verifiedCertificate(QELKeyObject *sig) { return qelSigIsChecked(sig) && qelSigIsValid(sig); }

// A certificate's signature binds its key and user ID when the certificate
// it carries makes them, and the signature itself, as an import of the
// certificate does (its standing is then the certificate path's): known
// where this database made them from a certificate it read, else asked once
// (the answer is fixed for the objects' life). The mark a packet carries
// (subpacket 100) binds nothing by itself: anyone can write it over any
// key. A ring the database wrote binds as the certificates read did.
// One that no held key verified binds only a key that rests on
// certificates alone (a leaf whose CA is not held serves, validity
// unknown); it never binds a key that its other data leave unbound (an
// OpenPGP key without a valid self-signature).
bool certificateBinds(QELKeyObject *sig)
{
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    if (si->madeFromCertificate == QELSigMade_Unknown) {
        bool made = false;
        if (qelX509Services().certificateMakesItsKey(sig, &made) != QELError_NoErr)
            return false; // could not be told (memory ran out, no toolkit): asked again next time
        si->madeFromCertificate = made ? QELSigMade_Yes : QELSigMade_No;
    }
    if (si->madeFromCertificate != QELSigMade_Yes)
        return false;
    QELKeyObject *key = qelKeyObjTopKey(sig);
    return verifiedCertificate(sig) || (key != nullptr && restsOnCertificatesAlone(key));
}

} // namespace

bool qelKeyHasValidSelfSig(QELKeyObject *key)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyObjIsKey(key))
        return false;
    static_cast<void>(qelKeySigCheckSelfSigs(key, key)); // the states tell
    auto bindsKey = [key](QELKeyObject *sig, bool onUserID) {
        if (!qelKeyObjIsLiveSignature(sig))
            return false;
        if (qelKeyObjSigIsX509(sig))
            return onUserID && certificateBinds(sig);
        const u8 type = qelSigType(sig);
        return qelSigSigner(sig) == key && qelSigIsChecked(sig) && qelSigIsValid(sig) &&
               (onUserID ? qel::packet::isCertification(type) : type == octet(SigType::DirectKey));
    };
    // The first that binds it ends the walk: for a key in order, a few
    // children in.
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c))
            continue;
        if (qelKeyObjType(c) == QELObjectType_Signature && bindsKey(c, false))
            return true;
        if (qelKeyObjType(c) == QELObjectType_UserID)
            for (QELKeyObject *s = c->firstChild; s != nullptr; s = s->next)
                if (bindsKey(s, true))
                    return true;
    }
    return false;
}

bool qelUserIDIsBound(QELKeyObject *userID)
{
    const VerdictHold hold(g_verdictLock);
    QELKeyObject *key = qelKeyObjIsUserID(userID) && qelKeyObjIsLive(userID) ? qelKeyObjTopKey(userID) : nullptr;
    if (key == nullptr || !qelKeyObjIsLive(key))
        return false;
    bool certified = false, revoked = false;
    u32 newestCertification = 0, newestRevocation = 0;
    bool newestCurrent = false;
    const QELTime now = qelTrustNow();
    for (QELKeyObject *sig = userID->firstChild; sig != nullptr; sig = sig->next) {
        if (!qelKeyObjIsLiveSignature(sig))
            continue;
        if (qelKeyObjSigIsX509(sig)) {
            if (certificateBinds(sig))
                return true;
            continue;
        }
        const u8 type = qelSigType(sig);
        const bool certification = qel::packet::isCertification(type);
        if (qelSigSigner(sig) != key || !(certification || type == octet(SigType::CertificationRevocation)))
            continue;
        if (!qelSigIsChecked(sig))
            static_cast<void>(qelKeySigCheckOne(qelKeyObjKeyDB(sig), sig, nullptr, false, false, nullptr, nullptr,
                                                nullptr, nullptr)); // the state tells
        if (!qelSigIsChecked(sig) || !qelSigIsValid(sig))
            continue;
        const u32 created = qelSigCreation(sig);
        if (certification) {
            // Of equal creation times, one still current decides.
            const bool current = !qelTrustSigHasLapsed(created, qelKeyObjSigInfo(sig)->expiration, now);
            if (!certified || created > newestCertification || (created == newestCertification && current))
                newestCurrent = current;
            newestCertification = certified ? std::max(newestCertification, created) : created;
            certified = true;
        } else {
            newestRevocation = revoked ? std::max(newestRevocation, created) : created;
            revoked = true;
        }
    }
    // Withdrawn by a revocation no older than its newest self-certification;
    // bound by nothing once that self-certification has passed its own
    // signature expiration (an older one it replaced binds nothing either).
    return certified && newestCurrent && !(revoked && newestRevocation >= newestCertification);
}

bool qelKeyMayVouch(QELKeyObject *key)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyHasValidSelfSig(key))
        return false;
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c))
            continue;
        if (qelKeyObjType(c) == QELObjectType_Signature && qelSigType(c) == octet(SigType::DirectKey) &&
            qelSigSigner(c) == key && qelSigIsChecked(c) && qelSigIsValid(c))
            return true;
        if (qelKeyObjType(c) == QELObjectType_UserID && qelUserIDIsBound(c))
            return true;
    }
    return false;
}

namespace {
bool maySpeakForItsKey(QELKeyObject *k)
{
    if (qelKeyObjTopKey(k) == k)
        return qelKeyObjType(k) == QELObjectType_Key && qelKeyHasValidSelfSig(k);
    return qelKeyObjIsUsableSubKey(k, false, true) && qelKeyObjSubKeyMaySign(k) &&
           qelKeyHasValidSelfSig(qelKeyObjTopKey(k));
}
} // namespace

QELKeyObject *qelKeyDBFindConsentingSigner(QELKeyDB *db, const QELKeyID *id)
{
    if (!qelKeyDBIsValid(db) || id == nullptr)
        return nullptr;
    QELKeyObject *first = nullptr;
    if (qelKeyDBFindKeyByID(db, id, true, false, &first) == QELError_NoErr && first != nullptr &&
        !qelKeyObjIsPlaceholder(first) && maySpeakForItsKey(first))
        return first;
    if (id->length != 8)
        return nullptr;
    // The others of the ID, oldest first (a mirrored database indexes none).
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id->bytes, nullptr); k != nullptr;
         k = qelKeyDBNextWithID(db, id->bytes, k)) {
        if (k == first || qelKeyObjIsDeleted(k) || qelKeyObjIsPlaceholder(k) || qelKeyObjIsX509NameEntry(k))
            continue;
        QELKeyID mine{};
        qelKeyObjGetKeyID(k, nullptr, &mine);
        if (qelKeyIDCompareInternal(mine, *id) == 0 && maySpeakForItsKey(k))
            return k;
    }
    return nullptr;
}

QELKeyObject *qelKeyObjNewestUsableSubKey(QELKeyObject *key, QELKeySet *set)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyObjIsKey(key))
        return nullptr;
    QELKeyObject *best = nullptr;
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_SubKey)
            continue;
        if (set != nullptr && !qelKeySetHas(c, set))
            continue;
        if (!qelKeyObjIsUsableSubKey(c, true, false))
            continue;
        if (best == nullptr || qelKeyObjCreation(c) >= qelKeyObjCreation(best))
            best = c;
    }
    return best;
}

u32 qelKeyObjUsage(QELKeyObject *key, bool checkTime, bool allowRevoked)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyObjIsKeyOrSubKey(key))
        return 0;
    u32 usage = algorithmUsage(key);
    if (qelKeyObjType(key) == QELObjectType_SubKey)
        usage &= QELPkUsage_Encrypt;
    bool first = true;
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_SubKey ||
            !qelKeyObjIsUsableSubKey(c, checkTime, allowRevoked))
            continue;
        // The key's own encrypt bit stops counting once a subkey serves.
        usage = first ? (usage & QELPkUsage_Sign) | algorithmUsage(c) : usage | algorithmUsage(c);
        first = false;
    }
    return usage;
}

// ---- key flags, revocation and expiry -----------------------------------------------------------

namespace {

u32 roleBit(int role) { return role == QELKeyRole_Sign ? QELPkUsage_Sign : QELPkUsage_Encrypt; }

// Key flags (subpacket 27, first octet) that allow a role: signing 0x02,
// encrypting communications or storage 0x04 | 0x08.
u8 flagsForRole(int role) { return role == QELKeyRole_Sign ? 0x02 : 0x0C; }

// Whether the certificates that bind a key (without a self-signature
// stating key flags) allow the role: the key flags each carries (its key
// usage); one that states none, or none held, allows every role the
// algorithm serves. Some certificate allowing it is enough. Where a held
// key verified one of them, only those verified count: a certificate no
// held key verified widens nothing (anyone can write one without a key
// usage over any key).
bool certificatesAllow(QELKeyObject *key, int role)
{
    bool verifiedOnly = false;
    for (QELKeyObject *u = key->firstChild; u != nullptr && !verifiedOnly; u = u->next)
        if (qelKeyObjIsLive(u) && qelKeyObjType(u) == QELObjectType_UserID)
            for (QELKeyObject *sig = u->firstChild; sig != nullptr && !verifiedOnly; sig = sig->next)
                verifiedOnly = qelKeyObjIsLiveSignature(sig) && qelKeyObjSigIsX509(sig) && verifiedCertificate(sig) &&
                               certificateBinds(sig);
    bool any = false;
    for (QELKeyObject *u = key->firstChild; u != nullptr; u = u->next) {
        if (!qelKeyObjIsLive(u) || qelKeyObjType(u) != QELObjectType_UserID)
            continue;
        for (QELKeyObject *sig = u->firstChild; sig != nullptr; sig = sig->next) {
            if (!qelKeyObjIsLiveSignature(sig) || !qelKeyObjSigIsX509(sig) || !certificateBinds(sig) ||
                (verifiedOnly && !verifiedCertificate(sig)))
                continue;
            std::size_t n = 0;
            const u8 *packet = qelKeyObjRawPacket(sig, &n);
            u32 length = 0;
            const u8 *flags = packet != nullptr ? qelSigSubpacketFind(packet, n, octet(SubpacketType::KeyFlags), 0,
                                                                      &length, nullptr, nullptr, nullptr, nullptr)
                                                : nullptr;
            if (flags == nullptr || length == 0 || (flags[0] & flagsForRole(role)) != 0)
                return true;
            any = true;
        }
    }
    return !any;
}

// Whether the key flags of a part allow the role: a key's from its
// self-signatures, else from the certificates that bind it; a subkey's
// from its newest binding; a part without key flags allows every role its
// algorithm serves.
bool keyFlagsAllow(QELKeyObject *part, QELKeyObject *key, int role)
{
    u32 length = 0;
    const u8 *flags = nullptr;
    if (part == key) {
        QELStatus ignored = QELError_NoErr;
        flags = qelKeyObjFindSelfSigSubpacket(key, octet(SubpacketType::KeyFlags), 0, &length, nullptr, nullptr,
                                              nullptr, nullptr, &ignored);
        if (flags == nullptr)
            return certificatesAllow(key, role);
    } else if (QELKeyObject *binding = qelUserIDNewestSelfCert(part, key)) {
        std::size_t n = 0;
        const u8 *packet = qelKeyObjRawPacket(binding, &n);
        flags = packet ? qelSigSubpacketFind(packet, n, octet(SubpacketType::KeyFlags), 0, &length, nullptr, nullptr, nullptr, nullptr) : nullptr;
    }
    return flags == nullptr || length == 0 || (flags[0] & flagsForRole(role)) != 0;
}

// The part's self-signatures (on a key also those on its user IDs) are
// checked first where they have not been: what they say counts only once
// they are found valid.
void checkSelfSigs(QELKeyObject *part, QELKeyObject *key)
{
    static_cast<void>(qelKeySigCheckSelfSigs(part, key)); // the states tell
}

// A key's designated revokers (class bit 0x80), gathered once for every
// revocation the key carries: looked up per signature, a key flooded with
// revocations by others would cost a walk of its children each. What the
// self-signatures name counts only once they are found valid.
class Revokers {
public:
    explicit Revokers(QELKeyObject *key) : key_(key) {}
    bool has(QELKeyObject *candidate)
    {
        if (!gathered_)
            gather();
        return std::find(keys_.begin(), keys_.end(), candidate) != keys_.end();
    }
    // Whether the key's revocation by `recorded` may be one by a revoker:
    // the key recorded for a signature is the first held with its key ID,
    // which a stranger may share; its check finds the revoker itself.
    bool mayBe(QELKeyObject *recorded)
    {
        if (!gathered_)
            gather();
        const u8 *id = qelKeyObjKeyInfo(recorded)->keyID;
        return std::any_of(ids_.begin(), ids_.end(),
                           [id](const std::array<u8, 8> &r) { return std::memcmp(r.data(), id, 8) == 0; });
    }

private:
    void gather()
    {
        gathered_ = true;
        checkSelfSigs(key_, key_);
        // Those read before a self-signature whose packet cannot be had.
        std::vector<QELRevocationKeyEntry> entries;
        static_cast<void>(qelKeyObjRevocationKeys(key_, octet(SubpacketType::RevocationKey), entries));
        for (const QELRevocationKeyEntry &e : entries) {
            if (!(e.cls & 0x80))
                continue;
            std::array<u8, 8> bytes{};
            std::memcpy(bytes.data(), qelKeyIDAtBytes(&e.id), 8);
            ids_.push_back(bytes);
            if (e.revoker != nullptr && qelKeyObjIsLive(e.revoker) && e.revoker != key_)
                keys_.push_back(e.revoker);
        }
    }

    QELKeyObject *key_;
    bool gathered_ = false;
    std::vector<QELKeyObject *> keys_;
    std::vector<std::array<u8, 8>> ids_;
};

// Whether `sig` revokes `part`: a key revocation by the key or one of its
// designated revokers, a subkey revocation by the subkey's key; checked here
// when nobody has, and valid. A revocation is no binding: its own creation
// and expiration times never make a compromised key good again, so it
// counts whenever it is dated. Revocations by anyone else are not looked at
// (nor checked): they could not count. One recorded under a key that only
// shares a revoker's key ID is checked, which finds the revoker by its
// fingerprint or tries every key of the ID.
bool revokes(QELKeyObject *sig, QELKeyObject *part, QELKeyObject *key, Revokers &revokers, QELStatus &failure)
{
    const bool onKey = part == key;
    if (!qelKeyObjIsLiveSignature(sig) ||
        qelSigType(sig) != (onKey ? octet(SigType::KeyRevocation) : octet(SigType::SubkeyRevocation)))
        return false;
    QELKeyObject *signer = qelSigSigner(sig);
    if (signer == nullptr || !(signer == key || (onKey && (revokers.has(signer) || revokers.mayBe(signer)))))
        return false;
    // One recorded under a key that only shares a revoker's ID (a copy's
    // signer is looked up by ID) is checked again, which finds the revoker.
    const bool stranger = signer != key && !(onKey && revokers.has(signer));
    if (!qelSigIsChecked(sig) || stranger) {
        const QELStatus s = qelKeySigCheckOne(qelKeyObjKeyDB(sig), sig, nullptr, stranger, false, nullptr, nullptr, nullptr);
        if (s != QELError_NoErr && failure == QELError_NoErr)
            failure = s;
    }
    signer = qelSigSigner(sig); // the key the check found it made by
    return qelSigIsChecked(sig) && qelSigIsValid(sig) && (signer == key || (onKey && revokers.has(signer)));
}

// The revocation in force on the part (the first met), or null; with
// `byRevoker` only one made by a designated revoker of the key.
QELKeyObject *revocationOf(QELKeyObject *part, QELKeySet *set, bool byRevoker, QELStatus &failure)
{
    QELKeyObject *key = qelKeyObjIsKeyOrSubKey(part) ? qelKeyObjTopKey(part) : nullptr;
    if (key == nullptr)
        return nullptr;
    Revokers revokers(key);
    for (QELKeyObject *c = part->firstChild; c != nullptr; c = c->next) {
        if ((set != nullptr && !qelKeySetHas(c, set)) || (byRevoker && qelSigSigner(c) == key))
            continue;
        if (revokes(c, part, key, revokers, failure))
            return c;
    }
    return nullptr;
}

bool revokedBySignature(QELKeyObject *part)
{
    QELStatus ignored = QELError_NoErr; // the signature's state tells
    return revocationOf(part, nullptr, false, ignored) != nullptr;
}

// A subkey whose valid bindings have all passed their own signature expiry
// is bound by nothing in force: it reads as expired from then on, as though
// its binding had set that key expiry.
bool bindingsLapsed(QELKeyObject *subKey, u32 now)
{
    if (!qelKeyObjIsSubKey(subKey))
        return false;
    static_cast<void>(checkBindings(subKey, true));
    QELKeyObject *key = qelKeyObjTopKey(subKey);
    bool anyValid = false;
    for (QELKeyObject *c = subKey->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLiveSignature(c) || qelSigType(c) != octet(SigType::SubkeyBinding) ||
            qelSigSigner(c) != key || !qelSigIsValid(c))
            continue;
        anyValid = true;
        const QELSigInfo *si = qelKeyObjSigInfo(c);
        if (qelTrustWindowIsCurrent(si->creation, si->expiration, now))
            return false;
    }
    return anyValid;
}

} // namespace

bool qelKeyPartIsRevoked(QELKeyObject *part, QELKeySet *set, QELStatus *outFailure)
{
    const VerdictHold hold(g_verdictLock);
    QELStatus failure = QELError_NoErr;
    const bool revoked = revocationOf(part, set, false, failure) != nullptr;
    if (outFailure != nullptr)
        *outFailure = failure;
    return revoked;
}

QELKeyObject *qelKeyPartRevokingRevoker(QELKeyObject *part)
{
    const VerdictHold hold(g_verdictLock);
    QELStatus ignored = QELError_NoErr; // the signature's state tells
    QELKeyObject *sig = revocationOf(part, nullptr, true, ignored);
    return sig != nullptr ? qelSigSigner(sig) : nullptr;
}

std::uint32_t qelKeyPartExpiration(QELKeyObject *part)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyObjIsKeyOrSubKey(part))
        return 0;
    QELKeyObject *key = qelKeyObjTopKey(part);
    if (key == nullptr)
        return 0;
    // The expiry a key states counts once its self-signatures are found
    // valid, and is chosen again from those held: a key step may have
    // added, replaced or taken out the one that stated it.
    checkSelfSigs(part, key);
    qelKeySigUpdateValidity(part);
    return qelKeyObjExpiration(part);
}

bool qelKeyPartIsExpired(QELKeyObject *part, std::uint32_t now)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyObjIsKeyOrSubKey(part) || qelKeyObjTopKey(part) == nullptr)
        return false;
    const std::uint32_t expires = qelKeyPartExpiration(part);
    return (expires != 0 && expires <= now) || bindingsLapsed(part, now);
}

namespace {

// The revoked marks of the key and its live subkeys written from
// qelKeyPartIsRevoked; true when one moved.
bool settleKey(QELKeyObject *key, QELStatus &failure)
{
    bool changed = false;
    auto settle = [&](QELKeyObject *part) {
        if (failure != QELError_NoErr)
            return;
        QELKeyInfo *info = qelKeyObjKeyInfo(part);
        const bool revoked = revocationOf(part, nullptr, false, failure) != nullptr;
        // A revocation that could not be checked tells nothing: the mark
        // stays as it was.
        if (failure != QELError_NoErr)
            return;
        const u8 trust = qelTrustWithRevoked(info->trust, revoked, part == key);
        if (trust == info->trust)
            return;
        // A step under way (a decode run's verdict after its keys) puts the
        // mark back if it fails.
        if (!qelKeyDBUndoKeep(part)) {
            if (failure == QELError_NoErr)
                failure = QELError_OutOfMemory;
            qelCheckWatchNote(failure);
            return;
        }
        changed = true;
        info->trust = part == key ? qelTrustLevelAcrossRetirement(info, trust) : trust;
    };
    settle(key);
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next)
        if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_SubKey)
            settle(c);
    return changed;
}

bool isSettledKey(QELKeyObject *k)
{
    return qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key && !qelKeyObjIsX509NameEntry(k) &&
           !qelKeyObjIsPlaceholder(k);
}

} // namespace

QELStatus qelKeyDBSettleRevocations(QELKeyDB *db, bool *outChanged)
{
    const VerdictHold hold(g_verdictLock);
    bool changed = false;
    QELStatus failure = QELError_NoErr;
    for (QELKeyObject *k = db->firstKey; k != nullptr && failure == QELError_NoErr; k = k->next)
        if (isSettledKey(k))
            changed = settleKey(k, failure) || changed;
    if (outChanged != nullptr)
        *outChanged = changed;
    return failure;
}

QELStatus qelKeySettleRevocations(QELKeyObject *key, bool *outChanged)
{
    const VerdictHold hold(g_verdictLock);
    QELStatus failure = QELError_NoErr;
    const bool changed = isSettledKey(key) && settleKey(key, failure);
    if (outChanged != nullptr)
        *outChanged = changed;
    return failure;
}

void qelKeyDBMarkTrustStale(QELKeyDB *db)
{
    qelKeyDBMarkTrustStale(db, nullptr);
}

void qelKeyDBMarkTrustStale(QELKeyDB *db, QELKeyObject *changed)
{
    if (db == nullptr || qelKeyDBIsRemote(db))
        return;
    const VerdictHold hold(g_verdictLock);
    qelTrustRecordNote(db, changed);
    db->trustStale.store(1, std::memory_order_release);
}

void qelKeyDBNoteCheckMoved(QELKeyObject *sig)
{
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    if (db == nullptr || qelKeyDBIsRemote(db))
        return;
    const VerdictHold hold(g_verdictLock);
    const QELTrustRecord *r = qelTrustRecordFind(db);
    if (r == nullptr || !r->based)
        return;
    qelTrustRecordNote(db, qelKeyObjTopKey(sig));
    // Trust found beside a second database stands as it was found (as it
    // would where nothing rests on a base); the base notes the key for what
    // this database alone answers.
    if (!r->beside)
        db->trustStale.store(1, std::memory_order_release);
}

QELStatus qelKeyDBKeepTrustChanges(QELKeyDB *db, QELTrustRecordKept &kept)
{
    const VerdictHold hold(g_verdictLock);
    return qelTrustRecordKeep(db, kept);
}

void qelKeyDBPutBackTrustChanges(QELKeyDB *db, QELTrustRecordKept &kept)
{
    const VerdictHold hold(g_verdictLock);
    qelTrustRecordPutBack(db, kept);
}

QELStatus qelKeyDBTrustUpToDate(QELKeyDB *db)
{
    // Nothing named since, and nothing it read moved by the clock: a read
    // costs no more than this.
    if (db == nullptr || qelKeyDBIsRemote(db) || qelTrustStandsAt(db, qelTrustNow()))
        return QELError_NoErr;
    const VerdictHold hold(g_verdictLock);
    // The propagation's own questions (a property it reads) find it under
    // way in this thread and take what it has written so far.
    static thread_local bool underWay = false;
    const QELTime now = qelTrustNow();
    if (underWay || qelTrustStandsAt(db, now))
        return QELError_NoErr; // another reader brought it up to date
    underWay = true;
    // From the keys the steps since changed and those whose standing the
    // clock moved, where the last propagation over every key left something
    // to start from; else over every key. One that fails (memory ran out as
    // it searched, or as a check it made verified) leaves the trust stale
    // over every key: what it left half done is propagated again before
    // anything reads it.
    const QELCheckWatch watch;
    QELStatus s = qelTrustPropagateChanges(db, now);
    if (s == QELError_NoErr)
        s = watch.failure();
    if (s != QELError_NoErr)
        qelKeyDBMarkTrustStale(db);
    underWay = false;
    // Several callers read the validity, marks and flags that follow: the
    // watch tells those that answer from them that they are not up to date.
    qelCheckWatchNote(s);
    return s;
}

QELStandingRead::~QELStandingRead()
{
    if (held_)
        g_verdictLock.unlock();
}

QELStatus QELStandingRead::take(QELKeyDB *db)
{
    if (db == nullptr || qelKeyDBIsRemote(db))
        return QELError_NoErr;
    if (!held_) {
        g_verdictLock.lock();
        held_ = true;
    }
    return qelKeyDBTrustUpToDate(db);
}

namespace {

// Whether a key may serve through itself or its subkeys: neither revoked
// nor expired, and bound by a valid self-signature. Each of these walks the
// key's children, so it is asked once for all the subkeys of a key, not
// once for each (a key flooded with subkeys would cost their square).
bool keyMayServe(QELKeyObject *key, u32 now)
{
    return !qelKeyObjIsRevoked(key) && !revokedBySignature(key) && qelKeyHasValidSelfSig(key) &&
           !qelKeyPartIsExpired(key, now);
}

// The same of a part whose key may serve: the part itself neither revoked
// nor expired, and its key flags, when its self-signatures carry them,
// allowing the role. A key without key flags keeps the algorithm rule alone.
bool partOfServingKeyMayServe(QELKeyObject *part, QELKeyObject *key, int role, u32 now)
{
    if (part != key && (qelKeyObjIsRevoked(part) || revokedBySignature(part) || qelKeyPartIsExpired(part, now)))
        return false;
    return keyFlagsAllow(part, key, role);
}

// Whether the part may be encrypted to or sign.
bool partMayServe(QELKeyObject *part, int role)
{
    QELKeyObject *key = qelKeyObjTopKey(part);
    const u32 now = keyUseNow();
    return key != nullptr && keyMayServe(key, now) && partOfServingKeyMayServe(part, key, role, now);
}

} // namespace

QELKeyObject *qelKeyObjChoosePart(QELKeyObject *object, int role, bool secret, QELStatus *outStatus)
{
    const VerdictHold hold(g_verdictLock);
    *outStatus = QELError_NoErr;
    // A key kept as read (an algorithm or version this code does not know)
    // is listed but serves nothing.
    if (qelKeyObjIsOpaque(object) || qelKeyObjIsOpaque(qelKeyObjTopKey(object))) {
        *outStatus = QELError_UnsupportedAlgorithm;
        return nullptr;
    }
    if (role == QELKeyRole_Own)
        return object;
    if (role != QELKeyRole_Sign && role != QELKeyRole_Encrypt) {
        *outStatus = QELError_AlgorithmCannotDoThis;
        return nullptr;
    }
    bool isKey = qelKeyObjType(object) == QELObjectType_Key;
    QELKeyObject *part = object;
    // Only a subkey that can serve the role counts: a newer signing subkey
    // must not hide the encryption subkey. Only encryption asks for one (a
    // key's thousands of CRLs are not walked for each one it verifies).
    QELKeyObject *sub =
        isKey && role == QELKeyRole_Encrypt ? qelKeyObjNewestUsableSubKeyFor(object, nullptr, role) : nullptr;
    // One rule for both sides: what is encrypted to a key is decrypted with
    // that key by the same part, its encryption subkey where it has one,
    // even when the primary key's algorithm could decrypt too.
    if (role == QELKeyRole_Encrypt && isKey && sub != nullptr)
        part = sub;
    else if (role == QELKeyRole_Sign && !isKey && !(algorithmUsage(object) & roleBit(role)))
        part = qelKeyObjTopKey(object);
    if (part == nullptr || !(algorithmUsage(part) & roleBit(role))) {
        *outStatus = QELError_AlgorithmCannotDoThis;
        return nullptr;
    }
    // Encrypting to a key asks what the key says of itself; decrypting and
    // verifying old messages, and certifying, do not.
    if (!secret && role == QELKeyRole_Encrypt && !partMayServe(part, role)) {
        *outStatus = QELError_AlgorithmCannotDoThis;
        return nullptr;
    }
    // Without its back-signature anyone could bind someone else's signing
    // key as a subkey and claim its signatures.
    if (role == QELKeyRole_Sign && qelKeyObjType(part) == QELObjectType_SubKey && !qelKeyObjSubKeyMaySign(part)) {
        *outStatus = QELError_KeyUnusableForSignature;
        return nullptr;
    }
    return part;
}

bool qelKeyObjMayServe(QELKeyObject *part, int role)
{
    const VerdictHold hold(g_verdictLock);
    return qelKeyObjIsKeyOrSubKey(part) && !qelKeyObjIsOpaque(qelKeyObjTopKey(part)) && partMayServe(part, role);
}

QELKeyObject *qelKeyObjServingPart(QELKeyObject *object, int role, QELStatus *outStatus)
{
    const VerdictHold hold(g_verdictLock);
    *outStatus = QELError_BadParams;
    if (!qelKeyObjIsKeyOrSubKey(object) || (role != QELKeyRole_Sign && role != QELKeyRole_Encrypt))
        return nullptr;
    QELKeyObject *part = qelKeyObjChoosePart(object, role, false, outStatus);
    if (part != nullptr && (role == QELKeyRole_Encrypt || partMayServe(part, role)))
        return part;
    if (*outStatus != QELError_NoErr && *outStatus != QELError_AlgorithmCannotDoThis)
        return nullptr;
    // Say why when the key itself (or the part that would serve) is revoked
    // or expired; what its algorithm or key flags refuse stays -11338.
    const QELStatus retired = qelKeyObjRetiredStatus(part != nullptr ? part : object);
    *outStatus = retired != QELError_NoErr ? retired : QELError_AlgorithmCannotDoThis;
    return nullptr;
}

QELStatus qelKeyObjRetiredStatus(QELKeyObject *part)
{
    const VerdictHold hold(g_verdictLock);
    QELKeyObject *key = qelKeyObjIsKeyOrSubKey(part) ? qelKeyObjTopKey(part) : nullptr;
    if (key == nullptr)
        return QELError_BadParams;
    const u32 now = keyUseNow();
    if (qelKeyObjIsRevoked(key) || revokedBySignature(key) || qelKeyObjIsRevoked(part) || revokedBySignature(part))
        return QELError_KeyRevoked;
    if (qelKeyPartIsExpired(key, now) || (part != key && qelKeyPartIsExpired(part, now)))
        return QELError_KeyExpired;
    return QELError_NoErr;
}

bool qelKeyObjCanServe(QELKeyObject *object, int role)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyObjIsKeyOrSubKey(object) || (role != QELKeyRole_Sign && role != QELKeyRole_Encrypt))
        return false;
    QELStatus status = QELError_NoErr;
    QELKeyObject *part = qelKeyObjChoosePart(object, role, role == QELKeyRole_Sign, &status);
    return part != nullptr && (role == QELKeyRole_Encrypt || partMayServe(part, role));
}

// ---- subkeys by role ------------------------------------------------------------------------------

QELKeyObject *qelKeyObjNewestUsableSubKeyFor(QELKeyObject *key, QELKeySet *set, int role)
{
    const VerdictHold hold(g_verdictLock);
    if (!qelKeyObjIsKey(key) || (role != QELKeyRole_Sign && role != QELKeyRole_Encrypt))
        return nullptr;
    // No subkey serves for a key that cannot.
    const u32 now = keyUseNow();
    if (!keyMayServe(key, now))
        return nullptr;
    QELKeyObject *best = nullptr;
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_SubKey ||
            (set != nullptr && !qelKeySetHas(c, set)) || !(algorithmUsage(c) & roleBit(role)) ||
            !qelKeyObjIsUsableSubKey(c, true, false) ||
            (role == QELKeyRole_Sign && !qelKeyObjSubKeyMaySign(c)))
            continue;
        // Its revocation and expiry count once its signatures are checked
        // (here, when they have not been), and its key flags.
        if (!partOfServingKeyMayServe(c, key, role, now))
            continue;
        if (best == nullptr || qelKeyObjCreation(c) >= qelKeyObjCreation(best))
            best = c;
    }
    return best;
}

