// The certificates of the X.509 benchmarks (bench/data/make_x509_bench.sh):
// a file of DER certificates one after the other, split into them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qelContext.h"
#include "qelSDK.h"

// The expected number of certificates of bench/data/<name>, or the program
// ends with a message.
inline std::vector<std::vector<std::uint8_t>> benchCertificates(const std::string &name, std::size_t expected)
{
    std::ifstream in(std::string(QEL_BENCH_DIR) + "/data/" + name, std::ios::binary);
    const std::vector<std::uint8_t> all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = 0; at + 4 <= all.size();) {
        // SEQUENCE with a two-octet length: every certificate there.
        if (all[at] != 0x30 || all[at + 1] != 0x82)
            break;
        const std::size_t n = 4 + ((std::size_t(all[at + 2]) << 8) | all[at + 3]);
        if (at + n > all.size())
            break;
        out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    if (out.size() != expected) {
        std::fprintf(stderr, "bench/data/%s: %zu certificates expected\n", name.c_str(), expected);
        std::exit(1);
    }
    return out;
}

// A certificate or CRL list of the public list verifier: total length, then
// each entry's length and DER, lengths in three octets.
template <typename It>
std::vector<std::uint8_t> benchDERList(It from, It to)
{
    auto put24 = [](std::vector<std::uint8_t> &out, std::size_t n) {
        for (int shift = 16; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(n >> shift));
    };
    std::vector<std::uint8_t> entries;
    for (auto c = from; c != to; ++c) {
        put24(entries, c->size());
        entries.insert(entries.end(), c->begin(), c->end());
    }
    std::vector<std::uint8_t> out;
    put24(out, entries.size());
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

// The SDK set up for a run, and its context.
struct BenchSDK {
    QELContext *ctx = nullptr;
    BenchSDK()
    {
        if (qelSDKInit(6) != QELError_NoErr || qelContextNew(QELSDKVersion, &ctx) != QELError_NoErr)
            std::abort();
    }
    ~BenchSDK()
    {
        static_cast<void>(qelContextFree(ctx));
        static_cast<void>(qelSDKCleanup());
    }
    BenchSDK(const BenchSDK &) = delete;
    BenchSDK &operator=(const BenchSDK &) = delete;
};
