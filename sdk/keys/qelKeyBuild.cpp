// Key objects from packets: one entry point dispatches a packet by its tag
// to the builder of its kind, which merges instead of duplicating; the
// merging of derived state into a copy, and the rebuild of a client
// database's nodes from the service's key tree.
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"

#include "qelContextInternal.h"
#include "qelCRLPacketBodyInternal.h"
#include "qelCRLPacketReaderInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyCRLSignerInternal.h"
#include "qelKeyChildIndexInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyMaterialIndexInternal.h"
#include "qelKeptTwinIndexInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelMemPoolInternal.h"
#include "qelMemory.h"
#include "qelPacketBuilderInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelPassCachInternal.h"
#include "qelPkAlgInternal.h"
#include "qelRegexInternal.h"
#include "qelSHA1Internal.h"
#include "qelSigPacketReaderInternal.h"
#include "qelSymmetricCipherInternal.h"
#include "qelTimeDate.h"
#include "qelTimeDateInternal.h"
#include "qelTokenInternal.h"
#include "qelX509FactsInternal.h"
#include "qelX509ServicesInternal.h"
#include "qelX509SignerInternal.h"
#include "qelUserIDIndexInternal.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using qel::packet::octet;
using qel::packet::Tag;

} // namespace

// ---- nodes from packets -------------------------------------------------------------------------

QELKeyObject *qelKeyObjAlloc(QELKeyDB *db, std::size_t infoSize)
{
    QELMemPool mark = db->objectPool;
    auto *node = static_cast<QELKeyObject *>(qelMemPoolAlloc(&db->objectPool, sizeof(QELKeyObject), 8));
    void *info = node ? qelMemPoolAlloc(&db->objectPool, u32(infoSize), 8) : nullptr;
    if (info == nullptr) {
        qelMemPoolRelease(&db->objectPool, &mark);
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    }
    std::memset(node, 0, sizeof *node);
    std::memset(info, 0, infoSize);
    node->magic = QELKeyObjectMagic;
    node->info = info;
    // A step under way takes it away again if it fails.
    if (!qelKeyDBUndoBorn(db, node)) {
        qelMemPoolRelease(&db->objectPool, &mark);
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    }
    return node;
}

void qelKeyObjLinkChild(QELKeyObject *node, QELKeyObject *parent)
{
    qelKeyDBTreeChanged(qelKeyObjKeyDB(parent));
    if (qelChildIndexLink(node, parent))
        return;
    int t = qelKeyObjType(node);
    QELKeyObject **slot = &parent->firstChild;
    std::size_t walked = 0;
    while (*slot != nullptr) {
        int ct = qelKeyObjType(*slot);
        if (ct == QELObjectType_Signature) {
            slot = &(*slot)->next;
            ++walked;
            continue;
        }
        if (t == QELObjectType_Signature)
            break;
        if (t == QELObjectType_UserID && ct != QELObjectType_UserID)
            break;
        slot = &(*slot)->next;
        ++walked;
    }
    node->next = *slot;
    *slot = node;
    node->parent = parent;
    qelChildIndexNoteChildren(parent, walked + 1);
}

namespace {

// A child brought back to life links again where a new one of its kind
// would: through the index of a flooded parent, which spares a walk of the
// children for each one (a flooded key removed and imported again would
// cost their square).
void relinkChild(QELKeyObject *node, QELKeyObject *parent)
{
    qelKeyDBTreeChanged(qelKeyObjKeyDB(parent));
    if (qelChildIndexRelink(node, parent))
        return;
    qelKeyObjUnlinkChild(node);
    qelKeyObjLinkChild(node, parent);
}

// A kept block's packets stay in the order read, each signature under the
// packet it followed: a child links after `after` (the copy of the packet
// it followed; the parent itself: first) or at the end, never by kind.
void linkKeptChild(QELKeyObject *node, QELKeyObject *parent, QELKeyObject *after)
{
    qelKeyDBTreeChanged(qelKeyObjKeyDB(parent));
    if (after == parent) {
        node->parent = parent;
        node->next = parent->firstChild;
        parent->firstChild = node;
        qelChildIndexForget(parent); // its places are no longer the index's
        return;
    }
    if (qelChildIndexLinkAfter(node, parent, after))
        return;
    node->parent = parent;
    if (after != nullptr) {
        node->next = after->next;
        after->next = node;
        return;
    }
    QELKeyObject **slot = &parent->firstChild;
    std::size_t walked = 0;
    for (; *slot != nullptr; slot = &(*slot)->next)
        ++walked;
    node->next = nullptr;
    *slot = node;
    qelChildIndexNoteChildren(parent, walked + 1);
}

} // namespace

void qelKeyDBAppendKey(QELKeyDB *db, QELKeyObject *key)
{
    qelKeyDBTreeChanged(db);
    key->next = nullptr;
    key->parent = db;
    if (db->firstKey == nullptr) {
        db->firstKey = key;
    } else {
        QELKeyObject *last = db->lastKey;
        if (last == nullptr)
            for (last = db->firstKey; last->next; last = last->next) {
            }
        last->next = key;
    }
    db->lastKey = key;
    qelKeptTwinIndexNoteAppended(db, key);
}

void qelKeyDBUnlinkKey(QELKeyDB *db, QELKeyObject *key)
{
    qelKeyDBTreeChanged(db);
    qelX509FactsNoteAll(db);
    qelKeptTwinIndexTouched(db, key);
    QELKeyObject *prev = nullptr;
    for (QELKeyObject **slot = &db->firstKey; *slot; prev = *slot, slot = &(*slot)->next)
        if (*slot == key) {
            *slot = key->next;
            if (db->lastKey == key)
                db->lastKey = prev;
            key->next = nullptr;
            return;
        }
}

bool qelKeyObjSamePacket(QELKeyObject *node, const u8 *packet, std::size_t length)
{
    std::size_t storedLength = 0;
    const u8 *stored = qelKeyObjRawPacket(node, &storedLength);
    if (stored == nullptr || length == 0 || qel::packet::tagOf(stored[0]) != qel::packet::tagOf(packet[0]))
        return false;
    auto a = qel::packet::packetBody(stored, storedLength), b = qel::packet::packetBody(packet, length);
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

QELKeyObject *qelKeyObjFindChildPacket(QELKeyObject *parent, const u8 *packet, std::size_t length)
{
    return qelKeyObjFindChildWith(parent, packet, length, 0);
}

QELKeyObject *qelKeyObjFindChildWith(QELKeyObject *parent, const u8 *packet, std::size_t length, std::uint32_t flags)
{
    if (qelChildIndexHolds(parent))
        return qelChildIndexFind(parent, packet, length, flags);
    // A walk that finds its packet far in counts too: a merge finds most of
    // what it adds among the children already there.
    std::size_t walked = 0;
    for (QELKeyObject *c = parent->firstChild; c; c = c->next, ++walked)
        if ((c->flags & flags) == flags && qelKeyObjSamePacket(c, packet, length)) {
            qelChildIndexNoteChildren(parent, walked);
            return c;
        }
    qelChildIndexNoteChildren(parent, walked);
    return nullptr;
}

bool qelKeyPacketSamePublic(const u8 *pub, std::size_t pubLength, const u8 *sec,
                            std::size_t secLength, bool *outVersion2)
{
    *outVersion2 = false;
    std::size_t publicEnd = qel::packet::qelKeyPacketPublicLength(sec, secLength);
    if (publicEnd == 0)
        return false;
    std::size_t sh = qel::packet::qelPacketHeaderSize(sec, secLength);
    auto pb = qel::packet::packetBody(pub, pubLength);
    std::size_t secPublic = publicEnd - sh;
    if (pb.size() != secPublic || pb.empty())
        return false;
    const u8 *sb = sec + sh;
    if (std::memcmp(pb.data() + 1, sb + 1, secPublic - 1) != 0)
        return false;
    const u8 publicVersion = qel::packet::keyBodyVersion(pb);
    const u8 secretVersion = qel::packet::keyBodyVersion({sb, secPublic});
    if (publicVersion == secretVersion)
        return true;
    if (publicVersion == 2 && secretVersion == 3) {
        *outVersion2 = true;
        return true;
    }
    return false;
}

QELStatus qelKeySigX509IDs(QELKeyDB *db, const u8 *packet, std::size_t length,
                           bool *outHasDistPoint, u8 outIssuer[8], u8 outSubject[8])
{
    *outHasDistPoint = false;
    u32 len = 0;
    const u8 *data = qelSigPrivateSubpacketFind(packet, length, qel::packet::kPrivateX509Certificate, 0, &len, nullptr, nullptr,
                                                nullptr, nullptr);
    if (data == nullptr || len < 3)
        return QELError_BadParams;
    QELX509CertNames names{};
    QELStatus s = qelX509Services().decodeCertNames(db->context, data + 3, len - 3, &names);
    if (s != QELError_NoErr)
        return s;
    u8 digest[20];
    qel::packet::qelKeyFingerprintV4(names.issuer, names.issuerLength, digest);
    std::memcpy(outIssuer, digest + 12, 8);
    qel::packet::qelKeyFingerprintV4(names.subject, names.subjectLength, digest);
    std::memcpy(outSubject, digest + 12, 8);
    *outHasDistPoint = names.hasDistPoint != 0;
    return QELError_NoErr;
}

namespace {

bool storePacket(QELKeyDB *db, QELKeyObject *node, const u8 *packet, std::size_t length)
{
    QELRawPacket *raw = qelKeyDBNewRawPacket(db, packet, length);
    if (raw == nullptr)
        return false;
    *qelKeyObjPacketSlot(node) = raw;
    return true;
}

// A new placeholder key for a key ID, appended and indexed.
QELKeyObject *newPlaceholder(QELKeyDB *db, u8 algorithm, const u8 id[8], u32 extraFlags)
{
    QELKeyObject *k = qelKeyObjAlloc(db, sizeof(QELKeyInfo));
    if (k == nullptr)
        return nullptr;
    k->flags = QELKeyObjFlag_Key | QELKeyObjFlag_Placeholder | extraFlags;
    QELKeyInfo *ki = qelKeyObjKeyInfo(k);
    ki->algorithm = algorithm;
    std::memcpy(ki->keyID, id, 8);
    qelKeyDBAppendKey(db, k);
    if (qelKeyIDTreeInsert(k, db) != QELError_NoErr) {
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    }
    return k;
}

QELKeyObject *lookupForBuild(QELKeyDB *db, u8 algorithm, const u8 id[8])
{
    QELKeyID kid{};
    static_cast<void>(qelKeyIDFromBytes(id, algorithm, 8, &kid)); // length 8 is valid
    // A key of the ID held is found before one taken out (whose node a
    // later signature would bring back as a placeholder): a fresh open of
    // what is held files the signature under the key held.
    QELKeyObject *found = nullptr;
    if (qelKeyDBFindKeyByIDLocal(db, &kid, true, false, &found) == QELError_NoErr)
        return found;
    return qelKeyDBFindKeyByIDLocal(db, &kid, true, true, &found) == QELError_NoErr ? found : nullptr;
}

// A certificate joins (or comes back, and may name the key its subject's
// name entry stood for): the CRL checks take it in; what was found not
// valid under its subject's name is checked again, since its key may have
// signed it (false: memory ran out).
[[nodiscard]] bool noteCertificate(QELKeyDB *db, QELKeyObject *sig)
{
    try {
        std::vector<QELKeyObject *> again;
        if (!qelKeyDBNoteCertificate(db, sig, again))
            return false;
        for (QELKeyObject *s : again) {
            if (!qelKeyDBUndoKeep(s))
                return false;
            qelKeyObjSigInfo(s)->state &= u8(~(QELSigState_Checked | QELSigState_Valid));
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

QELKeyObject *qelKeyDBAddSignaturePacket(int, const u8 *packet, std::size_t length, QELKeyDB *db,
                                         QELKeyObject *parent, QELStatus *outStatus)
{
    // It may bring a node back to life or change what it is.
    qelKeyDBTreeChanged(db);
    if (parent == nullptr)
        return nullptr;
    if (QELKeyObject *same = qelKeyObjFindChildPacket(parent, packet, length)) {
        if (qelKeyObjIsDeleted(same)) {
            if (!qelKeyDBUndoKeep(same)) {
                *outStatus = db->lastError = QELError_OutOfMemory;
                return nullptr;
            }
            same->flags &= ~QELKeyObjFlag_Deleted;
            relinkChild(same, parent);
            // Deleted, it stayed on its signer's chain unless the chains
            // were made again since (a walk of the chain to tell would cost
            // the signer's signatures for each one that comes back).
            if (!qelKeyObjSigInfo(same)->chained)
                qelKeyObjPushSigner(same);
            if (qelKeyObjSigIsX509(same)) {
                qelX509FactsNoteCertificates(db);
                // Back, it brings its key as a new one would.
                if (!noteCertificate(db, same)) {
                    *outStatus = db->lastError = QELError_OutOfMemory;
                    return nullptr;
                }
            }
        }
        return same;
    }
    qel::packet::QELSigPacketInfo p;
    // A signature whose MPI bit count does not fit its top octet is kept (as
    // checked and not valid) so that a commit writes it back unchanged.
    const QELStatus parsed = qelSigPacketParse(packet, length, false, QELSigWant_All, &p);
    if (parsed != QELError_NoErr && parsed != QELError_SigPacketBadMPI)
        return nullptr;
    u8 issuer[8];
    std::memcpy(issuer, p.keyID, 8);
    u8 subject[8] = {};
    bool haveSubject = false, distPoint = false;
    u8 algorithm = qelKeyIDNormaliseAlgorithm(p.algorithm);
    if (p.isX509) {
        algorithm = 128;
        u8 certIssuer[8];
        const QELStatus named = qelKeySigX509IDs(db, packet, length, &distPoint, certIssuer, subject);
        if (named == QELError_NoErr) {
            std::memcpy(issuer, certIssuer, 8);
            haveSubject = true;
        } else if (named == QELError_OutOfMemory) {
            // Memory that ran out as the certificate's names were read
            // says nothing of them: it is not filed under its packet's ID.
            *outStatus = QELError_OutOfMemory;
            db->lastError = QELError_OutOfMemory;
            return nullptr;
        }
    }
    QELMemPool mark = db->objectPool;
    auto fail = [&]() -> QELKeyObject * {
        *outStatus = QELError_OutOfMemory;
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    };
    // Most signatures are self-signatures: try the key above first.
    QELKeyObject *signer = nullptr;
    QELKeyObject *top = qelKeyObjTopKey(parent);
    if (top != nullptr && qelKeyObjIsLive(top) && !p.isX509) {
        QELKeyInfo *ti = qelKeyObjKeyInfo(top);
        if (std::memcmp(ti->keyID, issuer, 8) == 0 && qelKeyIDNormaliseAlgorithm(ti->algorithm) == algorithm)
            signer = top;
    }
    // A signer the signature names by fingerprint, rather than the first
    // key of its ID (which a stranger may share).
    if (signer == nullptr && !p.isX509) {
        qel::packet::SigView view;
        if (qel::packet::sigViewOfBody(qel::packet::packetBody(packet, length), &view) &&
            view.issuerFingerprint.size() == 20)
            signer = qelKeyDBKeyWithFingerprint(db, view.issuerFingerprint.data());
        if (signer != nullptr && qelKeyObjType(signer) != QELObjectType_Key)
            signer = nullptr;
    }
    if (signer == nullptr)
        signer = lookupForBuild(db, algorithm, issuer);
    if (signer == nullptr) {
        signer = newPlaceholder(db, algorithm, issuer, p.isX509 ? QELKeyObjFlag_X509Name : 0);
        if (signer == nullptr)
            return fail();
    } else if (qelKeyObjIsDeleted(signer)) {
        if (!qelKeyDBUndoKeep(signer))
            return fail();
        signer->flags = (signer->flags & ~QELKeyObjFlag_Deleted) | QELKeyObjFlag_Placeholder;
    }
    QELKeyObject *sig = qelKeyObjAlloc(db, sizeof(QELSigInfo));
    if (sig == nullptr)
        return fail();
    sig->flags = QELKeyObjFlag_Signature;
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    si->signer = signer;
    si->flags = (p.hashedLength != 5 ? QELSigInfo_NotV3Block : 0) |
                (p.exportable ? QELSigInfo_Exportable : 0) | (p.revocable ? QELSigInfo_Revocable : 0) |
                (p.hasRegExp ? QELSigInfo_RegExp : 0) | (p.isX509 ? QELSigInfo_X509 : 0) |
                (distPoint ? QELSigInfo_DistPoint : 0) | (p.primaryUserID ? QELSigInfo_Primary : 0) |
                (p.namesRevoker ? QELSigInfo_NamesRevoker : 0);
    si->creation = p.creation;
    si->expiration = p.expiration;
    si->type = p.type;
    si->version = p.version;
    si->hashAlgorithm = p.hashAlgorithm;
    si->trustDepth = p.trustLevel;
    si->trustAmount = p.trustAmount;
    // An RSA signature under a one-octet old header is kept under a
    // two-octet one, as the ring writers of old versions did.
    const bool widen =
        p.algorithm == 1 && qel::packet::isOldFormat(packet[0]) && qel::packet::oldLengthOctets(packet[0]) == 1;
    bool stored;
    if (widen) {
        auto body = qel::packet::packetBody(packet, length);
        u8 tmp[256 + 3];
        qel::packet::PacketBuilder b(tmp);
        static_cast<void>(b.packet(qel::packet::keyRingOctet(Tag::Signature), body.size(), [&](u8 *to) { // fits
            std::memcpy(to, body.data(), body.size());
            return QELError_NoErr;
        }));
        stored = storePacket(db, sig, tmp, b.size());
    } else {
        stored = storePacket(db, sig, packet, length);
    }
    if (!stored) {
        qelMemPoolRelease(&db->objectPool, &mark);
        return fail();
    }
    qelKeyObjLinkChild(sig, parent);
    qelKeyObjPushSigner(sig);
    if (parsed == QELError_SigPacketBadMPI)
        si->state = QELSigState_Checked;
    if (p.isX509 && !noteCertificate(db, sig))
        return fail();

    if (p.isX509 && haveSubject) {
        top = qelKeyObjTopKey(sig);
        QELKeyObject *subjectKey = lookupForBuild(db, 128, subject);
        if (subjectKey == nullptr) {
            subjectKey = newPlaceholder(db, 128, subject, QELKeyObjFlag_X509Name);
            if (subjectKey == nullptr)
                return fail();
            qelKeyObjKeyInfo(subjectKey)->packet = sig;
        } else if (qelKeyObjIsX509NameEntry(subjectKey) && top != nullptr && subjectKey != top) {
            QELKeyInfo *pi = qelKeyObjKeyInfo(subjectKey);
            // A step taken back gives the name its certificate and its
            // signatures back.
            if (!qelKeyDBUndoKeep(subjectKey))
                return fail();
            pi->packet = sig;
            // What was issued under the name and not found valid goes to a
            // key of the name; one found valid with a key of a second
            // database beside a check, or carried in valid from another
            // database and not yet judged here, stands by no key held
            // here and stays with the name.
            for (QELKeyObject *s = pi->firstSig, *next = nullptr; s != nullptr; s = next) {
                next = qelKeyObjSigInfo(s)->nextBySigner;
                if (!qelSigIsValid(s) && !qelKeyObjMoveSigner(s, top))
                    return fail();
            }
        }
    }
    return sig;
}

namespace {

// The public part of a key packet: the whole body of a public packet, the
// body up to the end of the public numbers of a secret one.
std::span<const u8> publicPart(const u8 *packet, std::size_t length)
{
    const int tag = qel::packet::tagOf(packet[0]);
    std::span<const u8> body = qel::packet::packetBody(packet, length);
    if (tag != octet(Tag::SecretKey) && tag != octet(Tag::SecretSubkey))
        return body;
    const std::size_t end = qel::packet::qelKeyPacketPublicLength(packet, length);
    const std::size_t h = qel::packet::qelPacketHeaderSize(packet, length);
    return end > h ? body.first(end - h) : std::span<const u8>();
}

// The same key: the same packet, or the same public key in a public and a
// secret packet (a public version 2 and a secret version 3 included).
bool sameKey(QELKeyObject *node, const u8 *packet, std::size_t length)
{
    if (qelKeyObjSamePacket(node, packet, length))
        return true;
    std::size_t storedLength = 0;
    const u8 *stored = qelKeyObjRawPacket(node, &storedLength);
    if (stored == nullptr)
        return false;
    const auto a = publicPart(stored, storedLength), b = publicPart(packet, length);
    if (a.empty() || b.empty() || a.size() != b.size())
        return false;
    // Everything after the version octet agrees, and the versions do, or
    // are 2 and 3, which name the same key.
    const bool versions = a[0] == b[0] || (std::min(a[0], b[0]) == 2 && std::max(a[0], b[0]) == 3);
    return versions && std::memcmp(a.data() + 1, b.data() + 1, a.size() - 1) == 0;
}

} // namespace

bool qelKeyObjSameKey(QELKeyObject *a, QELKeyObject *b)
{
    std::size_t length = 0;
    const u8 *packet = b != nullptr ? qelKeyObjRawPacket(b, &length) : nullptr;
    return a != nullptr && packet != nullptr && sameKey(a, packet, length);
}

namespace {

// The node a key packet belongs to. Keys are told apart by their whole
// public key, not by the eight ID octets alone: a key whose ID equals
// another key's subkey ID, or a version 3 key forged to another's ID, gets a
// node of its own. A placeholder with the ID (a signer known only by ID)
// takes the first key packet that comes; a subkey matches only under its
// own key.
QELKeyObject *matchKeyNode(QELKeyDB *db, u8 algorithm, const u8 id[8], const u8 *packet, std::size_t length,
                           bool subkey, QELKeyObject *parent)
{
    QELKeyObject *placeholder = nullptr;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k)) {
        if (qelKeyObjIsX509NameEntry(k))
            continue;
        if (qelKeyObjIsPlaceholder(k)) {
            if (placeholder == nullptr && qelKeyIDNormaliseAlgorithm(qelKeyObjKeyInfo(k)->algorithm) == algorithm)
                placeholder = k;
            continue;
        }
        const bool isKey = qelKeyObjType(k) == QELObjectType_Key;
        if (isKey == subkey || (subkey && k->parent != parent))
            continue;
        if (sameKey(k, packet, length))
            return k;
    }
    return placeholder;
}

// A new key that shares its key ID with keys already held may be the signer
// that signatures found not valid under them were made by: those are
// checked again (each check tries every key of the ID). So are those found
// valid that name their signer by key ID alone: a ring's trust packet or a
// copy's source may have found them valid with the key now come, while
// they stood under another key of the ID. Keys rarely share an ID, so this
// costs nothing for the others. A step that is taken back puts their
// checks back with the key (false: memory ran out, nothing more is
// changed).
[[nodiscard]] bool recheckFailedOfTheID(QELKeyDB *db, const u8 id[8])
{
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k)) {
        if (!qelKeyObjIsLive(k) || qelKeyObjIsX509NameEntry(k) || !qelKeyObjIsKeyOrSubKey(k))
            continue;
        for (QELKeyObject *s = qelKeyObjKeyInfo(k)->firstSig; s != nullptr; s = qelKeyObjSigInfo(s)->nextBySigner)
            if ((qelSigIsCheckedInvalid(s) || (qelSigIsValid(s) && !qelKeySigStateFitsSigner(s, true))) &&
                !qelKeyObjSigIsX509(s)) {
                if (!qelKeyDBUndoKeep(s))
                    return false;
                qelKeyObjSigInfo(s)->state &= u8(~(QELSigState_Checked | QELSigState_Valid));
                qelKeyDBMarkTrustStale(db, qelKeyObjTopKey(s));
                // Read from a ring, the validities and the trust its trust
                // packets gave rest on this check: they no longer stand as
                // read, and are worked out (the signature checked again)
                // when first asked.
                db->readWithoutTrust = 1;
            }
    }
    return true;
}

void fillKey(QELKeyObject *node, const qel::packet::KeyPacketInfo &p, bool secret)
{
    QELKeyInfo *ki = qelKeyObjKeyInfo(node);
    ki->digestByte = p.materialDigest[0];
    ki->creation = p.creation;
    ki->validityDays = p.validityDays;
    ki->validitySeconds = 0;
    ki->bits = p.bits;
    ki->trust = 0;
    ki->infoFlags = (ki->infoFlags & ~(QELKeyInfo_V3 | QELKeyInfo_SecretInRing)) |
                    (p.oldFormat ? QELKeyInfo_V3 : 0) | (secret ? QELKeyInfo_SecretInRing : 0);
}

} // namespace

bool qelKeyDBRefileSignaturesOf(QELKeyDB *db, QELKeyObject *gone)
{
    // (A placeholder, which stands for a signer never held, keeps what
    // names it.)
    if (!qelKeyObjIsKeyOrSubKey(gone) || !qelKeyObjIsDeleted(gone) || qelKeyObjIsPlaceholder(gone) ||
        (gone->flags & QELKeyObjFlag_NotLoaded) || qelKeyObjIsX509NameEntry(gone))
        return true;
    QELKeyInfo *gi = qelKeyObjKeyInfo(gone);
    if (gi->firstSig == nullptr)
        return true;
    // Where a key of its ID is held, what it made is filed under that key,
    // not checked; where none is, it stays with the key taken out, and a
    // check the key made no longer stands: a fresh open of what is left
    // reads its signer not held, and it counts for nothing.
    QELKeyID kid{};
    static_cast<void>(qelKeyIDFromBytes(gi->keyID, qelKeyIDNormaliseAlgorithm(gi->algorithm), 8, &kid)); // length 8
    QELKeyObject *heir = nullptr;
    if (qelKeyDBFindKeyByIDLocal(db, &kid, false, false, &heir) != QELError_NoErr || heir == gone ||
        (heir != nullptr && (!qelKeyObjIsLive(heir) || !qelKeyObjIsKeyOrSubKey(heir))))
        heir = nullptr;
    for (QELKeyObject *s = gi->firstSig, *next = nullptr; s != nullptr; s = next) {
        next = qelKeyObjSigInfo(s)->nextBySigner;
        if (!qelKeyObjIsLiveSignature(s) || qelKeyObjSigIsX509(s) || qelKeyObjSigInfo(s)->signer != gone)
            continue;
        if (heir == nullptr && (qelKeyObjSigInfo(s)->state & (QELSigState_Checked | QELSigState_Valid)) == 0)
            continue;
        if (!qelKeyDBUndoKeep(s))
            return false;
        qelKeyObjSigInfo(s)->state &= u8(~(QELSigState_Checked | QELSigState_Valid));
        if (heir != nullptr && !qelKeyObjMoveSigner(s, heir))
            return false;
        qelKeyDBMarkTrustStale(db, qelKeyObjTopKey(s));
    }
    return true;
}

QELKeyObject *qelKeyDBAddKeyPacket(int tag, const u8 *packet, std::size_t length, QELKeyDB *db,
                                   QELKeyObject *parent, bool versionMarking, QELStatus *outStatus)
{
    // It may bring a node back to life or change what it is.
    qelKeyDBTreeChanged(db);
    bool secret = tag == octet(Tag::SecretKey) || tag == octet(Tag::SecretSubkey);
    bool subkey = tag == octet(Tag::SecretSubkey) || tag == octet(Tag::PublicSubkey);
    if (subkey && parent == nullptr)
        return nullptr;
    qel::packet::KeyPacketInfo p;
    if (qel::packet::qelKeyPacketParse(db->context, packet, length, &p, secret) != QELError_NoErr)
        return nullptr;
    u8 alg = qelKeyIDNormaliseAlgorithm(p.algorithm);
    QELMemPool mark = db->objectPool;
    auto fail = [&]() -> QELKeyObject * {
        qelMemPoolRelease(&db->objectPool, &mark);
        *outStatus = QELError_OutOfMemory;
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    };
    QELKeyObject *node = matchKeyNode(db, alg, p.keyID, packet, length, subkey, parent);
    auto fill = [&](QELKeyObject *n) -> QELKeyObject * {
        QELRawPacket *raw = qelKeyDBNewRawPacket(db, packet, length);
        if (raw == nullptr)
            return fail();
        fillKey(n, p, secret);
        // A child's index names it by its packet: its parent is read anew.
        if (!qelKeyObjIsKeyDBRecord(n->parent))
            qelChildIndexForget(static_cast<QELKeyObject *>(n->parent));
        qelKeyObjKeyInfo(n)->packet = raw;
        return n;
    };
    if (node == nullptr) {
        if (!recheckFailedOfTheID(db, p.keyID))
            return fail();
        node = qelKeyObjAlloc(db, sizeof(QELKeyInfo));
        if (node == nullptr)
            return fail();
        node->flags = subkey ? QELKeyObjFlag_SubKey : QELKeyObjFlag_Key;
        QELKeyInfo *ki = qelKeyObjKeyInfo(node);
        ki->algorithm = p.algorithm;
        std::memcpy(ki->keyID, p.keyID, 8);
        if (fill(node) == nullptr)
            return nullptr;
        if (subkey)
            qelKeyObjLinkChild(node, parent);
        else
            qelKeyDBAppendKey(db, node);
        if (qelKeyIDTreeInsert(node, db) != QELError_NoErr)
            return fail();
        if (!subkey)
            qelKeyMaterialIndexNote(db, node, p.materialDigest);
        // What a key of the ID taken out made is filed under the key now
        // held, as a fresh open of what is held files it.
        for (QELKeyObject *k = qelKeyDBNextWithID(db, p.keyID, nullptr); k != nullptr;
             k = qelKeyDBNextWithID(db, p.keyID, k))
            if (k != node && !qelKeyObjIsLive(k) && !qelKeyDBRefileSignaturesOf(db, k))
                return fail();
        return node;
    }
    // A dead kept key found here comes back to life below.
    if (!qelKeyObjIsLive(node))
        qelKeptTwinIndexTouched(db, node);
    QELKeyInfo *ki = qelKeyObjKeyInfo(node);
    if (qelKeyObjIsPlaceholder(node)) {
        if (qelKeyObjIsX509NameEntry(node))
            return nullptr; // a name entry never becomes a key
        if (!qelKeyDBUndoKeep(node))
            return fail();
        if (fill(node) == nullptr)
            return nullptr;
        if (subkey && qelKeyObjType(node) == QELObjectType_Key) {
            qelKeyDBUnlinkKey(db, node);
            node->flags = (node->flags & ~QELKeyObjFlag_Key) | QELKeyObjFlag_SubKey;
            qelKeyObjLinkChild(node, parent);
        }
        node->flags &= ~QELKeyObjFlag_Placeholder;
        if (ki->algorithm == 1 && p.algorithm == 3)
            ki->algorithm = 3;
        if (qelKeyObjType(node) == QELObjectType_Key)
            qelKeyMaterialIndexNote(db, node, p.materialDigest);
        // A key that now signs: the certificates it issued have an issuer.
        for (QELKeyObject *s = ki->firstSig; s != nullptr; s = qelKeyObjSigInfo(s)->nextBySigner)
            if (qelKeyObjSigIsX509(s)) {
                qelX509FactsNoteCertificates(db);
                break;
            }
        return node;
    }
    bool nodeIsKey = qelKeyObjType(node) == QELObjectType_Key;
    if (qelKeyObjIsDeleted(node) && !qelKeyDBUndoKeep(node))
        return fail();
    if (nodeIsKey == subkey || qelKeyObjSamePacket(node, packet, length)) {
        if (qelKeyObjIsDeleted(node)) {
            node->flags &= ~QELKeyObjFlag_Deleted;
            qelX509FactsNoteCertificates(db);
        }
        return node;
    }
    if (qelKeyObjIsDeleted(node)) {
        node->flags &= ~QELKeyObjFlag_Deleted;
        qelX509FactsNoteCertificates(db);
        return fill(node);
    }
    std::size_t storedLength = 0;
    const u8 *stored = qelKeyObjRawPacket(node, &storedLength);
    if (stored == nullptr)
        return node;
    int storedTag = qel::packet::tagOf(stored[0]);
    if (storedTag == tag)
        return node;
    bool storedSecret = storedTag == octet(Tag::SecretKey) || storedTag == octet(Tag::SecretSubkey);
    bool v2 = false;
    if (secret && !storedSecret) {
        if (!qelKeyPacketSamePublic(stored, storedLength, packet, length, &v2))
            return node;
        // The public packet gives way to the secret one: a step taken back
        // puts it back.
        QELRawPacket *raw = qelKeyDBUndoKeep(node) ? qelKeyDBNewRawPacket(db, packet, length) : nullptr;
        if (raw == nullptr)
            return fail();
        if (versionMarking && v2)
            ki->infoFlags |= QELKeyInfo_PublicV2;
        qelKeptTwinIndexTouched(db, node); // a kept key indexed by the packet it had
        if (!qelKeyObjIsKeyDBRecord(node->parent))
            qelChildIndexForget(static_cast<QELKeyObject *>(node->parent));
        ki->packet = raw;
        ki->infoFlags |= QELKeyInfo_SecretInRing;
        return node;
    }
    if (!secret && storedSecret && qelKeyPacketSamePublic(packet, length, stored, storedLength, &v2) &&
        versionMarking && v2) {
        if (!qelKeyDBUndoKeep(node))
            return fail();
        ki->infoFlags |= QELKeyInfo_PublicV2;
    }
    return node;
}

namespace {

// User IDs, CRLs and other packets under a key: an equal child is revived
// and returned, else a new node is linked in children order. A new CRL's
// times are read from its X.509 CRL, unless the caller already holds them
// (`known`, for a CRL it has just decoded or a node it copies).
QELKeyObject *addChildPacket(int tag, const u8 *packet, std::size_t length, QELKeyDB *db,
                             QELKeyObject *parent, QELStatus *outStatus, const QELX509CRLTimes *known = nullptr)
{
    // It may bring a node back to life or change what it is.
    qelKeyDBTreeChanged(db);
    if (parent == nullptr || qelKeyObjType(parent) != QELObjectType_Key)
        return nullptr;
    bool userID = tag == octet(Tag::UserID) || tag == octet(Tag::UserAttribute);
    if (QELKeyObject *same = qelKeyObjFindChildPacket(parent, packet, length)) {
        if (qelKeyObjIsDeleted(same)) {
            if (!qelKeyDBUndoKeep(same)) {
                *outStatus = db->lastError = QELError_OutOfMemory;
                return nullptr;
            }
            same->flags &= ~QELKeyObjFlag_Deleted;
            if (userID)
                relinkChild(same, parent);
            if (qelKeyObjType(same) == QELObjectType_CRL)
                qelX509FactsNoteCRL(db, same);
        }
        return same;
    }
    QELMemPool mark = db->objectPool;
    int type = userID ? QELObjectType_UserID : tag == octet(Tag::PrivateCRL) ? QELObjectType_CRL : QELObjectType_Other;
    QELKeyObject *node = qelKeyObjAlloc(db, qelKeyObjInfoSize(type));
    if (node == nullptr || !storePacket(db, node, packet, length)) {
        qelMemPoolRelease(&db->objectPool, &mark);
        *outStatus = QELError_OutOfMemory;
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    }
    // The type bits decide where the node links, so they come first.
    node->flags = userID ? QELKeyObjFlag_UserID : tag == octet(Tag::PrivateCRL) ? QELKeyObjFlag_CRL : 0;
    qelKeyObjLinkChild(node, parent);
    if (userID) {
        QELUserIDInfo *ui = qelKeyObjUserIDInfo(node);
        ui->validity = 253;
        ui->ownerTrust = 253;
        if (tag == octet(Tag::UserAttribute))
            ui->flags |= QELUserIDFlag_Attribute;
    } else if (tag == octet(Tag::PrivateCRL)) {
        QELCRLInfo *ci = qelKeyObjCRLInfo(node);
        u8 version = 0, type60 = 0;
        u32 thisUpdate = 0, nextUpdate = 0;
        if (known == nullptr) {
            if (qelCRLPacketParse(db->context, packet, length, &version, &type60, &thisUpdate, &nextUpdate,
                                  nullptr, nullptr) != QELError_NoErr)
                thisUpdate = nextUpdate = 0;
        } else if (qelCRLPacketParse(db->context, packet, length, &version, &type60, nullptr, nullptr, nullptr,
                                     nullptr) == QELError_NoErr &&
                   version == qel::packet::kCRLBodyVersion) {
            // Only a body the times could have been read from has them.
            thisUpdate = known->thisUpdate;
            nextUpdate = known->nextUpdate;
        }
        ci->version = version;
        ci->thisUpdate = thisUpdate;
        ci->nextUpdate = nextUpdate;
        ci->flags = (type60 == 1 || type60 == 2 ? QELCRLFlag_KnownKind : 0) | (type60 == 2 ? QELCRLFlag_DistPoint : 0);
        qelX509FactsNoteCRL(db, node);
    }
    return node;
}

} // namespace

QELKeyObject *qelKeyDBAddUserIDPacket(int tag, const u8 *packet, std::size_t length, QELKeyDB *db,
                                      QELKeyObject *parent, QELStatus *outStatus)
{
    return addChildPacket(tag, packet, length, db, parent, outStatus);
}

QELKeyObject *qelKeyDBAddCRLPacket(int tag, const u8 *packet, std::size_t length, QELKeyDB *db,
                                   QELKeyObject *parent, QELStatus *outStatus)
{
    return addChildPacket(tag, packet, length, db, parent, outStatus);
}

QELKeyObject *qelKeyDBAddCRLPacketWithTimes(const u8 *packet, std::size_t length, QELKeyDB *db, QELKeyObject *parent,
                                            const QELX509CRLTimes &times, QELStatus *outStatus)
{
    QELStatus ignored = 0;
    if (outStatus == nullptr)
        outStatus = &ignored;
    if (packet == nullptr || length == 0 || qel::packet::qelPacketHeaderSize(packet, length) > length ||
        qel::packet::tagOf(packet[0]) != octet(Tag::PrivateCRL))
        return nullptr;
    return addChildPacket(octet(Tag::PrivateCRL), packet, length, db, parent, outStatus, &times);
}

QELKeyObject *qelKeyDBAddOtherPacket(int tag, const u8 *packet, std::size_t length, QELKeyDB *db,
                                     QELKeyObject *parent, QELStatus *outStatus)
{
    return addChildPacket(tag, packet, length, db, parent, outStatus);
}

namespace {

// What can be read of a key packet the parser refuses: the algorithm and
// creation time, and its key ID for a version 4 public packet and for a
// version 5 or 6 packet, public or secret (the first octets of its real
// fingerprint). Any other kept key has no key ID: it is never found by one.
void describeOpaqueKey(QELKeyObject *node, const u8 *packet, std::size_t length)
{
    QELKeyInfo *ki = qelKeyObjKeyInfo(node);
    std::span<const u8> body = qel::packet::packetBody(packet, length);
    const int tag = qel::packet::tagOf(packet[0]);
    if (tag == octet(Tag::SecretKey) || tag == octet(Tag::SecretSubkey))
        ki->infoFlags |= QELKeyInfo_SecretInRing;
    qel::packet::OpaqueKeyFields fields;
    if (!qel::packet::readOpaqueKeyFields(body, fields))
        return;
    ki->creation = fields.creation;
    if (fields.algorithm)
        ki->algorithm = *fields.algorithm;
    if (u8 wide[32]; qel::packet::wideKeyFingerprint(body, wide)) {
        std::memcpy(ki->keyID, wide, 8);
    } else if (fields.version == 4 && (tag == octet(Tag::PublicKey) || tag == octet(Tag::PublicSubkey))) {
        u8 fpr[20];
        qel::packet::qelKeyFingerprintV4(body.data(), body.size(), fpr);
        std::memcpy(ki->keyID, fpr + 12, 8);
    }
}

// A listed key kept from the secret ring whose packet holds this public key
// packet's body at its start: the first in the database's order.
QELKeyObject *secretTwin(QELKeyDB *db, const u8 *packet, std::size_t length)
{
    return qelKeptSecretTwin(db, qel::packet::packetBody(packet, length));
}

} // namespace

QELKeyObject *qelKeyDBAddOpaquePacket(QELKeyDB *db, QELKeyObject *parent, const u8 *packet, std::size_t length,
                                      bool fromSecretRing, QELStatus *outStatus, QELKeyObject *after)
{
    // It may bring a node back to life or change what it is.
    qelKeyDBTreeChanged(db);
    const u32 origin = QELKeyObjFlag_Opaque | (fromSecretRing ? QELKeyObjFlag_FromSecretRing : 0);
    const int tag = qel::packet::tagOf(packet[0]);
    const bool key = parent == nullptr && (tag == octet(Tag::SecretKey) || tag == octet(Tag::PublicKey));
    auto revive = [&](QELKeyObject *same) -> QELKeyObject * {
        if (qelKeyObjIsDeleted(same) && !qelKeyDBUndoKeep(same)) {
            *outStatus = db->lastError = QELError_OutOfMemory;
            return nullptr;
        }
        same->flags &= ~QELKeyObjFlag_Deleted;
        return same;
    };
    // Within a kept key block every packet stays, trust packets too, and so
    // does every kept block of a ring (a key block twice in a ring comes
    // back twice); an equal packet under a known parent is the same packet
    // read again.
    if (parent != nullptr && !qelKeyObjIsOpaque(parent) && tag != octet(Tag::Trust))
        if (QELKeyObject *same = qelKeyObjFindChildWith(parent, packet, length, origin))
            return revive(same);
    // The user IDs and subkeys of a kept key are listed as such, as GnuPG
    // lists them; like every kept packet they go back as read and serve
    // nothing.
    u32 childType = 0;
    if (parent != nullptr && qelKeyObjIsOpaque(parent) && qelKeyObjType(parent) == QELObjectType_Key) {
        if (tag == octet(Tag::UserID) || tag == octet(Tag::UserAttribute))
            childType = QELKeyObjFlag_UserID;
        else if (tag == octet(Tag::PublicSubkey) || tag == octet(Tag::SecretSubkey))
            childType = QELKeyObjFlag_SubKey;
    }
    QELMemPool mark = db->objectPool;
    QELKeyObject *node = qelKeyObjAlloc(db, parent == nullptr ? sizeof(QELKeyInfo)
                                                              : qelKeyObjInfoSize(qelKeyObjTypeOfFlags(childType)));
    // At the top level only key-shaped nodes may stand; one that is no key
    // is kept out of every walk as a placeholder is. The type comes first:
    // it says where the packet is stored.
    if (node != nullptr)
        node->flags = parent != nullptr ? origin | childType
                                        : QELKeyObjFlag_Key | origin | (key ? 0 : QELKeyObjFlag_Placeholder);
    if (node == nullptr || !storePacket(db, node, packet, length)) {
        qelMemPoolRelease(&db->objectPool, &mark);
        *outStatus = QELError_OutOfMemory;
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    }
    if (parent != nullptr) {
        if (qelKeyObjIsOpaque(parent))
            linkKeptChild(node, parent, after == parent || (after != nullptr && after->parent == parent) ? after : nullptr);
        else
            qelKeyObjLinkChild(node, parent);
        if (childType == QELKeyObjFlag_SubKey)
            describeOpaqueKey(node, packet, length);
        else if (childType == QELKeyObjFlag_UserID && tag == octet(Tag::UserAttribute))
            qelKeyObjUserIDInfo(node)->flags |= QELUserIDFlag_Attribute;
        return node;
    }
    if (key) {
        describeOpaqueKey(node, packet, length);
        // The public copy of a kept secret key is listed once: the secret
        // packet's body begins with the public packet's whole body, whatever
        // the algorithm. The copy stays, unlisted, to be written back.
        // A key whose ID is known is found by it (signatures it made name
        // it as their signer, and serve nothing either).
        static constexpr u8 kUnknownID[8] = {};
        QELKeyObject *listed = node;
        // Only a database over a secret ring can hold a twin.
        if (QELKeyObject *twin = fromSecretRing || db->secretFile == nullptr ? nullptr : secretTwin(db, packet, length)) {
            node->flags |= QELKeyObjFlag_Placeholder;
            std::memcpy(qelKeyObjKeyInfo(twin)->keyID, qelKeyObjKeyInfo(node)->keyID, 8);
            listed = twin;
        }
        qelKeyDBAppendKey(db, node);
        if (std::memcmp(qelKeyObjKeyInfo(listed)->keyID, kUnknownID, 8) != 0 &&
            qelKeyIDTreeInsert(listed, db) != QELError_NoErr) {
            *outStatus = QELError_OutOfMemory;
            db->lastError = QELError_OutOfMemory;
            return nullptr;
        }
        return node;
    }
    qelKeyDBAppendKey(db, node);
    return node;
}

QELKeyObject *qelKeyDBAddPacket(const u8 *packet, std::size_t length, QELKeyDB *db,
                                QELKeyObject *parent, bool versionMarking, QELStatus *outStatus)
{
    QELStatus ignored = 0;
    if (outStatus == nullptr)
        outStatus = &ignored;
    if (packet == nullptr || length == 0 || qel::packet::qelPacketHeaderSize(packet, length) > length)
        return nullptr;
    int tag = qel::packet::tagOf(packet[0]);
    QELKeyObject *node = nullptr;
    switch (tag) {
    case octet(Tag::Signature): node = qelKeyDBAddSignaturePacket(tag, packet, length, db, parent, outStatus); break;
    case octet(Tag::SecretKey):
    case octet(Tag::PublicKey):
    case octet(Tag::SecretSubkey):
    case octet(Tag::PublicSubkey):
        node = qelKeyDBAddKeyPacket(tag, packet, length, db, parent, versionMarking, outStatus);
        break;
    case octet(Tag::UserID): case octet(Tag::UserAttribute):
        node = qelKeyDBAddUserIDPacket(tag, packet, length, db, parent, outStatus);
        break;
    case octet(Tag::PrivateCRL): node = qelKeyDBAddCRLPacket(tag, packet, length, db, parent, outStatus); break;
    case -1: return nullptr;
    default: node = qelKeyDBAddOtherPacket(tag, packet, length, db, parent, outStatus); break;
    }
    return node;
}

void qelKeyDBMarkMadeFromCertificates(QELKeyDB *db)
{
    if (!qelKeyDBIsValid(db) || qelKeyDBIsRemote(db))
        return;
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        for (QELKeyObject *u = qelKeyObjIsLive(k) ? k->firstChild : nullptr; u != nullptr; u = u->next)
            for (QELKeyObject *s = qelKeyObjIsLive(u) ? u->firstChild : nullptr; s != nullptr; s = s->next)
                if (qelKeyObjIsLiveSignature(s) && qelKeyObjSigIsX509(s))
                    qelKeyObjSigInfo(s)->madeFromCertificate = QELSigMade_Yes;
}

namespace {

// The live key or subkey of the database with the fingerprint of `key` (a
// key of another database), or null; `outOfMemory` when a fingerprint
// could not be made, which answers nothing.
QELKeyObject *sameKeyIn(QELKeyDB *db, QELKeyObject *key, bool &outOfMemory)
{
    outOfMemory = false;
    if (db == nullptr || key == nullptr || !qelKeyObjIsLive(key) || qelKeyObjIsPlaceholder(key) ||
        !qelKeyObjIsKeyOrSubKey(key) || (key->flags & QELKeyObjFlag_NotLoaded))
        return nullptr;
    u8 want[20];
    const QELStatus n = qelKeyObjFingerprint(key, want);
    if (n != 20) {
        outOfMemory = n == QELError_OutOfMemory;
        return nullptr;
    }
    return qelKeyDBKeyWithIDAndFingerprint(db, qelKeyObjKeyInfo(key)->keyID, want, outOfMemory);
}

// What the source's check found of a certificate stands for the key that
// verified it there: here the key of its fingerprint. Where that key is
// not held, the certificate stands under its issuer's name entry, valid by
// no key held, and the step that copies it judges it with the keys held
// here (qelKeySigJudgeCertificatesAgain).
bool mergeCertificateState(QELKeyObject *source, QELKeyObject *target)
{
    auto larger = [](u8 a, u8 b) { return a > b ? a : b; };
    QELSigInfo *t = qelKeyObjSigInfo(target);
    const u8 held = qelSigHeldState(source);
    if (!(held & QELSigState_Valid) || qelSigIsValid(target)) {
        t->state = larger(held, t->state);
        return true;
    }
    bool outOfMemory = false;
    QELKeyObject *recordAs = sameKeyIn(qelKeyObjKeyDB(target), qelKeyObjSigInfo(source)->signer, outOfMemory);
    if (outOfMemory)
        return false;
    if (recordAs == nullptr || qelKeyObjType(recordAs) != QELObjectType_Key) {
        const QELStatus s = qelX509IssuerEntry(target, &recordAs);
        if (s == QELError_OutOfMemory)
            return false;
        if (s != QELError_NoErr) {
            // No issuer to stand under: nothing valid is carried.
            t->state = larger(u8(held & ~(QELSigState_Checked | QELSigState_Valid)), t->state);
            return true;
        }
    }
    if (!qelKeyObjMoveSigner(target, recordAs))
        return false;
    t->state = larger(held, t->state);
    return true;
}

} // namespace

bool qelKeyObjMergeState(QELKeyObject *source, QELKeyObject *target)
{
    // A step under way puts the target back if it fails (and the user IDs
    // whose primary mark a signature's merge may clear).
    if (!qelKeyDBUndoKeep(target))
        return false;
    auto larger = [](u8 a, u8 b) { return a > b ? a : b; };
    switch (qelKeyObjType(target)) {
    case QELObjectType_UserID: {
        QELUserIDInfo *s = qelKeyObjUserIDInfo(source), *t = qelKeyObjUserIDInfo(target);
        u8 low = larger(s->nameTrust & QELNameTrust_Mask, t->nameTrust & QELNameTrust_Mask);
        t->nameTrust = u8(((s->nameTrust | t->nameTrust) & (QELNameTrust_Primary | QELNameTrust_Recheck)) | low);
        auto mergeUndefined = [](u8 src, u8 tgt) -> u8 {
            if (tgt == 253) return src;
            if (src == 253) return tgt;
            return src > tgt ? src : tgt;
        };
        t->validity = mergeUndefined(s->validity, t->validity);
        t->ownerTrust = mergeUndefined(s->ownerTrust, t->ownerTrust);
        t->confidence = s->confidence > t->confidence ? s->confidence : t->confidence;
        break;
    }
    case QELObjectType_CRL: {
        // Valid for another key of its CA there, it carries what the key it
        // is held under found: the check here finds its signer again.
        const u8 held = qelCRLHeldState(source);
        qelKeyObjCRLInfo(target)->state = larger(held, qelKeyObjCRLInfo(target)->state);
        break;
    }
    case QELObjectType_Other:
        qelKeyObjOtherInfo(target)->trust = larger(qelKeyObjOtherInfo(source)->trust, qelKeyObjOtherInfo(target)->trust);
        break;
    case QELObjectType_Signature: {
        const QELSigInfo *s = qelKeyObjSigInfo(source);
        QELSigInfo *t = qelKeyObjSigInfo(target);
        QELKeyObject *top = qelKeyObjTopKey(target);
        if (qelSigIsValid(source) && !qelSigIsValid(target) && qelSigMarksPrimary(target) && top != nullptr &&
            t->signer == top)
            for (QELKeyObject *c = top->firstChild; c; c = c->next)
                if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_UserID) {
                    if (!qelKeyDBUndoKeep(c))
                        return false;
                    qelKeyObjUserIDInfo(c)->nameTrust &= u8(~QELNameTrust_Primary);
                }
        if (qelKeyObjSigIsX509(target)) {
            if (!mergeCertificateState(source, target))
                return false;
            // Whether the certificate makes its key, user ID and signature
            // is the same of the same packets here.
            if (t->madeFromCertificate == QELSigMade_Unknown)
                t->madeFromCertificate = s->madeFromCertificate;
            break;
        }
        // What the source's check found stands for the key that made the
        // signature there: here the key of that fingerprint, which it is
        // recorded under unless a stranger holding its key ID came first;
        // where none is held here, for nothing.
        if (qelSigIsValid(source) && !qelSigIsValid(target)) {
            bool outOfMemory = false;
            QELKeyObject *same = sameKeyIn(qelKeyObjKeyDB(target), s->signer, outOfMemory);
            if (outOfMemory)
                return false; // what the source found would be lost, not carried
            if (same != nullptr) {
                if (!qelKeyObjMoveSigner(target, same))
                    return false;
            } else if (t->signer != nullptr && !qelKeyObjIsPlaceholder(t->signer) && t->signer != s->signer)
                break;
        }
        // What a check beside another database alone found stays there.
        u8 held = qelSigHeldState(source);
        // Found not valid there, it was checked with the keys that database
        // holds: under another key of its ID here (a stranger took the ID
        // there, the signer is held here) that check tells nothing, and it
        // is checked again here.
        if ((held & (QELSigState_Checked | QELSigState_Valid)) == QELSigState_Checked) {
            bool outOfMemory = false;
            QELKeyObject *same = sameKeyIn(qelKeyObjKeyDB(target), s->signer, outOfMemory);
            if (outOfMemory)
                return false;
            if (same == nullptr || same != t->signer)
                held = u8(held & ~QELSigState_Checked);
        }
        t->state = larger(held, t->state);
        break;
    }
    default: {
        QELKeyInfo *s = qelKeyObjKeyInfo(source), *t = qelKeyObjKeyInfo(target);
        t->trust = larger(s->trust, t->trust);
        if (s->validityDays > t->validityDays ||
            (s->validityDays == t->validityDays && s->validitySeconds > t->validitySeconds)) {
            t->validityDays = s->validityDays;
            t->validitySeconds = s->validitySeconds;
        }
        if (s->infoFlags & QELKeyInfo_OnToken) {
            t->infoFlags |= QELKeyInfo_OnToken;
            t->tokenSlot = s->tokenSlot;
        }
        break;
    }
    }
    return true;
}

// ---- rebuild from the service's key tree ----------------------------------------------------------

namespace {

struct TreeReader {
    const std::uint64_t *words;
    std::size_t count;
    std::size_t pos = 0;
    bool next(std::uint64_t &out)
    {
        if (pos >= count)
            return false;
        out = words[pos++];
        return true;
    }
};

constexpr int kMaxTreeDepth = 3; // key, child, grandchild

QELStatus mergeEntries(QELKeyDB *db, QELKeyObject *parent, TreeReader &r, std::uint64_t entries,
                       bool allNew, bool refresh, int depth)
{
    if (depth >= kMaxTreeDepth)
        return QELError_BadPacketFormat;
    QELKeyObject *previous = nullptr;
    for (std::uint64_t e = 0; e < entries; ++e) {
        std::uint64_t ref = 0, flagWord = 0;
        if (!r.next(ref) || !r.next(flagWord))
            return QELError_BadPacketFormat;
        u32 flags = u32(flagWord);
        QELKeyObject *node = nullptr;
        void *found = nullptr;
        if (!allNew && qelAVLFind(db->objectIDMap, std::int64_t(ref), &found) == QELError_NoErr)
            node = static_cast<QELKeyObject *>(found);
        if (node != nullptr) {
            // A node met again under itself would make a cycle.
            for (auto *a = parent; a != nullptr; a = qelKeyObjIsKeyDBRecord(a->parent) ? nullptr : static_cast<QELKeyObject *>(a->parent))
                if (a == node)
                    return QELError_BadPacketFormat;
            if (node == previous)
                return QELError_BadPacketFormat;
            if (parent != nullptr) {
                if (qelKeyObjIsKeyDBRecord(node->parent))
                    qelKeyDBUnlinkKey(db, node);
                else
                    qelKeyObjUnlinkChild(node);
                qelChildIndexForget(parent);
                QELKeyObject **slot = previous ? &previous->next : &parent->firstChild;
                node->next = *slot;
                *slot = node;
                node->parent = parent;
            }
            node->flags = (node->flags & 0x1FFFFFC0u) | (flags & 0xE000003Fu);
            int t = qelKeyObjType(node);
            if (t == QELObjectType_Key || t == QELObjectType_SubKey)
                qelKeyObjMarkNotLoaded(node, refresh);
        } else {
            node = qelKeyObjAlloc(db, qelKeyObjInfoSize(qelKeyObjTypeOfFlags(flags)));
            if (node == nullptr)
                return QELError_OutOfMemory;
            node->flags = flags | QELKeyObjFlag_NotLoaded;
            node->info = reinterpret_cast<void *>(static_cast<std::uintptr_t>(ref));
            if (qelKeyObjTypeOfFlags(flags) == QELObjectType_Key && parent == nullptr)
                qelKeyDBAppendKey(db, node);
            else if (parent != nullptr)
                qelKeyObjLinkChild(node, parent);
            else
                return QELError_BadPacketFormat;
            QELStatus s = qelAVLInsert(db->objectIDMap, std::int64_t(ref), node);
            if (s != QELError_NoErr)
                return s == QELError_ItemAlreadyExists ? QELError_BadPacketFormat : QELError_OutOfMemory;
        }
        previous = node;
        if (qelKeyObjTypeOfFlags(flags) != QELObjectType_Signature) {
            std::uint64_t children = 0;
            if (!r.next(children) || children > (r.count - r.pos) / 2)
                return QELError_BadPacketFormat;
            QELStatus s = mergeEntries(db, node, r, children, allNew, refresh, depth + 1);
            if (s != QELError_NoErr)
                return s;
        }
    }
    return QELError_NoErr;
}

} // namespace

QELStatus qelKeyDBMergeKeyTree(QELKeyDB *db, QELKeyObject *parent, const std::uint64_t *array,
                               std::size_t words, std::uint32_t count, bool allNew, bool refresh)
{
    if (!qelKeyDBIsValid(db) || (array == nullptr && words != 0))
        return QELError_BadParams;
    if (db->objectIDMap == nullptr)
        return QELError_BadParams;
    // The service's flags replace the nodes': kept keys may come back.
    qelKeptTwinIndexForget(db);
    TreeReader r{array, words};
    int depth = parent == nullptr ? 0 : qelKeyObjType(parent) == QELObjectType_Key ? 1 : 2;
    QELStatus s = mergeEntries(db, parent, r, count, allNew, refresh, depth);
    qelKeyDBMarkChanged(db, true);
    return s;
}

