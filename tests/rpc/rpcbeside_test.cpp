// A database the service holds, checked beside a second database the
// service holds too: the client reads what the check found at once, as a
// client in process does (a key the service names as changed is fetched
// again with its user IDs and signatures); and the service's commit writes
// what the first database alone answers, so that its rings, opened fresh,
// read as a fresh open of what they hold.
#include "../keys/keys_fixture.h"
#include "../pipeline/roadsdiff_x509_gen.h"

#include "qelClientKeyDB.h"
#include "qelContextInternal.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDB.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyDBOpenInternal.h"
#include "qelKeyMan.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelRPCClientInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"
#include "qelTestService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using qeltest::TestService;
using Bytes = std::vector<std::uint8_t>;

auto *const g_env = qeltest::addHomeEnvironment("qelrpcbeside");

constexpr std::int32_t kDER = 10000, kPKCS8 = 10012;

class RPCBeside : public ::testing::Test {
protected:
    // What a test reads of a database.
    using Read = std::function<std::string(QELKeyDB *)>;

    static void SetUpTestSuite()
    {
        qelRPCResetForTesting();
        service = new TestService(TestService::InChild{}, g_env->dir() + "/beside");
        ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), QELError_NoErr);
        qelRPCSetSocketPathForTesting(service->path().c_str());
        ASSERT_EQ(qelRPCConnect(1), QELError_NoErr);
        ASSERT_EQ(qelContextNew(QELSDKVersion, &context), QELError_NoErr);
    }
    static void TearDownTestSuite()
    {
        static_cast<void>(qelContextFree(context));
        static_cast<void>(qelSDKForceCleanup());
        delete service;
        qelRPCResetForTesting();
        qelRPCSetSocketPathForTesting(nullptr);
    }
    void TearDown() override
    {
        for (QELFileSpec *s : specs)
            EXPECT_EQ(qelFileSpecFree(s), QELError_NoErr);
    }

    QELFileSpec *spec(const std::string &name)
    {
        QELFileSpec *s = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(context), (g_env->dir() + "/" + name).c_str(), &s),
                  QELError_NoErr);
        specs.push_back(s);
        return s;
    }
    // Rings `name`.pub/.sec opened through the service, writable, the DER
    // objects imported.
    QELKeyDB *rings(const std::string &name, std::initializer_list<Bytes> objects = {})
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(context, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, spec(name + ".pub"),
                                    spec(name + ".sec"), &db),
                  QELError_NoErr);
        EXPECT_TRUE(db == nullptr || qelKeyDBIsRemote(db));
        for (const Bytes &o : objects)
            EXPECT_EQ(db != nullptr ? importInto(db, o) : QELError_NoErr, QELError_NoErr);
        return db;
    }
    // The rings `name`.pub/.sec read here (not through the service), from
    // copies of their files, so that nothing the service holds answers.
    std::string openedFresh(const std::string &name, const Read &read)
    {
        const std::string copy = name + "-fresh" + std::to_string(++copies);
        for (const char *ext : {".pub", ".sec"})
            std::filesystem::copy_file(g_env->dir() + "/" + name + ext, g_env->dir() + "/" + copy + ext);
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFilesLocal(context, QELKeyDBOpen_ReadOnly, spec(copy + ".pub"), spec(copy + ".sec"),
                                         &db),
                  QELError_NoErr);
        if (db == nullptr)
            return "not opened";
        const std::string out = read(db);
        EXPECT_EQ(qelKeyDBReleaseLocal(db), QELError_NoErr);
        EXPECT_EQ(qelKeyDBCloseUnreferencedLocal(context), QELError_NoErr);
        return out;
    }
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
        EXPECT_EQ(openedFresh(name, read), own) << "the rings the service wrote, opened fresh";
        EXPECT_EQ(qelKeyDBRelease(g), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
    }

    // The rings `name` as `given` makes them, committed through the service
    // and read fresh.
    std::string committedFresh(const std::string &name, const std::function<QELKeyDB *(const std::string &)> &given,
                               const Read &read)
    {
        QELKeyDB *db = given(name);
        if (db == nullptr)
            return "not made";
        EXPECT_EQ(qelKeyDBCommit(db), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        return openedFresh(name, read);
    }
    // A second database through the service, in memory, holding `objects`.
    static QELKeyDB *second(std::initializer_list<Bytes> objects)
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBNewInMemory(context, &db), QELError_NoErr);
        for (const Bytes &o : objects)
            EXPECT_EQ(importInto(db, o), QELError_NoErr);
        return db;
    }

    static std::int32_t validity(QELKeyObject *key)
    {
        std::int32_t value = -1;
        EXPECT_NE(key, nullptr);
        if (key != nullptr) {
            EXPECT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_Validity, &value), QELError_NoErr);
        }
        return value;
    }
    static QELStatus importInto(QELKeyDB *target, const Bytes &input, std::int32_t format = kDER)
    {
        QELKeyDB *taken = nullptr;
        QELStatus s = qelImportKeys(context, &taken, qelOptionInputBuffer(context, input.data(), input.size()),
                                    qelOptionInputFormat(context, format), qelOptionTargetKeyDB(context, target),
                                    qelOptionLastOption(context));
        if (s == QELError_NoErr)
            s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(taken), target, nullptr);
        if (taken != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(taken), QELError_NoErr);
        }
        return s;
    }

    // A certificate's states and its key's validity.
    static std::string certificate(QELKeyDB *db, const Bytes &der)
    {
        QELKeyObject *sig = keystest::certificateSignature(db, der);
        if (sig == nullptr)
            return "not held";
        return std::string(qelSigIsChecked(sig) ? "checked" : "unchecked") +
               (qelSigIsValid(sig) ? " valid" : " not valid") + (qelSigIsRevokedByCRL(sig) ? " revoked" : "") +
               ", key validity " + std::to_string(validity(qelKeyObjTopKey(sig)));
    }

    static TestService *service;
    static QELContext *context;
    std::vector<QELFileSpec *> specs;
    int copies = 0;
};
TestService *RPCBeside::service = nullptr;
QELContext *RPCBeside::context = nullptr;

// OpenPGP: G holds O's trust signature on I, which certifies T; D holds O
// (its axiomatic key) and T. Beside G, T is valid through I.
TEST_F(RPCBeside, WhatACheckFoundThroughAnOpenPGPIntroducerThereIsNotWrittenAsOwn)
{
    const Bytes held = keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/tsigrev.held");
    const auto named = [](QELKeyDB *db, const char *name) {
        return keystest::keyWithUserID(db, std::string("<") + name + "@example.org>");
    };
    const Read read = [&](QELKeyDB *db) {
        return "O " + std::to_string(validity(named(db, "o"))) + ", T " + std::to_string(validity(named(db, "t")));
    };
    // D's rings hold O, axiomatic, made here (the service marks only a key
    // with its secret axiomatic); T comes through the service.
    const auto blocks = [&](std::initializer_list<const char *> names) {
        QELKeyDB *source = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBufferLocal(context, held.data(), held.size(), &source), QELError_NoErr);
        std::vector<QELKeyObject *> keys;
        for (const char *n : names)
            keys.push_back(named(source, n));
        Bytes out = keystest::keyBlocksBytes(keys);
        EXPECT_EQ(qelKeyDBReleaseLocal(source), QELError_NoErr);
        return out;
    };
    const auto make = [&](const std::string &name, std::initializer_list<const char *> names) {
        const Bytes chosen = blocks(names);
        QELKeyDB *source = nullptr, *made = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBufferLocal(context, chosen.data(), chosen.size(), &source), QELError_NoErr);
        ASSERT_EQ(qelKeyDBOpenFilesLocal(context, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, spec(name + ".pub"),
                                         spec(name + ".sec"), &made),
                  QELError_NoErr);
        ASSERT_EQ(qelKeyDBAddKeySetLocal(qelKeyDBRootSet(source), made, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBReleaseLocal(source), QELError_NoErr);
        qelKeyObjSetAxiomatic(named(made, "o"));
        qelKeyDBMarkTrustStale(made);
        ASSERT_EQ(qelKeyDBCommitLocal(made, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBReleaseLocal(made), QELError_NoErr);
        EXPECT_EQ(qelKeyDBCloseUnreferencedLocal(context), QELError_NoErr);
    };
    make("own", {"o", "t"});
    const std::string own = openedFresh("own", read);
    ASSERT_EQ(own, "O 3, T 1");
    make("pgp", {"o"});
    QELKeyDB *d = rings("pgp"), *g = nullptr, *t = nullptr;
    ASSERT_NE(d, nullptr);
    const Bytes tBlock = blocks({"t"});
    ASSERT_EQ(qelKeyDBOpenFromBuffer(context, tBlock.data(), tBlock.size(), &t), QELError_NoErr);
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(t), d, nullptr), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(t), QELError_NoErr);
    ASSERT_EQ(qelKeyDBOpenFromBuffer(context, held.data(), held.size(), &g), QELError_NoErr);
    checkedBesideThenCommitted("pgp", d, g, read, "O 3, T 3", own);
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
        x509gen::CRLSpec s;
        s.issuer = rootName;
        s.key = s.akiKey = 56;
        s.thisUpdate = x509gen::kFirstCRL + 86400 * day;
        s.serials = std::move(serials);
        s.number = day + 1;
        return x509gen::makeCRL(s);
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
