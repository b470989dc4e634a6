// The DER profile of certificates, revocation lists and certification
// requests: what RFC 5280 and RFC 2986 require of them on top of what the
// generic BER reader accepts. Each check walks the octets once, reads nothing
// past the length it is given and allocates nothing; 0 when the object may be
// decoded, an ASN1Error_ status otherwise.
#pragma once

#include <cstdint>

extern "C" {

// Definite minimal lengths, primitive strings, BOOLEAN 00 or FF, NULL with
// no content, minimal INTEGERs and ENUMERATEDs, well-formed OBJECT
// IDENTIFIERs, RELATIVE-OIDs and BIT STRINGs, UTCTime as YYMMDDHHMMSSZ and GeneralizedTime as YYYYMMDDHHMMSSZ
// naming a real date, the elements of every SET OF in DER order, one
// element with nothing after it; and for a certificate a version of v1 to
// v3 (unique identifiers from v2 on, extensions only in v3), for a CRL a
// version of v2 when present, for a request version 0; extension lists not
// empty, no extension twice in one, every extension value itself one DER
// element by the same rules, and no negative pathLenConstraint, SkipCerts
// or inhibitAnyPolicy count.
int32_t asn1DERProfileCertificate(const uint8_t *der, uint64_t length);
int32_t asn1DERProfileCertificateList(const uint8_t *der, uint64_t length);
int32_t asn1DERProfileCertificationRequest(const uint8_t *der, uint64_t length);

} // extern "C"
