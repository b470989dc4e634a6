// Reading GnuPG's messages as a user does, through the public qelDecode,
// against gpg itself and against the floor, on the same files in the same run:
//  - decrypt: a 64 MiB `gpg --symmetric --cipher-algo AES128 -z 0` message
//    (tag 18 with its MDC), opened with the passphrase. gpg wrote it with
//    `--s2k-count 65536`, the smallest count it honours (asked for less, it
//    takes its default of 65011712 octets, about 60 ms of SHA-1 on each
//    side), so that the string-to-key (65536 octets of SHA-1, tens of
//    microseconds) does not hide the bulk cost; the count is checked with
//    `gpg --list-packets`. The content is discarded: ours asks for no
//    output (qelOptionDiscardOutput, a null sink), gpg writes it to
//    /dev/null. Floor: SHA-1 over the file plus reading it;
//  - verify: a 64 MiB one-pass signed message (`gpg --sign -z 0`, RSA-2048,
//    SHA-256), the signer's public key in a key database handed to the call,
//    the RSA signature checked and asserted good (one Signature event,
//    checked and verified). The content is discarded (`gpg --verify` writes
//    none either). Floor: SHA-256 over the file plus reading it.
// The floors read the file in 1 MiB reads, as the SDK does, and hash it with
// OpenSSL's libcrypto (SHA-NI where the processor has it); without OpenSSL
// they use the SDK's own hash.
//
// What is compared is processor time (user plus system), best run against
// best run: on a shared machine a run waits for its core, which real time
// counts and processor time does not. Like for like: our public call
// against gpg's whole job. Ours is measured in the call (RUSAGE_SELF around
// qelDecode, every thread: context set-up excluded, everything the call does
// included: the string-to-key, the key lookup, the RSA check). gpg runs as a
// child process (RUSAGE_CHILDREN), with its agent's processor time meanwhile
// added where one runs; its start-up (the same command on a one-byte message
// of the same kind: process start, option and key-ring reading, the
// string-to-key or the RSA check) is printed beside, not taken off. Limits:
// ours within 1.15x of the floor for both; the ratio to gpg is printed
// beside.
//
// Also printed: the peak resident size while decrypting the 64 MiB message
// and a 1 GiB one through qelDecode (limit 16 MiB each), and as a diagnostic
// the message parser alone (parser, annotation reader and a Dev Null output,
// handed the session key), whose distance to qel/decrypt is what the job
// adds around it.
//
// Run under `taskset -c N` for the one-core figures: with one processor the
// SDK reads in place and starts no read-ahead thread.
#include "bench_memory.h"
#include "bench_ratio.h"
#include "gpg_timing.h"

#include "qelAnnotationReaderInternal.h"
#include "qelClientEncode.h"
#include "qelContextInternal.h"
#include "qelDecode.h"
#include "qelDevNullModuleInternal.h"
#include "qelEvent.h"
#include "qelFIPS.h"
#include "qelFileReadModuleInternal.h"
#include "qelKeyDB.h"
#include "qelMessageParserInternal.h"
#include "qelSDK.h"
#include "qelSettingsInternal.h"

#ifdef QEL_BENCH_HAVE_OPENSSL
#include <openssl/evp.h>
#else
#include "qelHash.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

QELContext *g_context = nullptr;
QELKeyDB *g_signers = nullptr; // the signer's public key
std::string g_dir;             // the files, and the GnuPG home of the symmetric messages
std::string g_signHome;        // the signer's GnuPG home, apart, so that decryption sees no key
std::string g_file;            // 64 MiB, symmetric
std::string g_signedFile;      // 64 MiB, one-pass signed
std::string g_tinyFile;        // one byte, symmetric: gpg's start-up
std::string g_tinySignedFile;  // one byte, one-pass signed
std::string g_key;             // "ALG:HEX" session key of g_file, for the parser-level run
const char *const kPassphrase = "pw";
std::uint64_t g_plainBytes = 64u << 20;

// The best processor time, in milliseconds, per name.
std::map<std::string, double> g_bestMs;

void noteMs(const std::string &name, double ms)
{
    auto [it, fresh] = g_bestMs.emplace(name, ms);
    if (!fresh && ms < it->second)
        it->second = ms;
}

double bestMs(const std::string &name)
{
    const auto it = g_bestMs.find(name);
    return it == g_bestMs.end() ? -1 : it->second;
}

double cpuMs(int who) { return benchCpuSeconds(who) * 1e3; }

// ---- ours, through qelDecode ----------------------------------------------

struct Signatures {
    int seen = 0;
    int good = 0;
};

std::int32_t onEvent(QELContext *, QELEvent *event, void *user)
{
    auto &sigs = *static_cast<Signatures *>(user);
    if (event->kind == QELEvent_Signature) {
        ++sigs.seen;
        if (event->data.signature.key != nullptr && event->data.signature.checked && event->data.signature.verified)
            ++sigs.good;
    }
    return 0;
}

QELStatus decodeFile(const std::string &file, bool verify, Signatures *sigs)
{
    QELFileSpec *input = nullptr;
    QELStatus status = qelNewFileSpecFromFullPath(g_context, file.c_str(), &input);
    if (status == 0)
        status = verify ? qelDecode(g_context, qelOptionInputFile(g_context, input),
                                    qelOptionTargetKeyDB(g_context, g_signers),
                                    qelOptionEventHandler(g_context, onEvent, sigs),
                                    qelOptionDiscardOutput(g_context, 1), qelOptionLastOption(g_context))
                        : qelDecode(g_context, qelOptionInputFile(g_context, input),
                                    qelOptionPassphrase(g_context, kPassphrase),
                                    qelOptionDiscardOutput(g_context, 1), qelOptionLastOption(g_context));
    if (input != nullptr)
        static_cast<void>(qelFreeFileSpec(input));
    return status;
}

void BM_OursDecrypt(benchmark::State &state)
{
    for (auto _ : state) {
        const double start = cpuMs(RUSAGE_SELF);
        if (decodeFile(g_file, false, nullptr) != 0)
            state.SkipWithError("decrypt failed");
        noteMs("qel/decrypt", cpuMs(RUSAGE_SELF) - start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_plainBytes));
}

void BM_OursVerify(benchmark::State &state)
{
    for (auto _ : state) {
        Signatures sigs;
        const double start = cpuMs(RUSAGE_SELF);
        const QELStatus status = decodeFile(g_signedFile, true, &sigs);
        noteMs("qel/verify", cpuMs(RUSAGE_SELF) - start);
        if (status != 0 || sigs.seen != 1 || sigs.good != 1)
            state.SkipWithError("verify failed: not one good signature");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_plainBytes));
}

// ---- ours, the message parser alone (handed the session key) ---------------

void report(void *, QELStatus, std::int32_t, std::int32_t, const void *) {}
std::int32_t reply(void *, std::int32_t scope, std::int32_t)
{
    return scope == QELAnnotation_BeginLiteral ? QELAnnotation_ReplyProcess : QELAnnotation_ReplyRecurse;
}
QELStatus openOutput(void *, QELPipeModule **slot, std::int32_t, const char *)
{
    qelPipeDestroy(*slot);
    *slot = nullptr;
    return qelDevNullModuleCreate(g_context, slot) != nullptr ? 0 : QELError_OutOfMemory;
}
QELStatus detachedData(void *, QELPipeModule *) { return QELError_BadParams; }
QELStatus signatureResult(void *, const QELSigItem *, const std::uint8_t *) { return 0; }
QELStatus sendKey(void *, QELSessionKeyItem *, QELStatus (*send)(void *, const std::uint8_t *, std::uint64_t), void *context)
{
    const auto colon = g_key.find(':');
    std::vector<std::uint8_t> key{static_cast<std::uint8_t>(std::stoi(g_key.substr(0, colon)))};
    for (std::size_t i = colon + 1; i + 1 < g_key.size(); i += 2)
        key.push_back(static_cast<std::uint8_t>(std::stoi(g_key.substr(i, 2), nullptr, 16)));
    return send(context, key.data(), key.size());
}
const QELDecodeCallbacks kCallbacks{report, reply, openOutput, detachedData, signatureResult, sendKey, nullptr};

QELStatus parserDecode(const std::string &file)
{
    QELSettings *settings = nullptr;
    if (qelSettingsCreate(g_context, &settings) != 0)
        return QELError_OutOfMemory;
    QELPipeModule *head = nullptr;
    QELStatus status = 0;
    if (qelAnnotationReaderCreate(g_context, &head, settings, &kCallbacks, nullptr) == nullptr ||
        qelMessageParserCreate(g_context, &head, settings, &kCallbacks, nullptr) == nullptr)
        status = QELError_OutOfMemory;
    std::FILE *stream = status == 0 ? std::fopen(file.c_str(), "rb") : nullptr;
    QELFileReadModule *source = stream != nullptr ? qelFileReadModuleCreateFromStream(g_context, stream, true) : nullptr;
    if (stream != nullptr && source == nullptr)
        std::fclose(stream); // still ours when no source was made
    if (status == 0 && source == nullptr)
        status = QELError_FileOpFailed;
    if (status == 0)
        status = qelFileReadPump(source, head);
    if (source != nullptr && qelFileReadDestroy(source) != 0 && status == 0)
        status = QELError_FileOpFailed;
    qelPipeDestroy(head);
    qelSettingsFree(settings);
    return status;
}

void BM_OursParser(benchmark::State &state)
{
    for (auto _ : state) {
        const double start = cpuMs(RUSAGE_SELF);
        if (parserDecode(g_file) != 0)
            state.SkipWithError("decode failed");
        noteMs("qel/parser-decrypt", cpuMs(RUSAGE_SELF) - start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_plainBytes));
}

// ---- the floors -------------------------------------------------------------

// Reads the file in 1 MiB reads and hashes it (SHA-1 or SHA-256); false
// when reading or hashing fails.
bool hashFile(const std::string &file, bool sha256)
{
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    static std::vector<unsigned char> buffer(QELFileReadModuleBufferSize);
    bool ok = true;
#ifdef QEL_BENCH_HAVE_OPENSSL
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ok = md != nullptr && EVP_DigestInit_ex(md, sha256 ? EVP_sha256() : EVP_sha1(), nullptr) == 1;
#else
    QELHashContext *md = nullptr;
    ok = qelHashNew(g_context, sha256 ? QELHashAlgorithm_SHA256 : QELHashAlgorithm_SHA1, &md) == 0;
#endif
    for (ssize_t n = 0; ok && (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
        ok = n > 0;
#ifdef QEL_BENCH_HAVE_OPENSSL
        ok = ok && EVP_DigestUpdate(md, buffer.data(), static_cast<std::size_t>(n)) == 1;
#else
        ok = ok && qelHashUpdate(md, buffer.data(), static_cast<std::size_t>(n)) == 0;
#endif
    }
    unsigned char digest[64];
#ifdef QEL_BENCH_HAVE_OPENSSL
    ok = ok && EVP_DigestFinal_ex(md, digest, nullptr) == 1;
    EVP_MD_CTX_free(md);
#else
    ok = ok && qelHashFinal(md, digest) == 0;
    if (md != nullptr)
        static_cast<void>(qelHashFree(md));
#endif
    benchmark::DoNotOptimize(digest);
    ::close(fd);
    return ok;
}

void runFloor(benchmark::State &state, const std::string &file, bool sha256, const char *name)
{
    for (auto _ : state) {
        const double start = cpuMs(RUSAGE_SELF);
        if (!hashFile(file, sha256))
            state.SkipWithError("reading or hashing failed");
        noteMs(name, cpuMs(RUSAGE_SELF) - start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_plainBytes));
}

void BM_FloorDecrypt(benchmark::State &state) { runFloor(state, g_file, false, "floor/decrypt"); }
void BM_FloorVerify(benchmark::State &state) { runFloor(state, g_signedFile, true, "floor/verify"); }

// ---- gpg ---------------------------------------------------------------------

std::string gpgCommand(const std::string &home)
{
    return "GNUPGHOME='" + home + "' gpg --batch --quiet --no-auto-check-trustdb --pinentry-mode loopback ";
}

std::string gpgDecrypt(const std::string &file)
{
    return gpgCommand(g_dir) + "--passphrase " + kPassphrase + " --decrypt -o /dev/null '" + file + "' 2>/dev/null";
}

std::string gpgVerify(const std::string &file)
{
    return gpgCommand(g_signHome) + "--verify '" + file + "' 2>/dev/null";
}

void runGnuPG(benchmark::State &state, const std::string &command, const char *name, const std::string &home)
{
    for (auto _ : state) {
        const BenchPeerClock clock(home);
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("gpg failed");
        noteMs(name, clock.elapsed() * 1e3);
    }
}

void BM_GnuPGDecrypt(benchmark::State &state)
{
    runGnuPG(state, gpgDecrypt(g_file), "gpg/decrypt", g_dir);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_plainBytes));
}
void BM_GnuPGVerify(benchmark::State &state)
{
    runGnuPG(state, gpgVerify(g_signedFile), "gpg/verify", g_signHome);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_plainBytes));
}
void BM_GnuPGDecryptStart(benchmark::State &state)
{
    runGnuPG(state, gpgDecrypt(g_tinyFile), "gpg/decrypt-start", g_dir);
}
void BM_GnuPGVerifyStart(benchmark::State &state)
{
    runGnuPG(state, gpgVerify(g_tinySignedFile), "gpg/verify-start", g_signHome);
}

// ---- the messages --------------------------------------------------------------

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

std::string gpgLoopback(const std::string &home = g_dir)
{
    return "GNUPGHOME='" + home + "' gpg --batch --yes --pinentry-mode loopback ";
}

// The session key ("ALG:HEX") of a symmetric message, as gpg shows it.
std::string sessionKey(const std::string &file)
{
    const std::string show = gpgLoopback() + "--passphrase " + kPassphrase +
                             " --decrypt --show-session-key -o /dev/null '" + file +
                             "' 2>&1 | sed -n 's/.*session key: .\\([0-9]*:[0-9A-F]*\\).*/\\1/p'";
    std::string key;
    FILE *p = ::popen(show.c_str(), "r");
    if (p == nullptr)
        return key;
    char line[256] = {};
    if (std::fgets(line, sizeof line, p) != nullptr)
        key = line;
    ::pclose(p);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
    return key;
}

// A symmetric AES-128 message of `bytes` random bytes, never kept as a file.
bool makeSymmetric(const std::string &file, std::uint64_t bytes)
{
    return run("head -c " + std::to_string(bytes) + " /dev/urandom | " + gpgLoopback() + "--passphrase " +
               kPassphrase + " --s2k-count 65536 --symmetric --cipher-algo AES128 -z 0 -o '" + file + "' 2>/dev/null");
}

bool makeSigned(const std::string &file, std::uint64_t bytes)
{
    return run("head -c " + std::to_string(bytes) + " /dev/urandom | " + gpgLoopback(g_signHome) +
               "--passphrase '' --sign --digest-algo SHA256 -z 0 -o '" + file + "' 2>/dev/null");
}

// The signer's public key, exported by gpg, as a key database of ours.
bool openSigners()
{
    const std::string exported = g_dir + "/signer.gpg";
    if (!run(gpgLoopback(g_signHome) + "--export -o '" + exported + "' 2>/dev/null"))
        return false;
    std::FILE *f = std::fopen(exported.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::vector<unsigned char> ring(1 << 16);
    ring.resize(std::fread(ring.data(), 1, ring.size(), f));
    std::fclose(f);
    return !ring.empty() && qelKeyDBOpenFromBuffer(g_context, ring.data(), ring.size(), &g_signers) == 0;
}

bool makeMessages()
{
    char dir[] = "/tmp/qeldecodebenchXXXXXX";
    if (::mkdtemp(dir) == nullptr)
        return false;
    g_dir = dir;
    g_file = g_dir + "/m.gpg";
    g_signedFile = g_dir + "/s.gpg";
    g_tinyFile = g_dir + "/tiny.gpg";
    g_tinySignedFile = g_dir + "/tiny-s.gpg";
    g_signHome = g_dir + "/signer";
    if (::mkdir(g_signHome.c_str(), 0700) != 0)
        return false;
    return makeSymmetric(g_file, g_plainBytes) && makeSymmetric(g_tinyFile, 1) &&
           run(gpgLoopback() + "--list-packets '" + g_file + "' 2>/dev/null | grep -q 'count 65536 '") &&
           !(g_key = sessionKey(g_file)).empty() &&
           run(gpgLoopback(g_signHome) + "--passphrase '' --quick-gen-key 'Bench <bench@example.org>' rsa2048 sign "
                                         "never 2>/dev/null") &&
           makeSigned(g_signedFile, g_plainBytes) && makeSigned(g_tinySignedFile, 1) && openSigners();
}

// The peak resident size, in MiB, while decrypting a file; -1 when it fails.
double peakWhileDecrypting(const std::string &file)
{
    benchResetPeak();
    if (decodeFile(file, false, nullptr) != 0)
        return -1;
    return static_cast<double>(benchStatusKB("VmHWM:")) / 1024.0;
}

void printAgainstFloor(const char *what, const std::string &ours, const std::string &floor, const char *floorName)
{
    const double a = bestMs(ours), b = bestMs(floor);
    if (a <= 0 || b <= 0)
        return;
    const double ratio = a / b;
    std::printf("%-8s ours %7.1f ms, floor %7.1f ms (%s + reading the file): %.3fx (limit 1.15)%s\n", what, a, b,
                floorName, ratio, ratio <= 1.15 ? "  within limit" : "  ABOVE LIMIT");
}

void printAgainstGnuPG(const char *what, const std::string &ours, const std::string &gpg, const std::string &start)
{
    const double a = bestMs(ours), g = bestMs(gpg), s = bestMs(start);
    if (a <= 0 || g <= 0)
        return;
    std::printf("%-8s ours %7.1f ms, gpg's whole job %7.1f ms (its start-up alone %5.1f ms): %.3fx\n", what, a, g, s,
                a / g);
}

#ifdef QEL_BENCH_HAVE_OPENSSL
const char *const kFloorHash = "OpenSSL";
#else
const char *const kFloorHash = "the SDK's";
#endif

} // namespace

int main(int argc, char **argv)
{
    if (!benchHaveGnuPG()) {
        std::fprintf(stderr, "gpg is not available\n");
        return 1;
    }
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0) {
        std::fprintf(stderr, "SDK start-up failed\n");
        return 1;
    }
    if (!makeMessages()) {
        std::fprintf(stderr, "gpg could not make the messages, or the signer's key could not be read\n");
        return 1;
    }
    // QEL_BENCH_PROFILE=N: our two decodes alone, N times each, with their
    // user and system time; QEL_BENCH_PROFILE_ONLY "decrypt" or "verify"
    // keeps one of them.
    if (benchProfileRuns("decrypt", "verify", [](const std::string &name) {
            const bool verify = name == "verify";
            Signatures sigs;
            rusage before{}, after{};
            static_cast<void>(::getrusage(RUSAGE_SELF, &before));
            const QELStatus status = decodeFile(verify ? g_signedFile : g_file, verify, &sigs);
            static_cast<void>(::getrusage(RUSAGE_SELF, &after));
            const auto ms = [](const timeval &a, const timeval &b) {
                return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_usec - a.tv_usec) / 1e3;
            };
            std::printf("%s: user %.1f ms, system %.1f ms (status %d, good signatures %d)\n", name.c_str(),
                        ms(before.ru_utime, after.ru_utime), ms(before.ru_stime, after.ru_stime),
                        static_cast<int>(status), sigs.good);
        })) {
        std::system(("GNUPGHOME='" + g_signHome + "' gpgconf --kill all >/dev/null 2>&1; rm -rf '" + g_dir + "'").c_str());
        return 0;
    }
    // The peaks first, before the benchmark library holds anything.
    const double peakMiB = peakWhileDecrypting(g_file);
    const std::string bigFile = g_dir + "/big.gpg";
    double bigPeakMiB = -1;
    if (makeSymmetric(bigFile, std::uint64_t{1} << 30))
        bigPeakMiB = peakWhileDecrypting(bigFile);
    std::remove(bigFile.c_str());
    if (peakMiB < 0 || bigPeakMiB < 0) {
        std::fprintf(stderr, "our decrypt failed\n");
        return 1;
    }
    using Run = void (*)(benchmark::State &);
    const std::pair<const char *, Run> runs[] = {
        {"qel/decrypt", BM_OursDecrypt},          {"floor/decrypt", BM_FloorDecrypt},
        {"gpg/decrypt", BM_GnuPGDecrypt},         {"gpg/decrypt-start", BM_GnuPGDecryptStart},
        {"qel/verify", BM_OursVerify},            {"floor/verify", BM_FloorVerify},
        {"gpg/verify", BM_GnuPGVerify},           {"gpg/verify-start", BM_GnuPGVerifyStart},
        {"qel/parser-decrypt", BM_OursParser},
    };
    for (const auto &[name, fn] : runs)
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->UseRealTime();
    std::vector<char *> args = benchArgsWithDefaults(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n64 MiB through qelDecode, processor time, best runs (gpg: its process and its agent, the whole "
                "job; its start-up on a one-byte message of the same kind beside)\n");
    printAgainstFloor("decrypt", "qel/decrypt", "floor/decrypt", (std::string(kFloorHash) + " SHA-1").c_str());
    printAgainstFloor("verify", "qel/verify", "floor/verify", (std::string(kFloorHash) + " SHA-256").c_str());
    printAgainstGnuPG("decrypt", "qel/decrypt", "gpg/decrypt", "gpg/decrypt-start");
    printAgainstGnuPG("verify", "qel/verify", "gpg/verify", "gpg/verify-start");
    if (bestMs("qel/parser-decrypt") > 0)
        std::printf("diagnostic: message parser alone, handed the session key: %.1f ms\n", bestMs("qel/parser-decrypt"));
    std::printf("peak resident size while decrypting 64 MiB: %.1f MiB (limit 16)\n", peakMiB);
    std::printf("peak resident size while decrypting 1 GiB:  %.1f MiB (limit 16)%s\n", bigPeakMiB,
                bigPeakMiB < 16 ? "" : "  ABOVE LIMIT");
    std::system(("GNUPGHOME='" + g_signHome + "' gpgconf --kill all >/dev/null 2>&1; GNUPGHOME='" + g_dir +
                 "' gpgconf --kill all >/dev/null 2>&1; rm -rf '" + g_dir + "'").c_str());
    static_cast<void>(qelKeyDBRelease(g_signers));
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return 0;
}
