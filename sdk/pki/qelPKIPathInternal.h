// Certification paths: issuers found by name and key identifier among a pool
// of certificates, every candidate tried depth first until one path to a
// trusted certificate validates, and the validation of that path (RFC 5280
// section 6.1: signatures, validity, revocation by CRL, name constraints,
// certificate policies, CA rules and critical extensions). Both the
// toolkit's chain verification and the key database's certificate-list
// check run through it; they differ only in how a signature is checked.
// The search is defined in qelPKIPath.cpp, the revocation rules it applies
// (which CRLs claim a certificate and what they say of it, also asked by
// the key database) in qelPKIRevocation.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "asn1PKIX.h"
#include "qelPKIContextInternal.h"

namespace qel::pki {

// A CRL's entries read once: what their extensions allow, and each by its
// serial number (sorted, so that a certificate is looked up rather than
// scanned for, where the caller keeps them for many certificates).
class CRLEntries {
public:
    CRLEntries(const ASN1_CertificateList &crl, bool sorted, QELPKIContext *context);
    // A certificateIssuer entry extension, which only an indirect CRL may
    // carry; one that does not decode; an unknown critical one.
    bool issuerEntries() const { return issuerEntries_; }
    bool undecodable() const { return undecodable_; }
    bool unknownCritical() const { return unknownCritical_; }
    // 1 when an entry lists the serial number under the issuer (named by
    // the certificateIssuer in force, or without one the CRL's own issuer
    // when direct), else 0.
    int lists(const ASN1_OctetString &serial, const ASN1_Name &issuer, bool direct, QELPKIContext *context) const;

private:
    struct Entry {
        const std::uint8_t *serial;
        std::uint64_t length;
        std::int64_t index;
        std::int64_t issuerAt; // the entry whose certificateIssuer is in force, or -1
    };
    const ASN1_RevokedCertificates *list_;
    bool sorted_;
    bool issuerEntries_ = false, undecodable_ = false, unknownCritical_ = false;
    std::vector<Entry> entries_;
};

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
    // Beside crls, their entries as the caller keeps them (null, or none
    // at all: read when needed).
    std::span<const CRLEntries *const> crlEntries;
};

// The most certificates in a path, anchor included, and the most issuer
// candidates the search examines before it gives up (the search for a CRL
// signer's own path has as many again).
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

// 0 when cert has a path of its own to anchor among the pool, anchor its
// only trusted certificate, as the search checks the path of a CRL's
// signer (RFC 5280 section 6.3.3 (f)): the caller's purpose and policy
// are not asked, and a CRL of another key of a CA is not followed further.
// Otherwise the status of the search that failed. With asSigner false, the
// path is checked as the chain check checks the path above a certificate:
// a CRL of another key of a CA counts, its signer's own path checked as a
// signer's.
QEL_MUST_CHECK int32_t pathTo(QELPKICertificate *cert, const QELPKICertificate &anchor,
                              std::span<const PathCandidate> pool, const PathOptions &options,
                              const PathHooks &hooks, QELPKIContext *context, bool asSigner = true);

// Whether a CRL claims to cover a certificate: kClaimByName under the name
// of the certificate's issuer (in any form the name comparison allows),
// kClaimOther by its authorityKeyIdentifier naming the issuer's key (the
// given issuer's, or without one the key the certificate names), or
// as an indirect CRL with a certificateIssuer entry that names the issuer.
// A CRL whose scope leaves out certificates of its kind (only user, CA or
// attribute certificates) claims it all the same: what it says of it is
// that it cannot tell. `named` holds the certificates at hand under the
// CRL issuer's name: where there are some and none carries the key its
// authorityKeyIdentifier names, that identifier names no key of its own
// issuer (a CRL of that issuer signed by none it names, which its issuer's
// certificates already judge), and claims nothing under another name by it.
constexpr int kNoClaim = 0, kClaimByName = 1, kClaimOther = 2;
int crlClaim(const ASN1_CertificateList &crl, const QELPKICertificate &cert, const QELPKICertificate *issuer,
             QELPKIContext *context, std::span<const QELPKICertificate *const> named = {});

// A CRL that claims to cover a certificate, and the certificate whose key
// signed it and may speak for the certificate's CA (null when there is
// none: a signature that fails, an algorithm not verified, a key without a
// certificate that validates).
// timeless: without a signer, whether its thisUpdate cannot be believed
// either (its signature fails, or no key of its issuer was found), so that
// it never outranks a usable CRL.
// entries: its entries as a caller keeps them, or null (read when needed).
struct CRLWitness {
    const ASN1_CertificateList *crl = nullptr;
    const QELPKICertificate *signer = nullptr;
    bool timeless = true;
    const CRLEntries *entries = nullptr;
};

// The status the claiming CRLs give a certificate: the newest CRL of each
// signer's key and scope decides, revoked outranks unknown, which outranks
// good. 0 good; -14 a usable CRL lists it; -54 a CRL without a usable
// signer, or one that cannot tell (expired, not yet issued, delta,
// indirect without listing it, limited to distribution points or reasons,
// an unknown critical extension, a signer without cRLSign), or when only
// CRLs whose scope leaves it out claim it; -20 with
// freshRequired when a deciding CRL has no nextUpdate in the future; -15
// when no CRL claims it.
QEL_MUST_CHECK int32_t revocationStatus(std::span<const CRLWitness> witnesses, const QELPKICertificate &cert,
                                        std::int64_t now, bool freshRequired, QELPKIContext *context);

// Whether a CRL revokes a certificate by the rules revocationStatus
// applies, whenever the CRL was current: its scope covers the certificate
// and an entry lists it under the certificate's issuer. What the key
// database marks.
bool crlRevokes(const ASN1_CertificateList &crl, const QELPKICertificate &cert, QELPKIContext *context);

// Whether a CRL could decide at now for the certificates its scope covers,
// by the rules revocationStatus applies: issued, not past its nextUpdate,
// not a delta, and usable (no unknown critical CRL or entry extension,
// certificateIssuer entries only in an indirect CRL). Only such a CRL may
// replace an older one of its issuer and scope.
bool crlMayDecide(const ASN1_CertificateList &crl, std::int64_t now, QELPKIContext *context);

// What the key database marks, which knows no "unknown" and so errs
// towards revoked: what crlRevokes finds, and also the entries of a delta
// CRL (except those it takes off its base).
bool crlMarks(const ASN1_CertificateList &crl, const QELPKICertificate &cert, QELPKIContext *context);

// Whether the key database counts a CRL at now as the newest of its
// issuer, key and scope, which replaces the older ones there: one that
// crlMayDecide allows; and a delta CRL read as crlMarks reads it (each
// delta lists every change since its base, so the newest usable one of a
// scope stands for the deltas before it).
bool crlMayReplace(const ASN1_CertificateList &crl, std::int64_t now, QELPKIContext *context);

// Whether two CRLs, each with the certificate whose key signed it, are of
// one issuer name, one key and one scope, so that the newer decides.
bool sameCRLGroup(const ASN1_CertificateList &a, const QELPKICertificate &aSigner, const ASN1_CertificateList &b,
                  const QELPKICertificate &bSigner, QELPKIContext *context);

// The scope of a CRL as octets: two CRLs of one issuer name are of one
// scope exactly when their keys are equal.
std::string crlScopeKey(const ASN1_CertificateList &crl);

// Whether two CRLs are of one issuer name and one scope (the same
// issuingDistributionPoint, or none, and both delta or both not).
bool sameIssuerAndScope(const ASN1_CertificateList &a, const ASN1_CertificateList &b, QELPKIContext *context);

// The context's verify callback over signed octets with the signer's key:
// 0, -56 when the callback has no such algorithm, or -5 when it refuses
// them.
QEL_MUST_CHECK int32_t verifyWithKey(const std::uint8_t *signedData, std::uint64_t signedLength,
                                     const ASN1_AlgorithmIdentifier &algorithm, const ASN1_BitString &signature,
                                     const QELPKICertificate &signer, QELPKIContext *context);

// Whether candidate may have issued child: the names chain and, when both
// carry key identifiers, the child's authorityKeyIdentifier names the
// candidate's subjectKeyIdentifier.
bool mayHaveIssued(const QELPKICertificate &candidate, const QELPKICertificate &child, QELPKIContext *context);

// What key identifiers say of whether candidate's key issued child: 1 the
// child's authorityKeyIdentifier names it, 0 it names another key, -1 when
// either certificate lacks its identifier.
int keyIdentifiersMatch(const QELPKICertificate &candidate, const QELPKICertificate &child, QELPKIContext *context);

// The same of whether signer's key signed a CRL. A CRL whose
// authorityKeyIdentifier names another key than the one whose signature it
// carries is signed by no key it names: a relying party finds its key by
// that identifier (RFC 5280 section 5.2.1), and OpenSSL checks it with the
// key the identifier names and so refuses it. Every door then takes it as
// a CRL whose signature fails.
int crlKeyIdentifiersMatch(const QELPKICertificate &signer, const ASN1_CertificateList &crl, QELPKIContext *context);

// An order of certificates by their signed octets (what was signed, then
// the signature): 0 only for the same certificate. Where several
// certificates may serve, they are tried in this order, so that no answer
// follows the order they were given in.
int certificateOrder(const QELPKICertificate &a, const QELPKICertificate &b);

// Whether a certificate's keyUsage lets its key sign CRLs (or it has none).
bool maySignCRLs(const QELPKICertificate &c, QELPKIContext *context);

// Whether two certificates carry one key (their subjectPublicKey bits).
bool sameKey(const QELPKICertificate &a, const QELPKICertificate &b);

// A certificate's subjectKeyIdentifier, and the keyIdentifier of an
// authorityKeyIdentifier among extensions (a certificate's or a CRL's):
// false, out untouched, where there is none that decodes.
bool subjectKeyIdOf(const QELPKICertificate &c, QELPKIContext *context, std::vector<std::uint8_t> &out);
bool authorityKeyIdOf(const ASN1_Extensions *list, QELPKIContext *context, std::vector<std::uint8_t> &out);

} // namespace qel::pki
