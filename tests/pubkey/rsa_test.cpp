// RSA key objects against OpenSSL in both directions: PKCS #1 v1.5
// signatures with and without a DigestInfo, type 2 and OAEP encryption in
// the raw, DER and RFC 4880 layouts; strict signature checks; key
// generation; refusals of hostile input.
#include "pktest_util.h"

#include "qelAlgorithms.h"
#include "qelPkEncodeInternal.h"
#include "qelTestEnv.h"
#include "qelTestHooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#ifdef QEL_HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#endif

namespace {

using namespace pktest;
using qeltest::fromHex;

#ifdef QEL_HAVE_OPENSSL

// Owns the OpenSSL key (freed in the destructor) together with its values as big-endian octet
// strings; n, e, d, p, q and u are what secretMaterial and publicMaterial feed to the library, and
// pkey is what the OpenSSL side signs, verifies and decrypts with.
struct OsslKey {
    EVP_PKEY *pkey = nullptr;
    Bytes n, e, d, p, q, u;
    ~OsslKey() { EVP_PKEY_free(pkey); }
};

// Reads one named big-number parameter of the key, records a test failure naming the parameter if
// the read fails, and converts it to octets before freeing the OpenSSL copy.
Bytes param(EVP_PKEY *k, const char *name)
{
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1) << name;
    Bytes out = bnBytes(bn);
    BN_free(bn);
    return out;
}

// An OpenSSL key of the given size and exponent, and its values with
// p < q and u = p^-1 mod q as RFC 4880 stores them.
std::unique_ptr<OsslKey> generate(unsigned bits, unsigned e)
{
    // The context, exponent and bit size feed OpenSSL's generator; each step's return is checked
    // so a refusal shows up as a failed expectation, not a crash later.
    auto key = std::make_unique<OsslKey>();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *exp = BN_new();
    BN_set_word(exp, e);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(bits)), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exp), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key->pkey), 1);
    BN_free(exp);
    EVP_PKEY_CTX_free(ctx);
    key->n = param(key->pkey, OSSL_PKEY_PARAM_RSA_N);
    key->e = param(key->pkey, OSSL_PKEY_PARAM_RSA_E);
    key->d = param(key->pkey, OSSL_PKEY_PARAM_RSA_D);
    Bytes p = param(key->pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    Bytes q = param(key->pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    BIGNUM *bp = bnFrom(p), *bq = bnFrom(q);
    // OpenSSL does not promise which factor comes first, so they are put in ascending order; u
    // below is computed for that order, and the import later relies on p < q with that u.
    if (BN_cmp(bp, bq) > 0) {
        std::swap(p, q);
        std::swap(bp, bq);
    }
    BN_CTX *bctx = BN_CTX_new();
    // The inverse exists because p and q are distinct primes; it is p^-1 mod q, not the q^-1 mod p
    // that OpenSSL keeps as its own coefficient.
    BIGNUM *u = BN_mod_inverse(nullptr, bp, bq, bctx);
    key->p = p;
    key->q = q;
    key->u = bnBytes(u);
    BN_free(u);
    BN_free(bp);
    BN_free(bq);
    BN_CTX_free(bctx);
    return key;
}

// Pairs a library hash id with the name OpenSSL's EVP_get_digestbyname knows, so one digest can be
// handed to both sides.
struct HashCase {
    int id;
    const char *name;
};
// Seven hashes; every signature test loop runs over all of them.
const HashCase kHashes[] = {{QELHashAlgorithm_MD5, "MD5"},       {QELHashAlgorithm_SHA1, "SHA1"},
                            {QELHashAlgorithm_RIPEMD160, "RIPEMD160"}, {QELHashAlgorithm_SHA224, "SHA224"},
                            {QELHashAlgorithm_SHA256, "SHA256"}, {QELHashAlgorithm_SHA384, "SHA384"},
                            {QELHashAlgorithm_SHA512, "SHA512"}};

// Runs the library's own hash through its descriptor: a state buffer of stateSize octets, then
// init, update and final.
Bytes digestOf(int id, const std::string &text)
{
    const QELHashDescriptor *d = qelHashDescriptorFind(id);
    Bytes state(d->stateSize);
    d->init(state.data());
    d->update(state.data(), text.data(), text.size());
    // final returns a pointer into the state buffer, so the digestSize octets are copied out
    // before the buffer goes away.
    const std::uint8_t *out = d->final(state.data());
    return Bytes(out, out + d->digestSize);
}

// The signature or ciphertext as the k-octet big-endian value OpenSSL takes.
Bytes asRaw(const Bytes &v, std::int32_t format, std::size_t k)
{
    Bytes value = v;
    // The RFC 4880 layout is a two-octet bit count before the value; dropping it leaves the bare
    // value.
    if (format == QELPkFormat_RFC4880)
        value.erase(value.begin(), value.begin() + 2);
    // A DER INTEGER: tag 02, then a length that is one octet below 0x80 or 0x8N followed by N
    // length octets.
    if (format == QELPkFormat_DER) {
        // 02 len [00] value: the content octets.
        std::size_t hdr = 2;
        // For example 129 content octets are written 02 81 81, so hdr becomes 2 + 1 = 3.
        if (value[1] & 0x80)
            hdr += value[1] & 0x7F;
        value.erase(value.begin(), value.begin() + hdr);
    }
    // A DER value with its top bit set carries a leading 00 (129 octets for a 1024-bit number);
    // stripping zeros down to k octets brings it back to 128.
    while (value.size() > k && value[0] == 0)
        value.erase(value.begin());
    // MPIs and minimal encodings drop leading zero octets, so the value is left-padded to exactly
    // k; a 127-octet value gains one 00.
    Bytes out(k - value.size(), 0);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Two 1024-bit OpenSSL keys are made once for the whole suite because generation is slow; key has
// e = 65537, keyE3 has e = 3 and is used where raw blocks are signed by hand.
class RSATest : public qeltest::SDKSuite {
protected:
    static void SetUpTestSuite()
    {
        SDKSuite::SetUpTestSuite();
        // The unique_ptr is released into the static raw pointer, so TearDownTestSuite is the only
        // place these keys are freed.
        key = generate(1024, 65537).release();
        keyE3 = generate(1024, 3).release();
    }
    static void TearDownTestSuite()
    {
        delete key;
        delete keyE3;
        SDKSuite::TearDownTestSuite();
    }
    // Builds the secret-key material from the public values n, e and the secret values d, p, q, u,
    // in the order RFC 4880 stores them.
    static Bytes secretMaterial(const OsslKey &k)
    {
        return material({k.n, k.e}, {k.d, k.p, k.q, k.u});
    }
    // The public material is just the two MPIs n and e back to back;
    // ImportsPeerKeysAndReportsSizes expects export to give exactly this.
    static Bytes publicMaterial(const OsslKey &k) { return cat({mpi(k.n), mpi(k.e)}); }

    static OsslKey *key;
    static OsslKey *keyE3;
    // A per-test random source; tests set its budget to make it run dry.
    TestRandom random;
};
OsslKey *RSATest::key = nullptr;
OsslKey *RSATest::keyE3 = nullptr;

TEST_F(RSATest, ImportsPeerKeysAndReportsSizes)
{
    // Starting at -1 makes sure the constructor really writes a status.
    QELStatus status = -1;
    SecretKey sec = secretFrom(context, 1, secretMaterial(*key), &status);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(status, QELError_NoErr);
    EXPECT_EQ(sec->isLocked(sec.get()), 0u);
    // publicObject yields a new public object, handed to destroyPublic when the pointer goes.
    PublicKey pub(sec->publicObject(sec.get()), destroyPublic);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(exportPublic(pub.get()), publicMaterial(*key));
    EXPECT_EQ(exportSecret(sec.get()), secretMaterial(*key));
    // Format 1 and its blinded twin 101 give 130: a two-octet bit count plus 128 value octets.
    for (std::int32_t f : {1, 101}) {
        EXPECT_EQ(pub->maxEncryptedSize(pub.get(), f), 130);
    }
    // DER: tag, 0x81 and one length octet, then 129 content octets including the 00 that keeps the
    // value positive.
    EXPECT_EQ(pub->maxEncryptedSize(pub.get(), QELPkFormat_DER), 1 + 2 + 129);
    // An unknown format reports 0 rather than an error.
    EXPECT_EQ(pub->maxEncryptedSize(pub.get(), 6), 0);
    EXPECT_EQ(pub->maxPlaintextSize(pub.get()), 125);
    // A raw signature is exactly k = 128 octets.
    EXPECT_EQ(sec->maxSignatureSize(sec.get(), QELPkFormat_Raw), 128);

    qeltest::BigNum d, p, q, u;
    // getSecretParameters fills the array in the order d, p, q, u.
    QELBigNum *values[] = {&d, &p, &q, &u};
    ASSERT_EQ(sec->getSecretParameters(sec.get(), values), QELError_NoErr);
    EXPECT_EQ(d.hex(), qeltest::toHex(key->d));
    // u matches only because generate ordered the factors p < q before computing it.
    EXPECT_EQ(u.hex(), qeltest::toHex(key->u));
    // Locked: no secret values, and no signature.
    ASSERT_EQ(sec->lock(sec.get()), QELError_NoErr);
    EXPECT_EQ(sec->getSecretParameters(sec.get(), values), QELError_KeyLocked);
    std::uint8_t sig[128];
    // A non-zero length shows whether the refused call resets it.
    std::size_t len = 99;
    const Bytes digest = digestOf(QELHashAlgorithm_SHA1, "x");
    EXPECT_EQ(sec->sign(sec.get(), qelHashDescriptorFind(2), digest.data(), digest.size(), sig, &len, &random, 2),
              QELError_KeyLocked);
    EXPECT_EQ(len, 0u);
}

TEST_F(RSATest, OurSignaturesVerifyWithOpenSSLAndTheirsHere)
{
    SecretKey sec = secretFrom(context, 1, secretMaterial(*key));
    PublicKey pub = publicFrom(context, 1, publicMaterial(*key));
    ASSERT_NE(sec, nullptr);
    ASSERT_NE(pub, nullptr);
    for (const HashCase &h : kHashes) {
        const QELHashDescriptor *desc = qelHashDescriptorFind(h.id);
        const Bytes digest = digestOf(h.id, std::string("message for ") + h.name);
        const EVP_MD *md = EVP_get_digestbyname(h.name);
        for (std::int32_t format : {1, 2, 3, 4, 101, 102, 103, 104}) {
            SCOPED_TRACE(std::string(h.name) + " format " + std::to_string(format));
            // The hundreds digit marks the blinded variant of a layout, so 103 has base 3.
            const std::int32_t base = format % 100;
            std::uint8_t sig[200];
            std::size_t len = 0;
            ASSERT_EQ(sec->sign(sec.get(), desc, digest.data(), digest.size(), sig, &len, &random, format),
                      QELError_NoErr);
            const Bytes ours(sig, sig + len);
            // OpenSSL checks the same block.
            const Bytes raw = asRaw(ours, base == 3 ? QELPkFormat_Raw : base, 128);
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
            ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
            // Base 4 signs the bare digest without a DigestInfo, so OpenSSL is given no signature
            // digest and compares the block content as it stands.
            if (base != 4) {
                ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, md), 1);
            }
            EXPECT_EQ(EVP_PKEY_verify(ctx, raw.data(), raw.size(), digest.data(), digest.size()), 1);
            EVP_PKEY_CTX_free(ctx);
            // Ours verifies ours; the verify slot reads the base format.
            if (format < 100) {
                EXPECT_EQ(pub->verify(pub.get(), sig, len, desc, digest.data(), digest.size(), format), 1);
            }
        }
        // OpenSSL's signature verifies here; another digest does not.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
        ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, md), 1);
        Bytes theirs(128);
        std::size_t tl = theirs.size();
        // OpenSSL's PKCS #1 v1.5 signature is a bare 128-octet block, which format 2 reads as
        // shown here.
        ASSERT_EQ(EVP_PKEY_sign(ctx, theirs.data(), &tl, digest.data(), digest.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        EXPECT_EQ(pub->verify(pub.get(), theirs.data(), tl, desc, digest.data(), digest.size(), 2), 1) << h.name;
        // The same signature as an MPI is read by format 1.
        const Bytes mpiSig = mpi(theirs);
        EXPECT_EQ(pub->verify(pub.get(), mpiSig.data(), mpiSig.size(), desc, digest.data(), digest.size(), 1), 1);
        Bytes other = digest;
        // Flipping one bit of the digest must give a plain 0 from verify, not an error status.
        other[0] ^= 1;
        EXPECT_EQ(pub->verify(pub.get(), theirs.data(), tl, desc, other.data(), other.size(), 2), 0) << h.name;
    }
    // A signature MPI cut short cannot be read.
    const Bytes digest = digestOf(2, "m");
    std::uint8_t sig[200];
    std::size_t len = 0;
    // Hash descriptor 2 with a 20-octet digest; dropping the last octet leaves an MPI whose bit
    // count promises more than is there.
    ASSERT_EQ(sec->sign(sec.get(), qelHashDescriptorFind(2), digest.data(), 20, sig, &len, &random, 1), 0);
    EXPECT_EQ(pub->verify(pub.get(), sig, len - 1, qelHashDescriptorFind(2), digest.data(), 20, 1),
              QELError_TruncatedPacket);
}

// Encrypts with OpenSSL: PKCS #1 v1.5 or OAEP.
Bytes opensslEncrypt(EVP_PKEY *k, const Bytes &m, bool oaep, const char *labelHash = "SHA256",
                     const char *maskHash = "SHA1", const std::string &label = "")
{
    // Label hash and MGF1 mask hash are set separately so tests can pair the library's OAEP header
    // with any combination.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    if (oaep) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_get_digestbyname(labelHash)), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(maskHash)), 1);
        if (!label.empty()) {
            // The set0 call takes ownership of the label, so a copy made with OPENSSL_memdup is
            // handed over and freed with the context.
            void *l = OPENSSL_memdup(label.data(), label.size());
            EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, l, int(label.size())), 1);
        }
    } else {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    }
    // 512 octets hold a ciphertext for any modulus up to 4096 bits; the length is then cut to what
    // OpenSSL wrote.
    Bytes out(512);
    std::size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &len, m.data(), m.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
}

// Mirror of opensslEncrypt: the same padding, hash and label choices must be given for OAEP to
// decode.
Bytes opensslDecrypt(EVP_PKEY *k, const Bytes &c, bool oaep, const char *labelHash = "SHA256",
                     const char *maskHash = "SHA1", const std::string &label = "")
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    if (oaep) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_get_digestbyname(labelHash)), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(maskHash)), 1);
        if (!label.empty()) {
            void *l = OPENSSL_memdup(label.data(), label.size());
            EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, l, int(label.size())), 1);
        }
    } else {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    }
    // The buffer is trimmed to the recovered message length reported by OpenSSL.
    Bytes out(512);
    std::size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &len, c.data(), c.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
}

// The OAEP parameter header: label hash, mask hash, label length, label.
Bytes oaepInput(int labelHash, int maskHash, const std::string &label, const Bytes &message)
{
    // Layout: octet 0 label hash id, octet 1 mask hash id, four octets of label length big-endian,
    // the label, then the message. With "a label" the length octets are 00 00 00 07 and the
    // message starts at offset 13.
    const std::uint32_t L = std::uint32_t(label.size());
    Bytes in(6 + L + message.size());
    in[0] = std::uint8_t(labelHash);
    in[1] = std::uint8_t(maskHash);
    // Shifts 24, 16, 8, 0 put the most significant octet first.
    for (int i = 0; i < 4; ++i)
        in[2 + i] = std::uint8_t(L >> (24 - 8 * i));
    std::copy(label.begin(), label.end(), in.begin() + 6);
    std::copy(message.begin(), message.end(), in.begin() + 6 + L);
    return in;
}

// A fault in one half of the CRT (planted by the test hook) is caught by
// the check against the public key: an error, and nothing of the faulty
// result in the output, for signing and decryption, blinded or not.
TEST_F(RSATest, AFaultInOneCRTHalfIsCaughtAndLeavesNothing)
{
    SecretKey sec = secretFrom(context, 1, secretMaterial(*key));
    PublicKey pub = publicFrom(context, 1, publicMaterial(*key));
    ASSERT_NE(sec, nullptr);
    ASSERT_NE(pub, nullptr);
    const QELHashDescriptor *desc = qelHashDescriptorFind(QELHashAlgorithm_SHA256);
    const Bytes digest = digestOf(QELHashAlgorithm_SHA256, "faulty");
    // An algorithm octet followed by a 16-octet key, the shape format 1 expects.
    const Bytes sessionKey = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t ct[200];
    std::size_t ctLength = 0;
    // The ciphertext is made before the hook is turned on, so only the private side sees the
    // planted error.
    ASSERT_EQ(pub->encrypt(pub.get(), sessionKey.data(), sessionKey.size(), ct, &ctLength, &random.context, 1), 0);
    // The destructor turns the hook off however the test ends, including an ASSERT returning
    // early, so later tests see normal arithmetic.
    struct Reset {
        ~Reset() { qelRSAFaultCRTForTesting(false); }
    } reset;
    for (std::int32_t format : {1, 101}) {
        SCOPED_TRACE(format);
        qelRSAFaultCRTForTesting(true);
        std::uint8_t out[200];
        // 0xAA marks octets the call never touched; anything else would be leaked result.
        std::memset(out, 0xAA, sizeof out);
        std::size_t len = 123;
        EXPECT_EQ(sec->sign(sec.get(), desc, digest.data(), digest.size(), out, &len, &random.context, format),
                  QELError_BadKeyParameters);
        EXPECT_EQ(len, 0u);
        // Only the wiped block and the untouched rest: no octet of a result.
        EXPECT_TRUE(std::all_of(out, out + sizeof out, [](std::uint8_t b) { return b == 0 || b == 0xAA; }));
        std::memset(out, 0xAA, sizeof out);
        len = 123;
        EXPECT_EQ(sec->decrypt(sec.get(), ct, ctLength, out, &len, nullptr, 0, format), QELError_BadKeyParameters);
        EXPECT_EQ(len, 0u);
        // Decryption must leave the buffer wholly untouched.
        EXPECT_TRUE(std::all_of(out, out + sizeof out, [](std::uint8_t b) { return b == 0xAA; }));

        // With the hook off the same key signs and decrypts correctly, so the errors above came
        // from the planted error alone.
        qelRSAFaultCRTForTesting(false);
        ASSERT_EQ(sec->sign(sec.get(), desc, digest.data(), digest.size(), out, &len, &random.context, format), 0);
        // format % 100 gives the base layout that verify reads.
        EXPECT_EQ(pub->verify(pub.get(), out, len, desc, digest.data(), digest.size(), format % 100), 1);
        ASSERT_EQ(sec->decrypt(sec.get(), ct, ctLength, out, &len, nullptr, 0, format), 0);
        EXPECT_EQ(Bytes(out, out + len), sessionKey);
    }
}

// A random source that cannot deliver stops encryption and key generation
// with its status, and nothing is written.
TEST_F(RSATest, ASourceThatCannotDeliverStopsTheOperation)
{
    PublicKey pub = publicFrom(context, 1, publicMaterial(*key));
    ASSERT_NE(pub, nullptr);
    const Bytes sessionKey = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (std::int32_t format : {1, 101}) {
        SCOPED_TRACE(format);
        // A budget of 0 means the source yields nothing on the first request.
        random.budget = 0;
        std::uint8_t out[600];
        std::memset(out, 0xAA, sizeof out);
        std::size_t len = 123;
        EXPECT_EQ(pub->encrypt(pub.get(), sessionKey.data(), sessionKey.size(), out, &len, &random.context, format),
                  QELError_OutOfEntropy);
        EXPECT_EQ(len, 0u);
        // Only the wiped scratch and the untouched rest: no octet of a result.
        EXPECT_TRUE(std::all_of(out, out + sizeof out, [](std::uint8_t b) { return b == 0 || b == 0xAA; }));
    }
    // Dry at once, and dry after the first prime's candidate.
    for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{100}}) {
        SCOPED_TRACE(budget);
        random.budget = budget;
        // Starting at 0 (no error) makes sure the failure really writes OutOfEntropy.
        QELStatus status = 0;
        EXPECT_EQ(qelPkAlgGenerateKey(context, qelPkAlgFind(1), 1024, 0, 0, 0, &random.context, nullptr, nullptr,
                                      nullptr, nullptr, 0, 1, &status),
                  nullptr);
        EXPECT_EQ(status, QELError_OutOfEntropy);
    }
}

// A decrypted message too short to be a session key with its checksum is
// refused, and what had been copied of it is wiped.
TEST_F(RSATest, ARefusedDecryptionLeavesNothingBehind)
{
    SecretKey sec = secretFrom(context, 1, secretMaterial(*key));
    PublicKey pub = publicFrom(context, 1, publicMaterial(*key));
    ASSERT_NE(sec, nullptr);
    ASSERT_NE(pub, nullptr);
    const Bytes tiny = {0x42, 0x43};
    std::uint8_t ct[200];
    std::size_t ctLength = 0;
    // Two octets encrypt fine in format 2; the refusal comes only on the private side.
    ASSERT_EQ(pub->encrypt(pub.get(), tiny.data(), tiny.size(), ct, &ctLength, &random.context, 2), 0);
    std::uint8_t out[200];
    std::memset(out, 0xAA, sizeof out);
    std::size_t len = 7;
    // Decryption in format 2 here refuses a two-octet message with CorruptData.
    EXPECT_EQ(sec->decrypt(sec.get(), ct, ctLength, out, &len, nullptr, 0, 2), QELError_CorruptData);
    EXPECT_EQ(len, 0u);
    // The two octets that were copied out are wiped to 0, and the length is 0.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
}

TEST_F(RSATest, EncryptionBothWaysInEveryLayout)
{
    SecretKey sec = secretFrom(context, 1, secretMaterial(*key));
    PublicKey pub = publicFrom(context, 1, publicMaterial(*key));
    ASSERT_NE(sec, nullptr);
    // Algorithm octet 03 and a 16-octet key.
    const Bytes sessionKey = fromHex("03" "00112233445566778899aabbccddeeff");
    const std::string label = "a label";
    for (std::int32_t format : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE("format " + std::to_string(format));
        // Format 5 takes the OAEP header before the message; the others take the bare key.
        const Bytes in = format == 5 ? oaepInput(QELHashAlgorithm_SHA256, QELHashAlgorithm_SHA1, label, sessionKey)
                                     : sessionKey;
        std::uint8_t c[200];
        std::size_t clen = 0;
        ASSERT_EQ(pub->encrypt(pub.get(), in.data(), in.size(), c, &clen, &random, format), QELError_NoErr);
        // Every layout stays within the size the object reports.
        ASSERT_LE(clen, (std::size_t)pub->maxEncryptedSize(pub.get(), format));
        // Only formats 2, 4 and 5 are held to exactly k = 128 octets; the others may come out in
        // other lengths.
        if (format == 2 || format == 4 || format == 5) {
            EXPECT_EQ(clen, 128u);
        }
        // OpenSSL decrypts ours.
        const Bytes raw = asRaw(Bytes(c, c + clen), format, 128);
        // Format 5 is OAEP with SHA-256 for the label, SHA-1 for the mask and the label, matching
        // the header oaepInput built.
        const Bytes plain = opensslDecrypt(key->pkey, raw, format == 5, "SHA256", "SHA1", label);
        // Format 1 adds a two-octet checksum after the key, so OpenSSL sees 17 + 2 = 19 octets.
        if (format == 1) {
            // The algorithm octet, the key and its checksum.
            ASSERT_EQ(plain.size(), sessionKey.size() + 2);
            EXPECT_EQ(Bytes(plain.begin(), plain.end() - 2), sessionKey);
        } else {
            EXPECT_EQ(plain, sessionKey);
        }
        // And we decrypt ours, blinded or not by name.
        for (std::int32_t f : {format, format + 100}) {
            // Zero-initialized so the check below can see whether anything was written past the
            // result.
            std::uint8_t out[130] = {};
            std::size_t olen = 0;
            Bytes input(c, c + clen);
            // The decrypt side reads the OAEP parameters from the same header, so its 6 + 7 octets
            // go before the ciphertext.
            if (format == 5)
                input = cat({Bytes(in.begin(), in.begin() + 6 + label.size()), input});
            ASSERT_EQ(sec->decrypt(sec.get(), input.data(), input.size(), out, &olen, nullptr, 0, f), QELError_NoErr);
            EXPECT_EQ(Bytes(out, out + olen), sessionKey);
            if (format == 1) {
                // The checksum must not be left behind in the buffer after the key.
                EXPECT_EQ(out[olen] | out[olen + 1], 0);
            }
        }
    }
    // OpenSSL's ciphertexts decrypt here.
    const Bytes m = fromHex("deadbeef0102030405");
    const Bytes pk1 = opensslEncrypt(key->pkey, m, false);
    std::uint8_t out[130];
    std::size_t olen = 0;
    // OpenSSL's PKCS #1 v1.5 ciphertext of 9 octets decrypts in format 2.
    ASSERT_EQ(sec->decrypt(sec.get(), pk1.data(), pk1.size(), out, &olen, nullptr, 0, 2), QELError_NoErr);
    EXPECT_EQ(Bytes(out, out + olen), m);
    const Bytes oaep = opensslEncrypt(key->pkey, m, true, "SHA256", "SHA256", label);
    // Header ids 8 and 8 match the SHA-256/SHA-256 choice for OpenSSL (id 8 is compared with
    // SHA-256 elsewhere in this file), with an empty message part; 105 is blinded format 5.
    const Bytes in5 = cat({oaepInput(8, 8, label, {}), oaep});
    ASSERT_EQ(sec->decrypt(sec.get(), in5.data(), in5.size(), out, &olen, nullptr, 0, 105), QELError_NoErr);
    EXPECT_EQ(Bytes(out, out + olen), m);
}

// Public objects of moduli met before take their Montgomery set-up from
// the earlier ones: more keys of one size than are kept, each made twice
// in turn, must verify their own signatures only and encrypt to what
// OpenSSL decrypts.
TEST_F(RSATest, PublicObjectsOfKeysMetBeforeWorkAsNewOnes)
{
    std::vector<std::unique_ptr<OsslKey>> keys;
    // Ten 2048-bit keys of one size; the second round meets each modulus again after nine others.
    for (int i = 0; i < 10; ++i)
        keys.push_back(generate(2048, 65537));
    const QELHashDescriptor *sha256 = qelHashDescriptorFind(QELHashAlgorithm_SHA256);
    const Bytes digest = digestOf(QELHashAlgorithm_SHA256, "met before");
    const Bytes m = fromHex("00112233445566778899aabbccddeeff");
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + " key " + std::to_string(i));
            PublicKey pub = publicFrom(context, 1, publicMaterial(*keys[i]));
            ASSERT_NE(pub, nullptr);
            // The key itself and its neighbour: the object must accept only its own key's
            // signature.
            for (std::size_t j : {i, (i + 1) % keys.size()}) {
                EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(keys[j]->pkey, nullptr);
                ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
                ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
                ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
                Bytes sig(256);
                std::size_t sl = sig.size();
                ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sl, digest.data(), digest.size()), 1);
                EVP_PKEY_CTX_free(ctx);
                EXPECT_EQ(pub->verify(pub.get(), sig.data(), sl, sha256, digest.data(), digest.size(), 2),
                          i == j ? 1 : 0);
            }
            std::uint8_t c[300];
            std::size_t clen = 0;
            ASSERT_EQ(pub->encrypt(pub.get(), m.data(), m.size(), c, &clen, &random, 2), QELError_NoErr);
            // Format 2 output is the 256-octet block OpenSSL decrypts.
            EXPECT_EQ(opensslDecrypt(keys[i]->pkey, asRaw(Bytes(c, c + clen), 2, 256), false), m);
        }
    }
}

TEST_F(RSATest, RefusesWhatIsTooLargeOrMalformed)
{
    SecretKey sec = secretFrom(context, 1, secretMaterial(*key));
    PublicKey pub = publicFrom(context, 1, publicMaterial(*key));
    std::uint8_t c[200];
    std::size_t clen = 7;
    // The largest messages that keep eight padding octets, and one more.
    const Bytes fits(128 - 11, 0x41), tooLong(128 - 10, 0x41);
    // 117 = 128 - 3 - 8 octets: 00 02, eight padding octets, 00, message.
    EXPECT_EQ(pub->encrypt(pub.get(), fits.data(), fits.size(), c, &clen, &random, 2), QELError_NoErr);
    std::memset(c, 0xEE, sizeof c);
    // 118 octets leave seven padding octets; the call fails and resets clen.
    EXPECT_EQ(pub->encrypt(pub.get(), tooLong.data(), tooLong.size(), c, &clen, &random, 2), QELError_DataTooLarge);
    EXPECT_EQ(clen, 0u);
    // Format 1 counts the algorithm octet and the checksum; nothing is copied first.
    EXPECT_EQ(pub->encrypt(pub.get(), fits.data(), fits.size() - 1, c, &clen, &random, 1), QELError_DataTooLarge);
    // The marker octet shows nothing was written before the refusal.
    EXPECT_EQ(c[0], 0xEE);
    // With a 32-octet label hash the OAEP limit is 128 - 2·32 - 2 = 62 octets; 63 is too many.
    const Bytes oaepMax = oaepInput(8, 2, "", Bytes(128 - 2 * 32 - 2, 1));
    const Bytes oaepOver = oaepInput(8, 2, "", Bytes(128 - 2 * 32 - 1, 1));
    EXPECT_EQ(pub->encrypt(pub.get(), oaepMax.data(), oaepMax.size(), c, &clen, &random, 5), QELError_NoErr);
    EXPECT_EQ(pub->encrypt(pub.get(), oaepOver.data(), oaepOver.size(), c, &clen, &random, 5), QELError_DataTooLarge);
    // The header claims a nine-octet label but only one octet follows.
    const Bytes badHeader = {8, 2, 0, 0, 0, 9, 1};
    EXPECT_EQ(pub->encrypt(pub.get(), badHeader.data(), badHeader.size(), c, &clen, &random, 5), QELError_MalformedESK);

    // A ciphertext or signature not below n.
    const Bytes n = key->n;
    std::uint8_t out[130];
    std::size_t olen = 0;
    // A ciphertext equal to n is not below n and is refused as malformed.
    EXPECT_EQ(sec->decrypt(sec.get(), n.data(), n.size(), out, &olen, nullptr, 0, 2), QELError_MalformedESK);
    const Bytes digest = digestOf(2, "z");
    // A signature equal to n gives verify's plain 0.
    EXPECT_EQ(pub->verify(pub.get(), n.data(), n.size(), qelHashDescriptorFind(2), digest.data(), 20, 2), 0);
    // A one-octet input in format 2 is refused with the same status.
    EXPECT_EQ(sec->decrypt(sec.get(), n.data(), 1, out, &olen, nullptr, 0, 2), QELError_MalformedESK);
    // A modulus too small for any message: the size query answers 0.
    PublicKey tiny = publicFrom(context, 1, cat({mpi({0x0F}), mpi({0x03})}));
    ASSERT_NE(tiny, nullptr);
    // The size query reports 0, and even an empty message is too large.
    EXPECT_EQ(tiny->maxPlaintextSize(tiny.get()), 0);
    EXPECT_EQ(tiny->encrypt(tiny.get(), fits.data(), 0, c, &clen, &random, 2), QELError_DataTooLarge);
    // A decryption of garbage is a padding failure, not another error.
    Bytes garbage(128, 0x33);
    EXPECT_EQ(sec->decrypt(sec.get(), garbage.data(), garbage.size(), out, &olen, nullptr, 0, 2), QELError_CorruptData);
}

// Raw private-key operation with OpenSSL on a block of our choosing.
Bytes rawSign(EVP_PKEY *k, const Bytes &block)
{
    // Private-key operation without padding, so the test builds every octet of the block; a block
    // starting 00 stays below n.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    Bytes out(block.size());
    std::size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx, out.data(), &len, block.data(), block.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

TEST_F(RSATest, ComparesTheWholeSignatureBlock)
{
    PublicKey pub = publicFrom(context, 1, publicMaterial(*keyE3));
    ASSERT_NE(pub, nullptr);
    const QELHashDescriptor *sha1 = qelHashDescriptorFind(QELHashAlgorithm_SHA1);
    const Bytes digest = digestOf(QELHashAlgorithm_SHA1, "forge me");
    // The DigestInfo prefix the library itself uses for SHA-1.
    const Bytes info(sha1->digestInfoPrefix, sha1->digestInfoPrefix + sha1->prefixLength);
    // The prefix for the "DigestInfo without NULL" case, two octets shorter than info, as full + 2
    // below shows.
    const Bytes infoNoNull = fromHex("301f300706052b0e03021a0414");
    // Builds 00, type, padding, 00, DigestInfo, digest, tail.
    auto block = [&](std::size_t padding, const Bytes &di, const Bytes &tail, std::uint8_t type = 1,
                     std::uint8_t pad = 0xFF) {
        Bytes b{0, type};
        b.insert(b.end(), padding, pad);
        b.push_back(0);
        b.insert(b.end(), di.begin(), di.end());
        b.insert(b.end(), digest.begin(), digest.end());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Padding length of a correct block; a 15-octet prefix gives 128 - 3 - 15 - 20 = 90.
    const std::size_t full = 128 - 3 - info.size() - digest.size();
    struct Case {
        const char *what;
        Bytes block;
        int expected;
    };
    const Case cases[] = {
        {"correct", block(full, info, {}), 1},
        {"DigestInfo without NULL", block(full + 2, infoNoNull, {}), 1},
        {"short padding, trailing garbage", block(8, info, Bytes(full - 8, 0x5A)), 0},
        {"no padding, trailing garbage", block(0, info, Bytes(full, 0)), 0},
        {"padding not 0xFF", block(full, info, {}, 1, 0xFE), 0},
        {"block type 2", block(full, info, {}, 2), 0},
        {"digest alone", block(full + info.size(), {}, {}), 0},
    };
    // Every case is a full 128-octet block, so the raw signature below is always possible.
    for (const Case &c : cases) {
        ASSERT_EQ(c.block.size(), 128u) << c.what;
        const Bytes sig = rawSign(keyE3->pkey, c.block);
        // Only a block that matches in full passes; short padding with data after the digest,
        // wrong padding octets, block type 2 and a missing DigestInfo all give 0.
        EXPECT_EQ(pub->verify(pub.get(), sig.data(), sig.size(), sha1, digest.data(), digest.size(), 2), c.expected)
            << c.what;
    }
}

TEST_F(RSATest, GeneratedKeyIsSoundAndAcceptedByOpenSSL)
{
    // -1 so the call must write a status.
    QELStatus status = -1;
    std::string progress;
    // Appends each progress character; returning 0 lets generation go on.
    auto cb = [](void *data, std::int32_t ch) -> std::int32_t {
        *static_cast<std::string *>(data) += char(ch);
        return 0;
    };
    SecretKey sec(qelPkAlgGenerateKey(context, qelPkAlgFind(1), 1024, 0, 0, 0, &random, cb, &progress, nullptr,
                                      nullptr, 0, 1, &status),
                  destroySecret);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(status, QELError_NoErr);
    // At least one space reached the callback during generation.
    EXPECT_NE(progress.find(' '), std::string::npos);
    qeltest::BigNum n, e, d, p, q, u;
    QELBigNum *pubValues[] = {&n, &e};
    QELBigNum *secValues[] = {&d, &p, &q, &u};
    PublicKey pub(sec->publicObject(sec.get()), destroyPublic);
    ASSERT_EQ(pub->getParameters(pub.get(), pubValues), QELError_NoErr);
    ASSERT_EQ(sec->getSecretParameters(sec.get(), secValues), QELError_NoErr);
    EXPECT_EQ(e.hex(), "010001");
    // The modulus has exactly the requested 1024 bits.
    EXPECT_EQ(QELBigNumOps.qelBigNumBitLength(&n), 1024u);
    // The factors come out in the p < q order RFC 4880 needs.
    EXPECT_LT(QELBigNumOps.qelBigNumCompare(&p, &q), 0);

    // OpenSSL checks the key as a whole.
    BIGNUM *bn[6];
    qeltest::BigNum *vals[] = {std::addressof(n), std::addressof(e), std::addressof(d), std::addressof(p), std::addressof(q), std::addressof(u)};
    for (int i = 0; i < 6; ++i)
        bn[i] = bnFrom(fromHex(vals[i]->hex().size() % 2 ? "0" + vals[i]->hex() : vals[i]->hex()));
    BN_CTX *bctx = BN_CTX_new();
    BIGNUM *dp = BN_new(), *dq = BN_new(), *t = BN_new();
    // dp = d mod (p - 1) and dq = d mod (q - 1), which OpenSSL wants alongside the factors.
    BN_sub(t, bn[3], BN_value_one());
    BN_mod(dp, bn[2], t, bctx);
    BN_sub(t, bn[4], BN_value_one());
    BN_mod(dq, bn[2], t, bctx);
    // OpenSSL's coefficient is q^-1 mod p for FACTOR1 = p, the other way round from u.
    BIGNUM *qinv = BN_mod_inverse(nullptr, bn[4], bn[3], bctx);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn[0]);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn[1]);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bn[2]);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bn[3]);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bn[4]);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX *check = EVP_PKEY_CTX_new(pkey, nullptr);
    // EVP_PKEY_check tests the key pair as a whole.
    EXPECT_EQ(EVP_PKEY_check(check), 1);
    // A signature of the new key verifies there.
    const Bytes digest = digestOf(8, "generated");
    std::uint8_t sig[128];
    std::size_t len = 0;
    // Id 8 with 32 octets in format 2, checked with SHA-256 by OpenSSL.
    ASSERT_EQ(sec->sign(sec.get(), qelHashDescriptorFind(8), digest.data(), 32, sig, &len, &random, 2), 0);
    EVP_PKEY_CTX *vctx = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(vctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(vctx, EVP_sha256());
    EXPECT_EQ(EVP_PKEY_verify(vctx, sig, len, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_CTX_free(check);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *b : bn)
        BN_free(b);
    BN_free(dp);
    BN_free(dq);
    BN_free(t);
    BN_free(qinv);
    BN_CTX_free(bctx);

    // Unprotected material of the new key gives an unlocked object again.
    SecretKey again = secretFrom(context, 1, exportSecret(sec.get()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->isLocked(again.get()), 0u);
}

// d is the inverse of e modulo lcm(p - 1, q - 1), as FIPS 186-4 asks,
// checked with OpenSSL's arithmetic over several generated keys (p - 1 and
// q - 1 share at least the factor 2, so d modulo (p - 1)(q - 1) would often
// be larger).
TEST_F(RSATest, PrivateExponentIsTheInverseModuloTheLcm)
{
    BN_CTX *bctx = BN_CTX_new();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        QELStatus status = -1;
        // Four 1024-bit keys and two 1536-bit keys.
        SecretKey sec(qelPkAlgGenerateKey(context, qelPkAlgFind(1), round < 4 ? 1024 : 1536, 0, 0, 0, &random,
                                          nullptr, nullptr, nullptr, nullptr, 0, 1, &status),
                      destroySecret);
        ASSERT_NE(sec, nullptr) << status;
        qeltest::BigNum d, p, q, u;
        QELBigNum *secValues[] = {&d, &p, &q, &u};
        ASSERT_EQ(sec->getSecretParameters(sec.get(), secValues), QELError_NoErr);
        // Pads an odd-length hex string to whole octets before converting.
        auto bn = [](qeltest::BigNum &v) { return bnFrom(fromHex(v.hex().size() % 2 ? "0" + v.hex() : v.hex())); };
        BIGNUM *D = bn(d), *P1 = bn(p), *Q1 = bn(q), *G = BN_new(), *L = BN_new(), *E = BN_new(), *want = nullptr;
        BN_sub_word(P1, 1);
        BN_sub_word(Q1, 1);
        // L = (p - 1)(q - 1) / gcd(p - 1, q - 1), the lcm.
        BN_gcd(G, P1, Q1, bctx);
        BN_mul(L, P1, Q1, bctx);
        BN_div(L, nullptr, L, G, bctx);
        BN_set_word(E, 65537);
        // The expected d for e = 65537, the exponent generated keys carry.
        want = BN_mod_inverse(nullptr, E, L, bctx);
        ASSERT_NE(want, nullptr);
        // d must equal this inverse exactly.
        EXPECT_EQ(BN_cmp(D, want), 0);
        for (BIGNUM *x : {D, P1, Q1, G, L, E, want})
            BN_free(x);
    }
    BN_CTX_free(bctx);
}

TEST_F(RSATest, GenerationRefusalsKeepTheirCause)
{
    QELStatus status = 0;
    // 4097 bits is above what generation accepts.
    EXPECT_EQ(qelPkAlgGenerateKey(context, qelPkAlgFind(1), 4097, 0, 0, 0, &random, nullptr, nullptr, nullptr,
                                  nullptr, 0, 1, &status),
              nullptr);
    EXPECT_EQ(status, QELError_KeyCheckFailed);
    // The caller's abort from the progress callback comes back as it was.
    auto abort = [](void *, std::int32_t) -> std::int32_t { return -4242; };
    EXPECT_EQ(qelPkAlgGenerateKey(context, qelPkAlgFind(1), 1024, 0, 0, 0, &random, abort, nullptr, nullptr, nullptr,
                                  0, 1, &status),
              nullptr);
    EXPECT_EQ(status, -4242);
    // These ids are refused both by generation and by import.
    for (std::uint8_t id : {18, 19, 99}) {
        EXPECT_EQ(qelPkAlgGenerateKey(context, qelPkAlgFind(id), 1024, 0, 0, 0, &random, nullptr, nullptr, nullptr,
                                      nullptr, 0, 1, &status),
                  nullptr);
        EXPECT_EQ(status, QELError_UnsupportedAlgorithm);
        const Bytes m = secretMaterial(*key);
        EXPECT_EQ(secretFrom(context, id, m, &status), nullptr);
        EXPECT_EQ(status, QELError_UnsupportedAlgorithm);
    }
}

TEST_F(RSATest, HostileMaterialGetsItsStatus)
{
    const OsslKey &k = *key;
    Bytes nTop = mpi(k.n);
    // Octet 2 is the top value octet after the two-octet bit count; 0x40 has its top bit clear,
    // which contradicts a count of 1024.
    nTop[2] = 0x40;   // bit count 1024, top octet 0x40
    Bytes even = mpi(k.n);
    // Clearing the lowest bit makes n even.
    even.back() &= 0xFE;
    const Bytes one{1};
    const Bytes whole = material({k.n, k.e}, {k.d, k.p, k.q, k.u});
    struct Case {
        const char *what;
        Bytes material;
        bool secret;
        QELStatus status;   // of the constructor
        std::uint32_t locked;   // when made
    };
    // Public cases must fail with their status; secret cases with bad secret values still build an
    // object but leave it locked.
    const Case cases[] = {
        {"3 octets", {0x04, 0x00, 0xC1}, false, QELError_BadAlgorithmData, 0},
        {"n top octet disagrees", cat({nTop, mpi(k.e)}), false, QELError_BadMPIBitCount, 0},
        {"n even", cat({even, mpi(k.e)}), false, QELError_BadMPIOddness, 0},
        {"e missing", mpi(k.n), false, QELError_BadAlgorithmData, 0},
        {"e bit count 0", cat({mpi(k.n), Bytes{0, 0, 1}}), false, QELError_BadMPIBitCount2, 0},
        {"n over 4096 bits", cat({mpi(Bytes(513, 0xC3)), mpi(k.e)}), false, QELError_KeyCheckFailed, 0},
        {"secret MPI cut short", Bytes(whole.begin(), whole.end() - 40), true, QELError_NoErr, 1},
        {"p = 1", material({k.n, k.e}, {k.d, one, k.q, k.u}), true, QELError_NoErr, 1},
        {"q = n", material({k.n, k.e}, {k.d, k.p, k.n, k.u}), true, QELError_NoErr, 1},
        {"d >= n", material({k.n, k.e}, {k.n, k.p, k.q, k.u}), true, QELError_NoErr, 1},
        {"p and q exchanged with the same u", material({k.n, k.e}, {k.d, k.q, k.p, k.u}), true, QELError_NoErr, 1},
        {"no usage octet", cat({mpi(k.n), mpi(k.e)}), true, QELError_BadAlgorithmData, 0},
    };
    for (const Case &c : cases) {
        // 1 is neither success nor a listed error, so each case must write its own status.
        QELStatus status = 1;
        if (c.secret) {
            SecretKey key = secretFrom(context, 1, c.material, &status);
            EXPECT_EQ(status, c.status) << c.what;
            if (key) {
                EXPECT_EQ(key->isLocked(key.get()), c.locked) << c.what;
            }
        } else {
            PublicKey key = publicFrom(context, 1, c.material, &status);
            EXPECT_EQ(status, c.status) << c.what;
            // A public object exists exactly when the status is 0.
            EXPECT_EQ(key == nullptr, c.status != 0) << c.what;
        }
    }
}

#endif // QEL_HAVE_OPENSSL

} // namespace
