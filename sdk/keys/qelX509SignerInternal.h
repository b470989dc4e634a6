// Which key verified a certificate. A certificate (an X.509 signature) is
// recorded under the key of its issuer's name whose verification passed:
// that key, and no other key of the name, vouches by it. Until a check
// finds that key the certificate stands under its issuer's name entry (the
// placeholder that stands for the name), which vouches for nothing. The
// record follows the certificate on every road: a key ring keeps it in the
// trust packet after the certificate (the key's ID and fingerprint after
// the state octet, which readers that know only the state octet pass
// over), a copy into another database looks the key up there by its
// fingerprint, and what cannot be told reads unchecked or is judged again.
#pragma once

#include "qelErrors.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct QELKeyDB;
struct QELKeyObject;

// The name entry of the certificate's issuer name in its database. Only
// memory running out (or a certificate that cannot be read, which has no
// issuer name) fails.
[[nodiscard]] QELStatus qelX509IssuerEntry(QELKeyObject *sig, QELKeyObject **outEntry);

// The key of the database with these eight key-ID octets and this
// fingerprint (qelKeyObjFingerprint), or null; outOfMemory when a
// fingerprint could not be made, which answers nothing.
QELKeyObject *qelKeyDBKeyWithIDAndFingerprint(QELKeyDB *db, const std::uint8_t id[8],
                                              const std::uint8_t fingerprint[20], bool &outOfMemory);

// The octets a ring's trust packet carries after the state octet of a
// certificate found valid: a format octet, the verifying key's ID and its
// fingerprint. 0 where no key of the database is recorded as its signer
// (the state is then written without its check).
inline constexpr std::size_t kQELX509SignerTrustOctets = 29;
std::size_t qelX509SignerTrustOctets(QELKeyObject *sig, std::uint8_t out[kQELX509SignerTrustOctets]);
// The same octets naming a key as the signer of an object of its database
// (a certificate, a CRL); 0 where it may not be named (not a live key of
// that database).
std::size_t qelX509KeyTrustOctets(QELKeyObject *object, QELKeyObject *key,
                                  std::uint8_t out[kQELX509SignerTrustOctets]);
// The same octets after the state of an OpenPGP signature found valid,
// naming the key or subkey recorded as its signer: where the signature
// names its signer by key ID alone and another key of the ID is held, the
// state alone does not tell a reader which of them verified it. 0 where
// its signer may not be named (not a live key or subkey of its database).
std::size_t qelSigVerifierTrustOctets(QELKeyObject *sig, std::uint8_t out[kQELX509SignerTrustOctets]);
// Whether `key` may be recorded as the key that verified the OpenPGP
// signature: a live key or subkey of its database, not a placeholder.
bool qelSigVerifierRecordable(QELKeyObject *sig, QELKeyObject *key);

// A ring read's certificates (and OpenPGP signatures) whose trust packets
// name the key that verified them, settled once the ring is read whole
// (the key may come after the signature).
struct QELX509SignerNote {
    QELKeyObject *sig;
    std::uint8_t id[8];
    std::uint8_t fingerprint[20];
    // An OpenPGP signature's state as its trust packet gave it (a key of
    // the ID read after it may have cleared it as the ring was read).
    std::uint8_t state = 0;
    // Noted under the key its Issuer Fingerprint names, not one its trust
    // packet names.
    bool byName = false;
};
using QELX509SignerNotes = std::vector<QELX509SignerNote>;
// Whether a trust packet body (n octets, the state octet first) names a
// key after the state; the object and the key it names are then noted.
bool qelX509NoteTrustSigner(QELKeyObject *object, const std::uint8_t *body, std::size_t n,
                            QELX509SignerNotes &notes);
// The state a certificate's trust packet (body of n octets, the state
// octet first) gives it: found valid only where it names the key that
// verified it, which is noted; otherwise unchecked.
std::uint8_t qelX509SignerFromTrust(QELKeyObject *sig, std::uint8_t state, const std::uint8_t *body, std::size_t n,
                                    QELX509SignerNotes &notes);
// Each noted certificate is recorded under the key its trust packet names;
// one whose key the database does not hold reads unchecked. A noted CRL is
// settled by qelCRLSettleSigner.
[[nodiscard]] QELStatus qelX509SettleSigners(const QELX509SignerNotes &notes);
// (A noted OpenPGP signature is settled by qelKeySigSettleVerifiers.)
