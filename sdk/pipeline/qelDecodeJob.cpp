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
#include "qelCheckWatchInternal.h"
#include "qelContextInternal.h"
#include "qelDERElementInternal.h"
#include "qelDecodeJobInternal.h"
#include "qelDevNullModuleInternal.h"
#include "qelEventInternal.h"
#include "qelFileOpenInternal.h"
#include "qelHelpers.h"
#include "qelJobIOInternal.h"
#include "qelJobReadInputInternal.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyDBOpenInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyManInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelOptionListInternal.h"
#include "qelPemDecoderInternal.h"
#include "qelSessionKeyItemInternal.h"
#include "qelSettingsInternal.h"
#include "qelSigItemInternal.h"
#include "qelTextFilterModuleInternal.h"
#include "qelVarMemoryModuleInternal.h"
#include "qelWipe.h"

#include "qelEnumeratedSet.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyID.h"
#include "qelKeyIter.h"
#include "qelKeyObj.h"
#include "qelKeyProperty.h"
#include "qelKeyPropertyInternal.h"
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

QELDecodeJobSeams &qelDecodeJobSeams()
{
    static QELDecodeJobSeams seams{};
    return seams;
}

std::uint64_t qelDecodeDerElementLength(const std::uint8_t *bytes, std::uint64_t length)
{
    // BER as well: streamed PKCS #7 has constructed elements of indefinite
    // length, each closed by two zero octets after its contents.
    static constexpr qel::DERRules kRules{
        .maxLengthOctets = 8, .indefinite = qel::DERIndefinite::Open, .maxOpen = QELDecodeMaxBerNesting};
    qel::ByteCursor in(bytes, static_cast<std::size_t>(length));
    qel::DERElement element;
    return qel::readDERElement(in, kRules, element) ? element.whole.size() : 0;
}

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

struct DecodeJob;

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

// ---- the job ------------------------------------------------------------------

struct KeySetRelease {
    void operator()(QELKeySet *set) const
    {
        if (set != nullptr)
            (void)qelKeySetRelease(set);
    }
};
using OwnedSet = std::unique_ptr<QELKeySet, KeySetRelease>;

struct DecodeJob {
    QELContext *context = nullptr;
    bool inClearText = false; // within clear-signed text
    QELOptionList *options = nullptr;
    QELOptionList *reply = nullptr; // the last event's answer
    QELDecodeCallbacks callbacks{};
    QELSettings *settings = nullptr;
    QELPipeModule *head = nullptr;
    QELEventHandler handler = nullptr;
    void *userValue = nullptr;
    bool progress = false;
    QELJobInput input;
    QELOptionList *detachedAnswer = nullptr; // the handler's answer naming the detached data
    // Option 20 of the call: the caller's data of a detached signature,
    // and the input holds nothing but signatures over it.
    bool callerData = false;
    bool detachedScope = false; // the open signature scope is detached

    // Output.
    bool outputGiven = false;
    // The input's pieces (each outermost scope: an armored message, a
    // clear-signed message, plain text, binary input) as they share the one
    // output of the options: content a signature covers shares it with no
    // other piece's. (Anyone can encrypt to a key: decrypted content is no
    // verdict on who wrote it.)
    bool pieceCovered = false;
    bool pieceWrote = false;
    bool sharedWritten = false; // by an earlier piece
    bool sharedCovered = false; // by an earlier piece a verdict covers
    bool append = false;
    std::int32_t lineEnd = QELLineEnd_LF;
    QELPipeModule *sink = nullptr;     // the current output chain, the job's
    std::unique_ptr<QELJobOutput> output;
    // Outputs finished: none is committed (no file of them changes) until
    // the whole run has succeeded and the handler has accepted its end.
    std::vector<std::unique_ptr<QELJobOutput>> finished;
    QELPipeModule *diverted = nullptr; // key material or discarded text, instead of `sink`
    bool keyMaterial = false;

    // Bounds.
    std::uint64_t inputDone = 0;
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    bool limitSet = false; // else the default rule

    // Keys and secrets.
    QELKeyDB *searchDB = nullptr;
    QELKeyDB *offeredDB = nullptr;     // from the answer to a Signature event
    QELKeyDB *importDB = nullptr;      // option 33
    // The key material read so far (keys, or certificates), and the CRLs
    // of certificate input, added to option 33's database only when the
    // whole run succeeded: a failed run adds nothing.
    QELKeyDB *staged = nullptr;
    QELKeyDB *stagedCRLs = nullptr;
    // Once a verdict followed key material, the keys read so far joined
    // option 33's database then (under the undo), and each block read since
    // joins it as it is read: `staged` still says which came from the input.
    bool stagedApplied = false;
    // The keys of option 33's database that the run brought and that it did
    // not hold before: a signature by one of them is one from the input.
    std::unordered_set<QELKeyObject *> broughtKeys;
    // What the run changes in option 33's database (checks made there
    // included), taken back when it fails: taken at the key step, or
    // earlier when a verdict reads a key held there.
    QELKeyDBAddUndo undo;
    bool undoTaken = false;
    bool reportKeys = false;
    // A handler's failure of a Signature event, which the signature reader
    // does not always carry back: the run ends with it all the same (and
    // so adds no key).
    QELStatus verdictRefused = 0;
    QELJobPassphrase passphrase;
    bool skipped = false;              // encrypted data no key opened
    // Content, a signature, key material or a section put before the
    // handler: a run of non-empty input without any of them read nothing.
    bool delivered = false;

    // Analysis.
    std::int32_t state = 1;
    bool endPending = false;
    std::int32_t kind = 0;
    std::int32_t sections = 0;
    std::int32_t depth = 0;
    std::int32_t sectionDepth = 0;
    std::uint64_t value = 0;
    std::uint8_t format = 0;
    bool stopAfterFirst = false;
    bool decodePlainText = false;
    std::int32_t textMode = -1; // -1: the literal's own format

    // Text lines (options 41, 62, 63): the armor parser's own lines of the
    // blocks it echoes, kept until an output opens and then written into it
    // in place of the content parsed from them.
    QELFifo *textLines = nullptr;
    bool textSeen = false;
    bool parseArmoredLiteral = false;

    ~DecodeJob()
    {
        if (head != nullptr)
            qelPipeDestroy(head);
        if (diverted != nullptr)
            qelPipeDestroy(diverted);
        if (sink != nullptr)
            qelPipeDestroy(sink);
        qelOptionListFreeAndClear(&reply);
        qelOptionListFreeAndClear(&detachedAnswer);
        if (settings != nullptr)
            qelSettingsFree(settings);
        if (textLines != nullptr)
            qelFifoDestroy(qelByteFifoDescriptor(), textLines);
        for (QELKeyDB *db : {staged, stagedCRLs})
            if (db != nullptr)
                static_cast<void>(qelKeyDBRelease(db));
    }
};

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

// Every event's answer is kept until the next event, then freed.
template <typename Send>
std::int32_t event(DecodeJob &job, Send &&send)
{
    qelOptionListFreeAndClear(&job.reply);
    return send(&job.reply);
}

// Asks the handler for a passphrase (for the locked keys, or for
// conventional encryption) and takes it from the answer.
QELStatus askPassphrase(DecodeJob &job, bool conventional, QELKeySet *locked)
{
    const QELStatus s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendPassphrase(job.context, r, job.handler, job.userValue, conventional, locked);
    });
    return s != 0 ? s : qelJobGetPassphrase(job.context, job.reply, job.passphrase);
}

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

// At the end of a run that succeeded: the CRLs join option 33's database,
// after the certificates, and mark what they revoke there; the keys whose
// marks changed have their validity propagated again.
QELStatus addCRLs(DecodeJob &job, QELKeyDB *staged);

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

// ---- signatures ------------------------------------------------------------------

// The signer in a database; a subkey only when its key binds it. A subkey
// that has since expired or been revoked still made the signature: its state
// goes beside the verdict, as for a key. `consenting` asks for a signer that
// may be credited (a key, or a subkey with its back-signature) among all
// keys of the ID; otherwise the first key of the ID is taken.
QELKeyObject *findSigner(QELKeyDB *db, const QELKeyID &id, bool consenting)
{
    if (db == nullptr)
        return nullptr;
    if (consenting)
        return qelKeyDBFindConsentingSigner(db, &id);
    QELKeyObject *key = nullptr;
    if (qelKeyDBFindKey(db, &id, &key) != 0 || key == nullptr)
        return nullptr;
    if (qelKeyObjTopKey(key) != key && !qelKeyObjIsUsableSubKey(key, false, true))
        return nullptr;
    return key;
}

// The signer in the databases a signature is checked against, in their
// order: the search database, the one the handler offered, then the keys
// read earlier in this input (`fromInput`). Another key may bind someone
// else's subkey without its consent, and its copy must not hide the owner's
// in any of them, so a signer that may be credited is sought in all of them
// first; only when there is none does the first key of the ID answer (and
// the subkey's missing consent is then reported).
QELKeyObject *locateSigner(const DecodeJob &job, QELKeyDB *db, const QELKeyID &id, bool &fromInput)
{
    for (const bool consenting : {true, false}) {
        QELKeyObject *key = findSigner(db, id, consenting);
        if (key == nullptr && db != job.offeredDB)
            key = findSigner(job.offeredDB, id, consenting);
        fromInput = false;
        if (key == nullptr) {
            key = findSigner(job.staged, id, consenting);
            fromInput = key != nullptr;
        }
        if (key != nullptr)
            return key;
    }
    return nullptr;
}

// A key or subkey that may be credited with a signature: a key its own
// self-signature binds, or a subkey its key binds with the subkey's consent.
bool mayBeCredited(QELKeyObject *k)
{
    QELKeyObject *top = qelKeyObjTopKey(k);
    if (top == nullptr || (top != k && !(qelKeyObjIsUsableSubKey(k, false, true) && qelKeyObjSubKeyMaySign(k))))
        return false;
    return qelKeyHasValidSelfSig(top);
}

// The key or subkey of `in` with the fingerprint (another copy of the same
// key) for which `wanted` holds, skipping `other`; null when none.
template <typename Wanted>
QELKeyObject *copyWithFingerprint(QELKeyDB *in, const std::uint8_t *fp, QELKeyObject *other, Wanted &&wanted)
{
    if (in == nullptr)
        return nullptr;
    for (QELKeyObject *k = qelKeyDBNextWithID(in, fp + 12, nullptr); k != nullptr;
         k = qelKeyDBNextWithID(in, fp + 12, k)) {
        std::uint8_t mine[20];
        if (k != other && qelKeyObjIsLive(k) && !qelKeyObjIsX509NameEntry(k) && qelKeyObjIsKeyOrSubKey(k) &&
            qelKeyObjFingerprint(k, mine) == 20 && std::memcmp(mine, fp, 20) == 0 && wanted(k))
            return k;
    }
    return nullptr;
}

// The signer a signature's issuer fingerprint names, in the databases a
// signature is checked against, in their order: a copy that may be credited
// (another key may bind someone else's subkey); null when none holds one,
// and the search by key ID then says why.
QELKeyObject *signerNamed(const DecodeJob &job, QELKeyDB *db, const QELSigItem *item, bool &fromInput)
{
    const qel::packet::SigView view = qelSigItemView(item);
    if (view.issuerFingerprint.size() != 20)
        return nullptr;
    for (QELKeyDB *in : {db, job.offeredDB, job.staged})
        if (QELKeyObject *k = copyWithFingerprint(in, view.issuerFingerprint.data(), nullptr, mayBeCredited)) {
            fromInput = in == job.staged && in != db && in != job.offeredDB;
            return k;
        }
    return nullptr;
}

// A key read from the input that may not be credited, where a database of
// the run holds the same key bound by its owner: the copy the run made to
// carry a revocation certificate that came alone (or a key block stripped of
// its self-signatures) stands for the key held, which the key step merges
// it into. Option 33's database is read from here on under the run's undo,
// so that a run that fails takes back the checks made there.
QELStatus heldInstead(DecodeJob &job, QELKeyDB *db, QELKeyObject *&key, bool &fromInput)
{
    std::uint8_t fp[20];
    if (!fromInput || mayBeCredited(key) || qelKeyObjFingerprint(key, fp) != 20)
        return 0;
    for (QELKeyDB *in : {db, job.offeredDB, job.importDB}) {
        if (in != nullptr && in == job.importDB && !job.undoTaken) {
            if (QELStatus s = job.undo.take(in); s != 0)
                return s;
            job.undoTaken = true;
        }
        if (QELKeyObject *held = copyWithFingerprint(in, fp, nullptr, mayBeCredited)) {
            fromInput = false;
            key = held;
            return 0;
        }
    }
    return 0;
}

// A signature that names no fingerprint and fails with the first key of its
// ID may have been made by another key of the ID: each that may be
// credited is tried, and the one it verifies with is the signer (found
// good); `first` when none.
QELKeyObject *verifyingKeyOfTheID(QELKeyObject *first, const QELSigItem *item, const std::uint8_t *digest)
{
    QELKeyDB *db = qelKeyObjKeyDB(first);
    const std::uint8_t *id = qelKeyObjKeyInfo(first)->keyID;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k)) {
        if (k == first || !qelKeyObjIsLive(k) || qelKeyObjIsX509NameEntry(k) || !qelKeyObjIsKeyOrSubKey(k) ||
            !mayBeCredited(k))
            continue;
        if (qelSigItemVerify(item, k, digest) == 1)
            return k;
    }
    return first;
}

// The signer's standing for a Signature event: its validity and flags, and
// whether it is good enough against the job's minimum validity.
void signerStanding(QELKeyObject *key, QELKeyDB *staged, std::int32_t minimum, QELEventSignature &verdict)
{
    QELKeyObject *top = qelKeyObjTopKey(key);
    std::uint8_t revoked = 0, disabled = 0, expired = 0;
    if (qelKeyObjNumberPropertyLocal(top, QELProperty_Validity, &verdict.validity) != 0)
        verdict.validity = 0;
    // The state of the signing part: a subkey is revoked or expired with its
    // key, and on its own.
    for (QELKeyObject *part : {top, key}) {
        std::uint8_t value = 0;
        if (qelKeyObjBoolPropertyLocal(part, QELProperty_IsRevoked, &value) == 0 && value)
            revoked = 1;
        if (qelKeyObjBoolPropertyLocal(part, QELProperty_IsExpired, &value) == 0 && value)
            expired = 1;
        // A revocation the run read earlier in its input joins the key only
        // at the key step, but counts from where it was read: the input is
        // read in order, as if each key block were imported as it comes.
        std::uint8_t fp[20];
        if (staged != nullptr && qelKeyObjFingerprint(part, fp) == 20 &&
            copyWithFingerprint(staged, fp, part, [](QELKeyObject *copy) {
                std::uint8_t revokedCopy = 0;
                return qelKeyObjBoolPropertyLocal(copy, QELProperty_IsRevoked, &revokedCopy) == 0 && revokedCopy;
            }) != nullptr)
            revoked = 1;
    }
    (void)qelKeyObjBoolPropertyLocal(top, QELProperty_IsDisabled, &disabled);
    verdict.key = key;
    verdict.keyRevoked = revoked;
    verdict.keyDisabled = disabled;
    verdict.keyExpired = expired;
    verdict.keyValidEnough = !revoked && !disabled && !expired && verdict.validity >= minimum;
}

// A verdict goes to the handler only when every question it was made of
// could be answered: a check or propagation memory failed (the watch saw
// it) fails the run instead.
QELStatus sendVerdict(DecodeJob &job, const QELEventSignature &verdict, const QELCheckWatch &watch)
{
    if (watch.failure() != 0)
        return watch.failure();
    const QELStatus s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendSignature(job.context, r, job.handler, job.userValue, verdict);
    });
    if (s != 0 && job.verdictRefused == 0)
        job.verdictRefused = s;
    return s;
}

QELStatus signatureResult(void *data, const QELSigItem *item, const std::uint8_t *digest)
{
    auto &job = *static_cast<DecodeJob *>(data);
    job.delivered = true;
    if (job.handler == nullptr)
        return 0;
    const QELCheckWatch watch;
    QELKeyID id{};
    if (qelSigItemSignerKeyID(item, &id) != 0) {
        // A signature that cannot be read is a bad one, reported under the
        // key ID it names as far as it reads.
        id = qelSigItemStatedKeyID(item);
        digest = nullptr;
    }
    std::int32_t minimum = 0;
    QELStatus s = qelJobIntOption(job.options, QELOption_MinKeySize, 0, &minimum);
    if (s == 0)
        s = applyKeysReadSoFar(job);
    if (s != 0)
        return s;
    QELKeyDB *tried = nullptr;
    QELKeyDB *db = job.searchDB;
    for (;;) {
        QELEventSignature verdict{};
        static_assert(sizeof verdict.signerKeyID == sizeof id);
        std::memcpy(verdict.signerKeyID, &id, sizeof id);
        verdict.creationTime = qelSigItemCreationTime(item);
        // Keys read earlier in this input are checked against what follows
        // them, but a message cannot vouch for itself: such a signer is
        // reported as one from the input, never valid enough, whatever
        // validity the staging database would give it.
        bool fromInput = false;
        QELKeyObject *key = signerNamed(job, db, item, fromInput);
        const bool named = key != nullptr;
        if (key == nullptr)
            key = locateSigner(job, db, id, fromInput);
        if (key != nullptr && (s = heldInstead(job, db, key, fromInput)) != 0)
            return s;
        // A signature that names no fingerprint is tried with the first key
        // of its ID, then with the others; what the trial said of the key
        // chosen is the verdict's check (one check per signature).
        QELKeyObject *checkedWith = nullptr;
        std::int32_t checkedAs = 0;
        if (key != nullptr && !named && digest != nullptr) {
            checkedWith = key;
            checkedAs = qelSigItemVerify(item, key, digest);
            if (checkedAs == 0) {
                key = verifyingKeyOfTheID(key, item, digest);
                if (key != checkedWith) {
                    checkedWith = key;
                    checkedAs = 1;
                }
            }
        }
        // A key the run itself brought is one from the input, wherever
        // it is found now.
        fromInput = fromInput || broughtByTheRun(job, key);
        if (key != nullptr) {
            signerStanding(key, job.staged, minimum, verdict);
            // A key no valid self-signature binds signs nothing valid: its
            // owner never said it is theirs (or the statement was
            // stripped, with the expiry it carried).
            if (!qelKeyHasValidSelfSig(qelKeyObjTopKey(key))) {
                if (watch.failure() != 0)
                    return watch.failure();
                if ((s = event(job, [&](QELEventReplyOut r) {
                         return qelEventSendWarning(job.context, r, job.handler, job.userValue,
                                                    QELError_KeyNotSelfSigned, qelKeyObjTopKey(key));
                     })) != 0)
                    return s;
                verdict.keyValidEnough = 0;
                verdict.validity = 0;
                verdict.keyFromInput = fromInput ? 1 : 0;
                return sendVerdict(job, verdict, watch);
            }
            if (fromInput) {
                verdict.keyFromInput = 1;
                verdict.keyValidEnough = 0;
                verdict.validity = 0;
            }
            // A subkey's signature speaks for its key only with the
            // subkey's consent (its back-signature), the rule its own
            // signing follows: the handler hears why, and the signature is
            // a failed check.
            if (qelKeyObjTopKey(key) != key && !qelKeyObjSubKeyMaySign(key)) {
                if (watch.failure() != 0)
                    return watch.failure();
                if ((s = event(job, [&](QELEventReplyOut r) {
                         return qelEventSendWarning(job.context, r, job.handler, job.userValue,
                                                    QELError_KeyUnusableForSignature, key);
                     })) != 0)
                    return s;
                verdict.keyValidEnough = 0;
                digest = nullptr;
            }
            // No digest: the signed data could not be hashed, which is a
            // failed check, never a good one.
            const std::int32_t checked = digest == nullptr     ? 0
                                         : key == checkedWith ? checkedAs
                                                              : qelSigItemVerify(item, key, digest);
            if (checked == 1 || checked == 0) {
                verdict.checked = 1;
                verdict.verified = checked == 1 ? 1 : 0;
            } else if (checked != QELError_KeyUnusableForSignature) {
                return checked;
            }
            return sendVerdict(job, verdict, watch);
        }
        if ((s = sendVerdict(job, verdict, watch)) != 0)
            return s;
        void *offered = nullptr;
        if ((s = qelOptionListGetValues(job.reply, QELOption_TargetKeyDB, false, "%p", &offered)) != 0)
            return s;
        if (offered == nullptr || offered == tried || offered == job.searchDB)
            return 0;
        tried = static_cast<QELKeyDB *>(offered);
        job.offeredDB = tried;
        db = tried;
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

// What one certificate element carried, its blocks freed with it.
struct CertElement {
    QELCertImportResult r;
    CertElement() = default;
    CertElement(const CertElement &) = delete;
    CertElement &operator=(const CertElement &) = delete;
    ~CertElement() { clear(); }
    void clear()
    {
        for (std::uint8_t *block : {r.certificates, r.crls})
            if (block != nullptr)
                (void)qelMemFree(block);
        r = QELCertImportResult{};
    }
};

// The import, asking for a passphrase while an enveloped layer's key wants
// one. A handler that answers without a passphrase ends the asking with the
// refusal: retrying with none would ask for ever.
QELStatus importWithPassphrase(DecodeJob &job, const std::uint8_t *der, std::uint64_t length, std::int32_t format,
                               CertElement &element)
{
    const auto import = qelDecodeJobSeams().certImport;
    for (;;) {
        element.clear();
        QELOptionList *secret = nullptr;
        const QELJobPassphrase &p = job.passphrase;
        // Option 21's session key opens OpenPGP data only.
        if (p.bytes != nullptr && !p.other && (secret = qelJobPassphraseOption(job.context, p)) == nullptr)
            return QELError_OutOfMemory;
        QELStatus s = import(job.context, der, length, format, job.searchDB, secret, &element.r);
        if (s != QELError_BadPassphrase || job.handler == nullptr)
            return s;
        OwnedSet locked;
        if (element.r.locked != nullptr) {
            QELKeySet *set = nullptr;
            if ((s = qelEnumeratedSetFromObject(element.r.locked, &set)) != 0)
                return s;
            locked.reset(set);
        }
        if ((s = askPassphrase(job, false, locked.get())) != 0)
            return s;
        if (job.passphrase.bytes == nullptr)
            return QELError_BadPassphrase;
    }
}

QELStatus addCRLs(DecodeJob &job, QELKeyDB *staged)
{
    QELKeySet *added = nullptr;
    QELStatus s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(staged), job.importDB, &added);
    if (s == 0 && added != nullptr)
        s = qelKeySigSettleCRLs(added);
    if (added != nullptr)
        (void)qelKeySetRelease(added);
    return s;
}

// One element: imported, its signature reported, its certificates and CRLs
// staged for option 33's database, and its CRLs (else its certificates)
// written to the output.
QELStatus importCertElement(DecodeJob &job, const std::uint8_t *der, std::uint64_t length, std::int32_t format,
                            std::int32_t minimum)
{
    const QELDecodeJobSeams &seams = qelDecodeJobSeams();
    CertElement element;
    QELStatus s = importWithPassphrase(job, der, length, format, element);
    if (s != 0)
        return s;
    const QELCertImportResult &r = element.r;
    if (r.isSigned) {
        QELEventSignature verdict{};
        if (r.signerKey != nullptr) {
            QELKeyID id{};
            if ((s = qelKeyIDFromKey(r.signerKey, &id)) != 0)
                return s;
            static_assert(sizeof verdict.signerKeyID == sizeof id);
            std::memcpy(verdict.signerKeyID, &id, sizeof id);
            signerStanding(r.signerKey, job.staged, minimum, verdict);
            verdict.checked = r.checked;
            verdict.verified = r.verified;
        }
        s = event(job, [&](QELEventReplyOut reply) {
            return qelEventSendSignature(job.context, reply, job.handler, job.userValue, verdict);
        });
        if (s != 0)
            return s;
    }
    if (r.certificates != nullptr) {
        QELKeyDB *found = nullptr;
        if ((s = seams.importCertificates(job.context, r.certificates, r.certificatesLength, job.importDB,
                                          &found)) != 0)
            return s;
        if (found != nullptr && (s = stage(job, found, &job.staged)) != 0)
            return s;
    }
    // A CRL's issuer may be in option 33's database or among the
    // certificates of this run: it is checked with the key of every
    // certificate of its issuer's name either holds.
    if (r.crls != nullptr) {
        QELKeyDB *found = nullptr;
        QELStatus unverified = 0;
        s = seams.importCRLs(job.context, r.crls, r.crlsLength, job.importDB, job.staged, &found, &unverified);
        // A CRL signed by an algorithm this database does not verify, or
        // that no certificate held verifies, is passed over, so that the
        // certificates beside it still arrive; the handler hears why.
        if (s == 0 || s == QELError_UnsupportedAlgorithm) {
            const QELStatus passedOver[] = {s, unverified};
            s = 0;
            for (const QELStatus why : passedOver)
                if (why != 0 && s == 0)
                    s = event(job, [&](QELEventReplyOut reply) {
                        return qelEventSendWarning(job.context, reply, job.handler, job.userValue, why, nullptr);
                    });
        }
        if (s == 0 && found != nullptr)
            s = stage(job, found, &job.stagedCRLs);
        else if (found != nullptr)
            static_cast<void>(qelKeyDBRelease(found)); // ours, and not staged
        if (s != 0)
            return s;
    }
    const std::uint8_t *out = r.crls != nullptr ? r.crls : r.certificates;
    const std::uint64_t outLength = r.crls != nullptr ? r.crlsLength : r.certificatesLength;
    if (out == nullptr)
        return 0;
    // Every element of the input goes to the one output the options chose.
    if (job.sink == nullptr && (s = openSink(job, job.options, false, false)) != 0)
        return s;
    return qelPipeWriteAll(job.sink, out, outLength);
}

// X.509 and PKCS #7 input, one DER element after another, each handed to the
// certificate import.
QELStatus runCertificates(DecodeJob &job, std::int32_t format)
{
    if (job.importDB == nullptr)
        return QELError_BadParams;
    QELStatus s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendBeginSection(job.context, r, job.handler, job.userValue, 0, 0);
    });
    if (s == 0)
        s = event(job, [&](QELEventReplyOut r) {
            return qelEventSendAnalyze(job.context, r, job.handler, job.userValue, QELDecodeKind_Certificate);
        });
    if (s != 0)
        return s;
    const std::uint8_t *bytes = nullptr;
    std::uint64_t length = 0;
    std::uint8_t *owned = nullptr, *decoded = nullptr;
    std::uint64_t ownedLength = 0, decodedLength = 0;
    struct Free {
        std::uint8_t *&a, *&b;
        std::uint64_t &aLength, &bLength;
        ~Free()
        {
            qelJobFreeInput(a, aLength);
            qelJobFreeInput(b, bLength);
        }
    } release{owned, decoded, ownedLength, decodedLength};
    if ((s = qelJobReadInput(job.context, job.input, &bytes, &length, &owned)) != 0)
        return s;
    ownedLength = length;
    if (format >= 10006) {
        if ((s = qelArmorDecodePem(job.context, reinterpret_cast<const char *>(bytes), length, &decoded,
                                   &decodedLength)) != 0)
            return s;
        bytes = decoded;
        length = decodedLength;
    }
    const QELDecodeJobSeams &seams = qelDecodeJobSeams();
    if (seams.certImport == nullptr || seams.importCertificates == nullptr || seams.importCRLs == nullptr)
        return QELError_FeatureNotAvailable;
    std::int32_t minimum = 0;
    if ((s = qelJobIntOption(job.options, QELOption_MinKeySize, 0, &minimum)) != 0)
        return s;
    // Each element must be whole and take some input, so the loop ends.
    while (length != 0) {
        const std::uint64_t element = qelDecodeDerElementLength(bytes, length);
        if (element == 0)
            return QELError_BadPacketFormat;
        if ((s = importCertElement(job, bytes, element, format, minimum)) != 0)
            return s;
        bytes += element;
        length -= element;
        if (format > 10005)
            break;
    }
    return event(job, [&](QELEventReplyOut r) {
        return qelEventSendEndSection(job.context, r, job.handler, job.userValue, job.sections++);
    });
}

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

QELStatus qelDecode(QELContext *context, QELOptionList *first, ...)
{
    QEL_ENTER();
    QEL_MERGE_OPTIONS(merged, context, first);
    if (!qelContextIsValid(context))
        return QELError_BadParams;
    if (merged.error != QELError_NoErr)
        return merged.error;
    QELOptionList *options = merged.list.get();
    DecodeJob job;
    job.context = context;
    job.options = options;
    const QELStatus s = qel::noThrow([&]() -> QELStatus { return qelDecodeJobRun(job); });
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
