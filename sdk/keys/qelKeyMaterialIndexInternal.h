// The keys of a database by their public numbers: the digest of a key's
// public MPIs alone (qelKeyObjMaterialFingerprint), which names the key in
// every database whatever its packet version and creation time. A
// certificate's key is looked up by it each time a certificate is turned
// into a key packet (the key the database already holds for the same
// numbers gives the packet its version and creation time): a lookup in this
// index, not a walk of the database's keys.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct QELKeyDB;
struct QELKeyObject;
struct QELKeyMaterialIndex;

// The first live key at the top (in the database's order) with these
// public numbers, or null. The index is made at the first lookup and
// kept in step with the keys whose numbers the database reads after it.
QELKeyObject *qelKeyMaterialIndexFind(QELKeyDB *db, const std::uint8_t digest[20]);
// Every live key at the top with these public numbers (the keys of one key
// pair made at several creation times), in the database's order, appended
// to `out`. A lookup and a walk of the group alone. May throw
// std::bad_alloc.
void qelKeyMaterialIndexKeysOf(QELKeyDB *db, const std::uint8_t digest[20], std::vector<QELKeyObject *> &out);
// The key a certificate's key packet of these numbers joins: the first live
// key at the top with them that was created at `creation` (the time the
// certificate gives its key), else the first key of the numbers where it is
// an OpenPGP key (a packet no certificate makes by itself, or a signature,
// subkey or user ID of OpenPGP's first under it), whose version and
// creation time the certificate's key takes; null otherwise. Two keys that certificates made of one key pair at two
// creation times stay two keys, and which certificate came first does not
// choose the key a certificate joins.
QELKeyObject *qelKeyMaterialIndexFindForCertificate(QELKeyDB *db, const std::uint8_t digest[20],
                                                    std::uint32_t creation);
// The same by a walk of the database's keys (a database without an index).
QELKeyObject *qelKeyMaterialWalkForCertificate(QELKeyDB *db, const std::uint8_t digest[20], std::uint32_t creation);
// The creation time a key packet's body (versions 2 to 4) gives; false for
// a body that is none.
bool qelKeyPacketCreation(std::span<const std::uint8_t> body, std::uint32_t *creation);

// A key node got its numbers (a new key read, a placeholder filled), with
// their digest: taken into the index where there is one.
void qelKeyMaterialIndexNote(QELKeyDB *db, QELKeyObject *key, const std::uint8_t digest[20]);
// The nodes changed hands (a move of keys): made again at the next lookup.
void qelKeyMaterialIndexFree(QELKeyDB *db);
