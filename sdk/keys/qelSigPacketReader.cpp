// Signature subpackets and user attributes, and the readers of signature
// packets. Everything that reads bytes from a ring goes through a bounded
// cursor.
#include "qelSigPacketReaderInternal.h"

#include "qelHashInternal.h"
#include "qelHelpers.h"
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

// 0 ok; 1 top octet wrong; 2 value past the end; 3 count missing.
int readMPI(ByteCursor &c, u32 *outBits, std::span<const u8> *outValue)
{
    return int(qel::packet::readMPI(c, outBits, outValue));
}

using Subpacket = qel::packet::Subpacket;

bool nextSubpacket(ByteCursor &area, Subpacket &out) { return qel::packet::readSubpacket(area, out); }

std::span<const u8> bodyOf(const u8 *packet, std::size_t length) { return qel::packet::packetBody(packet, length); }

// The two areas of a version-4 signature body; false when they do not fit.
bool sigAreas(std::span<const u8> body, ByteCursor &hashed, ByteCursor &unhashed)
{
    qel::packet::SigView view;
    if (!qel::packet::sigViewOfBody(body, &view) || view.version < 4)
        return false;
    hashed = ByteCursor(view.hashedArea);
    unhashed = ByteCursor(view.unhashedArea);
    return true;
}

} // namespace

bool qelSigViewOf(const u8 *packet, std::size_t length, qel::packet::SigView *out)
{
    return qel::packet::sigViewOfBody(qel::packet::packetBody(packet, length), out);
}

// ---- subpackets ----------------------------------------------------------------------

const u8 *qelSigSubpacketFind(const u8 *packet, std::size_t length, u32 type, u32 index,
                              u32 *outLength, u8 *outCritical, u8 *outFound, u32 *outCreation,
                              u32 *outCount)
{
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
            if (a == 0 && type < 256 && sp.type == (type & ~u32(qel::packet::kSubpacketCritical))) {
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
    u32 seen = 0;
    for (u32 i = 0;; ++i) {
        u32 len = 0;
        const u8 *data =
            qelSigSubpacketFind(packet, length, octet(SubpacketType::PrivateX509), i, &len, outCritical, outFound, outCreation,
                                outCount);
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
    return (u32(d[0]) << 24) | (u32(d[1]) << 16) | (u32(d[2]) << 8) | d[3];
}

// Hands one subpacket to the specification's setter for its type.
QELStatus setFromSubpacket(QELSigSpec *spec, const Subpacket &sp, u32 flags)
{
    const std::span<const u8> d = sp.data;
    switch (sp.type) {
    case octet(SubpacketType::SignatureCreationTime): return qelSigSpecSetCreation(spec, be32Of(d));
    case octet(SubpacketType::SignatureExpirationTime): return qelSigSpecSetSigExpiration(spec, flags, be32Of(d));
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
    case octet(SubpacketType::PrimaryUserID): return qelSigSpecSetPrimaryUserID(spec, flags, !d.empty() && d[0] != 0 ? 1 : 0);
    case octet(SubpacketType::KeyFlags): return qelSigSpecSetKeyFlags(spec, flags, d.data(), d.size());
    default: {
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
    static constexpr struct { u8 type; u32 required; } kRequired[] = {
        {octet(SubpacketType::SignatureCreationTime), 5}, {octet(SubpacketType::SignatureExpirationTime), 5},
        {octet(SubpacketType::ExportableCertification), 2}, {octet(SubpacketType::TrustSignature), 3},
        {octet(SubpacketType::Revocable), 2}, {octet(SubpacketType::KeyExpirationTime), 5},
        {octet(SubpacketType::Issuer), 9}};
    try {
        for (int a = 0; a < 2; ++a) {
            while (!areas[a].empty()) {
                Subpacket sp;
                if (!nextSubpacket(areas[a], sp) || (a == 1 && sp.critical))
                    return QELError_MalformedSubpacket;
                for (const auto &r : kRequired)
                    if (sp.type == r.type && sp.data.size() + 1 != r.required)
                        return QELError_MalformedSubpacket;
                const u32 flags = (a == 1 ? QELSigSpecFlag_Unhashed : 0) | (sp.critical ? QELSigSpecFlag_Critical : 0);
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
    std::span<const u8> body = bodyOf(packet, length);
    if (body.size() < 2)
        return 0;
    ByteCursor c(body);
    u32 count = 0;
    while (!c.empty()) {
        Subpacket sp;
        if (!nextSubpacket(c, sp))
            return 0;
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
    u32 count = walkAttributes(packet, length, index, &sp);
    if (index >= count)
        return nullptr;
    if (outType) *outType = sp.type;
    if (outLength) *outLength = u32(sp.data.size());
    return sp.data.data();
}

// ---- signature packets ------------------------------------------------------------------

namespace {

// Subpacket types whose value counts only when it is signed.
bool onlyHashed(u8 type)
{
    switch (type) {
    case octet(SubpacketType::SignatureCreationTime):
    case octet(SubpacketType::SignatureExpirationTime):
    case octet(SubpacketType::TrustSignature):
    case octet(SubpacketType::RegularExpression):
    case octet(SubpacketType::Revocable):
    case octet(SubpacketType::KeyExpirationTime):
    case octet(SubpacketType::AdditionalKey):
    case octet(SubpacketType::PreferredSymmetricAlgorithms):
    case octet(SubpacketType::RevocationKey):
    case octet(SubpacketType::PreferredCompressionAlgorithms):
    case octet(SubpacketType::KeyFlags):
    case octet(SubpacketType::PrimaryUserID):
    case octet(SubpacketType::PrivateX509):
        return true;
    default:
        return false;
    }
}

// What the walk of a version 4 body's subpackets carries from one to the
// next, and what it found that the verdict depends on.
struct V4Walk {
    const qel::packet::SigView &view;
    u32 want;
    bool issuer = false;
    bool badMPI = false;
    u32 needs = 0; // the facts the caller must take for the critical subpackets met

    // A critical subpacket whose value the caller does not take is refused.
    bool refusedUnless(const Subpacket &sp, u32 fact)
    {
        if (!sp.critical)
            return false;
        needs |= fact;
        return !(want & fact);
    }
};

QELStatus readIssuer(const Subpacket &sp, V4Walk &w)
{
    const auto &d = sp.data;
    if (d.size() < 8 || (sp.critical && (d.size() != 8 || w.refusedUnless(sp, QELSigWant_KeyID))))
        return QELError_MalformedSubpacket;
    // The key ID comes from the packet layer's issuer rule after the walk:
    // an Issuer longer than eight octets names no key.
    return QELError_NoErr;
}

// One subpacket of either area into the facts it states.
QELStatus readSubpacket(const Subpacket &sp, bool isHashed, V4Walk &w, qel::packet::QELSigPacketInfo *o)
{
    // Anyone who passes a signature on may add to its unhashed area or
    // change it: what stands there states nothing and refuses nothing (a
    // creation time or a critical bit there must not cancel a revocation).
    // The issuer stated there is a hint the packet layer reads alone.
    if (!isHashed)
        return QELError_NoErr;
    const auto &d = sp.data;
    switch (sp.type) {
    case octet(SubpacketType::SignatureCreationTime):
        if (d.size() != 4 || w.refusedUnless(sp, QELSigWant_Creation))
            return QELError_MalformedSubpacket;
        o->creation = be32Of(d);
        break;
    case octet(SubpacketType::SignatureExpirationTime):
        if (d.size() != 4 || w.refusedUnless(sp, QELSigWant_Expiration))
            return QELError_MalformedSubpacket;
        if (o->creation != 0)
            o->expiration = be32Of(d);
        break;
    case octet(SubpacketType::ExportableCertification):
        if (d.size() != 1)
            return QELError_MalformedSubpacket;
        o->exportable = d[0] != 0;
        break;
    case octet(SubpacketType::TrustSignature):
        if (d.size() < 2)
            return QELError_MalformedSubpacket;
        o->trustLevel = d[0];
        o->trustAmount = d[1];
        break;
    case octet(SubpacketType::RegularExpression): o->hasRegExp = 1; break;
    case octet(SubpacketType::Revocable):
        if (d.size() != 1)
            return QELError_MalformedSubpacket;
        o->revocable = d[0];
        break;
    case octet(SubpacketType::Issuer): return readIssuer(sp, w);
    case octet(SubpacketType::PrimaryUserID): o->primaryUserID = !d.empty() && d[0] != 0; break;
    case octet(SubpacketType::RevocationKey):
        if (d.size() >= 22 && (d[0] & 0x80))
            o->namesRevoker = 1;
        break;
    case octet(SubpacketType::PrivateX509):
        if ((w.want & QELSigWant_X509) && !d.empty() && d[0] == qel::packet::kPrivateX509Certificate)
            o->isX509 = 1;
        break;
    default:
        // Known types that carry nothing the reader keeps pass; an unknown
        // one must not be critical.
        if (!onlyHashed(sp.type) && sp.critical)
            return QELError_MalformedSubpacket;
        break;
    }
    return QELError_NoErr;
}

// Both subpacket areas, hashed first.
QELStatus readSubpackets(V4Walk &w, qel::packet::QELSigPacketInfo *o)
{
    ByteCursor areas[2] = {ByteCursor(w.view.hashedArea), ByteCursor(w.view.unhashedArea)};
    for (int a = 0; a < 2; ++a) {
        while (!areas[a].empty()) {
            Subpacket sp;
            if (!nextSubpacket(areas[a], sp))
                return QELError_MalformedSubpacket;
            if (QELStatus s = readSubpacket(sp, a == 0, w, o); s != QELError_NoErr)
                return s;
        }
    }
    return QELError_NoErr;
}

// The signature MPIs' first bit count. One that does not fit the top octet
// is reported only after the rest of the packet has been read, so that a
// reader can keep the packet: *badMPI says so.
QELStatus readV4MPIs(const qel::packet::SigView &view, u8 algorithm, bool *badMPI)
{
    ByteCursor c(view.mpis);
    u32 bits = 0;
    *badMPI = false;
    switch (readMPI(c, &bits, nullptr)) {
    case 1:
        *badMPI = true;
        if (!c.skip((std::size_t(bits) + 7) / 8))
            return QELError_SigPacketTooShort;
        break;
    case 2: case 3: return QELError_SigPacketTooShort;
    default: break;
    }
    if (algorithm >= 1 && algorithm <= 3 && !c.empty())
        return QELError_SigPacketLengthMismatch;
    return QELError_NoErr;
}

// Everything of a version 4 body that does not depend on which facts the
// caller takes beyond w.want.
QELStatus walkV4(std::span<const u8> body, bool fits, V4Walk &w, qel::packet::QELSigPacketInfo *o)
{
    o->version = 4;
    if (body.size() < 8)
        return QELError_SigPacketTooShort;
    const qel::packet::SigView &view = w.view;
    o->type = view.type;
    o->algorithm = view.publicKeyAlgorithm;
    o->hashAlgorithm = view.hashAlgorithm;
    o->hashedLength = view.statedHashedLength; // also when the area does not fit
    if (!fits || view.digestPrefix.empty())
        return QELError_SigPacketTooShort;
    if (QELStatus s = readV4MPIs(view, o->algorithm, &w.badMPI); s != QELError_NoErr)
        return s;
    if (QELStatus s = readSubpackets(w, o); s != QELError_NoErr)
        return s;
    // The signer by the packet layer's issuer rule, the one-pass pairing's
    // too: an unhashed Issuer never overrides a hashed one.
    if (!view.issuer.empty()) {
        std::memcpy(o->keyID, view.issuer.data(), 8);
        w.issuer = true;
    }
    return QELError_NoErr;
}

// The verdict on a walked body for a caller that takes the facts in want
// (which must hold what the walk was given, or the walk's refusals stand
// for it). All of a walk's refusals are reported alike, so a walk that went
// on past a critical subpacket gives the same verdict as one that stopped.
QELStatus verdictV4(QELStatus walked, const V4Walk &w, u32 want, const qel::packet::QELSigPacketInfo &o)
{
    if (walked != QELError_NoErr)
        return walked;
    if (w.needs & ~want)
        return QELError_MalformedSubpacket;
    if ((want & QELSigWant_KeyID) && !w.issuer && !o.isX509)
        return QELError_MalformedSubpacket;
    return w.badMPI ? QELError_SigPacketBadMPI : QELError_NoErr;
}

QELStatus parseV4(std::span<const u8> body, u32 want, qel::packet::QELSigPacketInfo *o)
{
    qel::packet::SigView view;
    const bool fits = body.size() >= 8 && qel::packet::sigViewOfBody(body, &view);
    V4Walk w{view, want};
    return verdictV4(walkV4(body, fits, w, o), w, want, *o);
}

// A version 2 or 3 body whose hashed block runs past its end (or that ends
// before the block's length octet). The reader has always taken the type and
// the creation time from the block's octets that are there, and refused a
// block length other than 5 before the size.
QELStatus parseV3Cut(std::span<const u8> body, u32 want, qel::packet::QELSigPacketInfo *o)
{
    const qel::packet::SigCutBlock block = qel::packet::sigCutBlockOfBody(body);
    if (!block.statedLength)
        return QELError_SigPacketTooShort;
    const u8 h = *block.statedLength;
    o->hashedLength = h;
    if (!block.type)
        return QELError_SigPacketTooShort;
    o->type = *block.type;
    if (h > 4 && (want & QELSigWant_Creation)) {
        if (!block.creation)
            return QELError_SigPacketTooShort;
        o->creation = *block.creation;
    }
    return h != 5 && !(want & QELSigWant_HashedLength) ? QELError_SigPacketBadHashedLength
                                                       : QELError_SigPacketTooShort;
}

QELStatus parseV3(std::span<const u8> body, u32 want, qel::packet::QELSigPacketInfo *o)
{
    qel::packet::SigView view;
    if (!qel::packet::sigViewOfBody(body, &view))
        return parseV3Cut(body, want, o);
    const std::size_t h = view.hashedPart.size();
    o->hashedLength = h;
    if (h != 0) {
        o->type = view.type;
        if (h > 4 && (want & QELSigWant_Creation))
            o->creation = view.creation;
    }
    if (h != 5 && !(want & QELSigWant_HashedLength))
        return QELError_SigPacketBadHashedLength;
    // The key ID is taken from octets 7 to 14, where a block of five puts
    // it, whatever the block's length; so a body must hold those octets.
    if (view.keyID.empty() || body.size() < 15)
        return QELError_SigPacketTooShort;
    std::memcpy(o->keyID, h == 5 ? view.keyID.data() : body.subspan(7, 8).data(), 8);
    // Key ID, public-key and hash algorithms, then the digest prefix: each
    // field is kept as far as the body reaches.
    if (view.trailer.size() < 9)
        return QELError_SigPacketTooShort;
    o->algorithm = view.publicKeyAlgorithm;
    if (view.trailer.size() < 10)
        return QELError_SigPacketTooShort;
    o->hashAlgorithm = view.hashAlgorithm;
    if (view.mpis.size() < 2)
        return QELError_SigPacketTooShort;
    ByteCursor c(view.mpis);
    u32 bits = 0;
    int r = readMPI(c, &bits, nullptr);
    // As for version 4: the rest is read before a bad bit count is reported.
    const bool badMPI = r == 1;
    if (badMPI)
        r = c.skip((std::size_t(bits) + 7) / 8) ? 0 : 2;
    const QELStatus mpiStatus = badMPI ? QELError_SigPacketBadMPI : QELError_NoErr;
    if (o->algorithm < 1 || o->algorithm > 3)
        return mpiStatus;
    if (r != 0)
        return QELError_SigPacketTooShort;
    return c.empty() ? mpiStatus : QELError_SigPacketLengthMismatch;
}

} // namespace

QELStatus qelSigPacketParse(const u8 *packet, std::size_t length, bool noHeader, u32 want,
                            qel::packet::QELSigPacketInfo *out)
{
    qel::packet::QELSigPacketInfo local;
    qel::packet::QELSigPacketInfo *o = out != nullptr ? out : &local;
    *o = qel::packet::QELSigPacketInfo{};
    std::span<const u8> body = noHeader ? std::span<const u8>(packet, packet ? length : 0)
                                        : bodyOf(packet, length);
    if (body.empty())
        return QELError_SigPacketTooShort;
    u8 version = body[0];
    if (version == 4)
        return parseV4(body, want, o);
    o->version = version;
    if (version != 2 && version != 3)
        return QELError_UnknownSigPacketVersion;
    return parseV3(body, want, o);
}

QELSigV4Facts qelSigV4Facts(std::span<const u8> body, const qel::packet::SigView &view, bool fits)
{
    // One walk taking both facts: a critical subpacket that only one of them
    // accepts is counted against the other by the verdicts.
    constexpr u32 kBoth = QELSigWant_Creation | QELSigWant_KeyID;
    qel::packet::QELSigPacketInfo info;
    V4Walk w{view, kBoth};
    const QELStatus walked = walkV4(body, fits, w, &info);
    QELSigV4Facts facts;
    facts.creationStatus = verdictV4(walked, w, QELSigWant_Creation, info);
    if (facts.creationStatus == QELError_NoErr)
        facts.creation = info.creation;
    facts.signerStatus = verdictV4(walked, w, QELSigWant_KeyID, info);
    if (facts.signerStatus == QELError_NoErr)
        std::memcpy(facts.keyID, info.keyID, 8);
    return facts;
}

const u8 *qelSigPacketHashedPart(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    qel::packet::SigView view;
    if (!qelSigViewOf(packet, length, &view) || view.version > 4)
        return nullptr;
    *outLength = view.hashedPart.size();
    return view.hashedPart.data();
}
