// Decoding 256 MiB of .Z (made by compress -b 16) with TessaroLzw against
// gzip -d, from a file into nothing; our peak memory beside it.
// Rerun: tools/bench.sh lzw
#include "bench/core/ArchiveBench.h"
#include "core/flate/TessaroLzw.h"
#include "core/log/LogNull.h"
#include "core/output/Output.h"
#include "core/stream/FileDataSource.h"

#include <unistd.h>

using namespace tessaro;
using namespace tessaro::bench;

int main() {
    const uint64_t size = uint64_t(256) << 20;
    std::string dir = "/tmp/ts_bench_lzw_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    const std::string in = dir + "/data", z = dir + "/data.Z";
    if (!writeMixedData(in, size) ||
        std::system(("compress -b 16 -c " + in + " > " + z).c_str()) != 0) {
        std::printf("cannot make the .Z file (is ncompress installed?)\n");
        return 1;
    }
    double best = 1e30, peer = 1e30;
    bool ok = true;
    for (int round = 0; round < 3; ++round) {
        // Alternate, so both see the same cache state.
        double p = timeCommand("gzip -dc " + z + " > /dev/null");
        if (p < 0) ok = false;
        peer = std::min(peer, p);
        LogNull log;
        FileDataSource* src = openFileDataSource(z.c_str(), log);
        if (src == nullptr) return 1;
        CountingOutput out;
        TessaroLzw lzw;
        auto t0 = std::chrono::steady_clock::now();
        int rc = lzw.decompress(*src, out, true, log);
        best = std::min(best, secondsOf(t0));
        delete src;
        if (rc != 0 || out.total != size) ok = false;
    }
    std::system(("rm -rf " + dir).c_str());
    if (!ok) {
        std::printf("decode failed\n");
        return 1;
    }
    compareTimes(".Z decode 256 MiB", "gzip -d", best, peer, 1.0);
    std::printf("peak RSS %ld MiB (aim < 64)\n", peakRssMiB());
    return 0;
}
