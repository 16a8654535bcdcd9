// Case-insensitive and bounded substring search against glibc's strcasestr and
// memmem over a mail-header-like text; prints the time ratio of each pair
// (processor time, best batch of each side).
#include "core/text/TextSearch.h"

#include "bench/Ratio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

using namespace tessaro;

namespace {

// Processor time of `rounds` calls; the best of five such batches, the two
// sides' batches taken in turn so that both meet the same conditions.
template <class F> double secondsFor(int rounds, F&& f) {
    const double t0 = tessaro::bench::cpuSeconds();
    for (int i = 0; i < rounds; ++i)
        f();
    return tessaro::bench::cpuSeconds() - t0;
}

template <class A, class B> void bestOfBatches(int rounds, A&& a, B&& b, double& ta, double& tb) {
    ta = tb = 1e30;
    for (int batch = 0; batch < 5; ++batch) {
        ta = std::min(ta, secondsFor(rounds, a));
        tb = std::min(tb, secondsFor(rounds, b));
    }
}

volatile uintptr_t g_sink;

} // namespace

int main() {
    std::string text;
    for (int i = 0; text.size() < 256 * 1024; ++i)
        text += "Received: from relay" + std::to_string(i) +
                ".example.net by mx.example.org; Sun, 13 Dec 2026\r\n";
    text += "CONTENT-TYPE: text/plain; charset=utf-8\r\n";
    const char* hay = text.c_str();
    const uint32_t n = static_cast<uint32_t>(text.size());
    const int rounds = 200;

    double ours = 0, peer = 0;
    bestOfBatches(
        rounds, [&] { g_sink = (uintptr_t)stristr(hay, "content-type"); },
        [&] { g_sink = (uintptr_t)strcasestr(hay, "content-type"); }, ours, peer);
    if (stristr(hay, "content-type") != strcasestr(hay, "content-type")) return 1;
    std::printf("stristr      %8.3f ms/op   strcasestr %8.3f ms/op\n", ours * 1e3 / rounds,
                peer * 1e3 / rounds);
    tessaro::bench::printRatio("stristr", "strcasestr", ours, peer);

    bestOfBatches(
        rounds, [&] { g_sink = (uintptr_t)findInBytes(hay, n, "charset="); },
        [&] { g_sink = (uintptr_t)memmem(hay, n, "charset=", 8); }, ours, peer);
    if (findInBytes(hay, n, "charset=") != memmem(hay, n, "charset=", 8)) return 1;
    std::printf("findInBytes  %8.3f ms/op   memmem     %8.3f ms/op\n", ours * 1e3 / rounds,
                peer * 1e3 / rounds);
    tessaro::bench::printRatio("findInBytes", "memmem", ours, peer);
    return 0;
}
