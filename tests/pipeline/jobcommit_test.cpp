// When a job's output files change: only once the run has succeeded and the
// handler has accepted its end. A handler refusing any event, Final
// included, leaves every file as it was (an existing file, a new one, a
// file appended to, the outputs of several pieces); a failed append cuts
// back the file it wrote, not whatever its name leads to by then; and the
// file is flushed and synced before its rename, its folder synced after,
// a failing step failing the run with the old file kept.
#include "qelCipherTestUtil.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelEvent.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDB.h"
#include "qelMemory.h"
#include "qelTestHooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ciphertest::Bytes;
namespace fs = std::filesystem;

const auto *const gEnv = qeltest::addHomeEnvironment("qeljobcommit", qeltest::HomeEnvironment::SDK::Up);

// What the handler does: records each event's kind, refuses the first of
// one kind, answers Output events with the files named, and may act on the
// folder at one kind.
struct Script {
    QELContext *ctx = nullptr;
    std::int32_t refuse = -1;
    int refuseAfter = 0; // events of that kind let through first
    std::vector<std::int32_t> seen;
    std::vector<std::string> outputs; // for the Output events, in order
    std::size_t nextOutput = 0;
    std::int32_t actAt = -1;
    std::function<void()> act;
    std::vector<QELFileSpec *> specs;
    std::vector<std::string> errorsNaming, warningsNaming; // the files Error and Warning events named
    ~Script()
    {
        for (QELFileSpec *s : specs)
            EXPECT_EQ(qelFileSpecFree(s), 0);
    }
};

std::int32_t scripted(QELContext *, QELEvent *event, void *user)
{
    auto &script = *static_cast<Script *>(user);
    script.seen.push_back(event->kind);
    if ((event->kind == QELEvent_Error || event->kind == QELEvent_Warning) && event->data.error.object != nullptr) {
        char name[QELFileSpecNameBufferSize] = {};
        EXPECT_EQ(qelFileSpecGetName(static_cast<const QELFileSpec *>(event->data.error.object), sizeof name, name), 0);
        (event->kind == QELEvent_Error ? script.errorsNaming : script.warningsNaming).emplace_back(name);
    }
    if (event->kind == script.actAt && script.act) {
        script.act();
        script.actAt = -1;
    }
    if (event->kind == script.refuse && script.refuseAfter-- == 0) {
        script.refuse = -1;
        return QELError_UserAbort;
    }
    if (event->kind == QELEvent_Output && script.nextOutput < script.outputs.size()) {
        QELFileSpec *spec = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(script.ctx),
                                         script.outputs[script.nextOutput++].c_str(), &spec),
                  0);
        script.specs.push_back(spec);
        event->reply->options = qelOptionOutputFile(script.ctx, spec);
    }
    return 0;
}

// Every name under the folder with its kind, mode and content (or a link's
// target): what a run must leave as it was.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> all;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        struct stat st {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (S_ISLNK(st.st_mode))
            all[name] = "link " + fs::read_symlink(entry.path()).string();
        else if (S_ISREG(st.st_mode))
            all[name] = "file " + std::to_string(st.st_mode & 07777) + " " + qeltest::readFile(entry.path().string());
        else
            all[name] = "other";
    }
    return all;
}

// The steps of durable replacements, as the sync layer saw them.
std::vector<std::string> gSteps;
int gFailSync = 0;   // errno for the sync of a regular file, 0 for none
int gFailRename = 0; // errno for a rename, 0 for none
std::string gFailRenameTo; // ... only a rename to this name, when not empty
int gFailFolderSyncAt = 0; // the folder sync that fails (EIO), counted from 1; 0 for none
int gFolderSyncs = 0;
bool gSkipSync = false; // syncs answer 0 without reaching the disk (a sweep of many runs)
int gFailLink = 0; // errno for a hard link, 0 for none

// Faults at the other calls of the file layer: the n-th call (from 1) of a
// kind, only those on a name that starts with `name`, fails
// with `error`. Every call of the layer is counted in gCalls; the calls
// numbered in gFailCalls fail with EIO (a sweep over the calls of a run).
struct Fault {
    explicit Fault(std::string callKind, int n = 1, std::string prefix = "", int err = EIO)
        : call(std::move(callKind)), nth(n), name(std::move(prefix)), error(err)
    {
    }
    std::string call;
    int nth;
    std::string name;
    int error;
    int seen = 0;
};
std::vector<Fault> gFaults;
int gCalls = 0;
std::vector<int> gFailCalls;

bool faulted(const char *call, const std::string &path)
{
    const int index = ++gCalls;
    if (std::find(gFailCalls.begin(), gFailCalls.end(), index) != gFailCalls.end()) {
        errno = EIO;
        return true;
    }
    for (Fault &f : gFaults) {
        if (f.call != call || fs::path(path).filename().string().rfind(f.name, 0) != 0)
            continue;
        if (++f.seen == f.nth) {
            errno = f.error;
            return true;
        }
    }
    return false;
}

std::string pathOfDescriptor(int fd)
{
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

int faultyStat(const char *path, struct stat *out) { return faulted("stat", path) ? -1 : ::stat(path, out); }
int faultyLstat(const char *path, struct stat *out) { return faulted("lstat", path) ? -1 : ::lstat(path, out); }
int faultyFstat(int fd, struct stat *out) { return faulted("fstat", pathOfDescriptor(fd)) ? -1 : ::fstat(fd, out); }
int faultyUnlink(const char *path) { return faulted("unlink", path) ? -1 : ::unlink(path); }
int faultyTruncate(int fd, std::int64_t length)
{
    return faulted("truncate", pathOfDescriptor(fd)) ? -1 : ::ftruncate(fd, static_cast<off_t>(length));
}
// A close that fails has let go of the descriptor all the same.
int faultyClose(std::FILE *stream)
{
    const bool fails = faulted("close", pathOfDescriptor(::fileno(stream)));
    const int r = std::fclose(stream);
    return fails ? -1 : r;
}

int recordFlush(std::FILE *stream)
{
    if (faulted("flush", pathOfDescriptor(::fileno(stream))))
        return -1;
    gSteps.emplace_back("flush");
    return std::fflush(stream) == 0 ? 0 : -1;
}

int recordSync(int fd)
{
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (faulted(folder ? "sync folder" : "sync file", pathOfDescriptor(fd)))
        return -1;
    gSteps.emplace_back(folder ? "sync folder" : "sync file");
    if (!folder && gFailSync != 0) {
        errno = gFailSync;
        return -1;
    }
    if (folder && ++gFolderSyncs == gFailFolderSyncAt) {
        errno = EIO;
        return -1;
    }
    return gSkipSync ? 0 : ::fsync(fd);
}

int recordRename(const char *from, const char *to, unsigned int flags)
{
    if (faulted("rename", to))
        return -1;
    gSteps.emplace_back(std::string(flags != 0 ? "rename to a free name " : "rename over ") +
                        fs::path(to).filename().string());
    EXPECT_EQ(fs::path(from).parent_path(), fs::path(to).parent_path());
    if (gFailRename != 0 && (gFailRenameTo.empty() || fs::path(to).filename() == gFailRenameTo)) {
        errno = gFailRename;
        return -1;
    }
    return flags != 0 ? ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) : std::rename(from, to);
}

int recordLink(const char *from, const char *to)
{
    if (faulted("link", from))
        return -1;
    gSteps.emplace_back("link " + fs::path(from).filename().string());
    EXPECT_EQ(fs::path(from).parent_path(), fs::path(to).parent_path());
    if (gFailLink != 0) {
        errno = gFailLink;
        return -1;
    }
    return ::link(from, to);
}

// The sync layer recording, for the life of a scope.
struct RecordedSteps {
    RecordedSteps(int failSync = 0, int failRename = 0)
    {
        gSteps.clear();
        gSkipSync = false;
        gFailSync = failSync;
        gFailRename = failRename;
        gFolderSyncs = 0;
        gCalls = 0;
        const QELFileSyncLayer layer{recordFlush, recordSync,  recordRename, recordLink,     faultyStat,
                                     faultyLstat, faultyFstat, faultyUnlink, faultyTruncate, faultyClose};
        qelFileSetSyncLayerForTesting(&layer);
    }
    ~RecordedSteps()
    {
        qelFileSetSyncLayerForTesting(nullptr);
        gFailSync = gFailRename = gFailFolderSyncAt = gFolderSyncs = gFailLink = gCalls = 0;
        gFailRenameTo.clear();
        gFaults.clear();
        gFailCalls.clear();
    }
};

class JobCommitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qelContextNew(QELSDKVersion, &ctx), QELError_NoErr);
        plain_ = ciphertest::pattern(20000, 3);
        other_ = ciphertest::pattern(15000, 9);
        message_ = encrypt(plain_, false);
        armored_ = encrypt(plain_, true) + encrypt(other_, true);
    }
    void TearDown() override { EXPECT_EQ(qelContextFree(ctx), QELError_NoErr); }

    // An armored piece, passphrase-encrypted, or only a literal packet
    // (cheap to decode, for runs by the thousand) with `plainOnly`.
    Bytes encrypt(const Bytes &plain, bool armor, bool plainOnly = false)
    {
        void *buffer = nullptr;
        std::uint64_t size = 0;
        EXPECT_EQ(qelEncode(ctx, qelOptionInputBuffer(ctx, plain.data(), plain.size()),
                            plainOnly ? qelOptionNull(ctx)
                                      : qelOptionConventionalEncrypt(ctx, qelOptionPassphrase(ctx, "pw"),
                                                                     qelOptionLastOption(ctx)),
                            qelOptionArmorOutput(ctx, armor ? 1 : 0), qelOptionCompress(ctx, 0),
                            qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 22, &size), qelOptionLastOption(ctx)),
                  0);
        Bytes out(static_cast<const char *>(buffer), size);
        EXPECT_EQ(qelMemFree(buffer), 0);
        return out;
    }

    QELFileSpec *spec(const std::string &path)
    {
        QELFileSpec *s = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), path.c_str(), &s), 0);
        return s;
    }

    // Decodes `message` into `path` (by the options), or through Output
    // events when `path` is empty.
    // With `keys`, the input's keys go there.
    QELStatus decode(const Bytes &message, const std::string &path, bool append, Script &script,
                     QELKeyDB *keys = nullptr)
    {
        script.ctx = ctx;
        QELFileSpec *out = path.empty() ? nullptr : spec(path);
        const QELStatus s = qelDecode(
            ctx, qelOptionInputBuffer(ctx, message.data(), message.size()), qelOptionPassphrase(ctx, "pw"),
            out != nullptr ? qelOptionOutputFile(ctx, out) : qelOptionNull(ctx), qelOptionAppendOutput(ctx, append),
            keys != nullptr ? qelOptionKeyDB(ctx, keys) : qelOptionNull(ctx),
            qelOptionEventHandler(ctx, scripted, &script), qelOptionLastOption(ctx));
        if (out != nullptr) {
            EXPECT_EQ(qelFileSpecFree(out), 0);
        }
        return s;
    }

    QELStatus encodeTo(const std::string &path, Script &script)
    {
        script.ctx = ctx;
        QELFileSpec *out = spec(path);
        const QELStatus s =
            qelEncode(ctx, qelOptionInputBuffer(ctx, plain_.data(), plain_.size()),
                      qelOptionConventionalEncrypt(ctx, qelOptionPassphrase(ctx, "pw"), qelOptionLastOption(ctx)),
                      qelOptionOutputFile(ctx, out), qelOptionEventHandler(ctx, scripted, &script),
                      qelOptionLastOption(ctx));
        EXPECT_EQ(qelFileSpecFree(out), 0);
        return s;
    }

    // Two pieces decoded to two files through Output events, the first
    // replacing a file, the second replacing one too or made anew: every
    // call of the file layer failing alone and with a later one.
    void sweepTwoOutputs(bool secondExists);

    QELContext *ctx = nullptr;
    Bytes plain_, other_, message_, armored_;
};

// One output named by the options: an existing file, a new one, a file
// appended to. The handler refuses each event kind of the run in turn,
// Final included: the run fails and every file is as it was. A run left
// alone writes the file.
TEST_F(JobCommitTest, ARefusedEventChangesNoFile)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    struct Target {
        const char *name;
        bool append;
        std::string expected; // after a run that succeeds, given "old\n" before (none for "new.txt")
    };
    const Target targets[] = {
        {"old.txt", false, ""},
        {"new.txt", false, ""},
        {"log.txt", true, "old\n"},
    };
    for (const Target &t : targets) {
        SCOPED_TRACE(t.name);
        const fs::path path = dir / t.name;
        if (std::string(t.name) != "new.txt") {
            qeltest::writeFile(path.string(), "old\n");
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        }
        Script dry;
        ASSERT_EQ(decode(message_, path.string(), t.append, dry), 0);
        EXPECT_TRUE(qeltest::readFile(path.string()) == t.expected + plain_);
        EXPECT_NE(std::find(dry.seen.begin(), dry.seen.end(), QELEvent_Final), dry.seen.end());
        const std::vector<std::int32_t> kinds = dry.seen;
        for (const std::int32_t kind : kinds) {
            SCOPED_TRACE(kind);
            if (std::string(t.name) == "new.txt")
                fs::remove(path);
            else
                qeltest::writeFile(path.string(), "old\n");
            const auto before = snapshot(dir);
            Script script;
            script.refuse = kind;
            EXPECT_NE(decode(message_, path.string(), t.append, script), 0);
            EXPECT_EQ(snapshot(dir), before);
            // The failure came before the end, said by an Error event.
            ASSERT_GE(script.seen.size(), 2u);
            EXPECT_EQ(script.seen.back(), QELEvent_Final);
            if (kind != QELEvent_Final) {
                EXPECT_EQ(script.seen[script.seen.size() - 2], QELEvent_Error);
            }
        }
    }
}

// Two armored pieces, each given its own file through Output events (one
// existing, one new): a refused event, Final and Output included, or a
// second piece cut short, leaves both as they were; a run that succeeds
// writes both. Both pieces into one file appended to come out in order
// behind what it held; into one new file, the second piece's content.
TEST_F(JobCommitTest, ThePiecesOutputsAreCommittedTogether)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string one = (dir / "one.txt").string(), two = (dir / "two.txt").string();
    auto reset = [&] {
        qeltest::writeFile(one, "first old\n");
        fs::remove(two);
    };
    reset();
    Script dry;
    dry.outputs = {one, two};
    ASSERT_EQ(decode(armored_, "", false, dry), 0);
    EXPECT_TRUE(qeltest::readFile(one) == plain_);
    EXPECT_TRUE(qeltest::readFile(two) == other_);
    for (const std::int32_t kind : {QELEvent_Output, QELEvent_EndSection, QELEvent_Final}) {
        SCOPED_TRACE(kind);
        reset();
        const auto before = snapshot(dir);
        Script script;
        script.outputs = {one, two};
        script.refuse = kind;
        // The first of each kind: Output and EndSection are refused at the
        // first piece; refusing the second piece's is the next round's.
        EXPECT_EQ(decode(armored_, "", false, script), QELError_UserAbort);
        EXPECT_EQ(snapshot(dir), before);
    }
    // The second piece's EndSection refused, after the first piece ended.
    reset();
    auto before = snapshot(dir);
    {
        Script script;
        script.outputs = {one, two};
        script.refuse = QELEvent_EndSection;
        script.refuseAfter = 1;
        EXPECT_EQ(decode(armored_, "", false, script), QELError_UserAbort);
        EXPECT_EQ(snapshot(dir), before);
    }
    // The second piece cut short.
    Bytes cut = armored_.substr(0, armored_.size() - 200);
    {
        Script script;
        script.outputs = {one, two};
        EXPECT_NE(decode(cut, "", false, script), 0);
        EXPECT_EQ(snapshot(dir), before);
    }
    // One file for both pieces.
    const std::string log = (dir / "log.txt").string();
    qeltest::writeFile(log, "kept\n");
    {
        Script script;
        script.outputs = {log, log};
        ASSERT_EQ(decode(armored_, "", true, script), 0);
        EXPECT_TRUE(qeltest::readFile(log) == "kept\n" + plain_ + other_);
    }
    const std::string fresh = (dir / "fresh.txt").string();
    {
        Script script;
        script.outputs = {fresh, fresh};
        ASSERT_EQ(decode(armored_, "", false, script), 0);
        EXPECT_TRUE(qeltest::readFile(fresh) == other_);
    }
    before = snapshot(dir);
    {
        Script script;
        script.outputs = {log, log};
        script.refuse = QELEvent_Final;
        EXPECT_EQ(decode(armored_, "", true, script), QELError_UserAbort);
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Whoever may write the folder swaps the name appended to for a link to
// another file while the run goes on, and the run then fails: the file
// written is cut back to what it held, through its descriptor, and the
// link's target keeps every octet.
TEST_F(JobCommitTest, AFailedAppendCutsBackTheFileItWrote)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    fs::create_directory(dir / "elsewhere");
    const fs::path victim = dir / "elsewhere" / "victim.txt";
    const Bytes precious = ciphertest::pattern(4000, 1);
    qeltest::writeFile(victim.string(), precious);
    const fs::path log = dir / "log.txt";
    qeltest::writeFile(log.string(), "kept log\n");
    Script script;
    script.actAt = QELEvent_EndSection; // the content is written by then
    script.act = [&] {
        fs::rename(log, dir / "log.moved");
        fs::create_symlink(victim, log);
    };
    script.refuse = QELEvent_EndSection;
    EXPECT_EQ(decode(message_, log.string(), true, script), QELError_UserAbort);
    EXPECT_TRUE(qeltest::readFile(victim.string()) == precious);
    EXPECT_EQ(qeltest::readFile((dir / "log.moved").string()), "kept log\n");
    EXPECT_TRUE(fs::is_symlink(log));
}

// The steps of each kind of output, in order: a replaced file and a new
// one are flushed and synced, renamed (a new one only to a name still
// free, a file replaced kept under a second name first) and their folder
// synced; a file appended to is flushed and synced.
// The encode job's output the same.
TEST_F(JobCommitTest, AnOutputIsSyncedBeforeItsRenameAndItsFolderAfter)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    qeltest::writeFile((dir / "old.txt").string(), "old\n");
    qeltest::writeFile((dir / "log.txt").string(), "old\n");
    struct Case {
        const char *name;
        bool append;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"old.txt", false, {"flush", "sync file", "link old.txt", "rename over old.txt", "sync folder"}},
        {"new.txt", false, {"flush", "sync file", "rename to a free name new.txt", "sync folder"}},
        {"log.txt", true, {"flush", "sync file"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordedSteps steps;
        Script script;
        ASSERT_EQ(decode(message_, (dir / c.name).string(), c.append, script), 0);
        EXPECT_EQ(gSteps, c.steps);
    }
    RecordedSteps steps;
    Script script;
    ASSERT_EQ(encodeTo((dir / "old.txt").string(), script), 0);
    EXPECT_EQ(gSteps, cases[0].steps);
}

// A sync or a rename that fails fails the run: the file replaced keeps its
// old content, a new file is not made, and no staging file is left behind;
// the encode job's output the same.
TEST_F(JobCommitTest, AFailingSyncOrRenameKeepsTheOldFile)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    qeltest::writeFile((dir / "old.txt").string(), "old\n");
    qeltest::writeFile((dir / "log.txt").string(), "old\n");
    const auto before = snapshot(dir);
    for (const auto &[failSync, failRename] : {std::pair{EIO, 0}, std::pair{ENOSPC, 0}, std::pair{0, EIO}}) {
        SCOPED_TRACE(std::to_string(failSync) + " " + std::to_string(failRename));
        for (const char *name : {"old.txt", "new.txt", "log.txt"}) {
            SCOPED_TRACE(name);
            RecordedSteps steps(failSync, failRename);
            Script script;
            const bool append = std::string(name) == "log.txt";
            const QELStatus s = decode(message_, (dir / name).string(), append, script);
            if (append && failRename != 0) {
                EXPECT_EQ(s, 0); // nothing is renamed
                qeltest::writeFile((dir / "log.txt").string(), "old\n");
            } else {
                EXPECT_NE(s, 0);
            }
            EXPECT_EQ(snapshot(dir), before);
        }
        RecordedSteps steps(failSync, failRename);
        Script script;
        EXPECT_NE(encodeTo((dir / "old.txt").string(), script), 0);
        EXPECT_EQ(snapshot(dir), before);
    }
}

// The encode job reads Final's answer: refused, the run fails and the file
// it would have replaced or made is as it was.
TEST_F(JobCommitTest, AnEncodeRunRefusedAtFinalChangesNoFile)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    qeltest::writeFile((dir / "old.txt").string(), "old\n");
    const auto before = snapshot(dir);
    for (const char *name : {"old.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        Script script;
        script.refuse = QELEvent_Final;
        EXPECT_EQ(encodeTo((dir / name).string(), script), QELError_UserAbort);
        EXPECT_EQ(snapshot(dir), before);
    }
    Script script;
    ASSERT_EQ(encodeTo((dir / "new.txt").string(), script), 0);
    EXPECT_TRUE(fs::exists(dir / "new.txt"));
}

// Two names of one file (hard links), each named by a piece's Output event:
// each name gets its own piece, with the file's mode, and no other name is
// left in the folder; appended to, the file holds both pieces in order. A
// run refused at Final, or whose second placement fails, leaves both names
// on the old file.
TEST_F(JobCommitTest, TwoNamesOfOneFileEachGetTheirPiece)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string h1 = (dir / "h1.txt").string(), h2 = (dir / "h2.txt").string();
    auto reset = [&] {
        fs::remove(h1);
        fs::remove(h2);
        qeltest::writeFile(h1, "old\n");
        ASSERT_EQ(::chmod(h1.c_str(), 0640), 0);
        fs::create_hard_link(h1, h2);
    };
    const std::string mode = "file " + std::to_string(0640) + " ";
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "appended" : "replaced");
        reset();
        Script script;
        script.outputs = {h1, h2};
        ASSERT_EQ(decode(armored_, "", append, script), 0);
        const auto after = snapshot(dir);
        const std::map<std::string, std::string> expected =
            append ? std::map<std::string, std::string>{{"h1.txt", mode + "old\n" + plain_ + other_},
                                                        {"h2.txt", mode + "old\n" + plain_ + other_}}
                   : std::map<std::string, std::string>{{"h1.txt", mode + plain_}, {"h2.txt", mode + other_}};
        EXPECT_TRUE(after == expected);
        EXPECT_EQ(fs::hard_link_count(h1), append ? 2u : 1u);
        for (const bool atFinal : {true, false}) {
            SCOPED_TRACE(atFinal ? "refused at Final" : "the second rename failing");
            reset();
            const auto before = snapshot(dir);
            // Appended to, a file's sync failing at the second piece's end.
            RecordedSteps steps(atFinal || !append ? 0 : EIO, atFinal || append ? 0 : EIO);
            gFailRenameTo = "h2.txt";
            Script failing;
            failing.outputs = {h1, h2};
            if (atFinal)
                failing.refuse = QELEvent_Final;
            EXPECT_EQ(decode(armored_, "", append, failing),
                      atFinal ? QELError_UserAbort : append ? QELError_WriteFailed : QELError_FileOpFailed);
            EXPECT_EQ(snapshot(dir), before);
            EXPECT_EQ(fs::hard_link_count(h1), 2u);
        }
    }
}

// Keys in the input for a database, and a file commit that then fails (the
// new file's name taken at Final, a replacement's folder sync failing): the
// run reports the file step's failure and the database holds what it held,
// whether it was empty (the keys handed over whole) or not (copied in).
// Left alone, the run adds both keys and writes the file.
TEST_F(JobCommitTest, AFailedFileCommitTakesTheKeysBack)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string robust = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/robust/";
    const Bytes input = qeltest::readFile(robust + "keys.asc") + encrypt(plain_, true);
    const Bytes held = qeltest::readFile(robust + "anon-keys.gpg");
    const std::string out = (dir / "out.txt").string();
    auto keysIn = [](QELKeyDB *db) {
        std::uint32_t count = 99;
        EXPECT_EQ(qelKeyDBCountKeys(db, &count), 0);
        return count;
    };
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "an empty database" : "a database holding keys");
        auto open = [&] {
            QELKeyDB *db = nullptr;
            if (empty) {
                EXPECT_EQ(qelKeyDBNewInMemory(ctx, &db), 0);
            } else {
                EXPECT_EQ(qelKeyDBOpenFromBuffer(ctx, held.data(), held.size(), &db), 0);
            }
            return db;
        };
        const std::uint32_t before = empty ? 0u : 7u;
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(replacing ? "a replacement's folder sync failing" : "the new name taken");
            fs::remove(out);
            if (replacing)
                qeltest::writeFile(out, "old\n");
            QELKeyDB *db = open();
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(keysIn(db), before);
            const auto files = snapshot(dir);
            RecordedSteps steps;
            gFailFolderSyncAt = replacing ? 1 : 0;
            Script script;
            script.outputs = {out};
            script.actAt = replacing ? -1 : QELEvent_Final;
            script.act = [&] { qeltest::writeFile(out, "taken\n"); };
            EXPECT_EQ(decode(input, "", false, script, db), replacing ? QELError_FileOpFailed : QELError_ItemAlreadyExists);
            EXPECT_EQ(keysIn(db), before);
            auto expected = files;
            if (!replacing)
                expected["out.txt"] = snapshot(dir)["out.txt"]; // the file that took the name stays
            EXPECT_EQ(snapshot(dir), expected);
            EXPECT_EQ(qeltest::readFile(out), replacing ? "old\n" : "taken\n");
            EXPECT_EQ(qelKeyDBRelease(db), 0);
        }
        fs::remove(out);
        QELKeyDB *db = open();
        Script script;
        script.outputs = {out};
        ASSERT_EQ(decode(input, "", false, script, db), 0);
        EXPECT_EQ(keysIn(db), before + 2);
        EXPECT_TRUE(qeltest::readFile(out) == plain_);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
    }
}

// Two pieces replacing x.txt and y.txt, and a new file z.txt: when y.txt
// is no longer the file it was (a folder now), its rename fails, or a
// folder sync after a rename fails (the first: after the new file; the
// third: after the last replacement), every file is as it was, modes
// included, and no staging file or backup is left. A file system without
// hard links gives no backups: the replacements still stand when nothing
// fails.
TEST_F(JobCommitTest, AFailedCommitPutsEveryFileBack)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string x = (dir / "x.txt").string(), y = (dir / "y.txt").string(), z = (dir / "z.txt").string();
    const Bytes three = armored_ + encrypt(plain_, true);
    auto reset = [&] {
        fs::remove_all(y);
        fs::remove(z);
        qeltest::writeFile(x, "x old\n");
        ASSERT_EQ(::chmod(x.c_str(), 0600), 0);
        qeltest::writeFile(y, "y old\n");
        ASSERT_EQ(::chmod(y.c_str(), 0644), 0);
    };
    struct Case {
        const char *what;
        bool folderAtFinal;
        const char *failRename; // the name whose rename fails, or null
        int failFolderSync;     // which folder sync fails, 0 for none
        QELStatus status;
    };
    const Case cases[] = {
        {"y.txt a folder at Final", true, nullptr, 0, QELError_FileOpFailed},
        {"the rename over y.txt failing", false, "y.txt", 0, QELError_FileOpFailed},
        {"the folder sync after the new file failing", false, nullptr, 1, QELError_FileOpFailed},
        {"the folder sync after y.txt failing", false, nullptr, 3, QELError_FileOpFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const auto before = snapshot(dir);
        RecordedSteps steps(0, c.failRename != nullptr ? EIO : 0);
        gFailRenameTo = c.failRename != nullptr ? c.failRename : "";
        gFailFolderSyncAt = c.failFolderSync;
        Script script;
        script.outputs = {x, y, z};
        script.actAt = c.folderAtFinal ? QELEvent_Final : -1;
        script.act = [&] {
            fs::remove(y);
            fs::create_directory(y);
            qeltest::writeFile(y + "/inside", "kept\n");
        };
        EXPECT_EQ(decode(three, "", false, script), c.status);
        auto expected = before;
        if (c.folderAtFinal) {
            expected.erase("y.txt");
            expected["y.txt"] = "other";
            expected["y.txt/inside"] = snapshot(dir)["y.txt/inside"];
            EXPECT_EQ(qeltest::readFile(y + "/inside"), "kept\n");
        }
        EXPECT_EQ(snapshot(dir), expected);
    }
    // The order the steps came in: the backups before any rename, the new
    // file first, the files replaced put back after a failure.
    {
        reset();
        RecordedSteps steps;
        gFailFolderSyncAt = 3;
        Script script;
        script.outputs = {x, y, z};
        EXPECT_EQ(decode(three, "", false, script), QELError_FileOpFailed);
        const auto first = std::find(gSteps.begin(), gSteps.end(), "link x.txt");
        EXPECT_EQ(std::vector<std::string>(first, gSteps.end()),
                  (std::vector<std::string>{"link x.txt", "link y.txt", "rename to a free name z.txt", "sync folder",
                                            "rename over x.txt", "sync folder", "rename over y.txt",
                                            "sync folder", // fails
                                            "sync folder", // z.txt taken back
                                            "rename over y.txt", "sync folder", "rename over x.txt",
                                            "sync folder"}));
    }
    reset();
    RecordedSteps steps;
    gFailLink = EPERM;
    Script script;
    script.outputs = {x, y, z};
    ASSERT_EQ(decode(three, "", false, script), 0);
    EXPECT_TRUE(snapshot(dir) == (std::map<std::string, std::string>{{"x.txt", "file 384 " + plain_},
                                                                       {"y.txt", "file 420 " + other_},
                                                                       {"z.txt", snapshot(dir)["z.txt"]}}));
    EXPECT_TRUE(qeltest::readFile(z) == plain_);
}


// What a run leaves of the old files when it is through: each old file at
// its own name (a run that failed), or under a backup name an Error event
// named; a run that returned 0 has the new content at every name, and any
// old content left beside it was named by a Warning event.
// A sweep's summary: its runs, and how many ended each way.
void printEnds(const char *what, int runs, const std::map<std::string, int> &ends)
{
    std::string line = std::string(what) + ": " + std::to_string(runs) + " runs;";
    for (const auto &[end, n] : ends)
        line += " " + end + " x" + std::to_string(n) + ";";
    std::printf("%s\n", line.c_str());
}

// Runs `once` with no call of the file layer failing, then again after
// `reset` with every pair of its calls failing (the second counted on up
// to `beyond` calls past the clean run's, which a take-back makes), and
// hands each status to `check`; stops at the first run that fails a check.
template <typename Reset, typename Once, typename Check>
void everyTwoCalls(int atLeast, int beyond, Reset reset, Once once, Check check)
{
    int calls = 0;
    {
        reset();
        RecordedSteps steps;
        gSkipSync = true;
        ASSERT_EQ(once(), 0);
        calls = gCalls;
    }
    ASSERT_GT(calls, atLeast);
    for (int first = 1; first <= calls; ++first) {
        for (int second = first; second <= calls + beyond; ++second) {
            SCOPED_TRACE(std::to_string(first) + " and " + std::to_string(second));
            reset();
            QELStatus status = 0;
            {
                RecordedSteps steps;
                gSkipSync = true;
                gFailCalls = {first, second};
                status = once();
            }
            check(status);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

struct Old {
    std::string name;
    std::string entry; // its snapshot entry: mode and content
};

void expectNothingLost(const fs::path &dir, QELStatus status, const Script &script, const std::vector<Old> &olds,
                       const std::map<std::string, std::string> &placed)
{
    const auto after = snapshot(dir);
    if (status == 0) {
        for (const auto &[name, entry] : placed) {
            EXPECT_TRUE(after.count(name) != 0 && after.at(name) == entry) << name << " lacks its new content";
        }
    }
    for (const Old &old : olds) {
        const auto at = after.find(old.name);
        if (status != 0 && at != after.end() && at->second == old.entry)
            continue;
        for (const auto &[name, entry] : after) {
            if (entry != old.entry || name == old.name)
                continue;
            const auto &named = status != 0 ? script.errorsNaming : script.warningsNaming;
            EXPECT_NE(std::find(named.begin(), named.end(), name), named.end()) << name << " left unreported";
        }
        if (status == 0)
            continue;
        bool found = false;
        for (const auto &[name, entry] : after)
            found = found || entry == old.entry;
        EXPECT_TRUE(found) << old.name << "'s old content is lost";
    }
    // Every other name the run left is named: by an Error event when it
    // failed (a staging file, a backup, a new file at its name, an output's
    // name holding the run's content), by a Warning when it answered 0 (a
    // backup).
    const auto &named = status != 0 ? script.errorsNaming : script.warningsNaming;
    for (const auto &[name, entry] : after) {
        const std::string &left = name;
        const auto old = std::find_if(olds.begin(), olds.end(), [&](const Old &o) { return o.name == left; });
        const bool expected = status == 0 ? placed.count(name) != 0 : old != olds.end() && old->entry == entry;
        if (!expected) {
            EXPECT_NE(std::find(named.begin(), named.end(), name), named.end()) << name << " left unnamed";
        }
    }
}

// Two names that reach one folder entry, given to two pieces in either
// order: a symbolic link and the file it leads to, two spellings of one
// name. Appended, the file takes both pieces in order and the link stays a
// link; replaced, the run fails at the second output and nothing changes,
// never 0 with a piece in no file.
TEST_F(JobCommitTest, TwoNamesOfOneEntryEachGetTheirPieceOrTheRunFails)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string a = (dir / "a.txt").string(), s = (dir / "s.txt").string();
    const std::string dotted = (dir / "." / "a.txt").string();
    const std::vector<std::pair<std::string, std::string>> pairs = {{a, s}, {s, a}, {a, dotted}, {dotted, a}};
    for (const auto &[first, second] : pairs) {
        for (const bool append : {false, true}) {
            SCOPED_TRACE(first + " then " + second + (append ? ", appended" : ", replaced"));
            fs::remove(a);
            fs::remove(s);
            qeltest::writeFile(a, "old\n");
            ASSERT_EQ(::chmod(a.c_str(), 0640), 0);
            fs::create_symlink("a.txt", s);
            const auto before = snapshot(dir);
            Script script;
            script.outputs = {first, second};
            const QELStatus status = decode(armored_, "", append, script);
            if (append) {
                EXPECT_EQ(status, 0);
                auto expected = before;
                expected["a.txt"] = "file " + std::to_string(0640) + " old\n" + plain_ + other_;
                EXPECT_TRUE(snapshot(dir) == expected);
            } else {
                EXPECT_EQ(status, QELError_FileOpFailed);
                EXPECT_EQ(snapshot(dir), before);
            }
        }
    }
}

// The put-back of a file replaced fails after the first failure (the
// folder sync after its rename; a decode, an encode and a key export run):
// the run fails, the new content stays at the name, and the old file,
// modes and all, stays under its backup name: an Error event names each
// (the export has no events: its status says that files stay). A look at
// the identity of the file written failing (its fstat): the run fails
// before any step, nothing changed.
TEST_F(JobCommitTest, AFailedPutBackKeepsTheBackupAndNamesIt)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string out = (dir / "out.txt").string();
    const std::string oldEntry = "file " + std::to_string(0640) + " old\n";
    const std::string robust = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/robust/";
    const Bytes held = qeltest::readFile(robust + "anon-keys.gpg");
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, held.data(), held.size(), &db), 0);
    enum class Run { Decode, Encode, Export };
    for (const Run run : {Run::Decode, Run::Encode, Run::Export}) {
        SCOPED_TRACE(static_cast<int>(run));
        fs::remove_all(dir);
        fs::create_directories(dir);
        qeltest::writeFile(out, "old\n");
        ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
        RecordedSteps steps;
        gFaults = {Fault{"sync folder", 1}, Fault{"rename", 2, "out.txt"}};
        Script script;
        QELStatus status = 0;
        if (run == Run::Export) {
            QELFileSpec *target = spec(out);
            status = qelExportKeys(ctx, qelOptionExportKeySet(ctx, qelKeyDBGetRootSet(db)),
                                   qelOptionOutputFile(ctx, target), qelOptionLastOption(ctx));
            EXPECT_EQ(qelFileSpecFree(target), 0);
        } else {
            status = run == Run::Encode ? encodeTo(out, script) : decode(message_, out, false, script);
        }
        EXPECT_EQ(status, run == Run::Export ? QELError_OutputLeftBehind : QELError_FileOpFailed);
        const auto after = snapshot(dir);
        ASSERT_EQ(after.size(), 2u);
        if (run == Run::Decode) {
            EXPECT_TRUE(after.at("out.txt") == "file " + std::to_string(0640) + " " + plain_);
        }
        EXPECT_NE(after.at("out.txt"), oldEntry);
        const auto backup = std::find_if(after.begin(), after.end(), [](const auto &e) { return e.first != "out.txt"; });
        EXPECT_EQ(backup->first.rfind(".out.txt.", 0), 0u);
        EXPECT_EQ(backup->second, oldEntry);
        // The new content at the name is named too; the export, without a
        // handler, says by its status that something stays.
        if (run != Run::Export) {
            EXPECT_EQ(script.errorsNaming, (std::vector<std::string>{backup->first, "out.txt"}));
        }
    }
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    fs::remove_all(dir);
    fs::create_directories(dir);
    qeltest::writeFile(out, "old\n");
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    const auto before = snapshot(dir);
    RecordedSteps steps;
    gFaults = {Fault{"fstat", 1}};
    Script script;
    EXPECT_EQ(decode(message_, out, false, script), QELError_FileOpFailed);
    EXPECT_EQ(snapshot(dir), before);
}

// Three pieces: two appended to existing files, one a new file; the close
// of the second file appended to fails at the file step. The run fails,
// the new file is not left and both files appended to are cut back to
// their old bytes, the one whose descriptor is gone too. When the cut back
// of the first fails as well, it keeps the run's bytes behind its own, and
// an Error event names it.
TEST_F(JobCommitTest, AFailingCloseOfAnAppendedFileStillCutsItBack)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string one = (dir / "one.log").string(), two = (dir / "two.log").string(),
                      fresh = (dir / "new.txt").string();
    const Bytes three = armored_ + encrypt(plain_, true);
    for (const bool cutBackFails : {false, true}) {
        SCOPED_TRACE(cutBackFails ? "and the cut back of one.log" : "alone");
        qeltest::writeFile(one, "one old\n");
        qeltest::writeFile(two, "two old\n");
        ASSERT_EQ(::chmod(two.c_str(), 0604), 0);
        const auto before = snapshot(dir);
        RecordedSteps steps;
        gFaults = {Fault{"close", 1, "two.log"}};
        if (cutBackFails)
            gFaults.emplace_back("truncate", 1, "one.log");
        Script script;
        script.outputs = {one, fresh, two};
        EXPECT_EQ(decode(three, "", true, script), QELError_FileOpFailed);
        auto expected = before;
        if (cutBackFails)
            expected["one.log"] += plain_;
        EXPECT_TRUE(snapshot(dir) == expected);
        EXPECT_EQ(script.errorsNaming, cutBackFails ? std::vector<std::string>{"one.log"} : std::vector<std::string>{});
    }
}

// A file system without hard links: each file replaced is moved to its
// backup name and its replacement put at the free name. Two files
// replaced and a new one, and a later step failing (the rename to y.txt,
// the folder sync after it): every file is back as it was, modes
// included, and no other name is left.
TEST_F(JobCommitTest, WithoutHardLinksAFailurePutsEveryReplacedFileBack)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string x = (dir / "x.txt").string(), y = (dir / "y.txt").string(), z = (dir / "z.txt").string();
    const Bytes three = armored_ + encrypt(plain_, true);
    for (const Fault &fault : {Fault{"rename", 1, "y.txt"}, Fault{"sync folder", 3}}) {
        SCOPED_TRACE(fault.call);
        fs::remove(z);
        qeltest::writeFile(x, "x old\n");
        ASSERT_EQ(::chmod(x.c_str(), 0600), 0);
        qeltest::writeFile(y, "y old\n");
        ASSERT_EQ(::chmod(y.c_str(), 0644), 0);
        const auto before = snapshot(dir);
        RecordedSteps steps;
        gFailLink = EPERM;
        gFaults = {fault};
        Script script;
        script.outputs = {x, y, z};
        EXPECT_EQ(decode(three, "", false, script), QELError_FileOpFailed);
        EXPECT_EQ(snapshot(dir), before);
        EXPECT_TRUE(script.errorsNaming.empty());
    }
}

// A look whose answer decides a step fails, before anything is staged: the
// stat of the file to be replaced (whose mode the new file takes), the
// lstat of the name (a symbolic link is written through), the stat of the
// folder. The run fails and changes nothing; the link stays a link.
TEST_F(JobCommitTest, AFailingLookFailsTheRun)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string old = (dir / "old.txt").string(), link = (dir / "link.txt").string();
    qeltest::writeFile(old, "old\n");
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    fs::create_symlink("old.txt", link);
    const auto before = snapshot(dir);
    struct Case {
        Fault fault;
        const std::string &path;
        bool replacedOnly; // a file appended to takes no mode
    };
    const Case cases[] = {
        {Fault{"stat", 1, "old.txt"}, old, true},
        {Fault{"lstat", 1, "old.txt"}, old, false},
        {Fault{"lstat", 1, "link.txt"}, link, false},
        {Fault{"stat", 1, fs::path(dir).filename().string()}, old, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault.call + " " + c.fault.name);
        for (const bool append : {false, true}) {
            if (append && c.replacedOnly)
                continue;
            RecordedSteps steps;
            gFaults = {c.fault};
            Script script;
            EXPECT_NE(decode(message_, c.path, append, script), 0);
            EXPECT_EQ(snapshot(dir), before);
            EXPECT_TRUE(fs::is_symlink(link));
        }
    }
}

// The backup of a file replaced cannot be removed once every output is in
// place: the run answers 0, the new content is at the name, and the old
// file, left under its backup name, is named by a Warning event.
TEST_F(JobCommitTest, ABackupThatCannotBeRemovedIsReported)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string old = (dir / "old.txt").string();
    qeltest::writeFile(old, "old\n");
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    RecordedSteps steps;
    gFaults = {Fault{"unlink", 1, ".old.txt."}};
    Script script;
    ASSERT_EQ(decode(message_, old, false, script), 0);
    const auto after = snapshot(dir);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after.at("old.txt") == "file " + std::to_string(0640) + " " + plain_);
    const auto backup = std::find_if(after.begin(), after.end(), [](const auto &e) { return e.first != "old.txt"; });
    EXPECT_EQ(backup->second, "file " + std::to_string(0640) + " old\n");
    EXPECT_EQ(script.warningsNaming, std::vector<std::string>{backup->first});
}

// Every call of the file layer in a run that replaces two files fails in
// turn, alone and with a second failure at every later call, with hard
// links and without: no combination loses an old file's content, a run
// that answers 0 placed both, and an old file left anywhere but at its
// name is named by an event.
TEST_F(JobCommitTest, NoTwoFailingCallsLoseAnOldFile)
{
    sweepTwoOutputs(true);
}

// The same sweep with the second output a new file: no combination leaves
// the new file, or its staging file (plaintext), without an event naming
// it.
TEST_F(JobCommitTest, NoTwoFailingCallsLeaveANewFileUnnamed)
{
    sweepTwoOutputs(false);
}

// A key export to a file (an existing one, a new one) has no handler: every
// call of its file layer failing alone and with a second, a failed export
// that leaves any name but the old file at its own answers
// QELError_OutputLeftBehind, and one that answers 0 leaves only the
// exported file and, at most, the old file under a backup name (which a
// handler would have been warned of).
TEST_F(JobCommitTest, NoTwoFailingCallsLeaveAnExportUnnamed)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string out = (dir / "keys.asc").string();
    const std::string robust = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/robust/";
    const Bytes held = qeltest::readFile(robust + "anon-keys.gpg");
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, held.data(), held.size(), &db), 0);
    const std::string oldEntry = "file " + std::to_string(0640) + " old\n";
    std::map<std::string, int> ends;
    int runs = 0;
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "replacing a file" : "a new file");
        auto reset = [&] {
            for (const auto &entry : fs::directory_iterator(dir))
                fs::remove(entry.path());
            if (existing) {
                qeltest::writeFile(out, "old\n");
                ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
            }
        };
        auto exportOnce = [&] {
            QELFileSpec *target = spec(out);
            const QELStatus s = qelExportKeys(ctx, qelOptionExportKeySet(ctx, qelKeyDBGetRootSet(db)),
                                              qelOptionOutputFile(ctx, target), qelOptionLastOption(ctx));
            EXPECT_EQ(qelFileSpecFree(target), 0);
            return s;
        };
        everyTwoCalls(3, 8, reset, exportOnce, [&](QELStatus status) {
            ++runs;
            ++ends[std::to_string(status)];
            const auto after = snapshot(dir);
            for (const auto &[name, entry] : after) {
                const bool atItsName = name == "keys.asc";
                if (status == 0) {
                    EXPECT_TRUE(atItsName || entry == oldEntry) << name;
                } else if (!(existing && atItsName && entry == oldEntry)) {
                    EXPECT_EQ(status, QELError_OutputLeftBehind) << name << " left unnamed";
                }
            }
            if (existing && status != 0) {
                EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const auto &e) { return e.second == oldEntry; }))
                    << "the old file is lost";
            }
        });
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_EQ(qelKeyDBRelease(db), 0);
    printEnds("key export", runs, ends);
}

void JobCommitTest::sweepTwoOutputs(bool secondExists)
{
    qeltest::TempDir temp("qeljobcommit");
    const fs::path dir = temp.path();
    const std::string x = (dir / "x.txt").string(), y = (dir / "y.txt").string();
    std::vector<Old> olds = {{"x.txt", "file " + std::to_string(0600) + " x old\n"}};
    if (secondExists)
        olds.push_back({"y.txt", "file " + std::to_string(0644) + " y old\n"});
    const std::map<std::string, std::string> placed = {
        {"x.txt", "file " + std::to_string(0600) + " " + plain_},
        {"y.txt", "file " + std::to_string(secondExists ? 0644 : 0600) + " " + other_}};
    auto reset = [&] {
        for (const auto &entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        qeltest::writeFile(x, "x old\n");
        ASSERT_EQ(::chmod(x.c_str(), 0600), 0);
        if (secondExists) {
            qeltest::writeFile(y, "y old\n");
            ASSERT_EQ(::chmod(y.c_str(), 0644), 0);
        }
    };
    std::map<std::string, int> ends;
    int runs = 0;
    for (const int linkError : {0, EPERM}) {
        SCOPED_TRACE(linkError != 0 ? "no hard links" : "hard links");
        const Bytes pieces = encrypt(plain_, true, true) + encrypt(other_, true, true);
        std::optional<Script> script;
        auto once = [&] {
            gFailLink = linkError;
            script.emplace();
            script->outputs = {x, y};
            return decode(pieces, "", false, *script);
        };
        everyTwoCalls(10, 12, reset, once, [&](QELStatus status) {
            ++runs;
            ++ends[std::to_string(status) + (script->errorsNaming.empty() ? "" : ", files named")];
            expectNothingLost(dir, status, *script, olds, placed);
        });
        if (::testing::Test::HasFailure())
            return;
    }
    printEnds(secondExists ? "two files replaced" : "a file replaced, a new file", runs, ends);
}

} // namespace
