// The keys of a database by their public numbers: the digest of a key's
// public MPIs alone (qelKeyObjMaterialFingerprint), which names the key in
// every database whatever its packet version and creation time. A
// certificate's key is looked up by it each time a certificate is turned
// into a key packet (the key the database already holds for the same
// numbers gives the packet its version and creation time): a lookup in this
// index, not a walk of the database's keys.
#pragma once

#include <cstdint>

struct QELKeyDB;
struct QELKeyObject;
struct QELKeyMaterialIndex;

// The first live key at the top (in the database's order) with these
// public numbers, or null. The index is made at the first lookup and
// kept in step with the keys whose numbers the database reads after it.
QELKeyObject *qelKeyMaterialIndexFind(QELKeyDB *db, const std::uint8_t digest[20]);
// A key node got its numbers (a new key read, a placeholder filled), with
// their digest: taken into the index where there is one.
void qelKeyMaterialIndexNote(QELKeyDB *db, QELKeyObject *key, const std::uint8_t digest[20]);
// The nodes changed hands (a move of keys): made again at the next lookup.
void qelKeyMaterialIndexFree(QELKeyDB *db);
