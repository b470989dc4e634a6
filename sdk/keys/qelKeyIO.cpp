// Key-ring reading and the packet writers of the key code.
#include "qelKeyIOInternal.h"

#include "qelContextInternal.h"
#include "qelFileObjectInternal.h"
#include "qelHelpers.h"
#include "qelKeyCRLSignerInternal.h"
#include "qelKeyChildIndexInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyGenParamsInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelMemoryInternal.h"
#include "qelPacketBuilderInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSigItemInternal.h"
#include "qelSigPacketReaderInternal.h"
#include "qelSigSpecInternal.h"
#include "qelSubpacketInternal.h"
#include "qelTrustPropInternal.h"
#include "qelWipe.h"
#include "qelX509SignerInternal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <unordered_map>
#include <optional>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::SubpacketType;

namespace {

constexpr std::int64_t kLargeRing = std::int64_t(1) << 20;
constexpr std::uint32_t kLargeRingChunk = (std::uint32_t(2) << 20) - QELMemBlockHeaderSize;

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using qel::packet::OldLength;
using qel::packet::PacketBuilder;
using qel::packet::Tag;
using qel::packet::octet;

// The first octets of the packets the key code writes: old format with the
// length type the writer starts from (it widens it as the body needs), but
// user attributes and CRLs, which have no old-format tag.
constexpr u8 kSignatureOctet = qel::packet::oldFormatOctet(Tag::Signature, OldLength::TwoOctets);
constexpr u8 kUserIDOctet = qel::packet::oldFormatOctet(Tag::UserID, OldLength::OneOctet);
constexpr u8 kUserAttributeOctet = qel::packet::newFormatOctet(Tag::UserAttribute);
constexpr u8 kCRLOctet = qel::packet::newFormatOctet(Tag::PrivateCRL);
constexpr u8 keyOctet(Tag tag) { return qel::packet::oldFormatOctet(tag, OldLength::TwoOctets); }

bool isSecretKeyTag(int tag) { return tag == octet(Tag::SecretKey) || tag == octet(Tag::SecretSubkey); }

// Trust packets restore the computed state of the object before them. The
// keys and subkeys a valid self-signature was read for are noted in
// `signedKeys`, for their expiry to be chosen when their key is done.
void applyTrust(QELKeyDB *db, QELKeyObject *node, const u8 *body, std::size_t n,
                std::vector<QELKeyObject *> &signedKeys, QELX509SignerNotes &signers)
{
    if (n == 0)
        return;
    u8 t = body[0];
    switch (qelKeyObjType(node)) {
    case QELObjectType_UserID: {
        QELSettings *settings = qelContextGetSettings(db->context);
        QELUserIDInfo *ui = qelKeyObjUserIDInfo(node);
        u8 validity = (t & 3) == 3 ? qelTrustCompleteValue(settings)
                      : (t & 3) == 2 ? qelTrustMarginalValue(settings) : 0;
        QELKeyObject *key = qelKeyObjTopKey(node);
        u8 value = qelTrustLevelToValue(settings, key ? qelKeyObjOwnerTrustLevel(key) : 0);
        if (n > 1) validity = body[1];
        if (n > 2) value = body[2];
        ui->nameTrust = t;
        ui->validity = validity;
        ui->ownerTrust = value;
        ui->confidence = validity < 253 ? std::uint16_t(validity * 64) : validity == 255 ? 0xFFFF : 0;
        break;
    }
    case QELObjectType_CRL: qelKeyObjCRLInfo(node)->state = qelCRLStateFromTrust(node, body, n, signers); break;
    case QELObjectType_Other: qelKeyObjOtherInfo(node)->trust = t; break;
    case QELObjectType_Key:
        // The level (and axiomatic mark) kept across a retirement follows
        // the trust byte; rings written before it have none.
        qelKeyObjKeyInfo(node)->keptLevel = n > 1 ? body[1] : 0;
        [[fallthrough]];
    case QELObjectType_SubKey: qelKeyObjKeyInfo(node)->trust = t; break;
    case QELObjectType_Signature: {
        // A revocation is checked again whatever its trust byte says: a
        // stale or altered ring must not unsay it (or say it for a forged
        // one). Revocations are few, so this stays cheap.
        if (qel::packet::isRevocation(qelKeyObjSigInfo(node)->type))
            t = u8(t & ~(QELSigState_Checked | QELSigState_Valid));
        // One found valid is valid by the key its trust packet names (one
        // named by a key ID another key held shares), else by the key its
        // fingerprint names where it is filed under another or under a
        // placeholder (that key may come later in the ring, after a
        // look-alike of its ID): looked up once the ring is read, as a key
        // of the ID read after it would otherwise leave it unchecked. Nor
        // is one that names neither, where another key of the ID is held:
        // which of them verified it is not written.
        if (!qelKeyObjSigIsX509(node)) {
            const bool fits = qelKeySigStateFitsSigner(node);
            const QELKeyObject *filed = qelKeyObjSigInfo(node)->signer;
            const bool unsettled = filed != nullptr && (qelKeyObjIsPlaceholder(filed) ||
                                                        (filed->flags & QELKeyObjFlag_NotLoaded) != 0);
            const bool noted = (t & QELSigState_Valid) &&
                               (qelX509NoteTrustSigner(node, body, n, signers) ||
                                ((!fits || unsettled) && qelKeySigNoteNamedSigner(node, signers)));
            if (noted)
                signers.back().state = t;
            else if (!fits)
                t = u8(t & ~(QELSigState_Checked | QELSigState_Valid));
        }
        // A certificate is valid by the key the packet names, looked up
        // once the ring is read.
        if (qelKeyObjSigIsX509(node))
            t = qelX509SignerFromTrust(node, t, body, n, signers);
        qelKeyObjSigInfo(node)->state = t;
        if ((t & 0x40) == 0 || (t & 0x10) != 0 || !qelSigIsSelfSig(node))
            break;
        // The newest valid self-signature decides the expiry, chosen once
        // the key's children are all read (a walk of them per signature
        // would make a ring of a key with many user IDs cost their square).
        for (QELKeyObject *p = static_cast<QELKeyObject *>(node->parent); qelKeyObjIsValid(p);
             p = static_cast<QELKeyObject *>(p->parent)) {
            int type = qelKeyObjType(p);
            if (type == QELObjectType_Key || type == QELObjectType_SubKey) {
                try {
                    if (signedKeys.empty() || signedKeys.back() != p)
                        signedKeys.push_back(p);
                } catch (const std::bad_alloc &) {
                    qelKeySigUpdateValidity(p); // chosen now, from what is read so far
                }
                break;
            }
        }
        break;
    }
    default: break;
    }
}

// The trust clock a key's trust packet records after its trust octet and
// kept level (kQELRingClockMark), if it records one.
std::optional<u32> recordedClock(std::span<const u8> body)
{
    qel::ByteCursor cursor(body);
    u8 trust = 0, kept = 0, mark = 0;
    u32 at = 0;
    if (!cursor.u8(trust) || !cursor.u8(kept) || !cursor.u8(mark) || mark != kQELRingClockMark || !cursor.be32(at))
        return std::nullopt;
    return at;
}

// A read that gives its input back as it goes is one for memory: once the
// rest of the input, at the rate the read so far filled the pool, no longer
// fills a huge page, the pool's next chunk is cut to that need (with room to
// spare) instead of a whole huge page, which is resident from its first use.
void fitNextChunk(QELMemPool &pool, std::uint64_t usedBefore, std::int64_t at, std::int64_t end)
{
    if (at <= 0 || end <= at)
        return;
    const std::uint64_t held = std::uint64_t(pool.total) - pool.bytesLeft;
    const double used = held > usedBefore ? double(held - usedBefore) : 0.0;
    const double need = used / double(at) * double(end - at) * 1.125 + 65536;
    pool.chunkSize = need >= double(kLargeRingChunk)
                         ? kLargeRingChunk
                         : std::max(QELMemPoolChunkSize, std::uint32_t(need) & ~std::uint32_t(0xFFFF));
}

} // namespace

void qelKeyDBPoolForLargeStep(QELKeyDB *db, std::uint64_t used)
{
    if (used >= u64(kLargeRing) && db->objectPool.chunkSize < kLargeRingChunk)
        db->objectPool.chunkSize = kLargeRingChunk;
}

QELStatus qelKeyRingRead(QELKeyDB *db, QELFileObject *file, bool trusted, const QELKeyRingPassed *passed)
{
    std::int64_t inputEnd = qel::packet::inputEndOffset(file);
    // A large ring fills its objects' pool in chunks that, with the block
    // header, are 2 MiB: the memory manager maps those on huge pages, which
    // spares most of the page faults of filling them.
    const bool large = inputEnd >= kLargeRing && db->objectPool.chunkSize <= kLargeRingChunk;
    if (large)
        db->objectPool.chunkSize = kLargeRingChunk;
    const std::uint64_t usedBefore = std::uint64_t(db->objectPool.total) - db->objectPool.bytesLeft;
    // The key-ID index sized once for the keys such a ring typically holds
    // (a key or subkey with its binding takes some 384 octets): sized for
    // the fewest octets a key can take, its two tables would stand at twice
    // what they need beside the keys. A ring of smaller keys grows them
    // once or twice, and so it does when this fails.
    if (inputEnd > 0)
        static_cast<void>(qelKeyIDIndexReserve(db, std::size_t(std::min<std::int64_t>(inputEnd / 384, 1 << 20))));
    const bool fromSecretRing = db->secretFile != nullptr && file == db->secretFile;
    // A key flooded with children costs a walk of them per child without it.
    const QELChildIndexScope childIndex(db);

    QELContext *context = db->context;
    u8 *buffer = nullptr;
    std::size_t capacity = 0;
    QELStatus status = QELError_NoErr;
    // The current key, the node signatures attach to, and the node a trust
    // packet speaks for. A key block the builders cannot use is kept whole
    // under `kept`, as read.
    QELKeyObject *key = nullptr, *target = nullptr, *last = nullptr, *kept = nullptr;
    // A user ID read, until the trust packet that gives its validity.
    QELKeyObject *awaitingTrust = nullptr;
    // The keys and subkeys whose expiry a valid self-signature of the
    // current key speaks for: chosen once that key is read whole.
    std::vector<QELKeyObject *> signedKeys;
    // The certificates whose trust packets name the key that verified them.
    QELX509SignerNotes signers;
    // The clock a public ring's trust packets were worked out at, which
    // each key's trust packet records: the ring records one where every key
    // read does (one written again by an earlier writer records none).
    struct {
        std::size_t keys = 0, recorded = 0;
        std::uint32_t earliest = 0;
        bool current = false; // the current key's recorded
    } clock;
    const bool dated = trusted && !fromSecretRing;
    auto finishKey = [&] {
        std::sort(signedKeys.begin(), signedKeys.end());
        signedKeys.erase(std::unique(signedKeys.begin(), signedKeys.end()), signedKeys.end());
        for (QELKeyObject *k : signedKeys)
            qelKeySigUpdateValidity(k);
        signedKeys.clear();
        return key != nullptr ? qelKeyRingFinishKey(key) : QELError_NoErr;
    };
    for (;;) {
        u64 total = 0, firstChunk = 0;
        std::int64_t at = 0;
        int tag = qel::packet::qelPacketReadHeader(file, &total, &firstChunk, passed != nullptr ? &at : nullptr,
                                                   QELPacketMaxBody, inputEnd);
        if (passed != nullptr && tag > 0) {
            passed->passed(passed->userValue, at);
            if (large)
                fitNextChunk(db->objectPool, usedBefore, at, inputEnd);
        }
        if (tag <= 0) {
            status = tag; // 0 at a clean end
            break;
        }
        u8 firstOctet = u8(tag);
        std::size_t need = PacketBuilder::packetSize(firstOctet, total);
        if (need == 0) {
            status = QELError_BadPacketFormat;
            break;
        }
        if (need > capacity) {
            void *grown = buffer;
            if (qelContextMemRealloc(context, &grown, need, 0) != QELError_NoErr) {
                status = QELError_OutOfMemory;
                break;
            }
            buffer = static_cast<u8 *>(grown);
            capacity = need;
        }
        // The header is written again with its first octet: the same octets
        // for the lengths rings hold; partial lengths are joined.
        PacketBuilder read({buffer, need});
        status = read.packet(firstOctet, std::size_t(total), [&](u8 *body) {
            return qel::packet::qelPacketReadBody(body, total, firstChunk, file) == total ? QELError_NoErr : QELError_EOF;
        });
        if (status != QELError_NoErr)
            break;
        std::size_t length = read.size();
        QELStatus built = QELError_NoErr;
        auto keep = [&](QELKeyObject *parent) {
            return qelKeyDBAddOpaquePacket(db, parent, buffer, length, fromSecretRing, &built);
        };
        // A packet the builders do not take is kept where it stands.
        auto add = [&](QELKeyObject *parent) {
            if (qelKeyObjIsOpaque(parent))
                return keep(parent);
            QELKeyObject *node = qelKeyDBAddPacket(buffer, length, db, parent, trusted, &built);
            return node != nullptr || built != QELError_NoErr ? node : keep(parent);
        };
        const int t = qel::packet::tagOf(firstOctet);
        if (t == octet(Tag::Trust) && last != nullptr && last == awaitingTrust) {
            awaitingTrust = nullptr;
        } else if (awaitingTrust != nullptr) {
            db->readWithoutTrust = 1;
            awaitingTrust = nullptr;
        }
        if (t == octet(Tag::SecretKey) || t == octet(Tag::PublicKey)) {
            if (QELStatus finished = finishKey(); finished != QELError_NoErr) {
                status = finished;
                break;
            }
            key = qelKeyDBAddPacket(buffer, length, db, nullptr, trusted, &built);
            kept = nullptr;
            if (key != nullptr && qelKeyObjType(key) != QELObjectType_Key)
                key = nullptr;
            clock.keys += key != nullptr;
            clock.current = false;
            if (key == nullptr && built == QELError_NoErr)
                kept = keep(nullptr);
            target = last = key != nullptr ? key : kept;
        } else if (kept != nullptr) {
            last = keep(kept);
        } else if (key == nullptr) {
            // Before the first key: kept at the top level, in its place.
            last = keep(nullptr);
        } else {
            switch (t) {
            case octet(Tag::SecretSubkey):
            case octet(Tag::UserID):
            case octet(Tag::PublicSubkey):
            case octet(Tag::UserAttribute):
                last = target = add(key);
                if (last != nullptr && !qelKeyObjIsOpaque(last) && qelKeyObjType(last) == QELObjectType_UserID)
                    awaitingTrust = last;
                break;
            case octet(Tag::PrivateCRL):
                if (!qelKeyObjIsOpaque(target) && qelKeyObjType(target) != QELObjectType_SubKey)
                    target = key;
                last = add(target);
                break;
            case octet(Tag::Signature): {
                // A key revocation or direct-key signature read after the
                // key's user IDs or subkeys (a revocation certificate
                // appended to its key, as `cat key rev` makes it, or a
                // direct-key signature sent after the key's block) speaks
                // of the key: it goes in place, as gpg puts it.
                const u8 sigType = qelSigPacketType(buffer + (length - std::size_t(total)), std::size_t(total));
                if (!qelKeyObjIsOpaque(target) && target != key &&
                    (sigType == octet(SigType::KeyRevocation) || sigType == octet(SigType::DirectKey)))
                    last = add(key);
                else
                    last = add(target);
                break;
            }
            case octet(Tag::Trust):
                if (qelKeyObjIsOpaque(last))
                    last = keep(qelKeyObjIsKeyDBRecord(last->parent) ? nullptr
                                                                    : static_cast<QELKeyObject *>(last->parent));
                else if (trusted && last != nullptr) {
                    const u8 *body = buffer + (length - std::size_t(total));
                    applyTrust(db, last, body, std::size_t(total), signedKeys, signers);
                    if (dated && last == key && !clock.current)
                        if (const auto at = recordedClock({body, std::size_t(total)})) {
                            clock.earliest = clock.recorded == 0 ? *at : std::min(clock.earliest, *at);
                            ++clock.recorded;
                            clock.current = true;
                        }
                }
                break;
            default:
                last = add(target);
                break;
            }
        }
        if (built != QELError_NoErr) {
            status = built;
            break;
        }
        // A secret key or subkey read from the public ring (parsed, or kept
        // as read) goes back there whole where the database has no secret
        // ring to take it.
        if (!fromSecretRing && isSecretKeyTag(t) && last != nullptr &&
            (qelKeyObjIsOpaque(last) || (qelKeyObjIsKeyOrSubKey(last) && qelKeyObjIsSecret(last))))
            last->flags |= QELKeyObjFlag_SecretInPublicRing;
    }
    if (buffer != nullptr)
        static_cast<void>(qelContextMemFree(context, buffer)); // our own block
    if (QELStatus settled = qelX509SettleSigners(signers); settled != QELError_NoErr && status == QELError_NoErr)
        status = settled;
    if (QELStatus settled = qelKeySigSettleVerifiers(signers); settled != QELError_NoErr && status == QELError_NoErr)
        status = settled;
    // Trust packets taken as read, or none read: validities are unknown.
    if (awaitingTrust != nullptr || !trusted)
        db->readWithoutTrust = 1;
    if (dated)
        db->trustClock.store(clock.keys != 0 && clock.recorded == clock.keys ? clock.earliest : 0,
                             std::memory_order_release);
    if (QELStatus finished = finishKey(); finished != QELError_NoErr && status == QELError_NoErr)
        status = finished;
    if (large)
        db->objectPool.chunkSize = kLargeRingChunk; // the last chunk's fit was for this read alone
    return status;
}

QELStatus qelKeyPlaceSubkeyRevocations(QELKeyObject *key)
{
    if (!qelKeyObjIsLive(key) || qelKeyObjType(key) != QELObjectType_Key || qelKeyObjIsOpaque(key))
        return QELError_NoErr;
    QELKeyDB *db = qelKeyObjKeyDB(key);
    std::size_t subkeys = 0;
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next)
        subkeys += qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_SubKey && !qelKeyObjIsOpaque(c);
    if (subkeys == 0)
        return QELError_NoErr;
    // One standing under the key itself (a block that brought it before any
    // subkey, or alone after the key packet) counts for nothing there, yet
    // a ring written with it there reads as the subkey's revocation in gpg,
    // which takes it to its subkey: the key is walked first, then its parts.
    for (QELKeyObject *c = key; c != nullptr; c = c == key ? key->firstChild : c->next) {
        const int type = qelKeyObjIsLive(c) && !qelKeyObjIsOpaque(c) ? qelKeyObjType(c) : QELObjectType_Other;
        if (type != QELObjectType_SubKey && type != QELObjectType_UserID && type != QELObjectType_Key)
            continue;
        for (QELKeyObject *sig = c->firstChild, *next = nullptr; sig != nullptr; sig = next) {
            next = sig->next;
            if (!qelKeyObjIsLiveSignature(sig) || qelSigType(sig) != octet(SigType::SubkeyRevocation) ||
                qelSigSigner(sig) != key)
                continue;
            if (type == QELObjectType_SubKey) {
                if (subkeys == 1)
                    continue;
                // The state tells, but memory running out tells nothing:
                // the revocation would stay where it counts for nothing.
                if (!qelSigIsChecked(sig))
                    if (qelKeySigCheckOne(db, sig, nullptr, false, false, nullptr, nullptr, nullptr) ==
                        QELError_OutOfMemory)
                        return QELError_OutOfMemory;
                if (!qelSigIsCheckedInvalid(sig))
                    continue;
            }
            for (QELKeyObject *sub = key->firstChild; sub != nullptr; sub = sub->next) {
                if (sub == c || !qelKeyObjIsLive(sub) || qelKeyObjType(sub) != QELObjectType_SubKey ||
                    qelKeyObjIsOpaque(sub))
                    continue;
                const std::int32_t verifies = qelKeySigVerifiesOver(sig, sub);
                if (verifies == QELError_OutOfMemory)
                    return QELError_OutOfMemory;
                if (verifies != 1)
                    continue;
                // Moved as a new node beside the old one taken out, so that
                // a step under way that fails puts both back.
                std::size_t length = 0;
                const u8 *packet = qelKeyObjRawPacket(sig, &length);
                QELStatus s = QELError_NoErr;
                QELKeyObject *moved = packet != nullptr ? qelKeyDBAddPacket(packet, length, db, sub, false, &s) : nullptr;
                if (moved != nullptr && !qelKeyDBUndoKeep(moved))
                    return QELError_OutOfMemory;
                if (moved == nullptr && s == QELError_OutOfMemory)
                    return s;
                if (moved == nullptr)
                    break; // stays where it stood, counting for nothing
                // Verified over it just now.
                qelKeyObjSigInfo(moved)->state =
                    u8((qelKeyObjSigInfo(moved)->state & 0x9F) | QELSigState_Checked | QELSigState_Valid);
                static_cast<void>(qelKeyObjMarkDeleted(sig)); // kept first: 0, or it stays beside
                qelKeyDBMarkTrustStale(db, key);
                break;
            }
        }
    }
    return QELError_NoErr;
}

QELStatus qelKeyRingFinishKey(QELKeyObject *key)
{
    if (!qelKeyObjIsLive(key) || qelKeyObjType(key) != QELObjectType_Key)
        return QELError_NoErr;
    // A key revocation by another key stays as it came, whatever it says:
    // one its designated revoker made counts once it verifies, and one
    // that does not verify (damaged, forged, or by a key never designated)
    // counts for nothing, but is what the user stored all the same. Its
    // designation may come with a later copy, and a ring read again must
    // hold what was held when it was written.
    return qelKeyPlaceSubkeyRevocations(key);
}

std::size_t qelKeyDBPlaceLoneSignatures(QELKeyDB *db, std::span<QELKeyDB *const> holders, QELStatus *outStatus)
{
    *outStatus = QELError_NoErr;
    std::size_t unmatched = 0;
    // A designated revoker's revocation finds its revoker in any of the
    // databases, this one too (read earlier in the input).
    std::optional<QELLonePlacement> placement;
    try {
        std::vector<QELKeyDB *> revokerHolders(holders.begin(), holders.end());
        revokerHolders.push_back(db);
        placement.emplace(std::move(revokerHolders));
    } catch (const std::bad_alloc &) {
        *outStatus = QELError_OutOfMemory;
        return unmatched;
    }
    QELKeyObject *const end = db->lastKey; // copies are appended behind it
    for (QELKeyObject *n = db->firstKey; n != nullptr; n = n == end ? nullptr : n->next) {
        std::size_t length = 0;
        const u8 *packet = qelKeyObjIsOpaque(n) && qelKeyObjIsPlaceholder(n) && !qelKeyObjIsDeleted(n)
                               ? qelKeyObjRawPacket(n, &length)
                               : nullptr;
        if (packet == nullptr || length == 0 || qel::packet::tagOf(packet[0]) != octet(Tag::Signature))
            continue;
        const std::span<const u8> body = qel::packet::packetBody(packet, length);
        const u8 type = qelSigPacketType(body.data(), body.size());
        if (type != octet(SigType::KeyRevocation) && type != octet(SigType::SubkeyRevocation) &&
            type != octet(SigType::DirectKey))
            continue;
        QELKeyObject *target = nullptr;
        for (QELKeyDB *holder : holders)
            if (holder != nullptr && holder != db &&
                (target = qelKeySigLoneSignatureTarget(holder, packet, length, *placement)))
                break;
        if (placement->failure != QELError_NoErr) {
            *outStatus = placement->failure;
            return unmatched;
        }
        if (target == nullptr) {
            ++unmatched;
        } else {
            // The public packets of the key (and the subkey) it was made
            // over with the signature under them: a merge takes them all to
            // the key wherever it is held.
            QELStatus s = QELError_NoErr;
            QELKeyObject *copy = nullptr;
            for (QELKeyObject *part : {qelKeyObjTopKey(target), target}) {
                std::size_t publicLength = 0;
                u8 *publicForm = qelKeyObjPublicPacket(part, &publicLength);
                if (publicForm == nullptr) {
                    *outStatus = QELError_OutOfMemory;
                    return unmatched;
                }
                QELKeyObject *parent = copy;
                copy = qelKeyDBAddPacket(publicForm, publicLength, db, parent, false, &s);
                static_cast<void>(qelContextMemFree(qelKeyObjContext(part), publicForm)); // our own block
                if (copy == nullptr || part == target)
                    break;
            }
            QELKeyObject *sig = copy != nullptr ? qelKeyDBAddPacket(packet, length, db, copy, false, &s) : nullptr;
            if (sig == nullptr) {
                *outStatus = s != QELError_NoErr ? s : QELError_OutOfMemory;
                return unmatched;
            }
        }
        // Placed, or made over nothing held: not kept at the top.
        static_cast<void>(qelKeyObjMarkDeleted(n)); // always 0
    }
    return unmatched;
}

QELKeyObject *qelKeyDBAddPacketBody(QELKeyDB *db, QELKeyObject *parent, u8 first, const u8 *body,
                                    std::size_t length)
{
    const std::size_t size = PacketBuilder::packetSize(first, length);
    if (size == 0 || size > QELPacketMaxWritten) {
        db->lastError = QELError_PacketTooLarge;
        return nullptr;
    }
    auto *packet = static_cast<u8 *>(qelContextMemAlloc(db->context, size, 0));
    if (packet == nullptr) {
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    }
    PacketBuilder b({packet, size});
    static_cast<void>(b.packet(first, length, [&](u8 *to) { // sized above
        if (length)
            std::memcpy(to, body, length);
        return QELError_NoErr;
    }));
    QELStatus status = 0;
    QELKeyObject *node = qelKeyDBAddPacket(packet, size, db, parent, true, &status);
    static_cast<void>(qelContextMemFree(db->context, packet)); // our own block
    // An edit's signature or user ID: validities are worked out again.
    if (node != nullptr)
        qelKeyDBMarkTrustStale(db, node);
    return node;
}

QELKeyObject *qelKeyDBAddSignatureBody(QELKeyDB *db, QELKeyObject *parent, const u8 *body,
                                       std::size_t length)
{
    return qelKeyDBAddPacketBody(db, parent, kSignatureOctet, body, length);
}

QELKeyObject *qelKeyDBAddUserIDBody(QELKeyDB *db, QELKeyObject *parent, const u8 *body,
                                    std::size_t length)
{
    return qelKeyDBAddPacketBody(db, parent, kUserIDOctet, body, length);
}

QELKeyObject *qelKeyDBAddCRLBody(QELKeyDB *db, QELKeyObject *parent, const u8 *body,
                                 std::size_t length)
{
    return qelKeyDBAddPacketBody(db, parent, kCRLOctet, body, length);
}

QELKeyObject *qelKeyDBAddUserAttribute(QELKeyDB *db, QELKeyObject *parent, u8 type, const u8 *data,
                                       std::size_t length)
{
    if (u64(length) + 6 > QELPacketMaxWritten) {
        db->lastError = QELError_PacketTooLarge;
        return nullptr;
    }
    auto *body = static_cast<u8 *>(qelContextMemAlloc(db->context, length + 6, 0));
    if (body == nullptr) {
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    }
    const std::size_t header = qel::packet::writeSubpacketLength(body, u32(length + 1), qel::packet::SubpacketLengthForm::FiveOctets);
    body[header] = type;
    if (length)
        std::memcpy(body + header + 1, data, length);
    QELKeyObject *node = qelKeyDBAddPacketBody(db, parent, kUserAttributeOctet, body, length + 6);
    static_cast<void>(qelContextMemFree(db->context, body)); // our own block
    return node;
}

QELKeyObject *qelKeyAddUserIDPacket(QELKeyObject *key, const u8 *text, std::size_t length)
{
    if (!qelKeyObjIsKey(key) || (text == nullptr && length != 0))
        return nullptr;
    return qelKeyDBAddUserIDBody(qelKeyObjKeyDB(key), key, text, length);
}

QELKeyObject *qelKeyAddUserAttributePacket(QELKeyObject *key, u8 type, const u8 *data, std::size_t length)
{
    if (!qelKeyObjIsKey(key) || (data == nullptr && length != 0))
        return nullptr;
    return qelKeyDBAddUserAttribute(qelKeyObjKeyDB(key), key, type, data, length);
}

u32 qelSigVersionFor(u32 version, u8 type, bool onKey, u8 signerAlgorithm, u8 hashAlgorithm, u8 holderAlgorithm)
{
    if (version > 3 || (type == octet(SigType::KeyRevocation) && onKey))
        return version;
    // Version 3 stays only for RSA over RSA with MD5, SHA-1 or RIPEMD-160.
    return signerAlgorithm > 1 || hashAlgorithm > 3 || holderAlgorithm > 1 ? 4 : version;
}

QELStatus qelKeyObjAddSignature(QELKeyObject *node, QELSigSpec *spec)
{
    if (!qelKeyObjIsValid(node) || spec == nullptr || !qelKeyObjIsValid(qelSigSpecSignerKey(spec)))
        return QELError_BadParams;
    QELKeyDB *db = qelKeyObjKeyDB(node);
    QELKeyObject *holder = qelKeyObjTopKey(node);
    if (db == nullptr || holder == nullptr)
        return QELError_BadParams;
    const u32 version = qelSigVersionFor(qelSigSpecVersion(spec), qelSigSpecType(spec), qelKeyObjIsKey(node),
                                         qelKeyObjKeyInfo(qelSigSpecSignerKey(spec))->algorithm,
                                         qelSigSpecHashAlgorithm(spec), qelKeyObjKeyInfo(holder)->algorithm);
    if (version != qelSigSpecVersion(spec))
        static_cast<void>(qelSigSpecSetVersion(spec, version)); // cannot fail on a valid specification

    u8 *body = nullptr;
    const std::int64_t n = qelKeySigSignKeyMaterial(node, spec, &body);
    if (n < 0)
        return QELStatus(n);
    if (n == 0 || body == nullptr)
        return QELError_OutOfMemory;
    db->lastError = QELError_NoErr;
    QELKeyObject *sig = qelKeyDBAddSignatureBody(db, node, body, std::size_t(n));
    static_cast<void>(qelContextMemFree(qelSigSpecContext(spec), body)); // the builder's block, ours now
    if (sig == nullptr)
        return db->lastError != QELError_NoErr ? db->lastError : QELError_OutOfMemory;
    // Made here with the signer's own secret: made by that key, checked and
    // good, at the level a signature of our own making gets. The database
    // credits a signature by its issuer's key ID to the key it lies on
    // where that key has the ID, else to a key of the ID: a stranger that
    // shares the signer's key ID (a version 3 key made to share it) is
    // neither its signer nor bound by it. A signer of another database
    // stands here for its ID when no key of it is held, and for the key of
    // its fingerprint; any other key held a check decides.
    QELKeyObject *made = qelSigSpecSignerKey(spec);
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    if (si->signer != made) {
        if (qelKeyObjKeyDB(made) == db) {
            if (!qelKeyObjMoveSigner(sig, made))
                return QELError_OutOfMemory;
        } else if (si->signer != nullptr && !qelKeyObjIsPlaceholder(si->signer)) {
            u8 ours[20] = {}, theirs[20] = {};
            if (qelKeyObjFingerprint(si->signer, ours) != 20 || qelKeyObjFingerprint(made, theirs) != 20 ||
                std::memcmp(ours, theirs, 20) != 0)
                return QELError_NoErr;
        }
    }
    constexpr u8 kOwnLevel = 0x06;
    si->state = QELSigState_Checked | QELSigState_Valid | kOwnLevel;
    return QELError_NoErr;
}

u8 *qelKeyObjPublicPacket(QELKeyObject *key, std::size_t *outLength)
{
    *outLength = 0;
    QELContext *context = qelKeyObjContext(key);
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(key, &length);
    if (packet == nullptr || context == nullptr)
        return nullptr;
    int tag = qel::packet::tagOf(packet[0]);
    if (!isSecretKeyTag(tag)) {
        auto *copy = static_cast<u8 *>(qelContextMemAllocCopy(context, length, 0, packet));
        if (copy != nullptr)
            *outLength = length;
        return copy;
    }
    std::size_t end = qel::packet::qelKeyPacketPublicLength(packet, length);
    std::size_t h = qel::packet::qelPacketHeaderSize(packet, length);
    if (end <= h)
        return nullptr;
    std::size_t body = end - h;
    u8 first = keyOctet(tag == octet(Tag::SecretKey) ? Tag::PublicKey : Tag::PublicSubkey);
    const std::size_t size = PacketBuilder::packetSize(first, body);
    auto *out = static_cast<u8 *>(qelContextMemAlloc(context, size, 0));
    if (out == nullptr)
        return nullptr;
    PacketBuilder b({out, size});
    static_cast<void>(b.packet(first, body, [&](u8 *to) { // sized above
        std::memcpy(to, packet + h, body);
        if (qelKeyObjKeyInfo(key)->infoFlags & QELKeyInfo_PublicV2)
            to[0] = 2;
        return QELError_NoErr;
    }));
    *outLength = size;
    return out;
}

// ---- generated key packets ---------------------------------------------------------------------

namespace {

// A context block for a packet that may hold secret material: wiped before
// it goes back.
struct PacketBuffer {
    QELContext *context;
    u8 *bytes = nullptr;
    std::size_t length = 0;
    PacketBuffer(QELContext *c, std::size_t n)
        : context(c), bytes(static_cast<u8 *>(qelContextMemAlloc(c, n, 0))), length(n)
    {
    }
    PacketBuffer(const PacketBuffer &) = delete;
    PacketBuffer &operator=(const PacketBuffer &) = delete;
    ~PacketBuffer()
    {
        if (bytes == nullptr)
            return;
        qelSecureWipe(bytes, length);
        static_cast<void>(qelContextMemFree(context, bytes)); // our own block
    }
};

// The whole packet's size for a body behind that first octet, or 0 when it
// would pass the cap.
std::size_t cappedPacketSize(u8 first, std::size_t body)
{
    const std::size_t size = PacketBuilder::packetSize(first, body);
    return size > QELPacketMaxWritten ? 0 : size;
}

} // namespace

QELKeyObject *qelKeyDBAddGeneratedKeyPacket(QELKeyDB *db, QELKeyObject *parent, bool secret,
                                            QELPublicKeyObject *publicKey, QELSecretKeyObject *secretKey,
                                            const QELKeyGenParams *params, u8 algorithm)
{
    if (db == nullptr)
        return nullptr;
    if (params == nullptr || (secret ? secretKey == nullptr : publicKey == nullptr)) {
        db->lastError = QELError_BadParams;
        return nullptr;
    }
    const std::size_t offset = qelKeyGenParamsMaterialOffset(params);
    const std::size_t material = secret ? secretKey->secretDataLength(secretKey) : publicKey->exportedSize(publicKey);
    const u8 first = secret ? keyOctet(parent ? Tag::SecretSubkey : Tag::SecretKey)
                            : keyOctet(parent ? Tag::PublicSubkey : Tag::PublicKey);
    const std::size_t body = offset + material;
    const std::size_t size = cappedPacketSize(first, body);
    if (size == 0) {
        db->lastError = QELError_PacketTooLarge;
        return nullptr;
    }
    PacketBuffer packet(db->context, size);
    if (packet.bytes == nullptr) {
        db->lastError = QELError_OutOfMemory;
        return nullptr;
    }
    PacketBuilder b({packet.bytes, size});
    static_cast<void>(b.packet(first, body, [&](u8 *to) { // sized above
        qelKeyGenParamsWritePrefix(to, params, algorithm);
        if (secret)
            secretKey->exportSecretData(secretKey, to + offset);
        else
            publicKey->exportPublic(publicKey, to + offset);
        return QELError_NoErr;
    }));
    QELStatus status = QELError_NoErr;
    QELKeyObject *node = qelKeyDBAddPacket(packet.bytes, size, db, parent, true, &status);
    if (node == nullptr && status != QELError_NoErr)
        db->lastError = status;
    return node;
}

QELStatus qelKeyObjRebuildSecretPacket(QELKeyObject *key, QELSecretKeyObject *secretKey)
{
    if (!qelKeyObjIsValid(key) || secretKey == nullptr)
        return QELError_BadParams;
    const int type = qelKeyObjType(key);
    if (type != QELObjectType_Key && type != QELObjectType_SubKey)
        return QELError_BadParams;
    if (qelKeyObjIsOnToken(key))
        return QELError_NoErr;
    QELKeyDB *db = qelKeyObjKeyDB(key);
    std::size_t length = 0;
    const u8 *old = qelKeyObjRawPacket(key, &length);
    if (db == nullptr || old == nullptr)
        return QELError_BadParams;
    // Only a secret packet takes secret material; a public one would come out
    // as a packet no reader could parse.
    const int tag = qel::packet::tagOf(old[0]);
    const std::size_t oldHeader = qel::packet::qelPacketHeaderSize(old, length);
    if (!isSecretKeyTag(tag) || oldHeader == 0 || oldHeader >= length)
        return QELError_BadParams;
    const std::size_t fields = qel::packet::keyFieldsLength(old[oldHeader]);
    if (length - oldHeader < fields)
        return QELError_BadParams;

    const std::size_t body = fields + secretKey->secretDataLength(secretKey);
    const std::size_t size = cappedPacketSize(old[0], body);
    if (size == 0)
        return QELError_PacketTooLarge;
    PacketBuffer packet(db->context, size);
    if (packet.bytes == nullptr)
        return QELError_OutOfMemory;
    PacketBuilder b({packet.bytes, size});
    static_cast<void>(b.packet(old[0], body, [&](u8 *to) { // sized above
        std::memcpy(to, old + oldHeader, fields);
        secretKey->exportSecretData(secretKey, to + fields);
        return QELError_NoErr;
    }));
    return qelKeyObjReplacePacket(key, packet.bytes, size);
}

// ---- generated keys with their self-signatures -------------------------------------------------

namespace {

using OwnedSpec = qel::Owned<QELSigSpec, +[](QELSigSpec *spec) {
    qelSigSpecFreeList(spec);
    return QELError_NoErr;
}>;

using PublicKey = qel::Owned<QELPublicKeyObject, +[](QELPublicKeyObject *k) { return k->destroy(k); }>;

// The key or subkey packet of a new key: the secret packet, or for a key
// the token holds the public packet, the node then marked as held there.
// The secret-key object learns the key ID it now has.
QELKeyObject *addGeneratedPacket(QELKeyDB *db, QELKeyObject *parent, QELSecretKeyObject *secretKey,
                                 const QELKeyGenParams *params)
{
    QELKeyObject *node = nullptr;
    if (secretKey->token) {
        PublicKey pk(secretKey->publicObject(secretKey));
        if (pk == nullptr) {
            db->lastError = QELError_OutOfMemory;
            return nullptr;
        }
        node = qelKeyDBAddGeneratedKeyPacket(db, parent, false, pk.get(), secretKey, params, secretKey->algorithm);
        if (node != nullptr)
            qelKeyObjKeyInfo(node)->infoFlags |= QELKeyInfo_OnToken;
    } else {
        node = qelKeyDBAddGeneratedKeyPacket(db, parent, true, nullptr, secretKey, params, secretKey->algorithm);
    }
    if (node != nullptr)
        secretKey->setKeyID(secretKey, qelKeyObjKeyInfo(node)->keyID);
    return node;
}

QELStatus storedOr(QELKeyDB *db, QELStatus fallback)
{
    return db->lastError != QELError_NoErr ? db->lastError : fallback;
}

// A new specification by the signer with the new key's passphrase.
QELStatus specFor(QELKeyObject *signer, u8 type, const QELPassArgs &pass, OwnedSpec &out)
{
    QELSigSpec *raw = nullptr;
    const QELStatus s = qelSigSpecForSigner(qelKeyObjContext(signer), signer, type, pass, &raw);
    out.reset(raw);
    return s;
}

// The version 4 self-certification subpackets of a new key, all hashed:
// preferences (defaults AES-256, AES-192, AES-128, CAST5, triple DES; SHA-256,
// SHA-384, SHA-512, SHA-224, SHA-1; ZIP, ZLIB), key server, flags, primary
// user ID, expiration and the additional keys. A correspondent encrypts
// with the first cipher of the list it also has, so the strong ones lead.
QELStatus addSelfCertItems(QELSigSpec *spec, QELKeyObject *key, const QELKeyGenParams *params,
                           QELKeySet *additional, u8 additionalClass)
{
    static constexpr u8 kDefaultCiphers[] = {9, 8, 7, 3, 2};
    static constexpr u8 kDefaultCompression[] = {2, 1};
    // The type octet, then the hashes.
    static constexpr u8 kPreferredHashes[] = {octet(SubpacketType::PreferredHashAlgorithms), 8, 9, 10, 11, 2};
    std::uint64_t n = 0;
    const u8 *ciphers = qelKeyGenParamsPrefSymmetric(params, &n);
    QELStatus s = ciphers != nullptr ? qelSigSpecSetPrefSymmetric(spec, 0, ciphers, std::size_t(n))
                                     : qelSigSpecSetPrefSymmetric(spec, 0, kDefaultCiphers, sizeof kDefaultCiphers);
    if (s == QELError_NoErr)
        s = qelSigSpecAddRawSubpacket(spec, 0, kPreferredHashes, sizeof kPreferredHashes);
    const u8 *compression = qelKeyGenParamsPrefCompression(params, &n);
    if (s == QELError_NoErr)
        s = compression != nullptr
                ? qelSigSpecSetPrefCompression(spec, 0, compression, std::size_t(n))
                : qelSigSpecSetPrefCompression(spec, 0, kDefaultCompression, sizeof kDefaultCompression);
    const u8 *server = qelKeyGenParamsKeyServer(params, &n);
    if (s == QELError_NoErr && server != nullptr)
        s = qelSigSpecSetPrefKeyServer(spec, 0, server, std::size_t(n));
    u8 present = 0;
    const auto flags = qelFlagOctets(qelKeyGenParamsKeyFlags(params, &present));
    if (s == QELError_NoErr && present)
        s = qelSigSpecSetKeyFlags(spec, 0, flags.data(), flags.size());
    const auto serverPrefs = qelFlagOctets(qelKeyGenParamsKeyServerPrefs(params, &present));
    if (s == QELError_NoErr && present)
        s = qelSigSpecSetKeyServerPrefs(spec, 0, serverPrefs.data(), serverPrefs.size());
    if (s == QELError_NoErr)
        s = qelSigSpecSetVersion(spec, 4);
    if (s == QELError_NoErr)
        s = qelSigSpecSetPrimaryUserID(spec, 0, 1);
    const u32 days = qelKeyGenParamsValidityDays(params);
    if (s == QELError_NoErr && days != 0) {
        s = qelSigSpecSetKeyExpiration(spec, 0, qelDaysToSeconds(days));
        qelKeyObjSetValiditySeconds(key, qelDaysToSeconds(days));
    }
    if (s == QELError_NoErr && qelKeySetIsValid(additional) && !qelKeySetIsEmpty(additional))
        s = qelKeySetForEachKey(additional, [&](QELKeyObject *k) {
            return qelSigSpecAddKeyEntry(spec, k, additionalClass, false);
        });
    return s;
}

// One direct-key signature naming every revoker, itself not revocable.
QELStatus addRevokerSig(QELKeyObject *key, QELKeySet *revokers, u8 revokerClass, const QELPassArgs &pass)
{
    OwnedSpec spec;
    QELStatus s = specFor(key, octet(SigType::DirectKey), pass, spec);
    if (s == QELError_NoErr)
        s = qelKeySetForEachKey(revokers, [&](QELKeyObject *r) {
            return qelSigSpecAddKeyEntry(spec.get(), r, revokerClass, true);
        });
    if (s == QELError_NoErr)
        s = qelSigSpecSetRevocable(spec.get(), 0, 0);
    if (s == QELError_NoErr)
        s = qelKeyObjAddSignature(key, spec.get());
    return s;
}

// A new key or subkey the writer could not finish is taken back whole.
QELKeyObject *finish(QELKeyDB *db, QELKeyObject *node, QELStatus status, QELStatus *outStatus)
{
    if (outStatus != nullptr)
        *outStatus = status;
    if (status != QELError_NoErr) {
        static_cast<void>(qelKeyObjMarkDeleted(node)); // our own new object
        return nullptr;
    }
    qelKeyObjSetAxiomatic(node);
    qelKeyDBMarkChanged(db, true);
    return node;
}

} // namespace

QELKeyObject *qelKeyDBAddGeneratedKey(QELKeyDB *db, QELSecretKeyObject *secretKey, const QELKeyGenParams *params,
                                      const void *userID, std::size_t userIDLength, QELKeySet *additional,
                                      u8 additionalClass, QELKeySet *revokers, u8 revokerClass,
                                      const QELPassArgs &pass, QELStatus *outStatus)
{
    qel::clearOut(outStatus);
    if (db == nullptr || secretKey == nullptr || params == nullptr || (userID == nullptr && userIDLength != 0)) {
        if (outStatus != nullptr)
            *outStatus = QELError_BadParams;
        return nullptr;
    }
    db->lastError = QELError_NoErr;
    QELKeyObject *key = addGeneratedPacket(db, nullptr, secretKey, params);
    if (key == nullptr) {
        if (outStatus != nullptr)
            *outStatus = storedOr(db, QELError_OutOfMemory);
        return nullptr;
    }
    QELKeyObject *uid = qelKeyAddUserIDPacket(key, static_cast<const u8 *>(userID), userIDLength);
    if (uid == nullptr)
        return finish(db, key, QELError_OutOfMemory, outStatus);
    const QELPkAlgEntry *entry = qelPkAlgFind(secretKey->algorithm);
    if (entry == nullptr || (qelPkAlgGetUsage(entry) & QELPkUsage_Sign) == 0)
        return finish(db, key, QELError_NoErr, outStatus);

    OwnedSpec spec;
    QELStatus s = specFor(key, octet(SigType::GenericCertification), pass, spec);
    if (s == QELError_NoErr && qelKeyGenParamsVersion(params) >= 4)
        s = addSelfCertItems(spec.get(), key, params, additional, additionalClass);
    if (s == QELError_NoErr)
        s = qelKeyObjAddSignature(uid, spec.get());
    if (s == QELError_NoErr && qelKeyGenParamsVersion(params) >= 4 && qelKeySetIsValid(revokers) &&
        !qelKeySetIsEmpty(revokers))
        s = addRevokerSig(key, revokers, revokerClass, pass);
    return finish(db, key, s, outStatus);
}

QELKeyObject *qelKeyDBAddGeneratedSubKey(QELKeyObject *key, QELSecretKeyObject *secretKey, QELKeyGenParams *params,
                                         const QELPassArgs &pass, QELStatus *outStatus)
{
    qel::clearOut(outStatus);
    QELKeyDB *db = qelKeyObjIsKey(key) ? qelKeyObjKeyDB(key) : nullptr;
    if (db == nullptr || secretKey == nullptr || params == nullptr) {
        if (outStatus != nullptr)
            *outStatus = QELError_BadParams;
        return nullptr;
    }
    static_cast<void>(qelKeyGenParamsSetVersion(params, 4)); // 4 is always a version it takes
    db->lastError = QELError_NoErr;
    QELKeyObject *sub = addGeneratedPacket(db, key, secretKey, params);
    if (sub == nullptr) {
        if (outStatus != nullptr)
            *outStatus = storedOr(db, QELError_OutOfMemory);
        return nullptr;
    }
    OwnedSpec spec;
    QELStatus s = specFor(key, octet(SigType::SubkeyBinding), pass, spec);
    const u32 days = qelKeyGenParamsValidityDays(params);
    if (s == QELError_NoErr && days != 0) {
        s = qelSigSpecSetKeyExpiration(spec.get(), 0, qelDaysToSeconds(days));
        qelKeyObjSetValiditySeconds(sub, qelDaysToSeconds(days));
    }
    u8 present = 0;
    const auto flags = qelFlagOctets(qelKeyGenParamsKeyFlags(params, &present));
    if (s == QELError_NoErr && present)
        s = qelSigSpecSetKeyFlags(spec.get(), 0, flags.data(), flags.size());
    // A subkey that may sign consents to it in its binding.
    const bool maySign = (qelPkAlgGetUsage(qelPkAlgFind(secretKey->algorithm)) & QELPkUsage_Sign) != 0 &&
                         (!present || (flags[0] & 0x02) != 0);
    // A key rebuilt from its stored (protected) material stands locked, as a
    // service does with a key generated by its client; the binding's
    // passphrase is the one the caller gave, and usually the subkey's too.
    if (s == QELError_NoErr && maySign && secretKey->isLocked(secretKey) && pass.passphrase != nullptr &&
        pass.length != 0) {
        const std::int32_t unlocked = secretKey->unlock(secretKey, pass.passphrase, pass.length, pass.isPasskey);
        if (unlocked < 0)
            s = unlocked;
    }
    if (s == QELError_NoErr && maySign)
        s = qelKeySigAddBackSig(sub, secretKey, spec.get());
    if (s == QELError_NoErr)
        s = qelKeyObjAddSignature(sub, spec.get());
    return finish(db, sub, s, outStatus);
}
