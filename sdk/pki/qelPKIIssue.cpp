// Certificate and CRL issuing with keys of the key database. Everything is
// built on the key-side codec in one codec context per call, signed with
// the SDK's private-key operations and imported into the database through
// the same key-ring conversion that reads certificates from outside, so an
// issued certificate is checked and stored exactly like a received one.
#include "qelPKIIssueInternal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "qelAlgorithms.h"
#include "qelClientEncode.h"
#include "qelContext.h"
#include "qelContextInternal.h"
#include "qelHash.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyIter.h"
#include "qelKeyIterInternal.h"
#include "qelKeyMan.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySet.h"
#include "qelKeySetInternal.h"
#include "qelOptionList.h"
#include "qelPacketBuilderInternal.h"
#include "qelPkAlgInternal.h"
#include "qelPKIEnrolNameInternal.h"
#include "qelPKISDKInternal.h"
#include "qelPublicKey.h"
#include "qelTimeDate.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509KeyServicesInternal.h"
#include "qelX509KeysInternal.h"

namespace {

using u8 = std::uint8_t;
using Bytes = std::vector<u8>;
using qel::x509::encodeRecord;
using qel::x509::Record;
using qel::x509::SPKINumbers;

// The DER encoding of an ASN.1 NULL, written as the parameters of RSA signature algorithms by
// setAlgorithm.
constexpr u8 kNull[] = {0x05, 0x00};

// Used only when validity() gets a day count of zero; any other count replaces it outright.
constexpr std::int64_t kDefaultValidity = 31536000; // 365 days
// Sixteen random octets keep the serial well inside the 20-octet limit RFC 5280 sets for
// certificate serial numbers.
constexpr std::size_t kSerialLength = 16;

using CertRecord = Record<ASN1Key_Certificate, asn1KeyFree_Certificate>;
using CRLsRecord = Record<ASN1Key_CertificateRevocationLists, asn1KeyFree_CertificateRevocationLists>;
using RequestRecord = Record<ASN1Key_CertificationRequest, asn1KeyFree_CertificationRequest>;
using NameRecord = Record<ASN1Key_Name, asn1KeyFree_Name>;
using ExtensionsRecord = Record<ASN1Key_Extensions, asn1KeyFree_Extensions>;

// The memory manager that every per-call codec and the key-ring packet builder in this file
// allocate from.
QELMemoryMgr *mgrOf(QELContext *context) { return qelContextGetMemoryMgr(context); }

// The shape of the codec's unpack functions: they return the number of octets consumed and report
// failure through the last pointer.
template <typename T>
using UnpackFn = std::uint64_t (*)(ASN1Context *, T **, const u8 *, std::uint64_t, std::int32_t *);

// Decodes one T from all of the given octets.
template <typename T>
QELStatus decodeWhole(ASN1Context *codec, UnpackFn<T> fn, void (*freeFn)(ASN1Context *, T *), T **out, const u8 *in,
                      std::size_t length)
{
    *out = nullptr;
    std::int32_t err = 0;
    const std::uint64_t used = fn(codec, out, in, length, &err);
    // A record that ends before the input does, or a null record, counts as a failure even when
    // the codec reported none: a 10-octet input whose record stops after 8 octets is refused.
    if (err == 0 && (used != length || *out == nullptr))
        err = -1;
    // A partly built record is freed here, so on failure *out is null and the caller owns nothing.
    if (err != 0 && *out != nullptr) {
        freeFn(codec, *out);
        *out = nullptr;
    }
    // The trailing-octet case reaches the caller through the same mapping as the codec's own error
    // codes.
    return qelX509MapCodecStatus(err);
}

// A block of the SDK memory manager, freed with qelMemFree.
struct SDKBlock {
    // Filled by SDK calls that allocate the output block; a null pointer means nothing to free.
    u8 *p = nullptr;
    std::uint64_t n = 0;
    ~SDKBlock()
    {
        if (p != nullptr)
            static_cast<void>(qelMemFree(p));
    }
};

// Moves a decoded Name's contents into an embedded member; the empty
// holder is released.
void moveName(ASN1Context *codec, ASN1Key_Name *from, ASN1Key_Name &to)
{
    // The swap leaves the old contents of to inside from, so the single free releases both the
    // empty holder and whatever to held before.
    std::swap(*from, to);
    asn1KeyFree_Name(codec, from);
}

// A copy of a Name by encoding and decoding it.
QELStatus copyName(ASN1Context *codec, ASN1Key_Name *from, ASN1Key_Name &to)
{
    // Encoding and decoding again gives a record that shares nothing with from, so freeing one
    // never touches the other.
    Bytes der;
    if (QELStatus s = encodeRecord(codec, asn1KeySizeof_Name, asn1KeyPack_Name, from, der); s != QELError_NoErr)
        return s;
    ASN1Key_Name *copy = nullptr;
    if (QELStatus s = decodeWhole(codec, asn1KeyUnpack_Name, asn1KeyFree_Name, &copy, der.data(), der.size());
        s != QELError_NoErr)
        return s;
    // The copy replaces to, and to's previous contents are freed together with the decoded holder.
    moveName(codec, copy, to);
    return QELError_NoErr;
}

// A Time choice holding the time's text: UTCTime up to 2049, then
// GeneralizedTime. Times that no four-digit year holds are refused.
QELStatus setTime(ASN1Context *codec, ASN1Key_Time &time, std::int64_t seconds)
{
    // Room for the longest form: a 15-character GeneralizedTime and a terminator.
    char text[16];
    const int n = qelX509FormatTime(seconds, text);
    // A length of zero is the formatter's refusal of the time.
    if (n == 0)
        return QELError_BadParams;
    auto *record = asn1New_OctetString(codec);
    if (record == nullptr)
        return QELError_OutOfMemory;
    // The new record is freed if its text cannot be set, so a failure leaves the Time untouched.
    if (asn1SetOctetString(codec, record, reinterpret_cast<const u8 *>(text), static_cast<std::uint64_t>(n)) != 0) {
        asn1Free_OctetString(codec, record);
        return QELError_OutOfMemory;
    }
    // Any earlier alternative is freed first, so setTime may be called again on the same field
    // without leaking.
    if (time.alternative != nullptr)
        asn1Free_OctetString(codec, static_cast<ASN1_OctetString *>(time.alternative));
    // Length 15 selects GeneralizedTime (tag 0x18); every other length is written as UTCTime (tag
    // 0x17).
    time.identifier = n == 15 ? 0x18 : 0x17;
    time.alternative = record;
    return QELError_NoErr;
}

// The signing algorithm of a key: sha256WithRSAEncryption (RFC 4055) for
// RSA, dsa-with-sha256 (RFC 5758) for DSA; the hash that goes with it.
struct Signer {
    // The key whose private half produces the signature; it is not owned here.
    QELKeyObject *key = nullptr;
    // Always SHA-256 for both algorithms; signerOf sets it before looking up the OID.
    std::int32_t hash = 0;
    // Points at the algorithm OID that qelX509SigAlgorithmFor supplies; setAlgorithm copies it
    // into each AlgorithmIdentifier.
    const u8 *oid = nullptr;
    std::size_t oidLength = 0;
    // Selects NULL parameters in setAlgorithm and left-padding of the signature in sign().
    bool rsa = false;
};

QELStatus signerOf(QELKeyObject *key, Signer &out)
{
    u8 algorithm = 0;
    qelKeyObjGetKeyID(key, &algorithm, nullptr);
    // The output is reset before the algorithm is checked; key, hash and rsa are already filled
    // even when BadParams is returned.
    out = Signer{};
    out.key = key;
    out.hash = QELHashAlgorithm_SHA256;
    // Only algorithm identifier 1 sets rsa; the one other accepted identifier is signed the DSA
    // way.
    out.rsa = algorithm == 1;
    if (algorithm != 1 && algorithm != 17)
        return QELError_BadParams;
    // The status of the OID lookup is returned as it is.
    return qelX509SigAlgorithmFor(algorithm, out.hash, &out.oid, &out.oidLength);
}

// RFC 3279 gives RSA signature algorithms NULL parameters and DSA none.
QELStatus setAlgorithm(ASN1Context *codec, const Signer &signer, ASN1Key_AlgorithmIdentifier &algorithm)
{
    // The signature OID goes into the algorithm field whether or not the record already held one.
    if (asn1SetOctetString(codec, &algorithm.algorithm, signer.oid, signer.oidLength) != 0)
        return QELError_OutOfMemory;
    // For DSA, parameters are left as they are; on a new record that means absent.
    if (!signer.rsa)
        return QELError_NoErr;
    // Parameters are allocated only when missing, so calling this twice on the same record reuses
    // them.
    if (algorithm.parameters == nullptr && (algorithm.parameters = asn1New_OctetString(codec)) == nullptr)
        return QELError_OutOfMemory;
    return asn1SetOctetString(codec, algorithm.parameters, kNull, sizeof kNull) == 0 ? QELError_NoErr
                                                                                      : QELError_OutOfMemory;
}

// A hash of ours: freed here and nowhere else.
struct HashOwner {
    QELHashContext *hash = nullptr;
    HashOwner() = default;
    // Copying is deleted so that one hash context is never freed twice.
    HashOwner(const HashOwner &) = delete;
    HashOwner &operator=(const HashOwner &) = delete;
    ~HashOwner()
    {
        if (hash != nullptr)
            static_cast<void>(qelHashFree(hash));
    }
};

// The signature over the DER to-be-signed octets, with the key unlocked by
// the issuer's secret: RSA as long as the modulus (the key operation drops
// leading zero octets, which X.509 readers refuse), DSA as the DER SEQUENCE
// of r and s. A wrong secret gives the key operation's status.
QELStatus sign(QELContext *context, const Signer &signer, const QELX509IssueArgs *args, const Bytes &tbs,
               Bytes &signature)
{
    // With no secret a null option is used; otherwise secretIsPasskey decides whether the buffer
    // is read as a passkey or as a passphrase.
    QELOptionList *secret =
        args->secret == nullptr ? qelOptionNull(context)
        : args->secretIsPasskey ? qelOptionPasskeyBuffer(context, args->secret, args->secretLength)
                                : qelOptionPassphraseBuffer(context, args->secret, args->secretLength);
    QELPrivateKeyContext *raw = nullptr;
    // A wrong or missing secret fails here, and its status is returned before any hashing.
    QELStatus s = qelPrivateKeyContextNew(signer.key, 3, &raw, secret, qelOptionLastOption(context));
    if (s != QELError_NoErr)
        return s;
    // From here on the private-key context is released on every return path.
    const qel::Owned<QELPrivateKeyContext, qelPrivateKeyContextFree> key(raw);
    HashOwner hash;
    // The digest covers exactly the DER to-be-signed octets handed in; any later change to the
    // record would invalidate the signature.
    if ((s = qelHashNew(context, signer.hash, &hash.hash)) != QELError_NoErr ||
        (s = qelHashUpdate(hash.hash, tbs.data(), tbs.size())) != QELError_NoErr)
        return s;
    std::uint64_t plain = 0, cipher = 0, maximum = 0;
    // Only maximum is used: it sizes the output buffer and is the length RSA signatures are padded
    // to.
    if ((s = qelPrivateKeyContextGetSizes(key.get(), &plain, &cipher, &maximum)) != QELError_NoErr)
        return s;
    // A key that reports no signature size cannot sign.
    if (maximum == 0)
        return QELError_KeyUnusableForSignature;
    signature.assign(static_cast<std::size_t>(maximum), 0);
    std::uint64_t produced = 0;
    s = qelPKISignHashDigest(key.get(), signer.rsa, hash.hash, signature.data(), &produced);
    if (s != QELError_NoErr)
        return s;
    // Guards against the signing call reporting more octets than the buffer holds.
    if (produced > maximum)
        return QELError_BufferTooSmall;
    signature.resize(static_cast<std::size_t>(produced));
    // For example, with a maximum of 256, a result of 255 octets gets one zero octet in front and
    // is 256 long again. DSA output keeps its own length.
    if (signer.rsa && produced < maximum)
        signature.insert(signature.begin(), static_cast<std::size_t>(maximum - produced), 0);
    return QELError_NoErr;
}

// The issuer Name of what caObject signs: a key signs for itself, a
// signature object carries the CA's own certificate.
QELStatus issuerName(QELContext *context, ASN1Context *codec, QELKeyObject *caObject, ASN1Key_Name *subject,
                     ASN1Key_Name &issuer)
{
    // A key or subkey issuing for itself is self-signed, so the issuer is a copy of the subject;
    // the caller must already have filled subject.
    if (qelKeyObjIsKey(caObject) || qelKeyObjIsSubKey(caObject))
        return copyName(codec, subject, issuer);
    std::size_t length = 0;
    // The DER of the CA certificate that the signature object carries; without it there is no
    // issuer Name.
    const u8 *der = qelKeyObjSigX509Data(caObject, &length);
    if (der == nullptr)
        return QELError_BadParams;
    CertRecord ca(codec);
    // The CA certificate must decode as one whole record with no trailing octets.
    QELStatus s = decodeWhole(codec, asn1KeyUnpack_Certificate, asn1KeyFree_Certificate, ca.out(), der, length);
    if (s != QELError_NoErr)
        return s;
    static_cast<void>(context);
    // The CA's subject becomes the new issuer; issuer's previous contents are left inside the
    // decoded CA record.
    std::swap(ca->tbsCertificate.subject, issuer);
    return QELError_NoErr;
}

QELStatus signingKey(QELKeyObject *caObject, Signer &signer)
{
    // A signature object signs with its top key; a key or subkey signs with itself.
    QELKeyObject *key = (qelKeyObjIsKey(caObject) || qelKeyObjIsSubKey(caObject)) ? caObject
                                                                                  : qelKeyObjTopKey(caObject);
    return key != nullptr ? signerOf(key, signer) : QELError_BadParams;
}

// notBefore (0: now) and notAfter, 64-bit: a start in 2106 plus a century
// is written as it is.
QELStatus validity(std::int64_t start, std::int32_t days, std::int64_t &from, std::int64_t &to)
{
    // Negative day counts are refused; zero selects the default validity.
    if (days < 0)
        return QELError_BadParams;
    // A start of zero takes the current time.
    from = start != 0 ? start : static_cast<std::int64_t>(qelTimeDateNow());
    // For example, 30 days from 1000000000 gives 1002592000. The product is computed in 64 bits,
    // so no int32 day count can overflow it.
    to = from + (days != 0 ? static_cast<std::int64_t>(days) * 86400 : kDefaultValidity);
    return QELError_NoErr;
}

// The first live signature object of the set carrying exactly these
// certificate octets.
QELStatus findIssued(QELKeySet *set, const Bytes &der, QELKeyObject **out)
{
    // Only the objects of the given set are searched.
    QELKeyIter *iter = nullptr;
    QELStatus s = qelKeyIterNewOnSet(set, &iter);
    if (s != QELError_NoErr)
        return s;
    const qel::Owned<QELKeyIter, qelKeyIterFree> owned(iter);
    for (;;) {
        QELKeyObject *object = nullptr;
        // The loop ends only on a match or when the iterator reports a status other than
        // QELError_NoErr, and that status is returned as it is.
        if ((s = qelKeyIterNextObject(iter, &object)) != QELError_NoErr)
            return s;
        // Only live signature objects that carry X.509 data are compared.
        if (!qelKeyObjIsLiveSignature(object) || !qelKeyObjSigIsX509(object))
            continue;
        std::size_t length = 0;
        const u8 *carried = qelKeyObjSigX509Data(object, &length);
        // The match is exact, octet for octet, so the result is the object made from exactly this
        // encoding.
        if (carried != nullptr && length == der.size() && std::memcmp(carried, der.data(), length) == 0) {
            *out = object;
            return QELError_NoErr;
        }
    }
}

// The key of a SubjectPublicKeyInfo, as the one key of a new database: the
// same key packet a certificate with that key would give.
QELStatus keyOfSPKI(QELContext *context, ASN1Context *codec, ASN1Key_SubjectPublicKeyInfo *spki, QELKeyDB **outDB,
                    QELKeyObject **outKey)
{
    *outDB = nullptr;
    *outKey = nullptr;
    // An otherwise empty certificate wraps the SPKI so that the certificate-to-key-packet code can
    // run on a bare key.
    CertRecord holder(codec);
    *holder.out() = asn1KeyNew_Certificate(codec);
    if (!holder)
        return QELError_OutOfMemory;
    // The caller's SPKI is borrowed by swap and swapped back at the end of this block. No return
    // comes in between, so the caller's record is restored on every path.
    std::swap(holder->tbsCertificate.subjectPublicKeyInfo, *spki);
    std::size_t size = 0;
    // The first call, with a null body, only measures the packet body.
    QELStatus s = qelX509MakeKeyPacketBody(context, nullptr, codec, holder.get(), nullptr, nullptr, &size);
    qel::packet::PacketBuilder ring(mgrOf(context), false);
    // Bodies above 0xFFFF octets are refused before anything is written.
    if (s == QELError_NoErr && size > 0xFFFF)
        s = QELError_PacketTooLarge;
    if (s == QELError_NoErr)
        s = ring.packet(qel::packet::keyRingOctet(qel::packet::Tag::PublicKey), size, [&](u8 *body) {
            // The second call writes the body into the space the builder reserved, using the size
            // the first call measured.
            return qelX509MakeKeyPacketBody(context, nullptr, codec, holder.get(), nullptr, body, &size);
        });
    std::swap(holder->tbsCertificate.subjectPublicKeyInfo, *spki);
    if (s != QELError_NoErr)
        return s;
    QELKeyDB *db = nullptr;
    // The one-packet ring is opened as its own database, which reads the key exactly as it would
    // come from a certificate.
    if ((s = qelKeyDBOpenFromBuffer(context, ring.data(), ring.size(), &db)) != QELError_NoErr)
        return s;
    // The first live object of type key is the answer; the ring holds no other packet.
    for (QELKeyObject *o = db->firstKey; o != nullptr; o = o->next)
        if (qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_Key) {
            *outKey = o;
            break;
        }
    // A ring that yields no key is released here, so the caller owns nothing after a failure.
    if (*outKey == nullptr) {
        static_cast<void>(qelKeyDBRelease(db));
        return QELError_CertificateNotFound;
    }
    *outDB = db;
    return QELError_NoErr;
}

// Gives qelKeyDBRelease a named function form so it can be the release argument of qel::Owned.
QELStatus releaseDB(QELKeyDB *db) { return qelKeyDBRelease(db); }
using OwnedDB = qel::Owned<QELKeyDB, releaseDB>;

} // namespace

QELStatus qelX509VerifyRequest(QELContext *context, const std::uint8_t *der, std::size_t length)
{
    // Null or empty input is refused before any codec is made.
    if (der == nullptr || length == 0)
        return QELError_BadParams;
    return qel::noThrow([&]() -> QELStatus {
        // Each call has its own codec on the context's memory manager, and everything decoded here
        // is freed with it.
        QELX509Codec codec(mgrOf(context));
        RequestRecord request(codec.get());
        QELStatus s = decodeWhole(codec.get(), asn1KeyUnpack_CertificationRequest, asn1KeyFree_CertificationRequest,
                                  request.out(), der, length);
        if (s != QELError_NoErr)
            return s;
        QELKeyDB *db = nullptr;
        QELKeyObject *key = nullptr;
        // The request's SPKI is lent to keyOfSPKI, which puts it back before returning.
        if ((s = keyOfSPKI(context, codec.get(), &request->certificationRequestInfo.subjectPKInfo, &db, &key)) !=
            QELError_NoErr)
            return s;
        // The temporary database stays alive until the verification below has used its key.
        const OwnedDB owned(db);
        // A request has the shape of any signed X.509 object: the signed
        // info, the algorithm and the signature.
        return qelX509VerifyWithKey(key, der, length);
    });
}

QELStatus qelX509SignNewCertificate(QELContext *context, ASN1Context *codec, QELKeyObject *caObject,
                                    std::int64_t startTime, std::int32_t days, const QELX509IssueArgs *args,
                                    ASN1Key_Certificate *certificate)
{
    // Context is not checked; the random source and the time use it below.
    if (codec == nullptr || caObject == nullptr || args == nullptr || certificate == nullptr)
        return QELError_BadParams;
    Signer signer;
    // The signer is resolved first, so an unusable CA key fails before any field is written.
    QELStatus s = signingKey(caObject, signer);
    if (s != QELError_NoErr)
        return s;
    ASN1Key_TBSCertificate &tbs = certificate->tbsCertificate;
    // A positive serial number of 16 random octets, its first octet never
    // zero, so that the INTEGER is minimal and keeps all 16.
    u8 serial[kSerialLength];
    if ((s = qelContextGetRandomBytes(context, serial, sizeof serial)) != QELError_NoErr)
        return s;
    // For example, a first octet of 0xC3 becomes 0x43, and 0x80 becomes 0x00 and is then set to 1.
    serial[0] &= 0x7F;
    if (serial[0] == 0)
        serial[0] = 1;
    // The version field is optional in the record and is created only when absent.
    if (tbs.version == nullptr && (tbs.version = asn1New_OctetString(codec)) == nullptr)
        return QELError_OutOfMemory;
    // Version value 2 marks an X.509 v3 certificate, which the extensions below need.
    if (asn1SetIntegerValue(codec, tbs.version, 2) != 0 ||
        asn1SetUnsignedInteger(codec, &tbs.serialNumber, serial, sizeof serial) != 0)
        return QELError_OutOfMemory;
    // Issuer comes after the algorithm but depends on tbs.subject, so the caller must have set
    // subject before this call.
    if ((s = setAlgorithm(codec, signer, tbs.signature)) != QELError_NoErr ||
        (s = issuerName(context, codec, caObject, &tbs.subject, tbs.issuer)) != QELError_NoErr)
        return s;
    std::int64_t from = 0, to = 0;
    // Validity is computed once, and both times are written from it.
    if ((s = validity(startTime, days, from, to)) != QELError_NoErr ||
        (s = setTime(codec, tbs.validity.notBefore, from)) != QELError_NoErr ||
        (s = setTime(codec, tbs.validity.notAfter, to)) != QELError_NoErr)
        return s;
    SDKBlock extensions;
    // The same attributes that qelX509CreateCertificate turns into a subject Name are turned into
    // extensions here; the SDK block is freed when this function returns.
    if ((s = qelExtensionsFromAttributes(context, args->attributes, static_cast<std::uint32_t>(args->attributeCount),
                                         &extensions.p, &extensions.n)) != QELError_NoErr)
        return s;
    // When the attributes give no extensions, whatever extensions the record already had are kept.
    if (extensions.n != 0) {
        ExtensionsRecord decoded(codec);
        if ((s = decodeWhole(codec, asn1KeyUnpack_Extensions, asn1KeyFree_Extensions, decoded.out(), extensions.p,
                             static_cast<std::size_t>(extensions.n))) != QELError_NoErr)
            return s;
        // Decoded extensions replace earlier ones, which are freed first.
        if (tbs.extensions != nullptr)
            asn1KeyFree_Extensions(codec, tbs.extensions);
        // Ownership moves into the TBS record; clearing the holder's pointer stops it from freeing
        // them.
        tbs.extensions = decoded.get();
        *decoded.out() = nullptr;
    }
    Bytes tbsDER, signature;
    // The TBS is encoded only after every field is set, and it is what gets hashed and signed.
    if ((s = encodeRecord(codec, asn1KeySizeof_TBSCertificate, asn1KeyPack_TBSCertificate, &tbs, tbsDER)) !=
            QELError_NoErr ||
        (s = sign(context, signer, args, tbsDER, signature)) != QELError_NoErr)
        return s;
    // The outer algorithm sits outside the signed octets, so setting it after signing is allowed;
    // it is written with the same values as tbs.signature.
    if ((s = setAlgorithm(codec, signer, certificate->signatureAlgorithm)) != QELError_NoErr)
        return s;
    // The signature is stored as a bit string with zero unused bits.
    return asn1SetBitString(codec, &certificate->signatureValue, signature.data(), signature.size(), 0) == 0
               ? QELError_NoErr
               : QELError_OutOfMemory;
}

QELStatus qelX509CreateCertificate(QELKeyObject *issuer, QELKeyObject *subject, const std::uint8_t *request,
                                   std::size_t requestLength, const QELX509IssueArgs *args, QELKeyObject **outSig)
{
    // outSig is cleared only after these checks pass.
    if (outSig == nullptr || args == nullptr || !qelKeyObjIsValid(issuer))
        return QELError_BadParams;
    *outSig = nullptr;
    const bool issuerIsKey = qelKeyObjIsKey(issuer) || qelKeyObjIsSubKey(issuer);
    // Without a subject key the certificate is made from a request, and the issuer must be a
    // certificate-bearing signature object.
    if (subject == nullptr) {
        if (request == nullptr || requestLength == 0 || !qelKeyObjIsSignature(issuer))
            return QELError_BadParams;
    } else if (!qelKeyObjIsSignature(issuer) && !(issuerIsKey && issuer == subject)) {
        return QELError_BadParams;
    }
    std::size_t carried = 0;
    // A signature issuer must carry an X.509 certificate, because issuerName reads the CA's
    // subject from it.
    if (qelKeyObjIsSignature(issuer) && qelKeyObjSigX509Data(issuer, &carried) == nullptr)
        return QELError_BadParams;
    QELContext *context = qelKeyObjContext(issuer);
    return qel::noThrow([&]() -> QELStatus {
        QELX509Codec codec(mgrOf(context));
        CertRecord certificate(codec.get());
        *certificate.out() = asn1KeyNew_Certificate(codec.get());
        if (!certificate)
            return QELError_OutOfMemory;
        ASN1Key_TBSCertificate &tbs = certificate->tbsCertificate;
        QELKeyDB *target = nullptr;
        QELStatus s = QELError_NoErr;
        if (subject == nullptr) {
            // A request is issued only when its own signature verifies: its
            // subject proves it holds the key it asks a certificate for.
            if ((s = qelX509VerifyRequest(context, request, requestLength)) != QELError_NoErr)
                return s;
            RequestRecord decoded(codec.get());
            if ((s = decodeWhole(codec.get(), asn1KeyUnpack_CertificationRequest, asn1KeyFree_CertificationRequest,
                                 decoded.out(), request, requestLength)) != QELError_NoErr)
                return s;
            // Subject and key move out of the request by swap; the request record is freed with
            // the leftovers.
            std::swap(decoded->certificationRequestInfo.subject, tbs.subject);
            std::swap(decoded->certificationRequestInfo.subjectPKInfo, tbs.subjectPublicKeyInfo);
            // A certificate issued from a request is stored in the issuer's database.
            target = qelKeyObjKeyDB(issuer);
        } else {
            SDKBlock name;
            // The subject Name is built from the same attributes that also become the extensions.
            if ((s = qelDNFromAttributes(context, args->attributes, static_cast<std::uint32_t>(args->attributeCount),
                                         &name.p, &name.n)) != QELError_NoErr)
                return s;
            ASN1Key_Name *decoded = nullptr;
            if ((s = decodeWhole(codec.get(), asn1KeyUnpack_Name, asn1KeyFree_Name, &decoded, name.p,
                                 static_cast<std::size_t>(name.n))) != QELError_NoErr)
                return s;
            moveName(codec.get(), decoded, tbs.subject);
            if ((s = qelX509BuildSubjectPublicKeyInfo(codec.get(), mgrOf(context), subject,
                                                      &tbs.subjectPublicKeyInfo)) != QELError_NoErr)
                return s;
            // A certificate for an existing key is stored in that key's database.
            target = qelKeyObjKeyDB(subject);
        }
        // The certificate is signed in this call's codec, so every record it touches is freed with
        // the codec.
        if ((s = qelX509SignNewCertificate(context, codec.get(), issuer, args->creation, args->validityDays, args,
                                           certificate.get())) != QELError_NoErr)
            return s;
        Bytes der;
        if ((s = encodeRecord(codec.get(), asn1KeySizeof_Certificate, asn1KeyPack_Certificate, certificate.get(),
                              der)) != QELError_NoErr)
            return s;
        QELKeyDB *ring = nullptr;
        // The certificate goes through the same conversion as received certificates, which targets
        // the chosen database.
        if ((s = qelX509CertToKeyRing(context, codec.get(), certificate.get(), der.data(), der.size(), target,
                                      &ring)) != QELError_NoErr)
            return s;
        const OwnedDB ringOwned(ring);
        QELKeySet *added = nullptr;
        // The new objects are added to the target database, and the set that was added is released
        // when this function returns.
        if ((s = qelKeyDBAddKeySet(qelKeyDBRootSet(ring), target, &added)) != QELError_NoErr)
            return s;
        const qel::Owned<QELKeySet, qelKeySetRelease> addedOwned(added);
        QELKeyObject *found = nullptr;
        // The returned object is located by its exact DER among the objects just added.
        if ((s = findIssued(added, der, &found)) != QELError_NoErr)
            return s;
        *outSig = found;
        return QELError_NoErr;
    });
}

QELStatus qelX509CreateCRL(QELKeyObject *issuer, QELKeySet *revoked, const QELX509IssueArgs *args)
{
    // Only a signature object can issue a CRL, and the revoked set must be valid.
    if (args == nullptr || !qelKeyObjIsSignature(issuer) || !qelKeySetIsValid(revoked))
        return QELError_BadParams;
    std::size_t caLength = 0;
    const u8 *caDER = qelKeyObjSigX509Data(issuer, &caLength);
    if (caDER == nullptr)
        return QELError_BadParams;
    QELContext *context = qelKeyObjContext(issuer);
    QELKeyDB *caDB = qelKeyObjKeyDB(issuer);
    return qel::noThrow([&]() -> QELStatus {
        Signer signer;
        QELStatus s = signingKey(issuer, signer);
        if (s != QELError_NoErr)
            return s;
        QELX509Codec codec(mgrOf(context));
        ASN1Context *c = codec.get();
        CRLsRecord lists(c);
        *lists.out() = asn1KeyNew_CertificateRevocationLists(c);
        ASN1Key_CertificateList *crl = asn1KeyNew_CertificateList(c);
        // Once appended, the list belongs to lists; on any failure before that, it is freed here.
        if (!lists || crl == nullptr || asn1AppendElement(c, crl, lists.get()) != 0) {
            if (crl != nullptr)
                asn1KeyFree_CertificateList(c, crl);
            return QELError_OutOfMemory;
        }
        ASN1Key_TBSCertList &tbs = crl->tbsCertList;
        // Version value 1 marks a v2 CRL.
        if ((tbs.version = asn1New_OctetString(c)) == nullptr || asn1SetIntegerValue(c, tbs.version, 1) != 0)
            return QELError_OutOfMemory;
        std::int64_t thisUpdate = 0, nextUpdate = 0;
        // thisUpdate and nextUpdate come from the same creation and day-count rules as a
        // certificate's validity, so a day count of zero gives 365 days.
        if ((s = setAlgorithm(c, signer, tbs.signature)) != QELError_NoErr ||
            (s = issuerName(context, c, issuer, nullptr, tbs.issuer)) != QELError_NoErr ||
            (s = validity(args->creation, args->validityDays, thisUpdate, nextUpdate)) != QELError_NoErr ||
            (s = setTime(c, tbs.thisUpdate, thisUpdate)) != QELError_NoErr)
            return s;
        // nextUpdate is optional in the record and is always allocated here.
        if ((tbs.nextUpdate = asn1KeyNew_Time(c)) == nullptr)
            return QELError_OutOfMemory;
        if ((s = setTime(c, *tbs.nextUpdate, nextUpdate)) != QELError_NoErr)
            return s;
        // Every certificate of the set this CA issued; the others are
        // passed over.
        QELKeyIter *iter = nullptr;
        if ((s = qelKeyIterNewOnSet(revoked, &iter)) != QELError_NoErr)
            return s;
        const qel::Owned<QELKeyIter, qelKeyIterFree> iterOwned(iter);
        QELKeyObject *object = nullptr;
        // The loop ends when the iterator reports any status other than QELError_NoErr or gives no
        // object; those ends are not treated as errors.
        while (qelKeyIterNext(iter, QELKeyIterLevel_Any, &object) == QELError_NoErr && object != nullptr) {
            if (!qelKeyObjIsLiveSignature(object) || !qelKeyObjSigIsX509(object))
                continue;
            QELKeyObject *found = nullptr;
            // A certificate is listed only when the search for its issuer resolves to this very
            // object.
            if (qelKeyFindIssuerCertificate(object, caDB, &found) != QELError_NoErr || found != issuer)
                continue;
            std::size_t length = 0;
            const u8 *der = qelKeyObjSigX509Data(object, &length);
            CertRecord revokedCert(c);
            // A listed certificate that does not decode aborts the whole CRL.
            if ((s = decodeWhole(c, asn1KeyUnpack_Certificate, asn1KeyFree_Certificate, revokedCert.out(), der,
                                 length)) != QELError_NoErr)
                return s;
            // The revoked list is created only for the first entry, so a CRL with no entries has
            // no revokedCertificates field.
            if (tbs.revokedCertificates == nullptr &&
                (tbs.revokedCertificates = asn1KeyNew_RevokedCertificates(c)) == nullptr)
                return QELError_OutOfMemory;
            ASN1Key_RevokedCertificate *entry = asn1KeyNew_RevokedCertificate(c);
            if (entry == nullptr)
                return QELError_OutOfMemory;
            // The serial is taken by swap, and the decoded certificate is freed at the end of the
            // iteration.
            std::swap(entry->userCertificate, revokedCert->tbsCertificate.serialNumber);
            // Every entry gets the CRL's thisUpdate as its revocation date.
            if ((s = setTime(c, entry->revocationDate, thisUpdate)) != QELError_NoErr ||
                asn1AppendElement(c, entry, tbs.revokedCertificates) != 0) {
                asn1KeyFree_RevokedCertificate(c, entry);
                // A failed append leaves s at QELError_NoErr, so that case is reported as
                // OutOfMemory.
                return s != QELError_NoErr ? s : QELError_OutOfMemory;
            }
        }
        Bytes tbsDER, signature, der;
        // Signing happens only after all entries are in place, since they are part of the signed
        // octets.
        if ((s = encodeRecord(c, asn1KeySizeof_TBSCertList, asn1KeyPack_TBSCertList, &tbs, tbsDER)) !=
                QELError_NoErr ||
            (s = sign(context, signer, args, tbsDER, signature)) != QELError_NoErr ||
            (s = setAlgorithm(c, signer, crl->signatureAlgorithm)) != QELError_NoErr)
            return s;
        if (asn1SetBitString(c, &crl->signatureValue, signature.data(), signature.size(), 0) != 0)
            return QELError_OutOfMemory;
        // The whole one-element list is encoded and imported the same way received CRLs are.
        if ((s = encodeRecord(c, asn1KeySizeof_CertificateRevocationLists, asn1KeyPack_CertificateRevocationLists,
                              lists.get(), der)) != QELError_NoErr)
            return s;
        QELKeyDB *crlDB = nullptr;
        if ((s = qelX509ImportCRLs(der.data(), der.size(), context, caDB, &crlDB, nullptr)) != QELError_NoErr)
            return s;
        // An import that produces no database is treated as success, and nothing is added.
        if (crlDB == nullptr)
            return QELError_NoErr;
        const OwnedDB crlOwned(crlDB);
        // The CRL's objects are merged into the CA's database, and the temporary one is released.
        return qelKeyDBAddKeySet(qelKeyDBRootSet(crlDB), caDB, nullptr);
    });
}

namespace {

// The verification half of an issuer's key, made straight from its
// SubjectPublicKeyInfo for one check and destroyed with it.
struct DestroyOps {
    // Each public-key object destroys itself through its own function pointer.
    void operator()(QELPublicKeyObject *ops) const noexcept { static_cast<void>(ops->destroy(ops)); }
};
using PublicOps = std::unique_ptr<QELPublicKeyObject, DestroyOps>;

// The public numbers of an RSA (n, e) or DSA (p, q, g, y) key as the MPIs
// the public-key objects read, taken as the key database takes a
// certificate's key; anything else, ElGamal included, signs nothing here.
QELStatus spkiMaterial(ASN1Context *codec, const ASN1_SubjectPublicKeyInfo &spki, std::int32_t &algorithm,
                       Bytes &material)
{
    SPKINumbers key(codec);
    if (QELStatus s = key.read(codec, spki); s != QELError_NoErr)
        return s;
    algorithm = key.algorithm();
    // Only the two signing algorithm identifiers are accepted; any other key is refused with
    // KeyUnusableForSignature.
    if (algorithm != 1 && algorithm != 17)
        return QELError_KeyUnusableForSignature;
    // Each number is converted twice: first to learn its MPI size, then to write it at the end of
    // material, so the MPIs follow one another in the order numbers() gives.
    for (const std::span<const u8> n : key.numbers()) {
        std::size_t size = 0;
        if (QELStatus s = qelX509MPIFromUnsigned(n.data(), n.size(), nullptr, &size); s != QELError_NoErr)
            return s;
        const std::size_t at = material.size();
        material.resize(at + size);
        static_cast<void>(qelX509MPIFromUnsigned(n.data(), n.size(), material.data() + at, nullptr));
    }
    return QELError_NoErr;
}

// Null when the key cannot be read or is of no signing algorithm.
PublicOps issuerKey(QELContext *context, const ASN1_SubjectPublicKeyInfo &spki)
{
    // A throwaway codec, freed when this function returns.
    QELX509Codec codec(mgrOf(context));
    std::int32_t algorithm = 0;
    Bytes material;
    // Every failure collapses to a null result, which the caller treats as a mismatch.
    if (spkiMaterial(codec.get(), spki, algorithm, material) != QELError_NoErr)
        return nullptr;
    QELStatus status = QELError_NoErr;
    // The key object is built from the algorithm identifier and the concatenated MPIs.
    return PublicOps(qelPublicKeyObjectFromData(context, static_cast<u8>(algorithm), material.data(), material.size(),
                                                &status));
}

} // namespace

int qelPKISDKVerifyWithCertificate(const uint8_t *signedData, uint64_t signedLength, const uint8_t *algorithmOID,
                                   uint64_t algorithmOIDLength, const uint8_t *, uint64_t, const uint8_t *signature,
                                   uint64_t signatureLength, const uint8_t *, uint64_t, QELPKICertificate *issuer,
                                   void *userData, QELPKIContext *context)
{
    // The user data must carry an SDK context; the hash and the key object are made in it.
    const auto *cb = static_cast<const QELPKICallbackData *>(userData);
    // Null signed data is allowed only when its length is zero, which hashes nothing.
    if (issuer == nullptr || issuer->certificate == nullptr || cb == nullptr || cb->context == nullptr ||
        context == nullptr || signature == nullptr || signatureLength == 0 ||
        (signedData == nullptr && signedLength != 0))
        return QELPKIError_InvalidArguments;
    // An unknown signature OID is the only case reported as UnsupportedAlgorithm.
    const std::int32_t hashId = qelPKISDKHashFromSigOID(algorithmOID, algorithmOIDLength);
    if (hashId == 0)
        return QELPKIError_UnsupportedAlgorithm;
    return qel::noThrow([&]() -> QELStatus {
        const PublicOps key = issuerKey(cb->context, issuer->certificate->tbsCertificate.subjectPublicKeyInfo);
        // A signature labelled for another kind of key is no signature of
        // the issuer's, whatever its numbers would verify as.
        ASN1_ObjectIdentifier oid{algorithmOIDLength, const_cast<u8 *>(algorithmOID)};
        std::int32_t signerAlgorithm = 0;
        // The OID's signer algorithm must suit the issuer key's own algorithm, so an RSA-labelled
        // signature is never checked against a DSA key.
        if (!key || qelX509SigAlgorithmToIds(&oid, &signerAlgorithm, nullptr) != QELError_NoErr ||
            !qelX509SigAlgorithmFitsKey(signerAlgorithm, key->algorithm))
            return QELPKIError_InvalidArguments;
        HashOwner hash;
        // Empty data skips the update, so the digest is that of no octets.
        if (qelHashNew(cb->context, hashId, &hash.hash) != QELError_NoErr ||
            (signedLength != 0 && qelHashUpdate(hash.hash, signedData, signedLength) != QELError_NoErr))
            return QELPKIError_InvalidArguments;
        const QELHashDescriptor *d = qelHashGetDescriptor(hash.hash);
        u8 digest[kMaxSignedBlock];
        // The digest size is checked before finalising, so the digest always fits in the buffer.
        if (d == nullptr || d->digestSize > sizeof digest || qelHashFinal(hash.hash, digest) != QELError_NoErr)
            return QELPKIError_InvalidArguments;
        const std::int32_t r = key->verify(key.get(), signature, static_cast<std::size_t>(signatureLength), d, digest,
                                           static_cast<std::size_t>(d->digestSize), 3);
        // Only a verify result of 1 counts as success, and every other result becomes
        // InvalidArguments.
        return r == 1 ? 0 : QELPKIError_InvalidArguments;
    }) == 0 ? 0 : QELPKIError_InvalidArguments;
}
