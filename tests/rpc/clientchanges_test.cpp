// Per-client change records of a database the service holds: what one
// client changes reaches every other client of the database once, through
// call 40, and never the client that made the change.
#include "qelContextInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelPassCachInternal.h"
#include "qelRPCCallsInternal.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using u64 = std::uint64_t;

// Turns a pointer into the 64-bit value that RPC items carry as a handle, so replies can be
// compared against objects held in this process.
u64 h(const void *o) { return u64(reinterpret_cast<std::uintptr_t>(o)); }

class ClientChanges : public qeltest::SDKSuite {
protected:
    QELServiceClientHead alice{nullptr, "alice"};
    QELServiceClientHead bob{nullptr, "bob"};
    QELKeyDB *db = nullptr;

    void SetUp() override
    {
        std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/keys/data/keyedit_secret.gpg", std::ios::binary);
        const std::vector<char> ring{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Alice opens the ring through the service's branch; Bob comes to it.
        serve(&alice);
        const std::array<QELRPCItem, 1> request{qelRPCBytes(ring.data(), ring.size())};
        std::array<QELRPCItem, 4> reply{};
        ASSERT_EQ(qelRPCInvoke(context, QELRPCCall_KeyDBOpenFromBuffer, request, reply), QELError_NoErr);
        // The first reply item holds the opened database's handle as a plain value; it is turned
        // back into a pointer before the reply is released.
        db = reinterpret_cast<QELKeyDB *>(std::uintptr_t(reply[0].value));
        qelRPCItemsRelease(reply);
        ASSERT_EQ(qelKeyDBAddClientRecord(db, &bob), QELError_NoErr);
        ASSERT_EQ(qelKeyDBAddClientRecord(db, &bob), QELError_NoErr); // once is enough
    }
    void TearDown() override
    {
        // The served client is cleared first, so the local release below runs with no client set;
        // its status is discarded.
        serve(nullptr);
        static_cast<void>(qelKeyDBReleaseLocal(db));
    }

    void serve(QELServiceClientHead *client) { qelContextSetClient(context, client); }

    // The unpacked reply of call 40: a change count, then two arrays of object handles, the
    // changed trees and the keys to refetch.
    struct Taken {
        u64 count = 0;
        std::vector<u64> tree;
        std::vector<u64> refetch;
    };
    // The database handle is sent with whichever client `serve` set last. Each block is read as
    // 8-byte handles, so a 24-byte block gives 3 handles and any trailing bytes are dropped.
    // Copying happens only when at least one handle came.
    Taken take()
    {
        const std::array<QELRPCItem, 1> request{qelRPCValue(h(db))};
        std::array<QELRPCItem, 3> reply{};
        Taken t;
        EXPECT_EQ(qelRPCInvoke(context, QELRPCCall_KeyDBTakeClientChanges, request, reply), QELError_NoErr);
        t.count = reply[0].value;
        t.tree.resize(reply[1].length / 8);
        if (!t.tree.empty())
            std::memcpy(t.tree.data(), reply[1].block, t.tree.size() * 8);
        t.refetch.resize(reply[2].length / 8);
        if (!t.refetch.empty())
            std::memcpy(t.refetch.data(), reply[2].block, t.refetch.size() * 8);
        qelRPCItemsRelease(reply);
        return t;
    }

    // Follows `next` n times from the first key, so it returns null when n equals the number of
    // keys. Callers must not ask further than that.
    QELKeyObject *key(int n)
    {
        QELKeyObject *k = db->firstKey;
        while (n-- > 0)
            k = k->next;
        return k;
    }
    // Dead subkey children are passed over, so only a subkey still live in the database is
    // returned.
    static QELKeyObject *subKeyOf(QELKeyObject *k)
    {
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next)
            if (qelKeyObjType(c) == QELObjectType_SubKey && qelKeyObjIsLive(c))
                return c;
        return nullptr;
    }
};

TEST_F(ClientChanges, NothingPendingGivesEmptyArrays)
{
    // Each client is served in turn, and each must find nothing pending on a freshly opened
    // database.
    for (QELServiceClientHead *client : {&alice, &bob}) {
        serve(client);
        const Taken t = take();
        EXPECT_EQ(t.count, 0u);
        EXPECT_TRUE(t.tree.empty());
        EXPECT_TRUE(t.refetch.empty());
    }
}

// A removal is noted for every client of the database, the one that made it
// too (it takes the change into its mirror rather than fetching every key
// again): each takes the changed key's tree, without the removed subkey,
// with the keys whose standing the removal moved, once.
TEST_F(ClientChanges, ARemovalReachesEveryClientOnce)
{
    QELKeyObject *k = nullptr;
    QELKeyObject *sub = nullptr;
    // The walk stops at the first key with a live subkey. k is set only together with sub, so both
    // stay null if no key has one.
    for (int n = 0; key(n) != nullptr && sub == nullptr; ++n)
        if ((sub = subKeyOf(key(n))) != nullptr)
            k = key(n);
    ASSERT_NE(sub, nullptr) << "the ring has a key with a subkey";

    serve(&alice);
    const std::array<QELRPCItem, 2> request{qelRPCValue(h(db)), qelRPCValue(h(sub))};
    // The removal is made with Alice served and expects an empty reply.
    ASSERT_EQ(qelRPCInvoke(context, QELRPCCall_KeyDBRemoveObject, request, {}), QELError_NoErr);
    const Taken mine = take();
    ASSERT_GE(mine.count, 1u);
    EXPECT_NE(std::find(mine.tree.begin(), mine.tree.end(), h(k)), mine.tree.end())
        << "the changed key's tree";
    EXPECT_EQ(std::find(mine.tree.begin(), mine.tree.end(), h(sub)), mine.tree.end())
        << "without the removed subkey";
    // A second take by the same client must find the record emptied.
    EXPECT_EQ(take().count, 0u) << "taken once, the changes are gone";

    serve(&bob);
    const Taken t = take();
    // Bob's take must match Alice's in every part, so both records got the same change.
    EXPECT_EQ(t.count, mine.count);
    EXPECT_EQ(t.tree, mine.tree);
    EXPECT_EQ(t.refetch, mine.refetch);
    EXPECT_EQ(take().count, 0u) << "taken once, the changes are gone";
}

TEST_F(ClientChanges, NotedInformationChangesAreRefetchedByOthers)
{
    serve(&bob);
    // A key passed in the second argument, with Bob served, reaches Alice only as a refetch entry:
    // no count and no tree.
    ASSERT_EQ(qelKeyDBNoteChangeForOtherClients(nullptr, key(1), nullptr, nullptr), QELError_NoErr);
    serve(&alice);
    const Taken t = take();
    EXPECT_EQ(t.count, 0u);
    EXPECT_TRUE(t.tree.empty());
    EXPECT_EQ(t.refetch, std::vector<u64>{h(key(1))});
    serve(&bob);
    EXPECT_TRUE(take().refetch.empty()) << "the client that made the change is not told";
}

TEST_F(ClientChanges, AClientWithoutARecordTakesNothing)
{
    QELServiceClientHead carol{nullptr, "carol"};
    serve(&alice);
    // A key passed in the fourth argument counts as one change for Bob, who holds a record. Carol
    // has none and finds zero.
    ASSERT_EQ(qelKeyDBNoteChangeForOtherClients(nullptr, nullptr, nullptr, key(0)), QELError_NoErr);
    serve(&carol);
    EXPECT_EQ(take().count, 0u);
    serve(&bob);
    EXPECT_EQ(take().count, 1u);
}

} // namespace
