// The one rule by which distinguished names match everywhere: issuer search,
// self-issued tests, CRL selection, duplicate detection and directoryName
// constraints, on the toolkit's records and on the key side's alike.
//
// Names match as RFC 5280 section 7.1 asks: the same number of RDNs in the
// same order, each RDN with the same number of attributes matched in any
// order, and each attribute of the same type with an equal value. Values of
// the directory string types (UTF8String, PrintableString, BMPString,
// UniversalString, TeletexString read as Latin-1, IA5String, VisibleString)
// are equal when their characters are, whatever the string type: compared
// without regard to letter case, with leading and trailing white space
// dropped and every inner run of white space taken as one space. Any other
// value, or a string value that does not decode, matches only an identical
// encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "asn1Key.h"
#include "asn1PKIX.h"

// true when the two names match; false when they do not or either is null.
bool qelX509NameEqual(const ASN1_Name *name, const ASN1_Name *otherName) noexcept;
bool qelX509NameEqual(const ASN1Key_Name *name, const ASN1Key_Name *otherName) noexcept;

// A 64-bit key of a name under the same rule: names that match have equal
// keys (names with equal keys need not match), so that the names that
// match one are found by a lookup rather than compared one by one.
std::uint64_t qelX509NameKey(const ASN1_Name *name) noexcept;
std::uint64_t qelX509NameKey(const ASN1Key_Name *name) noexcept;

namespace qel::x509 {

// Whether two encoded attribute values (whole elements) are equal under the
// rule above.
bool attributeValuesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
// A key of an encoded attribute value: values equal under the rule above
// have equal keys.
std::uint64_t attributeValueKey(std::span<const std::uint8_t> value) noexcept;

// Whether the leading RDNs of name match every RDN of subtree, as a name
// within a directoryName subtree does; false for a null one.
bool nameWithin(const ASN1_Name *name, const ASN1_Name *subtree) noexcept;

// The host name an encoded string value (a common name) holds: ASCII
// labels of letters, digits, hyphens and underscores, at least two, the
// first one possibly the wildcard "*". false when the value is no host name.
bool hostNameOf(std::span<const std::uint8_t> encoding, std::string &out);

} // namespace qel::x509
