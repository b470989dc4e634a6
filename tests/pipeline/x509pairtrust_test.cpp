// A CA certificate one key of a key pair verified hands the trust of every
// held key of the pair down, whichever key of the pair it is recorded under:
// in one database and beside a second one, at once, after key steps, after
// a reopen and in a copy, as a fresh database of the same objects reads it.
#include "x509signer_fixture.h"

using namespace x509signer;

namespace {

// How the world below reaches the database read.
enum class PairRoad { AtOnce, Steps, Reopen, Copy, Beside, BesideAlone, PairBeside };
const char *const kPairRoadNames[] = {"given at once and checked",
                                      "the link a key step after a check",
                                      "committed and opened again",
                                      "copied into another database",
                                      "the link held beside, under the stray key's copy there",
                                      "the link held beside alone, no key of its issuer's name there",
                                      "the pair's two keys held beside, the link here"};

// A root (axiomatic here), a CA key held as two keys of one key pair (the
// root's certificate of it, and a certificate of the CA's name a stray key
// made for it from another start), a second CA key the pair's key linked
// (a CA certificate, which hands trust down), `below` CA keys of another
// name under it, each certified by the key above, and the leaf of the
// last of them (or of the linked key).
struct PairWorld {
    Bytes root, rootsCA, stray, link, leaf, rootKey;
    std::vector<Bytes> below;
};

PairWorld pairWorld(bool strayEarlier, std::size_t below = 0)
{
    const std::string rootName = "Pair Trust Root", caName = "Pair Trust CA";
    PairWorld w;
    w.root = cert(spec(rootName, rootName, 40, 40, 1, true));
    w.rootsCA = cert(spec(caName, rootName, 41, 40, 2, true));
    CertSpec stray = spec(caName, caName, 41, 42, 3, true);
    stray.notBefore = strayEarlier ? x509gen::kStart - 365 * 86400 : x509gen::kRenewed;
    w.stray = cert(stray);
    w.link = cert(spec(caName, caName, 43, 41, 4, true));
    std::string issuer = caName;
    std::size_t issuerKey = 43;
    for (std::size_t i = 0; i < below; ++i) {
        const std::string name = "Pair Trust Sub CA " + std::to_string(i);
        w.below.push_back(cert(spec(name, issuer, 45 + i, issuerKey, 5 + i, true)));
        issuer = name;
        issuerKey = 45 + i;
    }
    w.leaf = cert(spec("Leaf of the linked key", issuer, 44, issuerKey, 101, false));
    w.rootKey = pkcs8(40);
    return w;
}

} // namespace

// The link is recorded under the key of the pair the database held first:
// the stray key's where its certificate came first (whose start is later,
// or earlier, so that the untrusted key sorts before or after the trusted
// one). The trust pass hands the root's trust through the pair as the path
// search reads the link, so the linked key and its leaf read validity 3 on
// every road, as a fresh database given the root's certificate of the pair
// first reads them. Before, where the link stood under the stray key, they
// read 1 at once, after steps, after a reopen and in a copy; beside a
// second database that holds the link under its copy of the stray key, 1.
// Beside a second database that holds the link alone (both keys of the
// pair held here), or the pair's two keys (the link held here), the link
// counts as the key of the other database that verifies it, the first of
// the pair's keys met there, which may be the stray one: before, where it
// was, the linked key's leaf read 1 beside it.
// With a CA key below the linked key, the leaf's path takes the whole
// certification depth, and near that depth the search passes over the user
// IDs no path can end from: the linked key's, certified under the stray
// key, ends one at the pair's other key as well. Before, the leaf read 1
// wherever the link stood under the stray key (a fresh database too, where
// the stray key's start is earlier), at once, after steps, after a reopen
// and in a copy.
TEST_F(X509Signer, ACACertificateUnderEitherKeyOfAPairHandsThePairsTrustDown)
{
    for (const auto &[strayEarlier, below] : {std::pair{false, 0u}, {true, 0u}, {false, 1u}, {true, 1u}}) {
        const PairWorld w = pairWorld(strayEarlier, below);
        // The certificates in this order, the CA certificates below the
        // linked key right before the leaf.
        const auto with = [&](std::vector<Bytes> certs) {
            certs.insert(std::find(certs.begin(), certs.end(), w.leaf), w.below.begin(), w.below.end());
            return certs;
        };
        // The linked key, the keys below it and the leaf read `v`.
        const auto expectAll = [&](QELKeyDB *db, std::int32_t v, const char *when, bool link = true) {
            if (link) {
                EXPECT_EQ(validity(db, w.link), v) << when;
            }
            for (std::size_t i = 0; i < w.below.size(); ++i)
                EXPECT_EQ(validity(db, w.below[i]), v) << when << ", CA key " << i << " below the linked key";
            EXPECT_EQ(validity(db, w.leaf), v) << when << ", the leaf";
        };
        QELKeyDB *reference = fresh(with({w.root, w.rootsCA, w.stray, w.link, w.leaf}), &w.rootKey, &w.root);
        expectAll(reference, 3, "a fresh database of all");
        for (const bool strayFirst : {true, false})
            for (const PairRoad road : {PairRoad::AtOnce, PairRoad::Steps, PairRoad::Reopen, PairRoad::Copy,
                                        PairRoad::Beside, PairRoad::BesideAlone, PairRoad::PairBeside}) {
                SCOPED_TRACE(std::string(strayEarlier ? "the stray key's start earlier, "
                                                      : "the stray key's start later, ") +
                             std::to_string(below) + " CA keys below the linked key, " +
                             (strayFirst ? "its certificate first, " : "the root's certificate first, ") +
                             kPairRoadNames[static_cast<int>(road)]);
                const std::vector<Bytes> pair =
                    strayFirst ? std::vector<Bytes>{w.stray, w.rootsCA} : std::vector<Bytes>{w.rootsCA, w.stray};
                QELKeyDB *db = road == PairRoad::Copy ? newDB() : ringDB();
                ASSERT_NE(db, nullptr);
                QELKeyDB *second = nullptr;
                const bool beside =
                    road == PairRoad::Beside || road == PairRoad::BesideAlone || road == PairRoad::PairBeside;
                if (road == PairRoad::Steps) {
                    // All but the link first, checked (what later steps
                    // start from), then the link a step, asked at once:
                    // a certificate under a key of a pair whose other key
                    // handed trust down.
                    for (const Bytes &c : with({w.root, pair[0], pair[1], w.leaf}))
                        ASSERT_EQ(importInto(db, c), 0);
                    trust(db, w.rootKey, w.root);
                    ASSERT_EQ(check(db), 0);
                    ASSERT_EQ(validity(db, w.leaf), 1);
                    ASSERT_EQ(importInto(db, w.link), 0);
                } else if (beside) {
                    // What each database holds: the link there (under its
                    // copy of the stray key, or alone), or the pair there.
                    second = newDB();
                    const std::vector<Bytes> here = road == PairRoad::PairBeside
                                                        ? with({w.root, w.link, w.leaf})
                                                        : with({w.root, pair[0], w.leaf, pair[1]});
                    const std::vector<Bytes> there = road == PairRoad::Beside      ? std::vector<Bytes>{w.stray, w.link}
                                                     : road == PairRoad::BesideAlone ? std::vector<Bytes>{w.link}
                                                                                     : pair;
                    for (const Bytes &c : here)
                        ASSERT_EQ(importInto(db, c), 0);
                    trust(db, w.rootKey, w.root);
                    ASSERT_EQ(check(db), 0);
                    for (const Bytes &c : there)
                        ASSERT_EQ(importInto(second, c), 0);
                    ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
                    besideIt(db, second, 0);
                } else {
                    for (const Bytes &c : with({w.root, pair[0], w.link, pair[1], w.leaf}))
                        ASSERT_EQ(importInto(db, c), 0);
                    trust(db, w.rootKey, w.root);
                    ASSERT_EQ(check(db), 0);
                    if (road == PairRoad::Reopen)
                        db = reopen(db);
                    else if (road == PairRoad::Copy)
                        db = copyOf(db);
                }
                ASSERT_NE(db, nullptr);
                expectAll(db, 3, "at once", road == PairRoad::PairBeside || !beside);
                if (beside) {
                    besideIt(db, second, 1);
                    expectAll(db, 3, "propagated beside", road == PairRoad::PairBeside);
                    continue;
                }
                // Key steps (the leaf taken out with its key and given
                // again; the link given again) and a check move nothing.
                ASSERT_EQ(removeOf(db, w.leaf, false), 0);
                ASSERT_EQ(importInto(db, w.leaf), 0);
                ASSERT_EQ(importInto(db, w.link), 0);
                expectAll(db, 3, "after a step");
                ASSERT_EQ(check(db), 0);
                expectAll(db, 3, "checked");
                if (road != PairRoad::Copy) {
                    db = reopen(db);
                    expectAll(db, 3, "opened again");
                }
            }
    }
}

// Many keys of one key pair (each a certificate of the CA's name from its
// own start, later or earlier than the root's certificate of the pair, by a
// stray key) beside the root's certificate of it: whichever of them the link
// is recorded under, the pass walks the pair once, not once for each of its
// keys, and the linked key and its leaf read validity 3. (A pair of
// thousands of keys would show a quadratic walk in time; this holds the
// answer.)
TEST_F(X509Signer, ALinkUnderOneOfManyKeysOfAPairHandsThePairsTrustDown)
{
    const PairWorld w = pairWorld(false);
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "the stray keys' starts earlier" : "the stray keys' starts later");
        QELKeyDB *db = newDB();
        std::vector<Bytes> strays;
        for (int i = 0; i < 40; ++i) {
            CertSpec s = spec("Pair Trust CA", "Pair Trust CA", 41, 42, 1000 + i, true);
            s.notBefore = earlier ? x509gen::kStart - 86400 * (i + 1) : x509gen::kRenewed + 86400 * i;
            strays.push_back(cert(s));
        }
        for (const Bytes &c : strays)
            ASSERT_EQ(importInto(db, c), 0);
        for (const Bytes &c : {w.root, w.rootsCA, w.link, w.leaf})
            ASSERT_EQ(importInto(db, c), 0);
        trust(db, w.rootKey, w.root);
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(validity(db, w.link), 3);
        EXPECT_EQ(validity(db, w.leaf), 3);
    }
}

// The stray key of the pair takes a trust signature of its own, by the
// root's key, restricted to a name no key of the world holds (alone, it
// hands the link nothing); the root's certificate of the pair's other key
// is unrestricted. A pair holding
// trust both ways hands it down unrestricted, as one key would (an
// unrestricted grant lifts a restriction): whichever key of the pair the
// link is recorded under and whichever the pass meets first, the link's
// certificate counts, as the path search reads it (through the pair's
// unrestricted key), so the linked key takes the pair's trust and its
// leaf reads validity 3. At once, after a check, committed and opened
// again, copied, and as a fresh database of the same rings reads them.
TEST_F(X509Signer, ARestrictedTrustSignatureOnAPairsStrayKeyNarrowsNothingTheOtherKeyHandsDown)
{
    for (const bool strayEarlier : {false, true}) {
        PairWorld w = pairWorld(strayEarlier);
        // The stray key's certificate made by itself, which binds it (a
        // key bound by nothing takes no trust).
        CertSpec bound = spec("Pair Trust CA", "Pair Trust CA", 41, 41, 3, true);
        bound.notBefore = strayEarlier ? x509gen::kStart - 365 * 86400 : x509gen::kRenewed;
        w.stray = cert(bound);
        // Its restricted trust alone (the root's certificate of the pair
        // not held) hands the link nothing.
        const auto restrict = [&](QELKeyDB *db) {
            QELKeyObject *strayKey = keyOf(db, w.stray);
            ASSERT_NE(strayKey, nullptr);
            const std::vector<QELKeyObject *> ids = keystest::liveChildren(strayKey, QELObjectType_UserID);
            ASSERT_FALSE(ids.empty());
            ASSERT_EQ(qelUserIDCertify(ids.front(), keyOf(db, w.root), qelOptionExportable(ctx, 1),
                                       qelOptionTrustSignature(ctx, 2, 6),
                                       qelOptionRegularExpression(ctx, "^Nobody of this world$"),
                                       qelOptionLastOption(ctx)),
                      0);
        };
        QELKeyDB *alone = fresh({w.root, w.stray, w.link, w.leaf}, &w.rootKey, &w.root);
        ASSERT_NO_FATAL_FAILURE(restrict(alone));
        EXPECT_EQ(validity(alone, w.link), 1) << "the restricted key alone";
        EXPECT_EQ(validity(alone, w.leaf), 1) << "the restricted key alone";
        for (const bool strayFirst : {true, false}) {
            SCOPED_TRACE(std::string(strayEarlier ? "the stray key's start earlier, " : "the stray key's start later, ") +
                         (strayFirst ? "its certificate first" : "the root's certificate first"));
            const std::vector<Bytes> pair =
                strayFirst ? std::vector<Bytes>{w.stray, w.rootsCA} : std::vector<Bytes>{w.rootsCA, w.stray};
            QELKeyDB *db = ringDB();
            ASSERT_NE(db, nullptr);
            for (const Bytes &c : {w.root, pair[0], w.link, pair[1], w.leaf})
                ASSERT_EQ(importInto(db, c), 0);
            trust(db, w.rootKey, w.root);
            ASSERT_NE(keyOf(db, w.stray), keyOf(db, w.rootsCA)) << "one key pair held as two keys";
            ASSERT_NO_FATAL_FAILURE(restrict(db));
            EXPECT_EQ(validity(db, w.link), 3) << "at once";
            EXPECT_EQ(validity(db, w.leaf), 3) << "at once";
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(validity(db, w.link), 3) << "checked";
            EXPECT_EQ(validity(db, w.leaf), 3) << "checked";
            const Bytes rings = keystest::ringBytes(db);
            QELKeyDB *copy = copyOf(db);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(validity(copy, w.leaf), 3) << "copied";
            db = reopen(db);
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(validity(db, w.leaf), 3) << "opened again";
            QELKeyDB *again = openOwned(rings);
            ASSERT_NE(again, nullptr);
            ASSERT_EQ(qelKeySetAxiomatic(keyOf(again, w.root), 1, qelOptionLastOption(ctx)), 0);
            ASSERT_EQ(check(again), 0);
            EXPECT_EQ(validity(again, w.leaf), 3) << "the same rings opened fresh";
        }
    }
}
