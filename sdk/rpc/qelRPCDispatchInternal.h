// The dispatchers of the key-database, key-object, key-management, key
// generation, passphrase-cache and token operations. Each tests the
// service-mode flag: through the service it sends its call (Parts of the
// database and its objects named by their service references) and brings
// the reply back into the database's mirror (key trees installed, changed
// objects fetched again); in process it runs the call's in-process branch,
// which produces the same outputs. The key layer reaches them through its
// service table, whose entries say what each does
// (qelKeysServiceSeamsInternal.h); tests call them directly. The
// random-number dispatchers are in qelRandomDispatchInternal.h.
#pragma once

// The table's header declares the types the dispatchers take.
#include "qelKeysServiceSeamsInternal.h"

// ---- passphrase cache --------------------------------------------------------------------
[[nodiscard]] QELStatus qelPassCacheGetCountsDispatch(QELContext *context, std::int32_t *outOwn,
                                                      std::int32_t *outNamed, std::int32_t *outOthers);
// In process the call's branch hands the context straight to the cache purge; the call has no
// reply values.
[[nodiscard]] QELStatus qelPassCachePurgeDispatch(QELContext *context);

// ---- tokens --------------------------------------------------------------------------------
[[nodiscard]] QELStatus qelTokenCountDispatch(QELContext *context, std::int32_t *outCount);
// In process the call's branch seeds the first four bytes of the info record from its second
// request value, queries the token, then replies with word 0, byte 68, the four words at offsets
// 72 to 84, three texts cut at their first NUL (offset 4, at most 32 bytes; offsets 36 and 52, at
// most 16 each), and the words at 92 and then 88.
[[nodiscard]] QELStatus qelTokenGetInfoDispatch(QELContext *context, std::int32_t tokenIndex, std::uint8_t *outInfo);
// In process the call's branch passes the token index and the byte string of its second request
// item to the token layer; the call has no reply values.
[[nodiscard]] QELStatus qelTokenReplaceSecretDispatch(QELContext *context, std::int32_t tokenIndex,
                                                      const void *oldSecret, std::size_t oldLength,
                                                      const void *newSecret, std::size_t newLength);
// In process the call's branch passes the bytes of its one request string together with that
// item's length, so the token layer gets an explicit length.
[[nodiscard]] QELStatus qelTokenSetConfigStringDispatch(const char *config);
// In process the call's branch takes the key by its key ID. That request string must be exactly
// sizeof(QELKeyID) bytes, or the call fails with QELError_BadParams. The ID is looked up in the
// database named by the first request item.
[[nodiscard]] QELStatus qelTokenCopyKeyDispatch(QELContext *context, QELKeyObject *object, std::int32_t tokenIndex,
                                                const void *secret, std::size_t length);
// In process the call's branch passes the object, token index, flag, two byte strings and a byte
// flag between them straight to the token layer, with no reply values.
[[nodiscard]] QELStatus qelTokenKeyCommandDispatch(QELKeyObject *key, std::int32_t tokenIndex, bool flag,
                                                   const void *secret, std::size_t length);
// The token's data: the token reference is two 32-bit values.
[[nodiscard]] QELStatus qelTokenPutCertificateDispatch(QELContext *context, const std::int32_t *reference,
                                                       const void *first, std::size_t firstLength,
                                                       const void *second, std::size_t secondLength,
                                                       const void *third, std::size_t thirdLength);
// In process the call's branch gives the token layer a null reference and the request's byte
// strings; the call has no reply values.
[[nodiscard]] QELStatus qelTokenPutDataDispatch(QELContext *context, const std::int32_t *reference,
                                                const void *first, std::size_t firstLength, const void *second,
                                                std::size_t secondLength);
// The data block comes back as the reply's byte string only when the token layer succeeds; on
// failure the outputs are not set by the branch.
[[nodiscard]] QELStatus qelTokenGetDataDispatch(QELContext *context, const std::int32_t *reference,
                                                const void *secret, std::size_t secretLength, void **outData,
                                                std::size_t *outLength);

// ---- key management ------------------------------------------------------------------------
[[nodiscard]] QELStatus qelKeySetOwnerTrustDispatch(QELKeyObject *key, std::int32_t level);
// Zero disables the key and any other value enables it; the in-process branch chooses between the
// disable and enable back ends on that flag.
[[nodiscard]] QELStatus qelKeySetEnabledDispatch(QELKeyObject *key, std::int32_t enable);
// The passkey's size comes from the key's locking bits (the subkey property for a subkey): 256
// bits give 32 bytes, and zero or negative bits give an empty block. In process that block is
// secure memory and is wiped before it is freed on failure.
[[nodiscard]] QELStatus qelKeyPassphraseToPasskeyDispatch(QELKeyObject *object, const void *passphrase,
                                                          std::size_t length, std::uint8_t *outPasskey);
// In process the call's branch reads the set flag and a second flag from items 1 and 2, then the
// passphrase group from item 3 on.
[[nodiscard]] QELStatus qelKeySetAxiomaticDispatch(QELKeyObject *key, bool set, const void *passphrase,
                                                   std::size_t length, std::uint8_t isPasskey);
// The validity is written as 1 or 0 only when the check itself succeeds; a failed check leaves the
// reply value unset.
[[nodiscard]] QELStatus qelKeyPassphraseIsValidDispatch(QELKeyObject *key, const void *passphrase,
                                                        std::size_t length, std::uint8_t isPasskey, bool *outValid);
// After a successful revocation the branch notes the signature's top key for other clients and
// flattens the tree of the signature's parent.
[[nodiscard]] QELStatus qelSigRevokeDispatch(QELKeyObject *sig, QELOptionList *options);
// A subkey goes to subkey revocation and any other object to key revocation; the reply is the
// revoked object's flattened tree.
[[nodiscard]] QELStatus qelKeyRevokeDispatch(QELKeyObject *object, QELOptionList *options);
// A regular expression must arrive with its terminating NUL, else QELError_BadParams; on success
// the user ID's top key is noted and the user ID's tree returned.
[[nodiscard]] QELStatus qelUserIDCertifyDispatch(QELKeyObject *userID, QELKeyObject *signer, QELOptionList *options);
// On success the user ID's top key is noted for other clients and the tree of its parent is the
// reply.
[[nodiscard]] QELStatus qelUserIDSetPrimaryDispatch(QELKeyObject *userID, QELOptionList *options);
// The key is noted for other clients and its one-key tree returned once the add succeeds; a
// failure skips both.
[[nodiscard]] QELStatus qelKeyAddUserIDDispatch(QELKeyObject *key, bool attribute, std::uint8_t attributeType,
                                                const void *bytes, std::size_t length, QELOptionList *options);
// In process the object to change defaults to the key when the third request value is zero; the
// call has no reply values.
[[nodiscard]] QELStatus qelKeyChangePassphraseDispatch(QELKeyObject *object, QELOptionList *options);
// Preference ids travel as a string of 32-bit values. The in-process branch copies them into
// aligned storage and drops any trailing bytes short of four.
[[nodiscard]] QELStatus qelKeySetPreferencesDispatch(QELKeyObject *key, QELOptionList *options);
// The revokers are handles resolved in the key's own database; the set is released after the edit
// whatever its result.
[[nodiscard]] QELStatus qelKeyAddRevokersDispatch(QELKeyObject *key, QELOptionList *options);

// ---- key generation --------------------------------------------------------------------------
[[nodiscard]] QELStatus qelKeyGenerateDispatch(const QELKeyGenJob &job, QELKeyObject **outObject);
// In process the secret bytes and flattened parameters are rebuilt into a secret-key object, and a
// non-empty passphrase is cached for it before the add. The additional and revoker sets are built
// only from non-empty handle strings. The reply carries the new key's tree and handle.
[[nodiscard]] QELStatus qelKeyDBAddGeneratedKeyDispatch(QELKeyDB *db, const std::uint8_t *secret,
                                                        std::size_t secretLength, const std::uint8_t *flatParams,
                                                        std::size_t flatLength, const void *userID,
                                                        std::size_t userIDLength, QELKeySet *subpacket10Keys,
                                                        std::uint8_t subpacket10Class, QELKeySet *revokers,
                                                        std::uint8_t revokerClass, const QELPassArgs &pass,
                                                        QELKeyObject **outKey);
// As for a key, but the master is the key noted for other clients, and the reply is the new
// subkey's tree and handle.
[[nodiscard]] QELStatus qelKeyDBAddGeneratedSubKeyDispatch(QELKeyObject *master, const std::uint8_t *secret,
                                                           std::size_t secretLength, const std::uint8_t *flatParams,
                                                           std::size_t flatLength, const QELPassArgs &pass,
                                                           QELKeyObject **outSubKey);

// ---- key databases ---------------------------------------------------------------------------
[[nodiscard]] QELStatus qelKeyDBNewInMemoryDispatch(QELContext *context, QELKeyDB **outDB);
// In process a spec not carried as an object is imported from its bytes and freed after the open.
// The reply is the handle, key count and tree of every key; the database is released again if
// registering the client or flattening fails.
[[nodiscard]] QELStatus qelKeyDBOpenFilesDispatch(QELContext *context, std::uint32_t flags, const QELFileSpec *spec,
                                                  const QELFileSpec *secondSpec, QELKeyDB **outDB);
// The reply holds the handle, key count and flattened tree, with the same release of the database
// when registering the client or flattening fails.
[[nodiscard]] QELStatus qelKeyDBOpenFromBufferDispatch(QELContext *context, const void *bytes, std::size_t length,
                                                       QELKeyDB **outDB);
// An invalid database handle is refused with QELError_BadParams before the release back end is
// reached.
[[nodiscard]] QELStatus qelKeyDBReleaseDispatch(QELKeyDB *db);
// The objects the commit changed come back as a handle array and are noted for the database's
// other clients.
[[nodiscard]] QELStatus qelKeyDBCommitDispatch(QELKeyDB *db);
// An invalid database handle is refused with QELError_BadParams before the keep-alive back end is
// reached.
[[nodiscard]] QELStatus qelKeyDBSetKeepAliveDispatch(QELKeyDB *db, std::uint32_t seconds);
// In process the call's branch passes only the context; it carries no request or reply items.
[[nodiscard]] QELStatus qelKeyDBCloseUnreferencedDispatch(QELContext *context);
// The key ID must be exactly sizeof(QELKeyID) bytes on the wire; the found key returns as a handle
// only on success.
[[nodiscard]] QELStatus qelKeyDBFindKeyByIDDispatch(QELKeyDB *db, const QELKeyID *id, bool includePlaceholders,
                                                    bool includeDeleted, QELKeyObject **outKey);
// Removing an invalid or already dead object succeeds with nothing done; otherwise its top key is
// noted for other clients before removal.
[[nodiscard]] QELStatus qelKeyDBRemoveObjectDispatch(QELKeyDB *db, QELKeyObject *object);
// The reply is the tree of the copy's top key and the copy's own handle; no handle is given when
// flattening fails.
[[nodiscard]] QELStatus qelKeyDBCopyObjectDispatch(QELKeyDB *db, QELKeyObject *object, QELKeyObject **outCopy);
// When the request's handles name every live key of the source, its root set is added instead of a
// set built from them. The added objects come back as handles only when the caller asks for them.
[[nodiscard]] QELStatus qelKeyDBAddKeySetDispatch(QELKeySet *set, QELKeyDB *db, QELKeySet **outSet);
// In process the reply holds the number of list keys that changed, the trees of only those keys,
// and the handles of objects to fetch again.
[[nodiscard]] QELStatus qelKeyDBTakeClientChangesDispatch(QELKeyDB *db, std::uint8_t *outChanged);
// In process every key is flattened and counted, and the database's new root set is handed to the
// change record for other clients. A failure to flatten or to make the root set releases the
// database.
[[nodiscard]] QELStatus qelKeyDBFetchAllKeysDispatch(QELKeyDB *db);

// ---- key objects -------------------------------------------------------------------------------
[[nodiscard]] QELStatus qelKeyObjFetchInfoDispatch(QELKeyObject *object, void *block, std::size_t size);
// The four values are written only when the back end succeeds; on failure the reply values stay as
// cleared.
[[nodiscard]] QELStatus qelKeyObjLockingInfoDispatch(QELKeyObject *key, std::uint8_t *outNeedsPassphrase,
                                                     std::uint8_t *outTokenProtected, std::uint32_t *outCipher,
                                                     std::uint32_t *outKeyBits);
// In process the unlock result goes back as a reply value of 1 or 0, and the call's own status is
// always success.
[[nodiscard]] QELStatus qelKeyObjUnlockDispatch(QELKeyObject *key, const void *passphrase, std::size_t length,
                                                std::uint8_t isPasskey, std::uint32_t cachePeriod,
                                                std::uint8_t selector);
// The decrypted block is put in the reply item even when the back end fails; the local runner
// releases the reply items for a negative status.
[[nodiscard]] QELStatus qelKeyObjDecryptDispatch(QELKeyObject *key, const void *passphrase, std::size_t length,
                                                 std::uint8_t isPasskey, std::uint32_t cachePeriod,
                                                 std::uint8_t selector, const std::uint8_t *in, std::size_t inLength,
                                                 std::int32_t format, std::uint8_t **outBuffer,
                                                 std::size_t *outLength);
// The signature block is put in the reply item with the back end's status; a negative status has
// the runner release it.
[[nodiscard]] QELStatus qelKeyObjSignDispatch(QELKeyObject *key, const void *passphrase, std::size_t length,
                                              std::uint8_t isPasskey, std::uint32_t cachePeriod,
                                              std::uint8_t selector, std::int32_t hashAlgorithm,
                                              const std::uint8_t *hash, std::size_t hashLength, std::int32_t format,
                                              std::uint8_t **outBuffer, std::size_t *outLength);
// In process a negative back-end result is the call's failure; any other result returns as the
// reply value with a success status.
[[nodiscard]] QELStatus qelKeyObjVerifyDispatch(QELKeyObject *key, const std::uint8_t *signature,
                                                std::size_t signatureLength, std::int32_t hashAlgorithm,
                                                const std::uint8_t *hash, std::size_t hashLength,
                                                std::int32_t format);
// The ciphertext block is put in the reply with the back end's status; a negative status has the
// local runner release it.
[[nodiscard]] QELStatus qelKeyObjEncryptDispatch(QELKeyObject *key, const std::uint8_t *in, std::size_t length,
                                                 std::int32_t format, std::uint8_t **outBuffer,
                                                 std::size_t *outLength);
// Each size is computed only when its output is asked for (a flag per size on the wire); sizes not
// asked for come back as 0.
[[nodiscard]] QELStatus qelKeyObjOpSizesDispatch(QELKeyObject *key, std::int32_t *outEncrypted,
                                                 std::int32_t *outPlaintext, std::int32_t *outSignature,
                                                 std::int32_t format);

// ---- signatures and trust ----------------------------------------------------------------------
[[nodiscard]] QELStatus qelKeySigCheckSetWithProgressDispatch(QELKeySet *set, QELKeyDB *second, bool recheck,
                                                              QELEventHandler handler, void *userValue);
// The three bytes are written only on success. The second database is optional; a zero handle
// means none.
[[nodiscard]] QELStatus qelKeySigCheckOneDispatch(QELKeyDB *db, QELKeyObject *sig, QELKeyDB *second, bool recheck,
                                                  bool revocationsOnly, std::uint8_t *outFound,
                                                  std::uint8_t *outChanged, std::uint8_t *outValid);
// The set may be the client's whole root set, in which case the database's own root set is
// propagated; the changed objects return as handles.
[[nodiscard]] QELStatus qelTrustPropagateDispatch(QELKeySet *set, QELKeyDB *second, std::uint32_t now);

// Fills the key layer's service table with these; run by SDK start-up.
void qelKeyDispatchInstall();
