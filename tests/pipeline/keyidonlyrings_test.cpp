// O's word on I, held with O and S, a version 3 key made with its secret
// to O's key ID: a certification naming its issuer by O's key ID alone
// (make_kidonly.py), or a trust signature naming O's fingerprint
// (sharedtsig.held). Only O's key verifies it: it counts as O's word on
// every road, in whatever order the three keys come; checked at once or
// every signature again, and in rings committed after the check and opened
// again, which read it as the check left it before any check (the rings
// keep which key of the ID verified it, and find the key a fingerprint
// names though a look-alike of its ID comes before it); so do rings the
// checked database is copied into, though I's key comes before O's and S
// takes O's ID first.
#include "beside_fixture.h"

#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"

#include <algorithm>
#include <functional>

namespace {

using besidetest::dataDir;
using besidetest::key;
using roadstest::Bytes;
using roadstest::Road;
using besidetest::operator+;

class KeyIDOnlyRings : public besidetest::KeyIDOnlyWeb {
public:
    // (Public: the table's roads are run on the test.)
    // O's certification on I's user ID, and how it stands: its signer (O,
    // S, or neither) and whether it reads found valid.
    struct Standing {
        std::string signer;
        bool valid = false;
        bool operator==(const Standing &) const = default;
        friend void PrintTo(const Standing &s, std::ostream *os)
        {
            *os << "by " << s.signer << (s.valid ? ", valid" : ", not valid");
        }
    };
    Standing standing(QELKeyDB *db)
    {
        // (O may not be held: then no signer reads as O.)
        QELKeyObject *i = key(db, "i"), *o = key(db, "o");
        EXPECT_NE(i, nullptr);
        if (i == nullptr)
            return {"(missing)", false};
        QELKeyObject *certification = nullptr;
        for (QELKeyObject *u : keystest::liveChildren(i, QELObjectType_UserID))
            for (QELKeyObject *s : keystest::liveChildren(u, QELObjectType_Signature)) {
                QELKeyID id{};
                qelSigGetSignerKeyID(s, nullptr, &id);
                if (std::memcmp(id.bytes, ownerID_, 8) == 0)
                    certification = s;
            }
        EXPECT_NE(certification, nullptr);
        if (certification == nullptr)
            return {"(missing)", false};
        const QELKeyObject *signer = qelKeyObjSigInfo(certification)->signer;
        return {signer != nullptr && qelKeyObjIsV3(const_cast<QELKeyObject *>(signer)) ? "S"
                : signer != nullptr && signer == o                                        ? "O"
                                                                                          : "another",
                qelSigIsChecked(certification) && qelSigIsValid(certification)};
    }

    static void check(QELKeyDB *db, bool recheck)
    {
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, recheck ? 1 : 0, nullptr, nullptr), 0);
    }

    // The database's keys copied, in its order, into new writable rings
    // (their files noted in `pub` and `sec`), nothing committed.
    QELKeyDB *copied(QELKeyDB *source, const std::string &name, QELFileSpec **pub = nullptr,
                     QELFileSpec **sec = nullptr)
    {
        QELFileSpec *p = spec(name + ".pub", {}), *s = spec(name + ".sec", {});
        if (pub != nullptr)
            *pub = p;
        if (sec != nullptr)
            *sec = s;
        QELKeyDB *rings = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, p, s, &rings), 0);
        if (rings != nullptr) {
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), rings, nullptr), 0);
        }
        return rings;
    }

    // The database's keys in new writable rings (their files noted in
    // `pub` and `sec`), committed, released and opened again from them.
    QELKeyDB *reopened(QELKeyDB *source, const std::string &name, QELFileSpec **pub = nullptr,
                       QELFileSpec **sec = nullptr)
    {
        QELFileSpec *p = nullptr, *s = nullptr;
        QELKeyDB *rings = copied(source, name, &p, &s);
        if (pub != nullptr)
            *pub = p;
        if (sec != nullptr)
            *sec = s;
        return rings != nullptr ? commitAndReopen(rings, p, s) : nullptr;
    }

    QELKeyDB *commitAndReopen(QELKeyDB *rings, QELFileSpec *pub, QELFileSpec *sec)
    {
        EXPECT_EQ(qelKeyDBCommit(rings), 0);
        EXPECT_EQ(qelKeyDBRelease(rings), 0);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
        return db;
    }

    // The ring's key blocks (each with its packets and their trust
    // packets) put in the order given by the keys' letters: O, S (the
    // version 3 key of O's ID, whose public ring holds its public form)
    // and I.
    Bytes inOrder(const Bytes &ring, const std::string &order) const
    {
        const auto body = [](const Bytes &packet) {
            const std::size_t h = qel::packet::qelPacketHeaderSize(packet.data(), packet.size());
            return Bytes(packet.begin() + std::ptrdiff_t(h), packet.end());
        };
        const auto keyOf = [&](const Bytes &block) { return body(keystest::packetsOf(block).front()); };
        std::vector<Bytes> blocks;
        for (const Bytes &packet : keystest::packetsOf(ring)) {
            const std::uint8_t first = packet[0];
            const int tag = (first & 0x40) != 0 ? first & 0x3F : (first >> 2) & 0x0F;
            if (tag == 6 || blocks.empty())
                blocks.emplace_back();
            blocks.back().insert(blocks.back().end(), packet.begin(), packet.end());
        }
        EXPECT_EQ(blocks.size(), 3u);
        Bytes out;
        for (const char letter : order)
            for (const Bytes &block : blocks)
                if (letter == (keyOf(block).front() == 3 ? 'S' : keyOf(block) == keyOf(owner_) ? 'O' : 'I'))
                    out = out + block;
        EXPECT_EQ(out.size(), ring.size());
        return out;
    }

    using RoadsTest::ctx;
    using RoadsTest::dir;
    using RoadsTest::open;
    using RoadsTest::spec;
    using RoadsTest::opened_;
    int files_ = 0;
};

// Every road of the certification's check, each order of O and S.
TEST_F(KeyIDOnlyRings, ACertificationByKeyIDCountsAsTheKeyThatVerifiedItOnEveryRoad)
{
    // O's word on I: by key ID alone, or naming O's fingerprint (the web's
    // trust signature), which a ring may hold before O, after S.
    QELKeyDB *web = open(Road::Buffer, "web", keystest::readFile(dataDir() + "sharedtsig.held"));
    ASSERT_NE(web, nullptr);
    ASSERT_NE(key(web, "i"), nullptr);
    struct Word {
        const char *name;
        Bytes block;
    };
    const Word words[] = {{"O's certification by key ID alone", keystest::readFile(dataDir() + "kidonlycert.I")},
                          {"O's trust signature naming O's fingerprint", keystest::keyBlocksBytes({key(web, "i")})}};
    const Standing byO{"O", true};
    // The order of the keys in the bytes, and in the rings read last.
    const std::string orders[] = {"OSI", "SOI", "ISO", "IOS", "SIO"};
    std::string order;
    struct Way {
        const char *name;
        // The database the road leaves, from the bytes opened fresh.
        std::function<QELKeyDB *(KeyIDOnlyRings &, QELKeyDB *)> road;
    };
    const Way ways[] = {
        {"checked at once",
         [](KeyIDOnlyRings &, QELKeyDB *db) {
             check(db, false);
             return db;
         }},
        {"every signature checked",
         [](KeyIDOnlyRings &, QELKeyDB *db) {
             check(db, true);
             return db;
         }},
        {"in rings, every signature checked alone, committed and opened again",
         [](KeyIDOnlyRings &t, QELKeyDB *db) {
             QELFileSpec *pub = nullptr, *sec = nullptr;
             QELKeyDB *rings = t.reopened(db, "alone" + std::to_string(++t.files_), &pub, &sec);
             if (rings == nullptr)
                 return rings;
             check(rings, true);
             EXPECT_EQ(t.standing(rings), (Standing{"O", true})) << "as the check left it";
             return t.commitAndReopen(rings, pub, sec);
         }},
        {"in rings, every signature checked alone, committed, and read with the keys in the order given",
         [&order](KeyIDOnlyRings &t, QELKeyDB *db) {
             const std::string name = "order" + std::to_string(++t.files_);
             QELFileSpec *pub = nullptr, *sec = nullptr;
             QELKeyDB *rings = t.reopened(db, name, &pub, &sec);
             if (rings == nullptr)
                 return rings;
             check(rings, true);
             rings = t.commitAndReopen(rings, pub, sec);
             if (rings == nullptr)
                 return rings;
             const Bytes ring = t.inOrder(keystest::readFile(t.dir + "/" + name + ".pub"), order);
             EXPECT_EQ(qelKeyDBRelease(rings), 0);
             static_cast<void>(qelKeyDBCloseUnreferenced(t.ctx));
             QELKeyDB *read = nullptr;
             EXPECT_EQ(qelKeyDBOpenFiles(t.ctx, QELKeyDBOpen_ReadOnly, t.spec(name + "-" + order + ".pub", ring), sec,
                                         &read),
                       0);
             return read;
         }},
        {"checked, then copied into empty rings",
         [](KeyIDOnlyRings &t, QELKeyDB *db) {
             check(db, false);
             return t.copied(db, "copy" + std::to_string(++t.files_));
         }},
        {"every signature checked, copied into empty rings, committed and opened again",
         [](KeyIDOnlyRings &t, QELKeyDB *db) {
             check(db, true);
             QELFileSpec *pub = nullptr, *sec = nullptr;
             QELKeyDB *rings = t.copied(db, "copied" + std::to_string(++t.files_), &pub, &sec);
             if (rings == nullptr)
                 return rings;
             EXPECT_EQ(t.standing(rings), (Standing{"O", true})) << "as the copy left it";
             return t.commitAndReopen(rings, pub, sec);
         }},
        {"in rings with trust packets, checked",
         [](KeyIDOnlyRings &t, QELKeyDB *db) {
             QELKeyDB *rings = t.open(Road::FilesWithTrust, "trust" + std::to_string(++t.files_),
                                      keystest::keyBlocksBytes(keystest::liveKeys(db)));
             if (rings != nullptr) {
                 // Released here, not with the test.
                 t.opened_.erase(std::find(t.opened_.begin(), t.opened_.end(), rings));
                 check(rings, false);
             }
             return rings;
         }},
    };
    for (const Word &word : words)
        for (const std::string &keys : orders)
            for (const Way &way : ways) {
                order = keys;
                SCOPED_TRACE(std::string(word.name) + ", " + order + ", " + way.name);
                ASSERT_FALSE(word.block.empty());
                Bytes bytes;
                for (const char letter : order)
                    bytes = bytes + (letter == 'O' ? owner_ : letter == 'S' ? lookAlike_ : word.block);
                QELKeyDB *fresh = nullptr;
                ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &fresh), 0);
                QELKeyDB *db = way.road(*this, fresh);
                ASSERT_NE(db, nullptr);
                EXPECT_EQ(standing(db), byO) << "before any further check";
                // A check after it finds nothing to change.
                check(db, false);
                EXPECT_EQ(standing(db), byO) << "checked again";
                check(db, true);
                EXPECT_EQ(standing(db), byO) << "every signature checked again";
                if (db != fresh) {
                    EXPECT_EQ(qelKeyDBRelease(db), 0);
                }
                EXPECT_EQ(qelKeyDBRelease(fresh), 0);
                static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            }
}

// The checked database's I and S, without O, copied into empty rings:
// no key there verifies O's word, which reads as a fresh open of the same
// keys reads it (unchecked), not as valid by the look-alike that takes its
// key ID there, nor after a check.
TEST_F(KeyIDOnlyRings, ACopyWithoutTheKeyThatVerifiedACertificationReadsItAsAFreshOpenDoes)
{
    QELKeyDB *web = open(Road::Buffer, "web", keystest::readFile(dataDir() + "sharedtsig.held"));
    ASSERT_NE(web, nullptr);
    ASSERT_NE(key(web, "i"), nullptr);
    const Bytes words[] = {keystest::readFile(dataDir() + "kidonlycert.I"), keystest::keyBlocksBytes({key(web, "i")})};
    for (const Bytes &word : words)
        for (const std::string order : {"OSI", "ISO", "IOS", "SIO"})
            for (const bool recheck : {false, true}) {
                SCOPED_TRACE(std::string(&word == &words[0] ? "by key ID alone, " : "naming O's fingerprint, ") +
                             order + (recheck ? ", every signature checked" : ", checked"));
                ASSERT_FALSE(word.empty());
                Bytes bytes;
                for (const char letter : order)
                    bytes = bytes + (letter == 'O' ? owner_ : letter == 'S' ? lookAlike_ : word);
                QELKeyDB *source = nullptr;
                ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &source), 0);
                check(source, recheck);
                ASSERT_EQ(standing(source), (Standing{"O", true}));
                QELKeySet *set = nullptr;
                ASSERT_EQ(qelEnumeratedSetNewEmpty(source, &set), 0);
                for (QELKeyObject *k : keystest::liveKeys(source))
                    if (k != key(source, "o")) {
                        EXPECT_EQ(qelKeySetAddObject(k, set), 0);
                    }
                QELFileSpec *pub = spec("part" + std::to_string(++files_) + ".pub", {});
                QELFileSpec *sec = spec("part" + std::to_string(files_) + ".sec", {});
                QELKeyDB *copy = nullptr;
                ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &copy), 0);
                EXPECT_EQ(qelKeyDBAddKeySet(set, copy, nullptr), 0);
                static_cast<void>(qelKeySetRelease(set));
                EXPECT_EQ(keystest::liveKeys(copy).size(), 2u);
                const Bytes held = keystest::keyBlocksBytes(keystest::liveKeys(copy));
                QELKeyDB *fresh = nullptr;
                ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, held.data(), held.size(), &fresh), 0);
                const Standing freshly = standing(fresh);
                EXPECT_FALSE(freshly.valid);
                EXPECT_EQ(standing(copy), freshly) << "as copied";
                check(copy, false);
                check(fresh, false);
                EXPECT_FALSE(standing(copy).valid) << "checked";
                EXPECT_EQ(standing(copy), standing(fresh)) << "checked";
                EXPECT_EQ(qelKeyDBRelease(fresh), 0);
                EXPECT_EQ(qelKeyDBRelease(copy), 0);
                EXPECT_EQ(qelKeyDBRelease(source), 0);
                static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            }
}

} // namespace
