// The Add Header Module. Every header and length octet comes from the
// packet layer's streamed packet builder; this module holds the body until
// its length is known and moves octets downstream.
//
// Definite mode (version 3 or lower): the body collects in the FIFO until the
// first announcement outside every scope fixes the length (total = held +
// announced); then the header and the held bytes go out and further bytes
// stream through while `expected` counts down. Length type 3 streams at once
// with no length.
//
// Partial mode (above 3): the builder fills pieces of 4096 bytes; a full
// piece waits until more bytes arrive, so that at the end of input the last
// piece can carry a regular length instead.
#include "qelAddHeaderModuleInternal.h"
#include "qelPacketBuilderStreamInternal.h"

#include "qelWipe.h"

#include <algorithm>
#include <cstring>

namespace {

static_assert(QELAddHeaderPiece == qel::packet::StreamPacketBuilder::kPiece);

struct AddHeader {
    QELPipeModule head;
    const QELFifoDescriptor *fifoKind;
    QELFifo *fifo; // definite mode only
    QELPipeModule *downstream;
    qel::packet::StreamPacketBuilder packet;
    std::int32_t announced;
    std::int64_t expected;
    std::int32_t version;
    std::int32_t depth;
};

AddHeader *self(QELPipeModule *m) { return qelPipeModuleState<AddHeader>(m); }
bool partialMode(const AddHeader *a) { return a->version > 3; }

void setStatus(QELStatus *status, QELStatus value)
{
    if (status != nullptr && value != 0)
        *status = value;
}

// Writes octets downstream until taken; sent(n) is told how many went.
template <typename Sent>
QELStatus sendOut(AddHeader *a, std::span<const std::uint8_t> octets, Sent &&sent)
{
    if (octets.empty())
        return 0;
    std::uint64_t taken = 0;
    QELStatus status = qelPipeWriteAll(a->downstream, octets.data(), octets.size(), &taken);
    sent(static_cast<std::size_t>(taken));
    return status;
}

QELStatus writeHeader(AddHeader *a)
{
    return sendOut(a, a->packet.header(), [a](std::size_t n) { a->packet.headerSent(n); });
}

// Sends what pieces are ready: a waiting full piece, or the last piece (with
// the empty one that may follow it).
QELStatus writePieces(AddHeader *a)
{
    while (!a->packet.piece().empty())
        if (QELStatus s = sendOut(a, a->packet.piece(), [a](std::size_t n) { a->packet.pieceSent(n); }); s != 0)
            return s;
    return 0;
}

// Header first, then what the FIFO holds.
QELStatus writeHeld(AddHeader *a)
{
    if (QELStatus status = writeHeader(a); status != 0)
        return status;
    if (a->fifo == nullptr)
        return 0;
    for (;;) {
        QELStatus status = 0;
        std::uint64_t available = 0;
        const std::uint8_t *p = a->fifoKind->peek(a->fifo, &available, &status);
        if (status != 0)
            return status;
        if (p == nullptr)
            return 0;
        std::uint64_t taken = 0;
        status = qelPipeWriteAll(a->downstream, p, available, &taken);
        a->fifoKind->skip(a->fifo, taken);
        if (status != 0)
            return status;
    }
}

std::uint64_t heldBytes(const AddHeader *a) { return a->fifo != nullptr ? a->fifoKind->size(a->fifo) : 0; }

// ---- definite mode ---------------------------------------------------------

std::uint64_t definiteWrite(AddHeader *a, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    if (!a->packet.lengthSet())
        return a->fifoKind->write(a->fifo, bytes, length, status);
    if (QELStatus s = writeHeld(a); s != 0) {
        setStatus(status, s);
        return 0;
    }
    if (a->announced && length > static_cast<std::uint64_t>(a->expected)) {
        setStatus(status, QELError_TruncatedInput); // more than the length written in the header
        return 0;
    }
    std::uint64_t taken = qelPipeWrite(a->downstream, bytes, length, status);
    if (a->announced)
        a->expected -= static_cast<std::int64_t>(taken);
    return taken;
}

QELStatus definiteExpectBytes(AddHeader *a, std::uint64_t n)
{
    std::uint64_t held = heldBytes(a);
    if (!a->packet.lengthSet())
        if (QELStatus s = a->packet.setLength(held + n); s != 0)
            return s;
    if (!a->announced) {
        a->expected = static_cast<std::int64_t>(n);
        a->announced = 1;
    } else if (static_cast<std::int64_t>(n) != a->expected) {
        return QELError_TruncatedInput;
    }
    std::uint64_t owed = n + a->packet.header().size() + held;
    if (owed != 0)
        if (QELStatus s = qelPipeExpectBytes(a->downstream, owed); s != 0)
            return s;
    if (QELStatus s = writeHeld(a); s != 0)
        return s;
    return n == 0 ? qelPipeExpectBytes(a->downstream, 0) : 0;
}

// ---- partial mode ----------------------------------------------------------

std::uint64_t partialWrite(AddHeader *a, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    if (QELStatus s = writeHeader(a); s != 0) {
        setStatus(status, s);
        return 0;
    }
    std::uint64_t done = 0;
    while (done < length) {
        if (QELStatus s = writePieces(a); s != 0) { // a full piece waits for these bytes
            setStatus(status, s);
            return done;
        }
        const std::size_t offered = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, QELAddHeaderPiece));
        const std::size_t k = a->packet.add({bytes + done, offered});
        if (k == 0) {
            setStatus(status, QELError_BadParams); // written after the end of the body
            return done;
        }
        done += k;
    }
    return done;
}

QELStatus partialExpectBytes(AddHeader *a, std::uint64_t n)
{
    if (n != 0)
        return 0;
    a->packet.close();
    if (QELStatus s = writeHeader(a); s != 0)
        return s;
    if (QELStatus s = writePieces(a); s != 0)
        return s;
    return qelPipeExpectBytes(a->downstream, 0);
}

// ---- the operations --------------------------------------------------------

std::uint64_t addWrite(QELPipeModule *m, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    AddHeader *a = self(m);
    if (a->downstream == nullptr) {
        setStatus(status, QELError_BadParams);
        return 0;
    }
    return partialMode(a) ? partialWrite(a, bytes, length, status) : definiteWrite(a, bytes, length, status);
}

QELStatus addExpectBytes(QELPipeModule *m, std::uint64_t n)
{
    AddHeader *a = self(m);
    if (a->depth != 0)
        return 0;
    if (a->downstream == nullptr)
        return QELError_BadParams;
    return partialMode(a) ? partialExpectBytes(a, n) : definiteExpectBytes(a, n);
}

QELStatus addFlush(QELPipeModule *m)
{
    AddHeader *a = self(m);
    if (a->downstream == nullptr)
        return QELError_BadParams;
    if (partialMode(a)) {
        // An unfinished piece stays held: writing it now would need a
        // partial length that is not a power of two.
        if (QELStatus s = writeHeader(a); s != 0)
            return s;
        if (!a->packet.closed())
            if (QELStatus s = writePieces(a); s != 0)
                return s;
    } else {
        if (!a->packet.lengthSet())
            return QELError_BadParams;
        if (QELStatus s = writeHeld(a); s != 0)
            return s;
    }
    return qelPipeFlush(a->downstream);
}

QELStatus addAnnotate(QELPipeModule *m, const void *origin, std::int32_t code, void *data, std::uint64_t length)
{
    AddHeader *a = self(m);
    if (a->downstream == nullptr)
        return QELError_BadParams;
    QELStatus status = qelPipeAnnotate(a->downstream, origin, code, data, length);
    if (status == 0)
        a->depth += qelAnnotationScopeStep(code);
    return status;
}

QELStatus addDestroy(QELPipeModule *m)
{
    AddHeader *a = self(m);
    qelPipeDestroy(a->downstream);
    if (a->fifo != nullptr)
        qelFifoDestroy(a->fifoKind, a->fifo);
    qelPipeModuleFree(a);
    return 0;
}

constexpr QELPipeOps kAddHeaderOps{addWrite, addFlush, addAnnotate, addExpectBytes, addDestroy};

AddHeader *makeAddHeader(QELContext *context, std::int32_t version, const QELFifoDescriptor *fifoKind,
                         std::uint8_t tag, std::int32_t lengthType, const void *prefix, std::size_t prefixLength)
{
    if (lengthType < 0 || lengthType > QELLengthType_Indeterminate || prefixLength > QELAddHeaderMaxPrefix ||
        (prefix == nullptr && prefixLength != 0))
        return nullptr;
    bool partial = version > 3;
    if (!partial && fifoKind == nullptr)
        return nullptr;
    auto *a = qelPipeModuleNew<AddHeader>(context, QELPipeMagic_AddHeader, "Add Header Module", kAddHeaderOps);
    if (a == nullptr)
        return nullptr;
    // The builder refuses a tag or length type no header can carry.
    if (partial ? !a->packet.openPartial(tag) : !a->packet.openDefinite(tag, static_cast<std::uint8_t>(lengthType))) {
        qelPipeModuleFree(a);
        return nullptr;
    }
    a->version = version;
    a->fifoKind = fifoKind;
    if (partial) {
        static_cast<void>(a->packet.add({static_cast<const std::uint8_t *>(prefix), prefixLength}));
        return a;
    }
    a->fifo = fifoKind->create(context);
    QELStatus status = 0;
    if (a->fifo == nullptr ||
        (prefixLength != 0 && fifoKind->write(a->fifo, prefix, prefixLength, &status) != prefixLength)) {
        addDestroy(&a->head);
        return nullptr;
    }
    return a;
}

} // namespace

QELPipeModule **qelAddHeaderModuleCreate(QELContext *context, QELPipeModule **slot, std::int32_t version,
                                         const QELFifoDescriptor *fifoKind, std::uint8_t tag, std::int32_t lengthType,
                                         const void *prefix, std::size_t prefixLength)
{
    if (slot == nullptr)
        return nullptr;
    AddHeader *a = makeAddHeader(context, version, fifoKind, tag, lengthType, prefix, prefixLength);
    if (a == nullptr)
        return nullptr;
    return qelPipeModuleLink(slot, &a->head, &a->downstream);
}

QELPipeModule **qelLiteralModuleCreate(QELContext *context, QELPipeModule **slot, std::int32_t version,
                                       const QELFifoDescriptor *fifoKind, std::uint8_t format, const void *fileName,
                                       std::size_t fileNameLength, std::uint32_t date)
{
    if (slot == nullptr || (fileName == nullptr && fileNameLength != 0))
        return nullptr;
    std::size_t n = std::min(fileNameLength, QELLiteralMaxName); // the length field is one byte
    std::uint8_t prefix[QELLiteralMaxName + 6];
    prefix[0] = format;
    prefix[1] = static_cast<std::uint8_t>(n);
    if (n != 0)
        std::memcpy(prefix + 2, fileName, n);
    for (int i = 0; i < 4; ++i)
        prefix[2 + n + i] = static_cast<std::uint8_t>(date >> (24 - 8 * i));
    AddHeader *a = makeAddHeader(context, version, fifoKind, qel::packet::octet(qel::packet::Tag::LiteralData),
                                 QELLengthType_OneByte, prefix, n + 6);
    qelSecureWipe(prefix, sizeof prefix);
    if (a == nullptr)
        return nullptr;
    a->head.name = "Literal Module";
    return qelPipeModuleLink(slot, &a->head, &a->downstream);
}
