/*
 * Covers the seed file that carries pool bytes from one run to the next. Freeing a context saves
 * it, and SDK start-up loads it and at once rewrites it. Its folder comes from QELPATH, then
 * $HOME/.qel, then the current directory. Other file specs can be selected, and the same bytes can
 * go through IO objects. Each test runs in a temporary home with no system generator, so only the
 * file can seed the pool, and any start-up left open is cleaned up afterwards.
 */
#include "qelContextInternal.h"
#include "qelFileSpecInternal.h"
#include "qelIOInternal.h"
#include "qelMemoryInternal.h"
#include "qelRandomPoolInternal.h"
#include "qelRandomSeedFileInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each test gets a temporary home directory from HomeTest.
class SeedFileTest : public qeltest::HomeTest {
protected:
    SeedFileTest() : HomeTest("qelseedfile_test") {}
    void SetUp() override
    {
        HomeTest::SetUp();
        // The seed file is expected here whenever the tests leave the location settings at their
        // defaults.
        seed_ = dir() + "/randseed.rnd";
    }
    void TearDown() override
    {
        // A loop is used because a test that stops early on a failed assertion can leave one or
        // more start-ups unmatched.
        while (qelSDKIsInitialized())
            static_cast<void>(qelSDKCleanup());
    }
    // In a void helper, ASSERT returns only from the helper, so a failed start-up does not stop
    // the test itself.
    static void start() { ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), 0); }
    // A context freed saves the seed file; returns the save status.
    static QELStatus contextRoundTrip()
    {
        QELContext *ctx = nullptr;
        EXPECT_EQ(qelContextNew(QELSDKVersion, &ctx), 0);
        return qelContextFree(ctx);
    }
    static std::string read(const std::string &path) { return qeltest::readFile(path); }
    static void write(const std::string &path, const std::string &bytes) { qeltest::writeFile(path, bytes); }

    std::string seed_;
    // What the seed file alone brings to the pool: no system generator.
    qeltest::NoSystemGenerator noGenerator_;
};

// The file follows the whole cycle: none at first start, so the pool is unseeded. The first
// context free writes 512 owner-only bytes. The next start loads them, which seeds the pool, and
// rewrites the file. Each later free writes new bytes, and clean-up clears the seeded state.
TEST_F(SeedFileTest, WrittenAtContextFreeAndReadAtNextStartUp)
{
    start();
    EXPECT_FALSE(fs::exists(seed_)); // missing at start-up: nothing loaded
    EXPECT_FALSE(qelRandomPoolIsSeeded());
    ASSERT_EQ(contextRoundTrip(), 0);
    ASSERT_TRUE(fs::exists(seed_));
    EXPECT_EQ(fs::file_size(seed_), 512u);
    EXPECT_EQ(fs::status(seed_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::string first = read(seed_);
    // The saved bytes must not be all zeros.
    EXPECT_NE(first, std::string(512, '\0'));
    ASSERT_EQ(qelSDKCleanup(), 0);

    start();
    // Loaded (and so seeding the pool), then overwritten with fresh bytes.
    EXPECT_TRUE(qelRandomPoolIsSeeded());
    std::string second = read(seed_);
    EXPECT_EQ(second.size(), 512u);
    EXPECT_NE(second, first);
    ASSERT_EQ(contextRoundTrip(), 0);
    EXPECT_NE(read(seed_), second);
    ASSERT_EQ(qelSDKCleanup(), 0);
    EXPECT_FALSE(qelRandomPoolIsSeeded());
}

// A 20-byte file is too short to seed the pool but is still rewritten as 512 bytes. Files of 512
// and 2000 bytes seed the pool and keep their size.
TEST_F(SeedFileTest, LoadedFilesOfSeveralSizes)
{
    struct Case {
        std::size_t size;
        bool seeds;
        std::size_t sizeAfter;
    };
    for (const Case &c : {Case{20, false, 512}, Case{512, true, 512}, Case{2000, true, 2000}}) {
        const std::string original(c.size, '\xAB');
        write(seed_, original);
        start();
        EXPECT_EQ(qelRandomPoolIsSeeded(), c.seeds) << c.size;
        std::string loaded = read(seed_);
        ASSERT_EQ(loaded.size(), c.sizeAfter) << c.size;
        // Every byte loaded is rewritten: no 16-byte stretch of the old
        // pattern is left.
        EXPECT_EQ(loaded.find(std::string(16, '\xAB')), std::string::npos) << c.size;

        if (c.size == 2000) {
            // Saving replaces only the first 512 bytes of a longer file.
            ASSERT_EQ(contextRoundTrip(), 0);
            std::string saved = read(seed_);
            ASSERT_EQ(saved.size(), 2000u);
            EXPECT_NE(saved.substr(0, 512), loaded.substr(0, 512));
            EXPECT_EQ(saved.substr(512), loaded.substr(512));
        }
        ASSERT_EQ(qelSDKCleanup(), 0);
        // The file is removed so the next case starts from only the file it writes.
        fs::remove(seed_);
    }
}

// Each step changes one environment variable and then checks where the save lands.
TEST_F(SeedFileTest, LocationFromTheEnvironment)
{
    // A trailing slash in QELPATH still gets its own "/".
    ::setenv("QELPATH", (dir() + "/").c_str(), 1);
    start();
    ASSERT_EQ(contextRoundTrip(), 0);
    EXPECT_TRUE(fs::exists(seed_));
    ASSERT_EQ(qelSDKCleanup(), 0);

    // Without QELPATH: $HOME/.qel/, made private when missing.
    ::unsetenv("QELPATH");
    start();
    ASSERT_EQ(contextRoundTrip(), 0);
    // A missing .qel folder is created as owner-only (rwx for the owner alone).
    EXPECT_EQ(fs::status(dir() + "/.qel").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::file_size(dir() + "/.qel/randseed.rnd"), 512u);
    ASSERT_EQ(qelSDKCleanup(), 0);
    // A folder that exists keeps its permissions.
    fs::remove_all(dir() + "/.qel");
    fs::create_directory(dir() + "/.qel");
    fs::permissions(dir() + "/.qel", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    start();
    ASSERT_EQ(contextRoundTrip(), 0);
    EXPECT_EQ(fs::status(dir() + "/.qel").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_EQ(qelSDKCleanup(), 0);
    // A folder that cannot be made: the save says so, but neither start-up
    // nor the application's context fails for it.
    ::setenv("HOME", (dir() + "/none/deeper").c_str(), 1);
    start();
    EXPECT_EQ(contextRoundTrip(), QELError_NoErr);
    EXPECT_EQ(qelRandomSeedFileSave(), QELError_CantOpenFile);
    ASSERT_EQ(qelSDKCleanup(), 0);
    ::setenv("HOME", dir().c_str(), 1);

    // Neither: the current directory.
    ::unsetenv("HOME");
    // The old directory is kept so it can be restored. The status is checked only after restoring
    // it, so a failed check cannot leave the process in the wrong directory.
    fs::path old = fs::current_path();
    fs::create_directory(dir() + "/cwd");
    fs::current_path(dir() + "/cwd");
    start();
    QELStatus status = contextRoundTrip();
    ASSERT_EQ(qelSDKCleanup(), 0);
    fs::current_path(old);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fs::file_size(dir() + "/cwd/randseed.rnd"), 512u);
    ::setenv("HOME", dir().c_str(), 1);
    ::setenv("QELPATH", dir().c_str(), 1);
}

// With the real sources configured, start-up alone fills the pool to its full 10240 bits, and the
// first context free creates both .qel and the seed file.
TEST_F(SeedFileTest, FreshAccountIsReadyAtStartUp)
{
    // No seed file and no folder: the system generator fills the pool at
    // start-up, and the first save makes both.
    qelRandomSourcesConfigure(nullptr);
    ::unsetenv("QELPATH");
    start();
    EXPECT_TRUE(qelRandomPoolIsSeeded());
    EXPECT_TRUE(qelRandomPoolHasMinimumEntropy());
    EXPECT_EQ(qelRandomPoolGetEntropy(), 10240);
    QELContext *ctx = nullptr;
    ASSERT_EQ(qelContextNew(QELSDKVersion, &ctx), 0);
    std::uint8_t bytes[32] = {};
    EXPECT_EQ(qelContextGetRandomBytes(ctx, bytes, sizeof bytes), 0);
    EXPECT_NE(std::string(bytes, bytes + 32), std::string(32, '\0'));
    EXPECT_EQ(qelContextFree(ctx), 0);
    EXPECT_EQ(fs::file_size(dir() + "/.qel/randseed.rnd"), 512u);
    ASSERT_EQ(qelSDKCleanup(), 0);
    ::setenv("QELPATH", dir().c_str(), 1);
}

// Selecting a 100-byte file loads it, which seeds the pool, and rewrites it as 512 bytes.
// Selecting the same spec again leaves the file byte-for-byte unchanged, and a null spec is
// refused with BadParams.
TEST_F(SeedFileTest, SelectingAnotherFileSavesAndLoads)
{
    start();
    QELFileSpec *other = nullptr;
    ASSERT_EQ(qelFileSpecNewFromPath(qelMemMgrGetGlobal(), (dir() + "/other.rnd").c_str(), &other),
              0);
    write(dir() + "/other.rnd", std::string(100, 'x'));
    ASSERT_EQ(qelRandomSeedFileSelect(other), 0);
    EXPECT_TRUE(qelRandomPoolIsSeeded());
    EXPECT_EQ(fs::file_size(dir() + "/other.rnd"), 512u);
    // Selecting the same file again changes nothing.
    std::string before = read(dir() + "/other.rnd");
    ASSERT_EQ(qelRandomSeedFileSelect(other), 0);
    EXPECT_EQ(read(dir() + "/other.rnd"), before);
    EXPECT_EQ(qelFileSpecFree(other), 0);
    EXPECT_EQ(qelRandomSeedFileSelect(nullptr), QELError_BadParams);
    ASSERT_EQ(qelSDKCleanup(), 0);
}

// A length of 0 writes the default 512 bytes, and 700 writes 700, so the stream totals 1212.
TEST_F(SeedFileTest, WriteAndFeedThroughIOObjects)
{
    start();
    QELMemoryMgr *mgr = qelMemMgrGetGlobal();
    QELIO *io = nullptr;
    ASSERT_EQ(qelMemoryIONew(mgr, &io), 0);
    std::uint32_t written = 0;
    ASSERT_EQ(qelRandomWriteToIO(io, nullptr, 0, &written), 0);
    EXPECT_EQ(written, 512u);
    ASSERT_EQ(qelRandomWriteToIO(io, nullptr, 700, &written), 0);
    EXPECT_EQ(written, 700u);
    std::int64_t size = 0;
    ASSERT_EQ(qelIOGetSize(io, &size), 0);
    EXPECT_EQ(size, 1212);

    ASSERT_EQ(qelIOSetPos(io, 100), 0);
    QELRandomContext global{};
    qelRandomContextInitGlobal(&global);
    // Feeding reads from the current position and puts it back afterwards, so the position is 100
    // again.
    EXPECT_EQ(qelRandomFeedFromIO(io, &global), 0);
    std::int64_t pos = 0;
    ASSERT_EQ(qelIOGetPos(io, &pos), 0);
    EXPECT_EQ(pos, 100);
    EXPECT_EQ(qelIOFree(io), 0);

    // A write error stops the writing.
    char small[100];
    // A 100-byte buffer cannot hold 512 bytes, so the write fails as full and reports 0 bytes
    // written.
    ASSERT_EQ(qelMemoryIONewOverBuffer(mgr, small, sizeof(small), &io), 0);
    EXPECT_EQ(qelRandomWriteToIO(io, nullptr, 0, &written), QELError_MemoryIOFull);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(qelIOFree(io), 0);
    EXPECT_EQ(qelRandomWriteToIO(nullptr, nullptr, 0, &written), QELError_BadParams);
    ASSERT_EQ(qelSDKCleanup(), 0);
}

} // namespace
