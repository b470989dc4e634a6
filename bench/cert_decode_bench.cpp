// Reading 10,000 certificates from DER: the toolkit's certificate decoder
// (qelPKICertificateDecode, strict DER check included, then
// qelPKICertificateFree) against d2i_X509 and X509_free over the same
// octets in the same process, processor time. The certificates are the 100
// of bench/data/x509_mix.der (RSA-2048 and DSA-2048 keys, CA and end
// certificates, SHA-256, the usual extensions; make_x509_bench.sh made them
// with OpenSSL), each copied 100 times into buffers of its own so that the
// run walks 10,000 certificates' worth of memory as a real batch would.
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_ratio.h"
#include "qelPKIContextInternal.h"
#include "x509_bench_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCertificates = 10000;

const std::vector<Bytes> &certificates()
{
    static const std::vector<Bytes> certs = [] {
        const std::vector<Bytes> distinct = benchCertificates("x509_mix.der", 100);
        std::vector<Bytes> out;
        out.reserve(kCertificates);
        for (std::size_t i = 0; i < kCertificates; ++i)
            out.push_back(distinct[i % distinct.size()]);
        return out;
    }();
    return certs;
}

void BM_ToolkitDecode(benchmark::State &state)
{
    QELPKIContext *ctx = nullptr;
    if (qelPKIContextNew(&ctx, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
        std::abort();
    for (auto _ : state) {
        for (const Bytes &der : certificates()) {
            QELPKICertificate *cert = nullptr;
            if (qelPKICertificateDecode(&cert, der.data(), der.size(), ctx) != 0) {
                state.SkipWithError("certificate refused");
                break;
            }
            benchmark::DoNotOptimize(cert);
            qelPKICertificateFree(cert, ctx);
        }
    }
    qelPKIContextFree(ctx);
}
BENCHMARK(BM_ToolkitDecode)->Unit(benchmark::kMillisecond);

void BM_OpenSSLDecode(benchmark::State &state)
{
    for (auto _ : state) {
        for (const Bytes &der : certificates()) {
            const unsigned char *p = der.data();
            X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            if (x == nullptr) {
                state.SkipWithError("OpenSSL refused a certificate");
                break;
            }
            benchmark::DoNotOptimize(x);
            X509_free(x);
        }
    }
}
BENCHMARK(BM_OpenSSLDecode)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args = benchArgsWithDefaults(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    static_cast<void>(certificates());
    RatioReporter rep(true);
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nCPU time per 10,000 certificates, ours / OpenSSL\n");
    printRatio(rep, "BM_ToolkitDecode/", "BM_OpenSSLDecode/", "qelPKICertificateDecode vs d2i_X509", 0.5);
    benchmark::Shutdown();
    return 0;
}
