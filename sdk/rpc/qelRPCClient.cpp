// The client end of the local SDK service connection: connecting, the
// handshake that registers this client, the exchange of one request for one
// reply, and ending the registration.
//
// The stream is the only channel to the service, so the exchange guards it:
// every transfer rides out short reads and writes and interrupts, writes
// never raise SIGPIPE, and a reply that cannot be trusted (a header short or
// out of bounds, a service that goes away or falls silent, bytes beyond the
// reply) closes the connection rather than leaving the next call reading
// the middle of an old reply. The client never ends the process.
//
// The connection is held across fork() like every lock of the SDK, so a
// fork waits for an exchange under way to end. The child does not share the
// parent's stream (the two would read each other's replies): it drops its
// copy of the socket, and its first exchange connects and registers afresh.
#include "qelRPCClientInternal.h"

#include "qelForkInternal.h"
#include "qelHelpers.h"
#include "qelLock.h"
#include "qelMemoryInternal.h"
#include "qelTestHooks.h"
#include "qelWipe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr char kServicePath[] = "/var/.qelsdksock";
constexpr std::uint32_t kCallHandshake = 0;
constexpr std::uint32_t kCallClientExit = 45;
constexpr std::int32_t kProtocolNumber = 220;

std::atomic<std::uint8_t> g_serviceMode{0};
std::atomic<std::uint64_t> g_clientHandle{0};
// The socket and every request/reply exchange on it. Its holder may wait
// long for the service: a thread that finds it held sleeps, never spins.
QELLock g_serviceLock;
int g_socket = -1;
std::string g_socketPath = kServicePath; // guarded by g_serviceLock
// In a child forked while connected: the parent's socket is closed here and
// the next exchange connects and registers first. Guarded by g_serviceLock.
bool g_reconnect = false;

void closeLocked();

[[maybe_unused]] const bool kForkSafe = qelForkRegister(
    QELForkRank::ServiceClient, {[] { g_serviceLock.lock(); }, [] { g_serviceLock.unlock(); },
                                 [] {
                                     // Only the child's copy of the descriptor goes: the
                                     // parent's connection stays open.
                                     if (g_socket >= 0) {
                                         closeLocked();
                                         g_reconnect = true;
                                         g_clientHandle.store(0);
                                     }
                                     g_serviceLock.unlock();
                                 }});
// How long the service may keep the client waiting for one exchange (the
// request written and the whole reply read), in milliseconds (-1: as long
// as it takes). A service that stops answering, or answers a byte at a
// time, must not hang the application: past this the call fails and the
// connection is closed.
std::atomic<int> g_replyTimeout{QELRPCDefaultReplyTimeout};
// When the exchange under way runs out of time; guarded by g_serviceLock.
bool g_unlimited = false;
std::chrono::steady_clock::time_point g_deadline;
std::atomic<int> g_failReplyAlloc{0};
thread_local bool t_serving = false;

enum class Transfer { Done, Lost, TimedOut };

// With the lock held, at the start of an exchange.
void startClock()
{
    const int timeout = g_replyTimeout.load();
    g_unlimited = timeout < 0;
    g_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_unlimited ? 0 : timeout);
}

Transfer waitFor(int fd, short events)
{
    for (;;) {
        int timeout = -1; // poll waits without limit
        if (!g_unlimited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                g_deadline - std::chrono::steady_clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Transfer::Lost;
        return r == 0 ? Transfer::TimedOut : Transfer::Done;
    }
}

Transfer waitReadable(int fd) { return waitFor(fd, POLLIN); }

Transfer readAll(int fd, std::uint8_t *data, std::size_t length)
{
    while (length != 0) {
        if (Transfer w = waitReadable(fd); w != Transfer::Done)
            return w;
        ssize_t n = read(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Transfer::Lost;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return Transfer::Done;
}

// A service that stops reading a long request is waited for no longer than
// for a reply.
Transfer writeAll(int fd, const std::uint8_t *data, std::size_t length)
{
    while (length != 0) {
        if (Transfer w = waitFor(fd, POLLOUT); w != Transfer::Done)
            return w;
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return Transfer::Lost;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return Transfer::Done;
}

// Reads and drops n bytes, keeping the stream in step when the reply could
// not be kept.
Transfer drain(int fd, std::uint64_t n)
{
    std::uint8_t scratch[4096];
    while (n != 0) {
        std::size_t chunk = n < sizeof scratch ? std::size_t(n) : sizeof scratch;
        if (Transfer t = readAll(fd, scratch, chunk); t != Transfer::Done)
            return t;
        n -= chunk;
    }
    return Transfer::Done;
}

// With the lock held.
void closeLocked()
{
    if (g_socket >= 0)
        close(g_socket);
    g_socket = -1;
}

// Connects within the service timeout. A service that listens but does not
// accept (its backlog full) would keep a blocking connect() waiting without
// limit: the socket connects without blocking, and a full backlog (EAGAIN
// on a local socket) is tried again until the time is up. The socket
// blocks again once connected; every transfer polls it first anyway.
bool connectInTime(int fd, const sockaddr_un &address)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    startClock();
    bool connected = false;
    for (;;) {
        const int r = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        if (r == 0 || errno == EISCONN) {
            connected = true;
            break;
        }
        if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR) {
            // Under way: done when the socket can be written, with its
            // outcome in SO_ERROR.
            if (waitFor(fd, POLLOUT) != Transfer::Done)
                break;
            int error = 0;
            socklen_t size = sizeof error;
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            break;
        }
        if (errno != EAGAIN)
            break;
        // The backlog is full: wait a little, never past the deadline.
        int pause = 10;
        if (!g_unlimited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                g_deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pause = static_cast<int>(std::min<long long>(pause, left));
        }
        static_cast<void>(poll(nullptr, 0, pause));
    }
    return connected && fcntl(fd, F_SETFL, flags) == 0;
}

QELStatus transferFailure(Transfer t)
{
    return t == Transfer::TimedOut ? QELError_Unavailable : QELError_ReadFailed;
}

// Bytes waiting on the socket before a request is sent mean the service is
// not answering one reply per request. (A service that has gone shows at
// the write.)
bool streamQuiet(int fd)
{
    std::uint8_t byte;
    for (;;) {
        ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n <= 0;
    }
}

std::uint8_t *allocReply(std::size_t size)
{
    if (int n = g_failReplyAlloc.load(); n > 0) {
        g_failReplyAlloc.store(n - 1);
        if (n == 1)
            return nullptr;
    }
    QELMemoryMgr *mgr = qelMemMgrGetGlobal();
    return mgr != nullptr ? static_cast<std::uint8_t *>(qelMemAlloc(mgr, size, 0)) : nullptr;
}

// Connects the socket to the service; false when none answers in time.
bool connectLocked()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof kServicePath <= sizeof address.sun_path);
    if (g_socketPath.size() >= sizeof address.sun_path) {
        close(fd);
        return false;
    }
    std::memcpy(address.sun_path, g_socketPath.c_str(), g_socketPath.size() + 1);
    if (!connectInTime(fd, address)) {
        close(fd);
        return false;
    }
    g_socket = fd;
    return true;
}

QELStatus exchangeLocked(QELRPCPacket *request, QELRPCPacket *reply);

// Registers this client on the connection and keeps the handle the service
// gives it.
QELStatus handshakeLocked()
{
    QELRPCPacket request{};
    QELStatus status = qelRPCPacketNew(&request, kCallHandshake, 0);
    if (status == QELError_NoErr)
        status = qelRPCPacketAppendInt(&request, kProtocolNumber);
    for (int i = 0; i < 3 && status == QELError_NoErr; ++i)
        status = qelRPCPacketAppendU64(&request, 0);
    QELRPCPacket reply{};
    if (status == QELError_NoErr)
        status = exchangeLocked(&request, &reply);
    qelRPCPacketRelease(&request);
    if (status == QELError_NoErr) {
        if (qelRPCReplyRemaining(&reply) < 8)
            status = QELError_ServiceReplyTruncated;
        else
            g_clientHandle.store(qelRPCReplyReadU64(&reply));
    }
    qelRPCPacketRelease(&reply);
    return status;
}

// The first exchange of a child forked while connected: a connection and a
// registration of its own. Its request, made before there was a client
// handle, gets the new one.
QELStatus reconnectLocked(QELRPCPacket *request)
{
    g_reconnect = false;
    if (!connectLocked())
        return QELError_NotInitialized;
    if (handshakeLocked() != QELError_NoErr) {
        closeLocked();
        return QELError_NotInitialized;
    }
    std::uint32_t call;
    std::uint64_t handle;
    std::memcpy(&call, request->data, 4);
    std::memcpy(&handle, request->data + 4, 8);
    if (call != kCallHandshake && handle == 0) {
        handle = g_clientHandle.load();
        std::memcpy(request->data + 4, &handle, 8);
    }
    return QELError_NoErr;
}

// The exchange itself, under the lock; the request stays the caller's.
QELStatus exchangeLocked(QELRPCPacket *request, QELRPCPacket *reply)
{
    if (g_socket < 0 && g_reconnect) {
        if (QELStatus status = reconnectLocked(request); status != QELError_NoErr)
            return status;
    }
    if (g_socket < 0)
        return QELError_NotInitialized;
    const int fd = g_socket;
    startClock();
    if (!streamQuiet(fd)) {
        closeLocked();
        return QELError_BadPacketFormat;
    }
    const auto total = static_cast<std::uint32_t>(request->length);
    std::memcpy(request->data + 12, &total, 4);
    if (Transfer t = writeAll(fd, request->data, total); t != Transfer::Done) {
        closeLocked();
        return t == Transfer::TimedOut ? QELError_Unavailable : QELError_WriteFailed;
    }
    // One read usually brings the whole of a small reply. A service that
    // sends more than the reply it announces is out of step.
    std::uint8_t first[256];
    std::size_t got = 0;
    while (got < QELRPCReplyHeaderSize) {
        if (Transfer w = waitReadable(fd); w != Transfer::Done) {
            closeLocked();
            return transferFailure(w);
        }
        ssize_t n = read(fd, first + got, sizeof first - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            closeLocked();
            return QELError_ReadFailed;
        }
        got += static_cast<std::size_t>(n);
    }
    std::int32_t status;
    std::uint32_t length;
    if (qelRPCReplyHeaderCheck(first, &status, &length) != QELError_NoErr || got > length) {
        closeLocked();
        return QELError_BadPacketFormat;
    }
    std::uint8_t *block = allocReply(length);
    if (block == nullptr) {
        if (drain(fd, length - got) != Transfer::Done)
            closeLocked();
        return QELError_OutOfMemory;
    }
    std::memcpy(block, first, got);
    if (Transfer t = readAll(fd, block + got, length - got); t != Transfer::Done) {
        static_cast<void>(qelMemFree(block));
        closeLocked();
        return transferFailure(t);
    }
    reply->data = block;
    reply->capacity = static_cast<std::int32_t>(length);
    reply->length = static_cast<std::int32_t>(QELRPCReplyHeaderSize);
    reply->secure = 0;
    return status;
}

} // namespace

QELStatus qelRPCReplyHeaderCheck(const std::uint8_t *header, std::int32_t *outStatus, std::uint32_t *outLength)
{
    qel::ByteCursor c(header, QELRPCReplyHeaderSize);
    std::uint32_t status = 0, length = 0;
    if (!c.le32(status) || !c.le32(length) || length < QELRPCReplyHeaderSize || length > QELRPCMaxPacketSize)
        return QELError_BadPacketFormat;
    *outStatus = static_cast<std::int32_t>(status);
    *outLength = length;
    return QELError_NoErr;
}

QELStatus qelRPCSendPacket(QELRPCPacket *request, QELRPCPacket *reply)
{
    if (reply != nullptr)
        *reply = QELRPCPacket{};
    if (request == nullptr || reply == nullptr || request->data == nullptr ||
        request->length < std::int32_t(QELRPCRequestHeaderSize)) {
        qelRPCPacketRelease(request);
        return QELError_BadParams;
    }
    QELStatus status;
    {
        std::lock_guard lock(g_serviceLock);
        status = exchangeLocked(request, reply);
    }
    qelRPCPacketRelease(request);
    return status;
}

void qelRPCMarkDead()
{
    std::lock_guard lock(g_serviceLock);
    closeLocked();
}

std::uint8_t qelRPCEnabled()
{
    return t_serving ? 0 : g_serviceMode.load(std::memory_order_acquire);
}

std::uint64_t qelRPCClientHandle()
{
    return g_clientHandle.load();
}

QELStatus qelRPCHandshake()
{
    std::lock_guard lock(g_serviceLock);
    return handshakeLocked();
}

QELStatus qelRPCConnect(std::int32_t mode)
{
    if (mode != 1)
        return QELError_NotInitialized;
    {
        std::lock_guard lock(g_serviceLock);
        closeLocked();
        g_reconnect = false;
        if (!connectLocked())
            return QELError_NotInitialized;
    }
    if (qelRPCHandshake() != QELError_NoErr) {
        // A half-registered connection is of no use; the next start-up
        // connects afresh.
        qelRPCMarkDead();
        return QELError_ServiceHandshakeFailed;
    }
    g_serviceMode.store(1, std::memory_order_release);
    return QELError_NoErr;
}

void qelRPCDisconnect()
{
    qelRPCMarkDead();
}

void qelRPCEndSession()
{
    std::lock_guard lock(g_serviceLock);
    closeLocked();
    g_reconnect = false;
    g_serviceMode.store(0, std::memory_order_release);
    g_clientHandle.store(0);
}

void qelRPCSetReplyTimeout(int milliseconds)
{
    g_replyTimeout.store(milliseconds < 0 ? -1 : milliseconds);
}

int qelRPCReplyTimeout()
{
    return g_replyTimeout.load();
}

QELStatus qelRPCClientExit()
{
    const std::uint64_t handle = g_clientHandle.load();
    if (handle == 0)
        return QELError_NoErr;
    QELRPCPacket request{};
    QELStatus status = qelRPCPacketNew(&request, kCallClientExit, handle);
    if (status != QELError_NoErr)
        return status;
    QELRPCPacket reply{};
    status = qelRPCSendPacket(&request, &reply);
    qelRPCPacketRelease(&reply);
    if (status == QELError_NoErr)
        g_clientHandle.store(0);
    return status;
}

QELStatus qelSelfTestNone()
{
    return QELError_NoErr;
}

#ifdef QEL_TEST_HOOKS
void qelRPCSetSocketPathForTesting(const char *path)
{
    std::lock_guard lock(g_serviceLock);
    g_socketPath = path != nullptr ? path : kServicePath;
}
void qelRPCSetReplyTimeoutForTesting(int milliseconds)
{
    qelRPCSetReplyTimeout(milliseconds);
}
void qelRPCFailReplyAllocForTesting(int n)
{
    g_failReplyAlloc.store(n);
}
void qelRPCSetServingThreadForTesting(bool serving)
{
    t_serving = serving;
}
void qelRPCResetForTesting()
{
    std::lock_guard lock(g_serviceLock);
    closeLocked();
    g_reconnect = false;
    g_serviceMode.store(0);
    g_clientHandle.store(0);
}
#endif
