// What the X.509 key database benchmarks make their certificates with
// (libcrypto) and bring them in by: files of their data, RSA keys, names,
// certificates, and the import of one certificate into a database.
#pragma once

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> benchReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void benchWriteAll(const std::string &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline EVP_PKEY *benchNewRSAKey(int bits)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1)
        EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

inline X509_NAME *benchName(const std::string &cn)
{
    X509_NAME *name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    return name;
}

// A certificate of the subject's key by the issuer's, naming no key (no key
// identifiers), valid from notBefore to the end of 2049.
inline std::vector<std::uint8_t> benchCertificate(const std::string &subject, EVP_PKEY *key, const std::string &issuer,
                                                  EVP_PKEY *issuerKey, long serial, bool ca,
                                                  std::time_t notBefore = 1577836800)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME *s = benchName(subject), *i = benchName(issuer);
    X509_set_subject_name(x, s);
    X509_set_issuer_name(x, i);
    X509_NAME_free(s);
    X509_NAME_free(i);
    ASN1_TIME_set(X509_getm_notBefore(x), notBefore);
    ASN1_TIME_set(X509_getm_notAfter(x), 2524607999);
    X509_set_pubkey(x, key);
    if (ca) {
        BASIC_CONSTRAINTS *bc = BASIC_CONSTRAINTS_new();
        bc->ca = 0xFF;
        X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, 0);
        BASIC_CONSTRAINTS_free(bc);
    }
    X509_sign(x, issuerKey, EVP_sha256());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(i2d_X509(x, nullptr)));
    unsigned char *p = out.data();
    i2d_X509(x, &p);
    X509_free(x);
    return out;
}

// One DER object (a certificate, a CRL) imported into the database as its
// target, then added to it (a step).
inline bool benchImportDER(QELContext *context, QELKeyDB *db, const std::vector<std::uint8_t> &der)
{
    QELKeyDB *taken = nullptr;
    bool ok = qelImportKeys(context, &taken, qelOptionInputBuffer(context, der.data(), der.size()),
                            qelOptionInputFormat(context, 10000), qelOptionTargetKeyDB(context, db),
                            qelOptionLastOption(context)) == 0 &&
              qelKeyDBAddKeySet(qelKeyDBGetRootSet(taken), db, nullptr) == 0;
    if (taken != nullptr)
        static_cast<void>(qelKeyDBRelease(taken));
    return ok;
}

// A benchmark of these runs its body once a repetition, three repetitions,
// timed by the processor time it measures itself.
inline benchmark::internal::Benchmark *benchOncePerRepetition(benchmark::internal::Benchmark *b)
{
    return b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();
}
