// The key database's CRL checks from several threads at once: each thread
// checks a database of its own beside one second database they share (as
// qelContext.h allows: the shared one is only read), which none of them has
// checked before, so that they fill its kept facts together. Each sees the
// marks the shared database's CRLs give, every time; run under
// ThreadSanitizer too.
#include "changeover_fixture.h"

#include "qelKeyObjInternal.h"
#include "qelKeySig.h"

#include <atomic>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class KeyCRLCheckThreads : public keystest::ContextTest {
protected:
    QELKeyDB *ring(bool withCRLs) { return keystest::changeoverRing(ctx, withCRLs); }
    static QELKeyObject *leaf(QELKeyDB *db)
    {
        const Bytes target = keystest::readFile(keystest::kChangeoverRow + "target.der");
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            for (QELKeyObject *u = k->firstChild; u != nullptr; u = u->next)
                for (QELKeyObject *sig = u->firstChild; sig != nullptr; sig = sig->next) {
                    std::size_t length = 0;
                    const std::uint8_t *der =
                        qelKeyObjIsLiveSignature(sig) ? qelKeyObjSigX509Data(sig, &length) : nullptr;
                    if (der != nullptr && Bytes(der, der + length) == target)
                        return sig;
                }
        return nullptr;
    }
};

TEST_F(KeyCRLCheckThreads, ThreadsCheckTheirDatabasesBesideOneSharedDatabase)
{
    QELKeyDB *shared = ring(true);
    constexpr int kThreads = 4, kRounds = 12;
    std::vector<QELKeyDB *> own;
    for (int i = 0; i < kThreads; ++i)
        own.push_back(ring(false));
    std::vector<QELKeyObject *> sigs;
    for (QELKeyDB *db : own)
        sigs.push_back(leaf(db));
    std::atomic<int> wrong{0};
    // All start together, none having checked the shared database.
    keystest::runTogether(kThreads, [&](int i) {
        QELKeyDB *db = own[static_cast<std::size_t>(i)];
        QELKeyObject *sig = sigs[static_cast<std::size_t>(i)];
        for (int round = 0; round < kRounds; ++round) {
            // Beside the shared database its CRLs mark the leaf; alone,
            // the mark stays (this database holds none of them).
            if (qelKeySigCheckKeySet(qelKeyDBRootSet(db), shared, std::uint8_t(round % 2), nullptr, nullptr) !=
                    QELError_NoErr ||
                sig == nullptr || !qelSigIsRevokedByCRL(sig))
                wrong.fetch_add(1);
            if (qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 0, nullptr, nullptr) != QELError_NoErr ||
                sig == nullptr || !qelSigIsRevokedByCRL(sig))
                wrong.fetch_add(1);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    // The shared database's own check then marks its leaf itself: its kept
    // facts, filled by the threads, are its own again.
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(shared), nullptr, 0, nullptr, nullptr), QELError_NoErr);
    ASSERT_NE(leaf(shared), nullptr);
    EXPECT_TRUE(qelSigIsRevokedByCRL(leaf(shared)));
    for (QELKeyDB *db : own)
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(shared), QELError_NoErr);
}

} // namespace
