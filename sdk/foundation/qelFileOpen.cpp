// Opening file specifications, record locks, exclusive creation, sizes and
// temporary files.
#include "qelFileOpenInternal.h"

#include "qelContextInternal.h"
#include "qelFileObjectInternal.h"
#include "qelFileSpecInternal.h"
#include "qelFileSyncInternal.h"
#include "qelHelpers.h"
#include "qelIOInternal.h"
#include "qelMemoryInternal.h"
#include "qelWipe.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owner-only for everything but class 0. The bits are applied through the
// mode argument of open(2), on top of the process umask, which is never
// changed: changing it would affect files other threads create meanwhile.
constexpr std::array<mode_t, QELFileClassCount> kClassMasks = {
    0, 077, 077, 077, 077, 077, 077, 077, 077, 077, 077, 077, 077,
};

bool classMask(int fileClass, mode_t *outMask)
{
    if (fileClass < 0 || fileClass >= QELFileClassCount)
        return false;
    *outMask = kClassMasks[static_cast<std::size_t>(fileClass)];
    return true;
}

struct OpenMode {
    std::uint16_t flags;
    const char *mode;
    int openFlags;
};

constexpr OpenMode kOpenModes[] = {
    {1, "r", O_RDONLY},
    {3, "r+", O_RDWR},
    {22, "a", O_WRONLY | O_CREAT | O_APPEND},
    {23, "a+", O_RDWR | O_CREAT | O_APPEND},
    {26, "w", O_WRONLY | O_CREAT | O_TRUNC},
    {27, "w+", O_RDWR | O_CREAT | O_TRUNC},
};

const OpenMode *findMode(std::uint16_t flags)
{
    std::uint16_t masked = flags & 0xF81F;
    for (const OpenMode &m : kOpenModes)
        if (m.flags == masked)
            return &m;
    return nullptr;
}

// A file written is closed through the file layer, whose answer is the
// last word on the bytes still buffered.
QELStatus closeWritten(std::FILE *stream, void *) { return qelFileCloseStream(stream) == 0 ? 0 : QELError_FileOpFailed; }

QELFileObject *writtenFile(QELContext *context, std::FILE *stream)
{
    return qelFileObjOpenWithCloseProc(context, stream, closeWritten, nullptr);
}

QELStatus openErrorStatus(int err, QELStatus other)
{
    if (err == EROFS || err == EACCES)
        return QELError_FilePermissions;
    if (err == ENOENT)
        return QELError_FileNotFound;
    return other;
}

struct PathCopy {
    char *path = nullptr;
    ~PathCopy()
    {
        if (path != nullptr)
            static_cast<void>(qelMemFree(path));
    }
};

} // namespace

QELStatus qelFileSpecOpenFile(const QELFileSpec *spec, std::uint16_t flags, int fileClass,
                              std::FILE **outStream)
{
    if (outStream == nullptr)
        return QELError_BadParams;
    *outStream = nullptr;
    const OpenMode *m = findMode(flags);
    mode_t mask = 0;
    if (m == nullptr || !classMask(fileClass, &mask))
        return QELError_BadParams;
    std::string mode = m->mode;
    if (!(flags & QELOpen_Text))
        mode += 'b';
    PathCopy path;
    QELStatus status = qelFileSpecGetPath(spec, &path.path);
    if (status != 0)
        return status;
    int fd = qelOpenFile(path.path, m->openFlags | O_CLOEXEC, 0666 & ~mask);
    if (fd < 0)
        return openErrorStatus(errno, QELError_CantOpenFile);
    std::FILE *stream = ::fdopen(fd, mode.c_str());
    if (stream == nullptr) {
        int err = errno;
        ::close(fd);
        return openErrorStatus(err, QELError_CantOpenFile);
    }
    if (flags & QELOpen_Lock) {
        status = qelFileLock(stream, (flags & QELOpen_Write) ? 3 : 2);
        if (status != 0) {
            std::fclose(stream);
            return status;
        }
    }
    *outStream = stream;
    return 0;
}

QELStatus qelFileSpecFOpen(const QELFileSpec *spec, const char *mode, std::FILE **outStream)
{
    if (outStream == nullptr)
        return QELError_BadParams;
    *outStream = nullptr;
    if (!qelFileSpecIsValid(spec) || mode == nullptr ||
        spec->kind != QELFileSpecKind_UnixPath)
        return QELError_BadParams;
    PathCopy path;
    QELStatus status = qelFileSpecGetPath(spec, &path.path);
    if (status != 0)
        return status;
    std::FILE *stream = qelOpenStream(path.path, mode);
    if (stream == nullptr)
        return openErrorStatus(errno, QELError_FileOpFailed);
    *outStream = stream;
    return 0;
}

QELStatus qelFileClose(std::FILE *stream)
{
    if (stream == nullptr)
        return QELError_BadParams;
    return std::fclose(stream) == 0 ? 0 : QELError_FileOpFailed;
}

QELStatus qelFileLock(std::FILE *stream, std::uint32_t flags)
{
    if (stream == nullptr)
        return QELError_BadParams;
    struct flock lock {};
    lock.l_type = (flags & 1) ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(::fileno(stream), F_SETLK, &lock) == 0)
        return 0;
    int err = errno;
    if (err == EAGAIN || err == EACCES)
        return QELError_FileLocked;
    if (err == ENOENT)
        return QELError_FileNotFound;
    return QELError_FileOpFailed;
}

QELStatus qelFileSpecOpenIO(const QELFileSpec *spec, std::uint32_t flags, QELIO **outIO)
{
    if (outIO == nullptr)
        return QELError_BadParams;
    *outIO = nullptr;
    if (!qelFileSpecIsValid(spec) || flags >= 4)
        return QELError_BadParams;
    std::FILE *stream = nullptr;
    QELStatus status = qelFileSpecFOpen(spec, (flags & 1) ? "r+b" : "rb", &stream);
    if (status != 0)
        return status;
    if (flags & 2) {
        status = qelFileLock(stream, flags);
        if (status != 0) {
            std::fclose(stream);
            return status;
        }
    }
    status = qelStdioIONew(spec->memMgr, stream, 1, outIO);
    if (status != 0 && *outIO == nullptr)
        std::fclose(stream);
    return status;
}

// Only read-only and write-only objects exist; anything else is refused
// before the file is touched, so that a combination such as "w+" does not
// truncate a file it then fails to return.
QELFileObject *qelFileSpecOpenFileObj(QELContext *context, const QELFileSpec *spec,
                                      std::uint16_t flags, int fileClass, QELStatus *outStatus)
{
    QELStatus ignored = 0;
    if (outStatus == nullptr)
        outStatus = &ignored;
    *outStatus = 0;
    std::uint16_t direction = flags & (QELOpen_Read | QELOpen_Write);
    if (direction != QELOpen_Read && direction != QELOpen_Write) {
        *outStatus = QELError_BadParams;
        return nullptr;
    }
    std::FILE *stream = nullptr;
    *outStatus = qelFileSpecOpenFile(spec, flags, fileClass, &stream);
    if (stream == nullptr)
        return nullptr;
    QELFileObject *file = direction == QELOpen_Read ? qelFileObjOpenRead(context, stream) : writtenFile(context, stream);
    if (file == nullptr) {
        std::fclose(stream);
        *outStatus = QELError_OutOfMemory;
    }
    return file;
}

namespace {

// A file made here is new: an existing file, or a link planted at its name,
// fails the open instead of being written through.
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A write-only file object over a descriptor of a file just made at `path`;
// on failure the file is removed again and null returned.
QELFileObject *newFileObject(QELContext *context, int fd, const char *path, QELStatus *outStatus)
{
    std::FILE *stream = ::fdopen(fd, "wb");
    QELFileObject *file = stream != nullptr ? writtenFile(context, stream) : nullptr;
    if (file != nullptr)
        return file;
    *outStatus = stream != nullptr ? QELError_OutOfMemory : openErrorStatus(errno, QELError_CantOpenFile);
    if (stream != nullptr)
        std::fclose(stream);
    else
        ::close(fd);
    ::unlink(path);
    return nullptr;
}

// Random name characters: 32 of them, so that a byte masked to 5 bits picks
// each equally often.
constexpr char kNameAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t kRandomNameChars = 12; // 60 bits
constexpr int kStagingTries = 100;

// ".<name>.<random>" beside the file, cut to the longest name a folder
// holds; false when the system's generator gives no bytes.
bool stagingName(const char *name, std::size_t maxLength, std::string &out)
{
    std::array<std::uint8_t, kRandomNameChars> random{};
    ssize_t got = 0;
    do
        got = ::getrandom(random.data(), random.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(random.size()))
        return false;
    const std::size_t room = maxLength - kRandomNameChars - 2;
    out.assign(1, '.');
    out.append(name, std::min(std::strlen(name), room));
    out += '.';
    for (std::uint8_t byte : random)
        out += kNameAlphabet[byte & 31];
    return true;
}

// The replacement of a file keeps its permission bits and, where the
// process may set them, its owner and group. Set-user-ID, set-group-ID and
// sticky bits are not carried over to content they were not set on. Group
// bits meant for a group the new file could not be given are dropped rather
// than granted to the writer's group.
// Ownership the process may not give (EPERM), or that the file system or
// the user namespace cannot express (EINVAL), is left as it is.
bool ownershipRefused()
{
    return errno == EPERM || errno == EINVAL;
}

QELStatus takeOver(int fd, const struct stat &old)
{
    mode_t mode = old.st_mode & 0777;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        if (!ownershipRefused())
            return QELError_CantOpenFile;
        if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            if (!ownershipRefused())
                return QELError_CantOpenFile;
            mode &= ~static_cast<mode_t>(070);
        }
    }
    return ::fchmod(fd, mode) == 0 ? 0 : QELError_CantOpenFile;
}

} // namespace

QELFileObject *qelFileSpecCreateFileObj(QELContext *context, const QELFileSpec *spec, int fileClass,
                                        QELStatus *outStatus)
{
    QELStatus ignored = 0;
    if (outStatus == nullptr)
        outStatus = &ignored;
    *outStatus = 0;
    mode_t mask = 0;
    if (!qelFileSpecIsValid(spec) || !classMask(fileClass, &mask)) {
        *outStatus = QELError_BadParams;
        return nullptr;
    }
    PathCopy path;
    if ((*outStatus = qelFileSpecGetPath(spec, &path.path)) != 0)
        return nullptr;
    const int fd = qelOpenFile(path.path, kNewFileFlags, 0666 & ~mask);
    if (fd < 0) {
        *outStatus = openErrorStatus(errno, QELError_CantOpenFile);
        return nullptr;
    }
    return newFileObject(context, fd, path.path, outStatus);
}

QELFileObject *qelFileSpecCreateStagingFileObj(QELContext *context, const QELFileSpec *spec, int fileClass,
                                               QELFileSpec **outStaging, QELStatus *outStatus)
{
    QELStatus ignored = 0;
    if (outStatus == nullptr)
        outStatus = &ignored;
    *outStatus = 0;
    mode_t mask = 0;
    if (outStaging == nullptr || !qelFileSpecIsValid(spec) || spec->ops == nullptr ||
        !classMask(fileClass, &mask)) {
        *outStatus = QELError_BadParams;
        return nullptr;
    }
    *outStaging = nullptr;
    char name[QELFileSpecNameBufferSize];
    std::uint32_t maxLength = 0;
    QELFileSpec *copy = nullptr;
    if ((*outStatus = spec->ops->getName(spec, name)) != 0 ||
        (*outStatus = spec->ops->maxNameLength(spec, &maxLength)) != 0 ||
        (*outStatus = qelFileSpecCopy(spec, &copy)) != 0)
        return nullptr;
    qel::Owned<QELFileSpec, qelFileSpecFree> staging(copy);
    struct stat old {};
    PathCopy target;
    if ((*outStatus = qelFileSpecGetPath(spec, &target.path)) != 0)
        return nullptr;
    // The permissions and owner the replacement takes decide what it
    // grants: a look that fails is no answer that there is no file.
    const bool found = qelFileStat(target.path, &old) == 0;
    if (!found && errno != ENOENT) {
        *outStatus = QELError_FileOpFailed;
        return nullptr;
    }
    const bool replacing = found && S_ISREG(old.st_mode);
    maxLength = std::min<std::uint32_t>(maxLength, QELFileSpecNameBufferSize - 1);
    std::string candidate;
    for (int attempt = 0; attempt < kStagingTries; ++attempt) {
        if (!stagingName(name, maxLength, candidate)) {
            *outStatus = QELError_CantOpenFile;
            return nullptr;
        }
        PathCopy path;
        if ((*outStatus = staging->ops->setName(staging.get(), candidate.c_str())) != 0 ||
            (*outStatus = qelFileSpecGetPath(staging.get(), &path.path)) != 0)
            return nullptr;
        const int fd = qelOpenFile(path.path, kNewFileFlags, 0666 & ~mask);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            *outStatus = openErrorStatus(errno, QELError_CantOpenFile);
            return nullptr;
        }
        if (replacing && (*outStatus = takeOver(fd, old)) != 0) {
            ::close(fd);
            // A file that could not be removed is named to the caller.
            if (qelFileUnlink(path.path) != 0 && errno != ENOENT)
                *outStaging = staging.release();
            return nullptr;
        }
        QELFileObject *file = newFileObject(context, fd, path.path, outStatus);
        if (file != nullptr)
            *outStaging = staging.release();
        return file;
    }
    *outStatus = QELError_ItemAlreadyExists;
    return nullptr;
}

bool qelFileIsAt(const char *path, std::uint64_t device, std::uint64_t inode)
{
    struct stat st {};
    return path != nullptr && inode != 0 && qelFileLstat(path, &st) == 0 &&
           static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

namespace {

// link(2) errors of a file system, or of a file, that takes no second name:
// no hard links at all (vfat, some network file systems), a file not the
// caller's under protected hard links, a file at its most links.
bool noSecondName(int error) { return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS; }

} // namespace

namespace {

// A second name beside the spec's file, drawn as a staging file's name is,
// given by `make` (link or rename: 0, or -1 with errno; EEXIST draws
// another name). `undo` takes the name back when the file under it is not
// the one asked for (a name given to another file between the look and
// the step; false when the name could not be taken back, and the spec is
// then handed out all the same, with the failure, as the file may be
// there). *outError is make's errno when it failed otherwise.
template <typename Make, typename Undo>
QELStatus secondName(const QELFileSpec *spec, std::uint64_t device, std::uint64_t inode, Make make, Undo undo,
                     QELFileSpec **outBackup, int *outError)
{
    if (outBackup == nullptr || !qelFileSpecIsValid(spec) || spec->ops == nullptr)
        return QELError_BadParams;
    *outBackup = nullptr;
    *outError = 0;
    char name[QELFileSpecNameBufferSize];
    std::uint32_t maxLength = 0;
    QELFileSpec *copy = nullptr;
    QELStatus s = 0;
    if ((s = spec->ops->getName(spec, name)) != 0 || (s = spec->ops->maxNameLength(spec, &maxLength)) != 0 ||
        (s = qelFileSpecCopy(spec, &copy)) != 0)
        return s;
    qel::Owned<QELFileSpec, qelFileSpecFree> backup(copy);
    PathCopy target;
    if ((s = qelFileSpecGetPath(spec, &target.path)) != 0)
        return s;
    if (!qelFileIsAt(target.path, device, inode))
        return QELError_FileOpFailed; // another file, or none, took the name since
    maxLength = std::min<std::uint32_t>(maxLength, QELFileSpecNameBufferSize - 1);
    std::string candidate;
    for (int attempt = 0; attempt < kStagingTries; ++attempt) {
        if (!stagingName(name, maxLength, candidate))
            return QELError_FileOpFailed;
        PathCopy path;
        if ((s = backup->ops->setName(backup.get(), candidate.c_str())) != 0 ||
            (s = qelFileSpecGetPath(backup.get(), &path.path)) != 0)
            return s;
        if (make(target.path, path.path) != 0) {
            if (errno == EEXIST)
                continue;
            *outError = errno;
            return QELError_FileOpFailed;
        }
        if (!qelFileIsAt(path.path, device, inode)) {
            if (!undo(target.path, path.path))
                *outBackup = backup.release();
            return QELError_FileOpFailed;
        }
        *outBackup = backup.release();
        return QELError_NoErr;
    }
    return QELError_ItemAlreadyExists;
}

} // namespace

QELStatus qelFileSpecLinkBackup(const QELFileSpec *spec, std::uint64_t device, std::uint64_t inode,
                                QELFileSpec **outBackup)
{
    int error = 0;
    const QELStatus s = secondName(
        spec, device, inode, qelFileLink,
        // The name this call made, for a file not ours; one that stays is
        // handed out with the failure.
        [](const char *, const char *made) { return qelFileUnlink(made) == 0 || errno == ENOENT; },
        outBackup, &error);
    return s == QELError_FileOpFailed && noSecondName(error) ? QELError_NoErr : s;
}

QELStatus qelFileSpecMoveBackup(const QELFileSpec *spec, std::uint64_t device, std::uint64_t inode,
                                QELFileSpec **outBackup)
{
    int error = 0;
    return secondName(
        spec, device, inode,
        // Only a regular file: a folder put at the name since (its number
        // may be the old file's, given again) is not moved aside.
        [](const char *from, const char *to) {
            struct stat st {};
            if (qelFileLstat(from, &st) != 0)
                return -1;
            if (!S_ISREG(st.st_mode)) {
                errno = EINVAL;
                return -1;
            }
            return qelFileRename(from, to, true);
        },
        // Whatever was moved goes back to its name, where nothing stands now.
        [](const char *target, const char *made) { return qelFileRename(made, target, true) == 0; }, outBackup,
        &error);
}

QELStatus qelFileSpecCreateExclusive(const QELFileSpec *spec, int fileClass)
{
    mode_t mask = 0;
    if (!qelFileSpecIsValid(spec) || !classMask(fileClass, &mask))
        return QELError_BadParams;
    PathCopy path;
    QELStatus status = qelFileSpecGetPath(spec, &path.path);
    if (status != 0)
        return status;
    int fd = qelOpenFile(path.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 & ~mask);
    if (fd < 0)
        return QELError_CantOpenFile;
    ::close(fd);
    return 0;
}

QELStatus qelFileSpecGetSize(const QELFileSpec *spec, std::int64_t *outSize)
{
    if (outSize == nullptr || !qelFileSpecIsValid(spec))
        return QELError_BadParams;
    *outSize = 0;
    PathCopy path;
    QELStatus status = qelFileSpecGetPath(spec, &path.path);
    if (status != 0)
        return status;
    struct stat st {};
    if (::stat(path.path, &st) != 0)
        return QELError_CantOpenFile;
    if (S_ISREG(st.st_mode))
        *outSize = st.st_size;
    return 0;
}

namespace {

// "TMP" (an empty value counts as unset), else "/tmp/", with the template
// appended; mkstemp replaces the X characters.
std::string tempTemplate()
{
    const char *dir = std::getenv("TMP");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp/";
    if (path.back() != '/')
        path += '/';
    path += "ptmpXXXXXX";
    return path;
}

} // namespace

std::FILE *qelFileSpecCreateTemp(QELContext *context, QELFileSpec **outSpec,
                                 QELStatus *outStatus)
{
    QELStatus ignored = 0;
    if (outStatus == nullptr)
        outStatus = &ignored;
    *outStatus = 0;
    if (outSpec == nullptr) {
        *outStatus = QELError_BadParams;
        return nullptr;
    }
    *outSpec = nullptr;
    std::string tmpl = tempTemplate();
    auto *buffer = static_cast<char *>(qelContextMemAlloc(context, tmpl.size() + 1, 0));
    if (buffer == nullptr) {
        *outStatus = QELError_CantOpenFile;
        return nullptr;
    }
    std::memcpy(buffer, tmpl.c_str(), tmpl.size() + 1);
    auto fail = [&](QELStatus status) -> std::FILE * {
        static_cast<void>(qelContextMemFree(context, buffer));
        *outStatus = status;
        return nullptr;
    };
    int fd = ::mkstemp(buffer);
    if (fd < 0)
        return fail(QELError_CantOpenFile);
    std::FILE *stream = ::fdopen(fd, "w+b");
    if (stream == nullptr) {
        ::close(fd);
        ::unlink(buffer);
        return fail(QELError_CantOpenFile);
    }
    QELStatus status = qelFileSpecNewFromPath(qelContextGetMemoryMgr(context), buffer, outSpec);
    if (status != 0) {
        std::fclose(stream);
        ::unlink(buffer);
        return fail(status);
    }
    static_cast<void>(qelContextMemFree(context, buffer));
    return stream;
}

QELStatus qelFileSpecNewTempName(QELMemoryMgr *mgr, const QELFileSpec *spec,
                                 QELFileSpec **outSpec)
{
    if (outSpec == nullptr)
        return QELError_BadParams;
    *outSpec = nullptr;
    if (spec != nullptr && !qelFileSpecIsValid(spec))
        return QELError_BadParams;
    std::string tmpl = tempTemplate();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return QELError_FileOpFailed;
    ::close(fd);
    QELStatus status = qelFileSpecNewFromPath(mgr, tmpl.c_str(), outSpec);
    if (status != 0)
        ::unlink(tmpl.c_str());
    return status;
}
