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
