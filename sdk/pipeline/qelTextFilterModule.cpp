// The Text Filter Module. Input is converted into a fixed buffer and the
// buffer is sent downstream before more input is converted, so no memory is
// allocated after creation.
//
// The filter changes the byte count when it rewrites line ends or drops
// white space, so an announced length is passed on only when it can do
// neither.
#include "qelTextFilterModuleInternal.h"

#include "qelWipe.h"

#include <array>

namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;
constexpr std::uint8_t Space = 0x20;
constexpr std::uint8_t Tab = 0x09;

// A run of one white-space byte held back.
struct HeldRun {
    std::uint64_t count;
    std::uint8_t byte;
};

struct TextFilter {
    QELPipeModule head;
    std::uint8_t buffer[QELTextFilterBuffer];
    std::uint32_t readPosition;
    std::uint64_t pending;
    QELPipeModule *downstream;
    const std::uint8_t *charMap;
    std::int32_t lineEndMode;
    std::int32_t stripTrailingSpaces; // spaces and tabs
    HeldRun held[QELTextFilterHeldRuns]; // a ring, oldest first
    std::uint32_t heldFirst;
    std::uint32_t heldRuns;
    std::int32_t afterCR;
    std::uint8_t loneCRIsText;
    std::uint8_t crWaiting; // a CR that is a line end only if an LF follows
};

TextFilter *self(QELPipeModule *m) { return qelPipeModuleState<TextFilter>(m); }

QELStatus sendPending(TextFilter *t)
{
    if (t->pending == 0)
        return 0;
    std::uint64_t taken = 0;
    QELStatus status = qelPipeWriteAll(t->downstream, t->buffer + t->readPosition, t->pending, &taken);
    qelSecureWipe(t->buffer + t->readPosition, static_cast<std::size_t>(taken));
    t->readPosition += static_cast<std::uint32_t>(taken);
    t->pending -= taken;
    if (t->pending == 0)
        t->readPosition = 0;
    return status;
}

void dropHeld(TextFilter *t) { t->heldFirst = t->heldRuns = 0; }

// Writes the oldest held run (as much of it as fits); true when it is out.
bool writeOldest(TextFilter *t, std::uint8_t *&out, const std::uint8_t *end)
{
    HeldRun &run = t->held[t->heldFirst];
    const std::uint8_t mapped = t->charMap[run.byte];
    while (run.count != 0 && out != end) {
        *out++ = mapped;
        --run.count;
    }
    if (run.count != 0)
        return false;
    t->heldFirst = (t->heldFirst + 1) % QELTextFilterHeldRuns;
    --t->heldRuns;
    return true;
}

// Writes every held run; true when none is left.
bool writeHeld(TextFilter *t, std::uint8_t *&out, const std::uint8_t *end)
{
    while (t->heldRuns != 0)
        if (!writeOldest(t, out, end))
            return false;
    return true;
}

// Holds one more white-space byte; false when the oldest run had to be
// written out to make room and did not fit.
bool hold(TextFilter *t, std::uint8_t b, std::uint8_t *&out, const std::uint8_t *end)
{
    if (t->heldRuns != 0) {
        HeldRun &last = t->held[(t->heldFirst + t->heldRuns - 1) % QELTextFilterHeldRuns];
        if (last.byte == b) {
            ++last.count;
            return true;
        }
    }
    if (t->heldRuns == QELTextFilterHeldRuns && !writeOldest(t, out, end))
        return false;
    t->held[(t->heldFirst + t->heldRuns) % QELTextFilterHeldRuns] = HeldRun{1, b};
    ++t->heldRuns;
    return true;
}

// Converts input into the empty buffer; returns the input bytes consumed.
std::uint64_t convert(TextFilter *t, const std::uint8_t *in, std::uint64_t length)
{
    std::uint8_t *out = t->buffer;
    const std::uint8_t *const end = t->buffer + sizeof t->buffer;
    const std::uint8_t *map = t->charMap;
    std::uint64_t i = 0;
    for (; i < length; ++i) {
        std::uint8_t b = in[i];
        if (t->lineEndMode == QELLineEnd_ClearText) {
            if (b == LF) {
                if (std::size_t(end - out) < 2)
                    break;
                dropHeld(t);
                *out++ = CR;
                *out++ = LF;
                continue;
            }
            // A CR is white space until the line goes on past it.
            if (b == CR || b == Space || b == Tab || b == 0) {
                if (!hold(t, b, out, end))
                    break;
                continue;
            }
            if (!writeHeld(t, out, end) || out == end)
                break;
            *out++ = map[b];
            continue;
        }
        if (t->loneCRIsText && t->lineEndMode != QELLineEnd_Keep) {
            if (t->crWaiting && b != LF) {
                // the CR was text
                if (!writeHeld(t, out, end) || out == end)
                    break;
                *out++ = map[CR];
                t->crWaiting = 0;
            }
            if (b == CR) {
                t->crWaiting = 1;
                continue;
            }
            t->crWaiting = 0;
        }
        if (b == CR || b == LF) {
            if (t->lineEndMode == QELLineEnd_Keep) {
                if (out == end)
                    break;
                dropHeld(t);
                *out++ = map[b];
                continue;
            }
            if (b == LF && t->afterCR) { // the LF of a CR LF pair
                t->afterCR = 0;
                continue;
            }
            std::size_t need = t->lineEndMode == QELLineEnd_CRLF ? 2 : 1;
            if (std::size_t(end - out) < need)
                break; // waits until the buffer has been sent
            dropHeld(t);
            if (t->lineEndMode != QELLineEnd_LF)
                *out++ = CR;
            if (t->lineEndMode != QELLineEnd_CR)
                *out++ = LF;
            t->afterCR = b == CR;
            continue;
        }
        t->afterCR = 0;
        if ((b == Space || b == Tab) && t->stripTrailingSpaces) {
            if (!hold(t, b, out, end))
                break; // waits until the buffer has been sent
            continue;
        }
        if (!writeHeld(t, out, end) || out == end)
            break;
        *out++ = map[b];
    }
    t->readPosition = 0;
    t->pending = static_cast<std::uint64_t>(out - t->buffer);
    return i;
}

std::uint64_t textWrite(QELPipeModule *m, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    TextFilter *t = self(m);
    std::uint64_t consumed = 0;
    for (;;) {
        if (QELStatus s = sendPending(t); s != 0) {
            if (status != nullptr)
                *status = s;
            return consumed;
        }
        if (consumed == length)
            return consumed;
        std::uint64_t k = convert(t, bytes + consumed, length - consumed);
        consumed += k;
        if (k == 0 && t->pending == 0)
            return consumed; // cannot happen with an empty buffer; never spin
    }
}

QELStatus textFlush(QELPipeModule *m)
{
    TextFilter *t = self(m);
    if (QELStatus s = sendPending(t); s != 0)
        return s;
    return qelPipeFlush(t->downstream);
}

QELStatus textAnnotate(QELPipeModule *m, const void *origin, std::int32_t code, void *data, std::uint64_t length)
{
    TextFilter *t = self(m);
    if (QELStatus s = sendPending(t); s != 0)
        return s;
    return qelPipeAnnotate(t->downstream, origin, code, data, length);
}

QELStatus textExpectBytes(QELPipeModule *m, std::uint64_t count)
{
    TextFilter *t = self(m);
    if (QELStatus s = sendPending(t); s != 0)
        return s;
    if (count == 0 && t->crWaiting) {
        // a CR at the very end, with no LF to make it a line end
        std::uint8_t *out = t->buffer;
        const std::uint8_t *const end = t->buffer + sizeof t->buffer;
        while (!writeHeld(t, out, end) || out == end) {
            t->pending = static_cast<std::uint64_t>(out - t->buffer);
            if (QELStatus s = sendPending(t); s != 0)
                return s;
            out = t->buffer;
        }
        *out++ = t->charMap[CR];
        t->crWaiting = 0;
        t->pending = static_cast<std::uint64_t>(out - t->buffer);
        if (QELStatus s = sendPending(t); s != 0)
            return s;
    }
    if (count == 0) {
        dropHeld(t); // trailing white space at the very end is dropped
        return qelPipeExpectBytes(t->downstream, 0);
    }
    if (t->lineEndMode != QELLineEnd_Keep || t->stripTrailingSpaces)
        return 0;
    return qelPipeExpectBytes(t->downstream, count);
}

QELStatus textDestroy(QELPipeModule *m)
{
    TextFilter *t = self(m);
    qelPipeDestroy(t->downstream);
    qelPipeModuleFree(t);
    return 0;
}

constexpr QELPipeOps kTextFilterOps{textWrite, textFlush, textAnnotate, textExpectBytes, textDestroy};

} // namespace

const std::uint8_t *qelTextFilterIdentityMap()
{
    static constexpr auto kIdentity = [] {
        std::array<std::uint8_t, 256> map{};
        for (std::size_t i = 0; i < map.size(); ++i)
            map[i] = static_cast<std::uint8_t>(i);
        return map;
    }();
    return kIdentity.data();
}

QELPipeModule **qelTextFilterModuleCreate(QELContext *context, QELPipeModule **slot, const std::uint8_t *charMap,
                                          bool stripTrailingSpaces, std::int32_t lineEndMode)
{
    const bool loneCRIsText = (lineEndMode & QELLineEnd_LoneCRIsText) != 0;
    lineEndMode &= ~QELLineEnd_LoneCRIsText;
    if (slot == nullptr || charMap == nullptr || lineEndMode < QELLineEnd_Keep || lineEndMode > QELLineEnd_ClearText ||
        (loneCRIsText && (lineEndMode == QELLineEnd_Keep || lineEndMode == QELLineEnd_ClearText)))
        return nullptr;
    auto *t = qelPipeModuleNew<TextFilter>(context, QELPipeMagic_TextFilter, "Text Filter Module", kTextFilterOps);
    if (t == nullptr)
        return nullptr;
    t->charMap = charMap;
    t->stripTrailingSpaces = stripTrailingSpaces ? 1 : 0;
    t->lineEndMode = lineEndMode;
    t->loneCRIsText = loneCRIsText ? 1 : 0;
    return qelPipeModuleLink(slot, &t->head, &t->downstream);
}
