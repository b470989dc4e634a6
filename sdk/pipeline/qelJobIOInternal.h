// Job input, output and options: what the encode and decode jobs share to
// read their common options and set up the two ends of a chain. A file
// output changes nothing on disk until the job commits it: new content is
// written beside its file under a name no one can guess and, once the run
// has succeeded, synced and put in the file's place (renamed over a file
// that existed, with its permissions and, where allowed, owner, the old
// file kept under a backup name until every output of the run stands; put
// at a free name only while that name stays free); a file appended to is
// synced, and cut back through a descriptor of its own when the run fails.
// A buffer appended to stays the caller's until the longer one is handed
// over.
#pragma once

#include "qelEvent.h"
#include "qelPipeModuleInternal.h"

#include <cstdint>
#include <span>
#include <string>

struct QELContext;
struct QELOptionItem;
struct QELOptionList;
struct QELFileSpec;
struct QELFileReadModule;
struct QELFileObject;

// An int option's value, or `absent` when the list has none.
[[nodiscard]] QELStatus qelJobIntOption(QELOptionList *list, std::int32_t kind, std::int32_t absent,
                                        std::int32_t *out);

// ---- input -----------------------------------------------------------------

// A job's input: a file through a File Read Module, or a caller's buffer.
struct QELJobInput {
    QELFileReadModule *reader = nullptr;
    const void *buffer = nullptr;
    std::uint64_t length = 0;
    std::uint16_t openFlags = 0; // the file's open flags, line-end conversion bits included
    bool large = false;     // a file over 2^31 - 1 bytes
    bool named = false;     // `name` holds the literal name asked for
    std::string name;       // option 65, else the input file's name, else empty

    QELJobInput() = default;
    QELJobInput(const QELJobInput &) = delete;
    QELJobInput &operator=(const QELJobInput &) = delete;
    ~QELJobInput();
};

// Looks up option 1 (file spec) and option 2 (pointer and size): exactly
// one must be given; the item of the other stays empty.
[[nodiscard]] QELStatus qelJobFindInput(QELOptionList *options, QELOptionItem &file, QELOptionItem &buffer);
// The pointer and size an item carries; a null pointer with a size is
// refused.
[[nodiscard]] QELStatus qelJobItemBytes(const QELOptionItem &item, void **outBytes, std::uint64_t *outLength);

// Reads option 1 (file spec) or option 2 (pointer and size); exactly one
// must be given. With `wantName` the literal name is worked out too
// ("_CONSOLE" under option 39). `detached` opens the file for a detached
// signature's data. With `convert` a file's line ends are converted as
// option 11 asks (qelJobConvertInput puts the conversion in place).
[[nodiscard]] QELStatus qelJobOpenInput(QELContext *context, QELOptionList *options, bool wantName,
                                        bool detached, bool convert, QELJobInput &input);
// Option 11 on a text input file: every line end (CR LF, CR or LF) becomes
// LF, or CR LF with bit 2; bit 1 converts any file, bit 0 only one whose
// first bytes hold no NUL byte (text). When the input is to be converted, a
// Text Filter Module is put at `*slot` and `*slot` moves behind it, so the
// chain built there sees the converted bytes.
[[nodiscard]] QELStatus qelJobConvertInput(QELContext *context, QELJobInput &input, QELPipeModule ***slot);
// Pumps the whole input into the chain at head, ending it with expectBytes(0).
[[nodiscard]] QELStatus qelJobPumpInput(QELJobInput &input, QELPipeModule *head, QELPipeProgressProc progress,
                                        void *userValue);

// ---- output ----------------------------------------------------------------

// One output of a job: the sink put at a chain's end, and what finishing it
// needs to know. A file output keeps its file object open until the output
// is committed or discarded: the file is synced through the descriptor
// written and, appended to, cut back through a second descriptor of it
// kept until every output stands, never again by name. Discarded when
// destroyed unless committed.
struct QELJobOutput {
    QELContext *context = nullptr;
    QELPipeModule *memorySink = nullptr;
    void **allocatedOut = nullptr;
    std::uint64_t *sizeOut = nullptr;
    std::uint64_t limit = 0;
    void *previous = nullptr;        // the caller's buffer appended to; freed once the new one is handed over
    std::uint64_t previousLength = 0;
    std::uint16_t extraOpenFlags = 0; // the caller's line-end bits, passed to the file open
    bool open = false;

    QELFileObject *file = nullptr;   // the file written, open until commit or discard
    std::string given;               // the name the output was given
    QELFileSpec *target = nullptr;   // the output's file, through any links
    std::uint64_t entryDevice = 0, entryInode = 0; // `target`'s folder ...
    std::string entryName;                         // ... and its name there
    QELFileSpec *staging = nullptr;  // written beside `target`, put in its place on commit
    bool replaces = false;           // `target` existed: the staging file goes over it ...
    std::uint64_t replacedDevice = 0, replacedInode = 0; // ... which was this file when the output opened
    QELFileSpec *backup = nullptr;   // a second name of the file replaced, until every output is in place
    bool backupMoved = false;        // ... the file itself moved there (no second name to be had)
    bool backupKept = false;         // ... left standing (not put back, or not removed): to be reported
    bool appending = false;          // `target` itself, appended to ...
    std::int64_t appendedLength = 0; // ... behind this many bytes,
    int keptDescriptor = -1;         // ... through a descriptor kept to cut it back
    bool notCutBack = false;         // ... which failed: to be reported
    bool synced = false;
    std::uint64_t device = 0, inode = 0; // the file written, from its descriptor when opened
    bool placed = false;             // renamed to its name by this commit, to be taken back on a failure
    bool stagingKept = false;        // the staging file could not be removed: to be reported
    bool placedKept = false;         // the new content placed could not be taken back: to be reported

    QELJobOutput() = default;
    QELJobOutput(const QELJobOutput &) = delete;
    QELJobOutput &operator=(const QELJobOutput &) = delete;
    ~QELJobOutput();
};

// Where the file step reports a backup left standing: the job's handler.
struct QELJobEvents {
    QELContext *context = nullptr;
    QELEventHandler handler = nullptr;
    void *userValue = nullptr;
};

// Which output the options choose; more than one is QELError_BadParams.
enum class QELJobOutputKind { None, File, Buffer, AllocatedBuffer, Discard };
[[nodiscard]] QELStatus qelJobOutputChoice(QELOptionList *options, QELJobOutputKind *outKind);

// The file-open bits of option 11's line-end flags: 0x40 for bit 1, else
// 0x80 for bit 0; 0x200 for bit 2.
constexpr std::uint16_t QELJobOpen_ConvertAlways = 0x40;
constexpr std::uint16_t QELJobOpen_ConvertText = 0x80;
constexpr std::uint16_t QELJobOpen_ConvertCRLF = 0x200;
std::uint16_t qelJobLineEndOpenFlags(std::int32_t flags);

// Puts the sink the options choose at `slot` (a Dev Null sink when they
// choose none): a file (options 4, with `append` never truncated), a fixed
// caller buffer (5), a new buffer (6, in secure memory with `secure`), or
// nothing (9). `fileClass` selects a created file's permissions. With
// `append` a fixed buffer is written behind the used size in its size
// field, and a new buffer starts with a copy of the caller's present one.
// `earlier` are outputs of the same run not yet committed: one that reaches
// the same folder entry (through any symbolic links, by any spelling) is
// carried on when appending (its bytes stay in front); otherwise it is
// dropped when given the same name (the new content takes its place), and
// fails the output (QELError_FileOpFailed) when given another, as one piece
// would then be in no file. Another name of the same file (a hard link) is
// an output of its own. Every look that decides the output (the name's
// lstat, its target's, its folder's stat, the identity of the file opened)
// fails it when the call fails.
[[nodiscard]] QELStatus qelJobOpenOutput(QELContext *context, QELOptionList *options, QELPipeModule **slot,
                                         bool append, int fileClass, bool secure, QELJobOutput &output,
                                         std::span<QELJobOutput *const> earlier = {});
// After the pump: checks a fixed buffer's size or hands the new buffer over,
// asking the chain at head. A new buffer that overflowed its limit is freed
// here rather than handed over with an error the caller would not free it on.
[[nodiscard]] QELStatus qelJobFinishMemoryOutput(QELPipeModule *head, QELJobOutput &output);
// Once the sink is destroyed: a file output's bytes flushed and synced to
// its disk, before the run reports its end (a full disk fails the run
// here). Synced once; a memory output has nothing to do.
[[nodiscard]] QELStatus qelJobSyncOutput(QELJobOutput &output);
// With `status` 0: the output synced and put in place (a new file at its
// name, a replacement over its file, the folder synced after). With any
// other status, or when a step fails, the output is discarded. Returns the
// job's status.
[[nodiscard]] QELStatus qelJobCommitOutput(QELJobOutput &output, QELStatus status,
                                           const QELJobEvents *events = nullptr);
// The file step: several outputs of one run placed all or none. Each file
// to be replaced is first kept under a backup name (a hard link beside it,
// named as a staging file is; where the file takes no second name, the file
// itself renamed to that name); then new files are put at their free names,
// replacements renamed over their files (each only while its name still
// leads to the file there when its output opened; over a file moved away,
// only while its name is free), each folder synced after its rename; files
// appended to are closed last, each still reachable through a descriptor
// kept for it. The backups go only once every output is in place. When a
// step fails, every output is taken back, the last first: new files placed
// are removed, files replaced are put back from their backups, files
// appended to are cut back, staging files removed. A backup is removed only
// once the old file is back at its name, checked; a put-back that fails
// leaves it, and so does a removal that fails after success: each backup
// left is told to `events`' handler, by an Error event with the run's
// status (a failed run) or a Warning event with QELError_FileOpFailed (a
// run that succeeded), its object the backup's file spec. A failed run
// names the same way, by an Error event, whatever else it leaves: a staging
// file it could not remove (its spec), a new file it could not remove from
// its name, or a replacement it could not put the old file back over, and
// a file appended to that could not be cut back (the output's spec). A
// failed run with nobody to tell (no handler) that leaves any of these
// answers QELError_OutputLeftBehind instead of its status.
[[nodiscard]] QELStatus qelJobCommitOutputs(std::span<QELJobOutput *const> outputs, QELStatus status,
                                            const QELJobEvents *events = nullptr);
// Undoes an output: the file is closed, a file appended to is cut back to
// its old length through its kept descriptor, a staging file is removed,
// an output placed by a commit that then failed is taken back (as
// qelJobCommitOutputs says) and its backup removed once the old file is
// back. What could not be undone stays named in the output, marked, for
// qelJobCommitOutputs to report. Nothing to do once committed.
void qelJobDiscardOutput(QELJobOutput &output);

// Writes a whole buffer to the output the options choose (option 8 to
// append), as key material: created files and new buffers are private.
// With a PEM label code (QELAnnotation_PemCertificate, ...RequestCertificate
// or ...PrivateKey) and option 36 the bytes go out as a PEM block, with
// option 30's line ends. Key export and certificate output use it.
[[nodiscard]] QELStatus qelJobOutputBuffer(QELContext *context, const void *bytes, std::uint64_t length,
                                           QELOptionList *options, std::int32_t pemLabel);

// ---- options ---------------------------------------------------------------

// Option 31's handler and user value; option 32 sets the progress flag and is
// QELError_BadParams without a handler.
[[nodiscard]] QELStatus qelJobGetEventHandler(QELOptionList *options, QELEventHandler *outHandler,
                                              void **outUserValue, bool *outProgress);

// A passphrase or passkey held in secure memory, wiped when released.
struct QELJobPassphrase {
    QELContext *context = nullptr;
    std::uint8_t *bytes = nullptr;
    std::uint64_t length = 0;
    bool passkey = false;
    bool other = false;           // option 21's secret
    std::int32_t cacheTime = 0;
    bool cache = false;

    QELJobPassphrase() = default;
    QELJobPassphrase(const QELJobPassphrase &) = delete;
    QELJobPassphrase &operator=(const QELJobPassphrase &) = delete;
    ~QELJobPassphrase() { wipe(); }
    void wipe();
};

// Option 18; else 19 (passkey); option 74 the cache time; else 21. None of
// them leaves no copy and answers 0.
[[nodiscard]] QELStatus qelJobGetPassphrase(QELContext *context, QELOptionList *options,
                                            QELJobPassphrase &passphrase);
// The passphrase as a list of its own (option 18, or 19 for a passkey) in
// secure memory, for an operation that takes its secret that way; null when
// memory fails.
QELOptionList *qelJobPassphraseOption(QELContext *context, const QELJobPassphrase &passphrase);
