// Key objects and the root set used after their database was released
// answer QELError_NoKeyDB instead of reading freed memory (run under ASan by
// the sanitizer build), whether the database's record went with it or is
// still held by a key set. Sets made and released by the ten thousand, at
// the addresses the heap gives out again, keep the live ones live and the
// latest released ones refused.
#include "keys_fixture.h"

#include "qelClientKeyDB.h"
#include "qelEnumeratedSet.h"
#include "qelOptionList.h"
#include "qelKeyIter.h"
#include "qelKeyList.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelPublicKey.h"

using namespace keystest;

namespace {

class KeyHandles : public ContextTest {
protected:
    // Every call a stale key object or root set may meet, each answering
    // the status of a released database.
    void expectStale(QELKeyObject *key, QELKeyObject *uid, QELKeyObject *sig, QELKeySet *root)
    {
        std::uint8_t flag = 7;
        std::int32_t number = 7;
        std::uint32_t count = 7, time = 7;
        std::size_t length = 7;
        char buffer[64];
        void *value = nullptr, *data = nullptr;
        QELKeyObject *out = nullptr;
        QELKeySet *set = nullptr;
        QELKeyIter *iter = nullptr;
        QELKeyList *list = nullptr;
        EXPECT_EQ(qelKeyObjGetBoolProperty(key, QELProperty_CanEncrypt, &flag), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_Algorithm, &number), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyObjGetTimeProperty(key, QELProperty_Creation, &time), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyObjGetDataProperty(uid, QELProperty_UserIDName, buffer, sizeof buffer, &length),
                  QELError_NoKeyDB);
        EXPECT_EQ(qelKeyObjGetDataPropertyAlloc(uid, QELProperty_UserIDName, &data, &length), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyObjGetUserValue(key, &value), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyObjSetUserValue(key, &value), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyGetPrimaryUserID(key, &out), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyPickForUsage(key, 0xC, &out), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyObjRemove(uid), QELError_NoKeyDB);
        EXPECT_EQ(qelSigGetSigner(sig, nullptr, &out), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyCountRevokers(key, &count), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyFirstSubKey(key, &out), QELError_NoKeyDB);
        EXPECT_EQ(qelEnumeratedSetFromObject(key, &set), QELError_NoKeyDB);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(set, nullptr);
        EXPECT_EQ(data, nullptr);
        // The operations that take option lists consume their lists and
        // answer the same.
        auto last = [this] { return qelOptionLastOption(ctx); };
        EXPECT_EQ(qelKeyAddUserID(key, "Someone <x@example.org>", last()), QELError_NoKeyDB);
        EXPECT_EQ(qelUserIDSetPrimary(uid, last()), QELError_NoKeyDB);
        EXPECT_EQ(qelUserIDCertify(uid, key, last()), QELError_NoKeyDB);
        EXPECT_EQ(qelSigRevoke(sig, last()), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyRevoke(key, last()), QELError_NoKeyDB);
        EXPECT_EQ(qelKeySetPreferences(key, last()), QELError_NoKeyDB);
        EXPECT_EQ(qelCreateSelfSignedX509Certificate(key, &out, last()), QELError_NoKeyDB);
        EXPECT_EQ(qelCreateX509CRL(sig, root, last()), QELError_NoKeyDB);
        EXPECT_EQ(qelKeySetCount(root, &count), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyIterNewOnSet(root, &iter), QELError_NoKeyDB);
        EXPECT_EQ(qelKeyListNew(root, 2, 0, &list), QELError_NoKeyDB);
        EXPECT_EQ(iter, nullptr);
        EXPECT_EQ(list, nullptr);
    }
};

struct Handles {
    QELKeyObject *key, *uid, *sig;
    QELKeySet *root;
};

Handles handlesOf(QELKeyDB *db)
{
    Handles h{};
    h.key = keyWithUserID(db, "two@example.org");
    EXPECT_NE(h.key, nullptr);
    if (h.key == nullptr)
        return h;
    h.uid = liveChildren(h.key, QELObjectType_UserID).at(0);
    h.sig = liveChildren(h.uid, QELObjectType_Signature).at(0);
    h.root = qelKeyDBGetRootSet(db);
    std::uint32_t count = 0;
    EXPECT_EQ(qelKeySetCount(h.root, &count), QELError_NoErr);
    EXPECT_EQ(count, 7u);
    QELKeyObject *out = nullptr;
    EXPECT_EQ(qelKeyGetPrimaryUserID(h.key, &out), QELError_NoErr);
    EXPECT_EQ(out, h.uid);
    return h;
}

TEST_F(KeyHandles, AKeyObjectAndTheRootSetAnswerAfterTheirDatabaseIsGone)
{
    QELKeyDB *db = openBuffer(readFile(dataPath("keyuse.gpg")));
    ASSERT_NE(db, nullptr);
    const Handles h = handlesOf(db);
    ASSERT_NE(h.key, nullptr);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    EXPECT_EQ(qelContextGetKeyDBList(ctx), nullptr); // closed, its record freed
    expectStale(h.key, h.uid, h.sig, h.root);
    // A database opened afterwards works as ever beside the stale handles.
    QELKeyDB *again = openOwned(readFile(dataPath("keyuse.gpg")));
    ASSERT_NE(again, nullptr);
    const Handles fresh = handlesOf(again);
    ASSERT_NE(fresh.key, nullptr);
    std::uint8_t flag = 0;
    EXPECT_EQ(qelKeyObjGetBoolProperty(fresh.key, QELProperty_CanEncrypt, &flag), QELError_NoErr);
    EXPECT_EQ(flag, 1);
}

TEST_F(KeyHandles, AKeyObjectAndTheRootSetAnswerWhileASetHoldsTheRecord)
{
    QELKeyDB *db = openBuffer(readFile(dataPath("keyuse.gpg")));
    ASSERT_NE(db, nullptr);
    const Handles h = handlesOf(db);
    ASSERT_NE(h.key, nullptr);
    QELKeySet *held = nullptr;
    ASSERT_EQ(qelKeyDBNewKeySet(db, &held), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    expectStale(h.key, h.uid, h.sig, h.root);
    EXPECT_EQ(qelKeySetRelease(held), QELError_NoErr); // the record goes now
    expectStale(h.key, h.uid, h.sig, h.root);
}

TEST_F(KeyHandles, SetsComeAndGoByTheThousandWithoutLosingALiveOne)
{
    QELKeyDB *db = openOwned(readFile(dataPath("keyuse.gpg")));
    ASSERT_NE(db, nullptr);
    // More releases than the registry remembers, twice over: the oldest are
    // forgotten in batches while live sets sit at the same addresses.
    QELKeySet *kept = nullptr, *released = nullptr;
    std::uint32_t count = 0;
    for (int i = 0; i < 70000; ++i) {
        QELKeySet *set = nullptr;
        ASSERT_EQ(qelKeyDBNewKeySet(db, &set), QELError_NoErr);
        if (i % 3 == 0) {
            if (kept != nullptr) {
                ASSERT_EQ(qelKeySetRelease(kept), QELError_NoErr);
            }
            kept = set;
        } else {
            ASSERT_EQ(qelKeySetRelease(set), QELError_NoErr);
            released = set;
        }
        ASSERT_EQ(qelKeySetCount(kept, &count), QELError_NoErr) << i;
    }
    EXPECT_EQ(count, liveKeys(db).size());
    if (released != kept) { // the heap may give the kept set its address
        EXPECT_EQ(qelKeySetCount(released, &count), QELError_NoKeyDB);
    }
    EXPECT_EQ(qelKeySetRelease(kept), QELError_NoErr);
    EXPECT_EQ(qelKeySetCount(kept, &count), QELError_NoKeyDB);
    EXPECT_EQ(qelKeySetRelease(kept), QELError_BadParams);
}

} // namespace
