// The DER element reader under each set of rules its callers use: what it
// accepts, what the element spans, and that a refused element leaves the
// cursor where it was.
#include "qelDERElementInternal.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using qel::DERIndefinite;
using qel::DERRules;

// Certificates as met in the field; PBES2 parameters; one name value in the
// minimal form; streamed PKCS #7 (at most two indefinite elements open here).
constexpr const DERRules &kLenient = qel::kDERRulesLenient;
// The three shared rule sets are used by reference, so these rows test exactly the rules the
// callers get.
constexpr const DERRules &kShort = qel::kDERRulesShortLength;
constexpr const DERRules &kMinimal = qel::kDERRulesMinimal;
// Rules of this test's own: lengths of up to 8 octets and indefinite lengths, with at most two
// indefinite elements open at once; the row "indefinite, too deep" opens three and is refused.
constexpr DERRules kStreamed{.maxLengthOctets = 8, .indefinite = DERIndefinite::Open, .maxOpen = 2};

// Turns spaced hex text into octets: spaces are dropped and each pair of digits becomes one octet,
// so "04 02 aa" gives {0x04, 0x02, 0xaa}. An empty string gives no octets, a trailing odd digit is
// dropped, and std::stoul throws on a character that is not a hex digit.
std::vector<std::uint8_t> hex(const std::string &text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// One case of the table. An accepted element spans at least its identifier and one length octet,
// so a whole of 0 cannot be mistaken for an accepted element.
struct Row {
    const char *what;
    const DERRules *rules;
    const char *bytes;
    std::size_t whole;    // 0: refused
    std::size_t contents; // offset of the contents in the element
    std::size_t contentsLength;
};

const Row kRows[] = {
    {"short form", &kMinimal, "04 02 aa bb ff", 4, 2, 2},
    {"empty input", &kLenient, "", 0, 0, 0},
    {"identifier only", &kLenient, "30", 0, 0, 0},
    {"contents past the end", &kLenient, "04 03 aa bb", 0, 0, 0},
    {"non-minimal, lenient", &kLenient, "04 81 01 aa", 4, 3, 1},
    {"non-minimal, short form fits", &kMinimal, "04 81 01 aa", 0, 0, 0},
    {"non-minimal, leading zero", &kMinimal, "04 82 00 81 aa", 0, 0, 0},
    {"five length octets, short rules", &kShort, "04 85 00 00 00 00 01 aa", 0, 0, 0},
    {"four length octets, short rules", &kShort, "04 84 00 00 00 01 aa", 7, 6, 1},
    {"nine length octets", &kLenient, "04 89 00 00 00 00 00 00 00 00 01 aa", 0, 0, 0},
    {"length near 2^64", &kLenient, "30 88 ff ff ff ff ff ff ff f0 00", 0, 0, 0},
    {"0x80 as empty", &kLenient, "30 80 02 01 05", 2, 2, 0},
    {"0x80 refused", &kShort, "30 80 00 00", 0, 0, 0},
    {"0xff length octet", &kLenient, "04 ff 00", 0, 0, 0},
    {"high tag octet, lenient", &kLenient, "1f 01 aa", 3, 2, 1},
    {"high tag octet, refused", &kStreamed, "1f 01 aa", 0, 0, 0},
    {"indefinite", &kStreamed, "30 80 02 01 05 00 00 ff", 7, 2, 3},
    {"indefinite, nested", &kStreamed, "30 80 a0 80 04 00 00 00 00 00", 10, 2, 6},
    {"indefinite, too deep", &kStreamed, "30 80 a0 80 30 80 00 00 00 00 00 00", 0, 0, 0},
    {"indefinite primitive", &kStreamed, "04 80 00 00", 0, 0, 0},
    {"indefinite, unclosed", &kStreamed, "30 80 02 01 05 00", 0, 0, 0},
    {"indefinite, nested past the end", &kStreamed, "30 80 04 05 00 00", 0, 0, 0},
    {"zero-length element", &kStreamed, "05 00", 2, 2, 0},
};

// Each row is read from a fresh cursor at offset 0, so the offset afterwards is the number of
// octets the element took.
TEST(DERElement, ReadsByEachCallersRules)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.what);
        const std::vector<std::uint8_t> bytes = hex(row.bytes);
        qel::ByteCursor in(bytes.data(), bytes.size());
        qel::DERElement element;
        const bool ok = qel::readDERElement(in, *row.rules, element);
        // ASSERT stops the whole test at the first row whose verdict differs; the trace names that
        // row.
        ASSERT_EQ(ok, row.whole != 0);
        if (!ok) {
            // A refused element must leave the cursor unmoved, whatever it had read before
            // refusing.
            EXPECT_EQ(in.offset(), 0u);
            continue;
        }
        EXPECT_EQ(in.offset(), row.whole);
        EXPECT_EQ(element.identifier, bytes[0]);
        // The element's spans point into the input buffer itself, so the offsets are checked as
        // pointer differences from bytes.data().
        EXPECT_EQ(element.whole.data(), bytes.data());
        EXPECT_EQ(element.whole.size(), row.whole);
        EXPECT_EQ(element.contents.data(), bytes.data() + row.contents);
        EXPECT_EQ(element.contents.size(), row.contentsLength);
    }
}

// A length of 0x80 (128) cannot use the short form, because a single length octet of 0x80 means
// indefinite, so 0x81 0x80 is the minimal form and every rule set must take it.
TEST(DERElement, MinimalLongFormIsAccepted)
{
    std::vector<std::uint8_t> bytes = {0x04, 0x81, 0x80};
    // Pads the three header octets with 128 contents octets of 0xAA, 131 octets in all, so the
    // element ends exactly at the end of the input.
    bytes.resize(3 + 0x80, 0xAA);
    for (const DERRules *rules : {&kLenient, &kShort, &kMinimal, &kStreamed}) {
        qel::ByteCursor in(bytes.data(), bytes.size());
        qel::DERElement element;
        ASSERT_TRUE(qel::readDERElement(in, *rules, element));
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(element.contents.size(), 0x80u);
        EXPECT_EQ(element.tagNumber(), 4);
    }
}

// Three elements back to back: "02 01 05" takes 3 octets, "30 80 05 00 00 00" takes 6 (identifier,
// 0x80, the inner 05 00 and the end-of-contents 00 00) and "04 00" takes 2.
TEST(DERElement, ReadsElementsOneAfterAnother)
{
    const std::vector<std::uint8_t> bytes = hex("02 01 05 30 80 05 00 00 00 04 00");
    qel::ByteCursor in(bytes.data(), bytes.size());
    qel::DERElement element;
    std::vector<std::size_t> sizes;
    // The loop ends at the first refusal; in.empty() below shows it ended at the end of the input
    // and not on a refused element in the middle.
    while (qel::readDERElement(in, kStreamed, element))
        sizes.push_back(element.whole.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 6, 2}));
    EXPECT_TRUE(in.empty());
}

// A signature OpenSSL streamed (indefinite lengths, nested) reads as one
// element, the whole file; a certificate it wrote reads under every rule.
TEST(DERElement, ReadsWhatOpenSSLWrote)
{
    const auto read = [](const char *name) {
        std::ifstream file(std::string(QEL_SOURCE_DIR) + "/fuzz/corpus/derelement/" + name, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The guard keeps erase off an empty vector when the file is missing; the ASSERT_GT checks
        // that follow then fail.
        if (!bytes.empty())
            bytes.erase(bytes.begin()); // the seed's choice of rules
        return bytes;
    };
    const std::vector<std::uint8_t> streamed = read("pkcs7-streamed");
    ASSERT_GT(streamed.size(), 100u);
    // The decode job's depth; the signature nests deeper than two.
    DERRules deep = kStreamed;
    deep.maxOpen = 64;
    qel::ByteCursor in(streamed.data(), streamed.size());
    qel::DERElement element;
    // Refused under a limit of two open elements; because a refusal leaves the cursor at offset 0,
    // the same cursor is read again with the deeper rules.
    EXPECT_FALSE(qel::readDERElement(in, kStreamed, element));
    ASSERT_TRUE(qel::readDERElement(in, deep, element));
    EXPECT_TRUE(element.indefinite);
    EXPECT_TRUE(in.empty());
    // Rules without indefinite lengths do not take it whole.
    for (const DERRules *rules : {&kLenient, &kShort, &kMinimal}) {
        qel::ByteCursor again(streamed.data(), streamed.size());
        qel::DERElement e;
        // Passes when the read is refused or when it takes less than the whole file.
        EXPECT_FALSE(qel::readDERElement(again, *rules, e) && again.empty());
    }

    const std::vector<std::uint8_t> cert = read("cert-minimal");
    ASSERT_GT(cert.size(), 100u);
    for (const DERRules *rules : {&kLenient, &kShort, &kMinimal, &kStreamed}) {
        qel::ByteCursor again(cert.data(), cert.size());
        qel::DERElement e;
        // The certificate uses definite lengths only, so every rule set must take it whole and
        // report no indefinite element.
        EXPECT_TRUE(qel::readDERElement(again, *rules, e) && again.empty() && !e.indefinite);
    }
}

} // namespace
