// Certificates and CRLs brought into a key database that holds a web of
// OpenPGP keys besides: their cost must follow what they bring and change,
// not the database's other keys.
//  - 1,250 certificates, each imported into the database as its target
//    (qelImportKeys, then qelKeyDBAddKeySet): each certificate's key is
//    looked up in the database (the key held for the same numbers gives the
//    key packet its version and creation time) and the certificate is taken
//    into the CRL checks' facts. Into an empty database, and beside 1,000
//    and 100,000 OpenPGP keys (bench/make_keydb_ring.py), against OpenSSL
//    reading each certificate and adding it to a certificate store.
//  - One CA certificate imported into a database of keys made from one key
//    pair (the CA's), each at its own creation time and validly
//    self-signed (make_shared_pair_ring.py): 2,500, 10,000 and 40,000 of
//    them, and 100,000 over 20 key pairs. The certificate's key is looked
//    up by its numbers among them, which must cost the same whatever the
//    number of keys sharing them; against OpenSSL reading the certificate
//    into a store.
//  - A CA of one name whose keys follow one another, each linked from the
//    one before under the CA's own name and naming no key: 500 and 2,000
//    of its certificates imported one by one into an empty database. Each
//    step brings a key of the name and a certificate any key of the name
//    may have made: the growth from 500 to 2,000 shows what a step pays
//    for the keys and certificates of the name held before it. A link
//    naming no key is tried with the name's keys until one verifies it (as
//    a check of a fresh database of them tries it), so the whole grows as
//    the square; what the step does besides must not grow faster.
//  - One decode run that brings one CRL (it revokes a leaf) into a
//    database that holds the CA, the leaf and 1,000, 10,000 or 100,000
//    OpenPGP keys, checked and settled before; the run alone, and the run
//    with the leaf's validity read after it (which brings stale trust up
//    to date), against OpenSSL reading, verifying and looking up the CRL.
// Processor time of the process, the best of the repetitions. The
// certificates and CRL are made here with libcrypto (into
// x509_keydb_bench_data in the working directory, reused on later runs);
// the key rings by make_keydb_ring.py.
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
#include "qelKeyIter.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySig.h"
#include "qelSDK.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kCertificates = 1250;
const std::string kData = "x509_keydb_bench_data";
QELContext *g_context = nullptr;

Bytes readAll(const std::string &path) { return benchReadAll(path); }
void writeAll(const std::string &path, const Bytes &bytes) { benchWriteAll(path, bytes); }

std::string ringOf(int keys) { return "x509_keydb_bench_keys" + std::to_string(keys) + ".gpg"; }

// make_keydb_ring.py with a count of keys.
bool ensureRing(int keys)
{
    const std::string ring = ringOf(keys);
    if (std::filesystem::exists(ring))
        return true;
    const std::string command =
        "python3 '" + std::string(QEL_BENCH_DIR) + "/make_keydb_ring.py' " + ring + " " + std::to_string(keys);
    return std::system(command.c_str()) == 0;
}

// ---- the certificates and the CRL, made once with libcrypto ----

EVP_PKEY *newKey(int bits) { return benchNewRSAKey(bits); }

Bytes certificate(const std::string &subject, EVP_PKEY *key, const std::string &issuer, EVP_PKEY *issuerKey,
                  long serial, bool ca)
{
    return benchCertificate(subject, key, issuer, issuerKey, serial, ca);
}

// The CA, its certificates of the leaves (each its own 512-bit key: what is
// looked up is each key's numbers) and the CRL that revokes the first leaf.
bool ensureData()
{
    if (std::filesystem::exists(kData + "/crl.der"))
        return true;
    std::filesystem::create_directories(kData);
    EVP_PKEY *ca = newKey(1024);
    if (ca == nullptr)
        return false;
    writeAll(kData + "/ca.der", certificate("Bench CA", ca, "Bench CA", ca, 1, true));
    for (int i = 0; i < kCertificates; ++i) {
        EVP_PKEY *key = newKey(512);
        if (key == nullptr)
            return false;
        writeAll(kData + "/leaf" + std::to_string(i) + ".der",
                 certificate("Bench leaf " + std::to_string(i), key, "Bench CA", ca, 100 + i, false));
        EVP_PKEY_free(key);
    }
    X509_CRL *crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_NAME *issuer = benchName("Bench CA");
    X509_CRL_set_issuer_name(crl, issuer);
    X509_NAME_free(issuer);
    ASN1_TIME *t = ASN1_TIME_set(nullptr, 1735689600);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_set(t, 2524000000);
    X509_CRL_set1_nextUpdate(crl, t);
    X509_REVOKED *r = X509_REVOKED_new();
    ASN1_INTEGER *n = ASN1_INTEGER_new();
    ASN1_INTEGER_set(n, 100);
    X509_REVOKED_set_serialNumber(r, n);
    ASN1_INTEGER_free(n);
    X509_REVOKED_set_revocationDate(r, t);
    X509_CRL_add0_revoked(crl, r);
    ASN1_TIME_free(t);
    X509_CRL_sign(crl, ca, EVP_sha256());
    Bytes der(static_cast<std::size_t>(i2d_X509_CRL(crl, nullptr)));
    unsigned char *p = der.data();
    i2d_X509_CRL(crl, &p);
    X509_CRL_free(crl);
    EVP_PKEY_free(ca);
    writeAll(kData + "/crl.der", der);
    return true;
}

std::vector<Bytes> leaves()
{
    std::vector<Bytes> out;
    for (int i = 0; i < kCertificates; ++i)
        out.push_back(readAll(kData + "/leaf" + std::to_string(i) + ".der"));
    return out;
}

// A CA of one name whose keys follow one another: the first self-signed,
// each next certified by the one before under the CA's own name, naming no
// key (so every key of the name may have made it).
constexpr int kLinks = 2000;

std::string linkOf(int i) { return kData + "/link" + std::to_string(i) + ".der"; }

bool ensureLinks()
{
    if (std::filesystem::exists(linkOf(kLinks - 1)))
        return true;
    std::filesystem::create_directories(kData);
    EVP_PKEY *before = newKey(512);
    if (before == nullptr)
        return false;
    writeAll(linkOf(0), certificate("Bench Link CA", before, "Bench Link CA", before, 1, true));
    for (int i = 1; i < kLinks; ++i) {
        EVP_PKEY *key = newKey(512);
        if (key == nullptr) {
            EVP_PKEY_free(before);
            return false;
        }
        writeAll(linkOf(i), certificate("Bench Link CA", key, "Bench Link CA", before, 1 + i, true));
        EVP_PKEY_free(before);
        before = key;
    }
    EVP_PKEY_free(before);
    return true;
}

// make_shared_pair_ring.py: `keys` keys over `pairs` key pairs, and the CA
// certificate of pair 0.
std::string sharedRingOf(int keys, int pairs)
{
    return "x509_keydb_bench_shared" + std::to_string(keys) + "_" + std::to_string(pairs);
}

bool ensureSharedRing(int keys, int pairs)
{
    const std::string base = sharedRingOf(keys, pairs);
    if (std::filesystem::exists(base + ".der"))
        return true;
    const std::string command = "python3 '" + std::string(QEL_BENCH_DIR) + "/make_shared_pair_ring.py' " + base +
                                ".gpg " + base + ".der " + std::to_string(keys) + " " + std::to_string(pairs);
    return std::system(command.c_str()) == 0;
}

// ---- our side ----

// A database holding the key ring's keys (none for 0).
QELKeyDB *withKeys(int keys)
{
    QELKeyDB *db = nullptr;
    if (qelKeyDBNewInMemory(g_context, &db) != 0)
        return nullptr;
    if (keys == 0)
        return db;
    const Bytes ring = readAll(ringOf(keys));
    QELKeyDB *read = nullptr;
    const bool ok = qelKeyDBOpenFromBuffer(g_context, ring.data(), ring.size(), &read) == 0 &&
                    qelKeyDBAddKeySet(qelKeyDBGetRootSet(read), db, nullptr) == 0;
    if (read != nullptr)
        static_cast<void>(qelKeyDBRelease(read));
    if (!ok) {
        static_cast<void>(qelKeyDBRelease(db));
        return nullptr;
    }
    return db;
}

bool importInto(QELKeyDB *db, const Bytes &der) { return benchImportDER(g_context, db, der); }

bool decodeInto(QELKeyDB *db, const Bytes &input)
{
    return qelDecode(g_context, qelOptionInputBuffer(g_context, input.data(), input.size()),
                     qelOptionInputFormat(g_context, 10000), qelOptionKeyDB(g_context, db),
                     qelOptionDiscardOutput(g_context, 1), qelOptionLastOption(g_context)) == 0;
}

// The certificates imported one by one (each a step) into a database that
// `made` gives each repetition, timed; nullptr from it: no database.
template <class Make>
void timeImports(benchmark::State &state, const std::vector<Bytes> &certs, Make made)
{
    for (auto _ : state) {
        QELKeyDB *db = made();
        bool ok = db != nullptr;
        const double start = benchProcessSeconds();
        for (const Bytes &c : certs)
            ok = ok && importInto(db, c);
        state.SetIterationTime(benchProcessSeconds() - start);
        if (db != nullptr)
            static_cast<void>(qelKeyDBRelease(db));
        if (!ok)
            state.SkipWithError("a certificate did not go in");
    }
}

void oursCertificates(benchmark::State &state)
{
    const int keys = static_cast<int>(state.range(0));
    if (!ensureData() || (keys != 0 && !ensureRing(keys))) {
        state.SkipWithError("cannot make the data");
        return;
    }
    const Bytes ca = readAll(kData + "/ca.der");
    timeImports(state, leaves(), [&] {
        QELKeyDB *db = withKeys(keys);
        if (db != nullptr && (!importInto(db, ca) ||
                              qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr) != 0)) {
            static_cast<void>(qelKeyDBRelease(db));
            return static_cast<QELKeyDB *>(nullptr);
        }
        return db;
    });
}

// The CA certificate imported into a database of keys that share its key
// pair.
void oursSharedPair(benchmark::State &state)
{
    const int keys = static_cast<int>(state.range(0)), pairs = static_cast<int>(state.range(1));
    if (!ensureSharedRing(keys, pairs)) {
        state.SkipWithError("cannot make the data");
        return;
    }
    const Bytes ring = readAll(sharedRingOf(keys, pairs) + ".gpg");
    const Bytes ca = readAll(sharedRingOf(keys, pairs) + ".der");
    for (auto _ : state) {
        QELKeyDB *db = nullptr, *read = nullptr;
        bool ok = qelKeyDBNewInMemory(g_context, &db) == 0 &&
                  qelKeyDBOpenFromBuffer(g_context, ring.data(), ring.size(), &read) == 0 &&
                  qelKeyDBAddKeySet(qelKeyDBGetRootSet(read), db, nullptr) == 0;
        if (read != nullptr)
            static_cast<void>(qelKeyDBRelease(read));
        const double start = benchProcessSeconds();
        ok = ok && importInto(db, ca);
        state.SetIterationTime(benchProcessSeconds() - start);
        if (db != nullptr)
            static_cast<void>(qelKeyDBRelease(db));
        if (!ok)
            state.SkipWithError("the certificate did not go in");
    }
}

// A database of the keys, the CA and its first leaf, checked and its trust
// brought up to date: a settled web.
QELKeyDB *settled(int keys, QELKeyObject **leafKey)
{
    QELKeyDB *db = withKeys(keys);
    const Bytes leaf = readAll(kData + "/leaf0.der");
    if (db == nullptr || !decodeInto(db, readAll(kData + "/ca.der")) || !decodeInto(db, leaf) ||
        qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr) != 0) {
        if (db != nullptr)
            static_cast<void>(qelKeyDBRelease(db));
        return nullptr;
    }
    // The leaf's key: the last key of the database.
    QELKeyObject *found = nullptr;
    QELKeyIter *iter = nullptr;
    if (qelKeyIterNewOnDB(db, &iter) == 0) {
        QELKeyObject *k = nullptr;
        while (qelKeyIterNext(iter, 1, &k) == 0 && k != nullptr)
            found = k;
        static_cast<void>(qelKeyIterFree(iter));
    }
    *leafKey = found;
    std::int32_t validity = 0;
    if (found == nullptr || qelKeyObjGetNumberProperty(found, QELProperty_Validity, &validity) != 0) {
        static_cast<void>(qelKeyDBRelease(db));
        return nullptr;
    }
    return db;
}

void oursCRLRun(benchmark::State &state, bool thenValidity)
{
    const int keys = static_cast<int>(state.range(0));
    if (!ensureData() || !ensureRing(keys)) {
        state.SkipWithError("cannot make the data");
        return;
    }
    const Bytes crl = readAll(kData + "/crl.der");
    for (auto _ : state) {
        QELKeyObject *leafKey = nullptr;
        QELKeyDB *db = settled(keys, &leafKey);
        if (db == nullptr) {
            state.SkipWithError("the database did not settle");
            return;
        }
        std::int32_t validity = 0;
        const double start = benchProcessSeconds();
        bool ok = decodeInto(db, crl);
        if (thenValidity)
            ok = ok && qelKeyObjGetNumberProperty(leafKey, QELProperty_Validity, &validity) == 0;
        state.SetIterationTime(benchProcessSeconds() - start);
        static_cast<void>(qelKeyDBRelease(db));
        if (!ok)
            state.SkipWithError("the run failed");
    }
}

// The first `n` keys of the linked CA, one import each (each a step that
// brings a key of the name and a CA certificate of it): the whole must
// grow as the certificates do, each step costing what it brings, not the
// CA certificates of the name held before it.
void oursLinks(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    if (!ensureLinks()) {
        state.SkipWithError("cannot make the data");
        return;
    }
    std::vector<Bytes> certs;
    for (int i = 0; i < n; ++i)
        certs.push_back(readAll(linkOf(i)));
    timeImports(state, certs, [] { return withKeys(0); });
}

// ---- OpenSSL's side ----

void peerCertificates(benchmark::State &state)
{
    if (!ensureData()) {
        state.SkipWithError("cannot make the data");
        return;
    }
    const std::vector<Bytes> certs = leaves();
    for (auto _ : state) {
        X509_STORE *store = X509_STORE_new();
        const double start = benchProcessSeconds();
        bool ok = true;
        for (const Bytes &c : certs) {
            const unsigned char *p = c.data();
            X509 *x = d2i_X509(nullptr, &p, static_cast<long>(c.size()));
            ok = ok && x != nullptr && X509_STORE_add_cert(store, x) == 1;
            X509_free(x);
        }
        state.SetIterationTime(benchProcessSeconds() - start);
        X509_STORE_free(store);
        if (!ok)
            state.SkipWithError("OpenSSL refused a certificate");
    }
}

void peerSharedPair(benchmark::State &state)
{
    if (!ensureSharedRing(2500, 1)) {
        state.SkipWithError("cannot make the data");
        return;
    }
    const Bytes ca = readAll(sharedRingOf(2500, 1) + ".der");
    for (auto _ : state) {
        X509_STORE *store = X509_STORE_new();
        const double start = benchProcessSeconds();
        const unsigned char *p = ca.data();
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(ca.size()));
        const bool ok = x != nullptr && X509_STORE_add_cert(store, x) == 1;
        X509_free(x);
        state.SetIterationTime(benchProcessSeconds() - start);
        X509_STORE_free(store);
        if (!ok)
            state.SkipWithError("OpenSSL refused the certificate");
    }
}

void peerCRL(benchmark::State &state)
{
    if (!ensureData()) {
        state.SkipWithError("cannot make the data");
        return;
    }
    const Bytes caDER = readAll(kData + "/ca.der"), crlDER = readAll(kData + "/crl.der");
    const unsigned char *p = caDER.data();
    X509 *ca = d2i_X509(nullptr, &p, static_cast<long>(caDER.size()));
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 100);
    for (auto _ : state) {
        const double start = benchProcessSeconds();
        const unsigned char *q = crlDER.data();
        X509_CRL *crl = d2i_X509_CRL(nullptr, &q, static_cast<long>(crlDER.size()));
        X509_REVOKED *entry = nullptr;
        const bool ok = crl != nullptr && X509_CRL_verify(crl, X509_get0_pubkey(ca)) == 1 &&
                        X509_CRL_get0_by_serial(crl, &entry, serial) == 1;
        X509_CRL_free(crl);
        state.SetIterationTime(benchProcessSeconds() - start);
        if (!ok)
            state.SkipWithError("OpenSSL refused the CRL");
    }
    ASN1_INTEGER_free(serial);
    X509_free(ca);
}

} // namespace

int main(int argc, char **argv)
{
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &g_context) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OursCertificates", oursCertificates)->Arg(0)->Arg(1000)->Arg(100000));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OpenSSLCertificates", peerCertificates)->Arg(0));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OursSharedPair", oursSharedPair)
                ->Args({2500, 1})
                ->Args({10000, 1})
                ->Args({40000, 1})
                ->Args({100000, 20}));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OpenSSLSharedPair", peerSharedPair)->Arg(0));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OursLinksOfOneName", oursLinks)->Arg(500)->Arg(2000));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OursCRLRun", [](benchmark::State &s) { oursCRLRun(s, false); })
                ->Arg(1000)
                ->Arg(10000)
                ->Arg(100000));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OursCRLRunThenValidity", [](benchmark::State &s) { oursCRLRun(s, true); })
                ->Arg(1000)
                ->Arg(10000)
                ->Arg(100000));
    benchOncePerRepetition(benchmark::RegisterBenchmark("BM_OpenSSLCRL", peerCRL)->Arg(0));
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatio(reporter, "BM_OursCertificates/0", "BM_OpenSSLCertificates/0", "1,250 certificates, empty database", 0);
    printRatio(reporter, "BM_OursCertificates/100000", "BM_OursCertificates/0",
               "... beside 100,000 keys / empty (at most 10.0)", 10.0);
    printRatio(reporter, "BM_OursCertificates/100000", "BM_OursCertificates/1000",
               "... beside 100,000 keys / 1,000 (at most 10.0)", 10.0);
    printRatio(reporter, "BM_OursSharedPair/2500/1", "BM_OpenSSLSharedPair/0",
               "one CA beside 2,500 keys of its key pair", 0);
    printRatio(reporter, "BM_OursSharedPair/40000/1", "BM_OpenSSLSharedPair/0",
               "one CA beside 40,000 keys of its key pair", 0);
    printRatio(reporter, "BM_OursSharedPair/40000/1", "BM_OursSharedPair/2500/1",
               "... 40,000 keys / 2,500 (linear: 16; at most 24.0)", 24.0);
    printRatio(reporter, "BM_OursSharedPair/100000/20", "BM_OursSharedPair/40000/1",
               "... 100,000 over 20 pairs / 40,000 (at most 6.0)", 6.0);
    printRatio(reporter, "BM_OursLinksOfOneName/2000", "BM_OursLinksOfOneName/500",
               "2,000 linked keys of one name / 500 (square: 16; at most 20.0)", 20.0);
    printRatio(reporter, "BM_OursCRLRun/1000", "BM_OpenSSLCRL/0", "one CRL run beside 1,000 keys", 0);
    printRatio(reporter, "BM_OursCRLRun/100000", "BM_OursCRLRun/1000",
               "... beside 100,000 keys / 1,000 (at most 10.0)", 10.0);
    printRatio(reporter, "BM_OursCRLRunThenValidity/100000", "BM_OursCRLRunThenValidity/1000",
               "with a validity read, 100,000 / 1,000 keys", 0);
    benchmark::Shutdown();
    static_cast<void>(qelContextFree(g_context));
    static_cast<void>(qelSDKCleanup());
    return 0;
}
