// Extraction: the run, the entry actions, and the list of created paths.
//
// Everything runs in constant memory, whatever the size of the archive: a
// small ring of decrypted block batches, one inflater input chunk, one
// output chunk and one entry header at a time. The first failure is latched
// in the state; from then on nothing more is read or written and the run
// ends with it.
#include "zavExtract.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qelWipe.h"
#include "zavBlockReader.h"
#include "zavInflate.h"
#include "zavReader.h"
#include "zavTerminal.h"

namespace {

constexpr std::size_t kArchiveStreamBuffer = 64 * 1024;
// Content arrives in 512-byte groups; a larger stream buffer keeps the
// number of writes down.
constexpr std::size_t kOutputStreamBuffer = 64 * 1024;

}  // namespace

void latch(ExtractionState *state, QELStatus status)
{
    if (state->latchedError == QELError_NoErr)
        state->latchedError = status;
}

QELStatus raiseEvent(ExtractionState *state, ExtractionEvent &event)
{
    if (state->callback == nullptr)
        return QELError_NoErr;
    return state->callback(nullptr, &event, state->userData);
}

void raiseEntryFailed(ExtractionState *state, const char *name, QELStatus status)
{
    ExtractionEvent event{};
    event.kind = ExtractionEvent_EntryFailed;
    event.a.path = name;
    event.b.status = status;
    raiseEvent(state, event);
}

bool closeOutputFile(std::FILE *file)
{
    bool ok = std::ferror(file) == 0;
    if (std::fclose(file) != 0)
        ok = false;
    return ok;
}

namespace {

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

// Splits a relative path at "/" into its non-empty components.
std::vector<std::string_view> splitPath(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Directories are held as paths only: creating beneath a directory needs
// write and search permission on it, never read permission.
constexpr int kDirectoryHandleFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

int openDirectoryBeneath(int parent, const std::string &component)
{
    return ::openat(parent, component.c_str(), kDirectoryHandleFlags | O_NOFOLLOW);
}

// True when following the name beneath the output directory could lead
// anywhere else: an existing component is a symbolic link, or the entry
// itself already exists as something other than a file or a directory (a
// pipe would block the run, a device is nothing an archive may write to).
bool nameIsUnsafe(int outputDirectoryFd, const char *name)
{
    if (outputDirectoryFd < 0)
        return false;
    const std::vector<std::string_view> parts = splitPath(name);
    std::string partial;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!partial.empty())
            partial += '/';
        partial.append(parts[i]);
        struct stat info {};
        if (::fstatat(outputDirectoryFd, partial.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;  // the rest does not exist yet
        if (S_ISLNK(info.st_mode))
            return true;
        if (i + 1 == parts.size())
            return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
        if (!S_ISDIR(info.st_mode))
            return false;  // creation beneath a file fails by itself
    }
    return false;
}

// Creates (truncating) the file named by the relative name beneath the
// output directory without following a symbolic link anywhere on the way.
std::FILE *createFileBeneath(int outputDirectoryFd, const char *name)
{
    if (outputDirectoryFd < 0) {
        errno = ENOTDIR;
        return nullptr;
    }
    std::vector<std::string_view> parts = splitPath(name);
    if (parts.empty()) {
        errno = EISDIR;
        return nullptr;
    }
    Descriptor directory(::dup(outputDirectoryFd));
    if (directory.get() < 0)
        return nullptr;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openDirectoryBeneath(directory.get(), std::string(parts[i]));
        if (next < 0)
            return nullptr;
        directory.reset(next);
    }
    Descriptor file(::openat(directory.get(), std::string(parts.back()).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return nullptr;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    std::FILE *stream = ::fdopen(file.get(), "wb");
    if (stream != nullptr)
        file.release();
    return stream;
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

// The actions for a complete entry header.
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

bool entryNameClimbs(const char *name)
{
    for (std::string_view part : splitPath(name))
        if (part == "..")
            return true;
    return false;
}

QELStatus extractArchive(const ArchiveTrailer &trailer, void *keyContext, CreatedPath **createdPaths,
                         const char *archivePath, const char *outputDirectory,
                         ExtractionCallback callback, void *userData)
{
    auto state = std::make_unique<ExtractionState>();
    std::memset(state.get(), 0, sizeof(ExtractionState));
    state->outputDirectoryFd = -1;
    state->createdPaths = createdPaths != nullptr ? *createdPaths : nullptr;
    state->callback = callback;
    state->userData = userData;

    std::FILE *archive = std::fopen(archivePath, "rb");
    if (archive == nullptr)
        return QELError_CantOpenFile;
    std::setvbuf(archive, nullptr, _IOFBF, kArchiveStreamBuffer);
    fseeko(archive, static_cast<off_t>(trailer.dataOffset), SEEK_SET);

    std::string directory = outputDirectory != nullptr ? outputDirectory : "";
    std::replace(directory.begin(), directory.end(), '\\', '/');

    state->archive = archive;
    state->trailer = trailer;
    state->keyContext = keyContext;
    state->dataLength = trailer.dataLength;
    state->latchedError = QELError_NoErr;
    state->headerMode = 1;
    state->outputDirectory = directory.c_str();
    state->outputDirectoryFd = ::open(directory.empty() ? "/" : directory.c_str(), kDirectoryHandleFlags);

    {
        // Cipher work overlaps inflation and output when helper threads can
        // be had; without them the same blocks are decrypted in line.
        DecryptAheadHandle ahead = startDecryptAhead(::fileno(archive), trailer, keyContext);
        state->decryptAhead = ahead.get();
        runExtraction(state.get());
        state->decryptAhead = nullptr;
    }

    if (state->outputFile != nullptr) {
        if (!closeOutputFile(state->outputFile))
            latch(state.get(), QELError_WriteFailed);
        state->outputFile = nullptr;
    }
    qelSecureWipe(state->plaintextBlock, kArchiveBlockSize);
    qelSecureWipe(state->ciphertextBlock, kArchiveBlockSize);

    ExtractionEvent event{};
    event.kind = ExtractionEvent_Progress;
    event.a.count = state->dataLength;
    event.b.count = state->dataLength;
    raiseEvent(state.get(), event);

    if (state->outputDirectoryFd >= 0)
        ::close(state->outputDirectoryFd);
    std::fclose(archive);
    if (createdPaths != nullptr)
        *createdPaths = state->createdPaths;
    return state->latchedError;
}

int makeDirectories(const char *base, const char *relative, CreatedPath **created)
{
    if (base == nullptr || relative == nullptr)
        return -1;
    std::string_view baseView(base);
    std::string prefix(baseView);
    if (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    Descriptor directory(::open(prefix.empty() ? "/" : prefix.c_str(), kDirectoryHandleFlags));
    if (directory.get() < 0)
        return errno == EACCES ? 1 : -1;
    for (std::string_view part : splitPath(relative)) {
        if (part == "..")
            return -1;
        const std::string component(part);
        prefix += '/';
        prefix += component;
        if (::mkdirat(directory.get(), component.c_str(), 0700) == 0) {
            // Made by this call, so a rollback may take it again; one that
            // was there before is never listed.
            if (created != nullptr) {
                if (recordCreatedPath(created, prefix.c_str()) != QELError_NoErr)
                    return -1;
                (*created)->isDirectory = 1;
            }
        } else if (errno != EEXIST && errno != EACCES) {
            return -1;
        }
        // Descend without following links, so that a link planted in the
        // tree cannot carry the directories somewhere else.
        int next = openDirectoryBeneath(directory.get(), component);
        if (next < 0)
            return errno == EACCES ? 1 : -1;
        directory.reset(next);
    }
    return 1;
}

QELStatus recordCreatedPath(CreatedPath **head, const char *path)
{
    if (head == nullptr || path == nullptr)
        return QELError_BadParams;
    auto *node = static_cast<CreatedPath *>(std::calloc(1, sizeof(CreatedPath)));
    if (node == nullptr)
        return QELError_OutOfMemory;
    const std::size_t length = std::strlen(path);
    node->path = static_cast<char *>(std::calloc(length + 1, 1));
    if (node->path == nullptr) {
        std::free(node);
        return QELError_OutOfMemory;
    }
    std::memcpy(node->path, path, length);
    node->next = *head;
    *head = node;
    return QELError_NoErr;
}

void rollbackCreatedPaths(CreatedPath *head)
{
    while (head != nullptr) {
        CreatedPath *next = head->next;
        if (head->isDirectory == kPreexistingDirectory) {
            // Not this run's to remove.
        } else if (head->isDirectory) {
            ::rmdir(head->path);
        } else {
            ::unlink(head->path);
        }
        qelSecureWipe(head->path, std::strlen(head->path) + 1);
        std::free(head->path);
        std::free(head);
        head = next;
    }
}

QELStatus onExtractionEvent(void *, ExtractionEvent *event, void *userData)
{
    auto *settings = static_cast<ReaderSettings *>(userData);
    if (event == nullptr)
        return QELError_NoErr;
    switch (event->kind) {
    case ExtractionEvent_CreateFile: {
        const char *path = event->a.path;
        char *buffer = event->b.buffer;
        auto copyPath = [&] {
            std::strncpy(buffer, path, kCreateNameBufferSize - 1);
            buffer[kCreateNameBufferSize - 1] = '\0';
        };
        if (!pathExists(path) || (settings != nullptr && settings->overwrite)) {
            copyPath();
            return QELError_NoErr;
        }
        printOutput(std::string("File '") + path + "' already exists, do you want to overwrite it (y/N)? ");
        char answer[2] = {};
        if (readTerminalLine(answer, sizeof answer, stdout) == -1) {
            printErrorLine(settings, "Error reading keyboard input.");
            return QELError_ReadFailed;
        }
        if (answer[0] == 'Y' || answer[0] == 'y') {
            copyPath();
            return QELError_NoErr;
        }
        printOutput("\nEnter new file name : ");
        if (readTerminalLine(buffer, kCreateNameBufferSize, stdout) == -1) {
            printErrorLine(settings, "Error reading keyboard input.");
            return QELError_ReadFailed;
        }
        return QELError_NoErr;
    }
    case ExtractionEvent_EntryFailed:
        printErrorLine(settings, std::string("Error decoding file ") + event->a.path);
        return QELError_NoErr;
    default:
        return QELError_NoErr;
    }
}
