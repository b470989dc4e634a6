// Rings held by an SDK service in a child process, made, filled and read
// through it, and read again here from copies of the files it wrote, so that
// what the client reads can be set against what a fresh open of the same
// held objects computes.
#pragma once

#include "../keys/keys_fixture.h"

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
#include "qelTestHooks.h"
#include "qelTestService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace rpctest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int32_t kOpenPGP = 0, kDER = 10000, kPKCS8 = 10012;

class RPCRings : public ::testing::Test {
protected:
    // What a test reads of a database.
    using Read = std::function<std::string(QELKeyDB *)>;

    // The service, started in a child process whose files live in `home`.
    static void startService(const std::string &homeDir)
    {
        home = homeDir;
        qelRPCResetForTesting();
        service = new qeltest::TestService(qeltest::TestService::InChild{}, home + "/service");
        ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), QELError_NoErr);
        qelRPCSetSocketPathForTesting(service->path().c_str());
        ASSERT_EQ(qelRPCConnect(1), QELError_NoErr);
        ASSERT_EQ(qelContextNew(QELSDKVersion, &context), QELError_NoErr);
    }
    static void TearDownTestSuite()
    {
        static_cast<void>(qelContextFree(context));
        context = nullptr;
        static_cast<void>(qelSDKForceCleanup());
        delete service;
        service = nullptr;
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
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(context), (home + "/" + name).c_str(), &s),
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
    // Rings `name`.pub/.sec opened here (not through the service), writable:
    // the road a client of rings in its own process takes.
    QELKeyDB *ringsHere(const std::string &name)
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFilesLocal(context, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, spec(name + ".pub"),
                                         spec(name + ".sec"), &db),
                  QELError_NoErr);
        EXPECT_TRUE(db == nullptr || !qelKeyDBIsRemote(db));
        return db;
    }
    // The rings `name`.pub/.sec read here (not through the service), from
    // copies of their files, so that nothing the service holds answers.
    std::string openedFresh(const std::string &name, const Read &read)
    {
        const std::string copy = name + "-fresh" + std::to_string(++copies);
        for (const char *ext : {".pub", ".sec"})
            std::filesystem::copy_file(home + "/" + name + ext, home + "/" + copy + ext);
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
    // The OpenPGP key `name`@example.org of a database.
    static QELKeyObject *named(QELKeyDB *db, const std::string &name)
    {
        return keystest::keyWithUserID(db, "<" + name + "@example.org>");
    }
    // The blocks of the keys `names` of a ring's bytes `held`, read here.
    static Bytes blocksOf(const Bytes &held, std::initializer_list<const char *> names)
    {
        QELKeyDB *source = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBufferLocal(context, held.data(), held.size(), &source), QELError_NoErr);
        if (source == nullptr)
            return {};
        std::vector<QELKeyObject *> keys;
        for (const char *n : names)
            keys.push_back(named(source, n));
        Bytes out = keystest::keyBlocksBytes(keys);
        EXPECT_EQ(qelKeyDBReleaseLocal(source), QELError_NoErr);
        return out;
    }
    // Rings `name` made here, not through the service (which marks only a
    // key with its secret axiomatic), holding the key blocks `blocks`, the
    // key `axiomatic` axiomatic.
    void madeHere(const std::string &name, const Bytes &blocks, const char *axiomatic)
    {
        QELKeyDB *source = nullptr, *made = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBufferLocal(context, blocks.data(), blocks.size(), &source), QELError_NoErr);
        ASSERT_EQ(qelKeyDBOpenFilesLocal(context, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, spec(name + ".pub"),
                                         spec(name + ".sec"), &made),
                  QELError_NoErr);
        ASSERT_EQ(qelKeyDBAddKeySetLocal(qelKeyDBRootSet(source), made, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBReleaseLocal(source), QELError_NoErr);
        qelKeyObjSetAxiomatic(named(made, axiomatic));
        qelKeyDBMarkTrustStale(made);
        ASSERT_EQ(qelKeyDBCommitLocal(made, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBReleaseLocal(made), QELError_NoErr);
        EXPECT_EQ(qelKeyDBCloseUnreferencedLocal(context), QELError_NoErr);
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
    // Imports `input` (read against `target`) and adds what it gave there.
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
        // Its key's validity is asked first (computing it checks the
        // certificates it rests on, as a commit does), then the certificate
        // read: in one expression each compiler would pick the order.
        const std::string keyValidity = std::to_string(validity(qelKeyObjTopKey(sig)));
        return std::string(qelSigIsChecked(sig) ? "checked" : "unchecked") +
               (qelSigIsValid(sig) ? " valid" : " not valid") + (qelSigIsRevokedByCRL(sig) ? " revoked" : "") +
               ", key validity " + keyValidity;
    }

    static inline qeltest::TestService *service = nullptr;
    static inline QELContext *context = nullptr;
    static inline std::string home;
    std::vector<QELFileSpec *> specs;
    int copies = 0;
};

} // namespace rpctest
