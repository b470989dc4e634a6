/* Signature checks on keys: verifies the certifications, bindings and
   revocations a key database holds and records each result in the
   signature's state. */
#ifndef QEL_KEYSIG_H
#define QEL_KEYSIG_H

#include <stdint.h>

#include "qelContext.h"
#include "qelErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QELKeySet QELKeySet;
typedef struct QELKeyDB QELKeyDB;

/* Checks the signatures of the set's keys (only those not yet checked unless
   recheck is non-zero). Signers are looked up in the set's database and, when
   given, in a second database. The handler (may be null) receives a progress
   event after each signature whose signer was found. A certificate (an X.509
   signature) is checked with every key of its issuer's name the databases
   hold, the one its authorityKeyIdentifier names first, never one it names
   as another key; the key that verifies it is its signer, whichever of a
   CA's certificates came first.
   The CRLs the keys carry are verified too, and the certificates they list
   marked revoked: of a key's CRLs of one issuer and scope the newest decides,
   whether they were checked together or apart, so a newer CRL that drops an
   entry lifts the mark an older one set. Every key of a CA's name whose
   certificates lead up to a root the certificate's issuer's do signs CRLs
   that speak for it (a changeover, a separate CRL signer). A CRL whose
   authorityKeyIdentifier names another key than the one it is held under
   counts for no key but a key of its issuer's name that signed it (a key
   block may carry a CA's CRL under another key of the CA); one that names
   the key that did not sign it counts for none.
   A second database is read as any reader of it reads it: its trust, left
   stale by a step, is brought up to date first, under the locks its own
   readers take, so the answer is the one that database up to date gives,
   whoever read it before. Nothing is written into it (nor into its keys'
   working fields): threads may check databases of their own beside one
   second database at once, as they may read it (qelContext.h), and a
   thread that changes it has it to itself meanwhile.
   Beside a second database the check decides as if that database's
   certificates and CRLs were held with the set's, and writes nothing into
   it: a certificate whose CA certificate or CRL only the second database
   holds reads as the two together say. What the second database alone
   accounts for does not last: a mark its CRLs set stays until this database
   holds those CRLs (never forgotten in the meantime), a mark its newer CRL
   lifted comes back at the next check without it, and a certificate found
   valid only with its key is judged again at the next check.
   A check that fails (QELError_OutOfMemory where memory ran out as it
   verified or propagated, or the status of a handler that stopped it)
   leaves the database as it was before the call: no signature is marked
   checked, valid or not, and no mark is set or lifted by a verify that
   could not run. */
QEL_MUST_CHECK QEL_API QELStatus qelKeySigCheckKeySet(QELKeySet *set, QELKeyDB *second, uint8_t recheck,
                                                      QELEventHandler handler, void *userValue);

#ifdef __cplusplus
}
#endif

#endif
