// The user-ID index: made from a walk of the database at the first lookup
// after a change to its tree, then answered from hash tables (whole
// user IDs, and the e-mail addresses inside them) so that a lookup by user
// ID costs about what a lookup by key ID does. The tables hold views of the
// user-ID packets: a packet stays where it is until the database goes, and
// any change to the tree makes the index again before it answers.
#include "qelUserIDIndexInternal.h"

#include "qelKeyDBInternal.h"
#include "qelKeyProperty.h"
#include "qelKeyPropertyInternal.h"

#include "qelForkInternal.h"
#include "qelLock.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Lookups may come from several threads reading one database; the first
// after a change makes the index again, under this lock. A table made for
// the tree as it is is read without it: nothing changes the table until the
// tree changes, and nothing changes the tree while the database is read.
QELLock g_indexLock; // held across a fork
[[maybe_unused]] const bool kForkSafe = qelForkRegister(QELForkRank::UserIDIndex, qelForkHeldLock<g_indexLock>());

QELLock &indexLock() { return g_indexLock; }

struct Entry {
    u32 position; // of the key in the database's order
    u32 next;     // the next entry of the chain, or kEnd
};

constexpr u32 kEnd = 0xFFFFFFFFu;

// One text and the keys that carry it: the first and last entry of its
// chain. A free slot has no text.
struct Slot {
    u64 hash;
    const char *text;
    u32 length;
    u32 first;
    u32 last;
};

// Eight bytes at a time, multiplied and folded: texts are a few dozen bytes
// and this runs once per lookup and once per user ID at a remake.
u64 hashOf(std::string_view text)
{
    constexpr u64 kMul = 0x9E3779B97F4A7C15ull;
    u64 h = text.size() * kMul;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        u64 w;
        std::memcpy(&w, text.data() + i, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 32;
    }
    if (i < text.size()) {
        u64 w = 0;
        std::memcpy(&w, text.data() + i, text.size() - i);
        h = (h ^ w) * kMul;
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
}

// One table: whole user IDs, or the addresses inside them. Each is made at
// its first lookup after a change, so that a caller asking by one kind only
// never pays for the other. Open addressing, at most half full: no node
// per text.
struct UserIDTable {
    std::atomic<std::uint64_t> madeFor{0};    // 1 + the tree generation it was made from; 0: none
    std::vector<QELKeyObject *> order;        // position -> top-level object
    std::vector<Entry> entries;
    std::vector<Slot> slots;                  // a power of two of them, at most half used
    std::size_t used = 0;

    // The slot of the text, or the free slot where it belongs.
    template <typename Slots>
    static auto &probeIn(Slots &slots, std::string_view text, u64 hash)
    {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = std::size_t(hash) & mask;; i = (i + 1) & mask) {
            auto &slot = slots[i];
            if (slot.text == nullptr ||
                (slot.hash == hash && slot.length == text.size() &&
                 std::memcmp(slot.text, text.data(), text.size()) == 0))
                return slot;
        }
    }
    Slot &probe(std::string_view text, u64 hash) { return probeIn(slots, text, hash); }
    const Slot &probe(std::string_view text, u64 hash) const { return probeIn(slots, text, hash); }
};

} // namespace

struct QELUserIDIndex {
    UserIDTable byName;
    UserIDTable byEmail;
};

namespace {

// Twice the slots, each text where it belongs among them.
void grow(UserIDTable &table)
{
    std::vector<Slot> old(2 * table.slots.size());
    old.swap(table.slots);
    for (const Slot &s : old)
        if (s.text != nullptr)
            table.probe(std::string_view(s.text, s.length), s.hash) = s;
}

void add(UserIDTable &table, std::string_view text, u32 at)
{
    const u32 fresh = u32(table.entries.size());
    const u64 hash = hashOf(text);
    Slot *slot = &table.probe(text, hash);
    if (slot->text == nullptr && 2 * (table.used + 1) > table.slots.size()) {
        grow(table);
        slot = &table.probe(text, hash);
    }
    if (slot->text == nullptr) {
        // An empty text needs an address too: a free slot has none.
        *slot = {hash, text.empty() ? "" : text.data(), u32(text.size()), fresh, fresh};
        ++table.used;
    } else {
        Entry &tail = table.entries[slot->last];
        if (tail.position == at)
            return; // one entry per key, however many of its IDs repeat the text
        tail.next = fresh;
        slot->last = fresh;
    }
    table.entries.push_back({at, kEnd});
}

// The table of the property for the database as it is now; throws
// std::bad_alloc. Every live node at the top (keys, and whatever else
// carries user IDs) counts.
void make(QELKeyDB *db, std::int32_t property, UserIDTable &table)
{
    // Room for one text per key from the start; more texts grow the table.
    std::size_t count = 0;
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        ++count;
    table.madeFor.store(0, std::memory_order_relaxed);
    table.order.clear();
    table.entries.clear();
    std::size_t slots = 16;
    while (slots < 2 * count)
        slots *= 2;
    table.slots.assign(slots, Slot{});
    table.used = 0;
    table.order.reserve(count);
    table.entries.reserve(count);
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
        const u32 at = u32(table.order.size());
        table.order.push_back(k);
        if (!qelKeyObjIsLive(k))
            continue;
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
            std::string_view text;
            if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_UserID &&
                qelUserIDPropertyText(c, std::uint32_t(property), &text))
                add(table, text, at);
        }
    }
    table.madeFor.store(db->treeGeneration + 1, std::memory_order_release);
}

UserIDTable &tableOf(QELUserIDIndex *index, std::int32_t property)
{
    return property == QELProperty_UserIDName ? index->byName : index->byEmail;
}

bool isCurrent(const QELKeyDB *db, const UserIDTable &table)
{
    return table.madeFor.load(std::memory_order_acquire) == db->treeGeneration + 1;
}

// The current table of the property (made again when stale), or null; the
// caller holds the lock.
UserIDTable *current(QELKeyDB *db, std::int32_t property)
{
    if (db->serviceRef != 0)
        return nullptr; // its keys load from the service one by one
    const std::atomic_ref<QELUserIDIndex *> index(db->userIDIndex);
    try {
        if (index.load(std::memory_order_relaxed) == nullptr)
            index.store(std::make_unique<QELUserIDIndex>().release(), std::memory_order_release); // freed by qelUserIDIndexFree
        UserIDTable &table = tableOf(index.load(std::memory_order_relaxed), property);
        if (!isCurrent(db, table))
            make(db, property, table);
        return &table;
    } catch (const std::bad_alloc &) {
        std::unique_ptr<QELUserIDIndex>(index.exchange(nullptr)).reset();
        return nullptr;
    }
}

// The table made for the tree as it is now, or null; without the lock.
const UserIDTable *currentWithoutLock(QELKeyDB *db, std::int32_t property)
{
    QELUserIDIndex *index = std::atomic_ref<QELUserIDIndex *>(db->userIDIndex).load(std::memory_order_acquire);
    if (index == nullptr)
        return nullptr;
    const UserIDTable &table = tableOf(index, property);
    return isCurrent(db, table) ? &table : nullptr;
}

} // namespace

void qelKeyDBTreeChanged(QELKeyDB *db)
{
    if (db != nullptr)
        ++db->treeGeneration;
}

std::uint64_t qelUserIDIndexGeneration(const QELKeyDB *db) { return db->treeGeneration; }

bool qelUserIDIndexLookup(QELKeyDB *db, std::int32_t property, std::span<const std::uint8_t> value,
                          std::pmr::vector<std::pair<u32, QELKeyObject *>> &out)
{
    out.clear();
    if (property != QELProperty_UserIDName && property != QELProperty_UserIDEmail)
        return false;
    const UserIDTable *table = currentWithoutLock(db, property);
    if (table == nullptr) {
        const std::lock_guard<QELLock> hold(indexLock());
        table = current(db, property);
    }
    if (table == nullptr)
        return false;
    const std::string_view text(reinterpret_cast<const char *>(value.data()), value.size());
    const Slot &found = table->probe(text, hashOf(text));
    if (found.text == nullptr)
        return true;
    try {
        for (u32 e = found.first; e != kEnd; e = table->entries[e].next)
            out.emplace_back(table->entries[e].position, table->order[table->entries[e].position]);
        return true;
    } catch (const std::bad_alloc &) {
        out.clear();
        return false;
    }
}

void qelUserIDIndexFree(QELKeyDB *db)
{
    const std::lock_guard<QELLock> hold(indexLock());
    std::unique_ptr<QELUserIDIndex>(std::atomic_ref<QELUserIDIndex *>(db->userIDIndex).exchange(nullptr)).reset();
}
