// The message parser's state, which its files share: reading packets and
// handing them to their handlers (qelMessageParser.cpp), and opening what the
// reader's reply to a scope asks for in front of the downstream
// (qelMessageParserReply.cpp).
#pragma once

#include "qelMessageParserInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelWipe.h"

#include <cstdint>

namespace qel::msgparser {

constexpr std::uint32_t kBufferSize = 1100;
// One-pass data that is a whole message: signature packets at its level are
// looked at whole when they fit (as large as a closing signature may be),
// and the closing signatures of the outer level found among the inner ones
// wait in a buffer of this size.
constexpr std::uint32_t kKeptMax = kBufferSize + 6;
constexpr std::uint32_t kHeldMax = 4 * kKeptMax;
constexpr std::uint8_t kMaxIssuers = 16;

using qel::packet::HeaderDecoder;
// A message may end in a packet of indeterminate length: its body runs to
// the end of the input.
constexpr qel::packet::Rules kStreamRules{.indeterminate = true};

enum class Mode : std::uint8_t {
    Header, Handler, Process, PassThrough, Discard, Skip, SignedLiteral, OnePassData, KeyMaterial
};
enum class Handler : std::uint8_t {
    Literal, Compressed, Encrypted, SessionKey, Unexpected, Signature, Closing, KeyMaterial, Other
};
// What the stream has held so far at this parser's level (RFC 4880 section
// 11.3 makes a stream one message): what may still follow.
enum class Ended : std::uint8_t {
    Nothing,    // anything
    Literals,   // bare literal packets: only another one, outside opened content
    Signatures, // detached signatures: only another one
    Message,    // a signed, encrypted or compressed message: nothing
};

struct Parser {
    QELPipeModule head;
    std::uint8_t buffer[kBufferSize]; // leading body bytes
    std::uint32_t bufferEnd;
    std::uint32_t cursor;
    const QELFifoDescriptor *fifoKind;
    QELFifo *fifo; // raw bytes that a pass-through may still need
    // length state of the packet being read
    std::uint32_t remaining; // of the current chunk
    HeaderDecoder length;
    std::uint8_t unbounded;
    QELPipeModule *downstream;
    QELPipeModule *firstInserted;
    QELPipeModule **insertionSlot;
    QELHashList *hashList;
    QELPipeModule *hashChain; // its Hash Modules while they are in the chain
    QELSettings *settings;
    std::int32_t step;
    std::int32_t openScope;
    std::uint8_t literalFormat;
    std::int32_t onePassCount;
    std::int32_t nestedOnePass;
    std::uint8_t detached;
    std::uint32_t sessionKeyCount; // session-key packets announced before the encrypted data
    std::uint64_t sessionKeyBytes; // and their body bytes
    std::uint8_t endOfInput;
    std::uint8_t replyPending;
    std::uint8_t bodyBuffered;
    std::uint8_t mdcExpected;
    std::uint8_t decryptInserted;
    std::uint8_t fromSignedLiteral;
    std::uint8_t bodyFlowing; // the chosen body handler has started
    // The stream is the content of encrypted, compressed or signed data,
    // where every octet belongs to a packet.
    std::uint8_t inner;
    Ended ended;
    Mode afterSkip;           // where a skipped packet leaves the parser
    // Closing signatures are matched to one-pass packets by issuer (see
    // runOnePassData): the key IDs of this level's one-pass packets, and of
    // those inside the one-pass data at this level (innerUnknown: one could
    // not be read or kept).
    std::uint8_t ownIssuers[kMaxIssuers][8];
    std::uint8_t ownIssuerCount;
    std::uint8_t innerIssuers[kMaxIssuers][8];
    std::uint8_t innerIssuerCount;
    std::uint8_t innerUnknown;
    std::uint8_t kept[kKeptMax]; // a one-pass or signature packet being looked at
    std::uint32_t keptLength;
    std::uint32_t keptBody; // where its body starts
    std::uint8_t held[kHeldMax]; // this level's closing signatures, raw, read after the inner ones
    std::uint32_t heldLength;
    std::int32_t heldCount;
    std::uint8_t replaying;
    const QELDecodeCallbacks *callbacks;
    void *callbackData;
    std::int32_t nesting;
    std::int32_t tag; // -1 for input that is not a packet
    std::uint8_t headerByte;
    Mode mode;
    Handler handler;
    QELStatus failed;
    // the write being handled
    const std::uint8_t *in;
    std::uint64_t inLength;
    std::uint64_t inPos;
};

inline Parser *self(QELPipeModule *m) { return qelPipeModuleState<Parser>(m); }

inline std::uint32_t buffered(const Parser *p) { return p->bufferEnd - p->cursor; }

inline void resetLength(Parser *p)
{
    p->remaining = 0;
    p->length = HeaderDecoder(kStreamRules);
    p->unbounded = 0;
}

inline void emptyBuffers(Parser *p)
{
    p->fifoKind->clear(p->fifo);
    qelSecureWipe(p->buffer, p->bufferEnd);
    p->bufferEnd = 0;
    p->cursor = 0;
}

// Opens what the reply to the open scope asks for; a refused reply leaves the
// chain as it was.
QELStatus applyReply(Parser *p, std::int32_t code, const std::uint8_t *data, std::uint64_t length);

} // namespace qel::msgparser
