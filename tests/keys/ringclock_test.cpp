// The clock a ring's trust was worked out at: a commit records it in the
// rings (in each key's trust packet of the public ring, past the octets
// other readers take), and an open takes the trust packets as read only
// where that clock and its own agree: an expiry between them, or a clock
// that reads earlier, has the trust worked out again. A ring written before
// rings recorded it is taken as worked out at the open, but for the
// expiries since the file's time. The web of data/make_trust_web.sh: Xena
// (full owner trust, certified by the axiomatic Alice) expires a day after
// she was made; Yuri is certified by her alone.
#include "keys_fixture.h"

#include "qelClientKeyDB.h"
#include "qelKeyMan.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyProperty.h"
#include "qelKeySig.h"
#include "qelTestHooks.h"
#include "qelTimeDate.h"

#include <algorithm>

#include <sys/stat.h>
#include <utime.h>

using namespace keystest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every key and signature of the web was made within the hour after this.
constexpr std::uint32_t kWebTime = 1700000000;
std::uint32_t g_now = 0;
std::uint32_t clockNow() { return g_now; }

int tagOf(const Bytes &packet)
{
    return (packet[0] & 0x40) != 0 ? packet[0] & 0x3F : (packet[0] >> 2) & 0x0F;
}

// A trust packet with this body, under the one-octet old-format header.
Bytes trustPacket(const Bytes &body)
{
    Bytes out{0xB0, std::uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The ring with each trust packet that follows a packet `pick` takes given
// the body `change` makes of it.
template <typename Pick, typename Change>
Bytes withTrust(const Bytes &ring, Pick pick, Change change)
{
    Bytes out;
    const std::vector<Bytes> packets = packetsOf(ring);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i > 0 && tagOf(packets[i]) == 12 && pick(packets[i - 1])) {
            const Bytes &p = packets[i];
            const Bytes changed = change(Bytes(p.begin() + 2, p.end()));
            const Bytes written = trustPacket(changed);
            out.insert(out.end(), written.begin(), written.end());
            continue;
        }
        out.insert(out.end(), packets[i].begin(), packets[i].end());
    }
    return out;
}

bool isPublicKey(const Bytes &packet) { return tagOf(packet) == 6; }

// The clocks the keys' trust packets record.
std::vector<std::uint32_t> recordedClocks(const Bytes &ring)
{
    std::vector<std::uint32_t> out;
    static_cast<void>(withTrust(ring, isPublicKey, [&](Bytes body) {
        if (body.size() == kQELKeyTrustWithClock && body[2] == kQELRingClockMark)
            out.push_back(std::uint32_t(body[3]) << 24 | std::uint32_t(body[4]) << 16 | std::uint32_t(body[5]) << 8 |
                          body[6]);
        return body;
    }));
    return out;
}

constexpr std::uint8_t kMarginal = 2;

// The ring saying Yuri's user ID is marginally valid: a word that neither
// moment's web gives (complete while Xena is valid, unknown after), so an
// answer of it is the ring's word, as read.
Bytes yuriMarginal(const Bytes &ring)
{
    const std::string yuri = "Yuri <yuri@example.org>";
    return withTrust(
        ring, [&](const Bytes &p) { return tagOf(p) == 13 && std::string(p.begin() + 2, p.end()) == yuri; },
        [](Bytes body) {
            EXPECT_EQ(body.size(), 3u);
            body[0] = std::uint8_t((body[0] & ~3) | kMarginal);
            body[1] = 60;
            return body;
        });
}

struct FileState {
    Bytes bytes;
    std::int64_t mtime = 0, mtimeNanoseconds = 0;
    bool operator==(const FileState &) const = default;
};

FileState stateOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {readFile(path), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

class RingClock : public RingDirTest {
protected:
    void SetUp() override
    {
        RingDirTest::SetUp();
        g_now = kWebTime + 3600;
        qelTimeDateSetClockForTesting(clockNow);
        qelTrustSetClockForTesting(clockNow);
        qelKeyUseSetClockForTesting(clockNow);
    }
    void TearDown() override
    {
        qelTimeDateSetClockForTesting(nullptr);
        qelTrustSetClockForTesting(nullptr);
        qelKeyUseSetClockForTesting(nullptr);
        RingDirTest::TearDown();
    }

    static std::int32_t validityOf(QELKeyObject *k)
    {
        std::int32_t value = -1;
        EXPECT_EQ(qelKeyObjGetNumberProperty(liveChildren(k, QELObjectType_UserID).at(0), QELProperty_UserIDValidity,
                                             &value),
                  QELError_NoErr);
        return value;
    }

    // When Xena expires, as her checked self-signature says (0 where the
    // web is not read or not checked).
    std::uint32_t xenaExpiry()
    {
        QELKeyDB *web = openOwned(readFile(dataPath("trustweb.gpg")));
        if (web == nullptr ||
            qelKeySigCheckKeySet(qelKeyDBGetRootSet(web), nullptr, 0, nullptr, nullptr) != QELError_NoErr)
            return 0;
        return qelKeyObjExpiration(keyNamedIn(web, "Xena"));
    }

    // The web committed to rings named `stem` at the clock `at`, Alice
    // axiomatic and Xena made a full introducer while she was valid.
    void writeWeb(const std::string &stem, std::uint32_t at)
    {
        g_now = kWebTime + 3600;
        QELFileSpec *pub = spec(stem + ".pkr", readFile(dataPath("trustweb.gpg")));
        QELFileSpec *sec = spec(stem + ".skr", {});
        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), QELError_NoErr);
        EXPECT_EQ(qelKeySetAxiomatic(keyNamedIn(db, "Alice"), 1, qelOptionLastOption(ctx)), QELError_NoErr);
        EXPECT_EQ(qelKeySetOwnerTrust(keyNamedIn(db, "Xena"), 6), QELError_NoErr);
        g_now = at;
        EXPECT_EQ(qelKeyDBCommit(db), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
    }
};

// Written at one moment and opened at another, read-only and writable:
// Yuri's validity is the ring's word (as read) or what the web gives at the
// open's moment (GnuPG's word while Xena is valid: full; nothing once she
// has expired), as a fresh working out at that moment gives it; and the
// open writes nothing.
TEST_F(RingClock, TheOpenTakesTheTrustPacketsAsReadOnlyWhereTheClockTheyRecordAgrees)
{
    const std::uint32_t xenaExpires = xenaExpiry();
    ASSERT_GT(xenaExpires, kWebTime + 7200);
    char yuriByGnuPG = 0;
    for (const auto &f : colons("trustweb.colons"))
        if (f.size() > 9 && f[0] == "uid" && f[9].rfind("Yuri ", 0) == 0)
            yuriByGnuPG = f[1].at(0);
    ASSERT_EQ(yuriByGnuPG, 'f'); // listed while Xena was valid

    const std::uint32_t before = kWebTime + 3600, later = xenaExpires - 3600, after = xenaExpires + 86400,
                        afterLater = after + 3600;
    struct Case {
        const char *what;
        std::uint32_t written, opened;
        bool recorded;         // else as rings were written before they recorded their clock
        std::uint32_t fileTime; // 0: the machine's, as written
        bool workedOut;        // else the ring's word stands
    } const cases[] = {
        {"the clock set back across the expiry", after, before, true, 0, true},
        {"the clock set back across the expiry, the file dated then", after, before, true, after, true},
        {"the clock set back by an hour", afterLater, after, true, 0, true},
        {"the clock on across the expiry", before, after, true, 0, true},
        {"the clock on across the expiry, the file dated after it", before, afterLater, true, after, true},
        {"the clock on, no expiry between", before, later, true, 0, false},
        {"the clock where it was", after, after, true, 0, false},
        {"no clock recorded, the clock on across the expiry since the file's time", before, after, false, before, true},
        {"no clock recorded, no expiry since the file's time", before, afterLater, false, after, false},
        {"no clock recorded, the clock set back: taken as worked out now", after, before, false, after, false},
    };
    int n = 0;
    for (const Case &c : cases)
        for (const bool writable : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (writable ? ", opened writable" : ", opened read-only"));
            const std::string stem = "web" + std::to_string(++n);
            ASSERT_NO_FATAL_FAILURE(writeWeb(stem, c.written));
            const std::string pubPath = dir + "/" + stem + ".pkr", secPath = dir + "/" + stem + ".skr";
            Bytes ring = readFile(pubPath);
            // Every key's trust packet records the clock of the commit.
            const std::vector<std::uint32_t> clocks = recordedClocks(ring);
            EXPECT_EQ(clocks.size(), liveKeys(openOwned(ring)).size());
            EXPECT_EQ(std::count(clocks.begin(), clocks.end(), c.written), std::ptrdiff_t(clocks.size()));
            ring = yuriMarginal(c.recorded ? ring : withoutRingClock(ring));
            qeltest::writeFile(pubPath, std::string(ring.begin(), ring.end()));
            if (c.fileTime != 0) {
                const struct utimbuf times = {qelTimeDateToPlatform(c.fileTime), qelTimeDateToPlatform(c.fileTime)};
                ASSERT_EQ(::utime(pubPath.c_str(), &times), 0);
            }
            const FileState pubBefore = stateOf(pubPath), secBefore = stateOf(secPath);

            g_now = c.opened;
            QELKeyDB *db = nullptr;
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, writable ? QELKeyDBOpen_Writable : QELKeyDBOpen_ReadOnly,
                                        specs[specs.size() - 2], specs.back(), &db),
                      QELError_NoErr);
            QELKeyObject *yuri = keyNamedIn(db, "Yuri");
            ASSERT_NE(yuri, nullptr);
            const std::int32_t opened = validityOf(yuri);
            qelKeyDBMarkTrustStale(db);
            const std::int32_t fresh = validityOf(yuri);
            EXPECT_EQ(fresh, c.opened < xenaExpires ? 3 : 1) << "GnuPG: " << yuriByGnuPG << " while Xena is valid";
            EXPECT_EQ(opened, c.workedOut ? fresh : kMarginal);
            EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            EXPECT_TRUE(stateOf(pubPath) == pubBefore);
            EXPECT_TRUE(stateOf(secPath) == secBefore);
        }
    // Nothing beside the rings either.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
        ++files;
    EXPECT_EQ(files, 2u * std::size(cases) * 2);
}

// A commit records the clock the trust it writes was worked out at, and no
// other: where nothing was worked out since the rings were read, the clock
// they record goes back as read (and none where they record none), so that
// commits of a database nothing changed in, at other seconds, within a run
// and after a reopen, leave the rings byte for byte as the first wrote them,
// their files untouched. Where an edit, or the clock passing an expiry, has
// the trust worked out again, the commit records the clock it was worked
// out at (the edit's, the reader's or its own).
TEST_F(RingClock, ACommitRecordsTheClockItsTrustWasWorkedOutAtAndNoOther)
{
    const std::uint32_t xenaExpires = xenaExpiry();
    ASSERT_GT(xenaExpires, kWebTime + 7200);
    enum class From { GnuPG, Recorded, Unrecorded, SecretRing };
    // The moments of a case, after its open: an edit (and a reader), then
    // the commits, the reopen's, and a read-only open.
    enum : std::uint32_t { kEdit = 10, kFirst = 20, kSecond = 40, kReopened = 60, kReadOnly = 80 };
    const std::uint32_t before = kWebTime + 3600, later = xenaExpires - 3600, after = xenaExpires + 86400;
    // The keys of public.gpg were made late in 2026.
    const std::uint32_t keysMade = 1800000000;
    constexpr std::uint32_t kNone = 0;
    struct Case {
        const char *what;
        From from;
        std::uint32_t written, opened;
        bool edit, read;     // an edit at kEdit; Yuri's validity asked for then
        std::uint32_t clock; // what the first commit records (kNone: none)
        bool kept;           // the first commit leaves the rings as they were
    } const cases[] = {
        {"a ring without trust packets", From::GnuPG, 0, before, false, false, before + kFirst, false},
        {"a ring without trust packets, its trust asked for", From::GnuPG, 0, before, false, true, before + kEdit, false},
        {"both rings without trust packets", From::SecretRing, 0, keysMade, false, false, keysMade + kFirst, false},
        {"a ring that records its clock", From::Recorded, before, later, false, false, before, true},
        {"a ring that records its clock, its trust asked for", From::Recorded, before, later, false, true, before, true},
        // (An edit works the trust out as it is made.)
        {"a ring that records its clock, an edit", From::Recorded, before, later, true, false, later + kEdit, false},
        {"a ring that records its clock, Xena expiring before the commit", From::Recorded, before,
         xenaExpires - kFirst + 1, false, true, xenaExpires + 1, false},
        {"the clock set back across the expiry", From::Recorded, after, before, false, false, before, false},
        {"the clock set back by an hour", From::Recorded, after + 3600, after, false, false, after, false},
        {"the clock on across the expiry", From::Recorded, before, after, false, true, after, false},
        {"a ring that records no clock", From::Unrecorded, before, later, false, true, kNone, true},
        {"a ring that records no clock, an edit", From::Unrecorded, before, later, true, false, later + kEdit, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = "stable" + std::to_string(++n);
        const std::string pubPath = dir + "/" + stem + ".pkr", secPath = dir + "/" + stem + ".skr";
        if (c.from == From::Recorded || c.from == From::Unrecorded) {
            ASSERT_NO_FATAL_FAILURE(writeWeb(stem, c.written));
            const Bytes ring = readFile(pubPath);
            ASSERT_EQ(recordedClocks(ring).size(), liveKeys(openOwned(ring)).size());
            if (c.from == From::Unrecorded)
                qeltest::writeFile(pubPath, [&] {
                    const Bytes without = withoutRingClock(ring);
                    return std::string(without.begin(), without.end());
                }());
        } else {
            const bool secret = c.from == From::SecretRing;
            static_cast<void>(spec(stem + ".pkr", readFile(dataPath(secret ? "public.gpg" : "trustweb.gpg"))));
            static_cast<void>(spec(stem + ".skr", secret ? readFile(dataPath("secret.gpg")) : Bytes{}));
        }
        QELFileSpec *pub = specs[specs.size() - 2], *sec = specs.back();
        const FileState pubAsItWas = stateOf(pubPath), secAsItWas = stateOf(secPath);
        const auto openAt = [&](std::uint32_t at, std::uint32_t flags) {
            g_now = c.opened + at;
            QELKeyDB *db = nullptr;
            EXPECT_EQ(qelKeyDBOpenFiles(ctx, flags, pub, sec, &db), QELError_NoErr);
            return db;
        };
        const auto commitAt = [&](QELKeyDB *db, std::uint32_t at) {
            g_now = c.opened + at;
            qelKeyDBMarkChanged(db, false);
            EXPECT_EQ(qelKeyDBCommit(db), QELError_NoErr);
        };
        // Yuri, where the web is read; else the first key.
        const auto asked = [&](QELKeyDB *db) {
            return c.from == From::SecretRing ? liveKeys(db).at(0) : keyNamedIn(db, "Yuri");
        };
        const auto close = [&](QELKeyDB *db) {
            EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        };

        QELKeyDB *db = openAt(0, QELKeyDBOpen_Writable);
        ASSERT_NE(db, nullptr);
        g_now = c.opened + kEdit;
        if (c.edit) {
            EXPECT_EQ(qelKeySetOwnerTrust(keyNamedIn(db, "Bob"), 5), QELError_NoErr);
        }
        if (c.read)
            static_cast<void>(validityOf(asked(db)));
        commitAt(db, kFirst);
        const FileState pubFirst = stateOf(pubPath), secFirst = stateOf(secPath);
        const std::vector<std::uint32_t> clocks = recordedClocks(pubFirst.bytes);
        if (c.clock == kNone) {
            EXPECT_TRUE(clocks.empty());
        } else {
            EXPECT_EQ(clocks, std::vector<std::uint32_t>(liveKeys(db).size(), c.clock));
        }
        if (c.kept) {
            EXPECT_TRUE(pubFirst == pubAsItWas);
            EXPECT_TRUE(secFirst == secAsItWas);
        }
        // A second commit of nothing, seconds later, writes nothing.
        commitAt(db, kSecond);
        EXPECT_TRUE(stateOf(pubPath) == pubFirst);
        EXPECT_TRUE(stateOf(secPath) == secFirst);
        close(db);
        // Nor does one after a reopen, nor a read-only open.
        db = openAt(kReopened, QELKeyDBOpen_Writable);
        ASSERT_NE(db, nullptr);
        commitAt(db, kReopened);
        close(db);
        EXPECT_TRUE(stateOf(pubPath) == pubFirst);
        EXPECT_TRUE(stateOf(secPath) == secFirst);
        db = openAt(kReadOnly, QELKeyDBOpen_ReadOnly);
        ASSERT_NE(db, nullptr);
        static_cast<void>(validityOf(asked(db)));
        close(db);
        EXPECT_TRUE(stateOf(pubPath) == pubFirst);
        EXPECT_TRUE(stateOf(secPath) == secFirst);
    }
}

} // namespace

namespace {

// The key records of a gpg --with-colons listing (not the trust
// database's, which carry the time it was made).
std::string keyRecords(const std::string &listing)
{
    std::string out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        for (const char *kind : {"pub:", "sub:", "uid:", "fpr:", "sig:", "rev:"})
            if (line.rfind(kind, 0) == 0)
                out += line + "\n";
    return out;
}

std::string gpgOutput(const std::string &command, int *status)
{
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    *status = ::pclose(p);
    return out;
}

// GnuPG reads the rings that record their clock as it reads them without
// it: the same packets (the trust packets too), the same keys listed from
// the ring as its keyring, and the same keys imported, with no signature
// it finds bad.
TEST_F(RingClock, GnuPGReadsTheRingsAsItReadsThemWithoutTheClock)
{
    if (std::system("gpg --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gpg is not installed";
    ASSERT_NO_FATAL_FAILURE(writeWeb("web", kWebTime + 3600));
    const Bytes ring = readFile(dir + "/web.pkr");
    ASSERT_FALSE(recordedClocks(ring).empty());
    const Bytes without = withoutRingClock(ring);
    ASSERT_TRUE(recordedClocks(without).empty());
    qeltest::writeFile(dir + "/without.pkr", std::string(without.begin(), without.end()));
    struct Read {
        std::string packets, listed, imported;
    };
    const auto read = [&](const std::string &name) {
        Read r;
        const std::string home = dir + "/gnupg-" + name;
        std::filesystem::create_directory(home);
        std::filesystem::permissions(home, std::filesystem::perms::owner_all);
        const std::string gpg = "gpg --homedir " + home + " --batch --no-tty --no-auto-check-trustdb ";
        const std::string file = dir + "/" + name + ".pkr";
        int status = 0;
        r.packets = gpgOutput(gpg + "--list-packets " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << name << ":\n" << r.packets;
        r.listed = keyRecords(gpgOutput(gpg + "--no-default-keyring --keyring " + file +
                                            " --with-colons --fixed-list-mode --list-keys 2>/dev/null",
                                        &status));
        EXPECT_EQ(status, 0) << name << ":\n" << r.listed;
        const std::string imported = gpgOutput(gpg + "--import " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << name << ":\n" << imported;
        r.imported = keyRecords(gpgOutput(gpg + "--with-colons --fixed-list-mode --check-sigs 2>/dev/null", &status));
        EXPECT_EQ(status, 0) << name << ":\n" << r.imported;
        static_cast<void>(std::system(("gpgconf --homedir " + home + " --kill all >/dev/null 2>&1").c_str()));
        return r;
    };
    const Read recorded = read("web"), plain = read("without");
    // The trust packets stand where they stood; the offsets after the
    // first key's trust packet move by the octets the clock takes.
    const auto trustPackets = [](const std::string &listing) {
        std::size_t n = 0;
        for (std::size_t at = listing.find(":trust packet:"); at != std::string::npos;
             at = listing.find(":trust packet:", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(trustPackets(recorded.packets), trustPackets(plain.packets));
    EXPECT_GT(trustPackets(recorded.packets), liveKeys(openOwned(ring)).size());
    EXPECT_EQ(recorded.listed, plain.listed);
    EXPECT_NE(recorded.listed.find("Yuri <yuri@example.org>"), std::string::npos) << recorded.listed;
    EXPECT_EQ(recorded.imported, plain.imported);
    std::size_t keys = 0, bad = 0;
    std::istringstream lines(recorded.imported);
    for (std::string line; std::getline(lines, line);) {
        keys += line.rfind("pub:", 0) == 0;
        bad += line.rfind("sig:-", 0) == 0 || line.rfind("rev:-", 0) == 0;
    }
    EXPECT_EQ(keys, liveKeys(openOwned(ring)).size());
    EXPECT_EQ(bad, 0u);
}

} // namespace
