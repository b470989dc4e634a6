// Validity as the clock alone moves it, beside gpg 2.2 (data/validity): what
// a key's expiry or a self-signature's own expiration changes, read at each
// moment on every road as a fresh open reads it, committed and opened again,
// and an own key's axiomatic mark through an expiry and its lifting.
#include "validity_fixture.h"

#include "qelTestHooks.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>

namespace {

using namespace validitytest;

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
