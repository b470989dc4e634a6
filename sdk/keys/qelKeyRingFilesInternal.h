// Ring files of key databases: the one lock of the key databases, the
// process-wide registry of open rings, their open-file-description locks,
// the identity a commit checks before it replaces a ring, and the
// replacement of a pair of rings with its recovery after a crash.
#pragma once

#include "qelErrors.h"
#include "qelLock.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

struct QELContext;
struct QELFileObject;
struct QELFileSpec;
struct QELKeyDB;

// The one lock of the key databases: every context's list of databases,
// their reference counts, holds, keep-alive state and the ring registry
// change under it, and the housekeeping pass takes it too. Recursive, since
// work done under it (a commit, a ring read) makes and frees key sets.
// Held across a fork.
QELRecursiveLock &qelKeyDBLock();

// What a ring file was when its database last read or wrote it.
struct QELRingIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t size;
    std::int64_t mtimeSeconds;
    std::int64_t mtimeNanoseconds;
    std::uint8_t known;
};

// The identity of the file behind an open stream.
[[nodiscard]] QELStatus qelRingIdentityOf(std::FILE *stream, QELRingIdentity *out);
// True when the two name the same file (device and inode).
bool qelRingSameFile(const QELRingIdentity &a, const QELRingIdentity &b);
// A whole-file open-file-description lock (shared, or exclusive when
// `exclusive`): closing another descriptor of the file never drops it, and a
// second description of the same file in this process conflicts with it.
// QELError_FileLocked when another holder has the file.
[[nodiscard]] QELStatus qelRingLock(std::FILE *stream, bool exclusive);

// The registry of open rings, keyed by device and inode, across contexts
// (the caller holds qelKeyDBLock()).
QELKeyDB *qelRingRegistryFind(const QELRingIdentity &id, QELContext **outContext);
[[nodiscard]] QELStatus qelRingRegistryAdd(const QELRingIdentity &id, QELKeyDB *db, QELContext *context);
void qelRingRegistryRemove(const QELRingIdentity &id, const QELKeyDB *db);

// Brings a pair of rings left by a commit that stopped between its renames
// (or by a take-back that stopped) back to a consistent pair: the old pair
// while the new public ring does not count yet, the new pair after; the old
// rings' second names left by a commit go, and so do the staging rings
// ("<ring>.qelnew") that no running commit holds. QELError_FileLocked while
// a commit of another process is still running. It renames and removes
// files: a writable open and a commit call it, never a read.
[[nodiscard]] QELStatus qelRingRecover(const QELFileSpec *publicSpec, const QELFileSpec *secretSpec);
// Where the pair qelRingRecover would leave stands now, without changing
// anything: each ring at its own name (its path left empty) or, while a
// take-back is unfinished, under its second name "<ring>.qelold" (that
// path). QELError_FileLocked while a commit of another process is still
// running, QELError_FileOpFailed when a look fails.
[[nodiscard]] QELStatus qelRingView(const QELFileSpec *publicSpec, const QELFileSpec *secretSpec,
                                    std::string *outPublic, std::string *outSecret);

// The paths of a pair of rings, copied from their specs (`sec` null without
// a secret spec).
struct QELRingPaths {
    char *pub = nullptr;
    char *sec = nullptr;
    QELRingPaths() = default;
    QELRingPaths(const QELRingPaths &) = delete;
    QELRingPaths &operator=(const QELRingPaths &) = delete;
    ~QELRingPaths();
    [[nodiscard]] QELStatus get(const QELFileSpec *publicSpec, const QELFileSpec *secretSpec);
    // True when a "<ring>.qelnew" or "<ring>.qelold" stands beside either
    // ring (or a look cannot tell that none does).
    bool leftBeside() const;
};

// One ring being rewritten: "<ring>.qelnew" beside it, created exclusively,
// locked from the start (so the ring stays locked across the rename that
// makes it the ring), with the ring's mode.
class QELNewRing {
public:
    QELNewRing() = default;
    QELNewRing(const QELNewRing &) = delete;
    QELNewRing &operator=(const QELNewRing &) = delete;
    ~QELNewRing();

    [[nodiscard]] QELStatus open(QELContext *context, const QELFileSpec *spec);
    [[nodiscard]] QELStatus write(const std::uint8_t *bytes, std::size_t length);
    // Writes out what is buffered, to the file (not yet to disk).
    [[nodiscard]] QELStatus flush();
    // Flushes the file to disk (after flush()).
    [[nodiscard]] QELStatus sync();
    // True when the ring at its name is still the file `was` names,
    // unchanged, and holds exactly the bytes written (after flush()): the
    // new ring would replace it by itself. A look or read that fails
    // answers false.
    bool sameAsRing(const QELRingIdentity &was);
    // Removes the staging file of a ring that is not to replace its ring;
    // false (the staging file kept, whole) when it could not be removed.
    [[nodiscard]] bool abandon();
    // Hands the stream (open, locked, synced) to the caller, who closes it.
    std::FILE *takeStream();
    // Removes the staging file unless it became the ring; false when its
    // name is still there. The destructor tries the same.
    [[nodiscard]] bool removeStaging();
    const char *path() const { return path_; }

private:
    friend QELStatus qelRingReplace(QELNewRing *secret, QELNewRing &pub, const QELRingIdentity *secretWas,
                                    const QELRingIdentity &pubWas, const char *keptSecret, bool *outReplaced);
    [[nodiscard]] QELStatus writeOut(const std::uint8_t *bytes, std::size_t length);
    [[nodiscard]] QELStatus drain();

    QELContext *context_ = nullptr;
    char *path_ = nullptr;      // the ring's path (guarded block)
    std::string newPath_;       // removed by the destructor unless it became the ring
    std::FILE *stream_ = nullptr;
    QELFileObject *file_ = nullptr;
    // Packets gather here and go out in a few large writes; wiped before
    // release.
    std::uint8_t *buffer_ = nullptr;
    std::size_t used_ = 0;
    std::size_t highWater_ = 0;
    std::uint64_t written_ = 0; // every byte written, buffered or not
};

// Syncs the folder of each ring (`other` may be null): once where both
// name the same folder.
[[nodiscard]] QELStatus qelRingSyncFolders(const char *ring, const char *other);

// Replaces the rings by the new files (`secret` null where the public ring
// alone is replaced; `keptSecret`, where not null, names the secret ring
// kept as it stands beside it, whose folder is synced with the public
// ring's): refuses with QELError_FileLocked when
// a ring is no longer the file the database read (replaced, or written by
// someone else); keeps each old ring under a second name "<ring>.qelold"
// (for the secret ring a rename where the file system has no hard links)
// until the new rings are durable, and puts the old rings back when a step
// fails, a folder sync after the renames included. *outReplaced tells which
// pair the names hold: the new one (0, or QELError_CommitNotDurable: in
// place but either not durable, since the renames could not be taken back,
// or with an old ring's second name left), or the old one (any other
// failure; a take-back that stopped half way is finished by the next
// qelRingRecover).
[[nodiscard]] QELStatus qelRingReplace(QELNewRing *secret, QELNewRing &pub, const QELRingIdentity *secretWas,
                                       const QELRingIdentity &pubWas, const char *keptSecret, bool *outReplaced);
