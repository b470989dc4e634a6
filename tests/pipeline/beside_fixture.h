// What the tests of a database asked beside a second one share: the webs
// of data/validity, their keys by the name in their user ID, and the three
// ways of asking a database D beside G, which leave G as it was.
#ifndef QEL_TEST_BESIDE_FIXTURE_H
#define QEL_TEST_BESIDE_FIXTURE_H

#include "roads_fixture.h"

#include "qelKeySig.h"
#include "qelTrustProp.h"

#include <cstring>
#include <string>
#include <vector>

namespace besidetest {

using roadstest::Bytes;

inline std::string dataDir() { return std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/"; }

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The key whose user ID holds <name@example.org>.
inline QELKeyObject *key(QELKeyDB *db, const std::string &name)
{
    return keystest::keyWithUserID(db, "<" + name + "@example.org>");
}

inline std::int32_t validity(QELKeyDB *db, const std::string &name)
{
    QELKeyObject *k = key(db, name);
    std::int32_t v = -1;
    EXPECT_NE(k, nullptr) << name;
    if (k != nullptr) {
        EXPECT_EQ(qelKeyObjGetNumberProperty(k, QELProperty_Validity, &v), 0);
    }
    return v;
}

// The three ways of asking D beside G.
enum class Way { Propagated, Checked, Both };
inline const char *const kWayNames[] = {"propagated beside G", "checked beside G", "checked and propagated beside G"};

// D asked beside G by the way; G left as it was.
inline void beside(QELKeyDB *d, QELKeyDB *g, Way way)
{
    const std::vector<std::string> before = roadstest::stepState(g);
    if (way != Way::Propagated) {
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(d), g, 0, nullptr, nullptr), 0);
    }
    if (way != Way::Checked) {
        EXPECT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(d), g), 0);
    }
    EXPECT_EQ(roadstest::stepState(g), before) << "a call beside G wrote into it";
}

// The look-alike web of data/validity (make_kidonly.py): the owner O and T
// of sharedtsig.held as key blocks (I certifies T), O's key ID, I's block
// before any word of O's, and S, the version 3 key made with its secret to
// O's key ID.
class KeyIDOnlyWeb : public roadstest::RoadsTest {
protected:
    void SetUp() override
    {
        RoadsTest::SetUp();
        QELKeyDB *web = open(roadstest::Road::Buffer, "web", keystest::readFile(dataDir() + "sharedtsig.held"));
        ASSERT_NE(web, nullptr);
        QELKeyObject *o = key(web, "o"), *t = key(web, "t");
        ASSERT_TRUE(o != nullptr && t != nullptr);
        owner_ = keystest::keyBlocksBytes({o});
        certifiedT_ = keystest::keyBlocksBytes({t});
        std::memcpy(ownerID_, qelKeyObjKeyInfo(o)->keyID, 8);
        bareI_ = keystest::readFile(dataDir() + "kidonlybare.I");
        lookAlike_ = keystest::readFile(dataDir() + "kidonlyv3.S");
        ASSERT_FALSE(bareI_.empty() || lookAlike_.empty());
    }

    Bytes owner_, certifiedT_, bareI_, lookAlike_;
    std::uint8_t ownerID_[8]{};
};

} // namespace besidetest

#endif
