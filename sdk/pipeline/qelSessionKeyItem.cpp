// Session-key items: checking the session-key packet bodies of a message
// being decoded, and taking the session key out of them with a passphrase or
// a secret key.
//
// A public-key body is walked whole before it is kept: for RSA one MPI and
// for ElGamal the pair of MPIs must end exactly at the end of the body, each
// length read against what remains, so that nothing later reads past it.
#include "qelSessionKeyItemInternal.h"

#include "qelAlgorithms.h"
#include "qelCFBInternal.h"
#include "qelContextInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyID.h"
#include "qelKeyIDInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelPipeModuleInternal.h"
#include "qelSessionKeyPacketInternal.h"
#include "qelStringToKeyInternal.h"
#include "qelSymmetricCipherInternal.h"

#include <cstring>

namespace {

using qel::ByteCursor;
using OwnedCFB = qel::Owned<QELCFBContext, qelCFBFree>;

// The smallest key block that qelSessionKeyItemKeyLength reports for an item whose body has a
// known layout.
constexpr std::size_t kDefaultKeyBlock = 33;

// Lets std::unique_ptr release a specifier through the specifier's own destroy hook. A null
// pointer is skipped, so an empty OwnedS2K is fine.
struct S2KRelease {
    void operator()(QELStringToKey *s2k) const
    {
        if (s2k != nullptr)
            s2k->destroy(s2k);
    }
};
using OwnedS2K = std::unique_ptr<QELStringToKey, S2KRelease>;

// Skips one RFC 4880 MPI: a two-octet bit count and the octets it needs.
bool skipMPI(ByteCursor &c)
{
    std::uint16_t bits = 0;
    // The octet count rounds the bit count up, and the sum is done in std::size_t: 2048 bits gives
    // 256 octets, and 9 bits gives 2. Either read fails when the cursor holds fewer octets than it
    // needs.
    return c.be16(bits) && c.skip((std::size_t{bits} + 7) / 8);
}

// The number of MPIs that hold an encrypted session key of the algorithm;
// 0 for an algorithm whose layout is not known here.
int sessionKeyMPIs(std::uint8_t algorithm)
{
    // All three RSA variants carry one MPI, and ElGamal carries the pair.
    switch (algorithm) {
    case QELPublicKeyAlgorithm_RSA:
    case QELPublicKeyAlgorithm_RSAEncryptOnly:
    case QELPublicKeyAlgorithm_RSASignOnly:
        return 1;
    case QELPublicKeyAlgorithm_ElGamal:
        return 2;
    default:
        return 0;
    }
}

// An empty body stands for encrypted data with no session-key packet and gets the NoPacket tag.
// Any other body must parse as a symmetric-key packet. If it does not, the parse status is
// returned and *outTag is left untouched.
QELStatus checkSymmetric(const std::uint8_t *body, std::size_t length, std::int32_t *outTag)
{
    if (length == 0) {
        *outTag = QELSessionKeyTag_NoPacket;
        return 0;
    }
    qel::packet::SymKeyESKBody esk;
    if (QELStatus s = qel::packet::readSymKeyESK({body, length}, &esk); s != 0)
        return s;
    *outTag = QELSessionKeyTag_Passphrase;
    return 0;
}

// The tag is QELSessionKeyTag_PublicKey plus the algorithm octet, so algorithm 1 gives 257. That
// is why qelSessionKeyItemKind sees every public-key item as kind 1.
QELStatus checkPublicKey(const std::uint8_t *body, std::size_t length, std::int32_t *outTag)
{
    qel::packet::PublicKeyESKBody esk;
    if (QELStatus s = qel::packet::readPublicKeyESK({body, length}, &esk); s != 0)
        return s;
    ByteCursor c(esk.encrypted);
    const int mpis = sessionKeyMPIs(esk.algorithm);
    for (int i = 0; i < mpis; ++i)
        if (!skipMPI(c))
            return QELError_MalformedESK;
    // When the algorithm's layout is unknown (mpis == 0), the body is kept as readPublicKeyESK
    // left it, without the end-of-body check.
    if (mpis != 0 && !c.empty())
        return QELError_MalformedESK;
    *outTag = QELSessionKeyTag_PublicKey + esk.algorithm;
    return 0;
}

// The body of an item, which qelSessionKeyItemAdd read once already.
std::span<const std::uint8_t> bodyOf(const QELSessionKeyItem *item)
{
    // The item length is stored in another type, so it is cast to std::size_t for the span.
    return {qelTaggedItemBytes(item), static_cast<std::size_t>(item->length)};
}

// A specifier with no octets is never literal, so specifier[0] is only read when it exists.
bool isLiteral(const QELStringToKey *s2k)
{
    return s2k->specifierLength >= 1 &&
           (s2k->specifier[0] == QELS2KType_LiteralA || s2k->specifier[0] == QELS2KType_LiteralB);
}

} // namespace

// A null passphrase is accepted only with length 0. It is then swapped for a one-octet static, so
// deriveKey always gets a valid pointer.
QELStatus qelSessionKeyDerive(QELStringToKey *s2k, const void *passphrase, std::size_t length, std::uint8_t *key,
                              std::size_t keyLength)
{
    if (s2k == nullptr || s2k->deriveKey == nullptr || key == nullptr || (passphrase == nullptr && length != 0))
        return QELError_BadParams;
    // For example, a 15-byte passkey for a 16-byte key is refused here, before deriveKey runs.
    if (isLiteral(s2k) && length != keyLength)
        return QELError_BadPassphrase; // a passkey is the key: never padded, never cut
    static constexpr std::uint8_t kEmpty = 0;
    return s2k->deriveKey(s2k, passphrase != nullptr ? passphrase : &kEmpty, length, key, keyLength);
}

// Any code other than the two ESK annotations leaves status at QELError_BadParams, so no item is
// made. Items are appended at the tail, which keeps the list in the order the packets arrived.
QELStatus qelSessionKeyItemAdd(QELContext *context, QELSessionKeyItem **list, std::int32_t code, const void *body,
                               std::size_t length)
{
    if (list == nullptr || (body == nullptr && length != 0))
        return QELError_BadParams;
    const auto *bytes = static_cast<const std::uint8_t *>(body);
    std::int32_t tag = 0;
    QELStatus status = QELError_BadParams;
    if (code == QELAnnotation_SymmetricKeyESK)
        status = checkSymmetric(bytes, length, &tag);
    else if (code == QELAnnotation_PublicKeyESK)
        status = checkPublicKey(bytes, length, &tag);
    if (status != 0)
        return status;
    QELSessionKeyItem *item = qelTaggedItemNew(context, tag, bytes, length);
    if (item == nullptr)
        return QELError_OutOfMemory;
    // This walks to the last next pointer, so an empty list (*list == nullptr) simply gets the
    // item as its head.
    QELSessionKeyItem **end = list;
    while (*end != nullptr)
        end = &(*end)->next;
    *end = item;
    return 0;
}

QELSessionKeyItem *qelSessionKeyItemNext(const QELSessionKeyItem *item)
{
    return item != nullptr ? item->next : nullptr;
}

// Tags 0 (NoPacket) and 1 (Passphrase) shift to kind 0, and 256 plus an algorithm octet shifts to
// kind 1.
std::int32_t qelSessionKeyItemKind(const QELSessionKeyItem *item) { return item != nullptr ? item->tag >> 8 : 0; }

std::int32_t qelSessionKeyItemTag(const QELSessionKeyItem *item) { return item != nullptr ? item->tag : 0; }

std::size_t qelSessionKeyItemKeyLength(const QELSessionKeyItem *item)
{
    if (item == nullptr)
        return 0;
    // At least the default block, else what the body holds past its
    // shortest fixed fields.
    const std::size_t length = static_cast<std::size_t>(item->length);
    // Kind 0 includes the NoPacket item with an empty body, which gets the default block. A
    // public-key body shorter than its fixed header gets 0.
    switch (qelSessionKeyItemKind(item)) {
    case 0:
        return length < qel::packet::kSymKeyESKMinimum + kDefaultKeyBlock ? kDefaultKeyBlock : length - qel::packet::kSymKeyESKMinimum;
    case 1:
        return length < qel::packet::kPublicKeyESKHeader                        ? 0
               : length < qel::packet::kPublicKeyESKHeader + kDefaultKeyBlock ? kDefaultKeyBlock
                                                                  : length - qel::packet::kPublicKeyESKHeader;
    default:
        return 0;
    }
}

QELStatus qelSessionKeyItemKeyID(const QELSessionKeyItem *item, QELKeyID *outID)
{
    // The ID is zeroed before any check, so a caller who passes a valid outID sees zeros on every
    // failure.
    if (outID != nullptr)
        std::memset(outID, 0, sizeof *outID);
    qel::packet::PublicKeyESKBody esk;
    if (item == nullptr || outID == nullptr || qelSessionKeyItemKind(item) != 1 ||
        qel::packet::readPublicKeyESK(bodyOf(item), &esk) != 0)
        return QELError_BadParams;
    return qelKeyIDFromBytes(esk.keyID.data(), 255, static_cast<std::uint32_t>(esk.keyID.size()), outID);
}

std::int32_t qelSessionKeyFromPassphrase(const QELSessionKeyItem *item, QELSettings *settings,
                                         const void *passphrase, std::size_t length, std::uint8_t *keyBlock)
{
    static_cast<void>(settings); // the packet says everything the derivation needs
    if (item == nullptr || keyBlock == nullptr || (passphrase == nullptr && length != 0))
        return QELError_BadParams;
    QELContext *context = item->context;
    // The key block is the IDEA algorithm octet followed by the derived key, and the function
    // returns key size plus one.
    if (item->tag == QELSessionKeyTag_NoPacket) {
        // RFC 4880 5.7: no session-key packet means IDEA keyed with the MD5
        // of the passphrase.
        const QELHashDescriptor *md5 = qelHashDescriptorFind(QELHashAlgorithm_MD5);
        if (md5 == nullptr)
            return QELError_UnknownHashAlgorithm;
        const QELCipherDescriptor *idea = qelCipherDescriptorFind(QELCipherAlgorithm_IDEA);
        if (idea == nullptr)
            return QELError_UnknownCipherAlgorithm;
        OwnedS2K s2k(qelS2KNewSimple(context, md5));
        if (!s2k)
            return QELError_OutOfMemory;
        // The key is derived into keyBlock + 1, because octet 0 is set only once derivation has
        // succeeded. The wipe covers both the octet and the key.
        if (QELStatus s = qelSessionKeyDerive(s2k.get(), passphrase, length, keyBlock + 1, idea->keySize); s != 0) {
            qelSecureWipe(keyBlock, idea->keySize + 1);
            return s;
        }
        keyBlock[0] = QELCipherAlgorithm_IDEA;
        return static_cast<std::int32_t>(idea->keySize + 1);
    }
    if (item->tag != QELSessionKeyTag_Passphrase)
        return QELError_BadParams;

    qel::packet::SymKeyESKBody esk;
    if (QELStatus s = qel::packet::readSymKeyESK(bodyOf(item), &esk); s != 0)
        return s;
    const QELCipherDescriptor *cipher = qelCipherDescriptorFind(esk.cipher);
    if (cipher == nullptr)
        return QELError_UnknownCipherAlgorithm;
    // The specifier is put under OwnedS2K before the status is checked, so a parse that allocated
    // and then failed still releases what it made.
    QELStringToKey *parsed = nullptr;
    QELStatus specifierLength = qelS2KParse(&parsed, context, esk.specifier.data(), esk.specifier.size());
    OwnedS2K s2k(parsed);
    // qelS2KParse gives a negative status on failure. A non-negative result with no object means
    // the allocation failed.
    if (specifierLength < 0)
        return specifierLength;
    if (!s2k)
        return QELError_OutOfMemory;
    const std::size_t keySize = cipher->keySize;

    // With no sealed key, the result has the same layout as the NoPacket case, except that the
    // algorithm octet comes from the packet.
    if (esk.sealedKey.empty()) {
        // No encrypted session key: the passphrase's key is the session key.
        if (QELStatus s = qelSessionKeyDerive(s2k.get(), passphrase, length, keyBlock + 1, keySize); s != 0) {
            qelSecureWipe(keyBlock, keySize + 1);
            return s;
        }
        keyBlock[0] = esk.cipher;
        return static_cast<std::int32_t>(keySize + 1);
    }

    // The passphrase's key opens the encrypted session key behind the
    // specifier (CFB with a zero IV).
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(context);
    const std::size_t sealed = esk.sealedKey.size();
    // Bounding sealed by qelSessionKeyItemKeyLength keeps the decrypt inside the keyBlock the
    // caller sized from that value. The block returned here is the decrypted sealed key as it
    // stands.
    if (sealed > qelSessionKeyItemKeyLength(item))
        return QELError_MalformedESK;
    qel::WipedBuffer<std::uint8_t> kek(mgr, keySize);
    OwnedCFB cfb(qelCFBCreateForDescriptor(mgr, cipher));
    if (!kek || !cfb)
        return QELError_OutOfMemory;
    if (QELStatus s = qelSessionKeyDerive(s2k.get(), passphrase, length, kek.data(), keySize); s != 0)
        return s;
    // A null IV means the zero IV. The derived key is given up as soon as the CFB state has been
    // keyed with it.
    QELStatus s = qelCFBInit(cfb.get(), kek.data(), nullptr);
    kek.release();
    if (s == 0)
        s = qelCFBDecryptInternal(cfb.get(), esk.sealedKey.data(), sealed, keyBlock);
    // The cipher state is wiped on success and on failure alike, before the status is looked at.
    qelCFBWipe(cfb.get());
    if (s != 0) {
        // Only the sealed length was written, so only that much is wiped.
        qelSecureWipe(keyBlock, sealed);
        return s;
    }
    return static_cast<std::int32_t>(sealed);
}

// Only a public-key item that parses is decrypted. The block is allocated by qelKeyObjDecrypt and
// handed to the caller, and *outKeyBlock stays null on every failure.
std::int32_t qelSessionKeyFromSecretKey(const QELSessionKeyItem *item, QELKeyObject *key, const void *passphrase,
                                        std::size_t length, std::uint32_t cacheTime, std::uint8_t cacheFlag,
                                        std::uint8_t **outKeyBlock)
{
    if (outKeyBlock != nullptr)
        *outKeyBlock = nullptr;
    qel::packet::PublicKeyESKBody esk;
    if (item == nullptr || key == nullptr || outKeyBlock == nullptr || qelSessionKeyItemKind(item) != 1 ||
        qel::packet::readPublicKeyESK(bodyOf(item), &esk) != 0)
        return QELError_BadParams;
    std::uint8_t *block = nullptr;
    std::size_t blockLength = 0;
    QELStatus s = qelKeyObjDecrypt(key, passphrase, length, 0, cacheTime, cacheFlag, esk.encrypted.data(),
                                   esk.encrypted.size(), 1, &block, &blockLength);
    // Only a negative status counts as failure. Any other value is taken as success, and
    // blockLength is returned.
    if (s < 0)
        return s;
    *outKeyBlock = block;
    return static_cast<std::int32_t>(blockLength);
}

void qelSessionKeyListFree(QELSessionKeyItem *list) { qelTaggedItemFreeList(list); }
