// The packets a commit writes into each ring (qelKeyRingWriteInternal.h).
#include "qelKeyRingWriteInternal.h"

#include "qelBitOps.h"
#include "qelContextInternal.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyCRLSignerInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeySigInternal.h"
#include "qelKeptTwinIndexInternal.h"
#include "qelPacketBuilderInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelX509SignerInternal.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::Tag;

namespace {

using u8 = std::uint8_t;

bool isSecretKeyPacket(const u8 *packet, std::size_t length)
{
    return length != 0 && (qel::packet::hasTag(packet[0], Tag::SecretKey) ||
                           qel::packet::hasTag(packet[0], Tag::SecretSubkey));
}

bool holdsSecretKey(QELKeyObject *o)
{
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(o, &length);
    return packet != nullptr && isSecretKeyPacket(packet, length);
}

// The trust packet an object's packet is followed by: one octet of trust
// (two for a retired key keeping its level, seven for a key where `clock`
// is given), three for a user ID (name trust, validity, owner trust), and
// after a certificate's state (or that of an OpenPGP signature whose key
// ID another key held shares) the key that verified it, under a one-octet
// old-format header; its length, 0 for none (a self-made key revocation
// directly under its key carries none).
constexpr std::size_t kTrustBodyMax = std::max(1 + kQELX509SignerTrustOctets, kQELKeyTrustWithClock);
constexpr std::size_t kTrustPacketMax = 2 + kTrustBodyMax;

std::size_t trustPacket(QELKeyObject *o, std::uint32_t clock, u8 (&out)[kTrustPacketMax])
{
    u8 value[kTrustBodyMax] = {};
    std::size_t bodyLength = 1;
    switch (qelKeyObjType(o)) {
    case QELObjectType_Key: case QELObjectType_SubKey: {
        const QELKeyInfo *ki = qelKeyObjKeyInfo(o);
        value[0] = ki->trust;
        if (qelKeyObjType(o) != QELObjectType_Key)
            break;
        // A retired key's kept level, where it has one, in a second octet
        // (which readers of the one octet pass over); then the clock.
        value[1] = ki->keptLevel;
        bodyLength = ki->keptLevel != 0 ? 2 : 1;
        if (clock != 0) {
            value[2] = kQELRingClockMark;
            qelStoreBE32(value + 3, clock);
            bodyLength = kQELKeyTrustWithClock;
        }
        break;
    }
    case QELObjectType_UserID: {
        const QELUserIDInfo *ui = qelKeyObjUserIDInfo(o);
        bodyLength = 3;
        value[0] = ui->nameTrust;
        value[1] = ui->validity;
        value[2] = ui->ownerTrust;
        break;
    }
    case QELObjectType_Signature: {
        const QELSigInfo *si = qelKeyObjSigInfo(o);
        auto *parent = static_cast<QELKeyObject *>(o->parent);
        const int pt = qelKeyObjType(parent);
        if (si->type == octet(SigType::KeyRevocation) && (pt == QELObjectType_Key || pt == QELObjectType_SubKey) &&
            si->signer == parent)
            return 0;
        value[0] = qelSigHeldState(o);
        if (qelKeyObjSigIsX509(o) && (value[0] & QELSigState_Valid)) {
            bodyLength += qelX509SignerTrustOctets(o, value + 1);
            // Valid by no key it can name: a reader would not know which.
            if (bodyLength == 1)
                value[0] = u8(value[0] & ~(QELSigState_Checked | QELSigState_Valid));
        } else if ((value[0] & QELSigState_Valid) && !qelKeySigStateFitsSigner(o)) {
            // Named by a key ID another key held shares: which of them
            // verified it follows the state, else a reader finds it
            // unchecked.
            bodyLength += qelSigVerifierTrustOctets(o, value + 1);
        }
        break;
    }
    case QELObjectType_CRL: bodyLength = qelCRLTrustBody(o, value); break;
    default: value[0] = qelKeyObjOtherInfo(o)->trust; break;
    }
    const std::size_t header = qel::packet::qelPacketWriteHeader(out, qel::packet::keyRingOctet(Tag::Trust), bodyLength);
    for (std::size_t i = 0; i < bodyLength; ++i)
        out[header + i] = value[i];
    return header + bodyLength;
}

// An object this SDK parsed, with its trust packet: into both rings where
// its key is secret (the public ring taking the public form of a secret
// key packet), else into the public ring. The public ring's key trust
// packets record `clock`; the secret ring's do not, which leaves a secret
// ring no edit touched as it was.
QELStatus writeParsed(QELKeyObject *o, bool hasSecret, QELNewRing *secret, QELNewRing &pub, std::uint32_t clock)
{
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(o, &length);
    if (packet == nullptr)
        return QELError_NoErr;
    u8 trust[kTrustPacketMax];
    const std::size_t trustLength = trustPacket(o, clock, trust);
    const bool toSecret = hasSecret && secret != nullptr;
    if (toSecret) {
        u8 secretTrust[kTrustPacketMax];
        const std::size_t secretTrustLength = trustPacket(o, 0, secretTrust);
        if (QELStatus s = secret->write(packet, length); s != QELError_NoErr)
            return s;
        if (QELStatus s = secret->write(secretTrust, secretTrustLength); s != QELError_NoErr)
            return s;
    }
    const int type = qelKeyObjType(o);
    u8 *publicForm = nullptr;
    if (secret == nullptr && isSecretKeyPacket(packet, length) &&
        (type == QELObjectType_Key || type == QELObjectType_SubKey)) {
        // No secret ring: a secret key read from the public ring goes back
        // there whole; one that came another way (an import, a new key, a
        // copy) has no ring to take it, and the commit refuses rather than
        // drop it.
        if (!qelKeyObjSecretInPublicRing(o))
            return QELError_SecretKeyWithoutRing;
    } else if ((type == QELObjectType_Key || type == QELObjectType_SubKey) && qelKeyObjIsSecret(o)) {
        std::size_t publicLength = 0;
        publicForm = qelKeyObjPublicPacket(o, &publicLength);
        if (publicForm == nullptr)
            return QELError_OutOfMemory;
        packet = publicForm;
        length = publicLength;
    }
    QELStatus s = pub.write(packet, length);
    if (publicForm != nullptr)
        static_cast<void>(qelContextMemFree(qelKeyObjContext(o), publicForm)); // our block
    return s != QELError_NoErr ? s : pub.write(trust, trustLength);
}

// The kept keys of the database the public ring holds in their public
// form already (a ring pair's public copy of a key kept from the secret
// ring, or the public block of a key whose secret block came beside it):
// written as read on their own. Looked up by prefix (a secret packet's
// body begins with the public packet's whole body) in an index made at the
// first need, or by walking without memory for it.
class PublicCopies {
public:
    explicit PublicCopies(QELKeyDB *db) : db_(db) {}
    bool held(QELKeyObject *secretKey)
    {
        const std::span<const u8> body = qelKeyObjPacketBody(secretKey);
        if (!index_ && !failed_) {
            try {
                std::vector<QELKeyObject *> candidates;
                for (QELKeyObject *k = db_->firstKey; k != nullptr; k = k->next)
                    if (isCopy(k))
                        candidates.push_back(k);
                index_.emplace(candidates);
            } catch (const std::bad_alloc &) {
                failed_ = true;
            }
        }
        if (index_)
            return index_->firstPrefixOf(body) != nullptr;
        for (QELKeyObject *k = db_->firstKey; k != nullptr; k = k->next) {
            const std::span<const u8> copy = qelKeyObjPacketBody(k);
            if (isCopy(k) && !copy.empty() && copy.size() < body.size() &&
                std::memcmp(copy.data(), body.data(), copy.size()) == 0)
                return true;
        }
        return false;
    }

private:
    static bool isCopy(QELKeyObject *k)
    {
        std::size_t length = 0;
        const u8 *packet = qelKeyObjRawPacket(k, &length);
        return qelKeyObjIsOpaque(k) && !qelKeyObjIsDeleted(k) && packet != nullptr &&
               qel::packet::hasTag(packet[0], Tag::PublicKey);
    }
    QELKeyDB *db_;
    std::optional<QELKeptPrefixIndex> index_;
    bool failed_ = false;
};

// Where the packets kept as read (of a key whose algorithm or version this
// SDK does not parse, or packets it does not know under a key it parses)
// go. Each goes back as read to the ring it came from, but a secret key
// packet never into the public ring while there is a secret ring: a block
// holding one goes into the secret ring whole, and into the public ring
// only in its public form, where its key's public part can be cut exactly
// (versions 5 and 6 state its length; in earlier versions the public
// numbers of its algorithm, an elliptic curve's too, mark it; the public
// ring's own copy of the key, where it holds one, is written on its own
// instead); a secret subkey
// whose public part cannot be cut is left out there with the signatures
// after it. Without a secret ring, a block or packet holding a secret key
// goes back whole to the public ring it was read from, and one that came
// another way has no ring to take it: QELError_SecretKeyWithoutRing.
class KeptRouter {
public:
    explicit KeptRouter(QELKeyDB *db) : copies_(db) {}

    // The block of a kept key, before its packets are written.
    QELStatus begin(QELKeyObject *key, QELNewRing *secret)
    {
        block_ = {};
        block_.key = key;
        bool secretKeys = false, readFromPublicRing = true;
        const auto note = [&](QELKeyObject *o) {
            if (holdsSecretKey(o)) {
                secretKeys = true;
                readFromPublicRing = readFromPublicRing && qelKeyObjSecretInPublicRing(o);
            }
        };
        note(key);
        for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next)
            if (qelKeyObjIsLive(c))
                note(c);
        if (!secretKeys)
            return QELError_NoErr; // each packet to the ring it came from
        block_.secret = true;
        if (secret == nullptr) {
            if (!readFromPublicRing)
                return QELError_SecretKeyWithoutRing;
            block_.asRead = true;
            return QELError_NoErr;
        }
        block_.publicForm =
            !holdsSecretKey(key) || (publicPart(key) != 0 && !copies_.held(key));
        return QELError_NoErr;
    }

    QELStatus write(QELKeyObject *o, QELNewRing *secret, QELNewRing &pub)
    {
        std::size_t length = 0;
        const u8 *packet = qelKeyObjRawPacket(o, &length);
        if (packet == nullptr)
            return QELError_NoErr;
        if (qelKeyObjTopKey(o) != block_.key || !block_.secret)
            return alone(o, packet, length, secret, pub);
        if (block_.asRead)
            return pub.write(packet, length);
        if (QELStatus s = secret->write(packet, length); s != QELError_NoErr || !block_.publicForm)
            return s;
        const int tag = qel::packet::tagOf(packet[0]);
        if (tag == octet(Tag::Signature) || tag == octet(Tag::Trust)) {
            if (block_.skipping)
                return QELError_NoErr;
        } else {
            block_.skipping = false;
        }
        if (!isSecretKeyPacket(packet, length))
            return pub.write(packet, length);
        const std::size_t publicLength = publicPart(o);
        if (publicLength == 0) {
            block_.skipping = true;
            return QELError_NoErr;
        }
        u8 header[qel::packet::PacketBuilder::kMaxHeader];
        const u8 first = qel::packet::keyRingOctet(tag == octet(Tag::SecretKey) ? Tag::PublicKey : Tag::PublicSubkey);
        const std::size_t headerLength = qel::packet::qelPacketWriteHeader(header, first, publicLength);
        if (QELStatus s = pub.write(header, headerLength); s != QELError_NoErr)
            return s;
        return pub.write(qelKeyObjPacketBody(o).data(), publicLength);
    }

private:
    // Octets of a kept key packet's body up to the end of its public part,
    // 0 where they cannot be told.
    static std::size_t publicPart(QELKeyObject *o)
    {
        const std::span<const u8> body = qelKeyObjPacketBody(o);
        const std::size_t length = qel::packet::keptKeyPublicLength(body);
        return length < body.size() ? length : 0;
    }
    // A packet kept as read outside a kept key's block.
    static QELStatus alone(QELKeyObject *o, const u8 *packet, std::size_t length, QELNewRing *secret,
                           QELNewRing &pub)
    {
        if (!isSecretKeyPacket(packet, length))
            return qelKeyObjIsFromSecretRing(o) && secret != nullptr ? secret->write(packet, length)
                                                                     : pub.write(packet, length);
        if (secret != nullptr)
            return secret->write(packet, length);
        return qelKeyObjSecretInPublicRing(o) ? pub.write(packet, length) : QELError_SecretKeyWithoutRing;
    }

    struct Block {
        QELKeyObject *key = nullptr;
        bool secret = false;     // it holds a secret key packet
        bool asRead = false;     // whole into the public ring (no secret ring)
        bool publicForm = false; // into the public ring in its public form too
        bool skipping = false;   // a subkey left out there, with what follows it
    };
    Block block_;
    PublicCopies copies_;
};

} // namespace

// Every live object goes back to the rings as the user stored it: a
// signature superseded by a newer one of its signer (GnuPG keeps and lists
// it) and a CRL past its next update alike. A lapsed CRL replaces no older
// CRL of its CA and counts the same before a commit and after a reopen, so
// keeping it changes no answer, and dropping it would lose what the user
// stored.
QELStatus qelKeyDBWriteRings(QELKeyDB *db, QELNewRing *secret, QELNewRing &pub, std::uint32_t clock)
{
    KeptRouter kept(db);
    for (QELKeyObject *k = db->firstKey; k; k = k->next) {
        const bool isKept = qelKeyObjIsOpaque(k) && !qelKeyObjIsDeleted(k);
        if (!(qelKeyObjIsLive(k) || isKept) || qelKeyObjType(k) != QELObjectType_Key)
            continue;
        const bool hasSecret = qelKeyObjIsSecret(k);
        auto one = [&](QELKeyObject *o) {
            return qelKeyObjIsOpaque(o) ? kept.write(o, secret, pub) : writeParsed(o, hasSecret, secret, pub, clock);
        };
        QELStatus s = isKept ? kept.begin(k, secret) : QELError_NoErr;
        if (s == 0)
            s = one(k);
        for (QELKeyObject *c = k->firstChild; s == 0 && c; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            s = one(c);
            for (QELKeyObject *g = c->firstChild; s == 0 && g; g = g->next)
                if (qelKeyObjIsLive(g))
                    s = one(g);
        }
        if (s != 0)
            return s;
    }
    return QELError_NoErr;
}

namespace {

// The trust packet of every live signature and CRL, in the order the rings
// hold them. May throw std::bad_alloc.
void heldVerdicts(QELKeyDB *db, std::vector<u8> &out)
{
    const auto take = [&out](QELKeyObject *o) {
        const int type = qelKeyObjType(o);
        if (type != QELObjectType_Signature && type != QELObjectType_CRL)
            return;
        u8 trust[kTrustPacketMax];
        const std::size_t length = trustPacket(o, 0, trust);
        out.push_back(u8(length));
        out.insert(out.end(), trust, trust + length);
    };
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
        if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key)
            continue;
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            take(c);
            for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                if (qelKeyObjIsLive(g))
                    take(g);
        }
    }
}

} // namespace

QELHeldVerdicts::QELHeldVerdicts(QELKeyDB *db)
{
    if (db == nullptr || qelKeyDBIsRemote(db) || !db->writable || db->publicSpec == nullptr || db->changed)
        return;
    db_ = db;
    try {
        heldVerdicts(db, before_);
    } catch (const std::bad_alloc &) {
        untold_ = true;
    }
}

void QELHeldVerdicts::settle()
{
    if (db_ == nullptr || db_->changed)
        return;
    bool moved = untold_;
    if (!moved) {
        try {
            std::vector<u8> after;
            after.reserve(before_.size());
            heldVerdicts(db_, after);
            moved = after != before_;
        } catch (const std::bad_alloc &) {
            moved = true;
        }
    }
    // A commit that finds the rings' bytes as they stand replaces nothing.
    if (moved)
        db_->changed = 1;
}
