// The packet builder: the header it writes on close for each length form
// (RFC 4880 section 4.2), packets one after another with no gap, and the
// calls it refuses.
#include "qelPacketBuilderInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelTestBigNum.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::packet::PacketBuilder;

using qeltest::heapMgr;

Bytes bodyOf(std::size_t n)
{
    Bytes body(n);
    for (std::size_t i = 0; i < n; ++i)
        body[i] = std::uint8_t(i * 7 + 1);
    return body;
}

struct Row {
    std::uint8_t first;
    std::size_t length;
    Bytes header;
};

// Old-format types only widen (a two-octet type stays two octets for a
// short body); new-format lengths take the shortest form.
const Row kRows[] = {
    {0x99, 0, {0x99, 0x00, 0x00}},
    {0x99, 3, {0x99, 0x00, 0x03}},
    {0x99, 0xFFFF, {0x99, 0xFF, 0xFF}},
    {0x99, 0x10000, {0x9A, 0x00, 0x01, 0x00, 0x00}},
    {0xB4, 255, {0xB4, 0xFF}},
    {0xB4, 256, {0xB5, 0x01, 0x00}},
    {0x89, 0x1C5, {0x89, 0x01, 0xC5}},
    {0x95, 0x200, {0x95, 0x02, 0x00}},
    {0xC0 | 61, 0, {0xFD, 0x00}},
    {0xC0 | 61, 191, {0xFD, 191}},
    {0xC0 | 61, 192, {0xFD, 0xC0, 0x00}},
    {0xC0 | 61, 8383, {0xFD, 0xDF, 0xFF}},
    {0xC0 | 61, 8384, {0xFD, 0xFF, 0x00, 0x00, 0x20, 0xC0}},
};

TEST(PacketBuilder, HeaderForEachLengthForm)
{
    for (const Row &row : kRows) {
        const Bytes body = bodyOf(row.length);
        // The body written in one piece, in pieces, and in place.
        for (int way = 0; way < 3; ++way) {
            PacketBuilder b(heapMgr(), way == 2);
            ASSERT_TRUE(b.open(row.first));
            if (way == 0) {
                ASSERT_TRUE(b.add(body));
            } else if (way == 1) {
                const std::size_t half = body.size() / 2;
                ASSERT_TRUE(b.add({body.data(), half}));
                ASSERT_TRUE(b.add({body.data() + half, body.size() - half}));
            } else {
                std::uint8_t *to = b.extend(body.size());
                ASSERT_NE(to, nullptr);
                std::copy(body.begin(), body.end(), to);
            }
            EXPECT_EQ(b.size(), 0u) << "an open packet is not yet part of the output";
            ASSERT_TRUE(b.close());
            Bytes want = row.header;
            want.insert(want.end(), body.begin(), body.end());
            EXPECT_EQ(Bytes(b.packets().begin(), b.packets().end()), want)
                << int(row.first) << " " << row.length << " way " << way;
            // The packet layer's reader finds the same header.
            EXPECT_EQ(qel::packet::qelPacketHeaderSize(b.data(), b.size()), row.header.size());
        }
    }
}

// A packet of known size, in a buffer of the builder's own and in a fixed
// one of exactly packetSize octets, comes out as the open/close way writes it.
TEST(PacketBuilder, KnownSizeInOwnAndFixedBuffer)
{
    for (const Row &row : kRows) {
        const Bytes body = bodyOf(row.length);
        Bytes want = row.header;
        want.insert(want.end(), body.begin(), body.end());
        ASSERT_EQ(PacketBuilder::packetSize(row.first, row.length), want.size());
        auto fill = [&](std::uint8_t *to) {
            std::copy(body.begin(), body.end(), to);
            return QELStatus(QELError_NoErr);
        };
        PacketBuilder own(heapMgr(), false);
        ASSERT_EQ(own.packet(row.first, body.size(), fill), QELError_NoErr);
        EXPECT_EQ(Bytes(own.packets().begin(), own.packets().end()), want) << int(row.first) << " " << row.length;

        Bytes fixed(want.size() + 1, 0xEE);
        PacketBuilder b(std::span<std::uint8_t>(fixed.data(), want.size()));
        ASSERT_EQ(b.packet(row.first, body.size(), fill), QELError_NoErr);
        EXPECT_EQ(b.data(), fixed.data());
        EXPECT_EQ(Bytes(fixed.begin(), fixed.end() - 1), want) << int(row.first) << " " << row.length;
        EXPECT_EQ(fixed.back(), 0xEE);
        EXPECT_EQ(b.size(), want.size());
    }
}

TEST(PacketBuilder, FixedBufferNeverOutgrown)
{
    Bytes fixed(9, 0xEE);
    PacketBuilder b(std::span<std::uint8_t>(fixed.data(), 8));
    // Six body octets behind a three-octet header need nine: no room.
    EXPECT_EQ(b.packet(0x99, 6, [](std::uint8_t *) { return QELStatus(QELError_NoErr); }), QELError_BufferTooSmall);
    EXPECT_EQ(fixed.back(), 0xEE);
    // open() leaves the longest header's room, which a short body gives back.
    PacketBuilder c(std::span<std::uint8_t>(fixed.data(), 8));
    ASSERT_TRUE(c.open(0xB4));
    ASSERT_TRUE(c.add(Bytes{'a', 'b'}));
    EXPECT_FALSE(c.add(Bytes{'c'})) << "past the fixed buffer";
    ASSERT_TRUE(c.close());
    EXPECT_EQ(Bytes(c.packets().begin(), c.packets().end()), (Bytes{0xB4, 2, 'a', 'b'}));
    EXPECT_EQ(fixed.back(), 0xEE);
    EXPECT_EQ(PacketBuilder::packetSize(0xAF, 1), 0u) << "indeterminate length";
    EXPECT_EQ(b.packet(0xAF, 1, [](std::uint8_t *) { return QELStatus(QELError_NoErr); }), QELError_PacketTooLarge);
}

TEST(PacketBuilder, PacketsFollowOneAnotherWithNoGap)
{
    PacketBuilder b(heapMgr(), false);
    ASSERT_TRUE(b.reserve(64));
    const Bytes key = bodyOf(5), user = bodyOf(300), taken = {0xB4, 0x01, 'x'};
    ASSERT_TRUE(b.open(0x99));
    ASSERT_TRUE(b.add(key));
    ASSERT_TRUE(b.close());
    ASSERT_TRUE(b.add(taken)); // a whole packet between packets
    ASSERT_TRUE(b.open(0xB4));
    ASSERT_TRUE(b.add(user));
    ASSERT_TRUE(b.close());
    Bytes want = {0x99, 0x00, 0x05};
    want.insert(want.end(), key.begin(), key.end());
    want.insert(want.end(), taken.begin(), taken.end());
    want.insert(want.end(), {0xB5, 0x01, 0x2C});
    want.insert(want.end(), user.begin(), user.end());
    EXPECT_EQ(Bytes(b.packets().begin(), b.packets().end()), want);
}

// The octets key rings and messages have always been written with.
static_assert(qel::packet::keyRingOctet(qel::packet::Tag::PublicKey) == 0x99);
static_assert(qel::packet::keyRingOctet(qel::packet::Tag::SecretKey) == 0x95);
static_assert(qel::packet::keyRingOctet(qel::packet::Tag::Signature) == 0x89);
static_assert(qel::packet::keyRingOctet(qel::packet::Tag::UserID) == 0xB4);
static_assert(qel::packet::keyRingOctet(qel::packet::Tag::PrivateCRL) == 0xFC);
static_assert(qel::packet::kMarkerPacket[0] == 0xA8 && qel::packet::kMarkerPacket[1] == 3);

TEST(PacketBuilder, RefusedCalls)
{
    PacketBuilder b(heapMgr(), false);
    EXPECT_FALSE(b.close()) << "nothing open";
    ASSERT_TRUE(b.open(0x99));
    EXPECT_FALSE(b.open(0x99)) << "one packet at a time";
    ASSERT_TRUE(b.close());
    // The old-format indeterminate type has no length to write.
    ASSERT_TRUE(b.open(0xAF));
    ASSERT_TRUE(b.add(bodyOf(4)));
    EXPECT_FALSE(b.close());
    EXPECT_EQ(b.size(), 3u) << "only the closed packet counts";
}

} // namespace
