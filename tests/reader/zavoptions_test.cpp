// Command-line parser: the order in which plain arguments and options come
// out, long and short options, values, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qelMemoryInternal.h"
#include "qelTestMemory.h"
#include "zavOptions.h"

namespace {

// Tests the option parser that createOptionParser builds over argv. getNextArgument yields the
// next plain argument, or reports QELError_ItemNotFound when an option stands next; getNextOption
// then returns that option's id, and QELError_EndOfIteration ends the walk. Long options take
// their id from kTable, where two names share id 3, and short ones their character code, so "-ab"
// gives 97 and 98. The fixture builds one parser at a time on a manager made in SetUp, and the
// last test checks through a test heap that no freed block still holds a passphrase.
constexpr LongOption kTable[] = {
    {"version", 1}, {"overwrite", 2}, {"pass", 3}, {"passphrase", 3}, {"no-gui", 4}, {"hidden", 0},
};

class OptionParserTest : public ::testing::Test {
protected:
    // Each test gets a fresh memory manager; TearDown frees any parser still held, then the
    // manager.
    void SetUp() override { ASSERT_EQ(qelMemMgrNewDefault(0, &mgr_), QELError_NoErr); }
    void TearDown() override
    {
        if (parser_ != nullptr) {
            EXPECT_EQ(freeOptionParser(parser_), QELError_NoErr);
        }
        static_cast<void>(qelMemMgrFree(mgr_));
    }
    void make(std::vector<std::string> args)
    {
        // Prepends a program name as argv[0], as a real command line has.
        args.insert(args.begin(), "zavreader");
        // Kept in a member so the c_str pointers handed over stay valid after make returns.
        args_ = std::move(args);
        std::vector<const char *> argv;
        for (const std::string &a : args_)
            argv.push_back(a.c_str());
        ASSERT_EQ(createOptionParser(mgr_, static_cast<std::uint32_t>(argv.size()), argv.data(), kTable,
                                     std::size(kTable), &parser_),
                  QELError_NoErr);
    }
    // The sequence main sees: "A:<arg>" for plain arguments, "O:<id>" for
    // options, "E" at the end, "X:<status>" for anything else.
    std::vector<std::string> walk()
    {
        std::vector<std::string> seen;
        // Fifty steps bound a parser that never reports the end, which is then a test failure.
        for (int guard = 0; guard < 50; ++guard) {
            // One byte more than the 4096 offered, so a full-length argument still reads as a
            // terminated string.
            char buffer[4097] = {};
            std::uint64_t length = 0;
            QELStatus s = getNextArgument(parser_, buffer, 4096, &length);
            if (s == QELError_NoErr) {
                // The reported length matches the characters copied, terminator excluded.
                EXPECT_EQ(length, std::string(buffer).size());
                seen.push_back("A:" + std::string(buffer));
            } else if (s == QELError_ItemNotFound) {
                std::int32_t id = 0;
                // ItemNotFound from getNextArgument means an option stands at the cursor.
                QELStatus o = getNextOption(parser_, &id);
                if (o != QELError_NoErr) {
                    seen.push_back("X:" + std::to_string(o));
                    return seen;
                }
                seen.push_back("O:" + std::to_string(id));
            } else if (s == QELError_EndOfIteration) {
                seen.push_back("E");
                return seen;
            } else {
                seen.push_back("X:" + std::to_string(s));
                return seen;
            }
        }
        ADD_FAILURE() << "parser did not end";
        return seen;
    }

    QELMemoryMgr *mgr_ = nullptr;
    OptionParser *parser_ = nullptr;
    std::vector<std::string> args_;
};

TEST_F(OptionParserTest, SequencesOfArgumentsAndOptions)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"a", "--overwrite", "b"}, {"A:a", "O:2", "A:b", "E"}},
        {{"--passphrase", "value"}, {"O:3", "A:value", "E"}},
        {{"--pass", "v", "arch", "out"}, {"O:3", "A:v", "A:arch", "A:out", "E"}},
        {{"-"}, {"A:-", "E"}},
        {{"-ab"}, {"O:97", "O:98", "E"}},
        {{"-a-b"}, {"O:97", "O:98", "E"}},
        {{"--versions"}, {"X:-11978"}},
        {{"--version=1"}, {"X:-11978"}},
        {{"--foo", "--version"}, {"O:1", "E"}},
        {{"--foo", "bar"}, {"O:97", "A:bar", "E"}},
        {{"--foo"}, {"X:-11978"}},
        {{"--hidden", "--no-gui"}, {"O:4", "E"}},
        // An empty argument is a plain argument wherever it stands, an
        // option's value included.
        {{"", "x"}, {"A:", "A:x", "E"}},
        {{"a", "", "b"}, {"A:a", "A:", "A:b", "E"}},
        {{"--passphrase", "", "arch", "out"}, {"O:3", "A:", "A:arch", "A:out", "E"}},
        {{"-x", "", "arch"}, {"O:120", "A:", "A:arch", "E"}},
        {{"arch", "--pass", ""}, {"A:arch", "O:3", "A:", "E"}},
        {{}, {"E"}},
    };
    // The previous case's parser is freed before the next is made; the last one goes in TearDown.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        if (parser_ != nullptr) {
            freeOptionParser(parser_);
            parser_ = nullptr;
        }
        make(c.args);
        EXPECT_EQ(walk(), c.expected);
    }
}

TEST_F(OptionParserTest, OptionValueThatLooksLikeAnOptionIsRefused)
{
    make({"--passphrase", "-x"});
    std::int32_t id = 0;
    // A null buffer with no length pointer still reports what stands next: here the option.
    ASSERT_EQ(getNextArgument(parser_, nullptr, 0, nullptr), QELError_ItemNotFound);
    ASSERT_EQ(getNextOption(parser_, &id), QELError_NoErr);
    EXPECT_EQ(id, 3);
    char buffer[16];
    // After --passphrase, "-x" is still reported as an option, not handed out as the value.
    EXPECT_EQ(getNextArgument(parser_, buffer, sizeof buffer, nullptr), QELError_ItemNotFound);
}

TEST_F(OptionParserTest, BufferLimitsAndSizeQueries)
{
    // 4095 bytes plus a terminator fit a 4096-byte buffer; 4096 bytes do not.
    make({std::string(4095, 'a'), std::string(4096, 'b')});
    char buffer[4097] = {};
    std::uint64_t length = 0;
    // A null buffer asks for the length without taking the argument.
    EXPECT_EQ(getNextArgument(parser_, nullptr, 4096, &length), QELError_NoErr);
    EXPECT_EQ(length, 4095u);
    // The size query left the first argument in place, so this call takes it.
    EXPECT_EQ(getNextArgument(parser_, buffer, 4096, &length), QELError_NoErr);
    EXPECT_EQ(std::string(buffer), std::string(4095, 'a'));
    // Too small: length reports the 4096 characters needed.
    EXPECT_EQ(getNextArgument(parser_, buffer, 4096, &length), QELError_BufferTooSmall);
    EXPECT_EQ(length, 4096u);
}

TEST_F(OptionParserTest, RemainderOfTheArgumentUnderTheCursor)
{
    make({"-abc", "next"});
    std::int32_t id = 0;
    // Option 'a' is taken from "-abc", leaving "bc" under the cursor.
    ASSERT_EQ(getNextOption(parser_, &id), QELError_NoErr);
    EXPECT_EQ(id, 'a');
    char buffer[8];
    std::uint64_t length = 0;
    // "bc" plus a terminator needs 3 bytes; length reports the 2 characters.
    EXPECT_EQ(getOptionRemainder(parser_, buffer, 2, &length), QELError_BufferTooSmall);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(getOptionRemainder(parser_, buffer, sizeof buffer, &length), QELError_NoErr);
    EXPECT_STREQ(buffer, "bc");
    // Taking the remainder consumed the rest of "-abc", so the walk resumes at "next".
    EXPECT_EQ(walk(), (std::vector<std::string>{"A:next", "E"}));
}

TEST_F(OptionParserTest, BadParameters)
{
    const char *argv[] = {"zavreader", nullptr};
    OptionParser *parser = nullptr;
    // A null manager is refused.
    EXPECT_EQ(createOptionParser(nullptr, 1, argv, kTable, std::size(kTable), &parser), QELError_BadParams);
    // argc of 2 while argv[1] is null is refused.
    EXPECT_EQ(createOptionParser(mgr_, 2, argv, kTable, std::size(kTable), &parser), QELError_BadParams);
    const LongOption badTable[] = {{nullptr, 1}};
    // A table entry with a null name is refused and the out-pointer stays null.
    EXPECT_EQ(createOptionParser(mgr_, 1, argv, badTable, 1, &parser), QELError_BadParams);
    EXPECT_EQ(parser, nullptr);
    EXPECT_EQ(freeOptionParser(nullptr), QELError_BadParams);
    EXPECT_EQ(getNextArgument(nullptr, nullptr, 0, nullptr), QELError_BadParams);
    std::int32_t id;
    EXPECT_EQ(getNextOption(nullptr, &id), QELError_BadParams);
    EXPECT_EQ(getOptionRemainder(nullptr, nullptr, 0, nullptr), QELError_BadParams);
    // No table: every long option is unknown.
    ASSERT_EQ(createOptionParser(mgr_, 1, argv, nullptr, 0, &parser), QELError_NoErr);
    // A null id pointer is refused even on a valid parser.
    EXPECT_EQ(getNextOption(parser, nullptr), QELError_BadParams);
    EXPECT_EQ(freeOptionParser(parser), QELError_NoErr);
}

// The parser's copy of the command line holds any passphrase given there:
// no block goes back to the manager with it still inside.
TEST(OptionParserSecrets, ArgumentCopiesAreWipedWhenTheParserGoes)
{
    const std::string secret = "correct horse battery staple";
    qeltest::TestHeap heap;
    int blocksWithSecret = 0;
    int blocksFreed = 0;
    // Counts every freed block and those whose bytes contain the secret anywhere.
    heap.onFree = [&](const std::uint8_t *payload, std::size_t length, bool) {
        ++blocksFreed;
        if (std::search(payload, payload + length, secret.begin(), secret.end()) != payload + length)
            ++blocksWithSecret;
    };
    QELMemoryMgr *mgr = heap.make();
    ASSERT_NE(mgr, nullptr);
    // The secret is the value of --passphrase, so the parser's copy of the command line holds it.
    const char *argv[] = {"zavreader", "--passphrase", secret.c_str(), "archive.sda"};
    OptionParser *parser = nullptr;
    ASSERT_EQ(createOptionParser(mgr, 4, argv, kTable, std::size(kTable), &parser), QELError_NoErr);
    char buffer[64] = {};
    std::uint64_t length = 0;
    EXPECT_EQ(getNextArgument(parser, buffer, sizeof buffer, &length), QELError_ItemNotFound);
    std::int32_t id = 0;
    EXPECT_EQ(getNextOption(parser, &id), QELError_NoErr);
    EXPECT_EQ(id, 3);
    ASSERT_EQ(getNextArgument(parser, buffer, sizeof buffer, &length), QELError_NoErr);
    EXPECT_EQ(std::string(buffer), secret);
    EXPECT_EQ(freeOptionParser(parser), QELError_NoErr);
    // More than four frees shows the callback saw the parser's own blocks.
    EXPECT_GT(blocksFreed, 4);
    EXPECT_EQ(blocksWithSecret, 0);
    // Cleared before the manager goes, so its teardown frees are neither counted nor checked.
    heap.onFree = nullptr;
    static_cast<void>(qelMemMgrFree(mgr));
}

}  // namespace
