// Keys past their use, as GnuPG made them (data/make_retired_keys.sh and
// data/make_retired_subkeys.sh): the subkeys of an expired key are expired,
// as gpg lists them; a revoked or an expired key, or subkey, signs through
// no entry point but still opens the mail sent to it while it was good, on
// a database read from a buffer whose signatures nobody checked.
#include "keys_fixture.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelEvent.h"
#include "qelHash.h"
#include "qelKeyDBChange.h"
#include "qelKeyList.h"
#include "qelKeyMan.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyProperty.h"
#include "qelKeyPropertyInternal.h"
#include "qelKeySig.h"
#include "qelMemory.h"
#include "qelPkAlg.h"
#include "qelPublicKey.h"
#include "qelTestHooks.h"
#include "qelTimeDate.h"

#include <algorithm>
#include <map>
#include <tuple>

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

// What a decode run reported: its warnings (code and object) and output.
struct Heard {
    std::vector<std::pair<QELStatus, void *>> warnings;
};

std::int32_t listen(QELContext *, QELEvent *event, void *user)
{
    if (event->kind == QELEvent_Warning)
        static_cast<Heard *>(user)->warnings.emplace_back(event->data.error.status, event->data.error.object);
    return 0;
}

// Opens a message with the keys of db; the plaintext, or the status.
QELStatus openMail(QELContext *ctx, const Bytes &message, QELKeyDB *db, Heard &heard, Bytes &plain)
{
    void *out = nullptr;
    std::uint64_t size = 0;
    const QELStatus s = qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                                  qelOptionTargetKeyDB(ctx, db), qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size),
                                  qelOptionEventHandler(ctx, listen, &heard), qelOptionLastOption(ctx));
    plain.clear();
    if (out != nullptr) {
        plain.assign(static_cast<std::uint8_t *>(out), static_cast<std::uint8_t *>(out) + size);
        EXPECT_EQ(qelMemFree(out), 0);
    }
    return s;
}

// A revoked or an expired key, and their subkeys, sign through no entry
// point; a part that can decrypt still gives a private-key context, whose
// signing answers why the key is retired.
TEST_F(KeyRetired, RetiredKeysSignNothing)
{
    const Bytes plain = readFile(dataPath("retired.txt"));
    struct Case {
        const char *ring;
        QELStatus why;
    };
    for (const Case &c : {Case{"retired_secret.gpg", QELError_KeyRevoked}, Case{"expired_secret.gpg", QELError_KeyExpired},
                          Case{"subrevoked_secret.gpg", QELError_KeyRevoked},
                          Case{"subexpired_secret.gpg", QELError_KeyExpired}}) {
        SCOPED_TRACE(c.ring);
        QELKeyDB *db = openOwned(readFile(dataPath(c.ring)));
        ASSERT_NE(db, nullptr);
        const auto keys = liveKeys(db);
        ASSERT_EQ(keys.size(), 1u);
        std::vector<QELKeyObject *> parts{keys[0]};
        for (QELKeyObject *sub : liveChildren(keys[0], QELObjectType_SubKey))
            parts.push_back(sub);
        const bool wholeKeyRetired = c.why == QELError_KeyExpired ? std::string(c.ring) == "expired_secret.gpg"
                                                                  : std::string(c.ring) == "retired_secret.gpg";
        for (QELKeyObject *part : parts) {
            const QELStatus partRetired = qelKeyObjRetiredStatus(part);
            if (partRetired == 0)
                continue; // the good primary of a key whose subkey retired
            SCOPED_TRACE(keyIDHex(part));
            EXPECT_EQ(partRetired, c.why);
            QELPrivateKeyContext *context = nullptr;
            const QELStatus made = qelPrivateKeyContextNew(part, QELPkFormat_Raw, &context, qelOptionLastOption(ctx));
            if (boolProperty(part, QELProperty_CanDecrypt)) {
                ASSERT_EQ(made, 0);
                const std::uint8_t digest[20] = {1, 2, 3};
                std::uint8_t signature[512];
                std::uint64_t length = 1;
                EXPECT_EQ(qelPrivateKeySign(context, digest, sizeof digest, signature, &length), c.why);
                EXPECT_EQ(length, 0u);
                EXPECT_EQ(qelPrivateKeyContextFree(context), 0);
            } else {
                EXPECT_EQ(made, c.why);
                EXPECT_EQ(context, nullptr);
            }
            void *out = nullptr;
            std::uint64_t size = 0;
            const QELStatus signing =
                qelEncode(ctx, qelOptionInputBuffer(ctx, plain.data(), plain.size()),
                          qelOptionSignWithKey(ctx, part, qelOptionLastOption(ctx)),
                          qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size), qelOptionLastOption(ctx));
            EXPECT_LT(signing, 0);
            if (part == keys[0] && wholeKeyRetired) {
                EXPECT_TRUE(signing == c.why || signing == QELError_KeyUnusableForSignature) << signing;
            }
            if (out != nullptr) {
                EXPECT_EQ(qelMemFree(out), 0);
            }
        }
    }
}

// Mail gpg encrypted while the key was good opens with it after the key, its
// encryption subkey or its primary retired, as gpg opens it; the handler is
// warned which key opened it and why that key takes no new mail, and no new
// mail is encrypted to it.
TEST_F(KeyRetired, OldMailOpensWithARetiredKey)
{
    struct Case {
        const char *ring;
        const char *message;
        const char *plain;
        QELStatus why;
    };
    for (const Case &c : {Case{"retired_secret.gpg", "retired_msg.gpg", "retired.txt", QELError_KeyRevoked},
                          Case{"expired_secret.gpg", "expired_msg.gpg", "retired.txt", QELError_KeyExpired},
                          Case{"subexpired_secret.gpg", "subexpired_msg.gpg", "subretired.txt", QELError_KeyExpired},
                          Case{"subrevoked_secret.gpg", "subrevoked_msg.gpg", "subretired.txt", QELError_KeyRevoked}}) {
        SCOPED_TRACE(c.message);
        QELKeyDB *db = openOwned(readFile(dataPath(c.ring)));
        ASSERT_NE(db, nullptr);
        Heard heard;
        Bytes plain;
        EXPECT_EQ(openMail(ctx, readFile(dataPath(c.message)), db, heard, plain), 0);
        EXPECT_EQ(plain, readFile(dataPath(c.plain)));
        ASSERT_EQ(heard.warnings.size(), 1u);
        EXPECT_EQ(heard.warnings[0].first, c.why);
        auto *opener = static_cast<QELKeyObject *>(heard.warnings[0].second);
        ASSERT_NE(opener, nullptr);
        EXPECT_EQ(qelKeyObjTopKey(opener), liveKeys(db)[0]);
        // gpg lists the subkeys that retired on their own so.
        for (const auto &r : colons("subretired.colons"))
            if (r.size() > 4 && r[0] == "sub" && r[4] == keyIDHex(opener)) {
                EXPECT_EQ(r[1], c.why == QELError_KeyRevoked ? "r" : "e");
            }

        // New mail is not encrypted to it.
        void *out = nullptr;
        std::uint64_t size = 0;
        EXPECT_LT(qelEncode(ctx, qelOptionInputBuffer(ctx, plain.data(), plain.size()),
                            qelOptionEncryptToKey(ctx, liveKeys(db)[0]),
                            qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size), qelOptionLastOption(ctx)),
                  0);
        if (out != nullptr) {
            EXPECT_EQ(qelMemFree(out), 0);
        }
    }
}

// A private-key context made while the key was good: once the key is
// revoked it signs nothing (every signing operation asks again) and still
// decrypts; once the key is removed from its database it does neither.
TEST_F(KeyRetired, ContextMadeBeforeRevocationOrRemovalSignsNoMore)
{
    const std::uint8_t digest[20] = {9, 8, 7, 6, 5};
    const Bytes secret = {'o', 'l', 'd', ' ', 'm', 'a', 'i', 'l'};
    for (bool revoke : {true, false}) {
        SCOPED_TRACE(revoke ? "revoked" : "removed");
        QELKeyDB *db = openOwned(readFile(dataPath("fresh_secret.gpg")));
        ASSERT_NE(db, nullptr);
        QELKeyObject *key = liveKeys(db).at(0);
        QELPrivateKeyContext *priv = nullptr;
        QELPublicKeyContext *pub = nullptr;
        ASSERT_EQ(qelPrivateKeyContextNew(key, QELPkFormat_RFC4880, &priv, qelOptionLastOption(ctx)), 0);
        ASSERT_EQ(qelPublicKeyContextNew(key, QELPkFormat_RFC4880, &pub), 0);
        std::uint64_t maxPlain = 0, maxCipher = 0, maxSig = 0;
        ASSERT_EQ(qelPrivateKeyContextGetSizes(priv, &maxPlain, &maxCipher, &maxSig), 0);
        std::vector<std::uint8_t> sealed(std::size_t(maxCipher) + 16), opened(std::size_t(maxPlain) + 16),
            signature(std::size_t(maxSig) + 16);
        std::uint64_t sealedLength = 0, length = 0;
        ASSERT_EQ(qelPublicKeyEncrypt(pub, secret.data(), secret.size(), sealed.data(), &sealedLength), 0);
        QELHashContext *hash = nullptr;
        ASSERT_EQ(qelHashNew(ctx, QELHashAlgorithm_SHA256, &hash), 0);
        ASSERT_EQ(qelHashUpdate(hash, digest, sizeof digest), 0);
        ASSERT_EQ(qelPrivateKeySignHash(priv, hash, signature.data(), &length), 0); // consumed
        EXPECT_GT(length, 0u);

        if (revoke) {
            ASSERT_EQ(qelKeyRevoke(key, qelOptionLastOption(ctx)), 0);
        } else {
            ASSERT_EQ(qelKeyObjRemove(key), 0);
        }
        const QELStatus why = revoke ? QELError_KeyRevoked : QELError_DeadKeyObject;
        ASSERT_EQ(qelHashNew(ctx, QELHashAlgorithm_SHA256, &hash), 0);
        EXPECT_EQ(qelPrivateKeySignHash(priv, hash, signature.data(), &length), why);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(qelHashFree(hash), 0); // refused: still the caller's
        const QELStatus decrypted =
            qelPrivateKeyDecrypt(priv, sealed.data(), sealedLength, opened.data(), &length);
        if (revoke) {
            ASSERT_EQ(decrypted, 0);
            EXPECT_EQ(Bytes(opened.begin(), opened.begin() + std::ptrdiff_t(length)), secret);
            // A context made now on the revoked key decrypts but signs nothing.
            QELPrivateKeyContext *late = nullptr;
            ASSERT_EQ(qelPrivateKeyContextNew(key, QELPkFormat_RFC4880, &late, qelOptionLastOption(ctx)), 0);
            ASSERT_EQ(qelHashNew(ctx, QELHashAlgorithm_SHA256, &hash), 0);
            EXPECT_EQ(qelPrivateKeySignHash(late, hash, signature.data(), &length), QELError_KeyRevoked);
            EXPECT_EQ(qelHashFree(hash), 0);
            EXPECT_EQ(qelPrivateKeyDecrypt(late, sealed.data(), sealedLength, opened.data(), &length), 0);
            EXPECT_EQ(qelPrivateKeyContextFree(late), 0);
        } else {
            EXPECT_EQ(decrypted, QELError_DeadKeyObject);
            EXPECT_EQ(qelPublicKeyEncrypt(pub, secret.data(), secret.size(), sealed.data(), &sealedLength),
                      QELError_DeadKeyObject);
        }
        EXPECT_EQ(qelPrivateKeyContextFree(priv), 0);
        EXPECT_EQ(qelPublicKeyContextFree(pub), 0);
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

namespace {

// The web of trust of data/make_trust_web.sh: every key and signature was
// made within the hour after this moment.
constexpr std::uint32_t kWebTime = 1700000000;
std::uint32_t g_webNow = 0;
std::uint32_t webClock() { return g_webNow; }

class RetiredIntroducer : public RingDirTest {
protected:
    void SetUp() override
    {
        RingDirTest::SetUp();
        g_webNow = kWebTime + 3600;
        qelTimeDateSetClockForTesting(webClock);
        qelTrustSetClockForTesting(webClock);
        qelKeyUseSetClockForTesting(webClock);
    }
    void TearDown() override
    {
        qelTimeDateSetClockForTesting(nullptr);
        qelTrustSetClockForTesting(nullptr);
        qelKeyUseSetClockForTesting(nullptr);
        RingDirTest::TearDown();
    }
    static std::int32_t number(QELKeyObject *k, std::uint32_t property)
    {
        std::int32_t value = -1;
        EXPECT_EQ(qelKeyObjGetNumberProperty(k, property, &value), QELError_NoErr);
        return value;
    }
    static QELKeyObject *revocationOf(QELKeyObject *key)
    {
        for (QELKeyObject *sig : liveChildren(key, QELObjectType_Signature))
            if (qelSigType(sig) == 0x20)
                return sig;
        return nullptr;
    }
};

// An introducer's owner trust is the user's word, which a retirement hides
// and does not take back: Xena's key expires by the clock, or Rita's is
// revoked, and once that is lifted (the clock set back, the revocation taken
// out) the key reads the level the user gave it and the key it certified is
// as valid as before, though the retirement was committed in between and
// the rings read again; at once and after a further commit and open. The
// keys came into the rings as the ring file itself, or added from a buffer
// to rings made empty.
TEST_F(RetiredIntroducer, TheOwnerTrustAndWhatItIntroducesComeBackOnceTheRetirementIsLifted)
{
    struct Case {
        const char *introducer, *introduced;
        bool revoked; // else expired by the clock
    };
    const Bytes web = readFile(dataPath("trustweb.gpg"));
    Bytes revocation; // Rita's, as gpg made it
    {
        QELKeyDB *whole = openOwned(web);
        ASSERT_NE(whole, nullptr);
        QELKeyObject *sig = revocationOf(keyNamedIn(whole, "Rita"));
        ASSERT_NE(sig, nullptr);
        std::size_t n = 0;
        const std::uint8_t *packet = qelKeyObjRawPacket(sig, &n);
        ASSERT_NE(packet, nullptr);
        revocation.assign(packet, packet + n);
    }
    const auto add = [&](QELKeyDB *into, const Bytes &bytes) {
        QELKeyDB *brought = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &brought), QELError_NoErr);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(brought), into, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(brought), QELError_NoErr);
    };
    int rings = 0;
    for (const Case &c : {Case{"Xena", "Yuri", false}, Case{"Rita", "Sam", true}})
        for (const std::int32_t level : {5, 6})
            for (const bool fromBuffer : {false, true}) {
                SCOPED_TRACE(std::string(c.introducer) + " at level " + std::to_string(level) +
                             (fromBuffer ? ", added from a buffer" : ", read from the ring file"));
                g_webNow = kWebTime + 3600;
                const std::string path = dir + "/web" + std::to_string(++rings) + ".pkr";
                QELFileSpec *pub = spec(path.substr(dir.size() + 1), fromBuffer ? Bytes{} : web);
                QELFileSpec *sec = spec("web" + std::to_string(rings) + ".skr", {});
                QELKeyDB *db = nullptr;
                ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), QELError_NoErr);
                // Committed and opened again; a ring written records the
                // clock its trust was worked out at, which is what the open
                // compares its own clock with (the file's time is the
                // machine's, years after the web's clock).
                const auto reopen = [&] {
                    ASSERT_EQ(qelKeyDBCommit(db), QELError_NoErr);
                    ASSERT_EQ(qelKeyDBRelease(db), QELError_NoErr);
                    static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
                    db = nullptr;
                    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), QELError_NoErr);
                };
                if (fromBuffer) {
                    ASSERT_NO_FATAL_FAILURE(add(db, web));
                }
                if (c.revoked) {
                    ASSERT_EQ(qelKeyObjRemove(revocationOf(keyNamedIn(db, "Rita"))), QELError_NoErr);
                }
                ASSERT_EQ(qelKeySetAxiomatic(keyNamedIn(db, "Alice"), 1, qelOptionLastOption(ctx)), QELError_NoErr);
                ASSERT_EQ(qelKeySetOwnerTrust(keyNamedIn(db, c.introducer), level), QELError_NoErr);
                ASSERT_NO_FATAL_FAILURE(reopen());
                // Its owner trust, its place in a list by owner trust beside
                // Bob (given a lower level), and the validity it gives.
                const auto answers = [&] {
                    QELKeyObject *k = keyNamedIn(db, c.introducer);
                    return std::make_tuple(number(k, QELProperty_OwnerTrust),
                                           qelKeyListCompareKeys(k, keyNamedIn(db, "Bob"), QELKeyListOrder_OwnerTrust),
                                           number(keyNamedIn(db, c.introduced), QELProperty_Validity));
                };
                ASSERT_EQ(qelKeySetOwnerTrust(keyNamedIn(db, "Bob"), 4), QELError_NoErr);
                const auto before = answers();
                ASSERT_EQ(before, std::make_tuple(level, 1, std::get<2>(before)));
                ASSERT_GT(std::get<2>(before), 0);

                // Retired, committed (an edit of another key's owner trust
                // meanwhile has the rings written) and read again.
                if (c.revoked) {
                    ASSERT_NO_FATAL_FAILURE(add(db, revocation));
                    ASSERT_NE(revocationOf(keyNamedIn(db, c.introducer)), nullptr);
                } else {
                    g_webNow = qelKeyObjCreation(keyNamedIn(db, c.introducer)) + 2 * 86400;
                }
                ASSERT_EQ(qelKeySetOwnerTrust(keyNamedIn(db, "Bob"), 1), QELError_NoErr);
                ASSERT_EQ(qelKeySetOwnerTrust(keyNamedIn(db, "Bob"), 4), QELError_NoErr);
                const auto retired = answers();
                EXPECT_LT(std::get<2>(retired), std::get<2>(before));
                ASSERT_NO_FATAL_FAILURE(reopen());
                EXPECT_EQ(answers(), retired);

                // Lifted: at once, and committed and read again. A clock set
                // back is no edit: the commit writes nothing, and the open
                // reads the rings written while the key was expired.
                if (c.revoked) {
                    ASSERT_EQ(qelKeyObjRemove(revocationOf(keyNamedIn(db, c.introducer))), QELError_NoErr);
                } else {
                    g_webNow = kWebTime + 3600;
                }
                EXPECT_EQ(answers(), before);
                ASSERT_NO_FATAL_FAILURE(reopen());
                EXPECT_EQ(answers(), before);
                // And with an edit of another key's owner trust, which has
                // the rings written again at the earlier clock.
                ASSERT_EQ(qelKeySetOwnerTrust(keyNamedIn(db, "Bob"), 1), QELError_NoErr);
                ASSERT_EQ(qelKeySetOwnerTrust(keyNamedIn(db, "Bob"), 4), QELError_NoErr);
                ASSERT_NO_FATAL_FAILURE(reopen());
                EXPECT_EQ(answers(), before);
                EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
                static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            }
}

} // namespace
