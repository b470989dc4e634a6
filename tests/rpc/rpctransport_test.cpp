// The packets of the service protocol and the exchange against a hostile
// service: every way a reply can go wrong gives its status, leaves the
// application running (no SIGPIPE) and never lets the next call read the
// rest of an old reply.
#include "qelMemoryInternal.h"
#include "qelRPCCallsInternal.h"
#include "qelRPCClientInternal.h"
#include "qelRPCDispatchInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"
#include "qelTestMemory.h"
#include "qelTestService.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using qeltest::Packet;
using qeltest::ServiceAction;
using qeltest::TestService;

// The SDK is up (packets come from its global manager) without a service;
// each test connects to a test service of its own.
auto *const g_env = qeltest::addHomeEnvironment("qelrpctransport", qeltest::HomeEnvironment::SDK::Up);

// Copies only the bytes up to the packet's length, not its capacity, so comparisons see just what
// was written.
Packet bytesOf(const QELRPCPacket &p)
{
    return Packet(p.data, p.data + p.length);
}

// A reply record over bytes of our own (header included), read from 8.
struct Reply {
    // Readers treat capacity as the end of the bytes received and length as the read cursor.
    // Setting capacity to the byte count and length to 8 places the cursor just past the status
    // and length words of the header. The block comes from the global manager, the same manager
    // the SDK's own packets come from.
    explicit Reply(const Packet &bytes)
    {
        packet.data = static_cast<std::uint8_t *>(qelMemAlloc(qelMemMgrGetGlobal(), bytes.size() + 1, 0));
        std::memcpy(packet.data, bytes.data(), bytes.size());
        packet.capacity = std::int32_t(bytes.size());
        packet.length = 8;
    }
    // The packet owns the copied block, so releasing it here frees what the constructor allocated.
    ~Reply() { qelRPCPacketRelease(&packet); }
    QELRPCPacket packet{};
};

// A new request is exactly 16 bytes: a 32-bit call number, a 64-bit value and a 32-bit zero. Its
// capacity starts at 128 bytes.
TEST(RPCPacket, NewRequestIsItsHeader)
{
    QELRPCPacket p{};
    ASSERT_EQ(qelRPCPacketNew(&p, 7, 0x0102030405060708ull), QELError_NoErr);
    Packet expected;
    TestService::put32(expected, 7);
    TestService::put64(expected, 0x0102030405060708ull);
    TestService::put32(expected, 0);
    EXPECT_EQ(bytesOf(p), expected);
    EXPECT_EQ(p.capacity, 128);
    qelRPCPacketRelease(&p);
    // Both the plain and the secure constructor refuse a null packet before doing anything else.
    EXPECT_EQ(qelRPCPacketNew(nullptr, 1, 0), QELError_BadParams);
    EXPECT_EQ(qelRPCPacketNewSecure(nullptr, 1, 0), QELError_BadParams);
}

// Every item takes at least one 32-bit word, and strings are a length word followed by their bytes
// padded to a multiple of four. Here the total is 16 + 4 + 4 + (4 + 8) + (4 + 4) + 4 = 48 bytes.
TEST(RPCPacket, ItemsAreWordsAndStringsArePadded)
{
    QELRPCPacket p{};
    ASSERT_EQ(qelRPCPacketNew(&p, 1, 0), QELError_NoErr);
    ASSERT_EQ(qelRPCPacketAppendByte(&p, 0x1FF), QELError_NoErr); // low eight bits only
    ASSERT_EQ(qelRPCPacketAppendBuffer(&p, nullptr, 10), QELError_NoErr); // a null string is empty
    ASSERT_EQ(qelRPCPacketAppendBuffer(&p, "abcde", 5), QELError_NoErr);  // 4 + 8
    ASSERT_EQ(qelRPCPacketAppendBuffer(&p, "abcd", 4), QELError_NoErr);   // 4 + 4
    ASSERT_EQ(qelRPCPacketAppendInt(&p, -2), QELError_NoErr);
    // The expected bytes start with the packet's own 16-byte header, so only the items are built
    // by hand.
    Packet expected(p.data, p.data + 16);
    TestService::put32(expected, 0xFF);
    TestService::put32(expected, 0);
    TestService::putString(expected, "abcde", 5);
    TestService::putString(expected, "abcd", 4);
    TestService::put32(expected, 0xFFFFFFFEu);
    EXPECT_EQ(bytesOf(p), expected);
    // A null buffer writes a zero length word and no data, whatever length it was given.
    EXPECT_EQ(p.length, 16 + 4 + 4 + 12 + 8 + 4);
    qelRPCPacketRelease(&p);
}

// Capacity does not grow while the needed size still fits, including when it fits exactly. When it
// does grow, it jumps to a multiple of 8192 above the need.
TEST(RPCPacket, GrowsInStepsOf8192AndNotAtExactFit)
{
    QELRPCPacket p{};
    ASSERT_EQ(qelRPCPacketNew(&p, 1, 0), QELError_NoErr);
    const std::array<std::uint8_t, 100> filler{};
    ASSERT_EQ(qelRPCPacketAppendBuffer(&p, filler.data(), 100), QELError_NoErr); // 16 + 104 = 120
    ASSERT_EQ(qelRPCPacketAppendU32(&p, 1), QELError_NoErr);                    // 124
    ASSERT_EQ(qelRPCPacketAppendU32(&p, 2), QELError_NoErr);                    // exactly 128
    EXPECT_EQ(p.capacity, 128);
    // Eight more bytes need 136, which is over 128, so capacity becomes 8192.
    ASSERT_EQ(qelRPCPacketAppendU64(&p, 3), QELError_NoErr);
    EXPECT_EQ(p.capacity, 8192);
    qelRPCPacketRelease(&p);

    ASSERT_EQ(qelRPCPacketNew(&p, 1, 0), QELError_NoErr);
    // Moving the cursor to 100 makes the reserve below ask for exactly 16384 in total. The result,
    // 24576, is one 8192 step past an exact fit.
    p.length = 100;
    ASSERT_EQ(qelRPCPacketReserve(&p, 16384 - 100), QELError_NoErr);
    EXPECT_EQ(p.capacity, 24576);
    qelRPCPacketRelease(&p);
}

// Sizes are checked in 64 bits before any 32-bit length is written.
TEST(RPCPacket, SizesDoNotWrapIn32Bits)
{
    QELRPCPacket p{};
    ASSERT_EQ(qelRPCPacketNew(&p, 1, 0), QELError_NoErr);
    // A string of 2^32 + 4 bytes would wrap a 32-bit length to 4.
    static const std::uint8_t byte = 0;
    EXPECT_EQ(qelRPCPacketAppendBuffer(&p, &byte, (std::uint64_t{1} << 32) + 4), QELError_OutOfMemory);
    EXPECT_EQ(qelRPCPacketReserve(&p, ~std::uint64_t{0} - 8), QELError_OutOfMemory);
    // A refused append or reserve leaves the packet as it was: header only, first capacity.
    EXPECT_EQ(p.length, 16);
    EXPECT_EQ(p.capacity, 128);
    qelRPCPacketRelease(&p);
}

// The reply under test holds four items: a word of 2, which reads as false because only 1 is true;
// a word of 1; the string "xyz"; and a length word of 100 followed by a single byte.
TEST(RPCReply, ReadersStopAtTheBytesReceived)
{
    Packet items;
    TestService::put32(items, 2);         // a boolean of value 2
    TestService::put32(items, 1);         // true
    TestService::putString(items, "xyz", 3);
    TestService::put32(items, 100);       // a string announcing more than arrived
    items.push_back('q');
    Reply r(TestService::reply(0, items));
    EXPECT_FALSE(qelRPCReplyReadBool(&r.packet));
    EXPECT_TRUE(qelRPCReplyReadBool(&r.packet));
    const std::uint8_t *data = nullptr;
    std::uint64_t length = 0;
    ASSERT_EQ(qelRPCReplyPeekBuffer(&r.packet, &data, &length), QELError_NoErr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), length), "xyz");
    // Each failing reader may move the cursor, so it is saved here and restored before each of the
    // three buffer readers. That way all three face the same truncated string.
    const std::int32_t mark = r.packet.length;
    // Peeking, plain reading and secure reading each report truncation with a status of their own,
    // and each clears its output.
    EXPECT_EQ(qelRPCReplyPeekBuffer(&r.packet, &data, &length), QELError_ServiceReplyTruncated);
    EXPECT_EQ(data, nullptr);
    // A non-null sentinel shows that the reader writes null on failure rather than leaving the old
    // value.
    void *block = reinterpret_cast<void *>(1);
    r.packet.length = mark;
    EXPECT_EQ(qelRPCReplyReadBuffer(&r.packet, &block, &length), QELError_ServiceReplyFieldTruncated);
    EXPECT_EQ(block, nullptr);
    r.packet.length = mark;
    EXPECT_EQ(qelRPCReplyReadSecureBuffer(&r.packet, &block, &length), QELError_ServiceReplyDataTruncated);
    EXPECT_EQ(block, nullptr);
    // Fixed-size items past the end read as nothing.
    r.packet.length = r.packet.capacity - 2;
    EXPECT_EQ(qelRPCReplyReadU64(&r.packet), 0u);
    EXPECT_EQ(qelRPCReplyReadU32(nullptr), 0u);
    EXPECT_EQ(qelRPCReplyReadBuffer(nullptr, &block, &length), QELError_BadParams);
}

// The announced length counts the 8-byte header itself. So 7 is refused, 8 is an empty reply, and
// QELRPCMaxPacketSize is the largest length accepted.
TEST(RPCReply, HeaderBoundsAreChecked)
{
    struct Row {
        std::uint32_t length;
        QELStatus expected;
    };
    for (const Row &row : {Row{7, QELError_BadPacketFormat}, Row{8, QELError_NoErr},
                           Row{QELRPCMaxPacketSize, QELError_NoErr}, Row{QELRPCMaxPacketSize + 1, QELError_BadPacketFormat},
                           Row{0xFFFFFFFFu, QELError_BadPacketFormat}}) {
        Packet header;
        // A status of -5 is written as an unsigned word, which checks that the status comes back
        // signed.
        TestService::put32(header, std::uint32_t(-5));
        TestService::put32(header, row.length);
        std::int32_t status = 0;
        std::uint32_t length = 0;
        EXPECT_EQ(qelRPCReplyHeaderCheck(header.data(), &status, &length), row.expected) << row.length;
        if (row.expected == QELError_NoErr) {
            EXPECT_EQ(status, -5);
            EXPECT_EQ(length, row.length);
        }
    }
}

class RPCHostileService : public ::testing::Test {
protected:
    // Each test builds its own client connection from a reset state.
    void SetUp() override
    {
        // A broken pipe must not end the test process: the default action.
        previous_ = std::signal(SIGPIPE, SIG_DFL);
        qelRPCResetForTesting();
    }
    void TearDown() override
    {
        // The service is stopped before the client state is reset. Then the reply timeout, the
        // reply-allocation failure hook and the SIGPIPE handler are all put back, so one test's
        // settings never reach the next.
        service_.reset();
        qelRPCResetForTesting();
        qelRPCSetSocketPathForTesting(nullptr);
        qelRPCSetReplyTimeoutForTesting(-1);
        qelRPCFailReplyAllocForTesting(0);
        std::signal(SIGPIPE, previous_);
    }
    // Call 0 is always answered normally, so connecting succeeds. Only later calls see the test's
    // script.
    void start(TestService::Script script)
    {
        service_ = std::make_unique<TestService>(g_env->dir() + "/hostile");
        service_->setScript([script](std::uint32_t call, const Packet &request) {
            return call == 0 ? ServiceAction{} : script(call, request);
        });
        qelRPCSetSocketPathForTesting(service_->path().c_str());
        ASSERT_EQ(qelRPCConnect(1), QELError_NoErr);
    }
    // Call 63 (three counts) through the marshaller.
    static QELStatus counts(std::array<QELRPCItem, 3> &out) { return qelRPCCall(QELRPCCall_PassCacheGetCounts, {}, out); }

    std::unique_ptr<TestService> service_;
    // The handler that was in force before SetUp, put back in TearDown.
    void (*previous_)(int) = nullptr;
};

// Only a status word and a length word, with no body; rows use it to announce lengths the service
// then does not send.
Packet header(std::int32_t status, std::uint32_t length)
{
    Packet p;
    TestService::put32(p, std::uint32_t(status));
    TestService::put32(p, length);
    return p;
}

// A complete status-0 reply of three 32-bit items, the shape the counts call expects.
Packet threeCounts(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    Packet items;
    TestService::put32(items, a);
    TestService::put32(items, b);
    TestService::put32(items, c);
    return TestService::reply(0, items);
}

TEST_F(RPCHostileService, EveryBrokenReplyGivesItsStatusAndEndsTheConnection)
{
    using Kind = ServiceAction::Kind;
    struct Row {
        const char *name;
        ServiceAction action;
        QELStatus expected;
        bool timeout;
    };
    // The header announces 100 bytes but only 28 are sent in total, 8 of header and 20 of body.
    Packet midReply = header(0, 100);
    midReply.resize(28, 0);
    // Two whole replies sent for a single request. The extra bytes after the first reply are what
    // must be refused as out of step.
    Packet twice = threeCounts(1, 2, 3);
    const Packet second = threeCounts(4, 5, 6);
    twice.insert(twice.end(), second.begin(), second.end());
    const Row rows[] = {
        {"short header", {Kind::SendClose, Packet{1, 2, 3, 4}}, QELError_ReadFailed, false},
        {"huge length", {Kind::Send, header(0, 0xFFFFFFF0u)}, QELError_BadPacketFormat, false},
        {"length under 8", {Kind::Send, header(0, 4)}, QELError_BadPacketFormat, false},
        {"closes mid-reply", {Kind::SendClose, midReply}, QELError_ReadFailed, false},
        {"never answers", {Kind::Silent, {}}, QELError_Unavailable, true},
        {"reply out of step", {Kind::Send, twice}, QELError_BadPacketFormat, false},
    };
    // Each row gets a fresh service and a fresh client state, reset at the end of the loop body.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        start([&](std::uint32_t, const Packet &) { return row.action; });
        // A timeout of 0 lets the silent service's call end at once instead of waiting for a
        // reply.
        qelRPCSetReplyTimeoutForTesting(row.timeout ? 0 : -1);
        std::array<QELRPCItem, 3> out{};
        EXPECT_EQ(counts(out), row.expected);
        // A failed call leaves the outputs untouched, so the first count stays 0.
        EXPECT_EQ(out[0].value, 0u);
        // The connection is closed: no later call reads what is left.
        EXPECT_EQ(counts(out), QELError_NotInitialized);
        qelRPCSetReplyTimeoutForTesting(-1);
        service_.reset();
        qelRPCResetForTesting();
    }
}

// A request that carries secrets (a passphrase, a passkey, a ring that may
// hold secret keys) is built in secure memory, wiped when released; one
// that carries none is not. Seen from the global manager's heap, whatever
// the service answers.
TEST_F(RPCHostileService, RequestsCarryingSecretsAreBuiltInSecureMemory)
{
    static qeltest::TestHeap heap; // its manager stays registered to the end
    static QELMemoryMgr *const mgr = heap.make();
    start([](std::uint32_t, const Packet &) {
        return ServiceAction{ServiceAction::Kind::Send, TestService::reply(QELError_BadPassphrase, {})};
    });
    // The real global manager is saved so it can be registered again once the rows have run.
    QELMemoryMgr *const global = qelMemMgrGetGlobal();
    // With the test heap registered as global, every secure allocation the marshaller makes is
    // counted by the heap.
    ASSERT_EQ(qelMemMgrRegister(mgr), QELError_NoErr);
    struct Row {
        QELRPCCall call;
        bool secure;
    };
    const Row rows[] = {
        {QELRPCCall_KeyDBOpenFromBuffer, true},  // a ring, secret keys and all
        {QELRPCCall_KeyPassphraseIsValid, true}, // a passphrase
        {QELRPCCall_KeyPassphraseToPasskey, true},
        {QELRPCCall_KeyObjRawPacket, false},
        {QELRPCCall_KeyDBFindKeyByID, false},
    };
    static const char secret[] = "a secret key's packets";
    for (const Row &row : rows) {
        // The call table gives each call's item kinds. A string item is filled with the secret
        // bytes and every other item with the value 1. The service answers every call with a
        // bad-passphrase status, so each row returns that status.
        const QELRPCCallInfo *info = qelRPCCallFind(row.call);
        ASSERT_NE(info, nullptr);
        SCOPED_TRACE(std::string(info->name));
        std::vector<QELRPCItem> in;
        for (char kind : info->request)
            in.push_back(kind == 's' ? qelRPCBytes(secret, sizeof secret) : qelRPCValue(1));
        std::vector<QELRPCItem> out(info->reply.size());
        const long before = heap.secureAllocs;
        EXPECT_EQ(qelRPCCall(row.call, in, out), QELError_BadPassphrase);
        // Only calls marked secure may raise the count of secure allocations.
        EXPECT_EQ(heap.secureAllocs > before, row.secure);
    }
    ASSERT_EQ(qelMemMgrRegister(global), QELError_NoErr);
}

TEST_F(RPCHostileService, NegativeStringLengthIsRefusedAndEndsTheConnection)
{
    start([](std::uint32_t, const Packet &) {
        Packet items;
        // Read as a signed 32-bit length this word is negative. The reply is padded to 12 bytes so
        // that enough bytes arrive to be read.
        TestService::put32(items, 0x80000001u);
        items.resize(12, 0);
        return ServiceAction{ServiceAction::Kind::Send, TestService::reply(0, items)};
    });
    std::array<QELRPCItem, 1> in{qelRPCValue(1)}, out{};
    EXPECT_EQ(qelRPCCall(QELRPCCall_KeyObjRawPacket, in, out), QELError_ServiceReplyFieldTruncated);
    EXPECT_EQ(out[0].block, nullptr);
    std::array<QELRPCItem, 3> counts3{};
    // The refusal closed the connection, so the next call fails without sending anything.
    EXPECT_EQ(counts(counts3), QELError_NotInitialized);
}

// The first reply is complete by its header but holds one item where three are expected. Reading
// stops at its end rather than taking bytes from the next reply.
TEST_F(RPCHostileService, ShortItemsAreTruncatedAndTheStreamStaysInStep)
{
    int n = 0;
    start([&](std::uint32_t, const Packet &) {
        Packet items;
        TestService::put32(items, 9);
        return ServiceAction{ServiceAction::Kind::Send, ++n == 1 ? TestService::reply(0, items) : threeCounts(7, 8, 9)};
    });
    std::array<QELRPCItem, 3> out{};
    EXPECT_EQ(counts(out), QELError_ServiceReplyTruncated);
    EXPECT_EQ(out[0].value, 9u); // read before the reader failed
    out = {};
    // The second call reads 7, 8, 9 from its own reply, which shows the short reply was consumed
    // whole.
    ASSERT_EQ(counts(out), QELError_NoErr);
    EXPECT_EQ(out[2].value, 9u);
}

// A non-zero status skips the items, yet their bytes are still drained with the reply. The
// repeated call therefore reads a fresh header and not 1, 2, 3.
TEST_F(RPCHostileService, AStatusReplyReadsNoItems)
{
    start([](std::uint32_t, const Packet &) {
        Packet items;
        TestService::put32(items, 1);
        TestService::put32(items, 2);
        TestService::put32(items, 3);
        return ServiceAction{ServiceAction::Kind::Send, TestService::reply(QELError_BadPassphrase, items)};
    });
    std::array<QELRPCItem, 3> out{};
    EXPECT_EQ(counts(out), QELError_BadPassphrase);
    EXPECT_EQ(out[0].value, 0u);
    EXPECT_EQ(counts(out), QELError_BadPassphrase); // still in step
}

TEST_F(RPCHostileService, OutOfMemoryForTheReplyKeepsTheStreamInStep)
{
    int n = 0;
    start([&](std::uint32_t, const Packet &) {
        ++n;
        return ServiceAction{ServiceAction::Kind::Send, threeCounts(n, n, n)};
    });
    // Only the first reply's buffer allocation fails; the next call allocates normally.
    qelRPCFailReplyAllocForTesting(1);
    std::array<QELRPCItem, 3> out{};
    EXPECT_EQ(counts(out), QELError_OutOfMemory);
    ASSERT_EQ(counts(out), QELError_NoErr);
    // A value of 2 shows the bytes of the first reply were discarded even though no buffer held
    // them.
    EXPECT_EQ(out[0].value, 2u); // the second reply, not the rest of the first
}

TEST_F(RPCHostileService, AServiceThatWentAwayGivesAWriteErrorNotASignal)
{
    // The service answers once, then closes its end of the socket.
    start([](std::uint32_t, const Packet &) {
        return ServiceAction{ServiceAction::Kind::SendClose, threeCounts(1, 1, 1)};
    });
    std::array<QELRPCItem, 3> out{};
    ASSERT_EQ(counts(out), QELError_NoErr);
    // The service has closed its end: writing the next request would raise
    // SIGPIPE, whose default action ends the process.
    service_.reset();
    const QELStatus s = counts(out);
    // Depending on timing the failure shows up either on the write or on the read, and both are
    // accepted.
    EXPECT_TRUE(s == QELError_WriteFailed || s == QELError_ReadFailed) << s;
    EXPECT_EQ(counts(out), QELError_NotInitialized);
}

TEST_F(RPCHostileService, MarshallingFailureSendsNothing)
{
    // The service answers every call normally, so only the marshaller can fail here.
    start([](std::uint32_t, const Packet &) { return ServiceAction{}; });
    // A null file specification cannot be exported: nothing reaches the
    // service and the connection stays usable.
    std::array<QELRPCItem, 1> in{};
    EXPECT_EQ(qelRPCCall(QELRPCCall_RandomSeedFileSet, in, {}), QELError_BadParams);
    // The service saw only call 0, the one made when connecting.
    EXPECT_EQ(service_->calls(), std::vector<std::uint32_t>{0});
}

} // namespace

namespace {

// The reply carries the fields of a token record: three texts, one longer than its field (100
// characters), one with a NUL inside, and one of 40 characters.
TEST_F(RPCHostileService, TextsLongerThanTheirFieldsAreCut)
{
    start([](std::uint32_t, const Packet &) {
        Packet items;
        TestService::put32(items, 7); // first field
        TestService::put32(items, 1); // flag
        for (std::uint32_t v : {11u, 12u, 13u, 14u})
            TestService::put32(items, v);
        const std::string longText(100, 'L');
        TestService::putString(items, longText.data(), std::uint32_t(longText.size()));
        TestService::putString(items, "ab\0cd", 5); // bytes behind a NUL become NULs
        TestService::putString(items, longText.data(), 40);
        TestService::put32(items, 16);
        TestService::put32(items, 15);
        return ServiceAction{ServiceAction::Kind::Send, TestService::reply(0, items)};
    });
    // The 96-byte record is followed by 16 guard bytes of 0xEE. Any write past the record would
    // change one of them.
    std::uint8_t record[96 + 16];
    std::memset(record, 0xEE, sizeof record);
    std::memset(record, 0, 4);
    ASSERT_EQ(qelTokenGetInfoDispatch(nullptr, 0, record), QELError_NoErr);
    // Each text is cut to its field: 32 characters at offset 4, 5 at offset 36, and 16 at offset
    // 52.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record + 4), 32), std::string(32, 'L'));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record + 36), 5), std::string("ab\0\0\0", 5));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record + 52), 16), std::string(16, 'L'));
    EXPECT_EQ(record[68], 1);
    std::uint32_t fifth = 0, sixth = 0;
    // The last two words on the wire, 16 then 15, land at offsets 92 and 88 respectively.
    std::memcpy(&fifth, record + 88, 4);
    std::memcpy(&sixth, record + 92, 4);
    EXPECT_EQ(fifth, 15u);
    EXPECT_EQ(sixth, 16u);
    for (std::size_t i = 96; i < sizeof record; ++i)
        EXPECT_EQ(record[i], 0xEE) << "written past the record at " << i;
}

// The serving-thread flag sends the dispatch function down its local branch, not to a service. It
// is cleared at the end so later tests take the usual road.
TEST(RPCLocalBranch, AConfigurationStringLongerThanItsBufferIsRefused)
{
    const std::string tooLong(256, 'c');
    const std::string fits(255, 'c');
    qelRPCSetServingThreadForTesting(true);
    // 256 characters are refused and 255 are accepted, which fixes the limit between them.
    EXPECT_EQ(qelTokenSetConfigStringDispatch(tooLong.c_str()), QELError_BadParams);
    EXPECT_EQ(qelTokenSetConfigStringDispatch(fits.c_str()), QELError_NoErr);
    EXPECT_EQ(qelTokenSetConfigStringDispatch(fits.c_str()), QELError_NoErr); // the same again
    // Passing null is accepted and empties the stored string.
    EXPECT_EQ(qelTokenSetConfigStringDispatch(nullptr), QELError_NoErr);       // emptied
    qelRPCSetServingThreadForTesting(false);
}

} // namespace
