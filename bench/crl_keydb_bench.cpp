// Revocation lists in the key database, as a decode run brings them in
// (the CRL imported, added to option 33's database and checked there),
// against OpenSSL reading and verifying the same CRLs and looking the leaf
// up in each (d2i_X509_CRL, X509_CRL_verify with the CA's key,
// X509_CRL_get0_by_serial) in the same process:
//  - K successive complete CRLs of one CA, one run each; the year of
//    daily CRLs (K = 365) also in a database that holds 10,000 OpenPGP
//    keys besides (bench/make_keydb_ring.py), whose cost a CRL run must not
//    share;
//  - N partition CRLs of one CA (each its own issuingDistributionPoint),
//    in one PKCS #7 in one run, one run each, and imported one at a time
//    through the public import and added, then checked once;
//  - one CRL of 200,000 entries, with the growth of the process's peak
//    resident memory on either side.
// Processor time of the process; the CRLs are made once by
// bench/make_crl_bench.py (python3 with `cryptography`) into
// crl_keydb_bench_data in the working directory and reused on later runs.
#include "bench_memory.h"
#include "bench_peer.h"
#include "bench_ratio.h"
#include "gpg_timing.h"
#include "x509_bench_make.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContext.h"
#include "qelDecode.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeySig.h"
#include "qelSDK.h"

#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kData = "crl_keydb_bench_data";
const std::string kKeys = "crl_keydb_bench_keys.gpg";
QELContext *g_context = nullptr;
long g_oursPeakKB = -1, g_peerPeakKB = -1;

Bytes readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string numbered(const char *folder, int i, int width)
{
    char name[32];
    std::snprintf(name, sizeof name, "/%0*d.der", width, i);
    return kData + "/" + folder + name;
}

std::vector<Bytes> successive(int k)
{
    std::vector<Bytes> out;
    for (int i = 0; i < k; ++i)
        out.push_back(readAll(numbered("successive", i, 3)));
    return out;
}

std::vector<Bytes> partitions(int n)
{
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i)
        out.push_back(readAll(numbered("partition", i, 4)));
    return out;
}

Bytes tlv(std::uint8_t tag, const Bytes &contents)
{
    Bytes out{tag};
    const std::size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        int octets = 0;
        for (std::size_t m = n; m != 0; m >>= 8)
            ++octets;
        out.push_back(static_cast<std::uint8_t>(0x80 | octets));
        for (int i = octets - 1; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// A PKCS #7 SignedData without signers carrying the CRLs.
Bytes degenerate(const std::vector<Bytes> &crls)
{
    static const Bytes data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    static const Bytes signedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    Bytes all;
    for (const Bytes &c : crls)
        all.insert(all.end(), c.begin(), c.end());
    Bytes body = {0x02, 0x01, 0x01, 0x31, 0x00};
    const Bytes content = tlv(0x30, data), set = tlv(0xA1, all);
    body.insert(body.end(), content.begin(), content.end());
    body.insert(body.end(), set.begin(), set.end());
    body.push_back(0x31);
    body.push_back(0x00);
    Bytes outer = signedData;
    const Bytes explicitBody = tlv(0xA0, tlv(0x30, body));
    outer.insert(outer.end(), explicitBody.begin(), explicitBody.end());
    return tlv(0x30, outer);
}

bool decodeInto(QELKeyDB *db, const Bytes &input)
{
    return qelDecode(g_context, qelOptionInputBuffer(g_context, input.data(), input.size()),
                     qelOptionInputFormat(g_context, 10000), qelOptionKeyDB(g_context, db),
                     qelOptionDiscardOutput(g_context, 1), qelOptionLastOption(g_context)) == 0;
}

// A database holding the CA and its leaf, after the 10,000 OpenPGP keys
// of the key ring when beside.
QELKeyDB *ring(bool beside)
{
    QELKeyDB *db = nullptr;
    if (qelKeyDBNewInMemory(g_context, &db) != 0)
        return nullptr;
    bool ok = true;
    if (beside) {
        const Bytes keys = readAll(kKeys);
        QELKeyDB *read = nullptr;
        ok = qelKeyDBOpenFromBuffer(g_context, keys.data(), keys.size(), &read) == 0 &&
             qelKeyDBAddKeySet(qelKeyDBGetRootSet(read), db, nullptr) == 0;
        if (read != nullptr)
            static_cast<void>(qelKeyDBRelease(read));
    }
    if (!ok || !decodeInto(db, readAll(kData + "/ca.der")) || !decodeInto(db, readAll(kData + "/leaf.der"))) {
        static_cast<void>(qelKeyDBRelease(db));
        return nullptr;
    }
    return db;
}

// How our side brings each input in.
enum class Road {
    Run,        // one decode run each, into a database of the CA and leaf
    BesideKeys, // the same beside 10,000 OpenPGP keys
    Imported,   // the public import of each CRL into the database, then one check of it all
};

bool bringIn(QELKeyDB *db, const Bytes &input, Road road)
{
    return road != Road::Imported ? decodeInto(db, input) : benchImportDER(g_context, db, input);
}

// Our side over every input; false when a step failed.
bool oursOver(QELKeyDB *db, const std::vector<Bytes> &inputs, Road road)
{
    bool ok = true;
    for (const Bytes &input : inputs)
        ok = ok && bringIn(db, input, road);
    if (road == Road::Imported)
        ok = ok && qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr) == 0;
    return ok;
}

void runOurs(benchmark::State &state, const std::vector<Bytes> &inputs, Road road)
{
    for (auto _ : state) {
        QELKeyDB *db = ring(road == Road::BesideKeys);
        if (db == nullptr) {
            state.SkipWithError("the certificates did not go in");
            return;
        }
        const double start = benchProcessSeconds();
        const bool ok = oursOver(db, inputs, road);
        state.SetIterationTime(benchProcessSeconds() - start);
        static_cast<void>(qelKeyDBRelease(db));
        if (!ok)
            state.SkipWithError("a step failed");
    }
}

// OpenSSL's side: each CRL read, verified with the CA's key and asked for
// the leaf.
void runPeer(benchmark::State &state, const std::vector<Bytes> &crls)
{
    const Bytes caDER = readAll(kData + "/ca.der");
    const unsigned char *p = caDER.data();
    X509 *ca = d2i_X509(nullptr, &p, static_cast<long>(caDER.size()));
    EVP_PKEY *key = ca != nullptr ? X509_get0_pubkey(ca) : nullptr;
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 2);
    for (auto _ : state) {
        const double start = benchProcessSeconds();
        bool ok = key != nullptr;
        for (const Bytes &der : crls) {
            const unsigned char *q = der.data();
            X509_CRL *crl = d2i_X509_CRL(nullptr, &q, static_cast<long>(der.size()));
            X509_REVOKED *entry = nullptr;
            ok = ok && crl != nullptr && X509_CRL_verify(crl, key) == 1;
            if (crl != nullptr)
                benchmark::DoNotOptimize(X509_CRL_get0_by_serial(crl, &entry, serial));
            X509_CRL_free(crl);
        }
        state.SetIterationTime(benchProcessSeconds() - start);
        if (!ok)
            state.SkipWithError("OpenSSL refused a CRL");
    }
    ASN1_INTEGER_free(serial);
    X509_free(ca);
}

// One run of a side outside the timing loop: true when it went well.
bool oursOnce(const std::vector<Bytes> &inputs)
{
    QELKeyDB *db = ring(false);
    const bool ok = db != nullptr && oursOver(db, inputs, Road::Run);
    if (db != nullptr)
        static_cast<void>(qelKeyDBRelease(db));
    return ok;
}

bool peerOnce(const std::vector<Bytes> &crls)
{
    bool ok = true;
    for (const Bytes &der : crls) {
        const unsigned char *q = der.data();
        X509_CRL *crl = d2i_X509_CRL(nullptr, &q, static_cast<long>(der.size()));
        ok = ok && crl != nullptr;
        X509_CRL_free(crl);
    }
    return ok;
}

// How much the peak resident memory grows over one run, in a child process
// that first hands the heap's free memory back, so that what the run
// allocates shows; -1 when it could not be measured.
template <class Run> long peakGrowthKB(Run &&run)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        malloc_trim(0);
        benchResetPeak();
        const long before = benchStatusKB("VmRSS:");
        long growth = run() ? benchStatusKB("VmHWM:") - before : -1;
        static_cast<void>(write(fds[1], &growth, sizeof growth));
        _exit(0);
    }
    close(fds[1]);
    long growth = -1;
    if (child < 0 || read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth))
        growth = -1;
    close(fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return growth;
}

std::vector<Bytes> bigCRL(int) { return {readAll(kData + "/big.der")}; }
std::vector<Bytes> partitionsInOne(int n) { return {degenerate(partitions(n))}; }

// Each case by name: what it reads, on which side (ours: by which road),
// for which sizes.
struct Case {
    const char *name;
    std::vector<Bytes> (*inputs)(int);
    bool ours;
    Road road;
    std::vector<int> sizes; // none: one run without a size
    long *peakKB; // the growth of the peak resident memory of one run, measured apart
};
const Case kCases[] = {
    {"BM_OursSuccessiveEach", successive, true, Road::Run, {50, 100, 200, 365}, nullptr},
    {"BM_OursSuccessiveBesideKeys", successive, true, Road::BesideKeys, {365}, nullptr},
    {"BM_OpenSSLSuccessive", successive, false, Road::Run, {50, 100, 200, 365}, nullptr},
    {"BM_OursPartitionsTogether", partitionsInOne, true, Road::Run, {200, 1000, 5000}, nullptr},
    {"BM_OursPartitionsEach", partitions, true, Road::Run, {200, 1000, 5000}, nullptr},
    {"BM_OursPartitionsImported", partitions, true, Road::Imported, {1000, 5000}, nullptr},
    {"BM_OpenSSLPartitions", partitions, false, Road::Run, {200, 1000, 5000}, nullptr},
    {"BM_OursBigCRL", bigCRL, true, Road::Run, {}, &g_oursPeakKB},
    {"BM_OpenSSLBigCRL", bigCRL, false, Road::Run, {}, &g_peerPeakKB},
};

void registerCases()
{
    for (const Case &c : kCases) {
        auto *b = benchmark::RegisterBenchmark(c.name, [&c](benchmark::State &state) {
            if (!benchEnsureRing(kData, "make_crl_bench.py") ||
                (c.road == Road::BesideKeys && !benchEnsureRing(kKeys, "make_keydb_ring.py"))) {
                state.SkipWithError("cannot make the CRLs or keys (python3 with cryptography missing?)");
                return;
            }
            const std::vector<Bytes> inputs = c.inputs(c.sizes.empty() ? 0 : static_cast<int>(state.range(0)));
            if (c.ours)
                runOurs(state, inputs, c.road);
            else
                runPeer(state, inputs);
            if (c.peakKB != nullptr)
                *c.peakKB = peakGrowthKB([&] { return c.ours ? oursOnce(inputs) : peerOnce(inputs); });
        });
        b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();
        for (int size : c.sizes)
            b->Arg(size);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    registerCases();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *k : {"50", "100", "200", "365"})
        printRatio(reporter, std::string("BM_OursSuccessiveEach/") + k, std::string("BM_OpenSSLSuccessive/") + k,
                   (std::string("successive CRLs, one run each, K = ") + k).c_str(), 0);
    printRatio(reporter, "BM_OursSuccessiveBesideKeys/365", "BM_OpenSSLSuccessive/365",
               "365 daily CRLs beside 10,000 keys (at most 5.0)", 5.0);
    for (const char *n : {"200", "1000", "5000"})
        printRatio(reporter, std::string("BM_OursPartitionsTogether/") + n, std::string("BM_OpenSSLPartitions/") + n,
                   (std::string("partition CRLs in one PKCS #7, N = ") + n).c_str(), 0);
    for (const char *n : {"200", "1000"})
        printRatio(reporter, std::string("BM_OursPartitionsEach/") + n, std::string("BM_OpenSSLPartitions/") + n,
                   (std::string("partition CRLs, one run each, N = ") + n).c_str(), 0);
    printRatio(reporter, "BM_OursPartitionsEach/5000", "BM_OpenSSLPartitions/5000",
               "partition CRLs, one run each, N = 5000 (at most 5.0)", 5.0);
    for (const char *n : {"1000", "5000"})
        printRatio(reporter, std::string("BM_OursPartitionsImported/") + n, std::string("BM_OpenSSLPartitions/") + n,
                   (std::string("partitions imported one at a time, then checked, N = ") + n).c_str(), 0);
    printRatio(reporter, "BM_OursBigCRL/", "BM_OpenSSLBigCRL/", "one CRL of 200,000 entries (at most 2.0)", 2.0);
    if (g_oursPeakKB >= 0 && g_peerPeakKB > 0)
        std::printf("%-44s %6.2fx%s  (%ld KiB against %ld KiB)\n", "its peak memory growth (at most 2.0)",
                    double(g_oursPeakKB) / double(g_peerPeakKB),
                    g_oursPeakKB <= 2 * g_peerPeakKB ? "  (within limit)" : "  (ABOVE LIMIT)", g_oursPeakKB,
                    g_peerPeakKB);
    benchmark::Shutdown();
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return 0;
}
