// The File Header Module. The marker is queued when the first byte is seen
// and written out ahead of everything else, so annotations and flushes stay
// in order with it.
#include "qelFileHeaderModuleInternal.h"

#include "qelPacketBuilderInternal.h"
#include "qelPacketHeaderInternal.h"

#include <algorithm>
#include <iterator>

namespace {

using qel::packet::kMarkerPacket;

// Per-module state: marker holds the marker packet only when the first byte calls for one, and
// markerSent/markerLeft track how much of it has gone downstream, so a partial write can resume
// later.
struct FileHeader {
    QELPipeModule head;
    std::uint8_t marker[5];
    std::uint32_t markerLeft;
    std::uint32_t markerSent;
    QELPipeModule *downstream;
    std::uint8_t started;
};

FileHeader *self(QELPipeModule *m) { return qelPipeModuleState<FileHeader>(m); }

using qel::packet::Tag;

// The packets a file marker goes in front of, when they come with a
// new-format header.
constexpr Tag kMarkedTags[] = {
    Tag::PublicKeyEncryptedSessionKey, Tag::Signature, Tag::SymmetricKeyEncryptedSessionKey, Tag::OnePassSignature,
    Tag::SecretKey, Tag::PublicKey, Tag::SecretSubkey, Tag::CompressedData, Tag::SymmetricallyEncryptedData,
    Tag::LiteralData, Tag::PublicSubkey, Tag::SymEncryptedIntegrityProtectedData, Tag::PrivateCRL,
};

// Old-format headers and tags not in kMarkedTags get no marker.
bool wantsMarker(std::uint8_t first)
{
    return qel::packet::isNewFormat(first) &&
           std::find(std::begin(kMarkedTags), std::end(kMarkedTags), Tag(qel::packet::tagOf(first))) !=
               std::end(kMarkedTags);
}

// Sends whatever is left of the marker. Returns 0 once nothing is left. The counters advance by
// the bytes taken even when the status is an error, so a retry never resends bytes already
// written: if 2 bytes are taken, markerSent becomes 2 and the next call starts at marker+2.
QELStatus writeMarker(FileHeader *f)
{
    if (f->downstream == nullptr)
        return QELError_BadParams;
    if (f->markerLeft == 0)
        return 0;
    std::uint64_t taken = 0;
    QELStatus status = qelPipeWriteAll(f->downstream, f->marker + f->markerSent, f->markerLeft, &taken);
    f->markerSent += static_cast<std::uint32_t>(taken);
    f->markerLeft -= static_cast<std::uint32_t>(taken);
    return status;
}

std::uint64_t headerWrite(QELPipeModule *m, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    FileHeader *f = self(m);
    // Only the first non-empty write decides; an empty write leaves started clear, so a later
    // first byte is still checked.
    if (length != 0 && !f->started) {
        if (wantsMarker(bytes[0])) {
            std::copy(std::begin(kMarkerPacket), std::end(kMarkerPacket), f->marker);
            f->markerLeft = sizeof kMarkerPacket;
        }
        f->started = 1;
    }
    // The marker must be fully out before any payload. On failure, 0 bytes are reported as
    // consumed, so the caller resends the same data.
    if (QELStatus s = writeMarker(f); s != 0) {
        if (status != nullptr)
            *status = s;
        return 0;
    }
    return qelPipeWrite(f->downstream, bytes, length, status);
}

QELStatus headerFlush(QELPipeModule *m)
{
    FileHeader *f = self(m);
    // Draining the marker first keeps flushes in order after it.
    if (QELStatus s = writeMarker(f); s != 0)
        return s;
    return qelPipeFlush(f->downstream);
}

QELStatus headerAnnotate(QELPipeModule *m, const void *origin, std::int32_t code, void *data, std::uint64_t length)
{
    FileHeader *f = self(m);
    if (QELStatus s = writeMarker(f); s != 0)
        return s;
    return qelPipeAnnotate(f->downstream, origin, code, data, length);
}

QELStatus headerExpectBytes(QELPipeModule *m, std::uint64_t n)
{
    FileHeader *f = self(m);
    // Before any data has been seen, expectBytes returns 0 and is not passed downstream.
    if (!f->started)
        return 0;
    if (QELStatus s = writeMarker(f); s != 0)
        return s;
    return qelPipeExpectBytes(f->downstream, n);
}

QELStatus headerDestroy(QELPipeModule *m)
{
    FileHeader *f = self(m);
    // Tears down the downstream chain before freeing this module's own state.
    qelPipeDestroy(f->downstream);
    qelPipeModuleFree(f);
    return 0;
}

constexpr QELPipeOps kFileHeaderOps{headerWrite, headerFlush, headerAnnotate, headerExpectBytes, headerDestroy};

} // namespace

QELPipeModule **qelFileHeaderModuleCreate(QELContext *context, QELPipeModule **slot)
{
    if (slot == nullptr)
        return nullptr;
    auto *f = qelPipeModuleNew<FileHeader>(context, QELPipeMagic_FileHeader, "File Header Module", kFileHeaderOps);
    if (f == nullptr)
        return nullptr;
    // writeMarker rejects a null downstream with QELError_BadParams.
    return qelPipeModuleLink(slot, &f->head, &f->downstream);
}
