// A key sharing the key ID of a trust signature's signer, read from a ring
// after that trust signature: the check the ring's trust packet recorded is
// taken back (the newcomer might have made it), so the owner trust the
// signature gives can no longer be read from the ring as it stands. The
// database opened from the rings must answer as the one that wrote them.
#include "keys_fixture.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelKeyBuildInternal.h"
#include "qelKeyDBChange.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySig.h"
#include "qelTestRingPackets.h"
#include "qelTrustProp.h"
#include "qelTrustPropInternal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace keystest;
using qeltest::RingBytes;

class TrustSharedID : public ContextTest {
protected:
    static QELKeyObject *keyNamed(QELKeyDB *db, const std::string &n) { return keyNamedIn(db, n); }
    static std::int32_t ownerTrust(QELKeyObject *key)
    {
        std::int32_t level = -1;
        EXPECT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_OwnerTrust, &level), QELError_NoErr);
        return level;
    }
};

// Alice (axiomatic) makes a full trust signature on another key's user ID,
// plain and restricted to a domain, naming herself by key ID alone: a
// version 3 key made to her ID, with a user ID of its own, is appended to
// the web after it (so the ring holds it after the signature); the web is
// written to rings with its trust packets and opened again.
TEST_F(TrustSharedID, AKeyOfTheSignersIDReadAfterATrustSignatureKeepsItsTrust)
{
    struct Row {
        const char *target;
        const char *expression; // null: unrestricted
    } const rows[] = {{"Eve", nullptr}, {"Gina", "<[^>]+[@.]example\\.org>$"}};
    int file = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.target) + (row.expression ? " restricted" : ""));
        QELKeyDB *web = openOwned(readFile(dataPath("trustweb.gpg")));
        ASSERT_NE(web, nullptr);
        QELKeyObject *alice = keyNamed(web, "Alice"), *target = keyNamed(web, row.target);
        ASSERT_TRUE(alice != nullptr && target != nullptr);
        qelKeyObjSetAxiomatic(alice);
        QELKeyObject *uid = liveChildren(target, QELObjectType_UserID).front();
        ASSERT_EQ(qelUserIDCertify(uid, alice, qelOptionExportable(ctx, 1), qelOptionTrustSignature(ctx, 1, 6),
                                   row.expression ? qelOptionRegularExpression(ctx, row.expression) : qelOptionNull(ctx),
                                   qelOptionLastOption(ctx)),
                  QELError_NoErr);
        const auto packets =
            packetsOf(versionThreeKeyOfID(qelKeyObjKeyInfo(alice)->keyID, "Stranger <stranger@example.org>"));
        ASSERT_EQ(packets.size(), 2u);
        const RingBytes &keyPacket = packets[0], &uidPacket = packets[1];
        QELStatus status = QELError_NoErr;
        QELKeyObject *stranger = qelKeyDBAddPacket(keyPacket.data(), keyPacket.size(), web, nullptr, false, &status);
        ASSERT_NE(stranger, nullptr);
        ASSERT_NE(qelKeyDBAddPacket(uidPacket.data(), uidPacket.size(), web, stranger, false, &status), nullptr);
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(web), nullptr, 1, nullptr, nullptr), QELError_NoErr);
        ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(web), nullptr), QELError_NoErr);
        const std::int32_t want = ownerTrust(keyNamed(web, row.target));
        ASSERT_EQ(want, 6) << "the trust signature gives full trust";

        qeltest::TempDir dir("qeltrustsharedid");
        const std::string n = std::to_string(++file);
        QELFileSpec *pub = nullptr, *sec = nullptr;
        ASSERT_EQ(qelNewFileSpecFromFullPath(ctx, (dir / (n + ".pkr")).c_str(), &pub), QELError_NoErr);
        ASSERT_EQ(qelNewFileSpecFromFullPath(ctx, (dir / (n + ".skr")).c_str(), &sec), QELError_NoErr);
        QELKeyDB *rings = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, pub, sec, &rings),
                  QELError_NoErr);
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(web), rings, nullptr), QELError_NoErr);
        ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(rings), nullptr), QELError_NoErr);
        ASSERT_EQ(ownerTrust(keyNamed(rings, row.target)), want);
        ASSERT_EQ(qelKeyDBCommit(rings), QELError_NoErr);
        ASSERT_EQ(qelKeyDBRelease(rings), QELError_NoErr);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));

        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &db), QELError_NoErr);
        ASSERT_NE(keyNamed(db, "Stranger"), nullptr);
        EXPECT_EQ(ownerTrust(keyNamed(db, row.target)), want);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
    }
}

} // namespace
