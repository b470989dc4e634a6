// The index of a flooded parent's children while a read runs: a hash of each
// child's packet (tag and body, what tells two packets apart when one is the
// other read again) and the three places where children link (after the
// leading signatures, after the signatures and user IDs before the first
// other child, at the end), kept as the walk of qelKeyObjLinkChild would
// find them.
#include "qelKeyChildIndexInternal.h"

#include "qelKeyBuildInternal.h"
#include "qelKeyDBInternal.h"
#include "qelPacketHeaderInternal.h"

#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using u8 = std::uint8_t;
using u64 = std::uint64_t;

// A parent with fewer children is walked: the walk costs no more than the
// index would, and a ring of ordinary keys makes no index at all.
constexpr std::size_t kIndexFrom = 32;

// The three groups children link in: signatures, user IDs, the rest.
int groupOf(const QELKeyObject *node)
{
    const int t = qelKeyObjType(node);
    return t == QELObjectType_Signature ? 0 : t == QELObjectType_UserID ? 1 : 2;
}

u64 packetHash(const u8 *packet, std::size_t length)
{
    const auto body = qel::packet::packetBody(packet, length);
    const std::string_view bytes(reinterpret_cast<const char *>(body.data()), body.size());
    return u64(std::hash<std::string_view>{}(bytes)) * 0x9E3779B97F4A7C15ull + u64(qel::packet::tagOf(packet[0]));
}

} // namespace

struct QELChildIndex {
    struct Slot {
        u64 hash = 0;
        QELKeyObject *node = nullptr; // null: free
        u64 order = 0; // the group above the place in it: the order of the children
    };
    // The children by their packets' hashes, open addressing with linear
    // probing in a table at most half full (one block, no node per child).
    class Packets {
    public:
        // May throw std::bad_alloc.
        void insert(u64 hash, QELKeyObject *node, u64 order)
        {
            if ((count_ + 1) * 2 > slots_.size())
                grow();
            place(Slot{hash, node, order});
            ++count_;
        }
        template <class F>
        void forEach(u64 hash, F f) const
        {
            if (slots_.empty())
                return;
            const std::size_t mask = slots_.size() - 1;
            for (std::size_t i = std::size_t(hash) & mask; slots_[i].node != nullptr; i = (i + 1) & mask)
                if (slots_[i].hash == hash)
                    f(slots_[i]);
        }
        // The node's place in the order of the children, where it has one.
        void reorder(u64 hash, const QELKeyObject *node, u64 order)
        {
            if (slots_.empty())
                return;
            const std::size_t mask = slots_.size() - 1;
            for (std::size_t i = std::size_t(hash) & mask; slots_[i].node != nullptr; i = (i + 1) & mask)
                if (slots_[i].node == node)
                    slots_[i].order = order;
        }
        void reserve(std::size_t children)
        {
            while (slots_.size() < children * 2)
                grow();
        }

    private:
        void place(const Slot &slot)
        {
            const std::size_t mask = slots_.size() - 1;
            std::size_t i = std::size_t(slot.hash) & mask;
            while (slots_[i].node != nullptr)
                i = (i + 1) & mask;
            slots_[i] = slot;
        }
        void grow()
        {
            std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
            old.swap(slots_);
            for (const Slot &slot : old)
                if (slot.node != nullptr)
                    place(slot);
        }
        std::vector<Slot> slots_;
        std::size_t count_ = 0;
    };
    struct Entry {
        QELKeyObject *lastSignature = nullptr;         // null: a signature links first
        QELKeyObject *lastSignatureOrUserID = nullptr; // null: a user ID links first
        QELKeyObject *last = nullptr;
        u64 next = 0;
        Packets packets;
        // Each child's predecessor (null: it is first), made by the first
        // child relinked and kept from then on: a child taken from the
        // middle of a flooded parent then costs no walk.
        std::unique_ptr<std::unordered_map<const QELKeyObject *, QELKeyObject *>> before;
    };
    std::unordered_map<const QELKeyObject *, Entry> parents;
    // How often parents with many children were walked by reads: indexed at
    // the third walk, so that a read that adds one child (a run bringing one
    // CRL of a CA that holds thousands: a walk to find it, one to link it)
    // hashes none of them, and the second such run indexes them for the
    // runs that follow.
    std::unordered_map<const QELKeyObject *, int> walks;
    // Reads under way (QELChildIndexScope): only they index parents.
    int scopes = 0;
};

namespace {

QELChildIndex *indexOf(QELKeyObject *parent)
{
    QELKeyDB *db = parent != nullptr ? qelKeyObjKeyDB(parent) : nullptr;
    return db != nullptr ? db->childIndex : nullptr;
}

QELChildIndex::Entry *entryOf(QELKeyObject *parent)
{
    QELChildIndex *index = indexOf(parent);
    if (index == nullptr)
        return nullptr;
    auto it = index->parents.find(parent);
    return it == index->parents.end() ? nullptr : &it->second;
}

// False when the node's packet is not at hand (a node mirrored from the
// service): the parent is then not indexed.
bool addPacket(QELChildIndex::Entry &e, QELKeyObject *node)
{
    if (node->flags & QELKeyObjFlag_NotLoaded)
        return false;
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(node, &length);
    const u64 order = (u64(groupOf(node)) << 48) | e.next++;
    if (packet != nullptr && length != 0)
        e.packets.insert(packetHash(packet, length), node, order);
    return true;
}

// A node just linked joins the index; one that cannot (no memory, its
// packet not at hand) has the parent forgotten.
void indexLinked(QELChildIndex::Entry &e, QELKeyObject *parent, QELKeyObject *node)
{
    bool indexed = false;
    try {
        indexed = addPacket(e, node);
    } catch (const std::bad_alloc &) {
    }
    if (!indexed)
        qelChildIndexForget(parent);
}

} // namespace

QELChildIndexScope::QELChildIndexScope(QELKeyDB *db)
{
    if (db == nullptr)
        return;
    if (db->childIndex == nullptr) {
        try {
            db->childIndex = std::make_unique<QELChildIndex>().release(); // freed by qelChildIndexFree
        } catch (const std::bad_alloc &) {
            return; // the walks serve
        }
    }
    index_ = db->childIndex;
    ++index_->scopes;
}

QELChildIndexScope::~QELChildIndexScope()
{
    if (index_ != nullptr)
        --index_->scopes;
}

void qelChildIndexFree(QELKeyDB *db)
{
    if (db == nullptr || db->childIndex == nullptr)
        return;
    // A read under way keeps its index, emptied.
    if (db->childIndex->scopes > 0) {
        db->childIndex->parents.clear();
        db->childIndex->walks.clear();
        return;
    }
    std::unique_ptr<QELChildIndex>(std::exchange(db->childIndex, nullptr)).reset();
}

bool qelChildIndexHolds(QELKeyObject *parent) { return entryOf(parent) != nullptr; }

QELKeyObject *qelChildIndexFind(QELKeyObject *parent, const u8 *packet, std::size_t length, std::uint32_t flags)
{
    QELChildIndex::Entry *e = entryOf(parent);
    if (e == nullptr || length == 0)
        return nullptr;
    QELKeyObject *first = nullptr;
    u64 firstOrder = 0;
    e->packets.forEach(packetHash(packet, length), [&](const QELChildIndex::Slot &s) {
        if ((first == nullptr || s.order < firstOrder) && (s.node->flags & flags) == flags &&
            qelKeyObjSamePacket(s.node, packet, length)) {
            first = s.node;
            firstOrder = s.order;
        }
    });
    return first;
}

namespace {

// The node linked after `after` (null: first), the predecessors kept where
// they are; a map that cannot take the node is dropped (it is made again
// when wanted).
void linkAfter(QELChildIndex::Entry &e, QELKeyObject *parent, QELKeyObject *node, QELKeyObject *after)
{
    QELKeyObject **slot = after != nullptr ? &after->next : &parent->firstChild;
    node->next = *slot;
    *slot = node;
    node->parent = parent;
    if (e.before == nullptr)
        return;
    try {
        (*e.before)[node] = after;
        if (node->next != nullptr)
            (*e.before)[node->next] = node;
    } catch (const std::bad_alloc &) {
        e.before.reset();
    }
}

// The node linked at its group's place, the places moved past it.
void linkInGroup(QELChildIndex::Entry &e, QELKeyObject *parent, QELKeyObject *node)
{
    const int group = groupOf(node);
    linkAfter(e, parent, node, group == 0 ? e.lastSignature : group == 1 ? e.lastSignatureOrUserID : e.last);
    // What linked after the place now links after the node.
    if (group == 0) {
        if (e.lastSignatureOrUserID == e.lastSignature)
            e.lastSignatureOrUserID = node;
        if (e.last == e.lastSignature)
            e.last = node;
        e.lastSignature = node;
    } else if (group == 1) {
        if (e.last == e.lastSignatureOrUserID)
            e.last = node;
        e.lastSignatureOrUserID = node;
    } else {
        e.last = node;
    }
}

} // namespace

bool qelChildIndexLink(QELKeyObject *node, QELKeyObject *parent)
{
    QELChildIndex::Entry *e = entryOf(parent);
    if (e == nullptr)
        return false;
    linkInGroup(*e, parent, node);
    indexLinked(*e, parent, node);
    return true;
}

bool qelChildIndexRelink(QELKeyObject *node, QELKeyObject *parent)
{
    QELChildIndex::Entry *e = entryOf(parent);
    if (e == nullptr || node->parent != parent || (node->flags & QELKeyObjFlag_NotLoaded))
        return false;
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(node, &length);
    if (packet == nullptr || length == 0)
        return false;
    try {
        if (e->before == nullptr) {
            auto before = std::make_unique<std::unordered_map<const QELKeyObject *, QELKeyObject *>>();
            QELKeyObject *previous = nullptr;
            for (QELKeyObject *c = parent->firstChild; c != nullptr; previous = c, c = c->next)
                before->emplace(c, previous);
            e->before = std::move(before);
        }
    } catch (const std::bad_alloc &) {
        return false; // the walk serves
    }
    const auto at = e->before->find(node);
    if (at == e->before->end())
        return false;
    QELKeyObject *previous = at->second;
    QELKeyObject **slot = previous != nullptr ? &previous->next : &parent->firstChild;
    *slot = node->next;
    if (node->next != nullptr) {
        const auto following = e->before->find(node->next);
        if (following != e->before->end())
            following->second = previous;
    }
    for (QELKeyObject **place : {&e->lastSignature, &e->lastSignatureOrUserID, &e->last})
        if (*place == node)
            *place = previous;
    node->next = nullptr;
    linkInGroup(*e, parent, node);
    e->packets.reorder(packetHash(packet, length), node, (u64(groupOf(node)) << 48) | e->next++);
    return true;
}

bool qelChildIndexLinkAfter(QELKeyObject *node, QELKeyObject *parent, QELKeyObject *after)
{
    QELChildIndex::Entry *e = entryOf(parent);
    if (e == nullptr)
        return false;
    if (after == nullptr)
        after = e->last;
    linkAfter(*e, parent, node, after);
    if (e->last == after)
        e->last = node;
    indexLinked(*e, parent, node);
    return true;
}

void qelChildIndexNoteChildren(QELKeyObject *parent, std::size_t children)
{
    if (children < kIndexFrom)
        return;
    QELChildIndex *index = indexOf(parent);
    if (index == nullptr || index->scopes == 0 || index->parents.count(parent) != 0)
        return;
    try {
        if (++index->walks[parent] < 3)
            return;
        QELChildIndex::Entry &e = index->parents[parent];
        e.packets.reserve(children);
        // The places as the walk finds them: after the leading signatures;
        // before the first child that is neither a signature nor a user ID;
        // at the end.
        bool leading = true, beforeOther = true;
        for (QELKeyObject *c = parent->firstChild; c != nullptr; c = c->next) {
            const int group = groupOf(c);
            leading = leading && group == 0;
            beforeOther = beforeOther && group != 2;
            if (leading)
                e.lastSignature = c;
            if (beforeOther)
                e.lastSignatureOrUserID = c;
            e.last = c;
            if (!addPacket(e, c)) {
                index->parents.erase(parent);
                return;
            }
        }
    } catch (const std::bad_alloc &) {
        index->parents.erase(parent);
    }
}

void qelChildIndexForget(QELKeyObject *parent)
{
    if (QELChildIndex *index = indexOf(parent))
        index->parents.erase(parent);
}
