// Packet headers and lengths from outside bytes: the input is a sequence of
// packets. The three readers of the one codec -- the decoder fed octet by
// octet, the reader over memory and the reader of a file object -- must agree
// on every header, stay inside the input, and a definite length must come
// back unchanged through the writer.
#include "qelFuzzSupport.h"

#include "qelFileObjectInternal.h"
#include "qelPacketHeaderInternal.h"

#include <vector>

namespace {

using qel::packet::HeaderDecoder;

// The input walked with the memory reader; each definite header is checked
// against the incremental decoder and the writer.
void walkMemory(const std::uint8_t *data, std::size_t size, qel::packet::Rules rules)
{
    qel::ByteCursor c(data, size);
    while (!c.empty()) {
        const std::size_t at = c.offset();
        qel::packet::Header h;
        if (!qel::packet::readHeader(c, h, rules)) {
            qelfuzz::check(c.offset() == at, "a refused header moved the cursor");
            return;
        }
        qelfuzz::check(h.size >= 1 && h.size <= 6 && at + h.size <= size, "header outside the input");
        HeaderDecoder d(rules);
        HeaderDecoder::Result r = d.start(data[at]);
        std::size_t fed = 1;
        while (r == HeaderDecoder::Result::NeedMore)
            r = d.feed(data[at + fed++]);
        qelfuzz::check(r == HeaderDecoder::Result::Complete && fed == h.size && d.length() == h.length &&
                           d.partial() == h.partial && d.indeterminate() == h.indeterminate,
                       "decoder and memory reader disagree");
        if (h.indeterminate)
            return; // the body runs to the end
        if (!h.partial) {
            std::uint8_t out[6] = {};
            const std::size_t n = qel::packet::qelPacketWriteHeader(out, h.first, h.length);
            qelfuzz::check(n == qel::packet::qelPacketHeaderSizeFor(h.first, h.length), "size and writer disagree");
            qelfuzz::check(qel::packet::qelPacketHeaderSize(out, n) == n, "stored size of a written header");
            qel::ByteCursor back(out, n);
            qel::packet::Header again;
            qelfuzz::check(qel::packet::readHeader(back, again, rules) && again.length == h.length &&
                               qel::packet::tagOf(again.first) == qel::packet::tagOf(h.first),
                           "a written header reads back otherwise");
        }
        if (!c.skip(h.length))
            return;
    }
}

// The same input as a key ring reads it from a file object.
void walkFile(const std::uint8_t *data, std::size_t size)
{
    QELFileObject *f = qelFileObjOpenMemory(qelfuzz::sharedContext(), data, size);
    if (f == nullptr)
        return;
    const std::int64_t end = qel::packet::inputEndOffset(f);
    std::vector<std::uint8_t> body;
    for (int packets = 0; packets < 64; ++packets) {
        std::uint64_t total = 0, first = 0;
        std::int64_t at = -1;
        const int tag = qel::packet::qelPacketReadHeader(f, &total, &first, &at, std::uint64_t(1) << 20, end);
        if (tag <= 0)
            break;
        qelfuzz::check(at >= 0 && std::uint64_t(at) + total <= size && first <= total, "body outside");
        body.resize(total);
        if (qel::packet::qelPacketReadBody(body.data(), total, first, f) != total)
            break;
    }
    static_cast<void>(f->close(f));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    qelfuzz::startOnce(true);
    walkMemory(data, size, qel::packet::Rules{.indeterminate = false});
    walkMemory(data, size, qel::packet::Rules{.indeterminate = true});
    walkFile(data, size);
    return 0;
}
