// Ring files of key databases: the one lock, the registry of open rings,
// open-file-description locks, ring identities, and the replacement of a
// pair of rings with its take-back and its recovery.
//
// A commit writes "<ring>.qelnew" for each ring, then: keeps each old ring
// under a second name "<ring>.qelold" (the secret ring's first), renames the
// new secret ring over the old one, renames the new public ring over the
// old one (the point from which the new pair counts), syncs the folder and
// removes the ".qelold" names (the public ring's first). A folder sync that
// fails takes the renames back: a second name "<public>.qelnew" for the new
// public ring turns the pair back to "not yet replaced", then the old
// public ring and the old secret ring go back to their names and that name
// goes. A crash, or a step of the take-back that fails, leaves one of these
// states, which the next open (and the next commit) settles:
// - a secret ".qelold" with a "<public>.qelnew" beside the public ring: the
//   new public ring does not count, so the old pair is put back (the
//   public ring from its ".qelold" where that is there);
// - a secret ".qelold" without it: both new rings count, so the old rings'
//   second names are dropped;
// - no secret ".qelold": the names hold one pair, never touched or settled;
//   a public ".qelold" left is dropped.
// Settling writes, so only a writable open and a commit do it; they also
// remove the staging rings ("<ring>.qelnew") a failed commit could not
// remove, unless a running commit still holds one locked. Any other open
// reads the pair that settling would leave, where it stands, and changes
// nothing (qelRingView).
#include "qelKeyRingFilesInternal.h"

#include "qelContextInternal.h"
#include "qelFileObjectInternal.h"
#include "qelFileSpecInternal.h"
#include "qelFileSyncInternal.h"
#include "qelForkInternal.h"
#include "qelIOInternal.h"
#include "qelMemoryInternal.h"
#include "qelTestHooks.h"
#include "qelWipe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Counts down to a rename that fails (or, negative, fails every rename);
// only tests set it.
int g_failRingRename = 0;
// Counts down to a rename after which the process ends as if it crashed;
// only tests set it.
int g_crashAfterRingRename = 0;

} // namespace

#ifdef QEL_TEST_HOOKS
void qelKeyDBFailRingRenameForTesting(int n)
{
    g_failRingRename = n;
}

void qelKeyDBCrashAfterRingRenameForTesting(int n)
{
    g_crashAfterRingRename = n;
}
#endif

namespace {

using u8 = std::uint8_t;

struct RegistryEntry {
    QELKeyDB *db;
    QELContext *context;
};
using Registry = std::map<std::pair<std::uint64_t, std::uint64_t>, RegistryEntry>;

// Trivially destructible: a process may end without the last clean-up
// while the housekeeping thread still waits to take the lock.
QELRecursiveLock g_lock;
[[maybe_unused]] const bool kForkSafe = qelForkRegister(QELForkRank::KeyDB, qelForkHeldLock<g_lock>());
Registry &g_registry = *new Registry;

// Large enough that the packets go out in writes of 64 KiB (a write costs
// far less than the fsync after them), small enough that a commit's peak
// stays close to what the database itself holds.
constexpr std::size_t kWriteBuffer = (std::size_t(64) << 10) - QELMemBlockHeaderSize;

int renameRing(const char *from, const char *to)
{
    if (g_failRingRename < 0 || (g_failRingRename != 0 && --g_failRingRename == 0)) {
        errno = EIO;
        return -1;
    }
    const int r = qelFileRename(from, to, false);
    if (r == 0 && g_crashAfterRingRename != 0 && --g_crashAfterRingRename == 0)
        ::_exit(86);
    return r;
}

bool noHardLinks(int err)
{
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == ENOTSUP;
}

bool removeIfThere(const std::string &path)
{
    return qelFileUnlink(path.c_str()) == 0 || errno == ENOENT;
}

// True when nothing is at the path (a look that fails is no such answer).
bool nothingAt(const std::string &path)
{
    struct stat st {};
    return qelFileLstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

QELRingIdentity identityOf(const struct stat &st)
{
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
            std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec), 1};
}

// True when the path still names the file with this identity, unchanged.
bool stillTheSame(const char *path, const QELRingIdentity &was)
{
    struct stat st {};
    if (!was.known || qelFileStat(path, &st) != 0)
        return false;
    const QELRingIdentity now = identityOf(st);
    return qelRingSameFile(now, was) && now.size == was.size && now.mtimeSeconds == was.mtimeSeconds &&
           now.mtimeNanoseconds == was.mtimeNanoseconds;
}

// True when both names are the one file, each looked at without following
// a link; a look that fails answers false.
bool sameFileAt(const char *one, const char *other)
{
    struct stat a {}, b {};
    return qelFileLstat(one, &a) == 0 && qelFileLstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QELStatus lockDescriptor(int fd, bool exclusive)
{
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return QELError_NoErr;
    return errno == EAGAIN || errno == EACCES ? QELError_FileLocked : QELError_FileOpFailed;
}

// What a name beside a ring holds: nothing, a file a commit of ours could
// have left there (a regular file, not a link, of our own user or of the
// ring's owner, whose ring it kept or was made to replace), something else,
// or what a look could not tell.
enum class Leftover { None, Ours, Foreign, Unknown };

Leftover leftoverStat(const struct stat &st, const char *ring)
{
    if (!S_ISREG(st.st_mode))
        return Leftover::Foreign;
    if (st.st_uid == ::geteuid())
        return Leftover::Ours;
    struct stat r {};
    if (qelFileLstat(ring, &r) != 0)
        return errno == ENOENT ? Leftover::Foreign : Leftover::Unknown;
    return S_ISREG(r.st_mode) && r.st_uid == st.st_uid ? Leftover::Ours : Leftover::Foreign;
}

Leftover leftoverAt(const std::string &path, const char *ring)
{
    struct stat st {};
    if (qelFileLstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Leftover::None : Leftover::Unknown;
    return leftoverStat(st, ring);
}

Leftover leftoverOf(int fd, const char *ring)
{
    struct stat st {};
    return qelFileFstat(fd, &st) != 0 ? Leftover::Unknown : leftoverStat(st, ring);
}

// A staging ring left beside its ring by a commit that failed and could not
// remove it goes; one that a running commit holds locked (of this process
// or another) is that commit's, and stays. A name that no commit of ours
// made (a link, not a regular file, another user's file) stays too, and is
// named by the status.
QELStatus dropStaging(const std::string &path, const char *ring)
{
    const int fd = qelOpenFile(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return QELError_NoErr;
        return errno == ELOOP || errno == EISDIR || leftoverAt(path, ring) == Leftover::Foreign
                   ? QELError_RingLeftoverForeign
                   : QELError_FileOpFailed;
    }
    const Leftover l = leftoverOf(fd, ring);
    QELStatus s = l == Leftover::Ours ? QELError_NoErr
                  : l == Leftover::Foreign ? QELError_RingLeftoverForeign
                                           : QELError_FileOpFailed;
    if (s == QELError_NoErr) {
        const QELStatus locked = lockDescriptor(fd, true);
        s = locked == QELError_FileLocked || (locked == QELError_NoErr && removeIfThere(path)) ? QELError_NoErr
                                                                                                : QELError_FileOpFailed;
    }
    ::close(fd); // the lock goes with it
    return s;
}

} // namespace

QELRecursiveLock &qelKeyDBLock()
{
    return g_lock;
}

QELStatus qelRingIdentityOf(std::FILE *stream, QELRingIdentity *out)
{
    *out = {};
    struct stat st {};
    if (stream == nullptr || qelFileFstat(::fileno(stream), &st) != 0)
        return QELError_FileOpFailed;
    *out = identityOf(st);
    return QELError_NoErr;
}

bool qelRingSameFile(const QELRingIdentity &a, const QELRingIdentity &b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

QELStatus qelRingLock(std::FILE *stream, bool exclusive)
{
    return lockDescriptor(::fileno(stream), exclusive);
}

QELKeyDB *qelRingRegistryFind(const QELRingIdentity &id, QELContext **outContext)
{
    *outContext = nullptr;
    auto it = g_registry.find({id.device, id.inode});
    if (!id.known || it == g_registry.end())
        return nullptr;
    *outContext = it->second.context;
    return it->second.db;
}

QELStatus qelRingRegistryAdd(const QELRingIdentity &id, QELKeyDB *db, QELContext *context)
{
    try {
        g_registry[{id.device, id.inode}] = {db, context};
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    return QELError_NoErr;
}

void qelRingRegistryRemove(const QELRingIdentity &id, const QELKeyDB *db)
{
    auto it = g_registry.find({id.device, id.inode});
    if (id.known && it != g_registry.end() && it->second.db == db)
        g_registry.erase(it);
}

QELStatus qelRingRecover(const QELFileSpec *publicSpec, const QELFileSpec *secretSpec)
{
    QELRingPaths paths;
    if (QELStatus s = paths.get(publicSpec, secretSpec); s != QELError_NoErr)
        return s;
    try {
        const std::string publicBackup = std::string(paths.pub) + ".qelold";
        const std::string newPub = std::string(paths.pub) + ".qelnew";
        const std::string newSec = secretSpec != nullptr ? std::string(paths.sec) + ".qelnew" : std::string();
        const std::string backup = secretSpec != nullptr ? std::string(paths.sec) + ".qelold" : std::string();
        // Only what a commit of ours could have left is renamed or removed:
        // anything else of those names stays, and so do the rings.
        const Leftover publicOld = leftoverAt(publicBackup, paths.pub);
        const Leftover secretOld = secretSpec != nullptr ? leftoverAt(backup, paths.sec) : Leftover::None;
        const Leftover secretNew = secretSpec != nullptr ? leftoverAt(newSec, paths.sec) : Leftover::None;
        for (const Leftover l : {publicOld, secretOld, secretNew, leftoverAt(newPub, paths.pub)})
            if (l == Leftover::Foreign || l == Leftover::Unknown)
                return l == Leftover::Foreign ? QELError_RingLeftoverForeign : QELError_FileOpFailed;
        // A pair never touched or already settled: at most the public
        // ring's second name and staging rings are left.
        auto leftoversGo = [&]() -> QELStatus {
            if (publicOld == Leftover::Ours && !removeIfThere(publicBackup))
                return QELError_FileOpFailed;
            if (const QELStatus s = dropStaging(newPub, paths.pub); s != QELError_NoErr)
                return s;
            return newSec.empty() ? QELError_NoErr : dropStaging(newSec, paths.sec);
        };
        // A public ring alone is replaced in one rename: its second name is
        // a leftover whichever ring stands.
        if (secretSpec == nullptr || secretOld == Leftover::None)
            return leftoversGo();
        // The mark that the new public ring does not count yet, opened
        // without following a link.
        const int pending = qelOpenFile(newPub.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (pending < 0 && errno != ENOENT)
            return errno == ELOOP || errno == EISDIR ? QELError_RingLeftoverForeign : QELError_FileOpFailed;
        struct Closer {
            int fd;
            ~Closer()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } closer{pending};
        if (pending >= 0) {
            if (const Leftover l = leftoverOf(pending, paths.pub); l != Leftover::Ours)
                return l == Leftover::Foreign ? QELError_RingLeftoverForeign : QELError_FileOpFailed;
            // A commit that is still running holds its new rings locked.
            if (lockDescriptor(pending, true) != QELError_NoErr)
                return QELError_FileLocked;
            // The new public ring does not count: the old pair. The public
            // ring's second name, where there is one, is the old public
            // ring (a rename onto its own file leaves both names).
            if (publicOld == Leftover::Ours &&
                (qelFileRename(publicBackup.c_str(), paths.pub, false) != 0 || !removeIfThere(publicBackup)))
                return QELError_FileOpFailed;
            if (qelFileRename(backup.c_str(), paths.sec, false) != 0 || !removeIfThere(backup))
                return QELError_FileOpFailed;
            if (const QELStatus s = dropStaging(newSec, paths.sec); s != QELError_NoErr)
                return s;
            if (!removeIfThere(newPub))
                return QELError_FileOpFailed;
        } else if ((publicOld == Leftover::Ours && !removeIfThere(publicBackup)) || !removeIfThere(backup)) {
            // The new pair counts.
            return QELError_FileOpFailed;
        } else if (const QELStatus s = dropStaging(newSec, paths.sec); s != QELError_NoErr) {
            return s;
        }
        return qelRingSyncFolders(paths.sec, paths.pub);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

QELStatus qelRingView(const QELFileSpec *publicSpec, const QELFileSpec *secretSpec, std::string *outPublic,
                      std::string *outSecret)
{
    QELRingPaths paths;
    if (QELStatus s = paths.get(publicSpec, secretSpec); s != QELError_NoErr)
        return s;
    try {
        outPublic->clear();
        outSecret->clear();
        // A public ring alone always stands at its name (see above).
        if (secretSpec == nullptr)
            return QELError_NoErr;
        const std::string backup = std::string(paths.sec) + ".qelold";
        struct stat st {};
        if (qelFileLstat(backup.c_str(), &st) != 0)
            return errno == ENOENT ? QELError_NoErr : QELError_FileOpFailed;
        const std::string newPub = std::string(paths.pub) + ".qelnew";
        if (qelFileLstat(newPub.c_str(), &st) != 0)
            return errno == ENOENT ? QELError_NoErr : QELError_FileOpFailed; // the new pair counts
        // A commit of another process that is still running holds it
        // locked: the pair is whatever it makes of it. (One this reader may
        // not open is told by the locks the rings themselves get.)
        // Names no commit of ours leaves (links above all) are not read
        // for the rings: the take-back would leave them where they are.
        const int pending = qelOpenFile(newPub.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (pending < 0 && errno != ENOENT && errno != EACCES)
            return errno == ELOOP ? QELError_RingLeftoverForeign : QELError_FileOpFailed;
        if (pending >= 0) {
            const Leftover l = leftoverOf(pending, paths.pub);
            const QELStatus locked = l == Leftover::Ours      ? lockDescriptor(pending, false)
                                     : l == Leftover::Foreign ? QELError_RingLeftoverForeign
                                                              : QELError_FileOpFailed;
            ::close(pending);
            if (locked != QELError_NoErr)
                return locked;
        }
        // The old pair counts: the old secret ring under its second name,
        // the old public ring under its own where it has none.
        const std::string publicBackup = std::string(paths.pub) + ".qelold";
        const Leftover secretOld = leftoverAt(backup, paths.sec), publicOld = leftoverAt(publicBackup, paths.pub);
        for (const Leftover l : {secretOld, publicOld})
            if (l == Leftover::Foreign || l == Leftover::Unknown)
                return l == Leftover::Foreign ? QELError_RingLeftoverForeign : QELError_FileOpFailed;
        *outSecret = backup;
        if (publicOld == Leftover::Ours)
            *outPublic = publicBackup;
        return QELError_NoErr;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

QELRingPaths::~QELRingPaths()
{
    for (char *p : {pub, sec})
        if (p != nullptr)
            static_cast<void>(qelMemFree(p)); // our copies
}

QELStatus QELRingPaths::get(const QELFileSpec *publicSpec, const QELFileSpec *secretSpec)
{
    QELStatus s = qelFileSpecGetPath(publicSpec, &pub);
    if (s == QELError_NoErr && secretSpec != nullptr)
        s = qelFileSpecGetPath(secretSpec, &sec);
    return s;
}

bool QELRingPaths::leftBeside() const
{
    try {
        for (const char *ring : {pub, sec})
            for (const char *suffix : {".qelnew", ".qelold"})
                if (ring != nullptr && !nothingAt(std::string(ring) + suffix))
                    return true;
        return false;
    } catch (const std::bad_alloc &) {
        return true; // not known to be gone
    }
}

// ---- new rings ----------------------------------------------------------------------------

QELNewRing::~QELNewRing()
{
    // The file object leaves its stream open (it was made to keep it for the
    // final sync), so the stream is closed here unless it was handed over.
    if (file_ != nullptr)
        static_cast<void>(file_->close(file_)); // data already synced, or abandoned
    if (stream_ != nullptr)
        std::fclose(stream_);
    if (buffer_ != nullptr) {
        qelSecureWipe(buffer_, highWater_);
        static_cast<void>(qelContextMemFree(context_, buffer_)); // our own block
    }
    static_cast<void>(removeStaging()); // the commit that failed has said so; else the next one removes it
    if (path_ != nullptr)
        static_cast<void>(qelMemFree(path_)); // our copy
}

QELStatus QELNewRing::open(QELContext *context, const QELFileSpec *spec)
{
    context_ = context;
    if (QELStatus s = qelFileSpecGetPath(spec, &path_); s != QELError_NoErr)
        return s;
    try {
        // The name is made before the file and moved in, which cannot fail,
        // once the file is there: a file made whose name its removal does
        // not know would be left beside the ring.
        std::string name = std::string(path_) + ".qelnew";
        int fd = -1;
        // We hold the ring's lock, so a file of this name is a leftover of a
        // commit that never finished.
        for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
            fd = qelOpenFile(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && (errno != EEXIST || qelFileUnlink(name.c_str()) != 0))
                break;
        }
        if (fd < 0)
            return errno == EACCES || errno == EROFS || errno == EPERM ? QELError_FilePermissions
                                                                       : QELError_CantOpenFile;
        newPath_ = std::move(name);
        struct stat st {};
        // The ring's mode and owner are the new ring's: a look that fails
        // is no answer that there is no ring.
        const bool found = qelFileStat(path_, &st) == 0;
        if (!found && errno != ENOENT) {
            ::close(fd);
            return QELError_FileOpFailed;
        }
        if (found) {
            // Keep the ring's mode (and owner, where we may).
            if (::fchmod(fd, st.st_mode & 07777) != 0) {
                ::close(fd);
                return QELError_FileOpFailed;
            }
            if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
                // Only the owner is kept where the platform allows it.
            }
        }
        stream_ = ::fdopen(fd, "w+b");
        if (stream_ == nullptr) {
            ::close(fd);
            return QELError_OutOfMemory;
        }
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    if (QELStatus s = qelRingLock(stream_, true); s != QELError_NoErr)
        return s;
    file_ = qelFileObjOpenWriteKeep(context, stream_);
    if (file_ == nullptr)
        return QELError_OutOfMemory;
    // Without the buffer every packet goes to the stream on its own.
    buffer_ = static_cast<u8 *>(qelContextMemAlloc(context, kWriteBuffer, 0));
    return QELError_NoErr;
}

QELStatus QELNewRing::writeOut(const u8 *bytes, std::size_t length)
{
    if (length != 0 && file_->write(bytes, length, file_) != length)
        return QELError_WriteFailed;
    written_ += length;
    return QELError_NoErr;
}

QELStatus QELNewRing::drain()
{
    const QELStatus s = writeOut(buffer_, used_);
    used_ = 0;
    return s;
}

QELStatus QELNewRing::write(const u8 *bytes, std::size_t length)
{
    if (buffer_ == nullptr)
        return writeOut(bytes, length);
    if (length > kWriteBuffer - used_) {
        if (const QELStatus s = drain(); s != 0)
            return s;
        if (length > kWriteBuffer)
            return writeOut(bytes, length);
    }
    std::memcpy(buffer_ + used_, bytes, length);
    used_ += length;
    highWater_ = used_ > highWater_ ? used_ : highWater_;
    return QELError_NoErr;
}

QELStatus QELNewRing::flush()
{
    if (buffer_ != nullptr && drain() != 0)
        return QELError_WriteFailed;
    return file_->flush(file_) == 0 ? QELError_NoErr : QELError_WriteFailed;
}

QELStatus QELNewRing::sync()
{
    return qelFileSyncStream(stream_) == QELError_NoErr ? QELError_NoErr : QELError_WriteFailed;
}

bool QELNewRing::sameAsRing(const QELRingIdentity &was)
{
    // The size first: a ring the edits changed mostly differs in it. The
    // comparison reads through the buffer, empty after flush().
    if (!was.known || std::uint64_t(was.size) != written_ || buffer_ == nullptr || stream_ == nullptr ||
        std::fflush(stream_) != 0)
        return false;
    const int ring = qelOpenFile(path_, O_RDONLY | O_CLOEXEC, 0);
    if (ring < 0)
        return false;
    struct stat st {};
    bool same = qelFileFstat(ring, &st) == 0;
    if (same) {
        const QELRingIdentity now = identityOf(st);
        same = qelRingSameFile(now, was) && now.size == was.size && now.mtimeSeconds == was.mtimeSeconds &&
               now.mtimeNanoseconds == was.mtimeNanoseconds;
    }
    const int staged = ::fileno(stream_);
    const std::size_t half = kWriteBuffer / 2;
    u8 *mine = buffer_, *theirs = buffer_ + half;
    for (std::uint64_t at = 0; same && at < written_;) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(half, written_ - at));
        same = ::pread(staged, mine, want, off_t(at)) == ssize_t(want) &&
               ::pread(ring, theirs, want, off_t(at)) == ssize_t(want) && std::memcmp(mine, theirs, want) == 0;
        at += want;
    }
    ::close(ring);
    highWater_ = std::max(highWater_, 2 * half); // both halves are wiped with it
    return same;
}

bool QELNewRing::abandon()
{
    if (newPath_.empty())
        return true;
    if (qelFileUnlink(newPath_.c_str()) != 0 && errno != ENOENT)
        return false;
    newPath_.clear();
    return true;
}

bool QELNewRing::removeStaging()
{
    if (newPath_.empty())
        return true;
    const bool gone = qelFileUnlink(newPath_.c_str()) == 0 || errno == ENOENT;
    newPath_.clear();
    return gone;
}

std::FILE *QELNewRing::takeStream()
{
    if (file_ != nullptr)
        static_cast<void>(file_->close(file_)); // keeps the stream; the data is synced
    file_ = nullptr;
    std::FILE *stream = stream_;
    stream_ = nullptr;
    if (stream != nullptr)
        std::rewind(stream);
    return stream;
}

namespace {

// A second name "<ring>.qelold" for a ring about to be replaced. `moved`
// tells that the ring itself was moved there (a file system without hard
// links); with `mayMove` false such a ring gets no second name (`made`
// false) and the call still succeeds.
QELStatus keepOld(const char *ring, const std::string &backup, bool mayMove, bool *made, bool *moved)
{
    *made = *moved = false;
    if (qelFileLink(ring, backup.c_str()) == 0) {
        *made = true;
        return QELError_NoErr;
    }
    if (!noHardLinks(errno))
        return QELError_FileOpFailed;
    if (!mayMove)
        return QELError_NoErr;
    if (qelFileRename(ring, backup.c_str(), false) != 0)
        return QELError_FileOpFailed;
    *made = *moved = true;
    return QELError_NoErr;
}

// The old ring back at its name and its second name gone: renamed back when
// it was moved, else the second name dropped once the ring is seen at its
// own name. False when a step failed.
bool giveBackOld(const char *ring, const std::string &backup, bool moved)
{
    if (moved)
        return qelFileRename(backup.c_str(), ring, false) == 0;
    return sameFileAt(ring, backup.c_str()) && removeIfThere(backup);
}

} // namespace

QELStatus qelRingSyncFolders(const char *ring, const char *other)
{
    QELStatus s = qelFileSyncFolderOf(ring);
    if (s != QELError_NoErr || other == nullptr)
        return s;
    const char *slash = std::strrchr(ring, '/'), *otherSlash = std::strrchr(other, '/');
    const std::size_t folder = slash != nullptr ? std::size_t(slash - ring) : 0;
    const std::size_t otherFolder = otherSlash != nullptr ? std::size_t(otherSlash - other) : 0;
    // Named alike, one folder (named otherwise, it may be one all the same,
    // and is synced again).
    if (folder == otherFolder && std::strncmp(ring, other, folder) == 0)
        return QELError_NoErr;
    return qelFileSyncFolderOf(other);
}

QELStatus qelRingReplace(QELNewRing *secret, QELNewRing &pub, const QELRingIdentity *secretWas,
                         const QELRingIdentity &pubWas, const char *keptSecret, bool *outReplaced)
{
    *outReplaced = false;
    if (!stillTheSame(pub.path_, pubWas) || (secret != nullptr && !stillTheSame(secret->path_, *secretWas)))
        return QELError_FileLocked;
    try {
        const std::string publicBackup = std::string(pub.path_) + ".qelold";
        const std::string backup = secret != nullptr ? std::string(secret->path_) + ".qelold" : std::string();
        const std::string marker = std::string(pub.path_) + ".qelnew";
        bool secretKept = false, secretMoved = false, publicKept = false, publicMoved = false;
        // The secret ring's second name first: it is what tells a recovery
        // that a commit may have begun its renames.
        if (secret != nullptr &&
            (!removeIfThere(backup) || keepOld(secret->path_, backup, true, &secretKept, &secretMoved) != 0))
            return QELError_FileOpFailed;
        // The public ring is never moved away: its name must lead to a ring
        // until the new one takes it. Without a second name the commit
        // cannot be taken back once the public ring is replaced.
        if (!removeIfThere(publicBackup) || keepOld(pub.path_, publicBackup, false, &publicKept, &publicMoved) != 0) {
            // Were the secret ring not back, the next open would put it back.
            if (secretKept && !giveBackOld(secret->path_, backup, secretMoved))
                pub.newPath_.clear();
            return QELError_FileOpFailed;
        }
        auto dropPublicBackup = [&] { return !publicKept || removeIfThere(publicBackup); };
        if (secret != nullptr) {
            if (renameRing(secret->newPath_.c_str(), secret->path_) != 0) {
                if (!giveBackOld(secret->path_, backup, secretMoved))
                    pub.newPath_.clear(); // the next open puts the old secret ring back
                static_cast<void>(dropPublicBackup()); // a leftover the next open drops
                return QELError_FileOpFailed;
            }
            secret->newPath_.clear();
        }
        if (renameRing(pub.newPath_.c_str(), pub.path_) != 0) {
            if (secret != nullptr && qelFileRename(backup.c_str(), secret->path_, false) != 0)
                pub.newPath_.clear(); // the next open puts the old secret ring back
            static_cast<void>(dropPublicBackup()); // a leftover the next open drops
            return QELError_FileOpFailed;
        }
        pub.newPath_.clear();
        const char *secretPath = secret != nullptr ? secret->path_ : keptSecret;
        const QELStatus synced = qelRingSyncFolders(pub.path_, secretPath);
        if (synced == QELError_NoErr) {
            *outReplaced = true;
            // The second names go, the secret ring's last (see above); one
            // left makes the commit unfinished: it holds the old keys, and
            // is reported rather than left behind a success.
            const bool publicDropped = dropPublicBackup();
            const bool secretDropped = !secretKept || removeIfThere(backup);
            return publicDropped && secretDropped ? QELError_NoErr : QELError_CommitNotDurable;
        }
        // The renames may not last: they are taken back, so that the old
        // rings stand at their names and the edits stay to be written.
        // Without the old public ring's second name they cannot be, and
        // the new rings stand, not yet durable.
        if (!publicKept) {
            *outReplaced = true;
            return QELError_CommitNotDurable;
        }
        if (secret == nullptr) {
            if (qelFileRename(publicBackup.c_str(), pub.path_, false) != 0) {
                *outReplaced = true;
                return QELError_CommitNotDurable;
            }
        } else {
            // First the pair is turned back to "public ring not yet
            // replaced", which a recovery settles to the old pair; the
            // second name goes last, once both old rings are back.
            if (qelFileLink(pub.path_, marker.c_str()) != 0) {
                *outReplaced = true;
                return QELError_CommitNotDurable;
            }
            if (qelFileRename(publicBackup.c_str(), pub.path_, false) != 0) {
                // Back to where the new pair counts, when the mark can go.
                if (qelFileUnlink(marker.c_str()) == 0) {
                    *outReplaced = true;
                    return QELError_CommitNotDurable;
                }
                return synced; // the next open or commit puts the old pair back
            }
            if (qelFileRename(backup.c_str(), secret->path_, false) != 0)
                return synced; // likewise
            // A mark left is a leftover the next commit replaces.
            static_cast<void>(qelFileUnlink(marker.c_str()));
        }
        static_cast<void>(qelRingSyncFolders(pub.path_, secretPath)); // the old rings stand either way
        return synced;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}
