// Key objects inside the SDK: the node record, its flag word, the five info
// blocks (byte for byte as the service sends them), cached raw packets, the
// builders that turn packets into nodes, and the key-ID index.
#pragma once

#include "qelKeyIDInternal.h"
#include "qelKeyObj.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

struct QELContext;

inline constexpr std::uint32_t QELKeyObjectMagic = 0x4B4F424A; // "KOBJ"

// Flag word.
inline constexpr std::uint32_t QELKeyObjFlag_Key = 0x01;
inline constexpr std::uint32_t QELKeyObjFlag_SubKey = 0x02;
inline constexpr std::uint32_t QELKeyObjFlag_UserID = 0x04;
inline constexpr std::uint32_t QELKeyObjFlag_Signature = 0x08;
inline constexpr std::uint32_t QELKeyObjFlag_CRL = 0x10;
inline constexpr std::uint32_t QELKeyObjFlag_TypeMask = 0x1F;
// A packet the builders cannot use (a key of an unknown algorithm or
// version and everything that belongs to it, packets before the first key,
// rejected packets), kept as read and written back byte for byte to the
// ring it came from (bit 26 set: the secret ring).
inline constexpr std::uint32_t QELKeyObjFlag_FromSecretRing = 0x04000000;
// A key or subkey whose secret packet was read from its database's public
// ring (a ring as gpg --export-secret-keys writes it), parsed or kept as
// read: without a secret ring, that ring is where a commit writes it back,
// whole.
inline constexpr std::uint32_t QELKeyObjFlag_SecretInPublicRing = 0x02000000;
inline constexpr std::uint32_t QELKeyObjFlag_Opaque = 0x08000000;
inline constexpr std::uint32_t QELKeyObjFlag_NotLoaded = 0x10000000;
inline constexpr std::uint32_t QELKeyObjFlag_X509Name = 0x20000000;
inline constexpr std::uint32_t QELKeyObjFlag_Placeholder = 0x40000000;
inline constexpr std::uint32_t QELKeyObjFlag_Deleted = 0x80000000;

// The two words side by side: a database holds one node for every packet.
struct QELKeyObject {
    std::uint32_t magic;
    std::uint32_t flags;
    QELKeyObject *next;       // next sibling; next top-level key for a key
    QELKeyObject *firstChild;
    void *parent;             // parent node; the QELKeyDB for a top-level key
    void *userValue;
    void *info;               // info block, or the service reference (bit 28)
};
static_assert(sizeof(QELKeyObject) == 48);

struct QELRawPacket {
    std::uint8_t *bytes;
    std::uint64_t length;
    std::uint32_t refCount;
};

struct QELKeyInfo {
    std::uint64_t serviceRef;        // 0
    std::uint8_t algorithm;          // 8
    std::uint8_t reserved9;
    std::uint16_t bits;              // 10
    std::uint8_t keyID[8];           // 12
    std::uint32_t creation;          // 20
    std::uint16_t validityDays;      // 24: derived from validitySeconds, rounded up
    std::uint8_t reserved26[2];
    // Seconds from creation to expiry as the newest valid self-signature
    // gives them (0: none, or days only, as versions 2 and 3 carry them).
    std::uint32_t validitySeconds;   // 28
    void *packet;                    // 32: QELRawPacket, or for an X.509 name entry the signature
    std::uint32_t reserved40;
    std::uint32_t infoFlags;         // 44
    std::uint8_t digestByte;         // 48
    std::uint8_t reserved49[7];
    std::uint64_t reserved56;
    std::uint64_t reserved64;
    QELKeyObject *firstSig;          // 72: signatures made by this key
    // Key-ID index links: next key with the same low four ID bytes, and next
    // key with the same eight ID bytes, in arrival order; the newest links
    // back to the oldest (see qelKeyIDTreeInsert).
    QELKeyObject *sameShortID;       // 80
    QELKeyObject *sameID;            // 88
    std::uint8_t trustSigTrust;      // 96
    std::uint8_t trust;              // 97
    // The owner-trust level the trust byte held as the key was retired
    // (revoked or expired, which the byte's level then says, or axiomatic
    // but starting no path at the moment), kept under
    // QELKeyLevel_Kept to come back when the retirement is lifted, with
    // QELKeyLevel_Axiomatic where the user had made the key axiomatic. A
    // ring keeps it in the key's trust packet, after the trust byte.
    std::uint8_t keptLevel;          // 98
    std::uint8_t reserved99[5];
    void *regex;                     // 104
    std::int32_t tokenSlot;          // 112
    std::uint32_t reserved116;
};
static_assert(sizeof(QELKeyInfo) == 120);
static_assert(offsetof(QELKeyInfo, validitySeconds) == 28 && offsetof(QELKeyInfo, keyID) == 12 && offsetof(QELKeyInfo, packet) == 32 &&
              offsetof(QELKeyInfo, infoFlags) == 44 && offsetof(QELKeyInfo, firstSig) == 72 &&
              offsetof(QELKeyInfo, trust) == 97 && offsetof(QELKeyInfo, tokenSlot) == 112);

inline constexpr std::uint32_t QELKeyInfo_SecretChecked = 0x04;
inline constexpr std::uint32_t QELKeyInfo_OnToken = 0x08;
inline constexpr std::uint32_t QELKeyInfo_SecretInRing = 0x10;
inline constexpr std::uint32_t QELKeyInfo_PublicV2 = 0x20;
inline constexpr std::uint32_t QELKeyInfo_V3 = 0x40;
// What the last propagation over the whole database found the key to be
// for the searches that meet it as a signer (a later propagation that
// starts from the keys a step changed reads them, as they were before the
// change): an introducer that leads further (not axiomatic), and one whose
// owner trust is nothing (its certifications lead through its user ID of
// the same name, at the same depth).
inline constexpr std::uint32_t QELKeyInfo_LeadsOn = 0x100;
inline constexpr std::uint32_t QELKeyInfo_LeadsBySameName = 0x200;
inline constexpr std::uint32_t QELKeyInfo_SecretAny = QELKeyInfo_OnToken | QELKeyInfo_SecretInRing;

// The key trust byte: state bits over the owner-trust level.
inline constexpr std::uint8_t QELKeyTrust_Axiomatic = 0x80;
inline constexpr std::uint8_t QELKeyTrust_Expired = 0x40;
inline constexpr std::uint8_t QELKeyTrust_Disabled = 0x20;
inline constexpr std::uint8_t QELKeyTrust_Revoked = 0x10;
inline constexpr std::uint8_t QELKeyTrust_LevelMask = 0x07;
// QELKeyInfo::keptLevel holds a level.
inline constexpr std::uint8_t QELKeyLevel_Kept = 0x08;
// ... and the axiomatic mark the retirement took off, to come back with it.
inline constexpr std::uint8_t QELKeyLevel_Axiomatic = 0x80;

struct QELUserIDInfo {
    std::uint64_t serviceRef;        // 0
    QELRawPacket *packet;            // 8
    std::uint8_t validity;           // 16
    std::uint8_t reserved17[7];
    std::uint32_t flags;             // 24: 0x80 user attribute
    std::uint8_t nameTrust;          // 28
    std::uint8_t ownerTrust;         // 29
    std::uint16_t confidence;        // 30
};
static_assert(sizeof(QELUserIDInfo) == 32 && offsetof(QELUserIDInfo, nameTrust) == 28);

inline constexpr std::uint32_t QELUserIDFlag_Attribute = 0x80;
// The name-trust byte: name trust in the low two bits, the primary mark and
// the recheck mark above.
inline constexpr std::uint8_t QELNameTrust_Mask = 0x03;
inline constexpr std::uint8_t QELNameTrust_Primary = 0x40;
inline constexpr std::uint8_t QELNameTrust_Recheck = 0x80;

struct QELSigInfo {
    std::uint64_t serviceRef;        // 0
    QELRawPacket *packet;            // 8
    std::uint8_t type;               // 16
    std::uint8_t hashAlgorithm;      // 17
    std::uint8_t trustDepth;         // 18
    std::uint8_t trustAmount;        // 19
    std::uint32_t creation;          // 20
    std::uint32_t expiration;        // 24
    std::uint32_t reserved28;
    std::uint32_t flags;             // 32
    std::uint8_t state;              // 36
    std::uint8_t version;            // 37
    std::uint8_t chained;            // 38: on its signer's chain (nextBySigner)
    // 39: whether the certificate the signature carries makes the key it
    // stands on, its user ID and the signature itself, as an import of it
    // does (QELSigMade_*): set where the database made them from a
    // certificate it read, else once asked; never read from a packet.
    std::uint8_t madeFromCertificate;
    QELKeyObject *signer;            // 40
    // Its neighbours on its signer's chain (the signatures a key made,
    // newest first), while it is on it.
    QELKeyObject *prevBySigner;      // 48
    QELKeyObject *nextBySigner;      // 56
    void *regex;                     // 64
};
static_assert(sizeof(QELSigInfo) == 72 && offsetof(QELSigInfo, signer) == 40 &&
              offsetof(QELSigInfo, prevBySigner) == 48 && offsetof(QELSigInfo, nextBySigner) == 56);

inline constexpr std::uint32_t QELSigInfo_Exportable = 0x80;
inline constexpr std::uint32_t QELSigInfo_RegExp = 0x40;
inline constexpr std::uint32_t QELSigInfo_Revocable = 0x20;
inline constexpr std::uint32_t QELSigInfo_X509 = 0x10;
inline constexpr std::uint32_t QELSigInfo_Primary = 0x08;
inline constexpr std::uint32_t QELSigInfo_DistPoint = 0x04;
inline constexpr std::uint32_t QELSigInfo_NotV3Block = 0x02;
// Its hashed area names a designated revoker (a revocation key of class
// 0x80): a revocation that revoker made alone is looked for among the keys
// whose self-signatures carry one.
inline constexpr std::uint32_t QELSigInfo_NamesRevoker = 0x100;
inline constexpr std::uint8_t QELSigState_Valid = 0x40;
inline constexpr std::uint8_t QELSigState_Checked = 0x20;
inline constexpr std::uint8_t QELSigState_RevokedByCRL = 0x10;

struct QELCRLInfo {
    std::uint64_t serviceRef;        // 0
    QELRawPacket *packet;            // 8
    std::uint32_t flags;             // 16
    std::uint8_t version;            // 20
    std::uint8_t state;              // 21
    std::uint8_t verdict;            // 22: what this process's check of its signature found (never stored)
    std::uint8_t reserved23;
    std::uint32_t thisUpdate;        // 24
    std::uint32_t nextUpdate;        // 28
    // The key its valid state stands for where that is not the key it is
    // held under (null: that key): another key of its issuer's name, which
    // signed it where the key it is held under did not.
    QELKeyObject *signer;            // 32
};
static_assert(sizeof(QELCRLInfo) == 40 && offsetof(QELCRLInfo, signer) == 32);

// In a CRL's verdict: its parent key's signature over its octets was
// verified here. Both are fixed for the object's life, so a recheck need
// not verify it again.
inline constexpr std::uint8_t QELCRLVerdict_Verified = 0x01;
// In a CRL's verdict: its parent key's signature was checked here and does
// not verify. It spares only judging again a CRL whose key's certificates
// stop naming another key (one refused for the names alone carries neither
// bit: its signature was never asked); a check that judges it verifies anew.
inline constexpr std::uint8_t QELCRLVerdict_Refused = 0x02;
inline constexpr std::uint32_t QELCRLFlag_KnownKind = 0x80;
inline constexpr std::uint32_t QELCRLFlag_DistPoint = 0x40;

struct QELOtherInfo {
    std::uint64_t serviceRef;
    QELRawPacket *packet;
    std::uint8_t trust;
    std::uint8_t reserved[7];
};
static_assert(sizeof(QELOtherInfo) == 24);

// ---- type and state ----------------------------------------------------------------
// The type a flag word gives: the first of bits 0-4 that is set decides.
inline int qelKeyObjTypeOfFlags(std::uint32_t flags)
{
    if (flags & QELKeyObjFlag_Key) return QELObjectType_Key;
    if (flags & QELKeyObjFlag_SubKey) return QELObjectType_SubKey;
    if (flags & QELKeyObjFlag_UserID) return QELObjectType_UserID;
    if (flags & QELKeyObjFlag_Signature) return QELObjectType_Signature;
    if (flags & QELKeyObjFlag_CRL) return QELObjectType_CRL;
    return QELObjectType_Other;
}
// The size of the info block of a type.
inline std::size_t qelKeyObjInfoSize(int type)
{
    switch (type) {
    case QELObjectType_Key: case QELObjectType_SubKey: return sizeof(QELKeyInfo);
    case QELObjectType_UserID: return sizeof(QELUserIDInfo);
    case QELObjectType_Signature: return sizeof(QELSigInfo);
    case QELObjectType_CRL: return sizeof(QELCRLInfo);
    default: return sizeof(QELOtherInfo);
    }
}
// Whether a pointer (a node's parent) is a key database record.
bool qelKeyObjIsKeyDBRecord(const void *p);
bool qelKeyObjIsValid(const QELKeyObject *object);
int qelKeyObjType(const QELKeyObject *object);
bool qelKeyObjIsKey(const QELKeyObject *object);
bool qelKeyObjIsSubKey(const QELKeyObject *object);
bool qelKeyObjIsUserID(const QELKeyObject *object);
bool qelKeyObjIsSignature(const QELKeyObject *object);
bool qelKeyObjTypeIsSubKey(const QELKeyObject *object);
void *qelKeyObjParent(const QELKeyObject *object);
bool qelKeyObjIsDeleted(const QELKeyObject *object);
bool qelKeyObjIsPlaceholder(const QELKeyObject *object);
bool qelKeyObjIsX509NameEntry(const QELKeyObject *object);
// Walks over whole databases ask this of every node: kept inline.
inline bool qelKeyObjIsLive(const QELKeyObject *object)
{
    return object != nullptr && !(object->flags & (QELKeyObjFlag_Deleted | QELKeyObjFlag_Placeholder));
}
inline bool qelKeyObjIsKeyOrSubKey(const QELKeyObject *object)
{
    return qelKeyObjIsValid(object) &&
           (qelKeyObjType(object) == QELObjectType_Key || qelKeyObjType(object) == QELObjectType_SubKey);
}
inline bool qelKeyObjIsLiveSignature(const QELKeyObject *object)
{
    return qelKeyObjIsLive(object) && qelKeyObjType(object) == QELObjectType_Signature;
}
inline bool qelKeyObjIsOpaque(const QELKeyObject *object)
{
    return object != nullptr && (object->flags & QELKeyObjFlag_Opaque) != 0;
}
inline bool qelKeyObjIsFromSecretRing(const QELKeyObject *object)
{
    return object != nullptr && (object->flags & QELKeyObjFlag_FromSecretRing) != 0;
}
inline bool qelKeyObjSecretInPublicRing(const QELKeyObject *object)
{
    return object != nullptr && (object->flags & QELKeyObjFlag_SecretInPublicRing) != 0;
}
QELKeyDB *qelKeyObjKeyDB(const QELKeyObject *object);
QELContext *qelKeyObjContext(const QELKeyObject *object);
// The top-level key above an object (the object itself for a key).
QELKeyObject *qelKeyObjTopKey(QELKeyObject *object);

// ---- info blocks (a node mirrored from the service is fetched first) ----------------
// Fetches a mirrored node's block first; every other node has its block.
void *qelKeyObjLoadInfo(QELKeyObject *object);
inline void *qelKeyObjInfo(QELKeyObject *object)
{
    return object->flags & QELKeyObjFlag_NotLoaded ? qelKeyObjLoadInfo(object) : object->info;
}
inline QELKeyInfo *qelKeyObjKeyInfo(QELKeyObject *object) { return static_cast<QELKeyInfo *>(qelKeyObjInfo(object)); }
inline QELUserIDInfo *qelKeyObjUserIDInfo(QELKeyObject *object)
{
    return static_cast<QELUserIDInfo *>(qelKeyObjInfo(object));
}
inline QELSigInfo *qelKeyObjSigInfo(QELKeyObject *object) { return static_cast<QELSigInfo *>(qelKeyObjInfo(object)); }
inline QELCRLInfo *qelKeyObjCRLInfo(QELKeyObject *object) { return static_cast<QELCRLInfo *>(qelKeyObjInfo(object)); }
inline QELOtherInfo *qelKeyObjOtherInfo(QELKeyObject *object)
{
    return static_cast<QELOtherInfo *>(qelKeyObjInfo(object));
}
// Where the object's cached-packet pointer lives.
void **qelKeyObjPacketSlot(QELKeyObject *object);
const std::uint8_t *qelKeyObjRawPacket(QELKeyObject *object, std::size_t *outLength);
// The body of the object's cached packet (after its header); empty without one.
std::span<const std::uint8_t> qelKeyObjPacketBody(QELKeyObject *object);

// ---- keys -----------------------------------------------------------------------------
bool qelKeyObjIsSecret(QELKeyObject *key);
bool qelKeyObjIsV3(QELKeyObject *key);
bool qelKeyObjIsOnToken(QELKeyObject *key);
bool qelKeyObjIsRevoked(QELKeyObject *key);
bool qelKeyObjIsDisabled(QELKeyObject *key);
bool qelKeyObjIsAxiomatic(QELKeyObject *key);
void qelKeyObjSetDisabled(QELKeyObject *key);
void qelKeyObjClearDisabled(QELKeyObject *key);
void qelKeyObjSetOwnerTrustLevel(QELKeyObject *key, std::uint8_t level);
std::uint8_t qelKeyObjTrustLevel(QELKeyObject *key);
void qelKeyObjSetAxiomatic(QELKeyObject *key);
void qelKeyObjClearAxiomatic(QELKeyObject *key);
std::uint32_t qelKeyObjCreation(QELKeyObject *key);
std::uint32_t qelKeyObjBits(QELKeyObject *key);
// The second the key expires: creation + its validity seconds, else
// creation + days x 86400, saturating at the largest time; 0 for never.
std::uint32_t qelKeyObjExpiration(QELKeyObject *key);
// Expired at `now`: from the second of its expiration on.
bool qelKeyObjHasExpired(QELKeyObject *key, std::uint32_t now);
// Sets the validity from a key-expiration period in seconds (0: never);
// the days are the seconds rounded up.
void qelKeyObjSetValiditySeconds(QELKeyObject *key, std::uint64_t seconds);
QELStatus qelKeyObjFirstSubKey(QELKeyObject *key, QELKeyObject **outSubKey);
// A key made on a token: marked so and axiomatic; taken off the token: the
// mark and the slot go, and so does the axiomatic state when the ring holds
// no secret copy.
void qelKeyObjMarkOnToken(QELKeyObject *key);
void qelKeyObjClearOnToken(QELKeyObject *key);
// Clears the axiomatic state of an axiomatic key (else QELError_BadParams)
// and marks the database changed with its lists re-sorted.
QELStatus qelKeyUnsetAxiomaticLocal(QELKeyObject *key);
// The key's owner trust as a 16-bit trust value.
std::uint16_t qelKeyTrustValue(QELKeyObject *key);

// ---- user IDs and signatures --------------------------------------------------------------
bool qelUserIDIsAttribute(QELKeyObject *userID);
std::uint8_t qelSigType(QELKeyObject *sig);
std::uint32_t qelSigCreation(QELKeyObject *sig);
std::uint32_t qelSigExpiration(QELKeyObject *sig);
bool qelSigIsChecked(QELKeyObject *sig);
bool qelSigIsValid(QELKeyObject *sig);
QELKeyObject *qelSigSigner(QELKeyObject *sig);
QELKeyObject *qelSigSignerKey(QELKeyObject *sig);
bool qelSigIsSelfSig(QELKeyObject *sig);
// Revoked by a CRL, or by a valid certification revocation its signer made
// under the same parent no earlier than it (the revocation wins a tie of
// seconds, as a user ID's does).
bool qelSigIsRevoked(QELKeyObject *sig);
bool qelSigIsSuperseded(QELKeyObject *sig);
// What the signatures under one parent say of one another, gathered in one
// walk of its children, so that a question asked of each of many signatures
// costs no walk of their siblings: the answers are those of the calls named
// beside them while the children stay as they were. May throw std::bad_alloc.
class QELSiblingSigs {
public:
    explicit QELSiblingSigs(QELKeyObject *parent);
    // qelSigIsRevoked, for a signature under the parent; without `byCRL`,
    // a CRL's mark left out (another database's CRLs decide it).
    bool isRevoked(QELKeyObject *sig, bool byCRL = true) const;
    // The newest valid signature its signer has under the parent (the
    // earlier in the list on equal creation times); for a valid signature.
    bool isNewestBySigner(QELKeyObject *sig) const;
    // The signer has a live signature under the parent.
    bool hasSigner(const QELKeyObject *signer) const;
    // qelSigIsSuperseded, for a signature under the parent.
    bool isSuperseded(QELKeyObject *sig) const;

private:
    struct BySigner {
        QELKeyObject *newestValid = nullptr;
        std::uint32_t newestRevocation = 0; // of the valid certification revocations
        bool revocation = false;
        // The revocation made at that time, or null when several were.
        QELKeyObject *newestRevocationSig = nullptr;
    };
    std::unordered_map<const QELKeyObject *, BySigner> bySigner_;
    // The newest valid creation time by signer and class of type (its high
    // four bits): the signer address shifted over the class.
    std::unordered_map<std::uint64_t, std::uint32_t> newestByClass_;
};
// 8 without a signer, 11 unchecked, 13 checked and not valid, else the
// signer's owner-trust level that trust propagation left in the state.
int qelSigStatusCode(QELKeyObject *sig);
// 0 when the signer is missing or revoked, else its 16-bit trust value.
std::uint16_t qelSigSignerTrustValue(QELKeyObject *sig);
// 1 when the key is revoked, 3 when it is axiomatic, else the name trust.
std::uint8_t qelUserIDValidityLevel(QELKeyObject *userID);
// 0 when the key is revoked, certain (0xFFFF) when it is axiomatic, else the
// validity byte as a 16-bit trust value.
std::uint16_t qelUserIDValidityValue(QELKeyObject *userID);
std::uint16_t qelUserIDOwnerTrustValue(QELKeyObject *userID);
// Stores the byte form of a 16-bit trust value when it differs.
void qelUserIDSetOwnerTrust(QELKeyObject *userID, std::uint16_t value);
// A live certification of the user ID by its own key that is valid (or,
// without requireChecked, still unchecked) and not revoked.
bool qelUserIDHasSelfCert(QELKeyObject *userID, bool requireChecked);

// ---- named bits of the info blocks ---------------------------------------------------------
// Readers of the trust, state and flag bits, so that no caller spells a mask.
inline bool qelKeyObjIsExpiredMark(QELKeyObject *key) { return (qelKeyObjKeyInfo(key)->trust & QELKeyTrust_Expired) != 0; }
// Revoked or expired: the states in which the owner trust is kept as it is.
inline bool qelKeyObjIsRetired(QELKeyObject *key)
{
    return (qelKeyObjKeyInfo(key)->trust & (QELKeyTrust_Expired | QELKeyTrust_Revoked)) != 0;
}
inline std::uint8_t qelKeyObjOwnerTrustLevel(QELKeyObject *key) { return qelKeyObjKeyInfo(key)->trust & QELKeyTrust_LevelMask; }
// Retired with the axiomatic mark kept: the user made it axiomatic and never
// took that back; it is again once the retirement is lifted.
inline bool qelKeyObjIsAxiomaticKept(QELKeyObject *key)
{
    const std::uint8_t kept = qelKeyObjKeyInfo(key)->keptLevel;
    return (kept & QELKeyLevel_Kept) != 0 && (kept & QELKeyLevel_Axiomatic) != 0;
}
inline bool qelKeyObjSecretChecked(QELKeyObject *key) { return (qelKeyObjKeyInfo(key)->infoFlags & QELKeyInfo_SecretChecked) != 0; }
inline void qelKeyObjSetSecretChecked(QELKeyObject *key) { qelKeyObjKeyInfo(key)->infoFlags |= QELKeyInfo_SecretChecked; }
inline void qelKeyObjClearSecretChecked(QELKeyObject *key) { qelKeyObjKeyInfo(key)->infoFlags &= ~QELKeyInfo_SecretChecked; }
// The secret is on a token and not in the ring.
inline bool qelKeyObjIsTokenOnly(QELKeyObject *key)
{
    return (qelKeyObjKeyInfo(key)->infoFlags & QELKeyInfo_SecretAny) == QELKeyInfo_OnToken;
}
inline std::uint8_t qelUserIDNameTrust(QELKeyObject *userID) { return qelKeyObjUserIDInfo(userID)->nameTrust & QELNameTrust_Mask; }
inline bool qelUserIDIsPrimaryMarked(QELKeyObject *userID) { return (qelKeyObjUserIDInfo(userID)->nameTrust & QELNameTrust_Primary) != 0; }
inline bool qelUserIDOwnerTrustUndefined(QELKeyObject *userID) { return qelKeyObjUserIDInfo(userID)->ownerTrust == 253; }
inline void qelUserIDSetRecheck(QELKeyObject *userID) { qelKeyObjUserIDInfo(userID)->nameTrust |= QELNameTrust_Recheck; }
// Written only where the mark is set: threads that read the user ID (a key
// list sorting by primary user ID) beside a check of its signatures see no
// store to a byte that does not change.
inline void qelUserIDClearRecheck(QELKeyObject *userID)
{
    QELUserIDInfo *u = qelKeyObjUserIDInfo(userID);
    if (u->nameTrust & QELNameTrust_Recheck)
        u->nameTrust &= std::uint8_t(~QELNameTrust_Recheck);
}
inline bool qelUserIDNeedsRecheck(QELKeyObject *userID) { return (qelKeyObjUserIDInfo(userID)->nameTrust & QELNameTrust_Recheck) != 0; }
inline std::uint8_t qelSigTrustDepth(QELKeyObject *sig) { return qelKeyObjSigInfo(sig)->trustDepth; }
inline std::uint8_t qelSigTrustAmount(QELKeyObject *sig) { return qelKeyObjSigInfo(sig)->trustAmount; }
inline bool qelSigIsExportable(QELKeyObject *sig) { return (qelKeyObjSigInfo(sig)->flags & QELSigInfo_Exportable) != 0; }
inline bool qelSigIsRevocable(QELKeyObject *sig) { return (qelKeyObjSigInfo(sig)->flags & QELSigInfo_Revocable) != 0; }
inline bool qelSigHasRegExp(QELKeyObject *sig) { return (qelKeyObjSigInfo(sig)->flags & QELSigInfo_RegExp) != 0; }
inline bool qelKeyObjSigIsX509(QELKeyObject *sig) { return (qelKeyObjSigInfo(sig)->flags & QELSigInfo_X509) != 0; }
// What is known of whether a certificate's signature stands where its
// certificate puts it (QELSigInfo::madeFromCertificate): not yet asked,
// made (the certificate makes its key, user ID and signature), or not.
inline constexpr std::uint8_t QELSigMade_Unknown = 0;
inline constexpr std::uint8_t QELSigMade_Yes = 1;
inline constexpr std::uint8_t QELSigMade_No = 2;
// A certificate's signature known to be made from the certificate it
// carries: the mark its packet carries (subpacket 100) says only what the
// octets claim, this that the certificate itself makes the key, user ID
// and signature it stands on.
inline bool qelSigMadeFromCertificate(QELKeyObject *sig)
{
    return qelKeyObjSigIsX509(sig) && qelKeyObjSigInfo(sig)->madeFromCertificate == QELSigMade_Yes;
}
inline bool qelSigMarksPrimary(QELKeyObject *sig) { return (qelKeyObjSigInfo(sig)->flags & QELSigInfo_Primary) != 0; }
inline bool qelSigNamesDistPoint(QELKeyObject *sig) { return (qelKeyObjSigInfo(sig)->flags & QELSigInfo_DistPoint) != 0; }
inline bool qelSigIsRevokedByCRL(QELKeyObject *sig) { return (qelKeyObjSigInfo(sig)->state & QELSigState_RevokedByCRL) != 0; }
// The check states a call beside a second database worked out for that
// database's signatures, in the call's own memory: while one is in force on
// a thread (from its making until it goes), a check of a signature of that
// database keeps what it finds here, writing nothing into the signature,
// its user ID or its key, and the check-state readers below read it from
// here. A state comes with the signer the check found (a certificate's
// valid state is the word of the key that verified it, not of the key of
// its issuer's name it was filed under), read by qelSigSigner. A
// database's readers may share it with such calls on other threads, which
// write nothing into it.
class QELCheckOverlay {
public:
    explicit QELCheckOverlay(QELKeyDB *db);
    ~QELCheckOverlay();
    QELCheckOverlay(const QELCheckOverlay &) = delete;
    QELCheckOverlay &operator=(const QELCheckOverlay &) = delete;
    // The overlay in force on this thread over the signature's database, or
    // null: the check keeps its state there.
    static QELCheckOverlay *over(QELKeyObject *sig);
    // The signature's check state: the overlay's where it holds one.
    static std::uint8_t stateOf(QELKeyObject *sig);
    // The signature's signer: the one the overlay's check found where it
    // holds a state (null: a certificate that stands by no key of its
    // database), else the one recorded.
    static QELKeyObject *signerOf(QELKeyObject *sig);
    // May throw std::bad_alloc.
    void keep(QELKeyObject *sig, std::uint8_t state, QELKeyObject *signer) { states_[sig] = {state, signer}; }

private:
    struct Found {
        std::uint8_t state;
        QELKeyObject *signer;
    };
    QELKeyDB *db_;
    QELCheckOverlay *outer_;
    std::unordered_map<const QELKeyObject *, Found> states_;
};

// Checked and found not valid.
inline bool qelSigIsCheckedInvalid(QELKeyObject *sig)
{
    const std::uint8_t state = QELCheckOverlay::stateOf(sig);
    return (state & QELSigState_Checked) != 0 && (state & QELSigState_Valid) == 0;
}
// A check result: nothing is left to check without a recheck. A CRL's
// revoked mark is none: a certificate a CRL marked before its issuer's key
// was at hand still has its signature checked.
inline bool qelSigHasCheckState(QELKeyObject *sig)
{
    return (QELCheckOverlay::stateOf(sig) & (QELSigState_Checked | QELSigState_Valid)) != 0;
}
// A CA certificate no check has weighed: until one does, it stands under
// whatever key it was filed under (its subject's own key, for a key linked
// from another of its name), and the pass that hands trust down from a key
// along what the key made does not find it under the key that made it.
inline bool qelSigIsUncheckedCACertificate(QELKeyObject *sig)
{
    return qelKeyObjSigIsX509(sig) && qelKeyObjSigInfo(sig)->trustDepth != 0 && !qelSigHasCheckState(sig);
}
inline std::uint32_t qelCRLThisUpdate(QELKeyObject *crl) { return qelKeyObjCRLInfo(crl)->thisUpdate; }
inline std::uint32_t qelCRLNextUpdate(QELKeyObject *crl) { return qelKeyObjCRLInfo(crl)->nextUpdate; }
inline bool qelCRLIsChecked(QELKeyObject *crl) { return (qelKeyObjCRLInfo(crl)->state & QELSigState_Checked) != 0; }
inline bool qelCRLIsValid(QELKeyObject *crl) { return (qelKeyObjCRLInfo(crl)->state & QELSigState_Valid) != 0; }
// Whether a live CRL is valid for the key: one held under it that it
// verified, or one held under another key of its CA that it signed
// (qelKeyCRLSignerInternal.h). Only memory running out fails.
[[nodiscard]] QELStatus qelKeyObjHasValidCRL(QELKeyObject *key, bool *out);

// ---- object-wide ---------------------------------------------------------------------------
// What checks and trust wrote in the node, cleared as it is taken out: a
// user ID states no owner trust and no validity then, as a new one.
void qelKeyObjClearTrust(QELKeyObject *object);
QELStatus qelKeyObjMarkDeleted(QELKeyObject *object);
void qelKeyObjMarkNotLoaded(QELKeyObject *object, bool recursive);
void qelKeyDBRebuildSignerChains(QELKeyDB *db);
// Takes a node out of its parent's children / puts a signature at the head
// of its signer's chain.
void qelKeyObjUnlinkChild(QELKeyObject *node);
void qelKeyObjPushSigner(QELKeyObject *sig);
// The signature's signer becomes `signer` (null: none), and the signature
// moves from the chain of the one before to the head of its chain: every
// signer's chain holds the signatures recorded under it, whichever road
// changed the record. A step under way keeps the signature first and has
// the chains made again if it is taken back (false: memory ran out, and
// nothing changed).
[[nodiscard]] bool qelKeyObjMoveSigner(QELKeyObject *sig, QELKeyObject *signer);
QELRawPacket *qelKeyDBNewRawPacket(QELKeyDB *db, const std::uint8_t *bytes, std::size_t length);
QELStatus qelKeyObjReplacePacket(QELKeyObject *object, const std::uint8_t *bytes,
                                 std::size_t length);
bool qelKeyObjExpiresWithin(QELKeyObject *object, std::uint32_t from, std::uint32_t until);
// Some live key, live child or live grandchild expires in [from, until).
bool qelKeyDBAnyExpiryWithin(QELKeyDB *db, std::uint32_t from, std::uint32_t until);
// Some live key whose axiomatic mark is kept and may come back at `now`:
// not revoked, and not read expired with its expiry reached (a ring written
// with the clock later than now, or while nothing bound the key).
bool qelKeyDBAnyAxiomaticMarkDue(QELKeyDB *db, std::uint32_t now);
// For every ID of the array (bytes / 8 service object IDs) that the object-ID
// map knows, the object and everything below it are marked not loaded; the
// array (a block of the database's context) is freed.
QELStatus qelKeyDBMarkObjectsNotLoaded(QELKeyDB *db, std::uint64_t *array, std::size_t bytes);
// The object is a service client's; its service reference, loaded or not.
bool qelKeyObjIsRemote(QELKeyObject *object);
std::uint64_t qelKeyObjServiceRef(QELKeyObject *object);
// One reference more or less (not below 0) on the object's cached packet.
void qelRawPacketAddRef(QELKeyObject *object);
void qelRawPacketRelease(QELKeyObject *object);

// ---- packets and their parts -------------------------------------------------------------
struct QELPublicKeyObject;
struct QELSecretKeyObject;
struct QELKeySet;

// The first body octet of a key packet (2, 3 or 4); 0 without a packet.
std::uint8_t qelKeyObjKeyVersion(QELKeyObject *key);
// The key material after the algorithm octet (secret parts included for a
// secret packet); null without a packet or for a body too short.
const std::uint8_t *qelKeyObjKeyMaterial(QELKeyObject *key, std::size_t *outLength);
const std::uint8_t *qelUserIDText(QELKeyObject *userID, std::size_t *outLength);
// The data of the index-th attribute subpacket; for a plain user ID status
// QELError_BadParams and null.
const std::uint8_t *qelUserIDAttribute(QELKeyObject *userID, std::uint32_t index,
                                       std::uint8_t *outType, std::uint32_t *outLength,
                                       QELStatus *outStatus);
std::uint32_t qelUserIDAttributeCount(QELKeyObject *userID);
// The DER certificate a signature carries; null when it carries none.
const std::uint8_t *qelKeyObjSigX509Data(QELKeyObject *sig, std::size_t *outLength);

// ---- fingerprints --------------------------------------------------------------------------
// Each answers the digest length (20, 16, 20) or a negative status.
QELStatus qelKeyObjFingerprint(QELKeyObject *key, std::uint8_t out[20]);
QELStatus qelKeyObjFingerprintV3(QELKeyObject *key, std::uint8_t out[16]);
QELStatus qelKeyObjMaterialFingerprint(QELKeyObject *key, std::uint8_t out[20]);
QELKeyObject *qelKeyDBFindKeyByFingerprint(QELKeyDB *db, const std::uint8_t fingerprint[20]);
// The key a certificate's key of these public numbers (their digest, as
// qelKeyObjMaterialFingerprint gives it) joins, the certificate giving its
// key the creation time `creation`: the key of those numbers created then,
// else an OpenPGP key of them (qelKeyMaterialIndexFindForCertificate).
QELKeyObject *qelKeyDBFindKeyForCertificate(QELKeyDB *db, const std::uint8_t fingerprint[20], std::uint32_t creation);
// The live key or subkey with this version 4 fingerprint, looked for among
// the keys of its key ID alone (a stranger may share the ID); null when the
// database holds none.
QELKeyObject *qelKeyDBKeyWithFingerprint(QELKeyDB *db, const std::uint8_t fingerprint[20]);

// ---- signers and navigation --------------------------------------------------------------------
[[nodiscard]] QELStatus qelSigGetSignerID(QELKeyObject *sig, QELKeyID *outID);
[[nodiscard]] QELStatus qelSigFindSigner(QELKeyObject *sig, QELKeyDB *db, QELKeyObject **outKey);
// The object itself for a user ID, its parent for a signature on one, else null.
QELKeyObject *qelKeyObjUserID(QELKeyObject *object);

// The key-object code is split by concern; the rest of the key layer sees
// it through this one header.
#include "qelKeyBuildInternal.h"
#include "qelKeyIDIndexInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySelfSigInternal.h"
