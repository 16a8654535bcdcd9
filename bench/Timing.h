#pragma once

// How every benchmark times a comparison. The sides take turns, the side
// going first changing from round to round. Before each run, untimed, what
// that run writes is removed and written data is flushed to disk, so that
// every run starts from the same cache state and none waits for the
// write-back of the one before. The median of each side's runs counts: one
// lucky or unlucky run moves nothing. A peer that is a program of its own is
// compared as a whole process, and our side then is one too (this program
// runs itself again, see selfCommand), so that both pay one process start.

#include "bench/Ratio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tessaro::bench {

enum class Clock {
    // Elapsed time: for work that waits on disks, servers or other processes.
    wall,
    // Processor time of this process and of the children it waited for: for
    // work on the processor alone, so that a busy machine charges neither
    // side for its other work.
    processor,
};

// One side of a comparison: `run` does the work once and says whether it
// succeeded, or `measure` does it and gives its own time (negative when it
// failed: a child process or a peer that times itself); `prepare`, when set,
// runs untimed before every run (removing what the run writes, for example).
struct Side {
    std::function<bool()> run = {};
    std::function<void()> prepare = {};
    std::function<double()> measure = {};
};

struct Schedule {
    int runs = 5;
    Clock clock = Clock::wall;
    // Flush written data to disk before every run (for work with files).
    bool sync = true;
};

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline double processorSeconds() {
    rusage self{}, kids{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &kids);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(self.ru_utime) + s(self.ru_stime) + s(kids.ru_utime) + s(kids.ru_stime);
}

inline void syncDisks() {
    ::sync();
}

// One run of `work` by the clock; negative when it failed.
inline double timeOnce(const std::function<bool()>& work, Clock clock) {
    if (clock == Clock::processor) {
        const double t0 = processorSeconds();
        return work() ? processorSeconds() - t0 : -1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    return work() ? seconds(t0) : -1;
}

// The median time of each side over `runs` rounds; round r starts with side
// r modulo the count and the others follow in turn. Empty when a run failed.
inline std::vector<double> takeTurns(const std::vector<const Side*>& sides, const Schedule& s) {
    std::vector<std::vector<double>> times(sides.size());
    for (int round = 0; round < s.runs; ++round)
        for (size_t turn = 0; turn < sides.size(); ++turn) {
            const size_t k = (static_cast<size_t>(round) + turn) % sides.size();
            if (sides[k]->prepare) sides[k]->prepare();
            if (s.sync) syncDisks();
            const double t =
                sides[k]->measure ? sides[k]->measure() : timeOnce(sides[k]->run, s.clock);
            if (t < 0) {
                std::fprintf(stderr, "side %zu failed in round %d\n", k + 1, round + 1);
                return {};
            }
            times[k].push_back(t);
        }
    std::vector<double> medians;
    for (const auto& t : times)
        medians.push_back(median(t));
    return medians;
}

struct Medians {
    bool ok = false;
    double ours = 0;
    double peer = 0;
};

inline Medians alternate(const Side& ours, const Side& peer, const Schedule& s = {}) {
    const std::vector<double> m = takeTurns({&ours, &peer}, s);
    if (m.size() != 2) return {};
    return {true, m[0], m[1]};
}

// Runs a command line with /bin/sh; true when it exits with 0.
inline bool runCommand(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

// Runs a command line and keeps what it writes to its standard output; true
// when it exits with 0.
inline bool commandOutput(const std::string& cmd, std::string& out) {
    out.clear();
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return ::pclose(p) == 0;
}

// commandOutput under /usr/bin/time: the command's peak resident memory in
// MiB is kept in peakMiB when larger. False when it failed.
inline bool commandOutputAndPeak(const std::string& cmd, std::string& out, double& peakMiB) {
    char path[] = "/tmp/ts_bench_peak_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return false;
    ::close(fd);
    const bool ok = commandOutput("/usr/bin/time -f %M -o " + std::string(path) + " " + cmd, out);
    double kb = 0;
    if (std::FILE* f = std::fopen(path, "r")) {
        if (std::fscanf(f, "%lf", &kb) != 1) kb = 0;
        std::fclose(f);
    }
    std::remove(path);
    peakMiB = std::max(peakMiB, kb / 1024);
    return ok && kb > 0;
}

// Runs a command line and reads the first `count` numbers it writes to its
// standard output into `values`; false when it failed or wrote fewer.
inline bool commandValues(const std::string& cmd, double* values, int count) {
    std::string out;
    if (!commandOutput(cmd, out)) return false;
    const char* p = out.c_str();
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        values[i] = std::strtod(p, &end);
        if (end == p) return false;
        p = end;
    }
    return true;
}

// The seconds a command that times its own work prints first; -1 when it
// failed.
inline double commandSeconds(const std::string& cmd) {
    double seconds = -1;
    return commandValues(cmd, &seconds, 1) ? seconds : -1;
}

// Runs our side as a process of its own (a selfCommand line) that prints
// its peak memory in MiB before anything else; the largest peak is kept in
// peakMiB. False when it failed.
inline bool runReportingPeak(const std::string& cmd, double& peakMiB) {
    double peak = 0;
    if (!commandValues(cmd, &peak, 1)) return false;
    peakMiB = std::max(peakMiB, peak);
    return true;
}

// A side that runs work which cannot fail.
inline Side sideOf(const std::function<void()>& work) {
    return Side{.run = [work] {
        work();
        return true;
    }};
}

// The text in single quotes for /bin/sh.
inline std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The command line that runs this program again with the arguments: our side
// as a process of its own.
inline std::string selfCommand(std::initializer_list<std::string> args) {
    std::string cmd = shellQuoted(std::filesystem::read_symlink("/proc/self/exe").string());
    for (const std::string& a : args) {
        cmd += ' ';
        cmd += shellQuoted(a);
    }
    return cmd;
}

// The value `work` computes, computed in a child forked from this process,
// so that it starts from the same memory as any other such child (nothing an
// earlier run freed or left behind is reused); negative when the child
// failed. With `noLargePages` the child runs without large pages at all,
// whoever asks for them.
inline double inChild(const std::function<double()>& work, bool noLargePages = false) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (noLargePages) ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
        const double v = work();
        const bool sent = ::write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    double v = -1;
    if (pid > 0 && ::read(fds[0], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) v = -1;
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return v;
}

// The time of `work` by the clock in such a child (its exit not timed).
inline double timeInChild(const std::function<bool()>& work, Clock clock,
                          bool noLargePages = false) {
    return inChild([&] { return timeOnce(work, clock); }, noLargePages);
}

// A side whose every run is a child process of its own, timed there.
inline Side inChildren(const std::function<bool()>& work, Clock clock = Clock::processor,
                       bool noLargePages = false) {
    return Side{
        .measure = [work, clock, noLargePages] { return timeInChild(work, clock, noLargePages); }};
}

// Prints the two medians with the comparison line.
inline void printMedians(const char* what, const char* peer, const Medians& m, double aim) {
    std::printf("%s: ours %.4f s, %s %.4f s (medians)\n", what, m.ours, peer, m.peer);
    printRatio(what, peer, m.ours, m.peer, aim);
}

} // namespace tessaro::bench
