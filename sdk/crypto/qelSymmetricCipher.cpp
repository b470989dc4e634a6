// The cipher descriptor list and the keyed symmetric cipher object.
#include "qelSymmetricCipherInternal.h"

#include <array>
#include <cstring>

#include "qelAESInternal.h"
#include "qelAlgorithms.h"
#include "qelBlowfishInternal.h"
#include "qelCAST5Internal.h"
#include "qelContextInternal.h"
#include "qelFIPSInternal.h"
#include "qelHandleRegistryInternal.h"
#include "qelIDEAInternal.h"
#include "qelMemoryInternal.h"
#include "qelRC2Internal.h"
#include "qelSettingsInternal.h"
#include "qelTripleDESInternal.h"
#include "qelTwofishInternal.h"
#include "qelWipe.h"

namespace {

// Passed with __LINE__ to qelAPIGate by every entry point that takes the gate.
constexpr const char *kSourceName = "qelSymmetricCipher";

// The list order is the search order of qelCipherDescriptorFind.
constexpr std::array kDescriptors = {
    &qelIDEADescriptor,
    &qelTwofishDescriptor,
    &qelTwofishBEDescriptor,
    &qelTripleDESDescriptor,
    &qelCAST5Descriptor,
    &qelAES128Descriptor,
    &qelAES192Descriptor,
    &qelAES256Descriptor,
    &qelBlowfishDescriptor,
    &qelRC2_40Descriptor,
    &qelRC2_128Descriptor,
};

const QELCipherDescriptor *preferred(QELSettings *settings, std::int32_t fallback)
{
    // Resolution order: FIPS mode forces triple DES. Otherwise the stored cipher setting wins only
    // when its priority is above 14. An id with no descriptor falls back to the given default,
    // looked up the same way.
    std::int32_t id = fallback;
    if (qelFIPSModeEnabled()) {
        id = QELCipherAlgorithm_3DES;
    } else {
        std::int32_t priority = 0;
        QELStatus status = QELError_BadParams;
        const std::int32_t value = qelSettingsGetInt(settings, QELSetting_CipherAlgorithm, &priority, &status);
        // Only a value stored above the defaults' priority band counts as a choice.
        if (status == QELError_NoErr && priority > 14)
            id = value;
    }
    const QELCipherDescriptor *d = qelCipherDescriptorFind(id);
    return d != nullptr ? d : qelCipherDescriptorFind(fallback);
}

// Every call on an existing object: one of ours, then the API gate.
QELStatus enter(const QELSymmetricCipher *cipher)
{
    // The validity check comes first, so an unregistered or freed pointer is rejected before the
    // gate is taken.
    if (!qelSymmetricCipherIsValid(cipher))
        return QELError_BadParams;
    return qelAPIGate(kSourceName, __LINE__);
}

QELStatus runBlock(const QELSymmetricCipher *cipher, QELCipherBlockProc proc, const void *in, void *out)
{
    // keyed is checked before the direction, so an unkeyed cipher reports NotInitialized even when
    // that direction is also missing.
    if (!cipher->keyed)
        return QELError_NotInitialized;
    if (proc == nullptr)
        return QELError_FeatureNotAvailable;
    proc(cipher->context, static_cast<const std::uint8_t *>(in), static_cast<std::uint8_t *>(out));
    return QELError_NoErr;
}

} // namespace

const QELCipherDescriptor *qelCipherDescriptorFind(std::int32_t algorithm)
{
    // Linear search returning the first match. The constant-time twins are not in this list, so
    // only qelCipherDescriptorConstantTime hands them out.
    for (const QELCipherDescriptor *d : kDescriptors)
        if (d->algorithm == algorithm)
            return d;
    return nullptr;
}

const QELCipherDescriptor *qelCipherDescriptorConstantTime(const QELCipherDescriptor *descriptor)
{
    // IDEA has no tables and multiplies without a branch: it needs no twin.
    static constexpr std::array<std::array<const QELCipherDescriptor *, 2>, 8> kTwins{{
        {&qelCAST5Descriptor, &qelCAST5ConstantTimeDescriptor},
        {&qelAES128Descriptor, &qelAES128ConstantTimeDescriptor},
        {&qelAES192Descriptor, &qelAES192ConstantTimeDescriptor},
        {&qelAES256Descriptor, &qelAES256ConstantTimeDescriptor},
        {&qelBlowfishDescriptor, &qelBlowfishConstantTimeDescriptor},
        {&qelTwofishDescriptor, &qelTwofishConstantTimeDescriptor},
        {&qelTwofishBEDescriptor, &qelTwofishBEConstantTimeDescriptor},
        {&qelTripleDESDescriptor, &qelTripleDESConstantTimeDescriptor},
    }};
    // Compares descriptor addresses. A twin, an IDEA or RC2 descriptor, or null is returned
    // unchanged.
    for (const auto &[plain, twin] : kTwins)
        if (descriptor == plain)
            return twin;
    return descriptor;
}

std::size_t qelCipherDescriptorCount()
{
    return kDescriptors.size();
}

const QELCipherDescriptor *qelPreferredCipherDescriptorOrIDEA(QELSettings *settings)
{
    return preferred(settings, QELCipherAlgorithm_IDEA);
}

const QELCipherDescriptor *qelPreferredCipherDescriptorOrCAST5(QELSettings *settings)
{
    return preferred(settings, QELCipherAlgorithm_CAST5);
}

bool qelSymmetricCipherIsValid(const void *cipher)
{
    // Known to the handle registry before a byte of it is read: a freed
    // cipher answers QELError_BadParams instead of being a use after free.
    if (!qelHandleLive(QELHandleKind::Cipher, cipher))
        return false;
    // The first four bytes are read as the magic only after the registry confirms the pointer.
    // memcpy reads them without relying on the pointer's type.
    std::uint32_t magic;
    std::memcpy(&magic, cipher, sizeof magic);
    return magic == kQELSymmetricCipherMagic;
}

QELStatus qelSymmetricCipherCreate(QELMemoryMgr *mgr, std::int32_t algorithm, QELSymmetricCipher **outCipher)
{
    if (outCipher == nullptr)
        return QELError_BadParams;
    *outCipher = nullptr;
    // An unknown algorithm makes the lookup null, which CreateForDescriptor turns into BadParams.
    return qelSymmetricCipherCreateForDescriptor(mgr, qelCipherDescriptorFind(algorithm), outCipher);
}

QELStatus qelSymmetricCipherCreateForDescriptor(QELMemoryMgr *mgr, const QELCipherDescriptor *d,
                                                QELSymmetricCipher **outCipher)
{
    if (outCipher == nullptr)
        return QELError_BadParams;
    *outCipher = nullptr;
    if (d == nullptr)
        return QELError_BadParams;

    auto *cipher = static_cast<QELSymmetricCipher *>(qelMemAlloc(mgr, sizeof(QELSymmetricCipher), QELMemFlag_Clear));
    if (cipher == nullptr)
        return QELError_OutOfMemory;
    void *context = qelMemAlloc(mgr, d->contextSize, QELMemFlag_Clear);
    // Each failure frees what was allocated before it, in reverse order.
    if (context == nullptr) {
        static_cast<void>(qelMemFree(cipher));
        return QELError_OutOfMemory;
    }
    // The record was allocated cleared, so its magic stays zero until it is set below. A
    // registered but unfinished cipher therefore still fails qelSymmetricCipherIsValid.
    if (!qelHandleAdd(QELHandleKind::Cipher, cipher)) {
        static_cast<void>(qelMemFree(context));
        static_cast<void>(qelMemFree(cipher));
        return QELError_OutOfMemory;
    }
    cipher->magic = kQELSymmetricCipherMagic;
    cipher->memoryMgr = mgr;
    cipher->descriptor = d;
    cipher->context = context;
    // A new cipher is unkeyed, and block calls return NotInitialized until SetKey or Wash is
    // called.
    cipher->keyed = 0;
    *outCipher = cipher;
    return QELError_NoErr;
}

QELStatus qelSymmetricCipherNew(QELContext *context, std::int32_t algorithm, QELSymmetricCipher **outCipher)
{
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(context);
    if (outCipher == nullptr)
        return QELError_BadParams;
    *outCipher = nullptr;
    // *outCipher is cleared before the gate and the memory manager check, so every failure leaves
    // it null.
    if (QELStatus gate = qelAPIGate(kSourceName, __LINE__); gate != QELError_NoErr)
        return gate;
    if (QELStatus status = qelMemMgrIsValid(mgr); status != QELError_NoErr)
        return status;
    return qelSymmetricCipherCreate(mgr, algorithm, outCipher);
}

QELStatus qelSymmetricCipherFree(QELSymmetricCipher *cipher)
{
    if (QELStatus status = enter(cipher); status != QELError_NoErr)
        return status;
    // The removal decides a race between two frees: only the thread that removes the handle goes
    // on to wipe and free.
    if (!qelHandleRemove(QELHandleKind::Cipher, cipher))
        return QELError_BadParams; // freed by another thread meanwhile
    qelSecureWipe(cipher->context, cipher->descriptor->contextSize);
    static_cast<void>(qelMemFree(cipher->context));
    // Zeroing the record also clears its magic before the memory is released.
    std::memset(cipher, 0, sizeof *cipher);
    static_cast<void>(qelMemFree(cipher));
    return QELError_NoErr;
}

QELStatus qelSymmetricCipherCopy(const QELSymmetricCipher *cipher, QELSymmetricCipher **outCopy)
{
    if (outCopy == nullptr)
        return QELError_BadParams;
    *outCopy = nullptr;
    if (QELStatus status = enter(cipher); status != QELError_NoErr)
        return status;

    QELMemoryMgr *mgr = cipher->memoryMgr;
    const QELCipherDescriptor *d = cipher->descriptor;
    auto *copy = static_cast<QELSymmetricCipher *>(qelMemAlloc(mgr, sizeof(QELSymmetricCipher), QELMemFlag_Clear));
    if (copy == nullptr)
        return QELError_OutOfMemory;
    // No clear flag is needed because the memcpy below overwrites every byte of the new context.
    void *context = qelMemAlloc(mgr, d->contextSize, 0);
    if (context == nullptr) {
        static_cast<void>(qelMemFree(copy));
        return QELError_OutOfMemory;
    }
    if (!qelHandleAdd(QELHandleKind::Cipher, copy)) {
        static_cast<void>(qelMemFree(context));
        static_cast<void>(qelMemFree(copy));
        return QELError_OutOfMemory;
    }
    std::memcpy(context, cipher->context, d->contextSize);
    copy->magic = kQELSymmetricCipherMagic;
    copy->memoryMgr = mgr;
    copy->descriptor = d;
    copy->context = context;
    // The copy has its own context and registry entry but shares the memory manager and
    // descriptor. It starts keyed exactly when the source is.
    copy->keyed = cipher->keyed;
    *outCopy = copy;
    return QELError_NoErr;
}

QELStatus qelSymmetricCipherSetKey(QELSymmetricCipher *cipher, const void *key)
{
    if (key == nullptr)
        return QELError_BadParams;
    if (QELStatus status = enter(cipher); status != QELError_NoErr)
        return status;
    // The caller must supply descriptor->keySize key bytes, which is how many the key schedule
    // reads.
    cipher->descriptor->keySchedule(cipher->context, static_cast<const std::uint8_t *>(key));
    cipher->keyed = 1;
    return QELError_NoErr;
}

QELStatus qelSymmetricCipherClearKey(QELSymmetricCipher *cipher)
{
    if (QELStatus status = enter(cipher); status != QELError_NoErr)
        return status;
    // Wipes the whole context and clears keyed, so the object can be keyed again with SetKey.
    qelSecureWipe(cipher->context, cipher->descriptor->contextSize);
    cipher->keyed = 0;
    return QELError_NoErr;
}

QELStatus qelSymmetricCipherWash(QELSymmetricCipher *cipher, const void *data, std::size_t length)
{
    if (data == nullptr)
        return QELError_BadParams;
    if (QELStatus status = enter(cipher); status != QELError_NoErr)
        return status;
    if (cipher->descriptor->wash == nullptr)
        return QELError_FeatureNotAvailable;
    // The wash derives the new key from the context's current key and the data, after which the
    // cipher counts as keyed.
    cipher->descriptor->wash(cipher->context, static_cast<const std::uint8_t *>(data), length);
    cipher->keyed = 1;
    return QELError_NoErr;
}

QELStatus qelSymmetricCipherEncryptBlockInternal(QELSymmetricCipher *cipher, const void *in, void *out)
{
    return runBlock(cipher, cipher->descriptor->encrypt, in, out);
}

QELStatus qelSymmetricCipherDecryptBlockInternal(QELSymmetricCipher *cipher, const void *in, void *out)
{
    return runBlock(cipher, cipher->descriptor->decrypt, in, out);
}

QELStatus qelSymmetricCipherEncryptBlock(QELSymmetricCipher *cipher, const void *in, void *out)
{
    // Null buffers are rejected before the cipher itself is validated.
    if (in == nullptr || out == nullptr)
        return QELError_BadParams;
    if (QELStatus status = enter(cipher); status != QELError_NoErr)
        return status;
    return qelSymmetricCipherEncryptBlockInternal(cipher, in, out);
}

QELStatus qelSymmetricCipherDecryptBlock(QELSymmetricCipher *cipher, const void *in, void *out)
{
    if (in == nullptr || out == nullptr)
        return QELError_BadParams;
    if (QELStatus status = enter(cipher); status != QELError_NoErr)
        return status;
    return qelSymmetricCipherDecryptBlockInternal(cipher, in, out);
}

QELStatus qelSymmetricCipherGetSizes(const QELSymmetricCipher *cipher, std::size_t *outKeySize,
                                     std::size_t *outBlockSize)
{
    if (outKeySize != nullptr)
        *outKeySize = 0;
    if (outBlockSize != nullptr)
        *outBlockSize = 0;
    // Both outputs are zeroed before any check, so a failure leaves zero in each one given. At
    // least one of them must be non-null.
    if (outKeySize == nullptr && outBlockSize == nullptr)
        return QELError_BadParams;
    if (QELStatus status = enter(cipher); status != QELError_NoErr)
        return status;
    if (outKeySize != nullptr)
        *outKeySize = cipher->descriptor->keySize;
    if (outBlockSize != nullptr)
        *outBlockSize = cipher->descriptor->blockSize;
    return QELError_NoErr;
}

QELMemoryMgr *qelSymmetricCipherGetMemoryMgr(const QELSymmetricCipher *cipher)
{
    // Reads the field directly with no validity check, so the cipher must be live and non-null.
    return cipher->memoryMgr;
}
