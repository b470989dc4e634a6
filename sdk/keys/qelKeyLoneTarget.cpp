// The key a signature that came alone was made over (a revocation
// certificate, a subkey's revocation, a direct-key signature sent apart
// from its key's block), among the keys a database holds: here, or in the
// service, read through the mirror of its database.
#include "qelKeySigInternal.h"

#include "qelKeyDBInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyObjInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelSigItemInternal.h"
#include "qelSigPacketReaderInternal.h"

#include <cstring>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The service did not answer as a mirrored node was read or a key was
// looked up: nothing can be told of the signature.
struct Unanswered {
    QELStatus status;
};

// The node read, with its packet: a mirror's nodes are fetched at their
// first read, and a fetch that failed leaves the node an empty block and
// its status in the database's last error. Throws Unanswered then.
void fetched(QELKeyObject *o)
{
    if (!(o->flags & QELKeyObjFlag_NotLoaded))
        return;
    QELKeyDB *db = qelKeyObjKeyDB(o);
    if (db == nullptr)
        throw Unanswered{QELError_BadParams};
    const QELStatus before = std::exchange(db->lastError, QELError_NoErr);
    static_cast<void>(qelKeyObjLoadInfo(o)); // its failure is in the last error
    const QELStatus s = std::exchange(db->lastError, before);
    if (s != QELError_NoErr) {
        db->lastError = s;
        throw Unanswered{s};
    }
}

u64 idWord(const u8 id[8])
{
    u64 w = 0;
    std::memcpy(&w, id, 8);
    return w;
}

// The mirror's keys by key ID, in the order it holds them, read at the
// first lookup that asks. May throw std::bad_alloc or Unanswered.
const std::vector<QELKeyObject *> *mirrorKeysWithID(QELKeyDB *db, const u8 id[8], QELLonePlacement &placement)
{
    const auto [at, made] = placement.mirrorKeys.try_emplace(db);
    if (made) {
        try {
            for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
                if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key || qelKeyObjIsX509NameEntry(k))
                    continue;
                fetched(k);
                at->second[idWord(qelKeyObjKeyInfo(k)->keyID)].push_back(k);
            }
        } catch (...) {
            placement.mirrorKeys.erase(at); // read again whole, should one ask again
            throw;
        }
    }
    const auto found = at->second.find(idWord(id));
    return found != at->second.end() ? &found->second : nullptr;
}

// What `take` answers for the first key of `db` with the 8-octet key ID
// that it takes (null: none). Held here, every key of the ID is tried in
// turn; in a mirror, first the one the service finds for the ID and the
// signature's algorithm, then, should it not take it, the others of the
// ID. May throw std::bad_alloc or Unanswered.
template <class Take>
QELKeyObject *firstTaken(QELKeyDB *db, const u8 id[8], u8 algorithm, QELLonePlacement &placement, Take take)
{
    if (!qelKeyDBIsRemote(db)) {
        for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k))
            if (QELKeyObject *taken = take(k))
                return taken;
        return nullptr;
    }
    QELKeyID wanted{};
    if (qelKeyIDFromBytes(id, qelKeyIDNormaliseAlgorithm(algorithm), 8, &wanted) != QELError_NoErr)
        return nullptr;
    QELKeyObject *first = nullptr;
    if (const QELStatus s = qelKeyDBFindKeyByID(db, &wanted, false, false, &first); s != QELError_NoErr) {
        if (s == QELError_ItemNotFound)
            return nullptr; // the service holds no key of the ID
        throw Unanswered{s};
    }
    fetched(first);
    if (QELKeyObject *taken = take(first))
        return taken;
    if (const std::vector<QELKeyObject *> *others = mirrorKeysWithID(db, id, placement))
        for (QELKeyObject *k : *others)
            if (k != first)
                if (QELKeyObject *taken = take(k))
                    return taken;
    return nullptr;
}

// Whether the key is the one the fingerprint names.
bool hasFingerprint(QELKeyObject *k, std::span<const u8> fingerprint)
{
    u8 fpr[20];
    return qelKeyObjIsLive(k) && !qelKeyObjIsX509NameEntry(k) && qelKeyObjFingerprint(k, fpr) == 20 &&
           fingerprint.size() == 20 && std::memcmp(fpr, fingerprint.data(), 20) == 0;
}

// Whether the signature of `key`'s tree is the key's own: as the database
// found its signer, or in a mirror (whose signatures name no signer here)
// as its issuer names the key. A designation by another key counts for
// nothing when the database works out the revocation; here it only tells
// where the revocation goes.
bool ownSignature(QELKeyObject *key, QELKeyObject *sig, const u8 *packet, std::size_t length)
{
    if (!qelKeyObjIsRemote(sig))
        return qelKeyObjSigInfo(sig)->signer == key;
    const std::span<const u8> body = qel::packet::packetBody(packet, length);
    qel::packet::SigView view;
    if (body.data() == nullptr || !qel::packet::sigViewOfBody(body, &view))
        return false;
    fetched(key);
    if (view.issuerFingerprint.size() == 20)
        return hasFingerprint(key, view.issuerFingerprint);
    const std::span<const u8> id = view.version > 3 ? view.issuer : view.keyID;
    return id.size() == 8 && std::memcmp(qelKeyObjKeyInfo(key)->keyID, id.data(), 8) == 0;
}

// The keys of the database that name a designated revoker in a signature
// of their own, by the revoker's fingerprint. May throw std::bad_alloc or
// Unanswered (a mirror's nodes are read as they are walked).
void gatherDesignators(QELKeyDB *db, std::unordered_multimap<std::string, QELKeyObject *> &out)
{
    const auto note = [&](QELKeyObject *key, QELKeyObject *sig) {
        if (qelKeyObjIsLive(sig))
            fetched(sig);
        if (!qelKeyObjIsLiveSignature(sig) || !(qelKeyObjSigInfo(sig)->flags & QELSigInfo_NamesRevoker))
            return;
        std::size_t length = 0;
        const u8 *packet = qelKeyObjRawPacket(sig, &length);
        if (packet == nullptr || !ownSignature(key, sig, packet, length))
            return;
        for (u32 i = 0;; ++i) {
            u32 n = 0;
            const u8 *d = qelSigSubpacketFind(packet, length, octet(qel::packet::SubpacketType::RevocationKey), i, &n,
                                              nullptr, nullptr, nullptr, nullptr);
            if (d == nullptr)
                break;
            if (n >= 22 && (d[0] & 0x80))
                out.emplace(std::string(reinterpret_cast<const char *>(d + 2), 20), key);
        }
    };
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
        if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key || qelKeyObjIsOpaque(k) ||
            qelKeyObjIsX509NameEntry(k))
            continue;
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            if (qelKeyObjType(c) == QELObjectType_Signature)
                note(k, c);
            else if (qelKeyObjType(c) == QELObjectType_UserID)
                for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                    note(k, g);
        }
    }
}

// The key of `holder` a designated revoker's revocation was made over: one
// that names its issuer as a revoker and over which it verifies with the
// issuer's key.
QELKeyObject *designatingTarget(QELKeyDB *holder, std::span<const u8> body, const qel::packet::SigView &view,
                                QELLonePlacement &placement)
{
    const bool named = view.issuerFingerprint.size() == 20;
    const std::span<const u8> id = named ? view.issuerFingerprint.subspan(12) : view.version > 3 ? view.issuer : view.keyID;
    if (id.size() != 8)
        return nullptr;
    std::unordered_multimap<std::string, QELKeyObject *> *designators = nullptr;
    const auto overDesignator = [&](QELKeyObject *revoker) -> QELKeyObject * {
        u8 fpr[20];
        if (!qelKeyObjIsLive(revoker) || qelKeyObjType(revoker) != QELObjectType_Key || qelKeyObjIsOpaque(revoker) ||
            (named && !hasFingerprint(revoker, view.issuerFingerprint)) || qelKeyObjFingerprint(revoker, fpr) != 20)
            return nullptr;
        if (designators == nullptr) {
            const auto [at, made] = placement.designators.try_emplace(holder);
            if (made) {
                try {
                    gatherDesignators(holder, at->second);
                } catch (...) {
                    placement.designators.erase(at);
                    throw;
                }
            }
            designators = &at->second;
        }
        const auto [first, last] = designators->equal_range(std::string(reinterpret_cast<const char *>(fpr), 20));
        for (auto at = first; at != last; ++at) {
            if (at->second == revoker || !qelKeyObjIsLive(at->second))
                continue;
            const std::int32_t verifies = qelKeySigBodyVerifiesOver(body, view, revoker, at->second);
            if (verifies == QELError_OutOfMemory)
                throw std::bad_alloc();
            if (verifies == 1)
                return at->second;
        }
        return nullptr;
    };
    for (QELKeyDB *db : placement.revokerHolders)
        if (db != nullptr && qelKeyDBIsValid(db))
            if (QELKeyObject *target = firstTaken(db, id.data(), view.publicKeyAlgorithm, placement, overDesignator))
                return target;
    return nullptr;
}

// The key or subkey the signature's own issuer made it over. May throw
// std::bad_alloc (memory that ran out as it verified tells nothing) or
// Unanswered.
QELKeyObject *ownLoneTarget(QELKeyDB *holder, std::span<const u8> body, const qel::packet::SigView &view,
                            QELLonePlacement &placement)
{
    const bool overKey = view.type == octet(SigType::KeyRevocation) || view.type == octet(SigType::DirectKey);
    if (!overKey && view.type != octet(SigType::SubkeyRevocation))
        return nullptr;
    // Verified over the material it was made over: only the key (or the
    // key's subkey) it speaks of can take it.
    const auto verifies = [&](QELKeyObject *k, QELKeyObject *over) {
        const std::int32_t r = qelKeySigBodyVerifiesOver(body, view, k, over);
        if (r == QELError_OutOfMemory)
            throw std::bad_alloc();
        return r == 1;
    };
    const bool named = view.issuerFingerprint.size() == 20;
    const auto madeOver = [&](QELKeyObject *k) -> QELKeyObject * {
        if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key || qelKeyObjIsOpaque(k) ||
            (named && !hasFingerprint(k, view.issuerFingerprint)))
            return nullptr;
        if (overKey)
            return verifies(k, k) ? k : nullptr;
        for (QELKeyObject *sub = k->firstChild; sub != nullptr; sub = sub->next) {
            if (!qelKeyObjIsLive(sub) || qelKeyObjType(sub) != QELObjectType_SubKey)
                continue;
            fetched(sub);
            if (!qelKeyObjIsOpaque(sub) && verifies(k, sub))
                return sub;
        }
        return nullptr;
    };
    const std::span<const u8> id = named ? view.issuerFingerprint.subspan(12) : view.version > 3 ? view.issuer : view.keyID;
    return id.size() == 8 ? firstTaken(holder, id.data(), view.publicKeyAlgorithm, placement, madeOver) : nullptr;
}

} // namespace

QELKeyObject *qelKeySigLoneSignatureTarget(QELKeyDB *holder, const std::uint8_t *packet, std::size_t length,
                                           QELLonePlacement &placement)
{
    if (placement.failure != QELError_NoErr || !qelKeyDBIsValid(holder) || packet == nullptr || length == 0 ||
        qel::packet::tagOf(packet[0]) != octet(qel::packet::Tag::Signature))
        return nullptr;
    const std::span<const u8> body = qel::packet::packetBody(packet, length);
    qel::packet::SigView view;
    if (qelSigPacketValidate(body.data(), body.size(), nullptr) != QELError_NoErr ||
        !qel::packet::sigViewOfBody(body, &view) || view.digestPrefix.empty())
        return nullptr;
    try {
        if (QELKeyObject *own = ownLoneTarget(holder, body, view, placement))
            return own;
        return view.type == octet(SigType::KeyRevocation) ? designatingTarget(holder, body, view, placement) : nullptr;
    } catch (const std::bad_alloc &) {
        placement.failure = QELError_OutOfMemory;
    } catch (const Unanswered &failed) {
        placement.failure = failed.status;
    }
    return nullptr;
}
