// Opening what the reader's reply to a scope asks for: decryption with the
// session key it gives, decompression, signature hashes, a nested parser or
// an armor parser, put in front of the parser's downstream.
#include "qelMessageParserStateInternal.h"

#include "qelArmorParserInternal.h"
#include "qelCFB.h"
#include "qelCFBInternal.h"
#include "qelCipherModuleInternal.h"
#include "qelCompressSelectInternal.h"
#include "qelContextInternal.h"
#include "qelFileHeaderModuleInternal.h"
#include "qelHash.h"
#include "qelHashInternal.h"
#include "qelHashModuleInternal.h"
#include "qelSymmetricCipherInternal.h"
#include "qelWipe.h"

#include <array>
#include <cstdint>

namespace qel::msgparser {
namespace {

constexpr std::int32_t kTwofish = 10;
constexpr std::int32_t kTwofishAltSchedule = 102;

// ---- session key -----------------------------------------------------------
QELStatus openCipher(Parser *p, QELPipeModule **slot, QELPipeModule ***next, const std::uint8_t *key,
                     std::uint64_t length)
{
    if (key == nullptr || length == 0)
        return QELError_SessionKeyUnusable;
    std::int32_t algorithm = key[0];
    const QELCipherDescriptor *descriptor = qelCipherDescriptorFind(algorithm);
    if (descriptor == nullptr)
        return QELError_UnknownCipherAlgorithm;
    if (length != descriptor->keySize + 1)
        return QELError_SessionKeyUnusable;
    const std::size_t block = descriptor->blockSize;
    const std::size_t need = block + 2 + (p->mdcExpected ? 1 : 0);
    if (buffered(p) < need || (p->mdcExpected && p->buffer[p->cursor] != 1))
        return QELError_SessionKeyDecryptFailed;
    const std::uint8_t *encrypted = p->buffer + p->cursor + (p->mdcExpected ? 1 : 0);
    QELMemoryMgr *mgr = qelContextMemoryMgr(p->head.context);
    std::array<std::uint8_t, 18> prefix{};
    static constexpr std::uint8_t kZeroIV[16] = {};
    QELCFBContext *cfb = nullptr;
    bool good = false;
    for (int attempt = 0; attempt < 2 && !good; ++attempt) {
        if (attempt == 1) {
            if (algorithm != kTwofish)
                break;
            descriptor = qelCipherDescriptorFind(kTwofishAltSchedule);
            if (descriptor == nullptr)
                break;
        }
        cfb = qelCFBCreateForDescriptor(mgr, descriptor);
        if (cfb == nullptr)
            return QELError_OutOfMemory;
        QELStatus status = qelCFBInit(cfb, key + 1, kZeroIV);
        if (status == 0)
            status = qelCFBDecryptInternal(cfb, encrypted, block + 2, prefix.data());
        if (status != 0) {
            static_cast<void>(qelCFBFree(cfb));
            qelSecureWipe(prefix.data(), prefix.size());
            return status;
        }
        good = prefix[block] == prefix[block - 2] && prefix[block + 1] == prefix[block - 1];
        if (!good) {
            static_cast<void>(qelCFBFree(cfb));
            cfb = nullptr;
        }
    }
    if (!good) {
        qelSecureWipe(prefix.data(), prefix.size());
        return QELError_SessionKeyDecryptFailed;
    }
    p->cursor += static_cast<std::uint32_t>(need);
    if (buffered(p) != 0)
        p->bodyBuffered = 1;
    if (!p->mdcExpected) {
        QELStatus status = qelCFBSync(cfb);
        if (status != 0) {
            static_cast<void>(qelCFBFree(cfb));
            return status;
        }
    }
    // the module owns the CFB object from here on, also when it fails
    *next = qelCipherDecryptModuleCreate(p->head.context, slot, cfb, p->settings, p->mdcExpected, prefix.data());
    qelSecureWipe(prefix.data(), prefix.size());
    if (*next == nullptr)
        return QELError_OutOfMemory;
    p->decryptInserted = 1;
    return 0;
}

// ---- replies ---------------------------------------------------------------
// The modules a reply puts in front of the parser's downstream: each goes in
// at `slot`, and the last leads on to `saved`, the downstream before it.
struct Insertion {
    QELPipeModule *saved;
    QELPipeModule **slot;
    QELPipeModule *hashChain = nullptr; // Hash Modules put in, if any
    bool opened = false;                // content opened that a nested parser may read
};

QELStatus insertFileHeader(Parser *p, QELPipeModule ***slot)
{
    QELPipeModule **next = qelFileHeaderModuleCreate(p->head.context, *slot);
    if (next == nullptr)
        return QELError_OutOfMemory;
    *slot = next;
    return 0;
}

QELStatus openCompressed(Parser *p, Insertion &at)
{
    at.opened = true;
    QELStatus status = 0;
    QELPipeModule **next = qelDecompressModuleCreate(p->head.context, at.slot, p->buffer[p->cursor], &status);
    if (next == nullptr)
        return status != 0 ? status : QELError_OutOfMemory;
    at.slot = next;
    p->cursor += 1;
    return 0;
}

QELStatus openEncrypted(Parser *p, Insertion &at, const std::uint8_t *key, std::uint64_t length)
{
    at.opened = true;
    QELPipeModule **next = nullptr;
    const QELStatus status = openCipher(p, at.slot, &next, key, length);
    if (status == 0)
        at.slot = next;
    return status;
}

void keepHashList(Parser *p, QELHashList *list)
{
    if (p->hashList != nullptr)
        qelHashListFree(p->hashList);
    p->hashList = list;
}

// `algorithms`: the hash algorithm IDs of the signatures. Data signed by a
// one-pass packet that is a whole message is hashed behind the nested
// parser, which is put in later (insertNestedParser).
QELStatus openSignedData(Parser *p, Insertion &at, bool hashBehind, const std::uint8_t *algorithms,
                         std::uint64_t count)
{
    if (count == 0 || count > 255 || algorithms == nullptr)
        return QELError_UnknownHashAlgorithm;
    QELHashList *list = nullptr;
    if (QELStatus status = qelHashListCreate(qelContextMemoryMgr(p->head.context), algorithms, &list,
                                             static_cast<std::int32_t>(count));
        status != 0)
        return status;
    at.opened = true;
    if (hashBehind) {
        keepHashList(p, list);
        return 0;
    }
    // The signed data is hashed on worker threads beside the rest.
    QELPipeModule **first = at.slot;
    QELPipeModule **next = qelHashModuleChainCreateThreaded(p->head.context, at.slot, list, qelHashListCount(list));
    if (next == nullptr) {
        qelHashListFree(list);
        return QELError_OutOfMemory;
    }
    keepHashList(p, list);
    at.hashChain = next != first ? *first : nullptr;
    at.slot = next;
    return 0;
}

// A text literal that holds an armored message: shown as text (Process), or
// read by an armor parser (Recurse).
QELStatus openLiteral(Parser *p, Insertion &at, std::int32_t code)
{
    if (p->literalFormat != 'r')
        return 0;
    if (code == QELAnnotation_ReplyProcess) {
        p->literalFormat = 't';
        std::uint8_t t = 't';
        return qelPipeAnnotate(at.saved, &p->head, QELAnnotation_LiteralFormat, &t, 1);
    }
    auto create = qelMessageParserSeams().armorParseModule;
    if (create == nullptr)
        return QELError_FeatureNotAvailable;
    QELStatus status = 0;
    QELPipeModule **next = create(p->head.context, at.slot, p->settings, qelByteFifoDescriptor(), p->callbacks,
                                  p->callbackData, p->nesting + 1, &status);
    if (next == nullptr)
        return status != 0 ? status : QELError_OutOfMemory;
    p->firstInserted = p->downstream;
    at.slot = next;
    return 0;
}

// Process or Recurse: what opens the content of the scope.
QELStatus openContent(Parser *p, Insertion &at, std::int32_t scope, std::int32_t code, bool hashBehind,
                      const std::uint8_t *data, std::uint64_t length)
{
    switch (scope) {
    case QELAnnotation_EndCompressed: return openCompressed(p, at);
    case QELAnnotation_EndEncrypted: return openEncrypted(p, at, data, length);
    case QELAnnotation_EndSignature: return openSignedData(p, at, hashBehind, data, length);
    case QELAnnotation_EndLiteral: return openLiteral(p, at, code);
    case QELAnnotation_EndOtherPacket:
    case QELAnnotation_EndKeyMaterial: return 0;
    default: return QELError_BadParams;
    }
}

QELStatus insertNestedParser(Parser *p, Insertion &at, bool hashBehind)
{
    QELPipeModule *before = *at.slot;
    QELStatus status = 0;
    QELPipeModule **next = qelMessageParserCreateNested(p->head.context, at.slot, p->settings, p->callbacks,
                                                        p->callbackData, p->nesting + 1, &status);
    if (next == nullptr) {
        *at.slot = before;
        return status != 0 ? status : QELError_OutOfMemory;
    }
    p->firstInserted = *at.slot;
    self(*at.slot)->inner = 1;
    at.slot = next;
    if (!hashBehind)
        return 0;
    QELPipeModule **first = at.slot;
    QELPipeModule **behind =
        qelHashModuleChainCreateThreaded(p->head.context, at.slot, p->hashList, qelHashListCount(p->hashList));
    if (behind == nullptr)
        return QELError_OutOfMemory;
    at.hashChain = behind != first ? *first : nullptr;
    at.slot = behind;
    return 0;
}

// Opened content is read by a nested parser (Recurse) or goes on as it is.
QELStatus readOpened(Parser *p, Insertion &at, std::int32_t code, bool hashBehind)
{
    if (code == QELAnnotation_ReplyRecurse)
        return insertNestedParser(p, at, hashBehind);
    QELPipeModule **first = at.slot;
    const QELStatus status = insertFileHeader(p, &at.slot);
    if (status == 0)
        p->firstInserted = *first;
    return status;
}

// A refused reply leaves the chain as it was.
QELStatus refuseReply(Parser *p, const Insertion &at, QELStatus status)
{
    *at.slot = nullptr;
    qelPipeDestroy(p->downstream);
    p->downstream = at.saved;
    p->firstInserted = nullptr;
    p->insertionSlot = nullptr;
    p->decryptInserted = 0;
    return status;
}

// How the body behind an accepted reply is read.
void modeAfterReply(Parser *p, std::int32_t scope, bool passThrough)
{
    if (scope == QELAnnotation_EndSignature && p->fromSignedLiteral)
        p->mode = Mode::SignedLiteral;
    else if (scope == QELAnnotation_EndSignature && p->onePassCount > 0)
        p->mode = Mode::OnePassData;
    else if (scope == QELAnnotation_EndKeyMaterial)
        p->mode = Mode::KeyMaterial;
    else if (passThrough)
        p->mode = Mode::PassThrough;
    else
        p->mode = Mode::Process;
    if (p->mode == Mode::Process && !p->bodyBuffered)
        emptyBuffers(p);
    if (scope == QELAnnotation_EndSignature) {
        // the signed data runs on behind this packet
        emptyBuffers(p);
        resetLength(p);
    }
}

} // namespace

QELStatus applyReply(Parser *p, std::int32_t code, const std::uint8_t *data, std::uint64_t length)
{
    Insertion at{p->downstream, &p->downstream};
    p->downstream = nullptr;
    p->firstInserted = nullptr;
    const std::int32_t scope = p->openScope;
    const bool process = code == QELAnnotation_ReplyProcess || code == QELAnnotation_ReplyRecurse;
    const bool passThrough =
        code == QELAnnotation_ReplyPassThrough || (process && scope == QELAnnotation_EndNonPacket);
    // One-pass signed data that is not a literal packet is a whole message
    // (another one-pass signed message, compressed data): every signature
    // covers the content of its literal (RFC 4880 section 5.2.4), so the
    // hashes take what the nested parser delivers, not the packets' bytes.
    const bool hashBehind = scope == QELAnnotation_EndSignature && code == QELAnnotation_ReplyRecurse &&
                            !p->fromSignedLiteral && p->onePassCount > 0;
    QELStatus status = 0;
    if (code == QELAnnotation_ReplyDiscard) {
        p->mode = Mode::Discard;
    } else if (passThrough) {
        if (scope != QELAnnotation_EndKeyMaterial)
            status = insertFileHeader(p, &at.slot);
    } else if (process) {
        status = openContent(p, at, scope, code, hashBehind, data, length);
        if (status == 0 && at.opened)
            status = readOpened(p, at, code, hashBehind);
    } else {
        status = QELError_BadParams;
    }
    if (status != 0)
        return refuseReply(p, at, status);
    if (code != QELAnnotation_ReplyDiscard)
        modeAfterReply(p, scope, passThrough);
    p->bodyFlowing = 0;
    *at.slot = at.saved;
    p->insertionSlot = at.slot == &p->downstream ? nullptr : at.slot;
    if (at.hashChain != nullptr)
        p->hashChain = at.hashChain;
    p->replyPending = 0;
    return 0;
}

} // namespace qel::msgparser
