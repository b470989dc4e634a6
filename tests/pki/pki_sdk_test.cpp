// The toolkit callbacks bound to the SDK, with keys of a GnuPG-made ring:
// digests and signatures checked by OpenSSL, content decryption of blobs
// OpenSSL made (good and bad padding, wrong IV and key lengths, empty
// content), content encryption to two recipients, the signature-OID lookup
// on whole OIDs, and moving certificates out of a SignedData.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../keys/keys_fixture.h"
#include "asn1PKCS7.h"
#include "pki_test_util.h"
#include "qelClientEncode.h"
#include "qelKeyIter.h"
#include "qelKeyObjInternal.h"
#include "qelPKISDKInternal.h"
#include "qelRandomPoolInternal.h"
#include "qelX509KeyServicesInternal.h"
#include "qelX509KeysInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pkitest::run;
using pkitest::toHex;

using Dir = pkitest::Workdir;

class PKISDKTest : public keystest::ContextTest {
protected:
    void SetUp() override
    {
        keystest::ContextTest::SetUp();
        // The pool is marked seeded before any test signs or makes a content key. This also runs
        // for tests that are skipped just below.
        qelRandomPoolSetSeeded();
        int status = 0;
        // A nonzero exit status from `openssl version` means there is no OpenSSL to judge the
        // output, so the whole fixture is skipped before the ring is opened.
        run("openssl version >/dev/null 2>&1", &status);
        if (status != 0)
            GTEST_SKIP() << "no OpenSSL";
        // The ring's keys carry the passphrases used across these tests ("alice-pass", "bob-pass",
        // "carol-pass").
        db = openOwned(keystest::readFile(keystest::dataPath("keyedit_secret.gpg")));
        ASSERT_NE(db, nullptr);
        QELKeyIter *iter = nullptr;
        ASSERT_EQ(qelKeyIterNewOnDB(db, &iter), QELError_NoErr);
        QELKeyObject *object = nullptr;
        // The iterator is walked until it returns anything but QELError_NoErr. Only objects of key
        // or subkey type are kept, in the database's order, so the indices below depend on that
        // order.
        while (qelKeyIterNext(iter, -1, &object) == QELError_NoErr)
            if (qelKeyObjType(object) == QELObjectType_Key || qelKeyObjType(object) == QELObjectType_SubKey)
                keys.push_back(object);
        ASSERT_EQ(qelKeyIterFree(iter), QELError_NoErr);
        // Alice (RSA), her RSA subkey, Bob (DSA), his ElGamal subkey, Carol (RSA), ...
        ASSERT_GE(keys.size(), 5u);
        // The fixed indices rely on the ring order in the comment above; keys[3] is collected but
        // never named.
        alice = keys[0];
        aliceSub = keys[1];
        bob = keys[2];
        carol = keys[4];
    }
    // A callback data over the key with its passphrase (null: no options).
    QELPKICallbackData data(QELKeyObject *key, const char *passphrase)
    {
        // With no passphrase the options stay null, and the callback data carries no options at
        // all.
        QELOptionList *options = nullptr;
        if (passphrase != nullptr) {
            EXPECT_EQ(qelOptionListBuildPublic(ctx, &options, qelOptionPassphrase(ctx, passphrase),
                                               qelOptionLastOption(ctx)),
                      QELError_NoErr);
            // Each built list is kept until TearDown, so any callback data returned here stays
            // usable for the whole test.
            lists.push_back(options);
        }
        // The aggregate order is options, context, key.
        return {options, ctx, key};
    }
    void TearDown() override
    {
        // Every option list made through data() is freed here, before the base context is torn
        // down.
        for (QELOptionList *list : lists)
            EXPECT_EQ(qelOptionListFreePublic(list), QELError_NoErr);
        keystest::ContextTest::TearDown();
    }
    // The key's SubjectPublicKeyInfo as a DER file for OpenSSL.
    void writeKey(const Dir &dir, QELKeyObject *key, const std::string &name)
    {
        std::size_t n = 0;
        // Size query first: a null buffer asks only for the length in n. The second call fills a
        // buffer of exactly that size.
        ASSERT_EQ(qelX509KeyToSubjectPublicKeyInfo(ctx, key, nullptr, &n), QELError_NoErr);
        Bytes spki(n);
        ASSERT_EQ(qelX509KeyToSubjectPublicKeyInfo(ctx, key, spki.data(), &n), QELError_NoErr);
        dir.write(name, spki.data(), n);
    }
    QELKeyDB *db = nullptr;
    std::vector<QELKeyObject *> keys;
    QELKeyObject *alice = nullptr, *aliceSub = nullptr, *bob = nullptr, *carol = nullptr;
    std::vector<QELOptionList *> lists;
    asn1test::TestAllocator alloc;
    // Every buffer the SDK calls hand back in these tests is released through this codec's
    // allocator.
    ASN1Context codec{0, &alloc.base};
};

TEST_F(PKISDKTest, SignatureOIDsMatchOnlyWhole)
{
    const Bytes sha1RSA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
    const Bytes md5RSA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
    const Bytes dsaSHA1 = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
    // The expected values are whatever the lookup returns for these byte OIDs. Both SHA-1 based
    // OIDs, RSA and DSA, give the same value.
    EXPECT_EQ(qelPKISDKHashFromSigOID(md5RSA.data(), md5RSA.size()), 1);
    EXPECT_EQ(qelPKISDKHashFromSigOID(sha1RSA.data(), sha1RSA.size()), 2);
    EXPECT_EQ(qelPKISDKHashFromSigOID(dsaSHA1.data(), dsaSHA1.size()), 2);
    // RFC 4055 and RFC 5758; rsaEncryption names no hash.
    const std::pair<Bytes, std::int32_t> sha2[] = {
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0E}, QELHashAlgorithm_SHA224},
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, QELHashAlgorithm_SHA256},
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C}, QELHashAlgorithm_SHA384},
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D}, QELHashAlgorithm_SHA512},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x01}, QELHashAlgorithm_SHA224},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02}, QELHashAlgorithm_SHA256},
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, 0},
    };
    // On a mismatch the OID's octets are printed in hex, so the failing row can be told apart.
    for (const auto &[oid, hash] : sha2)
        EXPECT_EQ(qelPKISDKHashFromSigOID(oid.data(), oid.size()), hash) << toHex(oid.data(), oid.size());
    // A prefix, a longer OID sharing the prefix, and a short one: none match,
    // and nothing past the given octets is read (the copies are exact-size).
    for (std::size_t n = 0; n < sha1RSA.size(); ++n) {
        Bytes cut(sha1RSA.begin(), sha1RSA.begin() + static_cast<long>(n));
        // Every proper prefix, the empty one included, must give 0. For n = 0 the pointer itself
        // is null, so a null, zero-length OID is covered as well.
        EXPECT_EQ(qelPKISDKHashFromSigOID(cut.empty() ? nullptr : cut.data(), n), 0) << n;
    }
    // One octet appended to a known OID must not match: the lookup compares the whole length, not
    // a prefix.
    Bytes longer = sha1RSA;
    longer.push_back(0x01);
    EXPECT_EQ(qelPKISDKHashFromSigOID(longer.data(), longer.size()), 0);
    Bytes dsaLonger = dsaSHA1;
    dsaLonger.push_back(0x07);
    EXPECT_EQ(qelPKISDKHashFromSigOID(dsaLonger.data(), dsaLonger.size()), 0);
}

TEST_F(PKISDKTest, DigestSignAndVerifyAgreeWithOpenSSL)
{
    Dir dir;
    const std::string message = "message to sign";
    const auto *m = reinterpret_cast<const std::uint8_t *>(message.data());
    dir.write("m.bin", m, message.size());
    QELPKICallbackData cb = data(alice, "alice-pass");
    ASN1_OctetString digest{};
    // The digest OID is given as a dotted string. On success (0) digest.data is allocated from the
    // codec allocator.
    ASSERT_EQ(qelPKISDKDigest(&digest, "1.3.14.3.2.26", m, message.size(), &cb, &codec), 0);
    // `openssl dgst -r` prints the hex digest first. SHA-1 is 20 octets, hence 40 hex characters,
    // and SHA-256 is 32 octets, hence 64.
    EXPECT_EQ(toHex(digest.data, digest.length),
              run("openssl dgst -sha1 -r " + (dir / "m.bin") + " | cut -c1-40").substr(0, 40));
    // The buffer is freed before the struct is reused, since the next call overwrites digest.data.
    codec.allocator->free(codec.allocator, digest.data);
    ASSERT_EQ(qelPKISDKDigest(&digest, "2.16.840.1.101.3.4.2.1", m, message.size(), &cb, &codec), 0);
    EXPECT_EQ(toHex(digest.data, digest.length),
              run("openssl dgst -sha256 -r " + (dir / "m.bin") + " | cut -c1-64").substr(0, 64));
    codec.allocator->free(codec.allocator, digest.data);
    EXPECT_EQ(qelPKISDKDigest(&digest, "1.2.840.113549.2.2", m, message.size(), &cb, &codec), -2); // MD2

    struct Row {
        QELKeyObject *key;
        const char *passphrase;
        const char *file;
    } rows[] = {{alice, "alice-pass", "alice.der"}, {bob, "bob-pass", "bob.der"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        // OpenSSL verifies against the key's SubjectPublicKeyInfo written as DER.
        writeKey(dir, row.key, row.file);
        QELPKICallbackData k = data(row.key, row.passphrase);
        ASN1_OctetString signature{};
        for (const auto &[oid, name] : {std::pair{"1.3.14.3.2.26", "sha1"}, std::pair{"2.16.840.1.101.3.4.2.1", "sha256"},
                                        std::pair{"2.16.840.1.101.3.4.2.3", "sha512"}}) {
            SCOPED_TRACE(name);
            // The same call path signs with an RSA key (Alice) and a DSA key (Bob), each over
            // SHA-1, SHA-256 and SHA-512.
            ASSERT_EQ(qelPKISDKSignData(&signature, oid, nullptr, nullptr, m, message.size(), &k, &codec), 0);
            dir.write("sig.bin", signature.data, signature.length);
            // The file names given are bare, unlike the digest commands above that join them to
            // the workdir path.
            EXPECT_EQ(dir.sh(std::string("openssl dgst -") + name + " -verify " + row.file +
                             " -keyform DER -signature sig.bin m.bin"),
                      0);
            EXPECT_EQ(qelPKISDKVerifyData(m, message.size(), oid, nullptr, &signature, nullptr, &k, &codec), 0);
            // Verifying over the message minus its last octet must fail with -3, so a mismatch is
            // told apart from success.
            EXPECT_EQ(qelPKISDKVerifyData(m, message.size() - 1, oid, nullptr, &signature, nullptr, &k, &codec), -3);
            // Each signature is freed inside the loop, before the next OID reuses the struct.
            codec.allocator->free(codec.allocator, signature.data);
        }
        // A wrong passphrase: the key context cannot be made.
        QELPKICallbackData wrong = data(row.key, "wrong");
        // With a wrong passphrase the sign call returns -4, not the -3 used for a bad signature.
        EXPECT_EQ(qelPKISDKSignData(&signature, "1.3.14.3.2.26", nullptr, nullptr, m, message.size(), &wrong, &codec),
                  -4);
    }

    // The toolkit's sign callback: md5WithRSAEncryption (still known) over
    // the octets; then sha256WithRSAEncryption.
    pkitest::Context toolkit;
    const Bytes md5RSA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
    std::uint8_t *sig = nullptr;
    std::uint64_t sigLength = 0;
    QELPKICallbackData k = data(alice, "alice-pass");
    // Here the signature OID is passed as raw DER octets, not as the dotted string that
    // qelPKISDKSignData takes.
    ASSERT_EQ(qelPKISDKSign(&sig, &sigLength, m, message.size(), md5RSA.data(), md5RSA.size(), &k, toolkit), 0);
    dir.write("sig.bin", sig, sigLength);
    // OpenSSL checks this signature against alice.der, written in the loop above.
    EXPECT_EQ(dir.sh("openssl dgst -md5 -verify alice.der -keyform DER -signature sig.bin m.bin"), 0);
    qel::pki::release(toolkit, sig);
    const Bytes sha256RSA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    ASSERT_EQ(qelPKISDKSign(&sig, &sigLength, m, message.size(), sha256RSA.data(), sha256RSA.size(), &k, toolkit), 0);
    dir.write("sig.bin", sig, sigLength);
    EXPECT_EQ(dir.sh("openssl dgst -sha256 -verify alice.der -keyform DER -signature sig.bin m.bin"), 0);
    qel::pki::release(toolkit, sig);
    QELPKICallbackData bare = data(alice, nullptr);
    // Callback data with no options at all gives -1 from the sign callback, unlike the
    // wrong-passphrase case above.
    EXPECT_EQ(qelPKISDKSign(&sig, &sigLength, m, message.size(), md5RSA.data(), md5RSA.size(), &bare, toolkit), -1);
}

TEST_F(PKISDKTest, ContentDecryptionChecksLengthsAndEveryPaddingOctet)
{
    Dir dir;
    // Carol's public key lets OpenSSL wrap each row's content key for her.
    writeKey(dir, carol, "carol.der");
    QELPKICallbackData cb = data(carol, "carol-pass");
    // 48 hex digits make a 24-octet content key, and the 16 IV digits make 8 octets. Each row's
    // OpenSSL command uses three-key DES CBC with these.
    const std::string keyHex = "0123456789abcdeffedcba987654321089abcdef01234567";
    const std::string ivHex = "a1a2a3a4a5a6a7a8";
    struct Row {
        const char *name;
        const char *oid;
        std::string keyHex;    // the wrapped content key
        std::string cipherKey; // what OpenSSL encrypts with
        std::string ivParam;   // DER of the parameters
        Bytes plain;           // before encryption, padding included
        int status;
        std::size_t length;
    } rows[] = {
        {"good", "1.2.840.113549.3.7", keyHex, keyHex, "0408" + ivHex, {'a', 'b', 'c', 'd', 'e', 3, 3, 3}, 0, 5},
        {"whole padding block", "1.2.840.113549.3.7", keyHex, keyHex, "0408" + ivHex, {8, 8, 8, 8, 8, 8, 8, 8}, 0, 0},
        {"inner padding octet", "1.2.840.113549.3.7", keyHex, keyHex, "0408" + ivHex, {'a', 'b', 'c', 'd', 'e', 3, 1, 3}, -5, 0},
        {"padding zero", "1.2.840.113549.3.7", keyHex, keyHex, "0408" + ivHex, {1, 2, 3, 4, 5, 6, 7, 0}, -5, 0},
        {"padding nine", "1.2.840.113549.3.7", keyHex, keyHex, "0408" + ivHex, {1, 2, 3, 4, 5, 6, 7, 9}, -5, 0},
        {"short IV", "1.2.840.113549.3.7", keyHex, keyHex, "0407a1a2a3a4a5a6a7", {1, 2, 3, 4, 5, 6, 7, 1}, -5, 0},
        {"short key", "1.2.840.113549.3.7", keyHex.substr(0, 32), keyHex, "0408" + ivHex, {1, 2, 3, 4, 5, 6, 7, 1}, -5, 0},
        {"empty content", "1.2.840.113549.3.7", keyHex, keyHex, "0408" + ivHex, {}, -5, 0},
        {"single DES", "1.3.14.3.2.7", keyHex.substr(0, 16), keyHex.substr(0, 16) + keyHex.substr(0, 16) + keyHex.substr(0, 16),
         "0408" + ivHex, {'x', 7, 7, 7, 7, 7, 7, 7}, 0, 1},
        {"unknown cipher", "2.16.840.1.101.3.4.1.3", keyHex, keyHex, "0408" + ivHex, {1, 2, 3, 4, 5, 6, 7, 1}, -5, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes contentKey;
        // Two hex digits make each octet; an odd trailing digit would be dropped by the `i + 1 <
        // size` bound.
        for (std::size_t i = 0; i + 1 < row.keyHex.size(); i += 2)
            contentKey.push_back(static_cast<std::uint8_t>(std::stoi(row.keyHex.substr(i, 2), nullptr, 16)));
        dir.write("ck.bin", contentKey.data(), contentKey.size());
        // The content key is encrypted to Carol's public key and becomes the wrapped key passed in
        // below.
        ASSERT_EQ(dir.sh("openssl pkeyutl -encrypt -pubin -inkey carol.der -keyform DER -in ck.bin -out ek.bin"), 0);
        dir.write("plain.bin", row.plain.data(), row.plain.size());
        // `-nopad` is used because each row's plaintext already carries its own (possibly broken)
        // padding.
        ASSERT_EQ(dir.sh("openssl enc -des-ede3-cbc -nopad -K " + row.cipherKey + " -iv " + ivHex +
                         " -in plain.bin -out ct.bin"),
                  0);
        Bytes ek = dir.read("ek.bin"), ct = dir.read("ct.bin"), params;
        for (std::size_t i = 0; i + 1 < row.ivParam.size(); i += 2)
            params.push_back(static_cast<std::uint8_t>(std::stoi(row.ivParam.substr(i, 2), nullptr, 16)));
        // Both structs are built as {length, data} over the vectors' storage; the SDK only reads
        // them.
        ASN1_OctetString encryptedKey{ek.size(), ek.data()}, content{ct.size(), ct.data()};
        ASN1_Any parameters{params.size(), params.data()};
        std::uint8_t *out = nullptr;
        std::uint64_t outLength = 0;
        EXPECT_EQ(qelPKISDKDecryptContent(&out, &outLength, row.oid, &parameters, &content, nullptr, &encryptedKey,
                                          nullptr, &cb, &codec),
                  row.status);
        // On failure the reported length must stay 0, and the output pointer must stay null.
        EXPECT_EQ(outLength, row.length);
        if (row.status == 0) {
            EXPECT_EQ(Bytes(out, out + outLength), Bytes(row.plain.begin(), row.plain.begin() + static_cast<long>(row.length)));
        } else {
            EXPECT_EQ(out, nullptr);
        }
        // The output is freed through the codec allocator on every row, including the failing rows
        // where it is null.
        codec.allocator->free(codec.allocator, out);
    }
}

TEST_F(PKISDKTest, ContentEncryptionToTwoRecipients)
{
    Dir dir;
    // A throwaway self-signed certificate serves as each recipient's certificate. The keys that
    // open the content come from the ring, not from r.key.
    ASSERT_EQ(dir.sh("openssl req -x509 -newkey rsa:512 -nodes -keyout r.key -subj /CN=R -days 2 -outform DER "
                     "-out r.der"),
              0);
    const Bytes certDER = dir.read("r.der");
    ASN1_Certificate *certificate = nullptr;
    std::int32_t err = 0;
    // The unpack call returns the number of octets consumed, which must be the whole DER.
    ASSERT_EQ(asn1Unpack_Certificate(&codec, &certificate, certDER.data(), certDER.size(), &err), certDER.size());
    // Each recipient starts with only a certificate and a ring key. The remaining fields start
    // empty and are filled by the encrypt call.
    QELPKIRecipient first{certificate, carol, nullptr, nullptr, 0}, second{certificate, aliceSub, nullptr, nullptr, 0};
    // A two-node list, head then tail, ended by a null next pointer.
    QELPKIRecipientNode tail{&second, nullptr}, head{&first, &tail};
    // Encryption succeeds with callback data that carries no passphrase.
    QELPKICallbackData cb = data(alice, nullptr);
    // Single DES is read only: never written.
    {
        ASN1_OctetString encrypted{};
        ASN1_Any parameters{};
        const Bytes content(8, 0x5A);
        // The single-DES OID that decryption accepts is refused for encryption with -5, and
        // nothing is allocated.
        EXPECT_EQ(qelPKISDKEncryptContent(&encrypted, &parameters, "1.3.14.3.2.7", content.data(), 8, &head, &cb,
                                          &codec),
                  -5);
        EXPECT_EQ(encrypted.data, nullptr);
    }
    const std::pair<const char *, std::size_t> ciphers[] = {
        {"1.2.840.113549.3.7", 8}, {"2.16.840.1.101.3.4.1.2", 16}, {"2.16.840.1.101.3.4.1.22", 16},
        {"2.16.840.1.101.3.4.1.42", 16}};
    for (const auto &[oid, block] : ciphers) {
        // The lengths cover a block-aligned input, an unaligned one and an empty one.
        for (std::size_t length : {std::size_t{16}, std::size_t{13}, std::size_t{0}}) {
            SCOPED_TRACE(std::string(oid) + " " + std::to_string(length));
            const Bytes content(length, 0x5A);
            ASN1_OctetString encrypted{};
            ASN1_Any parameters{};
            ASSERT_EQ(qelPKISDKEncryptContent(&encrypted, &parameters, oid, content.data(), length, &head, &cb,
                                              &codec),
                      0);
            // Padding always adds between 1 and block octets. For example, 16 with an 8-octet
            // block gives 16 − 0 + 8 = 24, 13 with a 16-octet block gives 16, and 0 gives one full
            // block.
            EXPECT_EQ(encrypted.length, length - length % block + block);
            // The key encryption algorithm is stored as a dotted-string OID.
            EXPECT_EQ(std::string(first.keyEncryptionAlgorithm), "1.2.840.113549.1.1.1");
            // Each recipient opens it with its own key.
            struct Opener {
                QELPKIRecipient *recipient;
                QELPKICallbackData data;
            } openers[] = {{&first, data(carol, "carol-pass")}, {&second, data(aliceSub, "alice-pass")}};
            for (Opener &o : openers) {
                // The wrapped key the encrypt call wrote for this recipient is decrypted with that
                // recipient's own key.
                ASN1_OctetString key{o.recipient->encryptedKeyLength, o.recipient->encryptedKey};
                std::uint8_t *out = nullptr;
                std::uint64_t outLength = 0;
                ASSERT_EQ(qelPKISDKDecryptContent(&out, &outLength, oid, &parameters, &encrypted, nullptr, &key,
                                                  nullptr, &o.data, &codec),
                          0);
                EXPECT_EQ(Bytes(out, out + outLength), content);
                codec.allocator->free(codec.allocator, out);
            }
            // The content and its parameters are freed after every round, since the next round
            // writes new ones.
            codec.allocator->free(codec.allocator, encrypted.data);
            codec.allocator->free(codec.allocator, parameters.data);
        }
    }
    for (QELPKIRecipient *r : {&first, &second}) {
        // The fields the encrypt calls filled in each recipient are released once, after every
        // cipher and length has run.
        codec.allocator->free(codec.allocator, r->encryptedKey);
        codec.allocator->free(codec.allocator, r->keyEncryptionAlgorithm);
    }
    asn1Free_Certificate(&codec, certificate);
}

TEST_F(PKISDKTest, MovingCertificatesOutOfSignedData)
{
    Dir dir;
    // Two self-signed certificates are bundled by `crl2pkcs7 -nocrl` into a DER PKCS#7 that holds
    // certificates but no CRLs.
    ASSERT_EQ(dir.sh("openssl req -x509 -newkey rsa:512 -nodes -keyout a.key -subj /CN=A -days 2 -out a.pem && "
                     "openssl req -x509 -newkey rsa:512 -nodes -keyout b.key -subj /CN=B -days 2 -out b.pem && "
                     "openssl crl2pkcs7 -nocrl -certfile a.pem -certfile b.pem -outform DER -out p7.der"),
              0);
    const Bytes p7 = dir.read("p7.der");
    ASN1_ContentInfo *info = nullptr;
    std::int32_t err = 0;
    ASSERT_EQ(asn1Unpack_ContentInfo(&codec, &info, p7.data(), p7.size(), &err), p7.size());
    ASN1_SignedData *sd = nullptr;
    // The ContentInfo's inner content is unpacked again as a SignedData, and all of its octets
    // must be consumed.
    ASSERT_EQ(asn1Unpack_SignedData(&codec, &sd, info->content->data, info->content->length, &err),
              info->content->length);
    ASN1_ExtendedCertificatesAndCertificates *list = asn1New_ExtendedCertificatesAndCertificates(&codec);
    // Both certificates move into the list, and the SignedData's certificate field becomes null.
    ASSERT_EQ(qelPKIMoveSignedDataCertificates(&codec, sd, list), 0);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(sd->certificates, nullptr);
    // Nothing to move: the list stays as it is.
    ASSERT_EQ(qelPKIMoveSignedDataCertificates(&codec, sd, list), 0);
    // With no CRLs present, moving them changes nothing.
    ASSERT_EQ(qelPKIMoveSignedDataCRLs(&codec, sd, list), 0);
    EXPECT_EQ(list->count, 2);
    // The list is freed before the SignedData and the ContentInfo; after the move it holds the two
    // certificates.
    asn1Free_ExtendedCertificatesAndCertificates(&codec, list);
    asn1Free_SignedData(&codec, sd);
    asn1Free_ContentInfo(&codec, info);
}

} // namespace
