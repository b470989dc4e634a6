// Trust propagation over key databases: the public entry, refresh, trust
// signatures, path search and the validity each user ID ends with. The web
// is made by GnuPG (data/make_trust_web.sh), which also lists its own
// validity of every user ID as an oracle.
#include "keys_fixture.h"

#include "qelDecode.h"
#include "qelEnumeratedSet.h"
#include "qelFIPS.h"
#include "qelKeyDBChange.h"
#include "qelKeyBuildInternal.h"
#include "qelKeyFilter.h"
#include "qelKeyIter.h"
#include "qelKeyList.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySetInternal.h"
#include "qelKeySig.h"
#include "qelKeySigInternal.h"
#include "qelRegexInternal.h"
#include "qelSettingsInternal.h"
#include "qelTestHooks.h"
#include "qelTestRingPackets.h"
#include "qelTimeDate.h"
#include "qelTrustProp.h"
#include "qelTrustPropInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utime.h>
#include <vector>

namespace {

using namespace keystest;

// The fixture's faked clock started here; every key and signature was made
// within the following hour.
constexpr std::uint32_t kWebTime = 1700000000;
std::uint32_t g_now = 0;
std::uint32_t testClock() { return g_now; }

class TrustPropagation : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        g_now = kWebTime + 3600;
        qelTrustSetClockForTesting(testClock);
    }
    void TearDown() override
    {
        qelTrustSetClockForTesting(nullptr);
        ContextTest::TearDown();
    }

    // Opens the web with Alice axiomatic and the owner trust the fixture
    // script gave GnuPG; every signature checked and trust propagated.
    QELKeyDB *openWeb(bool aliceAxiomatic = true)
    {
        QELKeyDB *db = openOwned(readFile(dataPath("trustweb.gpg")));
        if (db == nullptr)
            return nullptr;
        giveWebTrust(db, aliceAxiomatic);
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 1, nullptr, nullptr), QELError_NoErr);
        return db;
    }
    // The owner trust of the fixture script, and Alice axiomatic.
    void giveWebTrust(QELKeyDB *db, bool aliceAxiomatic = true)
    {
        const QELSettings *settings = qelContextGetSettings(ctx);
        for (QELKeyObject *k : liveKeys(db)) {
            const std::string n = name(k);
            std::uint32_t level = 0; // undefined
            if (n == "Carol" || n == "Dave" || (n.size() == 2 && n[0] == 'M'))
                level = 5;
            else if (n == "I1" || n == "I2" || n == "I3" || n == "I4" || n == "Xena")
                level = 6;
            for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(settings, level);
            if (n == "Alice" && aliceAxiomatic)
                qelKeyObjSetAxiomatic(k);
        }
    }

    static std::string name(QELKeyObject *key) { return nameOf(key); }
    static QELKeyObject *keyNamed(QELKeyDB *db, const std::string &n) { return keyNamedIn(db, n); }

    static QELUserIDInfo *uidOf(QELKeyDB *db, const std::string &n)
    {
        QELKeyObject *k = keyNamed(db, n);
        return k ? qelKeyObjUserIDInfo(liveChildren(k, QELObjectType_UserID).front()) : nullptr;
    }

    // The trust signature on the key's first user ID.
    static QELKeyObject *trustSigOn(QELKeyDB *db, const std::string &n)
    {
        QELKeyObject *uid = liveChildren(keyNamed(db, n), QELObjectType_UserID).front();
        for (QELKeyObject *s : liveChildren(uid, QELObjectType_Signature))
            if (qelKeyObjSigInfo(s)->trustDepth != 0)
                return s;
        return nullptr;
    }

    void setInt(std::int32_t id, std::int32_t value)
    {
        ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(ctx), id, value, QELSettingPriority_Job), QELError_NoErr);
    }

    // Propagation again over the whole database at the test clock.
    static void propagate(QELKeyDB *db)
    {
        ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(db), nullptr), QELError_NoErr);
    }
};

TEST_F(TrustPropagation, PublicEntryChecksItsHandles)
{
    QELKeyDB *db = openOwned(readFile(dataPath("keyuse.gpg")));
    ASSERT_NE(db, nullptr);
    QELKeySet *root = qelKeyDBRootSet(db);
    EXPECT_EQ(qelKeySetPropagateTrust(nullptr, nullptr), QELError_BadParams);
    EXPECT_EQ(qelKeySetPropagateTrust(reinterpret_cast<QELKeySet *>(db), nullptr), QELError_BadParams);
    EXPECT_EQ(qelKeySetPropagateTrust(root, reinterpret_cast<QELKeyDB *>(root)), QELError_BadParams);
    EXPECT_EQ(qelKeySetPropagateTrust(root, nullptr), QELError_NoErr);
    // The set's own database as the second one counts as none.
    EXPECT_EQ(qelKeySetPropagateTrust(root, db), QELError_NoErr);
}

// GnuPG's validity letter for every user ID of the web.
std::map<std::string, char> gnupgValidity()
{
    std::map<std::string, char> out;
    for (const auto &f : colons("trustweb.colons"))
        if (f.size() > 9 && f[0] == "uid")
            out[f[9].substr(0, f[9].find(" <"))] = f[1].empty() ? '-' : f[1][0];
    return out;
}

TEST_F(TrustPropagation, WebValidityAgreesWithTheScaleAndWithGnuPG)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    // Validity byte and name trust with the default settings (threshold 120,
    // marginals 2, completes 1, depth 4), and GnuPG's letter for the same
    // user ID under the same settings.
    struct Row {
        const char *name;
        std::uint8_t validity;
        std::uint8_t nameTrust;
        char gnupg;
        const char *why;
    } const rows[] = {
        {"Alice", 255, 3, 'u', "axiomatic"},
        {"Bob", 255, 3, 'f', "certified by the axiomatic key"},
        {"Carol", 255, 3, 'f', "certified by the axiomatic key"},
        {"Eve", 120, 3, 'f', "two marginal introducers: 2 x 3840"},
        {"Frank", 60, 2, 'm', "one marginal introducer: 3840"},
        {"Gina", 0, 1, '-', "no path: level 2"},
        {"I1", 255, 3, 'f', "direct"},
        {"I2", 120, 3, 'f', "one complete introducer: 0.999"},
        {"I3", 107, 3, 'f', "two in a row: 0.999^2"},
        {"I4", 100, 3, 'f', "three in a row: 0.999^3"},
        {"I5", 0, 1, '-', "four introducers exceed the certification depth"},
        {"Trent", 255, 3, 'f', "trust signature by the axiomatic key"},
        {"Ivan", 120, 3, 'f', "certified by Trent, trusted through Alice's trust signature"},
        {"Ivy", 107, 3, 'f', "Ivan's trust came down from Trent's trust signature"},
        {"Nia", 120, 3, 'f', "certified (locally) by Trent"},
        // GnuPG honours a local signature by any key of its own ring.
        {"Nick", 0, 1, 'f', "Trent's local trust signature is not his own to give"},
        {"Rex", 255, 3, 'f', "direct"},
        {"Jo", 120, 3, 'f', "Rex's restriction covers example.com"},
        {"Ko", 0, 1, '-', "Rex's restriction does not cover other.net"},
        {"Xena", 255, 3, 'f', "direct"},
        {"Yuri", 120, 3, 'f', "Xena is not yet expired"},
        {"Zed", 252, 3, 'f', "many marginal paths: the scale's top"},
        {"M1", 255, 3, 'f', "direct, and through the other marginal introducers"},
        {"Rita", 0, 1, 'r', "a revoked key has no valid user ID"},
        {"Sam", 0, 1, '-', "a revoked introducer lends no trust"},
        {"Cy1", 0, 1, '-', "a ring of certifications far from any axiomatic key"},
    };
    const auto oracle = gnupgValidity();
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + ": " + r.why);
        QELUserIDInfo *u = uidOf(db, r.name);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->validity, r.validity);
        EXPECT_EQ(u->nameTrust & 3, r.nameTrust);
        EXPECT_EQ(oracle.at(r.name), r.gnupg);
    }
    // A revoked key is marked so, at level 2, no longer axiomatic.
    EXPECT_EQ(qelKeyObjKeyInfo(keyNamed(db, "Rita"))->trust, 0x12);
    // Confidence follows validity (x 64), certainty for 255.
    EXPECT_EQ(uidOf(db, "Frank")->confidence, 60 * 64);
    EXPECT_EQ(uidOf(db, "Bob")->confidence, 0xFFFF);
    // The signer's owner-trust level goes into the low bits of its
    // signatures' state: Alice's certification of Bob says 7.
    QELKeyObject *bobUID = liveChildren(keyNamed(db, "Bob"), QELObjectType_UserID).front();
    for (QELKeyObject *s : liveChildren(bobUID, QELObjectType_Signature)) {
        if (qelSigSigner(s) == keyNamed(db, "Alice")) {
            EXPECT_EQ(qelKeyObjSigInfo(s)->state & 7, 7);
        }
    }
}

TEST_F(TrustPropagation, CertificationDepthAndThresholdsComeFromTheSettings)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    setInt(QELSetting_CertDepth, 5);
    propagate(db);
    EXPECT_GT(uidOf(db, "I5")->validity, 0) << "four introducers are within depth 5";
    setInt(QELSetting_CertDepth, 2);
    propagate(db);
    EXPECT_EQ(uidOf(db, "I2")->validity, 120);
    EXPECT_EQ(uidOf(db, "I3")->validity, 0) << "two introducers exceed depth 2";
    setInt(QELSetting_CertDepth, 4);
    // Three marginals needed: one marginal introducer is worth 40.
    setInt(QELSetting_MarginalsNeeded, 3);
    for (QELKeyObject *k : liveKeys(db))
        if (name(k) == "Carol" || name(k) == "Dave")
            for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(qelContextGetSettings(ctx), 5);
    propagate(db);
    EXPECT_EQ(uidOf(db, "Frank")->validity, 40);
    EXPECT_EQ(uidOf(db, "Eve")->validity, 80);
}

TEST_F(TrustPropagation, WithoutAnAxiomaticKeyNothingIsValid)
{
    QELKeyDB *db = openWeb(false);
    ASSERT_NE(db, nullptr);
    for (const char *n : {"Alice", "Bob", "Eve", "Jo"})
        EXPECT_EQ(uidOf(db, n)->validity, 0) << n;
    // An axiomatic mark on a key without a secret part is dropped.
    QELKeyObject *bob = keyNamed(db, "Bob");
    qelKeyObjKeyInfo(bob)->trust |= 0x87;
    propagate(db);
    EXPECT_EQ(qelKeyObjKeyInfo(bob)->trust, 0x02);
    EXPECT_EQ(uidOf(db, "Bob")->validity, 0);
    // No path can end anywhere, so no search walks the web.
    EXPECT_EQ(qelTrustLastSearchFigures().steps, 0u);
}

TEST_F(TrustPropagation, AxiomaticKeysOfASecondDatabaseStartPaths)
{
    QELKeyDB *mine = openWeb();
    QELKeyDB *db = openWeb(false);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBRootSet(db), mine), QELError_NoErr);
    // Signatures by Alice here count through Alice there, and a user ID
    // keeps the greater validity its twin has there.
    EXPECT_EQ(uidOf(db, "Bob")->validity, 255);
    EXPECT_EQ(uidOf(db, "Frank")->validity, 60);
    EXPECT_EQ(uidOf(db, "Alice")->validity, 255);
}

using Bytes = std::vector<std::uint8_t>;

// The trust web in pieces: the ring without Rita's key revocation, the
// revocation alone, Rita's block with it and without, and Sam's block.
struct WebPieces {
    Bytes withoutRevocation, revocation, ritaRevoked, rita, sam;
};

WebPieces webPieces()
{
    WebPieces out;
    std::vector<std::vector<Bytes>> blocks;
    for (const Bytes &p : packetsOf(readFile(dataPath("trustweb.gpg")))) {
        const int tag = p[0] & 0x40 ? p[0] & 0x3F : (p[0] >> 2) & 0xF;
        if (tag == 5 || tag == 6 || blocks.empty())
            blocks.emplace_back();
        blocks.back().push_back(p);
    }
    const auto join = [](const std::vector<Bytes> &packets) {
        Bytes b;
        for (const Bytes &p : packets)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    for (const std::vector<Bytes> &block : blocks) {
        const Bytes whole = join(block);
        const std::string text(whole.begin(), whole.end());
        std::vector<Bytes> kept;
        for (const Bytes &p : block) {
            const std::size_t h = qel::packet::qelPacketHeaderSize(p.data(), p.size());
            const bool revocation = (p[0] & 0x40 ? p[0] & 0x3F : (p[0] >> 2) & 0xF) == 2 && p.size() > h + 1 &&
                                    p[h] == 4 && p[h + 1] == 0x20;
            if (revocation && text.find("<rita@example.org>") != std::string::npos)
                out.revocation = p;
            else
                kept.push_back(p);
        }
        const Bytes without = join(kept);
        out.withoutRevocation.insert(out.withoutRevocation.end(), without.begin(), without.end());
        if (text.find("<rita@example.org>") != std::string::npos) {
            out.rita = without;
            out.ritaRevoked = whole;
        }
        if (text.find("<sam@example.org>") != std::string::npos)
            out.sam = whole;
    }
    return out;
}

// What a propagation or check may write into a database's keys, read
// without asking it anything (a property would bring stale trust up to
// date).
std::string trustState(QELKeyDB *db)
{
    std::ostringstream out;
    for (QELKeyObject *k : liveKeys(db)) {
        const QELKeyInfo *ki = qelKeyObjKeyInfo(k);
        out << "key " << int(ki->trust) << " " << int(ki->trustSigTrust) << " " << (ki->regex != nullptr) << " "
            << ki->infoFlags << " " << ki->validitySeconds << "\n";
        for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID)) {
            const QELUserIDInfo *ui = qelKeyObjUserIDInfo(u);
            out << " uid " << int(ui->validity) << " " << int(ui->nameTrust) << " " << ui->confidence << "\n";
            for (QELKeyObject *sig : liveChildren(u, QELObjectType_Signature))
                out << "  sig " << int(qelKeyObjSigInfo(sig)->state) << "\n";
        }
        for (QELKeyObject *sig : liveChildren(k, QELObjectType_Signature))
            out << " sig " << int(qelKeyObjSigInfo(sig)->state) << "\n";
    }
    return out.str();
}

// The first line where the two differ, with its number ("" when none).
std::string firstDifference(const std::string &a, const std::string &b)
{
    std::istringstream x(a), y(b);
    std::string l, r;
    for (int line = 1;; ++line) {
        const bool more = static_cast<bool>(std::getline(x, l)), others = static_cast<bool>(std::getline(y, r));
        if (!more && !others)
            return "";
        if (!more || !others || l != r)
            return "line " + std::to_string(line) + ": " + (more ? l : "(end)") + " | " + (others ? r : "(end)");
    }
}

class TrustSecondDatabase : public TrustPropagation {
protected:
    // The web held in G, Rita trusted fully there, checked and settled.
    QELKeyDB *openG(const Bytes &ring)
    {
        QELKeyDB *g = openOwned(ring);
        if (g == nullptr)
            return nullptr;
        giveWebTrust(g);
        for (QELKeyObject *u : liveChildren(keyNamed(g, "Rita"), QELObjectType_UserID))
            qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(qelContextGetSettings(ctx), 6);
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(g), nullptr, 1, nullptr, nullptr), QELError_NoErr);
        return g;
    }
    void add(QELKeyDB *into, const Bytes &bytes)
    {
        QELKeyDB *brought = nullptr;
        ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &brought), QELError_NoErr);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(brought), into, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(brought), QELError_NoErr);
    }
    static QELKeyObject *ritasRevocation(QELKeyDB *g)
    {
        for (QELKeyObject *sig : liveChildren(keyNamed(g, "Rita"), QELObjectType_Signature))
            if (qelSigType(sig) == 0x20)
                return sig;
        return nullptr;
    }
    // D: Rita's and Sam's blocks, no owner trust of its own.
    QELKeyDB *openD(const WebPieces &web)
    {
        Bytes ring = web.rita;
        ring.insert(ring.end(), web.sam.begin(), web.sam.end());
        return openOwned(ring);
    }
    // The validity D's Sam gets by the entry beside G.
    std::int32_t samBeside(QELKeyDB *d, QELKeyDB *g, bool check)
    {
        const QELStatus s = check ? qelKeySigCheckKeySet(qelKeyDBRootSet(d), g, 1, nullptr, nullptr)
                                  : qelKeySetPropagateTrust(qelKeyDBRootSet(d), g);
        EXPECT_EQ(s, QELError_NoErr);
        std::int32_t validity = -1;
        EXPECT_EQ(qelKeyObjGetNumberProperty(keyNamed(d, "Sam"), QELProperty_Validity, &validity), QELError_NoErr);
        return validity;
    }
};

// A check or propagation beside a second database whose trust a step left
// stale reads it as its own readers would: brought up to date first (Rita's
// revocation arrived by a key block, alone, or in a decode run, or was
// taken out), never what it said before the step. And it writes nothing
// into it: the second database, brought up to date, reads the same after
// the check beside it as a fresh database of the same keys does.
TEST_F(TrustSecondDatabase, ACheckBesideItReadsItUpToDateAndWritesNothing)
{
    const WebPieces web = webPieces();
    ASSERT_FALSE(web.revocation.empty() || web.rita.empty() || web.sam.empty());
    const Bytes whole = readFile(dataPath("trustweb.gpg"));
    struct Road {
        const char *name;
        bool revokes;
        std::function<void(QELKeyDB *)> step;
    };
    const auto decode = [&](QELKeyDB *g, const Bytes &input) {
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, g),
                            qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                  QELError_NoErr);
    };
    const Road roads[] = {
        {"Rita's block with her revocation added", true, [&](QELKeyDB *g) { add(g, web.ritaRevoked); }},
        {"her revocation alone added", true, [&](QELKeyDB *g) { add(g, web.revocation); }},
        {"her revocation alone in a decode run", true, [&](QELKeyDB *g) { decode(g, web.revocation); }},
        {"her block with it in a decode run", true, [&](QELKeyDB *g) { decode(g, web.ritaRevoked); }},
        {"her revocation taken out", false,
         [&](QELKeyDB *g) { ASSERT_EQ(qelKeyObjRemove(ritasRevocation(g)), QELError_NoErr); }},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        for (const bool check : {true, false}) {
            SCOPED_TRACE(check ? "qelKeySigCheckKeySet" : "qelKeySetPropagateTrust");
            QELKeyDB *g = openG(road.revokes ? web.withoutRevocation : whole);
            ASSERT_NE(g, nullptr);
            ASSERT_EQ(ritasRevocation(g) != nullptr, !road.revokes);
            road.step(g);
            ASSERT_EQ(ritasRevocation(g) != nullptr, road.revokes);
            // Stale: nothing read G since the step.
            QELKeyDB *d = openD(web);
            ASSERT_NE(d, nullptr);
            const std::int32_t stale = samBeside(d, g, check);
            // The same beside G read first, and beside a fresh G of the same
            // keys.
            QELKeyDB *fresh = openG(road.revokes ? whole : web.withoutRevocation);
            ASSERT_NE(fresh, nullptr);
            std::int32_t ritaValidity = -1;
            ASSERT_EQ(qelKeyObjGetNumberProperty(keyNamed(g, "Rita"), QELProperty_Validity, &ritaValidity),
                      QELError_NoErr);
            EXPECT_EQ(stale, samBeside(openD(web), g, check));
            EXPECT_EQ(stale, samBeside(openD(web), fresh, check));
            if (road.revokes) {
                EXPECT_LE(stale, 1);
            } else {
                EXPECT_EQ(stale, 3);
            }
            // Nothing of the checks beside it stays in G (a revocation taken
            // out gives Rita the owner-trust level she had back, as a fresh
            // open reads it).
            EXPECT_EQ(firstDifference(trustState(g), trustState(fresh)), "");
            const std::string before = trustState(g);
            static_cast<void>(samBeside(d, g, check));
            EXPECT_EQ(firstDifference(trustState(g), before), "");
        }
    }
}

// Threads each check a database of their own beside one second database
// they share, which another thread steps between rounds (taking Rita's
// revocation in, and out again), leaving its trust stale for them: every
// thread finds what that database up to date says, whichever thread read it
// first; run under ThreadSanitizer too.
// What a check finds of a signature of the database a call reads beside
// another stays in that call's memory (the check overlay in force on its
// thread): the signature, its user ID and its key are left as they were,
// the call reads the verdict, and once it is done the database reads as
// before; the same check without the overlay finds the same verdict and
// writes it. The first and the last certification of the web read without
// trust packets (nothing checked).
TEST_F(TrustSecondDatabase, WhatACheckBesideItFindsStaysInTheCallsMemory)
{
    QELKeyDB *g = openOwned(readFile(dataPath("trustweb.gpg")));
    ASSERT_NE(g, nullptr);
    std::vector<QELKeyObject *> certifications;
    for (QELKeyObject *k : liveKeys(g))
        for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
            for (QELKeyObject *s : liveChildren(u, QELObjectType_Signature))
                if (qelSigSigner(s) != k && qelSigSignerKey(s) != nullptr)
                    certifications.push_back(s);
    ASSERT_GE(certifications.size(), 2u);
    for (QELKeyObject *s : {certifications.front(), certifications.back()}) {
        QELKeyObject *userID = static_cast<QELKeyObject *>(qelKeyObjParent(s));
        QELKeyObject *key = qelKeyObjTopKey(s);
        const std::uint8_t state = qelKeyObjSigInfo(s)->state, nameTrust = qelKeyObjUserIDInfo(userID)->nameTrust;
        const std::uint32_t expiration = qelKeyObjExpiration(key);
        ASSERT_FALSE(qelSigHasCheckState(s));
        bool verdict = false;
        {
            const QELCheckOverlay overlay(g);
            std::uint8_t found = 0, changed = 0, valid = 0;
            ASSERT_EQ(qelKeySigCheckOne(g, s, nullptr, false, false, &found, &changed, &valid, nullptr), QELError_NoErr);
            EXPECT_EQ(found, 1);
            EXPECT_TRUE(qelSigHasCheckState(s));
            EXPECT_EQ(qelSigIsValid(s), valid != 0);
            verdict = valid != 0;
            EXPECT_EQ(qelKeyObjSigInfo(s)->state, state);
            EXPECT_EQ(qelKeyObjUserIDInfo(userID)->nameTrust, nameTrust);
            EXPECT_EQ(qelKeyObjExpiration(key), expiration);
        }
        EXPECT_FALSE(qelSigHasCheckState(s));
        EXPECT_EQ(qelKeyObjSigInfo(s)->state, state);
        ASSERT_EQ(qelKeySigCheckOne(g, s, nullptr, false, false, nullptr, nullptr, nullptr, nullptr), QELError_NoErr);
        EXPECT_TRUE(qelSigHasCheckState(s));
        EXPECT_EQ(qelSigIsValid(s), verdict);
    }
}

TEST_F(TrustSecondDatabase, ThreadsCheckBesideOneSharedDatabaseAnotherThreadSteps)
{
    const WebPieces web = webPieces();
    QELKeyDB *g = openG(web.withoutRevocation);
    ASSERT_NE(g, nullptr);
    constexpr int kCheckers = 4, kRounds = 6;
    std::vector<QELKeyDB *> own;
    for (int i = 0; i < kCheckers; ++i) {
        own.push_back(openD(web));
        ASSERT_NE(own.back(), nullptr);
    }
    std::barrier rounds(kCheckers + 1);
    std::atomic<int> wrong{0};
    runTogether(kCheckers + 1, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            const bool revoked = round % 2 == 0;
            if (t == kCheckers) {
                // The step, while no thread reads G.
                if (revoked)
                    add(g, web.revocation);
                else if (qelKeyObjRemove(ritasRevocation(g)) != QELError_NoErr)
                    wrong.fetch_add(1);
            }
            rounds.arrive_and_wait();
            if (t != kCheckers) {
                const bool check = (t + round) % 2 == 0;
                const std::int32_t sam = samBeside(own[std::size_t(t)], g, check);
                if (revoked ? sam > 1 : sam != 3)
                    wrong.fetch_add(1);
            }
            rounds.arrive_and_wait();
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(TrustPropagation, ExpiryFollowsTheTrustClock)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    QELKeyObject *xena = keyNamed(db, "Xena");
    ASSERT_NE(xena, nullptr);
    const std::uint32_t created = qelKeyObjCreation(xena);
    ASSERT_EQ(qelKeyObjKeyInfo(xena)->validityDays, 1);
    struct {
        std::uint32_t at;
        bool expired;
        std::uint8_t yuri;
    } const rows[] = {{created + 86399, false, 120}, {created + 86400, true, 0}, {created + 86400 * 2, true, 0}};
    for (const auto &r : rows) {
        g_now = r.at;
        propagate(db);
        EXPECT_EQ((qelKeyObjKeyInfo(xena)->trust & 0x40) != 0, r.expired) << r.at - created;
        EXPECT_EQ(uidOf(db, "Yuri")->validity, r.yuri) << r.at - created;
        // An expired key keeps its own certification: only its word is gone.
        EXPECT_EQ(uidOf(db, "Xena")->validity, 255);
    }
    // Expiry is recomputed, not remembered: back before the end it is valid.
    g_now = created + 100;
    propagate(db);
    EXPECT_EQ(qelKeyObjKeyInfo(xena)->trust & 0x40, 0);
}

TEST_F(TrustPropagation, TrustSignaturesHandTrustDown)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    // The pass a database runs when it is opened leaves the trust and the
    // restriction in place until the next propagation.
    ASSERT_EQ(qelKeyDBApplyTrustSigs(db), QELError_NoErr);
    struct {
        const char *name;
        std::uint8_t trust;
        bool restricted;
    } const rows[] = {{"Trent", 120, false}, {"Ivan", 120, false}, {"Nia", 0, false},
                      {"Rex", 120, true},    {"Jo", 0, false},     {"Bob", 0, false}};
    for (const auto &r : rows) {
        QELKeyInfo *ki = qelKeyObjKeyInfo(keyNamed(db, r.name));
        EXPECT_EQ(ki->trustSigTrust, r.trust) << r.name;
        EXPECT_EQ(ki->regex != nullptr, r.restricted) << r.name;
    }
    // A pass with room for one application hands trust to one key at most.
    qelTrustSetTrustSigBudgetForTesting(1);
    ASSERT_EQ(qelKeyDBApplyTrustSigs(db), QELError_NoErr);
    qelTrustSetTrustSigBudgetForTesting(0);
    int trusted = 0;
    for (QELKeyObject *k : liveKeys(db))
        trusted += qelKeyObjKeyInfo(k)->trustSigTrust != 0;
    EXPECT_EQ(trusted, 1);
    ASSERT_EQ(qelKeyDBApplyTrustSigs(db), QELError_NoErr);
    // Rex's restriction is the compiled expression cached in Alice's trust
    // signature; it is compiled once.
    QELKeyObject *tsig = trustSigOn(db, "Rex");
    ASSERT_NE(tsig, nullptr);
    QELRegex *regex = qelSigRegex(tsig);
    ASSERT_NE(regex, nullptr);
    EXPECT_EQ(qelSigRegex(tsig), regex);
    EXPECT_EQ(qelKeyObjKeyInfo(keyNamed(db, "Rex"))->regex, regex);
    // A propagation drops every restriction at its end.
    propagate(db);
    EXPECT_EQ(qelKeyObjKeyInfo(keyNamed(db, "Rex"))->regex, nullptr);
    // A signature without an expression has none.
    QELKeyObject *bobUID = liveChildren(keyNamed(db, "Bob"), QELObjectType_UserID).front();
    EXPECT_EQ(qelSigRegex(liveChildren(bobUID, QELObjectType_Signature).front()), nullptr);
}

TEST_F(TrustPropagation, ARestrictionGoesWithTheTrustItCameWith)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    // As a database is opened: Rex's trust and restriction are in place.
    ASSERT_EQ(qelKeyDBApplyTrustSigs(db), QELError_NoErr);
    ASSERT_NE(qelKeyObjKeyInfo(keyNamed(db, "Rex"))->regex, nullptr);
    // Alice's signature on Rex counts as a plain certification only, and the
    // owner gives Rex a marginal word of his own: it covers every name Rex
    // certified.
    QELKeyObject *tsig = trustSigOn(db, "Rex");
    ASSERT_NE(tsig, nullptr);
    qelKeyObjSigInfo(tsig)->trustDepth = 0;
    for (QELKeyObject *u : liveChildren(keyNamed(db, "Rex"), QELObjectType_UserID))
        qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(qelContextGetSettings(ctx), 5);
    propagate(db);
    EXPECT_EQ(qelKeyObjKeyInfo(keyNamed(db, "Rex"))->trustSigTrust, 0);
    EXPECT_EQ(uidOf(db, "Ko")->validity, 60) << "no restriction left over from the trust signature";
    EXPECT_EQ(uidOf(db, "Jo")->validity, 60);
}

// A copy of Alice's trust signature on Rex whose signature is damaged,
// held after it and so met first in Alice's run on the user ID, takes
// nothing from the one that verifies.
TEST_F(TrustPropagation, ADamagedSignatureMetFirstHidesNoValidTrustSignature)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    propagate(db);
    const std::uint8_t trust = qelKeyObjKeyInfo(keyNamed(db, "Rex"))->trustSigTrust;
    ASSERT_NE(trust, 0);
    QELKeyObject *tsig = trustSigOn(db, "Rex");
    ASSERT_NE(tsig, nullptr);
    std::size_t length = 0;
    const std::uint8_t *raw = qelKeyObjRawPacket(tsig, &length);
    std::vector<std::uint8_t> packet(raw, raw + length);
    packet.back() ^= 0x55; // in the signature value itself
    QELStatus status = QELError_NoErr;
    QELKeyObject *damaged = qelKeyDBAddPacket(packet.data(), packet.size(), db,
                                              static_cast<QELKeyObject *>(qelKeyObjParent(tsig)), false, &status);
    ASSERT_NE(damaged, nullptr);
    ASSERT_EQ(status, QELError_NoErr);
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 1, nullptr, nullptr), QELError_NoErr);
    ASSERT_TRUE(qelSigIsCheckedInvalid(damaged));
    ASSERT_TRUE(qelSigIsValid(tsig));
    propagate(db);
    EXPECT_EQ(qelKeyObjKeyInfo(keyNamed(db, "Rex"))->trustSigTrust, trust);
}

TEST_F(TrustPropagation, AnExpressionHoldingAZeroByteCountsForNothing)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    QELKeyObject *tsig = trustSigOn(db, "Rex");
    ASSERT_NE(tsig, nullptr);
    // "<[^>]+[@.]example\.com>$" becomes "<[^>]+[@.]example" and a zero:
    // cut at the zero it would cover every address at example.anything.
    std::size_t length = 0;
    const std::uint8_t *raw = qelKeyObjRawPacket(tsig, &length);
    std::vector<std::uint8_t> packet(raw, raw + length);
    const std::string expression = "<[^>]+[@.]example\\.com>$";
    auto at = std::search(packet.begin(), packet.end(), expression.begin(), expression.end());
    ASSERT_NE(at, packet.end());
    at[17] = 0;
    QELSigInfo *si = qelKeyObjSigInfo(tsig);
    if (si->regex != nullptr) {
        static_cast<void>(qelContextMemFree(ctx, si->regex)); // the expression compiled from the old bytes
        si->regex = nullptr;
    }
    ASSERT_EQ(qelKeyObjReplacePacket(tsig, packet.data(), packet.size()), QELError_NoErr);
    EXPECT_EQ(qelSigRegex(tsig), nullptr);
    // The trust signature is ignored: Rex lends nothing, to Jo or to Ko.
    propagate(db);
    EXPECT_EQ(qelKeyObjKeyInfo(keyNamed(db, "Rex"))->trustSigTrust, 0);
    EXPECT_EQ(uidOf(db, "Jo")->validity, 0);
    EXPECT_EQ(uidOf(db, "Rex")->validity, 255) << "as a certification it still counts";
}

TEST_F(TrustPropagation, RegularExpressionsMatchTheWholeUserID)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    QELKeyObject *rex = keyNamed(db, "Rex");
    QELKeyObject *joUID = liveChildren(keyNamed(db, "Jo"), QELObjectType_UserID).front();
    QELKeyObject *rexSig = nullptr;
    for (QELKeyObject *s : liveChildren(joUID, QELObjectType_Signature))
        if (qelSigSigner(s) == rex)
            rexSig = s;
    ASSERT_NE(rexSig, nullptr);
    struct {
        std::string text;
        bool allowed;
        std::uint8_t validity;
    } const rows[] = {
        {"Jo <jo@example.com>", true, 120},
        {"Jo <jo@mail.example.com>", true, 120},
        {"Jo <jo@example.com.evil.net>", false, 0},
        {"Jo <jo@badexample.com>", false, 0},
        // Read as a C string the text would end after the first address
        // and match; the whole user ID is what Rex's word must cover.
        {std::string("Jo <jo@example.com>\0<jo@other.net>", 35), false, 0},
        {std::string("Jo <jo@example.com>\0", 20), false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<std::uint8_t> packet{0xB4, static_cast<std::uint8_t>(r.text.size())};
        packet.insert(packet.end(), r.text.begin(), r.text.end());
        ASSERT_EQ(qelKeyObjReplacePacket(joUID, packet.data(), packet.size()), QELError_NoErr);
        // The signatures stay as checked: only the restriction decides.
        ASSERT_EQ(qelKeyDBApplyTrustSigs(db), QELError_NoErr);
        EXPECT_EQ(qelTrustRegexAllows(rexSig, rex), r.allowed);
        propagate(db);
        EXPECT_EQ(qelKeyObjUserIDInfo(joUID)->validity, r.validity);
    }
    // Without a restriction every user ID is allowed, and a restricted key
    // covers nothing but user IDs.
    EXPECT_TRUE(qelTrustRegexAllows(rexSig, keyNamed(db, "Bob")));
    ASSERT_EQ(qelKeyDBApplyTrustSigs(db), QELError_NoErr);
    QELKeyObject *direct = nullptr;
    for (QELKeyObject *c = keyNamed(db, "Bob")->firstChild; c; c = c->next)
        if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_Signature)
            direct = c;
    if (direct != nullptr) {
        EXPECT_FALSE(qelTrustRegexAllows(direct, rex));
    }
}

TEST_F(TrustPropagation, DenseWebStaysWithinItsPathCap)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    const QELTrustSearchFigures figures = qelTrustLastSearchFigures();
    // Zed alone has 8 + 8*7 + 8*7*6 paths through the mesh of marginal
    // introducers; the search holds at most a few dozen at a time.
    EXPECT_GE(figures.pathsFound, 400u);
    EXPECT_LE(figures.recordsAllocated, (QELTrustPruneAt + 1) * 4 + 4);
    EXPECT_EQ(uidOf(db, "Zed")->validity, 252);
}

TEST_F(TrustPropagation, SearchesBeyondTheirBudgetKeepWhatTheyFound)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(qelTrustLastSearchFigures().cutShort, 0u);
    // Enough for a user ID with a few signatures, not for Zed's 400 paths
    // through the mesh.
    qelTrustSetSearchBudgetForTesting(300);
    propagate(db);
    qelTrustSetSearchBudgetForTesting(0);
    const QELTrustSearchFigures figures = qelTrustLastSearchFigures();
    EXPECT_GT(figures.cutShort, 0u);
    EXPECT_LT(figures.pathsFound, 400u);
    EXPECT_EQ(uidOf(db, "Bob")->validity, 255);
    EXPECT_EQ(uidOf(db, "Frank")->validity, 60);
    // Zed keeps the paths met before the budget ran out: fewer, never more.
    EXPECT_GT(uidOf(db, "Zed")->validity, 0);
    EXPECT_LE(uidOf(db, "Zed")->validity, 252);
    propagate(db);
    EXPECT_EQ(qelTrustLastSearchFigures().cutShort, 0u);
    EXPECT_EQ(uidOf(db, "Zed")->validity, 252);
}

TEST_F(TrustPropagation, KeysOfOneNameCertifyingInARingEndTheirSearch)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    // Cy1, Cy2 and Cy3 certify one another in a ring. Give them one name and
    // an owner trust that lends nothing (254 reads as 0): each then leads
    // the search on to the same name on the next key, round the ring.
    const std::string same = "Same <same@example.org>";
    std::vector<std::uint8_t> packet{0xB4, static_cast<std::uint8_t>(same.size())};
    packet.insert(packet.end(), same.begin(), same.end());
    for (const char *n : {"Cy1", "Cy2", "Cy3"}) {
        QELKeyObject *u = liveChildren(keyNamed(db, n), QELObjectType_UserID).front();
        ASSERT_EQ(qelKeyObjReplacePacket(u, packet.data(), packet.size()), QELError_NoErr);
        qelKeyObjUserIDInfo(u)->ownerTrust = 254;
    }
    propagate(db);
    for (QELKeyObject *k : liveKeys(db)) {
        auto uids = liveChildren(k, QELObjectType_UserID);
        ASSERT_FALSE(uids.empty());
        std::size_t length = 0;
        const std::uint8_t *text = qelUserIDText(uids.front(), &length);
        if (std::string(reinterpret_cast<const char *>(text), length) == same) {
            EXPECT_EQ(qelKeyObjUserIDInfo(uids.front())->validity, 0);
        }
    }
}

TEST_F(TrustPropagation, KeysWhoseValidityChangesAreCollected)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    QELKeySet *changed = nullptr;
    ASSERT_EQ(qelEnumeratedSetNewEmpty(db, &changed), QELError_NoErr);
    ASSERT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, g_now, changed), QELError_NoErr);
    std::uint32_t count = 99;
    ASSERT_EQ(qelKeySetCount(changed, &count), QELError_NoErr);
    EXPECT_EQ(count, 0u) << "a second propagation changes nothing";
    // Carol's word is withdrawn: Eve drops to one marginal introducer and
    // Frank to none.
    for (QELKeyObject *u : liveChildren(keyNamed(db, "Carol"), QELObjectType_UserID))
        qelKeyObjUserIDInfo(u)->ownerTrust = 0;
    ASSERT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, g_now, changed), QELError_NoErr);
    EXPECT_EQ(uidOf(db, "Eve")->validity, 60);
    EXPECT_EQ(uidOf(db, "Frank")->validity, 0);
    EXPECT_TRUE(qelKeySetHas(keyNamed(db, "Eve"), changed));
    EXPECT_TRUE(qelKeySetHas(keyNamed(db, "Frank"), changed));
    EXPECT_FALSE(qelKeySetHas(keyNamed(db, "Bob"), changed));
    // Trust brought up to date is no edit: nothing waits to be written.
    EXPECT_FALSE(qelKeyDBIsChanged(db));
    qelKeySetReleaseInternal(changed, false);
}

TEST_F(TrustPropagation, SignerRunsChooseTheNewestValidSignaturePerObject)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    // M1 certified seven other keys and Zed: one run per certified user ID.
    QELKeyObject *m1 = keyNamed(db, "M1");
    QELKeyObject *cursor = qelKeyObjKeyInfo(m1)->firstSig;
    std::vector<QELKeyObject *> objects;
    while (cursor != nullptr) {
        QELKeyObject *chosen = qelTrustNextSignerRun(&cursor);
        ASSERT_NE(chosen, nullptr);
        objects.push_back(static_cast<QELKeyObject *>(qelKeyObjParent(chosen)));
        if (cursor != nullptr) {
            EXPECT_NE(qelKeyObjParent(cursor), objects.back());
        }
    }
    // Its own user ID (self-signature) plus 7 + 1 certified ones.
    EXPECT_EQ(objects.size(), 9u);
    EXPECT_EQ(qelTrustNextSignerRun(&cursor), nullptr);
}

} // namespace

// ---- a generated web against a reference computation ---------------------------

namespace reference {

// The web as the generator makes it: keys with user IDs, each user ID with
// its owner-trust byte and its certifications (signer index, creation time)
// in list order, its own key's first.
struct Cert {
    int signer;
    std::uint32_t created;
};
struct UserID {
    std::string text;
    std::uint8_t ownerTrust;
    std::vector<Cert> certs;
};
struct Key {
    std::vector<UserID> userIDs;
    bool axiomatic = false;
};
using Web = std::vector<Key>;

// A path: its elements (signer, certified key, probability) in order.
struct Element {
    int signer;
    int certified;
    double probability;
};
using Path = std::vector<Element>;

// The trust model written out plainly, from its description: a user ID is
// reached through a certification that is the newest its signer made on it,
// by an introducer (axiomatic, or with an owner trust on some user ID); an
// axiomatic signer ends a path; any other leads on, within the certification
// depth and never through a key twice, through each of its user IDs that has
// an owner trust, or, when its owner trust is nothing, through its user ID of
// the same name at the same depth (where signers of the first name count no
// more); past the first step a signer counts once per key, through the first
// user ID it certified.
class Model {
public:
    Model(const Web &web, std::uint32_t maxDepth) : web_(web), maxDepth_(maxDepth), onPath_(web.size(), false)
    {
    }

    // The validity byte the user ID ends with.
    std::uint8_t validity(int k, int u)
    {
        std::vector<Path> paths;
        Path chain;
        search(k, u, 1, nullptr, chain, paths);
        if (paths.empty())
            return web_[std::size_t(k)].axiomatic ? 255 : 0;
        // The ten strongest, the earlier of equal ones first.
        std::stable_sort(paths.begin(), paths.end(),
                         [](const Path &a, const Path &b) { return product(a) > product(b); });
        if (paths.size() > 10)
            paths.resize(10);
        double p = 0;
        for (const Path &path : paths)
            if (product(path) >= 1.0)
                p = 1.0; // a certain path makes the whole certain
        if (p < 1.0)
            p = atLeastOne(paths);
        const std::uint16_t value = qelTrustValueFromProbability(p);
        return value == 0xFFFF ? 255 : qelTrustValueToByte(value);
    }

private:
    static double product(const Path &path)
    {
        double p = 1.0;
        for (const Element &e : path)
            p *= e.probability;
        return p;
    }

    // Inclusion and exclusion over the paths; elements with the same signer
    // and certified key are one event.
    static double atLeastOne(const std::vector<Path> &paths)
    {
        const std::size_t n = paths.size();
        double total = 0;
        for (std::size_t s = 1; s < (std::size_t{1} << n); ++s) {
            std::vector<Element> together;
            int count = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (!(s & (std::size_t{1} << i)))
                    continue;
                ++count;
                for (const Element &e : paths[i])
                    if (std::none_of(together.begin(), together.end(), [&](const Element &t) {
                            return t.signer == e.signer && t.certified == e.certified;
                        }))
                        together.push_back(e);
            }
            double product = 1.0;
            for (const Element &e : together)
                product *= e.probability;
            total += count % 2 == 1 ? product : -product;
        }
        return total;
    }

    bool definedTrust(std::uint8_t byte) const { return byte != 0 && byte != 253; }

    bool isIntroducer(int g) const
    {
        const Key &key = web_[std::size_t(g)];
        return key.axiomatic || std::any_of(key.userIDs.begin(), key.userIDs.end(),
                                            [&](const UserID &v) { return definedTrust(v.ownerTrust); });
    }

    // The smallest probability among the user IDs with a defined byte.
    double ownerProbability(int g) const
    {
        double p = 1.0;
        bool any = false;
        for (const UserID &v : web_[std::size_t(g)].userIDs)
            if (v.ownerTrust != 253) {
                any = true;
                p = std::min(p, 1.0 - 1.0 / qelTrustValueToRatio(qelTrustByteToValue(v.ownerTrust)));
            }
        return any ? p : 0.0;
    }

    static bool newestBySigner(const UserID &v, std::size_t c)
    {
        for (std::size_t i = 0; i < v.certs.size(); ++i)
            if (i != c && v.certs[i].signer == v.certs[c].signer &&
                (v.certs[i].created > v.certs[c].created || (v.certs[i].created == v.certs[c].created && i < c)))
                return false;
        return true;
    }

    static bool certifies(const UserID &v, int signer)
    {
        return std::any_of(v.certs.begin(), v.certs.end(), [&](const Cert &c) { return c.signer == signer; });
    }

    // The paths that end at user ID u of key k; signers of the excluded
    // user ID (the same-name step's first name) are passed over.
    void search(int k, int u, std::uint32_t depth, const UserID *excluded, Path &chain, std::vector<Path> &paths)
    {
        const Key &key = web_[std::size_t(k)];
        const UserID &v = key.userIDs[std::size_t(u)];
        for (std::size_t c = 0; c < v.certs.size(); ++c) {
            const int g = v.certs[c].signer;
            if (!isIntroducer(g) || !newestBySigner(v, c) || (excluded != nullptr && certifies(*excluded, g)))
                continue;
            bool earlier = false;
            for (int before = 0; before < u && depth > 1; ++before)
                earlier = earlier || certifies(key.userIDs[std::size_t(before)], g);
            if (earlier)
                continue;
            if (web_[std::size_t(g)].axiomatic) {
                paths.push_back(chain);
                continue;
            }
            if (depth >= maxDepth_ || onPath_[std::size_t(g)])
                continue;
            onPath_[std::size_t(g)] = true;
            const double p = ownerProbability(g);
            const std::vector<UserID> &theirs = web_[std::size_t(g)].userIDs;
            if (p != 0.0) {
                chain.push_back({g, k, p});
                for (std::size_t w = 0; w < theirs.size(); ++w)
                    if (definedTrust(theirs[w].ownerTrust))
                        search(g, int(w), depth + 1, nullptr, chain, paths);
                chain.pop_back();
            } else {
                for (std::size_t w = 0; w < theirs.size(); ++w)
                    if (theirs[w].text == v.text) {
                        chain.push_back({g, k, 1.0});
                        search(g, int(w), depth, &v, chain, paths);
                        chain.pop_back();
                        break;
                    }
            }
            onPath_[std::size_t(g)] = false;
        }
    }

    const Web &web_;
    std::uint32_t maxDepth_;
    std::vector<bool> onPath_;
};

} // namespace reference

namespace {

using Bytes = qeltest::RingBytes;
using qeltest::ringPacket;

// A random web of n keys: key 0 axiomatic; one or two user IDs a key, some
// keys sharing a name; owner trust undefined, none, marginal or complete
// per user ID; each user ID certified by its key (the first five keys also
// by the axiomatic key) and by up to five others,
// some of them twice (an older certification beside the newer).
reference::Web generateWeb(std::uint32_t seed, int n, const QELSettings *settings)
{
    std::mt19937 rng(seed);
    const std::uint8_t trusts[] = {253, 253, 0, qelTrustLevelToValue(settings, 5), qelTrustLevelToValue(settings, 5),
                                   qelTrustLevelToValue(settings, 6)};
    reference::Web web(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        reference::Key &key = web[std::size_t(i)];
        key.axiomatic = i == 0;
        const int own = rng() % 4 == 0 ? 2 : 1;
        for (int u = 0; u < own; ++u)
            key.userIDs.push_back({"User " + std::to_string(i) + (u ? " alt" : "") + " <u" + std::to_string(i) + "@example.org>",
                                   0, {}});
        if (rng() % 5 == 0)
            key.userIDs.insert(key.userIDs.begin() + (rng() % 2), {"Shared <shared@example.org>", 0, {}});
        for (reference::UserID &v : key.userIDs) {
            v.ownerTrust = key.axiomatic ? 255 : trusts[rng() % std::size(trusts)];
            v.certs.push_back({i, kWebTime + 1});
            if (i >= 1 && i <= 5)
                v.certs.push_back({0, kWebTime + 2});
            const int others = int(rng() % 6);
            for (int c = 0; c < others; ++c) {
                const int j = int(rng() % std::uint32_t(n));
                if (j == i)
                    continue;
                if (rng() % 6 == 0)
                    v.certs.push_back({j, kWebTime + 1});
                v.certs.push_back({j, kWebTime + 2});
            }
        }
    }
    return web;
}

} // namespace

class TrustAgainstReference : public TrustPropagation, public ::testing::WithParamInterface<std::uint32_t> {
};

TEST_P(TrustAgainstReference, EveryUserIDHasTheValidityTheModelGives)
{
    const QELSettings *settings = qelContextGetSettings(ctx);
    const int n = 60;
    const reference::Web web = generateWeb(GetParam(), n, settings);
    // The keys first, for their key IDs; then the whole ring.
    std::mt19937 material(GetParam() * 7 + 1);
    std::vector<Bytes> bodies;
    Bytes ring;
    for (int i = 0; i < n; ++i) {
        bodies.push_back(qeltest::noiseRSAKeyBody(material, kWebTime));
        ringPacket(ring, 6, bodies.back());
    }
    std::vector<std::array<std::uint8_t, 8>> ids;
    {
        QELKeyDB *bare = openOwned(ring);
        ASSERT_NE(bare, nullptr);
        for (QELKeyObject *k : liveKeys(bare)) {
            std::array<std::uint8_t, 8> id{};
            std::memcpy(id.data(), qelKeyObjKeyInfo(k)->keyID, 8);
            ids.push_back(id);
        }
    }
    ASSERT_EQ(ids.size(), std::size_t(n));
    ring.clear();
    for (int i = 0; i < n; ++i) {
        ringPacket(ring, 6, bodies[std::size_t(i)]);
        for (const reference::UserID &v : web[std::size_t(i)].userIDs) {
            ringPacket(ring, 13, Bytes(v.text.begin(), v.text.end()));
            for (const reference::Cert &c : v.certs)
                ringPacket(ring, 2, qeltest::noiseCertificationBody(ids[std::size_t(c.signer)].data(), c.created,
                                                             c.signer == i ? 0x13 : std::uint8_t(0x10 + c.created % 4), 8));
        }
    }
    QELKeyDB *db = openOwned(ring);
    ASSERT_NE(db, nullptr);
    // The keys in the order they were made (the database lists them its own way).
    std::vector<QELKeyObject *> keys(static_cast<std::size_t>(n), nullptr);
    for (QELKeyObject *k : liveKeys(db))
        for (int i = 0; i < n; ++i)
            if (std::memcmp(qelKeyObjKeyInfo(k)->keyID, ids[std::size_t(i)].data(), 8) == 0)
                keys[std::size_t(i)] = k;
    ASSERT_EQ(std::count(keys.begin(), keys.end(), nullptr), 0);
    for (int i = 0; i < n; ++i) {
        const std::vector<QELKeyObject *> uids = liveChildren(keys[std::size_t(i)], QELObjectType_UserID);
        ASSERT_EQ(uids.size(), web[std::size_t(i)].userIDs.size());
        for (std::size_t u = 0; u < uids.size(); ++u) {
            qelKeyObjUserIDInfo(uids[u])->ownerTrust = web[std::size_t(i)].userIDs[u].ownerTrust;
            // Not checked here (the signatures are noise): taken as valid.
            for (QELKeyObject *s : liveChildren(uids[u], QELObjectType_Signature))
                qelKeyObjSigInfo(s)->state = QELSigState_Checked | QELSigState_Valid;
        }
    }
    qelKeyObjKeyInfo(keys[0])->infoFlags |= QELKeyInfo_SecretInRing;
    qelKeyObjSetAxiomatic(keys[0]);

    for (const std::int32_t depth : {4, 2, 6}) {
        setInt(QELSetting_CertDepth, depth);
        propagate(db);
        reference::Model model(web, std::uint32_t(depth));
        int valid = 0;
        std::set<std::uint8_t> values;
        for (int i = 0; i < n; ++i) {
            const std::vector<QELKeyObject *> uids = liveChildren(keys[std::size_t(i)], QELObjectType_UserID);
            for (std::size_t u = 0; u < uids.size(); ++u) {
                const std::uint8_t expected = model.validity(i, int(u));
                EXPECT_EQ(qelKeyObjUserIDInfo(uids[u])->validity, expected)
                    << "depth " << depth << ", key " << i << ", " << web[std::size_t(i)].userIDs[u].text;
                valid += expected != 0;
                values.insert(expected);
            }
        }
        // The web is not trivial: a good part of the user IDs are valid, not
        // all, and to several degrees.
        EXPECT_GT(valid, n / 4) << "depth " << depth;
        EXPECT_GE(values.size(), 4u) << "depth " << depth;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TrustAgainstReference, ::testing::Values(1u, 2u, 3u, 4u));

namespace {

using namespace keystest;

// What the getters of a key tell of its standing, asked first thing: its
// validity, its primary user ID (which of its user IDs, and its text), its
// designated revokers and additional recipients, the part that would
// encrypt to it, its CRL distribution points (a walk of the signatures it
// made), and where it sorts by validity and by owner trust beside the next
// key. Each runs before any property of the key was read.
std::vector<std::int64_t> gettersOf(const std::vector<QELKeyObject *> &keys)
{
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        QELKeyObject *k = keys[i];
        std::int32_t validity = -1;
        QELKeyObject *primary = nullptr, *part = nullptr;
        char text[256];
        std::size_t length = 0;
        std::uint32_t revokers = 0, recipients = 0;
        const QELStatus v = qelKeyGetValidity(k, &validity);
        const QELStatus p = qelKeyGetPrimaryUserID(k, &primary);
        const QELStatus n = qelKeyGetPrimaryUserIDName(k, text, sizeof text, &length);
        const QELStatus r = qelKeyCountRevokers(k, &revokers);
        const QELStatus a = qelKeyCountSubpacket10Keys(k, &recipients);
        const QELStatus e = qelKeyPickForUsage(k, 0xC, &part);
        std::uint32_t points = 0;
        std::uint8_t *where = nullptr;
        std::uint64_t *lengths = nullptr;
        const QELStatus d = qelKeyGetCRLDistributionPoints(k, &points, &where, &lengths);
        static_cast<void>(qelMemFree(where));
        static_cast<void>(qelMemFree(lengths));
        QELKeyObject *next = keys[(i + 1) % keys.size()];
        const std::int32_t byValidity = qelKeyListCompareKeys(k, next, QELKeyListOrder_Validity);
        const std::int32_t byTrust = qelKeyListCompareKeys(k, next, QELKeyListOrder_OwnerTrust);
        std::int64_t which = -1;
        const auto uids = liveChildren(k, QELObjectType_UserID);
        for (std::size_t u = 0; u < uids.size(); ++u)
            if (uids[u] == primary)
                which = std::int64_t(u);
        out.insert(out.end(), {v, validity, p, which, n, std::int64_t(length), r, revokers, a, recipients, e, d, points,
                               part == nullptr ? -1 : part == k ? 0 : 1, byValidity < 0 ? -1 : byValidity > 0,
                               byTrust < 0 ? -1 : byTrust > 0});
    }
    return out;
}

// Threads may read one database at once. A key step that adds signatures
// leaves its trust stale, and the first reader to ask a validity propagates
// it again; meanwhile other readers ask the keys' standing (revoked,
// disabled, owner trust, whether a key may encrypt) before any validity, or
// start with the getters (validity, primary user ID, revokers, the part
// serving a usage, CRL distribution points, the list orders). Each reader
// finds what one reader alone finds, and none reads a byte the propagation
// is writing (the test runs under ThreadSanitizer).
TEST_F(TrustPropagation, ReadersBesideAStaleTrustPropagationFindItWhole)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    const std::vector<std::uint8_t> web = readFile(dataPath("trustweb.gpg"));
    QELKeyDB *again = openOwned(web);
    ASSERT_NE(again, nullptr);
    const std::vector<QELKeyObject *> keys = liveKeys(db);
    // Validity first, standing first or the getters first.
    enum First { Validity, Standing, Getters };
    const auto answers = [&](First first) {
        std::vector<std::int64_t> out;
        if (first == Getters)
            out = gettersOf(keys);
        for (QELKeyObject *k : keys) {
            std::uint8_t revoked = 0, disabled = 0, encrypts = 0;
            std::int32_t owner = 0, validity = 0;
            if (first == Validity && qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity) != 0)
                validity = -1;
            if (qelKeyObjGetBoolProperty(k, QELProperty_IsRevoked, &revoked) != 0 ||
                qelKeyObjGetBoolProperty(k, QELProperty_IsDisabled, &disabled) != 0 ||
                qelKeyObjGetBoolProperty(k, QELProperty_CanEncrypt, &encrypts) != 0 ||
                qelKeyObjGetNumberProperty(k, QELProperty_OwnerTrust, &owner) != 0)
                revoked = 9;
            if (first != Validity && qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity) != 0)
                validity = -1;
            out.insert(out.end(), {revoked, disabled, encrypts, owner, validity});
        }
        if (first != Getters) {
            const std::vector<std::int64_t> getters = gettersOf(keys);
            out.insert(out.begin(), getters.begin(), getters.end());
        }
        return out;
    };
    // The web's keys added to it again: a key step adding signatures; and
    // (as a step may leave the trust) every user ID's validity forgotten, so
    // that the propagation has something to write.
    const auto step = [&] {
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(again), db, nullptr), 0);
        for (QELKeyObject *k : keys)
            for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID)) {
                qelKeyObjUserIDInfo(u)->validity = 0;
                qelKeyObjUserIDInfo(u)->nameTrust &= std::uint8_t(~QELNameTrust_Mask);
            }
    };
    step();
    const std::vector<std::int64_t> expected = answers(Validity);
    step();
    EXPECT_EQ(answers(Standing), expected);
    step();
    EXPECT_EQ(answers(Getters), expected);
    constexpr int kThreads = 6, kRounds = 3;
    std::atomic<int> wrong{0};
    for (int round = 0; round < kRounds; ++round) {
        step();
        ASSERT_NE(db->trustStale.load(), 0);
        runTogether(kThreads, [&](int i) {
            if (answers(First(i % 3)) != expected)
                wrong.fetch_add(1);
        });
    }
    EXPECT_EQ(wrong.load(), 0);
}

// What each reader owns (its key list sorted by validity and an iterator on
// it, a set of the keys one user ID names) stays its own while another
// reader brings the stale trust up to date: the propagation changes no list,
// index or signer chain a reader walks, and each list re-sorts itself at its
// next use by the validity propagated.
TEST_F(TrustPropagation, ReadersOwnListsBesideAStaleTrustPropagation)
{
    QELKeyDB *db = openWeb();
    ASSERT_NE(db, nullptr);
    QELKeyDB *again = openOwned(readFile(dataPath("trustweb.gpg")));
    ASSERT_NE(again, nullptr);
    const std::vector<QELKeyObject *> keys = liveKeys(db);
    ASSERT_NE(keyNamed(db, "Alice"), nullptr);
    std::size_t length = 0;
    const std::uint8_t *text = qelUserIDText(liveChildren(keyNamed(db, "Alice"), QELObjectType_UserID).front(), &length);
    const std::string alice(reinterpret_cast<const char *>(text), length);
    struct Reader {
        QELKeySet *set = nullptr;
        QELKeyList *list = nullptr;
        QELKeyIter *iter = nullptr;
        QELKeyFilter *filter = nullptr;
        QELKeySet *named = nullptr;
    };
    constexpr int kThreads = 4, kRounds = 3;
    std::array<Reader, kThreads> readers{};
    for (Reader &r : readers) {
        ASSERT_EQ(qelKeyDBNewKeySet(db, &r.set), QELError_NoErr);
        ASSERT_EQ(qelKeyListNew(r.set, 4, 1, &r.list), QELError_NoErr); // by validity, most valid first
        ASSERT_EQ(qelKeyIterNewOnList(r.list, &r.iter), QELError_NoErr);
        ASSERT_EQ(qelKeyFilterNewDataProperty(ctx, QELProperty_UserIDName, alice.data(), alice.size(),
                                              QELMatchCriterion_Equal, &r.filter),
                  QELError_NoErr);
        ASSERT_EQ(qelKeyDBNewFilteredSet(db, r.filter, &r.named), QELError_NoErr);
    }
    // What the lists sort by: the validity of the key's primary user ID.
    const auto primaryValidity = [](QELKeyObject *k) {
        QELKeyObject *first = nullptr;
        for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID)) {
            if (qelUserIDIsAttribute(u))
                continue;
            if (qelKeyObjUserIDInfo(u)->nameTrust & QELNameTrust_Primary)
                return qelKeyObjUserIDInfo(u)->validity;
            if (first == nullptr)
                first = u;
        }
        return first != nullptr ? qelKeyObjUserIDInfo(first)->validity : std::uint8_t(0);
    };
    const auto validityOf = [](QELKeyObject *k) {
        std::int32_t v = -1;
        return qelKeyObjGetNumberProperty(k, QELProperty_Validity, &v) == 0 ? v : -1;
    };
    // The keys the reader's list walks, and how many its named set holds.
    // The keys the reader's list walks, how many its named set holds, and
    // every key's CRL distribution points (a walk of its signer chain):
    // each reader starts with another of them. -1 for a failure.
    const auto walk = [&](Reader &r, std::vector<QELKeyObject *> &order, int first) {
        const auto list = [&] {
            order.clear();
            QELKeyObject *k = nullptr;
            if (qelKeyIterRewind(r.iter, QELKeyIterLevel_Key) != 0)
                return false;
            while (qelKeyIterNext(r.iter, QELKeyIterLevel_Key, &k) == 0)
                order.push_back(k);
            return true;
        };
        int named = -1;
        const auto lookUp = [&] {
            QELKeyIter *in = nullptr;
            QELKeyObject *k = nullptr;
            if (qelKeyIterNewOnSet(r.named, &in) != 0)
                return false;
            for (named = 0; qelKeyIterNext(in, QELKeyIterLevel_Key, &k) == 0;)
                ++named;
            static_cast<void>(qelKeyIterFree(in));
            return true;
        };
        const auto points = [&] {
            for (QELKeyObject *key : keys) {
                std::uint32_t count = 0;
                std::uint8_t *bytes = nullptr;
                std::uint64_t *lengths = nullptr;
                if (qelKeyGetCRLDistributionPoints(key, &count, &bytes, &lengths) != 0)
                    return false;
                static_cast<void>(qelMemFree(bytes));
                static_cast<void>(qelMemFree(lengths));
            }
            return true;
        };
        const std::array<std::function<bool()>, 3> parts = {list, lookUp, points};
        for (int i = 0; i < 3; ++i)
            if (!parts[std::size_t((first + i) % 3)]())
                return -1;
        return named;
    };
    std::atomic<int> wrong{0};
    for (int round = 0; round < kRounds; ++round) {
        // A key step adding signatures leaves the trust stale; the bytes
        // it left say nothing is valid, so the propagation changes them.
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(again), db, nullptr), 0);
        for (QELKeyObject *k : keys)
            for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->validity = 0;
        runTogether(kThreads, [&](int i) {
            std::vector<QELKeyObject *> order;
            if (i == 0) {
                for (QELKeyObject *k : keys)
                    if (validityOf(k) < 0)
                        wrong.fetch_add(1);
            }
            if (walk(readers[std::size_t(i)], order, i) != 1 || order.size() != keys.size())
                wrong.fetch_add(1);
        });
        // Each list, at its next use, follows the validity propagated.
        for (Reader &r : readers) {
            std::vector<QELKeyObject *> order;
            ASSERT_EQ(walk(r, order, 0), 1);
            ASSERT_EQ(order.size(), keys.size());
            EXPECT_GT(primaryValidity(order.front()), 0) << "round " << round;
            for (std::size_t i = 1; i < order.size(); ++i) {
                const std::uint8_t v[2] = {primaryValidity(order[i - 1]), primaryValidity(order[i])};
                EXPECT_GE(v[0], v[1]) << "round " << round << ", place " << i;
            }
        }
    }
    EXPECT_EQ(wrong.load(), 0);
    for (Reader &r : readers) {
        static_cast<void>(qelKeySetRelease(r.named));
        static_cast<void>(qelKeyFilterRelease(r.filter));
        static_cast<void>(qelKeyIterFree(r.iter));
        static_cast<void>(qelKeyListRelease(r.list));
        static_cast<void>(qelKeySetRelease(r.set));
    }
}

// The web as rings on disk, written while Xena's key (which expires after a
// day) was valid, and read a day later: the open propagates trust again.
// While threads read the database (verdicts, properties, getters), another
// opens the same files again and again: it gets the same database, and
// changes nothing they read (the test runs under ThreadSanitizer, and every
// reader must find what one reader alone finds).
TEST_F(TrustPropagation, OpeningRingsInUseAgainChangesNothingTheirReadersRead)
{
    qeltest::TempDir dir("qeltrustrings");
    QELFileSpec *pub = nullptr, *sec = nullptr;
    ASSERT_EQ(qelNewFileSpecFromFullPath(ctx, (dir / "pub.pkr").c_str(), &pub), QELError_NoErr);
    ASSERT_EQ(qelNewFileSpecFromFullPath(ctx, (dir / "sec.skr").c_str(), &sec), QELError_NoErr);
    {
        QELKeyDB *web = openWeb();
        ASSERT_NE(web, nullptr);
        QELKeyDB *rings = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, pub, sec, &rings),
                  QELError_NoErr);
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(web), rings, nullptr), QELError_NoErr);
        giveWebTrust(rings);
        qelKeyDBMarkChanged(rings, true);
        ASSERT_EQ(qelKeyDBRelease(rings), QELError_NoErr); // commits
    }
    const struct utimbuf written = {qelTimeDateToPlatform(g_now), qelTimeDateToPlatform(g_now)};
    ASSERT_EQ(::utime((dir / "pub.pkr").c_str(), &written), 0);
    g_now += 2 * 86400;

    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &db), QELError_NoErr);
    const std::vector<QELKeyObject *> keys = liveKeys(db);
    ASSERT_NE(keyNamed(db, "Xena"), nullptr);
    ASSERT_TRUE(qelKeyDBAnyExpiryWithin(db, g_now - 2 * 86400, g_now)); // what makes the open propagate
    const auto answers = [&] {
        std::vector<std::int64_t> out = gettersOf(keys);
        for (QELKeyObject *k : keys) {
            std::int32_t validity = -1, owner = -1;
            std::uint8_t encrypts = 0, revoked = 0;
            out.push_back(qelKeyObjGetBoolProperty(k, QELProperty_CanEncrypt, &encrypts));
            out.push_back(qelKeyObjGetBoolProperty(k, QELProperty_IsRevoked, &revoked));
            out.push_back(qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity));
            out.push_back(qelKeyObjGetNumberProperty(k, QELProperty_OwnerTrust, &owner));
            out.insert(out.end(), {encrypts, revoked, validity, owner});
        }
        return out;
    };
    const std::vector<std::int64_t> expected = answers();
    constexpr int kReaders = 4, kOpens = 20;
    std::atomic<int> wrong{0};
    runTogether(kReaders + 1, [&](int t) {
        if (t == kReaders) {
            for (int i = 0; i < kOpens; ++i) {
                QELKeyDB *same = nullptr;
                if (qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &same) != QELError_NoErr || same != db ||
                    qelKeyDBRelease(same) != QELError_NoErr)
                    wrong.fetch_add(1);
            }
            return;
        }
        for (int i = 0; i < 3; ++i)
            if (answers() != expected)
                wrong.fetch_add(1);
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    EXPECT_EQ(qelFreeFileSpec(pub), QELError_NoErr);
    EXPECT_EQ(qelFreeFileSpec(sec), QELError_NoErr);
}

} // namespace
