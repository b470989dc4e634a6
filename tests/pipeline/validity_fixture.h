// The table of validity beside gpg 2.2 (data/validity/make_validity.py)
// and what its tests share: the cases read from it, the roads a key step
// takes into a held database, and the fixture asking a database what gpg
// answered of the same bytes.
#ifndef QEL_TEST_VALIDITY_FIXTURE_H
#define QEL_TEST_VALIDITY_FIXTURE_H

#include "casedata_fixture.h"
#include "roads_fixture.h"

#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelTrustProp.h"
#include "qelKeySigInternal.h"
#include "qelTestHooks.h"
#include "qelTrustPropInternal.h"
#include "qelTrustStaleInternal.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace validitytest {

using namespace roadstest;

inline const CaseData fixture{"validity"};

// One line of gpg's answers: a key's validity letter and expiry, and the
// verdict and trust words on the message it signed ("-" for none).
struct GpgSays {
    std::string name;
    char letter = '-';
    std::uint32_t expires = 0;
    std::string status, trust;
};

struct Case {
    std::string name;
    std::map<std::string, std::string> trust; // owner trust by key name
    std::vector<GpgSays> held, after;
    bool hasStep = false;
};

inline std::vector<Case> cases()
{
    std::vector<Case> out;
    auto caseNamed = [&](const std::string &name) -> Case & {
        for (Case &c : out)
            if (c.name == name)
                return c;
        out.push_back(Case{name, {}, {}, {}, false});
        return out.back();
    };
    std::ifstream verdicts(fixture.dir() + "verdicts.txt");
    for (std::string line; std::getline(verdicts, line);) {
        std::istringstream fields(line);
        std::string name, phase, letter, expires;
        GpgSays g;
        fields >> name >> phase >> g.name >> letter >> expires >> g.status >> g.trust;
        g.letter = letter[0];
        g.expires = expires == "-" ? 0 : std::uint32_t(std::stoul(expires));
        Case &c = caseNamed(name);
        (phase == "held" ? c.held : c.after).push_back(g);
        c.hasStep = c.hasStep || phase == "after";
    }
    std::ifstream trust(fixture.dir() + "trust.txt");
    for (std::string line; std::getline(trust, line);) {
        std::istringstream fields(line);
        std::string name, key, level;
        fields >> name >> key >> level;
        caseNamed(name).trust[key] = level;
    }
    return out;
}

inline std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every answer trust derives, key by key (by key ID, whatever order a road
// left them in): the key's trust byte, each user ID's validity, name trust
// and confidence, each signature's state (its signer's level among it).
inline std::map<std::string, std::string> standing(QELKeyDB *db)
{
    std::map<std::string, std::string> out;
    for (QELKeyObject *k : keystest::liveKeys(db)) {
        std::ostringstream line;
        line << "trust " << int(qelKeyObjKeyInfo(k)->trust);
        const auto sigs = [&](QELKeyObject *on) {
            for (QELKeyObject *s : keystest::liveChildren(on, QELObjectType_Signature))
                line << " | sig " << int(qelKeyObjSigInfo(s)->state);
        };
        sigs(k);
        for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID)) {
            const QELUserIDInfo *ui = qelKeyObjUserIDInfo(u);
            line << " | uid " << int(ui->validity) << " " << (ui->nameTrust & 3) << " " << ui->confidence;
            sigs(u);
        }
        out[keystest::keyIDHex(k)] = line.str();
    }
    return out;
}

class ValidityTest : public RoadsTest {
protected:
    // The owner trust of the case on every key of the database: the owner's
    // key axiomatic, the others' user IDs at their level.
    void applyTrust(QELKeyDB *db, const Case &c)
    {
        const QELSettings *settings = qelContextGetSettings(ctx);
        for (const auto &[name, level] : c.trust) {
            QELKeyObject *key = keystest::keyWithUserID(db, "<" + lower(name) + "@example.org>");
            ASSERT_NE(key, nullptr) << name;
            if (level == "ultimate") {
                qelKeyObjSetAxiomatic(key);
                continue;
            }
            for (QELKeyObject *u : keystest::liveChildren(key, QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(settings, level == "full" ? 6 : 5);
        }
        qelKeyDBMarkTrustStale(db);
    }

    // The ring opened by the road; or, without one, taken into a writable
    // database of new rings (name.pub, name.sec), whose specs it gives.
    QELKeyDB *openBy(const Road *road, const std::string &name, const Bytes &ring, QELFileSpec *&pub,
                     QELFileSpec *&sec)
    {
        if (road != nullptr)
            return open(*road, name, ring);
        pub = spec(name + ".pub", {});
        sec = spec(name + ".sec", {});
        QELKeyDB *db = nullptr, *source = open(Road::Buffer, "source", ring);
        EXPECT_NE(source, nullptr);
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
        if (db != nullptr && source != nullptr && qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr) != 0) {
            ADD_FAILURE() << "the keys were not taken into the rings";
            return nullptr;
        }
        return db;
    }

    // Every signature the database holds checked.
    static void checkAll(QELKeyDB *db)
    {
        EXPECT_EQ(qelKeySigCheckSetWithProgress(qelKeyDBRootSet(db), nullptr, false, nullptr, nullptr, nullptr), 0);
    }
    // A fresh open of `ring`, every signature checked and the case's owner
    // trust given, reads T's validity as `validity` and every key as the
    // database does.
    void expectAsFreshOpen(QELKeyDB *db, const Bytes &ring, const Case &c, std::int32_t validity)
    {
        QELKeyDB *fresh = open(Road::Buffer, "fresh", ring);
        ASSERT_NE(fresh, nullptr);
        checkAll(fresh);
        applyTrust(fresh, c);
        EXPECT_EQ(number(keystest::keyWithUserID(fresh, "<t@example.org>"), QELProperty_Validity), validity);
        EXPECT_EQ(standing(db), standing(fresh));
    }

    std::int32_t number(QELKeyObject *object, std::int32_t property)
    {
        std::int32_t value = 0;
        EXPECT_EQ(qelKeyObjGetNumberProperty(object, property, &value), 0);
        return value;
    }

    // What gpg says of each key and message, asked of the database; the
    // expiry is asked first, before anything could have checked the key.
    void expectAsGnuPG(QELKeyDB *db, const Case &c, const std::vector<GpgSays> &says)
    {
        for (const GpgSays &g : says) {
            SCOPED_TRACE(g.name);
            const bool subkey = g.name == "S1";
            QELKeyObject *key = keystest::keyWithUserID(db, "<" + lower(subkey ? "A" : g.name) + "@example.org>");
            if (key == nullptr && g.letter == '.' && g.status == "-")
                continue; // not held yet (a revoker arriving later)
            ASSERT_NE(key, nullptr);
            if (!subkey) {
                std::uint32_t expires = 0;
                EXPECT_EQ(qelKeyObjGetTimeProperty(key, QELProperty_Expiration, &expires), 0);
                if (g.letter != '.') {
                    EXPECT_EQ(expires, g.expires);
                }
                const std::vector<QELKeyObject *> expired = filtered(db, QELProperty_IsExpired);
                EXPECT_EQ(std::find(expired.begin(), expired.end(), key) != expired.end(), g.letter == 'e');
                EXPECT_EQ(boolProperty(key, QELProperty_IsRevoked), g.letter == 'r');
                EXPECT_EQ(boolProperty(key, QELProperty_IsExpired), g.letter == 'e');
                const std::int32_t validity = number(key, QELProperty_Validity);
                switch (g.letter) {
                case 'u': case 'f': EXPECT_EQ(validity, 3); break;
                case 'm': EXPECT_EQ(validity, 2); break;
                case '-': case '.': case 'q': case 'n': EXPECT_LE(validity, 1); break;
                default: break;
                }
            }
            if (g.status == "-")
                continue;
            Verdict v = decode(db, fixture(c.name + "." + g.name + ".msg"));
            ASSERT_EQ(v.signatures.size(), 1u);
            expectVerdict(v.signatures[0], v.warnings, g);
        }
    }

    void expectVerdict(const QELEventSignature &s, const std::vector<QELStatus> &warnings, const GpgSays &g)
    {
        if (g.status == "ERRSIG") {
            // A key gpg would not take: it signs nothing valid here, and the
            // run says why.
            EXPECT_FALSE(s.verified && s.keyValidEnough);
            EXPECT_NE(std::find(warnings.begin(), warnings.end(), QELError_KeyNotSelfSigned), warnings.end());
            return;
        }
        EXPECT_TRUE(s.checked && s.verified);
        EXPECT_EQ(s.keyRevoked != 0, g.status == "REVKEYSIG");
        EXPECT_EQ(s.keyExpired != 0, g.status == "EXPKEYSIG");
        if (g.trust == "TRUST_FULLY" || g.trust == "TRUST_ULTIMATE") {
            EXPECT_EQ(s.validity, 3);
        } else if (g.trust == "TRUST_MARGINAL") {
            EXPECT_EQ(s.validity, 2);
        } else if (g.trust != "-") {
            EXPECT_LE(s.validity, 1);
        }
    }

    // The step's bytes taken into the database by the road; the warnings
    // an import or a decode run gave.
    std::vector<QELStatus> step(QELKeyDB *db, Step road, const Bytes &bytes) { return takeStep(ctx, db, road, bytes); }
};

inline const Road kRoads[] = {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer, Road::Import, Road::Decode,
                              Road::AddKeySet};

} // namespace validitytest

#endif
