// Key versions this SDK cannot read (5 and 6; data/make_v5_keys.py builds
// version 5 blocks, which GnuPG 2.2 cannot make): imported alone, or beside
// version 4 keys, through qelImportKeys and the decode job, each is kept as
// read under the key ID of its real fingerprint, never under an ID of zeros;
// an export writes back what it read, in public form where that can be cut
// from a secret packet, and says so where it cannot.
#include "keys_fixture.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelKeyIDInternal.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelMemory.h"
#include "qelPacketHeaderInternal.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Listed {
    std::string fingerprint;
    bool subKey = false;
};

// v5_keys.txt: the fingerprints the script computed, per file in file order.
std::vector<Listed> listed(const std::string &file)
{
    std::vector<Listed> out;
    std::ifstream in(dataPath("v5_keys.txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, fpr, kind;
        if (words >> name >> fpr >> kind && name == file)
            out.push_back({fpr, kind == "sub"});
    }
    return out;
}

std::string fingerprintOf(QELKeyObject *k)
{
    std::uint8_t fpr[32];
    std::size_t length = 0;
    EXPECT_EQ(qelKeyObjGetDataProperty(k, QELProperty_Fingerprint, fpr, sizeof fpr, &length), QELError_NoErr);
    return hex(fpr, length);
}

// Every key and subkey of a database in order, as "fingerprint" for the
// version 5 ones and checked against its key ID.
std::vector<Listed> wideKeysOf(QELKeyDB *db)
{
    std::vector<Listed> out;
    auto add = [&](QELKeyObject *k, bool sub) {
        const std::string fpr = fingerprintOf(k);
        if (fpr.size() != 64)
            return;
        EXPECT_EQ(keyIDHex(k), fpr.substr(0, 16));
        out.push_back({fpr, sub});
    };
    for (QELKeyObject *k : liveKeys(db)) {
        add(k, false);
        for (QELKeyObject *sub : liveChildren(k, QELObjectType_SubKey))
            add(sub, true);
    }
    return out;
}

bool contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The bytes of a ring in front of the fixture file that ends it.
Bytes blockBefore(const Bytes &ring, const std::string &tail)
{
    return Bytes(ring.begin(), ring.end() - std::ptrdiff_t(readFile(dataPath(tail)).size()));
}

bool operator==(const Listed &a, const Listed &b) { return a.fingerprint == b.fingerprint && a.subKey == b.subKey; }

class KeyVersions : public RingDirTest {
protected:
    QELStatus import(const Bytes &input, QELKeyDB **out)
    {
        return qelImportKeys(ctx, out, qelOptionInputBuffer(ctx, input.data(), input.size()),
                             qelOptionLastOption(ctx));
    }
    // The decode job's import into a database of the caller's.
    QELStatus decodeInto(const Bytes &input, QELKeyDB *db)
    {
        return qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, db),
                         qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx));
    }
    // The key ID of the version 4 key, read from gpg's public export of it.
    std::string freshKeyID()
    {
        QELKeyDB *db = openOwned(readFile(dataPath("fresh_public.gpg")));
        return db != nullptr && liveKeys(db).size() == 1 ? keyIDHex(liveKeys(db)[0]) : std::string();
    }
    // Exports every key of db (public form unless asked); the bytes and the status.
    QELStatus exportAll(QELKeyDB *db, bool secret, Bytes &out)
    {
        void *bytes = nullptr;
        std::uint64_t length = 0;
        const QELStatus s = qelExportKeys(ctx, qelOptionExportKeySet(ctx, qelKeyDBGetRootSet(db)),
                                          qelOptionArmorOutput(ctx, 0),
                                          secret ? qelOptionExportPrivateKeys(ctx, 1) : qelOptionNull(ctx),
                                          qelOptionOutputAllocatedBuffer(ctx, &bytes, 1 << 20, &length),
                                          qelOptionLastOption(ctx));
        out.clear();
        if (bytes != nullptr) {
            out.assign(static_cast<std::uint8_t *>(bytes), static_cast<std::uint8_t *>(bytes) + length);
            EXPECT_EQ(qelMemFree(bytes), QELError_NoErr);
        }
        return s;
    }
};

TEST_F(KeyVersions, Version5KeysKeepTheIDsOfTheirFingerprints)
{
    for (const char *file : {"v5_two.gpg", "v5_then_v4.gpg"}) {
        SCOPED_TRACE(file);
        const Bytes input = readFile(dataPath(file));
        const std::vector<Listed> want = listed(file);
        ASSERT_FALSE(want.empty());
        QELKeyDB *imported = nullptr;
        ASSERT_EQ(import(input, &imported), QELError_NoErr);
        QELKeyDB *decoded = nullptr;
        ASSERT_EQ(qelKeyDBNewInMemory(ctx, &decoded), QELError_NoErr);
        ASSERT_EQ(decodeInto(input, decoded), QELError_NoErr);
        for (QELKeyDB *db : {imported, decoded}) {
            EXPECT_EQ(wideKeysOf(db), want);
            // Each is found by its own ID; an ID of zeros finds nothing.
            for (QELKeyObject *k : liveKeys(db)) {
                QELKeyID id{};
                qelKeyObjGetKeyID(k, nullptr, &id);
                QELKeyObject *found = nullptr;
                EXPECT_EQ(qelKeyDBFindKey(db, &id, &found), QELError_NoErr);
                EXPECT_EQ(found, k);
            }
            const std::uint8_t zeros[8] = {};
            QELKeyID none{};
            ASSERT_EQ(qelKeyIDFromData(zeros, 8, 1, &none), QELError_NoErr);
            QELKeyObject *found = nullptr;
            EXPECT_EQ(qelKeyDBFindKey(db, &none, &found), QELError_ItemNotFound);
            EXPECT_EQ(found, nullptr);
        }
        // Beside them the version 4 key is read and usable as gpg lists it.
        if (std::string(file) == "v5_then_v4.gpg") {
            ASSERT_EQ(liveKeys(imported).size(), 2u);
            QELKeyObject *v4 = liveKeys(imported)[1];
            std::uint8_t canEncrypt = 0;
            EXPECT_EQ(qelKeyObjGetBoolProperty(v4, QELProperty_CanEncrypt, &canEncrypt), QELError_NoErr);
            EXPECT_EQ(canEncrypt, 1);
        }
        // Exported, the version 5 blocks come back as they were read.
        Bytes again;
        EXPECT_EQ(exportAll(imported, false, again), QELError_NoErr);
        EXPECT_TRUE(contains(again, std::string(file) == "v5_two.gpg" ? input : blockBefore(input, "fresh_public.gpg")));
        EXPECT_EQ(qelKeyDBRelease(decoded), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(imported), QELError_NoErr);
    }
}

// A ring with a secret block of version 5 beside a version 4 secret key:
// an export of the public keys writes both, the version 5 key and subkey in
// the public form cut from their secret packets (the same fingerprints);
// with secret keys, the secret block goes back as read.
TEST_F(KeyVersions, ExportWritesTheVersion5SecretKeyInPublicForm)
{
    const Bytes ring = readFile(dataPath("v5_secret.gpg"));
    QELKeyDB *db = openOwned(ring);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(liveKeys(db).size(), 2u);
    EXPECT_EQ(wideKeysOf(db), listed("v5_secret.gpg"));
    Bytes exported;
    ASSERT_EQ(exportAll(db, false, exported), QELError_NoErr);
    QELKeyDB *back = openOwned(exported);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(liveKeys(back).size(), 2u);
    EXPECT_EQ(wideKeysOf(back), listed("v5_secret.gpg"));
    for (const Bytes &packet : packetsOf(exported)) {
        const int tag = qel::packet::tagOf(packet[0]);
        EXPECT_TRUE(tag != 5 && tag != 7) << "no secret packet in a public export";
    }
    // The version 4 key goes out as gpg exports it.
    EXPECT_EQ(keyIDHex(liveKeys(back)[1]), freshKeyID());

    ASSERT_EQ(exportAll(db, true, exported), QELError_NoErr);
    EXPECT_TRUE(contains(exported, blockBefore(ring, "fresh_secret.gpg")));
}

// A secret block of a version whose public part cannot be cut (9): the
// public export writes the other key and says that one was left out; with
// secret keys every block goes out.
TEST_F(KeyVersions, ExportSaysWhatItLeftOut)
{
    const Bytes ring = readFile(dataPath("v9_secret.gpg"));
    QELKeyDB *db = openOwned(ring);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(liveKeys(db).size(), 2u);
    Bytes exported;
    EXPECT_EQ(exportAll(db, false, exported), QELError_UnsupportedAlgorithm);
    QELKeyDB *back = openOwned(exported);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(liveKeys(back).size(), 1u);
    EXPECT_EQ(keyIDHex(liveKeys(back)[0]), freshKeyID());
    EXPECT_FALSE(contains(exported, blockBefore(ring, "fresh_secret.gpg")));
    EXPECT_EQ(exportAll(db, true, exported), QELError_NoErr);
    EXPECT_TRUE(contains(exported, blockBefore(ring, "fresh_secret.gpg")));
}

// GnuPG's Ed25519 key (an algorithm kept as read) in a public and a secret
// ring: the public export writes the public ring's packets of the key and
// its subkey in place of the secret ones. From the secret ring alone their
// public form cannot be cut: the export leaves the key out and says so.
TEST_F(KeyVersions, ExportTakesTheKeptKeysPublicFormFromThePublicRing)
{
    const Bytes pub = readFile(dataPath("edpair_public.gpg"));
    const Bytes sec = readFile(dataPath("edpair_secret.gpg"));
    QELStatus status = 0;
    QELKeyDB *pair = qelKeyDBOpenRingFiles(ctx, spec("pubring.pkr", pub), spec("secring.skr", sec), 0, &status);
    ASSERT_NE(pair, nullptr) << status;
    Bytes exported;
    EXPECT_EQ(exportAll(pair, false, exported), QELError_NoErr);
    const auto packets = packetsOf(pub);
    std::size_t keyPackets = 0;
    for (const Bytes &p : packets) {
        const int tag = qel::packet::tagOf(p[0]);
        if (tag == 6 || tag == 14) {
            ++keyPackets;
            EXPECT_TRUE(contains(exported, p)) << tag;
        }
    }
    EXPECT_EQ(keyPackets, 2u);
    for (const Bytes &p : packetsOf(exported)) {
        const int tag = qel::packet::tagOf(p[0]);
        EXPECT_TRUE(tag != 5 && tag != 7) << "no secret packet in a public export";
    }
    EXPECT_EQ(qelKeyDBRelease(pair), QELError_NoErr);

    QELKeyDB *alone = openOwned(sec);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(exportAll(alone, false, exported), QELError_UnsupportedAlgorithm);
    for (const Bytes &p : packetsOf(exported)) {
        const int tag = qel::packet::tagOf(p[0]);
        EXPECT_TRUE(tag != 5 && tag != 7) << "no secret packet in a public export";
    }
}

} // namespace
