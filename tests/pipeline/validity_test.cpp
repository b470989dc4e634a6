// Validity follows every signature a database holds, on every road and
// within a run, beside gpg 2.2 (data/validity/make_validity.py): small webs
// of trust (an owner's key, introducers it trusts, the keys they certify)
// opened by each road, then a key step bringing what changes them (a newer
// self-signature or direct-key signature whose key expiry has passed, a
// revoked certification, trust signature, user ID or key, a subkey
// revocation or direct-key signature arriving apart from its key's block, a
// revocation certificate followed by its key's block in the same step, a
// designated revoker's revocation certificate alone, which gpg 2.2 refuses
// to take alone and takes after the key's packet, as gpg --desig-revoke
// writes it; a designated revoker's revocation and its designation in
// separate copies of the key's block, in either order, or the revoker's key
// arriving last: kept until it counts; a newer self-signature past its own
// signature expiration, which binds nothing, or not yet past it, which lifts
// an expiry that had passed, reaching what the key introduced; a
// certification revoked in the second it was made; the owner's
// certification of an introducer whose signature expiration has passed,
// which vouches for nothing),
// by each road a step takes; and webs holding a key no self-signature binds
// or one bound only by a forged X.509 mark (and the project's trust web with
// its introducer's self-signature taken out); and webs where a stranger (a
// version 3 key) holds the key ID of an introducer or of the owner, whose
// certification or trust signature names its signer by key ID alone and
// counts all the same, as gpg counts it. Each key's revoked and expired
// marks, expiry and validity, and the verdict and validity of each message,
// are gpg's, before and after the step; the same bytes opened fresh agree;
// and a message read after the step in the step's own decode run sees it.
#include "roads_fixture.h"

#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelTrustProp.h"
#include "qelKeySigInternal.h"
#include "qelTestArmor.h"
#include "qelTestHooks.h"
#include "qelTrustPropInternal.h"
#include "qelTrustStaleInternal.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

using namespace roadstest;

std::string dataDir() { return std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/"; }

Bytes fixture(const std::string &name) { return keystest::readFile(dataDir() + name); }

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes armored(const char *kind, const Bytes &data)
{
    const std::string text = qeltest::armorBlock(kind, data);
    return Bytes(text.begin(), text.end());
}

// One line of gpg's answers: a key's validity letter and expiry, and the
// verdict and trust words on the message it signed ("-" for none).
struct GpgSays {
    std::string name;
    char letter = '-';
    std::uint32_t expires = 0;
    std::string status, trust;
};

struct Case {
    std::string name;
    std::map<std::string, std::string> trust; // owner trust by key name
    std::vector<GpgSays> held, after;
    bool hasStep = false;
};

std::vector<Case> cases()
{
    std::vector<Case> out;
    auto caseNamed = [&](const std::string &name) -> Case & {
        for (Case &c : out)
            if (c.name == name)
                return c;
        out.push_back(Case{name, {}, {}, {}, false});
        return out.back();
    };
    std::ifstream verdicts(dataDir() + "verdicts.txt");
    for (std::string line; std::getline(verdicts, line);) {
        std::istringstream fields(line);
        std::string name, phase, letter, expires;
        GpgSays g;
        fields >> name >> phase >> g.name >> letter >> expires >> g.status >> g.trust;
        g.letter = letter[0];
        g.expires = expires == "-" ? 0 : std::uint32_t(std::stoul(expires));
        Case &c = caseNamed(name);
        (phase == "held" ? c.held : c.after).push_back(g);
        c.hasStep = c.hasStep || phase == "after";
    }
    std::ifstream trust(dataDir() + "trust.txt");
    for (std::string line; std::getline(trust, line);) {
        std::istringstream fields(line);
        std::string name, key, level;
        fields >> name >> key >> level;
        caseNamed(name).trust[key] = level;
    }
    return out;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The roads a step takes into a held database.
enum class Step { AddKeySet, ImportThenAdd, Decode, DecodeArmored };
const char *const kStepNames[] = {"added", "imported then added", "decoded", "decoded as armor"};

class ValidityTest : public RoadsTest {
protected:
    // The owner trust of the case on every key of the database: the owner's
    // key axiomatic, the others' user IDs at their level.
    void applyTrust(QELKeyDB *db, const Case &c)
    {
        const QELSettings *settings = qelContextGetSettings(ctx);
        for (const auto &[name, level] : c.trust) {
            QELKeyObject *key = keystest::keyWithUserID(db, "<" + lower(name) + "@example.org>");
            ASSERT_NE(key, nullptr) << name;
            if (level == "ultimate") {
                qelKeyObjSetAxiomatic(key);
                continue;
            }
            for (QELKeyObject *u : keystest::liveChildren(key, QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(settings, level == "full" ? 6 : 5);
        }
        qelKeyDBMarkTrustStale(db);
    }

    // The ring opened by the road; or, without one, taken into a writable
    // database of new rings (name.pub, name.sec), whose specs it gives.
    QELKeyDB *openBy(const Road *road, const std::string &name, const Bytes &ring, QELFileSpec *&pub,
                     QELFileSpec *&sec)
    {
        if (road != nullptr)
            return open(*road, name, ring);
        pub = spec(name + ".pub", {});
        sec = spec(name + ".sec", {});
        QELKeyDB *db = nullptr, *source = open(Road::Buffer, "source", ring);
        EXPECT_NE(source, nullptr);
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
        if (db != nullptr && source != nullptr && qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr) != 0) {
            ADD_FAILURE() << "the keys were not taken into the rings";
            return nullptr;
        }
        return db;
    }

    // Every signature the database holds checked.
    static void checkAll(QELKeyDB *db)
    {
        EXPECT_EQ(qelKeySigCheckSetWithProgress(qelKeyDBRootSet(db), nullptr, false, nullptr, nullptr, nullptr), 0);
    }
    // A fresh open of `ring`, every signature checked and the case's owner
    // trust given, reads T's validity as `validity` and every key as the
    // database does.
    void expectAsFreshOpen(QELKeyDB *db, const Bytes &ring, const Case &c, std::int32_t validity);

    std::int32_t number(QELKeyObject *object, std::int32_t property)
    {
        std::int32_t value = 0;
        EXPECT_EQ(qelKeyObjGetNumberProperty(object, property, &value), 0);
        return value;
    }

    // What gpg says of each key and message, asked of the database; the
    // expiry is asked first, before anything could have checked the key.
    void expectAsGnuPG(QELKeyDB *db, const Case &c, const std::vector<GpgSays> &says)
    {
        for (const GpgSays &g : says) {
            SCOPED_TRACE(g.name);
            const bool subkey = g.name == "S1";
            QELKeyObject *key = keystest::keyWithUserID(db, "<" + lower(subkey ? "A" : g.name) + "@example.org>");
            if (key == nullptr && g.letter == '.' && g.status == "-")
                continue; // not held yet (a revoker arriving later)
            ASSERT_NE(key, nullptr);
            if (!subkey) {
                std::uint32_t expires = 0;
                EXPECT_EQ(qelKeyObjGetTimeProperty(key, QELProperty_Expiration, &expires), 0);
                if (g.letter != '.') {
                    EXPECT_EQ(expires, g.expires);
                }
                const std::vector<QELKeyObject *> expired = filtered(db, QELProperty_IsExpired);
                EXPECT_EQ(std::find(expired.begin(), expired.end(), key) != expired.end(), g.letter == 'e');
                EXPECT_EQ(boolProperty(key, QELProperty_IsRevoked), g.letter == 'r');
                EXPECT_EQ(boolProperty(key, QELProperty_IsExpired), g.letter == 'e');
                const std::int32_t validity = number(key, QELProperty_Validity);
                switch (g.letter) {
                case 'u': case 'f': EXPECT_EQ(validity, 3); break;
                case 'm': EXPECT_EQ(validity, 2); break;
                case '-': case '.': case 'q': case 'n': EXPECT_LE(validity, 1); break;
                default: break;
                }
            }
            if (g.status == "-")
                continue;
            Verdict v = decode(db, fixture(c.name + "." + g.name + ".msg"));
            ASSERT_EQ(v.signatures.size(), 1u);
            expectVerdict(v.signatures[0], v.warnings, g);
        }
    }

    void expectVerdict(const QELEventSignature &s, const std::vector<QELStatus> &warnings, const GpgSays &g)
    {
        if (g.status == "ERRSIG") {
            // A key gpg would not take: it signs nothing valid here, and the
            // run says why.
            EXPECT_FALSE(s.verified && s.keyValidEnough);
            EXPECT_NE(std::find(warnings.begin(), warnings.end(), QELError_KeyNotSelfSigned), warnings.end());
            return;
        }
        EXPECT_TRUE(s.checked && s.verified);
        EXPECT_EQ(s.keyRevoked != 0, g.status == "REVKEYSIG");
        EXPECT_EQ(s.keyExpired != 0, g.status == "EXPKEYSIG");
        if (g.trust == "TRUST_FULLY" || g.trust == "TRUST_ULTIMATE") {
            EXPECT_EQ(s.validity, 3);
        } else if (g.trust == "TRUST_MARGINAL") {
            EXPECT_EQ(s.validity, 2);
        } else if (g.trust != "-") {
            EXPECT_LE(s.validity, 1);
        }
    }

    // The step's bytes taken into the database by the road; the warnings
    // an import or a decode run gave.
    std::vector<QELStatus> step(QELKeyDB *db, Step road, const Bytes &bytes)
    {
        Verdict run;
        switch (road) {
        case Step::AddKeySet: {
            QELKeyDB *brought = nullptr;
            EXPECT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &brought), 0);
            if (brought != nullptr) {
                EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(brought), db, nullptr), 0);
                EXPECT_EQ(qelKeyDBRelease(brought), 0);
            }
            break;
        }
        case Step::ImportThenAdd: {
            QELKeyDB *imported = nullptr;
            EXPECT_EQ(qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, bytes.data(), bytes.size()),
                                    qelOptionTargetKeyDB(ctx, db), qelOptionEventHandler(ctx, onEvent, &run),
                                    qelOptionLastOption(ctx)),
                      0);
            if (imported != nullptr) {
                EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(imported), db, nullptr), 0);
                EXPECT_EQ(qelKeyDBRelease(imported), 0);
            }
            break;
        }
        case Step::Decode:
        case Step::DecodeArmored: {
            const Bytes input = road == Step::Decode ? bytes : armored("PUBLIC KEY BLOCK", bytes);
            EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, db),
                                qelOptionEventHandler(ctx, onEvent, &run), qelOptionDiscardOutput(ctx, 1),
                                qelOptionLastOption(ctx)),
                      0);
            break;
        }
        }
        return run.warnings;
    }
};

const Road kRoads[] = {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer, Road::Import, Road::Decode,
                       Road::AddKeySet};

// Each case held by every road, as gpg says; then its step by every road a
// step takes (each held road meets one of them, the buffer's all): as gpg
// says after the step.
TEST_F(ValidityTest, EveryRoadEveryStepAsGnuPG)
{
    const std::vector<Case> all = cases();
    ASSERT_EQ(all.size(), 29u);
    int files = 0;
    for (std::size_t n = 0; n < all.size(); ++n) {
        const Case &c = all[n];
        SCOPED_TRACE(c.name);
        const Bytes held = fixture(c.name + ".held");
        const Bytes brought = c.hasStep ? fixture(c.name + ".step") : Bytes{};
        for (std::size_t r = 0; r < std::size(kRoads); ++r) {
            const Road road = kRoads[r];
            SCOPED_TRACE(kRoadNames[int(road)]);
            std::vector<Step> steps;
            if (c.hasStep && road == Road::Buffer)
                steps = {Step::AddKeySet, Step::ImportThenAdd, Step::Decode, Step::DecodeArmored};
            else if (c.hasStep)
                steps = {Step((n + r) % 4)};
            else
                steps = {Step::AddKeySet};
            for (Step s : steps) {
                SCOPED_TRACE(kStepNames[int(s)]);
                QELKeyDB *db = open(road, "held" + std::to_string(++files), held);
                ASSERT_NE(db, nullptr);
                applyTrust(db, c);
                expectAsGnuPG(db, c, c.held);
                if (!c.hasStep)
                    break;
                EXPECT_TRUE(step(db, s, brought).empty());
                expectAsGnuPG(db, c, c.after);
            }
        }
    }
}

// What the step leaves, opened fresh by every road (the ring and the step
// as one input, as gpg reads a signature that follows its key's block), is
// what gpg says after the step; and a commit of the held database after the
// step, opened again, says the same.
TEST_F(ValidityTest, TheSameBytesOpenedFreshAsGnuPG)
{
    int files = 0;
    for (const Case &c : cases()) {
        if (!c.hasStep)
            continue;
        SCOPED_TRACE(c.name);
        const Bytes whole = std::filesystem::exists(dataDir() + c.name + ".whole")
                                ? fixture(c.name + ".whole")
                                : fixture(c.name + ".held") + fixture(c.name + ".step");
        for (Road road : kRoads) {
            SCOPED_TRACE(kRoadNames[int(road)]);
            QELKeyDB *db = open(road, "whole" + std::to_string(++files), whole);
            ASSERT_NE(db, nullptr);
            applyTrust(db, c);
            expectAsGnuPG(db, c, c.after);
        }
        SCOPED_TRACE("committed and opened again");
        QELFileSpec *pub = spec("c" + std::to_string(++files) + ".pub", {});
        QELFileSpec *sec = spec("c" + std::to_string(files) + ".sec", {});
        QELKeyDB *db = nullptr, *source = nullptr;
        const Bytes held = fixture(c.name + ".held");
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, held.data(), held.size(), &source), 0);
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
        EXPECT_EQ(qelKeyDBRelease(source), 0);
        applyTrust(db, c);
        expectAsGnuPG(db, c, c.held);
        EXPECT_TRUE(step(db, Step::AddKeySet, fixture(c.name + ".step")).empty());
        ASSERT_EQ(qelKeyDBCommit(db), 0);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &db), 0);
        opened_.push_back(db);
        expectAsGnuPG(db, c, c.after);
    }
}

// One decode input holding the step and then a message: the message's
// verdict sees the database after the step (as gpg importing, then
// verifying), in one stream and as armor blocks one after another.
TEST_F(ValidityTest, AVerdictLaterInTheRunSeesTheStep)
{
    for (const Case &c : cases()) {
        if (!c.hasStep)
            continue;
        SCOPED_TRACE(c.name);
        for (const bool armor : {false, true}) {
            SCOPED_TRACE(armor ? "armored" : "binary");
            for (const GpgSays &g : c.after) {
                if (g.status == "-")
                    continue;
                SCOPED_TRACE(g.name);
                QELKeyDB *db = open(Road::Buffer, "held", fixture(c.name + ".held"));
                ASSERT_NE(db, nullptr);
                applyTrust(db, c);
                // Checked and settled before the run, as gpg says: the run
                // must not read what was.
                ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr), 0);
                expectAsGnuPG(db, c, c.held);
                const Bytes brought = fixture(c.name + ".step"), message = fixture(c.name + "." + g.name + ".msg");
                const Bytes input = armor ? armored("PUBLIC KEY BLOCK", brought) + armored("MESSAGE", message)
                                          : brought + message;
                Verdict run;
                EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, db),
                                    qelOptionTargetKeyDB(ctx, db), qelOptionEventHandler(ctx, onEvent, &run),
                                    qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                          0);
                ASSERT_EQ(run.signatures.size(), 1u);
                expectVerdict(run.signatures[0], run.warnings, g);
            }
        }
    }
}

} // namespace

namespace {

using namespace roadstest;

// What a key answers of its expiry, validity and use does not depend on
// what was asked of it before: over the key whose direct-key signature,
// read after its block, states an expiry long passed (latedk), each
// question asked first of a database fresh from the bytes gives the same
// answers as the others asked first.
TEST_F(ValidityTest, AnswersDoNotDependOnWhatWasAskedFirst)
{
    const Bytes whole = fixture("latedk.held") + fixture("latedk.step");
    const std::uint32_t now = std::uint32_t(std::time(nullptr));
    enum Question { Expiration, ExpiredBefore, IsExpired, Validity, CanEncrypt, Count };
    const auto ask = [&](QELKeyDB *db, QELKeyObject *key, int question) -> std::int64_t {
        switch (question) {
        case Expiration: {
            std::uint32_t t = 0;
            EXPECT_EQ(qelKeyObjGetTimeProperty(key, QELProperty_Expiration, &t), 0);
            return t;
        }
        case ExpiredBefore: {
            // A filter "Expiration <= now" over the database.
            QELKeyFilter *filter = nullptr;
            QELKeySet *set = nullptr;
            EXPECT_EQ(qelKeyFilterNewTimeProperty(ctx, QELProperty_Expiration, now, QELMatchCriterion_LessOrEqual,
                                                  &filter),
                      0);
            EXPECT_EQ(qelKeyDBNewFilteredSet(db, filter, &set), 0);
            const bool found = set != nullptr && qelKeySetIsMember(key, set);
            if (set != nullptr) {
                EXPECT_EQ(qelKeySetRelease(set), 0);
            }
            EXPECT_EQ(qelKeyFilterRelease(filter), 0);
            return found;
        }
        case IsExpired: return boolProperty(key, QELProperty_IsExpired);
        case Validity: return number(key, QELProperty_Validity);
        default: return boolProperty(key, QELProperty_CanEncrypt);
        }
    };
    std::vector<std::int64_t> reference;
    for (int first = 0; first < Count; ++first) {
        SCOPED_TRACE(first);
        QELKeyDB *db = open(Road::Buffer, "whole", whole);
        ASSERT_NE(db, nullptr);
        QELKeyObject *key = keystest::keyWithUserID(db, "<a@example.org>");
        ASSERT_NE(key, nullptr);
        std::vector<std::int64_t> answers(Count);
        answers[first] = ask(db, key, first);
        for (int q = 0; q < Count; ++q)
            if (q != first)
                answers[q] = ask(db, key, q);
        if (reference.empty())
            reference = answers;
        EXPECT_EQ(answers, reference);
    }
    ASSERT_EQ(reference.size(), std::size_t(Count));
    EXPECT_NE(reference[Expiration], 0);
    EXPECT_EQ(reference[ExpiredBefore], 1);
    EXPECT_EQ(reference[IsExpired], 1);
    EXPECT_EQ(reference[CanEncrypt], 0);
}

// The X.509 mark binds where the certificate it carries makes the key, the
// user ID and the signature it stands on, as reading that certificate
// does. A leaf certificate whose issuer is not held, read as X.509 input,
// binds its key; so does the same key's ring opened fresh by every road
// (what the database wrote is what the certificate makes), before and
// after the certificate is read again, and beside its issuer's
// certificates, which verify it. The certificate's signature put under
// another key does not bind that key, and a forged mark never binds (the
// forged case of the table).
TEST_F(ValidityTest, TheX509MarkBindsWhatTheDatabaseMadeFromACertificate)
{
    const std::string row = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/revocation/cases/crl_two_of_one_key/";
    const auto readX509 = [&](QELKeyDB *db, const char *file) {
        const Bytes der = keystest::readFile(row + file);
        ASSERT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, der.data(), der.size()), qelOptionInputFormat(ctx, 10000),
                            qelOptionKeyDB(ctx, db), qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                  0)
            << file;
    };
    const Bytes leaf = keystest::readFile(row + "target.der");
    const auto leafKey = [&](QELKeyDB *db) {
        QELKeyObject *sig = keystest::certificateSignature(db, leaf);
        return sig != nullptr ? qelKeyObjTopKey(sig) : nullptr;
    };
    QELKeyDB *made = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &made), 0);
    opened_.push_back(made);
    readX509(made, "target.der");
    ASSERT_NE(leafKey(made), nullptr);
    EXPECT_TRUE(qelKeyHasValidSelfSig(leafKey(made)));

    // Its ring, fresh, by every road: bound.
    const Bytes ring = keystest::ringBytes(made);
    for (Road road : kRoads) {
        SCOPED_TRACE(kRoadNames[int(road)]);
        QELKeyDB *db = open(road, "leaf", ring);
        ASSERT_NE(db, nullptr);
        ASSERT_NE(leafKey(db), nullptr);
        EXPECT_TRUE(qelKeyHasValidSelfSig(leafKey(db)));
        // The certificate read again binds the key held.
        readX509(db, "target.der");
        EXPECT_TRUE(qelKeyHasValidSelfSig(leafKey(db)));
    }
    // Beside its issuer's certificates, which verify it: bound.
    QELKeyDB *chain = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &chain), 0);
    opened_.push_back(chain);
    for (const char *file : {"t0.der", "u0.der"})
        readX509(chain, file);
    QELKeyDB *fresh = open(Road::Buffer, "chain", keystest::ringBytes(chain) + ring);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(qelKeyHasValidSelfSig(leafKey(fresh)));
    // The leaf's user ID and certificate under the key of another
    // certificate: that key is not bound by them.
    const std::vector<Bytes> leafPackets = keystest::packetsOf(ring), chainPackets = keystest::packetsOf(keystest::ringBytes(chain));
    ASSERT_EQ(leafPackets.size(), 3u);
    QELKeyDB *moved = open(Road::Buffer, "moved", chainPackets.front() + leafPackets[1] + leafPackets[2]);
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(leafKey(moved), nullptr);
    EXPECT_FALSE(qelKeyHasValidSelfSig(leafKey(moved)));
}

} // namespace

namespace {

using namespace roadstest;

// A signature alone that no key held was made over (a key or subkey
// revocation, a direct-key signature) is not dropped in silence: a decode
// run with QELOption_KeyDB says so by a warning with
// QELError_RevocationUnmatched, keeps nothing, and the run goes on; an
// import has nothing to return.
TEST_F(ValidityTest, ASignatureAloneThatNoKeyHeldTakesIsReported)
{
    for (const char *name : {"lonerev", "lonesubrev", "latedk"}) {
        SCOPED_TRACE(name);
        const Bytes alone = fixture(std::string(name) + ".step");
        for (const bool armor : {false, true}) {
            QELKeyDB *db = nullptr;
            ASSERT_EQ(qelKeyDBNewInMemory(ctx, &db), 0);
            opened_.push_back(db);
            const Bytes input = armor ? armored("PUBLIC KEY BLOCK", alone) : alone;
            Verdict run;
            EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, db),
                                qelOptionEventHandler(ctx, onEvent, &run), qelOptionDiscardOutput(ctx, 1),
                                qelOptionLastOption(ctx)),
                      0);
            EXPECT_EQ(run.warnings, std::vector<QELStatus>{QELError_RevocationUnmatched});
            EXPECT_TRUE(keystest::liveKeys(db).empty());
        }
        QELKeyDB *imported = nullptr;
        EXPECT_EQ(qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, alone.data(), alone.size()),
                                qelOptionLastOption(ctx)),
                  QELError_ItemNotFound);
        EXPECT_EQ(imported, nullptr);
    }
}

} // namespace

namespace {

using namespace roadstest;

// The key blocks of a ring, each from its key packet on.
std::vector<Bytes> blocksOf(const Bytes &ring)
{
    std::vector<Bytes> blocks;
    for (const auto &p : keystest::packetsOf(ring)) {
        const int tag = p[0] & 0x40 ? p[0] & 0x3F : (p[0] >> 2) & 0xF;
        if (tag == 5 || tag == 6 || blocks.empty())
            blocks.emplace_back();
        blocks.back().insert(blocks.back().end(), p.begin(), p.end());
    }
    return blocks;
}

// A designated revoker's revocation certificate alone (desigrev: R's
// revocation of K, which names R as its revoker) joins K only where R is
// held too: in the database, or earlier in the same run. Without R it is
// reported, as any signature alone that no key held takes, on every road,
// and K stays as it was.
TEST_F(ValidityTest, ADesignatedRevokersRevocationAloneNeedsTheRevokerHeld)
{
    const Bytes alone = fixture("desigrev.step");
    Bytes withoutRevoker, revoker;
    for (const Bytes &block : blocksOf(fixture("desigrev.held"))) {
        const bool isRevoker = std::string(block.begin(), block.end()).find("<r@example.org>") != std::string::npos;
        Bytes &into = isRevoker ? revoker : withoutRevoker;
        into.insert(into.end(), block.begin(), block.end());
    }
    ASSERT_FALSE(revoker.empty());
    const auto kRevoked = [&](QELKeyDB *db) {
        QELKeyObject *k = keystest::keyWithUserID(db, "<k@example.org>");
        EXPECT_NE(k, nullptr);
        return k != nullptr && boolProperty(k, QELProperty_IsRevoked);
    };
    int files = 0;
    for (const bool revokerInTheRun : {false, true}) {
        SCOPED_TRACE(revokerInTheRun ? "the revoker's block earlier in the run" : "no revoker");
        for (const bool armor : {false, true}) {
            QELKeyDB *db = open(Road::Buffer, "held" + std::to_string(++files), withoutRevoker);
            ASSERT_NE(db, nullptr);
            Bytes input = revokerInTheRun ? armored("PUBLIC KEY BLOCK", revoker) : Bytes{};
            input = input + (armor || revokerInTheRun ? armored("PUBLIC KEY BLOCK", alone) : alone);
            Verdict run;
            EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, db),
                                qelOptionEventHandler(ctx, onEvent, &run), qelOptionDiscardOutput(ctx, 1),
                                qelOptionLastOption(ctx)),
                      0);
            EXPECT_EQ(run.warnings, revokerInTheRun ? std::vector<QELStatus>{}
                                                    : std::vector<QELStatus>{QELError_RevocationUnmatched});
            EXPECT_EQ(kRevoked(db), revokerInTheRun);
        }
    }
    // Imported with the database as its target, and added: nothing to take.
    QELKeyDB *db = open(Road::Buffer, "held", withoutRevoker);
    ASSERT_NE(db, nullptr);
    QELKeyDB *imported = nullptr;
    EXPECT_EQ(qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, alone.data(), alone.size()),
                            qelOptionTargetKeyDB(ctx, db), qelOptionLastOption(ctx)),
              QELError_ItemNotFound);
    QELKeyDB *brought = nullptr;
    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, alone.data(), alone.size(), &brought), 0);
    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(brought), db, nullptr), 0);
    EXPECT_EQ(qelKeyDBRelease(brought), 0);
    EXPECT_FALSE(kRevoked(db));
    // Once the revoker is held, the certificate added joins K.
    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, revoker.data(), revoker.size(), &brought), 0);
    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(brought), db, nullptr), 0);
    EXPECT_EQ(qelKeyDBRelease(brought), 0);
    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, alone.data(), alone.size(), &brought), 0);
    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(brought), db, nullptr), 0);
    EXPECT_EQ(qelKeyDBRelease(brought), 0);
    EXPECT_TRUE(kRevoked(db));
}

// A signature alone followed in the same input by its key's block (a
// revocation certificate, a direct-key signature whose key expiry has
// passed, a subkey's revocation, each then the block of the key it was
// made over). Into a database holding that key, it joins the key on every
// road a step takes, and committed and opened again, whatever follows it in
// the input (gpg applies a revocation certificate to a key its keyring
// holds: lonerevfirst in the table); the step answers 0 with no warning.
// Into one that does not hold it, it counts for nothing, as gpg applies it
// to no key that follows it in the same input: a run and an import say so
// (a warning with QELError_RevocationUnmatched), and every road answers
// alike, an import without a target and the bytes opened alone too.
TEST_F(ValidityTest, ASignatureAloneBeforeItsKeysBlockAnswersAlikeOnEveryRoad)
{
    const auto revoked = [&](QELKeyObject *key) { return boolProperty(key, QELProperty_IsRevoked); };
    const auto subkeyRevoked = [&](QELKeyObject *key) {
        bool any = false;
        for (QELKeyObject *sub : keystest::liveChildren(key, QELObjectType_SubKey))
            any = boolProperty(sub, QELProperty_IsRevoked) || any;
        return any;
    };
    const struct {
        const char *name, *email;
        std::function<bool(QELKeyObject *)> counts;
    } kCases[] = {
        {"lonerev", "<i@example.org>", revoked},
        {"latedk", "<a@example.org>", [&](QELKeyObject *key) { return boolProperty(key, QELProperty_IsExpired); }},
        {"lonesubrev", "<a@example.org>", subkeyRevoked},
    };
    int files = 0;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes held = fixture(std::string(c.name) + ".held");
        Bytes input = fixture(std::string(c.name) + ".step");
        for (const Bytes &block : blocksOf(held))
            if (std::string(block.begin(), block.end()).find(c.email) != std::string::npos)
                input = input + block;
        for (const bool holdsKey : {true, false}) {
            SCOPED_TRACE(holdsKey ? "the key held" : "the key not held");
            for (int road = 0; road <= int(Step::DecodeArmored) + 1; ++road) {
                const bool reopen = road > int(Step::DecodeArmored);
                SCOPED_TRACE(reopen ? "added, committed and opened again" : kStepNames[road]);
                const std::string name = "r" + std::to_string(++files);
                QELFileSpec *pub = spec(name + ".pub", {}), *sec = spec(name + ".sec", {});
                QELKeyDB *db = nullptr;
                if (reopen)
                    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
                else
                    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &db), 0);
                if (holdsKey) {
                    QELKeyDB *source = nullptr;
                    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, held.data(), held.size(), &source), 0);
                    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
                    EXPECT_EQ(qelKeyDBRelease(source), 0);
                }
                const std::vector<QELStatus> warnings = step(db, reopen ? Step::AddKeySet : Step(road), input);
                if (reopen) {
                    ASSERT_EQ(qelKeyDBCommit(db), 0);
                    EXPECT_EQ(qelKeyDBRelease(db), 0);
                    static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
                    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &db), 0);
                }
                opened_.push_back(db);
                QELKeyObject *key = keystest::keyWithUserID(db, c.email);
                ASSERT_NE(key, nullptr);
                EXPECT_EQ(c.counts(key), holdsKey);
                const bool run = !reopen && Step(road) != Step::AddKeySet;
                EXPECT_EQ(warnings, holdsKey || !run ? std::vector<QELStatus>{}
                                                     : std::vector<QELStatus>{QELError_RevocationUnmatched});
            }
        }
        QELKeyDB *imported = nullptr;
        Verdict run;
        EXPECT_EQ(qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                qelOptionEventHandler(ctx, onEvent, &run), qelOptionLastOption(ctx)),
                  0);
        ASSERT_NE(imported, nullptr);
        opened_.push_back(imported);
        EXPECT_EQ(run.warnings, std::vector<QELStatus>{QELError_RevocationUnmatched});
        QELKeyDB *alone = open(Road::Buffer, "alone" + std::to_string(++files), input);
        ASSERT_NE(alone, nullptr);
        for (QELKeyDB *db : {imported, alone})
            EXPECT_FALSE(c.counts(keystest::keyWithUserID(db, c.email)));
    }
}

// An introducer's revocation certificate, alone, before or after the
// introducer's block in one step, into rings where the owner's key is
// axiomatic and the introducer fully trusted, whose validities were read
// before the step (lonerevfirst). Where the rings hold the introducer, the
// certificate revokes it on every road a step takes, at once and once
// committed and opened again, as gpg applies it to the key its keyring
// holds; where they do not, the certificate after the block is part of it
// and revokes it, and the one before it counts for nothing, on every road
// alike.
TEST_F(ValidityTest, ARevocationCertificateBeforeOrAfterItsKeysBlockCountsAlikeOnEveryRoad)
{
    const std::vector<Case> all = cases();
    const auto c = std::find_if(all.begin(), all.end(), [](const Case &x) { return x.name == "lonerevfirst"; });
    ASSERT_NE(c, all.end());
    const Bytes held = fixture("lonerevfirst.held"), brought = fixture("lonerevfirst.step");
    Bytes introducer, others;
    for (const Bytes &block : blocksOf(held)) {
        Bytes &to = std::string(block.begin(), block.end()).find("<i@example.org>") != std::string::npos ? introducer
                                                                                                         : others;
        to = to + block;
    }
    ASSERT_FALSE(introducer.empty());
    ASSERT_GT(brought.size(), introducer.size());
    ASSERT_TRUE(std::equal(introducer.begin(), introducer.end(), brought.end() - std::ptrdiff_t(introducer.size())));
    const Bytes revocation(brought.begin(), brought.end() - std::ptrdiff_t(introducer.size()));
    const auto states = [&](QELKeyDB *db) {
        std::string out;
        for (const char *name : {"o", "i", "t"}) {
            QELKeyObject *key = keystest::keyWithUserID(db, std::string("<") + name + "@example.org>");
            if (key == nullptr)
                continue;
            out += std::string(out.empty() ? "" : ", ") + name + " " + std::to_string(number(key, QELProperty_Validity)) +
                   (boolProperty(key, QELProperty_IsRevoked) ? " revoked" : "");
        }
        return out;
    };
    const auto reopened = [&](QELKeyDB *db, QELFileSpec *pub, QELFileSpec *sec, std::uint32_t mode) {
        QELKeyDB *again = nullptr;
        EXPECT_EQ(qelKeyDBCommit(db), 0);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, mode, pub, sec, &again), 0);
        return again;
    };
    int files = 0;
    for (const bool holdsKey : {true, false})
        for (const bool before : {true, false}) {
            const std::string shape = std::string(before ? "before" : "after") + " the block, the key " +
                                      (holdsKey ? "held" : "not held");
            SCOPED_TRACE(shape);
            const Bytes input = before ? revocation + introducer : introducer + revocation;
            const char *expected = holdsKey || !before ? "o 3, i 1 revoked, t 1" : "o 3, i 3, t 3";
            for (int road = 0; road <= int(Step::DecodeArmored); ++road) {
                SCOPED_TRACE(kStepNames[road]);
                QELFileSpec *pub = nullptr, *sec = nullptr;
                QELKeyDB *db = openBy(nullptr, "lr" + std::to_string(++files), holdsKey ? held : others, pub, sec);
                ASSERT_NE(db, nullptr);
                if (holdsKey)
                    applyTrust(db, *c);
                // The rings committed and opened again, then read.
                db = reopened(db, pub, sec, QELKeyDBOpen_Writable);
                ASSERT_NE(db, nullptr);
                static_cast<void>(states(db)); // read before the step
                EXPECT_TRUE(step(db, Step(road), input).empty() || (!holdsKey && before));
                if (!holdsKey)
                    applyTrust(db, *c); // the introducer's trust, once it is held
                EXPECT_EQ(states(db), expected) << "at once";
                db = reopened(db, pub, sec, QELKeyDBOpen_ReadOnly);
                ASSERT_NE(db, nullptr);
                opened_.push_back(db);
                EXPECT_EQ(states(db), expected) << "committed and opened again";
            }
        }
}

// The owner's trust signature on a user ID its key never bound (tsignoself:
// I's only self-signature taken out) vouches for nothing: I's owner trust
// reads as it does without the signature on every road, the held ring and
// the step opened fresh as one, the step taken by each road into a database
// where the owner's key is axiomatic, and that database committed and
// opened again (whose trust packets say the signature verified).
TEST_F(ValidityTest, ATrustSignatureOnAnUnboundUserIDVouchesForNothingOnEveryRoad)
{
    const std::vector<Case> all = cases();
    const auto c = std::find_if(all.begin(), all.end(), [](const Case &x) { return x.name == "tsignoself"; });
    ASSERT_NE(c, all.end());
    const Bytes held = fixture("tsignoself.held"), brought = fixture("tsignoself.step");
    const auto ownerTrust = [&](QELKeyDB *db) {
        QELKeyObject *i = keystest::keyWithUserID(db, "<i@example.org>");
        EXPECT_NE(i, nullptr);
        return i != nullptr ? number(i, QELProperty_OwnerTrust) : -1;
    };
    QELKeyDB *without = open(Road::Buffer, "without", held);
    ASSERT_NE(without, nullptr);
    applyTrust(without, *c);
    const std::int32_t nothing = ownerTrust(without);
    int files = 0;
    for (const Road road : kRoads) {
        SCOPED_TRACE(kRoadNames[int(road)]);
        QELKeyDB *db = open(road, "whole" + std::to_string(++files), held + brought);
        ASSERT_NE(db, nullptr);
        applyTrust(db, *c);
        EXPECT_EQ(ownerTrust(db), nothing);
    }
    for (int road = 0; road <= int(Step::DecodeArmored); ++road) {
        SCOPED_TRACE(kStepNames[road]);
        const std::string name = "r" + std::to_string(++files);
        QELFileSpec *pub = spec(name + ".pub", {}), *sec = spec(name + ".sec", {});
        QELKeyDB *db = nullptr, *source = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, held.data(), held.size(), &source), 0);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
        EXPECT_EQ(qelKeyDBRelease(source), 0);
        applyTrust(db, *c);
        EXPECT_EQ(ownerTrust(db), nothing);
        EXPECT_TRUE(step(db, Step(road), brought).empty());
        EXPECT_EQ(ownerTrust(db), nothing);
        ASSERT_EQ(qelKeyDBCommit(db), 0);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &db), 0);
        opened_.push_back(db);
        EXPECT_EQ(ownerTrust(db), nothing) << "committed and opened again";
    }
}

} // namespace

namespace {

using namespace roadstest;

std::atomic<std::uint32_t> g_clock{0};
std::uint32_t fixtureClock() { return g_clock.load(); }

// The clocks an answer reads (trust propagation's, key use's, and the SDK
// time an edit reads) follow g_clock while it lives.
struct FixtureClock {
    explicit FixtureClock(std::uint32_t at)
    {
        g_clock.store(at);
        qelTimeDateSetClockForTesting(fixtureClock);
        qelTrustSetClockForTesting(fixtureClock);
        qelKeyUseSetClockForTesting(fixtureClock);
    }
    ~FixtureClock()
    {
        qelTimeDateSetClockForTesting(nullptr);
        qelTrustSetClockForTesting(nullptr);
        qelKeyUseSetClockForTesting(nullptr);
    }
    FixtureClock(const FixtureClock &) = delete;
    FixtureClock &operator=(const FixtureClock &) = delete;
};

// Every answer trust derives, key by key (by key ID, whatever order a road
// left them in): the key's trust byte, each user ID's validity, name trust
// and confidence, each signature's state (its signer's level among it).
std::map<std::string, std::string> standing(QELKeyDB *db)
{
    std::map<std::string, std::string> out;
    for (QELKeyObject *k : keystest::liveKeys(db)) {
        std::ostringstream line;
        line << "trust " << int(qelKeyObjKeyInfo(k)->trust);
        const auto sigs = [&](QELKeyObject *on) {
            for (QELKeyObject *s : keystest::liveChildren(on, QELObjectType_Signature))
                line << " | sig " << int(qelKeyObjSigInfo(s)->state);
        };
        sigs(k);
        for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID)) {
            const QELUserIDInfo *ui = qelKeyObjUserIDInfo(u);
            line << " | uid " << int(ui->validity) << " " << (ui->nameTrust & 3) << " " << ui->confidence;
            sigs(u);
        }
        out[keystest::keyIDHex(k)] = line.str();
    }
    return out;
}

void ValidityTest::expectAsFreshOpen(QELKeyDB *db, const Bytes &ring, const Case &c, std::int32_t validity)
{
    QELKeyDB *fresh = open(Road::Buffer, "fresh", ring);
    ASSERT_NE(fresh, nullptr);
    checkAll(fresh);
    applyTrust(fresh, c);
    EXPECT_EQ(number(keystest::keyWithUserID(fresh, "<t@example.org>"), QELProperty_Validity), validity);
    EXPECT_EQ(standing(db), standing(fresh));
}

// Validity moves with the clock alone, on every road the keys took into the
// database, as a fresh open finds it at that moment: K, who introduces T,
// expires by its self-signature (liftexp held), or loses the only
// self-signature binding it as that signature passes its own expiration
// (lapsedself after its step); T's validity goes with it, and comes back
// with a clock set back. The read that finds the clock past a key's expiry
// propagates from that key alone, and a read with nothing lapsed since the
// last costs no propagation; neither is an edit. A database committed after
// the clock moved (and its rings opened again) says the same.
TEST_F(ValidityTest, TheClockAloneMovesValidityAsAFreshOpenFindsIt)
{
    constexpr std::uint32_t kDay = 86400, kJan11 = 1704931200, kJan25 = kJan11 + 14 * kDay,
                            kFeb10 = 1707523200, kFeb12 = kFeb10 + 2 * kDay;
    // What the clock did since the moment before: the first, past K's
    // expiry or its self-signature's, on with nothing passed, or back.
    enum class Since { First, Lapse, Quiet, Back };
    struct Moment {
        std::uint32_t at;
        Since since;
        bool valid; // T (and the verdict on its message) valid, by K
    };
    struct Row {
        const char *name;
        bool withStep;
        std::vector<Moment> moments;
    } const rows[] = {
        {"liftexp",
         false,
         {{kJan11, Since::First, true},
          {kFeb10, Since::Lapse, false},
          {kFeb12, Since::Quiet, false},
          {kJan11, Since::Back, true}}},
        {"lapsedself", true, {{kJan25, Since::First, true}, {kFeb12, Since::Lapse, false}, {kJan25, Since::Back, true}}},
    };
    const std::vector<Case> all = cases();
    int files = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto c = std::find_if(all.begin(), all.end(), [&](const Case &k) { return k.name == row.name; });
        ASSERT_NE(c, all.end());
        const Bytes ring = row.withStep ? fixture(c->name + ".held") + fixture(c->name + ".step")
                                        : fixture(c->name + ".held");
        const Bytes message = fixture(c->name + ".T.msg");
        const FixtureClock clock(row.moments.front().at);
        // What a database answers at the moment, beside a fresh one of the
        // same ring (every signature checked in both as they are opened).
        // The figures of what the first question brought up to date.
        QELTrustChangeFigures brought{};
        const auto expectAnswers = [&](QELKeyDB *db, const Moment &m) {
            QELKeyObject *t = keystest::keyWithUserID(db, "<t@example.org>");
            ASSERT_NE(t, nullptr);
            brought = QELTrustChangeFigures{};
            const std::int32_t validity = number(t, QELProperty_Validity);
            brought = qelTrustLastChangeFigures();
            if (m.valid) {
                EXPECT_EQ(validity, 3);
            } else {
                EXPECT_LE(validity, 1);
            }
            ASSERT_NO_FATAL_FAILURE(expectAsFreshOpen(db, ring, *c, validity));
            const Verdict v = decode(db, message);
            ASSERT_EQ(v.signatures.size(), 1u);
            EXPECT_EQ(v.signatures[0].validity >= 3, m.valid);
        };
        for (int r = 0; r <= int(std::size(kRoads)); ++r) {
            const bool committed = r == int(std::size(kRoads));
            SCOPED_TRACE(committed ? "committed and opened again" : kRoadNames[int(kRoads[r])]);
            g_clock.store(row.moments.front().at);
            QELFileSpec *pub = nullptr, *sec = nullptr;
            QELKeyDB *db = openBy(committed ? nullptr : &kRoads[r], "clock" + std::to_string(++files), ring, pub, sec);
            ASSERT_NE(db, nullptr);
            checkAll(db);
            applyTrust(db, *c);
            for (std::size_t n = 0; n < row.moments.size(); ++n) {
                const Moment &m = row.moments[n];
                SCOPED_TRACE(n);
                // Set back over a ring's last write, the rings would not
                // say what held then: only forward there.
                if (committed && m.since == Since::Back)
                    break;
                const auto passes = [&] {
                    const QELTrustRecord *record = qelTrustRecordFind(db);
                    return record != nullptr ? record->passes : 0;
                };
                const std::uint8_t changed = db->changed.load();
                std::uint64_t before = passes();
                g_clock.store(m.at);
                ASSERT_NO_FATAL_FAILURE(expectAnswers(db, m));
                if (m.since == Since::Lapse && !committed) {
                    // From the key whose expiry or self-signature lapsed.
                    EXPECT_FALSE(brought.everyKey);
                    EXPECT_EQ(brought.changed, 1u);
                    EXPECT_EQ(brought.rounds, 1);
                }
                if (m.since == Since::Quiet) {
                    EXPECT_EQ(passes(), before);
                }
                // (Trust a reader brought up to date is no edit.)
                if (m.since != Since::First) {
                    EXPECT_EQ(db->changed.load(), changed);
                }
                // Asked again, nothing lapsed since: no propagation.
                before = passes();
                ASSERT_NO_FATAL_FAILURE(expectAnswers(db, m));
                EXPECT_EQ(passes(), before);
                if (!committed)
                    continue;
                // Committed, and the rings opened again at the same moment
                // (dated as of the first commit when nothing wrote them
                // since, as their clock would have them).
                ASSERT_EQ(qelKeyDBCommit(db), 0);
                if (n == 0) {
                    const auto at = std::filesystem::file_time_type::clock::now() -
                                    std::chrono::seconds(std::time(nullptr) - std::time_t(m.at));
                    std::filesystem::last_write_time(dir + "/clock" + std::to_string(files) + ".pub", at);
                }
                EXPECT_EQ(qelKeyDBRelease(db), 0);
                static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
                ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
                ASSERT_NO_FATAL_FAILURE(expectAnswers(db, m));
            }
            if (committed) {
                EXPECT_EQ(qelKeyDBRelease(db), 0);
            }
        }
    }
}

// The owner's key O, which the user made axiomatic, expires by the clock
// (data/validity/make_ownexp.py), or its only self-signature passes its own
// expiration: it reads not axiomatic, and T,
// whom O certifies, not valid, as a fresh open at that moment finds them;
// the clock set back, or a newer self-signature lifting the expiry with the
// clock forward (gpg 2.2 then reads O ultimate and T full), O is axiomatic
// again and T valid, though nobody made O axiomatic again: the user's mark
// was never taken back. On every road the keys took into the database and
// every road of the step, and committed: the rings written while O reads
// expired, opened again with the clock set back, and after the renewal.
TEST_F(ValidityTest, AnOwnKeyTheClockExpiresIsAxiomaticAgainOnceItsExpiryIsLifted)
{
    constexpr std::uint32_t kJan11 = 1704931200, kFeb10 = 1707523200;
    const Case c{"ownexp", {{"O", "ultimate"}}, {}, {}, true};
    const Bytes renewal = fixture("ownexp.step"), message = fixture("ownexp.T.msg");
    const FixtureClock clock(kJan11);
    // O axiomatic and T valid, or neither, in the database and in a fresh
    // open of the same keys given the same owner trust.
    const auto expectAnswers = [&](QELKeyDB *db, const Bytes &ring, bool lifted) {
        QELKeyObject *o = keystest::keyWithUserID(db, "<o@example.org>");
        QELKeyObject *t = keystest::keyWithUserID(db, "<t@example.org>");
        ASSERT_NE(o, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(boolProperty(o, QELProperty_IsAxiomatic), lifted);
        const std::int32_t validity = number(t, QELProperty_Validity);
        if (lifted) {
            EXPECT_EQ(validity, 3);
        } else {
            EXPECT_LE(validity, 1);
        }
        ASSERT_NO_FATAL_FAILURE(expectAsFreshOpen(db, ring, c, validity));
        const Verdict v = decode(db, message);
        ASSERT_EQ(v.signatures.size(), 1u);
        EXPECT_EQ(v.signatures[0].validity >= 3, lifted);
    };
    int files = 0;
    for (const bool renews : {true, false}) {
        // ownlapse: O's self-signature passes its own expiration instead.
        const Bytes held = fixture(renews ? "ownexp.held" : "ownlapse.held");
        SCOPED_TRACE(renews ? "ownexp" : "ownlapse");
        for (int r = 0; r <= int(std::size(kRoads)); ++r) {
            const bool committed = r == int(std::size(kRoads));
            SCOPED_TRACE(committed ? "committed and opened again" : kRoadNames[int(kRoads[r])]);
            const Step road = Step(r % 4);
            SCOPED_TRACE(kStepNames[int(road)]);
            g_clock.store(kJan11);
            QELFileSpec *pub = nullptr, *sec = nullptr;
            QELKeyDB *db = openBy(committed ? nullptr : &kRoads[r], "ownexp" + std::to_string(++files), held, pub, sec);
            ASSERT_NE(db, nullptr);
            // Committed, released and opened again at the clock's moment.
            const auto reopen = [&](std::uint32_t at) {
                ASSERT_EQ(qelKeyDBCommit(db), 0);
                EXPECT_EQ(qelKeyDBRelease(db), 0);
                static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
                g_clock.store(at);
                ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
            };
            checkAll(db);
            applyTrust(db, c);
            ASSERT_NO_FATAL_FAILURE(expectAnswers(db, held, true));
            g_clock.store(kFeb10);
            ASSERT_NO_FATAL_FAILURE(expectAnswers(db, held, false));
            if (committed) {
                // Written while O reads expired; opened again with the clock
                // set back, before any expiry the rings' date would show.
                ASSERT_NO_FATAL_FAILURE(reopen(kJan11));
            } else {
                g_clock.store(kJan11);
            }
            SCOPED_TRACE("clock set back");
            ASSERT_NO_FATAL_FAILURE(expectAnswers(db, held, true));
            g_clock.store(kFeb10);
            ASSERT_NO_FATAL_FAILURE(expectAnswers(db, held, false));
            if (committed) {
                ASSERT_NO_FATAL_FAILURE(reopen(kFeb10));
                ASSERT_NO_FATAL_FAILURE(expectAnswers(db, held, false));
            }
            if (!renews) {
                if (committed) {
                    EXPECT_EQ(qelKeyDBRelease(db), 0);
                }
                continue;
            }
            SCOPED_TRACE("renewed");
            EXPECT_TRUE(step(db, road, renewal).empty());
            ASSERT_NO_FATAL_FAILURE(expectAnswers(db, held + renewal, true));
            if (committed) {
                ASSERT_NO_FATAL_FAILURE(reopen(kFeb10));
                ASSERT_NO_FATAL_FAILURE(expectAnswers(db, held + renewal, true));
                EXPECT_EQ(qelKeyDBRelease(db), 0);
            }
        }
    }
}

// The owner's key O, made axiomatic (ownexp, ownlapse above), after what
// the user did to it since, on every road the keys took and committed and
// opened again: given owner trust 6 while nothing bound it (its only
// self-signature past its own expiration: it reads not axiomatic), then
// bound again by a renewal a step brings or by the clock set back, O reads
// owner trust 6 and not axiomatic, and neither O nor T, whom O certifies,
// valid (gpg 2.2, O's owner trust full: both '-'); the user's newer word
// replaced the mark. Given a user ID by an edit and its first taken out, O
// reads axiomatic, owner trust 7, and T valid. Each as a fresh open of what
// the database holds, given the same owner trust.
TEST_F(ValidityTest, AnOwnKeysAxiomaticMarkIsWhatTheUserLastSaid)
{
    constexpr std::uint32_t kJan11 = 1704931200, kFeb10 = 1707523200;
    enum class Then { RenewedByAStep, ClockSetBack, UserIDAddedFirstTakenOut };
    const char *const thenNames[] = {"owner trust 6, renewed by a step", "owner trust 6, the clock set back",
                                     "a user ID added, the first taken out"};
    const Bytes renewal = fixture("ownexp.step"), message = fixture("ownexp.T.msg");
    const FixtureClock clock(kJan11);
    const auto ownKey = [&](QELKeyDB *db, const std::string &id) {
        for (QELKeyObject *k : keystest::liveKeys(db))
            if (keystest::keyIDHex(k) == id)
                return k;
        return static_cast<QELKeyObject *>(nullptr);
    };
    // O's mark, owner trust and validity, T's validity and its message's.
    const auto answers = [&](QELKeyDB *db, const std::string &id) {
        QELKeyObject *k = ownKey(db, id), *t = keystest::keyWithUserID(db, "<t@example.org>");
        if (k == nullptr || t == nullptr)
            return std::string("not held");
        std::ostringstream a;
        a << "O axiomatic " << boolProperty(k, QELProperty_IsAxiomatic) << " owner trust "
          << number(k, QELProperty_OwnerTrust) << " validity " << number(k, QELProperty_Validity) << "; T validity "
          << number(t, QELProperty_Validity);
        const Verdict v = decode(db, message);
        a << "; message " << (v.signatures.empty() ? -1 : v.signatures[0].validity);
        return a.str();
    };
    int files = 0;
    for (const Then then : {Then::RenewedByAStep, Then::ClockSetBack, Then::UserIDAddedFirstTakenOut}) {
        SCOPED_TRACE(thenNames[int(then)]);
        const bool full = then != Then::UserIDAddedFirstTakenOut;
        const Bytes held = fixture(full ? "ownlapse.held" : "ownexp.held");
        for (int r = 0; r <= int(std::size(kRoads)); ++r) {
            const bool committed = r == int(std::size(kRoads));
            SCOPED_TRACE(committed ? "committed and opened again" : kRoadNames[int(kRoads[r])]);
            const Step road = Step(r % 4);
            g_clock.store(kJan11);
            QELFileSpec *pub = nullptr, *sec = nullptr;
            QELKeyDB *db = openBy(committed ? nullptr : &kRoads[r], "ownmark" + std::to_string(++files), held, pub, sec);
            ASSERT_NE(db, nullptr);
            checkAll(db);
            QELKeyObject *o = keystest::keyWithUserID(db, "<o@example.org>");
            ASSERT_NE(o, nullptr);
            const std::string id = keystest::keyIDHex(o);
            qelKeyObjSetAxiomatic(o);
            qelKeyDBMarkTrustStale(db);
            ASSERT_TRUE(boolProperty(o, QELProperty_IsAxiomatic));
            if (full) {
                g_clock.store(kFeb10);
                ASSERT_FALSE(boolProperty(o, QELProperty_IsAxiomatic)) << "nothing binds O";
                ASSERT_EQ(qelKeySetOwnerTrust(o, 6), 0);
                if (then == Then::RenewedByAStep) {
                    SCOPED_TRACE(kStepNames[int(road)]);
                    EXPECT_TRUE(step(db, road, renewal).empty());
                } else {
                    g_clock.store(kJan11);
                }
            } else {
                ASSERT_EQ(qelKeyAddUserID(o, "O Added <o2@example.org>", qelOptionLastOption(ctx)), 0);
                QELKeyObject *first = keystest::liveChildren(o, QELObjectType_UserID).front();
                ASSERT_EQ(qelKeyObjRemove(first), 0);
                ASSERT_EQ(keystest::keyWithUserID(db, "<o@example.org>"), nullptr);
            }
            const std::string want = full ? "O axiomatic 0 owner trust 6 validity 1; T validity 1; message 1"
                                          : "O axiomatic 1 owner trust 7 validity 3; T validity 3; message 3";
            EXPECT_EQ(answers(db, id), want);
            // A fresh open of what the database holds, the same owner trust given.
            const Bytes ring = keystest::ringBytes(db);
            QELKeyDB *fresh = open(Road::Buffer, "fresh", ring);
            ASSERT_NE(fresh, nullptr);
            checkAll(fresh);
            ASSERT_NE(ownKey(fresh, id), nullptr);
            if (full) {
                EXPECT_EQ(qelKeySetOwnerTrust(ownKey(fresh, id), 6), 0);
            } else {
                qelKeyObjSetAxiomatic(ownKey(fresh, id));
                qelKeyDBMarkTrustStale(fresh);
            }
            EXPECT_EQ(answers(fresh, id), want);
            if (!committed)
                continue;
            ASSERT_EQ(qelKeyDBCommit(db), 0);
            EXPECT_EQ(qelKeyDBRelease(db), 0);
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
            EXPECT_EQ(answers(db, id), want) << "opened again";
            EXPECT_EQ(qelKeyDBRelease(db), 0);
        }
    }
}

} // namespace

namespace {

using namespace roadstest;

// What a database D answers beside a second database G, by each way of
// asking (its signatures checked beside G, its trust propagated beside G,
// or both), against a database holding what both hold; and G is left as
// it was.
class BesideSecondDatabase : public ValidityTest {
protected:
    struct Split {
        const char *what;
        Bytes g, d;
    };
    // The owner trust `c` gives is G's, that `inD` gives (where given) D's;
    // the database of both takes both.
    template <class Expect>
    void eachWay(const Case &c, const Split &split, Expect expect, const Case *inD = nullptr)
    {
        SCOPED_TRACE(split.what);
        static const char *const ways[] = {"checked beside it", "propagated beside it", "checked and propagated"};
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(ways[way]);
            QELKeyDB *g = open(Road::Buffer, "g", split.g);
            ASSERT_NE(g, nullptr);
            applyTrust(g, c);
            static_cast<void>(number(keystest::liveKeys(g).front(), QELProperty_Validity)); // settled
            const std::map<std::string, std::string> before = standing(g);
            QELKeyDB *d = open(Road::Buffer, "d", split.d);
            ASSERT_NE(d, nullptr);
            if (inD != nullptr)
                applyTrust(d, *inD);
            if (way != 1) {
                EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 1, nullptr, nullptr), 0);
            }
            if (way != 0) {
                EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(d), g), 0);
            }
            QELKeyDB *both = open(Road::Buffer, "both", split.g + split.d);
            ASSERT_NE(both, nullptr);
            applyTrust(both, c);
            if (inD != nullptr)
                applyTrust(both, *inD);
            expect(d, both);
            EXPECT_EQ(standing(g), before);
        }
    }
    QELKeyObject *key(QELKeyDB *db, const std::string &name)
    {
        return keystest::keyWithUserID(db, "<" + lower(name) + "@example.org>");
    }
    // The copies of the named keys as G holds them.
    Bytes copies(const Bytes &ring, std::initializer_list<const char *> names)
    {
        QELKeyDB *db = open(Road::Buffer, "copies", ring);
        std::vector<QELKeyObject *> keys;
        for (const char *n : names)
            keys.push_back(key(db, n));
        return keystest::keyBlocksBytes(keys);
    }
    const Case &named(const std::vector<Case> &all, const std::string &name)
    {
        return *std::find_if(all.begin(), all.end(), [&](const Case &k) { return k.name == name; });
    }
};

// A designated revoker's revocation held in one database and the
// designation in the other revoke the key beside the second database as in
// one database of both (a revoked key introduces nothing): the designation
// in G and the revocation in D (desigsplit), and the other way round
// (desiglate).
TEST_F(BesideSecondDatabase, ARevokersRevocationCountsByTheDesignationHeldInTheOther)
{
    const std::vector<Case> all = cases();
    for (const char *name : {"desigsplit", "desiglate"}) {
        SCOPED_TRACE(name);
        const Case &c = named(all, name);
        const Bytes held = fixture(c.name + ".held"), step = fixture(c.name + ".step");
        const Split split{"the revoker's word in one, the key's in the other", held, step + copies(held, {"R", "T"})};
        eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
            EXPECT_TRUE(boolProperty(key(both, "I"), QELProperty_IsRevoked));
            EXPECT_EQ(boolProperty(key(d, "I"), QELProperty_IsRevoked), true);
            EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
        });
    }
}

// A trust signature made by G's axiomatic key on a key D holds gives that
// key its trust beside G, as in one database of both: O's trust signature
// on I (tsigrev held), with I and T copied into D from G, and with G
// holding O alone (the signature then held in D only).
TEST_F(BesideSecondDatabase, ATrustSignatureByItsAxiomaticKeyCounts)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "tsigrev");
    const Bytes held = fixture(c.name + ".held");
    const Split splits[] = {{"G holds all", held, copies(held, {"I", "T"})},
                            {"G holds O alone", copies(held, {"O"}), copies(held, {"I", "T"})}};
    for (const Split &split : splits)
        eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
            EXPECT_EQ(number(key(both, "I"), QELProperty_OwnerTrust), 6);
            EXPECT_EQ(number(key(d, "I"), QELProperty_OwnerTrust), number(key(both, "I"), QELProperty_OwnerTrust));
            EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
        });
}

// A check of D's signatures beside G, whose own signatures nothing checked
// (rings read without trust packets, settled with owner trust given but no
// key of G's owner), verifies what it needs of G's keys in its own memory:
// G's signatures keep their state (never checked) and G reads as before,
// and D answers as beside the same G whose readers had checked everything.
// D holds the owner's key, axiomatic, and a copy of the last of the chain
// (chain held: O -> I1 -> I2 -> I3 -> T), whose paths run through G's
// introducers.
TEST_F(BesideSecondDatabase, ACheckBesideItWritesNoCheckStateIntoIt)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "chain");
    const Bytes held = fixture(c.name + ".held");
    const QELSettings *settings = qelContextGetSettings(ctx);
    const auto second = [&](bool checked) {
        QELKeyDB *g = open(Road::Buffer, "g", held);
        if (g == nullptr)
            return g;
        for (const char *name : {"I1", "I2", "I3"})
            for (QELKeyObject *u : keystest::liveChildren(key(g, name), QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(settings, 6);
        qelKeyDBMarkTrustStale(g);
        if (checked) {
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(g), nullptr, 1, nullptr, nullptr), 0);
        }
        static_cast<void>(number(key(g, "T"), QELProperty_Validity)); // settled
        return g;
    };
    static const char *const ways[] = {"checked beside it", "propagated beside it"};
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(ways[way]);
        std::map<std::string, std::string> answers[2];
        for (const bool checked : {false, true}) {
            QELKeyDB *g = second(checked);
            ASSERT_NE(g, nullptr);
            const std::map<std::string, std::string> before = standing(g);
            if (!checked) {
                int unchecked = 0;
                for (QELKeyObject *k : keystest::liveKeys(g))
                    for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                        for (QELKeyObject *s : keystest::liveChildren(u, QELObjectType_Signature))
                            unchecked += !(qelKeyObjSigInfo(s)->state & QELSigState_Checked);
                EXPECT_GT(unchecked, 0);
            }
            QELKeyDB *d = open(Road::Buffer, "d", copies(held, {"O", "T"}));
            ASSERT_NE(d, nullptr);
            qelKeyObjSetAxiomatic(key(d, "O"));
            qelKeyDBMarkTrustStale(d);
            if (way == 0) {
                EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 1, nullptr, nullptr), 0);
            } else {
                EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(d), g), 0);
            }
            EXPECT_EQ(standing(g), before) << (checked ? "G checked before" : "G never checked");
            answers[checked] = standing(d);
        }
        EXPECT_EQ(answers[0], answers[1]);
    }
}

// D's own key certifies G's introducers: a path from D's axiomatic key
// through certifications by it that G alone holds counts beside G as in one
// database of both (chain held: O -> I1 -> I2 -> I3 -> T; G holds the
// chain, its owner trusting I1, I2 and I3 fully but holding no key of its
// own; D holds copies of O, its own key, and of T), and so does its trust
// signature that G alone holds.
TEST_F(BesideSecondDatabase, ItsOwnKeysCertificationsHeldThereOnlyCount)
{
    const std::vector<Case> all = cases();
    Case introducers = named(all, "chain"), owner = introducers;
    introducers.trust.erase("O");
    owner.trust = {{"O", "ultimate"}};
    const Bytes held = fixture(introducers.name + ".held");
    const Split splits[] = {{"the introducers in G only", held, copies(held, {"O", "T"})},
                            {"and O in D only", copies(held, {"I1", "I2", "I3", "T"}), copies(held, {"O", "T"})}};
    for (const Split &split : splits)
        eachWay(
            introducers, split,
            [&](QELKeyDB *d, QELKeyDB *both) {
                EXPECT_EQ(number(key(both, "T"), QELProperty_Validity), 3);
                EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
            },
            &owner);
    // A trust signature by it that G alone holds, which G's own readers
    // never checked (tsigrev held: O's trust signature on I, I certifies
    // T; G trusts no one).
    const Case &tsig = named(all, "tsigrev");
    Case none = tsig;
    none.trust.clear();
    const Bytes signed_ = fixture(tsig.name + ".held");
    eachWay(
        none, {"the trust signature in G only", signed_, copies(signed_, {"O", "T"})},
        [&](QELKeyDB *d, QELKeyDB *both) {
            EXPECT_EQ(number(key(both, "T"), QELProperty_Validity), 3);
            EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
        },
        &owner);
}

// What a check or a propagation beside G found through G's keys and trust
// rests on G: within the run D answers so, but D's commit writes what D
// alone answers. Committed and opened again, copied into another database
// or checked alone, D reads every key as a fresh open of what it holds
// reads it. The layouts of the test above: G holds the chain O -> I1 -> I2
// -> I3 -> T and trusts the introducers, D holds O (its axiomatic key) and
// T; and G holds O's trust signature on I (tsigrev), which certifies T.
TEST_F(BesideSecondDatabase, WhatItFoundThereIsNotWrittenAsThisDatabasesOwn)
{
    const std::vector<Case> all = cases();
    Case introducers = named(all, "chain"), owner = introducers;
    introducers.trust.erase("O");
    owner.trust = {{"O", "ultimate"}};
    Case none = named(all, "tsigrev");
    none.trust.clear();
    const Bytes chain = fixture("chain.held"), signed_ = fixture("tsigrev.held");
    const std::pair<const Case *, Split> layouts[] = {
        {&introducers, {"the introducers in G only", chain, copies(chain, {"O", "T"})}},
        {&none, {"the trust signature in G only", signed_, copies(signed_, {"O", "T"})}}};
    const auto answers = [&](QELKeyDB *db) {
        std::map<std::string, std::string> out;
        for (const char *name : {"O", "T"}) {
            QELKeyObject *k = key(db, name);
            EXPECT_NE(k, nullptr) << name;
            if (k != nullptr)
                out[name] = "validity " + std::to_string(number(k, QELProperty_Validity)) + ", owner trust " +
                            std::to_string(number(k, QELProperty_OwnerTrust)) + ", axiomatic " +
                            std::to_string(boolProperty(k, QELProperty_IsAxiomatic));
        }
        return out;
    };
    enum class After { Nothing, Reopen, Copy, CheckAlone };
    static const char *const afterNames[] = {"nothing", "committed and opened again", "copied into another database",
                                             "checked alone"};
    int files = 0;
    for (const auto &[inG, split] : layouts) {
        SCOPED_TRACE(split.what);
        QELKeyDB *fresh = open(Road::Buffer, "fresh", split.d);
        ASSERT_NE(fresh, nullptr);
        applyTrust(fresh, owner);
        const std::map<std::string, std::string> own = answers(fresh);
        ASSERT_NE(number(key(fresh, "T"), QELProperty_Validity), 3);
        for (const bool propagated : {false, true})
            for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
                SCOPED_TRACE(std::string(propagated ? "propagated" : "checked") + " beside G, then " +
                             afterNames[static_cast<int>(after)]);
                QELKeyDB *g = open(Road::Buffer, "g", split.g);
                ASSERT_NE(g, nullptr);
                applyTrust(g, *inG);
                static_cast<void>(number(keystest::liveKeys(g).front(), QELProperty_Validity)); // settled
                QELFileSpec *pub = nullptr, *sec = nullptr;
                QELKeyDB *d = openBy(nullptr, "beside" + std::to_string(++files), split.d, pub, sec);
                ASSERT_NE(d, nullptr);
                applyTrust(d, owner);
                if (propagated) {
                    EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(d), g), 0);
                } else {
                    EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 1, nullptr, nullptr), 0);
                }
                ASSERT_EQ(number(key(d, "T"), QELProperty_Validity), 3) << "beside G";
                QELKeyDB *copy = nullptr;
                switch (after) {
                case After::Nothing: break;
                case After::Reopen:
                    ASSERT_EQ(qelKeyDBCommit(d), 0);
                    EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), 3) << "committed, within the run";
                    EXPECT_EQ(qelKeyDBRelease(d), 0);
                    static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
                    d = nullptr;
                    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &d), 0);
                    break;
                case After::Copy:
                    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &copy), 0);
                    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(d), copy, nullptr), 0);
                    break;
                case After::CheckAlone:
                    EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), nullptr, 1, nullptr, nullptr), 0);
                    break;
                }
                if (after == After::Nothing) {
                    EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), 3) << "within the run";
                } else {
                    QELKeyDB *asked = copy != nullptr ? copy : d;
                    EXPECT_EQ(answers(asked), own);
                    EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(asked), nullptr, 1, nullptr, nullptr), 0);
                    EXPECT_EQ(answers(asked), own) << "checked";
                }
                if (copy != nullptr) {
                    EXPECT_EQ(qelKeyDBRelease(copy), 0);
                }
                EXPECT_EQ(qelKeyDBRelease(d), 0);
            }
    }
}

} // namespace

namespace {

using namespace roadstest;

// A version 3 RSA key made on the fixtures' day (as every key of the
// cases) whose key ID, the low eight octets of its modulus, is `id`, with
// the user ID "Stranger <stranger@example.org>".
Bytes strangerWithID(const std::uint8_t id[8])
{
    Bytes modulus(128);
    for (std::size_t i = 0; i < modulus.size(); ++i)
        modulus[i] = std::uint8_t(i * 37 + 11);
    modulus[0] |= 0x80;
    std::copy(id, id + 8, modulus.end() - 8);
    const std::uint32_t t0 = 1704067200;
    Bytes body{3, std::uint8_t(t0 >> 24), std::uint8_t(t0 >> 16), std::uint8_t(t0 >> 8), std::uint8_t(t0), 0, 0, 1,
               4, 0}; // the modulus, 1024 bits
    body = body + modulus + Bytes{0, 17, 1, 0, 1};
    Bytes out{0x99, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    const std::string text = "Stranger <stranger@example.org>";
    return out + body + Bytes{0xB4, std::uint8_t(text.size())} + Bytes(text.begin(), text.end());
}

// A version 3 key sharing a key's ID, creation and algorithm is not that
// key's copy beside G: I revoked in G (keyrev, its step held there), and
// D holding a stranger with I's ID, which nothing revokes.
TEST_F(BesideSecondDatabase, AKeySharingAKeysIDIsNotItsCopy)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "keyrev");
    const Bytes g = fixture(c.name + ".held") + fixture(c.name + ".step");
    QELKeyDB *db = open(Road::Buffer, "ids", g);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(boolProperty(key(db, "I"), QELProperty_IsRevoked));
    const Split split{"a stranger with I's ID", g, strangerWithID(qelKeyObjKeyInfo(key(db, "I"))->keyID)};
    eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
        QELKeyObject *here = key(d, "Stranger"), *there = key(both, "Stranger");
        ASSERT_NE(here, nullptr);
        ASSERT_NE(there, nullptr);
        EXPECT_FALSE(boolProperty(there, QELProperty_IsRevoked));
        EXPECT_EQ(boolProperty(here, QELProperty_IsRevoked), false);
        EXPECT_EQ(number(here, QELProperty_Validity), number(there, QELProperty_Validity));
    });
}

// A trust signature that a database of both no longer counts gives no
// trust beside G either: O's trust signature on I and O's later revocation
// of it (tsigrev), both held in G with a copy of I in D, and the signature
// held in G only with the revocation in D's copy of I.
TEST_F(BesideSecondDatabase, ATrustSignatureRevokedInEitherCopyCountsForNothing)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "tsigrev");
    const Bytes held = fixture(c.name + ".held"), step = fixture(c.name + ".step");
    const Split splits[] = {{"G holds both", held + step, copies(held + step, {"I", "T"})},
                            {"the revocation in D only", held, step + copies(held, {"T"})}};
    for (const Split &split : splits)
        eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
            EXPECT_EQ(number(key(both, "I"), QELProperty_OwnerTrust), 2);
            EXPECT_EQ(number(key(d, "I"), QELProperty_OwnerTrust), number(key(both, "I"), QELProperty_OwnerTrust));
            EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
        });
}

// A restricted trust signature onto a key held in G only binds that key
// beside G as in one database of both: O's trust signature (depth 2, full,
// "<[^>]+[@.]example\.com>$") on I, whom the user trusts fully, made in G
// (certrev held, in place of O's certification), and I's certification of T (example.org) with T copied
// into D counts for nothing.
TEST_F(BesideSecondDatabase, ARestrictionOnAKeyHeldThereOnlyStillBindsIt)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "certrev");
    QELKeyDB *g = open(Road::Buffer, "restricted", fixture(c.name + ".held"));
    ASSERT_NE(g, nullptr);
    QELKeyObject *onI = keystest::liveChildren(key(g, "I"), QELObjectType_UserID).at(0);
    // In place of O's plain certification of I.
    for (QELKeyObject *s : keystest::liveChildren(onI, QELObjectType_Signature)) {
        QELKeyID by{};
        if (qelSigGetSignerID(s, &by) == 0 && std::memcmp(qelKeyIDAtBytes(&by), qelKeyObjKeyInfo(key(g, "O"))->keyID, 8) == 0) {
            ASSERT_EQ(qelKeyObjRemove(s), 0);
        }
    }
    ASSERT_EQ(qelUserIDCertify(onI, key(g, "O"), qelOptionExportable(ctx, 1), qelOptionTrustSignature(ctx, 2, 6),
                               qelOptionRegularExpression(ctx, "<[^>]+[@.]example\\.com>$"), qelOptionLastOption(ctx)),
              0);
    const Bytes held = keystest::ringBytes(g);
    const Split split{"I held in G only", held, copies(held, {"T"})};
    eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
        EXPECT_NE(number(key(both, "T"), QELProperty_Validity), 3);
        EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
    });
}

// A key revoked by a designated revoker that only the other database holds
// introduces nothing beside G, as in one database of both (designorev: I
// designates R and carries R's revocation): I in G only with R's block in
// D, and I in D with R in G only.
TEST_F(BesideSecondDatabase, ARevokerHeldInTheOtherDatabaseOnlyRevokes)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "designorev");
    const Bytes held = fixture(c.name + ".held"), step = fixture(c.name + ".step");
    const Split split{"the key in G only", held, step + copies(held, {"T"})};
    eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
        EXPECT_TRUE(boolProperty(key(both, "I"), QELProperty_IsRevoked));
        EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
    });
    // (The owner trust given to O alone: G holds no I.)
    Case ownerOnly = c;
    ownerOnly.trust = {{"O", "ultimate"}};
    const Split revokerThere{"the revoker in G only", step + copies(held, {"O"}), copies(held, {"I", "T"})};
    eachWay(ownerOnly, revokerThere, [&](QELKeyDB *d, QELKeyDB *both) {
        EXPECT_TRUE(boolProperty(key(both, "I"), QELProperty_IsRevoked));
        EXPECT_EQ(boolProperty(key(d, "I"), QELProperty_IsRevoked), true);
    });
}

} // namespace
