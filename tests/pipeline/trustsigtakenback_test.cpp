// What a signer took back, on every road a ring takes into a key database
// and after the database is committed to rings and opened again:
// - a trust signature and the certification revocation its signer made
//   later on the same user ID or in the same second (RFC 4880 5.2.1, 0x30;
//   gpg --trust-model pgp counts no revoked trust signature), arriving
//   together in either order:
//   the trust signature gives no owner trust. A ring's reader checks every
//   revocation again whatever its trust packet says, and the trust the
//   open hands down must weigh them as checked.
// - a signer's key taken out where a version 3 key made to its key ID is
//   held (added before the removal or after it): what the signer made reads
//   at once as a fresh open of what is left files it, under the stranger,
//   and a check finds it not valid there.
#include "roads_fixture.h"

#include "qelKeyOpsInternal.h"
#include "qelKeySig.h"
#include "qelTestRingPackets.h"
#include "qelTrustProp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace roadstest;
using keystest::keyNamedIn;
using keystest::liveChildren;
using keystest::liveKeys;
using keystest::readFile;

constexpr Road kOpenRoads[] = {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer,
                               Road::Import,         Road::Decode,       Road::AddKeySet};

// How a step brings bytes into a database held on rings.
enum class Step { AddKeySet, ImportThenAdd, Decode };
const char *const kStepNames[] = {"added", "imported then added", "decoded with the database"};

Bytes packetOf(QELKeyObject *o)
{
    std::size_t n = 0;
    const std::uint8_t *p = qelKeyObjRawPacket(o, &n);
    return Bytes(p, p + n);
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TrustSigTakenBack : public RoadsTest {
protected:
    std::int32_t ownerTrust(QELKeyDB *db, const std::string &name)
    {
        QELKeyObject *key = keyNamedIn(db, name);
        EXPECT_NE(key, nullptr) << name;
        std::int32_t level = -1;
        if (key != nullptr) {
            EXPECT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_OwnerTrust, &level), 0);
        }
        return level;
    }

    static void makeAxiomatic(QELKeyDB *db, const std::string &name)
    {
        QELKeyObject *key = keyNamedIn(db, name);
        ASSERT_NE(key, nullptr);
        qelKeyObjSetAxiomatic(key);
        qelKeyDBMarkTrustStale(db, key);
    }

    // The bytes brought into the database held by the step.
    QELStatus step(QELKeyDB *db, Step s, const Bytes &bytes)
    {
        switch (s) {
        case Step::AddKeySet:
        case Step::ImportThenAdd: {
            QELKeyDB *source = nullptr;
            QELStatus st = s == Step::AddKeySet
                               ? qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &source)
                               : qelImportKeys(ctx, &source, qelOptionInputBuffer(ctx, bytes.data(), bytes.size()),
                                               qelOptionLastOption(ctx));
            if (st == 0)
                st = qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr);
            if (source != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(source), 0);
            }
            return st;
        }
        case Step::Decode:
            return qelDecode(ctx, qelOptionInputBuffer(ctx, bytes.data(), bytes.size()), qelOptionKeyDB(ctx, db),
                             qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx));
        }
        return QELError_BadParams;
    }

    // A database on new writable rings holding the bytes, the owner's key
    // axiomatic and its trust settled.
    QELKeyDB *heldOnRings(const std::string &name, const Bytes &bytes, const char *owner)
    {
        QELKeyDB *source = nullptr, *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &source), 0);
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, spec(name + ".pub", {}), spec(name + ".sec", {}), &db),
                  0);
        if (source == nullptr || db == nullptr)
            return nullptr;
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
        EXPECT_EQ(qelKeyDBRelease(source), 0);
        opened_.push_back(db);
        if (owner != nullptr)
            makeAxiomatic(db, owner);
        EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(db), nullptr), 0);
        return db;
    }

    // The database committed, released and its rings opened again.
    QELKeyDB *reopened(QELKeyDB *&db, const std::string &name)
    {
        EXPECT_EQ(qelKeyDBCommit(db), 0);
        opened_.erase(std::find(opened_.begin(), opened_.end(), db));
        EXPECT_EQ(qelKeyDBRelease(db), 0);
        db = nullptr;
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        QELKeyDB *again = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, existing(name + ".pub"), existing(name + ".sec"), &again),
                  0);
        if (again != nullptr)
            opened_.push_back(again);
        return again;
    }

    // A spec of a file of the folder as it stands.
    QELFileSpec *existing(const std::string &name)
    {
        QELFileSpec *s = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (dir + "/" + name).c_str(), &s), 0);
        specs.push_back(s);
        return s;
    }
};

// Alice (axiomatic) makes a full trust signature on Eve's user ID and takes
// it back with a certification revocation; the two travel together after
// Eve's key and user ID, the trust signature first or the revocation first.
TEST_F(TrustSigTakenBack, ARevokedTrustSignatureGivesNoTrustOnEveryRoad)
{
    const Bytes web = readFile(keystest::dataPath("trustweb.gpg"));
    QELKeyDB *maker = openOwned(web);
    ASSERT_NE(maker, nullptr);
    makeAxiomatic(maker, "Alice");
    ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(maker), nullptr), 0);
    const std::int32_t want = ownerTrust(maker, "Eve");
    QELKeyObject *alice = keyNamedIn(maker, "Alice"), *eve = keyNamedIn(maker, "Eve");
    QELKeyObject *uid = liveChildren(eve, QELObjectType_UserID).front();
    const std::vector<QELKeyObject *> before = liveChildren(uid, QELObjectType_Signature);
    ASSERT_EQ(qelUserIDCertify(uid, alice, qelOptionExportable(ctx, 1), qelOptionTrustSignature(ctx, 1, 6),
                               qelOptionLastOption(ctx)),
              0);
    QELKeyObject *trustSig = nullptr;
    for (QELKeyObject *s : liveChildren(uid, QELObjectType_Signature))
        if (std::find(before.begin(), before.end(), s) == before.end())
            trustSig = s;
    ASSERT_NE(trustSig, nullptr);
    ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(maker), nullptr), 0);
    ASSERT_EQ(ownerTrust(maker, "Eve"), 6) << "the trust signature gives full trust";
    ASSERT_NE(want, 6);
    ASSERT_EQ(qelSigRevoke(trustSig, qelOptionLastOption(ctx)), 0);
    QELKeyObject *revocation = nullptr;
    for (QELKeyObject *s : liveChildren(uid, QELObjectType_Signature))
        if (qelSigType(s) == 0x30 && qelSigSigner(s) == alice)
            revocation = s;
    ASSERT_NE(revocation, nullptr);
    ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(maker), nullptr), 0);
    ASSERT_EQ(ownerTrust(maker, "Eve"), want);

    const Bytes head = packetOf(eve) + packetOf(uid);
    const Bytes orders[] = {head + packetOf(trustSig) + packetOf(revocation),
                            head + packetOf(revocation) + packetOf(trustSig)};
    int files = 0;
    for (int order = 0; order < 2; ++order) {
        SCOPED_TRACE(order == 0 ? "the trust signature first" : "the revocation first");
        const Bytes &pair = orders[order];
        // Held with the rest, by every road a ring takes.
        for (Road road : kOpenRoads) {
            SCOPED_TRACE(kRoadNames[int(road)]);
            QELKeyDB *db = open(road, "whole" + std::to_string(++files), web + pair);
            ASSERT_NE(db, nullptr);
            makeAxiomatic(db, "Alice");
            EXPECT_EQ(ownerTrust(db, "Eve"), want);
        }
        // Brought by a step into a database that holds the web, then
        // committed and opened again.
        for (int s = 0; s < 3; ++s) {
            SCOPED_TRACE(kStepNames[s]);
            const std::string name = "held" + std::to_string(++files);
            QELKeyDB *db = heldOnRings(name, web, "Alice");
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(step(db, Step(s), pair), 0);
            EXPECT_EQ(ownerTrust(db, "Eve"), want);
            QELKeyDB *again = reopened(db, name);
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(ownerTrust(again, "Eve"), want) << "opened again";
        }
    }
}

// A version 3 key made to Alice's key ID, with a user ID of its own.
Bytes strangerTo(QELKeyObject *key)
{
    const std::vector<std::uint8_t> bytes =
        keystest::versionThreeKeyOfID(qelKeyObjKeyInfo(key)->keyID, "Stranger <stranger@example.org>");
    return Bytes(bytes.begin(), bytes.end());
}

// Where each signature naming the ID stands (its signer held, and a
// version 3 key) and what its check found, as recorded (nothing checked by
// the reading).
std::vector<std::string> standingOfID(QELKeyDB *db, const std::uint8_t id[8], bool checks = true)
{
    std::vector<std::string> lines;
    for (QELKeyObject *k : liveKeys(db))
        for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
            for (QELKeyObject *s : liveChildren(u, QELObjectType_Signature)) {
                QELKeyID by{};
                if (qelSigGetSignerID(s, &by) != 0 || std::memcmp(by.bytes, id, 8) != 0)
                    continue;
                QELKeyObject *signer = qelSigSigner(s);
                const bool held = signer != nullptr && qelKeyObjIsLive(signer);
                const Bytes p = packetOf(s);
                lines.push_back(keystest::hex(p.data(), std::min<std::size_t>(p.size(), 40)) + " signer held " +
                                std::to_string(held) + " v3 " + std::to_string(held && qelKeyObjIsV3(signer)) +
                                (checks ? " checked " + std::to_string(qelSigIsChecked(s)) + " valid " +
                                              std::to_string(qelSigIsValid(s))
                                        : std::string()));
            }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Alice's key taken out of a database that holds a version 3 key made to
// her ID (brought before the removal or after it), then Bob's block, with
// Alice's certification, brought again: Alice's certifications read as a
// fresh open of what is held reads them, before and after a check of both,
// and (held on rings) after a commit and a reopen.
TEST_F(TrustSigTakenBack, ASignersKeyTakenOutLeavesWhatItMadeToAKeyOfItsID)
{
    const Bytes web = readFile(keystest::dataPath("trustweb.gpg"));
    QELKeyDB *maker = openOwned(web);
    ASSERT_NE(maker, nullptr);
    QELKeyObject *alice = keyNamedIn(maker, "Alice");
    ASSERT_NE(alice, nullptr);
    std::uint8_t id[8];
    std::memcpy(id, qelKeyObjKeyInfo(alice)->keyID, 8);
    const Bytes stranger = strangerTo(alice);
    // A block carrying a certification by Alice.
    QELKeyObject *certified = nullptr;
    for (QELKeyObject *k : liveKeys(maker))
        if (k != alice)
            for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
                for (QELKeyObject *s : liveChildren(u, QELObjectType_Signature))
                    if (certified == nullptr && qelSigSigner(s) == alice)
                        certified = k;
    ASSERT_NE(certified, nullptr);
    const Bytes block = keystest::keyBlocksBytes({certified}, true);
    const auto expectAsFresh = [&](QELKeyDB *db, const std::string &when) {
        const Bytes bytes = keystest::ringBytes(db);
        QELKeyDB *fresh = open(Road::Buffer, "fresh", bytes);
        ASSERT_NE(fresh, nullptr);
        // (What an earlier check of the database held found stands.)
        EXPECT_EQ(standingOfID(db, id, false), standingOfID(fresh, id, false)) << when;
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 0, nullptr, nullptr), 0);
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(fresh), nullptr, 0, nullptr, nullptr), 0);
        EXPECT_EQ(standingOfID(db, id), standingOfID(fresh, id)) << when << ", after a check";
    };
    const Road roads[] = {Road::Buffer, Road::Import, Road::Decode, Road::AddKeySet, Road::FilesWithTrust};
    int files = 0;
    for (int order = 0; order < 2; ++order) {
        SCOPED_TRACE(order == 0 ? "the stranger first" : "the removal first");
        for (std::size_t r = 0; r < std::size(roads); ++r) {
            const Road road = roads[r];
            SCOPED_TRACE(kRoadNames[int(road)]);
            const Step how = Step((r + std::size_t(order)) % 3);
            SCOPED_TRACE(kStepNames[int(how)]);
            const std::string name = "held" + std::to_string(++files);
            // The files road: held on writable rings, opened again at the end.
            QELKeyDB *db = road == Road::FilesWithTrust ? heldOnRings(name, web, nullptr) : open(road, name, web);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 0, nullptr, nullptr), 0);
            QELKeyObject *gone = keyNamedIn(db, "Alice");
            ASSERT_NE(gone, nullptr);
            if (order == 0) {
                ASSERT_EQ(step(db, how, stranger), 0);
            }
            ASSERT_EQ(qelKeyObjRemove(gone), 0);
            if (order == 1) {
                ASSERT_EQ(step(db, how, stranger), 0);
            }
            expectAsFresh(db, "after the removal");
            ASSERT_EQ(step(db, how, block), 0);
            expectAsFresh(db, "after a block with a certification by the key taken out");
            if (road == Road::FilesWithTrust) {
                QELKeyDB *again = reopened(db, name);
                ASSERT_NE(again, nullptr);
                expectAsFresh(again, "opened again");
            }
        }
    }
}

} // namespace
