// The user-ID index of a key database: which keys carry a user ID, or an
// e-mail address inside one, exactly equal to given bytes, for the filters
// that look keys up that way.
#pragma once

#include "qelKeyObjInternal.h"

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

struct QELUserIDIndex;

// Every change to a database's tree (a node linked, unlinked, marked deleted
// or live again, a packet replaced) calls this: the index made before it is
// made again at the next lookup.
void qelKeyDBTreeChanged(QELKeyDB *db);
// The live top-level nodes with a live user ID whose property
// (QELProperty_UserIDName or QELProperty_UserIDEmail) is exactly `value`, in
// the database's order, as (position, node) pairs: exactly the keys such a
// filter matches. False when the database cannot be indexed (its keys live
// in the service) or memory runs out: the caller then walks every key.
bool qelUserIDIndexLookup(QELKeyDB *db, std::int32_t property, std::span<const std::uint8_t> value,
                          std::pmr::vector<std::pair<std::uint32_t, QELKeyObject *>> &out);
// The index's generation: lookups answered under one generation stay right
// until it changes.
std::uint64_t qelUserIDIndexGeneration(const QELKeyDB *db);
void qelUserIDIndexFree(QELKeyDB *db);
