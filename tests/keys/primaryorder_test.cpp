// The primary user ID a key answers is the same whichever order its user
// IDs arrived in: GnuPG's listing of primary_order.gpg (made by
// make_primary_order.sh) names it, on every road, in every order.
#include "keys_fixture.h"

#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyMan.h"
#include "qelKeyObj.h"
#include "qelKeySig.h"

#include <algorithm>
#include <fstream>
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

} // namespace

class PrimaryOrder : public ContextTest {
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
        std::size_t n = 0;
        const std::uint8_t *t = qelUserIDText(u, &n);
        return t != nullptr ? std::string(reinterpret_cast<const char *>(t), n) : "(attribute)";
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
    } while (std::next_permutation(order.begin(), order.end()));
}
