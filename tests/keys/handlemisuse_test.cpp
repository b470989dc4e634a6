// A handle used after it was freed, or freed twice, answers a status of its
// own without a byte of it being read (the sanitizer build checks the
// latter): contexts, memory blocks, key databases, key sets, lists and
// iterators, hash, HMAC, cipher, CBC and CFB objects. A hash used after its final step
// says so instead of giving a digest of something else.
#include "keys_fixture.h"

#include "qelAlgorithms.h"
#include "qelCBC.h"
#include "qelCFB.h"
#include "qelHMAC.h"
#include "qelHash.h"
#include "qelKeyIter.h"
#include "qelKeyList.h"
#include "qelKeySet.h"
#include "qelMemory.h"
#include "qelSymmetricCipher.h"

#include <functional>

using namespace keystest;

namespace {

// One kind of handle: how to make one, free it, and use it.
struct Misuse {
    const char *kind;
    std::function<void *()> make;
    std::function<QELStatus(void *)> release;
    std::function<QELStatus(void *)> use;
    QELStatus afterFree; // what a use after free answers (a second free: the same or BadParams)
};

class HandleMisuse : public ContextTest {
protected:
    QELKeyDB *keys()
    {
        QELKeyDB *db = openBuffer(readFile(dataPath("public.gpg")));
        EXPECT_NE(db, nullptr);
        return db;
    }
    // A handle made on a database that is released at once; the handle's
    // own release lets the record go.
    template <typename Make>
    void *onDB(Make make)
    {
        QELKeyDB *db = keys();
        void *h = make(db);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        return h;
    }
    std::vector<Misuse> table()
    {
        QELMemoryMgr *mgr = qelContextGetMemoryMgr(ctx);
        return {
            {"context",
             [] {
                 QELContext *c = nullptr;
                 EXPECT_EQ(qelContextNew(QELSDKVersion, &c), QELError_NoErr);
                 return static_cast<void *>(c);
             },
             [](void *h) { return qelContextFree(static_cast<QELContext *>(h)); },
             [](void *h) {
                 void *value = nullptr;
                 return qelContextGetUserValue(static_cast<QELContext *>(h), &value);
             },
             QELError_BadParams},
            {"memory block", [mgr] { return qelMemAlloc(mgr, 48, 0); }, [](void *h) { return qelMemFree(h); },
             [mgr](void *h) { return qelMemRealloc(mgr, &h, 96, 0); }, QELError_BadParams},
            {"secure memory block", [mgr] { return qelMemAllocSecure(mgr, 48, 0); },
             [](void *h) { return qelMemFree(h); }, [mgr](void *h) { return qelMemRealloc(mgr, &h, 96, 0); },
             QELError_BadParams},
            {"key database", [this] { return static_cast<void *>(keys()); },
             [](void *h) { return qelKeyDBRelease(static_cast<QELKeyDB *>(h)); },
             [](void *h) {
                 std::uint32_t n = 0;
                 return qelKeyDBCountKeys(static_cast<QELKeyDB *>(h), &n);
             },
             QELError_BadParams},
            {"key set",
             [this] {
                 return onDB([](QELKeyDB *db) {
                     QELKeySet *set = nullptr;
                     EXPECT_EQ(qelKeyDBNewKeySet(db, &set), QELError_NoErr);
                     return static_cast<void *>(set);
                 });
             },
             [](void *h) { return qelKeySetRelease(static_cast<QELKeySet *>(h)); },
             [](void *h) {
                 std::uint32_t n = 0;
                 return qelKeySetCount(static_cast<QELKeySet *>(h), &n);
             },
             // A key set remembers it was one, of a database now gone.
             QELError_NoKeyDB},
            {"key list",
             [this] {
                 return onDB([](QELKeyDB *db) {
                     QELKeyList *list = nullptr;
                     EXPECT_EQ(qelKeyListNew(qelKeyDBGetRootSet(db), 2, 0, &list), QELError_NoErr);
                     return static_cast<void *>(list);
                 });
             },
             [](void *h) { return qelKeyListRelease(static_cast<QELKeyList *>(h)); },
             [](void *h) { return qelKeyListAddRef(static_cast<QELKeyList *>(h)); }, QELError_BadParams},
            {"key iterator",
             [this] {
                 return onDB([](QELKeyDB *db) {
                     QELKeyIter *it = nullptr;
                     EXPECT_EQ(qelKeyIterNewOnDB(db, &it), QELError_NoErr);
                     return static_cast<void *>(it);
                 });
             },
             [](void *h) { return qelKeyIterFree(static_cast<QELKeyIter *>(h)); },
             [](void *h) {
                 QELKeyObject *o = nullptr;
                 return qelKeyIterNext(static_cast<QELKeyIter *>(h), QELKeyIterLevel_Key, &o);
             },
             QELError_BadParams},
            {"hash",
             [this] {
                 QELHashContext *hash = nullptr;
                 EXPECT_EQ(qelHashNew(ctx, QELHashAlgorithm_SHA256, &hash), QELError_NoErr);
                 return static_cast<void *>(hash);
             },
             [](void *h) { return qelHashFree(static_cast<QELHashContext *>(h)); },
             [](void *h) { return qelHashUpdate(static_cast<QELHashContext *>(h), "abc", 3); }, QELError_BadParams},
            {"cipher",
             [this] {
                 QELSymmetricCipher *cipher = nullptr;
                 EXPECT_EQ(qelSymmetricCipherNew(ctx, QELCipherAlgorithm_AES128, &cipher), QELError_NoErr);
                 return static_cast<void *>(cipher);
             },
             [](void *h) { return qelSymmetricCipherFree(static_cast<QELSymmetricCipher *>(h)); },
             [](void *h) {
                 const std::uint8_t key[16] = {};
                 return qelSymmetricCipherSetKey(static_cast<QELSymmetricCipher *>(h), key);
             },
             QELError_BadParams},
            {"HMAC",
             [this] {
                 QELHMACContext *hmac = nullptr;
                 EXPECT_EQ(qelHMACNew(ctx, QELHashAlgorithm_SHA256, "key", 3, &hmac), QELError_NoErr);
                 return static_cast<void *>(hmac);
             },
             [](void *h) { return qelHMACFree(static_cast<QELHMACContext *>(h)); },
             [](void *h) { return qelHMACUpdate(static_cast<QELHMACContext *>(h), "abc", 3); }, QELError_BadParams},
            {"CBC",
             [this] {
                 QELCBCContext *cbc = nullptr;
                 EXPECT_EQ(qelCBCCreate(aes(), &cbc), QELError_NoErr);
                 return static_cast<void *>(cbc);
             },
             [](void *h) { return qelCBCFree(static_cast<QELCBCContext *>(h)); },
             [](void *h) {
                 const std::uint8_t key[16] = {};
                 return qelCBCInit(static_cast<QELCBCContext *>(h), key, nullptr);
             },
             QELError_BadParams},
            {"CFB",
             [this] {
                 QELCFBContext *cfb = nullptr;
                 EXPECT_EQ(qelCFBCreate(aes(), 1, &cfb), QELError_NoErr);
                 return static_cast<void *>(cfb);
             },
             [](void *h) { return qelCFBFree(static_cast<QELCFBContext *>(h)); },
             [](void *h) { return qelCFBSync(static_cast<QELCFBContext *>(h)); }, QELError_BadParams},
        };
    }
    QELSymmetricCipher *aes()
    {
        QELSymmetricCipher *cipher = nullptr;
        EXPECT_EQ(qelSymmetricCipherNew(ctx, QELCipherAlgorithm_AES128, &cipher), QELError_NoErr);
        return cipher;
    }
};

TEST_F(HandleMisuse, EveryKindAnswersASecondFreeAndAUseAfterFree)
{
    for (const Misuse &m : table()) {
        SCOPED_TRACE(m.kind);
        void *h = m.make();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(m.release(h), QELError_NoErr);
        EXPECT_EQ(m.use(h), m.afterFree);
        for (int again = 0; again < 2; ++again) {
            const QELStatus s = m.release(h);
            EXPECT_TRUE(s == m.afterFree || s == QELError_BadParams) << s;
        }
    }
}

// Handles that were never ours are refused the same way, whatever lies in
// front of them.
TEST_F(HandleMisuse, ForeignPointersAreRefused)
{
    alignas(16) std::uint8_t junk[256];
    for (std::size_t i = 0; i < sizeof junk; ++i)
        junk[i] = std::uint8_t(i * 37);
    void *p = junk + 64;
    for (const Misuse &m : table()) {
        SCOPED_TRACE(m.kind);
        EXPECT_EQ(m.release(p), QELError_BadParams);
        EXPECT_EQ(m.use(p), QELError_BadParams);
    }
}

TEST_F(HandleMisuse, AHashAfterItsFinalStepSaysSoUntilReset)
{
    // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
    const std::string abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    QELHashContext *hash = nullptr;
    ASSERT_EQ(qelHashNew(ctx, QELHashAlgorithm_SHA256, &hash), QELError_NoErr);
    ASSERT_EQ(qelHashUpdate(hash, "abc", 3), QELError_NoErr);
    std::uint8_t digest[32] = {}, again[32] = {};
    ASSERT_EQ(qelHashFinal(hash, digest), QELError_NoErr);
    EXPECT_EQ(hex(digest, sizeof digest), abc);
    EXPECT_EQ(qelHashUpdate(hash, "abc", 3), QELError_HashFinished);
    EXPECT_EQ(qelHashFinal(hash, again), QELError_HashFinished);
    EXPECT_EQ(hex(again, sizeof again), std::string(64, '0')); // nothing written
    // A copy of a finished hash is finished too.
    QELHashContext *copy = nullptr;
    ASSERT_EQ(qelHashCopy(hash, &copy), QELError_NoErr);
    EXPECT_EQ(qelHashFinal(copy, again), QELError_HashFinished);
    EXPECT_EQ(qelHashFree(copy), QELError_NoErr);
    // Reset starts it again.
    ASSERT_EQ(qelHashReset(hash), QELError_NoErr);
    ASSERT_EQ(qelHashUpdate(hash, "abc", 3), QELError_NoErr);
    ASSERT_EQ(qelHashFinal(hash, again), QELError_NoErr);
    EXPECT_EQ(hex(again, sizeof again), abc);
    EXPECT_EQ(qelHashFree(hash), QELError_NoErr);
}

} // namespace
