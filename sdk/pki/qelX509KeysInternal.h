// The X.509 key code moves certificates, revocation lists and PKCS #8 keys
// in and out of the key database over the key-side ASN.1 module. This header
// gives what its modules share: the codec over an SDK memory manager, DER
// walkers, algorithm identifiers and times, decode entries and names; the
// modules are qelX509KeyPackets (certificates to key packets and the
// imports), qelX509KeyServices (what the key database asks of certificates),
// qelX509Export and qelX509CertList. Every operation that runs the codec
// makes its codec context on its own stack over one memory manager, so no
// allocator record is ever shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "asn1Key.h"
#include "qelHelpers.h"
#include "qelErrors.h"
#include "qelMemory.h"
#include "qelKeyIOExportInternal.h"
#include "qelKeyIOImportInternal.h"
#include "qelX509ServicesInternal.h"

struct QELHashDescriptor;
struct QELPublicKeyObject;
struct QELSecretKeyObject;
struct QELKeyDB;
struct QELKeyObject;

// ---- the codec over an SDK memory manager, for one call ----------------------
void *qelX509AsnAlloc(ASN1Allocator *self, std::uint64_t size);
std::int32_t qelX509AsnRealloc(ASN1Allocator *self, void **block, std::uint64_t newSize);
std::int32_t qelX509AsnFree(ASN1Allocator *self, void *block);

// The codec context of one call (or of one toolkit context): it lives where
// it is declared and points at its own allocator, so it is neither copied nor
// moved.
class QELX509Codec {
public:
    explicit QELX509Codec(QELMemoryMgr *mgr)
        : allocator_{mgr, qelX509AsnAlloc, qelX509AsnRealloc, qelX509AsnFree}, context_{0, &allocator_}
    {
    }
    QELX509Codec(const QELX509Codec &) = delete;
    QELX509Codec &operator=(const QELX509Codec &) = delete;
    ASN1Context *get() { return &context_; }

private:
    ASN1Allocator allocator_;
    ASN1Context context_;
};

// The SDK-bound allocator for the toolkit's SDK-facing operations: filled per
// call or per toolkit context over the caller's memory manager (never one
// process-wide record that concurrent callers would overwrite).
void qelPKISDKAllocatorInit(ASN1Allocator *allocator, QELMemoryMgr *mgr);
void *qelPKISDKAlloc(ASN1Allocator *self, std::uint64_t size);
std::int32_t qelPKISDKRealloc(ASN1Allocator *self, void **block, std::uint64_t newSize);
std::int32_t qelPKISDKFree(ASN1Allocator *self, void *block);

// A codec status as an SDK status: 0, QELError_OutOfMemory, or
// QELError_CodecFailed for every other failure.
QELStatus qelX509MapCodecStatus(std::int32_t codecStatus);

// ---- raw DER walkers (no codec, no allocation) --------------------------------
// Each reads only within [cursor, end): a length field or a content length
// that runs past end fails (tag -1), and no length wraps.
// Reads one header; the low five bits of the identifier octet, or -1.
int qelX509ReadTagLength(const std::uint8_t **cursor, const std::uint8_t *end, std::uint64_t *outLength);
QELStatus qelX509SplitSigned(const std::uint8_t *der, std::size_t length, const std::uint8_t **tbs,
                             std::size_t *tbsLength, const std::uint8_t **algorithm, std::size_t *algorithmLength,
                             const std::uint8_t **signature, std::size_t *signatureLength);
QELStatus qelX509BitStringContents(const std::uint8_t *der, std::size_t length, const std::uint8_t **bits,
                                   std::size_t *bitsLength);
// serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo.
struct QELX509TBSParts {
    const std::uint8_t *part[6];
    std::size_t length[6];
};
QELStatus qelX509SplitTBSCertificate(const std::uint8_t *der, std::size_t length, QELX509TBSParts *out);
// The size of the SEQUENCE at the start of der; available for an indefinite
// length; 0 when it is no SEQUENCE or its length runs past available.
std::size_t qelX509DERSequenceLength(const std::uint8_t *der, std::size_t available);
bool qelX509FindEncodedElement(const std::uint8_t *element, std::size_t elementLength, const std::uint8_t *data,
                               std::size_t dataLength);

// ---- algorithms and times ----------------------------------------------------------
// The RFC 4880 ids of a signature or key algorithm's OID; BadDER for a null
// one, UnsupportedAlgorithm for one not in the table.
QELStatus qelX509SigAlgorithmToIds(const ASN1_ObjectIdentifier *oid, std::int32_t *outPublicKeyAlgorithm,
                                   std::int32_t *outHashAlgorithm);
// The signature algorithm's content octets for a key algorithm (RFC 4880
// ids: 1 to 3 RSA, 17 DSA) and a hash id; the first row that matches.
QELStatus qelX509SigAlgorithmFor(std::int32_t publicKeyAlgorithm, std::int32_t hashAlgorithm,
                                 const std::uint8_t **outOID, std::size_t *outLength);
QELStatus qelX509TimeTextToSeconds(const std::uint8_t *text, std::size_t length, bool generalized,
                                   std::uint32_t *outSeconds);
// Any time from 1950 on, in 64 bits.
QELStatus qelX509TimeTextToSeconds64(const std::uint8_t *text, std::size_t length, bool generalized,
                                     std::int64_t *outSeconds);
// The time text of seconds since 1970: UTCTime (13 characters) up to 2049,
// GeneralizedTime (15) from 2050 to 9999; out needs 16 octets. 0 for a
// time outside 1950 to 9999.
int qelX509FormatTime(std::int64_t seconds, char *out);
// Leaves *outSeconds as it was on any failure.
void qelX509TimeToSeconds(const ASN1Key_Time *time, std::uint32_t *outSeconds);

// ---- decode and free entries ----------------------------------------------------------
QELStatus qelX509DecodeCertificate(QELContext *context, const std::uint8_t *der, std::size_t length,
                                   ASN1Key_Certificate **outCertificate);
QELStatus qelX509FreeCertificate(QELContext *context, ASN1Key_Certificate *certificate);
QELStatus qelX509DecodeCRL(QELContext *context, const std::uint8_t *der, std::size_t length,
                           ASN1Key_CertificateList **outCRL);
QELStatus qelX509FreeCRL(QELContext *context, ASN1Key_CertificateList *crl);
QELStatus qelX509DecodeTBS(QELContext *context, const std::uint8_t *der, std::size_t length,
                           ASN1Key_RawTBSCertificate **outRawTBS);
QELStatus qelX509FreeTBS(QELContext *context, ASN1Key_RawTBSCertificate *rawTBS);

// ---- signatures -----------------------------------------------------------------------
// Whether the signature field inside the signed part of a certificate or
// CRL (its TBS as encoded) is the algorithm given, octet for octet: the
// OID's content octets and the parameters as one encoded element (none:
// null and 0). RFC 5280 4.1.1.2 and 5.1.1.2 ask the label outside the
// signed part to be this one.
bool qelX509TBSSignatureIs(const std::uint8_t *tbs, std::size_t tbsLength, const std::uint8_t *oid,
                            std::size_t oidLength, const std::uint8_t *parameters, std::size_t parametersLength);
// Whether a signature algorithm's key algorithm (RFC 4880 id, from
// qelX509SigAlgorithmToIds) is the key's: the RSA ids count as one.
bool qelX509SigAlgorithmFitsKey(std::int32_t signatureKeyAlgorithm, std::uint8_t keyAlgorithm);
// Checks the signature of a signed X.509 object (certificate or CRL) with a
// public-key operation object: 0, QELError_BadCertificateSignature (also
// for a signature algorithm that differs from the one inside the signed
// part, or that names another kind of key), QELError_UnsupportedAlgorithm
// or QELError_UnknownHashAlgorithm.
QELStatus qelX509VerifySignature(QELContext *context, QELPublicKeyObject *ops, const std::uint8_t *der,
                                 std::size_t length);
// The same in two halves, for an object checked with many keys: its
// signature read once into `out` (QELError_OutOfMemory, or 0 with what
// reading found kept in it), then one key's answer on it, the one
// qelX509VerifySignature gives for that key. The second half answers both
// algorithm checks for every key: the outer label's agreement with the
// inner one as the first half found it, and its fit to this key's kind.
QELStatus qelX509SignedDigest(QELContext *context, const std::uint8_t *der, std::size_t length,
                              QELX509SignedPart &out);
QELStatus qelX509VerifyDigest(QELPublicKeyObject *ops, const QELX509SignedPart &part);
// The name text of a decoded Name (the key database's form); null buffer:
// only the size.
QELStatus qelX509NameText(ASN1Context *codec, ASN1Key_Name *name, std::uint8_t *buffer, std::size_t *inOutSize);

namespace qel::x509 {

// A record of one codec context, freed with it.
template <typename T, void (*Free)(ASN1Context *, T *)>
class Record {
public:
    explicit Record(ASN1Context *codec) : codec_(codec) {}
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    ~Record() { reset(); }
    void reset()
    {
        if (p_ != nullptr)
            Free(codec_, p_);
        p_ = nullptr;
    }
    T **out() { return &p_; }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    ASN1Context *codec_;
    T *p_ = nullptr;
};

// The DER of one record, by the codec's two passes. Throws std::bad_alloc.
template <typename T>
QELStatus encodeRecord(ASN1Context *codec, std::uint64_t (*sizeFn)(ASN1Context *, T *, std::int32_t),
                       std::uint64_t (*packFn)(ASN1Context *, std::uint8_t *, std::uint64_t, T *, std::int32_t *),
                       T *record, std::vector<std::uint8_t> &out)
{
    const std::uint64_t size = sizeFn(codec, record, 1);
    if (size == 0)
        return QELError_CodecFailed;
    out.resize(static_cast<std::size_t>(size));
    std::int32_t err = 0;
    if (packFn(codec, out.data(), size, record, &err) != size || err != 0)
        return qelX509MapCodecStatus(err != 0 ? err : -1);
    return QELError_NoErr;
}


// ---- what the X.509 key modules share ---------------------------------------------------------
using u8 = std::uint8_t;

inline constexpr std::int32_t kCodecOutOfMemory = -17;

// Identifiers (content octets) that more than one module compares or writes.
inline constexpr u8 kRSAEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
inline constexpr u8 kIdDSA[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
inline constexpr u8 kElGamal[] = {0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01};
inline constexpr u8 kEmailAddress[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};

template <std::size_t N>
bool oidIs(const ASN1_ObjectIdentifier &oid, const u8 (&constant)[N])
{
    return oid.length == N && oid.data != nullptr && std::memcmp(oid.data, constant, N) == 0;
}

using CertRecord = Record<ASN1Key_Certificate, asn1KeyFree_Certificate>;
using CRLRecord = Record<ASN1Key_CertificateList, asn1KeyFree_CertificateList>;
using SignedRecord = Record<ASN1Key_Signed, asn1KeyFree_Signed>;
using GeneralNamesRecord = Record<ASN1Key_GeneralNames, asn1KeyFree_GeneralNames>;
using DirectoryStringRecord = Record<ASN1Key_DirectoryString, asn1KeyFree_DirectoryString>;
using DistPointsRecord = Record<ASN1Key_CRLDistributionPoints, asn1KeyFree_CRLDistributionPoints>;

// Decodes one T from the start of the input (octets after it are left
// alone); a record that fails is released. Returns the SDK status.
template <typename T>
QELStatus unpack(ASN1Context *codec, std::uint64_t (*fn)(ASN1Context *, T **, const u8 *, std::uint64_t, std::int32_t *),
                 void (*freeFn)(ASN1Context *, T *), T **out, const u8 *in, std::size_t length)
{
    *out = nullptr;
    std::int32_t err = 0;
    std::uint64_t used = fn(codec, out, in, length, &err);
    if (err == 0 && (used == 0 || *out == nullptr))
        err = -1;
    if (err != 0 && *out != nullptr) {
        freeFn(codec, *out);
        *out = nullptr;
    }
    return qelX509MapCodecStatus(err);
}

// Certificates and revocation lists are DER (RFC 5280): they pass the DER
// profile before the generic reader, which would take BER, sees them. A
// certificate is decoded by decodeCertificate alone, the whole input as
// one record of the codec.
[[nodiscard]] QELStatus decodeCertificate(ASN1Context *codec, const u8 *der, std::size_t length,
                                          ASN1Key_Certificate **out);
QELStatus unpack(ASN1Context *codec, decltype(&asn1KeyUnpack_Certificate) fn, decltype(&asn1KeyFree_Certificate) freeFn,
                 ASN1Key_Certificate **out, const u8 *in, std::size_t length) = delete;
QELStatus unpack(ASN1Context *codec, decltype(&asn1KeyUnpack_CertificateList) fn,
                 decltype(&asn1KeyFree_CertificateList) freeFn, ASN1Key_CertificateList **out, const u8 *in,
                 std::size_t length);

// A certificate decoded on a codec of its own call, over one memory manager:
// the codec and the record go together.
class DecodedCertificate {
public:
    explicit DecodedCertificate(QELMemoryMgr *mgr) : codec_(mgr), cert_(codec_.get()) {}
    [[nodiscard]] QELStatus decode(const u8 *der, std::size_t length)
    {
        cert_.reset();
        return decodeCertificate(codec_.get(), der, length, cert_.out());
    }
    ASN1Context *codec() { return codec_.get(); }
    ASN1Key_Certificate *get() const { return cert_.get(); }
    ASN1Key_Certificate *operator->() const { return cert_.get(); }

private:
    QELX509Codec codec_;
    CertRecord cert_;
};

// The public numbers of a SubjectPublicKeyInfo, in the order of a key
// packet's MPIs (RSA n, e; DSA p, q, g, y; ElGamal p, g, y), each an
// INTEGER's content octets. Each part is read as the key database reads a
// certificate's key: octets after a value are left alone. The records the
// numbers point into live as long as this object, on its codec. Shared by
// every place that takes a key from a certificate: key packets, and the
// issuer's key of a chain check.
class SPKINumbers {
public:
    explicit SPKINumbers(ASN1Context *codec) : rsa_(codec), dss_(codec), elgamal_(codec), y_(codec) {}
    // The algorithm by RFC 4880 id (1, 17 or 16) and its numbers;
    // QELError_BadDER for a DSA or ElGamal key without parameters, else the
    // status of the part that does not decode.
    template <typename SPKI>
    [[nodiscard]] QELStatus read(ASN1Context *codec, const SPKI &spki)
    {
        return read(codec, spki.algorithm.algorithm, spki.algorithm.parameters, spki.subjectPublicKey);
    }
    std::int32_t algorithm() const { return algorithm_; }
    std::span<const std::span<const u8>> numbers() const { return {numbers_, count_}; }

private:
    QELStatus read(ASN1Context *codec, const ASN1_ObjectIdentifier &oid, const ASN1_Any *parameters,
                   const ASN1_BitString &key);
    Record<ASN1Key_RSAPublicKey, asn1KeyFree_RSAPublicKey> rsa_;
    Record<ASN1Key_DssParms, asn1KeyFree_DssParms> dss_;
    Record<ASN1Key_ElGamalParameters, asn1KeyFree_ElGamalParameters> elgamal_;
    Record<ASN1_Integer, asn1Free_OctetString> y_;
    std::int32_t algorithm_ = 0;
    std::span<const u8> numbers_[4];
    std::size_t count_ = 0;
};

ASN1Key_RDNSequence *rdns(const ASN1Key_Name *name);

template <typename Fn>
void forEachAttribute(const ASN1Key_Name *name, Fn &&fn)
{
    ASN1Key_RDNSequence *seq = rdns(name);
    if (seq == nullptr)
        return;
    for (std::int64_t i = 0; i < seq->count; ++i) {
        ASN1Key_RelativeDistinguishedName *rdn = seq->elements[i];
        for (std::int64_t j = 0; rdn != nullptr && j < rdn->count; ++j)
            if (rdn->elements[j] != nullptr && !fn(*rdn->elements[j]))
                return;
    }
}

template <typename Fn>
void forEachExtension(const ASN1Key_Extensions *extensions, Fn &&fn)
{
    for (std::int64_t i = 0; extensions != nullptr && i < extensions->count; ++i)
        if (extensions->elements[i] != nullptr && !fn(*extensions->elements[i]))
            return;
}

// The first subjectAltName entry with the given identifier octet;
// QELError_ItemNotFound where there is none (an extension that does not
// decode holds none), QELError_OutOfMemory where one could not be read.
[[nodiscard]] QELStatus findAltName(ASN1Context *codec, const ASN1Key_Extensions *extensions, u8 identifier, std::vector<u8> &out);

// An item written into the caller's buffer, or only measured when the buffer
// is null (*inOutLength gives the room and receives the length).
QELStatus copyOut(const void *data, std::size_t n, std::uint8_t *buffer, std::size_t *inOutLength);

// The SDK's global memory manager; a context's, or the global one without a
// context.
QELMemoryMgr *globalMgr();
QELMemoryMgr *contextMgr(QELContext *context);

} // namespace qel::x509
