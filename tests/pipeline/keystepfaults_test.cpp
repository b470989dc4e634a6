// A key step that memory fails is whole or nothing: the allocations of a
// decode run into a database, a set added to it and an import reading it
// as its target are refused in turn (allocfaults_fixture.h: a sample in
// CI, every one with QEL_TEST_LONG), of the context's memory manager and
// of C++, each on a fresh database. A step that fails says
// QELError_OutOfMemory and leaves the database as it was (its objects,
// their checks and trust, its marks); one that answers 0 with an
// allocation refused (a cache passed over) leaves it as the step does
// with all the memory it asks for.
#include "../keys/changeover_fixture.h"
#include "allocfaults_fixture.h"

#include "qelKeyMan.h"
#include "qelKeySig.h"

#include <filesystem>
#include <set>

namespace {

using Bytes = std::vector<std::uint8_t>;
using keystest::liveKeys;
using namespace allocfaults;

// The input by road: the key step of a decode run into the database, a set
// read beforehand added to it, and an import reading it as its target
// (which changes nothing in it, failing or not).
enum class Road { Decode, AddKeySet, Import };

class KeyStepFaults : public AllocFaultsTest {
protected:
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
        for (QELKeyObject *k : liveKeys(db)) {
            std::int32_t validity = 0;
            EXPECT_EQ(qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity), QELError_NoErr);
        }
        return db;
    }

    // The input read by the road into (or beside) the database.
    QELStatus read(Road road, const Bytes &input, int format, QELOptionList *into, QELKeyDB **out)
    {
        QELOptionList *in = qelOptionInputBuffer(own, input.data(), input.size());
        QELOptionList *as = format != 0 ? qelOptionInputFormat(own, format) : qelOptionLastOption(own);
        return road == Road::Decode
                   ? qelDecode(own, in, into, qelOptionDiscardOutput(own, 1), as, qelOptionLastOption(own))
                   : qelImportKeys(own, out, in, into, as, qelOptionLastOption(own));
    }

    // The step on a fresh target, with the n-th allocation of the memory
    // refused (0: none).
    Outcome run(Road road, Memory memory, const Bytes &input, int format, long n)
    {
        Outcome r;
        QELKeyDB *db = target();
        QELKeyDB *source = nullptr, *out = nullptr;
        if (road == Road::AddKeySet) {
            EXPECT_EQ(read(road, input, format, qelOptionTargetKeyDB(own, db), &source), QELError_NoErr);
        }
        r.before = stateOf(db);
        QELKeySet *added = nullptr;
        QELOptionList *into = road == Road::Decode ? qelOptionKeyDB(own, db) : qelOptionTargetKeyDB(own, db);
        if (road == Road::AddKeySet)
            qelOptionListFreePublic(into);
        const long start = asked(memory);
        refuse(memory, n);
        r.status = road == Road::AddKeySet ? qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, &added)
                                           : read(road, input, format, into, &out);
        r.refused = n != 0 && refused(memory);
        refuse(memory, 0);
        r.asked = asked(memory) - start;
        r.after = stateOf(db);
        for (QELKeyDB *other : {source, out})
            if (other != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(other), QELError_NoErr);
            }
        if (added != nullptr) {
            EXPECT_EQ(qelKeySetRelease(added), QELError_NoErr);
        }
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        return r;
    }
};

TEST_F(KeyStepFaults, AStepMemoryFailsIsWholeOrNothing)
{
    // Keys, a CRL, keys one of whose two subkeys is revoked (a subkey
    // revocation is checked where it stands as a key is read whole), and a
    // CA certificate whose basic constraints and key usage become the trust
    // depth and key flags of the signature that carries it.
    const std::pair<std::string, int> inputs[] = {
        {keystest::dataPath("import_mixed.gpg"), 0},
        {keystest::kChangeoverRow + "c1.der", 10000},
        {keystest::dataPath("keyuse.gpg"), 0},
        {std::string(QEL_SOURCE_DIR) + "/tests/pki/data/chains/cases/critical_keyusage/1.der", 10000}};
    const char *const roadNames[] = {"decoded", "added", "imported beside"};
    for (const Road road : {Road::Decode, Road::AddKeySet, Road::Import})
        for (const auto &[name, as] : inputs) {
            const int format = as; // a binding no lambda may capture
            const Bytes input = keystest::readFile(name);
            if (road == Road::Import) {
                const Outcome whole = run(road, Memory::Context, input, format, 0);
                EXPECT_EQ(whole.after, whole.before);
            }
            sweep(std::filesystem::path(name).filename().string() + " " + roadNames[int(road)],
                  [&](Memory memory, long n) { return run(road, memory, input, format, n); }, 3);
        }
}

TEST_F(KeyStepFaults, ACommitMemoryFailsLeavesOnlyTheRing)
{
    // Each C++ allocation of a commit of a ring file refused in turn, over
    // keys added, a trust set and a key deleted: a commit that fails leaves
    // the ring as it was and nothing beside it, as one that goes through
    // does. (Runs from the first allocation on in one process: what is made
    // once per process is made in the early runs, so that the later ones
    // reach each allocation of the files' own steps.)
    const Bytes ring = keystest::readFile(keystest::dataPath("public.gpg"));
    const Bytes more = keystest::readFile(keystest::dataPath("import_mixed.gpg"));
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            out.insert(e.path().filename().string());
        return out;
    };
    for (int edit = 0; edit < 3; ++edit) {
        long failures = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "edit " << edit << ", allocation " << n << " refused");
            for (const auto &e : std::filesystem::directory_iterator(dir))
                std::filesystem::remove(e.path());
            QELFileSpec *pub = spec("pub.gpg", ring);
            QELStatus s = 0;
            QELKeyDB *db = qelKeyDBOpenRingFiles(own, pub, nullptr, QELKeyDBOpen_Writable, &s);
            ASSERT_EQ(s, QELError_NoErr);
            QELKeyDB *source = nullptr;
            ASSERT_EQ(qelKeyDBOpenFromBuffer(own, more.data(), more.size(), &source), QELError_NoErr);
            if (edit == 0) {
                ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), QELError_NoErr);
            } else if (edit == 1) {
                ASSERT_EQ(qelKeySetOwnerTrust(liveKeys(db).at(2), 5), QELError_NoErr);
            } else {
                ASSERT_EQ(qelKeyObjMarkDeleted(liveKeys(db).at(1)), QELError_NoErr);
                qelKeyDBMarkChanged(db, true);
            }
            refuse(Memory::Cxx, n);
            s = qelKeyDBCommit(db);
            const bool wasRefused = refused(Memory::Cxx);
            refuse(Memory::Cxx, 0);
            EXPECT_EQ(names(), std::set<std::string>{"pub.gpg"}) << "status " << s;
            if (s != QELError_NoErr) {
                ++failures;
                EXPECT_EQ(s, QELError_OutOfMemory);
                EXPECT_EQ(keystest::readFile(dir + "/pub.gpg"), ring);
                EXPECT_EQ(qelKeyDBDiscardChanges(db), QELError_NoErr);
            }
            EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
            EXPECT_EQ(qelKeyDBRelease(source), QELError_NoErr);
            if (!wasRefused) {
                EXPECT_EQ(s, QELError_NoErr);
                break;
            }
        }
        EXPECT_GE(failures, 3);
    }
}

} // namespace
