// The decode job behind qelDecode. The chain ends in the Simple Annotation
// Reader, which asks the job (through QELDecodeCallbacks) for replies,
// session keys, signature verdicts, detached data and outputs. Each output
// the job opens sits behind a small counting module the job puts in the
// reader's slot: it bounds how much content a run may write (a
// decompression bomb stops with its own status) and lets one output serve
// every piece of content when the options chose it.
#include "qelDecode.h"

#include "qelAnnotationReaderInternal.h"
#include "qelArmorParserInternal.h"
#include "qelByteFifoInternal.h"
#include "qelContextInternal.h"
#include "qelDecodeJobInternal.h"
#include "qelDecodeJobStateInternal.h"
#include "qelDevNullModuleInternal.h"
#include "qelEventInternal.h"
#include "qelFileOpenInternal.h"
#include "qelHelpers.h"
#include "qelJobIOInternal.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyDBOpenInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyManInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelOptionListInternal.h"
#include "qelSessionKeyItemInternal.h"
#include "qelSettingsInternal.h"
#include "qelTextFilterModuleInternal.h"
#include "qelVarMemoryModuleInternal.h"
#include "qelWipe.h"

#include "qelEnumeratedSet.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyID.h"
#include "qelKeyIter.h"
#include "qelKeyObj.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelMemory.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// In front of the armor parser: the input's own begin and end scopes stay
// out of the parser, which finds a binary packet stream only outside every
// scope.
struct InputGate {
    QELPipeModule head;
    QELPipeModule *downstream;
};

QELPipeModule *gateNext(QELPipeModule *m) { return qelPipeModuleState<InputGate>(m)->downstream; }

std::uint64_t gateWrite(QELPipeModule *m, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    return qelPipeWrite(gateNext(m), bytes, length, status);
}
QELStatus gateFlush(QELPipeModule *m) { return qelPipeFlush(gateNext(m)); }
QELStatus gateAnnotate(QELPipeModule *m, const void *origin, std::int32_t code, void *data, std::uint64_t length)
{
    if (code == QELAnnotation_BeginInput || code == QELAnnotation_EndInput)
        return 0;
    return qelPipeAnnotate(gateNext(m), origin, code, data, length);
}
QELStatus gateExpectBytes(QELPipeModule *m, std::uint64_t count) { return qelPipeExpectBytes(gateNext(m), count); }
QELStatus gateDestroy(QELPipeModule *m)
{
    auto *gate = qelPipeModuleState<InputGate>(m);
    qelPipeDestroy(gate->downstream);
    qelPipeModuleFree(gate);
    return 0;
}
constexpr QELPipeOps kGateOps{gateWrite, gateFlush, gateAnnotate, gateExpectBytes, gateDestroy};

} // namespace

QELPipeModule **qelDecodeChainBuild(QELContext *context, QELPipeModule **head, QELSettings *settings,
                                    const QELFifoDescriptor *fifoKind, const QELDecodeCallbacks *callbacks,
                                    void *callbackData)
{
    if (head == nullptr)
        return nullptr;
    auto *gate = qelPipeModuleNew<InputGate>(context, QELPipeMagic_Copy, "Decode Input Gate", kGateOps);
    if (gate == nullptr)
        return nullptr;
    head = qelPipeModuleLink(head, &gate->head, &gate->downstream);
    QELPipeModule **slot = qelArmorParserCreate(context, head, settings,
                                                fifoKind != nullptr ? fifoKind : qelByteFifoDescriptor(), callbacks,
                                                callbackData);
    if (slot == nullptr)
        return nullptr;
    return qelAnnotationReaderCreate(context, slot, settings, callbacks, callbackData);
}

namespace qel::decode {
namespace {

constexpr std::int32_t kAccepted[] = {
    QELOption_InputFile,      QELOption_InputBuffer,    QELOption_OutputFile,       QELOption_OutputBuffer,
    QELOption_OutputAllocatedBuffer, QELOption_AppendOutput, QELOption_DiscardOutput, QELOption_LineEndFlags,
    QELOption_Passphrase,     QELOption_Passkey,        QELOption_CachePassphrase,  QELOption_SessionKey,
    QELOption_DetachedSignature, QELOption_MinKeySize,  QELOption_WarnKeySize,      QELOption_OutputLineEnd,
    QELOption_EventHandler,   QELOption_SendProgress,   QELOption_KeyDB,            QELOption_SendKeysFound,
    QELOption_StopAfterHeader, QELOption_Kind42,        QELOption_Kind62,           QELOption_Kind63,
    QELOption_TargetKeyDB,    QELOption_Kind41,         QELOption_InputFormat,      QELOption_Kind26,
    QELOption_TextMode,       QELOption_DecompressionLimit,
};

// ---- the counting module in front of each output ---------------------------
struct Tap {
    QELPipeModule head;
    QELPipeModule *downstream; // unused: the output belongs to the job
    DecodeJob *job;
};

QELStatus countOutput(DecodeJob &job, std::uint64_t bytes);
QELStatus claimShared(DecodeJob &job);
QELStatus claimContent(DecodeJob &job, const QELPipeModule *to);
QELPipeModule *currentSink(DecodeJob &job);

std::uint64_t tapWrite(QELPipeModule *m, const std::uint8_t *bytes, std::uint64_t length, QELStatus *status)
{
    DecodeJob &job = *qelPipeModuleState<Tap>(m)->job;
    QELPipeModule *sink = currentSink(job);
    QELStatus s = sink != nullptr ? 0 : QELError_BadParams;
    std::uint64_t taken = 0;
    if (s == 0 && length != 0)
        s = claimContent(job, sink);
    if (s == 0)
        taken = qelPipeWrite(sink, bytes, length, &s);
    if (s == 0)
        s = countOutput(job, taken);
    if (s != 0 && status != nullptr)
        *status = s;
    return taken;
}

QELStatus tapFlush(QELPipeModule *m)
{
    QELPipeModule *sink = currentSink(*qelPipeModuleState<Tap>(m)->job);
    return sink != nullptr ? qelPipeFlush(sink) : 0;
}

QELStatus tapAnnotate(QELPipeModule *m, const void *origin, std::int32_t code, void *data, std::uint64_t length)
{
    QELPipeModule *sink = currentSink(*qelPipeModuleState<Tap>(m)->job);
    return sink != nullptr ? qelPipeAnnotate(sink, origin, code, data, length) : 0;
}

// The end of one piece of content is not the end of the output: the job
// finishes its outputs itself.
QELStatus tapExpectBytes(QELPipeModule *, std::uint64_t) { return 0; }

QELStatus tapDestroy(QELPipeModule *m)
{
    qelPipeModuleFree(qelPipeModuleState<Tap>(m));
    return 0;
}

constexpr QELPipeOps kTapOps{tapWrite, tapFlush, tapAnnotate, tapExpectBytes, tapDestroy};

QELPipeModule *currentSink(DecodeJob &job) { return job.diverted != nullptr ? job.diverted : job.sink; }

QELStatus countOutput(DecodeJob &job, std::uint64_t bytes)
{
    if (job.diverted != nullptr)
        return 0;
    job.written += bytes;
    if (job.limitSet)
        return job.written > job.limit ? QELError_DecompressionLimit : 0;
    const bool bomb = job.written > QELDecodeDefaultOutputFloor &&
                      job.written / QELDecodeDefaultOutputRatio > job.inputDone;
    return bomb ? QELError_DecompressionLimit : 0;
}

// The current piece puts content into the one output of the options (or,
// when a verdict covers it, opens it at all): content no verdict covers
// never shares it with content one does. A piece that puts nothing in (an
// empty literal) shares it with any.
QELStatus claimShared(DecodeJob &job)
{
    if (!job.outputGiven || job.pieceWrote)
        return 0;
    if (job.sharedWritten && (job.sharedCovered || job.pieceCovered))
        return QELError_UnexpectedPacket;
    job.pieceWrote = true;
    return 0;
}

// Content octets bound for `to`: they claim the output, not a diversion.
QELStatus claimContent(DecodeJob &job, const QELPipeModule *to) { return to == job.sink ? claimShared(job) : 0; }

} // namespace

// Asks the handler for a passphrase (for the locked keys, or for
// conventional encryption) and takes it from the answer.
QELStatus askPassphrase(DecodeJob &job, bool conventional, QELKeySet *locked)
{
    const QELStatus s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendPassphrase(job.context, r, job.handler, job.userValue, conventional, locked);
    });
    return s != 0 ? s : qelJobGetPassphrase(job.context, job.reply, job.passphrase);
}

namespace {

QELStatus progressProc(void *data, std::uint64_t done, std::uint64_t total)
{
    auto &job = *static_cast<DecodeJob *>(data);
    job.inputDone = done;
    if (!job.progress)
        return 0;
    return event(job, [&](QELEventReplyOut r) {
        return qelEventSendProgress(job.context, r, job.handler, job.userValue, done, total);
    });
}

// ---- outputs ------------------------------------------------------------------

// Ends the current output: on success its last bytes are written and
// synced, and a memory output is checked or handed over. A file output
// waits with the others of the run for the commit at its end. Returns the
// job's status.
QELStatus finishOutput(DecodeJob &job, QELStatus status)
{
    if (job.sink == nullptr) {
        // An output whose opening failed part way is taken back with the
        // others, so that what it made is removed or named.
        if (job.output != nullptr && status != 0)
            job.finished.push_back(std::move(job.output));
        return status;
    }
    if (status == 0)
        status = qelPipeExpectBytes(job.sink, 0);
    if (status == 0)
        status = qelJobFinishMemoryOutput(job.sink, *job.output);
    qelPipeDestroy(job.sink);
    job.sink = nullptr;
    if (status == 0)
        status = qelJobSyncOutput(*job.output);
    job.finished.push_back(std::move(job.output));
    return status;
}

std::vector<QELJobOutput *> finishedOutputs(DecodeJob &job)
{
    std::vector<QELJobOutput *> all;
    all.reserve(job.finished.size());
    for (const auto &output : job.finished)
        all.push_back(output.get());
    return all;
}

QELStatus endDiversion(DecodeJob &job)
{
    if (job.diverted != nullptr)
        qelPipeDestroy(job.diverted);
    job.diverted = nullptr;
    job.keyMaterial = false;
    return 0;
}

} // namespace

QELStatus openSink(DecodeJob &job, QELOptionList *choice, bool text, bool secure)
{
    job.output = std::make_unique<QELJobOutput>();
    QELPipeModule **slot = &job.sink;
    if (text) {
        const auto *table = static_cast<const std::uint8_t *>(
            qelSettingsGetPointer(job.settings, QELSetting_CharsetDecodeTable, nullptr));
        // Clear-signed text comes out as it was signed: a CR without LF is
        // text there, not a line end.
        const bool loneCR = job.inClearText && job.lineEnd >= QELLineEnd_LF && job.lineEnd <= QELLineEnd_CRLF;
        if (table != nullptr &&
            (slot = qelTextFilterModuleCreate(job.context, slot, table, false,
                                              loneCR ? job.lineEnd | QELLineEnd_LoneCRIsText : job.lineEnd)) ==
                nullptr)
            return QELError_OutOfMemory;
    }
    std::int32_t flags = 0;
    QELStatus s = qelJobIntOption(choice, QELOption_LineEndFlags, 0, &flags);
    if (s != 0)
        return s;
    job.output->extraOpenFlags = qelJobLineEndOpenFlags(flags);
    // Created outputs are private to their owner, text or not.
    return qelJobOpenOutput(job.context, choice, slot, job.append, QELFileClass_EncodeOutput, secure, *job.output,
                            finishedOutputs(job));
}

namespace {

QELStatus putTap(DecodeJob &job, QELPipeModule **slot)
{
    qelPipeDestroy(*slot);
    *slot = nullptr;
    auto *tap = qelPipeModuleNew<Tap>(job.context, QELPipeMagic_Copy, "Decode Output Tap", kTapOps);
    if (tap == nullptr)
        return QELError_OutOfMemory;
    tap->job = &job;
    (void)qelPipeModuleLink(slot, &tap->head, &tap->downstream);
    return 0;
}

// A text line goes straight into the output while the content is diverted
// from it, else it waits for the next output.
QELStatus keepTextLine(DecodeJob &job, const void *line, std::uint64_t length)
{
    if (job.textLines == nullptr || line == nullptr || length == 0)
        return 0; // the parsers' own word that a signature is detached
    job.textSeen = true;
    if (job.diverted != nullptr && job.sink != nullptr) {
        std::uint64_t taken = 0;
        const QELStatus s = claimShared(job);
        return s != 0 ? s : qelPipeWriteAll(job.sink, static_cast<const std::uint8_t *>(line), length, &taken);
    }
    QELStatus s = 0;
    const std::uint64_t kept = qelByteFifoDescriptor()->write(job.textLines, line, length, &s);
    return s != 0 ? s : kept < length ? QELError_OutOfMemory : 0;
}

// The text lines kept so far, into the output.
QELStatus writeTextLines(DecodeJob &job)
{
    if (job.textLines == nullptr || job.sink == nullptr)
        return 0;
    const QELFifoDescriptor *fifo = qelByteFifoDescriptor();
    for (;;) {
        std::uint64_t available = 0;
        QELStatus s = 0;
        const std::uint8_t *bytes = fifo->peek(job.textLines, &available, &s);
        if (s != 0)
            return s;
        if (bytes == nullptr || available == 0)
            return 0;
        std::uint64_t taken = 0;
        if ((s = claimShared(job)) != 0 || (s = qelPipeWriteAll(job.sink, bytes, available, &taken)) != 0)
            return s;
        fifo->skip(job.textLines, available);
    }
}

// Once text lines were seen, the output gets them instead of the content
// parsed from them: the lines kept so far go in, and the content is
// diverted (key material into memory for its import, all else dropped).
QELStatus divertAfterTextLines(DecodeJob &job, std::int32_t type, QELPipeModule **slot)
{
    if (!job.textSeen)
        return putTap(job, slot);
    QELStatus s = writeTextLines(job);
    if (s != 0)
        return s;
    const bool keys = type == QELAnnotation_BeginKeyMaterial;
    if ((keys ? qelVarMemoryModuleCreatePlain(job.context, &job.diverted, QELDecodeKeyMaterialLimit)
              : qelDevNullModuleCreate(job.context, &job.diverted)) == nullptr)
        return QELError_OutOfMemory;
    job.keyMaterial = keys;
    return putTap(job, slot);
}

QELStatus openOutput(void *data, QELPipeModule **slot, std::int32_t type, const char *name)
{
    auto &job = *static_cast<DecodeJob *>(data);
    job.delivered = true;
    if (job.textMode >= 0 && (type == 'b' || type == 't'))
        type = job.textMode != 0 ? 't' : 'b';
    QELStatus s = endDiversion(job);
    if (s != 0)
        return s;
    if (type == QELAnnotation_BeginKeyMaterial && !job.textSeen) {
        // Key material waits in memory for its import, within a bound.
        if (qelVarMemoryModuleCreatePlain(job.context, &job.diverted, QELDecodeKeyMaterialLimit) == nullptr)
            return QELError_OutOfMemory;
        job.keyMaterial = true;
        return putTap(job, slot);
    }
    if (type == QELAnnotation_BeginPlainText && !job.decodePlainText) {
        if (qelDevNullModuleCreate(job.context, &job.diverted) == nullptr)
            return QELError_OutOfMemory;
        return putTap(job, slot);
    }
    const bool text = type == 't' || type == QELAnnotation_BeginPlainText;
    if (job.outputGiven) {
        // A verdict is given on the output as a whole even when the content
        // it covers is empty; content no verdict covers claims it with its
        // first octet.
        if (job.pieceCovered && (s = claimShared(job)) != 0)
            return s;
        if (job.sink == nullptr && (s = openSink(job, job.options, text, false)) != 0)
            return s;
        return divertAfterTextLines(job, type, slot);
    }
    if ((s = finishOutput(job, 0)) != 0)
        return s;
    bool forYourEyesOnly = false;
    if (name != nullptr && std::strcmp(name, "_CONSOLE") == 0) {
        name = nullptr;
        forYourEyesOnly = true;
    } else if (name != nullptr && name[0] == 0) {
        name = nullptr;
    }
    s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendOutput(job.context, r, job.handler, job.userValue, type, name, forYourEyesOnly);
    });
    if (s != 0)
        return s;
    QELJobOutputKind chosen{};
    if ((s = qelJobOutputChoice(job.reply, &chosen)) != 0)
        return s;
    if (chosen == QELJobOutputKind::None)
        return QELError_BadParams;
    if ((s = openSink(job, job.reply, text, forYourEyesOnly)) != 0)
        return s;
    return divertAfterTextLines(job, type, slot);
}

#if defined(__GLIBC__)
constexpr std::uint64_t kTrimAfterKeyMaterial = std::uint64_t{1} << 20;
#endif

} // namespace

// The keys of a new database join those the run has staged in `*into`;
// the new one is released. Staged where the first one was read: keys read
// here stay here until the key step (through a mirror of the service's
// database, what was placed here would not reach the service).
QELStatus stage(DecodeJob &job, QELKeyDB *found, QELKeyDB **into)
{
    QELStatus s = QELError_NoErr;
    if (*into == nullptr)
        s = qelKeyDBIsRemote(found) ? qelKeyDBNewInMemory(job.context, into)
                                    : qelKeyDBNewInMemoryLocal(job.context, into);
    if (s == 0)
        s = qelKeyDBMoveKeys(found, *into);
    const QELStatus released = qelKeyDBRelease(found);
    return s != 0 ? s : released;
}

namespace {

// The key of `db` that is `key` (a key of another database): the same
// public key, whatever version its packet says, as a merge matches them;
// null where `db` holds none (or only a placeholder with its key ID).
QELKeyObject *sameKeyHeld(QELKeyDB *db, QELKeyObject *key)
{
    const std::uint8_t *id = qelKeyObjKeyInfo(key)->keyID;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k))
        if (qelKeyObjIsLive(k) && !qelKeyObjIsX509NameEntry(k) && !qelKeyObjIsPlaceholder(k) &&
            qelKeyObjType(k) == QELObjectType_Key && qelKeyObjSameKey(k, key))
            return k;
    return nullptr;
}

// The keys of `from` (read from the input) join option 33's database now,
// under the run's undo: a verdict on what follows them in the input reads
// the database as it stands after them (as gpg imports a key block before
// it verifies what comes after), and a run that fails later takes them back
// with the rest. Keys the database did not hold are noted, so that what
// they sign is still one from the input.
QELStatus applyKeysRead(DecodeJob &job, QELKeyDB *from)
{
    if (!job.undoTaken) {
        if (QELStatus s = job.undo.take(job.importDB); s != 0)
            return s;
        job.undoTaken = true;
    }
    std::vector<QELKeyObject *> fresh;
    for (QELKeyObject *k = from->firstKey; k != nullptr; k = k->next)
        if (qelKeyObjIsLive(k) && !qelKeyObjIsPlaceholder(k) && qelKeyObjType(k) == QELObjectType_Key &&
            sameKeyHeld(job.importDB, k) == nullptr)
            fresh.push_back(k);
    if (QELStatus s = addCRLs(job, from); s != 0)
        return s;
    // `from` is copied, not emptied: its keys name the copies now held.
    for (QELKeyObject *k : fresh)
        if (QELKeyObject *held = sameKeyHeld(job.importDB, k))
            job.broughtKeys.insert(held);
    return 0;
}

} // namespace

// Before a verdict: the keys read so far join option 33's database (once;
// blocks read later join as they are read). A database of the SDK service
// cannot take them back, and gets them at the key step only.
QELStatus applyKeysReadSoFar(DecodeJob &job)
{
    if (job.stagedApplied || job.importDB == nullptr || job.staged == nullptr || qelKeyDBIsRemote(job.importDB))
        return 0;
    job.stagedApplied = true;
    return applyKeysRead(job, job.staged);
}

// A key the run brought to option 33's database that it did not hold.
bool broughtByTheRun(const DecodeJob &job, QELKeyObject *key)
{
    QELKeyObject *top = key != nullptr ? qelKeyObjTopKey(key) : nullptr;
    return top != nullptr && job.broughtKeys.contains(top);
}

namespace {

// Key material that ended: imported into option 33's database, or announced.
QELStatus importKeyMaterial(DecodeJob &job)
{
    if (!job.keyMaterial || job.diverted == nullptr)
        return 0;
    job.delivered = true;
    std::uint64_t position = 0;
    void *buffer = nullptr;
    QELStatus s = qelPipeAnnotate(job.diverted, nullptr, QELAnnotation_QueryPosition, &position, sizeof position);
    if (s == 0)
        s = qelPipeAnnotate(job.diverted, nullptr, QELAnnotation_TakeBuffer, &buffer, sizeof buffer);
    (void)endDiversion(job);
    // Past its limit the block keeps the first bytes only: keys cut short
    // would be lost in silence, and the block is no longer than the limit.
    if (s == 0 && position > QELDecodeKeyMaterialLimit)
        s = QELError_DataTooLarge;
    if (s != 0) {
        if (buffer != nullptr) {
            qelSecureWipe(buffer, static_cast<std::size_t>(std::min(position, QELDecodeKeyMaterialLimit)));
            static_cast<void>(qelMemFree(buffer));
        }
        return s;
    }
#if defined(__GLIBC__)
    // The bytes were gathered in small blocks of the C heap: free now, but
    // their pages stay resident among the blocks made since, beside the
    // database about to be built. A megabyte's worth is worth giving back.
    if (position >= kTrimAfterKeyMaterial)
        static_cast<void>(malloc_trim(0));
#endif
    QELKeyDB *found = nullptr;
    // The block (it may hold secret keys) is wiped and freed as soon as the
    // database has its copy, before the keys are read. Keys bound for
    // option 33's database are read here, wherever it lives: the
    // signatures alone among them are placed here, under copies of what
    // they were made over, which go to the database as their packets.
    s = qelKeyDBOpenFromTakenBuffer(job.context, buffer, static_cast<std::size_t>(position),
                                    static_cast<std::size_t>(position), job.importDB != nullptr, &found);
    if (s != 0)
        return s;
    if (job.importDB != nullptr) {
        // A signature that came alone (a revocation certificate, a subkey's
        // revocation, a direct-key signature) joins the key it was made
        // over: one read earlier in this input, or one of the databases held.
        QELKeyDB *const holders[] = {job.staged, job.importDB, job.searchDB, job.offeredDB};
        QELStatus placed = QELError_NoErr;
        const std::size_t unmatched = qelKeyDBPlaceLoneSignatures(found, holders, &placed);
        for (std::size_t i = 0; i < unmatched && placed == 0; ++i)
            placed = event(job, [&](QELEventReplyOut r) {
                return qelEventSendWarning(job.context, r, job.handler, job.userValue, QELError_RevocationUnmatched,
                                           nullptr);
            });
        if (placed == 0 && job.stagedApplied)
            placed = applyKeysRead(job, found);
        if (placed != 0) {
            static_cast<void>(qelKeyDBRelease(found)); // the failure is what the caller hears of
            return placed;
        }
        return stage(job, found, &job.staged); // the first block's keys change hands
    }
    if (job.reportKeys)
        s = event(job, [&](QELEventReplyOut r) {
            return qelEventSendKeysFound(job.context, r, job.handler, job.userValue, qelKeyDBGetRootSet(found));
        });
    const QELStatus released = qelKeyDBRelease(found);
    return s != 0 ? s : released;
}

// ---- the reader's questions -------------------------------------------------------

void report(void *, QELStatus, std::int32_t, std::int32_t, const void *) {}

std::int32_t qelDecodeJobSectionReply(void *data, std::int32_t scope, std::int32_t)
{
    auto &job = *static_cast<DecodeJob *>(data);
    // Signatures in front of their data, or one-pass signed data: with the
    // caller's data to verify, no verdict on anything else is given.
    if (job.callerData && scope == QELAnnotation_BeginSignature && !job.detachedScope)
        return QELError_UnexpectedPacket;
    if (job.state == 2) {
        job.state = 3;
        job.delivered = true;
        QELStatus s = event(job, [&](QELEventReplyOut r) {
            return qelEventSendBeginSection(job.context, r, job.handler, job.userValue, job.sections, job.value);
        });
        if (s != 0)
            return s;
        s = event(job, [&](QELEventReplyOut r) {
            return qelEventSendAnalyze(job.context, r, job.handler, job.userValue, job.kind);
        });
        if (s == QELError_JobEventStop)
            return QELAnnotation_ReplyDiscard;
        if (s != 0)
            return s;
    }
    // A literal's bytes are its content, whatever they look like; armored
    // literal text ('r') is parsed further only when the caller asked for it.
    if (scope == QELAnnotation_BeginLiteral &&
        !(job.format == 'r' && job.textLines != nullptr && job.parseArmoredLiteral))
        return QELAnnotation_ReplyProcess;
    return QELAnnotation_ReplyRecurse;
}

QELStatus endSection(DecodeJob &job)
{
    if (!job.endPending)
        return 0;
    job.endPending = false;
    QELStatus s = 0;
    if (!job.outputGiven && (s = finishOutput(job, 0)) != 0)
        return s;
    const std::int32_t section = job.sections++;
    job.state = 1;
    job.textSeen = false;
    s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendEndSection(job.context, r, job.handler, job.userValue, section);
    });
    if (s != 0)
        return s;
    return job.stopAfterFirst ? QELError_StopAfterHeader : 0;
}

// What each scope means for the two rules of what a verdict covers: the
// detached verification of the caller's data reads signature packets only
// (after armor, markers aside), and the pieces of the input that share the
// options' one output. `outer` is the depth before the annotation.
QELStatus watchPieces(DecodeJob &job, std::int32_t code, std::int32_t outer)
{
    if (outer == 0 && job.depth > 0) {
        job.pieceCovered = false;
        job.pieceWrote = false;
    }
    switch (code) {
    case QELAnnotation_BeginSignature:
        job.detachedScope = false;
        job.pieceCovered = true;
        break;
    case QELAnnotation_DetachedSignature: job.detachedScope = true; break;
    case QELAnnotation_BeginClearSigned:
        job.pieceCovered = true;
        [[fallthrough]];
    case QELAnnotation_BeginEncrypted:
    case QELAnnotation_BeginLiteral:
    case QELAnnotation_BeginCompressed:
    case QELAnnotation_BeginKeyMaterial:
    case QELAnnotation_BeginNonPacket:
    case QELAnnotation_BeginOtherPacket:
        if (job.callerData)
            return QELError_UnexpectedPacket;
        break;
    case QELAnnotation_BeginPlainText:
        if (job.callerData && job.decodePlainText)
            return QELError_UnexpectedPacket;
        break;
    default: break;
    }
    if (outer > 0 && job.depth == 0 && job.pieceWrote) {
        job.sharedWritten = true;
        job.sharedCovered = job.sharedCovered || job.pieceCovered;
    }
    return 0;
}

QELStatus observe(void *data, const void *, std::int32_t code, const void *pointer, std::uint64_t length)
{
    auto &job = *static_cast<DecodeJob *>(data);
    // Digests of a closed signature scope still belong to its section.
    if (code != QELAnnotation_SignatureDigest)
        if (QELStatus ended = endSection(job); ended != 0)
            return ended;
    const std::int32_t outer = job.depth;
    job.depth += qelAnnotationScopeStep(code);
    if (QELStatus s = watchPieces(job, code, outer); s != 0)
        return s;
    if (code == QELAnnotation_BeginClearSigned || code == QELAnnotation_EndClearSigned)
        job.inClearText = code == QELAnnotation_BeginClearSigned;
    switch (code) {
    case QELAnnotation_EndInPacket:
    case QELAnnotation_PacketTruncated:
    case QELAnnotation_EndInScope:
    case QELAnnotation_UnparsedBytes:
    case QELAnnotation_UnparsedSessionKey:
        return QELError_BadPacketFormat;
    case QELAnnotation_ArmorBadLine:
    case QELAnnotation_ArmorLineTooLong:
    case QELAnnotation_ArmorOtherError:
    case QELAnnotation_ArmorBadChecksumLine:
    case QELAnnotation_ArmorChecksumMismatch:
        return QELError_IncompleteArmor;
    case QELAnnotation_LiteralFormat:
        if (length >= 1)
            job.format = *static_cast<const std::uint8_t *>(pointer);
        return 0;
    case QELAnnotation_TextLine:
        return keepTextLine(job, pointer, length);
    default:
        break;
    }
    auto keepValue = [&] {
        job.value = 0;
        if (pointer != nullptr && length >= sizeof job.value)
            std::memcpy(&job.value, pointer, sizeof job.value);
    };
    if (job.state == 1) {
        std::int32_t kind = -1;
        bool replyNow = false;
        switch (code) {
        case QELAnnotation_BeginEncrypted: kind = QELDecodeKind_Encrypted; break;
        case QELAnnotation_BeginCompressed:
        case QELAnnotation_SignaturePacket:
        case QELAnnotation_ClosingSignaturePacket: kind = QELDecodeKind_Signed; break;
        case QELAnnotation_BeginClearSigned:
            kind = QELDecodeKind_Signed;
            keepValue();
            replyNow = true;
            break;
        case QELAnnotation_DetachedSignature: kind = QELDecodeKind_Detached; break;
        case QELAnnotation_BeginKeyMaterial: kind = QELDecodeKind_KeyMaterial; break;
        case QELAnnotation_BeginPlainText:
            if (job.decodePlainText) {
                kind = QELDecodeKind_PlainText;
                keepValue();
                replyNow = true;
            }
            break;
        case QELAnnotation_BeginArmoredMessage: keepValue(); break;
        default: break;
        }
        if (kind >= 0) {
            job.kind = kind;
            job.state = 2;
            job.sectionDepth = job.depth;
            if (replyNow) {
                const std::int32_t r = qelDecodeJobSectionReply(data, code, job.depth);
                if (r != QELAnnotation_ReplyRecurse && r != QELAnnotation_ReplyDiscard &&
                    r != QELAnnotation_ReplyProcess)
                    return r;
            }
        }
        return 0;
    }
    if (job.state != 3)
        return 0;
    QELStatus s = 0;
    if (code == QELAnnotation_EndKeyMaterial && (s = importKeyMaterial(job)) != 0)
        return s;
    // The section ends once the reader has dealt with the annotation that
    // closed it (the signatures of a closing scope are checked after this
    // call), so at the next annotation or at the end of the input.
    if (job.depth < job.sectionDepth)
        job.endPending = true;
    return 0;
}

// ---- session keys ---------------------------------------------------------------

struct KeyBlock {
    std::uint8_t *bytes = nullptr;
    std::size_t length = 0;
    KeyBlock() = default;
    KeyBlock(const KeyBlock &) = delete;
    KeyBlock &operator=(const KeyBlock &) = delete;
    ~KeyBlock() { reset(); }
    void reset()
    {
        if (bytes != nullptr) {
            qelSecureWipe(bytes, length);
            (void)qelMemFree(bytes);
        }
        bytes = nullptr;
        length = 0;
    }
};

using SendProc = QELStatus (*)(void *, const std::uint8_t *, std::uint64_t);

QELStatus announceKey(DecodeJob &job, const std::uint8_t *key, std::uint64_t length)
{
    return event(job, [&](QELEventReplyOut r) {
        return qelEventSendDecryption(job.context, r, job.handler, job.userValue, key[0], key, length);
    });
}

// The secret keys that may hold an item's session key: the one its key ID
// names, or every secret key for a hidden recipient.
std::vector<QELKeyObject *> candidates(DecodeJob &job, const QELKeyID &id)
{
    std::vector<QELKeyObject *> keys;
    if (job.searchDB == nullptr)
        return keys;
    bool hidden = true;
    for (std::uint8_t b : id.bytes)
        hidden = hidden && b == 0;
    if (!hidden) {
        QELKeyObject *key = nullptr;
        if (qelKeyDBFindKey(job.searchDB, &id, &key) == 0 && key != nullptr)
            keys.push_back(key);
        return keys;
    }
    QELKeyIter *iter = nullptr;
    if (qelKeyIterNewOnDB(job.searchDB, &iter) != 0)
        return keys;
    QELKeyObject *object = nullptr;
    while (qelKeyIterNext(iter, QELKeyIterLevel_Any, &object) == 0 && object != nullptr)
        if (qelKeyObjIsKeyOrSubKey(object) && qelKeyObjIsSecret(object))
            keys.push_back(object);
    (void)qelKeyIterFree(iter);
    return keys;
}

// Mail sent to a key before it was revoked or expired stays readable with
// it (refusing would lock its owner out of everything sent while it was
// good); the handler hears which key opened it and why that key takes no
// new mail: a Warning event with QELError_KeyRevoked or QELError_KeyExpired.
QELStatus warnRetired(DecodeJob &job, QELKeyObject *key)
{
    const QELStatus retired = qelKeyObjRetiredStatus(key);
    if (retired != QELError_KeyRevoked && retired != QELError_KeyExpired)
        return 0;
    return event(job, [&](QELEventReplyOut r) {
        return qelEventSendWarning(job.context, r, job.handler, job.userValue, retired, key);
    });
}

bool needsPassphrase(QELKeyObject *key)
{
    std::uint8_t needs = 1;
    return qelKeyObjLockingInfo(key, &needs, nullptr, nullptr, nullptr) != 0 || needs != 0;
}

// The session key of a public-key item from one secret key. A key that
// needs no passphrase is opened without the one given for other items.
std::int32_t keyFromSecretKey(const QELJobPassphrase &p, QELSessionKeyItem *item, QELKeyObject *key, bool needs,
                              std::uint8_t **made)
{
    const void *bytes = needs ? p.bytes : nullptr;
    const std::size_t length = needs ? static_cast<std::size_t>(p.length) : 0;
    return qelSessionKeyFromSecretKey(item, key, bytes, length, static_cast<std::uint32_t>(p.cacheTime),
                                      p.cache ? 1 : 0, made);
}

// One pass over the items with the job's current passphrase: 0 when a key
// was sent, 1 when none worked, or a failure. Every candidate the parser
// refuses (a wrong passphrase's key, a wrong secret key's) is followed by
// the next. The work is bounded: at most QELDecodeMaxDerivations
// string-to-key derivations for the passphrase and QELDecodeMaxKeyUnlocks
// secret keys it unlocks. A key is counted once however many items it is
// tried on (a message to hidden recipients names none, so every secret key
// is tried on each of its items), and not tried again once it refused to
// open.
QELStatus attempt(DecodeJob &job, QELSessionKeyItem *items, SendProc send, void *sendContext, QELKeySet *locked)
{
    const QELJobPassphrase &p = job.passphrase;
    std::uint32_t derivations = 0;
    std::uint32_t unlocks = 0;
    bool overBudget = false;
    bool rejected = false;
    std::vector<QELKeyObject *> refused; // keys that would not open
    std::vector<QELKeyObject *> counted; // keys counted against the unlocks
    for (QELSessionKeyItem *item = items; item != nullptr; item = qelSessionKeyItemNext(item)) {
        KeyBlock block;
        // A passkey, and option 21's session key (its algorithm byte and key
        // bytes, as the Decryption event reports them), open any item as
        // they are.
        const bool asIs = p.passkey || p.other;
        if (qelSessionKeyItemKind(item) == 0 || asIs) {
            if (p.bytes == nullptr)
                continue;
            if (!asIs && derivations == QELDecodeMaxDerivations) {
                overBudget = true;
                continue;
            }
            block.length = qelSessionKeyItemKeyLength(item);
            block.bytes = static_cast<std::uint8_t *>(
                qelMemAllocSecure(qelContextMemoryMgr(job.context), block.length != 0 ? block.length : 1, 0));
            if (block.bytes == nullptr)
                return QELError_OutOfMemory;
            std::int32_t made = 0;
            if (asIs) {
                made = static_cast<std::int32_t>(std::min<std::uint64_t>(p.length, block.length));
                std::memcpy(block.bytes, p.bytes, static_cast<std::size_t>(made));
            } else {
                ++derivations;
                if (std::uint64_t *counter = qelDecodeJobSeams().derivations; counter != nullptr)
                    ++*counter;
                made = qelSessionKeyFromPassphrase(item, job.settings, p.bytes, static_cast<std::size_t>(p.length),
                                                   block.bytes);
                if (made == QELError_BadPassphrase)
                    continue;
                if (made < 0)
                    return made;
            }
            if (made > 0 && send(sendContext, block.bytes, static_cast<std::uint64_t>(made)) == 0)
                return announceKey(job, block.bytes, static_cast<std::uint64_t>(made));
            continue;
        }
        QELKeyID id{};
        if (qelSessionKeyItemKeyID(item, &id) != 0)
            continue;
        for (QELKeyObject *key : candidates(job, id)) {
            // A key revoked or expired since still opens what was sent to
            // it while it was good (warnRetired says so).
            if (!qelKeyObjIsSecret(key) || std::find(refused.begin(), refused.end(), key) != refused.end())
                continue;
            const bool needs = needsPassphrase(key);
            if (needs && std::find(counted.begin(), counted.end(), key) == counted.end()) {
                if (unlocks == QELDecodeMaxKeyUnlocks) {
                    overBudget = true;
                    continue;
                }
                ++unlocks;
                counted.push_back(key);
            }
            std::uint8_t *made = nullptr;
            const std::int32_t n = keyFromSecretKey(p, item, key, needs, &made);
            KeyBlock taken;
            taken.bytes = made;
            taken.length = n > 0 ? static_cast<std::size_t>(n) : 0;
            if (n <= 0) {
                const bool wontOpen = n == QELError_BadPassphrase || qelErrorIsKeyUnusable(n);
                if (wontOpen)
                    refused.push_back(key);
                if (locked != nullptr && wontOpen)
                    (void)qelKeySetAddObject(key, locked);
                continue;
            }
            if (send(sendContext, made, static_cast<std::uint64_t>(n)) != 0) {
                rejected = true; // the key of another recipient's packet
                continue;
            }
            if (const QELStatus warned = warnRetired(job, key); warned != 0)
                return warned;
            return announceKey(job, made, static_cast<std::uint64_t>(n));
        }
    }
    if (overBudget)
        return QELError_PassphraseWorkLimit;
    return rejected ? QELError_SessionKeyRejected : 1;
}

QELStatus decrypt(void *data, QELSessionKeyItem *items, SendProc send, void *sendContext)
{
    auto &job = *static_cast<DecodeJob *>(data);
    std::vector<QELKeyID> ids;
    std::int32_t conventional = 0;
    OwnedSet recipients;
    if (job.searchDB != nullptr) {
        QELKeySet *set = nullptr;
        QELStatus s = qelEnumeratedSetNewEmpty(job.searchDB, &set);
        if (s != 0)
            return s;
        recipients.reset(set);
    }
    for (QELSessionKeyItem *item = items; item != nullptr; item = qelSessionKeyItemNext(item)) {
        if (qelSessionKeyItemKind(item) == 0) {
            ++conventional;
            continue;
        }
        QELKeyID id{};
        if (qelSessionKeyItemKeyID(item, &id) != 0)
            continue;
        ids.push_back(id);
        QELKeyObject *key = nullptr;
        if (recipients && qelKeyDBFindKey(job.searchDB, &id, &key) == 0 && key != nullptr)
            (void)qelKeySetAddObject(key, recipients.get());
    }
    QELStatus s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendRecipients(job.context, r, job.handler, job.userValue, recipients.get(), conventional,
                                      static_cast<std::int32_t>(ids.size()), ids.empty() ? nullptr : ids.data());
    });
    if (s != 0)
        return s;
    OwnedSet locked;
    if (job.searchDB != nullptr) {
        QELKeySet *set = nullptr;
        if ((s = qelEnumeratedSetNewEmpty(job.searchDB, &set)) != 0)
            return s;
        locked.reset(set);
    }
    for (bool first = true;; first = false) {
        s = attempt(job, items, send, sendContext, first ? locked.get() : nullptr);
        // A passphrase that spent its derivations may be followed by
        // another the handler gives; a run that ends there says why. So may
        // a session key the data refused: anyone can put a packet that opens
        // to another message's key in front of the right ones.
        const bool overBudget = s == QELError_PassphraseWorkLimit;
        const bool rejected = s == QELError_SessionKeyRejected;
        if (s <= 0 && !overBudget && !rejected)
            return s;
        if (job.handler == nullptr) {
            if (s < 0)
                return s;
            job.skipped = true;
            return QELAnnotation_ReplyDiscard;
        }
        if ((s = askPassphrase(job, conventional > 0, locked.get())) != 0)
            return s;
        if (job.passphrase.bytes == nullptr) {
            // Declined: the run goes on with the rest of the input, and
            // ends saying that this data was not opened.
            if (overBudget)
                return QELError_PassphraseWorkLimit;
            job.skipped = true;
            return QELAnnotation_ReplyDiscard;
        }
    }
}

// ---- detached data ---------------------------------------------------------------

QELStatus detachedProgress(void *data, std::uint64_t done, std::uint64_t total)
{
    // The answer of the DetachedSignature event names the data being
    // pumped, so it stays; this event's answer is not wanted (a null reply
    // has it freed at once).
    auto &job = *static_cast<DecodeJob *>(data);
    return qelEventSendProgress(job.context, nullptr, job.handler, job.userValue, done, total);
}

// Every block of detached signatures in the input (armor blocks one after
// another) signs the same data: the call's option names it for all of them,
// and so does the handler's one answer when the call names none. Each block
// reads it anew.
QELStatus detachedData(void *data, QELPipeModule *chain)
{
    auto &job = *static_cast<DecodeJob *>(data);
    QELOptionItem item{};
    QELStatus s = qelOptionListFindOneOptional(job.options, QELOption_DetachedSignature, 0, &item);
    if (s == 0 && item.kind == 0 && job.detachedAnswer != nullptr)
        s = qelOptionListFindOneOptional(job.detachedAnswer, QELOption_DetachedSignature, 0, &item);
    if (s != 0)
        return s;
    if (item.kind == 0) {
        if (job.handler == nullptr)
            return QELError_NoDetachedData;
        s = event(job, [&](QELEventReplyOut r) {
            return qelEventSendDetachedSignature(job.context, r, job.handler, job.userValue);
        });
        if (s != 0)
            return s;
        if ((s = qelOptionListFindOneOptional(job.reply, QELOption_DetachedSignature, 0, &item)) != 0)
            return s;
        if (item.kind == 0)
            return QELError_NoDetachedData;
        job.detachedAnswer = job.reply; // kept for the blocks still to come
        job.reply = nullptr;
    }
    if (item.nested == nullptr)
        return QELError_NoDetachedData;
    QELJobInput input;
    if ((s = qelJobOpenInput(job.context, item.nested, false, true, false, input)) != 0)
        return s;
    // A file of detached data reports its progress like the input does
    // (its bytes are not the input's, so the output bound is left alone).
    const bool report = input.reader != nullptr && job.progress;
    s = qelJobPumpInput(input, chain, report ? detachedProgress : nullptr, &job);
    qelOptionListFreeAndClear(&job.reply);
    return s;
}

// ---- the run --------------------------------------------------------------------

// Options 41, 62 and 63: the armor parser echoes the lines of clear-signed
// messages (41, 62) or key blocks (63), and the job keeps them.
QELStatus askForTextLines(DecodeJob &job)
{
    std::int32_t armoredLiteral = 0, clearSigned = 0, keyBlocks = 0;
    QELStatus s = 0;
    if ((s = qelJobIntOption(job.options, QELOption_Kind41, 0, &armoredLiteral)) != 0 ||
        (s = qelJobIntOption(job.options, QELOption_Kind62, 0, &clearSigned)) != 0 ||
        (s = qelJobIntOption(job.options, QELOption_Kind63, 0, &keyBlocks)) != 0)
        return s;
    if (armoredLiteral == 0 && clearSigned == 0 && keyBlocks == 0)
        return 0;
    job.parseArmoredLiteral = armoredLiteral != 0;
    if ((job.textLines = qelByteFifoDescriptor()->create(job.context)) == nullptr)
        return QELError_OutOfMemory;
    std::uint8_t on = 1;
    if ((armoredLiteral != 0 || clearSigned != 0) &&
        (s = qelPipeAnnotate(job.head, nullptr, QELAnnotation_ArmorClearSignedAsText, &on, 1)) != 0)
        return s;
    if (keyBlocks != 0)
        s = qelPipeAnnotate(job.head, nullptr, QELAnnotation_ArmorKeyBlocksAsText, &on, 1);
    return s;
}

QELStatus body(DecodeJob &job)
{
    void *pointer = nullptr;
    QELStatus s = qelOptionListGetValues(job.options, QELOption_TargetKeyDB, false, "%p", &pointer);
    if (s != 0)
        return s;
    job.searchDB = static_cast<QELKeyDB *>(pointer);
    if ((s = qelOptionListGetValues(job.options, QELOption_KeyDB, false, "%p", &pointer)) != 0)
        return s;
    job.importDB = static_cast<QELKeyDB *>(pointer);
    if ((s = qelJobGetPassphrase(job.context, job.options, job.passphrase)) != 0)
        return s;
    std::int32_t flag = 0;
    if ((s = qelJobIntOption(job.options, QELOption_SendKeysFound, 0, &flag)) != 0)
        return s;
    job.reportKeys = flag != 0;
    if ((s = qelJobIntOption(job.options, QELOption_StopAfterHeader, 0, &flag)) != 0)
        return s;
    job.stopAfterFirst = flag != 0;
    if ((s = qelJobIntOption(job.options, QELOption_Kind42, 0, &flag)) != 0)
        return s;
    job.decodePlainText = flag != 0;
    if ((s = qelJobIntOption(job.options, QELOption_TextMode, -1, &job.textMode)) != 0 ||
        (s = qelJobIntOption(job.options, QELOption_OutputLineEnd, QELLineEnd_LF, &job.lineEnd)) != 0 ||
        (s = qelJobIntOption(job.options, QELOption_AppendOutput, 0, &flag)) != 0)
        return s;
    job.append = flag != 0;
    QELOptionItem item{};
    if ((s = qelOptionListFindOneOptional(job.options, QELOption_DecompressionLimit, 0, &item)) != 0)
        return s;
    job.limitSet = item.kind != 0;
    job.limit = item.value;
    if ((s = qelOptionListFindOneOptional(job.options, QELOption_DetachedSignature, 0, &item)) != 0)
        return s;
    job.callerData = item.kind != 0;
    std::int32_t format = 0;
    if ((s = qelJobIntOption(job.options, QELOption_InputFormat, 0, &format)) != 0)
        return s;
    if ((s = qelJobOpenInput(job.context, job.options, false, false, false, job.input)) != 0)
        return s;
    if (format >= 10000)
        return runCertificates(job, format);

    QELJobOutputKind chosen{};
    if ((s = qelJobOutputChoice(job.options, &chosen)) != 0)
        return s;
    job.outputGiven = chosen != QELJobOutputKind::None;
    if (!job.outputGiven && job.handler == nullptr)
        return QELError_BadParams;
    if (qelDecodeChainBuild(job.context, &job.head, job.settings, nullptr, &job.callbacks, &job) == nullptr)
        return QELError_OutOfMemory;
    if ((s = askForTextLines(job)) != 0)
        return s;
    if ((s = qelJobPumpInput(job.input, job.head, progressProc, &job)) != 0 || (s = endSection(job)) != 0)
        return s;
    if (job.skipped)
        return QELError_NothingDecrypted;
    // Markers, packets of unknown tags, text without a message: nothing was
    // read, which a status of 0 would not say.
    return !job.delivered && job.inputDone != 0 ? QELError_NothingDecoded : 0;
}

// A callback the reader's modules call, which hold no exceptions: memory
// that runs out in one is its status, never an exception that unwinds
// through the modules and leaves what they hold behind.
template <auto Callback>
struct NoThrow;
template <typename... Args, QELStatus (*Callback)(Args...)>
struct NoThrow<Callback> {
    static QELStatus call(Args... args) noexcept
    {
        return qel::noThrow([&]() -> QELStatus { return Callback(args...); });
    }
};

QELStatus qelDecodeJobRun(DecodeJob &job)
{
    QELStatus s = qelOptionListCheckTypes(job.options, kAccepted, std::size(kAccepted));
    if (s != 0)
        return s;
    if ((s = qelSettingsCopy(qelContextGetSettings(job.context), &job.settings)) != 0)
        return s;
    job.callbacks = {report,
                     NoThrow<qelDecodeJobSectionReply>::call,
                     NoThrow<openOutput>::call,
                     NoThrow<detachedData>::call,
                     NoThrow<signatureResult>::call,
                     NoThrow<decrypt>::call,
                     NoThrow<observe>::call};
    if ((s = qelJobGetEventHandler(job.options, &job.handler, &job.userValue, &job.progress)) != 0)
        return s;
    s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendInitial(job.context, r, job.handler, job.userValue);
    });
    if (s == 0)
        s = body(job);
    if (s == 0)
        s = job.verdictRefused;
    // The chain goes first: the reader's slot holds only a tap, and the
    // outputs are the job's to finish.
    if (job.head != nullptr) {
        qelPipeDestroy(job.head);
        job.head = nullptr;
    }
    (void)endDiversion(job);
    if (s == QELError_StopAfterHeader)
        s = 0;
    // Lines echoed after the last content (a signature's closing lines)
    // still belong to the output.
    if (s == 0)
        s = writeTextLines(job);
    s = finishOutput(job, s);
    job.passphrase.wipe();
    // A failing run says so before its end; a verdict stands only when the
    // run returns 0.
    if (s != 0)
        (void)event(job, [&](QELEventReplyOut r) {
            return qelEventSendError(job.context, r, job.handler, job.userValue, s, nullptr);
        });
    const QELStatus final = event(job, [&](QELEventReplyOut r) {
        return qelEventSendFinal(job.context, r, job.handler, job.userValue);
    });
    if (s == 0)
        s = final;
    // The key step: the keys of the input go into option 33's database only
    // now, when the run succeeded and the handler accepted its end: a run
    // that fails, at any event, Final included, adds nothing. The file step
    // follows; until then no output file changed. A failure at either step
    // is the run's status: the key additions are taken back and no file
    // changes.
    // The outputs the file step commits are gathered first: memory running
    // out after the key step would leave its keys in a run that failed.
    std::vector<QELJobOutput *> outputs;
    try {
        outputs = finishedOutputs(job);
    } catch (const std::bad_alloc &) {
        if (s == 0)
            s = QELError_OutOfMemory; // the outputs are discarded with the job
    }
    if (s == 0 && !job.undoTaken && (job.staged != nullptr || job.stagedCRLs != nullptr))
        job.undoTaken = (s = job.undo.take(job.importDB)) == 0;
    // Key blocks may carry CRLs (a key ring's, under their CA's key): those
    // are settled as the CRLs of X.509 input are, so that the marks follow
    // them on either road.
    if (s == 0 && job.staged != nullptr && !job.stagedApplied)
        s = qelKeyDBHoldsCRLs(job.staged) ? addCRLs(job, job.staged) : qelKeyDBMoveKeys(job.staged, job.importDB);
    if (s == 0 && job.stagedCRLs != nullptr)
        s = addCRLs(job, job.stagedCRLs);
    const QELJobEvents events{job.context, job.handler, job.userValue};
    s = qelJobCommitOutputs(outputs, s, &events);
    if (s != 0 && job.undoTaken) {
        job.undo.restore(job.importDB);
        job.undoTaken = false;
    }
    return s;
}

} // namespace
} // namespace qel::decode

QELStatus qelDecode(QELContext *context, QELOptionList *first, ...)
{
    QEL_ENTER();
    QEL_MERGE_OPTIONS(merged, context, first);
    if (!qelContextIsValid(context))
        return QELError_BadParams;
    if (merged.error != QELError_NoErr)
        return merged.error;
    QELOptionList *options = merged.list.get();
    qel::decode::DecodeJob job;
    job.context = context;
    job.options = options;
    const QELStatus s = qel::noThrow([&]() -> QELStatus { return qel::decode::qelDecodeJobRun(job); });
    // A run cut short where memory ran out with no status to carry it takes
    // back what it changed in option 33's database all the same.
    if (s != 0 && job.undoTaken)
        job.undo.restore(job.importDB);
    return s;
}

QELOptionList *qelOptionDecompressionLimit(QELContext *context, std::uint64_t maxBytes)
{
    if (!qelContextIsValid(context))
        return nullptr;
    return qelOptionNewValue(context, QELOption_DecompressionLimit, &maxBytes, sizeof maxBytes, nullptr);
}
