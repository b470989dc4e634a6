// A fork while another thread waits for the service's reply: the fork waits
// for that exchange, the parent gets its own reply on its own connection,
// and the child's first call goes over a connection and a registration of
// its own, never the parent's stream.
#include "qelRPCCallsInternal.h"
#include "qelRPCClientInternal.h"
#include "qelTestEnv.h"
#include "qelTestFork.h"
#include "qelTestHooks.h"
#include "qelTestService.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qeltest::Packet;
using qeltest::ServiceAction;
using qeltest::TestService;

auto *const g_env = qeltest::addHomeEnvironment("qelrpcfork", qeltest::HomeEnvironment::SDK::Up);

// Set by a fork handler of the test's own, which runs before the SDK's
// (handlers entered later prepare first): the fork has begun.
std::atomic<bool> g_forking{false};
void noteFork()
{
    g_forking.store(true);
    g_forking.notify_all();
}

std::uint64_t handleOf(const Packet &request)
{
    std::uint64_t handle = 0;
    std::memcpy(&handle, request.data() + 4, 8);
    return handle;
}

// Call 63 answers three counts: the low half of the client handle the
// request carried, the number of handshakes the service had answered, and 63.
QELStatus counts(std::array<QELRPCItem, 3> &out) { return qelRPCCall(QELRPCCall_PassCacheGetCounts, {}, out); }

class RPCFork : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *why = qeltest::forkBesideThreadsUnsupported())
            GTEST_SKIP() << why;
        qelRPCResetForTesting();
    }
    void TearDown() override
    {
        service_.reset();
        qelRPCResetForTesting();
        qelRPCSetSocketPathForTesting(nullptr);
    }
    std::unique_ptr<TestService> service_;
};

TEST_F(RPCFork, AChildForkedDuringAnExchangeConnectsOfItsOwn)
{
    static const bool hooked = pthread_atfork(noteFork, nullptr, nullptr) == 0;
    ASSERT_TRUE(hooked);
    constexpr std::uint64_t kParent = 0x1111000000000001ull, kChild = 0x2222000000000002ull;
    std::atomic<int> handshakes{0};
    std::atomic<bool> waiting{false};
    service_ = std::make_unique<TestService>(g_env->dir() + "/forkservice");
    service_->setScript([&](std::uint32_t call, const Packet &request) {
        if (call == 0) {
            Packet items;
            TestService::put64(items, ++handshakes == 1 ? kParent : kChild);
            return ServiceAction{ServiceAction::Kind::Send, TestService::reply(0, items)};
        }
        const std::uint64_t handle = handleOf(request);
        if (handle == kParent && !g_forking.load()) {
            // The parent's first call: answered once a fork has begun.
            waiting.store(true);
            waiting.notify_all();
            g_forking.wait(false);
        }
        Packet items;
        TestService::put32(items, std::uint32_t(handle));
        TestService::put32(items, std::uint32_t(handshakes.load()));
        TestService::put32(items, call);
        return ServiceAction{ServiceAction::Kind::Send, TestService::reply(0, items)};
    });
    qelRPCSetSocketPathForTesting(service_->path().c_str());
    ASSERT_EQ(qelRPCConnect(1), QELError_NoErr);
    ASSERT_EQ(qelRPCClientHandle(), kParent);

    std::array<QELRPCItem, 3> parentOut{};
    QELStatus parentStatus = QELError_Unavailable;
    std::thread exchange([&] { parentStatus = counts(parentOut); });
    waiting.wait(false); // the request is with the service, the reply not yet sent

    const pid_t pid = fork();
    if (pid == 0) {
        std::array<QELRPCItem, 3> out{};
        if (counts(out) != QELError_NoErr)
            _exit(2);
        if (out[0].value != std::uint32_t(kChild) || qelRPCClientHandle() != kChild)
            _exit(3);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    exchange.join();
    EXPECT_EQ(parentStatus, QELError_NoErr);
    EXPECT_EQ(parentOut[0].value, std::uint32_t(kParent));
    EXPECT_EQ(parentOut[1].value, 1u); // answered before the child's handshake
    EXPECT_EQ(parentOut[2].value, 63u);

    // A child waiting for a lock it inherited held would never end: the
    // bound only keeps the test from hanging with it.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child's service call hung";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The parent's connection is still its own, in step, and registered once.
    std::array<QELRPCItem, 3> again{};
    ASSERT_EQ(counts(again), QELError_NoErr);
    EXPECT_EQ(again[0].value, std::uint32_t(kParent));
    EXPECT_EQ(handshakes.load(), 2);
    EXPECT_EQ(qelRPCClientHandle(), kParent);
}

} // namespace
