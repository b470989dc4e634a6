// A commit of rings the service holds: the service checks what nobody had
// weighed and writes each key as it then stands, and names every key whose
// objects moved for the client to fetch again. Read within the run after
// the commit, the client's mirror reads as the rings written, opened fresh:
// a key the commit wrote but did not name would read as the client fetched
// it before.
#include "rpcrings_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace rpctest;

auto *const g_env = qeltest::addHomeEnvironment("qelrpccommitted");

class RPCCommitted : public RPCRings {
protected:
    static void SetUpTestSuite() { startService(g_env->dir()); }

    // Every key's validity and the state of each signature on its user IDs
    // (c: checked, v: valid, -: neither), in the database's order.
    static std::string everything(QELKeyDB *db)
    {
        std::string out;
        for (QELKeyObject *k : keystest::liveKeys(db)) {
            out += keystest::nameOf(k) + " " + std::to_string(validity(k)) + ":";
            for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID)) {
                out += " [";
                for (QELKeyObject *s : keystest::liveChildren(u, QELObjectType_Signature))
                    out += std::string(qelSigIsChecked(s) ? "c" : "-") + (qelSigIsValid(s) ? "v" : "-") + " ";
                out += "]";
            }
            out += "\n";
        }
        return out;
    }
};

// Rings of two webs of trust (one of them O's, axiomatic; the other's keys
// certified by a key the rings do not hold), opened through the service
// and read whole, so that the client holds every key; an owner trust set;
// then committed. The commit weighs every signature the reads left
// unweighed; read again at once, every key reads as in the rings written,
// opened fresh.
TEST_F(RPCCommitted, TheClientReadsEveryKeyTheCommitWroteAsWritten)
{
    const std::string dir = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/";
    Bytes held = keystest::readFile(dir + "tsigrev.held");
    const Bytes others = blocksOf(keystest::readFile(dir + "marginal.held"), {"m1", "m2", "t"});
    held.insert(held.end(), others.begin(), others.end());
    madeHere("webs", held, "o");
    QELKeyDB *d = rings("webs");
    ASSERT_NE(d, nullptr);
    static_cast<void>(everything(d)); // what the client fetched
    // An edit, for the commit to write the rings.
    ASSERT_EQ(qelKeySetOwnerTrust(named(d, "m2"), 5), QELError_NoErr);
    const std::string before = everything(d);
    ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
    const std::string committed = everything(d);
    EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
    const std::string fresh = openedFresh("webs", everything);
    EXPECT_EQ(committed, fresh) << "before the commit:\n" << before;
    // The commit moved something the client had fetched: the test reaches
    // what the commit names.
    EXPECT_NE(before, fresh);
}

} // namespace
