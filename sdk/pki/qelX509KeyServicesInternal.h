// The key database's certificate services: the readers of the certificates
// and revocation lists that key packets carry, the check of a signature
// that carries a certificate, and the revocation checks. SDK start-up puts
// them in the key layer's table (qelX509ServicesInternal.h, which describes
// each entry).
#pragma once

#include "qelErrors.h"
#include "qelX509ServicesInternal.h"

#include <cstddef>
#include <cstdint>

struct QELContext;
struct QELKeyDB;
struct QELKeyObject;

QELStatus qelX509DecodeCRLTimes(QELContext *context, const std::uint8_t *der, std::size_t length,
                                QELX509CRLTimes *outTimes);
QELStatus qelX509DecodeCertNames(QELContext *context, const std::uint8_t *der, std::size_t length,
                                 QELX509CertNames *outNames);
QELStatus qelX509GetIssuerAndSerial(const std::uint8_t *der, std::size_t length, std::uint8_t *buffer,
                                    std::size_t *inOutLength);
QELStatus qelX509GetNameDER(const std::uint8_t *der, std::size_t length, bool issuer, std::uint8_t *buffer,
                            std::size_t *inOutLength);
QELStatus qelX509GetNameText(const std::uint8_t *der, std::size_t length, bool issuer, std::uint8_t *buffer,
                             std::size_t *inOutLength);
QELStatus qelX509GetSubjectAltName(const std::uint8_t *der, std::size_t length, int selector,
                                   std::uint8_t *buffer, std::size_t *inOutLength);
QELStatus qelX509KeyToSubjectPublicKeyInfo(QELContext *context, QELKeyObject *key, std::uint8_t *buffer,
                                           std::size_t *inOutLength);
QELStatus qelX509CheckKeySignature(QELKeyObject *sig, QELKeyObject *signer, bool *outValid);
QELStatus qelX509CheckKeySignatureReusing(QELKeyObject *sig, QELKeyObject *signer, QELX509CheckReuse *reuse,
                                          bool *outValid);
QELStatus qelX509CertificateMakesItsKey(QELKeyObject *sig, bool *outMade);
QELStatus qelX509VerifyWithKey(QELKeyObject *key, const std::uint8_t *der, std::size_t length);
QELStatus qelX509CRLListsCertificates(QELContext *context, const std::uint8_t *crl, std::size_t crlLength,
                                      std::span<const std::span<const std::uint8_t>> certs, std::uint8_t *outListed);
QELStatus qelX509CRLFacts(QELContext *context, const std::uint8_t *der, std::size_t length,
                          std::span<const std::span<const std::uint8_t>> certs, std::span<const std::uint64_t> serials,
                          std::uint8_t *outListed, QELX509CRLFacts *outFacts);
QELStatus qelX509CertKeys(QELContext *context, const std::uint8_t *der, std::size_t length, QELX509CertKeys *outKeys);
QELStatus qelX509SameName(QELContext *context, const std::uint8_t *a, std::size_t aLength, const std::uint8_t *b,
                          std::size_t bLength, std::uint8_t *outSame);
QELStatus qelX509GetCRLDistributionPoint(QELContext *context, const std::uint8_t *der, std::size_t length,
                                         std::uint8_t *buffer, std::size_t *inOutLength);
// A live signature object (under a live user ID of a live key of the
// database) carrying a certificate whose subject name matches the given one
// (DER) as the chain checks match names; null when none does.
QELKeyObject *qelKeyDBFindCertBySubject(QELKeyDB *keyDB, const std::uint8_t *nameDER, std::size_t length);
// Every such signature object, appended to found (a CA that changed its
// key holds two certificates of one name), found by a lookup of the
// database's index of certificates, not a walk of it. Only running out of
// memory fails.
QELStatus qelKeyDBCertsBySubject(QELKeyDB *keyDB, const std::uint8_t *nameDER, std::size_t length,
                                 std::vector<QELKeyObject *> &found);
