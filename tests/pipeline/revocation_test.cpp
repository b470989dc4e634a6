// Revocations and expiries count however a key database was opened: a ring
// file with the trust packets the SDK writes, one without (as gpg exports
// it), the same bytes from a buffer, the database an import returns, the
// key step of a decode run and a database the ring was added to.
// Over keys revoked by themselves, by their designated revoker, with a
// revoked signing subkey, with a revocation by a key they never designated,
// with a damaged revocation, and with a subkey whose binding has expired
// (data/revocation/make_revocation.py), every door gives gpg's answer: the
// verdicts on what the key signed (one-pass, clear-signed, detached, nested
// beside a good signer's), the key's properties and a filter on them, and
// whether encrypting to it and signing with it are refused.
#include "roads_fixture.h"

#include "qelPkAlg.h"
#include "qelPublicKey.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using roadstest::Bytes;

Bytes fixture(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/revocation/" + name);
}

// One line of gpg's verdicts: the key's name, gpg's status on its message,
// the key's validity letter, its subkeys' letters and the roles gpg uses it
// for.
struct GpgSays {
    std::string name, status, key;
    std::vector<char> subkeys;
    bool signs = false, encrypts = false;
};

std::vector<GpgSays> gpgVerdicts()
{
    std::vector<GpgSays> out;
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/revocation/verdicts.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        GpgSays g;
        std::string subs, use;
        fields >> g.name >> g.status >> g.key >> subs >> use;
        for (char c : subs)
            if (c != ',' && c != '.')
                g.subkeys.push_back(c);
        g.signs = use.find('S') != std::string::npos;
        g.encrypts = use.find('E') != std::string::npos;
        out.push_back(g);
    }
    return out;
}

using namespace roadstest;

class RevocationTest : public RoadsTest {};

// The key's block with its revocations by other keys damaged (the last
// octet of each signature flipped).
Bytes damagedRevocation(QELKeyObject *key)
{
    Bytes damaged;
    for (QELKeyObject *c = key; c != nullptr;) {
        std::size_t n = 0;
        const std::uint8_t *p = qelKeyObjRawPacket(c, &n);
        const std::size_t at = damaged.size();
        damaged.insert(damaged.end(), p, p + n);
        if (qelKeyObjType(c) == QELObjectType_Signature && qelKeyObjSigInfo(c)->type == 0x20)
            damaged[at + n - 1] ^= 0x01;
        if (c->firstChild != nullptr)
            c = c->firstChild;
        else {
            while (c != key && c->next == nullptr)
                c = static_cast<QELKeyObject *>(qelKeyObjParent(c));
            c = c == key ? nullptr : c->next;
        }
    }
    return damaged;
}

TEST_F(RevocationTest, EveryRoadEveryDoorAsGnuPG)
{
    const std::vector<GpgSays> cases = gpgVerdicts();
    ASSERT_EQ(cases.size(), 6u);
    const Bytes publicRing = fixture("public.gpg"), secretRing = fixture("secret.gpg");
    for (Road road : {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer, Road::Import, Road::Decode,
                      Road::AddKeySet}) {
        SCOPED_TRACE(kRoadNames[int(road)]);
        QELKeyDB *db = open(road, "public.gpg", publicRing);
        QELKeyDB *secrets = open(road, "secret.gpg", secretRing);
        ASSERT_NE(db, nullptr);
        ASSERT_NE(secrets, nullptr);
        const std::vector<QELKeyObject *> revoked = filtered(db, QELProperty_IsRevoked);
        QELKeyObject *revokerKey = keystest::keyWithUserID(db, "<revoker@example.org>");
        ASSERT_NE(revokerKey, nullptr);
        for (const GpgSays &gpg : cases) {
            SCOPED_TRACE(gpg.name);
            QELKeyObject *key = keystest::keyWithUserID(db, "<" + gpg.name + "@example.org>");
            QELKeyObject *secretKey = keystest::keyWithUserID(secrets, "<" + gpg.name + "@example.org>");
            ASSERT_NE(key, nullptr);
            ASSERT_NE(secretKey, nullptr);

            // The verdict on what the key (or its signing subkey) signed:
            // one-pass, clear-signed, detached, and nested inside the
            // revoker's one-pass signature, which stays good beside it.
            const Bytes text = fixture("signed.txt");
            const Verdict nested = decode(db, fixture(gpg.name + ".nest"));
            ASSERT_EQ(nested.signatures.size(), 2u);
            const auto byRevoker = std::find_if(
                nested.signatures.begin(), nested.signatures.end(),
                [&](const QELEventSignature &s) { return s.key != nullptr && s.key == revokerKey; });
            ASSERT_NE(byRevoker, nested.signatures.end());
            EXPECT_TRUE(goodAndValid(*byRevoker));
            const QELEventSignature byKey = nested.signatures[byRevoker == nested.signatures.begin() ? 1 : 0];
            for (const Verdict &v : {decode(db, fixture(gpg.name + ".msg")), decode(db, fixture(gpg.name + ".asc")),
                                     decode(db, fixture(gpg.name + ".sig"), &text), Verdict{{byKey}, {}}}) {
                ASSERT_EQ(v.signatures.size(), 1u);
                const QELEventSignature &s = v.signatures[0];
                if (gpg.status == "GOODSIG") {
                    EXPECT_TRUE(goodAndValid(s));
                    EXPECT_FALSE(s.keyRevoked);
                    EXPECT_FALSE(s.keyExpired);
                } else if (gpg.status == "REVKEYSIG") {
                    EXPECT_TRUE(s.checked && s.verified);
                    EXPECT_TRUE(s.keyRevoked);
                    EXPECT_FALSE(s.keyValidEnough);
                } else {
                    EXPECT_FALSE(goodAndValid(s)) << gpg.status;
                }
            }

            // The key's properties, and its subkeys' in order.
            EXPECT_EQ(boolProperty(key, QELProperty_IsRevoked), gpg.key == "r");
            EXPECT_EQ(boolProperty(key, QELProperty_IsRevokedByRevoker), gpg.name == "desig");
            EXPECT_EQ(std::count(revoked.begin(), revoked.end(), key), gpg.key == "r" ? 1 : 0);
            const std::vector<QELKeyObject *> subkeys = keystest::liveChildren(key, QELObjectType_SubKey);
            ASSERT_EQ(subkeys.size(), gpg.subkeys.size());
            for (std::size_t i = 0; i < subkeys.size(); ++i) {
                SCOPED_TRACE(i);
                // Revoked with its key, or on its own.
                EXPECT_EQ(boolProperty(subkeys[i], QELProperty_SubKeyIsRevoked), gpg.subkeys[i] == 'r');
                // A subkey gpg finds no binding in force for reads as expired.
                EXPECT_EQ(boolProperty(subkeys[i], QELProperty_SubKeyIsExpired), gpg.subkeys[i] == 'i');
            }

            // Encrypting to it, and signing with it.
            EXPECT_EQ(boolProperty(key, QELProperty_CanEncrypt), gpg.encrypts);
            EXPECT_EQ(encodes(qelOptionEncryptToKey(ctx, key)), gpg.encrypts);
            EXPECT_EQ(encodes(qelOptionSignWithKey(ctx, secretKey, qelOptionLastOption(ctx))), gpg.signs);
        }
    }
}

} // namespace

namespace {

// A revoked key still decrypts what was sent to it before, into a buffer
// sized by what its private-key context reports: the sizes are its
// material's, as a good key's of the same size, never shrunk by its
// standing (a buffer sized for less would be overrun).
TEST_F(RevocationTest, ARevokedKeysContextSizesItsDecryptions)
{
    const Bytes secretRing = fixture("secret.gpg");
    QELKeyDB *db = open(Road::Buffer, "secret.gpg", secretRing);
    ASSERT_NE(db, nullptr);
    std::uint64_t sizes[2][3] = {};
    int i = 0;
    for (const char *name : {"<selfrev@example.org>", "<nondesig@example.org>"}) {
        QELKeyObject *key = keystest::keyWithUserID(db, name);
        ASSERT_NE(key, nullptr);
        QELPrivateKeyContext *c = nullptr;
        ASSERT_EQ(qelPrivateKeyContextNew(key, QELPkFormat_Raw, &c, qelOptionLastOption(ctx)), 0) << name;
        EXPECT_EQ(qelPrivateKeyContextGetSizes(c, &sizes[i][0], &sizes[i][1], &sizes[i][2]), 0);
        EXPECT_EQ(qelPrivateKeyContextFree(c), 0);
        ++i;
    }
    EXPECT_TRUE(boolProperty(keystest::keyWithUserID(db, "<selfrev@example.org>"), QELProperty_IsRevoked));
    EXPECT_GT(sizes[1][0], 0u);
    EXPECT_EQ(sizes[0][0], sizes[1][0]);
    EXPECT_EQ(sizes[0][1], sizes[1][1]);
}

} // namespace

namespace {

// A ring read asks only its own database about the revokers its keys
// designate: a key revoked by a revoker the ring does not hold reads the
// same, and keeps the same packets, whether or not another open database
// holds the revoker, also when the revocation does not verify (a ring
// opened beside such a database dropped it, and a commit would have lost
// it); and it stays so when that database goes.
TEST_F(RevocationTest, ARingReadAsksNoOtherDatabaseAboutARevoker)
{
    const Bytes publicRing = fixture("public.gpg");
    auto openWhole = [&] {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBuffer(ctx, publicRing.data(), publicRing.size(), &db), 0);
        return db;
    };
    auto closeWhole = [&](QELKeyDB *db) {
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
    };
    QELKeyDB *whole = openWhole();
    ASSERT_NE(whole, nullptr);
    QELKeyObject *desig = keystest::keyWithUserID(whole, "<desig@example.org>");
    ASSERT_NE(desig, nullptr);
    const Bytes alone = keystest::keyBlocksBytes({desig});
    const Bytes damaged = damagedRevocation(desig);
    ASSERT_EQ(damaged.size(), alone.size());
    ASSERT_NE(damaged, alone);
    closeWhole(whole);

    auto answers = [&](QELKeyDB *db) {
        QELKeyObject *key = keystest::keyWithUserID(db, "<desig@example.org>");
        EXPECT_NE(key, nullptr);
        if (key == nullptr)
            return std::string();
        std::string a;
        for (std::int32_t p : {QELProperty_IsRevoked, QELProperty_IsRevokedByRevoker, QELProperty_CanEncrypt})
            a += boolProperty(key, p) ? '1' : '0';
        a += goodAndValid(decode(db, fixture("desig.msg")).signatures.at(0)) ? " good " : " not good ";
        // What a commit would write.
        return a + std::to_string(keystest::ringBytes(db).size());
    };
    for (const Bytes *block : std::initializer_list<const Bytes *>{&alone, &damaged}) {
        SCOPED_TRACE(block == &alone ? "as made" : "damaged");
        // Alone in the context: the revoker is not held, its revocation
        // cannot be checked and counts for nothing, as gpg holds it.
        QELKeyDB *lonely = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, block->data(), block->size(), &lonely), 0);
        const std::string want = answers(lonely);
        EXPECT_EQ(want, "001 good " + std::to_string(alone.size()));
        EXPECT_EQ(qelKeyDBRelease(lonely), 0);

        // Beside another open database that holds the revoker.
        whole = openWhole();
        ASSERT_NE(whole, nullptr);
        std::vector<QELKeyDB *> read;
        for (Road road : {Road::FilesWithout, Road::Buffer, Road::Import, Road::Decode}) {
            SCOPED_TRACE(kRoadNames[int(road)]);
            QELKeyDB *beside = open(road, "desig" + std::to_string(int(road)) + ".gpg", *block);
            ASSERT_NE(beside, nullptr);
            EXPECT_EQ(answers(beside), want);
            read.push_back(beside);
        }
        // The revoker's database goes; what was read beside it still stands.
        closeWhole(whole);
        for (QELKeyDB *db : read)
            EXPECT_EQ(answers(db), want);
    }
}

// A designated revoker's revocation that does not verify (damaged), held
// beside the revoker and the designation, revokes nothing and is kept as
// it came on every road, committed and opened again too: a ring read
// dropped it where its revoker's block came first (and kept it where it
// came later), so a database that had kept it (it came before its
// designation) lost it at the next reopen.
TEST_F(RevocationTest, ADesignatedRevokersDamagedRevocationIsKeptOnEveryRoad)
{
    const Bytes publicRing = fixture("public.gpg");
    QELKeyDB *whole = open(Road::Buffer, "public.gpg", publicRing);
    ASSERT_NE(whole, nullptr);
    // The key's block last, behind its revoker's.
    Bytes ring, revocation, last;
    for (QELKeyObject *key : keystest::liveKeys(whole)) {
        const bool desig = key == keystest::keyWithUserID(whole, "<desig@example.org>");
        const Bytes block = desig ? damagedRevocation(key) : keystest::keyBlocksBytes({key});
        (desig ? last : ring).insert((desig ? last : ring).end(), block.begin(), block.end());
        for (QELKeyObject *c : desig ? keystest::liveChildren(key, QELObjectType_Signature)
                                     : std::vector<QELKeyObject *>{})
            if (qelKeyObjSigInfo(c)->type == 0x20) {
                std::size_t n = 0;
                const std::uint8_t *p = qelKeyObjRawPacket(c, &n);
                revocation.assign(p, p + n);
                revocation.back() ^= 0x01;
            }
    }
    ASSERT_FALSE(revocation.empty());
    ring.insert(ring.end(), last.begin(), last.end());
    for (Road road : {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer, Road::Import, Road::Decode,
                      Road::AddKeySet}) {
        SCOPED_TRACE(kRoadNames[int(road)]);
        QELKeyDB *db = open(road, "damaged" + std::to_string(int(road)) + ".gpg", ring);
        ASSERT_NE(db, nullptr);
        QELKeyObject *key = keystest::keyWithUserID(db, "<desig@example.org>");
        ASSERT_NE(key, nullptr);
        EXPECT_FALSE(boolProperty(key, QELProperty_IsRevoked));
        EXPECT_FALSE(boolProperty(key, QELProperty_IsRevokedByRevoker));
        bool kept = false;
        for (QELKeyObject *c : keystest::liveChildren(key, QELObjectType_Signature)) {
            std::size_t n = 0;
            const std::uint8_t *p = qelKeyObjRawPacket(c, &n);
            kept = kept || Bytes(p, p + n) == revocation;
        }
        EXPECT_TRUE(kept);
    }
}

} // namespace
