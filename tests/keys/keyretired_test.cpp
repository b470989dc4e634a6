// Keys past their use, as GnuPG made them (data/make_retired_keys.sh): the
// subkeys of an expired key are expired, as gpg lists them; a revoked or an
// expired key neither signs nor decrypts through any entry point, on a
// database read from a buffer whose signatures nobody checked.
#include "keys_fixture.h"

#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelKeyProperty.h"
#include "qelKeyPropertyInternal.h"
#include "qelKeySig.h"
#include "qelMemory.h"
#include "qelPkAlg.h"
#include "qelPublicKey.h"

#include <algorithm>
#include <map>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

class KeyRetired : public ContextTest {
protected:
    bool boolProperty(QELKeyObject *k, std::uint32_t property)
    {
        std::uint8_t value = 0;
        EXPECT_EQ(qelKeyObjBoolPropertyLocal(k, property, &value), QELError_NoErr);
        return value != 0;
    }
};

TEST_F(KeyRetired, SubkeysOfAnExpiredKeyAreExpiredAsGnuPGListsThem)
{
    QELKeyDB *db = openOwned(readFile(dataPath("expired.gpg")));
    ASSERT_NE(db, nullptr);
    // The expiry is the self-signatures' word, known once they are checked.
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr), 0);
    std::map<std::string, bool> gpgExpired; // key ID -> validity 'e'
    for (const auto &r : colons("expired.colons"))
        if (r.size() > 4 && (r[0] == "pub" || r[0] == "sub"))
            gpgExpired[r[4]] = r[1] == "e";
    ASSERT_EQ(gpgExpired.size(), 3u);
    const auto keys = liveKeys(db);
    ASSERT_EQ(keys.size(), 1u);
    std::vector<QELKeyObject *> parts{keys[0]};
    for (QELKeyObject *sub : liveChildren(keys[0], QELObjectType_SubKey))
        parts.push_back(sub);
    ASSERT_EQ(parts.size(), 3u);
    for (QELKeyObject *part : parts) {
        SCOPED_TRACE(keyIDHex(part));
        ASSERT_EQ(gpgExpired.count(keyIDHex(part)), 1u);
        EXPECT_TRUE(gpgExpired[keyIDHex(part)]);
        EXPECT_TRUE(boolProperty(part, QELProperty_IsExpired));
        EXPECT_FALSE(boolProperty(part, QELProperty_CanEncrypt));
        EXPECT_FALSE(boolProperty(part, QELProperty_CanSign));
    }
}

// Every entry point that signs or decrypts with a secret key refuses the
// revoked and the expired key, and their subkeys.
TEST_F(KeyRetired, RetiredKeysNeitherSignNorDecrypt)
{
    const Bytes plain = readFile(dataPath("retired.txt"));
    struct Case {
        const char *ring;
        const char *message;
        QELStatus why;
    };
    for (const Case &c : {Case{"retired_secret.gpg", "retired_msg.gpg", QELError_KeyRevoked},
                          Case{"expired_secret.gpg", "expired_msg.gpg", QELError_KeyExpired}}) {
        SCOPED_TRACE(c.ring);
        QELKeyDB *db = openOwned(readFile(dataPath(c.ring)));
        ASSERT_NE(db, nullptr);
        const auto keys = liveKeys(db);
        ASSERT_EQ(keys.size(), 1u);
        std::vector<QELKeyObject *> parts{keys[0]};
        for (QELKeyObject *sub : liveChildren(keys[0], QELObjectType_SubKey))
            parts.push_back(sub);
        for (QELKeyObject *part : parts) {
            SCOPED_TRACE(keyIDHex(part));
            QELPrivateKeyContext *context = nullptr;
            EXPECT_EQ(qelPrivateKeyContextNew(part, QELPkFormat_Raw, &context, qelOptionLastOption(ctx)), c.why);
            EXPECT_EQ(context, nullptr);
            void *out = nullptr;
            std::uint64_t size = 0;
            const QELStatus signing =
                qelEncode(ctx, qelOptionInputBuffer(ctx, plain.data(), plain.size()),
                          qelOptionSignWithKey(ctx, part, qelOptionLastOption(ctx)),
                          qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size), qelOptionLastOption(ctx));
            EXPECT_LT(signing, 0);
            if (part == keys[0]) {
                EXPECT_TRUE(signing == c.why || signing == QELError_KeyUnusableForSignature) << signing;
            }
            if (out != nullptr) {
                EXPECT_EQ(qelMemFree(out), 0);
            }
        }
        // The message gpg encrypted to the key while it was good opens no
        // more through the decode job.
        const Bytes message = readFile(dataPath(c.message));
        ASSERT_FALSE(message.empty());
        void *out = nullptr;
        std::uint64_t size = 0;
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                            qelOptionTargetKeyDB(ctx, db), qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size),
                            qelOptionLastOption(ctx)),
                  QELError_NothingDecrypted);
        if (out != nullptr) {
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(qelMemFree(out), 0);
        }
    }
}

// A key kept as read because its algorithm cannot be used (GnuPG's Ed25519
// key with a Curve25519 subkey) lists its user ID and subkey as gpg does,
// and so does the RSA key behind it; both go back byte for byte.
TEST_F(KeyRetired, KeptKeysListTheirUserIDsAndSubkeys)
{
    const Bytes ring = readFile(dataPath("ed_then_rsa.gpg"));
    QELKeyDB *db = openOwned(ring);
    ASSERT_NE(db, nullptr);
    // gpg's listing: per key ID of a key, its user IDs and subkey IDs.
    std::map<std::string, std::vector<std::string>> want, got;
    std::string current;
    for (const auto &r : colons("ed_then_rsa.colons")) {
        if (r.size() > 9 && r[0] == "pub")
            current = r[4];
        else if (r.size() > 9 && r[0] == "uid")
            want[current].push_back("uid " + r[9]);
        else if (r.size() > 4 && r[0] == "sub")
            want[current].push_back("sub " + r[4]);
    }
    ASSERT_EQ(want.size(), 2u);
    for (QELKeyObject *k : liveKeys(db)) {
        auto &items = got[keyIDHex(k)];
        for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID)) {
            std::size_t n = 0;
            const std::uint8_t *t = qelUserIDText(u, &n);
            items.push_back("uid " + std::string(reinterpret_cast<const char *>(t), n));
        }
        for (QELKeyObject *sub : liveChildren(k, QELObjectType_SubKey))
            items.push_back("sub " + keyIDHex(sub));
    }
    EXPECT_EQ(got, want);
    // The kept key block, in front of the RSA key, comes back as it was.
    const std::size_t kept = ring.size() - readFile(dataPath("retired.gpg")).size();
    const Bytes written = ringBytes(db, true);
    ASSERT_GE(written.size(), kept);
    EXPECT_TRUE(std::equal(ring.begin(), ring.begin() + std::ptrdiff_t(kept), written.begin()));
}

} // namespace
