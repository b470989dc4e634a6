// The packet layer's signature view, subpacket walker and writer, and hash
// trailer: a table of hand-made bodies for the edges, and every signature of
// a GnuPG-made ring read against GnuPG's own listing of it.
#include "qelSignaturePacketInternal.h"
#include "qelSubpacketInternal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the head by value, so each concatenation builds a new body and leaves its operands
// unchanged.
Bytes operator+(Bytes head, const Bytes &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A version 4 body: type 0x13, RSA, SHA-256, the two areas, then the tail.
Bytes v4(const Bytes &hashed, const Bytes &unhashed, const Bytes &tail = {0xAB, 0xCD, 0x00, 0x08, 0xC5})
{
    // Six fixed octets: version 4, type 0x13, algorithm 1, hash 8 and the hashed area's two-octet
    // big-endian length. The unhashed area uses the same length form. The default tail is the
    // digest prefix 0xAB 0xCD, then 0x00 0x08 0xC5. So a body of kCreated and kIssuer has its
    // prefix at 6 + 6 + 2 + 10 = 24.
    return Bytes{4, 0x13, 1, 8, std::uint8_t(hashed.size() >> 8), std::uint8_t(hashed.size())} + hashed +
           Bytes{std::uint8_t(unhashed.size() >> 8), std::uint8_t(unhashed.size())} + unhashed + tail;
}

// Truncates a body to its first n octets, to make the cut rows.
Bytes cut(Bytes body, std::size_t n)
{
    body.resize(n);
    return body;
}

// A creation time subpacket: its length 5 counts the type octet 2 and four big-endian time octets,
// 0x5F000001.
const Bytes kCreated = {5, 2, 0x5F, 0x00, 0x00, 0x01};
// An issuer subpacket: its length 9 counts type 16 and the eight key ID octets 1 to 8, whose first
// octet the table checks.
const Bytes kIssuer = {9, 16, 1, 2, 3, 4, 5, 6, 7, 8};

// `fits` is what sigViewOfBody returns, `areasWalk` whether both subpacket areas parse,
// `hashedPart` the size of the hashed span, and `prefixAt` the digest prefix's offset in the body.
struct ViewRow {
    const char *name;
    Bytes body;
    bool fits;
    bool areasWalk;
    std::uint8_t type, publicKey, hash;
    std::size_t hashedPart, prefixAt; // prefixAt 0: no digest prefix
    std::uint32_t creation;
    bool hasIssuer;
};

TEST(SignatureView, TableOfBodies)
{
    // Version 3: block length 5, type 0x00, creation 0x5F000001, key ID 1 to 8, algorithm 17, hash
    // 2, then the prefix at offset 17 and one MPI. The table expects no issuer from it although it
    // carries a key ID. Cut after the key ID it still fits, with both algorithms left 0.
    const Bytes v3 = {3, 5, 0x00, 0x5F, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 17, 2, 0xAB, 0xCD, 0x00, 0x08, 0xC5};
    // Offsets follow v4. The five-octet row's hashed area is 6 + 7 = 13 octets, so hashedPart is
    // 19 and the prefix is at 6 + 13 + 2 + 10 = 31. Rows whose areas do not walk still expect the
    // hashed creation time but no issuer. The cut v4 rows still expect the fixed octets read out.
    const ViewRow rows[] = {
        {"v4 plain", v4(kCreated, kIssuer), true, true, 0x13, 1, 8, 12, 24, 0x5F000001, true},
        // A creation time in the unhashed area is no creation time.
        {"v4 unhashed creation", v4({}, kCreated + kIssuer), true, true, 0x13, 1, 8, 6, 24, 0, true},
        // The issuer wants exactly eight octets.
        {"v4 long issuer", v4(kCreated, {10, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8}), true, true, 0x13, 1, 8, 12, 25,
         0x5F000001, false},
        // The five-octet length form.
        {"v4 five-octet length", v4(kCreated + Bytes{0xFF, 0, 0, 0, 2, 27, 3}, kIssuer), true, true, 0x13, 1, 8,
         19, 31, 0x5F000001, true},
        // A zero length, a length past the area, one octet left: the areas
        // fit but do not walk.
        {"v4 zero length", v4(kCreated + Bytes{0}, kIssuer), true, false, 0x13, 1, 8, 13, 25, 0x5F000001, false},
        {"v4 past the area", v4(kCreated + Bytes{9, 27, 3}, kIssuer), true, false, 0x13, 1, 8, 15, 27, 0x5F000001,
         false},
        {"v4 one octet left", v4(kCreated, kIssuer + Bytes{1}), true, false, 0x13, 1, 8, 12, 25, 0x5F000001, false},
        {"v4 no digest prefix", v4(kCreated, kIssuer, {0xAB}), true, true, 0x13, 1, 8, 12, 0, 0x5F000001, true},
        {"v4 unhashed area cut", cut(v4(kCreated, kIssuer), 20), false,
         false, 0x13, 1, 8, 12, 0, 0, false},
        {"v4 hashed area cut", cut(v4(kCreated, kIssuer), 9), false,
         false, 0x13, 1, 8, 0, 0, 0, false},
        {"v3", v3, true, false, 0x00, 17, 2, 5, 17, 0x5F000001, false},
        {"v3 cut after the key ID", cut(v3, 15), true, false, 0x00, 0, 0, 5, 0,
         0x5F000001, false},
        {"v3 block cut", {3, 5, 0x00, 0x5F}, false, false, 0, 0, 0, 0, 0, 0, false},
        {"empty", {}, false, false, 0, 0, 0, 0, 0, 0, false},
    };
    for (const ViewRow &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh view for each row. Its fields are checked even when the body is refused, so the
        // table also pins what a refused body leaves in it.
        qel::packet::SigView view;
        EXPECT_EQ(qel::packet::sigViewOfBody(row.body, &view), row.fits);
        EXPECT_EQ(view.areasWalk, row.areasWalk);
        EXPECT_EQ(view.type, row.type);
        EXPECT_EQ(view.publicKeyAlgorithm, row.publicKey);
        EXPECT_EQ(view.hashAlgorithm, row.hash);
        EXPECT_EQ(view.hashedPart.size(), row.hashedPart);
        EXPECT_EQ(view.creation, row.creation);
        EXPECT_EQ(view.issuer.size(), row.hasIssuer ? 8u : 0u);
        if (row.hasIssuer) {
            EXPECT_EQ(view.issuer[0], 1);
        }
        if (row.prefixAt == 0) {
            EXPECT_TRUE(view.digestPrefix.empty());
        } else {
            ASSERT_EQ(view.digestPrefix.size(), 2u);
            // The prefix is located by its address inside row.body, so the view's spans point into
            // the body it was given.
            EXPECT_EQ(std::size_t(view.digestPrefix.data() - row.body.data()), row.prefixAt);
            EXPECT_EQ(view.digestPrefix[0], 0xAB);
            // The MPIs are whatever follows the two prefix octets: three octets for the default
            // tail of five.
            EXPECT_EQ(view.mpis.size(), row.body.size() - row.prefixAt - 2);
        }
    }
}

// One issuer rule: the hashed Issuer Fingerprint's key ID, else the hashed
// Issuer, else the unhashed Issuer (a hint: issuerHashed false), whatever
// order the subpackets stand in.
TEST(SignatureView, OneIssuerRule)
{
    // An issuer subpacket whose key ID is seven zero octets and then id.
    auto issuer = [](std::uint8_t id) { return Bytes{9, 16, 0, 0, 0, 0, 0, 0, 0, id}; };
    // Length 22 counts type 33, version 4 and a 20-octet fingerprint: 12 filler octets, then eight
    // octets ending in id. The key ID is therefore the fingerprint's last eight octets. The
    // version 5 row below puts its key ID in the first eight of 32.
    auto fingerprint = [](std::uint8_t id) {
        Bytes sp{22, 33, 4};
        sp.resize(sp.size() + 12, 0xEE);
        return sp + Bytes{0, 0, 0, 0, 0, 0, 0, id};
    };
    struct Row {
        const char *name;
        Bytes hashed, unhashed;
        int id; // the last octet of the key ID; 0: none
        bool hashedIssuer;
    };
    // Order within the hashed area does not matter: the fingerprint wins even when it follows an
    // issuer. A fingerprint in the unhashed area, or one whose length does not match its version,
    // is passed over.
    const Row rows[] = {
        {"fingerprint over both issuers", issuer(2) + fingerprint(1), issuer(3), 1, true},
        {"fingerprint alone", kCreated + fingerprint(1), {}, 1, true},
        {"unhashed fingerprint is no issuer", issuer(2), fingerprint(1), 2, true},
        {"hashed issuer over unhashed", kCreated + issuer(2), issuer(3), 2, true},
        {"hashed issuer after unhashed ones", issuer(2), issuer(3) + issuer(4), 2, true},
        {"unhashed only: a hint", kCreated, issuer(3) + issuer(4), 3, false},
        {"version 5 fingerprint", Bytes{34, 33, 5, 0, 0, 0, 0, 0, 0, 0, 7} + Bytes(24, 0xEE), issuer(3), 7, true},
        {"fingerprint of another form", Bytes{5, 33, 4, 1, 2, 3}, issuer(3), 3, false},
        {"none", kCreated, {}, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes body = v4(row.hashed, row.unhashed);
        qel::packet::SigView view;
        ASSERT_TRUE(qel::packet::sigViewOfBody(body, &view));
        ASSERT_TRUE(view.areasWalk);
        // With no issuer, issuerHashed is not checked.
        if (row.id == 0) {
            EXPECT_TRUE(view.issuer.empty());
            continue;
        }
        ASSERT_EQ(view.issuer.size(), 8u);
        EXPECT_EQ(view.issuer[7], row.id);
        EXPECT_EQ(view.issuerHashed, row.hashedIssuer);
    }
}

// The length forms of RFC 4880 section 5.2.3.1 at their bounds, written and
// read back.
TEST(Subpacket, LengthFormsRoundTrip)
{
    // Two-octet lengths are ((first - 192) << 8) + second + 192. So 0xDF 0xFF gives 31 * 256 + 255
    // + 192 = 8383, and 8384 needs the 0xFF form.
    const struct {
        std::uint32_t length;
        Bytes encoded;
    } rows[] = {
        {1, {0x01}},
        {191, {0xBF}},
        {192, {0xC0, 0x00}},
        {8383, {0xDF, 0xFF}},
        {8384, {0xFF, 0x00, 0x00, 0x20, 0xC0}},
        {70000, {0xFF, 0x00, 0x01, 0x11, 0x70}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.length);
        Bytes out;
        qel::packet::appendSubpacketLength(out, row.length);
        EXPECT_EQ(out, row.encoded);
        EXPECT_EQ(qel::packet::subpacketLengthSize(row.length), row.encoded.size());
        // The length counts the type octet, so length - 1 data octets make a subpacket of exactly
        // that length; length 1 carries no data.
        const Bytes data(row.length - 1, 0x5A);
        Bytes whole;
        // Type 20 with the critical flag; readSubpacket must give the flag back apart from the
        // type.
        ASSERT_TRUE(qel::packet::appendSubpacket(whole, 20, true, data));
        qel::ByteCursor c(whole);
        qel::packet::Subpacket sp;
        ASSERT_TRUE(qel::packet::readSubpacket(c, sp));
        // The cursor must be emptied, because the subpacket takes exactly its stated length.
        EXPECT_TRUE(c.empty());
        EXPECT_TRUE(sp.critical);
        EXPECT_TRUE(sp.is(qel::packet::SubpacketType::NotationData));
        EXPECT_EQ(sp.data.size(), data.size());
        // The five-octet form on request, whatever the length, reads back
        // to the same length.
        std::uint8_t five[5] = {};
        // Five octets even for length 1, so the reader must accept a longer form than needed.
        ASSERT_EQ(qel::packet::writeSubpacketLength(five, row.length, qel::packet::SubpacketLengthForm::FiveOctets), 5u);
        const std::uint8_t wide[5] = {0xFF, std::uint8_t(row.length >> 24), std::uint8_t(row.length >> 16),
                                      std::uint8_t(row.length >> 8), std::uint8_t(row.length)};
        EXPECT_EQ(Bytes(five, five + 5), Bytes(wide, wide + 5));
        // Type octet 20 without the critical bit, so only the length form differs from the first
        // read.
        Bytes longForm(five, five + 5);
        longForm.push_back(20);
        longForm.insert(longForm.end(), data.begin(), data.end());
        qel::ByteCursor again(longForm);
        ASSERT_TRUE(qel::packet::readSubpacket(again, sp));
        EXPECT_TRUE(again.empty());
        EXPECT_EQ(sp.data.size(), data.size());
    }
}

TEST(Subpacket, MalformedAreasStopTheWalk)
{
    // "one octet" is a whole creation subpacket followed by a lone length octet 1 with no type
    // octet, so one subpacket is handed over before the walk fails. An empty area walks and hands
    // over none.
    const struct {
        const char *name;
        Bytes area;
        int handed; // subpackets handed over before the walk stops; -1: it succeeds
    } rows[] = {
        {"empty", {}, -1},
        {"zero length", {0, 2}, 0},
        {"one octet", {5, 2, 0, 0, 0, 0, 1}, 1},
        {"past the area", {3, 2, 0}, 0},
        {"two-octet form cut", {0xC0}, 0},
        {"five-octet form cut", {0xFF, 0, 0, 0}, 0},
        {"five-octet form", {0xFF, 0, 0, 0, 2, 27, 3}, -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        int handed = 0;
        // The callback runs for each subpacket before any fault, and the walk returns false once a
        // subpacket does not parse.
        const bool walks = qel::packet::walkSubpackets(row.area, [&](const qel::packet::Subpacket &) { ++handed; });
        EXPECT_EQ(walks, row.handed < 0);
        if (row.handed >= 0) {
            EXPECT_EQ(handed, row.handed);
        }
    }
}

struct CutBlockRow {
    const char *name;
    Bytes body;
    // An empty optional marks a field that sigCutBlockOfBody could not reach.
    std::optional<std::uint8_t> statedLength, type;
    std::optional<std::uint32_t> creation;
    bool whole = false; // the view takes the block
};

// The start of a hashed block below version 4 that runs past the body (or,
// for comparison, one that fits).
TEST(SignatureView, CutBlockBelowVersion4)
{
    // In the first row the stated length 9 runs past the six octets that follow it. Yet the type
    // and the four octets after it still give 0x5F000001. With only three time octets there is no
    // creation. The version 2 row's four-octet block fits, so the view takes that body.
    const CutBlockRow rows[] = {
        {"creation reached", {3, 9, 0x10, 0x5F, 0, 0, 1, 0xAA}, 9, 0x10, 0x5F000001},
        {"creation cut", {3, 9, 0x10, 0x5F, 0, 0}, 9, 0x10, std::nullopt},
        // A block of four octets or fewer holds no creation time.
        {"short block", {2, 4, 0x13, 0x5F, 0, 0, 1, 0xAA}, 4, 0x13, std::nullopt, true},
        {"length octet alone", {3, 5}, 5, std::nullopt, std::nullopt},
        {"version alone", {3}, std::nullopt, std::nullopt, std::nullopt},
        {"empty", {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const CutBlockRow &row : rows) {
        SCOPED_TRACE(row.name);
        qel::packet::SigView view;
        // The view refuses every row except the one whose block fits.
        EXPECT_EQ(qel::packet::sigViewOfBody(row.body, &view), row.whole);
        const qel::packet::SigCutBlock block = qel::packet::sigCutBlockOfBody(row.body);
        EXPECT_EQ(block.statedLength, row.statedLength);
        EXPECT_EQ(block.type, row.type);
        EXPECT_EQ(block.creation, row.creation);
    }
}

TEST(SignatureHash, TrailerByVersion)
{
    // The version 4 trailer is the version, 0xFF and the hashed part's length as four big-endian
    // octets, so 0x0102 ends in 00 00 01 02. Versions 3 and 2 get no trailer and a size of 0.
    std::uint8_t out[6] = {};
    ASSERT_EQ(qel::packet::sigHashTrailer(4, 0x0102, out), 6u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x04, 0xFF, 0x00, 0x00, 0x01, 0x02}));
    EXPECT_EQ(qel::packet::sigHashTrailer(3, 5, out), 0u);
    EXPECT_EQ(qel::packet::sigHashTrailer(2, 5, out), 0u);
}

// RFC 4880's prefixes of the key, user ID and user attribute bodies a
// certification hashes.
TEST(SignatureHash, HashedObjectPrefixes)
{
    // Each prefix is a tag octet and the length 0x010D. A key uses two length octets at any
    // version. A user ID (0xB4) or attribute (0xD1) uses four length octets and only at version 4;
    // below that the size is 0.
    const struct {
        qel::packet::HashedObject kind;
        bool version4;
        Bytes prefix;
    } rows[] = {
        {qel::packet::HashedObject::Key, true, {0x99, 0x01, 0x0D}},
        {qel::packet::HashedObject::Key, false, {0x99, 0x01, 0x0D}},
        {qel::packet::HashedObject::UserID, true, {0xB4, 0x00, 0x00, 0x01, 0x0D}},
        {qel::packet::HashedObject::UserAttribute, true, {0xD1, 0x00, 0x00, 0x01, 0x0D}},
        {qel::packet::HashedObject::UserID, false, {}},
        {qel::packet::HashedObject::UserAttribute, false, {}},
    };
    for (const auto &row : rows) {
        // Five octets hold the longest prefix.
        std::uint8_t out[5] = {};
        const std::size_t n = qel::packet::hashedObjectPrefix(row.kind, row.version4, 0x010D, out);
        EXPECT_EQ(Bytes(out, out + n), row.prefix) << int(row.kind) << " " << row.version4;
    }
}

// A version 4 body written by the writer reads back through the view; an
// area past two octets of length is refused and nothing is written.
TEST(SignatureWriter, V4BodyReadsBackAndLongAreasAreRefused)
{
    const Bytes hashed = {5, 2, 0x5F, 0, 0, 1};
    const Bytes unhashed = {9, 16, 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes body;
    // Writes the six fixed octets and the hashed area. The unhashed area follows with its own
    // two-octet length.
    ASSERT_TRUE(qel::packet::appendSigV4Hashed(body, 0x13, 1, 8, hashed));
    ASSERT_TRUE(qel::packet::appendSigArea(body, unhashed));
    // The digest prefix 0xAB 0xCD, then one MPI of one bit with value 1.
    body.insert(body.end(), {0xAB, 0xCD, 0, 1, 1});
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 6), (Bytes{4, 0x13, 1, 8, 0, 6}));
    qel::packet::SigView view;
    ASSERT_TRUE(qel::packet::sigViewOfBody(body, &view));
    // The hashed part spans the six fixed octets and the hashed area: 12 here.
    EXPECT_EQ(view.hashedPart.size(), 6u + hashed.size());
    EXPECT_EQ(Bytes(view.hashedArea.begin(), view.hashedArea.end()), hashed);
    EXPECT_EQ(Bytes(view.unhashedArea.begin(), view.unhashedArea.end()), unhashed);
    EXPECT_EQ(view.creation, 0x5F000001u);
    EXPECT_EQ(Bytes(view.digestPrefix.begin(), view.digestPrefix.end()), (Bytes{0xAB, 0xCD}));

    // The longest area writes length octets 0xFF 0xFF, so this test needs kSigMaxArea to be 65535;
    // one more is refused.
    const Bytes longest(qel::packet::kSigMaxArea, 0), tooLong(qel::packet::kSigMaxArea + 1, 0);
    Bytes out = {7};
    EXPECT_FALSE(qel::packet::appendSigArea(out, tooLong));
    EXPECT_FALSE(qel::packet::appendSigV4Hashed(out, 0x10, 1, 2, tooLong));
    // Both refused appends left the buffer as it was, holding the marker 7 alone.
    EXPECT_EQ(out, Bytes{7});
    ASSERT_TRUE(qel::packet::appendSigArea(out, longest));
    // Two length octets plus the area.
    EXPECT_EQ(out.size(), 3 + longest.size());
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);
}

// Every signature in a GnuPG-made ring, read by the view and the walker,
// against what `gpg --list-packets` printed for it.
TEST(SignatureView, AgreesWithGnuPGListing)
{
    const std::string dir = std::string(QEL_SOURCE_DIR) + "/tests/keys/data/";
    std::ifstream ringFile(dir + "public.gpg", std::ios::binary);
    const Bytes ring((std::istreambuf_iterator<char>(ringFile)), std::istreambuf_iterator<char>());
    std::ifstream listing(dir + "public.packets");
    ASSERT_FALSE(ring.empty());
    ASSERT_TRUE(listing);

    // The listing's header line gives the packet's offset, tag, header length and body length; the
    // body is cut out of the ring from these.
    const std::regex header(R"(# off=(\d+) ctb=\w+ tag=(\d+) hlen=(\d+) plen=(\d+))");
    const std::regex versionLine(R"(version (\d+), created (\d+), md5len \d+, sigclass 0x([0-9a-f]+))");
    const std::regex digestLine(R"(digest algo (\d+), begin of digest ([0-9a-f]+) ([0-9a-f]+))");
    const std::regex algoLine(R"(:signature packet: algo (\d+), keyid ([0-9A-F]+))");
    const std::regex subpacketLine(R"((critical )?(hashed )?subpkt (\d+) len (\d+))");

    struct Expected {
        Bytes body;
        unsigned version = 0, created = 0, type = 0, algo = 0, hash = 0, p0 = 0, p1 = 0;
        std::string keyID;
        std::vector<std::tuple<bool, bool, unsigned, unsigned>> subpackets; // hashed, critical, type, length
    };
    std::vector<Expected> signatures;
    std::string line;
    bool inSignature = false;
    while (std::getline(listing, line)) {
        std::smatch m;
        if (std::regex_search(line, m, header)) {
            // A tag 2 header opens a signature. Any other header closes it, so the detail lines
            // that follow are ignored.
            inSignature = m[2] == "2";
            if (inSignature) {
                const std::size_t off = std::stoul(m[1]), hlen = std::stoul(m[3]), plen = std::stoul(m[4]);
                // Keeps the slice below inside the ring even if the listing does not match it.
                ASSERT_LE(off + hlen + plen, ring.size());
                signatures.push_back({});
                signatures.back().body.assign(ring.begin() + long(off + hlen), ring.begin() + long(off + hlen + plen));
            }
            continue;
        }
        if (!inSignature)
            continue;
        // Detail lines belong to the signature opened last.
        Expected &e = signatures.back();
        if (std::regex_search(line, m, algoLine)) {
            e.algo = std::stoul(m[1]);
            e.keyID = m[2];
        } else if (std::regex_search(line, m, versionLine)) {
            e.version = std::stoul(m[1]);
            e.created = std::stoul(m[2]);
            e.type = std::stoul(m[3], nullptr, 16);
        } else if (std::regex_search(line, m, digestLine)) {
            e.hash = std::stoul(m[1]);
            e.p0 = std::stoul(m[2], nullptr, 16);
            e.p1 = std::stoul(m[3], nullptr, 16);
        } else if (std::regex_search(line, m, subpacketLine)) {
            // Stored as hashed, critical, type, length, the same order the walker's tuples use
            // below.
            e.subpackets.emplace_back(m[2].matched, m[1].matched, unsigned(std::stoul(m[3])),
                                      unsigned(std::stoul(m[4])));
        }
    }
    // At least ten signatures must be parsed, so a listing the regexes no longer match fails here
    // rather than passing with nothing compared.
    ASSERT_GE(signatures.size(), 10u);
    for (const Expected &e : signatures) {
        qel::packet::SigView view;
        ASSERT_TRUE(qel::packet::sigViewOfBody(e.body, &view));
        EXPECT_EQ(view.version, e.version);
        EXPECT_EQ(view.type, e.type);
        EXPECT_EQ(view.publicKeyAlgorithm, e.algo);
        EXPECT_EQ(view.hashAlgorithm, e.hash);
        EXPECT_EQ(view.creation, e.created);
        ASSERT_EQ(view.digestPrefix.size(), 2u);
        EXPECT_EQ(view.digestPrefix[0], e.p0);
        EXPECT_EQ(view.digestPrefix[1], e.p1);
        ASSERT_EQ(view.issuer.size(), 8u);
        std::ostringstream id;
        // Upper-case hex, as the listing prints key IDs.
        for (std::uint8_t b : view.issuer)
            id << "0123456789ABCDEF"[b >> 4] << "0123456789ABCDEF"[b & 15];
        EXPECT_EQ(id.str(), e.keyID);
        std::vector<std::tuple<bool, bool, unsigned, unsigned>> walked;
        // The hashed area is walked first, then the unhashed one, so the walked list must match
        // the listing's order as well as its content.
        for (bool hashed : {true, false})
            EXPECT_TRUE(qel::packet::walkSubpackets(hashed ? view.hashedArea : view.unhashedArea, [&](const qel::packet::Subpacket &sp) {
                walked.emplace_back(hashed, sp.critical, sp.type, unsigned(sp.data.size()));
            }));
        EXPECT_EQ(walked, e.subpackets);
    }
}

} // namespace
