// Armoring and dearmoring 256 MiB, like for like: our public calls against
// GnuPG's whole job on the same bytes, in processor time (ours: this process,
// every thread, around the call; the peer: its process), on the one core the
// caller pins the program to, best of three:
//  - qelEncode of the file with armored output only (a literal packet under
//    the armor: 64-character lines, CRC-24, header and footer) to a file,
//    against `gpg --enarmor` of the same file;
//  - qelDecode of that armored text to a discarded output, against
//    `gpg --dearmor` of gpg's own armored file to /dev/null.
// The floor: coreutils `base64 -w 64` and `base64 -d` of the same bytes and
// lines (plain base64, no CRC, no packet), printed beside.
// The armor writer and parser modules alone, pumped from memory, are timed
// too (processor time), for the modules' own cost.
#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "gpg_timing.h"
#include "qelArmorParserInternal.h"
#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelFileSpecInternal.h"
#include "qelArmorWriterInternal.h"
#include "qelContext.h"
#include "qelContextInternal.h"
#include "qelDevNullModuleInternal.h"
#include "qelSDK.h"
#include "qelSettingsInternal.h"

#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// 256 MiB is 256 << 20 = 268,435,456 bytes, a multiple of 8 and of 4096, so prepare's 8-byte fill
// loop and pump's 4096-byte chunks both end exactly on the last byte.
constexpr std::size_t kBytes = std::size_t{256} << 20;
// Created in main before prepare runs, and used by every benchmark and by prepare itself.
QELContext *g_context = nullptr;
QELSettings *g_settings = nullptr;
std::vector<std::uint8_t> g_data;
// The writer module's armored text of g_data, built once in prepare and fed to the parser
// benchmark from memory.
std::string g_armored;
// The mkdtemp directory holding data, b64, ours.asc, gpg.asc and the GnuPG home; main removes it
// after the run.
std::string g_dir;

// Feeds the pipe 4096 bytes per write, with a shorter last write when n is not a multiple of 4096,
// then calls qelPipeExpectBytes with 0; any nonzero status from either call aborts the program.
void pump(QELPipeModule *head, const std::uint8_t *bytes, std::size_t n)
{
    for (std::size_t at = 0; at < n; at += 4096) {
        const std::size_t k = n - at < 4096 ? n - at : 4096;
        if (qelPipeWriteAll(head, bytes + at, k) != 0)
            std::abort();
    }
    if (qelPipeExpectBytes(head, 0) != 0)
        std::abort();
}

// Our public call, in processor time.
template <class F>
void runOurs(benchmark::State &state, F &&call)
{
    for (auto _ : state) {
        // The clock starts anew for each iteration, and its reading becomes the iteration's time,
        // which UseManualTime makes the reported figure; a failed call is flagged but its time is
        // still recorded.
        const BenchSelfClock clock;
        if (call() != 0)
            state.SkipWithError("our call failed");
        state.SetIterationTime(clock.elapsed());
    }
}

QELFileSpec *spec(const std::string &name)
{
    QELFileSpec *s = nullptr;
    // Returns null when the path cannot become a file spec.
    return qelFileSpecNewFromPath(qelContextGetMemoryMgr(g_context), (g_dir + "/" + name).c_str(), &s) == 0 ? s
                                                                                                        : nullptr;
}

QELStatus oursArmor()
{
    QELFileSpec *in = spec("data"), *out = spec("ours.asc");
    // Compression off, so the armor wraps a literal packet of the raw bytes; the output ours.asc
    // is also what oursDearmor reads, and prepare calls this once so that file exists before
    // BM_DecodeArmor runs.
    const QELStatus s = qelEncode(g_context, qelOptionInputFile(g_context, in), qelOptionOutputFile(g_context, out),
                                  qelOptionArmorOutput(g_context, 1), qelOptionCompress(g_context, 0),
                                  qelOptionLastOption(g_context));
    static_cast<void>(qelFileSpecFree(in));
    // Both specs are freed whatever the encode returned.
    static_cast<void>(qelFileSpecFree(out));
    return s;
}

QELStatus oursDearmor()
{
    QELFileSpec *in = spec("ours.asc");
    // The decoded bytes are discarded, so only reading and dearmoring ours.asc is timed.
    const QELStatus s = qelDecode(g_context, qelOptionInputFile(g_context, in), qelOptionDiscardOutput(g_context, 1),
                                  qelOptionLastOption(g_context));
    static_cast<void>(qelFileSpecFree(in));
    return s;
}

void BM_EncodeArmor(benchmark::State &state) { runOurs(state, oursArmor); }
// One iteration per repetition and three repetitions; the reporter keeps the fastest of the three.
BENCHMARK(BM_EncodeArmor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_DecodeArmor(benchmark::State &state) { runOurs(state, oursDearmor); }
BENCHMARK(BM_DecodeArmor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_ArmorWrite(benchmark::State &state)
{
    for (auto _ : state) {
        const BenchSelfClock clock;
        QELPipeModule *head = nullptr;
        // The writer puts itself at head and returns the slot for its successor; a null-sink
        // module fills that slot, so only the armoring itself, plus building and tearing down the
        // pipe, falls inside the timed region.
        QELPipeModule **slot = qelArmorWriterCreate(g_context, &head, nullptr, g_settings, 4, qelByteFifoDescriptor(),
                                                    nullptr, 0, QELArmorKind_Message, nullptr, 0);
        qelDevNullModuleCreate(g_context, slot);
        pump(head, g_data.data(), g_data.size());
        qelPipeDestroy(head);
        state.SetIterationTime(clock.elapsed());
    }
}
BENCHMARK(BM_ArmorWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_ArmorParse(benchmark::State &state)
{
    for (auto _ : state) {
        const BenchSelfClock clock;
        QELPipeModule *head = nullptr;
        QELPipeModule **slot =
            qelArmorParserCreate(g_context, &head, g_settings, qelByteFifoDescriptor(), nullptr, nullptr);
        qelDevNullModuleCreate(g_context, slot);
        // Parses the text prepare produced with the same writer arguments, so the parser reads
        // exactly what the writer benchmark emits.
        pump(head, reinterpret_cast<const std::uint8_t *>(g_armored.data()), g_armored.size());
        qelPipeDestroy(head);
        state.SetIterationTime(clock.elapsed());
    }
}
BENCHMARK(BM_ArmorParse)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void runPeer(benchmark::State &state, const std::string &cmd)
{
    for (auto _ : state) {
        const BenchPeerClock clock;
        // A nonzero exit from the shell command flags the run as an error, but its time is still
        // recorded.
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("the peer failed");
        state.SetIterationTime(clock.elapsed());
    }
}

void BM_Base64Encode(benchmark::State &state)
{
    // Lines of 64 characters, as in the armor body, so the floor encodes the same line layout.
    runPeer(state, "base64 -w 64 < " + g_dir + "/data > /dev/null");
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_Base64Decode(benchmark::State &state)
{
    // b64 holds only the armor's body lines, cut out in prepare.
    runPeer(state, "base64 -d < " + g_dir + "/b64 > /dev/null");
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

// GnuPG runs against the private home prepare made with mode 700; --yes lets each repetition
// overwrite gpg.asc.
std::string gpg() { return "GNUPGHOME='" + g_dir + "/home' gpg --batch --yes --quiet "; }

void BM_GnuPGEnarmor(benchmark::State &state)
{
    // Writes gpg.asc, the file BM_GnuPGDearmor reads; prepare makes it once as well, so it exists
    // whatever order the benchmarks run in.
    runPeer(state, gpg() + "--enarmor < '" + g_dir + "/data' > '" + g_dir + "/gpg.asc'");
}
BENCHMARK(BM_GnuPGEnarmor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_GnuPGDearmor(benchmark::State &state)
{
    runPeer(state, gpg() + "--dearmor < '" + g_dir + "/gpg.asc' > /dev/null");
}
BENCHMARK(BM_GnuPGDearmor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

bool prepare()
{
    // A fixed seed gives the same bytes on every run; each draw fills 8 bytes, 33,554,432 draws in
    // all.
    std::mt19937_64 rng(1);
    g_data.resize(kBytes);
    for (std::size_t i = 0; i < kBytes; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(g_data.data() + i, &v, 8);
    }
    // mkdtemp replaces the six X characters in place, so tmpl then holds the created directory's
    // name.
    char tmpl[] = "/tmp/qelarmorbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    g_dir = tmpl;
    if (std::system(("mkdir -m 700 '" + g_dir + "/home'").c_str()) != 0)
        return false;
    if (FILE *f = std::fopen((g_dir + "/data").c_str(), "wb")) {
        std::fwrite(g_data.data(), 1, g_data.size(), f);
        std::fclose(f);
    }
    // The armored text, made by the writer.
    QELPipeModule *head = nullptr;
    // The sink embeds a pipe module header, and its callbacks reach the Sink through
    // qelPipeModuleState.
    struct Sink {
        QELPipeModule head;
        std::string *out;
    };
    // The write callback appends all n bytes to g_armored and reports all n taken; the other
    // callbacks do nothing but report success, apart from the last, which frees the sink.
    static constexpr QELPipeOps ops{
        [](QELPipeModule *m, const std::uint8_t *b, std::uint64_t n, QELStatus *) -> std::uint64_t {
            qelPipeModuleState<Sink>(m)->out->append(reinterpret_cast<const char *>(b), n);
            return n;
        },
        [](QELPipeModule *) -> QELStatus { return 0; },
        [](QELPipeModule *, const void *, std::int32_t, void *, std::uint64_t) -> QELStatus { return 0; },
        [](QELPipeModule *, std::uint64_t) -> QELStatus { return 0; },
        [](QELPipeModule *m) -> QELStatus {
            qelPipeModuleFree(qelPipeModuleState<Sink>(m));
            return 0;
        }};
    QELPipeModule **slot = qelArmorWriterCreate(g_context, &head, nullptr, g_settings, 4, qelByteFifoDescriptor(),
                                                nullptr, 0, QELArmorKind_Message, nullptr, 0);
    auto *sink = qelPipeModuleNew<Sink>(g_context, 0x5151AA00, "Bench Sink", ops);
    sink->out = &g_armored;
    *slot = &sink->head;
    // Base64 of 268,435,456 bytes is 268,435,456 / 3 * 4 = 357,913,940 characters, plus one
    // newline per 48 input bytes (one 64-character line), 5,592,405, plus 4096 for header, CRC and
    // footer, so the string is not reallocated while the writer appends.
    g_armored.reserve(kBytes / 3 * 4 + kBytes / 48 + 4096);
    pump(head, g_data.data(), g_data.size());
    qelPipeDestroy(head);
    // The same base64 lines without header, CRC and footer for the peer.
    const std::size_t bodyStart = g_armored.find("\n\n") + 2;
    // The CRC line is the last one starting with '='; the + 1 keeps the newline that ends the last
    // body line.
    const std::size_t bodyEnd = g_armored.rfind("\n=") + 1;
    if (FILE *f = std::fopen((g_dir + "/b64").c_str(), "wb")) {
        std::fwrite(g_armored.data() + bodyStart, 1, bodyEnd - bodyStart, f);
        std::fclose(f);
    }
    // Each side's armored file, for its dearmoring.
    return oursArmor() == 0 &&
           std::system((gpg() + "--enarmor < '" + g_dir + "/data' > '" + g_dir + "/gpg.asc'").c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Any failure in setup, including prepare, exits with 1 before a benchmark runs.
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0 ||
        qelSettingsCreate(g_context, &g_settings) != 0 || !prepare())
        return 1;
    benchmark::Initialize(&argc, argv);
    // Real-time mode, which under UseManualTime holds the processor times set by the clocks.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nProcessor time, best of three, ours / peer (at most 1.0, goal 0.5):\n");
    // A limit of 1.0 adds a within or above verdict; the floor lines pass 0 and print the ratio
    // alone.
    printRatio(reporter, "BM_EncodeArmor/",
               "BM_GnuPGEnarmor/", "qelEncode armor 256 MiB vs gpg --enarmor", 1.0);
    printRatio(reporter, "BM_DecodeArmor/",
               "BM_GnuPGDearmor/", "qelDecode armored 256 MiB vs gpg --dearmor",
               1.0);
    std::printf("Floor, against coreutils base64 of the same bytes (plain base64, no CRC, no packet):\n");
    printRatio(reporter, "BM_EncodeArmor/",
               "BM_Base64Encode/", "qelEncode armor vs base64 -w 64", 0);
    printRatio(reporter, "BM_DecodeArmor/",
               "BM_Base64Decode/", "qelDecode armored vs base64 -d", 0);
    printRatio(reporter, "BM_ArmorWrite/",
               "BM_Base64Encode/", "armor writer module alone vs base64 -w 64", 0);
    printRatio(reporter, "BM_ArmorParse/",
               "BM_Base64Decode/", "armor parser module alone vs base64 -d", 0);
    benchmark::Shutdown();
    // The temporary directory goes before the context and SDK are torn down.
    static_cast<void>(std::system(("rm -rf '" + g_dir + "'").c_str()));
    qelSettingsFree(g_settings);
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return 0;
}
