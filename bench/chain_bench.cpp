// Verifying a four-certificate RSA-2048 SHA-256 chain (end certificate, two
// intermediates, self-signed root; bench/data/make_x509_bench.sh made it
// with OpenSSL) against libcrypto's X509_verify_cert in the same process,
// processor time, like for like:
//
//  - the public list verifier, qelX509VerifyCertificateList, takes the
//    certificates as DER and reads them on every call; it is measured
//    against OpenSSL's whole job from the same DER: d2i_X509 of the four
//    certificates, a store with the root, the untrusted stack, a fresh
//    X509_STORE_CTX, X509_verify_cert, everything freed. Both check three
//    signatures (the trust anchor's own is not checked).
//  - the toolkit's chain check, qelPKICertificateVerifyChain, works on
//    certificates already decoded into its context; it is measured against
//    X509_verify_cert on X509 objects parsed before the loop, with a fresh
//    X509_STORE_CTX per verification as an application makes one. The
//    toolkit also checks the root's own signature, so OpenSSL runs with
//    X509_V_FLAG_CHECK_SS_SIGNATURE: four signatures on both sides. Its
//    signatures go through the SDK's own callback (our RSA); a second line
//    gives the walk around libcrypto's signature arithmetic (keys parsed
//    once per issuer).
//
// The same jobs run again over a second chain whose end certificate has two
// candidate issuers of one name (x509_chain_two_issuers.der): both sides
// find the right one by key identifier among them, building the path.
//
// Same checks on both sides: validity at the current time, basicConstraints
// cA on every issuer, keyUsage keyCertSign (critical keyUsage understood),
// pathLenConstraint, unknown critical extensions, the signatures. Revocation
// is off on both sides (no CRL given, no X509_V_FLAG_CRL_CHECK).
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/pki/pki_libcrypto_callbacks.h"
#include "bench_ratio.h"
#include "qelContext.h"
#include "qelPKIChainInternal.h"
#include "qelPKIIssueInternal.h"
#include "qelPKISDKInternal.h"
#include "qelSDK.h"
#include "qelX509.h"
#include "x509_bench_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The chain's DER, end certificate first, root last.
const std::vector<Bytes> &chain()
{
    static const std::vector<Bytes> certs = benchCertificates("x509_chain_rsa2048.der", 4);
    return certs;
}

// The same with a second candidate issuer of the end certificate after it.
const std::vector<Bytes> &twoIssuers()
{
    static const std::vector<Bytes> certs = benchCertificates("x509_chain_two_issuers.der", 5);
    return certs;
}

const std::vector<Bytes> &certsOf(const benchmark::State &state)
{
    return state.range(0) == 0 ? chain() : twoIssuers();
}

Bytes certList(std::vector<Bytes>::const_iterator from, std::vector<Bytes>::const_iterator to)
{
    return benchDERList(from, to);
}

using SDK = BenchSDK;

void BM_PublicListVerify(benchmark::State &state)
{
    SDK sdk;
    const std::vector<Bytes> &certs = certsOf(state);
    const Bytes peer = certList(certs.begin(), certs.end() - 1);
    const Bytes trusted = certList(certs.end() - 1, certs.end());
    for (auto _ : state) {
        if (qelX509VerifyCertificateList(sdk.ctx, peer.data(), peer.size(), trusted.data(), trusted.size(), nullptr,
                                         0) != QELError_NoErr) {
            state.SkipWithError("chain refused");
            break;
        }
    }
}
BENCHMARK(BM_PublicListVerify)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The toolkit with its certificates imported once, end certificate last so
// that it heads the store.
void toolkitVerify(benchmark::State &state, QELPKIVerifyCallback verify, void *userData)
{
    QELPKIContext *ctx = nullptr;
    if (qelPKIContextNew(&ctx, nullptr, nullptr, nullptr, verify, userData) != 0)
        std::abort();
    const std::vector<Bytes> &certs = certsOf(state);
    for (auto c = certs.rbegin(); c != certs.rend(); ++c)
        if (qelPKICertificateImport(c->data(), c->size(), ctx) != 0)
            std::abort();
    QELPKICertificate *leaf = ctx->certificates->certificate;
    for (auto _ : state) {
        if (qelPKICertificateVerifyChain(leaf, 0, ctx) != 0) {
            state.SkipWithError("chain refused");
            break;
        }
    }
    qelPKIContextFree(ctx);
}

void BM_ToolkitVerifyChain(benchmark::State &state)
{
    SDK sdk;
    QELPKICallbackData data{nullptr, sdk.ctx, nullptr};
    toolkitVerify(state, qelPKISDKVerifyWithCertificate, &data);
}
BENCHMARK(BM_ToolkitVerifyChain)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same walk with libcrypto doing the signatures on keys parsed once per
// issuer, as libcrypto's X509 objects keep theirs: what the toolkit's own
// work costs around the same arithmetic.
struct KeyCache {
    std::vector<std::pair<const QELPKICertificate *, EVP_PKEY *>> keys;
    KeyCache() = default;
    KeyCache(const KeyCache &) = delete;
    KeyCache &operator=(const KeyCache &) = delete;
    ~KeyCache()
    {
        for (auto &k : keys)
            EVP_PKEY_free(k.second);
    }
};

int cachedKeyVerify(const std::uint8_t *data, std::uint64_t length, const std::uint8_t *oid, std::uint64_t oidLength,
                    const std::uint8_t *params, std::uint64_t paramsLength, const std::uint8_t *signature,
                    std::uint64_t signatureLength, const std::uint8_t *key, std::uint64_t keyLength,
                    QELPKICertificate *issuer, void *userData, QELPKIContext *)
{
    const pkicb::SigAlg *alg = pkicb::sigAlg(oid, oidLength);
    if (alg == nullptr)
        return -1;
    auto *cache = static_cast<KeyCache *>(userData);
    EVP_PKEY *pkey = nullptr;
    for (auto &k : cache->keys)
        if (k.first == issuer)
            pkey = k.second;
    if (pkey == nullptr) {
        pkey = pkicb::keyFrom(*alg, params, paramsLength, key, keyLength);
        if (pkey == nullptr)
            return -1;
        cache->keys.emplace_back(issuer, pkey);
    }
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    const bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, alg->md(), nullptr, pkey) == 1 &&
                    EVP_DigestVerify(md, signature, signatureLength, data, length) == 1;
    EVP_MD_CTX_free(md);
    return ok ? 0 : -5;
}

void BM_ToolkitWalkLibcryptoSignatures(benchmark::State &state)
{
    KeyCache cache;
    toolkitVerify(state, cachedKeyVerify, &cache);
}
BENCHMARK(BM_ToolkitWalkLibcryptoSignatures)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

X509 *parse(const Bytes &der)
{
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

bool opensslJob(X509 *leaf, X509_STORE *store, STACK_OF(X509) *untrusted, unsigned long flags)
{
    X509_STORE_CTX *sc = X509_STORE_CTX_new();
    const bool ok = sc != nullptr && X509_STORE_CTX_init(sc, store, leaf, untrusted) == 1 &&
                    (X509_STORE_CTX_set_flags(sc, flags), X509_verify_cert(sc) == 1);
    X509_STORE_CTX_free(sc);
    return ok;
}

// The whole job from DER, as the public list verifier does it.
void BM_OpenSSLVerifyFromDER(benchmark::State &state)
{
    const std::vector<Bytes> &certs = certsOf(state);
    for (auto _ : state) {
        std::vector<X509 *> parsed;
        bool ok = true;
        for (const Bytes &d : certs) {
            parsed.push_back(parse(d));
            ok = ok && parsed.back() != nullptr;
        }
        X509_STORE *store = X509_STORE_new();
        STACK_OF(X509) *untrusted = sk_X509_new_null();
        ok = ok && X509_STORE_add_cert(store, parsed.back()) == 1;
        for (std::size_t i = 1; ok && i + 1 < parsed.size(); ++i)
            ok = sk_X509_push(untrusted, parsed[i]) > 0;
        ok = ok && opensslJob(parsed[0], store, untrusted, 0);
        sk_X509_free(untrusted);
        X509_STORE_free(store);
        for (X509 *x : parsed)
            X509_free(x);
        if (!ok) {
            state.SkipWithError("OpenSSL refused the chain");
            break;
        }
    }
}
BENCHMARK(BM_OpenSSLVerifyFromDER)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Certificates parsed before the loop, as the toolkit's store holds them.
void opensslParsedOutside(benchmark::State &state, unsigned long flags)
{
    std::vector<X509 *> certs;
    for (const Bytes &d : certsOf(state))
        certs.push_back(parse(d));
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, certs.back());
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i + 1 < certs.size(); ++i)
        sk_X509_push(untrusted, certs[i]);
    for (auto _ : state) {
        if (!opensslJob(certs[0], store, untrusted, flags)) {
            state.SkipWithError("OpenSSL refused the chain");
            break;
        }
    }
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    for (X509 *x : certs)
        X509_free(x);
}

void BM_OpenSSLVerifyParsed(benchmark::State &state)
{
    opensslParsedOutside(state, 0);
}
BENCHMARK(BM_OpenSSLVerifyParsed)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OpenSSLVerifyParsedRootSignature(benchmark::State &state)
{
    opensslParsedOutside(state, X509_V_FLAG_CHECK_SS_SIGNATURE);
}
BENCHMARK(BM_OpenSSLVerifyParsedRootSignature)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args = benchArgsWithDefaults(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    static_cast<void>(chain());
    RatioReporter rep(true);
    benchmark::RunSpecifiedBenchmarks(&rep);
    static_cast<void>(twoIssuers());
    for (const char *arg : {"0", "1"}) {
        const std::string a = arg;
        std::printf("\nCPU time per verification, ours / OpenSSL (%s)\n",
                    a == "0" ? "4-cert RSA-2048 SHA-256 chain, no CRL"
                             : "the same with two candidate issuers of the end certificate");
        printRatio(rep, ("BM_PublicListVerify/" + a).c_str(), ("BM_OpenSSLVerifyFromDER/" + a).c_str(),
                   "qelX509VerifyCertificateList vs d2i+verify", 1.0);
        printRatio(rep, ("BM_ToolkitVerifyChain/" + a).c_str(),
                   ("BM_OpenSSLVerifyParsedRootSignature/" + a).c_str(),
                   "toolkit chain vs X509_verify_cert (+root sig)", 1.0);
        printRatio(rep, ("BM_ToolkitWalkLibcryptoSignatures/" + a).c_str(),
                   ("BM_OpenSSLVerifyParsedRootSignature/" + a).c_str(), "toolkit walk, libcrypto signatures (info)",
                   0);
        printRatio(rep, ("BM_PublicListVerify/" + a).c_str(), ("BM_OpenSSLVerifyParsed/" + a).c_str(),
                   "list verifier vs verify of parsed (info)", 0);
    }
    benchmark::Shutdown();
    return 0;
}
