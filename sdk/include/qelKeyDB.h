/* Key databases: containers of keys, in memory, read from a key ring in a
   buffer, or backed by a public and an optional secret key-ring file.
   Reference counted; a changed file-backed database is written back to its
   rings by commit and by its last release. Several threads may read one
   database at once while none changes it, and share its key sets (see
   qelContext.h). */
#ifndef QEL_KEYDB_H
#define QEL_KEYDB_H

#include <stddef.h>
#include <stdint.h>

#include "qelErrors.h"
#include "qelFileSpec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QELContext QELContext;
typedef struct QELKeyDB QELKeyDB;
typedef struct QELKeySet QELKeySet;
typedef struct QELKeyFilter QELKeyFilter;

/* Open flags of ring files. Writable: the database may be committed, and
   the open settles what a failed or interrupted commit left beside the
   rings (see qelKeyDBCommit). Create: a missing ring is made (not with
   ReadOnly). ReadOnly: the rings are opened for reading only. An open
   without Writable renames and removes no file, and creates none but a
   missing ring Create asks for: it reads the pair of rings that settling
   would leave, where it stands, and works for a reader who cannot write
   the rings' folder. */
#define QELKeyDBOpen_Writable 1
#define QELKeyDBOpen_Create 2
#define QELKeyDBOpen_ReadOnly 4

QEL_MUST_CHECK QEL_API QELStatus qelKeyDBNewInMemory(QELContext *context, QELKeyDB **outDB);
/* Opens the database of a public key ring and, when a second spec is given,
   its secret ring (QELKeyDBOpen_ flags). Opening the same files again while
   the database is open (or kept alive) returns that database with one more
   reference (with Writable, it becomes writable). A ring written before a
   key's revocation was checked, or before some key or signature expired,
   gets its signatures checked or its trust propagated again when it is
   read; the same files opened again change nothing that other threads
   read: a database kept alive that nobody holds is brought up to date
   again by its first reader, one in use stays as its readers find it.
   QELError_FileLocked where the rings cannot be had as asked: another
   process holds them open writable or is committing them (or, for an open
   with QELKeyDBOpen_Writable, holds them open at all); another context of
   this process holds them open, writable or not (a second writable open in
   the same process is refused so, never a second lock); or another
   database of this process holds one of them in another pair. Within one
   context the same rings are one database: a second open of them returns
   it, as above. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBOpenFiles(QELContext *context, uint32_t flags,
                                                   const QELFileSpec *spec,
                                                   const QELFileSpec *secondSpec, QELKeyDB **outDB);
/* A read-only database of the key ring in the buffer (binary packets; the
   bytes are copied, trust packets are ignored). */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBOpenFromBuffer(QELContext *context, const void *bytes,
                                                        size_t length, QELKeyDB **outDB);
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBAddRef(QELKeyDB *db);
/* Drops a reference. Only the last reference commits a changed writable
   database (under the lock of the key databases: no open hands it out
   meanwhile), once; a release that leaves other references writes nothing,
   so no holder still in a call meets a commit. Reading changes nothing to
   commit: validities and trust brought up to date by a reader (a verdict,
   a property asked, a decode run naming the database) are no edit, and a
   database nobody edited is closed without writing. Apart from a commit
   that fails, a release never fails and throws nothing, whatever memory it
   is refused. On the last reference a failed commit keeps everything: the caller still
   holds its reference and the database stays open with its edits, and the
   commit's status is returned, however often the release is tried (after
   QELError_CommitNotDurable the rings already hold the edits, and they
   stay pending all the same: qelKeyDBCommit). Commit
   and release again once the cause is mended, or give the edits up with
   qelKeyDBDiscardChanges and release. A non-zero status therefore always
   means the reference was not dropped. A release that leaves other
   references drops its own and answers 0 (the edits stay with the database
   for the last one), and so does the last release of a database kept alive
   (qelKeyDBSetKeepAlive): the housekeeping pass commits it before it closes
   it and keeps it open while that fails. Either way an edit that could not
   be written stays with the database, qelKeyDBGetLastError tells why, and
   qelContextFree and qelSDKCleanup refuse to go while it lasts. A released
   or unknown database, or a handle of another kind, answers
   QELError_BadParams, without the handle being read; key objects and key sets of a closed database answer
   QELError_NoKeyDB. */
QEL_API QELStatus qelKeyDBRelease(QELKeyDB *db);
/* Gives up the edits not yet committed: the rings stay as they were last
   written (after a commit that answered QELError_CommitNotDurable, with the
   edits), and the next release closes the database without writing. The
   keys in memory keep the edits until then. QELError_FeatureNotAvailable for
   a database held by the local SDK service. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBDiscardChanges(QELKeyDB *db);
QEL_API QELKeySet *qelKeyDBGetRootSet(QELKeyDB *db);
QEL_API uint8_t qelKeyDBIsWritable(QELKeyDB *db);
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBCountKeys(QELKeyDB *db, uint32_t *outCount);
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBSetKeepAlive(QELKeyDB *db, uint32_t seconds);
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBNewFilteredSet(QELKeyDB *db, QELKeyFilter *filter,
                                                        QELKeySet **outSet);
/* Writes the edits of a changed writable database to its rings: each ring
   is written in full to a staging ring "<ring>.qelnew" beside it and
   synced, the old rings are kept under a second name "<ring>.qelold", the
   new ones are renamed over them and their folder synced, and the second
   names go; a ring that comes out byte for byte as it stands is left in
   place (its staging ring removed, its folder synced all the same). 0 once all of that is done. Trust is brought up to date from
   what the edits changed before it is written (over every key only where
   nothing rests on an earlier propagation over every key), and a database
   without edits writes nothing. No key material is lost: a secret key
   goes to the secret ring as it was read (its public form to the public
   ring); without a secret ring, a secret key read from the public ring (a
   ring as gpg --export-secret-keys writes it) is written back there whole,
   and a secret key that came another way (an import, a new key, a copy)
   makes the commit refuse with QELError_SecretKeyWithoutRing, the rings
   keeping their bytes. The answers:
   - 0: the rings hold the edits; nothing is left beside them.
   - QELError_CommitNotDurable, "written, not yet durable": the rings at
     their names hold the edits, but the commit could not finish: the
     folder sync failed and the renames could not be taken back, or an old
     ring's second name could not be removed. From the moment either ring
     is replaced, a failure answers this (or the commit counts as done and
     answers 0), never another status. The edits stay pending all the same:
     the next commit (or release) writes them again and finishes, and
     qelKeyDBDiscardChanges gives up only that, the rings keeping the
     edits. Second names "<ring>.qelold" (the old rings) may remain.
   - QELError_OutputLeftBehind: the commit failed and the rings hold what
     they held before (as every open reads them), but it could not remove
     everything it made beside them: a staging ring "<ring>.qelnew" (the
     whole new ring; for the secret ring, secret keys as protected in it)
     or an old ring's second name "<ring>.qelold" of a take-back that
     stopped half way. The failure that stopped it is not told apart.
   - QELError_FileLocked: a ring is no longer the file the database read
     (another writer replaced or wrote it); the rings keep their bytes.
   - Any other failure: the rings hold what they held before, old rings at
     their names, a commit whose folder sync failed after the renames
     included (the renames are taken back), and nothing is left beside
     them.
   After any failure the edits stay with the database, to be committed
   again or given up with qelKeyDBDiscardChanges; a sequence of failed
   commits, Discard and release loses no key the rings held before or the
   database held after. What a failed commit or a crash leaves beside the
   rings (a take-back that stopped half way, staging rings, second names)
   is settled and removed by the next qelKeyDBOpenFiles of the rings with
   QELKeyDBOpen_Writable or the next commit (a release that commits
   included), which remove no staging ring a running commit still holds; a
   crash leaves the old pair of rings or the new pair, never one of each,
   as the next open finds them. Settling renames, removes and opens (its
   marks without following a link) only regular files a commit of ours
   could have left, of the process's user or of the ring's owner; any
   other file of those names (a link, a folder, another user's file) is
   left in place, the rings with it, and the open or commit answers
   QELError_RingLeftoverForeign until it is gone (an open without
   QELKeyDBOpen_Writable too, where it would read it as a ring). An open without QELKeyDBOpen_Writable, a
   release and Discard remove nothing. Release commits the same way. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBCommit(QELKeyDB *db);
/* The status of the database's last commit that failed (by qelKeyDBCommit,
   a release, the housekeeping pass or qelSDKCleanup) while the edits it
   could not write remain with the database; 0 when none failed, once a
   commit has written them, or once they were given up with
   qelKeyDBDiscardChanges. A database kept alive past its last release is
   still answered for until it closes. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBGetLastError(QELKeyDB *db, QELStatus *outError);
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBCloseUnreferenced(QELContext *context);

#ifdef __cplusplus
}
#endif

#endif
