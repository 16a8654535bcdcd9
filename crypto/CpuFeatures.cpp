/*
 * Finds out once which x86 instruction-set extensions can be used and answers queries from that
 * stored result. detect reads the CPUID leaves and, for the wide registers, also what the
 * operating system saves; the has functions report the outcome as it is. The use functions combine
 * it with g_enabled, a process-wide switch that can change at any time without a new detection.
 */
#include "crypto/CpuFeatures.h"

#include <atomic>
#if TS_X86
#include <cpuid.h>
#endif

namespace tessaro::cpu {
namespace {

struct Features {
    bool shaNi = false;
    bool pclmul = false;
    bool bmi2 = false;
    bool avx512vl = false;
    bool vaesAvx2 = false;
    bool ssse3 = false;
};

#if TS_X86
// The register state the operating system saves (XCR0).
uint64_t enabledStateComponents() {
    // XGETBV is an invalid instruction unless the system has set OSXSAVE, so callers must test
    // that bit first; the && in detect does so.
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t(hi) << 32 | lo;
}

Features detect() {
    Features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    // The leaf 1 bits are taken into locals here because the leaf 7 query below overwrites the
    // same registers.
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    f.ssse3 = ssse3;
    f.pclmul = sse41 && (ecx & bit_PCLMUL) != 0;
    // SSE, AVX, opmask and both halves of the upper ZMM state.
    const bool osAvx512 = (ecx & bit_OSXSAVE) != 0 && (enabledStateComponents() & 0xe6) == 0xe6;
    // SSE and AVX state.
    const bool osAvx = (ecx & bit_OSXSAVE) != 0 && (enabledStateComponents() & 0x6) == 0x6;
    const bool aes = (ecx & bit_AES) != 0;
    // Without leaf 7 the features read from it stay false, while ssse3 and pclmul keep their leaf
    // 1 answers.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        f.shaNi = sse41 && ssse3 && (ebx & bit_SHA) != 0;
        f.bmi2 = (ebx & bit_BMI2) != 0;
        f.avx512vl = osAvx512 && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0;
        f.vaesAvx2 = osAvx && aes && (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0;
    }
    return f;
}
#else
Features detect() {
    return Features{};
}
#endif

// Function-local static: built once, before any caller sees it, by whichever
// thread asks first.
const Features& features() {
    static const Features f = detect();
    return f;
}

// Relaxed order is enough, since the flag stands alone and publishes no other data.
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

bool hasBmi2() {
    return features().bmi2;
}
bool useBmi2() {
    return g_enabled.load(std::memory_order_relaxed) && features().bmi2;
}

bool hasAvx512Vl() {
    return features().avx512vl;
}
bool useAvx512Vl() {
    return g_enabled.load(std::memory_order_relaxed) && features().avx512vl;
}

bool hasVaesAvx2() {
    return features().vaesAvx2;
}

bool hasSsse3() {
    return features().ssse3;
}
bool useSsse3() {
    return g_enabled.load(std::memory_order_relaxed) && features().ssse3;
}

void setAccelerationEnabled(bool enabled) {
    g_enabled.store(enabled, std::memory_order_relaxed);
}
bool accelerationEnabled() {
    return g_enabled.load(std::memory_order_relaxed);
}

} // namespace tessaro::cpu
