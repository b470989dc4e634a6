// Key blocks kept as read (version 6 here, see data/make_v6_keys.py) keep
// their packets in the order read through every path that carries them:
// each signature stays under the packet it followed, a certification under
// its user ID and a direct-key signature under the key. Imported, merged,
// exported and committed, the block comes back octet for octet.
#include "keys_fixture.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelMemory.h"
#include "qelPacketHeaderInternal.h"

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The packets' tags in order ("6 13 2 ..."), which show a packet out of
// place; the octets are compared beside them.
std::string tags(const Bytes &ring)
{
    std::string out;
    for (const Bytes &p : packetsOf(ring))
        out += (out.empty() ? "" : " ") + std::to_string(qel::packet::tagOf(p[0]));
    return out;
}

// An export begins with a marker packet (RFC 4880 5.8): the rest.
Bytes afterMarker(const Bytes &exported)
{
    const auto packets = packetsOf(exported);
    if (packets.empty() || qel::packet::tagOf(packets[0][0]) != 10)
        return exported;
    return Bytes(exported.begin() + std::ptrdiff_t(packets[0].size()), exported.end());
}

#define EXPECT_SAME_BLOCK(got, want)                                                                         \
    do {                                                                                                     \
        const Bytes got_ = (got);                                                                            \
        EXPECT_EQ(tags(got_), tags(want));                                                                   \
        EXPECT_TRUE(got_ == (want));                                                                         \
    } while (0)

class KeptOrder : public RingDirTest {
protected:
    QELKeyDB *import(const Bytes &input)
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelImportKeys(ctx, &db, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                qelOptionLastOption(ctx)),
                  QELError_NoErr);
        return db;
    }
    // Every key of the database in public form, not armored.
    Bytes exportAll(QELKeyDB *db)
    {
        void *bytes = nullptr;
        std::uint64_t length = 0;
        EXPECT_EQ(qelExportKeys(ctx, qelOptionExportKeySet(ctx, qelKeyDBGetRootSet(db)), qelOptionArmorOutput(ctx, 0),
                                qelOptionOutputAllocatedBuffer(ctx, &bytes, 1 << 20, &length), qelOptionLastOption(ctx)),
                  QELError_NoErr);
        Bytes out;
        if (bytes != nullptr) {
            out.assign(static_cast<std::uint8_t *>(bytes), static_cast<std::uint8_t *>(bytes) + length);
            EXPECT_EQ(qelMemFree(bytes), QELError_NoErr);
        }
        return out;
    }
    // A writable ring of these bytes in a file of its own.
    QELKeyDB *ring(const std::string &name, const Bytes &content)
    {
        QELStatus status = 0;
        QELKeyDB *db = qelKeyDBOpenRingFiles(ctx, spec(name, content), nullptr, QELKeyDBOpen_Writable, &status);
        EXPECT_EQ(status, QELError_NoErr);
        return db;
    }
    // Commits and releases the ring; the file's bytes.
    Bytes committed(QELKeyDB *db, const std::string &name)
    {
        EXPECT_EQ(qelKeyDBCommit(db), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        return readFile(dir + "/" + name);
    }
};

// v6_uids.gpg's key with many user IDs, each followed by a signature
// packet of its own (the first certification with its last octet changed:
// only the order of the octets counts here), then the subkey and binding:
// enough children for the reads to index them.
Bytes floodedBlock()
{
    const auto packets = packetsOf(readFile(dataPath("v6_uids.gpg")));
    Bytes out(packets[0]);
    for (int i = 0; i < 100; ++i) {
        const std::string uid = "User " + std::to_string(i);
        out.push_back(0xCD);
        out.push_back(std::uint8_t(uid.size()));
        out.insert(out.end(), uid.begin(), uid.end());
        Bytes sig = packets[2];
        sig.back() = std::uint8_t(sig.back() ^ (i + 1));
        out.insert(out.end(), sig.begin(), sig.end());
    }
    for (std::size_t i = 5; i < packets.size(); ++i)
        out.insert(out.end(), packets[i].begin(), packets[i].end());
    return out;
}

TEST_F(KeptOrder, AKeptBlockComesBackAsRead)
{
    for (const std::string file : {"v6_uids.gpg", "v6_direct.gpg", "flooded"}) {
        SCOPED_TRACE(file);
        const Bytes block = file == "flooded" ? floodedBlock() : readFile(dataPath(file));
        ASSERT_FALSE(block.empty());

        // imported and exported
        QELKeyDB *imported = import(block);
        ASSERT_NE(imported, nullptr);
        EXPECT_SAME_BLOCK(afterMarker(exportAll(imported)), block);

        // added to an empty ring, and to a ring that holds it already
        for (const Bytes &before : {Bytes(), block}) {
            const std::string name = before.empty() ? "empty.pkr" : "holding.pkr";
            QELKeyDB *db = ring(name, before);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(imported), db, nullptr), QELError_NoErr);
            SCOPED_TRACE(name);
            EXPECT_SAME_BLOCK(committed(db, name), block);
        }
        EXPECT_EQ(qelKeyDBRelease(imported), QELError_NoErr);

        // read from a message's key block by the decode job, committed
        QELKeyDB *target = ring("decoded.pkr", Bytes());
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, block.data(), block.size()), qelOptionKeyDB(ctx, target),
                            qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                  QELError_NoErr);
        const Bytes decoded = committed(target, "decoded.pkr");
        EXPECT_SAME_BLOCK(decoded, block);

        // and read back from the ring written
        QELKeyDB *again = openOwned(decoded);
        ASSERT_NE(again, nullptr);
        EXPECT_SAME_BLOCK(afterMarker(exportAll(again)), block);
    }
}

// Two forms of one kept key merged: a packet the ring lacks joins it under
// the packet it followed where it was read (a direct-key signature first, a
// second certification after the first), and what the ring has stays where
// it is.
TEST_F(KeptOrder, AMergedPacketJoinsUnderThePacketItFollowed)
{
    const Bytes uids = readFile(dataPath("v6_uids.gpg"));
    const Bytes direct = readFile(dataPath("v6_direct.gpg"));
    const Bytes more = readFile(dataPath("v6_more.gpg"));
    // v6_direct.gpg with v6_more.gpg's second certification after the first
    const auto morePackets = packetsOf(more);
    const auto directPackets = packetsOf(direct);
    ASSERT_EQ(morePackets.size(), 8u);
    ASSERT_EQ(directPackets.size(), 8u);
    Bytes all;
    for (std::size_t i = 0; i < directPackets.size(); ++i) {
        all.insert(all.end(), directPackets[i].begin(), directPackets[i].end());
        if (i == 3)
            all.insert(all.end(), morePackets[3].begin(), morePackets[3].end());
    }
    struct Case {
        const Bytes *held, *added, *want;
    };
    const Case cases[] = {{&uids, &direct, &direct}, {&direct, &uids, &direct}, {&direct, &more, &all},
                          {&more, &direct, &all}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        const std::string name = "merged" + std::to_string(n++) + ".pkr";
        QELKeyDB *added = import(*c.added);
        ASSERT_NE(added, nullptr);
        QELKeyDB *db = ring(name, *c.held);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(added), db, nullptr), QELError_NoErr);
        EXPECT_SAME_BLOCK(committed(db, name), *c.want);
        EXPECT_EQ(qelKeyDBRelease(added), QELError_NoErr);
    }
}

} // namespace
