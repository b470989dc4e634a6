// The ASCII Armor Write Module. Header, footer and escape text wait in the
// output FIFO; base64 lines are encoded straight into a batch of whole lines
// that goes downstream in one write, so the bulk path never touches a FIFO.
#include "qelArmorWriterInternal.h"

#include "qelContextInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelJoinModuleInternal.h"
#include "qelMemory.h"
#include "qelPacketHeaderInternal.h"
#include "qelRandomContextInternal.h"
#include "qelSettingsInternal.h"
#include "qelSplitModuleInternal.h"
#include "qelWipe.h"

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kLineBytes = 48;
constexpr std::size_t kLineChars = 65; // 64 characters and "\n"
constexpr std::size_t kBatchLines = 64;

} // namespace

// Per-writer state for one armor stream. emit empties the batch before it queues text, and
// encodeLines empties the output FIFO before it adds lines, so on success at most one of the two
// holds pending data and output order is kept.
struct QELArmorWriter {
    QELPipeModule head;
    QELPipeModule *downstream;
    const QELFifoDescriptor *fifoKind;
    QELFifo *input;
    QELFifo *output;
    QELContext *context;
    std::uint32_t crc;
    std::uint64_t linesPerPart;
    // Lines encoded into the current part; partFull compares this with linesPerPart to decide when
    // a new part starts.
    std::uint64_t linesInPart;
    // Stays zero until the first part begins, which partFull reads as "a part must be opened".
    std::uint64_t partNumber;
    // Zero means no part numbering. Minus one means numbered parts whose total is unknown, so the
    // part number never equals it and no "/tt" is written.
    std::int64_t totalParts;
    std::uint64_t encoded; // input bytes taken into the encoder
    // Nesting level of scoped annotations; armorExpectBytes acts only at level zero.
    std::int32_t depth;
    // Collects a partial line; groupCount says how many of its 48 bytes are filled.
    std::uint8_t group[kLineBytes];
    std::uint8_t groupCount;
    char batch[kLineChars * kBatchLines];
    // batchFill marks the end of the encoded text in batch and batchSent how much of it downstream
    // has taken; both return to zero once everything is sent.
    std::size_t batchFill;
    std::size_t batchSent;
    // A 48-character random MIME boundary plus its terminator, filled only by
    // qelArmorMimeSignedCreate.
    char boundary[49];
    std::uint8_t messageIdWanted;
    // Once set, the MessageID computed for the first header is reused in every later part's
    // header.
    std::uint8_t messageIdMade;
    char messageId[33];
    char label[24];
    char *comment;
    char *charset;
    char *versionText;
    std::uint64_t mimeHeaderLength;
    std::uint32_t mimeHeaderLines;
    std::int32_t packetVersion;
    std::int32_t kind;
    // Set for the pass-through text kinds and after the footer, so the end-of-input path does no
    // armor work a second time.
    std::uint8_t textMode;
    std::uint8_t finished;
    std::uint8_t mimeMode;
    std::uint8_t mimeVersionHeader;
    std::uint8_t headerWritten;
    std::uint8_t footerWritten;
    std::uint8_t anyHeaderWritten;
    // Zero until armorExpectBytes is called, 1 once a byte count has been announced, 2 once the
    // end (count zero) has been seen.
    std::uint8_t inputState;
    std::uint8_t pemMode;
    // Zero means the next clear-signed byte starts a line; 1 means the writer is inside a line.
    std::uint8_t lineState;
    std::uint8_t held; // characters of "From " matched at a line start (kind 10)
};

namespace {

QELArmorWriter *self(QELPipeModule *m) { return qelPipeModuleState<QELArmorWriter>(m); }

// Returns nullptr both for a null source and for a failed allocation, so callers compare the
// result with the source to tell the two apart.
char *dupString(QELContext *context, const char *s)
{
    if (s == nullptr)
        return nullptr;
    const std::size_t n = std::strlen(s);
    auto *p = static_cast<char *>(qelMemAlloc(qelContextMemoryMgr(context), n + 1, 0));
    if (p != nullptr)
        std::memcpy(p, s, n + 1);
    return p;
}

// Wipes the text before freeing it and clears the pointer, so a second call on the same field does
// nothing.
void freeString(char *&s)
{
    if (s != nullptr) {
        qelSecureWipe(s, std::strlen(s));
        static_cast<void>(qelMemFree(s));
    }
    s = nullptr;
}

// Sends the batched lines; what the downstream has not taken stays queued.
QELStatus sendLines(QELArmorWriter *w)
{
    // Partial writes move batchSent forward, so a later call resumes at the first unsent character
    // instead of sending text twice.
    while (w->batchSent < w->batchFill) {
        QELStatus status = 0;
        const std::uint64_t taken = qelPipeWrite(w->downstream, reinterpret_cast<std::uint8_t *>(w->batch) + w->batchSent,
                                                 w->batchFill - w->batchSent, &status);
        w->batchSent += taken;
        if (status != 0)
            return status;
        // A write that takes nothing and reports no error would spin forever, so it becomes a
        // failure.
        if (taken == 0)
            return QELError_WriteFailed;
    }
    w->batchFill = w->batchSent = 0;
    return 0;
}

// Sends the batch first and then the FIFO text queued after it, in the order they were produced.
QELStatus sendOutput(QELArmorWriter *w)
{
    if (QELStatus s = sendLines(w); s != 0)
        return s;
    for (;;) {
        QELStatus status = 0;
        std::uint64_t available = 0;
        // peek yields one contiguous run; null means the FIFO is empty and all text has gone out.
        const std::uint8_t *p = w->fifoKind->peek(w->output, &available, &status);
        if (status != 0)
            return status;
        if (p == nullptr)
            return 0;
        const std::uint64_t taken = qelPipeWrite(w->downstream, p, available, &status);
        // Only what downstream took is skipped, so unsent bytes stay at the FIFO head for the next
        // call.
        w->fifoKind->skip(w->output, taken);
        if (status != 0)
            return status;
        if (taken == 0)
            return QELError_WriteFailed;
    }
}

// Queues text behind the lines already encoded.
QELStatus emit(QELArmorWriter *w, const char *text, std::size_t n)
{
    // The batch must leave before text enters the FIFO, or the text would overtake lines encoded
    // earlier.
    if (QELStatus s = sendLines(w); s != 0)
        return s;
    QELStatus status = 0;
    const std::uint64_t put = w->fifoKind->write(w->output, text, n, &status);
    if (status != 0)
        return status;
    return put == n ? 0 : QELError_OutOfMemory;
}

QELStatus emit(QELArmorWriter *w, const char *text) { return emit(w, text, std::strlen(text)); }

// Picks the armor label from the first input byte, once; a label set earlier by kind or by a PEM
// annotation wins.
void chooseLabel(QELArmorWriter *w, std::uint8_t first)
{
    if (w->label[0] != 0)
        return;
    using qel::packet::Tag;
    int tag = qel::packet::tagOf(first);
    if (tag < 0) // data that starts no packet is labelled by its low six bits, as it always was
        tag = first & 0x3F;
    // A first byte carrying the public key tag gives "PUBLIC KEY BLOCK" and the secret key tag
    // gives "PRIVATE KEY BLOCK"; any other tag gives "MESSAGE".
    const char *label = tag == octet(Tag::PublicKey)   ? "PUBLIC KEY BLOCK"
                        : tag == octet(Tag::SecretKey) ? "PRIVATE KEY BLOCK"
                                                       : "MESSAGE";
    std::snprintf(w->label, sizeof w->label, "%s", label);
}

// ", PART nn" and "/tt" as the numbering asks.
QELStatus emitPartSuffix(QELArmorWriter *w)
{
    if (w->totalParts == 0)
        return 0;
    char text[64];
    int n = std::snprintf(text, sizeof text, ", PART %02u", static_cast<unsigned>(w->partNumber));
    // With packetVersion below 4, part 3 of 5 writes ", PART 03/05". From version 4 it writes ",
    // PART 03", and only the last part gets ", PART 05/05".
    if (w->packetVersion < 4 || w->totalParts == static_cast<std::int64_t>(w->partNumber))
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "/%02u",
                           static_cast<unsigned>(w->totalParts));
    return emit(w, text, static_cast<std::size_t>(n));
}

// Derives the MessageID from a SHA-1 of the bytes now in the group; if SHA-1 or its state is not
// available, the ID stays empty.
void makeMessageId(QELArmorWriter *w)
{
    w->messageIdMade = 1;
    w->messageId[0] = 0;
    const QELHashDescriptor *sha1 = qelHashDescriptorFind(QELHashAlgorithm_SHA1);
    if (sha1 == nullptr)
        return;
    qel::WipedBuffer<std::uint8_t> state;
    if (!state.reset(qelContextMemoryMgr(w->context), sha1->stateSize))
        return;
    sha1->init(state.get());
    sha1->update(state.get(), w->group, w->groupCount);
    // The 20-byte digest is padded with four zero bytes to 24, which base64 turns into 32
    // characters; with the terminator that fills messageId's 33 bytes.
    std::uint8_t id[24] = {};
    std::memcpy(id, sha1->final(state.get()), 20);
    w->messageId[qelBase64Encode(id, sizeof id, w->messageId)] = 0;
}

constexpr char kMimeEncryptedHeader[] =
    "Content-Type: multipart/encrypted; boundary=\"=--\";\n protocol=\"application/pgp-encrypted\"\n\n";
constexpr char kMimeEncryptedParts[] = "--=--\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n--=--\n"
                                       "Content-Type: application/octet-stream\n\n";

// Writes the opening of one armor part into the output FIFO: the MIME preamble, the BEGIN line and
// the header fields.
QELStatus writeHeader(QELArmorWriter *w)
{
    QELStatus s = 0;
    if (w->label[0] == 0)
        std::snprintf(w->label, sizeof w->label, "%s", "MESSAGE"); // no input: nothing to choose from
    // The MIME encrypted preamble is written once per stream, not before every part.
    if (w->mimeMode == 2 && !w->anyHeaderWritten) {
        if (w->mimeVersionHeader)
            s = emit(w, "Mime-Version: 1.0\n");
        if (s == 0)
            s = emit(w, kMimeEncryptedHeader);
        if (s == 0)
            s = emit(w, kMimeEncryptedParts);
        // 18 is the length of "Mime-Version: 1.0\n". The recorded length and line count cover the
        // preamble header only and are later answered through armorAnnotate queries.
        w->mimeHeaderLength = (w->mimeVersionHeader ? 18 : 0) + sizeof kMimeEncryptedHeader - 1;
        w->mimeHeaderLines = (w->mimeVersionHeader ? 1 : 0) + 3;
    }
    // PEM output has only BEGIN and END lines: no header fields, no part suffix and no checksum.
    if (w->pemMode) {
        if (s == 0)
            s = emit(w, "-----BEGIN ");
        if (s == 0)
            s = emit(w, w->label);
        if (s == 0)
            s = emit(w, "-----\n");
    } else {
        if (s == 0)
            s = emit(w, QELArmorBeginLine);
        if (s == 0)
            s = emit(w, w->label);
        if (s == 0)
            s = emitPartSuffix(w);
        if (s == 0)
            s = emit(w, "-----\nVersion: ");
        if (s == 0)
            s = emit(w, w->versionText != nullptr ? w->versionText : QELArmorDefaultVersionText);
        // A MessageID is written only for numbered output, and only when a random context was
        // given at creation.
        if (s == 0 && w->messageIdWanted && w->totalParts != 0) {
            if (!w->messageIdMade)
                makeMessageId(w);
            s = emit(w, "\nMessageID: ");
            if (s == 0)
                s = emit(w, w->messageId);
        }
        if (s == 0 && w->comment != nullptr && w->comment[0] != 0) {
            s = emit(w, "\nComment: ");
            if (s == 0)
                s = emit(w, w->comment);
        }
        if (s == 0 && w->charset != nullptr) {
            s = emit(w, "\nCharset: ");
            if (s == 0)
                s = emit(w, w->charset);
        }
        // The blank line ends the header fields; base64 lines follow it.
        if (s == 0)
            s = emit(w, "\n\n");
    }
    if (s == 0)
        w->headerWritten = w->anyHeaderWritten = 1;
    return s;
}

// Closes the current part with the checksum line, the END line and, in MIME modes, the closing
// boundary.
QELStatus writeFooter(QELArmorWriter *w)
{
    QELStatus s = 0;
    if (w->pemMode) {
        s = emit(w, "-----END ");
        if (s == 0)
            s = emit(w, w->label);
        if (s == 0)
            s = emit(w, "-----\n");
    } else {
        // The CRC-24 goes out as three big-endian bytes. These encode to four base64 characters
        // after "=", five characters in all.
        const std::uint8_t crc[3] = {static_cast<std::uint8_t>(w->crc >> 16), static_cast<std::uint8_t>(w->crc >> 8),
                                     static_cast<std::uint8_t>(w->crc)};
        char text[6] = {'='};
        qelBase64Encode(crc, 3, text + 1);
        s = emit(w, text, 5);
        if (s == 0)
            s = emit(w, "\n");
        if (s == 0)
            s = emit(w, QELArmorEndLine);
        if (s == 0)
            s = emit(w, w->label);
        if (s == 0)
            s = emitPartSuffix(w);
        if (s == 0)
            s = emit(w, "-----\n");
        // mimeMode 2 uses the fixed "=--" boundary from kMimeEncryptedHeader; mimeMode 1 uses the
        // random boundary.
        if (s == 0 && w->mimeMode != 0) {
            s = emit(w, "\n--");
            if (s == 0)
                s = emit(w, w->mimeMode == 2 ? "=--" : w->boundary);
            if (s == 0)
                s = emit(w, "--\n");
        }
    }
    if (s == 0) {
        w->footerWritten = 1;
        // The CRC restarts here so that each part carries its own checksum.
        w->crc = QELArmorCrc24Init;
    }
    return s;
}

// Encodes `lines` whole lines from bytes into the batch (sending the batch
// whenever it fills).
QELStatus encodeLines(QELArmorWriter *w, const std::uint8_t *bytes, std::size_t lines)
{
    // Text queued in the FIFO, such as a header, must reach downstream before these lines.
    if (w->fifoKind->size(w->output) != 0)
        if (QELStatus s = sendOutput(w); s != 0)
            return s;
    while (lines != 0) {
        // The batch is sent when not even one more line fits.
        if (w->batchFill + kLineChars > sizeof w->batch)
            if (QELStatus s = sendLines(w); s != 0)
                return s;
        // With 10 lines already batched, room is (4160 − 650) / 65 = 54 lines.
        std::size_t room = (sizeof w->batch - w->batchFill) / kLineChars;
        const std::size_t n = room < lines ? room : lines;
        // The CRC covers the raw input of all n lines in one call, before they are encoded.
        w->crc = qelArmorCrc24(w->crc, bytes, n * kLineBytes);
        char *out = w->batch + w->batchFill;
        for (std::size_t i = 0; i < n; ++i) {
            qelBase64Encode(bytes, kLineBytes, out);
            // A full line is 64 characters, so its newline goes at position 64.
            out[64] = '\n';
            out += kLineChars;
            bytes += kLineBytes;
        }
        w->batchFill += n * kLineChars;
        w->linesInPart += n;
        lines -= n;
    }
    return 0;
}

// The group as the part's last, possibly short, line.
QELStatus encodeGroup(QELArmorWriter *w)
{
    // A full group goes through encodeLines so it is handled like any other full line.
    if (w->groupCount == kLineBytes) {
        w->groupCount = 0;
        return encodeLines(w, w->group, 1);
    }
    if (w->groupCount == 0)
        return 0;
    if (w->fifoKind->size(w->output) != 0)
        if (QELStatus s = sendOutput(w); s != 0)
            return s;
    if (w->batchFill + kLineChars > sizeof w->batch)
        if (QELStatus s = sendLines(w); s != 0)
            return s;
    // A short group is encoded at its own length, giving at most 64 characters; it becomes the
    // last line of the part.
    w->crc = qelArmorCrc24(w->crc, w->group, w->groupCount);
    const std::size_t n = qelBase64Encode(w->group, w->groupCount, w->batch + w->batchFill);
    w->batch[w->batchFill + n] = '\n';
    w->batchFill += n + 1;
    w->linesInPart += 1;
    w->groupCount = 0;
    return 0;
}

// Closes the current part, if there is one, and opens the next. Downstream is told of both
// boundaries through annotations.
QELStatus beginPart(QELArmorWriter *w)
{
    // With packet version 4 and no byte count announced, the total is unknown, so the parts are
    // numbered with -1 as their total.
    if (w->packetVersion >= 4 && w->totalParts == 0 && w->inputState == 0)
        w->totalParts = -1;
    QELStatus s = 0;
    if (w->partNumber > 0) {
        if (!w->footerWritten)
            s = writeFooter(w);
        if (s == 0)
            s = sendOutput(w);
        // Downstream is told that the part's bytes are complete before the end annotation is sent.
        if (s == 0)
            s = qelPipeExpectBytes(w->downstream, 0);
        if (s == 0)
            s = qelPipeAnnotate(w->downstream, w, QELAnnotation_EndArmorPart, nullptr, 0);
        if (s != 0)
            return s;
    } else if (QELStatus t = sendLines(w); t != 0) {
        return t;
    }
    std::uint64_t number = w->partNumber + 1;
    s = qelPipeAnnotate(w->downstream, w, QELAnnotation_BeginArmorPart, &number, sizeof number);
    if (s != 0)
        return s;
    // partNumber advances only after the begin annotation has succeeded.
    w->partNumber = number;
    w->headerWritten = w->footerWritten = 0;
    w->linesInPart = 0;
    return writeHeader(w);
}

// True when a part must begin before more lines are encoded: splitting is on, and either no part
// has started or the current part already holds linesPerPart lines.
bool partFull(const QELArmorWriter *w)
{
    return w->linesPerPart > 0 && (w->partNumber == 0 || w->linesInPart >= w->linesPerPart);
}

// Takes input into the encoder; returns the bytes taken (all of them unless
// a failure is reported).
std::uint64_t encodeInput(QELArmorWriter *w, const std::uint8_t *bytes, std::uint64_t n, QELStatus *status)
{
    std::uint64_t done = 0;
    while (done < n) {
        // Bulk: whole lines straight from the input.
        if (w->groupCount == 0 && w->headerWritten && n - done >= kLineBytes && !partFull(w)) {
            std::uint64_t lines = (n - done) / kLineBytes;
            // The count is capped at the lines left in the part: with linesPerPart 10 and 7 lines
            // done, at most 3 more go in.
            if (w->linesPerPart > 0 && lines > w->linesPerPart - w->linesInPart)
                lines = w->linesPerPart - w->linesInPart;
            if (QELStatus s = encodeLines(w, bytes + done, lines); s != 0) {
                *status = s;
                return done;
            }
            w->encoded += lines * kLineBytes;
            done += lines * kLineBytes;
            continue;
        }
        // Otherwise bytes go into the group, up to the 48 it still lacks.
        std::uint64_t k = kLineBytes - w->groupCount;
        if (k > n - done)
            k = n - done;
        std::memcpy(w->group + w->groupCount, bytes + done, k);
        w->groupCount = static_cast<std::uint8_t>(w->groupCount + k);
        w->encoded += k;
        done += k;
        // Runs on every fill of the group, but chooseLabel returns at once after the first label
        // is set.
        chooseLabel(w, w->group[0]);
        QELStatus s = 0;
        // A new part may open here, before the group's line is encoded, so that line belongs to
        // the new part.
        if (partFull(w))
            s = beginPart(w);
        if (s == 0 && w->groupCount == kLineBytes) {
            // Without splitting, partFull stays false and the header is written when the first
            // line fills; shorter input waits for armorExpectBytes.
            if (!w->headerWritten)
                s = writeHeader(w);
            if (s == 0)
                s = encodeGroup(w);
        }
        if (s != 0) {
            *status = s;
            return done;
        }
    }
    return done;
}

// Moves held input into the encoder, as far as the numbering allows.
QELStatus drainInput(QELArmorWriter *w)
{
    for (;;) {
        const std::uint64_t size = w->fifoKind->size(w->input);
        if (size == 0)
            return 0;
        // With version 4 numbering, encoding waits until enough bytes are queued to fill the part:
        // a whole part's worth when a new one is due, or the rest of the current one. At the end
        // (inputState 2) whatever is left goes anyway. With linesPerPart 10, a new part needs 480
        // queued bytes.
        if (w->packetVersion >= 4 && w->linesPerPart > 0 && w->inputState != 2) {
            const std::uint64_t need =
                (partFull(w) ? w->linesPerPart : w->linesPerPart - w->linesInPart) * kLineBytes;
            if (size < need)
                return 0;
        }
        QELStatus status = 0;
        std::uint64_t available = 0;
        const std::uint8_t *p = w->fifoKind->peek(w->input, &available, &status);
        if (status != 0)
            return status;
        if (p == nullptr)
            return 0;
        // One part's worth at a time, so the stop rule is checked again.
        if (w->linesPerPart > 0 && w->packetVersion >= 4) {
            const std::uint64_t part = w->linesPerPart * kLineBytes;
            if (available > part)
                available = part;
        }
        const std::uint64_t taken = encodeInput(w, p, available, &status);
        // Only the bytes encodeInput took are removed, so after a failure the rest stays queued.
        w->fifoKind->skip(w->input, taken);
        if (status != 0)
            return status;
    }
}

// Queues input in the input FIFO to be encoded later; a short FIFO write counts as out of memory.
QELStatus hold(QELArmorWriter *w, const std::uint8_t *bytes, std::uint64_t n)
{
    QELStatus status = 0;
    const std::uint64_t put = w->fifoKind->write(w->input, bytes, n, &status);
    if (status != 0)
        return status;
    return put == n ? 0 : QELError_OutOfMemory;
}

// Clear-signed text: dash escaping of lines that begin with "-" or "From ".
// Only LF ends a line, as readers of clear-signed text take it: a CR
// without LF is part of the line, so what follows it is never escaped.
std::uint64_t writeClearText(QELArmorWriter *w, const std::uint8_t *bytes, std::uint64_t n, QELStatus *status)
{
    static constexpr char kFrom[] = "From ";
    std::uint64_t i = 0;
    auto fail = [&](QELStatus s) {
        *status = s;
        return i;
    };
    while (i < n) {
        if (w->lineState == 0) {
            // A "-" at the start of a line is escaped at once, since it needs no lookahead.
            if (w->held == 0 && bytes[i] == '-') {
                if (QELStatus s = emit(w, "- "); s != 0)
                    return fail(s);
            } else {
                // Matches "From " byte by byte. held persists between calls, so a match can span
                // several writes.
                while (i < n && w->held < 5 && bytes[i] == static_cast<std::uint8_t>(kFrom[w->held])) {
                    ++w->held;
                    ++i;
                }
                if (w->held < 5 && i == n)
                    return i; // the match ran out of input: keep it held
                // A full match is written as "- From ". A partial match such as "Fro" in "Frog" is
                // written as it stood, and the rest of the line follows unescaped.
                QELStatus s = w->held == 5 ? emit(w, "- ") : 0;
                if (s == 0 && w->held != 0)
                    s = emit(w, kFrom, w->held);
                w->held = 0;
                if (s != 0)
                    return fail(s);
            }
            w->lineState = 1;
        }
        // The escape and any held prefix sit in the FIFO and must go out before the line's own
        // bytes.
        if (QELStatus s = sendOutput(w); s != 0)
            return fail(s);
        std::uint64_t end = i;
        while (end < n && bytes[end] != '\n')
            ++end;
        // Finding a newline resets lineState to zero, so the next byte is checked as a line start.
        if (end < n) {
            w->lineState = 0;
            ++end;
        }
        std::uint64_t taken = 0;
        // On failure i advances only by what downstream took, so the return value counts the bytes
        // actually consumed.
        if (QELStatus s = qelPipeWriteAll(w->downstream, bytes + i, end - i, &taken); s != 0) {
            i += taken;
            return fail(s);
        }
        i = end;
    }
    return i;
}

std::uint64_t armorWrite(QELPipeModule *m, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    QELArmorWriter *w = self(m);
    QELStatus local = 0;
    if (status == nullptr)
        status = &local;
    if (w->downstream == nullptr) {
        *status = QELError_BadParams;
        return 0;
    }
    // MIME signed text passes through unchanged; its framing is held in the Join built by
    // qelArmorMimeSignedCreate.
    if (w->kind == QELArmorKind_MimeSignedText)
        return qelPipeWrite(w->downstream, bytes, length, status);
    if (w->kind == QELArmorKind_ClearSignedText)
        return writeClearText(w, bytes, length, status);
    if (w->finished) {
        *status = QELError_BadParams;
        return 0;
    }
    // At version 3 and below, with splitting, every header carries the total part count. Input is
    // therefore held until armorExpectBytes has announced the size and computed totalParts.
    if (w->packetVersion <= 3 && w->linesPerPart > 0) {
        if (w->inputState == 0) {
            if (QELStatus s = hold(w, bytes, length); s != 0) {
                *status = s;
                return 0;
            }
            return length;
        }
        if (QELStatus s = drainInput(w); s != 0) {
            *status = s;
            return 0;
        }
        return encodeInput(w, bytes, length, status);
    }
    // With no splitting and nothing queued, input can be encoded directly without changing its
    // order.
    if (w->linesPerPart == 0 && w->fifoKind->size(w->input) == 0)
        return encodeInput(w, bytes, length, status);
    // Otherwise new input is queued behind the held bytes and then drained. The full length is
    // reported as taken once it is queued.
    if (QELStatus s = hold(w, bytes, length); s != 0) {
        *status = s;
        return 0;
    }
    if (QELStatus s = drainInput(w); s != 0)
        *status = s;
    return length;
}

// Flush sends only the batch; FIFO text goes out when later lines or the end need it.
QELStatus armorFlush(QELPipeModule *m)
{
    QELArmorWriter *w = self(m);
    return w->downstream != nullptr ? sendLines(w) : QELError_BadParams;
}

QELStatus armorExpectBytes(QELPipeModule *m, std::uint64_t count)
{
    QELArmorWriter *w = self(m);
    if (w->downstream == nullptr)
        return QELError_BadParams;
    // Calls made inside an annotation scope concern nested data, not the end of this stream.
    if (w->depth != 0)
        return 0;
    if (w->inputState == 0 && w->linesPerPart > 0) {
        // The total counts bytes already encoded, bytes held and the announced rest. With
        // linesPerPart 10, parts are 480 bytes: 1000 bytes gives (1000 + 479) / 480 = 3 parts,
        // while 400 bytes gives 0, a single unnumbered part.
        const std::uint64_t total = w->encoded + w->fifoKind->size(w->input) + count;
        const std::uint64_t part = kLineBytes * w->linesPerPart;
        w->totalParts = total < part ? 0 : static_cast<std::int64_t>((total + part - 1) / part);
    }
    // inputState is only ever raised here, so a later nonzero count cannot undo the end state.
    if (w->inputState < 1)
        w->inputState = 1;
    if (count > 0)
        return 0;
    // A count of zero marks the end of input.
    w->inputState = 2;
    QELStatus s = 0;
    if (w->kind == QELArmorKind_ClearSignedText) {
        // A "From " prefix cut short by the end of input is written as it stood, without escape.
        if (w->held != 0)
            s = emit(w, "From ", w->held);
        w->held = 0;
    }
    if (s == 0)
        s = drainInput(w);
    // The header can still be missing when input was shorter than a line or empty; writeHeader
    // then falls back to "MESSAGE".
    if (s == 0 && !w->textMode && !w->finished && !w->headerWritten)
        s = writeHeader(w);
    if (s == 0 && !w->textMode && !w->finished)
        s = encodeGroup(w);
    if (s == 0)
        s = sendOutput(w);
    if (s == 0 && !w->textMode && !w->finished) {
        s = writeFooter(w);
        if (s == 0) {
            // Setting finished and textMode stops a second end pass and refuses further writes.
            w->finished = w->textMode = 1;
            s = sendOutput(w);
        }
    }
    if (s != 0)
        return s;
    // The end is passed downstream only after all armor text has been sent.
    return qelPipeExpectBytes(w->downstream, 0);
}

QELStatus armorAnnotate(QELPipeModule *m, const void *origin, std::int32_t code, void *data, std::uint64_t length)
{
    QELArmorWriter *w = self(m);
    switch (code) {
    case QELAnnotation_QueryMimeHeaderLength:
        // The value is copied only when the buffer can hold all of it; the query returns success
        // either way.
        if (data != nullptr && length >= sizeof w->mimeHeaderLength)
            std::memcpy(data, &w->mimeHeaderLength, sizeof w->mimeHeaderLength);
        return 0;
    case QELAnnotation_QueryMimeHeaderLines:
        if (data != nullptr && length >= sizeof w->mimeHeaderLines)
            std::memcpy(data, &w->mimeHeaderLines, sizeof w->mimeHeaderLines);
        return 0;
    case QELAnnotation_QueryMimeBoundary: {
        // Only into the caller's buffer, never beyond the length it gave.
        const char *text = w->mimeMode == 2 ? "=--" : w->boundary;
        // At most length bytes are copied, so a buffer that is too short gets the boundary without
        // its terminator.
        std::uint64_t n = std::strlen(text) + 1;
        if (n > length)
            n = length;
        if (data != nullptr && n > 0)
            std::memcpy(data, text, n);
        return 0;
    }
    case QELAnnotation_PemCertificate:
    case QELAnnotation_PemCertificateRequest:
    case QELAnnotation_PemPrivateKey:
        // PEM annotations switch to PEM framing with a fixed label, which also stops chooseLabel
        // from picking one.
        w->pemMode = 1;
        std::snprintf(w->label, sizeof w->label, "%s",
                      code == QELAnnotation_PemCertificate          ? "CERTIFICATE"
                      : code == QELAnnotation_PemCertificateRequest ? "CERTIFICATE REQUEST"
                                                                    : "PRIVATE KEY");
        return 0;
    default:
        break;
    }
    if (w->downstream != nullptr) {
        // Pending lines go first, so the annotation reaches downstream after the data written
        // before it.
        if (QELStatus s = sendLines(w); s != 0)
            return s;
        if (QELStatus s = qelPipeAnnotate(w->downstream, origin, code, data, length); s != 0)
            return s;
    }
    // Depth is updated even when there is no downstream.
    w->depth += qelAnnotationScopeStep(code);
    return 0;
}

// Destroys the downstream chain, both FIFOs and the wiped copies of the settings strings, then the
// module itself.
QELStatus armorDestroy(QELPipeModule *m)
{
    QELArmorWriter *w = self(m);
    qelPipeDestroy(w->downstream);
    qelFifoDestroy(w->fifoKind, w->input);
    qelFifoDestroy(w->fifoKind, w->output);
    freeString(w->comment);
    freeString(w->charset);
    freeString(w->versionText);
    qelPipeModuleFree(w);
    return 0;
}

constexpr QELPipeOps kArmorOps{armorWrite, armorFlush, armorAnnotate, armorExpectBytes, armorDestroy};

// Writes the clear-signed opening line and, when hashes are given, a "Hash:" line naming each
// known hash; a lone MD5 gets no Hash line.
QELStatus writeClearSignedHeader(QELArmorWriter *w, const std::uint8_t *hashIds, std::uint32_t idCount)
{
    QELStatus s = emit(w, QELArmorBeginLine);
    if (s == 0)
        s = emit(w, "SIGNED MESSAGE-----");
    if (s == 0 && hashIds != nullptr && idCount > 0 && !(idCount == 1 && hashIds[0] == QELHashAlgorithm_MD5)) {
        bool first = true;
        s = emit(w, "\nHash: ");
        for (std::uint32_t i = 0; s == 0 && i < idCount; ++i) {
            const QELHashDescriptor *d = qelHashDescriptorFind(hashIds[i]);
            // Ids with no descriptor are skipped; first stays true, so no comma leads the list.
            if (d == nullptr)
                continue;
            if (!first)
                s = emit(w, ", ");
            if (s == 0)
                s = emit(w, d->name);
            first = false;
        }
    }
    if (s == 0)
        s = emit(w, "\n\n");
    w->headerWritten = 1;
    return s;
}

} // namespace

QELPipeModule **qelArmorWriterCreate(QELContext *context, QELPipeModule **slot, QELArmorWriter **outWriter,
                                     const QELSettings *settings, std::int32_t packetVersion,
                                     const QELFifoDescriptor *fifoKind, QELRandomContext *random,
                                     std::uint64_t linesPerPart, std::int32_t kind, const std::uint8_t *hashIds,
                                     std::uint32_t idCount)
{
    if (slot == nullptr || fifoKind == nullptr)
        return nullptr;
    auto *w = qelPipeModuleNew<QELArmorWriter>(context, QELPipeMagic_ArmorWrite, "ASCII Armor Write Module", kArmorOps);
    if (w == nullptr)
        return nullptr;
    w->fifoKind = fifoKind;
    w->context = context;
    // Both FIFOs come from the same descriptor: input holds data not yet encoded, output holds
    // text waiting for downstream.
    w->input = fifoKind->create(context);
    w->output = fifoKind->create(context);
    bool ok = w->input != nullptr && w->output != nullptr;
    w->crc = QELArmorCrc24Init;
    w->linesPerPart = linesPerPart;
    w->packetVersion = packetVersion;
    if (settings != nullptr) {
        // Settings text that could break the header block (from a settings
        // file, past the job's check) is left out.
        const auto allowed = [](const char *text) {
            return text != nullptr && qelArmorHeaderValueAllowed(text) ? text : nullptr;
        };
        const char *comment = allowed(qelSettingsGetString(settings, QELSetting_CommentString, nullptr));
        const char *version = allowed(qelSettingsGetString(settings, QELSetting_VersionString, nullptr));
        w->comment = dupString(context, comment);
        w->versionText = dupString(context, version);
        // An allowed setting that could not be copied fails creation; a setting that was refused
        // is simply absent.
        ok = ok && (comment == nullptr || w->comment != nullptr) && (version == nullptr || w->versionText != nullptr);
    }
    w->messageIdWanted = random != nullptr ? 1 : 0;
    switch (kind) {
    case QELArmorKind_ClearSignedText:
    case QELArmorKind_MimeSignedText:
    case QELArmorKind_Signature:
    case QELArmorKind_Message:
    case QELArmorKind_MimeEncrypted:
    case QELArmorKind_MimeSignature:
        w->kind = kind;
        break;
    // Unknown kinds become auto, where the label comes from the first input byte.
    default:
        w->kind = QELArmorKind_Auto;
        break;
    }
    // RFC 4880 labels the signature part of OpenPGP/MIME a SIGNATURE, as
    // it does detached and clear-text signatures.
    if (w->kind == QELArmorKind_Signature || w->kind == QELArmorKind_MimeSignature)
        std::snprintf(w->label, sizeof w->label, "%s", "SIGNATURE");
    if (w->kind == QELArmorKind_Message)
        std::snprintf(w->label, sizeof w->label, "%s", "MESSAGE");
    if (w->kind == QELArmorKind_ClearSignedText || w->kind == QELArmorKind_MimeSignedText)
        w->textMode = 1;
    if (w->kind == QELArmorKind_MimeSignedText || w->kind == QELArmorKind_MimeSignature)
        w->mimeMode = 1;
    if (w->kind == QELArmorKind_MimeEncrypted)
        w->mimeMode = 2;
    // Text and MIME kinds are never split into parts.
    if (w->kind == QELArmorKind_ClearSignedText || w->kind == QELArmorKind_MimeSignedText ||
        w->kind == QELArmorKind_MimeEncrypted || w->kind == QELArmorKind_MimeSignature)
        w->linesPerPart = 0;
    if (settings != nullptr)
        w->mimeVersionHeader = qelSettingsGetInt(settings, QELSetting_MimeVersionHeader, nullptr, nullptr) != 0;
    // The clear-signed header is queued in the output FIFO now, ahead of any text.
    if (ok && w->kind == QELArmorKind_ClearSignedText)
        ok = writeClearSignedHeader(w, hashIds, idCount) == 0;
    // On failure, armorDestroy frees the FIFOs and strings of the partly built writer.
    if (!ok) {
        armorDestroy(&w->head);
        return nullptr;
    }
    if (outWriter != nullptr)
        *outWriter = w;
    // Links the writer into slot and returns the place where its downstream goes.
    return qelPipeModuleLink(slot, &w->head, &w->downstream);
}

// Maps type 0 (auto, or MIME encrypted when MIME output is set), 1 (signature) and 2 (message) to
// writer kinds; any other type yields null.
QELPipeModule **qelArmorWriterCreateByType(QELContext *context, QELPipeModule **slot, const QELSettings *settings,
                                           const QELFifoDescriptor *fifoKind, QELRandomContext *random,
                                           std::int32_t packetVersion, std::int32_t type)
{
    if (settings == nullptr)
        return nullptr;
    // A negative lines-per-part setting becomes zero, meaning no splitting.
    const auto lines =
        static_cast<std::uint64_t>(std::max(0, qelSettingsGetInt(settings, QELSetting_ArmorLinesPerPart, nullptr, nullptr)));
    std::int32_t kind = 0;
    switch (type) {
    case 0:
        if (qelSettingsGetInt(settings, QELSetting_MimeOutput, nullptr, nullptr) != 0) {
            kind = QELArmorKind_MimeEncrypted;
            // MIME encrypted output gets no MessageID, because random is cleared.
            random = nullptr;
        }
        break;
    case 1:
        kind = QELArmorKind_Signature;
        break;
    case 2:
        kind = QELArmorKind_Message;
        break;
    default:
        return nullptr;
    }
    return qelArmorWriterCreate(context, slot, nullptr, settings, packetVersion, fifoKind, random, lines, kind,
                                nullptr, 0);
}

// Links the text writer to a Join and feeds the signature writer into the Join's appendage, so the
// signature armor follows the escaped text in one output stream.
QELPipeModule **qelArmorClearSignedCreate(QELPipeModule **textSlot, QELPipeModule **signatureSlot,
                                          const QELSettings *settings, const QELFifoDescriptor *fifoKind,
                                          std::int32_t packetVersion, const std::uint8_t *hashIds,
                                          std::uint32_t idCount)
{
    if (textSlot == nullptr || signatureSlot == nullptr || settings == nullptr)
        return nullptr;
    QELContext *context = qelSettingsGetContext(settings);
    QELPipeModule *text = nullptr;
    QELPipeModule **joinSlot = qelArmorWriterCreate(context, &text, nullptr, settings, packetVersion, fifoKind,
                                                    nullptr, 0, QELArmorKind_ClearSignedText, hashIds, idCount);
    if (joinSlot == nullptr)
        return nullptr;
    // The Join goes on the text writer's downstream; out is where the joined output leaves.
    QELPipeModule **out = qelJoinModuleInsert(context, joinSlot, fifoKind);
    QELPipeModule *sig = nullptr;
    QELArmorWriter *sigWriter = nullptr;
    QELPipeModule **sigDown = out == nullptr ? nullptr
                                             : qelArmorWriterCreate(context, &sig, &sigWriter, settings, packetVersion,
                                                                    fifoKind, nullptr, 0, QELArmorKind_Signature,
                                                                    nullptr, 0);
    QELPipeModule *appendage = sigDown == nullptr ? nullptr : qelJoinAppendageCreate(*joinSlot);
    bool ok = appendage != nullptr;
    if (ok) {
        *sigDown = appendage;
        const char *charset = qelSettingsGetString(settings, QELSetting_Charset, nullptr);
        // A charset of "noconv" means no Charset header line.
        if (charset != nullptr && std::strcmp(charset, "noconv") != 0) {
            sigWriter->charset = dupString(context, charset);
            ok = sigWriter->charset != nullptr;
        }
        QELStatus held = 0;
        // A newline held in the appendage separates the signed text's last line from the signature
        // armor.
        ok = ok && qelJoinModuleHold(appendage, reinterpret_cast<const std::uint8_t *>("\n"), 1, &held) == 1 &&
             held == 0;
    }
    if (!ok) {
        // Each destroyed writer also destroys its own downstream chain.
        qelPipeDestroy(sig);
        qelPipeDestroy(text);
        return nullptr;
    }
    *textSlot = text;
    *signatureSlot = sig;
    return out;
}

// Links a pass-through text writer to a Split with two outputs, then to a Join. A signature writer
// feeds the Join's appendage, and header text carrying a shared boundary is held ahead of each
// stream.
QELPipeModule **qelArmorMimeSignedCreate(QELPipeModule **headSlot, QELPipeModule **signatureSlot,
                                         const QELSettings *settings, const QELFifoDescriptor *fifoKind,
                                         QELRandomContext *random, std::int32_t packetVersion,
                                         const std::uint8_t *hashIds, std::uint32_t idCount)
{
    if (headSlot == nullptr || signatureSlot == nullptr || settings == nullptr || random == nullptr)
        return nullptr;
    QELContext *context = qelSettingsGetContext(settings);
    QELPipeModule *text = nullptr;
    QELArmorWriter *textWriter = nullptr;
    QELPipeModule **down = qelArmorWriterCreate(context, &text, &textWriter, settings, packetVersion, fifoKind,
                                                nullptr, 0, QELArmorKind_MimeSignedText, nullptr, 0);
    if (down == nullptr)
        return nullptr;
    // The Split duplicates the text: one copy goes to the Join, the other through *second to the
    // caller's signing chain.
    QELPipeModule **splitOut = qelSplitModuleCreate(context, down);
    QELPipeModule **second = splitOut == nullptr ? nullptr : qelSplitAddOutput(*down);
    QELPipeModule **out = second == nullptr ? nullptr : qelJoinModuleInsert(context, splitOut, fifoKind);
    QELPipeModule *sig = nullptr;
    QELArmorWriter *sigWriter = nullptr;
    QELPipeModule **sigDown = out == nullptr ? nullptr
                                             : qelArmorWriterCreate(context, &sig, &sigWriter, settings, packetVersion,
                                                                    fifoKind, random, 0, QELArmorKind_MimeSignature,
                                                                    nullptr, 0);
    // Six random bytes supply the 48 bits of the boundary.
    std::uint8_t bits[6];
    QELPipeModule *appendage = sigDown == nullptr || qelRandomGetBytes(random, bits, sizeof bits) != 0
                                   ? nullptr
                                   : qelJoinAppendageCreate(*splitOut);
    if (appendage == nullptr) {
        qelPipeDestroy(sig);
        qelPipeDestroy(text);
        return nullptr;
    }
    *sigDown = appendage;
    // Each bit picks one character, least significant bit first: bit i of byte i/8 gives '-' when
    // set and '=' when clear, so bits[0] = 0x01 makes the first eight "-=======".
    for (int i = 0; i < 48; ++i)
        sigWriter->boundary[i] = (bits[i / 8] >> (i & 7)) & 1 ? '-' : '=';
    sigWriter->boundary[48] = 0;
    // Both writers share the boundary: the text writer answers boundary queries and the signature
    // writer closes the MIME body with it.
    std::memcpy(textWriter->boundary, sigWriter->boundary, sizeof textWriter->boundary);
    std::string header;
    if (textWriter->mimeVersionHeader)
        header += "Mime-Version: 1.0\n";
    header += "Content-Type: multipart/signed;\n boundary=\"";
    header += sigWriter->boundary;
    header += "\";\n protocol=\"application/pgp-signature\"; micalg=";
    // RFC 3156 names each hash "pgp-" and its RFC 4880 text name in lower
    // case; several (one per signer) make one comma-separated list, which
    // MIME wants in quotes (RFC 1847).
    std::string names;
    std::uint32_t count = 0;
    auto micalg = [&](const char *name) {
        if (count++ != 0)
            names += ",";
        names += "pgp-";
        for (const char *c = name; *c; ++c)
            names += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    };
    for (std::uint32_t i = 0; hashIds != nullptr && i < idCount; ++i)
        if (const QELHashDescriptor *d = qelHashDescriptorFind(hashIds[i]); d != nullptr)
            micalg(d->name);
    // With no known hash, micalg falls back to MD5.
    if (count == 0) {
        const QELHashDescriptor *md5 = qelHashDescriptorFind(QELHashAlgorithm_MD5);
        micalg(md5 != nullptr ? md5->name : "MD5");
    }
    // Hashes named SHA256 and SHA512 give "\"pgp-sha256,pgp-sha512\""; a single name stays
    // unquoted.
    header += count > 1 ? "\"" + names + "\"" : names;
    header += "\n\n";
    // The length and line count cover the MIME header up to its blank line, not the boundary line
    // that follows. The Content-Type, boundary, protocol lines and the blank line make four, or
    // five with Mime-Version.
    textWriter->mimeHeaderLength = header.size();
    textWriter->mimeHeaderLines = textWriter->mimeVersionHeader ? 5 : 4;
    header += "--";
    header += sigWriter->boundary;
    header += "\n";
    // This goes ahead of the signature armor: a new boundary line that closes the text part, then
    // the signature part's content type.
    const std::string sigHeader =
        std::string("\n--") + sigWriter->boundary + "\nContent-Type: application/pgp-signature\n\n";
    QELStatus s1 = 0, s2 = 0;
    // The header is held in the Join ahead of the text, and sigHeader in the appendage ahead of
    // the signature.
    const bool held =
        qelJoinModuleHold(*splitOut, reinterpret_cast<const std::uint8_t *>(header.data()), header.size(), &s1) ==
            header.size() &&
        s1 == 0 &&
        qelJoinModuleHold(appendage, reinterpret_cast<const std::uint8_t *>(sigHeader.data()), sigHeader.size(),
                         &s2) == sigHeader.size() &&
        s2 == 0;
    if (!held) {
        qelPipeDestroy(sig);
        qelPipeDestroy(text);
        return nullptr;
    }
    // The signing chain the caller built hashes the text beside the Join.
    *second = *headSlot;
    *headSlot = text;
    *signatureSlot = sig;
    return out;
}
