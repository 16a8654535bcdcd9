// Case-insensitive and bounded substring search against glibc's strcasestr and
// memmem over a mail-header-like text; prints the time ratio of each pair
// (processor time of batches of calls, the sides' batches taking turns, the
// median of five).
#include "core/text/TextSearch.h"

#include "bench/Timing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

using namespace tessaro;

namespace {

// Processor time of `rounds` calls of each, in batches that take turns; the
// median batch of each.
template <class A, class B> void medianBatches(int rounds, A&& a, B&& b, double& ta, double& tb) {
    auto batch = [rounds](auto& f) {
        return [rounds, &f] {
            for (int i = 0; i < rounds; ++i)
                f();
            return true;
        };
    };
    const bench::Medians m =
        bench::alternate({.run = batch(a)}, {.run = batch(b)},
                         {.runs = 5, .clock = bench::Clock::processor, .sync = false});
    ta = m.ours;
    tb = m.peer;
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
    medianBatches(
        rounds, [&] { g_sink = (uintptr_t)stristr(hay, "content-type"); },
        [&] { g_sink = (uintptr_t)strcasestr(hay, "content-type"); }, ours, peer);
    if (stristr(hay, "content-type") != strcasestr(hay, "content-type")) return 1;
    std::printf("stristr      %8.3f ms/op   strcasestr %8.3f ms/op\n", ours * 1e3 / rounds,
                peer * 1e3 / rounds);
    bench::printRatio("stristr", "strcasestr", ours, peer);

    medianBatches(
        rounds, [&] { g_sink = (uintptr_t)findInBytes(hay, n, "charset="); },
        [&] { g_sink = (uintptr_t)memmem(hay, n, "charset=", 8); }, ours, peer);
    if (findInBytes(hay, n, "charset=") != memmem(hay, n, "charset=", 8)) return 1;
    std::printf("findInBytes  %8.3f ms/op   memmem     %8.3f ms/op\n", ours * 1e3 / rounds,
                peer * 1e3 / rounds);
    bench::printRatio("findInBytes", "memmem", ours, peer);
    return 0;
}
