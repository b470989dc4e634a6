// Loose signature bodies: validation of hostile bodies, field reading across
// versions, one-pass pairing and hash-algorithm lists.
#include "qelContextInternal.h"
#include "qelHashInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelSigItemInternal.h"
#include "qelKeyIDInternal.h"
#include "qelSigPacketReaderInternal.h"
#include "qelTaggedItemInternal.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Registered during static initialization, so the home environment exists before gtest runs any
// test in this file.
const auto *const gEnv = qeltest::addHomeEnvironment("qelsigitem", qeltest::HomeEnvironment::SDK::Up);

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order, e.g. cat({{1, 2}, {3}}) gives {1, 2, 3}; every body below is built
// this way.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An MPI of `bits` bits whose top byte agrees with the count.
Bytes mpi(unsigned bits)
{
    // A two-octet big-endian bit count, then (bits + 7) / 8 octets of 0x55. The first value octet
    // is then replaced by the single bit (bits - 1) % 8, so the top set bit matches the count. For
    // mpi(160) that is 0x00 0xA0, then 0x80 and 19 octets of 0x55: 22 octets in all. For
    // mpi(1020), 1019 % 8 = 3, so the top octet is 0x08. mpi(0) has no value octets, which is why
    // out[2] is guarded.
    Bytes out{std::uint8_t(bits >> 8), std::uint8_t(bits)};
    for (unsigned i = 0; i < (bits + 7) / 8; ++i)
        out.push_back(0x55);
    if (bits)
        out[2] = std::uint8_t(1u << ((bits - 1) % 8));
    return out;
}

// The issuer key ID put into every built body; the expectations compare against it.
const Bytes kKeyID = {1, 2, 3, 4, 5, 6, 7, 8};

// Layout by offset: 0 version 3, 1 hashed length 5, 2 type, 3–6 creation 0x5F000001, 7–14 key ID,
// 15 public-key algorithm, 16 hash algorithm, 17–18 digest prefix, 19 on MPIs. The tests below
// index into these offsets.
Bytes v3sig(std::uint8_t type, std::uint8_t pk, std::uint8_t hash, const Bytes &mpis)
{
    return cat({{3, 5, type, 0x5F, 0, 0, 1}, kKeyID, {pk, hash, 0xAB, 0xCD}, mpis});
}

// A version 4 body with a creation subpacket, an issuer subpacket and MPIs.
Bytes v4sig(std::uint8_t type, std::uint8_t pk, std::uint8_t hash, const Bytes &mpis, Bytes hashedExtra = {},
            Bytes unhashedExtra = {})
{
    // A creation subpacket (length 5, type 2, time 0x5F000002), followed by any extra hashed
    // subpackets.
    Bytes hashed = cat({{5, 2, 0x5F, 0, 0, 2}, hashedExtra});
    // An Issuer subpacket (length 9, type 16) holding kKeyID, followed by any extra unhashed
    // subpackets.
    Bytes unhashed = cat({{9, 16}, kKeyID, unhashedExtra});
    // Offsets: 0 version, 1 type, 2 public-key algorithm, 3 hash, 4–5 hashed length, then the
    // hashed area from 6, so with no extras the unhashed length sits at 12–13.
    return cat({{4, type, pk, hash, std::uint8_t(hashed.size() >> 8), std::uint8_t(hashed.size())},
                hashed,
                {std::uint8_t(unhashed.size() >> 8), std::uint8_t(unhashed.size())},
                unhashed,
                {0xAB, 0xCD},
                mpis});
}

// Version 3, type, hash, public-key algorithm, key ID and the last-flag octet: always 13 octets,
// the size passed where a temporary one is added below.
Bytes onePass(std::uint8_t type, std::uint8_t hash, std::uint8_t pk, std::uint8_t last = 1)
{
    return cat({{3, type, hash, pk}, kKeyID, {last}});
}

// Each test gets a fresh context. TearDown frees the list before the context it was made with. It
// also calls qelSigListFree when list_ is still null, as after the validation test.
class SigItem : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qelContextNew(QELSDKVersion, &context_), QELError_NoErr); }
    void TearDown() override
    {
        qelSigListFree(list_);
        EXPECT_EQ(qelContextFree(context_), QELError_NoErr);
    }
    QELContext *context_ = nullptr;
    QELSigItem *list_ = nullptr;
};

TEST_F(SigItem, ValidationOfWellFormedAndHostileBodies)
{
    const Bytes good4 = v4sig(0x10, 1, 2, mpi(1024));
    struct Case {
        const char *name;
        Bytes body;
        QELStatus expected;
        // What the validator is expected to write back. The v4 cases expect 0, while v3 and
        // one-pass bodies report their public-key algorithm octet.
        std::uint8_t algorithm;
    };
    Bytes areaPastBody = good4;
    // Octet 5 is the low octet of the hashed-area length, so the area claims 240 octets.
    areaPastBody[5] = 0xF0; // hashed area length far past the body
    Bytes unhashedPastBody = v4sig(0x10, 1, 2, {});
    // Offset 13 is the low octet of the unhashed length: 64 claimed where only 10 area octets and
    // the 2-octet prefix follow.
    unhashedPastBody[6 + 6 + 1] = 0x40; // unhashed length too large, no MPIs after
    Bytes mpiPastBody = v4sig(0x10, 1, 2, mpi(1024));
    mpiPastBody.resize(mpiPastBody.size() - 1);
    Bytes v3Short = v3sig(0x10, 1, 2, mpi(1024));
    v3Short.resize(v3Short.size() - 1);
    Bytes v3BadTop = v3sig(0x10, 1, 2, mpi(1020));
    // Offset 21 is the first value octet (19 + 2 length octets). For 1020 bits it should be 0x08,
    // so 0xFF sets bits above the count.
    v3BadTop[21] = 0xFF; // a bit above the stated count
    Bytes v4Truncated = good4;
    // Keeps the fixed header and only one octet of the six-octet hashed area.
    v4Truncated.resize(7);

    // Subpacket cases by the OpenPGP length rules. {9, 27, 1} claims nine octets but only two
    // remain. A zero length is refused. A lone 0xC5 starts a two-octet length with its second
    // octet missing. 0xFF starts a five-octet length of about 4 GB.
    const Case cases[] = {
        {"v4 RSA", good4, QELError_NoErr, 0},
        {"v4 DSA", v4sig(0x13, 17, 2, cat({mpi(160), mpi(159)})), QELError_NoErr, 0},
        {"v3 RSA", v3sig(0x10, 1, 1, mpi(1024)), QELError_NoErr, 1},
        {"v3 DSA", v3sig(0x10, 17, 2, cat({mpi(160), mpi(160)})), QELError_NoErr, 17},
        {"one-pass", onePass(0, 2, 1), QELError_NoErr, 1},
        {"one-pass unknown hash", onePass(0, 77, 17), QELError_UnknownHashAlgorithm, 17},
        {"empty", {}, QELError_TruncatedPacket, 0},
        {"version 5", {5, 0, 1, 2, 0, 0}, QELError_UnknownPacketVersion, 0},
        {"v4 hashed area past body", areaPastBody, QELError_TruncatedPacket, 0},
        {"v4 unhashed area past body", unhashedPastBody, QELError_TruncatedPacket, 0},
        {"v4 MPI past body", mpiPastBody, QELError_TruncatedPacket, 0},
        {"v4 no MPI", v4sig(0x10, 1, 2, {}), QELError_TruncatedPacket, 0},
        {"v4 DSA one MPI", v4sig(0x10, 17, 2, mpi(160)), QELError_BadSignatureMPI, 0},
        {"v4 subpacket past area", v4sig(0x10, 1, 2, mpi(8), {9, 27, 1}), QELError_MalformedSubpacket, 0},
        {"v4 empty subpacket", v4sig(0x10, 1, 2, mpi(8), {0}), QELError_MalformedSubpacket, 0},
        {"v4 two-octet length cut", v4sig(0x10, 1, 2, mpi(8), {}, {0xC5}), QELError_MalformedSubpacket, 0},
        {"v4 five-octet length huge", v4sig(0x10, 1, 2, mpi(8), {0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 27}),
         QELError_MalformedSubpacket, 0},
        {"v4 truncated header", v4Truncated, QELError_TruncatedPacket, 0},
        {"v3 one byte", {3}, QELError_TruncatedPacket, 0},
        {"v3 short of algorithm", {3, 5, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, QELError_TruncatedPacket, 0},
        {"v3 RSA MPI one byte short", v3Short, QELError_TruncatedPacket, 1},
        {"v3 RSA top byte above count", v3BadTop, QELError_BadSignatureMPI, 1},
    };
    for (const Case &c : cases) {
        // 0xEE is a sentinel: every case, failing ones included, must overwrite it.
        std::uint8_t algorithm = 0xEE;
        EXPECT_EQ(qelSigPacketValidate(c.body.data(), c.body.size(), &algorithm), c.expected) << c.name;
        EXPECT_EQ(algorithm, c.algorithm) << c.name;
        // A failing body must fail with the same status through the type reader and through list
        // insertion, so the entry points agree.
        if (c.expected != QELError_NoErr) {
            EXPECT_EQ(qelSigPacketType(c.body.data(), c.body.size()), c.expected) << c.name;
            EXPECT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignaturePacket, c.body.data(),
                                          c.body.size()),
                      c.expected)
                << c.name;
        }
    }
    // Every insertion above failed, so nothing was appended.
    EXPECT_EQ(list_, nullptr);
    // Every prefix of a good body is refused, never read past.
    for (std::size_t n = 0; n < good4.size(); ++n)
        EXPECT_NE(qelSigPacketValidate(good4.data(), n, nullptr), QELError_NoErr) << n;
}

TEST_F(SigItem, FieldsAcrossVersions)
{
    // DSA with an extra three-octet hashed subpacket, making the hashed area 9 octets.
    const Bytes v4 = v4sig(0x13, 17, 8, cat({mpi(160), mpi(160)}), {2, 27, 3});
    const Bytes v3 = v3sig(0x12, 1, 3, mpi(64));
    // The last flag is 0 here, so the one-pass last check below can tell it from the default.
    const Bytes op = onePass(0x01, 10, 17, 0);
    for (const Bytes *b : {&v4, &v3, &op})
        ASSERT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignaturePacket, b->data(), b->size()),
                  QELError_NoErr);
    // Items come back in the order they were added.
    QELSigItem *i4 = list_, *i3 = qelSigListNext(i4), *iop = qelSigListNext(i3);
    ASSERT_NE(iop, nullptr);
    EXPECT_EQ(qelSigListNext(iop), nullptr);
    EXPECT_EQ(qelSigListNext(nullptr), nullptr);
    EXPECT_EQ(qelSigItemPublicKeyAlgorithm(i4), 17);
    EXPECT_EQ(qelSigItemPublicKeyAlgorithm(i3), 1);
    EXPECT_EQ(qelSigItemPublicKeyAlgorithm(iop), 17);

    EXPECT_EQ(qelSigItemType(i4), 0x13);
    EXPECT_EQ(qelSigItemType(i3), 0x12);
    EXPECT_EQ(qelSigItemType(iop), 0x01);
    EXPECT_EQ(qelSigItemPublicKeyAlgorithm(i4), 17);
    EXPECT_EQ(qelSigItemPublicKeyAlgorithm(i3), 1);
    EXPECT_EQ(qelSigItemPublicKeyAlgorithm(iop), 17);
    EXPECT_EQ(qelSigPacketVersion(i4), 4);
    // Only the one-pass body's explicit 0 yields 0; the v3 signature body is expected to report 1.
    EXPECT_EQ(qelSigPacketOnePassLast(op.data(), op.size()), 0);
    EXPECT_EQ(qelSigPacketOnePassLast(v3.data(), v3.size()), 1);

    std::size_t n = 0;
    const std::uint8_t *h = qelSigPacketHashedData(i4, &n);
    EXPECT_EQ(h, qelSigItemBytes(i4));
    // The v4 hashed data runs from the body's first octet through the hashed area: a 6-octet
    // header plus 6 + 3 area octets, 15 in all.
    EXPECT_EQ(n, 6u + 6u + 3u);
    h = qelSigPacketHashedData(i3, &n);
    // For v3 the hashed data is the five octets at offset 2: type and creation time.
    EXPECT_EQ(h, qelSigItemBytes(i3) + 2);
    EXPECT_EQ(n, 5u);
    // A one-pass item has no hashed data; the length is also reset to 0.
    EXPECT_EQ(qelSigPacketHashedData(iop, &n), nullptr);
    EXPECT_EQ(n, 0u);

    ASSERT_NE(qelSigPacketHashDescriptor(i4), nullptr);
    EXPECT_EQ(qelSigPacketHashDescriptor(i4)->algorithm, 8);
    EXPECT_EQ(qelSigPacketHashDescriptor(i3)->algorithm, 3);
    EXPECT_EQ(qelSigPacketHashDescriptor(iop)->algorithm, 10);

    qel::packet::SigView view;
    ASSERT_TRUE(qel::packet::sigViewOfBody(v4, &view));
    ASSERT_EQ(view.digestPrefix.size(), 2u);
    EXPECT_EQ(view.digestPrefix[0], 0xAB);
    // Two mpi(160) of 22 octets each end the body, so the MPIs start 44 octets before its end.
    EXPECT_EQ(view.mpis.data(), v4.data() + v4.size() - 2 * 22);
    EXPECT_EQ(view.mpis.size(), 2u * 22);
    ASSERT_TRUE(qel::packet::sigViewOfBody(v3, &view));
    EXPECT_EQ(view.digestPrefix.data(), v3.data() + 17);
    EXPECT_EQ(view.digestPrefix.size(), 2u);
    EXPECT_EQ(view.mpis.data(), v3.data() + 19);
    EXPECT_EQ(view.mpis.size(), v3.size() - 19);
    // Eighteen octets hold only one prefix octet (offset 17), so the view is still accepted, but
    // with an empty prefix.
    EXPECT_TRUE(qel::packet::sigViewOfBody(std::span<const std::uint8_t>(v3).first(18), &view));
    EXPECT_TRUE(view.digestPrefix.empty());
}

TEST_F(SigItem, SignedBodyReplacesItsOnePassHeaderInPlace)
{
    // Three one-pass headers: the first and second differ only in hash (2 vs 8); the third is type
    // 1, hash 2, DSA.
    const Bytes first = onePass(0x00, 2, 1);
    const Bytes second = onePass(0x00, 8, 1);
    const Bytes third = onePass(0x01, 2, 17);
    for (const Bytes *b : {&first, &second, &third})
        ASSERT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignaturePacket, b->data(), b->size()),
                  QELError_NoErr);

    // A signature matching no header changes nothing.
    const Bytes stray = v4sig(0x00, 1, 3, mpi(64));
    // Hash 3 matches none of the headers, so the list is left as it was.
    EXPECT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignedPacketBody, stray.data(), stray.size()),
              QELError_BadSignatureType);
    // One-pass bodies and unknown annotations are refused.
    EXPECT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignedPacketBody, first.data(), first.size()),
              QELError_BadSignatureType);
    EXPECT_EQ(qelSigListAddPacket(context_, &list_, 9999, first.data(), first.size()), QELError_BadSignatureType);
    // A version 3 body with a hashed block other than 5 octets cannot pair.
    Bytes v3odd = cat({{3, 6, 0, 0, 0, 0, 0, 0}, kKeyID, {1, 8, 0, 0}, mpi(8)});
    EXPECT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignedPacketBody, v3odd.data(), v3odd.size()),
              QELError_BadSignatureType);

    // Type 0, RSA, hash 8: matches the second header.
    const Bytes sig2 = v4sig(0x00, 1, 8, mpi(64));
    ASSERT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignedPacketBody, sig2.data(), sig2.size()),
              QELError_NoErr);
    // Type 1, DSA, hash 2: matches the third header.
    const Bytes sig3 = v3sig(0x01, 17, 2, cat({mpi(160), mpi(160)}));
    ASSERT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignedPacketBody, sig3.data(), sig3.size()),
              QELError_NoErr);

    // The order is kept: header, signature, signature.
    QELSigItem *a = list_, *b = qelSigListNext(a), *c = qelSigListNext(b);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qelSigListNext(c), nullptr);
    EXPECT_TRUE(qelSigPacketIsOnePass(qelSigItemBytes(a), a->length));
    EXPECT_EQ(Bytes(qelSigItemBytes(b), qelSigItemBytes(b) + b->length), sig2);
    EXPECT_EQ(qelSigItemPublicKeyAlgorithm(b), 1);
    EXPECT_EQ(Bytes(qelSigItemBytes(c), qelSigItemBytes(c) + c->length), sig3);
    EXPECT_EQ(qelSigItemPublicKeyAlgorithm(c), 17);
}

// The signer lookup and the one-pass pairing follow the packet layer's
// issuer rule: an unhashed Issuer that anyone can add never overrides the
// hashed one.
TEST_F(SigItem, HashedIssuerOverridesAnUnhashedOne)
{
    // An Issuer subpacket naming the key 09…09.
    const Bytes other = {9, 16, 9, 9, 9, 9, 9, 9, 9, 9};
    const Bytes hashedIssuer = cat({{9, 16}, kKeyID});
    // Hashed issuer kKeyID; unhashed issuers kKeyID (from v4sig) then 9...9.
    const Bytes body = v4sig(0x00, 1, 8, mpi(64), hashedIssuer, other);
    qel::packet::QELSigPacketInfo info;
    ASSERT_EQ(qelSigPacketParse(body.data(), body.size(), true, QELSigWant_KeyID, &info), QELError_NoErr);
    EXPECT_EQ(Bytes(info.keyID, info.keyID + 8), kKeyID);
    // Only an unhashed issuer of another key in front of the hashed one.
    Bytes unhashedFirst = cat({{4, 0x00, 1, 8, 0, 16}, {5, 2, 0x5F, 0, 0, 2}, hashedIssuer, {0, 10}, other, {0xAB, 0xCD},
                         mpi(64)});
    ASSERT_EQ(qelSigPacketParse(unhashedFirst.data(), unhashedFirst.size(), true, QELSigWant_KeyID, &info), QELError_NoErr);
    EXPECT_EQ(Bytes(info.keyID, info.keyID + 8), kKeyID);
    // onePass(0x00, 8, 1) carries kKeyID and matches this body's type 0, RSA and hash 8, so the
    // pairing itself follows the hashed issuer.
    ASSERT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignaturePacket, onePass(0x00, 8, 1).data(), 13),
              QELError_NoErr);
    ASSERT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignedPacketBody, unhashedFirst.data(), unhashedFirst.size()),
              QELError_NoErr);
    QELKeyID id{};
    ASSERT_EQ(qelSigItemSignerKeyID(list_, &id), QELError_NoErr);
    QELKeyID expected{};
    // Builds the expected ID from the same eight octets, to compare with what the paired item
    // reports.
    ASSERT_EQ(qelKeyIDFromBytes(kKeyID.data(), 255, 8, &expected), QELError_NoErr);
    EXPECT_EQ(std::memcmp(&id, &expected, sizeof id), 0);
}

TEST_F(SigItem, HashAlgorithmsInOrderOfFirstUse)
{
    // An empty list counts no algorithms.
    EXPECT_EQ(qelSigListCountHashAlgorithms(nullptr), 0);
    // Hashes 2, 8, 2: the repeated 2 must not count twice. The data and size come from two equal
    // temporaries that both live to the end of the statement.
    for (std::uint8_t hash : {2, 8, 2})
        ASSERT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignaturePacket,
                                      v4sig(0, 1, hash, mpi(64)).data(), v4sig(0, 1, hash, mpi(64)).size()),
                  QELError_NoErr);
    EXPECT_EQ(qelSigListCountHashAlgorithms(list_), 2);
    // 256 entries leave room for every one-octet algorithm value.
    std::uint8_t ids[256] = {};
    ASSERT_EQ(qelSigListHashAlgorithms(list_, ids), 2);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 8);
}

// A list item is read once, from its own copy: what it reports does not
// follow the caller's buffer, and an item made bare (without a record) reads
// its bytes the same way.
TEST_F(SigItem, AnItemReportsWhatItsOwnCopySays)
{
    Bytes v4 = v4sig(0x13, 17, 8, cat({mpi(160), mpi(160)}));
    Bytes v3 = v3sig(0x12, 1, 3, mpi(64));
    for (Bytes *b : {&v4, &v3})
        ASSERT_EQ(qelSigListAddPacket(context_, &list_, QELAnnotation_SignaturePacket, b->data(), b->size()),
                  QELError_NoErr);
    // Copies are taken before the caller's buffers are overwritten with 0xEE. The items must still
    // report the original fields, and the bare items are made from these copies.
    const Bytes kept4 = v4, kept3 = v3;
    std::fill(v4.begin(), v4.end(), 0xEE);
    std::fill(v3.begin(), v3.end(), 0xEE);
    const Bytes *kept[] = {&kept4, &kept3};
    int index = 0;
    for (const QELSigItem *item = list_; item != nullptr; item = qelSigListNext(item), ++index) {
        QELSigItem *bare = qelSigItemNew(context_, kept[index]->data(), kept[index]->size());
        ASSERT_NE(bare, nullptr);
        for (const QELSigItem *it : {item, static_cast<const QELSigItem *>(bare)}) {
            EXPECT_EQ(qelSigItemType(it), index == 0 ? 0x13 : 0x12) << index;
            EXPECT_EQ(qelSigPacketVersion(it), index == 0 ? 4 : 3) << index;
            // The creation times the v4 and v3 builders write.
            EXPECT_EQ(qelSigItemCreationTime(it), index == 0 ? 0x5F000002u : 0x5F000001u) << index;
            EXPECT_TRUE(qelSigItemCheckable(it)) << index;
            QELKeyID id{};
            ASSERT_EQ(qelSigItemSignerKeyID(it, &id), QELError_NoErr) << index;
            // The stated key ID and the looked-up signer must agree for both item kinds.
            EXPECT_EQ(std::memcmp(qelSigItemStatedKeyID(it).bytes, id.bytes, sizeof id.bytes), 0) << index;
            const qel::packet::SigView view = qelSigItemView(it);
            // The view points into the item's own bytes, not the caller's buffer.
            EXPECT_EQ(view.body.data(), qelSigItemBytes(it)) << index;
            EXPECT_EQ(view.body.size(), kept[index]->size()) << index;
        }
        qelSigItemFree(bare);
    }
    EXPECT_EQ(index, 2);
}

// A version 4 body from its two subpacket areas, with one RSA MPI.
Bytes v4areas(const Bytes &hashed, const Bytes &unhashed, const Bytes &mpis = mpi(64))
{
    return cat({{4, 0x00, 1, 8, std::uint8_t(hashed.size() >> 8), std::uint8_t(hashed.size())}, hashed,
                {std::uint8_t(unhashed.size() >> 8), std::uint8_t(unhashed.size())}, unhashed, {0xAB, 0xCD}, mpis});
}

// The record reads the creation time and the signer in one walk; each must
// be what the parser gives when asked for that fact alone, whichever
// critical subpackets the body holds.
TEST_F(SigItem, OneWalkReadsWhatEachFactAloneWould)
{
    const Bytes creation = {5, 2, 0x5F, 0, 0, 2};
    // 0x82 is the critical bit with type 2. Below, 0x90 is critical Issuer (16), 0x83 critical
    // expiration (3) and 0xE5 a critical type 101.
    const Bytes criticalCreation = {5, 0x82, 0x5F, 0, 0, 2};
    const Bytes issuer = cat({{9, 16}, kKeyID});
    const Bytes criticalIssuer = cat({{9, 0x90}, kKeyID});
    // Length 10 makes a nine-octet Issuer: one extra octet before the eight of kKeyID.
    const Bytes criticalLongIssuer = cat({{10, 0x90, 7}, kKeyID});
    const Bytes criticalExpiration = {5, 0x83, 0, 0, 1, 0};
    const Bytes criticalUnknown = {2, 0xE5, 0};
    Bytes badMPI = mpi(64);
    // A 64-bit count needs 0x80 on top; 0x01 disagrees with the count.
    badMPI[2] = 0x01;
    const struct {
        const char *name;
        Bytes body;
    } cases[] = {
        {"plain", v4areas(creation, issuer)},
        {"critical creation", v4areas(criticalCreation, issuer)},
        {"critical hashed issuer", v4areas(cat({creation, criticalIssuer}), {})},
        {"critical creation and issuer", v4areas(cat({criticalCreation, criticalIssuer}), {})},
        {"critical long issuer", v4areas(cat({creation, criticalLongIssuer}), {})},
        {"critical expiration", v4areas(cat({creation, criticalExpiration}), issuer)},
        {"no issuer", v4areas(creation, {})},
        {"critical creation, later an unknown critical", v4areas(cat({criticalCreation, criticalUnknown}), issuer)},
        {"critical issuer, unhashed critical", v4areas(cat({creation, criticalIssuer}), {2, 0x9A, 0})},
        {"bad bit count", v4areas(creation, issuer, badMPI)},
        {"short", Bytes{4, 0, 1, 8, 0}},
        {"only a nine-octet issuer", v4areas(creation, cat({{10, 16, 7}, kKeyID}))},
    };
    for (const auto &c : cases) {
        qel::packet::SigView view;
        // Whether the body fits a view is passed on, so the one-walk reader sees the same outcome.
        const bool fits = qel::packet::sigViewOfBody(c.body, &view);
        const QELSigV4Facts facts = qelSigV4Facts(c.body, view, fits);
        qel::packet::QELSigPacketInfo info;
        // Each fact is asked of the parser alone. The combined walk must give the same status, and
        // the same value when that status is NoErr.
        const QELStatus creationStatus =
            qelSigPacketParse(c.body.data(), c.body.size(), true, QELSigWant_Creation, &info);
        EXPECT_EQ(facts.creationStatus, creationStatus) << c.name;
        EXPECT_EQ(facts.creation, creationStatus == QELError_NoErr ? info.creation : 0u) << c.name;
        const QELStatus signerStatus = qelSigPacketParse(c.body.data(), c.body.size(), true, QELSigWant_KeyID, &info);
        EXPECT_EQ(facts.signerStatus, signerStatus) << c.name;
        if (signerStatus == QELError_NoErr) {
            EXPECT_EQ(Bytes(facts.keyID, facts.keyID + 8), Bytes(info.keyID, info.keyID + 8)) << c.name;
        }

        // A list item made of a body that validates reports the same.
        if (qelSigPacketValidate(c.body.data(), c.body.size(), nullptr) != QELError_NoErr)
            continue;
        QELSigItem *list = nullptr;
        ASSERT_EQ(qelSigListAddUnreadable(context_, &list, c.body.data(), c.body.size()), QELError_NoErr);
        // The list item must report the creation and signer the one walk found.
        EXPECT_EQ(qelSigItemCreationTime(list), facts.creation) << c.name;
        QELKeyID id{};
        EXPECT_EQ(qelSigItemSignerKeyID(list, &id), signerStatus) << c.name;
        qelSigListFree(list);
    }

    // An Issuer of another length than eight octets names no key, as in the
    // packet layer's issuer rule: its last eight octets are not taken for one.
    const Bytes longOnly = cases[std::size(cases) - 1].body;
    qel::packet::QELSigPacketInfo info;
    EXPECT_EQ(qelSigPacketParse(longOnly.data(), longOnly.size(), true, QELSigWant_KeyID, &info),
              QELError_MalformedSubpacket);
    EXPECT_EQ(qelSigPacketParse(longOnly.data(), longOnly.size(), true, QELSigWant_Creation, &info), QELError_NoErr);
}

TEST_F(SigItem, ItemsHoldTheirBytesInline)
{
    const Bytes data = {9, 8, 7};
    // A tagged item keeps its context, its tag and its own copy of the bytes inline.
    QELTaggedItem *item = qelTaggedItemNew(context_, 42, data.data(), data.size());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->context, context_);
    EXPECT_EQ(item->tag, 42);
    EXPECT_EQ(Bytes(qelTaggedItemBytes(item), qelTaggedItemBytes(item) + item->length), data);
    qelTaggedItemFree(item);
    // Freeing null is accepted for both item kinds.
    qelTaggedItemFree(nullptr);
    // Null data with a nonzero length gives no item; the same holds for sig items below.
    EXPECT_EQ(qelTaggedItemNew(context_, 0, nullptr, 4), nullptr);

    QELSigItem *bare = qelSigItemNew(context_, data.data(), data.size());
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->context, context_);
    // A bare sig item has no record, only its bytes.
    EXPECT_EQ(bare->record, nullptr);
    EXPECT_EQ(Bytes(qelSigItemBytes(bare), qelSigItemBytes(bare) + bare->length), data);
    qelSigItemFree(bare);
    qelSigItemFree(nullptr);
    EXPECT_EQ(qelSigItemNew(context_, nullptr, 4), nullptr);
}

} // namespace
