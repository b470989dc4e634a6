// PKCS #12 import and export. Every secret (the password in both forms,
// derived keys and IVs, MAC keys, hash states, decrypted contents and keys)
// lives in secure blocks that are wiped when released; the MAC is compared
// in constant time.
#include "qelPKCS12Internal.h"

#include <algorithm>
#include <cstring>

#include "asn1PKCS12.h"
#include "asn1PKCS7.h"
#include "asn1PKCS8.h"
#include "qelAlgorithms.h"
#include "qelCBC.h"
#include "qelDERElementInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelPKICertificateInternal.h"
#include "qelPKIContextInternal.h"
#include "qelPKIConvertInternal.h"
#include "qelSymmetricCipher.h"
#include "qelWipe.h"
#include "qelX509KeysInternal.h"

using qel::ByteCursor;
using qel::WipedBuffer;
using qel::pki::CodecBlock;
using qel::pki::Held;
using qel::pki::packRecord;
using qel::pki::sameBytes;

namespace {

using u8 = std::uint8_t;

// ---- object identifiers (content octets) -------------------------------------------------
constexpr u8 kData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr u8 kEncryptedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
constexpr u8 kPbePrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
constexpr u8 kBagPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01};
// Each kind is the one octet appended to kBagPrefix. newBag writes prefix plus kind as a SafeBag's
// bagId, and readSafeContents accepts only ids of exactly that shape, then switches on the final
// octet.
constexpr u8 kBagKey = 1, kBagShrouded = 2, kBagCert = 3;
// These are final octets after kPbePrefix that pbeCipher maps to a cipher and a key length.
// kPbe3DES also completes kPbeWith3DES, the only PBE identifier written on export.
constexpr u8 kPbe3DES = 3, kPbeRC2_128 = 5, kPbeRC2_40 = 6;
constexpr u8 kPbeWith3DES[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, kPbe3DES};
constexpr u8 kX509Certificate[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
constexpr u8 kFriendlyName[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
constexpr u8 kLocalKeyId[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};
constexpr u8 kPBES2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr u8 kPBKDF2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
constexpr u8 kRSAEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr u8 kSHA1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};

// One table row: the content octets of an identifier, their count, and the SDK algorithm id that
// lookup returns on an exact match.
struct OIDToId {
    const u8 *oid;
    std::size_t length;
    std::int32_t id;
};

constexpr u8 kSHA256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr u8 kSHA384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr u8 kSHA512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
constexpr u8 kSHA224[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};
// The MAC's digest algorithm.
constexpr OIDToId kDigests[] = {
    {kSHA1, sizeof kSHA1, QELHashAlgorithm_SHA1},       {kSHA256, sizeof kSHA256, QELHashAlgorithm_SHA256},
    {kSHA384, sizeof kSHA384, QELHashAlgorithm_SHA384}, {kSHA512, sizeof kSHA512, QELHashAlgorithm_SHA512},
    {kSHA224, sizeof kSHA224, QELHashAlgorithm_SHA224},
};

constexpr u8 kHmacSHA1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07};
constexpr u8 kHmacSHA224[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x08};
constexpr u8 kHmacSHA256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
constexpr u8 kHmacSHA384[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0A};
constexpr u8 kHmacSHA512[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0B};
// PBKDF2's pseudo-random function.
constexpr OIDToId kPRFs[] = {
    {kHmacSHA1, sizeof kHmacSHA1, QELHashAlgorithm_SHA1},       {kHmacSHA224, sizeof kHmacSHA224, QELHashAlgorithm_SHA224},
    {kHmacSHA256, sizeof kHmacSHA256, QELHashAlgorithm_SHA256}, {kHmacSHA384, sizeof kHmacSHA384, QELHashAlgorithm_SHA384},
    {kHmacSHA512, sizeof kHmacSHA512, QELHashAlgorithm_SHA512},
};

constexpr u8 kAES128CBC[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
constexpr u8 kAES192CBC[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16};
constexpr u8 kAES256CBC[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
constexpr u8 kDESEDE3CBC[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07};
// PBES2's encryption scheme (all CBC with the IV as an OCTET STRING).
constexpr OIDToId kSchemes[] = {
    {kAES128CBC, sizeof kAES128CBC, QELCipherAlgorithm_AES128},
    {kAES192CBC, sizeof kAES192CBC, QELCipherAlgorithm_AES192},
    {kAES256CBC, sizeof kAES256CBC, QELCipherAlgorithm_AES256},
    {kDESEDE3CBC, sizeof kDESEDE3CBC, QELCipherAlgorithm_3DES},
};

// A linear search that compares the whole content octets of each row. A result of 0 means no row
// matched, and every caller treats 0 as an unsupported algorithm.
std::int32_t lookup(const OIDToId *table, std::size_t count, const u8 *oid, std::uint64_t length)
{
    for (std::size_t i = 0; i < count; ++i)
        if (sameBytes(table[i].oid, table[i].length, oid, length))
            return table[i].id;
    return 0;
}
// Takes the row count from the array type, so a call site cannot pass a count that disagrees with
// the table.
template <std::size_t N>
std::int32_t lookup(const OIDToId (&table)[N], const ASN1_ObjectIdentifier &oid)
{
    return lookup(table, N, oid.data, oid.length);
}
// True only when the identifier's content octets match the expected array exactly, length
// included, so a longer identifier that shares the prefix does not match.
template <std::size_t N>
bool isOID(const ASN1_ObjectIdentifier &oid, const u8 (&expected)[N])
{
    return sameBytes(oid.data, oid.length, expected, N);
}

// ---- memory -------------------------------------------------------------------------------
QELMemoryMgr *mgrOf(ASN1Context *codec) { return static_cast<QELMemoryMgr *>(codec->allocator->userData); }

// A zero length still asks for one octet, so a successful call returns a non-null block and
// callers can read null as allocation failure alone. The caller owns the block and releases it
// through freeWiped or a SecureBlock.
u8 *takeSecureCopy(QELMemoryMgr *mgr, const u8 *data, std::size_t length)
{
    auto *block = static_cast<u8 *>(qelMemAllocSecure(mgr, length != 0 ? length : 1, 0));
    if (block != nullptr && length != 0)
        std::memcpy(block, data, length);
    return block;
}

// Overwrites exactly length octets before freeing. A null block is ignored, so this can run on
// every exit path.
void freeWiped(u8 *block, std::size_t length)
{
    if (block != nullptr) {
        qelSecureWipe(block, length);
        static_cast<void>(qelMemFree(block)); // a block this module allocated
    }
}

// A secure block handed out by a helper, wiped and freed on every exit.
struct SecureBlock {
    // Helpers fill data and length directly through out-parameters. length must describe the
    // allocated octets, since reset wipes exactly that many.
    u8 *data = nullptr;
    std::size_t length = 0;
    SecureBlock() = default;
    SecureBlock(const SecureBlock &) = delete;
    SecureBlock &operator=(const SecureBlock &) = delete;
    // Destruction wipes and frees whatever the block still owns, which covers every early return
    // in the callers.
    ~SecureBlock() { reset(); }
    void reset()
    {
        freeWiped(data, length);
        data = nullptr;
        length = 0;
    }
    // Hands the pointer out unwiped and empties the block. The receiver then owns it and must wipe
    // and free it, as qelPKCS12Import does with freeWiped when it fails.
    u8 *release()
    {
        u8 *d = data;
        data = nullptr;
        length = 0;
        return d;
    }
};

// ORs the XOR of every pair of octets into one accumulator and tests it only at the end, so the
// loop has no early exit and its length depends on n alone.
bool equalConstantTime(const u8 *a, const u8 *b, std::size_t n)
{
    u8 diff = 0;
    for (std::size_t i = 0; i < n; ++i)
        diff = static_cast<u8>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// A raw codec status, and a status of packRecord (toolkit codes).
QELStatus fromCodec(std::int32_t err, QELStatus otherwise)
{
    // Only the codec's out-of-memory code keeps its meaning. Any other decode error becomes the
    // status the caller chose, such as QELError_PKIOperationFailed in unpackAll.
    return err == ASN1Error_OutOfMemory ? QELError_OutOfMemory : otherwise;
}
QELStatus fromPack(std::int32_t status)
{
    // The same mapping for packRecord: out of memory is kept, and every other pack failure is
    // reported as QELError_ASN1Error.
    return status == QELPKIError_OutOfMemory ? QELError_OutOfMemory : QELError_ASN1Error;
}

// ---- hashing over a descriptor, state in secure memory ---------------------------------------
class Digest {
public:
    // Finds the descriptor and allocates its state in secure memory. If either step fails, d_ is
    // left null, so ok() is the one check callers need before init, update or final.
    Digest(QELMemoryMgr *mgr, std::int32_t hashId) : d_(qelHashDescriptorFind(hashId))
    {
        if (d_ != nullptr && !state_.reset(mgr, d_->stateSize))
            d_ = nullptr;
    }
    bool ok() const { return d_ != nullptr; }
    const QELHashDescriptor *descriptor() const { return d_; }
    void *state() const { return state_.get(); }
    // init must run before update and final. Hmac instead copies a saved state over state() and
    // skips init.
    void init() { d_->init(state_.get()); }
    void update(const void *data, std::size_t n)
    {
        // A zero-length update never reaches the descriptor, so callers may pass a null pointer
        // with length 0, as Hmac::mac and PBKDF2 do.
        if (n != 0)
            d_->update(state_.get(), data, n);
    }
    // Every caller copies the returned digestSize octets out at once, before the next call on this
    // Digest.
    const u8 *final() { return d_->final(state_.get()); }

private:
    const QELHashDescriptor *d_;
    WipedBuffer<u8> state_;
};

// HMAC with the two padded key blocks absorbed once; each MAC then starts
// from copies of those states.
class Hmac {
public:
    // Three digests of one algorithm: inner_ and outer_ keep the states after absorbing the padded
    // key blocks, and work_ hashes an over-long key and later runs each MAC. Any allocation
    // failure returns early and leaves ready_ false.
    Hmac(QELMemoryMgr *mgr, std::int32_t hashId, const u8 *key, std::size_t keyLength)
        : inner_(mgr, hashId), outer_(mgr, hashId), work_(mgr, hashId)
    {
        if (!inner_.ok() || !outer_.ok() || !work_.ok())
            return;
        const QELHashDescriptor *d = inner_.descriptor();
        // block holds the key padded to the hash's block size. The key goes in as it is when it
        // fits, or as its digest when it is longer. Example with SHA-256 (64-octet block, 32-octet
        // digest): a 100-octet key is first hashed to 32 octets.
        WipedBuffer<u8> block(mgr, d->blockSize);
        if (!block)
            return;
        if (keyLength > d->blockSize) {
            work_.init();
            work_.update(key, keyLength);
            std::memcpy(block.get(), work_.final(), d->digestSize);
        } else if (keyLength != 0) {
            std::memcpy(block.get(), key, keyLength);
        }
        // The block is XORed with 0x36 for the inner state, then with 0x36 ^ 0x5C, which turns the
        // same buffer into key ^ 0x5C for the outer state without restoring the key in between.
        for (std::size_t i = 0; i < d->blockSize; ++i)
            block[i] ^= 0x36;
        inner_.init();
        inner_.update(block.get(), d->blockSize);
        for (std::size_t i = 0; i < d->blockSize; ++i)
            block[i] ^= 0x36 ^ 0x5C;
        outer_.init();
        outer_.update(block.get(), d->blockSize);
        ready_ = true;
    }
    bool ok() const { return ready_; }
    // Requires ok(). Otherwise inner_'s descriptor may be null.
    std::size_t size() const { return inner_.descriptor()->digestSize; }
    // MAC of (a || b) into out (size() octets).
    void mac(const u8 *a, std::size_t aLength, const u8 *b, std::size_t bLength, u8 *out)
    {
        // Inner pass: copy the saved inner state into work_, absorb a then b, and take the digest
        // into out. Outer pass: copy the saved outer state, absorb that digest, and overwrite out.
        // Both inputs are fully absorbed before out is first written, so out may be the same
        // buffer as a, which PBKDF2 relies on.
        const QELHashDescriptor *d = inner_.descriptor();
        std::memcpy(work_.state(), inner_.state(), d->stateSize);
        work_.update(a, aLength);
        work_.update(b, bLength);
        std::memcpy(out, work_.final(), d->digestSize);
        std::memcpy(work_.state(), outer_.state(), d->stateSize);
        work_.update(out, d->digestSize);
        std::memcpy(out, work_.final(), d->digestSize);
    }

private:
    Digest inner_, outer_, work_;
    bool ready_ = false;
};

// Shared bounds for every iteration count read or written: at least 1 and at most
// kQELPKCS12MaxIterations. This also caps the hashing work an imported file can demand.
bool iterationsAllowed(std::int64_t iterations) { return iterations >= 1 && iterations <= kQELPKCS12MaxIterations; }

// ---- CBC with the PKCS #5 padding -------------------------------------------------------------
class Cbc {
public:
    // Frees the CBC context if open got that far, otherwise the cipher if one was made, so a Cbc
    // that failed part-way through open is still released when it goes out of scope.
    ~Cbc()
    {
        if (cbc_ != nullptr)
            static_cast<void>(qelCBCFree(cbc_));
        else if (cipher_ != nullptr)
            static_cast<void>(qelSymmetricCipherFree(cipher_));
    }
    // Creates the cipher, reads its key and block sizes into the public fields, then builds the
    // CBC context on it. Callers check keySize and blockSize against parsed parameters between
    // open and init.
    QELStatus open(QELContext *context, std::int32_t algorithm)
    {
        QELStatus s = qelSymmetricCipherNew(context, algorithm, &cipher_);
        if (s != 0)
            return s;
        s = qelSymmetricCipherGetSizes(cipher_, &keySize, &blockSize);
        if (s != 0)
            return s;
        s = qelCBCCreate(cipher_, &cbc_);
        if (s != 0)
            return s;
        return 0;
    }
    // Must follow a successful open. key must hold keySize octets and iv blockSize octets.
    QELStatus init(const u8 *key, const u8 *iv) { return qelCBCInit(cbc_, key, iv); }
    QELCBCContext *get() const { return cbc_; }
    std::size_t keySize = 0;
    std::size_t blockSize = 0;

private:
    QELSymmetricCipher *cipher_ = nullptr;
    QELCBCContext *cbc_ = nullptr;
};

// Decrypts whole blocks and checks every padding octet; an empty or ragged
// input, or a padding octet out of 1..block, is refused without telling
// which check failed.
QELStatus cbcDecryptPadded(Cbc &cbc, QELMemoryMgr *mgr, const u8 *in, std::uint64_t length, u8 **out,
                           std::uint64_t *outLength)
{
    // Refuses the input before decrypting when it is empty, when the block size is 0, when the
    // length is not a whole number of blocks, or when it is over 2^30 octets.
    const std::size_t bs = cbc.blockSize;
    if (length == 0 || bs == 0 || length % bs != 0 || length > (std::uint64_t{1} << 30))
        return QELError_PKIOperationFailed;
    // The plaintext lives in a SecureBlock, so every early return wipes it. Only release hands it
    // to the caller.
    SecureBlock plain;
    plain.data = static_cast<u8 *>(qelMemAllocSecure(mgr, static_cast<std::size_t>(length), 0));
    if (plain.data == nullptr)
        return QELError_OutOfMemory;
    plain.length = static_cast<std::size_t>(length);
    QELStatus s = qelCBCDecrypt(cbc.get(), in, plain.length, plain.data);
    if (s != 0)
        return s;
    // The last octet gives the padding length. Its check and the loop below always run over all bs
    // trailing octets and fold every mismatch into bad. Example with bs 8 ending in 03 03 03: pad
    // is 3, positions 1 to 3 must hold 03, positions 4 to 8 are masked out, and the output keeps
    // length - 3 octets.
    const u8 pad = plain.data[plain.length - 1];
    u8 bad = static_cast<u8>((pad == 0) | (pad > bs));
    for (std::size_t i = 1; i <= bs; ++i) {
        // Every octet inside the claimed padding must equal it.
        const u8 inside = static_cast<u8>(i <= pad);
        bad = static_cast<u8>(bad | (inside & (plain.data[plain.length - i] != pad)));
    }
    if (bad != 0)
        return QELError_PKIOperationFailed;
    *outLength = plain.length - pad;
    *out = plain.release();
    return 0;
}

// Encrypts with a padding of 1..block octets; the result is a block of the
// codec's allocator.
QELStatus cbcEncryptPadded(Cbc &cbc, ASN1Context *codec, const u8 *in, std::size_t length, ASN1_OctetString *out)
{
    // This always adds between 1 and bs octets of padding. Example with bs 8 and 13 octets: full
    // is 8, r is 5, last holds those 5 octets then three octets of value 3, and total is 16. With
    // 16 octets, r is 0, last is a whole block of value 8, and total is 24.
    const std::size_t bs = cbc.blockSize;
    const std::size_t full = length - length % bs;
    const std::size_t total = full + bs;
    // The final block holds plaintext, so it is built in a wiped buffer. The ciphertext comes from
    // the codec's allocator, so the ASN1_OctetString can own it.
    WipedBuffer<u8> last(mgrOf(codec), bs);
    auto *block = static_cast<u8 *>(codec->allocator->alloc(codec->allocator, total));
    if (!last || block == nullptr) {
        if (block != nullptr)
            static_cast<void>(codec->allocator->free(codec->allocator, block));
        return QELError_OutOfMemory;
    }
    const std::size_t r = length - full;
    if (r != 0)
        std::memcpy(last.get(), in + full, r);
    std::memset(last.get() + r, static_cast<int>(bs - r), bs - r);
    QELStatus s = full != 0 ? qelCBCEncrypt(cbc.get(), in, full, block) : 0;
    if (s == 0)
        s = qelCBCEncrypt(cbc.get(), last.get(), bs, block + full);
    if (s != 0) {
        static_cast<void>(codec->allocator->free(codec->allocator, block));
        return s;
    }
    // Replaces out's earlier contents and frees them through the codec allocator, so out->data
    // must be null or a block of that allocator.
    static_cast<void>(codec->allocator->free(codec->allocator, out->data));
    out->data = block;
    out->length = total;
    return 0;
}

// ---- a few DER reads for the PBES2 parameters -----------------------------------------------------
// One definite-length element of the expected identifier; its contents.
bool readElement(ByteCursor &in, u8 identifier, ByteCursor &contents)
{
    // Reads one element under kDERRulesShortLength and fails unless its identifier octet equals
    // the one given. contents becomes a new cursor over only the element's contents, while in
    // continues after the element.
    qel::DERElement element;
    if (!qel::readDERElement(in, qel::kDERRulesShortLength, element) || element.identifier != identifier)
        return false;
    contents = ByteCursor(element.contents);
    return true;
}

// An INTEGER that is positive and fits 63 bits.
bool readCount(ByteCursor &in, std::int64_t &out)
{
    ByteCursor value;
    // Accepts at most eight content octets, the first with its top bit clear, so negative values
    // are refused. The value may still be 0; iterationsAllowed catches that for iteration counts.
    if (!readElement(in, 0x02, value) || value.empty() || value.remaining() > 8)
        return false;
    std::uint8_t top = 0;
    if (!value.peekU8(top) || (top & 0x80) != 0)
        return false;
    std::uint64_t v = 0;
    if (!value.beN(v, value.remaining()) || v > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

// An AlgorithmIdentifier: its OID contents and its parameters (empty when
// absent).
bool readAlgorithm(ByteCursor &in, std::span<const u8> &oid, ByteCursor &parameters)
{
    // The parameters are left as a cursor over whatever follows the OID inside the SEQUENCE, which
    // is empty when they are absent. oid is a view into the input, not a copy.
    ByteCursor seq, oidCursor;
    if (!readElement(in, 0x30, seq) || !readElement(seq, 0x06, oidCursor))
        return false;
    oid = oidCursor.rest();
    parameters = ByteCursor(seq.rest());
    return true;
}

// salt and iv are views into the DER passed to readPBES2 and stay valid only as long as that DER
// does. keyLength -1 stands for an absent key length, and prf keeps SHA-1 when the PRF field is
// absent.
struct PBES2Params {
    std::span<const u8> salt;
    std::int64_t iterations = 0;
    std::int64_t keyLength = -1;
    std::int32_t prf = QELHashAlgorithm_SHA1;
    std::int32_t cipher = 0;
    std::span<const u8> iv;
};

// RFC 8018 PBES2-params with PBKDF2. QELError_UnknownHashAlgorithm for a
// derivation, PRF or scheme this SDK does not have; -11985 for anything
// malformed.
QELStatus readPBES2(const u8 *der, std::uint64_t length, PBES2Params &out)
{
    ByteCursor in(der, static_cast<std::size_t>(length)), params, kdfParams, schemeParams, pbkdf2, salt, iv;
    std::span<const u8> kdfOID, schemeOID;
    // The parameters must be one SEQUENCE that fills the input and holds exactly two
    // AlgorithmIdentifiers: the key derivation first, then the encryption scheme.
    if (!readElement(in, 0x30, params) || !in.empty() || !readAlgorithm(params, kdfOID, kdfParams) ||
        !readAlgorithm(params, schemeOID, schemeParams) || !params.empty())
        return QELError_PKIOperationFailed;
    // Only PBKDF2 is known as a key derivation. Another OID is reported as an unknown algorithm
    // rather than as malformed input.
    if (!sameBytes(kdfOID.data(), kdfOID.size(), kPBKDF2, sizeof kPBKDF2))
        return QELError_UnknownHashAlgorithm;
    if (!readElement(kdfParams, 0x30, pbkdf2) || !kdfParams.empty() || !readElement(pbkdf2, 0x04, salt) ||
        !readCount(pbkdf2, out.iterations))
        return QELError_PKIOperationFailed;
    out.salt = salt.rest();
    // The optional key length is recognised by peeking for an INTEGER identifier. Whatever is left
    // after it must be the PRF AlgorithmIdentifier and nothing more. The PRF's own parameters are
    // read but not checked.
    std::uint8_t next = 0;
    if (pbkdf2.peekU8(next) && next == 0x02 && !readCount(pbkdf2, out.keyLength))
        return QELError_PKIOperationFailed;
    if (!pbkdf2.empty()) {
        std::span<const u8> prfOID;
        ByteCursor prfParams;
        if (!readAlgorithm(pbkdf2, prfOID, prfParams) || !pbkdf2.empty())
            return QELError_PKIOperationFailed;
        out.prf = lookup(kPRFs, std::size(kPRFs), prfOID.data(), prfOID.size());
        if (out.prf == 0)
            return QELError_UnknownHashAlgorithm;
    }
    out.cipher = lookup(kSchemes, std::size(kSchemes), schemeOID.data(), schemeOID.size());
    if (out.cipher == 0)
        return QELError_UnknownHashAlgorithm;
    // The scheme's parameters must be a single OCTET STRING, taken as the IV. qelPKCS12Decrypt
    // later checks its length against the cipher's block size.
    if (!readElement(schemeParams, 0x04, iv) || !schemeParams.empty())
        return QELError_PKIOperationFailed;
    out.iv = iv.rest();
    return 0;
}

// ---- records ------------------------------------------------------------------------------------------
using OctetsHeld = Held<ASN1_OctetString, asn1Free_OctetString>;

// Decodes exactly the given octets into a record.
template <typename R, void (*Free)(ASN1Context *, R *)>
QELStatus unpackAll(ASN1Context *codec, Held<R, Free> &out, const u8 *in, std::uint64_t length,
                    std::uint64_t (*unpack)(ASN1Context *, R **, const u8 *, std::uint64_t, std::int32_t *))
{
    // Succeeds only if the codec reports no error, uses exactly length octets and produces a
    // record, so trailing octets after a valid record are refused.
    std::int32_t err = 0;
    const std::uint64_t used = unpack(codec, out.out(), in, length, &err);
    if (err != 0 || used != length || out.get() == nullptr)
        return fromCodec(err, QELError_PKIOperationFailed);
    return 0;
}

// The octets of an OCTET STRING element (any length form).
QELStatus octetStringContents(ASN1Context *codec, const ASN1_Any *element, OctetsHeld &out)
{
    // A missing element counts as a malformed file, not as a bad parameter.
    if (element == nullptr)
        return QELError_PKIOperationFailed;
    return unpackAll(codec, out, element->data, element->length, asn1Unpack_OctetString);
}

QELStatus setBytes(ASN1Context *codec, ASN1_OctetString &target, const u8 *data, std::size_t length)
{
    // Any failure to set the octets is reported as out of memory.
    return asn1SetOctetString(codec, &target, data, length) == 0 ? 0 : QELError_OutOfMemory;
}

// A new ANY holding a whole element.
QELStatus newAny(ASN1Context *codec, ASN1_Any *&target, const u8 *data, std::size_t length)
{
    // The ANY is created as an octet-string record and given the raw octets, which must already
    // form a complete DER element.
    target = asn1New_OctetString(codec);
    if (target == nullptr)
        return QELError_OutOfMemory;
    return setBytes(codec, *target, data, length);
}

// A new ANY holding the DER of a record.
template <typename R>
QELStatus packIntoAny(ASN1Context *codec, ASN1_Any &target, R *record,
                      std::uint64_t (*size)(ASN1Context *, R *, std::int32_t),
                      std::uint64_t (*pack)(ASN1Context *, u8 *, std::uint64_t, R *, std::int32_t *))
{
    // The DER is held by a CodecBlock until release, so a pack failure frees it. target's previous
    // data is freed through the codec allocator before target takes the new block, so target.data
    // must be null or owned by that allocator.
    CodecBlock der(codec);
    const std::int32_t status = packRecord(&der.data, &der.length, record, codec, size, pack);
    if (status != 0)
        return fromPack(status);
    static_cast<void>(codec->allocator->free(codec->allocator, target.data));
    target.length = der.length;
    target.data = der.release();
    return 0;
}

// The DER of an OCTET STRING holding the octets, as a new ANY.
QELStatus wrapOctets(ASN1Context *codec, ASN1_Any &target, const u8 *data, std::size_t length)
{
    OctetsHeld octets(codec, asn1New_OctetString(codec));
    if (octets.get() == nullptr || setBytes(codec, *octets.get(), data, length) != 0)
        return QELError_OutOfMemory;
    // The contents are copied into a temporary OCTET STRING record, which is packed to DER and
    // freed when octets goes out of scope. target receives only the DER.
    return packIntoAny(codec, target, octets.get(), asn1Sizeof_OctetString, asn1Pack_OctetString);
}

// ---- password forms ------------------------------------------------------------------------------------
struct Password {
    // text is a secure copy of the caller's password and bmp is its BMPString form. view only
    // borrows both, so it must not outlive this Password.
    SecureBlock text, bmp;
    QELPKCS12Password view{};
    QELStatus make(QELMemoryMgr *mgr, const char *password, std::uint64_t length)
    {
        // A null password with zero length is an empty password. It still yields a one-octet text
        // block, and the BMP form is the two-octet terminator alone. Over 2^20 octets is refused.
        if (password == nullptr && length != 0)
            return QELError_BadParams;
        if (length > (1u << 20))
            return QELError_BadParams;
        text.data = takeSecureCopy(mgr, reinterpret_cast<const u8 *>(password), static_cast<std::size_t>(length));
        if (text.data == nullptr)
            return QELError_OutOfMemory;
        text.length = static_cast<std::size_t>(length);
        const QELStatus s = qelPKCS12PasswordToBMP(mgr, text.data, text.length, &bmp.data, &bmp.length);
        // view is filled even when the BMP conversion fails, but the status is returned and every
        // caller stops on it.
        view = {text.data, text.length, bmp.data, bmp.length};
        return s;
    }
};

// ---- the local key ID ---------------------------------------------------------------------------------------
// SHA-1 over the public part of the key: for RSA the modulus and exponent
// elements, which the certificate carries as well; for any other
// algorithm the PrivateKeyInfo's algorithm identifier and key octets
// hashed together (a one-way value).
QELStatus localKeyIdFor(QELMemoryMgr *mgr, const u8 *key, std::size_t keyLength, u8 out[20])
{
    Digest sha1(mgr, QELHashAlgorithm_SHA1);
    if (!sha1.ok())
        return QELError_OutOfMemory;
    sha1.init();
    ByteCursor in(key, keyLength), info, version, algorithm, oid, privateKey, rsa, rsaVersion;
    const u8 *publicStart = nullptr;
    std::size_t publicLength = 0;
    // Walks the PrivateKeyInfo, its version, its algorithm OID (which must match kRSAEncryption),
    // the key OCTET STRING, the RSAPrivateKey SEQUENCE and its version. After these steps,
    // publicStart points at the modulus element.
    if (readElement(in, 0x30, info) && readElement(info, 0x02, version) && readElement(info, 0x30, algorithm) &&
        readElement(algorithm, 0x06, oid) && sameBytes(oid.current(), oid.remaining(), kRSAEncryption,
                                                       sizeof kRSAEncryption) &&
        readElement(info, 0x04, privateKey) && readElement(privateKey, 0x30, rsa) &&
        readElement(rsa, 0x02, rsaVersion)) {
        publicStart = rsa.current();
        ByteCursor n, e;
        // publicLength spans the whole DER of the modulus and exponent elements, headers included.
        // If any step fails, publicLength stays 0 and the whole key input is hashed instead.
        if (readElement(rsa, 0x02, n) && readElement(rsa, 0x02, e))
            publicLength = static_cast<std::size_t>(rsa.current() - publicStart);
    }
    if (publicLength != 0)
        sha1.update(publicStart, publicLength);
    else
        sha1.update(key, keyLength);
    // Copies 20 octets, the full SHA-1 digest, which exportBody then puts on every bag.
    std::memcpy(out, sha1.final(), 20);
    return 0;
}

// The value must already be a complete DER element. Ownership moves in steps: any is appended to
// the attribute's values and released, then the attribute is appended to set and released. On each
// failure, the Held owners free whatever has not yet reached a container.
QELStatus addAttribute(ASN1Context *codec, ASN1_Attributes *set, const u8 *oid, std::size_t oidLength,
                       const u8 *value, std::size_t valueLength)
{
    Held<ASN1_Attribute, asn1Free_Attribute> attribute(codec, asn1New_Attribute(codec));
    if (attribute.get() == nullptr || setBytes(codec, attribute->type, oid, oidLength) != 0)
        return QELError_OutOfMemory;
    OctetsHeld any(codec);
    if (newAny(codec, *any.out(), value, valueLength) != 0 ||
        asn1AppendElement(codec, any.get(), &attribute->values) != 0)
        return QELError_OutOfMemory;
    any.release();
    if (asn1AppendElement(codec, attribute.get(), set) != 0)
        return QELError_OutOfMemory;
    attribute.release();
    return 0;
}

// A PKCS #12 PBE algorithm: the SDK cipher and key length, or 0.
std::int32_t pbeCipher(const ASN1_ObjectIdentifier &oid, std::size_t &keyLength)
{
    // Accepts only identifiers of exactly kPbePrefix plus one octet, then maps that octet to a
    // cipher and a key length in octets: 24 for 3DES, and 16 and 5 for the two RC2 entries.
    // keyLength is left untouched for an unknown octet.
    if (oid.length != sizeof kPbePrefix + 1 || std::memcmp(oid.data, kPbePrefix, sizeof kPbePrefix) != 0)
        return 0;
    switch (oid.data[sizeof kPbePrefix]) {
    case kPbe3DES:
        keyLength = 24;
        return QELCipherAlgorithm_3DES;
    case kPbeRC2_128:
        keyLength = 16;
        return QELCipherAlgorithm_RC2_128;
    case kPbeRC2_40:
        keyLength = 5;
        return QELCipherAlgorithm_RC2_40;
    default:
        return 0;
    }
}

} // namespace

// ---- password, repetition, derivation -----------------------------------------------------------------------
QELStatus qelPKCS12PasswordToBMP(QELMemoryMgr *mgr, const u8 *text, std::size_t textLength, u8 **out,
                                 std::size_t *outLength)
{
    *out = nullptr;
    *outLength = 0;
    // The first conversion pass writes nothing and only counts UTF-16 units and octets read. A
    // null text counts as UTF-8 with no units.
    std::uint64_t units = 0, read = 0;
    // Text that is not whole UTF-8 (or holds a zero) takes one unit per
    // octet, as other readers of such files do.
    const bool utf8 = text == nullptr || (qelUTF8ToUTF16Checked(text, textLength, nullptr, 0, &units, &read) == 0 &&
                                          read == textLength);
    if (!utf8)
        units = textLength;
    // One unit per character plus a terminating zero unit, two octets each. Example: "ab" gives
    // units 2 and n 6, two big-endian units followed by two zero octets. An empty text gives n 2,
    // the terminator alone.
    const std::size_t n = static_cast<std::size_t>(units + 1) * 2;
    WipedBuffer<std::uint16_t> wide(mgr, static_cast<std::size_t>(units + 1));
    auto *block = static_cast<u8 *>(qelMemAllocSecure(mgr, n, 0));
    if (!wide || block == nullptr) {
        freeWiped(block, n);
        return QELError_OutOfMemory;
    }
    // The second pass converts into wide, which has room for the terminator, and must produce
    // exactly the counted number of units. A conversion error keeps its own status; a count
    // mismatch becomes QELError_BadParams.
    if (utf8 && units != 0) {
        std::uint64_t written = 0;
        if (const std::int32_t s = qelUTF8ToUTF16Checked(text, textLength, wide.get(), units + 1, &written, nullptr);
            s != 0 || written != units) {
            freeWiped(block, n);
            return s != 0 ? s : QELError_BadParams;
        }
    }
    // Units are stored high octet first. For non-UTF-8 text, each octet becomes one unit with a
    // zero high octet.
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t unit = utf8 ? wide[i] : text[i];
        block[2 * i] = static_cast<u8>(unit >> 8);
        block[2 * i + 1] = static_cast<u8>(unit);
    }
    block[n - 2] = 0;
    block[n - 1] = 0;
    *out = block;
    *outLength = n;
    return 0;
}

QELStatus qelPKCS12Replicate(QELMemoryMgr *mgr, const u8 *data, std::size_t length, std::size_t block, u8 **out,
                             std::size_t *outLength)
{
    *out = nullptr;
    *outLength = 0;
    if (length == 0 || block == 0)
        return 0;
    if (length > (std::size_t{1} << 24))
        return QELError_BadParams;
    // Rounds up to a whole number of blocks and fills the result by repeating the input, cutting
    // the last copy short. Example with 64-octet blocks: 20 octets give 64 (three full copies and
    // 4 more octets), and 70 octets give 128.
    const std::size_t n = (length + block - 1) / block * block;
    auto *p = static_cast<u8 *>(qelMemAllocSecure(mgr, n, 0));
    if (p == nullptr)
        return QELError_OutOfMemory;
    for (std::size_t i = 0; i < n; ++i)
        p[i] = data[i % length];
    *out = p;
    *outLength = n;
    return 0;
}

QELStatus qelPKCS12DeriveKey(QELMemoryMgr *mgr, std::int32_t hashId, u8 id, std::int64_t iterations,
                             const u8 *salt, std::size_t saltLength, const u8 *password, std::size_t passwordLength,
                             std::size_t n, u8 **out, std::size_t *outLength)
{
    *out = nullptr;
    *outLength = 0;
    // n is capped at 4096 octets. The output is rounded up to whole digests, so *outLength can
    // exceed n; callers copy only the octets they asked for.
    if (!iterationsAllowed(iterations) || n == 0 || n > 4096)
        return QELError_BadParams;
    Digest hash(mgr, hashId);
    // MD2 and RIPEMD160 are refused even when a descriptor exists for them. Since the descriptor
    // is known to exist by this point, a failed ok() can only mean the hash state could not be
    // allocated.
    if (qelHashDescriptorFind(hashId) == nullptr || hashId == QELHashAlgorithm_MD2 ||
        hashId == QELHashAlgorithm_RIPEMD160)
        return QELError_UnknownHashAlgorithm;
    if (!hash.ok())
        return QELError_OutOfMemory;
    // u is the digest length and v the hash block length. Example with SHA-1: u is 20 and v is 64.
    const std::size_t u = hash.descriptor()->digestSize;
    const std::size_t v = hash.descriptor()->blockSize;
    SecureBlock S, P;
    QELStatus s = qelPKCS12Replicate(mgr, salt, saltLength, v, &S.data, &S.length);
    if (s == 0)
        s = qelPKCS12Replicate(mgr, password, passwordLength, v, &P.data, &P.length);
    if (s != 0)
        return s;
    const std::size_t iLength = S.length + P.length;
    WipedBuffer<u8> I(mgr, iLength), D(mgr, v), A(mgr, u), B(mgr, v);
    // c digests are needed to cover n octets. Example with SHA-1 and n 24: c is 2, and the result
    // holds 40 octets.
    const std::size_t c = (n + u - 1) / u;
    SecureBlock result;
    result.data = static_cast<u8 *>(qelMemAllocSecure(mgr, c * u, 0));
    if (!I || !D || !A || !B || result.data == nullptr)
        return QELError_OutOfMemory;
    result.length = c * u;
    if (S.length != 0)
        std::memcpy(I.get(), S.data, S.length);
    if (P.length != 0)
        std::memcpy(I.get() + S.length, P.data, P.length);
    S.reset();
    P.reset();
    // D is v copies of id. Callers pass 1 for a key, 2 for an IV and 3 for a MAC key, so the same
    // password and salt derive different output for each.
    std::memset(D.get(), id, v);
    for (std::size_t i = 0; i < c; ++i) {
        // Each output digest is the hash of D || I, hashed again iterations - 1 times.
        hash.init();
        hash.update(D.get(), v);
        hash.update(I.get(), iLength);
        std::memcpy(A.get(), hash.final(), u);
        for (std::int64_t j = 1; j < iterations; ++j) {
            hash.init();
            hash.update(A.get(), u);
            std::memcpy(A.get(), hash.final(), u);
        }
        std::memcpy(result.data + i * u, A.get(), u);
        // The last digest needs no new I, so the loop ends before updating it.
        if (i + 1 == c)
            break;
        // B repeats A to fill v octets. With u 20 and v 64, that is three copies of A and then its
        // first 4 octets.
        for (std::size_t k = 0; k < v; ++k)
            B[k] = A[k % u];
        // Each v-octet block of I becomes (Ij + B + 1) mod 2^(8v).
        for (std::size_t j = 0; j < iLength; j += v) {
            // Adds from the last octet of each block, treating it as big-endian and starting the
            // carry at 1. The carry out of the first octet is dropped, which gives the modulo.
            // Example with v 2: a block FF FF with B 00 00 becomes 00 00.
            unsigned carry = 1;
            for (std::size_t k = v; k-- > 0;) {
                carry += unsigned(I[j + k]) + B[k];
                I[j + k] = static_cast<u8>(carry);
                carry >>= 8;
            }
        }
    }
    *outLength = result.length;
    *out = result.release();
    return 0;
}

QELStatus qelPKCS12PBKDF2(QELMemoryMgr *mgr, std::int32_t hashId, const u8 *password, std::size_t passwordLength,
                          const u8 *salt, std::size_t saltLength, std::int64_t iterations, u8 *out, std::size_t n)
{
    // Uses the same bounds as qelPKCS12DeriveKey. The caller's out buffer must hold n octets.
    if (!iterationsAllowed(iterations) || n == 0 || n > 4096)
        return QELError_BadParams;
    // The password becomes the HMAC key and is absorbed once, in the constructor. When ok() fails,
    // a missing descriptor means an unknown algorithm; anything else is an allocation failure.
    Hmac prf(mgr, hashId, password, passwordLength);
    if (!prf.ok())
        return qelHashDescriptorFind(hashId) == nullptr ? QELError_UnknownHashAlgorithm : QELError_OutOfMemory;
    const std::size_t h = prf.size();
    WipedBuffer<u8> U(mgr, h), T(mgr, h);
    if (!U || !T)
        return QELError_OutOfMemory;
    // Block indexes start at 1 and follow the salt as four big-endian octets. U1 is the PRF of
    // salt || index, each later U is the PRF of the one before, and T is the XOR of them all.
    // Whole blocks are taken until the last, which is cut to what remains: with SHA-1 (h 20) and n
    // 24, block 1 gives 20 octets and block 2 gives its first 4.
    for (std::uint32_t block = 1; n != 0; ++block) {
        const u8 index[4] = {static_cast<u8>(block >> 24), static_cast<u8>(block >> 16), static_cast<u8>(block >> 8),
                             static_cast<u8>(block)};
        prf.mac(salt, saltLength, index, sizeof index, U.get());
        std::memcpy(T.get(), U.get(), h);
        for (std::int64_t j = 1; j < iterations; ++j) {
            // U is both the input and the output here, which works because Hmac::mac absorbs its
            // input before writing.
            prf.mac(U.get(), h, nullptr, 0, U.get());
            for (std::size_t k = 0; k < h; ++k)
                T[k] ^= U[k];
        }
        const std::size_t take = std::min(n, h);
        std::memcpy(out, T.get(), take);
        out += take;
        n -= take;
    }
    return 0;
}

QELStatus qelPKCS12SetBagAttributes(ASN1Context *codec, ASN1_SafeBag *bag, const u8 *name, std::size_t nameLength,
                                    const u8 *localKeyId, std::size_t localKeyIdLength)
{
    // The new set replaces the bag's attributes only once both attributes are built. Any failure
    // before that leaves the bag as it was and frees the set.
    Held<ASN1_Attributes, asn1Free_Attributes> set(codec, asn1New_Attributes(codec));
    if (set.get() == nullptr)
        return QELError_OutOfMemory;
    // friendlyName: a BMPString of the name without the terminating unit.
    SecureBlock bmp;
    // The name goes through the same conversion as a password, so a name that is not UTF-8 becomes
    // one unit per octet.
    QELStatus s = qelPKCS12PasswordToBMP(mgrOf(codec), name, nameLength, &bmp.data, &bmp.length);
    if (s != 0)
        return s;
    OctetsHeld text(codec, asn1New_OctetString(codec));
    if (text.get() == nullptr || setBytes(codec, *text.get(), bmp.data, bmp.length - 2) != 0)
        return QELError_OutOfMemory;
    CodecBlock der(codec);
    // The value is sized with the octet-string function and packed with asn1Pack_BMPString, from
    // the record holding the name's BMP octets.
    const std::int32_t packed = packRecord(&der.data, &der.length, text.get(), codec, asn1Sizeof_OctetString,
                                           asn1Pack_BMPString);
    if (packed != 0)
        return fromPack(packed);
    s = addAttribute(codec, set.get(), kFriendlyName, sizeof kFriendlyName, der.data, der.length);
    if (s != 0)
        return s;
    // localKeyId: an OCTET STRING.
    OctetsHeld id(codec, asn1New_OctetString(codec));
    if (id.get() == nullptr || setBytes(codec, *id.get(), localKeyId, localKeyIdLength) != 0)
        return QELError_OutOfMemory;
    CodecBlock idDER(codec);
    const std::int32_t idPacked =
        packRecord(&idDER.data, &idDER.length, id.get(), codec, asn1Sizeof_OctetString, asn1Pack_OctetString);
    if (idPacked != 0)
        return fromPack(idPacked);
    s = addAttribute(codec, set.get(), kLocalKeyId, sizeof kLocalKeyId, idDER.data, idDER.length);
    if (s != 0)
        return s;
    // Any earlier attribute set is freed before the bag takes ownership of the new one.
    if (bag->bagAttributes != nullptr)
        asn1Free_Attributes(codec, bag->bagAttributes);
    bag->bagAttributes = set.release();
    return 0;
}

// ---- one encrypted blob ---------------------------------------------------------------------------------------
QELStatus qelPKCS12Decrypt(QELContext *context, const QELPKCS12Password *password, const u8 *ciphertext,
                           std::uint64_t ciphertextLength, const ASN1_AlgorithmIdentifier *algorithm,
                           ASN1Context *codec, u8 **plaintext, std::uint64_t *plaintextLength)
{
    *plaintext = nullptr;
    *plaintextLength = 0;
    if (algorithm == nullptr || password == nullptr)
        return QELError_BadParams;
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(context);
    Cbc cbc;
    WipedBuffer<u8> key, iv;
    // Handles two kinds of algorithm. PBES2 parameters are parsed from their raw DER and use the
    // password's original octets with PBKDF2. Every other identifier must be a PKCS #12 PBE one,
    // whose key and IV come from qelPKCS12DeriveKey over the BMP form.
    if (isOID(algorithm->algorithm, kPBES2)) {
        if (algorithm->parameters == nullptr)
            return QELError_PKIOperationFailed;
        PBES2Params params;
        QELStatus s = readPBES2(algorithm->parameters->data, algorithm->parameters->length, params);
        if (s != 0)
            return s;
        // Checking the count here, before PBKDF2 also checks it, makes an out-of-range count read
        // as malformed input rather than as bad parameters.
        if (!iterationsAllowed(params.iterations))
            return QELError_PKIOperationFailed;
        s = cbc.open(context, params.cipher);
        if (s != 0)
            return s;
        // The IV must be exactly one cipher block. A stated key length must equal the cipher's key
        // size.
        if (params.iv.size() != cbc.blockSize ||
            (params.keyLength != -1 && params.keyLength != static_cast<std::int64_t>(cbc.keySize)))
            return QELError_PKIOperationFailed;
        if (!key.reset(mgr, cbc.keySize) || !iv.reset(mgr, cbc.blockSize))
            return QELError_OutOfMemory;
        std::memcpy(iv.get(), params.iv.data(), cbc.blockSize);
        s = qelPKCS12PBKDF2(mgr, params.prf, password->text, password->textLength, params.salt.data(),
                            params.salt.size(), params.iterations, key.get(), cbc.keySize);
        if (s != 0)
            return s;
    } else {
        std::size_t keyLength = 0;
        const std::int32_t cipher = pbeCipher(algorithm->algorithm, keyLength);
        if (cipher == 0)
            return QELError_UnknownHashAlgorithm;
        if (algorithm->parameters == nullptr)
            return QELError_PKIOperationFailed;
        Held<ASN1_PKCS12PbeParams, asn1Free_PKCS12PbeParams> params(codec);
        QELStatus s = unpackAll(codec, params, algorithm->parameters->data, algorithm->parameters->length,
                                asn1Unpack_PKCS12PbeParams);
        if (s != 0)
            return s;
        std::int32_t err = 0;
        // asn1GetIntegerValue returns an unsigned value. A value above INT64_MAX turns negative in
        // the cast and fails iterationsAllowed.
        const std::uint64_t iterations = asn1GetIntegerValue(codec, &params->iterations, &err);
        if (err != 0 || !iterationsAllowed(static_cast<std::int64_t>(iterations)))
            return QELError_PKIOperationFailed;
        s = cbc.open(context, cipher);
        if (s != 0)
            return s;
        // The cipher's key size must be at least the PBE key length, since key has keySize octets
        // and only keyLength of them are copied in.
        if (cbc.keySize < keyLength)
            return QELError_UnknownHashAlgorithm;
        SecureBlock derivedKey, derivedIV;
        // Derivation id 1 gives the key and id 2 gives the IV, both with SHA-1. Each result is
        // rounded up to whole digests, so only keyLength and blockSize octets are copied out.
        // Example: a 24-octet 3DES key takes 40 derived octets, and an 8-octet IV takes 20.
        s = qelPKCS12DeriveKey(mgr, QELHashAlgorithm_SHA1, 1, static_cast<std::int64_t>(iterations),
                               params->salt.data, params->salt.length, password->bmp, password->bmpLength,
                               keyLength, &derivedKey.data, &derivedKey.length);
        if (s == 0)
            s = qelPKCS12DeriveKey(mgr, QELHashAlgorithm_SHA1, 2, static_cast<std::int64_t>(iterations),
                                   params->salt.data, params->salt.length, password->bmp, password->bmpLength,
                                   cbc.blockSize, &derivedIV.data, &derivedIV.length);
        if (s != 0)
            return s;
        if (!key.reset(mgr, cbc.keySize) || !iv.reset(mgr, cbc.blockSize))
            return QELError_OutOfMemory;
        std::memcpy(key.get(), derivedKey.data, keyLength);
        std::memcpy(iv.get(), derivedIV.data, cbc.blockSize);
    }
    // Both branches meet here with key and iv filled. cbcDecryptPadded then checks and strips the
    // padding.
    const QELStatus s = cbc.init(key.get(), iv.get());
    if (s != 0)
        return s;
    return cbcDecryptPadded(cbc, mgr, ciphertext, ciphertextLength, plaintext, plaintextLength);
}

// ---- export ---------------------------------------------------------------------------------------------------------
namespace {

// A new SafeBag of the kind with the bag attributes.
QELStatus newBag(ASN1Context *codec, Held<ASN1_SafeBag, asn1Free_SafeBag> &bag, u8 kind, const u8 *name,
                 std::size_t nameLength, const u8 (&keyId)[20])
{
    // The bagId is kBagPrefix followed by the kind octet, the shape readSafeContents looks for on
    // import.
    bag.reset(asn1New_SafeBag(codec));
    u8 bagId[sizeof kBagPrefix + 1];
    std::memcpy(bagId, kBagPrefix, sizeof kBagPrefix);
    bagId[sizeof kBagPrefix] = kind;
    if (bag.get() == nullptr || setBytes(codec, bag->bagId, bagId, sizeof bagId) != 0)
        return QELError_OutOfMemory;
    // Every bag gets the same friendly name and the same local key id, which links the key bag to
    // its certificate bags.
    return qelPKCS12SetBagAttributes(codec, bag.get(), name, nameLength, keyId, sizeof keyId);
}

// A bag whose value was packed (`packed` the result) joins the contents.
QELStatus appendBag(ASN1Context *codec, Held<ASN1_SafeBag, asn1Free_SafeBag> &bag, QELStatus packed,
                    ASN1_SafeContents *contents)
{
    // A packing failure is returned as is, and the bag, still held, is freed. On success, contents
    // takes ownership of the bag.
    if (packed != 0)
        return packed;
    if (asn1AppendElement(codec, bag.get(), contents) != 0)
        return QELError_OutOfMemory;
    bag.release();
    return QELError_NoErr;
}

// The shrouded key bag: the key encrypted under the password with
// 3DES-CBC, its key and IV derived from a new salt.
QELStatus addShroudedKeyBag(QELContext *context, ASN1Context *codec, const u8 *key, std::uint64_t keyLength,
                            const Password &password, const u8 *name, std::size_t nameLength,
                            const u8 (&keyId)[20], std::int32_t keyIterations, ASN1_SafeContents *contents)
{
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(context);
    Held<ASN1_SafeBag, asn1Free_SafeBag> bag(codec);
    QELStatus s = newBag(codec, bag, kBagShrouded, name, nameLength, keyId);
    if (s != 0)
        return s;
    // Each export uses a new random 24-octet salt. The salt and iteration count are written into
    // the parameters, so an import derives the same key and IV.
    u8 salt[24];
    s = qelContextGetRandomBytes(context, salt, sizeof salt);
    if (s != 0)
        return s;
    Held<ASN1_PKCS12PbeParams, asn1Free_PKCS12PbeParams> params(codec, asn1New_PKCS12PbeParams(codec));
    if (params.get() == nullptr || setBytes(codec, params->salt, salt, sizeof salt) != 0 ||
        asn1SetIntegerValue(codec, &params->iterations, keyIterations) != 0)
        return QELError_OutOfMemory;
    Held<ASN1_EncryptedPrivateKeyInfo, asn1Free_EncryptedPrivateKeyInfo> epki(
        codec, asn1New_EncryptedPrivateKeyInfo(codec));
    // The parameters start as an empty ANY so that packIntoAny has a target whose data it can
    // replace.
    if (epki.get() == nullptr ||
        setBytes(codec, epki->encryptionAlgorithm.algorithm, kPbeWith3DES, sizeof kPbeWith3DES) != 0 ||
        newAny(codec, epki->encryptionAlgorithm.parameters, nullptr, 0) != 0)
        return QELError_OutOfMemory;
    s = packIntoAny(codec, *epki->encryptionAlgorithm.parameters, params.get(), asn1Sizeof_PKCS12PbeParams,
                    asn1Pack_PKCS12PbeParams);
    if (s != 0)
        return s;
    SecureBlock derivedKey, derivedIV;
    // Derives 24 key octets and an 8-octet IV, which is what 3DES-CBC takes. The ids and SHA-1
    // match the PKCS #12 PBE branch of qelPKCS12Decrypt.
    s = qelPKCS12DeriveKey(mgr, QELHashAlgorithm_SHA1, 1, keyIterations, salt, sizeof salt, password.bmp.data,
                           password.bmp.length, 24, &derivedKey.data, &derivedKey.length);
    if (s == 0)
        s = qelPKCS12DeriveKey(mgr, QELHashAlgorithm_SHA1, 2, keyIterations, salt, sizeof salt,
                               password.bmp.data, password.bmp.length, 8, &derivedIV.data, &derivedIV.length);
    if (s != 0)
        return s;
    Cbc cbc;
    s = cbc.open(context, QELCipherAlgorithm_3DES);
    if (s == 0)
        s = cbc.init(derivedKey.data, derivedIV.data);
    if (s == 0)
        s = cbcEncryptPadded(cbc, codec, key, static_cast<std::size_t>(keyLength), &epki->encryptedData);
    if (s == 0)
        s = packIntoAny(codec, bag->bagValue, epki.get(), asn1Sizeof_EncryptedPrivateKeyInfo,
                        asn1Pack_EncryptedPrivateKeyInfo);
    return appendBag(codec, bag, s, contents);
}

// One certificate bag per certificate, in the order of the set.
QELStatus addCertificateBags(ASN1Context *codec, const u8 *certificates, std::uint64_t certificatesLength,
                             const u8 *name, std::size_t nameLength, const u8 (&keyId)[20],
                             ASN1_SafeContents *contents)
{
    // Having no certificates is not an error; the key bag alone is exported.
    if (certificates == nullptr || certificatesLength == 0)
        return QELError_NoErr;
    Held<ASN1_AttributeValues, asn1Free_AttributeValues> set(codec);
    std::int32_t err = 0;
    // The input is read as a SET OF whole elements and must decode to its end. Each element's DER
    // is copied unchanged into an OCTET STRING inside its CertBag, in set order.
    const std::uint64_t used = asn1Unpack_AttributeValues(codec, set.out(), certificates, certificatesLength, &err);
    if (err != 0 || used != certificatesLength || set.get() == nullptr)
        return fromCodec(err, QELError_PKIDecryptFailed);
    for (std::int64_t i = 0; i < set->count; ++i) {
        const ASN1_Any *certificate = set->elements[i];
        Held<ASN1_CertBag, asn1Free_CertBag> certBag(codec, asn1New_CertBag(codec));
        if (certBag.get() == nullptr ||
            setBytes(codec, certBag->certId, kX509Certificate, sizeof kX509Certificate) != 0)
            return QELError_OutOfMemory;
        QELStatus s = wrapOctets(codec, certBag->certValue, certificate->data, certificate->length);
        if (s != 0)
            return s;
        Held<ASN1_SafeBag, asn1Free_SafeBag> bag(codec);
        s = newBag(codec, bag, kBagCert, name, nameLength, keyId);
        if (s == 0)
            s = packIntoAny(codec, bag->bagValue, certBag.get(), asn1Sizeof_CertBag, asn1Pack_CertBag);
        if (s = appendBag(codec, bag, s, contents); s != 0)
            return s;
    }
    return QELError_NoErr;
}

QELStatus exportBody(QELContext *context, ASN1Context *codec, const u8 *key, std::uint64_t keyLength,
                     const Password &password, const u8 *certificates, std::uint64_t certificatesLength,
                     const u8 *name, std::size_t nameLength, std::int32_t macIterations, std::int32_t keyIterations,
                     u8 **out, std::uint64_t *outLength)
{
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(context);
    // The local key id is computed once from the key and is shared by every bag written below.
    u8 keyId[20];
    QELStatus s = localKeyIdFor(mgr, key, static_cast<std::size_t>(keyLength), keyId);
    if (s != 0)
        return s;
    Held<ASN1_SafeContents, asn1Free_SafeContents> contents(codec, asn1New_SafeContents(codec));
    if (contents.get() == nullptr)
        return QELError_OutOfMemory;

    // The key bag goes first and the certificate bags follow, all in one unencrypted SafeContents
    // wrapped in a data ContentInfo.
    s = addShroudedKeyBag(context, codec, key, keyLength, password, name, nameLength, keyId, keyIterations,
                          contents.get());
    if (s == 0)
        s = addCertificateBags(codec, certificates, certificatesLength, name, nameLength, keyId, contents.get());
    if (s != 0)
        return s;

    // AuthenticatedSafe: one data ContentInfo over the SafeContents.
    Held<ASN1_ContentInfo, asn1Free_ContentInfo> info(codec, asn1New_ContentInfo(codec));
    if (info.get() == nullptr || setBytes(codec, info->contentType, kData, sizeof kData) != 0 ||
        newAny(codec, info->content, nullptr, 0) != 0)
        return QELError_OutOfMemory;
    {
        CodecBlock der(codec);
        const std::int32_t packed = packRecord(&der.data, &der.length, contents.get(), codec,
                                               asn1Sizeof_SafeContents, asn1Pack_SafeContents);
        if (packed != 0)
            return fromPack(packed);
        s = wrapOctets(codec, *info->content, der.data, der.length);
        // The packed SafeContents is wiped once it has been copied into the ContentInfo's content.
        qelSecureWipe(der.data, der.length);
        if (s != 0)
            return s;
    }
    Held<ASN1_AuthenticatedSafe, asn1Free_AuthenticatedSafe> safe(codec, asn1New_AuthenticatedSafe(codec));
    if (safe.get() == nullptr || asn1AppendElement(codec, info.get(), safe.get()) != 0)
        return QELError_OutOfMemory;
    info.release();
    CodecBlock safeDER(codec);
    // safeDER is both wrapped as the PFX's authSafe content and covered by the MAC. On import,
    // checkMac hashes the decoded content octets, which are these same octets.
    std::int32_t packed = packRecord(&safeDER.data, &safeDER.length, safe.get(), codec,
                                     asn1Sizeof_AuthenticatedSafe, asn1Pack_AuthenticatedSafe);
    if (packed != 0)
        return fromPack(packed);

    // PFX with an HMAC-SHA-256 MAC over the AuthenticatedSafe's DER (RFC
    // 7292 appendix B.2 with SHA-256, as OpenSSL 3 writes it).
    Held<ASN1_PFX, asn1Free_PFX> pfx(codec, asn1New_PFX(codec));
    // The PFX version is written as 3. authSafe gets an empty ANY that wrapOctets then fills.
    if (pfx.get() == nullptr || asn1SetIntegerValue(codec, &pfx->version, 3) != 0 ||
        setBytes(codec, pfx->authSafe.contentType, kData, sizeof kData) != 0 ||
        newAny(codec, pfx->authSafe.content, nullptr, 0) != 0)
        return QELError_OutOfMemory;
    s = wrapOctets(codec, *pfx->authSafe.content, safeDER.data, safeDER.length);
    if (s != 0)
        return s;
    pfx->macData = asn1New_MacData(codec);
    if (pfx->macData == nullptr ||
        setBytes(codec, pfx->macData->mac.digestAlgorithm.algorithm, kSHA256, sizeof kSHA256) != 0)
        return QELError_OutOfMemory;
    u8 macSalt[20];
    s = qelContextGetRandomBytes(context, macSalt, sizeof macSalt);
    if (s != 0)
        return s;
    if (setBytes(codec, pfx->macData->macSalt, macSalt, sizeof macSalt) != 0)
        return QELError_OutOfMemory;
    // The iteration count is written only when it is not 1. checkMac assumes 1 when the field is
    // absent, so both sides derive the same MAC key.
    if (macIterations != 1) {
        pfx->macData->iterations = asn1New_OctetString(codec);
        if (pfx->macData->iterations == nullptr ||
            asn1SetIntegerValue(codec, pfx->macData->iterations, macIterations) != 0)
            return QELError_OutOfMemory;
    }
    SecureBlock macKey;
    // The MAC key comes from derivation id 3 over the BMP password with SHA-256. 32 octets is
    // exactly one SHA-256 digest, so no rounding is involved.
    s = qelPKCS12DeriveKey(mgr, QELHashAlgorithm_SHA256, 3, macIterations, macSalt, sizeof macSalt,
                           password.bmp.data, password.bmp.length, 32, &macKey.data, &macKey.length);
    if (s != 0)
        return s;
    Hmac hmac(mgr, QELHashAlgorithm_SHA256, macKey.data, 32);
    if (!hmac.ok())
        return QELError_OutOfMemory;
    u8 mac[32];
    // The MAC covers safeDER alone, with no second input, matching what checkMac computes on
    // import.
    hmac.mac(safeDER.data, safeDER.length, nullptr, 0, mac);
    if (setBytes(codec, pfx->macData->mac.digest, mac, sizeof mac) != 0)
        return QELError_OutOfMemory;
    CodecBlock result(codec);
    packed = packRecord(&result.data, &result.length, pfx.get(), codec, asn1Sizeof_PFX, asn1Pack_PFX);
    if (packed != 0)
        return fromPack(packed);
    *outLength = result.length;
    *out = result.release();
    return 0;
}

} // namespace

// The unnamed int32 parameter is not used. out and outLength are checked first so that they can be
// cleared before any other check can fail.
QELStatus qelPKCS12Export(QELContext *context, const u8 *key, std::uint64_t keyLength, const char *password,
                          std::uint64_t passwordLength, const u8 *certificates, std::uint64_t certificatesLength,
                          const char *friendlyName, std::uint64_t friendlyNameLength, std::int32_t macIterations,
                          std::int32_t keyIterations, std::int32_t, u8 **out, std::uint64_t *outLength)
{
    if (out == nullptr || outLength == nullptr)
        return QELError_BadParams;
    *out = nullptr;
    *outLength = 0;
    if (context == nullptr || key == nullptr || keyLength == 0 || keyLength > (1u << 24) ||
        (friendlyName == nullptr && friendlyNameLength != 0) || !iterationsAllowed(macIterations) ||
        !iterationsAllowed(keyIterations))
        return QELError_BadParams;
    // The work runs inside qel::noThrow. The codec, both password forms and every record are freed
    // or wiped when the lambda returns, and out is set only at the very end of exportBody.
    return qel::noThrow([&]() -> QELStatus {
        QELMemoryMgr *mgr = qelContextGetMemoryMgr(context);
        QELX509Codec codec(mgr);
        Password pw;
        QELStatus s = pw.make(mgr, password, passwordLength);
        if (s != 0)
            return s;
        return exportBody(context, codec.get(), key, keyLength, pw, certificates, certificatesLength,
                          reinterpret_cast<const u8 *>(friendlyName), static_cast<std::size_t>(friendlyNameLength),
                          macIterations, keyIterations, out, outLength);
    });
}

// ---- import ---------------------------------------------------------------------------------------------------------
namespace {

// Shared by every import step. password only borrows the Password's view, certificates points at
// the set owned by qelPKCS12Import that readCertificate appends to, and key owns the private key
// until importBody releases it.
struct ImportState {
    QELContext *context;
    ASN1Context *codec;
    const QELPKCS12Password *password;
    Held<ASN1_ExtendedCertificatesAndCertificates, asn1Free_ExtendedCertificatesAndCertificates> *certificates;
    SecureBlock key;
};

// A PrivateKeyInfo (checked to decode whole) becomes the key output,
// replacing an earlier one.
QELStatus takeKey(ImportState &state, const u8 *der, std::uint64_t length)
{
    // The key DER must decode whole as a PrivateKeyInfo before it is kept. The decoded record
    // serves only as that check and is freed on return.
    Held<ASN1_PrivateKeyInfo, asn1Free_PrivateKeyInfo> info(state.codec);
    const QELStatus s = unpackAll(state.codec, info, der, length, asn1Unpack_PrivateKeyInfo);
    if (s != 0)
        return s;
    // reset wipes any earlier key before the copy, so a later key bag replaces an earlier one.
    state.key.reset();
    state.key.data = takeSecureCopy(qelContextGetMemoryMgr(state.context), der, static_cast<std::size_t>(length));
    if (state.key.data == nullptr)
        return QELError_OutOfMemory;
    state.key.length = static_cast<std::size_t>(length);
    return 0;
}

QELStatus readShroudedKey(ImportState &state, const ASN1_Any &value)
{
    Held<ASN1_EncryptedPrivateKeyInfo, asn1Free_EncryptedPrivateKeyInfo> epki(state.codec);
    QELStatus s = unpackAll(state.codec, epki, value.data, value.length, asn1Unpack_EncryptedPrivateKeyInfo);
    if (s != 0)
        return s;
    // The length is set before s is checked, so any block returned is wiped with its full length.
    // takeKey keeps its own copy, and plain is wiped when this returns.
    SecureBlock plain;
    std::uint64_t plainLength = 0;
    s = qelPKCS12Decrypt(state.context, state.password, epki->encryptedData.data, epki->encryptedData.length,
                         &epki->encryptionAlgorithm, state.codec, &plain.data, &plainLength);
    plain.length = static_cast<std::size_t>(plainLength);
    if (s != 0)
        return s;
    return takeKey(state, plain.data, plainLength);
}

// A certificate bag of another type, or one that does not decode, is
// passed over.
QELStatus readCertificate(ImportState &state, const ASN1_Any &value)
{
    ASN1Context *codec = state.codec;
    Held<ASN1_CertBag, asn1Free_CertBag> bag(codec);
    // Bags that fail to decode or hold another certificate type return 0, so the rest of the file
    // is still read. Only running out of memory is reported.
    if (unpackAll(codec, bag, value.data, value.length, asn1Unpack_CertBag) != 0 ||
        !isOID(bag->certId, kX509Certificate))
        return 0;
    OctetsHeld der(codec);
    if (octetStringContents(codec, &bag->certValue, der) != 0)
        return 0;
    Held<ASN1_ExtendedCertificateOrCertificate, asn1Free_ExtendedCertificateOrCertificate> element(codec);
    std::int32_t err = 0;
    const std::uint64_t used =
        asn1Unpack_ExtendedCertificateOrCertificate(codec, element.out(), der->data, der->length, &err);
    if (err == ASN1Error_OutOfMemory)
        return QELError_OutOfMemory;
    // An element is kept only if the low five bits of its identifier are 0x10. Its identifier is
    // then set to exactly 0x10 before it joins the set.
    if (err != 0 || used != der->length || element.get() == nullptr || (element->identifier & 0x1F) != 0x10)
        return 0;
    element->identifier = 0x10;
    if (asn1AppendElement(codec, element.get(), state.certificates->get()) != 0)
        return QELError_OutOfMemory;
    element.release();
    return 0;
}

QELStatus readSafeContents(ImportState &state, const u8 *der, std::uint64_t length)
{
    Held<ASN1_SafeContents, asn1Free_SafeContents> contents(state.codec);
    QELStatus s = unpackAll(state.codec, contents, der, length, asn1Unpack_SafeContents);
    if (s != 0)
        return s;
    // Bags whose id is not kBagPrefix plus one octet, or whose kind is not handled, are skipped.
    // The first bag that fails stops the whole import.
    for (std::int64_t i = 0; i < contents->count; ++i) {
        const ASN1_SafeBag *bag = contents->elements[i];
        const ASN1_ObjectIdentifier &id = bag->bagId;
        if (id.length != sizeof kBagPrefix + 1 || std::memcmp(id.data, kBagPrefix, sizeof kBagPrefix) != 0)
            continue;
        switch (id.data[sizeof kBagPrefix]) {
        case kBagKey:
            s = takeKey(state, bag->bagValue.data, bag->bagValue.length);
            break;
        case kBagShrouded:
            s = readShroudedKey(state, bag->bagValue);
            break;
        case kBagCert:
            s = readCertificate(state, bag->bagValue);
            break;
        default:
            s = 0;
            break;
        }
        if (s != 0)
            return s;
    }
    return 0;
}

QELStatus readContentInfo(ImportState &state, const ASN1_ContentInfo &info)
{
    ASN1Context *codec = state.codec;
    // A data ContentInfo carries the SafeContents DER inside an OCTET STRING and is read directly.
    // An encrypted one is decrypted first. Any other content type fails as undecodable.
    if (isOID(info.contentType, kData)) {
        OctetsHeld octets(codec);
        const QELStatus s = octetStringContents(codec, info.content, octets);
        return s != 0 ? s : readSafeContents(state, octets->data, octets->length);
    }
    if (!isOID(info.contentType, kEncryptedData))
        return QELError_PKIDecodeFailed;
    if (info.content == nullptr)
        return QELError_PKIOperationFailed;
    Held<ASN1_EncryptedData, asn1Free_EncryptedData> encrypted(codec);
    QELStatus s = unpackAll(codec, encrypted, info.content->data, info.content->length, asn1Unpack_EncryptedData);
    if (s != 0)
        return s;
    const ASN1_EncryptedContentInfo &eci = encrypted->encryptedContentInfo;
    if (eci.encryptedContent == nullptr)
        return QELError_PKIOperationFailed;
    SecureBlock plain;
    std::uint64_t plainLength = 0;
    s = qelPKCS12Decrypt(state.context, state.password, eci.encryptedContent->data, eci.encryptedContent->length,
                         &eci.contentEncryptionAlgorithm, codec, &plain.data, &plainLength);
    plain.length = static_cast<std::size_t>(plainLength);
    // Failures other than an unknown algorithm or out of memory all become
    // QELError_PKIOperationFailed, so a bad padding check reads the same as malformed parameters.
    if (s != 0)
        return s == QELError_UnknownHashAlgorithm || s == QELError_OutOfMemory ? s : QELError_PKIOperationFailed;
    return readSafeContents(state, plain.data, plainLength);
}

QELStatus checkMac(ImportState &state, const ASN1_MacData &macData, const ASN1_OctetString &content)
{
    // The MAC's digest algorithm must be one of kDigests; any other is reported as unknown.
    const std::int32_t hashId = lookup(kDigests, macData.mac.digestAlgorithm.algorithm);
    if (hashId == 0)
        return QELError_UnknownHashAlgorithm;
    // A missing iteration count means 1, matching exportBody, which omits the field when the count
    // is 1.
    std::int64_t iterations = 1;
    if (macData.iterations != nullptr) {
        std::int32_t err = 0;
        iterations = static_cast<std::int64_t>(asn1GetIntegerValue(state.codec, macData.iterations, &err));
        if (err != 0)
            return QELError_PKIOperationFailed;
    }
    if (!iterationsAllowed(iterations))
        return QELError_PKIOperationFailed;
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(state.context);
    const QELHashDescriptor *d = qelHashDescriptorFind(hashId);
    SecureBlock macKey;
    // The MAC key is as long as one digest of the MAC hash, derived with id 3 over the BMP
    // password and the file's salt.
    QELStatus s = qelPKCS12DeriveKey(mgr, hashId, 3, iterations, macData.macSalt.data, macData.macSalt.length,
                                     state.password->bmp, state.password->bmpLength, d->digestSize, &macKey.data, &macKey.length);
    if (s != 0)
        return s;
    Hmac hmac(mgr, hashId, macKey.data, d->digestSize);
    if (!hmac.ok())
        return QELError_OutOfMemory;
    // 64 octets holds the largest digest in kDigests.
    u8 mac[64];
    hmac.mac(content.data, content.length, nullptr, 0, mac);
    // The stored MAC's length is checked first, then the octets are compared in constant time. A
    // mismatch is reported as a bad passphrase.
    if (macData.mac.digest.length != d->digestSize || !equalConstantTime(mac, macData.mac.digest.data, d->digestSize))
        return QELError_BadPassphrase;
    return 0;
}

QELStatus importBody(ImportState &state, const u8 *pfxDER, std::uint64_t pfxLength, u8 **key,
                     std::uint64_t *keyLength, u8 **certificates, std::uint64_t *certificatesLength)
{
    ASN1Context *codec = state.codec;
    Held<ASN1_PFX, asn1Free_PFX> pfx(codec);
    QELStatus s = unpackAll(codec, pfx, pfxDER, pfxLength, asn1Unpack_PFX);
    if (s != 0)
        return s;
    // The authSafe must be a data ContentInfo. Its content octets are both covered by the MAC and
    // decoded as the AuthenticatedSafe.
    if (!isOID(pfx->authSafe.contentType, kData))
        return QELError_PKIDecodeFailed;
    OctetsHeld content(codec);
    s = octetStringContents(codec, pfx->authSafe.content, content);
    if (s != 0)
        return s;
    // The MAC is checked before any ContentInfo is decoded or decrypted. A file without MacData is
    // read without a check.
    if (pfx->macData != nullptr) {
        s = checkMac(state, *pfx->macData, *content.get());
        if (s != 0)
            return s;
    }
    Held<ASN1_AuthenticatedSafe, asn1Free_AuthenticatedSafe> safe(codec);
    s = unpackAll(codec, safe, content->data, content->length, asn1Unpack_AuthenticatedSafe);
    if (s != 0)
        return s;
    for (std::int64_t i = 0; i < safe->count; ++i) {
        s = readContentInfo(state, *safe->elements[i]);
        if (s != 0)
            return s;
    }
    // The certificates are packed only when at least one was kept; otherwise both certificate
    // outputs stay null and 0. The key output is likewise null and 0 when no key bag was found.
    if ((*state.certificates)->count != 0) {
        CodecBlock der(codec);
        const std::int32_t packed =
            packRecord(&der.data, &der.length, state.certificates->get(), codec,
                       asn1Sizeof_ExtendedCertificatesAndCertificates, asn1Pack_ExtendedCertificatesAndCertificates);
        if (packed != 0)
            return fromPack(packed);
        *certificatesLength = der.length;
        *certificates = der.release();
    }
    *keyLength = state.key.length;
    *key = state.key.release();
    return 0;
}

} // namespace

QELStatus qelPKCS12Import(QELContext *context, const u8 *pfx, std::uint64_t pfxLength, const char *password,
                          std::uint64_t passwordLength, u8 **key, std::uint64_t *keyLength, u8 **certificates,
                          std::uint64_t *certificatesLength)
{
    if (key == nullptr || keyLength == nullptr || certificates == nullptr || certificatesLength == nullptr)
        return QELError_BadParams;
    *key = nullptr;
    *keyLength = 0;
    *certificates = nullptr;
    *certificatesLength = 0;
    if (context == nullptr || pfx == nullptr || pfxLength == 0)
        return QELError_BadParams;
    const QELStatus s = qel::noThrow([&]() -> QELStatus {
        QELMemoryMgr *mgr = qelContextGetMemoryMgr(context);
        QELX509Codec codec(mgr);
        Password pw;
        QELStatus st = pw.make(mgr, password, passwordLength);
        if (st != 0)
            return st;
        Held<ASN1_ExtendedCertificatesAndCertificates, asn1Free_ExtendedCertificatesAndCertificates> set(
            codec.get(), asn1New_ExtendedCertificatesAndCertificates(codec.get()));
        if (set.get() == nullptr)
            return QELError_OutOfMemory;
        // state.key starts empty and is filled by takeKey.
        ImportState state{context, codec.get(), &pw.view, &set, {}};
        return importBody(state, pfx, pfxLength, key, keyLength, certificates, certificatesLength);
    });
    // On any failure, the key block is wiped and freed, the certificate block is freed, and all
    // four outputs are zeroed, so the caller never receives a partial result.
    if (s != 0) {
        freeWiped(*key, static_cast<std::size_t>(*keyLength));
        if (*certificates != nullptr)
            static_cast<void>(qelMemFree(*certificates));
        *key = nullptr;
        *keyLength = 0;
        *certificates = nullptr;
        *certificatesLength = 0;
    }
    return s;
}
