// A certificate held in a key database counts only as the key that verified
// it, on every road it came and after every reopen: an outsider's root of a
// trusted CA's name lends its leaf nothing; removing the key (or the
// certificate) that made a key of the name the signer judges again what it
// signed; a new key of a CA's name checks again what was found not valid
// under the name; a certificate no held key verifies binds and widens
// nothing; an X.509 root made axiomatic stays so; a CA key pair held as two
// keys signs one series of CRLs; a revoked mark found beside a second
// database lasts until every CRL that set it is held. Each on the roads of a
// ring committed and opened again, a copy into another database and a
// decode run, beside a fresh database of what is held.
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

#include <map>
#include <string>
#include <vector>

namespace {

using namespace x509roads;
using x509gen::CertSpec;

const auto *const gEnv = qeltest::addHomeEnvironment("qelx509signer", qeltest::HomeEnvironment::SDK::Up);

constexpr std::int32_t kPKCS8 = 10012;

// The roads certificates take into the database a test reads.
enum class Road { Ring, Copy, Decode, Beside };
const char *const kRoadNames[] = {"committed and opened again", "copied into another database", "by a decode run",
                                  "its issuer held in a second database beside the check"};
constexpr Road kRoads[] = {Road::Ring, Road::Copy, Road::Decode};

Bytes cert(const CertSpec &s) { return x509gen::makeCert(s); }

CertSpec spec(const std::string &subject, const std::string &issuer, std::size_t key, std::size_t issuerKey,
              std::uint64_t serial, bool ca, bool keyIDs = true)
{
    CertSpec s = x509gen::certSpec(subject, issuer, key, issuerKey, serial, ca);
    s.aki = keyIDs;
    return s;
}

// A pool key's PKCS #8 PrivateKeyInfo.
Bytes pkcs8(std::size_t key)
{
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(x509gen::KeyPool::get().key(key));
    Bytes out = x509gen::der(info, i2d_PKCS8_PRIV_KEY_INFO);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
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

    qeltest::TempDir temp_{"qelx509signer"};
    std::vector<std::pair<QELKeyDB *, std::pair<QELFileSpec *, QELFileSpec *>>> rings_;
};


// A self-signed root whose private key came beside it, made axiomatic,
// stays axiomatic and valid through commits, reopens, copies and checks, as
// an OpenPGP key does; made axiomatic again it answers 0 and stays so. A
// secret key nothing of its own binds (an OpenPGP key whose user ID's
// self-signatures are left out) is refused, and says why.
TEST_F(X509Signer, AnX509RootMadeAxiomaticStaysAxiomatic)
{
    const Bytes root = cert(spec("Axiomatic Root", "Axiomatic Root", 40, 40, 1, true));
    const Bytes rootKey = pkcs8(40);
    const auto axiomatic = [&](QELKeyDB *db, const char *when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(boolOf(db, root, QELProperty_IsAxiomatic));
        EXPECT_EQ(validity(db, root), 3);
    };
    for (const Road road : kRoads) {
        SCOPED_TRACE(kRoadNames[static_cast<int>(road)]);
        QELKeyDB *db = road == Road::Copy ? newDB() : ringDB();
        ASSERT_NE(db, nullptr);
        if (road == Road::Decode) {
            ASSERT_EQ(decodeInto(db, root), 0);
        } else {
            ASSERT_EQ(importInto(db, root), 0);
        }
        trust(db, rootKey, root);
        axiomatic(db, "made axiomatic");
        ASSERT_EQ(check(db), 0);
        axiomatic(db, "checked");
        db = road == Road::Copy ? copyOf(db) : reopen(db);
        ASSERT_NE(db, nullptr);
        axiomatic(db, "carried over");
        ASSERT_EQ(check(db, nullptr, true), 0);
        axiomatic(db, "carried over and checked in full");
        EXPECT_EQ(qelKeySetAxiomatic(keyOf(db, root), 1, qelOptionLastOption(ctx)), 0);
        axiomatic(db, "made axiomatic again");
        if (road != Road::Copy) {
            db = reopen(db);
            ASSERT_EQ(check(db), 0);
            axiomatic(db, "opened once more and checked");
        }
    }
    // The standing fixture's secret keys, their user IDs' self-signatures
    // left out.
    Bytes unbound;
    bool onUserID = false;
    for (const Bytes &p :
         keystest::packetsOf(keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/standing/secret.gpg"))) {
        const int tag = (p[0] & 0x40) ? p[0] & 0x3F : (p[0] >> 2) & 0x0F;
        onUserID = tag == 13 || (onUserID && tag == 2);
        if (!(onUserID && tag == 2))
            unbound.insert(unbound.end(), p.begin(), p.end());
    }
    QELKeyDB *db = openOwned(unbound);
    ASSERT_NE(db, nullptr);
    QELKeyObject *key = keystest::keyWithUserID(db, "<alone@example.org>");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qelKeySetAxiomatic(key, 1, qelOptionLastOption(ctx)), QELError_KeyNotSelfSigned);
    std::uint8_t value = 1;
    EXPECT_EQ(qelKeyObjGetBoolProperty(key, QELProperty_IsAxiomatic, &value), 0);
    EXPECT_EQ(value, 0);
}

// The project's web of trust (Alice axiomatic) beside a CA whose key Alice
// certifies and trusts fully: the CA's leaf reads validity 3. An outsider's
// self-signed root of the CA's name issues a leaf (naming its key, or no key
// at all): that leaf reads 1 on every road, also after a reopen and an edit
// of someone else's owner trust (which brings trust up to date from what
// the rings recorded), after a check, and after another reopen; also where
// only a second database beside the check holds the outsider's root.
TEST_F(X509Signer, AnOutsidersRootOfATrustedCAsNameLendsItsLeafNothing)
{
    const std::string caName = "Trusted Signer CA";
    const Bytes root = cert(spec("Signer Root", "Signer Root", 0, 0, 1, true));
    const Bytes ca = cert(spec(caName, "Signer Root", 1, 0, 2, true));
    const Bytes caLeaf = cert(spec("Leaf of the trusted CA", caName, 3, 1, 101, false));
    const Bytes web = keystest::readFile(keystest::dataPath("trustweb.gpg"));
    for (const bool keyIDs : {true, false})
        for (const Road road : {Road::Ring, Road::Copy, Road::Decode, Road::Beside}) {
            SCOPED_TRACE(std::string(kRoadNames[static_cast<int>(road)]) + (keyIDs ? "" : ", no key identifiers"));
            const Bytes outsider = cert(spec(caName, caName, 2, 2, 7, true, keyIDs));
            const Bytes outsiderLeaf = cert(spec("Leaf of an outsider", caName, 4, 2, 102, false, keyIDs));
            QELKeyDB *db = ringDB();
            ASSERT_NE(db, nullptr);
            QELKeyDB *trustWeb = openOwned(web);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(trustWeb), db, nullptr), 0);
            QELKeyObject *alice = keystest::keyWithUserID(db, "<alice@example.org>");
            ASSERT_NE(alice, nullptr);
            ASSERT_EQ(qelKeySetAxiomatic(alice, 1, qelOptionLastOption(ctx)), 0);
            for (const Bytes &c : {root, ca, caLeaf})
                ASSERT_EQ(importInto(db, c), 0);
            QELKeyObject *caSig = keystest::certificateSignature(db, ca);
            ASSERT_EQ(qelUserIDCertify(static_cast<QELKeyObject *>(qelKeyObjParent(caSig)), alice,
                                       qelOptionExportable(ctx, 1), qelOptionLastOption(ctx)),
                      0);
            ASSERT_EQ(qelKeySetOwnerTrust(qelKeyObjTopKey(caSig), 6), 0);
            ASSERT_EQ(check(db), 0);
            ASSERT_EQ(validity(db, caLeaf), 3);
            switch (road) {
            case Road::Ring:
            case Road::Copy:
                for (const Bytes &c : {outsider, outsiderLeaf})
                    ASSERT_EQ(importInto(db, c), 0);
                ASSERT_EQ(check(db), 0);
                db = road == Road::Ring ? reopen(db) : copyOf(db);
                break;
            case Road::Decode:
                ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7({outsider, outsiderLeaf}, {})), 0);
                db = reopen(db);
                break;
            case Road::Beside: {
                QELKeyDB *second = newDB();
                ASSERT_EQ(importInto(second, outsider), 0);
                ASSERT_EQ(importInto(db, outsiderLeaf), 0);
                ASSERT_EQ(check(db, second), 0);
                ASSERT_EQ(statesOf(db, outsiderLeaf).str(), "checked valid");
                break;
            }
            }
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(validity(db, outsiderLeaf), 1) << "at once";
            ASSERT_EQ(qelKeySetOwnerTrust(keystest::keyWithUserID(db, "<sam@example.org>"), 5), 0);
            EXPECT_EQ(validity(db, outsiderLeaf), 1) << "after an edit";
            EXPECT_EQ(validity(db, caLeaf), 3) << "after an edit";
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(validity(db, outsiderLeaf), 1) << "checked";
            if (road != Road::Copy) {
                db = reopen(db);
                ASSERT_EQ(qelKeySetOwnerTrust(keystest::keyWithUserID(db, "<sam@example.org>"), 4), 0);
                EXPECT_EQ(validity(db, outsiderLeaf), 1) << "opened again";
                EXPECT_EQ(validity(db, caLeaf), 3) << "opened again";
            }
        }
}

// A CA that changed its key holds two keys of one name; the root (whose
// private key is held, axiomatic) certified both, and the new key issued a
// leaf (naming its key or not). Once the new key goes, or only its
// certificate, the leaf reads as a fresh database of what is left reads it
// (its issuer not held: not valid, its key validity unknown), at once, once
// checked and after another reopen: after a ring was opened again, in a
// copy, and after a decode run brought the set.
TEST_F(X509Signer, RemovingTheKeyThatSignedACertificateJudgesItAgain)
{
    const std::string caName = "Changed Signer CA";
    const Bytes root = cert(spec("Removal Root", "Removal Root", 10, 10, 1, true));
    const Bytes rootKey = pkcs8(10);
    const Bytes oldCA = cert(spec(caName, "Removal Root", 11, 10, 2, true));
    const Bytes newCA = cert(spec(caName, "Removal Root", 12, 10, 3, true));
    for (const bool keyIDs : {true, false}) {
        const Bytes leaf = cert(spec("Leaf of the new key", caName, 13, 12, 101, false, keyIDs));
        for (const Road road : kRoads)
            for (const bool certificateOnly : {false, true}) {
                SCOPED_TRACE(std::string(kRoadNames[static_cast<int>(road)]) + (keyIDs ? "" : ", no key identifiers") +
                             (certificateOnly ? ", the new key's certificate removed" : ", the new key removed"));
                QELKeyDB *db = given(road, {root, oldCA, newCA, leaf});
                ASSERT_NE(db, nullptr);
                trust(db, rootKey, root);
                ASSERT_EQ(check(db), 0);
                ASSERT_EQ(statesOf(db, leaf, true).full(), "checked valid, key validity 3");
                db = road == Road::Copy ? copyOf(db) : reopen(db);
                ASSERT_NE(db, nullptr);
                ASSERT_EQ(removeOf(db, newCA, certificateOnly), 0);
                const std::string expected = statesOf(fresh({root, oldCA, leaf}, &rootKey, &root), leaf, true).full();
                EXPECT_EQ(statesOf(db, leaf, true).full(), expected) << "at once";
                ASSERT_EQ(check(db), 0);
                EXPECT_EQ(statesOf(db, leaf, true).full(), expected) << "checked";
                if (road != Road::Copy) {
                    db = reopen(db);
                    EXPECT_EQ(statesOf(db, leaf, true).full(), expected) << "opened again";
                }
                // Beside a second database that holds the new key (made
                // there as an OpenPGP key at another time first: another
                // key ID than the one removed here), the leaf is valid.
                QELKeyDB *second = openOwned(x509gen::v4KeyPacket(12, 1234567890));
                ASSERT_NE(second, nullptr);
                for (const Bytes &c : {root, newCA})
                    ASSERT_EQ(importInto(second, c), 0);
                ASSERT_EQ(check(db, second), 0);
                EXPECT_EQ(statesOf(db, leaf).str(), "checked valid") << "beside the new key";
            }
    }
}

// A leaf of a CA's old key that names no key, held beside the new key
// alone, reads checked and not valid: the new key refused it. Once the new
// key, or its certificate alone, is taken out, no key of the name is held
// and the leaf reads unchecked at once, as a fresh database of what is
// left reads it.
TEST_F(X509Signer, RemovingTheKeyThatRefusedACertificateJudgesItAgain)
{
    const std::string caName = "Refusing Key CA";
    const Bytes root = cert(spec("Refusal Root", "Refusal Root", 24, 24, 1, true));
    const Bytes newCA = cert(spec(caName, "Refusal Root", 26, 24, 3, true));
    const Bytes leaf = cert(spec("Leaf of the old key", caName, 27, 25, 101, false, false));
    const std::string expected = statesOf(fresh({root, leaf}), leaf).str();
    ASSERT_EQ(expected, "unchecked not valid");
    for (const Road road : kRoads)
        for (const bool certificateOnly : {false, true}) {
            SCOPED_TRACE(std::string(kRoadNames[static_cast<int>(road)]) +
                         (certificateOnly ? ", the new key's certificate removed" : ", the new key removed"));
            QELKeyDB *db = given(road, {root, newCA, leaf});
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(check(db), 0);
            ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid");
            db = road == Road::Copy ? copyOf(db) : reopen(db);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(removeOf(db, newCA, certificateOnly), 0);
            EXPECT_EQ(statesOf(db, leaf).str(), expected) << "at once";
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(statesOf(db, leaf).str(), expected) << "checked";
        }
}

// A leaf of a CA's old key that names no key, held beside the new key
// alone, reads checked and not valid; committed and opened again, the old
// key comes (by a decode run, an import into the database, or its ring
// added): the leaf is checked again at once, and reads as a fresh database
// of the same certificates.
TEST_F(X509Signer, ANewKeyOfACANameChecksAgainWhatItsNameFoundNotValid)
{
    const std::string caName = "Arriving Key CA";
    const Bytes root = cert(spec("Arrival Root", "Arrival Root", 20, 20, 1, true));
    const Bytes oldCA = cert(spec(caName, "Arrival Root", 21, 20, 2, true));
    const Bytes newCA = cert(spec(caName, "Arrival Root", 22, 20, 3, true));
    const Bytes leaf = cert(spec("Leaf of the old key", caName, 23, 21, 101, false, false));
    const std::string expected = statesOf(fresh({root, oldCA, newCA, leaf}), leaf).str();
    ASSERT_EQ(expected, "checked valid");
    const char *const ways[] = {"a decode run", "an import", "its ring added",
                                "a decode run failing at its file step, then again"};
    for (int way = 0; way < 4; ++way) {
        SCOPED_TRACE(ways[way]);
        QELKeyDB *db = ringDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {root, newCA, leaf})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(check(db), 0);
        ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid");
        db = reopen(db);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid");
        if (way == 0) {
            ASSERT_EQ(decodeInto(db, oldCA), 0);
        } else if (way == 1) {
            ASSERT_EQ(importInto(db, oldCA), 0);
        } else if (way == 2) {
            QELKeyDB *ring = importAlone(oldCA);
            ASSERT_NE(ring, nullptr);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
        } else {
            // The failed run's take-back leaves the key's node behind; the
            // run that follows brings it back and must judge again too.
            const std::string out = temp_ / "out";
            ASSERT_EQ(decodeToFile(db, oldCA, out, true), QELError_ItemAlreadyExists);
            ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid") << "the failed run is taken back";
            std::filesystem::remove(out);
            ASSERT_EQ(decodeToFile(db, oldCA, out, false), 0);
        }
        EXPECT_EQ(statesOf(db, leaf).str(), expected) << "at once";
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(statesOf(db, leaf).str(), expected);
    }
}

// A leaf of a CA's old key that names no key, refused by the CA's new key:
// held beside the leaf, or held only in a second database beside the check.
// What follows (nothing, a commit and reopen, a copy, a check of the
// database alone) leaves the leaf as a fresh database of what the database
// then holds reads it: refused by a key it holds, checked and not valid;
// refused only by a key the second database held, unchecked (no key it
// holds judged it). Then the old key comes, by an import or a decode run:
// a leaf that read checked and not valid is judged again at once, and
// after a check every leaf reads valid, as a fresh database of the same
// certificates.
TEST_F(X509Signer, ARefusalByAKeyOnlyASecondDatabaseHeldLastsNoLongerThanIt)
{
    const std::string caName = "Refusing Beside CA";
    const Bytes root = cert(spec("Beside Root", "Beside Root", 70, 70, 1, true));
    const Bytes oldCA = cert(spec(caName, "Beside Root", 71, 70, 2, true));
    const Bytes newCA = cert(spec(caName, "Beside Root", 72, 70, 3, true));
    const Bytes leaf = cert(spec("Leaf of the old key, refused", caName, 73, 71, 101, false, false));
    const std::string valid = statesOf(fresh({root, oldCA, newCA, leaf}), leaf).str();
    ASSERT_EQ(valid, "checked valid");
    for (const bool beside : {false, true})
        for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone})
            for (const bool decode : {false, true}) {
                SCOPED_TRACE(std::string(beside ? "the new key held in a second database" : "the new key held here") +
                             ", then " + kAfterNames[static_cast<int>(after)] +
                             (decode ? ", the old key by a decode run" : ", the old key imported"));
                QELKeyDB *db = ringDB();
                ASSERT_NE(db, nullptr);
                for (const Bytes &c : beside ? std::vector<Bytes>{root, leaf} : std::vector<Bytes>{root, newCA, leaf})
                    ASSERT_EQ(importInto(db, c), 0);
                QELKeyDB *second = nullptr;
                if (beside) {
                    second = newDB();
                    for (const Bytes &c : {root, newCA})
                        ASSERT_EQ(importInto(second, c), 0);
                }
                ASSERT_EQ(check(db, second), 0);
                ASSERT_EQ(statesOf(db, leaf).str(), statesOf(fresh({root, newCA, leaf}), leaf).str())
                    << "checked beside the new key";
                ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid");
                db = leaving(db, after);
                ASSERT_NE(db, nullptr);
                const std::string before = statesOf(db, leaf).str();
                if (after != After::Nothing) {
                    const std::vector<Bytes> held =
                        beside ? std::vector<Bytes>{root, leaf} : std::vector<Bytes>{root, newCA, leaf};
                    EXPECT_EQ(before, statesOf(fresh(held), leaf).str()) << "once the second database is gone";
                    ASSERT_EQ(check(db), 0);
                    EXPECT_EQ(statesOf(db, leaf).str(), before) << "checked alone (again)";
                }
                if (decode) {
                    ASSERT_EQ(decodeInto(db, oldCA), 0);
                } else {
                    ASSERT_EQ(importInto(db, oldCA), 0);
                }
                if (statesOf(db, leaf).str() != before || before == "checked not valid") {
                    EXPECT_EQ(statesOf(db, leaf).str(), valid) << "at once, as the old key came";
                }
                ASSERT_EQ(check(db), 0);
                EXPECT_EQ(statesOf(db, leaf).str(), valid) << "the old key come, checked";
                if (after != After::Copy) {
                    db = reopen(db);
                    ASSERT_NE(db, nullptr);
                    EXPECT_EQ(statesOf(db, leaf).str(), valid) << "the old key come, opened again";
                }
            }
}

// The rings of a database whose certificates a check found valid record
// which key verified each (in the trust packet after it), in octets gpg
// reads past: `gpg --list-packets` walks both rings whole, without a
// complaint, and reads each of those trust packets as one of a signature.
TEST_F(X509Signer, GnuPGReadsTheRingsThatRecordTheVerifyingKeys)
{
    keyiotest::GnuPG gpg;
    if (!gpg.available())
        GTEST_SKIP() << "gpg not available";
    const Bytes root = cert(spec("Recorded Root", "Recorded Root", 60, 60, 1, true));
    const Bytes ca = cert(spec("Recorded CA", "Recorded Root", 61, 60, 2, true));
    const Bytes leaf = cert(spec("Recorded leaf", "Recorded CA", 62, 61, 3, false));
    QELKeyDB *db = ringDB();
    ASSERT_NE(db, nullptr);
    for (const Bytes &c : {root, ca, leaf})
        ASSERT_EQ(importInto(db, c), 0);
    trust(db, pkcs8(60), root);
    ASSERT_EQ(check(db), 0);
    db = reopen(db);
    ASSERT_NE(db, nullptr);
    for (const Bytes &c : {root, ca, leaf})
        EXPECT_EQ(statesOf(db, c).str(), "checked valid");
    for (const char *ring : {"ring0.pub", "ring0.sec"}) {
        SCOPED_TRACE(ring);
        std::string listed;
        EXPECT_EQ(gpg.gpg("--list-packets " + (temp_ / ring), &listed), 0) << gpg.errors();
        EXPECT_EQ(gpg.errors().find("invalid"), std::string::npos) << gpg.errors();
        std::size_t recorded = 0;
        for (std::size_t at = listed.find(":trust packet: sig flag=6"); at != std::string::npos;
             at = listed.find(":trust packet: sig flag=6", at + 1))
            ++recorded;
        EXPECT_EQ(recorded, std::string(ring) == "ring0.pub" ? 3u : 1u) << listed;
    }
}

// The RSA key of a version 4 public key packet (its numbers).
EVP_PKEY *rsaKeyOf(const Bytes &packet)
{
    const std::size_t header = qel::packet::qelPacketHeaderSize(packet.data(), packet.size());
    std::size_t at = header + 6; // version, creation time, algorithm
    BIGNUM *numbers[2] = {};
    for (BIGNUM *&n : numbers) {
        const std::size_t bits = (std::size_t(packet[at]) << 8) | packet[at + 1];
        n = BN_bin2bn(packet.data() + at + 2, static_cast<int>((bits + 7) / 8), nullptr);
        at += 2 + (bits + 7) / 8;
    }
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, numbers[0]);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, numbers[1]);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX *make = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(make);
    EVP_PKEY_fromdata(make, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(make);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(numbers[0]);
    BN_free(numbers[1]);
    return key;
}

// A certificate over a key by a pool key that no database here holds: no
// key usage, no key identifiers.
Bytes certificateOver(EVP_PKEY *key, const std::string &subject, std::size_t issuerKey)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    X509_NAME *name = x509gen::nameOf(subject), *issuer = x509gen::nameOf("An Issuer Held Nowhere");
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(name);
    X509_NAME_free(issuer);
    ASN1_TIME_set(X509_getm_notBefore(x), x509gen::kStart);
    ASN1_TIME_set(X509_getm_notAfter(x), x509gen::kEnd);
    X509_set_pubkey(x, key);
    X509_sign(x, x509gen::KeyPool::get().key(issuerKey), EVP_sha256());
    Bytes out = x509gen::der(x, i2d_X509);
    X509_free(x);
    return out;
}

// The standing fixture's key stripped of its only self-signature is bound
// by nothing: gpg will not use it. A certificate over its numbers by an
// issuer no database holds binds it no more: its message reads as no valid
// signature of a key bound by nothing, and it is not encrypted to, on every
// road; the certificate is held all the same.
TEST_F(X509Signer, ACertificateNoHeldKeyVerifiesBindsNothing)
{
    const std::string standing = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/standing/";
    const Bytes ring = keystest::readFile(standing + "public.gpg"), message = keystest::readFile(standing + "stripped.msg");
    QELKeyDB *alone = openOwned(ring);
    ASSERT_NE(alone, nullptr);
    QELKeyObject *stripped = keystest::keyWithUserID(alone, "<stripped@example.org>");
    ASSERT_NE(stripped, nullptr);
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(stripped, &length);
    ASSERT_NE(packet, nullptr);
    EVP_PKEY *key = rsaKeyOf(Bytes(packet, packet + length));
    ASSERT_NE(key, nullptr);
    const Bytes outsiders = certificateOver(key, "A certificate of the stripped key", 5);
    EVP_PKEY_free(key);
    const auto unbound = [&](QELKeyDB *db, const char *when) {
        SCOPED_TRACE(when);
        QELKeyObject *k = keystest::keyWithUserID(db, "<stripped@example.org>");
        ASSERT_NE(k, nullptr);
        const auto [signatures, warnings] = verdicts(db, message);
        ASSERT_EQ(signatures.size(), 1u);
        EXPECT_FALSE(signatures[0].verified || signatures[0].keyValidEnough);
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), QELError_KeyNotSelfSigned), warnings.end());
        std::uint8_t encrypts = 1;
        EXPECT_EQ(qelKeyObjGetBoolProperty(k, QELProperty_CanEncrypt, &encrypts), 0);
        EXPECT_EQ(encrypts, 0);
    };
    unbound(alone, "without the certificate");
    for (const Road road : kRoads) {
        SCOPED_TRACE(kRoadNames[static_cast<int>(road)]);
        QELKeyDB *db = road == Road::Copy ? newDB() : ringDB();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(alone), db, nullptr), 0);
        if (road == Road::Decode) {
            ASSERT_EQ(decodeInto(db, outsiders), 0);
        } else {
            ASSERT_EQ(importInto(db, outsiders), 0);
        }
        ASSERT_EQ(keyOf(db, outsiders), keystest::keyWithUserID(db, "<stripped@example.org>"));
        unbound(db, "brought");
        ASSERT_EQ(check(db), 0);
        unbound(db, "checked");
        db = road == Road::Copy ? copyOf(db) : reopen(db);
        ASSERT_NE(db, nullptr);
        EXPECT_NE(keystest::certificateSignature(db, outsiders), nullptr);
        unbound(db, road == Road::Copy ? "the copy" : "opened again");
    }
}

// A leaf's key certified by a held root for signing alone is not encrypted
// to, whatever an issuer no database holds says of the same key in a
// certificate without a key usage; that certificate alone, the key resting
// on nothing else, serves as it says.
TEST_F(X509Signer, ACertificateNoHeldKeyVerifiesLiftsNoUsageLimit)
{
    const Bytes root = cert(spec("Usage Root", "Usage Root", 30, 30, 1, true));
    CertSpec signOnly = spec("Leaf for signing", "Usage Root", 31, 30, 2, false);
    signOnly.usage = x509gen::Usage::SignOnly;
    CertSpec anything = spec("The same leaf, by anyone", "Nobody Held", 31, 32, 3, false, false);
    anything.usage = x509gen::Usage::None;
    const Bytes limited = cert(signOnly), unlimited = cert(anything);
    const auto encrypts = [&](QELKeyDB *db) {
        const bool property = boolOf(db, limited, QELProperty_CanEncrypt);
        const Bytes data{'h', 'i'};
        void *out = nullptr;
        std::uint64_t size = 0;
        const QELStatus s = qelEncode(ctx, qelOptionInputBuffer(ctx, data.data(), data.size()),
                                      qelOptionEncryptToKey(ctx, keyOf(db, limited)),
                                      qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 16, &size), qelOptionLastOption(ctx));
        if (out != nullptr) {
            EXPECT_EQ(qelMemFree(out), 0);
        }
        EXPECT_EQ(property, s == 0);
        return property;
    };
    {
        QELKeyDB *db = newDB();
        ASSERT_EQ(importInto(db, unlimited), 0);
        ASSERT_EQ(check(db), 0);
        EXPECT_TRUE(boolOf(db, unlimited, QELProperty_CanEncrypt)) << "the unverified certificate alone";
    }
    for (const Road road : kRoads) {
        SCOPED_TRACE(kRoadNames[static_cast<int>(road)]);
        QELKeyDB *db = given(road, {root, limited, unlimited});
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(keyOf(db, limited), keyOf(db, unlimited));
        ASSERT_EQ(check(db), 0);
        ASSERT_EQ(statesOf(db, limited).str(), "checked valid");
        EXPECT_FALSE(encrypts(db)) << "checked";
        db = road == Road::Copy ? copyOf(db) : reopen(db);
        ASSERT_NE(db, nullptr);
        EXPECT_FALSE(encrypts(db)) << (road == Road::Copy ? "the copy" : "opened again");
    }
}

// Keys made from one key pair at several times: a certificate of that key
// pair joins the first of them in the database's order (its key packet
// takes that key's version and creation time), whatever their order of
// creation; once that key is taken out, the next.
TEST_F(X509Signer, ACertificateJoinsTheFirstHeldKeyOfItsNumbers)
{
    const Bytes first = cert(spec("First certificate of a shared pair", "Shared Pair Issuer", 50, 51, 1, false));
    const Bytes second = cert(spec("Second certificate of a shared pair", "Shared Pair Issuer", 50, 51, 2, false));
    for (const bool newestFirst : {false, true}) {
        SCOPED_TRACE(newestFirst ? "the newest key held first" : "the oldest key held first");
        std::vector<std::uint32_t> times = {1500000000, 1500000100, 1500000200};
        if (newestFirst)
            std::reverse(times.begin(), times.end());
        Bytes ring = x509gen::v4KeyPacket(52, 1400000000);
        for (const std::uint32_t t : times) {
            const Bytes k = x509gen::v4KeyPacket(50, t);
            ring.insert(ring.end(), k.begin(), k.end());
        }
        QELKeyDB *db = newDB();
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(openOwned(ring)), db, nullptr), 0);
        const std::vector<QELKeyObject *> keys = keystest::liveKeys(db);
        ASSERT_EQ(keys.size(), 4u);
        ASSERT_EQ(importInto(db, first), 0);
        EXPECT_EQ(keyOf(db, first), keys[1]);
        ASSERT_EQ(qelKeyObjRemove(keys[1]), 0);
        ASSERT_EQ(importInto(db, second), 0);
        EXPECT_EQ(keyOf(db, second), keys[2]);
    }
}

} // namespace

// Beside a second database that alone holds a CA's certificate by the
// root (the root, whose private key is held, axiomatic here; the CA's leaf
// here), the leaf reads as in one database of both: the CA key there takes
// its standing from the root's certificate that the root here verifies,
// and the leaf, verified by that key, is valid through it. The second
// database is left as it was.
TEST_F(X509Signer, ACACertificateOnlyTheSecondDatabaseHoldsLendsTheRootsTrust)
{
    const Bytes root = cert(spec("Beside Root", "Beside Root", 50, 50, 1, true));
    const Bytes ca = cert(spec("Beside CA", "Beside Root", 51, 50, 2, true));
    const Bytes leaf = cert(spec("Leaf beside", "Beside CA", 52, 51, 101, false));
    QELKeyDB *both = newDB();
    for (const Bytes &c : {root, ca, leaf})
        ASSERT_EQ(importInto(both, c), 0);
    trust(both, pkcs8(50), root);
    ASSERT_EQ(check(both), 0);
    ASSERT_EQ(validity(both, leaf), 3);
    for (const bool propagated : {false, true}) {
        SCOPED_TRACE(propagated ? "propagated beside it" : "checked beside it");
        QELKeyDB *db = newDB(), *second = newDB();
        for (const Bytes &c : {root, leaf})
            ASSERT_EQ(importInto(db, c), 0);
        trust(db, pkcs8(50), root);
        ASSERT_EQ(importInto(second, ca), 0);
        static_cast<void>(validity(second, ca)); // settled
        const std::vector<std::string> before = roadstest::stepState(second);
        if (propagated) {
            ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(db), second), 0);
        } else {
            ASSERT_EQ(check(db, second), 0);
        }
        EXPECT_EQ(validity(db, leaf), validity(both, leaf));
        EXPECT_EQ(roadstest::stepState(second), before);
    }
}

// Beside a second database that holds the only certificate of a key held
// here (its certificate here removed, the key kept), the key reads as in
// one database of both: the root here verifies that certificate, so the key
// is fully valid. Checked beside it, propagated beside it, or both; the
// second database is left as it was.
TEST_F(X509Signer, AKeyWhoseOnlyCertificateTheSecondDatabaseHoldsReadsAsInOneOfBoth)
{
    const Bytes root = cert(spec("Beside Root of a bare key", "Beside Root of a bare key", 58, 58, 1, true));
    const Bytes leaf = cert(spec("Bare key's leaf", "Beside Root of a bare key", 59, 58, 101, false));
    const Bytes rootKey = pkcs8(58);
    QELKeyDB *both = fresh({root, leaf}, &rootKey, &root);
    const Answers whole = answersOf(both);
    const Bytes print = keyNameOf(keyOf(both, leaf));
    ASSERT_EQ(whole.keys.at(print).rfind("validity 3", 0), 0u) << whole.keys.at(print);
    const auto validityOf = [&](QELKeyDB *db) {
        const Answers a = answersOf(db);
        return a.keys.count(print) ? a.keys.at(print).substr(0, a.keys.at(print).find(' ', 9)) : "not held";
    };
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(kBesideWays[way]);
        QELKeyDB *db = newDB(), *second = newDB();
        for (const Bytes &c : {root, leaf})
            ASSERT_EQ(importInto(db, c), 0);
        trust(db, rootKey, root);
        ASSERT_EQ(removeOf(db, leaf, true), 0);
        ASSERT_EQ(check(db), 0);
        ASSERT_EQ(importInto(second, leaf), 0);
        static_cast<void>(validityOf(second)); // settled
        besideIt(db, second, way);
        EXPECT_EQ(validityOf(db), "validity 3");
    }
}

// Beside a second database that holds a certificate the root's CRL held
// here lists (the root here verifies it; the second database holds no CRL):
// the certificate is revoked in one database of both and lends its key
// nothing, whether the second database holds the only certificate of a key
// held here (its certificate here removed, the key kept) or a copy of a
// CA's certificate this database holds too. Checked beside it, propagated
// beside it, or both; the second database is left as it was.
TEST_F(X509Signer, ACertificateTheSecondDatabaseHoldsThatACRLHereRevokesLendsNothing)
{
    const std::string rootName = "Beside Root that lists";
    const Bytes root = cert(spec(rootName, rootName, 67, 67, 1, true));
    const Bytes ca = cert(spec("Listed CA", rootName, 68, 67, 102, true));
    const Bytes leaf = cert(spec("Listed leaf", rootName, 69, 67, 101, false));
    x509gen::CRLSpec listing;
    listing.issuer = rootName;
    listing.key = listing.akiKey = 67;
    listing.thisUpdate = x509gen::kFirstCRL;
    listing.serials = {101, 102};
    listing.number = 1;
    const Bytes crl = x509gen::makeCRL(listing);
    const Bytes rootKey = pkcs8(67);
    struct Case {
        const char *name;
        const Bytes &listed;
        bool removedHere;
    };
    const Case cases[] = {{"the leaf's only certificate held there", leaf, true},
                          {"the CA's certificate held in both", ca, false}};
    for (const Case &c : cases) {
        QELKeyDB *both = fresh({root, c.listed, crl}, &rootKey, &root);
        ASSERT_EQ(validity(both, c.listed), 1) << c.name << ": revoked in a database of both";
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(std::string(c.name) + ", " + kBesideWays[way]);
            QELKeyDB *db = newDB(), *second = newDB();
            for (const Bytes &d : {root, c.listed, crl})
                ASSERT_EQ(importInto(db, d), 0);
            trust(db, rootKey, root);
            QELKeyObject *key = keyOf(db, c.listed);
            ASSERT_NE(key, nullptr);
            if (c.removedHere) {
                ASSERT_EQ(removeOf(db, c.listed, true), 0);
            }
            ASSERT_EQ(check(db), 0);
            ASSERT_EQ(importInto(second, c.listed), 0);
            ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
            besideIt(db, second, way);
            std::int32_t v = 0;
            ASSERT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_Validity, &v), 0);
            EXPECT_EQ(v, 1);
            }
    }
}

// Beside a second database that holds a CA's certificate by the root
// without a key identifier and an outsider's root of the root's name (no
// key identifier either), which the certificate may be recorded under
// there, though only the root held here verifies it: the CA's key takes
// the root's trust as in one database of both, and the leaf held here,
// which the CA issued, reads validity 3. Whatever order the second
// database took the two in; checked beside it, propagated beside it, or
// both; the second database is left as it was.
TEST_F(X509Signer, ACACertificateTheSecondDatabaseRecordsUnderAnOutsiderOfTheRootsNameLendsTheRootsTrust)
{
    const std::string rootName = "Beside Root an outsider shares";
    const Bytes root = cert(spec(rootName, rootName, 70, 70, 1, true));
    const Bytes outsider = cert(spec(rootName, rootName, 71, 71, 7, true, false));
    const Bytes ca = cert(spec("CA by the shared name", rootName, 72, 70, 2, true, false));
    const Bytes leaf = cert(spec("Leaf of the CA by the shared name", "CA by the shared name", 73, 72, 101, false));
    const Bytes rootKey = pkcs8(70);
    ASSERT_EQ(validity(fresh({root, outsider, ca, leaf}, &rootKey, &root), leaf), 3);
    for (const bool outsiderFirst : {true, false})
        for (const bool secondChecked : {false, true})
            for (int way = 0; way < 3; ++way) {
                SCOPED_TRACE(std::string(outsiderFirst ? "the outsider first, " : "the CA first, ") +
                             (secondChecked ? "the second database checked (the outsider refuses it), " : "") +
                             kBesideWays[way]);
                QELKeyDB *db = newDB(), *second = newDB();
                for (const Bytes &c : {root, leaf})
                    ASSERT_EQ(importInto(db, c), 0);
                trust(db, rootKey, root);
                ASSERT_EQ(check(db), 0);
                for (const Bytes &c :
                     outsiderFirst ? std::vector<Bytes>{outsider, ca} : std::vector<Bytes>{ca, outsider})
                    ASSERT_EQ(importInto(second, c), 0);
                if (secondChecked) {
                    ASSERT_EQ(check(second), 0);
                }
                ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
                besideIt(db, second, way);
                EXPECT_EQ(validity(db, leaf), 3);
                    }
}

// A CA's new key held here through the certificate its old key made, and a
// leaf of the new key; the old key's certificate by the root only a second
// database holds. Beside it the new key takes the root's trust through the
// old key as in one database of both, and the leaf reads validity 3:
// checked beside it, propagated beside it, or both; the second database is
// left as it was.
TEST_F(X509Signer, ACAKeyWhoseCertifyingKeyOnlyTheSecondDatabaseHoldsTakesTheRootsTrust)
{
    const std::string rootName = "Beside Root of a linked key", caName = "CA linked beside";
    const Bytes root = cert(spec(rootName, rootName, 74, 74, 1, true));
    const Bytes oldCA = cert(spec(caName, rootName, 75, 74, 2, true));
    const Bytes linked = cert(spec(caName, caName, 76, 75, 3, true));
    const Bytes leaf = cert(spec("Leaf of the linked key", caName, 77, 76, 101, false));
    const Bytes rootKey = pkcs8(74);
    ASSERT_EQ(validity(fresh({root, oldCA, linked, leaf}, &rootKey, &root), leaf), 3);
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(kBesideWays[way]);
        QELKeyDB *db = newDB(), *second = newDB();
        for (const Bytes &c : {root, linked, leaf})
            ASSERT_EQ(importInto(db, c), 0);
        trust(db, rootKey, root);
        ASSERT_EQ(check(db), 0);
        ASSERT_EQ(importInto(second, oldCA), 0);
        ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
        besideIt(db, second, way);
        EXPECT_EQ(validity(db, linked), 3);
        EXPECT_EQ(validity(db, leaf), 3);
    }
}

// Beside a second database that holds a trusted CA's certificate and the
// leaf an outsider's root of the CA's name issued (the root, the CA with
// owner trust, the outsider's root and its leaf held here): the leaf there
// counts only as the key that verified it, the outsider's root here, and
// reads validity 1, as in one database of both; the CA's own leaf reads 3.
TEST_F(X509Signer, AnOutsidersLeafTheSecondDatabaseHoldsBesideATrustedCAOfItsNameLendsNothing)
{
    const std::string caName = "Beside Trusted CA";
    const Bytes root = cert(spec("Beside Trusting Root", "Beside Trusting Root", 60, 60, 1, true));
    const Bytes ca = cert(spec(caName, "Beside Trusting Root", 61, 60, 2, true));
    const Bytes outsider = cert(spec(caName, caName, 62, 62, 7, true));
    const Bytes outsiderLeaf = cert(spec("Outsider's leaf beside", caName, 63, 62, 102, false));
    const Bytes rootKey = pkcs8(60);
    QELKeyDB *both = fresh({root, ca, outsider, outsiderLeaf}, &rootKey, &root);
    ASSERT_EQ(qelKeySetOwnerTrust(keyOf(both, ca), 6), 0);
    ASSERT_EQ(check(both), 0);
    ASSERT_EQ(validity(both, outsiderLeaf), 1);
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(kBesideWays[way]);
        QELKeyDB *db = newDB(), *second = newDB();
        for (const Bytes &c : {root, ca, outsider, outsiderLeaf})
            ASSERT_EQ(importInto(db, c), 0);
        trust(db, rootKey, root);
        ASSERT_EQ(qelKeySetOwnerTrust(keyOf(db, ca), 6), 0);
        ASSERT_EQ(check(db), 0);
        for (const Bytes &c : {ca, outsiderLeaf})
            ASSERT_EQ(importInto(second, c), 0);
        static_cast<void>(validity(second, outsiderLeaf)); // settled
        besideIt(db, second, way);
        EXPECT_EQ(validity(db, outsiderLeaf), 1);
        EXPECT_EQ(validity(db, ca), 3);
    }
}

namespace {

// Beside a second database that alone holds a CA's certificate, the CA's
// leaf held here is valid through the root (as in the test above); that
// validity rests on the second database. Within the run the database
// answers so; committed and opened again, copied into another database or
// checked alone, the leaf reads (its certificate and its key's validity)
// as a fresh database of what this database holds, and a check after the
// reopen changes nothing. Checked or propagated beside it.
TEST_F(X509Signer, AValidityFoundBesideASecondDatabaseIsNotWrittenAsItsOwn)
{
    const Bytes root = cert(spec("Lending Root", "Lending Root", 53, 53, 1, true));
    const Bytes ca = cert(spec("Lending CA", "Lending Root", 54, 53, 2, true));
    const Bytes leaf = cert(spec("Leaf through the lent CA", "Lending CA", 55, 54, 101, false));
    const Bytes rootKey = pkcs8(53);
    ASSERT_EQ(validity(fresh({root, ca, leaf}, &rootKey, &root), leaf), 3);
    const std::string own = statesOf(fresh({root, leaf}, &rootKey, &root), leaf, true).full();
    ASSERT_EQ(own.find("validity 3"), std::string::npos) << own;
    for (const bool propagated : {false, true})
        for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
            SCOPED_TRACE(std::string(propagated ? "propagated" : "checked") + " beside it, then " +
                         kAfterNames[static_cast<int>(after)]);
            QELKeyDB *db = ringDB(), *second = newDB();
            ASSERT_NE(db, nullptr);
            for (const Bytes &c : {root, leaf})
                ASSERT_EQ(importInto(db, c), 0);
            trust(db, rootKey, root);
            ASSERT_EQ(importInto(second, ca), 0);
            if (propagated) {
                ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(db), second), 0);
            } else {
                ASSERT_EQ(check(db, second), 0);
            }
            ASSERT_EQ(validity(db, leaf), 3) << "beside the second database";
            db = leaving(db, after);
            ASSERT_NE(db, nullptr);
            if (after == After::Nothing) {
                EXPECT_EQ(validity(db, leaf), 3) << "within the run";
                continue;
            }
            EXPECT_EQ(statesOf(db, leaf, true).full(), own);
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(statesOf(db, leaf, true).full(), own) << "checked";
        }
}

// A CRL of the root held here lists the leaf; a newer CRL of the same key
// and scope, held in a second database only, does not. Checked beside that
// database, the leaf reads not revoked (the newer CRL decides); the mark
// rests on this database's own CRL all the same, so committed and opened
// again, copied into another database or checked alone, the leaf reads
// revoked, as a fresh database of what this one holds, at once.
TEST_F(X509Signer, ARevokedMarkASecondDatabasesNewerCRLLiftedIsNotWrittenAsLifted)
{
    const std::string rootName = "Listing Root";
    const Bytes root = cert(spec(rootName, rootName, 56, 56, 1, true));
    const Bytes leaf = cert(spec("Leaf the older CRL lists", rootName, 57, 56, 101, false));
    const auto crl = [&](int day, std::vector<std::uint64_t> serials) {
        return x509gen::crlOfDay(rootName, 56, day, std::move(serials));
    };
    const Bytes listing = crl(0, {101}), newer = crl(1, {});
    const std::string own = statesOf(fresh({root, leaf, listing}), leaf, true).full();
    const std::string both = statesOf(fresh({root, leaf, listing, newer}), leaf, true).full();
    ASSERT_NE(own.find("revoked"), std::string::npos) << own;
    ASSERT_EQ(both.find("revoked"), std::string::npos) << both;
    for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
        SCOPED_TRACE(std::string("checked beside it, then ") + kAfterNames[static_cast<int>(after)]);
        QELKeyDB *db = ringDB(), *second = newDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {root, leaf, listing})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(check(db), 0);
        ASSERT_EQ(statesOf(db, leaf, true).full(), own);
        for (const Bytes &c : {root, newer})
            ASSERT_EQ(importInto(second, c), 0);
        ASSERT_EQ(check(db, second), 0);
        ASSERT_EQ(statesOf(db, leaf, true).full(), both) << "beside the second database";
        db = leaving(db, after);
        ASSERT_NE(db, nullptr);
        if (after == After::Nothing) {
            EXPECT_EQ(statesOf(db, leaf, true).full(), both) << "within the run";
            continue;
        }
        EXPECT_EQ(statesOf(db, leaf, true).full(), own);
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(statesOf(db, leaf, true).full(), own) << "checked";
    }
}

// A leaf's key held here only through a certificate no held key verifies
// (an outsider's, of the same subject and key, without keyUsage); the
// leaf's own certificate, by a CA key the root certified, is held with the
// CA's certificate in a second database only. Checked (or propagated)
// beside that database, the key reads as in one database of both: valid
// through the root, whichever way this database came to hold the key and
// in whatever order the second database took the two certificates. The
// outsider's certificate lends nothing of its own, and the second database
// is left as it was.
TEST_F(X509Signer, AKeyWhoseOnlyVerifiedCertificateASecondDatabaseHoldsReadsAsInADatabaseOfBoth)
{
    const Bytes root = cert(spec("Twin Root", "Twin Root", 63, 63, 1, true));
    const Bytes ca = cert(spec("Twin CA", "Twin Root", 64, 63, 2, true));
    const Bytes leaf = cert(spec("Twin leaf", "Twin CA", 65, 64, 3, false));
    CertSpec strayed = spec("Twin leaf", "Twin CA", 65, 66, 4, false, false);
    strayed.usage = x509gen::Usage::None;
    const Bytes stray = cert(strayed);
    const Bytes rootKey = pkcs8(63);
    ASSERT_EQ(validity(fresh({root, ca, leaf, stray}, &rootKey, &root), stray), 3);
    ASSERT_EQ(validity(fresh({root, stray}, &rootKey, &root), stray), 1) << "the outsider's certificate lends nothing";
    enum class Here { DER, DERFirst, Ring, Copy };
    const char *const names[] = {"DER after the root", "DER before the root", "committed and opened again",
                                 "copied into another database"};
    for (const Here here : {Here::DER, Here::DERFirst, Here::Ring, Here::Copy})
        for (const bool caFirst : {true, false})
            for (const bool propagated : {false, true}) {
                SCOPED_TRACE(std::string(names[static_cast<int>(here)]) + (caFirst ? ", CA first" : ", leaf first") +
                             (propagated ? ", propagated beside it" : ", checked beside it"));
                QELKeyDB *db = here == Here::Ring ? ringDB() : newDB();
                ASSERT_NE(db, nullptr);
                if (here == Here::DERFirst) {
                    ASSERT_EQ(importInto(db, stray), 0);
                }
                ASSERT_EQ(importInto(db, root), 0);
                trust(db, rootKey, root);
                if (here != Here::DERFirst) {
                    ASSERT_EQ(importInto(db, stray), 0);
                }
                if (here == Here::Ring)
                    db = reopen(db);
                else if (here == Here::Copy)
                    db = copyOf(db);
                ASSERT_NE(db, nullptr);
                QELKeyDB *second = newDB();
                for (const Bytes &c : caFirst ? std::vector<Bytes>{ca, leaf} : std::vector<Bytes>{leaf, ca})
                    ASSERT_EQ(importInto(second, c), 0);
                ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
                const std::vector<std::string> before = roadstest::stepState(second);
                if (propagated) {
                    ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(db), second), 0);
                } else {
                    ASSERT_EQ(check(db, second), 0);
                }
                EXPECT_EQ(validity(db, stray), 3);
                EXPECT_EQ(roadstest::stepState(second), before) << "the check wrote into the second database";
            }
}

// A CA that changed its key (both keys certified by the root) and a leaf
// of its new key (serial 101).
struct MarkingCA {
    const std::string rootName = "Marking Root", caName = "Marking CA";
    const Bytes root = cert(spec(rootName, rootName, 58, 58, 1, true));
    const Bytes oldCA = cert(spec(caName, rootName, 59, 58, 2, true));
    const Bytes newCA = cert(spec(caName, rootName, 60, 58, 3, true));
    const Bytes leaf = cert(spec("Leaf a CRL beside lists", caName, 61, 60, 101, false));
};

// A revoked mark a check beside a second database found rests on that
// database: on a CRL it holds (a complete one or a delta), or on a CRL held
// here that speaks for the leaf's CA key only through that key's
// certificate, which only the second database holds. Once this database holds every CRL that
// set the mark (from the start, or taken in after the check), its own
// keys judge them: checked alone, committed and opened again or copied
// into another database, the leaf reads as a fresh database of what this
// one holds, where the CRL's signer is not held and marks nothing.
TEST_F(X509Signer, ARevokedMarkFoundBesideASecondDatabaseLastsUntilItsCRLsAreHeld)
{
    const MarkingCA m;
    const std::string &caName = m.caName;
    const Bytes &root = m.root, &oldCA = m.oldCA, &newCA = m.newCA, &leaf = m.leaf;
    const auto crl = [&](int day, std::vector<std::uint64_t> serials, int deltaOf, std::size_t key = 60) {
        return x509gen::crlOfDay(caName, key, day, std::move(serials), deltaOf);
    };
    x509gen::GenCRL listing, delta;
    listing.der = crl(0, {101}, -1);
    delta.der = crl(1, {101}, 1);
    const Bytes base = crl(0, {}, -1), byOldKey = crl(0, {101}, -1, 59);
    struct Row {
        const char *name;
        std::vector<Bytes> here;
        // Taken in under the CA's old key (in a key block) after the check.
        const x509gen::GenCRL *later;
        std::vector<Bytes> there;
    };
    const Row rows[] = {
        {"a CRL of the CA's old key held here, the new key's certificate held there", {byOldKey}, nullptr, {newCA}},
        {"its CRL held there, taken in later", {}, &listing, {newCA, listing.der}},
        {"its base and delta CRLs held there, the delta taken in later", {}, &delta, {newCA, base, delta.der}},
    };
    const auto block = [&](QELKeyDB *db, const x509gen::GenCRL *crl) {
        if (crl == nullptr)
            return;
        QELKeyDB *ring = openOwned(keyBlock(oldCA, *crl));
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
    };
    const auto give = [&](QELKeyDB *db, const Row &row) {
        for (const Bytes &c : {root, oldCA, leaf})
            EXPECT_EQ(importInto(db, c), 0);
        for (const Bytes &c : row.here)
            EXPECT_EQ(importInto(db, c), 0);
    };
    for (const Row &row : rows) {
        QELKeyDB *alone = newDB();
        give(alone, row);
        block(alone, row.later);
        ASSERT_EQ(check(alone), 0);
        const std::string own = statesOf(alone, leaf, true).full();
        ASSERT_EQ(own.find("revoked"), std::string::npos) << row.name << ": " << own;
        for (const After after : {After::Reopen, After::Copy, After::CheckAlone}) {
            SCOPED_TRACE(std::string(row.name) + ", checked beside it, then " + kAfterNames[static_cast<int>(after)]);
            QELKeyDB *db = ringDB(), *second = newDB();
            ASSERT_NE(db, nullptr);
            give(db, row);
            for (const Bytes &c : row.there)
                ASSERT_EQ(importInto(second, c), 0);
            ASSERT_EQ(check(db, second), 0);
            ASSERT_EQ(statesOf(db, leaf).str(), "checked valid revoked") << "beside the second database";
            block(db, row.later);
            db = leaving(db, after);
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(statesOf(db, leaf, true).full(), own);
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(statesOf(db, leaf, true).full(), own) << "checked";
        }
    }
}

// A revoked mark two CRLs of a second database set (a base CRL and its
// delta, both listing the leaf) rests on both: taken into this database
// one at a time (each under the CA's old key, whose certificate is all this
// database holds of the CA), it stays while either is held only there, in
// whichever order they come, and once both are held this database's own
// keys decide (the new key's certificate is not held: nothing marks the
// leaf), as a fresh database of what it holds reads it.
TEST_F(X509Signer, ARevokedMarkTwoCRLsBesideSetStaysUntilBothAreHeld)
{
    const MarkingCA m;
    const std::string &caName = m.caName;
    const Bytes &root = m.root, &oldCA = m.oldCA, &newCA = m.newCA, &leaf = m.leaf;
    x509gen::GenCRL base, delta;
    base.der = x509gen::crlOfDay(caName, 60, 0, {101});
    delta.der = x509gen::crlOfDay(caName, 60, 1, {101}, 1);
    const std::string own = statesOf(fresh({root, oldCA, leaf}), leaf, true).full();
    ASSERT_EQ(own.find("revoked"), std::string::npos) << own;
    for (const bool deltaFirst : {false, true}) {
        SCOPED_TRACE(deltaFirst ? "the delta taken in first" : "the base taken in first");
        QELKeyDB *db = ringDB(), *second = newDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {root, oldCA, leaf})
            ASSERT_EQ(importInto(db, c), 0);
        for (const Bytes &c : {newCA, base.der, delta.der})
            ASSERT_EQ(importInto(second, c), 0);
        ASSERT_EQ(check(db, second), 0);
        ASSERT_EQ(statesOf(db, leaf).str(), "checked valid revoked") << "beside the second database";
        for (const x509gen::GenCRL *crl : {deltaFirst ? &delta : &base, deltaFirst ? &base : &delta}) {
            QELKeyDB *ring = openOwned(keyBlock(oldCA, *crl));
            ASSERT_NE(ring, nullptr);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
            ASSERT_EQ(check(db), 0);
            if (crl == (deltaFirst ? &delta : &base)) {
                EXPECT_TRUE(statesOf(db, leaf).revoked) << "one of the two taken in";
            } else {
                EXPECT_EQ(statesOf(db, leaf, true).full(), own) << "both taken in";
            }
        }
    }
}

// A CRL held here marks the leaf of the CA's new key only through the new
// key's certificate, which a second database holds: checked beside it, the
// leaf reads revoked. The CRL taken out, the mark goes with it, at once, at
// a check alone and at a check beside that database again, as where the
// CRL was never held.
TEST_F(X509Signer, ARevokedMarkAHeldCRLSetBesideASecondDatabaseGoesWithTheCRL)
{
    const MarkingCA m;
    const Bytes byOldKey = x509gen::crlOfDay(m.caName, 59, 0, {101});
    for (const bool besideAgain : {false, true}) {
        SCOPED_TRACE(besideAgain ? "checked beside it again" : "checked alone");
        QELKeyDB *db = newDB(), *second = newDB();
        for (const Bytes &c : {m.root, m.oldCA, m.leaf, byOldKey})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(importInto(second, m.newCA), 0);
        ASSERT_EQ(check(db, second), 0);
        ASSERT_TRUE(statesOf(db, m.leaf).revoked) << "beside the second database";
        QELKeyObject *crl = nullptr;
        for (QELKeyObject *c = keyOf(db, m.oldCA)->firstChild; c != nullptr; c = c->next)
            if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL)
                crl = c;
        ASSERT_NE(crl, nullptr);
        ASSERT_EQ(qelKeyObjRemove(crl), 0);
        EXPECT_FALSE(statesOf(db, m.leaf).revoked) << "at once";
        ASSERT_EQ(check(db, besideAgain ? second : nullptr), 0);
        EXPECT_FALSE(statesOf(db, m.leaf).revoked) << "checked";
    }
}

} // namespace

namespace {

// A CRL held here in a key block under a key of its CA that did not sign
// it, whose signer only a second database holds (there before the block
// came, or after), reads beside that database as one database of both
// reads it: checked valid, counting for no key held here. Once that
// database is left behind (committed and opened again, copied, checked
// alone) it reads as this database alone reads it, and its signer brought
// here, a check finds it valid again.
TEST_F(X509Signer, ACRLWhoseSignerOnlyASecondDatabaseHoldsReadsAsOneDatabaseOfBoth)
{
    const CRLUnderAnotherKey w = crlUnderAnotherKey("Beside CRL");
    const Bytes &rootCert = w.rootCert, &oldCA = w.oldCA, &newCA = w.newCA, &leaf = w.leaf, &block = w.block;
    const x509gen::GenCRL &crl = w.crl;
    const auto freshOf = [&](bool signerHeld) {
        QELKeyDB *f = newDB();
        for (const Bytes &c : {rootCert, oldCA, leaf})
            EXPECT_EQ(importInto(f, c), 0);
        if (signerHeld) {
            EXPECT_EQ(importInto(f, newCA), 0);
        }
        EXPECT_EQ(decodeInto(f, block, 0), 0);
        EXPECT_EQ(check(f), 0);
        const Answers a = answersOf(f);
        release(f);
        return a;
    };
    const Answers both = freshOf(true), alone = freshOf(false);
    ASSERT_EQ(both.crls.at(crl.der), "checked valid");
    ASSERT_EQ(alone.crls.at(crl.der), "checked not valid");
    const auto hasValidCRL = [](QELKeyDB *db, const Bytes &c) {
        QELKeyObject *sig = keystest::certificateSignature(db, c);
        std::uint8_t has = 2;
        EXPECT_EQ(sig != nullptr ? qelKeyObjGetBoolProperty(qelKeyObjTopKey(sig), QELProperty_HasValidCRL, &has) : -1, 0);
        return has;
    };
    for (const bool byRun : {true, false})
        for (const bool signerFirst : {true, false})
            for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
                SCOPED_TRACE(std::string(byRun ? "by a decode run" : "added from a buffer") +
                             (signerFirst ? ", the signer there first" : ", the signer there after") + ", then " +
                             kAfterNames[static_cast<int>(after)]);
                QELKeyDB *db = ringDB();
                QELKeyDB *second = newDB();
                ASSERT_NE(db, nullptr);
                for (const Bytes &c : {rootCert, oldCA, leaf})
                    ASSERT_EQ(importInto(db, c), 0);
                ASSERT_EQ(importInto(second, rootCert), 0);
                if (signerFirst) {
                    ASSERT_EQ(importInto(second, newCA), 0);
                }
                if (byRun) {
                    ASSERT_EQ(decodeInto(db, block, 0), 0);
                } else {
                    QELKeyDB *ring = openOwned(block);
                    ASSERT_NE(ring, nullptr);
                    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
                }
                ASSERT_EQ(check(db), 0);
                EXPECT_EQ(answersOf(db).crls.at(crl.der), alone.crls.at(crl.der)) << "checked alone first";
                if (!signerFirst) {
                    ASSERT_EQ(importInto(second, newCA), 0);
                }
                ASSERT_EQ(check(db, second), 0);
                const Answers beside = answersOf(db);
                EXPECT_EQ(beside.crls.at(crl.der), both.crls.at(crl.der)) << "beside the second database";
                EXPECT_EQ(beside.certs.at(leaf), both.certs.at(leaf)) << "beside the second database";
                EXPECT_EQ(hasValidCRL(db, oldCA), 0) << "beside the second database";
                // What the check found names no key of the second database:
                // it is gone before this one is asked anything.
                release(second);
                second = nullptr;
                EXPECT_EQ(answersOf(db).crls.at(crl.der), beside.crls.at(crl.der)) << "the second database released";
                EXPECT_EQ(hasValidCRL(db, oldCA), 0) << "the second database released";
                QELKeyDB *left = leaving(db, after);
                if (after != After::Nothing) {
                    EXPECT_EQ(answersOf(left).crls.at(crl.der), alone.crls.at(crl.der)) << "left behind";
                    EXPECT_EQ(hasValidCRL(left, oldCA), 0) << "left behind";
                }
                ASSERT_EQ(importInto(left, newCA), 0);
                ASSERT_EQ(check(left), 0);
                EXPECT_EQ(answersOf(left).crls.at(crl.der), both.crls.at(crl.der)) << "its signer brought here";
                EXPECT_EQ(hasValidCRL(left, newCA), 1) << "its signer brought here";
                EXPECT_EQ(hasValidCRL(left, oldCA), 0) << "its signer brought here";
                if (second != nullptr)
                    release(second);
            }
}

// A check that a handler stops takes back what it changed, also what a
// check beside a second database had found of a CRL held here in a key
// block under a key of its CA (valid, its signer only there; or not valid,
// the certificates there naming the key it is held under as another than
// its signer): the CRL reads as before the stopped check, and the next
// check of its own reads it as this database alone does, then committed
// and opened again or copied the same.
TEST_F(X509Signer, ACRLReadBesideASecondDatabaseReadsAsAloneAfterAStoppedCheck)
{
    const auto stop = [](QELContext *, QELEvent *event, void *) -> std::int32_t {
        return event->kind == QELEvent_Progress ? QELError_UserAbort : 0;
    };
    for (const bool naming : {false, true}) {
        // Signed by the newer key, which only the second database holds;
        // or by the older, naming the newer, whose certificate only the
        // second database holds.
        const CRLUnderAnotherKey w =
            naming ? crlUnderAnotherKey("Stopped naming CRL", 1, 2) : crlUnderAnotherKey("Stopped CRL");
        const Bytes &rootCert = w.rootCert, &oldCA = w.oldCA, &newCA = w.newCA, &leaf = w.leaf, &block = w.block;
        const x509gen::GenCRL &crl = w.crl;
        const std::vector<Bytes> here = naming ? std::vector<Bytes>{rootCert, leaf}
                                               : std::vector<Bytes>{rootCert, oldCA, leaf};
        const std::vector<Bytes> there = {rootCert, naming ? oldCA : newCA};
        const std::string alone = naming ? "checked valid" : "checked not valid";
        const std::string beside = naming ? "checked not valid" : "checked valid";
        for (const bool stoppedBeside : {false, true})
            for (const After after : {After::CheckAlone, After::Reopen, After::Copy}) {
                SCOPED_TRACE(std::string(naming ? "naming another key" : "its signer there") +
                             (stoppedBeside ? ", a check beside the second database stopped"
                                            : ", a check of its own stopped") +
                             ", then " + kAfterNames[static_cast<int>(after)]);
                QELKeyDB *db = ringDB();
                QELKeyDB *second = newDB();
                ASSERT_NE(db, nullptr);
                for (const Bytes &c : here)
                    ASSERT_EQ(importInto(db, c), 0);
                for (const Bytes &c : there)
                    ASSERT_EQ(importInto(second, c), 0);
                ASSERT_EQ(decodeInto(db, block, 0), 0);
                ASSERT_EQ(check(db), 0);
                ASSERT_EQ(answersOf(db).crls.at(crl.der), alone);
                ASSERT_EQ(check(db, second), 0);
                ASSERT_EQ(answersOf(db).crls.at(crl.der), beside) << "beside the second database";
                ASSERT_EQ(
                    qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), stoppedBeside ? second : nullptr, 1, stop, nullptr),
                    QELError_UserAbort);
                EXPECT_EQ(answersOf(db).crls.at(crl.der), beside) << "the stopped check taken back";
                release(second);
                QELKeyDB *left = leaving(db, after);
                EXPECT_EQ(answersOf(left).crls.at(crl.der), alone) << "left behind";
                ASSERT_EQ(check(left), 0);
                EXPECT_EQ(answersOf(left).crls.at(crl.der), alone) << "left behind, checked";
            }
    }
}

// A CRL the key it is held under signed, whose authority key identifier
// names another key of its CA, held in a key block that carries no
// certificate of that key: this database alone reads it valid, but beside
// a second database holding the key's certificate (which names the key as
// another than the CRL names) it reads as one database of both reads it,
// not valid and counting for no key; the second database released, still
// so; left behind (committed and opened again, copied, checked alone), as
// this database alone reads it again.
TEST_F(X509Signer, ACRLNamingAnotherKeyThanItsSignerReadsBesideTheSignersCertificateAsOneDatabaseOfBoth)
{
    const CRLUnderAnotherKey w = crlUnderAnotherKey("Naming CRL", 1, 2);
    const Bytes &rootCert = w.rootCert, &oldCA = w.oldCA, &leaf = w.leaf, &block = w.block;
    const x509gen::GenCRL &crl = w.crl;
    const auto freshOf = [&](bool certHeld) {
        QELKeyDB *f = newDB();
        for (const Bytes &c : {rootCert, leaf})
            EXPECT_EQ(importInto(f, c), 0);
        if (certHeld) {
            EXPECT_EQ(importInto(f, oldCA), 0);
        }
        EXPECT_EQ(decodeInto(f, block, 0), 0);
        EXPECT_EQ(check(f), 0);
        const Answers a = answersOf(f);
        release(f);
        return a;
    };
    const Answers both = freshOf(true), alone = freshOf(false);
    ASSERT_EQ(both.crls.at(crl.der), "checked not valid");
    ASSERT_EQ(alone.crls.at(crl.der), "checked valid");
    for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
        SCOPED_TRACE(std::string("then ") + kAfterNames[static_cast<int>(after)]);
        QELKeyDB *db = ringDB();
        QELKeyDB *second = newDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {rootCert, leaf})
            ASSERT_EQ(importInto(db, c), 0);
        for (const Bytes &c : {rootCert, oldCA})
            ASSERT_EQ(importInto(second, c), 0);
        ASSERT_EQ(decodeInto(db, block, 0), 0);
        ASSERT_EQ(check(db), 0);
        const Answers first = answersOf(db);
        EXPECT_EQ(first.crls.at(crl.der), alone.crls.at(crl.der)) << "checked alone first";
        ASSERT_EQ(check(db, second), 0);
        const Answers beside = answersOf(db);
        EXPECT_EQ(beside.crls.at(crl.der), both.crls.at(crl.der)) << "beside the second database";
        EXPECT_EQ(beside.certs.at(leaf), both.certs.at(leaf)) << "beside the second database";
        release(second);
        EXPECT_EQ(answersOf(db).crls.at(crl.der), both.crls.at(crl.der)) << "the second database released";
        QELKeyDB *left = leaving(db, after);
        if (after != After::Nothing) {
            EXPECT_EQ(answersOf(left).crls.at(crl.der), alone.crls.at(crl.der)) << "left behind";
            EXPECT_EQ(answersOf(left).certs.at(leaf), alone.certs.at(leaf)) << "left behind";
        }
        ASSERT_EQ(check(left), 0);
        EXPECT_EQ(answersOf(left).crls.at(crl.der), alone.crls.at(crl.der)) << "checked alone after";
    }
}

// A CRL held in a key block under a key of its CA that did not sign it is
// kept as it came; imported again (DER, PEM, PKCS #7) it answers as it
// would were it not held: taken where a held key verifies it, else refused
// with why (no certificate of a key it may name: -11240; such a key held
// that does not verify it: -11238), the database left as it was.
TEST_F(X509Signer, ACRLHeldInAKeyBlockImportedAgainAnswersAsIfNotHeld)
{
    struct Case {
        const char *name;
        std::size_t signer, named;
        bool newHeld;
        QELStatus want;
    };
    const Case cases[] = {
        {"its signer held", 2, 2, true, 0},
        {"its signer not held", 2, 2, false, QELError_CertificateNotFound},
        {"naming a held key that did not sign it", 1, 2, true, QELError_BadCertificateSignature},
    };
    for (const Case &c : cases) {
        const CRLUnderAnotherKey w = crlUnderAnotherKey(std::string("Again ") + c.name, c.signer, c.named);
        for (const char *road : {"DER", "PEM", "PKCS #7"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + road);
            QELKeyDB *db = newDB();
            for (const Bytes &cert : {w.rootCert, w.oldCA, w.leaf})
                ASSERT_EQ(importInto(db, cert), 0);
            if (c.newHeld) {
                ASSERT_EQ(importInto(db, w.newCA), 0);
            }
            ASSERT_EQ(decodeInto(db, w.block, 0), 0);
            ASSERT_EQ(check(db), 0);
            const Answers before = answersOf(db);
            QELStatus s = -1;
            if (std::string(road) == "DER") {
                s = importInto(db, w.crl.der);
            } else if (std::string(road) == "PEM") {
                const std::string text = x509gen::pem(w.crl.der, "X509 CRL");
                s = importInto(db, Bytes(text.begin(), text.end()), kPEM);
            } else {
                s = importInto(db, x509gen::degeneratePKCS7({}, {w.crl.der}));
            }
            EXPECT_EQ(s, c.want) << "the import's status";
            if (s != 0) {
                EXPECT_EQ(answersOf(db).crls, before.crls) << "refused, the database as it was";
            }
            release(db);
        }
    }
}

// A CRL held in a key block under a key of its CA that did not sign it,
// valid for the key that did, taken out and brought back (by a decode run
// of the block, or the block added from a buffer) reads valid for that key
// again once checked, as a fresh database of what is held reads it, also
// committed and opened again.
TEST_F(X509Signer, ACRLUnderAnotherKeyTakenOutAndBroughtBackReadsValidForItsSignerAgain)
{
    const CRLUnderAnotherKey w = crlUnderAnotherKey("Back CRL");
    const auto hasValidCRL = [](QELKeyDB *db, const Bytes &c) {
        QELKeyObject *sig = keystest::certificateSignature(db, c);
        std::uint8_t has = 2;
        EXPECT_EQ(sig != nullptr ? qelKeyObjGetBoolProperty(qelKeyObjTopKey(sig), QELProperty_HasValidCRL, &has) : -1, 0);
        return has;
    };
    for (const bool byRun : {true, false}) {
        SCOPED_TRACE(byRun ? "brought back by a decode run" : "brought back from a buffer");
        QELKeyDB *db = ringDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA, w.leaf})
            ASSERT_EQ(importInto(db, c), 0);
        const auto bring = [&] {
            if (byRun) {
                ASSERT_EQ(decodeInto(db, w.block, 0), 0);
            } else {
                QELKeyDB *ring = openOwned(w.block);
                ASSERT_NE(ring, nullptr);
                ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
            }
        };
        bring();
        ASSERT_EQ(check(db), 0);
        const Answers first = answersOf(db);
        ASSERT_EQ(first.crls.at(w.crl.der), "checked valid");
        ASSERT_EQ(hasValidCRL(db, w.newCA), 1);
        // The one CRL under the older key goes.
        QELKeyObject *crl = qelKeyObjTopKey(keystest::certificateSignature(db, w.oldCA))->firstChild;
        while (crl != nullptr && !(qelKeyObjIsLive(crl) && qelKeyObjType(crl) == QELObjectType_CRL))
            crl = crl->next;
        ASSERT_NE(crl, nullptr);
        ASSERT_EQ(qelKeyObjRemove(crl), 0);
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(hasValidCRL(db, w.newCA), 0) << "taken out";
        bring();
        ASSERT_EQ(check(db), 0);
        const Answers back = answersOf(db);
        EXPECT_EQ(back.crls, first.crls) << "brought back";
        EXPECT_EQ(back.keys, first.keys) << "brought back";
        EXPECT_EQ(hasValidCRL(db, w.newCA), 1) << "brought back";
        QELKeyDB *again = reopen(db);
        const Answers reopened = answersOf(again);
        EXPECT_EQ(reopened.crls, first.crls) << "committed and opened again";
        EXPECT_EQ(reopened.keys, first.keys) << "committed and opened again";
        EXPECT_EQ(hasValidCRL(again, w.newCA), 1) << "committed and opened again";
    }
}

// A second database holds a CA key the root certified and, taken in after
// it, an outsider's self-signed root of the CA's name that names no key
// (filed there under the CA's key until a check tells which key made it);
// here the root (axiomatic), the CA's leaf and the outsider's leaf. Checked
// or propagated beside that database, where its own check never judged the
// outsider's root, the outsider's leaf reads as in a database of both
// (validity 1: its root counts as the outsider's key that verified it, not
// as the trusted key it was filed under) and the CA's leaf as there too
// (3); the second database is left as it was. Whether the outsider's root
// came to it as DER or in a key block, the CA key is its first or one
// renewed from a later start, and beside it once or again after this
// database was committed and opened again.
TEST_F(X509Signer, AnOutsidersRootTheSecondDatabaseFiledUnderATrustedCAKeyLendsItsLeafNothing)
{
    const std::string rootName = "Filing Root", caName = "Filing CA";
    const Bytes root = cert(spec(rootName, rootName, 20, 20, 1, true));
    CertSpec renewedSpec = spec(caName, rootName, 21, 20, 3, true);
    renewedSpec.notBefore = x509gen::kRenewed;
    const Bytes caKeys[] = {cert(spec(caName, rootName, 21, 20, 2, true, false)), cert(renewedSpec)};
    const Bytes caLeaf = cert(spec("Leaf of the filing CA", caName, 22, 21, 101, false));
    const Bytes outsider = cert(spec(caName, caName, 23, 23, 9000, true, false));
    const Bytes outsiderLeaf = cert(spec("Leaf of the outsider", caName, 24, 23, 9001, false));
    const Bytes rootKey = pkcs8(20);
    for (const bool renewed : {false, true}) {
        const Bytes &caKey = caKeys[renewed ? 1 : 0];
        QELKeyDB *both = fresh({root, caLeaf, outsiderLeaf, caKey, outsider}, &rootKey, &root);
        const std::int32_t caLeafBoth = validity(both, caLeaf);
        ASSERT_EQ(caLeafBoth, 3);
        ASSERT_EQ(validity(both, outsiderLeaf), 1);
        for (const bool inKeyBlock : {false, true})
            for (const bool propagated : {false, true})
                for (const bool reopened : {false, true}) {
                    SCOPED_TRACE(std::string(renewed ? "a renewed CA key" : "the CA's first key") +
                                 (inKeyBlock ? ", the outsider's root in a key block" : ", as DER") +
                                 (propagated ? ", propagated" : ", checked") +
                                 (reopened ? " beside it again after a reopen" : " beside it"));
                    QELKeyDB *db = ringDB(), *second = newDB();
                    ASSERT_NE(db, nullptr);
                    for (const Bytes &c : {root, caLeaf, outsiderLeaf})
                        ASSERT_EQ(importInto(db, c), 0);
                    trust(db, rootKey, root);
                    ASSERT_EQ(importInto(second, caKey), 0);
                    if (inKeyBlock) {
                        QELKeyDB *block = newDB();
                        ASSERT_EQ(importInto(block, outsider), 0);
                        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(block), second, nullptr), 0);
                    } else {
                        ASSERT_EQ(importInto(second, outsider), 0);
                    }
                    ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
                    const std::vector<std::string> before = roadstest::stepState(second);
                    const auto beside = [&] {
                        if (propagated) {
                            ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(db), second), 0);
                        } else {
                            ASSERT_EQ(check(db, second), 0);
                        }
                    };
                    beside();
                    if (reopened) {
                        db = reopen(db);
                        ASSERT_NE(db, nullptr);
                        beside();
                    }
                    EXPECT_EQ(validity(db, outsiderLeaf), 1);
                    EXPECT_EQ(validity(db, caLeaf), caLeafBoth);
                    EXPECT_EQ(roadstest::stepState(second), before);
                }
    }
}

} // namespace

namespace {

// A live CRL object the database holds.
bool holdsACRL(QELKeyDB *db)
{
    for (QELKeyObject *k : keystest::liveKeys(db))
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next)
            if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL)
                return true;
    return false;
}

// A CA's key pair held as two keys: certified by the root from one start,
// and by a key the store does not hold from a later one; a leaf it issued
// (serial 101), and its CRLs of a given day.
struct PairCA {
    const std::string rootName = "Pair Root", caName = "Pair CA";
    const Bytes root = cert(spec(rootName, rootName, 62, 62, 1, true));
    const Bytes byRoot = cert(spec(caName, rootName, 63, 62, 2, true));
    const Bytes later = cert(laterStart(spec(caName, caName, 63, 64, 3, true)));
    const Bytes leaf = cert(spec("Leaf of the pair", caName, 65, 63, 101, false));

    static CertSpec laterStart(CertSpec s)
    {
        s.notBefore = x509gen::kRenewed;
        return s;
    }
    x509gen::GenCRL crl(int day, std::vector<std::uint64_t> serials) const
    {
        x509gen::GenCRL out;
        out.der = x509gen::crlOfDay(caName, 63, day, std::move(serials));
        return out;
    }
};

} // namespace

namespace {

// A leaf of a CA's key pair held as two keys, which a CRL of the pair
// lists: whichever of the two keys' certificates is taken out, alone or
// with its key, before the rings are committed and opened again or after,
// the leaf reads as a fresh database of what is left: revoked while the CRL
// is held, also where what is left of the pair is the key only the stray
// key certified, which leads up to no root (the CRL and the leaf are one
// key pair's, and its issuer's name is theirs). At once, checked, and
// committed and opened again.
TEST_F(X509Signer, ALeafACRLOfItsKeyPairListsStaysRevokedWhicheverCertificateOfThePairGoes)
{
    const PairCA w;
    const x509gen::GenCRL crl = w.crl(0, {101});
    const char *const holders[] = {"the CRL as DER", "the CRL in a key block under the root's certificate's key",
                                   "the CRL in a key block under the later start's key"};
    for (int holder = 0; holder < 3; ++holder)
        for (const bool gone : {false, true})
            for (const bool alone : {true, false})
                for (const bool reopenedFirst : {false, true}) {
                    const Bytes &removed = gone ? w.later : w.byRoot;
                    SCOPED_TRACE(std::string(holders[holder]) + "; " + (gone ? "the later start's" : "the root's") +
                                 " certificate of the pair removed" + (alone ? " alone" : " with its key") +
                                 (reopenedFirst ? ", after the rings were committed and opened again" : ""));
                    QELKeyDB *db = ringDB();
                    ASSERT_NE(db, nullptr);
                    for (const Bytes &c : {w.root, w.byRoot, w.later, w.leaf})
                        ASSERT_EQ(importInto(db, c), 0);
                    if (holder == 0) {
                        ASSERT_EQ(importInto(db, crl.der), 0);
                    } else {
                        QELKeyDB *ring = openOwned(keyBlock(holder == 1 ? w.byRoot : w.later, crl));
                        ASSERT_NE(ring, nullptr);
                        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
                    }
                    ASSERT_EQ(check(db), 0);
                    ASSERT_EQ(statesOf(db, w.leaf).str(), "checked valid revoked");
                    if (reopenedFirst) {
                        db = reopen(db);
                        ASSERT_NE(db, nullptr);
                    }
                    ASSERT_EQ(removeOf(db, removed, alone), 0);
                    std::vector<Bytes> left = {w.root, gone ? w.byRoot : w.later, w.leaf};
                    if (holdsACRL(db))
                        left.push_back(crl.der);
                    const std::string own = statesOf(fresh(left), w.leaf, true).full();
                    if (left.size() == 4) {
                        EXPECT_NE(own.find("revoked"), std::string::npos) << own;
                    }
                    EXPECT_EQ(statesOf(db, w.leaf, true).full(), own) << "at once";
                    ASSERT_EQ(check(db), 0);
                    EXPECT_EQ(statesOf(db, w.leaf, true).full(), own) << "checked";
                    db = reopen(db);
                    ASSERT_NE(db, nullptr);
                    EXPECT_EQ(statesOf(db, w.leaf, true).full(), own) << "committed and opened again";
                }
}

// Two CRLs of one CA key pair held as two keys, of one scope, each held
// under another key of the pair: the newer replaces the older, as where
// one key holds both (and as `openssl verify -crl_check` takes the newer).
// The older CRL listing the leaf and the newer not, the leaf reads not
// revoked; the newer listing it, revoked; whichever key holds which CRL (in
// key blocks, or as DER, the older one given while only the later start's
// key was held), before a check and after, committed and opened again, and
// copied into another database; each as a fresh database of the same
// objects reads it.
TEST_F(X509Signer, ANewerCRLOfAKeyPairHeldAsTwoKeysReplacesTheOlderUnderTheOtherKey)
{
    const PairCA w;
    enum Way { OlderUnderLater, OlderUnderRoots, AsDER };
    const char *const ways[] = {"the older under the later start's key, the newer under the root's certificate's key",
                                "the older under the root's certificate's key, the newer under the later start's key",
                                "as DER, the older while only the later start's key was held"};
    for (const bool newerLists : {false, true}) {
        const x509gen::GenCRL older = w.crl(0, newerLists ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{101});
        const x509gen::GenCRL newer = w.crl(1, newerLists ? std::vector<std::uint64_t>{101} : std::vector<std::uint64_t>{});
        const std::string own =
            statesOf(fresh({w.root, w.byRoot, w.later, w.leaf, older.der, newer.der}), w.leaf, true).full();
        ASSERT_EQ(own.find("revoked") != std::string::npos, newerLists) << own;
        for (const Way way : {OlderUnderLater, OlderUnderRoots, AsDER})
            for (const After after : {After::Nothing, After::CheckAlone, After::Reopen, After::Copy}) {
                SCOPED_TRACE(std::string(newerLists ? "the newer CRL lists the leaf; " : "the older CRL lists the leaf; ") +
                             ways[way] + "; then " + kAfterNames[static_cast<int>(after)]);
                QELKeyDB *db = ringDB();
                ASSERT_NE(db, nullptr);
                const auto inBlock = [&](const Bytes &under, const x509gen::GenCRL &crl) {
                    QELKeyDB *ring = openOwned(keyBlock(under, crl));
                    ASSERT_NE(ring, nullptr);
                    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
                };
                if (way == AsDER) {
                    for (const Bytes &c : {w.root, w.later, w.leaf, older.der})
                        ASSERT_EQ(importInto(db, c), 0);
                    ASSERT_EQ(importInto(db, x509gen::degeneratePKCS7({w.byRoot}, {newer.der})), 0);
                } else {
                    for (const Bytes &c : {w.root, w.byRoot, w.later, w.leaf})
                        ASSERT_EQ(importInto(db, c), 0);
                    inBlock(way == OlderUnderLater ? w.later : w.byRoot, older);
                    inBlock(way == OlderUnderLater ? w.byRoot : w.later, newer);
                }
                db = leaving(db, after);
                ASSERT_NE(db, nullptr);
                EXPECT_EQ(statesOf(db, w.leaf).revoked, newerLists) << "before a check";
                ASSERT_EQ(check(db), 0);
                EXPECT_EQ(statesOf(db, w.leaf, true).full(), own) << "checked";
            }
    }
}

} // namespace
