// The one ranking of a CA name's keys for a certificate or CRL that names
// its signer by authorityKeyIdentifier, which the key database's CRL checks
// and the toolkit's CRL and PKCS #7 imports both ask: the keys it names
// first, then those whose certificates cannot tell, never one named only as
// another; within a rank by key ID; the same list whatever the order the
// certificates are noted in, a key noted several times once at its best.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "keys_fixture.h"
#include "qelKeyObjInternal.h"
#include "qelX509KeyRankInternal.h"

namespace {

using keystest::ContextTest;

// A certificate noted: the key (by index) and what key identifiers say of it.
struct Note {
    int key;
    int rule;
};

struct RankCase {
    const char *name;
    std::vector<Note> notes;
    std::vector<int> named, unknown; // the keys of each rank, in any order
};

const RankCase kCases[] = {
    {"one key named", {{0, 1}}, {0}, {}},
    {"one key named as another", {{0, 0}}, {}, {}},
    {"without identifiers", {{0, -1}, {1, -1}, {2, -1}, {3, -1}}, {}, {0, 1, 2, 3}},
    {"named beside unknown", {{2, -1}, {1, 1}, {3, -1}, {0, 1}}, {0, 1}, {2, 3}},
    {"another and unknown: unknown wins", {{0, 0}, {0, -1}, {1, 0}}, {}, {0}},
    {"named and another: named wins", {{3, 0}, {3, 1}, {2, -1}, {2, 0}}, {3}, {2}},
    {"every key twice", {{0, 1}, {1, -1}, {2, 0}, {3, 1}, {0, -1}, {1, -1}, {2, 0}, {3, 0}}, {0, 3}, {1}},
};

class X509KeyRank : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        QELKeyDB *db = openOwned(keystest::readFile(keystest::dataPath("public.gpg")));
        ASSERT_NE(db, nullptr);
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            if (qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key)
                keys.push_back(k);
        ASSERT_GE(keys.size(), 4u);
    }
    // The keys of a rank, as the ranking orders them: by key ID.
    std::vector<QELKeyObject *> byKeyID(const std::vector<int> &indices) const
    {
        std::vector<QELKeyObject *> out;
        for (int i : indices)
            out.push_back(keys[static_cast<std::size_t>(i)]);
        std::sort(out.begin(), out.end(), [](QELKeyObject *a, QELKeyObject *b) {
            return std::memcmp(qelKeyObjKeyInfo(a)->keyID, qelKeyObjKeyInfo(b)->keyID, 8) < 0;
        });
        return out;
    }
    std::vector<QELKeyObject *> keys;
};

TEST_F(X509KeyRank, NamedKeysFirstThenUnknownByKeyIDWhateverTheOrder)
{
    std::mt19937 rng(7);
    for (const RankCase &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<QELKeyObject *> want = byKeyID(c.named);
        for (QELKeyObject *k : byKeyID(c.unknown))
            want.push_back(k);
        std::vector<Note> notes = c.notes;
        // The table's order, the other way round, and shuffled.
        for (int order = 0; order < 6; ++order) {
            if (order == 1)
                std::reverse(notes.begin(), notes.end());
            else if (order > 1)
                std::shuffle(notes.begin(), notes.end(), rng);
            QELX509KeyRanking ranking;
            for (const Note &n : notes)
                ranking.note(keys[static_cast<std::size_t>(n.key)], n.rule);
            EXPECT_EQ(ranking.keys(), want) << "order " << order;
        }
    }
}

} // namespace
