// Revocation at scale against libcrypto in the same process, processor
// time, like for like. A CA (RSA-2048, SHA-256) publishes its CRLs in N
// partitions, each with an issuingDistributionPoint of its own URI and a
// few entries; its end certificate names the middle partition in its
// cRLDistributionPoints. Then one CRL of the CA with 200,000 entries that
// does not list the end certificate. Everything is made here with
// libcrypto before the runs.
//
//  - the public list verifier, qelX509VerifyCertificateList, reads the
//    certificates and every CRL from DER on each call; against OpenSSL's
//    whole job from the same DER: d2i of the certificates and CRLs, a store
//    with the root and the CRLs, X509_verify_cert with CRL checking and
//    extended CRL support, everything freed.
//  - the toolkit's chain check, qelPKICertificateVerifyChain, over its
//    store with the CRLs imported before the loop; against X509_verify_cert
//    over a store that holds the same CRLs parsed before the loop. The
//    toolkit checks the root's own signature too
//    (X509_V_FLAG_CHECK_SS_SIGNATURE on OpenSSL's side).
//  - the toolkit's import of the CRL of 200,000 entries, qelPKIImportCRL
//    (decode, DER check, signature), against d2i_X509_CRL and
//    X509_CRL_verify.
//
// The peak memory of one list verification with the large CRL is measured
// in a child process per side, against the child's resident size before.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "../tests/pki/pki_libcrypto_callbacks.h"
#include "bench_memory.h"
#include "bench_ratio.h"
#include "qelContext.h"
#include "qelPKIChainInternal.h"
#include "qelPKICRLInternal.h"
#include "qelPKIContextInternal.h"
#include "qelPKISDKInternal.h"
#include "qelSDK.h"
#include "qelX509.h"
#include "x509_bench_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The large CRL's entry count: crlsOf hands this CRL to every run with argument 0, and main prints
// the count in its heading.
constexpr long kLargeEntries = 200000;
// fixture signs partition CRLs for the largest count only, and each count takes a prefix of them,
// so the 1,000-partition run's CRLs are the first 1,000 of the 5,000-partition run's.
constexpr int kPartitionCounts[] = {1000, 5000};

// Each index gets its own URI. makeCRL puts it in that partition's issuingDistributionPoint, and
// makeCertificate puts one of them in the leaf's cRLDistributionPoints.
std::string partitionURI(int i)
{
    return "http://crl.example/partition/" + std::to_string(i) + ".crl";
}

// Setup errors end the process with status 1 instead of returning, so no run ever sees a
// half-built fixture.
void must(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "crl_bench: %s failed\n", what);
        std::exit(1);
    }
}

template <typename T, typename F>
Bytes derOf(T *object, F i2d)
{
    // A first call with a null output only measures the encoding. The second writes into the
    // buffer of that size and advances p, which is why a local copy of the data pointer is passed.
    const int n = i2d(object, nullptr);
    must(n > 0, "i2d");
    Bytes out(static_cast<std::size_t>(n));
    unsigned char *p = out.data();
    i2d(object, &p);
    return out;
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    // The extension context holds both issuer and subject, so values such as "hash" and "keyid"
    // can be worked out from the subject's key and the issuer's key identifier.
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores its own copy, so the built extension is freed right after.
    must(e != nullptr && X509_add_ext(cert, e, -1) == 1, "extension");
    X509_EXTENSION_free(e);
}

X509 *makeCertificate(EVP_PKEY *key, EVP_PKEY *signer, X509 *issuer, const char *name, long serial, bool ca,
                      const char *point)
{
    X509 *x = X509_new();
    // Version numbers are zero-based, so 2 makes a version 3 certificate, which is needed for the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME *subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name), -1, -1,
                               0);
    X509_set_subject_name(x, subject);
    // A null issuer makes the certificate self-issued: the issuer name is its own subject. The
    // name is set before the local subject object is freed.
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    X509_NAME_free(subject);
    // Valid from 30 days back (86400 s × 30) to about ten years ahead, so the current-time
    // validity checks on both sides pass.
    X509_gmtime_adj(X509_getm_notBefore(x), -86400L * 30);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 3650);
    X509_set_pubkey(x, key);
    // For the root there is no separate issuer, so the certificate itself stands as the issuer in
    // the extension context.
    X509 *above = issuer != nullptr ? issuer : x;
    addExtension(x, above, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(x, above, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(x, above, NID_subject_key_identifier, "hash");
    // Only an issued certificate gets an authorityKeyIdentifier; the root carries none.
    if (issuer != nullptr)
        addExtension(x, above, NID_authority_key_identifier, "keyid");
    if (point != nullptr)
        addExtension(x, above, NID_crl_distribution_points, (std::string("URI:") + point).c_str());
    // X509_sign returns the signature's length, so anything not above zero is a failure.
    must(X509_sign(x, signer, EVP_sha256()) > 0, "certificate signature");
    return x;
}

// A CRL of the CA: entries serials first .. first + count - 1 (spread over
// eight octets), limited to one partition when point is given.
Bytes makeCRL(X509 *ca, EVP_PKEY *key, const char *point, long first, long count)
{
    X509_CRL *crl = X509_CRL_new();
    // CRL version values are zero-based too: 1 makes a version 2 CRL, which can carry extensions
    // such as issuingDistributionPoint.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
    // One time object is reused three times: lastUpdate one day back, nextUpdate 30 days ahead,
    // and then every entry's revocation date two days back. The set1 calls copy it, so moving it
    // afterwards is harmless.
    ASN1_TIME *t = ASN1_TIME_adj(nullptr, std::time(nullptr), -1, 0);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_adj(t, std::time(nullptr), 30, 0);
    X509_CRL_set1_nextUpdate(crl, t);
    ASN1_TIME_adj(t, std::time(nullptr), -2, 0);
    BIGNUM *bn = BN_new();
    for (long i = first; i < first + count; ++i) {
        X509_REVOKED *r = X509_REVOKED_new();
        // Each serial is the index, mixed by a multiply and a modulo, added above a fixed high
        // bit. For i = 0 the serial is exactly 0x1000000000000000. Every serial is at least that,
        // so the leaf's serial 7 is never listed.
        BN_set_word(bn, 0x1000000000000000ULL + static_cast<unsigned long>(i) * 0x9E3779B97F4A7ULL % 0xFFFFFFFFFFFFFULL);
        ASN1_INTEGER *serial = BN_to_ASN1_INTEGER(bn, nullptr);
        X509_REVOKED_set_serialNumber(r, serial);
        X509_REVOKED_set_revocationDate(r, t);
        ASN1_INTEGER_free(serial);
        X509_CRL_add0_revoked(crl, r);
    }
    BN_free(bn);
    ASN1_TIME_free(t);
    // With a point given, the CRL is limited to one partition: a critical issuingDistributionPoint
    // whose fullname (type 0, not a relative name) holds the URI alone.
    if (point != nullptr) {
        ISSUING_DIST_POINT *idp = ISSUING_DIST_POINT_new();
        idp->distpoint = DIST_POINT_NAME_new();
        idp->distpoint->type = 0;
        idp->distpoint->name.fullname = GENERAL_NAMES_new();
        GENERAL_NAME *uri = GENERAL_NAME_new();
        ASN1_IA5STRING *text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, point, -1);
        GENERAL_NAME_set0_value(uri, GEN_URI, text);
        sk_GENERAL_NAME_push(idp->distpoint->name.fullname, uri);
        // The add1 call encodes the structure into the CRL with the critical flag 1, so the local
        // idp is freed after it.
        must(X509_CRL_add1_ext_i2d(crl, NID_issuing_distribution_point, idp, 1, 0) == 1, "issuingDistributionPoint");
        ISSUING_DIST_POINT_free(idp);
    }
    // Entries are sorted by serial before signing, so the signed encoding carries them in sorted
    // order.
    X509_CRL_sort(crl);
    must(X509_CRL_sign(crl, key, EVP_sha256()) > 0, "CRL signature");
    Bytes der = derOf(crl, i2d_X509_CRL);
    X509_CRL_free(crl);
    return der;
}

// All the DER the runs need: partitions maps each count in kPartitionCounts to that many partition
// CRLs.
struct Fixture {
    Bytes root, leaf, large;
    std::map<int, std::vector<Bytes>> partitions;
};

const Fixture &fixture()
{
    // Built once, on the first call. main makes that call before the runs, so key generation and
    // the thousands of CRL signatures never land in a timed iteration.
    static const Fixture f = [] {
        Fixture out;
        EVP_PKEY *caKey = EVP_RSA_gen(2048), *leafKey = EVP_RSA_gen(2048);
        must(caKey != nullptr && leafKey != nullptr, "key generation");
        X509 *root = makeCertificate(caKey, caKey, nullptr, "Bench CRL Root", 1, true, nullptr);
        // Gives 5,000 with the counts above: the number of partition CRLs signed.
        int most = 0;
        for (int n : kPartitionCounts)
            most = std::max(most, n);
        // The leaf names partition kPartitionCounts[0] / 2 = 500, which lies inside both the 1,000
        // and the 5,000 prefix.
        X509 *leaf = makeCertificate(leafKey, caKey, root, "Bench CRL Leaf", 7, false,
                                     partitionURI(kPartitionCounts[0] / 2).c_str());
        out.root = derOf(root, i2d_X509);
        out.leaf = derOf(leaf, i2d_X509);
        std::vector<Bytes> all;
        for (int i = 0; i < most; ++i)
            all.push_back(makeCRL(root, caKey, partitionURI(i).c_str(), 1000L + 4 * i, 4));
        for (int n : kPartitionCounts)
            out.partitions[n] = std::vector<Bytes>(all.begin(), all.begin() + n);
        // The large CRL has no distribution point and starts at index 1,000,000, above every
        // partition's indices.
        out.large = makeCRL(root, caKey, nullptr, 1000000, kLargeEntries);
        X509_free(root);
        X509_free(leaf);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(leafKey);
        return out;
    }();
    return f;
}

// The CRLs of a run: the partitions (range N) or, for 0, the large CRL.
std::vector<Bytes> crlsOf(const benchmark::State &state)
{
    // Argument 0 selects the single large CRL. Any other argument must be a key of partitions,
    // since at throws on an unknown count.
    if (state.range(0) == 0)
        return {fixture().large};
    return fixture().partitions.at(static_cast<int>(state.range(0)));
}

Bytes list(const std::vector<Bytes> &items)
{
    return benchDERList(items.begin(), items.end());
}

using SDK = BenchSDK;

// The toolkit's store over the SDK's own signature checks, holding the
// given certificates and CRLs.
QELPKIContext *toolkit(QELPKICallbackData &data, std::initializer_list<const Bytes *> certificates,
                       const std::vector<Bytes> &crls)
{
    QELPKIContext *ctx = nullptr;
    // The context is handed &data, so each caller keeps data alive until it frees the context.
    must(qelPKIContextNew(&ctx, nullptr, nullptr, nullptr, qelPKISDKVerifyWithCertificate, &data) == 0, "context");
    for (const Bytes *c : certificates)
        must(qelPKICertificateImport(c->data(), c->size(), ctx) == 0, "certificate import");
    for (const Bytes &crl : crls)
        must(qelPKIImportCRL(crl.data(), crl.size(), ctx, 0) == 0, "CRL import");
    return ctx;
}

bool listVerify(QELContext *ctx, const Bytes &peer, const Bytes &trusted, const Bytes &crls)
{
    return qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(), crls.data(),
                                        crls.size()) == QELError_NoErr;
}

void BM_ListVerify(benchmark::State &state)
{
    SDK sdk;
    // The DER lists are built once, outside the loop; the list verifier reads all of them again on
    // every call.
    const Bytes peer = list({fixture().leaf}), trusted = list({fixture().root}), crls = list(crlsOf(state));
    for (auto _ : state)
        if (!listVerify(sdk.ctx, peer, trusted, crls)) {
            state.SkipWithError("chain refused");
            break;
        }
}
BENCHMARK(BM_ListVerify)->Arg(0)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

X509 *parseCertificate(const Bytes &der)
{
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

X509_CRL *parseCRL(const Bytes &der)
{
    const unsigned char *p = der.data();
    return d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
}

// CRL_CHECK without CRL_CHECK_ALL checks revocation of the end certificate only, so the root needs
// no CRL.
constexpr unsigned long kCRLFlags = X509_V_FLAG_CRL_CHECK | X509_V_FLAG_EXTENDED_CRL_SUPPORT;

bool opensslVerify(X509 *leaf, X509_STORE *store, unsigned long flags)
{
    // A fresh store context on each call, as an application makes one. No untrusted stack is
    // given, since the chain is just leaf and root.
    X509_STORE_CTX *sc = X509_STORE_CTX_new();
    const bool ok = sc != nullptr && X509_STORE_CTX_init(sc, store, leaf, nullptr) == 1 &&
                    (X509_STORE_CTX_set_flags(sc, flags), X509_verify_cert(sc) == 1);
    X509_STORE_CTX_free(sc);
    return ok;
}

bool opensslFromDER(const std::vector<Bytes> &crls)
{
    X509 *root = parseCertificate(fixture().root), *leaf = parseCertificate(fixture().leaf);
    X509_STORE *store = X509_STORE_new();
    bool ok = root != nullptr && leaf != nullptr && X509_STORE_add_cert(store, root) == 1;
    for (const Bytes &der : crls) {
        X509_CRL *crl = parseCRL(der);
        // The store keeps its own reference to the CRL, so the parsed handle is freed at once.
        // After a failure, later CRLs are still parsed and freed but no longer added.
        ok = ok && crl != nullptr && X509_STORE_add_crl(store, crl) == 1;
        X509_CRL_free(crl);
    }
    ok = ok && opensslVerify(leaf, store, kCRLFlags);
    X509_STORE_free(store);
    X509_free(root);
    X509_free(leaf);
    return ok;
}

void BM_OpenSSLFromDER(benchmark::State &state)
{
    // A copy of the CRL list made before the loop, so copying it never counts in the time.
    const std::vector<Bytes> crls = crlsOf(state);
    for (auto _ : state)
        if (!opensslFromDER(crls)) {
            state.SkipWithError("OpenSSL refused the chain");
            break;
        }
}
BENCHMARK(BM_OpenSSLFromDER)->Arg(0)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ToolkitVerifyChain(benchmark::State &state)
{
    SDK sdk;
    QELPKICallbackData data{nullptr, sdk.ctx, nullptr};
    QELPKIContext *ctx = toolkit(data, {&fixture().root, &fixture().leaf}, crlsOf(state));
    // The leaf, imported last, heads the store's certificate list.
    QELPKICertificate *leaf = ctx->certificates->certificate;
    for (auto _ : state)
        if (qelPKICertificateVerifyChain(leaf, 0, ctx) != 0) {
            state.SkipWithError("chain refused");
            break;
        }
    qelPKIContextFree(ctx);
}
BENCHMARK(BM_ToolkitVerifyChain)->Arg(0)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_OpenSSLParsed(benchmark::State &state)
{
    // Return values are not checked here; a store that lacks the root or a CRL shows up as a
    // refusal in the loop.
    X509 *root = parseCertificate(fixture().root), *leaf = parseCertificate(fixture().leaf);
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    for (const Bytes &der : crlsOf(state)) {
        X509_CRL *crl = parseCRL(der);
        X509_STORE_add_crl(store, crl);
        X509_CRL_free(crl);
    }
    for (auto _ : state)
        if (!opensslVerify(leaf, store, kCRLFlags | X509_V_FLAG_CHECK_SS_SIGNATURE)) {
            state.SkipWithError("OpenSSL refused the chain");
            break;
        }
    X509_STORE_free(store);
    X509_free(root);
    X509_free(leaf);
}
BENCHMARK(BM_OpenSSLParsed)->Arg(0)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ToolkitImportLargeCRL(benchmark::State &state)
{
    SDK sdk;
    QELPKICallbackData data{nullptr, sdk.ctx, nullptr};
    // The store holds only the root, against which each CRL import checks the CRL's signature.
    QELPKIContext *ctx = toolkit(data, {&fixture().root}, {});
    const Bytes &crl = fixture().large;
    // The same context takes the same CRL on every iteration; nothing is freed between iterations.
    for (auto _ : state)
        if (qelPKIImportCRL(crl.data(), crl.size(), ctx, 0) != 0) {
            state.SkipWithError("CRL refused");
            break;
        }
    qelPKIContextFree(ctx);
}
BENCHMARK(BM_ToolkitImportLargeCRL)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_OpenSSLReadLargeCRL(benchmark::State &state)
{
    X509 *root = parseCertificate(fixture().root);
    // A borrowed key owned by root: it is not freed on its own and is used until root is freed.
    EVP_PKEY *key = X509_get0_pubkey(root);
    for (auto _ : state) {
        // Parsed afresh each iteration, so the time covers decoding all 200,000 entries as well as
        // the signature check.
        X509_CRL *crl = parseCRL(fixture().large);
        if (crl == nullptr || X509_CRL_verify(crl, key) != 1) {
            state.SkipWithError("OpenSSL refused the CRL");
            break;
        }
        X509_CRL_free(crl);
    }
    X509_free(root);
}
BENCHMARK(BM_OpenSSLReadLargeCRL)->Arg(0)->Unit(benchmark::kMillisecond);

// The toolkit's store taking a CA's N partitions one import at a time,
// against OpenSSL's store taking the same CRLs parsed.
void BM_ToolkitImportPartitions(benchmark::State &state)
{
    SDK sdk;
    QELPKICallbackData data{nullptr, sdk.ctx, nullptr};
    const std::vector<Bytes> crls = crlsOf(state);
    // Each iteration builds and frees a whole context, so the time also includes creating the
    // context and importing the root besides the N CRL imports.
    for (auto _ : state)
        qelPKIContextFree(toolkit(data, {&fixture().root}, crls));
}
BENCHMARK(BM_ToolkitImportPartitions)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_OpenSSLStorePartitions(benchmark::State &state)
{
    X509 *root = parseCertificate(fixture().root);
    std::vector<X509_CRL *> parsed;
    // Parsed once; the loop times only building and freeing the store. Each add takes its own
    // reference, so the parsed CRLs outlive every store.
    for (const Bytes &der : crlsOf(state))
        parsed.push_back(parseCRL(der));
    for (auto _ : state) {
        X509_STORE *store = X509_STORE_new();
        X509_STORE_add_cert(store, root);
        for (X509_CRL *crl : parsed)
            X509_STORE_add_crl(store, crl);
        X509_STORE_free(store);
    }
    for (X509_CRL *crl : parsed)
        X509_CRL_free(crl);
    X509_free(root);
}
BENCHMARK(BM_OpenSSLStorePartitions)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The growth of the peak resident size, in KiB, over one run of job in a
// child process; -1 when it fails.
template <typename Job>
long childPeakKB(Job job)
{
    int fds[2];
    // The pipe carries one long, the growth, from the child back to the parent.
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // What the heap holds free goes back first, so that the peak
        // counts what the job takes.
        malloc_trim(0);
        // The peak is reset in the child, so the parent's earlier peaks, such as from building the
        // fixture, do not count.
        benchResetPeak();
        const long before = benchStatusKB("VmRSS:");
        // Growth is the high-water mark minus the resident size just before the job; a failed job
        // sends -1.
        long grown = job() ? benchStatusKB("VmHWM:") - before : -1;
        if (write(fds[1], &grown, sizeof grown) != sizeof grown)
            _exit(1);
        // _exit leaves the copied process without running exit handlers or static destructors.
        _exit(0);
    }
    close(fds[1]);
    long grown = -1;
    // A failed fork or a short read leaves -1, which printMemory treats as no result.
    if (pid < 0 || read(fds[0], &grown, sizeof grown) != sizeof grown)
        grown = -1;
    close(fds[0]);
    // The child is reaped only when fork made one.
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return grown;
}

void printMemory()
{
    // The DER lists are built before forking, so they are already resident in the child before the
    // job and are not counted as growth.
    const Bytes peer = list({fixture().leaf}), trusted = list({fixture().root}), crls = list({fixture().large});
    const long ours = childPeakKB([&] {
        SDK sdk;
        return listVerify(sdk.ctx, peer, trusted, crls);
    });
    const long theirs = childPeakKB([&] { return opensslFromDER({fixture().large}); });
    // No line is printed when either side failed or grew by nothing, which also keeps the division
    // away from zero.
    if (ours <= 0 || theirs <= 0)
        return;
    const double ratio = static_cast<double>(ours) / static_cast<double>(theirs);
    // Example: 3,000 KiB against 2,000 KiB prints 1.50x, within the limit of twice OpenSSL's
    // growth.
    std::printf("%-44s %6.2fx  (%ld KiB / %ld KiB)%s\n", "peak memory, list verifier vs OpenSSL", ratio, ours,
                theirs, ratio <= 2.0 ? "  (within limit)" : "  (ABOVE LIMIT)");
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args = benchArgsWithDefaults(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Builds the fixture before any run, so key generation and CRL signing stay out of the
    // timings.
    static_cast<void>(fixture());
    RatioReporter rep(true);
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nCPU time per call, ours / OpenSSL: one CRL of %ld entries\n", kLargeEntries);
    printRatio(rep, "BM_ListVerify/0", "BM_OpenSSLFromDER/0", "qelX509VerifyCertificateList vs d2i+verify", 2.0);
    printRatio(rep, "BM_ToolkitVerifyChain/0", "BM_OpenSSLParsed/0", "toolkit chain vs X509_verify_cert", 2.0);
    printRatio(rep, "BM_ToolkitImportLargeCRL/0", "BM_OpenSSLReadLargeCRL/0", "qelPKIImportCRL vs d2i+X509_CRL_verify",
               2.0);
    printMemory();
    for (int n : kPartitionCounts) {
        const std::string a = std::to_string(n);
        std::printf("\nCPU time per call, ours / OpenSSL: %d partition CRLs of one CA\n", n);
        printRatio(rep, "BM_ListVerify/" + a, "BM_OpenSSLFromDER/" + a, "qelX509VerifyCertificateList vs d2i+verify",
                   0);
        printRatio(rep, "BM_ToolkitVerifyChain/" + a, "BM_OpenSSLParsed/" + a, "toolkit chain vs X509_verify_cert",
                   0);
        printRatio(rep, "BM_ToolkitImportPartitions/" + a, "BM_OpenSSLStorePartitions/" + a,
                   "qelPKIImportCRL each vs X509_STORE_add_crl (info)", 0);
    }
    // Linear growth: the time of 5,000 partitions over 1,000 (5 when linear).
    const auto growth = [&](const char *name) {
        // Example: 2 ms at 1,000 partitions and 10 ms at 5,000 prints 5.00x. The line is skipped
        // when either run is missing or the first time is zero.
        const auto a = rep.times.find(std::string(name) + "/1000"), b = rep.times.find(std::string(name) + "/5000");
        if (a != rep.times.end() && b != rep.times.end() && a->second > 0)
            std::printf("%-44s %6.2fx  (5.00 when linear)\n", name, b->second / a->second);
    };
    std::printf("\nGrowth from 1,000 to 5,000 partitions\n");
    for (const char *name : {"BM_ListVerify", "BM_OpenSSLFromDER", "BM_ToolkitVerifyChain", "BM_OpenSSLParsed",
                             "BM_ToolkitImportPartitions", "BM_OpenSSLStorePartitions"})
        growth(name);
    benchmark::Shutdown();
    return 0;
}
