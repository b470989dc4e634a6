/* Option constructors: each wraps one value in a one-item option list under a
   fixed kind, or returns a sentinel (-2 out of memory, -3 bad parameters,
   -5 refused by the API entry guard) that the operation receiving the list
   reports as its error. */
#ifndef QEL_CLIENT_ENCODE_H
#define QEL_CLIENT_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#include "qelContext.h"
#include "qelErrors.h"
#include "qelOptionList.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QELFileSpec QELFileSpec;
typedef struct QELKeyObject QELKeyObject;
typedef struct QELKeySet QELKeySet;
typedef struct QELKeyDB QELKeyDB;

/* Flags: the low byte of the argument is kept. */
QEL_API QELOptionList *qelOptionAppendOutput(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionDiscardOutput(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionOmitLiteralPacket(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionKind26(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionSendKeysFound(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionAskEntropy(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionArmorOutput(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionTextMode(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionClearSign(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionForYourEyesOnly(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionKind41(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionKind42(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionNoEntropyCheck(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionKeyGenFlag(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionExportPrivateKeys(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionKind55(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionExportable(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionCompress(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionOmitMimeVersion(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionKind62(QELContext *context, int32_t flag);
QEL_API QELOptionList *qelOptionKind63(QELContext *context, int32_t flag);

/* Integers. */
QEL_API QELOptionList *qelOptionLineEndFlags(QELContext *context, int32_t flags);
QEL_API QELOptionList *qelOptionCipherAlgorithm(QELContext *context, int32_t algorithm);
QEL_API QELOptionList *qelOptionHashAlgorithm(QELContext *context, int32_t algorithm);
QEL_API QELOptionList *qelOptionMinKeySize(QELContext *context, int32_t bits);
QEL_API QELOptionList *qelOptionWarnKeySize(QELContext *context, int32_t bits);
QEL_API QELOptionList *qelOptionOutputLineEnd(QELContext *context, int32_t lineEnd);
QEL_API QELOptionList *qelOptionSendProgress(QELContext *context, int32_t value);
QEL_API QELOptionList *qelOptionValidityDays(QELContext *context, int32_t days);
QEL_API QELOptionList *qelOptionCreationTime(QELContext *context, uint32_t time);
QEL_API QELOptionList *qelOptionInt66(QELContext *context, int32_t format);
QEL_API QELOptionList *qelOptionOutputFormat(QELContext *context, int32_t format);
QEL_API QELOptionList *qelOptionInputFormat(QELContext *context, int32_t format);
QEL_API QELOptionList *qelOptionKeyServerPrefs(QELContext *context, int32_t prefs);
QEL_API QELOptionList *qelOptionKeyFlags(QELContext *context, int32_t flags);
QEL_API QELOptionList *qelOptionTokenNumber(QELContext *context, int32_t token);
QEL_API QELOptionList *qelOptionKind79(QELContext *context, int32_t value);

/* Records. */
QEL_API QELOptionList *qelOptionOutputBuffer(QELContext *context, void *buffer, uint64_t size,
                                             uint64_t *outUsed);
QEL_API QELOptionList *qelOptionOutputAllocatedBuffer(QELContext *context, void **outBuffer,
                                                      uint64_t maximum, uint64_t *outSize);
QEL_API QELOptionList *qelOptionKind80(QELContext *context, void **outBuffer, uint64_t maximum,
                                       uint64_t *outSize);
QEL_API QELOptionList *qelOptionMimeEncoding(QELContext *context, int32_t flag, uint64_t *outHeaderLength,
                                             char *outBoundary);
/* The handler an operation calls with its events: the same type it is
   called through, so nothing is called through a mismatched pointer. */
typedef QELEventHandler QELOptionEventProc;
QEL_API QELOptionList *qelOptionEventHandler(QELContext *context, QELOptionEventProc callback,
                                             void *userValue);
QEL_API QELOptionList *qelOptionKeyGenParams(QELContext *context, int32_t algorithm, uint32_t bits,
                                             int32_t third);
QEL_API QELOptionList *qelOptionSubpacket10Keys(QELContext *context, QELKeySet *set, int32_t keyClass);
QEL_API QELOptionList *qelOptionRevocationKeys(QELContext *context, QELKeySet *set);
QEL_API QELOptionList *qelOptionTrustSignature(QELContext *context, int32_t depth, int32_t level);
QEL_API QELOptionList *qelOptionCachePassphrase(QELContext *context, int32_t seconds, int32_t flag);

/* The caller's memory, not copied: it must stay valid until the operation
   returns. */
QEL_API QELOptionList *qelOptionInputBuffer(QELContext *context, const void *buffer, uint64_t size);
QEL_API QELOptionList *qelOptionKind69(QELContext *context, const void *records, uint32_t count);
QEL_API QELOptionList *qelOptionKind81(QELContext *context, const void *buffer, uint64_t size);

/* Copied bytes. */
QEL_API QELOptionList *qelOptionUserID(QELContext *context, const void *bytes, uint32_t length);
QEL_API QELOptionList *qelOptionPreferredCiphers(QELContext *context, const uint32_t *algorithms,
                                                 uint32_t count);
QEL_API QELOptionList *qelOptionPreferredCompression(QELContext *context, const uint32_t *algorithms,
                                                     uint32_t count);
/* The Comment and Version armor header texts. qelEncode refuses with
   QELError_BadParams, writing nothing, a text that holds CR, LF or another
   control character but tab, or "-----" anywhere, or is longer than 16384
   octets: such text would end the header block or pass for an armor line
   (another "-----BEGIN PGP" block) in what readers take. */
QEL_API QELOptionList *qelOptionCommentString(QELContext *context, const char *text);
QEL_API QELOptionList *qelOptionVersionString(QELContext *context, const char *text);
QEL_API QELOptionList *qelOptionRegularExpression(QELContext *context, const char *text);
QEL_API QELOptionList *qelOptionLiteralName(QELContext *context, const char *text);
QEL_API QELOptionList *qelOptionPreferredKeyServer(QELContext *context, const char *text);

/* Secrets, copied into secure memory. */
QEL_API QELOptionList *qelOptionPassphraseBuffer(QELContext *context, const void *bytes, uint64_t length);
QEL_API QELOptionList *qelOptionPassphrase(QELContext *context, const char *passphrase);
QEL_API QELOptionList *qelOptionPasskeyBuffer(QELContext *context, const void *bytes, uint64_t length);
QEL_API QELOptionList *qelOptionSessionKey(QELContext *context, const void *bytes, uint64_t length);

/* File specifications (the option owns a duplicate). An output file (of
   qelEncode, qelDecode, a key export) changes only at its run's file step,
   after the event handler, when there is one, has answered 0 to
   QELEvent_Final (and, in a decode run with QELOption_KeyDB, after the key
   step has added the input's keys). One rule: a run that returns 0 has
   placed every output file; a run that fails for any reason leaves every
   existing file as it was (content, mode and owner) and no file it made,
   or names what it could not take back (*).

     where the run fails  reported                           keys added    files change
     -------------------  ---------------------------------  ------------  ------------
     before Final         QELEvent_Error with the status,    no            no
                          then QELEvent_Final; the status
     at Final             the handler's answer to Final      no            no
     at the key step      its status, no further event       no            no
     at the file step     its status, no further event (*)   taken back    put back (*)
     nowhere              0 (**)                             yes           yes

   (Keys: a decode run's, with QELOption_KeyDB; other runs add none. A run
   without a handler has no events.) The file step keeps each file to be
   replaced under a backup name (a second hard link; on a file system that
   gives the file no second name, no hard links or the file not the
   caller's to link, the file itself renamed to the backup name), renames
   each output written under its staging name into place (a new file, or
   one whose old file was moved to its backup name, only to a name still
   free; a replacement only over the file that was there when its output
   opened; the file synced before, its folder after), and removes the
   backups once every output is in place; when a step fails, new files
   placed are removed, files replaced put back from their backups, files
   appended to cut back to their old length through a descriptor kept
   open for that. A look at a file that decides a step (whether it exists,
   whether it is a symbolic link, its mode and owner, its identity) fails
   the run when the look itself fails.
   (*) A backup is removed only once the old file is back at its own name,
   checked. When the put-back fails (a second failure after the first), the
   old file stays under its backup name, the only name it then has: the
   run returns the file step's status and the handler gets QELEvent_Error
   with that status, its object the backup's QELFileSpec. A file appended
   to whose cut back fails keeps the run's bytes behind its own: the
   handler gets QELEvent_Error with the status, its object that file's
   QELFileSpec.
   A take-back whose own step fails (a removal, a look, a rename: a second
   failure after the first) leaves nothing unnamed: a staging file it could
   not remove (it may hold the decrypted plaintext), a new file it could not
   remove from its name, and the name of a file replaced whose old file it
   could not put back (the name then holds the run's content) each get
   QELEvent_Error with the status, its object that file's QELFileSpec. A
   failed run without a handler (a key export has none) that leaves any of
   these, or a backup, returns QELError_OutputLeftBehind in place of its
   status.
   (**) When a backup cannot be removed after every output is in place,
   the run still returns 0 (every output stands) and the handler gets
   QELEvent_Warning with QELError_FileOpFailed, its object the backup's
   QELFileSpec: the old content stays under that name until removed.
   Two outputs of one run that reach one file (two spellings of its name, a
   symbolic link and the file it leads to) take their pieces one behind
   the other when appended; replaced, they fail the run at the second
   output's opening with QELError_FileOpFailed and nothing changed, unless
   both were given the very same name (the later piece then takes the
   file). Two hard links of one file are two names, each placed on its own.
   Staging and backup names: "." + the file's name + "." + 12 characters
   drawn at random from a-z and 2-7, in the file's folder (the file's name
   cut so that the whole fits the folder's longest name). A process killed,
   or a power cut, before the file step has ended can leave such names: a
   staging file holds a whole output (its owner's only, or with the mode of
   the file it was to replace), a backup is the old file under a second
   name; where the file took no second name, a backup is the old file's
   only name, and its own name may then be free or hold the new content.
   Files appended to are written in place: a process killed, or a power
   cut, before the run has returned can leave a file appended to with part
   or all of the run's bytes behind its old content (two hard links of one
   file appended to by two pieces: the first piece's bytes, or both), as
   the run cuts it back only while it is running.
   An output path that is a symbolic link (or a chain of them) is written
   through to the file it leads to, the new file made in that file's own
   folder, and the link stays a link; a link that leads to nothing is
   refused with QELError_FileNotFound and left as it is. */
QEL_API QELOptionList *qelOptionInputFile(QELContext *context, const QELFileSpec *spec);
QEL_API QELOptionList *qelOptionOutputFile(QELContext *context, const QELFileSpec *spec);

/* SDK objects. */
QEL_API QELOptionList *qelOptionEncryptToKey(QELContext *context, QELKeyObject *key);
QEL_API QELOptionList *qelOptionKeyObject71(QELContext *context, QELKeyObject *key);
QEL_API QELOptionList *qelOptionMasterKey(QELContext *context, QELKeyObject *key);
QEL_API QELOptionList *qelOptionEncryptToKeySet(QELContext *context, QELKeySet *set);
QEL_API QELOptionList *qelOptionExportKeySet(QELContext *context, QELKeySet *set);
QEL_API QELOptionList *qelOptionKeyDB(QELContext *context, QELKeyDB *db);
QEL_API QELOptionList *qelOptionTargetKeyDB(QELContext *context, QELKeyDB *db);

/* Options with a nested list; the sequence ends with qelOptionLastOption. */
QEL_API QELOptionList *qelOptionSignWithKey(QELContext *context, QELKeyObject *key, QELOptionList *first,
                                            ...);
QEL_API QELOptionList *qelOptionConventionalEncrypt(QELContext *context, QELOptionList *first, ...);
QEL_API QELOptionList *qelOptionDetachedSignature(QELContext *context, QELOptionList *first, ...);

#ifdef __cplusplus
}
#endif

#endif
