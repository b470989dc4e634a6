// A CA's name anyone can bring keys of: each step that brings one key of
// the name tries that key on the certificates issued under the name that
// no key held verified, not every key held before it again, and what the
// steps leave reads as a fresh database of the same certificates reads it.
#include "x509signer_fixture.h"

#include "qelX509ServicesInternal.h"

#include <atomic>

namespace {

const auto *const gEnv = qeltest::addHomeEnvironment("qelx509namekeys", qeltest::HomeEnvironment::SDK::Up);

} // namespace

using namespace x509signer;

namespace {

// The toolkit's table with its certificate check counted.
std::atomic<int> gChecks{0};
const QELX509Services *gToolkit = nullptr;

QELStatus countedCheck(QELKeyObject *sig, QELKeyObject *signer, bool *outValid)
{
    ++gChecks;
    return gToolkit->checkKeySignature(sig, signer, outValid);
}

class CountedChecks {
public:
    CountedChecks()
    {
        static QELX509Services counted;
        gToolkit = &qelX509Services();
        counted = *gToolkit;
        counted.checkKeySignature = countedCheck;
        qelX509ServicesInstall(&counted);
    }
    ~CountedChecks() { qelX509ServicesInstall(gToolkit); }
    CountedChecks(const CountedChecks &) = delete;
    CountedChecks &operator=(const CountedChecks &) = delete;
};

// S CA certificates issued under a CA's name by its key, naming no key,
// held before any key of the name; then K outsiders' keys of the name
// (self-signed, naming no key), one import or decode run each; then the
// CA's own key. The step that brings the k-th key of the name tries it on
// the S certificates and its own certificate on the k keys held then: at
// most S + 2k verifications (a step that tried every key held on every
// certificate costs S x k). The CA's key, last, makes the S certificates
// valid at once, as a fresh database of the same certificates reads them,
// and so after a check and after a commit and reopen.
TEST_F(X509Signer, AKeyAStepBringsIsTriedAloneOnWhatItsNameFoundNotValid)
{
    const std::string caName = "Flooded Name CA";
    constexpr std::size_t kCAKey = 30, kSubs = 6, kOutsiders = 8;
    std::vector<Bytes> subs, outsiders;
    for (std::size_t j = 0; j < kSubs; ++j)
        subs.push_back(cert(spec("Flooded sub CA " + std::to_string(j), caName, kCAKey + 1 + j, kCAKey, 100 + j, true,
                                 false)));
    for (std::size_t i = 0; i < kOutsiders; ++i)
        outsiders.push_back(
            cert(spec(caName, caName, kCAKey + 1 + kSubs + i, kCAKey + 1 + kSubs + i, 10 + i, true, false)));
    const Bytes root = cert(spec(caName, caName, kCAKey, kCAKey, 1, true, false));
    std::vector<Bytes> all = outsiders;
    all.push_back(root);
    all.insert(all.end(), subs.begin(), subs.end());
    const Answers expected = answersOf(fresh(all));
    for (const Bytes &s : subs)
        ASSERT_EQ(statesOf(fresh(all), s).str(), "checked valid");
    for (const bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "each key by a decode run" : "each key imported");
        QELKeyDB *db = ringDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &s : subs)
            ASSERT_EQ(importInto(db, s), 0);
        ASSERT_EQ(check(db), 0);
        int before = 0;
        {
            const CountedChecks counting;
            for (std::size_t i = 0; i < kOutsiders; ++i) {
                gChecks = 0;
                ASSERT_EQ(decode ? decodeInto(db, outsiders[i]) : importInto(db, outsiders[i]), 0);
                EXPECT_LE(gChecks.load(), int(kSubs + 2 * (i + 1))) << "the step that brought key " << i + 1;
                before += gChecks.load();
            }
        }
        for (const Bytes &s : subs)
            EXPECT_EQ(statesOf(db, s).str(), "checked not valid");
        ASSERT_EQ(decode ? decodeInto(db, root) : importInto(db, root), 0);
        for (const Bytes &s : subs)
            EXPECT_EQ(statesOf(db, s).str(), "checked valid") << "at once";
        EXPECT_EQ(answersOf(db).certs, expected.certs) << "at once";
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(answersOf(db).certs, expected.certs) << "after a check";
        db = reopen(db);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(answersOf(db).certs, expected.certs) << "committed and opened again";
        EXPECT_EQ(answersOf(db).keys, expected.keys) << "committed and opened again";
        EXPECT_GT(before, 0);
    }
}

// The key of the name that made a CA certificate and a leaf naming no key,
// brought before, between or after outsiders' keys of the name (each a
// step, with a check between or none), makes them valid as a fresh
// database of the same certificates does, and so after a commit and
// reopen: the keys tried before are left out, the one that verifies is not.
TEST_F(X509Signer, AKeyOfTheNameBroughtAfterManyIsTriedOnEveryCertificateOfTheName)
{
    const std::string caName = "Late Key CA";
    constexpr std::size_t kCAKey = 20;
    const Bytes root = cert(spec(caName, caName, kCAKey, kCAKey, 1, true, false));
    const Bytes other = cert(spec(caName, caName, kCAKey + 1, kCAKey + 1, 2, true, false));
    const Bytes third = cert(spec(caName, caName, kCAKey + 2, kCAKey + 2, 3, true, false));
    const Bytes sub = cert(spec("Late sub CA", caName, kCAKey + 3, kCAKey, 100, true, false));
    const Bytes leaf = cert(spec("Late leaf", caName, kCAKey + 4, kCAKey, 101, false, false));
    const Answers expected = answersOf(fresh({other, third, root, sub, leaf}));
    // Every order of arrival of the three keys after the certificates,
    // each a step, with a check between or none.
    const std::vector<std::vector<Bytes>> orders = {
        {other, third, root}, {root, other, third}, {other, root, third}, {third, other, root}};
    for (std::size_t o = 0; o < orders.size(); ++o)
        for (const bool checkBetween : {false, true}) {
            SCOPED_TRACE("order " + std::to_string(o) + (checkBetween ? ", checked between" : ""));
            QELKeyDB *db = ringDB();
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(importInto(db, sub), 0);
            ASSERT_EQ(importInto(db, leaf), 0);
            for (const Bytes &k : orders[o]) {
                ASSERT_EQ(importInto(db, k), 0);
                if (checkBetween) {
                    ASSERT_EQ(check(db), 0);
                }
            }
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(answersOf(db).certs, expected.certs);
            db = reopen(db);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(answersOf(db).certs, expected.certs) << "committed and opened again";
        }
}

} // namespace

namespace {

// What the database reads of the first `count` certificates (by their
// place in `certs`): the state, and the place of the certificate whose key
// it is recorded as verified by (-1 where none of the database's keys is).
std::string verdictsOf(QELKeyDB *db, const std::vector<Bytes> &certs, std::size_t count)
{
    const Answers a = answersOf(db);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        QELKeyObject *sig = keystest::certificateSignature(db, certs[i]);
        QELKeyObject *signer = sig != nullptr && qelSigIsValid(sig) ? qelSigSigner(sig) : nullptr;
        int by = -1;
        if (signer != nullptr && qelKeyObjIsLive(signer) && qelKeyObjType(signer) == QELObjectType_Key &&
            !qelKeyObjIsX509NameEntry(signer))
            for (std::size_t j = 0; j < certs.size() && by < 0; ++j)
                if (QELKeyObject *c = keystest::certificateSignature(db, certs[j]);
                    c != nullptr && qelKeyObjTopKey(c) == signer)
                    by = int(j);
        out += "\n  " + std::to_string(i) + ": " + (a.certs.count(certs[i]) ? a.certs.at(certs[i]) : "not held") +
               ", by " + std::to_string(by);
    }
    return out;
}

// A CA name's certificates held and judged, then a step that brings
// another key of the name.
struct BroughtKeyCase {
    std::string what;
    std::vector<Bytes> held; // in the order imported
    std::vector<Bytes> brought;
};

} // namespace

// A step that brings a key of a CA's name (another key of the CA, or a
// second key of a key pair, its certificate from another start) judges
// again at once what the database judged under the name: which key
// verifies each certificate, and which it stands under. Every road of the
// step (imports of PEM or DER, a PKCS #7 imported or decoded, a decode run
// of each, a copy from another database) leaves the answers, and the
// keys recorded as the verifiers, a fresh database of the same
// certificates reads once checked: at once, after a commit and reopen,
// and after a check.
TEST_F(X509Signer, AKeyOfTheNameAStepBringsJudgesAgainWhatTheNameJudged)
{
    const std::string caName = "Brought Key CA";
    constexpr std::size_t kA = 50, kB = 51, kLeaf = 52, kOther = 53;
    std::vector<BroughtKeyCase> cases;
    for (const bool ids : {true, false}) {
        const std::string tag = ids ? "" : ", no key identifiers";
        const Bytes a = cert(spec(caName, caName, kA, kA, 1, true, ids));
        const Bytes b = cert(spec(caName, caName, kB, kB, 2, true, ids));
        CertSpec laterSpec = spec(caName, caName, kA, kA, 3, true, ids);
        laterSpec.notBefore = x509gen::kRenewed;
        const Bytes aLater = cert(laterSpec);
        const Bytes leafOfA = cert(spec("Brought key leaf", caName, kLeaf, kA, 101, false, ids));
        const Bytes leafOfB = cert(spec("Brought key leaf", caName, kLeaf, kB, 102, false, ids));
        const Bytes subOfA = cert(spec("Brought key sub CA", caName, kOther, kA, 103, true, ids));
        cases.push_back({"another key of the CA; the leaf valid by the first" + tag, {a, leafOfA}, {b}});
        cases.push_back({"another key of the CA; the leaf valid by the first, held first" + tag, {leafOfA, a}, {b}});
        // (A leaf that names the key that issued it is judged by no other
        // key of the name: it waits unchecked for its own.)
        if (!ids) {
            cases.push_back({"the key that issued the leaf; not valid by the first" + tag, {a, leafOfB}, {b}});
            cases.push_back(
                {"the key that issued the leaf, held first; not valid by the first" + tag, {leafOfB, a}, {b}});
        }
        cases.push_back({"a second key of the pair, later" + tag, {a, leafOfA, subOfA}, {aLater}});
        cases.push_back(
            {"a second key of the pair, the certificates held first" + tag, {leafOfA, subOfA, a}, {aLater}});
        cases.push_back({"both keys of the pair and another key of the CA" + tag, {leafOfA, a}, {b, aLater}});
    }
    for (const BroughtKeyCase &c : cases) {
        std::vector<Bytes> all = c.held;
        all.insert(all.end(), c.brought.begin(), c.brought.end());
        QELKeyDB *reference = fresh(all);
        const Answers expected = answersOf(reference);
        // What the step brings is judged at the next check (an import
        // checks nothing); what was held and judged, at once.
        const std::string verdicts = verdictsOf(reference, all, c.held.size());
        const std::string checked = verdictsOf(reference, all, all.size());
        for (int road = 0; road <= int(Brought::DERDecoded) + 1; ++road) {
            const bool copied = road > int(Brought::DERDecoded);
            SCOPED_TRACE(c.what + ", brought " +
                         (copied ? "as a copy from another database" : kBroughtNames[road]));
            QELKeyDB *db = ringDB();
            ASSERT_NE(db, nullptr);
            for (const Bytes &h : c.held)
                ASSERT_EQ(importInto(db, h), 0);
            ASSERT_EQ(check(db), 0);
            if (copied) {
                QELKeyDB *there = newDB();
                for (const Bytes &k : c.brought)
                    ASSERT_EQ(importInto(there, k), 0);
                ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(there), db, nullptr), 0);
            } else {
                bring(db, Brought(road), c.brought);
            }
            EXPECT_EQ(verdictsOf(db, all, c.held.size()), verdicts) << "at once";
            db = reopen(db);
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(verdictsOf(db, all, c.held.size()), verdicts) << "committed and opened again";
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(answersOf(db).keys, expected.keys) << "after a check";
            EXPECT_EQ(verdictsOf(db, all, all.size()), checked) << "after a check";
        }
    }
}
