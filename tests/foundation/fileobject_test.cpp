/*
 * Tests the file-object interface, whose operations are called through function pointers with the
 * object passed explicitly, and the charset lookup and translation tables. The fixture tests build
 * objects over stdio streams, owned memory buffers and borrowed memory views. They drive read,
 * write, seek, tell and mode switches, checking each return value and the error record that
 * lastError exposes and clearError resets. The charset tests check name lookup, that each
 * encode/decode table pair forms mutually inverse permutations, and agreement with Python codecs
 * when /usr/bin/python3 exists.
 */
#include "qelContextInternal.h"
#include "qelFileObjectInternal.h"
#include "qelSDKInternal.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each test gets a scratch directory from SDKHomeTest and a path named f inside it, which the
// stream-backed tests open with fopen.
class FileObjectTest : public qeltest::SDKHomeTest {
protected:
    FileObjectTest() : SDKHomeTest("qelfileobject_test") {}
    void SetUp() override
    {
        SDKHomeTest::SetUp();
        file_ = dir() + "/f";
    }
    // Reads the file through the test helper rather than through the object, so a check shows only
    // what actually reached the disk.
    std::string onDisk() { return qeltest::readFile(file_); }
    std::string file_;
};

TEST_F(FileObjectTest, StreamReadSeekAndErrors)
{
    // The temporary ofstream writes ten bytes and closes at the end of this statement, so the file
    // is complete before fopen opens it.
    std::ofstream(file_) << "0123456789";
    // The stream is never fclosed by the test, so f->close at the end is the only thing that
    // releases it.
    QELFileObject *f = qelFileObjOpenRead(context_, std::fopen(file_.c_str(), "rb"));
    ASSERT_NE(f, nullptr);
    // A stream object reports the real size of 10, unlike the memory object below, which reports
    // 0.
    EXPECT_EQ(f->getSize(f), 10);
    char buf[16] = {};
    EXPECT_EQ(f->read(buf, 10, f), 10u);
    // atEnd is already true once all 10 bytes are consumed, before any read has come back short.
    EXPECT_TRUE(f->atEnd(f));
    // Plain end of file is no error.
    EXPECT_EQ(f->read(buf, 1, f), 0u);
    EXPECT_EQ(f->lastError(f), nullptr);

    // The failed seeks leave the position at the end (10), so seeking -4 from the current position
    // gives 10 - 4 = 6, and the next four bytes read are "6789".
    EXPECT_EQ(f->seek(f, 0, QELFileSeek_End), 0);
    EXPECT_EQ(f->seek(f, 1, QELFileSeek_End), QELError_FileOpFailed);
    EXPECT_EQ(f->seek(f, -1, QELFileSeek_Start), QELError_FileOpFailed);
    EXPECT_EQ(f->seek(f, -4, QELFileSeek_Current), 0);
    EXPECT_EQ(f->tell(f), 6);
    EXPECT_EQ(f->read(buf, 4, f), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");

    // Writing to a read object stores nothing and records FileLocked, with owner pointing back at
    // f so the record can be traced to its object.
    EXPECT_EQ(f->write("x", 1, f), 0u);
    ASSERT_NE(f->lastError(f), nullptr);
    EXPECT_EQ(f->lastError(f)->status, QELError_FileLocked);
    EXPECT_EQ(f->lastError(f)->owner, f);
    f->clearError(f);
    EXPECT_EQ(f->lastError(f), nullptr);
    // flush and switchToRead return their status directly, and a plain stream object has no cipher
    // to copy.
    EXPECT_EQ(f->flush(f), QELError_FileLocked);
    EXPECT_EQ(f->switchToRead(f), QELError_FileLocked);
    EXPECT_EQ(f->copyCipher(f), nullptr);
    EXPECT_EQ(f->close(f), 0);
    // Without a stream, qelFileObjNew gives no object at all.
    EXPECT_EQ(qelFileObjNew(context_, nullptr, QELFileMode_Read), nullptr);
}

TEST_F(FileObjectTest, WrittenStreamSwitchesToReading)
{
    // "w+b" creates or truncates the file, and the object starts in write mode.
    QELFileObject *f = qelFileObjOpenWrite(context_, std::fopen(file_.c_str(), "w+b"));
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    // In write mode, reading records IllegalFileOp and seeking returns the same status.
    EXPECT_EQ(f->read(buf, 1, f), 0u);
    ASSERT_NE(f->lastError(f), nullptr);
    EXPECT_EQ(f->lastError(f)->status, QELError_IllegalFileOp);
    f->clearError(f);
    EXPECT_EQ(f->seek(f, 0, QELFileSeek_Start), QELError_IllegalFileOp);

    EXPECT_EQ(f->write("hello world", 11, f), 11u);
    EXPECT_EQ(f->tell(f), 11);
    EXPECT_TRUE(f->atEnd(f));
    // The position is not rewound on the switch, so it stays at 11 and the first read returns 0
    // until the seek to 6 picks up "world".
    ASSERT_EQ(f->switchToRead(f), 0);
    // Written data is flushed and reading continues at the object's position.
    EXPECT_EQ(onDisk(), "hello world");
    EXPECT_EQ(f->read(buf, 1, f), 0u);
    ASSERT_EQ(f->seek(f, 6, QELFileSeek_Start), 0);
    EXPECT_EQ(f->read(buf, 5, f), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    // After the switch, the object refuses writes, and close leaves the file exactly as flushed.
    EXPECT_EQ(f->write("x", 1, f), 0u);
    EXPECT_EQ(f->close(f), 0);
    EXPECT_EQ(onDisk(), "hello world");
}

// Close callback for qelFileObjOpenWithCloseProc: counts its calls through user and turns an
// fclose failure into FileOpFailed. It is the only place the appended stream gets closed.
QELStatus countingCloseProc(std::FILE *stream, void *user)
{
    ++*static_cast<int *>(user);
    return std::fclose(stream) == 0 ? 0 : QELError_FileOpFailed;
}

TEST_F(FileObjectTest, CloseModes)
{
    // Kept open: the caller still owns the stream after close.
    std::FILE *stream = std::fopen(file_.c_str(), "wb");
    // With the keep variant, close releases the object but not the stream. Writing "def"
    // afterwards succeeds and lands after "abc", and the test must fclose the stream itself.
    QELFileObject *f = qelFileObjOpenWriteKeep(context_, stream);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write("abc", 3, f), 3u);
    EXPECT_EQ(f->close(f), 0);
    EXPECT_GE(std::fputs("def", stream), 0);
    EXPECT_EQ(std::fclose(stream), 0);

    int calls = 0;
    // The stream opens in append mode, so "!" follows "abcdef". close must call countingCloseProc
    // exactly once, which calls checks.
    f = qelFileObjOpenWithCloseProc(context_, std::fopen(file_.c_str(), "ab"), countingCloseProc,
                                    &calls);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write("!", 1, f), 1u);
    EXPECT_EQ(f->switchToRead(f), QELError_FileLocked); // not a stream it closes itself
    EXPECT_EQ(f->close(f), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(onDisk(), "abcdef!");
}

TEST_F(FileObjectTest, MemoryObject)
{
    // The object is filled from 10 bytes, yet getSize reports 0 for it.
    QELFileObject *f = qelFileObjOpenMemory(context_, "0123456789", 10);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getSize(f), 0);
    char buf[16] = {};
    EXPECT_EQ(f->read(buf, 10, f), 10u);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(f->lastError(f), nullptr);
    // Unlike the stream object at end of file, a memory object records QELError_EOF, with
    // platformError 0 because no system call failed.
    EXPECT_EQ(f->read(buf, 1, f), 0u);
    ASSERT_NE(f->lastError(f), nullptr);
    EXPECT_EQ(f->lastError(f)->status, QELError_EOF);
    EXPECT_EQ(f->lastError(f)->platformError, 0);
    f->clearError(f);

    // Seeking -3 from the end puts the position at 7. Writing five bytes overwrites "789" and
    // grows the content to 12, so tell gives 7 + 5 = 12.
    EXPECT_EQ(f->seek(f, -3, QELFileSeek_End), 0);
    EXPECT_EQ(f->write("abcde", 5, f), 5u);
    EXPECT_EQ(f->tell(f), 12);
    EXPECT_TRUE(f->atEnd(f));
    // Here switchToRead returns the position to the start: the following read gets all 12 bytes,
    // where the stream object kept its position.
    ASSERT_EQ(f->switchToRead(f), 0);
    EXPECT_EQ(f->read(buf, 12, f), 12u);
    EXPECT_EQ(std::string(buf, 12), "0123456abcde");

    // A write that cannot be stored reports that nothing was written.
    ASSERT_EQ(f->seek(f, 0xFFFFFFFFll - 1, QELFileSeek_Start), 0);
    EXPECT_EQ(f->write("abc", 3, f), 0u);
    ASSERT_NE(f->lastError(f), nullptr);
    EXPECT_EQ(f->lastError(f)->status, QELError_MemoryIOFull);
    // A negative absolute position gives BadParams here, where the stream object returned
    // FileOpFailed.
    EXPECT_EQ(f->seek(f, -100, QELFileSeek_Start), QELError_BadParams);
    EXPECT_EQ(f->copyCipher(f), nullptr);
    EXPECT_EQ(f->close(f), 0);
}

// A view reads the caller's bytes where they are (a change to them shows)
// and refuses every write, leaving them as they were.
TEST_F(FileObjectTest, MemoryViewReadsInPlaceAndRefusesWrites)
{
    char bytes[] = "0123456789";
    // The view does not copy: changing bytes[1] after opening shows up in the next read as "0x23".
    QELFileObject *f = qelFileObjOpenMemoryView(context_, bytes, 10);
    ASSERT_NE(f, nullptr);
    bytes[1] = 'x';
    char buf[16] = {};
    EXPECT_EQ(f->read(buf, 4, f), 4u);
    EXPECT_EQ(std::string(buf, 4), "0x23");
    // The refused write is aimed at offset 0, over the bytes just read, and the later check shows
    // they are unchanged.
    EXPECT_EQ(f->seek(f, 0, QELFileSeek_Start), 0);
    EXPECT_EQ(f->write("abc", 3, f), 0u);
    ASSERT_NE(f->lastError(f), nullptr);
    EXPECT_EQ(f->lastError(f)->status, QELError_FilePermissions);
    EXPECT_EQ(std::string(bytes), "0x23456789");
    EXPECT_EQ(f->close(f), 0);
    // A null pointer with length 0 still gives a working object whose read returns 0.
    QELFileObject *empty = qelFileObjOpenMemoryView(context_, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->read(buf, 1, empty), 0u);
    EXPECT_EQ(empty->close(empty), 0);
}

TEST(CharsetTest, Lookup)
{
    const std::uint8_t *decode = nullptr;
    const std::uint8_t *encode = nullptr;
    // Names match without regard to case, as "CP850" and "ASCII" show. One entry is checked in
    // both directions to show that decode undoes encode at that value.
    ASSERT_EQ(qelCharsetLookup("CP850", 5, &decode, &encode), 0);
    EXPECT_EQ(encode[0x82], 0xE9);
    EXPECT_EQ(decode[0xE9], 0x82);
    // A failed lookup sets the decode output back to null.
    EXPECT_EQ(qelCharsetLookup("cp85", 4, &decode, &encode), QELError_UnknownCharset);
    EXPECT_EQ(decode, nullptr);
    // Only the given length of the name is compared: length 0 matches nothing, while "cp850x" with
    // length 5 matches the 5-character name.
    EXPECT_EQ(qelCharsetLookup("cp850", 0, &decode, &encode), QELError_UnknownCharset);
    EXPECT_EQ(qelCharsetLookup("cp850x", 5, &decode, &encode), 0);
    // A null name or a null table out-pointer is rejected before any lookup.
    EXPECT_EQ(qelCharsetLookup(nullptr, 5, &decode, &encode), QELError_BadParams);
    EXPECT_EQ(qelCharsetLookup("ascii", 5, nullptr, &encode), QELError_BadParams);
    for (const char *name : {"noconv", "ASCII", "Ebcdic"})
        EXPECT_EQ(qelCharsetLookup(name, std::strlen(name), &decode, &encode), 0) << name;
}

// Returns the encode table of a named charset, failing the calling test through EXPECT_EQ if the
// lookup fails.
const std::uint8_t *encodeTable(const char *name)
{
    const std::uint8_t *decode = nullptr;
    const std::uint8_t *encode = nullptr;
    EXPECT_EQ(qelCharsetLookup(name, std::strlen(name), &decode, &encode), 0);
    return encode;
}

// Returns the decode table of a named charset, with the same failure reporting as encodeTable.
const std::uint8_t *decodeTable(const char *name)
{
    const std::uint8_t *decode = nullptr;
    const std::uint8_t *encode = nullptr;
    EXPECT_EQ(qelCharsetLookup(name, std::strlen(name), &decode, &encode), 0);
    return decode;
}

// For each charset, the identity array 0..255 is translated in place through encode. 256 distinct
// results prove the table is a permutation, and translating back through decode must restore every
// index.
TEST(CharsetTest, PermutationsRoundTrip)
{
    for (const char *name : {"noconv", "cp850", "ebcdic"}) {
        std::array<std::uint8_t, 256> bytes{};
        for (int i = 0; i < 256; ++i)
            bytes[i] = static_cast<std::uint8_t>(i);
        qelCharsetTranslate(bytes.data(), bytes.size(), bytes.data(), encodeTable(name));
        std::array<bool, 256> seen{};
        for (std::uint8_t b : bytes)
            seen[b] = true;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256) << name;
        qelCharsetTranslate(bytes.data(), bytes.size(), bytes.data(), decodeTable(name));
        for (int i = 0; i < 256; ++i)
            EXPECT_EQ(bytes[i], i) << name;
    }
}

// The code points that Python's codec gives for each byte value.
std::array<int, 256> pythonCodec(const char *codec)
{
    // Builds a shell command that decodes bytes 0..255 with the named codec and prints their code
    // points separated by spaces.
    std::string cmd = std::string("/usr/bin/python3 -c \"import sys; print(' '.join(str(ord(c)) "
                                  "for c in bytes(range(256)).decode('") +
                      codec + "')))\"";
    std::array<int, 256> out{};
    std::FILE *p = ::popen(cmd.c_str(), "r");
    // If popen fails, the array is returned all zeros, which the callers' first ASSERT catches.
    if (p == nullptr)
        return out;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    ::pclose(p);
    std::istringstream in(text);
    // Parses exactly 256 numbers; any that cannot be read stay 0.
    for (int &v : out)
        in >> v;
    return out;
}

TEST(CharsetTest, Cp850AgreesWithPython)
{
    // Skipped rather than failed where the interpreter is absent.
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    std::array<int, 256> py = pythonCodec("cp850");
    // Confirms the Python output was parsed before comparing the whole table against it.
    ASSERT_EQ(py[0x82], 0xE9);
    const std::uint8_t *enc = encodeTable("cp850");
    // Bytes whose characters Latin-1 has map to them, except for the few
    // that this table assigns differently on purpose.
    const std::array<int, 6> different = {0xE6, 0xEE, 0xF7, 0xFA, 0xE7, 0xE8};
    for (int b = 0; b < 256; ++b) {
        // Skips bytes whose Python code point does not fit in one byte, and the listed bytes that
        // are pinned by the rows below instead.
        if (py[b] > 0xFF || std::find(different.begin(), different.end(), b) != different.end())
            continue;
        EXPECT_EQ(enc[b], py[b]) << "byte " << b;
    }
    struct Row {
        int from;
        int to;
    };
    // Fixed entries, including each listed exception, so the table stays pinned even without
    // Python.
    for (Row r : {Row{0x81, 0xFC}, Row{0xE1, 0xDF}, Row{0xFF, 0xA0}, Row{0xB0, 0x9B},
                  Row{0xB3, 0x81}, Row{0xC4, 0x8E}, Row{0xE6, 0x91}, Row{0xEE, 0x8C},
                  Row{0xF7, 0x94}, Row{0xFA, 0x9C}, Row{0xC1, 0xB5}, Row{0xBB, 0xAF},
                  Row{0xBC, 0xB8}, Row{0xC0, 0xB7}, Row{0xE7, 0xDE}, Row{0xE8, 0xFE}})
        EXPECT_EQ(enc[r.from], r.to) << "byte " << r.from;
    // The characters Latin-1 lacks all sit in 0x80..0x9F.
    for (int b = 0x80; b < 0x100; ++b) {
        // Of the bytes whose Python code points exceed 0xFF, all but the four pinned by rows must
        // encode into 0x80..0x9F.
        if (py[b] > 0xFF && b != 0xC1 && b != 0xBB && b != 0xBC && b != 0xC0) {
            EXPECT_TRUE(enc[b] >= 0x80 && enc[b] < 0xA0) << "byte " << b;
        }
    }
}

TEST(CharsetTest, EbcdicAgreesWithPythonCp500)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    std::array<int, 256> py = pythonCodec("cp500");
    const std::uint8_t *enc = encodeTable("ebcdic");
    // Every byte must equal Python's cp500 result, except the two skipped below.
    for (int b = 0; b < 256; ++b) {
        if (b == 0x6A || b == 0xBB)
            continue; // "|" sits at 0x6A here
        EXPECT_EQ(enc[b], py[b]) << "byte " << b;
    }
    // Fixed entries checked whether or not Python agrees.
    const std::pair<int, int> rows[] = {{0x40, ' '}, {0xC1, 'A'}, {0x81, 'a'}, {0xF0, '0'},
                                        {0x4B, '.'}, {0x4A, '['}, {0x5A, ']'}, {0x5F, '^'},
                                        {0x6A, '|'}, {0x25, '\n'}, {0x05, '\t'}, {0x15, 0x85}};
    for (auto [from, to] : rows)
        EXPECT_EQ(enc[from], to) << "byte " << from;
}

TEST(CharsetTest, Latin1ToAscii)
{
    const std::uint8_t *dec = decodeTable("ascii");
    const std::uint8_t *enc = encodeTable("ascii");
    // Both tables are the identity below 0x80.
    for (int b = 0; b < 0x80; ++b) {
        EXPECT_EQ(dec[b], b);
        EXPECT_EQ(enc[b], b);
    }
    // In the decode table, 0x80 maps to 0, the rest of 0x81..0x9F map to '?', and every byte from
    // 0xA0 up maps below 0x80.
    EXPECT_EQ(dec[0x80], 0);
    for (int b = 0x81; b < 0xA0; ++b)
        EXPECT_EQ(dec[b], '?');
    for (int b = 0xC0; b <= 0xC5; ++b)
        EXPECT_EQ(dec[b], 'A');
    const std::pair<int, char> rows[] = {{0xE9, 'e'}, {0xD1, 'N'}, {0xDF, 's'}, {0xA0, ' '},
                                         {0xA9, 'C'}, {0xAB, '<'}, {0xB0, 'o'}, {0xD7, 'x'},
                                         {0xF7, '/'}};
    for (auto [from, to] : rows)
        EXPECT_EQ(dec[from], to) << "byte " << from;
    for (int b = 0xA0; b < 0x100; ++b)
        EXPECT_LT(dec[b], 0x80);

    // sizeof includes the terminating NUL, which the identity part of dec keeps as 0, so out is a
    // proper C string for EXPECT_STREQ.
    const char text[] = "Caf\xE9 \xC0 la cr\xE8me";
    char out[sizeof(text)];
    qelCharsetTranslate(text, sizeof(text), out, dec);
    EXPECT_STREQ(out, "Cafe A la creme");
}

} // namespace
