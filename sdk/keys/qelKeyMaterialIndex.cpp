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
#include <span>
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
// passed over at a lookup (nodes live as long as the database). Beside the
// groups by digest, the same nodes by digest and creation time: the key a
// certificate's key joins. Adding a key and finding the first of a group
// cost the same whatever the size of the group.
struct QELKeyMaterialIndex {
    using Digest = std::array<u8, 20>;
    // A digest and a creation time.
    using Made = std::array<u8, 24>;
    struct DigestHash {
        template <std::size_t N>
        std::size_t operator()(const std::array<u8, N> &d) const
        {
            std::uint64_t h = 0;
            std::memcpy(&h, d.data(), sizeof h);
            if constexpr (N > 20) {
                std::uint32_t t = 0;
                std::memcpy(&t, d.data() + 20, sizeof t);
                h ^= std::uint64_t(t) * 0x9E3779B97F4A7C15ull;
            }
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
    using Group = std::map<std::uint64_t, QELKeyObject *>; // by place in the database's order when met
    std::unordered_map<Digest, Group, DigestHash> groups;
    std::unordered_map<Made, Group, DigestHash> byCreation;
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
        // A node's packet keeps its creation time while it lives: a packet
        // that replaces it is the same key.
        std::uint32_t creation = 0;
        if (!qelKeyPacketCreation(qelKeyObjPacketBody(key), &creation))
            return;
        Made made;
        std::memcpy(made.data(), digest, 20);
        std::memcpy(made.data() + 20, &creation, 4);
        byCreation[made].emplace(at->second, key);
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

// The first key at the top of a group, or null.
QELKeyObject *firstOf(const QELKeyMaterialIndex::Group *group)
{
    if (group != nullptr)
        for (const auto &[at, key] : *group)
            if (isTopKey(key))
                return key;
    return nullptr;
}

template <typename Map, typename Key>
const QELKeyMaterialIndex::Group *groupOf(const Map &map, const Key &key)
{
    const auto at = map.find(key);
    return at != map.end() ? &at->second : nullptr;
}

// An OpenPGP key: its packet is one no certificate makes by itself (an RSA
// key of version 4, or of version 3 with a validity period: a certificate
// makes an RSA key version 3 without one, a key of another algorithm
// version 4), or it holds something of OpenPGP's first (the first live
// object under it, and where that is a user ID the first live signature on
// it, is a signature, a subkey, or a user ID certified in OpenPGP's way; a
// user ID without signatures, as the removal of a certificate leaves it,
// says nothing). A key that a certificate made begins with the
// certificate's user ID and signature. Asked of one key per lookup, and answered from its
// first objects: a key with thousands of certificates costs no more.
bool isOpenPGPKey(QELKeyObject *key)
{
    const std::span<const u8> body = qelKeyObjPacketBody(key);
    if (body.size() > 7 && body[0] >= 2 && body[0] <= 4) {
        const u8 algorithm = body[body[0] < 4 ? 7 : 5];
        if (algorithm >= 1 && algorithm <= 3 && (body[0] == 4 || body[5] != 0 || body[6] != 0))
            return true;
    }
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c))
            continue;
        const int type = qelKeyObjType(c);
        if (type == QELObjectType_Signature || type == QELObjectType_SubKey)
            return true;
        if (type != QELObjectType_UserID)
            continue;
        for (QELKeyObject *s = c->firstChild; s != nullptr; s = s->next)
            if (qelKeyObjIsLiveSignature(s))
                return !qelKeyObjSigIsX509(s);
    }
    return false;
}

// The keys at the top with these numbers, in the database's order, each
// handed to `take` until it answers true.
template <typename Take>
QELKeyObject *walkKeys(QELKeyDB *db, const u8 digest[20], Take &&take)
{
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
        u8 fpr[20];
        if (isTopKey(k) && qelKeyObjKeyInfo(k)->digestByte == digest[0] && qelKeyObjMaterialFingerprint(k, fpr) == 20 &&
            std::memcmp(fpr, digest, 20) == 0 && take(k))
            return k;
    }
    return nullptr;
}

// What a certificate's key joins, given the first key of its numbers
// created at its time and the first key of its numbers.
QELKeyObject *joined(QELKeyObject *created, QELKeyObject *first)
{
    if (created != nullptr)
        return created;
    return first != nullptr && isOpenPGPKey(first) ? first : nullptr;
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
        QELKeyMaterialIndex::Digest wanted;
        std::memcpy(wanted.data(), digest, 20);
        return firstOf(groupOf(made(db)->groups, wanted));
    } catch (const std::bad_alloc &) {
        // Without memory for the index, the keys are walked.
        std::unique_ptr<QELKeyMaterialIndex>(std::exchange(db->materialIndex, nullptr)).reset();
        return walkKeys(db, digest, [](QELKeyObject *) { return true; });
    }
}

void qelKeyMaterialIndexKeysOf(QELKeyDB *db, const std::uint8_t digest[20], std::vector<QELKeyObject *> &out)
{
    const std::lock_guard<QELLock> hold(g_materialLock);
    QELKeyMaterialIndex::Digest wanted;
    std::memcpy(wanted.data(), digest, 20);
    QELKeyMaterialIndex *index = nullptr;
    try {
        index = made(db);
    } catch (const std::bad_alloc &) {
        std::unique_ptr<QELKeyMaterialIndex>(std::exchange(db->materialIndex, nullptr)).reset();
        walkKeys(db, digest, [&](QELKeyObject *k) {
            out.push_back(k);
            return false;
        });
        return;
    }
    if (const QELKeyMaterialIndex::Group *group = groupOf(index->groups, wanted))
        for (const auto &[at, key] : *group)
            if (isTopKey(key))
                out.push_back(key);
}

QELKeyObject *qelKeyMaterialWalkForCertificate(QELKeyDB *db, const std::uint8_t digest[20], std::uint32_t creation)
{
    QELKeyObject *created = walkKeys(db, digest, [&](QELKeyObject *k) {
        std::uint32_t at = 0;
        return qelKeyPacketCreation(qelKeyObjPacketBody(k), &at) && at == creation;
    });
    return joined(created, walkKeys(db, digest, [](QELKeyObject *) { return true; }));
}

QELKeyObject *qelKeyMaterialIndexFindForCertificate(QELKeyDB *db, const std::uint8_t digest[20],
                                                    std::uint32_t creation)
{
    const std::lock_guard<QELLock> hold(g_materialLock);
    try {
        QELKeyMaterialIndex *index = made(db);
        QELKeyMaterialIndex::Made at;
        std::memcpy(at.data(), digest, 20);
        std::memcpy(at.data() + 20, &creation, 4);
        QELKeyMaterialIndex::Digest wanted;
        std::memcpy(wanted.data(), digest, 20);
        return joined(firstOf(groupOf(index->byCreation, at)), firstOf(groupOf(index->groups, wanted)));
    } catch (const std::bad_alloc &) {
        std::unique_ptr<QELKeyMaterialIndex>(std::exchange(db->materialIndex, nullptr)).reset();
        return qelKeyMaterialWalkForCertificate(db, digest, creation);
    }
}

bool qelKeyPacketCreation(std::span<const std::uint8_t> body, std::uint32_t *creation)
{
    if (body.size() < 5 || body[0] < 2 || body[0] > 4)
        return false;
    *creation = std::uint32_t(body[1]) << 24 | std::uint32_t(body[2]) << 16 | std::uint32_t(body[3]) << 8 | body[4];
    return true;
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
