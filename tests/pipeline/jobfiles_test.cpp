// A decode job's files at the edges: an output path that is a symbolic link
// is written through to its target, beside the target, and the link stays a
// link; a file replaced is written under a name no one planted anything at
// and keeps its permissions and owner; an input that is a pipe is read whole
// while a periodic signal, caught without SA_RESTART, keeps interrupting the
// reads.
#include "qelCipherTestUtil.h"
#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelFileSpecInternal.h"
#include "qelMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ciphertest::Bytes;
namespace fs = std::filesystem;

const auto *const gEnv = qeltest::addHomeEnvironment("qeljobfiles", qeltest::HomeEnvironment::SDK::Up);

class JobFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qelContextNew(QELSDKVersion, &ctx), QELError_NoErr);
        plain_ = ciphertest::pattern(300000, 5);
        void *buffer = nullptr;
        std::uint64_t size = 0;
        ASSERT_EQ(qelEncode(ctx, qelOptionInputBuffer(ctx, plain_.data(), plain_.size()),
                            qelOptionConventionalEncrypt(ctx, qelOptionPassphrase(ctx, "pw"), qelOptionLastOption(ctx)),
                            qelOptionCompress(ctx, 0), qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 22, &size),
                            qelOptionLastOption(ctx)),
                  0);
        message_.assign(static_cast<const char *>(buffer), size);
        EXPECT_EQ(qelMemFree(buffer), 0);
    }
    void TearDown() override { EXPECT_EQ(qelContextFree(ctx), QELError_NoErr); }

    QELFileSpec *spec(const std::string &path)
    {
        QELFileSpec *s = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), path.c_str(), &s), 0);
        return s;
    }

    // Decodes `message` into the output path; the status.
    QELStatus decodeTo(const Bytes &message, const std::string &path)
    {
        QELFileSpec *out = spec(path);
        const QELStatus s = qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                                      qelOptionPassphrase(ctx, "pw"), qelOptionOutputFile(ctx, out),
                                      qelOptionLastOption(ctx));
        EXPECT_EQ(qelFileSpecFree(out), 0);
        return s;
    }

    static std::set<std::string> names(const fs::path &dir)
    {
        std::set<std::string> all;
        for (const auto &entry : fs::recursive_directory_iterator(dir))
            all.insert(entry.path().lexically_relative(dir).string()); // links as links
        return all;
    }

    QELContext *ctx = nullptr;
    Bytes plain_;
    Bytes message_;
};

// A link, a link to a link, and a link into another folder: the content goes
// to the file at the end of the chain, made anew in that file's folder and
// renamed over it; every link stays as it was; a failed run leaves the
// target's old content. A link that leads nowhere is refused, and nothing
// is made where it points.
TEST_F(JobFilesTest, OutputThroughSymbolicLinksReachesTheTarget)
{
    qeltest::TempDir temp("qeljobfiles");
    const fs::path dir = temp.path();
    fs::create_directory(dir / "sub");
    qeltest::writeFile((dir / "sub" / "target.out").string(), "old contents\n");
    fs::create_symlink("sub/target.out", dir / "link");
    fs::create_symlink(dir / "link", dir / "link2");
    const std::set<std::string> before = names(dir);
    Bytes damaged = message_;
    damaged.back() ^= 1;
    for (const char *name : {"link", "link2"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(decodeTo(damaged, (dir / name).string()), 0);
        EXPECT_EQ(qeltest::readFile((dir / "sub" / "target.out").string()), "old contents\n");
        EXPECT_EQ(names(dir), before);
        ASSERT_EQ(decodeTo(message_, (dir / name).string()), 0);
        EXPECT_TRUE(qeltest::readFile((dir / "sub" / "target.out").string()) == plain_);
        EXPECT_TRUE(fs::is_symlink(dir / "link"));
        EXPECT_EQ(fs::read_symlink(dir / "link"), "sub/target.out");
        EXPECT_TRUE(fs::is_symlink(dir / "link2"));
        EXPECT_EQ(fs::read_symlink(dir / "link2"), dir / "link");
        EXPECT_EQ(names(dir), before);
        qeltest::writeFile((dir / "sub" / "target.out").string(), "old contents\n");
    }
    fs::create_symlink("missing.out", dir / "dangling");
    EXPECT_EQ(decodeTo(message_, (dir / "dangling").string()), QELError_FileNotFound);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "missing.out"));
}

// Everyone who may write a folder can put links in it. Dangling links at
// every name a numbered or fixed staging name could take lead into another
// folder: replacing out.txt writes nothing through any of them, leaves each
// as it was, and out.txt comes back a plain file with the new content.
TEST_F(JobFilesTest, ReplacingAFileWritesThroughNoPlantedLink)
{
    qeltest::TempDir temp("qeljobfiles");
    const fs::path dir = temp.path();
    fs::create_directory(dir / "elsewhere");
    fs::create_directory(dir / "work");
    const fs::path out = dir / "work" / "out.txt";
    std::vector<std::string> planted;
    for (int n = 1; n <= 50; ++n)
        planted.push_back("out" + std::to_string(n) + ".txt");
    for (const char *name : {"out.txt.tmp", ".out.txt.tmp", "out.txt~", "out.txt.new", "out.tmp", "out.txt.1",
                             ".out.txt", "#out.txt#", "out.txt.bak", "out.txt.part"})
        planted.emplace_back(name);
    for (std::size_t i = 0; i < planted.size(); ++i)
        fs::create_symlink(dir / "elsewhere" / ("stolen" + std::to_string(i)), dir / "work" / planted[i]);
    for (const bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "failed run" : "run");
        qeltest::writeFile(out.string(), "old contents\n");
        const std::set<std::string> before = names(dir);
        Bytes message = message_;
        if (damaged)
            message.back() ^= 1;
        EXPECT_EQ(decodeTo(message, out.string()) == 0, !damaged);
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        EXPECT_EQ(names(dir), before);
        for (std::size_t i = 0; i < planted.size(); ++i)
            EXPECT_EQ(fs::read_symlink(dir / "work" / planted[i]), dir / "elsewhere" / ("stolen" + std::to_string(i)));
        EXPECT_FALSE(fs::is_symlink(out));
        EXPECT_TRUE(qeltest::readFile(out.string()) == (damaged ? Bytes("old contents\n") : plain_));
    }
}

// A file replaced, by its own name or through a link, keeps its permission
// bits (not the owner-only bits of a new file), and a failed run leaves it as
// it was; run as root, it keeps its owner and group too.
TEST_F(JobFilesTest, AReplacedFileKeepsItsModeAndOwner)
{
    qeltest::TempDir temp("qeljobfiles");
    const fs::path dir = temp.path();
    const fs::path target = dir / "target.out";
    fs::create_symlink("target.out", dir / "link");
    const bool root = ::geteuid() == 0;
    for (const mode_t mode : {0644, 0640, 0664, 0600, 0604}) {
        for (const char *name : {"target.out", "link"}) {
            SCOPED_TRACE(std::to_string(mode) + " " + name);
            qeltest::writeFile(target.string(), "old contents\n");
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            if (root) {
                ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
            }
            struct stat old {};
            ASSERT_EQ(::stat(target.c_str(), &old), 0);
            Bytes damaged = message_;
            damaged.back() ^= 1;
            EXPECT_NE(decodeTo(damaged, (dir / name).string()), 0);
            struct stat after {};
            ASSERT_EQ(::stat(target.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, old.st_ino);
            EXPECT_EQ(qeltest::readFile(target.string()), "old contents\n");
            ASSERT_EQ(decodeTo(message_, (dir / name).string()), 0);
            ASSERT_EQ(::stat(target.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, mode);
            EXPECT_EQ(after.st_uid, old.st_uid);
            EXPECT_EQ(after.st_gid, old.st_gid);
            EXPECT_TRUE(qeltest::readFile(target.string()) == plain_);
            EXPECT_TRUE(fs::is_symlink(dir / "link"));
            EXPECT_EQ(names(dir), (std::set<std::string>{"link", "target.out"}));
        }
    }
}

// A new output file is made afresh: it never existed before the run, so a
// failed run removes it, and it has the owner-only bits of a new file.
TEST_F(JobFilesTest, ANewOutputFileIsPrivateAndGoneAfterAFailure)
{
    qeltest::TempDir temp("qeljobfiles");
    const fs::path out = fs::path(temp.path()) / "new.out";
    Bytes damaged = message_;
    damaged.back() ^= 1;
    EXPECT_NE(decodeTo(damaged, out.string()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    ASSERT_EQ(decodeTo(message_, out.string()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(qeltest::readFile(out.string()) == plain_);
}

std::atomic<int> gAlarms{0};
void onAlarm(int) { gAlarms.fetch_add(1, std::memory_order_relaxed); }

// A timer's signal, caught by a handler installed without SA_RESTART,
// interrupts the job's blocking reads of a pipe that a slow writer fills: the
// job reads on and the whole content comes out.
TEST_F(JobFilesTest, PipeInputReadsWholeUnderAPeriodicSignal)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(fds[0]);
        // Small pieces with pauses between: the reader waits in read(2) often.
        for (std::size_t at = 0; at < message_.size();) {
            const ssize_t n = ::write(fds[1], message_.data() + at, std::min<std::size_t>(4096, message_.size() - at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(1);
            at += static_cast<std::size_t>(n);
            ::usleep(500);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    struct sigaction action {}, previous {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: an interrupted call fails with EINTR
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    gAlarms = 0;
    itimerval timer{{0, 200}, {0, 200}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    QELFileSpec *in = spec("/dev/fd/" + std::to_string(fds[0]));
    void *buffer = nullptr;
    std::uint64_t size = 0;
    const QELStatus status =
        qelDecode(ctx, qelOptionInputFile(ctx, in), qelOptionPassphrase(ctx, "pw"),
                  qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 22, &size), qelOptionLastOption(ctx));

    itimerval off{};
    EXPECT_EQ(::setitimer(ITIMER_REAL, &off, nullptr), 0);
    EXPECT_EQ(::sigaction(SIGALRM, &previous, nullptr), 0);
    EXPECT_EQ(qelFileSpecFree(in), 0);
    ::close(fds[0]);
    int wstatus = 0;
    EXPECT_EQ(::waitpid(writer, &wstatus, 0), writer);
    EXPECT_GT(gAlarms.load(), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Bytes(static_cast<const char *>(buffer), buffer != nullptr ? size : 0) == plain_);
    if (buffer != nullptr) {
        EXPECT_EQ(qelMemFree(buffer), 0);
    }
}

} // namespace
