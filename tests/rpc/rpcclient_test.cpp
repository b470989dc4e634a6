// Connecting to the service and SDK start-up in service mode. The
// service-mode flag belongs to the process, so this file has a process of
// its own; each test starts from a reset client.
#include "qelMemoryInternal.h"
#include "qelRPCClientInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"
#include "qelTestService.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using qeltest::Packet;
using qeltest::ServiceAction;
using qeltest::TestService;

auto *const g_env = qeltest::addHomeEnvironment("qelrpcclient");

class RPCClient : public ::testing::Test {
protected:
    // Each test starts from a reset client, because the service-mode state belongs to the whole
    // process and would otherwise carry over from the test before.
    void SetUp() override { qelRPCResetForTesting(); }
    // Tears down in the reverse order of setup. A test that left the SDK running is forced down
    // first. The client is then reset, and the socket path goes back to its default so no later
    // test dials this test's socket.
    void TearDown() override
    {
        if (qelSDKIsInitialized())
            static_cast<void>(qelSDKForceCleanup());
        qelRPCResetForTesting();
        qelRPCSetSocketPathForTesting(nullptr);
    }
    std::string socketPath(const char *name) const { return g_env->dir() + "/" + name; }
};

// The handshake request has 44 bytes in all: 4 for the call number, 8 for the handle, 4 for the
// length, 4 more for the next word, and three 8-byte zero words (4 + 8 + 4 + 4 + 24 = 44).
Packet expectedHandshake()
{
    Packet bytes;
    TestService::put32(bytes, 0);  // call 0
    TestService::put64(bytes, 0);  // no client handle yet
    TestService::put32(bytes, 44); // total length
    TestService::put32(bytes, 220);
    for (int i = 0; i < 3; ++i)
        TestService::put64(bytes, 0);
    return bytes;
}

TEST_F(RPCClient, ModeMustBeOne)
{
    // Only mode 1 connects. Both neighbouring values are refused with NotInitialized, and no
    // connection is left enabled.
    EXPECT_EQ(qelRPCConnect(0), QELError_NotInitialized);
    EXPECT_EQ(qelRPCConnect(2), QELError_NotInitialized);
    EXPECT_EQ(qelRPCEnabled(), 0);
    EXPECT_EQ(qelRPCClientExit(), QELError_NoErr); // never registered: nothing sent
}

TEST_F(RPCClient, StartUpWithoutServiceFails)
{
    qelRPCSetSocketPathForTesting(socketPath("nobody").c_str());
    // The socket path names a file no service listens on. Start-up fails and leaves neither an
    // initialized SDK nor a global memory manager behind.
    EXPECT_EQ(qelSDKInit(QELSDKInit_NoHousekeeping), QELError_NotInitialized);
    EXPECT_FALSE(qelSDKIsInitialized());
    EXPECT_EQ(qelMemMgrGetGlobal(), nullptr);
    EXPECT_EQ(qelRPCEnabled(), 0);
}

TEST_F(RPCClient, NoServiceFlagNeverConnects)
{
    TestService service(socketPath("unused"));
    qelRPCSetSocketPathForTesting(service.path().c_str());
    // A service is listening, but the NoService flag keeps the SDK in process, so the service
    // records no call at all.
    ASSERT_EQ(qelSDKInit(QELSDKInit_NoService | QELSDKInit_NoHousekeeping), QELError_NoErr);
    EXPECT_EQ(qelRPCEnabled(), 0);
    EXPECT_EQ(qelSDKCleanup(), QELError_NoErr);
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(RPCClient, RefusedHandshakeFailsStartUpCleanly)
{
    Packet handshake;
    TestService service(socketPath("refusing"));
    // The script keeps the handshake request and answers it with a BadParams reply. Start-up must
    // report the handshake failure and undo everything it began: no housekeeping, no memory
    // manager, and only call 0 on the service.
    service.setScript([&](std::uint32_t call, const Packet &request) {
        if (call != 0)
            return ServiceAction{};
        handshake = request;
        return ServiceAction{ServiceAction::Kind::Send, TestService::reply(QELError_BadParams)};
    });
    qelRPCSetSocketPathForTesting(service.path().c_str());
    EXPECT_EQ(qelSDKInit(0), QELError_ServiceHandshakeFailed);
    EXPECT_EQ(handshake, expectedHandshake());
    EXPECT_FALSE(qelSDKIsInitialized());
    EXPECT_FALSE(qelHousekeepingIsRunning());
    EXPECT_EQ(qelMemMgrGetGlobal(), nullptr);
    EXPECT_EQ(qelRPCEnabled(), 0);
    EXPECT_EQ(service.calls(), std::vector<std::uint32_t>{0});
}

TEST_F(RPCClient, StartUpInServiceModeAndCleanupEndTheRegistration)
{
    // The child service hands out this handle. The client must report it back unchanged and clear
    // it to 0 once cleanup has sent call 45.
    TestService service(TestService::InChild{}, socketPath("service"), {}, 0x1122334455667788ull);
    qelRPCSetSocketPathForTesting(service.path().c_str());
    ASSERT_EQ(qelSDKInit(0), QELError_NoErr);
    EXPECT_EQ(qelRPCEnabled(), 1);
    EXPECT_EQ(qelRPCClientHandle(), 0x1122334455667788ull);
    // The seed file was chosen in the service.
    std::vector<std::uint32_t> calls = service.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], 0u);
    EXPECT_EQ(calls[1], 44u);
    EXPECT_EQ(qelSDKCleanup(), QELError_NoErr);
    EXPECT_EQ(qelRPCClientHandle(), 0u);
    EXPECT_EQ(service.calls().back(), 45u);
    // The connection ends with the SDK: a later start-up without the
    // service runs in process.
    EXPECT_EQ(qelRPCEnabled(), 0);
    EXPECT_EQ(qelRPCClientExit(), QELError_NoErr); // handle cleared: nothing sent
}

TEST_F(RPCClient, HandshakeAndClientExitAreByteExact)
{
    Packet handshake, exitRequest;
    // The script stores call 0 as the handshake and every other call as the exit request. The
    // connection is made by hand, after the SDK's memory manager exists.
    TestService service(socketPath("exact"), 0x99);
    service.setScript([&](std::uint32_t call, const Packet &request) {
        (call == 0 ? handshake : exitRequest) = request;
        return ServiceAction{};
    });
    qelRPCSetSocketPathForTesting(service.path().c_str());
    // Packets come from the SDK's global memory manager.
    ASSERT_EQ(qelSDKInit(qeltest::kSDKTestFlags), QELError_NoErr);
    ASSERT_EQ(qelRPCConnect(1), QELError_NoErr);
    EXPECT_EQ(qelRPCClientExit(), QELError_NoErr);
    EXPECT_EQ(handshake, expectedHandshake());
    // The exit request has 16 bytes: call 45 (4 bytes), the handle 0x99 the service gave (8
    // bytes), and the length word (4 bytes).
    Packet expected;
    TestService::put32(expected, 45);
    TestService::put64(expected, 0x99);
    TestService::put32(expected, 16);
    EXPECT_EQ(exitRequest, expected);
}

} // namespace
