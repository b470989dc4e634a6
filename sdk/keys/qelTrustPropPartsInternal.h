// The pieces the trust propagation's parts share (qelTrustProp.cpp: the
// trust scale, refresh and trust signatures; qelTrustPath.cpp: the path
// search and the validities written from it; qelTrustPropagate.cpp: the
// propagation over every key and from the keys steps changed): how they walk
// the key tree, what they ask of the keys they meet, and what each part
// offers the others.
#pragma once

#include "qelTrustPropInternal.h"
#include "qelTrustStaleInternal.h"

#include "qelKeyDBChangeInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelPacketTypesInternal.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct QELSettings;
struct QELTrustBeside;

// ---- walking the key tree ---------------------------------------------------

namespace qel::trustprop {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

constexpr u8 kTrustAxiomatic = QELKeyTrust_Axiomatic;
constexpr u8 kTrustExpired = QELKeyTrust_Expired;
constexpr u8 kTrustRevoked = QELKeyTrust_Revoked;
constexpr u8 kTrustLevelMask = QELKeyTrust_LevelMask;
// The trust byte without its axiomatic mark and level.
constexpr u8 kTrustStateBits = u8(~(kTrustAxiomatic | kTrustLevelMask));
constexpr u8 kLevelRetired = 2; // revoked, expired, or axiomatic without a secret part

inline bool isLiveOfType(QELKeyObject *o, int type)
{
    return qelKeyObjIsLive(o) && qelKeyObjType(o) == type;
}

// Calls f for every live child of the given type, in child order.
template <class F>
void forLiveChildren(QELKeyObject *parent, int type, F f)
{
    for (QELKeyObject *c = parent->firstChild; c != nullptr; c = c->next)
        if (isLiveOfType(c, type))
            f(c);
}

inline QELKeyObject *firstLiveChild(QELKeyObject *parent, int type)
{
    for (QELKeyObject *c = parent->firstChild; c != nullptr; c = c->next)
        if (isLiveOfType(c, type))
            return c;
    return nullptr;
}

inline bool isTopLevelKey(QELKeyObject *k)
{
    return isLiveOfType(k, QELObjectType_Key) && !qelKeyObjIsX509NameEntry(k);
}

inline bool isCertificationType(u8 type) { return qel::packet::isKeySignatureClass(type); }

// A live key object of this or another database that can stand for a signer
// (a placeholder cannot).
inline bool isLiveKey(QELKeyObject *k)
{
    return k != nullptr && isTopLevelKey(k);
}

// What a propagation records about the objects it changed.
struct ChangeLog {
    bool *changed;
    QELKeySet *set;
    QELStatus *failure = nullptr; // the first key the set could not take
    QELKeyObject *lastAdded = nullptr;
    // Each node is kept for the take-back of the step under way before it
    // first changes (a propagation over part of the database keeps no
    // snapshot of all of it).
    bool journal = false;

    void note(QELKeyObject *key)
    {
        *changed = true;
        qelTrustChangeWatchNote(qelKeyObjKeyDB(key), key);
        if (set == nullptr || key == lastAdded)
            return;
        lastAdded = key;
        // The set tells the caller what to refetch: a key missing from it is
        // a failure of the propagation, reported once it has finished.
        const QELStatus s = qelKeySetAddObject(key, set);
        if (s != QELError_NoErr && failure != nullptr && *failure == QELError_NoErr)
            *failure = s;
    }
};

// The node kept for the step's take-back where the log asks; false when
// memory ran out (the failure is the propagation's, and the node is left as
// it is).
inline bool keepNode(QELKeyObject *node, ChangeLog &log)
{
    if (!log.journal || qelKeyDBUndoKeep(node))
        return true;
    if (log.failure != nullptr && *log.failure == QELError_NoErr)
        *log.failure = QELError_OutOfMemory;
    return false;
}

template <class T>
void store(T &field, T value, QELKeyObject *key, ChangeLog &log)
{
    if (field != value) {
        field = value;
        log.note(key);
    }
}

// ---- what propagation asks of the keys it meets --------------------------------
// The rules a propagation, whole or starting from what changed, asks of
// each key and user ID it weighs: the same as verdicts and encryption ask
// (qelKeyOpsInternal.h), and what the signatures held say now, whatever road
// brought them and whatever was asked before.

// A key no valid self-signature binds, or whose every user ID its owner
// withdrew (and that no direct-key signature binds), gets no validity and
// introduces no one.
inline bool keyMayVouch(QELKeyObject *key) { return qelKeyMayVouch(key); }

// A user ID its key does not bind (never validly self-signed, or withdrawn
// by its owner) gets no validity; certifications on it neither make its key
// valid nor let its key introduce.
inline bool userIDMayVouch(QELKeyObject *userID) { return qelUserIDIsBound(userID); }

// A signature counts once it verifies: one that nobody checked (a key step
// brought it, or a ring without trust packets) is checked when it is first
// weighed.
inline void checkUnchecked(QELKeyObject *sig, QELKeyDB *second)
{
    if (qelKeyObjIsLiveSignature(sig) && !qelSigHasCheckState(sig))
        static_cast<void>(qelKeySigCheckOne(qelKeyObjKeyDB(sig), sig, second, false, false, nullptr, nullptr,
                                            nullptr, nullptr)); // the state tells
}

// Calls f for every signature on the signer chains of the key and of the
// other keys and subkeys of its key ID.
template <class F>
void forChainsOfTheID(QELKeyObject *key, F f)
{
    // (A check f makes may move the signature to the chain of the key it
    // finds made it: the next one is taken first.)
    const auto chain = [&](QELKeyObject *signer) {
        for (QELKeyObject *s = qelKeyObjKeyInfo(signer)->firstSig, *next = nullptr; s != nullptr; s = next) {
            next = qelKeyObjSigInfo(s)->nextBySigner;
            f(s);
        }
    };
    chain(key);
    QELKeyDB *db = qelKeyObjKeyDB(key);
    const std::uint8_t *id = qelKeyObjKeyInfo(key)->keyID;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k))
        if (k != key && qelKeyObjIsKeyOrSubKey(k) && !(k->flags & QELKeyObjFlag_NotLoaded))
            chain(k);
}

// Whether another key than the one it is recorded under may have made the
// signature: one that names its issuer by key ID alone is recorded under
// the first key of that ID until a check tells which key of the ID made
// it, and until then any of them may have (a stranger holding an
// introducer's key ID must not silence the introducer).
inline bool signerUnsettled(QELKeyObject *sig)
{
    return !qelSigHasCheckState(sig) && qelKeyObjSigInfo(sig)->signer != nullptr;
}

// Whether pred holds for the signature's signer or, while its signer is
// unsettled, for another key of the signer's ID.
template <class Pred>
bool mayBeSignedBy(QELKeyObject *sig, Pred pred)
{
    QELKeyObject *signer = qelKeyObjSigInfo(sig)->signer;
    if (signer == nullptr)
        return false;
    if (pred(signer))
        return true;
    if (!signerUnsettled(sig) || (signer->flags & QELKeyObjFlag_NotLoaded))
        return false;
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    const std::uint8_t *id = qelKeyObjKeyInfo(signer)->keyID;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k))
        if (k != signer && !(k->flags & QELKeyObjFlag_NotLoaded) && pred(k))
            return true;
    return false;
}

// Calls f for every signature the key made (on its signer chain, or on
// that of a key sharing its key ID: a check may find a signature recorded
// under one of them made by the other, and the chains are made again only
// by a propagation over every key) and, with `unsettled`, every one it may
// have made (signerUnsettled).
template <class F>
void forSignaturesBy(QELKeyObject *key, F f, bool unsettled = false)
{
    forChainsOfTheID(key, [&](QELKeyObject *s) {
        if (qelKeyObjSigInfo(s)->signer == key || (unsettled && signerUnsettled(s)))
            f(s);
    });
}

// The signatures a trust-granting key made, checked before they are
// weighed (a revocation or a newer certification among them decides which
// one counts), with those it may have made under a key of its ID.
inline void checkSignaturesMadeBy(QELKeyObject *key)
{
    forSignaturesBy(key, [](QELKeyObject *s) { checkUnchecked(s, nullptr); }, true);
}

// The certification revocations alone: a ring's reader takes none as its
// trust packet says (a stale or altered ring must not unsay one), so the
// trust signatures read with their checks from a ring are weighed against
// the revocations checked now, as a fresh open of the same keys weighs
// them. Revocations are few.
inline void checkRevocationsMadeBy(QELKeyObject *key)
{
    forSignaturesBy(
        key,
        [](QELKeyObject *s) {
            if (qelSigType(s) == qel::packet::octet(qel::packet::SigType::CertificationRevocation))
                checkUnchecked(s, nullptr);
        },
        true);
}


// ---- what each part offers the others ------------------------------------------

constexpr std::uint32_t kDaySeconds = 86400;

// The owner trust from the owner-trust bytes a visitor hands over: the
// smallest probability among the defined bytes (0 when none is), raised to
// that of the trust-signature trust.
template <class Visit>
double ownerProbability(Visit visitBytes, std::uint8_t trustSigTrust)
{
    double m = 1.0;
    bool any = false;
    visitBytes([&](std::uint8_t byte) {
        if (byte == QELTrustByte_Undefined)
            return;
        any = true;
        m = std::min(m, qelTrustByteToProbability(byte));
    });
    if (!any)
        m = 0.0;
    const double floor = trustSigTrust != 0 ? qelTrustByteToProbability(trustSigTrust) : 0.0;
    return std::max(m, floor);
}


// What the last propagation's search did (qelTrustLastSearchFigures).
extern thread_local QELTrustSearchFigures g_lastSearch;
// The work one user ID's search may do (QELTrustSearchBudget, or a test's).
extern std::atomic<std::uint64_t> g_searchBudget;

// The certification depth the settings ask.
u32 certDepth(const QELSettings *settings);
// The key's copy in the other database (same fingerprint), or null.
QELKeyObject *copyIn(QELKeyDB *other, QELKeyObject *key);
// The live keys of the key pair with these public numbers (the digest of
// qelKeyObjMaterialFingerprint) that `other` holds and `own` does not (a
// key held in both is of the pair through its copy in `own`), appended to
// out. May throw std::bad_alloc.
void pairKeysOnlyIn(QELKeyDB *other, QELKeyDB *own, const std::uint8_t digest[20], std::vector<QELKeyObject *> &out);
// Whether a restriction (a regular expression; none: null) allows the
// certification.
bool restrictionMatches(QELKeyObject *sig, void *restriction);
// Whether a key of the second database is revoked in a database of what
// both hold, past its own mark there (a revocation its copy in `home`
// holds, or one by a designated revoker only `home` holds); memory that
// runs out leaves `failure` set.
bool revokedWithHome(QELKeyObject *g, QELKeyDB *home, QELStatus &failure);
// Live, axiomatic, neither expired nor revoked, with a secret part.
bool canStartPaths(QELKeyObject *key);
// The confidence of every user ID of the key that the set holds.
void setConfidence(QELKeyObject *key, QELKeySet *set, std::uint16_t confidence);
// The key's revocation and expiry state refreshed at `now`; an axiomatic
// key that starts paths joins `starters` (whose growth may throw
// std::bad_alloc). Beside a second database, as one of both reads it.
void refreshKey(QELKeyObject *key, QELKeySet *set, QELTime now, bool reset, ChangeLog &log,
                std::vector<QELKeyObject *> &starters, bool settle, QELKeyDB *second = nullptr);
// The trust-signature pass from the starters (see qelTrustProp.cpp); false
// when a key it reached could not be noted in `reached`, or a key pair of
// `home` whose keys handed trust down in `pairs` (by the digest of its
// public numbers: the certificates every key of the pair holds are the
// pass's web).
bool applyTrustSigPass(const std::vector<QELKeyObject *> &starters, u32 certDepth, u8 completeValue, QELTime now,
                       bool settle, std::vector<QELKeyObject *> *reached = nullptr, QELKeyDB *home = nullptr,
                       QELKeyDB *second = nullptr, QELTrustBeside *beside = nullptr, bool *outOfMemory = nullptr,
                       std::set<std::array<std::uint8_t, 20>> *pairs = nullptr);

// Of the path search (qelTrustPath.cpp):
// whether the key gives owner trust of its own (axiomatic, a trust
// signature's trust, or an owner trust on a user ID; the trust its trust
// signatures gave it left out where `byItsTrustSigs` is false);
bool isIntroducer(QELKeyObject *g, bool byItsTrustSigs = true);
// the search from the user ID, its confidence left on it;
void searchUserID(QELTrustSearch &search, QELKeyObject *userID);
// the same search, its confidence answered (none: no path found) and
// nothing written;
std::optional<std::uint16_t> searchedConfidence(QELTrustSearch &search, QELKeyObject *userID);
// whether the database holds an axiomatic key;
bool holdsAxiomaticKey(QELKeyDB *db);
// the signer's owner-trust level in the state of a signature it made;
void writeSignerLevel(QELKeyObject *sig, u8 level, QELKeyObject *key, ChangeLog &log);
// the validity of the key's user IDs from the confidence their searches
// left (and from the second database's copy, where it gives more), a key
// and user ID bound as their copies beside them in `beside` bind them too;
void writeUserIDs(QELKeyObject *key, QELKeySet *set, QELKeyDB *second, QELKeyDB *beside, const QELSettings *settings,
                  ChangeLog &log);
// the key's user IDs, and the levels of what it signed.
void writeBack(QELKeyObject *key, QELKeySet *set, QELKeyDB *second, QELKeyDB *beside, const QELSettings *settings,
               ChangeLog &log);

} // namespace qel::trustprop

// What a propagation beside a second database found of the keys held there
// only, in its own memory: the trust signatures' trust each took.
struct QELTrustBeside {
    // The trust and the restriction (a regular expression, or null) it
    // came with, as a key held here takes them.
    struct Taken {
        std::uint8_t trust = 0;
        void *regex = nullptr;
    };
    std::unordered_map<const QELKeyObject *, Taken> trust;
    // A trust signature the second database counts no longer counts over
    // what both hold, or a key it holds unrevoked is revoked there: the
    // validities it gives its copies rest on its word. (Found as the search
    // meets such a key too.)
    mutable bool missed = false;
    QELKeyDB *home = nullptr, *second = nullptr;
    // The CA certificates of each database that a key of their issuer's
    // name in it did not make, gathered at the first key of the other
    // that may have made one.
    std::optional<std::vector<QELKeyObject *>> refusedThere, refusedHere;
    // The certificates of each database that the CRLs of both revoke,
    // gathered at the first of them the call weighs: the pass and the
    // search read them so, as one database of both marks them, with
    // nothing marked (what the other database's CRLs say lasts only the
    // call).
    mutable std::optional<std::unordered_set<const QELKeyObject *>> revokedHere, revokedThere;
    mutable bool revokedHereUnread = false, revokedThereUnread = false; // CRLs not read with the other's
    // The certificates each database holds under their issuer's name (a
    // check found a key of the other made them), gathered likewise.
    std::optional<std::vector<QELKeyObject *>> namedThere, namedHere;
};

namespace qel::trustprop {
// Beside a second database, whether a certificate of either reads revoked
// by CRL as one database of both reads it: the newest CRLs of both decide
// (QELTrustBeside::revokedHere, revokedThere), not the mark its own
// database's CRLs set, which a newer CRL of the other replaces; only a
// mark held here that CRLs of another database set stays (it lasts until
// this database holds them, as a check beside keeps it). Another signature
// reads its own mark. May throw std::bad_alloc.
bool revokedByCRLBeside(const QELTrustBeside &beside, QELKeyObject *sig);
} // namespace qel::trustprop

// The web as the path search sees it, gathered as the search first meets
// each user ID and key. The search meets the user IDs near the axiomatic
// keys many times over (once per path that reaches them), so what depends
// on a certification alone is decided once here: a user ID keeps the array
// of its certifications that can lead anywhere (valid, of a certification
// type, by a live introducer whose restriction covers the user ID, with the
// second database's copy of the signer beside it), each marked countable
// (not revoked, current, the newest by its signer) or not; a key keeps its
// owner trust, its state and the user IDs it introduces.
struct QELTrustWeb {
    struct Key {
        QELKeyObject *key;
        double probability;
        bool axiomatic;
        bool retired;
        bool onPath;
        bool targetsMade;
        std::uint32_t firstTarget; // its user IDs that lead further, in targets
        std::uint32_t targetCount;
    };
    struct Candidate {
        std::uint32_t key;
        bool countedEarlier; // the signer certified a user ID listed before this one
    };
    struct Cert {
        QELKeyObject *sig;
        std::uint32_t firstCandidate;
        std::uint32_t candidateCount;
        bool countable;
    };
    struct UserID {
        QELKeyObject *userID;
        QELKeyObject *certifiedKey;
        std::uint64_t children; // what the search is charged for a visit
        std::uint32_t firstCert;
        std::uint32_t certCount;
    };
    std::vector<Key> keys;
    std::vector<Candidate> candidates;
    std::vector<Cert> certs;
    std::vector<UserID> userIDs;
    std::vector<QELKeyObject *> targets;
    std::unordered_map<const QELKeyObject *, std::uint32_t> keyIndex;
    std::unordered_map<const QELKeyObject *, std::uint32_t> userIDIndex;
    // Asked of a key or a user ID many times over, gathered in one walk of
    // its children at the first question: whether a key is an introducer;
    // the signers of a user ID; and, per key, where each of its user IDs
    // stands and each signer's countable-but-for-time certifications in the
    // order of its user IDs.
    struct Earlier {
        std::unordered_map<const QELKeyObject *, std::uint32_t> position;
        std::unordered_map<const QELKeyObject *, std::vector<std::pair<std::uint32_t, QELKeyObject *>>> bySigner;
    };
    std::unordered_map<const QELKeyObject *, bool> introducers;
    // The introducers among the keys of one key pair (by database and the
    // digest of the pair's public numbers), gathered at the first
    // certificate of the pair.
    std::map<std::pair<const QELKeyDB *, std::array<std::uint8_t, 20>>, std::vector<QELKeyObject *>> pairIntroducers;
    std::unordered_map<const QELKeyObject *, QELSiblingSigs> signers;
    std::unordered_map<const QELKeyObject *, Earlier> earlier;
    // Beside a second database: the trust its keys took from the
    // propagation's trust signatures (null: none beside).
    const QELTrustBeside *beside = nullptr;
    // Beside a second database: what a signer said of a user ID in its
    // other copy (the twin, or the user ID here for a certificate added
    // from the twin), read as one user ID of a database of both holds both:
    // per copy, its signatures by the key ID they name; per copy and
    // signer, the newest certification, certification revocation and
    // certificate that signer made there (the signer's key checks each once).
    struct Said {
        std::optional<std::uint32_t> certified, revoked, certificate;
    };
    std::unordered_map<const QELKeyObject *, std::unordered_map<std::uint64_t, std::vector<QELKeyObject *>>>
        byIssuer;
    std::map<std::pair<const QELKeyObject *, const QELKeyObject *>, Said> said;
    // Per object and key of the other database: of the OpenPGP words on
    // the object that no key of its own database made and that key made,
    // the newest certification (the earlier listed of one second) and the
    // newest revocation's creation.
    struct MakerSaid {
        QELKeyObject *newest = nullptr;
        std::optional<std::uint32_t> revoked;
    };
    std::map<std::pair<const QELKeyObject *, const QELKeyObject *>, MakerSaid> makerSaid;
};

