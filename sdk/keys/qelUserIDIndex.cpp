// The user-ID index: made from a walk of the database at the first lookup
// after a change to its tree, then answered from two hash tables (whole
// user IDs, and the e-mail addresses inside them) so that a lookup by user
// ID costs about what a lookup by key ID does.
#include "qelUserIDIndexInternal.h"

#include "qelContextInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyProperty.h"
#include "qelKeyPropertyInternal.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

using u32 = std::uint32_t;
using Positions = std::vector<u32>;

// Lookups may come from several threads reading one database; the first
// after a change makes the index again.
std::mutex &indexLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

struct QELUserIDIndex {
    std::uint64_t madeAt = 0;                         // the tree generation it was made from
    std::vector<QELKeyObject *> order;                // position -> top-level object
    std::unordered_map<const QELKeyObject *, u32> position;
    std::unordered_map<std::string, Positions> byName;
    std::unordered_map<std::string, Positions> byEmail;
};

namespace {

// The property's bytes on a user ID, as the filters read them; false when it
// has none (an attribute, an ID without an address).
bool propertyText(QELKeyObject *userID, std::int32_t property, std::string &out)
{
    void *bytes = nullptr;
    std::size_t length = 0;
    if (qelKeyObjDataPropertyAllocLocal(userID, std::uint32_t(property), &bytes, &length) != QELError_NoErr)
        return false;
    out.assign(static_cast<const char *>(bytes), length);
    static_cast<void>(qelContextMemFree(qelKeyObjContext(userID), bytes)); // the getter's copy
    return true;
}

void add(std::unordered_map<std::string, Positions> &table, const std::string &text, u32 at)
{
    Positions &list = table[text];
    if (list.empty() || list.back() != at) // one entry per key, however many IDs repeat it
        list.push_back(at);
}

// The index of the database as it is now; throws std::bad_alloc.
void make(QELKeyDB *db, QELUserIDIndex &index)
{
    index.order.clear();
    index.position.clear();
    index.byName.clear();
    index.byEmail.clear();
    std::string text;
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
        const u32 at = u32(index.order.size());
        index.order.push_back(k);
        index.position.emplace(k, at);
        if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key)
            continue;
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_UserID)
                continue;
            if (propertyText(c, QELProperty_UserIDName, text))
                add(index.byName, text, at);
            if (propertyText(c, QELProperty_UserIDEmail, text))
                add(index.byEmail, text, at);
        }
    }
    index.madeAt = db->treeGeneration;
}

// The current index (made again when stale), or null; the caller holds the lock.
QELUserIDIndex *current(QELKeyDB *db)
{
    if (db->serviceRef != 0)
        return nullptr; // its keys load from the service one by one
    try {
        if (db->userIDIndex == nullptr)
            db->userIDIndex = std::make_unique<QELUserIDIndex>().release(); // freed by qelUserIDIndexFree
        else if (db->userIDIndex->madeAt == db->treeGeneration)
            return db->userIDIndex;
        make(db, *db->userIDIndex);
        return db->userIDIndex;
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
                          std::vector<std::pair<u32, QELKeyObject *>> &out)
{
    out.clear();
    if (property != QELProperty_UserIDName && property != QELProperty_UserIDEmail)
        return false;
    const std::lock_guard<std::mutex> hold(indexLock());
    QELUserIDIndex *index = current(db);
    if (index == nullptr)
        return false;
    try {
        const auto &table = property == QELProperty_UserIDName ? index->byName : index->byEmail;
        const auto found = table.find(std::string(reinterpret_cast<const char *>(value.data()), value.size()));
        if (found != table.end())
            for (const u32 at : found->second)
                out.emplace_back(at, index->order[at]);
        return true;
    } catch (const std::bad_alloc &) {
        out.clear();
        return false;
    }
}

bool qelUserIDIndexPosition(QELKeyDB *db, const QELKeyObject *key, u32 *outPosition)
{
    const std::lock_guard<std::mutex> hold(indexLock());
    const QELUserIDIndex *index = db->userIDIndex;
    if (index == nullptr || index->madeAt != db->treeGeneration)
        return false;
    const auto found = index->position.find(key);
    if (found == index->position.end())
        return false;
    *outPosition = found->second;
    return true;
}

void qelUserIDIndexFree(QELKeyDB *db)
{
    const std::lock_guard<std::mutex> hold(indexLock());
    std::unique_ptr<QELUserIDIndex>(db->userIDIndex).reset();
    db->userIDIndex = nullptr;
}
