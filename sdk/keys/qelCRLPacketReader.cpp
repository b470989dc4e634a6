// CRL packets: the body is the packet layer's; the X.509 CRL's times come
// from the X.509 services.
#include "qelCRLPacketReaderInternal.h"

#include "qelCRLPacketBodyInternal.h"
#include "qelHelpers.h"
#include "qelPacketHeaderInternal.h"
#include "qelX509ServicesInternal.h"

using u8 = std::uint8_t;
using u32 = std::uint32_t;

QELStatus qelCRLPacketParse(QELContext *context, const u8 *packet, std::size_t length,
                            u8 *outVersion, u8 *outType, u32 *outThisUpdate, u32 *outNextUpdate,
                            const u8 **outDistPoint, std::size_t *outDistLength)
{
    qel::clearOut(outVersion);
    qel::clearOut(outType);
    qel::clearOut(outThisUpdate);
    qel::clearOut(outNextUpdate);
    qel::clearOut(outDistPoint);
    qel::clearOut(outDistLength);
    qel::packet::CRLBodyView view;
    const qel::packet::CRLBodyRead read = qel::packet::readCRLBody(qel::packet::packetBody(packet, length), &view);
    if (read == qel::packet::CRLBodyRead::Short)
        return QELError_EmptyPacketBody;
    if (outVersion) *outVersion = view.version;
    if (outType) *outType = view.kind;
    if (read == qel::packet::CRLBodyRead::OtherVersion)
        return QELError_NoErr;
    // The point's own length must fit the body: a packet claiming more is
    // refused, as is a kind that is neither of the two.
    if (read != qel::packet::CRLBodyRead::Ok)
        return QELError_BadPacketFormat;
    if (outDistPoint) *outDistPoint = view.distributionPoint.data();
    if (outDistLength) *outDistLength = view.distributionPoint.size();
    // The times cost a decode of the whole CRL, which also tells whether
    // it decodes: only when asked for.
    if (outThisUpdate == nullptr && outNextUpdate == nullptr)
        return QELError_NoErr;
    QELX509CRLTimes times{};
    QELStatus s = qelX509Services().decodeCRLTimes(context, view.der.data(), view.der.size(), &times);
    if (s != 0)
        return s;
    if (outThisUpdate) *outThisUpdate = times.thisUpdate;
    if (outNextUpdate) *outNextUpdate = times.nextUpdate;
    return QELError_NoErr;
}
