// The packet writers: exact headers and lengths in both modes, the literal
// body prefix, the marker packet, a refused 4 GiB definite body, and the
// packets as GnuPG lists and decrypts them.
#include "qelAddHeaderModuleInternal.h"
#include "qelContextInternal.h"
#include "qelFileHeaderModuleInternal.h"
#include "qelFlexFifoInternal.h"
#include "qelMemory.h"
#include "qelPacketHeaderInternal.h"
#include "qelPipeTestModule.h"
#include "qelTestEnv.h"
#include "qelTestPipe.h"
#include "qelVarMemoryModuleInternal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

const auto *const gEnv = qeltest::addHomeEnvironment("qelpacket", qeltest::HomeEnvironment::SDK::Up);

using Bytes = std::string;

Bytes pattern(std::size_t n)
{
    Bytes s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char('a' + i % 26);
    return s;
}

const std::uint8_t *u8(const Bytes &b) { return reinterpret_cast<const std::uint8_t *>(b.data()); }

Bytes bytes(std::initializer_list<int> list)
{
    Bytes out;
    for (int b : list)
        out.push_back(char(b));
    return out;
}

enum class Announce { Before, AtEnd };

class PacketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qelContextNew(QELSDKVersion, &context_), QELError_NoErr); }
    void TearDown() override { EXPECT_EQ(qelContextFree(context_), QELError_NoErr); }

    // Runs body through the module made by `make` into a memory sink.
    Bytes run(const std::function<QELPipeModule **(QELPipeModule **)> &make, const Bytes &body, Announce announce)
    {
        QELPipeModule *head = nullptr;
        QELPipeModule **slot = make(&head);
        EXPECT_NE(slot, nullptr);
        if (slot == nullptr)
            return {};
        EXPECT_NE(qelVarMemoryModuleCreatePlain(context_, slot, QELVarMemoryNoLimit), nullptr);
        if (announce == Announce::Before) {
            EXPECT_EQ(qelPipePumpBuffer(head, body.data(), body.size(), nullptr, nullptr), 0);
        } else {
            EXPECT_EQ(qelPipeWriteAll(head, u8(body), body.size()), 0);
            EXPECT_EQ(qelPipeExpectBytes(head, 0), 0);
        }
        Bytes out = qeltest::takeSinkOutput<Bytes>(head);
        qelPipeDestroy(head);
        return out;
    }

    std::function<QELPipeModule **(QELPipeModule **)> addHeader(std::int32_t version, std::uint8_t tag,
                                                                 std::int32_t type, Bytes prefix = {})
    {
        return [=, this](QELPipeModule **slot) {
            return qelAddHeaderModuleCreate(context_, slot, version, qelFlexFifoDescriptor(), tag, type,
                                            prefix.data(), prefix.size());
        };
    }
    std::function<QELPipeModule **(QELPipeModule **)> literal(std::int32_t version, char format, Bytes name,
                                                               std::uint32_t date)
    {
        return [=, this](QELPipeModule **slot) {
            return qelLiteralModuleCreate(context_, slot, version, qelFlexFifoDescriptor(), std::uint8_t(format),
                                          name.data(), name.size(), date);
        };
    }

    QELContext *context_ = nullptr;
};

TEST_F(PacketTest, HeadersAndLengths)
{
    struct Case {
        const char *what;
        std::int32_t version;
        std::uint8_t tag;
        std::int32_t type;
        std::size_t body;
        Announce announce;
        Bytes header;
    } cases[] = {
        {"v3 one-byte length", 3, 11, 0, 100, Announce::Before, bytes({0xAC, 100})},
        {"v3 held to its end", 3, 11, 0, 300, Announce::AtEnd, bytes({0xAD, 0x01, 0x2C})},
        {"v3 four-byte length", 3, 11, 0, 70000, Announce::Before, bytes({0xAE, 0x00, 0x01, 0x11, 0x70})},
        {"v3 longer type kept", 3, 11, 2, 5, Announce::AtEnd, bytes({0xAE, 0, 0, 0, 5})},
        {"v3 indeterminate", 3, 8, 3, 50, Announce::Before, bytes({0xA3})},
        {"v3 tag 18 new format", 3, 18, 0, 100, Announce::Before, bytes({0xD2, 100})},
        {"v3 tag 18 two-octet length", 3, 18, 0, 1000, Announce::AtEnd, bytes({0xD2, 0xC3, 0x28})},
        {"v4 exactly one piece", 4, 11, 0, 4096, Announce::Before, bytes({0xCB, 0xCF, 0x40})},
        {"v4 short", 4, 11, 0, 150, Announce::Before, bytes({0xCB, 0x96})},
        {"v4 empty", 4, 11, 0, 0, Announce::Before, Bytes()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes body = pattern(c.body);
        EXPECT_EQ(run(addHeader(c.version, c.tag, c.type), body, c.announce), c.header + body);
    }
}

TEST_F(PacketTest, PartialLengthsOf4096)
{
    for (Announce announce : {Announce::Before, Announce::AtEnd}) {
        Bytes body = pattern(5000);
        EXPECT_EQ(run(addHeader(4, 11, 0), body, announce),
                  bytes({0xCB, 0xEC}) + body.substr(0, 4096) + bytes({0xC2, 0xC8}) + body.substr(4096));
        // Two full pieces and nothing after them: the second carries the
        // regular length.
        body = pattern(8192);
        EXPECT_EQ(run(addHeader(4, 11, 0), body, announce),
                  bytes({0xCB, 0xEC}) + body.substr(0, 4096) + bytes({0xCF, 0x40}) + body.substr(4096));
    }
}

TEST_F(PacketTest, LiteralPrefix)
{
    Bytes body = "hello";
    EXPECT_EQ(run(literal(3, 't', "a.txt", 258), body, Announce::Before),
              bytes({0xAC, 16, 't', 5}) + "a.txt" + bytes({0, 0, 1, 2}) + body);
    Bytes longName(300, 'n');
    QELPipeModule *head = nullptr;
    ASSERT_NE(literal(3, 'b', longName, 0)(&head), nullptr);
    EXPECT_STREQ(head->name, "Literal Module");
    qelPipeDestroy(head);
    Bytes out = run(literal(3, 'b', longName.substr(0, 255), 0), "", Announce::AtEnd);
    EXPECT_EQ(out.substr(0, 4), bytes({0xAD, 0x01, 0x05, 'b'})); // a 261-byte prefix
    EXPECT_EQ(out, run(literal(3, 'b', longName, 0), "", Announce::AtEnd)); // names are cut to 255 bytes
}

TEST_F(PacketTest, DefiniteModeRefusesContradictionsAndFourGiB)
{
    QELPipeModule *head = nullptr;
    QELPipeModule **slot = addHeader(3, 11, 0)(&head);
    pipetest::Record rec;
    *slot = pipetest::makeRecorder(context_, &rec);
    EXPECT_EQ(qelPipeFlush(head), QELError_BadParams); // length not fixed yet
    // 4 GiB cannot be said in a 32-bit length: refused, nothing written.
    EXPECT_EQ(qelPipeExpectBytes(head, std::uint64_t{1} << 32), QELError_PacketTooLarge);
    EXPECT_TRUE(rec.ops.empty());
    ASSERT_EQ(qelPipeExpectBytes(head, 0xFFFFFFFFu), 0);
    EXPECT_EQ(rec.bytes, bytes({0xAE, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(qelPipeExpectBytes(head, 5), QELError_TruncatedInput);
    qelPipeDestroy(head);

    head = nullptr;
    slot = addHeader(3, 11, 0)(&head);
    *slot = pipetest::makeRecorder(context_, &rec);
    ASSERT_EQ(qelPipeExpectBytes(head, 3), 0);
    QELStatus status = 0;
    EXPECT_EQ(qelPipeWrite(head, u8(Bytes("abcd")), 4, &status), 0u);
    EXPECT_EQ(status, QELError_TruncatedInput);
    qelPipeDestroy(head);
}

// A downstream that fails in the middle: resumed, the packet comes out whole
// and no byte is repeated.
TEST_F(PacketTest, ResumesAfterADownstreamFailure)
{
    for (std::int32_t version : {3, 4}) {
        for (std::uint64_t failAt : {1u, 3u, 4000u, 4097u, 4099u, 9000u}) {
            Bytes body = pattern(10000);
            Bytes expected = run(addHeader(version, 11, 0), body, Announce::AtEnd);
            QELPipeModule *head = nullptr;
            QELPipeModule **slot = addHeader(version, 11, 0)(&head);
            pipetest::Record rec;
            rec.failWrite = QELError_UserAbort;
            rec.failAfterBytes = failAt;
            *slot = pipetest::makeRecorder(context_, &rec);
            std::size_t at = 0;
            QELStatus last = 0;
            for (int tries = 0; tries < 100 && at < body.size(); ++tries) {
                QELStatus status = 0;
                at += qelPipeWrite(head, u8(body) + at, body.size() - at, &status);
                if (status != 0)
                    rec.failWrite = 0; // the sink recovers; the same stream goes on
            }
            for (int tries = 0; tries < 3; ++tries) {
                last = qelPipeExpectBytes(head, 0);
                if (last == 0)
                    break;
                rec.failWrite = 0;
            }
            EXPECT_EQ(last, 0);
            EXPECT_EQ(rec.bytes, expected) << version << " " << failAt;
            qelPipeDestroy(head);
        }
    }
}

TEST_F(PacketTest, MarkerPacketInFrontOfNewFormatMessages)
{
    struct Case {
        int first;
        bool marker;
    } cases[] = {{0xC3, true}, {0xCB, true}, {0xD2, true}, {0xFC, true}, {0x8C, false}, {0xCA, false}, {0xCD, false}};
    for (const Case &c : cases) {
        Bytes body = bytes({c.first, 1, 2, 3});
        Bytes out = run([&](QELPipeModule **slot) { return qelFileHeaderModuleCreate(context_, slot); }, body,
                        Announce::Before);
        EXPECT_EQ(out, (c.marker ? bytes({0xA8, 0x03, 'P', 'G', 'P'}) : Bytes()) + body) << c.first;
    }
    QELPipeModule *head = nullptr;
    ASSERT_NE(qelFileHeaderModuleCreate(context_, &head), nullptr);
    EXPECT_STREQ(head->name, "File Header Module");
    qelPipeDestroy(head);
}

// ---- the framing, octet for octet ------------------------------------------
// The expected stream is spelled out as length octets and the number of body
// octets behind each, so a table row reads as the packet it pins.
struct Segment {
    Bytes octets; // header or length octets
    std::size_t body;
};

Bytes framed(const Bytes &body, const std::vector<Segment> &segments)
{
    Bytes out;
    std::size_t at = 0;
    for (const Segment &s : segments) {
        out += s.octets + body.substr(at, s.body);
        at += s.body;
    }
    EXPECT_EQ(at, body.size());
    return out;
}

// n full pieces of 4096 octets, each behind its partial length octet.
std::vector<Segment> fullPieces(std::size_t n, Bytes first = bytes({0xCB}))
{
    std::vector<Segment> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({(i == 0 ? first : Bytes()) + bytes({0xEC}), 4096});
    return out;
}

std::vector<Segment> operator+(std::vector<Segment> a, const std::vector<Segment> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads a stream back with the packet layer's decoder: the tag and the body
// with every partial chunk joined; false when the reader refuses it or octets
// are left over.
bool readBack(const Bytes &stream, int &tag, Bytes &body)
{
    qel::packet::HeaderDecoder decoder(qel::packet::Rules{.indeterminate = true});
    using Result = qel::packet::HeaderDecoder::Result;
    std::size_t at = 0;
    if (stream.empty())
        return false;
    Result r = decoder.start(std::uint8_t(stream[at++]));
    body.clear();
    for (;;) {
        while (r == Result::NeedMore && at < stream.size())
            r = decoder.feed(std::uint8_t(stream[at++]));
        if (r != Result::Complete)
            return false;
        tag = decoder.tag();
        if (decoder.indeterminate()) {
            body = stream.substr(at);
            return true;
        }
        if (stream.size() - at < decoder.length())
            return false;
        body += stream.substr(at, decoder.length());
        at += decoder.length();
        if (!decoder.partial())
            return at == stream.size();
        decoder.expectLength();
        r = Result::NeedMore;
    }
}

// How the body is handed to the module.
enum class Feed {
    Announced,   // the length first, then the body (a pump)
    AtEnd,       // the body, then the end
    OddPieces,   // the body in pieces of 1, 7, 4095, 4097, ... octets, then the end
    FlushedPieces // the same with a flush after every piece (partial lengths only)
};

TEST_F(PacketTest, StreamFramingOctetForOctet)
{
    struct Case {
        const char *what;
        std::int32_t version;
        std::uint8_t tag;
        std::int32_t type;
        std::size_t prefix;
        std::size_t body;
        std::vector<Segment> expected; // over prefix + body
    } cases[] = {
        // Partial lengths: full pieces of 4096 behind 0xEC; the last piece,
        // full or not, carries a definite length.
        {"v4 0", 4, 11, 0, 0, 0, {}},
        {"v4 1", 4, 11, 0, 0, 1, {{bytes({0xCB, 0x01}), 1}}},
        {"v4 191", 4, 11, 0, 0, 191, {{bytes({0xCB, 0xBF}), 191}}},
        {"v4 192", 4, 11, 0, 0, 192, {{bytes({0xCB, 0xC0, 0x00}), 192}}},
        {"v4 4095", 4, 11, 0, 0, 4095, {{bytes({0xCB, 0xCF, 0x3F}), 4095}}},
        {"v4 4096", 4, 11, 0, 0, 4096, {{bytes({0xCB, 0xCF, 0x40}), 4096}}},
        {"v4 4097", 4, 11, 0, 0, 4097, fullPieces(1) + std::vector<Segment>{{bytes({0x01}), 1}}},
        {"v4 4288", 4, 11, 0, 0, 4288, fullPieces(1) + std::vector<Segment>{{bytes({0xC0, 0x00}), 192}}},
        {"v4 8191", 4, 11, 0, 0, 8191, fullPieces(1) + std::vector<Segment>{{bytes({0xCF, 0x3F}), 4095}}},
        {"v4 8192", 4, 11, 0, 0, 8192, fullPieces(1) + std::vector<Segment>{{bytes({0xCF, 0x40}), 4096}}},
        {"v4 8383", 4, 11, 0, 0, 8383, fullPieces(2) + std::vector<Segment>{{bytes({0xBF}), 191}}},
        {"v4 8384", 4, 11, 0, 0, 8384, fullPieces(2) + std::vector<Segment>{{bytes({0xC0, 0x00}), 192}}},
        {"v4 12288", 4, 11, 0, 0, 12288, fullPieces(2) + std::vector<Segment>{{bytes({0xCF, 0x40}), 4096}}},
        {"v4 1 MiB", 4, 11, 0, 0, 1 << 20, fullPieces(255) + std::vector<Segment>{{bytes({0xCF, 0x40}), 4096}}},
        {"v4 1 MiB + 1", 4, 11, 0, 0, (1 << 20) + 1, fullPieces(256) + std::vector<Segment>{{bytes({0x01}), 1}}},
        {"v4 compressed 300", 4, 8, 0, 0, 300, {{bytes({0xC8, 0xC0, 0x6C}), 300}}},
        {"v4 encrypted 5000", 4, 18, 0, 0, 5000,
         fullPieces(1, bytes({0xD2})) + std::vector<Segment>{{bytes({0xC2, 0xC8}), 904}}},
        {"v4 prefix only", 4, 11, 0, 6, 0, {{bytes({0xCB, 0x06}), 6}}},
        {"v4 prefix of a piece", 4, 11, 0, 4096, 0, {{bytes({0xCB, 0xCF, 0x40}), 4096}}},
        {"v4 prefix of a piece, then 1", 4, 11, 0, 4096, 1, fullPieces(1) + std::vector<Segment>{{bytes({0x01}), 1}}},
        {"v4 prefix and body fill a piece", 4, 11, 0, 6, 4090, {{bytes({0xCB, 0xCF, 0x40}), 4096}}},
        // Definite lengths: old format, the length type widened as needed.
        {"v3 0", 3, 11, 0, 0, 0, {{bytes({0xAC, 0x00}), 0}}},
        {"v3 1", 3, 11, 0, 0, 1, {{bytes({0xAC, 0x01}), 1}}},
        {"v3 255", 3, 11, 0, 0, 255, {{bytes({0xAC, 0xFF}), 255}}},
        {"v3 256", 3, 11, 0, 0, 256, {{bytes({0xAD, 0x01, 0x00}), 256}}},
        {"v3 8384", 3, 11, 0, 0, 8384, {{bytes({0xAD, 0x20, 0xC0}), 8384}}},
        {"v3 65535", 3, 11, 0, 0, 65535, {{bytes({0xAD, 0xFF, 0xFF}), 65535}}},
        {"v3 65536", 3, 11, 0, 0, 65536, {{bytes({0xAE, 0x00, 0x01, 0x00, 0x00}), 65536}}},
        {"v3 two-octet type, 5", 3, 11, 1, 0, 5, {{bytes({0xAD, 0x00, 0x05}), 5}}},
        {"v3 four-octet type, 0", 3, 11, 2, 0, 0, {{bytes({0xAE, 0, 0, 0, 0}), 0}}},
        {"v3 prefix", 3, 11, 0, 6, 250, {{bytes({0xAD, 0x01, 0x00}), 256}}},
        {"v3 indeterminate 0", 3, 8, 3, 0, 0, {{bytes({0xA3}), 0}}},
        {"v3 indeterminate 70000", 3, 8, 3, 0, 70000, {{bytes({0xA3}), 70000}}},
        // Tags above 15 only have the new format: its definite lengths.
        {"v3 tag 18, 0", 3, 18, 0, 0, 0, {{bytes({0xD2, 0x00}), 0}}},
        {"v3 tag 18, 191", 3, 18, 0, 0, 191, {{bytes({0xD2, 0xBF}), 191}}},
        {"v3 tag 18, 192", 3, 18, 0, 0, 192, {{bytes({0xD2, 0xC0, 0x00}), 192}}},
        {"v3 tag 18, 8383", 3, 18, 0, 0, 8383, {{bytes({0xD2, 0xDF, 0xFF}), 8383}}},
        {"v3 tag 18, 8384", 3, 18, 0, 0, 8384, {{bytes({0xD2, 0xFF, 0x00, 0x00, 0x20, 0xC0}), 8384}}},
        {"v3 tag 18, 100000", 3, 18, 0, 0, 100000, {{bytes({0xD2, 0xFF, 0x00, 0x01, 0x86, 0xA0}), 100000}}},
    };
    for (const Case &c : cases) {
        const Bytes prefix = Bytes(c.prefix, 'P');
        const Bytes body = pattern(c.body);
        const std::size_t total = c.prefix + c.body;
        for (Feed feed : {Feed::Announced, Feed::AtEnd, Feed::OddPieces, Feed::FlushedPieces}) {
            if (feed == Feed::FlushedPieces && c.version <= 3)
                continue; // a definite length must be known before anything goes out
            // A flush that finds a full piece sends it with its partial
            // length; the end then gives an empty last piece. The odd pieces
            // only fill a piece exactly at the end of the body.
            const bool flushedFull = feed == Feed::FlushedPieces && c.body != 0 && total % 4096 == 0;
            const Bytes newFormat(1, char(0xC0 | c.tag));
            const Bytes expected = flushedFull
                                       ? framed(prefix + body, fullPieces(total / 4096, newFormat)) + bytes({0x00})
                                       : framed(prefix + body, c.expected);
            SCOPED_TRACE(std::string(c.what) + " feed " + std::to_string(int(feed)));
            QELPipeModule *head = nullptr;
            QELPipeModule **slot = addHeader(c.version, c.tag, c.type, prefix)(&head);
            ASSERT_NE(slot, nullptr);
            pipetest::Record rec;
            *slot = pipetest::makeRecorder(context_, &rec);
            if (feed == Feed::Announced) {
                EXPECT_EQ(qelPipePumpBuffer(head, body.data(), body.size(), nullptr, nullptr), 0);
            } else {
                static constexpr std::size_t kOdd[] = {1, 7, 4095, 4097, 191, 8192};
                std::size_t at = 0;
                for (std::size_t i = 0; at < body.size(); ++i) {
                    const std::size_t n =
                        feed == Feed::AtEnd ? body.size() : std::min(kOdd[i % std::size(kOdd)], body.size() - at);
                    EXPECT_EQ(qelPipeWriteAll(head, u8(body) + at, n), 0);
                    at += n;
                    if (feed == Feed::FlushedPieces) {
                        EXPECT_EQ(qelPipeFlush(head), 0);
                    }
                }
                EXPECT_EQ(qelPipeExpectBytes(head, 0), 0);
            }
            qelPipeDestroy(head);
            EXPECT_TRUE(rec.bytes == expected) << rec.bytes.size() << " octets, " << expected.size() << " expected";
            if (expected.empty())
                continue;
            int tag = -1;
            Bytes back;
            EXPECT_TRUE(readBack(rec.bytes, tag, back));
            EXPECT_EQ(tag, c.tag);
            EXPECT_TRUE(back == prefix + body);
        }
    }
}

// The tag octet goes out with the first write, flush or body octet; once it
// has gone, an empty body still gets its (zero) length. A full piece that a
// flush sent leaves an empty last piece.
TEST_F(PacketTest, StreamFramingAtItsEdges)
{
    struct Case {
        const char *what;
        std::size_t body;
        bool emptyWrite;
        bool flushAtEnd;
        Bytes lengths; // the octets other than the body's
        std::vector<std::string> framing;
    } cases[] = {
        {"nothing", 0, false, false, Bytes(), {"E0"}},
        {"an empty write", 0, true, false, bytes({0xCB, 0x00}), {"E0"}},
        {"a flush", 0, false, true, bytes({0xCB, 0x00}), {"F", "E0"}},
        {"a flushed full piece", 4096, false, true, bytes({0xCB, 0xEC, 0x00}), {"F", "E0"}},
        {"a held part piece", 100, false, true, bytes({0xCB, 0x64}), {"F", "E0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes body = pattern(c.body);
        QELPipeModule *head = nullptr;
        QELPipeModule **slot = addHeader(4, 11, 0)(&head);
        ASSERT_NE(slot, nullptr);
        pipetest::Record rec;
        *slot = pipetest::makeRecorder(context_, &rec);
        QELStatus status = 0;
        if (c.emptyWrite) {
            EXPECT_EQ(qelPipeWrite(head, u8(body), 0, &status), 0u);
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(qelPipeWriteAll(head, u8(body), body.size()), 0);
        if (c.flushAtEnd) {
            EXPECT_EQ(qelPipeFlush(head), 0);
        }
        EXPECT_EQ(qelPipeExpectBytes(head, 0), 0);
        Bytes lengths = rec.bytes;
        if (c.body != 0)
            lengths.erase(2, c.body); // the body follows the tag and first length octet here
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(pipetest::framing(rec.ops), c.framing);
        qelPipeDestroy(head);
    }
}

// What a definite-length module tells downstream about the length: the
// whole packet once it is known, then the end.
TEST_F(PacketTest, StreamFramingAnnouncesTheWholePacket)
{
    struct Case {
        std::int32_t version;
        std::uint8_t tag;
        std::int32_t type;
        std::size_t body;
        Announce announce;
        std::vector<std::string> framing;
    } cases[] = {
        // The length is fixed by the first announcement; those inside the
        // input's scope are the pump's own.
        {3, 11, 0, 300, Announce::Before, {"E303", "A1500", "A1501", "E0"}},
        {3, 11, 0, 300, Announce::AtEnd, {"E303", "E0"}},
        {3, 18, 0, 8384, Announce::AtEnd, {"E8390", "E0"}},
        {3, 8, 3, 10, Announce::AtEnd, {"E0"}}, // the tag octet went out with the body
        {4, 11, 0, 300, Announce::AtEnd, {"E0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.tag) + " " + std::to_string(c.body));
        const Bytes body = pattern(c.body);
        QELPipeModule *head = nullptr;
        QELPipeModule **slot = addHeader(c.version, c.tag, c.type)(&head);
        ASSERT_NE(slot, nullptr);
        pipetest::Record rec;
        *slot = pipetest::makeRecorder(context_, &rec);
        if (c.announce == Announce::Before) {
            EXPECT_EQ(qelPipePumpBuffer(head, body.data(), body.size(), nullptr, nullptr), 0);
        } else {
            EXPECT_EQ(qelPipeWriteAll(head, u8(body), body.size()), 0);
            EXPECT_EQ(qelPipeExpectBytes(head, 0), 0);
        }
        EXPECT_EQ(pipetest::framing(rec.ops), c.framing);
        qelPipeDestroy(head);
    }
}

// A body that ends while a full piece was part way out: the rest of that
// piece goes out as it was framed, then an empty last piece; nothing is sent
// twice.
TEST_F(PacketTest, EndsWholeAfterAFailureInAFullPiece)
{
    for (std::uint64_t failAt : {2u, 3000u, 4097u}) {
        SCOPED_TRACE(failAt);
        const Bytes body = pattern(5000);
        QELPipeModule *head = nullptr;
        QELPipeModule **slot = addHeader(4, 11, 0)(&head);
        ASSERT_NE(slot, nullptr);
        pipetest::Record rec;
        rec.failWrite = QELError_UserAbort;
        rec.failAfterBytes = failAt;
        *slot = pipetest::makeRecorder(context_, &rec);
        QELStatus status = 0;
        EXPECT_EQ(qelPipeWrite(head, u8(body), body.size(), &status), 4096u);
        EXPECT_EQ(status, QELError_UserAbort);
        rec.failWrite = 0; // the sink recovers, and the body ends there
        EXPECT_EQ(qelPipeExpectBytes(head, 0), 0);
        EXPECT_TRUE(rec.bytes == bytes({0xCB, 0xEC}) + body.substr(0, 4096) + bytes({0x00}));
        int tag = -1;
        Bytes back;
        EXPECT_TRUE(readBack(rec.bytes, tag, back));
        EXPECT_TRUE(back == body.substr(0, 4096));
        qelPipeDestroy(head);
    }
}

// ---- GnuPG -----------------------------------------------------------------

class GnuPG {
public:
    GnuPG() : home_("qelgpg") { chmod(home_.path().c_str(), 0700); }
    bool available() const { return std::system("gpg --version > /dev/null 2>&1") == 0; }
    // Runs gpg with args on the bytes; stdout and stderr together.
    std::string run(const std::string &args, const Bytes &input)
    {
        std::string in = home_ / "in.gpg";
        qeltest::writeFile(in, input);
        std::string cmd = "cd " + home_.path() + " && gpg --homedir " + home_.path() +
                          " --batch --pinentry-mode loopback " + args + " " + in + " 2>&1";
        std::string out;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
                out.append(buf, n);
            pclose(p);
        }
        return out;
    }
    std::string dir() const { return home_.path(); }

private:
    qeltest::TempDir home_;
};

TEST_F(PacketTest, GnuPGListsAndDecryptsWhatWeWrite)
{
    GnuPG gpg;
    if (!gpg.available())
        GTEST_SKIP() << "gpg not installed";
    struct Case {
        std::int32_t version;
        std::size_t body;
        const char *lengthNote; // how gpg describes the body length
    } cases[] = {{4, 10000, "partial"},
                 {4, 100, "raw data: 100 bytes"},
                 {3, 10000, "raw data: 10000 bytes"},
                 // The 15 octets in front of the data (format, name, date)
                 // count towards the pieces of 4096.
                 {4, 0, "raw data: 0 bytes"},
                 {4, 4081, "raw data: 4081 bytes"},
                 {4, 4082, "partial"},
                 {4, 8384, "partial"},
                 {4, (1 << 20) + 1, "partial"},
                 {3, 8384, "raw data: 8384 bytes"},
                 {3, 70000, "raw data: 70000 bytes"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.body));
        Bytes body = pattern(c.body);
        Bytes packet = run(
            [&](QELPipeModule **slot) {
                return qelFileHeaderModuleCreate(context_,
                                                 qelLiteralModuleCreate(context_, slot, c.version,
                                                                        qelFlexFifoDescriptor(), 'b', "notes.txt",
                                                                        9, 1234567890));
            },
            body, Announce::AtEnd);
        std::string listing = gpg.run("--list-packets", packet);
        EXPECT_NE(listing.find(":literal data packet:"), std::string::npos) << listing;
        EXPECT_NE(listing.find("name=\"notes.txt\""), std::string::npos) << listing;
        EXPECT_NE(listing.find("created 1234567890"), std::string::npos) << listing;
        EXPECT_NE(listing.find(c.lengthNote), std::string::npos) << listing;
        EXPECT_EQ(listing.find("marker packet") != std::string::npos, c.version > 3) << listing;
        EXPECT_EQ(listing.find("invalid"), std::string::npos) << listing;
        // A literal-only message decrypts to its data under its own name.
        std::remove((gpg.dir() + "/notes.txt").c_str());
        gpg.run("--use-embedded-filename --decrypt", packet);
        EXPECT_EQ(qeltest::readFile(gpg.dir() + "/notes.txt"), body);
    }
    // The marker packet alone.
    std::string marker = gpg.run("--list-packets", bytes({0xA8, 0x03, 'P', 'G', 'P'}));
    EXPECT_NE(marker.find("marker packet"), std::string::npos) << marker;
}

} // namespace
