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
