// Forks children while other threads of the test keep using the SDK, and
// tells which children did not come back: each child runs one piece of SDK
// work and leaves with _exit(its status); the parent waits for all of them
// with a generous bound, polling, and kills what is still there then. A
// child that is still running at the bound hangs (a lock it inherited held);
// the bound only guards against a hang, it is no measure of speed.
#pragma once

#include "qelTestSanitizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qeltest {

// Why children cannot be forked beside busy threads in this build, or null.
// The sanitizers' runtimes here do not hold all their allocators' locks
// across fork (AddressSanitizer's quarantine, ThreadSanitizer's large-block
// allocator): a child forked while another thread allocates or frees may
// wait on them for ever, whatever the SDK does.
inline const char *forkBesideThreadsUnsupported()
{
    return kAddressSanitizer || kThreadSanitizer ? "the sanitizer's allocator is not fork-safe beside other threads"
                                                 : nullptr;
}

struct ForkOutcome {
    int passed = 0;
    int failed = 0; // exited with a non-zero status or died of a signal
    int hung = 0;   // still running at the bound, then killed
};

inline std::ostream &operator<<(std::ostream &os, const ForkOutcome &o)
{
    return os << o.passed << " passed, " << o.failed << " failed, " << o.hung << " hung";
}

// Runs `busy` on `threads` threads of their own (each until told to stop,
// with its index), forks `children` children one after another meanwhile,
// and runs `inChild` in each of them (0 for success). The busy threads stop
// before this returns.
inline ForkOutcome forkBesideThreads(int threads, const std::function<void(int, const std::atomic<bool> &)> &busy,
                                     int children, const std::function<int()> &inChild,
                                     std::chrono::seconds bound = std::chrono::seconds(120))
{
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            ++started;
            busy(t, stop);
        });
    while (started.load() < threads)
        std::this_thread::yield();

    std::vector<pid_t> pids;
    ForkOutcome outcome;
    for (int c = 0; c < children; ++c) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(inChild());
        if (pid < 0)
            ++outcome.failed;
        else
            pids.push_back(pid);
        // Let the busy threads get back into their work between forks.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    for (std::thread &t : workers)
        t.join();

    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pids.empty()) {
        for (auto it = pids.begin(); it != pids.end();) {
            int status = 0;
            const pid_t done = waitpid(*it, &status, WNOHANG);
            if (done == 0) {
                ++it;
                continue;
            }
            if (done == *it && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                ++outcome.passed;
            else
                ++outcome.failed;
            it = pids.erase(it);
        }
        if (pids.empty())
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            for (pid_t pid : pids) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                ++outcome.hung;
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return outcome;
}

} // namespace qeltest
