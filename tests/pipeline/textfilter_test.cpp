// The text filter: the line-end and trailing-white-space cases one by one, then
// random text against a byte-at-a-time model in every mode, written in
// random pieces into a downstream that takes little at a time.
#include "qelContextInternal.h"
#include "qelMemory.h"
#include "qelPipeTestModule.h"
#include "qelTestEnv.h"
#include "qelTestTextFilter.h"
#include "qelTextFilterModuleInternal.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace {

const auto *const gEnv = qeltest::addHomeEnvironment("qeltextfilter", qeltest::HomeEnvironment::SDK::Up);

using Ops = std::vector<std::string>;

// Gives a 256-entry map in which each byte maps to itself, so only line-end and white-space
// handling change the text.
std::array<std::uint8_t, 256> identity()
{
    std::array<std::uint8_t, 256> m{};
    for (int i = 0; i < 256; ++i)
        m[i] = std::uint8_t(i);
    return m;
}

// Shifts only a to z down by 32, so 'a' (97) becomes 'A' (65) and every other byte stays the same;
// this shows the map is applied to each byte that passes.
std::array<std::uint8_t, 256> upper()
{
    auto m = identity();
    for (int c = 'a'; c <= 'z'; ++c)
        m[c] = std::uint8_t(c - 32);
    return m;
}

// Built once at namespace scope so their data() pointers stay valid for every test and for
// filter's default argument.
const auto kIdentity = identity();
const auto kUpper = upper();

class TextFilterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qelContextNew(QELSDKVersion, &context_), QELError_NoErr); }
    void TearDown() override { EXPECT_EQ(qelContextFree(context_), QELError_NoErr); }

    // Builds a text filter with the recorder as its downstream, then writes the input in pieces of
    // at most `piece` bytes. The recorder is limited through takeAtMost, which the random test
    // varies from 1 up to no limit. The output is whatever the recorder gathered once the filter
    // is destroyed.
    std::string filter(const std::string &in, const std::uint8_t *map, bool strip, int mode, std::size_t piece,
                       std::uint64_t takeAtMost, pipetest::Record *rec)
    {
        QELPipeModule *head = nullptr;
        // The returned slot is where the next module goes, and it is filled before any write.
        // Later checks show it is nullptr for mode 5 or for a null head pointer.
        QELPipeModule **slot = qelTextFilterModuleCreate(context_, &head, map, strip, mode);
        EXPECT_NE(slot, nullptr);
        rec->takeAtMost = takeAtMost;
        *slot = pipetest::makeRecorder(context_, rec);
        // The full length is announced first and 0 is announced at the end.
        // AnnouncementsPassOnlyWhenTheCountCannotChange checks which of these announcements reach
        // the recorder.
        EXPECT_EQ(qelPipeExpectBytes(head, in.size()), 0);
        // For example, 5 bytes written in pieces of 2 go out as writes of 2, 2 and 1 bytes,
        // starting at 0, 2 and 4.
        for (std::size_t at = 0; at < in.size(); at += piece)
            EXPECT_EQ(qelPipeWriteAll(head, reinterpret_cast<const std::uint8_t *>(in.data()) + at,
                                      std::min(piece, in.size() - at)),
                      0);
        EXPECT_EQ(qelPipeExpectBytes(head, 0), 0);
        qelPipeDestroy(head);
        return rec->bytes;
    }
    std::string filter(const std::string &in, bool strip, int mode, const std::uint8_t *map = kIdentity.data())
    {
        pipetest::Record rec;
        // A piece of size+1 sends the whole input in one write, and ~0 puts no limit on the
        // recorder.
        return filter(in, map, strip, mode, in.size() + 1, ~std::uint64_t{0}, &rec);
    }

    QELContext *context_ = nullptr;
};

TEST_F(TextFilterTest, LineEndsAndTrailingWhiteSpace)
{
    struct Case {
        std::string in;
        bool strip;
        int mode;
        std::string out;
    } cases[] = {
        {"line  \r\nnext", true, 3, "line\r\nnext"},
        {"line  \r\nnext", true, 1, "line\nnext"},
        {"a\rb", false, 3, "a\r\nb"},
        {"a\r\r\nb", false, 3, "a\r\n\r\nb"},
        {"a\n\rb", false, 1, "a\n\nb"},
        {"a \nb", true, 0, "a\nb"},
        {"in side  x", true, 3, "in side  x"},
        {"end   ", true, 3, "end"},
        // RFC 4880 section 7.1: spaces and tabs before a line end go
        {"tab\t\r\n", true, 3, "tab\r\n"},
        {"mixed \t \t\nnext", true, 1, "mixed\nnext"},
        {"in\tside \tx\t", true, 3, "in\tside \tx"},
        {"tab\t\r\n", false, 3, "tab\t\r\n"},
        {"tab \t\n", false, 0, "tab \t\n"},
        {"keep\r\n", false, 0, "keep\r\n"},
        {"cr\r\nlf\ncr\r", false, 2, "cr\rlf\rcr\r"},
        // Clear-signed text: only LF ends a line; CRs at a line's end go
        // with the spaces and tabs, a CR inside a line stays.
        {"a \r\t\r\nb\r c\r\r", false, QELLineEnd_ClearText, "a\r\nb\r c"},
        {"\r\n\n-x \n", true, QELLineEnd_ClearText, "\r\n\r\n-x\r\n"},
        {std::string("nul\0\x01\x7f\xff\r\x0b\n", 11), false, QELLineEnd_ClearText, std::string("nul\0\x01\x7f\xff\r\x0b\r\n", 11)},
        // NUL at a line's end goes too, as GnuPG drops it
        {std::string("a\0 \0\nb\0", 8), false, QELLineEnd_ClearText, "a\r\nb"},
        // Output of clear-signed text: a CR alone stays, CR LF is a line end.
        {"a\rb\r\r\nc\r", false, QELLineEnd_LF | QELLineEnd_LoneCRIsText, "a\rb\r\nc\r"},
        {"a  \r\nb \r", true, QELLineEnd_CRLF | QELLineEnd_LoneCRIsText, "a\r\nb \r"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filter(c.in, c.strip, c.mode), c.out) << c.in;
    // With the upper map and mode 0, "abc \n" gives "ABC\n": the trailing space is dropped and the
    // map is applied.
    EXPECT_EQ(filter("abc \n", true, 0, kUpper.data()), "ABC\n");
}

// White space is held as runs: a long run costs one, and white space that
// alternates more often than the runs it can hold has its oldest runs written
// out, in order, the rest still dropped before a line end.
TEST_F(TextFilterTest, HeldWhiteSpaceRuns)
{
    // 20000 spaces followed by 20000 tabs make two runs, and both are dropped before the '\n'.
    const std::string longRun = "x" + std::string(20000, ' ') + std::string(20000, '\t') + "\ny";
    EXPECT_EQ(filter(longRun, true, 1), "x\ny");
    // The space before "z" is not before a line end, so it is kept.
    EXPECT_EQ(filter(longRun + " z", true, 1), "x\ny z");
    std::string alternating;
    // Runs of " " and "\t\t" take turns, three more of them than QELTextFilterHeldRuns, so the
    // oldest runs have to be written out.
    for (std::size_t i = 0; i < QELTextFilterHeldRuns + 3; ++i)
        alternating += i % 2 ? "\t\t" : " ";
    const std::string kept = alternating.substr(0, 4); // the three oldest runs: " \t\t "
    EXPECT_EQ(filter("a" + alternating + "\nb", true, 3), "a" + kept + "\r\nb");
    // With no line end after it, every run is kept in the output.
    EXPECT_EQ(filter("a" + alternating + "b", true, 3), "a" + alternating + "b");
    const std::string text = "a" + alternating + "\nb" + alternating;
    // Pieces of 1 byte, 3 bytes and the whole text, each into a downstream that takes 1 byte at a
    // time, must match the model.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, text.size()}) {
        pipetest::Record rec;
        EXPECT_EQ(filter(text, kUpper.data(), true, 3, piece, 1, &rec),
                  qeltest::textFilterModel(text, kUpper.data(), true, 3));
    }
}

TEST_F(TextFilterTest, AnnouncementsPassOnlyWhenTheCountCannotChange)
{
    struct Case {
        bool strip;
        int mode;
        Ops framing;
    } cases[] = {{false, 0, {"E5", "E0", "D"}}, {true, 0, {"E0", "D"}}, {false, 3, {"E0", "D"}}};
    // "ab\ncd" is written in pieces of 2 into a recorder that takes 1 byte at a time. The length 5
    // is passed on only when nothing is stripped and mode is 0; otherwise only the final 0 is
    // passed on.
    for (const Case &c : cases) {
        pipetest::Record rec;
        filter("ab\ncd", kIdentity.data(), c.strip, c.mode, 2, 1, &rec);
        EXPECT_EQ(pipetest::framing(rec.ops), c.framing);
    }
    QELPipeModule *head = nullptr;
    // Mode 5 is rejected, and so is a null head pointer.
    EXPECT_EQ(qelTextFilterModuleCreate(context_, &head, kIdentity.data(), false, 5), nullptr);
    EXPECT_EQ(qelTextFilterModuleCreate(context_, nullptr, kIdentity.data(), false, 0), nullptr);
    ASSERT_NE(qelTextFilterModuleCreate(context_, &head, kIdentity.data(), false, 0), nullptr);
    EXPECT_STREQ(head->name, "Text Filter Module");
    qelPipeDestroy(head);
}

TEST_F(TextFilterTest, MatchesTheModelOnRandomText)
{
    // A fixed seed makes every round reproducible.
    std::mt19937 rng(2024);
    const char alphabet[] = {' ', ' ', ' ', '\r', '\n', 'a', 'b', '\t', '\t', 'z', 'q'};
    for (int round = 0; round < 200; ++round) {
        // The input is up to 29999 bytes long, and about one byte in eight is any random value.
        std::string in(rng() % 30000, '\0');
        for (auto &c : in)
            c = rng() % 8 == 0 ? char(rng()) : alphabet[rng() % sizeof alphabet];
        bool strip = rng() % 2;
        int mode = int(rng() % 5);
        // Half the time, modes other than 0 and ClearText get LoneCRIsText added.
        if (mode != 0 && mode != QELLineEnd_ClearText && rng() % 2 == 0)
            mode |= QELLineEnd_LoneCRIsText;
        const std::uint8_t *map = rng() % 2 ? kIdentity.data() : kUpper.data();
        // A third of the rounds write pieces of 1 to 7 bytes; the rest write pieces of up to 20000
        // bytes.
        std::size_t piece = rng() % 3 == 0 ? 1 + rng() % 7 : 1 + rng() % 20000;
        std::uint64_t take = rng() % 2 ? 1 + rng() % 100 : ~std::uint64_t{0};
        pipetest::Record rec;
        ASSERT_EQ(filter(in, map, strip, mode, piece, take, &rec), qeltest::textFilterModel(in, map, strip, mode))
            << "round " << round << " mode " << mode << " strip " << strip << " piece " << piece;
    }
}

TEST_F(TextFilterTest, DownstreamFailureKeepsTheConvertedBytes)
{
    QELPipeModule *head = nullptr;
    QELPipeModule **slot = qelTextFilterModuleCreate(context_, &head, kIdentity.data(), true, 3);
    pipetest::Record rec;
    // The recorder fails with UserAbort after 3 bytes. The first write reports how much input it
    // took, and the rest is written after the failure is cleared.
    rec.failWrite = QELError_UserAbort;
    rec.failAfterBytes = 3;
    *slot = pipetest::makeRecorder(context_, &rec);
    std::string in = "abc  \ndef\n";
    QELStatus status = 0;
    std::uint64_t taken = qelPipeWrite(head, reinterpret_cast<const std::uint8_t *>(in.data()), in.size(), &status);
    EXPECT_EQ(status, QELError_UserAbort);
    rec.failWrite = 0;
    // The remainder starts at `taken`.
    ASSERT_EQ(qelPipeWriteAll(head, reinterpret_cast<const std::uint8_t *>(in.data()) + taken, in.size() - taken), 0);
    ASSERT_EQ(qelPipeExpectBytes(head, 0), 0);
    // The output must hold each converted byte exactly once, with the trailing spaces dropped and
    // LF turned into CR LF by mode 3.
    EXPECT_EQ(rec.bytes, "abc\r\ndef\r\n");
    qelPipeDestroy(head);
}

} // namespace
