// Packets a reader skips, session-key candidates tried in turn, and bounded
// passphrase work, on GnuPG messages with packets put in by
// data/packetskip/make_packetskip.sh: a marker packet (either header
// format) or a packet of an unknown tag changes nothing a message delivers;
// input of nothing else is refused; a refused session-key candidate is
// followed by the next; string-to-key work a stranger's message asks for is
// bounded. Then damaged and hostile input (data/robust/make_robust.sh).
#include "../keys/keys_fixture.h"
#include "decode_outcome.h"
#include "rings_fixture.h"

#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelDecodeJobInternal.h"
#include "qelEvent.h"
#include "qelClientKeyDB.h"
#include "qelKeyDB.h"
#include "qelMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/packetskip/" + name);
}

using decodetest::handler;
using decodetest::Outcome;

class PacketSkipTest : public keystest::ContextTest {
protected:
    void SetUp() override
    {
        keystest::ContextTest::SetUp();
        secret_ = openOwned(keystest::readFile(keystest::dataPath("secret.gpg")));
        ASSERT_NE(secret_, nullptr);
    }
    template <typename... Extra>
    void decode(Outcome &run, const Bytes &message, Extra... extra)
    {
        run.status = qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                               qelOptionEventHandler(ctx, handler, &run), extra..., qelOptionLastOption(ctx));
        run.collect();
    }
    // Keys in a new in-memory database through qelDecode's key import, and
    // through qelImportKeys: {status, keys added} of each.
    std::pair<std::pair<QELStatus, std::uint32_t>, std::pair<QELStatus, std::uint32_t>> importBoth(const Bytes &input)
    {
        QELKeyDB *target = nullptr;
        EXPECT_EQ(qelKeyDBNewInMemory(ctx, &target), 0);
        Outcome run;
        decode(run, input, qelOptionKeyDB(ctx, target));
        std::uint32_t decoded = 0;
        EXPECT_EQ(qelKeyDBCountKeys(target, &decoded), 0);
        EXPECT_EQ(qelKeyDBRelease(target), 0);
        QELKeyDB *imported = nullptr;
        const QELStatus status =
            qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionLastOption(ctx));
        std::uint32_t count = 0;
        if (imported != nullptr) {
            EXPECT_EQ(qelKeyDBCountKeys(imported, &count), 0);
            EXPECT_EQ(qelKeyDBRelease(imported), 0);
        }
        return {{run.status, decoded}, {status, count}};
    }
    QELKeyDB *secret_ = nullptr;
};

using ringkeys::bothSigners;
using ringkeys::kDSA;
using ringkeys::kRSA;

TEST_F(PacketSkipTest, InsertedPacketsChangeNothingTheMessageDelivers)
{
    const Bytes plain = fixture("plain.txt");
    const std::vector<std::string> twoGood = bothSigners("good");
    struct Case {
        const char *file;
        std::vector<std::string> signatures;
    };
    const Case cases[] = {
        {"base-sym", {}},
        {"sym-front-marker-new", {}},
        {"sym-front-marker-old", {}},
        {"sym-front-unknown", {}},
        {"sym-front-unknown-old", {}},
        {"sym-data-unknown", {}},
        {"sym-data-marker-new", {}},
        {"base-pk", {}},
        {"pk-front-marker-new", {}},
        {"pk-front-marker-old", {}},
        {"pk-front-unknown", {}},
        {"pk-front-unknown-partial", {}},
        {"pk-keys-unknown", {}},
        {"pk-data-unknown", {}},
        {"pk-data-marker-old", {}},
        {"base-signed", twoGood},
        {"signed-front-marker-new", twoGood},
        {"signed-front-marker-old", twoGood},
        {"signed-front-unknown", twoGood},
        {"signed-onepass-unknown", twoGood},
        {"signed-literal-unknown", twoGood},
        {"signed-literal-marker-new", twoGood},
        {"signed-after-unknown", twoGood},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes message = fixture(std::string(c.file) + ".gpg");
        ASSERT_FALSE(message.empty());
        Outcome run;
        decode(run, message, qelOptionPassphrase(ctx, "pw"), qelOptionTargetKeyDB(ctx, secret_));
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.outputs.size(), 1u);
        EXPECT_TRUE(run.outputs[0] == plain);
        std::sort(run.signatures.begin(), run.signatures.end());
        EXPECT_EQ(run.signatures, c.signatures);
    }
}

TEST_F(PacketSkipTest, InputOfOnlySkippedPacketsIsRefused)
{
    for (const char *file : {"only-marker-new", "only-marker-old", "only-unknown"}) {
        SCOPED_TRACE(file);
        const Bytes message = fixture(std::string(file) + ".gpg");
        ASSERT_FALSE(message.empty());
        Outcome run;
        decode(run, message);
        EXPECT_EQ(run.status, QELError_NothingDecoded);
        EXPECT_TRUE(run.outputs.empty());
        // With the output chosen by the options, and without a handler.
        void *out = nullptr;
        std::uint64_t size = 0;
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                            qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size), qelOptionLastOption(ctx)),
                  QELError_NothingDecoded);
        if (out != nullptr) {
            EXPECT_EQ(qelMemFree(out), 0);
        }
    }
    // Empty input is not a message that delivered nothing.
    void *out = nullptr;
    std::uint64_t size = 0;
    const std::uint8_t none = 0;
    EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, &none, 0), qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size),
                        qelOptionLastOption(ctx)),
              0);
    if (out != nullptr) {
        EXPECT_EQ(qelMemFree(out), 0);
    }
}

// Session-key packets of a message to plain@example.org (passphrase pw1)
// in front of those of a message to main@example.org (pw2) and its data:
// the first candidate of either kind opens the wrong session key.
TEST_F(PacketSkipTest, RefusedCandidateIsFollowedByTheNext)
{
    const Bytes plain = fixture("plain.txt");
    const Bytes message = fixture("retry-mixed.gpg");
    ASSERT_FALSE(message.empty());
    struct Case {
        const char *what;
        const char *passphrase;
        bool keys;                        // the secret keys as search database
        std::deque<std::string> answers;  // to Passphrase events
    };
    const Case cases[] = {
        {"secret keys: plain's key opens the first packet's session key, which is refused", "pw2", true, {}},
        {"passphrase pw2: refused by the first symmetric-key packet", "pw2", false, {}},
        {"passphrase pw1 opens the wrong session key; the handler gives pw2", "pw1", false, {"pw2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome run;
        run.answers = c.answers;
        decode(run, message, qelOptionPassphrase(ctx, c.passphrase),
               c.keys ? qelOptionTargetKeyDB(ctx, secret_) : qelOptionNull(ctx));
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.outputs.size(), 1u);
        EXPECT_TRUE(run.outputs[0] == plain);
        EXPECT_EQ(run.passphraseEvents, static_cast<int>(c.answers.size()));
    }
    {
        SCOPED_TRACE("no candidate opens it");
        void *out = nullptr;
        std::uint64_t size = 0;
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                            qelOptionPassphrase(ctx, "pw3"), qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size),
                            qelOptionLastOption(ctx)),
                  QELError_NothingDecrypted);
        EXPECT_EQ(out, nullptr);
    }
}

// Counts the derivations of the runs of one test.
class DerivationCount {
public:
    DerivationCount() : saved_(qelDecodeJobSeams().derivations) { qelDecodeJobSeams().derivations = &count; }
    ~DerivationCount() { qelDecodeJobSeams().derivations = saved_; }
    DerivationCount(const DerivationCount &) = delete;
    DerivationCount &operator=(const DerivationCount &) = delete;
    std::uint64_t count = 0;

private:
    std::uint64_t *saved_;
};

TEST_F(PacketSkipTest, PassphraseWorkIsBounded)
{
    const Bytes plain = fixture("plain.txt");
    auto toBuffer = [&](const Bytes &message, const char *passphrase) {
        void *out = nullptr;
        std::uint64_t size = 0;
        const QELStatus status =
            qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                      qelOptionPassphrase(ctx, passphrase),
                      qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size), qelOptionLastOption(ctx));
        Bytes got;
        if (out != nullptr) {
            got.assign(static_cast<std::uint8_t *>(out), static_cast<std::uint8_t *>(out) + size);
            EXPECT_EQ(qelMemFree(out), 0);
        }
        return std::make_pair(status, got);
    };
    {
        SCOPED_TRACE("MD2 with count byte 255: the packet is refused unread");
        DerivationCount work;
        const Bytes message = fixture("s2k-md2.gpg");
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(toBuffer(message, "pw").first, QELError_NothingDecrypted);
        EXPECT_EQ(work.count, 0u);
    }
    const Bytes hundred = fixture("s2k-sha1x100.gpg");
    ASSERT_FALSE(hundred.empty());
    {
        SCOPED_TRACE("a hundred SHA-1 packets of the largest count, the right passphrase");
        DerivationCount work;
        const auto [status, got] = toBuffer(hundred, "pw");
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(got == plain);
        EXPECT_EQ(work.count, 1u);
    }
    {
        SCOPED_TRACE("the same with a wrong passphrase: refused within the bound");
        DerivationCount work;
        EXPECT_EQ(toBuffer(hundred, "wrong").first, QELError_PassphraseWorkLimit);
        EXPECT_EQ(work.count, QELDecodeMaxDerivations);
    }
    {
        SCOPED_TRACE("each passphrase the handler gives has its own bound");
        DerivationCount work;
        Outcome run;
        run.answers = {"pw"};
        decode(run, hundred, qelOptionPassphrase(ctx, "wrong"));
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.outputs.size(), 1u);
        EXPECT_TRUE(run.outputs[0] == plain);
        EXPECT_EQ(run.passphraseEvents, 1);
        EXPECT_EQ(work.count, QELDecodeMaxDerivations + 1u);
    }
    {
        SCOPED_TRACE("a handler that gives no other passphrase: the run says why it failed");
        DerivationCount work;
        Outcome run;
        decode(run, hundred, qelOptionPassphrase(ctx, "wrong"));
        EXPECT_EQ(run.status, QELError_PassphraseWorkLimit);
        EXPECT_TRUE(run.outputs.empty());
        EXPECT_EQ(run.passphraseEvents, 1);
        EXPECT_EQ(work.count, QELDecodeMaxDerivations);
    }
}

// A key block followed by a document signature: the key is key material,
// the signature is not (one-pass signed message, detached signature); an
// unknown packet behind a detached signature leaves it detached; a user
// attribute packet outside a key block is skipped.
TEST_F(PacketSkipTest, SignaturesAfterKeysAreNoKeyMaterial)
{
    const Bytes plain = fixture("plain.txt");
    for (const char *file : {"keys-then-signed", "keys-then-detached", "detached-unknown"}) {
        SCOPED_TRACE(file);
        const Bytes message = fixture(std::string(file) + ".gpg");
        ASSERT_FALSE(message.empty());
        const bool detached = std::string(file) != "keys-then-signed";
        const bool keys = std::string(file) != "detached-unknown";
        QELKeyDB *target = nullptr;
        ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target), 0);
        Outcome run;
        run.detachedData = plain;
        decode(run, message, qelOptionKeyDB(ctx, target), qelOptionTargetKeyDB(ctx, secret_));
        EXPECT_EQ(run.status, 0);
        std::uint32_t count = 0;
        EXPECT_EQ(qelKeyDBCountKeys(target, &count), 0);
        EXPECT_EQ(count, keys ? 1u : 0u);
        EXPECT_EQ(qelKeyDBRelease(target), 0);
        std::sort(run.signatures.begin(), run.signatures.end());
        if (detached) {
            EXPECT_EQ(run.detachedAsked, 1);
            EXPECT_EQ(run.signatures, std::vector<std::string>{"good " + kRSA});
        } else {
            ASSERT_EQ(run.outputs.size(), 1u);
            EXPECT_TRUE(run.outputs[0] == plain);
            EXPECT_EQ(run.signatures, bothSigners("good"));
        }
    }
    Outcome run;
    decode(run, fixture("attr-front.gpg"), qelOptionPassphrase(ctx, "pw"), qelOptionSendKeysFound(ctx, 1));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.keysFound, 0);
    ASSERT_EQ(run.outputs.size(), 1u);
    EXPECT_TRUE(run.outputs[0] == plain);
}

// Streamed (indefinite-length BER) PKCS #7 reads as its DER form does, as
// key import reads it.
TEST_F(PacketSkipTest, StreamedPKCS7IsCertificateInput)
{
    auto ber = [](const char *bytes, std::size_t n) {
        return qelDecodeDerElementLength(reinterpret_cast<const std::uint8_t *>(bytes), n);
    };
    EXPECT_EQ(ber("\x30\x80\x02\x01\x07\xA0\x80\x04\x00\x00\x00\x00\x00\x05", 14), 13u); // nested
    EXPECT_EQ(ber("\x30\x80\x02\x01\x07\x00", 6), 0u);  // never closed
    EXPECT_EQ(ber("\x04\x80\x00\x00", 4), 0u);            // primitive of indefinite length
    std::string deep;
    for (std::uint32_t i = 0; i <= QELDecodeMaxBerNesting; ++i)
        deep += "\x30\x80";
    deep += std::string(2 * (QELDecodeMaxBerNesting + 1), '\0');
    EXPECT_EQ(ber(deep.data(), deep.size()), 0u);
    const std::string certs = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/cert/";
    for (const char *file : {"degen.p7", "degen-streamed.p7"}) {
        SCOPED_TRACE(file);
        const Bytes input = keystest::readFile(certs + file);
        ASSERT_FALSE(input.empty());
        QELKeyDB *target = nullptr;
        ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target), 0);
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionInputFormat(ctx, 10000),
                            qelOptionKeyDB(ctx, target), qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                  0);
        std::uint32_t count = 0;
        EXPECT_EQ(qelKeyDBCountKeys(target, &count), 0);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(qelKeyDBRelease(target), 0);
        QELKeyDB *imported = nullptr;
        ASSERT_EQ(qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                qelOptionInputFormat(ctx, 10000), qelOptionLastOption(ctx)),
                  0);
        EXPECT_EQ(qelKeyDBCountKeys(imported, &count), 0);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(qelKeyDBRelease(imported), 0);
    }
}


// ---- damaged and hostile input (data/robust/make_robust.sh) -------------------
// GnuPG output with packets put in, cut or damaged: key material with an
// octet that starts no packet is refused whole; a damaged signature is
// reported, never dropped, and never hides a good one; a refused public-key
// session key leaves the passphrase to open the data; hidden recipients
// open within the unlock budget; markers are skipped whatever their body.
Bytes robust(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/robust/" + name);
}

TEST_F(PacketSkipTest, KeyMaterialWithAStrayOctetAddsNothing)
{
    for (const char *file : {"keys.gpg", "keys.asc"}) {
        SCOPED_TRACE(file);
        const auto [decoded, imported] = importBoth(robust(file));
        EXPECT_EQ(decoded, std::make_pair(QELStatus(0), 2u));
        EXPECT_EQ(imported, std::make_pair(QELStatus(0), 2u));
    }
    for (const char *file : {"keys-stray-between.gpg", "keys-stray-between.asc", "keys-stray-inside.gpg",
                             "keys-stray-inside.asc", "keys-cut.gpg", "keys-two-armored.asc"}) {
        SCOPED_TRACE(file);
        const Bytes input = robust(file);
        ASSERT_FALSE(input.empty());
        const auto [decoded, imported] = importBoth(input);
        EXPECT_LT(decoded.first, 0);
        EXPECT_EQ(decoded.second, 0u);
        EXPECT_LT(imported.first, 0);
        EXPECT_EQ(imported.second, 0u);
        // The stray octet itself is what refuses the armored copies too,
        // not their armor.
        if (std::string_view(file).starts_with("keys-stray")) {
            EXPECT_EQ(decoded.first, QELError_BadPacketFormat);
            EXPECT_EQ(imported.first, QELError_BadPacketFormat);
        }
    }
}

// A caller's database that already holds keys keeps exactly those when a
// later key block of the input is damaged.
TEST_F(PacketSkipTest, DecodeKeyImportIsAllOrNothing)
{
    QELKeyDB *target = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target), 0);
    Outcome first;
    decode(first, robust("keys.gpg"), qelOptionKeyDB(ctx, target));
    ASSERT_EQ(first.status, 0);
    const Bytes two = robust("keys-two-armored.asc");
    QELKeyDB *other = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &other), 0);
    Outcome run;
    decode(run, two, qelOptionKeyDB(ctx, other));
    EXPECT_LT(run.status, 0);
    std::uint32_t count = 0;
    EXPECT_EQ(qelKeyDBCountKeys(other, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qelKeyDBRelease(other), 0);
    Outcome again;
    decode(again, two, qelOptionKeyDB(ctx, target));
    EXPECT_LT(again.status, 0);
    EXPECT_EQ(qelKeyDBCountKeys(target, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(qelKeyDBRelease(target), 0);
    // A key read earlier in the input signs for the message behind it while
    // it waits for the end of the run.
    QELKeyDB *both = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &both), 0);
    Outcome signedRun;
    decode(signedRun, fixture("keys-then-signed.gpg"), qelOptionKeyDB(ctx, both), qelOptionTargetKeyDB(ctx, both));
    EXPECT_EQ(signedRun.status, 0);
    std::sort(signedRun.signatures.begin(), signedRun.signatures.end());
    EXPECT_EQ(signedRun.signatures, (std::vector<std::string>{"good " + kRSA, "unknown " + kDSA}));
    EXPECT_EQ(qelKeyDBCountKeys(both, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(qelKeyDBRelease(both), 0);
}

// gpg fails on every one of these; a signed message whose signature cannot
// be read is never handed over as a good or unsigned one.
TEST_F(PacketSkipTest, DamagedSignatureIsReported)
{
    const Bytes plain = robust("plain.txt");
    {
        Outcome run;
        decode(run, robust("signed.gpg"), qelOptionTargetKeyDB(ctx, secret_));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.signatures, std::vector<std::string>{"good " + kRSA});
    }
    for (const char *fault : {"hashed-ffff", "unhashed-ffff", "subpacket-past-area", "mpi-bits-past-body",
                              "mpi-truncated", "mpi-missing", "short-v4", "short-v3"}) {
        SCOPED_TRACE(fault);
        const Bytes message = robust(std::string("sigbad-") + fault + ".gpg");
        ASSERT_FALSE(message.empty());
        Outcome run;
        decode(run, message, qelOptionTargetKeyDB(ctx, secret_));
        // The one-pass header names the signer; its signature is bad.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.signatures, std::vector<std::string>{"bad " + kRSA});
        ASSERT_EQ(run.outputs.size(), 1u);
        EXPECT_TRUE(run.outputs[0] == plain);
    }
}

TEST_F(PacketSkipTest, DamagedDetachedSignatureHidesNoGoodOne)
{
    for (const char *file : {"detached-bad-first.sig", "detached-good-first.sig"}) {
        SCOPED_TRACE(file);
        Outcome run;
        run.detachedData = robust("plain.txt");
        decode(run, robust(file), qelOptionTargetKeyDB(ctx, secret_));
        std::sort(run.signatures.begin(), run.signatures.end());
        EXPECT_EQ(run.signatures, (std::vector<std::string>{"bad " + kRSA, "good " + kRSA}));
    }
}

// Another message's public-key packet to a key we hold, in front of a
// passphrase message: the session key it opens is refused, and the
// handler's passphrase opens the data. A handler that declines ends the run
// with a status that says nothing was opened.
TEST_F(PacketSkipTest, RefusedPublicKeySessionKeyLeavesThePassphrase)
{
    const Bytes plain = robust("plain.txt");
    const Bytes message = robust("decoy-sym.gpg");
    {
        Outcome run;
        run.answers = {"pw"};
        decode(run, message, qelOptionTargetKeyDB(ctx, secret_));
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.outputs.size(), 1u);
        EXPECT_TRUE(run.outputs[0] == plain);
        EXPECT_EQ(run.passphraseEvents, 1);
    }
    {
        SCOPED_TRACE("declined");
        Outcome run;
        decode(run, message, qelOptionTargetKeyDB(ctx, secret_));
        EXPECT_EQ(run.status, QELError_NothingDecrypted);
        EXPECT_EQ(run.passphraseEvents, 1);
        for (const Bytes &out : run.outputs)
            EXPECT_TRUE(out.empty());
    }
    {
        SCOPED_TRACE("declined, no key database");
        Outcome run;
        decode(run, message);
        EXPECT_EQ(run.status, QELError_NothingDecrypted);
        EXPECT_EQ(run.passphraseEvents, 1);
    }
}

// gpg --throw-keyids to seven recipients whose protected secret keys we
// hold: every key may be any packet's, yet each is one unlock.
TEST_F(PacketSkipTest, HiddenRecipientsOpenWithinTheUnlockBudget)
{
    QELKeyDB *keys = openOwned(robust("anon-keys.gpg"));
    ASSERT_NE(keys, nullptr);
    Outcome run;
    decode(run, robust("anon-seven.gpg"), qelOptionTargetKeyDB(ctx, keys), qelOptionPassphrase(ctx, "pw"));
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.outputs.size(), 1u);
    EXPECT_TRUE(run.outputs[0] == robust("plain.txt"));
}

TEST_F(PacketSkipTest, MarkersAreSkippedWhateverTheirBody)
{
    const Bytes plain = robust("plain.txt");
    for (const char *body : {"xyz", "empty", "long"}) {
        for (const char *message : {"sym", "signed"}) {
            SCOPED_TRACE(std::string(body) + " " + message);
            const bool sym = std::string(message) == "sym";
            Outcome run;
            decode(run, robust(std::string("marker-") + body + "-" + message + ".gpg"),
                   qelOptionTargetKeyDB(ctx, secret_), qelOptionPassphrase(ctx, "pw"));
            EXPECT_EQ(run.status, 0);
            ASSERT_EQ(run.outputs.size(), 1u);
            EXPECT_TRUE(run.outputs[0] == plain);
            EXPECT_EQ(run.signatures, sym ? std::vector<std::string>{} : std::vector<std::string>{"good " + kRSA});
        }
    }
}

} // namespace
