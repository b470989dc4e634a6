// What the key database asks of the certificate toolkit above it: the
// certificates and revocation lists that key packets carry are read, and the
// signatures over them checked, by the toolkit. The key layer names these
// calls here as a table; the toolkit fills it when the SDK starts
// (qelSDKInit). Until then every entry answers QELError_FeatureNotAvailable,
// as a build without the toolkit would.
#pragma once

#include "qelErrors.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct QELContext;
struct QELHashDescriptor;
struct QELKeyObject;
struct QELPublicKeyObject;

// The times a key packet's CRL carries (seconds since 1970; nextUpdate 0 when
// the CRL has none).
struct QELX509CRLTimes {
    std::uint32_t thisUpdate;
    std::uint32_t nextUpdate;
};

// The issuer and subject names (DER) of a certificate and whether it names a
// CRL distribution point; the spans point into the certificate.
struct QELX509CertNames {
    const std::uint8_t *issuer;
    std::size_t issuerLength;
    const std::uint8_t *subject;
    std::size_t subjectLength;
    std::uint8_t hasDistPoint;
};

// What a CRL's octets alone tell the key database's revocation checks, read
// once (crlFacts below).
struct QELX509CRLFacts {
    // thisUpdate was read; a CRL without it is of no group.
    bool dated = false;
    std::int64_t thisUpdate = 0;
    bool hasNextUpdate = false;
    std::int64_t nextUpdate = 0;
    // Whether it could decide at its own thisUpdate, as the chain checks
    // judge it: usable (no unknown critical extension, certificateIssuer
    // entries only in an indirect CRL); a delta so judged read as a
    // complete CRL, which then stands for the older deltas of its scope
    // (its scope never that of a complete CRL). At a later time it still
    // may unless it has passed its nextUpdate.
    bool mayDecideWhenIssued = false;
    // May list other issuers' certificates.
    bool indirect = false;
    std::uint32_t entries = 0;
    // Its scope (issuingDistributionPoint and delta-ness) as octets: two
    // CRLs of one issuer are of one scope exactly when these are equal.
    std::string scope;
    // A hash of scope, for finding the CRLs of one scope.
    std::uint64_t scopeHash = 0;
    // The DER of its issuer's name, and that name's key: names that match
    // as the chain checks compare names have equal keys.
    std::vector<std::uint8_t> issuer;
    std::uint64_t issuerKey = 0;
    // The keys (serialKey) of its entries' serial numbers, sorted: only a
    // certificate whose key is among them can be listed.
    std::vector<std::uint64_t> serials;
    // The keyIdentifier of its authorityKeyIdentifier (empty: none).
    std::vector<std::uint8_t> authority;
};

// What a certificate's octets tell the key database's revocation checks:
// the key of its serial number (as crlFacts keys a CRL's entries) and the
// keys of its issuer's and subject's names (as a CRL's issuer is keyed);
// and its key identifiers (empty where it carries none), by which a
// certificate names the key that issued it, as the chain checks read them.
struct QELX509CertKeys {
    std::uint64_t serial = 0;
    std::uint64_t issuer = 0;
    std::uint64_t subject = 0;
    std::vector<std::uint8_t> subjectKeyID;
    std::vector<std::uint8_t> authority;
};

// What key identifiers say of whether a key whose certificate carries
// subjectKeyID made a certificate or CRL that names authority: 1 it names
// that key, 0 another, -1 either is absent (then only the signature
// tells). The chain checks' rule: a key named as another never issued it.
inline int qelX509KeyIDsMatch(const std::vector<std::uint8_t> &authority, const std::vector<std::uint8_t> &subjectKeyID)
{
    if (authority.empty() || subjectKeyID.empty())
        return -1;
    return authority == subjectKeyID ? 1 : 0;
}

// A signed X.509 object's signature read once, for checking with any
// number of keys: what reading found before any key is asked (status: it
// does not decode, the algorithm outside its signed part is not the one
// inside it, or that algorithm is not known), the kind of key its algorithm
// names (an RFC 4880 id), and its signed part hashed as the algorithm says
// with its signature value (digestStatus: why not, such as a digest not
// known, answered only to a key of the kind named).
struct QELX509SignedPart {
    QELStatus status = QELError_NoErr;
    std::int32_t keyAlgorithm = 0;
    QELStatus digestStatus = QELError_NoErr;
    const QELHashDescriptor *descriptor = nullptr;
    std::vector<std::uint8_t> digest, signature;
};

// What one run of certificate checks keeps so that trying the keys of a
// CA's name on its certificates costs a verification per certificate and
// distinct public key, not a decoding of both per pair: anyone can bring
// a name thousands of keys, many of them one key pair, and thousands of
// certificates that name no key.
//  - The public operations of each key, made once from the key's material
//    and shared by every key of the same algorithm and material (keys of
//    one key pair made at different times verify alike); beyond kLimit
//    kinds the kept ones go and are made again as asked.
//  - The certificate last asked about, decoded and its signed part hashed
//    once (the toolkit fills it), with the verdict of each kind of key on
//    its signature and whether it makes its key, user ID and signature.
// One thread's, for one run; nothing of it outlives the run.
class QELX509CheckReuse {
public:
    QELX509CheckReuse() = default;
    ~QELX509CheckReuse();
    QELX509CheckReuse(const QELX509CheckReuse &) = delete;
    QELX509CheckReuse &operator=(const QELX509CheckReuse &) = delete;

    // The key's operations for signing (those qelKeyObjPublicOps makes),
    // and in *outKind a number the same for every key whose operations are
    // made from the same material, never given to another; null with
    // *outStatus set as qelKeyObjPublicOps leaves the database's error
    // (QELError_OutOfMemory when memory ran out). Kept by this object: valid
    // until its next call.
    QELPublicKeyObject *opsFor(QELKeyObject *key, std::uint64_t *outKind, QELStatus *outStatus);
    static constexpr std::size_t kLimit = 4096;

    // The certificate last asked about (filled by the toolkit): sig and der
    // name it; part is its signature as read (see QELX509SignedPart).
    struct Certificate {
        const QELKeyObject *sig = nullptr;
        const std::uint8_t *der = nullptr;
        std::size_t length = 0;
        QELX509SignedPart part;
        // Each kind's answer on its signature (the status one check of it
        // with a key of that kind gives; kinds differ in algorithm too, so
        // the answer includes whether its label names the key's kind).
        std::vector<std::pair<std::uint64_t, QELStatus>> verdicts;
        // Whether it makes its key, user ID and signature, once told.
        bool madeKnown = false, made = false;
    };
    Certificate certificate;

private:
    struct Kind {
        QELPublicKeyObject *ops = nullptr;
        std::uint64_t number = 0;
    };
    std::unordered_map<std::string, Kind> kinds_;
    std::uint64_t next_ = 0;
    void clear();
};

// The answer of an entry the toolkit has not filled.
template <typename... Args> QELStatus qelX509ServiceAbsent(Args...)
{
    return QELError_FeatureNotAvailable;
}

// Items of a certificate that are written into a buffer are only measured
// when the buffer is null; *inOutLength gives the room and receives the
// length.
struct QELX509Services {
    QELStatus (*decodeCRLTimes)(QELContext *context, const std::uint8_t *der, std::size_t length,
                                QELX509CRLTimes *outTimes) = qelX509ServiceAbsent;
    QELStatus (*decodeCertNames)(QELContext *context, const std::uint8_t *der, std::size_t length,
                                 QELX509CertNames *outNames) = qelX509ServiceAbsent;
    // The DER IssuerAndSerialNumber.
    QELStatus (*getIssuerAndSerial)(const std::uint8_t *der, std::size_t length, std::uint8_t *buffer,
                                    std::size_t *inOutLength) = qelX509ServiceAbsent;
    // The issuer or subject name as DER, or as text.
    QELStatus (*getNameDER)(const std::uint8_t *der, std::size_t length, bool issuer, std::uint8_t *buffer,
                            std::size_t *inOutLength) = qelX509ServiceAbsent;
    QELStatus (*getNameText)(const std::uint8_t *der, std::size_t length, bool issuer, std::uint8_t *buffer,
                             std::size_t *inOutLength) = qelX509ServiceAbsent;
    // A subjectAltName entry (selector 0 dNSName, 1 iPAddress; length 0 when
    // there is none).
    QELStatus (*getSubjectAltName)(const std::uint8_t *der, std::size_t length, int selector,
                                   std::uint8_t *buffer, std::size_t *inOutLength) = qelX509ServiceAbsent;
    // A key's DER SubjectPublicKeyInfo.
    QELStatus (*keyToSubjectPublicKeyInfo)(QELContext *context, QELKeyObject *key, std::uint8_t *buffer,
                                           std::size_t *inOutLength) = qelX509ServiceAbsent;
    // The check of a signature that carries an X.509 certificate: the
    // signer's key must have signed the certificate, and the certificate must
    // regenerate the signed key, the user ID and the signature packet octet
    // for octet. 0 with *outValid set when checked; a failure status when it
    // could not be checked (the signature's state then stays as it was).
    QELStatus (*checkKeySignature)(QELKeyObject *sig, QELKeyObject *signer, bool *outValid) =
        qelX509ServiceAbsent;
    // The same check within one run of checks, what it reads again kept in
    // reuse (see QELX509CheckReuse): the same answers.
    QELStatus (*checkKeySignatureReusing)(QELKeyObject *sig, QELKeyObject *signer, QELX509CheckReuse *reuse,
                                          bool *outValid) = qelX509ServiceAbsent;
    // Whether the certificate a signature carries makes the key it stands
    // on (the same public numbers), the user ID it is on and the signature
    // packet octet for octet, as an import of that certificate makes them:
    // 0 with *outMade set; a failure status when it could not be told.
    QELStatus (*certificateMakesItsKey)(QELKeyObject *sig, bool *outMade) = qelX509ServiceAbsent;
    // A signed X.509 object (a CRL) checked with a key's verification
    // operations: 0, QELError_BadCertificateSignature, or why it could not be
    // checked (the key's unusability or the database's stored error).
    QELStatus (*verifyWithKey)(QELKeyObject *key, const std::uint8_t *der, std::size_t length) =
        qelX509ServiceAbsent;
    // Which of the certificates a CRL marks revoked (its scope covers it and
    // an entry lists it under the certificate's issuer; also a delta CRL's
    // entries, and a complete CRL of the issuer's own name as its point for
    // a certificate without distribution points): outListed[i] for
    // certs[i], 0 for one that does not decode. The CRL is read once for
    // them all.
    QELStatus (*crlListsCertificates)(QELContext *context, const std::uint8_t *crl, std::size_t crlLength,
                                      std::span<const std::span<const std::uint8_t>> certs,
                                      std::uint8_t *outListed) = qelX509ServiceAbsent;
    // A CRL's facts, its octets decoded once: QELError_BadDER (or another
    // failure but running out of memory) for one that cannot be read. In
    // the same read, which of the certificates it marks, as
    // crlListsCertificates answers (outListed[i] for certs[i], whose
    // serial number's key is serials[i]).
    QELStatus (*crlFacts)(QELContext *context, const std::uint8_t *der, std::size_t length,
                          std::span<const std::span<const std::uint8_t>> certs,
                          std::span<const std::uint64_t> serials, std::uint8_t *outListed,
                          QELX509CRLFacts *outFacts) = qelX509ServiceAbsent;
    // A certificate's keys (QELX509CertKeys).
    QELStatus (*certKeys)(QELContext *context, const std::uint8_t *der, std::size_t length,
                          QELX509CertKeys *outKeys) = qelX509ServiceAbsent;
    // Whether two issuer names (DER) are one name as the chain checks
    // compare names: *outSame 1 or 0.
    QELStatus (*sameName)(QELContext *context, const std::uint8_t *a, std::size_t aLength, const std::uint8_t *b,
                          std::size_t bLength, std::uint8_t *outSame) = qelX509ServiceAbsent;
    // The full name of a certificate's first CRL distribution point (DER).
    QELStatus (*getCRLDistributionPoint)(QELContext *context, const std::uint8_t *der, std::size_t length,
                                         std::uint8_t *buffer, std::size_t *inOutLength) = qelX509ServiceAbsent;
};

// The toolkit installs its table (kept for the life of the process) at
// start-up; installing null puts the stand-ins back.
void qelX509ServicesInstall(const QELX509Services *services);
const QELX509Services &qelX509Services();
