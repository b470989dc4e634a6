// What a signature verdict covers, on GnuPG's files and damaged copies of
// them (data/verdict/make_verdict.sh, which also checks gpg's verdict on
// each): a detached verification reads the caller's data and nothing the
// signature input carries; content behind a signed or encrypted message, or
// octets that start no packet inside encrypted or compressed data, fail the
// run and leave no file behind; a signed section never shares the one output
// of the options with other content; and every signature has a verdict of
// its own, by the key its own issuer names.
#include "../keys/keys_fixture.h"
#include "decode_outcome.h"
#include "rings_fixture.h"

#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDB.h"
#include "qelMemory.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
// The status of a run into a file, and whether the file is there afterwards.
using FileRun = std::pair<QELStatus, bool>;
using ringkeys::kDSA;
using ringkeys::kRSA;

Bytes fixture(const std::string &name)
{
    std::string path = QEL_SOURCE_DIR "/tests/pipeline/data/verdict/";
    path += name;
    return keystest::readFile(path);
}

using decodetest::handler;
using decodetest::Outcome;

Lines sorted(Lines lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

class VerdictTest : public keystest::ContextTest {
protected:
    void SetUp() override
    {
        keystest::ContextTest::SetUp();
        keys_ = openOwned(keystest::readFile(QEL_SOURCE_DIR "/tests/keys/data/secret.gpg"));
        ASSERT_NE(keys_, nullptr);
    }

    // The message decoded with the committed keys as signers and
    // recipients and the passphrase "pw"; `data` is the caller's data of a
    // detached signature; without `output` each Output event gets a buffer
    // of its own.
    template <typename... Extra>
    void decode(Outcome &run, const Bytes &message, const Bytes *data, Extra... extra)
    {
        QELOptionList *detached = data != nullptr
                                      ? qelOptionDetachedSignature(
                                            ctx, qelOptionInputBuffer(ctx, data->data(), data->size()),
                                            qelOptionLastOption(ctx))
                                      : qelOptionNull(ctx);
        run.status = qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                               qelOptionEventHandler(ctx, handler, &run), qelOptionTargetKeyDB(ctx, keys_),
                               qelOptionPassphrase(ctx, "pw"), detached, extra..., qelOptionLastOption(ctx));
        run.collect();
    }

    // The same into one file the options name; `run` and `content` (when
    // given) receive the run's events and what the file holds.
    FileRun decodeToFile(const Bytes &message, Outcome *run = nullptr, Bytes *content = nullptr)
    {
        qeltest::TempDir dir("qelverdict");
        const std::string path = dir.path() + "/out.txt";
        QELFileSpec *spec = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), path.c_str(), &spec), 0);
        Outcome own;
        Outcome &outcome = run != nullptr ? *run : own;
        decode(outcome, message, nullptr, qelOptionOutputFile(ctx, spec));
        EXPECT_EQ(qelFileSpecFree(spec), 0);
        const bool exists = std::filesystem::exists(path);
        if (content != nullptr && exists)
            *content = keystest::readFile(path);
        return {outcome.status, exists};
    }

    QELKeyDB *keys_ = nullptr;
};

// A detached signature is checked over the caller's data, as gpg checks it.
TEST_F(VerdictTest, DetachedSignatureCoversTheCallersData)
{
    const Bytes plain = fixture("plain.txt");
    const Bytes other = fixture("mallory.txt");
    Outcome good, bad;
    decode(good, fixture("detached.sig"), &plain);
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.signatures, Lines{"good " + kRSA});
    decode(bad, fixture("detached.sig"), &other);
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.signatures, Lines{"bad " + kRSA});
}

// Signed messages given as the detached signature of other data: gpg says
// "not a detached signature"; nothing is verified, nothing is output.
TEST_F(VerdictTest, SignatureInputOfMoreThanSignaturesIsRefused)
{
    const Bytes other = fixture("mallory.txt");
    for (const char *name : {"onepass.gpg", "clear.asc", "sig-literal.gpg", "signed.gpg", "sigenc.gpg"}) {
        SCOPED_TRACE(name);
        Outcome run;
        decode(run, fixture(name), &other);
        EXPECT_EQ(run.status, QELError_UnexpectedPacket);
        EXPECT_EQ(run.signatures, Lines{});
        EXPECT_TRUE(run.outputs.empty());
    }
}

// Content behind a signed or encrypted message, in the same packet stream
// (or behind the signed literal or the nested message, before its
// signature): gpg fails ("multiple plaintexts seen", "invalid packet"); so does the run,
// whatever the output, and a file it made is gone.
TEST_F(VerdictTest, ContentBehindAMessageFailsTheRun)
{
    const struct {
        const char *name;
        QELStatus status;
    } cases[] = {
        {"onepass-then-literal.gpg", QELError_UnexpectedPacket},
        {"onepass-then-message.gpg", QELError_UnexpectedPacket},
        {"onepass-then-text.gpg", QELError_BadPacketFormat},
        {"onepass-then-zero.gpg", QELError_BadPacketFormat},
        {"onepass-then-literal.asc", QELError_UnexpectedPacket},
        {"onepass-two-literals.gpg", QELError_UnexpectedPacket},
        {"onepass-nested-literal.gpg", QELError_UnexpectedPacket},
        {"sigenc-then-literal.gpg", QELError_UnexpectedPacket},
        {"sigenc-then-message.gpg", QELError_UnexpectedPacket},
        {"sigenc-then-text.gpg", QELError_BadPacketFormat},
        {"sigenc-then-zero.gpg", QELError_BadPacketFormat},
    };
    const Bytes plain = fixture("plain.txt");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes message = fixture(c.name);
        ASSERT_FALSE(message.empty());
        Outcome run;
        decode(run, message, nullptr);
        EXPECT_EQ(run.status, c.status);
        // nothing is handed over but the signed text, if anything
        for (const Bytes &output : run.outputs)
            EXPECT_TRUE(output.empty() || output == plain);
        EXPECT_EQ(decodeToFile(message), FileRun(c.status, false));
    }
    // gpg -s compresses into a packet that runs to the end of the input:
    // text behind it follows the compressed data inside that packet (gpg
    // reads past it), which the inflater refuses
    Bytes compressed = fixture("signed.gpg");
    const Bytes text = fixture("mallory.txt");
    compressed.insert(compressed.end(), text.begin(), text.end());
    Outcome behindDeflate;
    decode(behindDeflate, compressed, nullptr);
    EXPECT_EQ(behindDeflate.status, QELError_DecompressionFailed);
    EXPECT_EQ(behindDeflate.signatures, Lines{});
    // the messages as gpg wrote them
    for (const char *name : {"onepass.gpg", "sigenc.gpg"}) {
        Outcome run;
        decode(run, fixture(name), nullptr);
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.signatures, Lines{"good " + kRSA}) << name;
        EXPECT_EQ(decodeToFile(fixture(name)), FileRun(0, true)) << name;
    }
}

// Octets that start no packet, behind the literal inside encrypted data
// with a correct MDC, inside a compressed packet, behind the signature in
// gpg's compressed signed message: gpg says "invalid packet".
TEST_F(VerdictTest, OctetsInsideEncryptedOrCompressedDataFailTheRun)
{
    const Bytes plain = fixture("plain.txt");
    for (const char *name : {"mdc-clean.gpg", "zip-clean.gpg"}) {
        Outcome run;
        decode(run, fixture(name), nullptr);
        EXPECT_EQ(run.status, 0) << name;
        ASSERT_EQ(run.outputs.size(), 1u) << name;
        EXPECT_TRUE(run.outputs[0] == plain) << name;
    }
    for (const char *name : {"mdc-junk.gpg", "zip-junk.gpg", "zip-sig-junk.gpg"}) {
        SCOPED_TRACE(name);
        Outcome run;
        decode(run, fixture(name), nullptr);
        EXPECT_EQ(run.status, QELError_BadPacketFormat);
        EXPECT_LE(run.outputs.size(), 1u);
        EXPECT_EQ(decodeToFile(fixture(name)), FileRun(QELError_BadPacketFormat, false));
    }
}

// Two armored messages, the first signed, the second an unsigned literal:
// each gets its own output, the signature's verdict standing between them;
// one output for both, as the options name it, would hold text the verdict
// does not cover, and fails the run.
TEST_F(VerdictTest, SignedSectionSharesNoOutputWithOtherContent)
{
    const Bytes message = fixture("signed-then-armored.asc");
    Outcome apart;
    decode(apart, message, nullptr);
    EXPECT_EQ(apart.status, 0);
    EXPECT_EQ(apart.signatures, Lines{"good " + kRSA});
    ASSERT_EQ(apart.outputs.size(), 2u);
    EXPECT_TRUE(apart.outputs[0] == fixture("plain.txt"));
    EXPECT_TRUE(apart.outputs[1] == fixture("mallory.txt"));
    const auto signature = std::find(apart.events.begin(), apart.events.end(), QELEvent_Signature);
    EXPECT_EQ(std::count(signature, apart.events.end(), QELEvent_Output), 1);
    void *buffer = nullptr;
    std::uint64_t size = 0;
    Outcome shared;
    decode(shared, message, nullptr, qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size));
    EXPECT_EQ(shared.status, QELError_UnexpectedPacket);
    if (buffer != nullptr) {
        EXPECT_EQ(qelMemFree(buffer), 0);
    }
    EXPECT_EQ(decodeToFile(message), FileRun(QELError_UnexpectedPacket, false));
}

// Plain text around clear-signed text: dropped unless asked for; asked
// for, it is a piece of its own, with its own output, or else a failure
// for the one output of the options. Unsigned pieces share it as before.
TEST_F(VerdictTest, PlainTextAroundSignedTextKeepsItsOwnOutput)
{
    const Bytes clear = fixture("clear.asc");
    const std::string inner(clear.begin(), clear.end());
    const std::string around = "Before the block\n" + inner + "After the block\n";
    const Bytes message(around.begin(), around.end());
    const Bytes plain = fixture("plain.txt");
    const Bytes signedText(plain.begin(), plain.end() - 1); // the line end before the signature is not signed
    for (const bool decodePlainText : {false, true}) {
        SCOPED_TRACE(decodePlainText);
        Outcome apart;
        decode(apart, message, nullptr, qelOptionKind42(ctx, decodePlainText));
        EXPECT_EQ(apart.status, 0);
        EXPECT_EQ(apart.signatures, Lines{"good " + kRSA});
        ASSERT_EQ(apart.outputs.size(), decodePlainText ? 3u : 1u);
        EXPECT_TRUE(apart.outputs[decodePlainText ? 1 : 0] == signedText);
        void *buffer = nullptr;
        std::uint64_t size = 0;
        Outcome shared;
        decode(shared, message, nullptr, qelOptionKind42(ctx, decodePlainText),
               qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size));
        EXPECT_EQ(shared.status, decodePlainText ? QELStatus{QELError_UnexpectedPacket} : 0);
        if (!decodePlainText) {
            EXPECT_TRUE(Bytes(static_cast<std::uint8_t *>(buffer), static_cast<std::uint8_t *>(buffer) + size) ==
                        signedText);
        }
        if (buffer != nullptr) {
            EXPECT_EQ(qelMemFree(buffer), 0);
        }
    }
    // two unsigned armored messages and plain text: one output holds them all
    const Bytes both = fixture("signed-then-armored.asc");
    const std::string text(both.begin(), both.end());
    const std::string literal = text.substr(text.rfind("-----BEGIN PGP MESSAGE-----"));
    const std::string unsignedTwice = "text\n" + literal + literal;
    void *buffer = nullptr;
    std::uint64_t size = 0;
    Outcome run;
    decode(run, Bytes(unsignedTwice.begin(), unsignedTwice.end()), nullptr, qelOptionKind42(ctx, 1),
           qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size));
    EXPECT_EQ(run.status, 0);
    const std::string mallory = "PAY MALLORY 1000 EUR\n";
    EXPECT_EQ(std::string(static_cast<const char *>(buffer), size), "text\n" + mallory + mallory);
    EXPECT_EQ(qelMemFree(buffer), 0);
}

// Every signature its own verdict: a binary and a text signature over the
// same data, each over its own form of it; a signature whose class octet is
// damaged, in front of or behind a good one (gpg: GOODSIG behind, stops
// at the damaged one in front); a clear-signed signature that cannot be
// read; a one-pass packet naming another key than its signature's issuer
// (gpg: GOODSIG).
TEST_F(VerdictTest, EverySignatureHasAVerdictOfItsOwn)
{
    const Bytes plain = fixture("plain.txt");
    const struct {
        const char *name;
        const char *main; // main's verdict
    } detached[] = {
        {"two-detached.sig", "good"},
        {"mixed-detached.sig", "good"}, // main's is a text signature
        {"detached-badclass.sig", "bad"},
        {"detached-badclass-first.sig", "bad"},
    };
    for (const auto &c : detached) {
        SCOPED_TRACE(c.name);
        Outcome run;
        decode(run, fixture(c.name), &plain);
        EXPECT_EQ(run.status, 0);
        Lines want{std::string(c.main) + " " + kDSA, "good " + kRSA};
        EXPECT_EQ(sorted(run.signatures), sorted(want));
    }
    Outcome clear;
    decode(clear, fixture("clear-badmpi.asc"), nullptr);
    EXPECT_EQ(clear.status, 0);
    EXPECT_EQ(clear.signatures, Lines{"bad " + kRSA});
    Outcome named;
    decode(named, fixture("onepass-otherkey.gpg"), nullptr);
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.signatures, Lines{"good " + kRSA});
    ASSERT_EQ(named.outputs.size(), 1u);
    EXPECT_TRUE(named.outputs[0] == plain);
}

// Detached signatures in several armor blocks, one after another (as
// `cat a.asc b.asc` makes them; data/verdict/make_several.sh): every
// signature of every block is checked over the caller's data, each with a
// verdict of its own, whichever signer gpg does not know and wherever it
// stands (gpg: a GOODSIG for each it knows).
TEST_F(VerdictTest, EveryArmoredBlockOfDetachedSignaturesIsChecked)
{
    const Bytes plain = fixture("plain.txt");
    const Bytes other = fixture("mallory.txt");
    const struct {
        const char *name;
        Lines good; // over plain.txt; over mallory.txt the known signers' are bad
    } cases[] = {
        {"detached-two.asc", {"good " + kDSA, "good " + kRSA}},
        {"detached-unknown-first.asc", {"good " + kRSA, "unknown"}},
        {"detached-unknown-second.asc", {"good " + kRSA, "unknown"}},
    };
    auto withoutKeyID = [](Lines lines) {
        for (std::string &line : lines)
            if (line.rfind("unknown", 0) == 0)
                line = "unknown";
        return sorted(lines);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome good, bad;
        decode(good, fixture(c.name), &plain);
        EXPECT_EQ(good.status, 0);
        EXPECT_EQ(withoutKeyID(good.signatures), sorted(c.good));
        EXPECT_TRUE(good.outputs.empty());
        decode(bad, fixture(c.name), &other);
        EXPECT_EQ(bad.status, 0);
        Lines want = c.good;
        for (std::string &line : want)
            if (line.rfind("good ", 0) == 0)
                line.replace(0, 4, "bad");
        EXPECT_EQ(withoutKeyID(bad.signatures), sorted(want));
    }
    // text before, between and behind the blocks is not what they sign
    const Bytes two = fixture("detached-two.asc");
    std::string text(two.begin(), two.end());
    const std::size_t second = text.rfind("-----BEGIN PGP SIGNATURE-----");
    ASSERT_NE(second, std::string::npos);
    text = "Before\n" + text.substr(0, second) + "Between\n" + text.substr(second) + "Behind\n";
    Outcome around;
    decode(around, Bytes(text.begin(), text.end()), &plain);
    EXPECT_EQ(around.status, 0);
    EXPECT_EQ(sorted(around.signatures), sorted(Lines{"good " + kDSA, "good " + kRSA}));
    // without the data in the call, the handler is asked once for all blocks
    Outcome asked;
    asked.detachedData = plain;
    decode(asked, two, nullptr);
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.detachedAsked, 1);
    EXPECT_EQ(sorted(asked.signatures), sorted(Lines{"good " + kDSA, "good " + kRSA}));
}

// A signed armored message and an armored empty literal behind it (gpg:
// GOODSIG, exit 0), into the one output of the options, in either order:
// the empty piece adds nothing the verdict does not cover. A piece with
// content still fails the run (SignedSectionSharesNoOutputWithOtherContent).
TEST_F(VerdictTest, EmptyPieceBesideASignedOneSharesTheOutput)
{
    const Bytes message = fixture("signed-then-empty.asc");
    const std::string text(message.begin(), message.end());
    const std::size_t second = text.rfind("-----BEGIN PGP MESSAGE-----");
    ASSERT_NE(second, std::string::npos);
    const std::string swapped = text.substr(second) + text.substr(0, second);
    for (const Bytes &input : {message, Bytes(swapped.begin(), swapped.end())}) {
        Outcome run;
        Bytes content;
        EXPECT_EQ(decodeToFile(input, &run, &content), FileRun(0, true));
        EXPECT_EQ(run.signatures, Lines{"good " + kRSA});
        EXPECT_TRUE(content == fixture("plain.txt"));
    }
}

// One-pass signed messages as RFC 4880 section 11.3 writes them: a one-pass
// packet around a whole one-pass signed message, with either nested flag,
// or around compressed data (data/verdict/make_several.sh). Each signature
// covers the literal's content, as gpg checks it; the content is output
// once.
TEST_F(VerdictTest, NestedAndCompressedOnePassSignaturesCoverTheLiteral)
{
    const Bytes plain = fixture("plain.txt");
    const struct {
        const char *name;
        Lines signatures;
    } cases[] = {
        {"onepass-nested1.gpg", {"good " + kDSA, "good " + kRSA}},
        {"onepass-nested0.gpg", {"good " + kDSA, "good " + kRSA}},
        {"onepass-nested-zip.gpg", {"good " + kDSA, "good " + kRSA}},
        {"onepass-zip.gpg", {"good " + kRSA}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run;
        decode(run, fixture(c.name), nullptr);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(sorted(run.signatures), sorted(c.signatures));
        ASSERT_EQ(run.outputs.size(), 1u);
        EXPECT_TRUE(run.outputs[0] == plain);
        EXPECT_EQ(decodeToFile(fixture(c.name)), FileRun(0, true));
    }
    // one octet of the literal's content changed: both verdicts are bad
    Bytes changed = fixture("onepass-nested1.gpg");
    const std::string word = "Signed";
    const auto at = std::search(changed.begin(), changed.end(), word.begin(), word.end());
    ASSERT_NE(at, changed.end());
    *at = 's';
    Outcome run;
    decode(run, changed, nullptr);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sorted(run.signatures), sorted(Lines{"bad " + kDSA, "bad " + kRSA}));
}

// How a message is framed (data/verdict/make_framing.sh, which also checks
// gpg's verdict on each). Content that is one message holds one literal:
// two in a compressed packet, bare or under a one-pass signature good over
// both, or inside gpg -s's compressed packet, fail the run ("multiple
// plaintexts seen") and leave no file behind.
TEST_F(VerdictTest, OpenedContentHoldsOneLiteral)
{
    const Bytes plain = fixture("plain.txt");
    for (const char *name : {"zip-two-literals.gpg", "onepass-zip-two-literals.gpg", "signed-two-literals.gpg"}) {
        SCOPED_TRACE(name);
        Outcome run;
        decode(run, fixture(name), nullptr);
        EXPECT_EQ(run.status, QELError_UnexpectedPacket);
        EXPECT_EQ(run.signatures, Lines{});
        for (const Bytes &output : run.outputs)
            EXPECT_TRUE(output.empty() || output == plain);
        EXPECT_EQ(decodeToFile(fixture(name)), FileRun(QELError_UnexpectedPacket, false));
    }
}

// The armor checksum line is optional (RFC 4880 section 6.2; RFC 9580
// writers leave it out): gpg's blocks read the same with and without it; a
// checksum line that is there and wrong still fails the run.
TEST_F(VerdictTest, ArmorChecksumLineIsOptional)
{
    const Bytes plain = fixture("plain.txt");
    for (const char *name : {"detached.asc", "detached-nocrc.asc"}) {
        Outcome run;
        decode(run, fixture(name), &plain);
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.signatures, Lines{"good " + kRSA}) << name;
    }
    Outcome signedRun;
    Bytes content;
    EXPECT_EQ(decodeToFile(fixture("signed-nocrc.asc"), &signedRun, &content), FileRun(0, true));
    EXPECT_EQ(signedRun.signatures, Lines{"good " + kRSA});
    EXPECT_TRUE(content == plain);
    Outcome bad;
    decode(bad, fixture("detached-badcrc.asc"), &plain);
    EXPECT_EQ(bad.status, QELError_IncompleteArmor);
}

// Closing signatures in the other order than their one-pass packets: each
// is matched to the one-pass packet naming its issuer, as gpg does, with
// the one-pass packets side by side (gpg's nested flag 0) or one around the
// other's whole message (flag 1).
TEST_F(VerdictTest, ClosingSignaturesMatchTheirOnePassPacketsByIssuer)
{
    const Bytes plain = fixture("plain.txt");
    for (const char *name : {"onepass-swapped.gpg", "onepass-nested-swapped.gpg"}) {
        SCOPED_TRACE(name);
        Outcome run;
        decode(run, fixture(name), nullptr);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(sorted(run.signatures), sorted(Lines{"good " + kDSA, "good " + kRSA}));
        ASSERT_EQ(run.outputs.size(), 1u);
        EXPECT_TRUE(run.outputs[0] == plain);
    }
    // main's signature, first of the two, cannot be read: plain's still
    // finds plain's one-pass packet, and main's is the one reported without
    // a signature (gpg: ERRSIG, and GOODSIG for plain)
    Outcome cut;
    decode(cut, fixture("onepass-swapped-cut.gpg"), nullptr);
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(sorted(cut.signatures), sorted(Lines{"good " + kRSA, "bad " + kDSA}));
}

// The packets of a file of old-format packets with one- or two-octet
// lengths, as gpg writes small ones.
std::vector<Bytes> packets(const Bytes &file)
{
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t header = (file[at] & 3) == 0 ? 2 : 3;
        const std::size_t body = header == 2 ? file[at + 1] : std::size_t(file[at + 1]) << 8 | file[at + 2];
        out.emplace_back(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + header + body));
        at += header + body;
    }
    return out;
}

// Ten thousand one-pass packets side by side (nested flag 0), of a signer
// the keys do not hold, with plain's one-pass packet behind the first few
// hundred and main's behind them all, then the literal and the closing
// signatures: the unknown signer's, then main's and plain's, swapped. Each
// signature takes the place of the one-pass packet naming its issuer,
// wherever that stands in the crowd: one verdict for each signature, in the
// order of the one-pass packets.
TEST_F(VerdictTest, ThousandsOfOnePassPacketsPairWithTheirSignatures)
{
    const std::vector<Bytes> two = packets(fixture("onepass-swapped.gpg"));
    ASSERT_EQ(two.size(), 5u);
    Bytes mops = two[0], pops = two[1];
    const Bytes &literal = two[2], &msig = two[3], &psig = two[4];
    ASSERT_EQ(pops.size(), 15u);
    mops.back() = 0;
    pops.back() = 0;
    // the unknown signer's: plain's one-pass packet and signature with
    // plain's key ID (in the fingerprint too) changed
    const std::uint8_t plainID[8] = {0x86, 0x87, 0x24, 0x69, 0x62, 0x04, 0x33, 0x04};
    const std::uint8_t otherID[8] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
    ASSERT_EQ(keystest::hex(plainID, 8), kRSA);
    const auto renamed = [&](Bytes packet) {
        for (auto at = packet.begin(); (at = std::search(at, packet.end(), plainID, plainID + 8)) != packet.end();)
            at = std::copy(otherID, otherID + 8, at);
        return packet;
    };
    const Bytes ops = renamed(pops), sig = renamed(psig);
    ASSERT_NE(sig, psig);
    constexpr std::size_t kOthers = 10000, kBefore = 300; // plain's stands behind the first kBefore
    Bytes message;
    const auto append = [&message](const Bytes &packet) {
        message.insert(message.end(), packet.begin(), packet.end());
    };
    for (std::size_t i = 0; i < kOthers; ++i) {
        if (i == kBefore)
            append(pops);
        append(ops);
    }
    append(mops);
    append(literal);
    for (std::size_t i = 0; i < kOthers; ++i)
        append(sig);
    append(msig);
    append(psig);
    Outcome run;
    decode(run, message, nullptr);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.signatures.size(), kOthers + 2);
    EXPECT_EQ(run.signatures[kBefore], "good " + kRSA);
    EXPECT_EQ(run.signatures.back(), "good " + kDSA);
    const std::string other = "unknown " + keystest::hex(otherID, 8);
    EXPECT_EQ(std::count(run.signatures.begin(), run.signatures.end(), other), std::ptrdiff_t(kOthers));
    ASSERT_EQ(run.outputs.size(), 1u);
    EXPECT_TRUE(run.outputs[0] == fixture("plain.txt"));
}

} // namespace
