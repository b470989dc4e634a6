// A CRL held under a key of its CA that did not sign it, or under one key of
// a CA key pair held as two keys, reads as in a fresh database of what is
// held: beside a second database, taken out and brought back, imported again,
// whichever certificate of the pair goes.
#include "x509signer_fixture.h"

#include <set>

using namespace x509signer;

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
    const Answers both = freshAnswers({rootCert, oldCA, leaf, newCA}, block),
                  alone = freshAnswers({rootCert, oldCA, leaf}, block);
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

// The public numbers of the keys that read HasValidCRL 1, each as often as
// a key of them reads it.
std::multiset<Bytes> crlCountsFor(const Answers &a)
{
    std::multiset<Bytes> out;
    for (const auto &[print, answer] : a.keys)
        if (answer.find(" valid CRL 1") != std::string::npos)
            out.insert(a.numbers.count(print) ? a.numbers.at(print) : Bytes{});
    return out;
}

// The same CRL, its signer only in a second database, while this database
// holds a key of the signer's key pair that no certificate of the CA's name
// is held under (that certificate taken out, its key kept; or the key
// certified under another name): beside that database the CRL counts for
// that key, as one database of both counts it (a CRL one key of a key pair
// verified counts for every key of the pair, whatever creation time each
// was made at, the signer there certified from the same start or a later
// one), and for no other key held here; so too once that database is
// released. Nothing is written into it. Left behind, the CRL counts for no
// key, as this database alone reads it.
TEST_F(X509Signer, ACRLFoundBesideASecondDatabaseCountsForTheKeysOfItsSignersPairHeldHere)
{
    const CRLUnderAnotherKey w = crlUnderAnotherKey("Pair beside CRL");
    const Bytes &rootCert = w.rootCert, &oldCA = w.oldCA, &newCA = w.newCA, &leaf = w.leaf, &block = w.block;
    const x509gen::GenCRL &crl = w.crl;
    CertSpec laterSpec = spec("Pair beside CRL CA", "Pair beside CRL Root", 2, 0, 4, true);
    laterSpec.notBefore = x509gen::kRenewed;
    const Bytes later = cert(laterSpec);
    const Bytes otherName = cert(spec("Pair beside CRL other name", "Pair beside CRL Root", 2, 0, 5, true));
    const Answers alone = freshAnswers({rootCert, oldCA, leaf}, block);
    ASSERT_EQ(alone.crls.at(crl.der), "checked not valid");
    for (const bool renamed : {false, true})
        for (const bool laterThere : {false, true}) {
            const Bytes &signerThere = laterThere ? later : newCA;
            const Bytes &pairHere = renamed ? otherName : newCA;
            // One database of both: the CRL counts for each key of the pair.
            const Answers both = freshAnswers({rootCert, oldCA, leaf, pairHere, signerThere}, block);
            ASSERT_EQ(both.crls.at(crl.der), "checked valid");
            const Bytes pair = both.numbers.at(both.keyOf.at(signerThere));
            for (const Bytes &n : crlCountsFor(both))
                ASSERT_EQ(n, pair);
            for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
                SCOPED_TRACE(std::string(renamed ? "the pair's key here certified under another name"
                                                 : "the pair's key here without its certificate") +
                             (laterThere ? ", the signer there from a later start" : "") + ", then " +
                             kAfterNames[static_cast<int>(after)]);
                QELKeyDB *db = ringDB();
                QELKeyDB *second = newDB();
                ASSERT_NE(db, nullptr);
                for (const Bytes &c : {rootCert, oldCA, leaf, pairHere})
                    ASSERT_EQ(importInto(db, c), 0);
                if (!renamed) {
                    ASSERT_EQ(removeOf(db, newCA, true), 0);
                }
                ASSERT_EQ(decodeInto(db, block, 0), 0);
                for (const Bytes &c : {rootCert, signerThere})
                    ASSERT_EQ(importInto(second, c), 0);
                ASSERT_EQ(check(second), 0);
                ASSERT_EQ(check(db), 0);
                const Answers first = answersOf(db);
                ASSERT_EQ(first.crls.at(crl.der), alone.crls.at(crl.der)) << "checked alone first";
                ASSERT_TRUE(crlCountsFor(first).empty()) << "checked alone first";
                besideIt(db, second, 0);
                const Answers beside = answersOf(db);
                EXPECT_EQ(beside.crls.at(crl.der), both.crls.at(crl.der)) << "beside the second database";
                EXPECT_EQ(beside.certs.at(leaf), both.certs.at(leaf)) << "beside the second database";
                EXPECT_EQ(crlCountsFor(beside), std::multiset<Bytes>{pair}) << "beside the second database";
                release(second);
                EXPECT_EQ(crlCountsFor(answersOf(db)), std::multiset<Bytes>{pair}) << "the second database released";
                QELKeyDB *left = leaving(db, after);
                if (after != After::Nothing) {
                    const Answers behind = answersOf(left);
                    EXPECT_EQ(behind.crls.at(crl.der), alone.crls.at(crl.der)) << "left behind";
                    EXPECT_TRUE(crlCountsFor(behind).empty()) << "left behind";
                }
            }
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
    const Answers both = freshAnswers({rootCert, leaf, oldCA}, block), alone = freshAnswers({rootCert, leaf}, block);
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

// A CRL the key it is held under signed, whose authority key identifier
// names another key of its CA, held in a key block that carries no
// certificate of that key, lists a leaf of that key. The same key pair,
// certified again by the root from a later start, is another key: its
// certificate (which names the pair's key identifier, not the one the CRL
// names) says nothing of what the key the CRL is held under signed, so a
// fresh database reads the CRL valid and the leaf revoked. Beside a second
// database, whether the later start's certificate is held here or only
// there, both read as one database of both reads them; left behind
// (committed and opened again, copied, checked alone), as this database
// alone reads them.
TEST_F(X509Signer, ACRLNamingAnotherKeyReadsValidBesideACertificateOfItsKeyPairFromALaterStart)
{
    const CRLUnderAnotherKey w = crlUnderAnotherKey("Pair naming CRL", 1, 2);
    CertSpec renewal = spec("Pair naming CRL CA", "Pair naming CRL Root", 1, 0, 4, true);
    renewal.notBefore = x509gen::kRenewed;
    const Bytes later = cert(renewal);
    const x509gen::GenCRL &crl = w.crl;
    const Answers both = freshAnswers({w.rootCert, w.leaf, later}, w.block);
    ASSERT_EQ(both.crls.at(crl.der), "checked valid");
    ASSERT_EQ(both.certs.at(w.leaf), "checked valid revoked");
    for (const bool laterHere : {true, false})
        for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
            SCOPED_TRACE(std::string(laterHere ? "the later start's certificate here" : "the later start's "
                                                                                       "certificate only beside") +
                         ", then " + kAfterNames[static_cast<int>(after)]);
            std::vector<Bytes> mine = {w.rootCert, w.leaf};
            if (laterHere)
                mine.push_back(later);
            const Answers alone = freshAnswers(mine, w.block);
            QELKeyDB *db = ringDB();
            QELKeyDB *second = newDB();
            ASSERT_NE(db, nullptr);
            for (const Bytes &c : mine)
                ASSERT_EQ(importInto(db, c), 0);
            ASSERT_EQ(importInto(second, w.rootCert), 0);
            if (!laterHere) {
                ASSERT_EQ(importInto(second, later), 0);
            }
            ASSERT_EQ(decodeInto(db, w.block, 0), 0);
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(answersOf(db).crls.at(crl.der), alone.crls.at(crl.der)) << "checked alone first";
            ASSERT_EQ(check(db, second), 0);
            const Answers beside = answersOf(db);
            EXPECT_EQ(beside.crls.at(crl.der), both.crls.at(crl.der)) << "beside the second database";
            EXPECT_EQ(beside.certs.at(w.leaf), both.certs.at(w.leaf)) << "beside the second database";
            release(second);
            QELKeyDB *left = leaving(db, after);
            if (after != After::Nothing) {
                EXPECT_EQ(answersOf(left).crls.at(crl.der), alone.crls.at(crl.der)) << "left behind";
                EXPECT_EQ(answersOf(left).certs.at(w.leaf), alone.certs.at(w.leaf)) << "left behind";
            }
            ASSERT_EQ(check(left), 0);
            EXPECT_EQ(answersOf(left).crls.at(crl.der), alone.crls.at(crl.der)) << "checked alone after";
            EXPECT_EQ(answersOf(left).certs.at(w.leaf), alone.certs.at(w.leaf)) << "checked alone after";
        }
}

// A CRL the key it is held under signed, whose authority key identifier
// names another key of its CA, held in a key block under that key while
// the key's certificate is held: refused for what the certificate names
// alone (its signature never asked). Once that certificate goes (the key
// kept), nothing names another key, and the CRL reads as a fresh database
// of what is left reads it: valid, its entries marked. At once, checked,
// committed and opened again; removed within the run the block came in, or
// after the rings were committed and opened again (which keep no verdict of
// its signature).
TEST_F(X509Signer, ACRLRefusedForTheNameOfItsKeysCertificateReadsValidOnceThatCertificateGoes)
{
    const CRLUnderAnotherKey w = crlUnderAnotherKey("Refused naming CRL", 1, 2);
    const x509gen::GenCRL &crl = w.crl;
    const Answers held = freshAnswers({w.rootCert, w.oldCA, w.leaf}, w.block),
                  left = freshAnswers({w.rootCert, w.leaf}, w.block);
    ASSERT_EQ(held.crls.at(crl.der), "checked not valid");
    ASSERT_EQ(left.crls.at(crl.der), "checked valid");
    for (const bool reopenedFirst : {false, true}) {
        SCOPED_TRACE(reopenedFirst ? "removed after the rings were committed and opened again" : "removed at once");
        QELKeyDB *db = ringDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {w.rootCert, w.oldCA, w.leaf})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(decodeInto(db, w.block, 0), 0);
        ASSERT_EQ(check(db), 0);
        ASSERT_EQ(answersOf(db).crls.at(crl.der), held.crls.at(crl.der));
        if (reopenedFirst) {
            db = reopen(db);
            ASSERT_NE(db, nullptr);
        }
        ASSERT_EQ(removeOf(db, w.oldCA, true), 0);
        for (const char *when : {"at once", "checked", "committed and opened again"}) {
            if (std::string(when) == "checked") {
                ASSERT_EQ(check(db), 0);
            } else if (std::string(when) != "at once") {
                db = reopen(db);
                ASSERT_NE(db, nullptr);
            }
            const Answers a = answersOf(db);
            EXPECT_EQ(a.crls.at(crl.der), left.crls.at(crl.der)) << when;
            EXPECT_EQ(a.certs.at(w.leaf), left.certs.at(w.leaf)) << when;
        }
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

// A CRL of a CA's older key that names no key, held under a key of that
// pair whose own certificate went while another of the pair (its renewal
// from a later start) stays: a leaf of the CA's newer key that arrives with
// the root afterwards, and that the CRL lists, reads revoked, as a fresh
// database of what is held reads it (both keys of a changeover sign CRLs
// of the CA). Before, the arrival read again only the CRLs of the keys that
// still held a certificate of the CA's name, and the leaf read not revoked
// until the database was read whole again. After a check alone, and after
// a commit and reopen.
TEST_F(X509Signer, ALeafArrivingAfterItsCRLsHolderLostItsCertificateReadsRevoked)
{
    const std::string root = "Holder Root", ca = "Holder CA";
    const Bytes rootCert = cert(spec(root, root, 0, 0, 1, true));
    const Bytes oldCA = cert(spec(ca, root, 1, 0, 2, true));
    CertSpec renewedSpec = spec(ca, root, 1, 0, 3, true);
    renewedSpec.notBefore += 86400 * 30;
    const Bytes renewedCA = cert(renewedSpec);
    const Bytes newCA = cert(spec(ca, root, 2, 0, 4, true, false));
    const Bytes leaf = cert(spec("Holder leaf", ca, 3, 2, 101, false));
    x509gen::CRLSpec s;
    s.issuer = ca;
    s.key = 1;
    s.aki = false;
    s.serials = {101};
    const Bytes crl = x509gen::makeCRL(s);
    for (const After after : {After::CheckAlone, After::Reopen}) {
        SCOPED_TRACE(kAfterNames[static_cast<int>(after)]);
        QELKeyDB *db = ringDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {newCA, renewedCA, oldCA, crl})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(check(db), 0);
        // The certificate of the key the CRL is held under goes, alone.
        QELKeyObject *holder = nullptr;
        for (QELKeyObject *k = db->firstKey; k != nullptr && holder == nullptr; k = k->next)
            for (QELKeyObject *o = k->firstChild; o != nullptr; o = o->next)
                if (qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_CRL)
                    holder = k;
        ASSERT_NE(holder, nullptr);
        const Bytes &gone = keyOf(db, oldCA) == holder ? oldCA : renewedCA;
        ASSERT_EQ(keyOf(db, gone), holder);
        ASSERT_EQ(removeOf(db, gone, true), 0);
        ASSERT_EQ(check(db), 0);
        db = leaving(db, after);
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {leaf, rootCert})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(check(db), 0);
        QELKeyDB *again = fresh({&gone == &oldCA ? renewedCA : oldCA, newCA, crl, leaf, rootCert});
        ASSERT_TRUE(statesOf(again, leaf).revoked) << "a fresh database";
        EXPECT_EQ(statesOf(db, leaf).str(), statesOf(again, leaf).str());
        QELKeyDB *reopened = reopen(db);
        ASSERT_NE(reopened, nullptr);
        ASSERT_EQ(check(reopened), 0);
        EXPECT_EQ(statesOf(reopened, leaf).str(), statesOf(again, leaf).str()) << "committed and opened again";
    }
}

// A CA's base CRL and two delta CRLs on it, the newer listing the leaf the
// older lists no more (its hold released) and another: each delta lists
// every change since its base (RFC 5280 section 5.2.4), so the newer stands
// for the older, as for two complete CRLs of one scope. The first leaf
// reads not revoked and the second revoked, whichever delta came first, at
// once, checked, and committed and opened again.
TEST_F(X509Signer, ANewerDeltaCRLReplacesTheOlderDeltasOfItsScope)
{
    const std::string rootName = "Delta Root", caName = "Delta CA";
    const Bytes root = cert(spec(rootName, rootName, 40, 40, 1, true));
    const Bytes ca = cert(spec(caName, rootName, 41, 40, 2, true));
    const Bytes released = cert(spec("Leaf whose hold was released", caName, 42, 41, 101, false));
    const Bytes revoked = cert(spec("Leaf revoked later", caName, 43, 41, 102, false));
    const Bytes base = x509gen::crlOfDay(caName, 41, 0, {});
    const Bytes older = x509gen::crlOfDay(caName, 41, 1, {101}, 1);
    const Bytes newer = x509gen::crlOfDay(caName, 41, 2, {102}, 1);
    for (const bool newerFirst : {false, true}) {
        SCOPED_TRACE(newerFirst ? "the newer delta first" : "the older delta first");
        QELKeyDB *db = ringDB();
        for (const Bytes &c : {root, ca, released, revoked, base, newerFirst ? newer : older, newerFirst ? older : newer})
            ASSERT_EQ(importInto(db, c), 0);
        const auto expect = [&](QELKeyDB *d, const char *when) {
            EXPECT_FALSE(statesOf(d, released).revoked) << when;
            EXPECT_TRUE(statesOf(d, revoked).revoked) << when;
        };
        expect(db, "at once");
        ASSERT_EQ(check(db), 0);
        expect(db, "checked");
        QELKeyDB *again = reopen(db);
        ASSERT_NE(again, nullptr);
        expect(again, "committed and opened again");
        ASSERT_EQ(check(again), 0);
        expect(again, "opened again and checked");
    }
}

} // namespace

namespace {

// A root, a CA it certified and the CA's leaf (serial 101), and the CA's
// CRLs of a given day: complete or a delta on the base of number 1,
// current or lapsed (its next update a day after it was made, long past).
struct StandingCA {
    const std::string rootName = "Standing Root", caName = "Standing CA";
    const Bytes root = cert(spec(rootName, rootName, 120, 120, 1, true));
    const Bytes ca = cert(spec(caName, rootName, 121, 120, 2, true));
    const Bytes leaf = cert(spec("Leaf of the standing CA", caName, 122, 121, 101, false));

    Bytes crl(int day, std::vector<std::uint64_t> serials, bool delta = false, bool lapsed = false) const
    {
        x509gen::CRLSpec s;
        s.issuer = caName;
        s.key = s.akiKey = 121;
        s.thisUpdate = x509gen::kFirstCRL + 86400 * day;
        s.serials = std::move(serials);
        s.number = day + 1;
        s.deltaOf = delta ? 1 : -1;
        if (lapsed)
            s.nextUpdate = s.thisUpdate + 86400;
        return x509gen::makeCRL(s);
    }
};

// The first live CRL object holding these octets, or null.
QELKeyObject *crlHolding(QELKeyDB *db, const Bytes &der)
{
    for (QELKeyObject *k : keystest::liveKeys(db))
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
            std::size_t n = 0;
            const std::uint8_t *d =
                qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL ? qelKeyObjCRLDER(c, &n) : nullptr;
            if (d != nullptr && Bytes(d, d + n) == der)
                return c;
        }
    return nullptr;
}

// A revoked mark that the CRLs of a second database set, where this
// database's own CRLs (the CA's key held here) do not mark the leaf; then a
// CRL of the CA comes here: what its own CRLs say, and what that mark says,
// both stand.
struct MarkCase {
    const char *name;
    std::vector<Bytes> there; // the second database's CRLs (the root's and the CA's certificates with them)
    Bytes here;               // the CRL that comes here after the check beside it
};

class X509StandingMarks : public X509Signer {
protected:
    // The mark of `c.there` found beside the second database; `c.here`
    // brought (imported as DER, or by a decode run) and checked; then the
    // database as it is, checked alone, copied or committed and opened
    // again; then `c.here` taken out. The leaf reads revoked while a CRL of
    // its own or that mark revokes it: at once, checked, and checked beside
    // the second database again; a copy or the rings committed and opened
    // again read as a fresh database of what they hold (what was checked
    // beside is left behind). Last the second database's CRLs brought here
    // too: the database's own CRLs decide, as in a fresh database of them.
    void expectMarkStands(const MarkCase &c)
    {
        const StandingCA w;
        const std::vector<Bytes> mine = {w.root, w.ca, w.leaf};
        const auto freshOf = [&](std::vector<Bytes> crls) {
            crls.insert(crls.begin(), mine.begin(), mine.end());
            return statesOf(fresh(crls), w.leaf, true).full();
        };
        const std::string alone = freshOf({}), withHere = freshOf({c.here}), withThere = freshOf(c.there);
        ASSERT_EQ(alone.find("revoked"), std::string::npos) << alone;
        ASSERT_NE(withThere.find("revoked"), std::string::npos) << withThere;
        for (const bool byRun : {false, true})
            for (const After after : {After::Nothing, After::CheckAlone, After::Copy, After::Reopen}) {
                SCOPED_TRACE(std::string(c.name) + (byRun ? ", brought by a decode run" : ", imported as DER") +
                             ", then " + kAfterNames[static_cast<int>(after)]);
                QELKeyDB *db = ringDB(), *second = newDB();
                ASSERT_NE(db, nullptr);
                for (const Bytes &b : mine)
                    ASSERT_EQ(importInto(db, b), 0);
                for (const Bytes &b : {w.root, w.ca})
                    ASSERT_EQ(importInto(second, b), 0);
                for (const Bytes &b : c.there)
                    ASSERT_EQ(importInto(second, b), 0);
                ASSERT_EQ(check(db), 0);
                ASSERT_FALSE(statesOf(db, w.leaf).revoked) << "checked alone first";
                ASSERT_EQ(check(db, second), 0);
                ASSERT_TRUE(statesOf(db, w.leaf).revoked) << "beside the second database";
                ASSERT_EQ(byRun ? decodeInto(db, c.here) : importInto(db, c.here), 0);
                EXPECT_TRUE(statesOf(db, w.leaf).revoked) << "the CRL brought here";
                ASSERT_EQ(check(db), 0);
                EXPECT_TRUE(statesOf(db, w.leaf).revoked) << "the CRL brought here, checked";
                const bool left = after == After::Copy || after == After::Reopen;
                db = leaving(db, after);
                ASSERT_NE(db, nullptr);
                if (left) {
                    EXPECT_EQ(statesOf(db, w.leaf, true).full(), withHere) << "left behind";
                } else {
                    EXPECT_TRUE(statesOf(db, w.leaf).revoked);
                }
                QELKeyObject *crl = crlHolding(db, c.here);
                ASSERT_NE(crl, nullptr);
                ASSERT_EQ(qelKeyObjRemove(crl), 0);
                const auto expect = [&](QELKeyDB *d, const char *when) {
                    if (left) {
                        EXPECT_EQ(statesOf(d, w.leaf, true).full(), alone) << when;
                    } else {
                        EXPECT_TRUE(statesOf(d, w.leaf).revoked) << when;
                    }
                };
                expect(db, "taken out, at once");
                ASSERT_EQ(check(db), 0);
                expect(db, "taken out, checked");
                if (!left) {
                    ASSERT_EQ(check(db, second), 0);
                    EXPECT_TRUE(statesOf(db, w.leaf).revoked) << "taken out, checked beside the second database";
                }
                if (after == After::Nothing) {
                    QELKeyDB *again = reopen(db);
                    ASSERT_NE(again, nullptr);
                    EXPECT_EQ(statesOf(again, w.leaf, true).full(), alone) << "taken out, committed and opened again";
                    db = again;
                }
                for (const Bytes &b : c.there)
                    ASSERT_EQ(importInto(db, b), 0);
                ASSERT_EQ(check(db), 0);
                EXPECT_EQ(statesOf(db, w.leaf, true).full(), withThere) << "the second database's CRLs brought here";
                if (after != After::Copy) {
                    QELKeyDB *again = reopen(db);
                    ASSERT_NE(again, nullptr);
                    EXPECT_EQ(statesOf(again, w.leaf, true).full(), withThere)
                        << "the second database's CRLs brought here, committed and opened again";
                }
                release(second);
            }
    }
};

// A CRL of its own that marks the leaf too, taken out again, leaves the
// mark a second database's CRLs set standing until this database holds
// every one of them: an older complete CRL of the CA beside the newer one
// there; or the base CRL of the base and delta there that both list it.
TEST_F(X509StandingMarks, TakingOutACRLLeavesTheMarkASecondDatabasesCRLSetStanding)
{
    const StandingCA w;
    const MarkCase cases[] = {
        {"an older CRL of the CA here", {w.crl(1, {101})}, w.crl(0, {101})},
        {"the base of a base and delta there", {w.crl(0, {101}), w.crl(1, {101}, true)}, w.crl(0, {101})},
    };
    for (const MarkCase &c : cases)
        expectMarkStands(c);
}

// The second database holds the older of two CRLs of the CA's key and
// scope, listing the leaf; the newer comes here after the check beside it
// (current and listing the leaf, lapsed and listing it, or current and not
// listing it). Taken out, the older decides again, through the mark it set.
TEST_F(X509StandingMarks, TakingOutTheNewerOfTwoCRLsLeavesTheOlderDeciding)
{
    const StandingCA w;
    const MarkCase cases[] = {
        {"the newer current, listing the leaf", {w.crl(0, {101})}, w.crl(1, {101})},
        {"the newer lapsed, listing the leaf", {w.crl(0, {101})}, w.crl(1, {101}, false, true)},
        {"the newer current, not listing the leaf", {w.crl(0, {101})}, w.crl(1, {})},
    };
    for (const MarkCase &c : cases)
        expectMarkStands(c);
}

} // namespace
