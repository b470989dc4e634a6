// Which key verified a signature, under memory running out: O's word on I
// (a certification naming O by key ID alone, or a trust signature naming
// O's fingerprint) is held with S, a look-alike that shares O's key ID, so
// the rings a checked database is committed to name O after the word's
// state in its trust packet, and a copy of it names O by its fingerprint.
// Each allocation of the context's memory manager and of C++ refused in
// turn (allocfaults_fixture.h: a sample in CI, every one with
// QEL_TEST_LONG): an open of those rings fails with QELError_OutOfMemory,
// opening nothing and writing nothing, or reads what an open with all the
// memory it asks for reads (the word found valid by O, not unchecked); a
// copy of the checked database into another fails leaving it as it was,
// or leaves it as the copy with all the memory does.
#include "allocfaults_fixture.h"

#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySig.h"

#include <algorithm>
#include <filesystem>

namespace {

using namespace allocfaults;

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes dataFile(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/" + name);
}

// The objects as held, and the fingerprint of each signature's signer (the
// key that verified it, where one is recorded).
std::vector<std::string> heldWithSigners(QELKeyDB *db)
{
    std::vector<std::string> out = stateOf(db);
    std::vector<std::pair<QELKeyObject *, int>> objects;
    liveObjects(db->firstKey, 0, objects);
    for (const auto &[o, depth] : objects) {
        if (qelKeyObjType(o) != QELObjectType_Signature)
            continue;
        QELKeyObject *signer = qelKeyObjSigInfo(o)->signer;
        std::uint8_t fp[20]{};
        const bool named = signer != nullptr && !qelKeyObjIsPlaceholder(signer) && qelKeyObjIsKeyOrSubKey(signer) &&
                           qelKeyObjFingerprint(signer, fp) == 20;
        out.push_back("signer " + (named ? keystest::hex(fp, 20) : std::string("-")));
    }
    return out;
}

class VerifierFaults : public AllocFaultsTest {
protected:
    // O, S and the word on I in the order their letters give, every
    // signature checked (O's word found valid by O).
    QELKeyDB *checked(const Bytes &word, const std::string &order)
    {
        Bytes bytes;
        for (const char letter : order)
            bytes = bytes + (letter == 'O' ? owner_ : letter == 'S' ? lookAlike_ : word);
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBuffer(own, bytes.data(), bytes.size(), &db), QELError_NoErr);
        if (db != nullptr) {
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 1, nullptr, nullptr), QELError_NoErr);
        }
        return db;
    }

    void SetUp() override
    {
        AllocFaultsTest::SetUp();
        const Bytes web = dataFile("sharedtsig.held");
        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(own, web.data(), web.size(), &db), QELError_NoErr);
        QELKeyObject *o = keystest::keyWithUserID(db, "<o@example.org>");
        QELKeyObject *i = keystest::keyWithUserID(db, "<i@example.org>");
        ASSERT_TRUE(o != nullptr && i != nullptr);
        owner_ = keystest::keyBlocksBytes({o});
        trustSignedI_ = keystest::keyBlocksBytes({i});
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        certifiedI_ = dataFile("kidonlycert.I");
        lookAlike_ = dataFile("kidonlyv3.S");
        ASSERT_FALSE(certifiedI_.empty() || lookAlike_.empty());
    }

    // The checked database's keys committed to new rings `name`.pub and
    // `name`.sec, whose bytes are given back.
    std::pair<Bytes, Bytes> committed(QELKeyDB *source, const std::string &name)
    {
        QELStatus s = 0;
        QELKeyDB *rings =
            qelKeyDBOpenRingFiles(own, spec(name + ".pub", {}), spec(name + ".sec", {}), QELKeyDBOpen_Writable, &s);
        EXPECT_EQ(s, QELError_NoErr);
        if (rings == nullptr)
            return {};
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), rings, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBCommit(rings), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(rings), QELError_NoErr);
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(own));
        return {keystest::readFile(dir + "/" + name + ".pub"), keystest::readFile(dir + "/" + name + ".sec")};
    }

    Bytes owner_, lookAlike_, certifiedI_, trustSignedI_;
};

TEST_F(VerifierFaults, ARingOpenThatRunsOutOfMemoryFailsOrReadsTheVerifierItNames)
{
    int ringsOpened = 0;
    for (const Bytes *word : {&certifiedI_, &trustSignedI_})
        for (const std::string order : {"OSI", "ISO", "SIO"}) {
            const std::string name = (word == &certifiedI_ ? "byid-" : "byfpr-") + order;
            SCOPED_TRACE(name);
            QELKeyDB *source = checked(*word, order);
            ASSERT_NE(source, nullptr);
            const std::pair<Bytes, Bytes> rings = committed(source, name);
            const Bytes &pub = rings.first, &sec = rings.second; // (bindings no lambda may capture)
            EXPECT_EQ(qelKeyDBRelease(source), QELError_NoErr);
            ASSERT_FALSE(pub.empty());
            // The folder's files, and the rings' bytes.
            const auto files = [&, name = name] {
                std::vector<std::string> out;
                for (const auto &e : std::filesystem::directory_iterator(dir))
                    out.push_back(e.path().filename().string());
                std::sort(out.begin(), out.end());
                for (const char *ring : {".pub", ".sec"}) {
                    const Bytes bytes = keystest::readFile(dir + "/" + name + ring);
                    out.push_back(keystest::hex(bytes.data(), bytes.size()));
                }
                return out;
            };
            // What the rings name is what a clean open reads: O's word on I
            // found valid by O, before any check.
            const auto run = [&](Memory memory, long n) {
                Outcome r;
                r.before = files();
                QELStatus s = 0;
                QELFileSpec *p = spec(name + ".pub", pub), *k = spec(name + ".sec", sec);
                const long start = asked(memory);
                refuse(memory, n);
                QELKeyDB *db = qelKeyDBOpenRingFiles(own, p, k, QELKeyDBOpen_Writable, &s);
                r.refused = n != 0 && refused(memory);
                refuse(memory, 0);
                r.asked = asked(memory) - start;
                r.status = s;
                r.after = files();
                if (db != nullptr) {
                    EXPECT_EQ(s, QELError_NoErr);
                    const std::vector<std::string> held = heldWithSigners(db);
                    r.after.insert(r.after.end(), held.begin(), held.end());
                    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
                }
                EXPECT_TRUE(db != nullptr || s != QELError_NoErr);
                static_cast<void>(qelKeyDBCloseUnreferencedLocal(own));
                return r;
            };
            sweep("open " + name, run);
            ++ringsOpened;
        }
    EXPECT_EQ(ringsOpened, 6);
}

TEST_F(VerifierFaults, ACopyOfACheckedDatabaseThatRunsOutOfMemoryIsWholeOrNothing)
{
    for (const Bytes *word : {&certifiedI_, &trustSignedI_})
        for (const std::string order : {"OSI", "ISO"}) {
            const std::string name = (word == &certifiedI_ ? "byid-" : "byfpr-") + order;
            SCOPED_TRACE(name);
            QELKeyDB *source = checked(*word, order);
            ASSERT_NE(source, nullptr);
            // Into a database that holds the look-alike and I, unchecked.
            const auto run = [&](Memory memory, long n) {
                Outcome r;
                const Bytes held = lookAlike_ + *word;
                QELKeyDB *db = nullptr;
                EXPECT_EQ(qelKeyDBOpenFromBuffer(own, held.data(), held.size(), &db), QELError_NoErr);
                r.before = heldWithSigners(db);
                const long start = asked(memory);
                refuse(memory, n);
                r.status = qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr);
                r.refused = n != 0 && refused(memory);
                refuse(memory, 0);
                r.asked = asked(memory) - start;
                r.after = heldWithSigners(db);
                EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
                return r;
            };
            sweep("copy " + name, run);
            EXPECT_EQ(qelKeyDBRelease(source), QELError_NoErr);
        }
}

} // namespace
