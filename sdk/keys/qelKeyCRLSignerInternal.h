// Which key a CRL's valid state stands for. A key block may carry a CA's
// CRL under another key of the CA's name than the one that signed it: the
// key it is held under refuses it, and it counts for the key of the name
// that signed it, as the same CRL given as DER would be held under that
// key. Its state then reads valid for that key alone (QELCRLInfo::signer),
// never for the key it is held under; HasValidCRL and the current CRLs of
// a key ask which key that is, and count a CRL valid for one key of a key
// pair held as several keys (one key pair certified from several starts)
// for each of them. The record follows the CRL as a
// certificate's signer follows it (qelX509SignerInternal.h): a ring keeps
// the key's ID and fingerprint after the state octet, which itself says
// what the key it is held under found (checked, not valid), so a reader
// that knows only the state octet counts it for nobody; a copy into
// another database carries only that, and the check there finds the
// signer again; a key that goes takes its CRLs' valid state with it at
// once, and the check that follows finds them another signer where one
// of the name verifies them.
#pragma once

#include "qelErrors.h"
#include "qelX509SignerInternal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct QELKeyDB;
struct QELKeyObject;

// The signer recorded for a CRL held here that a check beside a second
// database found valid for a key only that database holds: never a key of
// any database, never read through, in no index by signer. Such a CRL
// counts only for the keys held here of that key's public numbers (its key
// pair, kept in memory beside the mark: qelCRLFoundBeside), and a ring is
// written with what the key it is held under found; the next check reads
// it again so (the key it stood for may be gone by then, which is why that
// key itself is not kept).
QELKeyObject *qelCRLBesideMark();
// The signer recorded for a CRL held here that the key it is held under
// verified, which a check beside a second database found not valid: the
// certificates of both databases name another key than that key as its
// signer. It reads checked not valid until the next check, which reads it
// again as the key it is held under found it (valid), and a ring or a copy
// is written with that. Never a key of any database, in no index.
QELKeyObject *qelCRLRefusedBesideMark();
// The CRL reads valid as a check beside a second database found it
// (qelCRLBesideMark), for the keys held here of the public numbers' digest
// of the key there that verified it (null: for none); false: memory ran
// out. The numbers are kept in memory only, until the next check.
[[nodiscard]] bool qelCRLFoundBeside(QELKeyObject *crl, const std::array<std::uint8_t, 20> *numbers);
// Whether the signer recorded is one of the two marks above.
bool qelCRLIsBesideMark(const QELKeyObject *signer);
// What the key a CRL is held under found of it, whatever a check found of
// its signer since: the state a ring or a copy carries.
std::uint8_t qelCRLHeldState(QELKeyObject *crl);
// The CRL reads as a check beside a second database found it, not valid
// (qelCRLRefusedBesideMark; false: memory ran out, and nothing changed).
[[nodiscard]] bool qelCRLRefuseBeside(QELKeyObject *crl);

// Whether the live CRL is valid for this key: held under it and verified
// by it, or held under another key and signed by it.
bool qelCRLValidFor(QELKeyObject *crl, QELKeyObject *key);
// The live CRLs valid for the key or for another live key of its key pair
// (its public numbers: the same numbers verify a CRL alike whatever
// creation time a key of them was made at, so which key of the pair a
// road placed the CRL under does not matter), those held under it first
// (appended; firstOnly: at most one). Only memory running out fails.
[[nodiscard]] QELStatus qelKeyObjCRLsValidFor(QELKeyObject *key, std::vector<QELKeyObject *> &out,
                                              bool firstOnly = false);
// Whether the key signed a CRL held under another key (true where that
// cannot be told for want of memory: the caller then settles CRLs anyway).
bool qelKeyObjSignsCRLsHeldElsewhere(QELKeyObject *key);

// A check found that the key it is held under refused the CRL and that
// signer, another key of its issuer's name, signed it: it reads checked
// valid for signer (false: memory ran out, and nothing changed).
[[nodiscard]] bool qelCRLRecordSigner(QELKeyObject *crl, QELKeyObject *signer);
// Its recorded signer no longer counts (it went, or is no longer a key of
// the name): it reads as the key it is held under found it, checked not
// valid (false: memory ran out, and nothing changed).
[[nodiscard]] bool qelCRLDropSigner(QELKeyObject *crl);
// A step taken back put a recorded signer back: the index of CRLs by
// signer is made again at its next use.
void qelCRLSignersRestored(QELKeyDB *db);

// The trust packet body of a CRL (up to 1 + 29 octets): its state octet
// and, where it is valid for another key than the one it is held under,
// that key; the length written.
std::size_t qelCRLTrustBody(QELKeyObject *crl, std::uint8_t *out);
// The state a ring's trust packet body (n octets) gives the CRL, in
// `outState`; a signer it names is noted, to be settled once the ring is
// read whole (qelX509SettleSigners, which calls qelCRLSettleSigner). Only
// memory running out fails.
[[nodiscard]] QELStatus qelCRLStateFromTrust(QELKeyObject *crl, const std::uint8_t *body, std::size_t n,
                                             QELX509SignerNotes &notes, std::uint8_t &outState);
// The key the ring named is `key` (null: not held, or not one that may
// sign it): recorded as its signer, or the CRL reads as the key it is held
// under found it. Only memory running out fails.
[[nodiscard]] QELStatus qelCRLSettleSigner(QELKeyObject *crl, QELKeyObject *key);
