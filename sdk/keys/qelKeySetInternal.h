// Key sets inside the SDK: the record, its four behaviours and the kinds the
// key code builds on it.
#pragma once

#include "qelKeySet.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct QELKeyList;

inline constexpr std::uint32_t QELKeySetMagic = 0x4B534554; // "KSET"

struct QELKeySetOps {
    bool (*isMember)(QELKeySet *set, QELKeyObject *object);
    bool (*isEmpty)(QELKeySet *set);
    QELStatus (*unite)(QELKeySet *set, QELKeySet *other, QELKeySet **outSet); // may be null
    void (*destroy)(QELKeySet *set, bool forced);
    // The next top-level object after `after` (null: the first) that may be
    // a member, in the database's order; null for the plain walk of every
    // object (may be null).
    QELKeyObject *(*nextKey)(QELKeySet *set, QELKeyObject *after);
};

struct QELKeySet {
    std::uint32_t magic;
    void *priv;
    // The references of whoever got the set (its maker, qelKeySetAddRef):
    // only these are given up by a release. Lists, iterators, other sets
    // and options built on the set hold it apart from them, so a release
    // too many cannot take a hold that is not the caller's.
    std::int32_t refCount;
    std::int32_t holds;
    QELKeyDB *db;
    QELKeySet *prev;
    QELKeySet *next;
    QELKeyList *lists;
    std::uint8_t flag;
    QELKeySetOps ops;
    // Room in the set's own record for one iterator over it (at
    // QELKeySetIterRoomOffset), and whether one lives there: a set made for
    // a lookup is walked once. Threads making iterators on one set at once
    // race to take it: one does.
    std::uint8_t hasIterRoom;
    std::atomic<std::uint8_t> iterRoomUsed;
};

inline constexpr std::size_t QELKeySetIterRoomOffset =
    (sizeof(QELKeySet) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

// extra: bytes of the same record after the set, for its kind's data.
QELStatus qelKeySetNewInternal(QELKeyDB *db, QELKeySet **outSet, std::size_t extra = 0);
// The next top-level object of the database after `after` (null: the first)
// that may be in the set, in the database's order: a set that knows its
// candidates (a filter over the user-ID index) skips the others.
QELKeyObject *qelKeySetNextKey(QELKeySet *set, QELKeyObject *after);
QELKeySet *qelKeyDBNewRootSet(QELKeyDB *db);
QELStatus qelKeySetNewUnion(QELKeySet *a, QELKeySet *b, QELKeySet **outSet);
// A reference of whoever made or got the set (see QELKeySet::refCount).
void qelKeySetReleaseInternal(QELKeySet *set, bool forced);
void qelKeySetAddRefInternal(QELKeySet *set);
// Holds of other objects on the set: the set lives while a reference or a
// hold remains (the root set dies with its database and counts neither).
void qelKeySetHold(QELKeySet *set);
void qelKeySetUnhold(QELKeySet *set);
bool qelKeySetHas(QELKeyObject *object, QELKeySet *set);
bool qelKeySetIsEmpty(QELKeySet *set);
QELKeyObject *qelKeySetFirstKey(QELKeySet *set);
bool qelKeySetIsValid(const void *set);
// QELError_BadParams for a bad handle, QELError_NoKeyDB when the set's
// database has been closed (the set outlives it until released).
[[nodiscard]] QELStatus qelKeySetCheck(const QELKeySet *set);
QELKeyDB *qelKeySetKeyDB(const QELKeySet *set);
struct QELContext *qelKeySetContext(const QELKeySet *set);
std::uint32_t qelKeySetCountInternal(QELKeySet *set);
