// What a key database's last steps keep: a release, a free or a close never
// fails and never throws, whichever allocation of the context's memory
// manager or of C++ (operator new, replaced for this test program:
// qelTestNewFaults.h) is refused on the way.
#include "keys_fixture.h"

#include "qelKeyDBChange.h"
#include "qelKeyIter.h"
#include "qelKeyList.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelTestMemory.h"
#include "qelTestNewFaults.h"

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

enum class Memory { Context, Cxx };
const char *nameOf(Memory m) { return m == Memory::Context ? "context memory" : "C++ memory"; }

// Whatever is beside the rings of a folder but the rings themselves and
// the files a test put there.
std::set<std::string> namesIn(const std::string &dir)
{
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// ---- releases that memory fails ------------------------------------------------------------

class ReleaseFaults : public keystest::RingDirTest {
protected:
    void TearDown() override
    {
        refuse(Memory::Context, 0);
        refuse(Memory::Cxx, 0);
        RingDirTest::TearDown();
    }
    // A context of its own over the test heap.
    QELContext *newContext()
    {
        QELContextParams params{QELSDKVersion, heap.make()};
        QELContext *own = nullptr;
        EXPECT_EQ(qelContextNewCustom(&params, &own), QELError_NoErr);
        return own;
    }
    void refuse(Memory memory, long n)
    {
        memory == Memory::Context ? void(heap.countdown = n) : qeltest::g_newCountdown.store(n);
    }
    // Whether the allocation counted down to was asked for (and refused).
    bool refused(Memory memory) const
    {
        return memory == Memory::Context ? heap.countdown == 0 : qeltest::g_newCountdown.load() == 0;
    }
    // Runs `step` with the n-th allocation refused, for n = 1, 2, ... until
    // a run asks for fewer; `step` tells what it found wrong. The number
    // of runs that met a refusal.
    template <typename Step>
    long sweep(Memory memory, Step step)
    {
        for (long n = 1;; ++n) {
            bool wasRefused = false;
            const std::string wrong = step([&] { refuse(memory, n); }, [&] {
                wasRefused = refused(memory);
                refuse(memory, 0);
            });
            if (!wrong.empty()) {
                ADD_FAILURE() << nameOf(memory) << ", allocation " << n << " refused: " << wrong;
                return n;
            }
            if (!wasRefused || n > 5000)
                return n - 1;
        }
    }

    qeltest::TestHeap heap;
};

TEST_F(ReleaseFaults, ALastReleaseIsWholeOrNothingAndNeverThrows)
{
    // The rings as gpg exports them and a key of another ring added; the
    // last release commits it, or (committed before) has nothing left to
    // write. Whatever memory it is refused, it answers 0 with the database
    // closed and the rings holding the edit, or (only where its commit
    // failed) a status, the database open with its edit and the rings as
    // they were, and a release after it closes it.
    const Bytes pub = keystest::readFile(keystest::dataPath("public.gpg"));
    const Bytes sec = keystest::readFile(keystest::dataPath("secret.gpg"));
    const Bytes other = keystest::readFile(keystest::dataPath("fresh_public.gpg"));
    for (const bool committed : {true, false})
        for (const Memory memory : {Memory::Context, Memory::Cxx}) {
            Bytes pubEdited, secEdited;
            const auto step = [&](auto refuseNow, auto stop) -> std::string {
                QELContext *own = newContext();
                QELFileSpec *pubSpec = spec("pub.pgp", pub), *secSpec = spec("sec.pgp", sec);
                QELKeyDB *db = nullptr, *source = nullptr;
                std::string wrong;
                if (qelKeyDBOpenFiles(own, QELKeyDBOpen_Writable, pubSpec, secSpec, &db) != 0 ||
                    qelKeyDBOpenFromBuffer(own, other.data(), other.size(), &source) != 0 ||
                    qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr) != 0 ||
                    (committed && qelKeyDBCommit(db) != 0))
                    wrong = "the set-up failed";
                if (source != nullptr && qelKeyDBRelease(source) != 0)
                    wrong = "the source's release failed";
                const Bytes pubBefore = keystest::readFile(dir + "/pub.pgp"),
                            secBefore = keystest::readFile(dir + "/sec.pgp");
                if (wrong.empty()) {
                    refuseNow();
                    const QELStatus s = qelKeyDBRelease(db);
                    stop();
                    const bool open = qelKeyDBAddRef(db) == QELError_NoErr;
                    if (open)
                        static_cast<void>(qelKeyDBRelease(db)); // the reference just taken
                    const Bytes pubNow = keystest::readFile(dir + "/pub.pgp"),
                                secNow = keystest::readFile(dir + "/sec.pgp");
                    if (s == QELError_NoErr) {
                        if (open)
                            wrong = "the release answered 0 and the database is still open";
                        else if (!pubEdited.empty() && (pubNow != pubEdited || secNow != secEdited))
                            wrong = "the rings do not hold the edit";
                    } else if (committed) {
                        wrong = "a release with nothing to write answered " + std::to_string(s);
                    } else if (!open) {
                        wrong = "the release answered " + std::to_string(s) + " and closed the database";
                    } else if (pubNow != pubBefore || secNow != secBefore) {
                        wrong = "the release answered " + std::to_string(s) + " and the rings changed";
                    } else if (const QELStatus again = qelKeyDBRelease(db); again != QELError_NoErr) {
                        wrong = "the release after a failed one answered " + std::to_string(again);
                    }
                }
                if (!wrong.empty() && db != nullptr && qelKeyDBIsOpen(db)) {
                    static_cast<void>(qelKeyDBDiscardChanges(db));
                    static_cast<void>(qelKeyDBRelease(db));
                }
                if (wrong.empty() && namesIn(dir) != std::set<std::string>{"pub.pgp", "sec.pgp"})
                    wrong = "something was left beside the rings";
                if (qelContextFree(own) != QELError_NoErr && wrong.empty())
                    wrong = "the context could not go";
                return wrong;
            };
            // What the rings hold after a release that was refused nothing.
            ASSERT_EQ(step([] {}, [] {}), "");
            pubEdited = keystest::readFile(dir + "/pub.pgp");
            secEdited = keystest::readFile(dir + "/sec.pgp");
            const long runs = sweep(memory, step);
            // A release that commits asks for memory; one with nothing to
            // write asks for little or none.
            if (!committed) {
                EXPECT_GT(runs, 10) << nameOf(memory);
            }
        }
}

TEST_F(ReleaseFaults, ReleasingWhatANewDatabaseMadeNeverFails)
{
    // A database on new, empty rings (and one in memory): a key set, a key
    // list and an iterator made on it, then each released, and the
    // database, with one allocation refused.
    for (const bool onRings : {true, false})
        for (const Memory memory : {Memory::Context, Memory::Cxx})
            sweep(memory, [&](auto refuseNow, auto stop) -> std::string {
                QELContext *own = newContext();
                QELKeyDB *db = nullptr;
                QELStatus s = onRings ? qelKeyDBOpenFiles(own, QELKeyDBOpen_Writable | QELKeyDBOpen_Create,
                                                          spec("empty.pub", {}), spec("empty.sec", {}), &db)
                                      : qelKeyDBNewInMemory(own, &db);
                QELKeySet *set = nullptr;
                QELKeyList *list = nullptr;
                QELKeyIter *iter = nullptr, *onList = nullptr;
                if (s == 0)
                    s = qelKeyDBNewKeySet(db, &set);
                if (s == 0)
                    s = qelKeyListNew(set, 4, 0, &list);
                if (s == 0)
                    s = qelKeyIterNewOnSet(set, &iter);
                if (s == 0)
                    s = qelKeyIterNewOnList(list, &onList);
                if (s != 0)
                    return "the set-up answered " + std::to_string(s);
                std::string wrong;
                refuseNow();
                const QELStatus released[] = {qelKeyIterFree(onList), qelKeyIterFree(iter), qelKeyListRelease(list),
                                              qelKeySetRelease(set), qelKeyDBRelease(db)};
                stop();
                for (const QELStatus r : released)
                    if (r != QELError_NoErr)
                        wrong += " a release answered " + std::to_string(r);
                if (qelContextFree(own) != QELError_NoErr)
                    wrong += " the context could not go";
                return wrong.empty() ? wrong : (onRings ? "on rings:" : "in memory:") + wrong;
            });
}

TEST_F(ReleaseFaults, TheFirstReleasesOfAProcessAllocateNothingThatMayFail)
{
    // In a process of its own (the test program run again for this test
    // alone), the first key set, key list, iterator and database it
    // releases, with the first or second allocation refused from there on:
    // no release may meet memory made at its first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Memory memory : {Memory::Context, Memory::Cxx})
        for (const long n : {1L, 2L}) {
            SCOPED_TRACE(std::string(nameOf(memory)) + ", allocation " + std::to_string(n));
            EXPECT_EXIT(
                {
                    QELContext *own = newContext();
                    int failed = 0;
                    for (const bool onRings : {true, false}) {
                        QELKeyDB *db = nullptr;
                        QELKeySet *set = nullptr;
                        QELKeyList *list = nullptr;
                        QELKeyIter *iter = nullptr;
                        const std::string name = onRings ? "first" : "";
                        if ((onRings ? qelKeyDBOpenFiles(own, QELKeyDBOpen_Writable, spec(name + ".pub", {}),
                                                         spec(name + ".sec", {}), &db)
                                     : qelKeyDBNewInMemory(own, &db)) != 0 ||
                            qelKeyDBNewKeySet(db, &set) != 0 || qelKeyListNew(set, 4, 0, &list) != 0 ||
                            qelKeyIterNewOnSet(set, &iter) != 0)
                            std::_Exit(2);
                        refuse(memory, n);
                        failed += qelKeyIterFree(iter) != 0;
                        failed += qelKeyListRelease(list) != 0;
                        failed += qelKeySetRelease(set) != 0;
                        failed += qelKeyDBRelease(db) != 0;
                        refuse(memory, 0);
                    }
                    std::_Exit(failed == 0 && qelContextFree(own) == 0 ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }
}

} // namespace
