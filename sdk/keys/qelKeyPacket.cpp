// Packet headers, signature subpackets and user attributes; the readers of
// key, signature and CRL packets. Everything that reads bytes from a ring
// goes through a bounded cursor, and every length is carried in 64 bits.
#include "qelKeyPacketInternal.h"

#include "qelFileObjectInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelMD5Internal.h"
#include "qelPkAlgInternal.h"
#include "qelSHA1Internal.h"
#include "qelSeams.h"
#include "qelSigSpecInternal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qel::ByteCursor;
using qel::packet::octet;
using qel::packet::SubpacketType;
using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

bool isOldFormat(u8 first) { return (first & 0xC0) == 0x80; }

// Octets of the public numbers at the start of key material; 0 for an
// unknown algorithm or malformed numbers.
std::size_t publicMaterialLength(u8 algorithm, const u8 *material, std::size_t length)
{
    // qelPkAlgPublicDataLength gives zero or a negative value for an unknown algorithm or
    // malformed numbers; both become 0, so callers test one value, as qelKeyPacketPublicLength and
    // qelKeyPacketParse do.
    std::int32_t r = qelPkAlgPublicDataLength(algorithm, material, length);
    return r > 0 ? std::size_t(r) : 0;
}

// Reads one MPI's bit count and checks its top octet against it.
// 0 ok; 1 top octet wrong; 2 value past the end; 3 count missing.
int readMPI(ByteCursor &c, u32 *outBits, std::span<const u8> *outValue)
{
    // An MPI is a two-octet big-endian bit count followed by the value octets. A missing count
    // gives 3; a value cut short gives 2; a top octet that disagrees with the count gives 1.
    std::uint16_t bits = 0;
    if (!c.be16(bits))
        return 3;
    if (outBits)
        *outBits = bits;
    // The bit count is rounded up to whole octets: 9 bits need 2 octets, 2048 bits need 256, and 0
    // bits need none.
    std::size_t n = (std::size_t(bits) + 7) / 8;
    // A zero count has no top octet to check. An empty cursor is left to bytes() below, which
    // reports 2.
    if (bits != 0 && !c.empty()) {
        u8 top = *c.current();
        // The highest set bit must sit exactly at position topBits-1, so the shift leaves 1. With
        // bits=9, topBits is 1 and the top octet must be 0x01. With bits=16, topBits is 8 and the
        // top octet must be 0x80 to 0xFF. A leading zero bit leaves 0, and a higher bit leaves
        // more than 1.
        u32 topBits = ((bits - 1) % 8) + 1; // bits used in the top octet
        if ((top >> (topBits - 1)) != 1)
            return 1;
    }
    std::span<const u8> v;
    // The value must lie wholly inside the cursor. On failure nothing is written to outValue.
    if (!c.bytes(n, v))
        return 2;
    if (outValue)
        *outValue = v;
    return 0;
}

using Subpacket = QELSubpacket;

bool nextSubpacket(ByteCursor &area, Subpacket &out) { return qelSubpacketNext(area, out); }

std::span<const u8> bodyOf(const u8 *packet, std::size_t length) { return qelPacketBody(packet, length); }

// The two areas of a version-4 signature body; false when they do not fit.
bool sigAreas(std::span<const u8> body, ByteCursor &hashed, ByteCursor &unhashed)
{
    // Versions below 4 have no subpacket areas, so they are refused here. Callers then treat the
    // packet as having no subpackets, or as malformed.
    QELSigView view;
    if (!qelSigViewOfBody(body, &view) || view.version < 4)
        return false;
    // Each area gets its own bounded cursor, so a subpacket walk can never leave its area.
    hashed = ByteCursor(view.hashedArea);
    unhashed = ByteCursor(view.unhashedArea);
    return true;
}

} // namespace

// The header is stripped first, so the view always sees the body alone.
bool qelSigViewOf(const u8 *packet, std::size_t length, QELSigView *out)
{
    return qelSigViewOfBody(qelPacketBody(packet, length), out);
}

// A first octet without bit 7 is not a packet header, so the result is -1. Old format keeps the
// tag in bits 5 to 2, and new format in bits 5 to 0. Both 0x99 (old) and 0xC6 (new) give tag 6.
int qelPacketTag(u8 first)
{
    if ((first & 0x80) == 0)
        return -1;
    return isOldFormat(first) ? (first >> 2) & 0x0F : first & 0x3F;
}

// ---- headers --------------------------------------------------------------------

std::size_t qelPacketHeaderSize(const u8 *packet, std::size_t length)
{
    // A result of 0 means no header could be sized.
    if (packet == nullptr || length == 0)
        return 0;
    u8 first = packet[0];
    if (isOldFormat(first)) {
        // Old-format length types 0, 1 and 2 add 1, 2 or 4 length octets to the tag octet. Type 3
        // has no length field, so the header is the tag octet alone.
        static constexpr std::size_t kSizes[4] = {2, 3, 5, 1};
        return kSizes[first & 3];
    }
    // With only the tag octet present, the minimum new-format size of 2 is returned. It exceeds
    // length, so qelPacketBody yields an empty span.
    if (length < 2)
        return 2;
    u8 second = packet[1];
    // A first length octet below 192 gives a 2-octet header, and 255 gives 6 (tag, 255 and four
    // length octets). Every other value gives 3.
    return second < 192 ? 2 : second == 255 ? 6 : 3;
}

std::span<const u8> qelPacketBody(const u8 *packet, std::size_t length)
{
    if (packet == nullptr || length == 0)
        return {};
    // A header longer than the buffer, such as a lone new-format tag octet, yields an empty body
    // rather than a span past the end.
    std::size_t h = qelPacketHeaderSize(packet, length);
    if (h > length)
        return {};
    return {packet + h, length - h};
}

namespace {
// The old-format length type a body of n octets needs, never narrowed.
u8 oldLengthType(u8 first, u64 n)
{
    // The type already in the tag octet is widened only when the body needs it, and it is never
    // made narrower. For n=300, type 0 becomes 1 while type 1 stays 1. For n=70000, either becomes
    // 2. Type 3 (no length) is always kept.
    u8 type = first & 3;
    if (type == 3)
        return 3;
    if (n >= 65536)
        return 2;
    if (n >= 256 && type == 0)
        return 1;
    return type;
}
} // namespace

std::size_t qelPacketHeaderSizeFor(u8 first, u64 n)
{
    // New format uses one length octet up to 191 and two octets up to 8383. The two-octet form
    // covers 192 to 192+63*256+255. Anything larger takes 255 and four octets, giving header sizes
    // 2, 3 and 6.
    if (!isOldFormat(first))
        return n < 192 ? 2 : n < 8384 ? 3 : 6;
    // The entries are the tag octet plus 1, 2 or 4 length octets for types 0 to 2.
    static constexpr std::size_t kSizes[4] = {2, 3, 5, 0};
    return kSizes[oldLengthType(first, n)];
}

// The header is written to out, whose size the caller takes from qelPacketHeaderSizeFor with the
// same first octet and n. The return value is the number of octets written.
std::size_t qelPacketWriteHeader(u8 *out, u8 first, u64 n)
{
    if (!isOldFormat(first)) {
        out[0] = first;
        if (n > 8383) {
            out[1] = 255;
            out[2] = u8(n >> 24);
            out[3] = u8(n >> 16);
            out[4] = u8(n >> 8);
            out[5] = u8(n);
            return 6;
        }
        if (n >= 192) {
            // In the two-octet form, n-192 is split over the two octets with the first offset by
            // 192. For n=1000, n-192 is 808 (0x328), so the octets are 195 and 0x28.
            // qelPacketReadNewLength recovers (195-192)*256 + 0x28 + 192 = 1000.
            out[1] = u8(((n - 192) >> 8) + 192);
            out[2] = u8((n - 192) & 0xFF);
            return 3;
        }
        out[1] = u8(n);
        return 2;
    }
    u8 type = oldLengthType(first, n);
    // The tag octet's two low bits are replaced by the chosen type, so the header agrees with the
    // number of length octets that follow.
    out[0] = u8((first & ~3u) | type);
    switch (type) {
    case 0: out[1] = u8(n); return 2;
    case 1: out[1] = u8(n >> 8); out[2] = u8(n); return 3;
    case 2:
        out[1] = u8(n >> 24); out[2] = u8(n >> 16); out[3] = u8(n >> 8); out[4] = u8(n);
        return 5;
    // Type 3 writes the tag octet alone, and the body then runs to the end of the input.
    default: return 1;
    }
}

namespace {
// Reads count octets; 0, or the status of a short read: the end of the
// input (QELError_EOF) or a failure of the file (QELError_ReadFailed).
QELStatus readOctets(QELFileObject *file, u8 *out, std::size_t count)
{
    // Only a read of exactly count octets succeeds. A short read is classed as below.
    if (file->read(out, count, file) == count)
        return QELError_NoErr;
    // The end-of-input state is taken before any recorded error is cleared. That keeps end of
    // input apart from a failed read.
    bool atEnd = file->atEnd(file);
    if (file->lastError(file) != nullptr)
        file->clearError(file);
    return atEnd ? QELError_EOF : QELError_ReadFailed;
}

// Octets left after the current position, or UINT64_MAX when unknown.
u64 remainingInput(QELFileObject *file, std::int64_t inputEnd)
{
    // When the end is unknown (inputEnd below 0) or tell fails, UINT64_MAX is returned, so the
    // bound checks in qelPacketReadHeader never refuse on that ground.
    std::int64_t pos = file->tell(file);
    if (inputEnd < 0 || pos < 0)
        return UINT64_MAX;
    return pos >= inputEnd ? 0 : u64(inputEnd - pos);
}
} // namespace

QELStatus qelPacketReadNewLength(QELFileObject *file, u64 *outLength, bool *outPartial)
{
    *outLength = 0;
    *outPartial = false;
    u8 o = 0;
    if (QELStatus s = readOctets(file, &o, 1); s != QELError_NoErr)
        return s;
    // The first length octet selects the form. Below 192, the octet is the length itself.
    if (o < 192) {
        *outLength = o;
    } else if (o < 224) {
        // A first octet of 192 to 223 starts a two-octet length, read as (first-192)*256 + second
        // + 192.
        u8 second = 0;
        if (QELStatus s = readOctets(file, &second, 1); s != QELError_NoErr)
            return s;
        *outLength = (u64(o - 192) << 8) + second + 192;
    } else if (o == 255) {
        u8 b[4] = {};
        if (QELStatus s = readOctets(file, b, 4); s != QELError_NoErr)
            return s;
        *outLength = (u64(b[0]) << 24) | (u64(b[1]) << 16) | (u64(b[2]) << 8) | b[3];
    } else {
        *outLength = u64(1) << (o & 0x1F);
        *outPartial = true;
    }
    return QELError_NoErr;
}

std::int64_t qelPacketInputEnd(QELFileObject *file)
{
    // The size is measured by seeking to the end and back. The result is -1 when the file cannot
    // tell or seek.
    std::int64_t pos = file->tell(file);
    if (pos < 0 || file->seek(file, 0, QELFileSeek_End) != 0) {
        // The error left by a failed tell or seek is cleared before -1 is returned.
        file->clearError(file);
        return -1;
    }
    std::int64_t end = file->tell(file);
    // If the file cannot be put back, -1 is returned. No end is ever measured from a position the
    // file no longer holds.
    if (file->seek(file, pos, QELFileSeek_Start) != 0)
        return -1;
    return end;
}

// On success the tag octet is returned, which is always 0x80 or above. End of input before any
// octet returns 0, and failures return a status. On success outTotal holds the whole body length
// and outFirst the first chunk's length. The two are equal for a single definite length, and the
// file is left at the first body octet.
int qelPacketReadHeader(QELFileObject *file, u64 *outTotal, u64 *outFirst, std::int64_t *outPos,
                        u64 maxBody, std::int64_t inputEnd)
{
    *outTotal = 0;
    *outFirst = 0;
    // The starting position is reported so that a caller can come back to the packet.
    if (outPos != nullptr) {
        *outPos = file->tell(file);
        if (*outPos == -1)
            return QELError_FileOpFailed;
    }
    u8 first = 0;
    QELStatus r = readOctets(file, &first, 1);
    if (r != 0)
        return r == QELError_EOF ? 0 : r;
    if ((first & 0x80) == 0)
        return QELError_BadPacketFormat;
    if (isOldFormat(first)) {
        u8 type = first & 3;
        // An indeterminate length (type 3) is refused because its body size cannot be known here.
        if (type == 3)
            return QELError_BadPacketFormat;
        u8 len[4] = {};
        // Length types 0, 1 and 2 take 1, 2 and 4 big-endian octets.
        std::size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
        QELStatus s = readOctets(file, len, n);
        if (s != 0)
            return s;
        u64 total = 0;
        for (std::size_t i = 0; i < n; ++i)
            total = (total << 8) | len[i];
        // When both caps fail, PacketTooLarge wins. With maxBody at 1 MiB, a 2 MiB body is too
        // large. A body of 100 octets with 50 left in the file is BadPacketFormat.
        if (total > maxBody || total > remainingInput(file, inputEnd))
            return total > maxBody ? QELError_PacketTooLarge : QELError_BadPacketFormat;
        *outTotal = *outFirst = total;
        return first;
    }
    // New format: definite lengths end the header; partial chunks are summed
    // by seeking over them, then the file goes back to the first body octet.
    u64 total = 0, firstChunk = 0;
    bool partial = false;
    // bodyStart stays -1 until a first partial chunk is met. After that, every failure path tries
    // to return the file there.
    std::int64_t bodyStart = -1;
    for (;;) {
        u64 len = 0;
        bool partialChunk = false;
        QELStatus s = qelPacketReadNewLength(file, &len, &partialChunk);
        const bool last = !partialChunk;
        if (s != 0) {
            // After partial chunks have been skipped, a failed length read sends the file back to
            // the first body octet before the status is returned.
            if (partial && bodyStart >= 0)
                static_cast<void>(file->seek(file, bodyStart, QELFileSeek_Start)); // best effort
            return s;
        }
        total += len; // at most a few 2^32 steps before the caps below stop it
        bool tooLarge = total > maxBody;
        // Only this chunk is measured against what follows the current position, since earlier
        // chunks have already been passed by seeking.
        bool pastEnd = len > remainingInput(file, inputEnd);
        if (tooLarge || pastEnd) {
            if (partial && bodyStart >= 0)
                static_cast<void>(file->seek(file, bodyStart, QELFileSeek_Start)); // best effort
            return tooLarge ? QELError_PacketTooLarge : QELError_BadPacketFormat;
        }
        if (last)
            break;
        // The first partial chunk records where the body starts and its size. qelPacketReadBody
        // later starts from that chunk.
        if (!partial) {
            partial = true;
            bodyStart = file->tell(file);
            firstChunk = len;
            if (bodyStart < 0)
                return QELError_FileOpFailed;
        }
        // The seek skips the chunk's data to reach the next length octet.
        s = file->seek(file, std::int64_t(len), QELFileSeek_Current);
        if (s != 0) {
            static_cast<void>(file->seek(file, bodyStart, QELFileSeek_Start)); // best effort
            return s;
        }
    }
    // Rewinding to the first body octet lets qelPacketReadBody reread the chunks with their
    // interleaved lengths. For chunks 0xE9 (512) then a definite 100, total is 612 and first is
    // 512.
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

// The file must be where qelPacketReadHeader left it, with total and first taken from that call.
// When total equals first there is one definite length. The return is the number of octets read,
// which is less than total on a short read.
u64 qelPacketReadBody(u8 *buffer, u64 total, u64 first, QELFileObject *file)
{
    if (total == first)
        return file->read(buffer, std::size_t(total), file);
    u64 done = 0;
    u64 chunk = first;
    bool last = false;
    for (;;) {
        // A chunk that would pass the total counted by the header pass stops the read, so the
        // buffer is never filled beyond total octets.
        if (chunk > total - done)
            return done;
        std::size_t got = file->read(buffer + done, std::size_t(chunk), file);
        done += got;
        // The read stops after the chunk that had a definite length, or at any short read.
        if (got != chunk || last)
            return done;
        bool partial = false;
        // The length between chunks is read here, and a non-partial length marks the last chunk.
        // For total 612 and first 512, 512 octets are read, then a length of 100 sets last, and
        // 100 more give 612.
        if (qelPacketReadNewLength(file, &chunk, &partial) != QELError_NoErr)
            return done;
        last = !partial;
    }
}

// ---- subpackets ----------------------------------------------------------------------

const u8 *qelSigSubpacketFind(const u8 *packet, std::size_t length, u32 type, u32 index,
                              u32 *outLength, u8 *outCritical, u8 *outFound, u32 *outCreation,
                              u32 *outCount)
{
    // Both areas are walked, and a creation time is taken from whichever holds one. Only the
    // hashed area (a == 0) is matched against type. A malformed subpacket anywhere makes the whole
    // lookup return null, even after a match.
    ByteCursor areas[2];
    if (!sigAreas(bodyOf(packet, length), areas[0], areas[1]))
        return nullptr;
    const u8 *result = nullptr;
    u32 matches = 0;
    for (int a = 0; a < 2; ++a) {
        ByteCursor &area = areas[a];
        while (!area.empty()) {
            Subpacket sp;
            if (!nextSubpacket(area, sp))
                return nullptr;
            if (sp.is(SubpacketType::SignatureCreationTime) && sp.data.size() >= 4 && outCreation != nullptr)
                *outCreation = (u32(sp.data[0]) << 24) | (u32(sp.data[1]) << 16) |
                               (u32(sp.data[2]) << 8) | sp.data[3];
            // A type of 256 or more never matches. The critical bit is masked out of the asked
            // type, so a caller may pass the type with or without it.
            if (a == 0 && type < 256 && sp.type == (type & ~u32(qel::packet::kSubpacketCritical))) {
                // Counting continues past the index-th match, so outCount gives all the matches in
                // the hashed area.
                if (matches == index) {
                    result = sp.data.data();
                    if (outLength) *outLength = u32(sp.data.size());
                    if (outCritical) *outCritical = sp.critical ? qel::packet::kSubpacketCritical : 0;
                    if (outFound) *outFound = 1;
                }
                ++matches;
            }
        }
    }
    if (outCount)
        *outCount = matches;
    return result;
}

const u8 *qelSigPrivateSubpacketFind(const u8 *packet, std::size_t length, u8 value, u32 index,
                                     u32 *outLength, u8 *outCritical, u8 *outFound,
                                     u32 *outCreation, u32 *outCount)
{
    // PrivateX509 subpackets are told apart by their first data octet. Each one found in turn is
    // skipped unless that octet equals value, and empty ones are always skipped. With index 1, the
    // second subpacket whose first octet is value is returned.
    u32 seen = 0;
    for (u32 i = 0;; ++i) {
        u32 len = 0;
        const u8 *data =
            qelSigSubpacketFind(packet, length, octet(SubpacketType::PrivateX509), i, &len, outCritical, outFound, outCreation,
                                outCount);
        // The walk ends when qelSigSubpacketFind has no i-th PrivateX509 subpacket left.
        if (data == nullptr)
            return nullptr;
        if (len == 0 || data[0] != value)
            continue;
        if (seen++ == index) {
            if (outLength) *outLength = len;
            return data;
        }
    }
}

namespace {

u32 be32Of(std::span<const u8> d)
{
    // This reads four octets unchecked. In this file it is reached only for types whose sizes
    // kRequired in qelSigSpecFromSubpackets fixes at exactly four data octets.
    return (u32(d[0]) << 24) | (u32(d[1]) << 16) | (u32(d[2]) << 8) | d[3];
}

// Hands one subpacket to the specification's setter for its type.
QELStatus setFromSubpacket(QELSigSpec *spec, const Subpacket &sp, u32 flags)
{
    const std::span<const u8> d = sp.data;
    switch (sp.type) {
    case octet(SubpacketType::SignatureCreationTime): return qelSigSpecSetCreation(spec, be32Of(d));
    case octet(SubpacketType::SignatureExpirationTime): return qelSigSpecSetSigExpiration(spec, flags, be32Of(d));
    // d[0] and d[1] here rely on the same size table, which holds exportable and revocable at 1
    // octet and trust at 2.
    case octet(SubpacketType::ExportableCertification): return qelSigSpecSetExportable(spec, flags, d[0] != 0 ? 1 : 0);
    case octet(SubpacketType::TrustSignature): return qelSigSpecSetTrust(spec, flags, d[0], d[1]);
    case octet(SubpacketType::RegularExpression): {
        // The stored text ends at its NUL (one is added when missing).
        const auto end = std::find(d.begin(), d.end(), u8(0));
        const std::string text(d.begin(), end);
        return qelSigSpecSetRegExp(spec, flags, text.c_str());
    }
    case octet(SubpacketType::Revocable): return qelSigSpecSetRevocable(spec, flags, d[0]);
    case octet(SubpacketType::KeyExpirationTime): return qelSigSpecSetKeyExpiration(spec, flags, be32Of(d));
    case octet(SubpacketType::AdditionalKey): return qelSigSpecAddAdditionalKey(spec, flags, d.data(), d.size());
    case octet(SubpacketType::PreferredSymmetricAlgorithms): return qelSigSpecSetPrefSymmetric(spec, flags, d.data(), d.size());
    case octet(SubpacketType::RevocationKey): return qelSigSpecAddRevocationKey(spec, flags, d.data(), d.size());
    case octet(SubpacketType::Issuer): return QELError_NoErr; // the builder writes the signer's own
    case octet(SubpacketType::PreferredCompressionAlgorithms): return qelSigSpecSetPrefCompression(spec, flags, d.data(), d.size());
    case octet(SubpacketType::KeyServerPreferences): return qelSigSpecSetKeyServerPrefs(spec, flags, d.data(), d.size());
    case octet(SubpacketType::PreferredKeyServer): return qelSigSpecSetPrefKeyServer(spec, flags, d.data(), d.size());
    // PrimaryUserID is not in the size table, so empty data is tested and counts as 0.
    case octet(SubpacketType::PrimaryUserID): return qelSigSpecSetPrimaryUserID(spec, flags, !d.empty() && d[0] != 0 ? 1 : 0);
    case octet(SubpacketType::KeyFlags): return qelSigSpecSetKeyFlags(spec, flags, d.data(), d.size());
    default: {
        // An unknown type is handed on whole: its type octet comes first, then its data. Type 20
        // with 3 data octets becomes a 4-octet block.
        std::vector<u8> raw(d.size() + 1);
        raw[0] = sp.type;
        std::copy(d.begin(), d.end(), raw.begin() + 1);
        return qelSigSpecAddRawSubpacket(spec, flags, raw.data(), raw.size());
    }
    }
}

} // namespace

QELStatus qelSigSpecFromSubpackets(QELSigSpec *spec, const u8 *packet, std::size_t length)
{
    if (spec == nullptr)
        return QELError_BadParams;
    ByteCursor areas[2];
    if (!sigAreas(bodyOf(packet, length), areas[0], areas[1]))
        return QELError_MalformedSubpacket;
    // Each size counts the type octet plus the data, and is compared with data size + 1. A 4-octet
    // time gives 5, and Issuer's 8-octet key ID gives 9.
    static constexpr struct { u8 type; u32 required; } kRequired[] = {
        {octet(SubpacketType::SignatureCreationTime), 5}, {octet(SubpacketType::SignatureExpirationTime), 5},
        {octet(SubpacketType::ExportableCertification), 2}, {octet(SubpacketType::TrustSignature), 3},
        {octet(SubpacketType::Revocable), 2}, {octet(SubpacketType::KeyExpirationTime), 5},
        {octet(SubpacketType::Issuer), 9}};
    // Building strings and vectors in setFromSubpacket may throw. Any exception is reported as out
    // of memory.
    try {
        for (int a = 0; a < 2; ++a) {
            while (!areas[a].empty()) {
                Subpacket sp;
                // A critical subpacket in the unhashed area is refused, since the signature does
                // not cover it.
                if (!nextSubpacket(areas[a], sp) || (a == 1 && sp.critical))
                    return QELError_MalformedSubpacket;
                for (const auto &r : kRequired)
                    if (sp.type == r.type && sp.data.size() + 1 != r.required)
                        return QELError_MalformedSubpacket;
                // The flags tell each setter which area the subpacket came from and whether it was
                // critical.
                const u32 flags = (a == 1 ? QELSigSpecFlag_Unhashed : 0) | (sp.critical ? QELSigSpecFlag_Critical : 0);
                // The first setter that fails stops the walk. Subpackets already set stay in spec.
                if (QELStatus s = setFromSubpacket(spec, sp, flags); s != QELError_NoErr)
                    return s;
            }
        }
    } catch (...) {
        return QELError_OutOfMemory;
    }
    return QELError_NoErr;
}

namespace {
// Walks user attribute subpackets; returns the count, 0 when malformed, and
// the index-th subpacket through out when asked.
u32 walkAttributes(const u8 *packet, std::size_t length, u32 want, Subpacket *out)
{
    // A body shorter than 2 octets, or any malformed subpacket even mid-walk, gives a count of 0.
    // qelUserAttributeGet then finds nothing.
    std::span<const u8> body = bodyOf(packet, length);
    if (body.size() < 2)
        return 0;
    ByteCursor c(body);
    u32 count = 0;
    while (!c.empty()) {
        Subpacket sp;
        if (!nextSubpacket(c, sp))
            return 0;
        // The caller's copy carries typeOctet() as its type.
        if (out != nullptr && count == want) {
            *out = sp;
            out->type = sp.typeOctet();
        }
        ++count;
    }
    return count;
}
} // namespace

u32 qelUserAttributeCount(const u8 *packet, std::size_t length)
{
    return walkAttributes(packet, length, 0, nullptr);
}

const u8 *qelUserAttributeGet(const u8 *packet, std::size_t length, u32 index, u8 *outType,
                              u32 *outLength)
{
    Subpacket sp{};
    // Testing index against count covers both a malformed packet (count 0) and an index out of
    // range.
    u32 count = walkAttributes(packet, length, index, &sp);
    if (index >= count)
        return nullptr;
    if (outType) *outType = sp.type;
    if (outLength) *outLength = u32(sp.data.size());
    return sp.data.data();
}

// ---- signature packets ------------------------------------------------------------------

namespace {

QELStatus parseV4(std::span<const u8> body, u32 want, QELSigPacketInfo *o)
{
    o->version = 4;
    // Eight octets are the least a version-4 body can hold before its areas. These are version,
    // type, both algorithms and the two two-octet area lengths.
    if (body.size() < 8)
        return QELError_SigPacketTooShort;
    QELSigView view;
    const bool fits = qelSigViewOfBody(body, &view);
    // These fields are copied before fits is tested, so the caller gets them with the error too.
    o->type = view.type;
    o->algorithm = view.publicKeyAlgorithm;
    o->hashAlgorithm = view.hashAlgorithm;
    o->hashedLength = (u64(body[4]) << 8) | body[5]; // as stated, also when the area does not fit
    if (!fits || view.digestPrefix.empty())
        return QELError_SigPacketTooShort;
    ByteCursor hashed(view.hashedArea), unhashed(view.unhashedArea), c(view.mpis);
    u32 bits = 0;
    // A bit count that does not fit the top octet is reported only after the
    // rest of the packet has been read, so that a reader can keep the packet.
    bool badMPI = false;
    // With a bad bit count, the value is skipped by its stated size so that reading can go on. A
    // missing count or a cut-short value ends the parse.
    switch (readMPI(c, &bits, nullptr)) {
    case 1:
        badMPI = true;
        if (!c.skip((std::size_t(bits) + 7) / 8))
            return QELError_SigPacketTooShort;
        break;
    case 2: case 3: return QELError_SigPacketTooShort;
    default: break;
    }
    // For algorithms 1 to 3 (the RSA numbers, as rsa in qelKeyPacketParse treats them), the one
    // MPI must end the body.
    if (o->algorithm >= 1 && o->algorithm <= 3 && !c.empty())
        return QELError_SigPacketLengthMismatch;

    // exportableHashed records a hashed Exportable subpacket. The hashed area is walked first, so
    // a later unhashed one is then refused and cannot change the value.
    bool issuer = false, exportableHashed = false;
    for (int a = 0; a < 2; ++a) {
        ByteCursor &area = a == 0 ? hashed : unhashed;
        bool isHashed = a == 0;
        while (!area.empty()) {
            Subpacket sp;
            if (!nextSubpacket(area, sp) || (!isHashed && sp.critical))
                return QELError_MalformedSubpacket;
            const auto &d = sp.data;
            auto be32 = [&d] {
                return (u32(d[0]) << 24) | (u32(d[1]) << 16) | (u32(d[2]) << 8) | d[3];
            };
            switch (sp.type) {
            case octet(SubpacketType::SignatureCreationTime):
                // A creation time must be four octets in the hashed area. A critical one is
                // refused unless the caller sets QELSigWant_Creation.
                if (d.size() != 4 || !isHashed || (sp.critical && !(want & QELSigWant_Creation)))
                    return QELError_MalformedSubpacket;
                o->creation = be32();
                break;
            case octet(SubpacketType::SignatureExpirationTime):
                if (d.size() != 4 || !isHashed ||
                    (sp.critical && !(want & QELSigWant_Expiration)))
                    return QELError_MalformedSubpacket;
                // An expiration is kept only when a creation time came before it in the hashed
                // area. One that comes first stays 0.
                if (o->creation != 0)
                    o->expiration = be32();
                break;
            case octet(SubpacketType::ExportableCertification):
                if (d.size() != 1 || (!isHashed && exportableHashed))
                    return QELError_MalformedSubpacket;
                o->exportable = d[0] != 0;
                exportableHashed = exportableHashed || isHashed;
                break;
            case octet(SubpacketType::TrustSignature):
                if (d.size() < 2 || !isHashed)
                    return QELError_MalformedSubpacket;
                o->trustLevel = d[0];
                o->trustAmount = d[1];
                break;
            case octet(SubpacketType::RegularExpression):
                if (!isHashed)
                    return QELError_MalformedSubpacket;
                o->hasRegExp = 1;
                break;
            case octet(SubpacketType::Revocable):
                if (d.size() != 1 || !isHashed)
                    return QELError_MalformedSubpacket;
                o->revocable = d[0];
                break;
            case octet(SubpacketType::KeyExpirationTime):
            // These types are only held to the hashed area. Their values are not read here.
            case octet(SubpacketType::AdditionalKey):
            case octet(SubpacketType::PreferredSymmetricAlgorithms):
            case octet(SubpacketType::RevocationKey):
            case octet(SubpacketType::PreferredCompressionAlgorithms):
            case octet(SubpacketType::KeyFlags):
                if (!isHashed)
                    return QELError_MalformedSubpacket;
                break;
            case octet(SubpacketType::Issuer):
                // An Issuer may sit in either area, and its last 8 octets are taken. A critical
                // one must be exactly 8 octets and wanted. The last Issuer walked sets the ID,
                // with the unhashed area walked after the hashed one.
                if (d.size() < 8 || (sp.critical && (d.size() != 8 || !(want & QELSigWant_KeyID))))
                    return QELError_MalformedSubpacket;
                std::memcpy(o->keyID, d.data() + d.size() - 8, 8);
                issuer = true;
                break;
            case octet(SubpacketType::PrimaryUserID):
                if (!isHashed)
                    return QELError_MalformedSubpacket;
                o->primaryUserID = !d.empty() && d[0] != 0;
                break;
            case octet(SubpacketType::PrivateX509):
                if (!isHashed)
                    return QELError_MalformedSubpacket;
                // The X.509 mark is set only when the caller asks for it with QELSigWant_X509.
                if ((want & QELSigWant_X509) && !d.empty() && d[0] == qel::packet::kPrivateX509Certificate)
                    o->isX509 = 1;
                break;
            default:
                // An unknown critical subpacket is refused, while an unknown non-critical one is
                // passed over.
                if (sp.critical)
                    return QELError_MalformedSubpacket;
                break;
            }
        }
    }
    // When a key ID is wanted, either an Issuer or the X.509 mark must be present.
    if ((want & QELSigWant_KeyID) && !issuer && !o->isX509)
        return QELError_MalformedSubpacket;
    // A bad bit count is reported only now, after every field has been filled.
    return badMPI ? QELError_SigPacketBadMPI : QELError_NoErr;
}

QELStatus parseV3(std::span<const u8> body, u32 want, QELSigPacketInfo *o)
{
    ByteCursor c(body);
    if (body.size() < 2)
        return QELError_SigPacketTooShort;
    // The version-3 layout is: version, hashed length h (normally 5), type, a 4-octet creation
    // time, an 8-octet key ID, two algorithm octets, a 2-octet prefix, and the MPI. With h=5 the
    // algorithm is at 15 (h+10) and the MPI at 19 (h+14).
    u8 h = body[1];
    o->hashedLength = h;
    // With h=0 the type is left at 0.
    if (h != 0) {
        if (body.size() == 2)
            return QELError_SigPacketTooShort;
        o->type = body[2];
        // The creation time is read only when the hashed part is long enough and the caller asks
        // for it.
        if (h > 4 && (want & QELSigWant_Creation)) {
            if (body.size() < 7)
                return QELError_SigPacketTooShort;
            o->creation = (u32(body[3]) << 24) | (u32(body[4]) << 16) | (u32(body[5]) << 8) | body[6];
        }
    }
    // A hashed length other than 5 is refused unless the caller allows it with
    // QELSigWant_HashedLength.
    if (h != 5 && !(want & QELSigWant_HashedLength))
        return QELError_SigPacketBadHashedLength;
    std::size_t n = body.size();
    // The key ID sits at octets 7 to 14 whatever h says; a short hashed
    // part must not let the copy run past the body.
    if (n < std::size_t(h) + 10 || n < 15)
        return QELError_SigPacketTooShort;
    std::memcpy(o->keyID, body.data() + 7, 8);
    if (n < std::size_t(h) + 11)
        return QELError_SigPacketTooShort;
    o->algorithm = body[h + 10];
    if (n < std::size_t(h) + 12)
        return QELError_SigPacketTooShort;
    o->hashAlgorithm = body[h + 11];
    // h+16 octets cover the prefix and the MPI's two-octet bit count.
    if (n < std::size_t(h) + 16)
        return QELError_SigPacketTooShort;
    if (!c.skip(std::size_t(h) + 14))
        return QELError_SigPacketTooShort;
    u32 bits = 0;
    int r = readMPI(c, &bits, nullptr);
    // As for version 4: the rest is read before a bad bit count is reported.
    const bool badMPI = r == 1;
    if (badMPI)
        r = c.skip((std::size_t(bits) + 7) / 8) ? 0 : 2;
    const QELStatus mpiStatus = badMPI ? QELError_SigPacketBadMPI : QELError_NoErr;
    // For other algorithms only the bit-count check is reported. The length of the MPI is not
    // looked at further.
    if (o->algorithm < 1 || o->algorithm > 3)
        return mpiStatus;
    if (r != 0)
        return QELError_SigPacketTooShort;
    return c.empty() ? mpiStatus : QELError_SigPacketLengthMismatch;
}

} // namespace

QELStatus qelSigPacketParse(const u8 *packet, std::size_t length, bool noHeader, u32 want,
                            QELSigPacketInfo *out)
{
    // When out is null the parse fills a local copy, so the call can serve as a check alone.
    QELSigPacketInfo local;
    QELSigPacketInfo *o = out != nullptr ? out : &local;
    *o = QELSigPacketInfo{};
    // With noHeader the input is already a body, and a null packet gives an empty one.
    std::span<const u8> body = noHeader ? std::span<const u8>(packet, packet ? length : 0)
                                        : bodyOf(packet, length);
    if (body.empty())
        return QELError_SigPacketTooShort;
    u8 version = body[0];
    // Versions 2 and 3 share the layout read by parseV3. Every other version is unknown.
    if (version == 4)
        return parseV4(body, want, o);
    o->version = version;
    if (version != 2 && version != 3)
        return QELError_UnknownSigPacketVersion;
    return parseV3(body, want, o);
}

const u8 *qelSigPacketHashedPart(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    QELSigView view;
    // A packet the view refuses, or a version above 4, gives null with a length of 0.
    if (!qelSigViewOf(packet, length, &view) || view.version > 4)
        return nullptr;
    *outLength = view.hashedPart.size();
    return view.hashedPart.data();
}

// ---- key packets ---------------------------------------------------------------------------

void qelKeyFingerprintV4(const u8 *bytes, std::size_t length, u8 out[20])
{
    QELSHA1State s;
    qelSHA1Init(&s);
    // The SHA-1 runs over 0x99, the two-octet length and the public key body. Only the low 16 bits
    // of length enter the prefix: 269 octets give 0x99 0x01 0x0D.
    u8 prefix[3] = {0x99, u8(length >> 8), u8(length)};
    qelSHA1Update(&s, prefix, 3);
    qelSHA1Update(&s, bytes, length);
    std::memcpy(out, qelSHA1Final(&s), 20);
}

std::size_t qelKeyPacketPublicLength(const u8 *packet, std::size_t length)
{
    std::span<const u8> body = bodyOf(packet, length);
    if (body.empty())
        return 0;
    // The fixed part holds the version, a 4-octet creation time and the algorithm, which makes 6
    // octets for version 4. Versions 2 and 3 add two validity octets, making 8. In both, the
    // algorithm octet sits at fixed-1.
    std::size_t fixed = body[0] == 4 ? 6 : (body[0] == 2 || body[0] == 3) ? 8 : 0;
    if (fixed == 0 || body.size() < fixed)
        return 0;
    std::size_t m = publicMaterialLength(body[fixed - 1], body.data() + fixed, body.size() - fixed);
    if (m == 0)
        return 0;
    // The result counts the header too. A 3-octet header, version 4 and 270 octets of public
    // numbers give 279.
    return std::size_t(body.data() - packet) + fixed + m;
}

const u8 *qelKeyPacketMaterial(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    std::span<const u8> body = bodyOf(packet, length);
    if (body.empty())
        return nullptr;
    // The material runs from the end of the fixed part to the end of the body. That includes any
    // secret part.
    std::size_t fixed = body[0] == 4 ? 6 : (body[0] == 2 || body[0] == 3) ? 8 : 0;
    if (fixed == 0 || body.size() < fixed)
        return nullptr;
    *outLength = body.size() - fixed;
    return body.data() + fixed;
}

// The context is unused here. Every field of *o is zeroed first, so a failed parse leaves zeros in
// the fields it had not reached.
QELStatus qelKeyPacketParse(QELContext *, const u8 *packet, std::size_t length,
                            QELKeyPacketInfo *out, bool secret)
{
    QELKeyPacketInfo local;
    QELKeyPacketInfo *o = out != nullptr ? out : &local;
    *o = QELKeyPacketInfo{};
    std::span<const u8> body = bodyOf(packet, length);
    if (body.empty())
        return QELError_BadAlgorithmData;
    u8 version = body[0];
    o->version = version;
    if (version < 2 || version > 4)
        return QELError_UnknownKeyPacketVersion;
    bool old = version != 4;
    o->oldFormat = old;
    ByteCursor c(body);
    // This skip cannot fail, since the body is not empty.
    static_cast<void>(c.skip(1));
    u32 creation = 0;
    if (!c.be32(creation))
        return QELError_BadAlgorithmData;
    o->creation = creation;
    // Versions 2 and 3 carry a two-octet validity period in days after the creation time.
    if (old) {
        std::uint16_t days = 0;
        if (!c.be16(days))
            return QELError_BadAlgorithmData;
        o->validityDays = days;
    }
    u8 alg = 0;
    if (!c.u8(alg))
        return QELError_BadAlgorithmData;
    o->algorithm = alg;
    // material is taken before the numbers are read, so public lengths are measured from the first
    // number.
    std::span<const u8> material = c.rest();
    u32 bits = 0;
    std::span<const u8> n;
    int r = readMPI(c, &bits, &n);
    o->bits = std::uint16_t(bits);
    if (r == 1)
        return QELError_BadMPIBitCount;
    if (r != 0)
        return QELError_BadAlgorithmData;
    bool rsa = alg >= 1 && alg <= 3;
    if (rsa) {
        std::span<const u8> e;
        int r2 = readMPI(c, nullptr, &e);
        if (r2 == 1)
            return QELError_BadMPIBitCount2;
        if (r2 != 0)
            return QELError_BadAlgorithmData;
        // The RSA modulus and exponent must both be odd, which is tested by the low bit of each
        // one's last octet.
        if (n.empty() || (n.back() & 1) == 0)
            return QELError_BadMPIOddness;
        if (e.empty() || (e.back() & 1) == 0)
            return QELError_BadMPIOddness2;
        // A public RSA packet holds only n and e, so anything after them is trailing data. In a
        // secret packet the secret part follows.
        if (!secret && !c.empty())
            return QELError_KeyPacketTrailingData;
    } else if (c.remaining() < 2) {
        return QELError_BadAlgorithmData;
    }
    // The public part: all of a public packet; for a secret packet up to the
    // end of the algorithm's public numbers.
    std::size_t publicBody = body.size();
    std::size_t publicMaterial = material.size();
    // A public RSA packet keeps its whole body. Otherwise the algorithm module measures the public
    // numbers. A secret packet needs that measure, while a public one of unknown algorithm keeps
    // the whole body.
    if (secret || !rsa) {
        std::size_t m = publicMaterialLength(alg, material.data(), material.size());
        if (m == 0) {
            if (secret)
                return QELError_UnsupportedAlgorithm;
        } else {
            publicMaterial = m;
            if (secret)
                publicBody = std::size_t(material.data() - body.data()) + m;
        }
    }
    if (old) {
        // The version-2 or version-3 key ID is the modulus's last 8 octets, aligned to the right.
        // A shorter modulus leaves the leading octets zero from the reset above.
        std::size_t take = n.size() < 8 ? n.size() : 8;
        std::memcpy(o->keyID + 8 - take, n.data() + n.size() - take, take);
    } else {
        u8 fpr[20];
        // The version-4 key ID is the fingerprint's last 8 octets, taken over the public body
        // only, as publicBody limits it for a secret packet.
        qelKeyFingerprintV4(body.data(), publicBody, fpr);
        std::memcpy(o->keyID, fpr + 12, 8);
    }
    // The material digest covers the public numbers alone, without version or creation time, so
    // packets with the same numbers share it.
    qelKeyFingerprintV4(material.data(), publicMaterial, o->materialDigest);
    return QELError_NoErr;
}

QELStatus qelKeyFingerprintV3(QELContext *context, const u8 *packet, std::size_t length,
                              u8 out[16])
{
    std::span<const u8> body = bodyOf(packet, length);
    if (!body.empty() && body[0] >= 2 && body[0] <= 4) {
        ByteCursor c(body);
        // The skip passes the version and creation time, plus the validity days for versions 2 and
        // 3. A body too short makes c.u8 fail below.
        static_cast<void>(c.skip(body[0] == 4 ? 5 : 7));
        u8 alg = 0;
        std::span<const u8> n, e;
        if (c.u8(alg) && alg >= 1 && alg <= 3 && readMPI(c, nullptr, &n) == 0 &&
            readMPI(c, nullptr, &e) == 0) {
            QELMD5State s;
            qelMD5Init(&s);
            qelMD5Update(&s, n.data(), n.size());
            qelMD5Update(&s, e.data(), e.size());
            std::memcpy(out, qelMD5Final(&s), 16);
            // The hash state is wiped once the digest has been copied.
            qelSecureWipe(&s, sizeof s);
            return 16;
        }
    }
    std::memset(out, 0, 16);
    return qelKeyPacketParse(context, packet, length, nullptr, false);
}

// ---- CRL packets ---------------------------------------------------------------------------

const u8 *qelCRLPacketDER(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    std::span<const u8> body = bodyOf(packet, length);
    // Only version-4 CRL packets are read. For type 1 the DER follows the version and type octets
    // directly.
    if (body.size() < 2 || body[0] != 4)
        return nullptr;
    if (body[1] == 1) {
        *outLength = body.size() - 2;
        return body.data() + 2;
    }
    std::size_t dlen = 0;
    // For every other type the DER follows the distribution point. With a 20-octet point, it
    // starts at body octet 26 (2 + a 4-octet length + 20). A type other than 1 or 2 gives null
    // here.
    const u8 *dp = qelCRLPacketDistPoint(packet, length, &dlen);
    if (dp == nullptr)
        return nullptr;
    *outLength = body.size() - 6 - dlen;
    return body.data() + 6 + dlen;
}

const u8 *qelCRLPacketDistPoint(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    std::span<const u8> body = bodyOf(packet, length);
    ByteCursor c(body);
    u8 version = 0, type = 0;
    u32 l = 0;
    std::span<const u8> dp;
    // The distribution point's stated length is checked against the cursor, so a point that claims
    // more than the body gives null.
    if (!c.u8(version) || version != 4 || !c.u8(type) || type != 2 || !c.be32(l) ||
        !c.bytes(l, dp))
        return nullptr;
    *outLength = dp.size();
    return dp.data();
}

QELStatus qelCRLPacketParse(QELContext *context, const u8 *packet, std::size_t length,
                            u8 *outVersion, u8 *outType, u32 *outThisUpdate, u32 *outNextUpdate,
                            const u8 **outDistPoint, std::size_t *outDistLength)
{
    // Every output is cleared first, so an early return leaves no stale value behind.
    qel::clearOut(outVersion);
    qel::clearOut(outType);
    qel::clearOut(outThisUpdate);
    qel::clearOut(outNextUpdate);
    qel::clearOut(outDistPoint);
    qel::clearOut(outDistLength);
    std::span<const u8> body = bodyOf(packet, length);
    if (body.size() < 2)
        return QELError_EmptyPacketBody;
    if (outVersion) *outVersion = body[0];
    if (outType) *outType = body[1];
    // A version other than 4 returns no error, with the times left at 0. Only the version tells
    // the caller this.
    if (body[0] != 4)
        return QELError_NoErr;
    if (body[1] == 2) {
        std::size_t dlen = 0;
        const u8 *dp = qelCRLPacketDistPoint(packet, length, &dlen);
        // The inner length must fit the body: a packet claiming more is refused.
        if (dp == nullptr)
            return QELError_BadPacketFormat;
        if (outDistPoint) *outDistPoint = dp;
        if (outDistLength) *outDistLength = dlen;
    }
    std::size_t derLength = 0;
    const u8 *der = qelCRLPacketDER(packet, length, &derLength);
    if (der == nullptr)
        return QELError_BadPacketFormat;
    QELX509CRLTimes times{};
    // The update times come from the DER itself, and any decode failure is returned as it is.
    QELStatus s = qelX509DecodeCRLTimes(context, der, derLength, &times);
    if (s != 0)
        return s;
    if (outThisUpdate) *outThisUpdate = times.thisUpdate;
    if (outNextUpdate) *outNextUpdate = times.nextUpdate;
    return QELError_NoErr;
}
