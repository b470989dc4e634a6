// A key stored without protection is checked and set up once: the context
// keeps its unlocked object with the set-up for every later signature,
// through new private-key contexts and the key-object front end alike, and
// wipes it when the key is removed, re-protected, its database released or
// the cache purged; a protected key's context unlocks it once and holds it.
#include "keys_fixture.h"

#include "qelAlgorithms.h"
#include "qelContextInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyMan.h"
#include "qelKeyOpsInternal.h"
#include "qelOptionList.h"
#include "qelPassCach.h"
#include "qelPassCachInternal.h"
#include "qelPkAlg.h"
#include "qelPublicKey.h"
#include "qelSDKInternal.h"
#include "qelTestHooks.h"

#include <cstring>
#include <functional>
#include <string>

using namespace keystest;

namespace {

// The value every signature in these tests signs and verifies; its 32 octets match the SHA-256
// digest length that signDirect names.
const std::uint8_t kDigest[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                  7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

// A user ID that picks the key out of keyedit_secret.gpg, and the passphrase that protects that
// key there.
struct Holder {
    const char *name;
    const char *passphrase;
};
// Lets GoogleTest show a parameter by its user ID alone in test names and failure messages.
void PrintTo(const Holder &h, std::ostream *os) { *os << h.name; }
constexpr Holder kHolders[] = {{"Alice", "alice-pass"}, {"Bob", "bob-pass"}}; // RSA, DSA

class KeptSetUp : public ContextTest, public ::testing::WithParamInterface<Holder> {
protected:
    // Opens the secret ring, finds the holder's key, and changes its passphrase to an empty one of
    // length 0. Each live subkey gets the same change with the primary key as its parent, so every
    // later signature here needs no passphrase.
    void SetUp() override
    {
        ContextTest::SetUp();
        db = openBuffer(readFile(dataPath("keyedit_secret.gpg")));
        ASSERT_NE(db, nullptr);
        key = keyWithUserID(db, GetParam().name);
        ASSERT_NE(key, nullptr);
        const char *pass = GetParam().passphrase;
        // Every part of the key without protection.
        ASSERT_EQ(qelKeyChangePassphraseLocal(db, key, nullptr, pass, std::strlen(pass), "", 0, 0, 0, 0),
                  QELError_NoErr);
        for (QELKeyObject *sub : liveChildren(key, QELObjectType_SubKey))
            ASSERT_EQ(qelKeyChangePassphraseLocal(db, sub, key, pass, std::strlen(pass), "", 0, 0, 0, 0),
                      QELError_NoErr);
    }
    void TearDown() override
    {
        // Null when the "database released" case has already released it, so it is not released
        // twice.
        if (db != nullptr) {
            EXPECT_EQ(qelKeyDBReleaseLocal(db), QELError_NoErr);
        }
        ContextTest::TearDown();
    }

    // A counter from a testing hook; the tests read it before and after a step and compare only
    // the difference.
    static std::uint64_t setUps() { return qelPkSetUpsForTesting(); }
    // Kept unprotected keys of the context.
    int keptClear()
    {
        // The pass cache is read directly here, so the SDK API mutex is held around it. A context
        // without a cache counts zero, and null slots in the clear list are not counted.
        qelSDKAPIMutexLock();
        int n = 0;
        if (const QELPassCache *cache = qelContextGetPassCache(ctx))
            for (const QELPassCacheUnlocked *r : cache->clear)
                n += r != nullptr ? 1 : 0;
        qelSDKAPIMutexUnlock();
        return n;
    }
    // Makes a private-key context, adding the passphrase option only when one is given, and signs
    // kDigest into a 1024-octet buffer. A good signature is checked with a new public-key context
    // of the same key. The returned status is that of the context's creation or of the sign. An
    // early return on a failed creation skips the free.
    QELStatus signThroughContext(const char *passphrase = nullptr)
    {
        QELPrivateKeyContext *c = nullptr;
        QELStatus s = passphrase != nullptr
                          ? qelPrivateKeyContextNew(key, QELPkFormat_Raw, &c, qelOptionPassphrase(ctx, passphrase),
                                                    qelOptionLastOption(ctx))
                          : qelPrivateKeyContextNew(key, QELPkFormat_Raw, &c, qelOptionLastOption(ctx));
        if (s != QELError_NoErr)
            return s;
        std::uint8_t signature[1024];
        std::uint64_t length = 0;
        s = qelPrivateKeySign(c, kDigest, sizeof kDigest, signature, &length);
        if (s == QELError_NoErr) {
            QELPublicKeyContext *pub = nullptr;
            EXPECT_EQ(qelPublicKeyContextNew(key, QELPkFormat_Raw, &pub), QELError_NoErr);
            EXPECT_EQ(qelPublicKeyVerify(pub, kDigest, sizeof kDigest, signature, length), QELError_NoErr);
            EXPECT_EQ(qelPublicKeyContextFree(pub), QELError_NoErr);
        }
        EXPECT_EQ(qelPrivateKeyContextFree(c), QELError_NoErr);
        return s;
    }
    // Signs through the key-object front end; a null passphrase goes as length 0. Any output is
    // freed through the context, and only the status is returned.
    QELStatus signDirect(const char *passphrase = nullptr)
    {
        std::uint8_t *out = nullptr;
        std::size_t length = 0;
        const QELStatus s =
            qelKeyObjSign(key, passphrase, passphrase ? std::strlen(passphrase) : 0, 0, 0, 0, QELHashAlgorithm_SHA256,
                          kDigest, sizeof kDigest, QELPkFormat_RFC4880, &out, &length);
        if (out != nullptr) {
            EXPECT_EQ(qelContextMemFree(ctx, out), QELError_NoErr);
        }
        return s;
    }

    QELKeyDB *db = nullptr;
    QELKeyObject *key = nullptr;
};

} // namespace

TEST_P(KeptSetUp, AnUnprotectedKeyIsSetUpOnceForEveryLaterSignature)
{
    // Three rounds of both signing paths make six signatures, yet the count must rise by exactly
    // one and one object must be kept.
    const std::uint64_t before = setUps();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(signThroughContext(), QELError_NoErr);
        EXPECT_EQ(signDirect(), QELError_NoErr);
    }
    EXPECT_EQ(setUps() - before, 1u);
    EXPECT_EQ(keptClear(), 1);
    // A passphrase does not open a key that has none, kept or not.
    EXPECT_EQ(signDirect("anything"), QELError_BadPassphrase);
    EXPECT_EQ(signThroughContext("anything"), QELError_BadPassphrase);
}

TEST_P(KeptSetUp, TheKeptSetUpGoesWithTheKeyAndItsDatabase)
{
    // An edit that must leave the context with no kept unprotected object.
    struct Case {
        const char *what;
        std::function<void()> edit;
    };
    const Case cases[] = {
        {"a purge", [&] { ASSERT_EQ(qelPassCachePurge(ctx), QELError_NoErr); }},
        {"the key protected again",
         [&] {
             ASSERT_EQ(qelKeyChangePassphraseLocal(db, key, nullptr, "", 0, "again", 5, 0, 0, 0), QELError_NoErr);
             EXPECT_EQ(signDirect(), QELError_BadPassphrase) << "the kept object was of the old protection";
             const std::uint64_t before = setUps();
             EXPECT_EQ(signDirect("again"), QELError_NoErr);
             EXPECT_EQ(setUps() - before, 1u);
             ASSERT_EQ(qelKeyChangePassphraseLocal(db, key, nullptr, "again", 5, "", 0, 0, 0, 0), QELError_NoErr);
         }},
        {"the key removed", [&] { ASSERT_EQ(qelKeyObjRemove(key), QELError_NoErr); }},
        {"the database released",
         [&] {
             ASSERT_EQ(qelKeyDBReleaseLocal(db), QELError_NoErr);
             // Cleared so TearDown does not release the database a second time.
             db = nullptr;
         }},
    };
    // The cases run in turn on one key and database. Each begins by signing, so exactly one object
    // is kept before its edit, whatever the previous edit left.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(signDirect(), QELError_NoErr);
        ASSERT_EQ(keptClear(), 1);
        c.edit();
        EXPECT_EQ(keptClear(), 0);
    }
}

// One instantiation per holder, each named by its user ID through the lambda.
INSTANTIATE_TEST_SUITE_P(RSAAndDSA, KeptSetUp, ::testing::ValuesIn(kHolders),
                         [](const auto &info) { return std::string(info.param.name); });
