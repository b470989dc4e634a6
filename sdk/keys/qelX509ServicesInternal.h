// What the key database asks of the certificate toolkit above it: the
// certificates and revocation lists that key packets carry are read, and the
// signatures over them checked, by the toolkit. The key layer names these
// calls here as a table; the toolkit fills it when the SDK starts
// (qelSDKInit). Until then every entry answers QELError_FeatureNotAvailable,
// as a build without the toolkit would.
#pragma once

#include "qelErrors.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct QELContext;
struct QELKeyObject;

// The times a key packet's CRL carries (seconds since 1970; nextUpdate 0 when
// the CRL has none).
struct QELX509CRLTimes {
    std::uint32_t thisUpdate;
    std::uint32_t nextUpdate;
};

// The issuer and subject names (DER) of a certificate and whether it names a
// CRL distribution point; the spans point into the certificate.
struct QELX509CertNames {
    const std::uint8_t *issuer;
    std::size_t issuerLength;
    const std::uint8_t *subject;
    std::size_t subjectLength;
    std::uint8_t hasDistPoint;
};

// The answer of an entry the toolkit has not filled.
template <typename... Args> QELStatus qelX509ServiceAbsent(Args...)
{
    return QELError_FeatureNotAvailable;
}

// Items of a certificate that are written into a buffer are only measured
// when the buffer is null; *inOutLength gives the room and receives the
// length.
struct QELX509Services {
    QELStatus (*decodeCRLTimes)(QELContext *context, const std::uint8_t *der, std::size_t length,
                                QELX509CRLTimes *outTimes) = qelX509ServiceAbsent;
    QELStatus (*decodeCertNames)(QELContext *context, const std::uint8_t *der, std::size_t length,
                                 QELX509CertNames *outNames) = qelX509ServiceAbsent;
    // The DER IssuerAndSerialNumber.
    QELStatus (*getIssuerAndSerial)(const std::uint8_t *der, std::size_t length, std::uint8_t *buffer,
                                    std::size_t *inOutLength) = qelX509ServiceAbsent;
    // The issuer or subject name as DER, or as text.
    QELStatus (*getNameDER)(const std::uint8_t *der, std::size_t length, bool issuer, std::uint8_t *buffer,
                            std::size_t *inOutLength) = qelX509ServiceAbsent;
    QELStatus (*getNameText)(const std::uint8_t *der, std::size_t length, bool issuer, std::uint8_t *buffer,
                             std::size_t *inOutLength) = qelX509ServiceAbsent;
    // A subjectAltName entry (selector 0 dNSName, 1 iPAddress; length 0 when
    // there is none).
    QELStatus (*getSubjectAltName)(const std::uint8_t *der, std::size_t length, int selector,
                                   std::uint8_t *buffer, std::size_t *inOutLength) = qelX509ServiceAbsent;
    // A key's DER SubjectPublicKeyInfo.
    QELStatus (*keyToSubjectPublicKeyInfo)(QELContext *context, QELKeyObject *key, std::uint8_t *buffer,
                                           std::size_t *inOutLength) = qelX509ServiceAbsent;
    // The check of a signature that carries an X.509 certificate: the
    // signer's key must have signed the certificate, and the certificate must
    // regenerate the signed key, the user ID and the signature packet octet
    // for octet. 0 with *outValid set when checked; a failure status when it
    // could not be checked (the signature's state then stays as it was).
    QELStatus (*checkKeySignature)(QELKeyObject *sig, QELKeyObject *signer, bool *outValid) =
        qelX509ServiceAbsent;
    // A signed X.509 object (a CRL) checked with a key's verification
    // operations: 0, QELError_BadCertificateSignature, or why it could not be
    // checked (the key's unusability or the database's stored error).
    QELStatus (*verifyWithKey)(QELKeyObject *key, const std::uint8_t *der, std::size_t length) =
        qelX509ServiceAbsent;
    // Which of the certificates a CRL marks revoked (its scope covers it and
    // an entry lists it under the certificate's issuer; also a delta CRL's
    // entries, and a complete CRL of the issuer's own name as its point for
    // a certificate without distribution points): outListed[i] for
    // certs[i], 0 for one that does not decode. Also how many entries the
    // CRL has and whether it is indirect (may list other issuers'
    // certificates). The CRL is read once for them all.
    QELStatus (*crlListsCertificates)(QELContext *context, const std::uint8_t *crl, std::size_t crlLength,
                                      std::span<const std::span<const std::uint8_t>> certs, std::uint8_t *outListed,
                                      std::uint32_t *outEntries, bool *outIndirect) = qelX509ServiceAbsent;
    // What tells which of one key's CRLs replace which, each CRL read
    // once: outGroup[i], the index of the first of the CRLs of the same
    // issuer and scope as crls[i] (-1 for one that does not decode);
    // outThisUpdate[i], its thisUpdate (seconds since 1970); and
    // outMayDecide[i], whether it could decide at now for the certificates
    // its scope covers, as the chain checks judge it: issued, not past its
    // nextUpdate, not a delta, and usable (no unknown critical extension,
    // certificateIssuer entries only in an indirect CRL). Only such a CRL
    // replaces an older one of its group. outIndirect[i]: whether it is
    // indirect (may list other issuers' certificates).
    QELStatus (*crlGroups)(QELContext *context, std::span<const std::span<const std::uint8_t>> crls,
                           std::int64_t now, std::int32_t *outGroup, std::int64_t *outThisUpdate,
                           std::uint8_t *outMayDecide, std::uint8_t *outIndirect) = qelX509ServiceAbsent;
    // The full name of a certificate's first CRL distribution point (DER).
    QELStatus (*getCRLDistributionPoint)(QELContext *context, const std::uint8_t *der, std::size_t length,
                                         std::uint8_t *buffer, std::size_t *inOutLength) = qelX509ServiceAbsent;
};

// The toolkit installs its table (kept for the life of the process) at
// start-up; installing null puts the stand-ins back.
void qelX509ServicesInstall(const QELX509Services *services);
const QELX509Services &qelX509Services();
