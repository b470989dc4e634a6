// Key filters: construction, reference counting of combined filters and the
// four query writers, with values that need escaping.
#include "qelContextInternal.h"
#include "qelKeyFilterInternal.h"
#include "qelKeyIDInternal.h"
#include "qelMemoryInternal.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Registers a home environment for the suite, then checks key filters through a fixture that opens
// a context per test and wraps each constructor in a helper that expects success. Tests cover
// three things: the kind each constructor assigns per property, that combiners take over the
// caller's references even when they fail, and the text four query writers produce, including
// escaping and error statuses. The write helper is how most filters leave a test. It runs a
// writer, frees the text it returns and releases the filter, so any filter built as an argument to
// write needs no further release.
const auto *const gEnv = qeltest::addHomeEnvironment("qelkeyfilter", qeltest::HomeEnvironment::SDK::Up);

class KeyFilter : public ::testing::Test {
protected:
    // ASSERT in SetUp stops the test before any helper can use a null context_.
    void SetUp() override { ASSERT_EQ(qelContextNew(QELSDKVersion, &context_), QELError_NoErr); }
    void TearDown() override { EXPECT_EQ(qelContextFree(context_), QELError_NoErr); }

    // Passes a pointer and a size rather than a C string, so embedded NUL bytes reach the filter.
    // The criterion is passed through unchanged.
    QELKeyFilter *data(std::int32_t property, const std::string &value, std::int32_t criterion)
    {
        QELKeyFilter *f = nullptr;
        EXPECT_EQ(qelKeyFilterNewDataProperty(context_, property, value.data(), value.size(), criterion, &f),
                  QELError_NoErr);
        return f;
    }
    // Turns hex into bytes two digits at a time, so "89abcdef" gives 0x89 0xAB 0xCD 0xEF. It
    // builds a key ID from those bytes and wraps it as an Equal data filter. The buffer holds 8
    // bytes, so callers pass at most 16 hex digits.
    QELKeyFilter *keyID(std::int32_t property, const std::string &hexBytes)
    {
        std::uint8_t bytes[8];
        for (std::size_t i = 0; i < hexBytes.size() / 2; ++i)
            bytes[i] = std::uint8_t(std::stoi(hexBytes.substr(2 * i, 2), nullptr, 16));
        QELKeyID id;
        EXPECT_EQ(qelKeyIDFromData(bytes, std::uint32_t(hexBytes.size() / 2), 1, &id), QELError_NoErr);
        QELKeyFilter *f = nullptr;
        // The filter data is the whole QELKeyID struct, not the raw bytes.
        EXPECT_EQ(qelKeyFilterNewDataProperty(context_, property, &id, sizeof id, QELMatchCriterion_Equal, &f),
                  QELError_NoErr);
        return f;
    }
    QELKeyFilter *number(std::int32_t property, std::int32_t value, std::int32_t criterion)
    {
        QELKeyFilter *f = nullptr;
        EXPECT_EQ(qelKeyFilterNewNumberProperty(context_, property, value, criterion, &f), QELError_NoErr);
        return f;
    }
    // Boolean filters take no criterion; the kinds test expects them to come out as Equal.
    QELKeyFilter *boolean(std::int32_t property, std::uint8_t value)
    {
        QELKeyFilter *f = nullptr;
        EXPECT_EQ(qelKeyFilterNewBoolProperty(context_, property, value, &f), QELError_NoErr);
        return f;
    }
    QELKeyFilter *time(std::int32_t property, QELTime t, std::int32_t criterion)
    {
        QELKeyFilter *f = nullptr;
        EXPECT_EQ(qelKeyFilterNewTimeProperty(context_, property, t, criterion, &f), QELError_NoErr);
        return f;
    }

    // The text of a writer (empty on failure) and its status; releases f.
    std::string write(QELStatus (*writer)(QELKeyFilter *, char **), QELKeyFilter *f, QELStatus *status = nullptr)
    {
        // Seeded with a non-null pointer so the failure branch can show that the writer set the
        // output to nullptr rather than leaving it untouched.
        char *text = reinterpret_cast<char *>(this);
        QELStatus s = writer(f, &text);
        if (status != nullptr)
            *status = s;
        std::string out;
        // Only a successful writer hands back text to copy and free with qelMemFree. Both failure
        // and empty success yield "", so callers that need to tell them apart pass status.
        if (s == QELError_NoErr) {
            out = text;
            EXPECT_EQ(qelMemFree(text), QELError_NoErr);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        // The filter is released on both paths, so callers never release a filter they pass to
        // write.
        EXPECT_EQ(qelKeyFilterRelease(f), QELError_NoErr);
        return out;
    }

    QELContext *context_ = nullptr;
};

// Each row pairs a property with the kinds expected from the data, number, time and bool
// constructors, in that order. Properties 20 and 402 share one set of kinds, and the other rows
// each get their own.
TEST_F(KeyFilter, KindsFollowThePropertyRanges)
{
    struct Row {
        std::int32_t property;
        std::int32_t dataKind, numberKind, timeKind, boolKind;
    } rows[] = {
        {20, 50, 51, 52, 53}, {402, 50, 51, 52, 53}, {600, 62, 63, 64, 65},
        {1200, 54, 55, 56, 57}, {1600, 58, 59, 60, 61},
    };
    for (const Row &r : rows) {
        QELKeyFilter *f = data(r.property, "x", 1);
        EXPECT_EQ(f->kind, r.dataKind);
        EXPECT_EQ(qelKeyFilterRelease(f), QELError_NoErr);
        f = number(r.property, 1, 1);
        EXPECT_EQ(f->kind, r.numberKind);
        EXPECT_EQ(qelKeyFilterRelease(f), QELError_NoErr);
        f = time(r.property, 1, 1);
        EXPECT_EQ(f->kind, r.timeKind);
        EXPECT_EQ(qelKeyFilterRelease(f), QELError_NoErr);
        f = boolean(r.property, 1);
        EXPECT_EQ(f->kind, r.boolKind);
        EXPECT_EQ(f->criterion, QELMatchCriterion_Equal);
        EXPECT_EQ(qelKeyFilterRelease(f), QELError_NoErr);
    }
    // Same sentinel as in write: a failing constructor must reset its output to nullptr.
    QELKeyFilter *f = reinterpret_cast<QELKeyFilter *>(this);
    EXPECT_EQ(qelKeyFilterNewBoolProperty(nullptr, 100, 1, &f), QELError_BadParams);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(qelKeyFilterNewBoolProperty(context_, 100, 1, nullptr), QELError_BadParams);
    // Null data with a nonzero length is refused.
    EXPECT_EQ(qelKeyFilterNewDataProperty(context_, 1200, nullptr, 3, 1, &f), QELError_BadParams);
    EXPECT_EQ(qelKeyFilterRelease(nullptr), QELError_BadParams);
    // this is not a filter, and the call is expected to return BadParams.
    EXPECT_EQ(qelKeyFilterSetOwnLevel(reinterpret_cast<QELKeyFilter *>(this), 1), QELError_BadParams);
}

TEST_F(KeyFilter, CombinersTakeOverTheirOperands)
{
    QELKeyFilter *a = boolean(QELProperty_IsSecret, 1), *b = boolean(QELProperty_IsRevoked, 0);
    ASSERT_EQ(qelKeyFilterAddRef(a), QELError_NoErr); // keep a alive to watch it
    QELKeyFilter *both = nullptr;
    // a holds two references after the AddRef; And takes one of them and b's only one.
    ASSERT_EQ(qelKeyFilterAnd(a, b, &both), QELError_NoErr);
    // The references given become the combined filter's holds.
    EXPECT_EQ(a->refCount, 1);
    EXPECT_EQ(a->holds, 1);
    EXPECT_EQ(both->first.operand, a);
    EXPECT_EQ(both->second.operand, b);
    // Releasing the combination drops its hold on a, which survives on the reference added above.
    EXPECT_EQ(qelKeyFilterRelease(both), QELError_NoErr);
    EXPECT_EQ(a->refCount, 1);
    EXPECT_EQ(a->holds, 0);

    // An invalid second operand: -12000 and the valid one is given up.
    ASSERT_EQ(qelKeyFilterAddRef(a), QELError_NoErr);
    QELKeyFilter *out = reinterpret_cast<QELKeyFilter *>(this);
    // Or fails but still consumes the reference it was given, so a's count goes from 2 back to 1.
    EXPECT_EQ(qelKeyFilterOr(a, reinterpret_cast<QELKeyFilter *>(this), &out), QELError_BadParams);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(a->refCount, 1);
    ASSERT_EQ(qelKeyFilterAddRef(a), QELError_NoErr);
    // A null output makes Not fail, and it too gives up the reference it was handed.
    EXPECT_EQ(qelKeyFilterNot(a, nullptr), QELError_BadParams);
    EXPECT_EQ(a->refCount, 1);
    EXPECT_EQ(qelKeyFilterRelease(a), QELError_NoErr);
}

// Each case's filter is built when the array is initialised and released by write in the loop,
// including the cases expected to fail. Successful text is wrapped as (&...(qelDisabled=0)).
TEST_F(KeyFilter, KeyServerLDAPText)
{
    // GreaterOrEqual on bits is written as an OR of >= and = with the value zero-padded to five
    // digits (2048 becomes 02048). A creation time of 86400*365 seconds, one non-leap year, prints
    // as 19710101000000Z. A zero time and a fingerprint add no clause, leaving only the disabled
    // test.
    struct Case {
        const char *name;
        QELKeyFilter *filter;
        const char *text;
        QELStatus status;
    } cases[] = {
        {"revoked", boolean(QELProperty_IsRevoked, 1), "(&(qelRevoked=1)(qelDisabled=0))", QELError_NoErr},
        {"key ID 8", keyID(QELProperty_KeyID, "0123456789ABCDEF"), "(&(qelCertID=0123456789ABCDEF)(qelDisabled=0))",
         QELError_NoErr},
        {"key ID 4", keyID(QELProperty_KeyID, "89abcdef"), "(&(qelKeyID=89ABCDEF)(qelDisabled=0))", QELError_NoErr},
        {"algorithm", number(QELProperty_Algorithm, 17, 4), "(&(qelKeyType=DSS/DH)(qelDisabled=0))", QELError_NoErr},
        {"algorithm 0", number(QELProperty_Algorithm, 0, 1), "", QELError_BadFilterCriterion},
        {"bits", number(QELProperty_Bits, 2048, QELMatchCriterion_GreaterOrEqual),
         "(&(|(qelKeySize>=02048)(qelKeySize=02048))(qelDisabled=0))", QELError_NoErr},
        {"bits contains", number(QELProperty_Bits, 2048, 4), "", QELError_BadFilterCriterion},
        {"creation", time(QELProperty_Creation, 86400 * 365, QELMatchCriterion_LessOrEqual),
         "(&(|(qelKeyCreateTime<=19710101000000Z)(qelKeyCreateTime=19710101000000Z))(qelDisabled=0))",
         QELError_NoErr},
        {"creation 0", time(QELProperty_Creation, 0, 1), "(&(qelDisabled=0))", QELError_NoErr},
        {"name", data(QELProperty_UserIDName, "Bob (work) *", QELMatchCriterion_Contains),
         "(&(qelUserID=*Bob \\28work\\29 \\2a*)(qelDisabled=0))", QELError_NoErr},
        {"name wildcard", data(QELProperty_UserIDName, "*", QELMatchCriterion_Contains),
         "(&(qelUserID=*)(qelDisabled=0))", QELError_NoErr},
        {"email", data(QELProperty_UserIDEmail, "a\\b@x", QELMatchCriterion_Equal),
         "(&(qelUserID=*<a\\5cb@x>*)(qelDisabled=0))", QELError_NoErr},
        {"user-ID number", number(QELProperty_UserIDValidity, 1, 1), "", QELError_BadFilterType},
        {"fingerprint", data(QELProperty_Fingerprint, "abc", 1), "(&(qelDisabled=0))", QELError_NoErr},
    };
    // Escaping turns ( ) * into \28 \29 \2a and a backslash into \5c. Contains wraps the value in
    // *...*, and an email is wrapped as *<...>*. A lone * value stays as the bare wildcard. An
    // 8-byte key ID is written as qelCertID with 16 hex digits and a 4-byte one as qelKeyID, both
    // upper-cased.
    for (const Case &c : cases) {
        QELStatus s = 0;
        EXPECT_EQ(write(qelKeyFilterToLDAPQuery, c.filter, &s), c.text) << c.name;
        EXPECT_EQ(s, c.status) << c.name;
    }
    // A tree that tests the disabled state is not wrapped.
    QELKeyFilter *either = nullptr, *neither = nullptr;
    // Or consumes both bool filters and Not consumes either, so the single write below releases
    // the whole tree.
    ASSERT_EQ(qelKeyFilterOr(boolean(QELProperty_IsRevoked, 1), boolean(QELProperty_IsDisabled, 1), &either),
              QELError_NoErr);
    ASSERT_EQ(qelKeyFilterNot(either, &neither), QELError_NoErr);
    EXPECT_EQ(write(qelKeyFilterToLDAPQuery, neither), "(!(|(qelRevoked=1)(qelDisabled=1)))");
}

TEST_F(KeyFilter, DirectoryTextGrowsAndEscapes)
{
    // Equal puts no wildcards around the value, and * ( ) are still escaped.
    EXPECT_EQ(write(qelKeyFilterToDirectoryQuery, data(QELProperty_UserIDName, "J*n (x)", QELMatchCriterion_Equal)),
              "(cn=J\\2an \\28x\\29)");
    // An empty Contains value collapses to the bare wildcard.
    EXPECT_EQ(write(qelKeyFilterToDirectoryQuery, data(QELProperty_UserIDName, "", QELMatchCriterion_Contains)),
              "(cn=*)");
    // An email filter yields no directory text; its status is not checked here.
    EXPECT_EQ(write(qelKeyFilterToDirectoryQuery, data(QELProperty_UserIDEmail, "a@b", 1)), "");
    // A NUL inside the value is escaped as \00 instead of ending it, which relies on the
    // pointer-and-size helper.
    std::string nul("a\0b", 3);
    EXPECT_EQ(write(qelKeyFilterToDirectoryQuery, data(QELProperty_UserIDName, nul, 1)), "(cn=a\\00b)");
    QELStatus s = 0;
    EXPECT_EQ(write(qelKeyFilterToDirectoryQuery, boolean(QELProperty_IsSecret, 1), &s), "");
    EXPECT_EQ(s, QELError_FilterNotSupportedBySchema);
    EXPECT_EQ(write(qelKeyFilterToDirectoryQuery, number(QELProperty_SigAlgorithm, 1, 1), &s), "");
    EXPECT_EQ(s, QELError_BadFilterType);

    // Values and trees far beyond a fixed scratch area.
    const std::string longName(3000, '(');
    // Each ( escapes to three characters, so this value alone gives 9000.
    QELKeyFilter *tree = data(QELProperty_UserIDName, longName, QELMatchCriterion_Contains);
    for (int i = 0; i < 40; ++i) {
        QELKeyFilter *next = nullptr;
        // Or takes the previous tree as its first operand and consumes it, so only the final tree
        // is released, and the text nests to the left.
        ASSERT_EQ(qelKeyFilterOr(tree, data(QELProperty_UserIDName, std::string(100, 'x'), 1), &next),
                  QELError_NoErr);
        tree = next;
    }
    const std::string text = write(qelKeyFilterToDirectoryQuery, tree);
    // Each of the 40 Or nodes adds "(|" and ")", which is 3 characters. The innermost leaf is
    // "(cn=*", then 3000 × "\28", then "*)", which is 9007. Each of the 40 later leaves is "(cn="
    // plus 100 x plus ")", which is 105. The total is 120 + 9007 + 4200 = 13327.
    EXPECT_EQ(text.size(), 40 * (2 + 1) + (6 + 3 * 3000 + 1) + 40 * (4 + 100 + 1));
    // Each new Or wraps the old tree first, so the text opens with nested "(|" prefixes.
    EXPECT_EQ(text.find("(|(|"), 0u);
}

TEST_F(KeyFilter, HTTPAndHexQueries)
{
    // Only the last four of the eight ID bytes appear, as 0x89ABCDEF.
    EXPECT_EQ(write(qelKeyFilterToHTTPQuery, keyID(QELProperty_KeyID, "0123456789ABCDEF")),
              "exact=off&search=0x89ABCDEF");
    // Space becomes +, and < + @ . > become %3C %2B %40 %2E %3E.
    EXPECT_EQ(write(qelKeyFilterToHTTPQuery, data(QELProperty_UserIDName, "Ann Lee <a+l@x.org>", 4)),
              "exact=off&search=Ann+Lee+%3Ca%2Bl%40x%2Eorg%3E");
    QELStatus s = 0;
    // The same name with a different criterion is refused as unsupported over HTTP.
    EXPECT_EQ(write(qelKeyFilterToHTTPQuery, data(QELProperty_UserIDName, "Ann", 1), &s), "");
    EXPECT_EQ(s, QELError_FilterNotSupportedByHTTP);
    EXPECT_EQ(write(qelKeyFilterToHTTPQuery, time(QELProperty_Creation, 5, 1), &s), "");
    EXPECT_EQ(s, QELError_BadFilterType);
    // Key-ID data shorter than a key ID is refused without reading past it.
    EXPECT_EQ(write(qelKeyFilterToHTTPQuery, data(QELProperty_KeyID, "\x01\x08", 1), &s), "");
    EXPECT_EQ(s, QELError_BadParams);
    EXPECT_EQ(write(qelKeyFilterToLDAPQuery, data(QELProperty_KeyID, "\x01\x08", 1), &s), "");
    EXPECT_EQ(s, QELError_BadParams);

    // Bytes are written as upper-case hex after the property's prefix.
    EXPECT_EQ(write(qelKeyFilterToHexQuery, data(QELProperty_Fingerprint, "\x01\xab\xff", 4)), "md5=01ABFF");
    EXPECT_EQ(write(qelKeyFilterToHexQuery, data(QELProperty_SPKIHash, "\x10", 1)), "cnk=10");
    // A key-ID filter has no hex query form.
    EXPECT_EQ(write(qelKeyFilterToHexQuery, data(QELProperty_KeyID, "\x10", 1), &s), "");
    EXPECT_EQ(s, QELError_FilterNotExpressible);
}

} // namespace
