// The differential test of roads: a generator hands over a world of key
// material (pieces that travel on their own: key blocks, a signature alone,
// a block carrying one new signature), messages and the owner trust a user
// gives; a random sequence of steps takes pieces into one database by every
// road (ring files with and without trust packets, a buffer, qelImportKeys
// with and without a target, qelKeyDBAddKeySet, a merge, a decode run of
// one input or of armor blocks one after another, with messages behind the
// keys, commit and reopen, a run failing at its file step, a removal, an
// owner-trust change, an edit that signs with the user's own key); each key
// a step changed is named for the next propagation, as in a long-lived
// process; after every
// step, every answer the database gives (each key's and subkey's revoked
// and expired marks and expiry, each key's validity and whether it is
// encrypted to, each message's verdict) must equal that of a database
// opened fresh from the exported bytes of what it holds. The machinery
// knows nothing of how the world was made: a generator of OpenPGP key sets
// (roadsdiff_openpgp_test.cpp) and one of X.509 certificates plug in alike.
#ifndef QEL_TEST_ROADSDIFF_FIXTURE_H
#define QEL_TEST_ROADSDIFF_FIXTURE_H

#include "roads_fixture.h"

#include "qelKeyObjInternal.h"
#include "qelKeySelfSigInternal.h"
#include "qelRandomPoolInternal.h"
#include "qelTestArmor.h"
#include "qelTestSeeds.h"
#include "qelTrustPropInternal.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace roadsdiff {

using roadstest::Bytes;

// A piece of key material that travels on its own, and what it is.
struct Piece {
    std::string label;
    Bytes bytes;
};

struct Message {
    std::string label;
    Bytes bytes;
};

// What a generator made of one seed.
struct World {
    // The user's own keys (their secrets with them): held from the start.
    Bytes own;
    std::vector<Piece> pieces;
    std::vector<Message> messages;
    // Owner trust by key packet (the raw public or secret packet as held):
    // 7 axiomatic, 6 full, 5 marginal.
    std::map<Bytes, int> ownerTrust;
    // The current time the world was made for.
    std::uint32_t now = 0;
};

// The roads a step takes.
enum class Step {
    FilesWithTrust,    // what is held and the pieces, committed to new rings and opened
    FilesWithout,      // the same bytes as one ring file without trust packets
    Buffer,            // ... from a buffer
    Import,            // ... through qelImportKeys
    DecodeFresh,       // ... the key step of a decode run into a new database
    AddKeySet,         // the pieces' database added to the one held
    ImportWithTarget,  // qelImportKeys with the database held as target, then added
    ImportWithout,     // qelImportKeys alone, then added
    Merge,             // a database holding what is held and the pieces, added
    Decode,            // a decode run with QELOption_KeyDB: one input
    DecodeArmored,     // ... armor blocks one after another
    DecodeWithMessages,// ... the pieces, then messages, in one input
    CommitReopen,      // what is held committed to rings and opened again
    FailingRun,        // a decode run bringing the pieces that fails at its file step
    Remove,            // a signature, user ID or subkey taken out (qelKeyObjRemove)
    OwnerTrust,        // the owner trust of a key changed (qelKeySetOwnerTrust)
    Edit,              // an edit signing with the user's own key (certify, revoke, user IDs, preferences)
    Count
};
inline const char *const kStepNames[] = {
    "files with trust packets", "files without", "buffer", "import", "decoded into a new database", "added",
    "imported with the target, then added", "imported alone, then added", "merged", "decoded", "decoded as armor",
    "decoded with messages behind", "committed and opened again", "a run failing at its file step",
    "taken out", "owner trust changed", "edited"};
static_assert(std::size(kStepNames) == std::size_t(Step::Count));

// One answer set of a database: per key (by its packet), per message.
struct Answers {
    std::map<Bytes, std::string> keys;
    std::vector<std::string> messages;
};

// A Signature event as the comparison reads it.
inline std::string verdictText(const roadstest::Verdict &v)
{
    std::ostringstream out;
    for (const QELEventSignature &s : v.signatures) {
        std::size_t n = 0;
        const std::uint8_t *packet = s.key != nullptr ? qelKeyObjRawPacket(s.key, &n) : nullptr;
        out << "[key " << (packet != nullptr ? keystest::hex(packet, std::min<std::size_t>(n, 24)) : "-")
            << " checked " << int(s.checked) << " verified " << int(s.verified) << " revoked " << int(s.keyRevoked)
            << " expired " << int(s.keyExpired) << " validity " << s.validity << " enough " << int(s.keyValidEnough)
            << " input " << int(s.keyFromInput) << "]";
    }
    out << " warnings";
    for (QELStatus w : v.warnings)
        out << " " << w;
    return out.str();
}

class RoadsDiffTest : public roadstest::RoadsTest {
protected:
    // Runs one seed: the world, then `steps` random steps, each followed by
    // the comparison with a fresh open.
    void runSeed(std::uint64_t seed, const World &world, int steps)
    {
        if (held_ != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(held_), 0);
            held_ = nullptr;
        }
        qeltest::StepLog log(seed);
        qeltest::StepTrace trace(log);
        std::mt19937_64 rng(seed ^ 0x5DEECE66Dull);
        world_ = &world;
        trust_ = world.ownerTrust;
        const auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
        // Held from the start: the user's own keys and some pieces.
        Bytes first = world.own;
        std::string what;
        for (std::size_t i = 0, n = pick(3); i < n && !world.pieces.empty(); ++i) {
            const Piece &p = world.pieces[pick(world.pieces.size())];
            first.insert(first.end(), p.bytes.begin(), p.bytes.end());
            what += " " + p.label;
        }
        const Step opening = Step(pick(5));
        log.step(std::string("held from ") + kStepNames[int(opening)] + ":" + what);
        held_ = openFresh(opening, first);
        ASSERT_NE(held_, nullptr);
        applyTrust(held_);
        expectAsFresh(log);
        for (int s = 0; s < steps && !::testing::Test::HasFatalFailure(); ++s) {
            const Step step = Step(pick(std::size_t(Step::Count)));
            std::vector<const Piece *> pieces;
            std::string labels;
            for (std::size_t i = 0, n = 1 + pick(3); i < n && !world.pieces.empty(); ++i) {
                pieces.push_back(&world.pieces[pick(world.pieces.size())]);
                labels += " " + pieces.back()->label;
            }
            // Behind the keys of a decode run: every message (as armor
            // blocks, each its own output), or one in the same packet
            // stream; one where the run fails.
            std::vector<const Message *> messages;
            const bool everyMessage = step == Step::FailingRun || pick(2) == 0;
            if ((step == Step::DecodeWithMessages || step == Step::FailingRun) && !world.messages.empty()) {
                if (everyMessage) {
                    for (const Message &m : world.messages)
                        messages.push_back(&m);
                    labels += " then every message";
                } else {
                    messages.push_back(&world.messages[pick(world.messages.size())]);
                    labels += " then " + messages.back()->label;
                }
            }
            const std::uint64_t number = rng();
            if (step == Step::Remove || step == Step::OwnerTrust || step == Step::Edit)
                pieces.clear();
            if (step == Step::Remove)
                labels = " " + removeOne(number);
            if (step == Step::OwnerTrust)
                labels = " " + changeOwnerTrust(number);
            if (step == Step::Edit)
                labels = " " + editOne(number);
            log.step(std::string(kStepNames[int(step)]) + ":" + labels);
            take(step, pieces, messages);
            if (::testing::Test::HasFatalFailure())
                return;
            applyTrust(held_);
            expectAsFresh(log);
        }
    }

    // The owner trust the user gives (the world's, as the steps changed it)
    // on every key of the database that it names, the axiomatic ones made
    // so; each key it changed named for the next propagation, as an edit
    // of a long-lived database names it.
    void applyTrust(QELKeyDB *db)
    {
        const QELSettings *settings = qelContextGetSettings(ctx);
        for (QELKeyObject *k : keystest::liveKeys(db)) {
            std::size_t n = 0;
            const std::uint8_t *packet = qelKeyObjRawPacket(k, &n);
            const auto at = packet != nullptr ? trust_.find(Bytes(packet, packet + n)) : trust_.end();
            if (at == trust_.end())
                continue;
            if (at->second == 7) {
                if (!qelKeyObjIsAxiomatic(k)) {
                    qelKeyObjSetAxiomatic(k);
                    qelKeyDBMarkTrustStale(db, k);
                }
                continue;
            }
            const std::uint8_t value = qelTrustLevelToValue(settings, std::uint32_t(at->second));
            bool changed = false;
            for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                if (qelKeyObjUserIDInfo(u)->ownerTrust != value) {
                    qelKeyObjUserIDInfo(u)->ownerTrust = value;
                    changed = true;
                }
            if (changed)
                qelKeyDBMarkTrustStale(db, k);
        }
    }

    // A user changes the owner trust of a key held (none, marginal or
    // full) through qelKeySetOwnerTrust; one that refuses it (a revoked or
    // expired key) gets it as a ring's trust packets would bring it.
    std::string changeOwnerTrust(std::uint64_t number)
    {
        std::vector<QELKeyObject *> keys;
        for (QELKeyObject *k : keystest::liveKeys(held_))
            if (!qelKeyObjIsOpaque(k) && !qelKeyObjIsAxiomatic(k))
                keys.push_back(k);
        if (keys.empty())
            return "nothing";
        QELKeyObject *k = keys[number % keys.size()];
        static const int levels[] = {2, 5, 6};
        const int level = levels[(number / keys.size()) % std::size(levels)];
        std::size_t n = 0;
        const std::uint8_t *packet = qelKeyObjRawPacket(k, &n);
        trust_[Bytes(packet, packet + n)] = level;
        std::ostringstream what;
        what << "key " << keystest::keyIDHex(k) << " to level " << level;
        const QELStatus s = qelKeySetOwnerTrust(k, level);
        if (s != 0) {
            EXPECT_TRUE(s == QELError_KeyRevoked || s == QELError_KeyExpired) << s;
            what << " (refused: " << s << ")";
        }
        return what.str();
    }

    // The bytes of what the database holds, as a ring (no trust packets).
    static Bytes exported(QELKeyDB *db) { return keystest::ringBytes(db); }

    // Every answer the database gives, asked in the order a user would.
    Answers answersOf(QELKeyDB *db)
    {
        Answers out;
        for (QELKeyObject *k : keystest::liveKeys(db)) {
            std::size_t n = 0;
            const std::uint8_t *packet = qelKeyObjRawPacket(k, &n);
            if (packet == nullptr || qelKeyObjIsOpaque(k))
                continue;
            std::ostringstream a;
            a << partAnswers(k) << " validity " << number(k, QELProperty_Validity) << " encrypt "
              << int(boolProperty(k, QELProperty_CanEncrypt));
            for (QELKeyObject *sub : keystest::liveChildren(k, QELObjectType_SubKey))
                if (!qelKeyObjIsOpaque(sub))
                    a << " | sub " << keystest::keyIDHex(sub) << partAnswers(sub);
            out.keys[Bytes(packet, packet + n)] = a.str();
        }
        for (const Message &m : world_->messages)
            out.messages.push_back(m.label + ": " + verdictText(decode(db, m.bytes)));
        return out;
    }

    // The database held answers as one opened fresh from what it holds.
    void expectAsFresh(const qeltest::StepLog &log)
    {
        const Bytes bytes = exported(held_);
        QELKeyDB *fresh = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &fresh), 0) << log.str();
        applyTrust(fresh);
        // The database held first: what brought its trust up to date is
        // counted (a long-lived database is brought up to date from the
        // keys its steps named).
        const bool stale = held_->trustStale.load() != 0;
        const Answers got = answersOf(held_);
        if (stale)
            ++(qelTrustLastChangeFigures().everyKey ? overEveryKey_ : fromTheKeys_);
        const Answers want = answersOf(fresh);
        EXPECT_EQ(qelKeyDBRelease(fresh), 0);
        for (const auto &[packet, answers] : want.keys) {
            const auto at = got.keys.find(packet);
            if (at == got.keys.end()) {
                ADD_FAILURE() << "a key the export holds is not held: " << answers;
                continue;
            }
            EXPECT_EQ(at->second, answers) << "key " << keystest::hex(packet.data(), std::min<std::size_t>(24, packet.size()));
        }
        EXPECT_EQ(got.keys.size(), want.keys.size());
        ASSERT_EQ(got.messages.size(), want.messages.size());
        for (std::size_t i = 0; i < want.messages.size(); ++i)
            EXPECT_EQ(got.messages[i], want.messages[i]);
    }

    std::int32_t number(QELKeyObject *object, std::int32_t property)
    {
        std::int32_t value = 0;
        EXPECT_EQ(qelKeyObjGetNumberProperty(object, property, &value), 0);
        return value;
    }

    std::string partAnswers(QELKeyObject *part)
    {
        std::uint32_t expires = 0;
        EXPECT_EQ(qelKeyObjGetTimeProperty(part, QELProperty_Expiration, &expires), 0);
        std::ostringstream a;
        a << " revoked " << int(boolProperty(part, QELProperty_IsRevoked)) << " expired "
          << int(boolProperty(part, QELProperty_IsExpired)) << " expires " << expires;
        return a.str();
    }

    // A database opened fresh from bytes by the road; null on failure.
    QELKeyDB *openFresh(Step road, const Bytes &bytes)
    {
        static const roadstest::Road roads[] = {roadstest::Road::FilesWithTrust, roadstest::Road::FilesWithout,
                                                roadstest::Road::Buffer, roadstest::Road::Import,
                                                roadstest::Road::Decode};
        QELKeyDB *db = open(roads[int(road)], "ring" + std::to_string(++files_), bytes);
        // Released when it is replaced, not at the end.
        if (db != nullptr)
            opened_.erase(std::find(opened_.begin(), opened_.end(), db));
        return db;
    }

    void replaceHeld(QELKeyDB *db)
    {
        EXPECT_EQ(qelKeyDBRelease(held_), 0);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        held_ = db;
    }

    static Bytes concat(const std::vector<const Piece *> &pieces)
    {
        Bytes out;
        for (const Piece *p : pieces)
            out.insert(out.end(), p->bytes.begin(), p->bytes.end());
        return out;
    }

    static Bytes armored(const char *kind, const Bytes &data)
    {
        const std::string text = qeltest::armorBlock(kind, data);
        return Bytes(text.begin(), text.end());
    }

    // A database read from bytes, released by the caller.
    QELKeyDB *fromBuffer(const Bytes &bytes)
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &db), 0);
        return db;
    }

    void addAll(QELKeyDB *from)
    {
        if (from == nullptr)
            return;
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), held_, nullptr), 0);
        EXPECT_EQ(qelKeyDBRelease(from), 0);
    }

    // The step's pieces (and messages) taken into the database held.
    void take(Step step, const std::vector<const Piece *> &pieces, const std::vector<const Message *> &messages)
    {
        const Bytes bytes = concat(pieces);
        switch (step) {
        case Step::FilesWithTrust:
        case Step::FilesWithout:
        case Step::Buffer:
        case Step::Import:
        case Step::DecodeFresh: {
            Bytes whole = exported(held_);
            whole.insert(whole.end(), bytes.begin(), bytes.end());
            QELKeyDB *db = openFresh(step, whole);
            ASSERT_NE(db, nullptr);
            replaceHeld(db);
            break;
        }
        case Step::AddKeySet: addAll(fromBuffer(bytes)); break;
        case Step::ImportWithTarget:
        case Step::ImportWithout: {
            QELKeyDB *imported = nullptr;
            const QELStatus s = qelImportKeys(
                ctx, &imported, qelOptionInputBuffer(ctx, bytes.data(), bytes.size()),
                step == Step::ImportWithTarget ? qelOptionTargetKeyDB(ctx, held_) : qelOptionNull(ctx),
                qelOptionLastOption(ctx));
            // Input that holds no key it can take (a signature alone, made
            // over nothing held) is no import.
            if (s == QELError_ItemNotFound)
                break;
            ASSERT_EQ(s, 0);
            addAll(imported);
            break;
        }
        case Step::Merge: {
            Bytes whole = exported(held_);
            whole.insert(whole.end(), bytes.begin(), bytes.end());
            addAll(fromBuffer(whole));
            break;
        }
        case Step::Decode:
        case Step::DecodeArmored:
        case Step::DecodeWithMessages: {
            Bytes input;
            if (step == Step::DecodeArmored || (step == Step::DecodeWithMessages && messages.size() > 1)) {
                for (const Piece *p : pieces) {
                    const Bytes block = armored("PUBLIC KEY BLOCK", p->bytes);
                    input.insert(input.end(), block.begin(), block.end());
                }
            } else {
                input = bytes;
            }
            // Keys then a message: one packet stream, or armor blocks.
            const bool binary = messages.size() == 1 && bytes.size() % 2 == 0;
            if (!binary && input == bytes && !bytes.empty() && !messages.empty())
                input = armored("PUBLIC KEY BLOCK", bytes);
            for (const Message *m : messages) {
                const Bytes block = binary ? m->bytes : armored("MESSAGE", m->bytes);
                input.insert(input.end(), block.begin(), block.end());
            }
            roadstest::Verdict run;
            EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, held_),
                                qelOptionTargetKeyDB(ctx, held_), qelOptionEventHandler(ctx, eachOutputDiscarded, &run),
                                qelOptionLastOption(ctx)),
                      0);
            // A verdict read after the keys sees the database after them:
            // what a message read now says, bar that a key the run brought
            // is one from the input.
            for (std::size_t i = 0; i < messages.size() && i < run.signatures.size(); ++i) {
                roadstest::Verdict now = decode(held_, messages[i]->bytes);
                roadstest::Verdict then;
                then.signatures = {run.signatures[i]};
                if (!now.signatures.empty() && run.signatures[i].keyFromInput) {
                    now.signatures[0].keyFromInput = 1;
                    now.signatures[0].keyValidEnough = 0;
                    now.signatures[0].validity = 0;
                }
                now.signatures.resize(std::min<std::size_t>(now.signatures.size(), 1));
                now.warnings.clear();
                EXPECT_EQ(verdictText(then), verdictText(now)) << messages[i]->label;
            }
            break;
        }
        case Step::CommitReopen: {
            const std::string name = "commit" + std::to_string(++files_);
            QELFileSpec *pub = spec(name + ".pub", {}), *sec = spec(name + ".sec", {});
            QELKeyDB *rings = nullptr;
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &rings), 0);
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(held_), rings, nullptr), 0);
            applyTrust(rings);
            EXPECT_EQ(qelKeyDBCommit(rings), 0);
            EXPECT_EQ(qelKeyDBRelease(rings), 0);
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            QELKeyDB *db = nullptr;
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &db), 0);
            replaceHeld(db);
            break;
        }
        case Step::FailingRun: {
            // Each piece an armor block of its own (a signature alone stays
            // alone), then the messages.
            Bytes input;
            for (const Piece *p : pieces) {
                const Bytes block = armored("PUBLIC KEY BLOCK", p->bytes);
                input.insert(input.end(), block.begin(), block.end());
            }
            for (const Message *m : messages) {
                const Bytes block = armored("MESSAGE", m->bytes);
                input.insert(input.end(), block.begin(), block.end());
            }
            // Settled first: what the database answers before the run.
            const Answers answers = answersOf(held_);
            const std::vector<std::string> settled = roadstest::stepState(held_);
            Taken taken{dir + "/taken" + std::to_string(++files_), {}};
            const QELStatus s = qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                          qelOptionKeyDB(ctx, held_), qelOptionTargetKeyDB(ctx, held_),
                                          qelOptionEventHandler(ctx, takeAtFinal, &taken), qelOptionLastOption(ctx));
            for (QELFileSpec *file : taken.files)
                EXPECT_EQ(qelFileSpecFree(file), 0);
            EXPECT_NE(s, 0);
            EXPECT_EQ(roadstest::stepState(held_), settled);
            const Answers after = answersOf(held_);
            EXPECT_EQ(after.keys, answers.keys);
            EXPECT_EQ(after.messages, answers.messages);
            break;
        }
        case Step::Remove:
        case Step::OwnerTrust:
        case Step::Edit:
        case Step::Count: break;
        }
    }

    // Takes out the live key, signature, user ID or subkey the number picks
    // (in the database's order), as a user would; says what it was.
    std::string removeOne(std::uint64_t number)
    {
        std::vector<QELKeyObject *> objects;
        for (QELKeyObject *k : keystest::liveKeys(held_)) {
            if (!qelKeyObjIsOpaque(k))
                objects.push_back(k);
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
                if (!qelKeyObjIsLive(c) || qelKeyObjIsOpaque(c))
                    continue;
                objects.push_back(c);
                for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                    if (qelKeyObjIsLive(g) && !qelKeyObjIsOpaque(g))
                        objects.push_back(g);
            }
        }
        if (objects.empty())
            return "nothing";
        QELKeyObject *o = objects[number % objects.size()];
        std::ostringstream what;
        what << (qelKeyObjType(o) == QELObjectType_Signature
                     ? "signature of class " + std::to_string(int(qelSigType(o)))
                 : qelKeyObjType(o) == QELObjectType_UserID ? std::string("user ID")
                 : qelKeyObjType(o) == QELObjectType_Key    ? std::string("the key")
                                                            : std::string("subkey"))
             << " " << number % objects.size() << " of key " << keystest::keyIDHex(qelKeyObjTopKey(o));
        const QELStatus s = qelKeyObjRemove(o);
        // A key's last user ID, and a user ID's last self-certification,
        // are not taken out.
        if (s != 0) {
            EXPECT_TRUE(s == QELError_LastSelfCertification || s == QELError_BadParams) << s;
            what << " (refused)";
        }
        return what.str();
    }

    // A user edits with a key of their own (its secret held, unprotected),
    // through the public entries: certifies a user ID of another key (now
    // and then as a trust signature, with a regular expression, an expiry,
    // or for local use only), revokes a certification it made (its own
    // user ID's among them), adds a user ID or attribute to its key or
    // makes one primary, sets its preferences, revokes a subkey of its own,
    // or, as a designated revoker, a key that names it (now and then its
    // own key). Says what it did; a refusal the key's or the target's
    // standing explains is no failure.
    std::string editOne(std::uint64_t number)
    {
        qelRandomPoolSetSeeded(); // signing draws on the pool
        QELKeyObject *own = nullptr;
        std::vector<QELKeyObject *> others;
        for (QELKeyObject *k : keystest::liveKeys(held_)) {
            if (qelKeyObjIsOpaque(k))
                continue;
            if (own == nullptr && qelKeyObjIsSecret(k))
                own = k;
            else
                others.push_back(k);
        }
        if (own == nullptr)
            return "nothing (no key of the user's own)";
        const auto choose = [&](const auto &from) { return from[(number >> 8) % from.size()]; };
        std::ostringstream what;
        QELStatus s = 0;
        std::vector<QELStatus> fine{0, QELError_KeyRevoked, QELError_KeyExpired};
        switch (number % 8) {
        case 0:
        case 1:
        case 2: { // a certification
            std::vector<QELKeyObject *> userIDs;
            for (QELKeyObject *k : others)
                for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                    userIDs.push_back(u);
            if (userIDs.empty())
                return "nothing to certify";
            QELKeyObject *u = choose(userIDs);
            const std::uint64_t shape = number >> 24;
            QELOptionList *trust = qelOptionNull(ctx), *regex = qelOptionNull(ctx), *days = qelOptionNull(ctx);
            what << "certification of a user ID of " << keystest::keyIDHex(qelKeyObjTopKey(u));
            if (shape % 3 == 0) {
                trust = qelOptionTrustSignature(ctx, 1 + std::int32_t(shape / 3 % 2), shape / 6 % 2 ? 6 : 5);
                what << " as a trust signature";
                if (shape / 12 % 3 == 0) {
                    regex = qelOptionRegularExpression(ctx, "<[^>]+[@.]example\\.org>$");
                    what << " with a regular expression";
                }
            }
            if (shape / 36 % 5 == 0) {
                days = qelOptionValidityDays(ctx, 30);
                what << " for 30 days";
            }
            const bool exportable = shape / 180 % 4 != 0;
            if (!exportable)
                what << " for local use";
            s = qelUserIDCertify(u, own, qelOptionExportable(ctx, exportable ? 1 : 0), trust, regex, days,
                                 qelOptionLastOption(ctx));
            fine.push_back(QELError_DuplicateSignature);
            break;
        }
        case 3: { // a certification it made revoked: of another key, now and then of its own user ID (withdrawn)
            std::vector<QELKeyObject *> made;
            const bool itsOwn = (number >> 20) % 4 == 0;
            for (QELKeyObject *k : itsOwn ? std::vector<QELKeyObject *>{own} : others)
                for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                    for (QELKeyObject *sig : keystest::liveChildren(u, QELObjectType_Signature)) {
                        QELKeyID id{};
                        if (qelSigType(sig) >= 0x10 && qelSigType(sig) <= 0x13 &&
                            qelSigGetSignerID(sig, &id) == 0 && std::memcmp(id.bytes, qelKeyObjKeyInfo(own)->keyID, 8) == 0)
                            made.push_back(sig);
                    }
            if (made.empty())
                return "nothing it certified";
            QELKeyObject *sig = choose(made);
            what << (itsOwn ? "its own user ID's self-certification" : "its certification of " + keystest::keyIDHex(qelKeyObjTopKey(sig)))
                 << " revoked";
            s = qelSigRevoke(sig, qelOptionLastOption(ctx));
            break;
        }
        case 4: { // a user ID or a user attribute added
            const std::string n = std::to_string(++edits_);
            if ((number >> 20) % 3 == 0) {
                // An image attribute: its header (version 1, JPEG), then the image's first octets.
                const std::string image = std::string("\x10\x00\x01\x01") + std::string(12, '\0') + "\xFF\xD8\xFF" + n;
                what << "user attribute " << n << " added";
                s = qelKeyAddUserAttribute(own, 1, image.data(), image.size(), qelOptionLastOption(ctx));
                break;
            }
            const std::string text = "Added " + n + " <added" + n + "@example.org>";
            what << "user ID \"" << text << "\" added";
            s = qelKeyAddUserID(own, text.c_str(), qelOptionLastOption(ctx));
            break;
        }
        case 5: { // a user ID made primary
            const std::vector<QELKeyObject *> userIDs = keystest::liveChildren(own, QELObjectType_UserID);
            if (userIDs.empty())
                return "no user ID of its own";
            QELKeyObject *u = choose(userIDs);
            what << "its user ID " << std::find(userIDs.begin(), userIDs.end(), u) - userIDs.begin() << " made primary";
            s = qelUserIDSetPrimary(u, qelOptionLastOption(ctx));
            break;
        }
        case 6: { // preferences
            static const std::uint32_t ciphers[] = {9, 7};
            what << "preferences set";
            s = qelKeySetPreferences(own, qelOptionPreferredCiphers(ctx, ciphers, sizeof ciphers), qelOptionLastOption(ctx));
            break;
        }
        default: { // a revocation: a subkey of its own, a key naming it as revoker, rarely its own key
            std::vector<QELKeyObject *> targets = keystest::liveChildren(own, QELObjectType_SubKey);
            for (QELKeyObject *k : others)
                for (std::uint32_t i = 0;; ++i) {
                    QELStatus found = 0;
                    QELKeyObject *revoker = qelKeyObjNthRevoker(k, i, nullptr, nullptr, nullptr, nullptr, &found);
                    if (found != 0)
                        break;
                    if (revoker == own) {
                        targets.push_back(k);
                        break;
                    }
                }
            if (targets.empty() || (number >> 16) % 16 == 0)
                targets = {own};
            QELKeyObject *target = choose(targets);
            what << (target == own                    ? "its own key revoked"
                     : qelKeyObjType(target) == QELObjectType_SubKey ? "its subkey " + keystest::keyIDHex(target) + " revoked"
                                                                     : "key " + keystest::keyIDHex(target) +
                                                                           " revoked as its designated revoker");
            s = qelKeyRevoke(target, qelOptionLastOption(ctx));
            break;
        }
        }
        if (s != 0) {
            EXPECT_NE(std::find(fine.begin(), fine.end(), s), fine.end()) << what.str() << ": " << s;
            what << " (refused: " << s << ")";
        } else {
            ++editsMade_;
        }
        return what.str();
    }

    // Every piece of a run its own output, discarded; the verdicts kept.
    static std::int32_t eachOutputDiscarded(QELContext *context, QELEvent *event, void *user)
    {
        if (event->kind == QELEvent_Output)
            event->reply->options = qelOptionDiscardOutput(context, 1);
        return roadstest::onEvent(context, event, user);
    }

    // Each piece's output a file of its own; at Final, the first one's
    // name is taken: the run's file step fails.
    struct Taken {
        std::string path;
        std::vector<QELFileSpec *> files;
    };
    static std::int32_t takeAtFinal(QELContext *context, QELEvent *event, void *user)
    {
        auto *taken = static_cast<Taken *>(user);
        if (event->kind == QELEvent_Output) {
            const std::string path = taken->path + "." + std::to_string(taken->files.size());
            QELFileSpec *file = nullptr;
            if (qelFileSpecNewFromPath(qelContextGetMemoryMgr(context), path.c_str(), &file) != 0)
                return QELError_UserAbort;
            taken->files.push_back(file);
            event->reply->options = qelOptionOutputFile(context, file);
        }
        if (event->kind == QELEvent_Final)
            qeltest::writeFile(taken->path + ".0", "taken\n");
        return 0;
    }

    void TearDown() override
    {
        if (held_ != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(held_), 0);
        }
        held_ = nullptr;
        RoadsTest::TearDown();
    }

    const World *world_ = nullptr;
    // The owner trust the user gives, by key packet (the world's at first).
    std::map<Bytes, int> trust_;
    QELKeyDB *held_ = nullptr;
    int files_ = 0;
    // Propagations of the database held after a step: from the keys the
    // step named, or over every key.
    int fromTheKeys_ = 0, overEveryKey_ = 0;
    // User IDs added by edits (each a new text), and edits that stood.
    int edits_ = 0, editsMade_ = 0;
};

// Set in the ".portable" copy of every test: this test's code of its own is
// the same over either kernel, so that copy passes at once (the crypto and
// public-key suites run the kernels on both).
inline bool portableRun()
{
    const char *value = std::getenv("QEL_TEST_PORTABLE_CRYPTO");
    return value != nullptr && value[0] == '1';
}

} // namespace roadsdiff

#endif
