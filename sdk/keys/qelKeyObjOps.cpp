// Key operations on a part's stored material: the public-key and secret-key
// operation objects made from it, locking information, unlocking, and the
// decryption, signing, verification and encryption that run on those
// objects here or in the service, with the unlocked parts held for later.
#include "qelKeyObjInternal.h"

#include "qelCheckWatchInternal.h"
#include "qelContextInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelLock.h"
#include "qelMemory.h"
#include "qelPacketTypesInternal.h"
#include "qelPassCachInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSymmetricCipherInternal.h"
#include "qelTokenInternal.h"
#include "qelX509ServicesInternal.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <span>
#include <type_traits>

using qel::packet::octet;
using qel::packet::SubpacketType;

namespace {

using qel::ByteCursor;
using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

} // namespace

// ---- operation objects -------------------------------------------------------------------------

namespace {

// Algorithm octet and material of a part's stored packet.
bool storedMaterial(QELKeyObject *part, u8 *outAlgorithm, std::span<const u8> *outMaterial)
{
    std::span<const u8> body = qelKeyObjPacketBody(part);
    if (body.empty())
        return false;
    ByteCursor c(body);
    u8 version = 0, algorithm = 0;
    if (!c.u8(version) || !c.skip(qel::packet::keyAlgorithmOffset(version) - 1) || !c.u8(algorithm))
        return false;
    *outAlgorithm = algorithm;
    *outMaterial = body.subspan(body.size() - c.remaining());
    return true;
}

// The part of a key or subkey an operation object of this role is made
// from, its database and its stored material; the status says why not.
struct Located {
    QELKeyDB *db = nullptr;
    QELKeyObject *part = nullptr;
    u8 algorithm = 0;
    std::span<const u8> material;
    QELStatus status = QELError_NoErr;
};

Located locate(QELKeyObject *object, int role, bool secret)
{
    Located at;
    at.db = qelKeyObjIsKeyOrSubKey(object) ? qelKeyObjKeyDB(object) : nullptr;
    if (at.db == nullptr)
        return at;
    at.part = qelKeyObjChoosePart(object, role, secret, &at.status);
    if (at.part != nullptr && !storedMaterial(at.part, &at.algorithm, &at.material))
        at.status = QELError_OutOfMemory;
    return at;
}

// An operation object that could not be made: the database keeps why, and a
// watching call hears that memory ran out (its callers read no object as a
// key that cannot serve).
void opsNotMade(QELKeyDB *db, QELStatus status)
{
    qelKeyDBSetLastError(db, status < 0 ? status : QELError_OutOfMemory);
    qelCheckWatchNote(status < 0 ? status : QELError_OutOfMemory);
}

template <typename Ops>
Ops *makeOps(QELKeyObject *object, int role, bool secret, bool protectionOnly = false)
{
    const Located at = locate(object, role, secret);
    QELKeyDB *db = at.db;
    if (db == nullptr)
        return nullptr;
    QELStatus status = at.status;
    QELKeyObject *part = at.part;
    const u8 algorithm = at.algorithm;
    const std::span<const u8> material = at.material;
    if (status != QELError_NoErr) {
        qelKeyDBSetLastError(db, status);
        return nullptr;
    }
    QELKeyInfo *info = qelKeyObjKeyInfo(part);
    Ops *ops = nullptr;
    if constexpr (std::is_same_v<Ops, QELSecretKeyObject>) {
        QELTokenDevice *token = nullptr;
        if (qelKeyObjIsTokenOnly(part))
            token = static_cast<QELTokenDevice *>(qelTokenFindByKeyID(info->keyID));
        const u8 v3 = (info->infoFlags & QELKeyInfo_V3) ? 1 : 0;
        ops = protectionOnly ? qelSecretKeyObjectForProtectionChange(db->context, algorithm, material.data(),
                                                                     material.size(), v3, token, &status)
                             : qelSecretKeyObjectFromData(db->context, algorithm, material.data(), material.size(),
                                                          v3, token, &status);
    } else {
        ops = qelPublicKeyObjectFromData(db->context, algorithm, material.data(), material.size(),
                                         &status);
    }
    if (ops == nullptr) {
        opsNotMade(db, status);
        return nullptr;
    }
    ops->setKeyID(ops, info->keyID);
    ops->owner = part;
    return ops;
}

// A view of the unlocked secret part the passphrase cache keeps for this
// role and secret, or null (the caller then makes and unlocks its own).
QELSecretKeyObject *leaseSecretOps(QELKeyObject *object, int role, const void *secret, std::size_t length,
                                   u8 isPasskey)
{
    const Located at = locate(object, role, true);
    if (at.db == nullptr || at.status != QELError_NoErr || qelKeyObjIsTokenOnly(at.part))
        return nullptr;
    const QELPassCacheKeyRef ref = qelPassCacheKeyRefFrom(at.algorithm, qelKeyObjKeyInfo(at.part)->keyID);
    QELSecretKeyObject *view =
        qelPassCacheLeaseUnlocked(at.db->context, ref, at.db, at.material, secret, length, isPasskey);
    // A key stored without protection is asked for with no secret.
    if (view == nullptr && length == 0)
        view = qelPassCacheLeaseClear(at.db->context, ref, at.db, at.material);
    if (view != nullptr)
        view->owner = at.part;
    return view;
}

// Gives an unlocked object to the passphrase cache to keep, and a view of it
// (or the object itself, when not kept) back. An object that was made
// unlocked (its key stored without protection) is kept with its set-up for
// every later use of the key.
QELSecretKeyObject *keepUnlocked(QELSecretKeyObject *ops, const void *secret, std::size_t length, u8 isPasskey,
                                 bool madeUnlocked)
{
    QELKeyObject *owner = ops->owner;
    QELSecretKeyObject *kept = madeUnlocked && length == 0
                                   ? qelPassCacheKeepClear(ops, qelKeyObjKeyDB(owner))
                                   : qelPassCacheKeepUnlocked(ops, qelKeyObjKeyDB(owner), secret, length, isPasskey);
    kept->owner = owner;
    return kept;
}

template <typename Ops>
void releaseOps(Ops *ops)
{
    if (ops != nullptr)
        static_cast<void>(ops->destroy(ops)); // nothing to report on release
}

template <typename Ops>
using OwnedOps = std::unique_ptr<Ops, decltype(&releaseOps<Ops>)>;

template <typename Ops>
OwnedOps<Ops> ownOps(Ops *ops)
{
    return OwnedOps<Ops>(ops, &releaseOps<Ops>);
}

} // namespace

QELSecretKeyObject *qelKeyObjSecretOps(QELKeyObject *object, int role)
{
    return makeOps<QELSecretKeyObject>(object, role, true);
}

QELSecretKeyObject *qelKeyObjSecretOpsForProtection(QELKeyObject *object)
{
    return makeOps<QELSecretKeyObject>(object, QELKeyRole_Own, true, true);
}

QELPublicKeyObject *qelKeyObjPublicOps(QELKeyObject *object, int role)
{
    return makeOps<QELPublicKeyObject>(object, role, false);
}

QELX509CheckReuse::~QELX509CheckReuse() { clear(); }

void QELX509CheckReuse::clear()
{
    for (auto &[material, kind] : kinds_)
        static_cast<void>(kind.ops->destroy(kind.ops)); // our own object
    kinds_.clear();
}

QELPublicKeyObject *QELX509CheckReuse::opsFor(QELKeyObject *key, std::uint64_t *outKind, QELStatus *outStatus)
{
    *outKind = 0;
    *outStatus = QELError_NoErr;
    const Located at = locate(key, QELKeyRole_Sign, false);
    if (at.db == nullptr) {
        *outStatus = QELError_KeyUnusableForSignature;
        return nullptr;
    }
    if (at.status != QELError_NoErr) {
        opsNotMade(at.db, at.status);
        *outStatus = at.status < 0 ? at.status : QELError_OutOfMemory;
        return nullptr;
    }
    try {
        // The algorithm octet, then the material: keys alike in both are
        // one kind.
        std::string material(1, static_cast<char>(at.algorithm));
        material.append(reinterpret_cast<const char *>(at.material.data()), at.material.size());
        if (const auto known = kinds_.find(material); known != kinds_.end()) {
            *outKind = known->second.number;
            return known->second.ops;
        }
        if (kinds_.size() >= kLimit)
            clear();
        QELStatus status = QELError_NoErr;
        QELPublicKeyObject *ops = qelPublicKeyObjectFromData(at.db->context, at.algorithm, at.material.data(),
                                                             at.material.size(), &status);
        if (ops == nullptr) {
            opsNotMade(at.db, status);
            *outStatus = status < 0 ? status : QELError_OutOfMemory;
            return nullptr;
        }
        ops->setKeyID(ops, qelKeyObjKeyInfo(at.part)->keyID);
        ops->owner = at.part;
        try {
            const Kind kind{ops, ++next_};
            kinds_.emplace(std::move(material), kind);
            *outKind = kind.number;
            return ops;
        } catch (const std::bad_alloc &) {
            static_cast<void>(ops->destroy(ops)); // our own object
            throw;
        }
    } catch (const std::bad_alloc &) {
        opsNotMade(at.db, QELError_OutOfMemory);
        *outStatus = QELError_OutOfMemory;
        return nullptr;
    }
}

// ---- the key operations --------------------------------------------------------------------------

namespace {

// Objects of a database mirrored from the service run their operations there.
bool isRemote(QELKeyObject *o)
{
    QELKeyDB *db = qelKeyObjIsValid(o) ? qelKeyObjKeyDB(o) : nullptr;
    return db != nullptr && qelKeyDBIsRemote(db);
}

// The descriptor an id names; for 0 or an unknown id a blank one whose
// digest is the given value itself.
const QELHashDescriptor *hashFor(std::int32_t algorithm, std::size_t length,
                                 QELHashDescriptor &blank)
{
    const QELHashDescriptor *d = algorithm != 0 ? qelHashDescriptorFind(algorithm) : nullptr;
    if (d != nullptr)
        return d;
    blank = QELHashDescriptor{};
    blank.digestSize = length;
    return &blank;
}

// Offers the secret to another part of the key so that the cache holds it for
// that part too; whether it unlocks does not matter.
void offerSecret(QELKeyObject *object, int role, const u8 *usedKeyID, const void *passphrase,
                 std::size_t length, u8 isPasskey, u32 period, u8 selector)
{
    QELKeyDB *db = qelKeyObjKeyDB(object);
    QELStatus saved = db ? qelKeyDBGetLastError(db) : QELError_NoErr;
    auto other = ownOps(qelKeyObjSecretOps(object, role));
    if (other && std::memcmp(other->keyID, usedKeyID, 8) != 0)
        static_cast<void>(qelPassCacheUnlockKey(other.get(), passphrase, length, isPasskey, period,
                                                selector)); // a courtesy: its answer is ignored
    if (db)
        qelKeyDBSetLastError(db, saved);
}

void clearOutput(u8 **outBuffer, std::size_t *outLength)
{
    if (outBuffer) *outBuffer = nullptr;
    if (outLength) *outLength = 0;
}

// The opening both secret operations share: outputs cleared, the role's
// secret part taken (`unusable` when there is none) and unlocked through the
// passphrase cache, and, with a cache period, the secret offered to the key's
// other role so that the cache holds it for that part too. Null with the
// status in *outStatus.
OwnedOps<QELSecretKeyObject> openSecretRole(QELKeyObject *key, int role, QELStatus unusable,
                                            const void *passphrase, std::size_t length, u8 isPasskey,
                                            u32 cachePeriod, u8 selector, u8 **outBuffer,
                                            std::size_t *outLength, QELStatus *outStatus)
{
    clearOutput(outBuffer, outLength);
    auto none = ownOps<QELSecretKeyObject>(nullptr);
    if (outBuffer == nullptr || outLength == nullptr) {
        *outStatus = QELError_BadParams;
        return none;
    }
    // A key the cache keeps unlocked for this secret serves at once; its
    // secret was offered to the key's other part when it was first unlocked.
    if (auto kept = ownOps(leaseSecretOps(key, role, passphrase, length, isPasskey))) {
        *outStatus = QELError_NoErr;
        return kept;
    }
    auto made = ownOps(qelKeyObjSecretOps(key, role));
    if (!made) {
        *outStatus = unusable;
        return none;
    }
    const bool madeUnlocked = made->isLocked(made.get()) == 0;
    *outStatus = qelPassCacheUnlockKey(made.get(), passphrase, length, isPasskey, cachePeriod, selector);
    if (*outStatus != QELError_NoErr)
        return none;
    auto ops = ownOps(keepUnlocked(made.release(), passphrase, length, isPasskey, madeUnlocked));
    if (cachePeriod == 0)
        return ops;
    // Decrypting with a subkey offers the secret to the key's signing part;
    // signing with a version 4 key offers it to the key's encryption part.
    if (role == QELKeyRole_Encrypt && qelKeyObjType(ops->owner) == QELObjectType_SubKey)
        offerSecret(qelKeyObjTopKey(ops->owner), QELKeyRole_Sign, ops->keyID, passphrase, length, isPasskey,
                    cachePeriod, selector);
    else if (role == QELKeyRole_Sign && qelKeyObjKeyVersion(key) > 3)
        offerSecret(key, QELKeyRole_Encrypt, ops->keyID, passphrase, length, isPasskey, cachePeriod, selector);
    return ops;
}

void freeOutput(QELContext *context, u8 *block)
{
    if (block != nullptr)
        static_cast<void>(qelContextMemFree(context, block)); // a block of this context
}

} // namespace

QELStatus qelKeyObjLockingInfoLocal(QELKeyObject *key, u8 *outNeedsPassphrase, u8 *outTokenProtected,
                                    u32 *outCipher, u32 *outKeyBits)
{
    if (outNeedsPassphrase) *outNeedsPassphrase = 0;
    if (outTokenProtected) *outTokenProtected = 0;
    if (outCipher) *outCipher = 0;
    if (outKeyBits) *outKeyBits = 0;
    auto ops = ownOps(qelKeyObjSecretOps(key, QELKeyRole_Own));
    if (!ops)
        return QELError_UnknownProperty;
    u8 locked = ops->isLocked(ops.get()) ? 1 : 0;
    if (outNeedsPassphrase) *outNeedsPassphrase = locked;
    if (locked) {
        u32 cipher = 0;
        u64 keySize = 0;
        QELStatus s = ops->protectionCipher(ops.get(), &cipher, &keySize);
        if (s < 0)
            return s;
        if (outCipher) *outCipher = cipher;
        if (outKeyBits) *outKeyBits = u32(keySize * 8);
        u32 s2k = 0;
        if (ops->protectionS2KType(ops.get(), &s2k) >= 0 && s2k == 5 && outTokenProtected)
            *outTokenProtected = 1;
        return QELError_NoErr;
    }
    // The cipher a new protection would use: the first preferred one that
    // exists, else the context's choice.
    const QELCipherDescriptor *d = nullptr;
    u32 length = 0;
    QELStatus s = QELError_NoErr;
    const u8 *prefs = qelKeyObjFindSelfSigSubpacket(key, octet(SubpacketType::PreferredSymmetricAlgorithms), 0,
                                                    &length, nullptr, nullptr, nullptr, nullptr, &s);
    for (u32 i = 0; prefs != nullptr && i < length && d == nullptr; ++i)
        d = qelCipherDescriptorFind(prefs[i]);
    if (d == nullptr)
        d = qelPreferredCipherDescriptorOrCAST5(qelContextGetSettings(qelKeyObjContext(key)));
    if (d != nullptr) {
        if (outCipher) *outCipher = u32(d->algorithm);
        if (outKeyBits) *outKeyBits = u32(d->keySize * 8);
    }
    return QELError_NoErr;
}

QELStatus qelKeyObjLockingInfo(QELKeyObject *key, u8 *outNeedsPassphrase, u8 *outTokenProtected,
                               u32 *outCipher, u32 *outKeyBits)
{
    if (isRemote(key))
        return qelKeysService().keyObjLockingInfo(key, outNeedsPassphrase, outTokenProtected, outCipher,
                                                  outKeyBits);
    return qelKeyObjLockingInfoLocal(key, outNeedsPassphrase, outTokenProtected, outCipher, outKeyBits);
}

QELStatus qelKeyObjUnlockLocal(QELKeyObject *key, const void *passphrase, std::size_t length, u8 isPasskey,
                               u32 cachePeriod, u8 selector)
{
    // The unlocked key stays with the cache (when it keeps the key's
    // passkey) for the operations that follow.
    QELHeldSecret held{};
    const QELStatus s =
        qelKeyObjHoldSecret(key, QELKeyRole_Own, passphrase, length, isPasskey, cachePeriod, selector, &held);
    qelKeyObjDropHeld(&held);
    return s;
}

QELStatus qelKeyObjUnlock(QELKeyObject *key, const void *passphrase, std::size_t length, u8 isPasskey,
                          u32 cachePeriod, u8 selector)
{
    if (isRemote(key))
        return qelKeysService().keyObjUnlock(key, passphrase, length, isPasskey, cachePeriod, selector);
    return qelKeyObjUnlockLocal(key, passphrase, length, isPasskey, cachePeriod, selector);
}

QELStatus qelKeyObjDecryptWith(QELSecretKeyObject *ops, const void *passphrase, std::size_t length,
                               const u8 *in, std::size_t inLength, std::int32_t format, u8 **outBuffer,
                               std::size_t *outLength)
{
    clearOutput(outBuffer, outLength);
    if (ops == nullptr || outBuffer == nullptr || outLength == nullptr)
        return QELError_BadParams;
    std::int32_t size = ops->maxPlaintextSize(ops);
    if (size < 0)
        return size;
    QELContext *context = qelKeyObjContext(ops->owner);
    // RFC 4880 output carries the algorithm octet and checksum beside the key.
    auto *out = static_cast<u8 *>(qelContextMemAlloc(context, std::size_t(size) + 2, 1));
    if (out == nullptr)
        return QELError_OutOfMemory;
    std::size_t produced = 0;
    const QELStatus s = ops->decrypt(ops, in, inLength, out, &produced, passphrase, length, format);
    if (s < 0) {
        freeOutput(context, out);
        return s;
    }
    *outBuffer = out;
    *outLength = produced;
    return QELError_NoErr;
}

QELStatus qelKeyObjDecryptLocal(QELKeyObject *key, const void *passphrase, std::size_t length,
                                u8 isPasskey, u32 cachePeriod, u8 selector, const u8 *in,
                                std::size_t inLength, std::int32_t format, u8 **outBuffer,
                                std::size_t *outLength)
{
    QELStatus s = QELError_NoErr;
    auto ops = openSecretRole(key, QELKeyRole_Encrypt, QELError_KeyUnusableForEncryption, passphrase, length,
                              isPasskey, cachePeriod, selector, outBuffer, outLength, &s);
    if (!ops)
        return s;
    return qelKeyObjDecryptWith(ops.get(), passphrase, length, in, inLength, format, outBuffer, outLength);
}

QELStatus qelKeyObjDecrypt(QELKeyObject *key, const void *passphrase, std::size_t length, u8 isPasskey,
                           u32 cachePeriod, u8 selector, const u8 *in, std::size_t inLength,
                           std::int32_t format, u8 **outBuffer, std::size_t *outLength)
{
    if (isRemote(key))
        return qelKeysService().keyObjDecrypt(key, passphrase, length, isPasskey, cachePeriod, selector, in,
                                              inLength, format, outBuffer, outLength);
    return qelKeyObjDecryptLocal(key, passphrase, length, isPasskey, cachePeriod, selector, in,
                                 inLength, format, outBuffer, outLength);
}

QELStatus qelKeyObjSignWith(QELSecretKeyObject *ops, std::int32_t hashAlgorithm, const u8 *hash,
                            std::size_t hashLength, std::int32_t format, u8 **outBuffer, std::size_t *outLength)
{
    clearOutput(outBuffer, outLength);
    if (ops == nullptr || outBuffer == nullptr || outLength == nullptr)
        return QELError_BadParams;
    std::int32_t size = ops->maxSignatureSize(ops, format);
    if (size < 0)
        return size;
    QELContext *context = qelKeyObjContext(ops->owner);
    auto *out = static_cast<u8 *>(qelContextMemAlloc(context, std::size_t(size), 0));
    if (out == nullptr)
        return QELError_OutOfMemory;
    QELHashDescriptor blank;
    std::size_t produced = 0;
    const QELStatus s = ops->sign(ops, hashFor(hashAlgorithm, hashLength, blank), hash, hashLength, out, &produced,
                                  qelContextGetRandomContext(context), format);
    if (s < 0) {
        freeOutput(context, out);
        return s;
    }
    *outBuffer = out;
    *outLength = produced;
    return QELError_NoErr;
}

QELStatus qelKeyObjSignLocal(QELKeyObject *key, const void *passphrase, std::size_t length,
                             u8 isPasskey, u32 cachePeriod, u8 selector, std::int32_t hashAlgorithm,
                             const u8 *hash, std::size_t hashLength, std::int32_t format,
                             u8 **outBuffer, std::size_t *outLength)
{
    QELStatus s = QELError_NoErr;
    auto ops = openSecretRole(key, QELKeyRole_Sign, QELError_KeyUnusableForSignature, passphrase, length,
                              isPasskey, cachePeriod, selector, outBuffer, outLength, &s);
    if (!ops)
        return s;
    return qelKeyObjSignWith(ops.get(), hashAlgorithm, hash, hashLength, format, outBuffer, outLength);
}

QELStatus qelKeyObjSign(QELKeyObject *key, const void *passphrase, std::size_t length, u8 isPasskey,
                        u32 cachePeriod, u8 selector, std::int32_t hashAlgorithm, const u8 *hash,
                        std::size_t hashLength, std::int32_t format, u8 **outBuffer,
                        std::size_t *outLength)
{
    if (isRemote(key))
        return qelKeysService().keyObjSign(key, passphrase, length, isPasskey, cachePeriod, selector,
                                           hashAlgorithm, hash, hashLength, format, outBuffer, outLength);
    return qelKeyObjSignLocal(key, passphrase, length, isPasskey, cachePeriod, selector, hashAlgorithm,
                              hash, hashLength, format, outBuffer, outLength);
}

QELStatus qelKeyObjOpSizesLocal(QELKeyObject *key, std::int32_t *outEncrypted,
                                std::int32_t *outPlaintext, std::int32_t *outSignature,
                                std::int32_t format)
{
    if (outEncrypted) *outEncrypted = 0;
    if (outPlaintext) *outPlaintext = 0;
    if (outSignature) *outSignature = 0;
    QELKeyDB *db = qelKeyObjIsKeyOrSubKey(key) ? qelKeyObjKeyDB(key) : nullptr;
    if (db == nullptr)
        return QELError_BadParams;
    QELStatus saved = qelKeyDBGetLastError(db);
    auto keep = [](std::int32_t *out, std::int32_t value) {
        if (out != nullptr && value > 0)
            *out = value;
    };
    // The sizes are the material's, of the part a decryption uses: they
    // must not shrink when the key may no longer be encrypted to (a caller
    // sizes the buffer a decryption writes by them).
    if (auto enc = ownOps(makeOps<QELPublicKeyObject>(key, QELKeyRole_Encrypt, true))) {
        keep(outEncrypted, enc->maxEncryptedSize(enc.get(), format));
        keep(outPlaintext, enc->maxPlaintextSize(enc.get()));
    }
    if (auto ver = ownOps(qelKeyObjPublicOps(key, QELKeyRole_Sign)))
        keep(outSignature, ver->maxSignatureSize(ver.get(), format));
    // A missing part is an answer here, not a failure to remember.
    qelKeyDBSetLastError(db, saved);
    return QELError_NoErr;
}

QELStatus qelKeyObjOpSizes(QELKeyObject *key, std::int32_t *outEncrypted, std::int32_t *outPlaintext,
                           std::int32_t *outSignature, std::int32_t format)
{
    if (isRemote(key))
        return qelKeysService().keyObjOpSizes(key, outEncrypted, outPlaintext, outSignature, format);
    return qelKeyObjOpSizesLocal(key, outEncrypted, outPlaintext, outSignature, format);
}

QELStatus qelKeyObjVerifyLocal(QELKeyObject *key, const u8 *signature, std::size_t signatureLength,
                               std::int32_t hashAlgorithm, const u8 *hash, std::size_t hashLength,
                               std::int32_t format)
{
    auto ops = ownOps(qelKeyObjPublicOps(key, QELKeyRole_Sign));
    if (!ops)
        return QELError_KeyUnusableForSignature;
    QELHashDescriptor blank;
    return ops->verify(ops.get(), signature, signatureLength, hashFor(hashAlgorithm, hashLength, blank),
                       hash, hashLength, format);
}

QELStatus qelKeyObjVerify(QELKeyObject *key, const u8 *signature, std::size_t signatureLength,
                          std::int32_t hashAlgorithm, const u8 *hash, std::size_t hashLength,
                          std::int32_t format)
{
    if (isRemote(key))
        return qelKeysService().keyObjVerify(key, signature, signatureLength, hashAlgorithm, hash, hashLength,
                                             format);
    return qelKeyObjVerifyLocal(key, signature, signatureLength, hashAlgorithm, hash, hashLength,
                                format);
}

QELStatus qelKeyObjEncryptLocal(QELKeyObject *key, const u8 *in, std::size_t length,
                                std::int32_t format, u8 **outBuffer, std::size_t *outLength)
{
    clearOutput(outBuffer, outLength);
    if (outBuffer == nullptr || outLength == nullptr)
        return QELError_BadParams;
    auto ops = ownOps(qelKeyObjPublicOps(key, QELKeyRole_Encrypt));
    if (!ops)
        return QELError_KeyUnusableForEncryption;
    std::int32_t size = ops->maxEncryptedSize(ops.get(), format);
    if (size < 0)
        return size;
    QELContext *context = qelKeyObjContext(key);
    auto *out = static_cast<u8 *>(qelContextMemAlloc(context, std::size_t(size), 0));
    if (out == nullptr)
        return QELError_OutOfMemory;
    std::size_t produced = 0;
    QELStatus s = ops->encrypt(ops.get(), in, length, out, &produced,
                               qelContextGetRandomContext(context), format);
    if (s < 0) {
        freeOutput(context, out);
        return s;
    }
    *outBuffer = out;
    *outLength = produced;
    return QELError_NoErr;
}

QELStatus qelKeyObjEncrypt(QELKeyObject *key, const u8 *in, std::size_t length, std::int32_t format,
                           u8 **outBuffer, std::size_t *outLength)
{
    if (isRemote(key))
        return qelKeysService().keyObjEncrypt(key, in, length, format, outBuffer, outLength);
    return qelKeyObjEncryptLocal(key, in, length, format, outBuffer, outLength);
}

// ---- unlocked parts held for later operations ------------------------------------------------------

QELStatus qelKeyObjHoldSecret(QELKeyObject *key, int role, const void *passphrase, std::size_t length,
                              u8 isPasskey, u32 cachePeriod, u8 selector, QELHeldSecret *held)
{
    if (held == nullptr)
        return QELError_BadParams;
    QELStatus s = QELError_NoErr;
    auto ops = ownOps<QELSecretKeyObject>(nullptr);
    if (role == QELKeyRole_Own) {
        // A key kept unlocked for this secret (or, stored without protection,
        // with its set-up) serves as it is.
        ops = ownOps(leaseSecretOps(key, QELKeyRole_Own, passphrase, length, isPasskey));
        if (!ops) {
            ops = ownOps(qelKeyObjSecretOps(key, QELKeyRole_Own));
            if (!ops)
                return qelKeyObjSecretOpsError(key);
            const bool madeUnlocked = ops->isLocked(ops.get()) == 0;
            if ((s = qelPassCacheUnlockKey(ops.get(), passphrase, length, isPasskey, cachePeriod, selector)) !=
                QELError_NoErr)
                return s;
            ops = ownOps(keepUnlocked(ops.release(), passphrase, length, isPasskey, madeUnlocked));
        }
    } else {
        u8 *unused = nullptr;
        std::size_t unusedLength = 0;
        ops = openSecretRole(key, role,
                             role == QELKeyRole_Sign ? QELError_KeyUnusableForSignature
                                                     : QELError_KeyUnusableForEncryption,
                             passphrase, length, isPasskey, cachePeriod, selector, &unused, &unusedLength, &s);
        if (!ops)
            return s;
    }
    std::size_t packetLength = 0;
    const u8 *packet = qelKeyObjRawPacket(ops->owner, &packetLength);
    qelKeyObjDropHeld(held);
    held->ops = ops.release();
    held->packet = packet;
    return QELError_NoErr;
}

QELSecretKeyObject *qelKeyObjHeldFor(QELKeyObject *key, int role, const QELHeldSecret &held)
{
    if (held.ops == nullptr)
        return nullptr;
    const Located at = locate(key, role, true);
    std::size_t packetLength = 0;
    if (at.status != QELError_NoErr || at.part == nullptr || at.part != held.ops->owner ||
        qelKeyObjRawPacket(at.part, &packetLength) != held.packet)
        return nullptr;
    return held.ops;
}

void qelKeyObjDropHeld(QELHeldSecret *held)
{
    if (held == nullptr)
        return;
    releaseOps(held->ops); // a view goes back to the cache; our own object wipes itself
    *held = QELHeldSecret{};
}
