// Trust brought up to date from the keys a step changed equals trust
// propagated over every key. Two databases hold the same random web of
// trust and take the same random steps (keys, certifications, revocations
// of keys, subkeys and certifications, one now and then in the second of
// what it revokes; newer self-certifications stating an expiry or none, or
// lapsing themselves; designated revokers named, and revocations by them
// arriving before or after the designation, in copies of their own;
// certifications and keys removed; owner trust changed; trust signatures;
// the clock moving past expiries and signature windows; settings; a step
// taken back); after each, one brings its stale
// trust up to date as a validity asked does (qelKeyDBTrustUpToDate, from
// the keys named), the other propagates over every key at the same time,
// and every trust byte, validity, name trust, confidence and signature
// state of the two must agree. The signatures are noise taken as checked
// (valid, or now and then not), as the trust webs of trustprop_test.
#include "keys_fixture.h"

#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyEditInternal.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySigInternal.h"
#include "qelSettingsInternal.h"
#include "qelTestHooks.h"
#include "qelTestRingPackets.h"
#include "qelTestSeeds.h"
#include "qelPacketTypesInternal.h"
#include "qelTrustPropInternal.h"
#include "qelTrustStaleInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace keystest;
using Bytes = qeltest::RingBytes;
using qeltest::ringBE16;
using qeltest::ringBE32;
using qeltest::ringPacket;

constexpr std::uint32_t kWebTime = 1700000000;
constexpr std::uint32_t kDay = 86400;
std::uint32_t g_now = 0;
std::uint32_t testClock() { return g_now; }

// A version 4 signature of the type by the issuer, its hashed subpackets
// the creation time, an expiration (0: none), a trust signature (depth 0:
// none) and a regular expression (empty: none); noise for the signature.
struct SigSpec {
    std::uint8_t type = 0;
    std::uint32_t created = 0;
    std::uint32_t expires = 0;
    std::uint32_t keyExpires = 0; // a self-signature's key expiry, after the key's creation
    std::uint8_t depth = 0, amount = 0;
    std::string regex;
    std::vector<std::uint8_t> revoker; // a designated revoker's fingerprint (a direct-key signature)
};

SigSpec spec(std::uint8_t type, std::uint32_t created, std::uint32_t expires = 0)
{
    SigSpec s;
    s.type = type;
    s.created = created;
    s.expires = expires;
    return s;
}

Bytes signatureBody(const std::uint8_t issuer[8], const SigSpec &s)
{
    Bytes hashed{5, 2};
    ringBE32(hashed, s.created);
    if (s.expires != 0) {
        hashed.insert(hashed.end(), {5, 3});
        ringBE32(hashed, s.expires);
    }
    if (s.keyExpires != 0) {
        hashed.insert(hashed.end(), {5, 9});
        ringBE32(hashed, s.keyExpires);
    }
    if (s.depth != 0)
        hashed.insert(hashed.end(), {3, 5, s.depth, s.amount});
    if (!s.regex.empty()) {
        hashed.push_back(std::uint8_t(s.regex.size() + 2));
        hashed.push_back(6);
        hashed.insert(hashed.end(), s.regex.begin(), s.regex.end());
        hashed.push_back(0);
    }
    if (!s.revoker.empty()) {
        hashed.insert(hashed.end(), {std::uint8_t(s.revoker.size() + 3), 12, 0x80, 1});
        hashed.insert(hashed.end(), s.revoker.begin(), s.revoker.end());
    }
    Bytes b{4, s.type, 1, 8};
    ringBE16(b, hashed.size());
    b.insert(b.end(), hashed.begin(), hashed.end());
    ringBE16(b, 10);
    b.insert(b.end(), {9, 16});
    b.insert(b.end(), issuer, issuer + 8);
    b.insert(b.end(), {0xAB, 0xCD, 0x00, 0x08, 0xFF});
    return b;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Everything trust writes, node by node in tree order.
std::vector<std::string> trustState(QELKeyDB *db)
{
    std::vector<std::string> out;
    const auto walk = [&](auto &&self, QELKeyObject *first, int depth) -> void {
        for (QELKeyObject *o = first; o != nullptr; o = o->next) {
            std::ostringstream line;
            line << depth << ' ' << out.size() << " flags " << std::hex << o->flags << std::dec << ':';
            switch (qelKeyObjType(o)) {
            case QELObjectType_Key:
            case QELObjectType_SubKey:
                line << " trust " << int(qelKeyObjKeyInfo(o)->trust) << " tst " << int(qelKeyObjKeyInfo(o)->trustSigTrust);
                break;
            case QELObjectType_UserID: {
                const QELUserIDInfo *u = qelKeyObjUserIDInfo(o);
                line << " validity " << int(u->validity) << " name " << int(u->nameTrust) << " confidence "
                     << u->confidence;
                break;
            }
            case QELObjectType_Signature: line << " state " << int(qelKeyObjSigInfo(o)->state); break;
            default: break;
            }
            out.push_back(line.str());
            self(self, o->firstChild, depth + 1);
        }
    };
    walk(walk, db->firstKey, 0);
    return out;
}

// The lines of two trust states that differ, each after the line of its
// key, for a failure to print (the states themselves are long).
std::string differences(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    std::ostringstream out;
    std::string key;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
        if (x.rfind("0 ", 0) == 0)
            key = x;
        if (x != y)
            out << "\n  key " << key << "\n    keyed: " << x << "\n    whole: " << y;
    }
    return out.str();
}

// The web and the steps, made from a seed. Each step is applied to both
// databases with the same numbers.
class Web {
public:
    explicit Web(std::uint64_t seed) : rng_(seed) {}

    // The web of n keys (whole() writes its ring): key 0 axiomatic; one or
    // two user IDs a key, some of a shared name; owner trust undefined,
    // none, marginal or complete per user ID; each user ID certified by its
    // key and by up to five others (now and then an older certification
    // beside the newer, one that expires, one made ahead of its time); some
    // keys with an encryption subkey, a few revoked, a few expiring.
    void plan(int n)
    {
        for (int i = 0; i < n; ++i)
            bodies_.push_back(qeltest::noiseRSAKeyBody(rng_, kWebTime - 1000));
        for (int i = 0; i < n; ++i) {
            KeyPlan plan;
            const int own = pick(4) == 0 ? 2 : 1;
            for (int u = 0; u < own; ++u)
                plan.userIDs.push_back("User " + std::to_string(i) + (u ? " alt" : "") + " <u" + std::to_string(i) +
                                       "@example.org>");
            if (pick(5) == 0)
                plan.userIDs.insert(plan.userIDs.begin() + pick(2), "Shared <shared@example.org>");
            plan.subkey = pick(3) == 0;
            plans_.push_back(plan);
        }
    }

    // The key packets alone (for their IDs) and then the whole ring.
    Bytes bare() const
    {
        Bytes b;
        for (const Bytes &body : bodies_)
            ringPacket(b, 6, body);
        return b;
    }

    void setIDs(std::vector<std::array<std::uint8_t, 8>> ids) { ids_ = std::move(ids); }
    // Each key's fingerprint, as the keys are listed (those added after).
    void noteFingerprint(int i, QELKeyObject *key)
    {
        std::vector<std::uint8_t> fpr(20);
        if (qelKeyObjFingerprint(key, fpr.data()) == 20)
            fprs_[i] = fpr;
    }
    std::vector<std::uint8_t> fingerprintOf(int i) const
    {
        const auto at = fprs_.find(i);
        return at != fprs_.end() ? at->second : std::vector<std::uint8_t>{};
    }
    // The designated revokers each key names (by the key's number).
    std::map<int, int> revokers;

    Bytes whole()
    {
        Bytes b;
        for (std::size_t i = 0; i < bodies_.size(); ++i) {
            ringPacket(b, 6, bodies_[i]);
            if (i != 0 && pick(25) == 0)
                ringPacket(b, 2, sig(int(i), spec(0x20, kWebTime + 10)));
            for (const std::string &u : plans_[i].userIDs) {
                ringPacket(b, 13, text(u));
                SigSpec self = spec(0x13, kWebTime + 1);
                if (i != 0 && pick(5) == 0)
                    self.keyExpires = (1 + pick(20)) * kDay;
                ringPacket(b, 2, sig(int(i), self));
                if (i >= 1 && i <= 4)
                    ringPacket(b, 2, sig(0, spec(0x10, kWebTime + 2)));
                for (int c = int(pick(6)); c > 0; --c) {
                    const int j = int(pick(std::uint32_t(bodies_.size())));
                    if (j == int(i))
                        continue;
                    if (pick(6) == 0)
                        ringPacket(b, 2, sig(j, spec(0x10, kWebTime + 1)));
                    ringPacket(b, 2, sig(j, certSpec()));
                }
            }
            if (plans_[i].subkey) {
                Bytes sub = qeltest::noiseRSAKeyBody(rng_, kWebTime - 500);
                ringPacket(b, 14, sub);
                SigSpec binding = spec(0x18, kWebTime + 3, pick(4) == 0 ? 5 * kDay : 0);
                if (pick(4) == 0)
                    binding.keyExpires = 1000 + pick(20 * kDay);
                ringPacket(b, 2, sig(int(i), binding));
            }
        }
        return b;
    }

    // The owner trust and marks the web starts with, the same in either
    // database (keys in the order of the ring).
    void prepare(QELKeyDB *db, const QELSettings *settings)
    {
        const std::uint8_t trusts[] = {253, 253, 0, qelTrustLevelToValue(settings, 5),
                                       qelTrustLevelToValue(settings, 5), qelTrustLevelToValue(settings, 6), 254};
        std::mt19937 r(seedOfPrepare_);
        for (QELKeyObject *k : keysOf(db)) {
            const bool axiomatic = k == keysOf(db).front();
            for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = axiomatic ? 255 : trusts[r() % std::size(trusts)];
            if (axiomatic) {
                qelKeyObjKeyInfo(k)->infoFlags |= QELKeyInfo_SecretInRing;
                qelKeyObjSetAxiomatic(k);
            }
        }
        forceChecks(db, {}, r);
    }

    // The keys of the ring, in its order (the database lists first a key a
    // certification named first).
    std::vector<QELKeyObject *> keysOf(QELKeyDB *db) const
    {
        std::vector<QELKeyObject *> out;
        for (const auto &id : ids_) {
            QELKeyObject *found = nullptr;
            for (QELKeyObject *k : liveKeysAndGone(db))
                if (std::memcmp(qelKeyObjKeyInfo(k)->keyID, id.data(), 8) == 0)
                    found = k;
            out.push_back(found);
        }
        for (const auto &[id, index] : added_) {
            static_cast<void>(index);
            for (QELKeyObject *k : liveKeysAndGone(db))
                if (std::memcmp(qelKeyObjKeyInfo(k)->keyID, id.data(), 8) == 0)
                    out.push_back(k);
        }
        return out;
    }

    // Every signature the database holds not yet in `before` is taken as
    // checked: valid, or now and then not (a self-signature is found
    // valid, so that what it binds and states holds); each key's and
    // subkey's expiry follows its self-signatures, as after a check.
    static void forceChecks(QELKeyDB *db, const std::set<QELKeyObject *> &before, std::mt19937 &r)
    {
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
                const auto force = [&](QELKeyObject *s) {
                    if (qelKeyObjType(s) != QELObjectType_Signature || before.count(s) != 0)
                        return;
                    const bool self = qelKeyObjSigInfo(s)->signer == k && qelKeyObjSigInfo(s)->type != 0x20 &&
                                      qelKeyObjSigInfo(s)->type != 0x28 && qelKeyObjSigInfo(s)->type != 0x30;
                    qelKeyObjSigInfo(s)->state = !self && r() % 12 == 0 ? QELSigState_Checked
                                                                        : QELSigState_Checked | QELSigState_Valid;
                };
                force(c);
                for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                    force(g);
            }
            qelKeySigUpdateValidity(k);
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next)
                if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_SubKey)
                    qelKeySigUpdateValidity(c);
        }
    }

    static std::set<QELKeyObject *> signatures(QELKeyDB *db)
    {
        std::set<QELKeyObject *> all;
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
                if (qelKeyObjType(c) == QELObjectType_Signature)
                    all.insert(c);
                for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                    if (qelKeyObjType(g) == QELObjectType_Signature)
                        all.insert(g);
            }
        return all;
    }

    std::uint32_t pick(std::uint32_t n) { return std::uint32_t(rng_() % n); }
    std::mt19937 &rng() { return rng_; }

    // A certification's shape: its type, and now and then an expiry or a
    // creation ahead of the clock.
    SigSpec certSpec()
    {
        SigSpec s = spec(std::uint8_t(0x10 + pick(4)), kWebTime + 2 + pick(1000));
        if (pick(6) == 0)
            s.expires = kDay * (1 + pick(6));
        if (pick(12) == 0)
            s.created = g_now + pick(2 * kDay);
        return s;
    }

    Bytes sig(int signer, const SigSpec &s) const { return signatureBody(idOf(signer).data(), s); }

    std::array<std::uint8_t, 8> idOf(int signer) const
    {
        if (signer < int(ids_.size()))
            return ids_[std::size_t(signer)];
        return addedIDs_.at(std::size_t(signer) - ids_.size());
    }

    int keyCount() const { return int(ids_.size() + addedIDs_.size()); }
    const Bytes &bodyOf(int i) const { return bodies_.at(std::size_t(i)); }
    const std::vector<std::string> &userIDsOf(int i) const { return plans_.at(std::size_t(i)).userIDs; }

    // A new key, its body kept (its ID known once a database has read it).
    int newKey()
    {
        bodies_.push_back(qeltest::noiseRSAKeyBody(rng_, kWebTime - 100));
        KeyPlan plan;
        plan.userIDs.push_back("New " + std::to_string(bodies_.size()) + " <n@example.org>");
        if (pick(4) == 0)
            plan.userIDs.push_back("Shared <shared@example.org>");
        plans_.push_back(plan);
        return int(bodies_.size()) - 1;
    }
    void noteID(int i, const std::array<std::uint8_t, 8> &id)
    {
        addedIDs_.push_back(id);
        added_.emplace_back(id, i);
    }

    std::uint64_t seedOfPrepare_ = 7;

private:
    struct KeyPlan {
        std::vector<std::string> userIDs;
        bool subkey = false;
    };

    static std::vector<QELKeyObject *> liveKeysAndGone(QELKeyDB *db)
    {
        std::vector<QELKeyObject *> out;
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            if (qelKeyObjType(k) == QELObjectType_Key && !qelKeyObjIsX509NameEntry(k))
                out.push_back(k);
        return out;
    }

    std::mt19937 rng_;
    std::vector<Bytes> bodies_;
    std::vector<KeyPlan> plans_;
    std::vector<std::array<std::uint8_t, 8>> ids_;
    std::vector<std::array<std::uint8_t, 8>> addedIDs_;
    std::vector<std::pair<std::array<std::uint8_t, 8>, int>> added_;
    std::map<int, std::vector<std::uint8_t>> fprs_;
};

class TrustSteps : public ContextTest {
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

    // Adds the ring's keys to the database as a key step does.
    void addRing(QELKeyDB *db, const Bytes &ring)
    {
        QELKeyDB *from = openBuffer(ring);
        ASSERT_NE(from, nullptr);
        EXPECT_EQ(qelKeyDBAddKeySetLocal(qelKeyDBRootSet(from), db, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBReleaseLocal(from), QELError_NoErr);
    }

    // Two databases of the web of 40 keys, prepared alike, their trust
    // propagated over every key.
    void twins(Web &web, QELKeyDB *(&dbs)[2])
    {
        web.plan(40);
        std::vector<std::array<std::uint8_t, 8>> ids;
        QELKeyDB *bare = openOwned(web.bare());
        ASSERT_NE(bare, nullptr);
        for (QELKeyObject *k : liveKeys(bare)) {
            std::array<std::uint8_t, 8> id{};
            std::memcpy(id.data(), qelKeyObjKeyInfo(k)->keyID, 8);
            web.noteFingerprint(int(ids.size()), k);
            ids.push_back(id);
        }
        web.setIDs(ids);
        const Bytes ring = web.whole();
        for (QELKeyDB *&db : dbs) {
            db = openOwned(ring);
            ASSERT_NE(db, nullptr);
            web.prepare(db, qelContextGetSettings(ctx));
            ASSERT_EQ(qelKeyDBSettleRevocations(db, nullptr), QELError_NoErr);
            ASSERT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, g_now, nullptr), QELError_NoErr);
        }
    }

    enum class Brought { Nothing, FromTheKeys, OverEveryKey };

    // The object taken out: from the first database through the public
    // entry, which brings trust up to date from its key; from the second
    // in place, its key marked stale.
    void remove(int which, QELKeyDB *db, QELKeyObject *object, bool &edit, QELTrustChangeFigures &edited)
    {
        edit = true;
        if (which == 0) {
            ASSERT_EQ(qelKeyObjRemove(object), QELError_NoErr);
            edited = qelTrustLastChangeFigures();
            EXPECT_EQ(db->trustStale.load(), 0);
        } else {
            QELKeyObject *key = qelKeyObjTopKey(object);
            ASSERT_EQ(qelKeyDBRemoveObjectLocal(db, object), QELError_NoErr);
            qelKeyDBMarkTrustStale(db, key);
        }
    }

    // After an edit of the first database that brought its trust up to
    // date (as the figures say): the second propagates over every key.
    Brought broughtByEdit(const QELTrustChangeFigures &edited, QELKeyDB *keyed, QELKeyDB *whole)
    {
        EXPECT_EQ(keyed->trustStale.load(), 0);
        EXPECT_EQ(qelKeyDBSettleRevocations(whole, nullptr), QELError_NoErr);
        EXPECT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(whole), nullptr, g_now, nullptr), QELError_NoErr);
        return edited.everyKey ? Brought::OverEveryKey : Brought::FromTheKeys;
    }

    void designatedRevokerArrives(bool withStranger);

    // Every signature taken as checked and valid, each key's standing
    // following, as after a check.
    static void takeAsValid(QELKeyDB *db)
    {
        for (QELKeyObject *s : Web::signatures(db))
            qelKeyObjSigInfo(s)->state = QELSigState_Checked | QELSigState_Valid;
        for (QELKeyObject *k : liveKeys(db))
            qelKeySigUpdateValidity(k);
    }

    // The own key (<own@>) secret and made axiomatic; trust propagated over
    // every key.
    static void ownAndPropagate(QELKeyDB *db)
    {
        QELKeyObject *own = keyWithUserID(db, "<own@");
        qelKeyObjKeyInfo(own)->infoFlags |= QELKeyInfo_SecretInRing;
        qelKeyObjSetAxiomatic(own);
        EXPECT_EQ(qelKeyDBSettleRevocations(db, nullptr), QELError_NoErr);
        EXPECT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, g_now, nullptr), QELError_NoErr);
    }

    // One database brings its trust up to date from the keys named and
    // those the clock moved; the other propagates over every key, as if
    // nothing rested on an earlier propagation. Either may have been
    // brought up to date already at this clock, by a reader within the
    // step (an owner trust refused for a key the clock retired asks its
    // standing first): the other is all the same.
    Brought bringUpToDate(QELKeyDB *keyed, QELKeyDB *whole)
    {
        const bool keyedStands = qelTrustStandsAt(keyed, g_now);
        if (keyedStands && qelTrustStandsAt(whole, g_now))
            return Brought::Nothing;
        Brought brought = Brought::Nothing;
        if (!keyedStands) {
            EXPECT_EQ(qelKeyDBTrustUpToDate(keyed), QELError_NoErr);
            brought = qelTrustLastChangeFigures().everyKey ? Brought::OverEveryKey : Brought::FromTheKeys;
        }
        EXPECT_EQ(qelKeyDBSettleRevocations(whole, nullptr), QELError_NoErr);
        EXPECT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(whole), nullptr, g_now, nullptr), QELError_NoErr);
        return brought;
    }
};

TEST_F(TrustSteps, FromTheKeysAStepChangedAsOverEveryKey)
{
    int keyedSteps = 0, wholeSteps = 0, keyedEdits = 0;
    for (const std::uint64_t seed : qeltest::testSeeds({1, 2, 3, 4, 5, 6, 17522108460611984018u})) {
        qeltest::StepLog log(seed);
        const qeltest::StepTrace trace(log);
        g_now = kWebTime + 3600;
        ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(ctx), QELSetting_CertDepth, 4, QELSettingPriority_Job), QELError_NoErr);
        Web web(seed);
        QELKeyDB *dbs[2] = {};
        ASSERT_NO_FATAL_FAILURE(twins(web, dbs));
        ASSERT_EQ(trustState(dbs[0]), trustState(dbs[1]));

        for (int step = 0; step < 40; ++step) {
            const std::uint64_t stepSeed = web.rng()();
            const std::uint32_t kind = web.pick(19);
            const std::vector<QELKeyObject *> keys0 = web.keysOf(dbs[0]);
            const int n = web.keyCount();
            const int x = 1 + int(web.pick(std::uint32_t(n - 1))), y = int(web.pick(std::uint32_t(n)));
            std::ostringstream what;
            // The step's packets, made once for both databases.
            Bytes packets;
            const auto keyBlock = [&](int k) {
                ringPacket(packets, 6, web.bodyOf(k));
            };
            const auto onUserID = [&](int k, int u, const Bytes &signature) {
                keyBlock(k);
                ringPacket(packets, 13, text(web.userIDsOf(k).at(std::size_t(u))));
                ringPacket(packets, 2, signature);
            };
            int made = -1;
            bool takenBack = false, askInside = false;
            // An edit through the public entry (on the first database; the
            // second takes the same change in place, marked stale): the
            // entry brings trust up to date from the key it changed at
            // once, which the figures after it tell.
            bool edit = false, refused = false;
            QELTrustChangeFigures edited{};
            switch (kind) {
            case 0:
            case 1: { // a new key, mostly self-certified, certified by some
                made = web.newKey();
                what << "new key " << made;
                {
                    Bytes bare;
                    ringPacket(bare, 6, web.bodyOf(made));
                    QELKeyDB *read = openOwned(bare);
                    ASSERT_TRUE(read != nullptr && read->firstKey != nullptr);
                    std::array<std::uint8_t, 8> id{};
                    std::memcpy(id.data(), qelKeyObjKeyInfo(read->firstKey)->keyID, 8);
                    web.noteID(made, id);
                    web.noteFingerprint(made, read->firstKey);
                }
                ringPacket(packets, 6, web.bodyOf(made));
                const bool selfCertified = web.pick(4) != 0;
                for (std::size_t u = 0; u < web.userIDsOf(made).size(); ++u) {
                    ringPacket(packets, 13, text(web.userIDsOf(made)[u]));
                    if (selfCertified)
                        ringPacket(packets, 2, web.sig(made, spec(0x13, g_now - 50)));
                    for (int c = int(web.pick(4)); c >= 0; --c) {
                        const int j = int(web.pick(std::uint32_t(n)));
                        what << " certified by " << j;
                        ringPacket(packets, 2, web.sig(j, web.certSpec()));
                    }
                }
                break;
            }
            case 2:
            case 3: { // a certification of one key by another
                const int u = int(web.pick(std::uint32_t(web.userIDsOf(y).size())));
                SigSpec s = web.certSpec();
                what << x << " certifies " << y << " user ID " << u << " type " << int(s.type);
                onUserID(y, u, web.sig(x, s));
                break;
            }
            case 4: { // a key revokes itself
                what << y << " revoked";
                keyBlock(y);
                ringPacket(packets, 2, web.sig(y, spec(0x20, g_now - 10)));
                break;
            }
            case 5: { // a certification revoked by its signer (now and then one made in the same second)
                const int u = int(web.pick(std::uint32_t(web.userIDsOf(y).size())));
                const bool same = web.pick(3) == 0;
                what << x << (same ? " certifies and at once revokes its certification of " : " revokes its certification of ")
                     << y << " user ID " << u;
                if (same)
                    onUserID(y, u, web.sig(x, spec(0x10, g_now - 5)));
                onUserID(y, u, web.sig(x, spec(0x30, g_now - 5)));
                break;
            }
            case 6:
                what << "clock on";
                g_now += web.pick(4) == 0 ? 9 * kDay : web.pick(3 * kDay);
                break;
            case 7: { // the axiomatic key trust-signs one; now and then a key it may have trust-signed does
                const int u = int(web.pick(std::uint32_t(web.userIDsOf(y).size())));
                SigSpec s = spec(0x10, g_now - 20);
                s.depth = std::uint8_t(1 + web.pick(2));
                s.amount = std::uint8_t(web.pick(2) ? 60 : 120);
                if (web.pick(3) == 0)
                    s.regex = "<u[0-9]*@example\\.org>$";
                const int signer = web.pick(3) == 0 ? x : 0;
                what << signer << " trust-signs " << y << " depth " << int(s.depth);
                onUserID(y, u, web.sig(signer, s));
                break;
            }
            case 8:
                what << "owner trust of " << x;
                break;
            case 9: { // a newer self-certification, stating an expiry or none
                SigSpec self = spec(0x13, g_now - 1);
                if (web.pick(3) != 0)
                    self.keyExpires = (g_now - (kWebTime - 1000)) + web.pick(4 * kDay);
                // Now and then the signature itself lapses (in a day or two).
                if (web.pick(4) == 0)
                    self.expires = kDay * (1 + web.pick(2));
                what << "self-certification of " << x << " expiring " << self.keyExpires << " signature expiring "
                     << self.expires;
                onUserID(x, 0, web.sig(x, self));
                break;
            }
            case 10:
                what << "a certification on " << y << " removed";
                break;
            case 11:
                what << "key " << x << " removed";
                break;
            case 12: { // taken back: a certification and a key, asked or not within
                const int u = int(web.pick(std::uint32_t(web.userIDsOf(y).size())));
                askInside = web.pick(2) == 0;
                what << "taken back: " << x << " certifies " << y << (askInside ? ", asked within" : "");
                onUserID(y, u, web.sig(x, web.certSpec()));
                takenBack = true;
                break;
            }
            case 13:
                what << "certification depth";
                break;
            case 15:
            case 16: { // a key names a designated revoker, in a direct-key signature of its own
                if (web.fingerprintOf(x).empty() || x == y)
                    break;
                SigSpec d = spec(0x1F, g_now - 40);
                d.revoker = web.fingerprintOf(x);
                web.revokers[y] = x;
                what << y << " names " << x << " its designated revoker";
                keyBlock(y);
                ringPacket(packets, 2, web.sig(y, d));
                break;
            }
            case 17:
            case 18: { // a key revoked by the revoker it names (or one it will name), in a copy without the designation
                const auto at = web.revokers.find(y);
                const int r = at != web.revokers.end() && web.pick(4) != 0 ? at->second : x;
                what << y << " revoked by " << r << (at != web.revokers.end() && at->second == r ? ", its designated revoker" : "");
                keyBlock(y);
                ringPacket(packets, 2, web.sig(r, spec(0x20, g_now - 30)));
                break;
            }
            default: { // a subkey revoked by its key
                what << "subkey of " << y << " revoked";
                break;
            }
            }
            log.step(what.str());

            for (int which = 0; which < 2; ++which) {
                QELKeyDB *db = dbs[which];
                std::mt19937 r(stepSeed);
                const std::vector<QELKeyObject *> keys = web.keysOf(db);
                const std::set<QELKeyObject *> before = Web::signatures(db);
                QELKeyDBAddUndo undo;
                if (takenBack) {
                    ASSERT_EQ(undo.take(db), QELError_NoErr);
                }
                if (!packets.empty())
                    addRing(db, packets);
                QELKeyObject *key = keys.at(std::size_t(kind == 8 || kind == 11 ? x : y));
                switch (key != nullptr && qelKeyObjIsLive(key) ? kind : 6) {
                case 8:
                    if (r() % 2 == 0) {
                        for (QELKeyObject *u : liveChildren(key, QELObjectType_UserID))
                            qelKeyObjUserIDInfo(u)->ownerTrust = std::uint8_t(r() % 3 == 0 ? 253 : r() % 2 ? 120 : 60);
                        qelKeyDBMarkTrustStale(db, key);
                    } else {
                        // As a user sets it: none, marginal or full.
                        const std::int32_t level = r() % 3 == 0 ? 2 : r() % 2 ? 6 : 5;
                        edit = true;
                        if (which == 0) {
                            const QELStatus s = qelKeySetOwnerTrust(key, level);
                            refused = s != QELError_NoErr;
                            EXPECT_TRUE(s == QELError_NoErr || s == QELError_KeyRevoked || s == QELError_KeyExpired) << s;
                            edited = qelTrustLastChangeFigures();
                        } else if (!refused) {
                            ASSERT_EQ(qelKeySetOwnerTrustLocal(key, std::uint32_t(level)), QELError_NoErr);
                            qelKeyDBMarkTrustStale(db, key);
                        }
                    }
                    break;
                case 10: {
                    std::vector<QELKeyObject *> certs;
                    for (QELKeyObject *u : liveChildren(key, QELObjectType_UserID))
                        for (QELKeyObject *s : liveChildren(u, QELObjectType_Signature))
                            if (qelKeyObjSigInfo(s)->signer != key)
                                certs.push_back(s);
                    if (!certs.empty()) {
                        ASSERT_NO_FATAL_FAILURE(remove(which, db, certs[r() % certs.size()], edit, edited));
                    }
                    break;
                }
                case 11:
                    ASSERT_NO_FATAL_FAILURE(remove(which, db, key, edit, edited));
                    break;
                case 13:
                    ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(ctx), QELSetting_CertDepth, 2 + std::int32_t(stepSeed % 4),
                                                QELSettingPriority_Job),
                              QELError_NoErr);
                    qelKeyDBMarkTrustStale(db);
                    break;
                case 14:
                    if (QELKeyObject *sub = liveChildren(key, QELObjectType_SubKey).empty()
                                                ? nullptr
                                                : liveChildren(key, QELObjectType_SubKey).front()) {
                        std::size_t length = 0;
                        const std::uint8_t *packet = qelKeyObjRawPacket(sub, &length);
                        Bytes block;
                        ringPacket(block, 6, web.bodyOf(y));
                        block.insert(block.end(), packet, packet + length);
                        ringPacket(block, 2, web.sig(y, spec(0x28, g_now - 3)));
                        addRing(db, block);
                    }
                    break;
                default: break;
                }
                Web::forceChecks(db, before, r);
                if (takenBack) {
                    if (askInside && which == 0) {
                        EXPECT_EQ(qelKeyDBTrustUpToDate(db), QELError_NoErr);
                    }
                    if (askInside && which == 1) {
                        EXPECT_EQ(qelKeyDBSettleRevocations(db, nullptr), QELError_NoErr);
                        EXPECT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, g_now, nullptr), QELError_NoErr);
                    }
                    undo.restore(db);
                }
            }
            if (!edit) {
                EXPECT_EQ(dbs[0]->trustStale.load(), dbs[1]->trustStale.load());
            }
            const Brought brought =
                edit && !refused ? broughtByEdit(edited, dbs[0], dbs[1]) : bringUpToDate(dbs[0], dbs[1]);
            keyedEdits += edit && !refused && brought == Brought::FromTheKeys;
            keyedSteps += brought == Brought::FromTheKeys;
            wholeSteps += brought == Brought::OverEveryKey;
            ASSERT_EQ(trustState(dbs[0]), trustState(dbs[1]))
                << "after step " << step << differences(trustState(dbs[0]), trustState(dbs[1]));
        }
    }
    // The steps were mostly propagated from the keys they changed, edits
    // through the public entries among them.
    EXPECT_GT(keyedSteps, 2 * wholeSteps);
    EXPECT_GT(keyedEdits, 0);
}

// The key a designated revoker revoked, held before the revoker: its
// revocation, recorded under the revoker's key ID, counts once the revoker
// arrives, which a propagation from the keys that step named must find (the
// revocation lies on another key than the one that came). The key
// introduced another, whose validity goes with it. Real signatures
// (tests/pipeline/data/standing: desig, revoker), beside certifications
// taken as checked: the axiomatic key "alone" certifies desig, an
// introducer, which certifies "both".
// With a stranger of the revoker's key ID held before, the revocation is
// recorded under the stranger until the revoker comes.
TEST_F(TrustSteps, ADesignatedRevokerArrivingRevokesTheKeyItNamesAndWhatItIntroduced)
{
    for (const bool stranger : {false, true})
        designatedRevokerArrives(stranger);
}

void TrustSteps::designatedRevokerArrives(bool withStranger)
{
    SCOPED_TRACE(withStranger ? "a stranger of the revoker's ID held before" : "no stranger");
    const std::string data = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/standing/";
    const auto packets = packetsOf(readFile(data + "public.gpg"));
    std::vector<Bytes> blocks;
    for (const auto &p : packets) {
        if (qel::packet::tagOf(p[0]) == 6)
            blocks.emplace_back();
        blocks.back().insert(blocks.back().end(), p.begin(), p.end());
    }
    const auto isRevoker = [](const Bytes &block) {
        const std::string s(block.begin(), block.end());
        return s.find("revoker <revoker@example.org>") != std::string::npos;
    };
    Bytes held, revoker;
    for (const Bytes &b : blocks)
        (isRevoker(b) ? revoker : held).insert((isRevoker(b) ? revoker : held).end(), b.begin(), b.end());
    ASSERT_FALSE(revoker.empty());
    if (withStranger) {
        const Bytes stranger = readFile(data + "stranger.gpg");
        held.insert(held.end(), stranger.begin(), stranger.end());
    }
    const QELSettings *settings = qelContextGetSettings(ctx);
    QELKeyDB *dbs[2] = {openOwned(held), openOwned(held)};
    ASSERT_NE(dbs[0], nullptr);
    ASSERT_NE(dbs[1], nullptr);
    QELKeyObject *desig[2] = {}, *both[2] = {};
    for (int i = 0; i < 2; ++i) {
        QELKeyDB *db = dbs[i];
        QELKeyObject *alone = keyWithUserID(db, "<alone@");
        desig[i] = keyWithUserID(db, "<desig@");
        both[i] = keyWithUserID(db, "<both@");
        ASSERT_TRUE(alone != nullptr && desig[i] != nullptr && both[i] != nullptr);
        qelKeyObjKeyInfo(alone)->infoFlags |= QELKeyInfo_SecretInRing;
        qelKeyObjSetAxiomatic(alone);
        QELKeyObject *introducerID = liveChildren(desig[i], QELObjectType_UserID).front();
        qelKeyObjUserIDInfo(introducerID)->ownerTrust = qelTrustLevelToValue(settings, 6);
        const auto certification = [&](QELKeyObject *signer, QELKeyObject *key) {
            Bytes ring;
            std::size_t n = 0;
            const std::uint8_t *p = qelKeyObjRawPacket(key, &n);
            ring.insert(ring.end(), p, p + n);
            p = qelKeyObjRawPacket(liveChildren(key, QELObjectType_UserID).front(), &n);
            ring.insert(ring.end(), p, p + n);
            ringPacket(ring, 2, signatureBody(qelKeyObjKeyInfo(signer)->keyID, spec(0x10, g_now - 60)));
            return ring;
        };
        const std::set<QELKeyObject *> before = Web::signatures(db);
        Bytes ring = certification(alone, desig[i]);
        const Bytes second = certification(desig[i], both[i]);
        ring.insert(ring.end(), second.begin(), second.end());
        addRing(db, ring);
        for (QELKeyObject *s : Web::signatures(db))
            if (before.count(s) == 0)
                qelKeyObjSigInfo(s)->state = QELSigState_Checked | QELSigState_Valid;
        ASSERT_EQ(qelKeyDBSettleRevocations(db, nullptr), QELError_NoErr);
        ASSERT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, g_now, nullptr), QELError_NoErr);
    }
    const auto validityOf = [](QELKeyObject *key) {
        return qelKeyObjUserIDInfo(liveChildren(key, QELObjectType_UserID).front())->validity;
    };
    ASSERT_FALSE(qelKeyObjIsRevoked(desig[0]));
    ASSERT_GT(validityOf(both[0]), 0);
    for (QELKeyDB *db : dbs)
        addRing(db, revoker);
    EXPECT_EQ(bringUpToDate(dbs[0], dbs[1]), Brought::FromTheKeys);
    EXPECT_TRUE(qelKeyObjIsRevoked(desig[0]));
    EXPECT_EQ(validityOf(desig[0]), 0);
    EXPECT_EQ(validityOf(both[0]), 0);
    EXPECT_EQ(trustState(dbs[0]), trustState(dbs[1]));
    // The revoker taken out (by the public entry from the first database,
    // which brings trust up to date from the key it took out): its
    // revocation counts no more, and the key it revoked introduces again;
    // then the revoker back.
    const std::string revokerID = "<revoker@";
    ASSERT_NE(keyWithUserID(dbs[0], revokerID), nullptr);
    bool edit = false;
    QELTrustChangeFigures edited{};
    for (int i = 0; i < 2; ++i)
        ASSERT_NO_FATAL_FAILURE(remove(i, dbs[i], keyWithUserID(dbs[i], revokerID), edit, edited));
    EXPECT_EQ(broughtByEdit(edited, dbs[0], dbs[1]), Brought::FromTheKeys);
    EXPECT_FALSE(qelKeyObjIsRevoked(desig[1])) << "propagated over every key";
    EXPECT_FALSE(qelKeyObjIsRevoked(desig[0]));
    EXPECT_GT(validityOf(desig[0]), 0);
    EXPECT_GT(validityOf(both[0]), 0);
    EXPECT_EQ(trustState(dbs[0]), trustState(dbs[1])) << "the revoker taken out";
    for (QELKeyDB *db : dbs)
        addRing(db, revoker);
    EXPECT_EQ(bringUpToDate(dbs[0], dbs[1]), Brought::FromTheKeys);
    EXPECT_TRUE(qelKeyObjIsRevoked(desig[0]));
    EXPECT_EQ(validityOf(both[0]), 0);
    EXPECT_EQ(trustState(dbs[0]), trustState(dbs[1])) << "the revoker back";
}

// Threads may read one database at once while a step's changes wait: the
// first reader to ask a validity brings the trust up to date from the keys
// the step named, and the others, asking the keys' standing and validity
// meanwhile, find what one reader alone finds (the test runs under
// ThreadSanitizer with the trust suites).
TEST_F(TrustSteps, ReadersBesideAPropagationFromTheKeysFindItWhole)
{
    Web web(11);
    QELKeyDB *dbs[2] = {};
    ASSERT_NO_FATAL_FAILURE(twins(web, dbs));
    const auto answers = [](QELKeyDB *db) {
        std::vector<std::int32_t> out;
        for (QELKeyObject *k : liveKeys(db)) {
            std::uint8_t revoked = 0;
            std::int32_t validity = 0;
            if (qelKeyObjGetBoolProperty(k, QELProperty_IsRevoked, &revoked) != 0 ||
                qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity) != 0)
                validity = -1;
            out.insert(out.end(), {revoked, validity});
        }
        return out;
    };
    std::atomic<int> wrong{0};
    for (int round = 0; round < 4; ++round) {
        // One key certified by another, or revoked: a step the next reader
        // propagates from.
        const int y = 1 + int(web.pick(39)), x = 1 + int(web.pick(39));
        Bytes packets;
        ringPacket(packets, 6, web.bodyOf(y));
        if (round % 2 == 0) {
            ringPacket(packets, 13, text(web.userIDsOf(y).front()));
            ringPacket(packets, 2, web.sig(x, spec(0x10, g_now - 30)));
        } else {
            ringPacket(packets, 2, web.sig(y, spec(0x20, g_now - 30)));
        }
        for (QELKeyDB *db : dbs) {
            const std::set<QELKeyObject *> before = Web::signatures(db);
            addRing(db, packets);
            std::mt19937 r{std::uint32_t(round)};
            Web::forceChecks(db, before, r);
        }
        ASSERT_EQ(qelKeyDBSettleRevocations(dbs[1], nullptr), QELError_NoErr);
        ASSERT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(dbs[1]), nullptr, g_now, nullptr), QELError_NoErr);
        const std::vector<std::int32_t> expected = answers(dbs[1]);
        ASSERT_EQ(dbs[0]->trustStale.load(), 1);
        std::atomic<int> keyed{0}, whole{0};
        runTogether(4, [&](int) {
            if (answers(dbs[0]) != expected)
                wrong.fetch_add(1);
            const QELTrustChangeFigures f = qelTrustLastChangeFigures();
            keyed.fetch_add(f.rounds > 0 && !f.everyKey);
            whole.fetch_add(f.everyKey);
        });
        // One reader propagated, from the keys the step named.
        EXPECT_EQ(keyed.load(), 1) << "round " << round;
        EXPECT_EQ(whole.load(), 0) << "round " << round;
        EXPECT_EQ(trustState(dbs[0]), trustState(dbs[1])) << "round " << round;
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A decode run bringing a CRL beside a web of trust: one that moves a
// certificate's mark names that certificate's key (and at most the CA's key
// the CRL joins), and the next validity asked propagates from them, never
// over every key. The CA's CRLs of tests/pki/data/revocation,
// crl_two_of_one_key: c0 lists the leaf; c0 again moves nothing.
TEST_F(TrustSteps, ACRLRunPropagatesFromTheKeysItTouchedNotOverEveryKey)
{
    Web web(12);
    QELKeyDB *dbs[2] = {};
    ASSERT_NO_FATAL_FAILURE(twins(web, dbs));
    const std::string row = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/revocation/cases/crl_two_of_one_key/";
    const auto decode = [&](QELKeyDB *db, const char *name) {
        const Bytes input = readFile(row + name);
        return qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionInputFormat(ctx, 10000),
                         qelOptionKeyDB(ctx, db), qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx));
    };
    for (QELKeyDB *db : dbs) {
        for (const char *certificate : {"t0.der", "u0.der", "target.der"})
            ASSERT_EQ(decode(db, certificate), QELError_NoErr) << certificate;
        ASSERT_EQ(qelKeyDBSettleRevocations(db, nullptr), QELError_NoErr);
        ASSERT_EQ(qelTrustPropagateLocal(qelKeyDBRootSet(db), nullptr, g_now, nullptr), QELError_NoErr);
    }
    const Bytes target = readFile(row + "target.der");
    const auto leafMarked = [&](QELKeyDB *db) {
        QELKeyObject *sig = certificateSignature(db, target);
        return sig != nullptr && qelSigIsRevokedByCRL(sig);
    };
    ASSERT_FALSE(leafMarked(dbs[0]));
    for (const char *crl : {"c0.der", "c0.der", "c1.der"}) {
        SCOPED_TRACE(crl);
        const bool before = leafMarked(dbs[0]);
        for (QELKeyDB *db : dbs)
            ASSERT_EQ(decode(db, crl), QELError_NoErr);
        if (crl == std::string("c0.der")) {
            EXPECT_TRUE(leafMarked(dbs[0]));
        }
        const bool moved = leafMarked(dbs[0]) != before;
        // At most the keys the run touched: the leaf whose mark moved, and
        // the CA's key the CRL joined.
        const Brought brought = bringUpToDate(dbs[0], dbs[1]);
        EXPECT_NE(brought, Brought::OverEveryKey);
        if (moved) {
            EXPECT_EQ(brought, Brought::FromTheKeys);
        }
        if (brought == Brought::FromTheKeys) {
            EXPECT_LE(qelTrustLastChangeFigures().changed, moved ? 2u : 1u);
        }
        EXPECT_EQ(trustState(dbs[0]), trustState(dbs[1]));
    }
}

} // namespace

// The user's own key, revoked, is made axiomatic again once the revocation
// is taken out, before anything has brought its revoked mark up to date:
// the mark it still bears is what the last settling found, not what the
// data held says, and the key must come out axiomatic and introduce as in
// a database opened fresh without the revocation.
TEST_F(TrustSteps, AKeyMadeAxiomaticOnceItsRevocationIsGoneIsAxiomatic)
{
    g_now = kWebTime + 3600;
    std::mt19937 rng(7);
    const Bytes bodies[2] = {qeltest::noiseRSAKeyBody(rng, kWebTime - 1000),
                             qeltest::noiseRSAKeyBody(rng, kWebTime - 1000)};
    std::array<std::uint8_t, 8> ids[2]{};
    for (int i = 0; i < 2; ++i) {
        Bytes bare;
        ringPacket(bare, 6, bodies[i]);
        QELKeyDB *read = openOwned(bare);
        ASSERT_TRUE(read != nullptr && read->firstKey != nullptr);
        std::memcpy(ids[i].data(), qelKeyObjKeyInfo(read->firstKey)->keyID, 8);
    }
    const auto ring = [&](bool revoked) {
        Bytes b;
        ringPacket(b, 6, bodies[0]);
        if (revoked)
            ringPacket(b, 2, signatureBody(ids[0].data(), spec(0x20, kWebTime + 10)));
        ringPacket(b, 13, text("Own <own@example.org>"));
        ringPacket(b, 2, signatureBody(ids[0].data(), spec(0x13, kWebTime + 1)));
        ringPacket(b, 6, bodies[1]);
        ringPacket(b, 13, text("Friend <friend@example.org>"));
        ringPacket(b, 2, signatureBody(ids[1].data(), spec(0x13, kWebTime + 1)));
        ringPacket(b, 2, signatureBody(ids[0].data(), spec(0x10, kWebTime + 2)));
        return b;
    };
    // Every signature taken as checked and valid; the own key secret and
    // made axiomatic.
    const auto open = [&](bool revoked) -> QELKeyDB * {
        QELKeyDB *db = openOwned(ring(revoked));
        if (db == nullptr)
            return nullptr;
        takeAsValid(db);
        ownAndPropagate(db);
        return db;
    };
    const auto friendValidity = [](QELKeyDB *db) {
        return qelKeyObjUserIDInfo(liveChildren(keyWithUserID(db, "<friend@"), QELObjectType_UserID).front())->validity;
    };
    QELKeyDB *fresh = open(false);
    QELKeyDB *held = open(true);
    ASSERT_TRUE(fresh != nullptr && held != nullptr);
    QELKeyObject *own = keyWithUserID(held, "<own@");
    ASSERT_TRUE(qelKeyObjIsRevoked(own));
    ASSERT_FALSE(qelKeyObjIsAxiomatic(own));
    ASSERT_EQ(friendValidity(held), 0);
    ASSERT_GT(friendValidity(fresh), 0);

    QELKeyObject *revocation = nullptr;
    for (QELKeyObject *c : liveChildren(own, QELObjectType_Signature))
        if (qelKeyObjSigInfo(c)->type == 0x20)
            revocation = c;
    ASSERT_NE(revocation, nullptr);
    ASSERT_EQ(qelKeyDBRemoveObjectLocal(held, revocation), QELError_NoErr);
    qelKeyDBMarkTrustStale(held, own);
    qelKeyObjSetAxiomatic(own);
    qelKeyDBMarkTrustStale(held, own);
    ASSERT_EQ(qelKeyDBTrustUpToDate(held), QELError_NoErr);
    QELKeyObject *freshOwn = keyWithUserID(fresh, "<own@");
    EXPECT_FALSE(qelKeyObjIsRevoked(own));
    EXPECT_EQ(qelKeyObjIsAxiomatic(own), qelKeyObjIsAxiomatic(freshOwn));
    EXPECT_EQ(qelKeyObjKeyInfo(own)->trust, qelKeyObjKeyInfo(freshOwn)->trust);
    EXPECT_EQ(friendValidity(held), friendValidity(fresh));
}

namespace {

// The owner's words on the first user ID of an introducer I (its second
// carries the owner's certification; I certifies T): past the first step
// a signer counts once per key, through the first user ID it certified,
// and only a certification is a link. The owner's revocation there, alone
// or of its certification there, links it to nothing, so its
// certification of the second still leads to T.
struct EarlierWords {
    const char *name;
    std::vector<SigSpec> onFirst; // the owner's words on I's first user ID
    bool onSecond;                // the owner's certification on I's second
    bool tValid;                  // T reached (else not)
};

} // namespace

TEST_F(TrustSteps, OnlyACertificationOnAnEarlierUserIDCountsItsSignerOnce)
{
    std::mt19937 rng(11);
    Bytes bodies[3];
    std::array<std::uint8_t, 8> ids[3]{};
    for (int i = 0; i < 3; ++i) {
        bodies[i] = qeltest::noiseRSAKeyBody(rng, kWebTime - 1000);
        Bytes bare;
        ringPacket(bare, 6, bodies[i]);
        QELKeyDB *read = openOwned(bare);
        ASSERT_TRUE(read != nullptr && read->firstKey != nullptr);
        std::memcpy(ids[i].data(), qelKeyObjKeyInfo(read->firstKey)->keyID, 8);
    }
    const EarlierWords cases[] = {
        {"a revocation alone", {spec(0x30, kWebTime + 5)}, true, true},
        {"a certification and its revocation", {spec(0x10, kWebTime + 2), spec(0x30, kWebTime + 5)}, true, true},
        {"a certification", {spec(0x10, kWebTime + 2)}, true, true},
        {"a certification there only", {spec(0x10, kWebTime + 2)}, false, true},
        {"a revoked certification there only", {spec(0x10, kWebTime + 2), spec(0x30, kWebTime + 5)}, false, false},
    };
    // The ring, with the owner's words on I or without them.
    const auto ring = [&](const EarlierWords &c, bool words) {
        Bytes b;
        ringPacket(b, 6, bodies[0]);
        ringPacket(b, 13, text("Own <own@example.org>"));
        ringPacket(b, 2, signatureBody(ids[0].data(), spec(0x13, kWebTime + 1)));
        ringPacket(b, 6, bodies[1]);
        ringPacket(b, 13, text("Intro <intro@example.org>"));
        ringPacket(b, 2, signatureBody(ids[1].data(), spec(0x13, kWebTime + 1)));
        for (const SigSpec &s : c.onFirst)
            if (words)
                ringPacket(b, 2, signatureBody(ids[0].data(), s));
        ringPacket(b, 13, text("Intro Alt <intro@example.net>"));
        ringPacket(b, 2, signatureBody(ids[1].data(), spec(0x13, kWebTime + 1)));
        if (words && c.onSecond)
            ringPacket(b, 2, signatureBody(ids[0].data(), spec(0x10, kWebTime + 3)));
        ringPacket(b, 6, bodies[2]);
        ringPacket(b, 13, text("Target <target@example.org>"));
        ringPacket(b, 2, signatureBody(ids[2].data(), spec(0x13, kWebTime + 1)));
        ringPacket(b, 2, signatureBody(ids[1].data(), spec(0x10, kWebTime + 2)));
        return b;
    };
    // I's user IDs trusted completely; the owner axiomatic.
    const auto open = [&](const Bytes &bytes) -> QELKeyDB * {
        QELKeyDB *db = openOwned(bytes);
        if (db == nullptr)
            return nullptr;
        takeAsValid(db);
        for (QELKeyObject *u : liveChildren(keyWithUserID(db, "<intro@"), QELObjectType_UserID))
            qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(qelContextGetSettings(ctx), 6);
        ownAndPropagate(db);
        return db;
    };
    const auto targetValidity = [](QELKeyDB *db) {
        return qelKeyObjUserIDInfo(liveChildren(keyWithUserID(db, "<target@"), QELObjectType_UserID).front())->validity;
    };
    enum class Road { OverEveryKey, FromTheKeys };
    const char *const roadNames[] = {"over every key", "from the keys a step added the words to"};
    for (const EarlierWords &c : cases)
        for (Road road : {Road::OverEveryKey, Road::FromTheKeys}) {
            SCOPED_TRACE(std::string(c.name) + ", " + roadNames[int(road)]);
            QELKeyDB *db = open(ring(c, road == Road::OverEveryKey));
            ASSERT_NE(db, nullptr);
            if (road == Road::FromTheKeys) {
                ASSERT_EQ(targetValidity(db), 0);
                addRing(db, ring(c, true));
                takeAsValid(db);
                qelKeyDBMarkTrustStale(db, keyWithUserID(db, "<intro@"));
                ASSERT_EQ(qelKeyDBTrustUpToDate(db), QELError_NoErr);
            }
            if (c.tValid) {
                EXPECT_GT(targetValidity(db), 0);
            } else {
                EXPECT_EQ(targetValidity(db), 0);
            }
        }
}
