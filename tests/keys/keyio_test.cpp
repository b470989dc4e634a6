// Key import and export through the jobs, checked against GnuPG: what we
// export GnuPG imports (armored and binary, public and secret, signatures
// good, secret keys usable), and what GnuPG exported we import with the same
// keys, user IDs, photo IDs and subkeys. One GnuPG home serves the whole
// binary; each check works in a keyring file of its own.
#include "keyio_fixture.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelEvent.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDB.h"
#include "qelKeyIOExportInternal.h"
#include "qelKeyIOImportInternal.h"
#include "qelKeySet.h"
#include "qelMemory.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

using namespace keystest;
using namespace keyiotest;

// What a listing says of each key: its fingerprint, then the sorted items
// under it (user IDs by text, photo IDs, subkeys by fingerprint).
using Summary = std::map<std::string, std::multiset<std::string>>;

Summary summaryOfColons(const std::string &listing)
{
    Summary out;
    std::string key, pending;
    for (const auto &r : colonRecords(listing)) {
        if (r.empty())
            continue;
        const std::string &t = r[0];
        if (t == "pub" || t == "sec" || t == "sub" || t == "ssb") {
            pending = (t == "pub" || t == "sec") ? "key" : "sub";
        } else if (t == "fpr" && !pending.empty()) {
            if (pending == "key") {
                key = r.at(9);
                out[key];
            } else {
                out[key].insert("sub:" + r.at(9));
            }
            pending.clear();
        } else if (t == "uid") {
            out[key].insert("uid:" + r.at(9));
        } else if (t == "uat") {
            out[key].insert("uat");
        }
    }
    return out;
}

std::string fingerprintOf(QELKeyObject *k)
{
    std::uint8_t fpr[20] = {};
    EXPECT_EQ(qelKeyObjFingerprint(k, fpr), 20);
    return hex(fpr, 20);
}

Summary summaryOfDB(QELKeyDB *db)
{
    Summary out;
    for (QELKeyObject *k : liveKeys(db)) {
        auto &items = out[fingerprintOf(k)];
        for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID)) {
            if (qelUserIDIsAttribute(u)) {
                items.insert("uat");
                continue;
            }
            std::size_t n = 0;
            const std::uint8_t *t = qelUserIDText(u, &n);
            items.insert("uid:" + std::string(reinterpret_cast<const char *>(t), n));
        }
        for (QELKeyObject *s : liveChildren(k, QELObjectType_SubKey))
            items.insert("sub:" + fingerprintOf(s));
    }
    return out;
}

// The signature verdicts of a --check-sigs listing, per key: "!" good, "-"
// bad, "?" no key, "%" error.
std::map<std::string, std::multiset<std::string>> sigVerdicts(const std::string &listing)
{
    std::map<std::string, std::multiset<std::string>> out;
    std::string key;
    bool wantKey = false;
    for (const auto &r : colonRecords(listing)) {
        if (r.empty())
            continue;
        if (r[0] == "pub") {
            wantKey = true;
        } else if (r[0] == "fpr" && wantKey) {
            key = r.at(9);
            wantKey = false;
        } else if ((r[0] == "sig" || r[0] == "rev") && r.size() > 4) {
            out[key].insert(r[0] + r.at(1) + r.at(4) + r.at(10));
        }
    }
    return out;
}

class KeyIO : public ContextTest {
protected:
    static void SetUpTestSuite() { gnupg_ = new GnuPG(); }
    static void TearDownTestSuite()
    {
        delete gnupg_;
        gnupg_ = nullptr;
    }
    void SetUp() override
    {
        ContextTest::SetUp();
        if (!gnupg_->available())
            GTEST_SKIP() << "gpg not available";
    }
    GnuPG &gpg() { return *gnupg_; }

    // A fresh keyring name for one check.
    static std::string ring()
    {
        static int n = 0;
        return "ring" + std::to_string(++n) + ".kbx";
    }

    // Imports through the public entry point; null with the status.
    QELKeyDB *import(const Bytes &input, QELStatus *status)
    {
        QELKeyDB *db = nullptr;
        *status = qelImportKeys(ctx, &db, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                qelOptionLastOption(ctx));
        return db;
    }

    // Exports the set (armored unless asked) into a file and returns it.
    template <typename... More>
    QELStatus exportTo(const std::string &path, QELKeySet *set, More... more)
    {
        QELFileSpec *spec = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), path.c_str(), &spec), 0);
        const QELStatus s = qelExportKeys(ctx, qelOptionExportKeySet(ctx, set), qelOptionOutputFile(ctx, spec),
                                          more..., qelOptionLastOption(ctx));
        EXPECT_EQ(qelFileSpecFree(spec), 0);
        return s;
    }

    QELKeySet *rootSet(QELKeyDB *db)
    {
        QELKeySet *set = nullptr;
        EXPECT_EQ(qelKeyDBNewKeySet(db, &set), 0);
        return set;
    }

    static GnuPG *gnupg_;
};

GnuPG *KeyIO::gnupg_ = nullptr;

// ---- export: GnuPG imports what we wrote ------------------------------------------------------

TEST_F(KeyIO, PublicExportImportsIntoGnuPGWithTheSameKeysAndGoodSignatures)
{
    const Bytes original = readFile(dataPath("public.gpg"));
    const std::string reference = ring();
    ASSERT_EQ(gpg().gpg("--import " + dataPath("public.gpg"), nullptr, reference), 0) << gpg().errors();
    std::string expected;
    ASSERT_EQ(gpg().gpg("--with-colons --fixed-list-mode --check-sigs", &expected, reference), 0);

    QELKeyDB *db = openOwned(original);
    ASSERT_NE(db, nullptr);
    QELKeySet *set = rootSet(db);
    for (const bool armored : {false, true}) {
        SCOPED_TRACE(armored ? "armored" : "binary");
        const std::string out = gpg().path(armored ? "pub.asc" : "pub.bin");
        ASSERT_EQ(armored ? exportTo(out, set) : exportTo(out, set, qelOptionArmorOutput(ctx, 0)), 0);
        std::string written = qeltest::readFile(out);
        if (armored) {
            ASSERT_EQ(written.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u) << written.substr(0, 80);
        } else {
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(static_cast<std::uint8_t>(written[0]) & 0x80, 0x80) << "binary packets";
        }
        const std::string mine = ring();
        ASSERT_EQ(gpg().gpg("--import " + gpg().put("import.in", bytes(written)), nullptr, mine), 0)
            << gpg().errors();
        std::string listing;
        ASSERT_EQ(gpg().gpg("--with-colons --fixed-list-mode --check-sigs", &listing, mine), 0);
        EXPECT_EQ(summaryOfColons(listing), summaryOfColons(expected));
        EXPECT_EQ(sigVerdicts(listing), sigVerdicts(expected));
        EXPECT_EQ(listing.find("sig:-"), std::string::npos) << listing;
    }
    EXPECT_EQ(qelKeySetRelease(set), 0);
}

TEST_F(KeyIO, SecretExportPutsThePublicBlockFirstAndTheKeysSignInGnuPG)
{
    QELKeyDB *db = openOwned(readFile(dataPath("secret.gpg")));
    ASSERT_NE(db, nullptr);
    QELKeyObject *plain = keyWithUserID(db, "plain@example.org");
    ASSERT_NE(plain, nullptr);
    QELKeySet *set = rootSet(db);
    for (const bool armored : {false, true}) {
        SCOPED_TRACE(armored ? "armored" : "binary");
        const std::string out = gpg().path(armored ? "sec.asc" : "sec.bin");
        ASSERT_EQ(armored ? exportTo(out, set, qelOptionExportPrivateKeys(ctx, 1))
                          : exportTo(out, set, qelOptionExportPrivateKeys(ctx, 1), qelOptionArmorOutput(ctx, 0)),
                  0);
        std::string written = qeltest::readFile(out);
        if (armored) {
            const std::size_t pub = written.find("-----BEGIN PGP PUBLIC KEY BLOCK-----");
            const std::size_t sec = written.find("-----BEGIN PGP PRIVATE KEY BLOCK-----");
            ASSERT_EQ(pub, 0u);
            ASSERT_NE(sec, std::string::npos);
        } else {
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(static_cast<std::uint8_t>(written[0]) & 0x3C, 0x18) << "a public key packet comes first";
        }
        const std::string mine = ring();
        ASSERT_EQ(gpg().gpg("--import " + gpg().put("import.in", bytes(written)), nullptr, mine), 0)
            << gpg().errors();
        std::string listing;
        ASSERT_EQ(gpg().gpg("--with-colons --fixed-list-mode --list-secret-keys", &listing, mine), 0);
        EXPECT_EQ(summaryOfColons(listing), summaryOfDB(db));
        std::string checks;
        ASSERT_EQ(gpg().gpg("--with-colons --fixed-list-mode --check-sigs", &checks, mine), 0);
        EXPECT_EQ(checks.find("sig:-"), std::string::npos) << checks;

        const std::string message = gpg().put("message.txt", bytes("signed by an exported key\n"));
        ASSERT_EQ(gpg().gpg("-u " + fingerprintOf(plain) + "! -o " + message + ".sig --sign " + message, nullptr,
                            mine),
                  0)
            << gpg().errors();
        std::string status;
        EXPECT_EQ(gpg().gpg("--status-fd 1 --verify " + message + ".sig", &status, mine), 0) << gpg().errors();
        EXPECT_NE(status.find("[GNUPG:] GOODSIG"), std::string::npos) << status;
    }
    EXPECT_EQ(qelKeySetRelease(set), 0);
}

TEST_F(KeyIO, ExportFormsAsTheOptionsAsk)
{
    QELKeyDB *db = openOwned(readFile(dataPath("secret.gpg")));
    ASSERT_NE(db, nullptr);
    QELKeyDB *pub = openOwned(readFile(dataPath("public.gpg")));
    ASSERT_NE(pub, nullptr);
    QELKeyObject *main = keyWithUserID(pub, "main@example.org");
    ASSERT_NE(main, nullptr);
    auto exportKey = [&](QELKeyObject *key, auto... more) {
        void *out = nullptr;
        std::uint64_t size = 0;
        const QELStatus s = qelExportKeys(ctx, qelOptionKeyObject71(ctx, key), qelOptionArmorOutput(ctx, 0),
                                          qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size), more...,
                                          qelOptionLastOption(ctx));
        EXPECT_EQ(s, 0);
        Bytes b(static_cast<std::uint8_t *>(out), static_cast<std::uint8_t *>(out) + size);
        if (out != nullptr) {
            EXPECT_EQ(qelMemFree(out), 0);
        }
        return b;
    };
    // One public key with secret keys asked for is its public block only.
    const Bytes plainExport = exportKey(main);
    EXPECT_EQ(exportKey(main, qelOptionExportPrivateKeys(ctx, 1)), plainExport);
    // The compatible form leaves the photo ID out; the default keeps it.
    const Bytes compatible = exportKey(main, qelOptionInt66(ctx, 1));
    QELStatus s = 0;
    QELKeyDB *full = openOwned(plainExport, &s);
    QELKeyDB *lean = openOwned(compatible, &s);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(lean, nullptr);
    const auto fullItems = summaryOfDB(full).begin()->second;
    const auto leanItems = summaryOfDB(lean).begin()->second;
    EXPECT_EQ(fullItems.count("uat"), 1u);
    EXPECT_EQ(leanItems.count("uat"), 0u);
    EXPECT_EQ(fullItems.size(), leanItems.size() + 1);
    // Secret keys into one allocated buffer: the secret block is appended
    // behind the public one, and the two read back as the secret keys.
    void *out = nullptr;
    std::uint64_t size = 0;
    QELKeySet *set = rootSet(db);
    ASSERT_EQ(qelExportKeys(ctx, qelOptionExportKeySet(ctx, set), qelOptionExportPrivateKeys(ctx, 1),
                            qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size), qelOptionLastOption(ctx)),
              0);
    EXPECT_EQ(qelKeySetRelease(set), 0);
    ASSERT_NE(out, nullptr);
    const std::string armored(static_cast<char *>(out), size);
    EXPECT_EQ(qelMemFree(out), 0);
    EXPECT_EQ(armored.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u);
    EXPECT_NE(armored.find("-----BEGIN PGP PRIVATE KEY BLOCK-----"), std::string::npos);
    QELKeyDB *back = import(bytes(armored), &s);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(summaryOfDB(back), summaryOfDB(db));
    for (QELKeyObject *k : liveKeys(back))
        EXPECT_TRUE(qelKeyObjIsSecret(k)) << keyIDHex(k);
    EXPECT_EQ(qelKeyDBRelease(back), 0);
}

TEST_F(KeyIO, OptionListsAreCheckedAndConsumed)
{
    QELKeyDB *db = openOwned(readFile(dataPath("public.gpg")));
    ASSERT_NE(db, nullptr);
    QELKeySet *set = rootSet(db);
    QELKeyObject *key = liveKeys(db).front();
    // A kind export does not take, both of set and key, neither of them.
    EXPECT_EQ(qelExportKeys(ctx, qelOptionExportKeySet(ctx, set), qelOptionTextMode(ctx, 1), qelOptionLastOption(ctx)),
              QELError_BadParams);
    EXPECT_EQ(qelExportKeys(ctx, qelOptionExportKeySet(ctx, set), qelOptionKeyObject71(ctx, key),
                            qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
              QELError_BadParams);
    EXPECT_EQ(qelExportKeys(ctx, qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)), QELError_BadParams);
    EXPECT_EQ(qelExportKeys(ctx, qelOptionExportKeySet(ctx, set), qelOptionDiscardOutput(ctx, 1),
                            qelOptionArmorOutput(ctx, 0), qelOptionLastOption(ctx)),
              0);
    // Import takes its own kinds only; an export kind is refused.
    const Bytes input = readFile(dataPath("public.gpg"));
    QELKeyDB *out = nullptr;
    EXPECT_EQ(qelImportKeys(ctx, &out, qelOptionInputBuffer(ctx, input.data(), input.size()),
                            qelOptionExportKeySet(ctx, set), qelOptionLastOption(ctx)),
              QELError_BadParams);
    EXPECT_EQ(out, nullptr);
    // A persistent list stays with the caller and can be used again.
    QELOptionList *kept = nullptr;
    ASSERT_EQ(qelOptionListBuildPublic(ctx, &kept, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                       qelOptionLastOption(ctx)),
              0);
    kept->flags |= QELOptionListFlag_Persistent;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(qelImportKeys(ctx, &out, kept, qelOptionLastOption(ctx)), 0);
        EXPECT_EQ(liveKeys(out).size(), 4u);
        EXPECT_EQ(qelKeyDBRelease(out), 0);
    }
    qelOptionListDispose(kept, true);
    EXPECT_EQ(qelKeySetRelease(set), 0);
}

// ---- import: we read what GnuPG wrote ---------------------------------------------------------

TEST_F(KeyIO, ImportOfGnuPGExportsListsWhatGnuPGLists)
{
    const std::string reference = ring();
    ASSERT_EQ(gpg().gpg("--import " + dataPath("secret.gpg"), nullptr, reference), 0) << gpg().errors();
    struct Row {
        const char *name;
        std::string args; // what GnuPG runs to write the input
        bool armored;
    };
    const Row rows[] = {
        {"public binary", "--export", false},
        {"public armored", "--armor --export", true},
        {"secret binary", "--export-secret-keys", false},
        {"secret armored", "--armor --export-secret-keys", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string written;
        ASSERT_EQ(gpg().gpg(row.args, &written, reference), 0) << gpg().errors();
        ASSERT_FALSE(written.empty());
        std::string listing;
        ASSERT_EQ(gpg().gpg("--with-colons --fixed-list-mode --with-fingerprint --with-subkey-fingerprint "
                            "--show-keys " + gpg().put("shown.in", bytes(written)),
                            &listing),
                  0)
            << gpg().errors();
        if (row.armored) {
            // Text around the block is skipped.
            written = "Here are my keys.\n\n" + written + "\n-- \nsignature line\n";
        }
        QELStatus s = 0;
        QELKeyDB *db = import(bytes(written), &s);
        ASSERT_EQ(s, 0);
        ASSERT_NE(db, nullptr);
        const Summary ours = summaryOfDB(db);
        EXPECT_EQ(ours, summaryOfColons(listing));
        EXPECT_EQ(ours.size(), 4u);
        bool photo = false;
        for (const auto &[fpr, items] : ours)
            photo = photo || items.count("uat") != 0;
        EXPECT_TRUE(photo) << "the photo ID came across";
        const bool secret = row.args.find("secret") != std::string::npos;
        for (QELKeyObject *k : liveKeys(db))
            EXPECT_EQ(qelKeyObjIsSecret(k), secret) << keyIDHex(k);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
    }
}

TEST_F(KeyIO, ADamagedImportYieldsNothingAndLeavesTheDatabaseAlone)
{
    QELKeyDB *target = openOwned(readFile(dataPath("public.gpg")));
    ASSERT_NE(target, nullptr);
    const Bytes before = ringBytes(target);
    const Summary listed = summaryOfDB(target);

    // Binary: a good key, then a ring cut in the middle of a packet.
    const Bytes first = readFile(dataPath("keyedit_carol_public.gpg"));
    Bytes binary = first;
    const Bytes ring2 = readFile(dataPath("public.gpg"));
    binary.insert(binary.end(), ring2.begin(), ring2.begin() + static_cast<std::ptrdiff_t>(ring2.size() / 2));
    // Armored: two blocks as GnuPG writes them, the second's checksum wrong.
    const std::string keys = ring();
    ASSERT_EQ(gpg().gpg("--import " + dataPath("public.gpg"), nullptr, keys), 0) << gpg().errors();
    std::string good, spoiled;
    ASSERT_EQ(gpg().gpg("--armor --export revoker@example.org", &good, keys), 0);
    ASSERT_EQ(gpg().gpg("--armor --export plain@example.org", &spoiled, keys), 0);
    const std::size_t crc = spoiled.rfind("\n=");
    ASSERT_NE(crc, std::string::npos);
    spoiled[crc + 2] = spoiled[crc + 2] == 'A' ? 'B' : 'A';
    struct Row {
        const char *name;
        Bytes input;
    };
    const Row rows[] = {
        {"binary, second key cut", binary},
        {"armored, second block's checksum wrong", bytes(good + spoiled)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QELStatus s = 0;
        QELKeyDB *db = import(row.input, &s);
        EXPECT_NE(s, 0);
        EXPECT_EQ(db, nullptr);
        EXPECT_EQ(ringBytes(target), before);
        EXPECT_EQ(summaryOfDB(target), listed);
    }
    // The good halves alone import: the failures above are the damage.
    for (const Bytes &half : {first, bytes(good)}) {
        QELStatus s = 0;
        QELKeyDB *alone = import(half, &s);
        ASSERT_EQ(s, 0);
        EXPECT_EQ(liveKeys(alone).size(), 1u);
        EXPECT_EQ(qelKeyDBRelease(alone), 0);
    }
}

// Key material longer than the decode job gathers is refused whole: cut at
// the limit, the keys behind it would be lost, and nothing past the gathered
// bytes may be read.
TEST_F(KeyIO, KeyMaterialPastTheGatheringLimitIsRefused)
{
    Bytes input = readFile(dataPath("keyedit_carol_public.gpg"));
    const std::uint32_t body = (64u << 20) + 16u; // a user attribute packet past 64 MiB
    const std::uint8_t head[] = {0xD1, 0xFF, std::uint8_t(body >> 24), std::uint8_t(body >> 16),
                                 std::uint8_t(body >> 8), std::uint8_t(body)};
    input.insert(input.end(), std::begin(head), std::end(head));
    input.resize(input.size() + body, 0x01);
    QELStatus s = 0;
    QELKeyDB *db = import(input, &s);
    EXPECT_EQ(s, QELError_DataTooLarge);
    EXPECT_EQ(db, nullptr);
}

// Key material of megabytes is read where it was gathered and wiped behind
// the read as the keys fill their pool: every packet still arrives whole and
// in order, the last as the first.
TEST_F(KeyIO, LargeKeyMaterialArrivesWhole)
{
    Bytes input = readFile(dataPath("keyedit_carol_public.gpg"));
    constexpr int kCount = 2500; // some 2.5 MB of user IDs on one key
    constexpr std::size_t kLength = 1000;
    std::vector<std::string> texts;
    for (int i = 0; i < kCount; ++i) {
        std::string text = "User " + std::to_string(i) + " <user" + std::to_string(i) + "@example.org>";
        text.resize(kLength, 'x');
        input.push_back(0xCD); // user ID, new format, two-octet length
        input.push_back(std::uint8_t(((kLength - 192) >> 8) + 192));
        input.push_back(std::uint8_t((kLength - 192) & 0xFF));
        input.insert(input.end(), text.begin(), text.end());
        texts.push_back(text);
    }
    ASSERT_GT(input.size(), std::size_t(2) << 20);
    QELStatus s = 0;
    QELKeyDB *db = import(input, &s);
    ASSERT_EQ(s, 0);
    ASSERT_NE(db, nullptr);
    const auto keys = liveKeys(db);
    ASSERT_EQ(keys.size(), 1u);
    std::vector<std::string> got;
    for (QELKeyObject *u : liveChildren(keys[0], QELObjectType_UserID)) {
        std::size_t n = 0;
        const std::uint8_t *t = qelUserIDText(u, &n);
        got.emplace_back(reinterpret_cast<const char *>(t), n);
    }
    ASSERT_GE(got.size(), texts.size());
    EXPECT_TRUE(std::equal(texts.begin(), texts.end(), got.end() - kCount));
    EXPECT_EQ(qelKeyDBRelease(db), 0);
}

// ---- the key-creation attribute ---------------------------------------------------------------

TEST(KeyCreationAttribute, TextAndDERForms)
{
    QELCertAttribute record{};
    std::uint8_t buffer[QELKeyCreationAttributeSize] = {};
    qelKeyCreationAttributeAt(&record, buffer, 305419896u, false);
    EXPECT_EQ(record.id, QELCertAttr_Description);
    EXPECT_EQ(record.length, 25u);
    EXPECT_STREQ(reinterpret_cast<const char *>(buffer), "QELKeyCreation=0x12345678");
    qelKeyCreationAttributeAt(&record, buffer, 305419896u, true);
    EXPECT_EQ(record.id, QELCertAttr_Extension);
    ASSERT_EQ(record.length, 18u + 13u);
    EXPECT_EQ(hex(buffer, 18), "301D060A2B06010401B970080101040F170D");
    for (std::size_t i = 18; i < 30; ++i)
        EXPECT_TRUE(buffer[i] >= '0' && buffer[i] <= '9') << i;
    EXPECT_EQ(buffer[30], 'Z');
}

namespace fs = std::filesystem;

// The committed secret keys, as a set, and a folder to export them into.
class SecretExportFile : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        QELKeyDB *db = openOwned(readFile(dataPath("secret.gpg")));
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(qelKeyDBNewKeySet(db, &set), 0);
    }
    QELKeySet *set = nullptr;
    const qeltest::TempDir temp{"qelkeyexport"};
    const fs::path dir = temp.path();
};

// Secret keys exported over an existing file: the private key block goes
// to that file alone, never through a link planted at a name beside it,
// and the file keeps its permission bits.
TEST_F(SecretExportFile, SecretExportOverAFileWritesThroughNoPlantedLink)
{
    fs::create_directory(dir / "elsewhere");
    for (int n = 1; n <= 20; ++n)
        fs::create_symlink(dir / "elsewhere" / ("stolen" + std::to_string(n)), dir / ("keys" + std::to_string(n) + ".asc"));
    const fs::path out = dir / "keys.asc";
    qeltest::writeFile(out.string(), "old contents\n");
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    QELFileSpec *spec = nullptr;
    ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), out.c_str(), &spec), 0);
    EXPECT_EQ(qelExportKeys(ctx, qelOptionExportKeySet(ctx, set), qelOptionExportPrivateKeys(ctx, 1),
                            qelOptionOutputFile(ctx, spec), qelOptionLastOption(ctx)),
              0);
    EXPECT_EQ(qelFileSpecFree(spec), 0);
    EXPECT_EQ(qelKeySetRelease(set), 0);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_NE(qeltest::readFile(out.string()).find("-----BEGIN PGP PRIVATE KEY BLOCK-----"), std::string::npos);
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::size_t entries = 0;
    for (const auto &entry : fs::directory_iterator(dir))
        entries += entry.path() != out && !entry.is_symlink() && entry.path() != dir / "elsewhere";
    EXPECT_EQ(entries, 0u) << "nothing else is left in the folder";
}

// A secret export the handler refuses at the end of any of its writing
// steps changes no file: an existing file keeps its content and mode, a new
// one is not made. Accepted, the file holds both blocks, the public one
// first.
std::int32_t refuseNthFinal(QELContext *, QELEvent *event, void *user)
{
    auto &countdown = *static_cast<int *>(user);
    return event->kind == QELEvent_Final && --countdown == 0 ? QELError_UserAbort : 0;
}

TEST_F(SecretExportFile, AFailedSecretExportChangesNoFile)
{
    const fs::path old = dir / "keys.asc", fresh = dir / "new.asc";
    qeltest::writeFile(old.string(), "old contents\n");
    fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto exportTo = [&](const fs::path &path, int refuse) {
        QELFileSpec *spec = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), path.c_str(), &spec), 0);
        const QELStatus s = qelExportKeys(ctx, qelOptionExportKeySet(ctx, set), qelOptionExportPrivateKeys(ctx, 1),
                                          qelOptionOutputFile(ctx, spec),
                                          qelOptionEventHandler(ctx, refuseNthFinal, &refuse), qelOptionLastOption(ctx));
        EXPECT_EQ(qelFileSpecFree(spec), 0);
        return s;
    };
    for (const int refuse : {1, 2, 3}) {
        SCOPED_TRACE(refuse);
        EXPECT_EQ(exportTo(old, refuse), QELError_UserAbort);
        EXPECT_EQ(qeltest::readFile(old.string()), "old contents\n");
        EXPECT_EQ(fs::status(old).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(exportTo(fresh, refuse), QELError_UserAbort);
        EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
    ASSERT_EQ(exportTo(old, 0), 0);
    const std::string written = qeltest::readFile(old.string());
    const std::size_t publicBlock = written.find("-----BEGIN PGP PUBLIC KEY BLOCK-----");
    const std::size_t privateBlock = written.find("-----BEGIN PGP PRIVATE KEY BLOCK-----");
    ASSERT_NE(publicBlock, std::string::npos);
    ASSERT_NE(privateBlock, std::string::npos);
    EXPECT_LT(publicBlock, privateBlock);
    EXPECT_EQ(qelKeySetRelease(set), 0);
}

} // namespace
