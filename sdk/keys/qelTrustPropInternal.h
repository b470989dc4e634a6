// Trust and validity: the trust scale with its conversions, the validity
// window of signatures, and the combination of certification paths into a
// confidence. Internal: the key database, the property getters, key-ring
// reading and key editing use these.
#pragma once

#include "qelErrors.h"
#include "qelTimeDate.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct QELKeyInfo;
struct QELKeyObject;
struct QELSettings;

// ---- the trust scale --------------------------------------------------------
// A probability c is held as the trust value t = round(F * ln(1/(1-c))) with
// F = 7680 / ln 1000, so that trust values of independent statements add up
// and trust byte 120 (value 7680) is a probability of 0.999.

constexpr std::uint16_t QELTrustValue_Certain = 0xFFFF;
constexpr std::uint16_t QELTrustValue_Max = 0xFFFE;    // largest ordinary value
constexpr std::uint8_t QELTrustByte_Certain = 255;
constexpr std::uint8_t QELTrustByte_Undefined = 253;
constexpr std::uint8_t QELTrustByte_Max = 252;          // largest ordinary byte
constexpr std::uint8_t QELTrustLevel_Axiomatic = 7;

// x = 1/(1-c), c = the probability: the trust value (QELTrustValue_Max for
// ratios beyond the scale; 0 for ratios below 1).
std::uint16_t qelTrustValueFromRatio(double x);
double qelTrustValueToRatio(std::uint16_t value);
std::uint8_t qelTrustValueToByte(std::uint16_t value);
std::uint16_t qelTrustByteToValue(std::uint8_t byte);

// Introducer values from the settings: ceil(threshold / completes needed)
// and ceil(threshold / marginals needed); 0 for a count of 0 or less.
std::uint8_t qelTrustCompleteValue(const QELSettings *settings);
std::uint8_t qelTrustMarginalValue(const QELSettings *settings);
// The owner-trust byte each user ID gets for a level 0..7: 253, 0, 0, 0, 0,
// marginal, complete, 255.
std::uint8_t qelTrustLevelToValue(const QELSettings *settings, std::uint32_t level);
// The level a validity byte stands for.
std::uint32_t qelTrustByteToLevel(const QELSettings *settings, std::uint8_t byte);
// Name trust 0..3 of a level.
std::uint8_t qelTrustLevelToNameTrust(std::uint32_t level);

// The probability a trust byte stands for: 1 - 1 / ratio(value(byte)).
double qelTrustByteToProbability(std::uint8_t byte);
// The confidence of a combined probability: certain at 1 or more.
std::uint16_t qelTrustValueFromProbability(double p);

// The owner trust of a key from the owner-trust bytes of its live user IDs
// and its trust-signature trust (0: none): the smallest probability among
// the user IDs whose byte is defined (0 when none is), raised to the
// probability of the trust-signature trust when it is higher.
double qelTrustOwnerProbability(const std::uint8_t *userIDBytes, std::size_t count,
                                std::uint8_t trustSigTrust);

// ---- time -------------------------------------------------------------------

// The clock propagation runs at: the system time (seconds since 1970, read
// without the API guard), or the test clock when one is installed
// (qelTrustSetClockForTesting).
QELTime qelTrustNow();

// Whether a signature created at `creation` that expires `expiration`
// seconds later (0: never) is current at `now`. A creation time up to one
// day ahead is tolerated.
bool qelTrustWindowIsCurrent(QELTime creation, std::uint32_t expiration, QELTime now);
// Whether a signature created at `creation` that expires `expiration`
// seconds later (0: never) has passed its signature expiration at `now`
// (RFC 4880 5.2.3.10): a self-signature that has binds nothing from then on.
bool qelTrustSigHasLapsed(QELTime creation, std::uint32_t expiration, QELTime now);
// Whether a key created at `creation` that is valid `days` days (0: for
// ever) has expired at `now`.
bool qelTrustKeyIsExpired(QELTime creation, std::uint16_t days, QELTime now);
// A key's or subkey's trust byte with its revoked mark set or cleared; a
// revoked top-level key is retired from introducing as well.
std::uint8_t qelTrustWithRevoked(std::uint8_t trust, bool revoked, bool topLevel);
// The trust byte to write over a top-level key's: as the key is retired
// (revoked or expired) the level it held is kept, and once neither mark
// stays it comes back in place of the retired level, as a fresh open that
// never saw the retirement reads it. The caller has kept the key for a
// take-back.
std::uint8_t qelTrustLevelAcrossRetirement(QELKeyInfo *key, std::uint8_t trust);

// ---- certification paths ----------------------------------------------------

// One step of a path: the introducer, the key it certified and the
// introducer's owner-trust probability.
struct QELTrustPathElement {
    QELTrustPathElement *next;
    QELKeyObject *signer;
    QELKeyObject *certified;
    double probability;
};

// A path from an axiomatic key to a user ID; product = the product of its
// elements' probabilities (1.0 without elements).
struct QELTrustPath {
    QELTrustPath *next;
    QELTrustPathElement *first;
    double product;
};

// At most this many paths enter the combination of one user ID.
constexpr std::size_t QELTrustMaxPaths = 10;

// Unlinks the `keep` strongest paths of *list (greatest product first, of
// equal products the earlier one) into a new list in that order, which is
// returned; *list keeps the others in their order.
QELTrustPath *qelTrustTakeStrongest(QELTrustPath **list, std::size_t keep);
// The probability that at least one of the paths holds: the sum over every
// non-empty subset of (-1)^(k+1) times the product over the union of its
// elements, where elements with the same signer and certified key are one.
// The list must hold at most QELTrustMaxPaths paths (more give 0, and so
// does a lack of memory).
double qelTrustCombinePaths(const QELTrustPath *paths);

// ---- keys and signatures -------------------------------------------------------

struct QELKeyDB;
struct QELKeySet;

// Whether the key's word (its regular-expression restriction, when it has
// one) covers the user ID the signature is on; a signature on anything but
// a user ID is not covered by a restricted key.
bool qelTrustRegexAllows(QELKeyObject *sig, QELKeyObject *key);
// The same for the signature's own signer.
bool qelTrustSigRegexAllows(QELKeyObject *sig);
// From the first signature of a run (the signatures a key made on one
// object stand together in its signer chain): the newest valid one of the
// run (the first, where none is valid); the cursor moves to the first
// signature on another object.
QELKeyObject *qelTrustNextSignerRun(QELKeyObject **cursor);

// Refreshes the revocation and expiry state of the keys of the set (and of
// every axiomatic key) at `now`, and gathers in `starters` the keys of the
// database that start paths (the last found first): live, axiomatic,
// neither expired nor revoked, with a secret part. A second database's keys
// are never among them, nor written: its axiomatic keys end paths as its
// own propagation marked them. Beside a second database, a key is revoked
// as a database of what both hold reads it: its copy there is revoked, or a
// designated revoker's revocation in one copy counts by the designation in
// the other. QELError_OutOfMemory when the starters could not all be
// gathered. A key that could not be added to the changed set leaves its
// status in *outFailure (when given and still 0).
[[nodiscard]] QELStatus qelTrustRefreshValidity(QELKeyDB *db, QELKeySet *set, QELTime now, bool resetConfidence,
                                                bool *outChanged, QELKeySet *changedSet,
                                                std::vector<QELKeyObject *> &starters,
                                                QELStatus *outFailure = nullptr, QELKeyDB *second = nullptr);
// The trust-signature applications one pass may make.
constexpr std::uint64_t QELTrustSigBudget = 1000000;
// Hands the trust of a trust signature down to the key it certifies, and on
// through that key's own trust signatures while depth allows (and the budget
// of applications lasts).
void qelTrustApplyTrustSig(QELKeyObject *sig, std::uint8_t amount, std::uint32_t depth,
                           std::uint8_t completeValue, QELTime now);
// The trust-signature pass at the current time, as a database is opened.
QELStatus qelKeyDBApplyTrustSigs(QELKeyDB *db);

// The owner trust of a key as a probability (as a trust value:
// qelKeyTrustValue).
double qelKeyTrustProbability(QELKeyObject *key);

// Paths held for one user ID before the weaker ones are dropped.
constexpr std::size_t QELTrustPruneAt = 4 * QELTrustMaxPaths;

// The work one user ID's search may do, in signatures looked at. A web
// whose paths from the axiomatic keys are too many to walk within it (a
// search is exponential in the certification depth) gets the paths found
// until then, as after a failed allocation, instead of hours of walking.
constexpr std::uint64_t QELTrustSearchBudget = 10000000;

// The keys and user IDs a propagation's searches have met, in the compact
// form the search walks (built as they are first met, kept for the whole
// propagation).
struct QELTrustWeb;
struct QELTrustEndings;

// One path search: its constants, the list of paths found for the current
// user ID (after the dummy head) and the chain of elements being walked.
struct QELTrustSearch {
    QELKeyDB *db;
    QELKeyDB *second;
    QELTime now;
    std::uint32_t maxDepth;
    QELTrustPath head;
    std::size_t held;
    QELTrustPathElement *chain;
    std::uint64_t found;            // complete paths met, over the whole propagation
    std::uint64_t recordsAllocated; // path and element records taken from the pool
    std::uint64_t steps;            // user IDs searched, over the whole propagation
    std::uint64_t budget;           // work left for the current user ID
    bool exhausted;                 // the current user ID's search ran out of budget
    std::uint64_t cutShort;         // user IDs whose search ran out of budget
    QELTrustWeb *web;               // null: a web of the search's own, for one call
    // The user IDs from which a path may still end, where known (else
    // null), so that one met where none can is passed over at the cost of
    // one unit, without gathering its record.
    const QELTrustEndings *endings = nullptr;
    // Beside a second database: for an OpenPGP signature held here, whether
    // the key the second database holds under its signer's key ID made it
    // (asked once a search, however often the signature is met).
    std::unordered_map<const QELKeyObject *, bool> madeThere;
    // For an OpenPGP signature of either database held under a look-alike
    // of its signer's key ID: the key of the ID the other database holds
    // that made it, or null (asked once a search).
    std::unordered_map<const QELKeyObject *, QELKeyObject *> makerThere;
};

// The user IDs from which a path may still end near the certification depth:
// at that depth only those an axiomatic key certified ([0]); one step
// before it, those and the ones certified by a key that owns one of them, by
// an axiomatic key, or by a key whose owner trust is nothing (it leads on
// through its user ID of the same name, at the same depth) ([1]). Every
// other user ID met there ends no path.
struct QELTrustEndings {
    std::unordered_set<const QELKeyObject *> userIDs[2];
};

// Searches the certification paths that end at the user ID and adds each
// complete one after the tail; the chain grows at the slot. Signers that
// signed the excluded user ID (may be null) are passed over. Returns the new
// tail, or null after an allocation failure.
QELTrustPath *qelTrustFindPaths(QELTrustSearch &search, QELKeyObject *userID, QELTrustPath *tail,
                                QELTrustPathElement **slot, std::uint32_t depth, QELKeyObject *excluded);

namespace qel::trustprop {
// Beside a second database, for an OpenPGP signature held here: whether
// `there`, the key the second database holds under the signer's key ID,
// made it. Verified once a search and kept in it (QELTrustSearch::
// madeThere), for the search meets such a signature where it decides
// whether to check it and again where it weighs it. May throw
// std::bad_alloc.
bool madeThere(QELTrustSearch &search, QELKeyObject *sig, QELKeyObject *there);
} // namespace qel::trustprop

// Propagates trust over the set at `now`: refresh, trust signatures, path
// search and the validity of every user ID. Keys that change go into the
// changed set when one is given. Always 0 for a valid set.
QELStatus qelTrustPropagateLocal(QELKeySet *set, QELKeyDB *second, QELTime now, QELKeySet *changedSet);

// Brings the database's trust up to date at `now` from what changed since
// the last propagation over every key (the keys qelKeyDBMarkTrustStale
// named, and those whose standing the clock moved since): only the keys
// whose validity those changes can reach are propagated again, with the
// result a propagation over every key gives (qelTrustPropagateLocal over
// the root set, its revocations settled first), which is what it runs where
// nothing rests on one, or the changes reach everything: a change to an
// axiomatic key or to the trust-signature pass's web, other settings, a
// clock gone back, or a good part of the database. Leaves the trust-stale
// mark cleared unless keys were named that it did not cover. Called under
// the verdict lock (qelKeyDBTrustUpToDate).
QELStatus qelTrustPropagateChanges(QELKeyDB *db, QELTime now);

// The trust a database holds as read (a ring's trust packets gave it)
// stands from `now` until the clock moves what a propagation would read:
// the next reader from then on brings it up to date.
void qelTrustClockStart(QELKeyDB *db, QELTime now);

// What the last qelTrustPropagateChanges of the thread did (for tests and
// benchmarks): whether it went over every key; else the keys changed
// (named, or whose settling moved), settled again and searched again, and
// the rounds it took.
struct QELTrustChangeFigures {
    bool everyKey;
    std::size_t changed;
    std::size_t settled;
    std::size_t searched;
    int rounds;
};
QELTrustChangeFigures qelTrustLastChangeFigures();

// What the last propagation's search did (for tests and benchmarks).
struct QELTrustSearchFigures {
    std::uint64_t pathsFound;
    std::uint64_t recordsAllocated;
    std::uint64_t steps;
    std::uint64_t cutShort;
    // The web the searches gathered: the distinct signer keys and user IDs
    // whose facts they read (what a search costs beside its steps).
    std::uint64_t keysGathered;
    std::uint64_t userIDsGathered;
};
QELTrustSearchFigures qelTrustLastSearchFigures();
