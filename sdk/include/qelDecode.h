/* The decode job: reads an RFC 4880 message (armored or binary, a file or a
   caller's buffer), decrypts, decompresses and verifies it and writes its
   content to the outputs its options or its event handler choose, driven
   by option lists ending with qelOptionLastOption. */
#ifndef QEL_DECODE_H
#define QEL_DECODE_H

#include "qelContext.h"
#include "qelErrors.h"
#include "qelOptionList.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The option kind of qelOptionDecompressionLimit. */
#define QELOption_DecompressionLimit 200

/* Keys in the input, with QELOption_KeyDB (qelOptionKeyDB): they are staged
   while the run goes on and added to that database only at the key step
   (below). Where a signature follows key material in the input, the keys
   read so far join that database before its verdict (and each block read
   after it as it is read), as gpg imports a key block before it verifies
   what follows: the verdict, its validity included, is the database's
   after them; a run that fails takes them back with the rest. A database
   of the SDK service cannot take additions back: it gets them at the key
   step only, and a failure at the file step leaves the keys added there.
   A signature by a key the input brought (one the database did not hold)
   is reported with keyFromInput 1, validity 0 and keyValidEnough 0.
   Mail sent to a key or subkey that has since been revoked or has expired is
   still decrypted with it; the handler first gets QELEvent_Warning with
   QELError_KeyRevoked or QELError_KeyExpired and that key object.
   A signature made by a subkey speaks for its key only when the subkey's
   binding in force carries a valid back-signature by the subkey (an
   embedded primary-key binding signature, RFC 4880 section 5.2.1), as
   signing with a subkey requires: otherwise the handler first gets
   QELEvent_Warning with QELError_KeyUnusableForSignature and that subkey,
   and the Signature event says checked 1, verified 0 and keyValidEnough 0;
   the run goes on.
   The signer is the key the signature's issuer fingerprint names where one
   is held; otherwise every key of its key ID is tried, and the one the
   signature verifies with made it (a stranger's key with the same ID
   changes nothing). A key no valid self-signature binds signs nothing
   valid: the handler first gets QELEvent_Warning with
   QELError_KeyNotSelfSigned and that key, and the Signature event says
   checked 0, verified 0, keyValidEnough 0 and validity 0.
   A signature standing alone in the input (a key revocation certificate,
   as `gpg --gen-revoke` writes it, a subkey's revocation or a direct-key
   signature sent apart from its key's block) is verified against the key
   or subkey it was made over, in QELOption_KeyDB's database or in the same
   input, and joins it; so does a designated revoker's revocation of a key
   (made by another key than the one it revokes, as `gpg --desig-revoke`
   writes it without the key's packet) where the revoker is held there too
   and the key names it as its revoker. Inside a key block, a subkey revocation read after
   another subkey goes to the subkey it was made over, and a direct-key
   signature or key revocation read after a user ID or subkey to the key,
   as gpg's import places them. A signature read after it in the input is
   reported on the key held (found there even when that database is not
   the one signers are sought in), which its verdict reads revoked or
   expired, as it reads a key revoked in a key block read earlier in the
   input: the input counts in the order it is read. One made over no key
   held gets QELEvent_Warning with QELError_RevocationUnmatched and is not
   kept; the run goes on.
   X.509 and PKCS #7 input (QELOption_InputFormat) with QELOption_KeyDB:
   its certificates and CRLs join that database at the key step, as keys
   do. A CRL that no certificate held (in that database or read earlier in
   the run) verifies is passed over, and the run goes on: the handler gets
   QELEvent_Warning with QELError_CertificateNotFound, or with
   QELError_BadCertificateSignature where the only keys that could check it
   refuse its signature (qelImportKeys fails with the same status); one
   signed by an algorithm not verified here, with
   QELError_UnsupportedAlgorithm. A CRL a key block carries (packet 60)
   counts as the same CRL given as X.509 input: under another key of its
   CA than the one that signed it, it counts for the key that did once
   that key's certificate is held. A run whose CRLs change no mark leaves
   trust as it was; one that does leaves the trust of the keys it changed
   to be brought up to date at the next question that reads it. A run
   taken back at its file step takes back, with the keys it added, every
   check, revoked mark and trust value its key step changed, and the checks
   made in QELOption_KeyDB's database to report a signature on a key held
   there only; the same run again then leaves the database as a fresh one
   given that run. */

/* What a signature verdict (a QELEvent_Signature event) covers:

   - With QELOption_DetachedSignature in the call, the input holds
     signature packets only (armored or not, in one armor block or in
     several one after another; marker packets and text around armor
     blocks aside), and each verdict is computed over the data that option
     names, and nothing else: every signature of every block is checked
     over it, each block reading it anew (the answer to a
     QELEvent_DetachedSignature event, when the call names no data, serves
     every block the same way). A one-pass signature packet followed at
     once by its signature counts as that signature: its verdict too is
     over the option's data. An input that holds anything else (signed
     data between a one-pass packet and its signature, a clear-signed,
     compressed or encrypted message, a literal packet, key material)
     fails the run with QELError_UnexpectedPacket; signatures read before
     it may have had their events, which do not stand (below).
   - A packet stream (binary input, or the data of one armor block) is one
     message, as RFC 4880 section 11.3 says, or a run of bare literal
     packets, or of detached signatures. A one-pass signature signs the
     message that follows it, whatever its nested flag: a literal, another
     one-pass signed message, compressed data; every signature, inner and
     outer, is checked over the content of the literal it covers (RFC 4880
     section 5.2.4), as GnuPG checks it. A packet behind a signed,
     encrypted or compressed message, or behind the signed data of a
     one-pass signed message before its signature, fails the run with
     QELError_UnexpectedPacket; octets that start no packet there, or
     anywhere inside encrypted, compressed or signed data, fail it with
     QELError_BadPacketFormat.
   - An input may hold several pieces: armor blocks, clear-signed
     messages and the plain text around them (output only with option
     42). Output chosen through QELEvent_Output events gives each piece
     outputs of its own, and the Signature events of a piece come before
     the next piece's first Output event. One output named by the options
     takes every piece as long as none of them is signed; a signed piece
     (a signature or clear-signed text) sharing it with another piece that
     puts content into it fails the run with QELError_UnexpectedPacket.
     A piece that puts no content into it (an empty literal) shares it
     with any piece. Pieces that are only encrypted are no verdict on
     their writer and share it as before.
   - Every signature gets its own Signature event: one that cannot be read,
     whose class is damaged or unknown, or whose hash algorithm is missing
     is reported as checked and not verified (or without a key when its
     signer is unknown), beside the verdicts of the others, and the run's
     status stays 0. The signer is the key the signature names itself (a
     one-pass packet that names another is not believed); a one-pass
     signature whose closing signature cannot be read is reported under
     the key its one-pass packet names.
   - A verdict memory failed to make (a digest, a verify or a check of the
     signer's self-signatures that could not run, trust that could not be
     brought up to date) is never reported: the run fails with
     QELError_OutOfMemory, and QELOption_KeyDB's database is as it was.

   Events and the status: a Signature event is a verdict only when the run
   returns 0. Events come as the input is read, and a later part of the
   input can still fail the run (a packet behind a signed message, octets
   after a detached signature, a later piece cut short): an application
   that shows a verdict before the run has returned shows it as pending,
   and drops it when the status is not 0.

   Where a run fails, and what it leaves. After the handler has answered 0
   to Final come two steps: the key step adds the input's keys to
   QELOption_KeyDB's database, then the file step puts every output file
   of every piece in place. One rule: a run that returns 0 has added its
   keys and placed every output file; a run that fails for any reason adds
   no key and leaves every existing file as it was (content, mode and
   owner) and no file it made, or names what it could not take back (*).

     where the run fails  reported                           keys added    files change
     -------------------  ---------------------------------  ------------  ------------
     before Final         QELEvent_Error with the status,    no            no
                          then QELEvent_Final; the status
     at Final             the handler's answer to Final      no            no
     at the key step      its status, no further event       no            no
     at the file step     its status, no further event (*)   taken back    put back (*)
     nowhere              0 (**)                             yes           yes

   The file step: each output file was written beside its target under a
   staging name (a file appended to: behind the bytes it held) and synced
   to its disk when its piece ended. Each file to be replaced is first kept
   under a backup name (a second hard link to it; where the file takes no
   second name, no hard links or the file not the caller's to link, the
   file itself renamed to the backup name); then the staging files are
   renamed, new files first and only to names still free, replacements
   only over the file that was there when their output opened (over a file
   moved to its backup name, only while its name is free), each folder
   synced after its rename; files appended to are closed last; the backups
   are removed once every output is in place. When a step fails, every
   output is taken back: new files placed are removed, files replaced are
   put back from their backups, files appended to are cut back through a
   descriptor kept open for that, staging files are removed. A look at a
   file that decides a step (whether it exists, whether it is a symbolic
   link, its mode and owner, its identity) fails the run when the look
   itself fails.
   (*) A backup is removed only once the old file is back at its own name,
   checked. When the put-back fails (a second failure after the first),
   the old file stays under its backup name, the only name it then has:
   the run returns the file step's status and the handler gets
   QELEvent_Error with that status, its object the backup's QELFileSpec.
   A file appended to whose cut back fails keeps the run's bytes behind
   its own: the handler gets QELEvent_Error with the status, its object
   that file's QELFileSpec.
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
   the run still returns 0 and the handler gets QELEvent_Warning with
   QELError_FileOpFailed, its object the backup's QELFileSpec: the old
   content stays under that name until removed.
   Outputs are matched by the folder entry they reach. Two names of one
   file (hard links) are two entries: each gets its own piece. Two names
   of one entry (two spellings, a symbolic link and the file it leads to):
   appended, the pieces go in one behind the other; otherwise the run
   fails with QELError_FileOpFailed at the second output's opening, nothing
   changed, unless both were given the very same name, which leaves the
   later piece's content.

   Staging and backup names: "." + the file's name + "." + 12 characters
   drawn at random from a-z and 2-7, in the file's folder (the file's name
   cut so that the whole fits the folder's longest name). A process killed,
   or a power cut, before the file step has ended can leave such names: a
   staging file holds a whole output (its owner's only, or with the mode of
   the file it was to replace), a backup is the old file under a second
   name; where the file took no second name, the backup is the old file's
   only name, and its own name may be free or hold the new content. A file
   appended to is written in place: a process killed, or a power cut,
   before the run has returned can leave it with part or all of the run's
   bytes behind its old content (two hard links of one file appended to by
   two pieces: the first piece's bytes, or both), as the run cuts it back
   only while it is running.

   Memory outputs are not files: a caller's buffer is written in place. */
QEL_MUST_CHECK QEL_API QELStatus qelDecode(QELContext *context, QELOptionList *first, ...);

/* The most content bytes a decode run writes before it stops with
   QELError_DecompressionLimit. Without this option a run stops once its
   content passes 1 GiB and 1000 times the input read so far. */
QEL_MUST_CHECK QEL_API QELOptionList *qelOptionDecompressionLimit(QELContext *context, uint64_t maxBytes);

#ifdef __cplusplus
}
#endif

#endif
