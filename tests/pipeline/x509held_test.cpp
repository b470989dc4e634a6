// X.509 in the key database, case by case: a CA that changed its key holds
// two certificates of one name, and a certificate or CRL of either key is
// judged by the key that signed it in every order of import and on every
// road; a second database beside a check counts as held; the toolkit's
// four doors give one answer for one set of certificates and CRLs; a CRL
// that a key block carries under another key of its CA counts as the same
// CRL given as DER, and one whose key identifier names another key of its
// CA is not the signer's once a certificate shows which key that is; a
// CRL of a key pair held as two keys is valid for both; a run taken back
// at its file step leaves the next one as a fresh database would be; an
// import without a target reads no other database. The certificates and
// CRLs are made in process (roadsdiff_x509_gen.h); the differential test
// of roads (roadsdiff_x509_test) asks the same of generated sets.
#include "roadsdiff_x509_fixture.h"

#include "qelTestEnv.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace x509roads;
using x509gen::CertSpec;
using x509gen::CRLSpec;

const auto *const gEnv = qeltest::addHomeEnvironment("qelx509held", qeltest::HomeEnvironment::SDK::Up);

// A CA that changed its key: the root (key 0) certified the old key (1)
// and the new one (2) under one name; the old key issued one leaf, the new
// key another. Key 5 signs for the CA as a separate CRL signer, key 6 is a
// key of the CA whose own certificate is not held.
struct Changeover {
    const std::string root = "Held Root", ca = "Held CA";
    Bytes rootCert = x509gen::makeCert(root, root, 0, 0, 1);
    Bytes oldCA = x509gen::makeCert(ca, root, 1, 0, 2);
    Bytes newCA = x509gen::makeCert(ca, root, 2, 0, 3);
    Bytes leafOld = x509gen::makeCert("Held leaf of the old key", ca, 3, 1, 101, false);
    Bytes leafNew = x509gen::makeCert("Held leaf of the new key", ca, 4, 2, 102, false);
    Bytes signerByRoot = x509gen::makeCert(ca, root, 5, 0, 4, true, true);
    Bytes signerByCA = x509gen::makeCert(ca, ca, 5, 2, 103, true, true);
    // The new key certified again by a key of the CA the store does not hold.
    Bytes crossByStray = x509gen::makeCert(ca, ca, 2, 6, 104);

    // The new key pair certified so by the stray key from a later start:
    // a second key of the pair.
    Bytes crossLater() const
    {
        x509gen::CertSpec later = x509gen::certSpec(ca, ca, 2, 6, 105);
        later.notBefore = x509gen::kRenewed;
        return x509gen::makeCert(later);
    }

    Bytes crl(std::size_t key, std::vector<std::uint64_t> serials, int hour, std::size_t names = ~std::size_t{0})
    {
        CRLSpec s;
        s.issuer = ca;
        s.key = key;
        s.akiKey = names != ~std::size_t{0} ? names : key;
        s.thisUpdate = x509gen::kFirstCRL + 3600 * hour;
        s.serials = std::move(serials);
        s.number = hour;
        return x509gen::makeCRL(s);
    }
};

class X509Held : public HeldTest {
protected:
    // A pair of ring files of the test's folder.
    struct Rings {
        Rings(QELContext *context, const std::string &name)
        {
            EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(context), (name + ".pub").c_str(), &pub), 0);
            EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(context), (name + ".sec").c_str(), &sec), 0);
        }
        ~Rings()
        {
            EXPECT_EQ(qelFileSpecFree(pub), 0);
            EXPECT_EQ(qelFileSpecFree(sec), 0);
        }
        Rings(const Rings &) = delete;
        Rings &operator=(const Rings &) = delete;
        QELFileSpec *pub = nullptr, *sec = nullptr;
    };
    QELKeyDB *openRings(const Rings &rings, std::uint32_t flags)
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, flags, rings.pub, rings.sec, &db), 0);
        if (db != nullptr)
            dbs_.push_back(db);
        return db;
    }
    // The database of the rings committed, released, and the rings opened
    // again, read-only.
    QELKeyDB *committedAndOpenedAgain(const Rings &rings, QELKeyDB *db)
    {
        EXPECT_EQ(qelKeyDBCommit(db), 0);
        release(db);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        return openRings(rings, QELKeyDBOpen_ReadOnly);
    }
};

// The CA's ordinary CRL after a key rollover (the new key's, listing the
// new key's leaf) revokes the leaf whichever of the CA's certificates came
// first, imported file by file as DER into the database the root's import
// made, or into a new in-memory database.
TEST_F(X509Held, ALeafIsJudgedByTheKeyThatIssuedItWhicheverCACertificateCameFirst)
{
    Changeover w;
    const Bytes crl = w.crl(2, {102}, 2);
    for (const bool newFirst : {true, false})
        for (const bool fromRootImport : {true, false}) {
            SCOPED_TRACE(std::string(newFirst ? "new CA certificate first" : "old CA certificate first") +
                         (fromRootImport ? ", into the root's import" : ", into a new database"));
            QELKeyDB *db = fromRootImport ? importAlone(w.rootCert) : newDB();
            ASSERT_NE(db, nullptr);
            std::vector<Bytes> files = {newFirst ? w.newCA : w.oldCA, newFirst ? w.oldCA : w.newCA, w.leafNew, crl};
            if (!fromRootImport)
                files.insert(files.begin(), w.rootCert);
            for (const Bytes &f : files)
                ASSERT_EQ(importInto(db, f), 0);
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(statesOf(db, w.leafNew).str(), "checked valid revoked");
            EXPECT_EQ(statesOf(db, w.leafOld).str(), "not held");
        }
}

// A leaf of the old key that only the new key's CRL lists, after the chain
// came in one PKCS #7: the CRL as DER, as a PKCS #7 of its own, or beside
// the old key's CRL, revokes it, as a decode run of the same octets does.
TEST_F(X509Held, TheNewKeysCRLRevokesALeafOfTheOldKeyOnEveryRoad)
{
    Changeover w;
    const Bytes chain = x509gen::degeneratePKCS7({w.rootCert, w.oldCA, w.newCA, w.leafOld}, {});
    const Bytes newCRL = w.crl(2, {101}, 3), oldCRL = w.crl(1, {}, 1);
    struct Road {
        const char *name;
        Bytes input;
        bool decodeRun;
    };
    const Road roads[] = {
        {"as DER", newCRL, false},
        {"as a PKCS #7 of its own", x509gen::degeneratePKCS7({}, {newCRL}), false},
        {"beside the old key's CRL", x509gen::degeneratePKCS7({}, {oldCRL, newCRL}), false},
        {"by a decode run", newCRL, true},
        {"by a decode run, beside the old key's CRL", x509gen::degeneratePKCS7({}, {oldCRL, newCRL}), true},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        QELKeyDB *db = newDB();
        ASSERT_EQ(importInto(db, chain), 0);
        if (road.decodeRun) {
            std::vector<QELStatus> warnings;
            ASSERT_EQ(decodeInto(db, road.input, kDER, &warnings), 0);
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(importInto(db, road.input), 0);
        }
        if (road.decodeRun) {
            EXPECT_TRUE(statesOf(db, w.leafOld).revoked) << "before a check";
        }
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(statesOf(db, w.leafOld).str(), "checked valid revoked");
    }
}

// What every state of every live object of a database reads.
std::vector<std::string> everyState(QELKeyDB *db)
{
    std::vector<std::string> all;
    const auto walk = [&](auto &&self, QELKeyObject *first, int depth) -> void {
        for (QELKeyObject *o = first; o != nullptr; o = o->next) {
            if (!qelKeyObjIsLive(o))
                continue;
            std::string line = std::to_string(depth) + " type " + std::to_string(qelKeyObjType(o)) + " flags " +
                               std::to_string(o->flags) + ":";
            switch (qelKeyObjType(o)) {
            case QELObjectType_Key:
            case QELObjectType_SubKey: line += " trust " + std::to_string(qelKeyObjKeyInfo(o)->trust); break;
            case QELObjectType_Signature: line += " state " + std::to_string(qelKeyObjSigInfo(o)->state); break;
            case QELObjectType_CRL: line += " crl " + std::to_string(qelKeyObjCRLInfo(o)->state); break;
            default: break;
            }
            all.push_back(line);
            self(self, o->firstChild, depth + 1);
        }
    };
    walk(walk, db->firstKey, 0);
    return all;
}

// A check beside a second database decides as if its certificates and
// CRLs were held with the checked ones, and writes nothing there: a CRL
// there signed by the CA's other key, or by a separate CRL signer of the
// CA's name (certified by the root or by the CA), revokes the leaf here.
TEST_F(X509Held, ASecondDatabasesCRLOfAnyKeyOfTheCACounts)
{
    Changeover w;
    struct Row {
        const char *name;
        std::vector<Bytes> there;
        Bytes crl;
    };
    const Row rows[] = {
        {"the other key's CRL", {w.rootCert, w.oldCA, w.newCA}, w.crl(2, {101}, 2)},
        {"the CRL signer's, certified by the root", {w.rootCert, w.oldCA, w.signerByRoot}, w.crl(5, {101}, 2)},
        {"the CRL signer's, certified by the CA", {w.rootCert, w.oldCA, w.newCA, w.signerByCA}, w.crl(5, {101}, 2)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QELKeyDB *db = newDB(), *second = newDB();
        for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA, w.signerByRoot, w.leafOld})
            ASSERT_EQ(importInto(db, c), 0);
        for (const Bytes &c : row.there)
            ASSERT_EQ(importInto(second, c), 0);
        ASSERT_EQ(importInto(second, row.crl), 0);
        ASSERT_EQ(check(second), 0);
        const std::vector<std::string> before = everyState(second);
        ASSERT_EQ(check(db, second), 0);
        EXPECT_EQ(statesOf(db, w.leafOld).str(), "checked valid revoked");
        EXPECT_EQ(everyState(second), before);
        // As the same CRL held here says.
        QELKeyDB *together = newDB();
        for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA, w.signerByRoot, w.leafOld})
            ASSERT_EQ(importInto(together, c), 0);
        for (const Bytes &c : row.there)
            ASSERT_EQ(importInto(together, c), 0);
        ASSERT_EQ(importInto(together, row.crl), 0);
        ASSERT_EQ(check(together), 0);
        EXPECT_EQ(statesOf(together, w.leafOld).str(), "checked valid revoked");
    }
}

// A certificate whose CA certificate and CRL the second database alone
// holds is verified with that CA's key there, and that CRL listing it
// revokes it here, as it does the second database's own copy.
TEST_F(X509Held, ACACertificateHeldOnlyInTheSecondDatabaseCounts)
{
    Changeover w;
    QELKeyDB *db = newDB(), *second = newDB();
    ASSERT_EQ(importInto(db, w.leafNew), 0);
    for (const Bytes &c : {w.rootCert, w.newCA, w.leafNew, w.crl(2, {102}, 2)})
        ASSERT_EQ(importInto(second, c), 0);
    ASSERT_EQ(check(second), 0);
    const std::vector<std::string> before = everyState(second);
    ASSERT_EQ(check(db, second), 0);
    EXPECT_EQ(statesOf(second, w.leafNew).str(), "checked valid revoked");
    EXPECT_EQ(statesOf(db, w.leafNew).str(), "checked valid revoked");
    EXPECT_EQ(everyState(second), before);
}

// The deciding CRL is chosen over every key of the CA and every path: the
// leaf's issuing key signs an older, empty CRL, the CA's other key (which
// the root certified, and a stray key of the CA certified again) signs a
// newer one that lists it. In every order of the certificates, all four
// doors say revoked, and so does the key database.
TEST_F(X509Held, TheToolkitsDoorsChooseTheDecidingCRLOverEveryPath)
{
    Changeover w;
    const std::vector<Bytes> crls = {w.crl(1, {}, 1), w.crl(2, {101}, 2)};
    std::vector<Bytes> certs = {w.rootCert, w.oldCA, w.newCA, w.crossByStray, w.leafOld};
    std::sort(certs.begin(), certs.end());
    int orders = 0;
    do {
        SCOPED_TRACE("order " + std::to_string(orders));
        const Doors d = doors(w.leafOld, certs, crls, {w.rootCert});
        EXPECT_EQ(d.revocation, QELPKIError_Revoked) << d.str();
        EXPECT_EQ(d.check, QELPKIError_Revoked) << d.str();
        EXPECT_EQ(d.chain, QELPKIError_Revoked) << d.str();
        EXPECT_EQ(d.list, QELError_CertificateRevoked) << d.str();
        ++orders;
    } while (std::next_permutation(certs.begin(), certs.end()) && !HasFailure());
    QELKeyDB *db = newDB();
    for (const Bytes &c : certs)
        ASSERT_EQ(importInto(db, c), 0);
    for (const Bytes &c : crls)
        ASSERT_EQ(importInto(db, c), 0);
    ASSERT_EQ(check(db), 0);
    EXPECT_EQ(statesOf(db, w.leafOld).str(), "checked valid revoked");
}

// A CRL whose authorityKeyIdentifier names the CA's old key but which the
// new key signed is signed by no key it names: as a CRL whose signature
// fails, it cannot tell, at all four doors alike (and OpenSSL refuses it:
// it checks the CRL with the key the identifier names); the key database
// does not take it, on the import road nor in a decode run.
TEST_F(X509Held, ACRLSignedByAKeyItsIdentifierDoesNotNameIsRefusedAtEveryDoor)
{
    Changeover w;
    const Bytes crl = w.crl(2, {}, 2, 1);
    for (const Bytes &leaf : {w.leafOld, w.leafNew}) {
        SCOPED_TRACE(leaf == w.leafOld ? "leaf of the old key" : "leaf of the new key");
        const Doors d = doors(leaf, {w.rootCert, w.oldCA, w.newCA, leaf}, {crl}, {w.rootCert});
        EXPECT_EQ(d.revocation, QELPKIError_RevocationUnknown) << d.str();
        EXPECT_EQ(d.check, QELPKIError_RevocationUnknown) << d.str();
        EXPECT_EQ(d.chain, QELPKIError_RevocationUnknown) << d.str();
        EXPECT_EQ(d.list, QELError_RevocationStatusUnknown) << d.str();
    }
    QELKeyDB *db = newDB();
    for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA, w.leafOld})
        ASSERT_EQ(importInto(db, c), 0);
    EXPECT_EQ(importInto(db, crl), QELError_BadCertificateSignature);
    std::vector<QELStatus> warnings;
    EXPECT_EQ(decodeInto(db, crl, kDER, &warnings), 0);
    EXPECT_EQ(warnings, std::vector<QELStatus>{QELError_BadCertificateSignature});
}

// A CRL of the CA that the CA's key signed but whose authorityKeyIdentifier
// names the root's key lists the leaf, beside a good empty CRL of the CA
// (older or newer, given first or last): signed by no key it names, it
// gives way to the good one and says nothing of the CA's own certificate
// (the root's key issued it), so all four doors call the leaf and the CA
// good, as `openssl verify -crl_check` does (tests/pki revocation table,
// crl_naming_the_roots_key_beside_own), and the key database marks
// nothing. Alone it leaves the leaf's status unknown at every door.
TEST_F(X509Held, TheDoorsAgreeOnACRLNamingAnotherNamesKey)
{
    Changeover w;
    const std::vector<Bytes> certs = {w.rootCert, w.newCA, w.leafNew};
    for (const int namingHour : {1, 3}) {
        x509gen::CRLSpec s;
        s.issuer = w.ca;
        s.key = 2;
        s.akiKey = 0;
        s.thisUpdate = x509gen::kFirstCRL + 3600 * namingHour;
        s.serials = {102};
        s.number = namingHour;
        const Bytes naming = x509gen::makeCRL(s), good = w.crl(2, {}, 2);
        for (const bool namingFirst : {true, false}) {
            SCOPED_TRACE(std::string(namingHour == 3 ? "the naming CRL newer" : "the naming CRL older") +
                         (namingFirst ? ", given first" : ", given last"));
            const std::vector<Bytes> crls = namingFirst ? std::vector<Bytes>{naming, good} : std::vector<Bytes>{good, naming};
            for (const Bytes &target : {w.leafNew, w.newCA}) {
                const Doors d = doors(target, certs, crls, {w.rootCert});
                EXPECT_EQ(d.revocation, 0) << d.str();
                EXPECT_EQ(d.check, 0) << d.str();
                EXPECT_EQ(d.chain, 0) << d.str();
                EXPECT_EQ(d.list, 0) << d.str();
            }
            QELKeyDB *db = newDB();
            for (const Bytes &c : certs)
                ASSERT_EQ(importInto(db, c), 0);
            for (const Bytes &c : crls)
                static_cast<void>(importInto(db, c)); // the naming CRL is refused
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(statesOf(db, w.leafNew).str(), "checked valid");
        }
        const Doors alone = doors(w.leafNew, certs, {naming}, {w.rootCert});
        for (const std::int32_t door : {alone.revocation, alone.check, alone.chain})
            EXPECT_EQ(door, QELPKIError_RevocationUnknown) << alone.str();
        EXPECT_EQ(alone.list, QELError_RevocationStatusUnknown) << alone.str();
    }
}

// A mark a CRL of a second database set stays, whatever a later check has
// beside it (another database with an older empty CRL of the CA, with a CRL
// of another scope, with none, or nothing), until this database holds that
// CRL: a newer one of the CA alone, without the CRL that set the mark,
// lifts nothing. Once it holds that CRL its own keys judge it, as a fresh
// database of what it holds would: where its signer is not held here, the
// mark goes.
TEST_F(X509Held, AMarkASecondDatabasesCRLSetStaysWhateverIsBesideLater)
{
    Changeover w;
    const Bytes listing = w.crl(2, {102}, 2), newer = w.crl(2, {}, 3);
    x509gen::CRLSpec partition;
    partition.issuer = w.ca;
    partition.key = partition.akiKey = 2;
    partition.thisUpdate = x509gen::kFirstCRL + 3600 * 4;
    partition.point = "http://held.test/another-part";
    const Bytes otherScope = x509gen::makeCRL(partition);
    QELKeyDB *db = newDB();
    for (const Bytes &c : {w.rootCert, w.newCA, w.leafNew})
        ASSERT_EQ(importInto(db, c), 0);
    const auto second = [&](std::vector<Bytes> crls) {
        QELKeyDB *g = newDB();
        for (const Bytes &c : {w.rootCert, w.newCA})
            EXPECT_EQ(importInto(g, c), 0);
        for (const Bytes &c : crls)
            EXPECT_EQ(importInto(g, c), 0);
        return g;
    };
    ASSERT_EQ(check(db, second({listing})), 0);
    ASSERT_EQ(statesOf(db, w.leafNew).str(), "checked valid revoked");
    const std::pair<const char *, std::vector<Bytes>> later[] = {
        {"an older empty CRL beside", {w.crl(2, {}, 1)}},
        {"a CRL of another scope beside", {otherScope}},
        {"a database without CRLs beside", {}},
    };
    for (const auto &[name, crls] : later) {
        ASSERT_EQ(check(db, second(crls)), 0);
        EXPECT_EQ(statesOf(db, w.leafNew).str(), "checked valid revoked") << name;
    }
    ASSERT_EQ(check(db), 0);
    EXPECT_EQ(statesOf(db, w.leafNew).str(), "checked valid revoked") << "its own check";
    ASSERT_EQ(importInto(db, newer), 0);
    ASSERT_EQ(check(db), 0);
    EXPECT_EQ(statesOf(db, w.leafNew).str(), "checked valid revoked") << "a newer CRL held, not the one that marked";
    ASSERT_EQ(importInto(db, listing), 0);
    ASSERT_EQ(check(db), 0);
    EXPECT_EQ(statesOf(db, w.leafNew).str(), "checked valid") << "both held";
    // The CRL that marked it held here (in a key block under the CA's old
    // key), its signer not held: it decides nothing here, and the mark only
    // the second database's key accounted for goes.
    QELKeyDB *other = newDB();
    for (const Bytes &c : {w.rootCert, w.oldCA, w.leafNew})
        ASSERT_EQ(importInto(other, c), 0);
    QELKeyDB *g = second({listing});
    ASSERT_EQ(importInto(g, w.oldCA), 0);
    ASSERT_EQ(check(other, g), 0);
    ASSERT_TRUE(statesOf(other, w.leafNew).revoked);
    x509gen::GenCRL carried;
    carried.der = listing;
    QELKeyDB *block = openOwned(keyBlock(w.oldCA, carried));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(block), other, nullptr), 0);
    ASSERT_EQ(check(other), 0);
    EXPECT_FALSE(statesOf(other, w.leafNew).revoked) << "the marking CRL held, its signer not";
}

// A CA's base CRL and a delta CRL that lists the leaf, held in a second
// database (checked or not, the leaf with a distribution point that their
// scope names or without one), mark the leaf as they do held here.
TEST_F(X509Held, ADeltaCRLOfASecondDatabaseMarksAsHeldHere)
{
    Changeover w;
    for (const bool point : {false, true}) {
        const std::string uri = point ? "http://held.test/part" : "";
        const Bytes leaf = x509gen::makeCert("Held leaf beside a delta", w.ca, 7, 2, 105, false, false, uri);
        const auto crl = [&](std::vector<std::uint64_t> serials, int hour, int deltaOf) {
            x509gen::CRLSpec s;
            s.issuer = w.ca;
            s.key = s.akiKey = 2;
            s.thisUpdate = x509gen::kFirstCRL + 3600 * hour;
            s.serials = std::move(serials);
            s.number = hour;
            s.deltaOf = deltaOf;
            s.point = uri;
            return x509gen::makeCRL(s);
        };
        const Bytes base = crl({}, 1, -1), delta = crl({105}, 2, 1);
        QELKeyDB *here = newDB();
        for (const Bytes &c : {w.rootCert, w.newCA, leaf, base, delta})
            ASSERT_EQ(importInto(here, c), 0);
        ASSERT_EQ(check(here), 0);
        ASSERT_EQ(statesOf(here, leaf).str(), "checked valid revoked");
        for (const bool checkedThere : {false, true}) {
            SCOPED_TRACE(std::string(point ? "a distribution point" : "no distribution point") +
                         (checkedThere ? ", the second database checked" : ""));
            QELKeyDB *db = newDB(), *second = newDB();
            for (const Bytes &c : {w.rootCert, w.newCA, leaf})
                ASSERT_EQ(importInto(db, c), 0);
            for (const Bytes &c : {w.rootCert, w.newCA, base, delta})
                ASSERT_EQ(importInto(second, c), 0);
            if (checkedThere) {
                ASSERT_EQ(check(second), 0);
            }
            ASSERT_EQ(check(db, second), 0);
            EXPECT_EQ(statesOf(db, leaf).str(), statesOf(here, leaf).str());
        }
    }
}

// A CRL that a key block carries under the CA's old key, which the new key
// signed, counts as the same CRL given as DER: a decode run of the block
// marks the leaf it lists, and so does a full check after the block's keys
// were added from a buffer.
TEST_F(X509Held, ACRLInAKeyBlockUnderAnotherKeyOfItsCACounts)
{
    Changeover w;
    x509gen::GenCRL crl;
    crl.der = w.crl(2, {101}, 2);
    const Bytes block = keyBlock(w.oldCA, crl);
    for (const bool decodeRun : {true, false}) {
        SCOPED_TRACE(decodeRun ? "a decode run" : "added from a buffer, then checked");
        QELKeyDB *db = newDB();
        for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA, w.leafOld})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(check(db), 0);
        if (decodeRun) {
            std::vector<QELStatus> warnings;
            ASSERT_EQ(decodeInto(db, block, 0, &warnings), 0);
            EXPECT_TRUE(warnings.empty());
            EXPECT_TRUE(statesOf(db, w.leafOld).revoked) << "after the run";
        } else {
            QELKeyDB *ring = openOwned(block);
            ASSERT_NE(ring, nullptr);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
        }
        ASSERT_EQ(check(db, nullptr, true), 0);
        EXPECT_EQ(statesOf(db, w.leafOld).str(), "checked valid revoked");
    }
}

// A decode run of X.509 input that fails at its file step leaves the
// database as it was; the same run once more, good, then leaves it as a
// fresh database given that run, also after two failed runs.
TEST_F(X509Held, ARunTakenBackLeavesTheNextRunAsAFreshDatabase)
{
    Changeover w;
    const Bytes input = x509gen::degeneratePKCS7({w.rootCert, w.oldCA, w.newCA, w.leafOld, w.leafNew},
                                                 {w.crl(2, {101}, 2)});
    qeltest::TempDir temp("qelx509held");
    int runs = 0;
    const auto run = [&](QELKeyDB *db, bool fail) {
        const std::string out = temp / ("out" + std::to_string(++runs));
        return decodeToFile(db, input, out, fail);
    };
    const std::vector<Bytes> certs = {w.rootCert, w.oldCA, w.newCA, w.leafOld, w.leafNew};
    const auto observe = [&](QELKeyDB *db) {
        std::vector<std::string> out;
        for (const Bytes &c : certs)
            out.push_back(statesOf(db, c, true).full());
        return out;
    };
    QELKeyDB *fresh = newDB();
    ASSERT_EQ(run(fresh, false), 0);
    const std::vector<std::string> freshAfterRun = observe(fresh);
    ASSERT_EQ(check(fresh), 0);
    const std::vector<std::string> freshAfterCheck = observe(fresh);
    for (const int failures : {1, 2}) {
        SCOPED_TRACE(std::to_string(failures) + " failed runs first");
        QELKeyDB *db = newDB();
        for (int i = 0; i < failures; ++i) {
            const std::vector<std::string> before = everyState(db);
            EXPECT_EQ(run(db, true), QELError_ItemAlreadyExists);
            EXPECT_EQ(everyState(db), before);
        }
        ASSERT_EQ(run(db, false), 0);
        EXPECT_EQ(observe(db), freshAfterRun);
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(observe(db), freshAfterCheck);
    }
}

// An import without a target reads its input alone: a CRL whose CA only
// another open database holds is refused as it is with none open, and a
// certificate's key packet does not take the version and creation time of
// a key another database holds.
TEST_F(X509Held, AnImportWithoutATargetReadsNoOtherDatabase)
{
    Changeover w;
    const Bytes crl = w.crl(2, {102}, 2);
    QELStatus alone = 0;
    EXPECT_EQ(importAlone(crl, kDER, &alone), nullptr);
    EXPECT_EQ(alone, QELError_CertificateNotFound);
    QELKeyDB *leafAlone = importAlone(w.newCA);
    ASSERT_NE(leafAlone, nullptr);
    const Bytes ringAlone = keystest::ringBytes(leafAlone);
    // Another database holds the CA, and the new key as an OpenPGP key made
    // at another time.
    QELKeyDB *other = openOwned(x509gen::v4KeyPacket(2, 1234567890));
    ASSERT_NE(other, nullptr);
    for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA})
        ASSERT_EQ(importInto(other, c), 0);
    QELStatus beside = 0;
    EXPECT_EQ(importAlone(crl, kDER, &beside), nullptr);
    EXPECT_EQ(beside, QELError_CertificateNotFound);
    QELKeyDB *again = importAlone(w.newCA);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(keystest::ringBytes(again), ringAlone);
    // Named as the target, that database is searched.
    QELKeyDB *taken = nullptr;
    EXPECT_EQ(qelImportKeys(ctx, &taken, qelOptionInputBuffer(ctx, crl.data(), crl.size()),
                            qelOptionInputFormat(ctx, kDER), qelOptionTargetKeyDB(ctx, other), qelOptionLastOption(ctx)),
              0);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(qelKeyDBRelease(taken), 0);
}

// What a key made from a certificate may do is what its certificate says,
// on every road it came and whether or not a check ran: bound by its
// certificate (whoever issued it, held or not), it is encrypted to as its
// key usage allows: the root's and the CA's (keyCertSign and cRLSign) not,
// the leaves' (keyEncipherment) yes, also a leaf held without its CA. The
// same from DER, a decode run, the ring the database wrote committed and
// opened again, and that ring from a buffer.
TEST_F(X509Held, AKeyMadeFromACertificateServesAsItsCertificateSaysOnEveryRoad)
{
    Changeover w;
    const std::vector<Bytes> chain = {w.rootCert, w.newCA, w.leafNew};
    qeltest::TempDir temp("qelx509held");
    int rings = 0;
    // The database's ring committed to files and opened again, read-only.
    const auto committed = [&](QELKeyDB *from) -> QELKeyDB * {
        const std::string name = temp / ("ring" + std::to_string(++rings));
        QELFileSpec *pub = nullptr, *sec = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (name + ".pub").c_str(), &pub), 0);
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (name + ".sec").c_str(), &sec), 0);
        QELKeyDB *rings = nullptr, *again = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, pub, sec, &rings), 0);
        if (rings != nullptr) {
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), rings, nullptr), 0);
            EXPECT_EQ(qelKeyDBCommit(rings), 0);
            EXPECT_EQ(qelKeyDBRelease(rings), 0);
        }
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &again), 0);
        EXPECT_EQ(qelFileSpecFree(pub), 0);
        EXPECT_EQ(qelFileSpecFree(sec), 0);
        if (again != nullptr)
            dbs_.push_back(again);
        return again;
    };
    const auto encrypts = [&](QELKeyDB *db, const Bytes &cert) {
        QELKeyObject *sig = keystest::certificateSignature(db, cert);
        std::uint8_t value = 9;
        EXPECT_NE(sig, nullptr);
        if (sig != nullptr) {
            EXPECT_EQ(qelKeyObjGetBoolProperty(qelKeyObjTopKey(sig), QELProperty_CanEncrypt, &value), 0);
        }
        return int(value);
    };
    for (const bool withChain : {true, false}) {
        const std::vector<Bytes> certs = withChain ? chain : std::vector<Bytes>{w.leafNew};
        QELKeyDB *imported = newDB();
        for (const Bytes &c : certs)
            ASSERT_EQ(importInto(imported, c), 0);
        QELKeyDB *decoded = newDB();
        ASSERT_EQ(decodeInto(decoded, x509gen::degeneratePKCS7(certs, {})), 0);
        const Bytes ring = keystest::ringBytes(imported);
        const std::pair<const char *, QELKeyDB *> roads[] = {
            {"imported as DER", imported},
            {"decoded", decoded},
            {"committed and opened again", committed(imported)},
            {"its ring from a buffer", openOwned(ring)},
        };
        for (const auto &[road, db] : roads) {
            ASSERT_NE(db, nullptr) << road;
            for (const bool checked : {false, true}) {
                SCOPED_TRACE(std::string(road) + (withChain ? ", with its chain" : ", the leaf alone") +
                             (checked ? ", checked" : ", unchecked"));
                if (checked) {
                    ASSERT_EQ(check(db), 0);
                }
                if (withChain) {
                    EXPECT_EQ(encrypts(db, w.rootCert), 0);
                    EXPECT_EQ(encrypts(db, w.newCA), 0);
                }
                EXPECT_EQ(encrypts(db, w.leafNew), 1);
            }
        }
    }
}

// What a check beside a second database found only with that database (a
// certificate valid with a key it alone holds, a revoked mark only its
// CRLs set) is the answer of that check: the database checked reads it
// until its next check, but its ring committed and opened again, and a
// copy of its keys into another database, answer as a fresh database of
// what it holds, checked alone: also where a CRL of its own lists the
// certificate as well.
TEST_F(X509Held, WhatOnlyASecondDatabaseShowedStaysOutOfRingsAndCopies)
{
    Changeover w;
    struct Row {
        const char *name;
        std::vector<Bytes> here, there, later;
    };
    const Row rows[] = {
        {"a CRL held there alone lists a leaf valid here", {w.rootCert, w.newCA, w.leafNew},
         {w.rootCert, w.newCA, w.crl(2, {102}, 2)}, {}},
        {"the CA certificate and CRL held there alone", {w.leafNew},
         {w.rootCert, w.newCA, w.leafNew, w.crl(2, {102}, 2)}, {}},
        {"a newer CRL held here lists it too", {w.rootCert, w.newCA, w.leafNew},
         {w.rootCert, w.newCA, w.crl(2, {102}, 2)}, {w.crl(2, {102}, 3)}},
    };
    qeltest::TempDir temp("qelx509held");
    int count = 0;
    const auto observe = [&](QELKeyDB *db, const std::vector<Bytes> &certs) {
        std::vector<std::string> out;
        for (const Bytes &c : certs)
            out.push_back(statesOf(db, c, true).full());
        return out;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Rings rings(ctx, temp / ("ring" + std::to_string(++count)));
        QELKeyDB *db = openRings(rings, QELKeyDBOpen_Writable | QELKeyDBOpen_Create);
        ASSERT_NE(db, nullptr);
        QELKeyDB *second = newDB();
        for (const Bytes &c : row.here)
            ASSERT_EQ(importInto(db, c), 0);
        for (const Bytes &c : row.there)
            ASSERT_EQ(importInto(second, c), 0);
        ASSERT_EQ(check(second), 0);
        ASSERT_EQ(check(db, second), 0);
        // The check's own answer, as if both were one database.
        EXPECT_EQ(statesOf(db, w.leafNew).str(), "checked valid revoked");
        for (const Bytes &c : row.later)
            ASSERT_EQ(importInto(db, c), 0);
        if (!row.later.empty()) {
            ASSERT_EQ(check(db), 0);
        }
        // A fresh database of what the checked one holds, checked alone.
        std::vector<Bytes> held = row.here;
        held.insert(held.end(), row.later.begin(), row.later.end());
        QELKeyDB *alone = newDB();
        for (const Bytes &c : held)
            ASSERT_EQ(importInto(alone, c), 0);
        ASSERT_EQ(check(alone), 0);
        const std::vector<std::string> expected = observe(alone, row.here);
        // Its keys copied into another database.
        QELKeyDB *copy = newDB();
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), copy, nullptr), 0);
        EXPECT_EQ(observe(copy, row.here), expected) << "copied";
        ASSERT_EQ(check(copy), 0);
        EXPECT_EQ(observe(copy, row.here), expected) << "copied, then checked";
        // Its ring committed and opened again.
        QELKeyDB *again = committedAndOpenedAgain(rings, db);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(observe(again, row.here), expected) << "committed and opened again";
        ASSERT_EQ(check(again), 0);
        EXPECT_EQ(observe(again, row.here), expected) << "committed, opened again and checked";
    }
}

// A certificate is valid by a key of its issuer's name that the database
// holds: once that key went (removed, or the certificate's key copied into
// another database without it), the certificate reads at once as a fresh
// database of the same certificates reads it, is judged again at the next
// check with what is held, and reads so also committed and opened again.
TEST_F(X509Held, ACertificateWhoseIssuerIsNoLongerHeldIsJudgedAgain)
{
    Changeover w;
    const std::vector<Bytes> chain = {w.rootCert, w.newCA, w.leafNew};
    qeltest::TempDir temp("qelx509held");
    const auto keyOf = [](QELKeyDB *db, const Bytes &cert) {
        QELKeyObject *sig = keystest::certificateSignature(db, cert);
        return sig != nullptr ? qelKeyObjTopKey(sig) : nullptr;
    };
    const auto alone = [&](const std::vector<Bytes> &certs) {
        QELKeyDB *db = newDB();
        for (const Bytes &c : certs)
            EXPECT_EQ(importInto(db, c), 0);
        EXPECT_EQ(check(db), 0);
        std::vector<std::string> out;
        for (const Bytes &c : certs)
            out.push_back(statesOf(db, c).str());
        return out;
    };
    const auto observe = [&](QELKeyDB *db, const std::vector<Bytes> &certs) {
        std::vector<std::string> out;
        for (const Bytes &c : certs)
            out.push_back(statesOf(db, c).str());
        return out;
    };
    for (const bool recheck : {false, true}) {
        SCOPED_TRACE(recheck ? "checked again in full" : "checked");
        // The CA's key removed from a database in ring files.
        const Rings rings(ctx, temp / (recheck ? "full" : "plain"));
        QELKeyDB *db = openRings(rings, QELKeyDBOpen_Writable | QELKeyDBOpen_Create);
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : chain)
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(statesOf(db, w.leafNew).str(), "checked valid");
        // The leaf's key alone copied into another database.
        QELKeyDB *copy = newDB();
        ASSERT_EQ(qelKeyDBAddObject(keyOf(db, w.leafNew), copy, nullptr), 0);
        EXPECT_EQ(observe(copy, {w.leafNew}), alone({w.leafNew})) << "copied alone, before a check";
        ASSERT_EQ(check(copy, nullptr, recheck), 0);
        EXPECT_EQ(observe(copy, {w.leafNew}), alone({w.leafNew})) << "copied alone";
        ASSERT_EQ(qelKeyObjRemove(keyOf(db, w.newCA)), 0);
        const std::vector<Bytes> left = {w.rootCert, w.leafNew};
        const std::vector<std::string> expected = alone(left);
        EXPECT_EQ(observe(db, left), expected) << "its CA's key removed, before a check";
        ASSERT_EQ(check(db, nullptr, recheck), 0);
        EXPECT_EQ(observe(db, left), expected) << "its CA's key removed";
        QELKeyDB *again = committedAndOpenedAgain(rings, db);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(observe(again, left), expected) << "committed and opened again";
    }
}

// A certificate's key copied into another database comes with the revoked
// mark the CRLs of the database it came from set; the CRLs of the database
// it joins decide it from the copy on: it reads at once, and after the
// next check there, as a fresh database of the same certificates and CRLs,
// whether that database was checked before the copy came or not, and holds
// the CRL or not.
TEST_F(X509Held, ACopiedCertificatesMarkFollowsTheCRLsOfTheDatabaseItJoins)
{
    Changeover w;
    const Bytes crl = w.crl(2, {102}, 2);
    struct Row {
        const char *name;
        bool fromListed;          // the copy's source holds the CRL (and marks the leaf)
        std::vector<Bytes> there; // what the database copied into holds
    };
    const Row rows[] = {
        {"a marked leaf into a database without the CRL", true, {w.rootCert, w.newCA}},
        {"an unmarked leaf into a database with the CRL", false, {w.rootCert, w.newCA, crl}},
    };
    for (const Row &row : rows)
        for (const bool checkedBefore : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (checkedBefore ? ", checked before" : ", not checked before"));
            QELKeyDB *from = newDB();
            for (const Bytes &c : {w.rootCert, w.newCA, w.leafNew})
                ASSERT_EQ(importInto(from, c), 0);
            if (row.fromListed) {
                ASSERT_EQ(importInto(from, crl), 0);
            }
            ASSERT_EQ(check(from), 0);
            EXPECT_EQ(statesOf(from, w.leafNew).revoked, row.fromListed);
            QELKeyDB *into = newDB(), *fresh = newDB();
            for (const Bytes &c : row.there) {
                ASSERT_EQ(importInto(into, c), 0);
                ASSERT_EQ(importInto(fresh, c), 0);
            }
            if (checkedBefore) {
                ASSERT_EQ(check(into), 0);
            }
            QELKeyObject *leaf = qelKeyObjTopKey(keystest::certificateSignature(from, w.leafNew));
            ASSERT_EQ(qelKeyDBAddObject(leaf, into, nullptr), 0);
            ASSERT_EQ(importInto(fresh, w.leafNew), 0);
            ASSERT_EQ(check(fresh), 0);
            EXPECT_EQ(statesOf(into, w.leafNew).str(), statesOf(fresh, w.leafNew).str()) << "before a check";
            ASSERT_EQ(check(into), 0);
            EXPECT_EQ(statesOf(into, w.leafNew).str(), statesOf(fresh, w.leafNew).str());
            EXPECT_EQ(statesOf(into, w.leafNew).revoked, !row.fromListed);
        }
}

// A CRL removed from the database, alone or with the key it was held
// under, takes its marks with it at once: the certificates it listed read
// as a fresh database of what is left reads them, before any check; also
// in rings committed and opened again, where the marks came from the rings.
TEST_F(X509Held, ARemovedCRLTakesItsMarksAtOnce)
{
    Changeover w;
    const Bytes crl = w.crl(2, {102}, 2);
    qeltest::TempDir temp("qelx509held");
    for (const int way : {0, 1, 2, 3}) {
        const bool withItsKey = way & 1, reopened = way & 2;
        SCOPED_TRACE(withItsKey ? "the CA's key removed" : "the CRL removed");
        SCOPED_TRACE(reopened ? "committed and opened again" : "as checked");
        Rings rings(ctx, temp / ("removed" + std::to_string(way)));
        QELKeyDB *db = openRings(rings, QELKeyDBOpen_Writable | QELKeyDBOpen_Create);
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {w.rootCert, w.newCA, w.leafNew, crl})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(check(db), 0);
        if (reopened) {
            ASSERT_EQ(qelKeyDBCommit(db), 0);
            release(db);
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            db = openRings(rings, QELKeyDBOpen_Writable);
            ASSERT_NE(db, nullptr);
        }
        ASSERT_TRUE(statesOf(db, w.leafNew).revoked);
        QELKeyObject *caKey = qelKeyObjTopKey(keystest::certificateSignature(db, w.newCA));
        QELKeyObject *held = nullptr;
        for (QELKeyObject *c = caKey->firstChild; c != nullptr; c = c->next)
            if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL)
                held = c;
        ASSERT_NE(held, nullptr);
        ASSERT_EQ(qelKeyObjRemove(withItsKey ? caKey : held), 0);
        EXPECT_FALSE(statesOf(db, w.leafNew).revoked);
        std::uint8_t revoked = 1;
        EXPECT_EQ(qelKeyObjGetBoolProperty(qelKeyObjTopKey(keystest::certificateSignature(db, w.leafNew)),
                                           QELProperty_IsRevoked, &revoked),
                  0);
        EXPECT_EQ(revoked, 0);
        release(db); // while its rings are there
    }
}

// A CRL past its next update is the user's as a current one is: a commit
// keeps it (held and exported after a reopen), and it counts the same
// before the commit and after. It replaces no older CRL of its CA: a
// current older CRL listing the leaf still marks it beside a newer lapsed
// one that does not; held alone, what it lists stays revoked (fail closed,
// as `openssl verify -crl_check` says "CRL has expired", not good). Every
// answer equals a fresh database's of the same objects, in the rings
// written and opened again too.
TEST_F(X509Held, ACommitKeepsALapsedCRLWhichCountsAsBefore)
{
    Changeover w;
    CRLSpec spec;
    spec.issuer = w.ca;
    spec.key = spec.akiKey = 2;
    spec.thisUpdate = x509gen::kFirstCRL + 3600;
    spec.nextUpdate = x509gen::kFirstCRL + 86400;
    spec.serials = {102};
    spec.number = 2;
    const Bytes lapsed = x509gen::makeCRL(spec);
    spec.serials = {};
    const Bytes lapsedEmpty = x509gen::makeCRL(spec);
    const Bytes older = w.crl(2, {102}, 0);
    const std::vector<std::vector<Bytes>> shapes = {{lapsed}, {older, lapsedEmpty}};
    qeltest::TempDir temp("qelx509held");
    for (std::size_t shape = 0; shape < shapes.size(); ++shape) {
        SCOPED_TRACE(shape == 0 ? "the lapsed CRL alone lists the leaf" : "an older current CRL lists the leaf");
        std::vector<Bytes> objects = {w.rootCert, w.newCA, w.leafNew};
        objects.insert(objects.end(), shapes[shape].begin(), shapes[shape].end());
        QELKeyDB *fresh = newDB();
        for (const Bytes &o : objects)
            ASSERT_EQ(importInto(fresh, o), 0);
        ASSERT_EQ(check(fresh), 0);
        const Answers freshChecked = answersOf(fresh);
        const Bytes &kept = shapes[shape].back();
        ASSERT_EQ(freshChecked.crls.count(kept), 1u);
        EXPECT_EQ(statesOf(fresh, w.leafNew).str(), "checked valid revoked");
        const auto same = [](const Answers &ours, const Answers &theirs, const char *when) {
            EXPECT_EQ(ours.certs, theirs.certs) << when;
            EXPECT_EQ(ours.crls, theirs.crls) << when;
            EXPECT_EQ(ours.keys, theirs.keys) << when;
        };
        for (const bool checkedFirst : {false, true}) {
            SCOPED_TRACE(checkedFirst ? "checked before the commit" : "committed unchecked");
            Rings rings(ctx, temp / ((checkedFirst ? "checked" : "unchecked") + std::to_string(shape)));
            QELKeyDB *db = openRings(rings, QELKeyDBOpen_Writable | QELKeyDBOpen_Create);
            ASSERT_NE(db, nullptr);
            for (const Bytes &o : objects)
                ASSERT_EQ(importInto(db, o), 0);
            if (checkedFirst) {
                ASSERT_EQ(check(db), 0);
                same(answersOf(db), freshChecked, "before the commit");
            }
            QELKeyDB *again = committedAndOpenedAgain(rings, db);
            ASSERT_NE(again, nullptr);
            const Bytes ring = keystest::ringBytes(again);
            EXPECT_NE(std::search(ring.begin(), ring.end(), kept.begin(), kept.end()), ring.end())
                << "the lapsed CRL exported";
            const Answers reopened = answersOf(again);
            EXPECT_EQ(reopened.crls.count(kept), 1u) << "the lapsed CRL held";
            EXPECT_TRUE(statesOf(again, w.leafNew).revoked) << "opened again";
            if (checkedFirst)
                same(reopened, freshChecked, "opened again");
            ASSERT_EQ(check(again), 0);
            same(answersOf(again), freshChecked, "opened again and checked");
            release(again);
        }
    }
}

} // namespace

namespace {

// A CA's new key pair held as two keys (its certificate by the root from
// one start, a cross-certificate by a key the store does not hold from a
// later start): the CA's CRL by the new key listing the old key's leaf
// marks that leaf revoked, as `openssl verify -crl_check` and the toolkit's
// doors say (the new key shares the old one's root), whichever of the two
// keys holds the CRL: given as DER, or in a key block under either key.
TEST_F(X509Held, ACRLOfACAKeyPairHeldAsTwoKeysMarksItsLeaf)
{
    Changeover w;
    const Bytes crossLater = w.crossLater();
    x509gen::GenCRL crl;
    crl.der = w.crl(2, {101}, 2);
    const char *const ways[] = {"as DER", "in a key block under the key the root certified",
                                "in a key block under the key of the later start"};
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(ways[way]);
        QELKeyDB *db = newDB();
        ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7({w.rootCert, w.oldCA, w.newCA, crossLater, w.leafOld}, {})),
                  0);
        if (way == 0) {
            ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7({}, {crl.der})), 0);
        } else {
            ASSERT_EQ(decodeInto(db, keyBlock(way == 1 ? w.newCA : crossLater, crl), 0), 0);
        }
        EXPECT_TRUE(statesOf(db, w.leafOld).revoked) << "at once";
        ASSERT_EQ(check(db, nullptr, true), 0);
        EXPECT_EQ(statesOf(db, w.leafOld).str(), "checked valid revoked");
        release(db);
    }
}

// One key pair of a CA certified at two starts (by the root from the
// first, by a key the store does not hold from a later one) is held as two
// version 3 keys of one fingerprint, one for each creation time, whichever
// certificate comes first: in one PKCS #7 in either order, one by one in
// either order, and in a copy of a database holding them, also into one
// that holds the later start's key first. Each certificate stays with the
// key its own data make, a leaf of the pair counts as the key that verified
// it, and every answer agrees, before a check and after.
TEST_F(X509Held, AKeyPairCertifiedAtTwoStartsIsTwoKeysInEveryOrder)
{
    Changeover w;
    const Bytes crossLater = w.crossLater();
    // Each key held (in the order of fingerprint and creation) with the
    // certificates under it.
    const auto keysOf = [&](const Answers &a) {
        std::map<Bytes, std::string> under;
        for (const auto &[der, key] : a.keyOf)
            under[key] += der == w.rootCert  ? " root"
                          : der == w.newCA   ? " by the root"
                          : der == crossLater ? " later"
                          : der == w.leafNew ? " leaf"
                                             : " ?";
        std::string out;
        for (const auto &[key, certs] : under)
            out += "[" + certs + " ]";
        return out;
    };
    const char *const roads[] = {"one PKCS #7",
                                 "one PKCS #7, the later start first",
                                 "one by one",
                                 "one by one, the later start first",
                                 "copied from a database holding them",
                                 "copied into a database holding the later start's key"};
    std::optional<Answers> first[3]; // rechecked, checked, and as copied (before a check)
    for (int road = 0; road < 6; ++road) {
        SCOPED_TRACE(roads[road]);
        QELKeyDB *db = newDB();
        ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7({w.rootCert}, {})), 0);
        const bool laterFirst = road == 1 || road == 3;
        const std::vector<Bytes> two = laterFirst ? std::vector<Bytes>{crossLater, w.newCA}
                                                  : std::vector<Bytes>{w.newCA, crossLater};
        if (road < 2) {
            ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7(two, {})), 0);
        } else {
            for (const Bytes &c : two)
                ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7({c}, {})), 0);
        }
        ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7({w.leafNew}, {})), 0);
        if (road >= 4) {
            ASSERT_EQ(check(db), 0);
            QELKeyDB *copy = newDB();
            if (road == 5) {
                ASSERT_EQ(decodeInto(copy, x509gen::degeneratePKCS7({crossLater}, {})), 0);
            }
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), copy, nullptr), 0);
            release(db);
            db = copy;
            const Answers copied = answersOf(db);
            if (!first[2])
                first[2] = copied;
            EXPECT_TRUE(copied.keys == first[2]->keys) << "as copied, before a check: " << keysOf(copied);
            EXPECT_TRUE(copied.certs == first[2]->certs) << "as copied, before a check: " << keysOf(copied);
        }
        // The root made axiomatic, so that which key verified a
        // certificate shows in its key's validity.
        ASSERT_EQ(importInto(db, x509gen::pkcs8(0), 10012), 0) << "the root's PKCS #8";
        QELKeyObject *root = keystest::certificateSignature(db, w.rootCert);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(qelKeySetAxiomatic(qelKeyObjTopKey(root), 1, qelOptionLastOption(ctx)), 0);
        ASSERT_EQ(check(db), 0);
        const Answers plain = answersOf(db);
        if (!first[1])
            first[1] = plain;
        EXPECT_TRUE(plain.keys == first[1]->keys) << "checked: " << keysOf(plain);
        ASSERT_EQ(check(db, nullptr, true), 0);
        const Answers a = answersOf(db);
        const std::string keys = keysOf(a);
        EXPECT_EQ(a.keys.size(), 4u) << "the root, two keys of the CA's pair and the leaf: " << keys;
        EXPECT_NE(a.keyOf.at(w.newCA), a.keyOf.at(crossLater)) << keys;
        EXPECT_EQ(a.certs.at(w.newCA), "checked valid");
        EXPECT_EQ(a.certs.at(w.leafNew), "checked valid");
        EXPECT_EQ(a.keys.at(a.keyOf.at(w.newCA)).rfind("validity 3 ", 0), 0u) << keys;
        EXPECT_EQ(a.keys.at(a.keyOf.at(w.leafNew)).rfind("validity 3 ", 0), 0u) << keys;
        EXPECT_EQ(a.keys.at(a.keyOf.at(crossLater)).rfind("validity 3 ", 0), std::string::npos) << keys;
        if (!first[0]) {
            first[0] = a;
        } else {
            EXPECT_EQ(keys, keysOf(*first[0]));
            EXPECT_TRUE(a.keys == first[0]->keys) << keys;
            EXPECT_TRUE(a.certs == first[0]->certs) << keys;
        }
        release(db);
    }
}

// A leaf of a CA key pair held as two keys (certified by the root from one
// start, by a key the store does not hold from a later one) is verified
// alike by both keys: it introduces through the key the root certified
// whichever of the two a check met first. Found first by the later
// start's key (not valid: its certifier is not held), the leaf's key reads
// full validity once the root's certificate of the pair comes, as where
// that certificate came first or all came at once; checked, then copied
// into another database and checked there.
TEST_F(X509Held, ALeafOfAKeyPairHeldAsTwoKeysIntroducesThroughTheValidOne)
{
    Changeover w;
    x509gen::CertSpec later = x509gen::certSpec(w.ca, w.ca, 2, 6, 105);
    later.notBefore = x509gen::kRenewed;
    const Bytes crossLater = x509gen::makeCert(later);
    // The steps of each road, each step one decode run of its certificates
    // (checked between steps).
    const std::vector<std::vector<Bytes>> roads[] = {
        {{crossLater}, {w.leafNew}, {w.newCA}},
        {{crossLater, w.leafNew}, {w.newCA}},
        {{w.newCA}, {crossLater}, {w.leafNew}},
        {{w.newCA, crossLater, w.leafNew}},
    };
    const char *const names[] = {"the later start's key and the leaf, then the root's certificate, one by one",
                                 "the later start's key and the leaf in one run, then the root's certificate",
                                 "the root's certificate first", "all at once"};
    for (std::size_t road = 0; road < std::size(roads); ++road) {
        SCOPED_TRACE(names[road]);
        QELKeyDB *db = newDB();
        ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7({w.rootCert}, {})), 0);
        ASSERT_EQ(importInto(db, x509gen::pkcs8(0), 10012), 0) << "the root's PKCS #8";
        QELKeyObject *root = keystest::certificateSignature(db, w.rootCert);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(qelKeySetAxiomatic(qelKeyObjTopKey(root), 1, qelOptionLastOption(ctx)), 0);
        for (const std::vector<Bytes> &step : roads[road]) {
            ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7(step, {})), 0);
            ASSERT_EQ(check(db), 0);
        }
        QELKeyDB *copy = newDB();
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), copy, nullptr), 0);
        ASSERT_EQ(check(copy), 0);
        for (QELKeyDB *d : {db, copy}) {
            SCOPED_TRACE(d == db ? "checked" : "copied and checked");
            const Answers a = answersOf(d);
            EXPECT_NE(a.keyOf.at(w.newCA), a.keyOf.at(crossLater));
            EXPECT_EQ(a.certs.at(w.leafNew), "checked valid");
            EXPECT_EQ(a.keys.at(a.keyOf.at(w.newCA)).rfind("validity 3 ", 0), 0u) << a.keys.at(a.keyOf.at(w.newCA));
            EXPECT_EQ(a.keys.at(a.keyOf.at(crossLater)).rfind("validity 3 ", 0), std::string::npos);
            EXPECT_EQ(a.keys.at(a.keyOf.at(w.leafNew)).rfind("validity 3 ", 0), 0u)
                << "the leaf's key: " << a.keys.at(a.keyOf.at(w.leafNew));
        }
        release(copy);
        release(db);
    }
}

} // namespace

namespace {

// A CA's CRL that a key block carries under another key of the CA (the
// old key's block holding the new key's CRL, which lists the old key's
// leaf) reads as the same CRL given as DER (held under the new key): valid
// for the key that signed it and for no other, in its own state, in each
// key's HasValidCRL and in the times of a key's earliest CRL; before a
// commit and after the rings are opened again, before a check and after
// one. Once the key that signed it goes, it reads as a fresh database of
// what is left reads it, at once and after another reopen, whether the key
// went before the commit or after the rings were opened again.
TEST_F(X509Held, ACRLHeldUnderAKeyThatDidNotSignItIsValidForItsSignerAlone)
{
    Changeover w;
    x509gen::GenCRL crl;
    crl.der = w.crl(2, {101}, 2);
    const Bytes block = keyBlock(w.oldCA, crl);
    const std::time_t thisUpdate = x509gen::kFirstCRL + 3600 * 2;
    enum Road { DER, BlockRun, BlockAdd };
    const char *const roadNames[] = {"given as DER", "in a key block by a decode run",
                                     "in a key block added from a buffer"};
    // The road brings the CRL into a database holding the certificates.
    const auto bring = [&](QELKeyDB *db, int road) {
        if (road == DER) {
            ASSERT_EQ(importInto(db, crl.der), 0);
        } else if (road == BlockRun) {
            ASSERT_EQ(decodeInto(db, block, 0), 0);
        } else {
            QELKeyDB *ring = openOwned(block);
            ASSERT_NE(ring, nullptr);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
        }
    };
    const auto keyOf = [&](QELKeyDB *db, const Bytes &cert) {
        QELKeyObject *sig = keystest::certificateSignature(db, cert);
        return sig != nullptr ? qelKeyObjTopKey(sig) : nullptr;
    };
    // A fresh database of the certificates (the new key's among them or
    // not) and what the road holds of the CRL then, checked.
    const auto fresh = [&](int road, bool signerHeld) {
        QELKeyDB *db = newDB();
        for (const Bytes &c : {w.rootCert, w.oldCA, w.leafOld}) {
            EXPECT_EQ(importInto(db, c), 0);
        }
        if (signerHeld) {
            EXPECT_EQ(importInto(db, w.newCA), 0);
        }
        // Given as DER, the CRL is held under the new key and goes with it.
        if (road != DER) {
            EXPECT_EQ(decodeInto(db, block, 0), 0);
        } else if (signerHeld) {
            EXPECT_EQ(importInto(db, crl.der), 0);
        }
        EXPECT_EQ(check(db), 0);
        const Answers a = answersOf(db);
        release(db);
        return a;
    };
    // The answers (of the CRL alone where no check judged the
    // certificates); and, not as a fresh database reads them but as they
    // must be, whether each CA key has a valid CRL and its earliest CRL's
    // thisUpdate.
    const auto same = [&](QELKeyDB *db, const Answers &want, bool signerHeld, const std::string &when,
                          bool certsJudged = true) {
        const Answers ours = answersOf(db);
        EXPECT_EQ(ours.crls, want.crls) << when;
        if (certsJudged) {
            EXPECT_EQ(ours.certs, want.certs) << when;
            EXPECT_EQ(ours.keys, want.keys) << when;
        }
        for (const Bytes *cert : {&w.oldCA, &w.newCA}) {
            QELKeyObject *key = keyOf(db, *cert);
            if (key == nullptr) {
                EXPECT_FALSE(cert == &w.newCA && signerHeld) << when;
                continue;
            }
            std::uint8_t has = 2;
            EXPECT_EQ(qelKeyObjGetBoolProperty(key, QELProperty_HasValidCRL, &has), 0);
            EXPECT_EQ(has, cert == &w.newCA ? 1 : 0) << when << (cert == &w.newCA ? ": the new key" : ": the old key");
            std::uint32_t at = 0;
            const QELStatus s = qelKeyObjGetTimeProperty(key, QELProperty_CRLThisUpdate, &at);
            if (cert == &w.newCA) {
                EXPECT_EQ(s, 0) << when << ": the new key's earliest CRL";
                EXPECT_EQ(at, std::uint32_t(thisUpdate)) << when;
            } else {
                EXPECT_EQ(s, QELError_UnknownProperty) << when << ": the old key has no CRL valid for it";
            }
        }
    };
    qeltest::TempDir temp("qelx509held");
    for (int road = DER; road <= BlockAdd; ++road) {
        SCOPED_TRACE(roadNames[road]);
        const Answers held = fresh(road, true), left = fresh(road, false);
        if (road != DER) {
            ASSERT_EQ(held.crls.count(crl.der), 1u);
            EXPECT_EQ(held.crls.at(crl.der), "checked valid");
            EXPECT_EQ(left.crls.at(crl.der), "checked not valid");
        }
        for (const bool removedAfterReopen : {false, true}) {
            SCOPED_TRACE(removedAfterReopen ? "the new key removed after a reopen" : "the new key removed first");
            Rings rings(ctx, temp / ("signer" + std::to_string(road) + std::to_string(removedAfterReopen)));
            QELKeyDB *db = openRings(rings, QELKeyDBOpen_Writable | QELKeyDBOpen_Create);
            ASSERT_NE(db, nullptr);
            for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA, w.leafOld})
                ASSERT_EQ(importInto(db, c), 0);
            ASSERT_EQ(check(db), 0);
            bring(db, road);
            same(db, held, true, "as brought");
            ASSERT_EQ(check(db), 0);
            same(db, held, true, "checked");
            if (!removedAfterReopen) {
                ASSERT_EQ(qelKeyObjRemove(keyOf(db, w.newCA)), 0);
                same(db, left, false, "the new key removed");
                QELKeyDB *again = committedAndOpenedAgain(rings, db);
                ASSERT_NE(again, nullptr);
                same(again, left, false, "the new key removed, opened again");
                release(again);
                continue;
            }
            ASSERT_EQ(qelKeyDBCommit(db), 0);
            release(db);
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            db = openRings(rings, QELKeyDBOpen_Writable);
            ASSERT_NE(db, nullptr);
            same(db, held, true, "opened again");
            ASSERT_EQ(qelKeyObjRemove(keyOf(db, w.newCA)), 0);
            same(db, left, false, "opened again, the new key removed");
            QELKeyDB *again = committedAndOpenedAgain(rings, db);
            ASSERT_NE(again, nullptr);
            same(again, left, false, "opened again, the new key removed, opened again");
            ASSERT_EQ(check(again), 0);
            same(again, left, false, "opened again, the new key removed, opened again and checked");
            release(again);
        }
        // A reopen and a check of the rings held whole.
        Rings rings(ctx, temp / ("whole" + std::to_string(road)));
        QELKeyDB *db = openRings(rings, QELKeyDBOpen_Writable | QELKeyDBOpen_Create);
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA, w.leafOld})
            ASSERT_EQ(importInto(db, c), 0);
        bring(db, road);
        QELKeyDB *again = committedAndOpenedAgain(rings, db);
        ASSERT_NE(again, nullptr);
        same(again, held, true, "committed unchecked, opened again", false);
        ASSERT_EQ(check(again, nullptr, true), 0);
        same(again, held, true, "committed unchecked, opened again and checked");
        release(again);
    }
}

} // namespace

namespace {

// A CA's key pair held as two keys (certified by the root from one start,
// by a key the store does not hold from a later one): a CRL its key pair
// signed is valid for both keys, whichever of them holds it: given as DER
// (held under the first key of the name that verifies it, so under either
// as the keys came), in a key block under either key, copied into another
// database (empty, or holding the other key first), and once the rings are
// opened again; each in both orders of the two keys' arrival. Each key of
// the pair has a valid CRL and the CRL's times, the CA's other key has
// none, before a check and after, and after a check every answer is a
// fresh database's.
TEST_F(X509Held, ACRLOfAKeyPairHeldAsTwoKeysIsValidForBoth)
{
    Changeover w;
    const Bytes crossLater = w.crossLater();
    x509gen::GenCRL crl;
    crl.der = w.crl(2, {102}, 2);
    const std::uint32_t thisUpdate = std::uint32_t(x509gen::kFirstCRL + 3600 * 2);
    enum Road { DER, BlockFirst, BlockLater, CopiedEmpty, CopiedOther, ReopenedDER, ReopenedBlock, Roads };
    const char *const roadNames[] = {"given as DER",
                                     "in a key block under the key the root certified",
                                     "in a key block under the key of the later start",
                                     "given as DER, copied into an empty database",
                                     "given as DER, copied into a database holding the other key",
                                     "given as DER, committed and opened again",
                                     "in a key block under the key of the later start, committed and opened again"};
    const auto keyOf = [&](QELKeyDB *db, const Bytes &cert) {
        QELKeyObject *sig = keystest::certificateSignature(db, cert);
        return sig != nullptr ? qelKeyObjTopKey(sig) : nullptr;
    };
    // Whether each CA key has a valid CRL, and its earliest CRL's time.
    const auto crlOf = [&](QELKeyDB *db, const Bytes &cert) {
        QELKeyObject *key = keyOf(db, cert);
        if (key == nullptr)
            return std::string("not held");
        std::uint8_t has = 2;
        EXPECT_EQ(qelKeyObjGetBoolProperty(key, QELProperty_HasValidCRL, &has), 0);
        std::uint32_t at = 0;
        const QELStatus s = qelKeyObjGetTimeProperty(key, QELProperty_CRLThisUpdate, &at);
        return "valid CRL " + std::to_string(has) +
               (s == 0 ? at == thisUpdate ? ", its time" : ", another time" : ", no time");
    };
    const auto allOf = [&](QELKeyDB *db) {
        return "old key: " + crlOf(db, w.oldCA) + "; by the root: " + crlOf(db, w.newCA) +
               "; later start: " + crlOf(db, crossLater);
    };
    const std::string want =
        "old key: valid CRL 0, no time; by the root: valid CRL 1, its time; later start: valid CRL 1, its time";
    // A fresh database of the certificates and the CRL, checked.
    QELKeyDB *freshDB = newDB();
    for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA, crossLater, w.leafNew, crl.der})
        ASSERT_EQ(importInto(freshDB, c), 0);
    ASSERT_EQ(check(freshDB), 0);
    EXPECT_EQ(allOf(freshDB), want) << "a fresh database";
    const Answers fresh = answersOf(freshDB);
    release(freshDB);
    qeltest::TempDir temp("qelx509held");
    for (const bool laterFirst : {false, true}) {
        SCOPED_TRACE(laterFirst ? "the later start's key first" : "the root's key first");
        const Bytes &one = laterFirst ? crossLater : w.newCA, &other = laterFirst ? w.newCA : crossLater;
        for (int road = DER; road < Roads; ++road) {
            SCOPED_TRACE(roadNames[road]);
            Rings rings(ctx, temp / ("pair" + std::to_string(laterFirst) + std::to_string(road)));
            QELKeyDB *db = openRings(rings, QELKeyDBOpen_Writable | QELKeyDBOpen_Create);
            ASSERT_NE(db, nullptr);
            for (const Bytes &c : {w.rootCert, w.oldCA, one, other, w.leafNew})
                ASSERT_EQ(importInto(db, c), 0);
            if (road == BlockFirst || road == BlockLater || road == ReopenedBlock) {
                ASSERT_EQ(decodeInto(db, keyBlock(road == BlockFirst ? w.newCA : crossLater, crl), 0), 0);
            } else {
                ASSERT_EQ(importInto(db, crl.der), 0);
            }
            if (road == CopiedEmpty || road == CopiedOther) {
                QELKeyDB *copy = newDB();
                if (road == CopiedOther) {
                    ASSERT_EQ(importInto(copy, other), 0);
                }
                ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), copy, nullptr), 0);
                release(db);
                db = copy;
            } else if (road == ReopenedDER || road == ReopenedBlock) {
                db = committedAndOpenedAgain(rings, db);
                ASSERT_NE(db, nullptr);
            }
            EXPECT_EQ(allOf(db), want) << "before a check";
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(allOf(db), want) << "checked";
            const Answers a = answersOf(db);
            EXPECT_EQ(a.keys, fresh.keys) << "checked";
            EXPECT_EQ(a.crls, fresh.crls) << "checked";
            release(db);
        }
    }
}

} // namespace

namespace {

// A CRL signed by one key of a CA whose authority key identifier names
// another key of the CA (the old key signs, the identifier names the new
// key) is not the old key's CRL: `openssl verify -crl_check` looks its
// signer up by the identifier and reports a CRL signature failure, and
// with -use_deltas a delta CRL so made is passed over. Held in a key block
// under the old key before the old key's certificate (which names the key
// by its own identifier) is held, nothing says it is not the old key's and
// it reads valid; once the certificate comes (imported, by a decode run,
// copied in, and after a commit and reopen) it reads checked not valid and
// revokes nothing, at once, as a fresh database holding both reads it.
TEST_F(X509Held, ACRLWhoseIdentifierNamesAnotherKeyOfItsCAIsNotTheSignersOnceItsCertificateShows)
{
    Changeover w;
    x509gen::GenCRL crl;
    crl.der = w.crl(1, {101}, 2, 2);
    const Bytes block = keyBlock(w.oldCA, crl);
    const auto crlState = [&](QELKeyDB *db) {
        const Answers a = answersOf(db);
        const auto at = a.crls.find(crl.der);
        return at != a.crls.end() ? at->second : std::string("not held");
    };
    // A fresh database of both.
    QELKeyDB *freshDB = newDB();
    for (const Bytes &c : {w.rootCert, w.oldCA, w.newCA, w.leafOld})
        ASSERT_EQ(importInto(freshDB, c), 0);
    ASSERT_EQ(decodeInto(freshDB, block, 0), 0);
    ASSERT_EQ(check(freshDB, nullptr, true), 0);
    EXPECT_EQ(crlState(freshDB), "checked not valid") << "a fresh database";
    EXPECT_EQ(statesOf(freshDB, w.leafOld).str(), "checked valid") << "a fresh database";
    release(freshDB);
    enum Road { Imported, DecodeRun, Copied, Reopened, Roads };
    const char *const roadNames[] = {"the certificate imported", "the certificate by a decode run",
                                     "copied into a database holding the certificate",
                                     "the certificate imported, committed and opened again"};
    qeltest::TempDir temp("qelx509held");
    for (int road = Imported; road < Roads; ++road) {
        SCOPED_TRACE(roadNames[road]);
        Rings rings(ctx, temp / ("names" + std::to_string(road)));
        QELKeyDB *db = openRings(rings, QELKeyDBOpen_Writable | QELKeyDBOpen_Create);
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {w.rootCert, w.newCA, w.leafOld})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(decodeInto(db, block, 0), 0);
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(crlState(db), "checked valid") << "no certificate of the old key held";
        if (road == Copied) {
            QELKeyDB *copy = newDB();
            ASSERT_EQ(importInto(copy, w.oldCA), 0);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), copy, nullptr), 0);
            release(db);
            db = copy;
        } else if (road == DecodeRun) {
            ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7({w.oldCA}, {})), 0);
        } else {
            ASSERT_EQ(importInto(db, w.oldCA), 0);
        }
        if (road == Reopened) {
            db = committedAndOpenedAgain(rings, db);
            ASSERT_NE(db, nullptr);
        }
        if (road != Copied) {
            EXPECT_EQ(crlState(db), "checked not valid") << "at once";
        }
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(crlState(db), "checked not valid") << "checked";
        EXPECT_EQ(statesOf(db, w.leafOld).str(), "checked valid") << "checked";
        release(db);
    }
}

} // namespace
