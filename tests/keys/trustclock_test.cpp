// The clock of trust propagation goes on while the API guard refuses public
// calls: propagation that runs then (a commit, a database closed by the
// housekeeping) must not judge every signature at time 0. FIPS mode, once
// on, stays on for the process, so that part runs in a child: the other
// tests of this program may share the process.
#include "keys_fixture.h"

#include "qelFIPS.h"
#include "qelFIPSInternal.h"
#include "qelKeySigInternal.h"
#include "qelTestHooks.h"
#include "qelTrustPropInternal.h"

#include <gtest/gtest.h>

namespace {

using namespace keystest;

QELStatus passingSelfTest() { return QELError_NoErr; }

QELKeySet *g_root = nullptr;
const QELUserIDInfo *g_bobUID = nullptr;

// FIPS mode with the self-tests not yet run: the guard refuses, and a
// propagation still judges the certifications at the real time. The exit
// code names the first check that failed.
int propagateWhileTheGuardRefuses()
{
    qelFIPSSetSelfTestForTesting(QELSelfTest_Cipher, passingSelfTest);
    qelFIPSSetSelfTestForTesting(QELSelfTest_DSA, passingSelfTest);
    if (qelFIPSEnable() != QELError_NoErr)
        return 1;
    if (qelAPIGate("test", __LINE__) != QELError_SelfTestsNotExecuted)
        return 2;
    if (qelTrustNow() <= 1700000000u)
        return 3;
    if (qelTrustPropagateLocal(g_root, nullptr, qelTrustNow(), nullptr) != QELError_NoErr)
        return 4;
    if (g_bobUID->validity != 255)
        return 5; // the certifications are still current
    return 0;
}

class TrustClock : public ContextTest {};

TEST_F(TrustClock, PropagationKeepsItsClockWhileTheGuardRefuses)
{
    QELKeyDB *db = openOwned(readFile(dataPath("trustweb.gpg")));
    ASSERT_NE(db, nullptr);
    QELKeyObject *alice = nullptr, *bob = nullptr;
    for (QELKeyObject *k : liveKeys(db)) {
        std::size_t length = 0;
        const std::uint8_t *text = qelUserIDText(liveChildren(k, QELObjectType_UserID).front(), &length);
        const std::string uid(reinterpret_cast<const char *>(text), length);
        if (uid.rfind("Alice ", 0) == 0)
            alice = k;
        if (uid.rfind("Bob ", 0) == 0)
            bob = k;
    }
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);
    qelKeyObjSetAxiomatic(alice);
    QELKeySet *root = qelKeyDBRootSet(db);
    ASSERT_EQ(qelKeySigCheckSetWithProgress(root, nullptr, true, nullptr, nullptr, nullptr), QELError_NoErr);
    QELUserIDInfo *bobUID = qelKeyObjUserIDInfo(liveChildren(bob, QELObjectType_UserID).front());
    ASSERT_EQ(qelTrustPropagateLocal(root, nullptr, qelTrustNow(), nullptr), QELError_NoErr);
    ASSERT_EQ(bobUID->validity, 255);

    g_root = root;
    g_bobUID = bobUID;
    EXPECT_EQ(qeltest::runInChild(propagateWhileTheGuardRefuses), 0);
}

} // namespace
