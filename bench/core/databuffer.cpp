// Appends of small pieces into a DataBuffer against std::vector, and hex
// output against a plain table-driven loop into std::string.
// Rerun: tools/bench.sh databuffer
#include "core/text/DataBuffer.h"

#include "bench/Ratio.h"
#include "core/text/StringBuffer.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

template <class F> double bestOfSeconds(int rounds, F f) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

volatile size_t g_sink;

} // namespace

int main() {
    const size_t total = 64u << 20;
    for (size_t piece : {16, 64, 1024}) {
        std::vector<unsigned char> chunk(piece, 0x5A);
        double ours = bestOfSeconds(5, [&] {
            DataBuffer db;
            for (size_t done = 0; done < total; done += piece)
                db.append(chunk.data(), static_cast<uint32_t>(piece));
            g_sink = db.getSize();
        });
        double peer = bestOfSeconds(5, [&] {
            std::vector<unsigned char> v;
            for (size_t done = 0; done < total; done += piece)
                v.insert(v.end(), chunk.begin(), chunk.end());
            g_sink = v.size();
        });
        char what[64];
        std::snprintf(what, sizeof what, "append %zu-byte pieces to 64 MiB", piece);
        std::printf("%s: DataBuffer %.1f ms, std::vector %.1f ms\n", what, ours * 1e3, peer * 1e3);
        tessaro::bench::printRatio(what, "std::vector", ours, peer);
    }

    std::vector<unsigned char> data(8u << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 37 + 11);
    double ours = bestOfSeconds(5, [&] {
        StringBuffer sb;
        appendHexUpper(data.data(), static_cast<uint32_t>(data.size()), sb);
        g_sink = static_cast<size_t>(sb.getSize());
    });
    double peer = bestOfSeconds(5, [&] {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string s;
        for (unsigned char c : data) {
            s += kDigits[c >> 4];
            s += kDigits[c & 15];
        }
        g_sink = s.size();
    });
    std::printf("hex of 8 MiB: appendHexUpper %.1f ms, std::string loop %.1f ms\n", ours * 1e3,
                peer * 1e3);
    tessaro::bench::printRatio("hex of 8 MiB", "std::string", ours, peer);
    return 0;
}
