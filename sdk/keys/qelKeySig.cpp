// Signature checks on keys.
//
// A check hashes the key material in RFC 4880 order (key, then user ID or
// subkey), the signature's hashed part and, for version 4, its trailer, and
// verifies the digest with the signer's key. The result lives in the
// signature's state byte: 0x20 checked, 0x40 valid; 0x10 (revoked by a CRL),
// 0x80 (that mark set from another database) and the low trust bits are
// kept across rewrites.
#include "qelKeySigInternal.h"

#include "qelContextInternal.h"
#include "qelCRLPacketBodyInternal.h"
#include "qelCheckWatchInternal.h"
#include "qelEventInternal.h"
#include "qelHashInternal.h"
#include "qelHandleRegistryInternal.h"
#include "qelHelpers.h"
#include "qelKeyBuildInternal.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyRingWriteInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelMemoryInternal.h"
#include "qelOptionListInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSigBuildInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelSigItemInternal.h"
#include "qelSigPacketReaderInternal.h"
#include "qelSigSpecInternal.h"
#include "qelTimeDateInternal.h"
#include "qelTrustPropInternal.h"
#include "qelWipe.h"
#include "qelX509ServicesInternal.h"
#include "qelX509SignerInternal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>
#include <span>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::SubpacketType;
using qel::packet::isCertification;

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

constexpr u8 kKeepMask = 0x9F; // everything but checked and valid

QELStatus storedError(QELKeyObject *object)
{
    QELKeyDB *db = qelKeyObjKeyDB(object);
    QELStatus s = db != nullptr ? qelKeyDBGetLastError(db) : QELError_NoErr;
    return s != QELError_NoErr ? s : QELError_BadPacketFormat;
}

// The body of a key or subkey packet in public form (a secret packet is
// rewritten into a new block that goes with this record).
class KeyBody {
public:
    explicit KeyBody(QELKeyObject *key)
    {
        std::size_t length = 0;
        const u8 *packet = qelKeyObjRawPacket(key, &length);
        if (packet == nullptr) {
            status_ = storedError(key);
            return;
        }
        if (length != 0 && (qel::packet::hasTag(packet[0], qel::packet::Tag::SecretKey) ||
                            qel::packet::hasTag(packet[0], qel::packet::Tag::SecretSubkey))) {
            context_ = qelKeyObjContext(key);
            owned_ = qelKeyObjPublicPacket(key, &length);
            if (owned_ == nullptr) {
                status_ = QELError_OutOfMemory;
                return;
            }
            packet = owned_;
        }
        const std::span<const u8> body = qel::packet::packetBody(packet, length);
        if (body.data() == nullptr) {
            status_ = QELError_BadPacketFormat;
            return;
        }
        body_ = body.data();
        length_ = body.size();
    }
    ~KeyBody()
    {
        if (owned_ != nullptr)
            static_cast<void>(qelContextMemFree(context_, owned_)); // our own block
    }
    KeyBody(const KeyBody &) = delete;
    KeyBody &operator=(const KeyBody &) = delete;

    QELStatus status() const { return status_; }
    const u8 *body() const { return body_; }
    std::size_t length() const { return length_; }

private:
    QELContext *context_ = nullptr;
    u8 *owned_ = nullptr;
    const u8 *body_ = nullptr;
    std::size_t length_ = 0;
    QELStatus status_ = QELError_NoErr;
};

// A hash running on the stack over a descriptor, wiped when it goes.
class StackHash {
public:
    explicit StackHash(const QELHashDescriptor *descriptor)
    {
        if (descriptor == nullptr || descriptor->stateSize > sizeof(state_))
            return;
        context_.magic = QELHashContextMagic;
        context_.descriptor = descriptor;
        context_.memoryMgr = nullptr;
        context_.state = state_;
        descriptor->init(state_);
        // A hash object for as long as it lives, to what checks hashes.
        ok_ = qelHandleAdd(QELHandleKind::Hash, &context_);
    }
    ~StackHash()
    {
        static_cast<void>(qelHandleRemove(QELHandleKind::Hash, &context_));
        qelSecureWipe(state_, sizeof(state_));
    }
    StackHash(const StackHash &) = delete;
    StackHash &operator=(const StackHash &) = delete;

    bool ok() const { return ok_; }
    QELHashContext *get() { return &context_; }
    void update(const u8 *data, std::size_t n)
    {
        if (n != 0)
            context_.descriptor->update(state_, data, n);
    }
    const u8 *final() { return context_.descriptor->final(state_); }

private:
    QELHashContext context_{};
    alignas(16) u8 state_[512];
    bool ok_ = false;
};

// What a signature hashes after the signed data: its hashed part, then the
// trailer of its version.
void hashSignatureSuffix(StackHash &hash, const qel::packet::SigView &view)
{
    hash.update(view.hashedPart.data(), view.hashedPart.size());
    u8 trailer[6];
    hash.update(trailer, qel::packet::sigHashTrailer(view.version, view.hashedPart.size(), trailer));
}

bool isKeyType(int type) { return type == QELObjectType_Key || type == QELObjectType_SubKey; }

QELKeyObject *parentObject(QELKeyObject *object)
{
    return qelKeyObjIsKey(object) ? nullptr : static_cast<QELKeyObject *>(qelKeyObjParent(object));
}

// Self-signatures that speak for a key's (or subkey's) validity.
bool speaksFor(QELKeyObject *sig, QELKeyObject *key, QELKeyObject *top)
{
    if (!qelKeyObjIsLive(sig) || qelKeyObjType(sig) != QELObjectType_Signature)
        return false;
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    // A certificate's signature states its own validity, never the key's.
    if (si->signer != top || !qelSigIsChecked(sig) || !qelSigIsValid(sig) || qelKeyObjSigIsX509(sig))
        return false;
    if (key != top)
        return si->type == octet(SigType::SubkeyBinding);
    return si->type == octet(SigType::DirectKey) || isCertification(si->type);
}

} // namespace

// ---- hashing -------------------------------------------------------------------------

QELStatus qelKeySigHashPacketBody(QELHashContext *hash, qel::packet::HashedObject kind, const std::uint8_t *body,
                                  std::size_t length, bool version4)
{
    if (!qelHashIsValid(hash) || (body == nullptr && length != 0))
        return QELError_BadParams;
    auto feed = [hash](const std::uint8_t *data, std::size_t n) {
        if (n != 0)
            hash->descriptor->update(hash->state, data, n);
    };
    // The prefix states the length in two octets for a key, four for the
    // others; a user ID under a signature below version 4 has none.
    const bool prefixed = kind == qel::packet::HashedObject::Key || version4;
    if (prefixed && length > (kind == qel::packet::HashedObject::Key ? 0xFFFFu : 0xFFFFFFFFu))
        return QELError_BadPacketFormat;
    std::uint8_t prefix[5];
    feed(prefix, qel::packet::hashedObjectPrefix(kind, version4, length, prefix));
    feed(body, length);
    return QELError_NoErr;
}

QELStatus qelKeySigHashObject(QELHashContext *hash, QELKeyObject *object, bool version4)
{
    if (!qelKeyObjIsValid(object))
        return QELError_BadParams;
    const int type = qelKeyObjType(object);
    if (isKeyType(type)) {
        KeyBody key(object);
        if (key.status() != QELError_NoErr)
            return key.status();
        return qelKeySigHashPacketBody(hash, qel::packet::HashedObject::Key, key.body(), key.length(), version4);
    }
    if (type != QELObjectType_UserID)
        return QELError_BadParams;
    // An empty body (a user ID of no octets) is hashed; a packet without
    // a whole header is not.
    const std::span<const u8> body = qelKeyObjPacketBody(object);
    if (body.data() == nullptr)
        return storedError(object);
    return qelKeySigHashPacketBody(hash, qelUserIDIsAttribute(object) ? qel::packet::HashedObject::UserAttribute
                                                                      : qel::packet::HashedObject::UserID,
                                   body.data(), body.size(), version4);
}

QELStatus qelKeySigHashKeyMaterial(QELHashContext *hash, QELKeyObject *signedObject, bool version4)
{
    QELKeyObject *chain[4];
    int n = 0;
    for (QELKeyObject *o = signedObject; o != nullptr; o = parentObject(o)) {
        if (n == 4 || !qelKeyObjIsValid(o))
            return QELError_BadParams;
        chain[n++] = o;
    }
    while (n > 0)
        if (QELStatus s = qelKeySigHashObject(hash, chain[--n], version4); s != QELError_NoErr) {
            qelCheckWatchNote(s);
            return s;
        }
    return QELError_NoErr;
}

// ---- deciding and checking -------------------------------------------------------------

namespace {

// A certificate is valid by a key of its issuer's name that its database
// holds, the one recorded as its signer: one found valid whose signer is no
// such key (that key went, or the certificate came into this database
// without it) is judged again with the keys held now, as a database given
// only what this one holds would judge it.
bool validWithoutItsKey(QELKeyObject *sig)
{
    if (!qelKeyObjSigIsX509(sig) || !qelSigIsValid(sig))
        return false;
    QELKeyObject *signer = qelKeyObjSigInfo(sig)->signer;
    return signer == nullptr || !qelKeyObjIsLive(signer) || qelKeyObjIsX509NameEntry(signer) ||
           qelKeyObjType(signer) != QELObjectType_Key || qelKeyObjKeyDB(signer) != qelKeyObjKeyDB(sig);
}

} // namespace

bool qelKeySigNeedsCheck(QELKeyObject *sig, QELKeyDB *extra, bool recheck, bool revocationsOnly,
                         QELKeyObject **outSigner)
{
    if (outSigner != nullptr)
        *outSigner = nullptr;
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    QELKeyObject *signer = si->signer;
    if (signer == nullptr || !qelKeyObjIsLive(signer)) {
        signer = nullptr;
        // A certificate is checked with every key of its issuer's name in
        // either database (checkX509), whichever key it is recorded under.
        if (extra != nullptr && !qelKeyObjSigIsX509(sig)) {
            QELKeyID id{};
            if (si->signer == nullptr)
                return false;
            qelSigGetSignerKeyID(sig, nullptr, &id);
            QELKeyObject *found = nullptr;
            if (qelKeyDBFindKeyByID(extra, &id, true, true, &found) != QELError_NoErr || found == nullptr)
                return false;
            if (qelKeyObjIsLive(found))
                signer = found;
        }
    }
    // A certificate found not valid is tried again beside a second
    // database, whose keys of its issuer's name may verify it.
    const bool besideKeys = extra != nullptr && qelKeyObjSigIsX509(sig) && qelSigIsCheckedInvalid(sig);
    if (!recheck && qelSigHasCheckState(sig) && !validWithoutItsKey(sig) && !besideKeys)
        return false;
    if (revocationsOnly && si->type != octet(SigType::KeyRevocation))
        return false;
    if (outSigner != nullptr)
        *outSigner = signer;
    return true;
}

void qelKeySigUpdateValidity(QELKeyObject *key)
{
    // Nothing is written into a database a call reads beside another: its
    // keys state the expiries its own checks found.
    if (!qelKeyObjIsLive(key) || !isKeyType(qelKeyObjType(key)) || qelKeyObjIsV3(key) ||
        QELCheckOverlay::over(key) != nullptr)
        return;
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(key, &length);
    const std::size_t h = packet != nullptr ? qel::packet::qelPacketHeaderSize(packet, length) : 0;
    if (packet == nullptr || h >= length || packet[h] < 4)
        return; // version 2 and 3 keys carry their validity in the packet
    QELKeyObject *top = qelKeyObjTopKey(key);
    // The newest valid direct-key signature, and the newest valid binding
    // or user-ID self-certification. A key's expiry is the one its
    // direct-key signature states (where RFC 4880 puts what is said of the
    // key, and RFC 9580 keys keep it); one that states none leaves it to the
    // user-ID self-certification, as gpg 2.2 reads keys.
    // A user ID whose newest self-certification has passed its own
    // signature expiration is bound by none of them (as gpg 2.2 reads it):
    // it states no expiry, nor does an older one it replaced.
    QELKeyObject *direct = nullptr, *newest = nullptr;
    const auto newer = [](QELKeyObject *sig, QELKeyObject *than) {
        return than == nullptr || qelKeyObjSigInfo(sig)->creation >= qelKeyObjSigInfo(than)->creation;
    };
    auto consider = [&](QELKeyObject *sig) {
        if (!speaksFor(sig, key, top))
            return;
        QELKeyObject *&slot = qelKeyObjSigInfo(sig)->type == octet(SigType::DirectKey) ? direct : newest;
        if (newer(sig, slot))
            slot = sig;
    };
    const QELTime now = qelTrustNow();
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        consider(c);
        if (key != top || !qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_UserID)
            continue;
        QELKeyObject *onUserID = nullptr;
        for (QELKeyObject *s = c->firstChild; s != nullptr; s = s->next)
            if (speaksFor(s, key, top) && newer(s, onUserID))
                onUserID = s;
        if (onUserID != nullptr &&
            !qelTrustSigHasLapsed(qelKeyObjSigInfo(onUserID)->creation, qelKeyObjSigInfo(onUserID)->expiration, now) &&
            newer(onUserID, newest))
            newest = onUserID;
    }
    // The key expiry a signature states, if it states one.
    auto stated = [&](QELKeyObject *sig, std::uint64_t *seconds) {
        if (sig == nullptr)
            return false;
        std::size_t n = 0;
        const u8 *sigPacket = qelKeyObjRawPacket(sig, &n);
        u32 found = 0;
        const u8 *d = sigPacket != nullptr ? qelSigSubpacketFind(sigPacket, n, octet(SubpacketType::KeyExpirationTime), 0,
                                                                 &found, nullptr, nullptr, nullptr, nullptr)
                                           : nullptr;
        if (d == nullptr || found < 4)
            return false;
        *seconds = (u32(d[0]) << 24) | (u32(d[1]) << 16) | (u32(d[2]) << 8) | d[3];
        return true;
    };
    // Without a valid self-signature nothing states an expiry: one that a
    // signature taken out (or found bad) stated goes with it.
    std::uint64_t seconds = 0;
    if (!stated(direct, &seconds) && !stated(newest, &seconds))
        seconds = 0;
    const QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    const std::uint64_t held = ki->validitySeconds != 0 ? ki->validitySeconds : std::uint64_t(ki->validityDays) * 86400u;
    // A step under way puts the old expiry back if it fails; one that could
    // not keep it leaves the expiry held, and says so to its watch.
    if (held != std::min<std::uint64_t>(seconds, 0xFFFFFFFFu)) {
        if (qelKeyDBUndoKeep(key))
            qelKeyObjSetValiditySeconds(key, seconds);
        else
            qelCheckWatchNote(QELError_OutOfMemory);
    }
}

QELStatus qelKeySigChooseExpiries(std::vector<QELKeyObject *> &keys)
{
    const QELCheckWatch watch; // a step that could not keep an expiry to put back
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (QELKeyObject *k : keys)
        qelKeySigUpdateValidity(k);
    keys.clear();
    return watch.failure();
}

namespace {

// The verification of one RFC 4880 signature whose signer is at hand. Writes
// the new state; returns a status only for failures that must stop a check.
QELStatus checkRFC4880(QELKeyObject *sig, QELKeyObject *signer, u8 &state, QELSigPublicCache *cache)
{
    QELKeyObject *signedObject = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
    const std::span<const u8> packetBody = qelKeyObjPacketBody(sig);
    const u8 *body = packetBody.data();
    const std::size_t length = packetBody.size();
    if (body == nullptr)
        return storedError(sig);
    // Nothing reads from a body that does not hold together.
    if (qelSigPacketValidate(body, length, nullptr) != QELError_NoErr || qelSigPacketIsOnePass(body, length)) {
        state |= QELSigState_Checked;
        return QELError_NoErr;
    }
    qel::packet::SigView view;
    if (!qel::packet::sigViewOfBody({body, length}, &view) || view.digestPrefix.empty()) {
        state |= QELSigState_Checked;
        return QELError_NoErr;
    }
    StackHash hash(qelHashDescriptorFind(view.hashAlgorithm));
    if (!hash.ok())
        return QELError_NoErr; // a digest this SDK does not know: left unchecked
    const bool v4 = view.version > 3;
    if (QELStatus s = qelKeySigHashKeyMaterial(hash.get(), signedObject, v4); s != QELError_NoErr)
        return s;
    state |= QELSigState_Checked;
    if (!qelKeyObjIsKey(signedObject) && view.hashedPart.size() != 5 && !v4)
        return QELError_NoErr; // an old-style block that cannot be hashed as such
    hashSignatureSuffix(hash, view);
    const u8 *digest = hash.final();
    // The algorithm the signature names must be the signer's.
    if (qelKeyIDNormaliseAlgorithm(view.publicKeyAlgorithm) !=
        qelKeyIDNormaliseAlgorithm(qelKeyObjKeyInfo(signer)->algorithm))
        return QELError_NoErr;
    std::int32_t r = qelSigPacketVerify(body, length, signer, digest, cache);
    if (r == 1) {
        state |= QELSigState_Valid;
    } else if (r == QELError_OutOfMemory) {
        return r;
    }
    return QELError_NoErr;
}

} // namespace

namespace {

// One embedded signature: a version 4 primary-key binding (0x19) by the
// subkey over its key and itself.
bool backSigIsValid(QELKeyObject *subKey, std::span<const u8> body)
{
    qel::packet::SigView view;
    if (qelSigPacketValidate(body.data(), body.size(), nullptr) != QELError_NoErr ||
        qelSigPacketIsOnePass(body.data(), body.size()) || !qel::packet::sigViewOfBody(body, &view) || view.version != 4 ||
        view.type != octet(SigType::PrimaryKeyBinding) || view.digestPrefix.empty() ||
        qelKeyIDNormaliseAlgorithm(view.publicKeyAlgorithm) !=
            qelKeyIDNormaliseAlgorithm(qelKeyObjKeyInfo(subKey)->algorithm))
        return false;
    StackHash hash(qelHashDescriptorFind(view.hashAlgorithm));
    if (!hash.ok() || qelKeySigHashKeyMaterial(hash.get(), subKey, true) != QELError_NoErr)
        return false;
    hashSignatureSuffix(hash, view);
    return qelSigPacketVerify(body.data(), body.size(), subKey, hash.final()) == 1;
}

} // namespace

bool qelKeySigHasBackSig(QELKeyObject *binding)
{
    QELKeyObject *subKey = qelKeyObjIsLive(binding) ? static_cast<QELKeyObject *>(qelKeyObjParent(binding)) : nullptr;
    if (subKey == nullptr || qelKeyObjType(subKey) != QELObjectType_SubKey)
        return false;
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(binding, &length);
    qel::packet::SigView view;
    if (packet == nullptr || !qelSigViewOf(packet, length, &view) || view.version < 4)
        return false;
    for (std::span<const u8> area : {view.hashedArea, view.unhashedArea}) {
        qel::ByteCursor cursor(area);
        qel::packet::Subpacket sp;
        while (!cursor.empty() && qel::packet::readSubpacket(cursor, sp))
            if (sp.is(SubpacketType::EmbeddedSignature) && backSigIsValid(subKey, sp.data))
                return true;
    }
    return false;
}

bool qelKeySigSubKeyMaySign(QELKeyObject *subKey)
{
    if (!qelKeyObjIsSubKey(subKey))
        return false;
    QELKeyObject *key = qelKeyObjTopKey(subKey);
    if (key == nullptr)
        return false;
    // Only the binding in force speaks for the subkey: the newest valid one
    // (the earlier in the list on equal times).
    QELKeyObject *inForce = nullptr;
    for (QELKeyObject *c = subKey->firstChild; c != nullptr; c = c->next)
        if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_Signature && qelSigType(c) == octet(SigType::SubkeyBinding) &&
            qelSigSigner(c) == key && qelSigIsChecked(c) && qelSigIsValid(c) &&
            (inForce == nullptr || qelSigCreation(c) > qelSigCreation(inForce)))
            inForce = c;
    return inForce != nullptr && qelKeySigHasBackSig(inForce);
}

namespace {

// The version 4 fingerprint a signature names its signer by (its Issuer
// Fingerprint); false when it names none. A designated revoker's
// revocation that names none is tried with every key of its ID, and only
// the key the revoked key's revocation-key subpacket names by fingerprint
// may revoke it (qelKeyPartIsRevoked): looked up here for each such
// revocation, that subpacket would cost a walk of the key's signatures
// each.
bool namedSigner(QELKeyObject *sig, u8 out[20])
{
    std::size_t n = 0;
    const u8 *packet = qelKeyObjRawPacket(sig, &n);
    qel::packet::SigView view;
    if (packet == nullptr || !qelSigViewOf(packet, n, &view) || view.version != 4 ||
        view.issuerFingerprint.size() != 20)
        return false;
    std::memcpy(out, view.issuerFingerprint.data(), 20);
    return true;
}

// The key a signature is checked with: the one its fingerprint names where
// a database holds it (`outNamed` set), else the one found by its key ID.
QELKeyObject *signerByFingerprint(QELKeyObject *sig, QELKeyObject *byID, QELKeyDB *extra, bool *outNamed)
{
    *outNamed = false;
    u8 fp[20];
    if (qelKeyObjSigIsX509(sig) || !namedSigner(sig, fp))
        return byID;
    QELKeyObject *named = qelKeyDBKeyWithFingerprint(qelKeyObjKeyDB(sig), fp);
    if (named == nullptr && extra != nullptr)
        named = qelKeyDBKeyWithFingerprint(extra, fp);
    *outNamed = named != nullptr;
    return named != nullptr ? named : byID;
}

// A signature whose named signer is not held, or that names none, and that
// does not verify with the key first found by its ID is tried with each
// other key of the ID: a stranger holding the ID must not make a good
// signature read bad (nor cancel a revocation). Only a key it verifies
// with can have made it; that key becomes its signer, the state that
// check's.
QELStatus tryOthersOfTheID(QELKeyObject *sig, QELKeyObject *&signer, u8 &state, u8 before, QELSigPublicCache *cache)
{
    if (signer == nullptr || (state & QELSigState_Valid))
        return QELError_NoErr;
    QELKeyDB *db = qelKeyObjKeyDB(signer);
    const u8 *id = qelKeyObjKeyInfo(signer)->keyID;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k)) {
        if (k == signer || !qelKeyObjIsLive(k) || qelKeyObjIsX509NameEntry(k) || !qelKeyObjIsKeyOrSubKey(k))
            continue;
        u8 tried = before & kKeepMask;
        if (QELStatus s = checkRFC4880(sig, k, tried, cache); s != QELError_NoErr)
            return s;
        if (tried & QELSigState_Valid) {
            signer = k;
            state = tried;
            return QELError_NoErr;
        }
    }
    return QELError_NoErr;
}

// What a valid self-signature changes on its key once checked: the key's (or
// subkey's) validity, chosen again from all its self-signatures, and the
// primary user ID. A check of a whole key's signatures does these once for
// the key after its last signature, not after each: a key with tens of
// thousands of self-signatures would otherwise walk them all for each.
struct AfterSelfSigs {
    QELKeyObject *top = nullptr;
    std::vector<QELKeyObject *> signedKeys;
    bool choosePrimary = false;

    // May throw std::bad_alloc.
    void note(QELKeyObject *key, QELKeyObject *signedKey, bool primary)
    {
        top = key;
        if (signedKeys.empty() || signedKeys.back() != signedKey)
            signedKeys.push_back(signedKey);
        choosePrimary = choosePrimary || primary;
    }
    void apply()
    {
        // (A check's watch sees what the choice could not keep.)
        static_cast<void>(qelKeySigChooseExpiries(signedKeys));
        if (choosePrimary)
            qelKeyObjClearPrimaryMarks(top, -1);
        choosePrimary = false;
        top = nullptr;
    }
};

// The check of a signature that carries a certificate: with every key that
// may have issued it (qelKeyDBCertificateIssuers: each key held under its
// issuer's name, also in the second database), the one its key identifier
// names first, until one verifies it; that key is its signer. Checked and
// not valid when the keys that could check it all refuse it; a failure
// status, the state left as it was, when none could check it (no key of
// its issuer's name is held, or none can verify). The keys of its own
// database an earlier check tried without one verifying it are not tried
// again (qelKeyDBCertificateIssuersToTry): anyone can bring a CA's name
// thousands of keys, one a step, and each step would otherwise try every
// key held on every certificate of the name no key verifies.
// Each certificate is read and each kind of key made once for the run
// (reuse; one of this check's own without it), a key of the same material
// as one tried before judging as that one did.
QELStatus checkX509(QELKeyObject *sig, QELKeyDB *extra, QELKeyObject *&signer, u8 &state, QELX509CheckReuse *reuse)
{
    std::optional<QELX509CheckReuse> own;
    if (reuse == nullptr)
        reuse = &own.emplace();
    QELX509IssuersToTry toTry;
    if (QELStatus s = qelKeyDBCertificateIssuersToTry(sig, extra, toTry); s != QELError_NoErr)
        return s;
    const std::vector<QELKeyObject *> &keys = toTry.keys;
    QELStatus why = QELError_CertificateNotFound;
    bool judged = toTry.refusedBefore, judgedHere = toTry.refusedBefore;
    for (QELKeyObject *key : keys) {
        bool good = false;
        const QELStatus s = qelX509Services().checkKeySignatureReusing(sig, key, reuse, &good);
        if (s == QELError_OutOfMemory)
            return s;
        if (s != QELError_NoErr) {
            why = s; // an unknown digest or an unusable key
            continue;
        }
        judged = true;
        const bool here = qelKeyObjKeyDB(key) == qelKeyObjKeyDB(sig);
        judgedHere = judgedHere || here;
        if (good) {
            // Valid by a key only the second database holds: judged again
            // at the next check, with the keys given then.
            // (Beside a database only read, nothing is noted there.)
            if (QELCheckOverlay::over(sig) == nullptr && !qelKeyDBNoteJudgedBeside(sig, !here))
                return QELError_OutOfMemory;
            signer = key;
            state |= QELSigState_Checked | QELSigState_Valid;
            return QELError_NoErr;
        }
    }
    if (!qelKeyDBNoteTriedAll(sig, toTry, judgedHere))
        return QELError_OutOfMemory;
    if (!judged)
        return why;
    // Refused by keys only the second database holds: this database alone
    // holds no key that judged it, and reads it unchecked once that
    // database is gone (written to its rings, copied, checked alone).
    if (QELCheckOverlay::over(sig) == nullptr && !qelKeyDBNoteJudgedBeside(sig, !judgedHere))
        return QELError_OutOfMemory;
    state |= QELSigState_Checked;
    return QELError_NoErr;
}

// Whether the signature stands under a key of its own database other than
// `maker`, the key of another database that made it: a look-alike of the
// maker's ID (a placeholder stands for a key not held, and takes the word).
bool madeByAnotherOfTheID(QELKeyObject *sig, QELKeyObject *maker)
{
    QELKeyObject *recorded = qelKeyObjSigInfo(sig)->signer;
    return recorded != nullptr && qelKeyObjIsLive(recorded) && !qelKeyObjIsPlaceholder(recorded) &&
           qelKeyObjIsKeyOrSubKey(recorded) && !qelKeyObjSameKey(recorded, maker);
}

QELStatus checkOne(QELKeyDB *db, QELKeyObject *sig, QELKeyDB *extra, bool recheck, bool revocationsOnly,
                   std::uint8_t *outFound, std::uint8_t *outChanged, std::uint8_t *outValid, QELSigPublicCache *cache,
                   AfterSelfSigs *after)
{
    u8 found = 0, changed = 0, valid = 0;
    auto report = [&](QELStatus s) {
        if (outFound != nullptr) *outFound = found;
        if (outChanged != nullptr) *outChanged = changed;
        if (outValid != nullptr) *outValid = valid;
        // The callers that ask whether a key is bound or revoked read the
        // state a check left: one that could not run says so to them.
        qelCheckWatchNote(s);
        return s;
    };
    if (!qelKeyObjIsLive(sig) || qelKeyObjType(sig) != QELObjectType_Signature)
        return report(QELError_BadParams);
    (void)db;
    QELKeyObject *signer = nullptr;
    if (!qelKeySigNeedsCheck(sig, extra, recheck, revocationsOnly, &signer))
        return report(QELError_NoErr);
    bool named = false;
    signer = signerByFingerprint(sig, signer, extra, &named);
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    // Beside a second database, what is found of its signatures is kept in
    // the call's own memory.
    QELCheckOverlay *overlay = QELCheckOverlay::over(sig);
    const u8 before = QELCheckOverlay::stateOf(sig);
    u8 state = before & kKeepMask;
    QELStatus status = QELError_NoErr;
    // A certificate is checked with the keys of its issuer's name, whether
    // or not its signer (a name its issuer's certificate has not yet come
    // for) is a key.
    const bool x509 = qelKeyObjSigIsX509(sig);
    if (signer != nullptr || x509) {
        found = 1;
        if (x509) {
            status = checkX509(sig, extra, signer, state, cache != nullptr ? &cache->x509 : nullptr);
            if (status != QELError_NoErr && status != QELError_OutOfMemory) {
                // No key held could judge it: it is not checked, whatever
                // an earlier check with a key no longer held found.
                state = u8(before & ~(QELSigState_Checked | QELSigState_Valid));
                found = 0;
                status = QELError_NoErr;
            }
        } else {
            status = checkRFC4880(sig, signer, state, cache);
            if (status == QELError_NoErr && !named)
                status = tryOthersOfTheID(sig, signer, state, before, cache);
        }
        // A check that could not finish (memory ran out as it verified, or
        // the signature's body cannot be had) found nothing: the signature
        // stays as it was, with its signer.
        if (status != QELError_NoErr)
            return report(status);
        QELKeyObject *signedObject = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
        if (qelKeyObjType(signedObject) == QELObjectType_UserID && overlay == nullptr) {
            if (!qelKeyDBUndoKeep(signedObject))
                return report(QELError_OutOfMemory);
            qelUserIDClearRecheck(signedObject);
        }
    }
    // The key it was found to be made by is its signer from now on (a
    // signer of the database; one of the second database is only asked).
    // A certificate valid by a key only the second database holds stands
    // by no key held here: under its issuer's name, which vouches for
    // nothing (not under a key of the name that did not verify it).
    QELKeyObject *recordAs = si->signer;
    if ((state & QELSigState_Valid) && signer != nullptr) {
        if (qelKeyObjKeyDB(signer) == qelKeyObjKeyDB(sig)) {
            recordAs = signer;
        } else if (!x509 && madeByAnotherOfTheID(sig, signer)) {
            // Made by a key of the second database while recorded under a
            // look-alike here: it is not valid as the look-alike's word,
            // and this database cannot record the key that made it (the
            // passes that read both find it made by that key).
            state = u8((state & ~QELSigState_Valid) | QELSigState_Checked);
        } else if (x509 && !qelKeyObjIsX509NameEntry(si->signer)) {
            const QELStatus entry = qelX509IssuerEntry(sig, &recordAs);
            if (entry == QELError_OutOfMemory)
                return report(entry);
            if (entry != QELError_NoErr)
                recordAs = si->signer;
        }
    }
    const bool newSigner = recordAs != si->signer;
    valid = (state & QELSigState_Valid) ? 1 : 0;
    if (overlay != nullptr) {
        // The state is kept with the key it is the word of, as the signer
        // is moved below: a certificate filed under one key of its issuer's
        // name and verified by another (or by a key of the other database,
        // where its name has no entry to stand under) counts as that key
        // alone, not as the key it was filed under.
        QELKeyObject *keptSigner = recordAs;
        if (x509 && valid && qelKeyObjKeyDB(signer) != qelKeyObjKeyDB(sig) && !qelKeyObjIsX509NameEntry(keptSigner))
            keptSigner = nullptr;
        if (state != before || keptSigner != QELCheckOverlay::signerOf(sig)) {
            try {
                overlay->keep(sig, state, keptSigner);
            } catch (const std::bad_alloc &) {
                return report(QELError_OutOfMemory);
            }
            changed = state != before ? 1 : 0;
        }
        return report(status);
    }
    if (state != before || newSigner) {
        if (!qelKeyDBUndoKeep(sig))
            return report(QELError_OutOfMemory);
        if (newSigner && !qelKeyObjMoveSigner(sig, recordAs))
            return report(QELError_OutOfMemory);
        changed = state != before ? 1 : 0;
        si->state = state;
        qelKeyDBNoteCheckMoved(sig);
    }
    QELKeyObject *top = qelKeyObjTopKey(sig);
    QELKeyObject *signedObject = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
    const bool binding = si->type == octet(SigType::SubkeyBinding) && qelKeyObjType(signedObject) == QELObjectType_SubKey;
    // Only what binds may set an expiry: a revocation changes none (and a
    // key with a revoked subkey each would otherwise walk its key's children
    // for each).
    const bool setsExpiry = binding || si->type == octet(SigType::DirectKey) || isCertification(si->type);
    if (valid && signer == top && top != nullptr && !qelKeyObjSigIsX509(sig) && setsExpiry) {
        QELKeyObject *signedKey = binding ? signedObject : top;
        // The primary user ID is chosen again.
        const bool primary =
            changed && qelSigMarksPrimary(sig) && qelKeyObjType(signedObject) == QELObjectType_UserID;
        if (after != nullptr) {
            after->note(top, signedKey, primary);
        } else {
            qelKeySigUpdateValidity(signedKey);
            if (primary)
                qelKeyObjClearPrimaryMarks(top, -1);
        }
    }
    return report(status);
}

} // namespace

QELStatus qelKeySigVerifiesBy(QELKeyObject *sig, QELKeyObject *signer, bool *outValid)
{
    *outValid = false;
    if (!qelKeyObjIsLiveSignature(sig) || signer == nullptr || qelKeyObjSigIsX509(sig))
        return QELError_NoErr;
    u8 state = 0;
    const QELStatus s = checkRFC4880(sig, signer, state, nullptr);
    if (s == QELError_OutOfMemory)
        return s;
    *outValid = s == QELError_NoErr && (state & QELSigState_Valid) != 0;
    return QELError_NoErr;
}

QELStatus qelKeySigCheckOne(QELKeyDB *db, QELKeyObject *sig, QELKeyDB *extra, bool recheck, bool revocationsOnly,
                            std::uint8_t *outFound, std::uint8_t *outChanged, std::uint8_t *outValid,
                            QELSigPublicCache *cache)
{
    return checkOne(db, sig, extra, recheck, revocationsOnly, outFound, outChanged, outValid, cache, nullptr);
}

QELStatus qelKeySigJudgeCertificatesAgain(QELKeyDB *db, std::span<QELKeyObject *const> sigs, bool all)
{
    QELSigPublicCache reuse;
    for (QELKeyObject *sig : sigs) {
        if (!qelKeyObjIsLiveSignature(sig) || qelKeyObjKeyDB(sig) != db || !qelKeyObjSigIsX509(sig))
            continue;
        const bool again = all ? qelSigHasCheckState(sig) : qelSigIsCheckedInvalid(sig);
        if (!again && !validWithoutItsKey(sig) && !qelSigIsUncheckedCACertificate(sig))
            continue;
        u8 changed = 0;
        if (QELStatus s = checkOne(db, sig, nullptr, again, false, nullptr, &changed, nullptr, &reuse, nullptr);
            s != QELError_NoErr)
            return s;
        if (changed)
            qelKeyDBMarkTrustStale(db, qelKeyObjTopKey(sig));
    }
    return QELError_NoErr;
}

QELStatus qelKeySigCheckSelfSigs(QELKeyObject *part, QELKeyObject *key)
{
    QELKeyDB *db = qelKeyObjKeyDB(part);
    // One signer, kept for this part's signatures alone: a cache of the
    // whole database would count all the signatures the key made (every
    // binding of a key with thousands of subkeys) for each part asked.
    QELSigPublicCache signers;
    AfterSelfSigs after;
    QELStatus first = QELError_NoErr;
    // A certificate (a self-signed X.509 root) speaks for nothing of its
    // key's own validity: it is checked with the CRL checks' facts, which
    // are not asked under the verdict lock this check may run under.
    auto check = [&](QELKeyObject *sig) {
        if (!qelKeyObjIsLiveSignature(sig) || qelSigSigner(sig) != key || qelSigIsChecked(sig) ||
            qelKeyObjSigIsX509(sig))
            return;
        const QELStatus s = checkOne(db, sig, nullptr, false, false, nullptr, nullptr, nullptr, &signers, &after);
        if (s != QELError_NoErr && first == QELError_NoErr)
            first = s;
    };
    try {
        for (QELKeyObject *c = part->firstChild; c != nullptr; c = c->next) {
            check(c);
            if (part == key && qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_UserID)
                for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                    check(g);
        }
    } catch (const std::bad_alloc &) {
        first = QELError_OutOfMemory;
    }
    // What the checks so far made valid holds also when one failed.
    after.apply();
    return first;
}

std::int32_t qelKeySigBodyVerifiesOver(std::span<const u8> body, const qel::packet::SigView &view, QELKeyObject *signer,
                                       QELKeyObject *signedObject)
{
    if (!qelKeyObjIsLive(signer) || qelKeyObjIsOpaque(signer) || !qelKeyObjIsKeyOrSubKey(signer) ||
        qelKeyIDNormaliseAlgorithm(view.publicKeyAlgorithm) !=
            qelKeyIDNormaliseAlgorithm(qelKeyObjKeyInfo(signer)->algorithm))
        return 0;
    StackHash hash(qelHashDescriptorFind(view.hashAlgorithm));
    if (!hash.ok())
        return 0;
    if (QELStatus s = qelKeySigHashKeyMaterial(hash.get(), signedObject, view.version > 3); s != QELError_NoErr)
        return s == QELError_OutOfMemory ? s : 0;
    hashSignatureSuffix(hash, view);
    const std::int32_t r = qelSigPacketVerify(body.data(), body.size(), signer, hash.final());
    return r == 1 || r == QELError_OutOfMemory ? r : 0;
}

std::int32_t qelKeySigVerifiesOver(QELKeyObject *sig, QELKeyObject *signedObject)
{
    if (!qelKeyObjIsLiveSignature(sig) || qelKeyObjSigIsX509(sig) || !qelKeyObjIsLive(signedObject))
        return 0;
    const std::span<const u8> body = qelKeyObjPacketBody(sig);
    qel::packet::SigView view;
    if (body.data() == nullptr || qelSigPacketValidate(body.data(), body.size(), nullptr) != QELError_NoErr ||
        !qel::packet::sigViewOfBody(body, &view) || view.digestPrefix.empty())
        return 0;
    return qelKeySigBodyVerifiesOver(body, view, qelSigSigner(sig), signedObject);
}

bool qelKeySigNamesAbsentSigner(QELKeyObject *sig)
{
    u8 fp[20];
    return qelKeyObjIsLiveSignature(sig) && !qelKeyObjSigIsX509(sig) && namedSigner(sig, fp) &&
           qelKeyDBKeyWithFingerprint(qelKeyObjKeyDB(sig), fp) == nullptr;
}

bool qelKeySigStateFitsSigner(QELKeyObject *sig, bool anotherOfTheID)
{
    QELKeyObject *signer = qelKeyObjSigInfo(sig)->signer;
    if (signer == nullptr || qelKeyObjSigIsX509(sig) || qelKeyObjIsPlaceholder(signer) ||
        (signer->flags & QELKeyObjFlag_NotLoaded))
        return true;
    u8 fp[20];
    if (namedSigner(sig, fp)) {
        u8 mine[20];
        return qelKeyObjFingerprint(signer, mine) == 20 && std::memcmp(mine, fp, 20) == 0;
    }
    if (anotherOfTheID)
        return false;
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    const u8 *id = qelKeyObjKeyInfo(signer)->keyID;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k))
        if (k != signer && qelKeyObjIsLive(k) && !qelKeyObjIsX509NameEntry(k) && qelKeyObjIsKeyOrSubKey(k) &&
            !qelKeyObjIsPlaceholder(k))
            return false;
    return true;
}

QELStatus qelKeySigNoteNamedSigner(QELKeyObject *sig, QELX509SignerNotes &notes, bool &noted)
{
    noted = false;
    u8 fp[20];
    if (qelKeyObjSigIsX509(sig) || !namedSigner(sig, fp))
        return QELError_NoErr;
    QELX509SignerNote note{sig, {}, {}};
    note.byName = true;
    std::memcpy(note.id, fp + 12, 8); // a version 4 key's ID ends its fingerprint
    std::memcpy(note.fingerprint, fp, 20);
    try {
        notes.push_back(note);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory; // not noted, it would read unchecked: the read fails
    }
    noted = true;
    return QELError_NoErr;
}

QELStatus qelKeySigSettleVerifiers(QELKeyDB *db, const QELX509SignerNotes &notes)
{
    QELNotedKeys keys;
    if (QELStatus s = keys.build(db, notes); s != QELError_NoErr)
        return s;
    // Keys and subkeys whose expiry a self-signature settled here chooses
    // again: once each, after the last (a key flooded with self-signatures
    // would otherwise have it chosen from all of them for each).
    std::vector<QELKeyObject *> chooseAgain;
    for (const QELX509SignerNote &note : notes) {
        QELKeyObject *sig = note.sig;
        if (!qelKeyObjIsLiveSignature(sig) || qelKeyObjSigIsX509(sig))
            continue;
        QELSigInfo *si = qelKeyObjSigInfo(sig);
        QELKeyObject *key = note.standing ? si->signer : keys.find(note);
        // A step taken back gives a signature it held before its state back.
        if (!qelKeyDBUndoKeep(sig))
            return QELError_OutOfMemory;
        if (!qelSigVerifierRecordable(sig, key)) {
            // The key that verified it is not held (the ring was changed
            // by something else): unchecked until a check.
            if (!note.byName || !qelKeySigStateFitsSigner(sig))
                si->state = u8(si->state & ~(QELSigState_Checked | QELSigState_Valid));
            continue;
        }
        if (key != si->signer && !qelKeyObjMoveSigner(sig, key))
            return QELError_OutOfMemory;
        si->state = note.state;
        // A self-signature's key chose its expiry without it where a key
        // of the ID read after it left it unchecked.
        QELKeyObject *signedObject = static_cast<QELKeyObject *>(qelKeyObjParent(sig));
        if (key == qelKeyObjTopKey(sig)) {
            try {
                chooseAgain.push_back(qelKeyObjType(signedObject) == QELObjectType_SubKey ? signedObject : key);
            } catch (const std::bad_alloc &) {
                return QELError_OutOfMemory;
            }
        }
    }
    return qelKeySigChooseExpiries(chooseAgain);
}

// ---- sets ------------------------------------------------------------------------------

namespace {

// Visits, in database order, every live signature on the set's live keys:
// direct signatures, then those on each subkey and user ID in the set.
template <typename Fn>
QELStatus forEachSignature(QELKeySet *set, Fn &&fn)
{
    QELKeyDB *db = qelKeySetKeyDB(set);
    for (QELKeyObject *key = db->firstKey; key != nullptr; key = key->next) {
        if (!qelKeyObjIsLive(key) || qelKeyObjType(key) != QELObjectType_Key || !qelKeySetHas(key, set))
            continue;
        for (QELKeyObject *child = key->firstChild; child != nullptr; child = child->next) {
            if (!qelKeyObjIsLive(child) || !qelKeySetHas(child, set))
                continue;
            if (qelKeyObjType(child) == QELObjectType_Signature) {
                if (QELStatus s = fn(key, child); s != QELError_NoErr)
                    return s;
                continue;
            }
            for (QELKeyObject *sig = child->firstChild; sig != nullptr; sig = sig->next) {
                if (!qelKeyObjIsLive(sig) || qelKeyObjType(sig) != QELObjectType_Signature ||
                    !qelKeySetHas(sig, set))
                    continue;
                if (QELStatus s = fn(key, sig); s != QELError_NoErr)
                    return s;
            }
        }
    }
    return QELError_NoErr;
}

} // namespace

QELStatus qelKeySigCheckSet(QELKeySet *set, QELKeyDB *extra, bool recheck, bool revocationsOnly, bool throughService,
                            QELKeySigProgressFn progress, void *progressContext, QELKeySet *changed)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    // Within a step that may be taken back, the states the checks change
    // are kept first.
    if (QELStatus s = qelKeyDBUndoKeepAll(qelKeySetKeyDB(set)); s != QELError_NoErr)
        return s;
    if (!throughService) {
        // Certificates an earlier check judged only with keys of the
        // database checked beside it are judged again now.
        std::vector<QELKeyObject *> again;
        try {
            if (QELStatus s = qelKeyDBTakeJudgedBeside(qelKeySetKeyDB(set), again); s != QELError_NoErr)
                return s;
        } catch (const std::bad_alloc &) {
            return QELError_OutOfMemory;
        }
        for (QELKeyObject *sig : again)
            if (qelSigHasCheckState(sig)) {
                if (!qelKeyDBUndoKeep(sig))
                    return QELError_OutOfMemory;
                qelKeyObjSigInfo(sig)->state &= u8(~(QELSigState_Checked | QELSigState_Valid));
            }
        if (QELStatus s = qelKeySigCheckCRLs(set, recheck, nullptr, changed); s != QELError_NoErr)
            return s;
        if (extra != nullptr)
            if (QELStatus s = qelKeySigCheckCRLs(qelKeyDBRootSet(extra), recheck, qelKeySetKeyDB(set), changed);
                s != QELError_NoErr)
                return s;
    }
    QELKeyDB *db = qelKeySetKeyDB(set);
    QELSigPublicCache signers(db, recheck);
    AfterSelfSigs after;
    QELKeyObject *current = nullptr;
    const QELStatus status = forEachSignature(set, [&](QELKeyObject *key, QELKeyObject *sig) -> QELStatus {
        if (key != current) {
            after.apply(); // the last key's signatures are all checked
            current = key;
        }
        u8 found = 0, wasChanged = 0, valid = 0;
        // A mirrored database's signatures are checked where the database
        // lives; the service's branch runs this same check in process.
        QELStatus s = QELError_NoErr;
        if (throughService) {
            s = qelKeysService().keySigCheckOne(db, sig, extra, recheck, revocationsOnly, &found, &wasChanged, &valid);
        } else {
            try {
                s = checkOne(db, sig, extra, recheck, revocationsOnly, &found, &wasChanged, &valid, &signers, &after);
            } catch (const std::bad_alloc &) {
                s = QELError_OutOfMemory;
            }
        }
        if (s != QELError_NoErr)
            return s;
        if (wasChanged && changed != nullptr)
            if (QELStatus a = qelKeySetAddObject(key, changed); a != QELError_NoErr)
                return a;
        if (found && progress != nullptr)
            if (std::int32_t r = progress(progressContext, sig, valid != 0); r != 0)
                return r;
        return QELError_NoErr;
    });
    // What the checks so far made valid holds also when the walk stopped.
    after.apply();
    return status;
}

std::uint32_t qelKeySigCountToCheck(QELKeySet *set, QELKeyDB *extra, bool recheck, bool revocationsOnly)
{
    if (!qelKeySetIsValid(set))
        return 0;
    std::uint32_t count = 0;
    static_cast<void>(forEachSignature(set, [&](QELKeyObject *, QELKeyObject *sig) -> QELStatus {
        QELKeyObject *signer = nullptr;
        if (qelKeySigNeedsCheck(sig, extra, recheck, revocationsOnly, &signer) &&
            (signer != nullptr || qelKeyObjSigIsX509(sig)))
            ++count;
        return QELError_NoErr;
    })); // the visitor never fails
    return count;
}

std::int32_t qelKeySigProgress(void *progressContext, QELKeyObject *, bool)
{
    auto *p = static_cast<QELKeySigProgress *>(progressContext);
    if (p == nullptr || p->handler == nullptr)
        return 0;
    ++p->done;
    QELOptionList *reply = nullptr;
    std::int32_t status = qelEventSendProgress(p->context, &reply, p->handler, p->userData, p->done, p->total);
    qelOptionListFreeAndClear(&reply); // a check takes no answer
    return status;
}

QELStatus qelKeySigCheckSetWithProgress(QELKeySet *set, QELKeyDB *extra, bool recheck, QELEventHandler handler,
                                        void *userData, QELKeySet *changed)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    QELKeySigProgress progress{qelKeySetContext(set), handler, userData, 0, 0};
    if (handler != nullptr)
        progress.total = qelKeySigCountToCheck(set, extra, recheck, false);
    // What the check finds is the database's own to keep (the service
    // checks its databases through here): the next commit writes it.
    QELHeldVerdicts held(qelKeySetKeyDB(set));
    const QELStatus s = qelKeySigCheckSet(set, extra, recheck, false, false, qelKeySigProgress, &progress, changed);
    if (s == QELError_NoErr)
        held.settle();
    return s;
}

QELStatus qelKeySigCheckKeySet(QELKeySet *set, QELKeyDB *second, std::uint8_t recheck, QELEventHandler handler,
                               void *userValue)
{
    if (!qelKeySetIsValid(set) || (second != nullptr && !qelKeyDBIsValid(second)))
        return QELError_BadParams;
    QEL_ENTER();
    if (second == qelKeySetKeyDB(set))
        second = nullptr;
    if (qelKeyDBIsRemote(qelKeySetKeyDB(set))) {
        QELStatus s = qelKeysService().keySigCheckSetWithProgress(set, second, recheck != 0, handler, userValue);
        if (s != QELError_NoErr)
            return s;
        return qelKeysService().trustPropagate(set, second, qelTrustNow());
    }
    // Whole or nothing: a check that fails (memory that ran out as it
    // verified or propagated, a handler that stopped it) takes back what it
    // changed, so that nothing it left half done reads as a verdict.
    QELKeyDB *db = qelKeySetKeyDB(set);
    const QELCheckWatch watch;
    // The second database is read as its readers read it, its trust
    // brought up to date first (their checks are theirs); what the check
    // and the propagation find of its signatures beyond that is kept in
    // this call's memory, not written there.
    std::optional<QELCheckOverlay> besideChecks;
    if (second != nullptr) {
        if (QELStatus s = qelKeyDBTrustUpToDate(second); s != QELError_NoErr)
            return s;
        besideChecks.emplace(second);
    }
    // What the check finds is the database's own to keep: where it moves
    // what the rings hold, the next commit (or the release's) writes it.
    QELHeldVerdicts held(db);
    QELKeyDBAddUndo undo;
    QELStatus s = undo.take(db);
    if (s == QELError_NoErr)
        s = qelKeySigCheckSetWithProgress(set, second, recheck != 0, handler, userValue, nullptr);
    if (s == QELError_NoErr)
        s = qelTrustPropagateLocal(set, second, qelTrustNow(), nullptr);
    if (s == QELError_NoErr)
        s = watch.failure();
    if (s != QELError_NoErr)
        undo.restore(db);
    else
        held.settle();
    return s;
}

// ---- making signatures ---------------------------------------------------------------------

namespace {

// Hashes the key material above and including the object with the
// specification's hash, then lets `build` make the packet over that hash.
template <typename Build>
std::int64_t signKeyMaterial(QELKeyObject *object, const QELSigSpec *spec, std::uint8_t **outBody, Build &&build)
{
    if (outBody != nullptr)
        *outBody = nullptr;
    if (!qelKeyObjIsValid(object) || spec == nullptr || outBody == nullptr)
        return QELError_BadParams;
    const QELHashDescriptor *descriptor = qelSigSpecHashDescriptor(spec);
    if (descriptor == nullptr)
        return QELError_UnknownHashAlgorithm;
    // The builder copies the running hash, so it lives in the context's memory.
    QELHashContext *hash =
        qelHashCreateForDescriptor(qelContextGetMemoryMgr(qelSigSpecContext(spec)), descriptor);
    if (hash == nullptr)
        return QELError_OutOfMemory;
    std::int64_t result = qelKeySigHashKeyMaterial(hash, object, qelSigSpecVersion(spec) > 3);
    if (result == QELError_NoErr)
        result = build(hash);
    qelHashWipeState(hash);
    static_cast<void>(qelMemFree(hash)); // our own block
    return result;
}

} // namespace

std::int64_t qelKeySigSignKeyMaterial(QELKeyObject *object, const QELSigSpec *spec, const QELSigSigner &signer,
                                      std::uint8_t **outBody)
{
    return signKeyMaterial(object, spec, outBody, [&](const QELHashContext *hash) {
        return qelSigSpecMakePacketWith(spec, hash, signer, outBody);
    });
}

std::int64_t qelKeySigSignKeyMaterial(QELKeyObject *object, const QELSigSpec *spec, std::uint8_t **outBody)
{
    return signKeyMaterial(object, spec, outBody,
                           [&](const QELHashContext *hash) { return qelSigSpecMakePacket(spec, hash, outBody); });
}

namespace {
using BackSpec = qel::Owned<QELSigSpec, +[](QELSigSpec *p) { qelSigSpecFreeList(p); }>;
} // namespace

QELStatus qelKeySigAddBackSig(QELKeyObject *subKey, QELSecretKeyObject *secretKey, QELSigSpec *binding)
{
    if (!qelKeyObjIsSubKey(subKey) || secretKey == nullptr || binding == nullptr)
        return QELError_BadParams;
    QELContext *context = qelKeyObjContext(subKey);
    BackSpec back(qelSigSpecNewFor(qelContextGetSettings(context), subKey, octet(SigType::PrimaryKeyBinding), false, secretKey->algorithm,
                               qelKeyObjBits(subKey)));
    if (back == nullptr)
        return QELError_OutOfMemory;
    // Only a version 4 signature can be embedded, whatever the settings ask.
    if (QELStatus s = qelSigSpecSetVersion(back.get(), 4); s != QELError_NoErr)
        return s;
    QELSigSigner signer;
    signer.algorithm = secretKey->algorithm;
    std::memcpy(signer.keyID, qelKeyObjKeyInfo(subKey)->keyID, sizeof signer.keyID);
    // The new subkey signs with the object it was made as: it stands
    // unlocked, and its stored packet may be protected by another passphrase.
    signer.sign = [secretKey, context](const QELSigSpec *, std::uint8_t hashAlgorithm, const std::uint8_t *digest,
                                       std::size_t digestLength, std::vector<std::uint8_t> &outMaterial) {
        const std::int32_t size = secretKey->maxSignatureSize(secretKey, QELPkFormat_RFC4880);
        if (size < 0)
            return QELStatus(size);
        outMaterial.assign(std::size_t(size), 0);
        std::size_t produced = 0;
        const QELStatus s = secretKey->sign(secretKey, qelHashDescriptorFind(hashAlgorithm), digest, digestLength,
                                            outMaterial.data(), &produced, qelContextGetRandomContext(context),
                                            QELPkFormat_RFC4880);
        outMaterial.resize(s == QELError_NoErr ? produced : 0);
        return s;
    };
    std::uint8_t *body = nullptr;
    const std::int64_t length = qelKeySigSignKeyMaterial(subKey, back.get(), signer, &body);
    if (length < 0)
        return QELStatus(length);
    QELStatus s = QELError_NoErr;
    try {
        std::vector<std::uint8_t> item(std::size_t(length) + 1);
        item[0] = QELSubpacket_EmbeddedSignature;
        std::memcpy(item.data() + 1, body, std::size_t(length));
        s = qelSigSpecAddRawSubpacket(binding, 0, item.data(), item.size());
    } catch (...) {
        s = QELError_OutOfMemory;
    }
    static_cast<void>(qelContextMemFree(context, body)); // the builder's block
    return s;
}

std::int64_t qelKeyObjMakeSignature(QELKeyObject *object, const QELSigSpec *spec, std::uint8_t **outBody)
{
    return qelKeySigSignKeyMaterial(object, spec, outBody);
}

bool qelKeyObjPacketDiffers(QELKeyObject *object, const std::uint8_t *bytes, std::size_t length)
{
    if (!qelKeyObjIsValid(object))
        return true;
    if (isKeyType(qelKeyObjType(object))) {
        KeyBody key(object);
        if (key.status() != QELError_NoErr)
            return true;
        return key.length() != length || (length != 0 && std::memcmp(key.body(), bytes, length) != 0);
    }
    const std::span<const u8> body = qelKeyObjPacketBody(object);
    if (body.data() == nullptr)
        return true;
    return body.size() != length || (length != 0 && std::memcmp(body.data(), bytes, length) != 0);
}
