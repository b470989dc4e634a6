// A word of the owner's key O (a certification of I, or a trust signature
// on I, depth 1, full) that names O by key ID alone, held in one database
// recorded under a look-alike of O's ID (a version 3 key whose modulus ends
// in it, bound or not, or a placeholder of the ID), while the other
// database holds O:
// asked beside the other, the database reads I and T (I certifies T) as one
// database of both reads them, and as gpg 2.2 reads them (data/validity,
// make_kidonly.py, kidonly.txt). Both ways round: the word in D with O in G
// (axiomatic there), and the word in G with O in D (axiomatic in D). D's
// trust propagated beside G, its signatures checked beside G, or both; on
// every road D takes and through a reopen. Nothing is written into G. The
// look-alike gains nothing: D's owner itself, it introduces nobody with the
// word it did not make.
#include "beside_fixture.h"

#include "qelKeySigInternal.h"

#include <fstream>
#include <sstream>

namespace {

using namespace roadstest;
using namespace besidetest;

// gpg's letter for the key over the fixture (kidonly.txt), as this SDK's
// validity: 3 full or ultimate, 2 marginal, else 1 at most (-1: none).
std::int32_t gpgValidity(const std::string &fixture, const std::string &key)
{
    std::ifstream verdicts(dataDir() + "kidonly.txt");
    for (std::string line; std::getline(verdicts, line);) {
        std::istringstream fields(line);
        std::string f, k, letter;
        fields >> f >> k >> letter;
        if (f == fixture && k == key)
            return letter == "f" || letter == "u" ? 3 : letter == "m" ? 2 : 1;
    }
    return -1;
}

// Where the word and O are held.
enum class Layout { WordInD, WordInG };
const char *const kLayoutNames[] = {"the word in D, O in G", "the word in G, O in D"};

// The key the word is recorded under where it is held: a version 3 key of
// O's ID with no self-certification, one bound by its own (made with its
// secret, make_kidonly.py), or none (a placeholder of the ID).
enum class LookAlike { Unbound, Bound, Placeholder };
const char *const kLookAlikeNames[] = {"a version 3 look-alike, ", "a bound version 3 look-alike, ", "a placeholder, "};

struct Word {
    const char *fixture;
    const char *name;
};
const Word kWords[] = {{"kidonlycert.I", "a certification"}, {"kidonlytsig.I", "a trust signature"}};

class KeyIDOnlyBeside : public KeyIDOnlyWeb {
protected:
    void SetUp() override
    {
        KeyIDOnlyWeb::SetUp();
        if (HasFatalFailure())
            return;
        stranger_ = keystest::versionThreeKeyOfID(ownerID_, "Stranger <stranger@example.org>");
    }

    // The database's owner, where it holds one: `name` axiomatic, settled.
    static void own(QELKeyDB *db, const std::string &name)
    {
        QELKeyObject *k = key(db, name);
        ASSERT_NE(k, nullptr) << name;
        qelKeyObjSetAxiomatic(k);
        qelKeyDBMarkTrustStale(db);
    }

    // The bytes of D and G for the layout: the word's I block and the
    // look-alike (`stranger`: the version 3 key; else none held, the word
    // recorded under a placeholder of O's ID) with the word; O and T's
    // block with the other (I's bare block with O, where the word is in G,
    // so that D holds I).
    std::pair<Bytes, Bytes> split(Layout layout, const Bytes &wordI, LookAlike kind) const
    {
        const Bytes lookAlike = kind == LookAlike::Unbound ? stranger_ : kind == LookAlike::Bound ? lookAlike_ : Bytes{};
        if (layout == Layout::WordInD)
            return {lookAlike + wordI + certifiedT_, owner_};
        return {owner_ + bareI_ + certifiedT_, lookAlike + wordI};
    }

    // What one database holding the bytes reads of the key, `owner`
    // axiomatic.
    std::int32_t ofBoth(const Bytes &bytes, const std::string &name, const std::string &owner = "o")
    {
        QELKeyDB *both = open(Road::Buffer, "both" + std::to_string(++files_), bytes);
        if (both == nullptr)
            return -1;
        own(both, owner);
        return validity(both, name);
    }

    // The database, its owner O where `hasOwner`; with `settled` (G), its
    // trust worked out as its readers read it (D is asked first beside G).
    QELKeyDB *opened(Road road, const Bytes &bytes, bool hasOwner, bool settled = false)
    {
        QELKeyDB *db = open(road, "db" + std::to_string(++files_), bytes);
        if (db != nullptr && hasOwner)
            own(db, "o");
        std::int32_t v = 0;
        if (db != nullptr && settled && !keystest::liveKeys(db).empty()) {
            EXPECT_EQ(qelKeyObjGetNumberProperty(keystest::liveKeys(db).front(), QELProperty_Validity, &v), 0);
        }
        return db;
    }

    Bytes stranger_;
    int files_ = 0;
};

// Each word, each look-alike, both layouts, every road, every way: I and
// T read as gpg and one database of both read them.
TEST_F(KeyIDOnlyBeside, AWordByKeyIDUnderALookAlikeCountsAsItsMakerOnEveryRoad)
{
    static const Road roads[] = {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer,
                                 Road::Import,         Road::Decode,       Road::AddKeySet};
    for (const Word &word : kWords) {
        const Bytes wordI = keystest::readFile(dataDir() + word.fixture);
        ASSERT_FALSE(wordI.empty());
        const std::int32_t wantI = gpgValidity(word.fixture, "I"), wantT = gpgValidity(word.fixture, "T");
        ASSERT_EQ(wantI, 3) << word.name << ": gpg reads I fully valid";
        ASSERT_NE(wantT, -1);
        for (const LookAlike kind : {LookAlike::Unbound, LookAlike::Bound, LookAlike::Placeholder})
            for (const Layout layout : {Layout::WordInD, Layout::WordInG}) {
                const auto [dBytes, gBytes] = split(layout, wordI, kind);
                SCOPED_TRACE(std::string(word.name) + ", " + kLookAlikeNames[int(kind)] + kLayoutNames[int(layout)]);
                ASSERT_EQ(ofBoth(dBytes + gBytes, "i"), wantI) << "one database of both";
                ASSERT_EQ(ofBoth(dBytes + gBytes, "t"), wantT) << "one database of both";
                for (const Road road : roads)
                    for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
                        SCOPED_TRACE(std::string(kRoadNames[int(road)]) + ", " + kWayNames[int(way)]);
                        QELKeyDB *g = opened(Road::Buffer, gBytes, layout == Layout::WordInD, true);
                        QELKeyDB *d = opened(road, dBytes, layout == Layout::WordInG);
                        ASSERT_TRUE(g != nullptr && d != nullptr);
                        beside(d, g, way);
                        EXPECT_EQ(validity(d, "i"), wantI);
                        EXPECT_EQ(validity(d, "t"), wantT);
                    }
            }
    }
}

// D in writable rings, asked beside G, committed and opened again: alone it
// reads I and T as a fresh open of what it holds (nothing found through G
// was written as its own), and beside G again as gpg.
TEST_F(KeyIDOnlyBeside, AWordByKeyIDUnderALookAlikeCountsAsItsMakerThroughAReopen)
{
    for (const Word &word : kWords) {
        const Bytes wordI = keystest::readFile(dataDir() + word.fixture);
        const std::int32_t wantI = gpgValidity(word.fixture, "I"), wantT = gpgValidity(word.fixture, "T");
        for (const Layout layout : {Layout::WordInD, Layout::WordInG})
            for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
                SCOPED_TRACE(std::string(word.name) + ", " + kLayoutNames[int(layout)] + ", " + kWayNames[int(way)]);
                const auto [dBytes, gBytes] = split(layout, wordI, LookAlike::Bound);
                const bool dOwned = layout == Layout::WordInG;
                QELKeyDB *alone = opened(Road::Buffer, dBytes, dOwned);
                ASSERT_NE(alone, nullptr);
                const std::int32_t ownI = validity(alone, "i"), ownT = validity(alone, "t");
                const std::string n = "rings" + std::to_string(++files_);
                QELFileSpec *pub = spec(n + ".pub", {}), *sec = spec(n + ".sec", {});
                QELKeyDB *d = nullptr;
                ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &d), 0);
                QELKeyDB *source = open(Road::Buffer, "source" + n, dBytes);
                ASSERT_NE(source, nullptr);
                ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), d, nullptr), 0);
                if (dOwned)
                    own(d, "o");
                QELKeyDB *g = opened(Road::Buffer, gBytes, !dOwned, true);
                ASSERT_NE(g, nullptr);
                beside(d, g, way);
                EXPECT_EQ(validity(d, "i"), wantI) << "before the commit";
                EXPECT_EQ(validity(d, "t"), wantT) << "before the commit";
                ASSERT_EQ(qelKeyDBCommit(d), 0);
                EXPECT_EQ(qelKeyDBRelease(d), 0);
                static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
                d = nullptr;
                ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &d), 0);
                if (dOwned)
                    own(d, "o");
                EXPECT_EQ(validity(d, "i"), ownI) << "opened again, alone";
                EXPECT_EQ(validity(d, "t"), ownT) << "opened again, alone";
                beside(d, g, way);
                EXPECT_EQ(validity(d, "i"), wantI) << "opened again, beside G";
                EXPECT_EQ(validity(d, "t"), wantT) << "opened again, beside G";
                EXPECT_EQ(qelKeyDBRelease(d), 0);
            }
    }
}

// The bound look-alike is D's owner (axiomatic) and O, held in G, is
// nobody's:
// O's word, found made by O beside G, counts as O alone, so I is not valid
// through the look-alike, beside G or alone afterwards, as in one database
// of both. Also for O's certification of I that names O by fingerprint
// (sharedtsig.held's).
TEST_F(KeyIDOnlyBeside, ALookAlikeTrustedGainsNothingFromTheWordItDidNotMake)
{
    QELKeyDB *web = open(Road::Buffer, "web", keystest::readFile(dataDir() + "sharedtsig.held"));
    ASSERT_NE(web, nullptr);
    const Bytes namedI = keystest::keyBlocksBytes({key(web, "i")});
    for (const auto &[name, wordI] : {std::pair<std::string, Bytes>{"a certification by key ID",
                                                                    keystest::readFile(dataDir() + "kidonlycert.I")},
                                      {"a trust signature by key ID", keystest::readFile(dataDir() + "kidonlytsig.I")},
                                      {"a certification by fingerprint", namedI}}) {
        const Bytes dBytes = lookAlike_ + wordI + certifiedT_;
        const std::int32_t both = ofBoth(dBytes + owner_, "i", "stranger");
        ASSERT_LE(both, 1) << name << ": one database of both";
        for (const Way way : {Way::Propagated, Way::Checked, Way::Both}) {
            SCOPED_TRACE(name + ", " + kWayNames[int(way)]);
            QELKeyDB *g = opened(Road::Buffer, owner_, false, true);
            QELKeyDB *d = open(Road::Buffer, "d" + std::to_string(++files_), dBytes);
            ASSERT_TRUE(g != nullptr && d != nullptr);
            own(d, "stranger");
            beside(d, g, way);
            ASSERT_EQ(validity(d, "stranger"), 3) << "the look-alike is D's owner";
            EXPECT_EQ(validity(d, "i"), both) << "beside G";
            EXPECT_LE(validity(d, "t"), 1) << "beside G";
            qelKeyDBMarkTrustStale(d);
            EXPECT_EQ(validity(d, "i"), both) << "alone afterwards";
        }
    }
}

} // namespace
