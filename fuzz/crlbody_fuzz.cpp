// The key database's CRL packet body through the packet layer's reader and
// writer: the input is one body. The spans the reader hands out lie inside
// the body and in order; a body it takes is written back by the writer to
// the same octets (an empty point goes out as a body without one, which
// reads back to the same CRL); and the readers over a whole packet agree
// with the view.
#include "qelFuzzSupport.h"

#include "qelCRLPacketBodyInternal.h"
#include "qelPacketHeaderInternal.h"

#include <algorithm>
#include <vector>

namespace {

using Span = std::span<const std::uint8_t>;

bool inside(Span part, Span body)
{
    return part.empty() || (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
}

bool same(Span a, Span b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Span body(data, size);
    qel::packet::CRLBodyView view;
    const qel::packet::CRLBodyRead read = qel::packet::readCRLBody(body, &view);
    qelfuzz::check(inside(view.distributionPoint, body) && inside(view.der, body), "view outside the body");
    qelfuzz::check(read == qel::packet::CRLBodyRead::Short || (view.version == data[0] && view.kind == data[1]),
                   "version and kind");
    if (read == qel::packet::CRLBodyRead::Ok) {
        qelfuzz::check(view.version == 4 && (view.kind == 1 || view.kind == 2), "taken version or kind");
        qelfuzz::check(view.der.data() + view.der.size() == data + size, "the CRL runs to the end");
        qelfuzz::check(view.kind == 2 || view.distributionPoint.empty(), "a point in kind 1");
        std::vector<std::uint8_t> out;
        qelfuzz::check(qel::packet::appendCRLBody(out, view.distributionPoint, view.der), "writer refuses a read body");
        qelfuzz::check(out.size() == qel::packet::crlBodySize(view.distributionPoint.size(), view.der.size()), "size");
        if (view.kind == 1 || !view.distributionPoint.empty()) {
            qelfuzz::check(same(out, body), "rewritten body differs");
        } else {
            qel::packet::CRLBodyView again;
            qelfuzz::check(qel::packet::readCRLBody(out, &again) == qel::packet::CRLBodyRead::Ok && again.kind == 1 &&
                               same(again.der, view.der),
                           "an empty point rewritten");
        }
    } else {
        qelfuzz::check(view.der.empty() && view.distributionPoint.empty(), "spans of a refused body");
    }
    // The same body behind a header.
    std::vector<std::uint8_t> packet(6);
    packet.resize(qel::packet::qelPacketWriteHeader(packet.data(), 0xFC, size));
    packet.insert(packet.end(), body.begin(), body.end());
    const std::size_t header = packet.size() - size;
    std::size_t n = 0;
    const std::uint8_t *der = qel::packet::qelCRLPacketDER(packet.data(), packet.size(), &n);
    qelfuzz::check((der != nullptr) == (read == qel::packet::CRLBodyRead::Ok), "packet CRL taken");
    qelfuzz::check(der == nullptr || (der == packet.data() + header + (view.der.data() - data) && n == view.der.size()),
                   "packet CRL");
    const std::uint8_t *point = qel::packet::qelCRLPacketDistPoint(packet.data(), packet.size(), &n);
    qelfuzz::check((point != nullptr) == (read == qel::packet::CRLBodyRead::Ok && view.kind == 2), "packet point taken");
    qelfuzz::check(point == nullptr || (point == packet.data() + header + (view.distributionPoint.data() - data) &&
                                        n == view.distributionPoint.size()),
                   "packet point");
    return 0;
}
