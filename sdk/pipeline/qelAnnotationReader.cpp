// The Simple Annotation Reader. Scope stack and signature lists have fixed
// sizes; a message nested deeper is refused rather than overflowing them.
#include "qelAnnotationReaderInternal.h"

#include "qelMemoryInternal.h"
#include "qelSessionKeyItemInternal.h"
#include "qelSigItemInternal.h"
#include "qelSigVerifyInternal.h"
#include "qelWipe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace {

constexpr std::int32_t kMaxScopes = QELAnnotationReaderMaxScopes;
constexpr std::size_t kPairedHeaders = 256;

// The first one-pass headers still open in a scope's list (innermost last),
// as links into the list: those a closing signature may take the place of.
struct OpenHeaders {
    std::size_t count;
    QELSigItem **at[kPairedHeaders];
};

struct Reader {
    QELPipeModule head;
    std::int32_t scopes[kMaxScopes];
    std::int32_t depth;
    std::int32_t outputDepth;
    std::int32_t outputType;
    std::uint8_t fileName[257];
    std::uint8_t hasFileName;
    QELPipeModule *downstream;
    const QELDecodeCallbacks *callbacks;
    QELSettings *settings;
    void *callbackData;
    QELSessionKeyItem *sessionKeys;
    QELSigItem *signatures[kMaxScopes]; // one list for each open scope, by its index
    std::uint8_t detached[kMaxScopes];
    // One-pass headers of each scope left in place by a closing signature
    // that could not be read.
    std::int32_t unpaired[kMaxScopes];
    // Kept as each list changes, so that adding a signature never walks it:
    // the link that ends the list, the link of the first item not yet looked
    // at for one-pass headers (all before it that are open are in `open`,
    // which is full unless every item has been looked at), and the block of
    // open headers, made when the first one arrives.
    QELSigItem **tail[kMaxScopes];
    QELSigItem **scanned[kMaxScopes];
    OpenHeaders *open[kMaxScopes];
    QELSigItem *currentSignature;
    std::uint8_t outputClosed;
    std::uint8_t closePending; // content ended inside encrypted data not yet checked
};

Reader *self(QELPipeModule *m) { return qelPipeModuleState<Reader>(m); }

// Hands over the list of the scope at `index` and starts an empty one.
QELSigItem *takeSignatures(Reader *r, std::int32_t index)
{
    QELSigItem *list = r->signatures[index];
    r->signatures[index] = nullptr;
    r->tail[index] = &r->signatures[index];
    r->scanned[index] = &r->signatures[index];
    qelMemPlainFree(r->open[index]);
    r->open[index] = nullptr;
    return list;
}

void report(Reader *r, QELStatus status, std::int32_t event, std::int32_t count = 0, const void *pointer = nullptr)
{
    if (r->callbacks->report != nullptr)
        r->callbacks->report(r->callbackData, status, event, count, pointer);
}

void closeOutputState(Reader *r)
{
    r->hasFileName = 0;
    std::memset(r->fileName, 0, sizeof r->fileName);
    r->outputType = -1;
    r->outputClosed = 1;
    r->closePending = 0;
}

QELStatus ensureOutput(Reader *r)
{
    if (r->closePending) {
        // a second piece of content in the same encrypted data
        QELStatus status = r->downstream != nullptr ? qelPipeExpectBytes(r->downstream, 0) : 0;
        if (status != 0)
            return status;
        r->closePending = 0;
        r->outputClosed = 1;
    }
    if (!r->outputClosed)
        return 0;
    QELStatus status = r->callbacks->openOutput(r->callbackData, &r->downstream, r->outputType,
                                                r->hasFileName ? reinterpret_cast<const char *>(r->fileName)
                                                               : nullptr);
    if (status != 0)
        return status;
    if (r->downstream == nullptr)
        return QELError_BadParams;
    r->outputDepth = r->depth;
    r->outputClosed = 0;
    return 0;
}

std::uint64_t readerWrite(QELPipeModule *m, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    Reader *r = self(m);
    QELStatus s = ensureOutput(r);
    if (s != 0) {
        if (status != nullptr)
            *status = s;
        return 0;
    }
    return qelPipeWrite(r->downstream, bytes, length, status);
}

QELStatus readerFlush(QELPipeModule *m)
{
    Reader *r = self(m);
    return r->downstream != nullptr ? qelPipeFlush(r->downstream) : 0;
}

QELStatus closeOutput(Reader *r)
{
    if (r->downstream != nullptr && !r->outputClosed) {
        QELStatus status = qelPipeExpectBytes(r->downstream, 0);
        if (status != 0)
            return status;
    }
    closeOutputState(r);
    return 0;
}

QELStatus readerExpectBytes(QELPipeModule *m, std::uint64_t count)
{
    Reader *r = self(m);
    if (count != 0 || r->downstream == nullptr)
        return 0;
    QELStatus status = qelPipeExpectBytes(r->downstream, 0);
    if (status != 0)
        return status;
    closeOutputState(r);
    return 0;
}

struct SendContext {
    Reader *reader;
    QELPipeModule *origin;
    std::int32_t reply;
};

QELStatus sendKey(void *context, const std::uint8_t *key, std::uint64_t length)
{
    auto *c = static_cast<SendContext *>(context);
    return qelPipeAnnotate(c->origin, &c->reader->head, c->reply, const_cast<std::uint8_t *>(key), length);
}

QELStatus sendReply(Reader *r, QELPipeModule *origin, std::int32_t reply, void *data = nullptr,
                    std::uint64_t length = 0)
{
    if (origin == nullptr)
        return QELError_BadParams;
    return qelPipeAnnotate(origin, &r->head, reply, data, length);
}

QELStatus headerComplete(Reader *r, QELPipeModule *origin)
{
    if (r->depth <= 0)
        return QELError_BadParams;
    const std::int32_t index = r->depth - 1;
    const std::int32_t top = r->scopes[index];
    const std::int32_t reply = r->callbacks->reply(r->callbackData, top, index);
    if (reply < 0)
        return reply;
    if (reply < QELAnnotation_ReplyDiscard || reply > QELAnnotation_ReplyRecurse) {
        const std::int32_t record[2] = {1, reply};
        report(r, QELError_DecodeEventStop, QELDecodeEvent_NotAReply, 1, record);
        return 0;
    }
    if (reply == QELAnnotation_ReplyDiscard || reply == QELAnnotation_ReplyPassThrough)
        return sendReply(r, origin, reply);
    QELStatus status = 0;
    if (top == QELAnnotation_BeginEncrypted) {
        SendContext context{r, origin, reply};
        status = r->callbacks->decrypt(r->callbackData, r->sessionKeys, sendKey, &context);
        qelSessionKeyListFree(r->sessionKeys);
        r->sessionKeys = nullptr;
        if (status == QELAnnotation_ReplyDiscard || status == QELAnnotation_ReplyPassThrough)
            status = sendReply(r, origin, status);
        if (status != 0)
            report(r, status, QELDecodeEvent_DecryptFailed);
        return status;
    }
    if (top == QELAnnotation_BeginSignature && r->detached[index]) {
        status = qelSigVerifyDetached(r->signatures[index], r->settings, r->callbacks, r->callbackData,
                                      r->head.context);
        qelSigListFree(takeSignatures(r, index));
        if (status != 0)
            report(r, status, QELDecodeEvent_DetachedFailed);
        return status;
    }
    if (top == QELAnnotation_BeginSignature) {
        std::array<std::uint8_t, 256> ids{};
        const std::int32_t count = qelSigListHashAlgorithms(r->signatures[index], ids.data());
        status = sendReply(r, origin, reply, ids.data(), static_cast<std::uint64_t>(count));
        if (status != 0)
            report(r, status, QELDecodeEvent_SignatureReplyFailed);
        return status;
    }
    status = sendReply(r, origin, reply);
    if (status != 0)
        report(r, status, QELDecodeEvent_ReplyFailed);
    return status;
}

bool isOnePassHeader(const QELSigItem *item)
{
    return qelSigPacketIsOnePass(qelSigItemBytes(item), static_cast<std::size_t>(item->length));
}

bool sameKeyID(const QELKeyID &a, const QELKeyID &b)
{
    return a.valid && b.valid && a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

// The one-pass header (of those still open, innermost last) that a readable
// closing signature takes the place of: the innermost one naming the
// signature's issuer, as gpg pairs them, else the innermost one not left in
// place by the `skipped` closing signatures that could not be read. Its
// index, or the count of headers when none is.
std::size_t pairedHeader(std::span<QELSigItem **const> headers, std::size_t skipped, const QELSigItem *item)
{
    const QELKeyID issuer = qelSigItemStatedKeyID(item);
    for (std::size_t i = headers.size(); i-- > 0;)
        if (sameKeyID(qelSigItemStatedKeyID(*headers[i]), issuer))
            return i;
    return headers.size() > skipped ? headers.size() - 1 - skipped : headers.size();
}

// Brings the open headers of the scope at `index` up to date: looks at the
// items not yet looked at until the block of them is full.
QELStatus findOpenHeaders(Reader *r, std::int32_t index)
{
    QELSigItem **&at = r->scanned[index];
    for (; *at != nullptr; at = &(*at)->next) {
        if (!isOnePassHeader(*at))
            continue;
        OpenHeaders *&open = r->open[index];
        if (open == nullptr) {
            open = static_cast<OpenHeaders *>(qelMemPlainAlloc(sizeof(OpenHeaders)));
            if (open == nullptr)
                return QELError_OutOfMemory;
            open->count = 0;
        }
        if (open->count == kPairedHeaders)
            break;
        open->at[open->count++] = at;
    }
    return 0;
}

// A closing signature takes the place of the open header at `paired`: the
// links that led out of the header now lead out of the signature.
void replaceHeader(Reader *r, std::int32_t index, std::size_t paired, QELSigItem *item)
{
    OpenHeaders &open = *r->open[index];
    QELSigItem *replaced = *open.at[paired];
    QELSigItem **after = &replaced->next;
    item->next = replaced->next;
    *open.at[paired] = item;
    if (r->tail[index] == after)
        r->tail[index] = &item->next;
    if (r->scanned[index] == after)
        r->scanned[index] = &item->next;
    if (paired + 1 < open.count && open.at[paired + 1] == after)
        open.at[paired + 1] = &item->next;
    if (!isOnePassHeader(item)) {
        std::copy(open.at + paired + 1, open.at + open.count, open.at + paired);
        --open.count;
    }
    replaced->next = nullptr;
    qelSigItemFree(replaced);
}

// A signature body joins the list of the scope at `index`; one that cannot
// be read is kept, to be reported as a signature that does not verify. A
// closing signature takes the place of a one-pass header still open
// (one-pass packets nest, RFC 4880 section 5.4; pairedHeader): the
// signature's own issuer says whose it is. One that cannot be read leaves
// a header in place, reported so under the key the header names.
QELStatus addSignature(Reader *r, std::int32_t index, bool closing, const std::uint8_t *bytes, std::uint64_t length)
{
    QELContext *context = r->head.context;
    QELSigItem *item = nullptr;
    if (QELStatus s = qelSigListAddPacket(context, &item, QELAnnotation_SignaturePacket, bytes, length); s != 0) {
        report(r, s, QELDecodeEvent_SignatureRefused);
        if (closing && s != QELError_OutOfMemory) {
            ++r->unpaired[index];
            return 0;
        }
        if (s == QELError_OutOfMemory || (s = qelSigListAddUnreadable(context, &item, bytes, length)) != 0)
            return s;
    }
    if (closing) {
        if (QELStatus s = findOpenHeaders(r, index); s != 0) {
            qelSigItemFree(item);
            return s;
        }
        // Those left in place by unreadable closing signatures are the
        // innermost of the open headers.
        if (const OpenHeaders *open = r->open[index]; open != nullptr) {
            const auto skipped = static_cast<std::size_t>(r->unpaired[index]);
            const std::size_t paired = pairedHeader({open->at, open->count}, skipped, item);
            if (paired < open->count) {
                replaceHeader(r, index, paired, item);
                return 0;
            }
        }
    }
    *r->tail[index] = item;
    r->tail[index] = &item->next;
    return 0;
}

// Asks the parser that closed a signature scope for each signature's digest.
QELStatus checkSignatures(Reader *r, QELPipeModule *origin, std::int32_t index)
{
    QELSigItem *list = takeSignatures(r, index);
    QELStatus result = 0;
    for (QELSigItem *item = list; item != nullptr && result == 0; item = qelSigListNext(item)) {
        std::size_t hashedLength = 0;
        const std::uint8_t *hashed = qelSigPacketHashedData(item, &hashedLength);
        if (hashed == nullptr || !qelSigItemCheckable(item)) {
            // A one-pass header that no signature closed (its signature was
            // damaged, cut or names another key), or a signature that cannot
            // be read: a signed message that is never reported as unsigned.
            if (r->callbacks->signatureResult != nullptr)
                result = r->callbacks->signatureResult(r->callbackData, item, nullptr);
            continue;
        }
        std::uint8_t *block = static_cast<std::uint8_t *>(qelMemPlainAlloc(hashedLength + 2));
        if (block == nullptr) {
            result = QELError_OutOfMemory;
            break;
        }
        block[0] = qelSigPacketVersion(item);
        block[1] = qelSigItemHashAlgorithm(item);
        std::memcpy(block + 2, hashed, hashedLength);
        r->currentSignature = item;
        const QELStatus status =
            origin != nullptr ? qelPipeAnnotate(origin, &r->head, QELAnnotation_HashForSignature, block,
                                                hashedLength + 2)
                              : QELError_BadParams;
        qelSecureWipe(block, hashedLength + 2);
        qelMemPlainFree(block);
        if (status != 0) {
            report(r, status, QELDecodeEvent_HashForSignatureFailed);
            // Memory that ran out as the digest was made tells nothing of
            // the signature: the run fails.
            if (status == QELError_OutOfMemory) {
                result = status;
                break;
            }
            // No digest means the signature could not be checked: a failed
            // check, never one that silently did not happen.
            if (r->callbacks->signatureResult != nullptr)
                result = r->callbacks->signatureResult(r->callbackData, item, nullptr);
        }
    }
    r->currentSignature = nullptr;
    qelSigListFree(list);
    return result;
}

QELStatus readerAnnotate(QELPipeModule *m, const void *origin, std::int32_t code, void *data, std::uint64_t length)
{
    Reader *r = self(m);
    auto *from = static_cast<QELPipeModule *>(const_cast<void *>(origin));
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::int32_t closedIndex = -1;
    std::int32_t closedScope = 0;
    const int scopeStep = qelAnnotationScopeStep(code);
    if (scopeStep > 0) {
        if (r->depth >= kMaxScopes)
            return QELError_BadPacketFormat;
        r->scopes[r->depth] = code;
        r->detached[r->depth] = 0;
        r->unpaired[r->depth] = 0;
        ++r->depth;
    } else if (scopeStep < 0) {
        if (r->depth > 0 && r->scopes[r->depth - 1] + 1 == code) {
            --r->depth;
            closedIndex = r->depth;
            closedScope = r->scopes[r->depth];
            r->detached[r->depth] = 0;
        } else {
            report(r, QELError_DecodeEventRefused, QELDecodeEvent_ScopeMismatch);
        }
    }
    if (scopeStep != 0 && r->depth > 0 &&
        !(code == QELAnnotation_BeginArmoredMessage && r->outputType == 't'))
        r->outputType = r->scopes[r->depth - 1];
    if (r->callbacks->observe != nullptr) {
        QELStatus status = r->callbacks->observe(r->callbackData, origin, code, data, length);
        if (status != 0)
            return status;
    }
    QELStatus status = 0;
    switch (code) {
    case QELAnnotation_HeaderComplete:
        status = headerComplete(r, from);
        break;
    case QELAnnotation_LiteralFormat:
        if (length >= 1)
            r->outputType = bytes[0];
        break;
    case QELAnnotation_LiteralFileName:
        if (length <= 256) {
            std::memset(r->fileName, 0, sizeof r->fileName);
            if (length != 0)
                std::memcpy(r->fileName, bytes, length);
            r->hasFileName = 1;
        }
        break;
    case QELAnnotation_SymmetricKeyESK:
    case QELAnnotation_PublicKeyESK:
        if (QELStatus s = qelSessionKeyItemAdd(r->head.context, &r->sessionKeys, code, bytes, length); s != 0)
            report(r, s, QELDecodeEvent_SessionKeyRefused);
        break;
    case QELAnnotation_SignaturePacket:
    case QELAnnotation_ClosingSignaturePacket:
        if (r->depth > 0)
            status = addSignature(r, r->depth - 1, code == QELAnnotation_ClosingSignaturePacket, bytes, length);
        break;
    case QELAnnotation_DetachedSignature:
        if (r->depth > 0)
            r->detached[r->depth - 1] = 1;
        break;
    case QELAnnotation_EndSignature:
        if (closedScope == QELAnnotation_BeginSignature)
            status = checkSignatures(r, from, closedIndex);
        break;
    case QELAnnotation_SignatureDigest:
        if (r->currentSignature != nullptr && r->callbacks->signatureResult != nullptr)
            status = r->callbacks->signatureResult(r->callbackData, r->currentSignature, bytes);
        break;
    case QELAnnotation_BeginClearSigned:
    case QELAnnotation_EndClearSigned:
        r->outputType = 't';
        break;
    default:
        break;
    }
    if (closedIndex >= 0) {
        qelSigListFree(takeSignatures(r, closedIndex));
    }
    if (status == 0 && closedIndex >= 0 && r->depth < r->outputDepth && !r->outputClosed) {
        // Content inside encrypted data is complete only once the data's
        // integrity check passed, which the parser reports by closing the
        // encrypted scope; until then the output stays open.
        bool insideEncrypted = false;
        for (std::int32_t i = 0; i < r->depth; ++i)
            insideEncrypted = insideEncrypted || r->scopes[i] == QELAnnotation_BeginEncrypted;
        if (insideEncrypted)
            r->closePending = 1;
        else
            status = closeOutput(r);
    }
    if (status == 0 && closedScope == QELAnnotation_BeginEncrypted && r->closePending)
        status = closeOutput(r);
    return status;
}

QELStatus readerDestroy(QELPipeModule *m)
{
    Reader *r = self(m);
    qelSessionKeyListFree(r->sessionKeys);
    r->sessionKeys = nullptr;
    for (std::int32_t i = 0; i < kMaxScopes; ++i)
        qelSigListFree(takeSignatures(r, i));
    qelPipeDestroy(r->downstream);
    qelPipeModuleFree(r);
    return 0;
}

constexpr QELPipeOps kReaderOps{readerWrite, readerFlush, readerAnnotate, readerExpectBytes, readerDestroy};

} // namespace

QELPipeModule **qelAnnotationReaderCreate(QELContext *context, QELPipeModule **slot, QELSettings *settings,
                                          const QELDecodeCallbacks *callbacks, void *callbackData)
{
    if (slot == nullptr || settings == nullptr || callbacks == nullptr)
        return nullptr;
    *slot = nullptr;
    auto *r = qelPipeModuleNew<Reader>(context, QELPipeMagic_AnnotationReader, "Simple Annotation Reader", kReaderOps);
    if (r == nullptr)
        return nullptr;
    r->callbacks = callbacks;
    r->settings = settings;
    r->callbackData = callbackData;
    r->outputType = -1;
    r->outputClosed = 1;
    for (std::int32_t i = 0; i < kMaxScopes; ++i)
        static_cast<void>(takeSignatures(r, i));
    return qelPipeModuleLink(slot, &r->head, &r->downstream);
}
