// Decoding 256 MiB of .Z (made by compress -b 16) with TessaroLzw against
// gzip -d, from a file into nothing; our peak memory beside it. Both sides
// are whole processes (this program runs itself again for ours), taking
// turns, the median of three.
// Rerun: tools/bench.sh lzw
#include "bench/core/ArchiveBench.h"
#include "core/flate/TessaroLzw.h"
#include "core/log/LogNull.h"
#include "core/output/Output.h"
#include "core/stream/FileDataSource.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::bench;

namespace {

constexpr uint64_t kSize = uint64_t(256) << 20;

// Our side as a process of its own: decodes the file, checks the size and
// prints the process's peak memory in MiB.
int ourDecode(const char* path) {
    LogNull log;
    std::unique_ptr<FileDataSource> src(openFileDataSource(path, log));
    if (!src) return 1;
    CountingOutput out;
    TessaroLzw lzw;
    const int rc = lzw.decompress(*src, out, true, log);
    std::printf("%.1f\n", peakMemoryMiB());
    return rc == 0 && out.total == kSize ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) return ourDecode(argv[2]);
    std::string dir = "/tmp/ts_bench_lzw_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    const std::string in = dir + "/data", z = dir + "/data.Z";
    if (!writeMixedData(in, kSize) ||
        std::system(("compress -b 16 -c " + in + " > " + z).c_str()) != 0) {
        std::printf("cannot make the .Z file (is ncompress installed?)\n");
        return 1;
    }
    double peak = 0;
    const Medians m = alternate(
        {.run =
             [&] {
                 return runReportingPeak(selfCommand({"--decode", z}), peak);
             }},
        {.run = [&] { return runCommand("gzip -dc " + z + " > /dev/null"); }}, {.runs = 3});
    std::system(("rm -rf " + dir).c_str());
    if (!m.ok) {
        std::printf("decode failed\n");
        return 1;
    }
    printMedians(".Z decode 256 MiB", "gzip -d", m, 1.0);
    std::printf("peak RSS %.0f MiB (aim < 64)\n", peak);
    return 0;
}
