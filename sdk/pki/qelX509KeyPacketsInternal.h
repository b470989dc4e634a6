// Certificates to key packets: a key's SubjectPublicKeyInfo and, the other
// way, the key packet, user ID and signature packet that carry a certificate
// in the key database, and the imports that build key rings of
// certificates, PKCS #8 keys and revocation lists.
#pragma once

#include "qelX509KeysInternal.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct QELContext;
struct QELKeyDB;
struct QELKeyObject;

// ---- keys ---------------------------------------------------------------------------
QELStatus qelX509MPIFromUnsigned(const std::uint8_t *octets, std::size_t length, std::uint8_t *out,
                                 std::size_t *outSize);
QELStatus qelX509BuildSubjectPublicKeyInfo(ASN1Context *codec, QELMemoryMgr *mgr, QELKeyObject *key,
                                           ASN1Key_SubjectPublicKeyInfo *spki);

// The body of a key packet (public, from a certificate) or of a secret-key
// packet (from a PKCS #8 RSA key, when privateKeyInfo is given): a key that
// keyDB (or, when null, any open database of the context) holds for the same
// numbers lends its version, creation time and validity. Null out: only the
// size.
QELStatus qelX509MakeKeyPacketBody(QELContext *context, QELKeyDB *keyDB, ASN1Context *codec,
                                   ASN1Key_Certificate *certificate, ASN1Key_PrivateKeyInfo *privateKeyInfo,
                                   std::uint8_t *out, std::size_t *inOutSize);

// ---- the signature packet and user ID that carry a certificate ------------------------------
// der: the certificate's octets as received (carried unchanged).
QELStatus qelX509MakeSigPacketBody(QELContext *context, ASN1Context *codec, ASN1Key_Certificate *certificate,
                                   const std::uint8_t *der, std::size_t derLength, std::uint8_t valueOctet,
                                   std::uint8_t *out, std::size_t *outSize);
QELStatus qelX509UserIDText(ASN1Context *codec, ASN1Key_Certificate *certificate, std::uint8_t *buffer,
                            std::size_t *inOutSize);

// ---- import ----------------------------------------------------------------------------------
QELStatus qelX509CertToKeyRing(QELContext *context, ASN1Context *codec, ASN1Key_Certificate *certificate,
                               const std::uint8_t *der, std::size_t derLength, QELKeyDB *keyDB,
                               QELKeyDB **outDB);
QELStatus qelX509ImportCertificate(const std::uint8_t *der, std::size_t length, QELContext *context,
                                   QELKeyDB *keyDB, QELKeyDB **outDB);
QELStatus qelX509ImportCertificateSet(const std::uint8_t *der, std::size_t length, QELContext *context,
                                      QELKeyDB *keyDB, QELKeyDB **outDB);
// A PKCS #8 private key as a key of a new in-memory database; its
// certificate is looked for in keyDB (or every open database when null).
QELStatus qelX509ImportPrivateKeyInfo(const std::uint8_t *der, std::size_t length, QELContext *context,
                                      QELKeyDB *keyDB, QELKeyDB **outDB);
// Every CRL of a DER SET OF CRLs whose issuer's certificate is found (in
// keyDB, or in every open database when null) and whose signature that
// issuer's key accepts, as key rings merged into one new database (null when
// none was taken); *outNotTaken (may be null) counts the CRLs left out.
QELStatus qelX509ImportCRLs(const std::uint8_t *der, std::size_t length, QELContext *context, QELKeyDB *keyDB,
                            QELKeyDB **outDB, std::uint32_t *outNotTaken);
// The same with the issuers' certificates looked for in each of the
// searched databases (every open database when none is given); a CRL is
// checked with the key of every certificate of its issuer's name they hold.
// *outUnverified (may be null) says why the first CRL that no held
// certificate verifies was left out: QELError_CertificateNotFound when none
// of its issuer's name is held, QELError_BadCertificateSignature when none
// of their keys accepts its signature; 0 when there is none.
QELStatus qelX509ImportCRLsFrom(const std::uint8_t *der, std::size_t length, QELContext *context,
                                std::span<QELKeyDB *const> searched, QELKeyDB **outDB, std::uint32_t *outNotTaken,
                                QELStatus *outUnverified);
// The same over one or two databases (both null: every open database).
QELStatus qelX509ImportCRLsBeside(const std::uint8_t *der, std::size_t length, QELContext *context, QELKeyDB *keyDB,
                                  QELKeyDB *extraDB, QELKeyDB **outDB, QELStatus *outUnverified);
