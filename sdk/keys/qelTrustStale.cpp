// What a database's trust rests on, and the keys key steps changed since.
#include "qelTrustStaleInternal.h"

#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace {

// Past this many keys named (and a good part of the database), following
// them one by one costs more than a propagation over every key.
constexpr std::size_t kFollowedAtLeast = 4096;

bool tooMany(const QELTrustRecord &r)
{
    return r.changed.size() > kFollowedAtLeast && r.changed.size() > r.keys / 4;
}

void everything(QELTrustRecord &r)
{
    r.everything = true;
    r.changed.clear();
    r.named.clear();
}

thread_local QELTrustChangeWatch *t_watch = nullptr;

} // namespace

QELTrustChangeWatch::QELTrustChangeWatch(QELKeyDB *db) : db_(db)
{
    if (t_watch != nullptr) {
        everything_ = true; // a watch already under way sees this thread's changes
        return;
    }
    active_ = true;
    t_watch = this;
}

QELTrustChangeWatch::~QELTrustChangeWatch()
{
    if (active_)
        t_watch = nullptr;
}

void qelTrustChangeWatchNote(QELKeyDB *db, QELKeyObject *changed)
{
    QELTrustChangeWatch *w = t_watch;
    if (w == nullptr || db != w->db_ || w->everything_)
        return;
    QELKeyObject *key = changed != nullptr ? qelKeyObjTopKey(changed) : nullptr;
    if (key == nullptr) {
        w->everything_ = true;
        return;
    }
    try {
        if (w->met_.insert(key).second)
            w->keys_.push_back(key);
    } catch (const std::bad_alloc &) {
        w->everything_ = true;
    }
}

bool qelTrustStandsAt(const QELKeyDB *db, QELTime now)
{
    if (db->trustStale.load(std::memory_order_acquire) != 0 || now < db->trustFrom.load(std::memory_order_acquire))
        return false;
    const QELTime until = db->trustUntil.load(std::memory_order_acquire);
    return until == 0 || now < until;
}

void qelTrustSetSpan(QELKeyDB *db, QELTime from, QELTime until)
{
    db->trustFrom.store(from, std::memory_order_release);
    db->trustUntil.store(until, std::memory_order_release);
}

QELTrustRecord &qelTrustRecordOf(QELKeyDB *db)
{
    if (db->trustRecord == nullptr)
        db->trustRecord = std::make_unique<QELTrustRecord>().release(); // freed by qelTrustRecordForget
    return *db->trustRecord;
}

QELTrustRecord *qelTrustRecordFind(QELKeyDB *db)
{
    return db != nullptr ? db->trustRecord : nullptr;
}

void qelTrustRecordForget(QELKeyDB *db)
{
    if (db != nullptr)
        std::unique_ptr<QELTrustRecord>(std::exchange(db->trustRecord, nullptr)).reset();
}

void qelTrustRecordNote(QELKeyDB *db, QELKeyObject *changed)
{
    qelTrustChangeWatchNote(db, changed);
    QELTrustRecord *r = nullptr;
    try {
        r = &qelTrustRecordOf(db);
    } catch (const std::bad_alloc &) {
        // Without a record nothing rests on a propagation: the next is
        // over every key.
        return;
    }
    // Nothing to start from, or everything already: one key more changes
    // nothing.
    if (r->everything || !r->based)
        return;
    QELKeyObject *key = changed != nullptr ? qelKeyObjTopKey(changed) : nullptr;
    if (key == nullptr) {
        everything(*r);
        return;
    }
    try {
        if (r->named.insert(key).second) {
            r->changed.push_back(key);
            if (tooMany(*r))
                everything(*r);
        }
    } catch (const std::bad_alloc &) {
        everything(*r);
    }
}

QELStatus qelTrustRecordKeep(QELKeyDB *db, QELTrustRecordKept &kept)
{
    const QELTrustRecord *r = qelTrustRecordFind(db);
    kept = QELTrustRecordKept{};
    kept.from = db->trustFrom.load(std::memory_order_acquire);
    kept.until = db->trustUntil.load(std::memory_order_acquire);
    kept.clock = db->trustClock.load(std::memory_order_acquire);
    if (r == nullptr)
        return QELError_NoErr;
    try {
        kept.changed = r->changed;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    kept.everything = r->everything;
    kept.passes = r->passes;
    return QELError_NoErr;
}

void qelTrustRecordPutBack(QELKeyDB *db, QELTrustRecordKept &kept)
{
    // The trust put back stands for the seconds it stood for (once they
    // are past, the next reader brings it up to date).
    qelTrustSetSpan(db, kept.from, kept.until);
    db->trustClock.store(kept.clock, std::memory_order_release);
    QELTrustRecord *r = qelTrustRecordFind(db);
    if (r == nullptr)
        return; // made since, by a propagation: nothing rests on it either
    // A propagation run since wrote trust the take-back has put back: what
    // it left to start from (its clock too) no longer describes what is
    // held.
    if (r->passes != kept.passes) {
        r->based = false;
        qelTrustOwnForget(*r);
    }
    r->changed.swap(kept.changed);
    r->everything = kept.everything;
    r->named.clear();
    try {
        r->named.insert(r->changed.begin(), r->changed.end());
    } catch (const std::bad_alloc &) {
        everything(*r);
    }
}

// ---- this database's own trust beside a second one ------------------------------------

namespace {

// Copies what a propagation writes into a node into the value (save) or
// back from it, by the node's type.
void exchange(QELKeyObject *o, QELTrustOwnValue &v, bool save)
{
    if (qelTrustExchangeWritten(o, v.bytes, v.validityDays, v.validitySeconds, v.confidence, save))
        return;
    if (qelKeyObjType(o) == QELObjectType_Signature) {
        // The signer's level only: the checks' part of the state is theirs.
        QELSigInfo *si = qelKeyObjSigInfo(o);
        if (save)
            v.bytes[0] = si->state & QELKeyTrust_LevelMask;
        else
            si->state = std::uint8_t((si->state & ~QELKeyTrust_LevelMask) | v.bytes[0]);
    }
    // No propagation writes a CRL.
}

QELTrustOwnValue ownValue(QELKeyObject *o)
{
    QELTrustOwnValue v{o, 0, 0, 0, {}};
    exchange(o, v, true);
    return v;
}

bool sameValue(const QELTrustOwnValue &a, const QELTrustOwnValue &b)
{
    return a.validitySeconds == b.validitySeconds && a.validityDays == b.validityDays &&
           a.confidence == b.confidence && std::equal(std::begin(a.bytes), std::end(a.bytes), std::begin(b.bytes));
}

template <typename F> void forEveryNode(QELKeyObject *first, F &&f)
{
    for (QELKeyObject *o = first; o != nullptr; o = o->next) {
        f(o);
        forEveryNode(o->firstChild, f);
    }
}

// Where a key's or a user ID's info keeps what a propagation writes: the
// three fields saved as bytes[0..2], then the wider ones each kind has
// (a key's validity, a user ID's confidence; null where it has none).
template <typename Info> struct WrittenFields {
    std::uint8_t Info::*bytes[3];
    std::uint16_t Info::*validityDays;
    std::uint32_t Info::*validitySeconds;
    std::uint16_t Info::*confidence;
};

constexpr WrittenFields<QELKeyInfo> kKeyWritten{
    {&QELKeyInfo::trust, &QELKeyInfo::trustSigTrust, &QELKeyInfo::keptLevel},
    &QELKeyInfo::validityDays,
    &QELKeyInfo::validitySeconds,
    nullptr};
constexpr WrittenFields<QELUserIDInfo> kUserIDWritten{
    {&QELUserIDInfo::validity, &QELUserIDInfo::nameTrust, &QELUserIDInfo::ownerTrust},
    nullptr,
    nullptr,
    &QELUserIDInfo::confidence};

template <typename Info>
void exchangeFields(const WrittenFields<Info> &fields, Info &info, std::uint8_t (&bytes)[4],
                    std::uint16_t &validityDays, std::uint32_t &validitySeconds, std::uint16_t &confidence, bool save)
{
    for (std::size_t i = 0; i < std::size(fields.bytes); ++i)
        qelTrustExchangeField(save, info.*fields.bytes[i], bytes[i]);
    if (fields.validityDays != nullptr)
        qelTrustExchangeField(save, info.*fields.validityDays, validityDays);
    if (fields.validitySeconds != nullptr)
        qelTrustExchangeField(save, info.*fields.validitySeconds, validitySeconds);
    if (fields.confidence != nullptr)
        qelTrustExchangeField(save, info.*fields.confidence, confidence);
}

} // namespace

bool qelTrustExchangeWritten(QELKeyObject *o, std::uint8_t (&bytes)[4], std::uint16_t &validityDays,
                             std::uint32_t &validitySeconds, std::uint16_t &confidence, bool save)
{
    switch (qelKeyObjType(o)) {
    case QELObjectType_Key:
    case QELObjectType_SubKey:
        exchangeFields(kKeyWritten, *qelKeyObjKeyInfo(o), bytes, validityDays, validitySeconds, confidence, save);
        return true;
    case QELObjectType_UserID:
        exchangeFields(kUserIDWritten, *qelKeyObjUserIDInfo(o), bytes, validityDays, validitySeconds, confidence,
                       save);
        return true;
    case QELObjectType_Signature:
    case QELObjectType_CRL: return false;
    default: qelTrustExchangeField(save, qelKeyObjOtherInfo(o)->trust, bytes[0]); return true;
    }
}

void qelTrustOwnTake(QELKeyDB *db, std::vector<QELTrustOwnValue> &before)
{
    before.clear();
    forEveryNode(db->firstKey, [&](QELKeyObject *o) { before.push_back(ownValue(o)); });
}

bool qelTrustOwnKeepMoved(QELKeyDB *db, const std::vector<QELTrustOwnValue> &before)
{
    QELTrustRecord *r = qelTrustRecordFind(db);
    if (r == nullptr || !r->based)
        return false;
    try {
        // The walk meets the nodes in the order it met them before: no
        // propagation makes or drops one.
        std::vector<QELTrustOwnValue> moved;
        std::size_t at = 0;
        bool same = true;
        forEveryNode(db->firstKey, [&](QELKeyObject *o) {
            if (at >= before.size() || before[at].object != o) {
                same = false;
                return;
            }
            if (!sameValue(before[at], ownValue(o)))
                moved.push_back(before[at]);
            ++at;
        });
        if (!same || at != before.size())
            return false;
        std::sort(moved.begin(), moved.end());
        // What an earlier propagation beside a database kept stays: the
        // values it kept are this database's own, those now beside it are
        // not.
        std::vector<QELTrustOwnValue> merged;
        merged.reserve(r->own.size() + moved.size());
        std::set_union(r->own.begin(), r->own.end(), moved.begin(), moved.end(), std::back_inserter(merged));
        r->own.swap(merged);
    } catch (const std::bad_alloc &) {
        return false;
    }
    ++r->passes;
    r->beside = true;
    return true;
}

bool qelTrustOwnPutBack(QELKeyDB *db)
{
    QELTrustRecord *r = qelTrustRecordFind(db);
    if (r == nullptr)
        return true;
    for (const QELTrustOwnValue &v : r->own) {
        if (!qelKeyDBUndoKeep(v.object))
            return false;
        QELTrustOwnValue copy = v;
        exchange(v.object, copy, false);
    }
    return true;
}

void qelTrustOwnForget(QELTrustRecord &r)
{
    r.beside = false;
    std::vector<QELTrustOwnValue>().swap(r.own);
}
