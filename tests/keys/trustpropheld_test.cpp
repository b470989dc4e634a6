// What an explicit trust propagation (or a check of a key set the service
// runs) finds of the signatures it weighs is the database's own to keep:
// committed and opened again, the rings read the verdicts it found, not
// signatures nobody checked.
#include "keys_fixture.h"

#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelKeySig.h"
#include "qelKeySigInternal.h"
#include "qelTestHooks.h"
#include "qelTrustProp.h"
#include "qelTrustPropInternal.h"

#include <functional>
#include <string>
#include <vector>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The trust web's faked clock started here; every key and signature was
// made within the following hour.
constexpr std::uint32_t kWebTime = 1700000000;
std::uint32_t testClock() { return kWebTime + 3600; }

int tagOf(const Bytes &p) { return (p[0] & 0x40) ? (p[0] & 0x3f) : ((p[0] >> 2) & 0x0f); }

// The ring without the trust packets of its signatures: every signature
// reads unchecked, what keys and user IDs hold stays.
Bytes withoutSignatureTrust(const Bytes &ring)
{
    Bytes out;
    int last = 0;
    for (const Bytes &p : packetsOf(ring)) {
        const int tag = tagOf(p);
        if (!(tag == 12 && last == 2))
            out.insert(out.end(), p.begin(), p.end());
        if (tag != 12)
            last = tag;
    }
    return out;
}

// Checked and valid of every signature but revocations (read unchecked
// whatever a ring says): the key's own, then those on its user IDs and
// subkeys.
std::string verdicts(QELKeyDB *db)
{
    std::string out;
    const auto take = [&out](QELKeyObject *on) {
        for (QELKeyObject *sig : liveChildren(on, QELObjectType_Signature)) {
            const std::uint8_t type = qelSigType(sig), state = qelKeyObjSigInfo(sig)->state;
            if (type != 0x20 && type != 0x28 && type != 0x30)
                out += (state & QELSigState_Valid) ? 'v' : (state & QELSigState_Checked) ? 'x' : '.';
        }
    };
    for (QELKeyObject *k : liveKeys(db)) {
        take(k);
        for (const int type : {QELObjectType_UserID, QELObjectType_SubKey})
            for (QELKeyObject *c : liveChildren(k, type))
                take(c);
    }
    return out;
}

class HeldVerdicts : public RingDirTest {
protected:
    void SetUp() override
    {
        RingDirTest::SetUp();
        qelTrustSetClockForTesting(testClock);
    }
    void TearDown() override
    {
        qelTrustSetClockForTesting(nullptr);
        RingDirTest::TearDown();
    }

    // Rings of the trust web with Alice axiomatic and owner trust given,
    // whose signatures read unchecked.
    QELFileSpec *webRings(const std::string &name)
    {
        QELFileSpec *s = spec(name, readFile(dataPath("trustweb.gpg")));
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, s, nullptr, &db), QELError_NoErr);
        if (db == nullptr)
            return s;
        const QELSettings *settings = qelContextGetSettings(ctx);
        for (QELKeyObject *k : liveKeys(db)) {
            const std::string n = nameOf(k);
            const std::uint32_t level = n == "Carol" || n == "Dave" ? 5 : n == "I1" || n == "Xena" ? 6 : 0;
            for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(settings, level);
            if (n == "Alice")
                qelKeyObjSetAxiomatic(k);
        }
        qelKeyDBMarkChanged(db, false);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr); // commits
        const std::string path = dir + "/" + name;
        const Bytes stripped = withoutSignatureTrust(readFile(path));
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            EXPECT_EQ(std::fwrite(stripped.data(), 1, stripped.size(), f), stripped.size());
            std::fclose(f);
        }
        return s;
    }
};

} // namespace

TEST_F(HeldVerdicts, WhatAPropagationOrAServiceCheckFindsIsCommitted)
{
    const struct {
        const char *name;
        std::function<QELStatus(QELKeyDB *)> run;
    } roads[] = {
        {"propagated", [](QELKeyDB *db) { return qelKeySetPropagateTrust(qelKeyDBRootSet(db), nullptr); }},
        {"checked as the service checks",
         [](QELKeyDB *db) {
             return qelKeySigCheckSetWithProgress(qelKeyDBRootSet(db), nullptr, false, nullptr, nullptr, nullptr);
         }},
    };
    int n = 0;
    for (const auto &road : roads)
        for (const bool release : {false, true}) {
            SCOPED_TRACE(std::string(road.name) + (release ? ", released" : ", committed"));
            QELFileSpec *s = webRings("pub" + std::to_string(n++) + ".gpg");
            QELKeyDB *db = nullptr;
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, s, nullptr, &db), QELError_NoErr);
            const std::string before = verdicts(db);
            ASSERT_EQ(road.run(db), QELError_NoErr);
            const std::string found = verdicts(db);
            ASSERT_NE(found, before) << "nothing was checked";
            if (!release) {
                EXPECT_EQ(qelKeyDBCommit(db), QELError_NoErr);
            }
            EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, s, nullptr, &db), QELError_NoErr);
            EXPECT_EQ(verdicts(db), found) << "opened again";
            EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        }
}
