// The readers of certificate and CRL extensions that the path search
// (qelPKIPath.cpp) and the revocation checks (qelPKIRevocation.cpp) share:
// the OIDs of the extensions they read, an extension found by its OID and
// decoded as one whole record, a certificate's subjectKeyIdentifier and the
// keyIdentifier of an authorityKeyIdentifier, an order of octet strings,
// and the general-name forms both compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "asn1PKIX.h"
#include "qelPKIContextInternal.h"
#include "qelPKIExtensionInternal.h"

namespace qel::pki {

// The extensions the two read, by OID (the id-ce arc, RFC 5280 section 4.2).
inline constexpr std::uint8_t kSubjectKeyIdentifier[] = {0x55, 0x1D, 0x0E};
inline constexpr std::uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};
inline constexpr std::uint8_t kSubjectAltName[] = {0x55, 0x1D, 0x11};
inline constexpr std::uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};
inline constexpr std::uint8_t kCRLNumber[] = {0x55, 0x1D, 0x14};
inline constexpr std::uint8_t kDeltaCRLIndicator[] = {0x55, 0x1D, 0x1B};
inline constexpr std::uint8_t kIssuingDistributionPoint[] = {0x55, 0x1D, 0x1C};
inline constexpr std::uint8_t kCertificateIssuer[] = {0x55, 0x1D, 0x1D};
inline constexpr std::uint8_t kNameConstraints[] = {0x55, 0x1D, 0x1E};
inline constexpr std::uint8_t kCRLDistributionPoints[] = {0x55, 0x1D, 0x1F};
inline constexpr std::uint8_t kCertificatePolicies[] = {0x55, 0x1D, 0x20};
inline constexpr std::uint8_t kPolicyMappings[] = {0x55, 0x1D, 0x21};
inline constexpr std::uint8_t kAuthorityKeyIdentifier[] = {0x55, 0x1D, 0x23};
inline constexpr std::uint8_t kPolicyConstraints[] = {0x55, 0x1D, 0x24};
inline constexpr std::uint8_t kExtKeyUsage[] = {0x55, 0x1D, 0x25};
inline constexpr std::uint8_t kInhibitAnyPolicy[] = {0x55, 0x1D, 0x36};

template <std::size_t N>
bool isOID(const ASN1_ObjectIdentifier &oid, const std::uint8_t (&want)[N])
{
    return sameBytes(oid.data, oid.length, want, N);
}

inline const ASN1_TBSCertificate &tbsOf(const QELPKICertificate &c) { return c.certificate->tbsCertificate; }

inline bool critical(const ASN1_Extension &e) { return e.critical != nullptr && e.critical->value != 0; }

// An order of octet strings: shorter first, then by their octets.
inline int compareBytes(const std::uint8_t *a, std::uint64_t aLength, const std::uint8_t *b, std::uint64_t bLength)
{
    if (aLength != bLength)
        return aLength < bLength ? -1 : 1;
    return aLength == 0 || a == b ? 0 : std::memcmp(a, b, static_cast<std::size_t>(aLength));
}

template <std::size_t N>
const ASN1_Extension *findExtension(const ASN1_Extensions *list, const std::uint8_t (&oid)[N])
{
    for (std::int64_t i = 0; list != nullptr && i < list->count; ++i)
        if (list->elements[i] != nullptr && isOID(list->elements[i]->extnID, oid))
            return list->elements[i];
    return nullptr;
}

// Decodes an extension's value as one whole record: 1 with it, 0 when the
// extension is absent, -1 when its value does not decode.
template <typename R, void (*Free)(ASN1Context *, R *), std::size_t N>
int readExtension(Held<R, Free> &out, const ASN1_Extensions *list, const std::uint8_t (&oid)[N],
                  std::uint64_t (*unpack)(ASN1Context *, R **, const std::uint8_t *, std::uint64_t, std::int32_t *),
                  QELPKIContext *context)
{
    const ASN1_Extension *e = findExtension(list, oid);
    if (e == nullptr)
        return 0;
    return unpackValue(out, e, unpack, context) == 0 ? 1 : -1;
}

// ---- key identifiers ----

inline bool subjectKeyId(const QELPKICertificate &c, QELPKIContext *context, std::vector<std::uint8_t> &out)
{
    Held<ASN1_OctetString, asn1Free_OctetString> id(context->codec);
    if (readExtension(id, tbsOf(c).extensions, kSubjectKeyIdentifier, asn1Unpack_OctetString, context) != 1)
        return false;
    out.assign(id->data, id->data + id->length);
    return true;
}

inline bool authorityKeyId(const ASN1_Extensions *list, QELPKIContext *context, std::vector<std::uint8_t> &out)
{
    Held<ASN1_AuthorityKeyIdentifier, asn1Free_AuthorityKeyIdentifier> aki(context->codec);
    if (readExtension(aki, list, kAuthorityKeyIdentifier, asn1Unpack_AuthorityKeyIdentifier, context) != 1 ||
        aki->keyIdentifier == nullptr)
        return false;
    out.assign(aki->keyIdentifier->data, aki->keyIdentifier->data + aki->keyIdentifier->length);
    return true;
}

// The general-name forms, by tag number, that the name constraints check
// and a CRL's distribution points compare.
enum Form : std::uint8_t { RFC822 = 1, DNS = 2, Directory = 4, URI = 6, IP = 7 };

using GeneralNamesHeld = Held<ASN1_GeneralNames, asn1Free_GeneralNames>;

} // namespace qel::pki
