/* X.509 in the key database: the attributes that describe a certificate's
   subject for issuing, a check that the first certificate of a peer's list
   chains to a certificate of a trusted list, and distinguished-name text
   as DER. The certificate toolkit itself is in qelPKI.h. */
#ifndef QEL_X509_H
#define QEL_X509_H

#include <stdint.h>

#include "qelContext.h"
#include "qelErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A certificate's subject as a caller describes it for issuing
   (qelCreateX509Certificate and the others of qelClientKeyDB.h, through
   qelOptionKind69): an array of numbered attributes. */
typedef struct QELCertAttribute {
    int32_t id;             /* a QELCertAttr_ value */
    uint64_t length;        /* octets of value; 0: given but empty */
    const uint8_t *value;   /* not zero-terminated; for QELCertAttr_EmbedEmail
                               the pointer's low octet is the flag itself:
                               non-zero means yes */
    uint64_t reserved;      /* not read; set 0 */
} QELCertAttribute;

/* Attribute ids: 0-26 are subject name attributes (their DN keywords in
   comments); 27-30 subjectAltName entries; 31 one complete DER Extension
   passed through; 32-43 fields of CA web-form enrolment requests. */
enum QELCertAttr {
    QELCertAttr_CommonName = 0,                 /* CN */
    QELCertAttr_Email = 1,                      /* emailAddress, when QELCertAttr_EmbedEmail allows */
    QELCertAttr_Organization = 2,               /* O */
    QELCertAttr_OrganizationalUnit = 3,         /* OU */
    QELCertAttr_Surname = 4,                    /* SN */
    QELCertAttr_SerialNumber = 5,               /* SerialNumber */
    QELCertAttr_Country = 6,                    /* C */
    QELCertAttr_Locality = 7,                   /* L */
    QELCertAttr_StateOrProvince = 8,            /* ST */
    QELCertAttr_Street = 9,                     /* STREET */
    QELCertAttr_Title = 10,                     /* title */
    QELCertAttr_Description = 11,               /* description */
    QELCertAttr_PostalCode = 12,                /* postalCode */
    QELCertAttr_PostOfficeBox = 13,             /* POBOX */
    QELCertAttr_PhysicalDeliveryOfficeName = 14, /* physicalDeliveryOfficeName */
    QELCertAttr_TelephoneNumber = 15,           /* TN */
    QELCertAttr_X121Address = 16,               /* x121Address */
    QELCertAttr_ISDN = 17,                      /* ISDN */
    QELCertAttr_DestinationIndicator = 18,      /* destinationIndicator */
    QELCertAttr_Name = 19,                      /* name */
    QELCertAttr_GivenName = 20,                 /* givenName */
    QELCertAttr_Initials = 21,                  /* initials */
    QELCertAttr_HouseIdentifier = 22,           /* houseIdentifier */
    QELCertAttr_DmdName = 23,                   /* dmdName */
    QELCertAttr_DomainComponent = 24,           /* DC */
    QELCertAttr_UnstructuredName = 25,          /* unstructuredName */
    QELCertAttr_UnstructuredAddress = 26,       /* unstructuredAddress */
    QELCertAttr_RFC822Name = 27,                /* subjectAltName rfc822Name */
    QELCertAttr_DNSName = 28,                   /* subjectAltName dNSName */
    QELCertAttr_IPAddress = 30,                 /* subjectAltName iPAddress, the value's octets */
    QELCertAttr_Extension = 31,
    QELCertAttr_OnsiteToken = 32,               /* the request's challengePassword */
    QELCertAttr_Challenge = 33,
    QELCertAttr_CertType = 34,                  /* selects the web form */
    QELCertAttr_MailFirstName = 35,
    QELCertAttr_MailMiddleName = 36,
    QELCertAttr_MailLastName = 37,
    QELCertAttr_EmployeeID = 38,
    QELCertAttr_MailStop = 39,
    QELCertAttr_AdditionalField4 = 40,
    QELCertAttr_AdditionalField5 = 41,
    QELCertAttr_AdditionalField6 = 42,
    QELCertAttr_Authenticate = 43,
    QELCertAttr_EmbedEmail = 1001               /* whether the e-mail address goes into the subject */
};

/* Certificate and trusted lists: a 24-bit big-endian total length of the
   entries, then each entry as a 24-bit big-endian length and a DER
   certificate; revocationLists the same with DER CRLs. Each list is given
   with the length of its buffer and is never read past it; a null list
   with length 0 is empty. 0 when a path (RFC 5280 section 6.1) leads from
   the first certificate of certificateList to a certificate of trustedList
   (the trust anchor, which ends the path whether self-signed or not; the
   first certificate may be one itself). Issuers are looked for in both
   lists by name and, where both carry one, by key identifier; every
   candidate is tried until a path validates. Along the path, at the current
   time: every certificate within its validity
   (QELError_CertificateExpired, QELError_CertificateNotYetValid), its outer
   signature algorithm equal to the signed one
   (QELError_SignatureAlgorithmMismatch), no critical extension other than
   those path validation processes (QELError_UnhandledCriticalExtension),
   its names within the name constraints above it
   (QELError_NameConstraintViolation), a valid policy where a
   policyConstraints requires one (QELError_CertificatePolicyFailed), and
   not revoked (QELError_CertificateRevoked) by the CRLs given that claim
   to cover it (its issuer's name or key identifier, a cRLIssuer of its
   distribution points, or a certificateIssuer entry that lists it), each
   signed by the issuer's key or by a key whose own certificate has a path
   to the same anchor, of each key and scope the newest, each deciding
   for the certificate's distribution points and the reasons its scope
   covers (RFC 5280 section 6.3.3); QELError_RevocationStatusUnknown when
   the CRLs used do not cover every reason, when one cannot tell (expired
   or not yet issued, delta, a signer without cRLSign), when one that
   cannot be used (a signature that fails or of an algorithm not verified,
   another key without such a path) is newer than every usable one, or
   when only CRLs whose scope leaves it out or that may not be used
   (certificateIssuer without indirectCRL, an unknown critical extension)
   claim it; every issuer below the anchor a CA by
   basicConstraints (QELError_IssuerNotCA) with keyCertSign where it has
   keyUsage (QELError_IssuerNoKeyCertSign), and no pathLenConstraint
   exceeded (QELError_PathLengthExceeded). When no path validates, the
   status of the first one that failed. QELError_CertificateNotFound when no
   path reaches a trusted certificate (loops and repeated certificates are
   not followed), QELError_CertificateMismatch when the search met a
   self-issued certificate that is not trusted,
   QELError_BadCertificateSignature for a link whose signature fails,
   QELError_UnsupportedAlgorithm for a signature or key of an algorithm the
   key database lacks (ECDSA, EdDSA, RSA-PSS), QELError_BadDER for a list or
   entry that runs past its length or a certificate or CRL that is not DER
   as RFC 5280 writes it. */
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
