// What a database answers beside a second database of the webs of the
// validity table (data/validity): checked beside it, propagated beside it,
// or both, as one database of what both hold answers, the second database
// left as it was.
#include "validity_fixture.h"

namespace {

using namespace validitytest;

// What a database D answers beside a second database G, by each way of
// asking (its signatures checked beside G, its trust propagated beside G,
// or both), against a database holding what both hold; and G is left as
// it was.
class BesideSecondDatabase : public ValidityTest {
protected:
    struct Split {
        const char *what;
        Bytes g, d;
    };
    // The owner trust `c` gives is G's, that `inD` gives (where given) D's;
    // the database of both takes both.
    template <class Expect>
    void eachWay(const Case &c, const Split &split, Expect expect, const Case *inD = nullptr)
    {
        SCOPED_TRACE(split.what);
        static const char *const ways[] = {"checked beside it", "propagated beside it", "checked and propagated"};
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(ways[way]);
            QELKeyDB *g = open(Road::Buffer, "g", split.g);
            ASSERT_NE(g, nullptr);
            applyTrust(g, c);
            static_cast<void>(number(keystest::liveKeys(g).front(), QELProperty_Validity)); // settled
            const std::map<std::string, std::string> before = standing(g);
            QELKeyDB *d = open(Road::Buffer, "d", split.d);
            ASSERT_NE(d, nullptr);
            if (inD != nullptr)
                applyTrust(d, *inD);
            if (way != 1) {
                EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 1, nullptr, nullptr), 0);
            }
            if (way != 0) {
                EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(d), g), 0);
            }
            QELKeyDB *both = open(Road::Buffer, "both", split.g + split.d);
            ASSERT_NE(both, nullptr);
            applyTrust(both, c);
            if (inD != nullptr)
                applyTrust(both, *inD);
            expect(d, both);
            EXPECT_EQ(standing(g), before);
        }
    }
    QELKeyObject *key(QELKeyDB *db, const std::string &name)
    {
        return keystest::keyWithUserID(db, "<" + lower(name) + "@example.org>");
    }
    // The copies of the named keys as G holds them.
    Bytes copies(const Bytes &ring, std::initializer_list<const char *> names)
    {
        QELKeyDB *db = open(Road::Buffer, "copies", ring);
        std::vector<QELKeyObject *> keys;
        for (const char *n : names)
            keys.push_back(key(db, n));
        return keystest::keyBlocksBytes(keys);
    }
    const Case &named(const std::vector<Case> &all, const std::string &name)
    {
        return *std::find_if(all.begin(), all.end(), [&](const Case &k) { return k.name == name; });
    }
    // O's trust signature on I (tsigrev) split between G and D as
    // `splitsOf` cuts the held ring and the step: in a database of both I's
    // owner trust is `trust`, and each way beside G, D reads I's owner trust
    // and T's validity as that database does.
    template <class Splits>
    void trustSignatureEachWay(std::int32_t trust, Splits splitsOf)
    {
        const std::vector<Case> all = cases();
        const Case &c = named(all, "tsigrev");
        for (const Split &split : splitsOf(fixture(c.name + ".held"), fixture(c.name + ".step")))
            eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
                EXPECT_EQ(number(key(both, "I"), QELProperty_OwnerTrust), trust);
                EXPECT_EQ(number(key(d, "I"), QELProperty_OwnerTrust), number(key(both, "I"), QELProperty_OwnerTrust));
                EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
            });
    }
};

// A designated revoker's revocation held in one database and the
// designation in the other revoke the key beside the second database as in
// one database of both (a revoked key introduces nothing): the designation
// in G and the revocation in D (desigsplit), and the other way round
// (desiglate).
TEST_F(BesideSecondDatabase, ARevokersRevocationCountsByTheDesignationHeldInTheOther)
{
    const std::vector<Case> all = cases();
    for (const char *name : {"desigsplit", "desiglate"}) {
        SCOPED_TRACE(name);
        const Case &c = named(all, name);
        const Bytes held = fixture(c.name + ".held"), step = fixture(c.name + ".step");
        const Split split{"the revoker's word in one, the key's in the other", held, step + copies(held, {"R", "T"})};
        eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
            EXPECT_TRUE(boolProperty(key(both, "I"), QELProperty_IsRevoked));
            EXPECT_EQ(boolProperty(key(d, "I"), QELProperty_IsRevoked), true);
            EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
        });
    }
}

// A trust signature made by G's axiomatic key on a key D holds gives that
// key its trust beside G, as in one database of both: O's trust signature
// on I (tsigrev held), with I and T copied into D from G, and with G
// holding O alone (the signature then held in D only).
TEST_F(BesideSecondDatabase, ATrustSignatureByItsAxiomaticKeyCounts)
{
    trustSignatureEachWay(6, [&](const Bytes &held, const Bytes &) {
        return std::vector<Split>{{"G holds all", held, copies(held, {"I", "T"})},
                                  {"G holds O alone", copies(held, {"O"}), copies(held, {"I", "T"})}};
    });
}

// A check of D's signatures beside G, whose own signatures nothing checked
// (rings read without trust packets, settled with owner trust given but no
// key of G's owner), verifies what it needs of G's keys in its own memory:
// G's signatures keep their state (never checked) and G reads as before,
// and D answers as beside the same G whose readers had checked everything.
// D holds the owner's key, axiomatic, and a copy of the last of the chain
// (chain held: O -> I1 -> I2 -> I3 -> T), whose paths run through G's
// introducers.
TEST_F(BesideSecondDatabase, ACheckBesideItWritesNoCheckStateIntoIt)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "chain");
    const Bytes held = fixture(c.name + ".held");
    const QELSettings *settings = qelContextGetSettings(ctx);
    const auto second = [&](bool checked) {
        QELKeyDB *g = open(Road::Buffer, "g", held);
        if (g == nullptr)
            return g;
        for (const char *name : {"I1", "I2", "I3"})
            for (QELKeyObject *u : keystest::liveChildren(key(g, name), QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(settings, 6);
        qelKeyDBMarkTrustStale(g);
        if (checked) {
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(g), nullptr, 1, nullptr, nullptr), 0);
        }
        static_cast<void>(number(key(g, "T"), QELProperty_Validity)); // settled
        return g;
    };
    static const char *const ways[] = {"checked beside it", "propagated beside it"};
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(ways[way]);
        std::map<std::string, std::string> answers[2];
        for (const bool checked : {false, true}) {
            QELKeyDB *g = second(checked);
            ASSERT_NE(g, nullptr);
            const std::map<std::string, std::string> before = standing(g);
            if (!checked) {
                int unchecked = 0;
                for (QELKeyObject *k : keystest::liveKeys(g))
                    for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                        for (QELKeyObject *s : keystest::liveChildren(u, QELObjectType_Signature))
                            unchecked += !(qelKeyObjSigInfo(s)->state & QELSigState_Checked);
                EXPECT_GT(unchecked, 0);
            }
            QELKeyDB *d = open(Road::Buffer, "d", copies(held, {"O", "T"}));
            ASSERT_NE(d, nullptr);
            qelKeyObjSetAxiomatic(key(d, "O"));
            qelKeyDBMarkTrustStale(d);
            if (way == 0) {
                EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 1, nullptr, nullptr), 0);
            } else {
                EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(d), g), 0);
            }
            EXPECT_EQ(standing(g), before) << (checked ? "G checked before" : "G never checked");
            answers[checked] = standing(d);
        }
        EXPECT_EQ(answers[0], answers[1]);
    }
}

// D's own key certifies G's introducers: a path from D's axiomatic key
// through certifications by it that G alone holds counts beside G as in one
// database of both (chain held: O -> I1 -> I2 -> I3 -> T; G holds the
// chain, its owner trusting I1, I2 and I3 fully but holding no key of its
// own; D holds copies of O, its own key, and of T), and so does its trust
// signature that G alone holds.
TEST_F(BesideSecondDatabase, ItsOwnKeysCertificationsHeldThereOnlyCount)
{
    const std::vector<Case> all = cases();
    Case introducers = named(all, "chain"), owner = introducers;
    introducers.trust.erase("O");
    owner.trust = {{"O", "ultimate"}};
    const Bytes held = fixture(introducers.name + ".held");
    const Split splits[] = {{"the introducers in G only", held, copies(held, {"O", "T"})},
                            {"and O in D only", copies(held, {"I1", "I2", "I3", "T"}), copies(held, {"O", "T"})}};
    for (const Split &split : splits)
        eachWay(
            introducers, split,
            [&](QELKeyDB *d, QELKeyDB *both) {
                EXPECT_EQ(number(key(both, "T"), QELProperty_Validity), 3);
                EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
            },
            &owner);
    // A trust signature by it that G alone holds, which G's own readers
    // never checked (tsigrev held: O's trust signature on I, I certifies
    // T; G trusts no one).
    const Case &tsig = named(all, "tsigrev");
    Case none = tsig;
    none.trust.clear();
    const Bytes signed_ = fixture(tsig.name + ".held");
    eachWay(
        none, {"the trust signature in G only", signed_, copies(signed_, {"O", "T"})},
        [&](QELKeyDB *d, QELKeyDB *both) {
            EXPECT_EQ(number(key(both, "T"), QELProperty_Validity), 3);
            EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
        },
        &owner);
}

// What a check or a propagation beside G found through G's keys and trust
// rests on G: within the run D answers so, but D's commit writes what D
// alone answers. Committed and opened again, copied into another database
// or checked alone, D reads every key as a fresh open of what it holds
// reads it. The layouts of the test above: G holds the chain O -> I1 -> I2
// -> I3 -> T and trusts the introducers, D holds O (its axiomatic key) and
// T; and G holds O's trust signature on I (tsigrev), which certifies T.
TEST_F(BesideSecondDatabase, WhatItFoundThereIsNotWrittenAsThisDatabasesOwn)
{
    const std::vector<Case> all = cases();
    Case introducers = named(all, "chain"), owner = introducers;
    introducers.trust.erase("O");
    owner.trust = {{"O", "ultimate"}};
    Case none = named(all, "tsigrev");
    none.trust.clear();
    const Bytes chain = fixture("chain.held"), signed_ = fixture("tsigrev.held");
    const std::pair<const Case *, Split> layouts[] = {
        {&introducers, {"the introducers in G only", chain, copies(chain, {"O", "T"})}},
        {&none, {"the trust signature in G only", signed_, copies(signed_, {"O", "T"})}}};
    const auto answers = [&](QELKeyDB *db) {
        std::map<std::string, std::string> out;
        for (const char *name : {"O", "T"}) {
            QELKeyObject *k = key(db, name);
            EXPECT_NE(k, nullptr) << name;
            if (k != nullptr)
                out[name] = "validity " + std::to_string(number(k, QELProperty_Validity)) + ", owner trust " +
                            std::to_string(number(k, QELProperty_OwnerTrust)) + ", axiomatic " +
                            std::to_string(boolProperty(k, QELProperty_IsAxiomatic));
        }
        return out;
    };
    enum class After { Nothing, Reopen, Copy, CheckAlone };
    static const char *const afterNames[] = {"nothing", "committed and opened again", "copied into another database",
                                             "checked alone"};
    int files = 0;
    for (const auto &[inG, split] : layouts) {
        SCOPED_TRACE(split.what);
        QELKeyDB *fresh = open(Road::Buffer, "fresh", split.d);
        ASSERT_NE(fresh, nullptr);
        applyTrust(fresh, owner);
        const std::map<std::string, std::string> own = answers(fresh);
        ASSERT_NE(number(key(fresh, "T"), QELProperty_Validity), 3);
        for (const bool propagated : {false, true})
            for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone}) {
                SCOPED_TRACE(std::string(propagated ? "propagated" : "checked") + " beside G, then " +
                             afterNames[static_cast<int>(after)]);
                QELKeyDB *g = open(Road::Buffer, "g", split.g);
                ASSERT_NE(g, nullptr);
                applyTrust(g, *inG);
                static_cast<void>(number(keystest::liveKeys(g).front(), QELProperty_Validity)); // settled
                QELFileSpec *pub = nullptr, *sec = nullptr;
                QELKeyDB *d = openBy(nullptr, "beside" + std::to_string(++files), split.d, pub, sec);
                ASSERT_NE(d, nullptr);
                applyTrust(d, owner);
                if (propagated) {
                    EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(d), g), 0);
                } else {
                    EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 1, nullptr, nullptr), 0);
                }
                ASSERT_EQ(number(key(d, "T"), QELProperty_Validity), 3) << "beside G";
                QELKeyDB *copy = nullptr;
                switch (after) {
                case After::Nothing: break;
                case After::Reopen:
                    ASSERT_EQ(qelKeyDBCommit(d), 0);
                    EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), 3) << "committed, within the run";
                    EXPECT_EQ(qelKeyDBRelease(d), 0);
                    static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
                    d = nullptr;
                    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &d), 0);
                    break;
                case After::Copy:
                    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &copy), 0);
                    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(d), copy, nullptr), 0);
                    break;
                case After::CheckAlone:
                    EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), nullptr, 1, nullptr, nullptr), 0);
                    break;
                }
                if (after == After::Nothing) {
                    EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), 3) << "within the run";
                } else {
                    QELKeyDB *asked = copy != nullptr ? copy : d;
                    EXPECT_EQ(answers(asked), own);
                    EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(asked), nullptr, 1, nullptr, nullptr), 0);
                    EXPECT_EQ(answers(asked), own) << "checked";
                }
                if (copy != nullptr) {
                    EXPECT_EQ(qelKeyDBRelease(copy), 0);
                }
                EXPECT_EQ(qelKeyDBRelease(d), 0);
            }
    }
}

} // namespace

namespace {

using namespace validitytest;

// A version 3 RSA key made on the fixtures' day (as every key of the
// cases) whose key ID, the low eight octets of its modulus, is `id`, with
// the user ID "Stranger <stranger@example.org>".
Bytes strangerWithID(const std::uint8_t id[8])
{
    Bytes modulus(128);
    for (std::size_t i = 0; i < modulus.size(); ++i)
        modulus[i] = std::uint8_t(i * 37 + 11);
    modulus[0] |= 0x80;
    std::copy(id, id + 8, modulus.end() - 8);
    const std::uint32_t t0 = 1704067200;
    Bytes body{3, std::uint8_t(t0 >> 24), std::uint8_t(t0 >> 16), std::uint8_t(t0 >> 8), std::uint8_t(t0), 0, 0, 1,
               4, 0}; // the modulus, 1024 bits
    body = body + modulus + Bytes{0, 17, 1, 0, 1};
    Bytes out{0x99, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    const std::string text = "Stranger <stranger@example.org>";
    return out + body + Bytes{0xB4, std::uint8_t(text.size())} + Bytes(text.begin(), text.end());
}

// A version 3 key sharing a key's ID, creation and algorithm is not that
// key's copy beside G: I revoked in G (keyrev, its step held there), and
// D holding a stranger with I's ID, which nothing revokes.
TEST_F(BesideSecondDatabase, AKeySharingAKeysIDIsNotItsCopy)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "keyrev");
    const Bytes g = fixture(c.name + ".held") + fixture(c.name + ".step");
    QELKeyDB *db = open(Road::Buffer, "ids", g);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(boolProperty(key(db, "I"), QELProperty_IsRevoked));
    const Split split{"a stranger with I's ID", g, strangerWithID(qelKeyObjKeyInfo(key(db, "I"))->keyID)};
    eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
        QELKeyObject *here = key(d, "Stranger"), *there = key(both, "Stranger");
        ASSERT_NE(here, nullptr);
        ASSERT_NE(there, nullptr);
        EXPECT_FALSE(boolProperty(there, QELProperty_IsRevoked));
        EXPECT_EQ(boolProperty(here, QELProperty_IsRevoked), false);
        EXPECT_EQ(number(here, QELProperty_Validity), number(there, QELProperty_Validity));
    });
}

// A trust signature that a database of both no longer counts gives no
// trust beside G either: O's trust signature on I and O's later revocation
// of it (tsigrev), both held in G with a copy of I in D, and the signature
// held in G only with the revocation in D's copy of I.
TEST_F(BesideSecondDatabase, ATrustSignatureRevokedInEitherCopyCountsForNothing)
{
    trustSignatureEachWay(2, [&](const Bytes &held, const Bytes &step) {
        return std::vector<Split>{{"G holds both", held + step, copies(held + step, {"I", "T"})},
                                  {"the revocation in D only", held, step + copies(held, {"T"})}};
    });
}

// A restricted trust signature onto a key held in G only binds that key
// beside G as in one database of both: O's trust signature (depth 2, full,
// "<[^>]+[@.]example\.com>$") on I, whom the user trusts fully, made in G
// (certrev held, in place of O's certification), and I's certification of T (example.org) with T copied
// into D counts for nothing.
TEST_F(BesideSecondDatabase, ARestrictionOnAKeyHeldThereOnlyStillBindsIt)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "certrev");
    QELKeyDB *g = open(Road::Buffer, "restricted", fixture(c.name + ".held"));
    ASSERT_NE(g, nullptr);
    QELKeyObject *onI = keystest::liveChildren(key(g, "I"), QELObjectType_UserID).at(0);
    // In place of O's plain certification of I.
    for (QELKeyObject *s : keystest::liveChildren(onI, QELObjectType_Signature)) {
        QELKeyID by{};
        if (qelSigGetSignerID(s, &by) == 0 && std::memcmp(qelKeyIDAtBytes(&by), qelKeyObjKeyInfo(key(g, "O"))->keyID, 8) == 0) {
            ASSERT_EQ(qelKeyObjRemove(s), 0);
        }
    }
    ASSERT_EQ(qelUserIDCertify(onI, key(g, "O"), qelOptionExportable(ctx, 1), qelOptionTrustSignature(ctx, 2, 6),
                               qelOptionRegularExpression(ctx, "<[^>]+[@.]example\\.com>$"), qelOptionLastOption(ctx)),
              0);
    const Bytes held = keystest::ringBytes(g);
    const Split split{"I held in G only", held, copies(held, {"T"})};
    eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
        EXPECT_NE(number(key(both, "T"), QELProperty_Validity), 3);
        EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
    });
}

// A key revoked by a designated revoker that only the other database holds
// introduces nothing beside G, as in one database of both (designorev: I
// designates R and carries R's revocation): I in G only with R's block in
// D, and I in D with R in G only.
TEST_F(BesideSecondDatabase, ARevokerHeldInTheOtherDatabaseOnlyRevokes)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "designorev");
    const Bytes held = fixture(c.name + ".held"), step = fixture(c.name + ".step");
    const Split split{"the key in G only", held, step + copies(held, {"T"})};
    eachWay(c, split, [&](QELKeyDB *d, QELKeyDB *both) {
        EXPECT_TRUE(boolProperty(key(both, "I"), QELProperty_IsRevoked));
        EXPECT_EQ(number(key(d, "T"), QELProperty_Validity), number(key(both, "T"), QELProperty_Validity));
    });
    // (The owner trust given to O alone: G holds no I.)
    Case ownerOnly = c;
    ownerOnly.trust = {{"O", "ultimate"}};
    const Split revokerThere{"the revoker in G only", step + copies(held, {"O"}), copies(held, {"I", "T"})};
    eachWay(ownerOnly, revokerThere, [&](QELKeyDB *d, QELKeyDB *both) {
        EXPECT_TRUE(boolProperty(key(both, "I"), QELProperty_IsRevoked));
        EXPECT_EQ(boolProperty(key(d, "I"), QELProperty_IsRevoked), true);
    });
}

} // namespace