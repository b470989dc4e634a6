// Beside a second database G that holds the owner's key, a database D that
// holds a stranger made to the owner's key ID (a version 3 key whose
// modulus ends in it) reads the owner's certifications as one database of
// both reads them, and as gpg 2.2 reads them (it skips version 3 keys): a
// signature counts as the key that verified it, and a stranger of its
// signer's ID silences none. The web (data/validity, case sharedtsig): O,
// the owner's key, certifies I; I certifies T; gpg reads I fully valid.
// D's trust propagated beside G (with no check made first), its
// signatures checked beside G, or both; at once on every road D takes,
// after a key step brings I into D, after D is committed and opened
// again, and with G read by other threads meanwhile. A call beside G
// writes nothing into G.
#include "beside_fixture.h"

#include "qelKeySigInternal.h"
#include "qelTrustPropInternal.h"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace roadstest;
using namespace besidetest;

// gpg's validity letter for the key of the case in the phase
// (verdicts.txt), as this SDK's validity: 3 full or ultimate, 2 marginal,
// else 1 at most (-1: none recorded).
std::int32_t gpgValidity(const std::string &name, const std::string &phase, const std::string &key)
{
    std::ifstream verdicts(dataDir() + "verdicts.txt");
    for (std::string line; std::getline(verdicts, line);) {
        std::istringstream fields(line);
        std::string c, p, k, letter;
        fields >> c >> p >> k >> letter;
        if (c == name && p == phase && k == key)
            return letter == "f" || letter == "u" ? 3 : letter == "m" ? 2 : 1;
    }
    return -1;
}

class SharedIDBeside : public RoadsTest {
protected:
    void SetUp() override
    {
        RoadsTest::SetUp();
        QELKeyDB *web = open(Road::Buffer, "web", keystest::readFile(dataDir() + "sharedtsig.held"));
        ASSERT_NE(web, nullptr);
        QELKeyObject *o = key(web, "o"), *i = key(web, "i"), *t = key(web, "t");
        ASSERT_TRUE(o != nullptr && i != nullptr && t != nullptr);
        owner_ = keystest::keyBlocksBytes({o});
        introduced_ = keystest::keyBlocksBytes({i, t});
        certifiedI_ = keystest::keyBlocksBytes({i});
        stranger_ = keystest::versionThreeKeyOfID(qelKeyObjKeyInfo(o)->keyID, "Stranger <stranger@example.org>");
        want_ = gpgValidity("sharedtsig", "held", "I");
        ASSERT_EQ(want_, 3) << "gpg reads I fully valid";
    }

    // G: the owner's key alone (its secret part held), axiomatic, settled.
    QELKeyDB *second()
    {
        QELKeyDB *g = open(Road::Buffer, "g", owner_);
        if (g == nullptr)
            return nullptr;
        qelKeyObjSetAxiomatic(key(g, "o"));
        qelKeyDBMarkTrustStale(g);
        EXPECT_EQ(validity(g, "o"), 3);
        return g;
    }

    // D's bytes: the stranger read before or after I and T.
    Bytes held(bool strangerFirst) const
    {
        return strangerFirst ? stranger_ + introduced_ : introduced_ + stranger_;
    }

    // What a database holding what both hold reads of the key (I).
    std::int32_t ofBoth(const Bytes &d, const std::string &name = "i")
    {
        QELKeyDB *both = open(Road::Buffer, "both", owner_ + d);
        if (both == nullptr)
            return -1;
        qelKeyObjSetAxiomatic(key(both, "o"));
        qelKeyDBMarkTrustStale(both);
        return validity(both, name);
    }

    // D of the bytes in writable rings, asked beside G, committed and
    // opened again: the key reads `want` beside G at once, after the
    // commit and after the reopen, and alone after the reopen what a fresh
    // open of the bytes reads (nothing found through G was written as D's
    // own).
    void throughAReopen(const Bytes &bytes, Way way, const std::string &name, std::int32_t want)
    {
        QELKeyDB *alone = open(Road::Buffer, "alone", bytes);
        ASSERT_NE(alone, nullptr);
        const std::int32_t own = validity(alone, name);
        ASSERT_LE(own, 1);
        const std::string n = "rings" + std::to_string(++files_);
        QELFileSpec *pub = spec(n + ".pub", {}), *sec = spec(n + ".sec", {});
        QELKeyDB *d = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &d), 0);
        QELKeyDB *source = open(Road::Buffer, "source", bytes);
        ASSERT_NE(source, nullptr);
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), d, nullptr), 0);
        QELKeyDB *g = second();
        ASSERT_NE(g, nullptr);
        beside(d, g, way);
        EXPECT_EQ(validity(d, name), want) << "before the commit";
        ASSERT_EQ(qelKeyDBCommit(d), 0);
        EXPECT_EQ(validity(d, name), want) << "committed, within the run";
        EXPECT_EQ(qelKeyDBRelease(d), 0);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        d = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &d), 0);
        EXPECT_EQ(validity(d, name), own) << "opened again, alone";
        beside(d, g, way);
        EXPECT_EQ(validity(d, name), want) << "opened again, beside G";
        EXPECT_EQ(qelKeyDBRelease(d), 0);
    }

    Bytes owner_, introduced_, certifiedI_, stranger_;
    std::int32_t want_ = -1;
    int files_ = 0;
};

// D opened by every road, then asked beside G at once.
TEST_F(SharedIDBeside, AStrangerOfTheOwnersIDSilencesNoCertificationOnEveryRoad)
{
    static const Road roads[] = {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer,
                                 Road::Import,         Road::Decode,       Road::AddKeySet};
    int files = 0;
    for (const bool strangerFirst : {true, false}) {
        const Bytes bytes = held(strangerFirst);
        ASSERT_EQ(ofBoth(bytes), want_);
        for (const Road road : roads)
            for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
                SCOPED_TRACE(std::string(strangerFirst ? "the stranger first, " : "the stranger last, ") +
                             kRoadNames[int(road)] + ", " + kWayNames[int(way)]);
                QELKeyDB *g = second();
                QELKeyDB *d = open(road, "d" + std::to_string(++files), bytes);
                ASSERT_TRUE(g != nullptr && d != nullptr);
                ASSERT_NE(key(d, "stranger"), nullptr);
                beside(d, g, way);
                EXPECT_EQ(validity(d, "i"), want_);
            }
    }
}

// D holding the stranger and T; a key step brings I's block (added from
// another database, or imported into D), then D is asked beside G.
TEST_F(SharedIDBeside, AStrangerOfTheOwnersIDSilencesNoCertificationAfterAStep)
{
    QELKeyDB *source = open(Road::Buffer, "i", introduced_);
    ASSERT_NE(source, nullptr);
    const Bytes block = keystest::keyBlocksBytes({key(source, "i")});
    for (const bool imported : {false, true})
        for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
            SCOPED_TRACE(std::string(imported ? "imported into D, " : "added to D, ") + kWayNames[int(way)]);
            QELKeyDB *g = second();
            QELKeyDB *d = open(Road::Buffer, "d", stranger_ + keystest::keyBlocksBytes({key(source, "t")}));
            ASSERT_TRUE(g != nullptr && d != nullptr);
            // Settled alone first: the step is what brings I.
            EXPECT_LE(validity(d, "t"), 1);
            if (imported) {
                QELKeyDB *got = nullptr;
                ASSERT_EQ(qelImportKeys(ctx, &got, qelOptionInputBuffer(ctx, block.data(), block.size()),
                                        qelOptionTargetKeyDB(ctx, d), qelOptionLastOption(ctx)),
                          0);
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(got), d, nullptr), 0);
                EXPECT_EQ(qelKeyDBRelease(got), 0);
            } else {
                QELKeyDB *step = open(Road::Buffer, "step", block);
                ASSERT_NE(step, nullptr);
                EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(step), d, nullptr), 0);
            }
            beside(d, g, way);
            EXPECT_EQ(validity(d, "i"), want_);
        }
}

// D in writable rings, asked beside G, committed and opened again: alone
// it reads I as a fresh open of what it holds (no owner's key: nothing
// found through G was written as its own), and beside G again as gpg.
TEST_F(SharedIDBeside, AStrangerOfTheOwnersIDSilencesNoCertificationAfterAReopen)
{
    for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
        SCOPED_TRACE(kWayNames[int(way)]);
        throughAReopen(held(true), way, "i", want_);
    }
}

// A stranger made with its secret to the owner's key ID (data/validity,
// make_v3stranger.py) certifies T, held in D without I: what it made
// counts as the stranger alone, never as the owner's key G holds under
// the ID, whether the certification names its issuer by key ID alone or
// also states the stranger's fingerprint. Beside G, at once on every road
// and through a reopen, T reads as one database of both reads it and as
// gpg 2.2 reads it (not valid; gpg skips version 3 keys). The controls:
// the stranger's certification is genuine (the stranger's key verifies
// it), and the owner's own certification of I, brought
// into the same D, still counts beside G.
TEST_F(SharedIDBeside, AStrangerOfTheOwnersIDIntroducesNothing)
{
    static const Road roads[] = {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer,
                                 Road::Import,         Road::Decode,       Road::AddKeySet};
    ASSERT_EQ(gpgValidity("sharedtsig", "held", "I"), 3);
    for (const char *fixture : {"v3strangerkid.held", "v3strangerfpr.held"}) {
        SCOPED_TRACE(fixture);
        const Bytes bytes = keystest::readFile(dataDir() + fixture);
        QELKeyDB *own = open(Road::Buffer, "own", bytes);
        ASSERT_NE(own, nullptr);
        QELKeyObject *stranger = key(own, "stranger"), *t = key(own, "t");
        ASSERT_TRUE(stranger != nullptr && t != nullptr);
        int made = 0;
        for (QELKeyObject *sig : keystest::liveChildren(keystest::liveChildren(t, QELObjectType_UserID).at(0),
                                                        QELObjectType_Signature)) {
            bool verified = false;
            ASSERT_EQ(qelKeySigVerifiesBy(sig, stranger, &verified), 0);
            made += verified;
        }
        ASSERT_EQ(made, 1) << "the stranger's certification verifies by the stranger";
        const std::int32_t both = ofBoth(bytes, "t");
        ASSERT_LE(both, 1) << "gpg reads T not valid";
        ASSERT_EQ(ofBoth(bytes + certifiedI_, "i"), want_);
        const std::int32_t bothWithI = ofBoth(bytes + certifiedI_, "t");
        int files = 0;
        for (const Road road : roads)
            for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
                SCOPED_TRACE(std::string(kRoadNames[int(road)]) + ", " + kWayNames[int(way)]);
                QELKeyDB *g = second();
                QELKeyDB *d = open(road, std::string("d") + fixture + std::to_string(++files), bytes);
                ASSERT_TRUE(g != nullptr && d != nullptr);
                beside(d, g, way);
                EXPECT_EQ(validity(d, "t"), both);
                QELKeyDB *control = open(road, std::string("c") + fixture + std::to_string(files), bytes + certifiedI_);
                ASSERT_NE(control, nullptr);
                beside(control, g, way);
                EXPECT_EQ(validity(control, "t"), bothWithI);
                EXPECT_EQ(validity(control, "i"), want_) << "the owner's certification of I";
            }
        for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
            SCOPED_TRACE(kWayNames[int(way)]);
            throughAReopen(bytes, way, "t", both);
        }
    }
}

// A search may meet a certification held in D under the owner's key ID
// more than once (where it decides whether to check it beside G, and where
// it weighs it): it asks G's owner key once whether it made it and keeps
// the answer, which a later meeting must read as the verification gave it:
// not made for the stranger's certification of T (make_v3stranger.py made
// it with the stranger's secret), made for the owner's certification of I
// (gpg made it with the owner's key), recorded in D under the stranger,
// the first key of the ID it holds. A wrong answer kept would let the
// stranger introduce T, or silence the owner.
TEST_F(SharedIDBeside, ASearchKeepsWhetherTheOwnerThereMadeASignatureAsItsCheckSaid)
{
    QELKeyDB *g = second();
    ASSERT_NE(g, nullptr);
    QELKeyObject *owner = key(g, "o");
    ASSERT_NE(owner, nullptr);
    const auto certificationsOf = [](QELKeyObject *k) {
        return keystest::liveChildren(keystest::liveChildren(k, QELObjectType_UserID).at(0), QELObjectType_Signature);
    };
    const auto ownersID = [&](QELKeyObject *sig) {
        QELKeyID by{};
        return qelSigGetSignerID(sig, &by) == 0 &&
               std::memcmp(qelKeyIDAtBytes(&by), qelKeyObjKeyInfo(owner)->keyID, 8) == 0;
    };
    struct Asked {
        const char *what;
        Bytes d;
        const char *on;
        bool made;
    };
    const Asked asked[] = {
        {"the stranger's certification of T (key ID alone)", keystest::readFile(dataDir() + "v3strangerkid.held"),
         "t", false},
        {"the stranger's certification of T (its fingerprint stated)",
         keystest::readFile(dataDir() + "v3strangerfpr.held"), "t", false},
        {"the owner's certification of I, the stranger held first", held(true), "i", true},
        {"the owner's certification of I, the stranger held last", held(false), "i", true},
    };
    for (const Asked &a : asked) {
        SCOPED_TRACE(a.what);
        QELKeyDB *d = open(Road::Buffer, "d", a.d);
        ASSERT_NE(d, nullptr);
        QELKeyObject *on = key(d, a.on);
        ASSERT_NE(on, nullptr);
        int met = 0;
        for (QELKeyObject *sig : certificationsOf(on)) {
            if (!ownersID(sig))
                continue;
            ++met;
            QELTrustSearch search{};
            search.db = d;
            search.second = g;
            EXPECT_EQ(qel::trustprop::madeThere(search, sig, owner), a.made) << "asked first";
            EXPECT_EQ(qel::trustprop::madeThere(search, sig, owner), a.made) << "asked again in the same search";
            EXPECT_EQ(search.madeThere.size(), 1u) << "one verification kept";
        }
        EXPECT_EQ(met, 1) << "one certification naming the owner's key ID";
    }
}

// One G shared: threads that ask databases of their own beside it, and
// threads that read G meanwhile, find what one of each finds alone.
TEST_F(SharedIDBeside, AStrangerOfTheOwnersIDSilencesNoCertificationWhileOthersReadG)
{
    QELKeyDB *g = second();
    ASSERT_NE(g, nullptr);
    const std::vector<std::string> settled = stepState(g);
    const auto readG = [&] {
        std::ostringstream out;
        for (QELKeyObject *k : keystest::liveKeys(g)) {
            std::int32_t v = -1, trust = -1;
            out << qelKeyObjGetNumberProperty(k, QELProperty_Validity, &v) << " " << v << " "
                << qelKeyObjGetNumberProperty(k, QELProperty_OwnerTrust, &trust) << " " << trust << " "
                << int(boolProperty(k, QELProperty_IsAxiomatic)) << ";";
        }
        return out.str();
    };
    const std::string gAlone = readG();
    const Bytes bytes = held(true);
    constexpr int kThreads = 6, kRounds = 4;
    std::vector<std::vector<std::string>> wrong(kThreads);
    keystest::runTogether(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            if (t % 2 == 1) {
                if (const std::string got = readG(); got != gAlone)
                    wrong[t].push_back("G read " + got + ", alone " + gAlone);
                continue;
            }
            QELKeyDB *d = nullptr;
            if (qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &d) != 0) {
                wrong[t].push_back("D not opened");
                continue;
            }
            const Way way = Way((t / 2 + round) % 3);
            QELStatus s = 0;
            if (way != Way::Propagated)
                s = qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 0, nullptr, nullptr);
            if (s == 0 && way != Way::Checked)
                s = qelKeySetPropagateTrust(qelKeyDBGetRootSet(d), g);
            std::int32_t v = -1;
            QELKeyObject *i = key(d, "i");
            if (s != 0 || i == nullptr || qelKeyObjGetNumberProperty(i, QELProperty_Validity, &v) != 0 || v != want_)
                wrong[t].push_back(std::string(kWayNames[int(way)]) + ": status " + std::to_string(s) +
                                   ", I reads " + std::to_string(v));
            if (qelKeyDBRelease(d) != 0)
                wrong[t].push_back("D not released");
        }
    });
    for (const auto &w : wrong)
        for (const std::string &what : w)
            ADD_FAILURE() << what;
    EXPECT_EQ(stepState(g), settled) << "the calls beside G wrote into it";
    EXPECT_EQ(readG(), gAlone);
}

} // namespace
