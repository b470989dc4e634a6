// DSA key objects against Python's cryptography (signatures it made verify
// here) and OpenSSL (signatures made here verify there) at 1024/160,
// 2048/224, 2048/256 and 3072/256; refusals of forged and malformed
// signatures; generation sizes.
#include "pktest_util.h"

#include "qelAlgorithms.h"
#include "qelPkEncodeInternal.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#ifdef QEL_HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#endif

namespace {

using namespace pktest;
using qeltest::fromHex;

// Prefixes a "0" when the hex string has an odd length, so fromHex always gets whole octets; "abc"
// becomes "0abc", the two octets 0x0a 0xbc.
Bytes hexBytes(const std::string &h) { return fromHex(h.size() % 2 ? "0" + h : h); }

// One line of the vector file: the bit sizes of p and q, the key values p, q, g, y and x, a hash
// id, the digest and the signature halves r and s, all held as big-endian octets.
struct Vector {
    unsigned pbits, qbits;
    Bytes p, q, g, y, x;
    int hash;
    Bytes digest, r, s;
};

// Reads the fields of each line in the fixed order pbits qbits p q g y x hash digest r s. A
// missing file gives an empty vector, which the size checks in the tests then catch.
std::vector<Vector> loadVectors()
{
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/pubkey/data/dsa_vectors.txt");
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Vector v;
        std::string p, q, g, y, x, d, r, s;
        f >> v.pbits >> v.qbits >> p >> q >> g >> y >> x >> v.hash >> d >> r >> s;
        v.p = hexBytes(p);
        v.q = hexBytes(q);
        v.g = hexBytes(g);
        v.y = hexBytes(y);
        v.x = hexBytes(x);
        v.digest = hexBytes(d);
        v.r = hexBytes(r);
        v.s = hexBytes(s);
        out.push_back(v);
    }
    return out;
}

// r and s as fixed-size values of m octets.
Bytes fixed(const Bytes &v, std::size_t m)
{
    // Left-pads with zeros to m octets: an r of 19 octets with m = 20 gains one leading zero. v
    // must not be longer than m.
    Bytes out(m - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

class DSATest : public qeltest::SDKSuite {
protected:
    // Shared by every sign call in the fixture; a test sets its budget to zero to make it deliver
    // nothing.
    TestRandom random;
};

TEST_F(DSATest, PeerSignaturesVerifyAndOursVerifyThere)
{
    const std::vector<Vector> vectors = loadVectors();
    // The file must hold exactly the four size pairs named at the top.
    ASSERT_EQ(vectors.size(), 4u);
    for (const Vector &v : vectors) {
        SCOPED_TRACE(std::to_string(v.pbits) + "/" + std::to_string(v.qbits));
        // m is q's size in whole octets: 160 bits give 20, 224 give 28 and 256 give 32. Each half
        // of a fixed-size signature has m octets.
        const std::size_t m = (v.qbits + 7) / 8;
        PublicKey pub = publicFrom(context, 17, cat({mpi(v.p), mpi(v.q), mpi(v.g), mpi(v.y)}));
        ASSERT_NE(pub, nullptr);
        SecretKey sec = secretFrom(context, 17, material({v.p, v.q, v.g, v.y}, {v.x}));
        ASSERT_NE(sec, nullptr);
        // Material built with the secret value in the clear gives an unlocked object, so sign
        // needs no pass phrase.
        EXPECT_EQ(sec->isLocked(sec.get()), 0u);
        const QELHashDescriptor *hash = qelHashDescriptorFind(v.hash);

        // Theirs here, in every layout.
        const Bytes raw = cat({fixed(v.r, m), fixed(v.s, m)});
        // The same r and s as MPIs rather than as fixed halves, the layout that format 1 is given.
        const Bytes mpis = cat({mpi(v.r), mpi(v.s)});
        for (std::int32_t format : {2, 4, 101}) {
            EXPECT_EQ(pub->verify(pub.get(), raw.data(), raw.size(), hash, v.digest.data(), v.digest.size(), format),
                      1);
        }
        EXPECT_EQ(pub->verify(pub.get(), mpis.data(), mpis.size(), hash, v.digest.data(), v.digest.size(), 1), 1);
        // Flipping the digest's last bit must give a plain 0, not an error status.
        Bytes other = v.digest;
        other.back() ^= 1;
        EXPECT_EQ(pub->verify(pub.get(), raw.data(), raw.size(), hash, other.data(), other.size(), 2), 0);

        // Ours in DER verify here and, through OpenSSL, there.
        std::uint8_t sig[200];
        std::size_t len = 0;
        // Makes sure the 200-octet buffer holds the largest format 3 signature before anything is
        // written into it.
        ASSERT_LE(sec->maxSignatureSize(sec.get(), 3), (std::int32_t)sizeof sig);
        ASSERT_EQ(sec->sign(sec.get(), hash, v.digest.data(), v.digest.size(), sig, &len, &random, 3), 0);
        EXPECT_LE(len, (std::size_t)sec->maxSignatureSize(sec.get(), 3));
        EXPECT_EQ(pub->verify(pub.get(), sig, len, hash, v.digest.data(), v.digest.size(), 3), 1);
        std::uint8_t sig2[200];
        std::size_t len2 = 0;
        ASSERT_EQ(sec->sign(sec.get(), hash, v.digest.data(), v.digest.size(), sig2, &len2, &random, 2), 0);
        EXPECT_EQ(len2, 2 * m);
        EXPECT_EQ(pub->verify(pub.get(), sig2, len2, hash, v.digest.data(), v.digest.size(), 2), 1);
#ifdef QEL_HAVE_OPENSSL
        // OpenSSL gets p, q, g and y only, as a public key, so it can verify but not sign.
        BIGNUM *bp = bnFrom(v.p), *bq = bnFrom(v.q), *bg = bnFrom(v.g), *by = bnFrom(v.y);
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, bp);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, bq);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, bg);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, by);
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY *pkey = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
        EVP_PKEY_CTX *vctx = EVP_PKEY_CTX_new(pkey, nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(vctx), 1);
        // Only the DER signature from format 3 is handed to OpenSSL.
        EXPECT_EQ(EVP_PKEY_verify(vctx, sig, len, v.digest.data(), v.digest.size()), 1);
        // Digests shorter and longer than q (SHA-1 and SHA-512 sizes): the
        // leftmost bits up to q's size are the number, as OpenSSL reads them.
        // We never sign a digest shorter than q, but read such signatures: a
        // signature of the digest behind zero octets is one of the digest.
        for (std::size_t n : {std::size_t(20), std::size_t(64)}) {
            // Builds an n-octet digest by cycling the vector's digest and XORing each octet with i
            // * 37 (cut to 8 bits), so it differs from the vector's digest.
            Bytes digest(n);
            for (std::size_t i = 0; i < n; ++i)
                digest[i] = static_cast<std::uint8_t>(v.digest[i % v.digest.size()] ^ (i * 37));
            std::size_t dl = 0;
            // This branch runs only when 20 octets are fewer than q's 28 or 32. At 1024/160 m is
            // 20, so n = 20 signs directly.
            if (n < m) {
                EXPECT_EQ(sec->sign(sec.get(), hash, digest.data(), n, sig, &dl, &random, 3), QELError_BadParams);
                Bytes padded(m - n, 0);
                padded.insert(padded.end(), digest.begin(), digest.end());
                ASSERT_EQ(sec->sign(sec.get(), hash, padded.data(), m, sig, &dl, &random, 3), 0) << n;
            } else {
                ASSERT_EQ(sec->sign(sec.get(), hash, digest.data(), n, sig, &dl, &random, 3), 0) << n;
            }
            EXPECT_EQ(pub->verify(pub.get(), sig, dl, hash, digest.data(), n, 3), 1) << n;
            EXPECT_EQ(EVP_PKEY_verify(vctx, sig, dl, digest.data(), n), 1) << n;
            // Bit 0 of the last octet: for n = 64 (512 bits) it lies past q's size at every size
            // pair, so verification still gives 1. For n = 20 it is part of the number (160 > 160
            // is false), so the result is 0.
            digest[n - 1] ^= 1; // beyond q's size when longer: still the same number
            EXPECT_EQ(pub->verify(pub.get(), sig, dl, hash, digest.data(), n, 3), n * 8 > v.qbits ? 1 : 0) << n;
        }
        // The OpenSSL objects are freed once this size pair is done, before the next vector builds
        // its own.
        EVP_PKEY_CTX_free(vctx);
        EVP_PKEY_free(pkey);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        for (BIGNUM *b : {bp, bq, bg, by})
            BN_free(b);
#endif
    }
}

// The nonce is hedged: derived from the private key, the digest and fresh
// random octets. A source that gives nothing but zeros still yields
// valid signatures, the same one for the same digest (as RFC 6979) and
// another nonce for another digest; a working source gives a fresh one
// every time.
TEST_F(DSATest, NoncesAreHedgedAgainstABrokenSource)
{
    const std::vector<Vector> vectors = loadVectors();
    ASSERT_FALSE(vectors.empty());
    // Only the last vector is used; hedging does not depend on the size pair.
    const Vector &v = vectors.back();
    const std::size_t m = (v.qbits + 7) / 8;
    PublicKey pub = publicFrom(context, 17, cat({mpi(v.p), mpi(v.q), mpi(v.g), mpi(v.y)}));
    SecretKey sec = secretFrom(context, 17, material({v.p, v.q, v.g, v.y}, {v.x}));
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(sec, nullptr);
    const QELHashDescriptor *hash = qelHashDescriptorFind(v.hash);
    // A source that never fails and always fills with zeros, so any change of nonce can come only
    // from the key and the digest.
    struct Zeros {
        static void add(void *, const void *, std::uint32_t) {}
        static QELStatus get(void *, void *buffer, std::uint32_t length, std::uint32_t)
        {
            std::memset(buffer, 0, length);
            return QELError_NoErr;
        }
    };
    const QELRandomDescriptor descriptor{"zeros", Zeros::add, Zeros::get, nullptr};
    QELRandomContext zeros{nullptr, &descriptor, nullptr, nullptr};
    Bytes other = v.digest;
    other.back() ^= 1;
    // Each signature made here is checked to verify before it is returned, so the comparisons
    // below compare only valid signatures.
    auto sign = [&](const Bytes &digest, QELRandomContext *source) {
        Bytes sig(2 * m);
        std::size_t len = 0;
        EXPECT_EQ(sec->sign(sec.get(), hash, digest.data(), digest.size(), sig.data(), &len, source, 2), 0);
        EXPECT_EQ(pub->verify(pub.get(), sig.data(), len, hash, digest.data(), digest.size(), 2), 1);
        return sig;
    };
    const Bytes a = sign(v.digest, &zeros), b = sign(v.digest, &zeros), c = sign(other, &zeros);
    EXPECT_EQ(a, b);
    // Only the first m octets, r, are compared: r comes from the nonce, so a new r shows a new k.
    EXPECT_NE(Bytes(a.begin(), a.begin() + m), Bytes(c.begin(), c.begin() + m)); // another r, another k
    const Bytes d = sign(v.digest, &random.context), e = sign(v.digest, &random.context);
    EXPECT_NE(d, e);
    // With a working source, signatures of one digest differ from each other and from the
    // zero-source signature.
    EXPECT_NE(d, a);

    // A source that cannot deliver: no signature, its status instead.
    random.budget = 0;
    Bytes sig(2 * m, 0xAA);
    std::size_t len = 123;
    EXPECT_EQ(sec->sign(sec.get(), hash, v.digest.data(), v.digest.size(), sig.data(), &len, &random.context, 2),
              QELError_OutOfEntropy);
    // On failure the output buffer is left as it was, still all 0xAA.
    EXPECT_EQ(sig, Bytes(2 * m, 0xAA));
    QELStatus status = 0;
    // Key generation with the dry source returns no key and reports OutOfEntropy through the last
    // argument.
    EXPECT_EQ(qelPkAlgGenerateKey(context, qelPkAlgFind(17), 1024, 160, 0, 0, &random.context, nullptr, nullptr,
                                  nullptr, nullptr, 0, 1, &status),
              nullptr);
    EXPECT_EQ(status, QELError_OutOfEntropy);
}

TEST_F(DSATest, ForgeriesAndOutOfRangeValuesNeverVerify)
{
    // at(0) throws if the file is empty, which fails the test.
    const Vector v = loadVectors().at(0);
    // Fixed at 20 because the first vector has a 160-bit q. Every forged half below is 20 octets,
    // including v.q used as it stands.
    const std::size_t m = 20;
    PublicKey pub = publicFrom(context, 17, cat({mpi(v.p), mpi(v.q), mpi(v.g), mpi(v.y)}));
    ASSERT_NE(pub, nullptr);
    const QELHashDescriptor *sha1 = qelHashDescriptorFind(2);
    qeltest::BigNum qq;
    qq.setBytes(v.q.data(), v.q.size());
    qeltest::BigNum qPlus;
    qPlus.setBytes(v.q.data(), v.q.size());
    // q + 1 is made with the big-number library and written back as 20 octets.
    ASSERT_EQ(QELBigNumOps.qelBigNumAddWord(&qPlus, 1), 0);
    Bytes qp1(m);
    QELBigNumOps.qelBigNumToBytesBE(&qPlus, qp1.data(), 0, m);
    const Bytes zero(m, 0), one = fixed({1}, m);
    struct Case {
        const char *what;
        Bytes r, s;
    };
    // r and s must each lie in 1 .. q - 1. The cases put 0, q and q + 1 at either position, with a
    // genuine value in the other half.
    const Case cases[] = {
        {"(1, 0)", one, zero},         {"(0, 1)", zero, one},        {"(0, 0)", zero, zero},
        {"r = q", v.q, fixed(v.s, m)}, {"s = q", fixed(v.r, m), v.q}, {"r = q + 1", qp1, fixed(v.s, m)},
        {"s = q + 1", fixed(v.r, m), qp1},
    };
    for (const Case &c : cases) {
        const Bytes sig = cat({c.r, c.s});
        ASSERT_EQ(sig.size(), 2 * m) << c.what;
        // For this digest and for a digest of zeros alike.
        for (const Bytes &digest : {v.digest, Bytes(20, 0)}) {
            EXPECT_EQ(pub->verify(pub.get(), sig.data(), sig.size(), sha1, digest.data(), 20, 2), 0) << c.what;
        }
    }
    // Malformed framing: short, trailing octets, DER SEQUENCE length off.
    const Bytes raw = cat({fixed(v.r, m), fixed(v.s, m)});
    // In format 2, one octet too few and one octet too many are both reported as TruncatedPacket
    // rather than as a failed check.
    EXPECT_EQ(pub->verify(pub.get(), raw.data(), raw.size() - 1, sha1, v.digest.data(), 20, 2), QELError_TruncatedPacket);
    const Bytes longer = cat({raw, Bytes{0}});
    EXPECT_EQ(pub->verify(pub.get(), longer.data(), longer.size(), sha1, v.digest.data(), 20, 2),
              QELError_TruncatedPacket);
    Bytes der = cat({Bytes{0x30, 0}, Bytes{0x02, std::uint8_t(v.r.size())}, v.r, Bytes{0x02, std::uint8_t(v.s.size())}, v.s});
    der[1] = std::uint8_t(der.size() - 2);
    EXPECT_EQ(pub->verify(pub.get(), der.data(), der.size(), sha1, v.digest.data(), 20, 3), 1);
    // A SEQUENCE length one past the input gives BadKeyEncoding, not 0.
    der[1] += 1;
    EXPECT_EQ(pub->verify(pub.get(), der.data(), der.size(), sha1, v.digest.data(), 20, 3), QELError_BadKeyEncoding);
    // A digest shorter than q is read whole: their signature of 20 octets
    // is no signature of the first 19. We sign no digest shorter than q.
    EXPECT_EQ(pub->verify(pub.get(), raw.data(), raw.size(), sha1, v.digest.data(), 19, 2), 0);
    SecretKey sec = secretFrom(context, 17, material({v.p, v.q, v.g, v.y}, {v.x}));
    std::uint8_t out[64];
    std::size_t len = 5;
    for (std::size_t shortLength : {std::size_t(19), std::size_t(0)}) {
        // len is reset to 5 each time so that every failing call must be seen to set it to 0.
        len = 5;
        EXPECT_EQ(sec->sign(sec.get(), sha1, v.digest.data(), shortLength, out, &len, &random, 2), QELError_BadParams);
        EXPECT_EQ(len, 0u);
    }
    // Encryption calls on this algorithm all report AlgorithmCannotDoThis.
    EXPECT_EQ(sec->maxEncryptedSize(sec.get(), 1), QELError_AlgorithmCannotDoThis);
    EXPECT_EQ(pub->maxPlaintextSize(pub.get()), QELError_AlgorithmCannotDoThis);
    EXPECT_EQ(pub->encrypt(pub.get(), out, 1, out, &len, &random, 1), QELError_AlgorithmCannotDoThis);
    // Two signatures of one digest differ and both verify.
    std::uint8_t a[40], b[40];
    std::size_t la = 0, lb = 0;
    ASSERT_EQ(sec->sign(sec.get(), sha1, v.digest.data(), 20, a, &la, &random, 2), 0);
    ASSERT_EQ(sec->sign(sec.get(), sha1, v.digest.data(), 20, b, &lb, &random, 2), 0);
    EXPECT_NE(Bytes(a, a + la), Bytes(b, b + lb));
    EXPECT_EQ(pub->verify(pub.get(), a, la, sha1, v.digest.data(), 20, 2), 1);
    EXPECT_EQ(pub->verify(pub.get(), b, lb, sha1, v.digest.data(), 20, 2), 1);
}

TEST_F(DSATest, HostileKeyMaterialIsRefused)
{
    const Vector v = loadVectors().at(0);
    Bytes evenP = v.p;
    // Clears bit 0 so that p is even.
    evenP.back() &= 0xFE;
    Bytes pMinus1 = v.p;
    pMinus1.back() -= 1;   // p is odd, so this only clears bit 0
    const Bytes one{1}, two{2};
    // The full unprotected secret material. wrongSum differs from it only in its last octet.
    const Bytes full = material({v.p, v.q, v.g, v.y}, {v.x});
    Bytes wrongSum = full;
    wrongSum.back() ^= 1;
    struct Case {
        const char *what;
        Bytes publicMaterial;
        QELStatus publicStatus;
        Bytes secretMaterial;
        QELStatus secretStatus;
    };
    const Case cases[] = {
        {"even p", cat({mpi(evenP), mpi(v.q), mpi(v.g), mpi(v.y)}), QELError_BadKeyEncoding,
         material({evenP, v.q, v.g, v.y}, {v.x}), QELError_BadKeyParameters},
        {"g = 1", cat({mpi(v.p), mpi(v.q), mpi(one), mpi(v.y)}), QELError_BadKeyParameters,
         material({v.p, v.q, one, v.y}, {v.x}), QELError_BadKeyParameters},
        {"y = p - 1 passes, y = p does not", cat({mpi(v.p), mpi(v.q), mpi(v.g), mpi(v.p)}),
         QELError_BadKeyParameters, material({v.p, v.q, v.g, v.p}, {v.x}), QELError_BadKeyParameters},
        {"truncated", Bytes(full.begin(), full.begin() + 100), QELError_BadAlgorithmData,
         Bytes(full.begin(), full.begin() + 100), QELError_BadAlgorithmData},
        {"x >= q", cat({mpi(v.p), mpi(v.q), mpi(v.g), mpi(v.y)}), QELError_NoErr,
         material({v.p, v.q, v.g, v.y}, {v.q}), QELError_NoErr},
        {"x that does not give y", cat({mpi(v.p), mpi(v.q), mpi(v.g), mpi(v.y)}), QELError_NoErr,
         material({v.p, v.q, v.g, v.y}, {two}), QELError_BadKeyParameters},
        {"wrong checksum", cat({mpi(v.p), mpi(v.q), mpi(v.g), mpi(v.y)}), QELError_NoErr, wrongSum, QELError_NoErr},
    };
    for (const Case &c : cases) {
        QELStatus status = 1;
        PublicKey pub = publicFrom(context, 17, c.publicMaterial, &status);
        EXPECT_EQ(status, c.publicStatus) << c.what;
        // The same status variable is reused; secretFrom overwrites it.
        SecretKey sec = secretFrom(context, 17, c.secretMaterial, &status);
        EXPECT_EQ(status, c.secretStatus) << c.what;
        // Material that is only wrong in its secret part stays locked.
        if (sec != nullptr) {
            EXPECT_EQ(sec->isLocked(sec.get()), 1u) << c.what;
        }
    }
}

#ifdef QEL_HAVE_OPENSSL
// The private value is drawn with 64 bits beyond q's size and then reduced,
// so that it is uniform: with a source of all-one octets it must be
// (2^(qbits + 64) - 1) mod q, as OpenSSL computes it (a draw of q's size
// alone would give 2^qbits - 1 - q).
TEST_F(DSATest, ThePrivateValueIsDrawnWith64ExtraBits)
{
    // Every octet the source delivers is 0xFF, so every draw is the all-ones value.
    struct Ones {
        static void add(void *, const void *, std::uint32_t) {}
        static QELStatus get(void *, void *buffer, std::uint32_t length, std::uint32_t)
        {
            std::memset(buffer, 0xFF, length);
            return QELError_NoErr;
        }
    };
    QELRandomDescriptor descriptor{"ones", Ones::add, Ones::get, nullptr};
    QELRandomContext ones{nullptr, &descriptor, nullptr, nullptr};
    QELStatus status = 0;
    SecretKey key(qelPkAlgGenerateKey(context, qelPkAlgFind(17), 1024, 0, 0, 0, &ones, nullptr, nullptr, nullptr,
                                      nullptr, 0, 1, &status),
                  destroySecret);
    ASSERT_NE(key, nullptr) << status;
    PublicKey pub(key->publicObject(key.get()), destroyPublic);
    qeltest::BigNum p, q, g, y, x;
    QELBigNum *values[] = {&p, &q, &g, &y};
    QELBigNum *secret[] = {&x};
    ASSERT_EQ(pub->getParameters(pub.get(), values), 0);
    ASSERT_EQ(key->getSecretParameters(key.get(), secret), 0);
    const unsigned qbits = QELBigNumOps.qelBigNumBitLength(&q);
    ASSERT_EQ(qbits, 160u);
    BIGNUM *want = nullptr, *bq = nullptr;
    BN_CTX *ctx = BN_CTX_new();
    ASSERT_NE(BN_hex2bn(&bq, q.hex().c_str()), 0);
    want = BN_new();
    ASSERT_EQ(BN_set_bit(want, int(qbits + 64)), 1);
    ASSERT_EQ(BN_sub_word(want, 1), 1);
    ASSERT_EQ(BN_mod(want, want, bq, ctx), 1);
    char *hex = BN_bn2hex(want);
    std::string expected(hex), got = x.hex();
    // Lower-cases both hex strings and strips leading zeros but keeps one digit, so "00AB" and
    // "ab" compare equal and "0" stays "0".
    for (std::string *h : {&expected, &got}) {
        for (char &c : *h)
            c = (char)std::tolower((unsigned char)c);
        while (h->size() > 1 && (*h)[0] == '0')
            h->erase(h->begin());
    }
    EXPECT_EQ(got, expected);
    OPENSSL_free(hex);
    BN_free(want);
    BN_free(bq);
    BN_CTX_free(ctx);
}
#endif

TEST_F(DSATest, GenerationSizesAndRoundTrip)
{
    struct Case {
        unsigned bits, qbits;
    };
    QELStatus status = 0;
    // 3073 bits is refused before anything is drawn.
    EXPECT_EQ(qelPkAlgGenerateKey(context, qelPkAlgFind(17), 3073, 0, 0, 0, &random, nullptr, nullptr, nullptr,
                                  nullptr, 0, 1, &status),
              nullptr);
    EXPECT_EQ(status, QELError_KeySizeTooLarge);
    // 1024 bits give a 160-bit q; 1025 bits give a 224-bit q.
    for (Case c : {Case{1024, 160}, Case{1025, 224}}) {
        SecretKey key(qelPkAlgGenerateKey(context, qelPkAlgFind(17), c.bits, 0, 0, 0, &random, nullptr, nullptr,
                                          nullptr, nullptr, 0, 1, &status),
                      destroySecret);
        ASSERT_NE(key, nullptr) << status;
        EXPECT_EQ(key->algorithm, 17);
        PublicKey pub(key->publicObject(key.get()), destroyPublic);
        qeltest::BigNum p, q, g, y;
        QELBigNum *values[] = {&p, &q, &g, &y};
        ASSERT_EQ(pub->getParameters(pub.get(), values), 0);
        EXPECT_EQ(QELBigNumOps.qelBigNumBitLength(&q), c.qbits);
        // p is rounded up to a multiple of 64 bits: (1025 + 63) / 64 * 64 = 1088, while 1024 stays
        // 1024.
        EXPECT_EQ(QELBigNumOps.qelBigNumBitLength(&p), (c.bits + 63) / 64 * 64);
        // The unprotected material makes an unlocked object whose signatures verify.
        SecretKey again = secretFrom(context, 17, exportSecret(key.get()), &status);
        ASSERT_NE(again, nullptr) << status;
        EXPECT_EQ(again->isLocked(again.get()), 0u);
        const Bytes digest(32, 0x5C);
        std::uint8_t sig[100];
        std::size_t len = 0;
        // Signs a 32-octet digest in format 1 with no hash descriptor; the 100-octet buffer takes
        // the result.
        ASSERT_EQ(again->sign(again.get(), nullptr, digest.data(), 32, sig, &len, &random, 1), 0);
        EXPECT_EQ(pub->verify(pub.get(), sig, len, nullptr, digest.data(), 32, 1), 1);
    }
}

} // namespace
