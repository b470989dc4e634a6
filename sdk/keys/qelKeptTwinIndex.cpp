// The twins of kept keys. The secret twin of a public packet is looked up
// in a search tree of the kept secret keys ordered by body: the bodies that
// begin with a given body stand side by side in that order, and each
// subtree knows its earliest live key, so the earliest of them is found in
// a descent. The tree is a treap whose priorities an attacker cannot see:
// a ring's bytes choose the keys, never the tree's shape. A key that dies is
// taken out of the reckoning when a lookup meets it; one that comes back
// makes the whole index go (qelKeptTwinIndexForget), rare events both.
//
// The public twin of a kept secret packet is the other way round: of a
// fixed list, the earliest whose body is a proper prefix of a given body.
// Those bodies are nested prefixes of one another, so each list body points
// at its longest proper prefix in the list, and a lookup climbs from the
// body next below the given one by jumps of powers of two.
#include "qelKeptTwinIndexInternal.h"

#include "qelKeyDBInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPacketTypesInternal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Body = std::span<const u8>;

constexpr u32 kNone = 0xFFFFFFFFu;

int compareBodies(Body a, Body b)
{
    const std::size_t common = std::min(a.size(), b.size());
    if (common != 0)
        if (const int c = std::memcmp(a.data(), b.data(), common); c != 0)
            return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool startsWith(Body body, Body prefix)
{
    return body.size() >= prefix.size() &&
           (prefix.empty() || std::memcmp(body.data(), prefix.data(), prefix.size()) == 0);
}

std::size_t commonPrefix(Body a, Body b)
{
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < common && a[i] == b[i])
        ++i;
    return i;
}

u64 splitMix(u64 &state)
{
    u64 z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool isKeptSecret(const QELKeyObject *key)
{
    return qelKeyObjIsOpaque(key) && qelKeyObjIsFromSecretRing(key);
}

// The walk the index stands for, where it cannot be had.
QELKeyObject *secretTwinByWalk(QELKeyDB *db, Body pub)
{
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
        if (!isKeptSecret(k) || !qelKeyObjIsLive(k))
            continue;
        const Body sec = qelKeyObjPacketBody(k);
        if (sec.size() > pub.size() && startsWith(sec, pub))
            return k;
    }
    return nullptr;
}

// A treap of kept top-level nodes ordered by body (and tag, where tags
// count) and then by their place in the database's list.
struct KeptTree {
    struct Node {
        Body body;
        int tag;
        QELKeyObject *key;
        u64 priority;
        u32 order; // in the database's list
        u32 left = kNone, right = kNone;
        u32 earliest = kNone; // the earliest live node of the subtree
        bool live;
    };
    std::vector<Node> nodes;
    u32 root = kNone;
    u32 nextOrder = 0;
    u64 random;
    bool byTag;

    explicit KeptTree(bool tags)
        : random(u64(reinterpret_cast<std::uintptr_t>(this)) ^
                 u64(std::chrono::steady_clock::now().time_since_epoch().count())),
          byTag(tags)
    {
    }

    int compare(const Node &n, int tag, Body body) const
    {
        if (byTag && n.tag != tag)
            return n.tag < tag ? -1 : 1;
        return compareBodies(n.body, body);
    }
    bool before(u32 a, u32 b) const
    {
        const int c = compare(nodes[a], nodes[b].tag, nodes[b].body);
        return c < 0 || (c == 0 && nodes[a].order < nodes[b].order);
    }
    u32 earlier(u32 a, u32 b) const
    {
        if (a == kNone)
            return b;
        if (b == kNone)
            return a;
        return nodes[a].order < nodes[b].order ? a : b;
    }
    u32 earliestOf(u32 t) const { return t == kNone ? kNone : nodes[t].earliest; }
    u32 self(u32 t) const { return nodes[t].live ? t : kNone; }
    void pull(u32 t)
    {
        Node &n = nodes[t];
        n.earliest = earlier(earlier(earliestOf(n.left), self(t)), earliestOf(n.right));
    }
    u32 rotateRight(u32 t)
    {
        const u32 l = nodes[t].left;
        nodes[t].left = nodes[l].right;
        nodes[l].right = t;
        pull(t);
        pull(l);
        return l;
    }
    u32 rotateLeft(u32 t)
    {
        const u32 r = nodes[t].right;
        nodes[t].right = nodes[r].left;
        nodes[r].left = t;
        pull(t);
        pull(r);
        return r;
    }
    u32 insertAt(u32 t, u32 x)
    {
        if (t == kNone)
            return x;
        if (before(x, t)) {
            nodes[t].left = insertAt(nodes[t].left, x);
            if (nodes[nodes[t].left].priority > nodes[t].priority)
                return rotateRight(t);
        } else {
            nodes[t].right = insertAt(nodes[t].right, x);
            if (nodes[nodes[t].right].priority > nodes[t].priority)
                return rotateLeft(t);
        }
        pull(t);
        return t;
    }
    // Throws std::bad_alloc, the tree as it was.
    void insert(QELKeyObject *key)
    {
        const u32 x = u32(nodes.size());
        std::size_t length = 0;
        const u8 *packet = qelKeyObjRawPacket(key, &length);
        nodes.push_back({qelKeyObjPacketBody(key), packet != nullptr ? qel::packet::tagOf(packet[0]) : -1, key,
                         splitMix(random), nextOrder, kNone, kNone, kNone, qelKeyObjIsLive(key)});
        ++nextOrder;
        pull(x);
        root = insertAt(root, x);
    }
    void markDead(u32 t, u32 x)
    {
        if (t == x)
            nodes[t].live = false;
        else
            markDead(before(x, t) ? nodes[t].left : nodes[t].right, x);
        pull(t);
    }

    // The ranges asked for: a `place` function says of a node whether it
    // stands before the range (< 0), in it (0) or after it (> 0).
    template <typename Place> u32 rangeSuffix(u32 t, const Place &place) const
    {
        u32 best = kNone;
        while (t != kNone) {
            if (place(nodes[t]) < 0) {
                t = nodes[t].right;
            } else {
                best = earlier(best, earlier(self(t), earliestOf(nodes[t].right)));
                t = nodes[t].left;
            }
        }
        return best;
    }
    template <typename Place> u32 rangePrefix(u32 t, const Place &place) const
    {
        u32 best = kNone;
        while (t != kNone) {
            if (place(nodes[t]) > 0) {
                t = nodes[t].left;
            } else {
                best = earlier(best, earlier(self(t), earliestOf(nodes[t].left)));
                t = nodes[t].right;
            }
        }
        return best;
    }
    template <typename Place> u32 earliestInRange(const Place &place) const
    {
        u32 t = root;
        while (t != kNone) {
            const int at = place(nodes[t]);
            if (at < 0)
                t = nodes[t].right;
            else if (at > 0)
                t = nodes[t].left;
            else
                return earlier(self(t), earlier(rangeSuffix(nodes[t].left, place), rangePrefix(nodes[t].right, place)));
        }
        return kNone;
    }
    // The earliest node of the range that is live: one met dead is out of
    // the reckoning until the index is made again.
    template <typename Place> QELKeyObject *earliestLive(const Place &place)
    {
        for (;;) {
            const u32 found = earliestInRange(place);
            if (found == kNone)
                return nullptr;
            if (qelKeyObjIsLive(nodes[found].key))
                return nodes[found].key;
            markDead(root, found);
        }
    }
};

} // namespace

// The kept keys of the secret ring, and every kept node at the top.
struct QELKeptTwinIndex {
    KeptTree secrets{false};
    KeptTree all{true};

    void add(QELKeyObject *key)
    {
        if (!qelKeyObjIsOpaque(key))
            return;
        if (qelKeyObjIsFromSecretRing(key))
            secrets.insert(key);
        all.insert(key);
    }
};

namespace {

QELKeptTwinIndex *indexOf(QELKeyDB *db)
{
    if (db->keptTwins != nullptr)
        return db->keptTwins;
    auto index = std::make_unique<QELKeptTwinIndex>();
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        index->add(k);
    db->keptTwins = index.release(); // freed by qelKeptTwinIndexFree
    return db->keptTwins;
}

// A live kept node at the top with this packet, by walking.
QELKeyObject *keptByWalk(QELKeyDB *db, int tag, Body body)
{
    for (QELKeyObject *o = db->firstKey; o != nullptr; o = o->next) {
        if (!qelKeyObjIsOpaque(o) || !qelKeyObjIsLive(o))
            continue;
        std::size_t length = 0;
        const u8 *packet = qelKeyObjRawPacket(o, &length);
        if (packet != nullptr && qel::packet::tagOf(packet[0]) == tag && compareBodies(qelKeyObjPacketBody(o), body) == 0)
            return o;
    }
    return nullptr;
}

} // namespace

QELKeyObject *qelKeptSecretTwin(QELKeyDB *db, std::span<const u8> publicBody)
{
    if (publicBody.empty())
        return nullptr;
    QELKeptTwinIndex *index = nullptr;
    try {
        index = indexOf(db);
    } catch (const std::bad_alloc &) {
        return secretTwinByWalk(db, publicBody);
    }
    // The bodies that begin with the public body and are longer.
    return index->secrets.earliestLive([&](const KeptTree::Node &n) {
        if (startsWith(n.body, publicBody))
            return n.body.size() > publicBody.size() ? 0 : -1;
        return compareBodies(n.body, publicBody) < 0 ? -1 : 1;
    });
}

QELKeyObject *qelKeptFindTopLevel(QELKeyDB *db, const u8 *packet, std::size_t length)
{
    const int tag = qel::packet::tagOf(packet[0]);
    const Body body = qel::packet::packetBody(packet, length);
    QELKeptTwinIndex *index = nullptr;
    try {
        index = indexOf(db);
    } catch (const std::bad_alloc &) {
        return keptByWalk(db, tag, body);
    }
    return index->all.earliestLive([&](const KeptTree::Node &n) { return index->all.compare(n, tag, body); });
}

void qelKeptTwinIndexNoteAppended(QELKeyDB *db, QELKeyObject *key)
{
    if (db->keptTwins == nullptr || !qelKeyObjIsOpaque(key))
        return;
    try {
        db->keptTwins->add(key);
    } catch (const std::bad_alloc &) {
        qelKeptTwinIndexForget(db);
    }
}

void qelKeptTwinIndexForget(QELKeyDB *db)
{
    if (db != nullptr)
        std::unique_ptr<QELKeptTwinIndex>(std::exchange(db->keptTwins, nullptr)).reset();
}

void qelKeptTwinIndexTouched(QELKeyDB *db, const QELKeyObject *node)
{
    if (qelKeyObjIsOpaque(node))
        qelKeptTwinIndexForget(db);
}

void qelKeptTwinIndexFree(QELKeyDB *db) { qelKeptTwinIndexForget(db); }

// ---- public twins ---------------------------------------------------------------------

QELKeptPrefixIndex::QELKeptPrefixIndex(std::span<QELKeyObject *const> candidates)
    : candidates_(candidates.begin(), candidates.end())
{
    std::vector<std::pair<Body, u32>> items;
    items.reserve(candidates_.size());
    for (u32 i = 0; i < candidates_.size(); ++i)
        if (const Body body = qelKeyObjPacketBody(candidates_[i]); !body.empty())
            items.emplace_back(body, i);
    std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
        const int c = compareBodies(a.first, b.first);
        return c < 0 || (c == 0 && a.second < b.second);
    });
    // Equal bodies are one entry; each finds its longest proper prefix on
    // a stack of the entries that are prefixes of the one before it.
    std::vector<u32> open;
    for (const auto &[body, order] : items) {
        if (!entries_.empty() && compareBodies(entries_.back().body, body) == 0)
            continue; // the earlier one of the same body came first
        while (!open.empty() && !startsWith(body, entries_[open.back()].body))
            open.pop_back();
        const u32 parent = open.empty() ? kNone : open.back();
        const u32 earliest = parent == kNone ? order : std::min(order, entries_[parent].earliest);
        open.push_back(u32(entries_.size()));
        entries_.push_back({body, order, parent, earliest});
    }
    up_.emplace_back(entries_.size());
    for (std::size_t e = 0; e < entries_.size(); ++e)
        up_[0][e] = entries_[e].parent;
    for (std::size_t j = 1; (std::size_t{1} << j) < entries_.size() + 1; ++j) {
        const std::vector<u32> &half = up_[j - 1];
        std::vector<u32> jump(entries_.size());
        for (std::size_t e = 0; e < entries_.size(); ++e)
            jump[e] = half[e] == kNone ? kNone : half[half[e]];
        up_.push_back(std::move(jump));
    }
}

QELKeyObject *QELKeptPrefixIndex::firstPrefixOf(std::span<const u8> body) const
{
    // The entry next below the body: every entry that is a proper prefix of
    // the body and no longer than what the two share is a prefix of it, and
    // no longer one exists.
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), body,
                                     [](const Entry &e, Body b) { return compareBodies(e.body, b) < 0; });
    if (at == entries_.begin())
        return nullptr;
    u32 e = u32(at - entries_.begin()) - 1;
    const std::size_t shared = commonPrefix(entries_[e].body, body);
    if (entries_[e].body.size() > shared) {
        // Climb to the highest prefix still longer than the shared part;
        // its parent is the longest prefix of the body.
        for (std::size_t j = up_.size(); j-- > 0;)
            if (const u32 above = up_[j][e]; above != kNone && entries_[above].body.size() > shared)
                e = above;
        e = entries_[e].parent;
    }
    return e == kNone ? nullptr : candidates_[entries_[e].earliest];
}
