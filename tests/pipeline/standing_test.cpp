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

#include "qelKeyDBChangeInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelPacketHeaderInternal.h"
#include "qelTestArmor.h"
#include "qelTrustPropInternal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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

Bytes armored(const char *kind, const Bytes &data)
{
    const std::string text = qeltest::armorBlock(kind, data);
    return Bytes(text.begin(), text.end());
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

struct FileStep {
    std::string path;
    std::function<void()> atFinal;
};

std::int32_t onFileStepEvent(QELContext *, QELEvent *event, void *user)
{
    auto *step = static_cast<FileStep *>(user);
    if (event->kind == QELEvent_Final && step->atFinal)
        step->atFinal();
    return 0;
}

class StandingTest : public RoadsTest {
protected:
    // A decode run with the database, its output to the step's file.
    QELStatus decodeInto(QELKeyDB *db, const Bytes &input, FileStep &step,
                         QELOptionList *more = nullptr)
    {
        QELFileSpec *out = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), step.path.c_str(), &out), 0);
        const QELStatus s = qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                      qelOptionKeyDB(ctx, db), qelOptionOutputFile(ctx, out),
                                      qelOptionEventHandler(ctx, onFileStepEvent, &step),
                                      more != nullptr ? more : qelOptionNull(ctx), qelOptionLastOption(ctx));
        EXPECT_EQ(qelFileSpecFree(out), 0);
        return s;
    }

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
// database, an import given it to look in (whose result is added), a
// database holding the certificate alone added to it, and a decode run
// whose input holds the certificate and then a message the key signed (one
// stream, or armor blocks one after another; signers sought in the
// database, or only among the keys of the input; or the key's whole block
// with the certificate): that message's verdict sees the revocation read
// before it, on the key held. Before the key: the
// run says it revokes nothing held, and the key that comes later stays good
// (as in gpg).
TEST_F(StandingTest, ACertificateAloneRevokesTheKeyHeld)
{
    const auto gpg = gpgVerdicts();
    const Bytes ring = fixture("public.gpg"), rev = fixture("alone.rev"), message = fixture("alone.msg");
    enum class Arrives { Decode, Import, AddKeySet, DecodeBeforeMessage };
    const struct {
        Arrives arrives;
        Bytes input;
        bool searched; // the database is the one signers are sought in
    } rows[] = {
        {Arrives::Decode, rev, false},
        {Arrives::Import, rev, false},
        {Arrives::AddKeySet, rev, false},
        {Arrives::DecodeBeforeMessage, rev + message, false},
        {Arrives::DecodeBeforeMessage, rev + message, true},
        {Arrives::DecodeBeforeMessage, armored("PUBLIC KEY BLOCK", rev) + armored("MESSAGE", message), false},
        {Arrives::DecodeBeforeMessage, armored("PUBLIC KEY BLOCK", rev) + armored("MESSAGE", message), true},
        // The key block with the certificate after it, as gpg exports it.
        {Arrives::DecodeBeforeMessage,
         armored("PUBLIC KEY BLOCK", blocksOf(ring)[0] + rev) + armored("MESSAGE", message), true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.arrives) << " " << row.input.size() << " " << row.searched);
        QELKeyDB *db = open(Road::AddKeySet, "ring.gpg", ring);
        ASSERT_NE(db, nullptr);
        QELKeyObject *key = keystest::keyWithUserID(db, "<alone@example.org>");
        ASSERT_NE(key, nullptr);
        ASSERT_FALSE(boolProperty(key, QELProperty_IsRevoked));
        Verdict run;
        switch (row.arrives) {
        case Arrives::Decode:
        case Arrives::DecodeBeforeMessage:
            EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, row.input.data(), row.input.size()),
                                qelOptionKeyDB(ctx, db), row.searched ? qelOptionTargetKeyDB(ctx, db) : qelOptionNull(ctx),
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
        // The copy of the key that carried the certificate through the run
        // is no signer: the key held signed the message.
        EXPECT_TRUE(run.warnings.empty());
        EXPECT_EQ(gpg.at("alone").letter, 'r');
        EXPECT_TRUE(boolProperty(key, QELProperty_IsRevoked));
        EXPECT_FALSE(boolProperty(key, QELProperty_CanEncrypt));
        EXPECT_FALSE(encodes(qelOptionEncryptToKey(ctx, key)));
        if (row.arrives == Arrives::DecodeBeforeMessage) {
            ASSERT_EQ(run.signatures.size(), 1u);
            const QELEventSignature &s = run.signatures[0];
            EXPECT_EQ(s.key, key);
            EXPECT_TRUE(s.checked && s.verified && s.keyRevoked && !s.keyValidEnough && !s.keyFromInput);
        }
        const QELEventSignature s = verdictOn(db, message);
        EXPECT_TRUE(s.checked && s.verified && s.keyRevoked && !s.keyValidEnough);
    }

    // The message first, then the certificate: the verdict is given before
    // the certificate is read, on the key as it stood (gpg, reading them in
    // turn, says GOODSIG), and the key step revokes the key.
    {
        QELKeyDB *db = open(Road::AddKeySet, "ring.gpg", ring);
        ASSERT_NE(db, nullptr);
        QELKeyObject *key = keystest::keyWithUserID(db, "<alone@example.org>");
        ASSERT_NE(key, nullptr);
        const Bytes input = armored("MESSAGE", message) + armored("PUBLIC KEY BLOCK", rev);
        Verdict run;
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, db),
                            qelOptionTargetKeyDB(ctx, db), qelOptionEventHandler(ctx, onEvent, &run),
                            qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                  0);
        EXPECT_EQ(gpg.at("alone:before").status, "GOODSIG");
        ASSERT_EQ(run.signatures.size(), 1u);
        EXPECT_EQ(run.signatures[0].key, key);
        EXPECT_TRUE(goodAndValid(run.signatures[0]) && !run.signatures[0].keyRevoked);
        EXPECT_TRUE(run.warnings.empty());
        EXPECT_TRUE(boolProperty(key, QELProperty_IsRevoked));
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

namespace {

using namespace roadstest;

// A run of a decode with the database that brings keys and then fails at
// its file step, after the key step went through: the new file's name is
// taken, or the file it replaces became a folder, once the handler has
// heard Final. Whatever the keys brought (a revocation certificate alone,
// the key a held key's designated revocation was made by beside a stranger
// with its key ID, that stranger beside the revoker, a certificate and the
// stranger together), the database holds what it held: every state,
// signer, trust and validity, the changed and trust-stale marks, and the
// answers it gives. The same run left alone changes them.
TEST_F(StandingTest, ARunFailingAtItsFileStepChangesNoStanding)
{
    const std::vector<Bytes> blocks = blocksOf(fixture("public.gpg"));
    const Bytes stranger = fixture("stranger.gpg"), rev = fixture("alone.rev");
    ASSERT_GT(blocks.size(), 2u);
    Bytes allButRevoker;
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
        allButRevoker = allButRevoker + blocks[i];
    const Bytes revoker = blocks.back(), message = fixture("alone.msg");
    const struct {
        const char *name;
        Bytes held, brought;
        const char *changed; // the user ID of the key the run's success revokes; "" for none
    } cases[] = {
        {"a revocation certificate alone", fixture("public.gpg"), rev, "<alone@example.org>"},
        {"the revoker beside a stranger with its key ID", allButRevoker + stranger, revoker, "<desig@example.org>"},
        {"the stranger beside the revoker", fixture("public.gpg"), stranger, ""},
        {"a certificate alone and the stranger", fixture("public.gpg"), rev + stranger, "<alone@example.org>"},
    };
    // The ways the step is taken back: the file step failing after a run's
    // key step, or a step of this process (the keys added, every signature
    // checked) taken back.
    enum class Fails { NameTaken, ReplacedBecameFolder, CheckedStepTakenBack, Not };
    int files = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = armored("PUBLIC KEY BLOCK", c.brought) + armored("MESSAGE", message);
        for (const Fails fails :
             {Fails::NameTaken, Fails::ReplacedBecameFolder, Fails::CheckedStepTakenBack, Fails::Not}) {
            SCOPED_TRACE(int(fails));
            QELKeyDB *db = open(Road::AddKeySet, "held.gpg", c.held);
            ASSERT_NE(db, nullptr);
            // Settled first: what the database answers before the run.
            std::vector<std::pair<bool, std::int32_t>> answers;
            const auto answersNow = [&] {
                std::vector<std::pair<bool, std::int32_t>> out;
                for (QELKeyObject *k : keystest::liveKeys(db))
                    out.emplace_back(boolProperty(k, QELProperty_IsRevoked), number(k, QELProperty_Validity));
                return out;
            };
            answers = answersNow();
            QELKeyObject *revoked = *c.changed != 0 ? keystest::keyWithUserID(db, c.changed) : nullptr;
            if (revoked != nullptr) {
                ASSERT_FALSE(boolProperty(revoked, QELProperty_IsRevoked));
            }
            const std::vector<std::string> before = stepState(db);
            if (fails == Fails::CheckedStepTakenBack) {
                QELKeyDB *brought = nullptr;
                ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, c.brought.data(), c.brought.size(), &brought), 0);
                {
                    QELKeyDBAddUndo undo;
                    ASSERT_EQ(undo.take(db), 0);
                    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(brought), db, nullptr), 0);
                    EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr), 0);
                    if (revoked != nullptr) {
                        EXPECT_TRUE(boolProperty(revoked, QELProperty_IsRevoked));
                    }
                    undo.restore(db);
                }
                EXPECT_EQ(qelKeyDBRelease(brought), 0);
                EXPECT_EQ(stepState(db), before);
                EXPECT_EQ(answersNow(), answers);
                EXPECT_EQ(stepState(db), before);
                continue;
            }
            FileStep step;
            step.path = dir + "/out" + std::to_string(++files);
            if (fails == Fails::ReplacedBecameFolder)
                qeltest::writeFile(step.path, "old\n");
            if (fails == Fails::NameTaken)
                step.atFinal = [&] { qeltest::writeFile(step.path, "taken\n"); };
            if (fails == Fails::ReplacedBecameFolder)
                step.atFinal = [&] {
                    std::filesystem::remove(step.path);
                    std::filesystem::create_directory(step.path);
                };
            const QELStatus s = decodeInto(db, input, step);
            if (fails == Fails::Not) {
                ASSERT_EQ(s, 0);
                EXPECT_NE(stepState(db), before);
                if (revoked != nullptr) {
                    EXPECT_TRUE(boolProperty(revoked, QELProperty_IsRevoked));
                }
                continue;
            }
            EXPECT_NE(s, 0);
            EXPECT_EQ(stepState(db), before);
            EXPECT_EQ(answersNow(), answers);
            EXPECT_EQ(stepState(db), before);
        }
    }
}

} // namespace

namespace {

using namespace roadstest;

// A run whose key block brings a held key's revocation certificate and a
// CA's CRL (in the key ring's form, under the CA's key) that lists a leaf
// the database holds: left alone, the run revokes the key and marks the
// leaf; failing at its file step, neither, and the database holds what it
// held.
TEST_F(StandingTest, ARunBringingARevocationAndACRLAppliesBothOrNeither)
{
    const std::string row = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/revocation/cases/crl_two_of_one_key/";
    const Bytes leaf = keystest::readFile(row + "target.der");
    const auto addCertificates = [&](QELKeyDB *db, std::initializer_list<const char *> files) {
        for (const char *file : files) {
            const Bytes der = keystest::readFile(row + file);
            ASSERT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, der.data(), der.size()), qelOptionInputFormat(ctx, 10000),
                                qelOptionKeyDB(ctx, db), qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                      0)
                << file;
        }
    };
    const auto leafMarked = [&](QELKeyDB *db) {
        QELKeyObject *sig = keystest::certificateSignature(db, leaf);
        EXPECT_NE(sig, nullptr) << "no leaf";
        return sig != nullptr && qelSigIsRevokedByCRL(sig);
    };
    QELKeyDB *source = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &source), 0);
    opened_.push_back(source);
    addCertificates(source, {"t0.der", "u0.der", "target.der", "c0.der"});
    ASSERT_TRUE(leafMarked(source));
    const Bytes input = armored("PUBLIC KEY BLOCK", fixture("alone.rev") + keystest::ringBytes(source)) +
                        armored("MESSAGE", fixture("alone.msg"));
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failing at the file step" : "left alone");
        QELKeyDB *db = open(Road::AddKeySet, "held.gpg", fixture("public.gpg"));
        ASSERT_NE(db, nullptr);
        addCertificates(db, {"t0.der", "u0.der", "target.der"});
        QELKeyObject *alone = keystest::keyWithUserID(db, "<alone@example.org>");
        ASSERT_NE(alone, nullptr);
        ASSERT_FALSE(boolProperty(alone, QELProperty_IsRevoked));
        ASSERT_FALSE(leafMarked(db));
        const std::vector<std::string> before = stepState(db);
        FileStep step;
        step.path = dir + (fails ? "/taken" : "/out");
        if (fails)
            step.atFinal = [&] { qeltest::writeFile(step.path, "taken\n"); };
        const QELStatus s = decodeInto(db, input, step);
        if (fails) {
            EXPECT_EQ(s, QELError_ItemAlreadyExists);
            EXPECT_EQ(stepState(db), before);
            EXPECT_FALSE(leafMarked(db));
            EXPECT_FALSE(boolProperty(alone, QELProperty_IsRevoked));
            continue;
        }
        ASSERT_EQ(s, 0);
        EXPECT_TRUE(leafMarked(db));
        EXPECT_TRUE(boolProperty(alone, QELProperty_IsRevoked));
    }
    // The certificate of the leaf's issuer, arriving after the leaf (whose
    // signer was the issuer's name until then), in a run that fails at its
    // file step: the leaf's signer is the name again.
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &db), 0);
    opened_.push_back(db);
    addCertificates(db, {"t0.der", "target.der"});
    const std::vector<std::string> before = stepState(db);
    FileStep step;
    step.path = dir + "/issuer";
    step.atFinal = [&] { qeltest::writeFile(step.path, "taken\n"); };
    const Bytes issuer = keystest::readFile(row + "u0.der");
    EXPECT_EQ(decodeInto(db, issuer, step, qelOptionInputFormat(ctx, 10000)), QELError_ItemAlreadyExists);
    EXPECT_EQ(stepState(db), before);
}

} // namespace

// A designated revoker's revocation checked where a stranger holding the
// revoker's key ID stood for the revoker (found not valid there) counts once
// its key arrives beside the revoker: what that check found was the
// stranger's word, not the revoker's. Held: the revoker; then the stranger
// and the revoked key's block, with its designation and the revocation, by a
// decode run (one input) or a database whose signatures were checked, added.
TEST_F(StandingTest, ARevocationFoundNotValidBesideAStrangerCountsBesideItsRevoker)
{
    const auto gpg = gpgVerdicts();
    ASSERT_EQ(gpg.at("desig").letter, 'r');
    const std::vector<Bytes> blocks = blocksOf(fixture("public.gpg"));
    const Bytes stranger = fixture("stranger.gpg");
    Bytes desig, revoker;
    for (const Bytes &b : blocks) {
        QELKeyDB *one = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, b.data(), b.size(), &one), 0);
        if (keystest::keyWithUserID(one, "<desig@example.org>") != nullptr)
            desig = b;
        if (keystest::keyWithUserID(one, "<revoker@example.org>") != nullptr)
            revoker = b;
        EXPECT_EQ(qelKeyDBRelease(one), 0);
    }
    ASSERT_FALSE(desig.empty());
    ASSERT_FALSE(revoker.empty());
    const Bytes input = stranger + desig;
    for (const bool decode : {true, false}) {
        SCOPED_TRACE(decode ? "decode run" : "checked database added");
        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, revoker.data(), revoker.size(), &db), 0);
        if (decode) {
            EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, db),
                                qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                      0);
        } else {
            QELKeyDB *source = nullptr;
            ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, input.data(), input.size(), &source), 0);
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(source), nullptr, 1, nullptr, nullptr), 0);
            QELKeyObject *there = keystest::keyWithUserID(source, "<desig@example.org>");
            ASSERT_NE(there, nullptr);
            EXPECT_FALSE(boolProperty(there, QELProperty_IsRevoked)); // no revoker there
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
            EXPECT_EQ(qelKeyDBRelease(source), 0);
        }
        QELKeyObject *key = keystest::keyWithUserID(db, "<desig@example.org>");
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(boolProperty(key, QELProperty_IsRevoked));
        const QELEventSignature s = verdictOn(db, fixture("desig.msg"));
        EXPECT_TRUE(s.checked && s.verified && s.keyRevoked && !s.keyValidEnough);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
    }
}
