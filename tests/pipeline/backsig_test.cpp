// A signature by a subkey speaks for its key only with the subkey's consent:
// a back-signature in the binding in force (see data/backsig/make_backsig.py
// for the key blocks, each checked against gpg). Without one, anyone could
// bind someone else's signing subkey to their own key and be credited with
// its signatures; the Signature event then says checked and not verified,
// after a Warning naming the subkey, and the run goes on.
#include "../keys/keys_fixture.h"

#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeyOpsInternal.h"
#include "qelMemory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const auto *const gEnv = qeltest::addHomeEnvironment("qelbacksig", qeltest::HomeEnvironment::SDK::Up);

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/backsig/" + name);
}

const std::string kSubkey = "66DA2027318A7CFF"; // the owner's signing subkey, in every block

struct Outcome {
    QELStatus status = 0;
    std::vector<QELEventSignature> verdicts;
    std::vector<QELEventError> warnings;
    std::string output;
    void *buffer = nullptr;
    std::uint64_t size = 0;
};

std::int32_t handler(QELContext *ctx, QELEvent *event, void *user)
{
    auto &run = *static_cast<Outcome *>(user);
    if (event->kind == QELEvent_Signature)
        run.verdicts.push_back(event->data.signature);
    if (event->kind == QELEvent_Warning)
        run.warnings.push_back(event->data.error);
    if (event->kind == QELEvent_Output && run.buffer == nullptr)
        event->reply->options = qelOptionOutputAllocatedBuffer(ctx, &run.buffer, 1 << 20, &run.size);
    return 0;
}

class BackSigTest : public keystest::ContextTest {
protected:
    // The signed message checked against the ring, or (ring null) against
    // what the input holds before it, staged for an empty database; with
    // `stage` against both.
    Outcome decode(QELKeyDB *ring, const Bytes &input, bool stage = false)
    {
        Outcome run;
        QELKeyDB *target = nullptr;
        if (ring == nullptr || stage) {
            EXPECT_EQ(qelKeyDBNewInMemory(ctx, &target), 0);
        }
        if (ring != nullptr && stage)
            run.status = qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                   qelOptionEventHandler(ctx, handler, &run), qelOptionTargetKeyDB(ctx, ring),
                                   qelOptionKeyDB(ctx, target), qelOptionLastOption(ctx));
        else
            run.status = qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                   qelOptionEventHandler(ctx, handler, &run),
                                   ring != nullptr ? qelOptionTargetKeyDB(ctx, ring) : qelOptionKeyDB(ctx, target),
                                   qelOptionLastOption(ctx));
        if (target != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(target), 0);
        }
        if (run.buffer != nullptr) {
            run.output.assign(static_cast<const char *>(run.buffer), run.size);
            static_cast<void>(qelMemFree(run.buffer));
        }
        return run;
    }
};

struct Case {
    const char *ring;
    bool counts;
};

// Valid back-signatures, unhashed as gpg puts them or hashed; none, a
// damaged one, one only in a binding no longer in force, and a binding by
// another key that never had the subkey's consent.
constexpr Case kCases[] = {
    {"valid.gpg", true}, {"hashed.gpg", true},  {"none.gpg", false},
    {"damaged.gpg", false}, {"stale.gpg", false}, {"foreign.gpg", false},
};

TEST_F(BackSigTest, ASubkeySignsForItsKeyOnlyWithItsBackSignature)
{
    const Bytes message = fixture("signed.gpg");
    const Bytes text = fixture("signed.txt");
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.ring);
        QELKeyDB *ring = openOwned(fixture(c.ring));
        ASSERT_NE(ring, nullptr);
        QELKeyObject *subkey = keystest::keyOrSubKeyByID(ring, kSubkey);
        ASSERT_NE(subkey, nullptr);
        // the same rule for signing with the subkey and for its signatures
        EXPECT_EQ(qelKeyObjSubKeyMaySign(subkey), c.counts);

        const Outcome run = decode(ring, message);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, std::string(text.begin(), text.end()));
        ASSERT_EQ(run.verdicts.size(), 1u);
        const QELEventSignature &v = run.verdicts[0];
        EXPECT_EQ(keystest::hex(v.signerKeyID + 4, 8), kSubkey);
        EXPECT_EQ(v.key, subkey);
        EXPECT_EQ(v.checked, 1);
        EXPECT_EQ(v.verified, c.counts ? 1 : 0);
        EXPECT_EQ(v.keyValidEnough, c.counts ? 1 : 0);
        if (c.counts) {
            EXPECT_TRUE(run.warnings.empty());
        } else {
            ASSERT_EQ(run.warnings.size(), 1u);
            EXPECT_EQ(run.warnings[0].status, QELError_KeyUnusableForSignature);
            EXPECT_EQ(run.warnings[0].object, subkey);
        }
    }
}

// Anyone who gets a key into a ring can bind the owner's subkey to it; that
// key's copy must not hide the owner's, whichever of the two the ring holds
// first: the signature is the owner's subkey's, and good. The input's own
// keys, staged for an empty database, are searched the same way.
TEST_F(BackSigTest, AnotherKeyBindingTheSubkeyDoesNotHideItsOwner)
{
    const Bytes valid = fixture("valid.gpg");
    const Bytes foreign = fixture("foreign.gpg");
    const Bytes message = fixture("signed.gpg");
    for (const bool ownerFirst : {true, false}) {
        SCOPED_TRACE(ownerFirst ? "owner first" : "other key first");
        Bytes keys = ownerFirst ? valid : foreign;
        const Bytes &second = ownerFirst ? foreign : valid;
        keys.insert(keys.end(), second.begin(), second.end());
        QELKeyDB *ring = openOwned(keys);
        ASSERT_NE(ring, nullptr);
        QELKeyObject *owner = keystest::keyWithUserID(ring, "owner@example.org");
        ASSERT_NE(owner, nullptr);
        QELKeyObject *subkey = keystest::liveChildren(owner, QELObjectType_SubKey).at(0);
        ASSERT_EQ(keystest::keyIDHex(subkey), kSubkey);

        const Outcome run = decode(ring, message);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.warnings.empty());
        ASSERT_EQ(run.verdicts.size(), 1u);
        const QELEventSignature &v = run.verdicts[0];
        EXPECT_EQ(v.key, subkey);
        EXPECT_EQ(v.checked, 1);
        EXPECT_EQ(v.verified, 1);
        EXPECT_EQ(v.keyValidEnough, 1);

        Bytes input = keys;
        input.insert(input.end(), message.begin(), message.end());
        const Outcome staged = decode(nullptr, input);
        EXPECT_EQ(staged.status, 0);
        EXPECT_TRUE(staged.warnings.empty());
        ASSERT_EQ(staged.verdicts.size(), 1u);
        EXPECT_EQ(staged.verdicts[0].checked, 1);
        EXPECT_EQ(staged.verdicts[0].verified, 1);
        EXPECT_EQ(staged.verdicts[0].keyFromInput, 1);
    }
}

// The same across the databases searched: a ring holding only the other
// key's copy does not hide the owner's key that the input brings; the
// signature is good, from a key of the input.
TEST_F(BackSigTest, TheOwnerInTheInputIsPreferredToAnUnconsentedCopyInTheRing)
{
    QELKeyDB *ring = openOwned(fixture("foreign.gpg"));
    ASSERT_NE(ring, nullptr);
    Bytes input = fixture("valid.gpg");
    const Bytes message = fixture("signed.gpg");
    input.insert(input.end(), message.begin(), message.end());
    const Outcome run = decode(ring, input, true);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.warnings.empty());
    ASSERT_EQ(run.verdicts.size(), 1u);
    const QELEventSignature &v = run.verdicts[0];
    EXPECT_NE(v.key, keystest::keyOrSubKeyByID(ring, kSubkey));
    EXPECT_EQ(v.checked, 1);
    EXPECT_EQ(v.verified, 1);
    EXPECT_EQ(v.keyFromInput, 1);
    EXPECT_EQ(v.keyValidEnough, 0);
}

// The same rule for a key that comes in the input in front of the message.
TEST_F(BackSigTest, AKeyFromTheInputFollowsTheSameRule)
{
    for (const char *name : {"valid.gpg", "foreign.gpg"}) {
        SCOPED_TRACE(name);
        Bytes input = fixture(name);
        const Bytes message = fixture("signed.gpg");
        input.insert(input.end(), message.begin(), message.end());
        const Outcome run = decode(nullptr, input);
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.verdicts.size(), 1u);
        EXPECT_EQ(run.verdicts[0].checked, 1);
        EXPECT_EQ(run.verdicts[0].keyFromInput, 1);
        EXPECT_EQ(run.verdicts[0].verified, std::string(name) == "valid.gpg" ? 1 : 0);
        EXPECT_EQ(run.warnings.size(), std::string(name) == "valid.gpg" ? 0u : 1u);
    }
}

} // namespace
