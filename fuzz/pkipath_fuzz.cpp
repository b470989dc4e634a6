// The certification path builder over outside certificates and CRLs. Every
// certificate signature is taken as good, so that the search and the
// validation behind it (key identifiers, name constraints of every form,
// policy trees, CRL extensions, times, scopes and signers) see whatever the
// input holds. The first octet holds the options (bits 0-2: how many of the
// certificates are trusted; bit 3: an explicit policy required; bit 4: the
// serverAuth purpose; bit 5: CRLs required; bit 6: no validity check; bit
// 7: a CRL octet follows). In the CRL octet, bit i set makes CRL i verify
// only with keys whose octets add up to an odd number, so that a set of CRLs
// has some signed by the issuer's key, some by another key of the CA (whose
// own path is then searched) and some by no key at hand; without it every
// CRL verifies. Then entries of a 24-bit big-endian length and DER, the
// first certificate the target, each entry that is no certificate tried as
// a CRL; one that is not DER but reads as BER (octets after it allowed)
// joins as the toolkit's store keeps a CRL it refused, a claim whose
// signature never verifies, and the store's own import takes every entry
// that is not a certificate (PEM text too) before its revocation check of
// the first certificate.
#include "qelFuzzSupport.h"

#include <cstdint>
#include <vector>

#include "qelPKICRLInternal.h"
#include "qelPKIPathInternal.h"

namespace {

constexpr std::uint8_t kServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

QELPKIContext *context() { return qelfuzz::sharedPKIContext(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    QELPKIContext *ctx = context();
    const std::uint8_t flags = data[0];
    std::size_t at = 1;
    const std::uint8_t crlKeys = (flags & 128) != 0 && size > 1 ? data[at++] : 0;
    std::vector<QELPKICertificate *> certificates;
    std::vector<ASN1_CertificateList *> crls;
    std::vector<bool> refused;
    QELPKIContext *store = nullptr;
    if (qelPKIContextNew(&store, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
        store = nullptr;
    for (; at + 3 <= size && certificates.size() + crls.size() < 16;) {
        const std::size_t n = (std::size_t{data[at]} << 16) | (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        if (n == 0 || n > size - at)
            break;
        QELPKICertificate *object = nullptr;
        ASN1_CertificateList *crl = nullptr;
        std::int32_t err = 0;
        if (qelPKICertificateDecode(&object, data + at, n, ctx) == 0) {
            certificates.push_back(object);
        } else if (qelPKICRLDecode(&crl, data + at, n, ctx) == 0) {
            crls.push_back(crl);
            refused.push_back(false);
        } else if (const std::uint64_t used = asn1Unpack_CertificateList(ctx->codec, &crl, data + at, n, &err);
                   used != 0 && used <= n && err == 0 && crl != nullptr) {
            // Octets after it too: the store keeps its claim.
            crls.push_back(crl);
            refused.push_back(true);
        } else if (crl != nullptr) {
            qelPKICRLFree(crl, ctx);
        }
        // The store's import reads every shape it keeps a claim of (BER,
        // octets after the CRL, PEM text).
        if (store != nullptr && object == nullptr)
            static_cast<void>(qelPKIImportCRL(data + at, n, store, 0));
        at += n;
    }
    if (!certificates.empty()) {
        const std::size_t trusted = flags & 7;
        std::vector<qel::pki::PathCandidate> pool;
        for (std::size_t i = 1; i < certificates.size(); ++i)
            pool.push_back({certificates[i], i <= trusted});
        qel::pki::PathOptions options;
        options.now = 1767225600; // 2026-01-01
        options.requireExplicitPolicy = (flags & 8) != 0;
        if ((flags & 16) != 0) {
            options.purpose = kServerAuth;
            options.purposeLength = sizeof kServerAuth;
        }
        options.requireCRL = (flags & 32) != 0;
        options.checkValidity = (flags & 64) == 0;
        options.crls = crls;
        qel::pki::PathHooks hooks;
        hooks.verifyCertificate = [](const QELPKICertificate &, const QELPKICertificate &) { return 0; };
        hooks.verifyCRL = [crlKeys, &refused](std::size_t index, const QELPKICertificate &signer) {
            if (refused[index])
                return static_cast<int32_t>(QELPKIError_ASN1Parse);
            if (index >= 8 || ((crlKeys >> index) & 1) == 0)
                return 0;
            const ASN1_BitString &key = signer.certificate->tbsCertificate.subjectPublicKeyInfo.subjectPublicKey;
            unsigned sum = 0;
            for (std::uint64_t i = 0; i < key.length; ++i)
                sum += key.data[i];
            return (sum & 1) != 0 ? 0 : static_cast<int32_t>(QELPKIError_InvalidSignature);
        };
        bool untrustedRoot = false;
        const int32_t status = qel::pki::buildPath(certificates[0], pool, options, hooks, ctx, &untrustedRoot);
        qelfuzz::check(status <= 0, "a path status is 0 or negative");
        if (store != nullptr)
            qelfuzz::check(qelPKICheckRevocation(store, certificates[0], 0) <= 0, "a status is 0 or negative");
    }
    if (store != nullptr)
        static_cast<void>(qelPKIContextFree(store));
    for (ASN1_CertificateList *crl : crls)
        qelPKICRLFree(crl, ctx);
    for (QELPKICertificate *c : certificates)
        qelPKICertificateFree(c, ctx);
    return 0;
}
