// Key lists inside the SDK.
#pragma once

#include "qelKeyList.h"

#include <cstdint>

struct QELKeyIter;
struct QELContext;

inline constexpr std::uint32_t QELKeyListMagic = 0x4B4C5354; // "KLST"

struct QELKeyList {
    std::uint32_t magic;
    // The caller's references (given up by a release) and the holds of the
    // iterators walking the list, counted apart (see QELKeySet::refCount).
    std::int32_t refCount;
    std::int32_t holds;
    QELKeySet *set;
    std::int32_t order;
    std::uint8_t reverse;
    QELKeyList *prev;
    QELKeyList *next;
    QELKeyIter *iters;
    std::uint32_t count;
    QELKeyObject **keys;
    // The database's listGeneration the keys were sorted at; another count
    // sorts them again at the next use. A re-sort that fails leaves it, and
    // the list answers the failure until a later one succeeds (a failed
    // resize keeps the old contents).
    std::uint64_t generation;
};

// The set's members changed: its lists sort again at their next use.
void qelKeyListsOfSetStale(QELKeySet *set);
// The set is going away by force: its lists forget it.
void qelKeyListDetachAll(QELKeySet *set);
bool qelKeyListIsValid(const void *list);
// QELError_BadParams for a bad handle, QELError_NoKeyDB when the list's
// database has been closed, the failure of a re-sort that still fails.
// Brings stale trust up to date first (the order may follow it), and sorts
// the list again when the database changed since its last sort.
[[nodiscard]] QELStatus qelKeyListCheck(QELKeyList *list);
QELContext *qelKeyListContext(const QELKeyList *list);
// An iterator's hold given up (the list goes with the last hold when the
// caller has released it).
void qelKeyListUnhold(QELKeyList *list);
