// Every step of a client on a database the service holds runs watched: a
// copy, a key or subkey made, a passphrase changed, as an add, a removal or
// an edit. Two clients of one database: one makes the step, and each then
// reads, at once, what a fresh open of the held objects computes (its
// mirror as it was, with the reply's tree and the keys it takes through
// call 40 read again), not what it had read before. A step made is
// reported made even when memory runs out after it, and nothing is then
// left stale.
#include "../keys/keys_fixture.h"

#include "qelContextInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyDBOpenInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelPassCachInternal.h"
#include "qelRPCCallsInternal.h"
#include "qelTestEnv.h"
#include "qelTestMemory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using u64 = std::uint64_t;

u64 h(const void *o) { return u64(reinterpret_cast<std::uintptr_t>(o)); }

Bytes validityData(const char *name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/" + name);
}

QELKeyObject *named(QELKeyDB *db, const char *name)
{
    return keystest::keyWithUserID(db, std::string("<") + name + "@example.org>");
}

// What a client reads of each key, by key ID: its validity and its packets
// as held (a subkey made, a user ID or signature copied, a secret packet
// written anew all show).
using View = std::map<std::string, std::string>;

std::string answerOf(QELKeyObject *key)
{
    std::int32_t validity = -1;
    const QELStatus s = qelKeyObjGetNumberProperty(key, QELProperty_Validity, &validity);
    const Bytes packets = keystest::keyBlocksBytes({key});
    return "validity " + (s == QELError_NoErr ? std::to_string(validity) : "e" + std::to_string(s)) + ", packets " +
           std::to_string(std::hash<std::string>{}(std::string(packets.begin(), packets.end())));
}

View viewOf(QELKeyDB *db)
{
    View out;
    for (QELKeyObject *k : keystest::liveKeys(db))
        out[keystest::keyIDHex(k)] = answerOf(k);
    return out;
}

class RPCWatched : public qeltest::SDKSuite {
protected:
    QELServiceClientHead alice{nullptr, "alice"};
    QELServiceClientHead bob{nullptr, "bob"};
    QELContext *ctx = nullptr; // the database's context
    QELKeyDB *db = nullptr;
    std::vector<const char *> axiomatic; // set here and in every fresh open
    View mirror[2];                       // alice's, bob's

    void SetUp() override { ctx = context; }
    void TearDown() override
    {
        qelContextSetClient(ctx, nullptr);
        if (db != nullptr) {
            EXPECT_EQ(qelKeyDBReleaseLocal(db), QELError_NoErr);
        }
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(ctx));
    }
    void serve(QELServiceClientHead *client) { qelContextSetClient(ctx, client); }

    static void settle(QELKeyDB *d, const std::vector<const char *> &names)
    {
        for (const char *n : names)
            if (QELKeyObject *k = named(d, n))
                qelKeyObjSetAxiomatic(k);
        qelKeyDBMarkTrustStale(d);
    }
    // Alice opens `ring` through the service's branch; Bob comes to it;
    // both mirror every key as it reads.
    void open(const Bytes &ring, std::vector<const char *> axiomaticNames = {})
    {
        axiomatic = std::move(axiomaticNames);
        serve(&alice);
        const std::array<QELRPCItem, 1> request{qelRPCBytes(ring.data(), ring.size())};
        std::array<QELRPCItem, 4> reply{};
        ASSERT_EQ(qelRPCInvoke(ctx, QELRPCCall_KeyDBOpenFromBuffer, request, reply), QELError_NoErr);
        db = reinterpret_cast<QELKeyDB *>(std::uintptr_t(reply[0].value));
        qelRPCItemsRelease(reply);
        ASSERT_EQ(qelKeyDBAddClientRecord(db, &bob), QELError_NoErr);
        settle(db, axiomatic);
        mirror[0] = mirror[1] = viewOf(db);
    }
    // What a fresh open of the held objects reads, with the keys the user
    // made axiomatic or gave an owner trust (what rings written keep beside
    // the packets) set so again.
    View fresh()
    {
        const Bytes ring = keystest::ringBytes(db);
        QELKeyDB *d = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBufferLocal(context, ring.data(), ring.size(), &d), QELError_NoErr);
        if (d == nullptr)
            return {};
        const std::vector<QELKeyObject *> held = keystest::liveKeys(db), opened = keystest::liveKeys(d);
        EXPECT_EQ(held.size(), opened.size());
        for (std::size_t n = 0; n < held.size() && n < opened.size(); ++n) {
            EXPECT_EQ(keystest::keyIDHex(held[n]), keystest::keyIDHex(opened[n]));
            if (qelKeyObjIsAxiomatic(held[n]))
                qelKeyObjSetAxiomatic(opened[n]);
            std::int32_t trust = 0;
            EXPECT_EQ(qelKeyObjGetNumberProperty(held[n], QELProperty_OwnerTrust, &trust), QELError_NoErr);
            EXPECT_EQ(qelKeySetOwnerTrustLocal(opened[n], std::uint32_t(trust)), QELError_NoErr);
        }
        qelKeyDBMarkTrustStale(d);
        View out = viewOf(d);
        EXPECT_EQ(qelKeyDBReleaseLocal(d), QELError_NoErr);
        return out;
    }
    QELKeyObject *keyOfHandle(u64 handle)
    {
        for (QELKeyObject *k : keystest::liveKeys(db))
            if (h(k) == handle)
                return k;
        return nullptr;
    }
    // The client takes its changes (call 40): the keys whose trees come and
    // the keys of the objects to fetch again are read again.
    void take(int client)
    {
        serve(client == 0 ? &alice : &bob);
        const std::array<QELRPCItem, 1> request{qelRPCValue(h(db))};
        std::array<QELRPCItem, 3> reply{};
        ASSERT_EQ(qelRPCInvoke(ctx, QELRPCCall_KeyDBTakeClientChanges, request, reply), QELError_NoErr);
        std::set<QELKeyObject *> again;
        for (int item : {1, 2}) {
            std::vector<u64> handles(reply[item].length / 8);
            if (!handles.empty())
                std::memcpy(handles.data(), reply[item].block, handles.size() * 8);
            for (u64 handle : handles) {
                // A refetched object stands for its key, a tree's entries
                // too (only those that are keys are found here).
                auto *o = reinterpret_cast<QELKeyObject *>(std::uintptr_t(handle));
                QELKeyObject *k = keyOfHandle(handle);
                if (k == nullptr && item == 2 && qelKeyObjIsValid(o))
                    k = qelKeyObjTopKey(o);
                if (k != nullptr)
                    again.insert(k);
            }
        }
        qelRPCItemsRelease(reply);
        for (QELKeyObject *k : again)
            mirror[client][keystest::keyIDHex(k)] = answerOf(k);
    }
    // Alice made a step whose reply carried `replied`'s tree: both clients
    // take their changes and read as a fresh open, at once.
    void afterStep(QELKeyObject *replied, const std::string &what)
    {
        SCOPED_TRACE(what);
        if (replied != nullptr)
            mirror[0][keystest::keyIDHex(qelKeyObjTopKey(replied))] = answerOf(qelKeyObjTopKey(replied));
        take(0);
        take(1);
        const View expected = fresh();
        EXPECT_EQ(mirror[0], expected) << "the client that made the step";
        EXPECT_EQ(mirror[1], expected) << "the other client of the database";
    }
    QELStatus invoke(std::uint32_t call, std::span<const QELRPCItem> in, std::span<QELRPCItem> out)
    {
        serve(&alice);
        return qelRPCInvoke(ctx, call, in, out);
    }
    // Call 21: an RSA key (user ID given) or subkey (master given) made in
    // the service.
    QELKeyObject *generate(QELKeyObject *master, const char *userID, const char *pass, const char *masterPass)
    {
        std::array<QELRPCItem, 30> in{};
        in[0] = qelRPCValue(h(db));
        in[1] = qelRPCValue(h(master));
        in[2] = qelRPCValue(1);
        in[3] = qelRPCValue(1024);
        in[7] = qelRPCBytes(userID, userID != nullptr ? std::strlen(userID) : 0);
        in[8] = qelRPCBytes(pass, std::strlen(pass));
        in[10] = qelRPCBytes(masterPass, masterPass != nullptr ? std::strlen(masterPass) : 0);
        in[15] = qelRPCValue(1); // fast generation, no entropy check
        std::array<QELRPCItem, 2> out{};
        EXPECT_EQ(invoke(QELRPCCall_KeyGenerate, in, out), QELError_NoErr);
        auto *made = reinterpret_cast<QELKeyObject *>(std::uintptr_t(out[1].value));
        qelRPCItemsRelease(out);
        return made;
    }
};

// The rings hold O (axiomatic) and T; I's block is copied in one object at
// a time from a database that holds it (O's trust signature on I makes I
// a trusted introducer, and I certifies T). Once O's signature is copied,
// T is valid, though no copy named it.
TEST_F(RPCWatched, ACopyReadsAsAFreshOpenForEveryClient)
{
    const Bytes held = validityData("tsigrev.held");
    QELKeyDB *source = nullptr;
    ASSERT_EQ(qelKeyDBOpenFromBufferLocal(context, held.data(), held.size(), &source), QELError_NoErr);
    open(keystest::keyBlocksBytes({named(source, "o"), named(source, "t")}), {"o"});
    if (db == nullptr)
        return;
    const View before = mirror[1];
    std::vector<QELKeyObject *> objects;
    QELKeyObject *i = named(source, "i");
    objects.push_back(i);
    for (QELKeyObject *c = i->firstChild; c != nullptr; c = c->next) {
        objects.push_back(c);
        for (QELKeyObject *s = c->firstChild; s != nullptr; s = s->next)
            objects.push_back(s);
    }
    for (QELKeyObject *o : objects) {
        const std::array<QELRPCItem, 2> in{qelRPCValue(h(db)), qelRPCValue(h(o))};
        std::array<QELRPCItem, 2> out{};
        ASSERT_EQ(invoke(QELRPCCall_KeyDBCopyObject, in, out), QELError_NoErr);
        auto *copy = reinterpret_cast<QELKeyObject *>(std::uintptr_t(out[1].value));
        qelRPCItemsRelease(out);
        afterStep(copy, "copy of object " + std::to_string(qelKeyObjType(o)));
    }
    EXPECT_EQ(answerOf(named(db, "t")).substr(0, 10), "validity 3");
    EXPECT_NE(mirror[1].at(keystest::keyIDHex(named(db, "t"))), before.at(keystest::keyIDHex(named(db, "t"))))
        << "T's standing moved";
    EXPECT_EQ(qelKeyDBReleaseLocal(source), QELError_NoErr);
}

// A key made, then a subkey made under it, and under a key the rings held.
TEST_F(RPCWatched, KeysAndSubkeysMadeReadAsAFreshOpenForEveryClient)
{
    open(keystest::readFile(keystest::dataPath("keyedit_secret.gpg")));
    if (db == nullptr)
        return;
    QELKeyObject *made = generate(nullptr, "Made <made@example.org>", "made-pass", nullptr);
    ASSERT_NE(made, nullptr);
    afterStep(made, "a key made");
    QELKeyObject *sub = generate(made, nullptr, "made-pass", "made-pass");
    ASSERT_NE(sub, nullptr);
    afterStep(sub, "a subkey made under it");
    QELKeyObject *held = keystest::keyWithUserID(db, "Alice");
    ASSERT_NE(held, nullptr);
    sub = generate(held, nullptr, "alice-pass", "alice-pass");
    ASSERT_NE(sub, nullptr);
    afterStep(sub, "a subkey made under a key held");
}

// A passphrase changed: the key's secret packets are written anew.
TEST_F(RPCWatched, APassphraseChangedReadsAsAFreshOpenForEveryClient)
{
    open(keystest::readFile(keystest::dataPath("keyedit_secret.gpg")));
    if (db == nullptr)
        return;
    QELKeyObject *key = keystest::keyWithUserID(db, "Alice");
    ASSERT_NE(key, nullptr);
    const std::string before = answerOf(key);
    const std::array<QELRPCItem, 8> in{qelRPCValue(h(db)),           qelRPCValue(h(key)),
                                       qelRPCValue(0),               qelRPCBytes("alice-pass", 10),
                                       qelRPCBytes("changed", 7),    qelRPCValue(0),
                                       qelRPCValue(0),               qelRPCValue(0)};
    ASSERT_EQ(invoke(QELRPCCall_KeyChangePassphrase, in, {}), QELError_NoErr);
    ASSERT_NE(answerOf(key), before) << "the secret packet was written anew";
    afterStep(nullptr, "a passphrase changed");
}

// A step made is reported made though memory runs out after it, as trust
// is brought up to date or what it moved is noted: each allocation of the
// database's memory is refused in turn while I is made an introducer by
// its owner trust (which moves T's validity). A failure is a step not
// made; a success leaves every client reading as a fresh open.
TEST_F(RPCWatched, AStepMadeIsReportedMadeWhenWhatFollowsItFails)
{
    const Bytes held = validityData("certrev.held");
    qeltest::TestHeap heap;
    long refused = 0;
    heap.onRefuse = [&] { ++refused; };
    QELContextParams params{QELSDKVersion, heap.make()};
    ASSERT_EQ(qelContextNewCustom(&params, &ctx), QELError_NoErr);
    bool failedAfter = false;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
        QELKeyDB *opened = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBufferLocal(ctx, held.data(), held.size(), &opened), QELError_NoErr);
        db = opened;
        axiomatic = {"o"};
        ASSERT_EQ(qelKeyDBAddClientRecord(db, &alice), QELError_NoErr);
        ASSERT_EQ(qelKeyDBAddClientRecord(db, &bob), QELError_NoErr);
        settle(db, axiomatic);
        mirror[0] = mirror[1] = viewOf(db);
        QELKeyObject *i = named(db, "i");
        ASSERT_NE(i, nullptr);
        refused = 0;
        heap.countdown = n;
        const std::array<QELRPCItem, 2> in{qelRPCValue(h(i)), qelRPCValue(6)};
        const QELStatus s = invoke(QELRPCCall_KeySetOwnerTrust, in, {});
        heap.countdown = 0;
        std::int32_t trust = -1;
        ASSERT_EQ(qelKeyObjGetNumberProperty(i, QELProperty_OwnerTrust, &trust), QELError_NoErr);
        if (s != QELError_NoErr) {
            EXPECT_EQ(s, QELError_OutOfMemory);
            EXPECT_NE(trust, 6) << "a failure is a step not made";
        } else {
            EXPECT_EQ(trust, 6);
            failedAfter = failedAfter || refused != 0;
            afterStep(nullptr, "owner trust set");
            EXPECT_EQ(answerOf(named(db, "t")).substr(0, 10), "validity 3");
        }
        serve(nullptr);
        EXPECT_EQ(qelKeyDBReleaseLocal(db), QELError_NoErr);
        db = nullptr;
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(ctx));
        if (refused == 0)
            break;
    }
    EXPECT_TRUE(failedAfter) << "some allocation refused came after the step";
    EXPECT_EQ(qelContextFree(ctx), QELError_NoErr);
    ctx = context;
}

} // namespace
