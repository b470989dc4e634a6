// Trust and validity: the trust scale, the validity window and the
// combination of certification paths.
#include "qelTrustPropInternal.h"
#include "qelTrustPropPartsInternal.h"

#include "qelCheckWatchInternal.h"
#include "qelContextInternal.h"
#include "qelKeyBuildInternal.h"
#include "qelKeyCRLCheckInternal.h"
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
#include "qelX509ServicesInternal.h"

#include <atomic>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <functional>
#include <mutex>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <unordered_map>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::isKeySignatureClass;
using namespace qel::trustprop;

namespace qel::trustprop {

// F = 7680 / ln 1000 and its inverse: trust byte 120 is a probability of
// 0.999. Beyond the cap on 1/(1-c) the value would leave 16 bits.
constexpr double kScale = 1111.7938736723245;
constexpr double kInverseScale = 0.0008994473019507992;
constexpr double kRatioCap = 3.973916614682823e25;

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

namespace qel::trustprop {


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

namespace qel::trustprop {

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



// ---- signature predicates ---------------------------------------------------

namespace qel::trustprop {

bool restrictionMatches(QELKeyObject *sig, void *restriction)
{
    auto *regex = static_cast<QELRegex *>(restriction);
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

} // namespace

bool qelTrustRegexAllows(QELKeyObject *sig, QELKeyObject *key)
{
    if (!qelKeyObjIsLive(key) || qelKeyObjType(key) != QELObjectType_Key)
        return true;
    return restrictionMatches(sig, qelKeyObjKeyInfo(key)->regex);
}

bool qelTrustSigRegexAllows(QELKeyObject *sig)
{
    return qelTrustRegexAllows(sig, qelSigSigner(sig));
}

namespace qel::trustprop {

bool isCertRevocation(QELKeyObject *sig) { return qelSigType(sig) == octet(SigType::CertificationRevocation); }

} // namespace

QELKeyObject *qelTrustNextSignerRun(QELKeyObject **cursor)
{
    QELKeyObject *first = *cursor;
    if (first == nullptr)
        return nullptr;
    // Chosen among the signatures that verify only: one that does not, met
    // first, would otherwise hide a valid one of the run however old. A
    // revocation made in the same second as a certification of the run
    // wins the tie, whichever came first into the chain.
    QELKeyObject *chosen = nullptr;
    void *object = qelKeyObjParent(first);
    QELKeyObject *c = first;
    for (; c != nullptr && qelKeyObjParent(c) == object; c = qelKeyObjSigInfo(c)->nextBySigner) {
        if (!qelKeyObjIsLive(c) || !qelSigIsValid(c))
            continue;
        if (chosen == nullptr || qelKeyObjSigInfo(c)->creation > qelKeyObjSigInfo(chosen)->creation ||
            (qelKeyObjSigInfo(c)->creation == qelKeyObjSigInfo(chosen)->creation && isCertRevocation(c) &&
             !isCertRevocation(chosen)))
            chosen = c;
    }
    *cursor = c;
    return chosen != nullptr ? chosen : first;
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

namespace qel::trustprop {

// The same key (the same public key, not only its ID, creation and
// algorithm, which a version 3 key made to another's ID shares) held as a
// top-level key in `other`, or null.
QELKeyObject *copyIn(QELKeyDB *other, QELKeyObject *key)
{
    if (other == nullptr || key == nullptr)
        return nullptr;
    const QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    for (QELKeyObject *k = qelKeyDBNextWithID(other, ki->keyID, nullptr); k != nullptr;
         k = qelKeyDBNextWithID(other, ki->keyID, k))
        if (isTopLevelKey(k) && qelKeyObjSameKey(k, key))
            return k;
    return nullptr;
}

void pairKeysOnlyIn(QELKeyDB *other, QELKeyDB *own, const std::uint8_t digest[20], std::vector<QELKeyObject *> &out)
{
    std::vector<QELKeyObject *> there, here;
    qelKeyMaterialIndexKeysOf(other, digest, there);
    if (there.empty())
        return;
    qelKeyMaterialIndexKeysOf(own, digest, here);
    // By fingerprint, not a look-up of each key by its ID: the keys of one
    // key pair may be many, and share their ID.
    std::set<std::array<std::uint8_t, 20>> held;
    std::array<std::uint8_t, 20> print{};
    for (QELKeyObject *k : here)
        if (qelKeyObjFingerprint(k, print.data()) == 20)
            held.insert(print);
    for (QELKeyObject *k : there)
        if (isLiveKey(k) && (qelKeyObjFingerprint(k, print.data()) != 20 || held.count(print) == 0))
            out.push_back(k);
}

// The same subkey (the same public key) of `copy`, or null.
QELKeyObject *subKeyIn(QELKeyObject *copy, QELKeyObject *sub)
{
    for (QELKeyObject *c = copy->firstChild; c != nullptr; c = c->next)
        if (isLiveOfType(c, QELObjectType_SubKey) && qelKeyObjSameKey(c, sub))
            return c;
    return nullptr;
}

// Whether a key revocation on `key` whose signer ID is `id` was made by
// `revoker`: one a check found valid counts by that check where
// `byCheck` (the revoker's own database made it), any other is verified
// without writing anything. Memory that runs out leaves `failure` set (and
// answers no).
bool revocationMadeBy(QELKeyObject *key, QELKeyObject *revoker, const std::uint8_t *id, bool byCheck,
                      QELStatus &failure)
{
    for (QELKeyObject *s = key->firstChild; s != nullptr; s = s->next) {
        QELKeyID by{};
        if (!qelKeyObjIsLiveSignature(s) || qelSigType(s) != octet(SigType::KeyRevocation) ||
            qelSigGetSignerID(s, &by) != QELError_NoErr || std::memcmp(qelKeyIDAtBytes(&by), id, 8) != 0)
            continue;
        bool made = false;
        if (byCheck && qelSigIsChecked(s)) {
            QELKeyObject *signer = qelSigSigner(s);
            made = qelSigIsValid(s) && signer != nullptr &&
                   (signer == revoker || copyIn(qelKeyObjKeyDB(signer), revoker) == signer);
        } else if (const QELStatus v = qelKeySigVerifiesBy(s, revoker, &made); v != QELError_NoErr) {
            failure = v;
            return false;
        }
        if (made)
            return true;
    }
    return false;
}

// The designations of `key` (kind 0x80) read into `entries`; false, with
// `failure` set, when memory runs out.
bool designationsOf(QELKeyObject *key, std::vector<QELRevocationKeyEntry> &entries, QELStatus &failure)
{
    try {
        static_cast<void>(qelKeyObjRevocationKeys(key, octet(qel::packet::SubpacketType::RevocationKey), entries));
    } catch (const std::bad_alloc &) {
        failure = QELError_OutOfMemory;
        return false;
    }
    return true;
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
    if (!designationsOf(designator, entries, failure))
        return false;
    for (const QELRevocationKeyEntry &e : entries) {
        QELKeyObject *revoker = e.revoker;
        if (!(e.cls & 0x80) || revoker == nullptr || !isTopLevelKey(revoker) || revoker == designator)
            continue;
        if (revocationMadeBy(key, revoker, qelKeyObjKeyInfo(revoker)->keyID, true, failure))
            return true;
        if (failure != QELError_NoErr)
            return false;
    }
    return false;
}

// A key revocation on the key by a revoker it designates that only
// `other` holds (its own database holds no key of the designation): found
// made by that revoker without writing anything. Memory that runs out
// leaves `failure` set (and answers no).
bool revokedByRevokerHeldIn(QELKeyObject *key, QELKeyDB *other, QELStatus &failure)
{
    if (other == nullptr)
        return false;
    std::vector<QELRevocationKeyEntry> entries;
    if (!designationsOf(key, entries, failure))
        return false;
    for (const QELRevocationKeyEntry &e : entries) {
        if (!(e.cls & 0x80) || e.revoker != nullptr)
            continue;
        QELKeyObject *revoker = qelKeyDBKeyWithFingerprint(other, e.fingerprint);
        if (revoker == nullptr || !isTopLevelKey(revoker))
            continue;
        if (revocationMadeBy(key, revoker, qelKeyIDAtBytes(&e.id), false, failure))
            return true;
        if (failure != QELError_NoErr)
            return false;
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
    if (part != key) {
        QELKeyObject *sub = copy != nullptr ? subKeyIn(copy, part) : nullptr;
        return sub != nullptr && (qelKeyObjKeyInfo(sub)->trust & kTrustRevoked);
    }
    // The designations here count once their self-signatures are checked
    // (there, the second database's own readers checked them). A revoker
    // held there only counts by the designation here too.
    QELStatus s = qelKeySigCheckSelfSigs(key, key);
    const bool revoked =
        s == QELError_NoErr &&
        (revokedByRevokerHeldIn(key, second, s) ||
         (copy != nullptr && ((qelKeyObjKeyInfo(copy)->trust & kTrustRevoked) || revokedByRevokerOf(key, copy, s) ||
                              revokedByRevokerOf(copy, key, s))));
    if (s != QELError_NoErr && failure != nullptr && *failure == QELError_NoErr)
        *failure = s;
    return revoked;
}

// Whether a key of the second database is revoked in a database of what
// both hold, past its own mark there: its copy here revoked (as refreshed
// beside it), or a revocation by a designated revoker held here only.
bool revokedWithHome(QELKeyObject *g, QELKeyDB *home, QELStatus &failure)
{
    if (QELKeyObject *copy = copyIn(home, g); copy != nullptr && (qelKeyObjKeyInfo(copy)->trust & kTrustRevoked))
        return true;
    return revokedByRevokerHeldIn(g, home, failure);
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
                std::vector<QELKeyObject *> &starters, bool settle, QELKeyDB *second)
{
    QELKeyInfo *ki = qelKeyObjKeyInfo(key);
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
        // Its word is certain through every user ID, those it gained since
        // it was made axiomatic too (an added user ID comes undefined, and
        // the key's owner trust is the least its user IDs state).
        forLiveChildren(key, QELObjectType_UserID, [&](QELKeyObject *u) {
            if (qelKeySetHas(u, set))
                store(qelKeyObjUserIDInfo(u)->ownerTrust, QELTrustByte_Certain, key, log);
        });
    } else {
        store(ki->keptLevel, u8(QELKeyLevel_Kept | QELKeyLevel_Axiomatic | (t & kTrustLevelMask)), key, log);
        store(ki->trust, u8((t & kTrustStateBits) | kLevelRetired), key, log);
    }
}

} // namespace

namespace qel::trustprop {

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

namespace qel::trustprop {

// Whether a certification counts at `now`, its signer's restriction left
// to the caller: what another key of the signer's key pair hands down is
// weighed under that key's restriction, as the path search reads it.
// Without `byCRL`, a revoked mark is left to the caller too.
bool isCurrentCertAnyRestriction(QELKeyObject *sig, QELTime now, bool byCRL = true)
{
    const QELSigInfo *si = qelKeyObjSigInfo(sig);
    return isLiveOfType(sig, QELObjectType_Signature) && isCertificationType(qelSigType(sig)) && qelSigIsValid(sig) &&
           !(byCRL && qelSigIsRevokedByCRL(sig)) && qelTrustWindowIsCurrent(si->creation, si->expiration, now);
}

// Every signature the key made whose trust counts at `now`: per signed
// object, the newest (qelTrustNextSignerRun). `restrictedElsewhere`: the
// signer's own restriction is not asked (the caller weighs them).
// `crlsBeside`: a certificate's revoked mark is not asked either, the
// caller asking the CRLs of both databases (a pass beside a second one).
template <class F>
void forCurrentTrustSigs(QELKeyObject *key, QELTime now, bool settle, F f, bool restrictedElsewhere = false,
                         bool crlsBeside = false)
{
    const auto current = [&](QELKeyObject *r) {
        const bool byCRL = !(crlsBeside && qelKeyObjSigIsX509(r));
        return isCurrentCertAnyRestriction(r, now, byCRL) && (restrictedElsewhere || qelTrustSigRegexAllows(r));
    };
    if (settle)
        checkSignaturesMadeBy(key);
    else
        checkRevocationsMadeBy(key);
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
                (qelKeyObjSigInfo(c)->creation > created ||
                 (qelKeyObjSigInfo(c)->creation == created && isCertRevocation(c))))
                return false;
        return true;
    };
    QELKeyObject *cursor = qelKeyObjKeyInfo(key)->firstSig;
    while (cursor != nullptr) {
        QELKeyObject *r = qelTrustNextSignerRun(&cursor);
        // A check may have found another key of the ID made it.
        if (qelKeyObjSigInfo(r)->trustDepth != 0 && qelKeyObjSigInfo(r)->signer == key && current(r) &&
            (!shared || newestOnItsObject(r)))
            f(r);
    }
    if (!shared)
        return;
    for (QELKeyObject *k = first; k != nullptr; k = qelKeyDBNextWithID(db, id, k)) {
        if (k == key || !qelKeyObjIsKeyOrSubKey(k) || (k->flags & QELKeyObjFlag_NotLoaded))
            continue;
        for (QELKeyObject *r = qelKeyObjKeyInfo(k)->firstSig; r != nullptr; r = qelKeyObjSigInfo(r)->nextBySigner)
            if (qelKeyObjIsLive(r) && qelKeyObjSigInfo(r)->trustDepth != 0 && qelKeyObjSigInfo(r)->signer == key &&
                qelSigIsValid(r) && current(r) && newestOnItsObject(r))
                f(r);
    }
}

} // namespace

namespace qel::trustprop {

std::atomic<std::uint64_t> g_trustSigBudget{QELTrustSigBudget};

} // namespace

namespace qel::trustprop {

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
    // The key pairs whose keys in a database the pass walked for the trust
    // signatures of a key of the pair (forPairSigs), with the depth, grant
    // and restriction it walked them with.
    using PairWalk = std::tuple<const QELKeyDB *, std::array<std::uint8_t, 20>, u32, u8, const void *>;
    std::set<PairWalk> pairsWalked{};
    // Where it notes the key pairs of `home` whose keys handed trust down,
    // when asked: the certificates any key of such a pair holds are the
    // pass's web.
    std::set<std::array<std::uint8_t, 20>> *pairs = nullptr;
    // Whether a key made an OpenPGP signature that no check found it made
    // (one under a look-alike of its key ID, say), by signature and key:
    // verified once a pass, however often the pass reaches the key.
    std::map<std::pair<const QELKeyObject *, const QELKeyObject *>, bool> verified{};
};

bool isIn(QELKeyObject *o, QELKeyDB *db) { return db != nullptr && qelKeyObjKeyDB(o) == db; }

void forTrustSigsOfBoth(QELKeyObject *key, u32 depth, u8 granted, TrustSigPass &pass);

// The trust a trust signature grants, taken into a key's trust and
// restriction: an unrestricted grant lifts a restriction, a restricted one
// narrows only a key with none yet. False where the signature counts for
// nothing (an expression that does not compile).
bool takeTrust(QELKeyObject *sig, u8 granted, u8 &trust, void *&regex)
{
    if (qelSigHasRegExp(sig)) {
        if ((trust == 0 || regex != nullptr) && granted > trust) {
            QELRegex *compiled = qelSigRegex(sig);
            if (compiled == nullptr)
                return false;
            trust = granted;
            regex = compiled;
        }
    } else if (regex != nullptr) {
        regex = nullptr;
        trust = granted;
    } else if (granted > trust) {
        trust = granted;
    }
    return true;
}

// One application, charged to the pass's budget: a web of trust signatures
// is walked once per run at every depth, so a clique of them costs its size
// to the power of the depth. A pass that has spent its budget hands nothing
// further down (trust can only come out lower). `weighed`: the restriction
// it is handed down under was asked already (another key of its signer's
// key pair hands it down, under its own).
void applyTrustSig(QELKeyObject *sig, u8 amount, u32 depth, TrustSigPass &pass, bool weighed = false)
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
    // A key trusted only in part by the trust signature that reached it
    // hands no trust down: its own trust signatures, of any depth, grant
    // nothing (they count as the certifications they are).
    if (amount < completeValue)
        return;
    if (!weighed && !qelTrustSigRegexAllows(sig))
        return;
    // Beside a second database, a CA certificate of either hands down as
    // the CRLs of both say of it, as in one database of both: what its own
    // database's marks say gives way to a newer CRL of the other (the
    // walks leave them to this question).
    if (pass.beside != nullptr) {
        try {
            if (revokedByCRLBeside(*pass.beside, sig))
                return;
        } catch (const std::bad_alloc &) {
            pass.outOfMemory = true;
            return;
        }
    }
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
            // Held there only: taken with its restriction, as a key here.
            if (pass.beside == nullptr)
                return;
            QELTrustBeside::Taken *taken = nullptr;
            try {
                taken = &pass.beside->trust[key];
            } catch (const std::bad_alloc &) {
                pass.outOfMemory = true;
                return;
            }
            const u8 granted = si->trustAmount;
            if (!takeTrust(sig, granted, taken->trust, taken->regex))
                return;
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
    if (!takeTrust(sig, granted, ki->trustSigTrust, ki->regex))
        return;
    if (depth > 1 && si->trustDepth > 1)
        forTrustSigsOfBoth(key, std::min<u32>(si->trustDepth, depth) - 1, granted, pass);
}

// The object `sig` lies on (a user ID or the key) in the other database's
// copy of its key, or null.
QELKeyObject *sameObjectBeside(QELKeyObject *sig, const TrustSigPass &pass)
{
    QELKeyObject *top = qelKeyObjTopKey(sig);
    auto *object = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
    if (top == nullptr || object == nullptr)
        return nullptr;
    QELKeyObject *copy = copyIn(isIn(top, pass.second) ? pass.home : pass.second, top);
    if (copy == nullptr || object == top)
        return copy;
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(object, &length);
    if (packet == nullptr || !qelKeyObjIsUserID(object))
        return nullptr;
    for (QELKeyObject *u = copy->firstChild; u != nullptr; u = u->next)
        if (isLiveOfType(u, QELObjectType_UserID) && qelKeyObjSamePacket(u, packet, length))
            return u;
    return nullptr;
}

// Whether `key` made the OpenPGP signature, verified once a pass however
// often the pass meets the two (nothing is written); false, with the
// pass's outOfMemory set, where memory ran out.
bool verifiedOnce(QELKeyObject *sig, QELKeyObject *key, TrustSigPass &pass, bool &made)
{
    try {
        const auto [at, fresh] = pass.verified.try_emplace({sig, key}, false);
        if (fresh && qelKeySigVerifiesBy(sig, key, &at->second) != QELError_NoErr) {
            pass.verified.erase(at);
            pass.outOfMemory = true;
            return false;
        }
        made = at->second;
        return true;
    } catch (const std::bad_alloc &) {
        pass.outOfMemory = true;
        return false;
    }
}

// Beside a second database, whether the trust signature `sig` made by
// `signer` still counts over what both copies of its object hold, as in one
// database of both: no newer signature by the signer on the object in
// either copy (a revocation of the same second wins the tie), found made by
// it as its database checked it or else (never checked there, or checked
// under another key of its key ID) worked out here without writing
// anything. Memory that runs out counts it for nothing.
bool newestOfBoth(QELKeyObject *sig, QELKeyObject *signer, TrustSigPass &pass)
{
    const QELSigInfo *si = qelKeyObjSigInfo(sig);
    const std::uint8_t *id = qelKeyObjKeyInfo(signer)->keyID;
    QELKeyObject *objects[2] = {static_cast<QELKeyObject *>(qelKeyObjParent(sig)), sameObjectBeside(sig, pass)};
    for (QELKeyObject *object : objects) {
        if (object == nullptr)
            continue;
        for (QELKeyObject *c = object->firstChild; c != nullptr; c = c->next) {
            if (c == sig || !qelKeyObjIsLiveSignature(c) || qelKeyObjSigIsX509(c))
                continue;
            const QELSigInfo *ci = qelKeyObjSigInfo(c);
            const bool revocation = qelSigType(c) == octet(SigType::CertificationRevocation);
            if (ci->creation < si->creation || (ci->creation == si->creation && !revocation))
                continue;
            QELKeyID by{};
            if (qelSigGetSignerID(c, &by) != QELError_NoErr || std::memcmp(qelKeyIDAtBytes(&by), id, 8) != 0)
                continue;
            // Found valid as the word of the key it stands under: the
            // signer's, or another key's of the ID (a look-alike's word
            // withdraws nothing of the signer's). Else (never checked,
            // refused by the look-alike it stands under, or found made by
            // some key of the ID another database holds, under a
            // placeholder) the signer's key tells.
            QELKeyObject *const cs = ci->signer;
            const bool asRecorded =
                qelSigIsChecked(c) && qelSigIsValid(c) && cs != nullptr && !qelKeyObjIsPlaceholder(cs);
            bool made = asRecorded && (cs == signer || qelKeyObjSameKey(cs, signer));
            if (!asRecorded && !verifiedOnce(c, signer, pass, made))
                return false;
            if (made) {
                if (pass.beside != nullptr && (qelKeyObjKeyDB(c) != qelKeyObjKeyDB(sig) || !asRecorded))
                    pass.beside->missed = true;
                return false;
            }
        }
    }
    return true;
}

// What a database of the pass (this one or the second) holds under keys
// `entry` takes, of the signatures that `keep` takes, gathered once per
// pass into `there`'s member of the pair.
using Gathered = std::optional<std::vector<QELKeyObject *>>;
template <class Entry, class Keep>
const std::vector<QELKeyObject *> &gatheredIn(TrustSigPass &pass, QELKeyDB *there, Gathered QELTrustBeside::*second,
                                              Gathered QELTrustBeside::*home, Entry entry, Keep keep)
{
    static const std::vector<QELKeyObject *> none;
    if (pass.beside == nullptr)
        return none;
    Gathered &gathered = pass.beside->*(there == pass.second ? second : home);
    if (!gathered) {
        std::vector<QELKeyObject *> found;
        for (QELKeyObject *k = there->firstKey; k != nullptr; k = k->next)
            if (entry(k))
                for (QELKeyObject *r = qelKeyObjKeyInfo(k)->firstSig; r != nullptr;
                     r = qelKeyObjSigInfo(r)->nextBySigner)
                    if (keep(r))
                        found.push_back(r);
        gathered = std::move(found);
    }
    return *gathered;
}

// The CA certificates of a database of the pass recorded under a key there
// that no key there was found to have made (refused by the keys of their
// issuer's name there, or never checked): a key of the name held in the
// other may have made them.
const std::vector<QELKeyObject *> &refusedIn(TrustSigPass &pass, QELKeyDB *there)
{
    return gatheredIn(
        pass, there, &QELTrustBeside::refusedThere, &QELTrustBeside::refusedHere,
        [](QELKeyObject *k) { return isLiveKey(k) && !qelKeyObjIsX509NameEntry(k); },
        [](QELKeyObject *r) {
            return qelKeyObjIsLive(r) && qelKeyObjSigIsX509(r) && qelKeyObjSigInfo(r)->trustDepth != 0 &&
                   !qelSigIsValid(r);
        });
}

// The certificates a database of the pass holds under their issuer's name
// (a key of the other was found to have made them).
const std::vector<QELKeyObject *> &namedIn(TrustSigPass &pass, QELKeyDB *there)
{
    return gatheredIn(
        pass, there, &QELTrustBeside::namedThere, &QELTrustBeside::namedHere,
        [](QELKeyObject *k) { return qelKeyObjIsX509NameEntry(k); }, [](QELKeyObject *) { return true; });
}

// The current trust signatures, and CA certificates, the key made that the
// database `there` holds recorded under a placeholder of its ID or under its
// issuer's name, where that database does not hold the key: each found made
// by the key (a certificate counts only as the key that verified it),
// without writing anything into the second database. So are its CA
// certificates recorded under another key of their issuer's name, which
// did not make them. (This database's placeholders, for a key held there
// only, are its own pass's.) For a key both hold (`copy`, its copy in the
// other database), the certificates of either that neither copy is
// recorded under: one copy may be a key of their issuer's name only in
// its own database (its certificate of the name held there alone), so a
// check of the other found them refused, or made by a key of the other
// database, which a database of both holds as this key.
template <class Apply>
void forTrustSigsThereBy(QELKeyObject *key, TrustSigPass &pass, Apply apply, QELKeyDB *there,
                         QELKeyObject *copy = nullptr)
{
    QELKeyDB *const other = there == pass.second ? pass.home : pass.second;
    // Whether the signature counts, applied where it does; false where
    // memory ran out. `again`: a check there refused it or never made it.
    // `underAnother`: recorded under another key of the ID there, whose
    // check found (or will find) it refused: made by this key, it counts as
    // this key alone, and its state there, which that key's word is, stays.
    const auto weigh = [&](QELKeyObject *r, bool x509, bool again, bool underAnother = false) {
        // (Current, but for a check its own database could not make; its
        // revoked mark is left to the CRLs of both, as the pass asks.)
        const QELSigInfo *ri = qelKeyObjSigInfo(r);
        if (!qelKeyObjIsLive(r) || ri->trustDepth == 0 || qelKeyObjSigIsX509(r) != x509 ||
            !isCertificationType(ri->type) || !qelTrustSigRegexAllows(r) ||
            !qelTrustWindowIsCurrent(ri->creation, ri->expiration, pass.now))
            return true;
        bool made = false;
        QELStatus s = QELError_NoErr;
        if (x509) {
            std::vector<QELKeyObject *> issuers;
            try {
                s = qelKeyDBCertificateIssuers(r, other, issuers);
            } catch (const std::bad_alloc &) {
                s = QELError_OutOfMemory;
            }
            QELKeyObject *by = nullptr;
            for (QELKeyObject *k : {key, copy})
                if (by == nullptr && k != nullptr && std::find(issuers.begin(), issuers.end(), k) != issuers.end())
                    by = k;
            if (s == QELError_NoErr && by != nullptr)
                s = qelX509Services().checkKeySignature(r, by, &made);
            if (s != QELError_NoErr && s != QELError_OutOfMemory) {
                made = false; // a key that cannot judge it did not make it
                s = QELError_NoErr;
            }
        } else if (!verifiedOnce(r, key, pass, made)) {
            return false;
        }
        if (s == QELError_NoErr && made && underAnother) {
            apply(r);
            return true;
        }
        // What it binds there is read as a database of both reads it:
        // valid, in the call's memory.
        if (s == QELError_NoErr && made && !qelSigIsValid(r))
            s = qelKeySigCheckOne(there, r, other, again, false, nullptr, nullptr, nullptr, nullptr);
        if (s != QELError_NoErr) {
            pass.outOfMemory = true;
            return false;
        }
        if (made && qelSigIsValid(r))
            apply(r);
        return true;
    };
    // (A key the second database holds has no placeholder there.)
    const std::uint8_t *id = qelKeyObjKeyInfo(key)->keyID;
    for (QELKeyObject *k = there == pass.second && copy == nullptr ? there->firstKey : nullptr; k != nullptr;
         k = k->next) {
        if (!qelKeyObjIsPlaceholder(k) || std::memcmp(qelKeyObjKeyInfo(k)->keyID, id, 8) != 0)
            continue;
        for (QELKeyObject *r = qelKeyObjKeyInfo(k)->firstSig; r != nullptr; r = qelKeyObjSigInfo(r)->nextBySigner)
            if (!weigh(r, false, false))
                return;
    }
    // A signature naming its issuer by key ID alone is recorded under the
    // first key of the ID its database held: there, a look-alike of this
    // key (a version 3 key whose modulus ends in the ID, say), which
    // refuses what this key made. One database of both finds this key made
    // it; what the look-alike made itself stays its own.
    for (QELKeyObject *k = qelKeyDBNextWithID(there, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(there, id, k)) {
        if (k == copy || !isLiveKey(k) || qelKeyObjIsX509NameEntry(k) || qelKeyObjSameKey(k, key))
            continue;
        for (QELKeyObject *r = qelKeyObjKeyInfo(k)->firstSig; r != nullptr; r = qelKeyObjSigInfo(r)->nextBySigner)
            if (!qelKeyObjSigIsX509(r) && !(qelSigIsValid(r) && qelSigSigner(r) == k) &&
                !weigh(r, false, false, true))
                return;
    }
    // A CA certificate recorded under a key of its issuer's name that did
    // not make it: the key may have, as one database of both finds.
    try {
        for (QELKeyObject *r : namedIn(pass, there))
            if (!weigh(r, true, false))
                return;
        for (QELKeyObject *r : refusedIn(pass, there))
            if (!weigh(r, true, true))
                return;
    } catch (const std::bad_alloc &) {
        pass.outOfMemory = true;
    }
}

// The CA certificates held under another key of the key's key pair, in its
// own database and beside a second one in that database too, applied as
// the key's own: one key pair made at several creation times verifies
// alike, and a certificate the pair made counts as every held key of the
// pair, whichever of them it is recorded under (which of them a check met
// first, what was held when the certificate came, does not decide what it
// hands down; the path search reads it so). Each pair of each database is
// walked once per pass for each depth, grant and restriction (the keys of
// a pair are many where anyone made them so): the walk made for one key of
// the pair covers the others, whose own certificates they apply
// themselves. Memory that runs out counts them for nothing.
template <class Apply>
void forPairSigs(QELKeyObject *key, u32 depth, u8 granted, const void *restriction, TrustSigPass &pass, Apply apply)
{
    QELKeyDB *const own = qelKeyObjKeyDB(key);
    QELKeyDB *const other = own == pass.second ? pass.home : pass.second;
    std::array<std::uint8_t, 20> digest{};
    if (qelKeyObjMaterialFingerprint(key, digest.data()) != 20)
        return;
    if (pass.pairs != nullptr && own == pass.home) {
        try {
            pass.pairs->insert(digest);
        } catch (const std::bad_alloc &) {
            pass.pairs = nullptr;
            pass.lost = true;
        }
    }
    try {
        std::vector<QELKeyObject *> keys;
        for (QELKeyDB *db : {own, other})
            if (db != nullptr && pass.pairsWalked.emplace(db, digest, depth, granted, restriction).second)
                qelKeyMaterialIndexKeysOf(db, digest.data(), keys);
        for (QELKeyObject *k : keys)
            if (k != key && isLiveKey(k))
                forCurrentTrustSigs(
                    k, pass.now, pass.settle,
                    [&](QELKeyObject *r) {
                        if (qelKeyObjSigIsX509(r))
                            apply(r);
                    },
                    true, pass.beside != nullptr);
    } catch (const std::bad_alloc &) {
        pass.outOfMemory = true;
    }
}

// The current trust signatures the key made, applied: beside a second
// database, those its copy there made too, and those recorded here under a
// key of its ID when only the second database holds it (checked beside
// that database first; nothing there is checked or written). Each counts
// as in one database of both: not where either copy holds a newer
// signature by the key on its object.
void forTrustSigsOfBoth(QELKeyObject *key, u32 depth, u8 granted, TrustSigPass &pass)
{
    // A key held there only hands trust down under the restriction it took
    // here, as its own does.
    void *restriction = nullptr;
    if (pass.beside != nullptr && isIn(key, pass.second))
        if (const auto at = pass.beside->trust.find(key); at != pass.beside->trust.end())
            restriction = at->second.regex;
    const auto apply = [&](QELKeyObject *r, bool weighed = false) {
        if (pass.second == nullptr || (newestOfBoth(r, key, pass) && restrictionMatches(r, restriction)))
            applyTrustSig(r, granted, depth, pass, weighed);
    };
    // (What a settling pass checks of the second database's signatures is
    // kept in the call's memory, as every check beside it.)
    forCurrentTrustSigs(key, pass.now, pass.settle, apply, false, pass.beside != nullptr);
    // (Under the key's own restriction, as what it made itself, not under
    // the restriction the key of the pair that holds them took: a pair
    // trusted unrestricted through one key hands everything down.)
    void *const own = isIn(key, pass.second) ? restriction : qelKeyObjKeyInfo(key)->regex;
    forPairSigs(key, depth, granted, own, pass, [&](QELKeyObject *r) {
        if (restrictionMatches(r, own))
            apply(r, true);
    });
    if (pass.second == nullptr)
        return;
    if (!isIn(key, pass.second)) {
        // What its copy there made, or what is recorded under its ID or its
        // issuer's name in either database, hands trust down under the
        // restriction the key took here: the second database's keys keep
        // none of theirs between propagations.
        const auto applyThere = [&](QELKeyObject *r) {
            if (restrictionMatches(r, qelKeyObjKeyInfo(key)->regex))
                apply(r);
        };
        if (QELKeyObject *copy = copyIn(pass.second, key)) {
            forCurrentTrustSigs(copy, pass.now, pass.settle, applyThere, false, true);
            for (QELKeyDB *there : {pass.home, pass.second})
                forTrustSigsThereBy(key, pass, applyThere, there, copy);
        } else {
            forTrustSigsThereBy(key, pass, applyThere, pass.second);
        }
        return;
    }
    if (copyIn(pass.home, key) != nullptr)
        return; // the copy here was taken first, and asks its own copy there
    forTrustSigsThereBy(key, pass, apply, pass.home);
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
                isCurrentCertAnyRestriction(r, pass.now, !qelKeyObjSigIsX509(r)) && qelTrustSigRegexAllows(r))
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

namespace qel::trustprop {

// With `settle`, what the signatures held say now (checked where nobody
// has, bound keys and user IDs only); without, what the ring's trust
// packets said, as a ring is opened. False when a key it reached could not
// be noted in `reached`.
// Beside a second database (`beside` given), over what both hold as one
// database of both: the second database's axiomatic keys that start paths
// hand trust down too, what they reach here is written here, and what they
// reach there only is kept in `beside`.
bool applyTrustSigPass(const std::vector<QELKeyObject *> &starters, u32 certDepth, u8 completeValue, QELTime now,
                       bool settle, std::vector<QELKeyObject *> *reached, QELKeyDB *home, QELKeyDB *second,
                       QELTrustBeside *beside, bool *outOfMemory, std::set<std::array<std::uint8_t, 20>> *pairs)
{
    TrustSigPass pass{completeValue, now, g_trustSigBudget.load(), settle, reached};
    pass.pairs = reached != nullptr ? pairs : nullptr;
    pass.home = home;
    pass.second = beside != nullptr ? second : nullptr;
    pass.beside = beside;
    for (QELKeyObject *k : starters)
        forTrustSigsOfBoth(k, certDepth, QELTrustByte_Certain, pass);
    if (pass.second != nullptr)
        for (QELKeyObject *k = second->firstKey; k != nullptr; k = k->next) {
            if (!isTopLevelKey(k) || !canStartPaths(k) || !keyMayVouch(k))
                continue;
            QELStatus failure = QELError_NoErr;
            if (revokedWithHome(k, home, failure) || failure != QELError_NoErr) {
                pass.outOfMemory = pass.outOfMemory || failure != QELError_NoErr;
                continue;
            }
            forTrustSigsOfBoth(k, certDepth, QELTrustByte_Certain, pass);
        }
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
