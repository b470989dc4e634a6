// The certificate toolkit's context record and the small memory helpers
// every toolkit module shares; the certificate object, the callbacks, the
// status codes and the calls applications use are declared in qelPKI.h.
// Every toolkit operation takes the context last and allocates through its
// allocator; the codec context inside it drives every ASN.1 call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "asn1.h"
#include "asn1PKIX.h"
#include "qelErrors.h"
#include "qelPKI.h"

namespace qel::pki {
class CRLEntries;
class CRLGroups;
}

extern "C" {

// Called for an extension the context understands; 0 accepts it.
typedef int32_t (*QELPKIExtensionHandlerFn)(ASN1_Extension *extension, void *subject, QELPKIContext *context);

typedef struct QELPKICertificateNode {
    QELPKICertificate *certificate;
    struct QELPKICertificateNode *next;
} QELPKICertificateNode;

typedef struct QELPKIExtensionHandler {
    uint8_t *oid;
    uint64_t oidLength;
    QELPKIExtensionHandlerFn handler;
} QELPKIExtensionHandler;

typedef struct QELPKIExtensionNode {
    QELPKIExtensionHandler *entry;
    struct QELPKIExtensionNode *next;
} QELPKIExtensionNode;

typedef struct QELPKICRLNode {
    ASN1_CertificateList *crl;
    /* The stored certificate whose key verified it; null for a claim. */
    const QELPKICertificate *signer;
    /* 0 for a CRL kept; for the claim of one refused, why. */
    int32_t refused;
    /* A kept CRL's entries by serial number; null for a claim. */
    qel::pki::CRLEntries *entries;
    struct QELPKICRLNode *next;
} QELPKICRLNode;

typedef struct QELDNAttribute {
    char *keyword;
    uint8_t *oid;
    uint64_t oidLength;
    int32_t defaultTag;
    struct QELDNAttribute *next;
} QELDNAttribute;

struct QELPKIContext {
    ASN1Allocator *allocator;
    ASN1Context *codec;
    QELPKICertificateNode *certificates;
    QELPKIExtensionNode *understoodExtensions;
    QELPKICRLNode *revocationLists;
    /* What the CRLs refused claim to cover, each kept as read. */
    QELPKICRLNode *refusedLists;
    /* The kept CRLs by signer key and scope; null until one is kept. */
    qel::pki::CRLGroups *crlGroups;
    QELDNAttribute *dnAttributes;
    QELPKIVerifyCallback verify;
    QELPKISignCallback sign;
    void *signData;
    void *userData;
};

} // extern "C"

namespace qel::pki {

// Blocks from the context's allocator. alloc() returns zeroed memory.
void *alloc(QELPKIContext *ctx, std::uint64_t size);
void release(QELPKIContext *ctx, void *block);
std::uint8_t *copyBytes(QELPKIContext *ctx, const std::uint8_t *data, std::uint64_t length);
char *copyText(QELPKIContext *ctx, const char *text, std::size_t length);

template <typename T>
T *make(QELPKIContext *ctx)
{
    return static_cast<T *>(alloc(ctx, sizeof(T)));
}

// A codec record released with its module's Free on every exit.
template <typename R, void (*Free)(ASN1Context *, R *)>
class Held {
public:
    Held(ASN1Context *codec, R *record = nullptr) : codec_(codec), record_(record) {}
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { reset(); }
    R *get() const { return record_; }
    R *operator->() const { return record_; }
    R **out() { reset(); return &record_; }
    R *release() { R *r = record_; record_ = nullptr; return r; }
    void reset(R *r = nullptr)
    {
        if (record_ != nullptr)
            Free(codec_, record_);
        record_ = r;
    }

private:
    ASN1Context *codec_;
    R *record_;
};

// Two OIDs (or any byte strings) match when length and octets are equal.
inline bool sameBytes(const std::uint8_t *a, std::uint64_t aLength, const std::uint8_t *b, std::uint64_t bLength)
{
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

} // namespace qel::pki
