#include "crypto/CpuFeatures.h"

#include <atomic>
#include <cpuid.h>

namespace tessaro::cpu {
namespace {

struct Features {
    bool shaNi = false;
    bool pclmul = false;
};

Features detect() {
    Features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    f.pclmul = sse41 && (ecx & bit_PCLMUL) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        f.shaNi = sse41 && ssse3 && (ebx & bit_SHA) != 0;
    return f;
}

// Function-local static: built once, before any caller sees it, by whichever
// thread asks first.
const Features& features() {
    static const Features f = detect();
    return f;
}

std::atomic<bool> g_enabled{true};

} // namespace

bool hasShaNi() {
    return features().shaNi;
}
bool hasPclmul() {
    return features().pclmul;
}
bool useShaNi() {
    return g_enabled.load(std::memory_order_relaxed) && features().shaNi;
}
bool usePclmul() {
    return g_enabled.load(std::memory_order_relaxed) && features().pclmul;
}

void setAccelerationEnabled(bool enabled) {
    g_enabled.store(enabled, std::memory_order_relaxed);
}
bool accelerationEnabled() {
    return g_enabled.load(std::memory_order_relaxed);
}

} // namespace tessaro::cpu
