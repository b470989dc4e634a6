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

QELStatus countedReusing(QELKeyObject *sig, QELKeyObject *signer, QELX509CheckReuse *reuse, bool *outValid)
{
    ++gChecks;
    return gToolkit->checkKeySignatureReusing(sig, signer, reuse, outValid);
}

class CountedChecks {
public:
    CountedChecks()
    {
        static QELX509Services counted;
        gToolkit = &qelX509Services();
        counted = *gToolkit;
        counted.checkKeySignature = countedCheck;
        counted.checkKeySignatureReusing = countedReusing;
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

// A certificate issued under a CA's name that an outsider's key of the name
// refused reads checked and not valid for as long as that key is held, as
// a fresh database of the same certificates reads it: a check or a full
// check again tries no key the refusal was noted for, and must keep what it
// found, not read the certificate unchecked for want of keys to try. Once
// the outsider's key is taken out, no key of the name is held and the
// certificate reads unchecked; brought back, it refuses it again; and the
// CA's own key, when it comes, makes it valid whatever was refused before.
TEST_F(X509Signer, ACertificateAKeyOfItsNameRefusedStaysRefusedWhileThatKeyIsHeld)
{
    const std::string caName = "Refusing Name CA";
    constexpr std::size_t kCAKey = 40, kOutsider = 41, kSub = 42;
    const Bytes outsider = cert(spec(caName, caName, kOutsider, kOutsider, 1, true, false));
    const Bytes root = cert(spec(caName, caName, kCAKey, kCAKey, 2, true, false));
    const Bytes sub = cert(spec("Refused sub CA", caName, kSub, kCAKey, 100, true, false));
    const std::string refused = statesOf(fresh({sub, outsider}), sub).str(),
                      alone = statesOf(fresh({sub}), sub).str(),
                      valid = statesOf(fresh({sub, outsider, root}), sub).str();
    ASSERT_EQ(refused, "checked not valid");
    ASSERT_NE(alone, refused);
    ASSERT_EQ(valid, "checked valid");
    for (const bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "each by a decode run" : "each imported");
        auto bringOne = [&](QELKeyDB *db, const Bytes &c) { return decode ? decodeInto(db, c) : importInto(db, c); };
        auto expectStates = [&](QELKeyDB *db, const std::string &expected, const char *when) {
            EXPECT_EQ(statesOf(db, sub).str(), expected) << when;
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(statesOf(db, sub).str(), expected) << when << ", then checked";
            ASSERT_EQ(check(db, nullptr, true), 0);
            EXPECT_EQ(statesOf(db, sub).str(), expected) << when << ", then checked whole again";
            ASSERT_EQ(check(db, nullptr, true), 0);
            EXPECT_EQ(statesOf(db, sub).str(), expected) << when << ", then checked whole twice";
        };
        QELKeyDB *db = ringDB();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(bringOne(db, sub), 0);
        ASSERT_EQ(bringOne(db, outsider), 0);
        expectStates(db, refused, "the outsider's key brought");
        // Another certificate of the sub CA's name brings no key of the CA's
        // name: nothing new to try, the refusal stands.
        ASSERT_EQ(bringOne(db, cert(spec("Refused sub CA", caName, kSub, kOutsider, 101, true, false))), 0);
        expectStates(db, refused, "a certificate of another name brought");
        ASSERT_EQ(removeOf(db, outsider, false), 0);
        expectStates(db, alone, "the outsider's key taken out");
        ASSERT_EQ(bringOne(db, outsider), 0);
        expectStates(db, refused, "the outsider's key brought back");
        ASSERT_EQ(bringOne(db, root), 0);
        expectStates(db, valid, "the CA's key brought");
        db = reopen(db);
        ASSERT_NE(db, nullptr);
        expectStates(db, valid, "committed and opened again");
    }
}

} // namespace

namespace {

// The keys of these certificates cannot judge a certificate (as a key whose
// algorithm cannot verify): the toolkit's answer for them is that.
std::vector<Bytes> gCannotJudge;

QELStatus judgingOnlyUsable(QELKeyObject *sig, QELKeyObject *signer, QELX509CheckReuse *reuse, bool *outValid)
{
    for (const Bytes &c : gCannotJudge) {
        QELKeyObject *held = keystest::certificateSignature(qelKeyObjKeyDB(signer), c);
        if (held != nullptr && qelKeyObjTopKey(held) == signer)
            return QELError_KeyUnusableForSignature;
    }
    return gToolkit->checkKeySignatureReusing(sig, signer, reuse, outValid);
}

// A key of the name that cannot judge, brought after another key of the
// name refused a certificate: the refusal stands, as a fresh database of
// the same keys reads it (one of them refused it), at once, after a check
// and after a full check; the step tried only the new key, which could not
// judge, and what the earlier one found is kept, not lost to an unchecked
// state.
TEST_F(X509Signer, ARefusalStandsWhenTheNextKeyOfTheNameCannotJudge)
{
    const std::string caName = "Unjudging Name CA";
    constexpr std::size_t kCAKey = 50, kOutsider = 51, kCannot = 52, kSub = 53;
    const Bytes outsider = cert(spec(caName, caName, kOutsider, kOutsider, 1, true, false));
    const Bytes cannot = cert(spec(caName, caName, kCannot, kCannot, 2, true, false));
    const Bytes sub = cert(spec("Unjudged sub CA", caName, kSub, kCAKey, 100, true, false));
    static QELX509Services wrapped;
    gToolkit = &qelX509Services();
    wrapped = *gToolkit;
    wrapped.checkKeySignatureReusing = judgingOnlyUsable;
    gCannotJudge = {cannot};
    qelX509ServicesInstall(&wrapped);
    const std::string refused = statesOf(fresh({sub, outsider, cannot}), sub).str();
    EXPECT_EQ(refused, "checked not valid");
    EXPECT_EQ(statesOf(fresh({sub, cannot}), sub).str(), "unchecked not valid") << "the key that cannot judge alone";
    for (const bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "each by a decode run" : "each imported");
        QELKeyDB *db = ringDB();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(importInto(db, sub), 0);
        ASSERT_EQ(importInto(db, outsider), 0);
        EXPECT_EQ(statesOf(db, sub).str(), refused) << "the refusing key brought";
        ASSERT_EQ(decode ? decodeInto(db, cannot) : importInto(db, cannot), 0);
        EXPECT_EQ(statesOf(db, sub).str(), refused) << "the key that cannot judge brought";
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(statesOf(db, sub).str(), refused) << "then checked";
        ASSERT_EQ(check(db, nullptr, true), 0);
        EXPECT_EQ(statesOf(db, sub).str(), refused) << "then checked whole again";
    }
    qelX509ServicesInstall(gToolkit);
    gCannotJudge.clear();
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

namespace {

// A DSA key (1024-bit parameters, quick to make), owned by the caller.
EVP_PKEY *newDSAKey()
{
    EVP_PKEY *parameters = nullptr, *key = nullptr;
    EVP_PKEY_CTX *p = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    if (p != nullptr && EVP_PKEY_paramgen_init(p) == 1 && EVP_PKEY_CTX_set_dsa_paramgen_bits(p, 1024) == 1)
        static_cast<void>(EVP_PKEY_paramgen(p, &parameters));
    EVP_PKEY_CTX_free(p);
    EVP_PKEY_CTX *k = parameters != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr) : nullptr;
    if (k != nullptr && EVP_PKEY_keygen_init(k) == 1)
        static_cast<void>(EVP_PKEY_keygen(k, &key));
    EVP_PKEY_CTX_free(k);
    EVP_PKEY_free(parameters);
    return key;
}

// A self-signed CA certificate of the name with a key of any kind (no key
// identifiers), signed with SHA-256.
Bytes selfSignedCA(const std::string &name, EVP_PKEY *key, std::uint64_t serial)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial);
    X509_NAME *n = x509gen::nameOf(name);
    X509_set_subject_name(x, n);
    X509_set_issuer_name(x, n);
    X509_NAME_free(n);
    ASN1_TIME_set(X509_getm_notBefore(x), x509gen::kStart);
    ASN1_TIME_set(X509_getm_notAfter(x), x509gen::kEnd);
    X509_set_pubkey(x, key);
    BASIC_CONSTRAINTS *bc = BASIC_CONSTRAINTS_new();
    bc->ca = 0xFF;
    X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, 0);
    BASIC_CONSTRAINTS_free(bc);
    X509_sign(x, key, EVP_sha256());
    Bytes out = x509gen::der(x, i2d_X509);
    X509_free(x);
    return out;
}

// One run of checks tries a CA name's RSA key and its DSA key on each
// certificate under the name that names no key: each certificate reads as
// its own signer's check of it, whichever key the run tried first and kept
// an answer of. What one kind of key found is no answer for the other, and
// a signature labelled for the other kind (an RSA signature labelled
// dsa-with-sha256) is valid by neither.
TEST_F(X509Signer, OneRunTriesKeysOfTwoKindsOfTheNameEachOnItsOwn)
{
    const std::string caName = "Two Kinds CA";
    constexpr std::size_t kRSA = 60, kSub = 61;
    EVP_PKEY *dsa = newDSAKey();
    ASSERT_NE(dsa, nullptr);
    EVP_PKEY *rsa = x509gen::KeyPool::get().key(kRSA);
    const Bytes dsaSHA256 = {0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02};
    const Bytes rsaRoot = cert(spec(caName, caName, kRSA, kRSA, 1, true, false));
    const Bytes dsaRoot = selfSignedCA(caName, dsa, 2);
    const Bytes byRSA = cert(spec("Two Kinds sub by RSA", caName, kSub, kRSA, 100, true, false));
    const Bytes byDSA = x509gen::resigned(cert(spec("Two Kinds sub by DSA", caName, kSub, kRSA, 101, true, false)),
                                          dsaSHA256, dsaSHA256, dsa, EVP_sha256());
    const Bytes labelled = x509gen::resigned(
        cert(spec("Two Kinds sub labelled DSA", caName, kSub, kRSA, 102, true, false)), dsaSHA256, dsaSHA256, rsa,
        EVP_sha256());
    EVP_PKEY_free(dsa);
    const std::vector<Bytes> subs = {byRSA, byDSA, labelled};
    const std::vector<std::string> expected = {"checked valid", "checked valid", "checked not valid"};
    // Each alone with its signer's key, as the reference.
    EXPECT_EQ(statesOf(fresh({byRSA, rsaRoot}), byRSA).str(), expected[0]);
    EXPECT_EQ(statesOf(fresh({byDSA, dsaRoot}), byDSA).str(), expected[1]);
    EXPECT_EQ(statesOf(fresh({labelled, rsaRoot}), labelled).str(), expected[2]);
    const auto expectAll = [&](QELKeyDB *db, const char *when) {
        for (std::size_t i = 0; i < subs.size(); ++i)
            EXPECT_EQ(statesOf(db, subs[i]).str(), expected[i]) << when << ", certificate " << i;
    };
    for (const bool rsaFirst : {true, false}) {
        SCOPED_TRACE(rsaFirst ? "the RSA key brought first" : "the DSA key brought first");
        const Bytes &first = rsaFirst ? rsaRoot : dsaRoot, &second = rsaFirst ? dsaRoot : rsaRoot;
        expectAll(fresh({byRSA, byDSA, labelled, first, second}), "a fresh database");
        expectAll(fresh({first, second, labelled, byDSA, byRSA}), "a fresh database, the keys first");
        for (const bool decode : {false, true}) {
            SCOPED_TRACE(decode ? "by a decode run" : "imported");
            QELKeyDB *db = ringDB();
            ASSERT_NE(db, nullptr);
            for (const Bytes &c : subs)
                ASSERT_EQ(importInto(db, c), 0);
            ASSERT_EQ(importInto(db, first), 0);
            ASSERT_EQ(decode ? decodeInto(db, second) : importInto(db, second), 0);
            expectAll(db, "the second key brought");
            ASSERT_EQ(check(db, nullptr, true), 0);
            expectAll(db, "checked whole again");
            db = reopen(db);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(check(db, nullptr, true), 0);
            expectAll(db, "committed, opened again and checked whole");
        }
    }
}

} // namespace
