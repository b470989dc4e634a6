// The processor paths (SHA extensions, AES-NI, AVX2 and AVX-512 for
// SHA-512, several blocks at once) against the portable code in the same
// process: the same digests, the same schedule bytes, the same output and the
// same mode state, whatever the split points. The published vectors and
// OpenSSL cross-checks of the other suites run on every path through their
// ".portable" copies (and the hash suites' ".avx2" copies).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "cipher_test_util.h"
#include "qelAESInternal.h"
#include "qelAlgorithms.h"
#include "qelCAST5Internal.h"
#include "qelCBCInternal.h"
#include "qelCFBInternal.h"
#include "qelCipherBulk.h"
#include "qelCryptoCPU.h"
#include "qelTestHooks.h"
#include "qelHashInternal.h"
#include "qelMemoryInternal.h"
#include "qelSHA2Internal.h"
#include "qelSymmetricCipherInternal.h"

namespace {

using qeltest::Bytes;

// Runs fn with a test switch set on or off, then restores it.
template <class F>
auto withSwitch(void (*set)(bool), bool (*get)(), bool on, F &&fn)
{
    // Reads the switch before setting it, so a nested call such as onSHA512AVX2 wrapping onPath
    // puts back whatever the outer call had set rather than a fixed default.
    const bool before = get();
    set(on);
    // The result is stored and returned, so fn must return a value; the lambdas below that only
    // check expectations return 0 for this reason.
    auto result = fn();
    set(before);
    return result;
}

// Runs fn with the portable code forced on or off.
template <class F>
auto onPath(bool portable, F &&fn)
{
    // Passing true selects the portable code for every algorithm while fn runs. False leaves the
    // choice to the processor checks. The previous setting comes back afterwards either way.
    return withSwitch(qelTestForcePortableCrypto, qelTestPortableCryptoForced, portable, fn);
}

bool hardwareOffered(bool (*use)())
{
    // Clears the portable switch for this one query, so the answer reflects what the processor
    // offers even when the whole run was started with portable code forced.
    return onPath(false, [&] { return use(); });
}

// Runs fn with SHA-384/512 kept on their AVX2 code or not.
template <class F>
auto onSHA512AVX2(bool avx2, F &&fn)
{
    // Passing true keeps SHA-384/512 on AVX2. As the next test checks, this also reports AVX-512
    // and VAES as unavailable, while the other paths keep their answers.
    return withSwitch(qelTestForceSHA512AVX2, qelTestSHA512AVX2Forced, avx2, fn);
}

TEST(CryptoPaths, SwitchTurnsEveryInstructionPathOff)
{
    // When the suite is launched with this variable starting with '1', the switch must already be
    // on before any test touches it. Any other value, or no variable, leaves that check out.
    const char *env = std::getenv("QEL_TEST_PORTABLE_CRYPTO");
    if (env != nullptr && env[0] == '1') {
        EXPECT_TRUE(qelTestPortableCryptoForced());
    }
    // Every processor query must answer false under the switch, whatever the hardware offers.
    onPath(true, [] {
        EXPECT_FALSE(qelCryptoUseSHA());
        EXPECT_FALSE(qelCryptoUseAES());
        EXPECT_FALSE(qelCryptoUseAVX2());
        EXPECT_FALSE(qelCryptoUseAVX512());
        EXPECT_FALSE(qelCryptoUseVAES());
        return 0;
    });
}

TEST(CryptoPaths, SHA512SwitchLeavesOnlyAVX512Off)
{
    const char *env = std::getenv("QEL_TEST_SHA512_AVX2");
    if (env != nullptr && env[0] == '1') {
        EXPECT_TRUE(qelTestSHA512AVX2Forced());
    }
    // The three answers are taken with the processor paths allowed and before the SHA-512 switch
    // goes on, so the inner checks compare against this machine's own values.
    onPath(false, [] {
        const bool avx2 = qelCryptoUseAVX2(), sha = qelCryptoUseSHA();
        const bool aes = qelCryptoUseAES();
        onSHA512AVX2(true, [&] {
            // AVX-512 and VAES both read false, while AES-NI, AVX2 and the SHA extensions keep the
            // values read above.
            EXPECT_FALSE(qelCryptoUseAVX512());
            EXPECT_FALSE(qelCryptoUseVAES());
            EXPECT_EQ(qelCryptoUseAES(), aes);
            EXPECT_EQ(qelCryptoUseAVX2(), avx2);
            EXPECT_EQ(qelCryptoUseSHA(), sha);
            return 0;
        });
        return 0;
    });
}

#if defined(QEL_CRYPTO_X86)
// The wide code takes blocks two at a time, with the next two's schedule
// computed along the way: every count up to a few batches, one call each, at
// every alignment, against the portable code. The kernels are
// called directly as well, since the hash leaves short runs to the portable
// rounds.
TEST(CryptoPaths, SHA512KernelsAgreeOnEveryBatchShape)
{
    // AVX-512 availability is asked with the AVX2 switch off, because that switch makes
    // qelCryptoUseAVX512 report false. Each kernel is called below only when its flag is set.
    const bool avx512 = onSHA512AVX2(false, [] { return hardwareOffered(qelCryptoUseAVX512); });
    const bool avx2 = hardwareOffered(qelCryptoUseAVX2);
    if (!avx512 && !avx2)
        GTEST_SKIP() << "no AVX2 or AVX-512 on this processor";
    std::mt19937 rng(512);
    // Fourteen blocks plus eight spare bytes. At the largest offset, 8 + 128 * 14 = 1800 bytes,
    // which is exactly the buffer, so every offset reaches every count from 0 to 14.
    Bytes data(128 * 14 + 8);
    qeltest::fillRandom(rng, data);
    const QELHashDescriptor *d = qelHashDescriptorFind(QELHashAlgorithm_SHA512);
    ASSERT_NE(d, nullptr);
    for (std::size_t offset : {0, 1, 8}) {
        // Zero blocks is included, so the hash and both kernels are also checked on empty input,
        // where the chaining words must match the reference taken over no data.
        for (std::size_t blocks = 0; blocks <= 14 && offset + 128 * blocks <= data.size(); ++blocks) {
            const std::uint8_t *in = data.data() + offset;
            // Whole blocks go straight from the caller's buffer to the kernel.
            auto digest = [&] {
                std::vector<std::uint8_t> state(d->stateSize);
                d->init(state.data());
                // Only whole blocks are passed, so a path can hand all of them to its kernel
                // without buffering a partial block first.
                d->update(state.data(), in, 128 * blocks);
                const std::uint8_t *out = d->final(state.data());
                return Bytes(out, out + d->digestSize);
            };
            // The same lambda runs three times: on the portable code, with SHA-512 held on AVX2,
            // and with the widest code the processor offers.
            const Bytes portable = onPath(true, digest);
            const Bytes avx2Digest = onSHA512AVX2(true, [&] { return onPath(false, digest); });
            const Bytes widest = onSHA512AVX2(false, [&] { return onPath(false, digest); });
            EXPECT_EQ(avx2Digest, portable) << blocks << " blocks at +" << offset;
            EXPECT_EQ(widest, portable) << blocks << " blocks at +" << offset;

            // The chaining words after these blocks, from the portable rounds
            // and from each kernel.
            QELSHA512State reference;
            // The reference holds the portable chaining words after the same whole blocks. With no
            // partial block pending, these words are what a kernel must produce from the initial
            // state.
            qelSHA512Init(&reference);
            onPath(true, [&] {
                qelSHA512Update(&reference, in, 128 * blocks);
                return 0;
            });
            QELSHA512State start;
            qelSHA512Init(&start);
            auto chain = [&](void (*kernel)(std::uint64_t *, const std::uint8_t *, std::size_t)) {
                // Each kernel works on its own copy of the eight initial words, so both start from
                // the same state and the result does not depend on call order.
                std::vector<std::uint64_t> h(start.h, start.h + 8);
                kernel(h.data(), in, blocks);
                return h;
            };
            const std::vector<std::uint64_t> expected(reference.h, reference.h + 8);
            // A kernel the processor does not offer is never called.
            if (avx512) {
                EXPECT_EQ(chain(qelSHA512BlocksAVX512), expected) << blocks << " blocks at +" << offset;
            }
            if (avx2) {
                EXPECT_EQ(chain(qelSHA512BlocksAVX2), expected) << blocks << " blocks at +" << offset;
            }
        }
    }
}
#endif

TEST(CryptoPaths, HashesAgreeOnRandomChunkings)
{
    // Skipped only when neither the SHA extensions nor AVX2 are offered; otherwise onPath(false)
    // runs whichever of them the processor has.
    if (!hardwareOffered(qelCryptoUseSHA) && !hardwareOffered(qelCryptoUseAVX2))
        GTEST_SKIP() << "no SHA extensions or AVX2 on this processor";
    std::mt19937 rng(1804);
    for (std::int32_t id : {QELHashAlgorithm_SHA1, QELHashAlgorithm_SHA224, QELHashAlgorithm_SHA256,
                            QELHashAlgorithm_SHA384, QELHashAlgorithm_SHA512}) {
        const QELHashDescriptor *d = qelHashDescriptorFind(id);
        ASSERT_NE(d, nullptr);
        for (int round = 0; round < 20; ++round) {
            // Lengths run from 0 to 2999 bytes. A length of 0 leaves cuts empty, so only init and
            // final run.
            Bytes data(rng() % 3000);
            qeltest::fillRandom(rng, data);
            std::vector<std::size_t> cuts;
            for (std::size_t pos = 0; pos < data.size();) {
                // rng() % 700 may be 0, and such a cut is kept, so zero-length updates are fed
                // too. The loop still ends because a later cut advances pos. The min trims the
                // last cut to the bytes left.
                const std::size_t n = std::min<std::size_t>(data.size() - pos, rng() % 700);
                cuts.push_back(n);
                pos += n;
            }
            auto digest = [&] {
                std::vector<std::uint8_t> state(d->stateSize);
                d->init(state.data());
                std::size_t pos = 0;
                for (std::size_t n : cuts) {
                    d->update(state.data(), data.data() + pos, n);
                    pos += n;
                }
                const std::uint8_t *out = d->final(state.data());
                return Bytes(out, out + d->digestSize);
            };
            // The portable digest is computed first. The same cuts are then replayed on the
            // processor path and again with SHA-512 held on AVX2.
            const Bytes portable = onPath(true, digest);
            EXPECT_EQ(onPath(false, digest), portable) << d->name << " " << data.size();
            EXPECT_EQ(onSHA512AVX2(true, [&] { return onPath(false, digest); }), portable)
                << d->name << " " << data.size() << " (SHA-512 on AVX2)";
        }
    }
}

TEST(CryptoPaths, AESSchedulesBlocksAndDirectionChangesAgree)
{
    // The comparison is between AES-NI and the portable AES code, so it needs AES-NI.
    if (!hardwareOffered(qelCryptoUseAES))
        GTEST_SKIP() << "no AES-NI on this processor";
    std::mt19937 rng(197);
    for (std::int32_t id : {QELCipherAlgorithm_AES128, QELCipherAlgorithm_AES192, QELCipherAlgorithm_AES256}) {
        const QELCipherDescriptor *d = qelCipherDescriptorFind(id);
        for (int round = 0; round < 10; ++round) {
            Bytes key(d->keySize), block(16);
            qeltest::fillRandom(rng, key, block);
            // The context after each step: schedule, encryption, decryption
            // (turning the schedule round), encryption again.
            auto trace = [&] {
                std::vector<Bytes> steps;
                // The context is compared as raw bytes after each step. The key schedule layout,
                // and any change a decryption makes to it, must therefore be identical on both
                // paths, not merely the output blocks.
                Bytes ctx(d->contextSize);
                d->keySchedule(ctx.data(), key.data());
                steps.push_back(ctx);
                Bytes out(16);
                // Encrypt, decrypt, encrypt: the middle call changes direction and the last
                // changes back, so each switch must leave the same context on both paths.
                for (bool encrypt : {true, false, true}) {
                    (encrypt ? d->encrypt : d->decrypt)(ctx.data(), block.data(), out.data());
                    steps.push_back(out);
                    steps.push_back(ctx);
                }
                return steps;
            };
            // The hardware trace is taken first, then the portable one, each from a fresh context.
            EXPECT_EQ(onPath(false, trace), onPath(true, trace)) << d->name;
        }
    }
}

// Output and every byte of the mode's state after random pieces.
struct ModeRun {
    Bytes out;
    // Mode state bytes captured after the last piece, laid out by cfb or cbc below.
    Bytes state;
    // The defaulted comparison checks both output and state, so a path with the right output but
    // different leftover state still fails.
    bool operator==(const ModeRun &) const = default;
};

class ModePaths : public ::testing::Test {
protected:
    // Each test gets its own heap manager, and TearDown expects freeing it to return NoErr.
    void SetUp() override { ASSERT_EQ(qelMemMgrNewHeap(&mgr_), QELError_NoErr); }
    void TearDown() override { EXPECT_EQ(qelMemMgrFree(mgr_), QELError_NoErr); }

    // Runs CFB over in, piece by piece, and records the output together with the first stream's
    // previous, reg and pending fields.
    ModeRun cfb(std::int32_t id, const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt,
                const std::vector<std::size_t> &pieces)
    {
        QELSymmetricCipher *cipher = nullptr;
        QELCFBContext *c = nullptr;
        EXPECT_EQ(qelSymmetricCipherCreate(mgr_, id, &cipher), QELError_NoErr);
        EXPECT_EQ(qelCFBCreate(cipher, 1, &c), QELError_NoErr);
        EXPECT_EQ(qelCFBInit(c, key.data(), iv.data()), QELError_NoErr);
        // Output starts as a copy of the input and is transformed where it lies.
        ModeRun run{in, {}};
        std::size_t pos = 0;
        for (std::size_t n : pieces) {
            // Pieces past the end of the data are clipped to the bytes left, and a zero piece is
            // skipped rather than passed on.
            n = std::min(n, in.size() - pos);
            if (n == 0)
                continue;
            // In place, as the stream's callers often do.
            EXPECT_EQ((encrypt ? qelCFBEncrypt : qelCFBDecrypt)(c, run.out.data() + pos, n, run.out.data() + pos),
                      QELError_NoErr);
            pos += n;
        }
        const QELCFBStream &s = qelCFBStreams(c)[0];
        run.state.assign(s.previous, s.previous + sizeof s.previous);
        run.state.insert(run.state.end(), s.reg, s.reg + sizeof s.reg);
        // pending is stored as a single byte, so only its low eight bits take part in the
        // comparison.
        run.state.push_back(static_cast<std::uint8_t>(s.pending));
        EXPECT_EQ(qelCFBFree(c), QELError_NoErr);
        return run;
    }

    // Unlike cfb, pieces here count blocks, so each call's length is a multiple of the block size
    // whenever in is.
    ModeRun cbc(std::int32_t id, const Bytes &key, const Bytes &iv, const Bytes &in,
                const std::vector<std::size_t> &pieces)
    {
        QELSymmetricCipher *cipher = nullptr;
        QELCBCContext *c = nullptr;
        EXPECT_EQ(qelSymmetricCipherCreate(mgr_, id, &cipher), QELError_NoErr);
        EXPECT_EQ(qelCBCCreate(cipher, &c), QELError_NoErr);
        EXPECT_EQ(qelCBCInit(c, key.data(), iv.data()), QELError_NoErr);
        // Output goes to a separate buffer, so this runs the out-of-place decryption.
        ModeRun run{Bytes(in.size()), {}};
        const std::size_t b = qelCBCGetBlockSize(c);
        std::size_t pos = 0;
        for (std::size_t blocks : pieces) {
            const std::size_t n = std::min(blocks * b, in.size() - pos);
            if (n == 0)
                continue;
            EXPECT_EQ(qelCBCDecrypt(c, in.data() + pos, n, run.out.data() + pos), QELError_NoErr);
            pos += n;
        }
        // State is both IV buffers plus which one currentIV points at, so the paths must agree on
        // the alternation as well as on the bytes.
        run.state.assign(c->ivA, c->ivA + sizeof c->ivA);
        run.state.insert(run.state.end(), c->ivB, c->ivB + sizeof c->ivB);
        run.state.push_back(c->currentIV == c->ivA ? 0 : 1);
        EXPECT_EQ(qelCBCFree(c), QELError_NoErr);
        return run;
    }

    QELMemoryMgr *mgr_ = nullptr;
};

TEST_F(ModePaths, CFBAndCBCLeaveTheSameStateOnBothPaths)
{
    std::mt19937 rng(38);
    for (std::int32_t id : {QELCipherAlgorithm_AES128, QELCipherAlgorithm_AES256, QELCipherAlgorithm_CAST5}) {
        const QELCipherDescriptor *d = qelCipherDescriptorFind(id);
        const std::size_t b = d->blockSize;
        for (int round = 0; round < 12; ++round) {
            // CFB lengths run from 0 to 899 bytes and need not be whole blocks.
            Bytes key(d->keySize), iv(b), data(rng() % 900);
            qeltest::fillRandom(rng, key, iv, data);
            std::vector<std::size_t> pieces;
            // Pieces of 0 to 299 bytes are drawn until their sum covers the data; cfb clips the
            // last piece and skips zeros.
            for (std::size_t total = 0; total < data.size();) {
                pieces.push_back(rng() % 300);
                total += pieces.back();
            }
            for (bool encrypt : {true, false}) {
                auto go = [&] { return cfb(id, key, iv, data, encrypt, pieces); };
                EXPECT_EQ(onPath(false, go), onPath(true, go)) << d->name << " CFB " << encrypt;
            }
            // CBC needs whole blocks: 899 bytes becomes 896 for both the 16-byte AES block and the
            // 8-byte CAST5 block.
            data.resize(data.size() / b * b);
            std::vector<std::size_t> blockPieces;
            // Counting each piece as one more than its size makes the loop end even when rng keeps
            // returning zeros. Pieces are 0 to 19 blocks.
            for (std::size_t total = 0; total < data.size() / b + 1;) {
                blockPieces.push_back(rng() % 20);
                total += blockPieces.back() + 1;
            }
            auto go = [&] { return cbc(id, key, iv, data, blockPieces); };
            EXPECT_EQ(onPath(false, go), onPath(true, go)) << d->name << " CBC";
        }
    }
}

// AES-CBC decryption on VAES takes sixteen blocks, then four, then hands the
// rest to the 128-bit code: runs of every length across those steps, in
// place and not, on each path (the ".avx2" copy keeps VAES off), against the
// portable code.
TEST_F(ModePaths, CBCDecryptionAgreesOnRunsAcrossTheWideSteps)
{
    std::mt19937 rng(1616);
    for (std::int32_t id : {QELCipherAlgorithm_AES128, QELCipherAlgorithm_AES256}) {
        const QELCipherDescriptor *d = qelCipherDescriptorFind(id);
        Bytes key(d->keySize), iv(16), data(16 * 70);
        qeltest::fillRandom(rng, key, iv, data);
        // Counts on both sides of 4, 16 and 20 blocks and their multiples. For example, 21 would
        // run as 16, then 4, then one block under the steps described above.
        for (std::size_t blocks : {1, 3, 4, 5, 15, 16, 17, 19, 20, 21, 32, 36, 39, 70}) {
            const Bytes in(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(16 * blocks));
            // The first piece is the whole run, so the remaining pieces clip to zero and are
            // skipped: go decrypts each length in one call.
            auto go = [&] { return cbc(id, key, iv, in, {blocks, 33, 16, 5}); };
            EXPECT_EQ(onPath(false, go), onPath(true, go)) << d->name << " " << blocks << " blocks";
            auto inPlace = [&] {
                QELSymmetricCipher *cipher = nullptr;
                QELCBCContext *c = nullptr;
                EXPECT_EQ(qelSymmetricCipherCreate(mgr_, id, &cipher), QELError_NoErr);
                EXPECT_EQ(qelCBCCreate(cipher, &c), QELError_NoErr);
                EXPECT_EQ(qelCBCInit(c, key.data(), iv.data()), QELError_NoErr);
                Bytes buffer = in;
                EXPECT_EQ(qelCBCDecrypt(c, buffer.data(), buffer.size(), buffer.data()), QELError_NoErr);
                EXPECT_EQ(qelCBCFree(c), QELError_NoErr);
                return buffer;
            };
            // In-place decryption on the processor path must give the same bytes as its
            // out-of-place run of the same length.
            EXPECT_EQ(onPath(false, inPlace), onPath(false, go).out) << d->name << " " << blocks << " in place";
        }
    }
}

TEST(CryptoPaths, CAST5SeveralBlocksMatchOneAtATime)
{
    std::mt19937 rng(2144);
    QELCAST5Context ctx;
    Bytes key(16);
    qeltest::fillRandom(rng, key);
    qelCAST5KeySchedule(&ctx, key.data());
    // Block counts from 0 to 39, including none, each compared with encrypting one block at a
    // time.
    for (std::size_t blocks = 0; blocks < 40; ++blocks) {
        Bytes in(8 * blocks), expected(8 * blocks);
        qeltest::fillRandom(rng, in);
        for (std::size_t i = 0; i < blocks; ++i)
            qelCAST5Encrypt(&ctx, in.data() + 8 * i, expected.data() + 8 * i);
        Bytes out(8 * blocks);
        qelCAST5EncryptBlocks(&ctx, in.data(), out.data(), blocks);
        EXPECT_EQ(out, expected) << blocks;
        // Same call with input and output aliased, which must overwrite in with the same
        // ciphertext.
        qelCAST5EncryptBlocks(&ctx, in.data(), in.data(), blocks);
        EXPECT_EQ(in, expected) << blocks << " in place";
    }
}

} // namespace
