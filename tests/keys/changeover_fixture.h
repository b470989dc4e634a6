// A CA's changeover, shared by the suites of CRL checks: a root, the CA's
// old and new keys and a leaf; the older CRL, of the old key, lists
// nothing, and the newer, of its new key, revokes the leaf.
#pragma once

#include "keys_fixture.h"

#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelX509KeyPacketsInternal.h"

#include <string>
#include <vector>

namespace keystest {

inline const std::string kChangeoverRow =
    std::string(QEL_SOURCE_DIR) + "/tests/pki/data/revocation/cases/changeover_new_key_lists/";

// The changeover's certificates, and with `withCRLs` its CRLs, in a new
// database of the context (each certificate marked as one it read).
inline QELKeyDB *changeoverRing(QELContext *ctx, bool withCRLs)
{
    QELKeyDB *db = nullptr;
    EXPECT_EQ(qelKeyDBNewInMemory(ctx, &db), QELError_NoErr);
    for (const char *name : {"t0.der", "u0.der", "u1.der", "target.der"}) {
        const std::vector<std::uint8_t> der = readFile(kChangeoverRow + name);
        QELKeyDB *one = nullptr;
        EXPECT_EQ(qelX509ImportCertificate(der.data(), der.size(), ctx, nullptr, &one), QELError_NoErr);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(one), db, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(one), QELError_NoErr);
    }
    for (const char *name : {"c0.der", "c1.der"}) {
        if (!withCRLs)
            break;
        std::vector<std::uint8_t> set = readFile(kChangeoverRow + name);
        set.insert(set.begin(), {0x31, 0x82, std::uint8_t(set.size() >> 8), std::uint8_t(set.size())});
        QELKeyDB *taken = nullptr;
        EXPECT_EQ(qelX509ImportCRLs(set.data(), set.size(), ctx, db, &taken, nullptr), QELError_NoErr);
        EXPECT_NE(taken, nullptr);
        if (taken != nullptr) {
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(taken), db, nullptr), QELError_NoErr);
            EXPECT_EQ(qelKeyDBRelease(taken), QELError_NoErr);
        }
    }
    return db;
}

} // namespace keystest
