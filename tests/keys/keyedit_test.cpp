// Key editing over GnuPG-made keys (tests/keys/data/make_keyedit_keys.sh):
// each edit is imported into GnuPG, which must show it and find every
// signature good; an edit whose attach fails leaves the key as it was.
#include "keys_fixture.h"

#include "qelClientEncode.h"
#include "qelEnumeratedSet.h"
#include "qelKeyBuildInternal.h"
#include "qelKeyDBChange.h"
#include "qelKeyEditInternal.h"
#include "qelKeyIDIndexInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyManInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySelfSigInternal.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelKeySigInternal.h"
#include "qelOptionList.h"
#include "qelOptionListInternal.h"
#include "qelRandomPoolInternal.h"
#include "qelSettingsInternal.h"
#include "qelTestHooks.h"
#include "qelTestEnv.h"
#include "qelTestRingPackets.h"
#include "qelTimeDate.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

class KeyEdit : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        qelRandomPoolSetSeeded(); // signing needs a seeded pool
        db = open("keyedit_secret.gpg");
        ASSERT_NE(db, nullptr);
        alice = byMail(db, "alice@example.org");
        bob = byMail(db, "bob@example.org");
        carol = byMail(db, "carol@example.org");
        dave = byMail(db, "dave@example.org");
        ASSERT_TRUE(alice && bob && carol && dave);
    }
    void TearDown() override
    {
        qelKeyEditFailAttachForTesting(0);
        ContextTest::TearDown();
    }
    QELKeyDB *open(const std::string &name, const std::string &more = "")
    {
        Bytes bytes = readFile(dataPath(name));
        if (!more.empty()) {
            const Bytes extra = readFile(dataPath(more));
            bytes.insert(bytes.end(), extra.begin(), extra.end());
        }
        QELKeyDB *opened = openOwned(bytes);
        if (opened != nullptr) {
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(opened), nullptr, 0, nullptr, nullptr), QELError_NoErr);
        }
        return opened;
    }
    static std::string text(QELKeyObject *u)
    {
        std::size_t n = 0;
        const std::uint8_t *t = qelUserIDText(u, &n);
        return t != nullptr ? std::string(reinterpret_cast<const char *>(t), n) : std::string();
    }
    static QELKeyObject *uidOf(QELKeyObject *key, const std::string &part)
    {
        for (QELKeyObject *u : liveChildren(key, QELObjectType_UserID))
            if (text(u).find(part) != std::string::npos)
                return u;
        return nullptr;
    }
    static QELKeyObject *byMail(QELKeyDB *in, const std::string &mail)
    {
        for (QELKeyObject *k : liveKeys(in))
            if (uidOf(k, mail) != nullptr)
                return k;
        return nullptr;
    }
    Options pass(const char *p) { return options(qelOptionPassphrase(ctx, p)); }

    // GnuPG's --check-sigs listing after importing the ring in public form.
    std::string gpgListing(QELKeyDB *ring, const std::string &extra = "")
    {
        Bytes bytes = ringBytes(ring, true);
        qeltest::TempDir home("qelkeyedit");
        qeltest::writeFile(home / "ring.gpg", std::string(bytes.begin(), bytes.end()));
        qeltest::writeFile(home / "gpg.conf", "allow-weak-key-signatures\n");
        const std::string gpg = "gpg --homedir " + home.path() + " --batch --pinentry-mode loopback --quiet --no-tty";
        static_cast<void>(std::system((gpg + " --import " + home / "ring.gpg" + " 2>/dev/null").c_str())); // listing below
        static_cast<void>(std::system((gpg + " --with-colons --fixed-list-mode --check-sigs " + extra + " > " +
                                       home / "sigs.txt" + " 2>/dev/null")
                                          .c_str())); // listing below
        static_cast<void>(std::system(("gpgconf --homedir " + home.path() + " --kill all >/dev/null 2>&1").c_str()));
        return qeltest::readFile(home / "sigs.txt");
    }

    QELKeyDB *db = nullptr;
    QELKeyObject *alice = nullptr, *bob = nullptr, *carol = nullptr, *dave = nullptr;
};

TEST_F(KeyEdit, GnuPGCertificationsCheckValidHere)
{
    QELKeyObject *uid = uidOf(alice, "<alice@example.org>");
    ASSERT_NE(uid, nullptr);
    int byBob = 0;
    for (QELKeyObject *sig : liveChildren(uid, QELObjectType_Signature)) {
        EXPECT_TRUE(qelSigIsChecked(sig));
        EXPECT_TRUE(qelSigIsValid(sig)) << qelKeyObjSigInfo(sig)->state;
        byBob += keyIDHex(bob) == [&] {
            QELKeyID id{};
            EXPECT_EQ(qelSigGetSignerID(sig, &id), QELError_NoErr);
            return hex(id.bytes, 8);
        }();
    }
    EXPECT_EQ(byBob, 1);
}

TEST_F(KeyEdit, EditsShowInGnuPGWithGoodSignatures)
{
    QELKeyObject *aliceSub = liveChildren(alice, QELObjectType_SubKey).at(0);
    QELKeyObject *aliceMain = uidOf(alice, "<alice@example.org>");
    QELKeyObject *aliceWork = uidOf(alice, "alice@work.example");
    ASSERT_TRUE(aliceMain && aliceWork);
    QELKeyObject *bobCert = nullptr;
    for (QELKeyObject *sig : liveChildren(aliceMain, QELObjectType_Signature))
        if (qelSigType(sig) == 0x10)
            bobCert = sig;
    ASSERT_NE(bobCert, nullptr);

    ASSERT_EQ(qelSubKeyRevokeWithOptions(aliceSub, pass("alice-pass").get()), QELError_NoErr);
    ASSERT_EQ(qelSigRevokeWithOptions(bobCert, pass("bob-pass").get()), QELError_NoErr);
    ASSERT_EQ(qelUserIDCertifyWithOptions(aliceWork, bob,
                                          options(qelOptionPassphrase(ctx, "bob-pass"), qelOptionExportable(ctx, 1),
                                                  qelOptionValidityDays(ctx, 100))
                                              .get()),
              QELError_NoErr);
    ASSERT_EQ(qelKeyAddUserIDWithOptions(alice, "Alice Third <alice3@example.org>", pass("alice-pass").get()),
              QELError_NoErr);
    ASSERT_EQ(qelUserIDSetPrimaryWithOptions(aliceMain, pass("alice-pass").get()), QELError_NoErr);
    const std::uint32_t ciphers[] = {9, 8, 7};
    ASSERT_EQ(qelKeySetPreferencesWithOptions(
                  bob, options(qelOptionPassphrase(ctx, "bob-pass"), qelOptionPreferredCiphers(ctx, ciphers, 3)).get()),
              QELError_NoErr);
    QELKeySet *bobSet = nullptr;
    ASSERT_EQ(qelEnumeratedSetFromObject(bob, &bobSet), QELError_NoErr);
    ASSERT_EQ(qelKeyAddRevokersWithOptions(
                  alice, options(qelOptionPassphrase(ctx, "alice-pass"), qelOptionRevocationKeys(ctx, bobSet)).get()),
              QELError_NoErr);
    EXPECT_EQ(qelKeySetRelease(bobSet), QELError_NoErr);
    // Dave has expired: his revocation is made all the same.
    ASSERT_EQ(qelKeyRevokeWithOptions(dave, pass("dave-pass").get()), QELError_NoErr);
    // Revoking what is revoked makes nothing.
    const Bytes before = ringBytes(db);
    EXPECT_EQ(qelKeyRevokeWithOptions(dave, pass("dave-pass").get()), QELError_NoErr);
    EXPECT_EQ(ringBytes(db), before);

    std::uint8_t fpr[20] = {};
    ASSERT_EQ(qelKeyObjFingerprint(bob, fpr), 20);
    const std::string bobFpr = hex(fpr, 20);
    const std::string listing = gpgListing(db);
    const auto recs = colonRecords(listing);
    std::string key, sub, uid;
    bool aliceSubRevoked = false, daveRevoked = false, workCertified = false, certRevoked = false;
    bool third = false, revoker = false, firstUIDOfAliceIsMain = false;
    int aliceUIDs = 0;
    for (const auto &f : recs) {
        if (f.empty())
            continue;
        const std::string &t = f[0];
        if (t == "pub") {
            key = f.at(4);
            sub.clear();
            uid.clear();
            daveRevoked |= key == keyIDHex(dave) && f.at(1) == "r";
        } else if (t == "sub") {
            sub = f.at(4);
            aliceSubRevoked |= sub == keyIDHex(aliceSub) && f.at(1) == "r";
        } else if (t == "uid") {
            uid = f.at(9);
            if (key == keyIDHex(alice) && aliceUIDs++ == 0)
                firstUIDOfAliceIsMain = uid == "Alice <alice@example.org>";
            third |= uid == "Alice Third <alice3@example.org>";
        } else if (t == "rvk") {
            revoker |= key == keyIDHex(alice) && f.at(9) == bobFpr && f.at(10) == "80";
        } else if (t == "sig" || t == "rev") {
            EXPECT_EQ(f.at(1), "!") << "key " << key << " uid " << uid << ": " << listing;
            if (t == "sig" && uid == "Alice Work <alice@work.example>" && f.at(4) == keyIDHex(bob))
                workCertified = f.at(10) == "10x" && !f.at(6).empty();
            if (t == "rev" && uid == "Alice <alice@example.org>" && f.at(4) == keyIDHex(bob))
                certRevoked = f.at(10) == "30x";
        }
    }
    EXPECT_TRUE(aliceSubRevoked) << listing;
    EXPECT_TRUE(daveRevoked) << listing;
    EXPECT_TRUE(workCertified) << listing;
    EXPECT_TRUE(certRevoked) << listing;
    EXPECT_TRUE(third) << listing;
    EXPECT_TRUE(revoker) << listing;
    EXPECT_TRUE(firstUIDOfAliceIsMain) << listing;

    // GnuPG reads the new preferences from Bob's self-signature.
    Bytes bytes = ringBytes(db, true);
    qeltest::TempDir home("qelkeyeditpref");
    qeltest::writeFile(home / "ring.gpg", std::string(bytes.begin(), bytes.end()));
    const std::string gpg = "gpg --homedir " + home.path() + " --batch --quiet --no-tty";
    static_cast<void>(std::system((gpg + " --import " + home / "ring.gpg" + " 2>/dev/null").c_str())); // listing below
    static_cast<void>(std::system(("echo quit | " + gpg + " --with-colons --command-fd 0 --edit-key " + keyIDHex(bob) +
                                   " > " + home / "edit.txt" + " 2>/dev/null")
                                      .c_str())); // listing below
    static_cast<void>(std::system(("gpgconf --homedir " + home.path() + " --kill all >/dev/null 2>&1").c_str()));
    const std::string edit = qeltest::readFile(home / "edit.txt");
    EXPECT_NE(edit.find(":S9 S8 S7"), std::string::npos) << edit;
}

TEST_F(KeyEdit, DesignatedRevokerRevokesAKeyWithoutItsSecret)
{
    QELKeyDB *ring = open("keyedit_carol_public.gpg", "keyedit_bob_secret.gpg");
    ASSERT_NE(ring, nullptr);
    QELKeyObject *c = byMail(ring, "carol@example.org");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qelKeyRevokeWithOptions(c, pass("wrong").get()), QELError_BadPassphrase);
    ASSERT_EQ(qelKeyRevokeWithOptions(c, pass("bob-pass").get()), QELError_NoErr);
    const std::string listing = gpgListing(ring);
    bool revoked = false;
    for (const auto &f : colonRecords(listing))
        if (!f.empty() && f[0] == "pub" && f.at(4) == keyIDHex(c))
            revoked = f.at(1) == "r";
    EXPECT_TRUE(revoked) << listing;
    // A subkey with no signer at all: the key without its secret and no
    // revoker named.
    QELKeyDB *alone = open("keyedit_carol_public.gpg");
    QELKeyObject *carolAlone = liveKeys(alone).at(0);
    EXPECT_EQ(qelKeyRevokeWithOptions(carolAlone, pass("carol-pass").get()), QELError_NoSecretKey);
}

// A certification the user makes on a key that shares the user's key ID (a
// version 3 key made to share it, with a user ID its own key never signed)
// is made by the user's key: the stranger is not bound by it, so it gets
// no validity and is encrypted to by no one, as a fresh open of the same
// bytes finds; the database's signature check agrees.
// The ring of the fixture's keys followed by a version 3 key made to share
// carol's key ID, with the user ID "Stranger <stranger@example.org>".
Bytes withCarolsIDShared(QELKeyObject *carol)
{
    Bytes modulus(128);
    for (std::size_t i = 0; i < modulus.size(); ++i)
        modulus[i] = std::uint8_t(0x5A ^ (i * 37));
    modulus[0] |= 0x80;
    std::memcpy(modulus.data() + 120, qelKeyObjKeyInfo(carol)->keyID, 8); // odd, as a modulus is
    Bytes body{3, 0x5F, 0x00, 0x00, 0x00, 0, 0, 1, 4, 0};
    body.insert(body.end(), modulus.begin(), modulus.end());
    body.insert(body.end(), {0, 17, 1, 0, 1});
    Bytes stranger;
    qeltest::ringPacket(stranger, 6, body);
    const std::string name = "Stranger <stranger@example.org>";
    qeltest::ringPacket(stranger, 13, Bytes(name.begin(), name.end()));
    Bytes bytes = readFile(dataPath("keyedit_secret.gpg"));
    bytes.insert(bytes.end(), stranger.begin(), stranger.end());
    return bytes;
}

TEST_F(KeyEdit, ACertificationIsTheSignersNotAStrangersOfItsKeyID)
{
    QELKeyDB *held = openOwned(withCarolsIDShared(carol));
    ASSERT_NE(held, nullptr);
    QELKeyObject *other = byMail(held, "stranger@example.org"), *signer = byMail(held, "carol@example.org");
    ASSERT_TRUE(other != nullptr && signer != nullptr && other != signer);
    ASSERT_EQ(keyIDHex(other), keyIDHex(signer));
    QELKeyObject *uid = uidOf(other, "stranger@example.org");
    ASSERT_EQ(qelUserIDCertifyWithOptions(uid, signer, options(qelOptionPassphrase(ctx, "carol-pass"),
                                                                qelOptionExportable(ctx, 1)).get()),
              QELError_NoErr);
    QELKeyObject *made = liveChildren(uid, QELObjectType_Signature).at(0);
    EXPECT_EQ(qelKeyObjSigInfo(made)->signer, signer);
    const auto answers = [](QELKeyObject *key) {
        std::int32_t validity = -1;
        std::uint8_t encrypt = 2;
        EXPECT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_Validity, &validity), QELError_NoErr);
        EXPECT_EQ(qelKeyObjGetBoolProperty(key, QELProperty_CanEncrypt, &encrypt), QELError_NoErr);
        return std::to_string(validity) + " encrypt " + std::to_string(encrypt);
    };
    const std::string got = answers(other);
    EXPECT_EQ(got.substr(got.find("encrypt")), "encrypt 0");
    QELKeyDB *fresh = openOwned(ringBytes(held));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(got, answers(byMail(fresh, "stranger@example.org")));
    // Checked again, it stays the signer's.
    EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(held), nullptr, 1, nullptr, nullptr), QELError_NoErr);
    EXPECT_EQ(qelKeyObjSigInfo(made)->signer, signer);
    EXPECT_EQ(got, answers(other));
}

// A key taken out stays in its database as the signer of what it made
// where no other key of its ID is held; here one is: a certification it
// made that is read afterwards goes under that key, as in a fresh open of
// the same rings (it once made the key taken out a placeholder again, which
// hid the key that shares its ID, and a message signed under that ID read
// as by no key held).
TEST_F(KeyEdit, ARemovedKeyNamedAgainHidesNoKeyOfItsID)
{
    const Bytes bytes = withCarolsIDShared(carol);
    QELKeyDB *held = openOwned(bytes), *maker = openOwned(bytes);
    ASSERT_TRUE(held != nullptr && maker != nullptr);
    QELKeyObject *gone = byMail(held, "carol@example.org"), *signer = byMail(maker, "carol@example.org");
    QELKeyObject *certified = byMail(maker, "alice@example.org");
    ASSERT_TRUE(gone != nullptr && signer != nullptr && certified != nullptr);
    ASSERT_EQ(qelUserIDCertifyWithOptions(uidOf(certified, "alice@example.org"), signer,
                                          options(qelOptionPassphrase(ctx, "carol-pass"),
                                                  qelOptionExportable(ctx, 1)).get()),
              QELError_NoErr);
    QELKeyID id{};
    qelKeyObjGetKeyID(gone, nullptr, &id);
    ASSERT_EQ(qelKeyObjRemove(gone), QELError_NoErr);
    // Carol's new certification of alice comes in as a packet read (carol's
    // own key stays out).
    QELKeyObject *made = nullptr;
    for (QELKeyObject *sig : liveChildren(uidOf(certified, "alice@example.org"), QELObjectType_Signature))
        if (qelKeyObjSigInfo(sig)->signer == signer)
            made = sig;
    ASSERT_NE(made, nullptr);
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(made, &length);
    QELStatus status = QELError_NoErr;
    QELKeyObject *onto = uidOf(byMail(held, "alice@example.org"), "alice@example.org");
    QELKeyObject *read = qelKeyDBAddSignaturePacket(2, packet, length, held, onto, &status);
    ASSERT_NE(read, nullptr);
    EXPECT_FALSE(qelKeyObjIsLive(gone));
    EXPECT_EQ(qelSigSigner(read), byMail(held, "stranger@example.org"));
    QELKeyObject *found = nullptr;
    EXPECT_EQ(qelKeyDBFindKey(held, &id, &found), QELError_NoErr);
    EXPECT_EQ(found, byMail(held, "stranger@example.org"));
    QELKeyDB *fresh = openOwned(ringBytes(held));
    ASSERT_NE(fresh, nullptr);
    QELKeyObject *freshFound = nullptr;
    EXPECT_EQ(qelKeyDBFindKey(fresh, &id, &freshFound), QELError_NoErr);
    EXPECT_EQ(freshFound, byMail(fresh, "stranger@example.org"));
}

// A user ID taken out and brought back by a key step is a user ID like any
// other the key gains: it states no owner trust of its own, so the owner
// trust the user gave the key reads as before, as in a database opened fresh
// from the same keys with the same trust given.
TEST_F(KeyEdit, AUserIDTakenOutAndBroughtBackLeavesTheKeysOwnerTrust)
{
    const Bytes ring = readFile(dataPath("keysig.gpg"));
    QELKeyDB *held = openOwned(ring), *fresh = openOwned(ring), *again = openOwned(ring);
    ASSERT_TRUE(held != nullptr && fresh != nullptr && again != nullptr);
    QELKeyObject *key = byMail(held, "alice@old.example"), *freshKey = byMail(fresh, "alice@old.example");
    ASSERT_TRUE(key != nullptr && freshKey != nullptr);
    ASSERT_EQ(qelKeySetOwnerTrust(key, 6), QELError_NoErr);
    ASSERT_EQ(qelKeySetOwnerTrust(freshKey, 6), QELError_NoErr);
    std::int32_t level = 0;
    ASSERT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_OwnerTrust, &level), QELError_NoErr);
    ASSERT_EQ(level, 6);
    ASSERT_EQ(qelKeyObjRemove(uidOf(key, "alice@old.example")), QELError_NoErr);
    ASSERT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_OwnerTrust, &level), QELError_NoErr);
    EXPECT_EQ(level, 6);
    // The key's block again, as a refreshed copy brings it.
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(again), held, nullptr), QELError_NoErr);
    ASSERT_NE(uidOf(key, "alice@old.example"), nullptr);
    ASSERT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_OwnerTrust, &level), QELError_NoErr);
    std::int32_t freshLevel = 0;
    ASSERT_EQ(qelKeyObjGetNumberProperty(freshKey, QELProperty_OwnerTrust, &freshLevel), QELError_NoErr);
    EXPECT_EQ(level, freshLevel);
    EXPECT_EQ(level, 6);
}

TEST_F(KeyEdit, SubkeyRevocationWithoutSignerIsAnError)
{
    // Bob's ring without Bob's secret: Alice's public key would need one.
    QELKeyDB *ring = open("keyedit_carol_public.gpg", "keyedit_bob_secret.gpg");
    QELKeyObject *b = byMail(ring, "bob@example.org");
    ASSERT_NE(b, nullptr);
    QELKeyObject *bSub = liveChildren(b, QELObjectType_SubKey).at(0);
    EXPECT_EQ(qelSubKeyRevokeWithOptions(bSub, pass("wrong").get()), QELError_BadPassphrase);
    // Every secret part dropped from view: Carol has no subkey, so use the
    // secret ring read as public only through a key without secret.
    QELKeyInfo *info = qelKeyObjKeyInfo(b);
    const std::uint32_t saved = info->infoFlags;
    info->infoFlags &= ~std::uint32_t(0x18);
    EXPECT_EQ(qelSubKeyRevokeWithOptions(bSub, pass("bob-pass").get()), QELError_NoSecretKey);
    info->infoFlags = saved;
}

TEST_F(KeyEdit, FailedAttachLeavesTheKeyAsItWas)
{
    QELKeySet *bobSet = nullptr;
    ASSERT_EQ(qelEnumeratedSetFromObject(bob, &bobSet), QELError_NoErr);
    const std::uint32_t ciphers[] = {9, 3};
    struct Case {
        const char *what;
        std::function<QELStatus()> edit;
        int attaches; // how many signatures the edit makes
    } cases[] = {
        {"revoke subkey",
         [&] { return qelSubKeyRevokeWithOptions(liveChildren(bob, QELObjectType_SubKey).at(0), pass("bob-pass").get()); },
         1},
        {"certify",
         [&] { return qelUserIDCertifyWithOptions(uidOf(carol, "carol"), bob, pass("bob-pass").get()); }, 1},
        {"add user ID", [&] { return qelKeyAddUserIDWithOptions(bob, "Bob Two <bob2@example.org>", pass("bob-pass").get()); }, 1},
        {"primary user ID",
         [&] { return qelUserIDSetPrimaryWithOptions(uidOf(alice, "alice@work.example"), pass("alice-pass").get()); },
         1},
        {"preferences",
         [&] {
             return qelKeySetPreferencesWithOptions(
                 alice, options(qelOptionPassphrase(ctx, "alice-pass"), qelOptionPreferredCiphers(ctx, ciphers, 2)).get());
         },
         4},
        {"designated revoker",
         [&] {
             return qelKeyAddRevokersWithOptions(
                 carol, options(qelOptionPassphrase(ctx, "carol-pass"), qelOptionRevocationKeys(ctx, bobSet)).get());
         },
         1},
        {"revoke key", [&] { return qelKeyRevokeWithOptions(carol, pass("carol-pass").get()); }, 1},
    };
    for (const Case &c : cases) {
        for (int n = 1; n <= c.attaches; ++n) {
            SCOPED_TRACE(std::string(c.what) + " failing at attach " + std::to_string(n));
            const Bytes before = ringBytes(db);
            qelKeyEditFailAttachForTesting(n);
            EXPECT_EQ(c.edit(), QELError_OutOfMemory);
            qelKeyEditFailAttachForTesting(0);
            EXPECT_EQ(ringBytes(db), before);
        }
    }
    // Without a failure every edit goes through.
    for (const Case &c : cases)
        EXPECT_EQ(c.edit(), QELError_NoErr) << c.what;
    // Alice's work address now carries a primary mark, so moving the mark
    // back signs twice: the new primary first, then the old one without its
    // mark. A failure at either leaves the old primary in place.
    QELKeyObject *home = uidOf(alice, "<alice@example.org>"), *work = uidOf(alice, "alice@work.example");
    QELKeyObject *primary = nullptr;
    ASSERT_EQ(qelKeyGetPrimaryUserID(alice, &primary), QELError_NoErr);
    ASSERT_EQ(primary, work);
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("moving the primary mark back, failing at attach " + std::to_string(n));
        const Bytes before = ringBytes(db);
        qelKeyEditFailAttachForTesting(n);
        EXPECT_EQ(qelUserIDSetPrimaryWithOptions(home, pass("alice-pass").get()), QELError_OutOfMemory);
        qelKeyEditFailAttachForTesting(0);
        EXPECT_EQ(ringBytes(db), before);
        ASSERT_EQ(qelKeyGetPrimaryUserID(alice, &primary), QELError_NoErr);
        EXPECT_EQ(primary, work);
    }
    EXPECT_EQ(qelUserIDSetPrimaryWithOptions(home, pass("alice-pass").get()), QELError_NoErr);
    ASSERT_EQ(qelKeyGetPrimaryUserID(alice, &primary), QELError_NoErr);
    EXPECT_EQ(primary, home);
    EXPECT_EQ(qelKeySetRelease(bobSet), QELError_NoErr);
}

TEST_F(KeyEdit, CertificationTimeNearTheEndStaysAtTheEnd)
{
    // A given creation time moved forward by the offset past the last
    // representable second stops there instead of wrapping round to 1970.
    ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(ctx), QELSetting_TimeOffsetHours, 2, QELSettingPriority_Job),
              QELError_NoErr);
    QELKeyObject *carolUID = uidOf(carol, "carol");
    ASSERT_NE(carolUID, nullptr);
    ASSERT_EQ(qelUserIDCertifyWithOptions(
                  carolUID, bob,
                  options(qelOptionPassphrase(ctx, "bob-pass"), qelOptionCreationTime(ctx, 0xFFFFF000u)).get()),
              QELError_NoErr);
    QELKeyObject *made = liveChildren(carolUID, QELObjectType_Signature).back();
    EXPECT_EQ(qelKeyObjSigInfo(made)->creation, 0xFFFFFFFFu);
}

// An edit's self-certification speaks last on its user ID though the key's
// earlier word there is dated ahead of the clock (an edit made with a time
// offset, or two edits in one second): it neither loses to the certification
// it replaces nor falls to the revocation that retires it.
TEST_F(KeyEdit, AnEditSpeaksLastThoughTheKeysEarlierWordIsDatedAhead)
{
    QELKeyObject *home = uidOf(alice, "<alice@example.org>"), *work = uidOf(alice, "alice@work.example");
    ASSERT_NE(home, nullptr);
    ASSERT_NE(work, nullptr);
    const std::uint32_t ciphers[] = {9, 3};
    auto offset = [&](std::int64_t hours) {
        ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(ctx), QELSetting_TimeOffsetHours, hours,
                                    QELSettingPriority_Job),
                  QELError_NoErr);
    };
    auto prefs = [&] {
        return qelKeySetPreferencesWithOptions(
            alice, options(qelOptionPassphrase(ctx, "alice-pass"), qelOptionPreferredCiphers(ctx, ciphers, 2)).get());
    };
    auto primaryIs = [&](QELKeyObject *want) {
        QELKeyObject *primary = nullptr;
        ASSERT_EQ(qelKeyGetPrimaryUserID(alice, &primary), QELError_NoErr);
        EXPECT_EQ(primary, want);
        for (QELKeyObject *u : {home, work}) {
            QELKeyObject *newest = qelUserIDNewestSelfCert(u, alice);
            ASSERT_NE(newest, nullptr) << "a user ID left unbound";
            for (QELKeyObject *g : liveChildren(u, QELObjectType_Signature)) {
                if (g != newest && qelSigSigner(g) == alice) {
                    EXPECT_LT(qelSigCreation(g), qelSigCreation(newest));
                }
            }
        }
    };
    offset(2);
    ASSERT_EQ(prefs(), QELError_NoErr);
    offset(0);
    ASSERT_EQ(qelUserIDSetPrimaryWithOptions(work, pass("alice-pass").get()), QELError_NoErr);
    primaryIs(work);
    ASSERT_EQ(prefs(), QELError_NoErr);
    primaryIs(work);
    ASSERT_EQ(prefs(), QELError_NoErr);
    primaryIs(work);
    ASSERT_EQ(qelUserIDSetPrimaryWithOptions(home, pass("alice-pass").get()), QELError_NoErr);
    primaryIs(home);
}

// A certification revoked in the second it was made vouches for nothing:
// the revocation wins the tie, as a user ID's does, at once and after a full
// check. A certification dated ahead of the clock gets a revocation dated
// with it, not one older than what it revokes (which would revoke nothing).
TEST_F(KeyEdit, ACertificationRevokedInItsOwnSecondVouchesForNothing)
{
    qelKeyObjSetAxiomatic(bob);
    qelKeyDBMarkTrustStale(db);
    QELKeyObject *carolUID = uidOf(carol, "carol");
    ASSERT_NE(carolUID, nullptr);
    const auto validity = [&] {
        std::int32_t value = -1;
        EXPECT_EQ(qelKeyObjGetNumberProperty(carol, QELProperty_Validity, &value), QELError_NoErr);
        return value;
    };
    const std::int32_t before = validity();
    ASSERT_LE(before, 1);
    const std::uint32_t now = qelTimeDateNow();
    for (const std::uint32_t dated : {0u, now + 3600}) {
        SCOPED_TRACE(dated == 0 ? "made now" : "dated an hour ahead");
        Options certify = dated == 0 ? options(qelOptionPassphrase(ctx, "bob-pass"), qelOptionExportable(ctx, 1))
                                     : options(qelOptionPassphrase(ctx, "bob-pass"), qelOptionExportable(ctx, 1),
                                               qelOptionCreationTime(ctx, dated));
        ASSERT_EQ(qelUserIDCertifyWithOptions(carolUID, bob, certify.get()), QELError_NoErr);
        QELKeyObject *made = liveChildren(carolUID, QELObjectType_Signature).back();
        EXPECT_EQ(validity(), 3);
        ASSERT_EQ(qelSigRevokeWithOptions(made, pass("bob-pass").get()), QELError_NoErr);
        QELKeyObject *revocation = liveChildren(carolUID, QELObjectType_Signature).back();
        ASSERT_EQ(qelSigType(revocation), 0x30);
        if (dated != 0) {
            EXPECT_EQ(qelSigCreation(revocation), qelSigCreation(made));
        }
        std::uint8_t revoked = 0;
        EXPECT_EQ(qelKeyObjGetBoolProperty(made, QELProperty_SigIsRevoked, &revoked), QELError_NoErr);
        EXPECT_EQ(revoked, 1);
        EXPECT_EQ(validity(), before);
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 1, nullptr, nullptr), QELError_NoErr);
        EXPECT_EQ(validity(), before);
        // Both taken out for the next row.
        ASSERT_EQ(qelKeyObjRemove(revocation), QELError_NoErr);
        ASSERT_EQ(qelKeyObjRemove(made), QELError_NoErr);
    }
}

TEST_F(KeyEdit, OptionKindsAndEditRules)
{
    QELKeyObject *carolUID = uidOf(carol, "carol");
    // Kinds a front end does not take are refused before anything changes.
    const Bytes before = ringBytes(db);
    struct Refusal {
        const char *what;
        std::function<QELStatus()> call;
    } refusals[] = {
        {"creation time to a key revocation",
         [&] { return qelKeyRevokeWithOptions(carol, options(qelOptionCreationTime(ctx, 1000)).get()); }},
        {"creation time to a signature revocation",
         [&] {
             return qelSigRevokeWithOptions(liveChildren(carolUID, QELObjectType_Signature).at(0),
                                            options(qelOptionCreationTime(ctx, 1000)).get());
         }},
        {"validity days to a user ID",
         [&] { return qelKeyAddUserIDWithOptions(carol, "x", options(qelOptionValidityDays(ctx, 3)).get()); }},
        {"exportable to a primary user ID",
         [&] { return qelUserIDSetPrimaryWithOptions(carolUID, options(qelOptionExportable(ctx, 1)).get()); }},
        {"key flags to a certification",
         [&] { return qelUserIDCertifyWithOptions(carolUID, bob, options(qelOptionKeyFlags(ctx, 3)).get()); }},
        {"regular expression to preferences",
         [&] { return qelKeySetPreferencesWithOptions(carol, options(qelOptionRegularExpression(ctx, "x")).get()); }},
        {"a subkey to the key revocation",
         [&] { return qelKeyRevokeWithOptions(liveChildren(bob, QELObjectType_SubKey).at(0), options().get()); }},
        {"trust depth past an octet",
         [&] {
             return qelUserIDCertifyWithOptions(
                 carolUID, bob, options(qelOptionPassphrase(ctx, "bob-pass"), qelOptionTrustSignature(ctx, 256, 5)).get());
         }},
        {"negative trust depth",
         [&] {
             return qelUserIDCertifyWithOptions(
                 carolUID, bob, options(qelOptionPassphrase(ctx, "bob-pass"), qelOptionTrustSignature(ctx, -1, 5)).get());
         }},
    };
    for (const Refusal &r : refusals)
        EXPECT_EQ(r.call(), QELError_BadParams) << r.what;
    // Mandatory revokers; no preference given changes nothing.
    EXPECT_EQ(qelKeyAddRevokersWithOptions(carol, pass("carol-pass").get()), QELError_OptionNotFound);
    EXPECT_EQ(qelKeySetPreferencesWithOptions(carol, pass("carol-pass").get()), QELError_NoErr);
    EXPECT_EQ(ringBytes(db), before);

    // Without QELOption_Exportable the certification is local-only, and a
    // second one by the same signer is a duplicate, also after revoking.
    ASSERT_EQ(qelUserIDCertifyWithOptions(carolUID, bob,
                                          options(qelOptionPassphrase(ctx, "bob-pass"), qelOptionTrustSignature(ctx, 1, 5),
                                                  qelOptionRegularExpression(ctx, "<[^>]+[@.]example\\.org>$"))
                                              .get()),
              QELError_NoErr);
    QELKeyObject *made = liveChildren(carolUID, QELObjectType_Signature).back();
    EXPECT_EQ(qelKeyObjSigInfo(made)->flags & QELSigInfo_Exportable, 0u);
    EXPECT_EQ(qelKeyObjSigInfo(made)->trustDepth, 1);
    EXPECT_EQ(qelKeyObjSigInfo(made)->trustAmount, 60);
    EXPECT_NE(qelKeyObjSigInfo(made)->flags & QELSigInfo_RegExp, 0u);
    EXPECT_EQ(qelUserIDCertifyWithOptions(carolUID, bob, pass("bob-pass").get()), QELError_DuplicateSignature);
    ASSERT_EQ(qelSigRevokeWithOptions(made, pass("bob-pass").get()), QELError_NoErr);
    EXPECT_EQ(qelUserIDCertifyWithOptions(carolUID, bob, pass("bob-pass").get()), QELError_DuplicateSignature);
    // A bad regular expression is refused.
    EXPECT_EQ(qelUserIDCertifyWithOptions(uidOf(dave, "dave"), bob,
                                          options(qelOptionPassphrase(ctx, "bob-pass"), qelOptionRegularExpression(ctx, "(")).get()),
              QELError_BadParams);
    // Certifying an expired key's user ID: its usability error.
    EXPECT_EQ(qelUserIDCertifyWithOptions(uidOf(dave, "dave"), bob, pass("bob-pass").get()), QELError_KeyExpired);

    // The same user ID text twice; a wrong passphrase adds nothing.
    EXPECT_EQ(qelKeyAddUserIDWithOptions(carol, "Carol <carol@example.org>", pass("carol-pass").get()),
              QELError_DuplicateUserID);
    EXPECT_EQ(qelKeyAddUserIDWithOptions(carol, "Carol New", pass("wrong").get()), QELError_BadPassphrase);
    EXPECT_EQ(uidOf(carol, "Carol New"), nullptr);
    ASSERT_EQ(qelKeyAddUserIDWithOptions(carol, "Carol New", pass("carol-pass").get()), QELError_NoErr);
    EXPECT_EQ(text(uidOf(carol, "Carol New")), "Carol New"); // without the NUL
    // User attributes: same bytes of another type are no duplicate.
    const std::uint8_t photo[] = {1, 2, 3, 4};
    ASSERT_EQ(qelKeyAddUserAttributeWithOptions(carol, 1, photo, 4, pass("carol-pass").get()), QELError_NoErr);
    EXPECT_EQ(qelKeyAddUserAttributeWithOptions(carol, 1, photo, 4, pass("carol-pass").get()), QELError_DuplicateUserID);
    EXPECT_EQ(qelKeyAddUserAttributeWithOptions(carol, 2, photo, 4, pass("carol-pass").get()), QELError_NoErr);
}

} // namespace
