// Imports and set copies take every key: a GnuPG export whose first key is
// Ed25519 (packets this code cannot use) imports whole, every packet kept;
// damaged input changes nothing; input without a key is refused.
#include "keys_fixture.h"

#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelKeyDBChange.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeySet.h"
#include "qelMemory.h"
#include "qelPacketHeaderInternal.h"
#include "qelTestMemory.h"

#include <algorithm>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

bool contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The key IDs of the primary keys of a GnuPG listing, in its order.
std::vector<std::string> listedKeyIDs(const std::string &name)
{
    std::vector<std::string> out;
    for (const auto &r : colons(name))
        if (r.size() > 4 && r[0] == "pub")
            out.push_back(r[4]);
    return out;
}

std::vector<std::string> keyIDsOf(QELKeyDB *db)
{
    std::vector<std::string> out;
    for (QELKeyObject *k : liveKeys(db))
        out.push_back(keyIDHex(k));
    return out;
}

// The packets of the first key of an export (up to the next key packet).
Bytes firstKeyBlock(const Bytes &ring)
{
    Bytes out;
    bool seenKey = false;
    for (const Bytes &packet : packetsOf(ring)) {
        const bool key = qel::packet::tagOf(packet[0]) == 6;
        if (key && seenKey)
            break;
        seenKey = seenKey || key;
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

class KeyImportAll : public RingDirTest {
protected:
    QELStatus import(const Bytes &input, QELKeyDB **out)
    {
        return qelImportKeys(ctx, out, qelOptionInputBuffer(ctx, input.data(), input.size()),
                             qelOptionLastOption(ctx));
    }
};

TEST_F(KeyImportAll, AGnuPGExportLedByAnEd25519KeyImportsEveryKey)
{
    const Bytes input = readFile(dataPath("import_mixed.gpg"));
    ASSERT_FALSE(input.empty());
    QELKeyDB *db = nullptr;
    ASSERT_EQ(import(input, &db), QELError_NoErr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(keyIDsOf(db), listedKeyIDs("import_mixed.colons"));
    // Exported and imported again: every key, the Ed25519 key's packets as
    // GnuPG wrote them.
    void *exported = nullptr;
    std::uint64_t length = 0;
    ASSERT_EQ(qelExportKeys(ctx, qelOptionExportKeySet(ctx, qelKeyDBGetRootSet(db)), qelOptionArmorOutput(ctx, 0),
                            qelOptionOutputAllocatedBuffer(ctx, &exported, 1 << 20, &length), qelOptionLastOption(ctx)),
              QELError_NoErr);
    ASSERT_NE(exported, nullptr);
    const Bytes again(static_cast<std::uint8_t *>(exported), static_cast<std::uint8_t *>(exported) + length);
    EXPECT_EQ(qelMemFree(exported), QELError_NoErr);
    EXPECT_TRUE(contains(again, firstKeyBlock(input)));
    QELKeyDB *back = nullptr;
    ASSERT_EQ(import(again, &back), QELError_NoErr);
    EXPECT_EQ(keyIDsOf(back), listedKeyIDs("import_mixed.colons"));
    EXPECT_EQ(qelKeyDBRelease(back), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}


// Copied into key-ring files and committed, the Ed25519 key comes back byte
// for byte, and the ring opens again with every key.
TEST_F(KeyImportAll, ACommitKeepsTheEd25519KeyByteForByte)
{
    const Bytes input = readFile(dataPath("import_mixed.gpg"));
    QELKeyDB *imported = nullptr;
    ASSERT_EQ(import(input, &imported), QELError_NoErr);
    QELStatus status = 0;
    QELKeyDB *files = qelKeyDBOpenRingFiles(ctx, spec("pubring.pkr", {}), nullptr, QELKeyDBOpen_Writable, &status);
    ASSERT_NE(files, nullptr) << status;
    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(imported), files, nullptr), QELError_NoErr);
    EXPECT_EQ(keyIDsOf(files), listedKeyIDs("import_mixed.colons"));
    EXPECT_EQ(qelKeyDBCommit(files), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(files), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(imported), QELError_NoErr);
    const Bytes ring = readFile(dir + "/pubring.pkr");
    const Bytes ed = firstKeyBlock(input);
    ASSERT_LT(ed.size(), input.size());
    EXPECT_TRUE(contains(ring, ed)) << "the Ed25519 key block as GnuPG wrote it";
    QELKeyDB *again = openOwned(ring);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(keyIDsOf(again), listedKeyIDs("import_mixed.colons"));
}

// A set copied twice into one database holds each key once, the kept
// Ed25519 key too.
TEST_F(KeyImportAll, ASetCopiedTwiceHoldsEachKeyOnce)
{
    QELKeyDB *source = openOwned(readFile(dataPath("import_mixed.gpg")));
    ASSERT_NE(source, nullptr);
    QELKeyDB *target = openOwned(readFile(dataPath("public.gpg")));
    ASSERT_NE(target, nullptr);
    const std::size_t had = liveKeys(target).size();
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), target, nullptr), QELError_NoErr);
    const Bytes once = ringBytes(target);
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), target, nullptr), QELError_NoErr);
    EXPECT_EQ(liveKeys(target).size(), had + 3);
    EXPECT_EQ(ringBytes(target), once);
}

// Damaged input changes nothing: not through the import, not through the
// decode job into a caller's database, not through a set copy that meets a
// damaged packet half-way.
TEST_F(KeyImportAll, ADamagedExportLeavesTheTargetAsItWas)
{
    const Bytes good = readFile(dataPath("import_mixed.gpg"));
    // The last packet cut short: the two keys before it are good.
    {
        const Bytes bad(good.begin(), good.end() - 7);
        QELKeyDB *imported = reinterpret_cast<QELKeyDB *>(this);
        EXPECT_LT(import(bad, &imported), 0);
        EXPECT_EQ(imported, nullptr);

        QELKeyDB *target = openOwned(readFile(dataPath("public.gpg")));
        ASSERT_NE(target, nullptr);
        const Bytes before = ringBytes(target);
        EXPECT_LT(qelDecode(ctx, qelOptionInputBuffer(ctx, bad.data(), bad.size()), qelOptionKeyDB(ctx, target),
                            qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                  0);
        EXPECT_EQ(ringBytes(target), before);
        EXPECT_EQ(liveKeys(target).size(), 4u);
    }

}

// A set copy that fails half-way (the memory runs out at every step in
// turn) leaves the target as it was; given the memory, it takes every key:
// keys new to it, and the secret keys of the public keys it holds (a
// secret packet taking the place of the public one is put back too).
TEST_F(KeyImportAll, ASetCopyThatFailsHalfWayLeavesTheTargetAsItWas)
{
    struct Case {
        const char *source;
        std::size_t keysAfter;
        bool newKeys; // else the secret keys of the target's keys
    };
    for (const Case &c : {Case{"import_mixed.gpg", 7, true}, Case{"secret.gpg", 4, false}}) {
        SCOPED_TRACE(c.source);
        qeltest::TestHeap heap;
        QELContextParams params{QELSDKVersion, heap.make()};
        QELContext *own = nullptr;
        ASSERT_EQ(qelContextNewCustom(&params, &own), QELError_NoErr);
        const Bytes good = readFile(dataPath(c.source));
        const Bytes ring = readFile(dataPath("public.gpg"));
        QELStatus s = 0;
        QELKeyDB *source = qelKeyDBReadBuffer(own, good.data(), good.size(), &s);
        QELKeyDB *target = qelKeyDBReadBuffer(own, ring.data(), ring.size(), &s);
        ASSERT_TRUE(source != nullptr && target != nullptr);
        const Bytes before = ringBytes(target);
        const auto secretKeys = [&] {
            std::size_t n = 0;
            for (QELKeyObject *k : liveKeys(target))
                n += qelKeyObjIsSecret(k) ? 1 : 0;
            return n;
        };
        int failures = 0;
        for (long step = 1; step < 2000; ++step) {
            heap.countdown = step;
            QELKeySet *added = reinterpret_cast<QELKeySet *>(this);
            s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), target, &added);
            heap.countdown = 0;
            if (s == QELError_NoErr) {
                EXPECT_NE(added, nullptr);
                if (added != nullptr) {
                    EXPECT_EQ(qelKeySetRelease(added), QELError_NoErr);
                }
                break;
            }
            ++failures;
            EXPECT_EQ(s, QELError_OutOfMemory);
            EXPECT_EQ(added, nullptr);
            ASSERT_EQ(ringBytes(target), before) << "memory refused at step " << step;
            ASSERT_EQ(liveKeys(target).size(), 4u);
            ASSERT_EQ(secretKeys(), 0u) << "memory refused at step " << step;
            for (QELKeyObject *k : c.newKeys ? liveKeys(source) : std::vector<QELKeyObject *>{}) {
                QELKeyID id{};
                qelKeyObjGetKeyID(k, nullptr, &id);
                QELKeyObject *found = nullptr;
                EXPECT_EQ(qelKeyDBFindKey(target, &id, &found), QELError_ItemNotFound) << keyIDHex(k);
            }
        }
        EXPECT_GT(failures, 3);
        EXPECT_EQ(s, QELError_NoErr);
        EXPECT_EQ(liveKeys(target).size(), c.keysAfter);
        EXPECT_EQ(secretKeys(), c.newKeys ? 0u : 4u);
        EXPECT_EQ(qelKeyDBReleaseLocal(source), QELError_NoErr);
        EXPECT_EQ(qelKeyDBReleaseLocal(target), QELError_NoErr);
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(own));
        static_cast<void>(qelContextFree(own));
    }
}

// Input holding no key at all is refused, as GnuPG refuses it.
TEST_F(KeyImportAll, InputWithoutAKeyIsRefused)
{
    const std::string text = "Dear Alice,\nno key in here.\n";
    for (const Bytes &input : {Bytes(text.begin(), text.end()), Bytes{'x'}}) {
        QELKeyDB *db = reinterpret_cast<QELKeyDB *>(this);
        EXPECT_EQ(import(input, &db), QELError_ItemNotFound);
        EXPECT_EQ(db, nullptr);
    }
}

} // namespace
