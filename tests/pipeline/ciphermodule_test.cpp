// The cipher modules against GnuPG both ways, for every cipher both sides
// know, tag 9 and tag 18; the MDC check on tampered bodies; and the module's
// own edges: prefix sizes, hold-back across the ring's wrap, slow and failing
// downstream modules, scopes and the per-chunk callback.
#include "qelAlgorithms.h"
#include "qelCipherTestUtil.h"
#include "qelContextInternal.h"
#include "qelFlexFifoInternal.h"
#include "qelHashInternal.h"
#include "qelAddHeaderModuleInternal.h"
#include "qelPipeTestModule.h"
#include "qelSessionKeyItemInternal.h"
#include "qelSettingsInternal.h"
#include "qelStringToKeyInternal.h"
#include "qelSymKeyESKInternal.h"
#include "qelTestPipe.h"

#include <gtest/gtest.h>

#include <random>

#ifdef QEL_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using namespace ciphertest;

const auto *const gEnv = qeltest::addHomeEnvironment("qelcipher", qeltest::HomeEnvironment::SDK::Up);

// Pairs the library's algorithm id with the name gpg takes after --cipher-algo, so each loop below
// drives both sides with the same cipher.
struct CipherName {
    std::uint8_t id;
    const char *gpg;
};
// Eight entries; each test that loops over them with two modes makes sixteen passes, numbered 1 to
// 16 by the counter `n`.
constexpr CipherName kCiphers[] = {
    {QELCipherAlgorithm_IDEA, "IDEA"},       {QELCipherAlgorithm_3DES, "3DES"},
    {QELCipherAlgorithm_CAST5, "CAST5"},     {QELCipherAlgorithm_Blowfish, "BLOWFISH"},
    {QELCipherAlgorithm_AES128, "AES"},      {QELCipherAlgorithm_AES192, "AES192"},
    {QELCipherAlgorithm_AES256, "AES256"},   {QELCipherAlgorithm_Twofish, "TWOFISH"},
};

// Each test gets a fresh context in SetUp and must leave nothing that TearDown's free would trip
// over.
class CipherModuleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qelContextNew(QELSDKVersion, &context_), QELError_NoErr); }
    void TearDown() override { EXPECT_EQ(qelContextFree(context_), QELError_NoErr); }

    // Keys, salts and prefixes for the tests: any bytes will do, so they
    // need not drain the random pool.
    Bytes random(std::size_t n) { return pattern(n, ++draws_); }

    // The key block's first byte is the cipher id and the rest is the key, so one buffer selects
    // the descriptor and keys the CFB object; a block of 17 bytes for AES-128, for instance, gives
    // a 16-byte key.
    QELCFBContext *keyedCFB(const Bytes &keyBlock)
    {
        const QELCipherDescriptor *d = qelCipherDescriptorFind(std::uint8_t(keyBlock[0]));
        QELCFBContext *cfb = qelCFBCreateForDescriptor(qelContextGetMemoryMgr(context_), d);
        EXPECT_NE(cfb, nullptr);
        // A null IV is passed here; the tests rely on the cipher modules to handle the prefix
        // themselves.
        EXPECT_EQ(qelCFBInit(cfb, keyBlock.data() + 1, nullptr), 0);
        return cfb;
    }

    // A message as the encode chain writes it: literal, cipher, symmetric-key
    // session-key packet. With `sealed` the packet carries a random session
    // key encrypted under the passphrase's key; otherwise the passphrase's
    // key is the session key.
    Bytes encryptHere(std::uint8_t cipher, bool mdc, std::int32_t version, bool sealed, const Bytes &passphrase,
                      const Bytes &data)
    {
        const QELCipherDescriptor *d = qelCipherDescriptorFind(cipher);
        const Bytes salt = random(8);
        // Iterated-and-salted S2K over SHA-256 with a fresh 8-byte salt each call, so no two
        // messages share a derived key.
        QELStringToKey *s2k = qelS2KNewIterated(context_, qelHashDescriptorFind(QELHashAlgorithm_SHA256),
                                                u8(salt), 2048);
        EXPECT_NE(s2k, nullptr);
        // One byte for the cipher id plus the key; it stays all zero past byte 0 until one of the
        // two branches below fills it.
        Bytes keyBlock(1 + d->keySize, '\0');
        keyBlock[0] = char(cipher);
        if (sealed) {
            keyBlock.replace(1, d->keySize, random(d->keySize));
        } else {
            EXPECT_EQ(s2k->deriveKey(s2k, passphrase.data(), passphrase.size(), keyBlock.data() + 1, d->keySize),
                      0);
        }
        QELSymKeyPassphrase entry{nullptr, nullptr, u8(passphrase), passphrase.size()};
        QELPipeModule *head = nullptr;
        // The literal packet is the chain's head, so pumped data is wrapped as a binary literal
        // named "f.bin" (5 bytes) before it is encrypted.
        QELPipeModule **slot = qelLiteralModuleCreate(context_, &head, 4, qelFlexFifoDescriptor(), 'b', "f.bin", 5,
                                                      0x5F000000);
        QELCFBContext *cfb = keyedCFB(keyBlock);
        const Bytes prefix = random(d->blockSize);
        // The cipher module takes the prefix of one block of random bytes and the `mdc` flag,
        // which selects tag 18 over tag 9.
        slot = qelCipherEncryptModuleCreate(context_, slot, version, qelFlexFifoDescriptor(), cfb, u8(prefix),
                                            nullptr, mdc ? 1 : 0);
        EXPECT_NE(slot, nullptr);
        // The session-key packet gets the key block only when sealed; with null it carries no
        // encrypted session key and the passphrase's own key decrypts the body.
        slot = qelSymKeyESKCreate(context_, slot, 4, qelFlexFifoDescriptor(), s2k, &entry, cipher,
                                  sealed ? u8(keyBlock) : nullptr);
        EXPECT_NE(slot, nullptr);
        EXPECT_NE(qelVarMemoryModuleCreatePlain(context_, slot, QELVarMemoryNoLimit), nullptr);
        // Pumping pushes the whole buffer through and ends the input, so the sink holds the
        // finished message after this returns.
        EXPECT_EQ(qelPipePumpBuffer(head, data.data(), data.size(), nullptr, nullptr), 0);
        Bytes out = qeltest::takeSinkOutput<Bytes>(head);
        qelPipeDestroy(head);
        // The S2K object is destroyed only after the pipe that referred to it is gone.
        s2k->destroy(s2k);
        return out;
    }

    QELContext *context_ = nullptr;
    // Starts at 100 and grows by one per draw, so each `random` call in a test gets a different
    // pattern seed (101, 102, ...).
    unsigned draws_ = 100;
};

TEST_F(CipherModuleTest, GnuPGDecryptsWhatWeEncrypt)
{
    Gpg gpg;
    const Bytes passphrase = "open sesame";
    const Bytes data = pattern(20000, 7);
    int n = 0;
    for (const CipherName &c : kCiphers)
        for (bool mdc : {false, true}) {
            ++n;
            // Even passes are sealed, so sealed and unsealed messages both meet every kind of
            // packet across the sixteen passes.
            const bool sealed = n % 2 == 0;
            // Old-format packets only where there is no MDC and n is a multiple of 3; the 3DES tag
            // 9 pass (n = 3) is one of them.
            const std::int32_t version = (!mdc && n % 3 == 0) ? 3 : 4; // old-format tag 9 too
            SCOPED_TRACE(std::string(c.gpg) + (mdc ? " tag 18" : " tag 9") + (sealed ? " sealed" : "") +
                         " v" + std::to_string(version));
            const Bytes message = encryptHere(c.id, mdc, version, sealed, passphrase, data);
            const auto packets = cutPackets(message);
            // A whole message is the session-key packet followed by the encrypted packet; the
            // literal packet lies inside the encrypted body.
            ASSERT_EQ(packets.size(), 2u);
            EXPECT_EQ(packets[0].tag, 3);
            EXPECT_EQ(packets[1].tag, mdc ? 18 : 9);
            gpg.put("in.gpg", message);
            // Removed first so that output left by an earlier pass cannot make this one appear to
            // succeed.
            std::remove(gpg.file("out").c_str());
            // For tag 9 gpg is told to ignore the MDC error, as that packet has no integrity
            // protection and gpg would otherwise refuse it.
            EXPECT_EQ(gpg.run("--passphrase '" + passphrase + "' " + (mdc ? "" : "--ignore-mdc-error ") +
                              "-o " + gpg.file("out") + " --decrypt " + gpg.file("in.gpg")),
                      0)
                << gpg.errors();
            EXPECT_TRUE(gpg.get("out") == data);
        }
}

TEST_F(CipherModuleTest, WeDecryptWhatGnuPGEncrypts)
{
    Gpg gpg;
    const Bytes data = pattern(30000, 3);
    gpg.put("plain", data);
    // Four S2K settings picked by n % 4: iterated SHA-1, salted SHA-256, iterated SHA-512 with a
    // large count, and simple MD5.
    const char *s2k[] = {"--s2k-mode 3 --s2k-digest-algo SHA1 --s2k-count 1024",
                         "--s2k-mode 1 --s2k-digest-algo SHA256", "--s2k-mode 3 --s2k-digest-algo SHA512 --s2k-count 65536",
                         "--s2k-mode 0 --s2k-digest-algo MD5"};
    // Write sizes picked by n % 5, from single bytes to sizes either side of 8 KiB; pass 1, for
    // example, uses S2K setting 1 and pieces of 7 bytes.
    const std::size_t pieces[] = {1, 7, 4096, 8191, 9000};
    int n = 0;
    for (const CipherName &c : kCiphers)
        for (const char *mode : {"--force-mdc", "--rfc2440"}) {
            ++n;
            SCOPED_TRACE(std::string(c.gpg) + " " + mode + " " + s2k[n % 4]);
            // A different passphrase each pass, so a key left over from an earlier pass cannot
            // decrypt this one.
            const Bytes passphrase = "pass " + std::to_string(n);
            ASSERT_EQ(gpg.run(std::string(mode) + " --compress-algo none --cipher-algo " + c.gpg + " " + s2k[n % 4] +
                              " --passphrase '" + passphrase + "' -o " + gpg.file("msg") + " --symmetric " +
                              gpg.file("plain")),
                      0)
                << gpg.errors();
            const auto packets = cutPackets(gpg.get("msg"));
            const Packet *esk = findPacket(packets, 3);
            const bool mdc = std::string(mode) == "--force-mdc";
            const Packet *enc = findPacket(packets, mdc ? 18 : 9);
            ASSERT_NE(esk, nullptr);
            ASSERT_NE(enc, nullptr);
            QELSessionKeyItem *list = nullptr;
            // The symmetric-key session-key packet's body is parsed into a one-item list that the
            // passphrase step then works on.
            ASSERT_EQ(qelSessionKeyItemAdd(context_, &list, QELAnnotation_SymmetricKeyESK, esk->body.data(),
                                           esk->body.size()),
                      0);
            Bytes keyBlock(qelSessionKeyItemKeyLength(list), '\0');
            // The return value is the number of bytes written: the cipher id byte plus the key,
            // which the next assertion checks against the descriptor.
            std::int32_t got = qelSessionKeyFromPassphrase(list, nullptr, passphrase.data(), passphrase.size(),
                                                           reinterpret_cast<std::uint8_t *>(keyBlock.data()));
            qelSessionKeyListFree(list);
            ASSERT_EQ(got, std::int32_t(1 + qelCipherDescriptorFind(c.id)->keySize));
            EXPECT_EQ(std::uint8_t(keyBlock[0]), c.id);
            // The body is fed to the decryption module in the chosen piece size, so the same
            // message is opened through different write boundaries across the passes.
            Opened o = openEncrypted(context_, enc->tag, enc->body, u8(keyBlock), pieces[n % 5]);
            EXPECT_EQ(o.status, 0);
            EXPECT_TRUE(o.quickCheck);
            EXPECT_EQ(o.mdcMatches, mdc);
            EXPECT_EQ(o.mdcSize, mdc ? 20u : 0u);
            if (!mdc) {
                EXPECT_EQ(o.trailer, Bytes(22, '\0')); // no MDC: zeroed answers
            }
            // The decrypted plain text is the literal packet gpg wrote; its data part must equal
            // the file gpg encrypted.
            EXPECT_TRUE(literalData(o.plain) == data);
        }
}

TEST_F(CipherModuleTest, FlippedByteFailsTheMdcCheck)
{
    Gpg gpg;
    const Bytes data = pattern(5000, 11);
    gpg.put("plain", data);
    ASSERT_EQ(gpg.run("--force-mdc --compress-algo none --cipher-algo AES --s2k-count 1024 --passphrase pw -o " +
                      gpg.file("msg") + " --symmetric " + gpg.file("plain")),
              0);
    const auto packets = cutPackets(gpg.get("msg"));
    const Packet *esk = findPacket(packets, 3);
    const Packet *enc = findPacket(packets, 18);
    ASSERT_TRUE(esk != nullptr && enc != nullptr);
    QELSessionKeyItem *list = nullptr;
    ASSERT_EQ(qelSessionKeyItemAdd(context_, &list, QELAnnotation_SymmetricKeyESK, esk->body.data(), esk->body.size()),
              0);
    // Room for the cipher id byte and the largest 32-byte key.
    std::uint8_t keyBlock[33];
    // AES-128 gives 17: the id byte and 16 key bytes.
    ASSERT_EQ(qelSessionKeyFromPassphrase(list, nullptr, "pw", 2, keyBlock), 17);
    qelSessionKeyListFree(list);

    // The untouched body must pass, so any failure below comes from the flipped bit alone.
    EXPECT_TRUE(openEncrypted(context_, 18, enc->body, keyBlock).mdcMatches);
    // The middle, byte 40 just past the 19 bytes of version and prefix, the last data byte before
    // the 22-byte detection packet, and the digest's last byte.
    const std::size_t places[] = {enc->body.size() / 2, 40, enc->body.size() - 25, enc->body.size() - 1};
    for (std::size_t at : places) {
        SCOPED_TRACE(at);
        Bytes bad = enc->body;
        // One bit flipped in CFB cipher text changes the matching plain byte and garbles the block
        // after it, so the digest no longer matches.
        bad[at] = char(bad[at] ^ 0x04);
        Opened o = openEncrypted(context_, 18, bad, keyBlock, 1000);
        // The quick check covers only the prefix's repeated bytes, which every place chosen here
        // lies beyond, so it still passes.
        EXPECT_TRUE(o.quickCheck);
        EXPECT_FALSE(o.mdcMatches);
    }
}

TEST_F(CipherModuleTest, BodyPrefixSizes)
{
    // 8-byte blocks: 10 (tag 9) and 11 (tag 18) bytes in front of the data;
    // 16-byte blocks: 18 and 19. Tag 18 ends with the 22-byte MDC packet.
    struct Case {
        std::uint8_t cipher;
        bool mdc;
        std::size_t overhead;
    } cases[] = {{QELCipherAlgorithm_CAST5, false, 10},
                 {QELCipherAlgorithm_CAST5, true, 11 + 22},
                 {QELCipherAlgorithm_AES128, false, 18},
                 {QELCipherAlgorithm_AES256, true, 19 + 22}};
    const Bytes data = pattern(100);
    for (const Case &c : cases) {
        const QELCipherDescriptor *d = qelCipherDescriptorFind(c.cipher);
        // The key block is built as the id byte followed by a random key of the cipher's size.
        Bytes keyBlock = char(c.cipher) + random(d->keySize);
        const Bytes prefix = random(d->blockSize);
        QELPipeModule *head = nullptr;
        QELCFBContext *cfb = keyedCFB(keyBlock);
        // Version 3 with no session-key packet in front: the module alone wraps the data, so its
        // output is exactly one packet.
        QELPipeModule **slot = qelCipherEncryptModuleCreate(context_, &head, 3, qelFlexFifoDescriptor(), cfb,
                                                            u8(prefix), nullptr, c.mdc ? 1 : 0);
        ASSERT_NE(slot, nullptr);
        ASSERT_NE(qelVarMemoryModuleCreatePlain(context_, slot, QELVarMemoryNoLimit), nullptr);
        ASSERT_EQ(qelPipePumpBuffer(head, data.data(), data.size(), nullptr, nullptr), 0);
        const auto packets = cutPackets(qeltest::takeSinkOutput<Bytes>(head));
        qelPipeDestroy(head);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].tag, c.mdc ? 18 : 9);
        // With CAST5 and tag 18, for instance, 100 data bytes give a body of 100 + 11 + 22 = 133
        // bytes.
        EXPECT_EQ(packets[0].body.size(), data.size() + c.overhead);
        // Opened in 33-byte pieces, which never line up with the block size.
        Opened o = openEncrypted(context_, packets[0].tag, packets[0].body, u8(keyBlock), 33);
        EXPECT_TRUE(o.quickCheck);
        EXPECT_TRUE(o.plain == data);
        EXPECT_EQ(o.mdcMatches, c.mdc);
    }
}

TEST_F(CipherModuleTest, HoldBackAcrossTheRingWrap)
{
    // Lengths around the ring size, written in pieces that leave the 22
    // held-back bytes wrapped around the ring's end, in pieces around one
    // 64-byte hash block with and without the held-back bytes after it, and
    // in GnuPG's 8 KiB partial bodies and more, which the module takes in
    // one chunk each from the ring's start; its downstream takes all of each
    // write, or a few bytes at a time, leaving more than the held-back bytes
    // in the ring (which then wraps).
    const Bytes keyBlock = char(QELCipherAlgorithm_AES128) + random(16);
    // 0 and 21 are shorter than the 22 held-back bytes; the other lengths sit around 8 KiB and
    // past three partial bodies.
    for (std::size_t length : {std::size_t{0}, std::size_t{21}, std::size_t{8170}, std::size_t{8192},
                               std::size_t{8200}, std::size_t{3 * 8192 + 5}})
        for (std::size_t piece : {std::size_t{1}, std::size_t{8191}, std::size_t{5000}, std::size_t{85},
                                  std::size_t{86}, std::size_t{150}, std::size_t{64 * 3 + 21}, QELCipherChunkSize,
                                  QELCipherRingSize + 1})
            for (std::uint64_t taking : {~std::uint64_t{0}, std::uint64_t{4097}, std::uint64_t{61}}) {
                SCOPED_TRACE(std::to_string(length) + "/" + std::to_string(piece) + "/" + std::to_string(taking));
                // The seed follows the length, so each length has its own data while piece and
                // taking vary over the same bytes.
                const Bytes data = pattern(length, unsigned(length));
                QELPipeModule *head = nullptr;
                QELCFBContext *cfb = keyedCFB(keyBlock);
                const Bytes prefix = random(16);
                QELPipeModule **slot = qelCipherEncryptModuleCreate(context_, &head, 4, qelFlexFifoDescriptor(), cfb,
                                                                    u8(prefix), nullptr, 1);
                ASSERT_NE(qelVarMemoryModuleCreatePlain(context_, slot, QELVarMemoryNoLimit), nullptr);
                ASSERT_EQ(qelPipePumpBuffer(head, data.data(), data.size(), nullptr, nullptr), 0);
                const auto packets = cutPackets(qeltest::takeSinkOutput<Bytes>(head));
                qelPipeDestroy(head);
                ASSERT_EQ(packets.size(), 1u);
                // The hold-back is exercised on the decrypt side, with the written piece size and
                // the downstream's per-write limit from the loops above.
                Opened o = openEncrypted(context_, 18, packets[0].body, u8(keyBlock), piece, taking);
                EXPECT_TRUE(o.plain == data);
                EXPECT_TRUE(o.mdcMatches);
            }
}

#ifdef QEL_HAVE_OPENSSL
// Tag 18 bodies made with OpenSSL (AES-CFB with a zero IV over the prefix,
// the data and the detection packet, whose digest is OpenSSL's SHA-1 of all
// before it), random lengths and all three key sizes, opened with a first
// write that puts the second one at every offset within a 64-byte hash
// block, and later writes of several sizes: the module gives the data back
// and its digest matches the one in the packet, on whichever path the
// processor offers (and on the portable one in the portable run).
TEST_F(CipherModuleTest, OpensWhatOpenSSLEncryptsAtEveryHashBlockOffset)
{
    // Each AES key size paired with OpenSSL's matching 128-bit CFB cipher.
    struct Aes {
        std::uint8_t id;
        const EVP_CIPHER *(*cipher)();
    } kAes[] = {{QELCipherAlgorithm_AES128, EVP_aes_128_cfb128},
                {QELCipherAlgorithm_AES192, EVP_aes_192_cfb128},
                {QELCipherAlgorithm_AES256, EVP_aes_256_cfb128}};
    const std::size_t kLater[] = {QELCipherChunkSize, 4096 + 37, 1000, 64 * 5 + 21, 150};
    std::mt19937 rng(25);
    for (const Aes &aes : kAes)
        for (std::size_t first = 1; first <= 64; ++first) {
            // The later write size cycles through kLater as `first` runs from 1 to 64.
            const std::size_t later = kLater[first % std::size(kLater)];
            // Every fourth pass is short (under 200 bytes); the rest run to three chunks and more.
            const std::size_t length = first % 4 == 0 ? rng() % 200 : rng() % (3 * QELCipherChunkSize + 100);
            SCOPED_TRACE(std::to_string(aes.id) + " " + std::to_string(length) + ": " + std::to_string(first) +
                         " then " + std::to_string(later));
            const std::size_t keySize = qelCipherDescriptorFind(aes.id)->keySize;
            // The key block is filled with the id and its key bytes then overwritten; the plain
            // text has room for 18 prefix bytes, the data and the 22-byte detection packet.
            Bytes keyBlock(1 + keySize, char(aes.id)), plain(18 + length + 22, '\0');
            for (std::size_t i = 1; i < keyBlock.size(); ++i)
                keyBlock[i] = char(rng());
            for (std::size_t i = 0; i < 18 + length; ++i)
                plain[i] = char(rng());
            // Repeating prefix bytes 14 and 15 at 16 and 17 is what the quick check looks for with
            // a 16-byte block.
            plain[16] = plain[14];
            plain[17] = plain[15];
            // The detection packet's header: new-format tag 19 with a one-octet length of 20.
            plain[18 + length] = char(0xD3);
            plain[18 + length + 1] = char(0x14);
            unsigned digestSize = 0;
            // The SHA-1 covers the prefix, the data and the two header bytes, and is written into
            // the packet's last 20 bytes.
            ASSERT_EQ(EVP_Digest(plain.data(), 18 + length + 2, reinterpret_cast<unsigned char *>(&plain[18 + length + 2]),
                                 &digestSize, EVP_sha1(), nullptr),
                      1);
            ASSERT_EQ(digestSize, 20u);
            // Byte 0 is the tag 18 body's version byte, 1; the cipher text starts after it.
            Bytes body(1 + plain.size(), '\1');
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            const unsigned char iv[16] = {};
            int n = 0;
            // CFB is a stream mode, so one update must give back exactly as many bytes as went in.
            const bool encrypted =
                EVP_EncryptInit_ex(ctx, aes.cipher(), nullptr, u8(keyBlock) + 1, iv) == 1 &&
                EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(&body[1]), &n, u8(plain),
                                  int(plain.size())) == 1 &&
                n == int(plain.size());
            EVP_CIPHER_CTX_free(ctx);
            ASSERT_TRUE(encrypted);
            // The first write is `first` bytes, so the next one starts at every offset 1 to 64
            // within a hash block across the passes.
            Opened o = openEncrypted(context_, 18, body, u8(keyBlock), later, ~std::uint64_t{0}, first);
            EXPECT_EQ(o.status, 0);
            EXPECT_TRUE(o.quickCheck);
            EXPECT_TRUE(o.mdcMatches);
            EXPECT_TRUE(o.plain == plain.substr(18, length));
        }
}
#endif

TEST_F(CipherModuleTest, TrailerQueriesNeverReadMoreThanIsHeld)
{
    // A stream shorter than the detection packet: the trailer answer holds
    // only the bytes there are, whatever the size of the buffer asked with.
    const Bytes keyBlock = char(QELCipherAlgorithm_AES128) + random(16);
    // An all-zero 18-byte prefix for a 16-byte block, passed with MDC on (the 1) and no settings.
    std::uint8_t prefix[18] = {};
    QELPipeModule *head = nullptr;
    QELPipeModule **slot = qelCipherDecryptModuleCreate(context_, &head, keyedCFB(keyBlock), nullptr, 1, prefix);
    pipetest::Record sink;
    *slot = pipetest::makeRecorder(context_, &sink);
    const Bytes cipherText = pattern(5, 2);
    // Five bytes are fewer than the 22 the module holds back, so none of them may reach the sink,
    // even at the end of input.
    ASSERT_EQ(qelPipeWriteAll(head, u8(cipherText), cipherText.size()), 0);
    ASSERT_EQ(qelPipeExpectBytes(head, 0), 0);
    EXPECT_TRUE(sink.bytes.empty());
    // A separate CFB object keyed the same way gives the plain text these five bytes should
    // decrypt to.
    QELCFBContext *bare = keyedCFB(keyBlock);
    Bytes plain(5, '\0');
    ASSERT_EQ(qelCFBDecryptInternal(bare, cipherText.data(), 5, plain.data()), 0);
    ASSERT_EQ(qelCFBFree(bare), 0);
    for (std::size_t size : {std::size_t{2}, std::size_t{22}, std::size_t{100}}) {
        // Filled with 0x77 so the check shows the unused tail is zeroed, not left as it was.
        Bytes trailer(size, '\x77');
        ASSERT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_MdcTrailer, trailer.data(), size), 0);
        // A 2-byte buffer gets the first two plain bytes; a 22-byte one gets all five and 17
        // zeros; a 100-byte one gets five and 95 zeros.
        std::size_t n = std::min<std::size_t>(size, 5);
        EXPECT_TRUE(trailer == plain.substr(0, n) + Bytes(size - n, '\0'));
    }
    // A null buffer of size zero is accepted for both queries.
    EXPECT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_MdcTrailer, nullptr, 0), 0);
    EXPECT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_MdcHash, nullptr, 0), 0);
    std::uint64_t size = 0;
    EXPECT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_MdcSize, &size, 8), 0);
    // The digest size is reported as 20 even though no full detection packet arrived.
    EXPECT_EQ(size, 20u);
    qelPipeDestroy(head);
}

TEST_F(CipherModuleTest, SlowFailingAndScopedDownstream)
{
    const Bytes keyBlock = char(QELCipherAlgorithm_CAST5) + random(16);
    const Bytes cipherText = pattern(10000, 5);
    // Ten zero bytes: CAST5's 8-byte block plus the two repeated bytes.
    std::uint8_t prefix[10] = {};
    // What bare CFB gives for the same bytes.
    QELCFBContext *bare = keyedCFB(keyBlock);
    Bytes expected(cipherText.size(), '\0');
    ASSERT_EQ(qelCFBDecryptInternal(bare, cipherText.data(), cipherText.size(), expected.data()), 0);
    ASSERT_EQ(qelCFBFree(bare), 0);

    pipetest::Record slow;
    // The recorder takes at most five bytes per write, so the module must keep offering the rest.
    slow.takeAtMost = 5;
    QELPipeModule *head = nullptr;
    // MDC off (the 0), so nothing is held back and every byte is passed on.
    QELPipeModule **slot = qelCipherDecryptModuleCreate(context_, &head, keyedCFB(keyBlock), nullptr, 0, prefix);
    ASSERT_NE(slot, nullptr);
    *slot = pipetest::makeRecorder(context_, &slow);
    EXPECT_EQ(qelPipeWriteAll(head, u8(cipherText), cipherText.size()), 0);
    // BeginLiteral opens a scope that EndLiteral closes two calls later.
    EXPECT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_BeginLiteral, nullptr, 0), 0);
    EXPECT_EQ(qelPipeExpectBytes(head, 0), 0); // inside a scope: not passed on
    EXPECT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_EndLiteral, nullptr, 0), 0);
    EXPECT_EQ(qelPipeExpectBytes(head, 0), 0);
    qelPipeDestroy(head);
    EXPECT_TRUE(slow.bytes == expected);
    std::vector<std::string> framing = pipetest::framing(slow.ops);
    // The recorded framing shows both annotations and a single end of input, the one made after
    // the scope closed.
    EXPECT_EQ(framing, (std::vector<std::string>{"A300", "A301", "E0", "D"}));

    // A failing downstream ends the write with its status.
    pipetest::Record failing;
    failing.failWrite = QELError_WriteFailed;
    // The recorder fails with WriteFailed once 100 bytes have reached it.
    failing.failAfterBytes = 100;
    head = nullptr;
    slot = qelCipherDecryptModuleCreate(context_, &head, keyedCFB(keyBlock), nullptr, 0, prefix);
    *slot = pipetest::makeRecorder(context_, &failing);
    QELStatus status = 0;
    // A single write may take only part of the buffer without failing; the rest then goes through
    // WriteAll, where the failure must appear.
    std::uint64_t taken = qelPipeWrite(head, u8(cipherText), cipherText.size(), &status);
    if (status == 0)
        status = qelPipeWriteAll(head, u8(cipherText) + taken, cipherText.size() - taken);
    EXPECT_EQ(status, QELError_WriteFailed);
    // Exactly the first 100 decrypted bytes got through before the failure.
    EXPECT_TRUE(failing.bytes == expected.substr(0, 100));
    qelPipeDestroy(head);
}

TEST_F(CipherModuleTest, CallbackSeesEveryChunkAndCanStop)
{
    struct Seen {
        std::uint64_t total = 0;
        std::uint64_t stopAfter = ~std::uint64_t{0};
    } seen;
    // Adds each chunk's count to the total and returns -1 once the total passes stopAfter, which
    // the module must turn into an abort.
    QELCipherCallback callback{[](std::uint64_t count, void *user) -> std::int32_t {
                                   auto *s = static_cast<Seen *>(user);
                                   s->total += count;
                                   return s->total > s->stopAfter ? -1 : 0;
                               },
                               &seen};
    QELSettings *settings = nullptr;
    ASSERT_EQ(qelSettingsCreate(context_, &settings), 0);
    // The settings keep a pointer to `callback`, which lives until after the last module built
    // with these settings is destroyed.
    ASSERT_EQ(qelSettingsSetPointer(settings, QELSetting_CipherCallback, &callback, sizeof callback), 0);
    const Bytes keyBlock = char(QELCipherAlgorithm_AES128) + random(16);
    const Bytes data = pattern(50000);
    std::uint8_t prefix[18] = {};
    for (std::uint64_t stopAfter : {~std::uint64_t{0}, std::uint64_t{20000}}) {
        // Reset each pass so the count starts at zero.
        seen = Seen{};
        seen.stopAfter = stopAfter;
        QELPipeModule *head = nullptr;
        QELPipeModule **slot = qelCipherDecryptModuleCreate(context_, &head, keyedCFB(keyBlock), settings, 1, prefix);
        ASSERT_NE(qelVarMemoryModuleCreatePlain(context_, slot, QELVarMemoryNoLimit), nullptr);
        QELStatus status = qelPipeWriteAll(head, u8(data), data.size());
        qelPipeDestroy(head);
        if (stopAfter == ~std::uint64_t{0}) {
            EXPECT_EQ(status, 0);
            // With no stop, every byte written is reported once: the total equals the data's size.
            EXPECT_EQ(seen.total, data.size());
        } else {
            EXPECT_EQ(status, QELError_UserAbort);
            // The abort may come after at most 8192 bytes past the threshold.
            EXPECT_LE(seen.total, stopAfter + 8192);
        }
    }
    qelSettingsFree(settings);
}

TEST_F(CipherModuleTest, RefusedArgumentsLeaveTheSlotAlone)
{
    const Bytes keyBlock = char(QELCipherAlgorithm_AES128) + random(16);
    const Bytes prefix = random(16);
    QELPipeModule *head = nullptr;
    QELCFBContext *cfb = keyedCFB(keyBlock);
    // A null slot pointer is refused.
    EXPECT_EQ(qelCipherEncryptModuleCreate(context_, nullptr, 4, qelFlexFifoDescriptor(), cfb, u8(prefix), nullptr, 1),
              nullptr);
    // A null prefix is refused, and the head stays null after both refusals.
    EXPECT_EQ(qelCipherEncryptModuleCreate(context_, &head, 4, qelFlexFifoDescriptor(), cfb, nullptr, nullptr, 1),
              nullptr);
    EXPECT_EQ(head, nullptr);
    ASSERT_EQ(qelCFBFree(cfb), 0); // still the caller's
    // The decryption module owns its CFB object even when it refuses.
    EXPECT_EQ(qelCipherDecryptModuleCreate(context_, nullptr, keyedCFB(keyBlock), nullptr, 1, u8(prefix)), nullptr);
    // A null prefix refuses here too; the CFB object passed in is not freed by the test, as the
    // module owns it.
    EXPECT_EQ(qelCipherDecryptModuleCreate(context_, &head, keyedCFB(keyBlock), nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(head, nullptr);
}

} // namespace
