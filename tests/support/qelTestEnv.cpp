/*
 * Implements the private homes declared in qelTestEnv.h. TempDir makes a directory under /tmp, can
 * point QELPATH, HOME and TMP at it, and on destruction in the process that made it puts those
 * variables back and removes the tree. HomeEnvironment, SDKHomeTest and SDKSuite start the SDK
 * inside such a home for the whole binary, one test or one suite, and take it down before the home
 * goes. runInChild runs one function in a forked child, and NoSystemGenerator swaps in a system
 * generator that always fails while it lives.
 */
#include "qelTestEnv.h"

#include "qelTestHooks.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/wait.h>
#include <unistd.h>

namespace qeltest {

TempDir::TempDir(const std::string &prefix)
{
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    // mkdtemp rewrites the six X's in place, so pattern then holds the real path; without a
    // directory nothing after could work, hence the abort.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary directory from " << pattern;
        std::abort();
    }
    path_ = pattern;
    owner_ = ::getpid();
}

TempDir::~TempDir()
{
    // A copy of the object inherited by a fork must neither remove the parent's directory nor
    // touch its environment.
    if (::getpid() != owner_)
        return;
    for (const auto &[name, value] : before_)
        if (const char *now = std::getenv(name.c_str()); now != nullptr && path_ == now) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::becomeHome()
{
    for (const char *name : {"QELPATH", "HOME", "TMP"}) {
        const char *value = std::getenv(name);
        before_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        ::setenv(name, path_.c_str(), 1);
    }
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

int runInChild(int (*fn)(), bool unprivileged)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (unprivileged && ::geteuid() == 0) {
            // Group ids are dropped first: once the user id is no longer root, setresgid would be
            // refused.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(90);
        }
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 99.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

bool HomeEnvironment::ownsASelectedTest() const
{
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite &suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo &test = *suite.GetTestInfo(t);
            // Compares against the source file recorded for each selected test, so filtered runs
            // leave other files' environments idle.
            if (test.should_run() && file_ == test.file())
                return true;
        }
    }
    return false;
}

void HomeEnvironment::SetUp()
{
    active_ = ownsASelectedTest();
    if (!active_)
        return;
    home_ = std::make_unique<TempDir>(prefix_);
    home_->becomeHome();
    if (sdk_ == SDK::Up) {
        ASSERT_EQ(qelSDKInit(kSDKTestFlags), QELError_NoErr);
    }
}

void HomeEnvironment::TearDown()
{
    if (!active_)
        return;
    if (sdk_ == SDK::Up)
        static_cast<void>(qelSDKCleanup());
    home_.reset();
}

HomeEnvironment *addHomeEnvironment(const std::string &prefix, HomeEnvironment::SDK sdk, const char *file)
{
    auto *environment = new HomeEnvironment(prefix, sdk, file);
    ::testing::AddGlobalTestEnvironment(environment);
    return environment;
}

void SDKHomeTest::SetUp()
{
    // The home comes first, so qelSDKInit already sees the private QELPATH; a failed ASSERT
    // returns early with context_ still null, which TearDown then skips.
    HomeTest::SetUp();
    ASSERT_EQ(qelSDKInit(kSDKTestFlags), QELError_NoErr);
    ASSERT_EQ(qelContextNew(QELSDKVersion, &context_), QELError_NoErr);
}

void SDKHomeTest::TearDown()
{
    if (context_ != nullptr)
        static_cast<void>(qelContextFree(context_));
    context_ = nullptr;
    static_cast<void>(qelSDKCleanup());
}

QELContext *SDKSuite::context = nullptr;
std::unique_ptr<TempDir> SDKSuite::home;

void SDKSuite::SetUpTestSuite()
{
    home = std::make_unique<TempDir>("qelsuite");
    home->becomeHome();
    ASSERT_EQ(qelSDKInit(kSDKTestFlags), QELError_NoErr);
    ASSERT_EQ(qelContextNew(QELSDKVersion, &context), QELError_NoErr);
}

void SDKSuite::TearDownTestSuite()
{
    static_cast<void>(qelContextFree(context));
    context = nullptr;
    static_cast<void>(qelSDKCleanup());
    home.reset();
}

NoSystemGenerator::NoSystemGenerator()
{
    QELRandomSourceConfig config{};
    // Every request to the system generator fails with -1.
    config.systemGenerator = [](void *, std::size_t) -> long { return -1; };
    qelRandomSourcesConfigure(&config);
}

NoSystemGenerator::~NoSystemGenerator() { qelRandomSourcesConfigure(nullptr); }

} // namespace qeltest
