// Unlocked keys kept by the passphrase cache and by private-key contexts:
// repeated signatures with the same key and passphrase run the string-to-key
// once (a context holds the key it unlocked for its life); a wrong passphrase is
// still refused; expiry, a purge, the database's release and a passphrase
// change wipe the kept key, and the next use derives again.
#include "keys_fixture.h"

#include "qelAlgorithms.h"
#include "qelContextInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelOptionList.h"
#include "qelPassCachInternal.h"
#include "qelPkAlgInternal.h"
#include "qelPkAlg.h"
#include "qelPublicKey.h"
#include "qelSDKInternal.h"
#include "qelTestHooks.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace keystest;

namespace {

std::atomic<std::uint32_t> g_now{2'000'000};
std::uint32_t testClock() { return g_now.load(); }

struct Signer {
    const char *name;     // user ID part
    const char *passphrase;
};

void PrintTo(const Signer &s, std::ostream *os) { *os << s.name; }

constexpr Signer kSigners[] = {{"Alice", "alice-pass"}, {"Bob", "bob-pass"}};

// A digest of SHA-256's size.
const std::uint8_t kDigest[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

class UnlockCache : public ContextTest, public ::testing::WithParamInterface<Signer> {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        g_now = 2'000'000;
        qelPassCacheSetClockForTesting(testClock);
        db = openOwned(readFile(dataPath("keyedit_secret.gpg")));
        ASSERT_NE(db, nullptr);
        key = keyWithUserID(db, GetParam().name);
        ASSERT_NE(key, nullptr);
    }
    void TearDown() override
    {
        ContextTest::TearDown();
        qelPassCacheSetClockForTesting(nullptr);
    }

    // A private-key context holding the passphrase, cached for `period`.
    QELPrivateKeyContext *context(const char *passphrase, std::int32_t period)
    {
        QELPrivateKeyContext *c = nullptr;
        last = qelPrivateKeyContextNew(key, QELPkFormat_Raw, &c, qelOptionPassphrase(ctx, passphrase),
                                       qelOptionCachePassphrase(ctx, period, 0), qelOptionLastOption(ctx));
        return c;
    }
    // A private-key context with the signer's passphrase and a public-key
    // context, both on the key in one format.
    void contextPair(std::uint32_t format, QELPrivateKeyContext **priv, QELPublicKeyContext **pub)
    {
        ASSERT_EQ(qelPrivateKeyContextNew(key, format, priv, qelOptionPassphrase(ctx, GetParam().passphrase),
                                          qelOptionLastOption(ctx)),
                  QELError_NoErr);
        ASSERT_EQ(qelPublicKeyContextNew(key, format, pub), QELError_NoErr);
    }
    // Signs through the context and checks the signature with the key.
    void sign(QELPrivateKeyContext *c)
    {
        std::uint8_t signature[1024];
        std::uint64_t length = 0;
        ASSERT_EQ(qelPrivateKeySign(c, kDigest, sizeof kDigest, signature, &length), QELError_NoErr);
        QELPublicKeyContext *pub = nullptr;
        ASSERT_EQ(qelPublicKeyContextNew(key, QELPkFormat_Raw, &pub), QELError_NoErr);
        EXPECT_EQ(qelPublicKeyVerify(pub, kDigest, sizeof kDigest, signature, length), QELError_NoErr);
        EXPECT_EQ(qelPublicKeyContextFree(pub), QELError_NoErr);
    }
    QELStatus signDirect(const char *passphrase, std::uint32_t period)
    {
        std::uint8_t *out = nullptr;
        std::size_t length = 0;
        const QELStatus s = qelKeyObjSign(key, passphrase, passphrase ? std::strlen(passphrase) : 0, 0, period, 0,
                                          QELHashAlgorithm_SHA256, kDigest, sizeof kDigest, QELPkFormat_RFC4880,
                                          &out, &length);
        if (out != nullptr) {
            EXPECT_EQ(qelContextMemFree(ctx, out), QELError_NoErr);
        }
        return s;
    }
    // Whether the cache keeps an unlocked key beside the key's passkey entry.
    bool kept()
    {
        auto ops = qelKeyObjSecretOps(key, QELKeyRole_Sign);
        EXPECT_NE(ops, nullptr);
        const QELPassCacheKeyRef ref = qelPassCacheKeyRefOf(ops);
        static_cast<void>(ops->destroy(ops));
        qelSDKAPIMutexLock();
        const QELPassCacheEntry *e = qelPassCacheFind(ctx, ref);
        const bool has = e != nullptr && e->unlocked != nullptr;
        qelSDKAPIMutexUnlock();
        return has;
    }
    static std::uint64_t derivations() { return qelPkDerivationsForTesting(); }

    QELKeyDB *db = nullptr;
    QELKeyObject *key = nullptr;
    QELStatus last = 0;
};

} // namespace

TEST_P(UnlockCache, RepeatedSignaturesDeriveOnce)
{
    const std::uint64_t before = derivations();
    QELPrivateKeyContext *c = context(GetParam().passphrase, 60);
    ASSERT_NE(c, nullptr) << last;
    for (int i = 0; i < 4; ++i)
        sign(c);
    EXPECT_EQ(derivations() - before, 1u);
    EXPECT_TRUE(kept());
    EXPECT_EQ(qelPrivateKeyContextFree(c), QELError_NoErr);

    // The key-object front end with the same passphrase reuses it too.
    const std::uint64_t direct = derivations();
    EXPECT_EQ(signDirect(GetParam().passphrase, 60), QELError_NoErr);
    EXPECT_EQ(signDirect(nullptr, 0), QELError_NoErr);
    EXPECT_EQ(derivations(), direct);
}

TEST_P(UnlockCache, WithoutCachingAContextDerivesOnceAndTheFrontEndEveryTime)
{
    const std::uint64_t start = derivations();
    QELPrivateKeyContext *c = context(GetParam().passphrase, 0);
    ASSERT_NE(c, nullptr) << last;
    EXPECT_EQ(derivations() - start, 1u) << "the context unlocks its key when made";
    const std::uint64_t before = derivations();
    sign(c);
    sign(c);
    EXPECT_EQ(derivations(), before) << "and holds it for its signatures";
    EXPECT_FALSE(kept());
    EXPECT_EQ(qelPrivateKeyContextFree(c), QELError_NoErr);
    // Without a context nothing holds the key: each use opens it again.
    const std::uint64_t direct = derivations();
    EXPECT_EQ(signDirect(GetParam().passphrase, 0), QELError_NoErr);
    EXPECT_EQ(signDirect(GetParam().passphrase, 0), QELError_NoErr);
    EXPECT_EQ(derivations() - direct, 2u);
    EXPECT_FALSE(kept());
}

TEST_P(UnlockCache, AContextUnlocksEachPartItUsesOnce)
{
    // The key when the context is made; its encryption subkey at the first
    // decryption (also Alice's, whose RSA primary could decrypt but is not
    // what the public side encrypts to); nothing after.
    const std::uint64_t start = derivations();
    QELPrivateKeyContext *c = nullptr;
    ASSERT_EQ(qelPrivateKeyContextNew(key, QELPkFormat_RFC4880, &c, qelOptionPassphrase(ctx, GetParam().passphrase),
                                      qelOptionLastOption(ctx)),
              QELError_NoErr);
    EXPECT_EQ(derivations() - start, 1u);
    QELPublicKeyContext *pub = nullptr;
    ASSERT_EQ(qelPublicKeyContextNew(key, QELPkFormat_RFC4880, &pub), QELError_NoErr);
    // An AES-128 session key, as the RFC 4880 form carries it.
    const std::uint8_t sessionKey[17] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t encrypted[1024], decrypted[1024];
    std::uint64_t encryptedLength = 0, decryptedLength = 0;
    ASSERT_EQ(qelPublicKeyEncrypt(pub, sessionKey, sizeof sessionKey, encrypted, &encryptedLength), QELError_NoErr);
    const std::uint64_t before = derivations();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(qelPrivateKeyDecrypt(c, encrypted, encryptedLength, decrypted, &decryptedLength), QELError_NoErr);
        EXPECT_EQ(decryptedLength, sizeof sessionKey);
        EXPECT_EQ(std::memcmp(decrypted, sessionKey, sizeof sessionKey), 0);
        EXPECT_EQ(derivations() - before, 1u) << "use " << i;
    }
    EXPECT_EQ(qelPublicKeyContextFree(pub), QELError_NoErr);
    EXPECT_EQ(qelPrivateKeyContextFree(c), QELError_NoErr);
}

TEST_P(UnlockCache, AContextServesSeveralThreadsAtOnce)
{
    // Threads that need the subkey at the same moment may each open it once;
    // one of them is held, the others go, and every result is right. The
    // context's generator serves them all, and no operation writes to the
    // key's numbers they share.
    QELPrivateKeyContext *c = nullptr;
    QELPublicKeyContext *pub = nullptr;
    ASSERT_NO_FATAL_FAILURE(contextPair(QELPkFormat_RFC4880, &c, &pub));
    const std::uint8_t sessionKey[17] = {7, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    std::uint8_t encrypted[1024];
    std::uint64_t encryptedLength = 0;
    ASSERT_EQ(qelPublicKeyEncrypt(pub, sessionKey, sizeof sessionKey, encrypted, &encryptedLength), QELError_NoErr);
    // Signatures go through a context of their own, in the raw format.
    QELPrivateKeyContext *signer = nullptr;
    QELPublicKeyContext *checker = nullptr;
    ASSERT_NO_FATAL_FAILURE(contextPair(QELPkFormat_Raw, &signer, &checker));
    constexpr int kThreads = 4;
    const std::uint64_t before = derivations();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                std::uint8_t decrypted[1024];
                std::uint64_t length = 0;
                if (qelPrivateKeyDecrypt(c, encrypted, encryptedLength, decrypted, &length) == QELError_NoErr &&
                    length == sizeof sessionKey && std::memcmp(decrypted, sessionKey, length) == 0)
                    ++good;
                std::uint8_t again[1024];
                std::uint64_t againLength = 0;
                if (qelPublicKeyEncrypt(pub, sessionKey, sizeof sessionKey, again, &againLength) == QELError_NoErr)
                    ++good;
                std::uint8_t signature[1024];
                std::uint64_t signatureLength = 0;
                if (qelPrivateKeySign(signer, kDigest, sizeof kDigest, signature, &signatureLength) == QELError_NoErr &&
                    qelPublicKeyVerify(checker, kDigest, sizeof kDigest, signature, signatureLength) == QELError_NoErr)
                    ++good;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), 3 * 3 * kThreads);
    // Each context opens its key at least once and at most once a thread.
    EXPECT_GE(derivations() - before, 2u);
    EXPECT_LE(derivations() - before, std::uint64_t(2 * kThreads));
    const std::uint64_t after = derivations();
    std::uint8_t decrypted[1024];
    std::uint64_t length = 0;
    EXPECT_EQ(qelPrivateKeyDecrypt(c, encrypted, encryptedLength, decrypted, &length), QELError_NoErr);
    EXPECT_EQ(derivations(), after) << "the subkey is held from now on";
    EXPECT_EQ(qelPublicKeyContextFree(checker), QELError_NoErr);
    EXPECT_EQ(qelPrivateKeyContextFree(signer), QELError_NoErr);
    EXPECT_EQ(qelPublicKeyContextFree(pub), QELError_NoErr);
    EXPECT_EQ(qelPrivateKeyContextFree(c), QELError_NoErr);
}

TEST_P(UnlockCache, AWrongPassphraseAfterAGoodOneIsRefused)
{
    QELPrivateKeyContext *c = context(GetParam().passphrase, 60);
    ASSERT_NE(c, nullptr) << last;
    sign(c);
    ASSERT_TRUE(kept());
    const std::string wrong = std::string(GetParam().passphrase) + "x";
    EXPECT_EQ(signDirect(wrong.c_str(), 0), QELError_BadPassphrase);
    EXPECT_EQ(signDirect(wrong.c_str(), 60), QELError_BadPassphrase);
    EXPECT_EQ(signDirect("", 0), QELError_NoErr) << "no passphrase: the cache's own passkey serves";
    EXPECT_EQ(context(wrong.c_str(), 60), nullptr);
    EXPECT_EQ(last, QELError_BadPassphrase);
    // The good one still serves from the kept key.
    const std::uint64_t before = derivations();
    sign(c);
    EXPECT_EQ(derivations(), before);
    EXPECT_EQ(qelPrivateKeyContextFree(c), QELError_NoErr);
}

TEST_P(UnlockCache, ExpiryWipesAndTheNextUseDerives)
{
    QELPrivateKeyContext *c = context(GetParam().passphrase, 60);
    ASSERT_NE(c, nullptr) << last;
    sign(c);
    g_now += 30; // a use of the cache within the period extends it
    EXPECT_EQ(signDirect(nullptr, 0), QELError_NoErr);
    g_now += 59;
    qelPassCacheExpire(ctx);
    EXPECT_TRUE(kept());
    g_now += 2;
    qelPassCacheExpire(ctx);
    EXPECT_FALSE(kept());
    EXPECT_EQ(signDirect(nullptr, 0), QELError_BadPassphrase);
    const std::uint64_t before = derivations();
    EXPECT_EQ(signDirect(GetParam().passphrase, 0), QELError_NoErr);
    EXPECT_EQ(derivations() - before, 1u);
    // The context holds the key it unlocked, whatever the cache does.
    const std::uint64_t held = derivations();
    sign(c);
    EXPECT_EQ(derivations(), held);
    EXPECT_EQ(qelPrivateKeyContextFree(c), QELError_NoErr);
}

TEST_P(UnlockCache, APurgeDropsIt)
{
    QELPrivateKeyContext *c = context(GetParam().passphrase, 60);
    ASSERT_NE(c, nullptr) << last;
    sign(c);
    ASSERT_EQ(qelPassCachePurge(ctx), QELError_NoErr);
    EXPECT_FALSE(kept());
    EXPECT_EQ(signDirect(nullptr, 0), QELError_BadPassphrase);
    const std::uint64_t before = derivations();
    EXPECT_EQ(signDirect(GetParam().passphrase, 0), QELError_NoErr);
    EXPECT_EQ(derivations() - before, 1u);
    EXPECT_EQ(qelPrivateKeyContextFree(c), QELError_NoErr);
}

TEST_P(UnlockCache, ReleasingTheDatabaseDropsItButNotThePasskey)
{
    QELKeyDB *other = openBuffer(readFile(dataPath("keyedit_secret.gpg")));
    ASSERT_NE(other, nullptr);
    QELKeyObject *otherKey = keyWithUserID(other, GetParam().name);
    ASSERT_NE(otherKey, nullptr);
    ASSERT_EQ(qelKeyObjUnlock(otherKey, GetParam().passphrase, std::strlen(GetParam().passphrase), 0, 60, 0),
              QELError_NoErr);
    EXPECT_TRUE(kept()) << "the entry is the key's, whichever database unlocked it";
    ASSERT_EQ(qelKeyDBReleaseLocal(other), QELError_NoErr);
    EXPECT_FALSE(kept());
    // The passkey stays: this database's key unlocks from it without a
    // derivation and is kept again.
    const std::uint64_t before = derivations();
    EXPECT_EQ(signDirect(nullptr, 0), QELError_NoErr);
    EXPECT_EQ(derivations(), before);
    EXPECT_TRUE(kept());
}

TEST_P(UnlockCache, APassphraseChangeDropsIt)
{
    const char *old = GetParam().passphrase;
    ASSERT_EQ(qelKeyObjUnlock(key, old, std::strlen(old), 0, 60, 0), QELError_NoErr);
    ASSERT_TRUE(kept());
    ASSERT_EQ(qelKeyChangePassphraseLocal(db, key, nullptr, old, std::strlen(old), "new-pass", 8, 0, 0, 0),
              QELError_NoErr);
    EXPECT_FALSE(kept());
    EXPECT_EQ(signDirect(old, 0), QELError_BadPassphrase);
    EXPECT_EQ(signDirect("new-pass", 0), QELError_NoErr);
}

TEST_P(UnlockCache, AContextHoldingTheKeySeesItsPassphraseChange)
{
    const char *old = GetParam().passphrase;
    QELPrivateKeyContext *c = context(old, 0);
    ASSERT_NE(c, nullptr) << last;
    sign(c);
    ASSERT_EQ(qelKeyChangePassphraseLocal(db, key, nullptr, old, std::strlen(old), "new-pass", 8, 0, 0, 0),
              QELError_NoErr);
    // The key it held is not the key any more: it opens the new one with the
    // passphrase it was given, which no longer fits.
    std::uint8_t signature[1024];
    std::uint64_t length = 0;
    EXPECT_EQ(qelPrivateKeySign(c, kDigest, sizeof kDigest, signature, &length), QELError_BadPassphrase);
    EXPECT_EQ(qelPrivateKeyContextFree(c), QELError_NoErr);
    QELPrivateKeyContext *fresh = context("new-pass", 0);
    ASSERT_NE(fresh, nullptr) << last;
    sign(fresh);
    EXPECT_EQ(qelPrivateKeyContextFree(fresh), QELError_NoErr);
}

TEST_P(UnlockCache, AKeyInUseOutlivesItsExpiryUntilReleased)
{
    const char *pass = GetParam().passphrase;
    ASSERT_EQ(qelKeyObjUnlock(key, pass, std::strlen(pass), 0, 60, 0), QELError_NoErr);
    QELSecretKeyObject *ops = qelKeyObjSecretOps(key, QELKeyRole_Sign);
    ASSERT_NE(ops, nullptr);
    ASSERT_EQ(ops->unlock(ops, pass, std::strlen(pass), 0), 1);
    QELSecretKeyObject *view = qelPassCacheKeepUnlocked(ops, db, pass, std::strlen(pass), 0);
    ASSERT_NE(view, ops);
    EXPECT_TRUE(kept());
    g_now += 61;
    qelPassCacheExpire(ctx);
    EXPECT_FALSE(kept());
    EXPECT_EQ(view->unlock(view, pass, std::strlen(pass), 0), 0) << "a view is not the key to unlock";
    std::uint8_t signature[600];
    std::size_t length = 0;
    EXPECT_EQ(view->sign(view, nullptr, kDigest, sizeof kDigest, signature, &length,
                         qelContextGetRandomContext(ctx), QELPkFormat_Raw),
              QELError_NoErr);
    EXPECT_GT(length, 0u);
    EXPECT_EQ(view->destroy(view), QELError_NoErr);
}

INSTANTIATE_TEST_SUITE_P(RSAAndDSA, UnlockCache, ::testing::ValuesIn(kSigners),
                         [](const auto &info) { return std::string(info.param.name); });
