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
    std::string kept; // the last round's output, for the check
    for (int round = 0; round < 3; ++round) {
        kept.clear();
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
            if (round == 2)
                kept.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
            out.clear();
        }
        ok = ok && c.end(out, log, nullptr);
        if (round == 2) kept.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
        ours = std::min(ours, secondsOf(t0));
        std::fclose(f);
    }
    // python3's zlib must inflate our output to the input.
    if (FILE* f = std::fopen((dir + "/ours.deflate").c_str(), "wb")) {
        std::fwrite(kept.data(), 1, kept.size(), f);
        std::fclose(f);
    }
    ok = ok && std::system(("python3 -c \"import sys, zlib\n"
                            "d = open(sys.argv[1], 'rb').read()\n"
                            "raw = zlib.decompressobj(-15).decompress(d) if d[:1] != b'\\x78' "
                            "else zlib.decompress(d)\n"
                            "sys.exit(raw != open(sys.argv[2], 'rb').read())\" " +
                            dir + "/ours.deflate " + in)
                               .c_str()) == 0;
    std::system(("rm -rf " + dir).c_str());
    if (!ok) {
        std::printf("deflate run failed (or zlib does not give our input back)\n");
        return 1;
    }
    compareTimes("deflate 256 MiB", "gzip -6", ours, peer, 1.05);
    std::printf("peak RSS %ld MiB (aim < 64)\n", peakRssMiB());
    return 0;
}
