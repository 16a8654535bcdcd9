// The archive writer's deflate path: 256 MiB through TessaroCompress
// (algorithm 1, 20,000-byte chunks as the writer's pump hands them) against
// gzip -6, file in, nothing out. Peak memory beside it.
// Rerun: tools/bench.sh tarcompress
#include "bench/core/ArchiveBench.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "tar/TessaroCompress.h"

#include <memory>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::bench;

int main() {
    const uint64_t size = uint64_t(256) << 20;
    std::string dir = "/tmp/ts_bench_tarz_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    const std::string in = dir + "/data";
    if (!writeMixedData(in, size)) return 1;
    double ours = 1e30, peer = 1e30;
    bool ok = true;
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[20000]);
    for (int round = 0; round < 3; ++round) {
        peer = std::min(peer, timeCommand("gzip -6 -c " + in + " > /dev/null"));
        LogNull log;
        FILE* f = std::fopen(in.c_str(), "rb");
        TessaroCompress c;
        c.setAlgorithm(TessaroCompress::kDeflate);
        DataBuffer out;
        auto t0 = std::chrono::steady_clock::now();
        bool first = true;
        size_t n;
        while (ok && (n = std::fread(chunk.get(), 1, 20000, f)) > 0) {
            ok = first ? c.begin(chunk.get(), static_cast<uint32_t>(n), out, log, nullptr)
                       : c.more(chunk.get(), static_cast<uint32_t>(n), out, log, nullptr);
            first = false;
            out.clear();
        }
        ok = ok && c.end(out, log, nullptr);
        ours = std::min(ours, secondsOf(t0));
        std::fclose(f);
    }
    std::system(("rm -rf " + dir).c_str());
    if (!ok) return 1;
    compareTimes("deflate 256 MiB", "gzip -6", ours, peer, 1.05);
    std::printf("peak RSS %ld MiB (aim < 64)\n", peakRssMiB());
    return 0;
}
