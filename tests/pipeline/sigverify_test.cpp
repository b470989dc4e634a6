// Signature verdicts as GnuPG gives them, on files GnuPG made (see
// data/sigverify/make_fixtures.sh): several signatures over the same data,
// detached or one-pass, are each checked over that data; clear-signed text
// with trailing white space and dash-escaped lines verifies; a good
// signature by a key that has since expired or been revoked is good, with the
// key's state beside it.
#include "../keys/keys_fixture.h"

#include "qelAnnotationReaderInternal.h"
#include "qelCipherTestUtil.h"
#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeySig.h"
#include "qelMemory.h"
#include "qelMessageParserInternal.h"
#include "qelPipeTestModule.h"
#include "qelRandomPoolInternal.h"
#include "qelSettingsInternal.h"
#include "qelSigItemInternal.h"
#include "qelSignaturePacketInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const auto *const gEnv = qeltest::addHomeEnvironment("qelsigverify", qeltest::HomeEnvironment::SDK::Up);

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/sigverify/" + name);
}

std::string textFixture(const std::string &name)
{
    const Bytes bytes = fixture(name);
    return std::string(bytes.begin(), bytes.end());
}

using Lines = std::vector<std::string>;

// The packets followed by a binary literal packet holding the data (no
// name, no date).
Bytes withLiteral(Bytes packets, const Bytes &data)
{
    const std::size_t length = data.size() + 6;
    const std::uint8_t header[] = {0xCB, 0xFF, std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                   std::uint8_t(length >> 8), std::uint8_t(length), 'b', 0, 0, 0, 0, 0};
    packets.insert(packets.end(), std::begin(header), std::end(header));
    packets.insert(packets.end(), data.begin(), data.end());
    return packets;
}

// The signers of the fixtures, by the key ID of the key that signed.
const std::string kAlice = "274064E75DA3762D";
const std::string kBob = "E3050130B00B5354";
const std::string kExpired = "2F541EBE54007AF8";
const std::string kExpiredSubkey = "8A3DA994A542ABFE";
const std::string kRevoked = "74ECF5588F693DD1";
const std::string kRevokedSubkey = "1671B7C279818FF7";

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

// Decodes the message with the keys as signers; the detached data, when
// given, comes from a buffer.
Outcome decode(QELContext *ctx, QELKeyDB *keys, const Bytes &message, const Bytes *detached = nullptr)
{
    Outcome run;
    QELOptionList *data =
        detached != nullptr
            ? qelOptionDetachedSignature(ctx, qelOptionInputBuffer(ctx, detached->data(), detached->size()),
                                         qelOptionLastOption(ctx))
            : qelOptionNull(ctx);
    run.status = qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                           qelOptionEventHandler(ctx, handler, &run), qelOptionTargetKeyDB(ctx, keys), data,
                           qelOptionLastOption(ctx));
    if (run.buffer != nullptr) {
        run.output.assign(static_cast<const char *>(run.buffer), run.size);
        static_cast<void>(qelMemFree(run.buffer));
        run.buffer = nullptr;
    }
    return run;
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

    Outcome decode(const Bytes &message, const Bytes *detached = nullptr)
    {
        return ::decode(ctx, keys_, message, detached);
    }

    QELKeyDB *keys_ = nullptr;
};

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
    Bytes message = withLiteral(fixture("two-detached.sig"), fixture("plain.bin"));
    Outcome run = decode(message);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.signatures, (Lines{"good " + kAlice, "good " + kBob}));
    message[message.size() - 10] ^= 1;
    EXPECT_EQ(decode(message).signatures, (Lines{"bad " + kAlice, "bad " + kBob}));
}

// The parser fed one byte at a time, with the job's side reduced to the
// digests: whether the signatures that follow one another are detached or
// sign a literal is known only from the packet after the last of them.
struct StreamJob {
    QELContext *context = nullptr;
    Bytes detached;
    std::vector<std::string> verdicts; // "good" or "bad" by the digest's two octets the signature states
    pipetest::Record output;
};

void streamReport(void *, QELStatus, std::int32_t, std::int32_t, const void *) {}
std::int32_t streamReply(void *, std::int32_t scope, std::int32_t)
{
    return scope == QELAnnotation_BeginLiteral ? QELAnnotation_ReplyProcess : QELAnnotation_ReplyRecurse;
}
QELStatus streamOpen(void *data, QELPipeModule **slot, std::int32_t, const char *)
{
    auto *job = static_cast<StreamJob *>(data);
    qelPipeDestroy(*slot);
    *slot = pipetest::makeRecorder(job->context, &job->output);
    return 0;
}
QELStatus streamDetached(void *data, QELPipeModule *chain)
{
    auto *job = static_cast<StreamJob *>(data);
    for (std::uint8_t b : job->detached)
        if (QELStatus s = qelPipeWriteAll(chain, &b, 1); s != 0)
            return s;
    return qelPipeExpectBytes(chain, 0);
}
QELStatus streamSignature(void *data, const QELSigItem *signature, const std::uint8_t *digest)
{
    qel::packet::SigView view;
    static_cast<void>(qel::packet::sigViewOfBody({qelSigItemBytes(signature), std::size_t(signature->length)}, &view));
    EXPECT_EQ(view.digestPrefix.size(), 2u);
    const auto prefix = view.digestPrefix;
    static_cast<StreamJob *>(data)->verdicts.push_back(
        digest != nullptr && prefix.size() == 2 && prefix[0] == digest[0] && prefix[1] == digest[1] ? "good"
                                                                                                     : "bad");
    return 0;
}
QELStatus streamDecrypt(void *, QELSessionKeyItem *, QELStatus (*)(void *, const std::uint8_t *, std::uint64_t), void *)
{
    return QELAnnotation_ReplyDiscard;
}
QELStatus streamObserve(void *, const void *, std::int32_t, const void *, std::uint64_t) { return 0; }

const QELDecodeCallbacks kStreamCallbacks{streamReport, streamReply,   streamOpen,   streamDetached,
                                          streamSignature, streamDecrypt, streamObserve};

std::vector<std::string> streamBytes(QELContext *ctx, const Bytes &message, const Bytes &detached)
{
    QELSettings *settings = nullptr;
    EXPECT_EQ(qelSettingsCreate(ctx, &settings), 0);
    StreamJob job;
    job.context = ctx;
    job.detached = detached;
    QELPipeModule *head = nullptr;
    EXPECT_NE(qelAnnotationReaderCreate(ctx, &head, settings, &kStreamCallbacks, &job), nullptr);
    EXPECT_NE(qelMessageParserCreate(ctx, &head, settings, &kStreamCallbacks, &job), nullptr);
    QELStatus status = 0;
    for (std::size_t at = 0; status == 0 && at < message.size(); ++at)
        status = qelPipeWriteAll(head, message.data() + at, 1);
    if (status == 0)
        status = qelPipeExpectBytes(head, 0);
    EXPECT_EQ(status, 0);
    qelPipeDestroy(head);
    qelSettingsFree(settings);
    return job.verdicts;
}

TEST_F(SigVerifyTest, TwoSignaturesByteByByte)
{
    const Bytes data = fixture("plain.bin");
    const Bytes signatures = fixture("two-detached.sig");
    EXPECT_EQ(streamBytes(ctx, signatures, data), (Lines{"good", "good"}));
    EXPECT_EQ(streamBytes(ctx, withLiteral(signatures, data), Bytes()), (Lines{"good", "good"}));
}

// gpg -s -u A -u B: two one-pass signatures nested around one literal.
TEST_F(SigVerifyTest, TwoSignersOnePass)
{
    Outcome run = decode(fixture("two-onepass.gpg"));
    EXPECT_EQ(run.status, 0);
    Lines got = run.signatures;
    std::sort(got.begin(), got.end());
    Lines both{"good " + kAlice, "good " + kBob};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(got, both);
}

// A good signature by a key or signing subkey that expired, or was revoked,
// after it signed is good; the key's state comes with it, as gpg's
// EXPKEYSIG and REVKEYSIG.
TEST_F(SigVerifyTest, KeyStateBesideAGoodSignature)
{
    const Bytes data = fixture("plain.bin");
    EXPECT_EQ(decode(fixture("by-expired-key.gpg")).signatures, Lines{"good " + kExpired + " expired"});
    EXPECT_EQ(decode(fixture("by-expired-subkey.gpg")).signatures, Lines{"good " + kExpiredSubkey + " expired"});
    EXPECT_EQ(decode(fixture("by-expired-subkey.sig"), &data).signatures,
              Lines{"good " + kExpiredSubkey + " expired"});
    EXPECT_EQ(decode(fixture("by-revoked-key.gpg")).signatures, Lines{"good " + kRevoked + " revoked"});
    EXPECT_EQ(decode(fixture("by-revoked-subkey.gpg")).signatures, Lines{"good " + kRevokedSubkey + " revoked"});
    // the state never makes a bad signature good
    Bytes altered = data;
    altered[100] ^= 1;
    EXPECT_EQ(decode(fixture("by-expired-subkey.sig"), &altered).signatures,
              Lines{"bad " + kExpiredSubkey + " expired"});
}

constexpr char kMakerPass[] = "sig make pass phrase"; // the secret keys of tests/keys/data/sigmake-secret.gpg
constexpr char kMaker[] = "9496DA9D226A5F3B";         // RSA

class ClearSignTest : public keystest::ContextTest {
protected:
    void SetUp() override
    {
        keystest::ContextTest::SetUp();
        qelRandomPoolSetSeeded(); // signing needs random numbers, not a wait for entropy
        makers_ = openOwned(keystest::readFile(keystest::dataPath("sigmake-secret.gpg")));
        ASSERT_NE(makers_, nullptr);
        maker_ = keystest::keyOrSubKeyByID(makers_, kMaker);
        ASSERT_NE(maker_, nullptr);
    }

    // The text clear-signed by the RSA maker key.
    std::string clearSign(const Bytes &text)
    {
        void *buffer = nullptr;
        std::uint64_t size = 0;
        EXPECT_EQ(qelEncode(ctx, qelOptionInputBuffer(ctx, text.data(), text.size()),
                            qelOptionSignWithKey(ctx, maker_, qelOptionPassphrase(ctx, kMakerPass),
                                                 qelOptionLastOption(ctx)),
                            qelOptionClearSign(ctx, 1), qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size),
                            qelOptionLastOption(ctx)),
                  0);
        std::string out(static_cast<const char *>(buffer), buffer != nullptr ? size : 0);
        if (buffer != nullptr) {
            EXPECT_EQ(qelMemFree(buffer), 0);
        }
        return out;
    }

    QELKeyDB *makers_ = nullptr;
    QELKeyObject *maker_ = nullptr;
};

// The parts of a clear-signed message, read as RFC 4880 section 7 says
// whatever its armor label: the signed text (dash escapes undone, the line
// end before the signature left out) and the signature's packets.
struct ClearSigned {
    std::string text;
    std::string signature;
};

std::string base64Decode(const std::string &in)
{
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        const std::size_t v = kDigits.find(c);
        if (v == std::string::npos)
            continue;
        bits = (bits << 6) | std::uint32_t(v);
        if ((count += 6) >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}

ClearSigned cutClearSigned(const std::string &message)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < message.size();) {
        const std::size_t end = std::min(message.find('\n', at), message.size());
        lines.push_back(message.substr(at, end - at));
        at = end + 1;
    }
    ClearSigned out;
    std::size_t i = 0;
    while (i < lines.size() && lines[i].find("SIGNED MESSAGE-----") == std::string::npos)
        ++i;
    while (++i < lines.size() && !lines[i].empty()) {
    } // the armor headers
    bool first = true;
    for (++i; i < lines.size() && lines[i].rfind("-----BEGIN ", 0) != 0; ++i, first = false)
        out.text += (first ? "" : "\n") + (lines[i].rfind("- ", 0) == 0 ? lines[i].substr(2) : lines[i]);
    while (++i < lines.size() && !lines[i].empty()) {
    } // the signature's armor headers
    std::string radix;
    for (++i; i < lines.size() && !lines[i].empty() && lines[i][0] != '=' && lines[i][0] != '-'; ++i)
        radix += lines[i];
    out.signature = base64Decode(radix);
    return out;
}

// RFC 4880 section 7.1: spaces and tabs at the end of each line are not
// signed.
std::string withoutTrailingWhiteSpace(const std::string &text)
{
    std::string out;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        line.erase(line.find_last_not_of(" \t") + 1);
        out += line + (end < text.size() ? "\n" : "");
        at = end + 1;
    }
    return out;
}

// Armor as RFC 4880 labels it ("BEGIN PGP ..."), which peers need to read
// our armored files and we need to read theirs.
bool rfcArmorLabels(QELContext *ctx)
{
    void *buffer = nullptr;
    std::uint64_t size = 0;
    const std::string data = "x";
    const QELStatus s = qelEncode(ctx, qelOptionInputBuffer(ctx, data.data(), data.size()),
                                  qelOptionArmorOutput(ctx, 1),
                                  qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 16, &size),
                                  qelOptionLastOption(ctx));
    const std::string out(static_cast<const char *>(buffer), buffer != nullptr ? size : 0);
    if (buffer != nullptr)
        static_cast<void>(qelMemFree(buffer));
    return s == 0 && out.rfind("-----BEGIN PGP ", 0) == 0;
}

// Our clear-signed text keeps its trailing white space and dash-escapes its
// lines, and its signature is over the text without the trailing spaces and
// tabs: GnuPG finds it good over the text cut out as RFC 4880 section 7.1
// says (gpg does not strip white space from the data of a detached text
// signature, so this checks exactly what we hashed).
TEST_F(ClearSignTest, GnuPGVerifiesOurSignatureOverTheCanonicalText)
{
    ciphertest::Gpg gpg;
    ASSERT_EQ(gpg.run("--passphrase '' --import " + keystest::dataPath("sigmake-secret.gpg")), 0) << gpg.errors();
    const std::string text = textFixture("plain.txt");
    const std::string message = clearSign(Bytes(text.begin(), text.end()));
    for (const char *line : {"\nTrailing spaces   \n", "\nTrailing tabs\t\t\nMixed \t \n- - dash line\n",
                             "\n- -----BEGIN not armor\n- From here\n"})
        EXPECT_NE(message.find(line), std::string::npos) << line;
    const ClearSigned cut = cutClearSigned(message);
    ASSERT_FALSE(cut.signature.empty()) << message;
    // the text as written, its last line end given to the armor
    EXPECT_EQ(cut.text.substr(0, text.size() - 1), text.substr(0, text.size() - 1));
    gpg.put("sig", cut.signature);
    for (const bool stripped : {true, false}) {
        gpg.put("data", stripped ? withoutTrailingWhiteSpace(cut.text) : cut.text);
        gpg.run("--status-fd 1 --verify " + gpg.file("sig") + " " + gpg.file("data"));
        const std::string status = gpg.get("gpg.out");
        EXPECT_NE(status.find(std::string(stripped ? "[GNUPG:] GOODSIG " : "[GNUPG:] BADSIG ") + kMaker),
                  std::string::npos)
            << status << gpg.errors();
    }
}

// Our clear-signed text reads back good; white space added at or taken from
// a line's end does not change what was signed, a letter does.
TEST_F(ClearSignTest, WeVerifyOurClearSignedText)
{
    const std::string text = textFixture("plain.txt");
    const std::string message = clearSign(Bytes(text.begin(), text.end()));
    auto changed = [&](const std::string &from, const std::string &to) {
        std::string m = message;
        const std::size_t at = m.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? m : m.replace(at, from.size(), to);
    };
    const struct {
        const char *what;
        std::string message;
        std::string verdict;
    } cases[] = {
        {"as written", message, "good " + std::string(kMaker)},
        {"tab added", changed("Line one\n", "Line one\t\n"), "good " + std::string(kMaker)},
        {"spaces dropped", changed("Trailing spaces   \n", "Trailing spaces\n"), "good " + std::string(kMaker)},
        {"tabs turned to spaces", changed("tabs\t\t\n", "tabs  \n"), "good " + std::string(kMaker)},
        {"letter changed", changed("From here", "From there"), "bad " + std::string(kMaker)},
        {"tab inside the line", changed("Mixed \t", "Mi\txed \t"), "bad " + std::string(kMaker)},
    };
    for (const auto &c : cases) {
        const Outcome run = decode(ctx, makers_, Bytes(c.message.begin(), c.message.end()));
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.signatures, Lines{c.verdict}) << c.what;
    }
}

// gpg --verify of our clear-signed file as it is, and our verdict on gpg's
// clear-signed text with trailing white space and dash-escaped lines. Both
// need the armor labels of RFC 4880, which peers read and write.
TEST_F(ClearSignTest, ClearSignedBothWaysWithGnuPG)
{
    if (!rfcArmorLabels(ctx))
        GTEST_SKIP() << "the armor does not carry RFC 4880's labels yet";
    ciphertest::Gpg gpg;
    ASSERT_EQ(gpg.run("--passphrase '' --import " + keystest::dataPath("sigmake-secret.gpg")), 0) << gpg.errors();
    const std::string text = textFixture("plain.txt");
    gpg.put("msg", clearSign(Bytes(text.begin(), text.end())));
    gpg.run("--status-fd 1 --verify " + gpg.file("msg"));
    EXPECT_NE(gpg.get("gpg.out").find(std::string("[GNUPG:] GOODSIG ") + kMaker), std::string::npos)
        << gpg.get("gpg.out") << gpg.errors();

    QELKeyDB *keys = openOwned(fixture("keys.gpg"));
    ASSERT_NE(keys, nullptr);
    const Bytes theirs = fixture("clear-ws.asc");
    const Outcome run = decode(ctx, keys, theirs);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.signatures, Lines{"good " + kAlice});
    EXPECT_NE(run.output.find("Trailing tabs\t\t\nMixed \t \n- dash line\n-----BEGIN not armor\nFrom here\n"),
              std::string::npos)
        << run.output;
    std::string tampered(theirs.begin(), theirs.end());
    tampered.replace(tampered.find("From here"), 9, "From there");
    EXPECT_EQ(decode(ctx, keys, Bytes(tampered.begin(), tampered.end())).signatures, Lines{"bad " + kAlice});
    // two signers of one clear-signed text
    EXPECT_EQ(decode(ctx, keys, fixture("clear-two.asc")).signatures, (Lines{"good " + kAlice, "good " + kBob}));
}

} // namespace
