// Signature and one-pass signature bodies held as chained items.
//
// Body layouts (offsets from the first body byte; one-pass bodies are read
// by the packet layer):
//   version 2/3: h = byte 1, hashed block 2..h+1, key ID h+2..h+9, public-key
//       algorithm h+10, hash h+11, digest prefix h+12..h+13, MPIs from h+14;
//   version 4: version, type, public-key algorithm, hash, H (2), hashed area,
//       U (2), unhashed area, digest prefix at H+U+8, MPIs from H+U+10.
#include "qelSigItemInternal.h"

#include "qelCheckWatchInternal.h"
#include "qelContextInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyIDInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelMemoryInternal.h"
#include "qelOnePassPacketInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelSigPacketReaderInternal.h"
#include "qelSubpacketInternal.h"
#include "qelTaggedItemInternal.h"
#include "qelWipe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

using qel::packet::MPIFault;
using qel::packet::MPIRead;
using qel::packet::readMPI;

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
bool onePassOf(const std::uint8_t *body, std::size_t length, qel::packet::OnePassBody &out)
{
    return body != nullptr && qel::packet::readOnePass({body, length}, &out);
}

// The view of a body, whatever its version (one-pass bodies aside).
qel::packet::SigView viewOf(const std::uint8_t *body, std::size_t length)
{
    qel::packet::SigView view;
    if (body != nullptr)
        static_cast<void>(qel::packet::sigViewOfBody({body, length}, &view)); // callers read the fields it reached
    return view;
}

// Whether the body states the digest's two leading octets. When not, the
// result is QELError_TruncatedPacket for a body that ends before its prefix
// and 0 (invalid, without any public-key operation) for one that differs.
bool prefixMatches(const qel::packet::SigView &view, const std::uint8_t *digest, std::int32_t *outResult)
{
    *outResult = view.digestPrefix.empty() ? std::int32_t(QELError_TruncatedPacket) : 0;
    return !view.digestPrefix.empty() && view.digestPrefix[0] == digest[0] && view.digestPrefix[1] == digest[1];
}

// A version 4 body: both areas well formed, the digest prefix and the MPIs
// inside the body. A hashed area that does not walk is reported before an
// unhashed area that does not fit.
QELStatus validateV4(const qel::packet::SigView &view, bool fits)
{
    if (view.hashedPart.empty())
        return QELError_TruncatedPacket;
    if (!fits)
        return qel::packet::walkSubpackets(view.hashedArea, [](const qel::packet::Subpacket &) {}) ? QELError_TruncatedPacket
                                                                                : QELError_MalformedSubpacket;
    if (!view.areasWalk)
        return QELError_MalformedSubpacket;
    if (view.digestPrefix.empty())
        return QELError_TruncatedPacket;
    return walkMPIs(qel::ByteCursor(view.mpis), view.publicKeyAlgorithm);
}

// A body taken apart once: as a one-pass body when it is one, and by the
// packet layer's view (which a one-pass body also gets, as far as it reads).
struct Parsed {
    std::span<const std::uint8_t> body;
    qel::packet::SigView view;
    bool fits = false;
    bool onePass = false;
    qel::packet::OnePassBody onePassBody;
};

Parsed parse(const std::uint8_t *body, std::size_t length)
{
    Parsed p;
    if (body == nullptr)
        return p;
    p.body = {body, length};
    p.fits = qel::packet::sigViewOfBody(p.body, &p.view);
    p.onePass = onePassOf(body, length, p.onePassBody);
    return p;
}

// The structural check; delivers the public-key algorithm (0 for a version
// 4 body).
QELStatus validate(const Parsed &p, std::uint8_t *outAlgorithm)
{
    *outAlgorithm = 0;
    if (p.body.empty())
        return QELError_TruncatedPacket;
    if (p.onePass) {
        *outAlgorithm = p.onePassBody.publicKeyAlgorithm;
        if (qelHashDescriptorFind(p.onePassBody.hashAlgorithm) == nullptr)
            return QELError_UnknownHashAlgorithm;
        return QELError_NoErr;
    }
    const qel::packet::SigView &view = p.view;
    if (view.version == 4)
        return validateV4(view, p.fits);
    if (view.version != 2 && view.version != 3)
        return QELError_UnknownPacketVersion;
    // Versions 2 and 3: key ID and public-key algorithm after the hashed
    // block, then hash, digest prefix and the MPIs' first bit count.
    if (view.trailer.size() < 9)
        return QELError_TruncatedPacket;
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

// The signature type of a body that validated (else the validation's status).
std::int32_t typeOf(const Parsed &p, QELStatus validity)
{
    if (validity != QELError_NoErr)
        return validity;
    if (p.onePass)
        return p.onePassBody.type;
    // Below version 4 the type is the first octet of the hashed block.
    return p.view.version == 4 || !p.view.hashedPart.empty() ? std::int32_t(p.view.type)
                                                              : std::int32_t(QELError_MalformedSubpacket);
}

std::uint8_t hashAlgorithmOf(const Parsed &p)
{
    if (p.body.size() < 4)
        return 0;
    return p.onePass ? p.onePassBody.hashAlgorithm : p.view.hashAlgorithm;
}

std::uint8_t publicKeyAlgorithmOf(const Parsed &p)
{
    if (p.body.size() < 4)
        return 0;
    return p.onePass ? p.onePassBody.publicKeyAlgorithm : p.view.publicKeyAlgorithm;
}

// The record of a body. A version 4 signature's creation time and signer are what
// the signature parser reads for each when asked for it alone (its rules on
// critical subpackets depend on which fact is asked for), both from one walk
// of the view already made.
QELSigRecord recordOf(const Parsed &p)
{
    QELSigRecord r;
    std::uint8_t validatedAlgorithm = 0;
    r.view = p.view;
    r.onePass = p.onePass;
    r.onePassBody = p.onePassBody;
    r.validity = validate(p, &validatedAlgorithm);
    r.type = typeOf(p, r.validity);
    r.hashAlgorithm = hashAlgorithmOf(p);
    r.publicKeyAlgorithm = publicKeyAlgorithmOf(p);

    std::span<const std::uint8_t> stated = p.onePass ? std::span<const std::uint8_t>(p.onePassBody.keyID)
                                           : p.view.version == 4 ? p.view.issuer
                                                                 : p.view.keyID;
    if (stated.size() == 8)
        static_cast<void>(qelKeyIDFromBytes(stated.data(), 255, 8, &r.stated)); // eight octets always convert

    r.signerStatus = r.validity;
    if (r.validity != QELError_NoErr)
        return r;
    if (p.onePass) {
        r.signerStatus = qelKeyIDFromBytes(p.onePassBody.keyID.data(), 255, 8, &r.signer);
        return r;
    }
    if (p.view.version != 4) {
        r.creation = p.view.creation;
        r.signerStatus = qelKeyIDFromBytes(p.view.keyID.data(), 255, 8, &r.signer);
        return r;
    }
    const QELSigV4Facts facts = qelSigV4Facts(p.body, p.view, p.fits);
    r.creation = facts.creation;
    r.signerStatus = facts.signerStatus;
    if (r.signerStatus == QELError_NoErr)
        r.signerStatus = qelKeyIDFromBytes(facts.keyID, 255, 8, &r.signer);
    return r;
}

// An item's record: its own, or for an item of another kind of list made
// into scratch.
const QELSigRecord &recordOf(const QELSigItem *item, QELSigRecord &scratch)
{
    if (item->record != nullptr)
        return *item->record;
    scratch = recordOf(parse(qelSigItemBytes(item), std::size_t(item->length)));
    return scratch;
}

void freeRecord(QELSigRecord *record)
{
    if (record == nullptr)
        return;
    std::destroy_at(record);
    qelSecureWipe(record, sizeof(QELSigRecord));
    static_cast<void>(qelMemFree(record)); // a block of our own making
}

// A new item holding the body and its record.
QELStatus newSignatureItem(QELContext *context, const std::uint8_t *body, std::size_t length, QELSigItem **out)
{
    *out = nullptr;
    QELSigItem *item = qelSigItemNew(context, body, length);
    if (item == nullptr)
        return QELError_OutOfMemory;
    void *block = qelMemAlloc(qelContextGetMemoryMgr(context), sizeof(QELSigRecord), QELMemFlag_Clear);
    if (block == nullptr) {
        qelSigItemFree(item);
        return QELError_OutOfMemory;
    }
    // Read from the item's own copy, so that the record's spans live as long as the item.
    item->record = std::construct_at(static_cast<QELSigRecord *>(block),
                                     recordOf(parse(qelSigItemBytes(item), length)));
    *out = item;
    return QELError_NoErr;
}

} // namespace

bool qelSigPacketIsOnePass(const std::uint8_t *body, std::size_t length)
{
    qel::packet::OnePassBody onePass;
    return onePassOf(body, length, onePass);
}

QELSigItem *qelSigItemNew(QELContext *context, const void *bytes, std::uint64_t length)
{
    return qelInlineItemNew<QELSigItem>(context, bytes, length); // zero-filled: no record, not chained
}

void qelSigItemFree(QELSigItem *item)
{
    if (item == nullptr)
        return;
    freeRecord(item->record);
    qelInlineItemFree(item);
}

void qelSigListFree(QELSigItem *first) { qelInlineListFree(first, qelSigItemFree); }

QELSigItem *qelSigListNext(const QELSigItem *item) { return item != nullptr ? item->next : nullptr; }

QELStatus qelSigPacketValidate(const std::uint8_t *body, std::size_t length, std::uint8_t *outAlgorithm)
{
    std::uint8_t algorithm = 0;
    const QELStatus s = validate(parse(body, length), &algorithm);
    if (outAlgorithm != nullptr)
        *outAlgorithm = algorithm;
    return s;
}

std::int32_t qelSigPacketType(const std::uint8_t *body, std::size_t length)
{
    const Parsed p = parse(body, length);
    std::uint8_t algorithm = 0;
    return typeOf(p, validate(p, &algorithm));
}

std::int32_t qelSigItemType(const QELSigItem *item)
{
    if (item == nullptr)
        return QELError_BadParams;
    QELSigRecord scratch;
    return recordOf(item, scratch).type;
}

std::uint8_t qelSigPacketVersion(const QELSigItem *item)
{
    QELSigRecord scratch;
    return item != nullptr ? recordOf(item, scratch).view.version : 0;
}

qel::packet::SigView qelSigItemView(const QELSigItem *item)
{
    QELSigRecord scratch;
    return item != nullptr ? recordOf(item, scratch).view : qel::packet::SigView{};
}

const std::uint8_t *qelSigPacketHashedData(const QELSigItem *item, std::size_t *outLength)
{
    *outLength = 0;
    if (item == nullptr || item->length < 2)
        return nullptr;
    QELSigRecord scratch;
    const QELSigRecord &r = recordOf(item, scratch);
    if (r.onePass)
        return nullptr;
    // The hashed part is known as soon as it fits, whatever follows it.
    *outLength = r.view.hashedPart.size();
    return r.view.hashedPart.data();
}

std::uint8_t qelSigPacketHashAlgorithm(const std::uint8_t *body, std::size_t length)
{
    return hashAlgorithmOf(parse(body, length));
}

std::uint8_t qelSigItemHashAlgorithm(const QELSigItem *item)
{
    QELSigRecord scratch;
    return item != nullptr ? recordOf(item, scratch).hashAlgorithm : 0;
}

const QELHashDescriptor *qelSigPacketHashDescriptor(const QELSigItem *item)
{
    if (item == nullptr)
        return nullptr;
    return qelHashDescriptorFind(qelSigItemHashAlgorithm(item));
}

std::uint8_t qelSigItemPublicKeyAlgorithm(const QELSigItem *item)
{
    QELSigRecord scratch;
    return item != nullptr ? recordOf(item, scratch).publicKeyAlgorithm : 0;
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
        const std::uint8_t id = qelSigItemHashAlgorithm(item);
        if (seen[id])
            continue;
        seen[id] = true;
        out[count++] = id;
    }
    return count;
}

std::uint8_t qelSigPacketOnePassLast(const std::uint8_t *body, std::size_t length)
{
    qel::packet::OnePassBody onePass;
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
QELStatus pairingFields(const qel::packet::SigView &view, PairingFields &out)
{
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

void append(QELSigItem **head, QELSigItem *item)
{
    QELSigItem **tail = head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = item;
}

// Puts a signature in the place of the one-pass header it completes.
QELStatus pairWithOnePass(QELSigItem **head, QELSigItem *item)
{
    PairingFields f;
    if (QELStatus s = pairingFields(item->record->view, f); s != QELError_NoErr)
        return s;
    for (QELSigItem **at = head; *at != nullptr; at = &(*at)->next) {
        QELSigItem *onePass = *at;
        QELSigRecord scratch;
        const QELSigRecord &r = recordOf(onePass, scratch);
        if (!r.onePass)
            continue;
        const qel::packet::OnePassBody &announced = r.onePassBody;
        if (announced.type != f.type || announced.hashAlgorithm != f.hash || announced.publicKeyAlgorithm != f.publicKey ||
            std::memcmp(announced.keyID.data(), f.keyID, 8) != 0)
            continue;
        item->next = onePass->next;
        *at = item;
        qelSigItemFree(onePass);
        return QELError_NoErr;
    }
    return QELError_BadSignatureType;
}

} // namespace

QELStatus qelSigListAddPacket(QELContext *context, QELSigItem **head, std::int32_t annotation,
                              const std::uint8_t *body, std::size_t length)
{
    if (head == nullptr)
        return QELError_BadParams;
    if (annotation != QELAnnotation_SignaturePacket && annotation != QELAnnotation_SignedPacketBody)
        return QELError_BadSignatureType;
    QELSigItem *item = nullptr;
    if (QELStatus s = newSignatureItem(context, body, length, &item); s != QELError_NoErr)
        return s;
    const QELSigRecord &r = *item->record;
    QELStatus s = r.validity;
    if (annotation == QELAnnotation_SignedPacketBody && r.onePass)
        s = QELError_BadSignatureType;
    if (s == QELError_NoErr && annotation == QELAnnotation_SignaturePacket) {
        append(head, item);
        return QELError_NoErr;
    }
    if (s == QELError_NoErr)
        s = pairWithOnePass(head, item);
    if (s != QELError_NoErr)
        qelSigItemFree(item);
    return s;
}

QELStatus qelSigListAddUnreadable(QELContext *context, QELSigItem **head, const std::uint8_t *body, std::size_t length)
{
    if (head == nullptr)
        return QELError_BadParams;
    QELSigItem *item = nullptr;
    if (QELStatus s = newSignatureItem(context, body, length, &item); s != QELError_NoErr)
        return s;
    append(head, item);
    return QELError_NoErr;
}

bool qelSigItemCheckable(const QELSigItem *item)
{
    if (item == nullptr)
        return false;
    QELSigRecord scratch;
    const QELSigRecord &r = recordOf(item, scratch);
    return !r.onePass && r.validity == QELError_NoErr;
}

QELKeyID qelSigItemStatedKeyID(const QELSigItem *item)
{
    QELSigRecord scratch;
    return item != nullptr ? recordOf(item, scratch).stated : QELKeyID{};
}

namespace {

std::int32_t verifyWithPublic(const qel::packet::SigView &view, QELPublicKeyObject *key, const std::uint8_t *digest)
{
    std::int32_t mismatch = 0;
    if (!prefixMatches(view, digest, &mismatch))
        return mismatch;
    // A signature that names another kind of key is no signature of this
    // one (RFC 4880 5.2.2: a version 3 signature does not even hash the
    // algorithm it names), whatever its numbers would verify as.
    if (qelKeyIDNormaliseAlgorithm(view.publicKeyAlgorithm) != qelKeyIDNormaliseAlgorithm(key->algorithm))
        return 0;
    const QELHashDescriptor *hash = qelHashDescriptorFind(view.hashAlgorithm);
    if (hash == nullptr)
        return QELError_UnknownHashAlgorithm;
    return key->verify(key, view.mpis.data(), view.mpis.size(), hash, digest, std::size_t(hash->digestSize), 1);
}

} // namespace

std::int32_t qelSigPacketVerifyWithPublic(const std::uint8_t *body, std::size_t length, QELPublicKeyObject *key,
                                          const std::uint8_t *digest)
{
    if (body == nullptr || key == nullptr || digest == nullptr)
        return QELError_BadParams;
    return verifyWithPublic(viewOf(body, length), key, digest);
}

namespace {

// The public material of a key's packet (a secret packet's public numbers),
// its algorithm octet first; empty when the packet holds none.
std::span<const std::uint8_t> publicMaterial(QELKeyObject *key)
{
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(key, &length);
    const std::size_t end = packet != nullptr ? qel::packet::qelKeyPacketPublicLength(packet, length) : 0;
    std::size_t materialLength = 0;
    const std::uint8_t *material = packet != nullptr ? qel::packet::qelKeyPacketMaterial(packet, length, &materialLength) : nullptr;
    if (material == nullptr || end == 0 || end > length || packet + end <= material)
        return {};
    return {material - 1, packet + end};
}

// The public-key operation object of a key's own material.
QELPublicKeyObject *publicOf(QELKeyObject *key, std::span<const std::uint8_t> material, QELStatus *outStatus)
{
    if (material.empty()) {
        *outStatus = QELError_BadAlgorithmData;
        return nullptr;
    }
    QELPublicKeyObject *pub = qelPublicKeyObjectFromData(qelKeyObjContext(key), material[0], material.data() + 1,
                                                         material.size() - 1, outStatus);
    if (pub != nullptr)
        std::memcpy(pub->keyID, qelKeyObjKeyInfo(key)->keyID, 8);
    return pub;
}

QELPublicKeyObject *publicOf(QELKeyObject *key, QELStatus *outStatus)
{
    return publicOf(key, publicMaterial(key), outStatus);
}

} // namespace

QELSigPublicCache::~QELSigPublicCache()
{
    dropSpent();
    for (auto &[signer, e] : entries_)
        drop(e);
}

void QELSigPublicCache::drop(Entry &e)
{
    if (e.key != nullptr)
        static_cast<void>(e.key->destroy(e.key)); // releasing our own object
    e.key = nullptr;
}

void QELSigPublicCache::dropSpent()
{
    if (spent_ != nullptr)
        static_cast<void>(spent_->destroy(spent_)); // releasing our own object
    spent_ = nullptr;
}

std::uint32_t QELSigPublicCache::usesLeft(QELKeyObject *signer) const
{
    std::uint32_t n = 0;
    for (QELKeyObject *s = qelKeyObjKeyInfo(signer)->firstSig; s != nullptr && n < UINT32_MAX;
         s = qelKeyObjSigInfo(s)->nextBySigner)
        n += qelKeyObjIsLive(s) && (recheck_ || !qelSigHasCheckState(s));
    return n;
}

QELPublicKeyObject *QELSigPublicCache::get(QELKeyObject *signer, QELStatus *outStatus)
{
    *outStatus = QELError_NoErr;
    dropSpent();
    const std::span<const std::uint8_t> material = publicMaterial(signer);
    const QELKeyDB *db = qelKeyObjKeyDB(signer);
    const auto at = entries_.find(signer);
    if (at != entries_.end() && at->second.key != nullptr && at->second.db == db &&
        std::equal(material.begin(), material.end(), at->second.material.begin(), at->second.material.end())) {
        QELPublicKeyObject *key = at->second.key;
        if (at->second.uses != 0 && --at->second.uses == 0) {
            // The signer's last signature: its object goes after this use.
            spent_ = key;
            at->second.key = nullptr;
            entries_.erase(at);
        }
        return key;
    }
    QELPublicKeyObject *key = publicOf(signer, material, outStatus);
    if (key == nullptr)
        return nullptr;
    ++made_;
    // A signer of the run's database is kept only for the signatures it
    // has left beside this one.
    const std::uint32_t uses = db_ != nullptr && db == db_ ? usesLeft(signer) : 0;
    if (db_ != nullptr && db == db_ && uses <= 1) {
        if (at != entries_.end()) {
            drop(at->second);
            entries_.erase(at);
        }
        spent_ = key;
        return key;
    }
    try {
        if (at != entries_.end()) {
            // The signer was edited since its object was made: made again.
            drop(at->second);
            at->second.material.assign(material.begin(), material.end());
            at->second.key = key;
            at->second.db = db;
            at->second.uses = uses != 0 ? uses - 1 : 0;
            return key;
        }
        Entry fresh{key, db, std::vector<std::uint8_t>(material.begin(), material.end()), uses != 0 ? uses - 1 : 0};
        if (order_.size() < kLimit) {
            order_.push_back(signer);
        } else {
            // The oldest makes room.
            const auto old = entries_.find(order_[next_]);
            if (old != entries_.end()) {
                drop(old->second);
                entries_.erase(old);
            }
            order_[next_] = signer;
            next_ = (next_ + 1) % kLimit;
        }
        entries_.emplace(signer, std::move(fresh));
        return key;
    } catch (const std::bad_alloc &) {
        static_cast<void>(key->destroy(key)); // releasing our own object
        if (at != entries_.end())
            at->second.key = nullptr;
        *outStatus = QELError_OutOfMemory;
        return nullptr;
    }
}

namespace {

std::int32_t verifyWithSigner(const qel::packet::SigView &view, QELKeyObject *signer, const std::uint8_t *digest,
                              QELSigPublicCache *cache)
{
    if (digest == nullptr || !qelKeyObjIsValid(signer) ||
        (qelKeyObjType(signer) != QELObjectType_Key && qelKeyObjType(signer) != QELObjectType_SubKey))
        return QELError_BadParams;
    std::int32_t mismatch = 0;
    if (!prefixMatches(view, digest, &mismatch))
        return mismatch;
    if (!(qelPkAlgGetUsage(qelPkAlgFind(qelKeyObjKeyInfo(signer)->algorithm)) & QELPkUsage_Sign))
        return QELError_KeyUnusableForSignature;
    QELStatus status = QELError_NoErr;
    QELPublicKeyObject *pub = cache != nullptr ? cache->get(signer, &status) : publicOf(signer, &status);
    if (pub == nullptr) {
        status = status != QELError_NoErr ? status : QELError_OutOfMemory;
        qelCheckWatchNote(status); // a verify that could not run says nothing of the signature
        return status;
    }
    const std::int32_t r = verifyWithPublic(view, pub, digest);
    if (cache == nullptr)
        static_cast<void>(pub->destroy(pub)); // releasing our own object
    qelCheckWatchNote(r);
    return r;
}

} // namespace

std::int32_t qelSigPacketVerify(const std::uint8_t *body, std::size_t length, QELKeyObject *signer,
                                const std::uint8_t *digest, QELSigPublicCache *cache)
{
    if (body == nullptr)
        return QELError_BadParams;
    return verifyWithSigner(viewOf(body, length), signer, digest, cache);
}

std::int32_t qelSigItemVerify(const QELSigItem *item, QELKeyObject *signer, const std::uint8_t *digest)
{
    if (item == nullptr)
        return QELError_BadParams;
    QELSigRecord scratch;
    return verifyWithSigner(recordOf(item, scratch).view, signer, digest, nullptr);
}

std::uint32_t qelSigItemCreationTime(const QELSigItem *item)
{
    QELSigRecord scratch;
    return item != nullptr ? recordOf(item, scratch).creation : 0;
}

QELStatus qelSigItemSignerKeyID(const QELSigItem *item, QELKeyID *outID)
{
    if (outID != nullptr)
        *outID = QELKeyID{};
    if (item == nullptr || outID == nullptr)
        return QELError_BadParams;
    QELSigRecord scratch;
    const QELSigRecord &r = recordOf(item, scratch);
    *outID = r.signer;
    return r.signerStatus;
}
