// The twins of kept keys: a key kept as read from the secret ring and the
// public packet of it that a ring pair holds beside it. The secret packet's
// body begins with the public packet's whole body, whatever the algorithm,
// so both lookups are by prefix; both are answered from indexes ordered by
// packet body, in logarithmic time whatever the bodies are. The same index
// finds a kept packet at the top that a copy brings again.
#pragma once

#include "qelKeyObjInternal.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct QELKeptTwinIndex;

// The first listed key (in the database's order) kept from the secret ring
// and live whose body begins with the non-empty `publicBody` and is longer;
// null when none. The index behind it is made at the first lookup and kept
// in step with the kept keys appended after it.
QELKeyObject *qelKeptSecretTwin(QELKeyDB *db, std::span<const std::uint8_t> publicBody);
// The first live kept node at the top (in the database's order) with this
// packet's tag and body; null when none. From the same index.
QELKeyObject *qelKeptFindTopLevel(QELKeyDB *db, const std::uint8_t *packet, std::size_t length);
// A key appended to the database's list (qelKeyDBAppendKey), its flags set.
void qelKeptTwinIndexNoteAppended(QELKeyDB *db, QELKeyObject *key);
// A kept node at the top came back to life, moved or took another packet:
// the index is made again at the next lookup. A node that dies needs no word.
void qelKeptTwinIndexForget(QELKeyDB *db);
// As qelKeptTwinIndexForget, when the node is a kept one.
void qelKeptTwinIndexTouched(QELKeyDB *db, const QELKeyObject *node);
void qelKeptTwinIndexFree(QELKeyDB *db);

// The other way: of a fixed list of candidate packets, the first (in the
// list's order) whose body is a proper prefix of a given body. Made once
// for a walk that asks many times (an export); throws std::bad_alloc.
class QELKeptPrefixIndex {
public:
    // The bodies stay where they are while the index is used.
    explicit QELKeptPrefixIndex(std::span<QELKeyObject *const> candidates);
    QELKeyObject *firstPrefixOf(std::span<const std::uint8_t> body) const;

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    struct Entry {
        std::span<const std::uint8_t> body;
        std::uint32_t first;   // the earliest candidate with this body
        std::uint32_t parent;  // the longest entry that is a proper prefix of it
        std::uint32_t earliest; // the earliest candidate of it and its prefixes
    };
    std::vector<QELKeyObject *> candidates_;
    std::vector<Entry> entries_;             // distinct bodies, ascending
    std::vector<std::vector<std::uint32_t>> up_; // up_[j][e]: the 2^j-th prefix above e
};
