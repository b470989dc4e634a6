// The streamed packet builder driven by the input: each octet is a step --
// body octets added, what is ready sent whole or only in part (as a
// downstream that takes part of an offer), or the body ended. However the
// steps fall, the octets sent must read back through the packet layer's
// decoder as one packet of the body given, with full partial pieces of 4096
// and nothing sent twice. The last octets, when the body is ended, also
// give a definite length whose header must read back.
#include "qelFuzzSupport.h"

#include "qelPacketBuilderStreamInternal.h"
#include "qelPacketHeaderInternal.h"

#include <algorithm>
#include <vector>

namespace {

using qel::packet::HeaderDecoder;
using qel::packet::StreamPacketBuilder;
using Bytes = std::vector<std::uint8_t>;

// Sends at most `limit` octets of what is ready (header first).
void send(StreamPacketBuilder &b, Bytes &out, std::size_t limit)
{
    while (limit != 0) {
        const bool header = !b.header().empty();
        const std::span<const std::uint8_t> ready = header ? b.header() : b.piece();
        if (ready.empty())
            return;
        const std::size_t n = std::min(limit, ready.size());
        out.insert(out.end(), ready.begin(), ready.begin() + long(n));
        if (header)
            b.headerSent(n);
        else
            b.pieceSent(n);
        limit -= n;
    }
}

// The stream read back: one packet of tag 11 whose joined chunks are body.
void checkStream(const Bytes &out, const Bytes &body)
{
    if (out.empty()) {
        qelfuzz::check(body.empty(), "a body went missing");
        return;
    }
    HeaderDecoder dec;
    std::size_t at = 0;
    HeaderDecoder::Result r = dec.start(out[at++]);
    Bytes back;
    for (;;) {
        while (r == HeaderDecoder::Result::NeedMore && at < out.size())
            r = dec.feed(out[at++]);
        qelfuzz::check(r == HeaderDecoder::Result::Complete && dec.tag() == 11, "a header the decoder refuses");
        qelfuzz::check(out.size() - at >= dec.length(), "a length past the stream");
        back.insert(back.end(), out.begin() + long(at), out.begin() + long(at + dec.length()));
        at += dec.length();
        if (!dec.partial())
            break;
        qelfuzz::check(dec.length() == StreamPacketBuilder::kPiece, "a partial piece not of 4096");
        dec.expectLength();
        r = HeaderDecoder::Result::NeedMore;
    }
    qelfuzz::check(at == out.size(), "octets after the packet");
    qelfuzz::check(back == body, "the body read back otherwise");
}

void definite(std::uint64_t length, std::uint8_t type)
{
    StreamPacketBuilder b;
    const std::uint8_t tag = type & 0x20 ? 18 : 11;
    if (!b.openDefinite(tag, type & 3))
        return;
    if (b.lengthSet()) { // indeterminate: the tag octet alone
        qelfuzz::check(b.header().size() == 1, "an indeterminate header of more than its tag octet");
        return;
    }
    if (b.setLength(length) != QELError_NoErr) {
        qelfuzz::check(length > 0xFFFFFFFFu && b.header().empty(), "a length refused that a header carries");
        return;
    }
    qel::ByteCursor c(b.header().data(), b.header().size());
    qel::packet::Header h;
    qelfuzz::check(qel::packet::readHeader(c, h) && c.empty() && !h.partial && h.length == length &&
                       qel::packet::tagOf(h.first) == tag,
                   "a definite header reads back otherwise");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    StreamPacketBuilder b;
    if (!b.openPartial(11))
        qelfuzz::fail("tag 11 refused");
    Bytes body;
    Bytes out;
    std::size_t i = 0;
    for (; i < size; ++i) {
        const std::uint8_t step = data[i];
        const std::size_t n = std::size_t(step >> 2) * 97; // 0 to 6111 octets
        if ((step & 3) == 0) {                               // body
            const std::size_t from = body.size();
            body.resize(from + n);
            for (std::size_t k = from; k < body.size(); ++k)
                body[k] = std::uint8_t(k * 31 + 7);
            std::size_t at = from;
            while (at < body.size()) {
                const std::size_t taken = b.add({body.data() + at, body.size() - at});
                if (taken == 0) {
                    qelfuzz::check(!b.piece().empty(), "nothing taken and nothing to send");
                    send(b, out, SIZE_MAX);
                }
                at += taken;
            }
        } else if ((step & 3) == 1) { // all that is ready
            send(b, out, SIZE_MAX);
        } else if ((step & 3) == 2) { // part of it
            send(b, out, n / 97 + 1);
        } else {
            break;
        }
    }
    b.close();
    send(b, out, SIZE_MAX);
    qelfuzz::check(b.header().empty() && b.piece().empty(), "octets left after the end");
    checkStream(out, body);
    if (i + 9 < size) {
        std::uint64_t length = 0;
        for (int k = 1; k <= 8; ++k)
            length = length << 8 | data[i + k];
        definite(length >> (data[i + 9] & 31), data[i + 9]);
    }
    return 0;
}
