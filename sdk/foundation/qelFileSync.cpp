// Durable file replacement: flush, sync, rename, sync of the folder.
#include "qelFileSyncInternal.h"

#include "qelIOInternal.h"
#include "qelTestHooks.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// fflush reports failure as EOF; the result is mapped to the 0 or -1 that every step of the table
// answers with.
int platformFlush(std::FILE *stream) { return std::fflush(stream) == 0 ? 0 : -1; }

int platformSync(int fd)
{
    // An fsync interrupted by a signal fails with EINTR, so the call is retried. It stops on
    // success or on any other failure, and the caller then sees that failure's errno.
    int r = 0;
    do
        r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    return r;
}

// A file system without renameat2's flag (EINVAL) still keeps a name that
// is taken: a hard link is refused there, and the staging name goes once
// the link stands.
int platformRename(const char *from, const char *to, unsigned int flags)
{
    // With no flags, a plain rename is enough, and it replaces whatever is at `to`.
    if (flags == 0)
        return std::rename(from, to);
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) == 0)
        return 0;
    // Only the answers that say the flag or the call is not supported fall back to a link. Any
    // other failure, EEXIST included, is returned with its errno.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return -1;
    if (::link(from, to) != 0)
        return -1;
    static_cast<void>(::unlink(from)); // the file is in place; a leftover name only costs a folder entry
    return 0;
}

// link(2) itself: never follows a symbolic link, and never replaces
// anything at `to` (EEXIST).
int platformLink(const char *from, const char *to) { return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int platformStat(const char *path, struct stat *out) { return ::stat(path, out); }
int platformLstat(const char *path, struct stat *out) { return ::lstat(path, out); }
int platformFstat(int fd, struct stat *out) { return ::fstat(fd, out); }
int platformUnlink(const char *path) { return ::unlink(path); }
int platformTruncate(int fd, std::int64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); }
int platformClose(std::FILE *stream) { return std::fclose(stream) == 0 ? 0 : -1; }

// The initialisers follow the field order of QELFileSyncLayer: flush, sync, rename, link, stat,
// lstat, fstat, unlink, truncate, close.
constexpr QELFileSyncLayer kPlatform{platformFlush, platformSync,  platformRename, platformLink,
                                     platformStat,  platformLstat, platformFstat,  platformUnlink,
                                     platformTruncate, platformClose};

#ifdef QEL_TEST_HOOKS
// The test setter copies the caller's table into this one static, so the table passed in need not
// outlive that call.
QELFileSyncLayer g_testLayer{};
#endif
// Points at the platform table from static initialisation on, so every call made before a test
// swaps the table uses the platform steps.
std::atomic<const QELFileSyncLayer *> g_layer{&kPlatform};

// The acquire load pairs with the setter's release stores, so a thread that sees a swapped table
// also sees its filled-in steps.
const QELFileSyncLayer &layer() { return *g_layer.load(std::memory_order_acquire); }

} // namespace

#ifdef QEL_TEST_HOOKS
void qelFileSetSyncLayerForTesting(const QELFileSyncLayer *replacement)
{
    // A null replacement puts the platform table back.
    if (replacement == nullptr) {
        g_layer.store(&kPlatform, std::memory_order_release);
        return;
    }
    g_testLayer = *replacement;
    // A step the test leaves null is the platform's.
    auto orPlatform = [](auto &step, auto platform) {
        if (step == nullptr)
            step = platform;
    };
    orPlatform(g_testLayer.flush, kPlatform.flush);
    orPlatform(g_testLayer.sync, kPlatform.sync);
    orPlatform(g_testLayer.rename, kPlatform.rename);
    orPlatform(g_testLayer.link, kPlatform.link);
    orPlatform(g_testLayer.stat, kPlatform.stat);
    orPlatform(g_testLayer.lstat, kPlatform.lstat);
    orPlatform(g_testLayer.fstat, kPlatform.fstat);
    orPlatform(g_testLayer.unlink, kPlatform.unlink);
    orPlatform(g_testLayer.truncate, kPlatform.truncate);
    orPlatform(g_testLayer.close, kPlatform.close);
    // Published last, once every null step has been filled in.
    g_layer.store(&g_testLayer, std::memory_order_release);
}
#endif

QELStatus qelFileSyncDescriptor(int fd)
{
    // A negative descriptor is refused without a call, and either failure answers
    // QELError_WriteFailed.
    return fd >= 0 && layer().sync(fd) == 0 ? QELError_NoErr : QELError_WriteFailed;
}

QELStatus qelFileSyncStream(std::FILE *stream)
{
    // The stdio buffer is flushed first, so bytes still held in memory reach the file before fsync
    // runs.
    if (stream == nullptr || layer().flush(stream) != 0)
        return QELError_WriteFailed;
    return qelFileSyncDescriptor(::fileno(stream));
}

QELStatus qelFileSyncFolderOf(const char *path)
{
    if (path == nullptr)
        return QELError_BadParams;
    try {
        std::string dir(path);
        const std::size_t slash = dir.rfind('/');
        // For example, "/a/b" gives "/a", "/a" gives "/", and "b" with no slash gives ".".
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        // O_DIRECTORY makes the open fail when the folder part is not a folder, and that failure
        // is reported as a write failure.
        const int fd = qelOpenFile(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0)
            return QELError_WriteFailed;
        // A file system that cannot sync a folder says EINVAL: nothing to do.
        const bool synced = layer().sync(fd) == 0 || errno == EINVAL;
        ::close(fd);
        return synced ? QELError_NoErr : QELError_WriteFailed;
    } catch (const std::bad_alloc &) {
        // Building the folder string is the only allocation that can throw here.
        return QELError_OutOfMemory;
    }
}

int qelFileRename(const char *from, const char *to, bool noReplace)
{
    // noReplace becomes RENAME_NOREPLACE, which sends the platform step down its renameat2 path.
    return layer().rename(from, to, noReplace ? RENAME_NOREPLACE : 0);
}

int qelFileLink(const char *from, const char *to) { return layer().link(from, to); }

int qelFileStat(const char *path, struct stat *out) { return layer().stat(path, out); }

int qelFileLstat(const char *path, struct stat *out) { return layer().lstat(path, out); }

int qelFileFstat(int fd, struct stat *out) { return layer().fstat(fd, out); }

int qelFileUnlink(const char *path) { return layer().unlink(path); }

int qelFileTruncate(int fd, std::int64_t length) { return layer().truncate(fd, length); }

int qelFileCloseStream(std::FILE *stream) { return layer().close(stream); }
