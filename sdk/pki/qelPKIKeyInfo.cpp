// Public-key pieces of a database key for requests, built from the same
// SubjectPublicKeyInfo the X.509 key code writes for the key.
#include "qelPKIKeyInfoInternal.h"

#include <cstring>

#include "asn1Key.h"
#include "qelAlgorithms.h"
#include "qelContext.h"
#include "qelKeyMan.h"
#include "qelKeyObjInternal.h"
#include "qelKeyProperty.h"
#include "qelMemory.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509KeysInternal.h"

namespace {

// Kept as static bytes: info->algorithm points straight at one of the two identifiers, so
// qelPublicKeyInfoFree must never free it.
constexpr std::uint8_t kRSAEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t kIdDSA[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
constexpr std::uint8_t kNull[] = {0x05, 0x00};

// Allocates at least one octet, so a zero-length block still gives a non-null pointer and null can
// only mean the allocation failed.
std::uint8_t *copyBlock(QELMemoryMgr *mgr, const std::uint8_t *data, std::uint64_t length)
{
    auto *p = static_cast<std::uint8_t *>(qelMemAlloc(mgr, length != 0 ? length : 1, 0));
    if (p != nullptr && length != 0)
        std::memcpy(p, data, length);
    return p;
}

} // namespace

QELStatus qelKeyPublicKeyInfo(QELKeyObject *key, ASN1Context *codec, QELPublicKeyInfo *info)
{
    // The info is cleared before key and codec are checked, so a caller can pass it to
    // qelPublicKeyInfoFree after any return.
    if (info == nullptr)
        return QELError_BadParams;
    *info = QELPublicKeyInfo{};
    if (key == nullptr || codec == nullptr)
        return QELError_BadParams;
    std::int32_t algorithm = 0;
    QELStatus s = qelKeyObjGetNumberProperty(key, QELProperty_Algorithm, &algorithm);
    if (s != 0)
        return s;
    // Algorithm numbers 1, 2 and 3 are all treated as RSA and 17 as DSA; any other number is
    // refused before anything is allocated.
    const bool rsa = algorithm == 1 || algorithm == 2 || algorithm == 3;
    if (!rsa && algorithm != 17)
        return QELError_UnsupportedAlgorithm;
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(qelKeyObjContext(key));
    info->algorithm = rsa ? kRSAEncryption : kIdDSA;
    info->algorithmLength = rsa ? sizeof kRSAEncryption : sizeof kIdDSA;
    // What the key signs with: SHA-256 for RSA and DSA alike.
    std::size_t oidLength = 0;
    if ((s = qelX509SigAlgorithmFor(algorithm, QELHashAlgorithm_SHA256, &info->signatureAlgorithm, &oidLength)) != 0)
        return s;
    info->signatureAlgorithmLength = oidLength;
    // Only RSA gets signature parameters, a copy of kNull; for DSA they stay null with length 0.
    if (rsa) {
        info->signatureParameters = copyBlock(mgr, kNull, sizeof kNull);
        if (info->signatureParameters == nullptr)
            return QELError_OutOfMemory;
        info->signatureParametersLength = sizeof kNull;
    }
    ASN1Key_SubjectPublicKeyInfo *spki = asn1KeyNew_SubjectPublicKeyInfo(codec);
    if (spki == nullptr)
        return QELError_OutOfMemory;
    // On an error here, or a later allocation failure, the blocks already copied stay in info; the
    // caller frees them with qelPublicKeyInfoFree.
    s = qelX509BuildSubjectPublicKeyInfo(codec, mgr, key, spki);
    if (s == 0) {
        // Absent algorithm parameters leave info->parameters null. Present but empty ones still
        // get a one-octet block, so a null block here means out of memory.
        const ASN1_Any *parameters = spki->algorithm.parameters;
        info->publicKey = copyBlock(mgr, spki->subjectPublicKey.data, spki->subjectPublicKey.length);
        info->publicKeyLength = spki->subjectPublicKey.length;
        if (parameters != nullptr) {
            info->parameters = copyBlock(mgr, parameters->data, parameters->length);
            info->parametersLength = parameters->length;
        }
        if (info->publicKey == nullptr || (parameters != nullptr && info->parameters == nullptr))
            s = QELError_OutOfMemory;
    }
    // The SubjectPublicKeyInfo is only scratch; everything info keeps was copied out above, so it
    // is freed on success and on failure alike.
    asn1KeyFree_SubjectPublicKeyInfo(codec, spki);
    return s;
}

void qelPublicKeyInfoFree(QELPublicKeyInfo *info)
{
    if (info == nullptr)
        return;
    // Only these three blocks belong to the info; the algorithm pointers are left alone.
    for (std::uint8_t *block : {info->publicKey, info->parameters, info->signatureParameters})
        if (block != nullptr)
            static_cast<void>(qelMemFree(block));
    // Pointers and lengths are reset, so freeing the same info twice does nothing the second time.
    info->publicKey = info->parameters = info->signatureParameters = nullptr;
    info->publicKeyLength = info->parametersLength = info->signatureParametersLength = 0;
}
