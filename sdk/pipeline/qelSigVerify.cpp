// Detached signature verification and the per-signature check.
#include "qelSigVerifyInternal.h"

#include "qelAnnotationReaderInternal.h"
#include "qelContextInternal.h"
#include "qelDevNullModuleInternal.h"
#include "qelHash.h"
#include "qelHashInternal.h"
#include "qelHashModuleInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelSettingsInternal.h"
#include "qelSigItemInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelSplitModuleInternal.h"
#include "qelTextFilterModuleInternal.h"
#include "qelWipe.h"

#include <array>
#include <cstddef>

using qel::packet::octet;
using qel::packet::SigType;

namespace {

// A report hook is optional. When it is absent, events are dropped.
void report(const QELDecodeCallbacks *callbacks, void *data, QELStatus status, std::int32_t event)
{
    if (callbacks->report != nullptr)
        callbacks->report(data, status, event, 0, nullptr);
}

// The digest of one signature over the hashed data seen so far.
QELStatus finishFor(const QELSigItem *signature, QELHashContext *hash, std::uint8_t *digest, std::uint64_t room)
{
    // The shared running hash is duplicated and the copy is finished, so several signatures that
    // use the same algorithm can each finish their own digest. Each copy gets the signature's
    // hashed fields and then its version trailer. A trailer length of 0 means nothing is appended.
    std::size_t hashedLength = 0;
    const std::uint8_t *hashed = qelSigPacketHashedData(signature, &hashedLength);
    if (hashed == nullptr)
        return QELError_BadPacketFormat;
    const QELHashDescriptor *descriptor = qelHashGetDescriptor(hash);
    // The digest must fit in room. A digest larger than the caller's buffer is refused as an
    // unknown algorithm rather than being written past it.
    if (descriptor == nullptr || descriptor->digestSize > room)
        return QELError_UnknownHashAlgorithm;
    QELHashContext *copy = qelHashDuplicate(hash);
    if (copy == nullptr)
        return QELError_OutOfMemory;
    QELStatus status = qelHashUpdate(copy, hashed, hashedLength);
    std::uint8_t trailer[6];
    if (const std::size_t n = qel::packet::sigHashTrailer(qelSigPacketVersion(signature), hashedLength, trailer);
        status == 0 && n != 0)
        status = qelHashUpdate(copy, trailer, n);
    if (status == 0)
        status = qelHashFinal(copy, digest);
    static_cast<void>(qelHashFree(copy));
    return status;
}

// The hashes of the data in its two forms: as it is (binary signatures,
// and those of other classes) and canonical text (text signatures). A form
// no signature needs is not made.
bool isText(const QELSigItem *signature)
{
    // A signature that cannot be read is never text, so it falls into the binary form.
    return qelSigItemCheckable(signature) && qelSigItemType(signature) == octet(SigType::Text);
}

// Owns up to two hash lists and frees whichever were made. of() picks the list a signature's
// digest must come from, so a text signature gets the text list and every other signature gets the
// binary list.
struct Forms {
    QELHashList *binary = nullptr;
    QELHashList *text = nullptr;
    Forms() = default;
    Forms(const Forms &) = delete;
    Forms &operator=(const Forms &) = delete;
    ~Forms()
    {
        for (QELHashList *list : {binary, text})
            if (list != nullptr)
                qelHashListFree(list);
    }
    QELHashList *of(const QELSigItem *signature) const { return isText(signature) ? text : binary; }
};

// A Dev Null sink in the slot and the hash chain of the ids in front of it.
QELStatus buildForm(QELContext *context, QELPipeModule **slot, QELHashList **outList, const std::uint8_t *ids,
                    std::int32_t count, const std::uint8_t *table, const QELDecodeCallbacks *callbacks, void *data)
{
    // The Dev Null sink goes into the slot first, and the hash modules are then built in front of
    // it, so the hashed bytes end there.
    if (qelDevNullModuleCreate(context, slot) == nullptr) {
        report(callbacks, data, QELError_OutOfMemory, QELDecodeEvent_NoSink);
        return QELError_OutOfMemory;
    }
    QELStatus status = qelHashChainBuild(context, slot, outList, ids, count, table);
    // When no algorithm is usable the chain builds nothing but still returns 0. Here that case
    // becomes QELError_ClearSignedHashMissing, after the DetachedNoHash event.
    if (status == 0 && *outList == nullptr) {
        report(callbacks, data, 0, QELDecodeEvent_DetachedNoHash);
        status = QELError_ClearSignedHashMissing;
    }
    // On any failure the slot's modules are destroyed and the slot is cleared, so the caller never
    // gets a half-built chain.
    if (status != 0) {
        qelPipeDestroy(*slot);
        *slot = nullptr;
    }
    return status;
}

// Both forms when the signatures need both: a Split hands every byte of
// the data to the binary form and to the text form.
QELStatus hashDetached(QELContext *context, QELSettings *settings, const QELSigItem *signatures,
                       const QELDecodeCallbacks *callbacks, void *data, Forms &forms)
{
    // Only the forms that the signatures need are made. If no signature is text, only the binary
    // list is filled, and the other way round.
    bool text = false, binary = false;
    for (const QELSigItem *item = signatures; item != nullptr; item = qelSigListNext(item))
        (isText(item) ? text : binary) = true;
    QELPipeModule *chain = nullptr;
    QELStatus status = 0;
    if (!text || !binary) {
        QELHashList *&list = text ? forms.text : forms.binary;
        status = qelSigVerifyBuildHashes(context, &chain, settings, &list, signatures, callbacks, data);
    } else {
        // Both forms hash every algorithm that any signature names. Only the text form gets the
        // charset table.
        std::array<std::uint8_t, 256> ids{};
        const std::int32_t count = qelSigListHashAlgorithms(signatures, ids.data());
        const auto *table =
            static_cast<const std::uint8_t *>(qelSettingsGetPointer(settings, QELSetting_CharsetEncodeTable, nullptr));
        QELPipeModule **second = nullptr;
        status = buildForm(context, &chain, &forms.binary, ids.data(), count, nullptr, callbacks, data);
        // The Split is created over the chain already in place, which holds the binary form. Its
        // added output is the slot where the text form is built next, so both forms see each byte
        // once.
        if (status == 0 && (qelSplitModuleCreate(context, &chain) == nullptr ||
                            (second = qelSplitAddOutput(chain)) == nullptr))
            status = QELError_OutOfMemory;
        if (status == 0)
            status = buildForm(context, second, &forms.text, ids.data(), count, table, callbacks, data);
    }
    // The caller writes the detached data into the chain through detachedData. The chain is
    // destroyed on every path, but the hash lists stay in forms for checkEach.
    if (status == 0)
        status = callbacks->detachedData(data, chain);
    qelPipeDestroy(chain);
    return status;
}

// Finishes the matching hash, of the form `listOf` gives, for each
// signature and hands the digest to the job.
template <typename ListOf>
QELStatus checkEach(const QELSigItem *signatures, ListOf listOf, const QELDecodeCallbacks *callbacks, void *callbackData)
{
    for (const QELSigItem *item = signatures; item != nullptr; item = qelSigListNext(item)) {
        const QELHashDescriptor *descriptor = qelSigPacketHashDescriptor(item);
        QELHashList *list = listOf(item);
        QELHashContext *hash = descriptor != nullptr && list != nullptr ? qelHashListFind(list, descriptor) : nullptr;
        // A missing hash is reported as an event, and the signature itself still goes on below.
        if (hash == nullptr)
            report(callbacks, callbackData, QELError_UnknownHashAlgorithm, QELDecodeEvent_DetachedHashMissing);
        // An unreadable signature gets a null digest even when its hash exists.
        if (hash == nullptr || !qelSigItemCheckable(item)) {
            // Reported as a signature that does not verify, so that neither
            // it nor the others' verdicts go missing.
            if (QELStatus status = callbacks->signatureResult(callbackData, item, nullptr); status != 0)
                return status;
            continue;
        }
        // The 64-byte buffer is the room passed to finishFor, and it is wiped after each signature
        // whether or not the callback succeeded.
        std::array<std::uint8_t, 64> digest{};
        QELStatus status = finishFor(item, hash, digest.data(), digest.size());
        if (status == 0)
            status = callbacks->signatureResult(callbackData, item, digest.data());
        qelSecureWipe(digest.data(), digest.size());
        // The first failing status from finishFor or from the callback stops the loop, and the
        // later signatures get no verdict.
        if (status != 0)
            return status;
    }
    return 0;
}

} // namespace

QELStatus qelHashChainBuild(QELContext *context, QELPipeModule **slot, QELHashList **outList,
                            const std::uint8_t *ids, std::int32_t count, const std::uint8_t *charTable)
{
    *outList = nullptr;
    // Unknown algorithm ids are dropped, and at most 256 are kept. If none remain, 0 is returned
    // with *outList null, which callers must check.
    std::array<std::uint8_t, 256> usable{};
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < count && n < 256; ++i)
        if (qelHashDescriptorFind(ids[i]) != nullptr)
            usable[static_cast<std::size_t>(n++)] = ids[i];
    if (n == 0)
        return 0;
    QELHashList *list = nullptr;
    QELStatus status = qelHashListCreate(qelContextMemoryMgr(context), usable.data(), &list, n);
    if (status != 0)
        return status;
    QELPipeModule *before = *slot;
    QELPipeModule **tail = qelHashModuleChainCreate(context, slot, list, qelHashListCount(list));
    if (tail == nullptr) {
        qelHashListFree(list);
        return QELError_OutOfMemory;
    }
    // The text filter is created on the slot after the hash modules, so it sits in front of them
    // and every hash sees the filtered bytes with CR LF line ends.
    if (charTable != nullptr && qelTextFilterModuleCreate(context, slot, charTable, false, QELLineEnd_CRLF) == nullptr) {
        // take the hash modules back out, leaving what the slot held
        *tail = nullptr;
        qelPipeDestroy(*slot);
        *slot = before;
        qelHashListFree(list);
        return QELError_OutOfMemory;
    }
    *outList = list;
    return 0;
}

QELStatus qelSigVerifyBuildHashes(QELContext *context, QELPipeModule **slot, QELSettings *settings,
                                  QELHashList **outList, const QELSigItem *signatures,
                                  const QELDecodeCallbacks *callbacks, void *callbackData)
{
    std::array<std::uint8_t, 256> ids{};
    // The ids come from every signature in the list, but the form comes from only one of them.
    const std::int32_t count = qelSigListHashAlgorithms(signatures, ids.data());
    const std::uint8_t *table = nullptr;
    // The form of the data is that of the first signature of a binary or a
    // text document that reads: one that cannot be read, or of another
    // class, verifies over neither.
    while (signatures != nullptr &&
           (!qelSigItemCheckable(signatures) || (qelSigItemType(signatures) != octet(SigType::Binary) &&
                                                 qelSigItemType(signatures) != octet(SigType::Text))))
        signatures = qelSigListNext(signatures);
    // A canonical-text table is used only when that first readable binary or text signature is
    // text. If there is none, the data is hashed as it is.
    if (signatures != nullptr && qelSigItemType(signatures) == octet(SigType::Text))
        table = static_cast<const std::uint8_t *>(qelSettingsGetPointer(settings, QELSetting_CharsetEncodeTable, nullptr));
    return buildForm(context, slot, outList, ids.data(), count, table, callbacks, callbackData);
}

QELStatus qelSigVerifyCheckAll(const QELSigItem *signatures, QELHashList *list, const QELDecodeCallbacks *callbacks,
                               void *callbackData)
{
    return checkEach(signatures, [list](const QELSigItem *) { return list; }, callbacks, callbackData);
}

QELStatus qelSigVerifyDetached(const QELSigItem *signatures, QELSettings *settings,
                               const QELDecodeCallbacks *callbacks, void *callbackData, QELContext *context)
{
    // A null list is only reported. Returning 0 lets decoding go on without any verdicts.
    if (signatures == nullptr) {
        report(callbacks, callbackData, QELError_BadParams, QELDecodeEvent_DetachedNoList);
        return 0;
    }
    report(callbacks, callbackData, 0, QELDecodeEvent_DetachedBegins);
    Forms forms;
    QELStatus status = hashDetached(context, settings, signatures, callbacks, callbackData, forms);
    // No hash for any of them: each is still reported, as one that does
    // not verify.
    if (status != 0 && status != QELError_ClearSignedHashMissing)
        return status;
    return checkEach(signatures, [&forms](const QELSigItem *item) { return forms.of(item); }, callbacks,
                     callbackData);
}

// ---- clear-signed text ---------------------------------------------------------
namespace {

// One canonical form of the text being hashed: line ends become CR LF and,
// when `strip` is set, spaces and tabs at the end of a line are dropped (they
// wait in `pending` until the next byte shows whether the line goes on).
struct Canonical {
    // Each field works as follows. list holds the hashes this form feeds. pending holds trailing
    // spaces and tabs (and a lone CR) while stripping. lastWasCR marks a CR whose meaning depends
    // on the next byte. strip selects the section 7.1 form.
    QELHashList *list;
    QELFifo *pending;
    std::uint8_t lastWasCR;
    std::uint8_t strip;
};

// One block serves two pipe modules. head is the signature side, and its state is this block.
// textHead is the text side, and its state also points here. Each side sets its own Done and
// Destroyed flags. The check runs once both sides are done, and the block is freed once both are
// destroyed.
struct VerifierBlock {
    QELPipeModule head; // the signature head
    QELPipeModule textHead;
    const QELFifoDescriptor *fifoKind;
    QELFifo *waiting; // text that came before the hashes
    Canonical forms[2]; // 0: line ends only, 1: RFC 4880 section 7.1
    QELSigItem *signatures;
    QELSettings *settings;
    const QELDecodeCallbacks *callbacks;
    void *callbackData;
    const std::uint8_t *table;
    std::int32_t hashCount;
    // depth counts the open annotation scopes on the signature side. plainDepth is the depth at
    // which the outermost plain-text scope opened, and inPlainText is set while that scope is
    // open.
    std::int32_t depth;
    std::int32_t plainDepth;
    std::uint8_t inPlainText;
    std::uint8_t textDone;
    std::uint8_t signatureDone;
    std::uint8_t textDestroyed;
    std::uint8_t signatureDestroyed;
    std::uint8_t text;
};

VerifierBlock *block(QELPipeModule *m) { return static_cast<VerifierBlock *>(m->state); }

void feedList(QELHashList *list, const std::uint8_t *bytes, std::uint64_t n)
{
    // Update statuses are ignored, so a failing hash shows up only as a digest that does not
    // verify.
    for (std::int32_t i = 0; i < qelHashListCount(list); ++i)
        static_cast<void>(qelHashUpdate(qelHashListGet(list, i), bytes, n));
}

QELStatus feedPending(VerifierBlock *v, Canonical &c)
{
    for (;;) {
        QELStatus status = 0;
        std::uint64_t available = 0;
        // Everything that was held back is fed in order. A peek can return less than the whole
        // fifo, so the loop runs until nothing is left.
        const std::uint8_t *bytes = v->fifoKind->peek(c.pending, &available, &status);
        if (status != 0 || available == 0)
            return status;
        feedList(c.list, bytes, available);
        v->fifoKind->skip(c.pending, available);
    }
}

// A CR ends a line only with the LF after it: clear-signed text keeps a CR
// alone as part of its line (it reaches here from the armor reader already
// canonical, lines ending in CR LF), and a MIME part has none left. Until the
// next byte shows which, the CR waits in `lastWasCR`; when stripping, a CR
// that turns out to be text waits with the spaces and tabs, as it is white
// space at a line's end.
QELStatus canonicalFeed(VerifierBlock *v, Canonical &c, const std::uint8_t *bytes, std::uint64_t n)
{
    static constexpr std::uint8_t kCRLF[2] = {'\r', '\n'};
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint8_t b = bytes[i];
        // An LF ends a line. Any held CR is simply dropped, held white space is thrown away, and
        // one CR LF is hashed. For example, with strip set, "a \r\n" hashes as "a\r\n", and
        // without strip it hashes as "a \r\n". A bare LF becomes CR LF as well.
        if (b == '\n') {
            c.lastWasCR = 0;
            v->fifoKind->clear(c.pending); // trailing white space of the line
            feedList(c.list, kCRLF, 2);
            continue;
        }
        // The byte after a CR is not an LF, so that CR was text. The plain form hashes it at once.
        // The stripping form holds it with the white space, so it is dropped if only white space
        // follows before the line ends.
        if (c.lastWasCR) {
            static constexpr std::uint8_t kCR = '\r';
            c.lastWasCR = 0;
            QELStatus status = 0;
            if (c.strip && v->fifoKind->write(c.pending, &kCR, 1, &status) != 1)
                return status != 0 ? status : QELError_OutOfMemory;
            if (!c.strip)
                feedList(c.list, &kCR, 1);
        }
        if (b == '\r') {
            c.lastWasCR = 1;
            continue;
        }
        // The charset table applies only to text documents, and only to bytes other than CR and
        // LF. Held CRs are never mapped.
        if (v->text && v->table != nullptr)
            b = v->table[b];
        if (c.strip && (b == ' ' || b == '\t')) {
            QELStatus status = 0;
            if (v->fifoKind->write(c.pending, &b, 1, &status) != 1)
                return status != 0 ? status : QELError_OutOfMemory;
            continue;
        }
        // A byte that is not white space shows the line goes on, so the held spaces, tabs and CRs
        // are hashed before it, in their original order.
        if (c.strip) {
            if (QELStatus status = feedPending(v, c); status != 0)
                return status;
        }
        feedList(c.list, &b, 1);
    }
    return 0;
}

QELStatus hashText(VerifierBlock *v, const std::uint8_t *bytes, std::uint64_t n)
{
    // Both forms get the same bytes, the line-ends-only form first. The first failure stops the
    // rest.
    for (Canonical &c : v->forms)
        if (QELStatus status = canonicalFeed(v, c, bytes, n); status != 0)
            return status;
    return 0;
}

QELStatus buildForms(VerifierBlock *v, const std::uint8_t *ids, std::int32_t count)
{
    QELMemoryMgr *mgr = qelContextMemoryMgr(v->head.context);
    std::array<std::uint8_t, 256> usable{};
    std::int32_t n = 0;
    // The same filtering as qelHashChainBuild is applied. Here no usable algorithm is reported at
    // once, and it leaves both forms without lists.
    for (std::int32_t i = 0; i < count && n < 256; ++i)
        if (qelHashDescriptorFind(ids[i]) != nullptr)
            usable[static_cast<std::size_t>(n++)] = ids[i];
    if (n == 0) {
        report(v->callbacks, v->callbackData, 0, QELDecodeEvent_DetachedNoHash);
        return QELError_ClearSignedHashMissing;
    }
    for (Canonical &c : v->forms) {
        if (QELStatus status = qelHashListCreate(mgr, usable.data(), &c.list, n); status != 0)
            return status;
    }
    // Setting hashCount switches textWrite from queuing to hashing, so the queued text is drained
    // here first to keep byte order.
    v->hashCount = n;
    // the text that waited goes through the hashes now
    for (;;) {
        QELStatus status = 0;
        std::uint64_t available = 0;
        const std::uint8_t *bytes = v->fifoKind->peek(v->waiting, &available, &status);
        if (status != 0)
            return status;
        if (available == 0)
            return 0;
        if ((status = hashText(v, bytes, available)) != 0)
            return status;
        v->fifoKind->skip(v->waiting, available);
    }
}

bool prefixMatches(const QELSigItem *signature, const std::uint8_t *digest)
{
    const qel::packet::SigView view = qelSigItemView(signature);
    const std::span<const std::uint8_t> prefix = view.digestPrefix;
    // Only the first two digest octets are compared. This is used to pick a form, not as the
    // verdict.
    return !prefix.empty() && prefix[0] == digest[0] && prefix[1] == digest[1];
}

QELHashContext *formHash(const Canonical &form, const QELHashDescriptor *descriptor)
{
    return descriptor != nullptr && form.list != nullptr ? qelHashListFind(form.list, descriptor) : nullptr;
}

// Every signature gets a verdict: one that cannot be read, or whose hash
// is missing, is reported as one that does not verify.
QELStatus finalCheck(VerifierBlock *v)
{
    // The check runs only once both heads have seen their end and at least one signature exists.
    // Because the list is freed below, a second call does nothing.
    if (!v->textDone || !v->signatureDone || v->signatures == nullptr)
        return 0;
    QELStatus result = 0;
    for (const QELSigItem *item = v->signatures; item != nullptr && result == 0; item = qelSigListNext(item)) {
        const QELHashDescriptor *descriptor = qelSigPacketHashDescriptor(item);
        QELHashContext *plain = formHash(v->forms[0], descriptor);
        QELHashContext *stripped = formHash(v->forms[1], descriptor);
        if (plain == nullptr || stripped == nullptr)
            report(v->callbacks, v->callbackData, QELError_UnknownHashAlgorithm, QELDecodeEvent_DetachedHashMissing);
        if (plain == nullptr || stripped == nullptr || !qelSigItemCheckable(item)) {
            result = v->callbacks->signatureResult(v->callbackData, item, nullptr);
            continue;
        }
        std::array<std::uint8_t, 64> digest{};
        result = finishFor(item, plain, digest.data(), digest.size());
        // A text signature is checked against the line-ends-only form first. If the stored prefix
        // does not match, the stripped form's digest replaces it, but only when that digest's
        // prefix matches. Otherwise the plain digest goes to the callback.
        if (result == 0 && qelSigItemType(item) == octet(SigType::Text) && !prefixMatches(item, digest.data())) {
            std::array<std::uint8_t, 64> second{};
            result = finishFor(item, stripped, second.data(), second.size());
            if (result == 0 && prefixMatches(item, second.data()))
                digest = second;
            qelSecureWipe(second.data(), second.size());
        }
        if (result == 0)
            result = v->callbacks->signatureResult(v->callbackData, item, digest.data());
        qelSecureWipe(digest.data(), digest.size());
    }
    // Signatures and hash lists are released right after the verdicts. Clearing hashCount sends
    // any later text back to the waiting fifo.
    qelSigListFree(v->signatures);
    v->signatures = nullptr;
    for (Canonical &c : v->forms) {
        if (c.list != nullptr)
            qelHashListFree(c.list);
        c.list = nullptr;
    }
    v->hashCount = 0;
    return result;
}

void freeIfDone(VerifierBlock *v)
{
    // The block is shared, so it is freed only when both heads have been destroyed, in either
    // order.
    if (!v->textDestroyed || !v->signatureDestroyed)
        return;
    qelSigListFree(v->signatures);
    for (Canonical &c : v->forms) {
        if (c.list != nullptr)
            qelHashListFree(c.list);
        qelFifoDestroy(v->fifoKind, c.pending);
    }
    qelFifoDestroy(v->fifoKind, v->waiting);
    qelPipeModuleFree(v);
}

// -- text head
std::uint64_t textWrite(QELPipeModule *m, const std::uint8_t *bytes, std::uint64_t n, QELStatus *status)
{
    VerifierBlock *v = block(m);
    QELStatus s = 0;
    if (n == 0)
        return 0;
    // Before the hash lists exist, text is queued in waiting so that buildForms can hash it later.
    // A short write with no status is treated as out of memory.
    if (v->hashCount != 0) {
        s = hashText(v, bytes, n);
    } else if (v->fifoKind->write(v->waiting, bytes, n, &s) != n && s == 0) {
        s = QELError_OutOfMemory;
    }
    if (s != 0) {
        if (status != nullptr)
            *status = s;
        return 0;
    }
    return n;
}
QELStatus textFlush(QELPipeModule *) { return 0; }
QELStatus textAnnotate(QELPipeModule *, const void *, std::int32_t, void *, std::uint64_t) { return 0; }
QELStatus textExpect(QELPipeModule *m, std::uint64_t n)
{
    VerifierBlock *v = block(m);
    // Only an expectation of zero more bytes marks the end of the text.
    if (n != 0)
        return 0;
    v->textDone = 1;
    return finalCheck(v);
}
QELStatus textDestroy(QELPipeModule *m)
{
    VerifierBlock *v = block(m);
    v->textDestroyed = 1;
    freeIfDone(v);
    return 0;
}

// -- signature head
std::uint64_t sigWrite(QELPipeModule *m, const std::uint8_t *, std::uint64_t n, QELStatus *status)
{
    // Bytes that arrive inside a plain-text scope are accepted and dropped. Any other byte is
    // refused.
    if (block(m)->inPlainText || n == 0)
        return n;
    if (status != nullptr)
        *status = QELError_BadParams;
    return 0;
}
QELStatus sigFlush(QELPipeModule *) { return 0; }
QELStatus sigAnnotate(QELPipeModule *m, const void *, std::int32_t code, void *data, std::uint64_t length)
{
    VerifierBlock *v = block(m);
    switch (code) {
    case QELAnnotation_BeginSignature:
    case QELAnnotation_BeginArmoredMessage:
    case QELAnnotation_BeginBinaryInput:
    case QELAnnotation_BeginInput:
        ++v->depth;
        return 0;
    case QELAnnotation_EndSignature:
    case QELAnnotation_EndArmoredMessage:
    case QELAnnotation_EndBinaryInput:
    case QELAnnotation_EndInput:
        --v->depth;
        return 0;
    case QELAnnotation_HeaderComplete:
    case QELAnnotation_DetachedSignature:
    case QELAnnotation_TextLine: // the armor parser's word that the signature is detached, passed on
        return 0;
    case QELAnnotation_BeginPlainText:
        // Only the outermost plain-text scope sets plainDepth. Nested ones only move depth, so
        // inPlainText clears when that outer scope closes.
        if (!v->inPlainText) {
            v->inPlainText = 1;
            v->plainDepth = v->depth + 1;
        }
        ++v->depth;
        return 0;
    case QELAnnotation_EndPlainText:
        if (v->plainDepth == v->depth)
            v->inPlainText = 0;
        --v->depth;
        return 0;
    case QELAnnotation_SignaturePacket: {
        const auto *body = static_cast<const std::uint8_t *>(data);
        // A packet that is refused is still kept as unreadable, unless memory ran out. It is then
        // reported as a signature that does not verify, and decoding goes on.
        QELStatus status = qelSigListAddPacket(m->context, &v->signatures, code, body, length);
        if (status == 0)
            return 0;
        report(v->callbacks, v->callbackData, status, QELDecodeEvent_SignatureRefused);
        // Kept, to be reported as a signature that does not verify.
        return status == QELError_OutOfMemory ? status
                                              : qelSigListAddUnreadable(m->context, &v->signatures, body, length);
    }
    default:
        // An unknown annotation still moves depth by its scope step, so the nesting count stays
        // right even though the annotation is refused.
        v->depth += qelAnnotationScopeStep(code);
        return QELError_BadParams;
    }
}
QELStatus sigExpect(QELPipeModule *m, std::uint64_t n)
{
    VerifierBlock *v = block(m);
    // The end is handled only when some signature was collected. The hash lists are built at this
    // point if the reader was created without ids.
    if (n != 0 || v->signatures == nullptr)
        return 0;
    if (v->hashCount == 0) {
        std::array<std::uint8_t, 256> ids{};
        const std::int32_t count = qelSigListHashAlgorithms(v->signatures, ids.data());
        // Without any hash the text is not hashed, and each signature is
        // reported as one that does not verify.
        if (QELStatus status = buildForms(v, ids.data(), count); status != 0 && status != QELError_ClearSignedHashMissing)
            return status;
    }
    v->signatureDone = 1;
    return finalCheck(v);
}
QELStatus sigDestroy(QELPipeModule *m)
{
    VerifierBlock *v = block(m);
    v->signatureDestroyed = 1;
    freeIfDone(v);
    return 0;
}

constexpr QELPipeOps kSignatureHeadOps{sigWrite, sigFlush, sigAnnotate, sigExpect, sigDestroy};

} // namespace

QELSigVerifier *qelSigVerifyReaderCreate(QELContext *context, QELPipeModule **textSlot, QELPipeModule **signatureSlot,
                                         QELSettings *settings, const QELFifoDescriptor *fifoKind,
                                         const std::uint8_t *hashIds, std::int32_t hashCount, bool text,
                                         const QELDecodeCallbacks *callbacks, void *callbackData)
{
    // Every pointer that the heads later dereference is checked before anything is allocated.
    if (textSlot == nullptr || signatureSlot == nullptr || fifoKind == nullptr || callbacks == nullptr)
        return nullptr;
    auto *v = qelPipeModuleNew<VerifierBlock>(context, QELPipeMagic_SigVerifySigHead,
                                              "Signature Verification Annotation Reader (sighead)", kSignatureHeadOps);
    if (v == nullptr)
        return nullptr;
    // The text head is filled by hand, with this block as its state, so block() works for both
    // heads.
    v->textHead = QELPipeModule{QELPipeMagic_SigVerifyTextHead, textWrite, textFlush, textAnnotate, textExpect,
                                textDestroy, "Signature Verification Annotation Reader (texthead)", context, v};
    v->fifoKind = fifoKind;
    v->settings = settings;
    v->callbacks = callbacks;
    v->callbackData = callbackData;
    v->text = text ? 1 : 0;
    v->table = settings != nullptr
                   ? static_cast<const std::uint8_t *>(qelSettingsGetPointer(settings, QELSetting_CharsetEncodeTable, nullptr))
                   : nullptr;
    // Form 1 strips trailing white space and form 0 does not. The index order is the one
    // finalCheck relies on.
    v->forms[1].strip = 1;
    v->waiting = fifoKind->create(context);
    v->forms[0].pending = fifoKind->create(context);
    v->forms[1].pending = fifoKind->create(context);
    bool ok = v->waiting != nullptr && v->forms[0].pending != nullptr && v->forms[1].pending != nullptr;
    // Known ids let the forms be built now, so text is hashed as it arrives and nothing waits. No
    // usable id counts as failure here.
    if (ok && hashIds != nullptr && hashCount > 0)
        ok = buildForms(v, hashIds, hashCount) == 0;
    if (!ok) {
        // Both destroyed flags are set, so freeIfDone releases everything that was made before the
        // failure.
        v->textDestroyed = v->signatureDestroyed = 1;
        freeIfDone(v);
        return nullptr;
    }
    *textSlot = &v->textHead;
    *signatureSlot = &v->head;
    return reinterpret_cast<QELSigVerifier *>(v);
}
