// Key packet bodies, fingerprints and key IDs.
#include "qelKeyPacketBodyInternal.h"

#include "qelMD5Internal.h"
#include "qelPacketHeaderInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSHA1Internal.h"
#include "qelSHA2Internal.h"
#include "qelSignaturePacketInternal.h"
#include "qelWipe.h"

#include <cstring>

namespace qel::packet {

// The bit count gives the octet count rounded up: 9 bits take 2 octets whose top octet must be
// exactly 1, and 16 bits take 2 octets whose top octet has its high bit set. A count of 0, or a
// cursor with no octets left after the count, passes the top check, so it gives only Ok or
// PastEnd. outBits is set as soon as the count is read, even when the number then fails.
MPIRead readMPI(ByteCursor &c, std::uint32_t *outBits, std::span<const std::uint8_t> *outValue, MPIFault first)
{
    std::uint16_t bits = 0;
    if (!c.be16(bits))
        return MPIRead::NoCount;
    if (outBits)
        *outBits = bits;
    std::size_t n = (std::size_t(bits) + 7) / 8;
    std::uint8_t top = 0;
    // For 0 bits the unsigned wrap makes topBits 8, but the bits == 0 test comes first, so that
    // value is never used.
    const std::uint32_t topBits = ((bits - 1u) % 8) + 1; // bits used in the top octet
    const bool topFits = bits == 0 || !c.peekU8(top) || (top >> (topBits - 1)) == 1;
    // With TopOctetFirst the fault is named before the length is checked and the value octets are
    // not consumed; with PastEndFirst the value is consumed and handed out before BadTopOctet is
    // returned.
    if (!topFits && first == MPIFault::TopOctetFirst)
        return MPIRead::BadTopOctet;
    std::span<const std::uint8_t> v;
    if (!c.bytes(n, v))
        return MPIRead::PastEnd;
    if (outValue)
        *outValue = v;
    return topFits ? MPIRead::Ok : MPIRead::BadTopOctet;
}

std::uint8_t keyBodyVersion(std::span<const std::uint8_t> body)
{
    ByteCursor c(body);
    std::uint8_t version = 0;
    return c.u8(version) ? version : 0;
}

bool readOpaqueKeyFields(std::span<const std::uint8_t> body, OpaqueKeyFields &out)
{
    ByteCursor c(body);
    OpaqueKeyFields f;
    // Version and creation time, and at least one octet after them.
    if (!c.u8(f.version) || !c.be32(f.creation) || c.empty())
        return false;
    // Only versions 2 and 3 carry validity days here.
    const bool validityDays = f.version == 2 || f.version == 3;
    std::uint8_t algorithm = 0;
    // A version 3 body of seven octets passes the first test, but the two validity octets use it
    // up, so true comes back with no algorithm.
    if ((!validityDays || c.skip(2)) && c.u8(algorithm))
        f.algorithm = algorithm;
    out = f;
    return true;
}

bool readKeyNumbers(std::span<const std::uint8_t> body, std::span<std::span<const std::uint8_t>> out,
                    std::uint8_t *outVersion)
{
    ByteCursor c(body);
    std::uint8_t version = 0;
    // Any version other than 2 and 3, version 5 included, is taken as having no validity days.
    if (!c.u8(version) || !c.skip(4) || ((version == 2 || version == 3) && !c.skip(2)) || !c.skip(1))
        return false;
    // The parser checked the top octets already: only the lengths count here.
    for (auto &number : out)
        if (const MPIRead r = readMPI(c, nullptr, &number, MPIFault::PastEndFirst);
            r != MPIRead::Ok && r != MPIRead::BadTopOctet)
            return false;
    *outVersion = version;
    return true;
}

std::size_t writeKeyFields(std::uint8_t *out, std::uint8_t version, std::uint32_t creation,
                           std::uint16_t validityDays, std::uint8_t algorithm)
{
    out[0] = version;
    out[1] = std::uint8_t(creation >> 24);
    out[2] = std::uint8_t(creation >> 16);
    out[3] = std::uint8_t(creation >> 8);
    out[4] = std::uint8_t(creation);
    if (version != 4) {
        out[5] = std::uint8_t(validityDays >> 8);
        out[6] = std::uint8_t(validityDays);
    }
    // out must hold keyFieldsLength(version) octets. The algorithm lands at octet 5 for version 4
    // and at octet 7 for any other version, behind the big-endian validity days; version 4 ignores
    // validityDays.
    out[keyFieldsLength(version) - 1] = algorithm;
    return keyFieldsLength(version);
}

namespace {

using qel::ByteCursor;
using u8 = std::uint8_t;
using u32 = std::uint32_t;

bool isKeyVersion(u8 version) { return version >= 2 && version <= 4; }

// Octets of the public numbers at the start of key material; 0 for an
// unknown algorithm or malformed numbers.
std::size_t publicMaterialLength(u8 algorithm, const u8 *material, std::size_t length)
{
    // Any result not above zero becomes 0, the value callers take as unmeasured.
    std::int32_t r = qelPkAlgPublicDataLength(algorithm, material, length);
    return r > 0 ? std::size_t(r) : 0;
}

} // namespace

void qelKeyFingerprintV4(const u8 *bytes, std::size_t length, u8 out[20], int version)
{
    QELSHA1State s;
    qelSHA1Init(&s);
    u8 prefix[5];
    qelSHA1Update(&s, prefix, hashedObjectPrefix(HashedObject::Key, true, length, prefix));
    // The prefix always carries the full length. Overriding the version changes only the octet
    // hashed in its place, and a zero length hashes the prefix alone whatever version says.
    if (version >= 0 && length != 0) {
        const u8 first = u8(version);
        qelSHA1Update(&s, &first, 1);
        qelSHA1Update(&s, bytes + 1, length - 1);
    } else {
        qelSHA1Update(&s, bytes, length);
    }
    std::memcpy(out, qelSHA1Final(&s), 20);
}

std::size_t wideKeyPublicLength(std::span<const u8> body)
{
    ByteCursor c(body);
    u8 version = 0;
    std::uint32_t count = 0;
    // Version, then five octets (four of creation time and the algorithm), then the count: 10
    // octets in front of the material, so a count of 32 gives 42. A count running past the body
    // fails the skip and gives 0; a success is never 0.
    if (!c.u8(version) || (version != 5 && version != 6) || !c.skip(5) || !c.be32(count) || !c.skip(count))
        return 0;
    return body.size() - c.remaining();
}

std::size_t keptKeyPublicLength(std::span<const u8> body)
{
    if (const std::size_t wide = wideKeyPublicLength(body); wide != 0)
        return wide;
    if (body.empty() || !isKeyVersion(body[0]) || body.size() < keyFieldsLength(body[0]))
        return 0;
    const std::size_t fixed = keyFieldsLength(body[0]);
    const u8 algorithm = body[fixed - 1];
    // An algorithm the SDK measures wins; only when that gives 0 are the layouts below tried, the
    // cursor starting just after the algorithm octet.
    if (const std::size_t m = publicMaterialLength(algorithm, body.data() + fixed, body.size() - fixed); m != 0)
        return fixed + m;
    ByteCursor c(body.subspan(fixed));
    // Skips an MPI by its bit count alone, with no top-octet check.
    const auto number = [&c] {
        std::uint16_t bits = 0;
        return c.be16(bits) && c.skip((std::size_t(bits) + 7) / 8);
    };
    // A curve is a one-octet length and that many identifier octets; the lengths 0 and 0xFF are
    // refused.
    const auto curve = [&c] {
        u8 n = 0;
        return c.u8(n) && n != 0 && n != 0xFF && c.skip(n);
    };
    bool measured = false;
    switch (algorithm) {
    case 19: case 22: measured = curve() && number(); break; // ECDSA, EdDSA
    case 18: {                                               // ECDH: then its key derivation fields
        u8 n = 0;
        measured = curve() && number() && c.u8(n) && c.skip(n);
        break;
    }
    case 25: case 27: measured = c.skip(32); break; // X25519, Ed25519
    case 26: measured = c.skip(56); break;          // X448
    case 28: measured = c.skip(57); break;          // Ed448
    default: return 0;
    }
    // The cursor runs over the material only, so this is the fixed fields plus the octets
    // consumed.
    return measured ? body.size() - c.remaining() : 0;
}

bool wideKeyFingerprint(std::span<const u8> body, u8 out[32])
{
    const std::size_t length = wideKeyPublicLength(body);
    if (length == 0)
        return false;
    // The length goes in big-endian: a 42-octet public part gives 00 00 00 2A after 0x9A or 0x9B.
    // Only the public part is hashed, so secret material never reaches the digest.
    const u8 prefix[5] = {u8(body[0] == 5 ? 0x9A : 0x9B), u8(length >> 24), u8(length >> 16), u8(length >> 8),
                          u8(length)};
    QELSHA256State s;
    qelSHA256Init(&s);
    qelSHA256Update(&s, prefix, sizeof prefix);
    qelSHA256Update(&s, body.data(), length);
    std::memcpy(out, qelSHA256Final(&s), 32);
    return true;
}

std::size_t qelKeyPacketPublicLength(const u8 *packet, std::size_t length)
{
    std::span<const u8> body = packetBody(packet, length);
    if (body.empty())
        return 0;
    std::size_t fixed = isKeyVersion(body[0]) ? keyFieldsLength(body[0]) : 0;
    if (fixed == 0 || body.size() < fixed)
        return 0;
    std::size_t m = publicMaterialLength(body[fixed - 1], body.data() + fixed, body.size() - fixed);
    if (m == 0)
        return 0;
    // Counted from the packet's first octet, so the header octets are included; versions 5 and 6
    // give 0 here.
    return std::size_t(body.data() - packet) + fixed + m;
}

const u8 *qelKeyPacketMaterial(const u8 *packet, std::size_t length, std::size_t *outLength)
{
    *outLength = 0;
    std::span<const u8> body = packetBody(packet, length);
    if (body.empty())
        return nullptr;
    std::size_t fixed = isKeyVersion(body[0]) ? keyFieldsLength(body[0]) : 0;
    if (fixed == 0 || body.size() < fixed)
        return nullptr;
    *outLength = body.size() - fixed;
    // The material is everything after the fixed fields, the secret part of a secret packet
    // included.
    return body.data() + fixed;
}

QELStatus qelKeyPacketParse(QELContext *, const u8 *packet, std::size_t length,
                            KeyPacketInfo *out, bool secret)
{
    KeyPacketInfo local;
    // With a null out the fields fill a local and are dropped. As every field starts at its
    // default, a failure partway leaves what was read before it.
    KeyPacketInfo *o = out != nullptr ? out : &local;
    *o = KeyPacketInfo{};
    std::span<const u8> body = packetBody(packet, length);
    if (body.empty())
        return QELError_BadAlgorithmData;
    u8 version = body[0];
    // Kept even when the version is refused just below.
    o->version = version;
    if (version < 2 || version > 4)
        return QELError_UnknownKeyPacketVersion;
    bool old = version != 4;
    o->oldFormat = old;
    ByteCursor c(body);
    static_cast<void>(c.skip(1));
    u32 creation = 0;
    if (!c.be32(creation))
        return QELError_BadAlgorithmData;
    o->creation = creation;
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
    // Taken before the numbers are read, so it spans every octet after the algorithm octet.
    std::span<const u8> material = c.rest();
    u32 bits = 0;
    std::span<const u8> n;
    MPIRead r = readMPI(c, &bits, &n);
    // Recorded before the result is checked, so a failing number's count still shows.
    o->bits = std::uint16_t(bits);
    if (r == MPIRead::BadTopOctet)
        return QELError_BadMPIBitCount;
    if (r != MPIRead::Ok)
        return QELError_BadAlgorithmData;
    bool rsa = alg >= 1 && alg <= 3;
    if (rsa) {
        std::span<const u8> e;
        MPIRead r2 = readMPI(c, nullptr, &e);
        if (r2 == MPIRead::BadTopOctet)
            return QELError_BadMPIBitCount2;
        if (r2 != MPIRead::Ok)
            return QELError_BadAlgorithmData;
        // Both RSA numbers must be odd: the low bit of each value's last octet. A public packet
        // must end right after e; a secret one goes on with its secret numbers.
        if (n.empty() || (n.back() & 1) == 0)
            return QELError_BadMPIOddness;
        if (e.empty() || (e.back() & 1) == 0)
            return QELError_BadMPIOddness2;
        if (!secret && !c.empty())
            return QELError_KeyPacketTrailingData;
    } else if (c.remaining() < 2) {
        return QELError_BadAlgorithmData;
    }
    // The public part: all of a public packet; for a secret packet up to the
    // end of the algorithm's public numbers.
    std::size_t publicBody = body.size();
    std::size_t publicMaterial = material.size();
    // A public RSA packet keeps its whole body. Otherwise the material is measured; an
    // unmeasurable secret packet is refused, while an unmeasurable public one keeps its whole body
    // and material.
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
        // Versions 2 and 3 take the low eight octets of n, right-aligned: a 5-octet n fills
        // keyID[3] to keyID[7] and the zeroed start stays. Version 4 takes the last eight of the
        // twenty fingerprint octets.
        std::size_t take = n.size() < 8 ? n.size() : 8;
        std::memcpy(o->keyID + 8 - take, n.data() + n.size() - take, take);
    } else {
        u8 fpr[20];
        qelKeyFingerprintV4(body.data(), publicBody, fpr);
        std::memcpy(o->keyID, fpr + 12, 8);
    }
    // The same prefixed SHA-1, over the public material alone with its own length in the prefix.
    qelKeyFingerprintV4(material.data(), publicMaterial, o->materialDigest);
    return QELError_NoErr;
}

QELStatus qelKeyFingerprintV3(QELContext *context, const u8 *packet, std::size_t length,
                              u8 out[16])
{
    std::span<const u8> body = packetBody(packet, length);
    if (!body.empty() && body[0] >= 2 && body[0] <= 4) {
        ByteCursor c(body);
        static_cast<void>(c.skip(keyAlgorithmOffset(body[0])));
        u8 alg = 0;
        std::span<const u8> n, e;
        // Only an RSA key of versions 2 to 4 whose two numbers read cleanly is hashed; MD5 covers
        // the value octets of n and e, not their bit counts.
        if (c.u8(alg) && alg >= 1 && alg <= 3 && readMPI(c, nullptr, &n) == MPIRead::Ok &&
            readMPI(c, nullptr, &e) == MPIRead::Ok) {
            QELMD5State s;
            qelMD5Init(&s);
            qelMD5Update(&s, n.data(), n.size());
            qelMD5Update(&s, e.data(), e.size());
            std::memcpy(out, qelMD5Final(&s), 16);
            qelSecureWipe(&s, sizeof s);
            return 16;
        }
    }
    // Any other key leaves out zeroed and returns the status of a full parse as a public packet,
    // its fields dropped.
    std::memset(out, 0, 16);
    return qelKeyPacketParse(context, packet, length, nullptr, false);
}

} // namespace qel::packet
