// Protection of stored secret-key material (RFC 4880 section 5.5.3): the
// header that keys a CFB decryptor or encryptor from a passphrase, the
// secret MPIs and their checksum read and written through it, and the
// protection slots of the RSA, ElGamal and DSA secret-key objects.
#pragma once

#include "qelErrors.h"

#include <cstddef>
#include <cstdint>

struct QELBigNum;
struct QELCFBContext;
struct QELCipherDescriptor;
struct QELContext;
struct QELHashContext;
struct QELRandomContext;
struct QELSecretKeyObject;
struct QELSettings;
struct QELStringToKey;

// New protections (and passphrase messages) are iterated and salted over
// SHA-256 with the largest count RFC 4880 can code, 65011712 octets: on the
// machines this runs on, SHA-256 with the processor's own instructions
// hashes that in about 40 ms, short of the tenth of a second a guess should
// cost, so there is no smaller count to choose. Readers take any count.
inline constexpr std::uint8_t kQELProtectionCodedCount = 0xFF;

// A new iterated and salted SHA-256 specifier with a random salt and the
// count above; null when memory or the random context fails.
QELStringToKey *qelKeyProtectionNewS2K(QELContext *context, QELRandomContext *random);
// The cipher of a new protection: the one the caller configured, else
// AES-128 (triple DES in FIPS mode).
const QELCipherDescriptor *qelKeyProtectionCipher(QELSettings *settings);
// The SHA-1 check of protection usage 254: the digest of the `length` plain
// octets of the secret MPIs at `secrets` is written behind them, and the
// whole (MPIs and digest) encrypted in place as one CFB stream. Returns the
// digest's 20 octets, or -11999.
std::int32_t qelKeyHashCheckWrite(std::uint8_t *secrets, std::size_t length, QELCFBContext *cfb,
                                  QELContext *context);

// Parses the protection header at the start of the secret part and keys a
// one-stream CFB object. Returns the offset of the first encrypted octet
// (header and IV), or 1 for unprotected material (no CFB object), or a
// negative status: -11349 short header, -11418 unknown cipher, -11999,
// a string-to-key parse error, or QELError_BadPassphrase when a raw key
// (rawKey set) is not exactly the cipher's key length.
std::int32_t qelKeyProtectionOpen(const std::uint8_t *header, std::size_t length,
                                  const void *passphrase, std::size_t passphraseLength,
                                  std::uint8_t rawKey, std::uint8_t twofishAlternative,
                                  QELContext *context, QELCFBContext **outCFB);

// The 16-bit checksum, big-endian; encrypted in place with a CFB object
// unless the material uses version-3 protection (checksum in the clear).
void qelKeyChecksumWrite(std::uint16_t value, std::uint8_t *out, QELCFBContext *cfb,
                         std::uint8_t version3);
std::uint16_t qelKeyChecksumRead(const std::uint8_t *in, QELCFBContext *cfb, std::uint8_t version3);

// Writes the MPI (2 + magnitude octets) into out, adds its plain octets to
// *checksum and encrypts it through the CFB object when one is given.
std::uint32_t qelKeyMPIWrite(const QELBigNum *number, std::uint8_t *out, QELCFBContext *cfb,
                             std::uint32_t *checksum, std::uint8_t version3);
// Reads one MPI from at most `length` octets, decrypting through the CFB
// object when given, adding its plain octets to *checksum and feeding them to
// the hash. Octets consumed; 0 when the data is too short; -11999.
std::int32_t qelKeyMPIRead(QELBigNum *number, const std::uint8_t *in, std::size_t length,
                           QELCFBContext *cfb, std::uint32_t *checksum, QELHashContext *hash,
                           std::uint8_t version3);

// ---- the protection slots of the secret-key objects -------------------------

// The cipher id and key size named by the stored protection header.
QELStatus qelKeyProtectionStoredCipher(QELSecretKeyObject *self, std::uint32_t *outCipher,
                                       std::uint64_t *outKeySize);
// The string-to-key type of the stored protection (0 for the legacy forms).
QELStatus qelKeyProtectionStoredS2KType(QELSecretKeyObject *self, std::uint32_t *outType);
// The key the stored protection derives from the passphrase, of the
// cipher's key size.
QELStatus qelKeyProtectionDeriveKey(QELSecretKeyObject *self, QELSettings *settings, const void *passphrase,
                                    std::size_t length, std::uint8_t *key);
// Decodes the secret values from the stored material: 1 unlocked, 0 when
// the passphrase (or raw key, passkey set) does not open it, or a negative
// status for malformed material, values that contradict the public ones, or
// memory.
std::int32_t qelKeyProtectionUnlock(QELSecretKeyObject *self, const void *passphrase, std::size_t length,
                                    std::uint8_t passkey);
// Rewrites the stored material under a new passphrase (none: unprotected),
// unlocking with the old one first when the object is locked; a failure
// leaves the old material.
QELStatus qelKeyProtectionChange(QELSecretKeyObject *self, QELSettings *settings, QELRandomContext *random,
                                 const void *oldPassphrase, std::size_t oldLength, std::uint8_t oldPasskey,
                                 const void *newPassphrase, std::size_t newLength, std::uint32_t s2kType);
