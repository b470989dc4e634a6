// A key's standing (revoked, expired, usable at all) is what the signed data
// held says, on every road a ring takes into a database and whatever else
// the database holds. Over the keys of data/standing/make_standing.py (a
// revocation certificate that comes alone, before or after its key; a
// designated revoker's revocation beside a stranger's key with the
// revoker's key ID, held before or after the revoker; revocations past
// their own expiry and dated ahead; expiries set on the direct-key
// signature, on the user ID or both; a key stripped of its self-signature,
// without a user ID, or certified by a third party only; creation times in
// unhashed areas; a trust packet that lies about a revocation), every road
// gives gpg's answer: the verdict on a message the key signed, the key's
// revoked and expired marks and expiry, whether it is encrypted to. A
// revoked introducer's revocation that arrives by a key step takes the
// validity it lent, before the next verdict.
#include "roads_fixture.h"

#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelPacketHeaderInternal.h"
#include "qelTrustPropInternal.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace roadstest;

Bytes fixture(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/standing/" + name);
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// gpg's line for a key: its status on the key's message, its validity
// letter ('.': gpg lists no such key), expiry (0: none) and whether gpg
// encrypts to it.
struct GpgSays {
    std::string status;
    char letter = '-';
    std::uint32_t expires = 0;
    bool encrypts = false;
};

std::map<std::string, GpgSays> gpgVerdicts()
{
    std::map<std::string, GpgSays> out;
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/standing/verdicts.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name, letter, expires, subs, use;
        GpgSays g;
        fields >> name >> g.status >> letter >> expires >> subs >> use;
        g.letter = letter[0];
        g.expires = expires == "-" ? 0 : std::uint32_t(std::stoul(expires));
        g.encrypts = use.find('E') != std::string::npos;
        out[name] = g;
    }
    return out;
}

int tagOf(const Bytes &packet) { return (packet[0] & 0x40) ? packet[0] & 0x3F : (packet[0] >> 2) & 0x0F; }

// The ring cut into key blocks.
std::vector<Bytes> blocksOf(const Bytes &ring)
{
    std::vector<Bytes> out;
    for (const Bytes &p : keystest::packetsOf(ring)) {
        if (tagOf(p) == 6 || out.empty())
            out.emplace_back();
        out.back().insert(out.back().end(), p.begin(), p.end());
    }
    return out;
}

class StandingTest : public RoadsTest {
protected:
    std::int32_t number(QELKeyObject *object, std::int32_t property)
    {
        std::int32_t value = 0;
        EXPECT_EQ(qelKeyObjGetNumberProperty(object, property, &value), 0);
        return value;
    }

    // The message's one verdict; `warned` gets the warnings of the run.
    QELEventSignature verdictOn(QELKeyDB *db, const Bytes &message, std::vector<QELStatus> *warned = nullptr,
                                const Bytes *detached = nullptr)
    {
        const Verdict v = decode(db, message, detached);
        EXPECT_EQ(v.signatures.size(), 1u);
        if (warned != nullptr)
            *warned = v.warnings;
        return v.signatures.empty() ? QELEventSignature{} : v.signatures[0];
    }

    // Every key of the fixtures in `db` as gpg sees them.
    void expectAsGnuPG(QELKeyDB *db, const std::map<std::string, GpgSays> &gpg, bool aloneRevoked)
    {
        for (const auto &[name, says] : gpg) {
            if (name == "alone:before" || name == "alone:after")
                continue;
            SCOPED_TRACE(name);
            const GpgSays &g = name == "alone" && !aloneRevoked ? gpg.at("alone:before") : says;
            QELKeyObject *key = keystest::keyWithUserID(db, "<" + name + "@example.org>");
            if (name == "nouid") {
                // No user ID to find it by: the only key with none.
                for (QELKeyObject *k : keystest::liveKeys(db))
                    if (keystest::liveChildren(k, QELObjectType_UserID).empty() &&
                        !keystest::liveChildren(k, QELObjectType_SubKey).empty())
                        key = k;
            }
            ASSERT_NE(key, nullptr);
            std::vector<QELStatus> warned;
            const QELEventSignature s = verdictOn(db, fixture(name + ".msg"), &warned);
            if (g.status == "GOODSIG") {
                EXPECT_TRUE(s.key != nullptr && s.checked && s.verified && !s.keyRevoked && !s.keyExpired);
            } else if (g.status == "REVKEYSIG") {
                EXPECT_TRUE(s.checked && s.verified && s.keyRevoked && !s.keyValidEnough);
            } else if (g.status == "EXPKEYSIG") {
                EXPECT_TRUE(s.checked && s.verified && s.keyExpired && !s.keyValidEnough);
            } else {
                // gpg will not use a key no valid self-signature binds: it
                // signs nothing valid here, and the run says why.
                EXPECT_FALSE(s.verified || s.keyValidEnough);
                EXPECT_NE(std::find(warned.begin(), warned.end(), QELError_KeyNotSelfSigned), warned.end());
            }
            EXPECT_EQ(boolProperty(key, QELProperty_IsRevoked), g.letter == 'r');
            EXPECT_EQ(boolProperty(key, QELProperty_IsExpired), g.letter == 'e');
            for (QELKeyObject *sub : keystest::liveChildren(key, QELObjectType_SubKey)) {
                EXPECT_EQ(boolProperty(sub, QELProperty_IsRevoked), g.letter == 'r');
                EXPECT_EQ(boolProperty(sub, QELProperty_IsExpired), g.letter == 'e');
            }
            if (g.letter != '.') {
                std::uint32_t expires = 0;
                EXPECT_EQ(qelKeyObjGetTimeProperty(key, QELProperty_Expiration, &expires), 0);
                EXPECT_EQ(expires, g.expires);
            }
            EXPECT_EQ(boolProperty(key, QELProperty_CanEncrypt), g.encrypts);
            EXPECT_EQ(encodes(qelOptionEncryptToKey(ctx, key)), g.encrypts);
        }
    }
};

// Every key, on every road, with the stranger held before the revoker and
// after it, and the revocation certificate appended after its key (gpg puts
// it in place) or before it (it revokes nothing then, in gpg as here).
TEST_F(StandingTest, EveryRoadAsGnuPG)
{
    const auto gpg = gpgVerdicts();
    ASSERT_EQ(gpg.size(), 17u);
    const std::vector<Bytes> blocks = blocksOf(fixture("public.gpg"));
    const Bytes stranger = fixture("stranger.gpg"), rev = fixture("alone.rev");
    // The first block is alone's; the revoker's is the last.
    ASSERT_GT(blocks.size(), 2u);
    Bytes others;
    for (std::size_t i = 1; i < blocks.size(); ++i)
        others = others + blocks[i];
    const struct {
        const char *name;
        Bytes ring;
        bool aloneRevoked;
    } rings[] = {
        {"stranger first, certificate after its key", stranger + blocks[0] + rev + others, true},
        {"stranger last, certificate before its key", rev + blocks[0] + others + stranger, false},
    };
    int ringFiles = 0;
    for (const auto &r : rings) {
        SCOPED_TRACE(r.name);
        const std::string file = "ring" + std::to_string(ringFiles++) + ".gpg";
        for (Road road : {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer, Road::Import, Road::Decode,
                          Road::AddKeySet}) {
            SCOPED_TRACE(kRoadNames[int(road)]);
            QELKeyDB *db = open(road, file, r.ring);
            ASSERT_NE(db, nullptr);
            expectAsGnuPG(db, gpg, r.aloneRevoked);
            // The revoker named by its key ID alone: the stranger sharing
            // it does not make the good signature read bad.
            const Bytes text = fixture("signed.txt");
            const QELEventSignature s = verdictOn(db, fixture("revoker.sig"), nullptr, &text);
            EXPECT_TRUE(goodAndValid(s));
            EXPECT_EQ(s.key, keystest::keyWithUserID(db, "<revoker@example.org>"));
        }
    }
}

// The certificate alone, after the key is held: a decode run with the
// database, an import given it to look in (whose result is added), and a
// database holding the certificate alone added to it. Before the key: the
// run says it revokes nothing held, and the key that comes later stays good
// (as in gpg).
TEST_F(StandingTest, ACertificateAloneRevokesTheKeyHeld)
{
    const auto gpg = gpgVerdicts();
    const Bytes ring = fixture("public.gpg"), rev = fixture("alone.rev");
    enum class Arrives { Decode, Import, AddKeySet };
    for (Arrives arrives : {Arrives::Decode, Arrives::Import, Arrives::AddKeySet}) {
        SCOPED_TRACE(int(arrives));
        QELKeyDB *db = open(Road::AddKeySet, "ring.gpg", ring);
        ASSERT_NE(db, nullptr);
        QELKeyObject *key = keystest::keyWithUserID(db, "<alone@example.org>");
        ASSERT_NE(key, nullptr);
        ASSERT_FALSE(boolProperty(key, QELProperty_IsRevoked));
        Verdict run;
        switch (arrives) {
        case Arrives::Decode:
            EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, rev.data(), rev.size()), qelOptionKeyDB(ctx, db),
                                qelOptionEventHandler(ctx, onEvent, &run), qelOptionDiscardOutput(ctx, 1),
                                qelOptionLastOption(ctx)),
                      0);
            break;
        case Arrives::Import: {
            QELKeyDB *imported = nullptr;
            ASSERT_EQ(qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, rev.data(), rev.size()),
                                    qelOptionTargetKeyDB(ctx, db), qelOptionLastOption(ctx)),
                      0);
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(imported), db, nullptr), 0);
            EXPECT_EQ(qelKeyDBRelease(imported), 0);
            break;
        }
        case Arrives::AddKeySet: {
            QELKeyDB *alone = nullptr;
            ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, rev.data(), rev.size(), &alone), 0);
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(alone), db, nullptr), 0);
            EXPECT_EQ(qelKeyDBRelease(alone), 0);
            break;
        }
        }
        EXPECT_TRUE(run.warnings.empty());
        EXPECT_EQ(gpg.at("alone").letter, 'r');
        EXPECT_TRUE(boolProperty(key, QELProperty_IsRevoked));
        EXPECT_FALSE(boolProperty(key, QELProperty_CanEncrypt));
        EXPECT_FALSE(encodes(qelOptionEncryptToKey(ctx, key)));
        const QELEventSignature s = verdictOn(db, fixture("alone.msg"));
        EXPECT_TRUE(s.checked && s.verified && s.keyRevoked && !s.keyValidEnough);
    }

    // Before its key: nothing to revoke, and the run says so.
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &db), 0);
    opened_.push_back(db);
    Verdict run;
    EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, rev.data(), rev.size()), qelOptionKeyDB(ctx, db),
                        qelOptionEventHandler(ctx, onEvent, &run), qelOptionDiscardOutput(ctx, 1),
                        qelOptionLastOption(ctx)),
              0);
    EXPECT_EQ(run.warnings, std::vector<QELStatus>{QELError_RevocationUnmatched});
    EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, ring.data(), ring.size()), qelOptionKeyDB(ctx, db),
                        qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
              0);
    QELKeyObject *key = keystest::keyWithUserID(db, "<alone@example.org>");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(gpg.at("alone:before").letter, '-');
    EXPECT_FALSE(boolProperty(key, QELProperty_IsRevoked));
    const QELEventSignature s = verdictOn(db, fixture("alone.msg"));
    EXPECT_TRUE(s.checked && s.verified && !s.keyRevoked);
}

// An introducer's revocation that arrives by a key step takes back the
// validity it lent before the next verdict: in the project's web of trust
// (tests/keys/data/trustweb.gpg), Sam is valid through Rita while Rita's
// revocation is missing from the ring, and not once it arrives, as gpg
// says with it (trustweb.colons).
TEST_F(StandingTest, ARevokedIntroducerLendsNothingAfterTheStep)
{
    const Bytes web = keystest::readFile(keystest::dataPath("trustweb.gpg"));
    const std::vector<Bytes> blocks = blocksOf(web);
    Bytes withoutRevocation, revocation;
    for (const Bytes &block : blocks) {
        const std::string text(block.begin(), block.end());
        for (const Bytes &p : keystest::packetsOf(block)) {
            const std::span<const std::uint8_t> body =
                std::span<const std::uint8_t>(p).subspan(qel::packet::qelPacketHeaderSize(p.data(), p.size()));
            const bool keyRevocation = tagOf(p) == 2 && body.size() > 2 && body[0] == 4 && body[1] == 0x20;
            if (keyRevocation && text.find("<rita@example.org>") != std::string::npos)
                revocation = p;
            else
                withoutRevocation = withoutRevocation + p;
        }
    }
    ASSERT_FALSE(revocation.empty());
    for (const bool byDecode : {false, true}) {
        SCOPED_TRACE(byDecode ? "decode" : "added");
        QELKeyDB *db = open(Road::AddKeySet, "web.gpg", withoutRevocation);
        ASSERT_NE(db, nullptr);
        const QELSettings *settings = qelContextGetSettings(ctx);
        for (QELKeyObject *k : keystest::liveKeys(db)) {
            const bool alice = keystest::keyWithUserID(db, "<alice@example.org>") == k;
            const bool rita = keystest::keyWithUserID(db, "<rita@example.org>") == k;
            for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(settings, rita ? 6 : 0);
            if (alice)
                qelKeyObjSetAxiomatic(k);
        }
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 1, nullptr, nullptr), 0);
        QELKeyObject *sam = keystest::keyWithUserID(db, "<sam@example.org>");
        QELKeyObject *rita = keystest::keyWithUserID(db, "<rita@example.org>");
        ASSERT_NE(sam, nullptr);
        ASSERT_GE(number(sam, QELProperty_Validity), 2);
        if (byDecode) {
            ASSERT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, revocation.data(), revocation.size()),
                                qelOptionKeyDB(ctx, db), qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                      0);
        } else {
            QELKeyDB *alone = nullptr;
            ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, revocation.data(), revocation.size(), &alone), 0);
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(alone), db, nullptr), 0);
            EXPECT_EQ(qelKeyDBRelease(alone), 0);
        }
        EXPECT_TRUE(boolProperty(rita, QELProperty_IsRevoked));
        // gpg: Sam '-' once Rita is revoked.
        EXPECT_LT(number(sam, QELProperty_Validity), 2);
    }
}

} // namespace
