// The differential test of roads for X.509: sets of certificates and CRLs
// made from a seed (roadsdiff_x509_gen.h: CAs with two or three keys of one
// name, with and without key identifiers, self-issued links and
// cross-certificates (a stray one of a key from a later or an earlier
// start than the key's own), separate CRL signers, partitions, deltas, CRLs whose
// key identifier names another key or none, CRLs in key blocks, leaves of
// every key, lapsed and not yet valid ones, pairs of CRLs of one key whose
// newer has lapsed or omits an entry of the older, an outsider's root of a
// held name and its leaf, a leaf whose signature was damaged, a leaf and a
// CRL whose signature algorithm was relabelled (another digest outside
// than inside, or another kind of key than the issuer's), a leaf no key of
// the set verifies, two certificates of one key stating different usages)
// come into a database in steps, each by one road: DER, PEM and PKCS #7
// through the key import, a decode run, a key block that carries a CRL (in
// a decode run, or added from a buffer), a second database beside the
// check (checked itself or not, now and then the one of an earlier step,
// grown; now and then given a CA key's later key of its key pair with the
// CA certificates that key made, a CA certificate with a CRL that lists
// it, or a CA key's certificate by the root while the key is held in the
// database without it; now and then given a CRL that revokes a CA
// certificate held in the database, trust alone propagated beside it before
// the check: no key may read more valid than in a fresh database of both),
// a decode run that fails at its file step and then runs again,
// the root's PKCS #8 key, the root made axiomatic, a CA key's owner trust
// set; between steps a key, a certificate alone or a CRL is now and then
// taken out, with the rings committed and opened again before or after;
// now and then a check alone with nothing else changed, then a commit and a
// reopen (which read what the check found); and a CRL taken out while the
// second database holds another CRL of its CA, or while a mark one of its
// CRLs set stands on a certificate of that CA.
//
// Each step is held to what it was given: a model of the items each step
// handed in (and the CRLs it was right to refuse: those no held key of
// their issuer's name verifies) must equal what the database holds (a CRL
// held as two objects, in a key block under another key of its CA and as
// DER, or under two keys of one key pair, is held until its last copy is
// taken out; a removal takes exactly the copies it names), and
// each step's status is what the model says. Each answer a user reads (per
// key its validity, revoked, expired, CanEncrypt, CanSign, IsAxiomatic and
// usages; per certificate checked, valid and revoked; per CRL checked and
// valid) must equal that of a fresh database given at once what the
// database then holds: right after the step, before any check (where a
// certificate may read unchecked only if no check of this database judged
// it yet, the step brought a key of its issuer's name, or the last check
// was beside a second database), and again after the check (beside a
// second database: a fresh one of what both hold, where a revoked mark the
// second database's CRLs set stays until
// this database holds those CRLs); its keys copied into another database
// answer as a fresh database of what it alone holds, at once and checked;
// its rings committed and opened again read the same. Rules that hold
// whatever the road are asserted on every database: a certificate no key
// of the set verifies never reads valid, a key no path from the root
// reaches never reads more than marginal, a verified certificate's usage
// limit holds, an axiomatic root stays axiomatic, a revoked mark comes
// from a CRL that decides (a newer current CRL of its key and scope
// replaces an older one; a lapsed one replaces nothing) and, after a
// check, a CRL that decides marks the current leaves of its key it lists;
// a key reads HasValidCRL where a CRL read valid was signed with its key
// pair, wherever the CRL is held (a key block may hold it under another key
// of its CA, and a fresh database may answer alike for the wrong reason),
// and nowhere else. Over the whole set, the
// toolkit's four doors must agree with each other and the key database
// with them; and on a sample, recorded in data/x509roads/openssl.txt by
// make_openssl_table.sh, with `openssl verify -crl_check`.
//
// CI runs fixed seeds that reach every step kind and shape (the test says
// which it missed); QEL_TEST_SEED=N replays one (QEL_TEST_STEPS=S beside
// it where the run that found it took S steps), QEL_TEST_LONG=K adds K
// fresh seeds, each printed (tests/support/qelTestSeeds.h);
// QEL_TEST_KEEP_GOING=1 runs past failures and prints what each seed
// reached. A failure prints the seed, the set and the steps that led to it.
#include "roadsdiff_x509_roads.h"

namespace {

using namespace x509roadsdiff;

const auto *const gEnv = qeltest::addHomeEnvironment("qelx509roads", qeltest::HomeEnvironment::SDK::Up);

TEST_F(X509Roads, EveryRoadEndsAsAFreshDatabaseAndTheDoorsAgree)
{
    // A replay of one seed, or a shorter run than CI's, need not reach
    // every road and shape.
    const bool replay = (std::getenv("QEL_TEST_SEED") != nullptr && *std::getenv("QEL_TEST_SEED") != 0) ||
                        qeltest::testSteps(kSteps) < kSteps;
    Reach reach;
    for (const std::uint64_t seed : qeltest::testSeeds(kSeeds)) {
        std::printf("X509Roads seed %llu (replay with QEL_TEST_SEED=%llu)\n", static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(seed));
        std::fflush(stdout);
        Reach mine;
        runSeed(seed, mine);
        for (const auto &[what, count] : mine.seen)
            reach.seen[what] += count;
        if (keepGoing()) {
            std::printf("reach of seed %llu:", static_cast<unsigned long long>(seed));
            for (const auto &[what, count] : mine.seen)
                std::printf(" [%s]", what.c_str());
            std::printf("\n");
        }
        if (HasFailure() && !keepGoing())
            break;
    }
    std::printf("%d keys, certificates or CRLs taken out between steps\n", removed_);
    for (const auto &[what, count] : reach.seen)
        std::printf("  %4d  %s\n", count, what.c_str());
    // The fixed seeds reach every road and shape.
    if (!replay && (keepGoing() || !HasFailure())) {
        EXPECT_GT(removed_, 0) << "the seeds took nothing out";
        for (const char *shape : kShapes)
            EXPECT_TRUE(reach.seen.count(shape)) << "no seed reached: " << shape;
    }
}

} // namespace
