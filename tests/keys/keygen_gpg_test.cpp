// Keys generated through the option-list front ends: GnuPG imports them
// with the same key IDs, user IDs, preferences, expiry and revoker, finds
// every self-signature good and unlocks the secret keys with their
// passphrases; the front ends' refusals leave the database as it was.
#include "keys_fixture.h"

#include "qelAlgorithms.h"
#include "qelClientEncode.h"
#include "qelEncode.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelMemory.h"
#include "qelEnumeratedSet.h"
#include "qelKeyGenInternal.h"
#include "qelKeyMan.h"
#include "qelKeyManInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySigInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelSigSpecInternal.h"
#include "qelKeySet.h"
#include "qelOptionList.h"
#include "qelOptionListInternal.h"
#include "qelPkAlgInternal.h"
#include "qelRandomPoolInternal.h"
#include "qelSettingsInternal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixed creation time for the refusal tests. It is passed where a key must have expired by now,
// and where the creation time read back must show the two-hour offset, that is kCreation + 7200.
constexpr std::uint32_t kCreation = 1'600'000'000;

// Fixture that gives every test an in-memory key database, db, on top of the shared context. Keys
// and subkeys are made in it through the option-list generators.
class KeyGenFrontEnd : public ContextTest {
protected:
    // The base setup runs first, so ctx exists before the pool is seeded and before the database
    // is created on it. A failed database creation stops the test before any generation runs.
    void SetUp() override
    {
        ContextTest::SetUp();
        // Generation draws from the random pool, so it is seeded before any test makes a key.
        qelRandomPoolSetSeeded();
        ASSERT_EQ(qelKeyDBNewInMemoryLocal(ctx, &db), QELError_NoErr);
    }
    // db stays null if SetUp failed, so it is released only when it exists. The context is torn
    // down after the database built on it.
    void TearDown() override
    {
        if (db != nullptr) {
            EXPECT_EQ(qelKeyDBReleaseLocal(db), QELError_NoErr);
        }
        ContextTest::TearDown();
    }
    // Builds an option list from the given items, closed by the terminating last option that the
    // list builder expects.
    template <typename... Items>
    Options options(Items... items)
    {
        return Options(qelOptionListBuild(ctx, false, items..., qelOptionLastOption(ctx)));
    }
    // Generation draws on the pool's entropy estimate; each one here finds
    // enough, as after the user's keystrokes.
    static void entropy() { qelRandomPoolRaiseEntropy(4096); }
    // A key into db: algorithm and size, user ID, passphrase, then any more
    // options.
    template <typename... More>
    QELStatus key(QELKeyObject **out, std::int32_t algorithm, std::uint32_t bits, const char *userID,
                  const char *passphrase, More... more)
    {
        // The user ID length is taken with strlen, so userID must be NUL-terminated. Any extra
        // options follow the fixed ones and can override or add to them, such as creation time,
        // key flags or validity.
        Options o = options(qelOptionTargetKeyDB(ctx, db), qelOptionKeyGenParams(ctx, algorithm, bits, 0),
                            qelOptionUserID(ctx, userID, std::uint32_t(std::strlen(userID))),
                            qelOptionPassphrase(ctx, passphrase), qelOptionKeyGenFlag(ctx, 1), more...);
        // The entropy estimate is raised just before each generation call.
        entropy();
        return qelKeyGenerateWithOptions(out, o.get());
    }

    // A 1024-bit subkey of master under its passphrase, then any more options.
    template <typename... More>
    QELStatus subKey(QELKeyObject **out, QELKeyObject *master, std::int32_t algorithm, const char *passphrase,
                     More... more)
    {
        // Same order as key(): the entropy is raised, then the option list is built around the
        // master and its passphrase.
        entropy();
        return qelSubKeyGenerateWithOptions(
            out, options(qelOptionMasterKey(ctx, master), qelOptionKeyGenParams(ctx, algorithm, 1024, 0),
                         qelOptionPassphrase(ctx, passphrase), qelOptionKeyGenFlag(ctx, 1), more...)
                     .get());
    }

    // Owned by the fixture from SetUp to TearDown. Every generated key lands here, and ringBytes
    // reads it back as keyrings.
    QELKeyDB *db = nullptr;
};

// ---- GnuPG reads what was generated ---------------------------------------------------------

class GnuPGHome {
public:
    // Without weak signatures allowed, GnuPG holds keys to its default policy.
    explicit GnuPGHome(bool allowWeak = true) : home_("qelkeygen")
    {
        // With allowWeak, the config lets GnuPG accept signatures its default policy would reject.
        // An empty config leaves that policy in force.
        qeltest::writeFile(home_ / "gpg.conf", allowWeak ? "allow-weak-key-signatures\n" : "");
    }
    // Stops any GnuPG daemons started for this home, so no agent outlives the temporary directory.
    ~GnuPGHome() { run("gpgconf --homedir " + home_.path() + " --kill all >/dev/null 2>&1"); }
    GnuPGHome(const GnuPGHome &) = delete;
    GnuPGHome &operator=(const GnuPGHome &) = delete;

    // gpg's exit status for the arguments; its standard output in *out.
    int gpg(const std::string &args, std::string *out = nullptr)
    {
        const std::string file = home_ / "out.txt";
        // Batch mode with loopback pinentry lets --passphrase on the command line unlock keys
        // without prompting. Standard output goes to out.txt, read back when asked, and standard
        // error goes to err.txt for failure messages.
        const int rc = run("gpg --homedir " + home_.path() + " --batch --pinentry-mode loopback --no-tty " + args +
                           " > " + file + " 2>" + home_ / "err.txt");
        if (out != nullptr)
            *out = qeltest::readFile(file);
        return rc;
    }
    // Writes bytes to a file in the home and returns its full path, ready to go on a gpg command
    // line.
    std::string put(const std::string &name, const Bytes &bytes)
    {
        qeltest::writeFile(home_ / name, std::string(bytes.begin(), bytes.end()));
        return home_ / name;
    }
    std::string errors() const { return qeltest::readFile(home_ / "err.txt"); }

private:
    // std::system returns a wait status. Only a normal exit yields gpg's own exit code, and death
    // by a signal is reported as -1.
    static int run(const std::string &command)
    {
        const int rc = std::system(command.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    qeltest::TempDir home_;
};

// A version 4 fingerprint is 20 bytes. The check fails the test if the key yields any other
// length, and the hex form matches GnuPG's fpr records.
std::string fingerprint(QELKeyObject *k)
{
    std::uint8_t fpr[20] = {};
    EXPECT_EQ(qelKeyObjFingerprint(k, fpr), 20);
    return hex(fpr, 20);
}

// Makes a DSA key with an ElGamal subkey and an RSA key with preferences, expiry and a designated
// revoker. It then checks that GnuPG lists and verifies them, uses their preferences and unlocks
// them with the right passphrase only.
TEST_F(KeyGenFrontEnd, GnuPGImportsTheKeysAndUnlocksThemWithTheirPassphrases)
{
    // Made an hour ago, so that the expiry GnuPG checks lies ahead.
    const std::uint32_t created = std::uint32_t(std::time(nullptr)) - 3600;
    // DSA with an ElGamal subkey, default preferences, no expiry.
    QELKeyObject *dsa = nullptr, *elg = nullptr, *rsa = nullptr;
    ASSERT_EQ(key(&dsa, QELPublicKeyAlgorithm_DSA, 1024, "Dora DSA <dora@example.org>", "dora-pass",
                  qelOptionCreationTime(ctx, created)),
              QELError_NoErr);
    ASSERT_EQ(subKey(&elg, dsa, QELPublicKeyAlgorithm_ElGamal, "dora-pass", qelOptionValidityDays(ctx, 400),
                     qelOptionCreationTime(ctx, created)),
              QELError_NoErr);
    ASSERT_NE(elg, nullptr);
    // The subkey must hang under the DSA master that was passed as master key.
    EXPECT_EQ(elg->parent, dsa);

    // RSA with key flags (so version 4), its own preferences, expiry and
    // the DSA key as designated revoker.
    QELKeySet *revoker = nullptr;
    // The revoker and additional-key options take a key set, so the DSA key is wrapped in one.
    ASSERT_EQ(qelEnumeratedSetFromObject(dsa, &revoker), QELError_NoErr);
    const std::uint32_t ciphers[] = {9, 7, 3};
    const std::uint32_t zips[] = {1};
    const QELStatus made = key(&rsa, QELPublicKeyAlgorithm_RSA, 1024, "Rita RSA <rita@example.org>", "rita-pass",
                               qelOptionKeyFlags(ctx, 0x03), qelOptionValidityDays(ctx, 30),
                               qelOptionCreationTime(ctx, created), qelOptionPreferredCiphers(ctx, ciphers, 3),
                               qelOptionPreferredCompression(ctx, zips, 1), qelOptionRevocationKeys(ctx, revoker),
                               qelOptionSubpacket10Keys(ctx, revoker, 0x80));
    // The set is released before made is asserted, so an early return on failure does not leak it.
    EXPECT_EQ(qelKeySetRelease(revoker), QELError_NoErr);
    ASSERT_EQ(made, QELError_NoErr);
    // The additional key GnuPG does not show: read back here.
    std::uint32_t additional = 0;
    // GnuPG does not list this entry, so it is read back through the library instead.
    ASSERT_EQ(qelKeyCountSubpacket10Keys(rsa, &additional), QELError_NoErr);
    EXPECT_EQ(additional, 1u);
    QELKeyObject *named = nullptr;
    QELKeyID namedID{};
    std::uint8_t namedClass = 0;
    ASSERT_EQ(qelKeyGetSubpacket10Key(rsa, 0, &named, &namedID, &namedClass), QELError_NoErr);
    EXPECT_EQ(named, dsa);
    EXPECT_EQ(namedClass, 0x80);
    EXPECT_FALSE(qelKeyObjIsV3(rsa));
    EXPECT_TRUE(qelKeyObjIsAxiomatic(rsa));
    EXPECT_TRUE(qelKeyObjIsAxiomatic(dsa));

    GnuPGHome gpg;
    // Public ring first, then the secret ring. Both imports must exit 0, and errors go into the
    // failure message.
    ASSERT_EQ(gpg.gpg("--import " + gpg.put("pub.gpg", ringBytes(db, true))), 0) << gpg.errors();
    ASSERT_EQ(gpg.gpg("--import " + gpg.put("sec.gpg", ringBytes(db))), 0) << gpg.errors();
    std::string listing;
    ASSERT_EQ(gpg.gpg("--with-colons --fixed-list-mode --check-sigs", &listing), 0) << gpg.errors();

    // What GnuPG must list: per key ID, fingerprint, expiry and user ID.
    struct Want {
        std::string fpr, expires, uid;
    };
    // Keyed by the hex key ID that GnuPG prints in field 5 of pub and sub records. An empty expiry
    // means none, and an empty uid means a subkey, which has no user ID.
    std::map<std::string, Want> want = {
        {keyIDHex(dsa), {fingerprint(dsa), "", "Dora DSA <dora@example.org>"}},
        {keyIDHex(elg), {fingerprint(elg), std::to_string(created + 400u * 86400), ""}},
        {keyIDHex(rsa), {fingerprint(rsa), std::to_string(created + 30u * 86400), "Rita RSA <rita@example.org>"}},
    };
    std::map<std::string, std::string> seenFpr, seenUID, seenExpiry;
    std::string current, last, revokerOfRSA;
    int selfSigs = 0;
    // In fixed-list-mode the fields are: key ID at index 4, creation at 5, expiry at 6,
    // fingerprint or user ID at 9. Every key must show the same creation time.
    for (const auto &f : colonRecords(listing)) {
        if (f.empty())
            continue;
        const std::string &t = f[0];
        if (t == "pub" || t == "sub") {
            // The fpr record follows its pub or sub line, so the fingerprint is stored under the
            // key just seen. The uid is stored under the current primary or subkey.
            current = last = f.at(4);
            seenExpiry[current] = f.at(6);
            EXPECT_EQ(f.at(5), std::to_string(created)) << listing;
        } else if (t == "fpr") {
            seenFpr[last] = f.at(9);
        } else if (t == "uid") {
            seenUID[current] = f.at(9);
        } else if (t == "rvk") {
            // Only an rvk record under the RSA key is kept, as revoker fingerprint and class. Any
            // other rvk leaves the earlier value.
            revokerOfRSA = current == keyIDHex(rsa) ? f.at(9) + ":" + f.at(10) : revokerOfRSA;
        } else if (t == "sig") {
            // "!" in the second field means GnuPG checked the signature and found it good.
            EXPECT_EQ(f.at(1), "!") << listing;
            ++selfSigs;
        }
    }
    for (const auto &[id, w] : want) {
        EXPECT_EQ(seenFpr[id], w.fpr) << id << "\n" << listing;
        EXPECT_EQ(seenExpiry[id], w.expires) << id << "\n" << listing;
        // The subkey has no user ID, so only the two primaries are compared.
        if (!w.uid.empty()) {
            EXPECT_EQ(seenUID[id], w.uid) << listing;
        }
    }
    // Two certifications and a binding, plus the revoker designation, which GnuPG lists as a
    // signature line.
    EXPECT_EQ(selfSigs, 4) << "two self-certifications, a binding and the revoker designation\n" << listing;
    EXPECT_EQ(revokerOfRSA, fingerprint(dsa) + ":80") << listing;

    // The preferences of the self-certifications: the defaults put the AES
    // ciphers and the SHA-2 hashes first.
    const std::map<std::string, std::string> prefs = {{keyIDHex(dsa), ":S9 S8 S7 S3 S2 H8 H9 H10 H11 H2 Z2 Z1"},
                                                      {keyIDHex(rsa), ":S9 S7 S3 H8 H9 H10 H11 H2 Z1"}};
    // The colon output of --edit-key carries each user ID's preferences. The RSA list must follow
    // the given ciphers 9 7 3 and compression 1, with the default hashes added.
    for (const auto &[id, expected] : prefs) {
        std::string edit;
        EXPECT_EQ(gpg.gpg("--with-colons --command-fd 0 --edit-key " + id + " quit", &edit), 0) << gpg.errors();
        EXPECT_NE(edit.find(expected), std::string::npos) << edit;
    }
    std::string packets;
    ASSERT_EQ(gpg.gpg("--list-packets " + gpg.put("pub2.gpg", ringBytes(db, true)), &packets), 0) << gpg.errors();
    // The packet dump shows the raw preference subpackets. No self-signature may carry the cipher
    // list 3 1 2.
    EXPECT_NE(packets.find("(pref-sym-algos: 9 8 7 3 2)"), std::string::npos) << packets;
    EXPECT_NE(packets.find("(pref-hash-algos: 8 9 10 11 2)"), std::string::npos) << packets;
    EXPECT_EQ(packets.find("(pref-sym-algos: 3 1 2)"), std::string::npos) << packets;

    // Each secret key signs with its passphrase and with no other.
    const std::string message = gpg.put("message.txt", Bytes{'h', 'i', '\n'});
    // The key ID is passed with -u so GnuPG signs with that key. --yes lets each run overwrite the
    // same .sig file.
    for (const auto &[id, pass] : {std::pair{keyIDHex(dsa), "dora-pass"}, std::pair{keyIDHex(rsa), "rita-pass"}}) {
        // A wrong passphrase must make signing fail with a nonzero exit.
        EXPECT_NE(gpg.gpg("--yes --passphrase wrong -u " + id + " -o " + message + ".sig --sign " + message), 0) << id;
        EXPECT_EQ(gpg.gpg("--yes --passphrase " + std::string(pass) + " -u " + id + " -o " + message + ".sig --sign " +
                          message),
                  0)
            << id << ": " << gpg.errors();
    }
    // The ElGamal subkey decrypts with the master's passphrase.
    const std::string secret = message + ".gpg";
    // The "!" suffix makes GnuPG encrypt to exactly this subkey instead of choosing one from the
    // key.
    ASSERT_EQ(gpg.gpg("--yes --trust-model always -r " + keyIDHex(elg) + "! -o " + secret + " --encrypt " + message),
              0)
        << gpg.errors();
    std::string plain;
    EXPECT_EQ(gpg.gpg("--passphrase dora-pass --decrypt " + secret, &plain), 0) << gpg.errors();
    EXPECT_EQ(plain, "hi\n");
    // gpg encrypted to the default preferences with AES-256.
    std::string status;
    // With --status-fd 1 the status lines go to stdout, which is captured. The DECRYPTION_INFO
    // line names the symmetric algorithm gpg used, here 9.
    EXPECT_EQ(gpg.gpg("--passphrase dora-pass --status-fd 1 -o /dev/null --decrypt " + secret, &status), 0)
        << gpg.errors();
    EXPECT_NE(status.find("DECRYPTION_INFO 2 9"), std::string::npos) << status;
}

// ---- safe defaults and back-signatures --------------------------------------------------------

struct PublicRelease {
    // The destroy call's status is dropped, since a deleter cannot report it.
    void operator()(QELPublicKeyObject *k) const { static_cast<void>(k->destroy(k)); }
};
using OwnedPublic = std::unique_ptr<QELPublicKeyObject, PublicRelease>;

// Every key-signature line of a --check-sigs listing is good ("sig!"), and
// there are as many as expected.
void expectAllGood(const std::string &listing, int count)
{
    int seen = 0;
    for (const auto &f : colonRecords(listing))
        if (!f.empty() && f[0] == "sig") {
            EXPECT_EQ(f.at(1), "!") << listing;
            ++seen;
        }
    EXPECT_EQ(seen, count) << listing;
}

// Under GnuPG's default policy, with no weak signatures allowed, the keys still import and check
// good, and the signing subkey signs. This needs its binding to carry a back-signature.
TEST_F(KeyGenFrontEnd, GnuPGTakesNewKeysUnderItsDefaultPolicyAndSignsWithTheirSigningSubkeys)
{
    const std::uint32_t created = std::uint32_t(std::time(nullptr)) - 3600;
    QELKeyObject *rsa = nullptr, *signer = nullptr, *other = nullptr;
    ASSERT_EQ(key(&rsa, QELPublicKeyAlgorithm_RSA, 1024, "Sam Signer <sam@example.org>", "sam-pass",
                  qelOptionKeyFlags(ctx, 0x03), qelOptionCreationTime(ctx, created)),
              QELError_NoErr);
    entropy();
    // Algorithm 1, RSA in OpenPGP numbering, with key flag 0x02, the signing flag, so the subkey
    // is meant to sign.
    ASSERT_EQ(qelSubKeyGenerateWithOptions(
                  &signer, options(qelOptionMasterKey(ctx, rsa), qelOptionKeyGenParams(ctx, 1, 1024, 0),
                                   qelOptionPassphrase(ctx, "sam-pass"), qelOptionKeyGenFlag(ctx, 1),
                                   qelOptionKeyFlags(ctx, 0x02), qelOptionCreationTime(ctx, created))
                               .get()),
              QELError_NoErr);
    ASSERT_EQ(key(&other, QELPublicKeyAlgorithm_DSA, 1024, "Olga Other <olga@example.org>", "olga-pass",
                  qelOptionCreationTime(ctx, created)),
              QELError_NoErr);
    // Sam certifies Olga: version 4 over SHA-256 by default.
    QELKeyObject *olgaUID = liveChildren(other, QELObjectType_UserID).at(0);
    // Sam's key certifies Olga's first user ID. The certification is exportable, so it goes into
    // the ring that GnuPG imports.
    ASSERT_EQ(qelUserIDCertifyWithOptions(olgaUID, rsa,
                                          options(qelOptionPassphrase(ctx, "sam-pass"), qelOptionExportable(ctx, 1)).get()),
              QELError_NoErr);
    // Here the subkey's binding carries a back-signature, so it verifies.
    EXPECT_TRUE(qelKeySigSubKeyMaySign(signer));
    // Public operations for signing exist only when the subkey may sign, and they are released
    // through PublicRelease.
    OwnedPublic ver(qelKeyObjPublicOps(signer, QELKeyRole_Sign));
    EXPECT_NE(ver.get(), nullptr);

    // GnuPGHome(false) writes an empty gpg.conf, so the default policy judges every signature.
    GnuPGHome gpg(false);
    ASSERT_EQ(gpg.gpg("--import " + gpg.put("pub.gpg", ringBytes(db, true))), 0) << gpg.errors();
    ASSERT_EQ(gpg.gpg("--import " + gpg.put("sec.gpg", ringBytes(db))), 0) << gpg.errors();
    std::string listing;
    ASSERT_EQ(gpg.gpg("--with-colons --fixed-list-mode --check-sigs", &listing), 0) << gpg.errors();
    // Two self-certifications, the binding and the certification of Olga.
    expectAllGood(listing, 4);
    for (const auto &f : colonRecords(listing)) {
        if (!f.empty() && f[0] == "sig") {
            // Field 16 of a sig record is the hash algorithm, and 8 is SHA-256 in OpenPGP
            // numbering.
            EXPECT_EQ(f.at(15), "8") << "SHA-256\n" << listing;
        }
    }

    // Every secret key is protected iterated and salted, none by the simple form.
    std::string packets;
    // Every S2K description in the secret packet dump is counted. Three iterated and salted ones
    // are expected and no simple one.
    ASSERT_EQ(gpg.gpg("--list-packets " + gpg.put("sec2.gpg", ringBytes(db)), &packets), 0) << gpg.errors();
    std::size_t iterated = 0;
    for (std::size_t at = packets.find("iter+salt S2K"); at != std::string::npos;
         at = packets.find("iter+salt S2K", at + 1))
        ++iterated;
    EXPECT_EQ(iterated, 3u) << "two keys and a subkey\n" << packets;
    EXPECT_EQ(packets.find("simple S2K"), std::string::npos) << packets;

    // GnuPG signs with the subkey itself and verifies what it made.
    const std::string message = gpg.put("message.txt", Bytes{'h', 'i', '\n'});
    // The "!" suffix forces the signing subkey itself, not whatever key GnuPG would pick.
    ASSERT_EQ(gpg.gpg("--yes --passphrase sam-pass -u " + keyIDHex(signer) + "! -o " + message + ".sig --sign " +
                      message),
              0)
        << gpg.errors();
    std::string verified;
    EXPECT_EQ(gpg.gpg("--status-fd 1 --verify " + message + ".sig", &verified), 0) << gpg.errors();
    EXPECT_NE(verified.find("VALIDSIG"), std::string::npos) << verified;
    // VALIDSIG carries the fingerprint of the key that made the signature, so the subkey's
    // fingerprint must appear in it.
    EXPECT_NE(verified.find(fingerprint(signer)), std::string::npos) << verified;
}

// Replaces a signing subkey's binding with one that has no back-signature. The binding still
// checks good, but the subkey is then refused for signing and verification.
TEST_F(KeyGenFrontEnd, ASigningSubkeyWithoutBackSignatureDoesNotVerify)
{
    QELKeyObject *rsa = nullptr, *signer = nullptr;
    ASSERT_EQ(key(&rsa, QELPublicKeyAlgorithm_RSA, 1024, "Bea Binder <bea@example.org>", "bea-pass",
                  qelOptionKeyFlags(ctx, 0x03)),
              QELError_NoErr);
    entropy();
    ASSERT_EQ(qelSubKeyGenerateWithOptions(
                  &signer, options(qelOptionMasterKey(ctx, rsa), qelOptionKeyGenParams(ctx, 1, 1024, 0),
                                   qelOptionPassphrase(ctx, "bea-pass"), qelOptionKeyGenFlag(ctx, 1),
                                   qelOptionKeyFlags(ctx, 0x02))
                               .get()),
              QELError_NoErr);
    std::vector<QELKeyObject *> bindings = liveChildren(signer, QELObjectType_Signature);
    ASSERT_EQ(bindings.size(), 1u);
    // A subkey generated with the signing flag gets a back-signature in its binding.
    EXPECT_TRUE(qelKeySigHasBackSig(bindings[0]));

    // The master binds the subkey again as a signing key, with no
    // back-signature, and the old binding goes.
    QELSigSpec *raw = nullptr;
    QELPassArgs pass{};
    pass.passphrase = "bea-pass";
    // 8 is the length of "bea-pass".
    pass.length = 8;
    // Type 0x18 is a subkey binding signature in OpenPGP. It is made by the master with the
    // passphrase above.
    ASSERT_EQ(qelSigSpecForSigner(ctx, rsa, 0x18, pass, &raw), QELError_NoErr);
    const std::uint8_t flags = 0x02;
    // Sets the flag byte 0x02, so the new binding claims signing use without the back-signature
    // that use needs.
    EXPECT_EQ(qelSigSpecSetKeyFlags(raw, 0, &flags, 1), QELError_NoErr);
    const QELStatus added = qelKeyObjAddSignature(signer, raw);
    // The spec list is freed before added is asserted, so a failed add does not leak it.
    qelSigSpecFreeList(raw);
    ASSERT_EQ(added, QELError_NoErr);
    // The old binding is marked deleted, so the only live binding is the new one without a
    // back-signature.
    ASSERT_EQ(qelKeyObjMarkDeleted(bindings[0]), QELError_NoErr);
    bindings = liveChildren(signer, QELObjectType_Signature);
    ASSERT_EQ(bindings.size(), 1u);
    std::uint8_t found = 0, changed = 0, valid = 0;
    // The binding is checked against db on its own. valid reports the signature as good even
    // though signing use is refused.
    ASSERT_EQ(qelKeySigCheckOne(db, bindings[0], nullptr, true, false, &found, &changed, &valid), QELError_NoErr);
    EXPECT_EQ(valid, 1) << "the binding itself is good";
    EXPECT_FALSE(qelKeySigHasBackSig(bindings[0]));
    EXPECT_FALSE(qelKeySigSubKeyMaySign(signer));
    // Verification with the subkey is refused, and the key does not choose
    // it to sign.
    OwnedPublic ver(qelKeyObjPublicOps(signer, QELKeyRole_Sign));
    EXPECT_EQ(ver.get(), nullptr);
    EXPECT_EQ(qelKeyDBGetLastError(db), QELError_KeyUnusableForSignature);
    // With its only signing subkey unusable, the master offers no subkey for signing.
    EXPECT_EQ(qelKeyObjNewestUsableSubKeyFor(rsa, nullptr, QELKeyRole_Sign), nullptr);
}

// Corrupts the cipher byte of a secret key's protection. Unlocking must then fail with an error
// other than a bad passphrase.
TEST_F(KeyGenFrontEnd, UnlockReportsMalformedMaterialAsSuch)
{
    QELKeyObject *dsa = nullptr;
    ASSERT_EQ(key(&dsa, QELPublicKeyAlgorithm_DSA, 1024, "Mal Formed <mal@example.org>", "mal-pass"),
              QELError_NoErr);
    // 5 is the length of "wrong".
    EXPECT_EQ(qelKeyObjUnlock(dsa, "wrong", 5, 0, 0, 0), QELError_BadPassphrase);
    // The protection names a cipher no one knows: after the version, time,
    // algorithm and the four public numbers come the usage octet and the
    // cipher.
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(dsa, &length);
    ASSERT_NE(packet, nullptr);
    Bytes bad(packet, packet + length);
    // 6 bytes follow the header: version (1), creation time (4) and algorithm (1). A DSA public
    // key then has four MPIs.
    std::size_t at = qel::packet::qelPacketHeaderSize(packet, length) + 6;
    for (int i = 0; i < 4; ++i)
        at += 2 + (((std::size_t(bad.at(at)) << 8) | bad.at(at + 1)) + 7) / 8;
    // The usage octet 0xFE or 0xFF says an S2K specifier follows. The byte after it is the cipher,
    // overwritten with 99.
    ASSERT_TRUE(bad.at(at) == 0xFE || bad.at(at) == 0xFF) << "a string-to-key specifier follows";
    bad.at(at + 1) = 99;
    // The edited packet replaces the key's stored packet, so the next unlock parses the changed
    // protection.
    ASSERT_EQ(qelKeyObjReplacePacket(dsa, bad.data(), bad.size()), QELError_NoErr);
    const QELStatus s = qelKeyObjUnlock(dsa, "mal-pass", 8, 0, 0, 0);
    EXPECT_NE(s, QELError_NoErr);
    EXPECT_NE(s, QELError_BadPassphrase) << "malformed material is not a wrong passphrase";
}

// ---- what a new key is without options ------------------------------------------------------

TEST_F(KeyGenFrontEnd, KeysMadeWithoutOptionsAreVersion4AndGnuPGUsesThem)
{
    const std::uint32_t created = std::uint32_t(std::time(nullptr)) - 3600;
    QELKeyObject *rsa = nullptr, *dsa = nullptr, *elg = nullptr;
    ASSERT_EQ(key(&rsa, QELPublicKeyAlgorithm_RSA, 1024, "Nora New <nora@example.org>", "nora-pass",
                  qelOptionCreationTime(ctx, created)),
              QELError_NoErr);
    ASSERT_EQ(key(&dsa, QELPublicKeyAlgorithm_DSA, 1024, "Dan New <dan@example.org>", "dan-pass",
                  qelOptionCreationTime(ctx, created)),
              QELError_NoErr);
    ASSERT_EQ(subKey(&elg, dsa, QELPublicKeyAlgorithm_ElGamal, "dan-pass", qelOptionCreationTime(ctx, created)),
              QELError_NoErr);
    EXPECT_FALSE(qelKeyObjIsV3(rsa));

    GnuPGHome gpg(false);
    ASSERT_EQ(gpg.gpg("--import " + gpg.put("pub.gpg", ringBytes(db, true))), 0) << gpg.errors();
    ASSERT_EQ(gpg.gpg("--import " + gpg.put("sec.gpg", ringBytes(db))), 0) << gpg.errors();

    // Version 4 packets; every secret key under AES-128 with an iterated and
    // salted SHA-256 string-to-key and the SHA-1 check.
    std::string packets;
    ASSERT_EQ(gpg.gpg("--list-packets " + gpg.put("sec2.gpg", ringBytes(db)), &packets), 0) << gpg.errors();
    // Counts the non-overlapping occurrences of a text in the packet dump. Each search resumes one
    // past the last hit.
    auto count = [&](const std::string &what) {
        std::size_t n = 0;
        for (std::size_t at = packets.find(what); at != std::string::npos; at = packets.find(what, at + 1))
            ++n;
        return n;
    };
    // Three secret packets: two primary keys and the ElGamal subkey.
    EXPECT_EQ(count(":secret key packet:") + count(":secret sub key packet:"), 3u) << packets;
    EXPECT_EQ(count("\tversion 4, algo "), 3u) << packets;
    EXPECT_EQ(count("iter+salt S2K, algo: 7, SHA1 protection, hash: 8"), 3u) << packets;
    // Each of the three secret keys must list this iteration count.
    EXPECT_EQ(count("protect count: 65011712"), 3u) << packets;
    EXPECT_EQ(count("version 3, algo"), 0u) << packets;

    // Good self-signatures over SHA-256, and the uses each algorithm has.
    std::string listing;
    ASSERT_EQ(gpg.gpg("--with-colons --fixed-list-mode --check-sigs", &listing), 0) << gpg.errors();
    expectAllGood(listing, 3);
    std::map<std::string, std::string> uses;
    for (const auto &f : colonRecords(listing)) {
        if (f.empty())
            continue;
        if (f[0] == "sig") {
            EXPECT_EQ(f.at(15), "8") << listing;
        } else if (f[0] == "pub" || f[0] == "sub") {
            std::string own;
            // Lowercase letters in field 12 are the key's own uses, and uppercase ones describe
            // the whole key, so only lowercase is kept. Sorting makes the comparison independent
            // of GnuPG's order.
            for (char c : f.at(11))
                if (c >= 'a' && c <= 'z')
                    own += c;
            std::sort(own.begin(), own.end());
            uses[f.at(4)] = own;
        }
    }
    // RSA without flags certifies, encrypts and signs. DSA certifies and signs. ElGamal only
    // encrypts.
    EXPECT_EQ(uses[keyIDHex(rsa)], "ces") << listing;
    EXPECT_EQ(uses[keyIDHex(dsa)], "cs") << listing;
    EXPECT_EQ(uses[keyIDHex(elg)], "e") << listing;

    // GnuPG encrypts to each key and opens what it made with the passphrase.
    const Bytes hello{'h', 'e', 'l', 'l', 'o', '\n'};
    const std::string message = gpg.put("message.txt", hello);
    // Encrypting to the primary's key ID lets GnuPG choose the encryption key. For the DSA key
    // that is its ElGamal subkey, opened with Dan's passphrase.
    for (const auto &[id, pass] : {std::pair{keyIDHex(rsa), "nora-pass"}, std::pair{keyIDHex(dsa), "dan-pass"}}) {
        ASSERT_EQ(gpg.gpg("--yes --trust-model always -r " + id + " -o " + message + ".gpg --encrypt " + message), 0)
            << id << ": " << gpg.errors();
        std::string plain;
        EXPECT_EQ(gpg.gpg("--passphrase " + std::string(pass) + " --decrypt " + message + ".gpg", &plain), 0)
            << id << ": " << gpg.errors();
        EXPECT_EQ(plain, "hello\n");
    }

    // And verifies what the new keys sign here, with no options beyond the key.
    for (const auto &[signer, pass] : {std::pair{rsa, "nora-pass"}, std::pair{dsa, "dan-pass"}}) {
        void *buffer = nullptr;
        std::uint64_t size = 0;
        // Signs the buffer with the key and its passphrase into a library-allocated buffer of at
        // most 1 << 20 bytes (1,048,576). size receives the length used.
        ASSERT_EQ(qelEncode(ctx, qelOptionInputBuffer(ctx, hello.data(), hello.size()),
                            qelOptionSignWithKey(ctx, signer, qelOptionPassphrase(ctx, pass), qelOptionLastOption(ctx)),
                            qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size), qelOptionLastOption(ctx)),
                  QELError_NoErr);
        const Bytes signedMessage(static_cast<std::uint8_t *>(buffer), static_cast<std::uint8_t *>(buffer) + size);
        // The buffer is copied first, then freed with the library's own allocator.
        EXPECT_EQ(qelMemFree(buffer), QELError_NoErr);
        std::string status;
        // --decrypt on a signed message verifies it, and the status output must contain GOODSIG
        // with the signer's key ID.
        EXPECT_EQ(gpg.gpg("--status-fd 1 --decrypt " + gpg.put("signed.gpg", signedMessage), &status), 0)
            << gpg.errors();
        EXPECT_NE(status.find("[GNUPG:] GOODSIG " + keyIDHex(signer)), std::string::npos) << status;
    }
}

// ---- what the front ends refuse ---------------------------------------------------------------

TEST_F(KeyGenFrontEnd, RefusalsAndEdgeCases)
{
    // A two-hour time offset at job priority: a creation time given as an option is stored plus 2
    // × 3600 = 7200 seconds.
    ASSERT_EQ(qelSettingsSetInt(qelContextGetSettings(ctx), QELSetting_TimeOffsetHours, 2, QELSettingPriority_Job),
              QELError_NoErr);
    QELKeyObject *master = nullptr;
    ASSERT_EQ(key(&master, QELPublicKeyAlgorithm_RSA, 1024, "Master <m@example.org>", "m-pass",
                  qelOptionCreationTime(ctx, kCreation)),
              QELError_NoErr);
    EXPECT_FALSE(qelKeyObjIsV3(master)) << "RSA without key flags is version 4 too";
    EXPECT_EQ(qelKeyObjCreation(master), kCreation + 7200) << "the time offset is added";
    // A master that expired long ago, and one that is revoked.
    QELKeyObject *expired = nullptr, *revoked = nullptr;
    // Valid for one day from kCreation, so the key is expired now.
    ASSERT_EQ(key(&expired, QELPublicKeyAlgorithm_DSA, 1024, "Expired", "e-pass", qelOptionValidityDays(ctx, 1),
                  qelOptionCreationTime(ctx, kCreation)),
              QELError_NoErr);
    ASSERT_EQ(key(&revoked, QELPublicKeyAlgorithm_DSA, 1024, "Revoked", "r-pass"), QELError_NoErr);
    ASSERT_EQ(qelKeyRevokeWithOptions(revoked, options(qelOptionPassphrase(ctx, "r-pass")).get()), QELError_NoErr);

    // The out-parameter is preset to a non-null value, so the check below proves that a refused
    // call clears it to nullptr.
    auto subKey = [&](QELKeyObject *m, std::int32_t algorithm, auto... more) {
        QELKeyObject *out = reinterpret_cast<QELKeyObject *>(1);
        entropy();
        const QELStatus s = qelSubKeyGenerateWithOptions(
            &out, options(qelOptionMasterKey(ctx, m), qelOptionKeyGenParams(ctx, algorithm, 1024, 0),
                          qelOptionKeyGenFlag(ctx, 1), more...)
                      .get());
        EXPECT_EQ(out, nullptr);
        return s;
    };
    // The database seen as the service's mirror for one call.
    auto asServiceClient = [&](const std::function<QELStatus()> &call) {
        db->serviceRef = 1;
        const QELStatus s = call();
        db->serviceRef = 0;
        return s;
    };
    // The handler must convert to a plain function pointer, so it cannot capture. A static counter
    // lets it record each call.
    static std::int32_t events = 0;
    QELOptionEventProc abortAtFirst = [](QELContext *, QELEvent *event, void *) -> std::int32_t {
        ++events;
        EXPECT_EQ(*reinterpret_cast<std::int32_t *>(reinterpret_cast<std::uint8_t *>(event) + 24), 17);
        // The handler refuses with -4242, and the generator must return that code unchanged.
        return -4242;
    };
    // 1 is the length of "x".
    const std::uint32_t userIDLength = 1;
    struct Case {
        const char *what;
        std::function<QELStatus()> call;
        QELStatus expected;
    } const cases[] = {
        {"ElGamal cannot sign for a key",
         [&] {
             QELKeyObject *k = nullptr;
             return key(&k, QELPublicKeyAlgorithm_ElGamal, 1024, "E", "p");
         },
         QELError_BadParams},
        {"DSA cannot encrypt for a subkey",
         [&] { return subKey(master, QELPublicKeyAlgorithm_DSA, qelOptionPassphrase(ctx, "m-pass")); },
         QELError_BadParams},
        {"locked master, no passphrase", [&] { return subKey(master, QELPublicKeyAlgorithm_ElGamal); },
         QELError_BadPassphrase},
        {"locked master, wrong passphrase",
         [&] { return subKey(master, QELPublicKeyAlgorithm_ElGamal, qelOptionPassphrase(ctx, "wrong")); },
         QELError_BadPassphrase},
        {"expired master",
         [&] { return subKey(expired, QELPublicKeyAlgorithm_ElGamal, qelOptionPassphrase(ctx, "e-pass")); },
         QELError_KeyExpired},
        {"revoked master",
         [&] { return subKey(revoked, QELPublicKeyAlgorithm_ElGamal, qelOptionPassphrase(ctx, "r-pass")); },
         QELError_KeyRevoked},
        {"a kind the subkey front end does not take",
         [&] { return subKey(master, QELPublicKeyAlgorithm_ElGamal, qelOptionUserID(ctx, "x", userIDLength)); },
         QELError_BadParams},
        {"no user ID for a key",
         [&] {
             QELKeyObject *k = nullptr;
             // Algorithm 17 (DSA) with no user ID option: the missing option is reported as not
             // found.
             return qelKeyGenerateWithOptions(
                 &k, options(qelOptionTargetKeyDB(ctx, db), qelOptionKeyGenParams(ctx, 17, 1024, 0)).get());
         },
         QELError_OptionNotFound},
        {"no parameters for a subkey",
         [&] {
             QELKeyObject *k = nullptr;
             return qelSubKeyGenerateWithOptions(&k, options(qelOptionMasterKey(ctx, master)).get());
         },
         QELError_OptionNotFound},
        {"null out-parameter",
         [&] { return qelKeyGenerateWithOptions(nullptr, options(qelOptionTargetKeyDB(ctx, db)).get()); },
         QELError_BadParams},
        {"a service client hands a token's generation to the service",
         [&] {
             QELKeyObject *k = nullptr;
             return asServiceClient([&] {
                 // With a token number, the key would be generated on a token. A service client
                 // has no service connection here, so the call reports it is not initialized.
                 return key(&k, QELPublicKeyAlgorithm_DSA, 1024, "Token", "p", qelOptionTokenNumber(ctx, 0));
             });
         },
         QELError_NotInitialized}, // no service connection to hand it to
        {"a service client's new subkey is written by the service",
         [&] {
             return asServiceClient([&] {
                 return subKey(master, QELPublicKeyAlgorithm_ElGamal, qelOptionPassphrase(ctx, "m-pass"));
             });
         },
         QELError_NotInitialized},
        {"the progress handler's abort stays its own",
         [&] {
             QELKeyObject *k = nullptr;
             return key(&k, QELPublicKeyAlgorithm_RSA, 1024, "Aborted", "p", qelOptionKeyFlags(ctx, 3),
                        qelOptionEventHandler(ctx, abortAtFirst, nullptr));
         },
         -4242},
    };
    // Snapshot of the secret ring before any refused call. Each case is compared against it.
    const Bytes before = ringBytes(db);
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(ringBytes(db), before) << c.what << ": nothing may be added";
    }
    // Only the abort case calls the handler, and generation stops after its first refusal, so
    // exactly one event is counted.
    EXPECT_EQ(events, 1) << "the generator stops at the handler's first refusal";

    // With the passphrase the subkey is made, protected like its master.
    QELKeyObject *sub = nullptr;
    entropy();
    // Algorithm 16, ElGamal, under the master with the right passphrase. The subkey is protected
    // with that same passphrase.
    ASSERT_EQ(qelSubKeyGenerateWithOptions(&sub, options(qelOptionMasterKey(ctx, master),
                                                         qelOptionKeyGenParams(ctx, 16, 1024, 0),
                                                         qelOptionKeyGenFlag(ctx, 1), qelOptionPassphrase(ctx, "m-pass"))
                                                     .get()),
              QELError_NoErr);
    EXPECT_FALSE(qelKeyObjIsV3(sub));
    // A null passphrase of length 0 fails, since nothing was cached for this subkey.
    EXPECT_EQ(qelKeyObjUnlock(sub, nullptr, 0, 0, 0, 0), QELError_BadPassphrase) << "nothing cached";
    // 6 is the length of "m-pass".
    EXPECT_EQ(qelKeyObjUnlock(sub, "m-pass", 6, 0, 0, 0), QELError_NoErr);

    // With cache options the new key's passphrase goes to the cache.
    QELKeyObject *cached = nullptr;
    // With the cache option, the new key's passphrase is cached, so a null passphrase unlocks the
    // key right after generation.
    ASSERT_EQ(key(&cached, QELPublicKeyAlgorithm_DSA, 1024, "Cached", "c-pass", qelOptionCachePassphrase(ctx, 600, 0)),
              QELError_NoErr);
    EXPECT_EQ(qelKeyObjUnlock(cached, nullptr, 0, 0, 0, 0), QELError_NoErr);
}

} // namespace
