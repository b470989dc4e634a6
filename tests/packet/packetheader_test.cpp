// The header and length codec against RFC 4880's own length examples
// (section 4.2.3) and the old-format length types: the incremental decoder,
// the reader over memory and the writer must agree on every row.
#include "qelPacketHeaderInternal.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::packet::HeaderDecoder;
using Result = HeaderDecoder::Result;

struct Decoded {
    bool ok = false;
    std::size_t octets = 0; // header octets consumed
    std::uint32_t length = 0;
    bool partial = false;
    bool indeterminate = false;
};

// Feeds one octet at a time, as the streaming parser does.
Decoded decodeIncrementally(const Bytes &in, qel::packet::Rules rules)
{
    Decoded d;
    HeaderDecoder dec(rules);
    if (in.empty())
        return d;
    Result r = dec.start(in[0]);
    std::size_t i = 1;
    while (r == Result::NeedMore && i < in.size())
        r = dec.feed(in[i++]);
    if (r != Result::Complete)
        return d;
    return {true, i, dec.length(), dec.partial(), dec.indeterminate()};
}

struct Row {
    const char *what;
    Bytes header;
    bool ok;
    std::uint32_t length;
    bool partial;
    std::size_t size; // header octets
};

constexpr qel::packet::Rules kRing{.indeterminate = false};
constexpr qel::packet::Rules kStream{.indeterminate = true};

TEST(PacketHeaderCodec, LengthTable)
{
    const Row rows[] = {
        // RFC 4880 section 4.2.3 examples (new format, tag 11)
        {"one-octet 100", {0xCB, 0x64}, true, 100, false, 2},
        {"two-octet 1723", {0xCB, 0xC5, 0xFB}, true, 1723, false, 3},
        {"five-octet 100000", {0xCB, 0xFF, 0x00, 0x01, 0x86, 0xA0}, true, 100000, false, 6},
        {"partial 32768", {0xCB, 0xEF}, true, 32768, true, 2},
        {"partial 1", {0xCB, 0xE0}, true, 1, true, 2},
        {"partial 2^30", {0xCB, 0xFE}, true, 1u << 30, true, 2},
        {"one-octet 0", {0xCB, 0x00}, true, 0, false, 2},
        {"largest one-octet", {0xCB, 191}, true, 191, false, 2},
        {"smallest two-octet", {0xCB, 0xC0, 0x00}, true, 192, false, 3},
        {"largest two-octet", {0xCB, 0xDF, 0xFF}, true, 8383, false, 3},
        {"five-octet 2^32 - 1", {0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0xFFFFFFFFu, false, 6},
        // old format, tag 6
        {"old one-octet", {0x98, 0x05}, true, 5, false, 2},
        {"old two-octet", {0x99, 0x01, 0x2C}, true, 300, false, 3},
        {"old four-octet", {0x9A, 0x00, 0x01, 0x11, 0x70}, true, 70000, false, 5},
        // refused or short
        {"no packet", {0x3F, 0x01}, false, 0, false, 0},
        {"old indeterminate", {0x9B}, false, 0, false, 0},
        {"short two-octet", {0xCB, 0xC5}, false, 0, false, 0},
        {"short five-octet", {0xCB, 0xFF, 0x00, 0x01}, false, 0, false, 0},
        {"short old four-octet", {0x9A, 0x00, 0x01}, false, 0, false, 0},
        {"tag only", {0xCB}, false, 0, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Decoded d = decodeIncrementally(row.header, kRing);
        EXPECT_EQ(d.ok, row.ok);
        qel::ByteCursor c(row.header);
        qel::packet::Header h;
        ASSERT_EQ(qel::packet::readHeader(c, h, kRing), row.ok);
        if (!row.ok) {
            EXPECT_EQ(c.offset(), 0u);
            continue;
        }
        EXPECT_EQ(d.length, row.length);
        EXPECT_EQ(d.partial, row.partial);
        EXPECT_EQ(d.octets, row.size);
        EXPECT_EQ(h.length, row.length);
        EXPECT_EQ(h.partial, row.partial);
        EXPECT_EQ(h.size, row.size);
        EXPECT_EQ(c.offset(), row.size);
        if (row.partial)
            continue;
        // The writer gives back the same octets for the tag octet it is handed.
        std::uint8_t out[6] = {};
        const std::size_t n = qel::packet::qelPacketWriteHeader(out, row.header[0], row.length);
        EXPECT_EQ(Bytes(out, out + n), row.header);
        EXPECT_EQ(qel::packet::qelPacketHeaderSizeFor(row.header[0], row.length), n);
        EXPECT_EQ(qel::packet::qelPacketHeaderSize(out, n), n);
    }
}

// RFC 4880's partial-length example: 32768 + 2 + 65536 and a final 1693.
TEST(PacketHeaderCodec, PartialChunksAfterTheFirst)
{
    HeaderDecoder dec(kRing);
    ASSERT_EQ(dec.start(0xCB), Result::NeedMore);
    ASSERT_EQ(dec.feed(0xEF), Result::Complete);
    std::uint64_t total = dec.length();
    const Bytes rest[] = {{0xE1}, {0xF0}, {0xC5, 0xDD}};
    for (const Bytes &length : rest) {
        ASSERT_TRUE(dec.partial());
        dec.expectLength();
        ASSERT_TRUE(dec.lengthDue());
        Result r = Result::NeedMore;
        for (std::uint8_t o : length)
            r = dec.feed(o);
        ASSERT_EQ(r, Result::Complete);
        total += dec.length();
    }
    EXPECT_FALSE(dec.partial());
    EXPECT_EQ(total, 32768u + 2 + 65536 + 1693);
}

// The message parser takes an old-format indeterminate length as a body to
// the end of the input; the ring reader refuses it.
TEST(PacketHeaderCodec, IndeterminateLengthByRule)
{
    EXPECT_FALSE(decodeIncrementally({0xAF}, kRing).ok);
    const Decoded d = decodeIncrementally({0xAF}, kStream);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.indeterminate);
    EXPECT_EQ(d.octets, 1u);
    EXPECT_EQ(qel::packet::qelPacketHeaderSizeFor(0xAF, 10), 0u);
    std::uint8_t out[6] = {};
    EXPECT_EQ(qel::packet::qelPacketWriteHeader(out, 0xAF, 10), 1u);
    EXPECT_EQ(out[0], 0xAF);
}

TEST(PacketHeaderCodec, TagOctets)
{
    using qel::packet::Tag;
    EXPECT_EQ(qel::packet::newFormatOctet(Tag::ModificationDetectionCode), 0xD3);
    EXPECT_EQ(qel::packet::oldFormatOctet(Tag::PublicKey, qel::packet::OldLength::TwoOctets), 0x99);
    EXPECT_EQ(qel::packet::tagOf(0x99), 6);
    EXPECT_EQ(qel::packet::tagOf(0xD3), 19);
    EXPECT_EQ(qel::packet::tagOf(0x7F), -1);
    EXPECT_EQ(qel::packet::tagOf(0xFC), 60);
    // Stored packets never carry partial lengths: 224..254 counts as two octets.
    const Bytes stored = {0xC2, 0xE5, 0x00, 0x01};
    EXPECT_EQ(qel::packet::qelPacketHeaderSize(stored.data(), stored.size()), 3u);
    EXPECT_EQ(qel::packet::packetBody(stored.data(), stored.size()).size(), 1u);
    EXPECT_TRUE(qel::packet::packetBody(stored.data(), 2).empty());
    EXPECT_TRUE(qel::packet::packetBody(nullptr, 0).empty());
}

} // namespace
