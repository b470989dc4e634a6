// The built program end to end: with standard input piped and no
// controlling terminal, and under a pseudo-terminal for the no-echo
// passphrase, the line editing and the overwrite dialogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zavArchiveWriter.h"
#include "qelTestEnv.h"

using namespace zavtest;
namespace fs = std::filesystem;

namespace {

// Runs the built program as a child with a private home and working directory, and checks its exit
// status, standard output, standard error and the files it leaves. The child runs either on pipes
// in a new session with no controlling terminal, or on a pseudo-terminal that is its controlling
// terminal. runPiped writes the input from a thread while polling both outputs; PtySession waits
// for each prompt and for raw mode before typing. The ReaderProgram fixture gives each test a
// temporary root holding home, out and an archive of a directory and two files. kUsage is the
// exact text usage errors print.
constexpr char kUsage[] =
    "Usage: zavreader [--version] [--overwrite] [--passphrase \"passphrase\"]\n"
    " [--no-gui] [<archive_file> [output_dir]]\n";

struct RunResult {
    // -1 until the child is reaped; a child ended by a signal is given 1000 plus the signal
    // number.
    int exitStatus = -1;
    std::string out;
    std::string err;
};

std::vector<std::string> childEnvironment(const std::string &home)
{
    // Only these variables reach the child: the temporary home under two names, a fixed PATH, and
    // LC_ALL=C so messages do not vary with locale.
    std::vector<std::string> env = {"QELPATH=" + home, "HOME=" + home, "PATH=/usr/bin:/bin", "LC_ALL=C"};
    // Sanitizer settings pass through so instrumented builds keep them.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = std::getenv(name))
            env.push_back(std::string(name) + "=" + v);
    return env;
}

[[noreturn]] void execReader(const std::vector<std::string> &args, const std::string &home, const std::string &cwd)
{
    // argv[0] is the program's path, which execve also runs.
    std::vector<std::string> argv = {QEL_ZAVREADER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> av;
    // data() gives the writable char pointers execve takes; the vectors live until execve replaces
    // the process.
    for (auto &a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(home);
    std::vector<char *> ev;
    for (auto &e : env)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    // A failed chdir or execve leaves with 127 through _exit, which skips atexit handlers and the
    // stdio buffers copied from the parent.
    if (::chdir(cwd.c_str()) != 0)
        ::_exit(127);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
}

// Standard input from a pipe, in a new session: no controlling terminal, so
// the reader falls back to standard input for every answer.
RunResult runPiped(const std::vector<std::string> &args, const std::string &input, const std::string &home,
                   const std::string &cwd, rlim_t fileSizeLimit = RLIM_INFINITY, bool interruptIgnored = false)
{
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Closing every original end matters: otherwise the child would hold the write end of its
        // own input and never see end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        // With SIGXFSZ ignored, a write past the size limit fails with an error instead of killing
        // the process.
        if (fileSizeLimit != RLIM_INFINITY) {
            struct rlimit limit {fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
        }
        // An ignored signal stays ignored across execve, which the interrupt test relies on.
        if (interruptIgnored)
            ::signal(SIGINT, SIG_IGN);
        execReader(args, home, cwd);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // A child that exits before reading all its input would otherwise kill the test with SIGPIPE
    // when the writer thread writes.
    std::signal(SIGPIPE, SIG_IGN);
    // Input is written on its own thread so stdout and stderr are drained at the same time; a
    // child blocked on a full output pipe then cannot deadlock the write.
    std::thread writer([&] {
        if (interruptIgnored) {
            // Interrupt while the passphrase is awaited.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(pid, SIGINT);
            // The short pause lets the signal arrive before the passphrase is written.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::size_t done = 0;
        // Partial writes continue where they stopped; a failed write gives up, and closing the
        // write end gives the child end of file.
        while (done < input.size()) {
            ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
    });
    RunResult result;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    // Reads until both streams reach end of file, or until 20 seconds pass with no data.
    while (open > 0) {
        if (::poll(fds, 2, 20000) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // End of file or a read error closes that stream, and a negative fd makes poll skip
            // it.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code for a normal exit, 1000 plus the signal otherwise, matching RunResult.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

// The program on a pseudo-terminal that is its controlling terminal.
class PtySession {
public:
    PtySession(const std::vector<std::string> &args, const std::string &home, const std::string &cwd)
    {
        struct winsize size {24, 200, 0, 0};
        // The child becomes a session leader with the pseudo-terminal as its controlling terminal
        // and standard streams; the parent keeps the master side.
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0)
            execReader(args, home, cwd);
    }
    ~PtySession()
    {
        // A child not yet reaped by finish is killed and reaped here, so no test leaves a process
        // behind.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }
    bool ok() const { return pid_ > 0 && master_ >= 0; }

    // Reads until the output holds the text and the line editor has put
    // the terminal in raw mode, so that nothing typed is flushed away.
    bool waitForPrompt(const std::string &text)
    {
        // Output is searched from consumed_, so a prompt seen earlier is not matched again.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pump(50);
            if (output_.find(text, consumed_) != std::string::npos) {
                struct termios t {};
                // Terminal settings are read through the master side; both flags clear counts as
                // raw mode.
                if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & (ECHO | ICANON)) == 0) {
                    // consumed_ moves past this prompt so the next wait needs new output.
                    consumed_ = output_.find(text, consumed_) + text.size();
                    return true;
                }
            }
        }
        return false;
    }
    void type(const std::string &keys)
    {
        // Keys go to the master as raw bytes, so control characters reach the program's line
        // editor as typed.
        ssize_t n = ::write(master_, keys.data(), keys.size());
        EXPECT_EQ(n, static_cast<ssize_t>(keys.size()));
    }
    int finish()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        // Polls for exit every 50 ms while draining output, so a child writing to a full terminal
        // cannot stall.
        while (std::chrono::steady_clock::now() < deadline) {
            pump(50);
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // One more drain picks up output written just before exit.
                pump(50);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
        }
        // -1 on timeout; the destructor then kills the child.
        return -1;
    }
    const std::string &output() const { return output_; }
    int master() const { return master_; }

private:
    void pump(int timeoutMs)
    {
        // Waits up to timeoutMs for the first data, then drains what is ready with zero timeout.
        struct pollfd fd {master_, POLLIN, 0};
        while (::poll(&fd, 1, timeoutMs) > 0) {
            char buffer[4096];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            // A read of 0 or an error, as when the child side is closed, ends the drain.
            if (n <= 0)
                return;
            output_.append(buffer, static_cast<std::size_t>(n));
            timeoutMs = 0;
        }
    }
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string output_;
    // Offset in output_ just past the last prompt found.
    std::size_t consumed_ = 0;
};

class ReaderProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tmp_.path();
        home_ = root_ + "/home";
        out_ = root_ + "/out";
        fs::create_directory(home_);
        fs::create_directory(out_);
        archive_ = root_ + "/a.zav";
        // Written with default options; the tests open it with the passphrase "test passphrase".
        ASSERT_TRUE(writeFileBytes(archive_, buildArchive(entries())));
    }
    static std::vector<ArchiveEntry> entries()
    {
        // The 70000-byte file is larger than the 30000-byte file size limit the full-disk test
        // sets.
        return {{"dir/", true, ""}, {"dir/one.txt", false, "first file\n"}, {"two.bin", false, std::string(70000, '\7')}};
    }
    void expectExtracted(const std::string &dir)
    {
        EXPECT_EQ(readFileBytes(dir + "/dir/one.txt"), "first file\n");
        EXPECT_EQ(readFileBytes(dir + "/two.bin"), std::string(70000, '\7'));
    }
    RunResult piped(const std::vector<std::string> &args, const std::string &input = "",
                    rlim_t limit = RLIM_INFINITY)
    {
        // Runs with the fixture's home, and root as the working directory.
        return runPiped(args, input, home_, root_, limit);
    }

    qeltest::TempDir tmp_{"zavreader-e2e"};
    std::string root_, home_, out_, archive_;
};

TEST_F(ReaderProgram, ExitStatusesAndMessages)
{
    const std::string pass = "test passphrase";
    writeFileBytes(root_ + "/notarchive", std::string(100, 'x'));
    // A payload of 3000 repeated bytes, so the archive opens but its contents fail.
    writeFileBytes(root_ + "/corrupt.zav", buildArchive(std::string(3000, '\x55')));
    // The second entry climbs out of the output directory with "..".
    writeFileBytes(root_ + "/climb.zav", buildArchive({{"ok.txt", false, "fine"}, {"../escape", false, "bad"}}));
    writeFileBytes(root_ + "/long.zav", buildArchive({{std::string(4090, 'l'), false, "x"}}));
    // Something of the user's that no rollback may touch.
    writeFileBytes(out_ + "/keep", "kept");
    writeFileBytes(root_ + "/short.zav", buildArchive({{"cut.bin", false, "abc", 100}}));
    struct Case {
        std::vector<std::string> args;
        int exitStatus;
        std::string err;
    };
    // Usage errors give 32 and the usage text; every other failure has its own status and message.
    // The only extracting run is last, so the check after the loop sees its files.
    const Case cases[] = {
        {{"--version", "a", "b", "c"}, 0, ""},
        {{"--passphrase"}, 32, kUsage},
        {{"--passphrase", "-x", archive_}, 32, kUsage},
        {{"-v"}, 32, kUsage},
        {{"--bogus"}, 32, kUsage},
        {{archive_, out_, "third"}, 32, kUsage},
        {{std::string(4096, 'a')}, 32, kUsage},
        {{archive_, root_ + "/missing"}, 32, "Error: Specified output directory does not exist.\n"},
        {{"--passphrase", pass, root_ + "/none.zav", out_}, 36, "Unable to open file " + root_ + "/none.zav\n"},
        {{"--passphrase", pass, root_ + "/notarchive", out_}, 32,
         "File " + root_ + "/notarchive is not a valid SDA or EA file\n"},
        {{"--passphrase", "wrong", archive_, out_}, 20, "Error: Bad passphrase.\n"},
        // An empty passphrase is the one given, and a wrong one.
        {{"--passphrase", "", archive_, out_}, 20, "Error: Bad passphrase.\n"},
        {{archive_, out_, "--pass", ""}, 20, "Error: Bad passphrase.\n"},
        {{"--passphrase", pass, root_ + "/corrupt.zav", out_}, 56, "Error decrypting file(s)\n"},
        {{"--passphrase", pass, root_ + "/short.zav", out_}, 56, "Error decrypting file(s)\n"},
        {{"--passphrase", pass, root_ + "/climb.zav", out_}, 37,
         "Error decoding file ../escape\nError decrypting file(s)\n"},
        {{"--passphrase", pass, root_ + "/long.zav", out_}, 34,
         "Error decoding file " + std::string(4090, 'l') + "\nError decrypting file(s)\n"},
        {{"--no-gui", "--pass", "x", "--passphrase", pass, archive_, out_}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args).substr(0, 200));
        const RunResult r = piped(c.args);
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        EXPECT_EQ(r.err, c.err);
        // After a failure nothing from the climbing archive may remain, neither ok.txt in out_ nor
        // the escaped file beside it.
        if (c.exitStatus != 0) {
            EXPECT_EQ(fs::exists(out_ + "/ok.txt"), false);
            EXPECT_FALSE(fs::exists(root_ + "/escape"));
        }
    }
    // The last case extracted; of its two passphrase options the later one is used.
    expectExtracted(out_);
}

TEST_F(ReaderProgram, VersionBanner)
{
    const RunResult r = piped({"--version"});
    EXPECT_EQ(r.exitStatus, 0);
    // A fixed first line, the version line and a blank line at the end, five lines in all.
    EXPECT_EQ(r.out.rfind("Quv Orlenta Server Archive Reader(TM)\n", 0), 0u);
    EXPECT_TRUE(r.out.ends_with("\nVersion : 9.0.0\n\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
    EXPECT_EQ(r.err, "");
}

TEST_F(ReaderProgram, PassphraseAndPathFromPipedInput)
{
    // No archive argument: the path is asked for, the output goes to the
    // working directory, and the passphrase takes three tries.
    const RunResult r = piped({}, archive_ + "\nwrong\nalso wrong\ntest passphrase\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The piped archive name shows after its prompt; each passphrase attempt shows only a newline
    // after its prompt.
    EXPECT_EQ(r.out, "Enter name of encrypted archive : " + archive_ + "\n" +
                         "\nArchive is QEL secured.  Enter the passphrase: " +
                         "\nBad passphrase.  Re-enter the passphrase: " +
                         "\nBad passphrase.  Re-enter the passphrase: \n");
    expectExtracted(root_);

    // Three wrong tries exhaust the attempts; the fourth line is never read and the run exits 20.
    const RunResult bad = piped({archive_, out_}, "a\nb\nc\nd\n");
    EXPECT_EQ(bad.exitStatus, 20);
    EXPECT_EQ(bad.out, "\nArchive is QEL secured.  Enter the passphrase: "
                       "\nBad passphrase.  Re-enter the passphrase: "
                       "\nBad passphrase.  Re-enter the passphrase: \n");
    EXPECT_EQ(bad.err, "Error: Bad passphrase.\n");

    // Input ending without a newline counts as a failed read, status 42, as does no input at all.
    const RunResult eof = piped({archive_, out_}, "unfinished");
    EXPECT_EQ(eof.exitStatus, 42);
    EXPECT_EQ(eof.err, "Error reading keyboard input.\n");
    const RunResult noPath = piped({}, "");
    EXPECT_EQ(noPath.exitStatus, 42);
    EXPECT_EQ(noPath.err, "Error reading keyboard input.\n");
}

TEST_F(ReaderProgram, InterruptIgnoredByTheParentStaysIgnored)
{
    // The child starts with SIGINT ignored and is sent one 300 ms in; the run must still finish
    // and extract.
    const RunResult r = runPiped({archive_, out_}, "test passphrase\n", home_, root_, RLIM_INFINITY, true);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    expectExtracted(out_);
}

TEST_F(ReaderProgram, OverwriteDialogueOverPipedInput)
{
    const std::vector<std::string> args = {"--passphrase", "test passphrase", archive_, out_};
    // A first run fills out_ so the second finds both files present.
    ASSERT_EQ(piped(args).exitStatus, 0);
    writeFileBytes(out_ + "/dir/one.txt", "local edit");
    writeFileBytes(out_ + "/two.bin", "local two");

    // "y" replaces; Enter alone asks for a new name, relative to the
    // working directory.
    RunResult r = piped(args, "y\n\nrenamed.bin\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("File '" + out_ + "/dir/one.txt' already exists, do you want to overwrite it (y/N)? y\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("File '" + out_ + "/two.bin' already exists, do you want to overwrite it (y/N)? \n"
                         "\nEnter new file name : renamed.bin\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readFileBytes(out_ + "/dir/one.txt"), "first file\n");
    // The declined file keeps its local edit; the archive's copy lands under the new name in the
    // working directory.
    EXPECT_EQ(readFileBytes(out_ + "/two.bin"), "local two");
    EXPECT_EQ(readFileBytes(root_ + "/renamed.bin"), std::string(70000, '\7'));

    // --overwrite asks nothing.
    r = piped({"--overwrite", "--passphrase", "test passphrase", archive_, out_});
    EXPECT_EQ(r.exitStatus, 0);
    // Nothing is asked, so nothing is printed.
    EXPECT_EQ(r.out, "");
    expectExtracted(out_);

    // The answer cannot be read: the run fails and rolls back what it made
    // (here the overwritten file, which it had truncated).
    r = piped(args, "");
    EXPECT_EQ(r.exitStatus, 42);
    EXPECT_EQ(r.err, "Error reading keyboard input.\nError decrypting file(s)\n");
}

TEST_F(ReaderProgram, FullDiskRollsBack)
{
    // A fresh, empty out_ holding only the user's file.
    fs::remove(out_);
    fs::create_directory(out_);
    writeFileBytes(out_ + "/keep", "kept");
    // A 30000-byte file size limit stops the 70000-byte file part way; status 43, and only the
    // user's file remains.
    const RunResult r = piped({"--passphrase", "test passphrase", archive_, out_}, "", 30000);
    EXPECT_EQ(r.exitStatus, 43);
    EXPECT_EQ(r.err, "Error decrypting file(s)\n");
    std::vector<std::string> left;
    for (auto &e : fs::recursive_directory_iterator(out_))
        left.push_back(fs::relative(e.path(), out_).string());
    EXPECT_EQ(left, std::vector<std::string>{"keep"});
}

TEST_F(ReaderProgram, FailedRunNeverRemovesAnExistingOutputDirectory)
{
    // Everything the run made goes again, but the directory it extracted
    // into was there before: given, or the working directory when none is.
    writeFileBytes(root_ + "/climb.zav", buildArchive({{"sub/", true, ""}, {"ok.txt", false, "fine"},
                                                       {"../escape", false, "bad"}}));
    const std::string cwd = root_ + "/cwd";
    fs::create_directory(cwd);
    struct Case {
        std::vector<std::string> args;
        std::string directory;
    };
    const Case cases[] = {
        {{"--passphrase", "test passphrase", root_ + "/climb.zav", out_}, out_},
        {{"--passphrase", "test passphrase", root_ + "/climb.zav"}, cwd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.directory);
        ASSERT_TRUE(fs::is_empty(c.directory));
        // The working directory is cwd in both cases, and it is the output directory when none is
        // given.
        const RunResult r = runPiped(c.args, "", home_, cwd);
        EXPECT_EQ(r.exitStatus, 37);
        EXPECT_EQ(r.err, "Error decoding file ../escape\nError decrypting file(s)\n");
        // The directory survives, and is left empty.
        EXPECT_TRUE(fs::is_directory(c.directory));
        EXPECT_TRUE(fs::is_empty(c.directory));
        EXPECT_FALSE(fs::exists(root_ + "/escape"));
    }
}

TEST_F(ReaderProgram, TerminalPassphraseIsNotEchoedAndCanBeEdited)
{
    PtySession session({archive_, out_}, home_, root_);
    ASSERT_TRUE(session.ok());
    const std::string prompt = "\nArchive is QEL secured.  Enter the passphrase: ";
    ASSERT_TRUE(session.waitForPrompt(prompt)) << session.output();
    // Backspace on an empty line rings the bell; Ctrl-U kills the line;
    // DEL and BS erase one character each.
    session.type(std::string("\x7f") + "garbage\x15" + "test passphrasXY\x7f\x08" + "e\r");
    EXPECT_EQ(session.finish(), 0) << session.output();
    const std::string &out = session.output();
    // Neither the discarded text nor the passphrase appears in the terminal output.
    EXPECT_EQ(out.find("garbage"), std::string::npos) << out;
    EXPECT_EQ(out.find("test pass"), std::string::npos) << out;
    EXPECT_NE(out.find('\r'), std::string::npos);
    expectExtracted(out_);
}

// Ctrl-D at the passphrase prompt cancels with a message, Ctrl-C stops the
// program; either way nothing is extracted and the terminal is restored.
TEST_F(ReaderProgram, TerminalCancelKeys)
{
    const struct {
        const char *keys;
        int exitStatus;
        const char *message;
    } cases[] = {
        {"abc\x04", 42, "Error reading keyboard input."},
        {"abc\x03", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.exitStatus);
        PtySession session({archive_, out_}, home_, root_);
        ASSERT_TRUE(session.ok());
        ASSERT_TRUE(session.waitForPrompt("Enter the passphrase: "));
        session.type(c.keys);
        EXPECT_EQ(session.finish(), c.exitStatus);
        EXPECT_NE(session.output().find(c.message), std::string::npos);
        struct termios t {};
        // Terminal modes are read through the master; both echo and canonical mode must be back
        // on.
        if (::tcgetattr(session.master(), &t) == 0) {
            EXPECT_NE(t.c_lflag & ECHO, 0u);
            EXPECT_NE(t.c_lflag & ICANON, 0u);
        }
        // two.bin absent shows nothing was extracted.
        EXPECT_FALSE(fs::exists(out_ + "/two.bin"));
    }
}

TEST_F(ReaderProgram, TerminalInterruptDuringExtraction)
{
    // A first run populates out_ so the next one stops at the overwrite question.
    ASSERT_EQ(piped({"--passphrase", "test passphrase", archive_, out_}).exitStatus, 0);
    PtySession session({"--passphrase", "test passphrase", archive_, out_}, home_, root_);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session.waitForPrompt("already exists, do you want to overwrite it (y/N)? ")) << session.output();
    session.type("\x03");
    // Ctrl-C at the question ends the run with status 1.
    EXPECT_EQ(session.finish(), 1);
    struct termios t {};
    if (::tcgetattr(session.master(), &t) == 0) {
        EXPECT_NE(t.c_lflag & ECHO, 0u);
    }
    // Ended at once: nothing rolled back, nothing more written.
    EXPECT_EQ(readFileBytes(out_ + "/dir/one.txt"), "first file\n");
}

TEST_F(ReaderProgram, TerminalOverwriteAndRenameDialogue)
{
    ASSERT_EQ(piped({"--passphrase", "test passphrase", archive_, out_}).exitStatus, 0);
    writeFileBytes(out_ + "/two.bin", "local two");
    // Only two.bin now exists, so its question is the only one asked; one.txt is extracted anew.
    fs::remove(out_ + "/dir/one.txt");

    PtySession session({"--passphrase", "test passphrase", archive_, out_}, home_, root_);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session.waitForPrompt("File '" + out_ + "/two.bin' already exists, do you want to overwrite it (y/N)? "))
        << session.output();
    // One character fits; a second one rings the bell.
    session.type("nn");
    // The pause separates the Enter from the two n keys.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    session.type("\r");
    ASSERT_TRUE(session.waitForPrompt("\nEnter new file name : ")) << session.output();
    // Four DEL keys erase "typo" before the real name is typed.
    session.type("typo\x7f\x7f\x7f\x7fkept.bin\r");
    EXPECT_EQ(session.finish(), 0) << session.output();
    const std::string &out = session.output();
    // The refused second n shows as the bell after the first.
    EXPECT_NE(out.find("n\a"), std::string::npos) << out;
    // Each erase echoes backspace, space, backspace.
    EXPECT_NE(out.find("typo\b \b\b \b\b \b\b \bkept.bin"), std::string::npos) << out;
    EXPECT_EQ(readFileBytes(out_ + "/two.bin"), "local two");
    // The new name is taken relative to the working directory, root_.
    EXPECT_EQ(readFileBytes(root_ + "/kept.bin"), std::string(70000, '\7'));
    EXPECT_EQ(readFileBytes(out_ + "/dir/one.txt"), "first file\n");
    // The terminal is back in its original mode.
    struct termios t {};
    if (::tcgetattr(session.master(), &t) == 0) {
        EXPECT_NE(t.c_lflag & ECHO, 0u);
        EXPECT_NE(t.c_lflag & ICANON, 0u);
    }
}

TEST_F(ReaderProgram, BundledExampleExtracts)
{
    const std::string example = std::string(QEL_SOURCE_DIR) + "/examples/example.zav";
    ASSERT_TRUE(fs::exists(example));
    // --overwrite keeps the run from asking about files an earlier run left in out_.
    const RunResult r =
        piped({"--overwrite", "--passphrase", "example passphrase", example, out_});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(out_ + "/docs"));
    EXPECT_EQ(readFileBytes(out_ + "/README.txt").substr(0, 9), "zavreader");
}

// Rewrites the bundled example; run with --gtest_also_run_disabled_tests.
TEST(ExampleArchive, DISABLED_Regenerate)
{
    // The passphrase is the one the extracting test uses.
    ArchiveOptions options;
    options.passphrase = "example passphrase";
    // Fixed salt and hash count are set instead of the defaults.
    options.salt = {0x5a, 0x41, 0x56, 0x20, 0x64, 0x65, 0x6d, 0x6f};
    options.hashCount = 1000;
    const std::vector<ArchiveEntry> entries = {
        {"docs/", true, ""},
        {"README.txt", false, "zavreader example archive.\nIt holds a directory and three small files.\n"},
        {"docs/notes.txt", false, "Extracted with: zavreader --passphrase \"example passphrase\" example.zav out\n"},
        {"docs/numbers.csv", false, "n,square\n1,1\n2,4\n3,9\n4,16\n5,25\n"},
    };
    // Overwrites the bundled file in the source tree.
    ASSERT_TRUE(writeFileBytes(std::string(QEL_SOURCE_DIR) + "/examples/example.zav", buildArchive(entries, options)));
}

}  // namespace
