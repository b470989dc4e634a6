// Key database changes: the removal rules, copying objects with their
// ancestors, adding sets and objects (twice changes nothing), object-ID
// arrays, and the local side of change notifications. The fixture ring is
// the GnuPG-made one of the signature-check tests.
#include "keys_fixture.h"

#include "qelClientKeyDB.h"
#include "qelEnumeratedSetInternal.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyMan.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeyProperty.h"
#include "qelKeySetInternal.h"
#include "qelKeySig.h"
#include "qelPacketHeaderInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelSigSpecInternal.h"
#include "qelTestEnv.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace keystest;

std::string userIDText(QELKeyObject *uid)
{
    std::size_t n = 0;
    const std::uint8_t *p = qelKeyObjRawPacket(uid, &n);
    const std::size_t h = qel::packet::qelPacketHeaderSize(p, n);
    return std::string(reinterpret_cast<const char *>(p + h), n - h);
}

// Live objects of a database: keys, children and grandchildren.
int liveObjects(QELKeyDB *db)
{
    int n = 0;
    for (QELKeyObject *k : liveKeys(db)) {
        ++n;
        for (QELKeyObject *c = k->firstChild; c; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            ++n;
            for (QELKeyObject *g = c->firstChild; g; g = g->next)
                n += qelKeyObjIsLive(g);
        }
    }
    return n;
}

class KeyDBChange : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        QELStatus s = 0;
        source_ = openBuffer(readFile(dataPath("keysig.gpg")), &s);
        ASSERT_NE(source_, nullptr) << s;
        ASSERT_EQ(qelKeyDBNewInMemoryLocal(ctx, &target_), QELError_NoErr);
    }
    void TearDown() override
    {
        for (QELKeyDB *db : {source_, target_})
            if (db != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
            }
        ContextTest::TearDown();
    }
    QELKeyObject *keyWith(QELKeyDB *db, const std::string &email)
    {
        for (QELKeyObject *k : liveKeys(db))
            for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
                if (userIDText(u).find(email) != std::string::npos)
                    return k;
        return nullptr;
    }
    QELKeyObject *userID(QELKeyObject *key, const std::string &text)
    {
        for (QELKeyObject *u : liveChildren(key, QELObjectType_UserID))
            if (userIDText(u).find(text) != std::string::npos)
                return u;
        return nullptr;
    }
    QELKeyDB *source_ = nullptr;
    QELKeyDB *target_ = nullptr;
};

TEST_F(KeyDBChange, RemovalKeepsAUserIDAndASelfCertification)
{
    QELKeyObject *bob = keyWith(source_, "bob@");
    QELKeyObject *alice = keyWith(source_, "alice@example.org");
    ASSERT_NE(bob, nullptr);
    ASSERT_NE(alice, nullptr);
    // Bob's only user ID and its only self-certification stay.
    QELKeyObject *bobUID = liveChildren(bob, QELObjectType_UserID).at(0);
    EXPECT_EQ(qelKeyDBRemoveObject(source_, bobUID), QELError_BadParams);
    QELKeyObject *bobSelf = liveChildren(bobUID, QELObjectType_Signature).at(0);
    EXPECT_EQ(qelKeyDBRemoveObject(source_, bobSelf), QELError_LastSelfCertification);
    EXPECT_TRUE(qelKeyObjIsLive(bobSelf));
    EXPECT_FALSE(qelKeyDBIsChanged(source_));

    // Alice has three user IDs: two can go, the last cannot.
    ASSERT_EQ(liveChildren(alice, QELObjectType_UserID).size(), 3u);
    std::vector<QELKeyObject *> uids = {userID(alice, "work"), userID(alice, "old"),
                                        userID(alice, "<alice@example.org>")};
    const int before = liveObjects(source_);
    const int underFirst = 1 + int(liveChildren(uids[0], QELObjectType_Signature).size());
    EXPECT_EQ(qelKeyDBRemoveObject(source_, uids[0]), QELError_NoErr);
    EXPECT_EQ(liveObjects(source_), before - underFirst); // its signatures went with it
    EXPECT_TRUE(qelKeyDBIsChanged(source_));
    EXPECT_EQ(qelKeyDBRemoveObject(source_, uids[1]), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRemoveObject(source_, uids[2]), QELError_BadParams);
    EXPECT_EQ(qelKeyDBRemoveObject(source_, uids[0]), QELError_BadParams); // no longer live

    // One of several self-certifications can go; a certification by another
    // key can always go.
    std::vector<QELKeyObject *> sigs = liveChildren(uids[2], QELObjectType_Signature);
    QELKeyObject *self = nullptr, *other = nullptr;
    for (QELKeyObject *s : sigs)
        (qelKeyObjSigInfo(s)->signer == alice ? self : other) = s;
    ASSERT_NE(self, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(qelKeyDBRemoveObject(source_, other), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRemoveObject(source_, self), QELError_NoErr);
}

TEST_F(KeyDBChange, AddingSetsCopiesObjectsOnceAndReportsThem)
{
    QELKeySet *all = nullptr;
    // Into an empty database: the result holds every key.
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(source_), target_, &all), QELError_NoErr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(liveObjects(target_), liveObjects(source_));
    EXPECT_EQ(qelKeySetCountInternal(all), 3u);
    for (QELKeyObject *k : liveKeys(target_))
        EXPECT_TRUE(qelKeySetHas(k, all));
    qelKeySetReleaseInternal(all, false);
    // Signers resolve inside the new database.
    QELKeyObject *alice = keyWith(target_, "alice@example.org");
    QELKeyObject *bob = keyWith(target_, "bob@");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);
    for (QELKeyObject *s : liveChildren(userID(alice, "<alice@example.org>"), QELObjectType_Signature)) {
        QELKeyObject *signer = qelKeyObjSigInfo(s)->signer;
        ASSERT_NE(signer, nullptr);
        EXPECT_EQ(qelKeyObjKeyDB(signer), target_);
    }

    // The same again changes nothing; the result holds what was "added".
    const int count = liveObjects(target_);
    QELKeySet *again = nullptr;
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(source_), target_, &again), QELError_NoErr);
    EXPECT_EQ(liveObjects(target_), count);
    ASSERT_NE(again, nullptr);
    qelKeySetReleaseInternal(again, false);

    // One signature whose key and user ID are there already: only the
    // signature is new.
    QELKeyObject *srcAlice = keyWith(source_, "alice@example.org");
    QELKeyObject *srcUID = userID(srcAlice, "<alice@example.org>");
    QELKeyObject *srcSig = liveChildren(srcUID, QELObjectType_Signature).back();
    QELKeyObject *tgtUID = userID(alice, "<alice@example.org>");
    QELKeyObject *tgtSig = liveChildren(tgtUID, QELObjectType_Signature).back();
    ASSERT_EQ(qelKeyDBRemoveObjectLocal(target_, tgtSig), QELError_NoErr);
    EXPECT_EQ(liveObjects(target_), count - 1);
    QELKeyObject *key = nullptr;
    ASSERT_EQ(qelKeyDBAddObject(srcSig, target_, &key), QELError_NoErr);
    EXPECT_EQ(key, alice);
    EXPECT_EQ(liveObjects(target_), count);
    EXPECT_TRUE(qelKeyObjIsLive(tgtSig)); // the deleted copy revived, not duplicated

    // A single copy returns the copy of the object itself.
    QELKeyObject *copy = nullptr;
    ASSERT_EQ(qelKeyDBCopyObject(target_, srcUID, &copy), QELError_NoErr);
    EXPECT_EQ(copy, tgtUID);

    EXPECT_EQ(qelKeyDBAddKeySet(nullptr, target_, &again), QELError_BadParams);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(qelKeyDBAddObject(srcSig, nullptr, &key), QELError_BadParams);
    EXPECT_EQ(key, nullptr);
}

// Handing every key of a database to an empty one copies nothing: the keys
// change hands whole, stand as a copy would, and outlive the database they
// came from; into a database that holds keys they are copied as a set is.
TEST_F(KeyDBChange, KeysMovedIntoAnEmptyDatabaseChangeHandsWhole)
{
    QELKeySet *all = nullptr;
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(source_), target_, &all), QELError_NoErr);
    qelKeySetReleaseInternal(all, false);
    const auto copied = ringBytes(target_);
    const std::uint32_t pooled = source_->objectPool.total;

    QELKeyDB *moved = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemoryLocal(ctx, &moved), QELError_NoErr);
    QELKeyObject *first = liveKeys(source_).front();
    ASSERT_EQ(qelKeyDBMoveKeys(source_, moved), QELError_NoErr);
    EXPECT_EQ(moved->objectPool.total, pooled) << "nothing copied";
    EXPECT_TRUE(liveKeys(source_).empty());
    EXPECT_EQ(qelKeyObjKeyDB(first), moved);
    EXPECT_TRUE(qelKeyDBIsChanged(moved));
    ASSERT_EQ(qelKeyDBRelease(source_), QELError_NoErr);
    source_ = nullptr;
    EXPECT_EQ(ringBytes(moved), copied);
    // Found by key ID, in the root set, handles good.
    for (QELKeyObject *k : liveKeys(moved)) {
        QELKeyID id{};
        qelKeyObjGetKeyID(k, nullptr, &id);
        QELKeyObject *found = nullptr;
        ASSERT_EQ(qelKeyDBFindKeyByIDLocal(moved, &id, false, false, &found), QELError_NoErr);
        EXPECT_EQ(found, k);
        EXPECT_TRUE(qelKeySetHas(k, qelKeyDBRootSet(moved)));
        EXPECT_EQ(qelKeyObjCheckHandle(k), QELError_NoErr);
    }

    // A database that holds keys already takes a copy; the source keeps its keys.
    const int before = liveObjects(target_);
    ASSERT_EQ(qelKeyDBMoveKeys(moved, target_), QELError_NoErr);
    EXPECT_EQ(liveObjects(target_), before);
    EXPECT_EQ(ringBytes(moved), copied);
    EXPECT_EQ(qelKeyDBMoveKeys(moved, moved), QELError_BadParams);
    EXPECT_EQ(qelKeyDBRelease(moved), QELError_NoErr);
}

// An import database whose caller still holds a set on it keeps its keys:
// they are copied. Once nothing holds it, its keys move whole into an empty
// ring opened for writing, which commits them as it would have committed a
// copy; the released source is a handle like any other released one.
TEST_F(KeyDBChange, KeysMoveIntoAnEmptyRingOnlyWhenNothingHoldsTheirDatabase)
{
    QELKeyObject *first = liveKeys(source_).front();
    QELKeySet *held = nullptr;
    ASSERT_EQ(qelEnumeratedSetFromObject(first, &held), QELError_NoErr);
    ASSERT_EQ(qelKeyDBMoveKeys(source_, target_), QELError_NoErr);
    EXPECT_EQ(qelKeyObjKeyDB(first), source_) << "held: copied";
    EXPECT_TRUE(qelKeySetHas(first, held));
    EXPECT_EQ(qelKeyObjCheckHandle(first), QELError_NoErr);
    const auto copied = ringBytes(target_);
    EXPECT_EQ(ringBytes(source_), copied);
    qelKeySetReleaseInternal(held, false);

    qeltest::TempDir dir;
    QELFileSpec *spec = nullptr;
    ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (dir / "pub.gpg").c_str(), &spec), QELError_NoErr);
    QELKeyDB *ring = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, spec, nullptr, &ring),
              QELError_NoErr);
    const std::uint32_t pooled = source_->objectPool.total;
    ASSERT_EQ(qelKeyDBMoveKeys(source_, ring), QELError_NoErr);
    EXPECT_EQ(ring->objectPool.total, pooled) << "nothing copied";
    EXPECT_EQ(qelKeyObjKeyDB(first), ring);
    EXPECT_TRUE(liveKeys(source_).empty());
    QELKeyDB *released = source_;
    ASSERT_EQ(qelKeyDBRelease(source_), QELError_NoErr);
    source_ = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(qelKeyDBCountKeys(released, &count), QELError_BadParams);
    EXPECT_EQ(qelKeyDBGetRootSet(released), nullptr);
    EXPECT_EQ(qelKeyObjCheckHandle(first), QELError_NoErr);
    QELKeySet *again = nullptr;
    ASSERT_EQ(qelEnumeratedSetFromObject(first, &again), QELError_NoErr);
    EXPECT_EQ(qelKeySetKeyDB(again), ring);
    qelKeySetReleaseInternal(again, false);
    ASSERT_EQ(qelKeyDBCommit(ring), QELError_NoErr);
    ASSERT_EQ(qelKeyDBRelease(ring), QELError_NoErr);

    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, spec, nullptr, &ring), QELError_NoErr);
    EXPECT_EQ(ringBytes(ring), copied);
    EXPECT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
    static_cast<void>(qelFileSpecFree(spec));
}

TEST_F(KeyDBChange, ObjectIDsAreSortedAndComeBack)
{
    std::uint64_t *ids = nullptr;
    std::size_t bytes = 0;
    ASSERT_EQ(qelKeySetToObjectIDs(qelKeyDBRootSet(source_), &ids, &bytes), QELError_NoErr);
    ASSERT_EQ(bytes, 3u * 8);
    for (std::size_t i = 1; i < bytes / 8; ++i) {
        QELKeyID a{}, b{};
        qelKeyObjGetKeyID(reinterpret_cast<QELKeyObject *>(ids[i - 1]), nullptr, &a);
        qelKeyObjGetKeyID(reinterpret_cast<QELKeyObject *>(ids[i]), nullptr, &b);
        EXPECT_LT(qelKeyIDCompareInternal(a, b), 0);
    }
    // Back to a set: whole keys; an ID the database does not hold is passed over.
    std::vector<std::uint64_t> some(ids, ids + 2);
    some.push_back(0x1234);
    QELKeySet *set = nullptr;
    ASSERT_EQ(qelKeySetBuildFromObjectIDs(source_, some.data(), some.size() * 8, &set), QELError_NoErr);
    EXPECT_EQ(qelKeySetCountInternal(set), 2u);
    EXPECT_TRUE(qelKeySetWholeKeys(set));
    EXPECT_TRUE(qelKeySetHas(reinterpret_cast<QELKeyObject *>(ids[0]), set));
    qelKeySetReleaseInternal(set, false);
    ASSERT_EQ(qelKeySetFromObjectIDs(source_, ids, bytes, &set), QELError_NoErr); // frees ids
    EXPECT_EQ(qelKeySetCountInternal(set), 3u);
    qelKeySetReleaseInternal(set, false);

    // A set of one user ID is not whole keys.
    QELKeySet *one = nullptr;
    QELKeyObject *alice = keyWith(source_, "alice@example.org");
    ASSERT_EQ(qelEnumeratedSetFromSingle(userID(alice, "work"), &one), QELError_NoErr);
    EXPECT_FALSE(qelKeySetWholeKeys(one));
    EXPECT_TRUE(qelKeySetWholeKeys(nullptr));
    qelKeySetReleaseInternal(one, false);

    ASSERT_EQ(qelKeySetToObjectIDs(nullptr, &ids, &bytes), QELError_NoErr);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(KeyDBChange, NotificationsReachEveryPendingContext)
{
    QELContext *second = nullptr;
    ASSERT_EQ(qelContextNew(QELSDKVersion, &second), QELError_NoErr);
    qelKeyDBNoteRemoteChange();
    qelKeyDBNoteRemoteChange(); // a second notice before delivery counts once
    EXPECT_EQ(qelContextGetPendingNotify(ctx), 1);
    EXPECT_EQ(qelContextGetPendingNotify(second), 1);
    // The newest context was already served: the older one is still reached.
    qelContextSetPendingNotify(second, 0);
    qelKeyDBApplyRemoteChanges();
    EXPECT_EQ(qelContextGetPendingNotify(ctx), 0);
    EXPECT_EQ(qelContextFree(second), QELError_NoErr);

    std::uint8_t changed = 7;
    EXPECT_EQ(qelKeyDBRefresh(source_, &changed), QELError_BadParams); // not a mirrored database
    EXPECT_EQ(changed, 0);
}

// A key whose signing subkey (or the key itself) certified another key's
// user ID, taken out of rings that hold a version 3 key made to the
// signer's key ID (brought before the removal or after it), or no key of
// that ID: the certification reads at once as a fresh open of what is left
// reads it (filed under the key of its ID that is held, not checked; or its
// signer not held, not checked), before and after a check of both, and
// after a commit and an open of the rings; and so does the validity of the
// user ID certified, which rested on the key's certification (the key taken
// out was axiomatic). No version 3 key has an even key ID (its ID is the low
// 64 bits of an RSA modulus, which is odd): where the signer's ID is even,
// the packet made to it is refused as a key, held as read and of no key
// ID, and takes nothing the signer made.
class SubkeySignerTakenOut : public RingDirTest {
protected:
    // Where each certification the ID made stands: its signer held, a
    // version 3 key, and what a check of it found.
    static std::vector<std::string> standingOfID(QELKeyDB *db, const std::uint8_t id[8], bool checks = true)
    {
        std::vector<std::string> lines;
        for (QELKeyObject *k : liveKeys(db))
            for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
                for (QELKeyObject *sig : liveChildren(u, QELObjectType_Signature)) {
                    QELKeyID by{};
                    // (Bob's user IDs: the key's own self-certifications
                    // are not asked.)
                    if (userIDText(u).find("bob@example.org") == std::string::npos ||
                        qelSigGetSignerID(sig, &by) != QELError_NoErr || std::memcmp(by.bytes, id, 8) != 0)
                        continue;
                    std::int32_t validity = -1;
                    if (checks) {
                        EXPECT_EQ(qelKeyObjGetNumberProperty(u, QELProperty_UserIDValidity, &validity), QELError_NoErr);
                    }
                    QELKeyObject *signer = qelSigSigner(sig);
                    const bool held = signer != nullptr && qelKeyObjIsLive(signer);
                    lines.push_back(userIDText(u) + ": signer held " + std::to_string(held) + " v3 " +
                                    std::to_string(held && qelKeyObjIsV3(signer)) +
                                    (checks ? " checked " + std::to_string(qelSigIsChecked(sig)) + " valid " +
                                                  std::to_string(qelSigIsValid(sig)) + " its validity " +
                                                  std::to_string(validity)
                                            : std::string()));
                }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    void add(QELKeyDB *into, const std::vector<std::uint8_t> &bytes)
    {
        QELKeyDB *brought = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &brought), QELError_NoErr);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(brought), into, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(brought), QELError_NoErr);
    }
};

TEST_F(SubkeySignerTakenOut, WhatTheSubkeyCertifiedReadsAsAFreshOpenOfWhatIsLeft)
{
    // Alice's secret key, with its signing subkey, and Bob's block.
    // Alice's secret key, with its signing subkey, Bob's block, and a
    // secret key of an odd key ID (the key-use fixtures' "Two Subkeys").
    std::vector<std::uint8_t> ring = readFile(dataPath("keysig-secret.gpg"));
    {
        QELKeyDB *source = openOwned(readFile(dataPath("keysig.gpg")));
        ASSERT_NE(source, nullptr);
        QELKeyObject *bob = keyWithUserID(source, "bob@example.org");
        ASSERT_NE(bob, nullptr);
        const std::vector<std::uint8_t> block = keyBlocksBytes({bob}, true);
        ring.insert(ring.end(), block.begin(), block.end());
        QELKeyDB *odd = openOwned(readFile(dataPath("keyuse_secret.gpg")));
        ASSERT_NE(odd, nullptr);
        QELKeyObject *two = keyWithUserID(odd, "two@example.org");
        ASSERT_NE(two, nullptr);
        const std::vector<std::uint8_t> twoBlock = keyBlocksBytes({two});
        ring.insert(ring.end(), twoBlock.begin(), twoBlock.end());
    }
    int files = 0;
    enum class Stranger { First, AfterTheRemoval, Never };
    enum class Signer { AlicesSubkey, Alice, Two };
    for (const Signer by : {Signer::AlicesSubkey, Signer::Alice, Signer::Two})
    for (const Stranger when : {Stranger::First, Stranger::AfterTheRemoval, Stranger::Never}) {
        const bool bySubkey = by == Signer::AlicesSubkey;
        SCOPED_TRACE(bySubkey ? "Alice's signing subkey signs (an odd key ID)"
                     : by == Signer::Alice ? "Alice's key itself signs (an even key ID)"
                                           : "the key itself signs (an odd key ID)");
        SCOPED_TRACE(when == Stranger::First ? "the stranger first"
                     : when == Stranger::AfterTheRemoval ? "the removal first" : "no key of the ID left");
        const std::string name = "ring" + std::to_string(++files);
        QELFileSpec *pub = spec(name + ".pkr", ring), *sec = spec(name + ".skr", {});
        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), QELError_NoErr);
        QELKeyObject *alice = keyWithUserID(db, "alice@example.org");
        QELKeyObject *bob = keyWithUserID(db, "bob@example.org");
        ASSERT_TRUE(alice != nullptr && bob != nullptr);
        // The signing subkey (keysig.colons), or the key.
        QELKeyObject *signing = bySubkey            ? keyOrSubKeyByID(db, "C590B6E1B702C835")
                                : by == Signer::Alice ? alice
                                                      : keyWithUserID(db, "two@example.org");
        ASSERT_NE(signing, nullptr);
        QELKeyObject *owner = qelKeyObjTopKey(signing);
        std::uint8_t id[8];
        std::memcpy(id, qelKeyObjKeyInfo(signing)->keyID, 8);
        const bool even = (id[7] & 1) == 0;
        ASSERT_EQ(even, by == Signer::Alice);
        QELKeyObject *bobUID = liveChildren(bob, QELObjectType_UserID).at(0);
        QELSigSpec *certification =
            qelSigSpecNew(qelContextGetSettings(ctx), signing, qel::packet::octet(qel::packet::SigType::GenericCertification));
        ASSERT_NE(certification, nullptr);
        ASSERT_EQ(qelSigSpecApply(certification, bobUID), QELError_NoErr);
        ASSERT_EQ(qelKeySetAxiomatic(owner, 1, qelOptionLastOption(ctx)), QELError_NoErr);
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 0, nullptr, nullptr), QELError_NoErr);
        const std::vector<std::string> made = standingOfID(db, id);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_NE(made[0].find("signer held 1 v3 0 checked 1 valid 1 its validity "), std::string::npos) << made[0];
        // What the validity of Bob's user ID reads in a standing (it rests
        // on Alice's certification).
        const auto bobsValidity = [](const std::string &line) {
            return std::stoi(line.substr(line.rfind(' ') + 1));
        };
        // (Only a certification by the key itself counts in the web.)
        const int validityMade = bobsValidity(made[0]);
        if (!bySubkey) {
            ASSERT_GT(validityMade, 1);
        }

        const std::vector<std::uint8_t> stranger = even ? versionThreeKeyEndingIn(id, "Stranger <stranger@example.org>")
                                                        : versionThreeKeyOfID(id, "Stranger <stranger@example.org>");
        if (when == Stranger::First) {
            ASSERT_NO_FATAL_FAILURE(add(db, stranger));
        }
        ASSERT_EQ(qelKeyObjRemove(owner), QELError_NoErr);
        if (when == Stranger::AfterTheRemoval) {
            ASSERT_NO_FATAL_FAILURE(add(db, stranger));
        }
        // Where the stranger came it is held, a key of the signer's ID or
        // (the ID even) a packet kept as read, of no key ID.
        const auto strangers = [&](QELKeyDB *in) {
            std::string out;
            for (QELKeyObject *k : liveKeys(in))
                for (QELKeyObject *u = k->firstChild; u != nullptr; u = u->next)
                    if (qelKeyObjIsLive(u) && qelKeyObjType(u) == QELObjectType_UserID &&
                        userIDText(u).find("stranger@example.org") != std::string::npos)
                        out += (qelKeyObjIsOpaque(k) ? "kept as read, ID " : "a key, ID ") + keyIDHex(k) +
                               (qelKeyObjIsV3(k) ? ", version 3" : "") + ";";
            return out;
        };
        const std::string strangerHeld = when == Stranger::Never ? ""
                                         : even ? "kept as read, ID 0000000000000000;"
                                                : "a key, ID " + keyIDHex(signing) + ", version 3;";
        EXPECT_EQ(strangers(db), strangerHeld);
        // (What a check of the rings found before they were written stands
        // in them: `checked` asks for it to be read only at once.)
        const auto expectAsFresh = [&](QELKeyDB *in, const std::string &label, bool checked) {
            SCOPED_TRACE(label);
            QELKeyDB *fresh = openOwned(ringBytes(in));
            ASSERT_NE(fresh, nullptr);
            const std::vector<std::string> left = standingOfID(in, id, checked);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left, standingOfID(fresh, id, checked));
            EXPECT_NE(left[0].find(when == Stranger::Never || even ? "signer held 0" : "signer held 1 v3 1"),
                      std::string::npos)
                << left[0];
            EXPECT_EQ(strangers(in), strangerHeld);
            EXPECT_EQ(strangers(fresh), strangerHeld);
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(in), nullptr, 0, nullptr, nullptr), QELError_NoErr);
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(fresh), nullptr, 0, nullptr, nullptr), QELError_NoErr);
            EXPECT_EQ(standingOfID(in, id), standingOfID(fresh, id)) << "after a check";
            if (!bySubkey) {
                EXPECT_LT(bobsValidity(standingOfID(in, id)[0]), validityMade);
            }
            EXPECT_NE(standingOfID(in, id)[0].find("valid 0"), std::string::npos);
        };
        ASSERT_NO_FATAL_FAILURE(expectAsFresh(db, "at once", true));
        ASSERT_EQ(qelKeyDBCommit(db), QELError_NoErr);
        ASSERT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), QELError_NoErr);
        ASSERT_NO_FATAL_FAILURE(expectAsFresh(db, "committed and opened again", false));
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    }
}

} // namespace
