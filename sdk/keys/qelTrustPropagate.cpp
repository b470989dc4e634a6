// Trust: a propagation over every key, what it leaves for a later one to
// start from (the keys the clock next moves among it), and the propagation
// from the keys steps changed.
#include "qelTrustPropInternal.h"
#include "qelTrustPropPartsInternal.h"

#include "qelCheckWatchInternal.h"
#include "qelContextInternal.h"
#include "qelHelpers.h"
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

#include <atomic>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <set>
#include <unordered_set>
#include <unordered_map>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::isKeySignatureClass;
using namespace qel::trustprop;

// ---- what a propagation over every key leaves to start from ------------------------

namespace qel::trustprop {

constexpr std::uint32_t kLeadsOnMask = QELKeyInfo_LeadsOn | QELKeyInfo_LeadsBySameName;

// Calls f for every live signature on the key, its user IDs and subkeys.
template <class F>
void forSignaturesOn(QELKeyObject *key, F f)
{
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c))
            continue;
        if (qelKeyObjType(c) == QELObjectType_Signature) {
            f(c);
            continue;
        }
        for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
            if (qelKeyObjIsLiveSignature(g))
                f(g);
    }
}

// What the searches that meet the key as a signer make of it: whether they
// lead on through it (an introducer that is not axiomatic), and whether
// through its user ID of the same name (its owner trust is nothing).
std::uint32_t leadsOn(QELKeyObject *key)
{
    if (!isLiveKey(key) || (qelKeyObjKeyInfo(key)->trust & kTrustAxiomatic) || !isIntroducer(key))
        return 0;
    return qelKeyTrustProbability(key) == 0.0 ? kLeadsOnMask : QELKeyInfo_LeadsOn;
}

std::uint32_t noteLeadsOn(QELKeyObject *key)
{
    QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    const std::uint32_t flags = leadsOn(key);
    // Written only where it changes (see refreshKey).
    if (const std::uint32_t now = (ki->infoFlags & ~kLeadsOnMask) | flags; now != ki->infoFlags)
        ki->infoFlags = now;
    return flags;
}

// The user IDs the keys signed (with any signature of theirs on them; a
// search tells which count), and those bearing a certificate recorded under
// another key of a signer's key pair: the search weighs such a certificate
// as every key of the pair (which of them a check met first does not
// decide what it introduces), so a path may end through it at the signer
// as well. Each key pair, and the chains of each key ID among it, is walked
// once. May throw std::bad_alloc.
template <class Keys>
void gatherSignedUserIDs(const Keys &signers, std::unordered_set<const QELKeyObject *> &out)
{
    const auto take = [&](QELKeyObject *sig) {
        auto *object = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
        if (qelKeyObjIsUserID(object))
            out.insert(object);
    };
    std::set<std::array<std::uint8_t, 20>> pairs;
    std::vector<QELKeyObject *> keys;
    for (QELKeyObject *k : signers) {
        forSignaturesBy(k, take, true);
        std::array<std::uint8_t, 20> digest{};
        if (!isLiveKey(k) || qelKeyObjMaterialFingerprint(k, digest.data()) != 20 || !pairs.insert(digest).second)
            continue;
        keys.clear();
        qelKeyMaterialIndexKeysOf(qelKeyObjKeyDB(k), digest.data(), keys);
        if (keys.size() < 2)
            continue;
        const std::unordered_set<const QELKeyObject *> pair(keys.begin(), keys.end());
        std::set<std::array<std::uint8_t, 8>> ids;
        for (QELKeyObject *p : keys) {
            std::array<std::uint8_t, 8> id{};
            std::memcpy(id.data(), qelKeyObjKeyInfo(p)->keyID, id.size());
            if (p == k || !isLiveKey(p) || !ids.insert(id).second)
                continue;
            forChainsOfTheID(p, [&](QELKeyObject *sig) {
                if (qelKeyObjSigIsX509(sig) && (pair.count(qelKeyObjSigInfo(sig)->signer) != 0 || signerUnsettled(sig)))
                    take(sig);
            });
        }
    }
}

// The user IDs from which paths may end near the certification depth, from
// the axiomatic keys and the keys whose owner trust is nothing. May throw
// std::bad_alloc.
template <class Axiomatic, class SameName>
void gatherEndings(const Axiomatic &axiomatic, const SameName &sameName, QELTrustEndings &out)
{
    gatherSignedUserIDs(axiomatic, out.userIDs[0]);
    std::unordered_set<QELKeyObject *> owners;
    for (const QELKeyObject *u : out.userIDs[0])
        owners.insert(qelKeyObjTopKey(const_cast<QELKeyObject *>(u)));
    out.userIDs[1] = out.userIDs[0];
    gatherSignedUserIDs(axiomatic, out.userIDs[1]);
    gatherSignedUserIDs(owners, out.userIDs[1]);
    gatherSignedUserIDs(sameName, out.userIDs[1]);
}

// The first second after `after` at which what the propagation reads of
// the key may change by the clock alone: its expiry or a subkey's, or a
// signature anywhere on it coming into its validity window (up to a day
// ahead of its creation) or leaving it. 0 for none.
QELTime nextClockEvent(QELKeyObject *key, QELTime after)
{
    std::uint64_t next = 0;
    const auto consider = [&](std::uint64_t at) {
        if (at > after && at <= UINT32_MAX && (next == 0 || at < next))
            next = at;
    };
    consider(qelKeyObjExpiration(key));
    forLiveChildren(key, QELObjectType_SubKey, [&](QELKeyObject *sub) { consider(qelKeyObjExpiration(sub)); });
    forSignaturesOn(key, [&](QELKeyObject *sig) {
        const QELSigInfo *si = qelKeyObjSigInfo(sig);
        // qelTrustWindowIsCurrent: current from a day (less a second) ahead
        // of its creation, until `expiration` seconds after it.
        if (si->creation >= kDaySeconds)
            consider(std::uint64_t{si->creation} - (kDaySeconds - 1));
        if (si->expiration != 0)
            consider(std::uint64_t{si->creation} + si->expiration);
    });
    return QELTime(next);
}

using ClockEntry = std::pair<QELTime, QELKeyObject *>;

// The key's next event on the record's clock (none: off it). May throw
// std::bad_alloc.
void schedule(QELTrustRecord &r, QELKeyObject *key, QELTime after)
{
    const QELTime at = nextClockEvent(key, after);
    if (at == 0) {
        r.due.erase(key);
        return;
    }
    r.due[key] = at;
    r.clock.emplace_back(at, key);
    std::push_heap(r.clock.begin(), r.clock.end(), std::greater<ClockEntry>());
}

// The keys whose standing the clock moved by `now`, off the clock. May
// throw std::bad_alloc.
void takeDue(QELTrustRecord &r, QELTime now, std::vector<QELKeyObject *> &out)
{
    while (!r.clock.empty() && r.clock.front().first <= now) {
        std::pop_heap(r.clock.begin(), r.clock.end(), std::greater<ClockEntry>());
        const ClockEntry e = r.clock.back();
        r.clock.pop_back();
        const auto at = r.due.find(e.second);
        if (at == r.due.end() || at->second != e.first)
            continue; // scheduled again since
        r.due.erase(at);
        out.push_back(e.second);
    }
}

struct Settled {
    u32 certDepth;
    u8 completeValue;
    u8 marginalValue;
    bool operator==(const Settled &) const = default;
};

Settled settledFrom(const QELSettings *settings)
{
    return {certDepth(settings), qelTrustCompleteValue(settings), qelTrustMarginalValue(settings)};
}

// Before the searches of a propagation over every key: the keys named so
// far are covered by it (their checks and marks are read from here on);
// those named from here on are not.
void coverNamed(QELKeyDB *db)
{
    if (QELTrustRecord *r = qelTrustRecordFind(db)) {
        r->changed.clear();
        r->named.clear();
        r->everything = false;
    }
}

// After a propagation over every key at `now`: what a later one may start
// from. `reached` holds the keys the trust-signature pass reached (null:
// not all could be noted, and nothing is left to start from).
void recordBase(QELKeyDB *db, const std::vector<QELKeyObject *> &starters, const std::vector<QELKeyObject *> *reached,
                std::set<std::array<std::uint8_t, 20>> &pairs, const std::vector<QELKeyObject *> &sameName,
                QELTime now, const QELSettings *settings)
{
    QELTrustRecord *r = nullptr;
    try {
        r = &qelTrustRecordOf(db);
        ++r->passes;
        r->based = false;
        qelTrustOwnForget(*r);
        if (reached == nullptr)
            return;
        r->at = now;
        const Settled settled = settledFrom(settings);
        r->certDepth = settled.certDepth;
        r->completeValue = settled.completeValue;
        r->marginalValue = settled.marginalValue;
        r->axiomatic.clear();
        r->axiomatic.insert(starters.begin(), starters.end());
        r->trustSigKeys.clear();
        r->restrictions.clear();
        for (QELKeyObject *k : *reached)
            if (r->trustSigKeys.insert(k).second && qelKeyObjKeyInfo(k)->regex != nullptr)
                r->restrictions.emplace_back(k, qelKeyObjKeyInfo(k)->regex);
        r->trustSigPairs.swap(pairs);
        r->sameName.clear();
        r->sameName.insert(sameName.begin(), sameName.end());
        r->clock.clear();
        r->due.clear();
        r->keys = 0;
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
            if (!isTopLevelKey(k))
                continue;
            ++r->keys;
            if (const QELTime at = nextClockEvent(k, now); at != 0) {
                r->due.emplace(k, at);
                r->clock.emplace_back(at, k);
            }
        }
        std::make_heap(r->clock.begin(), r->clock.end(), std::greater<ClockEntry>());
        r->based = true;
    } catch (const std::bad_alloc &) {
        if (r != nullptr)
            r->based = false;
    }
}

// The trust held, brought up to date at `now`, stands until the first
// second the clock alone moves what it read: the record's next due key, or
// without one, the next event of any key.
void standFrom(QELKeyDB *db, QELTime now)
{
    QELTime until = 0;
    QELTrustRecord *r = qelTrustRecordFind(db);
    if (r != nullptr && r->based && !r->beside) {
        // Entries of keys scheduled again since go first.
        while (!r->clock.empty()) {
            const ClockEntry &front = r->clock.front();
            const auto at = r->due.find(front.second);
            if (at != r->due.end() && at->second == front.first)
                break;
            std::pop_heap(r->clock.begin(), r->clock.end(), std::greater<ClockEntry>());
            r->clock.pop_back();
        }
        until = r->clock.empty() ? 0 : r->clock.front().first;
    } else {
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
            if (!isTopLevelKey(k))
                continue;
            const QELTime at = nextClockEvent(k, now);
            if (at != 0 && (until == 0 || at < until))
                until = at;
        }
    }
    qelTrustSetSpan(db, now, until);
}

// After a propagation over part of the database, or beside a second one:
// the trust held no longer rests on one over every key.
void loseBase(QELKeyDB *db)
{
    if (QELTrustRecord *r = qelTrustRecordFind(db)) {
        ++r->passes;
        r->based = false;
        qelTrustOwnForget(*r);
    }
}

// Key steps named keys the propagation did not cover.
bool namedSince(QELKeyDB *db)
{
    const QELTrustRecord *r = qelTrustRecordFind(db);
    return r != nullptr && (!r->changed.empty() || r->everything);
}

} // namespace

QELStatus qelTrustPropagateLocal(QELKeySet *set, QELKeyDB *second, QELTime now, QELKeySet *changedSet)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    QELKeyDB *db = qelKeySetKeyDB(set);
    if (second == db)
        second = nullptr;
    // A second database is read as its own readers read it: its trust
    // brought up to date first, and read under the verdict lock they take
    // (the checks its readers make as they ask are written under it).
    std::unique_lock<QELRecursiveLock> beside;
    if (second != nullptr) {
        beside = std::unique_lock<QELRecursiveLock>(qelKeyVerdictLock());
        if (QELStatus s = qelKeyDBTrustUpToDate(second); s != QELError_NoErr)
            return s;
    }
    // What the searches check of its signatures (ones its own readers never
    // weighed) is worked out in this call's memory: nothing is written into
    // it, and its readers on other threads read it as it was.
    std::optional<QELCheckOverlay> besideChecks;
    if (second != nullptr)
        besideChecks.emplace(second);
    // Within a step that may be taken back, what trust changes is kept
    // first.
    if (QELStatus s = qelKeyDBUndoKeepAll(db); s != QELError_NoErr)
        return s;
    // Beside a second database over every key of a database a commit may
    // write, where the trust held rests on a propagation of it alone: what
    // each node held, so that the base goes on describing this database
    // alone (qelTrustOwnKeepMoved) and its commit starts from there.
    std::vector<QELTrustOwnValue> own;
    bool keepOwn = false;
    if (second != nullptr && set == qelKeyDBRootSet(db) && db->writable) {
        const QELTrustRecord *r = qelTrustRecordFind(db);
        keepOwn = r != nullptr && r->based && !r->everything;
        try {
            if (keepOwn)
                qelTrustOwnTake(db, own);
        } catch (const std::bad_alloc &) {
            keepOwn = false;
        }
    }
    // What is found through the second database's keys and trust is not
    // this database's own to write: its commit writes what it alone
    // answers, until a propagation over every key of it alone.
    if (second != nullptr)
        db->trustBeside = 1;
    const QELSettings *settings = qelContextGetSettings(db->context);
    bool changed = false;
    QELStatus failure = QELError_NoErr;
    ChangeLog log{&changed, changedSet, &failure};
    // Over every key, without a second database: what a later propagation
    // from the keys a step changes may start from.
    const bool whole = set == qelKeyDBRootSet(db) && second == nullptr;

    std::vector<QELKeyObject *> starters;
    if (QELStatus s = qelTrustRefreshValidity(db, set, now, true, &changed, changedSet, starters, &failure, second);
        s != QELError_NoErr) {
        // No search without every key that starts paths: the trust stays
        // stale, for the next reader to bring up to date.
        if (changed)
            qelKeyDBTrustChanged(db);
        loseBase(db);
        return s;
    }
    qelKeyDBRebuildSignerChains(db);
    std::vector<QELKeyObject *> reached;
    QELTrustBeside besideTrust;
    besideTrust.home = db;
    besideTrust.second = second;
    bool besideLost = false;
    std::set<std::array<std::uint8_t, 20>> pairs;
    const bool reachedNoted = applyTrustSigPass(starters, certDepth(settings), qelTrustCompleteValue(settings),
                                                now, true, whole ? &reached : nullptr, db, second,
                                                second != nullptr ? &besideTrust : nullptr, &besideLost, &pairs);
    if (besideLost && failure == QELError_NoErr)
        failure = QELError_OutOfMemory;
    if (whole)
        coverNamed(db);

    QELTrustSearch search{};
    search.db = db;
    search.second = second;
    search.now = now;
    search.maxDepth = certDepth(settings);
    QELTrustWeb web;
    web.beside = second != nullptr ? &besideTrust : nullptr;
    search.web = &web;
    // Over every key, what each leads on as (kept for a later propagation
    // from the keys a step changes), and where paths may still end. (A
    // second database's axiomatic keys end paths through copies of its
    // keys' signers, which no walk of its chains finds.)
    QELTrustEndings endings;
    std::vector<QELKeyObject *> sameName;
    if (whole) {
        try {
            const std::vector<QELKeyObject *> &axiomatic = starters;
            for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
                if (isTopLevelKey(k) && (noteLeadsOn(k) & QELKeyInfo_LeadsBySameName))
                    sameName.push_back(k);
            gatherEndings(axiomatic, sameName, endings);
            search.endings = &endings;
        } catch (const std::bad_alloc &) {
            search.endings = nullptr;
        }
    }
    // Paths end only at axiomatic keys: with none in either database no
    // search can find one, and none is started (each gathers a record for
    // every user ID and signer it meets, which for a ring just imported
    // would be all of them).
    const bool pathsCanEnd = holdsAxiomaticKey(db) || (second != nullptr && holdsAxiomaticKey(second));
    // A key or user ID that may not be vouched for is searched all the same,
    // and what the search found is dropped as it is written back: asked
    // only of what a path reached, the rule costs no check of the keys
    // nobody introduced.
    for (QELKeyObject *k = pathsCanEnd ? db->firstKey : nullptr; k != nullptr; k = k->next) {
        if (!isTopLevelKey(k) || !qelKeySetHas(k, set))
            continue;
        forLiveChildren(k, QELObjectType_UserID, [&](QELKeyObject *u) {
            if (qelKeySetHas(u, set))
                searchUserID(search, u);
        });
    }
    // A key held in both databases: a database of both holds the
    // certifications on its copy there (a certificate too) on the same user
    // ID here, so the copy's user IDs are searched over both databases and
    // what they find stands for that user ID here where it is more. Here
    // only, and only within the run: nothing is written into the second
    // database, and what rests on it is not this database's own to commit.
    for (QELKeyObject *k = pathsCanEnd && second != nullptr ? db->firstKey : nullptr; k != nullptr; k = k->next) {
        if (!isTopLevelKey(k) || !qelKeySetHas(k, set))
            continue;
        if (QELKeyObject *copy = copyIn(second, k); copy != nullptr)
            forLiveChildren(copy, QELObjectType_UserID, [&](QELKeyObject *v) {
                // Certificates only: an OpenPGP user ID's certifications
                // there are weighed with its own search (its counterpart),
                // where a search of the copy would use the second
                // database's standing of its introducers, which a database
                // of both does not (validity 3 beside it where one of both
                // reads 2).
                bool certificate = false;
                for (QELKeyObject *g = v->firstChild; g != nullptr && !certificate; g = g->next)
                    certificate = qelKeyObjIsLiveSignature(g) && qelKeyObjSigIsX509(g);
                if (!certificate)
                    return;
                std::size_t length = 0;
                const std::uint8_t *packet = qelKeyObjRawPacket(v, &length);
                QELKeyObject *twin = packet != nullptr ? qelKeyObjFindChildPacket(k, packet, length) : nullptr;
                if (!isLiveOfType(twin, QELObjectType_UserID) || !qelKeySetHas(twin, set))
                    return;
                QELUserIDInfo *ui = qelKeyObjUserIDInfo(twin);
                const std::optional<std::uint16_t> found = searchedConfidence(search, v);
                if (found && *found > ui->confidence)
                    ui->confidence = *found;
            });
    }
    qelMemPoolFreeAll(&db->trustPool);
    db->trustFree[0] = db->trustFree[1] = nullptr;
    g_lastSearch = {search.found, search.recordsAllocated, search.steps, search.cutShort,
                    web.keys.size(), web.userIDs.size()};

    // The validities the second database gives its copies stand in where
    // more, unless a key revoked here is not revoked there, or a trust
    // signature it counts no longer counts: they rest on its word, which a
    // database of both no longer takes.
    QELKeyDB *copiesFrom = besideTrust.missed ? nullptr : second;
    for (QELKeyObject *k = second != nullptr ? db->firstKey : nullptr; k != nullptr && copiesFrom != nullptr;
         k = k->next)
        if (isTopLevelKey(k) && (qelKeyObjKeyInfo(k)->trust & kTrustRevoked))
            if (QELKeyObject *copy = copyIn(second, k); copy != nullptr && !(qelKeyObjKeyInfo(copy)->trust & kTrustRevoked))
                copiesFrom = nullptr;
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        if (isTopLevelKey(k) && qelKeySetHas(k, set))
            writeBack(k, set, copiesFrom, second, settings, log);
    // Before the restrictions go: the record keeps them for later searches.
    if (whole && failure == QELError_NoErr)
        recordBase(db, starters, reachedNoted && search.endings != nullptr ? &reached : nullptr, pairs, sameName, now,
                   settings);
    else if (!keepOwn || failure != QELError_NoErr || !qelTrustOwnKeepMoved(db, own))
        loseBase(db);
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        if (qelKeyObjType(k) == QELObjectType_Key && !(k->flags & QELKeyObjFlag_NotLoaded))
            qelKeyObjKeyInfo(k)->regex = nullptr;
    if (changed)
        qelKeyDBTrustChanged(db);
    // Propagated over every key: what key steps added since counts now (but
    // for checks the searches themselves made, which a later one follows).
    // A propagation over every key of this database alone leaves nothing
    // that rests on a second database's (see below).
    if (whole && failure == QELError_NoErr)
        db->trustBeside = 0;
    if (failure == QELError_NoErr && set == qelKeyDBRootSet(db)) {
        // Beside a second database the nodes hold what both answer; the
        // trust a commit writes (this database's alone) was worked out
        // where it was.
        if (second == nullptr)
            db->trustClock.store(now, std::memory_order_release);
        standFrom(db, now);
        db->trustStale.store(whole && namedSince(db) ? 1 : 0, std::memory_order_release);
    }
    // Beside a second database, what memory that ran out left half worked
    // out is worked out again by the next reader.
    if (failure != QELError_NoErr && second != nullptr && set == qelKeyDBRootSet(db))
        qelKeyDBMarkTrustStale(db);
    return failure;
}

// ---- propagation from the keys steps changed --------------------------------------
//
// Validity is a function of what a user ID's search reads, and the search
// reads signers' standing (owner trust, axiomatic, revoked, expired, the
// trust-signature trust), not their validity. A search from a user ID of K
// reads the certifications on K's user IDs, the standing of each signer G
// of them at depth 1, and, where G leads on (an introducer, not axiomatic),
// the certifications on G's user IDs at depth 2 (through its user ID of the
// same name at depth 1 when its owner trust is nothing), and so on until
// only axiomatic signers count, at the certification depth. So a change to
// key X (its packets, its checks, its standing) reaches a user ID of K only
// along certifications X -> Z1 -> ... -> K where each Zi leads on, the
// number of steps through keys that do not lead by the same name being at
// most depth - 1; a change to an axiomatic key, or to the keys and
// signatures the trust-signature pass reads, reaches everything.
//
// From the keys named (qelKeyDBMarkTrustStale) and those whose clock moved:
//  1. Each is settled again (revocation marks, refresh of its expiry and
//     subkeys), and so is each key it revokes as a designated revoker; a
//     key whose trust byte moved is a changed key too. A changed key that
//     is, or was, axiomatic, or that the trust-signature pass reached or
//     reads, sends the propagation over every key.
//  2. From the changed keys, a walk along the certifications each made
//     (its signer chain, and those of keys of its ID), to the keys they lie
//     on: from a changed key when it leads on now or led on at the last
//     propagation, from any other when it leads on; a step through a key
//     that leads by the same name costs nothing, any other one; keys within
//     depth - 1 are met.
//  3. The user IDs of the keys met and settled are searched again and their
//     validity written; the signatures the settled keys made and bear get
//     their signers' levels.
// The result equals a propagation over every key at the same time, which
// is what the keyed test compares it with.

namespace qel::trustprop {

// Rounds of keys named while the previous round searched (a check made by
// a question the search asked) before a propagation over every key.
constexpr int kKeyedRounds = 3;

thread_local QELTrustChangeFigures g_lastChange{};

// Calls f for every key revocation recorded under the key or a key of its
// ID: one a designated revoker made counts once the revoker is held, and
// one recorded under a stranger of the revoker's ID is checked again with
// the revoker when the key it lies on is settled.
template <class F>
void forRevocationsOfTheID(QELKeyObject *key, F f)
{
    forChainsOfTheID(key, [&](QELKeyObject *s) {
        if (qelKeyObjIsLiveSignature(s) && qelSigType(s) == octet(SigType::KeyRevocation))
            f(s);
    });
}

// A live signature whose object and key are live: one a signer chain made
// again would hold.
bool isChainedSignature(QELKeyObject *sig)
{
    if (!qelKeyObjIsLiveSignature(sig))
        return false;
    for (void *p = qelKeyObjParent(sig); p != nullptr && !qelKeyObjIsKeyDBRecord(p);
         p = qelKeyObjParent(static_cast<QELKeyObject *>(p)))
        if (!qelKeyObjIsLive(static_cast<QELKeyObject *>(p)))
            return false;
    return true;
}

class KeyedPass {
public:
    KeyedPass(QELKeyDB *db, QELTrustRecord &record, QELTime now, const QELSettings *settings, ChangeLog &log)
        : db_(db), root_(qelKeyDBRootSet(db)), record_(record), now_(now), settings_(settings), log_(log),
          maxDepth_(certDepth(settings))
    {
    }

    // False: the changes reach everything. May throw std::bad_alloc.
    bool run(const std::vector<QELKeyObject *> &named)
    {
        for (QELKeyObject *k : named)
            addChanged(k);
        // 1. Settled again: the changed keys and those they revoke.
        for (std::size_t next = 0; next < changed_.size(); ++next) {
            QELKeyObject *x = changed_[next];
            if (reachesEverything(x))
                return false;
            if (isTopLevelKey(x) && !settle(x))
                return false;
            bool whole = true;
            forRevocationsOfTheID(x, [&](QELKeyObject *sig) {
                QELKeyObject *revoked = qelKeyObjTopKey(sig);
                if (whole && revoked != x && isTopLevelKey(revoked))
                    whole = settle(revoked);
            });
            if (!whole)
                return false;
        }
        // What the checks of the settling named is read from here on.
        std::erase_if(record_.changed, [&](QELKeyObject *k) { return settled_.count(k) != 0; });
        record_.named.clear();
        record_.named.insert(record_.changed.begin(), record_.changed.end());
        // 2. The keys whose validity the changes reach.
        if (!walk())
            return false;
        // 3. Searched and written.
        if (!propagate())
            return false;
        for (QELKeyObject *k : settledOrder_)
            if (isTopLevelKey(k))
                schedule(record_, k, now_);
        g_lastChange.changed = changed_.size();
        g_lastChange.settled = settledOrder_.size();
        g_lastChange.searched = reached_.size();
        return true;
    }

private:
    void addChanged(QELKeyObject *k)
    {
        if (changedSet_.insert(k).second) {
            changed_.push_back(k);
            // As the last propagation found it, before this one notes it
            // again.
            wasLeading_.emplace(k, qelKeyObjKeyInfo(k)->infoFlags & kLeadsOnMask);
        }
    }

    // (A key of a pair whose keys handed trust down is read by the pass, a
    // key of the pair that came since too: the certificates the pair made
    // count as each of them.)
    bool isTrustSigKey(QELKeyObject *k) const
    {
        if (record_.axiomatic.count(k) != 0 || record_.trustSigKeys.count(k) != 0 ||
            (isTopLevelKey(k) && (qelKeyObjKeyInfo(k)->trust & kTrustAxiomatic)))
            return true;
        std::array<std::uint8_t, 20> digest{};
        return !record_.trustSigPairs.empty() && !(k->flags & QELKeyObjFlag_NotLoaded) &&
               qelKeyObjMaterialFingerprint(k, digest.data()) == 20 && record_.trustSigPairs.count(digest) != 0;
    }

    // A change to the key reaches everything: it is or was axiomatic, the
    // trust-signature pass reached it, or it bears a trust signature by a
    // key the pass starts from or reached (the pass would read it).
    bool reachesEverything(QELKeyObject *k) const
    {
        if (isTrustSigKey(k))
            return true;
        bool read = false;
        forSignaturesOn(k, [&](QELKeyObject *sig) {
            read = read || (qelKeyObjSigInfo(sig)->trustDepth != 0 &&
                            mayBeSignedBy(sig, [&](QELKeyObject *signer) { return isTrustSigKey(signer); }));
        });
        return read;
    }

    // Revocation marks, expiry and subkeys settled again; a key whose
    // trust byte moved changed. False: the change reaches everything.
    bool settle(QELKeyObject *key)
    {
        if (!settled_.insert(key).second)
            return true;
        settledOrder_.push_back(key);
        if (reachesEverything(key))
            return false;
        QELKeyInfo *ki = qelKeyObjKeyInfo(key);
        bool kept = keepNode(key, log_);
        for (QELKeyObject *c = key->firstChild; c != nullptr && kept; c = c->next)
            if (isLiveOfType(c, QELObjectType_UserID) || isLiveOfType(c, QELObjectType_SubKey))
                kept = keepNode(c, log_);
        if (!kept)
            return false;
        const u8 before = ki->trust;
        if (QELStatus s = qelKeySettleRevocations(key, nullptr); s != QELError_NoErr && *log_.failure == QELError_NoErr)
            *log_.failure = s;
        std::vector<QELKeyObject *> starters;
        refreshKey(key, root_, now_, true, log_, starters, true);
        if (!starters.empty() || (ki->trust & kTrustAxiomatic))
            return false; // axiomatic (not so before: it would have been caught)
        if (ki->trust != before)
            addChanged(key);
        return true;
    }

    // The walk along certifications from the changed keys; false when it
    // meets a good part of the database (one propagation over all of it
    // costs less).
    bool walk()
    {
        const u32 reach = maxDepth_ > 0 ? maxDepth_ - 1 : 0;
        std::deque<QELKeyObject *> queue;
        for (QELKeyObject *k : changed_) {
            distance_[k] = 0;
            queue.push_back(k);
        }
        const std::size_t limit = std::max<std::size_t>(64, record_.keys / 2);
        while (!queue.empty()) {
            QELKeyObject *z = queue.front();
            queue.pop_front();
            const u32 d = distance_[z];
            const auto was = wasLeading_.find(z);
            const std::uint32_t flags =
                was != wasLeading_.end() ? was->second | leadsOn(z) : qelKeyObjKeyInfo(z)->infoFlags & kLeadsOnMask;
            if (!(flags & QELKeyInfo_LeadsOn))
                continue;
            const u32 cost = (flags & QELKeyInfo_LeadsBySameName) ? 0 : 1;
            if (d + cost > reach)
                continue;
            const auto meet = [&](QELKeyObject *sig) {
                QELKeyObject *w = qelKeyObjTopKey(sig);
                if (w == z || !isTopLevelKey(w) || !qelKeyObjIsLiveSignature(sig))
                    return;
                const auto [at, fresh] = distance_.try_emplace(w, d + cost);
                if (!fresh && at->second <= d + cost)
                    return;
                at->second = d + cost;
                if (cost == 0)
                    queue.push_front(w);
                else
                    queue.push_back(w);
            };
            // With what it may have made under a key of its ID: a search
            // checks those, and may find them its own.
            forSignaturesBy(z, meet, true);
            // And the certificates held under the other keys of its key
            // pair, which a search reads as made by it too (each pair
            // walked once for the least distance it is met at).
            forPairMates(z, d + cost, [&](QELKeyObject *mate) {
                forSignaturesBy(mate, [&](QELKeyObject *sig) {
                    if (qelKeyObjSigIsX509(sig))
                        meet(sig);
                });
            });
            if (distance_.size() > limit)
                return false;
        }
        for (const auto &entry : distance_)
            if (isTopLevelKey(entry.first))
                reached_.push_back(entry.first);
        for (QELKeyObject *k : settledOrder_)
            if (distance_.count(k) == 0 && isTopLevelKey(k))
                reached_.push_back(k);
        return true;
    }

    // Calls f for every other key of the key's key pair, unless the pair
    // was walked before at `distance` or less. May throw std::bad_alloc.
    template <class F>
    void forPairMates(QELKeyObject *key, u32 distance, F f)
    {
        std::array<std::uint8_t, 20> digest{};
        if (qelKeyObjMaterialFingerprint(key, digest.data()) != 20)
            return;
        const auto [at, fresh] = pairDistance_.try_emplace(digest, distance);
        if (!fresh && at->second <= distance)
            return;
        at->second = distance;
        std::vector<QELKeyObject *> mates;
        qelKeyMaterialIndexKeysOf(db_, digest.data(), mates);
        for (QELKeyObject *m : mates)
            if (m != key && isTopLevelKey(m))
                f(m);
    }

    // False when memory ran out before anything was written. May throw
    // std::bad_alloc (before anything is written).
    bool propagate()
    {
        // What the settled keys lead on as, from here on (the walk read
        // what they led on as before).
        for (QELKeyObject *k : settledOrder_) {
            if (noteLeadsOn(k) & QELKeyInfo_LeadsBySameName)
                record_.sameName.insert(k);
            else
                record_.sameName.erase(k);
        }
        QELTrustEndings endings;
        gatherEndings(record_.axiomatic, record_.sameName, endings);
        bool kept = true;
        for (QELKeyObject *k : reached_)
            if (settled_.count(k) == 0)
                forLiveChildren(k, QELObjectType_UserID, [&](QELKeyObject *u) { kept = kept && keepNode(u, log_); });
        if (!kept)
            return false;
        for (const auto &[key, regex] : record_.restrictions)
            qelKeyObjKeyInfo(key)->regex = regex;
        for (QELKeyObject *k : reached_)
            setConfidence(k, root_, canStartPaths(k) ? QELTrustValue_Certain : 0);
        QELTrustSearch search{};
        search.db = db_;
        search.now = now_;
        search.maxDepth = maxDepth_;
        QELTrustWeb web;
        search.web = &web;
        search.endings = &endings;
        if (!record_.axiomatic.empty())
            for (QELKeyObject *k : reached_)
                forLiveChildren(k, QELObjectType_UserID, [&](QELKeyObject *u) { searchUserID(search, u); });
        qelMemPoolFreeAll(&db_->trustPool);
        db_->trustFree[0] = db_->trustFree[1] = nullptr;
        g_lastSearch = {search.found, search.recordsAllocated, search.steps, search.cutShort,
                        web.keys.size(), web.userIDs.size()};
        for (QELKeyObject *k : reached_)
            writeUserIDs(k, root_, nullptr, nullptr, settings_, log_);
        // The levels of what the settled keys made (theirs may have moved)
        // and of what they bear (new signatures, checks that moved), as
        // signer chains made again would give them.
        for (QELKeyObject *k : settledOrder_) {
            if (!isTopLevelKey(k))
                continue;
            const u8 level = qelKeyObjKeyInfo(k)->trust & kTrustLevelMask;
            forSignaturesBy(k, [&](QELKeyObject *sig) {
                if (isChainedSignature(sig))
                    writeSignerLevel(sig, level, k, log_);
            });
            forSignaturesOn(k, [&](QELKeyObject *sig) {
                QELKeyObject *signer = qelKeyObjSigInfo(sig)->signer;
                if (signer != nullptr && isTopLevelKey(signer) && isChainedSignature(sig))
                    writeSignerLevel(sig, qelKeyObjKeyInfo(signer)->trust & kTrustLevelMask, k, log_);
            });
        }
        for (const auto &entry : record_.restrictions)
            qelKeyObjKeyInfo(entry.first)->regex = nullptr;
        return true;
    }

    QELKeyDB *db_;
    QELKeySet *root_;
    QELTrustRecord &record_;
    QELTime now_;
    const QELSettings *settings_;
    ChangeLog &log_;
    u32 maxDepth_;
    std::vector<QELKeyObject *> changed_;
    std::unordered_set<QELKeyObject *> changedSet_;
    std::unordered_map<QELKeyObject *, std::uint32_t> wasLeading_;
    std::unordered_set<QELKeyObject *> settled_;
    std::vector<QELKeyObject *> settledOrder_;
    std::unordered_map<QELKeyObject *, u32> distance_;
    std::map<std::array<std::uint8_t, 20>, u32> pairDistance_;
    std::vector<QELKeyObject *> reached_;
};

} // namespace

QELStatus qelTrustPropagateChanges(QELKeyDB *db, QELTime now)
{
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    const QELSettings *settings = qelContextGetSettings(db->context);
    QELKeySet *root = qelKeyDBRootSet(db);
    g_lastChange = {};
    const auto everyKey = [&]() -> QELStatus {
        g_lastChange.everyKey = true;
        qelTrustChangeWatchNote(db, nullptr); // settled and propagated over all: anything may move
        QELStatus s = qelKeyDBSettleRevocations(db, nullptr);
        if (s == QELError_NoErr)
            s = qelTrustPropagateLocal(root, nullptr, now, nullptr);
        return s;
    };
    QELTrustRecord *r = qelTrustRecordFind(db);
    if (r == nullptr || !r->based || r->beside || r->everything || now < r->at ||
        !(settledFrom(settings) == Settled{r->certDepth, r->completeValue, r->marginalValue}))
        return everyKey();
    bool changed = false;
    QELStatus failure = QELError_NoErr;
    for (int round = 0; round < kKeyedRounds; ++round) {
        try {
            std::vector<QELKeyObject *> named;
            named.swap(r->changed);
            r->named.clear();
            takeDue(*r, now, named);
            if (named.empty())
                break;
            ++r->passes;
            ChangeLog log{&changed, nullptr, &failure};
            log.journal = true;
            KeyedPass pass(db, *r, now, settings, log);
            if (!pass.run(named))
                return everyKey();
            ++g_lastChange.rounds;
        } catch (const std::bad_alloc &) {
            return everyKey();
        }
        if (failure != QELError_NoErr)
            break;
        r->at = now;
        db->trustClock.store(now, std::memory_order_release);
        if (r->everything)
            return everyKey();
    }
    if (changed)
        qelKeyDBTrustChanged(db);
    if (failure != QELError_NoErr) {
        // What this pass was to cover is covered by the next, over all.
        r->everything = true;
        return failure;
    }
    if (!r->changed.empty())
        return everyKey();
    standFrom(db, now);
    db->trustStale.store(0, std::memory_order_release);
    return QELError_NoErr;
}

void qelTrustClockStart(QELKeyDB *db, QELTime now)
{
    if (qelKeyDBIsValid(db))
        standFrom(db, now);
}

QELTrustChangeFigures qelTrustLastChangeFigures()
{
    return g_lastChange;
}

#ifdef QEL_TEST_HOOKS
void qelTrustSetSearchBudgetForTesting(std::uint64_t units)
{
    g_searchBudget.store(units != 0 ? units : QELTrustSearchBudget);
}
#endif

QELTrustSearchFigures qelTrustLastSearchFigures()
{
    return g_lastSearch;
}

