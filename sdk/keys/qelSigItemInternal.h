// Loose signature and one-pass signature bodies held as chained items: their
// fields whatever the packet version, structural validation, and the pairing of
// one-pass headers with the signatures that complete them.
#pragma once

#include "qelErrors.h"
#include "qelHelpers.h"
#include "qelKeyID.h"
#include "qelOnePassPacketInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelX509ServicesInternal.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

struct QELKeyDB;

struct QELContext;
struct QELHashDescriptor;
struct QELKeyID;
struct QELKeyObject;
struct QELPublicKeyObject;

// Annotation codes under which a signature body reaches a list.
inline constexpr std::int32_t QELAnnotation_SignaturePacket = 2306;   // one-pass header or signature
inline constexpr std::int32_t QELAnnotation_SignedPacketBody = 2307;  // completes a one-pass header

// What a signature or one-pass body says, read once when the item holding it
// is made: the packet layer's view of the body and the facts every accessor
// reports. Its spans point into the item's own bytes.
struct QELSigRecord {
    qel::packet::SigView view;             // as far as the body reads (a one-pass body too)
    bool onePass = false;
    qel::packet::OnePassBody onePassBody;  // when onePass
    QELStatus validity = QELError_NoErr;     // qelSigPacketValidate's verdict
    std::int32_t type = 0;                   // qelSigPacketType's result
    std::uint8_t hashAlgorithm = 0;
    std::uint8_t publicKeyAlgorithm = 0;
    std::uint32_t creation = 0;              // 0 when none or not valid
    QELStatus signerStatus = QELError_NoErr; // of the signer's key ID
    QELKeyID signer{};                       // by the issuer rule
    QELKeyID stated{};                       // as far as the body reads
};

// One signature-list item: a header and the body's `length` bytes inline
// behind it; zero-filled when made, wiped (header and bytes) when freed. A
// list item owns the record of its body, wiped and released with it (an item
// made bare by qelSigItemNew has none: its accessors read the bytes each
// time).
struct QELSigItem {
    QELContext *context;
    QELSigItem *next;
    std::uint64_t length;
    QELSigRecord *record;
    // bytes follow
};

inline std::uint8_t *qelSigItemBytes(QELSigItem *item) { return reinterpret_cast<std::uint8_t *>(item + 1); }
inline const std::uint8_t *qelSigItemBytes(const QELSigItem *item)
{
    return reinterpret_cast<const std::uint8_t *>(item + 1);
}

// A bare item holding a copy of a body, without a record (null when memory
// runs out or the length is over 4 GiB).
QELSigItem *qelSigItemNew(QELContext *context, const void *bytes, std::uint64_t length);
void qelSigItemFree(QELSigItem *item);
void qelSigListFree(QELSigItem *first);
QELSigItem *qelSigListNext(const QELSigItem *item);

[[nodiscard]] QELStatus qelSigListAddPacket(QELContext *context, QELSigItem **head, std::int32_t annotation,
                              const std::uint8_t *body, std::size_t length);
// Appends a signature body that qelSigListAddPacket refused as unreadable,
// so that it is reported (as a signature that does not verify) beside the
// others rather than dropped.
[[nodiscard]] QELStatus qelSigListAddUnreadable(QELContext *context, QELSigItem **head, const std::uint8_t *body,
                                                std::size_t length);
// True for a signature packet (not a one-pass header) whose body reads:
// only such a signature can be checked against a digest. Every other item
// still in a list when the signatures are checked (a one-pass header no
// signature paired with, an unreadable body) is reported without one.
bool qelSigItemCheckable(const QELSigItem *item);
// The key ID a body names as far as it reads, by the packet layer's issuer
// rule, for reporting a signature that cannot be checked; zero when none.
QELKeyID qelSigItemStatedKeyID(const QELSigItem *item);
// The packet layer's view of an item's body.
qel::packet::SigView qelSigItemView(const QELSigItem *item);
std::uint8_t qelSigItemHashAlgorithm(const QELSigItem *item);

// Structural check of a signature or one-pass body; delivers the public-key
// algorithm (0 for a version 4 body). A version 4 body is walked whole: both
// subpacket areas and the MPIs must end exactly at the end of the body.
[[nodiscard]] QELStatus qelSigPacketValidate(const std::uint8_t *body, std::size_t length, std::uint8_t *outAlgorithm);
// The signature type, or a negative status.
std::int32_t qelSigPacketType(const std::uint8_t *body, std::size_t length);
std::int32_t qelSigItemType(const QELSigItem *item);
std::uint8_t qelSigPacketVersion(const QELSigItem *item);
// True for a 13-byte body of version 3.
bool qelSigPacketIsOnePass(const std::uint8_t *body, std::size_t length);
// The part of a (validated) body that the signature hashes.
const std::uint8_t *qelSigPacketHashedData(const QELSigItem *item, std::size_t *outLength);
const QELHashDescriptor *qelSigPacketHashDescriptor(const QELSigItem *item);
std::uint8_t qelSigPacketHashAlgorithm(const std::uint8_t *body, std::size_t length);
std::uint8_t qelSigItemPublicKeyAlgorithm(const QELSigItem *item);
std::int32_t qelSigListCountHashAlgorithms(const QELSigItem *first);
// Writes each distinct id once, in order of first occurrence, into out
// (room for 256); returns the count.
std::int32_t qelSigListHashAlgorithms(const QELSigItem *first, std::uint8_t *out);
std::uint8_t qelSigPacketOnePassLast(const std::uint8_t *body, std::size_t length);

// Verifies a validated body against a digest with the signer's public-key
// object: 1 valid, 0 invalid (a digest prefix that differs is invalid without
// any public-key operation), or a negative status.
[[nodiscard]] std::int32_t qelSigPacketVerifyWithPublic(const std::uint8_t *body, std::size_t length,
                                                        QELPublicKeyObject *key, const std::uint8_t *digest);

// Verifies a validated body against a digest with the signer's key object
// (its own material): 1 valid, 0 invalid (a digest prefix that differs is
// invalid without any public-key operation), QELError_KeyUnusableForSignature
// when the key's algorithm cannot sign, or another negative status.
// The public-key objects of signers, each with its prepared form (the
// Montgomery set-up of its modulus), kept beside the signer's key object
// for one run of signature checks, so that the signatures one key made share
// one set-up. An object is kept with a copy of the public material it was
// made from, as the private-key set-ups are: a signer whose material has
// changed since (a key edited while the run waits on its caller), or that
// now belongs to another database, gets a new object. Each is released with
// the cache; beyond kLimit signers the oldest makes room.
//
// A cache made for the run over one database keeps a signer of that
// database only while it has signatures left to check there: counted when
// its object is made (its live signatures, those not yet checked unless
// every one is checked again), one less at each use. A signer with one
// signature, the common case of a key that signs only itself, is not kept
// at all, so that a run over many such keys holds one object at a time,
// not thousands. The object last handed out stays valid until the next use
// of the cache.
class QELSigPublicCache {
public:
    QELSigPublicCache() = default;
    QELSigPublicCache(const QELKeyDB *db, bool recheck) : db_(db), recheck_(recheck) {}
    ~QELSigPublicCache();
    QELSigPublicCache(const QELSigPublicCache &) = delete;
    QELSigPublicCache &operator=(const QELSigPublicCache &) = delete;
    // The signer's object, made on first use or when its material changed;
    // null with *outStatus set.
    QELPublicKeyObject *get(QELKeyObject *signer, QELStatus *outStatus);
    // Objects made so far (each made object is one set-up), and kept now.
    std::size_t made() const { return made_; }
    std::size_t kept() const { return entries_.size(); }
    // Signers kept at most at once.
    static constexpr std::size_t kLimit = 4096;
    // What the run's checks of certificates keep: each tried on the keys of
    // its issuer's name.
    QELX509CheckReuse x509;

private:
    struct Entry {
        QELPublicKeyObject *key = nullptr;
        const QELKeyDB *db = nullptr;
        std::vector<std::uint8_t> material;
        std::uint32_t uses = 0; // left to come; 0: not counted
    };
    void drop(Entry &e);
    // The signatures of the signer the run may still check with it.
    std::uint32_t usesLeft(QELKeyObject *signer) const;
    void dropSpent();
    std::unordered_map<const QELKeyObject *, Entry> entries_;
    const QELKeyDB *db_ = nullptr;
    bool recheck_ = false;
    QELPublicKeyObject *spent_ = nullptr; // handed out last, no longer kept
    std::vector<const QELKeyObject *> order_; // a ring of the kept signers, oldest at next_
    std::size_t next_ = 0;
    std::size_t made_ = 0;
};

// With a cache the signer's public-key object comes from it.
[[nodiscard]] std::int32_t qelSigPacketVerify(const std::uint8_t *body, std::size_t length, QELKeyObject *signer,
                                              const std::uint8_t *digest, QELSigPublicCache *cache = nullptr);
[[nodiscard]] std::int32_t qelSigItemVerify(const QELSigItem *item, QELKeyObject *signer, const std::uint8_t *digest);
// The creation time a body states; 0 when it states none or does not validate.
std::uint32_t qelSigItemCreationTime(const QELSigItem *item);
// The signer's eight-octet key ID (algorithm 255: any).
[[nodiscard]] QELStatus qelSigItemSignerKeyID(const QELSigItem *item, QELKeyID *outID);
