// Revocations and expiries count however a key database was opened: a ring
// file with the trust packets the SDK writes, one without (as gpg exports
// it), the same bytes from a buffer, and the database an import returns.
// Over keys revoked by themselves, by their designated revoker, with a
// revoked signing subkey, with a revocation by a key they never designated,
// with a damaged revocation, and with a subkey whose binding has expired
// (data/revocation/make_revocation.py), every door gives gpg's answer: the
// verdicts on what the key signed (one-pass, clear-signed, detached, nested
// beside a good signer's), the key's properties and a filter on them, and
// whether encrypting to it and signing with it are refused.
#include "../keys/keys_fixture.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelEnumeratedSet.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyFilter.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/revocation/" + name);
}

// One line of gpg's verdicts: the key's name, gpg's status on its message,
// the key's validity letter, its subkeys' letters and the roles gpg uses it
// for.
struct GpgSays {
    std::string name, status, key;
    std::vector<char> subkeys;
    bool signs = false, encrypts = false;
};

std::vector<GpgSays> gpgVerdicts()
{
    std::vector<GpgSays> out;
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/revocation/verdicts.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        GpgSays g;
        std::string subs, use;
        fields >> g.name >> g.status >> g.key >> subs >> use;
        for (char c : subs)
            if (c != ',' && c != '.')
                g.subkeys.push_back(c);
        g.signs = use.find('S') != std::string::npos;
        g.encrypts = use.find('E') != std::string::npos;
        out.push_back(g);
    }
    return out;
}

enum class Road { FilesWithTrust, FilesWithout, Buffer, Import };
const char *const kRoadNames[] = {"files with trust packets", "files without", "buffer", "import"};

struct Verdict {
    std::vector<QELEventSignature> signatures;
};

std::int32_t onEvent(QELContext *, QELEvent *event, void *user)
{
    auto *v = static_cast<Verdict *>(user);
    if (event->kind == QELEvent_Signature)
        v->signatures.push_back(event->data.signature);
    return 0;
}

bool goodAndValid(const QELEventSignature &s)
{
    return s.key != nullptr && s.checked && s.verified && s.keyValidEnough;
}

class RevocationTest : public keystest::RingDirTest {
protected:
    void TearDown() override
    {
        for (QELKeyDB *db : opened_)
            EXPECT_EQ(qelKeyDBRelease(db), 0);
        RingDirTest::TearDown();
    }

    // The ring's bytes opened by the road; null on failure.
    QELKeyDB *open(Road road, const std::string &name, const Bytes &bytes)
    {
        QELKeyDB *db = nullptr;
        QELStatus s = 0;
        switch (road) {
        case Road::Buffer: s = qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &db); break;
        case Road::FilesWithout:
            s = qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, spec(name, bytes), nullptr, &db);
            break;
        case Road::Import:
            s = qelImportKeys(ctx, &db, qelOptionInputBuffer(ctx, bytes.data(), bytes.size()),
                              qelOptionLastOption(ctx));
            break;
        case Road::FilesWithTrust: {
            // The rings as the SDK writes them: every key added to new ring
            // files (public and secret) and committed, with trust packets
            // that say which signatures are good; then opened again.
            QELKeyDB *source = nullptr, *target = nullptr;
            QELFileSpec *file = spec(name + ".pub.sdk", {}), *secretFile = spec(name + ".sec.sdk", {});
            s = qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &source);
            if (s == 0)
                s = qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, file, secretFile, &target);
            if (s == 0)
                s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), target, nullptr);
            if (s == 0)
                s = qelKeyDBCommit(target);
            if (target != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(target), 0);
            }
            if (source != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(source), 0);
            }
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            if (s == 0)
                s = qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, file, secretFile, &db);
            break;
        }
        }
        EXPECT_EQ(s, 0) << kRoadNames[int(road)] << " " << name;
        if (db != nullptr)
            opened_.push_back(db);
        return db;
    }

    // The message checked against the database; the detached data, when
    // given, from a buffer.
    Verdict decode(QELKeyDB *db, const Bytes &message, const Bytes *detached = nullptr)
    {
        Verdict v;
        QELOptionList *data =
            detached != nullptr
                ? qelOptionDetachedSignature(ctx, qelOptionInputBuffer(ctx, detached->data(), detached->size()),
                                             qelOptionLastOption(ctx))
                : qelOptionNull(ctx);
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                            qelOptionTargetKeyDB(ctx, db), qelOptionEventHandler(ctx, onEvent, &v), data,
                            qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                  0);
        return v;
    }

    bool boolProperty(QELKeyObject *object, std::int32_t property)
    {
        std::uint8_t value = 0;
        EXPECT_EQ(qelKeyObjGetBoolProperty(object, property, &value), 0);
        return value != 0;
    }

    // Whether an encode job takes the key, encrypting to it or signing with it.
    bool encodes(QELOptionList *use)
    {
        const Bytes data{'h', 'i'};
        void *buffer = nullptr;
        std::uint64_t size = 0;
        const QELStatus s = qelEncode(ctx, qelOptionInputBuffer(ctx, data.data(), data.size()), use,
                                      qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size),
                                      qelOptionLastOption(ctx));
        if (buffer != nullptr) {
            EXPECT_EQ(qelMemFree(buffer), 0);
        }
        return s == 0;
    }

    // The keys of the database a bool-property filter lets through.
    std::vector<QELKeyObject *> filtered(QELKeyDB *db, std::int32_t property)
    {
        QELKeyFilter *filter = nullptr;
        QELKeySet *set = nullptr;
        std::vector<QELKeyObject *> out;
        EXPECT_EQ(qelKeyFilterNewBoolProperty(ctx, property, 1, &filter), 0);
        EXPECT_EQ(qelKeyDBNewFilteredSet(db, filter, &set), 0);
        for (QELKeyObject *k : keystest::liveKeys(db))
            if (set != nullptr && qelKeySetIsMember(k, set))
                out.push_back(k);
        if (set != nullptr) {
            EXPECT_EQ(qelKeySetRelease(set), 0);
        }
        if (filter != nullptr) {
            EXPECT_EQ(qelKeyFilterRelease(filter), 0);
        }
        return out;
    }

    std::vector<QELKeyDB *> opened_;
};

TEST_F(RevocationTest, EveryRoadEveryDoorAsGnuPG)
{
    const std::vector<GpgSays> cases = gpgVerdicts();
    ASSERT_EQ(cases.size(), 6u);
    const Bytes publicRing = fixture("public.gpg"), secretRing = fixture("secret.gpg");
    for (Road road : {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer, Road::Import}) {
        SCOPED_TRACE(kRoadNames[int(road)]);
        QELKeyDB *db = open(road, "public.gpg", publicRing);
        QELKeyDB *secrets = open(road, "secret.gpg", secretRing);
        ASSERT_NE(db, nullptr);
        ASSERT_NE(secrets, nullptr);
        const std::vector<QELKeyObject *> revoked = filtered(db, QELProperty_IsRevoked);
        QELKeyObject *revokerKey = keystest::keyWithUserID(db, "<revoker@example.org>");
        ASSERT_NE(revokerKey, nullptr);
        for (const GpgSays &gpg : cases) {
            SCOPED_TRACE(gpg.name);
            QELKeyObject *key = keystest::keyWithUserID(db, "<" + gpg.name + "@example.org>");
            QELKeyObject *secretKey = keystest::keyWithUserID(secrets, "<" + gpg.name + "@example.org>");
            ASSERT_NE(key, nullptr);
            ASSERT_NE(secretKey, nullptr);

            // The verdict on what the key (or its signing subkey) signed:
            // one-pass, clear-signed, detached, and nested inside the
            // revoker's one-pass signature, which stays good beside it.
            const Bytes text = fixture("signed.txt");
            const Verdict nested = decode(db, fixture(gpg.name + ".nest"));
            ASSERT_EQ(nested.signatures.size(), 2u);
            const auto byRevoker = std::find_if(
                nested.signatures.begin(), nested.signatures.end(),
                [&](const QELEventSignature &s) { return s.key != nullptr && s.key == revokerKey; });
            ASSERT_NE(byRevoker, nested.signatures.end());
            EXPECT_TRUE(goodAndValid(*byRevoker));
            const QELEventSignature byKey = nested.signatures[byRevoker == nested.signatures.begin() ? 1 : 0];
            for (const Verdict &v : {decode(db, fixture(gpg.name + ".msg")), decode(db, fixture(gpg.name + ".asc")),
                                     decode(db, fixture(gpg.name + ".sig"), &text), Verdict{{byKey}}}) {
                ASSERT_EQ(v.signatures.size(), 1u);
                const QELEventSignature &s = v.signatures[0];
                if (gpg.status == "GOODSIG") {
                    EXPECT_TRUE(goodAndValid(s));
                    EXPECT_FALSE(s.keyRevoked);
                    EXPECT_FALSE(s.keyExpired);
                } else if (gpg.status == "REVKEYSIG") {
                    EXPECT_TRUE(s.checked && s.verified);
                    EXPECT_TRUE(s.keyRevoked);
                    EXPECT_FALSE(s.keyValidEnough);
                } else {
                    EXPECT_FALSE(goodAndValid(s)) << gpg.status;
                }
            }

            // The key's properties, and its subkeys' in order.
            EXPECT_EQ(boolProperty(key, QELProperty_IsRevoked), gpg.key == "r");
            EXPECT_EQ(boolProperty(key, QELProperty_IsRevokedByRevoker), gpg.name == "desig");
            EXPECT_EQ(std::count(revoked.begin(), revoked.end(), key), gpg.key == "r" ? 1 : 0);
            const std::vector<QELKeyObject *> subkeys = keystest::liveChildren(key, QELObjectType_SubKey);
            ASSERT_EQ(subkeys.size(), gpg.subkeys.size());
            for (std::size_t i = 0; i < subkeys.size(); ++i) {
                SCOPED_TRACE(i);
                // Revoked with its key, or on its own.
                EXPECT_EQ(boolProperty(subkeys[i], QELProperty_SubKeyIsRevoked), gpg.subkeys[i] == 'r');
                // A subkey gpg finds no binding in force for reads as expired.
                EXPECT_EQ(boolProperty(subkeys[i], QELProperty_SubKeyIsExpired), gpg.subkeys[i] == 'i');
            }

            // Encrypting to it, and signing with it.
            EXPECT_EQ(boolProperty(key, QELProperty_CanEncrypt), gpg.encrypts);
            EXPECT_EQ(encodes(qelOptionEncryptToKey(ctx, key)), gpg.encrypts);
            EXPECT_EQ(encodes(qelOptionSignWithKey(ctx, secretKey, qelOptionLastOption(ctx))), gpg.signs);
        }
    }
}

} // namespace
