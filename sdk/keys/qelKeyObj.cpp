// Key objects: the node tree and its info blocks, the accessors over them,
// cached packets and their parts, fingerprints, the delete mark, the signer
// chains and the navigation from any object to its key, database and signer.
#include "qelKeyObjInternal.h"
#include "qelKeyMaterialIndexInternal.h"

#include "qelAVLTreeInternal.h"
#include "qelContextInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyChildIndexInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelMemPoolInternal.h"
#include "qelMemory.h"
#include "qelPacketTypesInternal.h"
#include "qelPassCachInternal.h"
#include "qelPkAlgInternal.h"
#include "qelRegexInternal.h"
#include "qelSHA1Internal.h"
#include "qelSigPacketReaderInternal.h"
#include "qelSymmetricCipherInternal.h"
#include "qelTrustPropInternal.h"
#include "qelTimeDate.h"
#include "qelWipe.h"
#include "qelTimeDateInternal.h"
#include "qelTokenInternal.h"
#include "qelUserIDIndexInternal.h"
#include "qelX509FactsInternal.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::Tag;
using qel::packet::isKeySignatureClass;

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;


// Fetches the info block of a node mirrored from the service. When the fetch
// fails the node still gets a zeroed block (its reference kept in the first
// word), so readers never meet a missing block, and the database's last error
// tells why.
void ensureLoaded(QELKeyObject *o)
{
    if (!(o->flags & QELKeyObjFlag_NotLoaded))
        return;
    QELKeyDB *db = qelKeyObjKeyDB(o);
    u64 ref = reinterpret_cast<std::uintptr_t>(o->info);
    void *block = db ? qelMemPoolAlloc(&db->objectPool, u32(qelKeyObjInfoSize(qelKeyObjTypeOfFlags(o->flags))), 8)
                     : nullptr;
    if (block == nullptr) {
        static thread_local QELKeyInfo scratch; // large enough for every type
        scratch = QELKeyInfo{};
        block = &scratch;
    } else {
        std::memset(block, 0, qelKeyObjInfoSize(qelKeyObjTypeOfFlags(o->flags)));
    }
    std::memcpy(block, &ref, sizeof ref);
    // The node still holds its reference while the service fills the block.
    QELStatus s = qelKeysService().keyObjFetchInfo(o, block, qelKeyObjInfoSize(qelKeyObjTypeOfFlags(o->flags)));
    if (qelKeyObjTypeOfFlags(o->flags) == QELObjectType_CRL) {
        // A CRL the service holds valid for another key than the one it is
        // held under names that key in the service's memory: here it reads
        // as the key it is held under found it.
        auto *ci = static_cast<QELCRLInfo *>(block);
        if (ci->signer != nullptr) {
            ci->signer = nullptr;
            ci->state = QELSigState_Checked;
        }
    }
    o->info = block;
    o->flags &= ~QELKeyObjFlag_NotLoaded;
    if (db && s != QELError_NoErr)
        db->lastError = s;
}

} // namespace

// ---- type and state -------------------------------------------------------------------

bool qelKeyObjIsKeyDBRecord(const void *p) { return p != nullptr && *static_cast<const u32 *>(p) == QELKeyDBMagic; }

bool qelKeyObjIsValid(const QELKeyObject *o) { return o != nullptr && o->magic == QELKeyObjectMagic; }
int qelKeyObjType(const QELKeyObject *o) { return qelKeyObjTypeOfFlags(o->flags); }
bool qelKeyObjIsKey(const QELKeyObject *o) { return qelKeyObjIsValid(o) && qelKeyObjType(o) == QELObjectType_Key; }
bool qelKeyObjIsSubKey(const QELKeyObject *o) { return qelKeyObjIsValid(o) && qelKeyObjType(o) == QELObjectType_SubKey; }
bool qelKeyObjIsUserID(const QELKeyObject *o) { return qelKeyObjIsValid(o) && qelKeyObjType(o) == QELObjectType_UserID; }
bool qelKeyObjIsSignature(const QELKeyObject *o) { return qelKeyObjIsValid(o) && qelKeyObjType(o) == QELObjectType_Signature; }
bool qelKeyObjTypeIsSubKey(const QELKeyObject *o) { return qelKeyObjType(o) == QELObjectType_SubKey; }
void *qelKeyObjParent(const QELKeyObject *o) { return o->parent; }
bool qelKeyObjIsDeleted(const QELKeyObject *o) { return o != nullptr && (o->flags & QELKeyObjFlag_Deleted); }
bool qelKeyObjIsPlaceholder(const QELKeyObject *o) { return o != nullptr && (o->flags & QELKeyObjFlag_Placeholder); }
bool qelKeyObjIsX509NameEntry(const QELKeyObject *o) { return o != nullptr && (o->flags & QELKeyObjFlag_X509Name); }

QELKeyDB *qelKeyObjKeyDB(const QELKeyObject *o)
{
    // A tree is at most three levels deep; the bound guards against a
    // corrupted parent chain.
    const void *p = o;
    for (int depth = 0; depth < 8 && p != nullptr; ++depth) {
        if (qelKeyObjIsKeyDBRecord(p))
            return static_cast<QELKeyDB *>(const_cast<void *>(p));
        p = static_cast<const QELKeyObject *>(p)->parent;
    }
    return nullptr;
}

QELContext *qelKeyObjContext(const QELKeyObject *o)
{
    QELKeyDB *db = qelKeyObjKeyDB(o);
    return db ? db->context : nullptr;
}

QELKeyObject *qelKeyObjTopKey(QELKeyObject *o)
{
    for (int depth = 0; depth < 8 && o != nullptr; ++depth) {
        if (qelKeyObjIsKeyDBRecord(o->parent))
            return o;
        o = static_cast<QELKeyObject *>(o->parent);
    }
    return nullptr;
}

// ---- info blocks -----------------------------------------------------------------------

void *qelKeyObjLoadInfo(QELKeyObject *o)
{
    ensureLoaded(o);
    return o->info;
}

void **qelKeyObjPacketSlot(QELKeyObject *o)
{
    auto *info = static_cast<u8 *>(qelKeyObjInfo(o));
    int t = qelKeyObjType(o);
    return reinterpret_cast<void **>(info + ((t == QELObjectType_Key || t == QELObjectType_SubKey) ? 32 : 8));
}

const u8 *qelKeyObjRawPacket(QELKeyObject *o, std::size_t *outLength)
{
    *outLength = 0;
    if (qelKeyObjIsX509NameEntry(o))
        return nullptr;
    auto *raw = static_cast<QELRawPacket *>(*qelKeyObjPacketSlot(o));
    if (raw == nullptr)
        return nullptr;
    *outLength = std::size_t(raw->length);
    return raw->bytes;
}

// ---- keys ------------------------------------------------------------------------------

bool qelKeyObjIsSecret(QELKeyObject *k) { return (qelKeyObjKeyInfo(k)->infoFlags & QELKeyInfo_SecretAny) != 0; }
bool qelKeyObjIsV3(QELKeyObject *k) { return (qelKeyObjKeyInfo(k)->infoFlags & QELKeyInfo_V3) != 0; }
bool qelKeyObjIsOnToken(QELKeyObject *k) { return (qelKeyObjKeyInfo(k)->infoFlags & QELKeyInfo_OnToken) != 0; }
bool qelKeyObjIsRevoked(QELKeyObject *k) { return (qelKeyObjKeyInfo(k)->trust & QELKeyTrust_Revoked) != 0; }
bool qelKeyObjIsDisabled(QELKeyObject *k) { return (qelKeyObjKeyInfo(k)->trust & QELKeyTrust_Disabled) != 0; }
bool qelKeyObjIsAxiomatic(QELKeyObject *k) { return (qelKeyObjKeyInfo(k)->trust & QELKeyTrust_Axiomatic) != 0; }
void qelKeyObjSetDisabled(QELKeyObject *k) { qelKeyObjKeyInfo(k)->trust |= QELKeyTrust_Disabled; }
void qelKeyObjClearDisabled(QELKeyObject *k) { qelKeyObjKeyInfo(k)->trust &= u8(~QELKeyTrust_Disabled); }

void qelKeyObjSetOwnerTrustLevel(QELKeyObject *k, u8 level)
{
    QELKeyInfo *i = qelKeyObjKeyInfo(k);
    level &= QELKeyTrust_LevelMask;
    // A retired key reads retired until the retirement is lifted, and then
    // the level given meanwhile.
    if (qelKeyObjIsRetired(k)) {
        i->keptLevel = u8(QELKeyLevel_Kept | level);
        return;
    }
    // An axiomatic mark kept while the key starts no path (nothing binds
    // it now) is the user's older word: the level given now replaces it,
    // as it would the mark of a key read retired.
    i->keptLevel = 0;
    if (qelKeyObjOwnerTrustLevel(k) == level)
        return;
    i->trust = u8((i->trust & ~QELKeyTrust_LevelMask) | level);
}

u8 qelKeyObjTrustLevel(QELKeyObject *k)
{
    QELKeyInfo *i = qelKeyObjKeyInfo(k);
    u8 a = i->trust & QELKeyTrust_LevelMask, b = i->trustSigTrust & QELKeyTrust_LevelMask;
    return a > b ? a : b;
}

namespace {
void setUserIDOwnerTrust(QELKeyObject *key, u8 value)
{
    for (QELKeyObject *c = key->firstChild; c; c = c->next)
        if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_UserID)
            qelKeyObjUserIDInfo(c)->ownerTrust = value;
}
} // namespace

void qelKeyObjSetAxiomatic(QELKeyObject *k)
{
    QELKeyInfo *i = qelKeyObjKeyInfo(k);
    if (!qelKeyObjIsSecret(k))
        return;
    // The revoked mark is what the last settling found: signatures read
    // since (a newer direct-key signature that no longer names the revoker,
    // a revocation taken out) may have lifted it. A key refused on a mark
    // the data held no longer bears would stay refused once the mark goes.
    if (qelKeyObjIsRevoked(k) && (qelKeySettleRevocations(k, nullptr) != QELError_NoErr || qelKeyObjIsRevoked(k)))
        return;
    i->trust |= QELKeyTrust_Axiomatic | QELKeyTrust_LevelMask;
    // An expired key reads not axiomatic until its expiry is lifted, and
    // then as the user left it.
    if (qelKeyObjIsRetired(k))
        i->keptLevel = u8(QELKeyLevel_Kept | QELKeyLevel_Axiomatic | QELKeyTrust_LevelMask);
    setUserIDOwnerTrust(k, 255);
}

void qelKeyObjClearAxiomatic(QELKeyObject *k)
{
    QELKeyInfo *i = qelKeyObjKeyInfo(k);
    i->trust &= u8(~(QELKeyTrust_Axiomatic | QELKeyTrust_LevelMask));
    if (i->keptLevel & QELKeyLevel_Kept) // nor once a retirement is lifted
        i->keptLevel = qelKeyObjIsRetired(k) ? QELKeyLevel_Kept : 0;
    setUserIDOwnerTrust(k, 253);
}

void qelKeyObjMarkOnToken(QELKeyObject *k)
{
    qelKeyObjKeyInfo(k)->infoFlags |= QELKeyInfo_OnToken;
    qelKeyObjSetAxiomatic(k);
}

void qelKeyObjClearOnToken(QELKeyObject *k)
{
    QELKeyInfo *i = qelKeyObjKeyInfo(k);
    i->infoFlags &= ~QELKeyInfo_OnToken;
    if ((i->infoFlags & QELKeyInfo_SecretInRing) == 0)
        qelKeyObjClearAxiomatic(k);
    i->tokenSlot = 0;
}

QELStatus qelKeyUnsetAxiomaticLocal(QELKeyObject *k)
{
    if (!qelKeyObjIsKey(k) || !(qelKeyObjIsAxiomatic(k) || qelKeyObjIsAxiomaticKept(k)))
        return QELError_BadParams;
    qelKeyObjClearAxiomatic(k);
    qelKeyDBMarkChanged(qelKeyObjKeyDB(k), true);
    return QELError_NoErr;
}

std::uint16_t qelKeyTrustValue(QELKeyObject *k)
{
    return qelTrustValueFromProbability(qelKeyTrustProbability(k));
}

u32 qelKeyObjCreation(QELKeyObject *k) { return qelKeyObjKeyInfo(k)->creation; }
u32 qelKeyObjBits(QELKeyObject *k) { return qelKeyObjKeyInfo(k)->bits; }

namespace {
// a + b in 64 bits, kept within the 32-bit time range.
u32 saturatingTime(u64 a, u64 b)
{
    u64 sum = a + b;
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(sum);
}
} // namespace

u32 qelKeyObjExpiration(QELKeyObject *k)
{
    QELKeyInfo *i = qelKeyObjKeyInfo(k);
    if (i->creation == 0 || (i->validityDays == 0 && i->validitySeconds == 0))
        return 0;
    if (i->validitySeconds != 0)
        return saturatingTime(i->creation, i->validitySeconds);
    return saturatingTime(i->creation, u64(i->validityDays) * 86400u);
}

bool qelKeyObjHasExpired(QELKeyObject *k, u32 now)
{
    const u32 e = qelKeyObjExpiration(k);
    return e != 0 && e <= now;
}

void qelKeyObjSetValiditySeconds(QELKeyObject *k, u64 seconds)
{
    QELKeyInfo *i = qelKeyObjKeyInfo(k);
    seconds = seconds > 0xFFFFFFFFu ? 0xFFFFFFFFu : seconds;
    // Less than a day must never read as "never expires".
    const u64 days = (seconds + 86399) / 86400;
    i->validityDays = std::uint16_t(days > 0xFFFF ? 0xFFFF : days);
    i->validitySeconds = u32(seconds);
}

QELStatus qelKeyObjFirstSubKey(QELKeyObject *key, QELKeyObject **out)
{
    if (out == nullptr)
        return QELError_BadParams;
    *out = nullptr;
    if (key == nullptr)
        return QELError_ItemNotFound;
    for (QELKeyObject *c = key->firstChild; c; c = c->next)
        if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_SubKey) {
            *out = c;
            return QELError_NoErr;
        }
    return QELError_ItemNotFound;
}

// ---- user IDs and signatures ------------------------------------------------------------

bool qelUserIDIsAttribute(QELKeyObject *u) { return (qelKeyObjUserIDInfo(u)->flags & QELUserIDFlag_Attribute) != 0; }
u8 qelSigType(QELKeyObject *s) { return qelKeyObjSigInfo(s)->type; }
u32 qelSigCreation(QELKeyObject *s) { return qelKeyObjSigInfo(s)->creation; }
u32 qelSigExpiration(QELKeyObject *s)
{
    QELSigInfo *i = qelKeyObjSigInfo(s);
    if (i->creation == 0 || i->expiration == 0)
        return 0;
    return saturatingTime(i->creation, i->expiration);
}
namespace {
thread_local QELCheckOverlay *t_overlay = nullptr;
} // namespace

QELCheckOverlay::QELCheckOverlay(QELKeyDB *db) : db_(db), outer_(t_overlay) { t_overlay = this; }

QELCheckOverlay::~QELCheckOverlay() { t_overlay = outer_; }

QELCheckOverlay *QELCheckOverlay::over(QELKeyObject *sig)
{
    if (t_overlay == nullptr)
        return nullptr;
    const QELKeyDB *db = qelKeyObjKeyDB(sig);
    for (QELCheckOverlay *o = t_overlay; o != nullptr; o = o->outer_)
        if (o->db_ == db)
            return o;
    return nullptr;
}

std::uint8_t QELCheckOverlay::stateOf(QELKeyObject *sig)
{
    for (const QELCheckOverlay *o = t_overlay; o != nullptr; o = o->outer_)
        if (const auto at = o->states_.find(sig); at != o->states_.end())
            return at->second.state;
    return qelKeyObjSigInfo(sig)->state;
}

QELKeyObject *QELCheckOverlay::signerOf(QELKeyObject *sig)
{
    for (const QELCheckOverlay *o = t_overlay; o != nullptr; o = o->outer_)
        if (const auto at = o->states_.find(sig); at != o->states_.end())
            return at->second.signer;
    return qelKeyObjSigInfo(sig)->signer;
}

bool qelSigIsChecked(QELKeyObject *s) { return (QELCheckOverlay::stateOf(s) & QELSigState_Checked) != 0; }
bool qelSigIsValid(QELKeyObject *s) { return (QELCheckOverlay::stateOf(s) & QELSigState_Valid) != 0; }
QELKeyObject *qelSigSigner(QELKeyObject *s) { return QELCheckOverlay::signerOf(s); }
QELKeyObject *qelSigSignerKey(QELKeyObject *s)
{
    QELKeyObject *signer = qelSigSigner(s);
    return qelKeyObjIsLive(signer) && qelKeyObjType(signer) == QELObjectType_Key ? signer : nullptr;
}
bool qelSigIsSelfSig(QELKeyObject *s) { return qelSigSigner(s) != nullptr && qelSigSigner(s) == qelKeyObjTopKey(s); }

bool qelSigIsRevoked(QELKeyObject *s)
{
    QELSigInfo *i = qelKeyObjSigInfo(s);
    if (!qelSigIsRevocable(s))
        return false;
    if (qelSigIsRevokedByCRL(s))
        return true;
    auto *parent = static_cast<QELKeyObject *>(s->parent);
    for (QELKeyObject *c = parent->firstChild; c; c = c->next) {
        if (c == s || !qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_Signature)
            continue;
        QELSigInfo *o = qelKeyObjSigInfo(c);
        if (o->signer == i->signer && qelSigIsValid(c) && o->type == octet(SigType::CertificationRevocation) && o->creation >= i->creation)
            return true;
    }
    return false;
}

int qelSigStatusCode(QELKeyObject *s)
{
    const QELSigInfo *i = qelKeyObjSigInfo(s);
    if (i->signer == nullptr)
        return 8;
    if ((i->state & QELSigState_Checked) == 0)
        return 11;
    if ((i->state & QELSigState_Valid) == 0)
        return 13;
    return i->state & 0x07;
}

std::uint16_t qelSigSignerTrustValue(QELKeyObject *s)
{
    QELKeyObject *signer = qelSigSigner(s);
    if (signer == nullptr || qelKeyObjIsRevoked(signer))
        return 0;
    return qelKeyTrustValue(signer);
}

std::uint8_t qelUserIDValidityLevel(QELKeyObject *u)
{
    QELKeyObject *key = qelKeyObjTopKey(u);
    if (qelKeyObjIsRevoked(key))
        return 1;
    return qelKeyObjIsAxiomatic(key) ? 3 : qelUserIDNameTrust(u);
}

std::uint16_t qelUserIDValidityValue(QELKeyObject *u)
{
    QELKeyObject *key = qelKeyObjTopKey(u);
    if (qelKeyObjIsRevoked(key))
        return 0;
    return qelKeyObjIsAxiomatic(key) ? QELTrustValue_Certain : qelTrustByteToValue(qelKeyObjUserIDInfo(u)->validity);
}

std::uint16_t qelUserIDOwnerTrustValue(QELKeyObject *u) { return qelTrustByteToValue(qelKeyObjUserIDInfo(u)->ownerTrust); }

void qelUserIDSetOwnerTrust(QELKeyObject *u, std::uint16_t value)
{
    const u8 byte = qelTrustValueToByte(value);
    QELUserIDInfo *i = qelKeyObjUserIDInfo(u);
    if (i->ownerTrust != byte)
        i->ownerTrust = byte;
}

bool qelUserIDHasSelfCert(QELKeyObject *u, bool requireChecked)
{
    QELKeyObject *key = qelKeyObjTopKey(u);
    // The first candidate asks its siblings; once one proves revoked, the
    // rest ask what one walk gathered (a user ID with many revoked
    // self-certifications would otherwise cost their square).
    std::optional<QELSiblingSigs> siblings;
    bool gather = false;
    for (QELKeyObject *c = u->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLiveSignature(c) || qelSigSigner(c) != key || !isKeySignatureClass(qelSigType(c)))
            continue;
        const bool counts = qelSigIsValid(c) || (!requireChecked && !qelSigIsChecked(c));
        if (!counts)
            continue;
        if (gather && !siblings) {
            try {
                siblings.emplace(u);
            } catch (const std::bad_alloc &) {
                gather = false; // each asks its siblings
            }
        }
        if (!(siblings ? siblings->isRevoked(c) : qelSigIsRevoked(c)))
            return true;
        gather = true;
    }
    return false;
}

bool qelSigIsSuperseded(QELKeyObject *s)
{
    QELSigInfo *i = qelKeyObjSigInfo(s);
    if (!qelSigIsRevocable(s) || !qelKeyObjIsLive(i->signer) ||
        qelKeyObjType(i->signer) != QELObjectType_Key)
        return false;
    auto *parent = static_cast<QELKeyObject *>(s->parent);
    if (qelKeyObjIsKeyDBRecord(parent))
        return false;
    for (QELKeyObject *c = parent->firstChild; c; c = c->next) {
        if (c == s || !qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_Signature)
            continue;
        QELSigInfo *o = qelKeyObjSigInfo(c);
        if (o->signer == i->signer && qelSigIsValid(c) &&
            (o->type & 0xF0) == (i->type & 0xF0) && o->creation > i->creation)
            return true;
    }
    return false;
}

namespace {
std::uint64_t classKey(const QELKeyObject *signer, u8 type)
{
    return (std::uint64_t(reinterpret_cast<std::uintptr_t>(signer)) << 4) | (type >> 4);
}
} // namespace

QELSiblingSigs::QELSiblingSigs(QELKeyObject *parent)
{
    for (QELKeyObject *c = parent->firstChild; c; c = c->next) {
        if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_Signature)
            continue;
        QELSigInfo *o = qelKeyObjSigInfo(c);
        BySigner &b = bySigner_[o->signer];
        if (!qelSigIsValid(c))
            continue;
        if (b.newestValid == nullptr || o->creation > qelKeyObjSigInfo(b.newestValid)->creation)
            b.newestValid = c;
        const auto [at, made] = newestByClass_.try_emplace(classKey(o->signer, o->type), o->creation);
        if (!made && o->creation > at->second)
            at->second = o->creation;
        if (o->type != octet(SigType::CertificationRevocation))
            continue;
        if (!b.revocation || o->creation > b.newestRevocation) {
            b.revocation = true;
            b.newestRevocation = o->creation;
            b.newestRevocationSig = c;
        } else if (o->creation == b.newestRevocation) {
            b.newestRevocationSig = nullptr;
        }
    }
}

bool QELSiblingSigs::isRevoked(QELKeyObject *sig, bool byCRL) const
{
    if (!qelSigIsRevocable(sig))
        return false;
    if (byCRL && qelSigIsRevokedByCRL(sig))
        return true;
    QELSigInfo *i = qelKeyObjSigInfo(sig);
    const auto it = bySigner_.find(i->signer);
    // A revocation made in the same second as the signature wins the tie
    // (one revokes no other signature than itself).
    if (it == bySigner_.end() || !it->second.revocation || it->second.newestRevocation < i->creation)
        return false;
    return it->second.newestRevocation > i->creation || it->second.newestRevocationSig != sig;
}

bool QELSiblingSigs::isNewestBySigner(QELKeyObject *sig) const
{
    const auto it = bySigner_.find(qelKeyObjSigInfo(sig)->signer);
    return it != bySigner_.end() && it->second.newestValid == sig;
}

bool QELSiblingSigs::hasSigner(const QELKeyObject *signer) const { return bySigner_.count(signer) != 0; }

bool QELSiblingSigs::isSuperseded(QELKeyObject *sig) const
{
    QELSigInfo *i = qelKeyObjSigInfo(sig);
    if (!qelSigIsRevocable(sig) || !qelKeyObjIsLive(i->signer) || qelKeyObjType(i->signer) != QELObjectType_Key ||
        qelKeyObjIsKeyDBRecord(sig->parent))
        return false;
    // A newer one of the class is another signature than this.
    const auto it = newestByClass_.find(classKey(i->signer, i->type));
    return it != newestByClass_.end() && it->second > i->creation;
}

// ---- object-wide -----------------------------------------------------------------------------

void qelKeyObjClearTrust(QELKeyObject *o)
{
    switch (qelKeyObjType(o)) {
    case QELObjectType_Key: case QELObjectType_SubKey: {
        QELKeyInfo *i = qelKeyObjKeyInfo(o);
        i->trust = 0;
        i->trustSigTrust = 0;
        break;
    }
    case QELObjectType_UserID: {
        // As a user ID new to the database: a key step that brings it back
        // revives this node, and an owner trust of "none" here would lower
        // the owner trust the user gave its key (the least of what its
        // user IDs state).
        QELUserIDInfo *i = qelKeyObjUserIDInfo(o);
        i->validity = i->ownerTrust = QELTrustByte_Undefined;
        i->nameTrust = 0;
        i->confidence = 0;
        break;
    }
    case QELObjectType_Signature: qelKeyObjSigInfo(o)->state = 0; break;
    case QELObjectType_CRL:
        qelKeyObjCRLInfo(o)->state = 0;
        qelKeyObjCRLInfo(o)->signer = nullptr;
        break;
    default: qelKeyObjOtherInfo(o)->trust = 0; break;
    }
}

namespace {
// The unlocked objects the context keeps of a key or subkey that goes go
// with it (wiped).
void dropKeptUnlocked(QELKeyObject *o, bool remote)
{
    if (remote || !qelKeyObjIsKeyOrSubKey(o))
        return;
    QELContext *context = qelKeyObjContext(o);
    const QELKeyInfo *info = qelKeyObjKeyInfo(o);
    if (context != nullptr)
        qelPassCacheDropUnlockedKey(context, qelPassCacheKeyRefFrom(info->algorithm, info->keyID));
}

void markOneDeleted(QELKeyObject *o, bool remote)
{
    // What the CRL checks keep follows: a CRL gone, or certificates (a
    // key's going takes its issuer from those it issued).
    if (!remote) {
        const int type = qelKeyObjType(o);
        if (type == QELObjectType_CRL)
            qelX509FactsNoteCRL(qelKeyObjKeyDB(o), o);
        else if (qelKeyObjIsKeyOrSubKey(o) || (type == QELObjectType_Signature && qelKeyObjSigIsX509(o)))
            qelX509FactsNoteCertificates(qelKeyObjKeyDB(o));
    }
    dropKeptUnlocked(o, remote);
    o->flags |= QELKeyObjFlag_Deleted;
    o->userValue = nullptr;
    if (remote)
        qelKeyObjMarkNotLoaded(o, false);
    else
        qelKeyObjClearTrust(o);
}
} // namespace

QELStatus qelKeyObjMarkDeleted(QELKeyObject *o)
{
    QELKeyDB *db = qelKeyObjKeyDB(o);
    // A step under way keeps each node first, so that it can take the
    // removal back.
    bool kept = qelKeyDBUndoKeep(o);
    for (QELKeyObject *c = o->firstChild; c != nullptr && kept; c = c->next) {
        if (!qelKeyObjIsLive(c))
            continue;
        kept = qelKeyDBUndoKeep(c);
        for (QELKeyObject *g = c->firstChild; g != nullptr && kept; g = g->next)
            kept = !qelKeyObjIsLive(g) || qelKeyDBUndoKeep(g);
    }
    if (!kept)
        return QELError_OutOfMemory;
    qelKeyDBTreeChanged(db);
    // A signature (or what it was on) taken out: validities are worked out
    // again without it (a ring read settles its database's trust after).
    if (qelKeyObjIsLive(o))
        qelKeyDBMarkTrustStale(db, o);
    bool remote = db != nullptr && db->serviceRef != 0;
    // Collect first: the mark makes the descendants non-live.
    for (QELKeyObject *c = o->firstChild; c; c = c->next) {
        if (!qelKeyObjIsLive(c))
            continue;
        for (QELKeyObject *g = c->firstChild; g; g = g->next)
            if (qelKeyObjIsLive(g))
                markOneDeleted(g, remote);
        markOneDeleted(c, remote);
    }
    markOneDeleted(o, remote);
    // A key kept as read goes with the unlisted public copy read beside it:
    // its whole body begins the secret packet's body.
    if (db != nullptr && qelKeyObjIsOpaque(o) && qelKeyObjIsFromSecretRing(o) && qelKeyObjIsKeyDBRecord(o->parent)) {
        const std::span<const u8> sec = qelKeyObjPacketBody(o);
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
            if (k == o || !qelKeyObjIsOpaque(k) || qelKeyObjIsFromSecretRing(k) || qelKeyObjIsDeleted(k))
                continue;
            const std::span<const u8> pub = qelKeyObjPacketBody(k);
            if (!pub.empty() && sec.size() > pub.size() && std::memcmp(sec.data(), pub.data(), pub.size()) == 0) {
                if (!qelKeyDBUndoKeep(k))
                    return QELError_OutOfMemory;
                k->flags |= QELKeyObjFlag_Deleted;
            }
        }
    }
    return QELError_NoErr;
}

void qelKeyObjMarkNotLoaded(QELKeyObject *o, bool recursive)
{
    qelKeyDBTreeChanged(qelKeyObjKeyDB(o));
    if (!(o->flags & QELKeyObjFlag_NotLoaded)) {
        u64 ref = 0;
        std::memcpy(&ref, o->info, sizeof ref);
        o->flags |= QELKeyObjFlag_NotLoaded;
        o->info = reinterpret_cast<void *>(static_cast<std::uintptr_t>(ref));
    }
    if (recursive && qelKeyObjType(o) != QELObjectType_Signature)
        for (QELKeyObject *c = o->firstChild; c; c = c->next)
            qelKeyObjMarkNotLoaded(c, true);
}

void qelKeyObjPushSigner(QELKeyObject *sig)
{
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    if (si->signer == nullptr)
        return;
    QELKeyInfo *ki = qelKeyObjKeyInfo(si->signer);
    si->prevBySigner = nullptr;
    si->nextBySigner = ki->firstSig;
    if (ki->firstSig != nullptr)
        qelKeyObjSigInfo(ki->firstSig)->prevBySigner = sig;
    ki->firstSig = sig;
    si->chained = 1;
}

bool qelKeyObjMoveSigner(QELKeyObject *sig, QELKeyObject *signer)
{
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    if (si->signer == signer)
        return true;
    if (!qelKeyDBUndoKeep(sig) || !qelKeyDBUndoRechain(qelKeyObjKeyDB(sig)))
        return false;
    // Out of the chain it is on (the one of the signer recorded: the chains
    // follow every change of the record), at no cost per other signature.
    if (si->chained && si->signer != nullptr) {
        QELKeyObject *prev = si->prevBySigner, *next = si->nextBySigner;
        QELKeyInfo *ki = qelKeyObjKeyInfo(si->signer);
        if (prev != nullptr)
            qelKeyObjSigInfo(prev)->nextBySigner = next;
        else if (ki->firstSig == sig)
            ki->firstSig = next;
        if (next != nullptr)
            qelKeyObjSigInfo(next)->prevBySigner = prev;
    }
    si->prevBySigner = si->nextBySigner = nullptr;
    si->chained = 0;
    si->signer = signer;
    qelKeyObjPushSigner(sig);
    return true;
}

void qelKeyObjUnlinkChild(QELKeyObject *node)
{
    auto *parent = static_cast<QELKeyObject *>(node->parent);
    qelKeyDBTreeChanged(qelKeyObjKeyDB(parent));
    qelChildIndexForget(parent);
    for (QELKeyObject **slot = &parent->firstChild; *slot; slot = &(*slot)->next)
        if (*slot == node) {
            *slot = node->next;
            node->next = nullptr;
            return;
        }
}

namespace {
bool canSign(QELKeyObject *o)
{
    int t = qelKeyObjType(o);
    return t == QELObjectType_Key || t == QELObjectType_SubKey;
}

void clearChains(QELKeyObject *o)
{
    if (canSign(o) && !(o->flags & QELKeyObjFlag_NotLoaded))
        qelKeyObjKeyInfo(o)->firstSig = nullptr;
}

// A signature the chains are made again without, until it is pushed again
// (a signer whose chain is not cleared keeps its signatures on it).
void unchain(QELKeyObject *o)
{
    if (qelKeyObjType(o) != QELObjectType_Signature || (o->flags & QELKeyObjFlag_NotLoaded))
        return;
    QELSigInfo *si = qelKeyObjSigInfo(o);
    if (si->signer == nullptr || !(si->signer->flags & QELKeyObjFlag_NotLoaded))
        si->chained = 0;
}
} // namespace

void qelKeyDBRebuildSignerChains(QELKeyDB *db)
{
    // Every key object that can sign is in the key-ID index: walk it through
    // the top-level list (placeholders and name entries are on it too) and
    // the subkeys below.
    for (QELKeyObject *k = db->firstKey; k; k = k->next) {
        clearChains(k);
        for (QELKeyObject *c = k->firstChild; c; c = c->next) {
            clearChains(c);
            unchain(c);
            for (QELKeyObject *g = c->firstChild; g; g = g->next)
                unchain(g);
        }
    }
    for (QELKeyObject *k = db->firstKey; k; k = k->next) {
        if (!qelKeyObjIsLive(k))
            continue;
        for (QELKeyObject *c = k->firstChild; c; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            if (qelKeyObjType(c) == QELObjectType_Signature) {
                qelKeyObjPushSigner(c);
                continue;
            }
            for (QELKeyObject *g = c->firstChild; g; g = g->next)
                if (qelKeyObjIsLive(g) && qelKeyObjType(g) == QELObjectType_Signature)
                    qelKeyObjPushSigner(g);
        }
    }
}

QELRawPacket *qelKeyDBNewRawPacket(QELKeyDB *db, const u8 *bytes, std::size_t length)
{
    QELMemPool mark = db->objectPool;
    if (length > 0xFFFFFFFFu) {
        db->lastError = QELError_PacketTooLarge;
        return nullptr;
    }
    auto *raw = static_cast<QELRawPacket *>(qelMemPoolAlloc(&db->objectPool, sizeof(QELRawPacket), 8));
    auto *copy = raw ? static_cast<u8 *>(qelMemPoolAlloc(&db->objectPool, u32(length ? length : 1), 1))
                     : nullptr;
    if (copy == nullptr) {
        qelMemPoolRelease(&db->objectPool, &mark);
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    }
    if (length)
        std::memcpy(copy, bytes, length);
    raw->bytes = copy;
    raw->length = length;
    raw->refCount = 1;
    return raw;
}

QELStatus qelKeyObjReplacePacket(QELKeyObject *o, const u8 *bytes, std::size_t length)
{
    QELKeyDB *db = qelKeyObjKeyDB(o);
    auto *raw = static_cast<QELRawPacket *>(*qelKeyObjPacketSlot(o));
    if (raw == nullptr)
        return db ? db->lastError : QELError_BadParams;
    QELMemPool mark = db->objectPool;
    auto *copy = static_cast<u8 *>(qelMemPoolAlloc(&db->objectPool, u32(length ? length : 1), 1));
    if (copy == nullptr) {
        qelMemPoolRelease(&db->objectPool, &mark);
        db->lastError = QELError_OutOfMemory;
        return QELError_OutOfMemory;
    }
    std::memcpy(copy, bytes, length);
    qelKeyDBTreeChanged(db);
    // A child's index names it by its packet: its parent is read anew.
    if (o->parent != nullptr && !qelKeyObjIsKeyDBRecord(o->parent))
        qelChildIndexForget(static_cast<QELKeyObject *>(o->parent));
    // The pool keeps the old bytes until the database goes: a secret packet
    // (its old protection, or none) must not linger there that long.
    if (raw->bytes != nullptr)
        qelSecureWipe(raw->bytes, std::size_t(raw->length));
    raw->bytes = copy;
    raw->length = length;
    return QELError_NoErr;
}

bool qelKeyObjExpiresWithin(QELKeyObject *o, u32 from, u32 until)
{
    u32 e = 0;
    int t = qelKeyObjType(o);
    if (t == QELObjectType_Key || t == QELObjectType_SubKey)
        e = qelKeyObjExpiration(o);
    else if (t == QELObjectType_Signature)
        e = qelSigExpiration(o);
    return e != 0 && from <= e && e < until;
}

bool qelKeyDBAnyAxiomaticMarkDue(QELKeyDB *db, u32 now)
{
    for (QELKeyObject *key = db->firstKey; key != nullptr; key = key->next)
        if (qelKeyObjIsLive(key) && qelKeyObjIsAxiomaticKept(key) && !qelKeyObjIsRevoked(key) &&
            !(qelKeyObjIsExpiredMark(key) && qelKeyObjHasExpired(key, now)))
            return true;
    return false;
}

bool qelKeyDBAnyExpiryWithin(QELKeyDB *db, u32 from, u32 until)
{
    auto within = [from, until](QELKeyObject *o) { return qelKeyObjIsLive(o) && qelKeyObjExpiresWithin(o, from, until); };
    for (QELKeyObject *key = db->firstKey; key != nullptr; key = key->next) {
        if (!qelKeyObjIsLive(key))
            continue;
        if (within(key))
            return true;
        for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            if (within(c))
                return true;
            for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                if (within(g))
                    return true;
        }
    }
    return false;
}

QELStatus qelKeyDBMarkObjectsNotLoaded(QELKeyDB *db, std::uint64_t *array, std::size_t bytes)
{
    if (array == nullptr)
        return QELError_NoErr;
    if (db->objectIDMap != nullptr)
        for (std::size_t n = 0; n < bytes / sizeof *array; ++n) {
            void *found = nullptr;
            if (qelAVLFind(db->objectIDMap, std::int64_t(array[n]), &found) == QELError_NoErr && found != nullptr)
                qelKeyObjMarkNotLoaded(static_cast<QELKeyObject *>(found), true);
        }
    static_cast<void>(qelContextMemFree(db->context, array)); // the caller handed it over
    return QELError_NoErr;
}

bool qelKeyObjIsRemote(QELKeyObject *o)
{
    QELKeyDB *db = qelKeyObjKeyDB(o);
    return db != nullptr && qelKeyDBIsRemote(db);
}

std::uint64_t qelKeyObjServiceRef(QELKeyObject *o)
{
    if (o->flags & QELKeyObjFlag_NotLoaded)
        return static_cast<u64>(reinterpret_cast<std::uintptr_t>(o->info));
    u64 ref = 0;
    std::memcpy(&ref, o->info, sizeof ref);
    return ref;
}

void qelRawPacketAddRef(QELKeyObject *o)
{
    if (auto *raw = static_cast<QELRawPacket *>(*qelKeyObjPacketSlot(o)))
        ++raw->refCount;
}

void qelRawPacketRelease(QELKeyObject *o)
{
    if (auto *raw = static_cast<QELRawPacket *>(*qelKeyObjPacketSlot(o)); raw != nullptr && raw->refCount > 0)
        --raw->refCount;
}

// ---- packets and their parts -------------------------------------------------------------

std::span<const u8> qelKeyObjPacketBody(QELKeyObject *o)
{
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(o, &length);
    if (packet == nullptr)
        return {};
    return qel::packet::packetBody(packet, length);
}

u8 qelKeyObjKeyVersion(QELKeyObject *key)
{
    return qel::packet::keyBodyVersion(qelKeyObjPacketBody(key));
}

const u8 *qelKeyObjKeyMaterial(QELKeyObject *key, std::size_t *outLength)
{
    *outLength = 0;
    std::span<const u8> body = qelKeyObjPacketBody(key);
    if (body.empty())
        return nullptr;
    std::size_t at = qel::packet::keyAlgorithmOffset(qel::packet::keyBodyVersion(body)) + 1;
    if (body.size() < at)
        return nullptr;
    *outLength = body.size() - at;
    return body.data() + at;
}

const u8 *qelUserIDText(QELKeyObject *userID, std::size_t *outLength)
{
    if (outLength)
        *outLength = 0;
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(userID, &length);
    if (packet == nullptr)
        return nullptr;
    std::span<const u8> body = qel::packet::packetBody(packet, length);
    if (outLength)
        *outLength = body.size();
    return body.data();
}

const u8 *qelUserIDAttribute(QELKeyObject *userID, u32 index, u8 *outType, u32 *outLength,
                             QELStatus *outStatus)
{
    if (outType) *outType = 0;
    if (outLength) *outLength = 0;
    if (outStatus) *outStatus = QELError_NoErr;
    if (!qelKeyObjIsUserID(userID) || !qelUserIDIsAttribute(userID)) {
        if (outStatus) *outStatus = QELError_BadParams;
        return nullptr;
    }
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(userID, &length);
    u8 type = 0;
    u32 dataLength = 0;
    const u8 *data = packet ? qelUserAttributeGet(packet, length, index, &type, &dataLength) : nullptr;
    if (data == nullptr) {
        if (outStatus) *outStatus = QELError_ItemNotFound;
        return nullptr;
    }
    if (outType) *outType = type;
    if (outLength) *outLength = dataLength;
    return data;
}

u32 qelUserIDAttributeCount(QELKeyObject *userID)
{
    if (!qelKeyObjIsUserID(userID) || !qelUserIDIsAttribute(userID))
        return 0;
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(userID, &length);
    return packet ? qelUserAttributeCount(packet, length) : 0;
}

const u8 *qelKeyObjSigX509Data(QELKeyObject *sig, std::size_t *outLength)
{
    *outLength = 0;
    if (!qelKeyObjIsSignature(sig) || !qelKeyObjSigIsX509(sig))
        return nullptr;
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(sig, &length);
    u32 dataLength = 0;
    const u8 *data = packet ? qelSigPrivateSubpacketFind(packet, length, qel::packet::kPrivateX509Certificate, 0, &dataLength, nullptr,
                                                         nullptr, nullptr, nullptr)
                            : nullptr;
    if (data == nullptr || dataLength <= 3)
        return nullptr;
    *outLength = dataLength - 3;
    return data + 3;
}

// ---- fingerprints --------------------------------------------------------------------------

QELStatus qelKeyObjFingerprint(QELKeyObject *key, u8 out[20])
{
    std::memset(out, 0, 20);
    // A key kept as read has a version 4 fingerprint only as a version 4
    // public packet; what its secret packet holds is not known here.
    if (qelKeyObjIsOpaque(key)) {
        std::span<const u8> body = qelKeyObjPacketBody(key);
        std::size_t length = 0;
        const u8 *packet = qelKeyObjRawPacket(key, &length);
        const int tag = packet != nullptr ? qel::packet::tagOf(packet[0]) : -1;
        if (qel::packet::keyBodyVersion(body) != 4 || (tag != octet(Tag::PublicKey) && tag != octet(Tag::PublicSubkey)))
            return QELError_UnsupportedAlgorithm;
        qel::packet::qelKeyFingerprintV4(body.data(), body.size(), out);
        return 20;
    }
    // Hashed from the packet held, where a secret packet's public form is
    // the head of its body: a fingerprint needs no memory, so that no
    // look-up by fingerprint misses a key held because memory ran short.
    std::size_t length = 0;
    const u8 *packet = qelKeyObjIsKeyOrSubKey(key) ? qelKeyObjRawPacket(key, &length) : nullptr;
    if (packet == nullptr)
        return QELError_BadParams;
    std::span<const u8> body = qel::packet::packetBody(packet, length);
    int version = -1;
    if (const int tag = qel::packet::tagOf(packet[0]); tag == octet(Tag::SecretKey) || tag == octet(Tag::SecretSubkey)) {
        const std::size_t end = qel::packet::qelKeyPacketPublicLength(packet, length);
        const std::size_t header = qel::packet::qelPacketHeaderSize(packet, length);
        if (end <= header)
            return QELError_CorruptData;
        body = {packet + header, end - header};
        if (qelKeyObjKeyInfo(key)->infoFlags & QELKeyInfo_PublicV2)
            version = 2;
    }
    qel::packet::qelKeyFingerprintV4(body.data(), body.size(), out, version);
    return 20;
}

QELStatus qelKeyObjFingerprintV3(QELKeyObject *key, u8 out[16])
{
    std::memset(out, 0, 16);
    std::size_t length = 0;
    const u8 *packet = qelKeyObjIsKeyOrSubKey(key) ? qelKeyObjRawPacket(key, &length) : nullptr;
    if (packet == nullptr)
        return QELError_OutOfMemory;
    return qel::packet::qelKeyFingerprintV3(qelKeyObjContext(key), packet, length, out);
}

QELStatus qelKeyObjMaterialFingerprint(QELKeyObject *key, u8 out[20])
{
    std::memset(out, 0, 20);
    if (qelKeyObjIsOpaque(key))
        return QELError_UnsupportedAlgorithm; // its material is not read here
    // Read from the packet held, a secret packet as far as its public
    // numbers: no memory is asked, so that no look-up by key material
    // misses a key held because memory ran short.
    std::size_t length = 0;
    const u8 *packet = qelKeyObjIsKeyOrSubKey(key) ? qelKeyObjRawPacket(key, &length) : nullptr;
    if (packet == nullptr)
        return QELError_BadParams;
    const int tag = qel::packet::tagOf(packet[0]);
    qel::packet::KeyPacketInfo info;
    QELStatus s = qel::packet::qelKeyPacketParse(qelKeyObjContext(key), packet, length, &info,
                                                 tag == octet(Tag::SecretKey) || tag == octet(Tag::SecretSubkey));
    if (s < 0)
        return s;
    std::memcpy(out, info.materialDigest, 20);
    qelSecureWipe(&info, sizeof info);
    return 20;
}

QELKeyObject *qelKeyDBFindKeyByFingerprint(QELKeyDB *db, const u8 fingerprint[20])
{
    if (!qelKeyDBIsValid(db) || fingerprint == nullptr)
        return nullptr;
    // A database of this process looks its keys up in its index; one
    // mirrored from the service has no nodes of its own to index.
    if (!qelKeyDBIsRemote(db))
        return qelKeyMaterialIndexFind(db, fingerprint);
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
        if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key ||
            qelKeyObjKeyInfo(k)->digestByte != fingerprint[0])
            continue;
        u8 fpr[20];
        if (qelKeyObjMaterialFingerprint(k, fpr) == 20 && std::memcmp(fpr, fingerprint, 20) == 0)
            return k;
    }
    return nullptr;
}

QELKeyObject *qelKeyDBFindKeyForCertificate(QELKeyDB *db, const u8 fingerprint[20], std::uint32_t creation)
{
    if (!qelKeyDBIsValid(db) || fingerprint == nullptr)
        return nullptr;
    if (!qelKeyDBIsRemote(db))
        return qelKeyMaterialIndexFindForCertificate(db, fingerprint, creation);
    return qelKeyMaterialWalkForCertificate(db, fingerprint, creation);
}

QELKeyObject *qelKeyDBKeyWithFingerprint(QELKeyDB *db, const u8 fingerprint[20])
{
    if (!qelKeyDBIsValid(db) || fingerprint == nullptr)
        return nullptr;
    const u8 *id = fingerprint + 12;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k)) {
        if (!qelKeyObjIsLive(k) || qelKeyObjIsX509NameEntry(k) || !qelKeyObjIsKeyOrSubKey(k))
            continue;
        u8 fpr[20];
        if (qelKeyObjFingerprint(k, fpr) == 20 && std::memcmp(fpr, fingerprint, 20) == 0)
            return k;
    }
    return nullptr;
}

// ---- signers and navigation ------------------------------------------------------------------------

QELStatus qelSigGetSignerID(QELKeyObject *sig, QELKeyID *outID)
{
    if (outID != nullptr)
        *outID = QELKeyID{};
    if (outID == nullptr || !qelKeyObjIsSignature(sig))
        return QELError_BadParams;
    if (qelKeyObjIsDeleted(sig))
        return QELError_DeadKeyObject;
    qelSigGetSignerKeyID(sig, nullptr, outID);
    return QELError_NoErr;
}

QELStatus qelSigFindSigner(QELKeyObject *sig, QELKeyDB *db, QELKeyObject **outKey)
{
    *outKey = nullptr;
    QELKeyObject *signer = qelSigSigner(sig);
    if (qelKeyObjIsLive(signer) && qelKeyObjIsKeyOrSubKey(signer) && !qelKeyObjIsX509NameEntry(signer)) {
        *outKey = signer;
        return QELError_NoErr;
    }
    if (db == nullptr)
        return QELError_ItemNotFound;
    QELKeyID id{};
    QELStatus s = qelSigGetSignerID(sig, &id);
    if (s != QELError_NoErr)
        return s;
    return qelKeyDBFindKey(db, &id, outKey);
}

QELStatus qelSigGetSigner(QELKeyObject *sig, QELKeyDB *db, QELKeyObject **outKey)
{
    QEL_ENTER(outKey);
    if (QELStatus handle = qelKeyObjCheckHandle(sig); handle != QELError_NoErr)
        return handle;
    if (outKey == nullptr || !qelKeyObjIsSignature(sig) || (db != nullptr && !qelKeyDBIsValid(db)))
        return QELError_BadParams;
    if (qelKeyObjIsDeleted(sig))
        return QELError_DeadKeyObject;
    return qelSigFindSigner(sig, db, outKey);
}

QELKeyObject *qelKeyObjUserID(QELKeyObject *object)
{
    if (qelKeyObjIsUserID(object))
        return object;
    if (qelKeyObjIsSignature(object)) {
        auto *parent = static_cast<QELKeyObject *>(object->parent);
        if (qelKeyObjIsUserID(parent))
            return parent;
    }
    return nullptr;
}
