// The primary user ID a key answers is the same whichever order its user
// IDs arrived in: GnuPG's listing of primary_order.gpg (made by
// make_primary_order.sh) names it, on every road, in every order; where
// GnuPG has nothing to say (no user ID bound, primary marks of two copies
// brought together) the same rule answers one in every order.
#include "keys_fixture.h"

#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyList.h"
#include "qelKeyMan.h"
#include "qelKeyObj.h"
#include "qelKeySig.h"
#include "qelClientKeyDB.h"
#include "qelOptionList.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The key packet, then one block per user ID (the user ID and the
// signatures after it).
struct Blocks {
    Bytes key;
    std::vector<Bytes> userIDs;
};

Blocks blocksOf(const Bytes &ring)
{
    Blocks b;
    for (const Bytes &p : packetsOf(ring)) {
        const int tag = (p[0] & 0x40) ? (p[0] & 0x3f) : ((p[0] >> 2) & 0x0f);
        if (b.key.empty())
            b.key = p;
        else if (tag == 13)
            b.userIDs.push_back(p);
        else if (!b.userIDs.empty())
            b.userIDs.back().insert(b.userIDs.back().end(), p.begin(), p.end());
    }
    return b;
}

Bytes ringOf(const Blocks &b, const std::vector<std::size_t> &order, std::size_t from = 0, std::size_t to = ~std::size_t{0})
{
    Bytes out = b.key;
    for (std::size_t i = from; i < std::min(to, order.size()); ++i)
        out.insert(out.end(), b.userIDs[order[i]].begin(), b.userIDs[order[i]].end());
    return out;
}

// Blocks with only the user IDs given (each its packet alone with `bare`).
Blocks only(const Blocks &b, const std::vector<std::size_t> &which, bool bare)
{
    Blocks out{b.key, {}};
    for (std::size_t i : which)
        out.userIDs.push_back(bare ? packetsOf(b.userIDs[i]).at(0) : b.userIDs[i]);
    return out;
}

std::string textOf(QELKeyObject *u)
{
    std::size_t n = 0;
    const std::uint8_t *t = qelUserIDText(u, &n);
    return t != nullptr ? std::string(reinterpret_cast<const char *>(t), n) : "(attribute)";
}

} // namespace

class PrimaryOrder : public RingDirTest {
protected:
    std::string primaryOf(QELKeyDB *db, QELKeyDB *beside = nullptr)
    {
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), beside, 0, nullptr, nullptr), QELError_NoErr);
        const std::vector<QELKeyObject *> keys = liveKeys(db);
        if (keys.size() != 1)
            return "(" + std::to_string(keys.size()) + " keys)";
        QELKeyObject *u = nullptr;
        if (qelKeyGetPrimaryUserID(keys[0], &u) != QELError_NoErr || u == nullptr)
            return "(none)";
        return textOf(u);
    }

    // The key's user ID of this text.
    static QELKeyObject *userIDOf(QELKeyDB *db, const std::string &text)
    {
        const std::vector<QELKeyObject *> keys = liveKeys(db);
        if (keys.size() != 1)
            return nullptr;
        for (QELKeyObject *u : liveChildren(keys[0], QELObjectType_UserID))
            if (textOf(u) == text)
                return u;
        return nullptr;
    }

    // The user ID a database of these blocks answers, in every order of
    // them, on every road: at once, written and read again, one user ID at
    // a time, beside a database holding them reversed.
    void expectEveryRoadInEveryOrder(const Blocks &blocks, const std::string &want)
    {
        std::vector<std::size_t> order(blocks.userIDs.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        do {
            std::vector<std::size_t> reversed(order.rbegin(), order.rend());
            std::string orderText;
            for (std::size_t i : order)
                orderText += std::to_string(i);
            SCOPED_TRACE("user IDs in the order " + orderText);
            // At once.
            QELKeyDB *once = openOwned(ringOf(blocks, order));
            ASSERT_NE(once, nullptr);
            EXPECT_EQ(primaryOf(once), want) << "at once";
            // Written and read again.
            QELKeyDB *again = openOwned(ringBytes(once));
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(primaryOf(again), want) << "written and read again";
            // One user ID at a time, each added to what came before.
            QELKeyDB *added = openOwned(ringOf(blocks, order, 0, 1));
            ASSERT_NE(added, nullptr);
            for (std::size_t i = 1; i < order.size(); ++i) {
                QELKeyDB *one = openOwned(ringOf(blocks, order, i, i + 1));
                ASSERT_NE(one, nullptr);
                ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(one), added, nullptr), QELError_NoErr);
            }
            EXPECT_EQ(primaryOf(added), want) << "added one at a time";
            // Beside a second database holding them in the reverse order.
            QELKeyDB *g = openOwned(ringOf(blocks, reversed));
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(primaryOf(g), want) << "reversed";
            QELKeyDB *beside = openOwned(ringOf(blocks, order));
            ASSERT_NE(beside, nullptr);
            EXPECT_EQ(primaryOf(beside, g), want) << "beside a database holding them reversed";
            // A list sorted by name reads the same user ID: the copies are
            // one key to it.
            EXPECT_EQ(qelKeyListCompareKeys(liveKeys(once).at(0), liveKeys(g).at(0), 2), 0) << "listed by name";
        } while (std::next_permutation(order.begin(), order.end()));
    }

    // A database of the fixture's key whose user ID `marked` its user
    // marked primary (an in-memory one, or with `spec` on rings).
    QELKeyDB *markedCopy(const Bytes &ring, const std::string &marked, QELFileSpec *spec = nullptr)
    {
        QELKeyDB *db = nullptr;
        if (spec != nullptr) {
            EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, spec, nullptr, &db), QELError_NoErr);
        } else {
            db = openOwned(ring);
        }
        if (db == nullptr)
            return nullptr;
        static_cast<void>(primaryOf(db)); // checked before the mark: a check that finds a flag clears marks
        QELKeyObject *u = userIDOf(db, marked);
        EXPECT_NE(u, nullptr) << marked;
        if (u != nullptr) {
            EXPECT_EQ(qelUserIDSetPrimary(u, qelOptionLastOption(ctx)), QELError_NoErr);
        }
        EXPECT_EQ(primaryOf(db), marked) << "marked alone";
        return db;
    }
};

TEST_F(PrimaryOrder, EveryRoadInEveryOrderAnswersWhatGnuPGDoes)
{
    const Blocks blocks = blocksOf(readFile(dataPath("primary_order.gpg")));
    ASSERT_EQ(blocks.userIDs.size(), 4u);
    std::string want;
    {
        std::ifstream in(dataPath("primary_order.txt"));
        std::getline(in, want);
    }
    ASSERT_FALSE(want.empty());
    expectEveryRoadInEveryOrder(blocks, want);
}

// A key none of whose user IDs is bound (never, or no longer: revoked)
// answers the longer user ID, then the greater, whatever order they are in.
TEST_F(PrimaryOrder, WithoutABoundUserIDThePacketsDecide)
{
    const Blocks blocks = blocksOf(readFile(dataPath("primary_order.gpg")));
    ASSERT_EQ(blocks.userIDs.size(), 4u);
    // 0 never bound, 1 bound and flagged then revoked, 2 and 3 bound in
    // one second.
    const struct {
        std::vector<std::size_t> userIDs;
        bool bare;
        const char *want;
    } cases[] = {
        {{0, 1}, false, "Po Never Bound <never@example.org>"},
        {{0, 1, 2, 3}, true, "Po Never Bound <never@example.org>"},
        {{1, 2}, true, "Po First <first@example.org>"},
        {{2, 3}, true, "Po Cee Longer <cee@example.org>"},
        {{1, 3}, false, "Po Cee Longer <cee@example.org>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.bare ? "bare, " : "") + "wants " + c.want);
        expectEveryRoadInEveryOrder(only(blocks, c.userIDs, c.bare), c.want);
    }
}

// Two copies of a key, each with another user ID its user marked primary,
// brought together carry both marks: the database answers one of them, the
// same whichever copy came in, and after a commit and an open again, and
// beside the other copy. Among marked user IDs the same rule chooses as
// among all: the bound before the unbound, then the longer.
TEST_F(PrimaryOrder, TwoMarksBroughtTogetherAnswerOneInEitherOrder)
{
    const Blocks blocks = blocksOf(readFile(dataPath("primary_order.gpg")));
    ASSERT_EQ(blocks.userIDs.size(), 4u);
    const Bytes ring = ringOf(blocks, {0, 1, 2, 3});
    const std::string never = "Po Never Bound <never@example.org>", first = "Po First <first@example.org>",
                      bee = "Po Bee <bee@example.org>";
    const struct {
        std::string a, b, want;
    } cases[] = {
        {bee, never, bee},
        {first, never, never},
        {bee, first, bee},
    };
    int fileNo = 0;
    for (const auto &c : cases)
        for (const bool aIntoB : {true, false}) {
            const std::string &into = aIntoB ? c.b : c.a, &from = aIntoB ? c.a : c.b;
            SCOPED_TRACE("marked " + from + " brought into marked " + into);
            // In memory.
            QELKeyDB *target = markedCopy(ring, into), *source = markedCopy(ring, from);
            ASSERT_NE(target, nullptr);
            ASSERT_NE(source, nullptr);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), target, nullptr), QELError_NoErr);
            EXPECT_EQ(primaryOf(target), c.want) << "brought together";
            // Beside the copy that came in, and beside one marked neither.
            EXPECT_EQ(primaryOf(target, source), c.want) << "beside the copy that came in";
            QELKeyDB *plain = openOwned(ring);
            ASSERT_NE(plain, nullptr);
            EXPECT_EQ(primaryOf(target, plain), c.want) << "beside an unmarked copy";
            // On rings, committed and opened again.
            QELFileSpec *spec = this->spec("pub" + std::to_string(fileNo++) + ".gpg", ring);
            QELKeyDB *onRings = markedCopy(ring, into, spec);
            ASSERT_NE(onRings, nullptr);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(markedCopy(ring, from)), onRings, nullptr), QELError_NoErr);
            EXPECT_EQ(primaryOf(onRings), c.want) << "brought together on rings";
            EXPECT_EQ(qelKeyDBCommit(onRings), QELError_NoErr);
            EXPECT_EQ(qelKeyDBRelease(onRings), QELError_NoErr);
            QELKeyDB *reopened = nullptr;
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, spec, nullptr, &reopened), QELError_NoErr);
            EXPECT_EQ(primaryOf(reopened), c.want) << "committed and opened again";
            EXPECT_EQ(qelKeyDBRelease(reopened), QELError_NoErr);
        }
}

// A key that flagged user IDs primary, some irrevocably (primary_fixed.gpg,
// made by make_primary_fixed.py): a non-revocable flag goes ahead of a
// revocable one however much newer that is, since the key gave up the right
// to take it back; among flags alike in that the newest wins. GnuPG
// (primary_fixed.txt) takes the newest flag whatever its revocability: it
// agrees where no revocable flag is newer than a non-revocable one, and
// differs, by design, where one is.
TEST_F(PrimaryOrder, AnIrrevocableFlagGoesAheadInEveryOrder)
{
    const Blocks blocks = blocksOf(readFile(dataPath("primary_fixed.gpg")));
    ASSERT_EQ(blocks.userIDs.size(), 3u);
    std::map<std::string, std::string> gnupg;
    {
        std::ifstream in(dataPath("primary_fixed.txt"));
        for (std::string line; std::getline(in, line);)
            if (const std::size_t tab = line.find('\t'); tab != std::string::npos)
                gnupg[line.substr(0, tab)] = line.substr(tab + 1);
    }
    // 0 non-revocable, oldest; 1 revocable, newest; 2 non-revocable,
    // between them.
    const std::string older = "Pf Older Fixed <older@example.org>", later = "Pf Later Fixed <later@example.org>";
    const struct {
        const char *userIDs;
        std::string want;
        bool gnupgAgrees;
    } cases[] = {
        {"01", older, false},
        {"02", later, true},
        {"12", later, false},
        {"012", later, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("user IDs ") + c.userIDs + " want " + c.want);
        ASSERT_EQ(gnupg.count(c.userIDs), 1u);
        EXPECT_EQ(gnupg[c.userIDs] == c.want, c.gnupgAgrees) << "GnuPG answers " << gnupg[c.userIDs];
        std::vector<std::size_t> which;
        for (const char *p = c.userIDs; *p != '\0'; ++p)
            which.push_back(static_cast<std::size_t>(*p - '0'));
        expectEveryRoadInEveryOrder(only(blocks, which, false), c.want);
    }
}
