// The fixture of the tests of which key a certificate or a CRL held in a
// key database counts as: a world of roots, CA keys and leaves made on the
// fly, the roads they take into a database, and what a test reads back.
// One named fixture for the test files that share the X509Signer suite.
#pragma once

#include "roadsdiff_x509_fixture.h"
#include "roads_fixture.h"

#include "../keys/keyio_fixture.h"

#include "qelClientKeyDB.h"
#include "qelEncode.h"
#include "qelPacketHeaderInternal.h"
#include "qelTrustProp.h"
#include "qelTestEnv.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace x509signer {


using namespace x509roads;
using x509gen::CertSpec;


constexpr std::int32_t kPKCS8 = 10012;

// The roads certificates take into the database a test reads.
enum class Road { Ring, Copy, Decode, Beside };
const char *const kRoadNames[] = {"committed and opened again", "copied into another database", "by a decode run",
                                  "its issuer held in a second database beside the check"};
constexpr Road kRoads[] = {Road::Ring, Road::Copy, Road::Decode};

inline Bytes cert(const CertSpec &s) { return x509gen::makeCert(s); }

inline CertSpec spec(const std::string &subject, const std::string &issuer, std::size_t key, std::size_t issuerKey,
              std::uint64_t serial, bool ca, bool keyIDs = true)
{
    CertSpec s = x509gen::certSpec(subject, issuer, key, issuerKey, serial, ca);
    s.aki = keyIDs;
    return s;
}

// A pool key's PKCS #8 PrivateKeyInfo.
inline Bytes pkcs8(std::size_t key)
{
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(x509gen::KeyPool::get().key(key));
    Bytes out = x509gen::der(info, i2d_PKCS8_PRIV_KEY_INFO);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// What `openssl verify -crl_check_all` says of a leaf under a CA the root
// certified, given the CRLs (written in the folder): its exit status and
// what it printed.
inline std::pair<int, std::string> opensslOfChain(const qeltest::TempDir &folder, const Bytes &root, const Bytes &ca,
                                                  const Bytes &leaf, const std::vector<Bytes> &crls)
{
    const auto write = [&](const std::string &name, const std::string &text) {
        std::ofstream(folder / name, std::ios::binary) << text;
    };
    std::string pems;
    for (const Bytes &c : crls)
        pems += x509gen::pem(c, "X509 CRL");
    write("root.pem", x509gen::pem(root, "CERTIFICATE"));
    write("ca.pem", x509gen::pem(ca, "CERTIFICATE"));
    write("leaf.pem", x509gen::pem(leaf, "CERTIFICATE"));
    write("crls.pem", pems);
    const std::string command = "openssl verify -crl_check_all -CAfile " + (folder / "root.pem") + " -untrusted " +
                                (folder / "ca.pem") + " -CRLfile " + (folder / "crls.pem") + " " +
                                (folder / "leaf.pem") + " > " + (folder / "verify.txt") + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(folder / "verify.txt");
    return {status, std::string(std::istreambuf_iterator<char>(in), {})};
}

// What follows a check beside a second database: nothing, or one of the
// roads by which the database leaves that database behind.
enum class After { Nothing, Reopen, Copy, CheckAlone };
const char *const kAfterNames[] = {"nothing", "committed and opened again", "copied into another database",
                                   "checked alone"};

// A root, two keys of a CA it certified, a leaf of the older key that a
// CRL of the newer revokes, and that CRL in a key block under the older.
struct CRLUnderAnotherKey {
    Bytes rootCert, oldCA, newCA, leaf;
    x509gen::GenCRL crl;
    Bytes block;
};

class X509Signer : public HeldTest {
protected:
    // The world above, its names made of the prefix; the CRL signed by
    // pool key `signer` (2, the newer key; 1, the older) and naming
    // `named` in its authority key identifier.
    CRLUnderAnotherKey crlUnderAnotherKey(const std::string &prefix, std::size_t signer = 2, std::size_t named = 2)
    {
        const std::string root = prefix + " Root", ca = prefix + " CA";
        CRLUnderAnotherKey w;
        w.rootCert = cert(spec(root, root, 0, 0, 1, true));
        w.oldCA = cert(spec(ca, root, 1, 0, 2, true));
        w.newCA = cert(spec(ca, root, 2, 0, 3, true));
        w.leaf = cert(spec(prefix + " leaf", ca, 3, 1, 101, false));
        x509gen::CRLSpec s;
        s.issuer = ca;
        s.key = signer;
        s.akiKey = named;
        s.thisUpdate = x509gen::kFirstCRL;
        s.serials = {101};
        s.number = 1;
        w.crl.der = x509gen::makeCRL(s);
        w.block = keyBlock(w.oldCA, w.crl);
        return w;
    }
    // The database after `after`: committed and opened again, a copy, or
    // itself (checked alone).
    QELKeyDB *leaving(QELKeyDB *db, After after)
    {
        switch (after) {
        case After::Nothing: break;
        case After::Reopen: return reopen(db);
        case After::Copy: return copyOf(db);
        case After::CheckAlone: EXPECT_EQ(check(db), 0); break;
        }
        return db;
    }

    // The database checked beside the second (way 0), propagated beside it
    // (1) or both (2); the second database is left as it was.
    void besideIt(QELKeyDB *db, QELKeyDB *second, int way)
    {
        const std::vector<std::string> before = roadstest::stepState(second);
        if (way != 1) {
            EXPECT_EQ(check(db, second), 0);
        }
        if (way != 0) {
            EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(db), second), 0);
        }
        EXPECT_EQ(roadstest::stepState(second), before) << "written into the second database";
    }
    static constexpr const char *kBesideWays[] = {"checked beside it", "propagated beside it",
                                                  "checked and propagated"};
    // f(road, way, after) for each road into the database, way beside the
    // second (besideIt) and road away from it (a copy is never committed),
    // traced after `name`.
    template <class F>
    void acrossBesideRoads(const std::string &name, F f)
    {
        for (const Road road : kRoads)
            for (int way = 0; way < 3; ++way)
                for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
                    if (road == Road::Copy && after == After::Reopen)
                        continue;
                    SCOPED_TRACE(name + ", " + kRoadNames[static_cast<int>(road)] + ", " + kBesideWays[way] +
                                 ", then " + kAfterNames[static_cast<int>(after)]);
                    f(road, way, after);
                }
    }

    // A leaf's key whose only certificate here is `stray` (by a key nowhere
    // certified), in a database given `here` with the root's private key
    // axiomatic, beside a second database given `there`: checked,
    // propagated or both beside it, the key reads as `both` reads it by
    // `leaf`. The second database's trust is brought up to date first, as
    // any reader of it brings it; or, where `secondsOwn` asks something of
    // it, its signatures are checked and it is asked before and after.
    void expectLeafBesideAsInBoth(QELKeyDB *both, const Bytes &leaf, const Bytes &stray, const std::vector<Bytes> &here,
                                  const std::vector<Bytes> &there, const Bytes &rootKey, const Bytes &root,
                                  const std::string &traceSuffix = "",
                                  const std::function<void(QELKeyDB *second)> &secondsOwn = nullptr)
    {
        for (const int way : {0, 1, 2}) {
            SCOPED_TRACE(std::string(kBesideWays[way]) + traceSuffix);
            QELKeyDB *db = fresh(here, &rootKey, &root);
            ASSERT_EQ(validity(db, stray), 1);
            QELKeyDB *second = newDB();
            for (const Bytes &c : there)
                ASSERT_EQ(importInto(second, c), 0);
            if (secondsOwn) {
                ASSERT_EQ(check(second), 0);
                secondsOwn(second);
            } else {
                ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0); // as any reader of it brings it
            }
            besideIt(db, second, way);
            EXPECT_EQ(validity(db, stray), validity(both, leaf));
            if (secondsOwn)
                secondsOwn(second);
        }
    }

    void TearDown() override
    {
        HeldTest::TearDown();
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        for (auto &[db, specs] : rings_) {
            EXPECT_EQ(qelFileSpecFree(specs.first), 0);
            EXPECT_EQ(qelFileSpecFree(specs.second), 0);
        }
    }

    // A database in new ring files of the test's folder.
    QELKeyDB *ringDB()
    {
        const std::string name = temp_ / ("ring" + std::to_string(rings_.size()));
        QELFileSpec *pub = nullptr, *sec = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (name + ".pub").c_str(), &pub), 0);
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (name + ".sec").c_str(), &sec), 0);
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, pub, sec, &db), 0);
        rings_.push_back({db, {pub, sec}});
        if (db != nullptr)
            dbs_.push_back(db);
        return db;
    }
    // The database of a ring committed, released and opened again.
    QELKeyDB *reopen(QELKeyDB *db)
    {
        const auto at = std::find_if(rings_.begin(), rings_.end(), [&](const auto &r) { return r.first == db; });
        EXPECT_NE(at, rings_.end());
        if (at == rings_.end())
            return db;
        EXPECT_EQ(qelKeyDBCommit(db), 0);
        release(db);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        QELKeyDB *again = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, at->second.first, at->second.second, &again), 0);
        at->first = again;
        if (again != nullptr)
            dbs_.push_back(again);
        return again;
    }
    // Every key of the database added to a new one.
    QELKeyDB *copyOf(QELKeyDB *db)
    {
        QELKeyDB *copy = newDB();
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), copy, nullptr), 0);
        return copy;
    }
    // A new database given the certificates, the root's private key made
    // axiomatic where it is given, checked.
    QELKeyDB *fresh(const std::vector<Bytes> &certs, const Bytes *rootKey = nullptr, const Bytes *root = nullptr)
    {
        QELKeyDB *db = newDB();
        for (const Bytes &c : certs)
            EXPECT_EQ(importInto(db, c), 0);
        if (rootKey != nullptr)
            trust(db, *rootKey, *root);
        EXPECT_EQ(check(db), 0);
        return db;
    }
    // The database, its root made axiomatic, checked and (but for a copy)
    // committed and opened again.
    QELKeyDB *trustedAndChecked(QELKeyDB *db, Road road, const Bytes &rootKey, const Bytes &root)
    {
        trust(db, rootKey, root);
        EXPECT_EQ(check(db), 0);
        return road != Road::Copy ? reopen(db) : db;
    }
    // A second database holding the certificates, its trust brought up to
    // date as any reader of it brings it.
    QELKeyDB *secondHolding(const std::vector<Bytes> &there)
    {
        QELKeyDB *second = newDB();
        for (const Bytes &c : there)
            EXPECT_EQ(importInto(second, c), 0);
        EXPECT_EQ(qelKeyDBTrustUpToDate(second), 0);
        return second;
    }
    QELKeyDB *secondHolding(const Bytes &there) { return secondHolding(std::vector<Bytes>{there}); }
    // The validity a fresh database of the certificates, its root made
    // axiomatic, reads of the key of `of`.
    std::int32_t freshValidity(const std::vector<Bytes> &certs, const Bytes &of, const Bytes &rootKey,
                               const Bytes &root)
    {
        return validity(fresh(certs, &rootKey, &root), of);
    }
    // The root's private key taken in beside its certificate and made
    // axiomatic.
    void trust(QELKeyDB *db, const Bytes &rootKey, const Bytes &root)
    {
        ASSERT_EQ(importInto(db, rootKey, kPKCS8), 0);
        QELKeyObject *key = keyOf(db, root);
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(qelKeySetAxiomatic(key, 1, qelOptionLastOption(ctx)), 0);
    }
    // A database of the road's kind (in memory for a copy, else on rings)
    // given the certificates: in one decode run on the decode road, else
    // imported one by one.
    QELKeyDB *given(Road road, const std::vector<Bytes> &certs)
    {
        QELKeyDB *db = road == Road::Copy ? newDB() : ringDB();
        if (db == nullptr)
            return nullptr;
        if (road == Road::Decode) {
            EXPECT_EQ(decodeInto(db, x509gen::degeneratePKCS7(certs, {})), 0);
        } else {
            for (const Bytes &c : certs)
                EXPECT_EQ(importInto(db, c), 0);
        }
        return db;
    }
    // The certificates as the road brings them into a fresh database: on
    // the decode road one PKCS #7 of them all (a set, its certificates in
    // DER order, which decides the order of a key's names: a key with no
    // primary mark reads as its first, and trust a CA certificate hands it
    // leads on through its first), else one by one in the order given.
    static std::vector<Bytes> asBrought(Road road, const std::vector<Bytes> &certs)
    {
        return road == Road::Decode ? std::vector<Bytes>{x509gen::degeneratePKCS7(certs, {})} : certs;
    }
    // A step bringing certificates: PEM or DER imports one by one, one
    // PKCS #7 of them all imported or in a decode run, or a decode run of
    // each one's DER.
    enum class Brought { PEMImports, DERImports, PKCS7Imported, PKCS7Decoded, DERDecoded };
    static constexpr const char *kBroughtNames[] = {"PEM, one import each", "DER, one import each",
                                                    "one PKCS #7 imported", "one PKCS #7 in a decode run",
                                                    "DER, one decode run each"};
    void bring(QELKeyDB *db, Brought by, const std::vector<Bytes> &certs)
    {
        if (by == Brought::PKCS7Imported || by == Brought::PKCS7Decoded) {
            const Bytes bundle = x509gen::degeneratePKCS7(certs, {});
            EXPECT_EQ(by == Brought::PKCS7Imported ? importInto(db, bundle) : decodeInto(db, bundle), 0);
            return;
        }
        for (const Bytes &c : certs) {
            if (by == Brought::PEMImports) {
                const std::string text = x509gen::pem(c, "CERTIFICATE");
                EXPECT_EQ(importInto(db, Bytes(text.begin(), text.end()), kPEM), 0);
            } else {
                EXPECT_EQ(by == Brought::DERImports ? importInto(db, c) : decodeInto(db, c), 0);
            }
        }
    }
    // Once a link's maker is certified, the link (fully valid) hands down:
    // the leaf past it reads `expected` at once, after a commit and reopen,
    // and after a check.
    void expectLinkHandsDown(QELKeyDB *db, const Bytes &link, const Bytes &leaf, std::int32_t expected)
    {
        EXPECT_EQ(validity(db, leaf), expected) << "at once";
        EXPECT_EQ(validity(db, link), 3) << "at once";
        db = reopen(db);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(validity(db, leaf), expected) << "after a commit and reopen";
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(validity(db, leaf), expected) << "after a check";
    }
    // The certificate's key taken out, or the certificate alone.
    static QELStatus removeOf(QELKeyDB *db, const Bytes &c, bool certificateOnly)
    {
        return qelKeyObjRemove(certificateOnly ? keystest::certificateSignature(db, c) : keyOf(db, c));
    }
    static QELKeyObject *keyOf(QELKeyDB *db, const Bytes &c)
    {
        QELKeyObject *sig = keystest::certificateSignature(db, c);
        return sig != nullptr ? qelKeyObjTopKey(sig) : nullptr;
    }
    std::int32_t validity(QELKeyDB *db, const Bytes &c) { return statesOf(db, c, true).validity; }
    bool boolOf(QELKeyDB *db, const Bytes &c, std::int32_t property)
    {
        std::uint8_t value = 0;
        QELKeyObject *key = keyOf(db, c);
        EXPECT_NE(key, nullptr);
        if (key != nullptr) {
            EXPECT_EQ(qelKeyObjGetBoolProperty(key, property, &value), 0);
        }
        return value != 0;
    }
    static std::int32_t onVerdict(QELContext *, QELEvent *event, void *user)
    {
        auto *seen = static_cast<std::pair<std::vector<QELEventSignature>, std::vector<QELStatus>> *>(user);
        if (event->kind == QELEvent_Signature)
            seen->first.push_back(event->data.signature);
        if (event->kind == QELEvent_Warning)
            seen->second.push_back(event->data.error.status);
        return 0;
    }

    // A message checked against the database: its verdicts and the run's
    // warnings.
    std::pair<std::vector<QELEventSignature>, std::vector<QELStatus>> verdicts(QELKeyDB *db, const Bytes &message)
    {
        std::pair<std::vector<QELEventSignature>, std::vector<QELStatus>> seen;
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                            qelOptionTargetKeyDB(ctx, db), qelOptionEventHandler(ctx, onVerdict, &seen),
                            qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                  0);
        return seen;
    }

    // What a fresh database reads, given these certificates in this order
    // and then a key block by a decode run, checked.
    Answers freshAnswers(const std::vector<Bytes> &certs, const Bytes &block)
    {
        QELKeyDB *f = newDB();
        for (const Bytes &c : certs)
            EXPECT_EQ(importInto(f, c), 0);
        EXPECT_EQ(decodeInto(f, block, 0), 0);
        EXPECT_EQ(check(f), 0);
        const Answers a = answersOf(f);
        release(f);
        return a;
    }

    qeltest::TempDir temp_{"qelx509signer"};
    std::vector<std::pair<QELKeyDB *, std::pair<QELFileSpec *, QELFileSpec *>>> rings_;
};

} // namespace x509signer
