// A database the service holds, checked beside a second database the
// service holds too: the client reads what the check found at once, as a
// client in process does (a key the service names as changed is fetched
// again with its user IDs and signatures); and the service's commit writes
// what the first database alone answers, so that its rings, opened fresh,
// read as a fresh open of what they hold.
#include "rpcrings_fixture.h"
#include "../pipeline/roadsdiff_x509_gen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rpctest;

auto *const g_env = qeltest::addHomeEnvironment("qelrpcbeside");

class RPCBeside : public RPCRings {
protected:
    static void SetUpTestSuite() { startService(g_env->dir()); }

    // While it lives, every call of this thread runs in this process, as in
    // a client without the service.
    struct InProcess {
        explicit InProcess(bool on) : on(on)
        {
            if (on)
                qelRPCSetServingThreadForTesting(true);
        }
        ~InProcess()
        {
            if (on)
                qelRPCSetServingThreadForTesting(false);
        }
        bool on;
    };

    // D (rings `name`) checked beside G through the service: the client
    // reads `beside` at once, as a client in process does; committed, the
    // rings the service wrote read as `own`, opened fresh.
    void checkedBesideThenCommitted(const std::string &name, QELKeyDB *d, QELKeyDB *g, const Read &read,
                                    const std::string &beside, const std::string &own)
    {
        // Read first, as a client does: what the check changes in the
        // nodes fetched so is fetched again.
        static_cast<void>(read(d));
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 1, nullptr, nullptr), QELError_NoErr);
        EXPECT_EQ(read(d), beside) << "checked beside G";
        ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
        // Within the run D answers as the check beside G was asked for,
        // as a commit in process leaves it: the commit writes what D alone
        // answers, and changes nothing D answers.
        EXPECT_EQ(read(d), beside) << "committed, within the run";
        EXPECT_EQ(openedFresh(name, read), own) << "the rings the service wrote, opened fresh";
        EXPECT_EQ(qelKeyDBRelease(g), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
        EXPECT_EQ(qelKeyDBCloseUnreferenced(context), QELError_NoErr);
        QELKeyDB *reopened = rings(name);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(read(reopened), own) << "opened again through the service";
        EXPECT_EQ(qelKeyDBRelease(reopened), QELError_NoErr);
    }
};

// OpenPGP: G holds O's trust signature on I, which certifies T; D holds O
// (its axiomatic key) and T. Beside G, T is valid through I.
TEST_F(RPCBeside, WhatACheckFoundThroughAnOpenPGPIntroducerThereIsNotWrittenAsOwn)
{
    const Bytes held = keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/tsigrev.held");
    const Read read = [&](QELKeyDB *db) {
        return "O " + std::to_string(validity(named(db, "o"))) + ", T " + std::to_string(validity(named(db, "t")));
    };
    madeHere("own", blocksOf(held, {"o", "t"}), "o");
    const std::string own = openedFresh("own", read);
    ASSERT_EQ(own, "O 3, T 1");
    madeHere("pgp", blocksOf(held, {"o"}), "o");
    QELKeyDB *d = rings("pgp"), *g = nullptr, *t = nullptr;
    ASSERT_NE(d, nullptr);
    const Bytes tBlock = blocksOf(held, {"t"});
    ASSERT_EQ(qelKeyDBOpenFromBuffer(context, tBlock.data(), tBlock.size(), &t), QELError_NoErr);
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(t), d, nullptr), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(t), QELError_NoErr);
    ASSERT_EQ(qelKeyDBOpenFromBuffer(context, held.data(), held.size(), &g), QELError_NoErr);
    checkedBesideThenCommitted("pgp", d, g, read, "O 3, T 3", own);
}

// Edits of D's keys through the service after a check beside G read as
// the same steps in a client without the service (every call run in this
// process): at once, after the commit within the run, and in the rings
// written, opened fresh. The edit brings trust up to date from the key it
// changed, as in process, not over every key without G.
TEST_F(RPCBeside, EditsAfterACheckBesideReadAsInProcess)
{
    const std::string dir = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/";
    const Bytes held = keystest::readFile(dir + "tsigrev.held");
    Bytes pgpOwn = blocksOf(held, {"o", "t"});
    const Bytes m = blocksOf(keystest::readFile(dir + "marginal.held"), {"m1"});
    pgpOwn.insert(pgpOwn.end(), m.begin(), m.end());
    const Read pgpRead = [&](QELKeyDB *db) {
        std::string out;
        for (const char *n : {"o", "t", "m1"})
            out += std::string(out.empty() ? "" : ", ") + n + " " + std::to_string(validity(named(db, n)));
        return out;
    };
    const Bytes root = x509gen::makeCert("Edit Root", "Edit Root", 71, 71, 1);
    const Bytes ca = x509gen::makeCert("Edit CA", "Edit Root", 72, 71, 2);
    const Bytes leaf = x509gen::makeCert("Leaf through the edit CA", "Edit CA", 73, 72, 101, false);
    const Bytes other = x509gen::makeCert("Another leaf of the root", "Edit Root", 74, 71, 102, false);
    const Bytes listing = x509gen::crlOfDay("Edit Root", 71, 0, {102}), newer = x509gen::crlOfDay("Edit Root", 71, 1, {});
    const Read x509Read = [&](QELKeyDB *db) { return certificate(db, leaf) + "; " + certificate(db, other); };
    const auto keyOf = [](QELKeyDB *db, const Bytes &der) {
        QELKeyObject *sig = keystest::certificateSignature(db, der);
        return sig != nullptr ? qelKeyObjTopKey(sig) : nullptr;
    };
    const auto trust = [](QELKeyObject *k) { return qelKeySetOwnerTrust(k, 5); };
    const auto toggled = [](QELKeyObject *k) {
        const QELStatus s = qelKeySetEnabled(k, 0);
        return s != QELError_NoErr ? s : qelKeySetEnabled(k, 1);
    };
    struct Case {
        const char *name;
        bool x509;
        std::function<QELKeyObject *(QELKeyDB *)> key;
        std::function<QELStatus(QELKeyObject *)> edit;
    };
    const Case cases[] = {
        {"pgp-m-trust", false, [](QELKeyDB *db) { return named(db, "m1"); }, trust},
        {"pgp-m-enabled", false, [](QELKeyDB *db) { return named(db, "m1"); }, toggled},
        {"pgp-t-trust", false, [](QELKeyDB *db) { return named(db, "t"); }, trust},
        {"x509-other-trust", true, [&](QELKeyDB *db) { return keyOf(db, other); }, trust},
        {"x509-other-enabled", true, [&](QELKeyDB *db) { return keyOf(db, other); }, toggled},
        {"x509-leaf-trust", true, [&](QELKeyDB *db) { return keyOf(db, leaf); }, trust},
        {"crl-leaf-trust", true, [&](QELKeyDB *db) { return keyOf(db, leaf); }, trust},
        {"crl-leaf-enabled", true, [&](QELKeyDB *db) { return keyOf(db, leaf); }, toggled},
        {"crl-other-trust", true, [&](QELKeyDB *db) { return keyOf(db, other); }, trust},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Read &read = c.x509 ? x509Read : pgpRead;
        std::string answers[2][4];
        for (int road = 0; road < 2; ++road) {
            const std::string name = std::string("edit-") + c.name + (road == 0 ? "-service" : "-here");
            if (!c.x509)
                madeHere(name, pgpOwn, "o");
            InProcess here(road == 1);
            QELKeyDB *d = nullptr, *g = nullptr;
            ASSERT_EQ(qelKeyDBOpenFiles(context, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, spec(name + ".pub"),
                                        spec(name + ".sec"), &d),
                      QELError_NoErr);
            ASSERT_EQ(qelKeyDBIsRemote(d), road == 0);
            const bool crl = std::string(c.name).starts_with("crl");
            if (c.x509) {
                for (const Bytes &o : {root, leaf, other})
                    ASSERT_EQ(importInto(d, o), QELError_NoErr);
                ASSERT_EQ(importInto(d, x509gen::pkcs8(71), kPKCS8), QELError_NoErr);
                ASSERT_EQ(qelKeySetAxiomatic(keyOf(d, root), 1, qelOptionLastOption(context)), QELError_NoErr);
                if (crl) {
                    ASSERT_EQ(importInto(d, listing), QELError_NoErr);
                    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), nullptr, 1, nullptr, nullptr),
                              QELError_NoErr);
                }
                g = crl ? second({root, newer}) : second({ca});
            } else {
                ASSERT_EQ(qelKeyDBOpenFromBuffer(context, held.data(), held.size(), &g), QELError_NoErr);
            }
            ASSERT_NE(g, nullptr);
            static_cast<void>(read(d)); // what the client mirrors before the check
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 1, nullptr, nullptr), QELError_NoErr);
            answers[road][0] = read(d);
            ASSERT_EQ(c.edit(c.key(d)), QELError_NoErr);
            answers[road][1] = read(d);
            ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
            answers[road][2] = read(d);
            EXPECT_EQ(qelKeyDBRelease(g), QELError_NoErr);
            EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
            answers[road][3] = openedFresh(name, read);
        }
        const char *when[] = {"checked beside G", "edited", "committed", "the rings written, opened fresh"};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(answers[0][i], answers[1][i]) << when[i];
    }
}

// X.509: G alone holds the CA's certificate; D holds the root (its key
// axiomatic) and the CA's leaf. Beside G, the leaf is valid through the
// root; its certificate rests on G's CA certificate.
TEST_F(RPCBeside, WhatACheckFoundThroughAnX509CAThereIsNotWrittenAsOwn)
{
    const Bytes root = x509gen::makeCert("Lent Root", "Lent Root", 53, 53, 1);
    const Bytes ca = x509gen::makeCert("Lent CA", "Lent Root", 54, 53, 2);
    const Bytes leaf = x509gen::makeCert("Leaf through the lent CA", "Lent CA", 55, 54, 101, false);
    const Bytes rootKey = x509gen::pkcs8(53);
    const Read read = [&](QELKeyDB *db) { return certificate(db, leaf); };
    const auto given = [&](const std::string &name) {
        QELKeyDB *db = rings(name, {root, leaf});
        if (db == nullptr)
            return db;
        EXPECT_EQ(importInto(db, rootKey, kPKCS8), QELError_NoErr);
        QELKeyObject *sig = keystest::certificateSignature(db, root);
        EXPECT_NE(sig, nullptr);
        if (sig != nullptr) {
            EXPECT_EQ(qelKeySetAxiomatic(qelKeyObjTopKey(sig), 1, qelOptionLastOption(context)), QELError_NoErr);
        }
        return db;
    };
    const std::string own = committedFresh("x509own", given, read);
    ASSERT_EQ(own.find("validity 3"), std::string::npos) << own;
    QELKeyDB *d = given("x509");
    ASSERT_NE(d, nullptr);
    QELKeyDB *g = second({ca});
    ASSERT_NE(g, nullptr);
    checkedBesideThenCommitted("x509", d, g, read, "checked valid, key validity 3", own);
}

// X.509: a CRL of the root held in D lists the leaf; a newer CRL of the
// same key and scope, held in G only, does not. Beside G the leaf reads not
// revoked (the newer CRL decides); the mark rests on D's own CRL all the
// same, and D's rings read it revoked.
TEST_F(RPCBeside, AMarkAnX509CRLThereLiftedIsNotWrittenAsLifted)
{
    const std::string rootName = "Listing Root";
    const Bytes root = x509gen::makeCert(rootName, rootName, 56, 56, 1);
    const Bytes leaf = x509gen::makeCert("Leaf the older CRL lists", rootName, 57, 56, 101, false);
    const auto crl = [&](int day, std::vector<std::uint64_t> serials) {
        return x509gen::crlOfDay(rootName, 56, day, std::move(serials));
    };
    const Bytes listing = crl(0, {101}), newer = crl(1, {});
    const Read read = [&](QELKeyDB *db) { return certificate(db, leaf); };
    const auto given = [&](const std::string &name) {
        QELKeyDB *db = rings(name, {root, leaf, listing});
        if (db != nullptr) {
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 1, nullptr, nullptr), QELError_NoErr);
        }
        return db;
    };
    const std::string own = committedFresh("crlown", given, read);
    ASSERT_NE(own.find("revoked"), std::string::npos) << own;
    QELKeyDB *d = given("crl");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(read(d), own);
    QELKeyDB *g = second({root, newer});
    ASSERT_NE(g, nullptr);
    checkedBesideThenCommitted("crl", d, g, read, "checked valid, key validity 1", own);
}

} // namespace
