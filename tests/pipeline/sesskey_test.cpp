// Session-key items and the session-key packet writers: session keys
// recovered from GnuPG's packets with passphrases and with RSA and ElGamal
// secret keys; our public-key and symmetric-key packets opened by GnuPG;
// hostile packet bodies refused before anything is read; passkeys of the
// wrong length refused; and no secret left in memory handed back.
#include "../keys/keys_fixture.h"
#include "rings_fixture.h"

#include "qelAddHeaderModuleInternal.h"
#include "qelAlgorithms.h"
#include "qelCipherTestUtil.h"
#include "qelFlexFifoInternal.h"
#include "qelHashInternal.h"
#include "qelKeyID.h"
#include "qelKeyIDInternal.h"
#include "qelPipeTestModule.h"
#include "qelPKEModuleInternal.h"
#include "qelSessionKeyItemInternal.h"
#include "qelStringToKeyInternal.h"
#include "qelSymKeyESKInternal.h"
#include "qelTestMemory.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace ciphertest;
using keystest::dataPath;
using keystest::keyOrSubKeyByID;

// Gives the hex text of n bytes in upper case, as in "0102030405060708", so key IDs can be
// compared as strings.
Bytes hexOf(const std::uint8_t *p, std::size_t n) { return keystest::hex(p, n); }

// Builds an MPI as a two-byte big-endian bit count followed by `bytes` filler bytes. The two
// counts are independent, so a test can make them disagree: mpi(1024, 100) declares 128 bytes but
// holds 100, and mpi(0xFFFF, 3) declares 8192 bytes but holds 3, while mpi(1021, 128) is exact
// because 1021 bits round up to 128 bytes.
Bytes mpi(std::uint16_t bits, std::size_t bytes)
{
    Bytes m;
    m += char(bits >> 8);
    m += char(bits & 0xFF);
    m += Bytes(bytes, '\x5A');
    return m;
}

class SessionKeyTest : public keystest::ContextTest {
protected:
    std::vector<std::uint8_t> bytesOf(const Bytes &b) { return {b.begin(), b.end()}; }

    // Adds a body; the list's length afterwards.
    QELStatus add(QELSessionKeyItem **list, std::int32_t code, const Bytes &body)
    {
        return qelSessionKeyItemAdd(ctx, list, code, body.data(), body.size());
    }

    // Decodes one symmetric-key body with a passphrase on a list of its own. It returns the
    // algorithm byte and the key, or an empty value when the count is zero or negative. When
    // `result` is given it receives the raw count or error code, so a caller can tell
    // QELError_BadPassphrase from an empty result.
    Bytes keyFromPassphrase(const Bytes &eskBody, const Bytes &passphrase, std::int32_t *result = nullptr)
    {
        QELSessionKeyItem *list = nullptr;
        EXPECT_EQ(add(&list, QELAnnotation_SymmetricKeyESK, eskBody), 0);
        // The item states how large the output block must be, e.g. 33 for an empty body and 41 for
        // a four-byte header followed by 40 bytes, so the buffer is sized from the item and not
        // from the cipher.
        Bytes block(qelSessionKeyItemKeyLength(list), '\0');
        std::int32_t n = qelSessionKeyFromPassphrase(list, nullptr, passphrase.data(), passphrase.size(),
                                                     reinterpret_cast<std::uint8_t *>(block.data()));
        qelSessionKeyListFree(list);
        if (result != nullptr)
            *result = n;
        // Errors come back as negative counts, so only a positive n is a key; block.substr keeps
        // the algorithm byte and the key bytes and drops the unused rest of the buffer.
        return n > 0 ? block.substr(0, std::size_t(n)) : Bytes();
    }
};

TEST_F(SessionKeyTest, KeysFromGnuPGPacketsWithPassphrasesAndSecretKeys)
{
    // Alice: RSA with an RSA encryption subkey; Bob: DSA with an ElGamal
    // subkey; each protected by "<name>-pass". The message also carries a
    // symmetric-key packet with the session key sealed under a passphrase.
    Gpg gpg;
    ASSERT_EQ(gpg.run("--import " + dataPath("keyedit_secret.gpg")), 0) << gpg.errors();
    const Bytes data = pattern(12345, 9);
    gpg.put("plain", data);
    // With both --encrypt and --symmetric the message carries one public-key packet for each
    // recipient and one passphrase packet, all sealing the same session key. --force-mdc gives a
    // tag 18 packet, --compress-algo none leaves the literal data directly inside it, and the low
    // --s2k-count keeps key derivation cheap.
    ASSERT_EQ(gpg.run("--trust-model always --force-mdc --compress-algo none --cipher-algo AES256 --s2k-count 1024 "
                      "--passphrase both-ways -r alice@example.org -r bob@example.org -o " +
                      gpg.file("msg") + " --encrypt --symmetric " + gpg.file("plain")),
              0)
        << gpg.errors();
    const auto packets = cutPackets(gpg.get("msg"));
    QELKeyDB *db = openOwned(keystest::readFile(dataPath("keyedit_secret.gpg")));
    ASSERT_NE(db, nullptr);

    QELSessionKeyItem *list = nullptr;
    const Packet *encrypted = nullptr;
    // Tag 1 bodies are public-key items and tag 3 bodies are passphrase items. `encrypted` points
    // into `packets`, which outlives the loop below.
    for (const Packet &p : packets) {
        if (p.tag == 1)
            ASSERT_EQ(add(&list, QELAnnotation_PublicKeyESK, p.body), 0);
        else if (p.tag == 3)
            ASSERT_EQ(add(&list, QELAnnotation_SymmetricKeyESK, p.body), 0);
        else if (p.tag == 18)
            encrypted = &p;
    }
    ASSERT_NE(encrypted, nullptr);
    int publicItems = 0, passphraseItems = 0;
    std::vector<std::int32_t> tags;
    // Items come back in the order they were added.
    for (QELSessionKeyItem *item = list; item != nullptr; item = qelSessionKeyItemNext(item)) {
        tags.push_back(qelSessionKeyItemTag(item));
        Bytes key;
        // Kind 1 marks a public-key item, the only kind that carries a key ID. The packet names
        // the encryption subkey, so keyOrSubKeyByID is needed rather than a top-level lookup.
        if (qelSessionKeyItemKind(item) == 1) {
            ++publicItems;
            QELKeyID id{};
            ASSERT_EQ(qelSessionKeyItemKeyID(item, &id), 0);
            QELKeyObject *k = keyOrSubKeyByID(db, hexOf(qelKeyIDAtBytes(&id), 8));
            ASSERT_NE(k, nullptr);
            // A public item's tag is 256 plus its algorithm: 257 is RSA, which is Alice's subkey,
            // and 272 is ElGamal (256 + 16), which is Bob's.
            const Bytes pass = qelSessionKeyItemTag(item) == 257 ? "alice-pass" : "bob-pass";
            std::uint8_t *block = nullptr;
            // A wrong passphrase yields a negative result and leaves *block null, so a failed call
            // hands back no memory for the caller to free.
            EXPECT_LT(qelSessionKeyFromSecretKey(item, k, "wrong", 5, 0, 0, &block), 0);
            EXPECT_EQ(block, nullptr);
            std::int32_t n = qelSessionKeyFromSecretKey(item, k, pass.data(), pass.size(), 0, 0, &block);
            // 33 is one algorithm byte plus a 32-byte AES-256 key.
            ASSERT_EQ(n, 33);
            key.assign(reinterpret_cast<char *>(block), std::size_t(n));
            // The block belongs to the caller and comes from the key's context memory manager, so
            // it is wiped and then given back to that same manager.
            qelSecureWipe(block, std::size_t(n));
            EXPECT_EQ(qelContextMemFree(qelKeyObjContext(k), block), 0);
        } else {
            ++passphraseItems;
            Bytes block(qelSessionKeyItemKeyLength(item), '\0');
            std::int32_t n = qelSessionKeyFromPassphrase(item, nullptr, "both-ways", 9,
                                                         reinterpret_cast<std::uint8_t *>(block.data()));
            ASSERT_EQ(n, 33);
            key = block.substr(0, 33);
        }
        EXPECT_EQ(std::uint8_t(key[0]), QELCipherAlgorithm_AES256);
        // The recovered key must decrypt the tag 18 body and match its MDC, not merely have the
        // right algorithm byte.
        Opened o = openEncrypted(ctx, 18, encrypted->body, u8(key));
        EXPECT_TRUE(o.mdcMatches);
        EXPECT_TRUE(literalData(o.plain) == data);
    }
    EXPECT_EQ(publicItems, 2);
    EXPECT_EQ(passphraseItems, 1);
    std::sort(tags.begin(), tags.end());
    // Sorting makes the check independent of the order GnuPG wrote its packets: one passphrase
    // item (tag 1) and the two public items (257 and 272).
    EXPECT_EQ(tags, (std::vector<std::int32_t>{1, 256 + 1, 256 + 16}));
    qelSessionKeyListFree(list);
}

TEST_F(SessionKeyTest, GnuPGOpensOurPublicKeyAndPassphrasePackets)
{
    // Recipients given as their top-level keys: the packets must name the
    // encryption subkeys (ElGamal under a DSA key, RSA under an RSA key).
    QELKeyDB *db = openOwned(keystest::readFile(dataPath("secret.gpg")));
    ASSERT_NE(db, nullptr);
    QELKeyObject *main = keystest::keyWithUserID(db, "main@example.org");
    QELKeyObject *plain = keystest::keyWithUserID(db, "plain@example.org");
    ASSERT_TRUE(main != nullptr && plain != nullptr);
    Gpg gpg;
    ASSERT_EQ(gpg.run("--import " + dataPath("secret.gpg")), 0) << gpg.errors();
    const Bytes data = pattern(7000, 4);
    // The session key is written as an algorithm byte followed by 16 key bytes for CAST5.
    const Bytes sessionKey = char(QELCipherAlgorithm_CAST5) + pattern(16, 77);
    for (std::int32_t version : {3, 4}) {
        SCOPED_TRACE(version);
        const Bytes salt = pattern(8, 5);
        QELStringToKey *s2k =
            qelS2KNewIterated(ctx, qelHashDescriptorFind(QELHashAlgorithm_SHA1), u8(salt), 4096);
        const Bytes phrase = "sym pass";
        QELSymKeyPassphrase entry{nullptr, nullptr, u8(phrase), phrase.size()};
        QELPipeModule *head = nullptr;
        // Each create call attaches its module at the slot it is given and returns the slot for
        // the next module downstream. Data therefore flows literal, encrypt, passphrase-packet
        // writer, public-key-packet writer, memory sink. Each writer emits its packets ahead of
        // what it forwards, which is why the public-key packets come out first.
        QELPipeModule **slot =
            qelLiteralModuleCreate(ctx, &head, 4, qelFlexFifoDescriptor(), 'b', "x", 1, 0x60000000);
        QELCFBContext *cfb = qelCFBCreateForDescriptor(qelContextGetMemoryMgr(ctx),
                                                       qelCipherDescriptorFind(QELCipherAlgorithm_CAST5));
        // The CFB object is keyed with the session key minus its leading algorithm byte.
        ASSERT_EQ(qelCFBInit(cfb, sessionKey.data() + 1, nullptr), 0);
        const Bytes prefix = pattern(8, 6);
        slot = qelCipherEncryptModuleCreate(ctx, slot, 4, qelFlexFifoDescriptor(), cfb, u8(prefix), nullptr, 1);
        // The writer seals the same session key under AES-128, keyed from "sym pass" through the
        // iterated specifier.
        slot = qelSymKeyESKCreate(ctx, slot, 4, qelFlexFifoDescriptor(), s2k, &entry, QELCipherAlgorithm_AES128,
                                  u8(sessionKey));
        ASSERT_NE(slot, nullptr);
        // `slot` moves on to the next module's slot, so the slot about to hold the PKE module is
        // kept in order to reach that module once it exists.
        QELPipeModule **pkeSlot = slot;
        slot = qelPKEModuleCreate(ctx, slot, version, u8(sessionKey), sessionKey.size());
        ASSERT_NE(slot, nullptr);
        QELPipeModule *pke = *pkeSlot;
        // Both recipients are given as top-level keys; the checks below show the packets naming
        // their encryption subkeys instead.
        ASSERT_EQ(qelPKEModuleAddRecipient(pke, main), 0);
        ASSERT_EQ(qelPKEModuleAddRecipient(pke, plain), 0);
        ASSERT_NE(qelVarMemoryModuleCreatePlain(ctx, slot, QELVarMemoryNoLimit), nullptr);
        ASSERT_EQ(qelPipePumpBuffer(head, data.data(), data.size(), nullptr, nullptr), 0);
        // Once data has flowed through, the packets are already written, so a later recipient is
        // refused with QELError_BadParams.
        EXPECT_EQ(qelPKEModuleAddRecipient(pke, plain), QELError_BadParams); // data flows already
        std::uint64_t total = 0;
        void *buffer = nullptr;
        // The total is asked for first. TakeBuffer then hands ownership of the collected bytes to
        // the caller, which frees them with qelMemFree before the pipe is destroyed.
        ASSERT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_QueryTotal, &total, 8), 0);
        ASSERT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_TakeBuffer, &buffer, sizeof buffer), 0);
        const Bytes message(static_cast<const char *>(buffer), total);
        EXPECT_EQ(qelMemFree(buffer), 0);
        qelPipeDestroy(head);
        s2k->destroy(s2k);

        // Public-key packets first, in the order added, then the
        // symmetric-key packet, then the data.
        EXPECT_EQ(std::uint8_t(message[0]), version == 3 ? 0x85 : 0xC1);
        const auto packets = cutPackets(message);
        ASSERT_EQ(packets.size(), 4u);
        EXPECT_EQ(packets[0].tag, 1);
        EXPECT_EQ(packets[1].tag, 1);
        EXPECT_EQ(packets[2].tag, 3);
        EXPECT_EQ(packets[3].tag, 18);
        // Version 3: a two-octet old-format length; else the shortest new-format one.
        for (std::size_t i = 0, at = 0; i < 2; at += packets[i].body.size(), ++i) {
            const std::size_t n = packets[i].body.size();
            // 0x85 is an old-format tag 1 header with a two-octet length. The new form is 0xC1
            // with one octet below 192, otherwise two: for n = 268, ((268 - 192) >> 8) + 192 = 192
            // and 268 - 192 = 76, giving C1 C0 4C.
            const Bytes header = version == 3 ? Bytes{char(0x85), char(n >> 8), char(n)}
                                 : n < 192    ? Bytes{char(0xC1), char(n)}
                                              : Bytes{char(0xC1), char(((n - 192) >> 8) + 192), char(n - 192)};
            // Each body holds full-size sealed MPIs, so it is well past the ten-byte header.
            ASSERT_GE(n, 100u);
            // `at` tracks where each packet's header starts; it advances past the header here and
            // past the body in the loop step.
            EXPECT_EQ(message.substr(at, header.size()), header) << i;
            at += header.size();
        }
        // Bytes 1 to 8 are the key ID and byte 9 is the algorithm. The first packet belongs to
        // `main`, whose encryption subkey is ElGamal (16); the second belongs to `plain`, whose
        // subkey is RSA (1).
        EXPECT_EQ(hexOf(u8(packets[0].body) + 1, 8), ringkeys::kElGamalSubkey);
        EXPECT_EQ(packets[0].body[9], 16);
        EXPECT_EQ(hexOf(u8(packets[1].body) + 1, 8), ringkeys::kRSASubkey);
        EXPECT_EQ(packets[1].body[9], 1);
        // Our own decoder must recover the exact session key from the passphrase packet we wrote.
        EXPECT_TRUE(keyFromPassphrase(packets[2].body, phrase) == sessionKey);

        gpg.put("msg", message);
        // Removing the previous pass's output means a stale file cannot satisfy the check below.
        std::remove(gpg.file("out").c_str());
        EXPECT_EQ(gpg.run("-o " + gpg.file("out") + " --decrypt " + gpg.file("msg")), 0) << gpg.errors();
        EXPECT_TRUE(gpg.get("out") == data);
        // Without the secret keys GnuPG takes the passphrase packet.
        Gpg noKeys;
        noKeys.put("msg", message);
        EXPECT_EQ(noKeys.run("--passphrase 'sym pass' -o " + noKeys.file("out") + " --decrypt " + noKeys.file("msg")),
                  0)
            << noKeys.errors();
        EXPECT_TRUE(noKeys.get("out") == data);
    }
}

TEST_F(SessionKeyTest, HostileBodiesAreRefusedBeforeAnythingIsRead)
{
    const Bytes keyID(8, '\x11');
    // A public-key body: a version byte, the eight-byte key ID, the algorithm, then the
    // algorithm's MPIs.
    auto pk = [&](int version, int algorithm, const Bytes &rest) {
        return char(version) + keyID + char(algorithm) + rest;
    };
    // `tag` is the item tag expected when the body is accepted. An accepted passphrase body, even
    // an empty one, gives 1, and a public body gives 256 plus its algorithm: 257 for RSA, 272 for
    // ElGamal, and 355 for the unknown algorithm 99, whose remaining bytes are kept without being
    // parsed. The MPI cases are refused when a declared length runs past the body or when bytes
    // are left over after the last MPI.
    struct Case {
        const char *what;
        std::int32_t code;
        Bytes body;
        QELStatus status;
        std::int32_t tag;
    } cases[] = {
        {"no session-key packet", QELAnnotation_SymmetricKeyESK, "", 0, 0},
        {"symmetric too short", QELAnnotation_SymmetricKeyESK, Bytes("\x04\x07", 2), QELError_MalformedESK, 0},
        {"symmetric version 5", QELAnnotation_SymmetricKeyESK, Bytes("\x05\x07\x00\x02", 4),
         QELError_UnknownPacketVersion, 0},
        {"symmetric unknown cipher", QELAnnotation_SymmetricKeyESK, Bytes("\x04\x63\x00\x02", 4),
         QELError_UnknownESKAlgorithm, 0},
        {"specifier type 2", QELAnnotation_SymmetricKeyESK, Bytes("\x04\x07\x02\x02", 4), QELError_UnknownS2KType, 0},
        {"specifier unknown hash", QELAnnotation_SymmetricKeyESK, Bytes("\x04\x07\x00\x63", 4),
         QELError_UnknownHashAlgorithm, 0},
        {"specifier cut short", QELAnnotation_SymmetricKeyESK, Bytes("\x04\x07\x03\x02\x01\x02", 6),
         QELError_BadParams, 0},
        {"symmetric simple", QELAnnotation_SymmetricKeyESK, Bytes("\x04\x07\x00\x02", 4), 0, 1},
        {"public empty", QELAnnotation_PublicKeyESK, "", QELError_MalformedESK, 0},
        {"public version 5", QELAnnotation_PublicKeyESK, pk(5, 1, mpi(8, 1)), QELError_UnknownPacketVersion, 0},
        {"public version 1", QELAnnotation_PublicKeyESK, pk(1, 1, mpi(8, 1)), QELError_UnknownPacketVersion, 0},
        {"public nine bytes", QELAnnotation_PublicKeyESK, Bytes("\x03", 1) + keyID, QELError_MalformedESK, 0},
        {"RSA without its MPI", QELAnnotation_PublicKeyESK, pk(3, 1, ""), QELError_MalformedESK, 0},
        {"RSA bit count cut", QELAnnotation_PublicKeyESK, pk(3, 1, Bytes("\x04", 1)), QELError_MalformedESK, 0},
        {"RSA MPI past the body", QELAnnotation_PublicKeyESK, pk(3, 1, mpi(1024, 100)), QELError_MalformedESK, 0},
        {"RSA MPI of 65535 bits", QELAnnotation_PublicKeyESK, pk(3, 1, mpi(0xFFFF, 3)), QELError_MalformedESK, 0},
        {"RSA bytes behind the MPI", QELAnnotation_PublicKeyESK, pk(3, 1, mpi(1024, 128) + "x"),
         QELError_MalformedESK, 0},
        {"RSA exact", QELAnnotation_PublicKeyESK, pk(3, 1, mpi(1021, 128)), 0, 257},
        {"ElGamal one MPI", QELAnnotation_PublicKeyESK, pk(3, 16, mpi(1024, 128)), QELError_MalformedESK, 0},
        {"ElGamal second MPI past the body", QELAnnotation_PublicKeyESK, pk(3, 16, mpi(1024, 128) + mpi(1024, 127)),
         QELError_MalformedESK, 0},
        {"ElGamal first MPI past the body", QELAnnotation_PublicKeyESK, pk(3, 16, mpi(4000, 128) + mpi(1024, 128)),
         QELError_MalformedESK, 0},
        {"ElGamal bytes behind the pair", QELAnnotation_PublicKeyESK,
         pk(3, 16, mpi(1024, 128) + mpi(1024, 128) + "zz"), QELError_MalformedESK, 0},
        {"ElGamal exact", QELAnnotation_PublicKeyESK, pk(2, 16, mpi(1024, 128) + mpi(1017, 128)), 0, 272},
        {"unknown algorithm", QELAnnotation_PublicKeyESK, pk(4, 99, "anything"), 0, 355},
        {"other annotation", QELAnnotation_SignaturePacket, pk(3, 1, mpi(8, 1)), QELError_BadParams, 0},
    };
    QELSessionKeyItem *list = nullptr;
    std::vector<std::int32_t> kept;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case goes into the same list, so a refused body that added an item would show up
        // in the order check below.
        EXPECT_EQ(add(&list, c.code, c.body), c.status);
        if (c.status == 0)
            kept.push_back(c.tag);
    }
    std::vector<std::int32_t> got;
    for (QELSessionKeyItem *i = list; i != nullptr; i = qelSessionKeyItemNext(i))
        got.push_back(qelSessionKeyItemTag(i));
    EXPECT_EQ(got, kept); // refused bodies add nothing; the order is kept
    qelSessionKeyListFree(list);
    // A null item has no successor, so walking from null ends at once.
    EXPECT_EQ(qelSessionKeyItemNext(nullptr), nullptr);
}

TEST_F(SessionKeyTest, KeyBlockLengthsKeyIDsAndTheNoPacketCase)
{
    QELSessionKeyItem *list = nullptr;
    // An empty symmetric-key body stands for a message with no session-key packet; it is still
    // accepted as an item.
    ASSERT_EQ(add(&list, QELAnnotation_SymmetricKeyESK, ""), 0);
    // The 40 bytes after the four-byte header set the block length to 41: one algorithm byte plus
    // those 40.
    ASSERT_EQ(add(&list, QELAnnotation_SymmetricKeyESK, Bytes("\x04\x07\x00\x02", 4) + Bytes(40, 'k')), 0);
    ASSERT_EQ(add(&list, QELAnnotation_PublicKeyESK, Bytes("\x03\x01\x02\x03\x04\x05\x06\x07\x08\x01", 10) +
                                                         mpi(1024, 128)),
              0);
    QELSessionKeyItem *second = qelSessionKeyItemNext(list);
    QELSessionKeyItem *third = qelSessionKeyItemNext(second);
    EXPECT_EQ(qelSessionKeyItemKeyLength(list), 33u);
    EXPECT_EQ(qelSessionKeyItemKeyLength(second), 41u);
    // The RSA item whose MPI holds 128 bytes needs a block of 130.
    EXPECT_EQ(qelSessionKeyItemKeyLength(third), 130u);
    EXPECT_EQ(qelSessionKeyItemKind(third), 1);
    QELKeyID id{};
    ASSERT_EQ(qelSessionKeyItemKeyID(third, &id), 0);
    EXPECT_EQ(hexOf(qelKeyIDAtBytes(&id), 8), "0102030405060708");
    // A passphrase item has no key ID, so asking for one gives QELError_BadParams.
    EXPECT_EQ(qelSessionKeyItemKeyID(list, &id), QELError_BadParams);

    // No session-key packet: IDEA keyed with the MD5 of the passphrase
    // (MD5("abc") from RFC 1321).
    std::uint8_t block[33] = {};
    // 17 is the IDEA algorithm byte plus the 16-byte MD5 digest.
    ASSERT_EQ(qelSessionKeyFromPassphrase(list, nullptr, "abc", 3, block), 17);
    EXPECT_EQ(block[0], QELCipherAlgorithm_IDEA);
    EXPECT_EQ(hexOf(block + 1, 16), "900150983CD24FB0D6963F7D28E17F72");
    // A public-key item cannot be opened with a passphrase.
    EXPECT_EQ(qelSessionKeyFromPassphrase(third, nullptr, "abc", 3, block), QELError_BadParams);
    qelSessionKeyListFree(list);
}

TEST_F(SessionKeyTest, PasskeysOfAnotherLengthAreRefusedNotPadded)
{
    // A literal specifier (type 4) takes the passkey as the key itself.
    const Bytes literalBody("\x04\x07\x04", 3);
    // Sixteen bytes is exactly the AES-128 key length the body names.
    const Bytes exact = pattern(16, 3);
    std::int32_t n = 0;
    // The decoded result is the algorithm byte followed by the passkey, unchanged.
    EXPECT_TRUE(keyFromPassphrase(literalBody, exact, &n) == char(QELCipherAlgorithm_AES128) + exact);
    for (std::size_t length : {std::size_t{0}, std::size_t{10}, std::size_t{15}, std::size_t{17}}) {
        SCOPED_TRACE(length);
        // For length 17, exact.substr gives all 16 bytes and Bytes(1, 'x') adds one more byte. For
        // the other lengths it gives 0, 10 or 15 bytes and adds nothing. Each wrong length must
        // fail rather than be padded or cut.
        EXPECT_TRUE(keyFromPassphrase(literalBody, exact.substr(0, length) + Bytes(length > 16, 'x'), &n).empty());
        EXPECT_EQ(n, QELError_BadPassphrase);
    }
    // The same for the key that seals a session key, and for the writer.
    const Bytes sessionKey = char(QELCipherAlgorithm_AES128) + pattern(16, 8);
    QELStringToKey *literal = qelS2KNewLiteralA(ctx);
    const Bytes shortKey = exact.substr(0, 12);
    QELSymKeyPassphrase entry{nullptr, nullptr, u8(shortKey), shortKey.size()};
    QELPipeModule *head = nullptr;
    // The writer refuses a 12-byte passkey for AES-128 and leaves `head` untouched.
    EXPECT_EQ(qelSymKeyESKCreate(ctx, &head, 4, qelFlexFifoDescriptor(), literal, &entry, QELCipherAlgorithm_AES128,
                                 u8(sessionKey)),
              nullptr);
    EXPECT_EQ(head, nullptr);
    entry.passphrase = u8(exact);
    entry.length = exact.size();
    QELPipeModule **slot = qelSymKeyESKCreate(ctx, &head, 4, qelFlexFifoDescriptor(), literal, &entry,
                                              QELCipherAlgorithm_AES128, u8(sessionKey));
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(qelVarMemoryModuleCreatePlain(ctx, slot, QELVarMemoryNoLimit), nullptr);
    // Pumping empty input leaves the output holding only the one passphrase packet.
    ASSERT_EQ(qelPipePumpBuffer(head, "", 0, nullptr, nullptr), 0);
    std::uint64_t total = 0;
    void *buffer = nullptr;
    ASSERT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_QueryTotal, &total, 8), 0);
    ASSERT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_TakeBuffer, &buffer, sizeof buffer), 0);
    const auto packets = cutPackets(Bytes(static_cast<const char *>(buffer), total));
    EXPECT_EQ(qelMemFree(buffer), 0);
    qelPipeDestroy(head);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(keyFromPassphrase(packets[0].body, exact) == sessionKey);
    // The short passkey is refused when decoding as well.
    EXPECT_TRUE(keyFromPassphrase(packets[0].body, shortKey, &n).empty());
    EXPECT_EQ(n, QELError_BadPassphrase);
    literal->destroy(literal);
}

TEST_F(SessionKeyTest, WriterVersionsAndEmptyLists)
{
    const Bytes salt = pattern(8, 1);
    QELStringToKey *s2k = qelS2KNewIterated(ctx, qelHashDescriptorFind(QELHashAlgorithm_SHA1), u8(salt), 1024);
    const Bytes phrase = "p";
    QELSymKeyPassphrase entry{nullptr, nullptr, u8(phrase), 1};
    struct Case {
        std::int32_t version;
        const QELSymKeyPassphrase *list;
        std::size_t packets;
    } cases[] = {{3, &entry, 0}, {4, nullptr, 0}, {4, &entry, 1}};
    for (const Case &c : cases) {
        QELPipeModule *head = nullptr;
        QELPipeModule **slot =
            qelSymKeyESKCreate(ctx, &head, c.version, qelFlexFifoDescriptor(), s2k, c.list, QELCipherAlgorithm_CAST5,
                               nullptr);
        ASSERT_NE(slot, nullptr);
        ASSERT_NE(qelVarMemoryModuleCreatePlain(ctx, slot, QELVarMemoryNoLimit), nullptr);
        ASSERT_EQ(qelPipePumpBuffer(head, "data", 4, nullptr, nullptr), 0);
        std::uint64_t total = 0;
        void *buffer = nullptr;
        ASSERT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_QueryTotal, &total, 8), 0);
        ASSERT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_TakeBuffer, &buffer, sizeof buffer), 0);
        const Bytes out(static_cast<const char *>(buffer), total);
        EXPECT_EQ(qelMemFree(buffer), 0);
        qelPipeDestroy(head);
        EXPECT_EQ(out.substr(out.size() - 4), "data");
        if (c.packets == 1) {
            // 0xC3, length 13: version 4, cipher, the 11-byte specifier.
            EXPECT_EQ(out.substr(0, 4), Bytes("\xC3\x0D\x04\x03", 4));
            // The specifier bytes are copied from the S2K object's own specifier.
            EXPECT_TRUE(out.substr(4, 11) == Bytes(reinterpret_cast<char *>(s2k->specifier), 11));
        } else {
            EXPECT_EQ(out, "data");
        }
    }
    QELPipeModule *head = nullptr;
    // An unknown cipher algorithm is refused and `head` stays null.
    EXPECT_EQ(qelSymKeyESKCreate(ctx, &head, 4, qelFlexFifoDescriptor(), s2k, &entry, 99, nullptr), nullptr);
    EXPECT_EQ(head, nullptr);
    s2k->destroy(s2k);
}

// No block goes back to the memory manager with a session key or a derived
// key still in it: not on success, not after a failure.
TEST(SessionKeySecrets, NothingSecretIsLeftInFreedMemory)
{
    qeltest::TestHeap heap;
    std::vector<Bytes> secrets;
    int leaks = 0;
    int freed = 0;
    // The hook sees every block the library returns to the heap and counts each one that still
    // contains any secret. The test's own strings do not come from this heap, so they are not
    // checked.
    heap.onFree = [&](const std::uint8_t *payload, std::size_t length, bool) {
        ++freed;
        for (const Bytes &s : secrets)
            if (std::search(payload, payload + length, s.begin(), s.end()) != payload + length)
                ++leaks;
    };
    // The context allocates from the instrumented heap, so each free made by the library passes
    // through onFree.
    QELContextParams params{QELSDKVersion, heap.make()};
    QELContext *context = nullptr;
    ASSERT_EQ(qelContextNewCustom(&params, &context), 0);

    const Bytes sessionKey = char(QELCipherAlgorithm_AES128) + pattern(16, 21);
    const Bytes phrase = "secret phrase";
    const Bytes salt = pattern(8, 22);
    QELStringToKey *s2k = qelS2KNewIterated(context, qelHashDescriptorFind(QELHashAlgorithm_SHA1), u8(salt), 1024);
    Bytes kek(16, '\0');
    // The same derivation the writer performs, giving the 16-byte AES-128 key that seals the
    // session key.
    ASSERT_EQ(s2k->deriveKey(s2k, phrase.data(), phrase.size(), kek.data(), 16), 0);
    // The session key is watched without its algorithm byte, so only key material counts as a
    // leak.
    secrets = {sessionKey.substr(1), kek};

    // The writer: a good passphrase, then one whose passkey cannot serve,
    // so the call fails after the first packet was sealed.
    QELStringToKey *literal = qelS2KNewLiteralA(context);
    // This entry carries the literal S2K. A 13-byte phrase cannot be a 16-byte passkey, so sealing
    // for this entry fails after the first entry's packet is already done.
    QELSymKeyPassphrase bad{nullptr, literal, u8(phrase), phrase.size()};
    QELSymKeyPassphrase good{&bad, nullptr, u8(phrase), phrase.size()};
    QELPipeModule *head = nullptr;
    // The call fails as a whole and leaves `head` null. The key and sealed material made for the
    // first entry must still be wiped before they are freed.
    EXPECT_EQ(qelSymKeyESKCreate(context, &head, 4, qelFlexFifoDescriptor(), s2k, &good, QELCipherAlgorithm_AES128,
                                 u8(sessionKey)),
              nullptr);
    EXPECT_EQ(head, nullptr);
    // With the bad entry unlinked, the same writer succeeds.
    good.next = nullptr;
    QELPipeModule **slot = qelSymKeyESKCreate(context, &head, 4, qelFlexFifoDescriptor(), s2k, &good, QELCipherAlgorithm_AES128,
                              u8(sessionKey));
    ASSERT_NE(slot, nullptr);
    // The PKE module's copy of the session key, dropped unused.
    slot = qelPKEModuleCreate(context, slot, 4, u8(sessionKey), sessionKey.size());
    ASSERT_NE(slot, nullptr);
    // The cipher module with its keyed CFB object; its downstream fails.
    QELCFBContext *cfb = qelCFBCreateForDescriptor(qelContextGetMemoryMgr(context),
                                                   qelCipherDescriptorFind(QELCipherAlgorithm_AES128));
    ASSERT_EQ(qelCFBInit(cfb, sessionKey.data() + 1, nullptr), 0);
    std::uint8_t prefix[18] = {};
    QELPipeModule *decrypt = nullptr;
    QELPipeModule **decryptSlot = qelCipherDecryptModuleCreate(context, &decrypt, cfb, nullptr, 1, prefix);
    ASSERT_NE(decryptSlot, nullptr);
    pipetest::Record failing;
    // The recorder fails with QELError_WriteFailed after 10 bytes, so the decrypt module is torn
    // down on an error path while its CFB object is still keyed.
    failing.failWrite = QELError_WriteFailed;
    failing.failAfterBytes = 10;
    *decryptSlot = pipetest::makeRecorder(context, &failing);
    const Bytes plain = pattern(20000, 23);
    EXPECT_EQ(qelPipeWriteAll(decrypt, u8(plain), plain.size()), QELError_WriteFailed);
    // Destroying the pipes frees what their modules hold, and each of those frees is checked by
    // onFree.
    qelPipeDestroy(decrypt);
    qelPipeDestroy(head);

    // Taking a sealed session key out of a packet.
    std::uint8_t body[64] = {4, QELCipherAlgorithm_AES128};
    std::memcpy(body + 2, s2k->specifier, 11);
    QELCFBContext *sealer = qelCFBCreateForDescriptor(qelContextGetMemoryMgr(context),
                                                      qelCipherDescriptorFind(QELCipherAlgorithm_AES128));
    ASSERT_EQ(qelCFBInit(sealer, kek.data(), nullptr), 0);
    // The algorithm byte and the 16 key bytes are sealed together under the derived key.
    ASSERT_EQ(qelCFBEncryptInternal(sealer, sessionKey.data(), 17, body + 13), 0);
    ASSERT_EQ(qelCFBFree(sealer), 0);
    QELSessionKeyItem *list = nullptr;
    ASSERT_EQ(qelSessionKeyItemAdd(context, &list, QELAnnotation_SymmetricKeyESK, body, 30), 0);
    std::uint8_t block[33] = {};
    EXPECT_EQ(qelSessionKeyFromPassphrase(list, nullptr, phrase.data(), phrase.size(), block), 17);
    EXPECT_TRUE(Bytes(reinterpret_cast<char *>(block), 17) == sessionKey);
    qelSecureWipe(block, sizeof block);
    qelSessionKeyListFree(list);

    s2k->destroy(s2k);
    literal->destroy(literal);
    EXPECT_EQ(qelContextFree(context), 0);
    // The hook is cleared before `secrets`, declared after `heap`, is destroyed first, so later
    // frees cannot reach it.
    heap.onFree = nullptr;
    // More than 20 frees shows the library's blocks really went through the hook, so zero leaks is
    // a meaningful result.
    EXPECT_GT(freed, 20);
    EXPECT_EQ(leaks, 0);
}

} // namespace
