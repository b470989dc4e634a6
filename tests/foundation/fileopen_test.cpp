/*
 * Tests opening files through QELFileSpec. It covers flag-word opens, permission classes under the
 * umask, record locks observed from forked children, the FOpen and I/O-object openers, file
 * objects and read modules made from specs, exclusive creation that refuses existing names and
 * links, staging and backup names, size queries and temporary files. The fixture stores the test
 * directory in a global so that child-process functions can reach it, and sets umask 022 for each
 * test, restoring the old value afterwards. Every spec made through spec() is recorded in specs_
 * and freed at teardown; specs returned through out-parameters are pushed there by the test. Child
 * helpers report their results as small integers through qeltest::runInChild.
 */
#include "qelContextInternal.h"
#include "qelFileObjectInternal.h"
#include "qelFileOpenInternal.h"
#include "qelFileReadModuleInternal.h"
#include "qelFileSpecInternal.h"
#include "qelIOInternal.h"
#include "qelMemoryInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Global because the child functions are plain function pointers with no access to the fixture.
std::string g_dir; // per-test temporary directory, also used by forked children

class FileOpenTest : public qeltest::SDKHomeTest {
protected:
    FileOpenTest() : SDKHomeTest("qelfileopen_test") {}
    void SetUp() override
    {
        SDKHomeTest::SetUp();
        g_dir = dir();
        mgr_ = qelContextGetMemoryMgr(context_);
        // A fixed umask makes the permission expectations hold; the previous mask is kept for
        // TearDown.
        oldMask_ = ::umask(022);
    }
    void TearDown() override
    {
        ::umask(oldMask_);
        // Frees every recorded spec, ignoring the status, before the base teardown runs.
        for (QELFileSpec *s : specs_)
            static_cast<void>(qelFileSpecFree(s));
        SDKHomeTest::TearDown();
    }
    // A failed creation is reported through EXPECT, but the possibly null spec is still recorded
    // and returned.
    QELFileSpec *spec(const std::string &path)
    {
        QELFileSpec *s = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(mgr_, path.c_str(), &s), 0);
        specs_.push_back(s);
        return s;
    }
    static std::string read(const std::string &path) { return qeltest::readFile(path); }
    // Masking with perms::all keeps only the read, write and execute bits, so comparisons ignore
    // special bits.
    static fs::perms perms(const std::string &path)
    {
        return fs::status(path).permissions() & fs::perms::all;
    }

    QELMemoryMgr *mgr_ = nullptr;
    std::vector<QELFileSpec *> specs_;
    mode_t oldMask_ = 0;
};

// Each valid flag combination against an existing 5-byte file and a missing one.
TEST_F(FileOpenTest, OpenFlagsTable)
{
    // Per flag word: the access mode and append bit fcntl should report, whether an existing
    // 5-byte file ends up empty, and whether a missing file gets created.
    struct Case {
        std::uint16_t flags;
        int accessMode;
        bool append;
        bool truncates;
        bool creates;
    };
    // The extra bits 0x20 and 0x1C0 ride along with 1 and 26 and leave the outcome unchanged.
    const Case cases[] = {
        {1, O_RDONLY, false, false, false},      {1 | 0x20, O_RDONLY, false, false, false},
        {3, O_RDWR, false, false, false},        {22, O_WRONLY, true, false, true},
        {23, O_RDWR, true, false, true},         {26, O_WRONLY, false, true, true},
        {27, O_RDWR, false, true, true},         {26 | 0x1C0, O_WRONLY, false, true, true},
    };
    for (const Case &c : cases) {
        std::string existing = g_dir + "/existing";
        // The 5-byte file is rewritten on every pass because the truncating cases leave it empty.
        std::ofstream(existing) << "01234";
        std::FILE *f = nullptr;
        ASSERT_EQ(qelFileSpecOpenFile(spec(existing), c.flags, 0, &f), 0) << c.flags;
        // The flags are read from the descriptor itself, so the check reflects how the file was
        // really opened.
        int fl = ::fcntl(::fileno(f), F_GETFL);
        EXPECT_EQ(fl & O_ACCMODE, c.accessMode) << c.flags;
        EXPECT_EQ((fl & O_APPEND) != 0, c.append) << c.flags;
        EXPECT_EQ(qelFileClose(f), 0);
        EXPECT_EQ(fs::file_size(existing), c.truncates ? 0u : 5u) << c.flags;

        std::string missing = g_dir + "/missing";
        fs::remove(missing);
        // Non-creating flags on a missing file give FileNotFound and leave no file behind; f is
        // closed only if an open succeeded.
        QELStatus status = qelFileSpecOpenFile(spec(missing), c.flags, 0, &f);
        EXPECT_EQ(status, c.creates ? 0 : QELError_FileNotFound) << c.flags;
        EXPECT_EQ(fs::exists(missing), c.creates) << c.flags;
        if (f != nullptr)
            static_cast<void>(qelFileClose(f));
    }
    // Rejected flag words give BadParams. f starts as a non-null sentinel so the test can see it
    // cleared to null.
    for (std::uint16_t bad : {0, 2, 4, 16, 18, 24, 1 | 0x800, 26 | 0x8000}) {
        std::FILE *f = reinterpret_cast<std::FILE *>(1);
        EXPECT_EQ(qelFileSpecOpenFile(spec(g_dir + "/existing"), bad, 0, &f), QELError_BadParams)
            << bad;
        EXPECT_EQ(f, nullptr);
    }
    std::FILE *f = nullptr;
    // File classes 13 and -1 lie outside the 0..12 that PermissionClasses uses, and are rejected.
    EXPECT_EQ(qelFileSpecOpenFile(spec(g_dir + "/x"), 26, 13, &f), QELError_BadParams);
    EXPECT_EQ(qelFileSpecOpenFile(spec(g_dir + "/x"), 26, -1, &f), QELError_BadParams);
    EXPECT_EQ(qelFileSpecOpenFile(nullptr, 1, 0, &f), QELError_BadParams);
}

// Created files keep the process umask: class 0 is never world-writable
// under the usual umask, and classes 1-12 are owner-only whatever it is.
TEST_F(FileOpenTest, PermissionClasses)
{
    struct Case {
        mode_t umask;
        int fileClass;
        fs::perms expected;
    };
    using P = fs::perms;
    const Case cases[] = {
        {022, 0, P::owner_read | P::owner_write | P::group_read | P::others_read},
        {022, 5, P::owner_read | P::owner_write},
        {0, 5, P::owner_read | P::owner_write},
        {0, 2, P::owner_read | P::owner_write},
        {077, 0, P::owner_read | P::owner_write},
    };
    // Each case gets its own path, so the exclusive creation starts with nothing at the name.
    int n = 0;
    for (const Case &c : cases) {
        ::umask(c.umask);
        std::string path = g_dir + "/perm" + std::to_string(n++);
        std::FILE *f = nullptr;
        // Flags 26 create the file, as the flag table shows, so the permissions come from class
        // and umask: under 022, class 0 gives 0644, and class 5 gives 0600 even with umask 0.
        ASSERT_EQ(qelFileSpecOpenFile(spec(path), 26, c.fileClass, &f), 0);
        static_cast<void>(qelFileClose(f));
        EXPECT_EQ(perms(path), c.expected) << path;
        std::string excl = path + ".x";
        // Exclusive creation applies the same permissions, and a second attempt at the same name
        // fails with CantOpenFile.
        ASSERT_EQ(qelFileSpecCreateExclusive(spec(excl), c.fileClass), 0);
        EXPECT_EQ(perms(excl), c.expected) << excl;
        EXPECT_EQ(qelFileSpecCreateExclusive(spec(excl), c.fileClass), QELError_CantOpenFile);
    }
    ::umask(022);
}

// Runs in a forked child: opens ring with flags 1 | 0x400 and class 2, using its own memory
// manager and spec. It returns 0 on success, 1 for FileLocked and 2 for any other failure.
int openLockedInChild()
{
    QELMemoryMgr *mgr = nullptr;
    static_cast<void>(qelMemMgrNewHeap(&mgr));
    QELFileSpec *s = nullptr;
    static_cast<void>(qelFileSpecNewFromPath(mgr, (g_dir + "/ring").c_str(), &s));
    std::FILE *f = nullptr;
    QELStatus status = qelFileSpecOpenFile(s, 1 | 0x400, 2, &f);
    if (f != nullptr)
        static_cast<void>(qelFileClose(f));
    static_cast<void>(qelFileSpecFree(s));
    static_cast<void>(qelMemMgrFree(mgr));
    return status == 0 ? 0 : status == QELError_FileLocked ? 1 : 2;
}

// The competing open runs in a child process. With the parent holding the write lock, the child
// gets 1; once the parent closes, the child succeeds.
TEST_F(FileOpenTest, RecordLocksAcrossProcesses)
{
    std::FILE *held = nullptr;
    // 0x41A: "wb" with a write lock.
    ASSERT_EQ(qelFileSpecOpenFile(spec(g_dir + "/ring"), 0x41A, 2, &held), 0);
    EXPECT_EQ(qeltest::runInChild(openLockedInChild, false), 1);
    EXPECT_EQ(qelFileClose(held), 0);
    EXPECT_EQ(qeltest::runInChild(openLockedInChild, false), 0);

    // Read locks are shared.
    ASSERT_EQ(qelFileSpecOpenFile(spec(g_dir + "/ring"), 0x401, 2, &held), 0);
    // A child's read-locked open succeeds while the parent holds a read lock.
    EXPECT_EQ(qeltest::runInChild(openLockedInChild, false), 0);
    EXPECT_EQ(qelFileClose(held), 0);
    EXPECT_EQ(qelFileLock(nullptr, 1), QELError_BadParams);

    // The I/O-object opener locks through bit 1 of its flags.
    QELIO *io = nullptr;
    // Flags 3 include the lock bit, so the child is refused for as long as io exists.
    ASSERT_EQ(qelFileSpecOpenIO(spec(g_dir + "/ring"), 3, &io), 0);
    EXPECT_EQ(qeltest::runInChild(openLockedInChild, false), 1);
    EXPECT_EQ(qelIOFree(io), 0);
}

// Builds its own directory under /tmp, holding a file with mode 0 and a folder with mode 0500.
// Returns 10 if setup fails, 11..15 for the first opener that did not report the expected error,
// or 0.
int deniedAsNobody()
{
    char tmpl[] = "/tmp/qelfileopen_nobody_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return 10;
    std::string dir = tmpl;
    std::string file = dir + "/secret";
    std::ofstream(file) << "s";
    ::chmod(file.c_str(), 0);
    std::string ro = dir + "/ro";
    ::mkdir(ro.c_str(), 0500);
    QELMemoryMgr *mgr = nullptr;
    static_cast<void>(qelMemMgrNewHeap(&mgr));
    QELFileSpec *s = nullptr;
    QELFileSpec *inRo = nullptr;
    static_cast<void>(qelFileSpecNewFromPath(mgr, file.c_str(), &s));
    static_cast<void>(qelFileSpecNewFromPath(mgr, (ro + "/new").c_str(), &inRo));
    int rc = 0;
    std::FILE *f = nullptr;
    QELIO *io = nullptr;
    // The else-if chain stops at the first mismatch, so the return code names it. In the read-only
    // folder, exclusive creation reports CantOpenFile while a creating open reports
    // FilePermissions.
    if (qelFileSpecOpenFile(s, 1, 0, &f) != QELError_FilePermissions)
        rc = 11;
    else if (qelFileSpecFOpen(s, "rb", &f) != QELError_FilePermissions)
        rc = 12;
    else if (qelFileSpecOpenIO(s, 0, &io) != QELError_FilePermissions)
        rc = 13;
    else if (qelFileSpecCreateExclusive(inRo, 0) != QELError_CantOpenFile)
        rc = 14;
    else if (qelFileSpecOpenFile(inRo, 26, 0, &f) != QELError_FilePermissions)
        rc = 15;
    static_cast<void>(qelFileSpecFree(s));
    static_cast<void>(qelFileSpecFree(inRo));
    static_cast<void>(qelMemMgrFree(mgr));
    // The child removes its own directory, since it is outside the fixture's.
    fs::remove_all(dir);
    return rc;
}

TEST_F(FileOpenTest, PermissionDeniedWhenUnprivileged)
{
    EXPECT_EQ(qeltest::runInChild(deniedAsNobody, true), 0);
}

TEST_F(FileOpenTest, FOpenAndOpenIO)
{
    std::string path = g_dir + "/data";
    std::ofstream(path) << "abcdef";
    std::FILE *f = nullptr;
    // A missing file gives FileNotFound, a null mode gives BadParams, and a folder opened for
    // writing gives FileOpFailed.
    EXPECT_EQ(qelFileSpecFOpen(spec(g_dir + "/none"), "rb", &f), QELError_FileNotFound);
    EXPECT_EQ(qelFileSpecFOpen(spec(path), nullptr, &f), QELError_BadParams);
    EXPECT_EQ(qelFileSpecFOpen(spec(g_dir), "wb", &f), QELError_FileOpFailed);

    QELIO *io = nullptr;
    // Flags 4 are rejected. Flags 0 open read-only, so a write fails with WriteFailed. Flags 1
    // allow writing without truncation, so "XY" at position 2 turns "abcdef" into "abXYef".
    EXPECT_EQ(qelFileSpecOpenIO(spec(path), 4, &io), QELError_BadParams);
    EXPECT_EQ(qelFileSpecOpenIO(spec(g_dir + "/none"), 1, &io), QELError_FileNotFound);
    ASSERT_EQ(qelFileSpecOpenIO(spec(path), 0, &io), 0);
    EXPECT_EQ(qelIOWrite(io, 1, "x"), QELError_WriteFailed);
    EXPECT_EQ(qelIOFree(io), 0);
    ASSERT_EQ(qelFileSpecOpenIO(spec(path), 1, &io), 0);
    ASSERT_EQ(qelIOSetPos(io, 2), 0);
    EXPECT_EQ(qelIOWrite(io, 2, "XY"), 0);
    EXPECT_EQ(qelIOFree(io), 0);
    EXPECT_EQ(read(path), "abXYef");
}

TEST_F(FileOpenTest, FileObjectsFromSpecs)
{
    std::string path = g_dir + "/obj";
    std::ofstream(path) << "keep me";
    QELStatus status = 1;
    // Read-write objects do not exist; the file is not touched.
    for (std::uint16_t flags : {3, 23, 27}) {
        // status is preset to 1 so the test sees it overwritten.
        EXPECT_EQ(qelFileSpecOpenFileObj(context_, spec(path), flags, 0, &status), nullptr);
        EXPECT_EQ(status, QELError_BadParams) << flags;
    }
    EXPECT_EQ(read(path), "keep me");

    // Flags 1 give a read object that returns all 7 bytes.
    QELFileObject *r = qelFileSpecOpenFileObj(context_, spec(path), 1, 0, &status);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(status, 0);
    char buf[8] = {};
    EXPECT_EQ(r->read(buf, 7, r), 7u);
    EXPECT_EQ(r->close(r), 0);

    // Flags 26 truncate, so after the write the file holds only "new".
    QELFileObject *w = qelFileSpecOpenFileObj(context_, spec(path), 26, 6, &status);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->write("new", 3, w), 3u);
    EXPECT_EQ(w->close(w), 0);
    EXPECT_EQ(read(path), "new");

    EXPECT_EQ(qelFileSpecOpenFileObj(context_, spec(g_dir + "/none"), 1, 0, &status), nullptr);
    EXPECT_EQ(status, QELError_FileNotFound);

    std::int32_t word = 5;
    // word is preset to 5 to show the call sets it to 0. The module's total matches the 3 bytes
    // now in the file.
    QELFileReadModule *m = qelFileSpecOpenReadModule(context_, spec(path), 1, &status, &word);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(m->name, "File Read Module");
    EXPECT_EQ(m->total, 3u);
    EXPECT_EQ(m->close, 1);
    EXPECT_EQ(qelFileReadDestroy(m), 0);
    EXPECT_EQ(qelFileSpecOpenReadModule(context_, spec(g_dir + "/none"), 1, &status, &word), nullptr);
    EXPECT_EQ(status, QELError_FileNotFound);
}

// New files are made, never reused: an existing file, or a link (dangling
// or not) at the name, refuses the open and is left as it was.
TEST_F(FileOpenTest, NewFilesAreMadeNeverOpenedThroughALink)
{
    const std::string made = g_dir + "/made";
    QELStatus status = 1;
    // The file is made through the EncodeOutput class and ends up owner-only under the fixture's
    // umask 022.
    QELFileObject *w = qelFileSpecCreateFileObj(context_, spec(made), QELFileClass_EncodeOutput, &status);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(w->write("new", 3, w), 3u);
    EXPECT_EQ(w->close(w), 0);
    EXPECT_EQ(read(made), "new");
    EXPECT_EQ(perms(made), fs::perms::owner_read | fs::perms::owner_write);

    // Three names that must all be refused: an existing file, a link to a target that does not
    // exist, and a link to the existing file.
    fs::create_symlink(g_dir + "/elsewhere", g_dir + "/dangling");
    fs::create_symlink(made, g_dir + "/tomade");
    for (const char *name : {"/made", "/dangling", "/tomade"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qelFileSpecCreateFileObj(context_, spec(g_dir + name), 0, &status), nullptr);
        EXPECT_NE(status, 0);
    }
    // The refusals changed nothing: made keeps its content, nothing was created through the
    // dangling link, and the link itself remains.
    EXPECT_EQ(read(made), "new");
    EXPECT_FALSE(fs::exists(g_dir + "/elsewhere"));
    EXPECT_TRUE(fs::is_symlink(g_dir + "/dangling"));
}

// A staging file is a new hidden file in the target's folder under a fresh
// name each time, with the target's permission bits.
TEST_F(FileOpenTest, StagingFilesAreNewEachTimeWithTheTargetsMode)
{
    const std::string target = g_dir + "/target.txt";
    std::ofstream(target) << "old";
    // The target is given mode 0644, unlike the owner-only mode EncodeOutput produced above, so
    // the check shows the staging file copies the target's mode.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        QELFileSpec *staging = nullptr;
        QELStatus status = 1;
        QELFileObject *w =
            qelFileSpecCreateStagingFileObj(context_, spec(target), QELFileClass_EncodeOutput, &staging, &status);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(status, 0);
        specs_.push_back(staging);
        EXPECT_EQ(w->close(w), 0);
        char *path = nullptr;
        ASSERT_EQ(qelFileSpecGetPath(staging, &path), 0);
        const fs::path made(path);
        EXPECT_EQ(qelMemFree(path), 0);
        EXPECT_EQ(made.parent_path(), fs::path(g_dir));
        // rfind with position 0 is a prefix test: the name must begin with a dot, the target's
        // name and another dot.
        EXPECT_EQ(made.filename().string().rfind(".target.txt.", 0), 0u) << made;
        EXPECT_EQ(perms(made.string()), perms(target));
        names.push_back(made.string());
    }
    // Three distinct names in the set show each call picked a new one.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(read(target), "old");
    // A name past the longest a folder holds is cut, not refused.
    const std::string longTarget = g_dir + "/" + std::string(255, 'n');
    std::ofstream(longTarget) << "old";
    QELFileSpec *staging = nullptr;
    QELStatus status = 1;
    QELFileObject *w = qelFileSpecCreateStagingFileObj(context_, spec(longTarget), 0, &staging, &status);
    ASSERT_NE(w, nullptr);
    specs_.push_back(staging);
    EXPECT_EQ(w->close(w), 0);
}

// A backup is a second name of the file itself, named as a staging file
// is; a file that is no longer the one asked for gets none, and nothing is
// left; a file system that gives no second name answers 0 without one.
TEST_F(FileOpenTest, BackupsAreSecondNamesOfTheFileAskedFor)
{
    const std::string target = g_dir + "/kept.txt";
    std::ofstream(target) << "old";
    // The device and inode recorded here are the identity the backup calls check the file at the
    // name against.
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    const auto device = static_cast<std::uint64_t>(st.st_dev), inode = static_cast<std::uint64_t>(st.st_ino);
    // Lists the directory's names, used to show that failed calls leave nothing behind.
    const auto names = [] {
        std::set<std::string> all;
        for (const auto &entry : fs::directory_iterator(g_dir))
            all.insert(entry.path().filename().string());
        return all;
    };
    QELFileSpec *backup = nullptr;
    // The backup is a hard link: qelFileIsAt finds the same device and inode at the new name, and
    // the link count is 2.
    ASSERT_EQ(qelFileSpecLinkBackup(spec(target), device, inode, &backup), 0);
    ASSERT_NE(backup, nullptr);
    specs_.push_back(backup);
    char *path = nullptr;
    ASSERT_EQ(qelFileSpecGetPath(backup, &path), 0);
    const std::string made(path);
    EXPECT_EQ(qelMemFree(path), 0);
    EXPECT_EQ(fs::path(made).filename().string().rfind(".kept.txt.", 0), 0u) << made;
    EXPECT_TRUE(qelFileIsAt(made.c_str(), device, inode));
    EXPECT_EQ(fs::hard_link_count(target), 2u);
    // Removing the backup leaves only kept.txt before the next case.
    ASSERT_TRUE(fs::remove(made));
    const std::set<std::string> before = {"kept.txt", "moved.txt"};
    // Another file at the name (the old one kept elsewhere, so that its
    // inode number is not given to the new one).
    fs::rename(target, g_dir + "/moved.txt");
    std::ofstream(target) << "new";
    QELFileSpec *none = nullptr;
    // The file now at the name has a different inode, so no link is made, none stays null and no
    // name is added.
    EXPECT_EQ(qelFileSpecLinkBackup(spec(target), device, inode, &none), QELError_FileOpFailed);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(names(), before);
    // No hard links.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    // The replacement link always fails with EPERM. The layer is reset right after the call so
    // later calls use the real link again.
    QELFileSyncLayer noLinks{};
    noLinks.link = [](const char *, const char *) {
        errno = EPERM;
        return -1;
    };
    qelFileSetSyncLayerForTesting(&noLinks);
    EXPECT_EQ(qelFileSpecLinkBackup(spec(target), static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino), &none),
              0);
    qelFileSetSyncLayerForTesting(nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(names(), before);
    // Without a second name the file itself moves to the backup name, its
    // own name left free; a folder at the name, or another file, is not
    // moved, and nothing is left.
    QELFileSpec *moved = nullptr;
    // MoveBackup is given the identity of the file now at the name, so the file itself is renamed
    // to a backup name: target disappears and the moved file holds "new".
    ASSERT_EQ(qelFileSpecMoveBackup(spec(target), static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino), &moved),
              0);
    ASSERT_NE(moved, nullptr);
    specs_.push_back(moved);
    ASSERT_EQ(qelFileSpecGetPath(moved, &path), 0);
    const std::string movedTo(path);
    EXPECT_EQ(qelMemFree(path), 0);
    EXPECT_EQ(fs::path(movedTo).filename().string().rfind(".kept.txt.", 0), 0u) << movedTo;
    EXPECT_FALSE(fs::exists(target));
    std::ifstream back(movedTo);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "new");
    fs::rename(movedTo, target);
    // The file is back at the name, but the identity passed belongs to the old file moved away
    // earlier, so the move is refused.
    EXPECT_EQ(qelFileSpecMoveBackup(spec(target), device, inode, &none), QELError_FileOpFailed);
    fs::remove(target);
    fs::create_directory(target);
    // Even with the folder's own device and inode, a folder at the name is not moved.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(qelFileSpecMoveBackup(spec(target), static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino), &none),
              QELError_FileOpFailed);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(names(), before);
    fs::remove(target);
}

TEST_F(FileOpenTest, GetSize)
{
    std::string path = g_dir + "/sized";
    std::ofstream(path) << "123456789";
    std::int64_t size = -1;
    EXPECT_EQ(qelFileSpecGetSize(spec(path), &size), 0);
    EXPECT_EQ(size, 9);
    // A folder reports success with size 0, and a missing path sets size to 0 as well as returning
    // CantOpenFile.
    EXPECT_EQ(qelFileSpecGetSize(spec(g_dir), &size), 0);
    EXPECT_EQ(size, 0);
    size = -1;
    EXPECT_EQ(qelFileSpecGetSize(spec(g_dir + "/none"), &size), QELError_CantOpenFile);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(qelFileSpecGetSize(spec(path), nullptr), QELError_BadParams);
}

TEST_F(FileOpenTest, TemporaryFiles)
{
    // Each case sets or unsets TMP, paired with the directory the name must start with. A trailing
    // slash adds no second slash, and an empty or unset TMP falls back to /tmp/.
    struct Case {
        bool set;
        std::string tmp;
        std::string expectedDir;
    };
    fs::create_directory(g_dir + "/sub");
    const Case cases[] = {
        {true, g_dir, g_dir + "/"},
        {true, g_dir + "/sub/", g_dir + "/sub/"},
        {false, "", "/tmp/"},
        {true, "", "/tmp/"},
    };
    std::vector<std::string> made;
    for (const Case &c : cases) {
        if (c.set)
            ::setenv("TMP", c.tmp.c_str(), 1);
        else
            ::unsetenv("TMP");
        QELFileSpec *s = nullptr;
        QELStatus status = 1;
        std::FILE *f = qelFileSpecCreateTemp(context_, &s, &status);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(status, 0);
        ASSERT_NE(s, nullptr);
        specs_.push_back(s);
        std::string path = static_cast<const char *>(s->data);
        made.push_back(path);
        // The name is the directory, then "ptmp", then six more characters, making the length the
        // directory's plus 10.
        EXPECT_EQ(path.substr(0, c.expectedDir.size() + 4), c.expectedDir + "ptmp");
        EXPECT_EQ(path.size(), c.expectedDir.size() + 10);
        EXPECT_EQ(perms(path), fs::perms::owner_read | fs::perms::owner_write);
        // Readable and writable.
        EXPECT_GE(std::fputs("temp", f), 0);
        // The C stream needs a repositioning call between the write and the read, so rewind also
        // brings the read back to "temp".
        std::rewind(f);
        char buf[5] = {};
        EXPECT_EQ(std::fread(buf, 1, 4, f), 4u);
        EXPECT_STREQ(buf, "temp");
        std::fclose(f);

        QELFileSpec *named = nullptr;
        // With a null base, the name also comes from TMP. The permission check shows a file was
        // really created, distinct from the one above.
        ASSERT_EQ(qelFileSpecNewTempName(mgr_, nullptr, &named), 0);
        specs_.push_back(named);
        std::string namedPath = static_cast<const char *>(named->data);
        made.push_back(namedPath);
        EXPECT_EQ(namedPath.substr(0, c.expectedDir.size() + 4), c.expectedDir + "ptmp");
        EXPECT_NE(namedPath, path);
        EXPECT_EQ(perms(namedPath), fs::perms::owner_read | fs::perms::owner_write);
    }
    // Removed because some cases put them under /tmp, outside the test directory.
    for (const std::string &p : made)
        fs::remove(p);

    ::setenv("TMP", (g_dir + "/no/such/dir").c_str(), 1);
    // With TMP pointing at a folder that does not exist, CreateTemp returns null with CantOpenFile
    // and clears s from its sentinel, while NewTempName fails with FileOpFailed.
    QELFileSpec *s = reinterpret_cast<QELFileSpec *>(1);
    QELStatus status = 0;
    EXPECT_EQ(qelFileSpecCreateTemp(context_, &s, &status), nullptr);
    EXPECT_EQ(status, QELError_CantOpenFile);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(qelFileSpecNewTempName(mgr_, nullptr, &s), QELError_FileOpFailed);
    QELFileSpec fake{};
    // A zero-initialised spec given as the base is rejected.
    EXPECT_EQ(qelFileSpecNewTempName(mgr_, &fake, &s), QELError_BadParams);
    ::setenv("TMP", g_dir.c_str(), 1);
}

} // namespace
