// The headers the key code writes, octet for octet: packets read from a
// ring keep their header forms (partial lengths joined), trust packets go
// out with a one-octet old-format header, the public packet of a secret
// key takes a two-octet old-format one, and an added signature is kept as
// GnuPG wrote it.
#include "keys_fixture.h"

#include "qelFileSpecInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeySigInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelTestEnv.h"

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes rawPacket(QELKeyObject *o)
{
    std::size_t n = 0;
    const std::uint8_t *p = qelKeyObjRawPacket(o, &n);
    return p ? Bytes(p, p + n) : Bytes{};
}

Bytes bodyOf(const Bytes &packet)
{
    const std::size_t h = qel::packet::qelPacketHeaderSize(packet.data(), packet.size());
    return Bytes(packet.begin() + std::ptrdiff_t(h), packet.end());
}

Bytes withHeader(Bytes header, const Bytes &body)
{
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

class RingWriters : public ContextTest {};

// The first user ID of the public ring, re-framed in each header form a
// ring may hold, reads back as a packet in that form.
TEST_F(RingWriters, ReadPacketsKeepTheirHeaderForm)
{
    const Bytes ring = readFile(dataPath("public.gpg"));
    ASSERT_FALSE(ring.empty());
    QELKeyDB *plain = openOwned(ring);
    ASSERT_NE(plain, nullptr);
    const Bytes uid = rawPacket(liveChildren(liveKeys(plain).at(0), QELObjectType_UserID).at(0));
    const Bytes body = bodyOf(uid);
    ASSERT_LT(body.size(), 192u);
    ASSERT_GT(body.size(), 4u);
    const auto at = std::search(ring.begin(), ring.end(), uid.begin(), uid.end());
    ASSERT_NE(at, ring.end());
    const auto n = std::uint8_t(body.size());
    struct Form {
        Bytes packet; // as the ring holds it
        Bytes read;   // as the key code keeps it
    } const forms[] = {
        {withHeader({0xB4, n}, body), withHeader({0xB4, n}, body)},
        {withHeader({0xB5, 0, n}, body), withHeader({0xB5, 0, n}, body)},
        {withHeader({0xB6, 0, 0, 0, n}, body), withHeader({0xB6, 0, 0, 0, n}, body)},
        {withHeader({0xCD, n}, body), withHeader({0xCD, n}, body)},
        {withHeader({0xCD, 0xFF, 0, 0, 0, n}, body), withHeader({0xCD, n}, body)},
        // A partial chunk of four octets, then the rest: joined.
        [&] {
            Bytes p = {0xCD, 0xE2};
            p.insert(p.end(), body.begin(), body.begin() + 4);
            p.push_back(std::uint8_t(body.size() - 4));
            p.insert(p.end(), body.begin() + 4, body.end());
            return Form{p, withHeader({0xCD, n}, body)};
        }(),
    };
    for (const Form &f : forms) {
        Bytes changed(ring.begin(), at);
        changed.insert(changed.end(), f.packet.begin(), f.packet.end());
        changed.insert(changed.end(), at + std::ptrdiff_t(uid.size()), ring.end());
        QELStatus s = 0;
        QELKeyDB *db = openOwned(changed, &s);
        ASSERT_NE(db, nullptr) << s;
        EXPECT_EQ(rawPacket(liveChildren(liveKeys(db).at(0), QELObjectType_UserID).at(0)), f.read)
            << int(f.packet[0]) << " " << f.packet.size();
    }
}

TEST_F(RingWriters, TrustPacketsHaveAOneOctetOldFormatHeader)
{
    const std::string ring = qeltest::readFile(dataPath("sigmake-public.gpg"));
    ASSERT_FALSE(ring.empty());
    qeltest::TempDir dir("qelringwriters");
    const std::string path = dir / "pubring.pkr";
    qeltest::writeFile(path, ring);
    QELFileSpec *spec = nullptr;
    ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), path.c_str(), &spec), QELError_NoErr);
    QELStatus s = 0;
    QELKeyDB *db = qelKeyDBOpenRingFiles(ctx, spec, nullptr, QELKeyDBOpen_Writable, &s);
    ASSERT_NE(db, nullptr) << s;
    // Checked signatures and user IDs get trust packets on commit.
    for (QELKeyObject *key : liveKeys(db))
        for (QELKeyObject *uid : liveChildren(key, QELObjectType_UserID))
            for (QELKeyObject *sig : liveChildren(uid, QELObjectType_Signature)) {
                std::uint8_t found = 0, changed = 0, valid = 0;
                ASSERT_EQ(qelKeySigCheckOne(db, sig, nullptr, true, false, &found, &changed, &valid), QELError_NoErr);
            }
    qelKeyDBMarkChanged(db, false);
    ASSERT_EQ(qelKeyDBCommit(db), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    static_cast<void>(qelFileSpecFree(spec)); // test cleanup
    const std::string written = qeltest::readFile(path);
    std::size_t trust = 0, keys = 0;
    int before = 0; // the tag of the packet before
    for (std::size_t at = 0; at < written.size();) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(written.data()) + at;
        qel::ByteCursor c(p, written.size() - at);
        qel::packet::Header header;
        ASSERT_TRUE(qel::packet::readHeader(c, header)) << at;
        if (qel::packet::tagOf(p[0]) == 12) {
            ++trust;
            EXPECT_EQ(p[0], 0xB0) << at;
            EXPECT_EQ(header.size, 2u) << at;
            // A key's records the clock its trust was worked out at.
            if (before == 6) {
                ++keys;
                EXPECT_EQ(header.length, kQELKeyTrustWithClock) << at;
                EXPECT_EQ(p[4], kQELRingClockMark) << at;
            } else {
                EXPECT_TRUE(header.length == 1 || header.length == 3) << at;
            }
        }
        before = qel::packet::tagOf(p[0]);
        at += header.size + header.length;
    }
    EXPECT_GE(trust, 2u);
    EXPECT_EQ(keys, liveKeys(openOwned(Bytes(written.begin(), written.end()))).size());
}

TEST_F(RingWriters, PublicPacketOfASecretKeyAndAnAddedSignature)
{
    QELKeyDB *db = openOwned(readFile(dataPath("secret.gpg")));
    ASSERT_NE(db, nullptr);
    std::size_t seen = 0;
    for (QELKeyObject *key : liveKeys(db)) {
        std::vector<QELKeyObject *> all = liveChildren(key, QELObjectType_SubKey);
        all.insert(all.begin(), key);
        for (QELKeyObject *k : all) {
            const Bytes secret = rawPacket(k);
            std::size_t n = 0;
            std::uint8_t *pub = qelKeyObjPublicPacket(k, &n);
            ASSERT_NE(pub, nullptr);
            const Bytes got(pub, pub + n);
            static_cast<void>(qelContextMemFree(ctx, pub));
            const Bytes fields(secret.begin() + std::ptrdiff_t(qel::packet::qelPacketHeaderSize(secret.data(), secret.size())),
                               secret.begin() + std::ptrdiff_t(qel::packet::qelKeyPacketPublicLength(secret.data(), secret.size())));
            const std::uint8_t first = k == key ? 0x99 : 0xB9;
            EXPECT_EQ(got, withHeader({first, std::uint8_t(fields.size() >> 8), std::uint8_t(fields.size())}, fields));
            ++seen;
        }
        // A signature body added under the key's first user ID.
        // It is kept as GnuPG wrote it.
        QELKeyObject *uid = liveChildren(key, QELObjectType_UserID).at(0);
        const Bytes gnupg = rawPacket(liveChildren(uid, QELObjectType_Signature).at(0));
        const Bytes sig = bodyOf(gnupg);
        QELKeyObject *added = qelKeyDBAddSignatureBody(db, uid, sig.data(), sig.size());
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(rawPacket(added), gnupg);
    }
    EXPECT_GE(seen, 2u);
}

} // namespace
