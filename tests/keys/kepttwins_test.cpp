// The twins of kept keys in a ring pair: a key of an algorithm this SDK
// cannot use is kept as read, and its public ring packet, whose body begins
// the secret packet's body, stands unlisted beside the secret one. Where
// several bodies begin alike, the first of the database's order is the
// twin, both ways: a public packet pairs with the first live secret key
// whose body it begins, and a public export writes for each secret key the
// first such public packet whose body begins it.
#include "keys_fixture.h"

#include "qelClientKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyMan.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelMemory.h"

#include <algorithm>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A new-format packet around a body.
Bytes packet(int tag, const Bytes &body)
{
    Bytes out{std::uint8_t(0xC0 | tag)};
    if (body.size() < 192) {
        out.push_back(std::uint8_t(body.size()));
    } else {
        const std::size_t n = body.size() - 192;
        out.push_back(std::uint8_t(192 + (n >> 8)));
        out.push_back(std::uint8_t(n));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A version 4 public key body of an algorithm nobody knows (99): kept.
Bytes publicBody(std::uint8_t seed)
{
    Bytes body{4, 0x66, 0x00, 0x00, seed, 99, 0x00, 0x40};
    for (int i = 0; i < 8; ++i)
        body.push_back(std::uint8_t(seed * 31 + i));
    return body;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool startsLonger(const Bytes &body, const Bytes &prefix)
{
    return body.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), body.begin());
}

// The pairing as the rule says, by walking: the secret twin of each public
// body (an index into secrets, or -1), and the public packets a public
// export writes.
struct Pairing {
    std::vector<int> twinOf;
    Bytes exported;
};

Pairing pairingOf(const std::vector<Bytes> &secrets, const std::vector<Bytes> &publics)
{
    Pairing p;
    for (const Bytes &pub : publics) {
        int twin = -1;
        for (std::size_t s = 0; s < secrets.size() && twin < 0; ++s)
            if (startsLonger(secrets[s], pub))
                twin = int(s);
        p.twinOf.push_back(twin);
    }
    for (const Bytes &sec : secrets)
        for (std::size_t i = 0; i < publics.size(); ++i)
            if (p.twinOf[i] >= 0 && startsLonger(sec, publics[i])) {
                p.exported = p.exported + packet(6, publics[i]);
                break;
            }
    for (std::size_t i = 0; i < publics.size(); ++i)
        if (p.twinOf[i] < 0)
            p.exported = p.exported + packet(6, publics[i]);
    return p;
}

Bytes ringOf(int tag, const std::vector<Bytes> &bodies)
{
    Bytes ring;
    for (const Bytes &b : bodies)
        ring = ring + packet(tag, b);
    return ring;
}

class KeptTwins : public RingDirTest {
protected:
    QELKeyDB *openPair(const std::vector<Bytes> &secrets, const std::vector<Bytes> &publics)
    {
        QELStatus status = 0;
        QELKeyDB *db = qelKeyDBOpenRingFiles(ctx, spec("pubring.pkr", ringOf(6, publics)),
                                             spec("secring.skr", ringOf(5, secrets)), 0, &status);
        EXPECT_EQ(status, QELError_NoErr);
        return db;
    }
    QELStatus exportPublic(QELKeyDB *db, Bytes &out)
    {
        void *bytes = nullptr;
        std::uint64_t length = 0;
        const QELStatus s = qelExportKeys(ctx, qelOptionExportKeySet(ctx, qelKeyDBGetRootSet(db)),
                                          qelOptionArmorOutput(ctx, 0),
                                          qelOptionOutputAllocatedBuffer(ctx, &bytes, 1 << 20, &length),
                                          qelOptionLastOption(ctx));
        out.clear();
        if (bytes != nullptr) {
            // The packets without the marker packet in front.
            const Bytes all(static_cast<std::uint8_t *>(bytes), static_cast<std::uint8_t *>(bytes) + length);
            EXPECT_EQ(qelMemFree(bytes), QELError_NoErr);
            for (const Bytes &p : packetsOf(all))
                if (qel::packet::tagOf(p[0]) != 10)
                    out = out + p;
        }
        return s;
    }
    // The listed keys' packets, in order.
    std::vector<Bytes> listedBodies(QELKeyDB *db)
    {
        std::vector<Bytes> out;
        for (QELKeyObject *k : liveKeys(db)) {
            const std::span<const std::uint8_t> body = qelKeyObjPacketBody(k);
            out.emplace_back(body.begin(), body.end());
        }
        return out;
    }
};

// Public bodies that begin one another, secret keys that share a public
// part or repeat one another, a public packet twice, one equal to a secret
// body (not its public part: nothing follows it), and one without a twin.
TEST_F(KeptTwins, FirstTwinInOrderWhereBodiesBeginAlike)
{
    const Bytes p1 = publicBody(1), p1x = p1 + Bytes{0x00, 0x01}, p2 = publicBody(2), p3 = publicBody(3);
    const Bytes sb = p1 + Bytes{0x73, 0x62}, sa = p1x + Bytes{0x73, 0x61}, sd = p2 + Bytes{0x73, 0x64};
    const Bytes peq = p3 + Bytes{0x01}, sq = p3 + Bytes{0x01, 0x02};
    std::vector<std::pair<std::vector<Bytes>, std::vector<Bytes>>> cases = {
        {{sb, sa, sb, sd}, {p1x, p1, p2, p2, p3, sd}},
        {{sa, sb, sd}, {p1, p1x, p2, peq}},
        {{sq, sd, sa}, {peq, p3, p1, p1x, p2}},
        {{sd}, {p3, p2, p1}},
    };
    // Many secret keys behind one public part, out of the order of their
    // bodies, and public packets that begin some of them.
    std::vector<Bytes> many, manyPublics{p1 + Bytes{40}, p1, p1 + Bytes{3, 7}, p1 + Bytes{77}, p2};
    for (int i = 0; i < 60; ++i)
        many.push_back(p1 + Bytes{std::uint8_t(i * 37 % 61)} + (i % 3 != 0 ? Bytes{7} : Bytes{}) + Bytes{1});
    many.push_back(sd);
    cases.emplace_back(many, manyPublics);
    std::reverse(many.begin(), many.end());
    std::reverse(manyPublics.begin(), manyPublics.end());
    cases.emplace_back(many, manyPublics);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        const auto &[secrets, publics] = cases[c];
        const Pairing want = pairingOf(secrets, publics);
        QELKeyDB *db = openPair(secrets, publics);
        ASSERT_NE(db, nullptr);
        // Listed: every secret key, then the public packets without a twin.
        std::vector<Bytes> listed = secrets;
        for (std::size_t i = 0; i < publics.size(); ++i)
            if (want.twinOf[i] < 0)
                listed.push_back(publics[i]);
        EXPECT_EQ(listedBodies(db), listed);
        // A secret key takes the key ID of the last public packet that
        // paired with it.
        std::vector<std::string> ids(secrets.size(), hex(std::vector<std::uint8_t>(8).data(), 8));
        for (std::size_t i = 0; i < publics.size(); ++i)
            if (want.twinOf[i] >= 0) {
                std::uint8_t fpr[20];
                qel::packet::qelKeyFingerprintV4(publics[i].data(), publics[i].size(), fpr);
                ids[std::size_t(want.twinOf[i])] = hex(fpr + 12, 8);
            }
        const std::vector<QELKeyObject *> keys = liveKeys(db);
        ASSERT_GE(keys.size(), secrets.size());
        for (std::size_t k = 0; k < secrets.size(); ++k)
            EXPECT_EQ(keyIDHex(keys[k]), ids[k]) << k;
        Bytes exported;
        EXPECT_EQ(exportPublic(db, exported), QELError_NoErr);
        EXPECT_EQ(exported, want.exported);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(ctx));
    }
}

// A secret key removed is no twin any more: a public packet added after it
// pairs with the next live one that it begins, or with none and is listed.
TEST_F(KeptTwins, ARemovedSecretKeyIsNoTwin)
{
    const Bytes p1 = publicBody(1), p2 = publicBody(2);
    const Bytes s1 = p1 + Bytes{1}, s2 = p1 + Bytes{2}, s3 = p2 + Bytes{3};
    QELKeyDB *db = openPair({s1, s2, s3}, {p2});
    ASSERT_NE(db, nullptr);
    auto add = [&](const Bytes &body) {
        QELKeyDB *from = openOwned(packet(6, body));
        ASSERT_NE(from, nullptr);
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), db, nullptr), QELError_NoErr);
    };
    auto removeListed = [&](const Bytes &body) {
        for (QELKeyObject *k : liveKeys(db)) {
            const std::span<const std::uint8_t> b = qelKeyObjPacketBody(k);
            if (Bytes(b.begin(), b.end()) == body) {
                ASSERT_EQ(qelKeyObjRemove(k), QELError_NoErr);
                return;
            }
        }
        FAIL() << "not listed";
    };
    // p1 pairs with s1, then (s1 gone) with s2; with both gone it is listed.
    add(p1);
    EXPECT_EQ(listedBodies(db), (std::vector<Bytes>{s1, s2, s3}));
    removeListed(s1);
    add(p1);
    EXPECT_EQ(listedBodies(db), (std::vector<Bytes>{s2, s3}));
    removeListed(s2);
    add(p1);
    EXPECT_EQ(listedBodies(db), (std::vector<Bytes>{s3, p1}));
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}

// A kept key copied into a database that holds it live is found there, not
// added twice (a ring may hold it twice: both stay); once removed, a copy
// brings it back at the end.
TEST_F(KeptTwins, AKeptKeyCopiedAgainIsFoundUnlessRemoved)
{
    const Bytes k1 = publicBody(1), k2 = publicBody(2), k3 = publicBody(3);
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &db), QELError_NoErr);
    auto add = [&](const std::vector<Bytes> &bodies) {
        QELKeyDB *from = openOwned(ringOf(6, bodies));
        ASSERT_NE(from, nullptr);
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), db, nullptr), QELError_NoErr);
    };
    add({k1, k2, k1, k3});
    EXPECT_EQ(listedBodies(db), (std::vector<Bytes>{k1, k2, k3}));
    add({k3, k2, k1});
    EXPECT_EQ(listedBodies(db), (std::vector<Bytes>{k1, k2, k3}));
    ASSERT_EQ(qelKeyObjRemove(liveKeys(db)[1]), QELError_NoErr);
    add({k3, k2, k1});
    EXPECT_EQ(listedBodies(db), (std::vector<Bytes>{k1, k3, k2}));
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}

} // namespace
