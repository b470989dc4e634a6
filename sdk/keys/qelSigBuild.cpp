// Signature packet bodies from specifications.
//
// A version 4 body starts each area with one fixed subpacket (creation time in
// the hashed area, issuer in the unhashed one) and then writes the
// specification's items of that area in a fixed order of kinds.
#include "qelSigBuildInternal.h"

#include "qelContextInternal.h"
#include "qelHashInternal.h"
#include "qelKeyObjInternal.h"
#include "qelOnePassPacketInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelPkAlg.h"
#include "qelSignaturePacketInternal.h"
#include "qelSubpacketInternal.h"
#include "qelSigSpecInternal.h"
#include "qelTaggedItemInternal.h"
#include "qelWipe.h"

#include <array>
#include <cstring>

using qel::packet::isDocumentSignature;
using qel::packet::octet;
using qel::packet::SubpacketType;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The order in which the kinds are written; multi-valued kinds write every
// item, newest first.
struct KindOrder {
    // The kind to match against the low octet of an item's tag, as tagType extracts it.
    std::uint8_t type;
    // When false, writeArea writes only the first matching item of the area and ignores any later
    // ones.
    bool multi;
};
// Only kinds listed here are written by writeArea, so an item of any other kind is never written.
constexpr std::array<KindOrder, 15> kOrder = {{
    {QELSubpacket_SigExpiration, false},
    {QELSubpacket_Exportable, false},
    {QELSubpacket_Trust, false},
    {QELSubpacket_RegExp, false},
    {QELSubpacket_Revocable, false},
    {QELSubpacket_KeyExpiration, false},
    {QELSubpacket_AdditionalKey, true},
    {QELSubpacket_PrefSymmetric, false},
    {QELSubpacket_PrefCompression, false},
    {QELSubpacket_RevocationKey, true},
    {QELSubpacket_PrimaryUserID, false},
    {QELSubpacket_KeyServerPrefs, false},
    {QELSubpacket_PrefKeyServer, false},
    {QELSubpacket_KeyFlags, false},
    {QELSigSpecTag_Raw, true},
}};

// The largest data a one-octet subpacket length can describe (the length
// counts the type octet too, and stops at 191).
constexpr std::size_t kMaxShortData = 190;

// Appends v most significant octet first; for example 0x01020304 becomes 01 02 03 04.
void putBE32(Bytes &out, std::uint32_t v)
{
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

// The low octet of the tag selects the kind, and higher bits hold the unhashed and critical flags
// tested below.
std::uint8_t tagType(const QELTaggedItem *item) { return std::uint8_t(std::uint32_t(item->tag) & 0xFF); }
bool isUnhashed(const QELTaggedItem *item) { return (std::uint32_t(item->tag) & QELSigSpecFlag_Unhashed) != 0; }
bool isCritical(const QELTaggedItem *item) { return (std::uint32_t(item->tag) & QELSigSpecFlag_Critical) != 0; }

// Appends one subpacket for the item, returning QELError_PacketTooLarge when its data cannot be
// written.
QELStatus writeItem(Bytes &out, const QELTaggedItem *item)
{
    const std::uint8_t *data = qelTaggedItemBytes(item);
    const std::size_t length = std::size_t(item->length);
    const std::uint8_t type = tagType(item);
    // Raw items skip the kMaxShortData check and are passed to appendSubpacket, with their first
    // stored octet as the type. A zero length is refused because there would be no type octet.
    if (type == QELSigSpecTag_Raw) {
        // The item holds the type octet and the data.
        if (length == 0 || length > 0xFFFFFFFFu ||
            !qel::packet::appendSubpacket(out, data[0], isCritical(item), {data + 1, length - 1}))
            return QELError_PacketTooLarge;
        return QELError_NoErr;
    }
    // The two expiration kinds always take four data octets, whatever length the item stores.
    const bool time32 = type == QELSubpacket_SigExpiration || type == QELSubpacket_KeyExpiration;
    const std::size_t dataLength = time32 ? 4 : length;
    if (dataLength > kMaxShortData)
        return QELError_PacketTooLarge;
    // The written length counts the type octet as well, so four data octets are written as 5.
    qel::packet::appendSubpacketLength(out, std::uint32_t(dataLength + 1));
    // A critical item gets the critical bit ORed into its type octet.
    out.push_back(std::uint8_t(type | (isCritical(item) ? qel::packet::kSubpacketCritical : 0)));
    if (time32) {
        std::uint32_t seconds = 0;
        // A stored value shorter than four octets is written as zero. Otherwise its first four
        // octets are read in host order and written big-endian.
        if (length >= sizeof seconds)
            std::memcpy(&seconds, data, sizeof seconds);
        putBE32(out, seconds);
    } else {
        out.insert(out.end(), data, data + length);
    }
    return QELError_NoErr;
}

// Appends every item whose unhashed flag equals `unhashed`, grouped by kind. The size limit is
// checked against all of out, which includes the subpacket the caller wrote first.
QELStatus writeArea(Bytes &out, const QELSigSpec *spec, bool unhashed)
{
    // The kind is the outer loop, so kOrder decides the written order. The list order only decides
    // which items come first within a kind.
    for (const KindOrder &kind : kOrder) {
        for (const QELTaggedItem *item = spec->items; item != nullptr; item = item->next) {
            if (tagType(item) != kind.type || isUnhashed(item) != unhashed)
                continue;
            if (QELStatus s = writeItem(out, item); s != QELError_NoErr)
                return s;
            if (!kind.multi)
                break; // the current item only
        }
    }
    // The limit is checked only after all items are written, so an oversized area is still built
    // in full before it is refused.
    return out.size() > qel::packet::kSigMaxArea ? QELError_PacketTooLarge : QELError_NoErr;
}

// A private copy of the caller's hash, freed on every exit.
struct HashCopy {
    // qelHashDuplicate may return null, so callers must test h before feeding.
    explicit HashCopy(const QELHashContext *hash) : h(qelHashDuplicate(hash)) {}
    ~HashCopy()
    {
        // Only a successful duplicate is freed.
        if (h != nullptr)
            static_cast<void>(qelHashFree(h)); // a valid copy of our own
    }
    // Only the copy is fed, so the caller's hash keeps its state and can be reused.
    void feed(const std::uint8_t *data, std::size_t length) { h->descriptor->update(h->state, data, length); }
    QELHashContext *h;
};

} // namespace

// Gives the size used to reserve the body buffer. A null or version 3 spec counts 19, and a
// version 4 spec starts at 26 and adds an amount per item. For example, one SigExpiration and one
// Exportable item give 26 + 6 + 3 = 35.
std::size_t qelSigSpecPacketSize(const QELSigSpec *spec)
{
    if (spec == nullptr || spec->version <= 3)
        return 19;
    std::size_t size = 26;
    for (const QELTaggedItem *item = spec->items; item != nullptr; item = item->next) {
        const std::size_t length = std::size_t(item->length);
        switch (tagType(item)) {
        case QELSubpacket_SigExpiration:
        case QELSubpacket_KeyExpiration:
            size += 6;
            break;
        case QELSubpacket_Exportable:
        case QELSubpacket_Revocable:
        case QELSubpacket_PrimaryUserID:
            size += 3;
            break;
        case QELSubpacket_Trust:
            size += 4;
            break;
        case QELSubpacket_RegExp:
            size += length + 2; // the stored text already holds its NUL
            break;
        // Raw items count five octets beyond their stored length; other sized kinds count two.
        case QELSigSpecTag_Raw:
            size += length + 5;
            break;
        default:
            size += length + 2;
            break;
        }
    }
    return size;
}

// Hashes the signed part through a copy of the caller's hash and finalises that copy. It then asks
// signer.sign for the signature material and returns a block from spec->context with its length,
// or a negative status.
std::int64_t qelSigSpecMakePacketWith(const QELSigSpec *spec, const QELHashContext *hash,
                                      const QELSigSigner &signer, std::uint8_t **outBody)
{
    if (outBody == nullptr)
        return QELError_BadParams;
    *outBody = nullptr;
    if (spec == nullptr || !qelHashIsValid(hash) || !signer.sign)
        return QELError_BadParams;

    try {
        HashCopy copy(hash);
        if (copy.h == nullptr)
            return QELError_OutOfMemory;
        const QELHashDescriptor *descriptor = copy.h->descriptor;
        const std::uint8_t hashAlgorithm = std::uint8_t(descriptor->algorithm);

        Bytes body;
        // The extra room is for the signature material, which qelSigSpecPacketSize does not count.
        body.reserve(qelSigSpecPacketSize(spec) + 1024);
        // Version 3 hashes just the signature type and the four creation octets.
        if (spec->version <= 3) {
            const std::uint8_t block[5] = {spec->type, spec->creation[0], spec->creation[1], spec->creation[2],
                                           spec->creation[3]};
            copy.feed(block, sizeof block);
            // Version 3 body, then the length of the hashed block, which is 5.
            body = {3, 5};
            body.insert(body.end(), block, block + 5);
            body.insert(body.end(), signer.keyID, signer.keyID + 8);
            body.push_back(signer.algorithm);
            body.push_back(hashAlgorithm);
        } else {
            Bytes hashed;
            // The creation-time subpacket is written first in the hashed area, ahead of the spec's
            // hashed items.
            static_cast<void>(qel::packet::appendSubpacket(hashed, octet(SubpacketType::SignatureCreationTime), false,
                                                           spec->creation)); // four octets always fit
            if (QELStatus s = writeArea(hashed, spec, false); s != QELError_NoErr)
                return s;
            if (!qel::packet::appendSigV4Hashed(body, spec->type, signer.algorithm, hashAlgorithm, hashed))
                return QELError_PacketTooLarge;
            // Everything in body so far is hashed, and its length goes into the trailer.
            const std::uint32_t hashedCount = std::uint32_t(body.size());
            copy.feed(body.data(), body.size());
            std::uint8_t trailer[6];
            // sigHashTrailer fills trailer and returns how many of its octets to feed.
            copy.feed(trailer, qel::packet::sigHashTrailer(4, hashedCount, trailer));

            Bytes unhashed;
            // The issuer subpacket leads the unhashed area. Nothing after this point is fed to the
            // hash.
            static_cast<void>(qel::packet::appendSubpacket(unhashed, octet(SubpacketType::Issuer), false,
                                                           {signer.keyID, 8})); // eight octets always fit
            if (QELStatus s = writeArea(unhashed, spec, true); s != QELError_NoErr)
                return s;
            if (!qel::packet::appendSigArea(body, unhashed))
                return QELError_PacketTooLarge;
        }

        // Digest octets beyond digestLength stay zero in the 64-octet buffer.
        std::uint8_t digest[64] = {};
        const std::size_t digestLength = std::size_t(descriptor->digestSize);
        std::memcpy(digest, qelHashFinalPointer(copy.h), digestLength);
        // The first two digest octets go into the body ahead of the signature material.
        body.push_back(digest[0]);
        body.push_back(digest[1]);

        Bytes material;
        QELStatus s = signer.sign(spec, hashAlgorithm, digest, digestLength, material);
        // The digest is wiped on both success and failure of signing.
        qelSecureWipe(digest, sizeof digest);
        if (s != QELError_NoErr)
            return s < 0 ? s : QELError_BadSignature;
        body.insert(body.end(), material.begin(), material.end());

        // The caller owns the returned block, allocated in the spec's context.
        auto *out = static_cast<std::uint8_t *>(qelContextMemAlloc(spec->context, body.size(), 0));
        if (out == nullptr)
            return QELError_OutOfMemory;
        std::memcpy(out, body.data(), body.size());
        *outBody = out;
        return std::int64_t(body.size());
    } catch (...) {
        return QELError_OutOfMemory;
    }
}

// Does no null checks of its own; qelSigSpecMakeOnePass checks out and spec. The hash algorithm is
// taken from the spec, not from a hash context.
std::int32_t qelSigSpecMakeOnePassWith(std::uint8_t *out, const QELSigSpec *spec, const QELSigSigner &signer,
                                       std::uint8_t nested)
{
    qel::packet::OnePassBody body;
    body.type = spec->type;
    body.hashAlgorithm = spec->hashAlgorithm;
    body.publicKeyAlgorithm = signer.algorithm;
    // Copies as many octets as the one-pass key ID holds from signer.keyID.
    std::memcpy(body.keyID.data(), signer.keyID, body.keyID.size());
    body.nested = nested;
    return std::int32_t(qel::packet::writeOnePass(body, std::span<std::uint8_t, qel::packet::kOnePassBodyLength>(out, qel::packet::kOnePassBodyLength)));
}

// An invalid key yields a signer with no sign function, which qelSigSpecMakePacketWith refuses
// with QELError_BadParams.
QELSigSigner qelSigSignerForKey(QELKeyObject *key)
{
    QELSigSigner signer;
    QELKeyInfo *info = qelKeyObjIsValid(key) ? qelKeyObjKeyInfo(key) : nullptr;
    if (info == nullptr)
        return signer; // no signing operation: the builder refuses it
    signer.algorithm = info->algorithm;
    std::memcpy(signer.keyID, info->keyID, sizeof signer.keyID);
    // The lambda captures the key pointer only, so the key must stay alive as long as the signer
    // is used.
    signer.sign = [key](const QELSigSpec *spec, std::uint8_t hashAlgorithm, const std::uint8_t *digest,
                        std::size_t digestLength, Bytes &outMaterial) -> QELStatus {
        // Data is signed only with a key that may sign: not revoked or
        // expired, its key flags allowing it. Signatures on keys certify and
        // are made as before.
        if (isDocumentSignature(spec->type) && !qelKeyObjMayServe(key, QELKeyRole_Sign))
            return QELError_KeyUnusableForSignature;
        // The passphrase comes from the spec. It is used only when no held secret part is found.
        std::uint64_t passLength = 0;
        std::uint8_t isPasskey = 0;
        const std::uint8_t *pass = qelSigSpecPassphrase(spec, &passLength, &isPasskey);
        std::uint8_t *material = nullptr;
        std::size_t length = 0;
        // The part the job unlocked for this specification signs as it is.
        QELSecretKeyObject *held = qelKeyObjHeldFor(key, QELKeyRole_Sign, spec->held);
        // A held secret part signs without the passphrase; otherwise qelKeyObjSign is given the
        // spec's passphrase.
        QELStatus s = held != nullptr ? qelKeyObjSignWith(held, hashAlgorithm, digest, digestLength,
                                                          QELPkFormat_RFC4880, &material, &length)
                                      : qelKeyObjSign(key, pass, std::size_t(passLength), isPasskey, 0, 0,
                                                      hashAlgorithm, digest, digestLength, QELPkFormat_RFC4880,
                                                      &material, &length);
        if (s != QELError_NoErr)
            return s;
        try {
            outMaterial.assign(material, material + length);
        } catch (...) {
            s = QELError_OutOfMemory;
        }
        // The material block is freed whether or not the copy into outMaterial succeeded.
        static_cast<void>(qelContextMemFree(qelKeyObjContext(key), material)); // the key operation's block
        return s;
    };
    return signer;
}

// Builds the packet with a signer made from the spec's own signing key.
std::int64_t qelSigSpecMakePacket(const QELSigSpec *spec, const QELHashContext *hash, std::uint8_t **outBody)
{
    // Clears the output before validating the spec, so an invalid spec also returns null.
    if (outBody != nullptr)
        *outBody = nullptr;
    if (spec == nullptr || !qelKeyObjIsValid(spec->signer))
        return QELError_BadParams;
    return qelSigSpecMakePacketWith(spec, hash, qelSigSignerForKey(spec->signer), outBody);
}

// One-pass body signed by the spec's own key, written into out; the caller supplies a buffer of
// kOnePassBodyLength octets.
std::int32_t qelSigSpecMakeOnePass(std::uint8_t *out, const QELSigSpec *spec, std::uint8_t nested)
{
    if (out == nullptr || spec == nullptr)
        return QELError_BadParams;
    return qelSigSpecMakeOnePassWith(out, spec, qelSigSignerForKey(spec->signer), nested);
}
