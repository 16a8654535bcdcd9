#pragma once

// The one memory policy every benchmark runs under: large pages for both
// sides. Our code asks the system for large pages for its big blocks; a peer
// gets them only when its allocator asks as well, which glibc's malloc does
// when GLIBC_TUNABLES holds glibc.malloc.hugetlb=1. Without that the rows
// that fill fresh memory would weigh the first touch of small pages (several
// microseconds each on a virtual machine) rather than the code. A benchmark
// started without the setting starts itself again with it before main, and
// the peers it starts (libraries in the process, programs as its children)
// inherit it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace tessaro::bench {

inline constexpr const char* kLargePageTunable = "glibc.malloc.hugetlb=1";

inline bool peerLargePagesAsked() {
    const char* t = std::getenv("GLIBC_TUNABLES");
    return t != nullptr && std::strstr(t, kLargePageTunable) != nullptr;
}

// The policy in force, as the rows print it.
inline const char* memoryPolicy() {
    static const std::string label = [] {
        if (::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) return "no large pages";
        std::string mode;
        if (std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
            char line[128] = {0};
            if (std::fgets(line, sizeof line, f) != nullptr) mode = line;
            std::fclose(f);
        }
        if (mode.find("[never]") != std::string::npos) return "no large pages";
        if (mode.find("[always]") != std::string::npos || peerLargePagesAsked())
            return "large pages both";
        return "large pages ours only";
    }();
    return label.c_str();
}

namespace detail {

// Runs this program again, same arguments, with the tunable added; returns
// only when that fails (the rows then print the policy actually in force).
inline bool enterMemoryPolicy() {
    if (peerLargePagesAsked()) return true;
    std::string all;
    if (std::FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            all.append(buf, n);
        std::fclose(f);
    }
    std::vector<char*> argv;
    for (size_t at = 0; at < all.size(); at += std::strlen(&all[at]) + 1)
        argv.push_back(&all[at]);
    if (argv.empty()) return false;
    argv.push_back(nullptr);
    const char* old = std::getenv("GLIBC_TUNABLES");
    const std::string tunables =
        old != nullptr && *old ? std::string(old) + ":" + kLargePageTunable : kLargePageTunable;
    ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv.data());
    return false;
}

inline const bool g_memoryPolicyEntered = enterMemoryPolicy();

} // namespace detail

} // namespace tessaro::bench
