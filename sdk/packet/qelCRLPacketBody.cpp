// The key database's CRL packet body.
#include "qelCRLPacketBodyInternal.h"

#include "qelHelpers.h"
#include "qelPacketHeaderInternal.h"

#include <algorithm>

namespace qel::packet {

namespace {

using u8 = std::uint8_t;

} // namespace

// Lays out the body as a version octet, a kind octet, then for a non-empty point its length as
// four big-endian octets and the point, then the DER; a 3-octet point with 100 octets of DER fills
// 2 + 4 + 3 + 100 = 109 octets.
bool writeCRLBody(std::span<u8> out, std::span<const u8> point, std::span<const u8> der)
{
    // The point's length must fit the four-octet field, and out must be exactly crlBodySize long.
    if (point.size() > 0xFFFFFFFFu || out.size() != crlBodySize(point.size(), der.size()))
        return false;
    u8 *at = out.data();
    *at++ = kCRLBodyVersion;
    *at++ = point.empty() ? kCRLBodyPlain : kCRLBodyWithPoint;
    if (!point.empty()) {
        const std::uint32_t n = static_cast<std::uint32_t>(point.size());
        // Most significant octet first: n = 300 writes 00 00 01 2C.
        for (const u8 o : {u8(n >> 24), u8(n >> 16), u8(n >> 8), u8(n)})
            *at++ = o;
        at = std::copy(point.begin(), point.end(), at);
    }
    std::copy(der.begin(), der.end(), at);
    return true;
}

bool appendCRLBody(std::vector<u8> &out, std::span<const u8> point, std::span<const u8> der)
{
    if (point.size() > 0xFFFFFFFFu)
        return false;
    const std::size_t at = out.size();
    // The body is written into the newly grown tail, after what out already held.
    out.resize(at + crlBodySize(point.size(), der.size()));
    return writeCRLBody(std::span<u8>(out).subspan(at), point, der);
}

CRLBodyRead readCRLBody(std::span<const u8> body, CRLBodyView *out)
{
    *out = CRLBodyView{};
    qel::ByteCursor c(body);
    if (!c.u8(out->version) || !c.u8(out->kind))
        return CRLBodyRead::Short;
    if (out->version != kCRLBodyVersion)
        return CRLBodyRead::OtherVersion;
    if (out->kind == kCRLBodyWithPoint) {
        std::uint32_t n = 0;
        // A length larger than the octets left gives PointPastEnd.
        if (!c.be32(n) || !c.bytes(n, out->distributionPoint))
            return CRLBodyRead::PointPastEnd;
    } else if (out->kind != kCRLBodyPlain) {
        return CRLBodyRead::UnknownKind;
    }
    // Both spans point into body and are valid only while it is.
    out->der = c.rest();
    return CRLBodyRead::Ok;
}

const u8 *qelCRLPacketDER(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    CRLBodyView view;
    // Any read failure answers null with *outLength 0.
    if (readCRLBody(packetBody(packet, length), &view) != CRLBodyRead::Ok)
        return nullptr;
    *outLength = view.der.size();
    return view.der.data();
}

const u8 *qelCRLPacketDistPoint(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    CRLBodyView view;
    // A plain body has no point and answers null too.
    if (readCRLBody(packetBody(packet, length), &view) != CRLBodyRead::Ok ||
        view.kind != kCRLBodyWithPoint)
        return nullptr;
    *outLength = view.distributionPoint.size();
    return view.distributionPoint.data();
}

} // namespace qel::packet
