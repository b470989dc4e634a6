// A restricted introducer beside a second database: the trust a trust
// signature hands a key held in both databases carries its regular
// expression to what that key's copy in the second database made too. The
// second database's own keys keep no restriction between its propagations,
// so a trust signature read there must be weighed under the restriction
// the introducer took in the propagation, as one database of both weighs
// it (RFC 4880 5.2.3.14: the introducer's word covers only the user IDs the
// expression matches).
#include "keys_fixture.h"

#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySig.h"
#include "qelTestHooks.h"
#include "qelTrustProp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace keystest;

// The web's keys and signatures were made within the hour after this.
constexpr std::uint32_t kWebTime = 1700000000;
std::uint32_t testClock() { return kWebTime + 3600; }

class TrustBesideRestriction : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        qelTrustSetClockForTesting(testClock);
    }
    void TearDown() override
    {
        qelTrustSetClockForTesting(nullptr);
        ContextTest::TearDown();
    }

    // Alice's trust signature on Rex (restricted to example.com) made one
    // level deeper, and Rex's certifications of Jo (jo@example.com) and Ko
    // (ko@other.net) made full trust signatures of depth 1: Rex introduces
    // Jo, and must not introduce Ko.
    static void deepenRex(QELKeyDB *db)
    {
        QELKeyObject *rex = keyNamedIn(db, "Rex");
        ASSERT_NE(rex, nullptr);
        for (QELKeyObject *u : liveChildren(rex, QELObjectType_UserID))
            for (QELKeyObject *s : liveChildren(u, QELObjectType_Signature))
                if (qelKeyObjSigInfo(s)->trustDepth != 0)
                    qelKeyObjSigInfo(s)->trustDepth = 2;
        for (const char *name : {"Jo", "Ko"}) {
            QELKeyObject *key = keyNamedIn(db, name);
            ASSERT_NE(key, nullptr) << name;
            int made = 0;
            for (QELKeyObject *u : liveChildren(key, QELObjectType_UserID))
                for (QELKeyObject *s : liveChildren(u, QELObjectType_Signature)) {
                    QELKeyID by{};
                    ASSERT_EQ(qelSigGetSignerID(s, &by), QELError_NoErr);
                    if (std::memcmp(qelKeyIDAtBytes(&by), qelKeyObjKeyInfo(rex)->keyID, 8) != 0)
                        continue;
                    qelKeyObjSigInfo(s)->trustDepth = 1;
                    qelKeyObjSigInfo(s)->trustAmount = 120;
                    ++made;
                }
            ASSERT_EQ(made, 1) << name;
        }
    }

    std::int32_t ownerTrust(QELKeyDB *db, const char *name)
    {
        QELKeyObject *key = keyNamedIn(db, name);
        EXPECT_NE(key, nullptr) << name;
        std::int32_t level = -1;
        if (key != nullptr) {
            EXPECT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_OwnerTrust, &level), QELError_NoErr);
        }
        return level;
    }
};

// G holds the whole web with Alice axiomatic; D holds copies of Rex, Jo
// and Ko only. Checked or propagated beside G, D's Jo and Ko take the
// owner trust G (a database of both) gives them: Rex's word reaches Jo,
// not Ko, whichever copy of Rex's signature the pass reads.
TEST_F(TrustBesideRestriction, ARestrictedIntroducersCopyThereHandsDownNoMoreThanHere)
{
    const std::vector<std::uint8_t> web = readFile(dataPath("trustweb.gpg"));
    QELKeyDB *g = openOwned(web);
    ASSERT_NE(g, nullptr);
    qelKeyObjSetAxiomatic(keyNamedIn(g, "Alice"));
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(g), nullptr, 1, nullptr, nullptr), QELError_NoErr);
    deepenRex(g);
    ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(g), nullptr), QELError_NoErr);
    const std::int32_t jo = ownerTrust(g, "Jo"), ko = ownerTrust(g, "Ko");
    ASSERT_NE(jo, ko) << "Rex's word reaches Jo only";

    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "checked beside it" : "propagated beside it");
        QELKeyDB *d =
            openOwned(keyBlocksBytes({keyNamedIn(g, "Rex"), keyNamedIn(g, "Jo"), keyNamedIn(g, "Ko")}));
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(d), g, 1, nullptr, nullptr), QELError_NoErr);
        deepenRex(d);
        if (check) {
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(d), g, 0, nullptr, nullptr), QELError_NoErr);
        } else {
            ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(d), g), QELError_NoErr);
        }
        EXPECT_EQ(ownerTrust(d, "Jo"), jo);
        EXPECT_EQ(ownerTrust(d, "Ko"), ko) << "Rex's copy beside it introduced a name outside his restriction";
    }
}

} // namespace
