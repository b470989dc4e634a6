// RFC 4880 packet headers and body lengths (section 4.2): the one set of
// rules for the tag octet, the old-format length types and the new-format
// one-, two-, five-octet and partial lengths. It comes in three readers over
// those rules -- an incremental decoder fed octet by octet (the streaming
// message parser), a reader of headers from a file object (key rings), and
// the size of a header in front of a packet held in memory -- and one writer.
#pragma once

#include "qelErrors.h"
#include "qelHelpers.h"
#include "qelPacketTypesInternal.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct QELFileObject;

namespace qel::packet {

// ---- the tag octet ------------------------------------------------------------
constexpr bool isPacketOctet(std::uint8_t first) { return (first & 0x80) != 0; }
constexpr bool isOldFormat(std::uint8_t first) { return (first & 0xC0) == 0x80; }
constexpr bool isNewFormat(std::uint8_t first) { return (first & 0xC0) == 0xC0; }
// The tag number of a header's first octet (either format); -1 when the
// octet starts no packet.
constexpr int tagOf(std::uint8_t first)
{
    if (!isPacketOctet(first))
        return -1;
    return isOldFormat(first) ? (first >> 2) & 0x0F : first & 0x3F;
}
constexpr bool hasTag(std::uint8_t first, Tag tag) { return tagOf(first) == octet(tag); }

// Old-format length types (the low two bits of the tag octet).
enum class OldLength : std::uint8_t { OneOctet = 0, TwoOctets = 1, FourOctets = 2, Indeterminate = 3 };

// The tag octet of a new-format header, and of an old-format one with the
// given length type (the writer widens the type when the body needs it).
constexpr std::uint8_t newFormatOctet(std::uint8_t tag) { return std::uint8_t(0xC0 | tag); }
constexpr std::uint8_t newFormatOctet(Tag tag) { return newFormatOctet(octet(tag)); }
constexpr std::uint8_t oldFormatOctet(std::uint8_t tag, std::uint8_t lengthType)
{
    return std::uint8_t(0x80 | (tag << 2) | lengthType);
}
constexpr std::uint8_t oldFormatOctet(Tag tag, OldLength type) { return oldFormatOctet(octet(tag), std::uint8_t(type)); }

// Length octets behind an old-format tag octet (0 for the indeterminate type).
constexpr std::size_t oldLengthOctets(std::uint8_t first)
{
    constexpr std::size_t kOctets[4] = {1, 2, 4, 0};
    return kOctets[first & 3];
}
// Length octets of a new-format length that begins with `c`, `c` included
// (a partial length is its one octet).
constexpr std::size_t newLengthOctets(std::uint8_t c) { return c < 192 ? 1 : c < 224 ? 2 : c == 255 ? 5 : 1; }
constexpr bool isPartialLength(std::uint8_t c) { return c >= 224 && c < 255; }
// The octet of a partial body length of 2^log2 octets (log2 below 31).
constexpr std::uint8_t partialLengthOctet(unsigned log2) { return std::uint8_t(224 + log2); }
// Writes a definite new-format length of n octets (the shortest form, up to
// 2^32 - 1); returns the octets written (1, 2 or 5).
std::size_t writeNewLength(std::uint8_t *out, std::uint64_t n);

// What a reader accepts beyond the definite lengths. A reader that must know
// where a packet ends (the key-ring reader) refuses the old-format
// indeterminate length; the message parser takes it as a body that runs to
// the end of the input.
struct Rules {
    bool indeterminate = false;
};

// ---- the incremental decoder --------------------------------------------------
// Fed the tag octet and then length octets one at a time as they arrive; it
// says when a length is complete. After a partial chunk of the body the
// caller asks for the next length (`expectLength`) and feeds on.
class HeaderDecoder {
public:
    enum class Result : std::uint8_t { NeedMore, Complete, Error };

    HeaderDecoder() = default;
    explicit HeaderDecoder(Rules rules) : rules_(rules) {}

    void reset() { *this = HeaderDecoder(rules_); }
    // The tag octet: NeedMore when length octets follow, Complete for an
    // accepted indeterminate length, Error for an octet that starts no packet
    // or an indeterminate length the rules refuse.
    Result start(std::uint8_t first);
    // One length octet (only while lengthDue()).
    Result feed(std::uint8_t c);
    // The next new-format length after a partial chunk.
    void expectLength()
    {
        newDue_ = true;
        partial_ = false;
    }

    bool lengthDue() const { return newDue_ || pending_ != 0; }
    // Octets still to come for the length being read when that is known
    // (1 while the first octet of a new-format length is due).
    std::size_t octetsDue() const { return newDue_ ? 1 : pending_; }
    std::uint8_t first() const { return first_; }
    int tag() const { return tagOf(first_); }
    // The completed length: the body (or, when partial(), one chunk of it).
    std::uint32_t length() const { return length_; }
    bool partial() const { return partial_; }
    bool indeterminate() const { return indeterminate_; }

private:
    Rules rules_{};
    std::uint8_t first_ = 0;
    std::uint8_t pending_ = 0; // octets of a multi-octet length still due
    std::uint8_t form_ = 0;    // 2 or 5 for the new-format forms, 0 old format
    bool newDue_ = false;
    bool partial_ = false;
    bool indeterminate_ = false;
    std::uint32_t value_ = 0;
    std::uint32_t length_ = 0;
};

// ---- headers in memory ------------------------------------------------------
// A header read in full from memory with a definite or partial length.
struct Header {
    std::uint8_t first = 0;
    std::size_t size = 0; // octets of the header
    std::uint32_t length = 0;
    bool partial = false;
    bool indeterminate = false;
};
// Reads a header at the cursor and leaves the cursor at the first body
// octet; false (cursor unmoved) for a short or refused header.
bool readHeader(ByteCursor &cursor, Header &out, Rules rules = {});

// ---- the forms the key database uses ------------------------------------------
// The size of the header in front of a stored packet. Stored packets always
// carry a definite length, so a second octet of 224 to 254 is read as the
// start of a two-octet length.
std::size_t qelPacketHeaderSize(const std::uint8_t *packet, std::size_t length);
// The body of a packet in memory (after its header). A packet whose body is
// empty gives an empty span that still points into the packet; a null or
// empty packet, or a header that does not fit, gives a span with no data
// pointer, so callers tell the two apart by data().
std::span<const std::uint8_t> packetBody(const std::uint8_t *packet, std::size_t length);
// Octets qelPacketWriteHeader will use; 0 for an old-format tag octet of the
// indeterminate type.
std::size_t qelPacketHeaderSizeFor(std::uint8_t first, std::uint64_t bodyLength);
// The only header writer. out holds at least 6 octets; returns the octets
// written. An old-format length type is widened as the body needs it; the
// new format gets a definite one-, two- or five-octet length.
std::size_t qelPacketWriteHeader(std::uint8_t *out, std::uint8_t first, std::uint64_t bodyLength);

// ---- headers from a file object -----------------------------------------------
// The tag octet (positive), 0 at a clean end of input, or a negative status.
// Lengths are summed in 64 bits; a body that runs past inputEnd (the offset
// where the input ends, -1 when unknown) or whose partial chunks add up past
// maxBody is refused before anything is read.
int qelPacketReadHeader(QELFileObject *file, std::uint64_t *outTotal, std::uint64_t *outFirst,
                        std::int64_t *outPosition, std::uint64_t maxBody = UINT64_MAX,
                        std::int64_t inputEnd = -1);
// One new-format length: a definite one-, two- or five-octet length, or a
// partial chunk (outPartial set) after which another length follows. 0, or
// QELError_EOF / QELError_ReadFailed for a short read.
QELStatus readNewLength(QELFileObject *file, std::uint64_t *outLength, bool *outPartial);
// The offset where the file's input ends, -1 when it cannot be found; the
// position is left where it was.
std::int64_t inputEndOffset(QELFileObject *file);
// Octets read into buffer (which holds total octets).
std::uint64_t qelPacketReadBody(std::uint8_t *buffer, std::uint64_t total, std::uint64_t first,
                                QELFileObject *file);

} // namespace qel::packet
