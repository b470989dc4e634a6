// Protection of stored secret-key material: the protection header, the
// secret MPIs and checksum read and written through its CFB stream, and the
// unlocking and re-protection of the secret-key objects.
#include "qelKeyProtectionInternal.h"

#include "qelAlgorithms.h"
#include "qelBigNumInternal.h"
#include "qelCFBInternal.h"
#include "qelConstantTimeInternal.h"
#include "qelContextInternal.h"
#include "qelFIPSInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelMemoryInternal.h"
#include "qelPkAlgInternal.h"
#include "qelPkEncodeInternal.h"
#include "qelRandomContextInternal.h"
#include "qelSettingsInternal.h"
#include "qelStringToKeyInternal.h"
#include "qelSymmetricCipherInternal.h"
#include "qelTestHooks.h"
#include "qelWipe.h"

#include <atomic>
#include <cstring>

namespace {

using u32 = std::uint32_t;

// Upper bound for the on-stack key buffer in qelKeyProtectionOpen; a cipher whose key is longer is
// refused there as unknown rather than overflowing the buffer.
constexpr std::size_t kMaxKeyBytes = 32;
// Encrypted MPI bytes are decrypted through a scratch buffer of this many bytes at a time, so a
// number of any length needs only this much stack, wiped once the read ends.
constexpr std::size_t kChunk = 64;

// Accepts a null specifier or one without a destroy hook, so it can serve as the deleter of an
// OwnedS2K that holds nothing.
void destroyS2K(QELStringToKey *s2k)
{
    if (s2k != nullptr && s2k->destroy != nullptr)
        s2k->destroy(s2k);
}
using OwnedS2K = std::unique_ptr<QELStringToKey, decltype(&destroyS2K)>;

// CFB in place; the stream was made and keyed here, so it cannot refuse.
void cfbEncrypt(QELCFBContext *cfb, std::uint8_t *data, std::size_t length)
{
    // A zero-length call is skipped, so callers may pass empty ranges, such as the value bytes of
    // a zero MPI.
    if (length)
        static_cast<void>(qelCFBEncryptInternal(cfb, data, length, data));
}
void cfbDecrypt(QELCFBContext *cfb, const std::uint8_t *in, std::size_t length, std::uint8_t *out)
{
    if (length)
        static_cast<void>(qelCFBDecryptInternal(cfb, in, length, out));
}
// Used before each version 3 MPI, whose bit count stays in clear and whose value bytes each start
// a resynchronised stream.
void cfbSync(QELCFBContext *cfb) { static_cast<void>(qelCFBSync(cfb)); }

// Adds every byte to a 32-bit running total; callers keep only its low 16 bits. For example bytes
// 0x01 and 0xFF add 256. A null checksum means the caller does not want one.
void sum(std::uint32_t *checksum, const std::uint8_t *data, std::size_t length)
{
    if (checksum == nullptr)
        return;
    std::uint32_t s = *checksum;
    for (std::size_t i = 0; i < length; ++i)
        s += data[i];
    *checksum = s;
}

// Skips a null hash (no SHA-1 check in use) and empty input.
void feed(QELHashContext *hash, const std::uint8_t *data, std::size_t length)
{
    if (hash != nullptr && length)
        hash->descriptor->update(hash->state, data, length);
}

} // namespace

// Returns 1 for unprotected material (usage byte 0), with no stream made; otherwise the count of
// header and IV bytes consumed, with *outCFB a keyed stream the caller must free; or a negative
// status. Usage 254 or 255 is followed by a cipher id and a string-to-key specifier; any other
// nonzero usage is itself the cipher id, with the simple MD5 derivation.
std::int32_t qelKeyProtectionOpen(const std::uint8_t *header, std::size_t length, const void *passphrase,
                                  std::size_t passphraseLength, std::uint8_t rawKey,
                                  std::uint8_t twofishAlternative, QELContext *context, QELCFBContext **outCFB)
{
    if (outCFB == nullptr)
        return QELError_BadParams;
    *outCFB = nullptr;
    qel::ByteCursor in(header, length);
    std::uint8_t usage = 0;
    if (!in.u8(usage))
        return QELError_BadAlgorithmData;
    // The 1 also equals the single usage byte consumed, so callers can add it to their position
    // like any other header length.
    if (usage == 0)
        return 1;

    std::int32_t cipherId = usage;
    QELStringToKey *parsed = nullptr;
    if (usage == 254 || usage == 255) {
        std::uint8_t id = 0;
        if (!in.u8(id))
            return QELError_BadAlgorithmData;
        cipherId = id;
        // The parser returns how many specifier bytes it used; its BadParams means a malformed
        // header here.
        const QELStatus n = qelS2KParse(&parsed, context, in.current(), in.remaining());
        if (n < 0)
            return n == QELError_BadParams ? QELError_BadAlgorithmData : n;
        // The specifier is not yet owned by a smart pointer, so this path destroys it by hand.
        if (!in.skip((std::size_t)n)) {
            destroyS2K(parsed);
            return QELError_BadAlgorithmData;
        }
    } else {
        parsed = qelS2KNewSimpleMD5(context);
        if (parsed == nullptr)
            return QELError_OutOfMemory;
    }
    OwnedS2K s2k(parsed, destroyS2K);

    // The alternative Twofish byte order is selected only on request; qelKeyProtectionUnlock asks
    // for it on a second attempt.
    if (cipherId == QELCipherAlgorithm_Twofish && twofishAlternative)
        cipherId = QELCipherAlgorithm_TwofishBE;
    // The key comes from the passphrase: the cipher must not show it through
    // the addresses it loads from.
    const QELCipherDescriptor *found = qelCipherDescriptorFind(cipherId);
    if (found == nullptr)
        return QELError_UnknownCipherAlgorithm;
    const QELCipherDescriptor *cipher = qelCipherDescriptorConstantTime(found);
    // Measured before the IV so the returned length can add the IV as one block.
    const std::size_t headerLength = in.offset();
    std::span<const std::uint8_t> iv;
    if (!in.bytes(cipher->blockSize, iv))
        return QELError_BadAlgorithmData;
    if (cipher->keySize > kMaxKeyBytes)
        return QELError_UnknownCipherAlgorithm;

    // A raw key is the cipher's key itself: any other length cannot be it.
    if (rawKey && (passphrase == nullptr || passphraseLength != cipher->keySize))
        return QELError_BadPassphrase;

    // Holds the derived or raw key; every path that filled it wipes it before returning.
    std::uint8_t key[kMaxKeyBytes];
    if (rawKey) {
        std::memcpy(key, passphrase, cipher->keySize);
    } else if (s2k->deriveKey(s2k.get(), passphrase, passphraseLength, key, cipher->keySize) != 0) {
        qelSecureWipe(key, sizeof key);
        // The literal specifiers take only a key of the right length.
        return QELError_BadPassphrase;
    }
    QELCFBContext *cfb = qelCFBCreateForDescriptor(qelContextGetMemoryMgr(context), cipher);
    if (cfb == nullptr) {
        qelSecureWipe(key, sizeof key);
        return QELError_OutOfMemory;
    }
    // The key is wiped straight after keying, whether or not the init succeeded.
    const QELStatus init = qelCFBInit(cfb, key, iv.data());
    qelSecureWipe(key, sizeof key);
    if (init != QELError_NoErr) {
        static_cast<void>(qelCFBFree(cfb));   // the init status is the one to report
        return init;
    }
    *outCFB = cfb;
    // For example usage 254 with a cipher of 16-byte blocks and an n-byte specifier gives 2 + n +
    // 16.
    return (std::int32_t)(headerLength + cipher->blockSize);
}

// Draws a fresh 8-byte salt for each new protection; returns null if the random source fails,
// leaving the caller to report it.
QELStringToKey *qelKeyProtectionNewS2K(QELContext *context, QELRandomContext *random)
{
    std::uint8_t salt[8];
    if (qelRandomGetBytes(random, salt, sizeof salt) != QELError_NoErr)
        return nullptr;
    return qelS2KNewIteratedCoded(context, qelHashDescriptorFind(QELHashAlgorithm_SHA256), salt,
                                  kQELProtectionCodedCount);
}

// FIPS mode always yields 3DES; otherwise a stored cipher setting counts only when its priority
// exceeds the defaults' band and it names a known cipher, and AES-128 is used in every other case.
const QELCipherDescriptor *qelKeyProtectionCipher(QELSettings *settings)
{
    if (qelFIPSModeEnabled())
        return qelCipherDescriptorFind(QELCipherAlgorithm_3DES);
    // Only a value stored above the defaults' priority band is a choice.
    constexpr std::int32_t kDefaultBand = 14;
    std::int32_t priority = QELSettingPriority_Default;
    QELStatus status = QELError_BadParams;
    const std::int32_t id = qelSettingsGetInt(settings, QELSetting_CipherAlgorithm, &priority, &status);
    const QELCipherDescriptor *chosen =
        status == QELError_NoErr && priority > kDefaultBand ? qelCipherDescriptorFind(id) : nullptr;
    return chosen != nullptr ? chosen : qelCipherDescriptorFind(QELCipherAlgorithm_AES128);
}

// The caller must leave 20 bytes after the secrets for the SHA-1 digest. Digest and secrets are
// then encrypted together in one pass, so the stream runs over length + 20 bytes; returns 20, or
// OutOfMemory when no hash can be made.
std::int32_t qelKeyHashCheckWrite(std::uint8_t *secrets, std::size_t length, QELCFBContext *cfb, QELContext *context)
{
    constexpr std::size_t kDigest = 20;
    QELHashContext *hash = nullptr;
    if (qelHashCreate(qelContextGetMemoryMgr(context), QELHashAlgorithm_SHA1, &hash) != QELError_NoErr)
        return QELError_OutOfMemory;
    feed(hash, secrets, length);
    std::memcpy(secrets + length, qelHashFinalPointer(hash), kDigest);
    static_cast<void>(qelHashFree(hash)); // ours; its state is wiped on release
    cfbEncrypt(cfb, secrets, length + kDigest);
    return (std::int32_t)kDigest;
}

// Stored big-endian; version 3 keys and unprotected keys keep it in clear, version 4 protected
// keys encrypt it as the stream's next two bytes.
void qelKeyChecksumWrite(std::uint16_t value, std::uint8_t *out, QELCFBContext *cfb, std::uint8_t version3)
{
    out[0] = (std::uint8_t)(value >> 8);
    out[1] = (std::uint8_t)value;
    if (cfb != nullptr && !version3)
        cfbEncrypt(cfb, out, 2);
}

// Mirrors qelKeyChecksumWrite; the decrypted bytes are marked secret, since they depend on the key
// stream.
std::uint16_t qelKeyChecksumRead(const std::uint8_t *in, QELCFBContext *cfb, std::uint8_t version3)
{
    std::uint8_t b[2] = {in[0], in[1]};
    if (cfb != nullptr && !version3) {
        cfbDecrypt(cfb, in, 2, b);
        qelCTClassify(b, 2);
    }
    return (std::uint16_t)((b[0] << 8) | b[1]);
}

// The checksum covers the plaintext MPI including its 2-byte bit count. Version 3 resynchronises
// and encrypts only the value bytes, leaving the bit count clear; version 4 encrypts the whole
// MPI. Returns the bytes written.
std::uint32_t qelKeyMPIWrite(const QELBigNum *number, std::uint8_t *out, QELCFBContext *cfb,
                             std::uint32_t *checksum, std::uint8_t version3)
{
    const u32 n = (u32)qelMPIWrite(number, out);
    sum(checksum, out, n);
    if (cfb != nullptr) {
        if (version3) {
            cfbSync(cfb);
            cfbEncrypt(cfb, out + 2, n - 2);
        } else {
            cfbEncrypt(cfb, out, n);
        }
    }
    return n;
}

// Returns the bytes consumed (2 plus the value length), 0 when the input is too short, or a
// negative status. Checksum and hash see the same plaintext bytes, in the same order, that
// qelKeyMPIWrite summed.
std::int32_t qelKeyMPIRead(QELBigNum *number, const std::uint8_t *in, std::size_t length, QELCFBContext *cfb,
                           std::uint32_t *checksum, QELHashContext *hash, std::uint8_t version3)
{
    // Lengths beyond 32 bits are clamped, since an MPI can never need that much input.
    const u32 avail = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)length;
    if (cfb == nullptr) {
        const std::int32_t n = qelMPIRead(number, in, avail);
        if (n > 0) {
            sum(checksum, in, (std::size_t)n);
            feed(hash, in, (std::size_t)n);
        }
        return n;
    }
    // At least the 2-byte bit count must be present.
    if (in == nullptr || avail <= 1)
        return 0;
    std::uint8_t head[2];
    if (version3) {
        cfbSync(cfb);
        head[0] = in[0];
        head[1] = in[1];
    } else {
        cfbDecrypt(cfb, in, 2, head);
        // The bit count is the number's public length (the packet's length
        // shows it): the word count follows it, never the value.
        qelCTClassify(head, 2);
        qelCTDeclassify(head, 2);
    }
    const u32 bits = (u32(head[0]) << 8) | head[1];
    // Bits round up to whole bytes: 1023 bits give 128 value bytes, 1024 also 128, 1025 give 129.
    const u32 m = (bits + 7) / 8;
    // avail is at least 2 here, so the subtraction cannot wrap.
    if (avail - 2 < m)
        return 0;
    sum(checksum, head, 2);
    feed(hash, head, 2);

    const auto &ops = QELBigNumOps;
    // The number is zeroed first, since the chunks below only fill their own byte positions in it.
    if (ops.qelBigNumSetWord(number, 0) != 0)
        return QELError_OutOfMemory;
    std::uint8_t scratch[kChunk];
    std::int32_t result = (std::int32_t)(m + 2);
    // Most significant chunk first, each imported at its big-endian position.
    for (u32 done = 0; done < m;) {
        // The last chunk carries the remainder: for 130 value bytes the chunks are 64, 64 and 2
        // bytes.
        const u32 n = m - done < kChunk ? m - done : (u32)kChunk;
        cfbDecrypt(cfb, in + 2 + done, n, scratch);
        qelCTClassify(scratch, n);
        sum(checksum, scratch, n);
        feed(hash, scratch, n);
        // The position passed counts the bytes below the chunk: for 130 value bytes it is 66, then
        // 2, then 0.
        if (ops.qelBigNumFromBytesBE(number, scratch, m - done - n, n) != 0) {
            result = QELError_OutOfMemory;
            // Breaking instead of returning keeps the scratch wipe below on this path too.
            break;
        }
        done += n;
    }
    qelSecureWipe(scratch, sizeof scratch);
    return result;
}

// ---- the protection of the secret-key objects -----------------------------

namespace {

using BN = QELBigNum;

QELMemoryMgr *managerOf(QELContext *context) { return qelContextGetMemoryMgr(context); }

// String-to-key derivations run for secret keys: tests count them to see
// what the passphrase cache saves.
std::atomic<std::uint64_t> g_derivations{0};

// Where the protection header of the stored material starts, or a status.
std::int32_t protectionOffset(QELSecretKeyObject *self)
{
    // The usage byte sits right after the public data, so the public part must end strictly before
    // the material does.
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    const std::int32_t n = qelPkAlgPublicDataLength(self->algorithm, rec->material, rec->length);
    if (n < 0)
        return n;
    if ((std::size_t)n >= rec->length)
        return QELError_BadAlgorithmData;
    return n;
}

// The cipher id named by the protection header at offset, or a status.
std::int32_t protectionCipherId(const QELPkSecretRecord *rec, std::int32_t offset)
{
    // Outside 254 and 255 the usage byte is itself the cipher id (0 when unprotected); those two
    // carry the id in the next byte, which must exist.
    const std::uint8_t usage = rec->material[offset];
    if (usage != 254 && usage != 255)
        return usage;
    if ((std::size_t)offset + 1 >= rec->length)
        return QELError_BadAlgorithmData;
    return rec->material[offset + 1];
}

// 1 when two 16-bit values are equal, else 0, without a branch.
u32 equalMask16(u32 a, u32 b) { return ((a ^ b) - 1u) >> 31; }

// One attempt at decoding the secret values with the given protection
// (alternative Twofish schedule or not). 1 success (values in secret),
// 0 failed, QELError_BadKeyParameters when the values contradict the public
// ones, another negative status for malformed material or memory. Without
// `consistent` the values are not checked against each other.
std::int32_t unlockAttempt(QELSecretKeyObject *self, std::size_t offset, std::uint8_t usage, const void *passphrase,
                           std::size_t length, std::uint8_t passkey, bool twofishAlternative, bool consistent,
                           BN *secret)
{
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    const QELPkKeyOps &alg = *rec->ops;
    QELCFBContext *cfbRaw = nullptr;
    // Counts only derivations from a passphrase; a raw key or an empty passphrase derives nothing.
    if (!passkey && passphrase != nullptr && length != 0)
        g_derivations.fetch_add(1, std::memory_order_relaxed);
    const std::int32_t opened = qelKeyProtectionOpen(rec->material + offset, rec->length - offset, passphrase,
                                                     length, passkey, twofishAlternative ? 1 : 0, self->context,
                                                     &cfbRaw);
    // A wrong raw-key length is an ordinary failed attempt, not an error.
    if (opened == QELError_BadPassphrase)
        return 0;
    if (opened < 0)
        return opened;
    qel::Owned<QELCFBContext, qelCFBFree> cfb(cfbRaw);
    const bool hashed = usage == 254;
    QELHashContext *hashRaw = nullptr;
    // Usage 254 proves the secrets with a SHA-1 digest; every other usage uses the 16-bit sum.
    if (hashed && qelHashCreate(managerOf(self->context), QELHashAlgorithm_SHA1, &hashRaw) != 0)
        return QELError_OutOfMemory;
    qel::Owned<QELHashContext, qelHashFree> hash(hashRaw);

    const std::uint8_t v3 = rec->oldFormat;
    // Starts after the header and IV, or after the lone usage byte of unprotected material, since
    // Open then returned 1.
    std::size_t pos = offset + (std::size_t)opened;
    std::uint32_t checksum = 0;
    for (u32 i = 0; i < alg.secretCount; ++i) {
        const std::int32_t n =
            qelKeyMPIRead(&secret[i], rec->material + pos, rec->length - pos, cfb.get(), &checksum, hash.get(), v3);
        if (n < 0)
            return n;
        // Material too short for the next MPI counts as a failed attempt.
        if (n == 0)
            return 0;
        pos += (std::size_t)n;
    }
    // What remains must be exactly the check (20 digest bytes or 2 checksum bytes); trailing or
    // missing bytes fail the attempt.
    const std::size_t left = rec->length - pos;
    const std::uint8_t *tail = rec->material + pos;
    if (hashed) {
        if (left != 20)
            return 0;
        std::uint8_t stored[20];
        // The stored digest continues the same stream that decrypted the last MPI.
        static_cast<void>(qelCFBDecryptInternal(cfb.get(), tail, 20, stored));   // keyed above
        qelCTClassify(stored, sizeof stored);
        const std::uint8_t *digest = qelHashFinalPointer(hash.get());
        // Differences are gathered with OR so the loop takes the same path whatever the bytes;
        // only the final verdict is declassified.
        u32 diff = 0;
        for (int i = 0; i < 20; ++i)
            diff |= (u32)(stored[i] ^ digest[i]);
        qelSecureWipe(stored, sizeof stored);
        if (qelCTDeclassifyValue(diff) != 0)
            return 0;
    } else {
        if (left != 2)
            return 0;
        // Both readings are compared whatever the first gives: only the
        // verdict is public.
        const u32 want = checksum & 0xFFFFu;
        // equalMask16 yields 1 only for equal 16-bit values: equal gives 0 - 1, whose top bit is
        // set; unequal gives at most 0xFFFE, whose top bit is clear.
        const u32 clear = (u32(tail[0]) << 8) | tail[1];
        u32 ok = 0;
        // The clear reading is accepted for unprotected or version 3 material, and for algorithms
        // whose flag allows a clear checksum beside encrypted values.
        if (cfb == nullptr || v3 || alg.clearChecksumToo)
            ok |= equalMask16(clear, want);
        if (cfb != nullptr && !v3)
            ok |= equalMask16(qelKeyChecksumRead(tail, cfb.get(), v3), want);
        if (qelCTDeclassifyValue(ok) == 0)
            return 0;
    }
    // With `consistent`, the algorithm's own check of secret against public values decides;
    // otherwise a passed checksum or digest is taken as success.
    return consistent ? alg.checkSecret(self, rec->value, secret, hashed) : 1;
}

} // namespace

#ifdef QEL_TEST_HOOKS
// Returns the count gathered from every secret-key derivation since start-up.
std::uint64_t qelPkDerivationsForTesting()
{
    return g_derivations.load();
}
#endif

// Reports the cipher named by the stored header and its key size; the outputs are set only on
// success.
QELStatus qelKeyProtectionStoredCipher(QELSecretKeyObject *self, std::uint32_t *outCipher, std::uint64_t *outKeySize)
{
    qel::clearOut(outCipher);
    qel::clearOut(outKeySize);
    const std::int32_t offset = protectionOffset(self);
    if (offset < 0)
        return offset;
    const std::int32_t id = protectionCipherId(qelPkSecretRecord(self), offset);
    if (id < 0)
        return id;
    const QELCipherDescriptor *cipher = qelCipherDescriptorFind(id);
    if (cipher == nullptr)
        return QELError_UnknownCipherAlgorithm;
    if (outCipher)
        *outCipher = (u32)id;
    if (outKeySize)
        *outKeySize = cipher->keySize;
    return QELError_NoErr;
}

// The specifier type is the third header byte, after usage and cipher id; for other usages there
// is no specifier and *outType is left as cleared.
QELStatus qelKeyProtectionStoredS2KType(QELSecretKeyObject *self, std::uint32_t *outType)
{
    qel::clearOut(outType);
    const std::int32_t offset = protectionOffset(self);
    if (offset < 0)
        return offset;
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    const std::uint8_t usage = rec->material[offset];
    if (usage == 254 || usage == 255) {
        if ((std::size_t)offset + 2 >= rec->length)
            return QELError_BadAlgorithmData;
        if (outType)
            *outType = rec->material[offset + 2];
    }
    return QELError_NoErr;
}

// Derives the protection key from the passphrase without decrypting anything; key must hold the
// named cipher's key size. Unprotected material has no key to derive and is refused.
QELStatus qelKeyProtectionDeriveKey(QELSecretKeyObject *self, QELSettings *, const void *passphrase,
                                    std::size_t length, std::uint8_t *key)
{
    if (key == nullptr)
        return QELError_BadParams;
    const std::int32_t offset = protectionOffset(self);
    if (offset < 0)
        return offset;
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    const std::uint8_t usage = rec->material[offset];
    if (usage == 0)
        return QELError_BadParams;
    const std::int32_t id = protectionCipherId(rec, offset);
    if (id < 0)
        return id;
    const QELCipherDescriptor *cipher = qelCipherDescriptorFind(id);
    if (cipher == nullptr)
        return QELError_UnknownCipherAlgorithm;
    QELStringToKey *s2k = nullptr;
    if (usage == 254 || usage == 255) {
        // The specifier starts after the usage and cipher id bytes; protectionCipherId has ensured
        // both exist.
        const QELStatus n = qelS2KParse(&s2k, self->context, rec->material + offset + 2, rec->length - offset - 2);
        if (n < 0)
            return n == QELError_BadParams ? QELError_BadAlgorithmData : n;
    } else {
        s2k = qelS2KNewSimpleMD5(self->context);
    }
    if (s2k == nullptr)
        return QELError_OutOfMemory;
    g_derivations.fetch_add(1, std::memory_order_relaxed);
    const QELStatus status = s2k->deriveKey(s2k, passphrase, length, key, cipher->keySize);
    // The specifier is destroyed whether or not the derivation succeeded.
    destroyS2K(s2k);
    return status;
}

// Returns 1 once the secrets are decoded and in the record, 0 for a wrong passphrase or a
// passphrase that does not match the protection, or a negative status. The public values are read,
// installed and checked before any secret is decoded.
std::int32_t qelKeyProtectionUnlock(QELSecretKeyObject *self, const void *passphrase, std::size_t length, std::uint8_t passkey)
{
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    const QELPkKeyOps &alg = *rec->ops;
    const bool noPassphrase = passphrase == nullptr || length == 0;
    // In FIPS mode an empty passphrase unlocks nothing, not even unprotected material.
    if (qelFIPSModeEnabled() && noPassphrase)
        return 0;

    // The public values, and the checks they must pass whatever follows.
    QELPkNumbers<4> pub(managerOf(self->context), false);
    const std::int32_t publicLength = alg.readStoredPublic(rec->material, rec->length, pub.data());
    if (publicLength < 0)
        return publicLength;
    if ((std::size_t)publicLength >= rec->length)
        return QELError_BadAlgorithmData;
    // The freshly read values take the record's place; whatever they replace leaves with `pub`.
    for (u32 i = 0; i < alg.publicCount; ++i)
        qelBigNumSwap(&rec->value[i], pub[i]);
    if (const QELStatus bad = alg.checkPublic(rec->value); bad != 0)
        return bad;

    const std::size_t offset = (std::size_t)publicLength;
    const std::uint8_t usage = rec->material[offset];
    std::int32_t cipherId = usage;
    if (usage == 254 || usage == 255) {
        if (offset + 1 >= rec->length)
            return QELError_BadAlgorithmData;
        cipherId = rec->material[offset + 1];
    }
    // An empty passphrase opens only unprotected material and a non-empty one only protected
    // material; a mismatch is a plain failure.
    if (noPassphrase != (cipherId == 0))
        return 0;

    // Values decoded only to be protected anew are checked against each
    // other when they are next unlocked for use, before any private
    // operation, unless a 16-bit checksum is all that proves the passphrase
    // now: a wrong one that passed it would be stored under the new
    // passphrase and the key lost.
    const bool consistent = !rec->protectionOnly || (cipherId != 0 && usage != 254);
    QELPkNumbers<4> secret(managerOf(self->context), true);
    std::int32_t result =
        unlockAttempt(self, offset, usage, passphrase, length, passkey, false, consistent, secret.data());
    // Twofish material may use either key schedule, so a failed or contradicting first attempt is
    // repeated with the alternative one.
    if ((result == 0 || result == QELError_BadKeyParameters) && cipherId == QELCipherAlgorithm_Twofish)
        result = unlockAttempt(self, offset, usage, passphrase, length, passkey, true, consistent, secret.data());
    if (result != 1)
        return result;
    // The values they replace (a second unlock) go with `secret`, wiped.
    for (u32 i = 0; i < alg.secretCount; ++i)
        qelBigNumSwap(&rec->value[alg.publicCount + i], secret[i]);
    // Cleared only after every secret value is in place.
    rec->locked = 0;
    // Its private operations are refused: nothing to set up for them.
    if (rec->protectionOnly)
        return 1;
    // Private operations need the derived secret state; a failure here is returned though the
    // values are already installed.
    if (const QELStatus derived = qelPkPrepareSecret(rec); derived != QELError_NoErr)
        return derived;
    return 1;
}

// Rewrites the material under a new passphrase (or none): public MPIs in clear, then the
// protection header and IV, the secret MPIs, and a checksum or digest. A locked key is first
// unlocked with the old passphrase; a wrong one gives KeyLocked.
QELStatus qelKeyProtectionChange(QELSecretKeyObject *self, QELSettings *settings, QELRandomContext *random,
                                 const void *oldPassphrase, std::size_t oldLength, std::uint8_t oldPasskey,
                                 const void *newPassphrase, std::size_t newLength, std::uint32_t s2kType)
{
    QELPkSecretRecord *rec = qelPkSecretRecord(self);
    if (rec->locked) {
        const std::int32_t r = self->unlock(self, oldPassphrase, oldLength, oldPasskey);
        if (r < 0)
            return r;
        if (r == 0)
            return QELError_KeyLocked;
    }
    const bool protect = newPassphrase != nullptr && newLength != 0;
    if (protect && random == nullptr)
        return QELError_BadParams;
    const u32 count = rec->publicCount + rec->secretCount;
    // The 3 bytes are the usage byte and the 2-byte checksum. A hashed check adds 18 to make the
    // 20-byte digest; a legacy header adds only the IV, its single byte being the cipher id
    // counted as the usage byte.
    std::size_t total = 3;
    for (u32 i = 0; i < count; ++i)
        total += qelPkMPISize(&rec->value[i]);

    // The specifier and cipher of the new protection.
    OwnedS2K s2k(nullptr, destroyS2K);
    const QELCipherDescriptor *cipher = nullptr;
    bool legacy = false;
    // A version 4 key under a specifier is checked by the SHA-1 of its
    // secret values (usage 254), which a wrong passphrase cannot pass by
    // chance; the legacy and version 3 forms know only the 16-bit sum.
    bool hashedCheck = false;
    if (protect) {
        // An RSA key with no specifier type asked for gets the legacy form: simple MD5 derivation
        // and a cipher taken from the preferences or IDEA.
        if (qelPkAlgFind(self->algorithm) != nullptr && qelPkAlgIsRSA(self->algorithm) && s2kType == 0) {
            s2k.reset(qelS2KNewSimpleMD5(self->context));
            cipher = qelPreferredCipherDescriptorOrIDEA(settings);
            legacy = true;
        } else {
            // Iterated-salted protection uses a fresh salt and the SHA-256 coded count; other
            // types go through the generic constructor.
            s2k.reset(s2kType == QELS2KType_IteratedSalted ? qelKeyProtectionNewS2K(self->context, random)
                                                           : qelS2KNew(self->context, random, (std::uint8_t)s2kType));
            cipher = qelKeyProtectionCipher(settings);
        }
        // Both a missing specifier and a missing cipher are reported as out of memory.
        if (s2k == nullptr || cipher == nullptr)
            return QELError_OutOfMemory;
        // The SHA-1 check applies only to non-legacy, version 4 keys; the others keep the 16-bit
        // sum.
        hashedCheck = !legacy && !rec->oldFormat;
        total += cipher->blockSize + (legacy ? 0 : 1 + s2k->specifierLength) + (hashedCheck ? 18 : 0);
    }

    // The new material is written aside, so a failure leaves the old one.
    QELContext *context = self->context;
    std::uint8_t *out = qelPkMaterialAlloc(context, total);
    if (out == nullptr)
        return QELError_OutOfMemory;
    std::size_t pos = 0;
    for (u32 i = 0; i < rec->publicCount; ++i)
        pos += qelMPIWrite(&rec->value[i], out + pos);
    QELCFBContext *cfb = nullptr;
    if (!protect) {
        out[pos++] = 0;
    } else {
        if (legacy) {
            // A lone cipher id as usage byte is what qelKeyProtectionOpen reads as legacy
            // protection.
            out[pos++] = (std::uint8_t)cipher->algorithm;
        } else {
            out[pos++] = hashedCheck ? 254 : 255;
            out[pos++] = (std::uint8_t)cipher->algorithm;
            std::memcpy(out + pos, s2k->specifier, s2k->specifierLength);
            pos += s2k->specifierLength;
        }
        std::uint8_t *iv = out + pos;
        // The IV is drawn straight into the new material; a random failure skips the derivation
        // and ends below.
        QELStatus status = qelRandomGetBytes(random, iv, (u32)cipher->blockSize);
        pos += cipher->blockSize;
        std::uint8_t key[32] = {};
        if (status == QELError_NoErr)
            status = s2k->deriveKey(s2k.get(), newPassphrase, newLength, key, cipher->keySize);
        if (status == QELError_NoErr) {
            // The constant-time form of the cipher, as qelKeyProtectionOpen uses for decryption.
            cfb = qelCFBCreateForDescriptor(managerOf(context), qelCipherDescriptorConstantTime(cipher));
            status = cfb == nullptr ? QELError_OutOfMemory : qelCFBInit(cfb, key, iv);
        }
        qelSecureWipe(key, sizeof key);
        // On failure the partial material is wiped and freed, and the record keeps its old
        // material.
        if (status != QELError_NoErr) {
            if (cfb != nullptr)
                static_cast<void>(qelCFBFree(cfb));   // reporting the first failure
            qelSecureWipe(out, total);
            static_cast<void>(qelMemFree(out));
            return status;
        }
    }
    std::uint32_t checksum = 0;
    const std::size_t secrets = pos;
    // Under a hashed check the MPIs are written in clear and encrypted later together with their
    // digest; the sum is still accumulated but then unused.
    for (u32 i = rec->publicCount; i < count; ++i)
        pos += qelKeyMPIWrite(&rec->value[i], out + pos, hashedCheck ? nullptr : cfb, &checksum, rec->oldFormat);
    // Without a hashed check the tail is the 2-byte checksum.
    std::int32_t check = 2;
    if (hashedCheck)
        check = qelKeyHashCheckWrite(out + secrets, pos - secrets, cfb, context);
    else
        qelKeyChecksumWrite((std::uint16_t)checksum, out + pos, cfb, rec->oldFormat);
    if (cfb != nullptr)
        static_cast<void>(qelCFBFree(cfb));   // a stream we made; nothing to report
    if (check < 0) {
        qelSecureWipe(out, total);
        static_cast<void>(qelMemFree(out));
        return check;
    }
    // Adds the digest or checksum bytes, giving the length actually written.
    pos += (std::size_t)check;

    // The material it replaces goes at once, wiped.
    qelPkMaterialFree(rec);
    rec->material = out;
    // Capacity records the allocation, while length records what the material holds.
    rec->capacity = total;
    rec->length = pos;
    return QELError_NoErr;
}
