// The user-ID index behind the filters that look keys up by an exact user ID
// or e-mail address: every such lookup, alone and inside AND and OR, answers
// what a walk over every key answers, before and after each kind of edit
// (a user ID added, revoked or removed, a key removed, keys imported, a
// commit, edits given up, the rings opened again), also for a filtered set
// made before the edit. The iterators of a filtered set (the first lives in
// the set's record) answer as any other after their set is released.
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
#include <utility>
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

// The keys a lookup by exact property finds through the public calls (a
// filter, the database's filtered set, an iterator), and those a walk over
// every key finds.
std::pair<Keys, Keys> foundAndWalked(QELContext *ctx, QELKeyDB *db, std::int32_t property, const std::string &text)
{
    QELKeyFilter *f = nullptr;
    EXPECT_EQ(qelKeyFilterNewDataProperty(ctx, property, text.data(), text.size(), QELMatchCriterion_Equal, &f),
              QELError_NoErr);
    Keys found, walked;
    QELKeySet *set = nullptr;
    QELKeyIter *it = nullptr;
    EXPECT_EQ(qelKeyDBNewFilteredSet(db, f, &set), QELError_NoErr);
    EXPECT_EQ(qelKeyIterNewOnSet(set, &it), QELError_NoErr);
    for (QELKeyObject *k = nullptr; qelKeyIterNext(it, QELKeyIterLevel_Key, &k) == QELError_NoErr;)
        found.push_back(k);
    EXPECT_EQ(qelKeyIterFree(it), QELError_NoErr);
    EXPECT_EQ(qelKeySetRelease(set), QELError_NoErr);
    for (QELKeyObject *k : liveKeys(db)) {
        qelKeyFilterClearCache(f);
        if (qelKeyFilterMatch(f, k))
            walked.push_back(k);
    }
    EXPECT_EQ(qelKeyFilterRelease(f), QELError_NoErr);
    return {found, walked};
}

class UserIDIndexFiles : public RingDirTest {
protected:
    QELKeyDB *open()
    {
        QELStatus s = 0;
        QELKeyDB *db = qelKeyDBOpenRingFiles(ctx, pub, sec, QELKeyDBOpen_Writable, &s);
        EXPECT_NE(db, nullptr) << s;
        return db;
    }
    // Every lookup of the stage answers as the walk; returns how many keys
    // the first one found.
    std::size_t expectAsWalked(QELKeyDB *db, const std::string &stage)
    {
        std::size_t first = 0;
        for (const auto &[property, text] : lookups) {
            SCOPED_TRACE(stage + ": " + text);
            const auto [found, walked] = foundAndWalked(ctx, db, property, text);
            EXPECT_EQ(found, walked);
            if (&text == &lookups.front().second)
                first = found.size();
        }
        return first;
    }

    QELFileSpec *pub = nullptr;
    QELFileSpec *sec = nullptr;
    const std::vector<std::pair<std::int32_t, std::string>> lookups = {
        {QELProperty_UserIDName, "New Person <new@example.org>"},
        {QELProperty_UserIDEmail, "new@example.org"},
        {QELProperty_UserIDName, "Alice Work <alice@work.example>"},
        {QELProperty_UserIDEmail, "alice@work.example"},
        {QELProperty_UserIDEmail, "bob@example.org"},
    };
};

TEST_F(UserIDIndexFiles, LookupsFollowCommitsGivenUpEditsAndAReopen)
{
    pub = spec("pubring.pkr", {});
    sec = spec("secring.skr", readFile(dataPath("keyedit_secret.gpg")));
    QELKeyDB *db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(expectAsWalked(db, "as read"), 0u);
    QELKeyObject *alice = keyWithUserID(db, "Alice");
    ASSERT_NE(alice, nullptr);
    ASSERT_EQ(qelKeyAddUserID(alice, "New Person <new@example.org>", qelOptionPassphrase(ctx, "alice-pass"),
                              qelOptionLastOption(ctx)),
              QELError_NoErr);
    EXPECT_EQ(expectAsWalked(db, "a user ID added"), 1u);
    ASSERT_EQ(qelKeyDBCommit(db), QELError_NoErr);
    EXPECT_EQ(expectAsWalked(db, "committed"), 1u);

    // A user ID revoked: its certification's revocation joins the tree.
    QELKeyObject *work = nullptr;
    for (QELKeyObject *u : liveChildren(alice, QELObjectType_UserID)) {
        char text[300];
        std::size_t n = 0;
        if (qelKeyObjGetDataProperty(u, QELProperty_UserIDName, text, sizeof text, &n) == QELError_NoErr &&
            std::string(text, n) == "Alice Work <alice@work.example>")
            work = u;
    }
    ASSERT_NE(work, nullptr);
    const auto sigs = liveChildren(work, QELObjectType_Signature);
    ASSERT_FALSE(sigs.empty());
    ASSERT_EQ(qelSigRevoke(sigs.front(), qelOptionPassphrase(ctx, "alice-pass"), qelOptionLastOption(ctx)),
              QELError_NoErr);
    expectAsWalked(db, "a user ID revoked");

    // Edits given up stay in memory until the rings are read again.
    QELKeyObject *bob = keyWithUserID(db, "Bob");
    ASSERT_NE(bob, nullptr);
    ASSERT_EQ(qelKeyObjRemove(bob), QELError_NoErr);
    expectAsWalked(db, "a key removed");
    ASSERT_EQ(qelKeyDBDiscardChanges(db), QELError_NoErr);
    expectAsWalked(db, "edits given up");
    ASSERT_EQ(qelKeyDBRelease(db), QELError_NoErr);

    db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(expectAsWalked(db, "opened again"), 1u) << "the committed user ID is found";
    EXPECT_EQ(foundAndWalked(ctx, db, QELProperty_UserIDEmail, "bob@example.org").first.size(), 1u)
        << "the key removed without a commit is back";
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}

// The first iterator of a filtered set lives in the set's record, a second
// in its own: each is refused once freed, the set once released and no
// iterator holds it any more, whichever goes last.
TEST_F(UserIDIndex, IteratorsOfAFilteredSetOutliveItsRelease)
{
    const std::string text = "alice@example.org";
    QELKeyFilter *f = exact(QELProperty_UserIDEmail, text);
    add(text, f);
    const Keys expected = walked(f);
    ASSERT_EQ(expected.size(), 1u);
    for (int freedFirst = 0; freedFirst < 2; ++freedFirst) {
        SCOPED_TRACE(freedFirst);
        QELKeySet *set = nullptr;
        QELKeyIter *first = nullptr, *second = nullptr, *copy = nullptr;
        ASSERT_EQ(qelKeyDBNewFilteredSet(db, f, &set), QELError_NoErr);
        ASSERT_EQ(qelKeyIterNewOnSet(set, &first), QELError_NoErr);
        ASSERT_EQ(qelKeyIterNewOnSet(set, &second), QELError_NoErr);
        QELKeyObject *k = nullptr;
        ASSERT_EQ(qelKeyIterNext(first, QELKeyIterLevel_Key, &k), QELError_NoErr);
        EXPECT_EQ(k, expected.front());
        ASSERT_EQ(qelKeyIterCopy(first, &copy), QELError_NoErr);
        EXPECT_EQ(qelKeySetRelease(set), QELError_NoErr);
        // The iterators hold the set: they still walk it.
        EXPECT_EQ(qelKeyIterNext(second, QELKeyIterLevel_Key, &k), QELError_NoErr);
        EXPECT_EQ(k, expected.front());
        EXPECT_EQ(qelKeyIterNext(copy, QELKeyIterLevel_Key, &k), QELError_EndOfIteration);
        QELKeyIter *const order[2][3] = {{first, second, copy}, {copy, second, first}};
        for (QELKeyIter *it : order[freedFirst]) {
            EXPECT_EQ(qelKeyIterFree(it), QELError_NoErr);
            EXPECT_EQ(qelKeyIterNext(it, QELKeyIterLevel_Key, &k), QELError_BadParams);
            EXPECT_EQ(qelKeyIterFree(it), QELError_BadParams);
        }
        std::uint32_t count = 0;
        EXPECT_EQ(qelKeySetCount(set, &count), QELError_NoKeyDB) << "released, and held no more";
    }
}

} // namespace
