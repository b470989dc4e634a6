// Job input, output and options shared by the encode and decode jobs.
#include "qelJobIOInternal.h"

#include "qelArmorWriterInternal.h"
#include "qelByteFifoInternal.h"
#include "qelContextInternal.h"
#include "qelDevNullModuleInternal.h"
#include "qelEventInternal.h"
#include "qelFileObjectInternal.h"
#include "qelFileOpenInternal.h"
#include "qelFileReadModuleInternal.h"
#include "qelFileSpecInternal.h"
#include "qelFileSyncInternal.h"
#include "qelHelpers.h"
#include "qelOptionListInternal.h"
#include "qelSettingsInternal.h"
#include "qelTextFilterModuleInternal.h"
#include "qelVarMemoryModuleInternal.h"
#include "qelWipe.h"
#include "qelWriteFileModuleInternal.h"
#include "qelWriteMemoryModuleInternal.h"

#include "qelMemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QELStatus qelJobIntOption(QELOptionList *list, std::int32_t kind, std::int32_t absent, std::int32_t *out)
{
    QELOptionItem item{};
    QELStatus s = qelOptionListFindOneOptional(list, kind, 0, &item);
    if (s != 0)
        return s;
    if (item.kind == 0) {
        *out = absent;
        return 0;
    }
    return qelOptionGetInt(&item, out);
}

// ---- input -----------------------------------------------------------------

QELJobInput::~QELJobInput()
{
    if (reader != nullptr)
        (void)qelFileReadDestroy(reader); // a read-only file: closing it loses nothing
}

std::uint16_t qelJobLineEndOpenFlags(std::int32_t flags)
{
    std::uint16_t open = (flags & 2) != 0 ? QELJobOpen_ConvertAlways : (flags & 1) != 0 ? QELJobOpen_ConvertText : 0;
    if ((flags & 4) != 0)
        open |= QELJobOpen_ConvertCRLF;
    return open;
}

QELStatus qelJobFindInput(QELOptionList *options, QELOptionItem &file, QELOptionItem &buffer)
{
    QELStatus s = qelOptionListFindOneOptional(options, QELOption_InputFile, 0, &file);
    if (s == 0)
        s = qelOptionListFindOneOptional(options, QELOption_InputBuffer, 0, &buffer);
    if (s != 0)
        return s;
    if ((file.kind != 0) == (buffer.kind != 0))
        return QELError_BadParams; // no input, or two
    return 0;
}

QELStatus qelJobItemBytes(const QELOptionItem &item, void **outBytes, std::uint64_t *outLength)
{
    const QELStatus s = qelOptionGetPointerSize(&item, outBytes, outLength);
    if (s != 0)
        return s;
    return *outBytes == nullptr && *outLength != 0 ? QELError_BadParams : 0;
}

QELStatus qelJobOpenInput(QELContext *context, QELOptionList *options, bool wantName, bool detached, bool convert,
                          QELJobInput &input)
{
    QELOptionItem file{}, buffer{};
    QELStatus s = qelJobFindInput(options, file, buffer);
    if (s != 0)
        return s;
    const char *given = nullptr;
    std::int32_t console = 0;
    if (wantName) {
        if ((s = qelOptionListGetValues(options, QELOption_LiteralName, false, "%p", &given)) != 0 ||
            (s = qelJobIntOption(options, QELOption_ForYourEyesOnly, 0, &console)) != 0)
            return s;
        input.named = true;
        if (console != 0)
            input.name = "_CONSOLE";
        else if (given != nullptr)
            input.name = given;
    }
    if (file.kind != 0) {
        void *pointer = nullptr;
        if ((s = qelOptionGetPointer(&file, &pointer)) != 0)
            return s;
        const auto *spec = static_cast<const QELFileSpec *>(pointer);
        if (wantName && console == 0 && given == nullptr) {
            char name[QELFileSpecNameBufferSize];
            if ((s = qelFileSpecGetName(spec, sizeof name, name)) != 0)
                return s;
            input.name = name;
        }
        std::int64_t size = 0;
        if ((s = qelFileSpecGetSize(spec, &size)) != 0)
            return s;
        input.large = size > INT32_MAX;
        std::int32_t kind = 0;
        std::uint16_t flags = QELOpen_Read | (detached ? 0x100 : 0);
        QELOptionItem lineEnds{};
        if (convert && (s = qelOptionListFindOneOptional(options, QELOption_LineEndFlags, 0, &lineEnds)) != 0)
            return s;
        if (lineEnds.kind != 0) {
            std::int32_t value = 0;
            if ((s = qelOptionGetInt(&lineEnds, &value)) != 0)
                return s;
            flags |= qelJobLineEndOpenFlags(value);
        }
        input.openFlags = flags;
        input.reader = qelFileSpecOpenReadModule(context, spec, flags, &s, &kind);
        if (input.reader == nullptr)
            return s != 0 ? s : QELError_OutOfMemory;
        return 0;
    }
    void *bytes = nullptr;
    std::uint64_t length = 0;
    if ((s = qelOptionListGetValues(options, QELOption_InputBuffer, false, "%p%l", &bytes, &length)) != 0)
        return s;
    if (bytes == nullptr && length != 0)
        return QELError_BadParams;
    input.buffer = bytes;
    input.length = length;
    return 0;
}

QELStatus qelJobConvertInput(QELContext *context, QELJobInput &input, QELPipeModule ***slot)
{
    const std::uint16_t flags = input.openFlags;
    if (input.reader == nullptr || (flags & (QELJobOpen_ConvertAlways | QELJobOpen_ConvertText)) == 0)
        return 0;
    if ((flags & QELJobOpen_ConvertAlways) == 0) {
        // Only a text file is converted: one whose front holds no NUL byte.
        std::uint64_t seen = 0;
        const std::uint8_t *front = qelFileReadPeek(input.reader, &seen);
        if (front != nullptr && std::find(front, front + seen, 0) != front + seen)
            return 0;
    }
    const std::int32_t mode = (flags & QELJobOpen_ConvertCRLF) != 0 ? QELLineEnd_CRLF : QELLineEnd_LF;
    QELPipeModule **next = qelTextFilterModuleCreate(context, *slot, qelTextFilterIdentityMap(), false, mode);
    if (next == nullptr)
        return QELError_OutOfMemory;
    *slot = next;
    return 0;
}

QELStatus qelJobPumpInput(QELJobInput &input, QELPipeModule *head, QELPipeProgressProc progress, void *userValue)
{
    if (input.reader == nullptr)
        return qelPipePumpBuffer(head, input.buffer, input.length, progress, userValue);
    qelFileReadSetProgress(input.reader, progress, userValue);
    return qelFileReadPump(input.reader, head);
}

// ---- output ----------------------------------------------------------------

QELJobOutput::~QELJobOutput()
{
    qelJobDiscardOutput(*this);
    if (keptDescriptor >= 0)
        (void)::close(keptDescriptor); // only ever read for its length and cut
    for (QELFileSpec *spec : {staging, backup, target})
        if (spec != nullptr)
            (void)qelFileSpecFree(spec);
}

QELStatus qelJobOutputChoice(QELOptionList *options, QELJobOutputKind *outKind)
{
    *outKind = QELJobOutputKind::None;
    static constexpr std::pair<std::int32_t, QELJobOutputKind> kKinds[] = {
        {QELOption_OutputFile, QELJobOutputKind::File},
        {QELOption_OutputBuffer, QELJobOutputKind::Buffer},
        {QELOption_OutputAllocatedBuffer, QELJobOutputKind::AllocatedBuffer},
        {QELOption_DiscardOutput, QELJobOutputKind::Discard},
    };
    for (const auto &[option, kind] : kKinds) {
        QELOptionItem item{};
        QELStatus s = qelOptionListFindOneOptional(options, option, 0, &item);
        if (s != 0)
            return s;
        if (item.kind == 0)
            continue;
        if (*outKind != QELJobOutputKind::None)
            return QELError_BadParams;
        *outKind = kind;
    }
    return 0;
}

namespace {

// A path of ours, freed with its block.
struct PathOf {
    char *path = nullptr;
    explicit PathOf(const QELFileSpec *spec)
    {
        if (qelFileSpecGetPath(spec, &path) != 0)
            path = nullptr;
    }
    ~PathOf()
    {
        if (path != nullptr)
            (void)qelMemFree(path); // our copy
    }
    PathOf(const PathOf &) = delete;
    PathOf &operator=(const PathOf &) = delete;
};

// The folder entry `path` names in the end: its folder's identity and its
// last component. Outputs that reach one entry reach one file, whatever
// the names given (two spellings, a symbolic link and its target).
QELStatus entryOf(const char *path, QELJobOutput &output)
{
    std::string folder(path);
    const std::size_t slash = folder.rfind('/');
    output.entryName = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct stat st {};
    if (qelFileStat(folder.c_str(), &st) != 0)
        return QELError_FileOpFailed;
    output.entryDevice = static_cast<std::uint64_t>(st.st_dev);
    output.entryInode = static_cast<std::uint64_t>(st.st_ino);
    return 0;
}

bool sameEntry(const QELJobOutput &a, const QELJobOutput &b)
{
    return a.entryDevice == b.entryDevice && a.entryInode == b.entryInode && a.entryName == b.entryName;
}

// The file-output part of one output handed to another (an earlier output
// of the run carried on).
void moveFileOutput(QELJobOutput &from, QELJobOutput &to)
{
    to.file = std::exchange(from.file, nullptr);
    to.target = std::exchange(from.target, nullptr);
    to.staging = std::exchange(from.staging, nullptr);
    to.replaces = std::exchange(from.replaces, false);
    to.replacedDevice = std::exchange(from.replacedDevice, 0);
    to.replacedInode = std::exchange(from.replacedInode, 0);
    to.appending = std::exchange(from.appending, false);
    to.appendedLength = std::exchange(from.appendedLength, 0);
    to.keptDescriptor = std::exchange(from.keptDescriptor, -1);
    to.device = std::exchange(from.device, 0);
    to.inode = std::exchange(from.inode, 0);
    from.synced = false;
    to.synced = false; // more is written
}

QELStatus closeFile(QELJobOutput &output);
bool removeOwn(const QELJobOutput &output, const QELFileSpec *spec);

// The identity and, for a file appended to, the length of the file
// written, through its descriptor; an appended file keeps a second
// descriptor so that it can be cut back whatever becomes of the first.
QELStatus identifyWritten(QELFileObject *file, QELJobOutput &output, bool append)
{
    std::FILE *stream = qelFileObjStream(file);
    struct stat st {};
    if (stream == nullptr || qelFileFstat(::fileno(stream), &st) != 0)
        return QELError_FileOpFailed;
    output.device = static_cast<std::uint64_t>(st.st_dev);
    output.inode = static_cast<std::uint64_t>(st.st_ino);
    // A device or a pipe written in place: nothing of it can be kept.
    if (!append || !S_ISREG(st.st_mode))
        return 0;
    output.appendedLength = static_cast<std::int64_t>(st.st_size);
    if ((output.keptDescriptor = ::fcntl(::fileno(stream), F_DUPFD_CLOEXEC, 0)) < 0)
        return QELError_FileOpFailed;
    output.appending = true;
    return 0;
}

QELStatus openFileOutput(QELContext *context, const QELOptionItem &file, QELPipeModule **slot, bool append,
                         int fileClass, QELJobOutput &output, std::span<QELJobOutput *const> earlier)
{
    void *pointer = nullptr;
    QELStatus s = qelOptionGetPointer(&file, &pointer);
    if (s != 0)
        return s;
    const auto *spec = static_cast<const QELFileSpec *>(pointer);
    PathOf given(spec);
    if (given.path == nullptr)
        return QELError_OutOfMemory;
    output.given = given.path;
    // A symbolic link is written through: the new file is made beside the
    // file it leads to and renamed over that, so the link stays a link (a
    // new file beside the link would replace the link itself and leave its
    // target as it was). A link that leads nowhere is refused rather than
    // followed to create a file wherever it points. A look that fails
    // fails the output: it says neither "no link" nor "no file".
    struct stat st {};
    bool existed = qelFileLstat(given.path, &st) == 0;
    if (!existed && errno != ENOENT)
        return QELError_FileOpFailed;
    QELFileSpec *resolved = nullptr;
    if (existed && S_ISLNK(st.st_mode)) {
        if ((s = qelFileSpecResolveLink(spec, &resolved)) != 0)
            return s;
        if (resolved == nullptr)
            return QELError_FileOpFailed; // no longer a link
    }
    qel::Owned<QELFileSpec, qelFileSpecFree> linkTarget(resolved);
    if (resolved != nullptr)
        spec = resolved;
    PathOf name(spec);
    if (name.path == nullptr)
        return QELError_OutOfMemory;
    if (resolved != nullptr && !(existed = qelFileLstat(name.path, &st) == 0))
        return QELError_FileOpFailed; // the link's target went since
    if (existed && S_ISLNK(st.st_mode))
        return QELError_FileOpFailed; // a link put at the name since
    if ((s = entryOf(name.path, output)) != 0)
        return s;
    // An earlier output of this run for the same folder entry is not on
    // disk yet: appending carries it on. Otherwise the one name given twice
    // takes the later content; two names given for one entry would put one
    // piece in no file, and fail the output. Two names of one file (hard
    // links) are two entries: each output is placed at its own name.
    for (QELJobOutput *other : earlier) {
        if (other == nullptr || other->file == nullptr || other->target == nullptr || !sameEntry(*other, output))
            continue;
        if (append) {
            moveFileOutput(*other, output);
            if (qelWriteFileModuleCreate(context, slot, output.file, false) == nullptr)
                return QELError_OutOfMemory;
            return 0;
        }
        if (other->staging != nullptr && other->given != output.given)
            return QELError_FileOpFailed;
        qelJobDiscardOutput(*other);
    }
    // The spec belongs to an option list that may be freed before the job
    // ends (an event's reply), so the job keeps its own copy.
    if ((s = qelFileSpecCopy(spec, &output.target)) != 0)
        return s;
    QELFileObject *object = nullptr;
    const bool regular = existed && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    if (existed && (append || !regular)) {
        // Appended to where it is, or a device or pipe written in place:
        // renaming a new file over a device would replace the node itself
        // (/dev/null, for a caller allowed to), and on a failure there is
        // nothing of it to keep. A file appended to is cut back to what it
        // holds now, through a descriptor of its own.
        const std::uint16_t flags = QELOpen_Create | QELOpen_Write | (append ? QELOpen_Append : QELOpen_Truncate) |
                                    output.extraOpenFlags;
        object = qelFileSpecOpenFileObj(context, output.target, flags, fileClass, &s);
    } else {
        // Made anew under a name no one can guess, so that nothing planted
        // in the folder beforehand can catch it; a file it replaces lends it
        // its permissions and owner. A new file's name is taken only at the
        // commit, and only while it is still free.
        output.replaces = existed;
        output.replacedDevice = static_cast<std::uint64_t>(existed ? st.st_dev : 0);
        output.replacedInode = static_cast<std::uint64_t>(existed ? st.st_ino : 0);
        object = qelFileSpecCreateStagingFileObj(context, spec, fileClass, &output.staging, &s);
    }
    if (object == nullptr)
        return s != 0 ? s : QELError_OutOfMemory;
    output.file = object;
    if ((s = identifyWritten(object, output, append && output.staging == nullptr)) != 0) {
        // A staging file whose identity could not be had is removed by the
        // name it was made under a moment ago, exclusively; one that stays
        // is the run's to name when it is taken back.
        if (output.staging != nullptr) {
            (void)closeFile(output);
            output.device = output.inode = 0;
            if (removeOwn(output, output.staging))
                (void)qelFileSpecFree(std::exchange(output.staging, nullptr));
        }
        return s;
    }
    // The file opened by name must be the one looked at.
    if (output.staging == nullptr && (output.device != static_cast<std::uint64_t>(st.st_dev) ||
                                      output.inode != static_cast<std::uint64_t>(st.st_ino)))
        return QELError_FileOpFailed;
    if (qelWriteFileModuleCreate(context, slot, object, false) == nullptr)
        return QELError_OutOfMemory;
    return 0;
}

} // namespace

QELStatus qelJobOpenOutput(QELContext *context, QELOptionList *options, QELPipeModule **slot, bool append,
                           int fileClass, bool secure, QELJobOutput &output, std::span<QELJobOutput *const> earlier)
{
    output.context = context;
    QELJobOutputKind kind{};
    QELStatus s = qelJobOutputChoice(options, &kind);
    if (s != 0)
        return s;
    output.open = true;
    if (kind == QELJobOutputKind::File) {
        QELOptionItem file{};
        if ((s = qelOptionListFindOneOptional(options, QELOption_OutputFile, 0, &file)) != 0)
            return s;
        return openFileOutput(context, file, slot, append, fileClass, output, earlier);
    }
    if (kind == QELJobOutputKind::Buffer || kind == QELJobOutputKind::AllocatedBuffer) {
        QELOptionItem item{};
        const bool fixed = kind == QELJobOutputKind::Buffer;
        if ((s = qelOptionListFindOneOptional(options, fixed ? QELOption_OutputBuffer : QELOption_OutputAllocatedBuffer,
                                              0, &item)) != 0)
            return s;
        void *buffer = nullptr, *second = nullptr, *third = nullptr;
        if ((s = qelOptionGetRecord3(&item, &buffer, &second, &third)) != 0)
            return s;
        const auto size = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(second));
        output.sizeOut = static_cast<std::uint64_t *>(third);
        output.limit = size;
        if (fixed) {
            output.memorySink = qelWriteMemoryModuleCreate(context, slot, buffer, size);
        } else {
            output.allocatedOut = static_cast<void **>(buffer);
            output.memorySink = qelVarMemoryModuleCreate(context, slot, size, secure);
        }
        if (output.memorySink == nullptr)
            return QELError_OutOfMemory;
        if (!append || output.sizeOut == nullptr || *output.sizeOut == 0)
            return 0;
        // Writing continues behind what the buffer holds: a fixed buffer's
        // used bytes stay where they are; a new buffer starts with a copy of
        // the caller's, which stays the caller's until the new one is
        // handed over, so a failed run loses nothing.
        void *present = fixed ? buffer : *output.allocatedOut;
        if (present == nullptr)
            return 0;
        if (!fixed) {
            output.previous = present;
            output.previousLength = *output.sizeOut;
        }
        return qelPipeAnnotate(output.memorySink, nullptr, QELAnnotation_AppendBytes, present, *output.sizeOut);
    }
    return qelDevNullModuleCreate(context, slot) != nullptr ? 0 : QELError_OutOfMemory;
}

QELStatus qelJobFinishMemoryOutput(QELPipeModule *head, QELJobOutput &output)
{
    if (output.memorySink == nullptr)
        return 0;
    std::uint64_t position = 0;
    QELStatus s = qelPipeAnnotate(head, nullptr, QELAnnotation_QueryPosition, &position, sizeof position);
    if (s != 0)
        return s;
    if (output.allocatedOut == nullptr) {
        if (output.sizeOut != nullptr)
            *output.sizeOut = position < output.limit ? position : output.limit;
        return position > output.limit ? QELError_OutputBufferTooSmall : 0;
    }
    void *buffer = nullptr;
    if ((s = qelPipeAnnotate(head, nullptr, QELAnnotation_TakeBuffer, &buffer, sizeof buffer)) != 0)
        return s;
    if (position > output.limit) {
        // What fitted may be secret (an exported key): wiped, never handed
        // over; the caller's own buffer stays as it was.
        qelSecureWipe(buffer, static_cast<std::size_t>(output.limit));
        (void)qelMemFree(buffer);
        return QELError_OutputBufferTooSmall;
    }
    if (output.previous != nullptr) {
        qelSecureWipe(output.previous, static_cast<std::size_t>(output.previousLength));
        (void)qelMemFree(output.previous); // the caller's block, from the SDK's allocator
        output.previous = nullptr;
    }
    *output.allocatedOut = buffer;
    if (output.sizeOut != nullptr)
        *output.sizeOut = position;
    output.memorySink = nullptr;
    return 0;
}

namespace {

// Closes the file written; its identity was taken when it was opened.
QELStatus closeFile(QELJobOutput &output)
{
    if (output.file == nullptr)
        return 0;
    QELFileObject *file = std::exchange(output.file, nullptr);
    return file->close(file) != 0 ? QELError_FileOpFailed : 0;
}

// Removes the file at `spec`'s path when it is still the one this output
// made there; anything put at the name since is left alone. A staging file
// whose identity was never had is removed by the name it was made under,
// exclusively. False when the file may still stand there: the look at the
// name or the removal failed.
bool removeOwn(const QELJobOutput &output, const QELFileSpec *spec)
{
    PathOf path(spec);
    if (path.path == nullptr)
        return false;
    if (output.inode == 0)
        return qelFileUnlink(path.path) == 0 || errno == ENOENT;
    struct stat st {};
    if (qelFileLstat(path.path, &st) != 0)
        return errno == ENOENT;
    if (static_cast<std::uint64_t>(st.st_dev) != output.device || static_cast<std::uint64_t>(st.st_ino) != output.inode)
        return true;
    return qelFileUnlink(path.path) == 0 || errno == ENOENT;
}

} // namespace

QELStatus qelJobSyncOutput(QELJobOutput &output)
{
    if (output.file == nullptr || output.synced)
        return 0;
    QELStatus s = output.file->flush(output.file);
    // A device or pipe written in place has nothing to sync.
    if (s == 0 && (output.staging != nullptr || output.appending))
        s = qelFileSyncStream(qelFileObjStream(output.file));
    output.synced = s == 0;
    return s != 0 ? QELError_WriteFailed : 0;
}

namespace {

// The backup's name goes once it is no longer needed (every output in
// place, or the old file back at its own name): only while it still names
// the file replaced. A name that cannot be looked at or removed is kept,
// to be reported.
void dropBackup(QELJobOutput &output)
{
    if (output.backup == nullptr)
        return;
    PathOf path(output.backup);
    struct stat st {};
    if (path.path == nullptr) {
        output.backupKept = true;
        return;
    }
    if (qelFileLstat(path.path, &st) != 0) {
        if (errno != ENOENT) {
            output.backupKept = true;
            return;
        }
    } else if (static_cast<std::uint64_t>(st.st_dev) == output.replacedDevice &&
               static_cast<std::uint64_t>(st.st_ino) == output.replacedInode && qelFileUnlink(path.path) != 0) {
        output.backupKept = true;
        return;
    }
    (void)qelFileSpecFree(std::exchange(output.backup, nullptr));
}

// An output given up after the commit began: a new file placed is removed;
// a file replaced is put back from its backup (over the file this output
// placed there, or, moved away, at its free name). The backup goes only
// once the old file is back at its name, checked: otherwise it is the old
// file's last name and stays, to be reported.
void takeBack(QELJobOutput &output)
{
    PathOf to(output.target);
    if (to.path == nullptr) {
        output.backupKept = output.backup != nullptr;
        return;
    }
    if (output.placed && !output.replaces && !removeOwn(output, output.target))
        output.placedKept = true;
    if (output.backup == nullptr) {
        if (output.placed)
            (void)qelFileSyncFolderOf(to.path);
        return;
    }
    if (!qelFileIsAt(to.path, output.replacedDevice, output.replacedInode)) {
        PathOf from(output.backup);
        if (from.path != nullptr) {
            if (output.placed && qelFileIsAt(to.path, output.device, output.inode))
                (void)qelFileRename(from.path, to.path, false);
            else if (output.backupMoved)
                (void)qelFileRename(from.path, to.path, true);
        }
        if (!qelFileIsAt(to.path, output.replacedDevice, output.replacedInode)) {
            output.backupKept = true;
            // The new content this output placed may stand at the name.
            output.placedKept = output.placed;
            return;
        }
        (void)qelFileSyncFolderOf(to.path);
    }
    dropBackup(output);
}

} // namespace

void qelJobDiscardOutput(QELJobOutput &output)
{
    (void)closeFile(output);
    if (output.appending && output.keptDescriptor >= 0) {
        // Cut back through a descriptor of the file written: a name swapped
        // for a link meanwhile leads elsewhere, and is left alone.
        output.notCutBack = qelFileTruncate(output.keptDescriptor, output.appendedLength) != 0 ||
                            qelFileSyncDescriptor(output.keptDescriptor) != QELError_NoErr;
    }
    output.appending = false;
    if (output.keptDescriptor >= 0)
        (void)::close(std::exchange(output.keptDescriptor, -1)); // read-only use: nothing to lose
    // A staging file that stays is kept named, to be reported: it may hold
    // plaintext.
    if (output.staging != nullptr && !(output.stagingKept = !removeOwn(output, output.staging)))
        (void)qelFileSpecFree(std::exchange(output.staging, nullptr));
    if (output.target != nullptr)
        takeBack(output);
    output.placed = false;
}

QELStatus qelJobCommitOutput(QELJobOutput &output, QELStatus status, const QELJobEvents *events)
{
    QELJobOutput *one[] = {&output};
    return qelJobCommitOutputs(one, status, events);
}

namespace {

// A file to be replaced keeps a second name until every output is in
// place; where it takes none, it is moved to the backup name itself.
QELStatus keepBackup(QELJobOutput &output)
{
    if (output.staging == nullptr || !output.replaces)
        return 0;
    QELStatus s = qelFileSpecLinkBackup(output.target, output.replacedDevice, output.replacedInode, &output.backup);
    if (s != 0 || output.backup != nullptr)
        return s;
    // A file moved that could not be checked or moved back is still
    // followed, to be put back.
    s = qelFileSpecMoveBackup(output.target, output.replacedDevice, output.replacedInode, &output.backup);
    output.backupMoved = output.backup != nullptr;
    return s;
}

// The output closed and, when staged, renamed to its name (a new file, or
// one whose old file was moved away, only while the name is free; a
// replacement only over the file that was there when the output opened)
// and its folder synced. Once renamed the output counts as placed, so that
// a folder sync failing takes it back too.
QELStatus place(QELJobOutput &output)
{
    // A file appended to stays reachable through its second descriptor.
    QELStatus status = closeFile(output);
    if (status != 0 || output.staging == nullptr)
        return status;
    PathOf from(output.staging), to(output.target);
    if (from.path == nullptr || to.path == nullptr)
        return QELError_OutOfMemory;
    const bool free = !output.replaces || output.backupMoved;
    if (!free && !qelFileIsAt(to.path, output.replacedDevice, output.replacedInode))
        return QELError_FileOpFailed;
    if (qelFileRename(from.path, to.path, free) != 0)
        return errno == EEXIST && !output.replaces ? QELError_ItemAlreadyExists : QELError_FileOpFailed;
    (void)qelFileSpecFree(std::exchange(output.staging, nullptr));
    output.placed = true;
    return qelFileSyncFolderOf(to.path) == QELError_NoErr ? QELError_NoErr : QELError_FileOpFailed;
}

// Each backup still standing is said by an event that names it: an Error
// event when the run failed (the old file is there, not at its own name),
// a Warning when it succeeded (the old content left beside the new). So is,
// by an Error event, everything else a failed run leaves: a staging file it
// could not remove, a new file at its name it could not remove (or put the
// old file back over), a file appended to that keeps the run's bytes.
// True when a failed run left something (told or not).
bool reportKept(QELJobOutput &output, QELStatus status, const QELJobEvents *events)
{
    const bool told = events != nullptr && events->handler != nullptr;
    auto error = [&](QELFileSpec *spec) {
        if (told)
            (void)qelEventSendError(events->context, nullptr, events->handler, events->userValue, status, spec);
    };
    bool left = false;
    if (output.backup != nullptr && output.backupKept) {
        if (status != 0)
            error(output.backup);
        else if (told)
            (void)qelEventSendWarning(events->context, nullptr, events->handler, events->userValue,
                                      QELError_FileOpFailed, output.backup);
        left = status != 0;
    }
    if (output.staging != nullptr && output.stagingKept) {
        error(output.staging);
        left = true;
    }
    if ((output.placedKept || output.notCutBack) && output.target != nullptr) {
        error(output.target);
        left = true;
    }
    output.backupKept = output.notCutBack = output.stagingKept = output.placedKept = false;
    for (QELFileSpec **spec : {&output.backup, &output.staging})
        if (*spec != nullptr)
            (void)qelFileSpecFree(std::exchange(*spec, nullptr));
    return left;
}

} // namespace

QELStatus qelJobCommitOutputs(std::span<QELJobOutput *const> outputs, QELStatus status, const QELJobEvents *events)
{
    for (QELJobOutput *output : outputs)
        if (status == 0 && output != nullptr)
            status = qelJobSyncOutput(*output);
    for (QELJobOutput *output : outputs)
        if (status == 0 && output != nullptr)
            status = keepBackup(*output);
    // New files first: a name taken since the run began is the likeliest
    // failure. Files appended to last.
    auto rank = [](const QELJobOutput &output) { return output.staging == nullptr ? 2 : !output.replaces ? 0 : 1; };
    for (const int pass : {0, 1, 2})
        for (QELJobOutput *output : outputs)
            if (status == 0 && output != nullptr && rank(*output) == pass)
                status = place(*output);
    // Taken back from the last to the first: two outputs appended to one
    // file are cut back to the older length last.
    for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
        QELJobOutput *output = *it;
        if (output == nullptr)
            continue;
        if (status != 0) {
            qelJobDiscardOutput(*output);
            continue;
        }
        output->placed = false;
        output->appending = false;
        if (output->keptDescriptor >= 0)
            (void)::close(std::exchange(output->keptDescriptor, -1)); // read-only use: nothing to lose
        dropBackup(*output);
    }
    bool left = false;
    for (QELJobOutput *output : outputs)
        if (output != nullptr && reportKept(*output, status, events))
            left = true;
    // Without a handler to name them, the status says that something stays.
    const bool told = events != nullptr && events->handler != nullptr;
    return left && !told ? QELError_OutputLeftBehind : status;
}

namespace {
constexpr int kKeyMaterialClass = 12; // a key-material file: readable by its owner only
} // namespace

QELStatus qelJobOutputBuffer(QELContext *context, const void *bytes, std::uint64_t length, QELOptionList *options,
                             std::int32_t pemLabel)
{
    if (bytes == nullptr && length != 0)
        return QELError_BadParams;
    std::int32_t armor = 0, lineEnd = QELLineEnd_LF, append = 0;
    QELStatus s = 0;
    if ((s = qelJobIntOption(options, QELOption_ArmorOutput, 0, &armor)) != 0 ||
        (s = qelJobIntOption(options, QELOption_OutputLineEnd, QELLineEnd_LF, &lineEnd)) != 0 ||
        (s = qelJobIntOption(options, QELOption_AppendOutput, 0, &append)) != 0)
        return s;
    QELPipeModule *head = nullptr;
    struct Chain {
        QELPipeModule *&head;
        ~Chain() { qelPipeDestroy(head); }
    } chain{head};
    QELPipeModule **slot = &head;
    if (pemLabel != 0 && armor != 0) {
        QELSettings *settings = qelContextGetSettings(context);
        if ((slot = qelArmorWriterCreate(context, slot, nullptr, settings, 3, qelByteFifoDescriptor(), nullptr, 0,
                                         QELArmorKind_Auto, nullptr, 0)) == nullptr)
            return QELError_OutOfMemory;
        if ((s = qelPipeAnnotate(head, nullptr, pemLabel, nullptr, 0)) != 0)
            return s;
        const auto *table =
            static_cast<const std::uint8_t *>(qelSettingsGetPointer(settings, QELSetting_CharsetEncodeTable, nullptr));
        if ((slot = qelTextFilterModuleCreate(context, slot, table != nullptr ? table : qelTextFilterIdentityMap(),
                                              false, lineEnd)) == nullptr)
            return QELError_OutOfMemory;
    }
    QELJobOutput output;
    s = qelJobOpenOutput(context, options, slot, append != 0, kKeyMaterialClass, true, output);
    if (s == 0)
        s = qelPipePumpBuffer(head, bytes, length, nullptr, nullptr);
    if (s == 0)
        s = qelJobFinishMemoryOutput(output.memorySink != nullptr ? output.memorySink : head, output);
    qelPipeDestroy(head); // closes the file before it is kept or removed
    head = nullptr;
    return qelJobCommitOutput(output, s);
}

// ---- options ---------------------------------------------------------------

QELStatus qelJobGetEventHandler(QELOptionList *options, QELEventHandler *outHandler, void **outUserValue,
                                bool *outProgress)
{
    *outHandler = nullptr;
    *outUserValue = nullptr;
    *outProgress = false;
    void *handler = nullptr, *user = nullptr;
    QELStatus s = qelOptionListGetValues(options, QELOption_EventHandler, false, "%p%p", &handler, &user);
    if (s != 0)
        return s;
    QELOptionItem progress{};
    if ((s = qelOptionListFindOneOptional(options, QELOption_SendProgress, 0, &progress)) != 0)
        return s;
    if (progress.kind != 0 && handler == nullptr)
        return QELError_BadParams;
    *outHandler = reinterpret_cast<QELEventHandler>(handler);
    *outUserValue = user;
    *outProgress = progress.kind != 0;
    return 0;
}

void QELJobPassphrase::wipe()
{
    if (bytes != nullptr) {
        qelSecureWipe(bytes, static_cast<std::size_t>(length));
        (void)qelMemFree(bytes);
    }
    bytes = nullptr;
    length = 0;
    passkey = other = cache = false;
    cacheTime = 0;
}

QELStatus qelJobGetPassphrase(QELContext *context, QELOptionList *options, QELJobPassphrase &passphrase)
{
    passphrase.wipe();
    passphrase.context = context;
    void *secret = nullptr;
    std::uint64_t length = 0;
    QELStatus s = qelOptionListGetValues(options, QELOption_Passphrase, false, "%p%l", &secret, &length);
    if (s == 0 && secret == nullptr) {
        s = qelOptionListGetValues(options, QELOption_Passkey, false, "%p%l", &secret, &length);
        passphrase.passkey = secret != nullptr;
    }
    QELOptionItem cache{};
    if (s == 0 && (s = qelOptionListFindOneOptional(options, QELOption_CachePassphrase, 0, &cache)) == 0 &&
        cache.kind != 0) {
        passphrase.cache = true;
        s = qelOptionGetInt(&cache, &passphrase.cacheTime);
    }
    if (s == 0 && secret == nullptr) {
        s = qelOptionListGetValues(options, QELOption_SessionKey, false, "%p%l", &secret, &length);
        passphrase.other = secret != nullptr;
    }
    if (s != 0 || secret == nullptr) {
        passphrase.wipe();
        return s;
    }
    passphrase.bytes = static_cast<std::uint8_t *>(
        qelMemAllocSecure(qelContextMemoryMgr(context), length != 0 ? length : 1, 0));
    if (passphrase.bytes == nullptr) {
        passphrase.wipe();
        return QELError_OutOfMemory;
    }
    if (length != 0)
        std::memcpy(passphrase.bytes, secret, static_cast<std::size_t>(length));
    passphrase.length = length;
    return 0;
}

QELOptionList *qelJobPassphraseOption(QELContext *context, const QELJobPassphrase &passphrase)
{
    return qelOptionNewSecureBytes(context, passphrase.passkey ? QELOption_Passkey : QELOption_Passphrase,
                                   passphrase.bytes, passphrase.length);
}
