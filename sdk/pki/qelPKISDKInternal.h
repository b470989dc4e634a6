// The toolkit bound to the SDK: a toolkit context over an SDK context's
// memory manager, and the callbacks that digest, sign, verify and encrypt
// with the SDK's hashes, ciphers and keys of the key database.
// The calls applications use are declared in qelPKI.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1PKCS7.h"
#include "asn1PKIX.h"
#include "qelContext.h"
#include "qelErrors.h"
#include "qelPKIContextInternal.h"
#include "qelPKIPKCS7Internal.h"
#include "qelX509KeysInternal.h"

struct QELKeyObject;
struct QELOptionList;

// A toolkit context over an allocator its holder keeps alive longer, freed
// with it. get() is null when it could not be made.
class QELPKIContextHolder {
public:
    explicit QELPKIContextHolder(ASN1Allocator *allocator, QELPKISignCallback sign = nullptr, void *signData = nullptr)
    {
        if (qelPKIContextNew(&toolkit_, allocator, sign, signData, nullptr, nullptr) != 0)
            toolkit_ = nullptr;
    }
    QELPKIContextHolder(const QELPKIContextHolder &) = delete;
    QELPKIContextHolder &operator=(const QELPKIContextHolder &) = delete;
    ~QELPKIContextHolder()
    {
        if (toolkit_ != nullptr)
            static_cast<void>(qelPKIContextFree(toolkit_));
    }
    QELPKIContext *get() const { return toolkit_; }

private:
    QELPKIContext *toolkit_ = nullptr;
};

// A toolkit context for one call over the context's memory manager, with
// its own allocator record (no process-wide record that concurrent callers
// would overwrite). get() is null when it could not be made.
class QELPKISDKToolkit {
public:
    explicit QELPKISDKToolkit(QELContext *context, QELPKISignCallback sign = nullptr, void *signData = nullptr)
        : allocator_(allocatorOf(context)), toolkit_(&allocator_, sign, signData)
    {
    }
    QELPKIContext *get() const { return toolkit_.get(); }
    ASN1Context *codec() const { return toolkit_.get()->codec; }

private:
    static ASN1Allocator allocatorOf(QELContext *context)
    {
        ASN1Allocator allocator{};
        qelPKISDKAllocatorInit(&allocator, qelContextGetMemoryMgr(context));
        return allocator;
    }
    ASN1Allocator allocator_; // outlives the context made over it
    QELPKIContextHolder toolkit_;
};

struct QELHashContext;
struct QELPrivateKeyContext;

// The largest DigestInfo and digest a signature covers (SHA-512's).
constexpr std::size_t kMaxSignedBlock = 96;

// Signs the digest of a hash that stays the caller's (it is finished here,
// never freed): RSA keys sign its DigestInfo, DSA keys the digest.
[[nodiscard]] QELStatus qelPKISignHashDigest(QELPrivateKeyContext *key, bool rsa, QELHashContext *hash,
                                             void *signature, uint64_t *outLength);
// Checks a signature over the digest of a hash that stays the caller's,
// with the key's verification part: 0, QELError_BadSignature, or why it
// could not be checked.
[[nodiscard]] QELStatus qelPKIVerifyHashDigest(QELKeyObject *key, QELHashContext *hash, const void *signature,
                                               uint64_t length);

extern "C" {

// One recipient of an enveloped message; the encrypt callback fills the
// outputs from the codec allocator.
typedef struct QELPKIRecipient {
    ASN1_Certificate *certificate;
    QELKeyObject *key;
    char *keyEncryptionAlgorithm;
    uint8_t *encryptedKey;
    uint64_t encryptedKeyLength;
} QELPKIRecipient;

typedef struct QELPKIRecipientNode {
    QELPKIRecipient *recipient;
    struct QELPKIRecipientNode *next;
} QELPKIRecipientNode;

// The hash id of a signature algorithm the key database knows (MD2, MD5,
// SHA-1 and SHA-2 with RSA, DSA with SHA-1 and SHA-2), given as its whole
// content octets; 0 otherwise.
int32_t qelPKISDKHashFromSigOID(const uint8_t *oid, uint64_t length);

int qelPKISDKEncryptContent(ASN1_OctetString *encryptedContent, ASN1_Any *parameters,
                            const char *contentEncryptionOID, const uint8_t *content, uint64_t length,
                            QELPKIRecipientNode *recipients, void *callbackData, ASN1Context *codec);

// Move the certificates (resp. CRLs) of a decoded SignedData to the end of
// a SET OF list; the member is emptied.
int32_t qelPKIMoveSignedDataCertificates(ASN1Context *codec, ASN1_SignedData *signedData, void *list);
int32_t qelPKIMoveSignedDataCRLs(ASN1Context *codec, ASN1_SignedData *signedData, void *list);

} // extern "C"
