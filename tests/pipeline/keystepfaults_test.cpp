// A key step that fails leaves the database it was given as it was: every
// allocation of a decode run into a database, a set added to it and an
// import that reads it as its target is refused in turn, and the
// database's whole state (its objects, their checks and trust, its marks)
// must read as before each failure, and the step's answer once memory is
// given.
#include "../keys/changeover_fixture.h"
#include "roads_fixture.h"

#include "qelKeySig.h"
#include "qelTestMemory.h"

#include <functional>

namespace {

using Bytes = std::vector<std::uint8_t>;
using keystest::liveKeys;

class KeyStepFaults : public keystest::RingDirTest {
protected:
    void SetUp() override
    {
        RingDirTest::SetUp();
        QELContextParams params{QELSDKVersion, heap.make()};
        ASSERT_EQ(qelContextNewCustom(&params, &own), QELError_NoErr);
    }
    void TearDown() override
    {
        heap.countdown = 0;
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(own));
        static_cast<void>(qelContextFree(own));
        RingDirTest::TearDown();
    }

    // A database holding a CA's changeover certificates and an OpenPGP
    // ring, every signature checked and trust brought up to date.
    QELKeyDB *target()
    {
        QELKeyDB *db = keystest::changeoverRing(own, false);
        const Bytes ring = keystest::readFile(keystest::dataPath("public.gpg"));
        QELKeyDB *pgp = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBuffer(own, ring.data(), ring.size(), &pgp), QELError_NoErr);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(pgp), db, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(pgp), QELError_NoErr);
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 1, nullptr, nullptr), QELError_NoErr);
        settle(db);
        return db;
    }
    static void settle(QELKeyDB *db)
    {
        for (QELKeyObject *k : liveKeys(db)) {
            std::int32_t validity = 0;
            EXPECT_EQ(qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity), QELError_NoErr);
        }
    }

    // Runs the step with every allocation refused in turn until it
    // succeeds; after each failure the database reads as before.
    void sweep(QELKeyDB *db, const std::function<QELStatus()> &step, const char *what)
    {
        SCOPED_TRACE(what);
        const std::vector<std::string> before = roadstest::stepState(db);
        const Bytes ring = keystest::ringBytes(db);
        QELStatus s = QELError_OutOfMemory;
        long failures = 0;
        for (long n = 1; n < 20000 && s != QELError_NoErr; ++n) {
            heap.countdown = n;
            s = step();
            const bool refused = heap.countdown == 0;
            heap.countdown = 0;
            if (s == QELError_NoErr)
                break;
            ++failures;
            ASSERT_TRUE(refused) << "status " << s << " with every allocation granted";
            ASSERT_EQ(keystest::ringBytes(db), ring) << "allocation " << n << " refused: status " << s;
            ASSERT_EQ(roadstest::stepState(db), before) << "allocation " << n << " refused: status " << s;
        }
        EXPECT_EQ(s, QELError_NoErr);
        EXPECT_GT(failures, 3);
    }

    qeltest::TestHeap heap;
    QELContext *own = nullptr;
};

// The input by road: the key step of a decode run into the database, a set
// read beforehand added to it, and an import reading it as its target
// (which changes nothing in it, failing or not).
enum class Road { Decode, AddKeySet, Import };

TEST_F(KeyStepFaults, AFailedStepLeavesTheDatabaseAsItWas)
{
    const std::pair<std::string, int> inputs[] = {{keystest::dataPath("import_mixed.gpg"), 0},
                                                  {keystest::kChangeoverRow + "c1.der", 10000}};
    for (const Road road : {Road::Decode, Road::AddKeySet, Road::Import})
        for (const auto &[name, format] : inputs) {
            SCOPED_TRACE(int(road));
            QELKeyDB *db = target();
            const Bytes input = keystest::readFile(name);
            const auto read = [&, format = format](QELOptionList *into, QELKeyDB **out) {
                QELOptionList *in = qelOptionInputBuffer(own, input.data(), input.size());
                QELOptionList *as = format != 0 ? qelOptionInputFormat(own, format) : qelOptionLastOption(own);
                return road == Road::Decode
                           ? qelDecode(own, in, into, qelOptionDiscardOutput(own, 1), as, qelOptionLastOption(own))
                           : qelImportKeys(own, out, in, into, as, qelOptionLastOption(own));
            };
            QELKeyDB *source = nullptr;
            if (road == Road::AddKeySet) {
                ASSERT_EQ(read(qelOptionTargetKeyDB(own, db), &source), QELError_NoErr);
            }
            sweep(
                db,
                [&] {
                    if (road == Road::Decode)
                        return read(qelOptionKeyDB(own, db), nullptr);
                    QELKeyDB *out = nullptr;
                    QELKeySet *added = nullptr;
                    const QELStatus s = road == Road::Import
                                            ? read(qelOptionTargetKeyDB(own, db), &out)
                                            : qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, &added);
                    if (out != nullptr) {
                        EXPECT_EQ(qelKeyDBRelease(out), QELError_NoErr);
                    }
                    if (added != nullptr) {
                        EXPECT_EQ(qelKeySetRelease(added), QELError_NoErr);
                    }
                    return s;
                },
                name.c_str());
            if (source != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(source), QELError_NoErr);
            }
            EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        }
}

} // namespace
