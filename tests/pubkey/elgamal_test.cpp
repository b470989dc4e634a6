// Fresh ElGamal groups keep the size they were asked for. The prime search
// walks upward from a random start in steps of 2q, a large part of 2^bits,
// so a start near the top used to carry p one bit past the asked size. Many
// seeded generations at small sizes cross that bound; every group is then
// checked with GMP: p prime of exactly the asked size, p = 2 q m + 1 for a
// prime q of the subgroup size, and generator 2 passing the generation's own
// acceptance test (2^(4m) mod p is not 1).
#include "pktest_util.h"

#include "qelAlgorithms.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#ifdef QEL_HAVE_GMP

namespace {

using namespace pktest;
using qeltest::Mpz;

// The subgroup prime's size for a modulus of `bits` bits, as generation
// derives it from the bit length L of `bits`.
unsigned subgroupBits(unsigned bits)
{
    unsigned L = 0;
    for (unsigned b = bits; b != 0; b >>= 1)
        ++L;
    return bits - L - (L + 1) / 2;
}

class ElGamalGroupTest : public qeltest::SDKSuite, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ElGamalGroupTest, FreshGroupsHaveTheAskedSizeAndShape)
{
    const unsigned bits = GetParam(), qb = subgroupBits(bits);
    const int rounds = 64;
    TestRandom random;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        QELStatus status = -1;
        SecretKey key(qelPkAlgGenerateKey(context, qelPkAlgFind(QELPublicKeyAlgorithm_ElGamal), bits, 0, 0, 0,
                                          &random, nullptr, nullptr, nullptr, nullptr, 0, 0, &status),
                      destroySecret);
        ASSERT_NE(key, nullptr) << status;
        PublicKey pub(key->publicObject(key.get()), destroyPublic);
        qeltest::BigNum p, g, y;
        QELBigNum *pv[] = {&p, &g, &y};
        ASSERT_EQ(pub->getParameters(pub.get(), pv), 0);

        Mpz P, G, half, q, m, t, r;
        qeltest::fromBN(P, &p);
        qeltest::fromBN(G, &g);
        ASSERT_EQ(mpz_sizeinbase(P.z, 2), bits);
        ASSERT_NE(mpz_probab_prime_p(P, 30), 0);
        EXPECT_EQ(mpz_cmp_ui(G.z, 2), 0);
        // (p - 1) / 2 = q m with q prime of qb bits, so m < 2^(bits - qb).
        mpz_sub_ui(half, P, 1);
        ASSERT_EQ(mpz_fdiv_q_ui(half, half, 2), 0u);
        bool found = false;
        for (unsigned long cofactor = 1; !found && cofactor < (1ul << (bits - qb)); ++cofactor) {
            if (mpz_divisible_ui_p(half, cofactor) == 0)
                continue;
            mpz_divexact_ui(q, half, cofactor);
            if (mpz_sizeinbase(q.z, 2) != qb || mpz_probab_prime_p(q, 30) == 0)
                continue;
            found = true;
            mpz_set_ui(m, cofactor);
            mpz_mul_ui(t, m, 4);
            mpz_powm(r, G, t, P);
            EXPECT_NE(mpz_cmp_ui(r.z, 1), 0);
        }
        EXPECT_TRUE(found) << "no prime of " << qb << " bits divides (p - 1) / 2";
    }
}

INSTANTIATE_TEST_SUITE_P(SmallSizes, ElGamalGroupTest, ::testing::Values(512u, 768u));

} // namespace

#endif
