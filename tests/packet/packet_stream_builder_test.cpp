// The streamed packet builder: the partial-length pieces and the last
// piece's definite length for each size edge, sends that stop part way, the
// definite header widened as the body needs, what it refuses, and every
// stream read back whole by the packet layer's own decoder.
#include "qelPacketBuilderStreamInternal.h"
#include "qelPacketHeaderInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using qel::packet::HeaderDecoder;
using qel::packet::StreamPacketBuilder;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(i * 7 + 1);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes slice(const Bytes &b, std::size_t at, std::size_t n)
{
    return Bytes(b.begin() + long(at), b.begin() + long(at + n));
}

// Takes what the builder has ready, at most `step` octets per send, as a
// downstream that takes part of each offer would.
struct Drain {
    std::size_t step = SIZE_MAX;
    Bytes out;

    void header(StreamPacketBuilder &b)
    {
        while (!b.header().empty())
            take(b.header(), [&](std::size_t n) { b.headerSent(n); });
    }
    void pieces(StreamPacketBuilder &b)
    {
        while (!b.piece().empty())
            take(b.piece(), [&](std::size_t n) { b.pieceSent(n); });
    }
    template <typename Sent>
    void take(std::span<const std::uint8_t> ready, Sent sent)
    {
        const std::size_t n = std::min(step, ready.size());
        out.insert(out.end(), ready.begin(), ready.begin() + long(n));
        sent(n);
    }
};

// A whole body through the partial form, in adds of at most `chunk` octets.
Bytes partialPacket(std::uint8_t tag, const Bytes &body, std::size_t chunk, std::size_t step)
{
    StreamPacketBuilder b;
    EXPECT_TRUE(b.openPartial(tag));
    Drain d{step, {}};
    std::size_t at = 0;
    while (at < body.size()) {
        d.header(b);
        d.pieces(b);
        const std::size_t n = std::min(chunk, body.size() - at);
        const std::size_t k = b.add({body.data() + at, n});
        EXPECT_NE(k, 0u);
        at += k;
    }
    b.close();
    d.header(b);
    d.pieces(b);
    EXPECT_TRUE(b.closed());
    EXPECT_EQ(b.add({body.data(), std::size_t(body.empty() ? 0 : 1)}), 0u); // nothing after the end
    return d.out;
}

// The body a stream carries, read back with the packet layer's decoder;
// empty with ok false when it refuses the stream or octets are left over.
Bytes readBack(const Bytes &stream, int &tag, bool &ok)
{
    using Result = HeaderDecoder::Result;
    HeaderDecoder dec(qel::packet::Rules{.indeterminate = true});
    Bytes body;
    ok = false;
    std::size_t at = 0;
    if (stream.empty())
        return body;
    Result r = dec.start(stream[at++]);
    for (;;) {
        while (r == Result::NeedMore && at < stream.size())
            r = dec.feed(stream[at++]);
        if (r != Result::Complete)
            return body;
        tag = dec.tag();
        const std::size_t n = dec.indeterminate() ? stream.size() - at : dec.length();
        if (stream.size() - at < n)
            return body;
        body.insert(body.end(), stream.begin() + long(at), stream.begin() + long(at + n));
        at += n;
        if (!dec.partial()) {
            ok = at == stream.size();
            return body;
        }
        dec.expectLength();
        r = Result::NeedMore;
    }
}

TEST(StreamPacketBuilder, PartialPiecesAndTheLastLength)
{
    const Bytes ec{0xEC};
    struct Case {
        std::size_t size;
        std::size_t fullPieces; // behind 0xEC
        Bytes last;             // the last piece's definite length
    } cases[] = {
        {1, 0, {0x01}},          {191, 0, {0xBF}},        {192, 0, {0xC0, 0x00}},
        {4095, 0, {0xCF, 0x3F}}, {4096, 0, {0xCF, 0x40}}, {4097, 1, {0x01}},
        {8192, 1, {0xCF, 0x40}}, {8383, 2, {0xBF}},       {8384, 2, {0xC0, 0x00}},
        {12288, 2, {0xCF, 0x40}}, {100000, 24, {0xC5, 0xE0}},
    };
    for (const Case &c : cases) {
        const Bytes body = pattern(c.size);
        Bytes expected{0xCB};
        for (std::size_t i = 0; i < c.fullPieces; ++i)
            expected = cat({expected, ec, slice(body, i * 4096, 4096)});
        expected = cat({expected, c.last, slice(body, c.fullPieces * 4096, c.size - c.fullPieces * 4096)});
        for (std::size_t chunk : {std::size_t(1), std::size_t(1000), std::size_t(4096), std::size_t(5000)}) {
            for (std::size_t step : {std::size_t(1), std::size_t(3), SIZE_MAX}) {
                if (chunk == 1 && c.size > 9000)
                    continue; // octet by octet is slow and adds nothing there
                SCOPED_TRACE(std::to_string(c.size) + " in adds of " + std::to_string(chunk) + ", sends of " +
                             std::to_string(step));
                const Bytes out = partialPacket(11, body, chunk, step);
                EXPECT_TRUE(out == expected);
                int tag = -1;
                bool ok = false;
                EXPECT_TRUE(readBack(out, tag, ok) == body);
                EXPECT_TRUE(ok);
                EXPECT_EQ(tag, 11);
            }
        }
    }
}

TEST(StreamPacketBuilder, PartialEdgesOfTheEnd)
{
    // Nothing given out: no packet at all.
    EXPECT_TRUE(partialPacket(11, {}, 1, SIZE_MAX).empty());

    // Once the tag octet went out, an empty body still gets its end.
    StreamPacketBuilder b;
    ASSERT_TRUE(b.openPartial(18));
    Drain d;
    d.header(b);
    b.close();
    d.pieces(b);
    EXPECT_EQ(d.out, (Bytes{0xD2, 0x00}));
    b.close(); // twice changes nothing
    EXPECT_TRUE(b.header().empty() && b.piece().empty());

    // A full piece: whole and unsent at the end, it is the last piece; sent
    // (or part sent) before the end, an empty last piece follows it.
    const Bytes body = pattern(4096);
    for (std::size_t sentBefore : {std::size_t(0), std::size_t(1), std::size_t(2000), std::size_t(4097)}) {
        SCOPED_TRACE(sentBefore);
        ASSERT_TRUE(b.openPartial(11));
        Drain e;
        e.header(b);
        ASSERT_EQ(b.add(body), 4096u);
        EXPECT_EQ(b.add(body), 0u); // the full piece goes first
        ASSERT_EQ(b.piece().size(), 4097u);
        e.out.insert(e.out.end(), b.piece().begin(), b.piece().begin() + long(sentBefore));
        b.pieceSent(sentBefore);
        b.close();
        e.pieces(b);
        const Bytes expected = sentBefore == 0 ? cat({{0xCB, 0xCF, 0x40}, body}) : cat({{0xCB, 0xEC}, body, {0x00}});
        EXPECT_TRUE(e.out == expected);
    }
}

TEST(StreamPacketBuilder, DefiniteHeaders)
{
    struct Case {
        std::uint8_t tag;
        std::uint8_t type;
        std::uint64_t length;
        Bytes header;
    } cases[] = {
        {11, 0, 0, {0xAC, 0x00}},
        {11, 0, 255, {0xAC, 0xFF}},
        {11, 0, 256, {0xAD, 0x01, 0x00}},
        {11, 0, 65535, {0xAD, 0xFF, 0xFF}},
        {11, 0, 65536, {0xAE, 0x00, 0x01, 0x00, 0x00}},
        {11, 0, 0xFFFFFFFF, {0xAE, 0xFF, 0xFF, 0xFF, 0xFF}},
        {11, 1, 5, {0xAD, 0x00, 0x05}}, // a longer type is kept
        {11, 2, 5, {0xAE, 0x00, 0x00, 0x00, 0x05}},
        {18, 0, 0, {0xD2, 0x00}},
        {18, 0, 191, {0xD2, 0xBF}},
        {18, 0, 192, {0xD2, 0xC0, 0x00}},
        {18, 0, 8383, {0xD2, 0xDF, 0xFF}},
        {18, 0, 8384, {0xD2, 0xFF, 0x00, 0x00, 0x20, 0xC0}},
        {63, 0, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + " " + std::to_string(c.length));
        StreamPacketBuilder b;
        ASSERT_TRUE(b.openDefinite(c.tag, c.type));
        EXPECT_FALSE(b.lengthSet());
        EXPECT_TRUE(b.header().empty());
        ASSERT_EQ(b.setLength(c.length), QELError_NoErr);
        EXPECT_TRUE(b.lengthSet());
        Drain d{2, {}};
        d.header(b);
        EXPECT_EQ(d.out, c.header);
        EXPECT_TRUE(b.piece().empty());
        EXPECT_EQ(b.add(c.header), 0u); // the body does not pass through
    }
    // The old format's indeterminate length: the tag octet, ready at once.
    StreamPacketBuilder b;
    ASSERT_TRUE(b.openDefinite(8, 3));
    EXPECT_TRUE(b.lengthSet());
    EXPECT_EQ(Bytes(b.header().begin(), b.header().end()), Bytes{0xA3});
    // A length 32 bits cannot say leaves the header unwritten.
    ASSERT_TRUE(b.openDefinite(11, 0));
    EXPECT_EQ(b.setLength(std::uint64_t{1} << 32), QELError_PacketTooLarge);
    EXPECT_FALSE(b.lengthSet());
    EXPECT_TRUE(b.header().empty());
}

TEST(StreamPacketBuilder, RefusesWhatNoHeaderCarries)
{
    StreamPacketBuilder b;
    EXPECT_FALSE(b.openPartial(64));
    EXPECT_FALSE(b.openDefinite(64, 0));
    EXPECT_FALSE(b.openDefinite(11, 4));
    EXPECT_FALSE(b.openDefinite(18, 3)); // the new format has no indeterminate length
    EXPECT_TRUE(b.openPartial(63));
    EXPECT_TRUE(b.openDefinite(15, 3));
}

} // namespace
