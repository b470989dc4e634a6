// The decode job's state, which its files share: the job itself and its
// outputs (qelDecodeJob.cpp), its signature verdicts (qelDecodeJobSigner.cpp)
// and its certificate input (qelDecodeJobCertInput.cpp).
#pragma once

#include "qelAnnotationReaderInternal.h"
#include "qelByteFifoInternal.h"
#include "qelJobIOInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelOptionListInternal.h"
#include "qelSettingsInternal.h"
#include "qelTextFilterModuleInternal.h"

#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeySet.h"

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

struct QELKeyObject;
struct QELSigItem;

namespace qel::decode {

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

// Every event's answer is kept until the next event, then freed.
template <typename Send>
std::int32_t event(DecodeJob &job, Send &&send)
{
    qelOptionListFreeAndClear(&job.reply);
    return send(&job.reply);
}

// qelDecodeJob.cpp
QELStatus askPassphrase(DecodeJob &job, bool conventional, QELKeySet *locked);
QELStatus openSink(DecodeJob &job, QELOptionList *choice, bool text, bool secure);
QELStatus stage(DecodeJob &job, QELKeyDB *found, QELKeyDB **into);
QELStatus applyKeysReadSoFar(DecodeJob &job);
bool broughtByTheRun(const DecodeJob &job, QELKeyObject *key);

// qelDecodeJobSigner.cpp
void signerStanding(QELKeyObject *key, QELKeyDB *staged, std::int32_t minimum, QELEventSignature &verdict);
QELStatus signatureResult(void *data, const QELSigItem *item, const std::uint8_t *digest);

// qelDecodeJobCertInput.cpp
QELStatus runCertificates(DecodeJob &job, std::int32_t format);
// At the end of a run that succeeded: the CRLs join option 33's database,
// after the certificates, and mark what they revoke there; the keys whose
// marks changed have their validity propagated again.
QELStatus addCRLs(DecodeJob &job, QELKeyDB *staged);

} // namespace qel::decode
