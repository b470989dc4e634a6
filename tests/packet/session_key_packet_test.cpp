// The packet layer's session-key bodies: their writers and readers agree,
// the readers refuse short bodies and versions they do not know (and leave
// their output alone when they do), and the public-key and symmetric-key
// packets GnuPG wrote read back with the fields GnuPG lists for them and
// write back to GnuPG's octets.
#include "qelAlgorithms.h"
#include "qelPacketHeaderInternal.h"
#include "qelSessionKeyPacketInternal.h"
#include "qelStringToKeyInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a body into exactly `size` octets, which it must fill, and into one
// fewer, which it must leave alone; the octets written.
template <typename Body>
Bytes writeBody(std::size_t (*write)(const Body &, std::span<std::uint8_t>), const Body &body, std::size_t size)
{
    // Allocates exactly the size the caller computed, so a writer whose returned count differs
    // from its size function fails here.
    Bytes out(size);
    EXPECT_EQ(write(body, out), size);
    // One octet short and prefilled with 0xEE, so any octet the writer touches before giving up
    // changes the vector and fails the next check.
    Bytes shorter(size - 1, 0xEE);
    EXPECT_EQ(write(body, shorter), 0u);
    EXPECT_EQ(shorter, Bytes(size - 1, 0xEE)) << "a writer short of room writes nothing";
    return out;
}

// The four-iterator std::equal also compares lengths, so a span that is only a prefix of the other
// does not count as the same.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Eight octets, the width of the key ID field; the readers below take them as they stand.
const Bytes kKeyID = {1, 2, 3, 4, 5, 6, 7, 8};
// A ten-octet salted specifier: its type octet 1, the hash octet, then eight salt octets. The
// refusal table expects a span of 10 for it.
const Bytes kSalted = {1, QELHashAlgorithm_SHA256, 9, 8, 7, 6, 5, 4, 3, 2};

TEST(SessionKeyBody, PublicKeyWritesAndReadsBack)
{
    // The two octets 0x0008 and one value octet; they are written after the algorithm octet
    // exactly as given.
    const Bytes encrypted = {0x00, 0x08, 0xA5};
    qel::packet::PublicKeyESKBody body;
    std::copy(kKeyID.begin(), kKeyID.end(), body.keyID.begin());
    body.algorithm = 16;
    body.encrypted = encrypted;
    // The expected octets are version 3, the key ID, algorithm 16 and the three encrypted octets,
    // 1 + 8 + 1 + 3 = 13. The version is written although the test sets none.
    const Bytes out = writeBody(qel::packet::writePublicKeyESK, body, qel::packet::publicKeyESKSize(encrypted.size()));
    EXPECT_EQ(out, (Bytes{3, 1, 2, 3, 4, 5, 6, 7, 8, 16, 0x00, 0x08, 0xA5}));

    qel::packet::PublicKeyESKBody back;
    // A status of 0 is success; any other value is an error code.
    ASSERT_EQ(qel::packet::readPublicKeyESK(out, &back), 0);
    EXPECT_EQ(back.version, qel::packet::kPublicKeyESKVersion);
    EXPECT_EQ(back.keyID, body.keyID);
    EXPECT_EQ(back.algorithm, 16);
    EXPECT_TRUE(same(back.encrypted, encrypted));
    // The encrypted octets start ten octets in, after the version, key ID and algorithm. They
    // point into `out`, so `back` is good only while `out` lives.
    EXPECT_EQ(back.encrypted.data(), out.data() + qel::packet::kPublicKeyESKHeader) << "a span of the body read";
}

TEST(SessionKeyBody, SymmetricKeyWritesAndReadsBack)
{
    // An empty sealed key beside a 17-octet one; the writer must accept both and the reader must
    // give the empty one back as empty.
    const Bytes sealed(17, 0x3C);
    for (const Bytes &key : {Bytes{}, sealed}) {
        qel::packet::SymKeyESKBody body;
        body.cipher = QELCipherAlgorithm_AES128;
        body.specifier = kSalted;
        body.sealedKey = key;
        // The size is version, cipher, specifier and sealed key: 2 + 10 + 0 = 12 with no key and 2
        // + 10 + 17 = 29 with it.
        const Bytes out = writeBody(qel::packet::writeSymKeyESK, body, qel::packet::symKeyESKSize(kSalted.size(), key.size()));
        Bytes expected = {4, QELCipherAlgorithm_AES128};
        expected.insert(expected.end(), kSalted.begin(), kSalted.end());
        expected.insert(expected.end(), key.begin(), key.end());
        EXPECT_EQ(out, expected);

        qel::packet::SymKeyESKBody back;
        ASSERT_EQ(qel::packet::readSymKeyESK(out, &back), 0);
        EXPECT_EQ(back.version, qel::packet::kSymKeyESKVersion);
        EXPECT_EQ(back.cipher, QELCipherAlgorithm_AES128);
        EXPECT_TRUE(same(back.specifier, kSalted));
        EXPECT_TRUE(same(back.sealedKey, key));
    }
}

enum class Kind : std::uint8_t { PublicKey, SymmetricKey };

// Collects what a reader did with a body, so rows of both packet kinds are compared the same way.
struct Read {
    QELStatus status = 0;
    std::vector<std::size_t> spans; // on success: the encrypted key; the specifier and sealed key
    bool untouched = false;         // the output as it was given
};

Read readBody(Kind kind, const Bytes &body)
{
    // A sentinel preset into the algorithm or cipher field. If it is still there after the call,
    // the reader did not write that field.
    constexpr std::uint8_t kMark = 0x55;
    Read r;
    if (kind == Kind::PublicKey) {
        qel::packet::PublicKeyESKBody out;
        out.algorithm = kMark;
        r.status = qel::packet::readPublicKeyESK(body, &out);
        r.untouched = out.algorithm == kMark;
        // Span sizes are recorded only on success, so a refused row expects an empty list.
        if (r.status == 0)
            r.spans = {out.encrypted.size()};
    } else {
        qel::packet::SymKeyESKBody out;
        out.cipher = kMark;
        r.status = qel::packet::readSymKeyESK(body, &out);
        r.untouched = out.cipher == kMark;
        if (r.status == 0)
            r.spans = {out.specifier.size(), out.sealedKey.size()};
    }
    return r;
}

TEST(SessionKeyBody, ReadersRefuseShortBodiesAndOtherVersions)
{
    // Builds the version, the eight key ID octets, then the rest: its first octet is the algorithm
    // and the remainder is the encrypted key.
    auto pk = [](std::uint8_t version, const Bytes &rest) {
        Bytes b = {version};
        b.insert(b.end(), kKeyID.begin(), kKeyID.end());
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    // Builds the version and cipher octets, then the specifier followed by any sealed key.
    auto sym = [](std::uint8_t version, std::uint8_t cipher, const Bytes &rest) {
        Bytes b = {version, cipher};
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    constexpr std::uint8_t kAES = QELCipherAlgorithm_AES256;
    constexpr Kind P = Kind::PublicKey, S = Kind::SymmetricKey;
    // The rows fix the order of checks. The public-key reader takes versions 2, 3 and 4, and
    // refuses a lone version 5 octet as an unknown version rather than a short body, so the
    // version is read first. The symmetric reader takes only 4 and refuses an unknown cipher
    // before it looks at the specifier. A simple specifier {0, 2} followed by 9, 9, 9 splits into
    // spans 2 and 3.
    const struct {
        const char *name;
        Kind kind;
        Bytes body;
        QELStatus status;
        std::vector<std::size_t> spans;
    } rows[] = {
        {"public: fixed fields alone", P, pk(3, {1}), 0, {0}},
        {"public: version 2", P, pk(2, {1, 0, 8, 0xA5}), 0, {3}},
        {"public: version 4", P, pk(4, {16}), 0, {0}},
        {"public: empty", P, {}, QELError_MalformedESK, {}},
        {"public: no algorithm", P, pk(3, {}), QELError_MalformedESK, {}},
        {"public: key ID cut", P, {3, 1, 2, 3}, QELError_MalformedESK, {}},
        {"public: version 1", P, pk(1, {1}), QELError_UnknownPacketVersion, {}},
        {"public: version 5", P, pk(5, {1}), QELError_UnknownPacketVersion, {}},
        {"public: version 5 alone", P, {5}, QELError_UnknownPacketVersion, {}},
        {"symmetric: literal specifier", S, sym(4, kAES, {QELS2KType_LiteralA}), 0, {1, 0}},
        {"symmetric: simple specifier and sealed key", S, sym(4, kAES, {0, 2, 9, 9, 9}), 0, {2, 3}},
        {"symmetric: salted specifier", S, sym(4, kAES, kSalted), 0, {10, 0}},
        {"symmetric: empty", S, {}, QELError_MalformedESK, {}},
        {"symmetric: no specifier", S, sym(4, kAES, {}), QELError_MalformedESK, {}},
        {"symmetric: version 3", S, sym(3, kAES, {0, 2}), QELError_UnknownPacketVersion, {}},
        {"symmetric: version 5", S, sym(5, kAES, {0, 2}), QELError_UnknownPacketVersion, {}},
        {"symmetric: unknown cipher", S, sym(4, 0xEE, {0, 2}), QELError_UnknownESKAlgorithm, {}},
        {"symmetric: unknown cipher before unknown specifier", S, sym(4, 0xEE, {2}), QELError_UnknownESKAlgorithm,
         {}},
        {"symmetric: specifier type 2", S, sym(4, kAES, {2, 2}), QELError_UnknownS2KType, {}},
        {"symmetric: specifier of an unknown hash", S, sym(4, kAES, {0, 0xEE}), QELError_UnknownHashAlgorithm, {}},
        {"symmetric: salted specifier cut", S, sym(4, kAES, {1, 2, 9, 9}), QELError_BadParams, {}},
    };
    for (const auto &row : rows) {
        const Read r = readBody(row.kind, row.body);
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(r.spans, row.spans) << row.name;
        // Refused rows expect the sentinel still in place and accepted rows expect it replaced, so
        // a reader that fills its output before failing breaks this check.
        EXPECT_EQ(r.untouched, row.status != 0) << row.name << ": only a refused body leaves the output alone";
    }
}

// The session-key packet bodies of a GnuPG message, in order.
std::vector<Bytes> sessionKeyBodies(const std::string &name, qel::packet::Tag tag)
{
    // A missing file gives an empty message, which the next check reports before the walk finds no
    // bodies.
    std::ifstream file(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/msgparser/" + name, std::ios::binary);
    const Bytes message((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(message.empty()) << name;
    std::vector<Bytes> bodies;
    qel::ByteCursor cursor(message);
    qel::packet::Header h;
    // The encrypted data that follows the session-key packets ends the walk.
    while (!cursor.empty() && qel::packet::readHeader(cursor, h) && !h.partial) {
        std::span<const std::uint8_t> body;
        // A body that runs past the end of the file stops the walk without being copied.
        if (!cursor.bytes(h.length, body))
            break;
        // Every packet's body is stepped over, but only the bodies whose tag octet names the
        // wanted tag are copied out.
        if (qel::packet::hasTag(h.first, tag))
            bodies.emplace_back(body.begin(), body.end());
    }
    return bodies;
}

// Each row's fields are those `gpg --list-packets` shows for the file; the
// first number's bit count is its "data: [N bits]".
TEST(SessionKeyBody, ReadsGnuPGPublicKeyPackets)
{
    // Each file holds exactly one public-key session-key packet, as the loop asserts.
    const struct {
        const char *file;
        std::uint8_t algorithm;
        Bytes keyID;
        std::uint16_t firstBits;
    } rows[] = {
        {"pk-rsa.gpg", 1, {0x4B, 0xF6, 0xB8, 0xB8, 0xDF, 0x9C, 0x27, 0xAF}, 2047},
        {"pk-sym.gpg", 1, {0x4B, 0xF6, 0xB8, 0xB8, 0xDF, 0x9C, 0x27, 0xAF}, 2048},
        {"pk-elg.gpg", 16, {0xBD, 0x27, 0xAC, 0x79, 0x0D, 0xCF, 0x9D, 0x23}, 2046},
        {"pk-throw.gpg", 1, Bytes(8, 0), 2047},
    };
    for (const auto &row : rows) {
        const std::vector<Bytes> bodies = sessionKeyBodies(row.file, qel::packet::Tag::PublicKeyEncryptedSessionKey);
        ASSERT_EQ(bodies.size(), 1u) << row.file;
        qel::packet::PublicKeyESKBody body;
        ASSERT_EQ(qel::packet::readPublicKeyESK(bodies[0], &body), 0) << row.file;
        EXPECT_EQ(body.version, 3) << row.file;
        EXPECT_EQ(body.algorithm, row.algorithm) << row.file;
        EXPECT_TRUE(same(body.keyID, row.keyID)) << row.file;
        ASSERT_GE(body.encrypted.size(), 2u) << row.file;
        // The first two encrypted octets are read as a big-endian bit count: 0x07 and 0xFF give
        // 2047.
        EXPECT_EQ(body.encrypted[0] << 8 | body.encrypted[1], row.firstBits) << row.file;
        // Writing the read body back must give GnuPG's octets, so the reader has to keep every
        // field and the encrypted octets whole.
        EXPECT_EQ(writeBody(qel::packet::writePublicKeyESK, body, qel::packet::publicKeyESKSize(body.encrypted.size())), bodies[0])
            << row.file;
    }
}

TEST(SessionKeyBody, ReadsGnuPGSymmetricKeyPackets)
{
    // The specifiers are type 0 with hash 2; type 1 with eight salt octets; and type 3 with eight
    // salt octets and a count octet. Their lengths are therefore 2, 10 and 11.
    const struct {
        const char *file;
        QELStatus status;
        std::uint8_t cipher;
        Bytes specifier;
        std::size_t sealed; // 0: the passphrase's key is the session key
    } rows[] = {
        {"sym-CAST5-s2k0.gpg", 0, QELCipherAlgorithm_CAST5, {0, 2}, 0},
        {"sym-TWOFISH-s2k1.gpg", 0, QELCipherAlgorithm_Twofish,
         {1, 2, 0x8E, 0xD6, 0xB9, 0x5B, 0x09, 0x76, 0xF0, 0xAE}, 0},
        {"sym-AES256-s2k3.gpg", 0, QELCipherAlgorithm_AES256,
         {3, 2, 0xC9, 0xBE, 0xC7, 0x7B, 0x6F, 0x0C, 0x63, 0x84, 0xFF}, 0},
        // Beside a public-key packet the passphrase seals the one session
        // key: its algorithm octet and 256 bits.
        {"pk-sym.gpg", 0, QELCipherAlgorithm_AES256,
         {3, 2, 0x4E, 0x7D, 0x32, 0xD5, 0xF4, 0x97, 0x8A, 0xC2, 0xFF}, 33},
        // Camellia is not a cipher of this SDK.
        {"sym-CAMELLIA128-s2k1.gpg", QELError_UnknownESKAlgorithm, 0, {}, 0},
    };
    for (const auto &row : rows) {
        const std::vector<Bytes> bodies =
            sessionKeyBodies(row.file, qel::packet::Tag::SymmetricKeyEncryptedSessionKey);
        ASSERT_EQ(bodies.size(), 1u) << row.file;
        qel::packet::SymKeyESKBody body;
        // The Camellia row expects an unknown-algorithm refusal and skips the field checks.
        ASSERT_EQ(qel::packet::readSymKeyESK(bodies[0], &body), row.status) << row.file;
        if (row.status != 0)
            continue;
        EXPECT_EQ(body.version, 4) << row.file;
        EXPECT_EQ(body.cipher, row.cipher) << row.file;
        EXPECT_TRUE(same(body.specifier, row.specifier)) << row.file;
        EXPECT_EQ(body.sealedKey.size(), row.sealed) << row.file;
        // The writer, sized from the spans just read, must rebuild GnuPG's body octet for octet.
        EXPECT_EQ(writeBody(qel::packet::writeSymKeyESK, body, qel::packet::symKeyESKSize(body.specifier.size(), body.sealedKey.size())),
                  bodies[0])
            << row.file;
    }
}

} // namespace
