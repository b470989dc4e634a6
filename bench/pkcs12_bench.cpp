// Importing a PKCS #12 file that OpenSSL 3 writes by default (PBES2 with
// PBKDF2-HMAC-SHA-256 and AES-256-CBC, a SHA-256 MAC, 2048 iterations
// everywhere) against PKCS12_parse on the same octets in the same process:
// the public entry point, qelImportKeys, which reads the file and puts its
// key and certificate into a key database (the key kept under the same
// passphrase), and the reader alone for information.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContext.h"
#include "qelKeyDB.h"
#include "qelOptionList.h"
#include "qelMemory.h"
#include "qelPKCS12Internal.h"
#include "qelSDK.h"

namespace {

// The passphrase openssl exports the file under and that each reader is given; `sizeof kPassword -
// 1` leaves out the terminating NUL where the call takes a length.
constexpr char kPassword[] = "bench password";

// The file is made on the first call and kept in a function-local static. openssl makes a
// self-signed RSA-2048 key and certificate in a fresh temporary directory, then exports them as
// PKCS #12 with 2048 iterations. The octets are read back into memory. If either openssl command
// fails, the vector stays empty, and each benchmark checks for that before timing.
const std::vector<unsigned char> &file()
{
    static const std::vector<unsigned char> bytes = [] {
        char tmpl[] = "/tmp/pkcs12benchXXXXXX";
        const std::string dir = mkdtemp(tmpl);
        const std::string cmd = "cd " + dir +
                                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
                                "-subj /CN=Bench >/dev/null 2>&1 && openssl pkcs12 -export -iter 2048 -inkey k.pem "
                                "-in c.pem -passout 'pass:" +
                                std::string(kPassword) + "' -out f.p12 >/dev/null 2>&1";
        std::vector<unsigned char> out;
        if (std::system(cmd.c_str()) == 0) {
            std::ifstream in(dir + "/f.p12", std::ios::binary);
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // The directory is removed whether or not openssl succeeded, since the octets, if any, are
        // already in memory.
        std::filesystem::remove_all(dir);
        return out;
    }();
    return bytes;
}

void BM_OurImport(benchmark::State &state)
{
    QELContext *ctx = nullptr;
    // Each benchmark sets up and tears down its own SDK and context around its loop, so no state
    // carries over from one benchmark to the next.
    if (qelSDKInit(6) != QELError_NoErr || qelContextNew(QELSDKVersion, &ctx) != QELError_NoErr || file().empty()) {
        state.SkipWithError("no context or no file");
        return;
    }
    for (auto _ : state) {
        // These are filled by qelPKCS12Import and freed with qelMemFree at the end of every
        // iteration, so memory does not build up across iterations.
        std::uint8_t *key = nullptr, *certs = nullptr;
        std::uint64_t keyLength = 0, certsLength = 0;
        // This is the reader alone: the octets are decoded into key and certificate buffers, with
        // no key database involved.
        if (qelPKCS12Import(ctx, file().data(), file().size(), kPassword, sizeof kPassword - 1, &key, &keyLength,
                            &certs, &certsLength) != QELError_NoErr || key == nullptr) {
            state.SkipWithError("import failed");
            break;
        }
        static_cast<void>(qelMemFree(key));
        static_cast<void>(qelMemFree(certs));
    }
    static_cast<void>(qelContextFree(ctx));
    static_cast<void>(qelSDKCleanup());
}
BENCHMARK(BM_OurImport)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_OurImportKeys(benchmark::State &state)
{
    QELContext *ctx = nullptr;
    if (qelSDKInit(6) != QELError_NoErr || qelContextNew(QELSDKVersion, &ctx) != QELError_NoErr || file().empty()) {
        state.SkipWithError("no context or no file");
        return;
    }
    for (auto _ : state) {
        QELKeyDB *db = nullptr;
        // This is the public entry point, reading from the in-memory octets with the passphrase
        // given as an option. The database it fills is released each iteration.
        if (qelImportKeys(ctx, &db, qelOptionInputBuffer(ctx, file().data(), file().size()),
                          qelOptionInputFormat(ctx, 10013), qelOptionPassphrase(ctx, kPassword),
                          qelOptionLastOption(ctx)) != QELError_NoErr ||
            db == nullptr) {
            state.SkipWithError("qelImportKeys failed");
            break;
        }
        static_cast<void>(qelKeyDBRelease(db));
    }
    static_cast<void>(qelContextFree(ctx));
    static_cast<void>(qelSDKCleanup());
}
BENCHMARK(BM_OurImportKeys)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_OpenSSLParse(benchmark::State &state)
{
    if (file().empty()) {
        state.SkipWithError("no file");
        return;
    }
    for (auto _ : state) {
        // d2i_PKCS12 advances the pointer it is given, so each iteration takes a fresh copy of the
        // data pointer.
        const unsigned char *p = file().data();
        PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file().size()));
        EVP_PKEY *key = nullptr;
        X509 *cert = nullptr;
        STACK_OF(X509) *ca = nullptr;
        if (p12 == nullptr || PKCS12_parse(p12, kPassword, &key, &cert, &ca) != 1 || key == nullptr) {
            state.SkipWithError("PKCS12_parse failed");
            // PKCS12_free accepts null, so it also covers the case where d2i_PKCS12 failed.
            PKCS12_free(p12);
            break;
        }
        EVP_PKEY_free(key);
        X509_free(cert);
        // The key, the certificate, each CA certificate with its stack, and the container are all
        // freed, matching the cleanup the other benchmarks do per iteration.
        sk_X509_pop_free(ca, X509_free);
        PKCS12_free(p12);
    }
}
BENCHMARK(BM_OpenSSLParse)->Unit(benchmark::kMillisecond)->Repetitions(3);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The file is made here, before any benchmark runs, so openssl's time stays outside every
    // timed loop.
    static_cast<void>(file());
    RatioReporter rep(true);
    benchmark::RunSpecifiedBenchmarks(&rep);
    printRatio(rep, "BM_OurImportKeys/", "BM_OpenSSLParse/", "qelImportKeys of PKCS #12 vs PKCS12_parse (CPU)", 1.0);
    // This pairs the reader-alone figures with OpenSSL's and is labelled as information only.
    printRatio(rep, "BM_OurImport/", "BM_OpenSSLParse/", "PKCS #12 reader alone vs PKCS12_parse (info)", 0);
    benchmark::Shutdown();
    return 0;
}
