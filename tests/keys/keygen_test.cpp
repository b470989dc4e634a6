/*
 * Tests how key generation estimates the entropy it needs and how it builds a key pair from a
 * request. KeyGenOptionsTest appends options to a list item by item and feeds that list to the
 * estimate. KeyPairTest fills a QELKeyGenRequest and reads back the secret-key object and the
 * params record that the call hands out. Both fixtures hold what they build in members and release
 * it in TearDown or reset(), so each table case starts empty. Settings put on a context, such as
 * packet version 3 or a time offset, change the results of later calls on that context.
 */
#include "qelAlgorithms.h"
#include "qelContext.h"
#include "qelContextInternal.h"
#include "qelKeyGenInternal.h"
#include "qelKeyGenParamsInternal.h"
#include "qelSettingsInternal.h"
#include "qelTestHooks.h"
#include "qelOptionListInternal.h"
#include "qelPkAlgInternal.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <vector>

namespace {

// Holds one option list that add() and params() grow and needed() passes to the entropy estimate;
// reset() empties it for the next case.
class KeyGenOptionsTest : public qeltest::SDKSuite {
protected:
    void TearDown() override { reset(); }
    void reset()
    {
        // records_ is not cleared, so option values that point into it from earlier cases stay
        // valid.
        qelOptionListFree(list_);
        list_ = nullptr;
    }

public:

    // Options whose values point at records kept by the fixture.
    KeyGenOptionsTest &params(std::uint32_t algorithm, std::uint32_t bits, std::uint32_t third = 0)
    {
        // A deque keeps the addresses of existing elements when it grows at either end, so the
        // pointer stored in an earlier option still points at its record after later calls.
        std::array<std::uint32_t, 3> &r = records_.emplace_back(std::array<std::uint32_t, 3>{algorithm, bits, third});
        // The value is the record's address and the size is sizeof r, three 32-bit words, which is
        // 12 octets.
        return add(QELOption_KeyGenParams, reinterpret_cast<std::uintptr_t>(r.data()), sizeof r);
    }
    KeyGenOptionsTest &add(std::int32_t kind, std::uint64_t value, std::uint64_t size = 0)
    {
        // The list is made on first use, so a case that adds nothing still gets a list from
        // needed().
        if (list_ == nullptr)
            list_ = qelOptionListNew(context, false);
        // Only kind, value and size vary; every item is marked constructed.
        const QELOptionItem item{kind, QELOptionFlag_Constructed, value, size, nullptr, nullptr};
        EXPECT_EQ(qelOptionListAppendItem(list_, &item), QELError_NoErr);
        return *this;
    }
    std::int32_t needed()
    {
        if (list_ == nullptr)
            list_ = qelOptionListNew(context, false);
        // needed() passes an empty list rather than none when the case added no options.
        return qelKeyGenEntropyNeededWithOptions(context, list_);
    }

    QELOptionList *list_ = nullptr;
    std::deque<std::array<std::uint32_t, 3>> records_;
};

TEST_F(KeyGenOptionsTest, EstimateFollowsTheOptions)
{
    // Baseline estimate for fast 1024-bit generation of algorithm 1, straight from the algorithm
    // table; the legacy loop below expects the options path to return the same value.
    const std::int32_t oldFast =
        static_cast<std::int32_t>(qelPkAlgKeyGenEntropyNeeded(qelPkAlgFind(1), 1024, 1, 1, nullptr));
    // The fast estimate is below 1024 + 128, so it can be told apart from the version-4 RSA
    // estimate of bits plus 128.
    EXPECT_LT(oldFast, 1024 + 128);
    struct Case {
        const char *what;
        std::function<void(KeyGenOptionsTest &)> build;
        std::int32_t expected;
    };
    // A version-4 RSA key asks for its bit size plus 128, for example 2048 + 128 = 2176, whether
    // or not the fast flag is set. Missing or unknown parameters give -1, while an option kind
    // that belongs to another operation gives the status BadParams.
    const Case cases[] = {
        {"key flags make a version-4 RSA key", [](auto &t) { t.params(1, 2048).add(QELOption_KeyFlags, 3); },
         2048 + 128},
        {"RSA without key flags is version 4 too", [](auto &t) { t.params(1, 1024).add(QELOption_KeyGenFlag, 1); },
         1024 + 128},

        {"DSA of at most 1024 bits", [](auto &t) { t.params(17, 1024); }, 672},
        {"no entropy check", [](auto &t) { t.params(17, 1024).add(QELOption_NoEntropyCheck, 1); }, 0},
        {"unknown algorithm", [](auto &t) { t.params(99, 1024); }, -1},
        {"no parameters", [](auto &t) { t.add(QELOption_KeyFlags, 1); }, -1},
        {"a kind of another operation", [](auto &t) { t.params(17, 1024).add(QELOption_UserID, 0); },
         QELError_BadParams},
    };
    for (const Case &c : cases) {
        c.build(*this);
        EXPECT_EQ(needed(), c.expected) << c.what;
        // Frees the list between cases so options do not build up across the table.
        reset();
    }
    // A context that asks for version 3 gets old-format RSA keys.
    QELContext *legacy = nullptr;
    // A second context is used so packet version 3 does not leak into the fixture's own context.
    ASSERT_EQ(qelContextNew(QELSDKVersion, &legacy), QELError_NoErr);
    ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(legacy), QELSetting_PacketVersion, 3, QELSettingPriority_Job),
              QELError_NoErr);
    // Under version 3 the fast flag matters for RSA: fast gives the old baseline and slow gives
    // 1024 + 128.
    for (const auto &[fast, expected] : {std::pair{1, oldFast}, std::pair{0, 1024 + 128}}) {
        params(1, 1024).add(QELOption_KeyGenFlag, std::uint64_t(fast));
        EXPECT_EQ(qelKeyGenEntropyNeededWithOptions(legacy, list_), expected) << "old-format RSA, fast " << fast;
        reset();
    }
    // The context's status is discarded once the test is done.
    static_cast<void>(qelContextFree(legacy));
}

} // namespace

// ---- key pairs -----------------------------------------------------------------

namespace {

// Makes key pairs in a temporary home and keeps the secret-key object and the params record in
// members that TearDown releases.
class KeyPairTest : public qeltest::SDKHomeTest {
protected:
    KeyPairTest() : SDKHomeTest("qelkeypair") {}
    void TearDown() override
    {
        // TearDown destroys the key only when one was handed out, since refused calls leave key_
        // null.
        if (key_ != nullptr)
            static_cast<void>(key_->destroy(key_));
        qelKeyGenParamsFree(params_);
        SDKHomeTest::TearDown();
    }
    QELKeyGenRequest request(std::uint8_t algorithm, std::uint32_t bits, bool primary = true)
    {
        // Value-initialising the request leaves every field not set here at zero, null or false,
        // so no passphrase, preferences, key flags or progress callback are set unless a test adds
        // them.
        QELKeyGenRequest r{};
        r.context = context_;
        r.algorithm = algorithm;
        r.bits = bits;
        r.primaryKey = primary;
        return r;
    }
    // Outputs go straight to the fixture members, so TearDown frees whatever the call handed out.
    QELStatus make(const QELKeyGenRequest &r) { return qelKeyGenMakeKeyPair(r, &key_, &params_); }

    QELSecretKeyObject *key_ = nullptr;
    QELKeyGenParams *params_ = nullptr;
};

TEST_F(KeyPairTest, ProtectsWithTheFirstPreferredCipherThisBuildHas)
{
    // The first preference, 200, is not a cipher this build has, so protection falls to the next
    // entry, AES-256; CAST5 is never reached.
    const std::uint32_t ciphers[] = {200, QELCipherAlgorithm_AES256, QELCipherAlgorithm_CAST5};
    const std::uint32_t zip[] = {2, 1};
    QELKeyGenRequest r = request(QELPublicKeyAlgorithm_RSA, 1024);
    r.passphrase = "correct horse";
    // The length is the 13 characters of the passphrase, with no terminator counted.
    r.passphraseLength = 13;
    r.keyFlagsPresent = true;
    r.keyFlags = 0x03;
    r.preferredCiphers = ciphers;
    r.preferredCiphersBytes = sizeof ciphers;
    r.preferredCompression = zip;
    r.preferredCompressionBytes = sizeof zip;
    r.validityDays = 30;
    ASSERT_EQ(make(r), QELError_NoErr);
    ASSERT_NE(key_, nullptr);
    ASSERT_NE(params_, nullptr);

    // s2k starts at 99 so a value of 3 proves the getter wrote it.
    std::uint32_t cipher = 0, s2k = 99;
    ASSERT_EQ(key_->protectionCipher(key_, &cipher, nullptr), QELError_NoErr);
    EXPECT_EQ(cipher, QELCipherAlgorithm_AES256);
    ASSERT_EQ(key_->protectionS2KType(key_, &s2k), QELError_NoErr);
    EXPECT_EQ(s2k, 3u) << "a version 4 RSA key is protected iterated and salted";
    // Locking first makes the two unlock calls really check the passphrase: the wrong one returns
    // 0, the right one 1.
    ASSERT_EQ(key_->lock(key_), QELError_NoErr);
    EXPECT_EQ(key_->unlock(key_, "wrong", 5, 0), 0);
    EXPECT_EQ(key_->unlock(key_, "correct horse", 13, 0), 1);

    EXPECT_EQ(qelKeyGenParamsVersion(params_), 4);
    EXPECT_EQ(qelKeyGenParamsAlgorithm(params_), QELPublicKeyAlgorithm_RSA);
    EXPECT_EQ(qelKeyGenParamsValidityDays(params_), 30);
    std::uint8_t present = 0;
    EXPECT_EQ(qelKeyGenParamsKeyFlags(params_, &present), 0x03u);
    EXPECT_EQ(present, 1);
    std::uint64_t length = 0;
    const std::uint8_t *sym = qelKeyGenParamsPrefSymmetric(params_, &length);
    ASSERT_EQ(length, 3u);
    // The preferences are stored as given, as octets, including 200, which the build cannot use:
    // AES-256 becomes 9 and CAST5 becomes 3.
    EXPECT_EQ(std::vector<std::uint8_t>(sym, sym + 3), (std::vector<std::uint8_t>{200, 9, 3}));
    const std::uint8_t *compression = qelKeyGenParamsPrefCompression(params_, &length);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(compression[0], 2);
}

TEST_F(KeyPairTest, TheLegacyProtectionOnlyWhenAskedFor)
{
    // A version 4 RSA key without preferences of its own: iterated and
    // salted under AES-128; with version 3 asked for, the simple form under
    // the configured cipher.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        // Each pass drops the previous pass's key and record, so TearDown only sees the last pair.
        if (key_ != nullptr)
            static_cast<void>(key_->destroy(key_));
        qelKeyGenParamsFree(params_);
        key_ = nullptr;
        params_ = nullptr;
        // The version-3 setting stays on the fixture context, so the order false-then-true
        // matters: the first pass runs without it.
        if (legacy) {
            ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(context_), QELSetting_PacketVersion, 3,
                                        QELSettingPriority_Job),
                      QELError_NoErr);
        }
        QELKeyGenRequest r = request(QELPublicKeyAlgorithm_RSA, 1024);
        r.passphrase = "pass";
        r.passphraseLength = 4;
        r.keyFlagsPresent = true;
        r.keyFlags = 0x03;
        ASSERT_EQ(make(r), QELError_NoErr);
        std::uint32_t cipher = 0, s2k = 99;
        ASSERT_EQ(key_->protectionS2KType(key_, &s2k), QELError_NoErr);
        // Legacy protection uses specifier type 0, the iterated and salted form uses 3; the cipher
        // is only checked outside legacy because it then comes from configuration.
        EXPECT_EQ(s2k, legacy ? 0u : 3u);
        ASSERT_EQ(key_->protectionCipher(key_, &cipher, nullptr), QELError_NoErr);
        if (!legacy) {
            EXPECT_EQ(cipher, QELCipherAlgorithm_AES128);
        }
    }
}

TEST_F(KeyPairTest, SubkeysAreProtectedWithAES128AndAnIteratedSpecifier)
{
    QELKeyGenRequest r = request(QELPublicKeyAlgorithm_ElGamal, 1024, false);
    r.passphrase = "pw";
    r.passphraseLength = 2;
    // Fast generation keeps the ElGamal subkey quick to make; the test only looks at protection
    // and preferences.
    r.fastGeneration = 1;
    ASSERT_EQ(make(r), QELError_NoErr);
    std::uint32_t cipher = 0, s2k = 0;
    ASSERT_EQ(key_->protectionCipher(key_, &cipher, nullptr), QELError_NoErr);
    EXPECT_EQ(cipher, QELCipherAlgorithm_AES128);
    ASSERT_EQ(key_->protectionS2KType(key_, &s2k), QELError_NoErr);
    EXPECT_EQ(s2k, 3u);
    std::uint64_t length = 9;
    // Null is expected because only primary keys take preference lists into their record.
    EXPECT_EQ(qelKeyGenParamsPrefSymmetric(params_, &length), nullptr) << "a subkey carries no preferences";
    EXPECT_EQ(qelKeyGenParamsVersion(params_), 4);
}

TEST_F(KeyPairTest, KeyFlagsFollowTheAlgorithm)
{
    // Without a key-flags option a new key is version 4 and states what its
    // algorithm can do: RSA certifies, signs and encrypts; DSA certifies
    // and signs; an ElGamal subkey encrypts.
    struct Case {
        std::uint8_t algorithm;
        bool primary;
        std::uint32_t flags;
    } const cases[] = {{QELPublicKeyAlgorithm_RSA, true, 0x0F},
                       {QELPublicKeyAlgorithm_DSA, true, 0x03},
                       {QELPublicKeyAlgorithm_RSA, false, 0x0E},
                       {QELPublicKeyAlgorithm_ElGamal, false, 0x0C}};
    for (const Case &c : cases) {
        // Packs the case into one number for the trace: the algorithm value times ten, plus 1 for
        // a primary key and 0 for a subkey.
        SCOPED_TRACE(int(c.algorithm) * 10 + c.primary);
        if (key_ != nullptr)
            static_cast<void>(key_->destroy(key_));
        qelKeyGenParamsFree(params_);
        key_ = nullptr;
        params_ = nullptr;
        // The request sets no key flags, so the flags checked come from the algorithm; the RSA
        // subkey's 0x0E is the primary key's 0x0F without its 0x01 bit.
        QELKeyGenRequest r = request(c.algorithm, 1024, c.primary);
        r.fastGeneration = 1;
        ASSERT_EQ(make(r), QELError_NoErr);
        EXPECT_EQ(qelKeyGenParamsVersion(params_), 4);
        std::uint8_t present = 0;
        EXPECT_EQ(qelKeyGenParamsKeyFlags(params_, &present), c.flags);
        EXPECT_EQ(present, 1);
    }
}

TEST_F(KeyPairTest, OldFormatRSAOnlyWhenAskedForAndTheTimeOffset)
{
    // A two-hour offset is added to the creation time: 2 × 3600 = 7200 seconds.
    ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(context_), QELSetting_TimeOffsetHours, 2,
                                QELSettingPriority_Job),
              QELError_NoErr);
    // Version 3 combined with RSA and no key flags gives an old-format key.
    ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(context_), QELSetting_PacketVersion, 3, QELSettingPriority_Job),
              QELError_NoErr);
    QELKeyGenRequest r = request(QELPublicKeyAlgorithm_RSA, 1024);
    r.creationGiven = true;
    r.creation = 1'500'000'000;
    ASSERT_EQ(make(r), QELError_NoErr);
    EXPECT_EQ(qelKeyGenParamsVersion(params_), 3) << "RSA without key flags, version 3 asked for";
    // present starts at 1 so reading 0 shows the getter cleared it.
    std::uint8_t present = 1;
    static_cast<void>(qelKeyGenParamsKeyFlags(params_, &present));
    EXPECT_EQ(present, 0);
    // The given creation time is shifted by the offset: 1 500 000 000 + 7200.
    EXPECT_EQ(qelKeyGenParamsCreation(params_), 1'500'000'000u + 7200);
    EXPECT_EQ(key_->isLocked(key_), 0u) << "no passphrase: unprotected";
}

TEST_F(KeyPairTest, RefusalsHandOutNothing)
{
    // The callback's result is returned unchanged by make, which the abort case checks with -4242.
    auto abort = [](void *, std::int32_t) -> std::int32_t { return -4242; };
    QELKeyGenRequest aborted = request(QELPublicKeyAlgorithm_RSA, 1024);
    aborted.progress = abort;
    // 4097 bits is a size the key objects refuse to load, and key flags are set on this request.
    QELKeyGenRequest huge = request(QELPublicKeyAlgorithm_RSA, 4097);
    huge.keyFlagsPresent = true;
    struct {
        const char *what;
        QELKeyGenRequest request;
        QELStatus expected;
    } const cases[] = {
        {"DSA cannot encrypt for a subkey", request(QELPublicKeyAlgorithm_DSA, 1024, false), QELError_BadParams},
        {"ElGamal cannot sign for a key", request(QELPublicKeyAlgorithm_ElGamal, 1024), QELError_BadParams},
        {"unknown algorithm", request(99, 1024), QELError_BadParams},
        {"the caller's abort stays its own", aborted, -4242},
        {"a size the key objects do not load", huge, QELError_KeyCheckFailed},
    };
    // After each refused call both outputs must still be null, so nothing is left for TearDown to
    // free.
    for (const auto &c : cases) {
        EXPECT_EQ(make(c.request), c.expected) << c.what;
        EXPECT_EQ(key_, nullptr) << c.what;
        EXPECT_EQ(params_, nullptr) << c.what;
    }
}

TEST_F(KeyPairTest, TooLittleEntropyIsRefusedBeforeGeneration)
{
    // Without a system generator the cleared pool cannot be refilled, so the entropy check must
    // fail.
    qeltest::NoSystemGenerator noGenerator; // nothing to refill the pool
    qelRandomPoolClearAllForTesting();
    QELKeyGenRequest r = request(QELPublicKeyAlgorithm_DSA, 1024);
    r.entropyCheck = true;
    // The callback fails the test if called, proving the refusal comes before any generation step.
    r.progress = [](void *, std::int32_t) -> std::int32_t {
        ADD_FAILURE() << "generation must not start";
        return -1;
    };
    EXPECT_EQ(make(r), QELError_OutOfEntropy);
    EXPECT_EQ(key_, nullptr);
}

} // namespace
