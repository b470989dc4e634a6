// What the key benchmarks share when they time themselves against GnuPG:
// processor and wall clocks, best-of-several figures, the ring made once by a
// Python script beside this file, and a temporary GnuPG home holding it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

// User plus system time of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double benchCpuSeconds(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process id of the agent serving a GnuPG home, or 0 when none runs.
// Asking does not start one.
inline long benchAgentPid(const std::string &home)
{
    const std::string command =
        "gpg-connect-agent --homedir '" + home + "' --no-autostart 'getinfo pid' /bye 2>/dev/null";
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return 0;
    long pid = 0;
    char line[128];
    while (std::fgets(line, sizeof line, p) != nullptr)
        if (line[0] == 'D' && line[1] == ' ')
            pid = std::strtol(line + 2, nullptr, 10);
    ::pclose(p);
    return pid;
}

// User plus system time of a process so far, from /proc (0 when gone).
inline double benchProcessCpuSeconds(long pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    // Fields 14 and 15 (utime, stime), counted after the command name's ')'.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processor time a peer's job takes: what this process's finished children
// (gpg and the tools it runs) used, plus what the agent of the GnuPG home
// (a daemon, no child of ours) used meanwhile, where there is a home. Start
// it before the job, read elapsed() after.
class BenchPeerClock {
public:
    explicit BenchPeerClock(std::string home = "") : home_(std::move(home))
    {
        if (!home_.empty()) {
            agent_ = benchAgentPid(home_);
            agentStart_ = benchProcessCpuSeconds(agent_);
        }
        start_ = benchCpuSeconds(RUSAGE_CHILDREN);
    }
    double elapsed() const
    {
        const double children = benchCpuSeconds(RUSAGE_CHILDREN) - start_;
        if (home_.empty())
            return children;
        if (agent_ != 0)
            return children + benchProcessCpuSeconds(agent_) - agentStart_;
        // An agent the job started: all of its time was the job's.
        return children + benchProcessCpuSeconds(benchAgentPid(home_));
    }

private:
    std::string home_;
    long agent_ = 0;
    double agentStart_ = 0;
    double start_ = 0;
};

// This process's processor time (every thread) since the clock was made.
class BenchSelfClock {
public:
    BenchSelfClock() : start_(benchCpuSeconds(RUSAGE_SELF)) {}
    double elapsed() const { return benchCpuSeconds(RUSAGE_SELF) - start_; }

private:
    double start_;
};

inline double benchNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// On a shared machine the slower runs measure waiting: keep the best.
inline void benchKeepBest(double &best, double value)
{
    if (best <= 0 || value < best)
        best = value;
}

// Makes `ring` in the working directory with `python3 bench/SCRIPT RING`
// unless it is there already; false when it cannot be made.
inline bool benchEnsureRing(const std::string &ring, const std::string &script)
{
    if (std::filesystem::exists(ring))
        return true;
#ifdef QEL_BENCH_DIR
    const std::string dir = QEL_BENCH_DIR;
#else
    const std::string here = __FILE__;
    const std::string dir = here.substr(0, here.rfind('/'));
#endif
    const std::string command = "python3 '" + dir + "/" + script + "' " + ring;
    return std::system(command.c_str()) == 0;
}

inline bool benchHaveGnuPG() { return std::system("gpg --version >/dev/null 2>&1") == 0; }

// QEL_BENCH_PROFILE=N: only our own runs, for a profiler, without GnuPG's in
// the way: run(name) N times for each of the two names, or for the one that
// QEL_BENCH_PROFILE_ONLY names. False when no profile run is asked for.
template <class Run>
bool benchProfileRuns(const char *first, const char *second, Run &&run)
{
    const char *profile = std::getenv("QEL_BENCH_PROFILE");
    if (profile == nullptr)
        return false;
    const char *only = std::getenv("QEL_BENCH_PROFILE_ONLY");
    for (const char *name : {first, second})
        if (only == nullptr || std::string(only) == name)
            for (long i = std::strtol(profile, nullptr, 10); i > 0; --i)
                run(std::string(name));
    return true;
}

// Runs a shell command once; its wall time and the processor time of its
// children (and of the agent of the GnuPG home, when one is named) go to the
// outputs.
inline void benchTimeCommand(const std::string &command, double *wall, double *cpu, const std::string &home = "")
{
    const double start = benchNow();
    const BenchPeerClock clock(home);
    static_cast<void>(std::system(command.c_str())); // timed, not judged
    *cpu = clock.elapsed();
    *wall = benchNow() - start;
}

// A temporary GnuPG home (optionally with a gpg.conf) into which a ring is
// imported once; the agent is stopped and the directory removed at the end.
class BenchGnuPGHome {
public:
    BenchGnuPGHome() = default;
    BenchGnuPGHome(const BenchGnuPGHome &) = delete;
    BenchGnuPGHome &operator=(const BenchGnuPGHome &) = delete;
    ~BenchGnuPGHome() { remove(); }

    // False when gpg is missing or the import fails.
    bool import(const std::string &ring, const std::string &conf = "")
    {
        if (!path_.empty())
            return true;
        if (!benchHaveGnuPG())
            return false;
        char dir[] = "/tmp/qelgpgbenchXXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return false;
        path_ = dir;
        if (!conf.empty()) {
            FILE *f = std::fopen((path_ + "/gpg.conf").c_str(), "w");
            if (f != nullptr) {
                std::fputs(conf.c_str(), f);
                std::fclose(f);
            }
        }
        const std::string command = gpg() + " --quiet --import " +
                                    std::filesystem::absolute(ring).string() + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    // "gpg --homedir HOME --batch"
    std::string gpg() const { return "gpg --homedir " + path_ + " --batch"; }
    bool ready() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    void remove()
    {
        if (path_.empty())
            return;
        const std::string command = "gpgconf --homedir " + path_ + " --kill all >/dev/null 2>&1";
        static_cast<void>(std::system(command.c_str())); // best effort
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }

private:
    std::string path_;
};
