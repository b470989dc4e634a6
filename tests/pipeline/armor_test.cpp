// ASCII armor: the codecs against Python's base64 and a bitwise CRC-24, the
// writer's exact text, the parser's line machine and message assembly, the
// PEM decoder, and armor exchanged with GnuPG in both directions.
#include "qelArmorCodecInternal.h"
#include "qelArmorParserInternal.h"
#include "qelArmorWriterInternal.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContextInternal.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelMemory.h"
#include "qelPemDecoderInternal.h"
#include "qelPipeTestModule.h"
#include "qelRandomContextInternal.h"
#include "qelSettingsInternal.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

const auto *const gEnv = qeltest::addHomeEnvironment("qelarmor", qeltest::HomeEnvironment::SDK::Up);

using Bytes = std::string;
const std::uint8_t *u8(const Bytes &b) { return reinterpret_cast<const std::uint8_t *>(b.data()); }

Bytes randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes out(n, '\0');
    for (auto &c : out)
        c = static_cast<char>(rng() & 0xFF);
    return out;
}

std::string runCommand(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// CRC-24 exactly as RFC 4880 section 6.1 writes it, bit by bit.
std::uint32_t rfcCrc24(const Bytes &data)
{
    std::uint32_t crc = 0xB704CEu;
    for (unsigned char c : data) {
        crc ^= static_cast<std::uint32_t>(c) << 16;
        for (int i = 0; i < 8; i++) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFBu;
        }
    }
    return crc & 0xFFFFFFu;
}

Bytes encode(const Bytes &data)
{
    Bytes out(4 * ((data.size() + 2) / 3), '\0');
    out.resize(qelBase64Encode(u8(data), data.size(), out.data()));
    return out;
}

// Counts what goes through the FIFOs of its class, so a test can see that a
// module keeps what it holds in the class the caller chose.
std::uint64_t gClassBytes = 0;
QELFifoDescriptor countingClass()
{
    QELFifoDescriptor d = *qelByteFifoDescriptor();
    d.name = "Counting Fifo";
    d.write = [](QELFifo *fifo, const void *bytes, std::uint64_t n, QELStatus *status) {
        gClassBytes += n;
        return qelByteFifoDescriptor()->write(fifo, bytes, n, status);
    };
    return d;
}

class ArmorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qelContextNew(QELSDKVersion, &context_), QELError_NoErr);
        ASSERT_EQ(qelSettingsCreate(context_, &settings_), QELError_NoErr);
        // The line machine's own output: decoded bytes without a message
        // parser behind them.
        qelArmorParserSeams().messageParser = nullptr;
    }
    void TearDown() override
    {
        qelArmorParserSeams().messageParser = savedParser_;
        qelSettingsFree(settings_);
        EXPECT_EQ(qelContextFree(context_), QELError_NoErr);
    }

    struct Written {
        Bytes text;
        std::vector<std::string> ops;
        QELStatus status = 0;
    };

    // Runs data through a writer of the given kind into a recorder.
    Written armor(const Bytes &data, std::int32_t kind = QELArmorKind_Auto, std::uint64_t lines = 0,
                  std::int32_t version = 4, bool announce = false, std::int32_t pemCode = 0,
                  std::size_t piece = 4096)
    {
        pipetest::Record rec;
        QELPipeModule *head = nullptr;
        QELPipeModule **slot = qelArmorWriterCreate(context_, &head, nullptr, settings_, version,
                                                    qelByteFifoDescriptor(), nullptr, lines, kind, nullptr, 0);
        EXPECT_NE(slot, nullptr);
        Written w;
        if (slot == nullptr)
            return w;
        *slot = pipetest::makeRecorder(context_, &rec);
        if (pemCode != 0)
            w.status = qelPipeAnnotate(head, nullptr, pemCode, nullptr, 0);
        if (announce && w.status == 0)
            w.status = qelPipeExpectBytes(head, data.size());
        for (std::size_t at = 0; w.status == 0 && at < data.size(); at += piece)
            w.status = qelPipeWriteAll(head, u8(data) + at, std::min(piece, data.size() - at));
        if (w.status == 0)
            w.status = qelPipeExpectBytes(head, 0);
        qelPipeDestroy(head);
        w.text = rec.bytes;
        w.ops = pipetest::framing(rec.ops);
        return w;
    }

    struct ParseResult {
        Bytes out;
        std::vector<std::int32_t> codes;
        QELStatus status = 0;
        bool refused = false; // the downstream refused a write once
    };

    // Runs text through the armor parser (pass-through in place of the
    // message parser) in pieces of `piece` bytes.
    // `setting` (an annotation code) is sent with the value 1 first; with
    // `failAt`, the downstream refuses its writes once, after that many bytes,
    // and the input goes on from what the parser took.
    ParseResult parse(const Bytes &text, std::size_t piece = 1 << 20, const QELFifoDescriptor *kind = nullptr,
                 std::int32_t setting = 0, std::uint64_t failAt = ~std::uint64_t{0})
    {
        pipetest::Record rec;
        QELPipeModule *head = nullptr;
        QELPipeModule **slot = qelArmorParserCreate(context_, &head, settings_,
                                                    kind != nullptr ? kind : qelByteFifoDescriptor(), nullptr, nullptr);
        EXPECT_NE(slot, nullptr);
        ParseResult p;
        if (slot == nullptr)
            return p;
        *slot = pipetest::makeRecorder(context_, &rec);
        std::uint8_t one = 1;
        if (setting != 0) {
            EXPECT_EQ(qelPipeAnnotate(head, nullptr, setting, &one, 1), 0);
        }
        if (failAt != ~std::uint64_t{0}) {
            rec.failWrite = QELError_WriteFailed;
            rec.failAfterBytes = failAt;
        }
        const auto refusedOnce = [&](QELStatus status) {
            if (status == 0 || rec.failWrite == 0)
                return false;
            rec.failWrite = 0;
            p.refused = true;
            return true;
        };
        for (std::size_t at = 0; p.status == 0 && at < text.size();) {
            std::uint64_t taken = 0;
            const QELStatus status = qelPipeWriteAll(head, u8(text) + at, std::min(piece, text.size() - at), &taken);
            at += taken;
            if (!refusedOnce(status))
                p.status = status;
        }
        if (p.status == 0 && refusedOnce(p.status = qelPipeExpectBytes(head, 0)))
            p.status = qelPipeExpectBytes(head, 0);
        qelPipeDestroy(head);
        p.out = rec.bytes;
        p.codes = rec.annotations;
        return p;
    }

    QELContext *context_ = nullptr;
    QELSettings *settings_ = nullptr;
    decltype(QELArmorParserSeams::messageParser) savedParser_ = qelArmorParserSeams().messageParser;
};

bool has(const std::vector<std::int32_t> &codes, std::int32_t code)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// ---- codecs ----------------------------------------------------------------

TEST_F(ArmorTest, Base64AndCrcMatchPythonAndRfcAtEveryLength)
{
    qeltest::TempDir dir("qelb64");
    std::vector<Bytes> inputs;
    Bytes all;
    for (std::size_t n = 0; n <= 200; ++n)
        inputs.push_back(randomBytes(n, static_cast<unsigned>(n)));
    inputs.push_back(randomBytes(3 << 20, 7));
    for (const auto &b : inputs)
        all += b;
    qeltest::writeFile(dir / "in", all);
    std::string lengths;
    for (const auto &b : inputs)
        lengths += std::to_string(b.size()) + " ";
    const std::string script = "import base64,sys\n"
                               "d=open(sys.argv[1],'rb').read();o=0\n"
                               "for n in map(int,sys.argv[2].split()):\n"
                               "  sys.stdout.write(base64.b64encode(d[o:o+n]).decode()+'\\n');o+=n\n";
    qeltest::writeFile(dir / "b64.py", script);
    const std::string py = runCommand("python3 " + (dir / "b64.py") + " " + (dir / "in") + " '" + lengths + "'");
    if (py.empty())
        GTEST_SKIP() << "python3 not available";
    std::size_t pos = 0;
    for (const auto &b : inputs) {
        const std::size_t end = py.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string expected = py.substr(pos, end - pos);
        pos = end + 1;
        ASSERT_EQ(encode(b), expected) << "length " << b.size();
        std::vector<std::uint8_t> back(b.size() + 3);
        ASSERT_EQ(qelBase64DecodeRun(expected.data(), back.data(), expected.size()),
                  static_cast<std::int64_t>(b.size()));
        ASSERT_EQ(Bytes(reinterpret_cast<char *>(back.data()), b.size()), b);
        ASSERT_EQ(qelArmorCrc24(QELArmorCrc24Init, u8(b), b.size()), rfcCrc24(b)) << "length " << b.size();
    }
}

TEST_F(ArmorTest, DecodeRunRefusesMalformedTextAndTakesQuotedPadding)
{
    std::uint8_t out[16];
    EXPECT_EQ(qelBase64DecodeRun("QQ==", out, 4), 1);
    EXPECT_EQ(qelBase64DecodeRun("QQ=3D=3D", out, 8), 1);
    EXPECT_EQ(qelBase64DecodeRun("QUI=3D", out, 6), 2);
    EXPECT_EQ(qelBase64DecodeRun("QUJD", out, 4), 3);
    for (const char *bad : {"QQ=", "Q===", "QU*D", "QUJDQ", "QQ==QUJD", "QQ=x"})
        EXPECT_EQ(qelBase64DecodeRun(bad, out, std::strlen(bad)), -1) << bad;
    EXPECT_EQ(qelBase64DecodeQuad("QU*D", out), 2);
}

// ---- writer ----------------------------------------------------------------

TEST_F(ArmorTest, WriterLinesPaddingAndEmptyCrc)
{
    const Bytes data = randomBytes(49, 1);
    const Written w = armor(data, QELArmorKind_Message);
    ASSERT_EQ(w.status, 0);
    const std::string expect = "-----BEGIN PGP MESSAGE-----\nVersion: " + std::string(QELArmorDefaultVersionText) +
                               "\n\n" + encode(data.substr(0, 48)) + "\n" + encode(data.substr(48)) + "\n=";
    ASSERT_EQ(w.text.substr(0, expect.size()), expect);
    EXPECT_EQ(encode(data.substr(48)).size(), 4u);
    const Written empty = armor("", QELArmorKind_Message);
    EXPECT_NE(empty.text.find("\n\n=twTO\n-----END PGP MESSAGE-----\n"), std::string::npos) << empty.text;
}

TEST_F(ArmorTest, WriterLabelsFromFirstByte)
{
    // The header lines of RFC 4880 section 6.2, BEGIN and END alike.
    const struct {
        Written written;
        const char *label;
    } rows[] = {
        {armor(Bytes("\x99\x01", 2)), "PGP PUBLIC KEY BLOCK"},
        {armor(Bytes("\xc5\x01", 2)), "PGP PRIVATE KEY BLOCK"},
        {armor(Bytes("\xa3\x01", 2)), "PGP MESSAGE"},
        {armor("x", QELArmorKind_Signature), "PGP SIGNATURE"},
        {armor("x", QELArmorKind_Message), "PGP MESSAGE"},
        {armor("x", QELArmorKind_MimeSignature), "PGP SIGNATURE"},
    };
    for (const auto &row : rows) {
        const std::string &text = row.written.text;
        EXPECT_EQ(text.rfind("-----BEGIN " + std::string(row.label) + "-----\n", 0), 0u) << text;
        EXPECT_NE(text.find("\n-----END " + std::string(row.label) + "-----\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("QEL"), text.find("QELsdk")) << text; // only in the Version header
    }
}

TEST_F(ArmorTest, WriterPartsNumberedByVersion)
{
    struct Row {
        std::size_t bytes;
        std::int32_t version;
        std::vector<std::string> begins, ends;
    };
    const Row rows[] = {
        {100, 4, {", PART 01-----", ", PART 02-----", ", PART 03/03-----"}, {", PART 01-----", ", PART 02-----", ", PART 03/03-----"}},
        {96, 4, {", PART 01-----", ", PART 02-----"}, {", PART 01-----", ", PART 02/02-----"}},
        {100, 3, {", PART 01/03-----", ", PART 02/03-----", ", PART 03/03-----"}, {", PART 01/03-----", ", PART 02/03-----", ", PART 03/03-----"}},
        {20, 4, {"-----"}, {"-----"}},
    };
    for (const auto &row : rows) {
        const Bytes data = randomBytes(row.bytes, 3);
        const Written w = armor(data, QELArmorKind_Message, 1, row.version, row.version < 4);
        ASSERT_EQ(w.status, 0);
        std::size_t at = 0;
        for (std::size_t i = 0; i < row.begins.size(); ++i) {
            const std::string b = "-----BEGIN PGP MESSAGE" + row.begins[i];
            const std::string e = "-----END PGP MESSAGE" + row.ends[i];
            at = w.text.find(b, at);
            ASSERT_NE(at, std::string::npos) << b << "\n" << w.text << row.bytes << " v" << row.version;
            at = w.text.find(e, at);
            ASSERT_NE(at, std::string::npos) << e << "\n" << w.text;
        }
        // Part annotations: one begin per part, an end between parts.
        EXPECT_EQ(std::count(w.ops.begin(), w.ops.end(), "A1600"), static_cast<long>(row.begins.size()));
        EXPECT_EQ(std::count(w.ops.begin(), w.ops.end(), "A1601"), static_cast<long>(row.begins.size() - 1));
        // And the parser puts the parts back together.
        const ParseResult p = parse(w.text);
        EXPECT_EQ(p.status, 0) << row.bytes << " v" << row.version;
        EXPECT_EQ(p.out, data) << row.bytes << " v" << row.version;
    }
}

TEST_F(ArmorTest, WriterPemBlocks)
{
    const Bytes data = randomBytes(100, 4);
    const Written w = armor(data, QELArmorKind_Auto, 0, 4, false, QELAnnotation_PemCertificate);
    ASSERT_EQ(w.status, 0);
    EXPECT_EQ(w.text, "-----BEGIN CERTIFICATE-----\n" + encode(data.substr(0, 48)) + "\n" + encode(data.substr(48, 48)) +
                          "\n" + encode(data.substr(96)) + "\n-----END CERTIFICATE-----\n");
    std::uint8_t *out = nullptr;
    std::uint64_t n = 0;
    ASSERT_EQ(qelArmorDecodePem(context_, w.text.data(), w.text.size(), &out, &n), 0);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(out), n), data);
    EXPECT_EQ(qelMemFree(out), 0);
    const Written key = armor(data, QELArmorKind_Auto, 0, 4, false, QELAnnotation_PemPrivateKey);
    EXPECT_EQ(key.text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

TEST_F(ArmorTest, ClearSignedTextIsDashEscaped)
{
    struct Row {
        std::vector<Bytes> pieces;
        Bytes expect;
    };
    const Row rows[] = {
        {{"-dash\nFrom me\nFromage\nplain\n"}, "- -dash\n- From me\nFromage\nplain\n"},
        {{"Fro", "m x\r\n", "-y\r"}, "- From x\r\n- -y\r"},
        // A CR alone ends no line: what follows it is not escaped.
        {{"a\r-b\r", "From c\n"}, "a\r-b\rFrom c\n"},
        {{"Fr"}, "Fr"},
    };
    for (const auto &row : rows) {
        pipetest::Record rec;
        QELPipeModule *head = nullptr;
        QELPipeModule **slot = qelArmorWriterCreate(context_, &head, nullptr, settings_, 4, qelByteFifoDescriptor(),
                                                    nullptr, 0, QELArmorKind_ClearSignedText, nullptr, 0);
        ASSERT_NE(slot, nullptr);
        *slot = pipetest::makeRecorder(context_, &rec);
        for (const auto &piece : row.pieces)
            ASSERT_EQ(qelPipeWriteAll(head, u8(piece), piece.size()), 0);
        ASSERT_EQ(qelPipeExpectBytes(head, 0), 0);
        qelPipeDestroy(head);
        EXPECT_EQ(rec.bytes, "-----BEGIN PGP SIGNED MESSAGE-----\n\n" + row.expect);
    }
}

// The multipart/signed header of RFC 3156: its protocol, and micalg naming
// each hash "pgp-" and its text name in lower case (MD5 when none is given;
// several in one quoted list).
TEST_F(ArmorTest, MimeSignedHeaderNamesTheProtocolAndHashes)
{
    QELRandomContext *random = qelRandomX917CreateZeroSeed(context_);
    ASSERT_NE(random, nullptr);
    const std::vector<std::uint8_t> sha1And256 = {2, 8}, sha512 = {10}, none;
    const struct {
        const std::vector<std::uint8_t> &ids;
        const char *micalg;
    } rows[] = {{sha512, "micalg=pgp-sha512\n\n"}, {sha1And256, "micalg=\"pgp-sha1,pgp-sha256\"\n\n"},
                {none, "micalg=pgp-md5\n\n"}};
    for (const auto &row : rows) {
        pipetest::Record signing, rec;
        QELPipeModule *head = pipetest::makeRecorder(context_, &signing);
        QELPipeModule *signatureHead = nullptr;
        QELPipeModule **out = qelArmorMimeSignedCreate(&head, &signatureHead, settings_, qelByteFifoDescriptor(), random,
                                                       4, row.ids.empty() ? nullptr : row.ids.data(),
                                                       static_cast<std::uint32_t>(row.ids.size()));
        ASSERT_NE(out, nullptr);
        *out = pipetest::makeRecorder(context_, &rec);
        ASSERT_EQ(qelPipeWriteAll(head, u8(Bytes("text\n")), 5), 0);
        ASSERT_EQ(qelPipeExpectBytes(head, 0), 0);
        ASSERT_EQ(qelPipeWriteAll(signatureHead, u8(Bytes("sig")), 3), 0);
        ASSERT_EQ(qelPipeExpectBytes(signatureHead, 0), 0);
        qelPipeDestroy(signatureHead);
        qelPipeDestroy(head);
        const std::string &mail = rec.bytes;
        ASSERT_EQ(mail.rfind("Content-Type: multipart/signed;\n boundary=\"", 0), 0u) << mail;
        EXPECT_NE(mail.find("\";\n protocol=\"application/pgp-signature\"; " + std::string(row.micalg)),
                  std::string::npos)
            << mail;
        EXPECT_NE(mail.find("\nContent-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n"),
                  std::string::npos)
            << mail;
    }
    random->destroy(random);
}

// The boundary answer goes only into the buffer the caller sized.
TEST_F(ArmorTest, MimeBoundaryAnswerStaysInsideTheBuffer)
{
    QELPipeModule *head = nullptr;
    QELArmorWriter *w = nullptr;
    QELPipeModule **slot = qelArmorWriterCreate(context_, &head, &w, settings_, 4, qelByteFifoDescriptor(), nullptr, 0,
                                                QELArmorKind_MimeEncrypted, nullptr, 0);
    ASSERT_NE(slot, nullptr);
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_QueryMimeBoundary, buffer, 2), 0);
    EXPECT_EQ(std::string(buffer, 8), "=-######");
    ASSERT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_QueryMimeBoundary, buffer, 8), 0);
    EXPECT_STREQ(buffer, "=--");
    qelPipeDestroy(head);
}

// ---- PEM decoder -------------------------------------------------------------

TEST_F(ArmorTest, PemDecoderCases)
{
    struct Row {
        const char *text;
        QELStatus status;
        Bytes out;
    };
    const Row rows[] = {
        {"  QUJD\nREVG  ", 0, "ABCDEF"},
        {"-----BEGIN X-----\nQUJD\n-----END X-----\nZZZ*", 0, "ABC"},
        {"-----BEGIN X-----", 0, ""},
        {"   ", 0, ""},
        {"-----BEGIN X-----\nQUJDQ\n", QELError_BadParams, ""},
        {"-----BEGIN X-----\nQU*D\n", QELError_BadPacketFormat, ""},
        {"QQ==", 0, "A"},
    };
    for (const auto &row : rows) {
        std::uint8_t *out = reinterpret_cast<std::uint8_t *>(1);
        std::uint64_t n = 99;
        const QELStatus s = qelArmorDecodePem(context_, row.text, std::strlen(row.text), &out, &n);
        EXPECT_EQ(s, row.status) << row.text;
        if (s == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(Bytes(reinterpret_cast<char *>(out), n), row.out) << row.text;
            EXPECT_EQ(qelMemFree(out), 0);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(n, 0u);
        }
    }
}

// ---- parser ----------------------------------------------------------------

// An armored block as RFC 4880 writes it; `word` "QEL" gives the lines
// earlier builds wrote.
std::string block(const Bytes &data, const std::string &label = "MESSAGE", const std::string &headers = "Version: x\n",
                  const std::string &eol = "\n", const std::string &suffix = "", bool crcOwnLine = true,
                  const std::string &word = "PGP")
{
    std::string s = "-----BEGIN " + word + " " + label + suffix + "-----" + eol;
    std::string h = headers;
    for (std::size_t at; (at = h.find('\n')) != std::string::npos;)
        s += h.substr(0, at) + eol, h = h.substr(at + 1);
    s += eol;
    std::string body;
    for (std::size_t i = 0; i < data.size(); i += 48)
        body += encode(data.substr(i, 48)) + eol;
    const std::uint32_t crc = rfcCrc24(data);
    const Bytes crcBytes{static_cast<char>(crc >> 16), static_cast<char>(crc >> 8), static_cast<char>(crc)};
    if (crcOwnLine || body.empty()) {
        s += body + "=" + encode(crcBytes) + eol;
    } else {
        body.erase(body.size() - eol.size());
        s += body + "=" + encode(crcBytes) + eol;
    }
    return s + "-----END " + word + " " + label + suffix + "-----" + eol;
}

TEST_F(ArmorTest, ParserTable)
{
    const Bytes data = randomBytes(150, 5);
    const Bytes b = block(data);
    struct Row {
        std::string name;
        std::string text;
        Bytes out;
        std::vector<std::int32_t> mustHave;
    };
    std::string trailing = b;
    for (std::size_t at = 0; (at = trailing.find('\n', at)) != std::string::npos; at += 3)
        trailing.replace(at, 1, " \t\n");
    std::string wrongCrc = b;
    char &crcChar = wrongCrc[wrongCrc.find("\n=") + 3];
    crcChar = crcChar == 'A' ? 'B' : 'A';
    std::string noCrc = b;
    noCrc.erase(noCrc.find("\n=") + 1, 6);
    const std::string quoted = "> " + [&] {
        std::string q = b;
        for (std::size_t at = 0; (at = q.find('\n', at)) != std::string::npos && at + 1 < q.size(); at += 3)
            q.replace(at, 1, "\n> ");
        return q;
    }();
    const Row rows[] = {
        {"lf", b, data, {QELAnnotation_BeginArmoredMessage, QELAnnotation_EndArmoredMessage}},
        {"crlf", block(data, "MESSAGE", "Version: x\n", "\r\n"), data, {QELAnnotation_EndArmoredMessage}},
        {"cr", block(data, "MESSAGE", "Version: x\n", "\r"), data, {QELAnnotation_EndArmoredMessage}},
        {"trailing whitespace", trailing, data, {QELAnnotation_EndArmoredMessage}},
        {"crc on body line", block(data, "MESSAGE", "Version: x\n", "\n", "", false), data, {}},
        {"extra headers", block(data, "MESSAGE", "Version: x\nComment: hello: there\nHash: SHA1\nCharset: utf-8\n"), data,
         {}},
        {"no headers", block(data, "MESSAGE", ""), data, {}},
        {"bad header", block(data, "MESSAGE", "Version: x\n!!bad\n"), data, {QELAnnotation_ArmorBadHeader}},
        {"wrong crc", wrongCrc, data + "-----END PGP MESSAGE-----\n", {QELAnnotation_ArmorChecksumMismatch}},
        // the checksum line is optional (RFC 4880 section 6.2)
        {"missing crc", noCrc, data, {QELAnnotation_EndArmoredMessage}},
        {"surrounded", "Hello\nthere\n" + b + "bye\n", "Hello\nthere\n" + data + "bye\n",
         {QELAnnotation_BeginPlainText, QELAnnotation_EndPlainText, QELAnnotation_BeginArmoredMessage}},
        {"quoted", quoted, data, {QELAnnotation_EndArmoredMessage}},
        {"key block", block(data, "PUBLIC KEY BLOCK"), data, {QELAnnotation_EndArmoredMessage}},
        {"private key block", block(data, "PRIVATE KEY BLOCK"), data, {QELAnnotation_EndArmoredMessage}},
        {"earlier builds' word", block(data, "MESSAGE", "Version: x\n", "\n", "", true, "QEL"), data,
         {QELAnnotation_EndArmoredMessage}},
        {"earlier builds' key block", block(data, "PUBLIC KEY BLOCK", "", "\r\n", "", true, "QEL"), data,
         {QELAnnotation_EndArmoredMessage}},
        {"another word", block(data, "MESSAGE", "Version: x\n", "\n", "", true, "XYZ"),
         block(data, "MESSAGE", "Version: x\n", "\n", "", true, "XYZ"), {QELAnnotation_BeginPlainText}},
        {"plain only", "just text\nno armor", "just text\nno armor", {QELAnnotation_BeginPlainText}},
    };
    for (const auto &row : rows) {
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1}, std::size_t{7}}) {
            const ParseResult p = parse(row.text, piece);
            EXPECT_EQ(p.status, 0) << row.name;
            EXPECT_EQ(p.out, row.out) << row.name << " piece " << piece;
            for (std::int32_t code : row.mustHave)
                EXPECT_TRUE(has(p.codes, code)) << row.name << " lacks " << std::hex << code;
        }
    }
}

std::vector<std::string> parts(const Bytes &data, std::size_t partBytes, const std::string &id)
{
    std::vector<std::string> out;
    const std::size_t total = (data.size() + partBytes - 1) / partBytes;
    char suffix[64];
    for (std::size_t i = 0; i < total; ++i) {
        std::snprintf(suffix, sizeof suffix, ", PART %02zu/%02zu", i + 1, total);
        out.push_back(block(data.substr(i * partBytes, partBytes), "MESSAGE",
                            id.empty() ? "Version: x\n" : "Version: x\nMessageID: " + id + "\n", "\n", suffix));
    }
    return out;
}

TEST_F(ArmorTest, MultiPartInAndOutOfOrder)
{
    const Bytes data = randomBytes(500, 6);
    const auto p = parts(data, 120, "abc");
    ASSERT_EQ(p.size(), 5u);
    const std::vector<std::vector<int>> orders = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}, {1, 2, 3, 4, 0}};
    for (const auto &order : orders) {
        std::string text = "before\n";
        for (int i : order)
            text += p[static_cast<std::size_t>(i)] + "between\n";
        const ParseResult r = parse(text);
        EXPECT_EQ(r.status, 0);
        // The message comes out whole where part 1 stood; text before it
        // first, the text after it in order behind it.
        const std::size_t firstPos = static_cast<std::size_t>(std::find(order.begin(), order.end(), 0) - order.begin());
        std::string expect = "before\n";
        for (std::size_t k = 0; k < firstPos; ++k)
            expect += "between\n";
        // Text lines after part 1 are held until the message ends.
        expect += data;
        for (std::size_t k = firstPos; k < order.size(); ++k)
            expect += "between\n";
        EXPECT_EQ(r.out, expect);
    }
    // A missing part leaves the message incomplete.
    const ParseResult r = parse(p[0] + p[1]);
    EXPECT_EQ(r.status, QELError_IncompleteArmor);
}

TEST_F(ArmorTest, TwoInterleavedMultiPartMessages)
{
    const Bytes a = randomBytes(300, 8), b = randomBytes(260, 9);
    const auto pa = parts(a, 100, "first"), pb = parts(b, 100, "second");
    const std::string text = pb[1] + pa[0] + pb[0] + pa[2] + pb[2] + pa[1];
    const ParseResult r = parse(text, 13);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, a + b);
    EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), QELAnnotation_BeginArmoredMessage), 2);
}

TEST_F(ArmorTest, ClearSignedTextAndSignatureBlock)
{
    const Bytes sig = randomBytes(70, 10);
    for (const std::string word : {"PGP", "QEL"}) {
        const std::string text = "-----BEGIN " + word + " SIGNED MESSAGE-----\nHash: SHA1\n\n- -dash line\nplain\n- From x\n" +
                                 block(sig, "SIGNATURE", "Version: x\n", "\n", "", true, word);
        const ParseResult r = parse(text);
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "-dash line\nplain\nFrom x" + sig) << word;
        EXPECT_TRUE(has(r.codes, QELAnnotation_BeginClearSigned)) << word;
        EXPECT_TRUE(has(r.codes, QELAnnotation_EndClearSigned)) << word;
        // quoted, a clear-signed message is plain text
        const ParseResult quoted = parse("> " + text.substr(0, text.find('\n') + 1));
        EXPECT_FALSE(has(quoted.codes, QELAnnotation_BeginClearSigned)) << word;
    }
}

// A multipart/signed mail is read as one when its protocol is RFC 3156's
// (in any case, as MIME allows) or the one earlier builds wrote; any other
// protocol leaves it plain text with an ordinary armored block.
TEST_F(ArmorTest, MimeSignedProtocolsAreRead)
{
    const std::string sig = "signature bytes";
    const auto mail = [&](const std::string &contentType) {
        return contentType + "\n boundary=\"b0und\"\n\npreamble\n--b0und\nContent-Type: text/plain\n\nbody\n--b0und\n"
                             "Content-Type: application/pgp-signature\n\n" +
               block(sig, "SIGNATURE") + "\n--b0und--\nafter\n";
    };
    const struct {
        std::string contentType;
        bool mime;
    } rows[] = {
        {"Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\";", true},
        {"content-type: multipart/signed; Protocol=\"Application/PGP-Signature\"; micalg=pgp-sha1;", true},
        {"Content-Type: multipart/signed; micalg=qel-md5; protocol=\"application/qel-signature\";", true},
        {"Content-Type: multipart/signed; micalg=sha-256; protocol=\"application/pkcs7-signature\";", false},
    };
    for (const auto &row : rows) {
        const std::string text = mail(row.contentType);
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{3}}) {
            const ParseResult r = parse(text, piece);
            EXPECT_EQ(r.status, 0) << row.contentType;
            EXPECT_EQ(has(r.codes, QELAnnotation_BeginClearSigned), row.mime) << row.contentType;
            EXPECT_NE(r.out.find(sig), std::string::npos) << row.contentType;
            if (row.mime) {
                EXPECT_NE(r.out.find("Content-Type: text/plain\n\nbody" + sig), std::string::npos) << r.out;
            }
        }
    }
}

TEST_F(ArmorTest, BinaryInputGoesWholeToOneMessage)
{
    const Bytes bin = Bytes("\xa8\x03PGP", 5) + randomBytes(5000, 11);
    const ParseResult r = parse(bin, 333);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, bin);
    EXPECT_TRUE(has(r.codes, QELAnnotation_BeginBinaryInput));
}

// ---- the mends -----------------------------------------------------------------

// However many "Hash:" lines a header holds, they merge into a bounded list.
TEST_F(ArmorTest, RepeatedHashHeadersAreMergedAndCapped)
{
    std::string text = "-----BEGIN PGP SIGNED MESSAGE-----\n";
    for (int i = 0; i < 600; ++i)
        text += "Hash: SHA1, SHA256,MD5, RIPEMD160\n";
    text += "\nbody\n" + block("sig", "SIGNATURE");
    const ParseResult r = parse(text);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "bodysig");
}

// Part 0 names no part: the block is plain text, nothing is left incomplete.
TEST_F(ArmorTest, PartZeroIsPlainText)
{
    const std::string text = block("data", "MESSAGE", "Version: x\n", "\n", ", PART 00/02");
    const ParseResult r = parse(text);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has(r.codes, QELAnnotation_BeginArmoredMessage));
    EXPECT_NE(r.out.find("-----BEGIN PGP MESSAGE, PART 00/02-----"), std::string::npos);
}

// "a" never joins "abc": each message assembles from its own parts.
TEST_F(ArmorTest, MessageIdsMatchExactly)
{
    const Bytes x = randomBytes(200, 12), y = randomBytes(200, 13);
    const auto px = parts(x, 100, "abc"), py = parts(y, 100, "a");
    const ParseResult r = parse(px[0] + py[0] + px[1] + py[1]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, x + y);
}

// Held parts and the deferred log live in the caller's FIFO class.
TEST_F(ArmorTest, HeldPartsAndDeferredOutputUseTheCallersFifoClass)
{
    const Bytes x = randomBytes(4000, 14);
    const auto px = parts(x, 2000, "big");
    const QELFifoDescriptor kind = countingClass();
    gClassBytes = 0;
    const ParseResult r = parse(px[1] + "text after\n" + px[0], 1 << 20, &kind);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "text after\n" + x);
    EXPECT_GE(gClassBytes, 2000u); // part 2 waited in the caller's class
    gClassBytes = 0;
    const ParseResult r2 = parse(px[0] + "text between\n" + px[1], 1 << 20, &kind);
    EXPECT_EQ(r2.out, x + "text between\n");
    EXPECT_GE(gClassBytes, 13u); // the text waited in the deferred log
}

// ---- GnuPG ---------------------------------------------------------------------

class GnuPG {
public:
    GnuPG() : home_("qelgpg") { chmod(home_.path().c_str(), 0700); }
    ~GnuPG() { static_cast<void>(std::system(("gpgconf --homedir " + home_.path() + " --kill all >/dev/null 2>&1").c_str())); }
    bool available() const { return std::system("gpg --version > /dev/null 2>&1") == 0; }
    // A file in the GnuPG home; returns its path.
    std::string put(const std::string &name, const Bytes &bytes)
    {
        const std::string path = home_ / name;
        qeltest::writeFile(path, bytes);
        return path;
    }
    std::string run(const std::string &args, const Bytes &input = "")
    {
        const std::string in = home_ / "in.bin";
        qeltest::writeFile(in, input);
        return runCommand("cd " + home_.path() + " && gpg --homedir " + home_.path() +
                          " --batch --pinentry-mode loopback --passphrase '' " + args + " < " + in + " 2>/dev/null");
    }

private:
    qeltest::TempDir home_;
};

TEST_F(ArmorTest, GnuPGArmorBothWays)
{
    GnuPG gpg;
    if (!gpg.available())
        GTEST_SKIP() << "gpg not installed";
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{47}, std::size_t{48}, std::size_t{4096},
                          std::size_t{100000}}) {
        const Bytes data = randomBytes(n, static_cast<unsigned>(n + 100));
        const std::string theirs = gpg.run("--enarmor", data);
        ASSERT_NE(theirs.find("-----BEGIN PGP ARMORED FILE-----"), std::string::npos);
        const ParseResult r = parse(theirs, 61);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, data) << n;
        const Written ours = armor(data, QELArmorKind_Message);
        ASSERT_EQ(ours.status, 0);
        EXPECT_EQ(gpg.run("--dearmor", ours.text), data) << n;
        const Written multi = armor(data, QELArmorKind_Message, 0, 4, false, 0, 1000);
        EXPECT_EQ(gpg.run("--dearmor", multi.text), data) << n;
    }
}

TEST_F(ArmorTest, GnuPGKeysSignaturesAndMessagesDecode)
{
    GnuPG gpg;
    if (!gpg.available())
        GTEST_SKIP() << "gpg not installed";
    gpg.run("--quick-gen-key --yes 'Armor Test <armor@example.org>' ed25519 sign never");
    // Signatures and literals carry a time, so each binary form is GnuPG's own
    // dearmoring of the armored text it made.
    const Bytes body = "signed text\n";
    const std::string pubArm = gpg.run("--armor --export armor@example.org");
    const std::string secArm = gpg.run("--armor --export-secret-keys armor@example.org");
    const std::string sigArm = gpg.run("--detach-sign --armor -u armor@example.org", body);
    const std::string msgArm = gpg.run("--store --armor -z 0", body);
    const std::string pubBin = gpg.run("--dearmor", pubArm), secBin = gpg.run("--dearmor", secArm),
                      sigBin = gpg.run("--dearmor", sigArm), msgBin = gpg.run("--dearmor", msgArm);
    ASSERT_FALSE(pubBin.empty());
    EXPECT_EQ(pubBin, gpg.run("--export armor@example.org"));
    struct Row {
        const char *name;
        std::string armored, binary;
    };
    const Row rows[] = {{"public key", pubArm, pubBin}, {"secret key", secArm, secBin},
                        {"signature", sigArm, sigBin}, {"message", msgArm, msgBin}};
    for (const auto &row : rows) {
        ASSERT_NE(row.armored.find("-----BEGIN PGP"), std::string::npos) << row.name;
        const ParseResult r = parse(row.armored);
        EXPECT_EQ(r.status, 0) << row.name;
        EXPECT_EQ(r.out, row.binary) << row.name;
        EXPECT_FALSE(has(r.codes, QELAnnotation_ArmorChecksumMismatch)) << row.name;
        // Unarmored, the same bytes are binary input.
        const ParseResult b = parse(row.binary);
        EXPECT_EQ(b.out, row.binary) << row.name;
    }
    // Clear-signed text made by GnuPG: the text and the signature come apart.
    const std::string clear = gpg.run("--clearsign -u armor@example.org", "- leading dash\nline two\n");
    const ParseResult c = parse(clear);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out.rfind("- leading dash\nline two", 0), 0u) << c.out;
}

// Our clear-signed text, with GnuPG's own signature over it, verifies in
// GnuPG: the header lines, the dash escapes, the "Hash:" header and the line
// before the signature are written the way a peer reads them.
TEST_F(ArmorTest, GnuPGVerifiesOurClearSignedText)
{
    GnuPG gpg;
    if (!gpg.available())
        GTEST_SKIP() << "gpg not installed";
    gpg.run("--quick-gen-key --yes 'Clear Test <clear@example.org>' ed25519 sign never");
    const Bytes text = "- leading dash\n-----five dashes\nFrom here\ntrailing spaces  \t\nlast line\n";
    // Clear-signed text is hashed without trailing white space, with CR LF:
    // a text-mode signature over the stripped text is the same signature.
    Bytes stripped;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        line.erase(line.find_last_not_of(" \t") + 1);
        stripped += line + "\n";
        at = end + 1;
    }
    const Bytes signature = gpg.run("--detach-sign --textmode --digest-algo SHA256 -u clear@example.org", stripped);
    ASSERT_FALSE(signature.empty());
    const std::uint8_t sha256 = 8;
    pipetest::Record rec;
    QELPipeModule *textHead = nullptr;
    QELPipeModule *signatureHead = nullptr;
    QELPipeModule **out = qelArmorClearSignedCreate(&textHead, &signatureHead, settings_, qelByteFifoDescriptor(), 4,
                                                    &sha256, 1);
    ASSERT_NE(out, nullptr);
    *out = pipetest::makeRecorder(context_, &rec);
    for (std::size_t at = 0; at < text.size(); at += 7)
        ASSERT_EQ(qelPipeWriteAll(textHead, u8(text) + at, std::min<std::size_t>(7, text.size() - at)), 0);
    ASSERT_EQ(qelPipeExpectBytes(textHead, 0), 0);
    ASSERT_EQ(qelPipeWriteAll(signatureHead, u8(signature), signature.size()), 0);
    ASSERT_EQ(qelPipeExpectBytes(signatureHead, 0), 0);
    qelPipeDestroy(signatureHead);
    qelPipeDestroy(textHead);
    const std::string &ours = rec.bytes;
    ASSERT_EQ(ours.rfind("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n- - leading dash\n- -----five", 0), 0u)
        << ours;
    EXPECT_NE(ours.find("\n- From here\n"), std::string::npos) << ours;
    EXPECT_NE(ours.find("\nlast line\n\n-----BEGIN PGP SIGNATURE-----\n"), std::string::npos) << ours;
    EXPECT_NE(ours.find("\n-----END PGP SIGNATURE-----\n"), std::string::npos) << ours;
    EXPECT_NE(gpg.run("--status-fd 1 --verify", ours).find("[GNUPG:] GOODSIG"), std::string::npos) << ours;
    std::string tampered = ours;
    tampered[tampered.find("From here") + 5] = 'H';
    EXPECT_NE(gpg.run("--status-fd 1 --verify", tampered).find("[GNUPG:] BADSIG"), std::string::npos);
}

// Our multipart/signed mail: the signing chain beside the writer is given
// the signed part exactly as written (a text-mode signature canonicalises
// its line ends), and GnuPG verifies the signature written in the mail over
// the part taken out of the mail.
TEST_F(ArmorTest, GnuPGVerifiesOurMimeSignedPart)
{
    GnuPG gpg;
    if (!gpg.available())
        GTEST_SKIP() << "gpg not installed";
    gpg.run("--quick-gen-key --yes 'Mime Test <mime@example.org>' ed25519 sign never");
    QELRandomContext *random = qelRandomX917CreateZeroSeed(context_);
    ASSERT_NE(random, nullptr);
    pipetest::Record signedBytes, rec;
    QELPipeModule *head = pipetest::makeRecorder(context_, &signedBytes); // stands in for the signing chain
    QELPipeModule *signatureHead = nullptr;
    const std::uint8_t sha256 = 8;
    QELPipeModule **out = qelArmorMimeSignedCreate(&head, &signatureHead, settings_, qelByteFifoDescriptor(), random,
                                                   4, &sha256, 1);
    ASSERT_NE(out, nullptr);
    *out = pipetest::makeRecorder(context_, &rec);
    const Bytes text = "first line\n- dash line\nFrom here\nlast line\n";
    ASSERT_EQ(qelPipeWriteAll(head, u8(text), text.size()), 0);
    ASSERT_EQ(qelPipeExpectBytes(head, 0), 0);
    const Bytes signature = gpg.run("--detach-sign --textmode --armor --digest-algo SHA256 -u mime@example.org",
                                    signedBytes.bytes);
    ASSERT_NE(signature.find("-----BEGIN PGP SIGNATURE-----"), std::string::npos);
    const Bytes binary = gpg.run("--dearmor", signature);
    ASSERT_EQ(qelPipeWriteAll(signatureHead, u8(binary), binary.size()), 0);
    ASSERT_EQ(qelPipeExpectBytes(signatureHead, 0), 0);
    qelPipeDestroy(signatureHead);
    qelPipeDestroy(head);
    random->destroy(random);

    const std::string mail = rec.bytes;
    const std::size_t at = mail.find("boundary=\"");
    ASSERT_NE(at, std::string::npos) << mail;
    const std::string boundary = "--" + mail.substr(at + 10, mail.find('"', at + 10) - at - 10);
    const std::size_t first = mail.find(boundary + "\n");
    const std::size_t second = mail.find("\n" + boundary + "\n", first + 1);
    ASSERT_NE(second, std::string::npos) << mail;
    // the line end in front of the boundary is the boundary's own
    const std::string part = mail.substr(first + boundary.size() + 1, second - first - boundary.size() - 1);
    EXPECT_EQ(part, signedBytes.bytes);
    EXPECT_NE(part.find("From here"), std::string::npos);
    qeltest::TempDir dir("qelmime");
    const std::string partFile = dir / "part.txt";
    qeltest::writeFile(partFile, part);
    EXPECT_NE(mail.find("Content-Type: multipart/signed;\n boundary=\""), std::string::npos) << mail;
    EXPECT_NE(mail.find("\n protocol=\"application/pgp-signature\"; micalg=pgp-sha256\n\n"), std::string::npos)
        << mail;
    EXPECT_NE(mail.find("\n" + boundary + "\nContent-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n"),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("-----END PGP SIGNATURE-----\n\n" + boundary + "--\n"), std::string::npos) << mail;
    const std::size_t sigAt = mail.find("-----BEGIN PGP SIGNATURE-----", second);
    ASSERT_NE(sigAt, std::string::npos) << mail;
    const std::string ourSignature = mail.substr(sigAt);
    EXPECT_NE(gpg.run("--status-fd 1 --verify - " + partFile, ourSignature).find("[GNUPG:] GOODSIG"),
              std::string::npos)
        << mail;
}

// With the two text settings, every line of a clear-signed or key block also
// goes on as a TextLine annotation; other blocks are not echoed.
TEST_F(ArmorTest, EchoSettingsSendTheBlockLines)
{
    const std::string clear =
        "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\n\nline a\n- -dashed\n" + block("signature", "SIGNATURE");
    const std::string key = block(randomBytes(100, 15), "PUBLIC KEY BLOCK");
    const std::string message = block(randomBytes(100, 16), "MESSAGE");
    const auto lines = [](const std::string &t) { return std::count(t.begin(), t.end(), '\n'); };
    struct Row {
        const char *name;
        std::string text;
        std::int32_t setting;
        long echoed;
    };
    const Row rows[] = {
        {"clear-signed as text", clear, QELAnnotation_ArmorClearSignedAsText, lines(clear)},
        {"clear-signed", clear, 0, 0},
        {"key block as text", "before\n" + key, QELAnnotation_ArmorKeyBlocksAsText, lines(key)},
        {"key block", key, 0, 0},
        {"message with key blocks as text", message, QELAnnotation_ArmorKeyBlocksAsText, 0},
    };
    for (const Row &row : rows) {
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{3}}) {
            const ParseResult r = parse(row.text, piece, nullptr, row.setting);
            EXPECT_EQ(r.status, 0) << row.name;
            EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), QELAnnotation_TextLine), row.echoed) << row.name;
        }
    }
}

// A downstream that refuses a write once loses nothing and repeats nothing:
// the parser resumes where it stopped when the input is offered again.
TEST_F(ArmorTest, ResumesAfterADownstreamRefusal)
{
    const Bytes data = randomBytes(400, 17);
    const auto p = parts(data, 150, "resume");
    const std::string clear = "-----BEGIN PGP SIGNED MESSAGE-----\n\n- -a\nb\n" + block("sig", "SIGNATURE");
    const Bytes binary = Bytes("\xa8\x03PGP", 5) + randomBytes(3000, 18);
    const std::string texts[] = {"plain\ntext\n" + block(data) + "after\n", p[1] + "between\n" + p[0] + p[2] + "end",
                                 clear, binary};
    for (const std::string &text : texts) {
        const ParseResult clean = parse(text);
        ASSERT_EQ(clean.status, 0);
        for (std::uint64_t failAt : {0, 1, 5, 11, 60, 200, 399, 1000}) {
            if (failAt >= clean.out.size())
                continue;
            for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1}, std::size_t{7}}) {
                const ParseResult r = parse(text, piece, nullptr, 0, failAt);
                EXPECT_TRUE(r.refused);
                EXPECT_EQ(r.status, 0) << failAt << " piece " << piece;
                EXPECT_EQ(r.out, clean.out) << failAt << " piece " << piece;
                EXPECT_EQ(r.codes, clean.codes) << failAt << " piece " << piece;
            }
        }
    }
}

// With boundary lines on, a line that starts "--" followed by a header line
// opens a signed MIME part; a "--" line followed by anything else is plain
// text, and is passed on, not swallowed.
TEST_F(ArmorTest, BoundaryLinesOpenSignedParts)
{
    ASSERT_EQ(qelSettingsSetInt(settings_, QELSetting_ArmorParserFlag, 1, 0), 0);
    const std::string sig = "signature bytes";
    const std::string mime = "--xyz\nX-Header: v\n\nbody\n--xyz\nContent-Type: application/pgp-signature\n\n" +
                             block(sig, "SIGNATURE") + "--xyz--\nafter\n";
    const ParseResult m = parse(mime);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.out, "\nbody" + sig + "after\n");
    EXPECT_TRUE(has(m.codes, QELAnnotation_BeginClearSigned));
    for (const std::string plain : {"-- \nsignature line\n", "--dashes\n  indented: no\n", "text\n--last"}) {
        const ParseResult p = parse(plain, 3);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out, plain);
        EXPECT_FALSE(has(p.codes, QELAnnotation_BeginClearSigned));
    }
    const ParseResult ended = parse("--xyz\n");
    EXPECT_EQ(ended.out, "--xyz\n");
}

// ---- GnuPG's files as GnuPG wrote them (data/armor/make_fixtures.sh) -----------

const std::string kArmorData = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/armor/";
Bytes fixture(const std::string &name) { return qeltest::readFile(kArmorData + name); }

// Each armored file opens to GnuPG's own dearmoring of it; clear-signed text
// (dash escapes, trailing spaces and tabs) comes out as it was signed, with
// the signature behind it.
TEST_F(ArmorTest, GnuPGFixturesDearmorAsGnuPGDid)
{
    const struct {
        const char *name, *label;
    } rows[] = {{"public", "PUBLIC KEY BLOCK"}, {"secret", "PRIVATE KEY BLOCK"}, {"signed", "MESSAGE"},
                {"detached", "SIGNATURE"},      {"encrypted", "MESSAGE"},        {"symmetric", "MESSAGE"}};
    for (const auto &row : rows) {
        const Bytes text = fixture(std::string(row.name) + ".asc");
        const Bytes binary = fixture(std::string(row.name) + ".gpg");
        ASSERT_FALSE(binary.empty()) << row.name;
        EXPECT_EQ(text.rfind("-----BEGIN PGP " + std::string(row.label) + "-----\n", 0), 0u) << row.name;
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1}, std::size_t{61}}) {
            const ParseResult r = parse(text, piece);
            EXPECT_EQ(r.status, 0) << row.name;
            EXPECT_EQ(r.out, binary) << row.name << " piece " << piece;
            EXPECT_TRUE(has(r.codes, QELAnnotation_EndArmoredMessage)) << row.name;
            EXPECT_FALSE(has(r.codes, QELAnnotation_ArmorChecksumMismatch)) << row.name;
        }
    }
    const Bytes clear = fixture("clearsigned.asc");
    ASSERT_EQ(clear.rfind("-----BEGIN PGP SIGNED MESSAGE-----\nHash: ", 0), 0u);
    ASSERT_NE(clear.find("\n- - leading dash\n- -----five dashes\n"), std::string::npos);
    ASSERT_NE(clear.find("\ntabs\t\t\nmixed \t \n"), std::string::npos);
    const Bytes text = fixture("text.txt");
    const ParseResult c = parse(clear, 5);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, text.substr(0, text.size() - 1) + fixture("clearsigned.gpg"));
    EXPECT_TRUE(has(c.codes, QELAnnotation_BeginClearSigned));
}

// What the public calls make of GnuPG's files.
class ArmorPeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qelContextNew(QELSDKVersion, &ctx), QELError_NoErr); }
    void TearDown() override { EXPECT_EQ(qelContextFree(ctx), QELError_NoErr); }

    QELKeyDB *import(const Bytes &input, QELStatus *status)
    {
        QELKeyDB *db = nullptr;
        *status = qelImportKeys(ctx, &db, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                qelOptionLastOption(ctx));
        return db;
    }
    static std::uint32_t keyCount(QELKeyDB *db)
    {
        std::uint32_t count = 0;
        EXPECT_EQ(qelKeyDBCountKeys(db, &count), 0);
        return count;
    }

    // One decode: its outputs joined, and each signature's verdict.
    struct Run {
        QELStatus status = 0;
        std::deque<std::pair<void *, std::uint64_t>> outputs;
        std::vector<std::string> signatures; // "good", "bad", "unknown"
        const char *passphrase = nullptr;
        Bytes joined() const
        {
            Bytes all;
            for (const auto &[buffer, size] : outputs)
                if (buffer != nullptr)
                    all.append(static_cast<const char *>(buffer), size);
            return all;
        }
        ~Run()
        {
            for (const auto &o : outputs)
                if (o.first != nullptr)
                    static_cast<void>(qelMemFree(o.first));
        }
    };
    static std::int32_t onEvent(QELContext *context, QELEvent *event, void *user)
    {
        Run &run = *static_cast<Run *>(user);
        switch (event->kind) {
        case QELEvent_Output: {
            auto &o = run.outputs.emplace_back(nullptr, 0);
            event->reply->options = qelOptionOutputAllocatedBuffer(context, &o.first, 1 << 20, &o.second);
            return 0;
        }
        case QELEvent_Passphrase:
            if (run.passphrase != nullptr)
                event->reply->options = qelOptionPassphrase(context, run.passphrase);
            run.passphrase = nullptr;
            return 0;
        case QELEvent_Signature: {
            const QELEventSignature &sig = event->data.signature;
            run.signatures.push_back(sig.key == nullptr                 ? "unknown"
                                     : sig.checked && sig.verified ? "good"
                                                                   : "bad");
            return 0;
        }
        default:
            return 0;
        }
    }
    template <typename... Extra>
    void decode(Run &run, const Bytes &input, Extra... extra)
    {
        run.status = qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
                               qelOptionEventHandler(ctx, onEvent, &run), extra..., qelOptionLastOption(ctx));
    }

    QELContext *ctx = nullptr;
};

// `gpg --armor --export` and `--export-secret-keys` import their key, alone
// or with text around the block, as the binary export does.
TEST_F(ArmorPeerTest, ImportKeysTakesGnuPGArmoredExports)
{
    for (const char *name : {"public", "secret"}) {
        const Bytes armored = fixture(std::string(name) + ".asc");
        for (const Bytes &input : {fixture(std::string(name) + ".gpg"), armored,
                                   "Here is my key.\n\n" + armored + "\n-- \nsignature line\n"}) {
            QELStatus s = -1;
            QELKeyDB *db = import(input, &s);
            EXPECT_EQ(s, 0) << name << "\n" << input.substr(0, 40);
            ASSERT_NE(db, nullptr) << name;
            EXPECT_EQ(keyCount(db), 1u) << name << "\n" << input.substr(0, 40);
            EXPECT_EQ(qelKeyDBRelease(db), 0);
        }
    }
}

// qelDecode reads GnuPG's armored messages, clear-signed text and RFC 3156
// mail: the plaintext comes out and every signature is good.
TEST_F(ArmorPeerTest, DecodeReadsGnuPGArmorAndMail)
{
    QELStatus s = -1;
    QELKeyDB *keys = import(fixture("secret.asc"), &s);
    ASSERT_EQ(s, 0);
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(keyCount(keys), 1u);
    const Bytes text = fixture("text.txt");
    const Bytes clearText = text.substr(0, text.size() - 1); // the line end before the signature is not signed
    struct Row {
        const char *name;
        Bytes input;
        Bytes out; // empty: not compared
        std::vector<std::string> signatures;
        const char *passphrase = nullptr;
        bool detached = false;
    };
    const Row rows[] = {
        {"signed", fixture("signed.asc"), text, {"good"}},
        {"clear-signed", fixture("clearsigned.asc"), clearText, {"good"}},
        {"detached", fixture("detached.asc"), "", {"good"}, nullptr, true},
        {"encrypted", fixture("encrypted.asc"), text, {}},
        {"symmetric", fixture("symmetric.asc"), text, {}, "pw"},
        {"multipart/signed", fixture("mime-signed.eml"), "", {"good"}},
        {"multipart/encrypted", fixture("mime-encrypted.eml"), text, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Run run;
        run.passphrase = row.passphrase;
        if (row.detached)
            decode(run, row.input, qelOptionTargetKeyDB(ctx, keys), qelOptionDiscardOutput(ctx, 1),
                   qelOptionDetachedSignature(ctx, qelOptionInputBuffer(ctx, text.data(), text.size()),
                                              qelOptionLastOption(ctx)));
        else
            decode(run, row.input, qelOptionTargetKeyDB(ctx, keys));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.signatures, row.signatures);
        if (!row.out.empty()) {
            EXPECT_EQ(run.joined(), row.out);
        }
    }
    EXPECT_EQ(qelKeyDBRelease(keys), 0);
}

// GnuPG reads what this writer makes of its binary files: keys import,
// messages open, signatures verify; each block with the RFC 4880 lines.
TEST_F(ArmorTest, GnuPGReadsWhatWeArmor)
{
    GnuPG gpg;
    if (!gpg.available())
        GTEST_SKIP() << "gpg not installed";
    const Bytes text = fixture("text.txt");
    const std::string textFile = gpg.put("text.txt", text);
    struct Row {
        const char *name;
        std::int32_t kind;
        const char *label;
        std::string args;   // what gpg is asked to do with our armor
        std::string expect; // in gpg's status lines
        Bytes out;          // what gpg writes out, when compared
    };
    const Row rows[] = {
        {"secret", QELArmorKind_Auto, "PRIVATE KEY BLOCK", "--status-fd 1 --import", "[GNUPG:] IMPORT_OK", ""},
        {"public", QELArmorKind_Auto, "PUBLIC KEY BLOCK", "--status-fd 1 --import", "[GNUPG:] IMPORT_OK", ""},
        {"signed", QELArmorKind_Auto, "MESSAGE", "--status-fd 1 -o /dev/null --decrypt", "[GNUPG:] GOODSIG", ""},
        {"signed", QELArmorKind_Message, "MESSAGE", "--decrypt", "", text},
        {"detached", QELArmorKind_Signature, "SIGNATURE", "--status-fd 1 --verify - " + textFile,
         "[GNUPG:] GOODSIG", ""},
        {"encrypted", QELArmorKind_Auto, "MESSAGE", "--decrypt", "", text},
        {"symmetric", QELArmorKind_Auto, "MESSAGE", "--passphrase pw --decrypt", "", text},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Written ours = armor(fixture(std::string(row.name) + ".gpg"), row.kind);
        ASSERT_EQ(ours.status, 0);
        EXPECT_EQ(ours.text.rfind("-----BEGIN PGP " + std::string(row.label) + "-----\n", 0), 0u) << ours.text;
        EXPECT_NE(ours.text.find("\n-----END PGP " + std::string(row.label) + "-----\n"), std::string::npos);
        const std::string said = gpg.run(row.args, ours.text);
        if (!row.expect.empty()) {
            EXPECT_NE(said.find(row.expect), std::string::npos) << said;
        }
        if (!row.out.empty()) {
            EXPECT_EQ(said, row.out);
        }
    }
    // RFC 3156 multipart/encrypted around the encrypted file: the control
    // part and the armored message where a mail reader looks for them.
    const Written mail = armor(fixture("encrypted.gpg"), QELArmorKind_MimeEncrypted);
    ASSERT_EQ(mail.status, 0);
    EXPECT_EQ(mail.text.rfind("Content-Type: multipart/encrypted; boundary=\"=--\";\n"
                              " protocol=\"application/pgp-encrypted\"\n\n"
                              "--=--\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
                              "--=--\nContent-Type: application/octet-stream\n\n-----BEGIN PGP MESSAGE-----\n",
                              0),
              0u)
        << mail.text;
    const std::size_t end = mail.text.find("-----END PGP MESSAGE-----\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(mail.text.substr(end + 26), "\n--=----\n");
    const std::size_t begin = mail.text.find("-----BEGIN PGP MESSAGE-----");
    EXPECT_EQ(gpg.run("--decrypt", mail.text.substr(begin, end + 26 - begin)), text);
}

} // namespace
