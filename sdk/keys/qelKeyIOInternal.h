// Key rings in and out: reading a ring into a database, the packets the key
// code wraps around bodies, and the public form of a key packet.
#pragma once

#include "qelErrors.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Largest body the ring reader takes: what GnuPG accepts for its largest
// packets (a user attribute such as a photo ID, 16 MiB). Larger packets are
// refused before anything is allocated for them.
inline constexpr std::uint64_t QELPacketMaxBody = std::uint64_t(16) << 20;
// Largest packet the key code writes, header included.
inline constexpr std::uint64_t QELPacketMaxWritten = 149999;

struct QELFileObject;
struct QELKeyGenParams;
struct QELKeyDB;
struct QELKeyObject;
struct QELKeySet;
struct QELPassArgs;
struct QELPublicKeyObject;
struct QELSecretKeyObject;
struct QELSigSpec;

// Reads a key ring into the database; with trusted set, trust packets after
// an object restore its computed state, and a public ring's read leaves the
// clock its trust packets record in the database (QELKeyDB::trustClock).
// Every read error (broken framing, the first header included, a short body,
// a body over the packet cap) is refused with its status: a database is
// never opened from part of a ring.
// A packet the builders cannot use is kept as an opaque node in its place
// (qelKeyDBAddOpaquePacket), marked as coming from the secret ring when
// `file` is the database's secret ring file, and written back as read.
// `passed`, when given, hears at each packet's header the offset before
// which the ring is not read again (the nodes hold copies of their packets),
// so that the caller can give that memory back as the read goes; such a
// read also keeps the pool's last chunk to what the rest of the ring needs.
// A key's trust packet in a public ring that a commit wrote goes on, after
// the trust octet and the kept level, with this octet and the four octets
// (most significant first) of the trust clock the ring's trust was worked
// out at, which the open of the rings compares its clock with. A reader of
// the first octets passes over them; another writer's octets there (gpg's
// begin with "gpg") are told from them by this one.
inline constexpr std::uint8_t kQELRingClockMark = 0x01;
inline constexpr std::size_t kQELKeyTrustWithClock = 7;

struct QELKeyRingPassed {
    void (*passed)(void *userValue, std::int64_t offset);
    void *userValue;
};
QELStatus qelKeyRingRead(QELKeyDB *db, QELFileObject *file, bool trusted, const QELKeyRingPassed *passed = nullptr);
// A step that has put `used` octets into the database's objects' pool so
// far (a copy of another database's keys): once that is a large ring's
// worth, the pool's next chunks are 2 MiB ones on huge pages, as a large
// ring's read takes them from its start. Chunks of the small size would be
// fresh mappings a page fault per 4 KiB, and a flooded key copied would
// pay that for each of its packets.
void qelKeyDBPoolForLargeStep(QELKeyDB *db, std::uint64_t used);
// A key read whole: its misplaced subkey revocations placed; key
// revocations by other keys are kept as they came, verified or not (they
// count only once they verify, by a key the key designates).
// QELError_OutOfMemory when memory ran out before a revocation could be
// placed: the read fails rather than let the revocation count for nothing.
[[nodiscard]] QELStatus qelKeyRingFinishKey(QELKeyObject *key);
// A subkey revocation by the key that stands under another subkey, or
// under a user ID, than the one it was made over (appended after its key's
// block, as it travels alone, or brought before that subkey was held) goes
// to the subkey it verifies over, as gpg's import moves it: as a read
// finishes a key, and after a key step. Each is checked where it stands
// first (revocations are checked all the same), so only one that stands in
// the wrong place costs a verification more per subkey. A step under way
// that fails puts it back where it stood. QELError_OutOfMemory when memory
// ran out before one could be placed.
[[nodiscard]] QELStatus qelKeyPlaceSubkeyRevocations(QELKeyObject *key);
// Signatures by a key over itself or its subkey that stand alone at the top
// of `db` (read before any key, as a revocation certificate travels alone;
// a subkey's revocation or a direct-key signature sent apart from its key's
// block): each made over a key or subkey of one of the holders (tried in
// order; `db` itself is not one: a ring that holds a certificate before its
// key leaves it there, as gpg does) is placed under a copy of that key's
// (and subkey's) public packet in `db`, for a merge to take it to the key.
// Placed or not, none is kept at the top. Answers how many were made over
// no key held; a failure to place one (a holder the service holds that
// could not be read) is in `outStatus`.
std::size_t qelKeyDBPlaceLoneSignatures(QELKeyDB *db, std::span<QELKeyDB *const> holders, QELStatus *outStatus);
QELKeyObject *qelKeyDBAddPacketBody(QELKeyDB *db, QELKeyObject *parent, std::uint8_t first,
                                    const std::uint8_t *body, std::size_t length);
QELKeyObject *qelKeyDBAddSignatureBody(QELKeyDB *db, QELKeyObject *parent,
                                       const std::uint8_t *body, std::size_t length);
QELKeyObject *qelKeyDBAddUserIDBody(QELKeyDB *db, QELKeyObject *parent,
                                    const std::uint8_t *body, std::size_t length);
QELKeyObject *qelKeyDBAddCRLBody(QELKeyDB *db, QELKeyObject *parent, const std::uint8_t *body,
                                 std::size_t length);
QELKeyObject *qelKeyDBAddUserAttribute(QELKeyDB *db, QELKeyObject *parent, std::uint8_t type,
                                       const std::uint8_t *data, std::size_t length);
// A user ID (tag 13) or a user attribute holding one attribute subpacket
// (tag 17) under a key; null with the database's last error.
QELKeyObject *qelKeyAddUserIDPacket(QELKeyObject *key, const std::uint8_t *text, std::size_t length);
QELKeyObject *qelKeyAddUserAttributePacket(QELKeyObject *key, std::uint8_t type, const std::uint8_t *data,
                                           std::size_t length);
// The version a key-material signature is made with: a version 3
// specification becomes 4 unless signer and holder are RSA (id 1) and the
// hash is MD5, SHA-1 or RIPEMD-160; a key revocation on a key keeps its
// version.
std::uint32_t qelSigVersionFor(std::uint32_t version, std::uint8_t type, bool onKey, std::uint8_t signerAlgorithm,
                               std::uint8_t hashAlgorithm, std::uint8_t holderAlgorithm);
// Signs the object's key material with the specification (raising its
// version as above) and adds the signature under it, checked and valid.
[[nodiscard]] QELStatus qelKeyObjAddSignature(QELKeyObject *node, QELSigSpec *spec);
// A new context block with the key's packet in public form; the caller frees
// it with qelContextMemFree.
std::uint8_t *qelKeyObjPublicPacket(QELKeyObject *key, std::size_t *outLength);
// A freshly generated key (no parent) or subkey as a key packet: the
// parameters give the fields before the key material, the secret-key object
// (secret set) or the public-key object writes the material. Null with the
// database's last error: QELError_PacketTooLarge over the packet cap,
// QELError_OutOfMemory, QELError_BadParams for a missing object.
QELKeyObject *qelKeyDBAddGeneratedKeyPacket(QELKeyDB *db, QELKeyObject *parent, bool secret,
                                            QELPublicKeyObject *publicKey, QELSecretKeyObject *secretKey,
                                            const QELKeyGenParams *params, std::uint8_t algorithm);
// Writes the secret-key object's current material behind the public fields of
// the key's stored secret packet and stores the result in its place. A key
// held on a token is left alone. QELError_BadParams for a node that holds no
// readable secret key packet, QELError_PacketTooLarge over the packet cap,
// QELError_OutOfMemory.
[[nodiscard]] QELStatus qelKeyObjRebuildSecretPacket(QELKeyObject *key, QELSecretKeyObject *secretKey);

// A generated key with its user ID (tag 13) and, when its algorithm signs,
// its self-certification made with the passphrase arguments: a plain one
// below key version 4; otherwise with the parameters' preferences (CAST5,
// IDEA, triple DES and ZIP, ZLIB when none are given), key server, key
// flags and key-server preferences, primary user ID 1, the key expiration
// and one additional-key entry per key of that set, then one direct-key
// signature naming every revoker of the revoker set. The new key is
// axiomatic and the database marked changed. Null with the status: a key the
// writer could not finish is taken back whole.
QELKeyObject *qelKeyDBAddGeneratedKey(QELKeyDB *db, QELSecretKeyObject *secretKey, const QELKeyGenParams *params,
                                      const void *userID, std::size_t userIDLength, QELKeySet *additional,
                                      std::uint8_t additionalClass, QELKeySet *revokers, std::uint8_t revokerClass,
                                      const QELPassArgs &pass, QELStatus *outStatus);
// A generated subkey (version 4) under the key with its binding signature
// by the key, unlocked with the passphrase arguments: key expiration when the
// parameters have validity days, key flags when present. As above for the
// result.
QELKeyObject *qelKeyDBAddGeneratedSubKey(QELKeyObject *key, QELSecretKeyObject *secretKey, QELKeyGenParams *params,
                                         const QELPassArgs &pass, QELStatus *outStatus);
