/* Trust and validity: how far the keys of a key database can be believed.
 * Propagation refreshes the expiry and revocation state of every key,
 * applies trust signatures, searches certification paths from the axiomatic
 * keys and turns them into a validity for every user ID. */
#ifndef QEL_TRUST_PROP_H
#define QEL_TRUST_PROP_H

#include <stdint.h>

#include "qelErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QELKeySet QELKeySet;
typedef struct QELKeyDB QELKeyDB;

/* Propagates trust over the keys of the set at the current time. Axiomatic
 * keys of the second database (may be null) also start paths, and a user ID
 * keeps a greater validity that the same user ID has there. The second
 * database is read as any reader of it reads it: its trust, left stale by a
 * step, is brought up to date first, under the locks its own readers take,
 * and nothing is written into it (nor into its keys' working fields).
 * Threads may propagate over databases of their own beside one second
 * database at once, as they may read it (qelContext.h); a thread that
 * changes it has it to itself meanwhile. A propagation that fails
 * (QELError_OutOfMemory where memory ran out as it searched or checked)
 * leaves the database's trust to be brought up to date again over every
 * key before anything reads it: what the database answers is what it
 * answered before the call. */
QEL_MUST_CHECK QEL_API QELStatus qelKeySetPropagateTrust(QELKeySet *set, QELKeyDB *second);

#ifdef __cplusplus
}
#endif

#endif
