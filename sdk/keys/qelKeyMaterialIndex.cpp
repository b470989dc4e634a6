// The keys of a database by their public numbers.
#include "qelKeyMaterialIndexInternal.h"

#include "qelForkInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelLock.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

using u8 = std::uint8_t;

// Each key node that ever had numbers, by the first eight octets of their
// digest, in the order the database met them; a node that died, moved
// under another key or went back to a placeholder stays and is passed over
// at a lookup (nodes live as long as the database).
struct QELKeyMaterialIndex {
    struct Entry {
        QELKeyObject *key;
        u8 digest[20];
    };
    std::unordered_multimap<std::uint64_t, Entry> entries;
    // Each node's place in the database's order of keys when met, for the
    // first of several with one digest.
    std::unordered_map<const QELKeyObject *, std::uint64_t> order;
    std::uint64_t next = 0;

    static std::uint64_t hash(const u8 *digest)
    {
        std::uint64_t h = 0;
        std::memcpy(&h, digest, sizeof h);
        return h;
    }
    void add(QELKeyObject *key, const u8 digest[20])
    {
        Entry e{key, {}};
        std::memcpy(e.digest, digest, 20);
        const auto [from, to] = entries.equal_range(hash(digest));
        if (std::any_of(from, to, [&](const auto &x) { return x.second.key == key; }))
            return;
        entries.emplace(hash(digest), e);
        order.emplace(key, next++);
    }
};

namespace {

// Readers of one database look keys up at once (imports that name it as
// their target): the index is made and read under one lock, held across a
// fork.
QELLock g_materialLock;
[[maybe_unused]] const bool kForkSafe =
    qelForkRegister(QELForkRank::KeyMaterialIndex, qelForkHeldLock<g_materialLock>());

bool isTopKey(const QELKeyObject *k)
{
    return qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key && !qelKeyObjIsOpaque(k);
}

QELKeyMaterialIndex *made(QELKeyDB *db)
{
    if (db->materialIndex != nullptr)
        return db->materialIndex;
    auto index = std::make_unique<QELKeyMaterialIndex>();
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
        if (qelKeyObjIsPlaceholder(k) || qelKeyObjIsOpaque(k) || qelKeyObjType(k) != QELObjectType_Key)
            continue;
        u8 digest[20];
        if (qelKeyObjMaterialFingerprint(k, digest) == 20)
            index->add(k, digest);
    }
    db->materialIndex = index.release(); // freed by qelKeyMaterialIndexFree
    return db->materialIndex;
}

} // namespace

QELKeyObject *qelKeyMaterialIndexFind(QELKeyDB *db, const std::uint8_t digest[20])
{
    const std::lock_guard<QELLock> hold(g_materialLock);
    try {
        QELKeyMaterialIndex *index = made(db);
        QELKeyObject *first = nullptr;
        std::uint64_t firstAt = 0;
        const auto [from, to] = index->entries.equal_range(QELKeyMaterialIndex::hash(digest));
        for (auto it = from; it != to; ++it) {
            QELKeyObject *k = it->second.key;
            if (!isTopKey(k) || std::memcmp(it->second.digest, digest, 20) != 0)
                continue;
            const std::uint64_t at = index->order.at(k);
            if (first == nullptr || at < firstAt) {
                first = k;
                firstAt = at;
            }
        }
        return first;
    } catch (const std::bad_alloc &) {
        // Without memory for the index, the keys are walked.
        std::unique_ptr<QELKeyMaterialIndex>(std::exchange(db->materialIndex, nullptr)).reset();
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
            u8 fpr[20];
            if (isTopKey(k) && qelKeyObjKeyInfo(k)->digestByte == digest[0] && qelKeyObjMaterialFingerprint(k, fpr) == 20 &&
                std::memcmp(fpr, digest, 20) == 0)
                return k;
        }
        return nullptr;
    }
}

void qelKeyMaterialIndexNote(QELKeyDB *db, QELKeyObject *key, const std::uint8_t digest[20])
{
    if (db == nullptr)
        return;
    const std::lock_guard<QELLock> hold(g_materialLock);
    if (db->materialIndex == nullptr)
        return;
    try {
        db->materialIndex->add(key, digest);
    } catch (const std::bad_alloc &) {
        // Made again, whole, at the next lookup.
        std::unique_ptr<QELKeyMaterialIndex>(std::exchange(db->materialIndex, nullptr)).reset();
    }
}

void qelKeyMaterialIndexFree(QELKeyDB *db)
{
    if (db == nullptr)
        return;
    const std::lock_guard<QELLock> hold(g_materialLock);
    std::unique_ptr<QELKeyMaterialIndex>(std::exchange(db->materialIndex, nullptr)).reset();
}
