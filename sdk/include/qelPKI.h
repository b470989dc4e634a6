/* The certificate toolkit: X.509 certificates, PKCS #10 requests, CRLs,
   distinguished names and PKCS #7 signed and enveloped data over the
   records of the ASN.1 codec (asn1PKIX.h, asn1PKCS7.h), with chains checked
   against the certificates and CRLs a toolkit context holds. The toolkit
   computes no digest, signature or cipher itself: the caller's callbacks do,
   or the SDK-bound ones at the end of this header, which work with the keys
   of a key database.

   Toolkit operations take the toolkit context last and return 0 or a
   negative QELPKIError_ code; -1 for null mandatory arguments, -3 when
   memory runs out. Records, blocks and text they hand out come from the
   context's allocator (the platform's malloc and free when the context was
   made without one) and belong to the caller; objects that a context keeps
   in its certificate store or CRL list belong to the context. A context
   has no lock: one thread uses it at a time. */
#ifndef QEL_PKI_H
#define QEL_PKI_H

#include <stdint.h>

#include "asn1.h"
#include "asn1PKCS7.h"
#include "asn1PKIX.h"
#include "qelContext.h"
#include "qelErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- context, certificate object, callbacks and status codes ---- */

enum QELPKIErrorCode {
    QELPKIError_InvalidArguments = -1,
    QELPKIError_ASN1Parse = -2,
    QELPKIError_OutOfMemory = -3,
    QELPKIError_IssuerMissing = -4,
    QELPKIError_InvalidSignature = -5,
    QELPKIError_InvalidData = -6, /* also: expired (past notAfter) */
    QELPKIError_Extension = -7,
    QELPKIError_FileIO = -8,
    QELPKIError_UnhandledCritical = -9,
    QELPKIError_NameParse = -10,
    QELPKIError_NotFound = -11,
    QELPKIError_AltSubjectNotCritical = -12,
    QELPKIError_AltIssuerNotCritical = -13,
    QELPKIError_Revoked = -14,
    QELPKIError_NoIssuerCRL = -15,
    QELPKIError_NoPQG = -16,
    QELPKIError_NoSerialNumber = -17,
    QELPKIError_SignFailed = -18,
    QELPKIError_NameNotASCII = -19,
    QELPKIError_CRLExpired = -20,
    QELPKIError_Unknown = -21,
    QELPKIError_ExtensionNotSupported = -22,
    QELPKIError_TooManyComponents = -23,
    QELPKIError_NumericString = -24,
    QELPKIError_PrintableString = -25,
    QELPKIError_StringType = -26,
    QELPKIError_UsagePeriodEmpty = -27,
    QELPKIError_GeneralNameType = -28,
    QELPKIError_GeneralNameCompare = -29,
    QELPKIError_CRLInvalid = -30,
    QELPKIError_CRLNotV2 = -31,
    QELPKIError_CRLNoNextUpdate = -32,
    QELPKIError_CRLNoAuthorityKeyId = -33,
    QELPKIError_CRLNoNumber = -34,
    QELPKIError_CRLMismatch = -35,
    QELPKIError_BadURI = -36,
    QELPKIError_BadIPAddressConstraint = -37,
    QELPKIError_SubtreeTypeMismatch = -38,
    QELPKIError_UnsupportedGeneralName = -39,
    QELPKIError_NameConstraints = -40,
    QELPKIError_PolicyMissing = -41,
    QELPKIError_PolicyMismatch = -42,
    QELPKIError_NotCA = -43,
    QELPKIError_NoKeyCertSign = -44,
    QELPKIError_PathLength = -45,
    QELPKIError_PolicyMappingForbidden = -46,
    QELPKIError_PolicyNoOverlap = -47,
    QELPKIError_SignatureOIDMismatch = -48,
    QELPKIError_V1HasExtensions = -49,
    QELPKIError_V2Invalid = -50,
    QELPKIError_V3NoExtensions = -51,
    QELPKIError_V1HasVersion = -52,
    QELPKIError_NotYetValid = -53, /* before notBefore */
    QELPKIError_RevocationUnknown = -54, /* a CRL was asked for or held but cannot tell */
    QELPKIError_PurposeMismatch = -55,  /* extendedKeyUsage does not allow the purpose */
    QELPKIError_UnsupportedAlgorithm = -56 /* the verify callback has no such signature algorithm */
};

typedef struct QELPKIContext QELPKIContext;

/* A certificate decoded from DER: signedForm keeps the to-be-signed octets
   exactly as received with the outer algorithm and signature; certificate
   and owned point at the same decoded record. */
typedef struct QELPKICertificate {
    ASN1_Signed *signedForm;
    ASN1_Certificate *certificate;
    ASN1_Certificate *owned;
} QELPKICertificate;

/* Makes a signature over the to-be-signed octets with the algorithm (its
   OID content octets); *signature comes from the context's allocator. 0
   for success. */
typedef int (*QELPKISignCallback)(uint8_t **signature, uint64_t *signatureLength, const uint8_t *toBeSigned,
                                  uint64_t toBeSignedLength, const uint8_t *algorithmOID, uint64_t algorithmOIDLength,
                                  void *signData, QELPKIContext *context);
/* Checks a signature over the signed octets with the signer's public key
   (its subjectPublicKey octets and algorithm parameters, which may be
   null); issuer is the signer's certificate object, null for a request's
   own key. 0 when the signature is valid; QELPKIError_UnsupportedAlgorithm
   when the callback verifies no signature of the algorithm (it is then
   reported as such); any other value refuses the signature (-5). */
typedef int (*QELPKIVerifyCallback)(const uint8_t *signedData, uint64_t signedLength, const uint8_t *algorithmOID,
                                    uint64_t algorithmOIDLength, const uint8_t *keyParameters,
                                    uint64_t keyParametersLength, const uint8_t *signature, uint64_t signatureLength,
                                    const uint8_t *publicKey, uint64_t publicKeyLength, QELPKICertificate *issuer,
                                    void *userData, QELPKIContext *context);

/* A new context over the allocator (null: the platform's malloc, realloc
   and free), with the callbacks that sign and verify (either may be null;
   operations that need a missing one give -1). */
QEL_MUST_CHECK QEL_API int32_t qelPKIContextNew(QELPKIContext **context, ASN1Allocator *allocator,
                                                QELPKISignCallback sign, void *signData,
                                                QELPKIVerifyCallback verify, void *userData);
/* Frees the context with every certificate and CRL it holds; 0. */
QEL_API int32_t qelPKIContextFree(QELPKIContext *context);
/* A new certificate object from one DER certificate; -2 when it does not
   decode. */
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateDecode(QELPKICertificate **object, const uint8_t *der,
                                                       uint64_t derLength, QELPKIContext *context);
/* Frees an object the caller owns (not one of the store); null is
   ignored. */
QEL_API void qelPKICertificateFree(QELPKICertificate *object, QELPKIContext *context);
/* The toolkit code of an ASN.1 codec status. */
QEL_API int32_t qelPKIErrorFromASN1(int32_t codecStatus);
/* The fixed English message of a toolkit code; null for an unknown code. */
QEL_API const char *qelPKIErrorMessage(int32_t code);

/* ---- distinguished names as text ---- */
/* The text has RFC 4514's form: keyword=value pairs, "+" inside a relative
   name, "," between relative names, the most significant last. Keywords
   are those of the context's attribute list (CN, O, OU, C, ... and any
   added); another OID is written dotted with a #hex value. */

/* Adds (in front, shadowing a built-in one) or retypes an attribute of the
   context's list: its OID content octets, keyword and default string tag
   (a universal tag number: 1-6, 16-27 or 252). */
QEL_MUST_CHECK QEL_API int32_t qelPKIDNAttributeAdd(const uint8_t *oid, uint64_t oidLength, const char *keyword,
                                                    int32_t defaultTag, QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKIDNAttributeSetType(const uint8_t *oid, uint64_t oidLength, int32_t tag,
                                                        QELPKIContext *context);
/* keyword=value of one pair, and the pairs of a relative name joined by
   "+"; null when a pair cannot be rendered. */
QEL_API char *qelPKIAttributeValueToText(const ASN1_AttributeTypeAndValue *ava, QELPKIContext *context);
QEL_API char *qelPKIRDNToText(const ASN1_RelativeDistinguishedName *rdn, QELPKIContext *context);
/* The name as text; -10 when a pair cannot be rendered. */
QEL_MUST_CHECK QEL_API int32_t qelPKINameToText(char **text, const ASN1_Name *name, QELPKIContext *context);
/* The text of a name of an object: which QELPKIName_Subject or
   QELPKIName_Issuer of a QELPKICertificate, QELPKIName_RequestSubject of an
   ASN1_CertificationRequest. */
QEL_MUST_CHECK QEL_API int32_t qelPKIGetNameText(char **text, const void *object, int32_t which,
                                                 QELPKIContext *context);
/* Which name of an object qelPKIGetNameText and qelPKIGetNameCopy read. */
enum QELPKINameOf {
    QELPKIName_Subject = 0,        /* of a QELPKICertificate */
    QELPKIName_Issuer = 1,         /* of a QELPKICertificate */
    QELPKIName_CRLIssuer = 2,      /* of an ASN1_CertificateList (qelPKIGetNameCopy only) */
    QELPKIName_RequestSubject = 3  /* of an ASN1_CertificationRequest */
};
/* Parses the text of one relative name, appending its pairs, and of a whole
   name into an empty name: -10 for a syntax error or an unknown keyword,
   -24, -25 or -26 for a value the attribute's type cannot hold. */
QEL_MUST_CHECK QEL_API int32_t qelPKIRDNFromText(ASN1_RelativeDistinguishedName *rdn, const char *text,
                                                 QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKINameFromText(ASN1_Name *name, const char *text, QELPKIContext *context);
/* An empty name; its release. */
QEL_MUST_CHECK QEL_API int32_t qelPKINameNew(ASN1_Name **name, QELPKIContext *context);
QEL_API int32_t qelPKINameFree(ASN1_Name *name, QELPKIContext *context);
/* A deep copy of a name, and of a name of an object (which as for
   qelPKIGetNameText, QELPKIName_CRLIssuer too). */
QEL_MUST_CHECK QEL_API int32_t qelPKINameCopy(ASN1_Name **out, const ASN1_Name *source, QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKIGetNameCopy(ASN1_Name **out, const void *object, int32_t which,
                                                 QELPKIContext *context);
/* Appends a relative name of one pair: the OID's content octets and one
   complete encoded value. */
QEL_MUST_CHECK QEL_API int32_t qelPKINameAddAttribute(ASN1_Name *name, const uint8_t *oid, uint64_t oidLength,
                                                      const uint8_t *value, uint64_t valueLength,
                                                      QELPKIContext *context);
/* The value of the first relative name whose first pair has the keyword
   (compared exactly) and a Numeric, Printable or IA5 string, as text from
   the platform's malloc (release it with free); none leaves *text null and
   gives 0. */
QEL_MUST_CHECK QEL_API int32_t qelPKINameGetAttributeText(char **text, const ASN1_Name *name, const char *keyword,
                                                          QELPKIContext *context);
/* 1 when the text, up to the limit or its NUL, is valid UTF-8 of sequences
   of at most three octets; 0 otherwise and for an empty text. */
QEL_API int32_t qelPKIIsValidUTF8(const uint8_t *text, uint64_t limit);

/* ---- certificates ---- */

/* Fills an AlgorithmIdentifier: the OID's content octets and, when both
   are given, the parameters as one encoded element (05 00 for NULL). */
QEL_MUST_CHECK QEL_API int32_t qelPKISetAlgorithmIdentifier(ASN1_AlgorithmIdentifier *identifier,
                                                            const uint8_t *oid, uint64_t oidLength,
                                                            const uint8_t *parameters, uint64_t parametersLength,
                                                            QELPKIContext *context);
/* A new certificate signed by the context's sign callback, as an object
   decoded from its own DER. version 0 (v1), 1 (v2) or 2 (v3; the only one
   that may carry extensions, else -7); times in seconds since 1970; the
   names and extensions are copied. -18 when the callback fails. */
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateCreate(QELPKICertificate **out, int32_t version,
                                                       const uint8_t *serial, uint64_t serialLength,
                                                       const uint8_t *signatureOID, uint64_t signatureOIDLength,
                                                       const uint8_t *signatureParameters,
                                                       uint64_t signatureParametersLength, const ASN1_Name *issuer,
                                                       int64_t notBefore, int64_t notAfter, const ASN1_Name *subject,
                                                       const ASN1_Extensions *extensions, const uint8_t *keyOID,
                                                       uint64_t keyOIDLength, const uint8_t *publicKey,
                                                       uint64_t publicKeyLength, const uint8_t *keyParameters,
                                                       uint64_t keyParametersLength, QELPKIContext *context);
/* The certificate's DER. */
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateEncode(uint8_t **buffer, uint64_t *length,
                                                       const QELPKICertificate *object, QELPKIContext *context);
/* The certificate's own extensions record (null when it has none), not a
   copy. */
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateGetExtensions(ASN1_Extensions **extensions,
                                                              const QELPKICertificate *object);

/* Copies of a certificate's parts; every out is cleared first. The
   signatureValue and subjectPublicKey octets with their unused-bit counts;
   the outer signature algorithm's OID content octets; the key's algorithm
   parameters as one encoded element (null and 0 when it has none); the
   serial number's INTEGER content octets as stored; the version (0 v1, 1 v2,
   2 v3). */
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateGetSignature(uint8_t **data, uint64_t *length, int32_t *unusedBits,
                                                             const QELPKICertificate *object,
                                                             QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateGetSignatureAlgorithm(uint8_t **data, uint64_t *length,
                                                                      const QELPKICertificate *object,
                                                                      QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateGetPublicKey(uint8_t **data, uint64_t *length, int32_t *unusedBits,
                                                             const QELPKICertificate *object,
                                                             QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateGetKeyParameters(uint8_t **data, uint64_t *length,
                                                                 const QELPKICertificate *object,
                                                                 QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateGetSerialNumber(uint8_t **data, uint64_t *length,
                                                                const QELPKICertificate *object,
                                                                QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateGetVersion(int32_t *version, const QELPKICertificate *object,
                                                           QELPKIContext *context);

/* 1 when two names are equal as RFC 5280 section 7.1 matches them (values
   of the directory string types compared by their characters, whatever the
   string type, without regard to letter case, leading and trailing spaces
   or the length of inner runs of spaces; other values octet for octet;
   pairs of a relative name in any order), 0 when not, -1 for a null name. */
QEL_API int32_t qelPKINameCompare(const ASN1_Name *a, const ASN1_Name *b, QELPKIContext *context);
/* 1 when two byte strings (serial numbers: INTEGER content octets) have the
   same length and octets, 0 when not, -1 for a null one. */
QEL_API int32_t qelPKIByteStringEqual(const ASN1_OctetString *a, const ASN1_OctetString *b);
QEL_API int32_t qelPKISerialNumberEqual(const ASN1_OctetString *a, const ASN1_OctetString *b);
/* 1 when a is later, 0 for the same second, -1 when a is earlier. */
QEL_API int32_t qelPKITimeCompare(const ASN1_Time *a, const ASN1_Time *b, QELPKIContext *context);

/* ---- certificate store and chains ---- */

/* Verification flags of qelPKICertificateCheck, qelPKICertificateVerifyChain
   and the CRL operations. */
enum QELPKIVerifyFlag {
    QELPKIVerify_RequireCRL = 1,     /* a CRL of the issuer must be held (else -15) */
    QELPKIVerify_NoValidity = 2,     /* the validity window is not checked */
    QELPKIVerify_RequireFreshCRL = 4 /* the deciding CRLs' nextUpdate must be in the future (else -20) */
};

/* Adds an object to the context's store, which then owns it; when the
   store holds one of the same issuer and serial number the object is not
   added and stays the caller's (0 either way; qelPKICertificateImport,
   which decodes DER into the store, frees it then). */
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateStoreAdd(QELPKICertificate *object, QELPKIContext *context);
/* Decodes one DER certificate into the store. */
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateImport(const uint8_t *der, uint64_t derLength,
                                                       QELPKIContext *context);
/* The newest stored certificate with that subject (-11 none), and the
   issuer of a certificate (itself when self-issued, unless its key
   identifiers name another key; -4 none); the store keeps owning them. */
QEL_MUST_CHECK QEL_API int32_t qelPKIFindCertificateBySubject(QELPKICertificate **object, const ASN1_Name *name,
                                                              QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKIFindIssuer(QELPKICertificate **issuer, QELPKICertificate *object,
                                                QELPKIContext *context);
/* 1 when subject and issuer names are equal, 0 when not, -1 for null. */
QEL_API int32_t qelPKICertificateIsSelfIssued(const QELPKICertificate *object, QELPKIContext *context);
/* One certificate: issuer found in the store (-4), outer and inner
   signature algorithms equal (-48), the issuer's signature through the
   verify callback (-5), inside its validity at the current time unless
   QELPKIVerify_NoValidity (-53 before notBefore, -6 after notAfter), and not
   revoked by the CRLs held for its issuer (as qelPKICheckRevocation). */
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateCheck(QELPKICertificate *object, int32_t flags,
                                                      QELPKIContext *context);
/* A path from the certificate to a self-signed certificate of the store
   (RFC 5280 section 6.1 for what the toolkit models; a self-issued
   certificate of another key is a link of the path): issuers found by name
   and, where both carry one, by key identifier, every candidate tried until
   a path validates (loops and repeated certificates are not followed; more
   than 32 certificates or no path: -4). Along it the check of each
   certificate (the root's own signature and validity too), no unknown
   critical extension (-9), names within the name constraints above (-40;
   -39 for a critical constraint of a form not checked), a valid policy
   where policyConstraints require one (-41, -46 for a mapping of
   anyPolicy), not revoked (-14) by the held CRLs that claim to cover the
   certificate (its issuer's name or key identifier, a cRLIssuer of its
   distribution points, or a certificateIssuer entry that lists it),
   signed by the issuer's key or by a key whose own certificate has a path
   to the same root, each deciding for the distribution points and reasons
   its scope covers (RFC 5280 section 6.3.3); the status is unknown (-54)
   when the CRLs used do not cover every reason, when one cannot tell
   (expired or not yet issued, delta, a signer without cRLSign), when one
   that cannot be used (a signature that fails, another key without such a
   path, a CRL the context refused) is newer than every usable one that
   covers the certificate (one whose signature fails or whose issuer has
   no key held gives way to any), or when only CRLs whose scope (only
   user, CA or attribute certificates, other distribution points or
   reasons) leaves it out or that may not be used (certificateIssuer
   without indirectCRL, an unknown critical extension) claim it; of each
   key and scope the newest decides; each issuer but the root a CA by
   basicConstraints (-43) with keyCertSign where it has keyUsage (-44), and
   no pathLenConstraint exceeded (-45). When no path validates, the status
   of the first one that failed. */
QEL_MUST_CHECK QEL_API int32_t qelPKICertificateVerifyChain(QELPKICertificate *object, int32_t flags,
                                                            QELPKIContext *context);

/* ---- certificate requests (PKCS #10) ---- */

/* A new request signed by the context's sign callback; the given
   attributes are copied with their first values. Once the record exists it
   is stored in *out even when a later step fails; the caller frees it. */
QEL_MUST_CHECK QEL_API int32_t qelPKIRequestCreate(ASN1_CertificationRequest **out, int32_t version,
                                                   const uint8_t *signatureOID, uint64_t signatureOIDLength,
                                                   const uint8_t *signatureParameters,
                                                   uint64_t signatureParametersLength, const ASN1_Name *subject,
                                                   const uint8_t *keyOID, uint64_t keyOIDLength,
                                                   const uint8_t *publicKey, uint64_t publicKeyLength,
                                                   const uint8_t *keyParameters, uint64_t keyParametersLength,
                                                   const ASN1_Attributes *attributes, QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKIRequestEncode(uint8_t **buffer, uint64_t *length,
                                                   ASN1_CertificationRequest *request, QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKIRequestDecode(ASN1_CertificationRequest **out, const uint8_t *der,
                                                   uint64_t length, QELPKIContext *context);
/* The request's signature, checked with its own key through the verify
   callback: 0, or -5 when the callback refuses it. */
QEL_MUST_CHECK QEL_API int32_t qelPKIRequestVerify(ASN1_CertificationRequest *request, QELPKIContext *context);
/* A copy of the first value (one encoded element) of the first attribute
   with that OID; -11 when there is none. */
QEL_MUST_CHECK QEL_API int32_t qelPKIRequestGetAttribute(uint8_t **octets, uint64_t *length,
                                                         const ASN1_CertificationRequest *request,
                                                         const uint8_t *oid, uint64_t oidLength,
                                                         QELPKIContext *context);
QEL_API void qelPKIRequestFree(ASN1_CertificationRequest *request, QELPKIContext *context);
/* Attribute sets: an empty one; an attribute of one value (one encoded
   element) appended; a signingTime of now appended; the set's release. */
QEL_MUST_CHECK QEL_API int32_t qelPKIAttributesNew(ASN1_Attributes **out, QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKIAttributesAdd(ASN1_Attributes *set, const uint8_t *oid, uint64_t oidLength,
                                                   const uint8_t *value, uint64_t valueLength,
                                                   QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKIAttributesAddSigningTime(ASN1_Attributes *set, QELPKIContext *context);
QEL_API void qelPKIAttributesFree(ASN1_Attributes *set, QELPKIContext *context);

/* ---- revocation lists ---- */

/* A new, unsigned CRL of the issuer: thisUpdate now, nextUpdate the given
   seconds (0: none; in the past: -6), version 2 with extensions. */
QEL_MUST_CHECK QEL_API int32_t qelPKICRLCreate(ASN1_CertificateList **out, const uint8_t *signatureOID,
                                               uint64_t signatureOIDLength, const uint8_t *parameters,
                                               uint64_t parametersLength, const ASN1_Name *issuer,
                                               int64_t nextUpdate, const ASN1_Extensions *extensions,
                                               QELPKIContext *context);
/* Revokes a serial number (INTEGER content octets) at the given seconds. */
QEL_MUST_CHECK QEL_API int32_t qelPKICRLAddEntry(ASN1_CertificateList *crl, const uint8_t *serial,
                                                 uint64_t serialLength, int64_t revocationTime,
                                                 const ASN1_Extensions *extensions, QELPKIContext *context);
/* thisUpdate now; nextUpdate that many days later (0: none). */
QEL_MUST_CHECK QEL_API int32_t qelPKICRLSetUpdateTimes(ASN1_CertificateList *crl, int32_t days,
                                                       QELPKIContext *context);
/* Signs through the context's sign callback (-18 when it fails). */
QEL_MUST_CHECK QEL_API int32_t qelPKICRLSign(ASN1_CertificateList *crl, QELPKIContext *context);
/* DER of the TBSCertList, and of the whole CRL. */
QEL_MUST_CHECK QEL_API int32_t qelPKICRLEncodeTBS(uint8_t **buffer, uint64_t *length, ASN1_CertificateList *crl,
                                                  QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKICRLEncode(uint8_t **buffer, uint64_t *length, ASN1_CertificateList *crl,
                                               QELPKIContext *context);
QEL_MUST_CHECK QEL_API int32_t qelPKICRLDecode(ASN1_CertificateList **out, const uint8_t *der, uint64_t length,
                                               QELPKIContext *context);
QEL_API void qelPKICRLFree(ASN1_CertificateList *crl, QELPKIContext *context);
/* The crlExtensions, and those of the first entry with the serial number,
   as held (not copies); null when absent. */
QEL_MUST_CHECK QEL_API int32_t qelPKICRLGetExtensions(ASN1_Extensions **extensions, const ASN1_CertificateList *crl);
QEL_MUST_CHECK QEL_API int32_t qelPKICRLGetEntryExtensions(ASN1_Extensions **extensions,
                                                           const ASN1_CertificateList *crl,
                                                           const ASN1_Integer *serial);
/* Whether the CRLs held that claim to cover the certificate (its issuer's
   name or key identifier, a cRLIssuer of its distribution points, a
   certificateIssuer entry that lists it) revoke it, by the rules of
   qelPKICertificateVerifyChain; of each signer key and scope the newest
   decides: 0, -14 revoked, -15 none held with QELPKIVerify_RequireCRL, -20
   a deciding CRL not fresh with QELPKIVerify_RequireFreshCRL, -54 when the
   status is undetermined (as there; a CRL signed by a key that may not
   have issued the certificate cannot be used). Another key of the CA
   speaks for it where any stored certificate of that key, and one of the
   key that issued the certificate, have paths to one root of the store,
   whichever certificate the CRL was verified with. */
QEL_MUST_CHECK QEL_API int32_t qelPKICheckRevocation(QELPKIContext *context, const QELPKICertificate *object,
                                                     int32_t flags);
/* Keeps a CRL whose signature the verify callback accepts with the key of
   a stored certificate of its issuer's name (-11 none, -5 refused, -56 an
   algorithm the callback does not verify). A certificate whose
   subjectKeyIdentifier the CRL's authorityKeyIdentifier names as another
   key is not asked: a CRL signed by a key it does not name is refused
   (-5), as at every door of the toolkit. What its times and extensions
   allow is judged when a certificate is checked against it. On 0 the
   context owns it, and frees the CRLs it held of the same issuer, key and
   scope that are older, and the same CRL held before. A CRL it refuses
   (those statuses, or -20) stays the caller's, but the context keeps a
   copy as a claim: the certificates it claims to cover have an unknown
   status (-54) until the same CRL is kept or the claim removed. */
QEL_MUST_CHECK QEL_API int32_t qelPKIAddCRL(ASN1_CertificateList *crl, QELPKIContext *context, int32_t flags);
/* Drops and frees every CRL, and every claim of a refused one, held under
   the issuer's name (-11 none). */
QEL_MUST_CHECK QEL_API int32_t qelPKIRemoveCRL(const ASN1_Name *issuer, QELPKIContext *context);
/* Decodes a DER CRL and adds it as qelPKIAddCRL does. One that is not DER
   is refused with its codec status, but kept as a claim when it reads as
   BER, also when other octets follow it or it is PEM text ("-----BEGIN
   X509 CRL-----"). */
QEL_MUST_CHECK QEL_API int32_t qelPKIImportCRL(const uint8_t *der, uint64_t length, QELPKIContext *context,
                                               int32_t flags);

/* ---- PKCS #7 signed and enveloped data ---- */
/* These work on a codec context (ASN1Context) and its allocator. Algorithms
   are given and passed on as dotted OID text; the callbacks return 0 for
   success. */

/* The digest of the data; digest->data from the codec allocator. */
typedef int (*QELPKIDigestCallback)(ASN1_OctetString *digest, const char *digestOID, const uint8_t *data,
                                    uint64_t length, void *digestData, ASN1Context *codec);
/* Fills encryptedDigest (octets from the codec allocator) with the
   signature over the data. */
typedef int (*QELPKISignerCallback)(ASN1_OctetString *encryptedDigest, const char *digestOID,
                                    const char *signatureOID, ASN1_Certificate *signer, const uint8_t *data,
                                    uint64_t length, void *signData, ASN1Context *codec);
/* 0 when encryptedDigest is a valid signature over the data. */
typedef int (*QELPKIDataVerifyCallback)(const uint8_t *data, uint64_t length, const char *digestOID,
                                        const char *encryptionOID, ASN1_OctetString *encryptedDigest,
                                        ASN1_Certificate *signer, void *verifyData, ASN1Context *codec);
/* Unwraps the content key from encryptedKey and decrypts the content into
   *out (from the codec allocator). */
typedef int (*QELPKIDecryptCallback)(uint8_t **out, uint64_t *outLength, const char *contentEncryptionOID,
                                     ASN1_Any *parameters, ASN1_OctetString *encryptedContent,
                                     const char *keyEncryptionOID, ASN1_OctetString *encryptedKey,
                                     ASN1_Certificate *recipient, void *callbackData, ASN1Context *codec);

/* One node of a list of certificates to carry in signed data. */
typedef struct QELPKICertificateListNode {
    ASN1_Certificate *certificate;
    struct QELPKICertificateListNode *next;
} QELPKICertificateListNode;

/* A SignedData with one signer over the content: content type
   "1.2.840.113549.1.7.1" (data) signs the content itself, any other type
   (content then one encoded element) or extra attributes sign the
   authenticated attributes with contentType and messageDigest. bare 0
   wraps it in a ContentInfo. *out from the codec allocator. A callback's
   non-zero result, or -8 / -9 when the content or attributes do not
   encode. */
QEL_MUST_CHECK QEL_API int32_t qelPKISignedDataCreate(
    uint8_t **out, uint64_t *outLength, const uint8_t *content, uint64_t contentLength, int32_t bare,
    const char *contentType, const char *digestOID, const uint8_t *digestParameters, uint64_t digestParametersLength,
    const char *signatureOID, const uint8_t *signatureParameters, uint64_t signatureParametersLength,
    ASN1_Certificate *signer, const ASN1_Attributes *extraAttributes, const QELPKICertificateListNode *certificates,
    QELPKIDigestCallback digest, void *digestData, QELPKISignerCallback sign, void *signData, ASN1Context *codec);
/* Checks the signer of a SignedData and hands back its content (also when
   the check fails): 0 verified; -11 when no signer certificate is given or
   no SignerInfo names it; -12 no messageDigest attribute; -13 digest
   mismatch; -2 a messageDigest that is no OCTET STRING or content that does
   not decode; -1 bad arguments; or a callback's result. */
QEL_MUST_CHECK QEL_API int32_t qelPKISignedDataVerify(uint8_t **content, uint64_t *contentLength,
                                                      ASN1_SignedData *signedData, ASN1_Certificate *signer,
                                                      QELPKIDigestCallback digest, void *digestData,
                                                      QELPKIDataVerifyCallback verify, void *verifyData,
                                                      ASN1Context *codec);
/* Opens an EnvelopedData for the recipient whose issuer and serial number
   the certificate gives (without one, the first recipient): the decrypt
   callback's result, or -1 when no recipient matches. */
QEL_MUST_CHECK QEL_API int32_t qelPKIEnvelopedDataDecrypt(uint8_t **out, uint64_t *outLength,
                                                          ASN1_EnvelopedData *enveloped, ASN1_Certificate *recipient,
                                                          QELPKIDecryptCallback decrypt, void *callbackData,
                                                          ASN1Context *codec);

/* ---- callbacks bound to the SDK ---- */
/* They digest, sign, verify and decrypt with the SDK's hashes and ciphers
   and one key of a key database. Digests: "1.2.840.113549.2.5" (MD5),
   "1.3.14.3.2.26" (SHA-1) and "2.16.840.1.101.3.4.2.n" with n 1 to 4
   (SHA-256, SHA-384, SHA-512, SHA-224); content encryption: AES-CBC,
   DES-EDE3-CBC and DES-CBC. */

typedef struct QELKeyObject QELKeyObject;
typedef struct QELOptionList QELOptionList;

/* What each of them is given as its data: the options that unlock the key
   (its passphrase or passkey; copied for each use, never freed here), the
   SDK context and the key that signs, decrypts or verifies. */
typedef struct QELPKICallbackData {
    QELOptionList *options;
    QELContext *context;
    QELKeyObject *key;
} QELPKICallbackData;

/* A QELPKIDigestCallback: -2 for an unknown digest, -3 when it fails. */
QEL_API int qelPKISDKDigest(ASN1_OctetString *digest, const char *digestOID, const uint8_t *data, uint64_t length,
                            void *callbackData, ASN1Context *codec);
/* A QELPKISignerCallback with the data's key: -2 unknown digest, -4 the key
   cannot be used (a wrong passphrase), -3 signing failed. */
QEL_API int qelPKISDKSignData(ASN1_OctetString *encryptedDigest, const char *digestOID, const char *signatureOID,
                              ASN1_Certificate *signer, const uint8_t *data, uint64_t length, void *callbackData,
                              ASN1Context *codec);
/* A QELPKIDataVerifyCallback with the data's key: -2 unknown digest, -3
   not verified. The signature algorithm named (encryptionOID; null names
   none) must be one of the key's kind and, where it names a digest, name
   digestOID's: another is not verified. */
QEL_API int qelPKISDKVerifyData(const uint8_t *data, uint64_t length, const char *digestOID,
                                const char *encryptionOID, ASN1_OctetString *encryptedDigest,
                                ASN1_Certificate *signer, void *callbackData, ASN1Context *codec);
/* A QELPKISignCallback with the data's key (which must carry an option
   list): -1 for every failure. */
QEL_API int qelPKISDKSign(uint8_t **signature, uint64_t *signatureLength, const uint8_t *toBeSigned,
                          uint64_t length, const uint8_t *algorithmOID, uint64_t algorithmOIDLength,
                          void *callbackData, QELPKIContext *context);
/* A QELPKIVerifyCallback that checks with the key of the issuer's
   certificate, hashing in the SDK context of the QELPKICallbackData given
   as its user data: 0, QELPKIError_UnsupportedAlgorithm for a signature
   algorithm it does not know, or -1 for every other failure. */
QEL_API int qelPKISDKVerifyWithCertificate(const uint8_t *signedData, uint64_t signedLength,
                                           const uint8_t *algorithmOID, uint64_t algorithmOIDLength,
                                           const uint8_t *keyParameters, uint64_t keyParametersLength,
                                           const uint8_t *signature, uint64_t signatureLength,
                                           const uint8_t *publicKey, uint64_t publicKeyLength,
                                           QELPKICertificate *issuer, void *userData, QELPKIContext *context);
/* A QELPKIDecryptCallback with the data's key: -5 for every failure (the
   IV, key lengths and every padding octet are checked), the outputs then
   clear. */
QEL_API int qelPKISDKDecryptContent(uint8_t **out, uint64_t *outLength, const char *contentEncryptionOID,
                                    ASN1_Any *parameters, ASN1_OctetString *encryptedContent,
                                    const char *keyEncryptionOID, ASN1_OctetString *encryptedKey,
                                    ASN1_Certificate *recipient, void *callbackData, ASN1Context *codec);

#ifdef __cplusplus
}
#endif

#endif
