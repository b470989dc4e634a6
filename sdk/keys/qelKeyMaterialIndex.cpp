// The keys of a database by their public numbers.
#include "qelKeyMaterialIndexInternal.h"

#include "qelForkInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelLock.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

using u8 = std::uint8_t;

// Each key node that ever had numbers, grouped by their digest (keys made
// from one key pair share it: anyone can make thousands, one per creation
// time), each group in the order the database met its keys; a node that
// died, moved under another key or went back to a placeholder stays and is
// passed over at a lookup (nodes live as long as the database). Adding a
// key and finding the first of a digest cost the same whatever the size
// of its group.
struct QELKeyMaterialIndex {
    using Digest = std::array<u8, 20>;
    struct DigestHash {
        std::size_t operator()(const Digest &d) const
        {
            std::uint64_t h = 0;
            std::memcpy(&h, d.data(), sizeof h);
            return static_cast<std::size_t>(h);
        }
    };
    // A node noted under a digest: each once.
    struct Noted {
        const QELKeyObject *key;
        Digest digest;
        bool operator==(const Noted &) const = default;
    };
    struct NotedHash {
        std::size_t operator()(const Noted &n) const
        {
            return DigestHash{}(n.digest) ^ std::hash<const void *>{}(n.key);
        }
    };
    // Each digest's nodes by their place in the database's order when met.
    std::unordered_map<Digest, std::map<std::uint64_t, QELKeyObject *>, DigestHash> groups;
    std::unordered_set<Noted, NotedHash> noted;
    std::unordered_map<const QELKeyObject *, std::uint64_t> order;
    std::uint64_t next = 0;

    void add(QELKeyObject *key, const u8 digest[20])
    {
        Noted n{key, {}};
        std::memcpy(n.digest.data(), digest, 20);
        if (!noted.insert(n).second)
            return;
        const auto [at, fresh] = order.try_emplace(key, next);
        if (fresh)
            ++next;
        groups[n.digest].emplace(at->second, key);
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
        QELKeyMaterialIndex::Digest wanted;
        std::memcpy(wanted.data(), digest, 20);
        const auto group = index->groups.find(wanted);
        if (group == index->groups.end())
            return nullptr;
        for (const auto &[at, key] : group->second)
            if (isTopKey(key))
                return key;
        return nullptr;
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
