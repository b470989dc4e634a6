// The numbers of the OpenPGP wire format (RFC 4880 sections 4.3, 5.2.1 and
// 5.2.3.1) by name, so that no layer above compares raw octets. They are
// plain octets on the wire; the enums keep that width so that a value read
// from a packet converts without a range check, and unknown values stay
// representable (readers skip or keep them; they never reject by cast).
#ifndef QEL_PACKET_TYPES_INTERNAL_H
#define QEL_PACKET_TYPES_INTERNAL_H

#include <cstdint>

namespace qel::packet {

enum class Tag : std::uint8_t {
  Reserved = 0,
  PublicKeyEncryptedSessionKey = 1,
  Signature = 2,
  SymmetricKeyEncryptedSessionKey = 3,
  OnePassSignature = 4,
  SecretKey = 5,
  PublicKey = 6,
  SecretSubkey = 7,
  CompressedData = 8,
  SymmetricallyEncryptedData = 9,
  Marker = 10,
  LiteralData = 11,
  Trust = 12,
  UserID = 13,
  PublicSubkey = 14,
  UserAttribute = 17,
  SymEncryptedIntegrityProtectedData = 18,
  ModificationDetectionCode = 19,
  // The key database's own packet for an X.509 revocation list (a tag of
  // the private range 60 to 63).
  PrivateCRL = 60,
};

enum class SigType : std::uint8_t {
  Binary = 0x00,
  Text = 0x01,
  Standalone = 0x02,
  GenericCertification = 0x10,
  PersonaCertification = 0x11,
  CasualCertification = 0x12,
  PositiveCertification = 0x13,
  SubkeyBinding = 0x18,
  PrimaryKeyBinding = 0x19,
  DirectKey = 0x1F,
  KeyRevocation = 0x20,
  SubkeyRevocation = 0x28,
  CertificationRevocation = 0x30,
  Timestamp = 0x40,
  ThirdPartyConfirmation = 0x50,
};

enum class SubpacketType : std::uint8_t {
  SignatureCreationTime = 2,
  SignatureExpirationTime = 3,
  ExportableCertification = 4,
  TrustSignature = 5,
  RegularExpression = 6,
  Revocable = 7,
  KeyExpirationTime = 9,
  AdditionalKey = 10,  // kept for old implementations (RFC 4880: placeholder)
  PreferredSymmetricAlgorithms = 11,
  RevocationKey = 12,
  Issuer = 16,
  NotationData = 20,
  PreferredHashAlgorithms = 21,
  PreferredCompressionAlgorithms = 22,
  KeyServerPreferences = 23,
  PreferredKeyServer = 24,
  PrimaryUserID = 25,
  PolicyURI = 26,
  KeyFlags = 27,
  SignersUserID = 28,
  ReasonForRevocation = 29,
  Features = 30,
  SignatureTarget = 31,
  EmbeddedSignature = 32,
  IssuerFingerprint = 33, // RFC 4880bis: a version octet, then the fingerprint
  // Private type (RFC 4880 allows 100 to 110): the first data octet says
  // what follows; 1 is an X.509 certificate in DER.
  PrivateX509 = 100,
};

// The first data octet of a PrivateX509 subpacket that carries a certificate.
inline constexpr std::uint8_t kPrivateX509Certificate = 1;

// The critical bit of a subpacket's type octet.
inline constexpr std::uint8_t kSubpacketCritical = 0x80;

constexpr std::uint8_t octet(Tag t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t octet(SigType t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t octet(SubpacketType t) { return static_cast<std::uint8_t>(t); }

// Signatures over documents rather than keys (0x00 to 0x0F).
constexpr bool isDocumentSignature(std::uint8_t type) { return (type & 0xF0) == 0; }

// Signatures that bind keys and user IDs (0x10 to 0x1F): certifications,
// subkey and primary-key bindings, direct-key signatures.
constexpr bool isKeySignatureClass(std::uint8_t type) { return (type & 0xF0) == 0x10; }

// Certifications of a user ID or attribute (0x10 to 0x13).
constexpr bool isCertification(std::uint8_t type) {
  return type >= octet(SigType::GenericCertification) && type <= octet(SigType::PositiveCertification);
}

// Revocations of a key, a subkey or a certification (0x20, 0x28, 0x30).
constexpr bool isRevocation(std::uint8_t type) {
  return type == octet(SigType::KeyRevocation) || type == octet(SigType::SubkeyRevocation) ||
         type == octet(SigType::CertificationRevocation);
}

}  // namespace qel::packet

#endif
