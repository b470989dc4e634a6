// A service that misbehaves never hangs the application: each public call
// returns its status once the reply timeout has run out (or at once when
// the reply is malformed), the connection is closed, clean-up finishes, and
// the SDK starts again afterwards, with a service or without.
#include "qelContext.h"
#include "qelKeyDB.h"
#include "qelRPCClientInternal.h"
#include "qelSDK.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"
#include "qelTestService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using qeltest::Packet;
using qeltest::ServiceAction;
using qeltest::TestService;
using Kind = ServiceAction::Kind;

auto *const g_env = qeltest::addHomeEnvironment("qelrpctimeout");

// Read before any test can change it.
const int g_timeoutAtStart = qelRPCReplyTimeout();

// The call under test waits this long; everything that must work around it
// (start-up's handshake, making a context, starting again) gets the
// generous one, so that a loaded machine cannot make it time out.
constexpr std::uint32_t kTimeoutMs = 200;
constexpr std::uint32_t kGenerousMs = 60000;
// Far above the short timeout and below the generous one: a call under test
// that takes longer than this waited for something other than its timeout.
constexpr auto kPromptly = std::chrono::seconds(30);

constexpr std::uint32_t kCallNewInMemory = 35;

Packet header(std::int32_t status, std::uint32_t length)
{
    Packet p;
    TestService::put32(p, std::uint32_t(status));
    TestService::put32(p, length);
    return p;
}

// The services run in child processes of their own, as the real one does:
// a service thread of this process would wait for locks that the calling
// thread holds across its call.

void setTimeout(std::uint32_t milliseconds) { ASSERT_EQ(qelSDKSetServiceTimeout(milliseconds), QELError_NoErr); }

// Runs a call and checks that it came back promptly.
QELStatus prompt(const std::function<QELStatus()> &call)
{
    const auto start = std::chrono::steady_clock::now();
    const QELStatus status = call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    return status;
}

// The call under test alone runs with the short timeout.
QELStatus underTest(const std::function<QELStatus()> &call)
{
    setTimeout(kTimeoutMs);
    const QELStatus status = prompt(call);
    setTimeout(kGenerousMs);
    return status;
}

sockaddr_un addressOf(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A socket listening at path with the given backlog.
int listenAt(const std::string &path, int backlog)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    unlink(path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    return fd;
}

// Accepts one connection and closes it at once, before reading anything.
class ClosingListener {
public:
    explicit ClosingListener(std::string path) : path_(std::move(path))
    {
        fd_ = listenAt(path_, 4);
        thread_ = std::thread([this] {
            int client = accept(fd_, nullptr, nullptr);
            if (client >= 0)
                close(client);
        });
    }
    ~ClosingListener()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
};

class ServiceTimeout : public ::testing::Test {
protected:
    void SetUp() override
    {
        qelRPCResetForTesting();
        setTimeout(kGenerousMs);
    }
    void TearDown() override
    {
        while (qelSDKIsInitialized())
            static_cast<void>(qelSDKCleanup());
        qelRPCResetForTesting();
        qelRPCSetSocketPathForTesting(nullptr);
        qelRPCSetReplyTimeout(QELRPCDefaultReplyTimeout);
    }
    std::string socketPath(const char *name) const { return g_env->dir() + "/" + name; }

    // The SDK starts without the service and works in process; then with a
    // service that behaves.
    void startsAgain()
    {
        ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), QELError_NoErr);
        EXPECT_EQ(qelRPCEnabled(), 0);
        QELContext *context = nullptr;
        ASSERT_EQ(qelContextNew(QELSDKVersion, &context), QELError_NoErr);
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBNewInMemory(context, &db), QELError_NoErr);
        EXPECT_NE(db, nullptr);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        EXPECT_EQ(qelContextFree(context), QELError_NoErr);
        EXPECT_EQ(qelSDKCleanup(), QELError_NoErr);

        TestService good(TestService::InChild{}, socketPath("good"));
        qelRPCSetSocketPathForTesting(good.path().c_str());
        ASSERT_EQ(qelSDKInit(QELSDKInit_NoHousekeeping), QELError_NoErr);
        EXPECT_EQ(qelRPCEnabled(), 1);
        EXPECT_EQ(qelSDKCleanup(), QELError_NoErr);
        EXPECT_EQ(qelRPCEnabled(), 0);
        EXPECT_EQ(good.calls().back(), 45u); // the registration ended
    }
};

TEST_F(ServiceTimeout, DefaultIsThirtySecondsAndCanBeChanged)
{
    EXPECT_EQ(g_timeoutAtStart, 30000);
    setTimeout(kTimeoutMs);
    EXPECT_EQ(qelRPCReplyTimeout(), int(kTimeoutMs));
    ASSERT_EQ(qelSDKSetServiceTimeout(0), QELError_NoErr);
    EXPECT_LT(qelRPCReplyTimeout(), 0); // without limit
    ASSERT_EQ(qelSDKSetServiceTimeout(0xFFFFFFFFu), QELError_NoErr);
    EXPECT_GT(qelRPCReplyTimeout(), 0);
}

TEST_F(ServiceTimeout, ABrokenReplyToACallEndsTheCallNotTheApplication)
{
    Packet midReply = header(0, 100);
    midReply.resize(40, 0);
    const struct Row {
        const char *name;
        ServiceAction action;
        QELStatus expected;
    } rows[] = {
        {"never answers", {Kind::Silent, {}}, QELError_Unavailable},
        {"stalls after the header", {Kind::Send, header(0, 100)}, QELError_Unavailable},
        {"stalls mid-reply", {Kind::Send, midReply}, QELError_Unavailable},
        {"announces a length past any reply", {Kind::Send, header(0, 0xFFFFFFF0u)}, QELError_BadPacketFormat},
        {"announces 60 MiB and stalls", {Kind::Send, header(0, 60u << 20)}, QELError_Unavailable},
        {"closes instead of answering", {Kind::SendClose, {}}, QELError_ReadFailed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TestService service(TestService::InChild{}, socketPath("hostile"), [&](std::uint32_t call, const Packet &) {
            return call == kCallNewInMemory ? row.action : ServiceAction{};
        });
        qelRPCSetSocketPathForTesting(service.path().c_str());
        ASSERT_EQ(qelSDKInit(QELSDKInit_NoHousekeeping), QELError_NoErr);
        QELContext *context = nullptr;
        ASSERT_EQ(qelContextNew(QELSDKVersion, &context), QELError_NoErr);
        QELKeyDB *db = reinterpret_cast<QELKeyDB *>(&service);
        EXPECT_EQ(underTest([&] { return qelKeyDBNewInMemory(context, &db); }), row.expected);
        EXPECT_EQ(db, nullptr);
        // The connection is closed: the next call fails at once.
        EXPECT_EQ(prompt([&] { return qelKeyDBNewInMemory(context, &db); }), QELError_NotInitialized);
        prompt([&] { return qelContextFree(context); });
        EXPECT_EQ(prompt([] { return qelSDKCleanup(); }), QELError_NoErr);
        EXPECT_FALSE(qelSDKIsInitialized());
        EXPECT_EQ(qelRPCEnabled(), 0);
        startsAgain();
        qelRPCSetSocketPathForTesting(nullptr);
    }
}

TEST_F(ServiceTimeout, AServiceThatClosesAfterAcceptFailsStartUp)
{
    ClosingListener listener(socketPath("closing"));
    qelRPCSetSocketPathForTesting(listener.path().c_str());
    EXPECT_EQ(prompt([] { return qelSDKInit(QELSDKInit_NoHousekeeping); }), QELError_ServiceHandshakeFailed);
    EXPECT_FALSE(qelSDKIsInitialized());
    EXPECT_EQ(qelRPCEnabled(), 0);
    startsAgain();
}

TEST_F(ServiceTimeout, AServiceSilentAtTheHandshakeFailsStartUpInTime)
{
    TestService service(TestService::InChild{}, socketPath("silent"),
                        [](std::uint32_t, const Packet &) { return ServiceAction{Kind::Silent, {}}; });
    qelRPCSetSocketPathForTesting(service.path().c_str());
    EXPECT_EQ(underTest([] { return qelSDKInit(QELSDKInit_NoHousekeeping); }), QELError_ServiceHandshakeFailed);
    EXPECT_EQ(qelRPCEnabled(), 0);
    startsAgain();
}

// Listens with its backlog full and never accepts: a connect() that blocks
// would wait for ever.
class FullBacklogListener {
public:
    explicit FullBacklogListener(std::string path) : path_(std::move(path))
    {
        fd_ = listenAt(path_, 0);
        const sockaddr_un address = addressOf(path_);
        // Connections nobody accepts, until the next one would have to wait.
        for (int i = 0; i < 64 && !full_; ++i) {
            int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (connect(c, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
                waiting_.push_back(c);
            } else {
                full_ = errno == EAGAIN;
                close(c);
            }
        }
    }
    ~FullBacklogListener()
    {
        for (int c : waiting_)
            close(c);
        close(fd_);
        unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    bool full() const { return full_; }

private:
    std::string path_;
    int fd_ = -1;
    bool full_ = false;
    std::vector<int> waiting_;
};

TEST_F(ServiceTimeout, AServiceThatNeverAcceptsFailsStartUpInTime)
{
    FullBacklogListener listener(socketPath("full"));
    ASSERT_TRUE(listener.full());
    qelRPCSetSocketPathForTesting(listener.path().c_str());
    EXPECT_NE(underTest([] { return qelSDKInit(QELSDKInit_NoHousekeeping); }), QELError_NoErr);
    EXPECT_FALSE(qelSDKIsInitialized());
    EXPECT_EQ(qelRPCEnabled(), 0);
    startsAgain();
}

TEST_F(ServiceTimeout, AStartUpThatFailsAfterTheHandshakeUndoesTheConnection)
{
    // The handshake succeeds; the service goes away when start-up selects
    // the seed file, or stalls there.
    for (Kind kind : {Kind::SendClose, Kind::Silent}) {
        SCOPED_TRACE(kind == Kind::SendClose ? "closes" : "stalls");
        TestService service(TestService::InChild{}, socketPath("leaving"), [kind](std::uint32_t call, const Packet &) {
            return call == 0 ? ServiceAction{} : ServiceAction{kind, {}};
        });
        qelRPCSetSocketPathForTesting(service.path().c_str());
        // The stall is the call under test; should the short timeout cut the
        // handshake instead on a loaded machine, start-up fails all the same.
        EXPECT_NE(underTest([] { return qelSDKInit(QELSDKInit_NoHousekeeping); }), QELError_NoErr);
        EXPECT_FALSE(qelSDKIsInitialized());
        EXPECT_EQ(qelRPCEnabled(), 0);
        EXPECT_EQ(qelRPCClientHandle(), 0u);
        startsAgain();
    }
}

} // namespace
