/* Key databases: containers of keys, in memory, read from a key ring in a
   buffer, or backed by a public and an optional secret key-ring file.
   Reference counted; a changed file-backed database is written back to its
   rings by commit and by its last release. Several threads may read one
   database at once while none changes it (see qelContext.h). */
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

/* Open flags of ring files. */
#define QELKeyDBOpen_Writable 1
#define QELKeyDBOpen_Create 2
#define QELKeyDBOpen_ReadOnly 4

QEL_MUST_CHECK QEL_API QELStatus qelKeyDBNewInMemory(QELContext *context, QELKeyDB **outDB);
/* Opens the database of a public key ring and, when a second spec is given,
   its secret ring (QELKeyDBOpen_ flags). Opening the same files again while
   the database is open (or kept alive) returns that database with one more
   reference. A ring written before a key's revocation was checked, or before
   some key or signature expired, gets its signatures checked or its trust
   propagated again. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBOpenFiles(QELContext *context, uint32_t flags,
                                                   const QELFileSpec *spec,
                                                   const QELFileSpec *secondSpec, QELKeyDB **outDB);
/* A read-only database of the key ring in the buffer (binary packets; the
   bytes are copied, trust packets are ignored). */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBOpenFromBuffer(QELContext *context, const void *bytes,
                                                        size_t length, QELKeyDB **outDB);
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBAddRef(QELKeyDB *db);
/* Drops a reference; a changed writable database is committed first. On
   the last reference a failed commit keeps everything: the caller still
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
   is written in full to "<ring>.qelnew" beside it and synced, the old rings
   are kept under a second name "<ring>.qelold", the new ones are renamed
   over them and their folder synced, and the second names go. 0 once all of
   that is done. A failure leaves the rings as they were, the old ones at
   their names, a commit whose folder sync failed after the renames
   included (the renames are taken back); the edits stay with the database,
   to be committed again or given up with qelKeyDBDiscardChanges. One
   failure differs, "written, not yet durable": QELError_CommitNotDurable
   says that the rings at their names hold the edits, but the commit could
   not finish: the folder sync failed and the renames could not be taken
   back, or an old ring's second name could not be removed. The edits stay
   pending all the same: the next commit (or release) writes them again and
   finishes, and qelKeyDBDiscardChanges gives up only that, the rings
   keeping the edits. A crash after a failed commit (or during one) leaves
   the old pair of rings or the new pair, never one of each, as the next
   open finds them; the "<ring>.qelnew" and "<ring>.qelold" files a failed
   commit or a crash may leave beside the rings are settled and removed by
   the next commit or open. Release commits the same way. */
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
