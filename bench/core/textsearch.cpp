// Case-insensitive and bounded substring search against glibc's strcasestr and
// memmem over a mail-header-like text; prints the time ratio of each pair.
#include "core/text/TextSearch.h"

#include "bench/Ratio.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

using namespace tessaro;

namespace {

template <class F> double secondsFor(int rounds, F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

    const double ours =
        secondsFor(rounds, [&] { g_sink = (uintptr_t)stristr(hay, "content-type"); });
    const double peer =
        secondsFor(rounds, [&] { g_sink = (uintptr_t)strcasestr(hay, "content-type"); });
    if (stristr(hay, "content-type") != strcasestr(hay, "content-type")) return 1;
    std::printf("stristr      %8.3f ms/op   strcasestr %8.3f ms/op\n", ours * 1e3 / rounds,
                peer * 1e3 / rounds);
    tessaro::bench::printRatio("stristr", "strcasestr", ours, peer);

    const double ours2 =
        secondsFor(rounds, [&] { g_sink = (uintptr_t)findInBytes(hay, n, "charset="); });
    const double peer2 =
        secondsFor(rounds, [&] { g_sink = (uintptr_t)memmem(hay, n, "charset=", 8); });
    if (findInBytes(hay, n, "charset=") != memmem(hay, n, "charset=", 8)) return 1;
    std::printf("findInBytes  %8.3f ms/op   memmem     %8.3f ms/op\n", ours2 * 1e3 / rounds,
                peer2 * 1e3 / rounds);
    tessaro::bench::printRatio("findInBytes", "memmem", ours2, peer2);
    return 0;
}
