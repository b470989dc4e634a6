// The key database's CRL packet body.
#include "qelCRLPacketBodyInternal.h"

#include "qelHelpers.h"
#include "qelPacketHeaderInternal.h"

namespace {

using u8 = std::uint8_t;

} // namespace

bool qelCRLBodyAppend(std::vector<u8> &out, std::span<const u8> point, std::span<const u8> der)
{
    if (point.size() > 0xFFFFFFFFu)
        return false;
    out.reserve(out.size() + qelCRLBodySize(point.size(), der.size()));
    out.push_back(kCRLBodyVersion);
    out.push_back(point.empty() ? kCRLBodyPlain : kCRLBodyWithPoint);
    if (!point.empty()) {
        const std::uint32_t n = static_cast<std::uint32_t>(point.size());
        out.insert(out.end(), {u8(n >> 24), u8(n >> 16), u8(n >> 8), u8(n)});
        out.insert(out.end(), point.begin(), point.end());
    }
    out.insert(out.end(), der.begin(), der.end());
    return true;
}

QELCRLBodyRead qelCRLBodyRead(std::span<const u8> body, QELCRLBodyView *out)
{
    *out = QELCRLBodyView{};
    qel::ByteCursor c(body);
    if (!c.u8(out->version) || !c.u8(out->kind))
        return QELCRLBodyRead::Short;
    if (out->version != kCRLBodyVersion)
        return QELCRLBodyRead::OtherVersion;
    if (out->kind == kCRLBodyWithPoint) {
        std::uint32_t n = 0;
        if (!c.be32(n) || !c.bytes(n, out->distributionPoint))
            return QELCRLBodyRead::PointPastEnd;
    } else if (out->kind != kCRLBodyPlain) {
        return QELCRLBodyRead::UnknownKind;
    }
    out->der = c.rest();
    return QELCRLBodyRead::Ok;
}

const u8 *qelCRLPacketDER(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    QELCRLBodyView view;
    if (qelCRLBodyRead(qelPacketBody(packet, length), &view) != QELCRLBodyRead::Ok)
        return nullptr;
    *outLength = view.der.size();
    return view.der.data();
}

const u8 *qelCRLPacketDistPoint(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    QELCRLBodyView view;
    if (qelCRLBodyRead(qelPacketBody(packet, length), &view) != QELCRLBodyRead::Ok ||
        view.kind != kCRLBodyWithPoint)
        return nullptr;
    *outLength = view.distributionPoint.size();
    return view.distributionPoint.data();
}
