// The key part chosen to encrypt to or sign data with, against GnuPG's own
// choices: key flags, revocation and expiry count (a sign-only key is never
// encrypted to, a revoked or expired key serves neither role), the
// encryption subkey is the newest usable one, and the encode job encrypts to
// the subkey a recipient set or a signature under a subkey names.
#include "keys_fixture.h"

#include "qelEncode.h"
#include "qelEnumeratedSet.h"
#include "qelKeyMan.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeySet.h"
#include "qelMemory.h"
#include "qelPacketHeaderInternal.h"
#include "qelRandomPoolInternal.h"
#include "qelTestHooks.h"

#include <algorithm>
#include <cstring>
#include <map>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Choice {
    std::string encrypt, sign;
};

std::uint32_t g_now = 0;
std::uint32_t fixtureClock() { return g_now; }

// GnuPG's choices, made at the time the file's first line gives: expiry is
// judged at that moment.
std::map<std::string, Choice> gnupgChoices()
{
    std::ifstream in(dataPath("keypick.txt"));
    std::map<std::string, Choice> out;
    in >> g_now;
    for (std::string fpr, e, s; in >> fpr >> e >> s;)
        out[fpr] = {e, s};
    return out;
}

// The key ID our choice names, or "none".
std::string picked(QELKeyObject *key, std::uint32_t usage, QELStatus *status)
{
    QELKeyObject *out = reinterpret_cast<QELKeyObject *>(&g_now);
    *status = qelKeyPickForUsage(key, usage, &out);
    if (*status != QELError_NoErr) {
        EXPECT_EQ(out, nullptr);
        return "none";
    }
    return out != nullptr ? keyIDHex(out) : "null";
}

class KeyPick : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        choices = gnupgChoices();
        ASSERT_EQ(choices.size(), 5u);
        qelKeyUseSetClockForTesting(fixtureClock);
    }
    void TearDown() override
    {
        qelKeyUseSetClockForTesting(nullptr);
        ContextTest::TearDown();
    }
    std::map<std::string, Choice> choices;
};

TEST_F(KeyPick, BothRolesAsGnuPGChoosesThem)
{
    QELKeyDB *db = openOwned(readFile(dataPath("keypick.gpg")));
    ASSERT_NE(db, nullptr);
    int refusals = 0;
    for (const auto &[fpr, gpg] : choices) {
        QELKeyObject *key = keyByFingerprint(db, fpr);
        ASSERT_NE(key, nullptr) << fpr;
        QELStatus s = 0;
        EXPECT_EQ(picked(key, 0xC, &s), gpg.encrypt) << fpr;
        refusals += s != QELError_NoErr;
        EXPECT_EQ(picked(key, 0x4, &s), gpg.encrypt) << fpr;
        EXPECT_EQ(picked(key, 0x3, &s), gpg.sign) << fpr;
        refusals += s != QELError_NoErr;
        EXPECT_EQ(picked(key, 0x2, &s), gpg.sign) << fpr;
    }
    EXPECT_EQ(refusals, 6); // each single-role key once, the expired and the revoked key twice
}

// Why a key is refused: its state when revoked or expired, the algorithm
// rule (key flags included) otherwise.
TEST_F(KeyPick, ARefusalSaysWhy)
{
    QELKeyDB *db = openOwned(readFile(dataPath("keypick.gpg")));
    ASSERT_NE(db, nullptr);
    struct Case {
        const char *who;
        std::uint32_t usage;
        QELStatus status;
    } cases[] = {
        {"pick-sign@", 0xC, QELError_AlgorithmCannotDoThis},
        {"pick-sign@", 0xF, QELError_AlgorithmCannotDoThis},
        {"pick-encr@", 0x3, QELError_AlgorithmCannotDoThis},
        {"pick-encr@", 0xF, QELError_AlgorithmCannotDoThis},
        {"pick-expired@", 0xC, QELError_KeyExpired},
        {"pick-expired@", 0x3, QELError_KeyExpired},
        {"pick-expired@", 0xF, QELError_KeyExpired},
        {"pick-revoked@", 0xC, QELError_KeyRevoked},
        {"pick-revoked@", 0x3, QELError_KeyRevoked},
        {"pick-revoked@", 0xF, QELError_KeyRevoked},
        {"pick-subs@", 0xF, QELError_AlgorithmCannotDoThis}, // it has an encryption subkey
    };
    for (const Case &c : cases) {
        QELKeyObject *key = keyWithUserID(db, c.who);
        ASSERT_NE(key, nullptr) << c.who;
        QELStatus s = 0;
        EXPECT_EQ(picked(key, c.usage, &s), "none") << c.who << " " << c.usage;
        EXPECT_EQ(s, c.status) << c.who << " " << c.usage;
    }
    // Before it expired, the expired key did both.
    QELKeyObject *expired = keyWithUserID(db, "pick-expired@");
    const std::uint32_t now = g_now;
    g_now = qelKeyObjCreation(expired) + 86400;
    QELStatus s = 0;
    EXPECT_EQ(picked(expired, 0xF, &s), keyIDHex(expired));
    g_now = now;
}

// The encryption subkey GnuPG encrypts to in the key-use fixture (two
// encryption subkeys, an ElGamal subkey, a revoked one, one that lives three
// days, a DSA key alone).
TEST_F(KeyPick, EncryptionSubkeyOfTheKeyUseRingIsGnuPGs)
{
    QELKeyDB *db = openOwned(readFile(dataPath("keyuse.gpg")));
    ASSERT_NE(db, nullptr);
    g_now = 0;
    for (const auto &f : colons("keyuse.colons"))
        if (f.size() > 5 && (f[0] == "pub" || f[0] == "sub"))
            g_now = std::max<std::uint32_t>(g_now, std::uint32_t(std::stoul(f[5])));
    g_now += 60;
    std::ifstream in(dataPath("keyuse_choice.txt"));
    int n = 0;
    for (std::string fpr, chosen; in >> fpr >> chosen; ++n) {
        QELKeyObject *key = keyByFingerprint(db, fpr);
        ASSERT_NE(key, nullptr) << fpr;
        QELStatus s = 0;
        EXPECT_EQ(picked(key, 0xC, &s), chosen) << fpr;
    }
    EXPECT_EQ(n, 7);
}

// ---- the encode job's recipients ----------------------------------------------------------

// The key ID of the first public-key session-key packet of a binary message
// (after the marker packet, when there is one).
std::string firstRecipient(Bytes message)
{
    static const Bytes kMarker = {0xA8, 0x03, 'P', 'G', 'P'};
    if (message.size() > kMarker.size() && std::equal(kMarker.begin(), kMarker.end(), message.begin()))
        message.erase(message.begin(), message.begin() + std::ptrdiff_t(kMarker.size()));
    if (message.size() < 12 || qel::packet::tagOf(message[0]) != 1)
        return "no PKESK: " + hex(message.data(), std::min<std::size_t>(message.size(), 8));
    const std::size_t h = qel::packet::qelPacketHeaderSize(message.data(), message.size());
    if (h == 0 || message.size() < h + 9 || message[h] != 3)
        return "bad PKESK";
    return hex(message.data() + h + 1, 8);
}

class KeyPickEncode : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        qelRandomPoolSetSeeded();
        db = openOwned(readFile(dataPath("keyuse.gpg")));
        ASSERT_NE(db, nullptr);
        two = keyWithUserID(db, "two@example.org");
        ASSERT_NE(two, nullptr);
        subs = liveChildren(two, QELObjectType_SubKey);
        ASSERT_EQ(subs.size(), 2u);
        std::sort(subs.begin(), subs.end(),
                  [](QELKeyObject *a, QELKeyObject *b) { return qelKeyObjCreation(a) < qelKeyObjCreation(b); });
        ASSERT_LT(qelKeyObjCreation(subs[0]), qelKeyObjCreation(subs[1]));
    }
    Bytes encode(QELOptionList *recipient, QELStatus *status)
    {
        static const char data[] = "to the chosen subkey";
        void *buffer = nullptr;
        std::uint64_t size = 0;
        *status = qelEncode(ctx, qelOptionInputBuffer(ctx, data, sizeof data - 1), recipient,
                            qelOptionArmorOutput(ctx, 0), qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size),
                            qelOptionLastOption(ctx));
        Bytes out;
        if (buffer != nullptr) {
            out.assign(static_cast<std::uint8_t *>(buffer), static_cast<std::uint8_t *>(buffer) + size);
            EXPECT_EQ(qelMemFree(buffer), 0);
        }
        return out;
    }
    QELKeyDB *db = nullptr;
    QELKeyObject *two = nullptr;
    std::vector<QELKeyObject *> subs; // oldest first
};

TEST_F(KeyPickEncode, ARecipientSetEncryptsToTheNewestUsableSubkeyItHolds)
{
    const std::string gpgChoice = [] {
        std::ifstream in(dataPath("keyuse_choice.txt"));
        std::string fpr, chosen;
        in >> fpr >> chosen; // the two-subkey key comes first
        return chosen;
    }();
    ASSERT_EQ(gpgChoice, keyIDHex(subs[1])) << "GnuPG takes the newer subkey of the whole key";
    QELStatus s = 0;
    // The whole key: the newer subkey, as GnuPG chooses.
    EXPECT_EQ(firstRecipient(encode(qelOptionEncryptToKey(ctx, two), &s)), keyIDHex(subs[1]));
    EXPECT_EQ(s, QELError_NoErr);
    QELKeySet *whole = nullptr;
    ASSERT_EQ(qelEnumeratedSetFromObject(two, &whole), QELError_NoErr);
    EXPECT_EQ(firstRecipient(encode(qelOptionEncryptToKeySet(ctx, whole), &s)), keyIDHex(subs[1]));
    EXPECT_EQ(s, QELError_NoErr);
    EXPECT_EQ(qelKeySetRelease(whole), QELError_NoErr);
    // A set that holds the older subkey only: that subkey.
    QELKeySet *older = nullptr;
    ASSERT_EQ(qelEnumeratedSetFromObject(subs[0], &older), QELError_NoErr);
    EXPECT_EQ(firstRecipient(encode(qelOptionEncryptToKeySet(ctx, older), &s)), keyIDHex(subs[0]));
    EXPECT_EQ(s, QELError_NoErr);
    EXPECT_EQ(qelKeySetRelease(older), QELError_NoErr);
}

TEST_F(KeyPickEncode, ASignatureUnderASubkeyEncryptsToThatSubkey)
{
    for (QELKeyObject *sub : subs) {
        auto bindings = liveChildren(sub, QELObjectType_Signature);
        ASSERT_FALSE(bindings.empty());
        QELStatus s = 0;
        EXPECT_EQ(firstRecipient(encode(qelOptionEncryptToKey(ctx, bindings[0]), &s)), keyIDHex(sub));
        EXPECT_EQ(s, QELError_NoErr);
        EXPECT_EQ(firstRecipient(encode(qelOptionEncryptToKey(ctx, sub), &s)), keyIDHex(sub));
    }
    // A user ID (and a signature on it) stands for its key.
    QELKeyObject *uid = liveChildren(two, QELObjectType_UserID).at(0);
    QELStatus s = 0;
    EXPECT_EQ(firstRecipient(encode(qelOptionEncryptToKey(ctx, uid), &s)), keyIDHex(subs[1]));
    EXPECT_EQ(firstRecipient(encode(qelOptionEncryptToKey(ctx, liveChildren(uid, QELObjectType_Signature).at(0)), &s)),
              keyIDHex(subs[1]));
}

} // namespace
