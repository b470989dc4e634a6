// The packet layer's CRL body: what the writer puts out octet for octet and
// reads back, and how the reader takes each way a body can break.
#include "qelCRLPacketBodyInternal.h"
#include "qelPacketHeaderInternal.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins two octet strings; head is taken by value, so the caller's vector is left alone and the
// extended copy comes back with tail after it.
Bytes operator+(Bytes head, const Bytes &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Copies a view into a vector so EXPECT_EQ can compare views by their octets.
Bytes bytesOf(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// True when a view lies within body's own storage, showing the reader points into its input rather
// than copying; an empty view passes whatever its pointer.
bool inside(std::span<const std::uint8_t> part, const Bytes &body)
{
    return part.empty() || (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
}

// Kind 1 puts the DER straight after the octets of version and kind; kind 2 puts a four-octet
// big-endian point length, the point and then the DER, so "with point" is 2 + 4 + 3 + 5 = 14
// octets, which crlBodySize(3, 5) must also give.
TEST(CRLPacketBody, WritesEachKindAndReadsItBack)
{
    const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x07};
    struct Case { const char *what; Bytes point; Bytes der; Bytes body; };
    const Case cases[] = {
        {"plain", {}, der, {4, 1, 0x30, 0x03, 0x02, 0x01, 0x07}},
        {"with point", {0xA0, 0x01, 'p'}, der, {4, 2, 0, 0, 0, 3, 0xA0, 0x01, 'p', 0x30, 0x03, 0x02, 0x01, 0x07}},
        {"plain, no CRL", {}, {}, {4, 1}},
        {"point, no CRL", {'q'}, {}, {4, 2, 0, 0, 0, 1, 'q'}},
    };
    for (const Case &c : cases) {
        Bytes out = {0xEE}; // the writer appends
        ASSERT_TRUE(qel::packet::appendCRLBody(out, c.point, c.der)) << c.what;
        EXPECT_EQ(out, Bytes{0xEE} + c.body) << c.what;
        EXPECT_EQ(qel::packet::crlBodySize(c.point.size(), c.der.size()), c.body.size()) << c.what;
        qel::packet::CRLBodyView view;
        ASSERT_EQ(qel::packet::readCRLBody(c.body, &view), qel::packet::CRLBodyRead::Ok) << c.what;
        EXPECT_EQ(view.version, 4) << c.what;
        // A point alone decides the kind, even where no DER follows it, as "point, no CRL" shows.
        EXPECT_EQ(view.kind, c.point.empty() ? 1 : 2) << c.what;
        EXPECT_EQ(bytesOf(view.distributionPoint), c.point) << c.what;
        EXPECT_EQ(bytesOf(view.der), c.der) << c.what;
        EXPECT_TRUE(inside(view.der, c.body) && inside(view.distributionPoint, c.body)) << c.what;
        // The same through a whole packet.
        Bytes packet(6);
        // The header is written into the six octets reserved and the vector cut to the size it
        // returns, so the body lands right behind it; 0xFC is the tag octet the CRL accessors
        // below expect.
        packet.resize(qel::packet::qelPacketWriteHeader(packet.data(), 0xFC, c.body.size()));
        packet.insert(packet.end(), c.body.begin(), c.body.end());
        // n starts at 99 so an accessor that left it alone would show.
        std::size_t n = 99;
        const std::uint8_t *d = qel::packet::qelCRLPacketDER(packet.data(), packet.size(), &n);
        // Even an empty DER comes back as a non-null pointer with n of 0; only the point uses null
        // to say it is absent.
        ASSERT_NE(d, nullptr) << c.what;
        EXPECT_EQ(Bytes(d, d + n), c.der) << c.what;
        const std::uint8_t *p = qel::packet::qelCRLPacketDistPoint(packet.data(), packet.size(), &n);
        EXPECT_EQ(p != nullptr, !c.point.empty()) << c.what;
        EXPECT_EQ(p != nullptr ? Bytes(p, p + n) : Bytes{}, c.point) << c.what;
    }
}

// A body the reader refuses gives the fault's name, keeps the version and kind it read before the
// fault, and leaves both views empty; the packet accessors then return null and set n to zero.
TEST(CRLPacketBody, BrokenBodiesAreNamedAndTheirFieldsKept)
{
    struct Case { const char *what; Bytes body; qel::packet::CRLBodyRead read; std::uint8_t version, kind; };
    const Case cases[] = {
        {"empty", {}, qel::packet::CRLBodyRead::Short, 0, 0},
        {"version only", {4}, qel::packet::CRLBodyRead::Short, 4, 0},
        {"version 3", {3, 1, 0x30, 0x00}, qel::packet::CRLBodyRead::OtherVersion, 3, 1},
        {"version 5, kind 2", {5, 2}, qel::packet::CRLBodyRead::OtherVersion, 5, 2},
        {"kind 0", {4, 0, 0x30, 0x00}, qel::packet::CRLBodyRead::UnknownKind, 4, 0},
        {"kind 3", {4, 3, 0x30, 0x00}, qel::packet::CRLBodyRead::UnknownKind, 4, 3},
        {"no point length", {4, 2}, qel::packet::CRLBodyRead::PointPastEnd, 4, 2},
        {"point length cut short", {4, 2, 0, 0, 0}, qel::packet::CRLBodyRead::PointPastEnd, 4, 2},
        {"point one past the body", {4, 2, 0, 0, 0, 4, 'a', 'b', 'c'}, qel::packet::CRLBodyRead::PointPastEnd, 4, 2},
        {"point length wraps", {4, 2, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, qel::packet::CRLBodyRead::PointPastEnd, 4, 2},
    };
    for (const Case &c : cases) {
        qel::packet::CRLBodyView view;
        // Seeding der with the whole body means the empty check below proves the read cleared it.
        view.der = c.body; // overwritten by every read
        EXPECT_EQ(qel::packet::readCRLBody(c.body, &view), c.read) << c.what;
        EXPECT_EQ(view.version, c.version) << c.what;
        EXPECT_EQ(view.kind, c.kind) << c.what;
        EXPECT_TRUE(view.der.empty() && view.distributionPoint.empty()) << c.what;
        // Every body here is under 192 octets, so 0xFC and one length octet make a whole header.
        Bytes packet = {0xFC, std::uint8_t(c.body.size())};
        packet.insert(packet.end(), c.body.begin(), c.body.end());
        std::size_t n = 99;
        EXPECT_EQ(qel::packet::qelCRLPacketDER(packet.data(), packet.size(), &n), nullptr) << c.what;
        EXPECT_EQ(n, 0u) << c.what;
        n = 99;
        EXPECT_EQ(qel::packet::qelCRLPacketDistPoint(packet.data(), packet.size(), &n), nullptr) << c.what;
        EXPECT_EQ(n, 0u) << c.what;
    }
}

// A kind 2 body with point length zero: the point view is empty yet its data sits just after the
// length, at offset 6, and the DER is still read behind it.
TEST(CRLPacketBody, AnEmptyPointIsThereButEmpty)
{
    const Bytes body = {4, 2, 0, 0, 0, 0, 0x30, 0x00};
    qel::packet::CRLBodyView view;
    ASSERT_EQ(qel::packet::readCRLBody(body, &view), qel::packet::CRLBodyRead::Ok);
    EXPECT_EQ(view.distributionPoint.data(), body.data() + 6);
    EXPECT_TRUE(view.distributionPoint.empty());
    EXPECT_EQ(bytesOf(view.der), (Bytes{0x30, 0x00}));
}

} // namespace
