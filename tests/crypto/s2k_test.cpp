// String-to-key specifiers: derivation against GnuPG (the session key of a
// symmetric-only message is the key derived from its specifier), against an
// independent RFC 4880 computation over OpenSSL digests, the count coding,
// parsing and the literal types.
#include "qelAlgorithms.h"
#include "qelContextInternal.h"
#include "qelHashInternal.h"
#include "qelRandomContextInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHex.h"
#include "qelStringToKeyInternal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#if defined(QEL_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

namespace {

using qeltest::Bytes;
using qeltest::fromHex;
using qeltest::toHex;

// Runs the command through the shell and returns everything it writes to standard output. If popen
// fails, it returns an empty string and leaves *status unwritten, so callers preset status to a
// failing value.
std::string run(const std::string &command, int *status = nullptr)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    std::array<char, 512> buffer;
    std::size_t n;
    // Reads until fread returns 0, which covers both end of output and a read error.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    // pclose returns the wait status of the shell, so 0 means the command exited with code 0.
    const int rc = pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return output;
}

// Expands an RFC 4880 one-octet iteration count as (16 + low nibble) << (high nibble + 6). For
// example, 0x00 gives 16 << 6 = 1024, 0x60 gives 16 << 12 = 65536, and 0xFF gives 31 << 21 =
// 0x3E00000. The result strictly increases with the code, so no two codes share a count.
std::uint32_t decodedCount(std::uint8_t c)
{
    return (16u + (c & 15u)) << ((c >> 4) + 6u);
}

// A random source that hands out scripted bytes and records every request.
struct ScriptedSource {
    Bytes bytes;
    std::size_t position = 0;
    // One entry per call to get, in call order, so tests can check how many bytes were asked for
    // and at what strength.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> requests; // length, bits

    static void add(void *, const void *, std::uint32_t) {}
    static void stir(void *) {}
    // Copies the scripted bytes in order. Once the script is used up it pads with zeros, and it
    // always reports success. Resetting position replays the same bytes.
    static QELStatus get(void *state, void *buffer, std::uint32_t length, std::uint32_t bits)
    {
        auto *self = static_cast<ScriptedSource *>(state);
        self->requests.emplace_back(length, bits);
        for (std::uint32_t i = 0; i < length; ++i)
            static_cast<std::uint8_t *>(buffer)[i] =
                self->position < self->bytes.size() ? self->bytes[self->position++] : 0;
        return QELError_NoErr;
    }
    static constexpr QELRandomDescriptor descriptor = {"scripted", add, get, stir};

    // The context carries this object as the state that get receives. A copied or moved
    // ScriptedSource would still point its context at the original.
    QELRandomContext random{nullptr, &descriptor, this, nullptr};
};

#if defined(QEL_HAVE_OPENSSL)
// RFC 4880 section 3.7, written out plainly: the hashed string is built
// whole, and context i is preloaded with i zero octets.
Bytes referenceS2K(const char *digest, std::uint8_t type, const Bytes &salt, std::uint32_t count,
                   const std::string &passphrase, std::size_t keyLength)
{
    // The repeated unit is the salt followed by the passphrase. Type 0 ignores the salt.
    Bytes unit = salt;
    unit.insert(unit.end(), passphrase.begin(), passphrase.end());
    Bytes hashed;
    if (type == 0)
        hashed.assign(passphrase.begin(), passphrase.end());
    else if (type == 1)
        hashed = unit;
    else {
        // At least one whole unit is hashed even when the count is smaller. For an 8-byte salt and
        // a 10-byte passphrase at count 1024, the loop appends 57 units and the resize keeps 56
        // whole units plus 16 bytes.
        const std::size_t total = std::max<std::size_t>(count, unit.size());
        while (hashed.size() < total)
            hashed.insert(hashed.end(), unit.begin(), unit.end());
        hashed.resize(total);
    }
    Bytes key;
    // Digest i is preloaded with i zero octets, and digests are concatenated until keyLength is
    // reached. For example, SHA-1 (20 bytes) with keyLength 32 uses contexts 0 and 1 and drops the
    // last 8 bytes.
    for (std::size_t i = 0; key.size() < keyLength; ++i) {
        const Bytes part = qeltest::peerDigest(digest, hashed.data(), hashed.size(), i);
        // An empty digest means the peer lacks the algorithm. Stopping here avoids looping
        // forever, and the resize below then pads the key with zeros.
        if (part.empty())
            break;
        key.insert(key.end(), part.begin(), part.end());
    }
    key.resize(keyLength);
    return key;
}
#endif

class S2KTest : public qeltest::SDKSuite {
protected:
    // The buffer is prefilled with 0xEE so bytes the derivation never writes stay visible in a
    // mismatch. The status is checked against expected, but the key is returned either way.
    static Bytes derive(QELStringToKey *s2k, const std::string &passphrase, std::size_t keyLength,
                        QELStatus expected = 0)
    {
        Bytes key(keyLength, 0xEE);
        EXPECT_EQ(s2k->deriveKey(s2k, passphrase.data(), passphrase.size(), key.data(), keyLength),
                  expected);
        return key;
    }

    static Bytes specifierOf(const QELStringToKey *s2k)
    {
        return Bytes(s2k->specifier, s2k->specifier + s2k->specifierLength);
    }

};

// One GnuPG run. keyLength must equal the named cipher's key size, because it is compared with the
// session key GnuPG reports.
struct GpgCase {
    int mode;
    std::int32_t hashId;
    const char *gpgDigest;    // GnuPG's name
    const char *pythonDigest; // hashlib's name, for the fallback
    const char *cipher;
    std::size_t keyLength;
    const char *passphrase;
    std::uint32_t count;      // mode 3 only
};

// What GnuPG wrote and derived for one message: the specifier bytes from the
// symmetric-key packet and the session key.
struct GpgResult {
    Bytes specifier;
    Bytes key;
};

// Runs GnuPG under a private temporary home directory. If mkdtemp fails or gpg --version does not
// exit with 0, usable_ stays false and derive returns nothing.
class GnuPG {
public:
    GnuPG()
    {
        char pattern[] = "/tmp/qels2kgpgXXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        home_ = pattern;
        int status = -1;
        // status is preset to -1 so that a failed popen, which leaves it unwritten, also counts as
        // unusable.
        run("gpg --version >/dev/null 2>&1", &status);
        usable_ = status == 0;
    }
    ~GnuPG()
    {
        if (home_.empty())
            return;
        // Stops any agents started under this home before the directory is deleted.
        run("GNUPGHOME='" + home_ + "' gpgconf --kill all >/dev/null 2>&1");
        std::system(("rm -rf '" + home_ + "'").c_str());
    }
    bool usable() const { return usable_; }

    // Encrypts a fixed message to a passphrase only, cuts the specifier out of the first packet,
    // then decrypts with --show-session-key to get the derived key. Any failed step yields
    // nullopt, and the caller falls back to Python.
    std::optional<GpgResult> derive(const GpgCase &c)
    {
        if (!usable_)
            return std::nullopt;
        const std::string env = "GNUPGHOME='" + home_ + "' ";
        const std::string plain = home_ + "/m.txt";
        const std::string sealed = home_ + "/m.gpg";
        std::ofstream(plain) << "message\n";
        // Removes the previous case's output so a failed run cannot leave an old file to be read
        // back.
        std::remove(sealed.c_str());
        // The passphrase is placed inside single quotes in a shell command, so case passphrases
        // must not contain a single quote. --no-symkey-cache forces the decryption to derive from
        // the passphrase again.
        std::string encrypt = env + "gpg --batch --yes --no-symkey-cache --pinentry-mode loopback"
                              " --compress-algo none --passphrase '" + c.passphrase + "'" +
                              " --symmetric --s2k-mode " + std::to_string(c.mode) +
                              " --s2k-digest-algo " + c.gpgDigest + " --cipher-algo " + c.cipher;
        if (c.mode == 3)
            encrypt += " --s2k-count " + std::to_string(c.count);
        encrypt += " -o '" + sealed + "' '" + plain + "' 2>/dev/null";
        int status = -1;
        run(encrypt, &status);
        if (status != 0)
            return std::nullopt;

        std::ifstream in(sealed, std::ios::binary);
        const Bytes packet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Symmetric-key encrypted session key packet (tag 3), old or new
        // header with a one-octet length: version 4, cipher, specifier.
        if (packet.size() < 4)
            return std::nullopt;
        // Both header formats are read from the first octet. For example, old-format 0x8C gives
        // (0x8C >> 2) & 0x0F = 3, and new-format 0xC3 gives 0xC3 & 0x3F = 3.
        const bool newFormat = (packet[0] & 0x40) != 0;
        const int tag = newFormat ? (packet[0] & 0x3F) : ((packet[0] >> 2) & 0x0F);
        const std::size_t bodyLength = packet[1];
        // The checks require tag 3, the whole body present, at least version, cipher and one
        // specifier byte, and version 4.
        if (tag != 3 || packet.size() < 2 + bodyLength || bodyLength < 3 || packet[2] != 4)
            return std::nullopt;
        GpgResult result;
        // The specifier runs from after the version and cipher octets to the end of the body. An
        // iterated specifier of 11 bytes gives a body length of 13.
        result.specifier.assign(packet.begin() + 4, packet.begin() + 2 + static_cast<std::ptrdiff_t>(bodyLength));

        const std::string decrypt = env + "gpg --batch --no-symkey-cache --pinentry-mode loopback"
                                    " --passphrase '" + c.passphrase + "'" +
                                    " --status-fd 1 --show-session-key -o /dev/null -d '" + sealed +
                                    "' 2>/dev/null";
        // --status-fd 1 routes the status lines to standard output, which run captures.
        const std::string status_lines = run(decrypt);
        const std::string marker = "SESSION_KEY ";
        const auto at = status_lines.find(marker);
        if (at == std::string::npos)
            return std::nullopt;
        // The status line has the form "SESSION_KEY algo:hex". The key is the hex between the
        // colon and the line end, or the end of the output if no line end follows.
        const auto colon = status_lines.find(':', at);
        const auto end = status_lines.find_first_of("\r\n", colon);
        result.key = fromHex(status_lines.substr(colon + 1, end - colon - 1));
        return result;
    }

private:
    std::string home_;
    bool usable_ = false;
};

// The fallback oracle when GnuPG cannot be run: RFC 4880 section 3.7 in
// Python's hashlib.
Bytes pythonS2K(const GpgCase &c, const Bytes &specifier)
{
    // The script takes its inputs from argv: mode, hashlib name, specifier hex, passphrase and key
    // length. The salt is specifier bytes 2..9 and the coded count is byte 10, expanded just as in
    // decodedCount.
    std::string script =
        "import hashlib,sys\n"
        "mode,name,spec,pw,n=int(sys.argv[1]),sys.argv[2],bytes.fromhex(sys.argv[3]),sys.argv[4].encode(),int(sys.argv[5])\n"
        "salt=spec[2:10]\n"
        "if mode==0: data=pw\n"
        "elif mode==1: data=salt+pw\n"
        "else:\n"
        "  c=spec[10]; cnt=max((16+(c&15))<<((c>>4)+6),len(salt+pw))\n"
        "  data=((salt+pw)*(cnt//len(salt+pw)+1))[:cnt]\n"
        "out=b''\n"
        "i=0\n"
        "while len(out)<n:\n"
        "  out+=hashlib.new(name,b'\\0'*i+data).digest(); i+=1\n"
        "print(out[:n].hex())\n";
    const std::string path = "/tmp/qels2k_oracle.py";
    std::ofstream(path) << script;
    // As in GnuPG::derive, the passphrase is single-quoted for the shell.
    const std::string out = run("/usr/bin/python3 " + path + " " + std::to_string(c.mode) + " " +
                                c.pythonDigest + " " + toHex(specifier) + " '" + c.passphrase + "' " +
                                std::to_string(c.keyLength));
    std::remove(path.c_str());
    // Only the first output line is kept. A missing interpreter gives a short key, which the size
    // assertion in the caller catches.
    return fromHex(out.substr(0, out.find('\n')));
}

} // namespace

TEST_F(S2KTest, MatchesGnuPGSessionKeys)
{
    const GpgCase cases[] = {
        {0, QELHashAlgorithm_SHA1, "SHA1", "sha1", "AES256", 32, "simple one", 0},
        {0, QELHashAlgorithm_MD5, "MD5", "md5", "CAST5", 16, "md5 please", 0},
        {1, QELHashAlgorithm_SHA256, "SHA256", "sha256", "AES128", 16, "salted", 0},
        {1, QELHashAlgorithm_RIPEMD160, "RIPEMD160", "ripemd160", "AES256", 32, "salt and pepper", 0},
        {3, QELHashAlgorithm_SHA1, "SHA1", "sha1", "AES256", 32, "iterated passphrase", 65536},
        {3, QELHashAlgorithm_SHA1, "SHA1", "sha1", "CAST5", 16, "pw", 1024},
        {3, QELHashAlgorithm_SHA224, "SHA224", "sha224", "AES192", 24, "twenty-four", 100000},
        {3, QELHashAlgorithm_SHA384, "SHA384", "sha384", "3DES", 24, "triple", 3000000},
        {3, QELHashAlgorithm_SHA512, "SHA512", "sha512", "AES256", 32,
         "a much longer passphrase with spaces in it and more", 2048},
    };
    GnuPG gpg;
    int fallbacks = 0;
    for (const GpgCase &c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " " + c.gpgDigest + " " + c.cipher);
        // Hashes this SDK build lacks are skipped rather than failed.
        if (qelHashDescriptorFind(c.hashId) == nullptr)
            continue;
        Bytes specifier;
        Bytes expected;
        if (auto result = gpg.derive(c)) {
            specifier = result->specifier;
            expected = result->key;
        } else {
            // GnuPG unusable here: a specifier of our own, checked by Python.
            ++fallbacks;
            // The fallback specifier is the mode byte, the hash ID used as the RFC 4880 hash byte,
            // a fixed salt for modes 1 and 3, and code 0x60 (65536 octets) for mode 3. The case's
            // count is not used on this path.
            specifier = {static_cast<std::uint8_t>(c.mode), static_cast<std::uint8_t>(c.hashId)};
            if (c.mode != 0)
                specifier.insert(specifier.end(), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
            if (c.mode == 3)
                specifier.push_back(0x60);
            expected = pythonS2K(c, specifier);
        }
        // This catches truncated GnuPG or Python output before it is compared.
        ASSERT_EQ(expected.size(), c.keyLength);

        QELStringToKey *s2k = nullptr;
        // On success, parse returns the number of specifier bytes consumed, here the whole
        // specifier. specifierOf then confirms the object keeps those bytes unchanged.
        ASSERT_EQ(qelS2KParse(&s2k, context, specifier.data(), specifier.size()),
                  static_cast<QELStatus>(specifier.size()));
        ASSERT_NE(s2k, nullptr);
        EXPECT_EQ(specifierOf(s2k), specifier);
        EXPECT_EQ(derive(s2k, c.passphrase, c.keyLength), expected);
        s2k->destroy(s2k);
    }
    // This only reports that a fallback was used; it does not fail the test.
    if (fallbacks > 0)
        std::printf("GnuPG unusable for %d cases; checked against Python instead\n", fallbacks);
}

TEST_F(S2KTest, CountCoding)
{
    const std::uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const QELHashDescriptor *sha1 = qelHashDescriptorFind(QELHashAlgorithm_SHA1);
    ASSERT_NE(sha1, nullptr);
    // Each row pairs a requested octet count with its expected code. Counts up to 1024, including
    // 0, code as 0. 1000 codes as 0, which is 1024 octets, and 0x3DFFFFF codes as 255 (0x3E00000),
    // as does anything larger.
    const struct {
        std::uint32_t octets;
        std::uint8_t coded;
    } table[] = {
        {0, 0},         {1000, 0},      {1024, 0},       {2048, 0x10},       {32768, 0x50},
        {65536, 0x60},  {0x3DFFFFF, 255}, {0x3E00000, 255}, {0xFFFFFFFF, 255},
    };
    for (const auto &row : table) {
        QELStringToKey *s2k = qelS2KNewIterated(context, sha1, salt, row.octets);
        ASSERT_NE(s2k, nullptr);
        // An iterated specifier is type, hash, eight salt bytes and the count code, so the code is
        // at index 10.
        ASSERT_EQ(s2k->specifierLength, 11u);
        EXPECT_EQ(s2k->specifier[10], row.coded) << row.octets;
        s2k->destroy(s2k);
    }
    // Every count on the grid codes back to its own byte.
    for (unsigned c = 0; c < 256; ++c) {
        QELStringToKey *s2k = qelS2KNewIterated(context, sha1, salt, decodedCount(static_cast<std::uint8_t>(c)));
        ASSERT_NE(s2k, nullptr);
        EXPECT_EQ(s2k->specifier[10], c);
        s2k->destroy(s2k);
    }
}

TEST_F(S2KTest, ParseResults)
{
    // A positive expected value is the number of bytes consumed, and trailing bytes are ignored.
    // {0, 2, 7} gives 2, and the literal types 4 and 5 take one byte whatever follows. A single 0
    // is rejected because the simple type also needs its hash byte.
    const struct {
        Bytes bytes;
        QELStatus expected;
    } table[] = {
        {{}, QELError_BadParams},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, QELError_BadParams},  // salted needs 10
        {{1}, QELError_BadParams},
        {{0}, QELError_BadParams},
        {{3, 2, 1, 2, 3, 4, 5, 6, 7, 8}, QELError_BadParams}, // iterated needs 11
        {{0, 2, 7}, 2},
        {{1, 2, 1, 2, 3, 4, 5, 6, 7, 8}, 10},
        {{3, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0x60, 0xFF}, 11},
        {{4, 9, 9}, 1},
        {{5}, 1},
        {{2}, QELError_UnknownS2KType},
        {{6, 2}, QELError_UnknownS2KType},
        {{0xFF, 2}, QELError_UnknownS2KType},
        {{0, 4}, QELError_UnknownHashAlgorithm},
        {{1, 7, 1, 2, 3, 4, 5, 6, 7, 8}, QELError_UnknownHashAlgorithm},
        // MD2 is no string-to-key hash of RFC 4880, though the SDK has it
        {{3, 5, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF}, QELError_UnknownHashAlgorithm},
        {{0, 5}, QELError_UnknownHashAlgorithm},
    };
    for (const auto &row : table) {
        // A null output pointer must give the same status, so parsing can check a specifier
        // without building an object.
        EXPECT_EQ(qelS2KParse(nullptr, context, row.bytes.data(), row.bytes.size()), row.expected)
            << toHex(row.bytes);
        // The output is preset to a non-null bogus value so a failure is shown to write nullptr
        // rather than leave it as it was.
        QELStringToKey *s2k = reinterpret_cast<QELStringToKey *>(0x1);
        EXPECT_EQ(qelS2KParse(&s2k, context, row.bytes.data(), row.bytes.size()), row.expected);
        if (row.expected > 0) {
            ASSERT_NE(s2k, nullptr);
            EXPECT_EQ(s2k->specifierLength, static_cast<std::uint32_t>(row.expected));
            EXPECT_EQ(specifierOf(s2k), Bytes(row.bytes.begin(), row.bytes.begin() + row.expected));
            s2k->destroy(s2k);
        } else {
            EXPECT_EQ(s2k, nullptr);
        }
    }
}

#if defined(QEL_HAVE_OPENSSL)
TEST_F(S2KTest, DerivationEdgeCasesMatchReference)
{
    const Bytes salt = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    // The long passphrases below make the hashed unit larger than the count, or leave a unit that
    // does not divide the count. For example, 4089 + 8 = 4097 bytes against 16 << 18 = 4194304
    // leaves a final partial unit of 3073 bytes.
    const std::string longPass(5000, 'p'); // longer than any internal piece
    const struct {
        const char *name;
        std::int32_t id;
        std::uint8_t type;
        std::uint8_t coded;
        std::string passphrase;
        std::size_t keyLength;
    } table[] = {
        {"SHA1", QELHashAlgorithm_SHA1, 0, 0, "passphrase", 32},      // digest(P) | digest(0, P)
        {"SHA1", QELHashAlgorithm_SHA1, 0, 0, "passphrase", 20},
        {"SHA1", QELHashAlgorithm_SHA1, 0, 0, "", 7},
        {"SHA1", QELHashAlgorithm_SHA1, 1, 0, "", 16},                // salt only
        {"MD5", QELHashAlgorithm_MD5, 1, 0, "x", 64},                 // four states
        {"SHA1", QELHashAlgorithm_SHA1, 3, 0, "0123456789", 16},      // 56 rounds of 18, then 16
        {"SHA1", QELHashAlgorithm_SHA1, 3, 0, std::string(2000, 'q'), 16}, // count below L + 8
        {"SHA1", QELHashAlgorithm_SHA1, 3, 0x60, longPass, 24},
        {"SHA256", QELHashAlgorithm_SHA256, 3, 0x60, "", 32},         // salt repeated
        {"SHA256", QELHashAlgorithm_SHA256, 3, 0xC0, std::string(4089, 'z'), 33},
        {"SHA512", QELHashAlgorithm_SHA512, 3, 0x21, "seven77", 100},
        {"RIPEMD160", QELHashAlgorithm_RIPEMD160, 3, 0x13, "ab", 21},
    };
    for (const auto &row : table) {
        const QELHashDescriptor *d = qelHashDescriptorFind(row.id);
        if (d == nullptr || EVP_get_digestbyname(row.name) == nullptr)
            continue;
        // Only types 1 and 3 take the salt, and only type 3 takes a coded count.
        QELStringToKey *s2k = row.type == 0   ? qelS2KNewSimple(context, d)
                              : row.type == 1 ? qelS2KNewSalted(context, d, salt.data())
                                              : qelS2KNewIteratedCoded(context, d, salt.data(), row.coded);
        ASSERT_NE(s2k, nullptr);
        EXPECT_EQ(s2k->specifier[1], row.id);
        // decodedCount(row.coded) is passed for every type, but the reference uses it only for the
        // iterated type. For example, SHA-512 with 0x21 hashes 17 << 8 = 4352 octets, which is 290
        // units of 15 bytes plus 2.
        EXPECT_EQ(derive(s2k, row.passphrase, row.keyLength),
                  referenceS2K(row.name, row.type, salt, decodedCount(row.coded), row.passphrase,
                               row.keyLength))
            << row.name << " type " << int(row.type) << " L " << row.passphrase.size();
        // A zero key length must succeed and write nothing.
        Bytes untouched(4, 0x5A);
        EXPECT_EQ(s2k->deriveKey(s2k, "pw", 2, untouched.data(), 0), 0);
        EXPECT_EQ(untouched, Bytes(4, 0x5A));
        s2k->destroy(s2k);
    }
}

TEST_F(S2KTest, NewDrawsSaltAndDefaultsToIteratedSHA1)
{
    ScriptedSource source;
    source.bytes = {9, 8, 7, 6, 5, 4, 3, 2};
    // The default iterated specifier is type 3, hash byte 2, the drawn salt and code 0x50, which
    // expands to 16 << 11 = 32768 octets. The reference below confirms that expansion.
    QELStringToKey *s2k = qelS2KNew(context, &source.random, QELS2KType_IteratedSalted);
    ASSERT_NE(s2k, nullptr);
    EXPECT_EQ(specifierOf(s2k), (Bytes{3, 2, 9, 8, 7, 6, 5, 4, 3, 2, 0x50}));
    ASSERT_EQ(source.requests.size(), 1u);
    // The salt is drawn in a single request for 8 bytes, with 64 passed as the second argument.
    EXPECT_EQ(source.requests[0], std::make_pair(8u, 64u));
    EXPECT_EQ(derive(s2k, "secret", 16),
              referenceS2K("SHA1", 3, {9, 8, 7, 6, 5, 4, 3, 2}, 32768, "secret", 16));
    s2k->destroy(s2k);

    // Rewinding the script makes the next constructor draw the same salt, so its specifier can be
    // compared byte for byte.
    source.position = 0;
    s2k = qelS2KNewIteratedSHA1(context, &source.random);
    ASSERT_NE(s2k, nullptr);
    EXPECT_EQ(specifierOf(s2k), (Bytes{3, 2, 9, 8, 7, 6, 5, 4, 3, 2, 0x50}));
    s2k->destroy(s2k);

    source.position = 0;
    s2k = qelS2KNew(context, &source.random, QELS2KType_Salted);
    ASSERT_NE(s2k, nullptr);
    EXPECT_EQ(specifierOf(s2k), (Bytes{1, 2, 9, 8, 7, 6, 5, 4, 3, 2}));
    s2k->destroy(s2k);

    // The simple type must not touch the random source, so the request count is recorded before
    // it.
    const std::size_t before = source.requests.size();
    s2k = qelS2KNew(context, &source.random, QELS2KType_Simple);
    ASSERT_NE(s2k, nullptr);
    EXPECT_EQ(specifierOf(s2k), (Bytes{0, 2}));
    EXPECT_FALSE(qelS2KIsSimpleMD5(s2k));
    s2k->destroy(s2k);
    EXPECT_EQ(source.requests.size(), before); // no salt for the simple type

    // Type 2 and type 6 are refused, matching the unknown types in ParseResults.
    EXPECT_EQ(qelS2KNew(context, &source.random, 2), nullptr);
    EXPECT_EQ(qelS2KNew(context, &source.random, 6), nullptr);

    s2k = qelS2KNewSimpleMD5(context);
    ASSERT_NE(s2k, nullptr);
    EXPECT_TRUE(qelS2KIsSimpleMD5(s2k));
    s2k->destroy(s2k);
}
#endif

TEST_F(S2KTest, LiteralTypesCopyThePassphrase)
{
    // The literal types use the passphrase bytes themselves as the key, which needs a passphrase
    // at least as long as the key.
    for (QELStringToKey *s2k : {qelS2KNewLiteralA(context), qelS2KNewLiteralB(context)}) {
        ASSERT_NE(s2k, nullptr);
        ASSERT_EQ(s2k->specifierLength, 1u);
        const std::string passphrase = "0123456789abcdefghijklmn"; // 24 bytes
        const Bytes key = derive(s2k, passphrase, 24);
        EXPECT_EQ(key, Bytes(passphrase.begin(), passphrase.end()));
        Bytes shortKey(23, 0xEE);
        // A 23-byte passphrase for a 24-byte key is refused, and the check below shows the buffer
        // was not written.
        EXPECT_EQ(s2k->deriveKey(s2k, passphrase.data(), 23, shortKey.data(), 24), QELError_BadParams);
        EXPECT_EQ(s2k->deriveKey(s2k, passphrase.data(), 24, shortKey.data(), 0), 0);
        EXPECT_EQ(shortKey, Bytes(23, 0xEE));
        s2k->destroy(s2k);
    }
    // The literal types draw no salt, so a null random source is accepted.
    QELStringToKey *a = qelS2KNew(context, nullptr, QELS2KType_LiteralA);
    QELStringToKey *b = qelS2KNew(context, nullptr, QELS2KType_LiteralB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->specifier[0], 4);
    EXPECT_EQ(b->specifier[0], 5);
    a->destroy(a);
    b->destroy(b);
}
