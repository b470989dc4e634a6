// A CA key the root certified under two names reads, beside a second
// database, as the CRLs of both say of each of its certificates: each link
// from an introducer to a key counts once, but a revoked certificate is no
// link, and another certificate of the same signer on the same key still
// counts.
#include "x509signer_fixture.h"

#include <algorithm>

using namespace x509signer;

namespace {

// A CA key the root certified under two names (two CA certificates, the
// leaf issued under the second), given full owner trust where it is held,
// the first name or both listed by the root's CRL; the CA's certificates
// here or in a second database, the CRL here or there, in either order of
// the two names. Checked, propagated or both beside the second database,
// the leaf and the CA key read as in one database of both, where the
// certificate the CRL lists counts for nothing and the other, unlisted,
// still leads from the CA key to the root (as `openssl verify
// -crl_check_all` reads the leaf's chain): a revoked certification listed
// before it is no link that the key already counted, whichever database's
// CRL revokes it. Left behind, the database reads as a fresh one of what it
// holds; checked alone after a check beside a second database whose CRL
// marked the CA's certificates here, the mark stands, also beside another
// second database that holds no CRL.
TEST_F(X509Signer, ACAKeyOfTwoNamesReadsAsTheCRLsOfBothSayOfEachName)
{
    const std::string rootName = "Root of a CA of two names", firstName = "CA of two names, the first",
                      secondName = "CA of two names, the second";
    const Bytes root = cert(spec(rootName, rootName, 120, 120, 1, true));
    const Bytes first = cert(spec(firstName, rootName, 121, 120, 201, true));
    const Bytes second = cert(spec(secondName, rootName, 121, 120, 202, true));
    const Bytes leaf = cert(spec("Leaf of the CA's second name", secondName, 122, 121, 301, false));
    const Bytes rootKey = pkcs8(120);
    const Bytes listsFirst = x509gen::crlOfDay(rootName, 120, 0, {201});
    const Bytes listsBoth = x509gen::crlOfDay(rootName, 120, 0, {201, 202});
    const Bytes caCRL = x509gen::crlOfDay(secondName, 121, 0, {});
    struct Case {
        const char *name;
        bool caHere;      // the CA's certificates held here (else there)
        const Bytes *crl; // the root's CRL
        bool crlHere;     // held here (else there)
    };
    const Case cases[] = {
        {"the CA's certificates here, the first listed by a CRL here", true, &listsFirst, true},
        {"the CA's certificates here, the first listed by a CRL there", true, &listsFirst, false},
        {"the CA's certificates there, the first listed by a CRL here", false, &listsFirst, true},
        {"the CA's certificates there, the first listed by a CRL there", false, &listsFirst, false},
        {"the CA's certificates here, both listed by a CRL there", true, &listsBoth, false},
        {"the CA's certificates there, both listed by a CRL here", false, &listsBoth, true},
    };
    // Full owner trust for the CA key where the database holds it.
    const auto trustCA = [&](QELKeyDB *db) {
        if (QELKeyObject *key = keyOf(db, second); key != nullptr) {
            ASSERT_EQ(qelKeySetOwnerTrust(key, 6), 0);
        }
    };
    const auto freshOf = [&](const std::vector<Bytes> &objects, const Bytes &of) {
        QELKeyDB *db = newDB();
        for (const Bytes &o : objects)
            EXPECT_EQ(importInto(db, o), 0);
        trust(db, rootKey, root);
        trustCA(db);
        EXPECT_EQ(check(db), 0);
        return validity(db, of);
    };
    for (const Case &c : cases)
        for (const bool firstFirst : {true, false}) {
            const std::string name =
                std::string(c.name) + (firstFirst ? ", the first name first" : ", the second name first");
            const bool bothListed = c.crl == &listsBoth;
            const auto [status, says] = opensslOfChain(temp_, root, second, leaf, {*c.crl, caCRL});
            EXPECT_EQ(status != 0, bothListed) << name << ": " << says;
            const std::vector<Bytes> caCerts =
                firstFirst ? std::vector<Bytes>{first, second} : std::vector<Bytes>{second, first};
            std::vector<Bytes> certsHere = {root, leaf}, here, there = {root};
            for (const Bytes &ca : caCerts)
                (c.caHere ? certsHere : there).push_back(ca);
            (c.crlHere ? here : there).push_back(*c.crl);
            // The leaf's key, and the CA's where its certificates are held
            // here, as fresh databases given what this one holds as its road
            // brought it, alone or with what the second one holds.
            std::int32_t leafInBoth[2], leafOwn[2], caInBoth[2], caOwn[2];
            for (const Road road : {Road::Ring, Road::Decode}) {
                const bool bySet = road == Road::Decode;
                std::vector<Bytes> alone = asBrought(road, certsHere);
                alone.insert(alone.end(), here.begin(), here.end());
                std::vector<Bytes> ofBoth = alone;
                ofBoth.insert(ofBoth.end(), there.begin() + 1, there.end());
                leafInBoth[bySet] = freshOf(ofBoth, leaf);
                leafOwn[bySet] = freshOf(alone, leaf);
                caInBoth[bySet] = c.caHere ? freshOf(ofBoth, second) : 0;
                caOwn[bySet] = c.caHere ? freshOf(alone, second) : 0;
                EXPECT_EQ(leafInBoth[bySet], bothListed ? 1 : 3) << name << ": one database of both";
            }
            acrossBesideRoads(name, [&](Road road, int way, After after) {
                const bool bySet = road == Road::Decode;
                const auto expectRead = [&](QELKeyDB *db, bool asInBoth, const std::string &when) {
                    EXPECT_EQ(validity(db, leaf), (asInBoth ? leafInBoth : leafOwn)[bySet]) << "the leaf, " << when;
                    if (c.caHere) {
                        EXPECT_EQ(validity(db, second), (asInBoth ? caInBoth : caOwn)[bySet]) << "the CA, " << when;
                    }
                };
                QELKeyDB *db = given(road, certsHere);
                ASSERT_NE(db, nullptr);
                for (const Bytes &crl : here)
                    ASSERT_EQ(importInto(db, crl), 0);
                trustCA(db);
                db = trustedAndChecked(db, road, rootKey, root);
                ASSERT_NE(db, nullptr);
                expectRead(db, false, "alone");
                QELKeyDB *other = secondHolding(there);
                trustCA(other);
                ASSERT_EQ(qelKeyDBTrustUpToDate(other), 0);
                besideIt(db, other, way);
                expectRead(db, true, "beside it");
                if (after == After::Nothing)
                    return;
                db = leaving(db, after);
                ASSERT_NE(db, nullptr);
                const bool marked = c.caHere && !c.crlHere && way != 1 && after == After::CheckAlone;
                expectRead(db, marked, "after leaving it");
                if (!marked)
                    return;
                for (const int then : {0, 1, 2}) {
                    besideIt(db, secondHolding(root), then);
                    expectRead(db, true, std::string(kBesideWays[then]) + ", beside another holding no CRL");
                }
            });
        }
}

} // namespace
