#pragma once

// How every benchmark states a comparison: our time divided by the peer's
// time for the same work (below 1 = we are faster), with the aim beside it.
// tools/bench.sh gathers the lines that begin with "ratio" into one table;
// every comparison a benchmark makes goes through these functions, and each
// line ends with the memory policy it was measured under.

#include "bench/MemoryPolicy.h"

#include <chrono>
#include <cstdio>

namespace tessaro::bench {

// Wall-clock seconds since t0.
inline double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void printRatio(const char* what, const char* peer, double ourSeconds, double peerSeconds,
                       double aim = 1.0) {
    const double r = peerSeconds > 0 ? ourSeconds / peerSeconds : 0.0;
    std::printf("ratio  %-52s vs %-14s %6.2f   aim <= %.2f   [%s]%s\n", what, peer, r, aim,
                memoryPolicy(), r <= aim ? "" : "   (over the aim)");
}

// A memory comparison: our peak resident memory for a job beside the peer's
// for the same job, with the aim for ours (an upper bound in MiB). Gathered
// into the table with the time ratios.
inline void printMemory(const char* what, const char* peer, double ourMiB, double peerMiB,
                        double aimMiB) {
    std::printf("memory %-52s vs %-14s %6.0f MiB (peer %.0f MiB)   aim < %.0f MiB   [%s]%s\n", what,
                peer, ourMiB, peerMiB, aimMiB, memoryPolicy(),
                ourMiB < aimMiB ? "" : "   (over the aim)");
}

// A memory row against the size of the data: our peak as a multiple of it,
// with the aim for that multiple and what else there is to say.
inline void printMemoryTimes(const char* what, double times, double aim, const char* detail) {
    std::printf("memory %-52s %6.2f x the data%s   aim <= %.1f x   [%s]%s\n", what, times, detail,
                aim, memoryPolicy(), times <= aim ? "" : "   (over the aim)");
}

// A comparison shown for information, without an aim (a fallback path, a
// peer doing different work); listed in the table as such.
inline void printInfoRatio(const char* what, const char* peer, double ourSeconds,
                           double peerSeconds) {
    const double r = peerSeconds > 0 ? ourSeconds / peerSeconds : 0.0;
    std::printf("ratio  %-52s vs %-14s %6.2f   information, no aim   [%s]\n", what, peer, r,
                memoryPolicy());
}

// What our own request for large pages wins, in a row of its own rather than
// in a comparison: our time with large pages over our time with none at all
// (as in a process where only our code asks for them, against a peer that
// does not). Information, no aim.
inline void printLargePageGain(const char* what, double withLarge, double without) {
    const double r = without > 0 ? withLarge / without : 0.0;
    std::printf("ratio  %-52s vs %-14s %6.2f   information, no aim   [ours only: large pages / "
                "none]\n",
                what, "no large pages", r);
}

} // namespace tessaro::bench
