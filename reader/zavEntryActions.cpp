// The entry actions: what a complete entry header makes beneath the output
// directory, after the checks of its name, with the events that let the
// caller see each entry and choose the name each file is created under.
#include "zavEntryActions.h"

#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "zavExtractionState.h"
#include "zavOutputTree.h"

namespace {

// Content arrives in 512-byte groups; a larger stream buffer keeps the
// number of writes down.
constexpr std::size_t kOutputStreamBuffer = 64 * 1024;

// Asks the callback for the name to create a file under; false (with the
// answer latched) when the callback refuses.
bool askCreateName(ExtractionState *state, const std::string &path, char (&createName)[kCreateNameBufferSize])
{
    ExtractionEvent event{};
    event.kind = ExtractionEvent_CreateFile;
    event.a.path = path.c_str();
    event.b.buffer = createName;
    if (QELStatus answer = raiseEvent(state, event); answer != QELError_NoErr) {
        latch(state, answer);
        return false;
    }
    createName[kCreateNameBufferSize - 1] = '\0';
    return true;
}

// The file named by the callback's answer. The archive's own path is
// created beneath the output directory; a name the user typed at the
// rename prompt is taken as typed, relative to the working directory.
std::FILE *createOutputFile(ExtractionState *state, const char *createName, const std::string &archivePath,
                            const char *relativeName)
{
    if (archivePath == createName)
        return createFileBeneath(state->outputDirectoryFd, relativeName);
    return std::fopen(createName, "wb");
}

// Only regular files are ours to remove again: a name typed at the rename
// prompt may be a device or a pipe that existed long before this run.
bool isRegularFile(std::FILE *file)
{
    struct stat info {};
    return ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

void recordOrLatch(ExtractionState *state, const char *path, bool isDirectory)
{
    if (recordCreatedPath(&state->createdPaths, path) != QELError_NoErr) {
        latch(state, QELError_OutOfMemory);
        return;
    }
    state->createdPaths->isDirectory = isDirectory ? 1 : 0;
}

// The path of the file that createOutputFile made for the answer: the
// entry's components beneath the output directory when the answer was the
// path offered (so "a//b/" is listed as the "a/b" it made, and a rollback
// finds it), else the typed name as it stands.
std::string createdFilePath(const ExtractionState *state, const char *createName, const std::string &offeredPath,
                            const char *name)
{
    if (offeredPath != createName)
        return createName;
    std::string path = state->outputDirectory;
    const char *separator = "";
    for (std::string_view part : splitPath(name)) {
        path += separator;
        path += part;
        separator = "/";
    }
    return path;
}

}  // namespace

void runEntryActions(ExtractionState *state)
{
    const char *name = state->name;
    const std::size_t directoryLength = std::strlen(state->outputDirectory);
    const std::size_t nameLength = std::strlen(name);
    if (directoryLength + nameLength > kMaxEntryPath) {
        latch(state, QELError_BufferTooSmall);
        raiseEntryFailed(state, name, QELError_BufferTooSmall);
        return;
    }
    // Nothing may be made outside the output directory: no climbing out,
    // and no following a link that already sits in the tree.
    if (entryNameClimbs(name) || nameIsUnsafe(state->outputDirectoryFd, name)) {
        latch(state, QELError_FilePermissions);
        raiseEntryFailed(state, name, QELError_FilePermissions);
        return;
    }

    const std::string fullPath = std::string(state->outputDirectory) + name;
    ExtractionEvent event{};
    event.kind = ExtractionEvent_EntryFound;
    event.a.path = fullPath.c_str();
    if (QELStatus answer = raiseEvent(state, event); answer != QELError_NoErr) {
        latch(state, answer);
        return;
    }

    if (state->entrySize == kDirectoryEntrySize) {
        // Only the directories made here go on the list: a name that
        // resolves to a directory that was there before (the output
        // directory itself included) is never the rollback's to remove.
        if (makeDirectories(state->outputDirectory, name, &state->createdPaths) < 0) {
            latch(state, QELError_FileOpFailed);
            raiseEntryFailed(state, name, QELError_FileOpFailed);
        }
        state->headerBytesSeen = 0;
        return;
    }

    char createName[kCreateNameBufferSize] = {};
    if (!askCreateName(state, fullPath, createName))
        return;

    if (state->entrySize == 0) {
        std::FILE *file = createOutputFile(state, createName, fullPath, name);
        if (file == nullptr) {
            latch(state, QELError_FileOpFailed);
            raiseEntryFailed(state, createName, QELError_FileOpFailed);
            return;
        }
        const bool recordable = isRegularFile(file);
        const std::string made = createdFilePath(state, createName, fullPath, name);
        if (recordable)
            recordOrLatch(state, made.c_str(), false);
        if (!closeOutputFile(file))
            latch(state, QELError_WriteFailed);
        if (recordable && state->latchedError == QELError_OutOfMemory)
            ::unlink(made.c_str());  // not on the list, so the rollback would not find it
        state->headerBytesSeen = 0;
        return;
    }

    state->headerMode = 0;
    std::string offeredPath = fullPath;
    std::FILE *file = createOutputFile(state, createName, fullPath, name);
    if (file == nullptr) {
        // Typically a missing parent directory: make the name's directory
        // part and ask again under the rebuilt path.
        std::string directoryPart = name[0] == '/' ? std::string(name) : "/" + std::string(name);
        directoryPart.erase(directoryPart.rfind('/'));
        // A failure shows in the retry below, which is reported.
        (void)makeDirectories(state->outputDirectory, directoryPart.c_str(), &state->createdPaths);
        std::string retryPath = state->outputDirectory;
        if (retryPath.empty() || retryPath.back() != '/')
            retryPath += '/';
        retryPath += (name[0] == '/') ? name + 1 : name;
        std::memset(createName, 0, sizeof createName);
        if (!askCreateName(state, retryPath, createName))
            return;
        offeredPath = retryPath;
        file = createOutputFile(state, createName, retryPath, name);
        if (file == nullptr) {
            latch(state, QELError_FileOpFailed);
            raiseEntryFailed(state, createName, QELError_FileOpFailed);
            return;
        }
    }
    if (isRegularFile(file)) {
        const std::string made = createdFilePath(state, createName, offeredPath, name);
        recordOrLatch(state, made.c_str(), false);
        if (state->latchedError != QELError_NoErr) {
            // Not on the list, so the rollback would not find it.
            std::fclose(file);
            ::unlink(made.c_str());
            return;
        }
    }
    std::setvbuf(file, nullptr, _IOFBF, kOutputStreamBuffer);
    state->outputFile = file;
    state->contentBytesWritten = 0;
    state->headerBytesSeen = 0;
}
