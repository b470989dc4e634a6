// What OpenSSL 3 writes by default, read here: PKCS #12 files (default and
// -legacy) over an RSA-2048 chain signed with SHA-256 import with their key
// and both certificates; a set holding a certificate the database cannot
// use imports the others and reports the refusal; PKCS #7 signed with
// SHA-256 and SHA-512 verifies; enveloped data with AES-128, AES-256 and
// triple DES opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pki_peer_fixture.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelKeyDB.h"
#include "qelKeyDBInternal.h"
#include "qelPKIPKCS7ImportInternal.h"
#include "qelRandomPoolInternal.h"
#include "qelX509KeyPacketsInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Input-format codes passed to qelImportKeys. The tests use kCertificate with a PKCS #7
// certificate set and kPKCS12 with the PKCS #12 files.
constexpr std::int32_t kCertificate = 10000, kPKCS12 = 10013;

// A CA and a leaf it certified (RSA-2048, SHA-256), the leaf's key as
// PKCS #8, an EC certificate the key database has no key type for, and
// the messages made of them.
pkitest::Workdir &dir()
{
    // Both locals are static, so OpenSSL builds the directory and its files once per process, on
    // the first call. Every test shares them, and later calls only report `made` again.
    static pkitest::Workdir d;
    static const bool made = [] {
        // The steps are joined by &&, so the first failing step stops the rest and `made` is
        // false. Order matters: ee.p8 and both .p12 files need ee.key and ee.pem. inner.der, the
        // certs-only set holding the CA, is what each envelope carries.
        return d.sh("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -keyout ca.key -out ca.pem -days 30 "
                    "-subj /CN=SHA2-CA -addext basicConstraints=critical,CA:TRUE && "
                    "openssl req -newkey rsa:2048 -nodes -sha256 -keyout ee.key -out ee.csr -subj /CN=SHA2-Leaf && "
                    "openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 5 -sha256 "
                    "-out ee.pem && "
                    "openssl x509 -in ee.pem -outform DER -out ee.der && "
                    "openssl x509 -in ca.pem -outform DER -out ca.der && "
                    "openssl pkcs8 -topk8 -nocrypt -in ee.key -outform DER -out ee.p8 && "
                    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
                    "-out ec.pem -days 5 -subj /CN=EC && "
                    "openssl pkcs12 -export -inkey ee.key -in ee.pem -certfile ca.pem -passout pass:s3cret "
                    "-out default.p12 && "
                    "openssl pkcs12 -export -legacy -inkey ee.key -in ee.pem -certfile ca.pem -passout pass:s3cret "
                    "-out legacy.p12 && "
                    "openssl crl2pkcs7 -nocrl -certfile ee.pem -certfile ec.pem -certfile ca.pem -outform DER "
                    "-out mixed.p7b && "
                    "openssl crl2pkcs7 -nocrl -certfile ec.pem -outform DER -out ec.p7b && "
                    "echo 'signed with SHA-2' > m.txt && "
                    "openssl cms -sign -md sha256 -nodetach -binary -in m.txt -signer ee.pem -inkey ee.key "
                    "-outform DER -out signed256.der && "
                    "openssl cms -sign -md sha512 -nodetach -binary -in m.txt -signer ee.pem -inkey ee.key "
                    "-outform DER -out signed512.der && "
                    "openssl crl2pkcs7 -nocrl -certfile ca.pem -outform DER -out inner.der && "
                    "openssl cms -encrypt -aes256 -binary -in inner.der -outform DER -out aes256.der ee.pem && "
                    "openssl cms -encrypt -aes128 -binary -in inner.der -outform DER -out aes128.der ee.pem && "
                    "openssl cms -encrypt -des3 -binary -in inner.der -outform DER -out des3.der ee.pem") == 0;
    }();
    // An EXPECT rather than an ASSERT, because the function returns a reference. A failed build is
    // reported on every call, and the test goes on with whatever files exist.
    EXPECT_TRUE(made);
    return d;
}

// Adds a list of the key databases a test made, all released at teardown, plus helpers that import
// and compare certificates.
class SHA2PeerTest : public pkitest::PeerContextTest {
protected:
    void SetUp() override
    {
        PeerContextTest::SetUp();
        // When the base class has skipped the test, the random pool is left alone.
        if (IsSkipped())
            return;
        qelRandomPoolSetSeeded();
    }
    void TearDown() override
    {
        // Every database recorded by keep is released, and each must release with NoErr. This
        // happens before PeerContextTest::TearDown runs.
        for (QELKeyDB *db : made)
            EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        PeerContextTest::TearDown();
    }
    // Returns its argument unchanged, so it can wrap an import call. A null result is not
    // recorded.
    QELKeyDB *keep(QELKeyDB *db)
    {
        if (db != nullptr)
            made.push_back(db);
        return db;
    }
    // The option list is the input buffer, its format, the caller's extra option and the
    // terminating last option. `out` stays null when the import fails, and the status goes to
    // *status.
    QELKeyDB *importKeys(const Bytes &in, std::int32_t format, QELOptionList *extra, QELStatus *status)
    {
        QELKeyDB *out = nullptr;
        *status = qelImportKeys(ctx, &out, qelOptionInputBuffer(ctx, in.data(), in.size()),
                                qelOptionInputFormat(ctx, format), extra, qelOptionLastOption(ctx));
        return keep(out);
    }
    // The certificates the database carries, as received, sorted.
    static std::vector<Bytes> certificates(QELKeyDB *where) { return sorted(pkitest::x509Certificates(where)); }
    // Takes a copy and sorts it by octets. Comparisons then do not depend on the order in which
    // the database lists its certificates.
    static std::vector<Bytes> sorted(std::vector<Bytes> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
    // The leaf's certificate as one database, its private key as another.
    void openLeaf(QELKeyDB *&certDB, QELKeyDB *&keyDB)
    {
        // The certificate is imported alone first. The PKCS #8 key is then imported against that
        // database, where it finds its public key. Both databases are kept for release.
        const Bytes cert = dir().read("ee.der"), p8 = dir().read("ee.p8");
        ASSERT_EQ(qelX509ImportCertificate(cert.data(), cert.size(), ctx, nullptr, &certDB), QELError_NoErr);
        keep(certDB);
        ASSERT_EQ(qelX509ImportPrivateKeyInfo(p8.data(), p8.size(), ctx, certDB, &keyDB), QELError_NoErr);
        keep(keyDB);
    }
    std::vector<QELKeyDB *> made;
};

TEST_F(SHA2PeerTest, OpenSSL3PKCS12FilesImportWithKeyAndChain)
{
    // The expected content of each file: the leaf and CA DER, sorted like certificates().
    const std::vector<Bytes> chain = sorted({dir().read("ee.der"), dir().read("ca.der")});
    for (const char *file : {"default.p12", "legacy.p12"}) {
        SCOPED_TRACE(file);
        QELStatus s = 0;
        // The passphrase is the one given to -passout when the files were made.
        QELKeyDB *db = importKeys(dir().read(file), kPKCS12, qelOptionPassphrase(ctx, "s3cret"), &s);
        ASSERT_EQ(s, QELError_NoErr);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(certificates(db), chain);
        std::size_t secret = 0;
        // Counts the secret keys among the live keys. Only the leaf's private key should be one.
        for (QELKeyObject *k : keystest::liveKeys(db))
            secret += qelKeyObjIsSecret(k) ? 1 : 0;
        EXPECT_EQ(secret, 1u);
    }
}

TEST_F(SHA2PeerTest, AnUnusableCertificateLeavesTheOthersImported)
{
    // Straight from the set: the EC certificate is passed over and its
    // refusal left as the database's last error.
    QELPKCS7ImportResult r{};
    const Bytes mixed = dir().read("mixed.p7b");
    // With no key database the call only splits the message. The certificates block it allocates
    // is freed with qelMemFree once the set is imported.
    ASSERT_EQ(qelCertImportPKCS7(ctx, mixed.data(), mixed.size(), nullptr, nullptr, &r), QELError_NoErr);
    ASSERT_NE(r.certificates, nullptr);
    QELKeyDB *set = nullptr;
    ASSERT_EQ(qelX509ImportCertificateSet(r.certificates, r.certificatesLength, ctx, nullptr, &set), QELError_NoErr);
    keep(set);
    EXPECT_EQ(qelMemFree(r.certificates), QELError_NoErr);
    EXPECT_EQ(certificates(set), sorted({dir().read("ee.der"), dir().read("ca.der")}));
    // The import itself returns NoErr, so the EC refusal is visible only here.
    EXPECT_NE(qelKeyDBGetLastError(set), QELError_NoErr);

    // Through key import.
    QELStatus s = 0;
    // The same .p7b, given to key import as kCertificate, yields the same two certificates.
    QELKeyDB *db = importKeys(mixed, kCertificate, qelOptionNull(ctx), &s);
    ASSERT_EQ(s, QELError_NoErr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(certificates(db), sorted({dir().read("ee.der"), dir().read("ca.der")}));

    // A set of nothing but the unusable one is refused whole.
    EXPECT_EQ(importKeys(dir().read("ec.p7b"), kCertificate, qelOptionNull(ctx), &s), nullptr);
    // When no certificate of the set is usable, key import gives a null database and
    // QELError_CodecFailed.
    EXPECT_EQ(s, QELError_CodecFailed);
}

TEST_F(SHA2PeerTest, SHA256AndSHA512SignedDataVerifies)
{
    QELKeyDB *certDB = nullptr, *keyDB = nullptr;
    openLeaf(certDB, keyDB);
    for (const char *file : {"signed256.der", "signed512.der"}) {
        SCOPED_TRACE(file);
        const Bytes message = dir().read(file);
        QELPKCS7ImportResult r{};
        // certDB is where the signer's public key is looked up. Any certificate or CRL blocks the
        // message carries are freed right after.
        ASSERT_EQ(qelCertImportPKCS7(ctx, message.data(), message.size(), certDB, nullptr, &r), QELError_NoErr);
        for (std::uint8_t *block : {r.certificates, r.crls})
            if (block != nullptr) {
                EXPECT_EQ(qelMemFree(block), QELError_NoErr);
            }
        EXPECT_EQ(r.isSigned, 1);
        // The signer is the leaf, the only key of certDB.
        EXPECT_EQ(r.signerKey, pkitest::firstKey(certDB));
        EXPECT_EQ(r.signerFound, 1);
        EXPECT_EQ(r.signatureValid, 1);
        // One changed octet of the content: found, not valid.
        Bytes tampered = message;
        // -nodetach put the content inside the DER, so its text can be found there. Flipping the
        // low bit of the first octet turns 's' (0x73) into 'r' (0x72).
        const std::string text = "signed with";
        const auto at = std::search(tampered.begin(), tampered.end(), text.begin(), text.end());
        ASSERT_NE(at, tampered.end());
        *at ^= 1;
        // The same certDB verifies again. The signer is still matched by its identifier, but the
        // digest no longer agrees.
        ASSERT_EQ(qelCertImportPKCS7(ctx, tampered.data(), tampered.size(), certDB, nullptr, &r), QELError_NoErr);
        for (std::uint8_t *block : {r.certificates, r.crls})
            if (block != nullptr) {
                EXPECT_EQ(qelMemFree(block), QELError_NoErr);
            }
        EXPECT_EQ(r.signerFound, 1);
        EXPECT_EQ(r.signatureValid, 0);
    }
}

TEST_F(SHA2PeerTest, AESAndTripleDESEnvelopesOpen)
{
    QELKeyDB *certDB = nullptr, *keyDB = nullptr;
    openLeaf(certDB, keyDB);
    for (const char *file : {"aes256.der", "aes128.der", "des3.der"}) {
        SCOPED_TRACE(file);
        const Bytes envelope = dir().read(file);
        QELPKCS7ImportResult r{};
        // keyDB, holding the leaf's private key, is where the recipient key is searched for.
        ASSERT_EQ(qelCertImportPKCS7(ctx, envelope.data(), envelope.size(), keyDB, nullptr, &r), QELError_NoErr);
        EXPECT_EQ(r.decryptionKey, pkitest::firstKey(keyDB));
        ASSERT_NE(r.certificates, nullptr);
        // The decrypted content is inner.der, a certs-only set. The CA's DER must appear somewhere
        // in the certificates block returned from it.
        const Bytes certs(r.certificates, r.certificates + r.certificatesLength);
        const Bytes ca = dir().read("ca.der");
        EXPECT_NE(std::search(certs.begin(), certs.end(), ca.begin(), ca.end()), certs.end());
        for (std::uint8_t *block : {r.certificates, r.crls})
            if (block != nullptr) {
                EXPECT_EQ(qelMemFree(block), QELError_NoErr);
            }
    }
}

} // namespace
