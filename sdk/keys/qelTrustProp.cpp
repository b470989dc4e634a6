// Trust and validity: the trust scale, the validity window and the
// combination of certification paths.
#include "qelTrustPropInternal.h"

#include "qelCheckWatchInternal.h"
#include "qelContextInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIDIndexInternal.h"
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

namespace {

// F = 7680 / ln 1000 and its inverse: trust byte 120 is a probability of
// 0.999. Beyond the cap on 1/(1-c) the value would leave 16 bits.
constexpr double kScale = 1111.7938736723245;
constexpr double kInverseScale = 0.0008994473019507992;
constexpr double kRatioCap = 3.973916614682823e25;

constexpr std::uint32_t kDaySeconds = 86400;

std::int32_t setting(const QELSettings *settings, std::int32_t id)
{
    return qelSettingsGetInt(settings, id, nullptr, nullptr);
}

std::uint8_t introducerValue(const QELSettings *settings, std::int32_t countId)
{
    const std::int32_t n = setting(settings, countId);
    if (n <= 0)
        return 0;
    const std::int32_t t = std::clamp(setting(settings, QELSetting_TrustThreshold), 0, 255);
    return static_cast<std::uint8_t>((n + t - 1) / n);
}

std::atomic<QELClockProc> g_clock{nullptr};
thread_local QELTrustSearchFigures g_lastSearch{};

} // namespace

#ifdef QEL_TEST_HOOKS
void qelTrustSetClockForTesting(QELClockProc now)
{
    g_clock.store(now);
}
#endif

QELTime qelTrustNow()
{
    if (QELClockProc clock = g_clock.load())
        return clock();
    // Not the guarded SDK time: while the guard refuses it answers 0, every
    // signature would look a lifetime ahead, and a commit or a closing
    // database would write validity 0 for every user ID into its rings.
    const std::time_t t = std::time(nullptr);
    return t <= 0 ? 0 : t >= std::time_t{UINT32_MAX} ? UINT32_MAX : static_cast<QELTime>(t);
}

std::uint16_t qelTrustValueFromRatio(double x)
{
    if (x >= kRatioCap)
        return QELTrustValue_Max;
    if (!(x >= 1.0)) // also NaN: no confidence at all
        return 0;
    return static_cast<std::uint16_t>(kScale * std::log(x) + 0.5);
}

double qelTrustValueToRatio(std::uint16_t value)
{
    return std::exp(value * kInverseScale);
}

std::uint8_t qelTrustValueToByte(std::uint16_t value)
{
    if (value == QELTrustValue_Certain)
        return QELTrustByte_Certain;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(value / 64u, QELTrustByte_Max));
}

std::uint16_t qelTrustByteToValue(std::uint8_t byte)
{
    if (byte == QELTrustByte_Certain)
        return QELTrustValue_Certain;
    if (byte > QELTrustByte_Max)
        return 0;
    return static_cast<std::uint16_t>(byte * 64u);
}

std::uint8_t qelTrustCompleteValue(const QELSettings *settings)
{
    return introducerValue(settings, QELSetting_CompletesNeeded);
}

std::uint8_t qelTrustMarginalValue(const QELSettings *settings)
{
    return introducerValue(settings, QELSetting_MarginalsNeeded);
}

std::uint8_t qelTrustLevelToValue(const QELSettings *settings, std::uint32_t level)
{
    switch (level) {
    case 1:
    case 2:
    case 3:
    case 4:
        return 0;
    case 5:
        return qelTrustMarginalValue(settings);
    case 6:
        return qelTrustCompleteValue(settings);
    case 7:
        return QELTrustByte_Certain;
    default:
        return QELTrustByte_Undefined;
    }
}

std::uint32_t qelTrustByteToLevel(const QELSettings *settings, std::uint8_t byte)
{
    if (byte == QELTrustByte_Certain)
        return 7;
    if (byte == QELTrustByte_Undefined)
        return 1;
    const std::uint32_t m = qelTrustMarginalValue(settings);
    const std::uint32_t c = qelTrustCompleteValue(settings);
    if (byte >= (m + 2 * c) / 3)
        return 6;
    if (byte < (2 * m) / 3)
        return 2;
    return 5;
}

std::uint8_t qelTrustLevelToNameTrust(std::uint32_t level)
{
    static constexpr std::uint8_t kNameTrust[8] = {0, 0, 1, 0, 0, 2, 3, 3};
    return level < 8 ? kNameTrust[level] : 0;
}

double qelTrustByteToProbability(std::uint8_t byte)
{
    return 1.0 - 1.0 / qelTrustValueToRatio(qelTrustByteToValue(byte));
}

std::uint16_t qelTrustValueFromProbability(double p)
{
    if (p >= 1.0)
        return QELTrustValue_Certain;
    return qelTrustValueFromRatio(1.0 / (1.0 - p));
}

namespace {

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

} // namespace

double qelTrustOwnerProbability(const std::uint8_t *userIDBytes, std::size_t count,
                                std::uint8_t trustSigTrust)
{
    return ownerProbability(
        [&](auto &&take) {
            for (std::size_t i = 0; i < count; ++i)
                take(userIDBytes[i]);
        },
        trustSigTrust);
}

bool qelTrustWindowIsCurrent(QELTime creation, std::uint32_t expiration, QELTime now)
{
    if (creation > now)
        return std::uint64_t{creation} < std::uint64_t{now} + kDaySeconds;
    // Unsigned on purpose: expiration 0 turns into "never".
    return static_cast<std::uint32_t>(now - creation) <= static_cast<std::uint32_t>(expiration - 1u);
}

bool qelTrustSigHasLapsed(QELTime creation, std::uint32_t expiration, QELTime now)
{
    return expiration != 0 && std::uint64_t{creation} + expiration <= now;
}

bool qelTrustKeyIsExpired(QELTime creation, std::uint16_t days, QELTime now)
{
    return creation < now && days != 0 && (now - creation) / kDaySeconds >= days;
}

QELTrustPath *qelTrustTakeStrongest(QELTrustPath **list, std::size_t keep)
{
    QELTrustPath *kept = nullptr;
    QELTrustPath **keptTail = &kept;
    for (std::size_t n = 0; n < keep && list != nullptr && *list != nullptr; ++n) {
        QELTrustPath **best = list;
        for (QELTrustPath **p = &(*list)->next; *p != nullptr; p = &(*p)->next)
            if ((*p)->product > (*best)->product)
                best = p;
        QELTrustPath *chosen = *best;
        *best = chosen->next;
        chosen->next = nullptr;
        *keptTail = chosen;
        keptTail = &chosen->next;
    }
    return kept;
}

namespace {

double combinePaths(const QELTrustPath *paths)
{
    // Distinct elements get an index; each path a bit mask over them.
    struct Distinct {
        const QELKeyObject *signer;
        const QELKeyObject *certified;
        double probability;
    };
    std::vector<Distinct> elements;
    std::vector<std::vector<std::size_t>> pathElements;
    for (const QELTrustPath *path = paths; path != nullptr; path = path->next) {
        if (pathElements.size() == QELTrustMaxPaths)
            return 0.0;
        std::vector<std::size_t> &indices = pathElements.emplace_back();
        for (const QELTrustPathElement *e = path->first; e != nullptr; e = e->next) {
            auto same = [e](const Distinct &d) { return d.signer == e->signer && d.certified == e->certified; };
            auto it = std::find_if(elements.begin(), elements.end(), same);
            if (it == elements.end()) {
                elements.push_back({e->signer, e->certified, e->probability});
                it = elements.end() - 1;
            }
            indices.push_back(static_cast<std::size_t>(it - elements.begin()));
        }
    }
    const std::size_t n = pathElements.size();
    if (n == 0)
        return 0.0;
    // A certain path makes the whole certain. The sum below says the same
    // in exact arithmetic, but its rounding would leave a direct
    // certification by an axiomatic key just short of certainty.
    for (const QELTrustPath *path = paths; path != nullptr; path = path->next)
        if (path->product >= 1.0)
            return 1.0;
    const std::size_t words = (elements.size() + 63) / 64 + 1;
    std::vector<std::uint64_t> masks(n * words, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t index : pathElements[i])
            masks[i * words + index / 64] |= std::uint64_t{1} << (index % 64);

    // union(s) = union(s without its lowest path) | mask(lowest path).
    const std::size_t subsets = std::size_t{1} << n;
    std::vector<std::uint64_t> unions(subsets * words, 0);
    double total = 0.0;
    for (std::size_t s = 1; s < subsets; ++s) {
        const std::size_t low = static_cast<std::size_t>(std::countr_zero(s));
        const std::size_t rest = s & (s - 1);
        double product = 1.0;
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t bits = unions[rest * words + w] | masks[low * words + w];
            unions[s * words + w] = bits;
            for (; bits != 0; bits &= bits - 1)
                product *= elements[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))].probability;
        }
        total += (std::popcount(s) % 2 == 1) ? product : -product;
    }
    return total;
}

} // namespace

double qelTrustCombinePaths(const QELTrustPath *paths)
{
    try {
        return combinePaths(paths);
    } catch (const std::bad_alloc &) {
        // No room to combine: the user ID gains nothing rather than too
        // much, and the propagation that asked fails (its watch sees it).
        qelCheckWatchNote(QELError_OutOfMemory);
        return 0.0;
    }
}


// ---- walking the key tree ---------------------------------------------------

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

constexpr u8 kTrustAxiomatic = QELKeyTrust_Axiomatic;
constexpr u8 kTrustExpired = QELKeyTrust_Expired;
constexpr u8 kTrustRevoked = QELKeyTrust_Revoked;
constexpr u8 kTrustLevelMask = QELKeyTrust_LevelMask;
// The trust byte without its axiomatic mark and level.
constexpr u8 kTrustStateBits = u8(~(kTrustAxiomatic | kTrustLevelMask));
constexpr u8 kLevelRetired = 2; // revoked, expired, or axiomatic without a secret part

bool isLiveOfType(QELKeyObject *o, int type)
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

QELKeyObject *firstLiveChild(QELKeyObject *parent, int type)
{
    for (QELKeyObject *c = parent->firstChild; c != nullptr; c = c->next)
        if (isLiveOfType(c, type))
            return c;
    return nullptr;
}

bool isTopLevelKey(QELKeyObject *k)
{
    return isLiveOfType(k, QELObjectType_Key) && !qelKeyObjIsX509NameEntry(k);
}

bool isCertificationType(u8 type) { return isKeySignatureClass(type); }

// A live key object of this or another database that can stand for a signer
// (a placeholder cannot).
bool isLiveKey(QELKeyObject *k)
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
bool keepNode(QELKeyObject *node, ChangeLog &log)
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
bool keyMayVouch(QELKeyObject *key) { return qelKeyMayVouch(key); }

// A user ID its key does not bind (never validly self-signed, or withdrawn
// by its owner) gets no validity; certifications on it neither make its key
// valid nor let its key introduce.
bool userIDMayVouch(QELKeyObject *userID) { return qelUserIDIsBound(userID); }

// A signature counts once it verifies: one that nobody checked (a key step
// brought it, or a ring without trust packets) is checked when it is first
// weighed.
void checkUnchecked(QELKeyObject *sig, QELKeyDB *second)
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
bool signerUnsettled(QELKeyObject *sig)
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
void checkSignaturesMadeBy(QELKeyObject *key)
{
    forSignaturesBy(key, [](QELKeyObject *s) { checkUnchecked(s, nullptr); }, true);
}

} // namespace

// ---- signature predicates ---------------------------------------------------

bool qelTrustRegexAllows(QELKeyObject *sig, QELKeyObject *key)
{
    if (!qelKeyObjIsLive(key) || qelKeyObjType(key) != QELObjectType_Key)
        return true;
    auto *regex = static_cast<QELRegex *>(qelKeyObjKeyInfo(key)->regex);
    if (regex == nullptr)
        return true;
    auto *userID = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
    if (!qelKeyObjIsUserID(userID))
        return false;
    std::size_t length = 0;
    const std::uint8_t *text = qelUserIDText(userID, &length);
    if (text == nullptr)
        return false;
    // Matched on a terminated copy: a user ID holding a zero byte never
    // matches, so the text after it cannot slip past the expression.
    return qelRegexMatchBytes(regex, text, length) == 1;
}

bool qelTrustSigRegexAllows(QELKeyObject *sig)
{
    return qelTrustRegexAllows(sig, qelSigSigner(sig));
}

bool qelTrustSigIsCurrent(QELKeyObject *sig, QELTime now)
{
    const QELSigInfo *si = qelKeyObjSigInfo(sig);
    if (!qelSigIsValid(sig) || qelSigIsRevokedByCRL(sig))
        return false;
    return qelTrustSigRegexAllows(sig) && qelTrustWindowIsCurrent(si->creation, si->expiration, now);
}

bool qelTrustSigIsCurrentCert(QELKeyObject *sig, QELTime now)
{
    return isLiveOfType(sig, QELObjectType_Signature) && isCertificationType(qelSigType(sig)) &&
           qelTrustSigIsCurrent(sig, now);
}

QELKeyObject *qelTrustNextSignerRun(QELKeyObject **cursor)
{
    QELKeyObject *first = *cursor;
    if (first == nullptr)
        return nullptr;
    QELKeyObject *chosen = first;
    void *object = qelKeyObjParent(first);
    QELKeyObject *c = qelKeyObjSigInfo(first)->nextBySigner;
    for (; c != nullptr && qelKeyObjParent(c) == object; c = qelKeyObjSigInfo(c)->nextBySigner) {
        if (!qelKeyObjIsLive(c))
            continue;
        const QELSigInfo *ci = qelKeyObjSigInfo(c);
        if (qelSigIsValid(c) && ci->creation > qelKeyObjSigInfo(chosen)->creation)
            chosen = c;
    }
    *cursor = c;
    return chosen;
}

// ---- refresh ---------------------------------------------------------------------

std::uint8_t qelTrustWithRevoked(std::uint8_t trust, bool revoked, bool topLevel)
{
    if (!revoked)
        return u8(trust & ~kTrustRevoked);
    return topLevel ? u8((trust & kTrustStateBits) | kTrustRevoked | kLevelRetired) : u8(trust | kTrustRevoked);
}

std::uint8_t qelTrustLevelAcrossRetirement(QELKeyInfo *ki, std::uint8_t trust)
{
    constexpr u8 retiredMarks = kTrustExpired | kTrustRevoked;
    const bool was = (ki->trust & retiredMarks) != 0, is = (trust & retiredMarks) != 0;
    // The axiomatic mark the retirement takes off goes and comes back with
    // the level: the user made the key axiomatic and never took it back.
    if (is && !was)
        ki->keptLevel = u8(QELKeyLevel_Kept | (ki->trust & kTrustLevelMask) |
                           ((ki->trust & kTrustAxiomatic) ? QELKeyLevel_Axiomatic : 0));
    else if (!is && was && (ki->keptLevel & QELKeyLevel_Kept)) {
        trust = u8((trust & ~kTrustLevelMask) | (ki->keptLevel & kTrustLevelMask));
        if (ki->keptLevel & QELKeyLevel_Axiomatic)
            trust |= kTrustAxiomatic;
        ki->keptLevel = 0;
    }
    return trust;
}

namespace {

// The same key (key ID, algorithm and creation) held as a top-level key in
// `other`, or null.
QELKeyObject *copyIn(QELKeyDB *other, QELKeyObject *key)
{
    if (other == nullptr || key == nullptr)
        return nullptr;
    const QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    for (QELKeyObject *k = qelKeyDBNextWithID(other, ki->keyID, nullptr); k != nullptr;
         k = qelKeyDBNextWithID(other, ki->keyID, k)) {
        const QELKeyInfo *o = qelKeyObjKeyInfo(k);
        if (isTopLevelKey(k) && o->creation == ki->creation && o->algorithm == ki->algorithm)
            return k;
    }
    return nullptr;
}

// The same subkey of `copy`, or null.
QELKeyObject *subKeyIn(QELKeyObject *copy, QELKeyObject *sub)
{
    const QELKeyInfo *si = qelKeyObjKeyInfo(sub);
    for (QELKeyObject *c = copy->firstChild; c != nullptr; c = c->next) {
        if (!isLiveOfType(c, QELObjectType_SubKey))
            continue;
        const QELKeyInfo *o = qelKeyObjKeyInfo(c);
        if (std::memcmp(o->keyID, si->keyID, 8) == 0 && o->creation == si->creation && o->algorithm == si->algorithm)
            return c;
    }
    return nullptr;
}

// A key revocation on `key` made by a revoker one of `designator`'s
// self-signatures designates (the two copies of one key, in the two
// databases): one its check found the revoker made, or, not checked (its
// copy did not designate the revoker), one the revoker is found to have
// made without writing anything. Memory that runs out leaves `failure`
// set (and answers no).
bool revokedByRevokerOf(QELKeyObject *key, QELKeyObject *designator, QELStatus &failure)
{
    std::vector<QELRevocationKeyEntry> entries;
    try {
        static_cast<void>(
            qelKeyObjRevocationKeys(designator, octet(qel::packet::SubpacketType::RevocationKey), entries));
    } catch (const std::bad_alloc &) {
        failure = QELError_OutOfMemory;
        return false;
    }
    for (QELKeyObject *s = key->firstChild; s != nullptr; s = s->next) {
        if (!qelKeyObjIsLiveSignature(s) || qelSigType(s) != octet(SigType::KeyRevocation))
            continue;
        QELKeyID id{};
        if (qelSigGetSignerID(s, &id) != QELError_NoErr)
            continue;
        for (const QELRevocationKeyEntry &e : entries) {
            QELKeyObject *revoker = e.revoker;
            if (!(e.cls & 0x80) || revoker == nullptr || !isTopLevelKey(revoker) || revoker == designator ||
                std::memcmp(qelKeyIDAtBytes(&id), qelKeyObjKeyInfo(revoker)->keyID, 8) != 0)
                continue;
            QELKeyObject *signer = qelSigSigner(s);
            bool made = false;
            if (qelSigIsChecked(s))
                made = qelSigIsValid(s) && signer != nullptr &&
                       (signer == revoker || copyIn(qelKeyObjKeyDB(signer), revoker) == signer);
            else if (const QELStatus v = qelKeySigVerifiesBy(s, revoker, &made); v != QELError_NoErr) {
                failure = v;
                return false;
            }
            if (made)
                return true;
        }
    }
    return false;
}

// Whether the second database's copy of the key or subkey makes it revoked
// in a database of what both hold: its copy there is revoked, or a
// designated revoker's revocation held in one copy counts by the
// designation held in the other. What could not be worked out for want of
// memory leaves *failure set (when still 0).
bool revokedBeside(QELKeyObject *part, QELKeyDB *second, QELStatus *failure)
{
    if (second == nullptr)
        return false;
    QELKeyObject *key = qelKeyObjTopKey(part);
    QELKeyObject *copy = copyIn(second, key);
    if (copy == nullptr)
        return false;
    if (part != key) {
        QELKeyObject *sub = subKeyIn(copy, part);
        return sub != nullptr && (qelKeyObjKeyInfo(sub)->trust & kTrustRevoked);
    }
    // The designations here count once their self-signatures are checked
    // (there, the second database's own readers checked them).
    QELStatus s = qelKeySigCheckSelfSigs(key, key);
    const bool revoked = s == QELError_NoErr && ((qelKeyObjKeyInfo(copy)->trust & kTrustRevoked) ||
                                                 revokedByRevokerOf(key, copy, s) || revokedByRevokerOf(copy, key, s));
    if (s != QELError_NoErr && failure != nullptr && *failure == QELError_NoErr)
        *failure = s;
    return revoked;
}

bool canStartPaths(QELKeyObject *key)
{
    const u8 trust = qelKeyObjKeyInfo(key)->trust;
    return (trust & kTrustAxiomatic) && !(trust & (kTrustExpired | kTrustRevoked)) && qelKeyObjIsSecret(key);
}

void setConfidence(QELKeyObject *key, QELKeySet *set, std::uint16_t confidence)
{
    forLiveChildren(key, QELObjectType_UserID, [&](QELKeyObject *u) {
        if (qelKeySetHas(u, set))
            qelKeyObjUserIDInfo(u)->confidence = confidence;
    });
}

// An axiomatic key that starts paths joins `starters`, whose growth may
// throw std::bad_alloc.
void refreshKey(QELKeyObject *key, QELKeySet *set, QELTime now, bool reset, ChangeLog &log,
                std::vector<QELKeyObject *> &starters, bool settle, QELKeyDB *second = nullptr)
{
    QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    // Written only where it changes: readers of the key's other flags (its
    // fingerprint asks whether the public packet was version 2) hold no
    // lock against a propagation.
    if (ki->infoFlags & QELKeyInfo_OnPath)
        ki->infoFlags &= ~QELKeyInfo_OnPath;
    // The restriction came with the trust-signature trust and goes with it:
    // kept alone it would narrow the key's word by a signature that no
    // longer counts.
    ki->trustSigTrust = 0;
    ki->regex = nullptr;
    if (reset)
        setConfidence(key, set, 0);

    // Beside a second database, as a database of what both hold would
    // read it.
    u8 trust = qelTrustWithRevoked(ki->trust, qelKeyPartIsRevoked(key, set, nullptr) || revokedBeside(key, second, log.failure),
                                   true);
    // An axiomatic key starts paths while the expiry its self-signatures
    // held state now (checked where nobody has) lies ahead; every other key
    // is asked when the search meets it as an introducer (keyOf). The pass
    // made as a ring is opened takes what its trust packets said.
    // (One expired with its mark kept is asked alike: the same question
    // that retired it says when it is lifted.)
    const bool axiomatic = (ki->trust & kTrustAxiomatic) != 0 || qelKeyObjIsAxiomaticKept(key);
    if (settle && axiomatic ? qelKeyPartIsExpired(key, now) : qelKeyObjHasExpired(key, now))
        trust = u8((trust & kTrustStateBits) | kTrustExpired | kLevelRetired);
    else
        trust = u8(trust & ~kTrustExpired);
    store(ki->trust, qelTrustLevelAcrossRetirement(ki, trust), key, log);

    forLiveChildren(key, QELObjectType_SubKey, [&](QELKeyObject *sub) {
        if (!qelKeySetHas(sub, set))
            return;
        QELKeyInfo *si = qelKeyObjKeyInfo(sub);
        u8 t = u8(si->trust & ~(kTrustExpired | kTrustRevoked));
        t = qelTrustWithRevoked(t, qelKeyPartIsRevoked(sub, set, nullptr) || revokedBeside(sub, second, log.failure), false);
        if (qelKeyPartIsExpired(sub, now))
            t |= kTrustExpired;
        store(si->trust, t, key, log);
    });

    // One that starts no path at this moment (no secret part held, or
    // nothing binds it now) reads retired, its mark and level kept as an
    // expiry keeps them; they come back once it starts paths again.
    const bool retired = (ki->trust & (kTrustExpired | kTrustRevoked)) != 0;
    if (retired || !(ki->trust & kTrustAxiomatic || qelKeyObjIsAxiomaticKept(key)))
        return;
    u8 t = ki->trust, kept = ki->keptLevel;
    if (!(t & kTrustAxiomatic)) {
        t = u8((t & ~kTrustLevelMask) | kTrustAxiomatic | (kept & kTrustLevelMask));
        kept = 0;
    }
    if (qelKeyObjIsSecret(key) && (!settle || keyMayVouch(key))) {
        store(ki->keptLevel, kept, key, log);
        store(ki->trust, t, key, log);
        starters.push_back(key);
        setConfidence(key, set, QELTrustValue_Certain);
    } else {
        store(ki->keptLevel, u8(QELKeyLevel_Kept | QELKeyLevel_Axiomatic | (t & kTrustLevelMask)), key, log);
        store(ki->trust, u8((t & kTrustStateBits) | kLevelRetired), key, log);
    }
}

} // namespace

namespace {

// The starters are gathered in the propagation's own memory, not linked
// through the keys: a second database's axiomatic keys end paths as its own
// propagation left them (the search reads their marks), and nothing of this
// propagation is written into them (threads may share that database).
QELStatus refreshValidity(QELKeyDB *db, QELKeySet *set, QELTime now, bool resetConfidence, bool *outChanged,
                          QELKeySet *changedSet, QELStatus *outFailure, bool settle,
                          std::vector<QELKeyObject *> &starters, QELKeyDB *second = nullptr)
{
    bool ignored = false;
    ChangeLog log{outChanged != nullptr ? outChanged : &ignored, changedSet, outFailure};
    starters.clear();
    try {
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
            if (!isTopLevelKey(k))
                continue;
            if (qelKeySetHas(k, set) || qelKeyObjIsAxiomatic(k) || qelKeyObjIsAxiomaticKept(k))
                refreshKey(k, set, now, resetConfidence, log, starters, settle, second);
        }
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    // The last found first, as the passes have always taken them.
    std::reverse(starters.begin(), starters.end());
    return QELError_NoErr;
}

} // namespace

QELStatus qelTrustRefreshValidity(QELKeyDB *db, QELKeySet *set, QELTime now, bool resetConfidence,
                                  bool *outChanged, QELKeySet *changedSet, std::vector<QELKeyObject *> &starters,
                                  QELStatus *outFailure, QELKeyDB *second)
{
    return refreshValidity(db, set, now, resetConfidence, outChanged, changedSet, outFailure, true, starters, second);
}

// ---- trust signatures -------------------------------------------------------

namespace {

// Every signature the key made whose trust counts at `now`: per signed
// object, the newest (qelTrustNextSignerRun).
template <class F>
void forCurrentTrustSigs(QELKeyObject *key, QELTime now, bool settle, F f)
{
    if (settle)
        checkSignaturesMadeBy(key);
    // A key sharing its key ID with others: what a check found it made may
    // stand on the chain of another of them, and the newest of a run is
    // asked of every signature by the key on the object.
    QELKeyDB *db = qelKeyObjKeyDB(key);
    const std::uint8_t *id = qelKeyObjKeyInfo(key)->keyID;
    QELKeyObject *first = qelKeyDBNextWithID(db, id, nullptr);
    const bool shared = first != nullptr && (first != key || qelKeyDBNextWithID(db, id, first) != nullptr);
    const auto newestOnItsObject = [&](QELKeyObject *r) {
        const std::uint32_t created = qelKeyObjSigInfo(r)->creation;
        for (QELKeyObject *c = static_cast<QELKeyObject *>(qelKeyObjParent(r))->firstChild; c != nullptr; c = c->next)
            if (c != r && qelKeyObjIsLiveSignature(c) && qelKeyObjSigInfo(c)->signer == key && qelSigIsValid(c) &&
                qelKeyObjSigInfo(c)->creation > created)
                return false;
        return true;
    };
    QELKeyObject *cursor = qelKeyObjKeyInfo(key)->firstSig;
    while (cursor != nullptr) {
        QELKeyObject *r = qelTrustNextSignerRun(&cursor);
        // A check may have found another key of the ID made it.
        if (qelKeyObjSigInfo(r)->trustDepth != 0 && qelKeyObjSigInfo(r)->signer == key &&
            qelTrustSigIsCurrentCert(r, now) && (!shared || newestOnItsObject(r)))
            f(r);
    }
    if (!shared)
        return;
    for (QELKeyObject *k = first; k != nullptr; k = qelKeyDBNextWithID(db, id, k)) {
        if (k == key || !qelKeyObjIsKeyOrSubKey(k) || (k->flags & QELKeyObjFlag_NotLoaded))
            continue;
        for (QELKeyObject *r = qelKeyObjKeyInfo(k)->firstSig; r != nullptr; r = qelKeyObjSigInfo(r)->nextBySigner)
            if (qelKeyObjIsLive(r) && qelKeyObjSigInfo(r)->trustDepth != 0 && qelKeyObjSigInfo(r)->signer == key &&
                qelSigIsValid(r) && qelTrustSigIsCurrentCert(r, now) && newestOnItsObject(r))
                f(r);
    }
}

} // namespace

namespace {

std::atomic<std::uint64_t> g_trustSigBudget{QELTrustSigBudget};

} // namespace

// What a propagation beside a second database found of the keys held there
// only, in its own memory: the trust signatures' trust each took.
struct QELTrustBeside {
    std::unordered_map<const QELKeyObject *, std::uint8_t> trust;
};

namespace {

// What one pass of trust signatures carries: the applications it may still
// make, and where it notes each key a signature it applied lies on (the
// pass's web, which a propagation from the keys a step changed must not
// touch), when asked.
struct TrustSigPass {
    u8 completeValue;
    QELTime now;
    std::uint64_t budget;
    bool settle; // what the signatures held say now, not what a ring's trust packets said
    std::vector<QELKeyObject *> *reached = nullptr;
    bool lost = false; // a key it reached could not be noted
    bool outOfMemory = false; // a key held in the second database only could not be noted
    // Beside a second database the pass goes over what both hold, as one
    // database of both would: `home` is the database propagated, whose
    // keys (a key held in both, its copy here) take the trust; a key held
    // only in `second` takes it in `beside`, the propagation's own memory
    // (nothing is written into the second database).
    QELKeyDB *home = nullptr;
    QELKeyDB *second = nullptr;
    QELTrustBeside *beside = nullptr;
};

bool isIn(QELKeyObject *o, QELKeyDB *db) { return db != nullptr && qelKeyObjKeyDB(o) == db; }

void forTrustSigsOfBoth(QELKeyObject *key, u32 depth, u8 granted, TrustSigPass &pass);

// One application, charged to the pass's budget: a web of trust signatures
// is walked once per run at every depth, so a clique of them costs its size
// to the power of the depth. A pass that has spent its budget hands nothing
// further down (trust can only come out lower).
void applyTrustSig(QELKeyObject *sig, u8 amount, u32 depth, TrustSigPass &pass)
{
    if (pass.budget == 0)
        return;
    --pass.budget;
    const u8 completeValue = pass.completeValue;
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    if (!qelSigIsExportable(sig)) {
        QELKeyObject *signer = si->signer;
        if (!isLiveKey(signer) || !(qelKeyObjIsAxiomatic(signer) || qelKeyObjIsSecret(signer)))
            return;
    }
    if (amount < completeValue && si->trustDepth >= 2)
        return;
    if (!qelTrustSigRegexAllows(sig))
        return;
    // A key or user ID its owner never bound takes nothing, in the pass
    // made as a ring is opened too: a ring's trust packets say the trust
    // signature verified, not that what it lies on was bound (a fresh open
    // of the same keys gives it nothing).
    QELKeyObject *key = qelKeyObjTopKey(sig);
    if (key == nullptr || !keyMayVouch(key))
        return;
    if (auto *userID = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
        qelKeyObjIsUserID(userID) && !userIDMayVouch(userID))
        return;
    // A key of the second database: its copy here takes the trust, or,
    // held there only, the pass's own record of it.
    if (isIn(key, pass.second)) {
        if (QELKeyObject *copy = copyIn(pass.home, key)) {
            key = copy;
        } else {
            // (A restriction on a key held there only is not carried: the
            // signature hands it nothing rather than more than it says.)
            if (qelSigHasRegExp(sig) || pass.beside == nullptr)
                return;
            u8 *trust = nullptr;
            try {
                trust = &pass.beside->trust[key];
            } catch (const std::bad_alloc &) {
                pass.outOfMemory = true;
                return;
            }
            const u8 granted = si->trustAmount;
            if (granted > *trust)
                *trust = granted;
            if (depth > 1 && si->trustDepth > 1)
                forTrustSigsOfBoth(key, std::min<u32>(si->trustDepth, depth) - 1, granted, pass);
            return;
        }
    }
    if (pass.reached != nullptr) {
        try {
            pass.reached->push_back(key);
        } catch (const std::bad_alloc &) {
            pass.reached = nullptr;
            pass.lost = true;
        }
    }
    QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    const u8 granted = si->trustAmount;
    if (qelSigHasRegExp(sig)) {
        if ((ki->trustSigTrust == 0 || ki->regex != nullptr) && granted > ki->trustSigTrust) {
            QELRegex *regex = qelSigRegex(sig);
            if (regex == nullptr)
                return; // an expression that does not compile: the signature counts for nothing
            ki->trustSigTrust = granted;
            ki->regex = regex;
        }
    } else if (ki->regex != nullptr) {
        ki->regex = nullptr;
        ki->trustSigTrust = granted;
    } else if (granted > ki->trustSigTrust) {
        ki->trustSigTrust = granted;
    }
    if (depth > 1 && si->trustDepth > 1)
        forTrustSigsOfBoth(key, std::min<u32>(si->trustDepth, depth) - 1, granted, pass);
}

// The current trust signatures the key made, applied: beside a second
// database, those its copy there made too, and those recorded here under a
// key of its ID when only the second database holds it (checked beside
// that database first; nothing there is checked or written).
void forTrustSigsOfBoth(QELKeyObject *key, u32 depth, u8 granted, TrustSigPass &pass)
{
    const auto apply = [&](QELKeyObject *r) { applyTrustSig(r, granted, depth, pass); };
    forCurrentTrustSigs(key, pass.now, pass.settle && !isIn(key, pass.second), apply);
    if (pass.second == nullptr)
        return;
    if (!isIn(key, pass.second)) {
        if (QELKeyObject *copy = copyIn(pass.second, key))
            forCurrentTrustSigs(copy, pass.now, false, apply);
        return;
    }
    if (copyIn(pass.home, key) != nullptr)
        return; // the copy here was taken first, and asks its own copy there
    const std::uint8_t *id = qelKeyObjKeyInfo(key)->keyID;
    for (QELKeyObject *k = qelKeyDBNextWithID(pass.home, id, nullptr); k != nullptr;
         k = qelKeyDBNextWithID(pass.home, id, k)) {
        if (!qelKeyObjIsPlaceholder(k))
            continue;
        forChainsOfTheID(k, [&](QELKeyObject *s) { checkUnchecked(s, pass.second); });
        // What the checks found the second database's key made is recorded
        // under the placeholder, as signer.
        for (QELKeyObject *r = qelKeyObjKeyInfo(k)->firstSig; r != nullptr; r = qelKeyObjSigInfo(r)->nextBySigner)
            if (qelKeyObjIsLive(r) && qelKeyObjSigInfo(r)->trustDepth != 0 && qelSigIsValid(r) &&
                qelTrustSigIsCurrentCert(r, pass.now))
                apply(r);
    }
}

} // namespace

void qelTrustApplyTrustSig(QELKeyObject *sig, std::uint8_t amount, std::uint32_t depth,
                           std::uint8_t completeValue, QELTime now)
{
    TrustSigPass pass{completeValue, now, g_trustSigBudget.load(), true};
    applyTrustSig(sig, amount, depth, pass);
}

#ifdef QEL_TEST_HOOKS
void qelTrustSetTrustSigBudgetForTesting(std::uint64_t applications)
{
    g_trustSigBudget.store(applications != 0 ? applications : QELTrustSigBudget);
}
#endif

namespace {

// With `settle`, what the signatures held say now (checked where nobody
// has, bound keys and user IDs only); without, what the ring's trust
// packets said, as a ring is opened. False when a key it reached could not
// be noted in `reached`.
// Beside a second database (`beside` given), over what both hold as one
// database of both: the second database's axiomatic keys that start paths
// hand trust down too, what they reach here is written here, and what they
// reach there only is kept in `beside`.
bool applyTrustSigPass(const std::vector<QELKeyObject *> &starters, u32 certDepth, u8 completeValue, QELTime now,
                       bool settle, std::vector<QELKeyObject *> *reached = nullptr, QELKeyDB *home = nullptr,
                       QELKeyDB *second = nullptr, QELTrustBeside *beside = nullptr, bool *outOfMemory = nullptr)
{
    TrustSigPass pass{completeValue, now, g_trustSigBudget.load(), settle, reached};
    pass.home = home;
    pass.second = beside != nullptr ? second : nullptr;
    pass.beside = beside;
    for (QELKeyObject *k : starters)
        forTrustSigsOfBoth(k, certDepth, QELTrustByte_Certain, pass);
    if (pass.second != nullptr)
        for (QELKeyObject *k = second->firstKey; k != nullptr; k = k->next)
            if (isTopLevelKey(k) && canStartPaths(k) && keyMayVouch(k))
                forTrustSigsOfBoth(k, certDepth, QELTrustByte_Certain, pass);
    if (outOfMemory != nullptr)
        *outOfMemory = pass.outOfMemory;
    return !pass.lost;
}

u32 certDepth(const QELSettings *settings)
{
    return static_cast<u32>(std::max(setting(settings, QELSetting_CertDepth), 0));
}

} // namespace

QELStatus qelKeyDBApplyTrustSigs(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    const QELTime now = qelTrustNow();
    const QELSettings *settings = qelContextGetSettings(db->context);
    std::vector<QELKeyObject *> starters;
    if (QELStatus s = refreshValidity(db, db->rootSet, now, false, nullptr, nullptr, nullptr, false, starters);
        s != QELError_NoErr)
        return s;
    qelKeyDBRebuildSignerChains(db);
    static_cast<void>(
        applyTrustSigPass(starters, certDepth(settings), qelTrustCompleteValue(settings), now, false));
    return QELError_NoErr;
}

// ---- owner trust of a key -------------------------------------------------------

double qelKeyTrustProbability(QELKeyObject *key)
{
    return ownerProbability(
        [key](auto &&take) {
            forLiveChildren(key, QELObjectType_UserID,
                            [&](QELKeyObject *u) { take(qelKeyObjUserIDInfo(u)->ownerTrust); });
        },
        qelKeyObjKeyInfo(key)->trustSigTrust);
}

// ---- path search ---------------------------------------------------------------

namespace {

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

    bool isRevoked(QELKeyObject *sig) const
    {
        if (gathered_)
            return gathered_->isRevoked(sig);
        if (!qelSigIsRevocable(sig))
            return false;
        if (qelSigIsRevokedByCRL(sig))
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

// Valid, not revoked (as its siblings tell) and current.
template <class Sibs>
bool sigIsCountable(QELKeyObject *sig, const Sibs &siblings, QELTime now)
{
    const QELSigInfo *si = qelKeyObjSigInfo(sig);
    return qelSigIsValid(sig) && !siblings.isRevoked(sig) &&
           qelTrustWindowIsCurrent(si->creation, si->expiration, now);
}

bool isIntroducer(QELKeyObject *g)
{
    const QELKeyInfo *gi = qelKeyObjKeyInfo(g);
    if ((gi->trust & kTrustAxiomatic) || gi->trustSigTrust != 0)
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
    std::unordered_map<const QELKeyObject *, QELSiblingSigs> signers;
    std::unordered_map<const QELKeyObject *, Earlier> earlier;
    // Beside a second database: the trust its keys took from the
    // propagation's trust signatures (null: none beside).
    const QELTrustBeside *beside = nullptr;
};

namespace {

using Web = QELTrustWeb;

// The trust-signature trust of a key the search meets: for a key of the
// second database, what this propagation's trust signatures gave it, where
// more than what its own gave.
u8 trustSigTrustOf(const Web &web, QELKeyObject *g)
{
    u8 trust = qelKeyObjKeyInfo(g)->trustSigTrust;
    if (web.beside != nullptr)
        if (const auto at = web.beside->trust.find(g); at != web.beside->trust.end() && at->second > trust)
            trust = at->second;
    return trust;
}

// isIntroducer, asked once per key. May throw std::bad_alloc.
bool isIntroducer(Web &web, QELKeyObject *g)
{
    const auto [at, made] = web.introducers.try_emplace(g, false);
    if (made)
        at->second = (isIntroducer(g) || trustSigTrustOf(web, g) != 0) && keyMayVouch(g);
    return at->second;
}

// The signer already certified a user ID listed before this one (validly,
// unrevoked, currently, under a restriction that allows g): each link from
// an introducer to a key counts once. May throw std::bad_alloc.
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
            for (QELKeyObject *c = v->firstChild; c != nullptr; c = c->next)
                if (isLiveOfType(c, QELObjectType_Signature) && qelSigIsValid(c) && !siblings.isRevoked(c))
                    e.bySigner[qelKeyObjSigInfo(c)->signer].emplace_back(position, c);
        }
    }
    const auto here = e.position.find(userID);
    const auto certs = e.bySigner.find(qelKeyObjSigInfo(sig)->signer);
    if (here == e.position.end() || certs == e.bySigner.end())
        return false;
    for (const auto &[position, c] : certs->second) {
        if (position >= here->second)
            break;
        const QELSigInfo *ci = qelKeyObjSigInfo(c);
        if (qelTrustWindowIsCurrent(ci->creation, ci->expiration, now) && qelTrustRegexAllows(c, g))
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
    const bool retired = (gi->trust & kTrustRevoked) != 0 || qelKeyPartIsExpired(g, now);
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

// The user ID's record, made on first sight. May throw std::bad_alloc.
std::uint32_t userIDOf(QELTrustSearch &search, QELKeyObject *userID)
{
    Web &web = *search.web;
    if (const auto at = web.userIDIndex.find(userID); at != web.userIDIndex.end())
        return at->second;
    Web::UserID record{userID, qelKeyObjTopKey(userID), 0, std::uint32_t(web.certs.size()), 0};
    // What the introducers said of it counts once it verifies: their
    // certifications and revocations nobody checked are checked first.
    for (QELKeyObject *s = userID->firstChild; s != nullptr; s = s->next) {
        ++record.children;
        if (!isLiveOfType(s, QELObjectType_Signature) || qelSigHasCheckState(s))
            continue;
        // By any introducer of the signer's key ID: a signature that names
        // its issuer by key ID alone is recorded under the first key of the
        // ID, which may be a stranger's.
        QELKeyObject *g = qelKeyObjSigInfo(s)->signer;
        if (mayBeSignedBy(s, [&](QELKeyObject *k) { return isLiveKey(k) && isIntroducer(web, k); }) ||
            (!isLiveKey(g) && search.second != nullptr))
            checkUnchecked(s, search.second);
    }
    const Siblings siblings(userID, record.children);
    for (QELKeyObject *s = userID->firstChild; s != nullptr; s = s->next) {
        if (!isLiveOfType(s, QELObjectType_Signature))
            continue;
        const QELSigInfo *si = qelKeyObjSigInfo(s);
        if (!isCertificationType(si->type) || !(si->state & QELSigState_Valid))
            continue;
        QELKeyObject *candidates[2] = {si->signer, nullptr};
        if (search.second != nullptr && qelKeyObjKeyDB(s) != search.second) {
            QELKeyID id{};
            if (qelSigGetSignerID(s, &id) == QELError_NoErr &&
                qelKeyDBFindKeyByIDLocal(search.second, &id, false, false, &candidates[1]) != QELError_NoErr)
                candidates[1] = nullptr;
            // A key revoked here (as both databases' copies together say)
            // introduces nothing through its copy there either.
            if (candidates[1] != nullptr && isLiveKey(candidates[0]) &&
                (qelKeyObjKeyInfo(candidates[0])->trust & kTrustRevoked) &&
                copyIn(search.second, candidates[0]) == candidates[1])
                candidates[1] = nullptr;
        }
        Web::Cert cert{s, std::uint32_t(web.candidates.size()), 0, false};
        bool screened = false;
        for (QELKeyObject *g : candidates) {
            if (!isLiveKey(g) || !isIntroducer(web, g))
                continue;
            // One key met in both databases is one introducer: its copy in
            // the second database stands in only when the first has no word
            // to give, or the same word would count twice.
            if (g == candidates[0])
                candidates[1] = nullptr;
            if (!qelTrustRegexAllows(s, g))
                continue;
            if (!screened) {
                screened = true;
                cert.countable = sigIsCountable(s, siblings, search.now) && siblings.isNewestBySigner(s);
            }
            // Asked of links past the first only (each link from an
            // introducer to a key counts once).
            const bool earlier = cert.countable && signerCountedEarlier(web, s, userID, g, search.now);
            web.candidates.push_back({keyOf(web, g, search.now), earlier});
            ++cert.candidateCount;
        }
        if (cert.candidateCount != 0) {
            web.certs.push_back(cert);
            ++record.certCount;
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
    const std::uint32_t firstTarget = std::uint32_t(web.targets.size());
    for (QELKeyObject *v = g->firstChild; v != nullptr; v = v->next) {
        if (!isLiveOfType(v, QELObjectType_UserID))
            continue;
        const u8 ownerTrust = qelKeyObjUserIDInfo(v)->ownerTrust;
        if (((ownerTrust != 0 && ownerTrust != QELTrustByte_Undefined) || (v == first && trustSigTrust != 0)) &&
            userIDMayVouch(v))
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

namespace {

std::uint16_t confidenceOf(QELTrustSearch &search)
{
    QELTrustPath *kept = qelTrustTakeStrongest(&search.head.next, QELTrustMaxPaths);
    returnPaths(search.db, search.head.next);
    search.head.next = nullptr;
    const double p = qelTrustCombinePaths(kept);
    returnPaths(search.db, kept);
    return qelTrustValueFromProbability(p);
}

void searchUserID(QELTrustSearch &search, QELKeyObject *userID)
{
    search.head = QELTrustPath{};
    search.held = 0;
    search.chain = nullptr;
    search.budget = g_searchBudget.load();
    search.exhausted = false;
    // A failed allocation ends the search; what was found still counts.
    static_cast<void>(qelTrustFindPaths(search, userID, &search.head, &search.chain, 1, nullptr));
    search.cutShort += search.exhausted;
    if (search.head.next != nullptr)
        qelKeyObjUserIDInfo(userID)->confidence = confidenceOf(search);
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
void writeUserIDs(QELKeyObject *key, QELKeySet *set, QELKeyDB *second, const QELSettings *settings, ChangeLog &log);

// The user IDs first: whether the key may be vouched for checks its
// self-signatures where nobody has, and the levels of what it signed follow
// those checks.
void writeBack(QELKeyObject *key, QELKeySet *set, QELKeyDB *second, const QELSettings *settings,
               ChangeLog &log)
{
    writeUserIDs(key, set, second, settings, log);
    QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    const u8 level = ki->trust & kTrustLevelMask;
    for (QELKeyObject *s = ki->firstSig; s != nullptr; s = qelKeyObjSigInfo(s)->nextBySigner)
        writeSignerLevel(s, level, key, log);
}

void writeUserIDs(QELKeyObject *key, QELKeySet *set, QELKeyDB *second, const QELSettings *settings, ChangeLog &log)
{
    int vouches = -1; // not asked yet
    const auto keyVouches = [&] {
        if (vouches < 0)
            vouches = keyMayVouch(key) ? 1 : 0;
        return vouches == 1;
    };
    QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    QELKeyObject *counterpart = nullptr;
    if (second != nullptr) {
        QELKeyID id{};
        qelKeyObjGetKeyID(key, nullptr, &id);
        if (qelKeyDBFindKeyByIDLocal(second, &id, false, false, &counterpart) != QELError_NoErr)
            counterpart = nullptr;
    }
    forLiveChildren(key, QELObjectType_UserID, [&](QELKeyObject *u) {
        if (!qelKeySetHas(u, set))
            return;
        QELUserIDInfo *ui = qelKeyObjUserIDInfo(u);
        u8 v = 0;
        // Whether the key and user ID may be vouched for is asked only of
        // what a path (or the second database) reached: anything else gets
        // none all the same.
        const bool counts = !(ki->trust & kTrustRevoked) && (ui->confidence != 0 || counterpart != nullptr) &&
                            keyVouches() && userIDMayVouch(u);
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

// ---- what a propagation over every key leaves to start from ------------------------

namespace {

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
// search tells which count). May throw std::bad_alloc.
template <class Keys>
void gatherSignedUserIDs(const Keys &signers, std::unordered_set<const QELKeyObject *> &out)
{
    for (QELKeyObject *k : signers)
        forSignaturesBy(
            k,
            [&](QELKeyObject *sig) {
                auto *object = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
                if (qelKeyObjIsUserID(object))
                    out.insert(object);
            },
            true);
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
                const std::vector<QELKeyObject *> &sameName, QELTime now, const QELSettings *settings)
{
    QELTrustRecord *r = nullptr;
    try {
        r = &qelTrustRecordOf(db);
        ++r->passes;
        r->based = false;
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
    if (r != nullptr && r->based) {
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
    // Within a step that may be taken back, what trust changes is kept
    // first.
    if (QELStatus s = qelKeyDBUndoKeepAll(db); s != QELError_NoErr)
        return s;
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
    bool besideLost = false;
    const bool reachedNoted = applyTrustSigPass(starters, certDepth(settings), qelTrustCompleteValue(settings),
                                                now, true, whole ? &reached : nullptr, db, second,
                                                second != nullptr ? &besideTrust : nullptr, &besideLost);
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
    qelMemPoolFreeAll(&db->trustPool);
    db->trustFree[0] = db->trustFree[1] = nullptr;
    g_lastSearch = {search.found, search.recordsAllocated, search.steps, search.cutShort,
                    web.keys.size(), web.userIDs.size()};

    // The validities the second database gives its copies stand in where
    // more, unless a key revoked here is not revoked there: they rest on
    // its word, which a database of both no longer takes.
    QELKeyDB *copiesFrom = second;
    for (QELKeyObject *k = second != nullptr ? db->firstKey : nullptr; k != nullptr && copiesFrom != nullptr;
         k = k->next)
        if (isTopLevelKey(k) && (qelKeyObjKeyInfo(k)->trust & kTrustRevoked))
            if (QELKeyObject *copy = copyIn(second, k); copy != nullptr && !(qelKeyObjKeyInfo(copy)->trust & kTrustRevoked))
                copiesFrom = nullptr;
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        if (isTopLevelKey(k) && qelKeySetHas(k, set))
            writeBack(k, set, copiesFrom, settings, log);
    // Before the restrictions go: the record keeps them for later searches.
    if (whole && failure == QELError_NoErr)
        recordBase(db, starters, reachedNoted && search.endings != nullptr ? &reached : nullptr, sameName, now,
                   settings);
    else
        loseBase(db);
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        if (qelKeyObjType(k) == QELObjectType_Key && !(k->flags & QELKeyObjFlag_NotLoaded))
            qelKeyObjKeyInfo(k)->regex = nullptr;
    if (changed)
        qelKeyDBTrustChanged(db);
    // Propagated over every key: what key steps added since counts now (but
    // for checks the searches themselves made, which a later one follows).
    if (failure == QELError_NoErr && set == qelKeyDBRootSet(db)) {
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

namespace {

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

    bool isTrustSigKey(QELKeyObject *k) const
    {
        return record_.axiomatic.count(k) != 0 || record_.trustSigKeys.count(k) != 0 ||
               (isTopLevelKey(k) && (qelKeyObjKeyInfo(k)->trust & kTrustAxiomatic));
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
            // With what it may have made under a key of its ID: a search
            // checks those, and may find them its own.
            forSignaturesBy(
                z,
                [&](QELKeyObject *sig) {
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
                },
                true);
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
            writeUserIDs(k, root_, nullptr, settings_, log_);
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
        QELStatus s = qelKeyDBSettleRevocations(db, nullptr);
        if (s == QELError_NoErr)
            s = qelTrustPropagateLocal(root, nullptr, now, nullptr);
        return s;
    };
    QELTrustRecord *r = qelTrustRecordFind(db);
    if (r == nullptr || !r->based || r->everything || now < r->at ||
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

// ---- the public entry ---------------------------------------------------------

QELStatus qelKeySetPropagateTrust(QELKeySet *set, QELKeyDB *second)
{
    if (!qelKeySetIsValid(set) || (second != nullptr && !qelKeyDBIsValid(second)))
        return QELError_BadParams;
    QEL_ENTER();
    if (second == qelKeySetKeyDB(set))
        second = nullptr;
    QELKeyDB *db = qelKeySetKeyDB(set);
    if (qelKeyDBIsRemote(db))
        return qelKeysService().trustPropagate(set, second, qelTrustNow());
    // A propagation that fails (memory ran out as it searched, or as a
    // check it made verified) leaves the trust stale over every key: what
    // it left half done is propagated again before anything reads it.
    const QELCheckWatch watch;
    QELStatus s = qelTrustPropagateLocal(set, second, qelTrustNow(), nullptr);
    if (s == QELError_NoErr)
        s = watch.failure();
    if (s != QELError_NoErr)
        qelKeyDBMarkTrustStale(db);
    return s;
}
