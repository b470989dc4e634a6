// The call table of the service protocol and the one marshaller that sends
// any of its calls: a request is the row's request items in order, a reply
// the row's reply items in order.
#include "qelRPCCallsInternal.h"

#include "qelRPCClientInternal.h"

#include "qelMemoryInternal.h"

#include <array>

namespace {

// Shorthands for the long rows.
constexpr std::string_view kPass = "sbib"; // passphrase, is-passkey, cache time, cache flag

// One row per call, built from the QEL_RPC_CALLS list, so a call number indexes its own row; the
// static_assert below makes sure that holds.
constexpr std::array<QELRPCCallInfo, QELRPCCallCount> kCalls{{
#define QEL_RPC_TABLE_ROW(number, name, request, reply, secure) {number, #name, request, reply, secure},
    QEL_RPC_CALLS(QEL_RPC_TABLE_ROW)
#undef QEL_RPC_TABLE_ROW
}};

// This is a compile-time check on the table. Each row must sit at the index equal to its number
// and have at most QELRPCMaxItems items. Request codes must be from ibhsfg and reply codes from
// ibhskx. A few long rows are also checked: row 21 must have 30 request items, and row 16's items
// after the first three must equal kPass.
constexpr bool tableIsWellFormed()
{
    for (std::uint32_t i = 0; i < kCalls.size(); ++i) {
        const QELRPCCallInfo &c = kCalls[i];
        if (c.number != i || c.request.size() > QELRPCMaxItems || c.reply.size() > QELRPCMaxItems)
            return false;
        for (char k : c.request)
            if (std::string_view("ibhsfg").find(k) == std::string_view::npos)
                return false;
        for (char k : c.reply)
            if (std::string_view("ibhskx").find(k) == std::string_view::npos)
                return false;
    }
    return kCalls[21].request.size() == 30 && kCalls[23].request.size() == 12 && kCalls[32].request.size() == 11 &&
           kCalls[48].request.size() == 12 && kCalls[16].request.substr(3) == kPass;
}
static_assert(tableIsWellFormed());

// Codes 's' and any other code not listed here fall to default and send data/length as a byte
// string. A 'g' with a null spec is sent as an empty string.
QELStatus appendItem(QELRPCPacket *packet, char kind, const QELRPCItem &item)
{
    switch (kind) {
    case 'i':
        return qelRPCPacketAppendU32(packet, static_cast<std::uint32_t>(item.value));
    case 'b':
        return qelRPCPacketAppendByte(packet, static_cast<std::uint32_t>(item.value));
    case 'h':
        return qelRPCPacketAppendU64(packet, item.value);
    case 'f':
        return qelRPCPacketAppendFileSpec(packet, item.spec);
    case 'g':
        return item.spec != nullptr ? qelRPCPacketAppendFileSpec(packet, item.spec)
                                    : qelRPCPacketAppendBuffer(packet, nullptr, 0);
    default:
        return qelRPCPacketAppendBuffer(packet, item.data, item.length);
    }
}

// Codes 'i', 'b' and 'x' share the default branch, which needs 4 bytes left; 'x' still lands in
// value. Bounds checks for 's' and 'k' are left to the reply readers.
QELStatus readItem(QELRPCPacket *reply, char kind, QELRPCItem &item)
{
    switch (kind) {
    case 's':
        return qelRPCReplyReadBuffer(reply, &item.block, &item.length);
    case 'k':
        return qelRPCReplyReadSecureBuffer(reply, &item.block, &item.length);
    case 'h':
        if (qelRPCReplyRemaining(reply) < 8)
            return QELError_ServiceReplyTruncated;
        item.value = qelRPCReplyReadU64(reply);
        return QELError_NoErr;
    default:
        if (qelRPCReplyRemaining(reply) < 4)
            return QELError_ServiceReplyTruncated;
        if (kind == 'b')
            item.value = qelRPCReplyReadBool(reply) ? 1 : 0;
        else
            item.value = qelRPCReplyReadU32(reply);
        return QELError_NoErr;
    }
}

} // namespace

const QELRPCCallInfo *qelRPCCallFind(std::uint32_t call)
{
    return call < kCalls.size() ? &kCalls[call] : nullptr;
}

// Setting block to null after freeing it makes a second release of the same items harmless. value
// and data are left as they are.
void qelRPCItemsRelease(std::span<QELRPCItem> items)
{
    for (QELRPCItem &item : items) {
        if (item.block != nullptr)
            static_cast<void>(qelMemFree(item.block));
        item.block = nullptr;
    }
}

QELStatus qelRPCCall(std::uint32_t call, std::span<const QELRPCItem> in, std::span<QELRPCItem> out)
{
    const QELRPCCallInfo *info = qelRPCCallFind(call);
    // The item counts must match the row exactly. For example, call 43 takes exactly 4 inputs and
    // 1 output.
    if (info == nullptr || in.size() != info->request.size() || out.size() != info->reply.size())
        return QELError_BadParams;
    QELRPCPacket request{};
    QELStatus status = info->secure ? qelRPCPacketNewSecure(&request, call, qelRPCClientHandle())
                                    : qelRPCPacketNew(&request, call, qelRPCClientHandle());
    // Appending stops at the first failing item, and the half-built request is released.
    for (std::size_t i = 0; status == QELError_NoErr && i < in.size(); ++i)
        status = appendItem(&request, info->request[i], in[i]);
    if (status != QELError_NoErr) {
        qelRPCPacketRelease(&request);
        return status;
    }
    QELRPCPacket reply{};
    // qelRPCSendPacket releases the request on every path, so it is not released here.
    status = qelRPCSendPacket(&request, &reply);
    // Call 43's in[3] exists because the size check above required 4 inputs. When its low byte is
    // 0, no items are read and out stays as it was.
    if (status == QELError_NoErr && !(call == QELRPCCall_KeyDBAddKeySet && (in[3].value & 0xFF) == 0))
        status = qelRPCReadReply(call, &reply, out);
    qelRPCPacketRelease(&reply);
    return status;
}

QELStatus qelRPCReadReply(std::uint32_t call, QELRPCPacket *reply, std::span<QELRPCItem> out)
{
    const QELRPCCallInfo *info = qelRPCCallFind(call);
    if (info == nullptr || out.size() != info->reply.size())
        return QELError_BadParams;
    // Each item is read into a local first, so a failing reader leaves out[i] untouched. Items
    // before it stay written and may hold blocks the caller must release.
    for (std::size_t i = 0; i < out.size(); ++i) {
        QELRPCItem item;
        QELStatus status = readItem(reply, info->reply[i], item);
        if (status != QELError_NoErr)
            return status;
        out[i] = item;
    }
    return QELError_NoErr;
}

QELStatus qelRPCInvoke(QELContext *context, std::uint32_t call, std::span<const QELRPCItem> in,
                       std::span<QELRPCItem> out)
{
    // qelRPCEnabled reports 0 on a serving thread, so a service running a request handles it in
    // process instead of calling itself.
    if (qelRPCEnabled() != 0)
        return qelRPCCall(call, in, out);
    return qelRPCRunLocal(context, call, in, out);
}
