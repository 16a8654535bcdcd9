// Appends of small pieces into a DataBuffer against std::vector, and hex
// output against a plain table-driven loop into std::string. Every run is a
// child process of its own (processor time), so that both sides start from
// the same fresh heap; the sides take turns and the median of seven counts.
// Rerun: tools/bench.sh databuffer
#include "core/text/DataBuffer.h"

#include "bench/Timing.h"
#include "core/text/StringBuffer.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

volatile size_t g_sink;

const bench::Schedule kSchedule{.runs = 7, .clock = bench::Clock::processor, .sync = false};

void report(const char* what, const char* peer, const bench::Medians& m) {
    std::printf("%s: ours %.1f ms, %s %.1f ms\n", what, m.ours * 1e3, peer, m.peer * 1e3);
    bench::printRatio(what, peer, m.ours, m.peer);
}

} // namespace

int main() {
    const size_t total = 64u << 20;
    for (size_t piece : {16, 64, 1024}) {
        std::vector<unsigned char> chunk(piece, 0x5A);
        const bench::Medians m =
            bench::alternate(bench::inChildren([&] {
                                 DataBuffer db;
                                 for (size_t done = 0; done < total; done += piece)
                                     if (!db.append(chunk.data(), static_cast<uint32_t>(piece)))
                                         return false;
                                 g_sink = db.getSize();
                                 return true;
                             }),
                             bench::inChildren([&] {
                                 std::vector<unsigned char> v;
                                 for (size_t done = 0; done < total; done += piece)
                                     v.insert(v.end(), chunk.begin(), chunk.end());
                                 g_sink = v.size();
                                 return true;
                             }),
                             kSchedule);
        if (!m.ok) return 1;
        char what[64];
        std::snprintf(what, sizeof what, "append %zu-byte pieces to 64 MiB", piece);
        report(what, "std::vector", m);
    }

    std::vector<unsigned char> data(8u << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 37 + 11);
    const bench::Medians hex = bench::alternate(
        bench::inChildren([&] {
            StringBuffer sb;
            if (!appendHexUpper(data.data(), static_cast<uint32_t>(data.size()), sb)) return false;
            g_sink = static_cast<size_t>(sb.getSize());
            return true;
        }),
        bench::inChildren([&] {
            static const char kDigits[] = "0123456789ABCDEF";
            std::string s;
            for (unsigned char c : data) {
                s += kDigits[c >> 4];
                s += kDigits[c & 15];
            }
            g_sink = s.size();
            return true;
        }),
        kSchedule);
    if (!hex.ok) return 1;
    report("hex of 8 MiB", "std::string", hex);
    return 0;
}
