// The message parser. Raw bytes of the packet being looked at (header,
// length octets, the leading body bytes) are kept in the FIFO for as long as
// a pass-through may still need them; the leading body bytes are also kept
// contiguous in the header buffer for the tag handlers. Bodies stream.
//
// A failure (of the parser or of its downstream) is kept: the chain is in an
// unknown state after it, so every later call answers the same status.
#include "qelMessageParserStateInternal.h"

#include "qelArmorParserInternal.h"

#include "qelContextInternal.h"
#include "qelHash.h"
#include "qelHashInternal.h"
#include "qelHashModuleInternal.h"
#include "qelHelpers.h"
#include "qelPacketBuilderInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelOnePassPacketInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelWipe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <type_traits>

using qel::packet::isDocumentSignature;

namespace qel::msgparser {
namespace {

constexpr std::uint64_t kHeaderSlice = 512;

using qel::packet::Tag;
using qel::packet::octet;

bool isPacketByte(std::uint8_t b) { return qel::packet::isPacketOctet(b); }
std::int32_t tagOf(std::uint8_t b) { return qel::packet::tagOf(b); }

// ---- lengths ---------------------------------------------------------------
// Sets up the length state for a packet header byte (bit 7 set). Its length
// octets are fed as they arrive, so a length may be split across writes.
void startLength(Parser *p, std::uint8_t header)
{
    resetLength(p);
    if (p->length.start(header) == HeaderDecoder::Result::Complete) { // indeterminate
        p->unbounded = 1;
        p->remaining = 0xFFFFFFFFu;
    }
}

bool lengthDue(const Parser *p) { return p->length.lengthDue(); }

void feedLengthOctet(Parser *p, std::uint8_t c)
{
    if (p->length.feed(c) == HeaderDecoder::Result::Complete)
        p->remaining = p->length.length();
}

// Body bytes were consumed from the current chunk.
void consumeBody(Parser *p, std::uint64_t n)
{
    if (p->unbounded)
        return;
    p->remaining -= static_cast<std::uint32_t>(n);
    if (p->remaining == 0 && p->length.partial())
        p->length.expectLength();
}

// No body byte is left: the chunk is used up and no further length follows.
bool bodyEnded(const Parser *p)
{
    if (p->unbounded)
        return p->endOfInput && p->inPos == p->inLength;
    return p->remaining == 0 && !lengthDue(p);
}

// Body bytes that may be taken from the input now.
std::uint64_t bodyAvailable(const Parser *p)
{
    const std::uint64_t left = p->inLength - p->inPos;
    return p->unbounded ? left : std::min<std::uint64_t>(left, p->remaining);
}

// ---- downstream helpers ----------------------------------------------------
QELStatus send(Parser *p, std::int32_t code, const void *data = nullptr, std::uint64_t length = 0)
{
    if (p->downstream == nullptr)
        return QELError_BadParams;
    return qelPipeAnnotate(p->downstream, &p->head, code, const_cast<void *>(data), length);
}

QELStatus keepRaw(Parser *p, const std::uint8_t *bytes, std::uint64_t n)
{
    QELStatus status = 0;
    if (p->fifoKind->write(p->fifo, bytes, n, &status) != n && status == 0)
        status = QELError_OutOfMemory;
    return status;
}

QELStatus writeRawFifo(Parser *p, QELPipeModule *to)
{
    for (;;) {
        QELStatus status = 0;
        std::uint64_t available = 0;
        const std::uint8_t *bytes = p->fifoKind->peek(p->fifo, &available, &status);
        if (status != 0)
            return status;
        if (available == 0)
            return 0;
        std::uint64_t taken = 0;
        status = qelPipeWriteAll(to, bytes, available, &taken);
        p->fifoKind->skip(p->fifo, taken);
        if (status != 0)
            return status;
    }
}

// ---- gathering -------------------------------------------------------------
enum class Gather : std::uint8_t { Ready, Wait, Failed };

// Copies body bytes into the buffer until `want` bytes follow the cursor, the
// body ends, the buffer is full or the input runs out (Wait unless the input
// has ended).
Gather gather(Parser *p, std::uint32_t want, QELStatus *status)
{
    want = std::min<std::uint32_t>(want, kBufferSize - p->cursor);
    while (p->bufferEnd - p->cursor < want) {
        if (!p->unbounded && p->remaining == 0) {
            if (!lengthDue(p))
                return Gather::Ready;
            if (p->inPos == p->inLength)
                return p->endOfInput ? Gather::Ready : Gather::Wait;
            const std::uint8_t c = p->in[p->inPos++];
            if ((*status = keepRaw(p, &c, 1)) != 0)
                return Gather::Failed;
            feedLengthOctet(p, c);
            continue;
        }
        const std::uint64_t n = std::min<std::uint64_t>(bodyAvailable(p), want - (p->bufferEnd - p->cursor));
        if (n == 0)
            return p->endOfInput ? Gather::Ready : Gather::Wait;
        std::memcpy(p->buffer + p->bufferEnd, p->in + p->inPos, n);
        if ((*status = keepRaw(p, p->in + p->inPos, n)) != 0)
            return Gather::Failed;
        p->bufferEnd += static_cast<std::uint32_t>(n);
        p->inPos += n;
        consumeBody(p, n);
    }
    return Gather::Ready;
}

bool bufferFull(const Parser *p) { return p->bufferEnd == kBufferSize; }

// ---- scopes, replies and the end of a packet -------------------------------
QELStatus openScopeIfClosed(Parser *p, std::int32_t begin, const void *data = nullptr, std::uint64_t length = 0)
{
    if (p->openScope != 0)
        return 0;
    p->openScope = begin + 1;
    return send(p, begin, data, length);
}

// HeaderComplete, then the handler's default reply when none came.
QELStatus headerComplete(Parser *p, std::int32_t defaultReply)
{
    p->replyPending = 1;
    QELStatus status = send(p, QELAnnotation_HeaderComplete);
    if (status == 0 && p->replyPending)
        status = applyReply(p, defaultReply, nullptr, 0);
    return status;
}

QELStatus checkMdc(Parser *p)
{
    std::uint64_t size = 0;
    QELStatus status = send(p, QELAnnotation_MdcSize, &size, sizeof size);
    if (status != 0)
        return status;
    if (size == 0 || size > 64)
        return QELError_MDCMismatch;
    std::array<std::uint8_t, 66> trailer{};
    std::array<std::uint8_t, 64> digest{};
    status = send(p, QELAnnotation_MdcTrailer, trailer.data(), size + 2);
    if (status == 0)
        status = send(p, QELAnnotation_MdcHash, digest.data(), size);
    if (status == 0) {
        const std::uint8_t *header = qel::packet::kMdcHeader;
        std::uint8_t diff = static_cast<std::uint8_t>((trailer[0] ^ header[0]) | (trailer[1] ^ header[1]));
        for (std::uint64_t i = 0; i < size; ++i)
            diff |= static_cast<std::uint8_t>(trailer[i + 2] ^ digest[i]);
        if (diff != 0)
            status = QELError_MDCMismatch;
    }
    qelSecureWipe(trailer.data(), trailer.size());
    qelSecureWipe(digest.data(), digest.size());
    return status;
}

void removeInserted(Parser *p)
{
    QELPipeModule *saved = *p->insertionSlot;
    *p->insertionSlot = nullptr;
    qelPipeDestroy(p->downstream);
    p->downstream = saved;
    p->insertionSlot = nullptr;
    p->firstInserted = nullptr;
    p->decryptInserted = 0;
    p->hashChain = nullptr;
}

// A scope that closed ends a message, detached signatures or a literal of
// the stream; key material and skipped packets do not.
void noteEnded(Parser *p, std::int32_t end)
{
    switch (end) {
    case QELAnnotation_EndLiteral:
        if (p->ended == Ended::Nothing)
            p->ended = Ended::Literals;
        break;
    case QELAnnotation_EndSignature:
        p->ended = p->detached ? Ended::Signatures : Ended::Message;
        break;
    case QELAnnotation_EndCompressed:
    case QELAnnotation_EndEncrypted: p->ended = Ended::Message; break;
    default: break;
    }
}

// keepScope: the packet ends but its scope goes on with the next packet.
QELStatus endPacket(Parser *p, bool keepScope = false)
{
    if (p->endOfInput && p->onePassCount > 0 && p->unbounded &&
        (p->mode == Mode::SignedLiteral || p->mode == Mode::OnePassData)) {
        // The signed data ran to the end of the input and took the closing
        // signature with it: the message is cut, not complete.
        const QELStatus status = send(p, QELAnnotation_EndInScope);
        return status != 0 ? status : QELError_TruncatedInput;
    }
    emptyBuffers(p);
    p->bodyBuffered = 0;
    QELStatus status = 0;
    // Only a decryption module can answer the integrity questions; plaintext
    // it delivered is not good until the check passed, so a mismatch stops
    // the message before its content is closed as complete.
    if (p->openScope == QELAnnotation_EndEncrypted && p->mdcExpected && p->decryptInserted)
        status = checkMdc(p);
    if (status == 0 && p->insertionSlot != nullptr) {
        status = qelPipeExpectBytes(p->downstream, 0);
        if (status == 0)
            removeInserted(p);
    }
    if (status != 0)
        return status;
    // Signed data that ended leaves its closing signatures to come, and
    // nothing else: content behind it would share the signed scope.
    if (p->onePassCount > 0 && (p->mode == Mode::SignedLiteral || p->mode == Mode::OnePassData))
        p->ended = Ended::Signatures;
    if (p->onePassCount == 0 && p->openScope != 0 && !keepScope) {
        const std::int32_t end = p->openScope;
        p->openScope = 0;
        noteEnded(p, end);
        status = send(p, end);
        if (p->hashList != nullptr) {
            qelHashListFree(p->hashList);
            p->hashList = nullptr;
        }
    }
    p->mdcExpected = 0;
    p->fromSignedLiteral = 0;
    p->bodyFlowing = 0;
    resetLength(p);
    p->mode = Mode::Header;
    return status;
}

// ---- tag handlers ----------------------------------------------------------
enum class Step : std::uint8_t { Done, Wait };

// Sends the scope-opening annotations once, even when a later step waits.
#define QEL_PARSER_ONCE(n, expr)                                                                                \
    if (p->step < (n)) {                                                                                        \
        if (QELStatus s_ = (expr); s_ != 0)                                                                     \
            return s_;                                                                                          \
        p->step = (n);                                                                                          \
    }

QELStatus truncated(Parser *p)
{
    QELStatus status = send(p, QELAnnotation_PacketTruncated);
    if (status == 0)
        p->mode = Mode::Discard;
    return status;
}

QELStatus literalHandler(Parser *p, Step *wait)
{
    QELStatus status = 0;
    Gather g = gather(p, 2, &status);
    if (g != Gather::Ready)
        return *wait = Step::Wait, status;
    if (buffered(p) < 2)
        return truncated(p);
    const std::uint32_t nameLength = p->buffer[p->cursor + 1];
    if ((g = gather(p, nameLength + 6, &status)) != Gather::Ready)
        return *wait = Step::Wait, status;
    if (buffered(p) < nameLength + 6)
        return truncated(p);
    qel::ByteCursor fields(p->buffer + p->cursor, buffered(p));
    std::uint8_t format = 0, length = 0;
    static_cast<void>(fields.u8(format) && fields.u8(length));
    const std::uint8_t *name = fields.current();
    const std::uint8_t *date = name + nameLength;
    if (format == 't') {
        if ((g = gather(p, nameLength + 21, &status)) != Gather::Ready)
            return *wait = Step::Wait, status;
    }
    QEL_PARSER_ONCE(1, (p->literalFormat = format, openScopeIfClosed(p, QELAnnotation_BeginLiteral)));
    QEL_PARSER_ONCE(2, send(p, QELAnnotation_LiteralFileName, name, nameLength));
    QEL_PARSER_ONCE(3, send(p, QELAnnotation_LiteralDate, date, 4));
    if (p->step < 4) {
        if (format == 't') {
            if (buffered(p) >= nameLength + 21 &&
                qelArmorIsBeginLine(p->buffer + p->cursor + nameLength + 6, QELArmorBeginLineLength))
                p->literalFormat = 'r';
            p->cursor += nameLength + 6;
            p->bodyBuffered = 1;
        } else {
            p->cursor += nameLength + 6;
        }
    }
    std::uint8_t shown = p->literalFormat;
    QEL_PARSER_ONCE(4, send(p, QELAnnotation_LiteralFormat, &shown, 1));
    status = headerComplete(p, QELAnnotation_ReplyProcess);
    return status;
}

QELStatus compressedHandler(Parser *p, Step *wait)
{
    QELStatus status = 0;
    if (gather(p, 1, &status) != Gather::Ready)
        return *wait = Step::Wait, status;
    if (buffered(p) < 1)
        return truncated(p);
    QEL_PARSER_ONCE(1, openScopeIfClosed(p, QELAnnotation_BeginCompressed, p->buffer + p->cursor, 1));
    return headerComplete(p, QELAnnotation_ReplyRecurse);
}

QELStatus encryptedHandler(Parser *p, Step *wait)
{
    QELStatus status = 0;
    if (gather(p, 19, &status) != Gather::Ready)
        return *wait = Step::Wait, status;
    if (buffered(p) < 19 && bodyEnded(p))
        return truncated(p);
    p->sessionKeyCount = 0;
    p->sessionKeyBytes = 0;
    if (p->step < 2 && p->openScope != QELAnnotation_EndEncrypted) {
        QEL_PARSER_ONCE(1, openScopeIfClosed(p, QELAnnotation_BeginEncrypted));
        QEL_PARSER_ONCE(2, send(p, QELAnnotation_SymmetricKeyESK));
    }
    p->step = 2;
    return headerComplete(p, QELAnnotation_ReplyPassThrough);
}

QELStatus sessionKeyHandler(Parser *p, Step *wait)
{
    QEL_PARSER_ONCE(1, openScopeIfClosed(p, QELAnnotation_BeginEncrypted));
    QELStatus status = 0;
    if (gather(p, kBufferSize, &status) != Gather::Ready)
        return *wait = Step::Wait, status;
    if (!bodyEnded(p)) {
        QEL_PARSER_ONCE(2, send(p, QELAnnotation_UnparsedSessionKey, p->buffer + p->cursor, buffered(p)));
        p->mode = Mode::Discard;
        return 0;
    }
    // The reader keeps every session-key packet whole until the encrypted
    // data comes, so a run of them is bounded in number and in bytes.
    QEL_PARSER_ONCE(2, ++p->sessionKeyCount > QELMessageParserMaxSessionKeys ||
                               (p->sessionKeyBytes += buffered(p)) > QELMessageParserMaxSessionKeyBytes
                           ? QELError_BadPacketFormat
                           : 0);
    const std::int32_t code =
        p->tag == octet(Tag::PublicKeyEncryptedSessionKey) ? QELAnnotation_PublicKeyESK : QELAnnotation_SymmetricKeyESK;
    QEL_PARSER_ONCE(3, send(p, code, p->buffer + p->cursor, buffered(p)));
    // The raw packet stays in the FIFO in case the message is passed through.
    qelSecureWipe(p->buffer, p->bufferEnd);
    p->bufferEnd = p->cursor = 0;
    resetLength(p);
    p->mode = Mode::Header;
    return 0;
}

QELStatus keyMaterialStart(Parser *p)
{
    if (p->openScope != 0 && p->openScope != QELAnnotation_EndKeyMaterial)
        return QELError_UnexpectedPacket;
    if (p->openScope == QELAnnotation_EndKeyMaterial) {
        p->mode = Mode::KeyMaterial;
        return 0;
    }
    QEL_PARSER_ONCE(20, openScopeIfClosed(p, QELAnnotation_BeginKeyMaterial));
    return headerComplete(p, QELAnnotation_ReplyProcess);
}

// Key and subkey packets begin a key block; the other packets of a key
// block (user IDs, attributes, trust, CRLs, and packets of tags a key ring
// may hold that no message has) are key material only inside one.
bool opensKeyBlock(std::int32_t tag)
{
    return tag == octet(Tag::SecretKey) || tag == octet(Tag::PublicKey) || tag == octet(Tag::SecretSubkey) ||
           tag == octet(Tag::PublicSubkey);
}

// The packets a message is made of; every other tag outside a key block is
// a packet this reader does not know, skipped whole.
bool isMessageTag(std::int32_t tag)
{
    switch (tag) {
    case octet(Tag::PublicKeyEncryptedSessionKey):
    case octet(Tag::Signature):
    case octet(Tag::SymmetricKeyEncryptedSessionKey):
    case octet(Tag::OnePassSignature):
    case octet(Tag::CompressedData):
    case octet(Tag::SymmetricallyEncryptedData):
    case octet(Tag::Marker):
    case octet(Tag::LiteralData):
    case octet(Tag::SymEncryptedIntegrityProtectedData): return true;
    default: return false;
    }
}

// Markers (RFC 4880 section 5.8) and unknown packets, wherever they stand in
// a message, are skipped without touching the scope they stand in.
void skipPacket(Parser *p, Mode after)
{
    p->afterSkip = after;
    p->mode = Mode::Skip;
}


// A packet the header reader skips when it stands outside a key block.
bool skippedOutsideKeys(std::int32_t tag)
{
    return tag == octet(Tag::Marker) || (tag >= 0 && !isMessageTag(tag) && !opensKeyBlock(tag));
}

QELStatus closeScope(Parser *p)
{
    const std::int32_t end = p->openScope;
    p->openScope = 0;
    return send(p, end);
}

// The tag of the packet that starts at the next input byte, -1 when the next
// byte is not a packet header, -2 at the end of input, -3 when the input has
// not arrived yet.
std::int32_t nextTag(const Parser *p)
{
    if (p->inPos < p->inLength)
        return isPacketByte(p->in[p->inPos]) ? tagOf(p->in[p->inPos]) : -1;
    return p->endOfInput ? -2 : -3;
}

// Signature classes of key blocks: certifications, bindings, direct-key
// signatures and revocations (RFC 4880 section 5.2.1).
bool belongsToKeys(std::uint8_t type)
{
    using qel::packet::SigType;
    return qel::packet::isKeySignatureClass(type) || type == octet(SigType::KeyRevocation) ||
           type == octet(SigType::SubkeyRevocation) || type == octet(SigType::CertificationRevocation);
}

// The class of a signature packet read from its first octets alone (RFC
// 4880 5.2.2 and 5.2.3); -1 where they do not say.
std::int32_t leadingSigClass(const std::uint8_t *body, std::uint32_t length)
{
    if (length >= 3 && (body[0] == 2 || body[0] == 3) && body[1] == 5)
        return body[2];
    if (length >= 2 && body[0] == 4)
        return body[1];
    return -1;
}

// ---- issuers of one-pass packets and closing signatures ----------------------
bool readIssuer(std::span<const std::uint8_t> body, bool onePass, std::uint8_t out[8])
{
    if (onePass) {
        qel::packet::OnePassBody header;
        if (!qel::packet::readOnePass(body, &header))
            return false;
        std::copy(header.keyID.begin(), header.keyID.end(), out);
        return true;
    }
    qel::packet::SigView view;
    if (!qel::packet::sigViewOfBody(body, &view))
        return false;
    const std::span<const std::uint8_t> issuer = view.version >= 4 ? view.issuer : view.keyID;
    if (issuer.size() != 8)
        return false;
    std::copy(issuer.begin(), issuer.end(), out);
    return true;
}

// Adds a one-pass packet's key ID to a list; *unknown (when given) is set
// when it cannot be read or the list is full.
void noteIssuer(std::uint8_t (*list)[8], std::uint8_t *count, std::span<const std::uint8_t> body,
                std::uint8_t *unknown)
{
    if (*count < kMaxIssuers && readIssuer(body, true, list[*count]))
        ++*count;
    else if (unknown != nullptr)
        *unknown = 1;
}

bool listed(const std::uint8_t (*list)[8], std::uint8_t count, const std::uint8_t id[8])
{
    for (std::uint8_t i = 0; i < count; ++i)
        if (std::memcmp(list[i], id, 8) == 0)
            return true;
    return false;
}

void forgetIssuers(Parser *p)
{
    p->ownIssuerCount = 0;
    p->innerIssuerCount = 0;
    p->innerUnknown = 0;
    p->heldLength = 0;
    p->heldCount = 0;
}

QELStatus signatureHandler(Parser *p, Step *wait)
{
    QELStatus status = 0;
    if (p->step < 1) {
        if (gather(p, kBufferSize, &status) != Gather::Ready)
            return *wait = Step::Wait, status;
        if (!bodyEnded(p)) {
            if (!bufferFull(p))
                return *wait = Step::Wait, 0;
            // Too long to hold whole (a certification that carries a large
            // X.509 certificate, a big key's binding): its class, in its
            // first octets, still says whether it belongs to keys. Such a
            // one is key material, streamed to the key import as a large key
            // packet is, wherever the ring is read.
            if (p->tag == octet(Tag::Signature) && p->openScope != QELAnnotation_EndSignature) {
                const std::int32_t type = leadingSigClass(p->buffer + p->cursor, buffered(p));
                if (type >= 0 && belongsToKeys(std::uint8_t(type))) {
                    p->handler = Handler::KeyMaterial;
                    p->step = 0;
                    return keyMaterialStart(p);
                }
            }
            QEL_PARSER_ONCE(1, openScopeIfClosed(p, QELAnnotation_BeginSignature));
            if ((status = send(p, QELAnnotation_UnparsedBytes, p->buffer + p->cursor, buffered(p))) != 0)
                return status;
            p->mode = Mode::Discard;
            return 0;
        }
    }
    const std::int32_t next = nextTag(p);
    if (next == -3)
        return *wait = Step::Wait, 0;
    const std::uint8_t *body = p->buffer + p->cursor;
    const std::uint32_t length = buffered(p);
    if (p->step < 1) {
        const std::int32_t type = qelSigPacketType(body, length);
        const bool inKeyBlock = p->openScope == QELAnnotation_EndKeyMaterial;
        // A signature behind others of the same data is one of them, whatever
        // its class says: one with a damaged or unknown class gets its own
        // verdict beside theirs.
        const bool inGroup = p->openScope == QELAnnotation_EndSignature && p->tag == octet(Tag::Signature);
        // A signature packet that cannot be read is still a signature: it
        // goes on to the reader, which reports it beside the others instead
        // of the run ending before they are checked. Inside a key block it
        // stays key material, for the key import to judge.
        if (type < 0 && p->tag != octet(Tag::Signature))
            return type;
        // Outside a key block only a class that belongs to keys makes key
        // material there: a damaged or unknown one is a signature too.
        const bool document =
            inGroup || (type >= 0 ? (inKeyBlock ? isDocumentSignature(std::uint8_t(type))
                                                : !belongsToKeys(std::uint8_t(type)))
                                  : !inKeyBlock);
        // Certifications, bindings and revocations belong to keys; so does a
        // signature inside a key block that no literal follows (a document
        // signature there stands in front of its data, or alone at the end).
        if (!document || (inKeyBlock && p->tag == octet(Tag::Signature) && next != -2 &&
                          next != octet(Tag::Marker) && next != octet(Tag::LiteralData))) {
            if (p->tag == octet(Tag::OnePassSignature) && p->onePassCount > 0)
                --p->onePassCount;
            p->handler = Handler::KeyMaterial;
            p->step = 0;
            return keyMaterialStart(p);
        }
        if (inKeyBlock && (status = closeScope(p)) != 0)
            return status;
        // Markers and unknown packets behind the signature are skipped first,
        // so that its form is that of the packet behind them (the data, a
        // closing signature, or the end of a detached signature).
        if (skippedOutsideKeys(next)) {
            const std::uint8_t b = p->in[p->inPos++];
            startLength(p, b);
            skipPacket(p, Mode::Handler);
            return 0;
        }
    }
    const bool detachedForm = p->detached || next < 0;
    qel::packet::OnePassBody onePass;
    // The nested flag 0 groups this one-pass packet with the next one, over
    // the same data; followed by anything else it signs what follows, as
    // the flag 1 does (every signature covers the same literal either way).
    const bool anotherOnePass = p->onePassCount > 0 && p->tag == octet(Tag::OnePassSignature) &&
                                next == octet(Tag::OnePassSignature) &&
                                qel::packet::readOnePass({body, length}, &onePass) && onePass.nested == 0;
    const bool signedLiteral = !anotherOnePass && next == octet(Tag::LiteralData);
    QEL_PARSER_ONCE(1, openScopeIfClosed(p, QELAnnotation_BeginSignature));
    if (detachedForm) {
        p->detached = 1;
        QEL_PARSER_ONCE(2, send(p, QELAnnotation_DetachedSignature));
        QEL_PARSER_ONCE(3, send(p, QELAnnotation_SignaturePacket, body, length));
        return headerComplete(p, QELAnnotation_ReplyDiscard);
    }
    if (p->step < 3 && p->tag == octet(Tag::OnePassSignature))
        noteIssuer(p->ownIssuers, &p->ownIssuerCount, {body, length}, nullptr);
    QEL_PARSER_ONCE(3, send(p, QELAnnotation_SignaturePacket, body, length));
    // Signatures one after another sign the same data: whatever follows the
    // last of them, or the data given apart when nothing does.
    if (next == octet(Tag::Signature) && p->onePassCount == 0)
        return endPacket(p, true);
    if (signedLiteral) {
        p->fromSignedLiteral = 1;
        return headerComplete(p, QELAnnotation_ReplyRecurse);
    }
    if (p->onePassCount > 0 && p->tag == octet(Tag::OnePassSignature)) {
        if (anotherOnePass)
            return endPacket(p); // another one-pass packet follows
        if (next == octet(Tag::Signature)) {         // signature straight after: the data is elsewhere
            p->detached = 1;
            QEL_PARSER_ONCE(4, send(p, QELAnnotation_DetachedSignature));
            return endPacket(p);
        }
    }
    return headerComplete(p, QELAnnotation_ReplyRecurse);
}

QELStatus closingHandler(Parser *p, Step *wait)
{
    QELStatus status = 0;
    if (gather(p, kBufferSize, &status) != Gather::Ready)
        return *wait = Step::Wait, status;
    if (!bodyEnded(p)) {
        if (!bufferFull(p))
            return *wait = Step::Wait, 0;
        QEL_PARSER_ONCE(1, send(p, QELAnnotation_UnparsedBytes, p->buffer + p->cursor, buffered(p)));
        --p->onePassCount;
        p->mode = Mode::Discard;
        return 0;
    }
    QEL_PARSER_ONCE(1, send(p, QELAnnotation_ClosingSignaturePacket, p->buffer + p->cursor, buffered(p)));
    --p->onePassCount;
    if (p->detached && p->onePassCount == 0)
        return headerComplete(p, QELAnnotation_ReplyDiscard);
    return endPacket(p);
}

QELStatus otherHandler(Parser *p, Step *wait)
{
    QELStatus status = 0;
    if (gather(p, 256, &status) != Gather::Ready)
        return *wait = Step::Wait, status;
    const std::int32_t begin = p->tag < 0 ? QELAnnotation_BeginNonPacket : QELAnnotation_BeginOtherPacket;
    QEL_PARSER_ONCE(1, openScopeIfClosed(p, begin, p->buffer + p->cursor, buffered(p)));
    return headerComplete(p, QELAnnotation_ReplyDiscard);
}

QELStatus runHandler(Parser *p, Step *wait)
{
    switch (p->handler) {
    case Handler::Literal: return literalHandler(p, wait);
    case Handler::Compressed: return compressedHandler(p, wait);
    case Handler::Encrypted: return encryptedHandler(p, wait);
    case Handler::SessionKey: return sessionKeyHandler(p, wait);
    case Handler::Unexpected:
        QEL_PARSER_ONCE(1, send(p, QELAnnotation_UnexpectedPacket));
        return headerComplete(p, QELAnnotation_ReplyDiscard);
    case Handler::Signature: return signatureHandler(p, wait);
    case Handler::Closing: return closingHandler(p, wait);
    case Handler::KeyMaterial: return keyMaterialStart(p);
    case Handler::Other: return otherHandler(p, wait);
    }
    return QELError_BadParams;
}

// Whether a packet of the tag may stand where the stream is now: a stream
// is one message, or literals, or detached signatures (RFC 4880 section
// 11.3), so that no verdict and no decryption reaches content they do not
// cover.
bool mayFollow(const Parser *p, std::int32_t tag)
{
    switch (p->ended) {
    case Ended::Nothing: return true;
    // Literals one after another are a stream of their own; opened content
    // is one message, with one literal (gpg: "multiple plaintexts seen").
    case Ended::Literals: return tag == octet(Tag::LiteralData) && !p->inner;
    case Ended::Signatures: return tag == octet(Tag::Signature);
    case Ended::Message: return false;
    }
    return false;
}

// Reads a header byte and picks the handler.
QELStatus startPacket(Parser *p)
{
    if (p->openScope == QELAnnotation_EndEncrypted && p->sessionKeyCount > 0) {
        // The session-key packets before the encrypted data stay raw in the
        // FIFO: a message passed through opens elsewhere only with them.
        qelSecureWipe(p->buffer, p->bufferEnd);
        p->bufferEnd = 0;
        p->cursor = 0;
    } else {
        emptyBuffers(p);
    }
    p->bodyBuffered = 0;
    p->step = 0;
    const std::uint8_t b = p->in[p->inPos];
    p->headerByte = b;
    if (!isPacketByte(b)) {
        // Octets where a packet must start: inside opened data, or behind
        // the stream's message (RFC 4880 section 11.3).
        if (p->inner || p->ended != Ended::Nothing)
            return QELError_BadPacketFormat;
        resetLength(p);
        p->unbounded = 1;
        p->remaining = 0xFFFFFFFFu;
        p->tag = -1;
        p->handler = Handler::Other;
        p->mode = Mode::Handler;
        return 0;
    }
    ++p->inPos;
    startLength(p, b);
    const std::int32_t tag = tagOf(b);
    p->tag = tag;
    const bool inKeyBlock = p->openScope == QELAnnotation_EndKeyMaterial;
    // Neither raw bytes nor scopes are touched by a skipped packet: the raw
    // session-key packets kept for a pass-through stay as they are.
    // A marker is skipped whatever its body holds (RFC 4880 section 5.8).
    if ((!isMessageTag(tag) && !opensKeyBlock(tag) && !inKeyBlock) || tag == octet(Tag::Marker)) {
        skipPacket(p, Mode::Header);
        return 0;
    }
    if (!mayFollow(p, tag))
        return QELError_UnexpectedPacket;
    QELStatus status = keepRaw(p, &b, 1);
    if (status != 0)
        return status;
    p->mode = Mode::Handler;
    if (p->openScope == QELAnnotation_EndEncrypted) {
        if (tag == octet(Tag::PublicKeyEncryptedSessionKey) || tag == octet(Tag::SymmetricKeyEncryptedSessionKey))
            p->handler = Handler::SessionKey;
        else if (tag == octet(Tag::SymmetricallyEncryptedData) ||
                 tag == octet(Tag::SymEncryptedIntegrityProtectedData)) {
            p->handler = Handler::Encrypted;
            p->mdcExpected = tag == octet(Tag::SymEncryptedIntegrityProtectedData);
        } else
            p->handler = Handler::Unexpected;
        return 0;
    }
    switch (tag) {
    case octet(Tag::PublicKeyEncryptedSessionKey):
    case octet(Tag::SymmetricKeyEncryptedSessionKey): p->handler = Handler::SessionKey; break;
    case octet(Tag::Signature): p->handler = p->onePassCount != 0 ? Handler::Closing : Handler::Signature; break;
    case octet(Tag::OnePassSignature):
        if (p->onePassCount == 0)
            forgetIssuers(p);
        ++p->onePassCount;
        p->nestedOnePass = 0;
        p->detached = 0;
        p->handler = Handler::Signature;
        break;
    case octet(Tag::CompressedData): p->handler = Handler::Compressed; break;
    case octet(Tag::SymmetricallyEncryptedData): p->handler = Handler::Encrypted; break;
    case octet(Tag::LiteralData): p->handler = Handler::Literal; break;
    case octet(Tag::SymEncryptedIntegrityProtectedData):
        p->handler = Handler::Encrypted;
        p->mdcExpected = 1;
        break;
    default:
        // a key packet, or any packet inside a key block
        p->handler = Handler::KeyMaterial;
        break;
    }
    return 0;
}

// ---- body handlers ---------------------------------------------------------
// Writes to `to`; a stalled or failed write leaves the rest for later.
QELStatus deliver(Parser *p, QELPipeModule *to, std::uint64_t n, bool *stalled)
{
    QELStatus status = 0;
    const std::uint64_t taken = qelPipeWrite(to, p->in + p->inPos, n, &status);
    p->inPos += taken;
    consumeBody(p, taken);
    if (status == 0 && taken == 0)
        *stalled = true;
    return status;
}

// The body loop shared by the body handlers: `body` receives body bytes,
// `octets` the raw length octets between chunks (null: dropped). Returns
// Wait when input runs out before the body ends.
QELStatus bodyLoop(Parser *p, QELPipeModule *body, QELPipeModule *octets, Step *wait)
{
    for (;;) {
        if (!p->unbounded && p->remaining == 0) {
            if (!lengthDue(p))
                return 0;
            if (p->inPos == p->inLength)
                return *wait = Step::Wait, 0;
            const std::uint8_t c = p->in[p->inPos];
            if (octets != nullptr) {
                QELStatus status = 0;
                if (qelPipeWrite(octets, &c, 1, &status) == 0)
                    return status != 0 ? status : (*wait = Step::Wait, 0);
            }
            ++p->inPos;
            feedLengthOctet(p, c);
            continue;
        }
        const std::uint64_t n = bodyAvailable(p);
        if (n == 0) {
            if (p->unbounded && p->endOfInput)
                return 0;
            return *wait = Step::Wait, 0;
        }
        if (body == nullptr) {
            p->inPos += n;
            consumeBody(p, n);
            continue;
        }
        bool stalled = false;
        QELStatus status = deliver(p, body, n, &stalled);
        if (status != 0)
            return status;
        if (stalled)
            return *wait = Step::Wait, 0;
    }
}

QELStatus runBody(Parser *p, Step *wait)
{
    QELStatus status = 0;
    switch (p->mode) {
    case Mode::Skip:
        status = bodyLoop(p, nullptr, nullptr, wait);
        if (status == 0 && *wait == Step::Done) {
            resetLength(p);
            p->mode = p->afterSkip;
        }
        return status;
    case Mode::Discard:
        emptyBuffers(p);
        status = bodyLoop(p, nullptr, nullptr, wait);
        break;
    case Mode::Process:
        if (!p->bodyFlowing) {
            // An empty write first, so a reader opens its output even for an
            // empty body.
            if (p->downstream != nullptr)
                static_cast<void>(qelPipeWrite(p->downstream, nullptr, 0, &status));
            if (status == 0 && p->bodyBuffered) {
                status = qelPipeWriteAll(p->downstream, p->buffer + p->cursor, buffered(p));
                p->bodyBuffered = 0;
            }
            if (status != 0)
                return status;
            emptyBuffers(p);
            p->bodyFlowing = 1;
        }
        status = bodyLoop(p, p->downstream, nullptr, wait);
        break;
    case Mode::PassThrough:
    case Mode::KeyMaterial:
        if (!p->bodyFlowing) {
            if ((status = writeRawFifo(p, p->downstream)) != 0)
                return status;
            emptyBuffers(p);
            p->bodyFlowing = 1;
        }
        status = bodyLoop(p, p->downstream, p->downstream, wait);
        if (status == 0 && *wait == Step::Done && p->mode == Mode::KeyMaterial) {
            const std::int32_t next = nextTag(p);
            if (next == -3)
                return *wait = Step::Wait, 0;
            // An octet that starts no packet, inside a key block or between
            // two, makes the key material unreadable: ending the scope there
            // would import the keys before it and drop those behind it.
            if (next == -1)
                return QELError_BadPacketFormat;
            if (next >= 0 && (next == octet(Tag::Signature) || !isMessageTag(next))) {
                // the key-material scope goes on with the next packet
                emptyBuffers(p);
                resetLength(p);
                p->bodyFlowing = 0;
                p->mode = Mode::Header;
                return 0;
            }
        }
        break;
    default:
        return QELError_BadParams;
    }
    if (status == 0 && *wait == Step::Done)
        status = endPacket(p);
    return status;
}

// Signed data that is a literal packet: its header goes straight to the
// module behind the hashes, its body through the hashes, so that the
// signature covers exactly the literal's content.
QELStatus runSignedLiteral(Parser *p, Step *wait)
{
    QELPipeModule *direct = p->firstInserted != nullptr ? p->firstInserted : *p->insertionSlot;
    QELStatus status = 0;
    if (p->step < 100) {
        if (p->inPos == p->inLength)
            return *wait = Step::Wait, 0;
        emptyBuffers(p);
        const std::uint8_t b = p->in[p->inPos++];
        if ((status = keepRaw(p, &b, 1)) != 0)
            return status;
        startLength(p, b);
        p->step = 100;
    }
    if (p->step < 101) {
        Gather g = gather(p, 2, &status);
        if (g != Gather::Ready)
            return *wait = Step::Wait, status;
        std::uint32_t want = 2;
        if (buffered(p) >= 2 && p->buffer[p->cursor] != 0x50)
            want = p->buffer[p->cursor + 1] + 6u;
        if ((g = gather(p, want, &status)) != Gather::Ready)
            return *wait = Step::Wait, status;
        // The header and its fields go on raw, the body bytes gathered with
        // them through the hashes.
        std::uint64_t raw = p->fifoKind->size(p->fifo);
        const std::uint32_t fields = std::min(want, buffered(p));
        const std::uint64_t headerRaw = raw - buffered(p) + fields;
        std::array<std::uint8_t, kBufferSize + 16> rawBytes{};
        QELStatus readStatus = 0;
        const std::uint64_t got = p->fifoKind->read(p->fifo, rawBytes.data(), std::min<std::uint64_t>(raw, rawBytes.size()), &readStatus);
        if (readStatus != 0)
            return readStatus;
        status = qelPipeWriteAll(direct, rawBytes.data(), std::min(got, headerRaw));
        if (status == 0 && got > headerRaw)
            status = qelPipeWriteAll(p->downstream, rawBytes.data() + headerRaw, got - headerRaw);
        qelSecureWipe(rawBytes.data(), rawBytes.size());
        if (status != 0)
            return status;
        emptyBuffers(p);
        p->step = 101;
    }
    status = bodyLoop(p, p->downstream, direct, wait);
    if (status == 0 && *wait == Step::Done)
        status = endPacket(p);
    return status;
}

QELStatus runOnce(Parser *p, Step *wait);

// Signed data that is not a literal: every packet goes on raw (to the nested
// parser, the hashes behind it), up to the signature packet that closes the
// outermost one-pass packet.
//
// One-pass packets nest (RFC 4880 section 5.4), but writers do not always
// close them in order. Like gpg, a closing signature is matched to the
// one-pass packet that names its issuer: one whose issuer is one of this
// level's one-pass packets and none of the inner ones is held back, and read
// as this level's closing signature once the inner ones went on (in order
// otherwise, and when a packet is too large to look at).
void countInner(Parser *p, std::int32_t tag)
{
    if (tag == octet(Tag::OnePassSignature))
        ++p->nestedOnePass;
    else
        --p->nestedOnePass;
}

// Whether the signature being looked at closes one of this level's
// one-pass packets rather than an inner one.
bool closesThisLevel(const Parser *p, std::span<const std::uint8_t> body)
{
    std::uint8_t id[8];
    return !p->innerUnknown && p->heldCount < p->onePassCount && p->heldLength + p->keptLength <= kHeldMax &&
           readIssuer(body, false, id) && listed(p->ownIssuers, p->ownIssuerCount, id) &&
           !listed(p->innerIssuers, p->innerIssuerCount, id);
}

// Reads the one-pass or signature packet whose header byte is kept into
// `kept`. A packet that does not fit (or has no single definite length) is
// counted and its header goes on, its body to follow raw (step 200).
QELStatus keepPacket(Parser *p, Step *wait)
{
    const std::int32_t tag = tagOf(p->kept[0]);
    while (lengthDue(p)) {
        if (p->inPos == p->inLength)
            return *wait = Step::Wait, 0;
        const std::uint8_t c = p->in[p->inPos++];
        p->kept[p->keptLength++] = c;
        feedLengthOctet(p, c);
        p->keptBody = p->keptLength;
    }
    if (p->keptBody == 0)
        p->keptBody = p->keptLength;
    if (p->keptLength == p->keptBody &&
        (p->unbounded || p->length.partial() || p->remaining > kKeptMax - p->keptLength)) {
        if (tag == octet(Tag::OnePassSignature))
            p->innerUnknown = 1;
        countInner(p, tag);
        p->step = 200;
        return qelPipeWriteAll(p->downstream, p->kept, p->keptLength);
    }
    while (p->remaining != 0) {
        const std::uint64_t n = bodyAvailable(p);
        if (n == 0)
            return *wait = Step::Wait, 0;
        std::memcpy(p->kept + p->keptLength, p->in + p->inPos, n);
        p->keptLength += static_cast<std::uint32_t>(n);
        p->inPos += n;
        consumeBody(p, n);
    }
    const std::span<const std::uint8_t> body(p->kept + p->keptBody, p->keptLength - p->keptBody);
    p->step = 0;
    resetLength(p);
    if (tag == octet(Tag::OnePassSignature)) {
        noteIssuer(p->innerIssuers, &p->innerIssuerCount, body, &p->innerUnknown);
    } else if (closesThisLevel(p, body)) {
        std::memcpy(p->held + p->heldLength, p->kept, p->keptLength);
        p->heldLength += p->keptLength;
        ++p->heldCount;
        return 0;
    }
    countInner(p, tag);
    return qelPipeWriteAll(p->downstream, p->kept, p->keptLength);
}

QELStatus runOnePassData(Parser *p, Step *wait)
{
    for (;;) {
        if (p->step < 200) {
            if (p->inPos == p->inLength) {
                if (p->endOfInput)
                    return endPacket(p);
                return *wait = Step::Wait, 0;
            }
            const std::uint8_t b = p->in[p->inPos];
            if (!isPacketByte(b)) {
                // not a packet: the rest is data to the end of the input
                resetLength(p);
                p->unbounded = 1;
                p->step = 200;
                continue;
            }
            const std::int32_t tag = tagOf(b);
            // Old and new headers alike: GnuPG writes one-pass packets old-style.
            if (tag == octet(Tag::Signature) && p->nestedOnePass == 0)
                return endPacket(p);
            ++p->inPos;
            startLength(p, b);
            if (tag == octet(Tag::Signature) || tag == octet(Tag::OnePassSignature)) {
                p->kept[0] = b;
                p->keptLength = 1;
                p->keptBody = 0;
                p->step = 210;
                continue;
            }
            QELStatus status = 0;
            if (qelPipeWrite(p->downstream, &b, 1, &status) == 0) {
                --p->inPos;
                return status != 0 ? status : (*wait = Step::Wait, 0);
            }
            p->step = 200;
        }
        if (p->step == 210) {
            const QELStatus status = keepPacket(p, wait);
            if (status != 0 || *wait == Step::Wait || p->step != 200)
                return status;
        }
        QELStatus status = bodyLoop(p, p->downstream, p->downstream, wait);
        if (status != 0 || *wait == Step::Wait)
            return status;
        if (p->unbounded)
            return endPacket(p);
        p->step = 0;
    }
}

// This level's closing signatures held back by runOnePassData are read
// before the input goes on, as if they came next.
QELStatus replayHeld(Parser *p)
{
    const std::uint8_t *in = p->in;
    const std::uint64_t inLength = p->inLength;
    const std::uint64_t inPos = p->inPos;
    const std::uint8_t endOfInput = p->endOfInput;
    p->in = p->held;
    p->inLength = p->heldLength;
    p->inPos = 0;
    p->endOfInput = 0;
    p->heldLength = 0;
    p->heldCount = 0;
    p->replaying = 1;
    QELStatus status = 0;
    while (status == 0 && (p->inPos < p->inLength || p->mode != Mode::Header)) {
        Step wait = Step::Done;
        const Mode before = p->mode;
        const std::uint64_t posBefore = p->inPos;
        const std::int32_t stepBefore = p->step;
        status = runOnce(p, &wait);
        // held packets are whole: each step reads on or moves on
        if (status == 0 && (wait == Step::Wait ||
                            (p->mode == before && p->inPos == posBefore && p->step == stepBefore)))
            status = QELError_BadPacketFormat;
    }
    p->replaying = 0;
    p->in = in;
    p->inLength = inLength;
    p->inPos = inPos;
    p->endOfInput = endOfInput;
    return status;
}

QELStatus runOnce(Parser *p, Step *wait)
{
    switch (p->mode) {
    case Mode::Header:
        if (p->heldLength != 0 && !p->replaying)
            return replayHeld(p);
        if (p->inPos == p->inLength)
            return *wait = Step::Wait, 0;
        return startPacket(p);
    case Mode::Handler: return runHandler(p, wait);
    case Mode::SignedLiteral: return runSignedLiteral(p, wait);
    case Mode::OnePassData: return runOnePassData(p, wait);
    default: return runBody(p, wait);
    }
}

// Runs the handlers over the input until it is used up or a handler waits.
QELStatus run(Parser *p, const std::uint8_t *bytes, std::uint64_t length, std::uint64_t *consumed)
{
    if (p->failed != 0)
        return p->failed;
    p->in = bytes;
    p->inLength = length;
    p->inPos = 0;
    QELStatus status = 0;
    for (;;) {
        if (p->mode == Mode::Header && p->inPos >= kHeaderSlice)
            break;
        Step wait = Step::Done;
        const Mode before = p->mode;
        const std::uint64_t posBefore = p->inPos;
        const std::int32_t stepBefore = p->step;
        const std::uint32_t heldBefore = p->heldLength;
        status = runOnce(p, &wait);
        if (status != 0 || wait == Step::Wait)
            break;
        // A step that neither consumed input nor moved on cannot make
        // progress by being run again.
        if (p->mode == before && p->inPos == posBefore && p->step == stepBefore && p->heldLength == heldBefore)
            break;
    }
    *consumed = p->inPos;
    p->in = nullptr;
    p->inLength = p->inPos = 0;
    if (status != 0)
        p->failed = status;
    return status;
}

// ---- module operations -----------------------------------------------------
std::uint64_t parserWrite(QELPipeModule *m, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    std::uint64_t consumed = 0;
    const QELStatus s = run(self(m), bytes, length, &consumed);
    if (status != nullptr)
        *status = s;
    return consumed;
}

QELStatus drain(Parser *p)
{
    std::uint64_t consumed = 0;
    return run(p, nullptr, 0, &consumed);
}

QELStatus parserFlush(QELPipeModule *m)
{
    Parser *p = self(m);
    QELStatus status = drain(p);
    if (status == 0 && p->downstream != nullptr)
        status = qelPipeFlush(p->downstream);
    return status;
}

QELStatus signatureDigest(Parser *p, const void *origin, const std::uint8_t *data, std::uint64_t length)
{
    // version, hash id, then the hashed part; the length is checked before
    // any field is read
    if (data == nullptr || length < 2 || length - 2 > 0xFFFFFFFFu || p->hashList == nullptr)
        return QELError_UnknownHashAlgorithm;
    const QELHashDescriptor *descriptor = qelHashDescriptorFind(data[1]);
    QELHashContext *hash = descriptor != nullptr ? qelHashListFind(p->hashList, descriptor) : nullptr;
    if (hash == nullptr)
        return QELError_UnknownHashAlgorithm;
    // Hash Modules still in the chain finish what they were fed first.
    qelHashModuleChainSettle(p->hashChain);
    QELHashContext *copy = qelHashDuplicate(hash);
    if (copy == nullptr)
        return QELError_OutOfMemory;
    const std::uint64_t hashed = length - 2;
    QELStatus status = qelHashUpdate(copy, data + 2, hashed);
    std::uint8_t trailer[6];
    if (const std::size_t n = qel::packet::sigHashTrailer(data[0], hashed, trailer); status == 0 && n != 0)
        status = qelHashUpdate(copy, trailer, n);
    std::array<std::uint8_t, 64> digest{};
    if (status == 0 && descriptor->digestSize > digest.size())
        status = QELError_UnknownHashAlgorithm;
    if (status == 0)
        status = qelHashFinal(copy, digest.data());
    static_cast<void>(qelHashFree(copy));
    if (status == 0)
        status = p->downstream != nullptr
                     ? qelPipeAnnotate(p->downstream, origin, QELAnnotation_SignatureDigest, digest.data(),
                                       descriptor->digestSize)
                     : QELError_BadParams;
    qelSecureWipe(digest.data(), digest.size());
    return status;
}

QELStatus parserAnnotate(QELPipeModule *m, const void *origin, std::int32_t code, void *data, std::uint64_t length)
{
    Parser *p = self(m);
    if (code >= QELAnnotation_ReplyDiscard && code <= QELAnnotation_ReplyRecurse && p->replyPending) {
        const QELStatus status = applyReply(p, code, static_cast<const std::uint8_t *>(data), length);
        // A refused session key leaves the chain as it was: the next
        // candidate (another passphrase or key) may be the right one.
        const bool refusedKey = p->openScope == QELAnnotation_EndEncrypted &&
                                (status == QELError_SessionKeyDecryptFailed || status == QELError_SessionKeyUnusable ||
                                 status == QELError_UnknownCipherAlgorithm);
        if (status != 0 && !refusedKey)
            p->failed = status;
        return status;
    }
    if (code == QELAnnotation_HashForSignature)
        return signatureDigest(p, origin, static_cast<const std::uint8_t *>(data), length);
    if (code == QELAnnotation_TextLine)
        p->detached = 1;
    QELStatus status = drain(p);
    if (status != 0)
        return status;
    return p->downstream != nullptr ? qelPipeAnnotate(p->downstream, origin, code, data, length) : QELError_BadParams;
}

QELStatus parserExpectBytes(QELPipeModule *m, std::uint64_t count)
{
    Parser *p = self(m);
    if (p->failed != 0)
        return p->failed;
    if (count != 0)
        return 0;
    p->endOfInput = 1;
    QELStatus status = drain(p);
    if (status != 0)
        return status;
    if (p->mode != Mode::Header) {
        // The input ended inside a packet: what was delivered of it is not
        // the whole content, so nothing is closed as complete.
        const bool cut = !p->unbounded && (p->remaining != 0 || lengthDue(p));
        if (cut) {
            status = send(p, p->openScope != 0 ? QELAnnotation_EndInScope : QELAnnotation_EndInPacket);
            p->failed = status != 0 ? status : QELError_TruncatedInput;
            return p->failed;
        }
        status = endPacket(p);
    }
    if (status == 0 && p->onePassCount != 0) {
        status = send(p, QELAnnotation_EndInScope);
        if (status == 0)
            status = QELError_TruncatedInput;
    }
    if (status == 0 && p->openScope == 0 && p->downstream != nullptr)
        status = qelPipeExpectBytes(p->downstream, 0);
    if (status != 0)
        p->failed = status;
    return status;
}

QELStatus parserDestroy(QELPipeModule *m)
{
    Parser *p = self(m);
    // Between replies the chain is whole (inserted modules lead on to the
    // previous downstream), so destroying the downstream destroys each
    // module once; a nested parser may have moved the insertion slot's
    // contents, so the slot is not trusted here.
    qelPipeDestroy(p->downstream);
    qelFifoDestroy(p->fifoKind, p->fifo);
    if (p->hashList != nullptr)
        qelHashListFree(p->hashList);
    qelPipeModuleFree(p);
    return 0;
}

constexpr QELPipeOps kParserOps{parserWrite, parserFlush, parserAnnotate, parserExpectBytes, parserDestroy};

} // namespace
} // namespace qel::msgparser

static_assert(std::is_same_v<decltype(QELMessageParserSeams::armorParseModule), decltype(&qelArmorParserCreateNested)>);

QELMessageParserSeams &qelMessageParserSeams()
{
    static QELMessageParserSeams seams{qelArmorParserCreateNested};
    return seams;
}

QELPipeModule **qelMessageParserCreateNested(QELContext *context, QELPipeModule **slot, QELSettings *settings,
                                             const QELDecodeCallbacks *callbacks, void *callbackData,
                                             std::int32_t depth, QELStatus *status)
{
    if (slot == nullptr || settings == nullptr)
        return nullptr;
    if (depth > QELMessageParserMaxNesting) {
        if (status != nullptr)
            *status = QELError_BadPacketFormat;
        return nullptr;
    }
    auto *p = qelPipeModuleNew<qel::msgparser::Parser>(context, QELPipeMagic_MessageParser, "QEL Message Parser",
                                                       qel::msgparser::kParserOps);
    if (p == nullptr)
        return nullptr;
    p->fifoKind = qelByteFifoDescriptor();
    p->fifo = p->fifoKind->create(context);
    if (p->fifo == nullptr) {
        qelPipeModuleFree(p);
        return nullptr;
    }
    p->settings = settings;
    p->callbacks = callbacks;
    p->callbackData = callbackData;
    p->nesting = depth;
    p->mode = qel::msgparser::Mode::Header;
    return qelPipeModuleLink(slot, &p->head, &p->downstream);
}

QELPipeModule **qelMessageParserCreate(QELContext *context, QELPipeModule **slot, QELSettings *settings,
                                       const QELDecodeCallbacks *callbacks, void *callbackData)
{
    return qelMessageParserCreateNested(context, slot, settings, callbacks, callbackData, 0, nullptr);
}
