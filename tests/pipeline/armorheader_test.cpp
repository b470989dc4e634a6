// Armor header lines: read to any length, as GnuPG writes a caller's
// comment (data/armorheader/make_fixtures.sh), with only the whole header
// block bounded; and a caller's Comment and Version text written only when it
// reads back, here and in GnuPG, refused when it could end the header block
// or pass for an armor line.
#include "qelArmorCodecInternal.h"
#include "qelCipherTestUtil.h"
#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelEvent.h"
#include "qelClientKeyDB.h"
#include "qelKeyDB.h"
#include "qelMemory.h"
#include "qelTestTextFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ciphertest::Bytes;

const auto *const gEnv = qeltest::addHomeEnvironment("qelarmorheader", qeltest::HomeEnvironment::SDK::Up);

const std::string kHeaderData = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/armorheader/";
Bytes headerFixture(const std::string &name) { return qeltest::readFile(kHeaderData + name); }

class ArmorHeaderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qelContextNew(QELSDKVersion, &ctx), QELError_NoErr); }
    void TearDown() override { EXPECT_EQ(qelContextFree(ctx), QELError_NoErr); }

    // The content of an armored message, opened with "pw" when encrypted.
    QELStatus decode(const Bytes &armored, Bytes &out)
    {
        void *buffer = nullptr;
        std::uint64_t size = 0;
        const QELStatus s =
            qelDecode(ctx, qelOptionInputBuffer(ctx, armored.data(), armored.size()), qelOptionPassphrase(ctx, "pw"),
                      qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size), qelOptionLastOption(ctx));
        out.assign(static_cast<const char *>(buffer), buffer != nullptr ? size : 0);
        if (buffer != nullptr) {
            EXPECT_EQ(qelMemFree(buffer), 0);
        }
        return s;
    }

    // Text encrypted with "pw", armored with the given header texts; the
    // status, the armor in `out`, and whether any output was handed over.
    QELStatus encode(const Bytes &text, const char *comment, const char *version, Bytes &out, bool *handedOver)
    {
        void *buffer = nullptr;
        std::uint64_t size = 0;
        const QELStatus s = qelEncode(
            ctx, qelOptionInputBuffer(ctx, text.data(), text.size()),
            qelOptionConventionalEncrypt(ctx, qelOptionPassphrase(ctx, "pw"), qelOptionLastOption(ctx)),
            qelOptionArmorOutput(ctx, 1), comment != nullptr ? qelOptionCommentString(ctx, comment) : qelOptionNull(ctx),
            version != nullptr ? qelOptionVersionString(ctx, version) : qelOptionNull(ctx),
            qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size), qelOptionLastOption(ctx));
        *handedOver = buffer != nullptr;
        out.assign(static_cast<const char *>(buffer), buffer != nullptr ? size : 0);
        if (buffer != nullptr) {
            EXPECT_EQ(qelMemFree(buffer), 0);
        }
        return s;
    }

    QELContext *ctx = nullptr;
};

// gpg's 500-character Comment line is one header line; the message under it
// opens as gpg's own dearmoring says.
TEST_F(ArmorHeaderTest, GnuPGLongCommentLineReads)
{
    const Bytes text = headerFixture("text.txt");
    for (const char *name : {"comment500-stored", "comment500-symmetric"}) {
        SCOPED_TRACE(name);
        const Bytes armored = headerFixture(std::string(name) + ".asc");
        const std::size_t lineEnd = armored.find('\n', armored.find("\nComment: ") + 1);
        ASSERT_EQ(lineEnd - armored.find("\nComment: "), 1 + 9 + 500);
        Bytes out;
        EXPECT_EQ(decode(armored, out), 0);
        EXPECT_TRUE(out == text) << out;
        // The header block as a whole is what is bounded: many long lines
        // within the bound read, one line past it is refused.
        const std::size_t bodyStart = armored.find("\n\n") + 1;
        std::string many;
        while (many.size() + 700 < QELArmorHeaderBlockMax - 600)
            many += "Comment: " + std::string(690, 'c') + "\n";
        EXPECT_EQ(decode(armored.substr(0, bodyStart) + many + armored.substr(bodyStart), out), 0);
        EXPECT_TRUE(out == text);
        const std::string huge = "Comment: " + std::string(QELArmorHeaderBlockMax, 'c') + "\n";
        EXPECT_EQ(decode(armored.substr(0, bodyStart) + huge + armored.substr(bodyStart), out),
                  QELError_IncompleteArmor);
    }
}

// gpg's clear-signed text of odd octets (a CR alone before a line that looks
// like the signature's BEGIN line among them) is one good signature here, and
// comes out as gpg signed it, its lines ending in LF.
TEST_F(ArmorHeaderTest, GnuPGClearSignedOddOctetsVerify)
{
    QELKeyDB *keys = nullptr;
    const Bytes key = headerFixture("public.asc");
    ASSERT_EQ(qelImportKeys(ctx, &keys, qelOptionInputBuffer(ctx, key.data(), key.size()), qelOptionLastOption(ctx)),
              0);
    const Bytes message = headerFixture("clearsigned-odd.asc");
    struct Seen {
        std::vector<std::string> verdicts;
        void *buffer = nullptr;
        std::uint64_t size = 0;
    } seen;
    const auto onEvent = [](QELContext *context, QELEvent *event, void *user) -> std::int32_t {
        auto &s = *static_cast<Seen *>(user);
        if (event->kind == QELEvent_Output && s.buffer == nullptr)
            event->reply->options = qelOptionOutputAllocatedBuffer(context, &s.buffer, 1 << 20, &s.size);
        if (event->kind == QELEvent_Signature)
            s.verdicts.push_back(event->data.signature.key != nullptr && event->data.signature.checked &&
                                         event->data.signature.verified
                                     ? "good"
                                     : "not good");
        return 0;
    };
    EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                        qelOptionTargetKeyDB(ctx, keys), qelOptionEventHandler(ctx, onEvent, &seen),
                        qelOptionLastOption(ctx)),
              0);
    EXPECT_EQ(seen.verdicts, std::vector<std::string>{"good"});
    EXPECT_TRUE(Bytes(static_cast<const char *>(seen.buffer), seen.buffer != nullptr ? seen.size : 0) ==
                qeltest::clearTextAsRead(headerFixture("odd.txt")));
    if (seen.buffer != nullptr) {
        EXPECT_EQ(qelMemFree(seen.buffer), 0);
    }
    EXPECT_EQ(qelKeyDBRelease(keys), 0);
}

// Header text that could end the block or pass for an armor line is refused
// and nothing is written; any other text, however long, reads back here and
// in GnuPG.
TEST_F(ArmorHeaderTest, CommentAndVersionTextReadBackOrAreRefused)
{
    const Bytes text = "header text test\n";
    const std::string longest(QELArmorHeaderValueMax, 'v');
    const char *const refused[] = {
        "line\nbreak",
        "carriage\rreturn",
        "crlf\r\n",
        "\n-----BEGIN PGP MESSAGE-----",
        "-----BEGIN PGP MESSAGE-----",
        "inject -----BEGIN PGP SIGNATURE----- here",
        "five ----- dashes",
        "bell \x07",
        "delete \x7f",
    };
    for (const char *bad : refused) {
        for (const bool asComment : {true, false}) {
            SCOPED_TRACE(std::string(asComment ? "Comment " : "Version ") + bad);
            Bytes out;
            bool handedOver = true;
            EXPECT_EQ(encode(text, asComment ? bad : nullptr, asComment ? nullptr : bad, out, &handedOver),
                      QELError_BadParams);
            EXPECT_FALSE(handedOver);
        }
    }
    Bytes out;
    bool handedOver = true;
    EXPECT_EQ(encode(text, (longest + "v").c_str(), nullptr, out, &handedOver), QELError_BadParams);
    EXPECT_FALSE(handedOver);

    ciphertest::Gpg gpg;
    const std::string accepted[] = {std::string(500, 'x'), "tabs\tand UTF-8 \xc3\xa9 -- ----", longest};
    for (const std::string &good : accepted) {
        SCOPED_TRACE(good.substr(0, 40));
        ASSERT_EQ(encode(text, good.c_str(), good.c_str(), out, &handedOver), 0);
        EXPECT_NE(out.find("\nComment: " + good + "\n"), std::string::npos);
        EXPECT_NE(out.find("\nVersion: " + good + "\n"), std::string::npos);
        Bytes back;
        EXPECT_EQ(decode(out, back), 0);
        EXPECT_TRUE(back == text);
        gpg.put("msg.asc", out);
        EXPECT_EQ(gpg.run("--passphrase pw -o " + gpg.file("out") + " --decrypt " + gpg.file("msg.asc")), 0)
            << gpg.errors();
        EXPECT_TRUE(gpg.get("out") == text);
    }
}

} // namespace
