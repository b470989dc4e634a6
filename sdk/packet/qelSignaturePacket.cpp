#include "qelSignaturePacketInternal.h"

#include "qelHelpers.h"
#include "qelPacketHeaderInternal.h"
#include "qelSubpacketInternal.h"

namespace qel::packet {

namespace {

using qel::ByteCursor;

// The digest prefix and the MPIs after them, as far as the body holds them.
void readTail(ByteCursor &c, SigView *out)
{
    std::span<const std::uint8_t> prefix;
    if (!c.bytes(2, prefix))
        return;
    out->digestPrefix = prefix;
    out->mpis = c.rest();
}

std::uint32_t be32(std::span<const std::uint8_t> d)
{
    return (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) | (std::uint32_t(d[2]) << 8) | d[3];
}

// The key ID an Issuer Fingerprint subpacket names: the low 64 bits of a
// version 4 fingerprint, the high 64 bits of a version 5 one; empty for
// any other form.
std::span<const std::uint8_t> fingerprintKeyID(std::span<const std::uint8_t> data)
{
    if (data.size() == 21 && data[0] == 4)
        return data.last(8);
    if (data.size() == 33 && data[0] == 5)
        return data.subspan(1, 8);
    return {};
}

bool viewV4(ByteCursor &c, std::span<const std::uint8_t> body, SigView *out)
{
    std::uint16_t hashedLength = 0, unhashedLength = 0;
    ByteCursor hashed, unhashed;
    if (!c.u8(out->type) || !c.u8(out->publicKeyAlgorithm) || !c.u8(out->hashAlgorithm) || !c.be16(hashedLength))
        return false;
    out->statedHashedLength = hashedLength;
    if (!c.sub(hashedLength, hashed))
        return false;
    out->hashedArea = hashed.rest();
    out->hashedPart = body.first(std::size_t(hashedLength) + 6);
    if (!c.be16(unhashedLength) || !c.sub(unhashedLength, unhashed))
        return false;
    out->unhashedArea = unhashed.rest();
    out->trailer = c.rest();
    readTail(c, out);

    std::span<const std::uint8_t> fromFingerprint, hashedIssuer, unhashedIssuer;
    bool inHashed = true;
    auto take = [&](const Subpacket &sp) {
        if (inHashed && sp.is(SubpacketType::SignatureCreationTime) && sp.data.size() == 4)
            out->creation = be32(sp.data);
        std::span<const std::uint8_t> &issuer = inHashed ? hashedIssuer : unhashedIssuer;
        if (issuer.empty() && sp.is(SubpacketType::Issuer) && sp.data.size() == 8)
            issuer = sp.data;
        if (inHashed && fromFingerprint.empty() && sp.is(SubpacketType::IssuerFingerprint))
            fromFingerprint = fingerprintKeyID(sp.data);
        if (out->issuerFingerprint.empty() && sp.is(SubpacketType::IssuerFingerprint) && sp.data.size() == 21 &&
            sp.data[0] == 4)
            out->issuerFingerprint = sp.data.subspan(1);
    };
    const bool hashedWalks = walkSubpackets(out->hashedArea, take);
    inHashed = false;
    out->areasWalk = hashedWalks && walkSubpackets(out->unhashedArea, take);
    if (out->areasWalk) {
        out->issuer = !fromFingerprint.empty() ? fromFingerprint : !hashedIssuer.empty() ? hashedIssuer : unhashedIssuer;
        out->issuerHashed = !fromFingerprint.empty() || !hashedIssuer.empty();
    }
    return true;
}

// Versions 2 and 3: the hashed block (type and creation time) behind its
// length octet, then key ID, algorithms, digest prefix and MPIs.
bool viewV3(ByteCursor &c, SigView *out)
{
    std::uint8_t h = 0;
    std::span<const std::uint8_t> block;
    if (!c.u8(h) || !c.bytes(h, block))
        return false;
    out->hashedPart = block;
    out->trailer = c.rest();
    if (!block.empty())
        out->type = block[0];
    if (block.size() > 4)
        out->creation = be32(block.subspan(1, 4));
    ByteCursor tail(out->trailer);
    std::span<const std::uint8_t> keyID;
    if (tail.bytes(8, keyID)) {
        out->keyID = keyID;
        if (tail.u8(out->publicKeyAlgorithm) && tail.u8(out->hashAlgorithm))
            readTail(tail, out);
    }
    return true;
}

} // namespace

bool sigViewOfBody(std::span<const std::uint8_t> body, SigView *out)
{
    *out = SigView{};
    ByteCursor c(body);
    if (!c.u8(out->version))
        return false;
    out->body = body;
    return out->version >= 4 ? viewV4(c, body, out) : viewV3(c, out);
}

SigCutBlock sigCutBlockOfBody(std::span<const std::uint8_t> body)
{
    SigCutBlock out;
    ByteCursor c(body);
    std::uint8_t h = 0, type = 0;
    if (!c.skip(1) || !c.u8(h))
        return out;
    out.statedLength = h;
    if (!c.u8(type))
        return out;
    out.type = type;
    if (std::uint32_t creation = 0; h > 4 && c.be32(creation))
        out.creation = creation;
    return out;
}

std::size_t sigHashTrailer(std::uint8_t version, std::uint64_t hashedLength, std::uint8_t out[6])
{
    if (version != 4)
        return 0;
    out[0] = version;
    out[1] = 0xFF;
    for (int i = 0; i < 4; ++i)
        out[2 + i] = std::uint8_t(hashedLength >> (24 - 8 * i));
    return 6;
}

std::size_t hashedObjectPrefix(HashedObject kind, bool version4, std::uint64_t length, std::uint8_t out[5])
{
    if (kind == HashedObject::Key) {
        // A key is hashed as a public key packet with a two-octet old-format
        // length, whatever packet it was read from.
        return qelPacketWriteHeader(
            out, oldFormatOctet(Tag::PublicKey, OldLength::TwoOctets), length & 0xFFFF);
    }
    if (!version4)
        return 0;
    // The tag octets of a user ID's old-format and a user attribute's
    // new-format header, each followed by four length octets, as RFC 4880
    // prescribes for the hash alone.
    out[0] = kind == HashedObject::UserAttribute ? newFormatOctet(Tag::UserAttribute)
                                                    : oldFormatOctet(Tag::UserID, OldLength::OneOctet);
    for (int i = 0; i < 4; ++i)
        out[1 + i] = std::uint8_t(length >> (24 - 8 * i));
    return 5;
}

bool appendSigArea(std::vector<std::uint8_t> &out, std::span<const std::uint8_t> area)
{
    if (area.size() > kSigMaxArea)
        return false;
    out.push_back(std::uint8_t(area.size() >> 8));
    out.push_back(std::uint8_t(area.size()));
    out.insert(out.end(), area.begin(), area.end());
    return true;
}

bool appendSigV4Hashed(std::vector<std::uint8_t> &out, std::uint8_t type, std::uint8_t publicKeyAlgorithm,
                       std::uint8_t hashAlgorithm, std::span<const std::uint8_t> hashedArea)
{
    if (hashedArea.size() > kSigMaxArea)
        return false;
    out.insert(out.end(), {4, type, publicKeyAlgorithm, hashAlgorithm});
    return appendSigArea(out, hashedArea);
}

} // namespace qel::packet
