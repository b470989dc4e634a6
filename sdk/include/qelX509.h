/* Certificate lists: checks that the first certificate of a peer's list
   chains, by signatures and names, to a certificate of a trusted list. */
#ifndef QEL_X509_H
#define QEL_X509_H

#include <stdint.h>

#include "qelContext.h"
#include "qelErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Certificate and trusted lists: a 24-bit big-endian total length of the
   entries, then each entry as a 24-bit big-endian length and a DER
   certificate; revocationLists the same with DER CRLs. Each list is given
   with the length of its buffer and is never read past it; a null list
   with length 0 is empty. 0 when the first certificate of certificateList
   chains to a certificate of trustedList (the trust anchor) with, at the
   current time, every certificate below the anchor within its validity
   (QELError_CertificateExpired, QELError_CertificateNotYetValid), its outer
   signature algorithm equal to the signed one
   (QELError_SignatureAlgorithmMismatch), no critical extension other than
   basicConstraints, keyUsage and nameConstraints
   (QELError_UnhandledCriticalExtension), and not listed by a CRL of its
   issuer that the issuer's key signed (QELError_CertificateRevoked); every
   issuer below the anchor a CA by basicConstraints (QELError_IssuerNotCA)
   with keyCertSign where it has keyUsage (QELError_IssuerNoKeyCertSign), and
   no pathLenConstraint exceeded (QELError_PathLengthExceeded).
   QELError_CertificateNotFound when an issuer is in neither list (or the
   issuers only lead round in a circle), QELError_BadCertificateSignature for
   a link whose signature fails, QELError_CertificateMismatch when a
   self-issued certificate is reached before a trusted issuer,
   QELError_BadDER for a list or entry that runs past its length. */
QEL_MUST_CHECK QEL_API QELStatus qelX509VerifyCertificateList(QELContext *context, const uint8_t *certificateList,
                                                              uint64_t certificateListLength,
                                                              const uint8_t *trustedList, uint64_t trustedListLength,
                                                              const uint8_t *revocationLists,
                                                              uint64_t revocationListsLength);

/* The DER Name of distinguished-name text in which values may be quoted
   ("Doe, John"): each quoted character that separates or escapes in the
   text is taken as part of the value. *outDER is a new block of the
   context's memory manager. Both outs are required and cleared first. */
QEL_MUST_CHECK QEL_API QELStatus qelX509NameTextToDER(QELContext *context, const char *text, uint8_t **outDER,
                                                      uint64_t *outLength);

#ifdef __cplusplus
}
#endif

#endif
