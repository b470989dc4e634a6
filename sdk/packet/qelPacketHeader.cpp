// RFC 4880 packet headers and lengths. Every reader here goes through
// HeaderDecoder, so the key-ring reader and the message parser read the same
// bytes the same way; the file reader sums lengths in 64 bits.
#include "qelPacketHeaderInternal.h"

#include "qelFileObjectInternal.h"

namespace qel::packet {

namespace {
using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
} // namespace

// The decoder is reset first so that a reused one drops any pending octets, form and partial flag
// left from the last header; reset keeps the rules it was built with.
HeaderDecoder::Result HeaderDecoder::start(u8 first)
{
    reset();
    first_ = first;
    if (!isPacketOctet(first))
        return Result::Error;
    // In the new format the first length octet decides how many octets follow, so only that one is
    // due for now.
    if (!isOldFormat(first)) {
        newDue_ = true;
        return Result::NeedMore;
    }
    // Old-format length types 0, 1 and 2 leave 1, 2 or 4 length octets for feed to take
    // big-endian; type 3 leaves none.
    pending_ = u8(oldLengthOctets(first));
    if (pending_ != 0)
        return Result::NeedMore;
    // With no length octets the type is indeterminate, which completes at once (length 0) only
    // when the rules allow it.
    if (!rules_.indeterminate)
        return Result::Error;
    indeterminate_ = true;
    return Result::Complete;
}

// A new-format first octet picks the form: below 192 it is the length; 192 to 223 begins a
// two-octet length, e.g. 0xC5 0x10 gives (5 << 8 | 0x10) + 192 = 1488; 255 brings four more
// octets; 224 to 254 is a partial chunk of 2^(c & 0x1F), e.g. 236 gives 4096.
HeaderDecoder::Result HeaderDecoder::feed(u8 c)
{
    if (newDue_) {
        newDue_ = false;
        partial_ = false;
        if (c < 192) {
            length_ = c;
            return Result::Complete;
        }
        if (c < 224) {
            form_ = 2;
            value_ = u32(c - 192);
            pending_ = 1;
            return Result::NeedMore;
        }
        if (c == 255) {
            form_ = 5;
            value_ = 0;
            pending_ = 4;
            return Result::NeedMore;
        }
        length_ = u32(1) << (c & 0x1F);
        partial_ = true;
        return Result::Complete;
    }
    // A length octet when none is due is refused; callers that feed only while lengthDue() never
    // reach this.
    if (pending_ == 0)
        return Result::Error;
    // Old-format and multi-octet new-format lengths build up big-endian; value_ is 0 after reset
    // for old-format headers.
    value_ = (value_ << 8) | c;
    if (--pending_ != 0)
        return Result::NeedMore;
    // Only the two-octet form carries the 192 bias that the first octet took off.
    length_ = form_ == 2 ? value_ + 192 : value_;
    form_ = 0;
    return Result::Complete;
}

// The shortest form is chosen; 8383 is the largest two-octet length ((223 - 192) * 256 + 255 +
// 192). For example, n = 1000 gives 808 = 3 * 256 + 40, written as 195, 40.
std::size_t writeNewLength(u8 *out, u64 n)
{
    if (n > 8383) {
        out[0] = 255;
        out[1] = u8(n >> 24);
        out[2] = u8(n >> 16);
        out[3] = u8(n >> 8);
        out[4] = u8(n);
        return 5;
    }
    if (n >= 192) {
        out[0] = u8(((n - 192) >> 8) + 192);
        out[1] = u8((n - 192) & 0xFF);
        return 2;
    }
    out[0] = u8(n);
    return 1;
}

// The header is read through a copy of the cursor, so the caller's cursor moves only on success,
// and size is the octets that copy consumed.
bool readHeader(ByteCursor &cursor, Header &out, Rules rules)
{
    ByteCursor c = cursor;
    HeaderDecoder d(rules);
    u8 o = 0;
    if (!c.u8(o))
        return false;
    HeaderDecoder::Result r = d.start(o);
    // The loop ends on Complete or Error; a partial length completes after its single octet.
    while (r == HeaderDecoder::Result::NeedMore) {
        if (!c.u8(o))
            return false;
        r = d.feed(o);
    }
    if (r != HeaderDecoder::Result::Complete)
        return false;
    out = Header{d.first(), c.offset() - cursor.offset(), d.length(), d.partial(), d.indeterminate()};
    cursor = c;
    return true;
}

namespace {
using u8 = std::uint8_t;
using u64 = std::uint64_t;

// The old-format length type a body of n octets needs, never narrowed.
u8 oldLengthType(u8 first, u64 n)
{
    // The tag octet's type is only ever widened. For example, type 0 with n = 300 becomes type 1,
    // any n of 65536 or more becomes type 2, and type 3 stays 3.
    u8 type = first & 3;
    if (type == 3)
        return 3;
    if (n >= 65536)
        return 2;
    if (n >= 256 && type == 0)
        return 1;
    return type;
}

// Reads count octets; 0, or the status of a short read: the end of the
// input (QELError_EOF) or a failure of the file (QELError_ReadFailed).
QELStatus readOctets(QELFileObject *file, u8 *out, std::size_t count)
{
    if (file->read(out, count, file) == count)
        return QELError_NoErr;
    // End of input is checked before the file's error is cleared, so the status tells a short
    // input from a failed read.
    bool atEnd = file->atEnd(file);
    if (file->lastError(file) != nullptr)
        file->clearError(file);
    return atEnd ? QELError_EOF : QELError_ReadFailed;
}

// Feeds the decoder the length octets it asks for, as many at a time as it
// knows to be due; 0 once a length is complete.
QELStatus readLength(QELFileObject *file, HeaderDecoder &d)
{
    // The first new-format length octet is read alone, since it sets how many follow; for example,
    // 255 leads to one more read of 4 octets.
    while (d.lengthDue()) {
        u8 octets[4] = {};
        const std::size_t n = d.octetsDue();
        if (QELStatus s = readOctets(file, octets, n); s != QELError_NoErr)
            return s;
        for (std::size_t i = 0; i < n; ++i)
            static_cast<void>(d.feed(octets[i])); // each was due
    }
    return QELError_NoErr;
}

// Octets left after the current position, or UINT64_MAX when unknown.
u64 remainingInput(QELFileObject *file, std::int64_t inputEnd)
{
    // An unknown end or position gives UINT64_MAX, so size checks against it never refuse
    // anything.
    std::int64_t pos = file->tell(file);
    if (inputEnd < 0 || pos < 0)
        return UINT64_MAX;
    return pos >= inputEnd ? 0 : u64(inputEnd - pos);
}
} // namespace

std::size_t qelPacketHeaderSize(const u8 *packet, std::size_t length)
{
    if (packet == nullptr || length == 0)
        return 0;
    const u8 first = packet[0];
    // In the old format the header size depends on the tag octet alone; the new format needs its
    // second octet.
    if (isOldFormat(first))
        return 1 + oldLengthOctets(first);
    // With only the tag octet present, 2 is the smallest size a new-format header can have.
    if (length < 2)
        return 2;
    const u8 second = packet[1];
    return 1 + (isPartialLength(second) ? 2 : newLengthOctets(second));
}

std::span<const u8> packetBody(const u8 *packet, std::size_t length)
{
    qel::ByteCursor c(packet, length);
    const std::size_t h = qelPacketHeaderSize(packet, length);
    // The skip fails when the header is longer than the octets given, which yields a span with no
    // data.
    if (h == 0 || !c.skip(h))
        return {};
    return c.rest();
}

std::size_t qelPacketHeaderSizeFor(u8 first, u64 n)
{
    // These sizes include the tag octet and use the same 192 and 8384 bounds as writeNewLength.
    if (!isOldFormat(first))
        return n < 192 ? 2 : n < 8384 ? 3 : 6;
    const u8 type = oldLengthType(first, n);
    return type == 3 ? 0 : 1 + oldLengthOctets(type);
}

// In the old format the low two bits take the widened type and the length is written big-endian.
// For example, type 0 with n = 300 becomes type 1 with length octets 0x01, 0x2C; type 3 writes
// only the tag octet.
std::size_t qelPacketWriteHeader(u8 *out, u8 first, u64 n)
{
    if (!isOldFormat(first)) {
        out[0] = first;
        return 1 + writeNewLength(out + 1, n);
    }
    const u8 type = oldLengthType(first, n);
    out[0] = u8((first & ~3u) | type);
    const std::size_t octets = oldLengthOctets(type);
    for (std::size_t i = 0; i < octets; ++i)
        out[1 + i] = u8(n >> (8 * (octets - 1 - i)));
    return 1 + octets;
}

QELStatus readNewLength(QELFileObject *file, u64 *outLength, bool *outPartial)
{
    *outLength = 0;
    *outPartial = false;
    HeaderDecoder d;
    // The decoder is made to expect a new-format length directly, with no tag octet before it.
    d.expectLength();
    if (QELStatus s = readLength(file, d); s != QELError_NoErr)
        return s;
    *outLength = d.length();
    *outPartial = d.partial();
    return QELError_NoErr;
}

std::int64_t inputEndOffset(QELFileObject *file)
{
    std::int64_t pos = file->tell(file);
    if (pos < 0 || file->seek(file, 0, QELFileSeek_End) != 0) {
        file->clearError(file);
        return -1;
    }
    std::int64_t end = file->tell(file);
    // If the seek back fails, the result is -1 as well.
    if (file->seek(file, pos, QELFileSeek_Start) != 0)
        return -1;
    return end;
}

int qelPacketReadHeader(QELFileObject *file, u64 *outTotal, u64 *outFirst, std::int64_t *outPos,
                        u64 maxBody, std::int64_t inputEnd)
{
    *outTotal = 0;
    *outFirst = 0;
    if (outPos != nullptr) {
        *outPos = file->tell(file);
        if (*outPos == -1)
            return QELError_FileOpFailed;
    }
    u8 first = 0;
    // End of input at the tag octet is a clean end (0); end of input inside a length comes back as
    // a status.
    QELStatus r = readOctets(file, &first, 1);
    if (r != 0)
        return r == QELError_EOF ? 0 : r;
    // A ring's packets must say where they end: no indeterminate length.
    HeaderDecoder d(Rules{.indeterminate = false});
    if (d.start(first) == HeaderDecoder::Result::Error)
        return QELError_BadPacketFormat;
    if (isOldFormat(first)) {
        if (QELStatus s = readLength(file, d); s != 0)
            return s;
        const u64 total = d.length();
        // When both checks fail, the maxBody error is the one returned.
        if (total > maxBody || total > remainingInput(file, inputEnd))
            return total > maxBody ? QELError_PacketTooLarge : QELError_BadPacketFormat;
        *outTotal = *outFirst = total;
        return first;
    }
    // New format: definite lengths end the header; partial chunks are summed
    // by seeking over them, then the file goes back to the first body octet.
    u64 total = 0, firstChunk = 0;
    bool partial = false;
    std::int64_t bodyStart = -1;
    for (;;) {
        QELStatus s = readLength(file, d);
        if (s != 0) {
            if (partial && bodyStart >= 0)
                static_cast<void>(file->seek(file, bodyStart, QELFileSeek_Start)); // best effort
            return s;
        }
        const u64 len = d.length();
        total += len; // at most a few 2^32 steps before the caps below stop it
        bool tooLarge = total > maxBody;
        // Only the current chunk is compared with the input left, because the position has already
        // moved past the earlier chunks.
        bool pastEnd = len > remainingInput(file, inputEnd);
        if (tooLarge || pastEnd) {
            if (partial && bodyStart >= 0)
                static_cast<void>(file->seek(file, bodyStart, QELFileSeek_Start)); // best effort
            return tooLarge ? QELError_PacketTooLarge : QELError_BadPacketFormat;
        }
        if (!d.partial())
            break;
        // The first partial chunk records where the body starts and how long that chunk is, so the
        // file can return there and qelPacketReadBody knows how much to read before the next
        // length. For example, a partial 4096 then a definite 100 gives total 4196 and first 4096.
        if (!partial) {
            partial = true;
            bodyStart = file->tell(file);
            firstChunk = len;
            if (bodyStart < 0)
                return QELError_FileOpFailed;
        }
        s = file->seek(file, std::int64_t(len), QELFileSeek_Current);
        if (s != 0) {
            static_cast<void>(file->seek(file, bodyStart, QELFileSeek_Start)); // best effort
            return s;
        }
        d.expectLength();
    }
    // The later length octets stay in the file between chunks; qelPacketReadBody reads them as it
    // goes.
    if (partial) {
        QELStatus s = file->seek(file, bodyStart, QELFileSeek_Start);
        if (s != 0)
            return s;
        *outFirst = firstChunk;
    } else {
        *outFirst = total;
    }
    *outTotal = total;
    return first;
}

u64 qelPacketReadBody(u8 *buffer, u64 total, u64 first, QELFileObject *file)
{
    // When total equals first there is a single definite body, read in one call.
    if (total == first)
        return file->read(buffer, std::size_t(total), file);
    u64 done = 0;
    u64 chunk = first;
    bool last = false;
    for (;;) {
        // The loop stops short when a chunk would overrun the buffer, a read comes back short or a
        // length cannot be read. For example, total 4196 with first 4096 reads 4096, then a
        // definite 100, and returns 4196.
        if (chunk > total - done)
            return done;
        std::size_t got = file->read(buffer + done, std::size_t(chunk), file);
        done += got;
        if (got != chunk || last)
            return done;
        bool partial = false;
        if (readNewLength(file, &chunk, &partial) != QELError_NoErr)
            return done;
        last = !partial;
    }
}

} // namespace qel::packet
