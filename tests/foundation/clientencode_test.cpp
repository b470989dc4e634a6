// Option constructors: kinds, stored values, argument checks, sentinels and
// the references that options on key sets and databases hold.
#include "qelClientEncodeInternal.h"
#include "qelContextInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeySetInternal.h"
#include "qelSDK.h"
#include "qelTestEnv.h"
#include "qelTestMemory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The call runs during static initialization, before any test. The pointer only keeps its result.
const auto *const g_env =
    qeltest::addHomeEnvironment("qelclientencode_test", qeltest::HomeEnvironment::SDK::Up);

// Each test gets a fresh context in SetUp, and TearDown frees it, ignoring the status.
class ClientEncodeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qelContextNew(QELSDKVersion, &ctx), QELError_NoErr); }
    void TearDown() override { static_cast<void>(qelContextFree(ctx)); }

    // The single item of a constructor's list; frees the list.
    QELOptionItem only(QELOptionList *list, bool keep = false)
    {
        // The item is zeroed so a sentinel list yields a blank item after the recorded failure.
        QELOptionItem item{};
        EXPECT_TRUE(qelOptionListIsReal(list));
        if (!qelOptionListIsReal(list))
            return item;
        EXPECT_EQ(qelOptionListGetItem(list, 0, false, &item), 0);
        // Pass keep when the item's value points into storage the list owns, such as a comment
        // string or a record. Free the list only after reading it.
        if (!keep)
            qelOptionListFree(list);
        return item;
    }
    // A failing constructor returns a sentinel value instead of a real list, so the result is
    // compared as an integer.
    static std::intptr_t sentinel(QELOptionList *list) { return reinterpret_cast<std::intptr_t>(list); }

    QELContext *ctx = nullptr;
};

// Ranges shown by the table are: hash 1..3, line end 1..3, line flags 4 but not 3 or 7, at least
// 512 bits for algorithm 17 and 163 for 18, user ID length 1..255, and trust level 7 but not 0.
// Null context, handler, input or key set also give the sentinel.
TEST_F(ClientEncodeTest, RangeChecksGiveTheBadParametersSentinel)
{
    struct Case { const char *what; QELOptionList *list; bool ok; };
    char uid[256];
    // The buffer has no terminator, so the length argument alone decides the user ID.
    std::memset(uid, 'u', sizeof uid);
    const Case cases[] = {
        {"hash 0", qelOptionHashAlgorithm(ctx, 0), false},
        {"hash 1", qelOptionHashAlgorithm(ctx, 1), true},
        {"hash 3", qelOptionHashAlgorithm(ctx, 3), true},
        {"hash 4", qelOptionHashAlgorithm(ctx, 4), false},
        {"line end 0", qelOptionOutputLineEnd(ctx, 0), false},
        {"line end 3", qelOptionOutputLineEnd(ctx, 3), true},
        {"line end 4", qelOptionOutputLineEnd(ctx, 4), false},
        {"line flags 3", qelOptionLineEndFlags(ctx, 3), false},
        {"line flags 7", qelOptionLineEndFlags(ctx, 7), false},
        {"line flags 4", qelOptionLineEndFlags(ctx, 4), true},
        {"DSA 511 bits", qelOptionKeyGenParams(ctx, 17, 511, 0), false},
        {"DSA 512 bits", qelOptionKeyGenParams(ctx, 17, 512, 0), true},
        {"alg 18 162 bits", qelOptionKeyGenParams(ctx, 18, 162, 0), false},
        {"alg 18 163 bits", qelOptionKeyGenParams(ctx, 18, 163, 0), true},
        {"user ID 0", qelOptionUserID(ctx, uid, 0), false},
        {"user ID 255", qelOptionUserID(ctx, uid, 255), true},
        {"user ID 256", qelOptionUserID(ctx, uid, 256), false},
        {"trust level 0", qelOptionTrustSignature(ctx, 1, 0), false},
        {"trust level 7", qelOptionTrustSignature(ctx, 1, 7), true},
        {"no context", qelOptionTextMode(nullptr, 1), false},
        {"null handler", qelOptionEventHandler(ctx, nullptr, nullptr), false},
        {"null input", qelOptionInputBuffer(ctx, nullptr, 4), false},
        {"null key set", qelOptionExportKeySet(ctx, nullptr), false},
    };
    for (const Case &c : cases) {
        if (c.ok) {
            EXPECT_TRUE(qelOptionListIsReal(c.list)) << c.what;
            // Only real lists are freed; sentinels are not lists.
            qelOptionListFree(c.list);
        } else {
            EXPECT_EQ(sentinel(c.list), QELOptionSentinel_BadParams) << c.what;
        }
    }
}

TEST_F(ClientEncodeTest, ValuesAreStoredAsTheirKindsSay)
{
    // An argument of 0x100 is expected to be stored as 0 with size 4, so the stored value is not
    // the raw argument.
    QELOptionItem flag = only(qelOptionArmorOutput(ctx, 0x100));
    EXPECT_EQ(flag.kind, QELOption_ArmorOutput);
    EXPECT_EQ(flag.value, 0u);
    EXPECT_EQ(flag.size, 4u);
    EXPECT_EQ(only(qelOptionTextMode(ctx, 2)).value, 2u);
    EXPECT_EQ(only(qelOptionInt66(ctx, 255)).kind, QELOption_ExportFormat);

    QELOptionList *comment = qelOptionCommentString(ctx, "hello");
    QELOptionItem c = only(comment, true);
    // The comment value is a pointer to a copy held by the list, which is why the list is freed
    // only after the comparison.
    EXPECT_EQ(c.size, 6u); // with the NUL
    EXPECT_STREQ(reinterpret_cast<const char *>(static_cast<std::uintptr_t>(c.value)), "hello");
    qelOptionListFree(comment);

    QELOptionItem pass = only(qelOptionPassphrase(ctx, "secret"));
    EXPECT_EQ(pass.kind, QELOption_Passphrase);
    EXPECT_EQ(pass.size, 6u); // without the NUL

    std::uint64_t headerLength = 7;
    char boundary[8] = "x";
    // With flags 0, the length and boundary pointers given are not recorded.
    QELOptionList *mime = qelOptionMimeEncoding(ctx, 0, &headerLength, boundary);
    QELOptionItem m = only(mime, true);
    void *first = nullptr, *second = nullptr, *third = nullptr;
    ASSERT_EQ(qelOptionGetRecord3(&m, &first, &second, &third), 0);
    EXPECT_EQ(second, nullptr); // flag clear: no pointers stored
    EXPECT_EQ(third, nullptr);
    qelOptionListFree(mime);

    std::uint64_t used = 99;
    char buffer[16];
    QELOptionList *out = qelOptionOutputBuffer(ctx, buffer, sizeof buffer, &used);
    // The constructor resets the caller's used count to 0 before any output is written.
    EXPECT_EQ(used, 0u);
    QELOptionItem o = only(out, true);
    ASSERT_EQ(qelOptionGetRecord3(&o, &first, &second, &third), 0);
    EXPECT_EQ(first, buffer);
    EXPECT_EQ(third, &used);
    qelOptionListFree(out);
}

TEST_F(ClientEncodeTest, KeySetAndDatabaseOptionsHoldReferences)
{
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemoryLocal(ctx, &db), 0);
    QELKeySet *set = nullptr;
    ASSERT_EQ(qelKeyDBNewKeySet(db, &set), 0);
    // Held apart from the caller's reference (which a release gives up).
    QELOptionList *list = qelOptionExportKeySet(ctx, set);
    // The option does not add to refCount. It counts a separate hold, which each copy of the list
    // adds to and each free gives back.
    EXPECT_EQ(set->refCount, 1);
    EXPECT_EQ(set->holds, 1);
    QELOptionList *copy = nullptr;
    ASSERT_EQ(qelOptionListCopyPublic(list, &copy), 0);
    EXPECT_EQ(set->holds, 2);
    EXPECT_EQ(qelOptionListFreePublic(copy), 0);
    qelOptionListFree(list);
    EXPECT_EQ(set->refCount, 1);
    EXPECT_EQ(set->holds, 0);

    QELOptionList *revokers = qelOptionRevocationKeys(ctx, set);
    EXPECT_EQ(set->holds, 1);
    qelOptionListFree(revokers);
    EXPECT_EQ(set->refCount, 1);
    EXPECT_EQ(set->holds, 0);

    QELOptionList *target = qelOptionTargetKeyDB(ctx, db);
    // A database option adds both a reference and an SDK reference, and freeing the list removes
    // both.
    EXPECT_EQ(db->refCount, 2);
    EXPECT_EQ(db->sdkRefs, 1);
    qelOptionListFree(target);
    EXPECT_EQ(db->refCount, 1);
    EXPECT_EQ(db->sdkRefs, 0);
    // The caller's own references are given up last, after every option list is gone.
    EXPECT_EQ(qelKeySetRelease(set), 0);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
}

// An option on a set or database that memory refuses (its node, or the
// record naming the set) leaves the caller's references as they were: it
// let go a reference it had not yet taken, and the caller's set or
// database was freed under it.
TEST_F(ClientEncodeTest, OptionsMemoryRefusesLeaveTheCallersReferences)
{
    // The context uses a test heap so single allocations can be refused on demand.
    qeltest::TestHeap heap;
    QELContextParams params{QELSDKVersion, heap.make()};
    QELContext *own = nullptr;
    ASSERT_EQ(qelContextNewCustom(&params, &own), QELError_NoErr);
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemoryLocal(own, &db), 0);
    QELKeySet *set = nullptr;
    ASSERT_EQ(qelKeyDBNewKeySet(db, &set), 0);
    const struct {
        const char *what;
        QELOptionList *(*make)(QELContext *, QELKeyDB *, QELKeySet *);
    } options[] = {
        {"export set", [](QELContext *c, QELKeyDB *, QELKeySet *s) { return qelOptionExportKeySet(c, s); }},
        {"encrypt to set", [](QELContext *c, QELKeyDB *, QELKeySet *s) { return qelOptionEncryptToKeySet(c, s); }},
        {"revokers", [](QELContext *c, QELKeyDB *, QELKeySet *s) { return qelOptionRevocationKeys(c, s); }},
        {"subpacket 10", [](QELContext *c, QELKeyDB *, QELKeySet *s) { return qelOptionSubpacket10Keys(c, s, 128); }},
        {"database", [](QELContext *c, QELKeyDB *d, QELKeySet *) { return qelOptionKeyDB(c, d); }},
        {"target", [](QELContext *c, QELKeyDB *d, QELKeySet *) { return qelOptionTargetKeyDB(c, d); }},
    };
    // These are the baselines that every attempt, refused or not, must leave unchanged.
    const auto setRefs = set->refCount, dbRefs = db->refCount;
    for (const auto &option : options) {
        int refused = 0;
        for (long n = 1; n <= 4; ++n) {
            // The countdown is set only while the option is built and cleared before any free, so
            // refusals hit the constructor alone. n runs 1..4 to reach each allocation it makes.
            heap.countdown = n;
            QELOptionList *list = option.make(own, db, set);
            heap.countdown = 0;
            if (qelOptionListIsReal(list))
                qelOptionListFree(list);
            else
                ++refused;
            EXPECT_EQ(set->refCount, setRefs) << option.what << ", allocation " << n;
            EXPECT_EQ(set->holds, 0) << option.what << ", allocation " << n;
            EXPECT_EQ(db->refCount, dbRefs) << option.what << ", allocation " << n;
            EXPECT_EQ(db->sdkRefs, 0) << option.what << ", allocation " << n;
            // Taking back a reference that was never taken could close the caller's database,
            // which this check rules out.
            EXPECT_FALSE(db->closed) << option.what << ", allocation " << n;
        }
        // At least one of the four countdowns must refuse, or the test never reached a failure
        // path.
        EXPECT_GE(refused, 1) << option.what;
    }
    EXPECT_EQ(qelKeySetRelease(set), 0);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    // Databases left unreferenced are closed before the context is freed.
    static_cast<void>(qelKeyDBCloseUnreferencedLocal(own));
    EXPECT_EQ(qelContextFree(own), 0);
}

TEST_F(ClientEncodeTest, NestedOptionsTakeOverTheirLists)
{
    // The outer option takes over the argument lists, so only the outer list is freed.
    // qelOptionLastOption ends the argument list.
    QELOptionList *nested = qelOptionConventionalEncrypt(ctx, qelOptionPassphrase(ctx, "pw"),
                                                         qelOptionCipherAlgorithm(ctx, 3),
                                                         qelOptionLastOption(ctx));
    QELOptionItem item = only(nested, true);
    EXPECT_EQ(item.kind, QELOption_ConventionalEncrypt);
    ASSERT_NE(item.nested, nullptr);
    QELOptionItem inner{};
    // The nested list is searched by kind, and the cipher option keeps its value 3.
    EXPECT_EQ(qelOptionListFindOne(item.nested, QELOption_CipherAlgorithm, &inner), 0);
    EXPECT_EQ(inner.value, 3u);
    qelOptionListFree(nested);
    // A bad key frees the argument lists and gives the sentinel.
    QELOptionList *bad = qelOptionSignWithKey(ctx, nullptr, qelOptionTextMode(ctx, 1),
                                              qelOptionLastOption(ctx));
    EXPECT_EQ(sentinel(bad), QELOptionSentinel_BadParams);
}

} // namespace
