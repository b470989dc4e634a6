// The differential test of roads: a generator hands over a world of key
// material (pieces that travel on their own: key blocks, a signature alone,
// a block carrying one new signature), messages and the owner trust a user
// gives; a random sequence of steps takes pieces into one database by every
// road (ring files with and without trust packets, a buffer, qelImportKeys
// with and without a target, qelKeyDBAddKeySet, a merge, a decode run of
// one input or of armor blocks one after another, with messages behind the
// keys, commit and reopen, a run failing at its file step, a removal, an
// owner-trust change, an edit that signs with the user's own key). Most
// steps grow the database held, as in a long-lived process, each naming the
// keys it changed for the next propagation; now and then a few run one after
// another before anything reads the database, and a removal follows a
// reopen at once.
//
// After every step the database holds what it was given (roadsdiff_given.h:
// nothing a step brought is dropped but what it was right to refuse, which
// a decode run warns of), its statuses and events are what they should be,
// and every answer a user reads (per key: revoked, expired, expiry,
// validity, whether it encrypts and signs and which of its parts serves,
// owner trust as read back, axiomatic, primary user ID; per user ID its
// validity and revoked mark; per subkey; each message's verdict, a decode
// run's read against a model of the keys it brought: a signer the run
// brought, often certified in the run's own block by the user's key, is
// one from the input, never valid enough) equals that
// of a database opened fresh from the exported bytes of what it holds, both
// right after the step and after a signature check; now and then also with
// the clock alone moved years ahead and then back, where the database held
// answers as one opened fresh at that moment. Beside the steps, a
// second database holding copies of some keys and keys the first does not
// hold (now and then a key made to the ID of a key the first holds, with
// what it signed) is checked (qelKeySigCheckKeySet) and propagated
// (qelKeySetPropagateTrust) beside the first, stale from a step or settled:
// its answers equal those of a database holding what both hold, and a
// settled second database is left as it was. The machinery knows nothing
// of how the world was made (roadsdiff_openpgp_test.cpp makes it).
#ifndef QEL_TEST_ROADSDIFF_FIXTURE_H
#define QEL_TEST_ROADSDIFF_FIXTURE_H

#include "roads_fixture.h"
#include "roadsdiff_answers.h"
#include "roadsdiff_given.h"
#include "roadsdiff_steps.h"

#include "qelKeyObjInternal.h"
#include "qelKeySelfSigInternal.h"
#include "qelKeySig.h"
#include "qelRandomPoolInternal.h"
#include "qelSettingsInternal.h"
#include "qelTestArmor.h"
#include "qelTestHooks.h"
#include "qelTestSeeds.h"
#include "qelTrustProp.h"
#include "qelTrustPropInternal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace roadsdiff {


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

// The clock everything the SDK reads the time from reads (trust
// propagation, key use, the creation time of what an edit signs, a key's
// expired property): a moment of the test's, so that a seed answers alike
// whenever it is replayed.
inline std::atomic<std::uint32_t> g_clock{0};
inline std::uint32_t fixedClock() { return g_clock.load(); }
inline std::uint64_t clockNow() { return g_clock.load(); }

// The clock at `at` while it lives, then as it was (the machine's once the
// outermost goes).
struct ClockAt {
    explicit ClockAt(std::uint32_t at) : before_(g_clock.exchange(at))
    {
        qelTimeDateSetClockForTesting(fixedClock);
        qelTrustSetClockForTesting(fixedClock);
        qelKeyUseSetClockForTesting(fixedClock);
    }
    ~ClockAt()
    {
        g_clock.store(before_);
        if (before_ != 0)
            return;
        qelTimeDateSetClockForTesting(nullptr);
        qelTrustSetClockForTesting(nullptr);
        qelKeyUseSetClockForTesting(nullptr);
    }
    ClockAt(const ClockAt &) = delete;
    ClockAt &operator=(const ClockAt &) = delete;

private:
    std::uint32_t before_;
};

// A seed's moment: a second of 2025, long after its keys were made (2020)
// and their short expiries passed, long before its ten-year expiries and
// its signatures made ahead of the clock (2038), and of what an edit signs
// for 30 days. A ring the run writes records the clock its trust was worked
// out at, and the open of it brings up to date what an expiry since, or the
// clock set back before it, moved.
inline std::uint32_t momentOf(std::uint64_t seed) { return 1735689600u + std::uint32_t(seed % (365ull * 86400)); }

// The events of a key step's decode run.
struct RunEvents {
    roadstest::Verdict verdict;
    std::vector<QELStatus> errors;
};

class RoadsDiffTest : public RoadsDiffAnswers {
protected:
    // Runs one seed: the world, then `steps` random steps, each followed by
    // the check of what is held and (but where steps run one after another)
    // the comparison with a fresh open.
    void runSeed(std::uint64_t seed, const World &world, int steps)
    {
        if (held_ != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(held_), 0);
            held_ = nullptr;
        }
        heldRing_.clear();
        // The clock stands at the seed's moment and moves on a second with
        // each step but one that follows the last at once.
        const ClockAt pinned(momentOf(seed));
        qeltest::StepLog log(seed);
        qeltest::StepTrace trace(log);
        std::mt19937_64 rng(seed ^ 0x5DEECE66Dull);
        std::mt19937_64 variants(seed * 0x2545F4914F6CDD1Dull + 41);
        // (And, drawn apart too, a check alone then a commit and a reopen.)
        std::mt19937_64 checksAlone(seed * 0x9E3779B97F4A7C15ull + 53);
        world_ = &world;
        trust_ = world.ownerTrust;
        taken_.clear();
        const auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
        // The trust model's settings: how deep certifications reach (a
        // shallow web makes the keys a change reaches few), and how many
        // marginal or complete introducers make a key valid.
        const std::int32_t depth = 2 + std::int32_t(pick(4)), marginals = 1 + std::int32_t(pick(3)),
                           completes = 1 + std::int32_t(pick(2));
        QELSettings *settings = qelContextGetSettings(ctx);
        ASSERT_EQ(qelSettingsSetInt(settings, QELSetting_CertDepth, depth, QELSettingPriority_Job), 0);
        ASSERT_EQ(qelSettingsSetInt(settings, QELSetting_MarginalsNeeded, marginals, QELSettingPriority_Job), 0);
        ASSERT_EQ(qelSettingsSetInt(settings, QELSetting_CompletesNeeded, completes, QELSettingPriority_Job), 0);
        // Held from the start: the user's own keys and some pieces, or (as
        // often as not) a web: most key blocks of the world, so that the
        // steps change a web held from the first on (and the blocks left
        // out arrive into it).
        Bytes first = world.own;
        std::string what;
        std::vector<const Piece *> opening;
        const bool web = pick(2) == 0;
        for (std::size_t i = 0, n = web ? world.pieces.size() : pick(3); i < n && !world.pieces.empty(); ++i) {
            const Piece &p = web ? world.pieces[i] : world.pieces[pick(world.pieces.size())];
            if (web && (p.label.rfind("block of ", 0) != 0 || p.label.find(" then ") != std::string::npos || pick(4) == 0))
                continue;
            first.insert(first.end(), p.bytes.begin(), p.bytes.end());
            what += " " + p.label;
            opening.push_back(&p);
        }
        const Step road = Step(pick(5));
        log.step(std::string("held from ") + kStepNames[int(road)] + ":" + what + " (certification depth " +
                 std::to_string(depth) + ", " + std::to_string(marginals) + " marginals, " + std::to_string(completes) +
                 " completes; " + std::to_string(steps) + " steps)");
        {
            const Expected expected =
                expectedOf(world, {}, {Block{first, 0, false, road == Step::DecodeFresh}});
            held_ = openFresh(road, first);
            ASSERT_NE(held_, nullptr);
            before_ = {};
            expectHeld(world, before_, expected, holdingOf(held_), "the opening");
            before_ = holdingOf(held_);
            noteTaken(opening);
        }
        applyTrust(held_);
        // One draw after another, in the order the seeds were first drawn
        // in: a seed takes the same path in every build.
        const bool recheck = pick(2) == 0, check = pick(4) == 0;
        expectAsFresh(log, check, recheck, true, false);
        bool removeNext = false, atOnce = false;
        for (int s = 0; s < steps && !::testing::Test::HasFatalFailure(); ++s) {
            if (!atOnce)
                g_clock.fetch_add(1);
            Step step = pickStep(rng);
            if (removeNext)
                step = Step::Remove;
            std::vector<const Piece *> pieces;
            std::string labels;
            for (std::size_t i = 0, n = 1 + pick(3); i < n && !world.pieces.empty(); ++i) {
                pieces.push_back(pickPiece(rng));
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
            // As often as not a decode run with messages brings the key
            // block of a message's signer that the database does not hold,
            // certified there by the user's own key, and that message: the
            // database it joins as it is read would hold it valid enough,
            // but a message cannot vouch for the key that came with it.
            // (From the step's number: the seed's other draws stay.)
            if (step == Step::DecodeWithMessages && (number >> 20) % 2 == 0)
                if (const auto [piece, message] = signerToBring(number >> 24); piece != nullptr) {
                    pieces.front() = piece;
                    if (!everyMessage)
                        messages = {message};
                    labels.clear();
                    for (const Piece *p : pieces)
                        labels += " " + p->label;
                    labels += everyMessage ? " then every message" : " then " + message->label;
                    labels += " (bringing the signer of " + message->label + ")";
                    // Now and then the block is read after a first verdict.
                    if ((number >> 44) % 2 == 0)
                        firstVerdict_ = heldSignerAndBlock(*world_, before_, number >> 48);
                    if (firstVerdict_.second != nullptr)
                        labels += ", read after " + firstVerdict_.first->label + " and " + firstVerdict_.second->label;
                }
            // Now and then a key revocation alone is followed in the same
            // input by its key's block: it joins the key wherever the
            // database holds it, whatever follows it. (From the step's
            // number: the seed's other draws stay.)
            if ((number >> 56) % 3 == 0)
                for (std::size_t i = 0; i < pieces.size(); ++i)
                    if (const Piece *block = blockOfRevokedAlone(*pieces[i]); block != nullptr) {
                        pieces.insert(pieces.begin() + std::ptrdiff_t(i) + 1, block);
                        labels.clear();
                        for (const Piece *p : pieces)
                            labels += " " + p->label;
                        reach("a key revocation alone ahead of its key's block");
                        break;
                    }
            // Now and then a piece that has variants (the same signature
            // placed otherwise) comes as one of them. (Drawn apart, and only
            // where a step took such a piece: the seed's other draws stay.)
            for (const Piece *&p : pieces)
                if (const std::vector<const Piece *> others = variantsOf(*p);
                    !others.empty() && variants() % 2 == 0) {
                    p = others[variants() % others.size()];
                    labels.clear();
                    for (const Piece *q : pieces)
                        labels += " " + q->label;
                }
            Expected expected;
            if (step == Step::Remove || step == Step::OwnerTrust || step == Step::Edit)
                pieces.clear();
            if (step == Step::Remove) {
                labels = " " + removeOne(number, expected.removed);
                if (removeNext)
                    labels += " (right after the reopen)";
                reach(removeNext ? "a removal right after a reopen" : "");
            }
            if (step == Step::OwnerTrust)
                labels = " " + changeOwnerTrust(number);
            if (step == Step::Edit) {
                labels = " " + editOne(number);
                expected.edit = true;
                expected.own = objectsOf(world.own, 0).front().body;
            }
            const bool writable = step == Step::CommitReopen && pick(2) == 0;
            if (step == Step::CommitReopen && writable)
                labels += " writable";
            removeNext = step == Step::CommitReopen && s + 1 < steps && pick(2) == 0;
            // Now and then the next step follows at once, before anything
            // reads the database (its trust then brought up to date from
            // what both steps named).
            const bool chained = removeNext || (s + 1 < steps && pick(4) == 0);
            log.step(std::string(kStepNames[int(step)]) + ":" + labels + (chained ? " (the next follows at once)" : ""));
            reach(std::string("step: ") + kStepNames[int(step)]);
            replacedSinceRead_ = replacedSinceRead_ || replaces(step);
            take(step, pieces, messages, expected, writable);
            firstVerdict_ = {};
            if (::testing::Test::HasFatalFailure())
                return;
            if (step != Step::FailingRun && step != Step::Remove && step != Step::OwnerTrust && step != Step::Edit)
                noteTaken(pieces);
            applyTrust(held_);
            atOnce = chained;
            if (chained) {
                reach("steps one after another");
                continue;
            }
            // A second database beside the database held, right after the
            // step (its trust stale), or settled after the comparison.
            if (pick(5) == 0)
                beside(rng(), true);
            const bool settle = pick(4) != 0, recheck = pick(2) == 0, check = pick(4) == 0;
            expectAsFresh(log, check, recheck, settle);
            if (pick(6) == 0)
                beside(rng(), false);
            // Now and then a check alone, nothing else changed, then the
            // rings committed and opened again.
            if (checksAlone() % 14 == 0) {
                checkAloneThenReopen(log, checksAlone() % 2 == 0);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
            // Now and then the clock alone moves (the seed's generator
            // draws nothing for it), then comes back.
            if ((seed + std::uint64_t(s)) % 8 == 5)
                clockMoves(log, seed % 2 == 0);
        }
    }

    // A piece carrying the key of a message's signer that the database
    // does not hold, with a certification of it by the user's own key (one
    // that verifies), and that message; `number` picks among them (null
    // where there is none).
    std::pair<const Piece *, const Message *> signerToBring(std::uint64_t number) const
    {
        const Bytes own = objectsOf(world_->own, 0).front().body;
        std::vector<std::pair<const Piece *, const Message *>> found;
        for (const Message &m : world_->messages) {
            if (before_.count(Obj{{m.signer, 0, {}}, 6, m.signer}) != 0)
                continue;
            for (const Piece &p : world_->pieces) {
                bool key = false, certified = false;
                for (const Obj &o : objectsOf(p.bytes, 0)) {
                    key = key || (o.tag == 6 && o.body == m.signer);
                    const auto f = o.tag == 2 ? world_->sigs.find(o.body) : world_->sigs.end();
                    certified = certified || (f != world_->sigs.end() && f->second.home.key == m.signer &&
                                              f->second.type >= 0x10 && f->second.type <= 0x13 &&
                                              !f->second.damaged && f->second.signer == own);
                }
                if (key && certified)
                    found.push_back({&p, &m});
            }
        }
        if (found.empty())
            return {nullptr, nullptr};
        return found[number % found.size()];
    }

    // The clock moves ahead, where the signatures the world made ahead of
    // the clock (in 2038) count and the key expiries of ten years have
    // passed (2039), or where the expiries of twenty years have passed too
    // (2044); then back to the seed's moment, over every key. The database
    // held, whose trust stood until the first moment something it read
    // moves by the clock, answers as one opened fresh at each moment.
    void clockMoves(const qeltest::StepLog &log, bool far)
    {
        reach(far ? "the clock moved to 2044 and back" : "the clock moved to 2039 and back");
        {
            const ClockAt ahead(far ? 2335219200u : 2177452800u);
            SCOPED_TRACE(far ? "the clock in 2044" : "the clock in 2039");
            expectAsFresh(log, false, false, false, false);
        }
        if (::testing::Test::HasFatalFailure())
            return;
        SCOPED_TRACE("the clock back from ahead");
        expectAsFresh(log, false, false, false, false);
    }

    // A piece to take: as often as not one that changes a key held (its
    // key packets all held, its signatures not yet), so that steps build on
    // the web held rather than beside it; else any.
    // The block of the key a key revocation alone (`piece`) was made over;
    // null for any other piece.
    const Piece *blockOfRevokedAlone(const Piece &piece) const
    {
        const auto alone = std::find_if(piece.shapes.begin(), piece.shapes.end(), [&](int shape) {
            return world_->shapeNames.at(std::size_t(shape)) == "a key revocation alone";
        });
        const std::size_t at = piece.label.find("revocation of K");
        if (alone == piece.shapes.end() || at == std::string::npos)
            return nullptr;
        const std::size_t from = at + std::string("revocation of ").size();
        const std::size_t to = piece.label.find_first_not_of("0123456789", from + 1);
        const std::string block = "block of " + piece.label.substr(from, to - from);
        for (const Piece &p : world_->pieces)
            if (p.label == block)
                return &p;
        return nullptr;
    }

    // The variants of a piece of the world (none for a variant).
    std::vector<const Piece *> variantsOf(const Piece &piece) const
    {
        std::vector<const Piece *> out;
        if (piece.variantOf >= 0)
            return out;
        const int index = int(&piece - world_->pieces.data());
        for (const Piece &v : world_->variants)
            if (v.variantOf == index)
                out.push_back(&v);
        return out;
    }

    const Piece *pickPiece(std::mt19937_64 &rng)
    {
        const std::vector<Piece> &all = world_->pieces;
        if (rng() % 2 == 0) {
            std::set<Bytes> keys, sigs;
            for (const Obj &o : before_) {
                if (o.tag == 6)
                    keys.insert(o.body);
                if (o.tag == 2)
                    sigs.insert(o.body);
            }
            std::vector<const Piece *> onHeld;
            for (const Piece &p : all) {
                bool held = false, fresh = false, other = false;
                for (const Obj &o : objectsOf(p.bytes, 0)) {
                    if (o.tag == 6)
                        (keys.count(o.body) != 0 ? held : other) = true;
                    if (o.tag == 2 && sigs.count(o.body) == 0)
                        fresh = true;
                }
                if (held && fresh && !other)
                    onHeld.push_back(&p);
            }
            if (!onHeld.empty())
                return onHeld[rng() % onHeld.size()];
        }
        return &all[rng() % all.size()];
    }

    Step pickStep(std::mt19937_64 &rng)
    {
        int total = 0;
        for (int w : kStepWeights)
            total += w;
        int at = int(rng() % std::uint64_t(total));
        for (int i = 0; i < int(Step::Count); ++i)
            if ((at -= kStepWeights[i]) < 0)
                return Step(i);
        return Step::AddKeySet;
    }

    void reach(const std::string &what)
    {
        if (!what.empty())
            reached_.insert(what);
    }

    // The shapes of the pieces a step took, and those that count only
    // after another piece was taken in an earlier step.
    void noteTaken(const std::vector<const Piece *> &pieces)
    {
        std::set<int> now;
        for (const Piece *p : pieces) {
            for (int shape : p->shapes)
                reach("shape: " + world_->shapeNames.at(std::size_t(shape)));
            if (p->after >= 0 && p->afterShape >= 0 && taken_.count(p->after) != 0)
                reach("shape: " + world_->shapeNames.at(std::size_t(p->afterShape)));
            now.insert(p->variantOf >= 0 ? p->variantOf : int(p - world_->pieces.data()));
        }
        taken_.insert(now.begin(), now.end());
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
                if (qelKeyObjIsAxiomatic(k))
                    continue;
                qelKeyObjSetAxiomatic(k);
                qelKeyDBMarkTrustStale(db, k);
                // A revoked key is not made so; its owner trust is the
                // user's all the same.
                if (qelKeyObjIsAxiomatic(k))
                    continue;
            }
            const std::uint8_t value =
                at->second == 7 ? std::uint8_t(255) : qelTrustLevelToValue(settings, std::uint32_t(at->second));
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
        // As often as not a key that introduces others (one with owner
        // trust that signed a key held): what it vouches for moves.
        std::vector<QELKeyObject *> introducers;
        for (QELKeyObject *k : keys) {
            std::size_t n = 0;
            const std::uint8_t *packet = qelKeyObjRawPacket(k, &n);
            const auto at = packet != nullptr ? trust_.find(Bytes(packet, packet + n)) : trust_.end();
            if (at != trust_.end() && at->second >= 5 && qelKeyObjKeyInfo(k)->firstSig != nullptr)
                introducers.push_back(k);
        }
        const bool introducer = !introducers.empty() && (number >> 40) % 2 == 0;
        QELKeyObject *k = introducer ? introducers[number % introducers.size()] : keys[number % keys.size()];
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
            // The ring's trust packets that bring the level keep nothing
            // from before the retirement (no axiomatic mark to come back).
            if (qelKeyObjKeyInfo(k)->keptLevel != 0) {
                qelKeyObjKeyInfo(k)->keptLevel = 0;
                qelKeyDBMarkTrustStale(held_, k);
            }
        }
        return what.str();
    }

    // The bytes of what the database holds, as a ring (no trust packets).
    static Bytes exported(QELKeyDB *db) { return keystest::ringBytes(db); }

    // Every answer the database gives of its keys, asked in the order a
    // user would; and each message's verdict.
    Answers answersOf(QELKeyDB *db, bool withMessages = true, bool withSignatures = false)
    {
        Answers out;
        for (QELKeyObject *k : keystest::liveKeys(db)) {
            std::size_t n = 0;
            const std::uint8_t *packet = qelKeyObjRawPacket(k, &n);
            if (packet == nullptr || qelKeyObjIsOpaque(k))
                continue;
            out.keys[Bytes(packet, packet + n)] = keyAnswers(k) + (withSignatures ? signatureAnswers(k) : "");
        }
        if (withMessages)
            for (const Message &m : world_->messages)
                out.messages.push_back(m.label + ": " + verdictText(decode(db, m.bytes)));
        return out;
    }

    // A rule every road may get wrong alike, held to the world instead: a
    // user ID whose newest self-certification (its key's own, one that
    // verifies, the only one of its second) has passed its own signature
    // expiration is bound by none, and reads no validity but where its
    // key is axiomatic.
    void expectUnboundUnvalidated(QELKeyDB *db)
    {
        const std::uint64_t now = clockNow();
        for (QELKeyObject *k : keystest::liveKeys(db)) {
            std::size_t n = 0;
            const std::uint8_t *packet = qelKeyObjRawPacket(k, &n);
            if (packet == nullptr || qelKeyObjIsOpaque(k) || boolProperty(k, QELProperty_IsAxiomatic))
                continue;
            const Bytes key = keyBodyOf(packet, n);
            for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID)) {
                std::uint64_t newest = 0, expires = 0;
                int atNewest = 0;
                for (QELKeyObject *sig : keystest::liveChildren(u, QELObjectType_Signature)) {
                    const std::uint8_t *raw = qelKeyObjRawPacket(sig, &n);
                    const auto f = raw != nullptr ? world_->sigs.find(bodyOfPacket(raw, n)) : world_->sigs.end();
                    if (f == world_->sigs.end() || f->second.damaged || f->second.signer != key ||
                        f->second.type < 0x10 || f->second.type > 0x13)
                        continue;
                    const SigTimes t = sigTimes(f->first);
                    if (atNewest == 0 || t.created > newest) {
                        newest = t.created;
                        expires = t.expiration;
                        atNewest = 1;
                    } else if (t.created == newest) {
                        ++atNewest;
                    }
                }
                if (atNewest != 1 || expires == 0 || newest + expires > now)
                    continue;
                reach("a user ID whose newest self-certification lapsed");
                EXPECT_LE(number(u, QELProperty_UserIDValidity), 1)
                    << "user ID " << userIDText(u) << " of " << keystest::keyIDHex(k)
                    << " reads valid, though its newest self-certification has lapsed";
            }
        }
    }

    // The database held answers as one opened fresh from what it holds;
    // then (`check`) after a check of its signatures, all again or those
    // not checked yet (`recheck`).
    void expectAsFresh(const qeltest::StepLog &log, bool check, bool recheck, bool settle, bool counted = true)
    {
        const Bytes bytes = exported(held_);
        QELKeyDB *fresh = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &fresh), 0) << log.str();
        applyTrust(fresh);
        // The database held first: what brought its trust up to date is
        // counted (a long-lived database is brought up to date from the
        // keys its steps named).
        // A database opened anew has nothing to start from but every key.
        const bool stale = counted && !replacedSinceRead_ && held_->trustStale.load() != 0;
        replacedSinceRead_ = false;
        const Answers got = answersOf(held_);
        if (stale)
            ++(qelTrustLastChangeFigures().everyKey ? overEveryKey_ : fromTheKeys_);
        const Answers want = answersOf(fresh);
        compare(got, want, "");
        expectUnboundUnvalidated(held_);
        if (check) {
            // Both checked: every signature's standing too.
            reach(recheck ? "a check of every signature after the comparison" : "a check after the comparison");
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(held_), nullptr, recheck ? 1 : 0, nullptr, nullptr), 0);
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(fresh), nullptr, 0, nullptr, nullptr), 0);
            compare(answersOf(held_, true, true), answersOf(fresh, true, true),
                    recheck ? " after a check of every signature" : " after a check");
        }
        EXPECT_EQ(qelKeyDBRelease(fresh), 0);
        // The messages' checks may have named keys again: brought up to
        // date now (but now and then), so that the next step's own names
        // are what its propagation starts from.
        if (settle && !keystest::liveKeys(held_).empty())
            static_cast<void>(number(keystest::liveKeys(held_).front(), QELProperty_Validity));
    }

    void compare(const Answers &got, const Answers &want, const std::string &when)
    {
        for (const auto &[packet, answers] : want.keys) {
            const auto at = got.keys.find(packet);
            if (at == got.keys.end()) {
                ADD_FAILURE() << "a key the export holds is not held" << when << ": " << answers;
                continue;
            }
            EXPECT_EQ(at->second, answers)
                << "key " << keystest::hex(packet.data(), std::min<std::size_t>(24, packet.size())) << when;
        }
        EXPECT_EQ(got.keys.size(), want.keys.size()) << when;
        ASSERT_EQ(got.messages.size(), want.messages.size());
        for (std::size_t i = 0; i < want.messages.size(); ++i)
            EXPECT_EQ(got.messages[i], want.messages[i]) << when;
    }

    // A second database D beside the one held (G): copies of some keys G
    // holds, and pieces of keys it does not hold; D's signatures checked
    // (qelKeySigCheckKeySet), or its trust propagated
    // (qelKeySetPropagateTrust), or both, beside G. D then answers as a
    // database holding what both hold; a settled G is left as it was, and
    // a stale one as its first reader leaves it.
    void beside(std::uint64_t number, bool stale)
    {
        std::mt19937_64 rng(number);
        const Holding held = holdingOf(held_);
        std::set<Bytes> heldKeys;
        for (const Obj &o : held)
            if (o.tag == 6)
                heldKeys.insert(o.body);
        Bytes d;
        std::set<Bytes> copied;
        std::string what;
        for (std::size_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
            const Piece &p = world_->pieces[rng() % world_->pieces.size()];
            std::vector<Bytes> keys;
            for (const Obj &o : objectsOf(p.bytes, 0))
                if (o.tag == 6)
                    keys.push_back(o.body);
            if (keys.empty())
                continue;
            bool anyHeld = false;
            for (const Bytes &k : keys)
                anyHeld = anyHeld || heldKeys.count(k) != 0;
            if (!anyHeld) {
                d.insert(d.end(), p.bytes.begin(), p.bytes.end());
                what += " " + p.label;
                continue;
            }
            // The keys G holds, as it holds them.
            for (QELKeyObject *k : keystest::liveKeys(held_)) {
                std::size_t len = 0;
                const std::uint8_t *packet = qelKeyObjRawPacket(k, &len);
                if (packet == nullptr || qelKeyObjIsOpaque(k))
                    continue;
                const Bytes body = keyBodyOf(packet, len);
                if (std::find(keys.begin(), keys.end(), body) == keys.end() || !copied.insert(body).second)
                    continue;
                const Bytes block = keystest::keyBlocksBytes({k});
                d.insert(d.end(), block.begin(), block.end());
                what += " a copy of " + keystest::keyIDHex(k);
            }
        }
        // Now and then (drawn apart: the rest stays what it was) a piece
        // for a second database alone: a key made to the ID of a key the
        // database held holds, with what it signed, beside a copy of the
        // key it signed where that is held.
        std::mt19937_64 apart(number * 0x9E3779B97F4A7C15ull + 23);
        // Where none is drawn, now and then (drawn apart again) a piece
        // split between the two: the second database takes one half, a
        // copy of the database held the other; where the key it signed is
        // held (each database then holds its user IDs in the order one
        // database of both does).
        std::mt19937_64 split(number * 0x9E3779B97F4A7C15ull + 29);
        std::vector<const World::BesidePiece *> namesakes, splits;
        for (const World::BesidePiece &b : world_->besideOnly)
            if (heldBody(b.namesake) != nullptr && b.there.empty())
                namesakes.push_back(&b);
            else if (heldBody(b.namesake) != nullptr && heldBody(b.about) != nullptr)
                splits.push_back(&b);
        const World::BesidePiece *namesake =
            !namesakes.empty() && apart() % 2 == 0 ? namesakes[apart() % namesakes.size()] : nullptr;
        if (namesake == nullptr && !splits.empty() && split() % 2 == 0)
            namesake = splits[split() % splits.size()];
        const Bytes there = namesake != nullptr ? namesake->there : Bytes{};
        if (namesake != nullptr) {
            if (QELKeyObject *k = heldBody(namesake->about); k != nullptr && copied.insert(namesake->about).second) {
                const Bytes block = keystest::keyBlocksBytes({k});
                d.insert(d.end(), block.begin(), block.end());
                what += " a copy of " + keystest::keyIDHex(k);
            }
            d.insert(d.end(), namesake->piece.bytes.begin(), namesake->piece.bytes.end());
            what += " " + namesake->piece.label;
        }
        if (d.empty())
            return;
        const int api = int(rng() % 3);
        const bool recheck = rng() % 2 == 0;
        // The owner's key in D only: G then a copy of the (settled) database
        // held without the owner's secret part, so without an axiomatic
        // key, and D holding the owner's key and a key that an introducer
        // it certified certified (where there is one): paths from it run
        // through its certifications that G alone holds.
        QELKeyDB *g = held_;
        if (rng() % 3 == 0 && !stale && there.empty()) {
            QELKeyObject *owner = nullptr;
            for (QELKeyObject *k : keystest::liveKeys(held_))
                if (owner == nullptr && qelKeyObjIsSecret(k) && qelKeyObjIsAxiomatic(k))
                    owner = k;
            const std::vector<QELKeyObject *> introducers =
                owner != nullptr ? certifiedBy(owner, true) : std::vector<QELKeyObject *>{};
            if (!introducers.empty()) {
                reach("a second database beside that holds introducers certified by its own key");
                // (Not one the owner certified itself.)
                const std::vector<QELKeyObject *> direct = certifiedBy(owner, false, true);
                std::vector<QELKeyObject *> targets;
                for (QELKeyObject *t : certifiedBy(introducers[rng() % introducers.size()], false))
                    if (t != owner && std::find(direct.begin(), direct.end(), t) == direct.end())
                        targets.push_back(t);
                for (QELKeyObject *k : {owner, targets.empty() ? nullptr : targets[rng() % targets.size()]}) {
                    std::size_t len = 0;
                    const std::uint8_t *packet = k != nullptr ? qelKeyObjRawPacket(k, &len) : nullptr;
                    if (packet == nullptr || !copied.insert(keyBodyOf(packet, len)).second)
                        continue;
                    const Bytes block = keystest::keyBlocksBytes({k});
                    d.insert(d.end(), block.begin(), block.end());
                    what += " a copy of " + keystest::keyIDHex(k);
                }
                what += ", the owner's key not in the other";
                g = fromBuffer(keystest::ringBytes(held_, true));
                ASSERT_NE(g, nullptr);
                applyTrust(g);
                static_cast<void>(answersOf(g, false)); // settled
            }
        }
        if (!there.empty()) {
            Bytes copy = keystest::ringBytes(held_);
            copy.insert(copy.end(), there.begin(), there.end());
            g = fromBuffer(copy);
            ASSERT_NE(g, nullptr);
            applyTrust(g);
            static_cast<void>(answersOf(g, false)); // settled
            what += ", the other a copy of the one held with the rest";
        }
        static const char *const apis[] = {"checked", "propagated", "checked and propagated"};
        reach(std::string("a second database ") + (stale ? "stale" : "settled") + ", " + apis[api]);
        if (namesake != nullptr) {
            reach(std::string("a second database holding a key made to the ID of a key beside it, with what it "
                              "signed, ") +
                  apis[api]);
            for (int shape : namesake->piece.shapes)
                reach("shape: " + world_->shapeNames.at(std::size_t(shape)));
        }
        SCOPED_TRACE(std::string("a database") + what + " " + apis[api] + " beside the one held, " +
                     (stale ? "stale from the step" : "settled"));
        QELKeyDB *second = fromBuffer(d);
        ASSERT_NE(second, nullptr);
        applyTrust(second);
        const std::vector<std::string> before = roadstest::stepState(g);
        const Holding heldBefore = holdingOf(g);
        if (api != 1) {
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(second), g, recheck ? 1 : 0, nullptr, nullptr), 0);
        }
        if (api != 0) {
            EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(second), g), 0);
        }
        const std::vector<std::string> after = roadstest::stepState(g);
        EXPECT_EQ(holdingOf(g), heldBefore) << "a check beside it changed what the database held holds";
        if (!stale) {
            EXPECT_EQ(after, before) << "a check beside it wrote into the database held";
        }
        const Answers got = answersOf(second, false);
        Bytes both = exported(g);
        const Bytes own = exported(second);
        // (The owner's secret key first where G holds its public key only:
        // a database of both holds the key as its owner's.)
        both.insert(g != held_ && there.empty() ? both.begin() : both.end(), own.begin(), own.end());
        QELKeyDB *fresh = fromBuffer(both);
        ASSERT_NE(fresh, nullptr);
        applyTrust(fresh);
        Answers want = answersOf(fresh, false);
        EXPECT_EQ(qelKeyDBRelease(fresh), 0);
        EXPECT_EQ(qelKeyDBRelease(second), 0);
        if (g != held_) {
            EXPECT_EQ(qelKeyDBRelease(g), 0);
        }
        // D's keys only.
        for (auto at = want.keys.begin(); at != want.keys.end();)
            at = got.keys.count(at->first) != 0 ? std::next(at) : want.keys.erase(at);
        compare(got, want, " (the second database)");
        if (stale) {
            // What the held database's first reader finds was all the check
            // beside it may have done to it.
            static_cast<void>(answersOf(held_, false));
        }
    }

    // The live key of the database held whose public body this is, or null.
    QELKeyObject *heldBody(const Bytes &body) const
    {
        for (QELKeyObject *k : keystest::liveKeys(held_)) {
            std::size_t n = 0;
            const std::uint8_t *packet = qelKeyObjRawPacket(k, &n);
            if (packet != nullptr && !qelKeyObjIsOpaque(k) && keyBodyOf(packet, n) == body)
                return k;
        }
        return nullptr;
    }

    // The other keys on whose user IDs the key made a certification found
    // valid (with `introducers`, only those the user trusts to introduce;
    // with `unchecked`, also one nobody checked yet).
    std::vector<QELKeyObject *> certifiedBy(QELKeyObject *k, bool introducers, bool unchecked = false)
    {
        std::vector<QELKeyObject *> out;
        for (QELKeyObject *s = qelKeyObjKeyInfo(k)->firstSig; s != nullptr; s = qelKeyObjSigInfo(s)->nextBySigner) {
            auto *on = static_cast<QELKeyObject *>(qelKeyObjParent(s));
            if (!qelKeyObjIsLive(s) || !(qelSigIsValid(s) || (unchecked && !qelSigHasCheckState(s))) ||
                qelKeyObjType(on) != QELObjectType_UserID)
                continue;
            QELKeyObject *key = qelKeyObjTopKey(on);
            std::size_t n = 0;
            const std::uint8_t *packet = qelKeyObjRawPacket(key, &n);
            const auto at = packet != nullptr ? trust_.find(Bytes(packet, packet + n)) : trust_.end();
            if (key != k && std::find(out.begin(), out.end(), key) == out.end() &&
                (!introducers || (at != trust_.end() && (at->second == 5 || at->second == 6))))
                out.push_back(key);
        }
        return out;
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

    // What is held added to new rings, committed, and those opened again
    // in its place.
    void commitToRings(bool writable)
    {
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
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, writable ? QELKeyDBOpen_Writable : QELKeyDBOpen_ReadOnly, pub, sec, &db), 0);
        replaceHeld(db);
        if (writable) {
            heldRing_ = dir + "/" + name + ".pub";
            heldPub_ = pub;
            heldSec_ = sec;
        }
    }

    // A check of every signature of the database held, nothing else
    // changed, then its rings committed and opened again: every answer and
    // each signature's standing read as the check left them (a check that
    // only judges is a change the commit writes). Where the database is not
    // held in writable rings of its own it first is, committed and opened
    // again, else what the step changed is committed first, so that the
    // check's verdicts are all the commit after it has to write.
    void checkAloneThenReopen(const qeltest::StepLog &log, bool recheck)
    {
        if (heldRing_.empty())
            commitToRings(true);
        else
            ASSERT_EQ(qelKeyDBCommit(held_), 0) << log.str(); // what the step changed
        if (::testing::Test::HasFatalFailure())
            return;
        reach(recheck ? "a check of every signature alone, then committed and opened again"
                      : "a check alone, then committed and opened again");
        SCOPED_TRACE(std::string("a check") + (recheck ? " of every signature" : "") +
                     " alone, then committed and opened again");
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(held_), nullptr, recheck ? 1 : 0, nullptr, nullptr), 0);
        const Answers checked = answersOf(held_, false, true);
        ASSERT_EQ(qelKeyDBCommit(held_), 0) << log.str();
        QELFileSpec *pub = heldPub_, *sec = heldSec_;
        const std::string ring = heldRing_;
        EXPECT_EQ(qelKeyDBRelease(held_), 0);
        held_ = nullptr;
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
        held_ = db;
        heldRing_ = ring;
        replacedSinceRead_ = true;
        // (The owner trust the user gave, as after every step that opens
        // rings again: a key that refuses it keeps it all the same.)
        applyTrust(held_);
        // Before any check, each signature as the check left it: what a
        // check found is the rings' to keep (but a revocation's own
        // standing, which a read of the rings judges again, unchecked till
        // a check, as in a fresh open).
        const Answers reopened = answersOf(held_, false, true);
        for (const auto &[packet, answers] : checked.keys) {
            const auto at = reopened.keys.find(packet);
            if (at != reopened.keys.end()) {
                EXPECT_EQ(withoutRevocations(at->second), withoutRevocations(answers))
                    << "key " << keystest::hex(packet.data(), std::min<std::size_t>(24, packet.size()))
                    << ": a verdict of the check is not what the rings opened again read\n"
                    << log.str();
            }
        }
        EXPECT_EQ(reopened.keys.size(), checked.keys.size());
        // As one opened fresh from what it holds; then both checked (the
        // signatures whose standing was not checked yet), every signature's
        // standing too: a verdict the commit did not write, where the rings
        // kept an older one, would stand against the check.
        expectAsFresh(log, true, false, true, false);
    }

    // Answers of a key without the standing of its revocation signatures
    // (key, subkey and certification revocations).
    static std::string withoutRevocations(const std::string &answers)
    {
        std::string out;
        std::size_t at = 0;
        while (at < answers.size()) {
            std::size_t next = answers.find(" | sig ", at + 1);
            if (next == std::string::npos)
                next = answers.size();
            const std::string part = answers.substr(at, next - at);
            if (part.rfind(" | sig ", 0) != 0 || (part.find(" class 32 ") == std::string::npos &&
                                                  part.find(" class 40 ") == std::string::npos &&
                                                  part.find(" class 48 ") == std::string::npos))
                out += part;
            at = next;
        }
        return out;
    }

    void replaceHeld(QELKeyDB *db)
    {
        EXPECT_EQ(qelKeyDBRelease(held_), 0);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        held_ = db;
        heldRing_.clear();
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

    // The step's pieces (and messages) taken into the database held; then
    // what it holds against what it held and what it was given.
    void take(Step step, const std::vector<const Piece *> &pieces, const std::vector<const Message *> &messages,
              Expected &expected, bool writable)
    {
        const Bytes bytes = concat(pieces);
        std::vector<Block> blocks;
        RunEvents events;
        bool decodeRun = false;
        // The warnings the run's messages get when read after it.
        std::vector<QELStatus> messageWarnings;
        switch (step) {
        case Step::FilesWithTrust:
        case Step::FilesWithout:
        case Step::Buffer:
        case Step::Import:
        case Step::DecodeFresh: {
            Bytes whole = exported(held_);
            const std::size_t from = whole.size();
            whole.insert(whole.end(), bytes.begin(), bytes.end());
            blocks.push_back({whole, from, false, step == Step::DecodeFresh});
            expected.given = expectedOf(*world_, {}, blocks).given;
            QELKeyDB *db = openFresh(step, whole);
            ASSERT_NE(db, nullptr);
            replaceHeld(db);
            break;
        }
        case Step::AddKeySet:
            // A signature alone at the top of the set's database joins what
            // it was made over here.
            blocks.push_back({bytes, 0, true, false});
            expected.given = expectedOf(*world_, before_, blocks).given;
            addAll(fromBuffer(bytes));
            break;
        case Step::ImportWithTarget:
        case Step::ImportWithout: {
            blocks.push_back({bytes, 0, step == Step::ImportWithTarget, false});
            expected.given = expectedOf(*world_, step == Step::ImportWithTarget ? before_ : Holding{}, blocks).given;
            QELKeyDB *imported = nullptr;
            const QELStatus s = qelImportKeys(
                ctx, &imported, qelOptionInputBuffer(ctx, bytes.data(), bytes.size()),
                step == Step::ImportWithTarget ? qelOptionTargetKeyDB(ctx, held_) : qelOptionNull(ctx),
                qelOptionLastOption(ctx));
            // Input that holds no key it can take (a signature alone, made
            // over nothing held) is no import.
            if (s == QELError_ItemNotFound) {
                EXPECT_EQ(imported, nullptr);
                reach("an import that found nothing to take");
                break;
            }
            ASSERT_EQ(s, 0);
            addAll(imported);
            break;
        }
        case Step::Merge: {
            Bytes whole = exported(held_);
            const std::size_t from = whole.size();
            whole.insert(whole.end(), bytes.begin(), bytes.end());
            blocks.push_back({whole, from, false, false});
            expected.given = expectedOf(*world_, before_, blocks).given;
            addAll(fromBuffer(whole));
            break;
        }
        case Step::Decode:
        case Step::DecodeArmored:
        case Step::DecodeWithMessages: {
            decodeRun = true;
            Bytes input;
            // A block held and a message by its key ahead of the keys: the
            // message's verdict is what the database read before the run.
            const Message *first = step == Step::DecodeWithMessages ? firstVerdict_.second : nullptr;
            roadstest::Verdict firstBefore;
            if (first != nullptr) {
                firstBefore = decode(held_, first->bytes);
                messageWarnings.swap(firstBefore.warnings); // (its warnings are the run's)
                input = armored("PUBLIC KEY BLOCK", firstVerdict_.first->bytes);
                const Bytes message = armored("MESSAGE", first->bytes);
                input.insert(input.end(), message.begin(), message.end());
                blocks.push_back({firstVerdict_.first->bytes, 0, true, true});
                reach("a decode run bringing a key block after a first verdict");
            }
            if (step == Step::DecodeArmored || (step == Step::DecodeWithMessages && (messages.size() > 1 || first))) {
                for (const Piece *p : pieces) {
                    const Bytes block = armored("PUBLIC KEY BLOCK", p->bytes);
                    input.insert(input.end(), block.begin(), block.end());
                    blocks.push_back({p->bytes, 0, true, true});
                }
            } else {
                input = bytes;
                blocks.push_back({bytes, 0, true, true});
            }
            // Keys then a message: one packet stream, or armor blocks.
            const bool binary = messages.size() == 1 && bytes.size() % 2 == 0 && first == nullptr;
            if (!binary && input == bytes && !bytes.empty() && !messages.empty())
                input = armored("PUBLIC KEY BLOCK", bytes);
            for (const Message *m : messages) {
                const Bytes block = binary ? m->bytes : armored("MESSAGE", m->bytes);
                input.insert(input.end(), block.begin(), block.end());
            }
            expected.given = expectedOf(*world_, before_, blocks).given;
            // Keys alone now and then without the database as the one
            // signers are sought in: the key step stands on its own.
            const bool target = !messages.empty() || input.size() % 3 != 0;
            EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, held_),
                                target ? qelOptionTargetKeyDB(ctx, held_) : qelOptionNull(ctx),
                                qelOptionEventHandler(ctx, eachOutputDiscarded, &events), qelOptionLastOption(ctx)),
                      0);
            // A verdict read after the keys sees the database after them:
            // what a message read now says, bar that a key the run brought
            // (held after it, not before) is one from the input, which the
            // message cannot vouch for: never valid enough, validity 0.
            roadstest::Verdict run = events.verdict;
            if (first != nullptr && !run.signatures.empty()) {
                roadstest::Verdict then;
                then.signatures = {run.signatures.front()};
                firstBefore.signatures.resize(std::min<std::size_t>(firstBefore.signatures.size(), 1));
                EXPECT_EQ(verdictText(then), verdictText(firstBefore)) << first->label << ", the first verdict";
                run.signatures.erase(run.signatures.begin());
            }
            for (const Message *m : messages)
                for (QELStatus w : decode(held_, m->bytes).warnings)
                    messageWarnings.push_back(w);
            const Holding afterRun = holdingOf(held_);
            for (std::size_t i = 0; i < messages.size() && i < run.signatures.size(); ++i) {
                roadstest::Verdict now = decode(held_, messages[i]->bytes);
                roadstest::Verdict then;
                then.signatures = {run.signatures[i]};
                if (!now.signatures.empty() && now.signatures[0].key != nullptr) {
                    std::size_t n = 0;
                    const std::uint8_t *top = qelKeyObjRawPacket(qelKeyObjTopKey(now.signatures[0].key), &n);
                    const Bytes body = top != nullptr ? keyBodyOf(top, n) : Bytes{};
                    const Obj key{{body, 0, {}}, 6, body};
                    if (before_.count(key) == 0 && afterRun.count(key) != 0) {
                        reach("a decode run bringing the key of a message's signer");
                        if (now.signatures[0].keyValidEnough)
                            reach("a decode run bringing the key of a message's signer, valid enough once held");
                        now.signatures[0].keyFromInput = 1;
                        now.signatures[0].keyValidEnough = 0;
                        now.signatures[0].validity = 0;
                    }
                }
                now.signatures.resize(std::min<std::size_t>(now.signatures.size(), 1));
                now.warnings.clear();
                EXPECT_EQ(verdictText(then), verdictText(now)) << messages[i]->label;
            }
            break;
        }
        case Step::CommitReopen:
            commitToRings(writable);
            break;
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
            // Settled first (what the database answers before the run), or
            // left with the keys the last steps named waiting: the run's
            // verdicts bring them up to date, and its take-back puts back
            // what waited.
            const bool settleFirst = pieces.size() % 2 == 1;
            const Answers answers = settleFirst ? answersOf(held_) : Answers{};
            const std::vector<std::string> settled = roadstest::stepState(held_);
            reach(settleFirst ? "a failing run on a settled database" : "a failing run on a database with keys waiting");
            // A writable database on rings with edits not yet committed:
            // the run taken back commits nothing either.
            const bool pending = !heldRing_.empty() && held_->changed != 0;
            const Bytes ring = pending ? keystest::readFile(heldRing_) : Bytes{};
            if (pending)
                reach("a failing run on a writable database with edits not committed");
            Taken taken{dir + "/taken" + std::to_string(++files_), {}};
            const QELStatus s = qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                          qelOptionKeyDB(ctx, held_), qelOptionTargetKeyDB(ctx, held_),
                                          qelOptionEventHandler(ctx, takeAtFinal, &taken), qelOptionLastOption(ctx));
            for (QELFileSpec *file : taken.files)
                EXPECT_EQ(qelFileSpecFree(file), 0);
            EXPECT_NE(s, 0);
            EXPECT_EQ(roadstest::stepState(held_), settled);
            if (pending) {
                EXPECT_EQ(keystest::readFile(heldRing_), ring) << "a run taken back wrote the rings";
            }
            if (settleFirst) {
                const Answers after = answersOf(held_);
                EXPECT_EQ(after.keys, answers.keys);
                EXPECT_EQ(after.messages, answers.messages);
            }
            break;
        }
        case Step::Remove:
        case Step::OwnerTrust:
        case Step::Edit:
        case Step::Count: break;
        }
        const Holding after = holdingOf(held_);
        const Unplaced unplaced = expectHeld(*world_, before_, expected, after, kStepNames[int(step)]);
        for (const Expected::Given &g : expected.given)
            if (!g.required && !g.why.empty())
                reach("refused may be: " + g.why);
        if (decodeRun) {
            // A signature alone that joins no key is warned of, each once;
            // the rest are what its messages get when read after it.
            std::size_t warned = 0;
            std::vector<QELStatus> others;
            for (QELStatus w : events.verdict.warnings)
                if (w == QELError_RevocationUnmatched)
                    ++warned;
                else
                    others.push_back(w);
            EXPECT_GE(warned, unplaced.lost) << "warnings of signatures alone that joined no key";
            EXPECT_LE(warned, unplaced.lost + unplaced.heldAnyway) << "warnings of signatures alone that joined no key";
            std::sort(others.begin(), others.end());
            std::sort(messageWarnings.begin(), messageWarnings.end());
            EXPECT_EQ(others, messageWarnings) << "warnings of the run's messages";
            EXPECT_TRUE(events.errors.empty()) << "errors of the run: " << events.errors.size();
        }
        before_ = after;
    }

    // Takes out the live key, signature, user ID or subkey the number picks
    // (in the database's order), as a user would; says what it was, and
    // names what it took out.
    std::string removeOne(std::uint64_t number, std::vector<Obj> &removed)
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
        const Obj taken = objOf(o);
        const QELStatus s = qelKeyObjRemove(o);
        // A key's last user ID, and a user ID's last self-certification,
        // are not taken out.
        if (s != 0) {
            EXPECT_TRUE(s == QELError_LastSelfCertification || s == QELError_BadParams) << s;
            what << " (refused)";
        } else {
            removed = subtreeOf(before_, taken);
        }
        return what.str();
    }

    // The model's object for a live node of the database held.
    static Obj objOf(QELKeyObject *o)
    {
        QELKeyObject *key = qelKeyObjTopKey(o);
        std::size_t n = 0;
        const std::uint8_t *kp = qelKeyObjRawPacket(key, &n);
        const Place onKey{keyBodyOf(kp, n), 0, {}};
        const std::uint8_t *p = qelKeyObjRawPacket(o, &n);
        const int tag = tagOfPacket(p);
        if (o == key)
            return {onKey, 6, onKey.key};
        if (tag != 2)
            return {onKey, tag == 7 ? 14 : tag, tag == 14 || tag == 7 ? keyBodyOf(p, n) : bodyOfPacket(p, n)};
        auto *parent = static_cast<QELKeyObject *>(qelKeyObjParent(o));
        if (parent == key)
            return {onKey, 2, bodyOfPacket(p, n)};
        const Obj part = objOf(parent);
        return {Place{onKey.key, part.tag, part.body}, 2, bodyOfPacket(p, n)};
    }

    // A user edits with a key of their own (its secret held, unprotected),
    // through the public entries: certifies a user ID of another key (now
    // and then as a trust signature, with a regular expression, an expiry,
    // or for local use only; or revokes it at once, in the same second),
    // revokes a certification it made (its own user ID's among them), adds
    // a user ID or attribute to its key or makes one primary, sets its
    // preferences, revokes a subkey of its own, or, as a designated
    // revoker, a key that names it (now and then its own key). Says what
    // it did; a refusal the key's or the target's standing explains is no
    // failure.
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
        // (Most edits are about other keys: one of the user's own key
        // reaches every key's trust.)
        switch (number % 12) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: { // a certification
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
        case 5: { // a certification it made revoked: of another key, now and then of its own user ID (withdrawn)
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
        case 6: { // a user ID or a user attribute added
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
        case 7: { // a user ID made primary
            const std::vector<QELKeyObject *> userIDs = keystest::liveChildren(own, QELObjectType_UserID);
            if (userIDs.empty())
                return "no user ID of its own";
            QELKeyObject *u = choose(userIDs);
            what << "its user ID " << std::find(userIDs.begin(), userIDs.end(), u) - userIDs.begin() << " made primary";
            s = qelUserIDSetPrimary(u, qelOptionLastOption(ctx));
            break;
        }
        case 8: { // preferences
            static const std::uint32_t ciphers[] = {9, 7};
            what << "preferences set";
            s = qelKeySetPreferences(own, qelOptionPreferredCiphers(ctx, ciphers, sizeof ciphers), qelOptionLastOption(ctx));
            break;
        }
        case 9:
        case 10: { // a certification, revoked at once (in the same second, as a rule)
            std::vector<QELKeyObject *> userIDs;
            for (QELKeyObject *k : others)
                for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                    userIDs.push_back(u);
            if (userIDs.empty())
                return "nothing to certify and revoke";
            QELKeyObject *u = choose(userIDs);
            what << "certification of a user ID of " << keystest::keyIDHex(qelKeyObjTopKey(u)) << " revoked at once";
            const std::vector<QELKeyObject *> before = keystest::liveChildren(u, QELObjectType_Signature);
            s = qelUserIDCertify(u, own, qelOptionLastOption(ctx));
            fine.push_back(QELError_DuplicateSignature);
            if (s != 0)
                break;
            QELKeyObject *made = nullptr;
            for (QELKeyObject *sig : keystest::liveChildren(u, QELObjectType_Signature))
                if (std::find(before.begin(), before.end(), sig) == before.end())
                    made = sig;
            if (made == nullptr) {
                ADD_FAILURE() << what.str() << ": the certification is not held";
                break;
            }
            s = qelSigRevoke(made, qelOptionLastOption(ctx));
            reach("shape: a certification revoked at once by an edit");
            // Revoked as soon as it is, though made in the same second:
            // every road reads it so, and none would show it otherwise.
            if (s == 0) {
                EXPECT_TRUE(boolProperty(made, QELProperty_SigIsRevoked))
                    << what.str() << ": the certification revoked reads not revoked";
            }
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

    // Every piece of a run its own output, discarded; the verdicts,
    // warnings and errors kept.
    static std::int32_t eachOutputDiscarded(QELContext *context, QELEvent *event, void *user)
    {
        auto *events = static_cast<RunEvents *>(user);
        if (event->kind == QELEvent_Output)
            event->reply->options = qelOptionDiscardOutput(context, 1);
        if (event->kind == QELEvent_Error)
            events->errors.push_back(event->data.error.status);
        return roadstest::onEvent(context, event, &events->verdict);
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
        RoadsDiffAnswers::TearDown();
    }

    const World *world_ = nullptr;
    std::pair<const Piece *, const Message *> firstVerdict_; // read ahead of a run's keys
    // The owner trust the user gives, by key packet (the world's at first).
    std::map<Bytes, int> trust_;
    QELKeyDB *held_ = nullptr;
    // Whether a step since the last comparison opened the database held
    // anew.
    bool replacedSinceRead_ = false;
    // The public ring of the database held where it is open writable on
    // rings of its own (else empty).
    std::string heldRing_;
    QELFileSpec *heldPub_ = nullptr, *heldSec_ = nullptr; // (its rings, where heldRing_ is set)
    // What the database held after the last step.
    Holding before_;
    int files_ = 0;
    // Propagations of the database held after a step: from the keys the
    // step named, or over every key.
    int fromTheKeys_ = 0, overEveryKey_ = 0;
    // User IDs added by edits (each a new text), and edits that stood.
    int edits_ = 0, editsMade_ = 0;
    // The step kinds, shapes and refusals the seeds reached.
    std::set<std::string> reached_;
    // The pieces (by number) a step of this seed took.
    std::set<int> taken_;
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
