// Certificates to key packets: a key's SubjectPublicKeyInfo, the key packet
// built from a certificate or a PKCS #8 key, the signature packet and user
// ID that carry a certificate, and the imports that make key rings of
// certificates, PKCS #8 keys and revocation lists.
#include "qelX509KeyPacketsInternal.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "qelContext.h"
#include "qelContextInternal.h"
#include "qelCRLPacketBodyInternal.h"
#include "qelDERElementInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyBuildInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyChildIndexInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyMan.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelLayerSeamsInternal.h"
#include "asn1DERProfileInternal.h"
#include "qelMemoryInternal.h"
#include "qelPacketBuilderInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPKIArenaInternal.h"
#include "qelPKIAccessInternal.h"
#include "qelPKICRLInternal.h"
#include "qelPKIEnrolNameInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPacketTypesInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelSubpacketInternal.h"
#include "qelTrustPropInternal.h"
#include "qelX509.h"
#include "qelX509KeyRankInternal.h"
#include "qelX509KeyServicesInternal.h"

using namespace qel::x509;
using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::SubpacketType;

// ---- keys ----------------------------------------------------------------------------------
QELStatus qelX509MPIFromUnsigned(const std::uint8_t *octets, std::size_t length, std::uint8_t *out,
                                 std::size_t *outSize)
{
    while (length != 0 && octets != nullptr && octets[0] == 0) {
        ++octets;
        --length;
    }
    if (length == 0 || octets == nullptr)
        return QELError_BadDER;
    // An MPI counts its bits in 16 bits.
    if (length > 8191)
        return QELError_BadDER;
    if (out == nullptr) {
        if (outSize != nullptr)
            *outSize = length + 2;
        return QELError_NoErr;
    }
    int lead = 0;
    for (u8 top = octets[0]; !(top & 0x80); top = static_cast<u8>(top << 1))
        ++lead;
    const std::size_t bits = 8 * length - static_cast<std::size_t>(lead);
    out[0] = static_cast<u8>(bits >> 8);
    out[1] = static_cast<u8>(bits);
    std::memcpy(out + 2, octets, length);
    return QELError_NoErr;
}

namespace {

using IntegerRecord = Record<ASN1_Integer, asn1Free_OctetString>;

using qel::x509::encodeRecord;

// The public MPIs of a key packet body, each as its magnitude octets.
using MPIView = std::span<const u8>;

QELStatus setUnsigned(ASN1Context *codec, ASN1_Integer *record, const MPIView &v)
{
    return asn1SetUnsignedInteger(codec, record, v.data(), v.size()) == 0 ? QELError_NoErr : QELError_OutOfMemory;
}

// The DER of a new T whose INTEGER members take the MPIs in turn: the public
// key or the group parameters of a SubjectPublicKeyInfo.
template <typename T, void (*Free)(ASN1Context *, T *)>
QELStatus numbersDER(ASN1Context *codec, T *(*make)(ASN1Context *), std::initializer_list<ASN1_Integer T::*> members,
                     const MPIView *mpi, std::uint64_t (*sizeFn)(ASN1Context *, T *, std::int32_t),
                     std::uint64_t (*packFn)(ASN1Context *, std::uint8_t *, std::uint64_t, T *, std::int32_t *),
                     std::vector<u8> &out)
{
    Record<T, Free> record(codec);
    *record.out() = make(codec);
    if (!record)
        return QELError_OutOfMemory;
    for (ASN1_Integer T::*member : members)
        if (QELStatus s = setUnsigned(codec, &(record.get()->*member), *mpi++); s != QELError_NoErr)
            return s;
    return encodeRecord(codec, sizeFn, packFn, record.get(), out);
}

} // namespace

QELStatus qelX509BuildSubjectPublicKeyInfo(ASN1Context *codec, QELMemoryMgr *, QELKeyObject *key,
                                           ASN1Key_SubjectPublicKeyInfo *spki)
{
    if (codec == nullptr || key == nullptr || spki == nullptr)
        return QELError_BadParams;
    std::size_t packetLength = 0;
    const u8 *packet = qelKeyObjRawPacket(key, &packetLength);
    if (packet == nullptr)
        return QELError_OutOfMemory;
    const std::size_t header = qel::packet::qelPacketHeaderSize(packet, packetLength);
    if (header == 0 || header > packetLength)
        return QELError_TruncatedPacket;
    u8 algorithm = 0;
    QELKeyID id{};
    qelKeyObjGetKeyID(key, &algorithm, &id);
    const int count = algorithm == 1 ? 2 : algorithm == 16 ? 3 : algorithm == 17 ? 4 : 0;
    if (count == 0)
        return QELError_UnsupportedAlgorithm;
    MPIView mpi[4]{};
    u8 version = 0;
    if (!qel::packet::readKeyNumbers({packet + header, packetLength - header}, std::span(mpi, std::size_t(count)),
                                     &version))
        return QELError_TruncatedPacket;
    return qel::noThrow([&]() -> QELStatus {
        std::vector<u8> parameters, keyBits;
        QELStatus s = QELError_NoErr;
        const u8 *oid = nullptr;
        std::size_t oidLength = 0;
        auto integerDER = [&](const MPIView &v, std::vector<u8> &out) -> QELStatus {
            IntegerRecord y(codec);
            *y.out() = asn1New_OctetString(codec);
            if (!y)
                return QELError_OutOfMemory;
            if (QELStatus r = setUnsigned(codec, y.get(), v); r != QELError_NoErr)
                return r;
            return encodeRecord(codec, asn1Sizeof_Integer, asn1Pack_Integer, y.get(), out);
        };
        if (algorithm == 1) {
            oid = kRSAEncryption;
            oidLength = sizeof kRSAEncryption;
            parameters = {0x05, 0x00};
            s = numbersDER<ASN1Key_RSAPublicKey, asn1KeyFree_RSAPublicKey>(
                codec, asn1KeyNew_RSAPublicKey, {&ASN1Key_RSAPublicKey::modulus, &ASN1Key_RSAPublicKey::publicExponent},
                mpi, asn1KeySizeof_RSAPublicKey, asn1KeyPack_RSAPublicKey, keyBits);
        } else if (algorithm == 17) {
            oid = kIdDSA;
            oidLength = sizeof kIdDSA;
            s = numbersDER<ASN1Key_DssParms, asn1KeyFree_DssParms>(
                codec, asn1KeyNew_DssParms, {&ASN1Key_DssParms::p, &ASN1Key_DssParms::q, &ASN1Key_DssParms::g}, mpi,
                asn1KeySizeof_DssParms, asn1KeyPack_DssParms, parameters);
            if (s == QELError_NoErr)
                s = integerDER(mpi[3], keyBits);
        } else {
            oid = kElGamal;
            oidLength = sizeof kElGamal;
            s = numbersDER<ASN1Key_ElGamalParameters, asn1KeyFree_ElGamalParameters>(
                codec, asn1KeyNew_ElGamalParameters, {&ASN1Key_ElGamalParameters::p, &ASN1Key_ElGamalParameters::g},
                mpi, asn1KeySizeof_ElGamalParameters, asn1KeyPack_ElGamalParameters, parameters);
            if (s == QELError_NoErr)
                s = integerDER(mpi[2], keyBits);
        }
        if (s != QELError_NoErr)
            return s;
        if (asn1SetOctetString(codec, &spki->algorithm.algorithm, oid, oidLength) != 0)
            return QELError_OutOfMemory;
        if (spki->algorithm.parameters == nullptr)
            spki->algorithm.parameters = asn1New_OctetString(codec);
        if (spki->algorithm.parameters == nullptr ||
            asn1SetOctetString(codec, spki->algorithm.parameters, parameters.data(), parameters.size()) != 0 ||
            asn1SetBitString(codec, &spki->subjectPublicKey, keyBits.data(), keyBits.size(), 0) != 0)
            return QELError_OutOfMemory;
        return QELError_NoErr;
    });
}

// ---- key packet bodies from certificates and PKCS #8 keys ----------------------------------------
namespace {

constexpr u8 kKeyCreationExtension[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xB9, 0x70, 0x08, 0x01, 0x01};
constexpr u8 kBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr u8 kKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr char kCreationPrefix[] = "QELKeyCreation=0x";

// An INTEGER's content octets.
struct Number {
    const u8 *data = nullptr;
    std::size_t length = 0;
};

// The reads of a certificate's names and extensions below take one that
// does not decode for one that is absent; memory running out
// is no answer, or a CA's constraints, its key usage or its key's creation
// time would be dropped from what is kept of it.

// The creation time a subject attribute names (*found 0: none).
QELStatus creationFromName(ASN1Context *codec, const ASN1Key_Name *subject, std::uint32_t *found)
{
    QELStatus status = QELError_NoErr;
    forEachAttribute(subject, [&](const ASN1Key_AttributeTypeAndValue &a) {
        if (a.type.length != 3 || a.type.data[0] != 0x55 || a.type.data[1] != 0x04 ||
            (a.type.data[2] != 13 && a.type.data[2] != 11))
            return true;
        DirectoryStringRecord ds(codec);
        if (QELStatus s = unpack(codec, asn1KeyUnpack_DirectoryString, asn1KeyFree_DirectoryString, ds.out(),
                                 a.value.data, a.value.length);
            s == QELError_OutOfMemory) {
            status = s;
            return false;
        } else if (s != QELError_NoErr || ds->alternative == nullptr) {
            return true;
        }
        auto *s = static_cast<ASN1_OctetString *>(ds->alternative);
        if (s->length != 25 || std::memcmp(s->data, kCreationPrefix, 17) != 0)
            return true;
        std::uint32_t v = 0;
        for (int i = 17; i < 25; ++i) {
            const u8 c = s->data[i];
            const std::uint32_t d = c <= '9' ? c - '0' : c <= 'F' ? c - 'A' + 10 : c - 'a' + 10;
            v = (v << 4) | (d & 0xF);
        }
        *found = v;
        return false;
    });
    return status;
}

// The creation time the key-creation extension carries (*found 0: none).
QELStatus creationFromExtension(ASN1Context *codec, const ASN1Key_Extensions *extensions, std::uint32_t *found)
{
    QELStatus status = QELError_NoErr;
    forEachExtension(extensions, [&](const ASN1Key_Extension &e) {
        if (!oidIs(e.extnID, kKeyCreationExtension))
            return true;
        Record<ASN1Key_KeyCreationInfo, asn1KeyFree_KeyCreationInfo> info(codec);
        if (QELStatus s = unpack(codec, asn1KeyUnpack_KeyCreationInfo, asn1KeyFree_KeyCreationInfo, info.out(),
                                 e.extnValue.data, e.extnValue.length);
            s != QELError_NoErr) {
            status = s == QELError_OutOfMemory ? s : QELError_NoErr;
            return s != QELError_OutOfMemory;
        }
        const ASN1Key_Time &t = info->creationTime;
        const auto *text = static_cast<const ASN1_OctetString *>(t.alternative);
        std::uint32_t v = 0;
        if (text == nullptr ||
            qelX509TimeTextToSeconds(text->data, text->length, t.identifier != 0x17 && t.identifier != 0x37, &v) !=
                QELError_NoErr)
            return true;
        *found = v;
        return false;
    });
    return status;
}

// The creation time a certificate gives its key by itself: the name
// attribute, else the key-creation extension, else notBefore.
QELStatus ownCreation(ASN1Context *codec, const ASN1Key_TBSCertificate &tbs, std::uint32_t *created)
{
    *created = 0;
    if (QELStatus s = creationFromName(codec, &tbs.subject, created); s != QELError_NoErr)
        return s;
    if (*created == 0)
        if (QELStatus s = creationFromExtension(codec, tbs.extensions, created); s != QELError_NoErr)
            return s;
    if (*created == 0)
        qelX509TimeToSeconds(&tbs.validity.notBefore, created);
    return QELError_NoErr;
}

void put32(u8 *p, std::uint32_t v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// A DER SET OF SEQUENCEs walked over its received octets, so that each
// element keeps its own encoding.
class SetWalk {
public:
    // false when the input does not start with a SET whose content fits.
    [[nodiscard]] bool open(const u8 *der, std::size_t length)
    {
        cursor_ = der;
        end_ = der != nullptr ? der + length : nullptr;
        std::uint64_t content = 0;
        if (qelX509ReadTagLength(&cursor_, end_, &content) != 17)
            return false;
        end_ = cursor_ + content;
        return true;
    }
    // Hands each element, header included, to take in turn; stops at the
    // first status other than 0 that take returns, or with
    // QELError_CodecFailed at an element that is no SEQUENCE or runs past
    // the set.
    template <typename Take>
    QELStatus each(Take &&take)
    {
        while (cursor_ < end_) {
            const u8 *start = cursor_;
            std::uint64_t n = 0;
            if (qelX509ReadTagLength(&cursor_, end_, &n) != 16)
                return QELError_CodecFailed;
            cursor_ += n;
            if (QELStatus s = take(start, static_cast<std::size_t>(cursor_ - start)); s != QELError_NoErr)
                return s;
        }
        return QELError_NoErr;
    }

private:
    const u8 *cursor_ = nullptr;
    const u8 *end_ = nullptr;
};

// The database of a ring made here: *outDB only when it opens.
QELStatus openRing(QELContext *context, const u8 *ring, std::size_t length, QELKeyDB **outDB)
{
    QELKeyDB *db = nullptr;
    const QELStatus s = qelKeyDBOpenFromBuffer(context, ring, length, &db);
    if (s == QELError_NoErr)
        *outDB = db;
    return s;
}


// A codec whose blocks are secure and wiped: for records that hold secret
// numbers.
void *secureAlloc(ASN1Allocator *self, std::uint64_t size)
{
    if (size > SIZE_MAX)
        return nullptr;
    return qelMemAllocSecure(static_cast<QELMemoryMgr *>(self->userData), static_cast<std::size_t>(size), 0);
}
std::int32_t secureRealloc(ASN1Allocator *self, void **block, std::uint64_t newSize)
{
    // A first block is taken secure; a secure block stays secure when it
    // grows, and the memory manager wipes what it leaves (and every secure
    // block it frees).
    if (*block == nullptr) {
        void *p = secureAlloc(self, newSize);
        if (p == nullptr)
            return kCodecOutOfMemory;
        *block = p;
        return 0;
    }
    return qelX509AsnRealloc(self, block, newSize);
}

class SecureCodec {
public:
    explicit SecureCodec(QELMemoryMgr *mgr) : allocator_{mgr, secureAlloc, secureRealloc, qelX509AsnFree}, context_{0, &allocator_} {}
    SecureCodec(const SecureCodec &) = delete;
    SecureCodec &operator=(const SecureCodec &) = delete;
    ASN1Context *get() { return &context_; }

private:
    ASN1Allocator allocator_;
    ASN1Context context_;
};

} // namespace

QELStatus qelX509MakeKeyPacketBody(QELContext *context, QELKeyDB *keyDB, ASN1Context *codec,
                                   ASN1Key_Certificate *certificate, ASN1Key_PrivateKeyInfo *privateKeyInfo,
                                   std::uint8_t *out, std::size_t *inOutSize)
{
    if (codec == nullptr || inOutSize == nullptr || (certificate == nullptr && privateKeyInfo == nullptr))
        return QELError_BadParams;
    const bool pkcs8 = privateKeyInfo != nullptr;
    std::int32_t algorithm = 0;
    if (QELStatus s = qelX509SigAlgorithmToIds(pkcs8 ? &privateKeyInfo->privateKeyAlgorithm.algorithm
                                                     : &certificate->tbsCertificate.subjectPublicKeyInfo.algorithm.algorithm,
                                               &algorithm, nullptr);
        s != QELError_NoErr)
        return s;
    if (pkcs8 && algorithm != 1)
        return QELError_PublicKeyNotFound;
    Number numbers[6];
    int publicCount = 0, total = 0;
    SPKINumbers spkiNumbers(codec);
    // The secret numbers are decoded into secure blocks that are wiped when
    // they go.
    SecureCodec secureCodec(contextMgr(context));
    Record<ASN1Key_RSAPrivateKey, asn1KeyFree_RSAPrivateKey> rsaSecret(secureCodec.get());
    auto number = [](const ASN1_Integer &i) { return Number{i.data, static_cast<std::size_t>(i.length)}; };
    if (pkcs8) {
        const ASN1_OctetString &key = privateKeyInfo->privateKey;
        if (QELStatus s = unpack(secureCodec.get(), asn1KeyUnpack_RSAPrivateKey, asn1KeyFree_RSAPrivateKey,
                                 rsaSecret.out(), key.data, key.length);
            s != QELError_NoErr)
            return s;
        numbers[0] = number(rsaSecret->modulus);
        numbers[1] = number(rsaSecret->publicExponent);
        numbers[2] = number(rsaSecret->privateExponent);
        numbers[3] = number(rsaSecret->prime2);
        numbers[4] = number(rsaSecret->prime1);
        numbers[5] = number(rsaSecret->coefficient);
        publicCount = 2;
        total = 6;
    } else {
        if (QELStatus s = spkiNumbers.read(codec, certificate->tbsCertificate.subjectPublicKeyInfo);
            s != QELError_NoErr)
            return s;
        for (const std::span<const u8> n : spkiNumbers.numbers())
            numbers[publicCount++] = Number{n.data(), n.size()};
        total = publicCount;
    }
    std::size_t sizes[6] = {};
    std::size_t publicSize = 0, allSize = 0;
    for (int i = 0; i < total; ++i) {
        if (QELStatus s = qelX509MPIFromUnsigned(numbers[i].data, numbers[i].length, nullptr, &sizes[i]);
            s != QELError_NoErr)
            return s;
        allSize += sizes[i];
        if (i < publicCount)
            publicSize += sizes[i];
    }
    // The public-MPI hash names the key in every database, whatever its
    // packet version and creation time.
    qel::WipedBuffer<u8> mpis(contextMgr(context), publicSize, false);
    if (!mpis)
        return QELError_OutOfMemory;
    for (std::size_t i = 0, at = 0; i < static_cast<std::size_t>(publicCount); at += sizes[i], ++i)
        static_cast<void>(qelX509MPIFromUnsigned(numbers[i].data, numbers[i].length, mpis.get() + at, nullptr));
    u8 hash[20];
    qel::packet::qelKeyFingerprintV4(mpis.get(), publicSize, hash);
    // A certificate gives its key the creation time its own data name, and
    // its key is the held key of these numbers made then: two keys that
    // certificates made of one key pair at two times stay two, whichever
    // certificate came first. Where none is, it joins an OpenPGP key of the
    // numbers (a packet no certificate makes), taking its creation time. A
    // PKCS #8 key is the secret of the key of its numbers held. Only the
    // database named is searched: what a conversion makes never depends on
    // which other databases of the context happen to be open (other threads
    // may be releasing them).
    std::uint32_t created = 0;
    if (!pkcs8)
        if (QELStatus s = ownCreation(codec, certificate->tbsCertificate, &created); s != QELError_NoErr)
            return s;
    QELKeyObject *found = keyDB == nullptr ? nullptr
                          : pkcs8        ? qelKeyDBFindKeyByFingerprint(keyDB, hash)
                                         : qelKeyDBFindKeyForCertificate(keyDB, hash, created);
    const u8 *foundBody = nullptr;
    std::size_t foundLength = 0;
    u8 version = algorithm == 1 ? 3 : 4;
    if (found != nullptr) {
        std::size_t packetLength = 0;
        const u8 *packet = qelKeyObjRawPacket(found, &packetLength);
        if (packet == nullptr)
            return qelKeyDBGetLastError(qelKeyObjKeyDB(found));
        const std::size_t header = qel::packet::qelPacketHeaderSize(packet, packetLength);
        if (header == 0 || header >= packetLength)
            return QELError_TruncatedPacket;
        foundBody = packet + header;
        foundLength = packetLength - header;
        version = foundBody[0];
        if (foundLength < (version < 4 ? 7u : 5u))
            return QELError_TruncatedPacket;
    } else if (pkcs8) {
        return QELError_PublicKeyNotFound;
    }
    const std::size_t fixed = version < 4 ? 8 : 6;
    std::size_t size = allSize + fixed + (pkcs8 ? 3 : 0);
    if (out == nullptr) {
        *inOutSize = size;
        return QELError_NoErr;
    }
    out[0] = version;
    if (foundBody != nullptr)
        std::memcpy(out + 1, foundBody + 1, 4);
    else
        put32(out + 1, created);
    std::size_t at = 5;
    if (version < 4) {
        out[5] = foundBody != nullptr ? foundBody[5] : 0;
        out[6] = foundBody != nullptr ? foundBody[6] : 0;
        at = 7;
    }
    out[at++] = static_cast<u8>(algorithm);
    std::memcpy(out + at, mpis.get(), publicSize);
    at += publicSize;
    if (pkcs8) {
        out[at++] = 0;
        const std::size_t secretStart = at;
        for (int i = publicCount; i < total; ++i) {
            if (QELStatus s = qelX509MPIFromUnsigned(numbers[i].data, numbers[i].length, out + at, nullptr);
                s != QELError_NoErr)
                return s;
            at += sizes[i];
        }
        std::uint32_t sum = 0;
        for (std::size_t i = secretStart; i < at; ++i)
            sum += out[i];
        out[at++] = u8(sum >> 8);
        out[at++] = u8(sum);
    }
    return QELError_NoErr;
}

// ---- the signature packet and user ID of a certificate --------------------------------------------
namespace {

// The value of a non-negative INTEGER of at most four octets.
bool smallUnsigned(const ASN1_Integer &i, std::uint32_t &out)
{
    std::size_t n = static_cast<std::size_t>(i.length);
    const u8 *p = i.data;
    if (p == nullptr || n == 0 || (p[0] & 0x80))
        return false;
    while (n > 1 && p[0] == 0) {
        ++p;
        --n;
    }
    if (n > 4)
        return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k)
        out = (out << 8) | p[k];
    return true;
}

// The public-key algorithm of a signature that a checked certificate stands
// for (RFC 4880 leaves 100 to 110 to private use).
constexpr u8 kCertificateAlgorithm = 100;

// The creation and expiration subpackets of the certificate's validity.
QELStatus qelX509ValiditySubpackets(std::vector<u8> &out, ASN1Key_Certificate *certificate)
{
    std::int64_t from = 0, to = 0;
    const ASN1Key_Validity &v = certificate->tbsCertificate.validity;
    for (auto [time, target] : {std::pair{&v.notBefore, &from}, std::pair{&v.notAfter, &to}}) {
        const auto *text = static_cast<const ASN1_OctetString *>(time->alternative);
        if (text == nullptr)
            return QELError_BadDER;
        if (QELStatus s = qelX509TimeTextToSeconds64(text->data, text->length,
                                                     time->identifier != 0x17 && time->identifier != 0x37, target);
            s != QELError_NoErr)
            return s;
    }
    if (to < from || from > 0xFFFFFFFFll)
        return QELError_BadDER;
    // A certificate may run past the end of the SDK's 32-bit calendar (to
    // 9999, or "no expiry" as RFC 5280 writes it): its signature then
    // expires with the calendar.
    to = std::min<std::int64_t>(to, 0xFFFFFFFFll);
    u8 created[4], expires[4];
    put32(created, static_cast<std::uint32_t>(from));
    // An expiration of 0 would mean "never": a certificate valid for one
    // instant expires one second after it.
    put32(expires, to == from ? 1 : static_cast<std::uint32_t>(to - from));
    static_cast<void>(qel::packet::appendSubpacket(out, octet(SubpacketType::SignatureCreationTime), false, created));
    static_cast<void>(qel::packet::appendSubpacket(out, octet(SubpacketType::SignatureExpirationTime), false, expires));
    return QELError_NoErr;
}

// A trust signature for a CA certificate: depth from its path length.
QELStatus qelX509TrustSubpacket(std::vector<u8> &out, QELContext *context, ASN1Context *codec,
                                ASN1Key_Certificate *certificate)
{
    int depth = -1;
    QELStatus status = QELError_NoErr;
    forEachExtension(certificate->tbsCertificate.extensions, [&](const ASN1Key_Extension &e) {
        if (!oidIs(e.extnID, kBasicConstraints))
            return true;
        Record<ASN1Key_BasicConstraints, asn1KeyFree_BasicConstraints> bc(codec);
        if (QELStatus s = unpack(codec, asn1KeyUnpack_BasicConstraints, asn1KeyFree_BasicConstraints, bc.out(),
                                 e.extnValue.data, e.extnValue.length);
            s != QELError_NoErr) {
            status = s == QELError_OutOfMemory ? s : QELError_NoErr;
            return s != QELError_OutOfMemory;
        }
        if (bc->cA == nullptr || bc->cA->value == 0)
            return true;
        if (bc->pathLenConstraint == nullptr) {
            depth = 255;
            return false;
        }
        std::uint32_t n = 0;
        if (!smallUnsigned(*bc->pathLenConstraint, n))
            return true;
        depth = static_cast<int>((n + 1) & 0xFF);
        return false;
    });
    if (status != QELError_NoErr || depth < 0)
        return status;
    const u8 trust[2] = {static_cast<u8>(depth),
                         static_cast<u8>(qelTrustLevelToValue(qelContextGetSettings(context), 6))};
    static_cast<void>(qel::packet::appendSubpacket(out, octet(SubpacketType::TrustSignature), false, trust));
    return QELError_NoErr;
}

// The key flags the certificate's key usage allows.
QELStatus qelX509KeyFlagsSubpacket(std::vector<u8> &out, ASN1Context *codec, ASN1Key_Certificate *certificate)
{
    int flags = -1;
    QELStatus status = QELError_NoErr;
    forEachExtension(certificate->tbsCertificate.extensions, [&](const ASN1Key_Extension &e) {
        if (!oidIs(e.extnID, kKeyUsage))
            return true;
        Record<ASN1_BitString, asn1Free_BitString> bits(codec);
        if (QELStatus s = unpack(codec, asn1Unpack_BitString, asn1Free_BitString, bits.out(), e.extnValue.data,
                                 e.extnValue.length);
            s == QELError_OutOfMemory) {
            status = s;
            return false;
        } else if (s != QELError_NoErr || bits->length < 1 || bits->length > 4) {
            return true;
        }
        const u8 b0 = bits->data[0];
        flags = 0;
        if (b0 & 0x06) flags |= 0x01;      // keyCertSign, cRLSign
        if (b0 & 0xC0) flags |= 0x02;      // digitalSignature, nonRepudiation
        if (b0 & 0x38) flags |= 0x0C;      // keyEncipherment, dataEncipherment, keyAgreement
        return false;
    });
    if (status != QELError_NoErr || flags < 0)
        return status;
    const u8 flag = static_cast<u8>(flags);
    static_cast<void>(qel::packet::appendSubpacket(out, octet(SubpacketType::KeyFlags), false, {&flag, 1}));
    return QELError_NoErr;
}

// The signature body: a version 4 certification whose hashed area carries
// the validity, trust and key flags and then the certificate as it was
// received, so that a BER or unsorted certificate still regenerates the
// stored packet. The public-key algorithm is the private 100 once the
// certificate's value octet says it was checked; the signature proper is
// empty (no unhashed area, a zero digest prefix and the MPI 1).
QELStatus sigPacketBody(QELContext *context, ASN1Context *codec, ASN1Key_Certificate *certificate, const u8 *der,
                        std::size_t derLength, u8 valueOctet, std::vector<u8> &body)
{
    std::vector<u8> hashed;
    if (QELStatus s = qelX509ValiditySubpackets(hashed, certificate); s != QELError_NoErr)
        return s;
    if (QELStatus s = qelX509TrustSubpacket(hashed, context, codec, certificate); s != QELError_NoErr)
        return s;
    if (QELStatus s = qelX509KeyFlagsSubpacket(hashed, codec, certificate); s != QELError_NoErr)
        return s;
    std::int32_t publicKey = 0, hashId = 0;
    if (QELStatus s = qelX509SigAlgorithmToIds(&certificate->signatureAlgorithm.algorithm, &publicKey, &hashId);
        s != QELError_NoErr)
        return s;
    if (derLength > qel::packet::kSigMaxArea) // no hashed area could hold it
        return QELError_PacketTooLarge;
    std::vector<u8> carried = {qel::packet::kPrivateX509Certificate, 1, valueOctet};
    carried.insert(carried.end(), der, der + derLength);
    static_cast<void>(qel::packet::appendSubpacket(hashed, octet(SubpacketType::PrivateX509), false, carried));
    const u8 algorithm = valueOctet >= 4 ? kCertificateAlgorithm : 0;
    if (!qel::packet::appendSigV4Hashed(body, octet(SigType::GenericCertification), algorithm, static_cast<u8>(hashId),
                                        hashed) ||
        !qel::packet::appendSigArea(body, {}))
        return QELError_PacketTooLarge;
    body.insert(body.end(), {0, 0, 0, 1, 1}); // digest prefix, MPI 1
    return QELError_NoErr;
}

} // namespace

QELStatus qelX509MakeSigPacketBody(QELContext *context, ASN1Context *codec, ASN1Key_Certificate *certificate,
                                   const std::uint8_t *der, std::size_t derLength, std::uint8_t valueOctet,
                                   std::uint8_t *out, std::size_t *outSize)
{
    if (outSize == nullptr || certificate == nullptr || der == nullptr)
        return QELError_BadParams;
    if (out == nullptr)
        *outSize = 0;
    return qel::noThrow([&]() -> QELStatus {
        std::vector<u8> body;
        if (QELStatus s = sigPacketBody(context, codec, certificate, der, derLength, valueOctet, body);
            s != QELError_NoErr)
            return s;
        if (out == nullptr) {
            *outSize = body.size();
            return QELError_NoErr;
        }
        // The room given is the size measured before: a body that grew
        // since is never written past it.
        if (body.size() > *outSize)
            return QELError_BufferTooSmall;
        std::memcpy(out, body.data(), body.size());
        *outSize = body.size();
        return QELError_NoErr;
    });
}

QELStatus qelX509UserIDText(ASN1Context *codec, ASN1Key_Certificate *certificate, std::uint8_t *buffer,
                            std::size_t *inOutSize)
{
    return qel::noThrow([&]() -> QELStatus {
        std::string cn, mail;
        bool haveCN = false, haveMail = false;
        QELStatus status = QELError_NoErr;
        forEachAttribute(&certificate->tbsCertificate.subject, [&](const ASN1Key_AttributeTypeAndValue &a) {
            const bool isCN = a.type.length == 3 && a.type.data[0] == 0x55 && a.type.data[1] == 4 && a.type.data[2] == 3;
            const bool isMail = oidIs(a.type, kEmailAddress);
            if ((isCN && !haveCN) || (isMail && !haveMail)) {
                DirectoryStringRecord ds(codec);
                const QELStatus s = unpack(codec, asn1KeyUnpack_DirectoryString, asn1KeyFree_DirectoryString,
                                           ds.out(), a.value.data, a.value.length);
                if (s == QELError_OutOfMemory) {
                    status = s;
                    return false;
                }
                if (s == QELError_NoErr && ds->alternative != nullptr) {
                    auto *text = static_cast<ASN1_OctetString *>(ds->alternative);
                    (isCN ? cn : mail).assign(reinterpret_cast<const char *>(text->data), text->length);
                    (isCN ? haveCN : haveMail) = true;
                }
            }
            return !(haveCN && haveMail);
        });
        if (status != QELError_NoErr)
            return status;
        if (haveCN && !haveMail) {
            std::vector<u8> address;
            const QELStatus s = findAltName(codec, certificate->tbsCertificate.extensions, 0x81, address);
            if (s == QELError_NoErr) {
                mail.assign(address.begin(), address.end());
                haveMail = true;
            } else if (s != QELError_ItemNotFound) {
                return s;
            }
        }
        if (!haveCN || !haveMail)
            return qelX509NameText(codec, &certificate->tbsCertificate.subject, buffer, inOutSize);
        const std::string text = cn + " <" + mail + ">";
        return copyOut(text.data(), text.size(), buffer, inOutSize);
    });
}

// ---- import ------------------------------------------------------------------------------------
QELStatus qelX509CertToKeyRing(QELContext *context, ASN1Context *codec, ASN1Key_Certificate *certificate,
                               const std::uint8_t *der, std::size_t derLength, QELKeyDB *keyDB,
                               QELKeyDB **outDB)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    std::size_t sigSize = 0, userSize = 0, keySize = 0;
    if (QELStatus s = qelX509MakeSigPacketBody(context, codec, certificate, der, derLength, 4, nullptr, &sigSize);
        s != QELError_NoErr)
        return s;
    if (QELStatus s = qelX509UserIDText(codec, certificate, nullptr, &userSize); s != QELError_NoErr)
        return s;
    if (QELStatus s = qelX509MakeKeyPacketBody(context, keyDB, codec, certificate, nullptr, nullptr, &keySize);
        s != QELError_NoErr)
        return s;
    // Two-octet packet lengths: larger bodies are refused, never truncated.
    if (sigSize > 0xFFFF || userSize > 0xFFFF || keySize > 0xFFFF)
        return QELError_PacketTooLarge;
    qel::packet::PacketBuilder ring(contextMgr(context), false);
    if (!ring.reserve(3 * qel::packet::PacketBuilder::kMaxHeader + keySize + userSize + sigSize))
        return QELError_OutOfMemory;
    QELStatus s = ring.packet(qel::packet::keyRingOctet(qel::packet::Tag::PublicKey), keySize, [&](u8 *body) {
        std::size_t n = keySize;
        return qelX509MakeKeyPacketBody(context, keyDB, codec, certificate, nullptr, body, &n);
    });
    if (s == QELError_NoErr)
        s = ring.packet(qel::packet::keyRingOctet(qel::packet::Tag::UserID), userSize, [&](u8 *body) {
            std::size_t n = userSize;
            return qelX509UserIDText(codec, certificate, body, &n);
        });
    if (s == QELError_NoErr)
        s = ring.packet(qel::packet::keyRingOctet(qel::packet::Tag::Signature), sigSize, [&](u8 *body) {
            std::size_t n = sigSize;
            return qelX509MakeSigPacketBody(context, codec, certificate, der, derLength, 4, body, &n);
        });
    if (s != QELError_NoErr)
        return s;
    if ((s = openRing(context, ring.data(), ring.size(), outDB)) != QELError_NoErr)
        return s;
    // The signature is the certificate read here: its word binds the key
    // wherever it is copied, where a packet's own mark never does.
    qelKeyDBMarkMadeFromCertificates(*outDB);
    return QELError_NoErr;
}

QELStatus qelX509ImportCertificate(const std::uint8_t *der, std::size_t length, QELContext *context,
                                   QELKeyDB *keyDB, QELKeyDB **outDB)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    DecodedCertificate cert(contextMgr(context));
    if (QELStatus s = cert.decode(der, length); s != QELError_NoErr)
        return s;
    return qelX509CertToKeyRing(context, cert.codec(), cert.get(), der, length, keyDB, outDB);
}

QELStatus qelX509ImportCertificateSet(const std::uint8_t *der, std::size_t length, QELContext *context,
                                      QELKeyDB *keyDB, QELKeyDB **outDB)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    // Each certificate keeps its own encoding in the ring.
    SetWalk set;
    if (!set.open(der, length))
        return QELError_CodecFailed;
    QELKeyDB *db = nullptr;
    if (QELStatus s = qelKeyDBNewInMemory(context, &db); s != QELError_NoErr)
        return s;
    // A certificate that cannot be used (an algorithm or a key the
    // database does not take) is passed over: the others are imported and
    // the refusal is left as the result's last error. A set whose
    // certificates are all refused, broken framing and a lack of memory
    // fail the whole set.
    QELStatus refused = QELError_NoErr;
    std::size_t taken = 0;
    QELStatus status = set.each([&](const u8 *element, std::size_t n) -> QELStatus {
        QELKeyDB *one = nullptr;
        const QELStatus s = qelX509ImportCertificate(element, n, context, keyDB, &one);
        if (s == QELError_OutOfMemory)
            return s;
        if (s != QELError_NoErr) {
            if (refused == QELError_NoErr)
                refused = s;
            return QELError_NoErr;
        }
        const QELStatus added = qelKeyDBAddKeySet(qelKeyDBRootSet(one), db, nullptr);
        static_cast<void>(qelKeyDBRelease(one)); // our own reference
        ++taken;
        return added;
    });
    if (status == QELError_NoErr && taken == 0 && refused != QELError_NoErr)
        status = QELError_CodecFailed;
    if (status != QELError_NoErr) {
        static_cast<void>(qelKeyDBRelease(db)); // nothing of a failed set is returned
        return status;
    }
    qelKeyDBSetLastError(db, refused);
    *outDB = db;
    return QELError_NoErr;
}

QELStatus qelX509ImportPrivateKeyInfo(const std::uint8_t *der, std::size_t length, QELContext *context,
                                      QELKeyDB *keyDB, QELKeyDB **outDB)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    SecureCodec codec(contextMgr(context));
    Record<ASN1Key_PrivateKeyInfo, asn1KeyFree_PrivateKeyInfo> info(codec.get());
    if (QELStatus s = unpack(codec.get(), asn1KeyUnpack_PrivateKeyInfo, asn1KeyFree_PrivateKeyInfo, info.out(), der,
                             length);
        s != QELError_NoErr)
        return s;
    std::size_t size = 0;
    if (QELStatus s = qelX509MakeKeyPacketBody(context, keyDB, codec.get(), nullptr, info.get(), nullptr, &size);
        s != QELError_NoErr)
        return s;
    if (size > 0xFFFF)
        return QELError_PacketTooLarge;
    // The packet holds the secret numbers unprotected: secure and wiped.
    qel::packet::PacketBuilder packet(contextMgr(context), true);
    if (QELStatus s = packet.packet(qel::packet::keyRingOctet(qel::packet::Tag::SecretKey), size, [&](u8 *body) {
            std::size_t n = size;
            return qelX509MakeKeyPacketBody(context, keyDB, codec.get(), nullptr, info.get(), body, &n);
        });
        s != QELError_NoErr)
        return s;
    return openRing(context, packet.data(), packet.size(), outDB);
}

// ---- revocation lists into key rings --------------------------------------------------------------
namespace {

constexpr u8 kIssuingDistributionPoint[] = {0x55, 0x1D, 0x1C};
constexpr u8 kAuthorityKeyIdentifier[] = {0x55, 0x1D, 0x23};
constexpr u8 kSubjectKeyIdentifier[] = {0x55, 0x1D, 0x0E};

// The keyIdentifier of an authorityKeyIdentifier's value, or nothing.
std::span<const u8> authorityKeyId(const u8 *value, std::size_t length)
{
    qel::ByteCursor in(std::span<const u8>(value, length));
    qel::DERElement sequence, first;
    if (!qel::readDERElement(in, qel::kDERRulesMinimal, sequence) || sequence.identifier != 0x30)
        return {};
    qel::ByteCursor inner(sequence.contents);
    if (!qel::readDERElement(inner, qel::kDERRulesMinimal, first) || first.identifier != 0x80)
        return {};
    return first.contents;
}

// The octets of a subjectKeyIdentifier's value, or nothing.
std::span<const u8> subjectKeyId(const u8 *value, std::size_t length)
{
    qel::ByteCursor in(std::span<const u8>(value, length));
    qel::DERElement id;
    if (!qel::readDERElement(in, qel::kDERRulesMinimal, id) || id.identifier != 0x04)
        return {};
    return id.contents;
}

const u8 *firstUserIDPacket(QELKeyObject *key, std::size_t *outLength)
{
    *outLength = 0;
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next)
        if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_UserID)
            return qelKeyObjRawPacket(c, outLength);
    return nullptr;
}

// What a CRL's key ring needs of its records: the issuer's name, the point
// its issuingDistributionPoint names (empty for none) and its times.
struct CRLHead {
    std::vector<u8> issuer;
    std::vector<u8> point;
    QELX509CRLTimes times{};
    // The keyIdentifier its authorityKeyIdentifier names (empty: none).
    std::vector<u8> authority;
};

// The CRL, whose DER profile the caller has checked, decoded whole as the
// key database reads it, in an arena of this call: its records (maybe
// hundreds of thousands of entries) are given back before the ring is
// made, not held beside it.
QELStatus readCRLHead(QELContext *context, const u8 *der, std::size_t length, CRLHead &head)
{
    qel::pki::ArenaCodec arena(contextMgr(context));
    ASN1Context *codec = arena.get();
    // The caller has checked the DER profile, which the reader of CRLs would
    // check again. Never freed record by record: the arena gives all of it
    // back at once.
    ASN1Key_CertificateList *crl = nullptr;
    if (QELStatus s = unpack<ASN1Key_CertificateList>(codec, asn1KeyUnpack_CertificateList,
                                                      asn1KeyFree_CertificateList, &crl, der, length);
        s != QELError_NoErr)
        return s;
    if (QELStatus s = encodeRecord(codec, asn1KeySizeof_Name, asn1KeyPack_Name, &crl->tbsCertList.issuer, head.issuer);
        s != QELError_NoErr)
        return s;
    qelX509TimeToSeconds(&crl->tbsCertList.thisUpdate, &head.times.thisUpdate);
    qelX509TimeToSeconds(crl->tbsCertList.nextUpdate, &head.times.nextUpdate);
    bool pointRead = false;
    forEachExtension(crl->tbsCertList.crlExtensions, [&](const ASN1Key_Extension &e) {
        if (oidIs(e.extnID, kAuthorityKeyIdentifier)) {
            const std::span<const u8> id = authorityKeyId(e.extnValue.data, static_cast<std::size_t>(e.extnValue.length));
            head.authority.assign(id.begin(), id.end());
            return true;
        }
        if (pointRead || !oidIs(e.extnID, kIssuingDistributionPoint))
            return true;
        Record<ASN1Key_IssuingDistributionPoint, asn1KeyFree_IssuingDistributionPoint> idp(codec);
        if (unpack(codec, asn1KeyUnpack_IssuingDistributionPoint, asn1KeyFree_IssuingDistributionPoint, idp.out(),
                   e.extnValue.data, e.extnValue.length) != QELError_NoErr)
            return true;
        ASN1Key_DistributionPointName *dp = idp->distributionPoint;
        if (dp == nullptr || (dp->identifier != 0xA0 && dp->identifier != 0x80) || dp->alternative == nullptr)
            return true;
        if (encodeRecord(codec, asn1KeySizeof_GeneralNames, asn1KeyPack_GeneralNames,
                         static_cast<ASN1Key_GeneralNames *>(dp->alternative), head.point) != QELError_NoErr)
            head.point.clear();
        pointRead = !head.point.empty();
        return true;
    });
    return QELError_NoErr;
}

// The live key of a database of this process whose packet is the given
// one, or null.
QELKeyObject *sameKeyIn(QELKeyDB *db, const u8 *packet, std::size_t length)
{
    for (QELKeyObject *k = db != nullptr && !qelKeyDBIsRemote(db) ? db->firstKey : nullptr; k != nullptr; k = k->next) {
        std::size_t kLength = 0;
        const u8 *kPacket = qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key ? qelKeyObjRawPacket(k, &kLength)
                                                                                        : nullptr;
        if (kPacket != nullptr && kLength == length && std::memcmp(kPacket, packet, length) == 0)
            return k;
    }
    return nullptr;
}

// Whether a certificate's subjectKeyIdentifier names the key a CRL's
// authorityKeyIdentifier names: 1 it does, 0 it names another, -1 either
// lacks one (or the certificate cannot be read).
int namesKey(QELContext *context, QELKeyObject *cert, const std::vector<u8> &authority)
{
    std::size_t length = 0;
    const u8 *der = authority.empty() ? nullptr : qelKeyObjSigX509Data(cert, &length);
    DecodedCertificate decoded(contextMgr(context));
    if (der == nullptr || decoded.decode(der, length) != QELError_NoErr)
        return -1;
    int answer = -1;
    forEachExtension(decoded->tbsCertificate.extensions, [&](const ASN1Key_Extension &e) {
        if (!oidIs(e.extnID, kSubjectKeyIdentifier))
            return true;
        const std::span<const u8> id = subjectKeyId(e.extnValue.data, static_cast<std::size_t>(e.extnValue.length));
        if (!id.empty())
            answer = id.size() == authority.size() && std::equal(id.begin(), id.end(), authority.begin()) ? 1 : 0;
        return false;
    });
    return answer;
}

// The keys of the certificates of a CRL issuer's name that the searched
// databases hold (none when none is given: an import reads only the
// databases it was given), each once: a CA that changed its key holds one
// certificate for each. Where the CRL names its key by identifier, the key
// of a certificate that names the same comes first, then those whose
// certificates carry no identifier; a key it names as another never signed
// it (the chain checks' rule). The key database's CRL checks rank them by
// the same QELX509KeyRanking.
QELStatus issuerKeys(QELContext *context, std::span<QELKeyDB *const> searched, const CRLHead &head,
                     std::vector<QELKeyObject *> &keys)
{
    std::vector<QELKeyObject *> certs;
    QELStatus s = QELError_NoErr;
    for (QELKeyDB *db : searched)
        if (db != nullptr && s == QELError_NoErr)
            s = qelKeyDBCertsBySubject(db, head.issuer.data(), head.issuer.size(), certs);
    QELX509KeyRanking ranking;
    for (QELKeyObject *cert : certs)
        if (QELKeyObject *key = qelKeyObjTopKey(cert); key != nullptr)
            ranking.note(key, namesKey(context, cert, head.authority));
    const std::vector<QELKeyObject *> ranked = ranking.keys();
    keys.insert(keys.end(), ranked.begin(), ranked.end());
    return s;
}

// The key ring of one CRL (its received octets) and its issuer's key
// (*outDB), or, where `into` (a database of this process) already holds
// that key, the CRL added under it there (*addedInto). The issuer's key is
// the first key of a certificate of the CRL's issuer name that verifies
// its signature: either key of a CA's changeover signs CRLs that count.
// Neither, with status 0, when it is not DER, or no such key verifies it;
// then *refused says why: QELError_BadDER, QELError_CertificateNotFound
// (no certificate of its issuer's name is held),
// QELError_BadCertificateSignature (none of their keys verifies it), or
// why its signature could not be checked at all (an algorithm the
// database does not verify).
QELStatus crlToKeyRing(QELContext *context, std::span<QELKeyDB *const> searched, const u8 *der, std::size_t length,
                       QELKeyDB *into, QELKeyDB **outDB, bool *addedInto, QELStatus *refused)
{
    *outDB = nullptr;
    *addedInto = false;
    *refused = QELError_NoErr;
    // A CRL is DER (RFC 5280), here as on every other road that brings one
    // (the record's reader would take BER): not taken, and said why.
    if (const std::int32_t strict = asn1DERProfileCertificateList(der, length); strict != 0) {
        if (strict == ASN1Error_OutOfMemory)
            return QELError_OutOfMemory;
        *refused = QELError_BadDER;
        return QELError_NoErr;
    }
    CRLHead head;
    if (QELStatus s = readCRLHead(context, der, length, head); s != QELError_NoErr)
        return s;
    std::vector<QELKeyObject *> candidates;
    if (QELStatus s = issuerKeys(context, searched, head, candidates); s != QELError_NoErr)
        return s;
    *refused = QELError_CertificateNotFound;
    QELKeyObject *key = nullptr;
    for (QELKeyObject *candidate : candidates) {
        QELPublicKeyObject *ops = qelKeyObjPublicOps(candidate, QELKeyRole_Sign);
        // A key that cannot verify is passed over; memory running out is no
        // answer, or the CRL would be left out of a run reported whole.
        if (ops == nullptr && qelKeyDBGetLastError(qelKeyObjKeyDB(candidate)) == QELError_OutOfMemory)
            return QELError_OutOfMemory;
        if (ops == nullptr)
            continue;
        const QELStatus verified = qelX509VerifySignature(context, ops, der, length);
        static_cast<void>(ops->destroy(ops)); // our own operation object
        if (verified == QELError_OutOfMemory)
            return verified;
        if (verified == QELError_NoErr) {
            key = candidate;
            break;
        }
        // A key that cannot check it at all says more than one that refuses.
        if (verified != QELError_BadCertificateSignature || *refused == QELError_CertificateNotFound)
            *refused = verified;
    }
    if (key == nullptr)
        return QELError_NoErr;
    *refused = QELError_NoErr;
    std::size_t keyLength = 0, userLength = 0;
    const u8 *keyPacket = qelKeyObjRawPacket(key, &keyLength);
    const u8 *userPacket = firstUserIDPacket(key, &userLength);
    if (keyPacket == nullptr)
        return qelKeyDBGetLastError(qelKeyObjKeyDB(key));
    // The CRL is carried as received: its signature covers those octets.
    constexpr u8 crlOctet = qel::packet::keyRingOctet(qel::packet::Tag::PrivateCRL);
    const std::size_t bodySize = qel::packet::crlBodySize(head.point.size(), length);
    qel::packet::PacketBuilder crlPacket(contextMgr(context), false);
    if (QELStatus s = crlPacket.packet(crlOctet, bodySize, [&](u8 *body) {
            return qel::packet::writeCRLBody({body, bodySize}, head.point, {der, length}) ? QELError_NoErr
                                                                                          : QELError_PacketTooLarge;
        });
        s != QELError_NoErr)
        return s;
    const bool local = !qelServiceConnected();
    // The CRLs of a set go straight under their key once it is there: a
    // CA's thousands of CRLs are not each a database added to it.
    if (QELKeyObject *held = local ? sameKeyIn(into, keyPacket, keyLength) : nullptr) {
        QELStatus s = QELError_NoErr;
        if (qelKeyDBAddCRLPacketWithTimes(crlPacket.data(), crlPacket.size(), into, held, head.times, &s) != nullptr) {
            *addedInto = true;
            return QELError_NoErr;
        }
        if (s != QELError_NoErr)
            return s;
    }
    qel::packet::PacketBuilder ring(contextMgr(context), false);
    if (!ring.add({keyPacket, keyLength}) || !ring.add({userPacket, userLength}))
        return QELError_OutOfMemory;
    // A database of this process takes the CRL under the key read from the
    // ring, with the times read above; a database of the key service reads
    // the whole ring as it comes.
    if (local) {
        QELKeyDB *db = nullptr;
        if (QELStatus s = openRing(context, ring.data(), ring.size(), &db); s != QELError_NoErr)
            return s;
        QELKeyObject *top = qelKeyDBIsRemote(db) ? nullptr : db->firstKey;
        while (top != nullptr && !(qelKeyObjIsLive(top) && qelKeyObjType(top) == QELObjectType_Key))
            top = top->next;
        QELStatus s = QELError_NoErr;
        if (top != nullptr &&
            qelKeyDBAddCRLPacketWithTimes(crlPacket.data(), crlPacket.size(), db, top, head.times, &s) != nullptr) {
            *outDB = db;
            return QELError_NoErr;
        }
        static_cast<void>(qelKeyDBRelease(db)); // ours, and not returned
        if (s != QELError_NoErr)
            return s;
    }
    if (!ring.add(crlPacket.packets()))
        return QELError_OutOfMemory;
    return openRing(context, ring.data(), ring.size(), outDB);
}

} // namespace

QELStatus qelX509ImportCRLsFrom(const std::uint8_t *der, std::size_t length, QELContext *context,
                                std::span<QELKeyDB *const> searched, QELKeyDB **outDB, std::uint32_t *outNotTaken,
                                QELStatus *outUnverified)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    if (outNotTaken != nullptr)
        *outNotTaken = 0;
    if (outUnverified != nullptr)
        *outUnverified = QELError_NoErr;
    // Every CRL of the set is taken, each over its received octets; those
    // without a known issuer or a good signature are counted.
    SetWalk set;
    if (!set.open(der, length))
        return QELError_CodecFailed;
    return qel::noThrow([&]() -> QELStatus {
        QELKeyDB *result = nullptr;
        // The index of the result's children lives across the CRLs added to
        // it: a CA's thousands of CRLs would otherwise cost a new index of
        // those already added for each one.
        std::optional<QELChildIndexScope> childIndex;
        std::uint32_t notTaken = 0;
        QELStatus unchecked = QELError_NoErr, unverified = QELError_NoErr;
        const QELStatus status = set.each([&](const u8 *element, std::size_t n) -> QELStatus {
            QELKeyDB *one = nullptr;
            bool addedInto = false;
            QELStatus refused = QELError_NoErr;
            // A CRL not taken says why in `refused`; a step that failed (memory,
            // a ring that could not be made) fails the import, rather than
            // leave the CRL out of one reported whole.
            const QELStatus s = crlToKeyRing(context, searched, element, n, result, &one, &addedInto, &refused);
            if (s != QELError_NoErr)
                return s;
            if (addedInto) {
                qelKeyDBMarkChanged(result, true);
                return QELError_NoErr;
            }
            if (one == nullptr) {
                ++notTaken;
                const bool verifiedByNone =
                    refused == QELError_CertificateNotFound || refused == QELError_BadCertificateSignature;
                QELStatus &why = verifiedByNone ? unverified : unchecked;
                if (why == QELError_NoErr)
                    why = refused;
                return QELError_NoErr;
            }
            if (result == nullptr) {
                result = one;
                childIndex.emplace(result);
                return QELError_NoErr;
            }
            const QELStatus added = qelKeyDBAddKeySet(qelKeyDBRootSet(one), result, nullptr);
            static_cast<void>(qelKeyDBRelease(one)); // our own reference
            return added;
        });
        childIndex.reset();
        if (status != QELError_NoErr) {
            if (result != nullptr)
                static_cast<void>(qelKeyDBRelease(result)); // nothing of a failed import is returned
            return status;
        }
        if (outNotTaken != nullptr)
            *outNotTaken = notTaken;
        if (outUnverified != nullptr)
            *outUnverified = unverified;
        // A CRL not DER or whose signature could not be checked is not passed
        // over in silence: alone it is the result, beside others the last
        // error.
        if (result == nullptr && unchecked != QELError_NoErr)
            return unchecked;
        if (result != nullptr && unchecked != QELError_NoErr)
            qelKeyDBSetLastError(result, unchecked);
        *outDB = result;
        return QELError_NoErr;
    });
}

QELStatus qelX509ImportCRLs(const std::uint8_t *der, std::size_t length, QELContext *context, QELKeyDB *keyDB,
                            QELKeyDB **outDB, std::uint32_t *outNotTaken)
{
    QELKeyDB *const searched[] = {keyDB};
    return qelX509ImportCRLsFrom(der, length, context, std::span(searched, keyDB != nullptr ? 1 : 0), outDB,
                                 outNotTaken, nullptr);
}

QELStatus qelX509ImportCRLsBeside(const std::uint8_t *der, std::size_t length, QELContext *context, QELKeyDB *keyDB,
                                  QELKeyDB *extraDB, QELKeyDB **outDB, QELStatus *outUnverified)
{
    QELKeyDB *const searched[] = {keyDB, extraDB};
    const std::size_t n = keyDB != nullptr || extraDB != nullptr ? 2 : 0;
    return qelX509ImportCRLsFrom(der, length, context, std::span(searched, n), outDB, nullptr, outUnverified);
}
