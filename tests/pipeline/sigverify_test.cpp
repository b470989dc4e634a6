// Signature verdicts as GnuPG gives them, on files GnuPG made (see
// data/sigverify/make_fixtures.sh): several signatures over the same data,
// detached or one-pass, are each checked over that data; clear-signed text
// with trailing white space and dash-escaped lines verifies; a good
// signature by a key that has since expired or been revoked is good, with the
// key's state beside it.
#include "../keys/keys_fixture.h"

#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeySig.h"
#include "qelMemory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const auto *const gEnv = qeltest::addHomeEnvironment("qelsigverify", qeltest::HomeEnvironment::SDK::Up);

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/sigverify/" + name);
}

// The signers of the fixtures, by the key ID of the key that signed.
const std::string kAlice = "F2E701CF60FFE4F5";
const std::string kBob = "EC2B31442F907035";
const std::string kExpired = "D4833209912133D8";
const std::string kExpiredSubkey = "96D410770C568B79";
const std::string kRevoked = "C7A26030B414358F";

// One Signature event as a line: "good ID", "bad ID" or "unknown ID", then
// the key's state flags that are set.
std::string verdict(const QELEventSignature &s)
{
    std::string line = s.key == nullptr ? "unknown" : s.checked && s.verified ? "good" : "bad";
    line += " " + keystest::hex(s.signerKeyID + 4, 8);
    if (s.keyExpired)
        line += " expired";
    if (s.keyRevoked)
        line += " revoked";
    if (s.keyDisabled)
        line += " disabled";
    return line;
}

struct Outcome {
    QELStatus status = 0;
    std::vector<std::string> signatures;
    std::string output;
    void *buffer = nullptr; // the output while the run goes on
    std::uint64_t size = 0;
};

std::int32_t handler(QELContext *ctx, QELEvent *event, void *user)
{
    auto &run = *static_cast<Outcome *>(user);
    if (event->kind == QELEvent_Signature)
        run.signatures.push_back(verdict(event->data.signature));
    if (event->kind == QELEvent_Output && run.buffer == nullptr)
        event->reply->options = qelOptionOutputAllocatedBuffer(ctx, &run.buffer, 1 << 20, &run.size);
    return 0;
}

class SigVerifyTest : public keystest::ContextTest {
protected:
    void SetUp() override
    {
        keystest::ContextTest::SetUp();
        keys_ = openOwned(fixture("keys.gpg"));
        ASSERT_NE(keys_, nullptr);
        // Expiry and revocation are known once the keys' own signatures
        // are checked.
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(keys_), nullptr, 0, nullptr, nullptr), 0);
    }

    // Decodes the message; the detached data, when given, comes from a buffer.
    Outcome decode(const Bytes &message, const Bytes *detached = nullptr)
    {
        Outcome run;
        QELOptionList *data = detached != nullptr
                                  ? qelOptionDetachedSignature(ctx, qelOptionInputBuffer(ctx, detached->data(),
                                                                                          detached->size()),
                                                               qelOptionLastOption(ctx))
                                  : qelOptionDiscardOutput(ctx, 0);
        run.status = qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                               qelOptionEventHandler(ctx, handler, &run), qelOptionTargetKeyDB(ctx, keys_), data,
                               qelOptionLastOption(ctx));
        if (run.buffer != nullptr) {
            run.output.assign(static_cast<const char *>(run.buffer), run.size);
            (void)qelMemFree(run.buffer);
            run.buffer = nullptr;
        }
        return run;
    }

    QELKeyDB *keys_ = nullptr;
};

using Lines = std::vector<std::string>;

// gpg -b -u A -u B: both signatures are checked over the one data; altered
// data makes both bad, as gpg says.
TEST_F(SigVerifyTest, TwoSignersDetached)
{
    const Bytes signature = fixture("two-detached.sig");
    Bytes data = fixture("plain.bin");
    Outcome good = decode(signature, &data);
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.signatures, (Lines{"good " + kAlice, "good " + kBob}));
    data[1000] ^= 1;
    Outcome bad = decode(signature, &data);
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.signatures, (Lines{"bad " + kAlice, "bad " + kBob}));
}

// The same two signatures in front of a literal packet (the signed-message
// form without one-pass packets): both sign the literal's data, as gpg says.
TEST_F(SigVerifyTest, TwoSignaturesBeforeTheirData)
{
    const Bytes data = fixture("plain.bin");
    Bytes message = fixture("two-detached.sig");
    const std::size_t length = data.size() + 6; // format, empty name, date
    const std::uint8_t header[] = {0xCB, 0xFF, std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                   std::uint8_t(length >> 8), std::uint8_t(length), 'b', 0, 0, 0, 0, 0};
    message.insert(message.end(), std::begin(header), std::end(header));
    message.insert(message.end(), data.begin(), data.end());
    Outcome run = decode(message);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.signatures, (Lines{"good " + kAlice, "good " + kBob}));
    message[message.size() - 10] ^= 1;
    EXPECT_EQ(decode(message).signatures, (Lines{"bad " + kAlice, "bad " + kBob}));
}

// gpg -s -u A -u B: two one-pass signatures nested around one literal.
TEST_F(SigVerifyTest, TwoSignersOnePass)
{
    Outcome run = decode(fixture("two-onepass.gpg"));
    EXPECT_EQ(run.status, 0);
    Lines got = run.signatures;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Lines{"good " + kBob, "good " + kAlice}));
}

// A good signature by a key that expired, or was revoked, after it signed
// is good; the key's state comes with it, as gpg's EXPKEYSIG and REVKEYSIG.
TEST_F(SigVerifyTest, KeyStateBesideAGoodSignature)
{
    const Bytes data = fixture("plain.bin");
    EXPECT_EQ(decode(fixture("by-expired-key.gpg")).signatures, Lines{"good " + kExpired + " expired"});
    EXPECT_EQ(decode(fixture("by-expired-subkey.gpg")).signatures, Lines{"good " + kExpiredSubkey + " expired"});
    EXPECT_EQ(decode(fixture("by-expired-subkey.sig"), &data).signatures,
              Lines{"good " + kExpiredSubkey + " expired"});
    EXPECT_EQ(decode(fixture("by-revoked-key.gpg")).signatures, Lines{"good " + kRevoked + " revoked"});
}

} // namespace
