// The inflater hands the entry parser exactly the groups, in exactly the
// order relative to its input reads, that the plain one-chunk-in,
// one-group-out loop below does, whatever the archive: compressible or not,
// tiny entries, directories, damaged streams, runs stopped by the callback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "zavArchive.h"
#include "zavArchiveWriter.h"
#include "zavBlockReader.h"
#include "zavEntryParser.h"
#include "zavExtract.h"
#include "zavInflate.h"
#include "qelTestEnv.h"

using namespace zavtest;
namespace fs = std::filesystem;

namespace {

// Checks that inflatePayloadTo, and three other drivers, leave the entry parser exactly what the
// one-group reference loop leaves. Each case builds an archive around a compressed payload and
// runs two drivers over it through runDriver. The Recorder logs are then compared: every refill
// ("in n"), every hand-over ("out size crc"), every progress, entry and failure event, the final
// latched status, and a CRC of each path left on disk. The first test compares whole logs; the
// second drops the in/out records, since its drivers group reads and hand-overs differently.
// kChunk, 512, is both the reference refill size and its group size.
constexpr std::size_t kChunk = 512;

// The straightforward driver: 512 input bytes per refill, a 512-byte output
// buffer handed over whenever it is full, and a buffer doubling up to 8 MiB
// while zlib reports no progress.
void referenceInflate(ExtractionState *state, const InflateSink &sink)
{
    // Zero-initialised, so next_in, avail_in and opaque are empty when inflateInit reads them.
    z_stream stream{};
    stream.zalloc = zlibAlloc;
    stream.zfree = zlibFree;
    // An init failure latches CorruptData and returns before anything is read, so no inflateEnd is
    // owed.
    if (inflateInit(&stream) != Z_OK) {
        state->latchedError = QELError_CorruptData;
        return;
    }
    std::uint8_t input[kChunk];
    std::uint8_t output[kChunk];
    stream.next_out = output;
    stream.avail_out = kChunk;
    // Set once a refill returns fewer than kChunk bytes; from then on every call asks for Z_FINISH
    // and no more input is read. A 1300-byte region is read as 512, 512 and 276, and the third
    // read sets it; a region of exactly 1024 needs a third refill that returns 0.
    bool last = false;
    bool ended = false;
    // Counts the bytes written since buffer b became next_out; it sizes the partial group handed
    // over at the end or while growing.
    auto produced = [&](const std::uint8_t *b) { return static_cast<std::size_t>(stream.next_out - b); };
    // An error latched by the sink or the event callback, such as a refused entry, ends the loop
    // at the next turn.
    while (state->latchedError == QELError_NoErr) {
        int result;
        if (last) {
            result = inflate(&stream, Z_FINISH);
        } else {
            // Refills only once zlib has taken the whole previous chunk, so each "in" record is
            // one 512-byte request.
            if (stream.avail_in == 0) {
                const std::size_t got = sink.refill(sink.context, state, input, kChunk);
                last = got < kChunk;
                stream.next_in = input;
                stream.avail_in = static_cast<uInt>(got);
            }
            result = inflate(&stream, Z_NO_FLUSH);
        }
        // Every full 512-byte buffer goes over whole, so all groups but the final one are exactly
        // kChunk bytes.
        if (result == Z_OK && stream.avail_out == 0) {
            sink.handOver(sink.context, state, output, kChunk);
            stream.next_out = output;
            stream.avail_out = kChunk;
        }
        // Z_BUF_ERROR means no progress: the partial group is handed over, the output buffer is
        // doubled (1024 bytes first, up to 8 MiB) and the call retried. On the empty region every
        // call fails this way, so 14 sizes are tried, each preceded by a zero-byte hand-over, and
        // one more zero-byte hand-over follows the loop.
        if (result == Z_BUF_ERROR) {
            std::vector<std::uint8_t> grown;
            std::uint8_t *current = output;
            std::size_t size = kChunk;
            bool handed = false;
            while (result == Z_BUF_ERROR && size < 8 * 1024 * 1024) {
                sink.handOver(sink.context, state, current, produced(current));
                handed = true;
                size *= 2;
                grown.assign(size, 0);
                current = grown.data();
                stream.next_out = current;
                stream.avail_out = static_cast<uInt>(size);
                handed = false;
                result = inflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            }
            // After any growth the grown buffer's contents go over and output returns to the
            // 512-byte buffer, so later groups are kChunk again.
            if (!grown.empty()) {
                if (!handed)
                    sink.handOver(sink.context, state, current, produced(current));
                stream.next_out = output;
                stream.avail_out = kChunk;
            }
            // Still stuck at 8 MiB: stop with ended false, which latches CorruptData below.
            if (result == Z_BUF_ERROR)
                break;
        }
        if (result == Z_OK)
            continue;
        // The remainder is handed over as the last group; it can be zero bytes, for instance when
        // a grown buffer took the end.
        if (result == Z_STREAM_END) {
            sink.handOver(sink.context, state, output, produced(output));
            ended = true;
        }
        // Any other zlib result, such as Z_DATA_ERROR on damaged input, ends the run with ended
        // still false.
        break;
    }
    inflateEnd(&stream);
    // A status already latched, such as the user refusal, is kept rather than replaced by
    // CorruptData.
    if (!ended && state->latchedError == QELError_NoErr)
        state->latchedError = QELError_CorruptData;
}

// Everything the run did, in order: refills, hand-overs (size and CRC),
// progress and entry events, the result and the tree it left.
struct Recorder {
    // Carries the trailing slash, so substr(base.size()) leaves the entry path relative to the
    // output directory.
    std::string base;            // output directory, stripped from paths
    // Zero never matches, since entries is at least 1 when compared; a stopAtEntry of 6 refuses
    // the sixth EntryFound event.
    std::size_t stopAtEntry = 0; // answer the n-th entry event with a refusal
    std::size_t entries = 0;
    std::vector<std::string> log;

    // Reads through readPlainBytes and logs how many bytes came back, so refill sizes and their
    // order are part of the comparison.
    static std::size_t refill(void *context, ExtractionState *state, std::uint8_t *input, std::size_t count)
    {
        const std::size_t got = readPlainBytes(state, input, count);
        static_cast<Recorder *>(context)->log.push_back("in " + std::to_string(got));
        return got;
    }
    // Logs the group's size and CRC-32 before passing it to consumePayload, so two runs match only
    // if group boundaries and contents agree.
    static void handOver(void *context, ExtractionState *state, const std::uint8_t *bytes, std::size_t count)
    {
        const uLong crc = crc32(0, bytes, static_cast<uInt>(count));
        static_cast<Recorder *>(context)->log.push_back("out " + std::to_string(count) + " " +
                                                        std::to_string(crc));
        consumePayload(bytes, count, state);
    }
    // Returning QELError_UserAbort from the n-th EntryFound stops the run; that status then shows
    // in the final "status" record.
    static QELStatus event(void *, ExtractionEvent *event, void *user)
    {
        auto *self = static_cast<Recorder *>(user);
        switch (event->kind) {
        case ExtractionEvent_Progress:
            self->log.push_back("progress " + std::to_string(event->a.count));
            break;
        case ExtractionEvent_EntryFound:
            self->log.push_back("entry " + std::string(event->a.path).substr(self->base.size()));
            if (++self->entries == self->stopAtEntry)
                return QELError_UserAbort;
            break;
        case ExtractionEvent_CreateFile:
            // Answers with the offered path unchanged, so files land where the entry names them.
            std::strcpy(event->b.buffer, event->a.path);
            break;
        case ExtractionEvent_EntryFailed:
            self->log.push_back("failed " + std::to_string(event->b.status));
            break;
        default:
            break;
        }
        return QELError_NoErr;
    }
};

// Maps each path relative to root to "dir" or "file:" plus its contents; std::map sorts by path,
// so two trees compare in the same order.
std::map<std::string, std::string> tree(const std::string &root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        out[rel] = it->is_directory() ? "dir" : "file:" + readFileBytes(it->path().string());
    }
    return out;
}

using Driver = void (*)(ExtractionState *, const InflateSink &);

// Runs one driver over the archive the way an extraction sets up its state,
// without the helper threads (blocks are decrypted in line).
std::vector<std::string> runDriver(const std::string &archivePath, const std::string &directory, Driver driver,
                                   std::size_t stopAtEntry)
{
    fs::create_directories(directory);
    const std::string base = directory + "/";
    ArchiveTrailer trailer;
    std::FILE *archive = std::fopen(archivePath.c_str(), "rb");
    EXPECT_NE(archive, nullptr);
    readArchiveTrailer(archive, &trailer);
    void *key = nullptr;
    // Unlocks with the passphrase a default ArchiveOptions holds and obtains the key context,
    // which is freed after the run.
    EXPECT_TRUE(checkPassphrase(ArchiveOptions{}.passphrase.c_str(), &key, trailer));
    // Positions the file at the data region so the first refill reads its start.
    fseeko(archive, static_cast<off_t>(trailer.dataOffset), SEEK_SET);

    auto state = std::make_unique<ExtractionState>();
    // Fields not set below start zeroed, among them the output file, the created-paths list and
    // the latched error that the drivers read.
    std::memset(state.get(), 0, sizeof(ExtractionState));
    Recorder recorder;
    recorder.base = base;
    recorder.stopAtEntry = stopAtEntry;
    state->archive = archive;
    state->trailer = trailer;
    state->keyContext = key;
    state->dataLength = trailer.dataLength;
    state->headerMode = 1;
    // Points into base, which outlives the driver call.
    state->outputDirectory = base.c_str();
    // Directory descriptor for creating entries relative to the output directory; closed after the
    // run.
    state->outputDirectoryFd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    state->callback = Recorder::event;
    state->userData = &recorder;

    // The sink gets the Recorder as context; the same Recorder also receives events through
    // userData.
    driver(state.get(), InflateSink{&recorder, Recorder::refill, Recorder::handOver});

    // A run stopped or failed mid-entry can leave its output file open; it is closed before the
    // tree is read.
    if (state->outputFile != nullptr)
        std::fclose(state->outputFile);
    ::close(state->outputDirectoryFd);
    std::fclose(archive);
    freeKeyContext(key);
    // Each CreatedPath node and its path are released with free, emptying the list.
    while (state->createdPaths != nullptr) {
        CreatedPath *next = state->createdPaths->next;
        std::free(state->createdPaths->path);
        std::free(state->createdPaths);
        state->createdPaths = next;
    }
    // Logged after every other record so the final status is compared too.
    recorder.log.push_back("status " + std::to_string(state->latchedError));
    // Each path's "dir" or "file:..." string is reduced to a CRC, in sorted path order.
    for (const auto &[path, content] : tree(directory))
        recorder.log.push_back("tree " + path + " " + std::to_string(crc32(0, reinterpret_cast<const Bytef *>(
                                                                                   content.data()),
                                                                               static_cast<uInt>(content.size()))));
    return recorder.log;
}

// Same seed, same bytes, so both drivers and both tests see one payload; such data barely
// compresses.
std::string randomBytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char &c : out)
        c = static_cast<char>(rng());
    return out;
}

// Text from six words, cut to exactly n bytes; it compresses well.
std::string text(std::size_t n, std::uint32_t seed)
{
    static const char *const words[] = {"entry ", "block ", "group ", "stream ", "window\n", "salt "};
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < n)
        out += words[rng() % 6];
    out.resize(n);
    return out;
}

struct Case {
    std::string label;
    std::string payload;
    // Zero means no entry event is refused.
    std::size_t stopAtEntry = 0;
};

// A stream that starts with many empty stored blocks: whole input blocks
// that inflate to nothing.
std::string emptyBlocksFirst(const std::string &data, int emptyBlocks)
{
    // The two leading bytes, the empty stored blocks, a raw deflate stream of data and its
    // Adler-32 together make the stream; 400 blocks of 5 bytes are 2000 bytes, nearly four
    // 512-byte refills that inflate to nothing.
    std::string out = "\x78\x01";
    for (int i = 0; i < emptyBlocks; ++i)
        out.append("\x00\x00\x00\xff\xff", 5);  // not final, stored, length 0
    z_stream z{};
    // Window bits of -15 give raw deflate with no header or check of its own, so the framing comes
    // only from the bytes written around it.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string raw(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out trims raw to the compressed length.
    raw.resize(z.total_out);
    deflateEnd(&z);
    out += raw;
    // Starts from adler32's initial value and covers all of data.
    const uLong check = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(data.data()),
                                static_cast<uInt>(data.size()));
    // Most significant byte first, as the zlib trailer stores it.
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((check >> shift) & 0xFF);
    return out;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    // Directories, an empty and a one-byte file, compressible text, 200000 random bytes, 2 MiB of
    // zeros, a backslash in a name, and 513 random bytes, one past a chunk.
    const std::vector<ArchiveEntry> mixed = {
        {"d/", true, ""},       {"d/e/", true, ""},
        {"d/empty", false, ""}, {"d/e/tiny", false, "x"},
        {"t.txt", false, text(300000, 1)},
        {"r.bin", false, randomBytes(200000, 2)},
        {"z", false, std::string(2 << 20, '\0')},
        {"back\\slash", false, text(777, 3)},
        {"last", false, randomBytes(513, 4)},
    };
    const std::string stream = buildEntryStream(mixed);
    // Level 0 stores without compressing; 1, 6 and 9 compress increasingly hard.
    for (int level : {0, 1, 6, 9})
        all.push_back({"mixed level " + std::to_string(level), zlibCompress(stream, level)});

    std::vector<ArchiveEntry> tiny;
    // Every seventh entry (i = 0, 7, 14 ...) is a directory, 58 in all; file sizes run 0 to 49, so
    // several files are empty.
    for (int i = 0; i < 400; ++i)
        tiny.push_back(i % 7 == 0 ? ArchiveEntry{"dir" + std::to_string(i) + "/", true, ""}
                                  : ArchiveEntry{"f" + std::to_string(i), false, text(i % 50, i)});
    all.push_back({"tiny entries", zlibCompress(buildEntryStream(tiny), 6)});
    // 3 MiB of zeros at level 9 leave a short compressed tail that inflates to far more than one
    // group.
    all.push_back({"ends in a highly compressed block",
                   zlibCompress(buildEntryStream({{"a", false, text(5000, 5)},
                                                  {"zeros", false, std::string(3 << 20, '\0')}}),
                                9)});
    all.push_back({"empty blocks first", emptyBlocksFirst(stream, 400)});
    // The same data as a mixed case, with the sixth entry event refused.
    all.push_back({"stopped at an entry", zlibCompress(stream, 6), 6});
    // Refused at the 250th entry event, deep among the tiny entries.
    all.push_back({"stopped at a tiny entry", zlibCompress(buildEntryStream(tiny), 6), 250});

    // Data ending exactly at a block boundary.
    for (std::size_t n = 1000;; ++n) {
        std::string payload = zlibCompress(buildEntryStream({{"r", false, randomBytes(n, 6)}}), 0);
        if (payload.size() % kChunk == 0) {
            all.push_back({"data ends at a block boundary", payload});
            break;
        }
    }

    // Damage: a wrong checksum, a cut-short stream, and bytes changed at
    // many places (some land right after a group fills).
    std::string payload = zlibCompress(stream, 6);
    std::string bad = payload;
    // Flips the lowest bit of the last byte, which belongs to the Adler-32 trailer.
    bad.back() = static_cast<char>(bad.back() ^ 1);
    all.push_back({"wrong checksum", bad});
    // No stream end arrives, so the reference loop latches CorruptData unless something else was
    // latched first.
    all.push_back({"cut short", payload.substr(0, payload.size() / 2)});
    std::mt19937 rng(7);
    for (int i = 0; i < 24; ++i) {
        std::string damaged = payload;
        // Positions start at 2 to leave the two header bytes intact; an XOR value of 1 to 255
        // always changes the byte.
        const std::size_t at = 2 + rng() % (damaged.size() - 2);
        damaged[at] = static_cast<char>(damaged[at] ^ (1 + rng() % 255));
        all.push_back({"damaged at " + std::to_string(at), damaged});
    }
    // Inflated streams ending right at a group's end: a wrong checksum is
    // found by the call that filled the last group.
    for (std::size_t total : {1024u, 4096u, 70144u})
        for (int level : {0, 6}) {
            // Totals are whole numbers of groups: 1024 = 2 × 512, 4096 = 8 × 512, 70144 = 137 ×
            // 512.
            const std::string good = zlibCompress(buildEntryStream({{"f", false, text(total - 10, 12)}}), level);
            std::string bad = good;
            // Flips the top bit of the last trailer byte.
            bad.back() = static_cast<char>(bad.back() ^ 0x80);
            const std::string label = std::to_string(total) + " at level " + std::to_string(level);
            all.push_back({"checksum after " + label, bad});
            // Bytes after the stream put its end inside a whole block.
            const std::string padding(1000, '\x5a');
            all.push_back({"padded stream of " + label, good + padding});
            all.push_back({"padded checksum after " + label, bad + padding});
        }
    // Smaller streams, damaged densely: compressible and not.
    const std::string small = buildEntryStream(
        {{"s/", true, ""}, {"s/t", false, text(40000, 9)}, {"s/r", false, randomBytes(3000, 10)},
         {"s/z", false, std::string(60000, 'z')}, {"s/u", false, text(9000, 11)}});
    for (int level : {1, 9}) {
        const std::string good = zlibCompress(small, level);
        for (int i = 0; i < 60; ++i) {
            std::string damaged = good;
            const std::size_t at = 2 + rng() % (damaged.size() - 2);
            // One bit per damaged stream, chosen from eight.
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << (rng() % 8)));
            all.push_back({"level " + std::to_string(level) + " bit flip at " + std::to_string(at), damaged});
        }
    }
    // Random bytes that were never produced by zlib.
    all.push_back({"not zlib at all", randomBytes(5000, 8)});
    // Empty region: the first refill returns nothing.
    all.push_back({"empty region", ""});
    return all;
}

// Each case writes its archive once, then runs inflatePayloadTo and the reference loop into
// separate directories and requires identical logs; a mismatch prints up to three records before
// and after the first differing one.
TEST(InflateOrder, SameGroupsAndEventsAsTheOneGroupLoop)
{
    const qeltest::TempDir tmp("zavinflate");
    int n = 0;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.label);
        const std::string archivePath = tmp / ("a" + std::to_string(n) + ".zav");
        ASSERT_TRUE(writeFileBytes(archivePath, buildArchive(c.payload)));
        const auto fast = runDriver(archivePath, tmp / ("fast" + std::to_string(n)), inflatePayloadTo, c.stopAtEntry);
        const auto reference =
            runDriver(archivePath, tmp / ("ref" + std::to_string(n)), referenceInflate, c.stopAtEntry);
        // Index of the first differing record, or the shorter log's length when one is a prefix of
        // the other.
        std::size_t same = 0;
        while (same < fast.size() && same < reference.size() && fast[same] == reference[same])
            ++same;
        auto around = [&](const std::vector<std::string> &log) {
            std::string out;
            for (std::size_t i = same >= 3 ? same - 3 : 0; i < std::min(log.size(), same + 4); ++i)
                out += "[" + log[i] + "] ";
            return out;
        };
        EXPECT_TRUE(fast == reference) << "first difference at record " << same << "\n fast:      " << around(fast)
                                       << "\n reference: " << around(reference);
        // More than two records, so a run that did almost nothing fails.
        EXPECT_GT(fast.size(), 2u);
        ++n;
    }
}

// The extraction's own sink reads the blocks between progress events
// together and hands whole groups over together: everything anyone sees
// (events, status, the tree left behind) is still what the one-group loop
// gives.
void quietInflate(ExtractionState *state, const InflateSink &sink)
{
    // The flag is set on a copy, so the caller's sink is left as it was.
    InflateSink quiet = sink;
    quiet.quietBetweenEvents = true;
    inflatePayloadTo(state, quiet);
}

// Keeps only event, status and tree records; rfind(prefix, 0) == 0 tests whether a record starts
// with "in " or "out ".
std::vector<std::string> withoutChunks(const std::vector<std::string> &log)
{
    std::vector<std::string> seen;
    for (const std::string &record : log)
        if (record.rfind("in ", 0) != 0 && record.rfind("out ", 0) != 0)
            seen.push_back(record);
    return seen;
}

// The entry parser fed one byte at a time, and the extraction's own driver
// from the block reader into the parser, leave what the one-group loop
// leaves: the same events, status and tree.
void bytewiseInflate(ExtractionState *state, const InflateSink &sink)
{
    InflateSink bytewise = sink;
    // A captureless lambda converts to the sink's function pointer; it feeds the parser byte by
    // byte and logs nothing, so only filtered logs can match.
    bytewise.handOver = [](void *, ExtractionState *s, const std::uint8_t *bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            consumePayloadByte(bytes[i], s);
    };
    inflatePayloadTo(state, bytewise);
}

// Ignores the sink: the Recorder's refill and handOver are never passed to inflatePayload, so no
// "in" or "out" records appear.
void extractionInflate(ExtractionState *state, const InflateSink &)
{
    inflatePayload(state);
}

// Each of the three drivers must match the reference once chunk records are dropped, and must log
// more than the status alone.
TEST(InflateOrder, BlocksReadTogetherKeepEverythingSeen)
{
    const qeltest::TempDir tmp("zavinflate");
    const std::pair<std::string, Driver> drivers[] = {
        {"quiet", quietInflate}, {"bytewise", bytewiseInflate}, {"extraction", extractionInflate}};
    int n = 0;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.label);
        const std::string archivePath = tmp / ("a" + std::to_string(n) + ".zav");
        ASSERT_TRUE(writeFileBytes(archivePath, buildArchive(c.payload)));
        // The reference runs once per case and is reused for every driver.
        const auto reference = withoutChunks(
            runDriver(archivePath, tmp / ("ref" + std::to_string(n)), referenceInflate, c.stopAtEntry));
        for (const auto &[name, driver] : drivers) {
            SCOPED_TRACE(name);
            const auto seen =
                withoutChunks(runDriver(archivePath, tmp / (name + std::to_string(n)), driver, c.stopAtEntry));
            EXPECT_EQ(seen, reference);
            EXPECT_GT(seen.size(), 1u);
        }
        ++n;
    }
}

}  // namespace
