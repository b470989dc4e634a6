// PKCS #7 (RFC 2315) signed data with one signer and the opening of
// enveloped data, through callbacks that digest, sign, verify and decrypt.
// These work on a codec context; all their memory is its allocator's.
// The calls applications use are declared in qelPKI.h.
#pragma once

#include <cstdint>

#include "asn1PKCS7.h"
#include "asn1PKIX.h"
#include "qelPKIContextInternal.h"

extern "C" {

// The helpers of the builder, checker and opener (qelPKI.h) on issuer and
// serial numbers, names and attributes.
QEL_MUST_CHECK int32_t qelPKIIssuerAndSerialFromCertificate(ASN1_IssuerAndSerialNumber *target,
                                                            const ASN1_Certificate *certificate,
                                                            ASN1Context *codec);
QEL_MUST_CHECK int32_t qelPKINameCopyDER(ASN1_Name *out, const ASN1_Name *source, ASN1Context *codec);
int32_t qelPKIIssuerAndSerialEqual(ASN1_IssuerAndSerialNumber *a, ASN1_IssuerAndSerialNumber *b,
                                   ASN1Context *codec);
QEL_MUST_CHECK int32_t qelPKIAttributesAddValue(ASN1_Attributes *set, const ASN1_ObjectIdentifier *oid,
                                                const ASN1_Any *value, ASN1Context *codec);

} // extern "C"
