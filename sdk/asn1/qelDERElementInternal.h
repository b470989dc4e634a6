// One reader of DER elements (and of the BER that streamed PKCS #7 uses)
// over the bounded byte cursor, for the code that walks encodings without
// the ASN.1 codec. Readers differ in what they accept of the identifier and
// length octets; each names its rules once, as a DERRules, and the reader
// applies them the same way everywhere.
#pragma once

#include "qelHelpers.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel {

// What a length octet of 0x80 (no length octets after it) means.
enum class DERIndefinite : std::uint8_t {
    Refuse, // no length: the element is refused
    Zero,   // a long form with no length octets: empty contents
    Open,   // a constructed element's contents run up to its end-of-contents
            // octets (two zero octets), as BER allows
};

struct DERRules {
    // The long form's length octets, at most (1 to 8).
    std::uint8_t maxLengthOctets = 8;
    // Refuse a length written longer than needed: a long form for a length
    // below 128, or one whose first length octet is zero.
    bool minimalLength = false;
    // An identifier octet whose tag bits are all set (the first octet of a
    // high tag number, which the reader does not follow) reads as tag 31 of
    // one octet; otherwise it is refused.
    bool highTagOctet = false;
    DERIndefinite indefinite = DERIndefinite::Refuse;
    // With DERIndefinite::Open: how many indefinite-length elements may be
    // open at once, the outermost included.
    std::uint32_t maxOpen = 0;
};

// The rules the readers share: certificates as met in the field (lengths in
// any form, a bare 0x80 as an empty long form); lengths of at most four
// octets (the PBES2 parameters); and strict DER lengths (name values). The
// BER of streamed PKCS #7 is DERIndefinite::Open with its reader's depth.
inline constexpr DERRules kDERRulesLenient{
    .maxLengthOctets = 8, .highTagOctet = true, .indefinite = DERIndefinite::Zero};
inline constexpr DERRules kDERRulesShortLength{.maxLengthOctets = 4};
inline constexpr DERRules kDERRulesMinimal{.maxLengthOctets = 8, .minimalLength = true};

struct DERElement {
    std::uint8_t identifier = 0;
    bool indefinite = false;
    // The contents: of an indefinite-length element, everything between its
    // length octet and its end-of-contents octets.
    std::span<const std::uint8_t> contents;
    // The whole element, identifier to the end (end-of-contents included).
    std::span<const std::uint8_t> whole;

    std::uint8_t tagNumber() const { return identifier & 0x1F; }
};

// Reads the element at the cursor and moves the cursor past it. Fails,
// leaving the cursor where it was, when the element breaks the rules or does
// not end within the cursor's bytes.
[[nodiscard]] bool readDERElement(ByteCursor &in, const DERRules &rules, DERElement &out);

} // namespace qel
