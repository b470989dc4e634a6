// Which of a signer's certifications of a user ID counts, beside a second
// database: the newest the signer made over what both databases hold, as in
// one database of both (and as gpg takes it), wherever each copy of the
// user ID keeps its certifications.
#include "validity_fixture.h"

#include "qelClientKeyDB.h"

namespace {

using namespace validitytest;

class NewestBeside : public ValidityTest {
protected:
    QELKeyObject *key(QELKeyDB *db, const std::string &name)
    {
        return keystest::keyWithUserID(db, "<" + lower(name) + "@example.org>");
    }

    // The signatures `by` made on the first user ID of `on`, oldest first.
    std::vector<QELKeyObject *> sigsBy(QELKeyDB *db, const char *on, const char *by)
    {
        std::vector<QELKeyObject *> out;
        const std::uint8_t *id = qelKeyObjKeyInfo(key(db, by))->keyID;
        QELKeyObject *userID = keystest::liveChildren(key(db, on), QELObjectType_UserID).at(0);
        for (QELKeyObject *s : keystest::liveChildren(userID, QELObjectType_Signature)) {
            QELKeyID signer{};
            if (qelSigGetSignerID(s, &signer) == 0 && std::memcmp(qelKeyIDAtBytes(&signer), id, 8) == 0)
                out.push_back(s);
        }
        std::stable_sort(out.begin(), out.end(),
                         [](QELKeyObject *a, QELKeyObject *b) { return qelSigCreation(a) < qelSigCreation(b); });
        return out;
    }

    // The ring after `edit` has had its way with a database of it.
    Bytes edited(const Bytes &ring, const std::function<void(QELKeyDB *)> &edit)
    {
        QELKeyDB *db = open(Road::Buffer, "edited", ring);
        EXPECT_NE(db, nullptr);
        if (db == nullptr)
            return {};
        edit(db);
        return keystest::ringBytes(db);
    }

    // The ring with only the named keys left.
    Bytes copies(const Bytes &ring, std::initializer_list<const char *> names)
    {
        return edited(ring, [&](QELKeyDB *db) {
            for (QELKeyObject *k : keystest::liveKeys(db))
                if (std::none_of(names.begin(), names.end(), [&](const char *n) { return key(db, n) == k; })) {
                    ASSERT_EQ(qelKeyObjRemove(k), 0);
                }
        });
    }

    // The case's owner trust on the keys the database holds.
    void trustHeld(QELKeyDB *db, const Case &c)
    {
        Case held = c;
        std::erase_if(held.trust, [&](const auto &t) { return key(db, t.first) == nullptr; });
        applyTrust(db, held);
    }

    // Each key the database holds, by name: its validity, owner trust and
    // revocation.
    std::map<std::string, std::string> answers(QELKeyDB *db, std::initializer_list<const char *> names)
    {
        std::map<std::string, std::string> out;
        for (const char *n : names)
            if (QELKeyObject *k = key(db, n))
                out[n] = "validity " + std::to_string(number(k, QELProperty_Validity)) + ", owner trust " +
                         std::to_string(number(k, QELProperty_OwnerTrust)) + ", revoked " +
                         std::to_string(boolProperty(k, QELProperty_IsRevoked));
        return out;
    }

    struct Split {
        std::string what;
        Bytes g, d;
    };

    // D beside G by each way of asking answers every key it holds as one
    // database of both does, G left as it was; `both` is asked of that
    // database.
    // `settle`, where given, is done to G and to the database of both after
    // the owner trust; `names` are the keys asked.
    void eachWay(const Case &c, const Split &split, const std::function<void(QELKeyDB *)> &both,
                 const std::function<void(QELKeyDB *)> &settle = {},
                 std::initializer_list<const char *> names = {"O", "I", "T"})
    {
        SCOPED_TRACE(split.what);
        static const char *const ways[] = {"checked beside it", "propagated beside it", "checked and propagated"};
        QELKeyDB *fresh = open(Road::Buffer, "both", split.d + split.g);
        ASSERT_NE(fresh, nullptr);
        trustHeld(fresh, c);
        if (settle)
            settle(fresh);
        both(fresh);
        const std::map<std::string, std::string> expected = answers(fresh, names);
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(ways[way]);
            QELKeyDB *dg[2] = {open(Road::Buffer, "d", split.d), open(Road::Buffer, "g", split.g)};
            ASSERT_TRUE(dg[0] != nullptr && dg[1] != nullptr);
            for (QELKeyDB *db : dg)
                trustHeld(db, c);
            if (settle)
                settle(dg[1]);
            static_cast<void>(number(keystest::liveKeys(dg[1]).front(), QELProperty_Validity)); // G settled
            const std::map<std::string, std::string> before = standing(dg[1]);
            QELKeySet *root = qelKeyDBGetRootSet(dg[0]);
            EXPECT_EQ(way == 1 ? 0 : qelKeySigCheckKeySet(root, dg[1], 1, nullptr, nullptr), 0);
            EXPECT_EQ(way == 0 ? 0 : qelKeySetPropagateTrust(root, dg[1]), 0);
            std::map<std::string, std::string> wanted = expected;
            std::erase_if(wanted, [&](const auto &a) { return key(dg[0], a.first) == nullptr; });
            EXPECT_EQ(answers(dg[0], names), wanted);
            EXPECT_EQ(standing(dg[1]), before) << "G written";
        }
    }

    // Every placement of the older signature `base` holds and the newer one
    // `newerOnly` holds in its place: the older in D and the newer in G (G's
    // copy holding both, or the newer alone), the older in G and the newer
    // in D; with the signer held in both databases, or in the one holding
    // the newer signature only.
    void everyPlacement(const Case &c, const Bytes &base, const Bytes &newerOnly,
                        const std::function<void(QELKeyDB *)> &both)
    {
        const Split splits[] = {
            {"the older in D, the newer in G's copy beside it", base + newerOnly, base},
            {"the older in D, the newer alone in G", newerOnly, base},
            {"the older in G, the newer in D", base, newerOnly},
            {"the older in D without the signer, the newer in G", newerOnly, copies(base, {"I", "T"})},
            {"the older in G, the newer in D without the signer", base, copies(newerOnly, {"I", "T"})},
        };
        for (const Split &split : splits)
            eachWay(c, split, both);
    }

    // The ring with O's only signature on I replaced by O's newer word
    // (made now, after the fixtures' day): its revocation of it, or (the
    // SDK makes no second certification beside the first) a new
    // certification, a trust signature of partial trust with `partial`.
    enum class Word { Revocation, Certification, PartialTrust };
    Bytes inPlace(const Bytes &ring, Word word)
    {
        return edited(ring, [&](QELKeyDB *db) {
            const std::vector<QELKeyObject *> older = sigsBy(db, "I", "O");
            ASSERT_EQ(older.size(), 1u);
            if (word == Word::Revocation) {
                ASSERT_EQ(qelSigRevoke(older[0], qelOptionLastOption(ctx)), 0);
            }
            ASSERT_EQ(qelKeyObjRemove(older[0]), 0);
            if (word != Word::Revocation)
                certifyI(db, word == Word::PartialTrust);
            ASSERT_EQ(sigsBy(db, "I", "O").size(), 1u);
        });
    }

    void certifyI(QELKeyDB *db, bool partial)
    {
        QELKeyObject *onI = keystest::liveChildren(key(db, "I"), QELObjectType_UserID).at(0);
        ASSERT_EQ(partial ? qelUserIDCertify(onI, key(db, "O"), qelOptionExportable(ctx, 1),
                                             qelOptionTrustSignature(ctx, 1, 5), qelOptionLastOption(ctx))
                          : qelUserIDCertify(onI, key(db, "O"), qelOptionExportable(ctx, 1), qelOptionLastOption(ctx)),
                  0);
    }

    const Case &named(const std::vector<Case> &all, const std::string &name)
    {
        return *std::find_if(all.begin(), all.end(), [&](const Case &k) { return k.name == name; });
    }
};

// O certified I (certrev: O trusts I fully, I certifies T), and later
// revoked the certification (0x30): in one database of both, and for gpg,
// I and T are not valid, wherever the revocation is held.
TEST_F(NewestBeside, ACertificationRevokedInTheOtherDatabaseCountsForNothing)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "certrev");
    const Bytes base = fixture(c.name + ".held");
    everyPlacement(c, base, inPlace(base, Word::Revocation), [&](QELKeyDB *both) {
        EXPECT_LE(number(key(both, "I"), QELProperty_Validity), 1);
        EXPECT_LE(number(key(both, "T"), QELProperty_Validity), 1);
    });
}

// O's trust signature on I (tsigrev held: depth 1, full; I certifies T),
// then O's newer word on I: a plain certification, a trust signature of
// partial trust, or a revocation of it. One database of both, as gpg, takes
// the newest wherever each is held: T undefined, marginal, and undefined
// with I no longer valid.
TEST_F(NewestBeside, ATrustSignatureGivesWayToTheSignersNewerWordInTheOtherDatabase)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "tsigrev");
    const Bytes base = fixture(c.name + ".held");
    struct Newer {
        const char *what;
        Word word;
        std::int32_t validI, validT; // as gpg reads them (2: marginal, 3: full, else at most 1)
    };
    const Newer newer[] = {
        {"a newer plain certification", Word::Certification, 3, 1},
        {"a newer trust signature of partial trust", Word::PartialTrust, 3, 2},
        {"a revocation", Word::Revocation, 1, 1},
    };
    for (const Newer &n : newer) {
        SCOPED_TRACE(n.what);
        everyPlacement(c, base, inPlace(base, n.word), [&](QELKeyDB *both) {
            EXPECT_NE(number(key(both, "I"), QELProperty_OwnerTrust), 6);
            for (const auto &[name, want] : {std::pair{"I", n.validI}, std::pair{"T", n.validT}})
                if (want > 1) {
                    EXPECT_EQ(number(key(both, name), QELProperty_Validity), want) << name;
                } else {
                    EXPECT_LE(number(key(both, name), QELProperty_Validity), 1) << name;
                }
        });
    }
}

// O's certification of I held on G's copy of I only (certrev held: O
// trusts I fully, I certifies T), D holding I bare of it: one database of
// both, as gpg, reads I and T fully valid; and O's certification held on
// D's copy only, G's copy bare. With O held in both, or in G only.
TEST_F(NewestBeside, ACertificationOnTheOtherCopyOfAUserIDCounts)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "certrev");
    const Bytes base = fixture(c.name + ".held");
    const Bytes bare = edited(base, [&](QELKeyDB *db) { ASSERT_EQ(qelKeyObjRemove(sigsBy(db, "I", "O").at(0)), 0); });
    const Split splits[] = {
        {"the certification on G's copy only", base, bare},
        {"the certification on G's copy only, O in G only", base, copies(bare, {"I", "T"})},
        {"the certification on D's copy only", bare, base},
        {"the certification on D's copy only, O in G only", bare, copies(base, {"I", "T"})},
    };
    for (const Split &split : splits)
        eachWay(c, split, [&](QELKeyDB *both) {
            EXPECT_EQ(number(key(both, "I"), QELProperty_Validity), 3);
            EXPECT_EQ(number(key(both, "T"), QELProperty_Validity), 3);
        });
}

// A version 3 key with I's key ID and I's user ID packet, bound by
// nothing: another key than I, sharing I's key ID.
Bytes lookAlikeOf(QELKeyObject *i)
{
    Bytes body{3, 0x65, 0x92, 0x00, 0x80, 0, 0, 1, 4, 0}; // made on the fixtures' day; a 1024-bit modulus
    for (int n = 0; n < 128; ++n)
        body.push_back(n == 0 ? 0xC5 : n >= 120 ? qelKeyObjKeyInfo(i)->keyID[n - 120] : std::uint8_t(n * 53 + 7));
    for (std::uint8_t b : {0, 17, 1, 0, 1}) // the exponent, 65537
        body.push_back(b);
    Bytes out{0x99, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    std::size_t length = 0;
    const std::uint8_t *userID = qelKeyObjRawPacket(keystest::liveChildren(i, QELObjectType_UserID).at(0), &length);
    return out + body + Bytes(userID, userID + length);
}

// Whether the key is a version 3 key read from an old-format packet.
bool isLookAlike(QELKeyObject *k)
{
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(k, &length);
    return packet != nullptr && length > 3 && packet[0] == 0x99 && packet[3] == 3;
}

// Another key sharing I's key ID and I's user ID, which G holds (before
// I's copy there, and taken as G's own: axiomatic) is not I's copy: D's I,
// which nobody certified here (certrev held, O's certification of I taken
// out), reads as in one database of both: not valid with G holding no copy
// of I, and fully valid through O's certification on G's copy of I; and T,
// which D's I certified, fully valid through it too: D's I leads on
// through the certification on its copy there (G itself reads T not valid,
// its trust in I's name given to the other key, met first by the name).
TEST_F(NewestBeside, AKeySharingItsIDIsNotItsCopyBeside)
{
    const std::vector<Case> all = cases();
    const Case &c = named(all, "certrev");
    const Bytes base = fixture(c.name + ".held");
    const Bytes bare = edited(base, [&](QELKeyDB *db) { ASSERT_EQ(qelKeyObjRemove(sigsBy(db, "I", "O").at(0)), 0); });
    QELKeyDB *db = open(Road::Buffer, "bare", bare);
    ASSERT_NE(db, nullptr);
    const Bytes other = lookAlikeOf(key(db, "I"));
    const auto axiomatic = [&](QELKeyDB *in) {
        for (QELKeyObject *k : keystest::liveKeys(in))
            if (isLookAlike(k))
                qelKeyObjSetAxiomatic(k);
        qelKeyDBMarkTrustStale(in);
    };
    eachWay(
        c, {"the other key in G, I's copy not", other + copies(bare, {"O"}), bare},
        [&](QELKeyDB *both) { EXPECT_LE(number(key(both, "I"), QELProperty_Validity), 1); }, axiomatic);
    eachWay(
        c, {"the other key in G before I's copy", other + base, bare},
        [&](QELKeyDB *both) {
            EXPECT_EQ(number(key(both, "I"), QELProperty_Validity), 3);
            EXPECT_EQ(number(key(both, "T"), QELProperty_Validity), 3);
        },
        axiomatic, {"O", "I", "T"});
}

} // namespace
