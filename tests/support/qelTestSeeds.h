// Seeds and step logs for the generated tests (the differential tests of
// roads): CI runs a fixed list of seeds; QEL_TEST_SEED=N runs seed N alone,
// to replay a failure (QEL_TEST_STEPS=S beside it where the run that found it
// took S steps); QEL_TEST_LONG=K adds K fresh random seeds, each printed as
// it is drawn, for a longer run that meets new shapes each time. A failure
// names its seed and the steps that led to it, so that the replay needs
// nothing else.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qeltest {

inline std::vector<std::uint64_t> testSeeds(std::vector<std::uint64_t> fixed)
{
    if (const char *one = std::getenv("QEL_TEST_SEED"); one && *one)
        return {std::strtoull(one, nullptr, 0)};
    std::vector<std::uint64_t> seeds(std::move(fixed));
    if (const char *more = std::getenv("QEL_TEST_LONG"); more && *more) {
        const unsigned long count = std::strtoul(more, nullptr, 0);
        // Fresh each run; printed, so that any of them replays by its
        // number alone.
        std::random_device fresh;
        std::mt19937_64 pick((std::uint64_t(fresh()) << 32) ^ fresh() ^ std::uint64_t(std::time(nullptr)));
        for (unsigned long i = 0; i < count; ++i) {
            seeds.push_back(pick());
            std::printf("QEL_TEST_LONG seed %llu\n", static_cast<unsigned long long>(seeds.back()));
        }
        std::fflush(stdout);
    }
    return seeds;
}

// The steps each seed of a generated test runs: `fixed` in CI, or
// QEL_TEST_STEPS, for longer runs that reach shapes a short one does not
// (and to replay a failure a longer run found, with its seed).
inline int testSteps(int fixed)
{
    if (const char *steps = std::getenv("QEL_TEST_STEPS"); steps && *steps)
        return std::max(1, std::atoi(steps));
    return fixed;
}

// The steps a generated case took, printed with any failure inside its
// scope: `StepLog log(seed); ... log.step("import ring 3"); SCOPED_TRACE(log)`
// reads back the whole path at the point of failure.
class StepLog {
public:
    explicit StepLog(std::uint64_t seed) : seed_(seed) {}

    void step(const std::string &what) { steps_.push_back(what); }
    std::uint64_t seed() const { return seed_; }

    std::string str() const
    {
        std::ostringstream out;
        out << "seed " << seed_ << " (replay with QEL_TEST_SEED=" << seed_ << "), " << steps_.size() << " steps:";
        for (std::size_t i = 0; i < steps_.size(); ++i)
            out << "\n  " << i + 1 << ". " << steps_[i];
        return out.str();
    }

private:
    std::uint64_t seed_;
    std::vector<std::string> steps_;
};

// Every failure inside a block of generated steps prints the log as it
// stands then (SCOPED_TRACE would fix its text when the scope begins).
class StepTrace : public ::testing::EmptyTestEventListener {
public:
    explicit StepTrace(const StepLog &log) : log_(log) { listeners().Append(this); }
    ~StepTrace() override { listeners().Release(this); }
    StepTrace(const StepTrace &) = delete;
    StepTrace &operator=(const StepTrace &) = delete;

    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (result.failed())
            std::fprintf(stderr, "%s\n", log_.str().c_str());
    }

private:
    static ::testing::TestEventListeners &listeners() { return ::testing::UnitTest::GetInstance()->listeners(); }
    const StepLog &log_;
};

} // namespace qeltest
