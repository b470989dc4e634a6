// Twofish (Schneier et al., 1998), 256-bit keys, 16 rounds, full keying.
#include "qelTwofishInternal.h"

#include <array>
#include <bit>
#include <cstring>

#include "qelAlgorithms.h"
#include "qelBitOps.h"
#include "qelCTLookup.h"
#include "qelSymmetricCipherInternal.h"
#include "qelWipe.h"

namespace {

// The fixed Twofish byte permutations q0 and q1.
constexpr std::uint8_t kQ[2][256] = {
    {
        0xa9, 0x67, 0xb3, 0xe8, 0x04, 0xfd, 0xa3, 0x76, 0x9a, 0x92, 0x80, 0x78, 0xe4, 0xdd, 0xd1, 0x38,
        0x0d, 0xc6, 0x35, 0x98, 0x18, 0xf7, 0xec, 0x6c, 0x43, 0x75, 0x37, 0x26, 0xfa, 0x13, 0x94, 0x48,
        0xf2, 0xd0, 0x8b, 0x30, 0x84, 0x54, 0xdf, 0x23, 0x19, 0x5b, 0x3d, 0x59, 0xf3, 0xae, 0xa2, 0x82,
        0x63, 0x01, 0x83, 0x2e, 0xd9, 0x51, 0x9b, 0x7c, 0xa6, 0xeb, 0xa5, 0xbe, 0x16, 0x0c, 0xe3, 0x61,
        0xc0, 0x8c, 0x3a, 0xf5, 0x73, 0x2c, 0x25, 0x0b, 0xbb, 0x4e, 0x89, 0x6b, 0x53, 0x6a, 0xb4, 0xf1,
        0xe1, 0xe6, 0xbd, 0x45, 0xe2, 0xf4, 0xb6, 0x66, 0xcc, 0x95, 0x03, 0x56, 0xd4, 0x1c, 0x1e, 0xd7,
        0xfb, 0xc3, 0x8e, 0xb5, 0xe9, 0xcf, 0xbf, 0xba, 0xea, 0x77, 0x39, 0xaf, 0x33, 0xc9, 0x62, 0x71,
        0x81, 0x79, 0x09, 0xad, 0x24, 0xcd, 0xf9, 0xd8, 0xe5, 0xc5, 0xb9, 0x4d, 0x44, 0x08, 0x86, 0xe7,
        0xa1, 0x1d, 0xaa, 0xed, 0x06, 0x70, 0xb2, 0xd2, 0x41, 0x7b, 0xa0, 0x11, 0x31, 0xc2, 0x27, 0x90,
        0x20, 0xf6, 0x60, 0xff, 0x96, 0x5c, 0xb1, 0xab, 0x9e, 0x9c, 0x52, 0x1b, 0x5f, 0x93, 0x0a, 0xef,
        0x91, 0x85, 0x49, 0xee, 0x2d, 0x4f, 0x8f, 0x3b, 0x47, 0x87, 0x6d, 0x46, 0xd6, 0x3e, 0x69, 0x64,
        0x2a, 0xce, 0xcb, 0x2f, 0xfc, 0x97, 0x05, 0x7a, 0xac, 0x7f, 0xd5, 0x1a, 0x4b, 0x0e, 0xa7, 0x5a,
        0x28, 0x14, 0x3f, 0x29, 0x88, 0x3c, 0x4c, 0x02, 0xb8, 0xda, 0xb0, 0x17, 0x55, 0x1f, 0x8a, 0x7d,
        0x57, 0xc7, 0x8d, 0x74, 0xb7, 0xc4, 0x9f, 0x72, 0x7e, 0x15, 0x22, 0x12, 0x58, 0x07, 0x99, 0x34,
        0x6e, 0x50, 0xde, 0x68, 0x65, 0xbc, 0xdb, 0xf8, 0xc8, 0xa8, 0x2b, 0x40, 0xdc, 0xfe, 0x32, 0xa4,
        0xca, 0x10, 0x21, 0xf0, 0xd3, 0x5d, 0x0f, 0x00, 0x6f, 0x9d, 0x36, 0x42, 0x4a, 0x5e, 0xc1, 0xe0,
    },
    {
        0x75, 0xf3, 0xc6, 0xf4, 0xdb, 0x7b, 0xfb, 0xc8, 0x4a, 0xd3, 0xe6, 0x6b, 0x45, 0x7d, 0xe8, 0x4b,
        0xd6, 0x32, 0xd8, 0xfd, 0x37, 0x71, 0xf1, 0xe1, 0x30, 0x0f, 0xf8, 0x1b, 0x87, 0xfa, 0x06, 0x3f,
        0x5e, 0xba, 0xae, 0x5b, 0x8a, 0x00, 0xbc, 0x9d, 0x6d, 0xc1, 0xb1, 0x0e, 0x80, 0x5d, 0xd2, 0xd5,
        0xa0, 0x84, 0x07, 0x14, 0xb5, 0x90, 0x2c, 0xa3, 0xb2, 0x73, 0x4c, 0x54, 0x92, 0x74, 0x36, 0x51,
        0x38, 0xb0, 0xbd, 0x5a, 0xfc, 0x60, 0x62, 0x96, 0x6c, 0x42, 0xf7, 0x10, 0x7c, 0x28, 0x27, 0x8c,
        0x13, 0x95, 0x9c, 0xc7, 0x24, 0x46, 0x3b, 0x70, 0xca, 0xe3, 0x85, 0xcb, 0x11, 0xd0, 0x93, 0xb8,
        0xa6, 0x83, 0x20, 0xff, 0x9f, 0x77, 0xc3, 0xcc, 0x03, 0x6f, 0x08, 0xbf, 0x40, 0xe7, 0x2b, 0xe2,
        0x79, 0x0c, 0xaa, 0x82, 0x41, 0x3a, 0xea, 0xb9, 0xe4, 0x9a, 0xa4, 0x97, 0x7e, 0xda, 0x7a, 0x17,
        0x66, 0x94, 0xa1, 0x1d, 0x3d, 0xf0, 0xde, 0xb3, 0x0b, 0x72, 0xa7, 0x1c, 0xef, 0xd1, 0x53, 0x3e,
        0x8f, 0x33, 0x26, 0x5f, 0xec, 0x76, 0x2a, 0x49, 0x81, 0x88, 0xee, 0x21, 0xc4, 0x1a, 0xeb, 0xd9,
        0xc5, 0x39, 0x99, 0xcd, 0xad, 0x31, 0x8b, 0x01, 0x18, 0x23, 0xdd, 0x1f, 0x4e, 0x2d, 0xf9, 0x48,
        0x4f, 0xf2, 0x65, 0x8e, 0x78, 0x5c, 0x58, 0x19, 0x8d, 0xe5, 0x98, 0x57, 0x67, 0x7f, 0x05, 0x64,
        0xaf, 0x63, 0xb6, 0xfe, 0xf5, 0xb7, 0x3c, 0xa5, 0xce, 0xe9, 0x68, 0x44, 0xe0, 0x4d, 0x43, 0x69,
        0x29, 0x2e, 0xac, 0x15, 0x59, 0xa8, 0x0a, 0x9e, 0x6e, 0x47, 0xdf, 0x34, 0x35, 0x6a, 0xcf, 0xdc,
        0x22, 0xc9, 0xc0, 0x9b, 0x89, 0xd4, 0xed, 0xab, 0x12, 0xa2, 0x0d, 0x52, 0xbb, 0x02, 0x2f, 0xa9,
        0xd7, 0x61, 0x1e, 0xb4, 0x50, 0x04, 0xf6, 0xc2, 0x16, 0x25, 0x86, 0x56, 0x55, 0x09, 0xbe, 0x91,
    },
};

// Without a branch on either factor: the key schedule multiplies key bytes.
constexpr std::uint8_t gfMul(std::uint8_t a, std::uint8_t b, unsigned poly)
{
    // Multiplies a and b in GF(2^8) modulo poly in eight fixed steps. For each bit i of b, the
    // current multiple of a is XORed in under an all-ones or all-zero mask. Worked example:
    // gfMul(0x02, 0x80, 0x169): x doubles to 0x80 after six shifts, and the seventh shift gives
    // 0x100, which is reduced to 0x100 ^ 0x169 = 0x69. At i = 7, bit 7 of b is set, so r = 0x69.
    unsigned x = a, r = 0;
    for (int i = 0; i < 8; ++i) {
        // 0u - bit turns bit i of b into 0 or 0xFFFFFFFF, so r takes x only when that bit is set,
        // with no branch.
        r ^= x & (0u - ((unsigned(b) >> i) & 1u));
        x <<= 1;
        // When the shift carries into bit 8, poly is XORed in. Because poly has bit 8 set, this
        // clears the carry and keeps x below 256 for the next step.
        x ^= poly & (0u - ((x >> 8) & 1u));
    }
    return static_cast<std::uint8_t>(r);
}

// These are the reduction polynomials for the MDS table and for the RS key reduction. Both have
// bit 8 set, as the reduction step in gfMul requires.
constexpr unsigned kMDSPoly = 0x169;
constexpr unsigned kRSPoly = 0x14D;

// The 4x4 matrix that kMDSColumn folds into lookup tables. Row i gives output byte i.
constexpr std::uint8_t kMDS[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B},
};

// The 4x8 matrix that reduces each 8-byte key group to one S-box key word in schedule.
constexpr std::uint8_t kRS[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03},
};

// Column j of the MDS matrix times every byte value, as little-endian words.
constexpr auto kMDSColumn = [] {
    // The table is built at compile time. Byte i of t[j][y] is kMDS[i][j]·y, so XORing t[0][y0],
    // t[1][y1], t[2][y2] and t[3][y3] gives the full matrix product as one little-endian word.
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (int j = 0; j < 4; ++j)
        for (int y = 0; y < 256; ++y) {
            std::uint32_t w = 0;
            for (int i = 0; i < 4; ++i)
                w |= std::uint32_t(gfMul(kMDS[i][j], static_cast<std::uint8_t>(y), kMDSPoly)) << (8 * i);
            t[j][y] = w;
        }
    return t;
}();

// Byte 0 is the least significant byte, matching the qelLoadLE32 word order used throughout.
inline std::uint8_t byteOf(std::uint32_t w, int j)
{
    return static_cast<std::uint8_t>(w >> (8 * j));
}

// How a table entry is read. Indexed: one load at the index. Scanned: the
// whole table is read and the entry kept under a mask, so no address
// follows the key or the data.
struct Indexed {
    // Both overloads take C arrays (kQ rows) and std::array (kMDSColumn rows), so one policy type
    // B serves every table.
    template <typename T, std::size_t N>
    static T at(const T (&table)[N], std::uint32_t i) { return table[i]; }
    template <typename T, std::size_t N>
    static T at(const std::array<T, N> &table, std::uint32_t i) { return table[i]; }
};
// Same interface as Indexed, so every template below is built once per policy with identical
// arithmetic.
struct Scanned {
    template <typename T, std::size_t N>
    static T at(const T (&table)[N], std::uint32_t i) { return qelCTLookup<T>(table, i); }
    template <typename T, std::size_t N>
    static T at(const std::array<T, N> &table, std::uint32_t i) { return qelCTLookup<T>(table, i); }
};

// The q-permutation chain of h for byte position j with k = 4 key words.
template <class B>
inline std::uint8_t chain(int j, std::uint8_t y, const std::uint32_t *l)
{
    // q0 and q1 read through policy B, so the Scanned build never indexes kQ directly.
    auto q0 = [](std::uint32_t i) { return B::at(kQ[0], i); };
    auto q1 = [](std::uint32_t i) { return B::at(kQ[1], i); };
    // Each byte position uses its own fixed pattern of q0/q1. l[3] is applied first and l[0] last.
    // schedule passes me or mo for the round subkeys and the reversed S words for the S-box
    // tables.
    switch (j) {
    case 0:
        y = q1(y) ^ byteOf(l[3], 0);
        y = q1(y) ^ byteOf(l[2], 0);
        return q1(q0(q0(y) ^ byteOf(l[1], 0)) ^ byteOf(l[0], 0));
    case 1:
        y = q0(y) ^ byteOf(l[3], 1);
        y = q1(y) ^ byteOf(l[2], 1);
        return q0(q0(q1(y) ^ byteOf(l[1], 1)) ^ byteOf(l[0], 1));
    case 2:
        y = q0(y) ^ byteOf(l[3], 2);
        y = q0(y) ^ byteOf(l[2], 2);
        return q1(q1(q0(y) ^ byteOf(l[1], 2)) ^ byteOf(l[0], 2));
    default:
        y = q1(y) ^ byteOf(l[3], 3);
        y = q0(y) ^ byteOf(l[2], 3);
        return q0(q1(q1(y) ^ byteOf(l[1], 3)) ^ byteOf(l[0], 3));
    }
}

template <class B>
std::uint32_t h(std::uint32_t x, const std::uint32_t *l)
{
    // The four chained bytes pass through one MDS column each, and the columns are XORed, giving
    // the MDS product of the chain outputs.
    std::uint32_t z = 0;
    for (int j = 0; j < 4; ++j)
        z ^= B::at(kMDSColumn[j], chain<B>(j, byteOf(x, j), l));
    return z;
}

template <class B>
void schedule(QELTwofishContext *ctx, const std::uint8_t *key)
{
    // me takes the even 32-bit key words (bytes 0–3, 8–11, …) and mo the odd ones. Both are
    // little-endian and read from the 32-byte key.
    std::uint32_t me[4], mo[4], s[4];
    for (int i = 0; i < 4; ++i) {
        me[i] = qelLoadLE32(key + 8 * i);
        mo[i] = qelLoadLE32(key + 8 * i + 4);
        // S_i = RS . key[8i .. 8i+7]; g uses them in reverse order.
        std::uint32_t si = 0;
        // Each output byte r is the dot product of RS row r with the eight key bytes in GF(2^8),
        // placed at byte r of the word.
        for (int r = 0; r < 4; ++r) {
            std::uint8_t acc = 0;
            for (int c = 0; c < 8; ++c)
                acc ^= gfMul(kRS[r][c], key[8 * i + c], kRSPoly);
            si |= std::uint32_t(acc) << (8 * r);
        }
        // Reversed placement, so the key group from bytes 0–7 ends up in s[3] and is applied first
        // in chain.
        s[3 - i] = si;
    }
    // rho repeats a byte across the word. For i = 3, the even input is 6·rho = 0x06060606 and the
    // odd input is 7·rho = 0x07070707.
    constexpr std::uint32_t rho = 0x01010101u;
    // Twenty iterations give the 40 subkeys. k[0..7] whiten the input and output, and k[8..39]
    // serve two per round over 16 rounds.
    for (std::uint32_t i = 0; i < 20; ++i) {
        const std::uint32_t a = h<B>(2 * i * rho, me);
        const std::uint32_t b = std::rotl(h<B>((2 * i + 1) * rho, mo), 8);
        // Sums wrap modulo 2^32. a + b and a + 2b form the pseudo-Hadamard pair, and the second
        // result is rotated by 9.
        ctx->k[2 * i] = a + b;
        ctx->k[2 * i + 1] = std::rotl(a + 2 * b, 9);
    }
    // Folds the key-dependent S-box chain and its MDS column into 4 × 256 words. After this, g0
    // and g1 need only four table reads and XORs per call.
    for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 256; ++x)
            ctx->s[j][x] = B::at(kMDSColumn[j], chain<B>(j, static_cast<std::uint8_t>(x), s));
    // The key-derived words are wiped before return. Only the subkeys and tables remain, in ctx.
    qelSecureWipe(me, sizeof me);
    qelSecureWipe(mo, sizeof mo);
    qelSecureWipe(s, sizeof s);
}

template <class B>
inline std::uint32_t g0(const QELTwofishContext *c, std::uint32_t x)
{
    // Byte j of x indexes table s[j]. The XOR of the four reads equals h(x, S).
    return B::at(c->s[0], x & 0xFF) ^ B::at(c->s[1], (x >> 8) & 0xFF) ^ B::at(c->s[2], (x >> 16) & 0xFF) ^
           B::at(c->s[3], x >> 24);
}

// g(rotl(x, 8)) without the rotation.
template <class B>
inline std::uint32_t g1(const QELTwofishContext *c, std::uint32_t x)
{
    // Table s[0] takes byte 3 of x, s[1] takes byte 0, and so on. This is the byte order that
    // rotl(x, 8) would produce, without doing the rotation.
    return B::at(c->s[0], x >> 24) ^ B::at(c->s[1], x & 0xFF) ^ B::at(c->s[2], (x >> 8) & 0xFF) ^
           B::at(c->s[3], (x >> 16) & 0xFF);
}

template <class B>
void encrypt(const QELTwofishContext *c, const std::uint8_t *in, std::uint8_t *out)
{
    const std::uint32_t *k = c->k;
    // Input whitening with k[0..3].
    std::uint32_t x0 = qelLoadLE32(in) ^ k[0], x1 = qelLoadLE32(in + 4) ^ k[1];
    std::uint32_t x2 = qelLoadLE32(in + 8) ^ k[2], x3 = qelLoadLE32(in + 12) ^ k[3];
    // Each pass runs two Feistel rounds, with x0/x1 feeding x2/x3 and then the reverse, so 8
    // passes make 16 rounds. Round 2r uses k[8+4r] and k[9+4r]; round 2r+1 uses k[10+4r] and
    // k[11+4r].
    for (int r = 0; r < 8; ++r) {
        std::uint32_t t0 = g0<B>(c, x0), t1 = g1<B>(c, x1);
        // x2 is rotated right after the XOR, and x3 is rotated left before it. decrypt applies
        // these in the opposite order to undo them.
        x2 = std::rotr(x2 ^ (t0 + t1 + k[8 + 4 * r]), 1);
        x3 = std::rotl(x3, 1) ^ (t0 + 2 * t1 + k[9 + 4 * r]);
        t0 = g0<B>(c, x2);
        t1 = g1<B>(c, x3);
        x0 = std::rotr(x0 ^ (t0 + t1 + k[10 + 4 * r]), 1);
        x1 = std::rotl(x1, 1) ^ (t0 + 2 * t1 + k[11 + 4 * r]);
    }
    // The halves are stored as x2, x3, x0, x1 to undo the last round's swap, and are whitened with
    // k[4..7].
    qelStoreLE32(out, x2 ^ k[4]);
    qelStoreLE32(out + 4, x3 ^ k[5]);
    qelStoreLE32(out + 8, x0 ^ k[6]);
    qelStoreLE32(out + 12, x1 ^ k[7]);
}

template <class B>
void decrypt(const QELTwofishContext *c, const std::uint8_t *in, std::uint8_t *out)
{
    const std::uint32_t *k = c->k;
    // Reads the block in the order encrypt stored it, removing the k[4..7] whitening.
    std::uint32_t x2 = qelLoadLE32(in) ^ k[4], x3 = qelLoadLE32(in + 4) ^ k[5];
    std::uint32_t x0 = qelLoadLE32(in + 8) ^ k[6], x1 = qelLoadLE32(in + 12) ^ k[7];
    // Runs the rounds from last to first. Within each pass it undoes the second half-round (x0/x1)
    // before the first (x2/x3), using the same subkeys as encrypt.
    for (int r = 7; r >= 0; --r) {
        std::uint32_t t0 = g0<B>(c, x2), t1 = g1<B>(c, x3);
        // Here rotr follows the XOR for x1 and rotl precedes it for x0. This inverts encrypt's
        // rotl-then-XOR on x1 and XOR-then-rotr on x0.
        x1 = std::rotr(x1 ^ (t0 + 2 * t1 + k[11 + 4 * r]), 1);
        x0 = std::rotl(x0, 1) ^ (t0 + t1 + k[10 + 4 * r]);
        t0 = g0<B>(c, x0);
        t1 = g1<B>(c, x1);
        x3 = std::rotr(x3 ^ (t0 + 2 * t1 + k[9 + 4 * r]), 1);
        x2 = std::rotl(x2, 1) ^ (t0 + t1 + k[8 + 4 * r]);
    }
    // Removes the input whitening k[0..3], recovering the plaintext words.
    qelStoreLE32(out, x0 ^ k[0]);
    qelStoreLE32(out + 4, x1 ^ k[1]);
    qelStoreLE32(out + 8, x2 ^ k[2]);
    qelStoreLE32(out + 12, x3 ^ k[3]);
}

// The big-endian key form: each aligned group of four key bytes reversed.
template <class B>
void scheduleBE(void *context, const std::uint8_t *key)
{
    // Bytes 00 01 02 03 become 03 02 01 00, so each qelLoadLE32 in schedule reads the caller's
    // word as big-endian.
    std::uint8_t swapped[32];
    for (int i = 0; i < 32; i += 4)
        for (int b = 0; b < 4; ++b)
            swapped[i + b] = key[i + 3 - b];
    // The reversed copy is wiped after scheduling, like the other key material.
    schedule<B>(static_cast<QELTwofishContext *>(context), swapped);
    qelSecureWipe(swapped, sizeof swapped);
}

// These wrappers adapt the templates to the void-pointer signatures that the descriptors store.
void scheduleScanned(void *context, const std::uint8_t *key)
{
    schedule<Scanned>(static_cast<QELTwofishContext *>(context), key);
}

void encryptScanned(void *context, const std::uint8_t *in, std::uint8_t *out)
{
    encrypt<Scanned>(static_cast<const QELTwofishContext *>(context), in, out);
}

void decryptScanned(void *context, const std::uint8_t *in, std::uint8_t *out)
{
    decrypt<Scanned>(static_cast<const QELTwofishContext *>(context), in, out);
}

} // namespace

void qelTwofishKeySchedule(void *context, const std::uint8_t *key)
{
    schedule<Indexed>(static_cast<QELTwofishContext *>(context), key);
}

void qelTwofishBEKeySchedule(void *context, const std::uint8_t *key)
{
    scheduleBE<Indexed>(context, key);
}

void qelTwofishEncrypt(void *context, const std::uint8_t *in, std::uint8_t *out)
{
    encrypt<Indexed>(static_cast<const QELTwofishContext *>(context), in, out);
}

void qelTwofishDecrypt(void *context, const std::uint8_t *in, std::uint8_t *out)
{
    decrypt<Indexed>(static_cast<const QELTwofishContext *>(context), in, out);
}

// Pairs the name and algorithm id with the Indexed functions. The 16 and 32 match the block size
// encrypt reads and the key size schedule reads, and 8704 is the context size the header checks
// against.
const QELCipherDescriptor qelTwofishDescriptor = {
    "Twofish256", QELCipherAlgorithm_Twofish, 16, 32, 8704, 4,
    qelTwofishKeySchedule, qelTwofishEncrypt, qelTwofishDecrypt, nullptr, {nullptr, nullptr},
};

// Differs from qelTwofishDescriptor only in its id, name and key schedule. Encryption and
// decryption are shared, because only the key byte order differs.
const QELCipherDescriptor qelTwofishBEDescriptor = {
    "BadTwofish256", QELCipherAlgorithm_TwofishBE, 16, 32, 8704, 4,
    qelTwofishBEKeySchedule, qelTwofishEncrypt, qelTwofishDecrypt, nullptr, {nullptr, nullptr},
};

// The twins whose table reads are scanned, for the protection of stored
// secret keys: the schedule's 1024 S-box entries each scan the q tables and
// an MDS column, which costs a millisecond or so per key, never paid on
// messages.
const QELCipherDescriptor qelTwofishConstantTimeDescriptor = {
    "Twofish256", QELCipherAlgorithm_Twofish, 16, 32, 8704, 4,
    scheduleScanned, encryptScanned, decryptScanned, nullptr, {nullptr, nullptr},
};

// scheduleBE<Scanned> already takes void *, so it needs no wrapper.
const QELCipherDescriptor qelTwofishBEConstantTimeDescriptor = {
    "BadTwofish256", QELCipherAlgorithm_TwofishBE, 16, 32, 8704, 4,
    scheduleBE<Scanned>, encryptScanned, decryptScanned, nullptr, {nullptr, nullptr},
};
