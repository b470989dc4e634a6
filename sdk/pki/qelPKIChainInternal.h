// The context's certificate store, the issuer search, the check of one
// certificate and the verification of a chain up to a self-issued root.
// The calls applications use are declared in qelPKI.h.
#pragma once

#include <cstdint>

#include "asn1PKIX.h"
#include "qelPKIContextInternal.h"

extern "C" {

// The longest chain verified, root included; a longer one (or a cycle of
// certificates issuing each other) fails with -4.
enum { QELPKIMaxChainLength = 32 };

// 0 when the certificate's validity window holds the time (seconds since
// 1970, both ends included); -53 before notBefore, -6 after notAfter.
QEL_MUST_CHECK int32_t qelPKICertificateValidAt(const QELPKICertificate *object, int64_t when);
// 0 when the outer signatureAlgorithm equals the signed one (OID and
// parameters octet for octet); otherwise -48.
QEL_MUST_CHECK int32_t qelPKISignatureAlgorithmsEqual(const QELPKICertificate *object);
// The rules a certificate meets as the issuer of the next one down a path:
// basicConstraints cA (-43), keyCertSign where keyUsage is present (-44),
// both waived for a trust anchor, and a pathLenConstraint no smaller than the
// non-self-issued intermediates below it (-45); -7 for an undecodable value.
QEL_MUST_CHECK int32_t qelPKIIssuerRules(const QELPKICertificate *issuer, int32_t intermediatesBelow,
                                         int32_t trustAnchor, QELPKIContext *context);

} // extern "C"

namespace qel::pki {

// Whether signer, the stored certificate whose key signed a CRL the store
// holds, speaks for the CA of object: it may have issued object, or it
// and a stored certificate whose key issued object each have a path to one
// root of the store, as the chain check asks of a CRL signed by another
// key of the CA (RFC 5280 section 6.3.3 (f)). Throws std::bad_alloc.
bool storeSignerSpeaks(const QELPKICertificate &signer, const QELPKICertificate &object, QELPKIContext *context);

} // namespace qel::pki
