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

#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

namespace {

using u32 = std::uint32_t;

// Lookups may come from several threads reading one database; the first
// after a change makes the index again.
std::mutex &indexLock()
{
    static std::mutex lock;
    return lock;
}

// The keys with one text: the first and last entry of its chain.
struct Chain {
    u32 first;
    u32 last;
};

struct Entry {
    u32 position; // of the key in the database's order
    u32 next;     // the next entry of the chain, or kEnd
};

constexpr u32 kEnd = 0xFFFFFFFFu;

// One table: whole user IDs, or the addresses inside them. Each is made at
// its first lookup after a change, so that a caller asking by one kind only
// never pays for the other.
struct UserIDTable {
    std::uint64_t madeAt = 0;                 // the tree generation it was made from
    bool made = false;
    std::vector<QELKeyObject *> order;        // position -> top-level object
    std::vector<Entry> entries;
    std::unordered_map<std::string_view, Chain> chains;
};

} // namespace

struct QELUserIDIndex {
    UserIDTable byName;
    UserIDTable byEmail;
};

namespace {

void add(UserIDTable &table, std::string_view text, u32 at)
{
    const auto [found, fresh] = table.chains.try_emplace(text, Chain{u32(table.entries.size()), u32(table.entries.size())});
    if (!fresh) {
        Entry &tail = table.entries[found->second.last];
        if (tail.position == at)
            return; // one entry per key, however many of its IDs repeat the text
        tail.next = u32(table.entries.size());
        found->second.last = tail.next;
    }
    table.entries.push_back({at, kEnd});
}

// The table of the property for the database as it is now; throws
// std::bad_alloc. Every live node at the top (keys, and whatever else
// carries user IDs) counts.
void make(QELKeyDB *db, std::int32_t property, UserIDTable &table)
{
    std::size_t count = 0;
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        ++count;
    table.made = false;
    table.order.clear();
    table.entries.clear();
    table.chains.clear();
    // Room for one text per key from the start.
    table.order.reserve(count);
    table.entries.reserve(count);
    table.chains.reserve(count);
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
    table.madeAt = db->treeGeneration;
    table.made = true;
}

// The current table of the property (made again when stale), or null; the
// caller holds the lock.
UserIDTable *current(QELKeyDB *db, std::int32_t property)
{
    if (db->serviceRef != 0)
        return nullptr; // its keys load from the service one by one
    try {
        if (db->userIDIndex == nullptr)
            db->userIDIndex = std::make_unique<QELUserIDIndex>().release(); // freed by qelUserIDIndexFree
        UserIDTable &table =
            property == QELProperty_UserIDName ? db->userIDIndex->byName : db->userIDIndex->byEmail;
        if (!table.made || table.madeAt != db->treeGeneration)
            make(db, property, table);
        return &table;
    } catch (const std::bad_alloc &) {
        std::unique_ptr<QELUserIDIndex>(db->userIDIndex).reset();
        db->userIDIndex = nullptr;
        return nullptr;
    }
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
    const std::lock_guard<std::mutex> hold(indexLock());
    const UserIDTable *table = current(db, property);
    if (table == nullptr)
        return false;
    const auto found =
        table->chains.find(std::string_view(reinterpret_cast<const char *>(value.data()), value.size()));
    if (found == table->chains.end())
        return true;
    try {
        for (u32 e = found->second.first; e != kEnd; e = table->entries[e].next)
            out.emplace_back(table->entries[e].position, table->order[table->entries[e].position]);
        return true;
    } catch (const std::bad_alloc &) {
        out.clear();
        return false;
    }
}

void qelUserIDIndexFree(QELKeyDB *db)
{
    const std::lock_guard<std::mutex> hold(indexLock());
    std::unique_ptr<QELUserIDIndex>(db->userIDIndex).reset();
    db->userIDIndex = nullptr;
}
