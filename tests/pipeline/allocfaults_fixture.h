// The sweep of allocation failures shared by the suites that refuse one
// allocation at a time, of a context's memory manager (qeltest::TestHeap
// under qelContextNewCustom) or of C++ (operator new, replaced for the test
// program: qelTestNewFaults.h), over a step on a fresh database each time:
// a step that fails says QELError_OutOfMemory and leaves the database as it
// was, one that answers 0 leaves it as the step does with all the memory
// it asks for. What a database is, for the comparison: its objects with
// their checks, marks and trust as held (roadstest::stepState), then what
// each key, user ID, signature and CRL answers, and its ring as exported.
//
// CI refuses a sample of the allocations of each step (every one up to a
// bound, then a stride); QEL_TEST_LONG set refuses every one. A failure
// names its sweep and the allocation refused: QEL_TEST_SWEEP=NAME runs only
// the sweeps whose name holds NAME, QEL_TEST_REFUSE=N refuses only the N-th
// allocation, and QEL_TEST_BACKTRACE set prints the stack of each refused
// allocation (addresses; addr2line -f -C -e BINARY names them). What the
// runs before asked (a registry grown, a table made once) moves the C++
// numbers a little: replay with the whole test and QEL_TEST_REFUSE.
#ifndef QEL_TEST_ALLOCFAULTS_FIXTURE_H
#define QEL_TEST_ALLOCFAULTS_FIXTURE_H

#include "roads_fixture.h"

#include "qelKeyProperty.h"
#include "qelTestNewFaults.h"
#include "qelTestMemory.h"

#include <cstdlib>
#include <execinfo.h>
#include <regex>
#include <string>
#include <vector>

namespace allocfaults {

using Bytes = std::vector<std::uint8_t>;

enum class Memory { Context, Cxx };
inline const char *memoryName(Memory m) { return m == Memory::Context ? "context memory" : "C++ memory"; }

// The objects as held, without their addresses, so that two databases
// compare.
inline std::vector<std::string> stateOf(QELKeyDB *db)
{
    static const std::regex address("0x[0-9a-f]+");
    std::vector<std::string> out;
    for (const std::string &line : roadstest::stepState(db))
        out.push_back(std::regex_replace(line, address, "@"));
    return out;
}

// One answer of an object: the property's number and value, or the status
// its getter failed with.
template <typename Value, typename Getter>
std::string answer(QELKeyObject *o, std::uint32_t property, Getter get)
{
    Value v{};
    const QELStatus s = get(o, property, &v);
    return " " + std::to_string(property) + "=" + (s != 0 ? "e" + std::to_string(s) : std::to_string(v));
}

// The live objects under `first`, each with its depth, in the order held.
inline void liveObjects(QELKeyObject *first, int depth, std::vector<std::pair<QELKeyObject *, int>> &out)
{
    for (QELKeyObject *o = first; o != nullptr; o = o->next)
        if (qelKeyObjIsLive(o)) {
            out.emplace_back(o, depth);
            liveObjects(o->firstChild, depth + 1, out);
        }
}

// What the database answers through the public calls: each live object's
// answers, then (checked and settled by those questions) its ring as
// exported and the raw packets it holds.
inline std::vector<std::string> answersOf(QELContext *ctx, QELKeyDB *db)
{
    std::vector<std::string> out;
    std::vector<std::pair<QELKeyObject *, int>> objects;
    liveObjects(db->firstKey, 0, objects);
    for (const auto &[object, depth] : objects) {
        QELKeyObject *o = object; // a binding no lambda may capture
        std::string line = std::to_string(depth) + " type " + std::to_string(qelKeyObjType(o)) + ":";
        const auto flags = [&](std::initializer_list<std::uint32_t> properties) {
            for (std::uint32_t p : properties)
                line += answer<std::uint8_t>(o, p, qelKeyObjGetBoolProperty);
        };
        switch (qelKeyObjType(o)) {
        case QELObjectType_Key:
            flags({QELProperty_IsRevoked, QELProperty_IsExpired, QELProperty_IsDisabled, QELProperty_IsAxiomatic,
                   QELProperty_CanEncrypt, QELProperty_CanSign, QELProperty_CanVerify, QELProperty_HasValidCRL});
            for (std::uint32_t p : {QELProperty_Validity, QELProperty_OwnerTrust, QELProperty_KeyFlags})
                line += answer<std::int32_t>(o, p, qelKeyObjGetNumberProperty);
            line += answer<std::uint32_t>(o, QELProperty_Expiration, qelKeyObjGetTimeProperty);
            break;
        case QELObjectType_SubKey:
            flags({QELProperty_SubKeyIsRevoked, QELProperty_SubKeyIsExpired});
            line += answer<std::uint32_t>(o, QELProperty_SubKeyExpiration, qelKeyObjGetTimeProperty);
            break;
        case QELObjectType_UserID:
            line += answer<std::int32_t>(o, QELProperty_UserIDValidity, qelKeyObjGetNumberProperty);
            break;
        case QELObjectType_Signature:
            flags({QELProperty_SigIsChecked, QELProperty_SigIsValid, QELProperty_SigIsRevoked,
                   QELProperty_SigIsRevokedChecked, QELProperty_SigIsExpired});
            break;
        default: break;
        }
        out.push_back(line);
    }
    void *exported = nullptr;
    std::uint64_t length = 0;
    const QELStatus s = qelExportKeys(ctx, qelOptionExportKeySet(ctx, qelKeyDBGetRootSet(db)),
                                      qelOptionArmorOutput(ctx, 0),
                                      qelOptionOutputAllocatedBuffer(ctx, &exported, 1 << 24, &length),
                                      qelOptionLastOption(ctx));
    out.push_back("export " + std::to_string(s) + " " +
                  (exported != nullptr ? keystest::hex(static_cast<std::uint8_t *>(exported), length) : "-"));
    if (exported != nullptr) {
        EXPECT_EQ(qelMemFree(exported), QELError_NoErr);
    }
    const Bytes raw = keystest::ringBytes(db);
    out.push_back("packets " + keystest::hex(raw.data(), raw.size()));
    return out;
}

// The first line where two lists part.
inline std::string firstDifference(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i])
            return (i < a.size() ? a[i].substr(0, 300) : "-") + " => " + (i < b.size() ? b[i].substr(0, 300) : "-");
    return {};
}

// The allocations a sweep refuses of a step that asked `total` in its run
// with all it asked for (and one past them, which the step may reach when
// a refusal sends it another way): every one with QEL_TEST_LONG set, only
// QEL_TEST_REFUSE's where that is set; otherwise, for at most `budget` in
// all, each of the first and the last `ends` (a step's setting out, and its
// verdicts and key step at the end) and every stride-th between.
inline std::vector<long> sweepPoints(long total, long ends = 30, long budget = 150)
{
    if (const char *one = std::getenv("QEL_TEST_REFUSE"))
        return {std::atol(one)};
    const long last = total + 1;
    std::vector<long> out;
    if (std::getenv("QEL_TEST_LONG") != nullptr || last <= budget) {
        for (long n = 1; n <= last; ++n)
            out.push_back(n);
        return out;
    }
    const long middle = last - 2 * ends, between = budget - 2 * ends;
    const long stride = (middle + between - 1) / between;
    for (long n = 1; n <= ends; ++n)
        out.push_back(n);
    for (long n = ends + 1; n <= last - ends; n += stride)
        out.push_back(n);
    for (long n = last - ends + 1; n <= last; ++n)
        out.push_back(n);
    return out;
}

// Whether a sweep of that name runs: all do, or with QEL_TEST_SWEEP set
// only those whose name holds its text.
inline bool chosen(const std::string &name)
{
    const char *only = std::getenv("QEL_TEST_SWEEP");
    return only == nullptr || name.find(only) != std::string::npos;
}

// What one call did with the n-th allocation of a memory refused (0: none):
// its status, whether the refusal was met, how many allocations it asked,
// the database before and after (or what it answered with), and what its
// events said.
struct Outcome {
    QELStatus status = 0;
    bool refused = false;
    long asked = 0;
    std::vector<std::string> before, after, events;
};

// Whether a call with an allocation refused did as it must beside the call
// that had all it asked for: failed with QELError_OutOfMemory and changed
// nothing, or answered 0 having done all of it. Reported when not.
inline bool judge(const Outcome &whole, const Outcome &r, long n)
{
    if (!r.refused && r.status != QELError_NoErr) {
        ADD_FAILURE() << "allocation " << n << " (none refused): status " << r.status;
        return false;
    }
    if (r.status == QELError_NoErr) {
        if (r.after != whole.after) {
            ADD_FAILURE() << "allocation " << n << " refused, the call answered 0: "
                          << firstDifference(whole.after, r.after);
            return false;
        }
        if (r.events != whole.events) {
            ADD_FAILURE() << "allocation " << n << " refused, the call answered 0, its events: "
                          << firstDifference(whole.events, r.events);
            return false;
        }
        return true;
    }
    if (r.status != QELError_OutOfMemory) {
        ADD_FAILURE() << "allocation " << n << " refused: status " << r.status;
        return false;
    }
    if (r.after != r.before) {
        ADD_FAILURE() << "allocation " << n << " refused, the call failed: " << firstDifference(r.before, r.after);
        return false;
    }
    return true;
}

// A context over a counting heap whose allocations a test refuses, and the
// refusal of either memory.
class AllocFaultsTest : public keystest::RingDirTest {
protected:
    // The call run with each allocation of the sample refused in turn, in
    // each memory (`run(memory, n)`, n 0 for none), each judged beside its
    // run with none refused. Stops after a few wrong outcomes; prints what
    // it covered.
    template <class Run>
    void sweep(const std::string &name, Run run, long atLeastFailed = 1)
    {
        for (const Memory memory : {Memory::Context, Memory::Cxx}) {
            const std::string sweepName = name + ", " + memoryName(memory);
            if (!chosen(sweepName))
                continue;
            SCOPED_TRACE(sweepName);
            const Outcome whole = run(memory, 0);
            ASSERT_EQ(whole.status, QELError_NoErr);
            long failed = 0, points = 0, wrong = 0;
            for (const long n : sweepPoints(whole.asked)) {
                const Outcome r = run(memory, n);
                ++points;
                failed += r.status != QELError_NoErr;
                if (!judge(whole, r, n) && ++wrong == 3)
                    break;
            }
            std::printf("%s: %ld allocations, %ld refused, %ld failed calls\n", sweepName.c_str(), whole.asked,
                        points, failed);
            if (std::getenv("QEL_TEST_REFUSE") == nullptr) {
                EXPECT_GE(failed, atLeastFailed);
            }
        }
    }

    void SetUp() override
    {
        RingDirTest::SetUp();
        if (std::getenv("QEL_TEST_BACKTRACE") != nullptr) {
            heap.onRefuse = printStack;
            qeltest::g_newRefused.store(printStack);
        }
        QELContextParams params{QELSDKVersion, heap.make()};
        ASSERT_EQ(qelContextNewCustom(&params, &own), QELError_NoErr);
    }
    void TearDown() override
    {
        qeltest::g_newRefused.store(nullptr);
        refuse(Memory::Context, 0);
        refuse(Memory::Cxx, 0);
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(own));
        static_cast<void>(qelContextFree(own));
        RingDirTest::TearDown();
    }

    // The n-th allocation of that memory from now fails (0: none).
    void refuse(Memory memory, long n)
    {
        refusedAsked_[int(memory)] = n;
        if (memory == Memory::Context)
            heap.countdown = n;
        else
            qeltest::g_newCountdown.store(n);
    }
    // Whether the refusal asked last was met.
    bool refused(Memory memory) const
    {
        return refusedAsked_[int(memory)] != 0 &&
               (memory == Memory::Context ? heap.countdown == 0 : qeltest::g_newCountdown.load() == 0);
    }
    // The allocations of that memory asked so far.
    long asked(Memory memory) const
    {
        return memory == Memory::Context ? heap.allocations : qeltest::g_newCount.load();
    }

    qeltest::TestHeap heap;
    QELContext *own = nullptr;

private:
    static void printStack()
    {
        void *frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    }

    long refusedAsked_[2] = {0, 0};
};

} // namespace allocfaults

#endif
