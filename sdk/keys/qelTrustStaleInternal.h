// What a database's trust rests on, and what changed since: the keys each
// key step named (qelKeyDBMarkTrustStale), and what the last propagation
// over the whole database left for a later one to start from, so that the
// next validity asked propagates from the keys that changed rather than over
// every key (qelTrustPropagateChanges, qelTrustPropInternal.h).
#pragma once

#include "qelErrors.h"
#include "qelTimeDate.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct QELKeyDB;
struct QELKeyObject;

// What a propagation writes into a node: a key's trust byte, trust
// signature's trust, kept level and validity; a user ID's validity, name
// and owner trust and confidence; the signer's level in a signature's
// state; another object's trust byte.
struct QELTrustOwnValue {
    QELKeyObject *object;
    std::uint32_t validitySeconds;
    std::uint16_t validityDays;
    std::uint16_t confidence;
    std::uint8_t bytes[4];
    bool operator<(const QELTrustOwnValue &other) const { return object < other.object; }
};

struct QELTrustRecord {
    // ---- what changed since the trust was last brought up to date ----
    // The top keys key steps named, each once, in the order named.
    std::vector<QELKeyObject *> changed;
    std::unordered_set<QELKeyObject *> named;
    // A change without a key (or too many keys to follow one by one): the
    // next propagation is over every key.
    bool everything = false;

    // ---- what the trust held rests on ----
    // The trust held is that of a propagation over every key of the
    // database (without a second database) at `at`, under these settings,
    // but for what `changed` names. False until such a propagation, and
    // after any propagation over part of it or beside a second database.
    bool based = false;
    // A propagation beside a second database over every key wrote over the
    // trust held since (no pass starts from the nodes), and the base still
    // describes this database alone: `own` holds its values of the nodes
    // that propagation moved (by node), and `changed` what moved since. A
    // commit, which writes what this database alone answers, starts from
    // them (qelTrustOwnPutBack) rather than propagating over every key.
    bool beside = false;
    std::vector<QELTrustOwnValue> own;
    QELTime at = 0;
    std::uint32_t certDepth = 0;
    std::uint8_t completeValue = 0;
    std::uint8_t marginalValue = 0;
    // The live top-level keys when it was made (a step that reaches a good
    // part of them is propagated over all).
    std::size_t keys = 0;
    // The keys that started paths (axiomatic, with a secret part, neither
    // revoked nor expired).
    std::unordered_set<QELKeyObject *> axiomatic;
    // The trust-signature pass's web: every key a trust signature it
    // applied lies on, and the restriction each was left with (put back
    // for a search, taken off after it).
    std::unordered_set<QELKeyObject *> trustSigKeys;
    std::vector<std::pair<QELKeyObject *, void *>> restrictions;
    // The key pairs (by the digest of their public numbers) whose keys
    // handed trust down in that pass: it reads the certificates every key
    // of such a pair holds, whichever key they are recorded under.
    std::set<std::array<std::uint8_t, 20>> trustSigPairs;
    // The keys whose owner trust is nothing though they are introducers
    // (they lead on through their user ID of the same name, at the same
    // depth), as QELKeyInfo_LeadsBySameName marks them.
    std::unordered_set<QELKeyObject *> sameName;
    // When each key's standing next moves by the clock alone (its expiry or
    // a subkey's, a signature on it coming into its window or leaving it):
    // a min-heap of (time, key); an entry counts while it matches the
    // key's entry in `due` (a key scheduled again leaves its old one).
    std::vector<std::pair<QELTime, QELKeyObject *>> clock;
    std::unordered_map<QELKeyObject *, QELTime> due;

    // Propagations over the database, of any kind (a take-back after one
    // cannot trust the base it left).
    std::uint64_t passes = 0;
};

// Whether the trust held stands at `now`: nothing named since it was
// brought up to date, and `now` within the seconds it stands for
// (QELKeyDB::trustFrom, trustUntil). Asked without the verdict lock, in
// constant time: a reader that finds it standing brings nothing up to date.
bool qelTrustStandsAt(const QELKeyDB *db, QELTime now);
// The trust held stands from `from` until `until` (excluded; 0: with no
// end). The caller holds the verdict lock.
void qelTrustSetSpan(QELKeyDB *db, QELTime from, QELTime until);

// The database's record, made at the first need. May throw std::bad_alloc.
QELTrustRecord &qelTrustRecordOf(QELKeyDB *db);
// The record, or null when none was made.
QELTrustRecord *qelTrustRecordFind(QELKeyDB *db);
// Frees the record: nothing changed is remembered, and nothing rests on a
// propagation (a database whose keys went, or changed hands).
void qelTrustRecordForget(QELKeyDB *db);

// Remembers the key a step changed (its top key); null, or a memory
// shortage, marks everything. The caller holds the verdict lock.
void qelTrustRecordNote(QELKeyDB *db, QELKeyObject *changed);

// What the steps run on a database moved, for the clients of a database
// the SDK service holds, whose mirrors fetch again what moved: while a
// watch of the database lives on a thread, the keys steps name there
// (qelTrustRecordNote) and those a propagation changes are kept, as far as
// the watch can tell one by one; a change without a key, a propagation
// over every key, or a memory shortage makes it everything. One watch per
// thread at a time (a second is refused: everything).
class QELTrustChangeWatch {
public:
    explicit QELTrustChangeWatch(QELKeyDB *db);
    QELTrustChangeWatch(const QELTrustChangeWatch &) = delete;
    QELTrustChangeWatch &operator=(const QELTrustChangeWatch &) = delete;
    ~QELTrustChangeWatch();
    bool everything() const { return everything_; }
    // The top keys, each once, in the order met (any may have gone since).
    std::vector<QELKeyObject *> &keys() { return keys_; }

private:
    friend void qelTrustChangeWatchNote(QELKeyDB *db, QELKeyObject *changed);
    QELKeyDB *db_;
    bool everything_ = false;
    bool active_ = false;
    std::vector<QELKeyObject *> keys_;
    std::unordered_set<QELKeyObject *> met_;
};
// Tells the thread's watch of `db`, if any, of a changed key (any part of
// it); null: everything.
void qelTrustChangeWatchNote(QELKeyDB *db, QELKeyObject *changed);

// What a step that may be taken back keeps of the record when it starts,
// and puts back when it is taken back: the changes remembered then; a
// propagation run since leaves nothing to rest on.
struct QELTrustRecordKept {
    std::vector<QELKeyObject *> changed;
    bool everything = false;
    std::uint64_t passes = 0;
    // The seconds the trust stood for then, which trust put back stands for
    // again, and the clock it was worked out at.
    QELTime from = 0, until = 0, clock = 0;
};
[[nodiscard]] QELStatus qelTrustRecordKeep(QELKeyDB *db, QELTrustRecordKept &kept);
void qelTrustRecordPutBack(QELKeyDB *db, QELTrustRecordKept &kept);

// Beside a second database: every node's trust as it stands, before a
// propagation over every key beside it (where the trust held rests on a
// propagation of this database alone). May throw std::bad_alloc.
void qelTrustOwnTake(QELKeyDB *db, std::vector<QELTrustOwnValue> &before);
// After that propagation: the nodes it moved keep their values of `before`
// in the record's own values (one kept by an earlier propagation beside a
// database keeps that), and the record reads beside. False when memory ran
// out (the caller then lets the base go).
bool qelTrustOwnKeepMoved(QELKeyDB *db, const std::vector<QELTrustOwnValue> &before);
// The record's own values back into their nodes, each kept first for the
// step under way (qelKeyDBUndoKeep); false when memory ran out.
[[nodiscard]] bool qelTrustOwnPutBack(QELKeyDB *db);
// The base lets go of what a propagation beside a second database kept.
void qelTrustOwnForget(QELTrustRecord &r);

// One field a node holds, copied into its saved place (save) or back.
template <typename Live, typename Saved>
void qelTrustExchangeField(bool save, Live &live, Saved &saved)
{
    if (save)
        saved = static_cast<Saved>(live);
    else
        live = static_cast<Live>(saved);
}

// What a propagation writes into a node of any type but a signature or a
// CRL, copied into a saved record (save) or back from it: a key's trust,
// trust signature's trust and kept level in bytes[0..2] and its validity;
// a user ID's validity, name and owner trust in bytes[0..2] and its
// confidence; another object's trust byte in bytes[0]. False for a
// signature or a CRL, whose saved state is the caller's.
bool qelTrustExchangeWritten(QELKeyObject *o, std::uint8_t (&bytes)[4], std::uint16_t &validityDays,
                             std::uint32_t &validitySeconds, std::uint16_t &confidence, bool save);
