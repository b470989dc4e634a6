// Benchmarks that set each big-number path of the SDK against OpenSSL's
// matching one run themselves three times, one configuration each:
//   (a) the SDK's best path (AVX-512 IFMA where a kernel fits) against
//       OpenSSL as it comes;
//   (b) the SDK's MULX/ADX rows, the IFMA kernels turned off, against OpenSSL
//       with AVX-512 and IFMA masked (OPENSSL_ia32cap=:~0x210000);
//   (c) the SDK's portable code (QEL_TEST_PORTABLE_CRYPTO=1, no MULX/ADX)
//       against OpenSSL with BMI2/ADX, AVX2, AVX-512 and IFMA masked
//       (OPENSSL_ia32cap=:~0x290120).
// QEL_BENCH_CONFIG=a, b or c in the environment marks one run.
#pragma once

#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

struct BenchPathConfiguration {
    const char *name;
    const char *title;
    const char *portable;    // QEL_TEST_PORTABLE_CRYPTO, or null
    const char *opensslMask; // OPENSSL_ia32cap, or null
};

inline constexpr BenchPathConfiguration kBenchPathConfigurations[] = {
    {"a", "(a) SDK best path vs OpenSSL default", nullptr, nullptr},
    {"b", "(b) SDK MULX/ADX (IFMA off) vs OpenSSL without AVX-512/IFMA", nullptr, ":~0x210000"},
    {"c", "(c) SDK portable vs OpenSSL without BMI2/ADX, AVX2, AVX-512, IFMA", "1", ":~0x290120"},
};

// Runs this program once per configuration, with the same arguments;
// returns the first failing child's status.
inline int benchRunEachPathConfiguration(char **argv)
{
    int result = 0;
    for (const BenchPathConfiguration &c : kBenchPathConfigurations) {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "QEL_BENCH_CONFIG=", 17) != 0 && std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0 &&
                std::strncmp(*e, "QEL_TEST_PORTABLE_CRYPTO=", 25) != 0)
                env.emplace_back(*e);
        env.push_back(std::string("QEL_BENCH_CONFIG=") + c.name);
        if (c.portable != nullptr)
            env.push_back(std::string("QEL_TEST_PORTABLE_CRYPTO=") + c.portable);
        if (c.opensslMask != nullptr)
            env.push_back(std::string("OPENSSL_ia32cap=") + c.opensslMask);
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::printf("\n==== %s\n", c.title);
        std::fflush(stdout);
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "configuration %s failed\n", c.name);
            result = result != 0 ? result : 1;
        }
    }
    return result;
}
