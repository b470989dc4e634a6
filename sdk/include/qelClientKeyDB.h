/* Key operations that take option lists: editing, certifying and revoking
 * keys, generating keys, importing and exporting keys, and issuing X.509
 * certificates and CRLs.
 *
 * Each takes its fixed arguments followed by any number of option lists
 * closed by qelOptionLastOption. Once the API entry guard has let the call
 * through, every non-persistent list given is consumed on every path, the
 * refusal of a bad fixed argument included; persistent lists stay with the
 * caller. When the guard refuses, its status is returned and every list
 * stays with the caller. An error carried by any list given (such as an
 * option constructor that ran out of memory) is returned without running the
 * operation. */
#ifndef QEL_CLIENT_KEYDB_H
#define QEL_CLIENT_KEYDB_H

#include <stdint.h>

#include "qelContext.h"
#include "qelErrors.h"
#include "qelOptionList.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QELKeyDB QELKeyDB;
typedef struct QELKeyObject QELKeyObject;
typedef struct QELKeySet QELKeySet;

/* ---- editing keys (options: QELOption_Passphrase or QELOption_Passkey,
 * QELOption_CachePassphrase, and those named) ---- */
QEL_MUST_CHECK QEL_API QELStatus qelUserIDSetPrimary(QELKeyObject *userID, QELOptionList *first, ...);
/* Also QELOption_CreationTime, QELOption_ValidityDays, QELOption_Exportable
 * (without it the certification is local-only), QELOption_TrustSignature,
 * QELOption_RegularExpression. */
QEL_MUST_CHECK QEL_API QELStatus qelUserIDCertify(QELKeyObject *userID, QELKeyObject *signerKey,
                                                  QELOptionList *first, ...);
QEL_MUST_CHECK QEL_API QELStatus qelSigRevoke(QELKeyObject *sig, QELOptionList *first, ...);
/* A key or a subkey. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyRevoke(QELKeyObject *keyOrSubKey, QELOptionList *first, ...);
/* At most 254 characters. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyAddUserID(QELKeyObject *key, const char *userID,
                                                 QELOptionList *first, ...);
/* A user attribute of one subpacket of the type (0 to 255). */
QEL_MUST_CHECK QEL_API QELStatus qelKeyAddUserAttribute(QELKeyObject *key, int32_t type, const void *data,
                                                        uint64_t length, QELOptionList *first, ...);
/* The first passphrase-or-passkey option is the old secret, the second the
 * new one (a passkey option makes the new secret a passkey). A key or a
 * subkey. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyChangePassphrase(QELKeyObject *keyOrSubKey, QELOptionList *first,
                                                        ...);
/* 1 when the key accepts the passphrase; 0 when it does not and on every
 * failure. */
QEL_MUST_CHECK QEL_API uint8_t qelKeyPassphraseIsValid(QELKeyObject *key, QELOptionList *first, ...);
/* set non-zero makes the key axiomatic, 0 makes it an ordinary key. Making a
 * key axiomatic answers 0 only when the key is axiomatic afterwards:
 * QELError_KeyNotSelfSigned for a key nothing of its own binds (no valid
 * self-signature, nor a certificate it was made from), QELError_KeyRevoked
 * for a revoked key, QELError_BadParams for one without secret material. */
QEL_MUST_CHECK QEL_API QELStatus qelKeySetAxiomatic(QELKeyObject *key, int32_t set, QELOptionList *first,
                                                    ...);
/* QELOption_Passphrase is required; the passkey goes to the buffer, which
 * holds a key of the protection cipher (32 bytes always suffice). A key or a
 * subkey. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyPassphraseToPasskey(QELKeyObject *keyOrSubKey, uint8_t *outPasskey,
                                                           QELOptionList *first, ...);
/* QELOption_RevocationKeys is required. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyAddRevokers(QELKeyObject *key, QELOptionList *first, ...);
/* Reserved: always QELError_FeatureNotAvailable for a key. */
QEL_MUST_CHECK QEL_API QELStatus qelKeyReservedOperation(QELKeyObject *key, QELOptionList *first, ...);
/* QELOption_PreferredCiphers, QELOption_PreferredKeyServer,
 * QELOption_KeyFlags, QELOption_KeyServerPrefs; nothing changes without any
 * of them. */
QEL_MUST_CHECK QEL_API QELStatus qelKeySetPreferences(QELKeyObject *key, QELOptionList *first, ...);

/* ---- generating keys ---- */
/* Bits of randomness a generation with these options draws; -1 for a bad
 * context or an option list carrying an error. */
QEL_MUST_CHECK QEL_API int32_t qelKeyGenEntropyNeeded(QELContext *context, QELOptionList *first, ...);
QEL_MUST_CHECK QEL_API QELStatus qelKeyGenerate(QELContext *context, QELKeyObject **outKey,
                                                QELOptionList *first, ...);
QEL_MUST_CHECK QEL_API QELStatus qelSubKeyGenerate(QELContext *context, QELKeyObject **outSubKey,
                                                   QELOptionList *first, ...);

/* ---- import and export ---- */
/* Writes keys (QELOption_ExportKeySet or QELOption_ExportKey) to the job's
 * output. A key kept as read (a version or algorithm this SDK cannot use)
 * goes out as it was read; where only its public form is asked for and that
 * form cannot be cut from its secret packet (versions 5 and 6 allow it),
 * that key is left out, every other key is written, and the status is
 * QELError_UnsupportedAlgorithm. A failed export to a file that could not
 * take back all it did (a file it made, a file it replaced) says so by
 * QELError_OutputLeftBehind when no event handler is given to name what
 * stays (qelClientEncode.h). */
QEL_MUST_CHECK QEL_API QELStatus qelExportKeys(QELContext *context, QELOptionList *first, ...);
/* Reads keys from the job's input into a new in-memory key database, which
 * the caller releases with qelKeyDBRelease. A key block of a version this SDK
 * cannot read (5, 6) is kept as read, unusable, under the key ID of its real
 * fingerprint (QELProperty_Fingerprint gives the 32 octets); an ID of zeros
 * is never looked up. A revocation certificate standing alone is verified
 * against the key it revokes in QELOption_TargetKeyDB's database (or in the
 * same input) and comes back under a copy of that key (one by a designated
 * revoker where the key names it and the revoker is held there too), for
 * qelKeyDBAddKeySet to take it there; input that holds no key and no
 * certificate that revokes a key held is refused with
 * QELError_ItemNotFound. X.509 and PKCS #7 input (QELOption_InputFormat):
 * a CRL that no certificate held (in QELOption_TargetKeyDB's database or
 * beside it in the input) verifies fails the import, and nothing is
 * returned: QELError_CertificateNotFound where no certificate of its
 * issuer's key verifies it, QELError_BadCertificateSignature where the
 * only keys that could check it refuse its signature. A key of the CRL's
 * issuer's name whose certificate its authorityKeyIdentifier names as
 * another key is not asked: a CRL signed by a key it does not name is
 * refused. The import reads its input and QELOption_TargetKeyDB's
 * database, nothing else: without that option a CRL's issuer, the key a
 * certificate's numbers are already held under and a PKCS #8 key's public
 * part are looked for in the input alone, whatever other databases are
 * open (other threads may be releasing them). */
QEL_MUST_CHECK QEL_API QELStatus qelImportKeys(QELContext *context, QELKeyDB **outDB, QELOptionList *first,
                                               ...);

/* ---- X.509 ---- */
QEL_MUST_CHECK QEL_API QELStatus qelCreateSelfSignedX509Certificate(QELKeyObject *key, QELKeyObject **outSig,
                                                                    QELOptionList *first, ...);
/* issuerSig: the signature object holding the issuer's certificate. */
QEL_MUST_CHECK QEL_API QELStatus qelCreateX509Certificate(QELKeyObject *issuerSig, QELKeyObject *subjectKey,
                                                          QELKeyObject **outSig, QELOptionList *first, ...);
/* The subject comes from a certificate request given as the job's input. */
QEL_MUST_CHECK QEL_API QELStatus qelCreateX509CertificateFromRequest(QELKeyObject *issuerSig,
                                                                     QELKeyObject **outSig,
                                                                     QELOptionList *first, ...);
/* A CRL over the revoked certificates of the set. */
QEL_MUST_CHECK QEL_API QELStatus qelCreateX509CRL(QELKeyObject *issuerSig, QELKeySet *revoked,
                                                  QELOptionList *first, ...);

#ifdef __cplusplus
}
#endif

#endif
