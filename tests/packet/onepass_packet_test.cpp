// The packet layer's one-pass signature body: its writer and reader agree,
// the reader refuses every body that is not thirteen octets of version 3,
// and GnuPG's one-pass packets read back as announcements of the
// signatures that close them.
#include "qelOnePassPacketInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelSignaturePacketInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Thirteen octets: version 3, signature type, hash algorithm, public-key algorithm, an eight-octet
// key ID and the nested flag.
const Bytes kBody = {3, 0x01, 8, 17, 1, 2, 3, 4, 5, 6, 7, 8, 1};

TEST(OnePassBody, WritesAndReadsBack)
{
    qel::packet::OnePassBody body;
    body.type = 0x01;
    body.hashAlgorithm = 8;
    body.publicKeyAlgorithm = 17;
    body.keyID = {1, 2, 3, 4, 5, 6, 7, 8};
    body.nested = 1;
    // An array of exactly the body length, which the writer must fill.
    std::array<std::uint8_t, qel::packet::kOnePassBodyLength> out{};
    // The writer returns how many octets it wrote and puts version 3 first, though body.version is
    // never set in this test.
    ASSERT_EQ(qel::packet::writeOnePass(body, out), qel::packet::kOnePassBodyLength);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), kBody.begin(), kBody.end()));

    qel::packet::OnePassBody back;
    ASSERT_TRUE(qel::packet::readOnePass(out, &back));
    EXPECT_EQ(back.version, qel::packet::kOnePassVersion);
    EXPECT_EQ(back.type, body.type);
    EXPECT_EQ(back.hashAlgorithm, body.hashAlgorithm);
    EXPECT_EQ(back.publicKeyAlgorithm, body.publicKeyAlgorithm);
    EXPECT_EQ(back.keyID, body.keyID);
    EXPECT_EQ(back.nested, body.nested);
}

// Only the length, exactly thirteen, and the version, exactly 3, are checked; the last octet may
// hold any value.
TEST(OnePassBody, RefusesMalformedBodies)
{
    // A copy of kBody with the octet at `at` replaced.
    auto with = [](std::size_t at, std::uint8_t value) {
        Bytes b = kBody;
        b[at] = value;
        return b;
    };
    Bytes longer = kBody;
    longer.push_back(0);
    const struct {
        const char *name;
        Bytes body;
        bool ok;
    } rows[] = {
        {"valid", kBody, true},
        {"nested zero", with(12, 0), true},
        {"any nested value", with(12, 0xFF), true},
        {"empty", {}, false},
        {"version only", {3}, false},
        {"one octet short", Bytes(kBody.begin(), kBody.end() - 1), false},
        {"one octet long", longer, false},
        {"version 2", with(0, 2), false},
        {"version 4", with(0, 4), false},
        {"version 0", with(0, 0), false},
    };
    for (const auto &row : rows) {
        qel::packet::OnePassBody out;
        out.type = 0x55;
        EXPECT_EQ(qel::packet::readOnePass(row.body, &out), row.ok) << row.name;
        if (!row.ok) {
            EXPECT_EQ(out.type, 0x55) << row.name << ": a refused body leaves the output alone";
        }
    }
}

// A message GnuPG signed with two keys: two one-pass packets, the data and
// the two signatures in reverse order. Each one-pass packet announces the
// fields of its signature, the first says another follows, and the writer
// gives back GnuPG's octets.
TEST(OnePassBody, ReadsGnuPGPackets)
{
    std::ifstream file(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/sigverify/two-onepass.gpg",
                       std::ios::binary);
    // Reads the whole file as octets; an empty result means it was missing or empty.
    const Bytes message((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(message.empty());

    std::vector<std::span<const std::uint8_t>> onePass, signatures;
    qel::ByteCursor cursor(message);
    qel::packet::Header h;
    // Walks packet by packet, stopping at the end or at a header it cannot read; the check after
    // the loop shows nothing was left over.
    while (!cursor.empty() && qel::packet::readHeader(cursor, h)) {
        // Each body is taken as one run of h.length octets, which needs definite lengths.
        ASSERT_FALSE(h.partial);
        std::span<const std::uint8_t> body;
        ASSERT_TRUE(cursor.bytes(h.length, body));
        // Packets of any other tag are passed over.
        if (qel::packet::hasTag(h.first, qel::packet::Tag::OnePassSignature))
            onePass.push_back(body);
        else if (qel::packet::hasTag(h.first, qel::packet::Tag::Signature))
            signatures.push_back(body);
    }
    ASSERT_TRUE(cursor.empty());
    ASSERT_EQ(onePass.size(), 2u);
    ASSERT_EQ(signatures.size(), 2u);
    for (std::size_t i = 0; i < onePass.size(); ++i) {
        qel::packet::OnePassBody body;
        ASSERT_TRUE(qel::packet::readOnePass(onePass[i], &body));
        // With two one-pass packets, i = 0 must carry 0 and i = 1 must carry 1.
        EXPECT_EQ(body.nested, i + 1 == onePass.size() ? 1 : 0);
        qel::packet::SigView view;
        // Signatures close in reverse, so one-pass i pairs with signature size - 1 - i: the first
        // one-pass packet announces the second signature.
        ASSERT_TRUE(qel::packet::sigViewOfBody(signatures[signatures.size() - 1 - i], &view));
        EXPECT_EQ(body.type, view.type);
        EXPECT_EQ(body.hashAlgorithm, view.hashAlgorithm);
        EXPECT_EQ(body.publicKeyAlgorithm, view.publicKeyAlgorithm);
        // The issuer must be eight octets for the key ID comparison to cover it.
        ASSERT_EQ(view.issuer.size(), 8u);
        EXPECT_TRUE(std::equal(body.keyID.begin(), body.keyID.end(), view.issuer.begin()));
        std::array<std::uint8_t, qel::packet::kOnePassBodyLength> out{};
        ASSERT_EQ(qel::packet::writeOnePass(body, out), qel::packet::kOnePassBodyLength);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), onePass[i].begin(), onePass[i].end()));
    }
}

} // namespace
