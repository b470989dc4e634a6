// Certification paths: issuers found by name and key identifier among a pool
// of certificates, every candidate tried depth first until one path to a
// trusted certificate validates, and the validation of that path (RFC 5280
// section 6.1: signatures, validity, revocation by CRL, name constraints,
// certificate policies, CA rules and critical extensions). Both the
// toolkit's chain verification and the key database's certificate-list
// check run through it; they differ only in how a signature is checked.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "asn1PKIX.h"
#include "qelPKIContextInternal.h"

namespace qel::pki {

// A certificate the search may use; a trusted one ends a path, self-signed
// or not.
struct PathCandidate {
    QELPKICertificate *object = nullptr;
    bool trusted = false;
};

// How a signature is checked: 0 when the signer's key verifies it, or a
// status that the path search passes back unchanged when no path succeeds
// (a toolkit QELPKIError_ code, or the caller's own).
struct PathHooks {
    std::function<int32_t(const QELPKICertificate &child, const QELPKICertificate &issuer)> verifyCertificate;
    std::function<int32_t(std::size_t crlIndex, const QELPKICertificate &issuer)> verifyCRL;
};

struct PathOptions {
    std::int64_t now = 0;
    bool checkValidity = true;
    // Each certificate below the anchor needs a usable CRL of its issuer.
    bool requireCRL = false;
    // A purpose the end certificate's extendedKeyUsage must allow (OID
    // content octets), or none.
    const std::uint8_t *purpose = nullptr;
    std::uint64_t purposeLength = 0;
    // The anchor's own signature is checked too (a store's self-issued
    // roots, which nothing else vouches for).
    bool anchorSignature = false;
    // The caller asks for a valid policy (initial-explicit-policy).
    bool requireExplicitPolicy = false;
    std::span<ASN1_CertificateList *const> crls;
};

// The most certificates in a path, anchor included, and the most issuer
// candidates the search examines before it gives up.
constexpr int kMaxPathLength = 32;
constexpr int kMaxPathSteps = 256;

// 0 when some path from target to a trusted candidate validates; otherwise
// the status of the first complete path that failed, or -4 when no path
// reaches a trusted certificate (loops and repeated certificates are never
// followed). -9 unknown critical extension, -40 a name outside the name
// constraints, -41/-46 the policy rules, -54 revocation status unknown,
// -55 the purpose not allowed, and the codes of qelPKICertificateVerifyChain.
// *untrustedRoot (when given) tells whether the search met a self-issued
// certificate that is not trusted.
QEL_MUST_CHECK int32_t buildPath(QELPKICertificate *target, std::span<const PathCandidate> pool,
                                 const PathOptions &options, const PathHooks &hooks, QELPKIContext *context,
                                 bool *untrustedRoot = nullptr);

// What a CRL, its signature already checked, says of a certificate at the
// time: 0 not listed, -14 listed, -54 when the CRL cannot tell (expired, not
// yet issued, delta or indirect, an unknown critical extension).
QEL_MUST_CHECK int32_t crlStatus(const ASN1_CertificateList &crl, const QELPKICertificate &cert, std::int64_t now,
                                 QELPKIContext *context);

// The context's verify callback over signed octets with the signer's key:
// 0, or -5 when it refuses them.
QEL_MUST_CHECK int32_t verifyWithKey(const std::uint8_t *signedData, std::uint64_t signedLength,
                                     const ASN1_AlgorithmIdentifier &algorithm, const ASN1_BitString &signature,
                                     const QELPKICertificate &signer, QELPKIContext *context);

// Whether candidate may have issued child: the names chain and, when both
// carry key identifiers, the child's authorityKeyIdentifier names the
// candidate's subjectKeyIdentifier.
bool mayHaveIssued(const QELPKICertificate &candidate, const QELPKICertificate &child, QELPKIContext *context);

} // namespace qel::pki
