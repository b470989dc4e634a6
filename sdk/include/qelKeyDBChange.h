/* Changes to what a key database holds: adding the objects of a key set or
   one object (with its ancestors) from another database, and taking the
   changes a service-held database has seen. */
#ifndef QEL_KEYDBCHANGE_H
#define QEL_KEYDBCHANGE_H

#include <stdint.h>

#include "qelErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QELKeySet QELKeySet;
typedef struct QELKeyDB QELKeyDB;
typedef struct QELKeyObject QELKeyObject;

/* Copies every object of the set (with its ancestors) into the database.
   outSet (may be null) receives the new and changed objects, or every key
   when the database held none before.
   A signature the set's database holds alone (read before any key: a key
   revocation certificate, as `gpg --gen-revoke` writes one, a subkey's
   revocation, a direct-key signature) joins the key or subkey of the
   database it was made over, verified; so does a designated revoker's
   revocation of a key that names that revoker, the revoker held in either
   database. It joins a key the database held before the call whatever
   follows it in the set's database (as gpg applies a revocation
   certificate to a key of its keyring when the same file brings that
   key's block after it). One made over no key held here before the call
   is not copied, nor one over a key only the set brings: read before that
   key, it counts for nothing there, as gpg's import applies it to no key
   that follows it in the same input.
   Trust is not propagated by the step: the database's trust is marked
   stale from the keys it changed, and the next property asked of it (its
   validity, a decode's Signature event) works validity out again first,
   over every signature held then, whatever its class (self-signatures and
   bindings, direct-key signatures, certifications and trust signatures,
   revocations) and whatever road brought it: a signature nobody checked
   counts once it verifies. It does so as a propagation over the whole
   database would, but from the keys the steps changed, over the keys
   whose validity they can reach, once a propagation over every key has
   run in the database; over every key before that, or where a change
   reaches them all (an axiomatic key, trust signatures, settings). A
   decode's key step (QELOption_KeyDB) does the same. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBAddKeySet(QELKeySet *set, QELKeyDB *db, QELKeySet **outSet);
/* Adds one object as its enumerated set; outKey (may be null) receives the
   first key of the database in the result. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBAddObject(QELKeyObject *object, QELKeyDB *db, QELKeyObject **outKey);
/* A database mirrored from the SDK service takes the changes made there;
   outChanged is 1 when something changed. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyDBRefresh(QELKeyDB *db, uint8_t *outChanged);

#ifdef __cplusplus
}
#endif

#endif
