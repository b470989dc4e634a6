// O's word on I (a certification, or a trust signature of depth 1, full;
// make_kidonly.py) and a certification revocation of I's user ID made a day
// later (make_kidonlyrev.py), each naming its issuer by O's key ID alone,
// held apart in two databases: one holds O (its owner's key, axiomatic),
// the other S, a version 3 key made with its secret to O's key ID, under
// which what it holds by that ID is recorded. T (I certifies T) is held
// with the database asked. Asked beside the other (its trust propagated,
// its signatures checked, or both), on every road, as a step in either
// order and through a commit and reopen, the database reads I and T as one
// database of both and as gpg 2.2 read them (kidonlyrev.txt): O's
// revocation withdraws O's word wherever each is held and under whichever
// key of the ID each is recorded; S's revocation, recorded under S or
// under O, withdraws nothing of O's. Nothing is written into the other
// database.
#include "beside_fixture.h"
#include "casedata_fixture.h"

#include <fstream>
#include <sstream>

namespace {

using roadstest::Bytes;
using roadstest::kRoadNames;
using roadstest::kStepNames;
using roadstest::Road;
using roadstest::Step;
using besidetest::beside;
using besidetest::dataDir;
using besidetest::key;
using besidetest::validity;
using besidetest::Way;
using besidetest::kWayNames;
using roadstest::operator+;

// gpg's letter for the key over the word and the revocation
// (kidonlyrev.txt), as this SDK's validity: 3 full or ultimate, 2
// marginal, else 1 at most (-1: none).
std::int32_t gpgValidity(const std::string &word, const std::string &revocation, const std::string &name)
{
    std::ifstream verdicts(dataDir() + "kidonlyrev.txt");
    for (std::string line; std::getline(verdicts, line);) {
        std::istringstream fields(line);
        std::string w, r, k, letter;
        fields >> w >> r >> k >> letter;
        if (w == word && r == revocation && k == name)
            return letter == "f" || letter == "u" ? 3 : letter == "m" ? 2 : 1;
    }
    return -1;
}

// The database holding O, and the one holding S.
enum class Side { Owner, LookAlike };
const char *const kSideNames[] = {"O's database", "S's database"};

// Where the word and the revocation are held, and which database is asked
// beside the other (D; G is the other).
struct Layout {
    Side word, revocation, asked;
};

std::string describe(const Layout &l)
{
    return std::string("the word in ") + kSideNames[int(l.word)] + ", the revocation in " +
           kSideNames[int(l.revocation)] + ", D " + kSideNames[int(l.asked)];
}

std::vector<Layout> everyLayout()
{
    std::vector<Layout> out;
    for (Side w : {Side::Owner, Side::LookAlike})
        for (Side r : {Side::Owner, Side::LookAlike})
            for (Side d : {Side::Owner, Side::LookAlike})
                out.push_back({w, r, d});
    return out;
}

struct Word {
    const char *fixture;
    const char *name;
};
const Word kWords[] = {{"kidonlycert.I", "O's certification"}, {"kidonlytsig.I", "O's trust signature"}};
struct Revocation {
    const char *fixture;
    const char *name;
};
const Revocation kRevocations[] = {{"kidonlyrevo.sig", "O's revocation"}, {"kidonlyrevs.sig", "S's revocation"}};

class KeyIDOnlyRevoked : public besidetest::KeyIDOnlyWeb {
protected:
    // The word's signature packet: its fixture past I's bare block.
    Bytes wordSig(const Word &word) const
    {
        const Bytes wordI = keystest::readFile(dataDir() + word.fixture);
        EXPECT_TRUE(wordI.size() > bareI_.size() && std::equal(bareI_.begin(), bareI_.end(), wordI.begin()))
            << word.fixture;
        return Bytes(wordI.begin() + std::ptrdiff_t(bareI_.size()), wordI.end());
    }

    // What the side's database holds: its key, then I's block with the
    // signatures (those of `sigs` placed on the side, in their order) where
    // it holds any or is asked, and T's block where it is asked.
    Bytes sideBytes(Side side, bool asked, const std::vector<std::pair<Side, Bytes>> &sigs) const
    {
        Bytes out = side == Side::Owner ? owner_ : lookAlike_;
        Bytes onI;
        for (const auto &[where, sig] : sigs)
            if (where == side)
                onI = onI + sig;
        if (asked || !onI.empty())
            out = out + bareI_ + onI;
        return asked ? out + certifiedT_ : out;
    }

    static void own(QELKeyDB *db)
    {
        QELKeyObject *o = key(db, "o");
        ASSERT_NE(o, nullptr);
        qelKeyObjSetAxiomatic(o);
        qelKeyDBMarkTrustStale(db);
    }

    // The database of the side's bytes by the road, O its owner where held;
    // with `settled` (G), its signatures checked alone and its trust worked
    // out, as its readers leave it.
    QELKeyDB *opened(Road road, Side side, const Bytes &bytes, bool settled)
    {
        QELKeyDB *db = open(road, "db" + std::to_string(++files_), bytes);
        if (db != nullptr && side == Side::Owner)
            own(db);
        if (db != nullptr && settled) {
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr), 0);
            static_cast<void>(validity(db, side == Side::Owner ? "o" : "stranger"));
        }
        return db;
    }

    // What the database reads of I and T: their validities, and I's owner
    // trust (which a trust signature that counts gives it).
    struct Read {
        std::int32_t i = -1, t = -1, trustI = -1;
        bool operator==(const Read &) const = default;
        friend void PrintTo(const Read &r, std::ostream *os)
        {
            *os << "I validity " << r.i << ", owner trust " << r.trustI << "; T validity " << r.t;
        }
    };
    Read read(QELKeyDB *db)
    {
        Read r{validity(db, "i"), validity(db, "t"), -1};
        if (QELKeyObject *i = key(db, "i")) {
            EXPECT_EQ(qelKeyObjGetNumberProperty(i, QELProperty_OwnerTrust, &r.trustI), 0);
        }
        return r;
    }

    // What one database holding the bytes reads, O axiomatic.
    Read ofBoth(const Bytes &bytes)
    {
        QELKeyDB *both = open(Road::Buffer, "both" + std::to_string(++files_), bytes);
        if (both == nullptr)
            return {};
        own(both);
        return read(both);
    }

    // The case's D and G bytes and what one database of both reads, in
    // either order alike, its validities gpg's.
    struct Split {
        Bytes d, g;
        Read want;
    };
    Split split(const Word &word, const Revocation &revocation, const Layout &l)
    {
        const std::vector<std::pair<Side, Bytes>> sigs = {
            {l.word, wordSig(word)}, {l.revocation, keystest::readFile(dataDir() + revocation.fixture)}};
        const Side other = l.asked == Side::Owner ? Side::LookAlike : Side::Owner;
        const Bytes d = sideBytes(l.asked, true, sigs), g = sideBytes(other, false, sigs);
        const Split s{d, g, ofBoth(d + g)};
        EXPECT_EQ(s.want.i, gpgValidity(word.fixture, revocation.fixture, "I")) << "one database of both, as gpg";
        EXPECT_EQ(s.want.t, gpgValidity(word.fixture, revocation.fixture, "T")) << "one database of both, as gpg";
        EXPECT_EQ(ofBoth(s.g + s.d), s.want) << "one database of both, G's keys first";
        return s;
    }

    int files_ = 0;
};

// Every word, revocation and layout, D on every road, each way beside G.
TEST_F(KeyIDOnlyRevoked, ARevocationByKeyIDCountsAsItsMakerBesideOnEveryRoad)
{
    static const Road roads[] = {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer,
                                 Road::Import,         Road::Decode,       Road::AddKeySet};
    for (const Word &word : kWords)
        for (const Revocation &revocation : kRevocations)
            for (const Layout &l : everyLayout()) {
                SCOPED_TRACE(std::string(word.name) + ", " + revocation.name + ", " + describe(l));
                const Split s = split(word, revocation, l);
                const Side other = l.asked == Side::Owner ? Side::LookAlike : Side::Owner;
                for (const Road road : roads)
                    for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
                        SCOPED_TRACE(std::string(kRoadNames[int(road)]) + ", " + kWayNames[int(way)]);
                        QELKeyDB *g = opened(Road::Buffer, other, s.g, true);
                        QELKeyDB *d = opened(road, l.asked, s.d, false);
                        ASSERT_TRUE(g != nullptr && d != nullptr);
                        beside(d, g, way);
                        EXPECT_EQ(read(d), s.want);
                    }
            }
}

// D holding one of its signatures (or none), asked beside G; then the
// other (or the one) taken in as a step by each road and asked beside G
// again: the word first and the revocation after it, or the revocation
// first.
TEST_F(KeyIDOnlyRevoked, ARevocationByKeyIDCountsAsItsMakerBesideAsAStepEitherOrder)
{
    for (const Word &word : kWords)
        for (const Revocation &revocation : kRevocations)
            for (const Layout &l : everyLayout()) {
                const Bytes sigs[] = {wordSig(word), keystest::readFile(dataDir() + revocation.fixture)};
                const Side places[] = {l.word, l.revocation};
                const Side other = l.asked == Side::Owner ? Side::LookAlike : Side::Owner;
                const Split s = split(word, revocation, l);
                for (int later = 0; later < 2; ++later) {
                    if (places[later] != l.asked)
                        continue;
                    SCOPED_TRACE(std::string(word.name) + ", " + revocation.name + ", " + describe(l) + ", " +
                                 (later == 0 ? "the word" : "the revocation") + " as a step");
                    std::vector<std::pair<Side, Bytes>> first;
                    for (int n = 0; n < 2; ++n)
                        if (n != later)
                            first.emplace_back(places[n], sigs[n]);
                    const Bytes firstD = sideBytes(l.asked, true, first);
                    const Bytes g = sideBytes(other, false, first);
                    const auto before = ofBoth(firstD + g);
                    for (const Step step : {Step::AddKeySet, Step::ImportThenAdd, Step::Decode})
                        for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
                            SCOPED_TRACE(std::string(kStepNames[int(step)]) + ", " + kWayNames[int(way)]);
                            QELKeyDB *gdb = opened(Road::Buffer, other, g, true);
                            QELKeyDB *d = opened(Road::Buffer, l.asked, firstD, false);
                            ASSERT_TRUE(gdb != nullptr && d != nullptr);
                            beside(d, gdb, way);
                            EXPECT_EQ(read(d), before) << "before the step";
                            static_cast<void>(roadstest::takeStep(ctx, d, step, bareI_ + sigs[later]));
                            beside(d, gdb, way);
                            EXPECT_EQ(read(d), s.want) << "after the step";
                        }
                }
            }
}

// D in writable rings, asked beside G, committed and opened again: alone it
// reads I and T as a fresh open of what it holds (nothing found through G
// was written as its own), and beside G again as one database of both.
TEST_F(KeyIDOnlyRevoked, ARevocationByKeyIDCountsAsItsMakerBesideThroughAReopen)
{
    for (const Word &word : kWords)
        for (const Revocation &revocation : kRevocations)
            for (const Layout &l : everyLayout()) {
                const Split s = split(word, revocation, l);
                const Side other = l.asked == Side::Owner ? Side::LookAlike : Side::Owner;
                QELKeyDB *alone = opened(Road::Buffer, l.asked, s.d, false);
                ASSERT_NE(alone, nullptr);
                const Read ownRead = read(alone);
                for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
                    SCOPED_TRACE(std::string(word.name) + ", " + revocation.name + ", " + describe(l) + ", " +
                                 kWayNames[int(way)]);
                    const std::string n = "rings" + std::to_string(++files_);
                    QELFileSpec *pub = spec(n + ".pub", {}), *sec = spec(n + ".sec", {});
                    QELKeyDB *d = nullptr;
                    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &d), 0);
                    QELKeyDB *source = open(Road::Buffer, "source" + n, s.d);
                    ASSERT_NE(source, nullptr);
                    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), d, nullptr), 0);
                    if (l.asked == Side::Owner)
                        own(d);
                    QELKeyDB *g = opened(Road::Buffer, other, s.g, true);
                    ASSERT_NE(g, nullptr);
                    beside(d, g, way);
                    EXPECT_EQ(read(d), s.want) << "before the commit";
                    ASSERT_EQ(qelKeyDBCommit(d), 0);
                    EXPECT_EQ(qelKeyDBRelease(d), 0);
                    static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
                    d = nullptr;
                    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &d), 0);
                    if (l.asked == Side::Owner)
                        own(d);
                    EXPECT_EQ(read(d), ownRead) << "opened again, alone";
                    beside(d, g, way);
                    EXPECT_EQ(read(d), s.want) << "opened again, beside G";
                    EXPECT_EQ(qelKeyDBRelease(d), 0);
                }
            }
}

} // namespace
