// Keys flooded with children: a key with many user IDs and a user ID with
// many certifications are built, merged and judged as a key with few would
// be. Synthetic packets (noise keys, certifications taken as checked) keep
// the rings small and the tests quick; enough children that every parent
// here is past the point where reading indexes its children.
#include "keys_fixture.h"

#include "qelFileObjectInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelTestRingPackets.h"
#include "qelTrustPropInternal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;
using qeltest::noiseCertificationBody;
using qeltest::ringPacket;
constexpr std::uint32_t kCreation = 1700000000;

Bytes textBody(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes keyBody(std::uint32_t seed)
{
    std::mt19937 rng(seed);
    return qeltest::noiseRSAKeyBody(rng, kCreation);
}

std::array<std::uint8_t, 8> issuer(int i)
{
    std::array<std::uint8_t, 8> id{};
    id.fill(std::uint8_t(0x40 + i));
    return id;
}

// Each packet under a node, depth first, as tag and body: what a ring
// written from it would hold.
void packetsOf(QELKeyObject *node, std::vector<Bytes> &out)
{
    std::size_t n = 0;
    const std::uint8_t *p = qelKeyObjRawPacket(node, &n);
    if (p != nullptr) {
        const std::size_t h = qel::packet::qelPacketHeaderSize(p, n);
        Bytes b{std::uint8_t(qel::packet::tagOf(p[0]))};
        b.insert(b.end(), p + h, p + n);
        out.push_back(b);
    }
    for (QELKeyObject *c = node->firstChild; c != nullptr; c = c->next)
        packetsOf(c, out);
}

// A version 4 self-signature of the given type by the issuer whose hashed
// area names its creation and the key's expiry (seconds after the key's
// creation), with a stand-in for the signature.
Bytes expiringSelfSigBody(const std::uint8_t issuer[8], std::uint32_t created, std::uint32_t expires, std::uint8_t type)
{
    Bytes b{4, type, 1, 8};
    qeltest::ringBE16(b, 12);
    b.insert(b.end(), {5, 2});
    qeltest::ringBE32(b, created);
    b.insert(b.end(), {5, 9});
    qeltest::ringBE32(b, expires);
    qeltest::ringBE16(b, 10);
    b.insert(b.end(), {9, 16});
    b.insert(b.end(), issuer, issuer + 8);
    b.insert(b.end(), {0xAB, 0xCD, 0x00, 0x08, 0xFF});
    return b;
}

Bytes tagged(std::uint8_t tag, const Bytes &body)
{
    Bytes b{tag};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

class KeyFlood : public RingDirTest {
protected:
    // The key IDs of keys with these bodies, as a ring of them gives them.
    std::vector<std::array<std::uint8_t, 8>> keyIDs(const std::vector<Bytes> &bodies)
    {
        Bytes ring;
        for (const Bytes &b : bodies)
            ringPacket(ring, 6, b);
        std::vector<std::array<std::uint8_t, 8>> ids;
        QELKeyDB *db = openBuffer(ring);
        EXPECT_NE(db, nullptr);
        for (QELKeyObject *k = db != nullptr ? db->firstKey : nullptr; k != nullptr; k = k->next) {
            std::array<std::uint8_t, 8> id{};
            std::memcpy(id.data(), qelKeyObjKeyInfo(k)->keyID, 8);
            ids.push_back(id);
        }
        if (db != nullptr) {
            EXPECT_EQ(qelKeyDBReleaseLocal(db), QELError_NoErr);
        }
        return ids;
    }

    void readInto(QELKeyDB *db, const Bytes &ring)
    {
        QELFileObject *file = qelFileObjOpenMemory(ctx, ring.data(), ring.size());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(qelKeyRingRead(db, file, false), QELError_NoErr);
        static_cast<void>(file->close(file)); // memory: nothing to flush
    }
};

// One key block read twice, the second time with more: every packet is
// held once, each where the first reading put it, the new ones after their
// siblings of the same kind; user IDs read after a subkey stand before it.
TEST_F(KeyFlood, AFloodedKeyReadTwiceHoldsEachPacketOnce)
{
    constexpr int kUserIDs = 80, kCerts = 150;
    const Bytes key = keyBody(7), sub = keyBody(8);
    const Bytes direct = noiseCertificationBody(issuer(0).data(), kCreation + 1, 0x1F, 8);
    const Bytes binding = noiseCertificationBody(issuer(0).data(), kCreation + 1, 0x18, 8);
    auto uid = [](int i) { return textBody("Flood " + std::to_string(i) + " <flood@example.org>"); };
    auto cert = [](int signer, int i) { return noiseCertificationBody(issuer(signer).data(), kCreation + 10 + i, 0x10, 8); };
    auto block = [&](bool more) {
        Bytes ring;
        ringPacket(ring, 6, key);
        ringPacket(ring, 2, direct);
        for (int u = 0; u < kUserIDs; ++u) {
            if (u == kUserIDs / 2) {
                ringPacket(ring, 14, sub);
                ringPacket(ring, 2, binding);
            }
            ringPacket(ring, 13, uid(u));
            for (int c = 0; c < (u == 0 ? kCerts : 1); ++c)
                ringPacket(ring, 2, cert(1 + c % 3, c));
            if (more && u == 0)
                for (int c = kCerts; c < kCerts + 40; ++c)
                    ringPacket(ring, 2, cert(1 + c % 3, c));
        }
        return ring;
    };
    // What the key must hold: the direct signature, the user IDs in order
    // (the first with its certifications, the new ones last), the subkey.
    std::vector<Bytes> expected{tagged(6, key), tagged(2, direct)};
    for (int u = 0; u < kUserIDs; ++u) {
        expected.push_back(tagged(13, uid(u)));
        for (int c = 0; c < (u == 0 ? kCerts + 40 : 1); ++c)
            expected.push_back(tagged(2, cert(1 + c % 3, c)));
    }
    expected.push_back(tagged(14, sub));
    expected.push_back(tagged(2, binding));

    Bytes twice = block(false);
    const Bytes second = block(true);
    twice.insert(twice.end(), second.begin(), second.end());
    QELKeyDB *db = openOwned(twice);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(liveKeys(db).size(), 1u);
    std::vector<Bytes> held;
    packetsOf(liveKeys(db)[0], held);
    EXPECT_EQ(held.size(), expected.size());
    EXPECT_TRUE(held == expected);

    // Read into the database again, from a separate read: nothing changes.
    readInto(db, second);
    held.clear();
    packetsOf(liveKeys(db)[0], held);
    EXPECT_TRUE(held == expected);

    // The second block copied as a set into a database holding the first
    // merges as the read did.
    QELKeyDB *target = openOwned(block(false));
    QELKeyDB *source = openOwned(second);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(qelKeyDBAddKeySetLocal(qelKeyDBRootSet(source), target, nullptr), QELError_NoErr);
    ASSERT_EQ(liveKeys(target).size(), 1u);
    held.clear();
    packetsOf(liveKeys(target)[0], held);
    EXPECT_EQ(held.size(), expected.size());
    EXPECT_TRUE(held == expected);
}

// The questions asked of each of a user ID's many certifications (revoked?
// superseded? the newest by its signer?) answered from one walk agree with
// the per-signature calls and with the rule itself.
TEST_F(KeyFlood, SiblingSummaryAnswersAsTheWalksDo)
{
    std::vector<Bytes> signers;
    for (int i = 0; i < 4; ++i)
        signers.push_back(keyBody(30 + std::uint32_t(i)));
    const auto ids = keyIDs(signers);
    ASSERT_EQ(ids.size(), 4u);
    Bytes ring;
    ringPacket(ring, 6, keyBody(11));
    ringPacket(ring, 13, textBody("Flooded <f@example.org>"));
    // Certifications of two types by four signers (one unknown here) at
    // creation times that repeat (told apart by their digest octets), and a
    // revocation by two of them in the middle of the times.
    for (int i = 0; i < 120; ++i)
        ringPacket(ring, 2,
                   noiseCertificationBody(ids[std::size_t(i % 4)].data(), kCreation + 10 + (i * 7) % 50,
                                          i % 5 == 0 ? 0x13 : 0x10, std::uint8_t(8 + i / 100)));
    ringPacket(ring, 2, noiseCertificationBody(ids[0].data(), kCreation + 30, 0x30, 8));
    ringPacket(ring, 2, noiseCertificationBody(ids[1].data(), kCreation + 40, 0x30, 8));
    for (std::size_t i = 0; i < 3; ++i)
        ringPacket(ring, 6, signers[i]);
    QELKeyDB *db = openOwned(ring);
    ASSERT_NE(db, nullptr);
    QELKeyObject *u = liveChildren(liveKeys(db).at(0), QELObjectType_UserID).at(0);
    std::vector<QELKeyObject *> sigs = liveChildren(u, QELObjectType_Signature);
    ASSERT_EQ(sigs.size(), 122u);
    // Every third one not valid, all revocable.
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        QELSigInfo *si = qelKeyObjSigInfo(sigs[i]);
        si->state = QELSigState_Checked | (i % 3 == 2 ? 0 : QELSigState_Valid);
        si->flags |= QELSigInfo_Revocable;
    }
    const QELSiblingSigs siblings(u);
    int revoked = 0, newest = 0, superseded = 0;
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        QELKeyObject *s = sigs[i];
        EXPECT_EQ(siblings.isRevoked(s), qelSigIsRevoked(s)) << i;
        EXPECT_EQ(siblings.isSuperseded(s), qelSigIsSuperseded(s)) << i;
        revoked += siblings.isRevoked(s);
        superseded += siblings.isSuperseded(s);
        if (!qelSigIsValid(s))
            continue;
        // The newest valid one by its signer, the earlier on equal times.
        bool isNewest = true;
        for (std::size_t j = 0; j < sigs.size(); ++j) {
            QELSigInfo *a = qelKeyObjSigInfo(s), *b = qelKeyObjSigInfo(sigs[j]);
            if (j != i && b->signer == a->signer && qelSigIsValid(sigs[j]) &&
                (b->creation > a->creation || (b->creation == a->creation && j < i)))
                isNewest = false;
        }
        EXPECT_EQ(siblings.isNewestBySigner(s), isNewest) << i;
        newest += isNewest;
        EXPECT_TRUE(siblings.hasSigner(qelSigSigner(s)));
    }
    EXPECT_GT(revoked, 0);
    EXPECT_LT(revoked, 122);
    EXPECT_GT(superseded, 0);
    EXPECT_LT(superseded, 122);
    EXPECT_EQ(newest, 4);
}

// A user ID that an axiomatic key certified is fully valid however many
// other certifications it carries: the newest by each signer counts, and
// the search's work grows with the certifications, not with their square.
// Each key's user ID carries a self-certification (taken as valid, as the
// others are): a key no self-signature binds is vouched for by no one.
TEST_F(KeyFlood, AFloodedUserIDKeepsTheValidityItsIntroducerGives)
{
    for (int certs : {1, 5000}) {
        const Bytes introducer = keyBody(21), flooded = keyBody(22);
        const auto ids = keyIDs({introducer, flooded});
        const std::uint8_t *id = ids[0].data();
        Bytes ring;
        ringPacket(ring, 6, introducer);
        ringPacket(ring, 13, textBody("Introducer <i@example.org>"));
        ringPacket(ring, 2, noiseCertificationBody(id, kCreation + 1, 0x13, 8));
        ringPacket(ring, 6, flooded);
        ringPacket(ring, 13, textBody("Flooded <f@example.org>"));
        ringPacket(ring, 2, noiseCertificationBody(ids[1].data(), kCreation + 1, 0x13, 8));
        for (int i = 0; i < certs; ++i)
            ringPacket(ring, 2, noiseCertificationBody(i % 2 == 0 ? id : issuer(1 + i % 5).data(), kCreation + 2 + i, 0x10, 8));
        QELKeyDB *db = openOwned(ring);
        ASSERT_NE(db, nullptr);
        QELKeyObject *axiomatic = db->firstKey;
        qelKeyObjKeyInfo(axiomatic)->infoFlags |= QELKeyInfo_SecretInRing;
        qelKeyObjKeyInfo(axiomatic)->trust = 0x87;
        QELKeyObject *u = liveChildren(axiomatic->next, QELObjectType_UserID).at(0);
        for (QELKeyObject *k : {axiomatic, axiomatic->next})
            for (QELKeyObject *s : liveChildren(liveChildren(k, QELObjectType_UserID).at(0), QELObjectType_Signature))
                qelKeyObjSigInfo(s)->state = QELSigState_Checked | QELSigState_Valid;
        ASSERT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, kCreation + 3600 * 24 * 30, nullptr),
                  QELError_NoErr);
        EXPECT_EQ(qelTrustLastSearchFigures().cutShort, 0u) << certs;
        EXPECT_EQ(qelKeyObjUserIDInfo(u)->nameTrust & QELNameTrust_Mask, 3) << certs;
    }
}

// A flooded key's ring as the SDK writes it after a check (trust packets
// saying which self-signatures are good), read and then read again into the
// same database: every packet once and in order, and each key and subkey
// takes its expiry from its newest valid self-signature, as before the
// write; a newer self-signature that is not valid, or one read after it,
// changes nothing.
TEST_F(KeyFlood, AFloodedRingWrittenAfterACheckReadsBackTheSame)
{
    constexpr int kUserIDs = 400, kNewest = 250;
    constexpr std::uint32_t kDay = 86400;
    const Bytes keyPacket = keyBody(41), subPacket = keyBody(42);
    const auto ids = keyIDs({keyPacket});
    ASSERT_EQ(ids.size(), 1u);
    const std::uint8_t *self = ids[0].data();
    Bytes ring;
    ringPacket(ring, 6, keyPacket);
    // Self-certifications at creation times that rise and fall, each with
    // its own expiry: the one at kNewest is the newest, the one after it
    // newer still but taken as not valid.
    auto createdAt = [](int u) { return kCreation + 100 + std::uint32_t((u * 37) % 200); };
    for (int u = 0; u < kUserIDs; ++u) {
        ringPacket(ring, 13, textBody("Flood " + std::to_string(u) + " <flood@example.org>"));
        const std::uint32_t created = u == kNewest ? kCreation + 1000 : u == kNewest + 1 ? kCreation + 2000 : createdAt(u);
        ringPacket(ring, 2, expiringSelfSigBody(self, created, (10 + std::uint32_t(u)) * kDay, 0x13));
    }
    ringPacket(ring, 14, subPacket);
    ringPacket(ring, 2, expiringSelfSigBody(self, kCreation + 5, 30 * kDay, 0x18));
    ringPacket(ring, 2, expiringSelfSigBody(self, kCreation + 9, 60 * kDay, 0x18));

    QELFileSpec *file = spec("pubring.gpg", ring);
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, file, nullptr, &db), QELError_NoErr);
    QELKeyObject *key = liveKeys(db).at(0);
    QELKeyObject *sub = liveChildren(key, QELObjectType_SubKey).at(0);
    // The check's outcome, taken as given: every self-signature good but
    // the newest certification.
    int n = 0;
    for (QELKeyObject *u : liveChildren(key, QELObjectType_UserID))
        for (QELKeyObject *sig : liveChildren(u, QELObjectType_Signature))
            qelKeyObjSigInfo(sig)->state = QELSigState_Checked | (n++ == kNewest + 1 ? 0 : QELSigState_Valid);
    for (QELKeyObject *sig : liveChildren(sub, QELObjectType_Signature))
        qelKeyObjSigInfo(sig)->state = QELSigState_Checked | QELSigState_Valid;
    qelKeySigUpdateValidity(key);
    qelKeySigUpdateValidity(sub);
    qelKeyDBMarkChanged(db, false);
    ASSERT_EQ(qelKeyDBCommit(db), QELError_NoErr);

    struct Held {
        std::vector<Bytes> packets;
        std::vector<std::uint8_t> states;
        std::uint64_t keySeconds = 0, subSeconds = 0;
        bool operator==(const Held &) const = default;
    };
    auto heldOf = [](QELKeyDB *d) {
        Held h;
        const std::vector<QELKeyObject *> keys = liveKeys(d);
        EXPECT_EQ(keys.size(), 1u);
        if (keys.size() != 1)
            return h;
        packetsOf(keys[0], h.packets);
        for (QELKeyObject *c : liveChildren(keys[0], QELObjectType_UserID))
            for (QELKeyObject *sig : liveChildren(c, QELObjectType_Signature))
                h.states.push_back(qelKeyObjSigInfo(sig)->state);
        h.keySeconds = qelKeyObjKeyInfo(keys[0])->validitySeconds;
        const std::vector<QELKeyObject *> subs = liveChildren(keys[0], QELObjectType_SubKey);
        EXPECT_EQ(subs.size(), 1u);
        if (!subs.empty())
            h.subSeconds = qelKeyObjKeyInfo(subs[0])->validitySeconds;
        return h;
    };
    const Held before = heldOf(db);
    EXPECT_EQ(before.packets.size(), std::size_t(1 + 2 * kUserIDs + 3));
    EXPECT_EQ(before.keySeconds, std::uint64_t(10 + kNewest) * kDay);
    EXPECT_EQ(before.subSeconds, std::uint64_t(60) * kDay);
    ASSERT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    ASSERT_EQ(qelKeyDBCloseUnreferenced(ctx), QELError_NoErr);

    const Bytes written = readFile(dir + "/pubring.gpg");
    QELKeyDB *again = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, file, nullptr, &again), QELError_NoErr);
    EXPECT_TRUE(heldOf(again) == before);
    QELFileObject *memory = qelFileObjOpenMemory(ctx, written.data(), written.size());
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(qelKeyRingRead(again, memory, true), QELError_NoErr);
    static_cast<void>(memory->close(memory)); // memory: nothing to flush
    EXPECT_TRUE(heldOf(again) == before);
    EXPECT_EQ(qelKeyDBRelease(again), QELError_NoErr);
}

// A newer copy of a flooded key (more user IDs, more certifications on its
// first user ID, certifications the older copy had deleted) added over the
// older one: every packet once, the older ones where they stood, the new
// ones after their siblings of the same kind, the ones brought back among
// them as the copy brings them; each signature once on its signer's chain; the set of what
// was added holds every object of the copy and nothing else.
TEST_F(KeyFlood, ANewerCopyMergesOverAnOlderOneAsTheRuleSays)
{
    constexpr int kOldUserIDs = 1500, kNewUserIDs = 3000, kOldCerts = 1000, kNewCerts = 2000, kDeleted = 300;
    const Bytes keyPacket = keyBody(51), other = keyBody(52);
    auto uid = [](int i) { return textBody("Merged " + std::to_string(i) + " <merged@example.org>"); };
    auto cert = [](int i) { return noiseCertificationBody(issuer(1 + i % 3).data(), kCreation + 10 + i, 0x10, 8); };
    auto own = [](int i) { return noiseCertificationBody(issuer(9).data(), kCreation + 5 + i, 0x13, 8); };
    auto block = [&](int userIDs, int certs) {
        Bytes ring;
        ringPacket(ring, 6, keyPacket);
        for (int u = 0; u < userIDs; ++u) {
            ringPacket(ring, 13, uid(u));
            ringPacket(ring, 2, own(u));
            for (int c = 0; u == 0 && c < certs; ++c)
                ringPacket(ring, 2, cert(c));
        }
        return ring;
    };
    Bytes older = block(kOldUserIDs, kOldCerts);
    ringPacket(older, 6, other);
    QELKeyDB *target = openOwned(older);
    QELKeyDB *source = openOwned(block(kNewUserIDs, kNewCerts));
    ASSERT_NE(target, nullptr);
    ASSERT_NE(source, nullptr);
    QELKeyObject *key = liveKeys(target).at(0);
    QELKeyObject *first = liveChildren(key, QELObjectType_UserID).at(0);
    // Deleted certifications: the first half stays on the signer chains, the
    // chains are made again before the second half goes.
    std::vector<QELKeyObject *> certs = liveChildren(first, QELObjectType_Signature);
    ASSERT_EQ(certs.size(), std::size_t(1 + kOldCerts));
    for (int i = 0; i < kDeleted; ++i) {
        if (i == kDeleted / 2)
            qelKeyDBRebuildSignerChains(target);
        ASSERT_EQ(qelKeyObjMarkDeleted(certs[std::size_t(1 + 2 * i)]), QELError_NoErr);
    }

    // What the merge must give: the user IDs in order, each with its
    // certification; on the first, the certifications kept, those brought
    // back (in the copy's order, which meets them first), the new ones.
    std::vector<Bytes> expected{tagged(6, keyPacket)};
    for (int u = 0; u < kNewUserIDs; ++u) {
        expected.push_back(tagged(13, uid(u)));
        expected.push_back(tagged(2, own(u)));
        if (u != 0)
            continue;
        for (int c = 0; c < kOldCerts; ++c)
            if (c % 2 == 1 || c >= 2 * kDeleted)
                expected.push_back(tagged(2, cert(c)));
        for (int c = 0; c < 2 * kDeleted; c += 2)
            expected.push_back(tagged(2, cert(c)));
        for (int c = kOldCerts; c < kNewCerts; ++c)
            expected.push_back(tagged(2, cert(c)));
    }
    QELKeySet *added = nullptr;
    ASSERT_EQ(qelKeyDBAddKeySetLocal(qelKeyDBRootSet(source), target, &added), QELError_NoErr);
    ASSERT_NE(added, nullptr);
    ASSERT_EQ(liveKeys(target).size(), 2u);
    std::vector<Bytes> held;
    packetsOf(key, held);
    EXPECT_EQ(held.size(), expected.size());
    EXPECT_TRUE(held == expected);

    // Each live certification once on its signer's chain.
    for (QELKeyObject *signer : {qelSigSigner(liveChildren(first, QELObjectType_Signature).at(1)),
                                 qelSigSigner(liveChildren(first, QELObjectType_Signature).at(2))}) {
        ASSERT_NE(signer, nullptr);
        std::size_t onChain = 0, live = 0;
        for (QELKeyObject *s = qelKeyObjKeyInfo(signer)->firstSig; s != nullptr; s = qelKeyObjSigInfo(s)->nextBySigner)
            onChain += qelKeyObjIsLive(s);
        for (QELKeyObject *s : liveChildren(first, QELObjectType_Signature))
            live += qelSigSigner(s) == signer;
        EXPECT_EQ(onChain, live);
    }
    // The set of what was added: all of the copy, not the other key.
    std::size_t members = 0, objects = 0;
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        ++objects;
        members += qelKeySetHas(c, added);
        for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next) {
            ++objects;
            members += qelKeySetHas(g, added);
        }
    }
    EXPECT_TRUE(qelKeySetHas(key, added));
    EXPECT_EQ(members, objects);
    EXPECT_FALSE(qelKeySetHas(liveKeys(target).at(1), added));
    qelKeySetReleaseInternal(added, false);
}

} // namespace
