// The public-key algorithm table and the dispatch by algorithm id.
#include "qelPkAlgInternal.h"

#include "qelAlgorithms.h"
#include "qelConstantTimeInternal.h"
#include "qelContextInternal.h"
#include "qelHelpers.h"
#include "qelKeyProtectionInternal.h"
#include "qelMemoryInternal.h"
#include "qelPkEncodeInternal.h"
#include "qelRandomContextInternal.h"
#include "qelTestHooks.h"
#include "qelTokenInternal.h"
#include "qelWipe.h"

#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>

namespace {

using u32 = std::uint32_t;

// Searched in this order; 19 and 18 are known ids without an implementation.
constexpr std::array<QELPkAlgEntry, 7> kAlgorithms{{
    {QELPublicKeyAlgorithm_RSA, QELPkUsage_Sign | QELPkUsage_Encrypt},
    {QELPublicKeyAlgorithm_RSASignOnly, QELPkUsage_Sign},
    {QELPublicKeyAlgorithm_RSAEncryptOnly, QELPkUsage_Encrypt},
    {QELPublicKeyAlgorithm_ElGamal, QELPkUsage_Encrypt},
    {QELPublicKeyAlgorithm_DSA, QELPkUsage_Sign},
    {19, 0},
    {18, 0},
}};

// Public MPIs at the start of the key material of an implemented algorithm.
u32 publicValueCount(std::uint8_t id)
{
    // Gives the number of public MPIs at the front of the key material. The three RSA ids give 2,
    // ElGamal gives 3 and DSA gives 4. Every other id, including 18 and 19, gives 0, which callers
    // take to mean there is no implementation.
    if (qelPkAlgIsRSA(id))
        return 2;
    if (id == QELPublicKeyAlgorithm_ElGamal)
        return 3;
    if (id == QELPublicKeyAlgorithm_DSA)
        return 4;
    return 0;
}

} // namespace

// Counts all three RSA ids (the general one, encrypt-only and sign-only) as RSA. They share one
// set of key operations and one way of generating keys.
bool qelPkAlgIsRSA(std::uint8_t id)
{
    return id == QELPublicKeyAlgorithm_RSA || id == QELPublicKeyAlgorithm_RSAEncryptOnly ||
           id == QELPublicKeyAlgorithm_RSASignOnly;
}

// Searches the table linearly in its listed order and returns a pointer into the constant table
// itself. An unlisted id gives null, while ids 18 and 19 are found but carry usage 0.
const QELPkAlgEntry *qelPkAlgFind(std::uint8_t algorithm)
{
    for (const QELPkAlgEntry &row : kAlgorithms)
        if (row.algorithm == algorithm)
            return &row;
    return nullptr;
}

// A null entry, such as an unknown id passed through qelPkAlgFind, reports no usage at all.
std::uint32_t qelPkAlgGetUsage(const QELPkAlgEntry *entry) { return entry ? entry->usage : 0; }

// Returns how many bits of random input generating a key will draw. A token generates keys itself,
// so it needs 0 from here; a null entry and an id not handled below also give 0.
std::uint32_t qelPkAlgKeyGenEntropyNeeded(const QELPkAlgEntry *entry, u32 bits, std::uint8_t fastGeneration,
                                          std::uint8_t oldFormatRSA, QELTokenDevice *token)
{
    if (token != nullptr || entry == nullptr)
        return 0;
    const std::uint8_t id = entry->algorithm;
    // For RSA without both old format and fast generation the need is bits + 128, so a 2048-bit
    // key asks for 2176. With both flags set it is the subgroup size, but never less than 384.
    if (qelPkAlgIsRSA(id)) {
        if (oldFormatRSA && fastGeneration) {
            const u32 s = qelSubgroupBits(bits);
            return s > 384 ? s : 384;
        }
        return bits + 128;
    }
    // The integer division truncates. If qelSubgroupBits gave 225, the result would be 675 / 2 =
    // 337, plus 192, which is 529.
    if (id == QELPublicKeyAlgorithm_ElGamal)
        return qelSubgroupBits(bits) * 3 / 2 + 192;
    if (id == QELPublicKeyAlgorithm_DSA) {
        // Rounds bits up to a multiple of 64. For example 1000 becomes 1024 and takes the fixed
        // 672, while 1025 becomes 1088 and takes the subgroup formula.
        const u32 m = (bits + 63) & ~u32{63};
        if (m <= 1024)
            return 672;
        const u32 s = qelSubgroupBits(m);
        // Counts the subgroup size twice, plus once more rounded up to whole octets. A subgroup of
        // 225 bits would give 450 + 232 + 192 = 874.
        return 2 * s + ((s + 7) & ~u32{7}) + 192;
    }
    if (id == 18 || id == 19)
        return 2 * bits;
    return 0;
}

std::int32_t qelPkAlgPublicDataLength(std::uint8_t algorithm, const std::uint8_t *material, std::size_t length)
{
    // An algorithm with no implementation has no public part this code can measure, so it reports
    // 0 length.
    const u32 count = publicValueCount(algorithm);
    if (count == 0)
        return 0;
    // Key material beyond 4 GiB is no key packet; the MPIs are at its start.
    const u32 len = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)length;
    u32 *const none = nullptr; // offsets not wanted
    // qelMPIParseList takes one offset pointer per value, so each count needs its own call. Null
    // pointers ask only for the parse result, which is returned unchanged.
    switch (count) {
    case 2: return qelMPIParseList(material, len, 2, none, none);
    case 3: return qelMPIParseList(material, len, 3, none, none, none);
    default: return qelMPIParseList(material, len, 4, none, none, none, none);
    }
}

// ---- the shared object frame --------------------------------------------------

namespace {

using BN = QELBigNum;
const QELBigNumOpsTable &ops() { return QELBigNumOps; }

QELMemoryMgr *managerOf(QELContext *context) { return qelContextGetMemoryMgr(context); }

// Relocks the values in memory. It frees only the secret values (the slots from publicCount on),
// the derived values and the blinding pair, so the public values and the stored material stay
// usable for a later unlock.
void wipeSecretValues(QELPkSecretRecord *rec)
{
    qelPkDropBlinding(rec);
    for (u32 i = 0; i < rec->secretCount; ++i)
        ops().qelBigNumFree(&rec->value[rec->publicCount + i]);
    for (BN &n : rec->derived)
        ops().qelBigNumFree(&n);
}

} // namespace

// Gives the exported size of one MPI: a two-octet bit count followed by the magnitude octets that
// the bit length needs.
u32 qelPkMPISize(const BN *n) { return 2 + qelPkOctets(qelMPIBitLength(n)); }

// Stored material may hold the secret values in the clear (unprotected
// keys, fresh ones): it lives in the secure heap and is wiped before it goes.
std::uint8_t *qelPkMaterialAlloc(QELContext *context, std::size_t length)
{
    // The block is allocated with QELMemFlag_Clear, so octets past what the caller copies in start
    // cleared.
    return static_cast<std::uint8_t *>(qelMemAllocSecure(managerOf(context), length, QELMemFlag_Clear));
}

void qelPkMaterialFree(QELPkSecretRecord *rec)
{
    // Does nothing for an object without material, and sets the pointer to null afterwards, so a
    // second call is harmless.
    if (rec->material == nullptr)
        return;
    // Wipes the whole capacity, not just the used length, because material rewritten in place may
    // have left secret octets past the current length.
    qelSecureWipe(rec->material, rec->capacity);
    static_cast<void>(qelMemFree(rec->material));   // our own block
    rec->material = nullptr;
}

#ifdef QEL_TEST_HOOKS
namespace {
// Tests count the set-ups to see that a kept key is not set up again.
std::atomic<std::uint64_t> g_setUps{0};
} // namespace

// Counts calls to qelPkPrepareSecret since start-up. The relaxed atomic makes the count correct
// across threads, but it orders nothing else.
std::uint64_t qelPkSetUpsForTesting()
{
    return g_setUps.load();
}
#endif

// The algorithm's derived values of freshly loaded secret values; on a
// failure the object is locked again.
QELStatus qelPkPrepareSecret(QELPkSecretRecord *rec)
{
#ifdef QEL_TEST_HOOKS
    g_setUps.fetch_add(1, std::memory_order_relaxed);
#endif
    // Derived values left over from an earlier unlock are freed first, so that preparing again
    // rebuilds them from the values just loaded.
    for (BN &n : rec->derived)
        ops().qelBigNumFree(&n);
    // An algorithm with no derived values needs no preparation, and its unlock succeeds as loaded.
    if (rec->ops->prepareSecret == nullptr)
        return QELError_NoErr;
    const QELStatus s = rec->ops->prepareSecret(rec);
    // On failure the key is set back to locked and its secret values are wiped, so no
    // half-prepared key can be used to decrypt or sign.
    if (s != QELError_NoErr) {
        rec->locked = 1;
        wipeSecretValues(rec);
    }
    return s;
}

namespace {

// ---- public object slots

QELStatus publicDestroy(QELPublicKeyObject *self)
{
    // The context is read before the frees because the object's own block goes back to it last.
    // The context field is cleared first so a stale pointer to the object no longer names it.
    if (self == nullptr)
        return QELError_BadParams;
    QELContext *context = self->context;
    if (QELPkPublicRecord *rec = qelPkPublicRecord(self)) {
        for (BN &n : rec->value)
            ops().qelBigNumFree(&n);
        static_cast<void>(qelContextMemFree(context, rec));   // our own block
    }
    self->context = nullptr;
    return qelContextMemFree(context, self);
}

std::size_t publicExportedSize(QELPublicKeyObject *self)
{
    // Sums the size of each public MPI in stored order. publicExport writes exactly these octets,
    // so its buffer must hold at least this many.
    QELPkPublicRecord *rec = qelPkPublicRecord(self);
    std::size_t total = 0;
    for (u32 i = 0; i < rec->count; ++i)
        total += qelPkMPISize(&rec->value[i]);
    return total;
}

// Each qelMPIWrite returns the octets it wrote, which moves the cursor on to the next value.
void writeMPIs(const BN *values, u32 count, std::uint8_t *out)
{
    for (u32 i = 0; i < count; ++i)
        out += qelMPIWrite(&values[i], out);
}

void publicExport(QELPublicKeyObject *self, std::uint8_t *out)
{
    QELPkPublicRecord *rec = qelPkPublicRecord(self);
    writeMPIs(rec->value, rec->count, out);
}

QELStatus copyValues(const BN *values, u32 count, BN *const *out)
{
    // Copies the values one by one into caller-made numbers. A null slot gives QELError_BadParams
    // and a failed copy gives QELError_OutOfMemory; copies made before the failing slot are left
    // in place.
    if (out == nullptr)
        return QELError_BadParams;
    for (u32 i = 0; i < count; ++i)
        if (out[i] == nullptr || ops().qelBigNumCopy(out[i], &values[i]) != 0)
            return out[i] == nullptr ? QELError_BadParams : QELError_OutOfMemory;
    return QELError_NoErr;
}

// Hands out copies of all of the object's public values, so the caller's numbers never alias the
// object's own.
QELStatus publicGetParameters(QELPublicKeyObject *self, BN *const *values)
{
    QELPkPublicRecord *rec = qelPkPublicRecord(self);
    return copyValues(rec->value, rec->count, values);
}

void publicSetKeyID(QELPublicKeyObject *self, const std::uint8_t keyID[8]) { std::memcpy(self->keyID, keyID, 8); }

// ---- secret object slots

QELStatus secretDestroy(QELSecretKeyObject *self)
{
    if (self == nullptr)
        return QELError_BadParams;
    QELContext *context = self->context;
    if (QELPkSecretRecord *rec = qelPkSecretRecord(self)) {
        // Frees every value slot, public and secret, then the derived values, the blinding pair
        // and the wiped material.
        for (BN &n : rec->value)
            ops().qelBigNumFree(&n);
        for (BN &n : rec->derived)
            ops().qelBigNumFree(&n);
        qelPkDropBlinding(rec);
        qelPkMaterialFree(rec);
        // The record lies in the secure heap and may still hold pointers and flags of secret
        // state, so it is wiped before it is freed.
        qelSecureWipe(rec, sizeof *rec);
        static_cast<void>(qelMemFree(rec));
    }
    self->context = nullptr;
    return qelContextMemFree(context, self);
}

QELPublicKeyObject *secretPublicObject(QELSecretKeyObject *self)
{
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    QELStatus status = 0;
    // Builds a separate public object from the first publicCount values; the creation status is
    // not passed on. The key ID is copied so both objects name the same key.
    QELPublicKeyObject *pub = qelPkPublicObjectNew(self->context, self->algorithm, *rec->ops, rec->value, &status);
    if (pub != nullptr)
        std::memcpy(pub->keyID, self->keyID, 8);
    return pub;
}

std::uint32_t secretIsLocked(QELSecretKeyObject *self) { return qelPkSecretRecord(self)->locked; }

QELStatus secretLock(QELSecretKeyObject *self)
{
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    // Locking always succeeds. The stored material is kept, so unlock can rebuild the values from
    // it.
    rec->locked = 1;
    wipeSecretValues(rec);
    return QELError_NoErr;
}

std::size_t secretDataLength(QELSecretKeyObject *self) { return qelPkSecretRecord(self)->length; }

// Copies out the stored material exactly as held, protected or in the clear. An empty record
// copies nothing.
void secretExport(QELSecretKeyObject *self, std::uint8_t *out)
{
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    if (rec->length)
        std::memcpy(out, rec->material, rec->length);
}

QELStatus secretGetSecretParameters(QELSecretKeyObject *self, BN *const *values)
{
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    // A locked key has no secret values to give.
    if (rec->locked)
        return QELError_KeyLocked;
    return copyValues(rec->value + rec->publicCount, rec->secretCount, values);
}

void secretSetKeyID(QELSecretKeyObject *self, const std::uint8_t keyID[8]) { std::memcpy(self->keyID, keyID, 8); }

// An empty locked secret object with its slots; null when memory fails.
QELSecretKeyObject *newSecretObject(QELContext *context, std::uint8_t algorithm, const QELPkKeyOps &alg,
                                    std::uint8_t oldFormat)
{
    // Makes sure the big-number layer is set up before any number in the record is begun.
    qelBigNumInit();
    auto *self = static_cast<QELSecretKeyObject *>(qelContextMemAlloc(context, sizeof(QELSecretKeyObject), QELMemFlag_Clear));
    if (self == nullptr)
        return nullptr;
    auto *rec = static_cast<QELPkSecretRecord *>(qelMemAllocSecure(managerOf(context), sizeof(QELPkSecretRecord), QELMemFlag_Clear));
    if (rec == nullptr) {
        static_cast<void>(qelContextMemFree(context, self));
        return nullptr;
    }
    // The record is cleared again even though it was allocated with QELMemFlag_Clear, so every
    // flag, count and pointer starts at zero before the fields below are set.
    std::memset(rec, 0, sizeof *rec);
    rec->context = context;
    rec->ops = &alg;
    rec->publicCount = alg.publicCount;
    rec->secretCount = alg.secretCount;
    rec->locked = 1;
    rec->oldFormat = oldFormat;
    // All six value slots are begun whatever the algorithm's counts are, which lets destroy free
    // the whole array. Slots from publicCount on, and every derived value, are begun with flag 1;
    // public slots get 0.
    for (u32 i = 0; i < 6; ++i)
        qelBigNumBegin(&rec->value[i], managerOf(context), i >= alg.publicCount ? 1 : 0);
    for (BN &n : rec->derived)
        qelBigNumBegin(&n, managerOf(context), 1);

    self->context = context;
    self->algorithm = algorithm;
    self->secretData = rec;
    // The slots are filled from the algorithm's table, while locking, protection and export stay
    // with the shared code in this document.
    self->destroy = secretDestroy;
    self->publicObject = secretPublicObject;
    self->isLocked = secretIsLocked;
    self->protectionCipher = qelKeyProtectionStoredCipher;
    self->protectionS2KType = qelKeyProtectionStoredS2KType;
    self->deriveProtectionKey = qelKeyProtectionDeriveKey;
    self->unlock = qelKeyProtectionUnlock;
    self->lock = secretLock;
    self->maxEncryptedSize = alg.secretMaxEncryptedSize;
    self->maxPlaintextSize = alg.secretMaxPlaintextSize;
    self->maxSignatureSize = alg.secretMaxSignatureSize;
    self->decrypt = alg.decrypt;
    self->sign = alg.sign;
    self->changeProtection = qelKeyProtectionChange;
    self->secretDataLength = secretDataLength;
    self->exportSecretData = secretExport;
    self->getSecretParameters = secretGetSecretParameters;
    self->setKeyID = secretSetKeyID;
    return self;
}

// All RSA ids share qelRSAKeyOps. An id with no implementation gives null, which callers turn into
// QELError_UnsupportedAlgorithm.
const QELPkKeyOps *keyOpsOf(std::uint8_t id)
{
    if (qelPkAlgIsRSA(id))
        return &qelRSAKeyOps;
    if (id == QELPublicKeyAlgorithm_ElGamal)
        return &qelElGamalKeyOps;
    if (id == QELPublicKeyAlgorithm_DSA)
        return &qelDSAKeyOps;
    return nullptr;
}

// Writes the status when the caller asked for one and returns a null object of the requested type,
// so failure paths stay one line.
template <typename T>
T *fail(QELStatus *outStatus, QELStatus status)
{
    if (outStatus)
        *outStatus = status;
    return nullptr;
}

} // namespace

QELPublicKeyObject *qelPkPublicObjectNew(QELContext *context, std::uint8_t algorithm, const QELPkKeyOps &alg,
                                         const BN *values, QELStatus *outStatus)
{
    // Both blocks are taken before checking either, so the cleanup frees the one that succeeded
    // along with the null one.
    qelBigNumInit();
    auto *self = static_cast<QELPublicKeyObject *>(qelContextMemAlloc(context, sizeof(QELPublicKeyObject), QELMemFlag_Clear));
    auto *rec = static_cast<QELPkPublicRecord *>(qelContextMemAlloc(context, sizeof(QELPkPublicRecord), QELMemFlag_Clear));
    if (self == nullptr || rec == nullptr) {
        static_cast<void>(qelContextMemFree(context, self));   // whichever was had
        static_cast<void>(qelContextMemFree(context, rec));
        return fail<QELPublicKeyObject>(outStatus, QELError_OutOfMemory);
    }
    std::memset(self, 0, sizeof *self);
    std::memset(rec, 0, sizeof *rec);
    rec->ops = &alg;
    rec->count = alg.publicCount;
    for (BN &n : rec->value)
        qelBigNumBegin(&n, managerOf(context), 0);
    self->context = context;
    self->algorithm = algorithm;
    self->publicData = rec;
    self->destroy = publicDestroy;
    self->maxEncryptedSize = alg.publicMaxEncryptedSize;
    self->maxPlaintextSize = alg.publicMaxPlaintextSize;
    self->maxSignatureSize = alg.publicMaxSignatureSize;
    self->encrypt = alg.encrypt;
    self->verify = alg.verify;
    self->exportedSize = publicExportedSize;
    self->exportPublic = publicExport;
    self->getParameters = publicGetParameters;
    self->setKeyID = publicSetKeyID;
    // Copies exactly alg.publicCount values from the caller. A failure destroys the half-built
    // object and reports QELError_Unavailable only when that is the algorithm's constructor
    // failure; otherwise it reports QELError_OutOfMemory.
    for (u32 i = 0; i < rec->count; ++i)
        if (ops().qelBigNumCopy(&rec->value[i], &values[i]) != 0) {
            static_cast<void>(publicDestroy(self));   // reporting the memory failure
            return fail<QELPublicKeyObject>(outStatus, alg.constructorFailure == QELError_Unavailable
                                                           ? QELError_Unavailable
                                                           : QELError_OutOfMemory);
        }
    // The algorithm may check or set up its public values. A rejection destroys the object and
    // passes the algorithm's own status through.
    if (alg.preparePublic != nullptr) {
        if (QELStatus s = alg.preparePublic(rec->value); s != QELError_NoErr) {
            static_cast<void>(publicDestroy(self)); // reporting the preparation's failure
            return fail<QELPublicKeyObject>(outStatus, s);
        }
    }
    if (outStatus)
        *outStatus = QELError_NoErr;
    return self;
}

namespace {

// The private operations of an object that only changes its protection:
// its values are unchecked and nothing is set up for them.
QELStatus refuseDecrypt(QELSecretKeyObject *, const std::uint8_t *, std::size_t, std::uint8_t *,
                        std::size_t *outLength, const void *, std::size_t, std::int32_t)
{
    // Refuses the operation: the output length is cleared so a caller never reads a stale size,
    // and the locked status is returned.
    qel::clearOut(outLength);
    return QELError_KeyLocked;
}
QELStatus refuseSign(QELSecretKeyObject *, const QELHashDescriptor *, const std::uint8_t *, std::size_t,
                     std::uint8_t *, std::size_t *outLength, QELRandomContext *, std::int32_t)
{
    qel::clearOut(outLength);
    return QELError_KeyLocked;
}
QELStatus refuseSecretParameters(QELSecretKeyObject *, BN *const *) { return QELError_KeyLocked; }

} // namespace

QELSecretKeyObject *qelPkSecretObjectFromMaterial(QELContext *context, std::uint8_t algorithm, const QELPkKeyOps &alg,
                                                  const std::uint8_t *material, std::size_t length,
                                                  std::uint8_t oldFormat, QELStatus *outStatus, bool protectionOnly)
{
    // Empty or null material cannot hold even a protection header, so it is rejected before any
    // allocation.
    if (material == nullptr || length == 0)
        return fail<QELSecretKeyObject>(outStatus, QELError_BadAlgorithmData);
    QELSecretKeyObject *self = newSecretObject(context, algorithm, alg, oldFormat);
    if (self == nullptr)
        return fail<QELSecretKeyObject>(outStatus, QELError_OutOfMemory);
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    // An object made only to change its protection keeps the shared protection slots. Its private
    // operations and parameter export all answer QELError_KeyLocked.
    if (protectionOnly) {
        rec->protectionOnly = 1;
        self->decrypt = refuseDecrypt;
        self->sign = refuseSign;
        self->getSecretParameters = refuseSecretParameters;
    }
    rec->material = qelPkMaterialAlloc(context, length);
    if (rec->material != nullptr)
        std::memcpy(rec->material, material, length);
    if (rec->material == nullptr) {
        static_cast<void>(secretDestroy(self));   // reporting the memory failure
        return fail<QELSecretKeyObject>(outStatus, QELError_OutOfMemory);
    }
    rec->capacity = rec->length = length;
    // A first unlock is tried with no passphrase: unprotected material decodes now. A result of 0,
    // meaning material the empty passphrase does not open, is not a failure, and the object is
    // still returned.
    const std::int32_t first = qelKeyProtectionUnlock(self, nullptr, 0, 0);
    // Beyond malformed material, a value 0 whose bit length exceeds alg.maxModulusBits is refused
    // as QELError_KeyCheckFailed. A limit of 0 disables this check.
    QELStatus status = QELError_NoErr;
    if (first < 0)
        // Malformed material keeps its own cause; only a failure without
        // one becomes the constructor's general status.
        status = first == QELError_OutOfMemory ? alg.constructorFailure : first;
    else if (alg.maxModulusBits != 0 && ops().qelBigNumBitLength(&rec->value[0]) > alg.maxModulusBits)
        status = QELError_KeyCheckFailed;
    if (status != QELError_NoErr) {
        static_cast<void>(secretDestroy(self));   // wipes the copy; the cause is reported
        return fail<QELSecretKeyObject>(outStatus, status);
    }
    if (outStatus)
        *outStatus = QELError_NoErr;
    return self;
}

QELSecretKeyObject *qelPkSecretObjectFromValues(QELContext *context, std::uint8_t algorithm, const QELPkKeyOps &alg,
                                                BN *values, std::uint8_t oldFormat, QELRandomContext *random,
                                                QELStatus *outStatus)
{
    QELSecretKeyObject *self = newSecretObject(context, algorithm, alg, oldFormat);
    if (self == nullptr)
        return fail<QELSecretKeyObject>(outStatus, QELError_OutOfMemory);
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    // Swapping takes over the caller's numbers without copying them. The caller's array gets back
    // the object's freshly begun empty numbers in exchange.
    for (u32 i = 0; i < (u32)alg.publicCount + alg.secretCount; ++i)
        qelBigNumSwap(&rec->value[i], &values[i]);
    rec->locked = 0;
    // The derived values are built first. The protection change with no passphrase then writes
    // unprotected stored material from the values; without it, export would have nothing to copy.
    QELStatus status = qelPkPrepareSecret(rec);
    if (status == QELError_NoErr)
        status = qelKeyProtectionChange(self, nullptr, random, nullptr, 0, 0, nullptr, 0, 0);
    if (status != QELError_NoErr) {
        static_cast<void>(secretDestroy(self));   // the write failure is reported
        return fail<QELSecretKeyObject>(outStatus, status);
    }
    if (outStatus)
        *outStatus = QELError_NoErr;
    return self;
}

QELStatus qelPkUnlockForUse(QELSecretKeyObject *self, const void *passphrase, std::size_t length)
{
    // An unlocked key needs no passphrase, and the one given is not checked.
    if (!self->isLocked(self))
        return QELError_NoErr;
    const std::int32_t r = self->unlock(self, passphrase, length, 0);
    if (r < 0)
        return r;
    // The unlock slot answers 1, 0 or a negative status; 0 (the passphrase does not open the
    // material) becomes QELError_KeyLocked.
    return r == 1 ? QELError_NoErr : QELError_KeyLocked;
}

namespace {

QELSecretKeyObject *secretObjectFromData(QELContext *context, std::uint8_t algorithm, const std::uint8_t *material,
                                         std::size_t length, std::uint8_t oldFormat, QELTokenDevice *token,
                                         QELStatus *outStatus, bool protectionOnly)
{
    if (outStatus)
        *outStatus = QELError_NoErr;
    // A token is tried first. If it returns no object but reports no error, the material is
    // handled in software.
    if (token != nullptr) {
        QELStatus error = 0;
        if (QELSecretKeyObject *t = qelTokenSecretKeyObjectNew(context, material, length, 0, token, &error)) {
            t->algorithm = algorithm;
            return t;
        }
        // A token error ends the attempt, with no fallback to software.
        if (error != 0)
            return fail<QELSecretKeyObject>(outStatus, error);
    }
    const QELPkKeyOps *alg = keyOpsOf(algorithm);
    if (alg == nullptr)
        return fail<QELSecretKeyObject>(outStatus, QELError_UnsupportedAlgorithm);
    // The old-format flag matters only to RSA, so any other algorithm gets 0.
    return qelPkSecretObjectFromMaterial(context, algorithm, *alg, material, length,
                                         qelPkAlgIsRSA(algorithm) ? oldFormat : 0, outStatus, protectionOnly);
}

} // namespace

QELSecretKeyObject *qelSecretKeyObjectFromData(QELContext *context, std::uint8_t algorithm,
                                               const std::uint8_t *material, std::size_t length,
                                               std::uint8_t oldFormat, QELTokenDevice *token, QELStatus *outStatus)
{
    return secretObjectFromData(context, algorithm, material, length, oldFormat, token, outStatus, false);
}

QELSecretKeyObject *qelSecretKeyObjectForProtectionChange(QELContext *context, std::uint8_t algorithm,
                                                          const std::uint8_t *material, std::size_t length,
                                                          std::uint8_t oldFormat, QELTokenDevice *token,
                                                          QELStatus *outStatus)
{
    return secretObjectFromData(context, algorithm, material, length, oldFormat, token, outStatus, true);
}

QELPublicKeyObject *qelPublicKeyObjectFromData(QELContext *context, std::uint8_t algorithm,
                                               const std::uint8_t *material, std::size_t length, QELStatus *outStatus)
{
    if (outStatus)
        *outStatus = QELError_NoErr;
    const QELPkKeyOps *alg = keyOpsOf(algorithm);
    if (alg == nullptr)
        return fail<QELPublicKeyObject>(outStatus, QELError_UnsupportedAlgorithm);
    // Up to four values are parsed into a temporary holder. qelPkPublicObjectNew copies them, so
    // the holder is not kept.
    qelBigNumInit();
    QELPkNumbers<4> values(managerOf(context), false);
    if (const QELStatus status = alg->parsePublic(material, length, values.data()); status != 0)
        return fail<QELPublicKeyObject>(outStatus, status);
    return qelPkPublicObjectNew(context, algorithm, *alg, values.data(), outStatus);
}

QELSecretKeyObject *qelPkAlgGenerateKey(QELContext *context, const QELPkAlgEntry *entry, u32 bits, u32,
                                        std::uint8_t fastGeneration, std::uint8_t oldFormatRSA,
                                        QELRandomContext *random, QELPkProgressProc progress, void *progressData,
                                        QELTokenDevice *token, const void *passphrase, std::size_t passphraseLength,
                                        std::uint8_t primaryKey, QELStatus *outStatus)
{
    // A token generates the key itself, and only the algorithm id is set on its result here.
    if (token != nullptr) {
        QELSecretKeyObject *t = qelTokenGenerateKey(context, entry ? entry->algorithm : 0, bits, fastGeneration,
                                                    oldFormatRSA, progress, progressData, token, passphrase,
                                                    passphraseLength, primaryKey);
        if (t != nullptr && entry != nullptr)
            t->algorithm = entry->algorithm;
        return t;
    }
    // A null entry gives id 0, which no branch below accepts, so it ends as
    // QELError_UnsupportedAlgorithm, as do ids 18 and 19.
    const std::uint8_t id = entry ? entry->algorithm : 0;
    QELSecretKeyObject *key = nullptr;
    if (outStatus)
        *outStatus = QELError_NoErr;
    if (qelPkAlgIsRSA(id))
        key = qelRSAGenerateKey(context, bits, oldFormatRSA, random, progress, progressData, outStatus);
    else if (id == QELPublicKeyAlgorithm_ElGamal)
        key = qelElGamalGenerateKey(context, bits, fastGeneration, random, progress, progressData, outStatus);
    else if (id == QELPublicKeyAlgorithm_DSA)
        key = qelDSAGenerateKey(context, bits, random, progress, progressData, outStatus);
    else
        return fail<QELSecretKeyObject>(outStatus, QELError_UnsupportedAlgorithm);
    if (key != nullptr)
        key->algorithm = id;
    return key;
}

// ---- helpers the algorithms share ----------------------------------------------

std::int32_t qelPkReadMPIs(const std::uint8_t *material, std::size_t length, u32 count, BN *values)
{
    // The length is clamped to 32 bits as in qelPkAlgPublicDataLength. All offsets are found
    // before any value is read, so malformed material fails with the parse status and decodes
    // nothing.
    const u32 len = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)length;
    u32 offset[4] = {};
    std::int32_t total;
    switch (count) {
    case 3: total = qelMPIParseList(material, len, 3, &offset[0], &offset[1], &offset[2]); break;
    case 4: total = qelMPIParseList(material, len, 4, &offset[0], &offset[1], &offset[2], &offset[3]); break;
    // Only three or four values are supported; any other count is a caller error.
    default: return QELError_BadParams;
    }
    if (total < 0)
        return total;
    // Each value is read from its own offset to the end of the input. A read of 0 or less is
    // reported as a memory failure because the parse above already proved the layout.
    for (u32 i = 0; i < count; ++i)
        if (qelMPIRead(&values[i], material + offset[i], len - offset[i]) <= 0)
            return QELError_OutOfMemory;
    return total;
}

bool qelPkInGroupRange(const BN *v, const BN *p)
{
    // True only for 1 < v < p: 0, 1 and p or above are out of range.
    return ops().qelBigNumCompareWord(v, 1) > 0 && ops().qelBigNumCompare(v, p) < 0;
}

namespace {

// Word i of a number, zero past its word count (a public bound).
u32 wordAt(const BN *n, u32 i) { return n->words != nullptr && i < n->used ? n->words[i] : 0u; }

} // namespace

void qelPkDropBlinding(QELPkSecretRecord *rec)
{
    // The exchange takes the pointer and stores null in one atomic step, so when two callers race,
    // only one frees the block.
    if (std::uint32_t *pair = std::atomic_ref<std::uint32_t *>(rec->blinding).exchange(nullptr)) {
        // The block knows its size: a use count, then two values of n's words.
        qelSecureWipe(pair, (2 * std::size_t(pair[1]) + 2) * sizeof(u32));
        static_cast<void>(qelMemFree(pair));   // our own block
    }
}

bool qelPkCTInRange(const BN *v, const BN *bound)
{
    // Subtracts bound from v word by word over the longer of the two, so a final borrow means v <
    // bound. The OR of v's words records whether v is nonzero.
    const u32 words = v->used > bound->used ? v->used : bound->used;
    std::uint64_t borrow = 0;
    u32 any = 0;
    for (u32 i = 0; i < words; ++i) {
        const std::uint64_t d = (std::uint64_t)wordAt(v, i) - wordAt(bound, i) - borrow;
        borrow = (d >> 32) & 1;
        any |= wordAt(v, i);
    }
    // Adding 0xFFFFFFFF to the OR carries into bit 32 only when the OR is at least 1: 0 gives 0
    // and 5 gives 1. So the result is true only when 0 < v < bound, and only that final bit is
    // declassified.
    const u32 ok = (u32)borrow & (u32)((std::uint64_t(any) + 0xFFFFFFFFu) >> 32);
    return qelCTDeclassifyValue(ok) != 0;
}

bool qelPkCTEqual(const BN *a, const BN *b)
{
    // Missing words read as zero, so the same value with different word counts still compares
    // equal. Every word is visited whatever the values are.
    const u32 words = a->used > b->used ? a->used : b->used;
    u32 diff = 0;
    for (u32 i = 0; i < words; ++i)
        diff |= wordAt(a, i) ^ wordAt(b, i);
    return qelCTDeclassifyValue(diff) == 0;
}

std::uint16_t qelPkSessionKeyChecksum(const std::uint8_t *key, std::size_t length)
{
    // Sums every octet except the first and keeps the low 16 bits. For example, octets 9, 255 and
    // 2 give 257.
    u32 s = 0;
    for (std::size_t i = 1; i < length; ++i)
        s += key[i];
    return (std::uint16_t)s;
}

bool qelPkCheckSessionKeyChecksum(std::uint8_t *key, std::size_t length)
{
    // The last two octets are the stored checksum, big-endian, and are not part of the sum; the
    // key must be at least two octets long.
    const std::uint16_t want = qelPkSessionKeyChecksum(key, length - 2);
    const std::uint16_t got = (std::uint16_t)((key[length - 2] << 8) | key[length - 1]);
    // The checksum octets are cleared whatever the result, so they never remain in the key buffer.
    key[length - 2] = key[length - 1] = 0;
    // On a mismatch the whole key is wiped, so the caller holds no unverified key octets.
    if (qelCTDeclassifyValue((u32)(want ^ got)) != 0) {
        qelSecureWipe(key, length);
        return false;
    }
    return true;
}

std::int32_t qelPkPairMaxSize(u32 size, std::int32_t format)
{
    switch (format) {
    // Each number adds a two-octet bit-count header to its size octets.
    case QELPkFormat_RFC4880: return (std::int32_t)(2 * size + 4);
    case QELPkFormat_DER: {
        // Each INTEGER gets the size octets, one possible leading zero, a tag octet and its length
        // field. The SEQUENCE then wraps two of them with one tag octet and its own length field.
        const u32 f = size + qelDERLengthSize(size + 1) + 2;
        return (std::int32_t)(2 * f + qelDERLengthSize(2 * f) + 1);
    }
    default: return (std::int32_t)(2 * size);
    }
}

std::int32_t qelPkWritePair(const BN *a, const BN *b, std::uint8_t *out, u32 size, std::int32_t format)
{
    // Every format other than DER and RFC 4880 is written as raw numbers. If either write fails
    // the result is 0, even when the first one succeeded.
    if (format != QELPkFormat_DER) {
        const std::int32_t fixed = format == QELPkFormat_RFC4880 ? format : QELPkFormat_Raw;
        const std::int32_t n = qelPkNumberWrite(a, out, size, fixed);
        const std::int32_t m = n > 0 ? qelPkNumberWrite(b, out + n, size, fixed) : 0;
        return m > 0 ? n + m : 0;
    }
    // The two INTEGERs go after the widest header the SEQUENCE can need and
    // are moved down once their length is known.
    const u32 maxHeader = 1 + qelDERLengthSize((u32)qelPkPairMaxSize(size, QELPkFormat_DER));
    // The INTEGERs are written after the widest possible SEQUENCE header, because the real header
    // length is only known once their total is.
    const std::int32_t n = qelPkNumberWrite(a, out + maxHeader, size, QELPkFormat_DER);
    const std::int32_t m = n > 0 ? qelPkNumberWrite(b, out + maxHeader + n, size, QELPkFormat_DER) : 0;
    if (m <= 0)
        return 0;
    const u32 content = (u32)(n + m);
    const u32 lengthSize = qelDERLengthSize(content);
    out[0] = 0x30;
    if (content < 128) {
        out[1] = (std::uint8_t)content;
    } else {
        out[1] = (std::uint8_t)(0x80 | (lengthSize - 1));
        // Long form: the length bytes are written most significant first. With 200 content octets
        // and a two-octet length field, out[1] = 0x81 and out[2] = 200.
        for (u32 i = 0; i + 1 < lengthSize; ++i)
            out[2 + i] = (std::uint8_t)(content >> (8 * (lengthSize - 2 - i)));
    }
    // memmove is required because the source and destination overlap when the header is shorter
    // than the reserved space.
    std::memmove(out + 1 + lengthSize, out + maxHeader, content);
    return (std::int32_t)(1 + lengthSize + content);
}

std::int32_t qelPkReadPair(BN *a, BN *b, const std::uint8_t *in, std::size_t length, u32 size, std::int32_t format,
                           QELStatus shortStatus)
{
    // A null input, or a length too large for the signed 32-bit result, counts as short input.
    if (in == nullptr || length > 0x7FFFFFFF)
        return shortStatus;
    const std::uint8_t *p = in;
    const std::uint8_t *end = in + length;
    std::int32_t fixed = format == QELPkFormat_RFC4880 ? format : QELPkFormat_Raw;
    // DER input must be one SEQUENCE whose content fills the rest of the input exactly, so any
    // trailing octets are rejected.
    if (format == QELPkFormat_DER) {
        u32 content = 0;
        std::uint8_t tag = 0;
        if (qelDERReadTagLength(&p, end, &content, &tag) != 16 || tag != 0x30 || content != (u32)(end - p))
            return QELError_BadKeyEncoding;
        fixed = QELPkFormat_DER;
    }
    // Reads the two numbers in order, each from the octets the previous one left. A negative read
    // passes its status through, and a zero-length read counts as short input.
    for (BN *v : {a, b}) {
        const std::int32_t n = qelPkNumberRead(v, p, (u32)(end - p), size, fixed);
        if (n < 0)
            return n;
        if (n == 0)
            return shortStatus;
        p += n;
    }
    // Any octets left over after the second number make the input invalid, so the whole input must
    // be consumed.
    if (p != end)
        return shortStatus;
    return (std::int32_t)length;
}

void qelPkDestroyRandom(QELRandomContext *random)
{
    // Takes no action on null. A context with its own destroy slot tears itself down; otherwise
    // its block goes back to its context.
    if (random == nullptr)
        return;
    if (random->destroy)
        random->destroy(random);
    else
        static_cast<void>(qelContextMemFree(random->context, random));   // nothing to report
}

// Adapts the callback: the opaque pointer must point to a QELPkProgress, which is called with ch,
// and its answer is returned unchanged.
std::int32_t qelPkProgressForward(void *progress, std::int32_t ch) { return (*static_cast<QELPkProgress *>(progress))(ch); }
