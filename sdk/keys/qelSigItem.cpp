// Signature and one-pass signature bodies held as chained items.
//
// Body layouts (offsets from the first body byte; one-pass bodies are read
// by the packet layer):
//   version 2/3: h = byte 1, hashed block 2..h+1, key ID h+2..h+9, public-key
//       algorithm h+10, hash h+11, digest prefix h+12..h+13, MPIs from h+14;
//   version 4: version, type, public-key algorithm, hash, H (2), hashed area,
//       U (2), unhashed area, digest prefix at H+U+8, MPIs from H+U+10.
#include "qelSigItemInternal.h"

#include "qelContextInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyIDInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeyPacketInternal.h"
#include "qelMemoryInternal.h"
#include "qelOnePassPacketInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelSubpacketInternal.h"
#include "qelWipe.h"

#include <cstring>

namespace {

using qel::packet::MPIFault;
using qel::packet::MPIRead;
using qel::packet::readMPI;

std::uint8_t *bytesOf(QELSigItem *item) { return qelSigItemBytes(item); }

// The number of signature MPIs an algorithm's signatures carry; 0 when the
// algorithm is not one this SDK knows (then any count of at least one goes).
int expectedMPIs(std::uint8_t algorithm)
{
    switch (algorithm) {
    case 1:
    case 2:
    case 3:
        return 1; // RSA: m^d
    case 16:
    case 17:
    case 20:
        return 2; // ElGamal and DSA: r, s
    default:
        return 0;
    }
}

// The MPIs must fill the rest of the body exactly, each bit count naming
// the top bit of its first octet.
QELStatus walkMPIs(qel::ByteCursor cur, std::uint8_t algorithm)
{
    int count = 0;
    while (!cur.empty()) {
        const MPIRead r = readMPI(cur, nullptr, nullptr, MPIFault::PastEndFirst);
        if (r == MPIRead::NoCount || r == MPIRead::PastEnd)
            return QELError_TruncatedPacket;
        if (r == MPIRead::BadTopOctet)
            return QELError_BadSignatureMPI;
        ++count;
    }
    if (count == 0)
        return QELError_TruncatedPacket;
    int expected = expectedMPIs(algorithm);
    if (expected != 0 && count != expected)
        return QELError_BadSignatureMPI;
    return QELError_NoErr;
}

// The body read as a one-pass body; false for any other body.
bool onePassOf(const std::uint8_t *body, std::size_t length, QELOnePassBody &out)
{
    return body != nullptr && qelOnePassRead({body, length}, &out);
}

// The view of a body, whatever its version (one-pass bodies aside).
QELSigView viewOf(const std::uint8_t *body, std::size_t length)
{
    QELSigView view;
    static_cast<void>(qelSigViewOfBody({body, length}, &view)); // callers read the fields it reached
    return view;
}

// Whether the body states the digest's two leading octets. When not, the
// result is QELError_TruncatedPacket for a body that ends before its prefix
// and 0 (invalid, without any public-key operation) for one that differs.
bool prefixMatches(const QELSigView &view, const std::uint8_t *digest, std::int32_t *outResult)
{
    *outResult = view.digestPrefix.empty() ? std::int32_t(QELError_TruncatedPacket) : 0;
    return !view.digestPrefix.empty() && view.digestPrefix[0] == digest[0] && view.digestPrefix[1] == digest[1];
}

// A version 4 body: both areas well formed, the digest prefix and the MPIs
// inside the body. A hashed area that does not walk is reported before an
// unhashed area that does not fit.
QELStatus validateV4(const QELSigView &view, bool fits)
{
    if (view.hashedPart.empty())
        return QELError_TruncatedPacket;
    if (!fits)
        return qelSubpacketWalk(view.hashedArea, [](const QELSubpacket &) {}) ? QELError_TruncatedPacket
                                                                                : QELError_MalformedSubpacket;
    if (!view.areasWalk)
        return QELError_MalformedSubpacket;
    if (view.digestPrefix.empty())
        return QELError_TruncatedPacket;
    return walkMPIs(qel::ByteCursor(view.mpis), view.publicKeyAlgorithm);
}

} // namespace

bool qelSigPacketIsOnePass(const std::uint8_t *body, std::size_t length)
{
    QELOnePassBody onePass;
    return onePassOf(body, length, onePass);
}

QELSigItem *qelSigItemNew(QELContext *context, std::int32_t tag, const void *bytes, std::uint64_t length)
{
    if (length > (std::uint64_t{1} << 32) || (bytes == nullptr && length != 0))
        return nullptr;
    auto *item = static_cast<QELSigItem *>(
        qelMemAlloc(qelContextGetMemoryMgr(context), sizeof(QELSigItem) + std::size_t(length), QELMemFlag_Clear));
    if (item == nullptr)
        return nullptr;
    item->context = context;
    item->next = nullptr;
    item->tag = tag;
    item->length = length;
    if (length != 0)
        std::memcpy(bytesOf(item), bytes, std::size_t(length));
    return item;
}

void qelSigItemFree(QELSigItem *item)
{
    if (item == nullptr)
        return;
    qelSecureWipe(item, sizeof(QELSigItem) + std::size_t(item->length));
    static_cast<void>(qelMemFree(item)); // a block of our own making
}

void qelSigItemFreeList(QELSigItem *first)
{
    while (first != nullptr) {
        QELSigItem *next = first->next;
        qelSigItemFree(first);
        first = next;
    }
}

void qelSigListFree(QELSigItem *first) { qelSigItemFreeList(first); }

QELSigItem *qelSigListNext(const QELSigItem *item) { return item != nullptr ? item->next : nullptr; }

QELStatus qelSigPacketValidate(const std::uint8_t *body, std::size_t length, std::uint8_t *outAlgorithm)
{
    if (outAlgorithm != nullptr)
        *outAlgorithm = 0;
    if (body == nullptr || length == 0)
        return QELError_TruncatedPacket;
    if (QELOnePassBody onePass; onePassOf(body, length, onePass)) {
        if (outAlgorithm != nullptr)
            *outAlgorithm = onePass.publicKeyAlgorithm;
        if (qelHashDescriptorFind(onePass.hashAlgorithm) == nullptr)
            return QELError_UnknownHashAlgorithm;
        return QELError_NoErr;
    }
    QELSigView view;
    const bool fits = qelSigViewOfBody({body, length}, &view);
    if (view.version == 4)
        return validateV4(view, fits);
    if (view.version != 2 && view.version != 3)
        return QELError_UnknownPacketVersion;
    // Versions 2 and 3: key ID and public-key algorithm after the hashed
    // block, then hash, digest prefix and the MPIs' first bit count.
    if (view.trailer.size() < 9)
        return QELError_TruncatedPacket;
    if (outAlgorithm != nullptr)
        *outAlgorithm = view.publicKeyAlgorithm;
    qel::ByteCursor mpis(view.mpis);
    const MPIRead first = readMPI(mpis, nullptr, nullptr, MPIFault::PastEndFirst);
    if (first == MPIRead::NoCount)
        return QELError_TruncatedPacket;
    // Only an RSA signature's one number must fill the body exactly.
    if (view.publicKeyAlgorithm == 1) {
        if (first == MPIRead::PastEnd || !mpis.empty())
            return QELError_TruncatedPacket;
        if (first == MPIRead::BadTopOctet)
            return QELError_BadSignatureMPI;
    }
    return QELError_NoErr;
}

std::int32_t qelSigPacketType(const std::uint8_t *body, std::size_t length)
{
    QELStatus s = qelSigPacketValidate(body, length, nullptr);
    if (s != QELError_NoErr)
        return s;
    if (QELOnePassBody onePass; onePassOf(body, length, onePass))
        return onePass.type;
    const QELSigView view = viewOf(body, length);
    // Below version 4 the type is the first octet of the hashed block.
    return view.version == 4 || !view.hashedPart.empty() ? std::int32_t(view.type)
                                                          : std::int32_t(QELError_MalformedSubpacket);
}

std::int32_t qelSigItemType(const QELSigItem *item)
{
    if (item == nullptr)
        return QELError_BadParams;
    return qelSigPacketType(qelSigItemBytes(item), std::size_t(item->length));
}

std::uint8_t qelSigPacketVersion(const QELSigItem *item)
{
    return item != nullptr ? viewOf(qelSigItemBytes(item), std::size_t(item->length)).version : 0;
}

const std::uint8_t *qelSigPacketHashedData(const QELSigItem *item, std::size_t *outLength)
{
    *outLength = 0;
    if (item == nullptr || item->length < 2)
        return nullptr;
    const std::uint8_t *body = qelSigItemBytes(item);
    const std::size_t length = std::size_t(item->length);
    if (qelSigPacketIsOnePass(body, length))
        return nullptr;
    // The hashed part is known as soon as it fits, whatever follows it.
    const QELSigView view = viewOf(body, length);
    *outLength = view.hashedPart.size();
    return view.hashedPart.data();
}

std::uint8_t qelSigPacketHashAlgorithm(const std::uint8_t *body, std::size_t length)
{
    if (body == nullptr || length < 4)
        return 0;
    if (QELOnePassBody onePass; onePassOf(body, length, onePass))
        return onePass.hashAlgorithm;
    return viewOf(body, length).hashAlgorithm;
}

const QELHashDescriptor *qelSigPacketHashDescriptor(const QELSigItem *item)
{
    if (item == nullptr)
        return nullptr;
    return qelHashDescriptorFind(qelSigPacketHashAlgorithm(qelSigItemBytes(item), std::size_t(item->length)));
}

std::uint8_t qelSigItemPublicKeyAlgorithm(const QELSigItem *item)
{
    if (item == nullptr || item->length < 4)
        return 0;
    const std::uint8_t *body = qelSigItemBytes(item);
    const std::size_t length = std::size_t(item->length);
    if (QELOnePassBody onePass; onePassOf(body, length, onePass))
        return onePass.publicKeyAlgorithm;
    return viewOf(body, length).publicKeyAlgorithm;
}

std::int32_t qelSigListCountHashAlgorithms(const QELSigItem *first)
{
    std::uint8_t ids[256];
    return qelSigListHashAlgorithms(first, ids);
}

std::int32_t qelSigListHashAlgorithms(const QELSigItem *first, std::uint8_t *out)
{
    bool seen[256] = {};
    std::int32_t count = 0;
    for (const QELSigItem *item = first; item != nullptr; item = item->next) {
        std::uint8_t id = qelSigPacketHashAlgorithm(qelSigItemBytes(item), std::size_t(item->length));
        if (seen[id])
            continue;
        seen[id] = true;
        out[count++] = id;
    }
    return count;
}

std::uint8_t qelSigPacketOnePassLast(const std::uint8_t *body, std::size_t length)
{
    QELOnePassBody onePass;
    return onePassOf(body, length, onePass) ? onePass.nested : 1;
}

namespace {

// The fields by which a signature is paired with its one-pass header.
struct PairingFields {
    std::uint8_t type = 0;
    std::uint8_t hash = 0;
    std::uint8_t publicKey = 0;
    std::uint8_t keyID[8] = {};
};

// Fields of a validated signature body (not a one-pass one). Version 3
// pairs only with the five-octet block; version 2 needs a block holding the
// type; version 4 needs an issuer subpacket of eight octets.
QELStatus pairingFields(const std::uint8_t *body, std::size_t length, PairingFields &out)
{
    const QELSigView view = viewOf(body, length);
    out.type = view.type;
    out.publicKey = view.publicKeyAlgorithm;
    out.hash = view.hashAlgorithm;
    std::span<const std::uint8_t> keyID = view.keyID;
    if (view.version == 3 && view.hashedPart.size() != 5)
        return QELError_BadSignatureType;
    if (view.version == 2 && view.hashedPart.empty())
        return QELError_MalformedSubpacket;
    if (view.version == 4) {
        if (!view.areasWalk)
            return QELError_MalformedSubpacket;
        if (view.issuer.empty())
            return QELError_BadSignatureType;
        keyID = view.issuer;
    }
    std::memcpy(out.keyID, keyID.data(), 8);
    return QELError_NoErr;
}

// Appends a new item holding the body at the end of the list.
QELStatus appendNew(QELContext *context, QELSigItem **head, std::int32_t tag, const std::uint8_t *body,
                    std::size_t length)
{
    QELSigItem *item = qelSigItemNew(context, tag, body, length);
    if (item == nullptr)
        return QELError_OutOfMemory;
    QELSigItem **tail = head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = item;
    return QELError_NoErr;
}

} // namespace

QELStatus qelSigListAddPacket(QELContext *context, QELSigItem **head, std::int32_t annotation,
                              const std::uint8_t *body, std::size_t length)
{
    if (head == nullptr)
        return QELError_BadParams;
    if (annotation == QELAnnotation_SignaturePacket) {
        std::uint8_t algorithm = 0;
        QELStatus s = qelSigPacketValidate(body, length, &algorithm);
        if (s != QELError_NoErr)
            return s;
        return appendNew(context, head, algorithm, body, length);
    }
    if (annotation != QELAnnotation_SignedPacketBody)
        return QELError_BadSignatureType;

    if (qelSigPacketIsOnePass(body, length))
        return QELError_BadSignatureType;
    std::uint8_t algorithm = 0;
    QELStatus s = qelSigPacketValidate(body, length, &algorithm);
    if (s != QELError_NoErr)
        return s;
    PairingFields f;
    s = pairingFields(body, length, f);
    if (s != QELError_NoErr)
        return s;
    for (QELSigItem **at = head; *at != nullptr; at = &(*at)->next) {
        QELSigItem *onePass = *at;
        QELOnePassBody announced;
        if (!onePassOf(qelSigItemBytes(onePass), std::size_t(onePass->length), announced))
            continue;
        if (announced.type != f.type || announced.hashAlgorithm != f.hash || announced.publicKeyAlgorithm != f.publicKey ||
            std::memcmp(announced.keyID.data(), f.keyID, 8) != 0)
            continue;
        QELSigItem *item = qelSigItemNew(context, f.publicKey, body, length);
        if (item == nullptr)
            return QELError_OutOfMemory;
        item->next = onePass->next;
        *at = item;
        qelSigItemFree(onePass);
        return QELError_NoErr;
    }
    return QELError_BadSignatureType;
}

QELStatus qelSigListAddUnreadable(QELContext *context, QELSigItem **head, const std::uint8_t *body, std::size_t length)
{
    if (head == nullptr)
        return QELError_BadParams;
    return appendNew(context, head, 0, body, length);
}

bool qelSigItemCheckable(const QELSigItem *item)
{
    if (item == nullptr)
        return false;
    const std::uint8_t *body = qelSigItemBytes(item);
    const std::size_t length = std::size_t(item->length);
    return !qelSigPacketIsOnePass(body, length) && qelSigPacketValidate(body, length, nullptr) == QELError_NoErr;
}

QELKeyID qelSigItemStatedKeyID(const QELSigItem *item)
{
    QELKeyID id{};
    if (item == nullptr)
        return id;
    const std::uint8_t *body = qelSigItemBytes(item);
    const std::size_t length = std::size_t(item->length);
    std::span<const std::uint8_t> stated;
    QELOnePassBody onePass;
    if (onePassOf(body, length, onePass))
        stated = onePass.keyID;
    else if (const QELSigView view = viewOf(body, length); view.version == 4)
        stated = view.issuer;
    else
        stated = view.keyID;
    if (stated.size() == 8)
        static_cast<void>(qelKeyIDFromBytes(stated.data(), 255, 8, &id));
    return id;
}

std::int32_t qelSigPacketVerifyWithPublic(const std::uint8_t *body, std::size_t length, QELPublicKeyObject *key,
                                          const std::uint8_t *digest)
{
    if (body == nullptr || key == nullptr || digest == nullptr)
        return QELError_BadParams;
    const QELSigView view = viewOf(body, length);
    std::int32_t mismatch = 0;
    if (!prefixMatches(view, digest, &mismatch))
        return mismatch;
    const QELHashDescriptor *hash = qelHashDescriptorFind(view.hashAlgorithm);
    if (hash == nullptr)
        return QELError_UnknownHashAlgorithm;
    return key->verify(key, view.mpis.data(), view.mpis.size(), hash, digest, std::size_t(hash->digestSize), 1);
}

namespace {

// The public-key operation object of a key's own material (a secret packet's
// public numbers).
QELPublicKeyObject *publicOf(QELKeyObject *key, QELStatus *outStatus)
{
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(key, &length);
    const std::size_t end = packet != nullptr ? qelKeyPacketPublicLength(packet, length) : 0;
    std::size_t materialLength = 0;
    const std::uint8_t *material = packet != nullptr ? qelKeyPacketMaterial(packet, length, &materialLength) : nullptr;
    if (material == nullptr || end == 0 || end > length || packet + end <= material) {
        *outStatus = QELError_BadAlgorithmData;
        return nullptr;
    }
    QELPublicKeyObject *pub = qelPublicKeyObjectFromData(qelKeyObjContext(key), material[-1], material,
                                                         std::size_t(packet + end - material), outStatus);
    if (pub != nullptr)
        std::memcpy(pub->keyID, qelKeyObjKeyInfo(key)->keyID, 8);
    return pub;
}

} // namespace

QELSigPublicCache::~QELSigPublicCache()
{
    for (Entry &e : entries_)
        if (e.key != nullptr)
            static_cast<void>(e.key->destroy(e.key)); // releasing our own object
}

QELPublicKeyObject *QELSigPublicCache::get(QELKeyObject *signer, QELStatus *outStatus)
{
    *outStatus = QELError_NoErr;
    for (const Entry &e : entries_)
        if (e.signer == signer && e.key != nullptr)
            return e.key;
    QELPublicKeyObject *key = publicOf(signer, outStatus);
    if (key == nullptr)
        return nullptr;
    Entry &slot = entries_[next_];
    next_ = (next_ + 1) % kSize;
    if (slot.key != nullptr)
        static_cast<void>(slot.key->destroy(slot.key)); // the oldest makes room
    slot = {signer, key};
    return key;
}

std::int32_t qelSigPacketVerify(const std::uint8_t *body, std::size_t length, QELKeyObject *signer,
                                const std::uint8_t *digest, QELSigPublicCache *cache)
{
    if (body == nullptr || digest == nullptr || !qelKeyObjIsValid(signer) ||
        (qelKeyObjType(signer) != QELObjectType_Key && qelKeyObjType(signer) != QELObjectType_SubKey))
        return QELError_BadParams;
    std::int32_t mismatch = 0;
    if (!prefixMatches(viewOf(body, length), digest, &mismatch))
        return mismatch;
    if (!(qelPkAlgGetUsage(qelPkAlgFind(qelKeyObjKeyInfo(signer)->algorithm)) & QELPkUsage_Sign))
        return QELError_KeyUnusableForSignature;
    QELStatus status = QELError_NoErr;
    QELPublicKeyObject *pub = cache != nullptr ? cache->get(signer, &status) : publicOf(signer, &status);
    if (pub == nullptr)
        return status != QELError_NoErr ? status : QELError_OutOfMemory;
    const std::int32_t r = qelSigPacketVerifyWithPublic(body, length, pub, digest);
    if (cache == nullptr)
        static_cast<void>(pub->destroy(pub)); // releasing our own object
    return r;
}

std::int32_t qelSigItemVerify(const QELSigItem *item, QELKeyObject *signer, const std::uint8_t *digest)
{
    if (item == nullptr)
        return QELError_BadParams;
    return qelSigPacketVerify(qelSigItemBytes(item), std::size_t(item->length), signer, digest);
}

std::uint32_t qelSigItemCreationTime(const QELSigItem *item)
{
    if (item == nullptr)
        return 0;
    const std::uint8_t *body = qelSigItemBytes(item);
    const std::size_t length = std::size_t(item->length);
    if (qelSigPacketValidate(body, length, nullptr) != QELError_NoErr || qelSigPacketIsOnePass(body, length))
        return 0;
    if (const QELSigView view = viewOf(body, length); view.version != 4)
        return view.creation;
    QELSigPacketInfo info;
    if (qelSigPacketParse(body, length, true, QELSigWant_Creation, &info) != QELError_NoErr)
        return 0;
    return info.creation;
}

QELStatus qelSigItemSignerKeyID(const QELSigItem *item, QELKeyID *outID)
{
    if (outID != nullptr)
        *outID = QELKeyID{};
    if (item == nullptr || outID == nullptr)
        return QELError_BadParams;
    const std::uint8_t *body = qelSigItemBytes(item);
    const std::size_t length = std::size_t(item->length);
    if (QELStatus s = qelSigPacketValidate(body, length, nullptr); s != QELError_NoErr)
        return s;
    if (QELOnePassBody onePass; onePassOf(body, length, onePass))
        return qelKeyIDFromBytes(onePass.keyID.data(), 255, 8, outID);
    if (const QELSigView view = viewOf(body, length); view.version != 4)
        return qelKeyIDFromBytes(view.keyID.data(), 255, 8, outID);
    QELSigPacketInfo info;
    if (QELStatus s = qelSigPacketParse(body, length, true, QELSigWant_KeyID, &info); s != QELError_NoErr)
        return s;
    return qelKeyIDFromBytes(info.keyID, 255, 8, outID);
}
