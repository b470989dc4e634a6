// Keys flooded with children: a key with many user IDs and a user ID with
// many certifications are built, merged and judged as a key with few would
// be. Synthetic packets (noise keys, certifications taken as checked) keep
// the rings small and the tests quick; enough children that every parent
// here is past the point where reading indexes its children.
#include "keys_fixture.h"

#include "qelFileObjectInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyIOInternal.h"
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

Bytes tagged(std::uint8_t tag, const Bytes &body)
{
    Bytes b{tag};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

class KeyFlood : public ContextTest {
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
TEST_F(KeyFlood, AFloodedUserIDKeepsTheValidityItsIntroducerGives)
{
    for (int certs : {1, 5000}) {
        Bytes ring;
        const Bytes introducer = keyBody(21), flooded = keyBody(22);
        ringPacket(ring, 6, introducer);
        ringPacket(ring, 13, textBody("Introducer <i@example.org>"));
        QELKeyDB *probe = openBuffer(ring);
        ASSERT_NE(probe, nullptr);
        std::uint8_t id[8];
        std::memcpy(id, qelKeyObjKeyInfo(probe->firstKey)->keyID, 8);
        EXPECT_EQ(qelKeyDBReleaseLocal(probe), QELError_NoErr);
        ringPacket(ring, 6, flooded);
        ringPacket(ring, 13, textBody("Flooded <f@example.org>"));
        for (int i = 0; i < certs; ++i)
            ringPacket(ring, 2, noiseCertificationBody(i % 2 == 0 ? id : issuer(1 + i % 5).data(), kCreation + 2 + i, 0x10, 8));
        QELKeyDB *db = openOwned(ring);
        ASSERT_NE(db, nullptr);
        QELKeyObject *axiomatic = db->firstKey;
        qelKeyObjKeyInfo(axiomatic)->infoFlags |= QELKeyInfo_SecretInRing;
        qelKeyObjKeyInfo(axiomatic)->trust = 0x87;
        QELKeyObject *u = liveChildren(axiomatic->next, QELObjectType_UserID).at(0);
        for (QELKeyObject *s : liveChildren(u, QELObjectType_Signature))
            qelKeyObjSigInfo(s)->state = QELSigState_Checked | QELSigState_Valid;
        ASSERT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, kCreation + 3600 * 24 * 30, nullptr),
                  QELError_NoErr);
        EXPECT_EQ(qelTrustLastSearchFigures().cutShort, 0u) << certs;
        EXPECT_EQ(qelKeyObjUserIDInfo(u)->nameTrust & QELNameTrust_Mask, 3) << certs;
    }
}

} // namespace
