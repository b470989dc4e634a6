// A subkey revocation (0x28) that stands away from its subkey: alone, after
// a copy of its key's packet (before or after the key's revocation, as a
// step brings them), or in its key's block after the key packet or a user
// ID's certification. gpg 2.2 reads the block as the database holds it with
// the revocation under the subkey, revoked (data/subrev/make_subrev.py):
// the database holds it there too, on every road a step takes, at once and
// committed and opened again, and the same block opened fresh on every road
// of a read answers alike. Held under the key itself it counted for nothing
// while a ring written with it there reads as revoked in gpg.
#include "casedata_fixture.h"
#include "roads_fixture.h"

#include "qelKeyObjInternal.h"

#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace roadstest;

const CaseData fixture{"subrev"};

// gpg's reading of each case: the key's letter, and whether the subkey
// holds its revocation.
struct GpgReads {
    bool keyRevoked = false, subkeyRevoked = false;
};

std::map<std::string, GpgReads> verdicts()
{
    std::map<std::string, GpgReads> out;
    std::ifstream in(fixture.dir() + "verdicts.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, pub, sub, step;
        if (words >> name >> pub >> sub >> step)
            out[name] = GpgReads{pub == "r", sub == "r"};
    }
    return out;
}

class SubkeyRevocationPlace : public RoadsTest {
protected:
    // The key's state, the subkey's, and where the subkey revocations
    // stand, as gpg would list them.
    std::string reads(QELKeyDB *db)
    {
        QELKeyObject *key = keystest::keyWithUserID(db, "<k@example.org>");
        if (key == nullptr)
            return "no key";
        const std::vector<QELKeyObject *> subkeys = keystest::liveChildren(key, QELObjectType_SubKey);
        if (subkeys.size() != 1)
            return std::to_string(subkeys.size()) + " subkeys";
        const auto revocations = [](QELKeyObject *under) {
            int n = 0;
            for (QELKeyObject *s : keystest::liveChildren(under, QELObjectType_Signature))
                n += qelSigType(s) == 0x28;
            return n;
        };
        return std::string(boolProperty(key, QELProperty_IsRevoked) ? "key revoked" : "key not revoked") +
               (boolProperty(subkeys[0], QELProperty_IsRevoked) ? ", subkey revoked" : ", subkey not revoked") +
               ", " + std::to_string(revocations(subkeys[0])) + " under the subkey, " +
               std::to_string(revocations(key)) + " under the key";
    }

    static std::string expected(const GpgReads &gpg)
    {
        return std::string(gpg.keyRevoked ? "key revoked" : "key not revoked") +
               (gpg.subkeyRevoked ? ", subkey revoked, 1 under the subkey, 0 under the key"
                                  : ", subkey not revoked, 0 under the subkey, 0 under the key");
    }
};

TEST_F(SubkeyRevocationPlace, HeldUnderItsSubkeyOnEveryRoadAsGnuPGReadsTheBlock)
{
    const Bytes held = fixture("held.gpg"), subrev = fixture("subrev.sig"), keyrev = fixture("keyrev.sig");
    const std::vector<Bytes> parts = keystest::packetsOf(held);
    ASSERT_EQ(parts.size(), 5u); // key, user ID, certification, subkey, binding
    const Bytes &key = parts[0], &uid = parts[1], &cert = parts[2], &sub = parts[3], &binding = parts[4];
    const std::map<std::string, GpgReads> gpg = verdicts();
    const struct {
        const char *name;
        Bytes step;
        bool wholeBlock; // opened fresh too, without the key held before
    } kCases[] = {
        {"alone", subrev, false},
        {"keyrev-then-alone", keyrev + subrev, false},
        {"alone-then-keyrev", subrev + keyrev, false},
        {"with-key", key + subrev, false},
        {"with-key-after-keyrev", key + keyrev + subrev, false},
        {"with-key-before-keyrev", key + subrev + keyrev, false},
        {"in-block-after-key", key + subrev + uid + cert + sub + binding, true},
        {"in-block-after-user-id", key + uid + cert + subrev + sub + binding, true},
        {"in-block-in-place", held + subrev, true},
    };
    ASSERT_EQ(gpg.size(), std::size(kCases));
    int files = 0;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const auto says = gpg.find(c.name);
        ASSERT_NE(says, gpg.end());
        const std::string want = expected(says->second);
        if (c.wholeBlock)
            for (const Road road : {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer, Road::Import,
                                    Road::Decode, Road::AddKeySet}) {
                QELKeyDB *db = open(road, "fresh" + std::to_string(++files), c.step);
                ASSERT_NE(db, nullptr);
                EXPECT_EQ(reads(db), want) << kRoadNames[int(road)] << ", opened fresh";
            }
        for (int road = 0; road <= int(Step::DecodeArmored); ++road) {
            SCOPED_TRACE(kStepNames[road]);
            const std::string name = "s" + std::to_string(++files);
            QELFileSpec *pub = spec(name + ".pub", {}), *sec = spec(name + ".sec", {});
            QELKeyDB *db = nullptr, *source = nullptr;
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
            ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, held.data(), held.size(), &source), 0);
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
            EXPECT_EQ(qelKeyDBRelease(source), 0);
            EXPECT_EQ(reads(db), expected(GpgReads{})) << "before the step";
            takeStep(ctx, db, Step(road), c.step);
            EXPECT_EQ(reads(db), want) << "at once";
            ASSERT_EQ(qelKeyDBCommit(db), 0);
            EXPECT_EQ(qelKeyDBRelease(db), 0);
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &db), 0);
            opened_.push_back(db);
            EXPECT_EQ(reads(db), want) << "committed and opened again";
        }
    }
}

} // namespace
