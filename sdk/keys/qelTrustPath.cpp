// Trust: the search of the certification paths that end at a user ID, and
// the validities it writes back.
#include "qelTrustPropInternal.h"
#include "qelTrustPropPartsInternal.h"

#include "qelCheckWatchInternal.h"
#include "qelContextInternal.h"
#include "qelHelpers.h"
#include "qelKeyBuildInternal.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIDIndexInternal.h"
#include "qelKeyMaterialIndexInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelLock.h"
#include "qelPacketTypesInternal.h"
#include "qelRegexInternal.h"
#include "qelKeySelfSigInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelSettingsInternal.h"
#include "qelTestHooks.h"
#include "qelTrustProp.h"
#include "qelTrustStaleInternal.h"
#include "qelX509ServicesInternal.h"

#include <atomic>

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <mutex>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <unordered_set>
#include <unordered_map>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::isKeySignatureClass;
using namespace qel::trustprop;

// ---- path search ---------------------------------------------------------------

namespace qel::trustprop {

// Path records come from the database's trust pool and go back to its two
// free lists: [0] paths, [1] elements.
QELTrustPath *&freePaths(QELKeyDB *db) { return reinterpret_cast<QELTrustPath *&>(db->trustFree[0]); }
QELTrustPathElement *&freeElements(QELKeyDB *db)
{
    return reinterpret_cast<QELTrustPathElement *&>(db->trustFree[1]);
}

std::atomic<std::uint64_t> g_searchBudget{QELTrustSearchBudget};

// Takes work from the user ID's budget; false (and the search ends as after
// an allocation failure, keeping what it found) when it is spent.
bool spend(QELTrustSearch &search, std::uint64_t units)
{
    if (search.budget < units) {
        search.budget = 0;
        search.exhausted = true;
        return false;
    }
    search.budget -= units;
    return true;
}

template <class T>
T *takeRecord(QELKeyDB *db, T *&freeList, QELTrustSearch &search)
{
    T *record = freeList;
    if (record != nullptr) {
        freeList = record->next;
    } else {
        record = static_cast<T *>(qelMemPoolAlloc(&db->trustPool, sizeof(T), alignof(T)));
        if (record == nullptr) {
            // What the search found so far is not all it would find: the
            // propagation fails rather than write a confidence too low.
            qelCheckWatchNote(QELError_OutOfMemory);
            return nullptr;
        }
        ++search.recordsAllocated;
    }
    *record = T{};
    return record;
}

void returnElement(QELKeyDB *db, QELTrustPathElement *e)
{
    e->next = freeElements(db);
    freeElements(db) = e;
}

void returnPath(QELKeyDB *db, QELTrustPath *path)
{
    for (QELTrustPathElement *e = path->first; e != nullptr;) {
        QELTrustPathElement *next = e->next;
        returnElement(db, e);
        e = next;
    }
    path->first = nullptr;
    path->next = freePaths(db);
    freePaths(db) = path;
}

void returnPaths(QELKeyDB *db, QELTrustPath *list)
{
    while (list != nullptr) {
        QELTrustPath *next = list->next;
        returnPath(db, list);
        list = next;
    }
}

// Keeps the strongest QELTrustMaxPaths of the list gathered so far. A path
// outside them can never come back among the strongest of the whole search
// (later paths only push it further down, and ties go to the earlier), so
// this bounds the records one user ID holds without changing the result.
QELTrustPath *pruneToStrongest(QELTrustSearch &search)
{
    QELTrustPath *kept = qelTrustTakeStrongest(&search.head.next, QELTrustMaxPaths);
    returnPaths(search.db, search.head.next);
    search.head.next = kept;
    search.held = 0;
    QELTrustPath *tail = &search.head;
    for (; tail->next != nullptr; tail = tail->next)
        ++search.held;
    return tail;
}

// A complete path: a copy of the current chain after the tail.
QELTrustPath *addPath(QELTrustSearch &search, QELTrustPath *tail)
{
    QELKeyDB *db = search.db;
    QELTrustPath *path = takeRecord(db, freePaths(db), search);
    if (path == nullptr)
        return nullptr;
    path->product = 1.0;
    QELTrustPathElement **slot = &path->first;
    for (const QELTrustPathElement *e = search.chain; e != nullptr; e = e->next) {
        QELTrustPathElement *copy = takeRecord(db, freeElements(db), search);
        if (copy == nullptr) {
            returnPath(db, path);
            return nullptr;
        }
        copy->signer = e->signer;
        copy->certified = e->certified;
        copy->probability = e->probability;
        path->product *= e->probability;
        *slot = copy;
        slot = &copy->next;
    }
    path->next = tail->next;
    tail->next = path;
    ++search.found;
    if (++search.held >= QELTrustPruneAt)
        return pruneToStrongest(search);
    return path;
}

// What the signatures on a user ID say of one another (as QELSiblingSigs
// tells): for the few most user IDs carry, read by a walk of them at each
// question; for more, gathered once into maps. A search meets thousands of
// user IDs of a dozen signatures each, and the maps cost them more than the
// walks. May throw std::bad_alloc.
class Siblings {
public:
    Siblings(QELKeyObject *parent, std::uint64_t children) : parent_(parent)
    {
        if (children > kWalked)
            gathered_.emplace(parent);
    }

    bool isRevoked(QELKeyObject *sig, bool byCRL = true) const
    {
        if (gathered_)
            return gathered_->isRevoked(sig, byCRL);
        if (!qelSigIsRevocable(sig))
            return false;
        if (byCRL && qelSigIsRevokedByCRL(sig))
            return true;
        const QELSigInfo *si = qelKeyObjSigInfo(sig);
        for (QELKeyObject *c = parent_->firstChild; c != nullptr; c = c->next) {
            if (c == sig || !qelKeyObjIsLiveSignature(c) || !qelSigIsValid(c))
                continue;
            const QELSigInfo *ci = qelKeyObjSigInfo(c);
            if (ci->signer == si->signer && ci->type == octet(SigType::CertificationRevocation) &&
                ci->creation >= si->creation)
                return true;
        }
        return false;
    }

    // The newest valid signature its signer has under the parent, the
    // earlier in the list of equal creation times.
    bool isNewestBySigner(QELKeyObject *sig) const
    {
        if (gathered_)
            return gathered_->isNewestBySigner(sig);
        if (!qelSigIsValid(sig))
            return false;
        const QELSigInfo *si = qelKeyObjSigInfo(sig);
        bool before = true;
        for (QELKeyObject *c = parent_->firstChild; c != nullptr; c = c->next) {
            if (c == sig) {
                before = false;
                continue;
            }
            if (!qelKeyObjIsLiveSignature(c) || !qelSigIsValid(c))
                continue;
            const QELSigInfo *ci = qelKeyObjSigInfo(c);
            if (ci->signer == si->signer && (ci->creation > si->creation || (before && ci->creation == si->creation)))
                return false;
        }
        return true;
    }

private:
    static constexpr std::uint64_t kWalked = 16;
    QELKeyObject *parent_;
    std::optional<QELSiblingSigs> gathered_;
};

bool isIntroducer(QELKeyObject *g, bool byItsTrustSigs)
{
    const QELKeyInfo *gi = qelKeyObjKeyInfo(g);
    if ((gi->trust & kTrustAxiomatic) || (byItsTrustSigs && gi->trustSigTrust != 0))
        return true;
    for (QELKeyObject *v = g->firstChild; v != nullptr; v = v->next)
        if (isLiveOfType(v, QELObjectType_UserID)) {
            const u8 ownerTrust = qelKeyObjUserIDInfo(v)->ownerTrust;
            if (ownerTrust != 0 && ownerTrust != QELTrustByte_Undefined)
                return true;
        }
    return false;
}

// The user ID of g with the same packet, or null; `walked` counts the
// children looked at.
QELKeyObject *sameNameUserID(QELKeyObject *g, QELKeyObject *userID, std::uint64_t &walked)
{
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(userID, &length);
    if (packet == nullptr)
        return nullptr;
    for (QELKeyObject *v = g->firstChild; v != nullptr; v = v->next) {
        ++walked;
        if (isLiveOfType(v, QELObjectType_UserID) && qelKeyObjSamePacket(v, packet, length))
            return v;
    }
    return nullptr;
}

} // namespace

namespace qel::trustprop {

using Web = QELTrustWeb;

bool isBeside(const Web &web, QELKeyObject *g)
{
    return web.beside != nullptr && web.beside->second != nullptr && qelKeyObjKeyDB(g) == web.beside->second;
}

// The trust-signature trust of a key the search meets: for a key of the
// second database, what this propagation's trust signatures gave it over
// what both databases hold (its copy here, or the record of a key held
// there only), not what its own propagation gave it: a trust signature it
// counted may count no longer in a database of both.
u8 trustSigTrustOf(const Web &web, QELKeyObject *g)
{
    if (!isBeside(web, g))
        return qelKeyObjKeyInfo(g)->trustSigTrust;
    if (QELKeyObject *copy = copyIn(web.beside->home, g))
        return qelKeyObjKeyInfo(copy)->trustSigTrust;
    const auto at = web.beside->trust.find(g);
    return at != web.beside->trust.end() ? at->second.trust : 0;
}

// Beside a second database, for a key held here: its copy there, or null.
QELKeyObject *copyThere(const Web &web, QELKeyObject *g)
{
    if (web.beside == nullptr || web.beside->second == nullptr || qelKeyObjKeyDB(g) != web.beside->home)
        return nullptr;
    return copyIn(web.beside->second, g);
}

// A database of both holds what binds a key's copy beside (its only
// certificate, say) on the key itself: bound there, it is bound here too.
bool keyVouchesWith(QELKeyObject *key, QELKeyObject *copy)
{
    return keyMayVouch(key) || (copy != nullptr && keyMayVouch(copy));
}

// The same for a user ID of a key, bound on the key's copy beside.
bool userIDVouchesWith(QELKeyObject *userID, QELKeyObject *copy)
{
    if (userIDMayVouch(userID))
        return true;
    std::size_t length = 0;
    const std::uint8_t *packet = copy != nullptr ? qelKeyObjRawPacket(userID, &length) : nullptr;
    QELKeyObject *twin = packet != nullptr ? qelKeyObjFindChildPacket(copy, packet, length) : nullptr;
    return isLiveOfType(twin, QELObjectType_UserID) && userIDMayVouch(twin);
}

// isIntroducer, asked once per key. May throw std::bad_alloc.
bool isIntroducer(Web &web, QELKeyObject *g)
{
    const auto [at, made] = web.introducers.try_emplace(g, false);
    if (made)
        at->second = (isIntroducer(g, !isBeside(web, g)) || trustSigTrustOf(web, g) != 0) &&
                     keyVouchesWith(g, copyThere(web, g));
    return at->second;
}

// Whether the restriction a trust signature put on the introducer g allows
// the certification: for a key of the second database held here too, the
// restriction its copy here took.
bool restrictionAllows(const Web &web, QELKeyObject *sig, QELKeyObject *g)
{
    if (isBeside(web, g)) {
        if (QELKeyObject *copy = copyIn(web.beside->home, g))
            return qelTrustRegexAllows(sig, copy);
        if (const auto at = web.beside->trust.find(g); at != web.beside->trust.end())
            return restrictionMatches(sig, at->second.regex) && qelTrustRegexAllows(sig, g);
    }
    return qelTrustRegexAllows(sig, g);
}

// Revoked as the search reads a signature under the siblings' parent:
// beside a second database, a certificate of either as the CRLs of both say
// of it (its own database's mark gives way to a newer CRL of the other),
// else as its siblings and its own mark say. May throw std::bad_alloc.
template <class Sibs>
bool revokedAsSearched(const Web &web, QELKeyObject *sig, const Sibs &siblings)
{
    const bool byBoth = web.beside != nullptr && qelKeyObjSigIsX509(sig);
    return siblings.isRevoked(sig, !byBoth) || (byBoth && revokedByCRLBeside(*web.beside, sig));
}

// The signer already certified a user ID listed before this one (validly,
// unrevoked as the search reads it, currently, under a restriction that
// allows g): each link from an introducer to a key counts once, and a
// revoked certification is no link. May throw std::bad_alloc.
bool signerCountedEarlier(Web &web, QELKeyObject *sig, QELKeyObject *userID, QELKeyObject *g, QELTime now)
{
    auto *key = static_cast<QELKeyObject *>(qelKeyObjParent(userID));
    // The key's first user ID has none before it (most keys have one).
    if (firstLiveChild(key, QELObjectType_UserID) == userID)
        return false;
    const auto [at, made] = web.earlier.try_emplace(key);
    Web::Earlier &e = at->second;
    if (made) {
        std::uint32_t position = 0;
        for (QELKeyObject *v = key->firstChild; v != nullptr; v = v->next, ++position) {
            if (!isLiveOfType(v, QELObjectType_UserID))
                continue;
            e.position.emplace(v, position);
            const QELSiblingSigs siblings(v);
            // (A certification only: the signer's revocation, or any other
            // word of it there, links it to nothing.)
            for (QELKeyObject *c = v->firstChild; c != nullptr; c = c->next)
                if (isLiveOfType(c, QELObjectType_Signature) && qelSigIsValid(c) &&
                    isCertificationType(qelKeyObjSigInfo(c)->type) && !revokedAsSearched(web, c, siblings))
                    e.bySigner[qelSigSigner(c)].emplace_back(position, c);
        }
    }
    const auto here = e.position.find(userID);
    const auto certs = e.bySigner.find(qelSigSigner(sig));
    if (here == e.position.end() || certs == e.bySigner.end())
        return false;
    for (const auto &[position, c] : certs->second) {
        if (position >= here->second)
            break;
        const QELSigInfo *ci = qelKeyObjSigInfo(c);
        if (qelTrustWindowIsCurrent(ci->creation, ci->expiration, now) && restrictionAllows(web, c, g))
            return true;
    }
    return false;
}

// The signer of sig has a live signature on the excluded user ID. May throw
// std::bad_alloc.
bool signerExcluded(Web &web, QELKeyObject *sig, QELKeyObject *excluded)
{
    if (excluded == nullptr)
        return false;
    auto at = web.signers.find(excluded);
    if (at == web.signers.end())
        at = web.signers.emplace(excluded, QELSiblingSigs(excluded)).first;
    return at->second.hasSigner(qelKeyObjSigInfo(sig)->signer);
}

// The key's record, made on first sight. May throw std::bad_alloc.
std::uint32_t keyOf(Web &web, QELKeyObject *g, QELTime now)
{
    if (const auto at = web.keyIndex.find(g); at != web.keyIndex.end())
        return at->second;
    const QELKeyInfo *gi = qelKeyObjKeyInfo(g);
    // Revoked as the revocations held say (settled before every
    // propagation), expired as its self-signatures held say now.
    bool retired = (gi->trust & kTrustRevoked) != 0 || qelKeyPartIsExpired(g, now);
    // A key of the second database, as a database of both reads it.
    if (!retired && isBeside(web, g)) {
        QELStatus failure = QELError_NoErr;
        retired = revokedWithHome(g, web.beside->home, failure);
        if (failure != QELError_NoErr)
            throw std::bad_alloc();
        if (retired)
            web.beside->missed = true;
    }
    const double probability = ownerProbability(
        [g](auto &&take) {
            forLiveChildren(g, QELObjectType_UserID, [&](QELKeyObject *u) { take(qelKeyObjUserIDInfo(u)->ownerTrust); });
        },
        trustSigTrustOf(web, g));
    const auto index = std::uint32_t(web.keys.size());
    web.keys.push_back({g, probability, (gi->trust & kTrustAxiomatic) != 0, retired, false, false, 0, 0});
    // Indexed only once its record is held: an index of a record that
    // memory failed to make would send the next search past the end.
    try {
        web.keyIndex.emplace(g, index);
    } catch (const std::bad_alloc &) {
        web.keys.pop_back();
        throw;
    }
    return index;
}

// For a certificate that no key of its own database verified: the key of
// its issuer's name held in `other` that verifies it (it counts only as
// that key), or null. May throw std::bad_alloc.
QELKeyObject *verifierAmong(QELKeyDB *other, QELKeyObject *sig);

QELKeyObject *verifierIn(QELKeyDB *other, QELKeyObject *sig)
{
    if (isLiveKey(qelSigSigner(sig)))
        return nullptr; // verified by a key of its own database
    return verifierAmong(other, sig);
}

// The key of the certificate's issuer's name held in `other` that verifies
// it, or null. May throw std::bad_alloc.
QELKeyObject *verifierAmong(QELKeyDB *other, QELKeyObject *sig)
{
    std::vector<QELKeyObject *> issuers;
    QELStatus s = qelKeyDBCertificateIssuers(sig, other, issuers);
    if (s == QELError_OutOfMemory)
        throw std::bad_alloc();
    for (QELKeyObject *k : issuers) {
        if (qelKeyObjKeyDB(k) != other || !isLiveKey(k))
            continue;
        bool good = false;
        s = qelX509Services().checkKeySignature(sig, k, &good);
        if (s == QELError_OutOfMemory)
            throw std::bad_alloc();
        if (s == QELError_NoErr && good)
            return k;
    }
    return nullptr;
}

// For a certificate of the second database: whether the key it is
// recorded under there verifies it. A check beside this database may have
// found it valid by a key held here (of its issuer's name) that the second
// database could not record, and the certificate counts only as the key
// that verified it. May throw std::bad_alloc.
bool signerVerifies(QELKeyObject *sig)
{
    QELKeyObject *signer = qelSigSigner(sig);
    if (!qelKeyObjSigIsX509(sig) || !isLiveKey(signer))
        return true;
    bool good = false;
    const QELStatus s = qelX509Services().checkKeySignature(sig, signer, &good);
    if (s == QELError_OutOfMemory)
        throw std::bad_alloc();
    return s == QELError_NoErr && good;
}

// The database beside the signature's own in the search: the second one
// for a signature held here, this one for a signature held there.
QELKeyDB *otherDatabase(const QELTrustSearch &search, QELKeyObject *sig)
{
    return search.second != nullptr && qelKeyObjKeyDB(sig) == search.second ? search.db : search.second;
}

// Whether the CRLs of both databases revoke a certificate of `of` (the
// other being `beside`), as they mark it in one database of both: its
// certificates so revoked gathered into `found` at the first question.
// A CRL check that cannot be made counts every certificate of `of`: none
// reads as unrevoked that both may revoke. May throw std::bad_alloc.
bool revokedByBoth(QELKeyDB *of, QELKeyDB *beside, QELKeyObject *sig,
                   std::optional<std::unordered_set<const QELKeyObject *>> &found, bool &unread)
{
    if (beside == nullptr || qelKeyObjKeyDB(sig) != of || !qelKeyObjSigIsX509(sig))
        return false;
    if (!found) {
        std::unordered_set<const QELKeyObject *> marked;
        const QELStatus s = qelKeyDBCertificatesRevokedBeside(of, beside, marked);
        if (s == QELError_OutOfMemory)
            throw std::bad_alloc();
        unread = s != QELError_NoErr;
        found = std::move(marked);
    }
    return unread || found->count(sig) != 0;
}

} // namespace

bool qel::trustprop::revokedByCRLBeside(const QELTrustBeside &beside, QELKeyObject *sig)
{
    if (!qelKeyObjSigIsX509(sig) || beside.second == nullptr)
        return qelSigIsRevokedByCRL(sig);
    if (qelKeyObjKeyDB(sig) == beside.second)
        return revokedByBoth(beside.second, beside.home, sig, beside.revokedThere, beside.revokedThereUnread);
    if (qelKeyObjKeyDB(sig) != beside.home)
        return qelSigIsRevokedByCRL(sig);
    return qelSigIsRevokedElsewhere(sig) ||
           revokedByBoth(beside.home, beside.second, sig, beside.revokedHere, beside.revokedHereUnread);
}

namespace qel::trustprop {

// For a signature of the second database: its signer's copy here (the
// same key), or, where the second database holds no key of the signer,
// the key of the signer's ID held here (for a certificate, the key of its
// issuer's name held here that verifies it); otherwise null. May throw
// std::bad_alloc.
QELKeyObject *signerHere(const QELTrustSearch &search, QELKeyObject *sig)
{
    if (search.second == nullptr || qelKeyObjKeyDB(sig) != search.second)
        return nullptr;
    QELKeyObject *signer = qelSigSigner(sig);
    if (isLiveKey(signer) && signerVerifies(sig))
        return copyIn(search.db, signer);
    if (qelKeyObjSigIsX509(sig))
        return verifierAmong(search.db, sig);
    QELKeyID id{};
    QELKeyObject *here = nullptr;
    if (signer == nullptr || qelSigGetSignerID(sig, &id) != QELError_NoErr ||
        qelKeyDBFindKeyByIDLocal(search.db, &id, false, false, &here) != QELError_NoErr || !isLiveKey(here))
        return nullptr;
    return here;
}

// The introducers among the held keys of the signer's key pair other than
// the signer (keys that certificates made of one key pair at several
// creation times). Beside a second database, those the other database
// holds are of the pair as in one database of both (a key held in both
// counts once, as its copy in the signer's database). May throw
// std::bad_alloc.
const std::vector<QELKeyObject *> &pairIntroducersOf(const QELTrustSearch &search, QELKeyObject *signer)
{
    static const std::vector<QELKeyObject *> none;
    Web &web = *search.web;
    std::array<std::uint8_t, 20> digest{};
    if (qelKeyObjMaterialFingerprint(signer, digest.data()) != 20)
        return none;
    QELKeyDB *db = qelKeyObjKeyDB(signer);
    const auto [at, made] = web.pairIntroducers.try_emplace({db, digest});
    if (made) {
        std::vector<QELKeyObject *> keys;
        qelKeyMaterialIndexKeysOf(db, digest.data(), keys);
        if (QELKeyDB *other = otherDatabase(search, signer); other != nullptr && other != db)
            pairKeysOnlyIn(other, db, digest.data(), keys);
        for (QELKeyObject *k : keys)
            if (isLiveKey(k) && isIntroducer(web, k))
                at->second.push_back(k);
    }
    return at->second;
}

// For a certificate nobody checked: whether a key of its issuer's name
// other than the one it is recorded under, held in either database, is an
// introducer. A certificate is recorded under the first key of its
// issuer's name that its database held, which need not be the key that
// made it (a CRL signer of the CA's name, say), and a database that was
// never checked keeps it so. May throw std::bad_alloc.
bool issuedUnderAnIntroducer(QELTrustSearch &search, QELKeyObject *sig)
{
    if (!qelKeyObjSigIsX509(sig))
        return false;
    std::vector<QELKeyObject *> issuers;
    const QELStatus s = qelKeyDBCertificateIssuers(sig, otherDatabase(search, sig), issuers);
    if (s == QELError_OutOfMemory)
        throw std::bad_alloc();
    QELKeyObject *const recorded = qelKeyObjSigInfo(sig)->signer;
    return std::any_of(issuers.begin(), issuers.end(), [&](QELKeyObject *k) {
        return k != recorded && isLiveKey(k) && isIntroducer(*search.web, k);
    });
}

// Beside a second database, for a user ID held here: the same user ID on
// its key's copy there, or null.
QELKeyObject *twinThere(const QELTrustSearch &search, QELKeyObject *userID)
{
    if (search.second == nullptr || qelKeyObjKeyDB(userID) != search.db)
        return nullptr;
    QELKeyObject *copy = copyIn(search.second, static_cast<QELKeyObject *>(qelKeyObjTopKey(userID)));
    std::size_t length = 0;
    const std::uint8_t *packet = copy != nullptr ? qelKeyObjRawPacket(userID, &length) : nullptr;
    QELKeyObject *twin = packet != nullptr ? qelKeyObjFindChildPacket(copy, packet, length) : nullptr;
    return isLiveOfType(twin, QELObjectType_UserID) ? twin : nullptr;
}

// Whether a signature under the user ID's twin in the second database is
// one a database of both adds to the user ID: one the user ID does not
// hold itself (the one held here speaks for both copies, or the same word
// would count twice). A certificate, or an OpenPGP certification: the
// user ID leads on through it to what its key introduced, as the one user
// ID of a database of both does (the validity the second database gives
// the twin stands in for the user ID alone), its signer weighed with the
// standing of its copy here where it has one.
bool addedFromTwin(QELKeyObject *s, QELKeyObject *userID)
{
    // (An OpenPGP certification there that no key there made, recorded
    // under a placeholder of its signer's key ID, or refused by, or never
    // checked with, the look-alike of the ID it stands under, counts as
    // the key held here that made it, with its standing here.)
    QELKeyObject *const recorded = qelKeyObjIsLiveSignature(s) ? qelKeyObjSigInfo(s)->signer : nullptr;
    if (!qelKeyObjIsLiveSignature(s) ||
        (!qelKeyObjSigIsX509(s) && !isLiveKey(recorded) && !(recorded != nullptr && qelKeyObjIsPlaceholder(recorded))))
        return false;
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(s, &length);
    return packet != nullptr &&
           !isLiveOfType(qelKeyObjFindChildPacket(userID, packet, length), QELObjectType_Signature);
}

// For a certificate of the second database that its check there refused
// (recorded there under a key of its issuer's name that did not make it):
// a key of the name held here may have made it, as one database of both
// finds. Where that key is an introducer, the certificate is checked
// again beside this database, in the call's memory (nothing is written
// into the second database). May throw std::bad_alloc.
void recheckRefusedThere(QELTrustSearch &search, QELKeyObject *sig)
{
    if (search.second == nullptr || qelKeyObjKeyDB(sig) != search.second || !qelKeyObjSigIsX509(sig) ||
        qelSigIsValid(sig) || !isCertificationType(qelKeyObjSigInfo(sig)->type))
        return;
    QELKeyObject *here = verifierAmong(search.db, sig);
    if (here == nullptr || !isIntroducer(*search.web, here))
        return;
    if (qelKeySigCheckOne(search.second, sig, search.db, true, false, nullptr, nullptr, nullptr, nullptr) ==
        QELError_OutOfMemory)
        throw std::bad_alloc();
}

// For an OpenPGP signature held here beside a second database: the key
// the second database holds under its signer's key ID, or null.
QELKeyObject *signerIDThere(const QELTrustSearch &search, QELKeyObject *sig)
{
    QELKeyID id{};
    QELKeyObject *there = nullptr;
    if (search.second == nullptr || qelKeyObjKeyDB(sig) == search.second || qelKeyObjSigIsX509(sig) ||
        qelSigGetSignerID(sig, &id) != QELError_NoErr ||
        qelKeyDBFindKeyByIDLocal(search.second, &id, false, false, &there) != QELError_NoErr)
        return nullptr;
    return there;
}

// Whether `there`, the key the second database holds under the signer's
// key ID of a signature held here, made it: a stranger of that ID may have
// (what it made counts as the stranger alone). May throw std::bad_alloc.
bool madeThere(QELTrustSearch &search, QELKeyObject *sig, QELKeyObject *there)
{
    if (const auto at = search.madeThere.find(sig); at != search.madeThere.end())
        return at->second;
    bool made = false;
    if (qelKeySigVerifiesBy(sig, there, &made) == QELError_OutOfMemory)
        throw std::bad_alloc();
    search.madeThere.emplace(sig, made);
    return made;
}

// For an OpenPGP signature of either database that no key of its own made
// (its check found it refused by the look-alike of its signer's key ID it
// is recorded under, or never checked it; or it stands under a placeholder
// of the ID): the key of the ID the other database holds that made it, or
// null. One database of both finds that key made it, and it counts as that
// key alone. May throw std::bad_alloc.
QELKeyObject *makerThereOf(QELTrustSearch &search, QELKeyObject *sig)
{
    QELKeyObject *const recorded = qelKeyObjSigInfo(sig)->signer;
    if (search.second == nullptr || qelKeyObjSigIsX509(sig) || recorded == nullptr ||
        (isLiveKey(recorded) ? qelSigIsValid(sig) : !qelKeyObjIsPlaceholder(recorded)))
        return nullptr;
    if (const auto at = search.makerThere.find(sig); at != search.makerThere.end())
        return at->second;
    QELKeyObject *maker = nullptr;
    QELKeyDB *const other = otherDatabase(search, sig);
    const std::uint8_t *id = qelKeyObjKeyInfo(recorded)->keyID;
    for (QELKeyObject *k = qelKeyDBNextWithID(other, id, nullptr); k != nullptr && maker == nullptr;
         k = qelKeyDBNextWithID(other, id, k)) {
        if (!isLiveKey(k) || qelKeyObjIsX509NameEntry(k) || qelKeyObjSameKey(k, recorded))
            continue;
        bool made = false;
        if (qelKeySigVerifiesBy(sig, k, &made) == QELError_OutOfMemory)
            throw std::bad_alloc();
        if (made)
            maker = k;
    }
    search.makerThere.emplace(sig, maker);
    return maker;
}

// For such a signature, made by `maker` there: current, and neither
// revoked nor replaced by a newer word the maker put on its object (under
// the same look-alike, or under another key of the ID that refused it):
// the newest of the maker's certifications there (the earlier listed of
// one second), and no revocation by it made no earlier. What the maker
// said on an object is gathered once a search, in one walk of the object:
// a user ID may carry any number of such words. May throw std::bad_alloc.
bool countsAsMakerThere(QELTrustSearch &search, QELKeyObject *sig, QELKeyObject *maker)
{
    const QELSigInfo *si = qelKeyObjSigInfo(sig);
    if (!qelTrustWindowIsCurrent(si->creation, si->expiration, search.now))
        return false;
    auto *object = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
    auto at = search.web->makerSaid.find({object, maker});
    if (at == search.web->makerSaid.end()) {
        // Kept only once whole: a walk that memory cuts short leaves no
        // record behind.
        Web::MakerSaid gathered;
        for (QELKeyObject *c = object->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLiveSignature(c) || qelKeyObjSigIsX509(c) || qelKeyObjSigInfo(c)->signer == nullptr)
                continue;
            const QELSigInfo *ci = qelKeyObjSigInfo(c);
            const bool revocation = ci->type == octet(SigType::CertificationRevocation);
            if (!(revocation || isCertificationType(ci->type)) || makerThereOf(search, c) != maker)
                continue;
            if (revocation) {
                if (!gathered.revoked || ci->creation > *gathered.revoked)
                    gathered.revoked = ci->creation;
            } else if (gathered.newest == nullptr || ci->creation > qelKeyObjSigInfo(gathered.newest)->creation) {
                gathered.newest = c;
            }
        }
        at = search.web->makerSaid.emplace(std::pair{object, maker}, gathered).first;
    }
    const Web::MakerSaid &said = at->second;
    return said.newest == sig && !(said.revoked && *said.revoked >= si->creation);
}

// Whether `maker` put such a word, current, under the same look-alike on a
// user ID of the key listed before this one (each link from an introducer
// to a key counts once). May throw std::bad_alloc.
bool makerCountedEarlier(QELTrustSearch &search, QELKeyObject *sig, QELKeyObject *userID, QELKeyObject *maker)
{
    QELKeyObject *const recorded = qelKeyObjSigInfo(sig)->signer;
    for (QELKeyObject *v = static_cast<QELKeyObject *>(qelKeyObjParent(userID))->firstChild; v != userID && v != nullptr;
         v = v->next) {
        if (!isLiveOfType(v, QELObjectType_UserID))
            continue;
        for (QELKeyObject *c = v->firstChild; c != nullptr; c = c->next)
            if (qelKeyObjIsLiveSignature(c) && qelKeyObjSigInfo(c)->signer == recorded &&
                isCertificationType(qelKeyObjSigInfo(c)->type) && makerThereOf(search, c) == maker &&
                countsAsMakerThere(search, c, maker) && restrictionAllows(*search.web, c, maker))
                return true;
    }
    return false;
}

// Whether the introducer of the signer's key ID that the second database
// holds made a signature held here under a stranger of that ID (only
// then is it checked beside it). May throw std::bad_alloc.
bool madeByIntroducerThere(QELTrustSearch &search, QELKeyObject *sig)
{
    QELKeyObject *there = signerIDThere(search, sig);
    return isLiveKey(there) && isIntroducer(*search.web, there) && madeThere(search, sig, there);
}

// What the introducers said of a user ID counts once it verifies: a
// certification or revocation on it that nobody checked is checked first
// where an introducer may have made it. May throw std::bad_alloc.
void checkFirst(QELTrustSearch &search, QELKeyObject *s)
{
    Web &web = *search.web;
    if (!isLiveOfType(s, QELObjectType_Signature))
        return;
    if (qelSigHasCheckState(s)) {
        recheckRefusedThere(search, s);
        return;
    }
    // By any introducer of the signer's key ID: a signature that names
    // its issuer by key ID alone is recorded under the first key of the
    // ID, which may be a stranger's. Beside a second database, also one an
    // introducer of the ID held there made while a stranger here holds the
    // ID (unchecked, it would count for neither; a database of both finds
    // the introducer made it).
    QELKeyObject *g = qelKeyObjSigInfo(s)->signer;
    if (mayBeSignedBy(s, [&](QELKeyObject *k) { return isLiveKey(k) && isIntroducer(web, k); }) ||
        (!isLiveKey(g) && search.second != nullptr) || issuedUnderAnIntroducer(search, s) ||
        madeByIntroducerThere(search, s))
        checkUnchecked(s, otherDatabase(search, s));
    else if (QELKeyObject *here = signerHere(search, s); here != nullptr && isIntroducer(web, here))
        checkUnchecked(s, search.db);
}

// What the key `signer` said of a user ID in its other copy `other`: the
// newest certification and certification revocation it made there (see
// QELTrustWeb::said). May throw std::bad_alloc.
const Web::Said &saidThere(QELTrustSearch &search, QELKeyObject *other, QELKeyObject *signer)
{
    Web &web = *search.web;
    if (const auto at = web.said.find({other, signer}); at != web.said.end())
        return at->second;
    const auto bits = [](const std::uint8_t *id) {
        std::uint64_t v = 0;
        std::memcpy(&v, id, sizeof v);
        return v;
    };
    auto issued = web.byIssuer.find(other);
    if (issued == web.byIssuer.end()) {
        std::unordered_map<std::uint64_t, std::vector<QELKeyObject *>> byID;
        for (QELKeyObject *c = other->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLiveSignature(c))
                continue;
            const u8 type = qelSigType(c);
            if (!isCertificationType(type) && type != octet(SigType::CertificationRevocation))
                continue;
            QELKeyID id{};
            // A certificate names its issuer by name: it speaks for the key
            // its check found.
            if (qelKeyObjSigIsX509(c)) {
                if (QELKeyObject *by = qelSigSigner(c); qelSigIsValid(c) && isLiveKey(by))
                    byID[bits(qelKeyObjKeyInfo(by)->keyID)].push_back(c);
            } else if (qelSigGetSignerID(c, &id) == QELError_NoErr) {
                byID[bits(qelKeyIDAtBytes(&id))].push_back(c);
            }
        }
        issued = web.byIssuer.emplace(other, std::move(byID)).first;
    }
    Web::Said said;
    if (const auto bucket = issued->second.find(bits(qelKeyObjKeyInfo(signer)->keyID));
        bucket != issued->second.end())
        for (QELKeyObject *c : bucket->second) {
            // Made by the signer as the check of its own database found,
            // or else as the signer's key verifies it (the key of the ID
            // there may be another, or none).
            QELKeyObject *by = qelSigSigner(c);
            bool made = qelSigIsValid(c) && isLiveKey(by) && (by == signer || qelKeyObjSameKey(by, signer));
            if (!made && !qelKeyObjSigIsX509(c) && qelKeySigVerifiesBy(c, signer, &made) != QELError_NoErr)
                throw std::bad_alloc();
            if (!made)
                continue;
            const bool revocation = qelSigType(c) == octet(SigType::CertificationRevocation);
            for (std::optional<std::uint32_t> *newest :
                 {revocation ? &said.revoked : &said.certified, qelKeyObjSigIsX509(c) ? &said.certificate : nullptr})
                if (newest != nullptr && (!*newest || qelSigCreation(c) > **newest))
                    *newest = qelSigCreation(c);
        }
    return web.said.emplace(std::pair{other, signer}, said).first->second;
}

// Whether the key that made the certification `s` withdrew it in the user
// ID's other copy: its newest word there is a revocation made no earlier
// (the revocation wins a tie of seconds). One user ID of a database of both
// holds what both copies hold, and counts only the newest word of each
// signer: a newer certificate there (which the search weighs itself) takes
// its place too, while a newer OpenPGP certification there stands where
// `s` does (the search weighs those on the other copy through this one).
// May throw std::bad_alloc.
bool withdrawnThere(QELTrustSearch &search, QELKeyObject *s, QELKeyObject *signer, QELKeyObject *other)
{
    if (other == nullptr || !isLiveKey(signer))
        return false;
    const Web::Said &said = saidThere(search, other, signer);
    const std::uint32_t made = qelSigCreation(s);
    return (said.revoked && *said.revoked >= made && !(said.certified && *said.certified > *said.revoked)) ||
           (said.certificate && *said.certificate > made);
}

// The certifications under `holder` (the user ID of the record, or its twin
// in the second database) added to the record; `other` is the user ID's
// other copy (its twin, or the user ID of the record), or null. May throw
// std::bad_alloc.
void gatherCerts(QELTrustSearch &search, Web::UserID &record, QELKeyObject *holder, std::uint64_t children,
                 QELKeyObject *other)
{
    Web &web = *search.web;
    QELKeyObject *const userID = record.userID;
    const Siblings siblings(holder, children);
    for (QELKeyObject *s = holder->firstChild; s != nullptr; s = s->next) {
        if (!isLiveOfType(s, QELObjectType_Signature) || (holder != userID && !addedFromTwin(s, userID)))
            continue;
        const QELSigInfo *si = qelKeyObjSigInfo(s);
        if (!isCertificationType(si->type))
            continue;
        // Not made by a key of its own database (under a look-alike of its
        // signer's ID, or on the twin there under a placeholder): it counts
        // as the key of the other database that verifies it, whatever a
        // check there, beside another database, left as its state; and
        // only where that key's newest word over both copies of the user
        // ID leaves it standing (its revocation may be held in the other
        // copy, under the key itself or under a look-alike there).
        if (!qelSigIsValid(s) || (holder != userID && !qelKeyObjSigIsX509(s) && !isLiveKey(qelSigSigner(s)))) {
            QELKeyObject *const maker = makerThereOf(search, s);
            if (maker != nullptr && isIntroducer(web, maker) && restrictionAllows(web, s, maker) &&
                countsAsMakerThere(search, s, maker) && !withdrawnThere(search, s, maker, other)) {
                Web::Cert cert{s, std::uint32_t(web.candidates.size()), 1, true};
                web.candidates.push_back({keyOf(web, maker, search.now), makerCountedEarlier(search, s, holder, maker)});
                web.certs.push_back(cert);
                ++record.certCount;
            }
            continue;
        }
        // The key the check found made it (beside a second database, the
        // one its check there found, which may not be the one recorded).
        QELKeyObject *const signer = qelSigSigner(s);
        QELKeyObject *candidates[2] = {signer, nullptr};
        const bool signerMade = search.second == nullptr || qelKeyObjKeyDB(s) != search.second || signerVerifies(s);
        if (!signerMade)
            candidates[0] = nullptr;
        // The key whose key pair a certificate speaks for: the one its check
        // found, or else the key of the other database that verifies it
        // (the first of its issuer's name that does, which may be a key of
        // the pair made at another creation time than the one that leads
        // anywhere).
        QELKeyObject *pairOf = isLiveKey(signer) && signerMade ? signer : nullptr;
        if (search.second != nullptr && qelKeyObjKeyDB(s) != search.second) {
            candidates[1] = qelKeyObjSigIsX509(s) ? verifierIn(search.second, s) : signerIDThere(search, s);
            if (qelKeyObjSigIsX509(s) && pairOf == nullptr)
                pairOf = candidates[1];
            // Found by key ID only: it introduces where it made the
            // signature (the key the check found here may be a stranger
            // of the ID; the signer's own copy there made it as it did).
            if (!qelKeyObjSigIsX509(s) && isLiveKey(candidates[1]) && isIntroducer(web, candidates[1]) &&
                !(isLiveKey(signer) && copyIn(search.second, signer) == candidates[1]) &&
                !madeThere(search, s, candidates[1]))
                candidates[1] = nullptr;
            // A key revoked here (as both databases' copies together say)
            // introduces nothing through its copy there either.
            if (candidates[1] != nullptr && isLiveKey(candidates[0]) &&
                (qelKeyObjKeyInfo(candidates[0])->trust & kTrustRevoked) &&
                copyIn(search.second, candidates[0]) == candidates[1])
                candidates[1] = nullptr;
        } else if (QELKeyObject *here = signerHere(search, s); here != nullptr) {
            // A certification held there only, by a key held here: the
            // signer's copy here speaks first, as for one held here (a
            // database of both holds it under that key, with its standing
            // here), and its copy there only where it has no word.
            candidates[1] = candidates[0];
            candidates[0] = here;
            if ((qelKeyObjKeyInfo(here)->trust & kTrustRevoked) && copyIn(search.second, here) == candidates[1])
                candidates[1] = nullptr;
            if (qelKeyObjSigIsX509(s) && pairOf == nullptr)
                pairOf = here;
        }
        Web::Cert cert{s, std::uint32_t(web.candidates.size()), 0, false};
        QELKeyObject *const first = candidates[0];
        QELKeyObject *const maker = isLiveKey(signer) && signerMade ? signer : candidates[1];
        bool screened = false;
        const auto take = [&](QELKeyObject *g) {
            if (!restrictionAllows(web, s, g))
                return;
            if (!screened) {
                screened = true;
                // Beside a second database a certificate of either is
                // revoked as the CRLs of both mark it (revokedAsSearched).
                cert.countable = qelSigIsValid(s) && !revokedAsSearched(web, s, siblings) &&
                                 qelTrustWindowIsCurrent(si->creation, si->expiration, search.now) &&
                                 siblings.isNewestBySigner(s) && !withdrawnThere(search, s, maker, other);
            }
            // Asked of links past the first only (each link from an
            // introducer to a key counts once).
            const bool earlier = cert.countable && signerCountedEarlier(web, s, userID, g, search.now);
            web.candidates.push_back({keyOf(web, g, search.now), earlier});
            ++cert.candidateCount;
        };
        for (QELKeyObject *g : candidates) {
            if (!isLiveKey(g) || !isIntroducer(web, g))
                continue;
            // One key met in both databases is one introducer: its copy in
            // the second database stands in only when the first has no word
            // to give, or the same word would count twice.
            if (g == candidates[0])
                candidates[1] = nullptr;
            take(g);
        }
        // One key pair verifies alike whatever creation time a key of it
        // was made at: a certificate a key of a pair verified speaks as
        // every held key of the pair, so which of them a check met first
        // (what was held when the certificate came) does not decide what it
        // introduces.
        if (qelKeyObjSigIsX509(s) && isLiveKey(pairOf))
            for (QELKeyObject *g : pairIntroducersOf(search, pairOf))
                if (g != pairOf && g != signer && g != first)
                    take(g);
        if (cert.candidateCount != 0) {
            web.certs.push_back(cert);
            ++record.certCount;
        }
    }
}

// The user ID's record, made on first sight. May throw std::bad_alloc.
std::uint32_t userIDOf(QELTrustSearch &search, QELKeyObject *userID)
{
    Web &web = *search.web;
    if (const auto at = web.userIDIndex.find(userID); at != web.userIDIndex.end())
        return at->second;
    Web::UserID record{userID, qelKeyObjTopKey(userID), 0, std::uint32_t(web.certs.size()), 0};
    for (QELKeyObject *s = userID->firstChild; s != nullptr; s = s->next, ++record.children)
        checkFirst(search, s);
    QELKeyObject *const twin = twinThere(search, userID);
    gatherCerts(search, record, userID, record.children, twin);
    // A key held in both databases leads on through the certificates on its
    // copy there too (the root's of a CA key, say, held there only), as the
    // one user ID of a database of both, holding each of them once, does.
    if (twin != nullptr) {
        std::uint64_t children = 0;
        for (QELKeyObject *s = twin->firstChild; s != nullptr; s = s->next, ++children)
            if (addedFromTwin(s, userID))
                checkFirst(search, s);
        record.children += children;
        gatherCerts(search, record, twin, children, userID);
        // The validity the second database gives the twin stands in for
        // its OpenPGP certifications (weighed by its own search): not where
        // their signer withdrew one here, which that database never saw.
        if (web.beside != nullptr && !web.beside->missed)
            for (QELKeyObject *s = twin->firstChild; s != nullptr; s = s->next)
                if (qelKeyObjIsLiveSignature(s) && !qelKeyObjSigIsX509(s) && isCertificationType(qelSigType(s)) &&
                    qelSigIsValid(s) && withdrawnThere(search, s, qelSigSigner(s), userID)) {
                    web.beside->missed = true;
                    break;
                }
    }
    const std::uint32_t index = std::uint32_t(web.userIDs.size());
    web.userIDs.push_back(record);
    web.userIDIndex.emplace(userID, index);
    return index;
}

// The user IDs through which the key leads further: those with an owner
// trust of their own, and its first when a trust signature gave it trust
// (their records are gathered when they are searched).
void makeTargets(QELTrustSearch &search, std::uint32_t k)
{
    Web &web = *search.web;
    QELKeyObject *g = web.keys[k].key;
    const u8 trustSigTrust = trustSigTrustOf(web, g);
    QELKeyObject *first = firstLiveChild(g, QELObjectType_UserID);
    // The user IDs lead on as in one database of both: bound here, or on
    // the key's copy beside.
    QELKeyObject *const copy = copyThere(web, g);
    const std::uint32_t firstTarget = std::uint32_t(web.targets.size());
    for (QELKeyObject *v = g->firstChild; v != nullptr; v = v->next) {
        if (!isLiveOfType(v, QELObjectType_UserID))
            continue;
        const u8 ownerTrust = qelKeyObjUserIDInfo(v)->ownerTrust;
        if (((ownerTrust != 0 && ownerTrust != QELTrustByte_Undefined) || (v == first && trustSigTrust != 0)) &&
            userIDVouchesWith(v, copy))
            web.targets.push_back(v);
    }
    Web::Key &key = web.keys[k];
    key.firstTarget = firstTarget;
    key.targetCount = std::uint32_t(web.targets.size()) - firstTarget;
    key.targetsMade = true;
}

QELTrustPath *findPaths(QELTrustSearch &search, std::uint32_t u, QELTrustPath *tail, QELTrustPathElement **slot,
                        u32 depth, QELKeyObject *excluded);

// findPaths from the user ID, but near the certification depth a user ID
// from which no path can end (QELTrustEndings) is passed over without its
// record: most user IDs a search meets are met there, and each would be
// gathered for nothing.
QELTrustPath *searchUserIDAt(QELTrustSearch &search, QELKeyObject *userID, QELTrustPath *tail,
                             QELTrustPathElement **slot, u32 depth, QELKeyObject *excluded)
{
    if (search.endings != nullptr && depth + 1 >= search.maxDepth &&
        search.endings->userIDs[depth >= search.maxDepth ? 0 : 1].count(userID) == 0) {
        ++search.steps;
        return spend(search, 1) ? tail : nullptr;
    }
    return findPaths(search, userIDOf(search, userID), tail, slot, depth, excluded);
}

// sameNameUserID charged to the search: a key with many user IDs, met as
// introducer on many paths, is walked on each.
QELKeyObject *sameNameUser(QELTrustSearch &search, QELKeyObject *g, QELKeyObject *userID)
{
    std::uint64_t walked = 0;
    QELKeyObject *v = sameNameUserID(g, userID, walked);
    return spend(search, walked) && v != nullptr && userIDMayVouch(v) ? v : nullptr;
}

// Steps through introducer k of a certification on user ID u. Returns the
// new tail, or null after an allocation failure.
QELTrustPath *followIntroducer(QELTrustSearch &search, std::uint32_t k, std::uint32_t u, QELTrustPath *tail,
                               QELTrustPathElement **slot, u32 depth)
{
    Web &web = *search.web;
    if (web.keys[k].axiomatic)
        return addPath(search, tail);
    // A key already on the path ends it: without this, keys whose user IDs
    // bear one another's names would send the search round for ever.
    if (depth >= search.maxDepth || web.keys[k].onPath)
        return tail;
    QELKeyDB *db = search.db;
    QELTrustPathElement *e = takeRecord(db, freeElements(db), search);
    if (e == nullptr)
        return nullptr;
    QELKeyObject *g = web.keys[k].key;
    e->signer = g;
    e->certified = web.userIDs[u].certifiedKey;
    *slot = e;
    web.keys[k].onPath = true;
    const double p = web.keys[k].probability;
    if (p != 0.0) {
        e->probability = p;
        if (!web.keys[k].targetsMade)
            makeTargets(search, k);
        const std::uint32_t first = web.keys[k].firstTarget, end = first + web.keys[k].targetCount;
        for (std::uint32_t t = first; t < end && tail != nullptr; ++t)
            tail = searchUserIDAt(search, web.targets[t], tail, &e->next, depth + 1, nullptr);
    } else if (QELKeyObject *v = sameNameUser(search, g, web.userIDs[u].userID); v != nullptr) {
        // The same person under another key: that key's certifications of the
        // same name count, at the same depth.
        e->probability = 1.0;
        QELKeyObject *userID = web.userIDs[u].userID;
        tail = findPaths(search, userIDOf(search, v), tail, &e->next, depth, userID);
    }
    web.keys[k].onPath = false;
    returnElement(db, e);
    *slot = nullptr;
    return tail;
}

QELTrustPath *findPaths(QELTrustSearch &search, std::uint32_t u, QELTrustPath *tail, QELTrustPathElement **slot,
                        u32 depth, QELKeyObject *excluded)
{
    ++search.steps;
    Web &web = *search.web;
    // Work is charged in signatures looked at: a walk of the user ID's
    // children, and two for each signature whose own checks run (they
    // answer from what the user ID's record gathered, without a walk).
    const std::uint64_t children = web.userIDs[u].children;
    if (!spend(search, children))
        return nullptr;
    const std::uint32_t firstCert = web.userIDs[u].firstCert, endCert = firstCert + web.userIDs[u].certCount;
    for (std::uint32_t c = firstCert; c < endCert; ++c) {
        const Web::Cert cert = web.certs[c];
        bool screened = false, passes = false;
        for (std::uint32_t j = cert.firstCandidate; j < cert.firstCandidate + cert.candidateCount; ++j) {
            const Web::Candidate candidate = web.candidates[j];
            const Web::Key &g = web.keys[candidate.key];
            // A signer that neither ends a path nor may lead further changes
            // nothing (the deepest level of a search is most of its signatures).
            if (!g.axiomatic && (depth >= search.maxDepth || g.onPath))
                continue;
            if (!screened) {
                screened = true;
                if (!spend(search, 2))
                    return nullptr;
                passes = cert.countable && !signerExcluded(web, cert.sig, excluded);
            }
            if (!passes || (depth > 1 && candidate.countedEarlier) || g.retired)
                continue;
            tail = followIntroducer(search, candidate.key, u, tail, slot, depth);
            if (tail == nullptr)
                return nullptr;
        }
    }
    return tail;
}

} // namespace

QELTrustPath *qelTrustFindPaths(QELTrustSearch &search, QELKeyObject *userID, QELTrustPath *tail,
                                QELTrustPathElement **slot, std::uint32_t depth, QELKeyObject *excluded)
{
    QELTrustWeb own;
    if (search.web == nullptr)
        search.web = &own;
    QELTrustPath *result = nullptr;
    try {
        result = searchUserIDAt(search, userID, tail, slot, depth, excluded);
    } catch (const std::bad_alloc &) {
        // No room to gather the web: the search ends as after a failed
        // allocation, and no key stays marked as on the path.
        for (QELTrustWeb::Key &k : search.web->keys)
            k.onPath = false;
        *slot = nullptr;
        qelCheckWatchNote(QELError_OutOfMemory);
    }
    if (search.web == &own)
        search.web = nullptr;
    return result;
}

// ---- propagation ------------------------------------------------------------------

namespace qel::trustprop {

std::uint16_t confidenceOf(QELTrustSearch &search)
{
    QELTrustPath *kept = qelTrustTakeStrongest(&search.head.next, QELTrustMaxPaths);
    returnPaths(search.db, search.head.next);
    search.head.next = nullptr;
    const double p = qelTrustCombinePaths(kept);
    returnPaths(search.db, kept);
    return qelTrustValueFromProbability(p);
}

std::optional<std::uint16_t> searchedConfidence(QELTrustSearch &search, QELKeyObject *userID)
{
    search.head = QELTrustPath{};
    search.held = 0;
    search.chain = nullptr;
    search.budget = g_searchBudget.load();
    search.exhausted = false;
    // A failed allocation ends the search; what was found still counts.
    static_cast<void>(qelTrustFindPaths(search, userID, &search.head, &search.chain, 1, nullptr));
    search.cutShort += search.exhausted;
    if (search.head.next == nullptr)
        return std::nullopt;
    return confidenceOf(search);
}

void searchUserID(QELTrustSearch &search, QELKeyObject *userID)
{
    if (const std::optional<std::uint16_t> found = searchedConfidence(search, userID))
        qelKeyObjUserIDInfo(userID)->confidence = *found;
}

bool holdsAxiomaticKey(QELKeyDB *db)
{
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        if (isTopLevelKey(k) && (qelKeyObjKeyInfo(k)->trust & kTrustAxiomatic))
            return true;
    return false;
}

// The signer's owner-trust level in the state of a signature it made
// (kLevelRetired for one not found valid).
void writeSignerLevel(QELKeyObject *sig, u8 level, QELKeyObject *key, ChangeLog &log)
{
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    const u8 signerLevel = (si->state & QELSigState_Valid) ? level : kLevelRetired;
    const u8 state = u8((si->state & ~kTrustLevelMask) | signerLevel);
    if (state != si->state && keepNode(sig, log))
        store(si->state, state, key, log);
}

// The validity of the key's user IDs from the confidence their searches
// left (and from the second database's copy, where it gives more).
void writeUserIDs(QELKeyObject *key, QELKeySet *set, QELKeyDB *second, QELKeyDB *beside, const QELSettings *settings,
                  ChangeLog &log);

// The user IDs first: whether the key may be vouched for checks its
// self-signatures where nobody has, and the levels of what it signed follow
// those checks.
void writeBack(QELKeyObject *key, QELKeySet *set, QELKeyDB *second, QELKeyDB *beside, const QELSettings *settings,
               ChangeLog &log)
{
    writeUserIDs(key, set, second, beside, settings, log);
    QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    const u8 level = ki->trust & kTrustLevelMask;
    for (QELKeyObject *s = ki->firstSig; s != nullptr; s = qelKeyObjSigInfo(s)->nextBySigner)
        writeSignerLevel(s, level, key, log);
}

void writeUserIDs(QELKeyObject *key, QELKeySet *set, QELKeyDB *second, QELKeyDB *beside, const QELSettings *settings,
                  ChangeLog &log)
{
    // A database of both holds what binds the key's copy beside (its
    // certificate there, say) on this key: it binds here as well.
    QELKeyObject *const copy = copyIn(beside, key);
    int vouches = -1; // not asked yet
    const auto keyVouches = [&] {
        if (vouches < 0)
            vouches = keyVouchesWith(key, copy) ? 1 : 0;
        return vouches == 1;
    };
    QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    // The same key there (not another key sharing its key ID: what that
    // one is given speaks for nothing held here).
    QELKeyObject *const counterpart = copyIn(second, key);
    forLiveChildren(key, QELObjectType_UserID, [&](QELKeyObject *u) {
        if (!qelKeySetHas(u, set))
            return;
        QELUserIDInfo *ui = qelKeyObjUserIDInfo(u);
        u8 v = 0;
        // Whether the key and user ID may be vouched for is asked only of
        // what a path (or the second database) reached: anything else gets
        // none all the same.
        const bool counts = !(ki->trust & kTrustRevoked) && (ui->confidence != 0 || counterpart != nullptr) &&
                            keyVouches() && userIDVouchesWith(u, copy);
        if (counts)
            v = ui->confidence == QELTrustValue_Certain ? QELTrustByte_Certain : qelTrustValueToByte(ui->confidence);
        if (counts && counterpart != nullptr) {
            std::size_t length = 0;
            const std::uint8_t *packet = qelKeyObjRawPacket(u, &length);
            QELKeyObject *twin = packet ? qelKeyObjFindChildPacket(counterpart, packet, length) : nullptr;
            if (isLiveOfType(twin, QELObjectType_UserID) && qelKeyObjUserIDInfo(twin)->validity > v)
                v = qelKeyObjUserIDInfo(twin)->validity;
        }
        store(ui->validity, v, key, log);
        const u8 nameTrust = qelTrustLevelToNameTrust(qelTrustByteToLevel(settings, v));
        store(ui->nameTrust, u8((ui->nameTrust & (QELNameTrust_Primary | QELNameTrust_Recheck)) | nameTrust), key, log);
        ui->confidence = v == QELTrustByte_Certain ? QELTrustValue_Certain : std::uint16_t(v * 64u);
    });
}

} // namespace

