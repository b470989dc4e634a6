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
// which vouches for nothing; the owner's trust signature of depth 1 or 2,
// full or partial, restricted or not, on an introducer alone or on the
// first of two, the first trust-signing the second: a partial one hands
// the introducer marginal trust and none to go further), by each road a
// step takes; and webs holding a key no self-signature binds
// or one bound only by a forged X.509 mark (and the project's trust web with
// its introducer's self-signature taken out); and webs where a stranger (a
// version 3 key) holds the key ID of an introducer or of the owner, whose
// certification or trust signature names its signer by key ID alone and
// counts all the same, as gpg counts it. Each key's revoked and expired
// marks, expiry and validity, and the verdict and validity of each message,
// are gpg's, before and after the step; the same bytes opened fresh agree;
// and a message read after the step in the step's own decode run sees it.
#include "validity_fixture.h"

namespace {

using namespace validitytest;

// Each case held by every road, as gpg says; then its step by every road a
// step takes (each held road meets one of them, the buffer's all): as gpg
// says after the step.
TEST_F(ValidityTest, EveryRoadEveryStepAsGnuPG)
{
    const std::vector<Case> all = cases();
    ASSERT_EQ(all.size(), 43u);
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
        const Bytes whole = std::filesystem::exists(fixture.dir() + c.name + ".whole")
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

using namespace validitytest;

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

using namespace validitytest;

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

using namespace validitytest;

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
