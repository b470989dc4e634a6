/* The SDK context: the handle that nearly every SDK call takes. It owns the
 * memory manager it was made with, a memory pool, the settings, the random
 * contexts and the passphrase cache.
 *
 * Threads. The SDK may be called from several threads at once:
 * - qelSDKInit and qelSDKCleanup are called while no other thread is in the
 *   SDK.
 * - A context may be shared by threads: they may draw random bytes from it,
 *   use its passphrase cache, and open, reference and release its key
 *   databases at once. Its settings are changed while no other thread uses
 *   the context.
 * - A key database may be read by several threads at once while no thread
 *   changes it: lookups by key ID or user ID, key sets, key lists and
 *   iterators made on it, the properties of its key objects and the
 *   getters of their standing, and private-key and public-key contexts
 *   made with its keys, whose operations may run on several threads at
 *   once. Threads may share a key set (its root set, qelKeyDBGetRootSet,
 *   above all): they may walk it and make key lists, iterators and
 *   filtered sets on it at once, and release those beside each other and
 *   beside the release of the set or of the database. Trust that a change
 *   left stale is brought up to date by the first reader that needs it;
 *   every other reader's property, getter, verdict, list or iterator waits
 *   for that. Opening the same ring files again (qelKeyDBOpenFiles), and
 *   referencing and releasing the database, change nothing its readers
 *   read. A thread that changes the database (edits, imports, key
 *   generation into it, a propagation of trust, a commit, or the release
 *   that writes its edits) has it to itself meanwhile.
 * - Every other object belongs to one thread at a time, which hands it on
 *   only when done with it: each key list, iterator and filter, a key set
 *   being changed (qelKeySetAddSet, qelKeySetAddObject), option list, hash
 *   and cipher object, job and pipeline module, and the context's pool
 *   memory manager (qelContextGetPoolMemoryMgr).
 * - Separate contexts need nothing of each other; the housekeeping thread
 *   takes the locks it needs.
 * - A memory manager's callbacks run while the SDK may hold locks of its
 *   own: they neither call the SDK nor fork (qelMemory.h).
 * A child forked while other threads work in the SDK may use it at once,
 * also the parent's objects, except one that another thread had to itself
 * at the fork. The child has no housekeeping thread: an expired passphrase
 * is refused by every lookup but stays cached until the cache is purged or
 * the child's last qelSDKCleanup, and databases kept open close then. */
#ifndef QEL_CONTEXT_H
#define QEL_CONTEXT_H

#include <stdint.h>

#include "qelErrors.h"
#include "qelMemory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QELContext QELContext;
typedef struct QELEvent QELEvent;
/* Called with each event of a job, check or generation; a non-zero answer
   stops it. */
typedef int32_t (*QELEventHandler)(QELContext *context, QELEvent *event, void *userValue);

/* The SDK version a caller asks for. */
#define QELSDKVersion 0x01000000u

typedef struct QELContextParams {
    uint32_t sdkVersion;      /* must be QELSDKVersion */
    QELMemoryMgr *memoryMgr;  /* owned by the context once it is made */
} QELContextParams;

/* Makes a default memory manager and a context over it. */
QEL_MUST_CHECK QEL_API QELStatus qelContextNew(uint32_t sdkVersion, QELContext **outContext);
/* A context over the caller's manager, which the new context owns; when
 * creation fails the manager stays the caller's. */
QEL_MUST_CHECK QEL_API QELStatus qelContextNewCustom(const QELContextParams *params,
                                                     QELContext **outContext);
/* Releases the context and its manager. Key databases need their context
 * to the end: unreferenced ones (kept alive) are committed and closed here,
 * and while a database made from the context is still referenced, holds
 * edits it could not write, or has key sets, lists or iterators alive, the
 * context is not freed and QELError_ContextInUse is returned (release those
 * first; a database's edits are given up only by qelKeyDBDiscardChanges).
 * A random-seed file that cannot be saved is no failure here (the operating
 * system's generator serves). A freed or unknown context answers
 * QELError_BadParams without being read. */
QEL_API QELStatus qelContextFree(QELContext *context);
/* Null for a bad context or when the API entry guard refuses. */
QEL_API QELMemoryMgr *qelContextGetMemoryMgr(QELContext *context);
QEL_API QELMemoryMgr *qelContextGetPoolMemoryMgr(QELContext *context);
QEL_MUST_CHECK QEL_API QELStatus qelContextSetUserValue(QELContext *context, void *value);
QEL_MUST_CHECK QEL_API QELStatus qelContextGetUserValue(QELContext *context, void **outValue);
/* QELError_OutOfEntropy when the context has no cryptographic generator or
 * the pool lacks its minimum entropy. */
QEL_MUST_CHECK QEL_API QELStatus qelContextGetRandomBytes(QELContext *context, void *buffer,
                                                          uint32_t length);
/* Random bytes the cryptographic generator can deliver now (0 when none), or
 * a refusal of the API entry guard. */
QEL_API int64_t qelContextReserveRandomBytes(QELContext *context, uint32_t count);
/* Frees a block that the SDK made in the context's memory for the caller
 * (such as a data property of qelKeyObjGetDataPropertyAlloc). QELError_BadParams
 * for a bad context or a block that is none of the SDK's, and for an object
 * of the SDK, which only its own free or release call lets go. */
QEL_API QELStatus qelContextMemFree(QELContext *context, void *block);

#ifdef __cplusplus
}
#endif

#endif
