#pragma once

// Resident memory of this process as Linux reports it, for benchmarks that
// compare a peak against the size of their data.

#include <cstdio>
#include <string_view>

namespace tessaro::bench {

// Starts a new peak (writing 5 to clear_refs resets VmHWM).
inline void resetPeakMemory() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// One line of /proc/self/status ("VmHWM", "VmRSS") in MiB; -1 when unread.
inline double statusMiB(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    char name[64];
    double kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        double v = 0;
        if (std::sscanf(line, "%63[^:]: %lf kB", name, &v) == 2 &&
            std::string_view(name) == field) {
            kb = v;
            break;
        }
    }
    std::fclose(f);
    return kb < 0 ? -1 : kb / 1024.0;
}

inline double peakMemoryMiB() {
    return statusMiB("VmHWM");
}
inline double currentMemoryMiB() {
    return statusMiB("VmRSS");
}

} // namespace tessaro::bench
