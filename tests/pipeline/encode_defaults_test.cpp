// What the encode job writes when the caller sets nothing: a fresh context,
// no packet version, cipher or hash chosen. GnuPG opens every message with
// no extra flags, and its packet listing shows the forms careful peers write:
// integrity-protected data (tag 18 with an MDC), version 4 passphrase
// packets with an iterated and salted SHA-256 string-to-key, AES-128 for a
// passphrase, and signatures over the hash that was asked for.
#include "../keys/keys_fixture.h"

#include "qelAlgorithms.h"
#include "qelCipherTestUtil.h"
#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelMemory.h"
#include "qelRandomPoolInternal.h"
#include "qelSettingsInternal.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using namespace ciphertest;

const auto *const gEnv = qeltest::addHomeEnvironment("qelencdef", qeltest::HomeEnvironment::SDK::Up);

constexpr char kPass[] = "sig make pass phrase"; // every secret key of sigmake-secret.gpg
constexpr char kAlice[] = "9496DA9D226A5F3B";     // RSA, with an RSA encryption subkey
constexpr char kDave[] = "A4E0E5000D79BC89";      // DSA, with an ElGamal encryption subkey

// True when `what` occurs anywhere in `text`. The status and listing checks below only search for
// substrings, so output that gpg prints around a match does not matter.
bool has(const Bytes &text, const std::string &what) { return text.find(what) != Bytes::npos; }

class EncodeDefaultsTest : public keystest::ContextTest {
protected:
    // Imports Alice's and Dave's secret keys into one GnuPG home shared by every test in the
    // suite. Each test reuses the same file names there ("msg", "out", "sig", "data"), so each run
    // overwrites the previous one's files.
    static void SetUpTestSuite()
    {
        gpg_ = std::make_unique<Gpg>();
        ASSERT_EQ(gpg_->run("--passphrase '' --import " + keystest::dataPath("sigmake-secret.gpg")), 0)
            << gpg_->errors();
    }
    // Destroys the shared GnuPG instance after the last test of the suite.
    static void TearDownTestSuite() { gpg_.reset(); }

    // The base SetUp runs first because it provides `ctx`, which the rest of the setup uses.
    // Unlike EncodeTest, no packet version is set, so every job here writes the context's
    // defaults.
    void SetUp() override
    {
        keystest::ContextTest::SetUp();
        qelRandomPoolSetSeeded();
        // Opens the same key file that gpg imported, so both implementations hold identical keys
        // and passphrases.
        makers_ = openOwned(keystest::readFile(keystest::dataPath("sigmake-secret.gpg")));
        ASSERT_NE(makers_, nullptr);
        // Both lookups run before either pointer is asserted, so a missing key fails the test with
        // both searches done.
        alice_ = keystest::keyOrSubKeyByID(makers_, kAlice);
        dave_ = keystest::keyOrSubKeyByID(makers_, kDave);
        ASSERT_NE(alice_, nullptr);
        ASSERT_NE(dave_, nullptr);
    }

    // The caller's option lists go between the input and the output option, followed by the
    // terminator. The output is capped at 1 << 22 = 4,194,304 bytes. The job's status is returned
    // unchanged so tests can expect a failure.
    template <typename... Lists>
    QELStatus encode(const Bytes &data, Bytes &out, Lists... lists)
    {
        void *buffer = nullptr;
        std::uint64_t size = 0;
        const QELStatus s = qelEncode(ctx, qelOptionInputBuffer(ctx, data.data(), data.size()), lists...,
                                      qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 22, &size),
                                      qelOptionLastOption(ctx));
        // When the job hands over no buffer, `out` is left empty and `size` is ignored, so a
        // failed run compares as an empty message.
        out.assign(static_cast<const char *>(buffer), buffer != nullptr ? size : 0);
        if (buffer != nullptr) {
            EXPECT_EQ(qelMemFree(buffer), 0);
        }
        return s;
    }

    // The passphrase is nested inside the sign option, which unlocks the signer's secret key with
    // kPass.
    QELOptionList *signWith(QELKeyObject *key)
    {
        return qelOptionSignWithKey(ctx, key, qelOptionPassphrase(ctx, kPass), qelOptionLastOption(ctx));
    }
    // Nests the passphrase inside conventional encryption, so it keys the message itself rather
    // than a signer.
    QELOptionList *passphrase(const char *pass)
    {
        return qelOptionConventionalEncrypt(ctx, qelOptionPassphrase(ctx, pass), qelOptionLastOption(ctx));
    }

    // gpg --list-packets of the message (given the passphrase to see inside).
    Bytes listing(const Bytes &message, const char *pass = kPass)
    {
        // The command's standard output lands in "gpg.out", which is returned as the listing.
        gpg_->put("msg", message);
        EXPECT_EQ(gpg_->run("--passphrase '" + std::string(pass) + "' --list-packets " + gpg_->file("msg")), 0)
            << gpg_->errors();
        return gpg_->get("gpg.out");
    }

    // gpg --decrypt with no flag beyond the passphrase: the data, and
    // GOODSIG by the signer when one is given.
    void expectGnuPGReads(const Bytes &message, const Bytes &plain, const char *signer, const char *pass = kPass)
    {
        gpg_->put("msg", message);
        // Removes any earlier "out" so that a failed decrypt cannot leave a previous run's
        // plaintext to be compared.
        std::remove(gpg_->file("out").c_str());
        // `--status-fd 1` sends the "[GNUPG:]" status lines to standard output, and so into
        // "gpg.out", where GOODSIG and DECRYPTION_OKAY are looked for.
        EXPECT_EQ(gpg_->run("--status-fd 1 --passphrase '" + std::string(pass) + "' -o " + gpg_->file("out") +
                            " --decrypt " + gpg_->file("msg")),
                  0)
            << gpg_->errors();
        EXPECT_TRUE(gpg_->get("out") == plain);
        const Bytes status = gpg_->get("gpg.out");
        if (signer != nullptr) {
            EXPECT_TRUE(has(status, std::string("[GNUPG:] GOODSIG ") + signer)) << status << gpg_->errors();
        }
        // GOODMDC is required only when gpg reports a decryption; a message that is only signed
        // has nothing encrypted to check.
        if (has(status, "DECRYPTION_OKAY")) {
            EXPECT_TRUE(has(status, "[GNUPG:] GOODMDC")) << status;
        }
    }

    // qelDecode of the message with the passphrase (for the message or the
    // secret keys of the makers' database): its status, the data in `out`.
    QELStatus decode(const Bytes &message, Bytes &out, const char *pass)
    {
        void *buffer = nullptr;
        std::uint64_t size = 0;
        // The makers' database supplies the secret keys. The single passphrase serves either a
        // passphrase packet or the unlocking of Alice's or Dave's secret key.
        const QELStatus s = qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                                      qelOptionTargetKeyDB(ctx, makers_), qelOptionPassphrase(ctx, pass),
                                      qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 22, &size),
                                      qelOptionLastOption(ctx));
        out.assign(static_cast<const char *>(buffer), buffer != nullptr ? size : 0);
        if (buffer != nullptr) {
            EXPECT_EQ(qelMemFree(buffer), 0);
        }
        return s;
    }

    // One instance per suite, created in SetUpTestSuite and reset in TearDownTestSuite.
    static std::unique_ptr<Gpg> gpg_;
    QELKeyDB *makers_ = nullptr;
    // Point into `makers_`, looked up again for every test.
    QELKeyObject *alice_ = nullptr;
    QELKeyObject *dave_ = nullptr;
};

std::unique_ptr<Gpg> EncodeDefaultsTest::gpg_;

TEST_F(EncodeDefaultsTest, PassphraseMessagesAreAES128WithASaltedSHA256PassphrasePacketAndAnMDC)
{
    const Bytes data = pattern(40000, 7);
    Bytes message;
    ASSERT_EQ(encode(data, message, passphrase("open sesame")), 0);
    const auto packets = cutPackets(message);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].tag, 10); // marker
    ASSERT_EQ(packets[1].tag, 3);
    // Version 4, AES-128, iterated and salted over SHA-256 with an 8-byte
    // salt and a count byte; no encrypted session key.
    ASSERT_EQ(packets[1].body.size(), 13u);
    EXPECT_EQ(std::uint8_t(packets[1].body[0]), 4);
    EXPECT_EQ(std::uint8_t(packets[1].body[1]), QELCipherAlgorithm_AES128);
    EXPECT_EQ(std::uint8_t(packets[1].body[2]), 3);
    EXPECT_EQ(std::uint8_t(packets[1].body[3]), QELHashAlgorithm_SHA256);
    EXPECT_EQ(packets[2].tag, 18);
    // The first byte of a tag 18 body is its own version, which must be 1.
    EXPECT_EQ(std::uint8_t(packets[2].body[0]), 1);

    const Bytes list = listing(message, "open sesame");
    // gpg numbers algorithms by their OpenPGP ids: cipher 7 is AES-128, hash 8 is SHA-256, and MDC
    // method 2 is SHA-1.
    EXPECT_TRUE(has(list, "symkey enc packet: version 4, cipher 7")) << list;
    EXPECT_TRUE(has(list, "s2k 3, hash 8")) << list;
    EXPECT_TRUE(has(list, "mdc_method: 2")) << list;
    expectGnuPGReads(message, data, nullptr, "open sesame");

    // Two runs salt differently.
    Bytes again;
    ASSERT_EQ(encode(data, again, passphrase("open sesame")), 0);
    // The salt is bytes 4 to 11 of the body, after the four single-byte fields. Even with the pool
    // marked seeded, two runs must not repeat it.
    EXPECT_NE(cutPackets(again).at(1).body.substr(4, 8), packets[1].body.substr(4, 8));
}

TEST_F(EncodeDefaultsTest, ACipherIsStillHonouredAndIDEAOnlyWhenAskedFor)
{
    const Bytes data = pattern(5000, 2);
    // Each asked-for cipher replaces the AES-128 default in the passphrase packet. IDEA, when
    // asked for, is still written in integrity-protected data (tag 18) rather than the legacy
    // form.
    for (std::int32_t cipher : {QELCipherAlgorithm_AES256, QELCipherAlgorithm_CAST5, QELCipherAlgorithm_IDEA}) {
        SCOPED_TRACE(cipher);
        Bytes message;
        ASSERT_EQ(encode(data, message, passphrase("pw"), qelOptionCipherAlgorithm(ctx, cipher)), 0);
        const auto packets = cutPackets(message);
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(std::uint8_t(packets[1].body[1]), cipher);
        EXPECT_EQ(packets[2].tag, 18);
        expectGnuPGReads(message, data, nullptr, "pw");
    }
}

TEST_F(EncodeDefaultsTest, TheTopLevelPassphraseOptionIsAccepted)
{
    const Bytes data = pattern(3000, 5);
    Bytes message;
    // Only the passphrase inside the conventional-encryption option keys the message, which gpg
    // opens with "inner". The top-level "outer" must merely not make the job fail.
    ASSERT_EQ(encode(data, message, passphrase("inner"), qelOptionPassphrase(ctx, "outer")), 0);
    expectGnuPGReads(message, data, nullptr, "inner");
}

TEST_F(EncodeDefaultsTest, PublicKeyMessagesAreIntegrityProtected)
{
    const Bytes data = pattern(20000, 9);
    // One RSA and one ElGamal recipient. Each message is a marker, one tag 1 public-key
    // session-key packet and tag 18 data.
    for (QELKeyObject *recipient : {alice_, dave_}) {
        Bytes message;
        ASSERT_EQ(encode(data, message, qelOptionEncryptToKey(ctx, recipient)), 0);
        const auto packets = cutPackets(message);
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(packets[1].tag, 1);
        EXPECT_EQ(packets[2].tag, 18);
        EXPECT_TRUE(has(listing(message), "mdc_method: 2"));
        expectGnuPGReads(message, data, nullptr);
    }
}

// The fields of gpg's VALIDSIG status line: [2] fingerprint ... [6]
// signature version, [9] hash algorithm.
std::vector<std::string> validSig(const Bytes &status)
{
    // Field 0 is "[GNUPG:]" and field 1 is "VALIDSIG". With no VALIDSIG line the vector is empty,
    // which the callers' size checks catch.
    const auto at = status.find("[GNUPG:] VALIDSIG ");
    std::vector<std::string> fields;
    if (at == Bytes::npos)
        return fields;
    // If the line has no final newline, find returns npos; the length then exceeds what is left,
    // and substr takes the rest of the status.
    std::string line = status.substr(at, status.find('\n', at) - at);
    // The loop splits on single spaces and ends once `to` reaches the line's end, since `from`
    // then passes the size. For example, "a b" gives "a" and "b", and a trailing space adds one
    // empty last field.
    for (std::size_t from = 0, to; from <= line.size(); from = to + 1) {
        to = std::min(line.find(' ', from), line.size());
        fields.push_back(line.substr(from, to - from));
    }
    return fields;
}

TEST_F(EncodeDefaultsTest, SignaturesUseTheHashAskedFor)
{
    // -1: no hash option, SHA-256. MD5 is written when asked for, but GnuPG
    // does not take it as a valid signature by default, so it is only listed.
    // Dave's DSA key has a 256-bit subgroup: it signs only with digests at
    // least that long.
    struct Case {
        // `option` is the value passed to the hash option, or -1 for none. `written` is the
        // OpenPGP hash id expected in the signature.
        std::int32_t option;
        int written;
        bool forDSA = true;
    };
    const Case cases[] = {{-1, QELHashAlgorithm_SHA256},
                          {QELHashAlgorithm_MD5, 1, false},
                          {QELHashAlgorithm_SHA1, 2, false},
                          {QELHashAlgorithm_RIPEMD160, 3, false},
                          {QELHashAlgorithm_SHA256, 8},
                          {QELHashAlgorithm_SHA384, 9},
                          {QELHashAlgorithm_SHA512, 10},
                          {QELHashAlgorithm_SHA224, 11, false}};
    const Bytes data = pattern(7000, 4);
    for (QELKeyObject *signer : {alice_, dave_}) {
        const char *id = signer == alice_ ? kAlice : kDave;
        for (const Case &c : cases) {
            // Digests shorter than Dave's subgroup must fail the job. These cases are not traced
            // and are not read by gpg.
            if (signer == dave_ && !c.forDSA) {
                Bytes message;
                EXPECT_NE(encode(data, message, signWith(signer), qelOptionHashAlgorithm(ctx, c.option)), 0)
                    << "a digest shorter than the subgroup";
                continue;
            }
            SCOPED_TRACE(std::string(id) + " hash " + std::to_string(c.option));
            for (const bool detached : {false, true}) {
                Bytes message;
                // qelOptionNull keeps the argument list the same shape while setting no hash, so
                // the job falls back to its default.
                QELOptionList *hash = c.option < 0 ? qelOptionNull(ctx) : qelOptionHashAlgorithm(ctx, c.option);
                ASSERT_EQ(detached ? encode(data, message, signWith(signer), hash,
                                            qelOptionDetachedSignature(ctx, qelOptionLastOption(ctx)))
                                   : encode(data, message, signWith(signer), hash),
                          0);
                const Bytes list = listing(message);
                if (detached) {
                    // 1 and 17 are the OpenPGP public-key ids of RSA and DSA. gpg lists a detached
                    // signature's hash as "digest algo N," and an attached message's as "digest
                    // N,", so each form is matched separately.
                    EXPECT_TRUE(has(list, ":signature packet: algo " + std::to_string(signer == alice_ ? 1 : 17)))
                        << list;
                    EXPECT_TRUE(has(list, "version 4, created")) << list;
                    EXPECT_TRUE(has(list, "digest algo " + std::to_string(c.written) + ",")) << list;
                } else {
                    EXPECT_TRUE(has(list, "digest " + std::to_string(c.written) + ",")) << list;
                }
                if (c.written == QELHashAlgorithm_MD5)
                    continue;
                if (detached) {
                    gpg_->put("sig", message);
                    gpg_->put("data", data);
                    EXPECT_EQ(gpg_->run("--status-fd 1 --verify " + gpg_->file("sig") + " " + gpg_->file("data")), 0)
                        << gpg_->errors();
                } else {
                    expectGnuPGReads(message, data, id);
                }
                const auto fields = validSig(gpg_->get("gpg.out"));
                // At least ten fields are needed so that indexes 6 and 9 exist before they are
                // read.
                ASSERT_GE(fields.size(), 10u) << gpg_->get("gpg.out");
                EXPECT_EQ(fields[6], "4") << "signature version";
                EXPECT_EQ(fields[9], std::to_string(c.written)) << "hash";
            }
        }
    }
}

TEST_F(EncodeDefaultsTest, AnUnknownHashIsRefused)
{
    // Ids without a hash (MD2's old id 5 included) are refused by the option.
    for (std::int32_t id : {0, 4, 5, 7, 12, 77}) {
        Bytes message;
        EXPECT_EQ(encode(pattern(10), message, signWith(alice_), qelOptionHashAlgorithm(ctx, id)), QELError_BadParams)
            << id;
    }
}

TEST_F(EncodeDefaultsTest, SignedAndEncryptedMessagesOpenInGnuPG)
{
    const Bytes data = pattern(30000, 11);
    const std::function<QELOptionList *()> encryption[] = {
        [&] { return passphrase(kPass); },
        [&] { return qelOptionEncryptToKey(ctx, dave_); },
        [&] { return qelOptionEncryptToKey(ctx, alice_); },
    };
    // Two signers across three encryptions give six messages. Each is checked for tag 18 data, an
    // MDC, the default SHA-256 digest (id 8) and a version 4 signature.
    for (QELKeyObject *signer : {alice_, dave_})
        for (const auto &encrypt : encryption) {
            Bytes message;
            ASSERT_EQ(encode(data, message, signWith(signer), encrypt()), 0);
            EXPECT_EQ(cutPackets(message).back().tag, 18);
            const Bytes list = listing(message);
            EXPECT_TRUE(has(list, "mdc_method: 2")) << list;
            EXPECT_TRUE(has(list, "digest 8,")) << list;
            expectGnuPGReads(message, data, signer == alice_ ? kAlice : kDave);
            const auto fields = validSig(gpg_->get("gpg.out"));
            ASSERT_GE(fields.size(), 10u) << gpg_->get("gpg.out");
            EXPECT_EQ(fields[6], "4");
            EXPECT_EQ(fields[9], "8");
        }
    // A detached signature.
    Bytes signature;
    // A detached signature is produced with neither encryption nor a hash option, and gpg verifies
    // it against the separate data file.
    ASSERT_EQ(encode(data, signature, signWith(alice_), qelOptionDetachedSignature(ctx, qelOptionLastOption(ctx))), 0);
    gpg_->put("sig", signature);
    gpg_->put("data", data);
    EXPECT_EQ(gpg_->run("--status-fd 1 --verify " + gpg_->file("sig") + " " + gpg_->file("data")), 0)
        << gpg_->errors();
    EXPECT_TRUE(has(gpg_->get("gpg.out"), std::string("[GNUPG:] GOODSIG ") + kAlice)) << gpg_->get("gpg.out");
}

TEST_F(EncodeDefaultsTest, TheNewFormsAndTheLegacyOnesReadBack)
{
    const Bytes data = pattern(25000, 13);
    struct Case {
        const char *what;
        // Only the last case sets a version. The setting stays on the context for the rest of the
        // test, so it must come after the cases that expect the default.
        std::int32_t version; // 0: not set
        std::function<QELOptionList *()> options;
        int dataTag;
    };
    const Case cases[] = {
        {"passphrase", 0, [&] { return passphrase("pw"); }, 18},
        {"recipient", 0, [&] { return qelOptionEncryptToKey(ctx, alice_); }, 18},
        {"passphrase and recipient", 0,
         [&] { return qelOptionListBuild(ctx, false, passphrase("pw"), qelOptionEncryptToKey(ctx, dave_),
                                         qelOptionLastOption(ctx)); },
         18},
        // What earlier defaults wrote: version 3, IDEA keyed by MD5, tag 9.
        {"version 3 with IDEA", 3,
         [&] { return qelOptionListBuild(ctx, false, passphrase("pw"), qelOptionCipherAlgorithm(ctx, QELCipherAlgorithm_IDEA),
                                         qelOptionLastOption(ctx)); },
         9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.version != 0) {
            ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(ctx), QELSetting_PacketVersion, c.version,
                                        QELSettingPriority_Job),
                      0);
        }
        Bytes message, back;
        ASSERT_EQ(encode(data, message, c.options()), 0);
        EXPECT_EQ(cutPackets(message).back().tag, c.dataTag);
        // Only the recipient-only case needs the secret key's passphrase. The mixed case opens
        // through its "pw" passphrase packet.
        const bool toKey = std::string(c.what) == "recipient";
        ASSERT_EQ(decode(message, back, toKey ? kPass : "pw"), 0);
        EXPECT_TRUE(back == data);
    }
}

} // namespace
