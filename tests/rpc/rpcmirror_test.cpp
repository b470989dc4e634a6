// A database the service holds, mirrored here: the key operations of its
// objects go through their dispatchers to the service (a child process with
// its own SDK), and what comes back is brought into the mirror.
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContextInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyDBOpenInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyGenInternal.h"
#include "qelRandomPool.h"
#include "qelKeyIDInternal.h"
#include "qelKeyManInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelEvent.h"
#include "qelOptionListInternal.h"
#include "qelPkAlg.h"
#include "qelRPCCallsInternal.h"
#include "qelRPCClientInternal.h"
#include "qelRPCDispatchInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"
#include "qelTestService.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using qeltest::TestService;

auto *const g_env = qeltest::addHomeEnvironment("qelrpcmirror");

// The same ring bytes go both to the service and to the local reference copy, so any difference
// between them comes from the mirroring.
std::vector<std::uint8_t> ring()
{
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/keys/data/keyedit_secret.gpg", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One service child, one context and one locally read database are shared by the whole suite. Each
// test gets a fresh mirror of the ring, which the service opens again in SetUp.
class RPCMirror : public ::testing::Test {
protected:
    // The order matters: the client is reset before the child service starts, and the SDK is up
    // before the connection. The context is created after connecting, and only then can RPC
    // invokes name it.
    static void SetUpTestSuite()
    {
        qelRPCResetForTesting();
        service = new TestService(TestService::InChild{}, g_env->dir() + "/mirror");
        ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), QELError_NoErr);
        qelRPCSetSocketPathForTesting(service->path().c_str());
        ASSERT_EQ(qelRPCConnect(1), QELError_NoErr);
        ASSERT_EQ(qelContextNew(QELSDKVersion, &context), QELError_NoErr);
        const std::array<QELRPCItem, 4> poll{qelRPCValue(0), qelRPCValue(0), qelRPCValue(0), qelRPCValue(1)};
        // Sends four pool events to the service's random pool through the RPC layer. Each call's
        // status is ignored.
        for (int i = 0; i < 4; ++i)
            static_cast<void>(qelRPCInvoke(context, QELRPCCall_RandomPoolAddEvent, poll, {}));
        // The same ring read here, to compare with.
        const std::vector<std::uint8_t> bytes = ring();
        QELStatus s = QELError_NoErr;
        // This copy is read in this process alone and serves as the reference every mirrored node
        // is compared with.
        local = qelKeyDBReadBuffer(context, bytes.data(), bytes.size(), &s);
        ASSERT_NE(local, nullptr);
    }
    // Releases in reverse order: the local database and the context go first, while the SDK still
    // runs. The SDK is forced down before the service child is deleted, and then the client state
    // and socket path are reset.
    static void TearDownTestSuite()
    {
        static_cast<void>(qelKeyDBReleaseLocal(local));
        static_cast<void>(qelContextFree(context));
        static_cast<void>(qelSDKForceCleanup());
        delete service;
        qelRPCResetForTesting();
        qelRPCSetSocketPathForTesting(nullptr);
    }
    // The service opens its own copy of the ring. From its answer the mirror takes the service's
    // database reference (out[0]), a 32-bit value passed on to the merge (out[1]), and the key
    // tree as a block of 64-bit words (out[3]).
    void SetUp() override
    {
        // The service opens the ring; the mirror is built from its key tree.
        const std::vector<std::uint8_t> bytes = ring();
        const std::array<QELRPCItem, 1> in{qelRPCBytes(bytes.data(), bytes.size())};
        std::array<QELRPCItem, 4> out{};
        ASSERT_EQ(qelRPCInvoke(context, QELRPCCall_KeyDBOpenFromBuffer, in, out), QELError_NoErr);
        ASSERT_EQ(qelKeyDBNewInMemoryLocal(context, &mirror), QELError_NoErr);
        mirror->serviceRef = out[0].value;
        // The block length is cut to whole words. For example, a 96-byte block gives 12 words, and
        // any trailing partial word would be dropped.
        std::vector<std::uint64_t> words(out[3].length / 8);
        std::memcpy(words.data(), out[3].block, words.size() * 8);
        ASSERT_EQ(qelKeyDBMergeKeyTree(mirror, nullptr, words.data(), words.size(), std::uint32_t(out[1].value), true,
                                       false),
                  QELError_NoErr);
        // The answer's items are released only after the merge has finished copying from out[3].
        qelRPCItemsRelease(out);
    }
    void TearDown() override
    {
        // The mirror is still null when SetUp failed before creating it. The release goes through
        // qelKeyDBRelease so a remote database can end its service side too.
        if (mirror != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(mirror), QELError_NoErr);
        }
    }
    // Steps n links along the key list, so n = 0 gives the first key. It returns nullptr when the
    // list has n keys or fewer. The tests rely on the mirror and the local copy listing keys in
    // the same order.
    static QELKeyObject *key(QELKeyDB *db, int n)
    {
        QELKeyObject *k = db->firstKey;
        while (n-- > 0 && k != nullptr)
            k = k->next;
        return k;
    }
    // Counts only live children, so an object that was removed is no longer counted.
    static int children(QELKeyObject *o)
    {
        int n = 0;
        for (QELKeyObject *c = o->firstChild; c != nullptr; c = c->next)
            n += qelKeyObjIsLive(c) ? 1 : 0;
        return n;
    }

    static TestService *service;
    static QELContext *context;
    static QELKeyDB *local;
    // Only the mirror is per test; the three static members live for the whole suite.
    QELKeyDB *mirror = nullptr;
};
TestService *RPCMirror::service = nullptr;
QELContext *RPCMirror::context = nullptr;
QELKeyDB *RPCMirror::local = nullptr;

TEST_F(RPCMirror, NodesFetchTheirBlocksAndPacketsFromTheService)
{
    for (int k = 0; k < 4; ++k) {
        QELKeyObject *m = key(mirror, k), *l = key(local, k);
        ASSERT_NE(m, nullptr);
        // The flag is checked before any accessor touches the node, because the accessors below
        // make it fetch from the service.
        EXPECT_TRUE(m->flags & QELKeyObjFlag_NotLoaded);
        QELKeyID a{}, b{};
        std::uint8_t algA = 0, algB = 0;
        qelKeyObjGetKeyID(m, &algA, &a);
        qelKeyObjGetKeyID(l, &algB, &b);
        EXPECT_EQ(algA, algB);
        EXPECT_EQ(std::memcmp(a.bytes, b.bytes, 8), 0);
        std::size_t na = 0, nb = 0;
        const std::uint8_t *pa = qelKeyObjRawPacket(m, &na);
        const std::uint8_t *pb = qelKeyObjRawPacket(l, &nb);
        ASSERT_NE(pa, nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(pa, pa + na), std::vector<std::uint8_t>(pb, pb + nb));
        // The signature lists must differ as pointers: the mirror builds its own nodes and does
        // not point into the service's memory.
        EXPECT_NE(qelKeyObjKeyInfo(m)->firstSig, qelKeyObjKeyInfo(l)->firstSig); // no pointer of the service's kept
    }
}

// A passphrase changed through the service writes the key's secret packet
// anew: the mirror's node reads the new packet (the client takes the
// change), which the new passphrase unlocks and the old one no longer does.
TEST_F(RPCMirror, APassphraseChangedReachesTheMirrorsPacket)
{
    QELKeyObject *alice = nullptr;
    // Alice is found in the local copy by a user ID that starts with "Alice". The rfind at
    // position 0 only tests the prefix. The mirror key at the same index is then taken.
    for (int k = 0; k < 4 && alice == nullptr; ++k) {
        QELKeyObject *uid = key(local, k)->firstChild;
        std::size_t n = 0;
        const std::uint8_t *text = uid != nullptr ? qelUserIDText(uid, &n) : nullptr;
        if (text != nullptr && std::string(reinterpret_cast<const char *>(text), n).rfind("Alice", 0) == 0)
            alice = key(mirror, k);
    }
    ASSERT_NE(alice, nullptr);
    const auto packet = [](QELKeyObject *o) {
        std::size_t n = 0;
        const std::uint8_t *p = qelKeyObjRawPacket(o, &n);
        return p != nullptr ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{};
    };
    const std::vector<std::uint8_t> before = packet(alice); // fetched into the mirror
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(qelKeyChangePassphrase(alice, qelOptionPassphrase(context, "alice-pass"),
                                     qelOptionPassphrase(context, "changed"), qelOptionLastOption(context)),
              QELError_NoErr);
    const std::vector<std::uint8_t> after = packet(alice);
    EXPECT_NE(after, before);
    QELKeyDB *read = nullptr;
    // The new secret packet is parsed on its own in a fresh local database. This shows which
    // passphrase now unlocks it without asking the service.
    ASSERT_EQ(qelKeyDBOpenFromBufferLocal(context, after.data(), after.size(), &read), QELError_NoErr);
    ASSERT_NE(read->firstKey, nullptr);
    for (const char *pass : {"changed", "alice-pass"}) {
        bool valid = false;
        QELPassArgs args;
        args.passphrase = pass;
        args.length = std::strlen(pass);
        EXPECT_EQ(qelKeyPassphraseIsValidLocal(read->firstKey, args, &valid), QELError_NoErr);
        EXPECT_EQ(valid, std::string(pass) == "changed") << pass;
    }
    EXPECT_EQ(qelKeyDBReleaseLocal(read), QELError_NoErr);
}

TEST_F(RPCMirror, FindingAKeyAnswersTheMirrorsNode)
{
    QELKeyID id{};
    qelKeyObjGetKeyID(key(local, 1), nullptr, &id);
    QELKeyObject *found = nullptr;
    // The lookup must return the mirror's existing node for that ID, not a new object.
    ASSERT_EQ(qelKeyDBFindKeyByIDDispatch(mirror, &id, false, false, &found), QELError_NoErr);
    EXPECT_EQ(found, key(mirror, 1));
}

TEST_F(RPCMirror, SigningAndVerifyingRunInTheService)
{
    static const std::uint8_t digest[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    QELKeyObject *alice = key(mirror, 0);
    std::uint8_t *sig = nullptr;
    std::size_t sigLength = 0;
    // The passphrase length 10 is the length of "alice-pass". Signing runs in the service, and the
    // signature buffer is allocated for this context, which is why it is freed through
    // qelContextMemFree.
    ASSERT_EQ(qelKeyObjSign(alice, "alice-pass", 10, 0, 0, 0, 2, digest, sizeof digest, QELPkFormat_RFC4880, &sig,
                            &sigLength),
              QELError_NoErr);
    EXPECT_EQ(qelKeyObjVerify(alice, sig, sigLength, 2, digest, sizeof digest, QELPkFormat_RFC4880), 1);
    // The same signature made here (RSA signing is deterministic).
    std::uint8_t *here = nullptr;
    std::size_t hereLength = 0;
    ASSERT_EQ(qelKeyObjSign(key(local, 0), "alice-pass", 10, 0, 0, 0, 2, digest, sizeof digest, QELPkFormat_RFC4880,
                            &here, &hereLength),
              QELError_NoErr);
    EXPECT_EQ(std::vector<std::uint8_t>(sig, sig + sigLength), std::vector<std::uint8_t>(here, here + hereLength));
    static_cast<void>(qelContextMemFree(context, sig));
    static_cast<void>(qelContextMemFree(context, here));
    // A wrong passphrase (length 5) must fail to unlock, while the right one succeeds.
    EXPECT_FALSE(qelKeyObjUnlock(alice, "wrong", 5, 0, 0, 0));
    EXPECT_TRUE(qelKeyObjUnlock(alice, "alice-pass", 10, 0, 0, 0));
}

TEST_F(RPCMirror, ACertificationComesBackAsAKeyTree)
{
    QELKeyObject *carol = key(mirror, 2);
    QELKeyObject *uid = nullptr;
    // The loop keeps overwriting uid, so it ends on Carol's last user ID.
    for (QELKeyObject *c = carol->firstChild; c != nullptr; c = c->next)
        if (qelKeyObjType(c) == QELObjectType_UserID)
            uid = c;
    ASSERT_NE(uid, nullptr);
    const int before = children(uid);
    // The option list is freed right after the call, so the certification must not hold on to it.
    QELOptionList *options = qelOptionPassphrase(context, "alice-pass");
    ASSERT_EQ(qelUserIDCertifyWithOptions(uid, key(mirror, 0), options), QELError_NoErr);
    qelOptionListFree(options);
    EXPECT_EQ(children(uid), before + 1);
    // The new signature is a node of the mirror whose packet the service has.
    QELKeyObject *last = uid->firstChild;
    while (last->next != nullptr)
        last = last->next;
    EXPECT_EQ(qelKeyObjType(last), QELObjectType_Signature);
    std::size_t n = 0;
    EXPECT_NE(qelKeyObjRawPacket(last, &n), nullptr);
    EXPECT_GT(n, 0u);
}

TEST_F(RPCMirror, RemovingAnObjectFollowsTheService)
{
    QELKeyObject *uid = key(mirror, 0)->firstChild;
    ASSERT_EQ(qelKeyObjType(uid), QELObjectType_UserID);
    // After the removal the node is no longer live locally. The later fetch of all keys reports it
    // as deleted, which shows the service dropped it as well.
    ASSERT_EQ(qelKeyDBRemoveObjectDispatch(mirror, uid), QELError_NoErr);
    EXPECT_FALSE(qelKeyObjIsLive(uid));
    // The service has removed it too: fetching all keys again shows it gone.
    ASSERT_EQ(qelKeyDBFetchAllKeysDispatch(mirror), QELError_NoErr);
    EXPECT_TRUE(qelKeyObjIsDeleted(uid));
}

// The progress a handler hears: events, and the last count and total.
struct Heard {
    int events = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// Counts only progress events and keeps the latest done and total. It returns 0 for every event.
std::int32_t listen(QELContext *, QELEvent *event, void *user)
{
    auto *heard = static_cast<Heard *>(user);
    if (event->kind == QELEvent_Progress) {
        ++heard->events;
        heard->done = event->data.progress.done;
        heard->total = event->data.progress.total;
    }
    return 0;
}

TEST_F(RPCMirror, ACheckThroughTheServiceReportsProgressHere)
{
    Heard here, there;
    // The same check runs once in process and once through the mirror, each with a key set of its
    // own.
    for (auto [db, heard] : {std::pair{local, &here}, std::pair{mirror, &there}}) {
        QELKeySet *set = nullptr;
        ASSERT_EQ(qelKeyDBNewKeySet(db, &set), QELError_NoErr);
        EXPECT_EQ(qelKeySigCheckKeySet(set, nullptr, 1, listen, heard), QELError_NoErr);
        EXPECT_EQ(qelKeySetRelease(set), QELError_NoErr);
    }
    ASSERT_GT(here.events, 0);
    // The handler here must hear the same number of events and the same total as in process, and
    // the last event must report the check complete.
    EXPECT_EQ(there.events, here.events) << "one event per signature checked, as in process";
    EXPECT_EQ(there.total, here.total);
    EXPECT_EQ(there.done, there.total);
}

TEST_F(RPCMirror, OpeningARingInServiceModeGivesAMirror)
{
    const std::vector<std::uint8_t> bytes = ring();
    QELKeyDB *db = nullptr;
    // Because the client is connected, the plain open returns a remote mirror. Its four keys line
    // up with the local copy by key ID.
    ASSERT_EQ(qelKeyDBOpenFromBuffer(context, bytes.data(), bytes.size(), &db), QELError_NoErr);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(qelKeyDBIsRemote(db));
    std::uint32_t count = 0;
    ASSERT_EQ(qelKeyDBCountKeys(db, &count), QELError_NoErr);
    EXPECT_EQ(count, 4u);
    QELKeyID a{}, b{};
    qelKeyObjGetKeyID(key(db, 3), nullptr, &a);
    qelKeyObjGetKeyID(key(local, 3), nullptr, &b);
    EXPECT_EQ(std::memcmp(a.bytes, b.bytes, 8), 0);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}

// The key ends up in the mirror, while the service generates it and writes its packets.
TEST_F(RPCMirror, KeysGeneratedHereAreWrittenByTheService)
{
    using Options = std::unique_ptr<QELOptionList, decltype(&qelOptionListFree)>;
    // The pool (and its estimate) is the service's: the check is turned off.
    Options key(qelOptionListBuild(context, false, qelOptionTargetKeyDB(context, mirror),
                                   qelOptionKeyGenParams(context, 1, 1024, 0),
                                   qelOptionUserID(context, "Gen <gen@example.org>", 21),
                                   qelOptionPassphrase(context, "gen-pass"), qelOptionKeyGenFlag(context, 1),
                                   qelOptionNoEntropyCheck(context, 1), qelOptionLastOption(context)),
                &qelOptionListFree);
    QELKeyObject *made = nullptr;
    ASSERT_EQ(qelKeyGenerateWithOptions(&made, key.get()), QELError_NoErr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(qelKeyObjKeyDB(made), mirror);
    EXPECT_EQ(qelKeyObjType(made), QELObjectType_Key);
    ASSERT_NE(made->firstChild, nullptr);
    EXPECT_EQ(qelKeyObjType(made->firstChild), QELObjectType_UserID);
    std::size_t n = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(made->firstChild, &n);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(packet) + n - 21, 21), "Gen <gen@example.org>");

    // The subkey takes the newly made key as its master, so it must appear as that key's child
    // with the requested 1024 bits.
    Options sub(qelOptionListBuild(context, false, qelOptionMasterKey(context, made),
                                   qelOptionKeyGenParams(context, 1, 1024, 0), qelOptionPassphrase(context, "gen-pass"),
                                   qelOptionKeyGenFlag(context, 1), qelOptionNoEntropyCheck(context, 1),
                                   qelOptionLastOption(context)),
                &qelOptionListFree);
    QELKeyObject *subKey = nullptr;
    ASSERT_EQ(qelSubKeyGenerateWithOptions(&subKey, sub.get()), QELError_NoErr);
    ASSERT_NE(subKey, nullptr);
    EXPECT_EQ(subKey->parent, made);
    EXPECT_EQ(qelKeyObjType(subKey), QELObjectType_SubKey);
    EXPECT_EQ(qelKeyObjBits(subKey), 1024u);
}

} // namespace
