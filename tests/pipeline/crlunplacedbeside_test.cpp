// A CRL that no key of its database signed (the key it is held under
// refused it) checked beside a second database: a key of its issuer's name
// there verifies it only as one database of both lets it, by the key its
// authority key identifier names, never by another key of the name.
#include "x509signer_fixture.h"

using namespace x509signer;

namespace {

// The world of crlUnderAnotherKey with the CRL signed by the newer key of
// the CA and naming `named` (1, the older; 2, the newer) in its authority
// key identifier, held in a key block under the older key (which refuses
// it), and the leaf it lists made by the key `leafIssuer`: the key block
// and the leaf in one database, the root in both and the newer key's
// certificate in the other; and the other way round. Checked beside the
// other, the leaf and the CRL read as in one database of both, and the
// leaf as `openssl verify -crl_check` reads it with the CRL.
struct Layout {
    std::size_t named, leafIssuer;
    bool revokedByOpenSSL;
};

class CRLUnplacedBeside : public X509Signer {
protected:
    void everyWay(const std::string &prefix, const Layout &l)
    {
        CRLUnderAnotherKey w = crlUnderAnotherKey(prefix, 2, l.named);
        w.leaf = cert(spec(prefix + " leaf", prefix + " CA", 3, l.leafIssuer, 101, false));
        const Answers both = freshAnswers({w.rootCert, w.leaf, w.newCA}, w.block);
        EXPECT_EQ(both.certs.at(w.leaf).find("revoked") != std::string::npos, l.revokedByOpenSSL)
            << both.certs.at(w.leaf);
        for (const bool blockHere : {true, false})
            // (Checked beside it, and checked and propagated: a propagation
            // alone checks no certificate or CRL.)
            for (const int way : {0, 2}) {
                SCOPED_TRACE(std::string(blockHere ? "the CRL here, the newer key beside"
                                                   : "the newer key here, the CRL beside") +
                             ", " + kBesideWays[way]);
                QELKeyDB *db = newDB(), *second = newDB();
                QELKeyDB *withBlock = blockHere ? db : second, *withNewer = blockHere ? second : db;
                for (const Bytes &c : {w.rootCert, w.leaf})
                    ASSERT_EQ(importInto(db, c), 0);
                ASSERT_EQ(importInto(second, w.rootCert), 0);
                ASSERT_EQ(importInto(withNewer, w.newCA), 0);
                ASSERT_EQ(decodeInto(withBlock, w.block, 0), 0);
                ASSERT_EQ(check(second), 0);
                ASSERT_EQ(check(db), 0);
                besideIt(db, second, way);
                const Answers beside = answersOf(db);
                EXPECT_EQ(beside.certs.at(w.leaf), both.certs.at(w.leaf));
                if (blockHere) {
                    EXPECT_EQ(beside.crls.at(w.crl.der), both.crls.at(w.crl.der));
                }
                release(second);
                release(db);
            }
    }
};

// Naming the older key: no key of the name may have made it (the older
// did not, the newer is named as another), so it revokes nothing, whichever
// key made the leaf; openssl finds the older key's CRL signature bad, or no
// CRL of the newer key.
TEST_F(CRLUnplacedBeside, ACRLNamingAnotherKeyThanTheKeyBesideThatSignedItRevokesNothing)
{
    everyWay("Unplaced naming the older", {1, 1, false});
    everyWay("Unplaced naming the older, a newer key's leaf", {1, 2, false});
}

// Naming the newer key, which signed it: the newer key there verifies it,
// and it revokes the newer key's leaf it lists, as in one database of both
// and for openssl; the older key's leaf it does not speak for (openssl
// finds no CRL of its issuer).
TEST_F(CRLUnplacedBeside, ACRLNamingTheKeyBesideThatSignedItRevokesThatKeysLeaf)
{
    everyWay("Unplaced naming the newer", {2, 2, true});
    everyWay("Unplaced naming the newer, an older key's leaf", {2, 1, false});
}

} // namespace
