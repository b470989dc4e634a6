// The toolkit's digest, signature, verification and content-encryption
// callbacks done with the SDK's hashes, ciphers and database keys.
#include "qelPKISDKInternal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "qelAlgorithms.h"
#include "qelCBC.h"
#include "qelCheckWatchInternal.h"
#include "qelHash.h"
#include "qelHelpers.h"
#include "qelKeyMan.h"
#include "qelHashInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyProperty.h"
#include "qelOptionList.h"
#include "qelPKICertificateInternal.h"
#include "qelPKIConvertInternal.h"
#include "qelPublicKey.h"
#include "qelSymmetricCipher.h"
#include "qelWipe.h"

namespace {

using u8 = std::uint8_t;

// Negative results shared by the toolkit callbacks below, with 0 as success. kUnknownDigest is
// returned only when digestId gives 0. The other three are picked per callback, so kHashFailed
// also covers signing and allocation failures in the signing and verifying callbacks.
constexpr int kUnknownDigest = -2, kHashFailed = -3, kSignerFailed = -4, kContentFailed = -5;

// Digest algorithms of PKCS #7 by their dotted text (RFC 3370, RFC 5754).
struct DigestRow {
    const char *oid;
    std::int32_t id;
};
// Searched in order with an exact strcmp, so the dotted text must match a row octet for octet.
constexpr DigestRow kDigests[] = {
    {"1.2.840.113549.2.5", QELHashAlgorithm_MD5},         {"1.3.14.3.2.26", QELHashAlgorithm_SHA1},
    {"2.16.840.1.101.3.4.2.4", QELHashAlgorithm_SHA224},  {"2.16.840.1.101.3.4.2.1", QELHashAlgorithm_SHA256},
    {"2.16.840.1.101.3.4.2.2", QELHashAlgorithm_SHA384},  {"2.16.840.1.101.3.4.2.3", QELHashAlgorithm_SHA512},
};

// Returns 0 for a null name or one not in kDigests, and every caller treats 0 as an unknown
// digest. For example, "1.3.14.3.2.26" gives QELHashAlgorithm_SHA1.
std::int32_t digestId(const char *oid)
{
    if (oid == nullptr)
        return 0;
    for (const DigestRow &row : kDigests)
        if (std::strcmp(oid, row.oid) == 0)
            return row.id;
    return 0;
}

// Gives back the callback data the toolkit was handed as an opaque pointer. A null pointer stays
// null, and each caller checks for it.
const QELPKICallbackData *dataOf(void *callbackData) { return static_cast<const QELPKICallbackData *>(callbackData); }

// A key whose algorithm property cannot be read counts as not RSA, so the signer then signs the
// bare digest without a DigestInfo prefix.
bool isRSA(QELKeyObject *key)
{
    std::int32_t algorithm = 0;
    return qelKeyObjGetNumberProperty(key, QELProperty_Algorithm, &algorithm) == 0 &&
           (algorithm == 1 || algorithm == 2 || algorithm == 3);
}

// A hash that stays with whoever started it: fed and freed here, never
// handed to a key operation, so that it has one owner on every path.
class HashHandle {
public:
    // Whatever start left in hash_ is freed here, including after a failed update, so callers
    // never free the hash themselves.
    ~HashHandle()
    {
        if (hash_ != nullptr)
            static_cast<void>(qelHashFree(hash_));
    }
    // A zero length skips the update, so empty input with a null data pointer is never passed to
    // qelHashUpdate. The first failing status is returned.
    QELStatus start(QELContext *context, std::int32_t id, const void *data, std::uint64_t length)
    {
        QELStatus s = qelHashNew(context, id, &hash_);
        if (s == 0 && length != 0)
            s = qelHashUpdate(hash_, data, length);
        return s;
    }
    // A borrowed pointer, valid only while this handle lives; the key operations finish the hash
    // but never free it.
    QELHashContext *get() const { return hash_; }

private:
    QELHashContext *hash_ = nullptr;
};

using PrivateContext = qel::Owned<QELPrivateKeyContext, qelPrivateKeyContextFree>;
using PublicContext = qel::Owned<QELPublicKeyContext, qelPublicKeyContextFree>;
using OptionsHeld = qel::Owned<QELOptionList, qelOptionListFreePublic>;

// A private-key context over the key, unlocked with a copy of the options.
QELStatus openPrivate(const QELPKICallbackData *data, std::uint32_t format, PrivateContext &out)
{
    // The caller's options are copied, never passed on, because release() hands the copy itself to
    // qelPrivateKeyContextNew. If the copy fails, its status is returned and out is left
    // unchanged.
    QELOptionList *copy = nullptr;
    if (data->options != nullptr) {
        const QELStatus s = qelOptionListCopyPublic(data->options, &copy);
        if (s != 0)
            return s;
    }
    // held owns the copy only until release() in the call's argument list.
    OptionsHeld held(copy);
    QELPrivateKeyContext *raw = nullptr;
    // Without options, qelOptionNull goes in the options slot, and qelOptionLastOption ends the
    // option list in both cases.
    const QELStatus s = qelPrivateKeyContextNew(data->key, format, &raw,
                                                copy != nullptr ? held.release() : qelOptionNull(data->context),
                                                qelOptionLastOption(data->context));
    // out takes raw even when s reports failure, so anything the call created is freed. Callers
    // test s before using out.
    out.reset(raw);
    return s;
}

// An RSA signature is an octet string as long as the modulus (RFC 8017
// 8.2.1); the key operation gives it without its leading zero octets,
// which X.509 readers refuse, so they are put back.
void fullLengthRSA(QELKeyObject *key, u8 *signature, std::uint64_t &length, std::uint64_t modulusLength)
{
    // This is the same 1, 2, 3 test as isRSA. Non-RSA keys, and signatures already at or over
    // modulusLength, are left as they are.
    std::int32_t algorithm = 0;
    if (qelKeyObjGetNumberProperty(key, QELProperty_Algorithm, &algorithm) != 0 ||
        (algorithm != 1 && algorithm != 2 && algorithm != 3) || length >= modulusLength)
        return;
    // Worked example: modulusLength 256 and length 255 give shift 1, so the octets move right by
    // one, octet 0 becomes zero, and length becomes 256. memmove is used because the ranges
    // overlap. The buffer must hold modulusLength octets, and both callers allocate exactly
    // maxSignature and pass it here.
    const std::uint64_t shift = modulusLength - length;
    std::memmove(signature + shift, signature, length);
    std::memset(signature, 0, shift);
    length = modulusLength;
}

// A request for zero octets becomes one, so the allocator is never asked for zero.
void *codecAlloc(ASN1Context *codec, std::uint64_t n)
{
    return codec->allocator->alloc(codec->allocator, n != 0 ? n : 1);
}
// Null is skipped so that failure paths can pass a block that was never allocated. The allocator's
// result is discarded.
void codecFree(ASN1Context *codec, void *block)
{
    if (block != nullptr)
        static_cast<void>(codec->allocator->free(codec->allocator, block));
}

// Content-encryption algorithms (RFC 3370, RFC 3565), all CBC with the IV
// as an OCTET STRING. Single DES is read only, keyed as triple DES with
// K, K, K; it is never written.
struct ContentRow {
    const char *oid;
    std::int32_t cipher;
    // Set when the unwrapped key is one 8-octet DES key that is repeated to fill the triple-DES
    // key.
    bool single;
    // Whether qelPKISDKEncryptContent accepts this row. Only the single-DES row is false.
    bool writable;
};
constexpr ContentRow kContentCiphers[] = {
    {"2.16.840.1.101.3.4.1.2", QELCipherAlgorithm_AES128, false, true},
    {"2.16.840.1.101.3.4.1.22", QELCipherAlgorithm_AES192, false, true},
    {"2.16.840.1.101.3.4.1.42", QELCipherAlgorithm_AES256, false, true},
    {"1.2.840.113549.3.7", QELCipherAlgorithm_3DES, false, true},
    {"1.3.14.3.2.7", QELCipherAlgorithm_3DES, true, false},
};
// The length in octets that a single-DES unwrapped key must have exactly.
constexpr std::size_t kDESKey = 8;

// Returns a pointer into the static table that must not be freed. Null or unmatched text gives
// null.
const ContentRow *contentCipher(const char *oid)
{
    if (oid == nullptr)
        return nullptr;
    for (const ContentRow &row : kContentCiphers)
        if (std::strcmp(oid, row.oid) == 0)
            return &row;
    return nullptr;
}

// open must succeed before cbc, keySize or blockSize are used. After an early failure the sizes
// may still be 0.
struct ContentCipher {
    qel::Owned<QELCBCContext, qelCBCFree> cbc;
    std::size_t keySize = 0, blockSize = 0;
    QELStatus open(QELContext *context, std::int32_t algorithm)
    {
        QELSymmetricCipher *cipher = nullptr;
        QELStatus s = qelSymmetricCipherNew(context, algorithm, &cipher);
        if (s != 0)
            return s;
        // The sizes are read before the CBC context exists. Decryption uses them to check content,
        // key and IV lengths, and encryption uses them to size the key, IV and padding.
        s = qelSymmetricCipherGetSizes(cipher, &keySize, &blockSize);
        QELCBCContext *raw = nullptr;
        if (s == 0)
            s = qelCBCCreate(cipher, &raw);
        // A cipher that was made but not wrapped is freed here. Once qelCBCCreate succeeds, this
        // function keeps only cbc and no longer frees cipher.
        if (s != 0) {
            static_cast<void>(qelSymmetricCipherFree(cipher));
            return s;
        }
        cbc.reset(raw);
        return 0;
    }
};

// Whether the signature algorithm a signer info names (RFC 5652 5.3) is one
// the signer's key makes over the signer info's digest: its key kind is the
// key's, and a digest it names is that digest. A signature labelled for
// another kind of key, or for another digest than the one the message and
// signed attributes are hashed with, is no signature of this key, whatever
// its numbers would verify as. The key kind alone (rsaEncryption, id-dsa)
// names no digest. No name at all (a direct caller) leaves the key's own.
// 0 when it fits; QELError_OutOfMemory when that could not be told.
QELStatus signatureAlgorithmFits(const char *oid, std::int32_t digest, QELKeyObject *key)
{
    if (oid == nullptr)
        return 0;
    std::int32_t keyAlgorithm = 0;
    // A failed read of the key's algorithm is returned as is, and the caller reports it as
    // kHashFailed.
    if (const QELStatus s = qelKeyObjGetNumberProperty(key, QELProperty_Algorithm, &keyAlgorithm); s != 0)
        return s;
    std::int32_t publicKey = 0, hash = 0;
    // noThrow covers the vector's allocation. Text that does not parse, or that parses to no
    // octets, is reported as QELError_BadSignature rather than an allocation failure.
    const QELStatus s = qel::noThrow([&]() -> QELStatus {
        std::vector<u8> octets;
        if (!qel::pki::oidTextToBytes(oid, octets) || octets.empty())
            return QELError_BadSignature;
        // id borrows octets, so it is valid only inside this lambda.
        ASN1_ObjectIdentifier id{octets.size(), octets.data()};
        return qelX509SigAlgorithmToIds(&id, &publicKey, &hash);
    });
    if (s != 0)
        return s;
    // A key algorithm outside 1..255 is refused rather than narrowed; 0x101 would otherwise become
    // 1. A hash of 0 means the name gave only a key kind, which fits any digest.
    if (keyAlgorithm <= 0 || keyAlgorithm > 0xFF ||
        !qelX509SigAlgorithmFitsKey(publicKey, static_cast<u8>(keyAlgorithm)) || (hash != 0 && hash != digest))
        return QELError_BadSignature;
    return 0;
}

} // namespace

// Takes the encoded content octets of an OID, not dotted text; const_cast only satisfies the
// non-const field. Null, empty or unrecognised octets, or an OID that names no digest, give 0,
// which qelPKISDKSign rejects.
int32_t qelPKISDKHashFromSigOID(const uint8_t *oid, uint64_t length)
{
    if (oid == nullptr || length == 0)
        return 0;
    ASN1_ObjectIdentifier id{length, const_cast<uint8_t *>(oid)};
    std::int32_t publicKey = 0, hash = 0;
    if (qelX509SigAlgorithmToIds(&id, &publicKey, &hash) != QELError_NoErr)
        return 0;
    return hash;
}

// The hash is finished here and cannot be fed afterwards. *outLength is zeroed first, so a
// rejected call reports no signature.
QELStatus qelPKISignHashDigest(QELPrivateKeyContext *key, bool rsa, QELHashContext *hash, void *signature,
                               uint64_t *outLength)
{
    if (outLength != nullptr)
        *outLength = 0;
    const QELHashDescriptor *d = hash != nullptr ? qelHashGetDescriptor(hash) : nullptr;
    if (key == nullptr || d == nullptr || signature == nullptr || outLength == nullptr)
        return QELError_BadParams;
    // RFC 8017 9.2: an RSA signature covers the DigestInfo; DSA signs the
    // digest itself.
    const std::size_t prefix = rsa ? static_cast<std::size_t>(d->prefixLength) : 0;
    // An RSA signature needs the descriptor's DigestInfo prefix; a descriptor without one is
    // treated as an unknown hash.
    if (rsa && (d->digestInfoPrefix == nullptr || prefix == 0))
        return QELError_UnknownHashAlgorithm;
    u8 block[kMaxSignedBlock];
    // The prefix and digest together must fit the stack block before anything is written into it.
    if (prefix + d->digestSize > sizeof block)
        return QELError_UnknownHashAlgorithm;
    if (prefix != 0)
        std::memcpy(block, d->digestInfoPrefix, prefix);
    // The digest lands right after the prefix, so the block then holds the complete DigestInfo for
    // RSA or the bare digest for DSA.
    QELStatus s = qelHashFinal(hash, block + prefix);
    if (s == QELError_NoErr)
        s = qelPrivateKeySign(key, block, prefix + d->digestSize, signature, outLength);
    // The block is wiped on every path, because it held the digest and the prefix.
    qelSecureWipe(block, sizeof block);
    return s;
}

// Finishes the hash and has qelKeyObjVerify check the signature over the raw digest with the
// hash's algorithm. A result of 1 is success, a negative result is passed through as an error, and
// any other result becomes QELError_BadSignature.
QELStatus qelPKIVerifyHashDigest(QELKeyObject *key, QELHashContext *hash, const void *signature, uint64_t length)
{
    const QELHashDescriptor *d = hash != nullptr ? qelHashGetDescriptor(hash) : nullptr;
    // The digest size is checked against the stack buffer before qelHashFinal writes into it.
    if (key == nullptr || d == nullptr || signature == nullptr || length == 0 || d->digestSize > kMaxSignedBlock)
        return QELError_BadParams;
    u8 digest[kMaxSignedBlock];
    QELStatus s = qelHashFinal(hash, digest);
    if (s != QELError_NoErr)
        return s;
    const QELStatus r = qelKeyObjVerify(key, static_cast<const u8 *>(signature), static_cast<std::size_t>(length),
                                        d->algorithm, digest, static_cast<std::size_t>(d->digestSize), 3);
    return r == 1 ? QELError_NoErr : r < 0 ? r : QELError_BadSignature;
}

// On success, digest points to a block from the codec's allocator that holds the whole digest, and
// the toolkit frees it through the same codec.
int qelPKISDKDigest(ASN1_OctetString *digest, const char *digestOID, const uint8_t *data, uint64_t length,
                    void *callbackData, ASN1Context *codec)
{
    const std::int32_t id = digestId(digestOID);
    if (id == 0)
        return kUnknownDigest;
    const QELPKICallbackData *cb = dataOf(callbackData);
    if (cb == nullptr || digest == nullptr || codec == nullptr)
        return kHashFailed;
    HashHandle hash;
    std::uint64_t size = 0;
    // If start succeeds but qelHashGetSize fails, s is still 0 and the watch is told 0.
    if (const QELStatus s = hash.start(cb->context, id, data, length); s != 0 || qelHashGetSize(hash.get(), &size) != 0) {
        qelCheckWatchNote(s); // memory that ran out tells nothing of the data
        return kHashFailed;
    }
    auto *block = static_cast<u8 *>(codecAlloc(codec, size));
    if (block == nullptr || qelHashFinal(hash.get(), block) != 0) {
        if (block == nullptr)
            qelCheckWatchNote(QELError_OutOfMemory);
        codecFree(codec, block);
        *digest = ASN1_OctetString{};
        return kHashFailed;
    }
    digest->length = size;
    digest->data = block;
    return 0;
}

// The unnamed encryption OID and certificate are ignored. The signing key is always the callback
// data's key, and the digest OID picks the hash.
int qelPKISDKSignData(ASN1_OctetString *encryptedDigest, const char *digestOID, const char *, ASN1_Certificate *,
                      const uint8_t *data, uint64_t length, void *callbackData, ASN1Context *codec)
{
    const std::int32_t id = digestId(digestOID);
    if (id == 0)
        return kUnknownDigest;
    const QELPKICallbackData *cb = dataOf(callbackData);
    if (cb == nullptr || encryptedDigest == nullptr || codec == nullptr)
        return kSignerFailed;
    HashHandle hash;
    if (hash.start(cb->context, id, data, length) != 0)
        return kSignerFailed;
    PrivateContext key;
    std::uint64_t plain = 0, cipher = 0, maxSignature = 0;
    if (openPrivate(cb, 3, key) != 0 ||
        qelPrivateKeyContextGetSizes(key.get(), &plain, &cipher, &maxSignature) != 0 || maxSignature == 0)
        return kSignerFailed;
    // The buffer is sized to the key's largest signature, so fullLengthRSA can pad in place
    // without reallocating.
    auto *block = static_cast<u8 *>(codecAlloc(codec, maxSignature));
    if (block == nullptr)
        return kHashFailed;
    std::uint64_t produced = 0;
    // isRSA decides whether the DigestInfo prefix is signed.
    const QELStatus s = qelPKISignHashDigest(key.get(), isRSA(cb->key), hash.get(), block, &produced);
    if (s != 0) {
        codecFree(codec, block);
        *encryptedDigest = ASN1_OctetString{};
        return kHashFailed;
    }
    fullLengthRSA(cb->key, block, produced, maxSignature);
    encryptedDigest->length = produced;
    encryptedDigest->data = block;
    return 0;
}

// The signer info's signature algorithm is checked against the key and the digest before any
// hashing. A label that does not fit therefore fails without running the key operation. Every
// failure becomes kHashFailed.
int qelPKISDKVerifyData(const uint8_t *data, uint64_t length, const char *digestOID, const char *encryptionOID,
                        ASN1_OctetString *encryptedDigest, ASN1_Certificate *, void *callbackData, ASN1Context *)
{
    const std::int32_t id = digestId(digestOID);
    if (id == 0)
        return kUnknownDigest;
    const QELPKICallbackData *cb = dataOf(callbackData);
    if (cb == nullptr || encryptedDigest == nullptr || encryptedDigest->length == 0)
        return kHashFailed;
    if (const QELStatus s = signatureAlgorithmFits(encryptionOID, id, cb->key); s != 0) {
        qelCheckWatchNote(s);
        return kHashFailed;
    }
    // A verify that could not run (memory ran out) is no bad signature: the
    // call's watch hears of it.
    HashHandle hash;
    if (const QELStatus s = hash.start(cb->context, id, data, length); s != 0) {
        qelCheckWatchNote(s);
        return kHashFailed;
    }
    QELPublicKeyContext *raw = nullptr;
    // The context is made only to test that the key can be used to verify, and verification itself
    // goes through cb->key.
    if (const QELStatus s = qelPublicKeyContextNew(cb->key, 3, &raw); s != 0) {
        qelCheckWatchNote(s);
        return kHashFailed;
    }
    PublicContext key(raw); // the key can verify
    const QELStatus s = qelPKIVerifyHashDigest(cb->key, hash.get(), encryptedDigest->data, encryptedDigest->length);
    // The status reaches the watch whether it is success, a bad signature or an error, before it
    // is folded into one result.
    qelCheckWatchNote(s);
    return s == 0 ? 0 : kHashFailed;
}

// Signs toBeSigned with the digest that the encoded signature-algorithm OID names. The result is
// allocated on the PKI context and owned by the caller, and every failure gives
// QELPKIError_InvalidArguments with both outputs left cleared.
int qelPKISDKSign(uint8_t **signature, uint64_t *signatureLength, const uint8_t *toBeSigned, uint64_t length,
                  const uint8_t *algorithmOID, uint64_t algorithmOIDLength, void *callbackData, QELPKIContext *context)
{
    const QELPKICallbackData *cb = dataOf(callbackData);
    if (cb == nullptr || cb->context == nullptr || signature == nullptr ||
        signatureLength == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *signature = nullptr;
    *signatureLength = 0;
    // An OID that names no digest gives 0 and is refused before a hash is made.
    const std::int32_t id = qelPKISDKHashFromSigOID(algorithmOID, algorithmOIDLength);
    HashHandle hash;
    if (id == 0 || hash.start(cb->context, id, toBeSigned, length) != 0)
        return QELPKIError_InvalidArguments;
    PrivateContext key;
    std::uint64_t plain = 0, cipher = 0, maxSignature = 0;
    if (openPrivate(cb, 3, key) != 0 ||
        qelPrivateKeyContextGetSizes(key.get(), &plain, &cipher, &maxSignature) != 0 || maxSignature == 0)
        return QELPKIError_InvalidArguments;
    // The buffer has maxSignature octets, which fullLengthRSA needs for padding in place.
    auto *block = static_cast<u8 *>(qel::pki::alloc(context, maxSignature));
    if (block == nullptr)
        return QELPKIError_InvalidArguments;
    std::uint64_t produced = 0;
    const QELStatus s = qelPKISignHashDigest(key.get(), isRSA(cb->key), hash.get(), block, &produced);
    if (s != 0) {
        qel::pki::release(context, block);
        return QELPKIError_InvalidArguments;
    }
    fullLengthRSA(cb->key, block, produced, maxSignature);
    *signature = block;
    *signatureLength = produced;
    return 0;
}

// Unwraps the content key with the private key, reads the IV from parameters, CBC-decrypts, then
// checks and strips the padding. The outputs are cleared first and set only at the end.
int qelPKISDKDecryptContent(uint8_t **out, uint64_t *outLength, const char *contentEncryptionOID,
                            ASN1_Any *parameters, ASN1_OctetString *encryptedContent, const char *,
                            ASN1_OctetString *encryptedKey, ASN1_Certificate *, void *callbackData, ASN1Context *codec)
{
    if (out == nullptr || outLength == nullptr)
        return kContentFailed;
    *out = nullptr;
    *outLength = 0;
    const ContentRow *row = contentCipher(contentEncryptionOID);
    if (row == nullptr)
        return kContentFailed;
    const bool single = row->single;
    const QELPKICallbackData *cb = dataOf(callbackData);
    if (cb == nullptr || codec == nullptr || parameters == nullptr || encryptedContent == nullptr ||
        encryptedKey == nullptr || encryptedContent->length == 0)
        return kContentFailed;
    // noThrow turns a thrown allocation into a nonzero status, and every nonzero status becomes
    // kContentFailed.
    return qel::noThrow([&]() -> QELStatus {
        ContentCipher cipher;
        // The content must be whole blocks: with a 16-octet block, 48 octets pass and 50 fail.
        // Empty content was refused above, so block[n - 1] below is in range.
        if (cipher.open(cb->context, row->cipher) != 0 || encryptedContent->length % cipher.blockSize != 0)
            return kContentFailed;
        // The content key, unwrapped into secure memory; its length must be
        // the cipher's (or one DES key).
        QELMemoryMgr *mgr = qelContextGetMemoryMgr(cb->context);
        PrivateContext key;
        std::uint64_t maxPlain = 0, maxCipher = 0, maxSignature = 0;
        if (openPrivate(cb, 2, key) != 0 || qelPrivateKeyContextGetSizes(key.get(), &maxPlain, &maxCipher,
                                                                          &maxSignature) != 0)
            return kContentFailed;
        // At least one octet is allocated even if maxPlain is 0. The key is unwrapped into wiped
        // memory from the context's manager.
        qel::WipedBuffer<u8> unwrapped(mgr, static_cast<std::size_t>(std::max<std::uint64_t>(maxPlain, 1)));
        std::uint64_t keyLength = 0;
        if (!unwrapped || qelPrivateKeyDecrypt(key.get(), encryptedKey->data, encryptedKey->length,
                                               unwrapped.get(), &keyLength) != 0)
            return kContentFailed;
        // The private-key context is freed as soon as the key is unwrapped.
        key.reset();
        // A single-DES key must be exactly 8 octets, and any other key must equal the cipher's key
        // size.
        if (keyLength != (single ? kDESKey : cipher.keySize))
            return kContentFailed;
        qel::WipedBuffer<u8> contentKey(mgr, cipher.keySize);
        if (!contentKey)
            return kContentFailed;
        // For single DES the 8 octets repeat: if keySize is 24, octet 17 comes from unwrapped[1],
        // giving K, K, K. Otherwise the key is copied straight.
        for (std::size_t i = 0; i < cipher.keySize; ++i)
            contentKey[i] = unwrapped[single ? i % kDESKey : i];
        // The IV: an OCTET STRING of one block.
        ASN1_OctetString *iv = nullptr;
        std::int32_t err = 0;
        // parameters must be exactly one OCTET STRING with nothing after it, and its length must
        // be one block.
        const std::uint64_t used = asn1Unpack_OctetString(codec, &iv, parameters->data, parameters->length, &err);
        // The decoded IV is freed through the codec on every exit.
        qel::pki::Held<ASN1_OctetString, asn1Free_OctetString> ivHeld(codec, iv);
        if (err != 0 || used != parameters->length || iv == nullptr || iv->length != cipher.blockSize)
            return kContentFailed;
        if (qelCBCInit(cipher.cbc.get(), contentKey.get(), iv->data) != 0)
            return kContentFailed;
        auto *block = static_cast<u8 *>(codecAlloc(codec, encryptedContent->length));
        if (block == nullptr ||
            qelCBCDecrypt(cipher.cbc.get(), encryptedContent->data, encryptedContent->length, block) != 0) {
            codecFree(codec, block);
            return kContentFailed;
        }
        // Every padding octet is checked, not only the last.
        const std::uint64_t n = encryptedContent->length;
        // n is a nonzero multiple of the block size, so the last octet gives a pad, and a valid
        // pad lies in 1..blockSize.
        const u8 pad = block[n - 1];
        u8 bad = static_cast<u8>((pad == 0) | (pad > cipher.blockSize));
        // The loop runs over a whole block whatever pad is, masking with i <= pad. With a 16-octet
        // block and pad 3, octets n-1, n-2 and n-3 must be 3, and the rest are not checked.
        for (std::size_t i = 1; i <= cipher.blockSize; ++i)
            bad = static_cast<u8>(bad | ((i <= pad) & (block[n - i] != pad)));
        if (bad != 0) {
            // The decrypted text is wiped before the block is freed.
            qelSecureWipe(block, n);
            codecFree(codec, block);
            return kContentFailed;
        }
        *out = block;
        *outLength = n - pad;
        // *out keeps the whole block, padding included, while *outLength leaves the padding out.
        return 0;
    }) == 0
               ? 0
               : kContentFailed;
}

// Makes a random content key and IV, CBC-encrypts with padding, DER-encodes the IV into
// parameters, and wraps the key for each recipient. The outputs change only after every step
// succeeds, and until then the CodecBlock holders free the new blocks.
int qelPKISDKEncryptContent(ASN1_OctetString *encryptedContent, ASN1_Any *parameters,
                            const char *contentEncryptionOID, const uint8_t *content, uint64_t length,
                            QELPKIRecipientNode *recipients, void *callbackData, ASN1Context *codec)
{
    const ContentRow *row = contentCipher(contentEncryptionOID);
    // The single-DES row is only read, never written.
    if (row == nullptr || !row->writable)
        return kContentFailed;
    const QELPKICallbackData *cb = dataOf(callbackData);
    if (cb == nullptr || codec == nullptr || encryptedContent == nullptr || parameters == nullptr ||
        (content == nullptr && length != 0))
        return kContentFailed;
    const QELStatus status = qel::noThrow([&]() -> QELStatus {
        ContentCipher cipher;
        if (cipher.open(cb->context, row->cipher) != 0)
            return kContentFailed;
        QELMemoryMgr *mgr = qelContextGetMemoryMgr(cb->context);
        qel::WipedBuffer<u8> key(mgr, cipher.keySize);
        qel::WipedBuffer<u8> iv(mgr, cipher.blockSize, false);
        // The key and IV come from the context's random source, and the key sits in wiped memory.
        if (!key || !iv || qelContextGetRandomBytes(cb->context, key.get(), static_cast<std::uint32_t>(cipher.keySize)) != 0 ||
            qelContextGetRandomBytes(cb->context, iv.get(), static_cast<std::uint32_t>(cipher.blockSize)) != 0)
            return kContentFailed;
        if (qelCBCInit(cipher.cbc.get(), key.get(), iv.get()) != 0)
            return kContentFailed;
        // Always 1..block octets of padding.
        const std::size_t bs = cipher.blockSize;
        // Worked example: with bs 16 and length 37, full is 32, r is 5, 11 octets of value 11
        // follow, and total is 48. With length 32, r is 0 and a whole block of 16s is added, so
        // total is again 48.
        const std::size_t full = static_cast<std::size_t>(length - length % bs);
        const std::size_t total = full + bs;
        qel::pki::CodecBlock encrypted(codec);
        encrypted.data = static_cast<u8 *>(codecAlloc(codec, total));
        qel::WipedBuffer<u8> last(mgr, bs);
        if (encrypted.data == nullptr || !last)
            return kContentFailed;
        encrypted.length = total;
        const std::size_t r = static_cast<std::size_t>(length) - full;
        if (r != 0)
            std::memcpy(last.get(), content + full, r);
        std::memset(last.get() + r, static_cast<int>(bs - r), bs - r);
        // Bulk blocks and the padded last block go through the same CBC context in two calls. An
        // empty bulk is skipped, so encrypt never gets zero octets.
        if ((full != 0 && qelCBCEncrypt(cipher.cbc.get(), content, full, encrypted.data) != 0) ||
            qelCBCEncrypt(cipher.cbc.get(), last.get(), bs, encrypted.data + full) != 0)
            return kContentFailed;
        // Parameters: the IV as a DER OCTET STRING.
        qel::pki::Held<ASN1_OctetString, asn1Free_OctetString> ivRecord(codec, asn1New_OctetString(codec));
        qel::pki::CodecBlock ivDER(codec);
        if (ivRecord.get() == nullptr || asn1SetOctetString(codec, ivRecord.get(), iv.get(), bs) != 0 ||
            qel::pki::packRecord(&ivDER.data, &ivDER.length, ivRecord.get(), codec, asn1Sizeof_OctetString,
                                 asn1Pack_OctetString) != 0)
            return kContentFailed;
        // Each recipient gets the content key wrapped with its own key.
        const std::size_t wrappedLength = cipher.keySize;
        // A null list wraps the key for nobody and still succeeds. If a later recipient fails,
        // earlier recipients keep their new fields, while the content and parameters stay
        // unchanged.
        for (QELPKIRecipientNode *node = recipients; node != nullptr; node = node->next) {
            QELPKIRecipient *recipient = node->recipient;
            if (recipient == nullptr || recipient->certificate == nullptr)
                return kContentFailed;
            QELPublicKeyContext *raw = nullptr;
            if (qelPublicKeyContextNew(recipient->key, 2, &raw) != 0)
                return kContentFailed;
            PublicContext publicKey(raw);
            std::uint64_t maxPlain = 0, maxCipher = 0, maxSignature = 0;
            if (qelPublicKeyContextGetSizes(publicKey.get(), &maxPlain, &maxCipher, &maxSignature) != 0 ||
                maxCipher == 0)
                return kContentFailed;
            qel::pki::CodecBlock wrapped(codec);
            wrapped.data = static_cast<u8 *>(codecAlloc(codec, maxCipher));
            // The length goes in as the buffer's capacity and comes back as the wrapped key's
            // actual length.
            wrapped.length = maxCipher;
            if (wrapped.data == nullptr ||
                qelPublicKeyEncrypt(publicKey.get(), key.get(), wrappedLength, wrapped.data, &wrapped.length) != 0)
                return kContentFailed;
            // The key-encryption algorithm text is taken from the recipient certificate's subject
            // public key algorithm.
            char *algorithm = qelPKIOIDToText(
                &recipient->certificate->tbsCertificate.subjectPublicKeyInfo.algorithm.algorithm, codec);
            if (algorithm == nullptr)
                return kContentFailed;
            // The recipient's previous values are freed through the codec before they are
            // replaced.
            codecFree(codec, recipient->keyEncryptionAlgorithm);
            codecFree(codec, recipient->encryptedKey);
            recipient->keyEncryptionAlgorithm = algorithm;
            recipient->encryptedKeyLength = wrapped.length;
            recipient->encryptedKey = wrapped.release();
        }
        // The caller's old content and parameters blocks are freed and replaced by the new ones,
        // whose ownership passes out through release().
        codecFree(codec, encryptedContent->data);
        encryptedContent->length = encrypted.length;
        encryptedContent->data = encrypted.release();
        codecFree(codec, parameters->data);
        parameters->length = ivDER.length;
        parameters->data = ivDER.release();
        return 0;
    });
    return status == 0 ? 0 : kContentFailed;
}

namespace {

// Appends each non-null element to list and nulls its slot, so the record no longer frees it. On
// success the element array and member are freed and the record's pointer is cleared. A null
// member gives 0, and a failed append returns with the member still attached.
template <typename Member>
int32_t moveElements(ASN1Context *codec, Member *&member, void *list)
{
    if (member == nullptr)
        return 0;
    for (std::int64_t i = 0; i < member->count; ++i) {
        if (member->elements[i] == nullptr)
            continue;
        if (asn1AppendElement(codec, member->elements[i], list) != 0)
            return QELPKIError_OutOfMemory; // what stays in the member is released with the record
        member->elements[i] = nullptr;
    }
    codecFree(codec, member->elements);
    codecFree(codec, member);
    member = nullptr;
    return 0;
}

} // namespace

// Moves the signed data's certificates onto list, leaving the record without a certificates member
// on success.
int32_t qelPKIMoveSignedDataCertificates(ASN1Context *codec, ASN1_SignedData *signedData, void *list)
{
    if (codec == nullptr || signedData == nullptr || list == nullptr)
        return QELPKIError_InvalidArguments;
    return moveElements(codec, signedData->certificates, list);
}

// Moves the signed data's CRLs onto list in the same way as certificates.
int32_t qelPKIMoveSignedDataCRLs(ASN1Context *codec, ASN1_SignedData *signedData, void *list)
{
    if (codec == nullptr || signedData == nullptr || list == nullptr)
        return QELPKIError_InvalidArguments;
    return moveElements(codec, signedData->crls, list);
}
