// The user-ID index behind the filters that look keys up by an exact user ID
// or e-mail address: every such lookup, alone and inside AND and OR, answers
// what a walk over every key answers, before and after each kind of edit
// (a user ID added or removed, a key removed, keys imported), also for a
// filtered set made before the edit.
#include "keys_fixture.h"

#include "qelClientKeyDB.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelKeyFilter.h"
#include "qelKeyFilterInternal.h"
#include "qelKeyIter.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelOptionList.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace keystest;

namespace {

using Keys = std::vector<QELKeyObject *>;

struct Query {
    std::string what;
    QELKeyFilter *filter = nullptr;
};

class UserIDIndex : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        db = openOwned(readFile(dataPath("keyedit_secret.gpg")));
        ASSERT_NE(db, nullptr);
        alice = keyWithUserID(db, "Alice");
        ASSERT_NE(alice, nullptr);
    }
    void TearDown() override
    {
        for (Query &q : queries)
            static_cast<void>(qelKeyFilterRelease(q.filter));
        for (QELKeySet *s : sets)
            static_cast<void>(qelKeySetRelease(s));
        ContextTest::TearDown();
    }

    QELKeyFilter *exact(std::int32_t property, const std::string &text)
    {
        QELKeyFilter *f = nullptr;
        EXPECT_EQ(qelKeyFilterNewDataProperty(ctx, property, text.data(), text.size(), QELMatchCriterion_Equal, &f),
                  QELError_NoErr);
        return f;
    }
    void add(const std::string &what, QELKeyFilter *f) { queries.push_back({what, f}); }

    // Lookups of every user ID and address the database and the import ring
    // hold, of near misses, and of AND and OR over them.
    void makeQueries()
    {
        std::set<std::string> names{"Alice", "alice <alice@example.org>", "Nobody <nobody@example.org>",
                                    "New Person <new@example.org>", ""};
        std::set<std::string> emails{"ALICE@example.org", "new@example.org", "missing@example.org"};
        for (const char *ring : {"keyedit.colons", "public.colons"})
            for (const auto &r : colons(ring))
                if (r.size() > 9 && r[0] == "uid") {
                    names.insert(r[9]);
                    const auto open = r[9].find('<'), close = r[9].find('>');
                    if (open != std::string::npos && close != std::string::npos)
                        emails.insert(r[9].substr(open + 1, close - open - 1));
                }
        for (const std::string &n : names)
            add("name " + n, exact(QELProperty_UserIDName, n));
        for (const std::string &e : emails)
            add("email " + e, exact(QELProperty_UserIDEmail, e));
        QELKeyFilter *both = nullptr, *either = nullptr, *signer = nullptr, *withSigner = nullptr;
        ASSERT_EQ(qelKeyFilterAnd(exact(QELProperty_UserIDName, "Alice <alice@example.org>"),
                                  exact(QELProperty_UserIDEmail, "alice@example.org"), &both),
                  QELError_NoErr);
        add("and of two", both);
        ASSERT_EQ(qelKeyFilterOr(exact(QELProperty_UserIDEmail, "bob@example.org"),
                                 exact(QELProperty_UserIDEmail, "carol@example.org"), &either),
                  QELError_NoErr);
        add("or of two", either);
        ASSERT_EQ(qelKeyFilterNewBoolProperty(ctx, QELProperty_IsSecret, 1, &signer), QELError_NoErr);
        ASSERT_EQ(qelKeyFilterAnd(signer, exact(QELProperty_UserIDEmail, "alice@example.org"), &withSigner),
                  QELError_NoErr);
        add("and with an unindexed filter", withSigner);
        // A filtered set made now is asked again after every edit.
        for (Query &q : queries) {
            QELKeySet *s = nullptr;
            ASSERT_EQ(qelKeyDBNewFilteredSet(db, q.filter, &s), QELError_NoErr);
            sets.push_back(s);
        }
    }

    // What a walk over every key of the database finds.
    Keys walked(QELKeyFilter *f)
    {
        Keys out;
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            if (qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key) {
                qelKeyFilterClearCache(f);
                if (qelKeyFilterMatch(f, k))
                    out.push_back(k);
            }
        return out;
    }
    // What the public calls find through a filtered set: its iteration (the
    // keys and, below each, its user IDs), its count and its membership.
    void expectSame(const std::string &stage)
    {
        for (std::size_t i = 0; i < queries.size(); ++i) {
            SCOPED_TRACE(stage + ": " + queries[i].what);
            const Keys expected = walked(queries[i].filter);
            QELKeySet *fresh = nullptr;
            ASSERT_EQ(qelKeyDBNewFilteredSet(db, queries[i].filter, &fresh), QELError_NoErr);
            for (QELKeySet *set : {fresh, sets[i]}) {
                EXPECT_EQ(iterated(set), expected);
                std::uint32_t count = 0;
                EXPECT_EQ(qelKeySetCount(set, &count), QELError_NoErr);
                EXPECT_EQ(count, expected.size());
                for (QELKeyObject *k : liveKeys(db))
                    EXPECT_EQ(qelKeySetIsMember(k, set) != 0,
                              std::find(expected.begin(), expected.end(), k) != expected.end());
            }
            EXPECT_EQ(qelKeySetRelease(fresh), QELError_NoErr);
        }
    }
    static Keys iterated(QELKeySet *set)
    {
        Keys out;
        QELKeyIter *it = nullptr;
        EXPECT_EQ(qelKeyIterNewOnSet(set, &it), QELError_NoErr);
        QELKeyObject *k = nullptr;
        while (qelKeyIterNext(it, QELKeyIterLevel_Key, &k) == QELError_NoErr) {
            out.push_back(k);
            QELKeyObject *u = nullptr;
            int userIDs = 0;
            while (qelKeyIterNext(it, QELKeyIterLevel_UserID, &u) == QELError_NoErr)
                ++userIDs;
            EXPECT_GT(userIDs, 0) << "a key found by user ID shows its user IDs";
        }
        // Backwards from the end gives the same keys.
        Keys back;
        while (qelKeyIterPrev(it, QELKeyIterLevel_Key, &k) == QELError_NoErr)
            back.insert(back.begin(), k);
        if (!out.empty()) {
            EXPECT_EQ(back, Keys(out.begin(), out.end() - 1)) << "from the last key back to the first";
        }
        EXPECT_EQ(qelKeyIterFree(it), QELError_NoErr);
        return out;
    }
    QELKeyObject *userIDOf(QELKeyObject *key, const std::string &text)
    {
        for (QELKeyObject *u : liveChildren(key, QELObjectType_UserID)) {
            char buffer[300];
            std::size_t n = 0;
            if (qelKeyObjGetDataProperty(u, QELProperty_UserIDName, buffer, sizeof buffer, &n) == QELError_NoErr &&
                std::string(buffer, n) == text)
                return u;
        }
        return nullptr;
    }

    QELKeyDB *db = nullptr;
    QELKeyObject *alice = nullptr;
    std::vector<Query> queries;
    std::vector<QELKeySet *> sets;
};

TEST_F(UserIDIndex, LookupsAnswerAsAWalkThroughEveryEdit)
{
    makeQueries();
    expectSame("as read");

    ASSERT_EQ(qelKeyAddUserID(alice, "New Person <new@example.org>", qelOptionPassphrase(ctx, "alice-pass"),
                              qelOptionLastOption(ctx)),
              QELError_NoErr);
    expectSame("a user ID added");

    QELKeyObject *work = userIDOf(alice, "Alice Work <alice@work.example>");
    ASSERT_NE(work, nullptr);
    ASSERT_EQ(qelKeyObjRemove(work), QELError_NoErr);
    expectSame("a user ID removed");

    QELKeyObject *bob = keyWithUserID(db, "Bob");
    ASSERT_NE(bob, nullptr);
    ASSERT_EQ(qelKeyObjRemove(bob), QELError_NoErr);
    expectSame("a key removed");

    QELKeyDB *other = openOwned(readFile(dataPath("public.gpg")));
    ASSERT_NE(other, nullptr);
    QELKeySet *added = nullptr;
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(other), db, &added), QELError_NoErr);
    EXPECT_EQ(qelKeySetRelease(added), QELError_NoErr);
    expectSame("keys imported");
    // The imported ring's Carol is found by her address.
    const auto carol = std::find_if(queries.begin(), queries.end(),
                                    [](const Query &q) { return q.what == "email carol@example.org"; });
    ASSERT_NE(carol, queries.end());
    EXPECT_EQ(walked(carol->filter).size(), 1u);
}

TEST_F(UserIDIndex, AnAddedUserIDIsFoundByNameAndAddress)
{
    const std::string added = "New Person <new@example.org>";
    for (const auto &[property, text] : {std::pair{QELProperty_UserIDName, added},
                                         std::pair{QELProperty_UserIDEmail, std::string("new@example.org")}}) {
        SCOPED_TRACE(text);
        add(text, exact(property, text));
        EXPECT_TRUE(walked(queries.back().filter).empty());
    }
    QELKeySet *before = nullptr;
    ASSERT_EQ(qelKeyDBNewFilteredSet(db, queries[0].filter, &before), QELError_NoErr);
    sets.push_back(before);
    std::uint32_t count = 1;
    ASSERT_EQ(qelKeySetCount(before, &count), QELError_NoErr);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(qelKeyAddUserID(alice, added.c_str(), qelOptionPassphrase(ctx, "alice-pass"), qelOptionLastOption(ctx)),
              QELError_NoErr);
    for (const Query &q : queries)
        EXPECT_EQ(walked(q.filter), Keys{alice}) << q.what;
    EXPECT_EQ(iterated(before), Keys{alice});
}

} // namespace
