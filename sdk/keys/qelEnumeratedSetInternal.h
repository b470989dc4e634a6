// Enumerated and filtered key sets inside the SDK.
#pragma once

#include "qelEnumeratedSet.h"

#include <cstdint>
#include <span>
#include <vector>

// Every key whole; the keys may come in any order (they are sorted here).
QELStatus qelEnumeratedSetFromKeys(QELKeyDB *db, QELKeyObject *const *keys, std::uint32_t count,
                                   QELKeySet **outSet);
// The set of one object and its ancestors only.
QELStatus qelEnumeratedSetFromSingle(QELKeyObject *object, QELKeySet **outSet);
// The union of the sets qelEnumeratedSetFromObject gives for each object
// (all of one database), made in one pass: a set grown by one object at a
// time costs a pass over it per object.
QELStatus qelEnumeratedSetFromObjects(QELKeyDB *db, std::span<QELKeyObject *const> objects, QELKeySet **outSet);
bool qelKeySetIsEnumerated(const QELKeySet *set);
// The top-level keys an enumerated set holds (whole or in part), without a
// walk of the database; false (and nothing) for a set of another kind.
bool qelEnumeratedSetKeys(const QELKeySet *set, std::vector<QELKeyObject *> &out);
// The members of a set (checked by the caller: a valid set of an open
// database) that match a filter; the filter is checked here.
QELStatus qelFilteredSetMake(QELKeySet *set, QELKeyFilter *filter, QELKeySet **outSet);
