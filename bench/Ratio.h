#pragma once

// How every benchmark states a comparison: our time divided by the peer's
// time for the same work (below 1 = we are faster), with the aim beside it.
// tools/bench.sh gathers the lines that begin with "ratio" into one table;
// every comparison a benchmark makes goes through these two functions.

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tessaro::bench {

// Wall-clock seconds since t0.
inline double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of this process in seconds: for comparisons where both
// sides run inside this process, so that a busy machine does not charge its
// other work to whichever side ran at the wrong moment.
inline double cpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

inline void printRatio(const char* what, const char* peer, double ourSeconds, double peerSeconds,
                       double aim = 1.0) {
    const double r = peerSeconds > 0 ? ourSeconds / peerSeconds : 0.0;
    std::printf("ratio  %-52s vs %-14s %6.2f   aim <= %.2f%s\n", what, peer, r, aim,
                r <= aim ? "" : "   (over the aim)");
}

// A memory comparison: our peak resident memory for a job beside the peer's
// for the same job, with the aim for ours (an upper bound in MiB). Gathered
// into the table with the time ratios.
inline void printMemory(const char* what, const char* peer, double ourMiB, double peerMiB,
                        double aimMiB) {
    std::printf("memory %-52s vs %-14s %6.0f MiB (peer %.0f MiB)   aim < %.0f MiB%s\n", what, peer,
                ourMiB, peerMiB, aimMiB, ourMiB < aimMiB ? "" : "   (over the aim)");
}

// A comparison shown for information, without an aim (a fallback path, a
// peer doing different work); listed in the table as such.
inline void printInfoRatio(const char* what, const char* peer, double ourSeconds,
                           double peerSeconds) {
    const double r = peerSeconds > 0 ? ourSeconds / peerSeconds : 0.0;
    std::printf("ratio  %-52s vs %-14s %6.2f   information, no aim\n", what, peer, r);
}

} // namespace tessaro::bench
