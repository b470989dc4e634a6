// Beside a second database, a certificate or a CRL held here reads as in one
// database of both: what the second database alone holds lends validity only
// through the key that verified it, a revoked mark found beside lasts until
// every CRL that set it is held here, and nothing found there is written as
// this database's own.
#include "x509signer_fixture.h"

#include <algorithm>

using namespace x509signer;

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

// A CA's old key held as two keys of one key pair: the root's certificate
// of it, and a certificate of the CA's name from a later start that a key
// nowhere held signed (so no key verifies it). The old key certified the
// CA's new key, and each key issued a leaf. One database holds the later
// key of the pair, the second the root's certificate of the pair, or the
// other way round: beside it, the new key and both leaves read as in one
// database of both (validity 3), whether or not the new key's certificate
// names the key that made it; checked beside it, propagated beside it, or
// both; the second database is left as it was.
TEST_F(X509Signer, ACAKeyLinkedFromAKeyOfAPairTheSecondDatabaseCertifiesTakesTheRootsTrust)
{
    const std::string rootName = "Beside Root of a pair", caName = "CA of a pair beside";
    const Bytes root = cert(spec(rootName, rootName, 80, 80, 1, true));
    const Bytes oldCA = cert(spec(caName, rootName, 81, 80, 2, true));
    CertSpec later = spec(caName, caName, 81, 82, 3, true);
    later.notBefore = x509gen::kRenewed;
    const Bytes stray = cert(later);
    const Bytes oldLeaf = cert(spec("Leaf of the pair's key", caName, 84, 81, 101, false));
    const Bytes newLeaf = cert(spec("Leaf of the key the pair linked", caName, 85, 83, 102, false));
    const Bytes rootKey = pkcs8(80);
    for (const bool named : {true, false}) {
        const Bytes linked = cert(spec(caName, caName, 83, 81, 4, true, named));
        QELKeyDB *both = fresh({root, oldCA, stray, linked, oldLeaf, newLeaf}, &rootKey, &root);
        for (const Bytes *c : {&linked, &oldLeaf, &newLeaf})
            ASSERT_EQ(validity(both, *c), 3);
        for (const bool laterHere : {true, false})
            for (int way = 0; way < 3; ++way) {
                SCOPED_TRACE(std::string(named ? "the link names its key, " : "the link names no key, ") +
                             (laterHere ? "the later key here, " : "the root's certificate here, ") +
                             kBesideWays[way]);
                QELKeyDB *db = newDB(), *second = newDB();
                const std::vector<Bytes> here = laterHere
                                                    ? std::vector<Bytes>{root, stray, linked, oldLeaf, newLeaf}
                                                    : std::vector<Bytes>{root, oldCA, oldLeaf, newLeaf};
                const std::vector<Bytes> there =
                    laterHere ? std::vector<Bytes>{oldCA} : std::vector<Bytes>{stray, linked};
                for (const Bytes &c : here)
                    ASSERT_EQ(importInto(db, c), 0);
                trust(db, rootKey, root);
                ASSERT_EQ(check(db), 0);
                for (const Bytes &c : there)
                    ASSERT_EQ(importInto(second, c), 0);
                ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
                besideIt(db, second, way);
                if (laterHere) {
                    EXPECT_EQ(validity(db, linked), 3);
                }
                EXPECT_EQ(validity(db, oldLeaf), 3);
                EXPECT_EQ(validity(db, newLeaf), 3);
            }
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

// The same mark, and a decode run that fails at its file step and is taken
// back, bringing the new key's certificate (which the run's own check of
// the CRLs takes the mark over from, as the database's own) or a
// certificate that has nothing to do with it. The take-back puts the mark
// back as it was, found beside; the next check alone still knows what it
// rests on and lets it go, as a fresh database of what is held reads the
// leaf: not revoked. Then the run again, good: the mark is the database's
// own.
TEST_F(X509Signer, ARevokedMarkFoundBesideOutlivesNoRunTakenBack)
{
    const MarkingCA m;
    const Bytes byOldKey = x509gen::crlOfDay(m.caName, 59, 0, {101});
    const Bytes other = cert(spec("Leaf of nobody here", "Marking Other", 62, 63, 7, false));
    for (const bool newKey : {true, false}) {
        SCOPED_TRACE(newKey ? "the run brings the new key's certificate" : "the run brings another certificate");
        const Bytes &brought = newKey ? m.newCA : other;
        QELKeyDB *db = ringDB(), *second = newDB();
        for (const Bytes &c : {m.root, m.oldCA, m.leaf, byOldKey})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(importInto(second, m.newCA), 0);
        ASSERT_EQ(check(db, second), 0);
        ASSERT_TRUE(statesOf(db, m.leaf).revoked) << "beside the second database";
        release(second);
        const std::string out = temp_ / (newKey ? "out1" : "out2");
        ASSERT_EQ(decodeToFile(db, brought, out, true), QELError_ItemAlreadyExists);
        ASSERT_TRUE(statesOf(db, m.leaf).revoked) << "the failed run is taken back";
        ASSERT_EQ(check(db), 0);
        EXPECT_FALSE(statesOf(db, m.leaf).revoked) << "checked alone after the failed run";
        QELKeyDB *reopened = reopen(db);
        ASSERT_NE(reopened, nullptr);
        ASSERT_EQ(check(reopened), 0);
        EXPECT_FALSE(statesOf(reopened, m.leaf).revoked) << "committed, opened again and checked";
        std::filesystem::remove(out);
        ASSERT_EQ(decodeToFile(reopened, brought, out, false), 0);
        ASSERT_EQ(check(reopened), 0);
        EXPECT_EQ(statesOf(reopened, m.leaf).revoked, newKey) << "the run again, good, checked";
    }
}

// A revoked mark found beside a second database rests on the CRL there
// that lists the leaf. Then one of: a run brings that CRL here (under the
// CA's old key, a key block) and lifts the mark; the check beside is
// stopped and taken back (no mark stays behind); the run that brings the
// CRL is taken back (its file step fails), which puts the mark back.
// Beside another second database whose CRL (a newer one of the same key
// and scope) lists the leaf, the leaf reads revoked; the first CRL taken
// out again where the run brought it, and that newer CRL taken in, this
// database's own keys decide, as a fresh database of what it holds reads
// it (nothing marks the leaf): the newer CRL alone set the mark where the
// first was lifted or never stood. Where the take-back put the first mark
// back, that mark rests on the first CRL still, not held, and stays.
TEST_F(X509Signer, ARevokedMarkFoundBesideAgainRestsOnlyOnTheCRLsThatSetItAgain)
{
    const MarkingCA m;
    x509gen::GenCRL first, newer;
    first.der = x509gen::crlOfDay(m.caName, 60, 0, {101});
    newer.der = x509gen::crlOfDay(m.caName, 60, 1, {101});
    const std::string own = statesOf(fresh({m.root, m.oldCA, m.leaf}), m.leaf, true).full();
    ASSERT_EQ(own.find("revoked"), std::string::npos) << own;
    const auto stop = [](QELContext *, QELEvent *event, void *) -> std::int32_t {
        return event->kind == QELEvent_Progress ? QELError_UserAbort : 0;
    };
    enum class First { Lifted, Stopped, RunTakenBack };
    const std::pair<First, const char *> rows[] = {
        {First::Lifted, "a run brought the first CRL, taken out later"},
        {First::Stopped, "the check beside the first database stopped"},
        {First::RunTakenBack, "the run that brought the first CRL taken back"},
    };
    for (const auto &[how, name] : rows) {
        SCOPED_TRACE(name);
        QELKeyDB *db = ringDB(), *there = newDB(), *besides = newDB();
        for (const Bytes &c : {m.root, m.oldCA, m.leaf})
            ASSERT_EQ(importInto(db, c), 0);
        for (const Bytes &c : {m.newCA, first.der})
            ASSERT_EQ(importInto(there, c), 0);
        for (const Bytes &c : {m.newCA, newer.der})
            ASSERT_EQ(importInto(besides, c), 0);
        if (how == First::Stopped) {
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), there, 1, stop, nullptr), QELError_UserAbort);
            EXPECT_EQ(statesOf(db, m.leaf, true).full(), own) << "the stopped check taken back";
        } else {
            ASSERT_EQ(check(db, there), 0);
            // (No read in between: a read settles the marks outside a
            // step, which lets what a step kept go.)
            const std::string out = temp_ / ("run" + std::to_string(static_cast<int>(how)));
            Bytes input = keyBlock(m.oldCA, first);
            // A literal message, for the run's file step.
            const Bytes literal = {0xcb, 0x08, 'b', 0x00, 0x00, 0x00, 0x00, 0x00, 'h', 'i'};
            input.insert(input.end(), literal.begin(), literal.end());
            const bool takenBack = how == First::RunTakenBack;
            ASSERT_EQ(decodeToFile(db, input, out, takenBack, 0), takenBack ? QELError_ItemAlreadyExists : 0);
        }
        ASSERT_EQ(check(db, besides), 0);
        ASSERT_TRUE(statesOf(db, m.leaf).revoked) << "beside the other database";
        if (how == First::Lifted) {
            QELKeyObject *crl = nullptr;
            for (QELKeyObject *c = keyOf(db, m.oldCA)->firstChild; c != nullptr; c = c->next)
                if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL)
                    crl = c;
            ASSERT_NE(crl, nullptr);
            ASSERT_EQ(qelKeyObjRemove(crl), 0);
            ASSERT_TRUE(statesOf(db, m.leaf).revoked) << "the first CRL taken out";
        }
        QELKeyDB *ring = openOwned(keyBlock(m.oldCA, newer));
        ASSERT_NE(ring, nullptr);
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
        ASSERT_EQ(check(db), 0);
        if (how == First::RunTakenBack) {
            EXPECT_TRUE(statesOf(db, m.leaf).revoked) << "the first CRL is not held";
        } else {
            EXPECT_EQ(statesOf(db, m.leaf, true).full(), own) << "the newer CRL taken in";
        }
    }
}

} // namespace

// Beside a second database that holds a leaf's certificate by a CA key the
// root certified, and before both a certificate of another key of the CA's
// name (a CRL signer no held key verifies there), the leaf's key held here
// (its only certificate here by a key nowhere certified) reads as in one
// database of both: fully valid. The second database, never checked,
// records the leaf's certificate under the first key of the CA's name it
// held, which did not make it; the CA key that did is an introducer
// through the root here. The leaf's certificate naming its key or not;
// checked, propagated, or both beside it; the second database is left as
// it was.
TEST_F(X509Signer, ALeafCertificateTheSecondDatabaseRecordsUnderAnotherKeyOfItsCAsNameTakesTheCAsTrust)
{
    const std::string caName = "Recorded Elsewhere CA";
    const Bytes root = cert(spec("Recorded Elsewhere Root", "Recorded Elsewhere Root", 60, 60, 1, true));
    const Bytes rootKey = pkcs8(60);
    const Bytes ca = cert(spec(caName, "Recorded Elsewhere Root", 61, 60, 2, true));
    const Bytes crlSigner = cert(spec(caName, caName, 62, 63, 3, true));
    const Bytes stray = cert(spec("Recorded Elsewhere leaf", caName, 64, 65, 100, false, false));
    for (const bool keyIDs : {true, false}) {
        const Bytes leaf = cert(spec("Recorded Elsewhere leaf", caName, 64, 61, 101, false, keyIDs));
        QELKeyDB *both = fresh({root, stray, crlSigner, ca, leaf}, &rootKey, &root);
        ASSERT_EQ(validity(both, leaf), 3);
        expectLeafBesideAsInBoth(both, leaf, stray, {root, stray}, {crlSigner, ca, leaf}, rootKey, root,
                                 keyIDs ? "" : ", no key identifier");
    }
}

// A CA key held here through a certificate no held key verifies (a link
// from a key nowhere held) or an outsider's root that is nobody's
// introducer, with a leaf and a newer key it certified; the root (its
// private key held, axiomatic) here. A second database holds the CA key's
// copy with a certificate of it of the root's name. Beside it, every key
// held here reads as in a fresh database of what both hold: the root's
// certificate on the copy there leads the CA key to the root (validity 3
// for what it certified); a certificate held in both counts once (the CA
// key, no CA by the root's word, leads on through a marginal owner trust:
// its leaf reads 2); a certificate of the root's name that no held key
// made, or that the root's CRL here lists, vouches for nothing (validity
// 1). Whatever road this database took its certificates by; at once
// (checked, propagated, or both beside it), after a commit, after a step
// and a check beside it again; committed and opened again (or copied) it
// reads as a fresh database of what it holds alone. The second database is
// left as it was.
TEST_F(X509Signer, ACAKeyWhoseRootCertificateIsOnItsCopyInTheSecondDatabaseLeadsToTheRootOnce)
{
    const std::string rootName = "Beside Root of a copy", caName = "CA whose copy the root certified";
    const Bytes root = cert(spec(rootName, rootName, 86, 86, 1, true));
    const Bytes rootKey = pkcs8(86);
    const Bytes link = cert(spec(caName, "Lost CA of a copy", 87, 88, 2, true));
    const Bytes byRoot = cert(spec(caName, rootName, 87, 86, 3, true));
    const Bytes byRootNotCA = cert(spec(caName, rootName, 87, 86, 3, false));
    const Bytes forged = cert(spec(caName, rootName, 87, 89, 4, true));
    const Bytes linked = cert(spec(caName, caName, 90, 87, 5, true));
    const Bytes leaf = cert(spec("Leaf of the CA of a copy", caName, 91, 87, 101, false));
    const Bytes step = cert(spec("Leaf a step brings", caName, 92, 87, 102, false));
    const std::string otherName = "Outsider Root of a copy";
    const Bytes other = cert(spec(otherName, otherName, 93, 93, 1, true));
    const Bytes byOther = cert(spec(caName, otherName, 87, 93, 6, true));
    x509gen::CRLSpec listing;
    listing.issuer = rootName;
    listing.key = listing.akiKey = 86;
    listing.thisUpdate = x509gen::kFirstCRL;
    listing.serials = {3};
    listing.number = 1;
    const Bytes crl = x509gen::makeCRL(listing);
    struct Case {
        const char *name;
        // Held here: certificates (by the road), then CRLs (imported).
        std::vector<Bytes> here, crls, there;
        int ownerTrust;
        int leafValidity;
    };
    const Case cases[] = {
        {"the root's certificate held there only", {root, link, linked, leaf}, {}, {byRoot}, 0, 3},
        {"the root's certificate held there, the key bound here by an outsider's",
         {root, other, byOther, linked, leaf},
         {},
         {byRoot},
         0,
         3},
        {"the root's certificate held in both", {root, byRootNotCA, leaf}, {}, {byRootNotCA}, 5, 2},
        {"a certificate of the root's name no held key made there", {root, link, linked, leaf}, {}, {forged}, 0, 1},
        {"the root's certificate held there, which the root's CRL here lists",
         {root, link, linked, leaf},
         {crl},
         {byRoot},
         0,
         1},
    };
    // A fresh database of the certificates and CRLs, the CA key (the
    // case's second certificate) given the case's owner trust.
    const auto freshOf = [&](const Case &c, const std::vector<Bytes> &held) {
        QELKeyDB *f = fresh(held, &rootKey, &root);
        if (c.ownerTrust != 0) {
            EXPECT_EQ(qelKeySetOwnerTrust(keyOf(f, c.here[1]), c.ownerTrust), 0);
            EXPECT_EQ(check(f), 0);
        }
        return f;
    };
    // The answers of the keys `db` holds, and those a fresh database of
    // the certificates gives the same keys.
    const auto held = [&](QELKeyDB *db) { return answersOf(db).keys; };
    const auto expected = [&](QELKeyDB *db, const Case &c, const std::vector<Bytes> &certs) {
        const Answers all = answersOf(freshOf(c, certs));
        std::map<Bytes, std::string> out;
        for (const auto &[print, answer] : held(db))
            out[print] = all.keys.count(print) ? all.keys.at(print) : "not held in a fresh database";
        return out;
    };
    const auto plus = [](std::vector<Bytes> a, const std::vector<Bytes> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    for (const Case &c : cases) {
        ASSERT_EQ(validity(freshOf(c, plus(plus(c.here, c.crls), c.there)), leaf), c.leafValidity)
            << c.name << ": a fresh database of both";
        for (const Road road : kRoads)
            for (int way = 0; way < 3; ++way) {
                SCOPED_TRACE(std::string(c.name) + ", " + kRoadNames[static_cast<int>(road)] + ", " +
                             kBesideWays[way]);
                QELKeyDB *db = given(road, c.here);
                ASSERT_NE(db, nullptr);
                for (const Bytes &d : c.crls)
                    ASSERT_EQ(importInto(db, d), 0);
                trust(db, rootKey, root);
                if (c.ownerTrust != 0) {
                    ASSERT_EQ(qelKeySetOwnerTrust(keyOf(db, c.here[1]), c.ownerTrust), 0);
                }
                ASSERT_EQ(check(db), 0);
                if (road != Road::Copy)
                    db = reopen(db);
                ASSERT_NE(db, nullptr);
                QELKeyDB *second = newDB();
                for (const Bytes &d : c.there)
                    ASSERT_EQ(importInto(second, d), 0);
                ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0); // as any reader of it brings it
                besideIt(db, second, way);
                const std::vector<Bytes> here = plus(c.here, c.crls), stepped = plus(here, {step});
                const auto ofBoth = expected(db, c, plus(here, c.there));
                EXPECT_EQ(held(db), ofBoth) << "at once";
                EXPECT_EQ(validity(db, leaf), c.leafValidity);
                if (road != Road::Copy) {
                    EXPECT_EQ(qelKeyDBCommit(db), 0);
                    EXPECT_EQ(held(db), ofBoth) << "after a commit";
                }
                ASSERT_EQ(importInto(db, step), 0);
                besideIt(db, second, way);
                EXPECT_EQ(held(db), expected(db, c, plus(stepped, c.there))) << "after a step";
                db = road == Road::Copy ? copyOf(db) : reopen(db);
                ASSERT_NE(db, nullptr);
                const auto alone = expected(db, c, stepped);
                EXPECT_EQ(held(db), alone) << "committed and opened again, or copied";
                ASSERT_EQ(check(db), 0);
                EXPECT_EQ(held(db), alone) << "checked alone";
                besideIt(db, second, way);
                EXPECT_EQ(held(db), expected(db, c, plus(stepped, c.there))) << "beside it again";
            }
    }
}

// A key held here whose only certificate (its certificate here taken out,
// the key kept) a second database holds without naming the key that made
// it, where that database holds another key of its issuer's name: there
// the certificate is recorded under that other key, whose check refuses
// it. Beside it the key reads as in one database of both, at once: the
// certificate counts as the key that verified it (held here, its CA key
// the root certified, validity 3), and as nothing where no key of the name
// held here verifies it (it was made by the other key, the root certified
// no key that made it, or its signature is damaged). Whichever came first
// into the second database, checked there or not; checked beside it,
// propagated beside it or both; within the run, and committed and opened
// again, copied or checked alone it reads as a database of what it holds.
TEST_F(X509Signer, AKeysOnlyCertificateTheSecondDatabaseRecordsUnderAnotherKeyOfItsIssuerCountsAsItsMaker)
{
    const std::string rootName = "Beside Root of a misrecorded leaf", caName = "CA of two keys beside";
    const Bytes root = cert(spec(rootName, rootName, 88, 88, 1, true));
    const Bytes heldCA = cert(spec(caName, rootName, 89, 88, 2, true));
    const Bytes otherCA = cert(spec(caName, rootName, 90, 88, 3, true));
    CertSpec byStray = spec(caName, caName, 90, 92, 4, true);
    const Bytes strayCA = cert(byStray);
    const Bytes rootKey = pkcs8(88);
    const auto leafBy = [&](std::size_t issuerKey, bool damaged) {
        CertSpec s = spec("Leaf recorded under another key", caName, 91, issuerKey, 101, false, false);
        s.damaged = damaged;
        return cert(s);
    };
    struct Case {
        const char *name;
        Bytes leaf, other; // the leaf's certificate, the other CA key's there
        int validity;      // as one database of both reads the leaf's key
    };
    const Case cases[] = {
        {"made by the CA key held here", leafBy(89, false), otherCA, 3},
        {"made by the other key, which the root certified", leafBy(90, false), otherCA, 3},
        {"made by the other key, which only a stray key certified", leafBy(90, false), strayCA, 1},
        {"its signature damaged", leafBy(89, true), otherCA, 1},
    };
    for (const Case &c : cases) {
        QELKeyDB *both = fresh({root, heldCA, c.other, c.leaf}, &rootKey, &root);
        const Bytes print = keyNameOf(keyOf(both, c.leaf));
        const auto validityOf = [&](QELKeyDB *db) {
            const Answers a = answersOf(db);
            return a.keys.count(print) ? a.keys.at(print).substr(0, a.keys.at(print).find(' ', 9)) : "not held";
        };
        ASSERT_EQ(validityOf(both), "validity " + std::to_string(c.validity)) << c.name;
        // What the database holds, given to another and checked.
        QELKeyDB *alone = newDB();
        for (const Bytes &d : {root, heldCA, c.leaf})
            ASSERT_EQ(importInto(alone, d), 0);
        trust(alone, rootKey, root);
        ASSERT_EQ(removeOf(alone, c.leaf, true), 0);
        ASSERT_EQ(check(alone), 0);
        const std::string own = validityOf(alone);
        for (const bool leafFirst : {false, true})
            for (const bool secondChecked : {false, true})
                for (int way = 0; way < 3; ++way)
                    for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
                        SCOPED_TRACE(std::string(c.name) + (leafFirst ? ", the leaf first there" : "") +
                                     (secondChecked ? ", the second database checked" : "") + ", " +
                                     kBesideWays[way] + ", then " + kAfterNames[static_cast<int>(after)]);
                        QELKeyDB *db = ringDB(), *second = newDB();
                        ASSERT_NE(db, nullptr);
                        for (const Bytes &d : {root, heldCA, c.leaf})
                            ASSERT_EQ(importInto(db, d), 0);
                        trust(db, rootKey, root);
                        ASSERT_EQ(removeOf(db, c.leaf, true), 0);
                        ASSERT_EQ(check(db), 0);
                        for (const Bytes &d : leafFirst ? std::vector<Bytes>{c.leaf, c.other}
                                                        : std::vector<Bytes>{c.other, c.leaf})
                            ASSERT_EQ(importInto(second, d), 0);
                        if (secondChecked) {
                            ASSERT_EQ(check(second), 0);
                        }
                        ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
                        besideIt(db, second, way);
                        EXPECT_EQ(validityOf(db), validityOf(both)) << "beside the second database";
                        db = leaving(db, after);
                        ASSERT_NE(db, nullptr);
                        if (after == After::Nothing)
                            continue;
                        EXPECT_EQ(validityOf(db), own);
                        ASSERT_EQ(check(db), 0);
                        EXPECT_EQ(validityOf(db), own) << "checked";
                    }
    }
}

// Beside a second database that holds a leaf's certificate under a key of
// its CA's name that did not make it (a CRL signer of that name, the first
// the second database held), while the CA key that did is held here, with
// the root that certified it: the leaf's key held here (its only
// certificate here by a key nowhere certified) reads as in one database of
// both, fully valid through the CA key here. Checked, propagated, or both
// beside it; the second database is left as it was.
TEST_F(X509Signer, ALeafCertificateTheSecondDatabasesKeyRefusedAndAKeyHereVerifiesReadsAsInOneOfBoth)
{
    const std::string caName = "Refused There CA", rootName = "Refused There Root";
    const Bytes root = cert(spec(rootName, rootName, 60, 60, 1, true));
    const Bytes rootKey = pkcs8(60);
    const Bytes ca = cert(spec(caName, rootName, 61, 60, 2, true));
    const Bytes crlSigner = cert(spec(caName, caName, 62, 63, 3, true));
    const Bytes stray = cert(spec("Refused There leaf", caName, 64, 65, 100, false, false));
    for (const bool keyIDs : {true, false}) {
        const Bytes leaf = cert(spec("Refused There leaf", caName, 64, 61, 101, false, keyIDs));
        QELKeyDB *both = fresh({root, stray, ca, crlSigner, leaf}, &rootKey, &root);
        ASSERT_EQ(validity(both, leaf), 3);
        expectLeafBesideAsInBoth(both, leaf, stray, {root, stray, ca}, {crlSigner, leaf}, rootKey, root,
                                 keyIDs ? "" : ", no key identifier");
    }
}

// Beside a second database that holds a leaf's certificate and an older
// CRL of its CA listing it (the second database's own mark), while a newer
// CRL of the same key and scope that does not list it is held here with
// the root and the CA: the leaf's key held here (its only certificate here
// by a key nowhere certified) reads as in one database of both, where the
// newer CRL decides: the leaf's certificate is not revoked and the key is
// fully valid. Checked, propagated, or both beside it; the second database
// is left as it was, its mark still its own.
TEST_F(X509Signer, TheSecondDatabasesRevokedMarkANewerCRLHereLiftsLendsAsInOneOfBoth)
{
    const std::string caName = "Lifted Here CA", rootName = "Lifted Here Root";
    const Bytes root = cert(spec(rootName, rootName, 60, 60, 1, true));
    const Bytes rootKey = pkcs8(60);
    const Bytes ca = cert(spec(caName, rootName, 61, 60, 2, true));
    const Bytes stray = cert(spec("Lifted Here leaf", caName, 64, 65, 100, false, false));
    const Bytes leaf = cert(spec("Lifted Here leaf", caName, 64, 61, 101, false));
    const Bytes older = x509gen::crlOfDay(caName, 61, 0, {101}), newer = x509gen::crlOfDay(caName, 61, 1, {});
    QELKeyDB *both = fresh({root, stray, ca, leaf, older, newer}, &rootKey, &root);
    ASSERT_FALSE(statesOf(both, leaf).revoked);
    ASSERT_EQ(validity(both, leaf), 3);
    expectLeafBesideAsInBoth(both, leaf, stray, {root, stray, ca, newer}, {ca, leaf, older}, rootKey, root, "",
                             [&](QELKeyDB *second) {
                                 EXPECT_TRUE(statesOf(second, leaf).revoked) << "the second database's own mark";
                             });
}

// A CA key of a key pair held here without any certificate of its own (its
// root's certificate taken out, the key kept), whose root's certificate the
// second database holds on its copy; the leaf it made is recorded here
// under the pair's other key (a stray certificate of the CA's name from a
// later start, held first) or under the CA key itself. Beside it the leaf
// reads as in one database of both, where the root's certificate binds the
// CA key and hands the root's trust down through the pair (validity 3):
// checked, propagated or both beside it, at once and after a step that
// brings another leaf of the CA. A certificate of the CA's name no held
// key made, held there instead, binds and introduces nothing (1); after the
// database leaves the second behind (committed and opened again, copied or
// checked alone) it reads as a fresh database of what it holds.
TEST_F(X509Signer, APairsCAKeyBoundOnlyByItsCopyInTheSecondDatabaseHandsTheRootsTrustToItsLeaf)
{
    const std::string rootName = "Root of a pair bound beside", caName = "CA of a pair bound beside";
    const Bytes root = cert(spec(rootName, rootName, 94, 94, 1, true));
    const Bytes rootKey = pkcs8(94);
    const Bytes rootsCA = cert(spec(caName, rootName, 95, 94, 2, true));
    CertSpec straySpec = spec(caName, caName, 95, 96, 3, true);
    straySpec.notBefore = x509gen::kRenewed;
    const Bytes stray = cert(straySpec);
    const Bytes forged = cert(spec(caName, rootName, 95, 97, 4, true));
    const Bytes leaf = cert(spec("Leaf of a pair bound beside", caName, 98, 95, 101, false));
    const Bytes step = cert(spec("Leaf a step brings to the pair", caName, 99, 95, 102, false));
    struct Case {
        const char *name;
        bool strayFirst; // the leaf recorded under the stray key of the pair
        Bytes there;
    };
    const Case cases[] = {
        {"the leaf under the stray key, the root's certificate there", true, rootsCA},
        {"the leaf under the CA key, the root's certificate there", false, rootsCA},
        {"the leaf under the stray key, a certificate no held key made there", true, forged},
    };
    for (const Case &c : cases)
        acrossBesideRoads(c.name, [&](Road road, int way, After after) {
            const std::vector<Bytes> pair =
                c.strayFirst ? std::vector<Bytes>{stray, rootsCA} : std::vector<Bytes>{rootsCA, stray};
            QELKeyDB *db = given(road, {root, pair[0], pair[1], leaf});
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(removeOf(db, rootsCA, true), 0);
            ASSERT_NE(keyOf(db, stray), nullptr);
            db = trustedAndChecked(db, road, rootKey, root);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(validity(db, leaf), 1) << "alone";
            QELKeyDB *second = secondHolding(c.there);
            besideIt(db, second, way);
            // The CA key's certificate here is gone: one database of both
            // holds the second database's in its place.
            const std::vector<Bytes> ofBoth = {root, stray, leaf, c.there};
            EXPECT_EQ(validity(db, leaf), freshValidity(ofBoth, leaf, rootKey, root)) << "at once";
            EXPECT_EQ(validity(db, leaf), c.there == rootsCA ? 3 : 1) << "at once";
            ASSERT_EQ(importInto(db, step), 0);
            besideIt(db, second, way);
            std::vector<Bytes> stepped = ofBoth;
            stepped.push_back(step);
            EXPECT_EQ(validity(db, step), freshValidity(stepped, step, rootKey, root)) << "after a step";
            EXPECT_EQ(validity(db, leaf), freshValidity(stepped, leaf, rootKey, root)) << "after a step";
            if (after == After::Nothing)
                return;
            db = leaving(db, after);
            ASSERT_NE(db, nullptr);
            // What it holds: the CA key without a certificate adds nothing a
            // fresh database of the rest would not hold.
            const std::vector<Bytes> alone = {root, stray, leaf, step};
            EXPECT_EQ(validity(db, leaf), freshValidity(alone, leaf, rootKey, root)) << "after leaving it";
            EXPECT_EQ(validity(db, step), freshValidity(alone, step, rootKey, root)) << "after leaving it";
        });
}

// A CA key held here without a certificate (its root's certificate taken
// out alone, the key kept), whose root's certificate the second database
// holds on its copy; a link certificate to the CA's next key, made by the
// bare key and naming it by key identifier, came while the key was bare
// (refused here, recorded under a CRL signer of the CA's name held first,
// or under the next key itself), with a leaf and the CRL signer that next
// key made. Beside it all reads as in one database of both, where the
// root's certificate binds the bare key, the link verifies under it and
// hands the root's trust down to the next key, whose leaf and CRL signer
// are fully valid: checked, propagated or both beside it, at once and
// after a step that brings another leaf of the next key. After the
// database leaves the second behind (committed and opened again, copied or
// checked alone) it reads as a fresh database of what it holds.
TEST_F(X509Signer, ALinkFromACAKeyBoundOnlyByItsCopyInTheSecondDatabaseHandsTheRootsTrustDown)
{
    const std::string rootName = "Root of a link made bare", caName = "CA of a link made bare";
    const Bytes root = cert(spec(rootName, rootName, 100, 100, 1, true));
    const Bytes rootKey = pkcs8(100);
    const Bytes bound = cert(spec(caName, rootName, 101, 100, 2, true));
    const Bytes link = cert(spec(caName, caName, 102, 101, 3, true));
    const Bytes crlSigner = cert(spec(caName, caName, 103, 102, 4, false));
    const Bytes leaf = cert(spec("Leaf of a link made bare", caName, 104, 102, 101, false));
    const Bytes step = cert(spec("Leaf a step brings past the link", caName, 105, 102, 102, false));
    for (const bool signerFirst : {true, false}) {
        const char *const order = signerFirst ? "the CRL signer first" : "the link first";
        acrossBesideRoads(order, [&](Road road, int way, After after) {
            QELKeyDB *db = given(road, {root, bound});
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(removeOf(db, bound, true), 0);
            const std::vector<Bytes> later =
                signerFirst ? std::vector<Bytes>{crlSigner, link, leaf} : std::vector<Bytes>{link, crlSigner, leaf};
            if (road == Road::Decode) {
                ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7(later, {})), 0);
            } else {
                for (const Bytes &c : later)
                    ASSERT_EQ(importInto(db, c), 0);
            }
            db = trustedAndChecked(db, road, rootKey, root);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(validity(db, leaf), 1) << "alone";
            QELKeyDB *second = secondHolding(bound);
            besideIt(db, second, way);
            const std::vector<Bytes> ofBoth = {root, bound, link, crlSigner, leaf};
            for (const Bytes *c : {&leaf, &crlSigner, &link}) {
                EXPECT_EQ(validity(db, *c), freshValidity(ofBoth, *c, rootKey, root)) << "at once";
                EXPECT_EQ(validity(db, *c), 3) << "at once";
            }
            ASSERT_EQ(importInto(db, step), 0);
            besideIt(db, second, way);
            std::vector<Bytes> stepped = ofBoth;
            stepped.push_back(step);
            for (const Bytes *c : {&step, &leaf, &crlSigner})
                EXPECT_EQ(validity(db, *c), freshValidity(stepped, *c, rootKey, root)) << "after a step";
            if (after == After::Nothing)
                return;
            db = leaving(db, after);
            ASSERT_NE(db, nullptr);
            const std::vector<Bytes> alone = {root, link, crlSigner, leaf, step};
            for (const Bytes *c : {&step, &leaf, &crlSigner, &link})
                EXPECT_EQ(validity(db, *c), freshValidity(alone, *c, rootKey, root)) << "after leaving it";
        });
    }
}

// A CA's certificate held here that a CRL held only in the second database
// lists (the root's CRL, which the root here verifies; the second database
// holds it with the root's certificate, as it holds no CRL without its
// issuer's certificate): beside that database the
// CA's certificate reads revoked and lends its leaf nothing, as in one
// database of both, where `openssl verify -crl_check_all` refuses the leaf
// for the CA's certificate revoked (and takes it given the root's CRL that
// lists nothing in its place).
// Checked beside it, alone or then propagated beside it. The mark found
// beside stays until this database holds the CRL: checked alone after, or
// checked or propagated beside another second database that lacks it, the
// leaf still reads validity 1; committed and opened again, or copied, the
// database reads it as a fresh database of what it holds (the CRL not held:
// valid).
TEST_F(X509Signer, ACACertificateACRLOfTheSecondDatabaseRevokesLendsItsLeafNothing)
{
    const std::string rootName = "Root revoking its CA";
    const Bytes root = cert(spec(rootName, rootName, 86, 86, 1, true));
    const Bytes ca = cert(spec("CA revoked beside", rootName, 87, 86, 201, true));
    const Bytes leaf = cert(spec("Leaf of the CA revoked beside", "CA revoked beside", 88, 87, 301, false));
    const Bytes listing = x509gen::crlOfDay(rootName, 86, 0, {201}), nothingListed = x509gen::crlOfDay(rootName, 86, 0, {});
    const Bytes caCRL = x509gen::crlOfDay("CA revoked beside", 87, 0, {});
    const Bytes rootKey = pkcs8(86);

    const auto openssl = [&](const std::vector<Bytes> &crls) { return opensslOfChain(temp_, root, ca, leaf, crls); };
    const auto [refused, says] = openssl({listing, caCRL});
    EXPECT_NE(refused, 0) << says;
    EXPECT_NE(says.find("certificate revoked"), std::string::npos) << says;
    const auto [taken, saysWithout] = openssl({nothingListed, caCRL});
    EXPECT_EQ(taken, 0) << saysWithout;

    // The CA's key certified again, not as a CA, under a serial the CRL does
    // not list: the key stays valid, and only the revoked certificate could
    // make it an introducer.
    const Bytes notACA = cert(spec("The revoked CA's key again", rootName, 87, 86, 202, false));
    for (const bool endEntityToo : {false, true}) {
        std::vector<Bytes> held = {root, ca, leaf, caCRL};
        if (endEntityToo)
            held.push_back(notACA);
        std::vector<Bytes> ofBoth = held;
        ofBoth.push_back(listing);
        QELKeyDB *both = fresh(ofBoth, &rootKey, &root);
        ASSERT_TRUE(statesOf(both, ca).revoked);
        ASSERT_EQ(validity(both, leaf), 1) << "one database of both";
        const std::int32_t own = validity(fresh(held, &rootKey, &root), leaf);
        ASSERT_EQ(own, 3) << "a fresh database of what is held here";
        for (const int way : {0, 1, 2})
            for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
                SCOPED_TRACE(std::string(endEntityToo ? "the CA's key certified again, " : "") + kBesideWays[way] +
                             ", then " + kAfterNames[static_cast<int>(after)]);
                QELKeyDB *db = ringDB(), *second = newDB();
                ASSERT_NE(db, nullptr);
                for (const Bytes &c : held)
                    ASSERT_EQ(importInto(db, c), 0);
                trust(db, rootKey, root);
                ASSERT_EQ(check(db), 0);
                ASSERT_EQ(validity(db, leaf), 3) << "alone";
                for (const Bytes &c : {root, listing})
                    ASSERT_EQ(importInto(second, c), 0);
                ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0); // as any reader of it brings it
                besideIt(db, second, way);
                // Propagated alone, the mark is the call's own: nothing is set.
                const bool checked = way != 1;
                EXPECT_EQ(statesOf(db, ca).revoked, checked) << "beside it";
                EXPECT_EQ(validity(db, leaf), 1) << "beside it";
                if (after == After::Nothing)
                    continue;
                db = leaving(db, after);
                ASSERT_NE(db, nullptr);
                const bool stays = checked && after == After::CheckAlone;
                EXPECT_EQ(statesOf(db, ca).revoked, stays);
                EXPECT_EQ(validity(db, leaf), stays ? 1 : own);
                if (!stays)
                    continue;
                // Beside another second database, which holds none of the
                // CRLs that set it, the mark still stands, whichever way.
                for (const int then : {0, 1, 2}) {
                    QELKeyDB *other = newDB();
                    ASSERT_EQ(importInto(other, root), 0);
                    ASSERT_EQ(qelKeyDBTrustUpToDate(other), 0);
                    besideIt(db, other, then);
                    EXPECT_TRUE(statesOf(db, ca).revoked) << kBesideWays[then] << ", another";
                    EXPECT_EQ(validity(db, leaf), 1) << kBesideWays[then] << ", another";
                }
            }
    }
}

// A CA's certificate, and what the CRLs of either database say of it, beside
// a second database: the root's CRLs of two days, the older listing the CA's
// certificate and the newer not, or only one of them, held on either side,
// with the CA's certificate held here or there. Checked, propagated or both
// beside the second database, the leaf reads as in one database of both,
// where the newest CRL of the root decides (as `openssl verify
// -crl_check_all` reads the chain given both). With the CA's key certified
// again by the root, not as a CA and under a serial no CRL lists, the key
// stays valid however its CA certificate stands, and only that certificate
// makes it an introducer (through the trust signatures' pass); without, the
// certificate is also the key's only certification (the path search). Left
// behind (committed and opened again, copied), the database reads as a
// fresh one of what it holds; checked alone after, so too, but for a revoked
// mark a check found beside, which lasts until its CRL is held here.
TEST_F(X509Signer, ACACertificateReadsAsTheNewestCRLOfBothDatabasesSaysOfIt)
{
    const std::string rootName = "Root of two days' CRLs", caName = "CA of two days' CRLs";
    const Bytes root = cert(spec(rootName, rootName, 110, 110, 1, true));
    const Bytes ca = cert(spec(caName, rootName, 111, 110, 201, true));
    const Bytes notACA = cert(spec("The two days' CA's key again", rootName, 111, 110, 202, false));
    const Bytes leaf = cert(spec("Leaf of the two days' CA", caName, 112, 111, 301, false));
    const Bytes rootKey = pkcs8(110);
    const Bytes caCRL = x509gen::crlOfDay(caName, 111, 0, {});
    const Bytes listedFirst = x509gen::crlOfDay(rootName, 110, 0, {201});
    const Bytes liftedNext = x509gen::crlOfDay(rootName, 110, 1, {});
    const Bytes notListedFirst = x509gen::crlOfDay(rootName, 110, 0, {});
    const Bytes listedNext = x509gen::crlOfDay(rootName, 110, 1, {201});
    struct Case {
        const char *name;
        bool caHere;                     // the CA's certificate held here (else there)
        std::vector<const Bytes *> here; // the root's CRLs held here
        std::vector<const Bytes *> there; // and there
        bool markStays;                  // a check beside marks the CA's certificate here for a CRL held there
    };
    const Case cases[] = {
        {"the CA's certificate here, listed by a CRL there", true, {}, {&listedFirst}, true},
        {"the CA's certificate there, listed by a CRL here", false, {&listedFirst}, {}, false},
        {"the CA's certificate there, listed by its older CRL there, not by a newer here", false, {&liftedNext},
         {&listedFirst}, false},
        {"the CA's certificate here, listed by its older CRL here, not by a newer there", true, {&listedFirst},
         {&liftedNext}, false},
        {"the CA's certificate here, not listed by its older CRL here, listed by a newer there", true,
         {&notListedFirst}, {&listedNext}, true},
        {"the CA's certificate there, not listed by its older CRL there, listed by a newer here", false, {&listedNext},
         {&notListedFirst}, false},
    };
    for (const Case &c : cases)
        for (const bool keyValidAlready : {true, false}) {
            const std::string name =
                std::string(c.name) + (keyValidAlready ? ", the CA's key certified again" : ", its only certificate");
            std::vector<Bytes> certsHere = {root, leaf}, here, there = {root};
            // (The CA's key certified again where its CA certificate is, and
            // the CA's CRL beside its certificate: no database takes a CRL
            // without its issuer's certificate.)
            if (keyValidAlready)
                (c.caHere ? certsHere : there).push_back(notACA);
            (c.caHere ? certsHere : there).push_back(ca);
            (c.caHere ? here : there).push_back(caCRL);
            for (const Bytes *crl : c.here)
                here.push_back(*crl);
            for (const Bytes *crl : c.there)
                there.push_back(*crl);
            std::vector<Bytes> crlsOfBoth = {caCRL};
            for (const auto *crls : {&c.here, &c.there})
                for (const Bytes *crl : *crls)
                    crlsOfBoth.push_back(*crl);
            const bool revoked = std::find(crlsOfBoth.begin(), crlsOfBoth.end(), listedFirst) != crlsOfBoth.end()
                                     ? std::find(crlsOfBoth.begin(), crlsOfBoth.end(), liftedNext) == crlsOfBoth.end()
                                     : std::find(crlsOfBoth.begin(), crlsOfBoth.end(), listedNext) != crlsOfBoth.end();
            const auto [status, says] = opensslOfChain(temp_, root, ca, leaf, crlsOfBoth);
            EXPECT_EQ(status != 0, revoked) << name << ": " << says;
            // The leaf's key, and the CA's where its certificate is held here,
            // as a fresh database reads them given what this one holds as its
            // road brought it (alone, or with what the second one holds): a
            // decode run brings the CA's two certificates in DER order.
            const std::vector<const Bytes *> read = {&leaf, &ca};
            std::vector<std::int32_t> inBothBy[2], ownBy[2];
            for (const Road road : {Road::Ring, Road::Decode}) {
                std::vector<Bytes> ofBoth = asBrought(road, certsHere), alone = ofBoth;
                ofBoth.insert(ofBoth.end(), here.begin(), here.end());
                alone.insert(alone.end(), here.begin(), here.end());
                for (const Bytes &t : there)
                    if (std::find(certsHere.begin(), certsHere.end(), t) == certsHere.end() &&
                        std::find(here.begin(), here.end(), t) == here.end())
                        ofBoth.push_back(t);
                const bool bySet = road == Road::Decode;
                for (const Bytes *r : read) {
                    inBothBy[bySet].push_back(c.caHere || r == &leaf ? freshValidity(ofBoth, *r, rootKey, root) : 0);
                    ownBy[bySet].push_back(c.caHere || r == &leaf ? freshValidity(alone, *r, rootKey, root) : 0);
                }
            }
            EXPECT_EQ(inBothBy[0][0], revoked ? 1 : 3) << name << ": one database of both";
            const auto expectRead = [&](QELKeyDB *db, const std::vector<std::int32_t> &expected, const char *when) {
                EXPECT_EQ(validity(db, leaf), expected[0]) << "the leaf, " << when;
                if (c.caHere) {
                    EXPECT_EQ(validity(db, ca), expected[1]) << "the CA, " << when;
                }
            };
            acrossBesideRoads(name, [&](Road road, int way, After after) {
                const std::vector<std::int32_t> &own = ownBy[road == Road::Decode];
                const std::vector<std::int32_t> &inBoth = inBothBy[road == Road::Decode];
                QELKeyDB *db = given(road, certsHere);
                ASSERT_NE(db, nullptr);
                for (const Bytes &crl : here)
                    ASSERT_EQ(importInto(db, crl), 0);
                db = trustedAndChecked(db, road, rootKey, root);
                ASSERT_NE(db, nullptr);
                expectRead(db, own, "alone");
                QELKeyDB *second = newDB();
                for (const Bytes &t : there)
                    ASSERT_EQ(importInto(second, t), 0);
                ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0); // as any reader of it brings it
                besideIt(db, second, way);
                expectRead(db, inBoth, "beside it");
                if (after == After::Nothing)
                    return;
                db = leaving(db, after);
                ASSERT_NE(db, nullptr);
                const bool stays = c.markStays && way != 1 && after == After::CheckAlone;
                expectRead(db, stays ? inBoth : own, "after leaving it");
            });
        }
}
