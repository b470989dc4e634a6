// PKCS #12 both ways against OpenSSL and Python's cryptography: files that
// `openssl pkcs12 -export` writes (OpenSSL 3's PBES2/AES/SHA-256 default,
// -legacy, and other MAC and cipher choices) import here with the right key
// and certificates; files written here open in both peers. Also the hostile
// cases: a huge iteration count, a wrong password with and without a MAC,
// padding whose inner octets are wrong, and the local key ID.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../keys/keys_fixture.h"
#include "asn1PKCS12.h"
#include "pki_test_util.h"
#include "qelAlgorithms.h"
#include "qelPKCS12Internal.h"
#include "qelRandomPoolInternal.h"
#include "qelX509KeysInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pkitest::run;

// Runs `openssl version` once and caches whether it exited with status zero, so each test's SetUp
// can skip cheaply when no OpenSSL binary is on the path.
bool haveOpenSSL()
{
    static const bool found = [] {
        int status = 0;
        run("openssl version >/dev/null 2>&1", &status);
        return status == 0;
    }();
    return found;
}

// One private directory per test binary, with an RSA key, its certificate
// from a small CA, and the DER forms the checks compare with.
class Files : public pkitest::Workdir {
public:
    // Builds a small chain in the work directory: a self-signed CA, a leaf signed by it with
    // serial 7, the leaf key as unencrypted PKCS#8 DER, both certificates in DER, and the leaf's
    // RSAPublicKey in DER for the local key ID check. The steps are joined with && so any failing
    // step leaves ok_ false.
    Files()
    {
        ok_ = sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=CA && "
                 "openssl req -newkey rsa:1024 -nodes -keyout k.pem -out k.csr -subj /CN=Leaf && "
                 "openssl x509 -req -in k.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 5 -out c.pem && "
                 "openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.p8 && "
                 "openssl x509 -in c.pem -outform DER -out c.der && "
                 "openssl x509 -in ca.pem -outform DER -out ca.der && "
                 "openssl rsa -in k.pem -RSAPublicKey_out -outform DER -out k.rsapub") == 0;
    }
    bool ok() const { return ok_; }
    Bytes bytes(const std::string &name) const { return read(name); }

private:
    bool ok_ = false;
};

// A function-local static, so one Files exists for the whole binary and its OpenSSL commands run
// only on first use; every test shares the same key and certificates.
Files &files()
{
    static Files f;
    return f;
}

// True when needle occurs as one contiguous run of octets inside hay, which lets checks find a DER
// element whatever surrounds it.
bool contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class PKCS12Test : public keystest::ContextTest {
protected:
    void SetUp() override
    {
        keystest::ContextTest::SetUp();
        // Export draws its salts from the random pool, so the pool must count as seeded before any
        // export runs.
        qelRandomPoolSetSeeded(); // salts come from the pool
        // Skips rather than fails when OpenSSL is missing or the fixture's file creation failed,
        // since every test below needs those files.
        if (!haveOpenSSL() || !files().ok())
            GTEST_SKIP() << "no OpenSSL";
    }

    struct Imported {
        QELStatus status = 0;
        Bytes key, certificates;
    };
    // Imports a PFX, copies the key and certificate outputs into vectors and frees the library's
    // buffers. On a non-zero status it also checks that neither output was allocated, so a failed
    // import never hands back partial results.
    Imported importBytes(const Bytes &pfx, const std::string &password)
    {
        Imported r;
        std::uint8_t *key = nullptr, *certs = nullptr;
        std::uint64_t keyLength = 0, certsLength = 0;
        r.status = qelPKCS12Import(ctx, pfx.data(), pfx.size(), password.data(), password.size(), &key, &keyLength,
                                   &certs, &certsLength);
        if (key != nullptr)
            r.key.assign(key, key + keyLength);
        if (certs != nullptr)
            r.certificates.assign(certs, certs + certsLength);
        if (r.status != 0) {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(certs, nullptr);
        }
        if (key != nullptr) {
            EXPECT_EQ(qelMemFree(key), QELError_NoErr);
        }
        if (certs != nullptr) {
            EXPECT_EQ(qelMemFree(certs), QELError_NoErr);
        }
        return r;
    }
    // Exports the fixture key with the leaf and CA certificates, checks the export status against
    // expect, and returns the PFX octets. The result is empty when nothing was written, as in the
    // refused-parameter cases.
    Bytes exportOurs(const std::string &password, std::int32_t macIterations, std::int32_t keyIterations,
                     const std::string &name = "Leaf key", QELStatus expect = QELError_NoErr)
    {
        const Bytes key = files().bytes("k.p8");
        // The DER SET OF the leaf and the CA certificate.
        Bytes body = files().bytes("c.der");
        const Bytes ca = files().bytes("ca.der");
        body.insert(body.end(), ca.begin(), ca.end());
        // The header is 31 82 followed by a two-octet length, which is correct DER only when the
        // body is between 256 and 65535 octets. Two DER certificates for 1024-bit RSA keys fall in
        // that range.
        Bytes set = {0x31, 0x82, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
        set.insert(set.end(), body.begin(), body.end());
        std::uint8_t *out = nullptr;
        std::uint64_t outLength = 0;
        EXPECT_EQ(qelPKCS12Export(ctx, key.data(), key.size(), password.data(), password.size(), set.data(), set.size(),
                                  name.data(), name.size(), macIterations, keyIterations, 0, &out, &outLength),
                  expect);
        Bytes pfx;
        if (out != nullptr)
            pfx.assign(out, out + outLength);
        if (out != nullptr) {
            EXPECT_EQ(qelMemFree(out), QELError_NoErr);
        }
        return pfx;
    }
    // Checks that the key comes back exactly as the original PKCS#8 DER. It also checks that the
    // certificates form one SET OF with a four-octet header (31 82 hh ll) holding both
    // certificates and nothing else; hence the size check of 4 plus both certificate lengths.
    void expectLeafAndCA(const Imported &r)
    {
        EXPECT_EQ(r.key, files().bytes("k.p8"));
        ASSERT_GT(r.certificates.size(), 4u);
        EXPECT_EQ(r.certificates[0], 0x31);
        const Bytes leaf = files().bytes("c.der"), ca = files().bytes("ca.der");
        EXPECT_TRUE(contains(r.certificates, leaf));
        EXPECT_TRUE(contains(r.certificates, ca));
        EXPECT_EQ(r.certificates.size(), 4 + leaf.size() + ca.size());
    }
};

// ---- OpenSSL's files import here ------------------------------------------------------------
struct OpenSSLForm {
    const char *name;
    const char *options;
};

// Each options string is appended to `openssl pkcs12 -export`. `-certpbe NONE` leaves the
// certificate bag unencrypted, and `-iter 3` sets the iteration count.
constexpr OpenSSLForm kForms[] = {
    {"default (PBES2 AES-256, SHA-256 MAC)", ""},
    {"legacy (RC2-40 certificates, 3DES key, SHA-1 MAC)", "-legacy"},
    {"3DES everywhere, SHA-1 MAC", "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1"},
    {"AES-128 key, plain certificates, SHA-512 MAC", "-keypbe AES-128-CBC -certpbe NONE -macalg sha512"},
    {"PBES2 with an HMAC-SHA-1 PRF", "-keypbe AES-192-CBC -certpbe AES-128-CBC -macalg sha384 -iter 3"},
    {"no MAC", "-nomac"},
};

TEST_F(PKCS12Test, OpenSSLFilesImportWithTheRightKeyAndCertificates)
{
    // Each form rewrites in.p12 with the password s3cret, and then the same import and comparison
    // run on it.
    for (const OpenSSLForm &form : kForms) {
        SCOPED_TRACE(form.name);
        ASSERT_EQ(files().sh(std::string("openssl pkcs12 -export ") + form.options +
                             " -inkey k.pem -in c.pem -certfile ca.pem -passout pass:s3cret -out in.p12"),
                  0);
        const Imported r = importBytes(files().bytes("in.p12"), "s3cret");
        ASSERT_EQ(r.status, QELError_NoErr);
        expectLeafAndCA(r);
    }
}

TEST_F(PKCS12Test, EmptyPasswordFilesImport)
{
    // `pass:` with nothing after it gives an empty password, tried with both the default and the
    // legacy algorithms.
    for (const char *options : {"", "-legacy"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(files().sh(std::string("openssl pkcs12 -export ") + options +
                             " -inkey k.pem -in c.pem -certfile ca.pem -passout pass: -out empty.p12"),
                  0);
        const Imported r = importBytes(files().bytes("empty.p12"), "");
        ASSERT_EQ(r.status, QELError_NoErr);
        expectLeafAndCA(r);
    }
}

TEST_F(PKCS12Test, WrongPasswordIsRefusedAndNeverYieldsSuccessWithoutAKey)
{
    // mac.p12 has the default MAC. nomac.p12 has no MAC and unencrypted certificates, so only the
    // key's decryption can expose a wrong password.
    ASSERT_EQ(files().sh("openssl pkcs12 -export -inkey k.pem -in c.pem -passout pass:right -out mac.p12 && "
                         "openssl pkcs12 -export -nomac -certpbe NONE -inkey k.pem -in c.pem -passout pass:right "
                         "-out nomac.p12"),
              0);
    // With a MAC present, a wrong password is caught at the MAC check and reported as a bad
    // passphrase.
    EXPECT_EQ(importBytes(files().bytes("mac.p12"), "wrong").status, QELError_BadPassphrase);
    // Without a MAC the wrong password shows when the key is decrypted: the
    // import fails rather than succeed with the certificate alone.
    EXPECT_NE(importBytes(files().bytes("nomac.p12"), "wrong").status, QELError_NoErr);
    // The right password still opens the MAC-less file, so the failure just above comes from the
    // password and not from the form.
    EXPECT_EQ(importBytes(files().bytes("nomac.p12"), "right").status, QELError_NoErr);
}

TEST_F(PKCS12Test, UnknownMACAlgorithmAndHugeIterationCountsAreRefused)
{
    // A MAC iteration count of 65536 (02 03 01 00 00), then patched to
    // 8388607, above the cap: refused at once rather than run.
    Bytes pfx = exportOurs("pw", 65536, 2);
    // DER INTEGER 65536: tag 02, length 03, contents 01 00 00. The key iteration count of 2
    // encodes differently, so the first match is the MAC count.
    const Bytes count = {0x02, 0x03, 0x01, 0x00, 0x00};
    auto at = std::search(pfx.begin(), pfx.end(), count.begin(), count.end());
    ASSERT_NE(at, pfx.end());
    EXPECT_EQ(importBytes(pfx, "pw").status, QELError_NoErr);
    // Writes 7F FF FF over the three contents octets. The length and positive sign stay the same,
    // so the file still parses and only the count changes, to 8388607.
    at[2] = 0x7F, at[3] = 0xFF, at[4] = 0xFF;
    EXPECT_EQ(importBytes(pfx, "pw").status, QELError_PKIOperationFailed);
    // The MAC's digest algorithm SHA-256 (60 86 48 01 65 03 04 02 01) made
    // an OID of that arc no hash has: refused as unknown, not checked with
    // SHA-256.
    Bytes other = exportOurs("pw", 1, 2);
    // The complete OID element for SHA-256, with tag 06 and length 09, so the search matches an
    // OID and not stray octets.
    const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    auto oid = std::search(other.begin(), other.end(), sha256.begin(), sha256.end());
    ASSERT_NE(oid, other.end());
    // The last contents octet, 01, becomes 7F, which keeps the same arc and length but names an
    // OID with no hash behind it.
    oid[10] = 0x7F;
    EXPECT_EQ(importBytes(other, "pw").status, QELError_UnknownHashAlgorithm);
    // Export refuses counts out of range.
    exportOurs("pw", 0, 2, "n", QELError_BadParams);
    exportOurs("pw", 1, static_cast<std::int32_t>(kQELPKCS12MaxIterations + 1), "n", QELError_BadParams);
}

// ---- our files open in OpenSSL and cryptography ------------------------------------------------
TEST_F(PKCS12Test, OurFilesOpenInOpenSSLAndCryptography)
{
    // The password "paéss" in UTF-8 is used with 2048 MAC iterations and 1000 key iterations. The
    // checks of OpenSSL's -info output below expect both counts.
    const Bytes pfx = exportOurs("pa\xC3\xA9ss", 2048, 1000);
    ASSERT_FALSE(pfx.empty());
    files().write("ours.p12", pfx);
    // OpenSSL: the MAC verifies, the key and both certificates come out.
    ASSERT_EQ(files().sh("openssl pkcs12 -in ours.p12 -info -nodes -passin pass:pa\xC3\xA9ss -out info.txt 2>info.err && "
                         "openssl pkcs12 -in ours.p12 -nocerts -nodes -passin pass:pa\xC3\xA9ss | "
                         "openssl pkcs8 -topk8 -nocrypt -outform DER -out back.p8 && "
                         "openssl pkcs12 -in ours.p12 -nokeys -passin pass:pa\xC3\xA9ss -out back.pem"),
              0);
    // back.p8 is OpenSSL's extracted key converted to unencrypted PKCS#8 DER, so equality with
    // k.p8 shows the key survives the round trip octet for octet.
    EXPECT_EQ(files().bytes("back.p8"), files().bytes("k.p8"));
    // OpenSSL prints the -info details to stderr, so info.err is searched together with info.txt.
    const std::string info = qeltest::readFile(files() / "info.err") + qeltest::readFile(files() / "info.txt");
    EXPECT_NE(info.find("MAC: sha256, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 1000"), std::string::npos) << info;
    EXPECT_NE(info.find("friendlyName: Leaf key"), std::string::npos) << info;
    const std::string pems = qeltest::readFile(files() / "back.pem");
    EXPECT_NE(pems.find("subject=CN = Leaf"), std::string::npos);
    EXPECT_NE(pems.find("subject=CN = CA"), std::string::npos);

    // The local key ID is SHA-1 over the key's modulus and exponent elements.
    const Bytes rsapub = files().bytes("k.rsapub");
    ASSERT_GT(rsapub.size(), 4u);
    // Skips the RSAPublicKey SEQUENCE header, which is two octets in short form or two plus the
    // count of length octets in long form (30 81 89 gives 3). What remains is the modulus and
    // exponent INTEGER elements.
    const std::size_t header = (rsapub[1] & 0x80) ? 2 + (rsapub[1] & 0x7F) : 2;
    files().write("ne.bin", Bytes(rsapub.begin() + static_cast<long>(header), rsapub.end()));
    // `-r` puts the hex digest first, and cut keeps its 40 hex digits, which are the 20 octets of
    // SHA-1.
    std::string id = run("openssl dgst -sha1 -r " + (files() / "ne.bin") + " | cut -c1-40");
    std::string spaced;
    // Splits the digest into pairs separated by spaces; i runs 0, 2, … 38, giving 20 pairs,
    // matching how OpenSSL prints localKeyID.
    for (std::size_t i = 0; i + 1 < 40 && i + 1 < id.size(); i += 2)
        spaced += (spaced.empty() ? "" : " ") + id.substr(i, 2);
    // Upper case, matching the hex that the localKeyID search expects.
    std::transform(spaced.begin(), spaced.end(), spaced.begin(), ::toupper);
    EXPECT_NE(info.find("localKeyID: " + spaced), std::string::npos) << spaced << "\n" << info;

    // The skip comes after all the OpenSSL checks, so those still count when Python's cryptography
    // is absent.
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no Python cryptography";
    // The script opens the file with the UTF-8 password octets and prints the key as PKCS#8 DER
    // hex, the leaf certificate's DER hex, and the number of further certificates. 2>&1 puts any
    // Python error into the compared string.
    const std::string py = run(
        "python3 -c \"import sys\nfrom cryptography.hazmat.primitives.serialization import pkcs12, Encoding, "
        "PrivateFormat, NoEncryption\nk, c, more = pkcs12.load_key_and_certificates(open('" +
        (files() / "ours.p12") +
        "','rb').read(), 'pa\xC3\xA9ss'.encode())\nsys.stdout.write(k.private_bytes(Encoding.DER, "
        "PrivateFormat.PKCS8, NoEncryption()).hex() + ' ' + c.public_bytes(Encoding.DER).hex() + ' ' + "
        "str(len(more)))\" 2>&1");
    // The trailing " 1" is the CA, the one certificate besides the leaf.
    EXPECT_EQ(py, pkitest::toHex(files().bytes("k.p8").data(), files().bytes("k.p8").size()) + " " +
                      pkitest::toHex(files().bytes("c.der").data(), files().bytes("c.der").size()) + " 1");
}

TEST_F(PKCS12Test, OurFilesComeBackWhole)
{
    // Three passwords are tried: empty, a single ASCII letter, and one containing the three-octet
    // UTF-8 euro sign. Each is exported and imported again.
    for (const std::string password : {"", "x", "long password with \xE2\x82\xAC"}) {
        const Bytes pfx = exportOurs(password, 1, 3);
        const Imported r = importBytes(pfx, password);
        ASSERT_EQ(r.status, QELError_NoErr);
        expectLeafAndCA(r);
    }
    // Every bag of our file carries the friendly name; an empty one is 1E 00.
    const Bytes unnamed = exportOurs("p", 1, 1, "");
    // SET of length 2 holding a BMPString (1E) of length 0.
    const Bytes emptyName = {0x31, 0x02, 0x1E, 0x00};
    EXPECT_TRUE(contains(unnamed, emptyName));
}

// ---- the pieces --------------------------------------------------------------------------------
TEST_F(PKCS12Test, BMPPasswordForms)
{
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(ctx);
    // Each row pairs input octets with the expected BMP form, which ends with the 00 00
    // terminator.
    struct Row {
        const char *text;
        Bytes bmp;
    } rows[] = {
        {"", {0x00, 0x00}},
        {"a", {0x00, 0x61, 0x00, 0x00}},
        {"\xC3\xA9", {0x00, 0xE9, 0x00, 0x00}},
        {"\xF0\x9F\x98\x80", {0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x00}},
        {"\xE9", {0x00, 0xE9, 0x00, 0x00}}, // not UTF-8: one unit per octet
    };
    // U+1F600 has no single 16-bit unit, so it becomes the surrogate pair D83D DE00 before the
    // terminator; the empty password gives only the terminator.
    for (const Row &row : rows) {
        std::uint8_t *out = nullptr;
        std::size_t n = 0;
        ASSERT_EQ(qelPKCS12PasswordToBMP(mgr, reinterpret_cast<const std::uint8_t *>(row.text), std::strlen(row.text),
                                         &out, &n),
                  QELError_NoErr);
        EXPECT_EQ(Bytes(out, out + n), row.bmp) << row.text;
        EXPECT_EQ(qelMemFree(out), QELError_NoErr);
    }
}

TEST_F(PKCS12Test, DecryptionChecksEveryPaddingOctet)
{
    // Key and IV of pbeWithSHAAnd3-KeyTripleDES-CBC for a known salt and
    // password, then OpenSSL encrypts chosen final blocks without padding.
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(ctx);
    const std::string text = "pw";
    std::uint8_t *bmp = nullptr;
    std::size_t bmpLength = 0;
    ASSERT_EQ(qelPKCS12PasswordToBMP(mgr, reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), &bmp,
                                     &bmpLength),
              QELError_NoErr);
    const std::uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t *key = nullptr, *iv = nullptr;
    std::size_t keyLength = 0, ivLength = 0;
    // ID 1 derives key material and ID 2 the IV, each with five SHA-1 iterations over the same
    // salt and BMP password.
    ASSERT_EQ(qelPKCS12DeriveKey(mgr, QELHashAlgorithm_SHA1, 1, 5, salt, sizeof salt, bmp, bmpLength, 24, &key,
                                 &keyLength),
              QELError_NoErr);
    ASSERT_EQ(qelPKCS12DeriveKey(mgr, QELHashAlgorithm_SHA1, 2, 5, salt, sizeof salt, bmp, bmpLength, 8, &iv,
                                 &ivLength),
              QELError_NoErr);
    // The requested 24 and 8 octets come back rounded up to whole 20-octet SHA-1 outputs: 24
    // becomes 40 and 8 becomes 20. Only the first 24 and 8 octets are used.
    EXPECT_EQ(keyLength, 40u);
    EXPECT_EQ(ivLength, 20u);
    const std::string keyHex = pkitest::toHex(key, 24), ivHex = pkitest::toHex(iv, 8);
    EXPECT_EQ(qelMemFree(key), QELError_NoErr);
    EXPECT_EQ(qelMemFree(iv), QELError_NoErr);
    // The decryption takes the password both as raw text and in its BMP form.
    const QELPKCS12Password password{reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), bmp, bmpLength};

    // AlgorithmIdentifier parameters: PKCS12PbeParams {salt, 5}.
    const Bytes params = {0x30, 0x0D, 0x04, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x02, 0x01, 0x05};
    // DER contents of the OID 1.2.840.113549.1.12.1.3, the 3DES scheme whose key and IV were
    // derived above.
    static const std::uint8_t oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x03};
    ASN1_OctetString any{params.size(), const_cast<std::uint8_t *>(params.data())};
    ASN1_AlgorithmIdentifier algorithm{{sizeof oid, const_cast<std::uint8_t *>(oid)}, &any};
    QELX509Codec codec(mgr);

    // Each row gives one final plaintext block with the padding already written, the expected
    // status, and the unpadded length expected.
    struct Row {
        Bytes plain;
        QELStatus status;
        std::size_t length;
    } rows[] = {
        {{'A', 'B', 'C', 'D', 'E', 3, 3, 3}, QELError_NoErr, 5},
        {{'A', 'B', 'C', 'D', 'E', 3, 2, 3}, QELError_PKIOperationFailed, 0}, // an inner octet differs
        {{'A', 'B', 'C', 'D', 'E', 7, 3, 3}, QELError_PKIOperationFailed, 0},
        {{8, 8, 8, 8, 8, 8, 8, 8}, QELError_NoErr, 0},
        {{1, 2, 3, 4, 5, 6, 7, 0}, QELError_PKIOperationFailed, 0},
        {{1, 2, 3, 4, 5, 6, 7, 9}, QELError_PKIOperationFailed, 0},
        {{}, QELError_PKIOperationFailed, 0}, // empty content
    };
    for (const Row &row : rows) {
        files().write("plain.bin", row.plain);
        // -nopad makes OpenSSL encrypt exactly the chosen block, so the test alone decides the
        // padding. An empty plain file gives empty cipher text.
        ASSERT_EQ(files().sh("openssl enc -des-ede3-cbc -nopad -K " + keyHex + " -iv " + ivHex +
                             " -in plain.bin -out cipher.bin"),
                  0);
        const Bytes cipher = files().bytes("cipher.bin");
        std::uint8_t *out = nullptr;
        std::uint64_t outLength = 0;
        EXPECT_EQ(qelPKCS12Decrypt(ctx, &password, cipher.data(), cipher.size(), &algorithm, codec.get(), &out,
                                   &outLength),
                  row.status);
        // A refused block leaves the output length at zero as well as the pointer null.
        EXPECT_EQ(outLength, row.length);
        if (row.status == 0) {
            EXPECT_EQ(Bytes(out, out + outLength), Bytes(row.plain.begin(), row.plain.begin() + row.length));
        } else {
            EXPECT_EQ(out, nullptr);
        }
        if (out != nullptr) {
            EXPECT_EQ(qelMemFree(out), QELError_NoErr);
        }
    }
    EXPECT_EQ(qelMemFree(bmp), QELError_NoErr);
}

TEST_F(PKCS12Test, DerivationAgreesWithPBKDF2Vectors)
{
    // RFC 6070: PBKDF2-HMAC-SHA1("password", "salt", 2, 20).
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(ctx);
    std::uint8_t out[25];
    // The first RFC 6070 vector: 2 iterations with a 20-octet output.
    ASSERT_EQ(qelPKCS12PBKDF2(mgr, QELHashAlgorithm_SHA1, reinterpret_cast<const std::uint8_t *>("password"), 8,
                              reinterpret_cast<const std::uint8_t *>("salt"), 4, 2, out, 20),
              QELError_NoErr);
    EXPECT_EQ(pkitest::toHex(out, 20), "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
    // RFC 6070: "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25.
    ASSERT_EQ(qelPKCS12PBKDF2(mgr, QELHashAlgorithm_SHA1,
                              reinterpret_cast<const std::uint8_t *>("passwordPASSWORDpassword"), 24,
                              reinterpret_cast<const std::uint8_t *>("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 36, 4096,
                              out, 25),
              QELError_NoErr);
    EXPECT_EQ(pkitest::toHex(out, 25), "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
    // Empty password and salt with zero iterations are refused as bad parameters.
    EXPECT_EQ(qelPKCS12PBKDF2(mgr, QELHashAlgorithm_SHA1, nullptr, 0, nullptr, 0, 0, out, 20), QELError_BadParams);
}

} // namespace
