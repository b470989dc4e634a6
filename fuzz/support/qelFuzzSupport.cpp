/*
 * Sets up a private environment for the fuzz targets and keeps the objects they share for the
 * whole process. startOnce makes a directory under /tmp, points HOME, QELPATH, TMP and TMPDIR at
 * it, registers its removal at exit and, when asked, starts the SDK. The heap manager, SDK context
 * and toolkit context are each made on their first call and returned unchanged after that.
 * ScratchDir makes per-run directories under that home. check and fail turn any broken expectation
 * into an abort.
 */
#include "qelFuzzSupport.h"

#include "qelContextInternal.h"
#include "qelMemoryInternal.h"
#include "qelPKI.h"
#include "qelSDKInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace qelfuzz {

namespace {

// Empty until startOnce has made the directory; ScratchDir falls back to /tmp while it is empty.
std::string g_home;

void removeHome()
{
    std::error_code ignored; // best effort when the process ends
    fs::remove_all(g_home, ignored);
}

} // namespace

void startOnce(bool startSDK)
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array; g_home then
    // copies the name it produced.
    char pattern[] = "/tmp/qelfuzz.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        fail("cannot make the private home");
    g_home = pattern;
    // Registered only after mkdtemp succeeded, because fail aborts otherwise, so removeHome never
    // runs with an empty g_home.
    std::atexit(removeHome);
    // The last argument 1 overwrites values inherited from the environment.
    for (const char *name : {"HOME", "QELPATH", "TMP", "TMPDIR"})
        ::setenv(name, g_home.c_str(), 1);
    // The SDK starts only after the environment points at the private directory, so it already
    // sees those paths when it starts.
    if (startSDK && qelSDKInit(QELSDKInit_NoService | QELSDKInit_NoHousekeeping) != QELError_NoErr)
        fail("SDK start-up failed");
}

QELMemoryMgr *heapMgr()
{
    // A function-local static, so the lambda runs once on the first call; a failed creation aborts
    // through check instead of returning null.
    static QELMemoryMgr *mgr = [] {
        QELMemoryMgr *m = nullptr;
        check(qelMemMgrNewHeap(&m) == QELError_NoErr, "no heap manager");
        return m;
    }();
    return mgr;
}

const std::string &home()
{
    return g_home;
}

ScratchDir::ScratchDir()
{
    // mkdtemp writes into the string's own buffer, which std::string::data() makes writable.
    std::string pattern = (g_home.empty() ? std::string("/tmp") : g_home) + "/run.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("cannot make a scratch directory");
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored; // a leftover is removed with the home at exit
    // Entries may have been left without search or write rights.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::set<std::string> listTree(const std::string &dir)
{
    std::set<std::string> paths;
    std::error_code error;
    // The loop stops at the first error, so an unreadable subdirectory ends the listing with only
    // what was found before it.
    for (auto it = fs::recursive_directory_iterator(dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string rel = fs::relative(it->path(), dir).string();
        // The iterator does not follow symlinks, and a link to a directory is listed without the
        // trailing slash.
        if (it->is_directory(error) && !it->is_symlink(error))
            rel += '/';
        paths.insert(rel);
    }
    return paths;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened leaves the stream failed, so the iterator range is empty and so
    // is the result.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    // False when opening or any part of the write failed.
    return static_cast<bool>(out);
}

void fail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

std::uint8_t Input::u8()
{
    // Reading past the end gives 0 instead of failing, so a short input still yields values.
    if (size_ == 0)
        return 0;
    --size_;
    return *data_++;
}

std::uint32_t Input::u32()
{
    std::uint32_t v = 0;
    // Big-endian: with only AB CD left, the result is 0xABCD0000, because the missing bytes read
    // as zero.
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | u8();
    return v;
}

std::vector<std::uint8_t> Input::bytes(std::size_t n)
{
    // Clamped to what is left, so the caller cannot run past the input.
    n = n < size_ ? n : size_;
    std::vector<std::uint8_t> out(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return out;
}

QELContext *sharedContext()
{
    static QELContext *context = [] {
        QELContext *c = nullptr;
        check(qelContextNew(QELSDKVersion, &c) == QELError_NoErr, "no SDK context");
        return c;
    }();
    return context;
}

QELPKIContext *sharedPKIContext()
{
    static QELPKIContext *context = [] {
        QELPKIContext *c = nullptr;
        check(qelPKIContextNew(&c, nullptr, nullptr, nullptr, nullptr, nullptr) == 0, "no toolkit context");
        return c;
    }();
    return context;
}

} // namespace qelfuzz
